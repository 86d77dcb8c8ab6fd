// Worldgen cell picking: what the generator puts into one cell, given the
// cell's variable values and the candidate strata: the first stratum whose
// bounds, climates and condition hold, then a block from its candidates (by
// weight, generation constraints and the equalised selection noise) or a stack
// of runs from its layers. Chunk fill and column queries call it per cell on
// any thread; it allocates nothing.
#pragma once

#include <cstdint>

#include "content/blocks_parse.h"
#include "world/chunk.h"
#include "world/worldgen.h"

// True when the cell gets a block (out->word, and out->strata for layers);
// false leaves it to the medium. The layered path zeroes out first; a single
// block sets the word and clears the run count.
bool _worldgen_pick_cell(const worldgen_t *generator, const wg_stratum_t *const *strata, uint64_t count,
                         const wg_cell_vars_t *values, double x, double y, double z, chunk_cell_desc_t *out);
// One state from the list; 0 for none.
uint64_t _worldgen_cands_pick(const worldgen_t *generator, const wg_cands_t *candidates, const wg_cell_vars_t *values,
                              double x, double y, double z);
// Whether the cell's climate, temperature, humidity, continentalness and depth
// suit the block's generation record.
bool _worldgen_gen_matches(const block_generation_t *generation, const wg_cell_vars_t *values);
// Whether a gate's climate list admits the key (always without a list).
bool _worldgen_climate_allows(const wg_gate_t *gate, const char *climate_key);
