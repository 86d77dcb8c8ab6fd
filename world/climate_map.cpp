// Climate map: candidates from the dimension, Worley sites, claims, selection
// with its lock-free column cache, and locating the nearest column of a climate.
#include "world/climate_map.h"

#include <algorithm>
#include <cstring>

#include "content/climates.h"
#include "content/registry.h"
#include "engine/ids.h"
#include "engine/intern.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "world/worlds.h"
#include "world/worldgen.h"

// Assigns a climate to a column by letting the dimension's candidates compete. A candidate has its
// own jittered lattice of cells, and a cell is claimed or refused as a whole by noise at its site
// and a rarity draw; among claims the highest priority wins. Selection keeps results in a lossy
// cache whose entries carry the registry's change stamp, so a changed registry makes them miss.
// Locating walks the same lattice outward in rings and confirms columns through the normal
// selection, so both must derive sites identically.
#define CLIMATE_TAG "Climate"
#define CLIMATE_SITE_SALT 0x636c696d53697465ull
#define CLIMATE_RARE_SALT 0x636c696d52617265ull
// Keeps 48 bits of the stamp, which leaves the low 16 bits of a cached value for the climate id.
#define CLIMATE_STAMP_MASK 0xffffffffffffull

static int64_t _climate_map_floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The generator is borrowed and has to outlive the map. If the candidate array cannot be allocated
// the map stays empty and selects 0; without the cache, selection works but computes every query.
climate_map_t *climate_map_create(const world_dimension_t *dimension, const worldgen_t *generator, uint64_t seed)
{
    climate_map_t *map = (climate_map_t *)mem_calloc_q(1, sizeof(climate_map_t));
    if (!map)
        return NULL;
    map->generator = generator;
    map->seed = seed;
    const json_value_t *ambience = dimension ? dimension->ambience : NULL;
    const json_value_t *climates = (ambience && ambience->IsObject()) ? json_member(ambience, "climates") : NULL;
    if (climates && climates->IsArray() && !climates->Empty()) {
        map->candidates = (const char **)mem_calloc_q(climates->Size(), sizeof(const char *));
        if (map->candidates)
            for (const json_value_t &entry : climates->GetArray())
                if (entry.IsString())
                    map->candidates[map->count++] = intern_get(entry.GetString());
    }
    map->cache = (climate_map_slot_t *)mem_calloc_q(CLIMATE_MAP_CACHE_SLOTS, sizeof(climate_map_slot_t));
    logger_log(LOG_DEBUG, CLIMATE_TAG, "Climate map ready: %zu candidate climate(s)", map->count);
    return map;
}

// Frees only the map and its two arrays, not the generator or the interned names. No other thread
// may still be selecting from the map.
void climate_map_destroy(climate_map_t *map)
{
    if (!map)
        return;
    mem_free_q(map->cache);
    mem_free_q((void *)map->candidates);
    mem_free_q(map);
}

bool climate_map_empty(const climate_map_t *map) { return !map || map->count == 0; }

// Gives each cell of size c one site at a random place inside it and returns the nearest among the
// 3 by 3 cells around the column. On equal distances the first in scan order stays, so the result
// is deterministic.
void _climate_worley_site(int64_t x, int64_t z, int64_t c, uint64_t seed, int64_t *site_x, int64_t *site_z,
                          int64_t *cell_x, int64_t *cell_z)
{
    if (c < 1)
        c = 1;
    int64_t cx0 = _climate_map_floor_div(x, c), cz0 = _climate_map_floor_div(z, c);
    bool have = false;
    uint64_t best = 0;
    int64_t bx = 0, bz = 0, bcx = 0, bcz = 0;
    for (int64_t cz = cz0 - 1; cz <= cz0 + 1; cz++) {
        for (int64_t cx = cx0 - 1; cx <= cx0 + 1; cx++) {
            // The x offset is drawn before the z offset; climate_map_locate repeats this seed and
            // order and must change along with it.
            uint64_t state = seed ^ ((uint64_t)cz * CLIMATE_KZ) ^ ((uint64_t)cx * CLIMATE_KX);
            uint32_t ox = rand_range_u32(&state, 0, (uint32_t)(c - 1));
            uint32_t oz = rand_range_u32(&state, 0, (uint32_t)(c - 1));
            int64_t sx = cx * c + ox, sz = cz * c + oz;
            // Unsigned wraparound is harmless here: a difference of -3 still squares to 9, and
            // nothing overflows as signed.
            uint64_t dx = (uint64_t)(x - sx), dz = (uint64_t)(z - sz);
            uint64_t d = dx * dx + dz * dz;
            if (!have || d < best) {
                have = true;
                best = d;
                bx = sx;
                bz = sz;
                bcx = cx;
                bcz = cz;
            }
        }
    }
    *site_x = bx;
    *site_z = bz;
    if (cell_x)
        *cell_x = bcx;
    if (cell_z)
        *cell_z = bcz;
}

// Held in 1..CLIMATE_CELL_SIZE_MAX, so the size can serve as a divisor.
static int64_t _climate_cell_size(const climate_def_t *def)
{
    if (def->minimum_cell_radius > CLIMATE_CELL_SIZE_MAX)
        return CLIMATE_CELL_SIZE_MAX;
    return def->minimum_cell_radius > 0 ? def->minimum_cell_radius : 1;
}

// Mixing in the list position gives candidates separate lattices. Reordering a dimension's
// climates therefore moves their cells.
static uint64_t _climate_lattice_seed(const climate_map_t *map, size_t j)
{
    return map->seed ^ CLIMATE_SITE_SALT ^ ((uint64_t)j * CLIMATE_KG);
}

// Both bounds are inclusive, and a NaN sample is outside every range.
static bool _climate_in(double v, float lo, float hi) { return v >= (double)lo && v <= (double)hi; }

static bool _climate_candidate_claims(const climate_map_t *map, size_t j, const climate_def_t *def, int64_t x,
                                      int64_t z)
{
    int64_t sx, sz, cx, cz;
    _climate_worley_site(x, z, _climate_cell_size(def), _climate_lattice_seed(map, j), &sx, &sz, &cx, &cz);
    // The axes of the column noise; an axis whose range takes every value
    // is not sampled.
    static const int k_axis_channel[CLIMATE_NOISE_AXES] = {WG_VAR_TEMPERATURE, WG_VAR_HUMIDITY,
                                                           WG_VAR_CONTINENTALNESS, WG_VAR_EROSION};
    // Noise is taken at the middle of the site's column, not of the queried one, so all columns of
    // a cell get the same answer. Site column 3 is sampled at 3 * 64 + 32 = 224.
    float wx = (float)(double)(sx * 64 + 32), wz = (float)(double)(sz * 64 + 32);
    for (int a = 0; a < CLIMATE_NOISE_AXES; a++) {
        if (def->noise_min[a] <= -1e30f && def->noise_max[a] >= 1e30f)
            continue;
        const noise_t *channel = map->generator ? map->generator->noise[k_axis_channel[a]] : NULL;
        double v = noise_get(channel, wx, 0.0f, wz);
        if (!_climate_in(v, def->noise_min[a], def->noise_max[a]))
            return false;
    }
    if (def->rarity >= 1.0f)
        return true;
    // Keyed by the cell so that it is kept or dropped whole: a rarity of 0.25 keeps about a
    // quarter of the cells that pass the noise. Without its own salt the draw would start from the
    // same state as the site's offsets.
    uint64_t state = ((uint64_t)cx * CLIMATE_KX) ^ ((uint64_t)cz * CLIMATE_KZ) ^ ((uint64_t)j * CLIMATE_KG) ^
                     (map->seed ^ CLIMATE_RARE_SALT);
    return rand_next_float(&state) < def->rarity;
}

// Names are resolved to ids on each run, and those that resolve to 0 are passed over. The result
// is 0 when nobody claims the column.
static uint16_t _climate_map_compute(const climate_map_t *map, int32_t x, int32_t z)
{
    uint16_t winner = 0;
    const climate_def_t *winner_def = NULL;
    for (size_t j = 0; j < map->count; j++) {
        uint16_t id = climates_id_get(map->candidates[j]);
        if (id == 0)
            continue;
        const climate_def_t *def = climates_def_by_id(id);
        // A candidate that cannot win is dropped before the costly claim test. On equal priority
        // the earlier entry keeps the column: with 5, 5 and 8 all claiming, the second is skipped
        // and the third wins.
        if (winner_def && def->priority <= winner_def->priority)
            continue;
        if (_climate_candidate_claims(map, j, def, x, z)) {
            winner = id;
            winner_def = def;
        }
    }
    return winner;
}

// The unsigned cast of z matters: a negative z would otherwise sign-extend over the half that
// holds x.
static uint64_t _climate_column_key(int32_t x, int32_t z) { return ((uint64_t)(uint32_t)x << 32) | (uint32_t)z; }

static uint64_t _climate_column_hash(uint64_t k)
{
    uint64_t h = k ^ (k >> 33);
    h *= 0xff51afd7ed558ccdull;
    return h ^ (h >> 33);
}

uint16_t climate_map_select(climate_map_t *map, int32_t column_x, int32_t column_z)
{
    if (climate_map_empty(map))
        return 0;
    uint64_t key = _climate_column_key(column_x, column_z);
    // Read before computing: if the registry changes meanwhile, the result is filed under the old
    // stamp and misses next time.
    uint64_t stamp = registry_change_stamp(climates_registry_get()) & CLIMATE_STAMP_MASK;
    climate_map_slot_t *slot = NULL;
    if (map->cache) {
        // The mask works as a modulo only while the slot count is a power of two.
        slot = &map->cache[(_climate_column_hash(key) >> 16) & (CLIMATE_MAP_CACHE_SLOTS - 1)];
        uint64_t s1 = slot->seq.load(std::memory_order_acquire);
        // A sequence of 0 marks a slot never written, whose zeroed key would otherwise pass for
        // column (0, 0). An odd one means a write is under way.
        if (s1 != 0 && !(s1 & 1)) {
            uint64_t k = slot->key.load(std::memory_order_relaxed);
            uint64_t v = slot->value.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            // The fence keeps this second read after the key and value; an unchanged sequence
            // shows that the two belong together.
            uint64_t s2 = slot->seq.load(std::memory_order_relaxed);
            if (s1 == s2 && k == key && (v >> 16) == stamp)
                return (uint16_t)(v & 0xffff);
        }
    }
    uint16_t id = _climate_map_compute(map, column_x, column_z);
    if (slot) {
        // Another writer in the slot: leave it, the next query recomputes.
        uint64_t s = slot->seq.load(std::memory_order_relaxed);
        // Moving the sequence to odd claims the slot, and s + 2 below releases it as even: the
        // first write goes 0, 1, 2.
        if (!(s & 1) && slot->seq.compare_exchange_strong(s, s + 1, std::memory_order_acquire)) {
            slot->key.store(key, std::memory_order_relaxed);
            slot->value.store((stamp << 16) | id, std::memory_order_relaxed);
            slot->seq.store(s + 2, std::memory_order_release);
        }
    }
    return id;
}

// Finds the nearest column that selection really gives to the climate, within radius columns. The
// outputs are written only when one is found.
bool climate_map_locate(climate_map_t *map, uint16_t climate, int32_t column_x, int32_t column_z, int32_t radius,
                        int32_t *out_x, int32_t *out_z)
{
    if (climate_map_empty(map) || radius < 0 || !out_x || !out_z)
        return false;
    size_t j = 0;
    for (; j < map->count; j++)
        if (climates_id_get(map->candidates[j]) == climate)
            break;
    if (j == map->count)
        return false;
    const climate_def_t *def = climates_def_by_id(climate);
    int64_t c = _climate_cell_size(def);
    uint64_t lattice = _climate_lattice_seed(map, j);
    int64_t x = column_x, z = column_z;
    int64_t cx0 = _climate_map_floor_div(x, c), cz0 = _climate_map_floor_div(z, c);
    // Widened before multiplying: a radius of 50000 squares to 2.5 billion, beyond 32 bits.
    int64_t r2 = (int64_t)radius * radius;
    bool found = false;
    int64_t best = 0;
    int64_t rings = (int64_t)radius / c + 3;
    for (int64_t r = 0; r <= rings; r++) {
        // No column tested from ring r is nearer than this: its site is over (r - 1) * c away and
        // columns up to c around the site are tried. With c = 8 and a best distance of 10, ring 3
        // is still searched (8) and ring 4 ends the search (16).
        double reach = (double)(r - 2) * (double)c; // ring distance; squared in doubles, cells may be huge
        if (found && reach > 0 && reach * reach > (double)best)
            break;
        for (int64_t dz = -r; dz <= r; dz++) {
            bool edge_row = dz == -r || dz == r;
            // Visits only the ring's border: full first and last rows, and just the two end cells
            // of rows between. Ring 2 has 16 cells.
            for (int64_t dx = -r; dx <= r; dx += edge_row ? 1 : (r ? 2 * r : 1)) {
                int64_t cx = cx0 + dx, cz = cz0 + dz;
                uint64_t state = lattice ^ ((uint64_t)cz * CLIMATE_KZ) ^ ((uint64_t)cx * CLIMATE_KX);
                uint32_t ox = rand_range_u32(&state, 0, (uint32_t)(c - 1));
                uint32_t oz = rand_range_u32(&state, 0, (uint32_t)(c - 1));
                int64_t sx = cx * c + ox, sz = cz * c + oz;
                // A site is at distance 0 from itself, so this asks whether its own cell is
                // claimed.
                if (!_climate_candidate_claims(map, j, def, sx, sz))
                    continue;
                // Only the columns of the site's square that lie within the
                // radius can answer; the rest would cost a selection each.
                int64_t l0 = std::max(-c, z - radius - sz), l1 = std::min(c, z + radius - sz);
                // Limits may cross, leaving the loop empty. For x = 0, radius 10, c = 8 and a site
                // at 15, m runs from -8 to -5, which is columns 7 to 10.
                int64_t m0 = std::max(-c, x - radius - sx), m1 = std::min(c, x + radius - sx);
                for (int64_t l = l0; l <= l1; l++) {
                    for (int64_t m = m0; m <= m1; m++) {
                        int64_t qx = sx + m, qz = sz + l;
                        int64_t d = (qx - x) * (qx - x) + (qz - z) * (qz - z);
                        // Columns no better than the best are dropped before the selection, the
                        // expensive part.
                        if (d > r2 || (found && d >= best))
                            continue;
                        if (qx < INT32_MIN || qx > INT32_MAX || qz < INT32_MIN || qz > INT32_MAX)
                            continue;
                        // The claim alone does not settle it: another candidate of higher priority
                        // may own the column, or a nearer site of this lattice whose cell is not
                        // claimed.
                        if (climate_map_select(map, (int32_t)qx, (int32_t)qz) == climate) {
                            found = true;
                            best = d;
                            *out_x = (int32_t)qx;
                            *out_z = (int32_t)qz;
                        }
                    }
                }
            }
        }
    }
    return found;
}
