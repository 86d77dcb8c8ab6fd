// Climate store: regions of climate ids generated once from the climate map
// and persisted as palette-coded records in the dimension's "climate.mlr".
#include "server/world/climate_store.h"

#include <atomic>
#include <cstring>
#include <sys/stat.h>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "content/climates.h"
#include "engine/files.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/reclog.h"
#include "engine/threads.h"
#include "world/climate.h"
#include "world/climate_map.h"

// Answers which climate a cell has by finding its region in memory, then in the record log, and
// last through the climate map, whose answer is saved at once. From then on the stored ids win
// over the map. Records hold climate names, so the codec translates ids both ways. The mutex
// guards the region map alone. Temperature offsets read through the same region lookup and are
// remembered per thread, keyed by the store's serial.
static const uint8_t _cs_tag[4] = {0x43, 0x4C, 0x01, 0x20};
// The record keeps the palette size in one byte and each cell's index in another, so 255 is the
// largest count that can be written.
#define _CS_PALETTE_MAX 255u

struct _cs_region_t {
    int32_t x, z;
    uint16_t ids[CLIMATE_REGION_CELLS];
};

struct climate_store_t {
    reclog_t *log;
    thread_mutex_t lock;
    std::map<std::pair<int32_t, int32_t>, _cs_region_t *> regions;
    uint64_t serial; // tells this store from one made later at the same address
};

// Starts at 1 because serial 0 is kept for empty memo slots.
static std::atomic<uint64_t> _cs_serial_next{1};

int32_t climate_store_region_of(int32_t cell)
{
    // Rounds towards minus infinity, where plain division would put cells -31 to 31 all in region
    // 0. Cell -1 gives -(32 / 32) = -1, -32 gives -(63 / 32) = -1 and -33 gives -(64 / 32) = -2.
    // The 64-bit step lets the lowest int32_t be negated without overflow.
    return cell >= 0 ? cell / CLIMATE_REGION_SIDE : -((-(int64_t)cell + CLIMATE_REGION_SIDE - 1) / CLIMATE_REGION_SIDE);
}

climate_store_t *climate_store_create(const char *folder)
{
    struct stat st;
    if (!folder || stat(folder, &st) != 0 || !S_ISDIR(st.st_mode))
        return nullptr;
    climate_store_t *store = new (std::nothrow) climate_store_t();
    if (!store)
        return nullptr;
    store->serial = _cs_serial_next.fetch_add(1);
    if (!thread_mutex_init(&store->lock)) {
        delete store;
        return nullptr;
    }
    char *path = file_path_join_alloc(folder, "climate.mlr");
    if (path) {
        // A file of another format is kept: it may hold climates this build
        // cannot read, and regions then live in memory only.
        reclog_options_t options{};
        options.tag = _cs_tag;
        options.tag_length = sizeof(_cs_tag);
        store->log = reclog_create(path, &options);
    }
    if (!store->log)
        logger_log(LOG_WARN, CLIMATE_STORE_TAG, "Could not open '%s'; climate cells run without persistence",
                   path ? path : folder);
    mem_free(path);
    return store;
}

// No caller may still hold an id array from climate_store_region_get. The threads' memos need no
// clearing, since no later store gets this serial.
void climate_store_destroy(climate_store_t *store)
{
    if (!store)
        return;
    if (store->log)
        reclog_destroy(store->log);
    for (auto &entry : store->regions)
        delete entry.second;
    thread_mutex_destroy(&store->lock);
    delete store;
}

static const char *_cs_name_of(uint16_t id)
{
    const climate_def_t *def = climates_def_by_id(id);
    return def && def->id ? def->id : CLIMATE_DEFAULT_ID;
}

// Builds the palette in order of first appearance while filling the index array, then writes
// count, names and indexes. Cells 7, 7, 9 give the palette 7, 9 and the indexes 0, 0, 1.
uint8_t *climate_store_region_encode(const uint16_t ids[CLIMATE_REGION_CELLS], uint32_t *out_length)
{
    const char *names[_CS_PALETTE_MAX];
    uint16_t palette_ids[_CS_PALETTE_MAX];
    uint32_t count = 0;
    uint8_t index[CLIMATE_REGION_CELLS];
    size_t length = 1 + CLIMATE_REGION_CELLS;
    for (uint32_t i = 0; i < CLIMATE_REGION_CELLS; i++) {
        uint32_t k = 0;
        while (k < count && palette_ids[k] != ids[i])
            k++;
        if (k == count) {
            // With 255 entries taken, a further distinct id is coded as entry 0, the climate of
            // the region's first cell.
            if (count == _CS_PALETTE_MAX) {
                index[i] = 0;
                continue;
            }
            palette_ids[count] = ids[i];
            names[count] = _cs_name_of(ids[i]);
            size_t n = strlen(names[count]);
            if (n > 0xFFFF)
                n = 0xFFFF;
            length += 2 + n;
            count++;
        }
        index[i] = (uint8_t)k;
    }
    uint8_t *out = (uint8_t *)mem_alloc_q(length);
    if (!out)
        return nullptr;
    size_t at = 0;
    out[at++] = (uint8_t)count;
    for (uint32_t k = 0; k < count; k++) {
        size_t n = strlen(names[k]);
        // Must cut the name exactly as the length count above did, or the copy would overrun the
        // buffer.
        if (n > 0xFFFF)
            n = 0xFFFF;
        out[at++] = (uint8_t)(n & 0xFF);
        out[at++] = (uint8_t)(n >> 8);
        memcpy(out + at, names[k], n);
        at += n;
    }
    memcpy(out + at, index, CLIMATE_REGION_CELLS);
    *out_length = (uint32_t)length;
    return out;
}

// Checks each length before it reads, and writes to ids only once the whole payload has proved
// long enough, so a false return leaves them untouched. Names become the ids of the present run
// here.
bool climate_store_region_decode(const uint8_t *payload, uint32_t length, uint16_t ids[CLIMATE_REGION_CELLS])
{
    if (!payload || length == 0)
        return false;
    uint32_t count = payload[0];
    uint16_t palette[_CS_PALETTE_MAX];
    size_t at = 1;
    std::string name;
    for (uint32_t k = 0; k < count; k++) {
        if (at + 2 > length)
            return false;
        size_t n = (size_t)payload[at] | ((size_t)payload[at + 1] << 8);
        at += 2;
        if (at + n > length)
            return false;
        name.assign((const char *)payload + at, n);
        at += n;
        palette[k] = climates_id_get(intern_get(name.c_str()));
    }
    if (at + CLIMATE_REGION_CELLS > length)
        return false;
    for (uint32_t i = 0; i < CLIMATE_REGION_CELLS; i++) {
        uint8_t v = payload[at + i];
        // An index past the palette reads as id 0; with an empty palette that is the whole region.
        ids[i] = v < count ? palette[v] : 0;
    }
    return true;
}

static reclog_key_t _cs_key(int32_t rx, int32_t rz)
{
    // The casts wrap negative coordinates, -1 to 0xFFFFFFFF, so different regions still get
    // different keys.
    return reclog_key_t{(uint32_t)rx, 0, (uint32_t)rz};
}

// The lock covers the two map accesses but not the file read or generation between them, so a slow
// region does not hold up other lookups. Two threads may therefore build the same region at once.
const uint16_t *climate_store_region_get(climate_store_t *store, climate_map_t *map, int32_t region_x,
                                         int32_t region_z)
{
    if (!store || !map)
        return nullptr;
    const std::pair<int32_t, int32_t> key{region_x, region_z};
    thread_mutex_lock(&store->lock);
    auto found = store->regions.find(key);
    _cs_region_t *have = found != store->regions.end() ? found->second : nullptr;
    thread_mutex_unlock(&store->lock);
    if (have)
        return have->ids;

    _cs_region_t *region = new (std::nothrow) _cs_region_t();
    if (!region)
        return nullptr;
    region->x = region_x;
    region->z = region_z;
    bool loaded = false;
    if (store->log) {
        uint32_t length = 0, value = 0;
        uint8_t *payload = (uint8_t *)reclog_load_alloc(store->log, _cs_key(region_x, region_z), &length, &value);
        if (payload) {
            loaded = climate_store_region_decode(payload, length, region->ids);
            if (!loaded) {
                logger_log(LOG_WARN, CLIMATE_STORE_TAG, "Dropped a damaged climate region (%d, %d); regenerating",
                           region_x, region_z);
                reclog_entry_remove(store->log, _cs_key(region_x, region_z));
            }
            mem_free(payload);
        }
    }
    if (!loaded) {
        // Row by row in z, the layout that climate_store_cell_get and _cs_offset_cell index into.
        for (int32_t z = 0; z < CLIMATE_REGION_SIDE; z++)
            for (int32_t x = 0; x < CLIMATE_REGION_SIDE; x++)
                region->ids[z * CLIMATE_REGION_SIDE + x] =
                    climate_map_select(map, region_x * CLIMATE_REGION_SIDE + x, region_z * CLIMATE_REGION_SIDE + z);
        if (store->log) {
            uint32_t length = 0;
            uint8_t *payload = climate_store_region_encode(region->ids, &length);
            if (payload)
                reclog_save(store->log, _cs_key(region_x, region_z), payload, length, reclog_hash(payload, length),
                            length);
            mem_free(payload);
        }
    }

    thread_mutex_lock(&store->lock);
    auto again = store->regions.find(key);
    // Another thread stored the region in the meantime. Its array may already be in callers'
    // hands, so that one stays and this copy goes.
    if (again != store->regions.end()) {
        delete region;
        region = again->second;
    } else if (!store->regions.emplace(key, region).second) {
        delete region;
        region = nullptr;
    }
    thread_mutex_unlock(&store->lock);
    return region ? region->ids : nullptr;
}

uint16_t climate_store_cell_get(climate_store_t *store, climate_map_t *map, int32_t cell_x, int32_t cell_z)
{
    if (!map)
        return 0;
    const int32_t rx = climate_store_region_of(cell_x), rz = climate_store_region_of(cell_z);
    const uint16_t *ids = store ? climate_store_region_get(store, map, rx, rz) : nullptr;
    if (!ids)
        return climate_map_select(map, cell_x, cell_z);
    // rx * 32 is the region's first cell, so the offsets lie in 0 to 31 for negative cells too:
    // cell_x -1 has rx -1 and gives -1 + 32 = 31.
    return ids[(cell_z - rz * CLIMATE_REGION_SIDE) * CLIMATE_REGION_SIDE + (cell_x - rx * CLIMATE_REGION_SIDE)];
}

// Up to four regions fetched during one offset evaluation.
struct _cs_offset_ctx_t {
    climate_store_t *store;
    climate_map_t *map;
    int32_t rx[4], rz[4];
    const uint16_t *ids[4];
    uint32_t count;
    bool fell_back; // a region could not be had: the answer is not the store's for good
};

// Callback through which climate_temperature_offset reads cells. It looks among the regions
// already fetched before it asks the store, which saves taking the lock for each cell.
static uint16_t _cs_offset_cell(void *user, int32_t cx, int32_t cz)
{
    _cs_offset_ctx_t *ctx = (_cs_offset_ctx_t *)user;
    const int32_t rx = climate_store_region_of(cx), rz = climate_store_region_of(cz);
    const uint16_t *ids = nullptr;
    for (uint32_t i = 0; i < ctx->count && !ids; i++)
        if (ctx->rx[i] == rx && ctx->rz[i] == rz)
            ids = ctx->ids[i];
    if (!ids) {
        ids = climate_store_region_get(ctx->store, ctx->map, rx, rz);
        if (ids && ctx->count < 4) {
            ctx->rx[ctx->count] = rx;
            ctx->rz[ctx->count] = rz;
            ctx->ids[ctx->count++] = ids;
        }
    }
    if (!ids) {
        ctx->fell_back = true;
        return climate_map_select(ctx->map, cx, cz);
    }
    return ids[(cz - rz * CLIMATE_REGION_SIDE) * CLIMATE_REGION_SIDE + (cx - rx * CLIMATE_REGION_SIDE)];
}

// A thread's recent offsets: a region's ids never change once stored, so an
// offset weighed over them holds for the store's life, and the heat passes
// and cell reads ask it for the same columns tick after tick. Sets of four
// slots, so that a few thousand columns asked in turn do not evict each other.
#define _CS_MEMO_SETS 2048u // 2^11: the set is the hash's top 11 bits
#define _CS_MEMO_WAYS 4u

namespace {
struct _cs_memo_slot_t {
    uint64_t serial; // 0: empty
    const climate_map_t *map;
    int32_t x, z;
    float offset;
};
struct _cs_memo_set_t {
    _cs_memo_slot_t ways[_CS_MEMO_WAYS];
    uint32_t next; // the way the next new offset takes
};
} // namespace

// Made on a thread's first offset with a store and freed when the thread ends; being per thread,
// it needs no lock.
static thread_local std::unique_ptr<_cs_memo_set_t[]> _cs_memo;

static _cs_memo_set_t *_cs_memo_set(const climate_store_t *store, int32_t x, int32_t z)
{
    if (!_cs_memo) {
        _cs_memo.reset(new (std::nothrow) _cs_memo_set_t[_CS_MEMO_SETS]());
        if (!_cs_memo)
            return nullptr;
    }
    const uint64_t h = ((uint64_t)(uint32_t)x * 0x9E3779B97F4A7C15ull) ^ ((uint64_t)(uint32_t)z * 0xC2B2AE3D27D4EB4Full) ^
                       store->serial;
    // The last multiplication carries differences in the low bits up to the top, and the shift by
    // 53 leaves 64 - 53 = 11 bits, an index from 0 to 2047.
    return &_cs_memo[(h * 0x9E3779B97F4A7C15ull) >> 53];
}

float climate_store_temperature_offset(climate_store_t *store, climate_map_t *map, int32_t x, int32_t z)
{
    if (!map || climate_map_empty(map))
        return 0.0f;
    if (!store)
        return climate_map_temperature_offset(map, x, z);
    _cs_memo_set_t *set = _cs_memo_set(store, x, z);
    // When the memo could not be allocated, set is null and the offset is evaluated afresh.
    for (uint32_t i = 0; set && i < _CS_MEMO_WAYS; i++) {
        const _cs_memo_slot_t &slot = set->ways[i];
        if (slot.serial == store->serial && slot.map == map && slot.x == x && slot.z == z)
            return slot.offset;
    }
    _cs_offset_ctx_t ctx{};
    ctx.store = store;
    ctx.map = map;
    const float offset = climate_temperature_offset(_cs_offset_cell, &ctx, x, z);
    // An offset that leaned on the map directly is not kept, since the region may be had on a
    // later call and answer differently.
    if (set && !ctx.fell_back) {
        set->ways[set->next] = _cs_memo_slot_t{store->serial, map, x, z, offset};
        // Round robin: the fifth new offset in a set replaces the first.
        set->next = (set->next + 1) % _CS_MEMO_WAYS;
    }
    return offset;
}
