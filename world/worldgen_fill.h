// Worldgen chunk fill: generates one 64^3 chunk from a world generator. The
// strata and carvers fill the cells (a flat path when every layer is uniform,
// else the cell path), then the placed features and trees, then the medium
// fills what is left and cells below wetting matter are marked wet. Runs on
// any chunk-pool thread for a chunk only that thread holds; the generator is
// only read.
#pragma once

#include <cstdint>

#include "world/chunk.h"
#include "world/worldgen.h"
#include "world/worldgen_features.h"

// Column passes a generator keeps for the other chunks of their columns.
#define WG_COLUMN_CACHE_SLOTS 32
// NULL when memory runs out (the fill then makes every column pass itself).
worldgen_column_cache_t *worldgen_column_cache_create(void);
void worldgen_column_cache_destroy(worldgen_column_cache_t *cache);

// Nothing for a NULL generator or chunk; spawns may be NULL. Each thread that
// fills keeps a 512 KB cell index for its later chunks.
void worldgen_chunk_fill(const worldgen_t *generator, chunk_t *chunk, worldgen_item_spawns_t *spawns);
// Adds the placed features (trees of the 3 x 3 chunk columns around
// included) to a generated chunk.
void worldgen_features_apply(const worldgen_t *generator, const worldgen_features_t *features, chunk_t *chunk,
                             uint64_t seed, worldgen_item_spawns_t *spawns);
