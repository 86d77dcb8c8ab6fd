// Far-terrain records as byte blobs (header, material table, the grids
// present, the maps) and the per-dimension record logs that keep them between
// visits to a server.
#include "render/lod/lod_disk.h"

#include <cstdio>
#include <cstring>

#include "content/blocks.h"
#include "engine/config.h"
#include "engine/files.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/reclog.h"
#include "engine/threads.h"
#include "net/net_compress.h"
#include "render/lod/lod.h"
#include "render/mesh/model_tables.h"

// Packs far-terrain records into flat byte blobs, unpacks them again, and keeps the blobs in one
// record log per dimension. A blob from lod_chunk_serialize_alloc goes to r_lod_disk_save, which
// skips unchanged data and compresses where that helps; r_lod_disk_load_alloc undoes this, and
// lod_cache_chunk_put_blob validates the bytes before publishing a record. The disk functions
// share g_ld, whose mutex guards the list of logs, and they do nothing until r_lod_disk_open has
// succeeded.
#define LD_TAG "Renderer"
#define LD_DIR_MAX 512u
#define LD_SYNC_SAVES 64u

// Blobs.

static uint32_t _lod_blob_length(uint32_t count, uint8_t uniform_bits, uint8_t maps)
{
    // A uniform level adds nothing here because its index already sits in the header. With 3
    // materials, every level uniform and no maps, the result is the header plus 21 bytes.
    uint32_t length = LOD_BLOB_HEADER + 7u * count;
    for (uint32_t l = 1; l <= LOD_LEVELS; l++)
        if (!(uniform_bits & (1u << (l - 1))))
            length += lod_level_cells(l);
    return length + (maps ? LOD_MAPS_BYTES : 0);
}

// Low byte first whatever the host order, so 0x1234 is stored as 34 12. The returned pointer lets
// calls nest, the innermost value being written first.
static uint8_t *_put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    return p + 2;
}

static uint16_t _get16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

// The buffer comes from mem_alloc and belongs to the caller. Synthetic records are refused, and
// out_length turns nonzero only once the blob is complete.
uint8_t *lod_chunk_serialize_alloc(const lod_chunk_t *c, uint32_t *out_length)
{
    if (!c || !out_length || c->synthetic)
        return nullptr;
    *out_length = 0;
    uint8_t bits = 0;
    // Bit l - 1 marks a level without a grid: if only levels 1 and 3 have none, bits is 5.
    for (uint32_t l = 1; l <= LOD_LEVELS; l++)
        if (!c->levels[l - 1])
            bits |= (uint8_t)(1u << (l - 1));
    // One flag stands for four maps, so a record with top_solid must have the other three as well.
    uint8_t maps = c->top_solid ? 1 : 0;
    uint32_t count = c->material_count;
    uint32_t length = _lod_blob_length(count, bits, maps);
    uint8_t *blob = (uint8_t *)mem_alloc(length);
    if (!blob)
        return nullptr;
    uint8_t *p = blob;
    p = _put16(_put16(p, (uint16_t)c->revision), (uint16_t)(c->revision >> 16));
    p = _put16(p, (uint16_t)count);
    *p++ = bits;
    *p++ = maps;
    // Eight bytes precede this table, which is why the reader looks for level l at blob[8 + l -
    // 1]. Entries are written for levels with a grid too, keeping the header a fixed size.
    memcpy(p, c->uniform, LOD_LEVELS);
    p += LOD_LEVELS;
    for (uint32_t i = 0; i < count; i++) {
        const lod_material_t *m = &c->materials[i];
        p = _put16(p, m->top_block);
        *p++ = m->top_phase;
        *p++ = m->solidity;
        p = _put16(p, m->surface_block);
        *p++ = m->surface_phase;
    }
    // The grids follow each other with no markers or lengths, so the reader has to walk the levels
    // in this same ascending order.
    for (uint32_t l = 1; l <= LOD_LEVELS; l++)
        if (c->levels[l - 1]) {
            memcpy(p, c->levels[l - 1], lod_level_cells(l));
            p += lod_level_cells(l);
        }
    if (maps) {
        const uint8_t *order[4] = {c->top_solid, c->top_liquid, c->low_solid, c->low_liquid};
        for (int i = 0; i < 4; i++, p += LOD_MAP_CELLS)
            memcpy(p, order[i], LOD_MAP_CELLS);
    }
    *out_length = length;
    return blob;
}

// Reads the material table with the emptiness rules; false on a bad entry.
static bool _lod_blob_materials(lod_chunk_t *c, const uint8_t *p, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++, p += 7) {
        lod_material_t m = {_get16(p), p[2], p[3], _get16(p + 4), p[6]};
        // A phase selects one of three buckets per block in the material map, hence the limit of
        // 2.
        if (m.solidity > LOD_SOLIDITY_OPAQUE || m.top_phase > 2 || m.surface_phase > 2)
            return false;
        // Id 0 means no block and needs no definition; one unknown id rejects the whole blob.
        if ((m.top_block && !blocks_def_by_id(m.top_block)) || (m.surface_block && !blocks_def_by_id(m.surface_block)))
            return false;
        // An empty top model clears the whole entry, solidity included. If only the surface half
        // is missing or empty, it takes over the top half, so walls still have something to show.
        if (m.top_block && r_block_model_empty(m.top_block)) {
            m = {};
        } else if (m.surface_block == 0 || r_block_model_empty(m.surface_block)) {
            m.surface_block = m.top_block;
            m.surface_phase = m.top_phase;
        }
        c->materials[i] = m;
    }
    // Index 0 is the empty material whatever the blob holds there. The caller has already made
    // sure that count is at least 1.
    c->materials[0] = {};
    return true;
}

bool lod_cache_chunk_put_blob(lod_cache_t *cache, uint16_t dim, const int32_t pos[3], const uint8_t *blob,
                              uint32_t length)
{
    if (!blob || !pos || length < LOD_BLOB_HEADER || !cache)
        return false;
    uint32_t count = _get16(blob + 4);
    uint8_t bits = blob[6], maps = blob[7];
    // The exact length match is what bounds every later read through p, so it must stay ahead of
    // them.
    if (maps > 1 || count < 1 || count > LOD_MATERIALS_MAX || length != _lod_blob_length(count, bits, maps))
        return false;
    lod_chunk_t *c = lc_chunk_alloc(dim, pos[0], pos[1], pos[2]);
    if (!c)
        return false;
    // The cast comes before the shift because a high half of 0x8000 or more would overflow a
    // signed int.
    c->revision = (uint32_t)_get16(blob) | (uint32_t)_get16(blob + 2) << 16;
    c->material_count = (uint16_t)count;
    const uint8_t *p = blob + LOD_BLOB_HEADER;
    bool ok = _lod_blob_materials(c, p, count);
    p += 7 * count;
    for (uint32_t l = 1; ok && l <= LOD_LEVELS; l++) {
        uint32_t cells = lod_level_cells(l);
        // A uniform level has no bytes in the body, so p stays where it is.
        if (bits & (1u << (l - 1))) {
            c->uniform[l - 1] = blob[8 + l - 1];
            ok = c->uniform[l - 1] < count;
            continue;
        }
        // Each cell is an index into the material table. With 3 materials, 0 to 2 pass and a 3
        // rejects the blob before anything is copied.
        for (uint32_t i = 0; i < cells && ok; i++)
            ok = p[i] < count;
        if (ok && l == LOD_LEVELS) {
            // The coarsest level is one cell: it lives in the uniform index.
            c->uniform[l - 1] = p[0];
        } else if (ok) {
            c->levels[l - 1] = (uint8_t *)mem_alloc(cells);
            if (!c->levels[l - 1]) {
                lc_chunk_free(c);
                return false;
            }
            memcpy(c->levels[l - 1], p, cells);
            c->uniform[l - 1] = blob[8 + l - 1];
        }
        p += cells;
    }
    if (ok && maps) {
        // Map entries are heights in blocks within a record 64 blocks tall.
        for (uint32_t i = 0; i < LOD_MAPS_BYTES && ok; i++)
            ok = p[i] <= 64;
        // Failing to get memory for the maps does not fail the load: ok stays true and the record
        // is published without them.
        if (ok && lc_top_maps_alloc(c)) {
            uint8_t *order[4] = {c->top_solid, c->top_liquid, c->low_solid, c->low_liquid};
            for (int i = 0; i < 4; i++)
                memcpy(order[i], p + i * LOD_MAP_CELLS, LOD_MAP_CELLS);
        }
    }
    if (!ok) {
        lc_chunk_free(c);
        return false;
    }
    lc_chunk_bytes_compute(c);
    return lc_publish(cache, c, LC_MODE_DISK, false) != LC_PUBLISH_NO_MEMORY;
}

// Disk cache.

struct ld_log_t {
    uint16_t dim;
    uint8_t failed;
    // NULL when opening failed. The entry stays in the list, so the dimension is not tried again
    // until the cache is reopened.
    reclog_t *log;
};

struct ld_state_t {
    bool active;
    // Covers the list below, not work on a log: _ld_log_get releases it before its caller uses the
    // log.
    thread_mutex_t mutex;
    char dir[LD_DIR_MAX];
    uint64_t cap;
    ld_log_t *logs;
    uint32_t count, capacity;
};

static ld_state_t g_ld;

// Destroys logs that _ld_log_get has handed out, so no save, load or listing may still be running.
void r_lod_disk_close(void)
{
    if (!g_ld.active)
        return;
    for (uint32_t i = 0; i < g_ld.count; i++)
        reclog_destroy(g_ld.logs[i].log);
    mem_free(g_ld.logs);
    thread_mutex_destroy(&g_ld.mutex);
    g_ld = {};
}

bool r_lod_disk_open(const char *folder)
{
    // Comes before the checks, so a refused open leaves the cache off instead of keeping the
    // previous folder.
    r_lod_disk_close();
    int64_t mb = config_int_get("graphics.lod_disk_mb");
    if (!folder || !folder[0] || mb <= 0)
        return false;
    char dir[LD_DIR_MAX];
    // snprintf returns the length it wanted without the terminator: n at or above the buffer size
    // means a cut path, and the copy below takes n + 1 bytes.
    int n = snprintf(dir, sizeof dir, "%s/lod", folder);
    if (n < 0 || (size_t)n >= sizeof dir || !file_dir_recursive_create(dir))
        return false;
    if (!thread_mutex_init(&g_ld.mutex))
        return false;
    memcpy(g_ld.dir, dir, (size_t)n + 1);
    // Megabytes to bytes: 256 becomes 268435456.
    g_ld.cap = (uint64_t)mb << 20;
    g_ld.active = true;
    return true;
}

static reclog_t *_ld_log_open(uint16_t dim, const char *path)
{
    // The folder sits among data the user may have linked elsewhere; neither
    // it nor the log is followed through a link.
    if (file_link_check(g_ld.dir) || file_link_check(path))
        return nullptr;
    uint8_t tag[10];
    // Nested calls write from the inside out, giving 8, dim, 64, 0, 1537, which fills the ten
    // bytes exactly.
    _put16(_put16(_put16(_put16(_put16(tag, 8), dim), 64), 0), 1537);
    reclog_options_t options = {};
    options.tag = tag;
    options.tag_length = sizeof tag;
    options.size_cap = g_ld.cap;
    options.sync_interval = LD_SYNC_SAVES;
    options.reset = 1;
    return reclog_create(path, &options);
}

// The dimension's log, made on first use; NULL when it failed (once).
static reclog_t *_ld_log_get(uint16_t dim)
{
    // Held through both search and creation, so two workers asking for a new dimension cannot open
    // the same file twice.
    thread_mutex_lock(&g_ld.mutex);
    for (uint32_t i = 0; i < g_ld.count; i++)
        if (g_ld.logs[i].dim == dim) {
            reclog_t *log = g_ld.logs[i].log;
            thread_mutex_unlock(&g_ld.mutex);
            return log;
        }
    reclog_t *log = nullptr;
    char path[LD_DIR_MAX];
    int n = snprintf(path, sizeof path, "%s/%u.mll", g_ld.dir, (unsigned)dim);
    if (g_ld.count == g_ld.capacity) {
        uint32_t capacity = g_ld.capacity ? g_ld.capacity * 2 : 4;
        ld_log_t *list = (ld_log_t *)mem_realloc(g_ld.logs, capacity * sizeof(ld_log_t));
        // Returning here adds no entry, so unlike a failed open this is tried again on the next
        // call.
        if (!list) {
            thread_mutex_unlock(&g_ld.mutex);
            return nullptr;
        }
        g_ld.logs = list;
        g_ld.capacity = capacity;
    }
    if (n < 0 || (size_t)n >= sizeof path) {
        thread_mutex_unlock(&g_ld.mutex);
        return nullptr;
    }
    log = _ld_log_open(dim, path);
    // Stored even when log is NULL; the search above then finds it, and the warning is not
    // repeated.
    g_ld.logs[g_ld.count++] = {dim, (uint8_t)(log ? 0 : 1), log};
    if (!log)
        logger_log(LOG_WARN, LD_TAG, "LOD disk cache '%s' unusable; persistence off for dim %u", path,
                   (unsigned)dim);
    thread_mutex_unlock(&g_ld.mutex);
    return log;
}

static reclog_key_t _ld_key(const int32_t pos[3])
{
    // Negative coordinates wrap, -1 becoming 0xFFFFFFFF, and _ld_collect_one casts them back.
    return {(uint32_t)pos[0], (uint32_t)pos[1], (uint32_t)pos[2]};
}

bool r_lod_disk_save(uint16_t dim, const int32_t pos[3], const uint8_t *blob, uint32_t length)
{
    if (!g_ld.active || length == 0 || !blob || !pos)
        return false;
    reclog_t *log = _ld_log_get(dim);
    if (!log)
        return false;
    reclog_key_t key = _ld_key(pos);
    uint64_t hash = reclog_hash(blob, length), stamp = 0;
    uint32_t value = 0;
    // The stamp is the hash of the uncompressed blob, so an unchanged record costs no compression
    // and no write.
    if (reclog_entry_get(log, key, &stamp, &value) && stamp == hash)
        return true;
    size_t packed_length = 0;
    uint8_t *packed = net_compress_alloc(blob, length, &packed_length);
    // Packed data must be strictly shorter, since loading takes equal lengths to mean a raw blob.
    // A 1000-byte blob packed to 400 is stored with length 400 and value 1000.
    bool use_packed = packed && packed_length > 0 && packed_length < length;
    bool ok = use_packed ? reclog_save(log, key, packed, (uint32_t)packed_length, hash, length)
                         : reclog_save(log, key, blob, length, hash, length);
    mem_free(packed);
    return ok;
}

uint8_t *r_lod_disk_load_alloc(uint16_t dim, const int32_t pos[3], uint32_t *out_length)
{
    if (!g_ld.active || !out_length || !pos)
        return nullptr;
    *out_length = 0;
    reclog_t *log = _ld_log_get(dim);
    if (!log)
        return nullptr;
    reclog_key_t key = _ld_key(pos);
    uint32_t length = 0, value = 0;
    uint8_t *payload = (uint8_t *)reclog_load_alloc(log, key, &length, &value);
    if (!payload)
        return nullptr;
    if (length == value) {
        *out_length = length;
        return payload;
    }
    size_t got = 0;
    uint8_t *blob = value ? net_decompress_alloc(payload, length, value, &got) : nullptr;
    mem_free(payload);
    if (!blob) {
        // Left in place, the entry would keep its stamp, and saving the same blob again would be
        // skipped as unchanged.
        reclog_entry_remove(log, key);
        return nullptr;
    }
    *out_length = value;
    return blob;
}

struct ld_collect_t {
    int32_t center[3];
    int32_t radius;
    lod_disk_key_t *out;
    uint32_t capacity;
    uint32_t count;
};

static bool _ld_collect_one(const reclog_entry_view_t *entry, void *user)
{
    ld_collect_t *s = (ld_collect_t *)user;
    int32_t x = (int32_t)entry->key.a, z = (int32_t)entry->key.c;
    // 64-bit, because the distance between 2000000000 and -2000000000 does not fit in 32 bits.
    int64_t dx = (int64_t)x - s->center[0], dz = (int64_t)z - s->center[2];
    if (dx < 0)
        dx = -dx;
    if (dz < 0)
        dz = -dz;
    // The larger of the two distances decides and y is ignored: with radius 8, (8, 3) is listed
    // and (9, 0) is not.
    if ((dx > dz ? dx : dz) > s->radius)
        return true;
    if (s->count < s->capacity)
        s->out[s->count] = {x, (int32_t)entry->key.b, z, entry->offset};
    // Also counts entries that did not fit, so a result above capacity tells the caller to retry
    // with a larger array.
    s->count++;
    return true;
}

uint32_t r_lod_disk_index_collect(uint16_t dim, const int32_t center[3], int32_t radius, lod_disk_key_t *out,
                                  uint32_t capacity)
{
    if (!g_ld.active || !out || !center)
        return 0;
    reclog_t *log = _ld_log_get(dim);
    if (!log)
        return 0;
    ld_collect_t s = {{center[0], center[1], center[2]}, radius, out, capacity, 0};
    reclog_index_walk(log, _ld_collect_one, &s);
    return s.count;
}
