// Block ray cast: walks a ray cell by cell through a chunk store and tests it
// against the boxes (runs) each cell's matter and gas occupy, for look-at and
// anything else that needs the first thing along a line of sight. Pure
// readers: no lock taken, nothing changed, nothing allocated.
#pragma once

#include <cstdint>

struct chunk_store_t;
struct chunk_t;

#define RAYCAST_MAX_CELLS 8192
#define RAYCAST_RUNS_MAX 17

struct raycast_hit_t {
    uint8_t hit;
    int32_t x, y, z;
    uint64_t block; // 0 where the chunk is not loaded
    int32_t face;   // 0..5 down, up, north, south, west, east; -1 from inside
    float distance;
    float point[3];
};

struct raycast_run_t {
    float min[3];
    float max[3];
    uint16_t block;
    uint8_t phase; // 0 solid, 1 liquid, 2 gas
};

// True when a run of this block and phase stops the ray.
typedef bool (*raycast_target_fn_t)(uint16_t block, uint8_t phase, void *user);

// Any thread. target NULL accepts every non-zero block id; out may be NULL
// and is cleared (face -1) on a miss. True on a hit.
bool raycast_blocks(chunk_store_t *store, const float origin[3], const float direction[3], float max_distance,
                    raycast_target_fn_t target, void *user, raycast_hit_t *out);
// The block id and phase of the first run holding the point (bounds
// included); both outputs are zeroed first. False when none does or the
// point's chunk is not loaded.
bool raycast_material_at(chunk_store_t *store, const float point[3], uint16_t *out_block, uint8_t *out_phase);
// Slab test of a ray against one box; the parameter is in units of the
// direction's length. out_t (may be NULL) gets the entry, never negative.
bool raycast_aabb(const float origin[3], const float direction[3], const float box_min[3], const float box_max[3],
                  float max_t, float *out_t);

// The runs of one cell into out (room for RAYCAST_RUNS_MAX); chunk may be NULL.
// Exposed for the tests.
uint8_t _cell_runs(chunk_store_t *store, const chunk_t *chunk, uint32_t cell, uint64_t word, int32_t x, int32_t y,
                   int32_t z, raycast_run_t *out);
