// Worldgen feature placement: turns one placed feature into cells of a
// freshly filled chunk. Its placement modifiers turn a list of chunk-local
// positions into another, and at each surviving position the feature writes
// its block, column or item pile. The keeping filters and the layer test are
// shared with trees. Runs on the chunk-pool thread that owns the chunk.
#pragma once

#include <cstdint>

#include "world/chunk.h"
#include "world/worldgen.h"
#include "world/worldgen_features.h"

// Places one feature; state is the feature's own SplitMix64 state.
void wf_placed_feature_apply(const worldgen_t *generator, const wf_placed_feature_t *feature, chunk_t *chunk,
                             uint64_t *state, worldgen_item_spawns_t *spawns);
// Whether a filtering modifier keeps world position (x, y, z); modifiers that
// do not filter always keep.
bool wf_placement_keeps(const worldgen_t *generator, const wf_placement_t *modifier, int32_t x, int32_t y, int32_t z,
                        uint64_t *state);
// Whether block matches one of the names ("#tag" or a block name); id 0 never.
bool wf_support_matches(uint16_t block, char *const *names, uint32_t count);
// Block id of the cell's visible matter (0 when empty); phase only when found.
uint16_t wf_cell_surface_run(const chunk_t *chunk, uint32_t x, uint32_t y, uint32_t z, uint16_t medium,
                             uint8_t *phase);
// Writes word and drops the strata unless the cell holds liquid the block
// cannot stand in.
bool _gen_cell_write(chunk_t *chunk, uint32_t x, uint32_t y, uint32_t z, uint64_t word);
