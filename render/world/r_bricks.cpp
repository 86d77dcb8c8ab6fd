// Brick masks and the sky-roof scout.
#include "render/world/r_bricks.h"

#include <cstring>
#include <iterator>
#include <list>
#include <new>
#include <unordered_map>

#include "render/mesh/mesher_shade.h"
#include "render/world/r_chunks.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

// Works out which bricks and chunks a block change touches, and which cell columns have an opaque
// roof above. A change mask uses one bit per brick: it is widened inside its own chunk, then
// mirrored across each border onto the neighbours' slots. The roof scout climbs chunk by chunk and
// merges per-chunk column masks, which are kept in a cache and redone when a chunk's revision
// moves. The models and the cache are file-wide state without locks, and the models must be set
// before an opacity test runs.
#define SKYCOL_MAX 4096
#define OPAQUE_MIN 0.9999f

static ms_models_t g_models;

void r_bricks_models_set(const model_baked_t *blocks, uint32_t block_count, const model_baked_t *shapes,
                         uint32_t shape_count)
{
    g_models = {blocks, block_count, shapes, shape_count};
}

uint64_t _brick_mask_dilate(uint64_t mask)
{
    uint64_t out = 0;
    for (int32_t c = 0; c < 64; c++) {
        if (!(mask >> c & 1))
            continue;
        // Undoes r_brick_bit: bit 21 is 1 + 4 * 1 + 16 * 1, so brick (1, 1, 1), which spreads to
        // 27 bricks. Corner brick (0, 0, 0) spreads to only 8, as the range test drops the rest.
        int32_t bx = c & 3, by = c >> 4, bz = (c >> 2) & 3;
        for (int32_t y = by - 1; y <= by + 1; y++)
            for (int32_t z = bz - 1; z <= bz + 1; z++)
                for (int32_t x = bx - 1; x <= bx + 1; x++)
                    if (x >= 0 && x < 4 && y >= 0 && y < 4 && z >= 0 && z < 4)
                        out |= r_brick_bit(x, y, z);
    }
    return out;
}

// On an axis with offset -1 the brick must sit at 0 and maps to 3; +1: at 3,
// maps to 0; 0: unchanged.
static bool _border_axis(int32_t d, int32_t b, int32_t *out)
{
    if (d == 0) {
        *out = b;
        return true;
    }
    // A brick that doesn't touch the border being crossed has no counterpart there, so the whole
    // brick is rejected even if its other axes match.
    if (d < 0 ? b != 0 : b != 3)
        return false;
    *out = d < 0 ? 3 : 0;
    return true;
}

// Mirrors border bricks into the neighbour's own coordinates. Bit 0, brick (0, 0, 0), becomes
// brick (3, 0, 0), bit 3, for offset (-1, 0, 0), and bit 63 for (-1, -1, -1).
uint64_t r_border_slab_mask(uint64_t mask, int32_t dx, int32_t dy, int32_t dz)
{
    uint64_t out = 0;
    if (dx == 0 && dy == 0 && dz == 0)
        return 0;
    for (int32_t c = 0; c < 64; c++) {
        if (!(mask >> c & 1))
            continue;
        int32_t x, y, z;
        if (_border_axis(dx, c & 3, &x) && _border_axis(dy, c >> 4, &y) && _border_axis(dz, (c >> 2) & 3, &z))
            out |= r_brick_bit(x, y, z);
    }
    return out;
}

void _neighbour_border_slabs_mark(const int32_t pos[3], uint64_t mask)
{
    const r_near_ops_t *ops = r_near_ops_get();
    for (int32_t dy = -1; dy <= 1; dy++)
        for (int32_t dz = -1; dz <= 1; dz++)
            for (int32_t dx = -1; dx <= 1; dx++) {
                // The centre offset yields 0, so the changed chunk itself is passed over here; its
                // own bricks are the caller's business.
                uint64_t m = r_border_slab_mask(mask, dx, dy, dz);
                if (!m)
                    continue;
                const int32_t at[3] = {pos[0] + dx, pos[1] + dy, pos[2] + dz};
                r_chunk_slot_t *slot = ops->slot_find(at);
                if (!slot)
                    continue;
                slot->needs_remesh = 1;
                // The remesh flag is set on every slot found, but bricks are added only to an idle
                // slot with a cache. They are ORed in, so marks from earlier changes survive.
                if (slot->brick_cache && slot->idle)
                    slot->dirty_bricks |= m;
            }
}

bool r_cell_full_opaque(const chunk_t *chunk, int32_t x, int32_t y, int32_t z)
{
    return mesher_column_opaque_height(chunk, x, y, z, &g_models) >= OPAQUE_MIN;
}

// Sky-column cache: column masks by chunk position and revision, the oldest
// insertion evicted first.
namespace {
struct skycol_key_t {
    int32_t x, y, z;
    bool operator==(const skycol_key_t &o) const { return x == o.x && y == o.y && z == o.z; }
};
struct skycol_hash_t {
    size_t operator()(const skycol_key_t &k) const
    {
        // Going through uint32_t keeps a negative coordinate from sign-extending into the upper 32
        // bits before the multiply.
        uint64_t h = (uint64_t)(uint32_t)k.x * 0x9e3779b97f4a7c15ull;
        h ^= (uint64_t)(uint32_t)k.y * 0xc2b2ae3d27d4eb4full + (h << 6) + (h >> 2);
        h ^= (uint64_t)(uint32_t)k.z * 0x165667b19e3779f9ull + (h << 6) + (h >> 2);
        return (size_t)h;
    }
};
struct skycol_entry_t {
    skycol_key_t key;
    uint32_t revision;
    uint64_t masks[64];
};
struct skycol_cache_t {
    std::list<skycol_entry_t> order; // insertion order, oldest first
    // Holds iterators into the list, which stay valid while other entries are added or removed.
    // Both containers must always describe the same entries.
    std::unordered_map<skycol_key_t, std::list<skycol_entry_t>::iterator, skycol_hash_t> index;
    uint64_t computed = 0;
};
} // namespace

static skycol_cache_t g_skycol;

// Bit x of word z is set if any y in that column is opaque. The scan stops at the first hit, so an
// empty chunk costs the full 64 * 64 * 64 tests.
static void _skycol_compute(const chunk_t *chunk, uint64_t masks[64])
{
    g_skycol.computed++;
    for (int32_t z = 0; z < 64; z++) {
        uint64_t word = 0;
        for (int32_t x = 0; x < 64; x++)
            for (int32_t y = 0; y < 64; y++)
                if (r_cell_full_opaque(chunk, x, y, z)) {
                    word |= 1ull << x;
                    break;
                }
        masks[z] = word;
    }
}

// The chunk's column masks, computed when missing or outdated; NULL when a
// new entry cannot be had.
static const uint64_t *_skycol_masks(const chunk_t *chunk, int32_t x, int32_t y, int32_t z)
{
    const skycol_key_t key = {x, y, z};
    uint32_t revision = chunk_revision_get(chunk);
    auto found = g_skycol.index.find(key);
    if (found != g_skycol.index.end()) {
        skycol_entry_t &e = *found->second;
        if (e.revision != revision) {
            // Refreshed in place: the entry keeps its age in the list, so neither a hit nor an
            // update delays its eviction.
            _skycol_compute(chunk, e.masks);
            e.revision = revision;
        }
        return e.masks;
    }
    if (g_skycol.order.size() >= SKYCOL_MAX) {
        // The index entry goes first because its key is read from the list node that the next line
        // destroys.
        g_skycol.index.erase(g_skycol.order.front().key);
        g_skycol.order.pop_front();
    }
    try {
        g_skycol.order.push_back(skycol_entry_t{key, revision, {}});
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    auto it = std::prev(g_skycol.order.end());
    try {
        g_skycol.index.emplace(key, it);
    } catch (const std::bad_alloc &) {
        // Takes the list node back out, so no entry is left that the index can't find.
        g_skycol.order.pop_back();
        return nullptr;
    }
    _skycol_compute(chunk, it->masks);
    return it->masks;
}

void r_sky_roof_scout(chunk_store_t *store, const int32_t pos[3], uint64_t out[9][64])
{
    memset(out, 0, sizeof(uint64_t) * 9 * 64);
    for (int32_t dz = -1; dz <= 1; dz++)
        for (int32_t dx = -1; dx <= 1; dx++) {
            uint64_t *group = out[(dx + 1) + 3 * (dz + 1)];
            for (int32_t cy = pos[1] + 2; cy <= pos[1] + 18; cy++) {
                const int32_t cx = pos[0] + dx, cz = pos[2] + dz;
                chunk_t *chunk = chunk_store_get(store, cx, cy, cz);
                // A missing chunk ends the climb for this column; roof bits gathered below it
                // stay.
                if (!chunk)
                    break;
                // With a single palette entry every cell is alike, so testing one cell decides for
                // the whole chunk and the cache is left alone.
                if (chunk_palette_count(chunk) == 1) {
                    if (r_cell_full_opaque(chunk, 0, 0, 0)) {
                        memset(group, 0xff, sizeof(uint64_t) * 64);
                        break;
                    }
                    continue;
                }
                const uint64_t *masks = _skycol_masks(chunk, cx, cy, cz);
                if (!masks)
                    continue;
                // Stays all ones only if every word of the group is full, meaning all 4096 columns
                // are covered and higher chunks can add nothing.
                uint64_t all = ~0ull;
                for (int32_t w = 0; w < 64; w++) {
                    group[w] |= masks[w];
                    all &= group[w];
                }
                if (all == ~0ull)
                    break;
            }
        }
}

void r_sky_block_mask_cache_clear(void)
{
    g_skycol.index.clear();
    g_skycol.order.clear();
    g_skycol.computed = 0;
}

r_skycol_stats_t r_skycol_stats_get(void)
{
    return {(uint32_t)g_skycol.order.size(), g_skycol.computed};
}

bool r_skycol_cached(int32_t x, int32_t y, int32_t z)
{
    return g_skycol.index.count(skycol_key_t{x, y, z}) != 0;
}
