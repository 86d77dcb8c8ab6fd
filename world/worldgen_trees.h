// Worldgen trees: analytic features whose place and look follow from the
// world seed, their chunk column and their own position alone, so every chunk
// a tree reaches draws the same tree. Per-column tree lists (kept in the
// generator's locked memo), tree dimensions, canopy radius profiles, writing
// one tree into one chunk, drawing canopies into far-terrain summaries, and
// the far-terrain height regions themselves.
#pragma once

#include <cstdint>

#include "world/chunk.h"
#include "world/worldgen.h"
#include "world/worldgen_column.h"
#include "world/worldgen_features.h"

struct wf_tree_shape_t {
    int32_t height, radius, foliage;
};

// The trees rooted in chunk column (cx, cz); out is reused and grows as
// needed (the caller frees out->trees).
void wf_tree_column_get(const worldgen_t *generator, const worldgen_features_t *features, uint64_t seed, int32_t cx,
                        int32_t cz, wf_tree_list_t *out);
// Returns the random state after the shape's draws.
uint64_t wf_tree_shape_draw(const wf_tree_config_t *config, int32_t x, int32_t y, int32_t z, uint64_t seed,
                            wf_tree_shape_t *out);
// Radius of canopy level (0 at the top).
int32_t wf_tree_canopy_radius(int32_t shape, int32_t level, int32_t foliage, int32_t radius);
// Writes the part of the tree at (x, y, z) that lies inside the chunk whose
// local (0, 0, 0) is world cell origin.
void wf_tree_place(const wf_tree_config_t *config, chunk_t *chunk, const int32_t origin[3], int32_t x, int32_t y,
                   int32_t z, uint64_t seed, uint16_t medium);
// One tree cell by the tree rule: only into an empty cell, or into liquid for
// a floodable block. False when refused or outside the chunk.
bool _tree_cell_write(chunk_t *chunk, const int32_t origin[3], int32_t x, int32_t y, int32_t z, uint16_t block,
                      uint16_t medium);
// Bark slab of block on the face towards the trunk; axis 1 for the x sides,
// 2 for the z sides; positive for the +x / +z side.
bool _bark_write(chunk_t *chunk, const int32_t origin[3], int32_t x, int32_t y, int32_t z, uint16_t block,
                 uint8_t axis, bool positive, uint16_t medium);
// Lays the canopies of the trees around chunk column (cx, cz) over its
// (64 / cell)^2 summaries, row by row.
void worldgen_features_canopy_rasterize(const worldgen_t *generator, const worldgen_features_t *features,
                                        uint64_t seed, int32_t cx, int32_t cz, uint32_t cell,
                                        worldgen_column_summary_t *summaries);
// (64 / step)^2 column summaries of chunk column (cx, cz), canopies included.
void worldgen_height_region_sample(const worldgen_t *generator, int32_t cx, int32_t cz, uint32_t step,
                                   worldgen_column_summary_t *out);
