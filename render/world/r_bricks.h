// Brick masks and the sky-roof scout: spreading a change of a near chunk to
// the bricks whose mesh it can touch (inside the chunk and across its
// borders), the full-opaque-cube test, and the per-column roof masks the
// light computation takes for the 3 x 3 chunk columns around a mesh job.
// Main thread only.
#pragma once

#include <cstdint>

struct chunk_t;
struct chunk_store_t;
struct model_baked_t;

// The brick bit of brick (bx, by, bz), each 0..3.
inline uint64_t r_brick_bit(int32_t bx, int32_t by, int32_t bz)
{
    return 1ull << (bx + 4 * bz + 16 * by);
}

// The baked models the opaque tests read; the session sets them at start
// and clears them (NULLs) at its end.
void r_bricks_models_set(const model_baked_t *blocks, uint32_t block_count, const model_baked_t *shapes,
                         uint32_t shape_count);

// Every set brick with its 26 neighbours inside the chunk.
uint64_t _brick_mask_dilate(uint64_t mask);
// The bricks of the neighbour at offset (dx, dy, dz) (each -1..1) that lie
// across the border from the bricks of mask.
uint64_t r_border_slab_mask(uint64_t mask, int32_t dx, int32_t dy, int32_t dz);
// Marks the slots of the 26 chunks around pos (through the near ops): the
// slot needs a remesh, and an idle slot with a brick cache gets the bricks.
void _neighbour_border_slabs_mark(const int32_t pos[3], uint64_t mask);

// The local cell is a full opaque cube (opaque height at least 0.9999).
bool r_cell_full_opaque(const chunk_t *chunk, int32_t x, int32_t y, int32_t z);

// Roof masks of the 3 x 3 columns around pos: group (dx + 1) + 3 (dz + 1),
// word z, bit x set when an opaque cell lies 2 to 18 chunks above pos.
void r_sky_roof_scout(chunk_store_t *store, const int32_t pos[3], uint64_t out[9][64]);
// Frees every cached column mask.
void r_sky_block_mask_cache_clear(void);

// For tests: cached entries and column-mask computations since the last clear.
struct r_skycol_stats_t {
    uint32_t entries;
    uint64_t computed;
};
r_skycol_stats_t r_skycol_stats_get(void);
// Whether the cache holds chunk (x, y, z).
bool r_skycol_cached(int32_t x, int32_t y, int32_t z);
