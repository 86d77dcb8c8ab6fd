// Chunk residency: loading a chunk from the dimension's chunk log or
// generating it, writing chunk records, pre-generating the spawn area, and
// the live callbacks the physics parameters and the generator read.
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "engine/files.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "net/net_buffer.h"
#include "net/net_compress.h"
#include "physics/phys_prefetch.h"
#include "physics/phys_random_tick.h"
#include "server/world/climate_store.h"
#include "server/world/weather_service.h"
#include "server/world/ws_internal.h"
#include "world/chunk_codec.h"
#include "world/chunk_snapshot.h"
#include "world/climate.h"
#include "server/world/ws_items.h"
#include "world/climate_map.h"
#include "world/worldgen.h"
#include "world/worldgen_column.h"
#include "world/worldgen_fill.h"

// The chunk format version and the cell edge, as three little-endian u16.
static const uint8_t _ws_chunk_log_tag[6] = {0x15, 0x00, 0x40, 0x00, 0x00, 0x00};

static reclog_key_t _ws_key(int32_t x, int32_t y, int32_t z)
{
    return reclog_key_t{(uint32_t)x, (uint32_t)y, (uint32_t)z};
}

// A file of another format is kept, not reset: the dimension then runs
// without persistence rather than lose whatever that file holds.
reclog_t *ws_chunk_log_open(const char *folder, const char *name)
{
    char *path = file_path_join_alloc(folder, "chunks.mlr");
    reclog_options_t options{};
    options.tag = _ws_chunk_log_tag;
    options.tag_length = sizeof _ws_chunk_log_tag;
    reclog_t *log = path ? reclog_create(path, &options) : nullptr;
    if (!log)
        logger_log(LOG_WARN, WS_TAG, "Could not open chunk log '%s'; dimension '%s' runs without persistence",
                   path ? path : folder, name);
    mem_free(path);
    return log;
}

static void _ws_params_copy(ws_dimension_t *dim, physics_params_t *out)
{
    thread_mutex_lock(&dim->params_mutex);
    *out = dim->params;
    thread_mutex_unlock(&dim->params_mutex);
}

// The chunk the log holds for the position, or NULL (a record that does not
// decompress is forgotten).
static chunk_t *_ws_chunk_read(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z)
{
    reclog_key_t key = _ws_key(x, y, z);
    if (!dim->chunk_log || !reclog_entry_get(dim->chunk_log, key, nullptr, nullptr))
        return nullptr;
    uint32_t length = 0, raw = 0;
    uint8_t *payload = (uint8_t *)reclog_load_alloc(dim->chunk_log, key, &length, &raw);
    if (!payload)
        return nullptr;
    if (length != raw) {
        uint8_t *plain = net_decompress_alloc(payload, length, raw, nullptr);
        mem_free(payload);
        if (!plain) {
            logger_log(LOG_WARN, WS_TAG, "Chunk (%d,%d,%d) dim %u: its record does not decompress; regenerating",
                       x, y, z, dim->index);
            reclog_entry_remove(dim->chunk_log, key);
            return nullptr;
        }
        payload = plain;
        length = raw;
    }
    net_buffer_t reader = net_buffer_reader(payload, length);
    chunk_t *chunk = chunk_deserialize_alloc(&reader, x, y, z);
    mem_free(payload);
    if (!chunk)
        logger_log(LOG_WARN, WS_TAG, "Chunk (%d,%d,%d) dim %u: its record does not decode; regenerating", x, y, z,
                   dim->index);
    return chunk;
}

// Whether the chunk's cells all lie inside the world's position limit; the
// physics refuses any other chunk for good, so none is loaded or generated.
static bool _ws_chunk_in_world(int32_t x, int32_t y, int32_t z)
{
    const int64_t lo = -(int64_t)CHUNK_WORLD_LIMIT, hi = (int64_t)CHUNK_WORLD_LIMIT - CHUNK_SIZE;
    const int64_t at[3] = {(int64_t)x * CHUNK_SIZE, (int64_t)y * CHUNK_SIZE, (int64_t)z * CHUNK_SIZE};
    for (int64_t v : at)
        if (v < lo || v > hi)
            return false;
    return true;
}

static bool _ws_record_save(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, const void *bytes, uint64_t length,
                            ws_chunk_bytes_t *fresh);
static uint8_t *_ws_chunk_bytes_alloc(const chunk_t *view, uint64_t *out_length);

// Saves the chunk's published view. With fresh, a record written hands its
// payload and the snapshot it was made from to *fresh, so a chunk just
// generated is sent without serialising it again.
static bool _ws_chunk_save(ws_dimension_t *dim, chunk_t *chunk, ws_chunk_bytes_t *fresh)
{
    if (!dim || !chunk || !dim->chunk_log)
        return false;
    chunk_snapshot_t *snapshot = chunk_snapshot_acquire(chunk);
    const chunk_t *view = snapshot ? chunk_snapshot_chunk_get(snapshot) : chunk;
    int32_t pos[3];
    chunk_pos_get(pos, chunk);
    uint64_t length = 0;
    uint8_t *bytes = _ws_chunk_bytes_alloc(view, &length);
    // Without fresh the snapshot is not held over the write.
    if (!fresh) {
        chunk_snapshot_release(snapshot);
        snapshot = nullptr;
    }
    const bool ok = bytes && _ws_record_save(dim, pos[0], pos[1], pos[2], bytes, length, snapshot ? fresh : nullptr);
    if (ok && fresh && fresh->payload) {
        fresh->snapshot = snapshot;
        snapshot = nullptr;
    }
    chunk_snapshot_release(snapshot);
    mem_free(bytes);
    return ok;
}

void ws_chunk_bytes_free(ws_chunk_bytes_t *fresh)
{
    if (!fresh)
        return;
    chunk_snapshot_release(fresh->snapshot);
    mem_free(fresh->payload);
    *fresh = ws_chunk_bytes_t{};
}

chunk_t *ws_dim_chunk_load(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z)
{
    return ws_dim_chunk_load_fresh(dim, x, y, z, nullptr);
}

chunk_t *ws_dim_chunk_load_fresh(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, ws_chunk_bytes_t *fresh)
{
    if (fresh)
        *fresh = ws_chunk_bytes_t{};
    if (!dim || !dim->store || !_ws_chunk_in_world(x, y, z))
        return nullptr;
    chunk_t *resident = chunk_store_get(dim->store, x, y, z);
    if (resident)
        return resident;
    physics_params_t params;
    _ws_params_copy(dim, &params);

    chunk_t *chunk = _ws_chunk_read(dim, x, y, z);
    if (chunk) {
        uint32_t pruned = physics_chunk_prune_settled(chunk, &params);
        chunk_snapshot_publish(chunk);
        chunk_t *kept = chunk_store_put(dim->store, chunk);
        if (kept == chunk && pruned > 0)
            ws_dim_chunk_save(dim, kept);
        return kept;
    }

    chunk = chunk_create(x, y, z);
    if (!chunk)
        return nullptr;
    worldgen_item_spawns_t spawns{};
    if (dim->generator) {
        worldgen_chunk_fill(dim->generator, chunk, &spawns);
        physics_chunk_init(chunk, &params);
    }
    chunk_snapshot_publish(chunk);
    chunk_t *kept = chunk_store_put(dim->store, chunk);
    if (kept && kept == chunk) {
        _ws_chunk_save(dim, kept, fresh);
        if (spawns.count > 0)
            ws_gen_items_spawn(dim, &spawns);
    }
    worldgen_item_spawns_free(&spawns);
    return kept;
}

// Serialises a chunk view into a new buffer (mem_free); NULL on failure.
static uint8_t *_ws_chunk_bytes_alloc(const chunk_t *view, uint64_t *out_length)
{
    uint64_t bound = chunk_serialized_bound(view);
    uint8_t *bytes = bound ? (uint8_t *)mem_alloc(bound) : nullptr;
    if (!bytes)
        return nullptr;
    net_buffer_t writer = net_buffer_writer(bytes, bound);
    if (!chunk_serialize(view, &writer)) {
        mem_free(bytes);
        return nullptr;
    }
    *out_length = writer.position;
    return bytes;
}

bool ws_dim_chunk_save(ws_dimension_t *dim, chunk_t *chunk)
{
    return _ws_chunk_save(dim, chunk, nullptr);
}

bool ws_dim_chunk_bytes_save(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, const void *bytes,
                             uint64_t length)
{
    return _ws_record_save(dim, x, y, z, bytes, length, nullptr);
}

// Writes the record unless the log holds these bytes already; a record
// written hands its payload to *fresh when given (the raw bytes copied when
// they were not worth compressing).
static bool _ws_record_save(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, const void *bytes, uint64_t length,
                            ws_chunk_bytes_t *fresh)
{
    if (!dim)
        return false;
    if (!dim->chunk_log || length == 0)
        return true;
    if (!bytes || length > RECLOG_PAYLOAD_MAX)
        return false;
    reclog_key_t key = _ws_key(x, y, z);
    uint64_t stamp = reclog_hash(bytes, length);
    uint64_t old_stamp = 0;
    if (reclog_entry_get(dim->chunk_log, key, &old_stamp, nullptr) && old_stamp == stamp)
        return true;
    size_t packed_length = 0;
    uint8_t *packed = net_compress_alloc(bytes, length, &packed_length);
    bool shorter = packed && packed_length < length;
    bool ok = reclog_save(dim->chunk_log, key, shorter ? packed : bytes,
                          (uint32_t)(shorter ? packed_length : length), stamp, (uint32_t)length);
    if (ok && fresh) {
        if (!shorter) {
            mem_free(packed);
            packed = (uint8_t *)mem_alloc_q(length);
            if (packed)
                memcpy(packed, bytes, length);
        }
        if (packed) {
            fresh->payload = packed;
            fresh->payload_length = shorter ? packed_length : length;
            fresh->raw_length = length;
            fresh->compressed = shorter;
            packed = nullptr;
        }
    }
    mem_free(packed);
    return ok;
}

// ---- spawn pre-generation ----

struct ws_pregen_job_t {
    ws_dimension_t *dim;
    ws_ivec3_t pos;
    std::atomic<size_t> *done;
};

static void _pregen_task(void *arg)
{
    ws_pregen_job_t *job = (ws_pregen_job_t *)arg;
    ws_dim_chunk_load(job->dim, job->pos.x, job->pos.y, job->pos.z);
    job->done->fetch_add(1);
}

bool world_service_spawn_pregenerate(uint16_t dimension, const double position[3], int32_t radius,
                                     ws_progress_fn progress, void *user)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    if (!g_service.chunk_pool || !dim || !position)
        return false;
    int32_t r = radius;
    if (r < 0) {
        r = 0;
    } else if (r > 32) {
        logger_log(LOG_WARN, WS_TAG, "Spawn pre-generation radius %d clamped to %d", radius, 32);
        r = 32;
    }
    const size_t side = (size_t)(2 * r + 1);
    const size_t total = side * side * side;
    const ws_ivec3_t centre = {ws_chunk_of_d(position[0]), ws_chunk_of_d(position[1]), ws_chunk_of_d(position[2])};
    logger_log(LOG_INFO, WS_TAG, "Pre-generating %zu spawn chunk(s) around chunk (%d, %d, %d)", total, centre.x,
               centre.y, centre.z);

    std::atomic<size_t> done{0};
    ws_pregen_job_t *jobs = (ws_pregen_job_t *)mem_alloc_q(total * sizeof(ws_pregen_job_t));
    size_t n = 0;
    for (int32_t dy = -r; dy <= r; dy++)
        for (int32_t dz = -r; dz <= r; dz++)
            for (int32_t dx = -r; dx <= r; dx++) {
                ws_ivec3_t pos = {centre.x + dx, centre.y + dy, centre.z + dz};
                if (!jobs) {
                    ws_dim_chunk_load(dim, pos.x, pos.y, pos.z);
                    if (progress)
                        progress(++n, total, user);
                    continue;
                }
                ws_pregen_job_t *job = &jobs[n++];
                job->dim = dim;
                job->pos = pos;
                job->done = &done;
                if (!thread_pool_submit(g_service.chunk_pool, _pregen_task, job))
                    _pregen_task(job);
            }
    if (jobs) {
        size_t seen = 0;
        for (;;) {
            size_t now = done.load();
            if (now >= total)
                break;
            if (now != seen && progress)
                progress(now, total, user);
            seen = now;
            thread_sleep_ms(20);
        }
        thread_pool_wait(g_service.chunk_pool);
        mem_free(jobs);
    }
    if (progress)
        progress(total, total, user);
    return true;
}

bool world_service_storage_compact(void)
{
    thread_mutex_lock(&g_ws_service_mutex);
    bool ok = g_ws_active.load() != 0;
    for (uint64_t i = 0; ok && i < g_service.dimension_count; i++)
        if (g_service.dimensions[i].chunk_log && !reclog_compact(g_service.dimensions[i].chunk_log))
            ok = false;
    thread_mutex_unlock(&g_ws_service_mutex);
    return ok;
}

// ---- live callbacks ----

float ws_climate_delta_live(void *user, int32_t x, int32_t z)
{
    ws_dimension_t *dim = (ws_dimension_t *)user;
    return dim ? climate_store_temperature_offset((climate_store_t *)dim->climate_store, dim->climate_map, x, z)
               : 0.0f;
}

float ws_climate_delta_pure(void *user, int32_t x, int32_t z)
{
    ws_dimension_t *dim = (ws_dimension_t *)user;
    return dim && dim->climate_map ? climate_map_temperature_offset(dim->climate_map, x, z) : 0.0f;
}

#define _WS_SURFACE_RANGE 524287
#define _WS_H24_BIAS (1u << 23)
#define _WS_SURFACE_GROUP 8u

namespace {
// A thread's last answers: a cell step asks for the same column's surface many
// times, and the shared cache is too large to stay in the processor's caches.
struct _ws_surface_memo_t {
    uint64_t epoch;
    int32_t x, z;
    float height;
};
} // namespace
#define _WS_SURFACE_MEMO 256
static thread_local _ws_surface_memo_t t_surface_memo[_WS_SURFACE_MEMO];

static uint64_t _ws_surface_key(int32_t x, int32_t z)
{
    return ((uint64_t)(x + (1 << 19)) << 20) | (uint64_t)(z + (1 << 19));
}

// The entry holding key (0 when none), and in *target the slot a store of
// key should use. A column whose own slot another holds lives in a free slot
// of its group of 8, next to it in memory: the columns of a thousand resident
// chunks no longer push each other out and send the physics back to the
// generator. Entries are never cleared, so a column is only ever in a group
// whose own slot was taken.
static uint64_t _ws_surface_find(const uint64_t *cache, uint64_t key, uint64_t *target)
{
    const uint64_t slot = ((key * 0x9e3779b97f4a7c15ull) >> 40) & 0x1fffff;
    uint64_t entry = __atomic_load_n(&cache[slot], __ATOMIC_RELAXED);
    const uint64_t group = slot & ~(uint64_t)(_WS_SURFACE_GROUP - 1);
    uint64_t free_slot = entry == 0 ? slot : UINT64_MAX;
    for (uint64_t i = 0; entry != 0 && (entry >> 24) != key && i < _WS_SURFACE_GROUP; i++) {
        if (group + i == slot)
            continue;
        const uint64_t other = __atomic_load_n(&cache[group + i], __ATOMIC_RELAXED);
        if (other != 0 && (other >> 24) == key)
            entry = other;
        else if (other == 0 && free_slot == UINT64_MAX)
            free_slot = group + i;
    }
    // A full group gives up the column's own slot.
    *target = free_slot == UINT64_MAX ? slot : free_slot;
    return entry != 0 && (entry >> 24) == key ? entry : 0;
}

static float _ws_surface_of_entry(uint64_t entry)
{
    return (float)(((double)(entry & 0xffffff) - (double)_WS_H24_BIAS) / 16.0);
}

// Rounds the generator's surface to the cache's 1/16 steps and stores it at
// target; returns what a later hit gives, so a column reads the same either
// way. A height the entry cannot hold is returned as it is, unstored.
static float _ws_surface_store(uint64_t *cache, uint64_t key, uint64_t target, double exact)
{
    const double h24 = std::nearbyint(16.0 * exact + (double)_WS_H24_BIAS);
    if (!(h24 > 0.0 && h24 < (double)(1u << 24)))
        return (float)exact;
    __atomic_store_n(&cache[target], (key << 24) | (uint64_t)h24, __ATOMIC_RELAXED);
    return (float)((h24 - (double)_WS_H24_BIAS) / 16.0);
}

static bool _ws_surface_cached_range(const ws_dimension_t *dim, int32_t x, int32_t z)
{
    return dim->surface_cache && x >= -_WS_SURFACE_RANGE && x <= _WS_SURFACE_RANGE && z >= -_WS_SURFACE_RANGE &&
           z <= _WS_SURFACE_RANGE;
}

// A generated chunk column's surfaces, each as the cache's 24-bit height less
// its bias (what the cache would hold, so a reader gets the same float), or
// _WS_COLUMN_NONE where 16 bits or the cache cannot hold it. 8 KiB a column
// where the shared cache spends 32 KiB over lines far apart: the random tick
// and the thermal pass read many columns of one chunk together. seq is odd
// while a writer fills the heights and 0 before the first; a reader that sees
// it change goes to the shared cache instead.
#define _WS_COLUMN_NONE INT16_MIN

struct ws_surface_column_t {
    std::atomic<uint64_t> seq{0};
    std::atomic<uint64_t> key{0};
    int16_t heights[4096];
};

static uint64_t _ws_column_key(int32_t cx, int32_t cz)
{
    return ((uint64_t)(uint32_t)cx << 32) | (uint64_t)(uint32_t)cz;
}

// Columns 64 apart share a slot: ground spanning less than 4,096 cells on
// each axis never does.
static uint32_t _ws_column_slot(int32_t cx, int32_t cz)
{
    return ((uint32_t)cx & 63u) | (((uint32_t)cz & 63u) << 6);
}

// The last columns this thread began to read: a column new to it is asked
// for whole, in one stream, instead of a miss per height.
static thread_local const ws_surface_column_t *t_surface_fetched[4];
static thread_local uint32_t t_surface_fetched_next;

static void _ws_surface_column_fetch(const ws_surface_column_t *column)
{
    for (const ws_surface_column_t *seen : t_surface_fetched)
        if (seen == column)
            return;
    t_surface_fetched[t_surface_fetched_next++ % 4] = column;
    for (size_t at = 0; at < sizeof column->heights; at += 64)
        phys_prefetch((const char *)column->heights + at);
}

static bool _ws_surface_column_read(const ws_dimension_t *dim, int32_t x, int32_t z, float *out)
{
    if (!dim->surface_columns)
        return false;
    const int32_t cx = x >> 6, cz = z >> 6;
    const ws_surface_column_t *column =
        __atomic_load_n(&dim->surface_columns[_ws_column_slot(cx, cz)], __ATOMIC_ACQUIRE);
    if (!column)
        return false;
    // The key and height are acquired, so the second look at seq stays after
    // them and sees any writer whose values they read.
    const uint64_t seq = column->seq.load(std::memory_order_acquire);
    if (seq == 0 || (seq & 1) || column->key.load(std::memory_order_acquire) != _ws_column_key(cx, cz))
        return false;
    _ws_surface_column_fetch(column);
    const int16_t h = __atomic_load_n(&column->heights[(x & 63) + 64 * (z & 63)], __ATOMIC_ACQUIRE);
    if (h == _WS_COLUMN_NONE || column->seq.load(std::memory_order_relaxed) != seq)
        return false;
    *out = (float)((double)h / 16.0);
    return true;
}

static log_throttle_t _ws_surface_column_throttle;

// Keeps the column's surfaces unless its slot already holds them or another
// thread is filling the slot: the shared cache still has them either way.
static void _ws_surface_column_fill(ws_dimension_t *dim, int32_t cx, int32_t cz, const double *surface)
{
    if (!dim->surface_columns)
        return;
    ws_surface_column_t **slot = &dim->surface_columns[_ws_column_slot(cx, cz)];
    ws_surface_column_t *column = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (!column) {
        ws_surface_column_t *fresh = new (std::nothrow) ws_surface_column_t;
        if (!fresh) {
            logger_log_throttled(&_ws_surface_column_throttle, WS_THROTTLE_MS, LOG_WARN, WS_TAG,
                                 "No memory for a chunk column's surfaces: the physics reads the shared cache");
            return;
        }
        if (__atomic_compare_exchange_n(slot, &column, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            column = fresh;
        else
            delete fresh;
    }
    const uint64_t key = _ws_column_key(cx, cz);
    uint64_t seq = column->seq.load(std::memory_order_acquire);
    if (seq & 1)
        return;
    if (seq != 0 && column->key.load(std::memory_order_relaxed) == key)
        return;
    if (!column->seq.compare_exchange_strong(seq, seq + 1, std::memory_order_acq_rel))
        return;
    // Released after the odd count: a reader that sees any of them sees it.
    column->key.store(key, std::memory_order_release);
    for (uint32_t at = 0; at < 4096; at++) {
        const int64_t x = (int64_t)cx * 64 + (at & 63), z = (int64_t)cz * 64 + (at >> 6);
        int16_t h = _WS_COLUMN_NONE;
        const double h24 = std::nearbyint(16.0 * surface[at] + (double)_WS_H24_BIAS);
        if (x >= -_WS_SURFACE_RANGE && x <= _WS_SURFACE_RANGE && z >= -_WS_SURFACE_RANGE &&
            z <= _WS_SURFACE_RANGE && h24 > 0.0 && h24 < (double)(1u << 24)) {
            const double kept = h24 - (double)_WS_H24_BIAS;
            if (kept > (double)INT16_MIN && kept <= (double)INT16_MAX)
                h = (int16_t)kept;
        }
        __atomic_store_n(&column->heights[at], h, __ATOMIC_RELEASE);
    }
    column->seq.store(seq + 2, std::memory_order_release);
}

void ws_surface_columns_free(ws_dimension_t *dim)
{
    if (!dim || !dim->surface_columns)
        return;
    for (uint32_t i = 0; i < WS_SURFACE_COLUMN_SLOTS; i++)
        delete dim->surface_columns[i];
    mem_free(dim->surface_columns);
    dim->surface_columns = nullptr;
}

float ws_surface_y_live(void *user, int32_t x, int32_t z)
{
    ws_dimension_t *dim = (ws_dimension_t *)user;
    if (!dim || !dim->generator)
        return 0.0f;
    if (!_ws_surface_cached_range(dim, x, z))
        return (float)worldgen_surface_y(dim->generator, x, z);
    float kept = 0.0f;
    if (_ws_surface_column_read(dim, x, z, &kept))
        return kept;
    _ws_surface_memo_t *memo = &t_surface_memo[((uint32_t)x * 31u + (uint32_t)z * 17u) % _WS_SURFACE_MEMO];
    if (memo->epoch == dim->surface_epoch && memo->x == x && memo->z == z)
        return memo->height;
    const uint64_t key = _ws_surface_key(x, z);
    uint64_t target = 0;
    const uint64_t entry = _ws_surface_find(dim->surface_cache, key, &target);
    const float height = entry ? _ws_surface_of_entry(entry)
                               : _ws_surface_store(dim->surface_cache, key, target,
                                                   worldgen_surface_y(dim->generator, x, z));
    *memo = _ws_surface_memo_t{dim->surface_epoch, x, z, height};
    return height;
}

void ws_surface_columns_store(void *user, int32_t cx, int32_t cz, const double *surface)
{
    ws_dimension_t *dim = (ws_dimension_t *)user;
    if (!dim || !surface)
        return;
    _ws_surface_column_fill(dim, cx, cz, surface);
    for (uint32_t at = 0; at < 4096; at++) {
        const int64_t x = (int64_t)cx * 64 + (at & 63), z = (int64_t)cz * 64 + (at >> 6);
        if (x < INT32_MIN || x > INT32_MAX || z < INT32_MIN || z > INT32_MAX ||
            !_ws_surface_cached_range(dim, (int32_t)x, (int32_t)z))
            continue;
        const uint64_t key = _ws_surface_key((int32_t)x, (int32_t)z);
        uint64_t target = 0;
        if (!_ws_surface_find(dim->surface_cache, key, &target))
            _ws_surface_store(dim->surface_cache, key, target, surface[at]);
    }
}

bool ws_surface_y_peek(const ws_dimension_t *dim, int32_t x, int32_t z, float *out)
{
    if (!dim || !_ws_surface_cached_range(dim, x, z))
        return false;
    uint64_t target = 0;
    const uint64_t entry = _ws_surface_find(dim->surface_cache, _ws_surface_key(x, z), &target);
    if (entry && out)
        *out = _ws_surface_of_entry(entry);
    return entry != 0;
}

void ws_weather_field(void *user, int32_t x, int32_t z, physics_weather_sample_t *out)
{
    ws_dimension_t *dim = (ws_dimension_t *)user;
    if (!out)
        return;
    weather_field_t field{};
    weather_service_field(dim ? dim->index : 0, (double)x, (double)z, &field);
    *out = physics_weather_sample_t{};
    out->values[PHYS_WEATHER_BLOCK] = (float)field.block;
    out->values[PHYS_WEATHER_LIQUID] = (float)field.liquid;
    out->values[PHYS_WEATHER_RATE] = field.rate;
    out->values[PHYS_WEATHER_EVAPORATION] = field.evaporation;
    out->values[PHYS_WEATHER_WIND] = field.wind;
}

void ws_dim_params_at(const ws_dimension_t *dim, int32_t x, int32_t z, physics_params_t *out)
{
    physics_params_at(&dim->params, x, z, out);
}
