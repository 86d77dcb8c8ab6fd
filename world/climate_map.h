// Climate map: which climate holds each column (a 64 x 64-cell area) of a
// dimension. Every candidate climate of the dimension scatters patches over a
// jittered lattice of sites; a patch is the climate's where the generator's
// climate-axis noise at the site lies in the climate's ranges (and a per-site
// roll succeeds for rare climates); the highest priority wins a column. The
// world service makes one per dimension; world generation, the climate store
// and the climate model query it from many threads at once, lock-free.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct world_dimension_t;
struct worldgen_t;

#define CLIMATE_MAP_CACHE_SLOTS 8192u
#define CLIMATE_KX 0xc2b2ae3d27d4eb4full
#define CLIMATE_KZ 0x165667b19e3779f9ull
#define CLIMATE_KG 0x9e3779b97f4a7c15ull
// Largest lattice cell size in columns: a cell four times as wide as the
// reachable world already places at most a few sites in it.
#define CLIMATE_CELL_SIZE_MAX 65536

// One cached column. A writer makes seq odd while it writes key and value and
// even again after, so a reader that sees the same even seq around its reads
// has a whole entry. value: climate id in bits 0-15, the climate registry's
// change stamp (low 48 bits) above; seq 0 means never written.
struct climate_map_slot_t {
    std::atomic<uint64_t> seq;
    std::atomic<uint64_t> key; // column x as u32 << 32 | column z as u32
    std::atomic<uint64_t> value;
};

struct climate_map_t {
    const worldgen_t *generator; // borrowed
    uint64_t seed;
    const char **candidates; // interned climate names, owned array
    size_t count;
    climate_map_slot_t *cache; // CLIMATE_MAP_CACHE_SLOTS, or NULL: every query computed
};

// A map from the dimension's `ambience.climates` (none without a record).
// NULL only when the record itself cannot be had. Free with climate_map_destroy.
climate_map_t *climate_map_create(const world_dimension_t *dimension, const worldgen_t *generator, uint64_t seed);
void climate_map_destroy(climate_map_t *map);
// True for NULL or a map without candidates.
bool climate_map_empty(const climate_map_t *map);
// The column's climate id; 0 (the default climate) for NULL or no candidates.
// Results are cached until the climate registry changes.
uint16_t climate_map_select(climate_map_t *map, int32_t column_x, int32_t column_z);
// The nearest column of climate id within radius columns of (x, z): true with
// the outputs written; false when there is none, the climate is no candidate,
// the radius is negative or an output is NULL.
bool climate_map_locate(climate_map_t *map, uint16_t climate, int32_t column_x, int32_t column_z, int32_t radius,
                        int32_t *out_x, int32_t *out_z);

// The Worley site nearest to column (x, z) on a lattice of cell size c (at
// least 1) and seed: its column and its lattice cell. Shared with the weather
// blobs of the climate model.
void _climate_worley_site(int64_t x, int64_t z, int64_t c, uint64_t seed, int64_t *site_x, int64_t *site_z,
                          int64_t *cell_x, int64_t *cell_z);
