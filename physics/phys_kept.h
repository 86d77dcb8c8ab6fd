// Kept answers of the cell readers the kinetic steps ask around every gas
// move: a cell's heat capacity, whole and of its matter alone. Each is keyed
// on every input it is made of (the block registry's change stamp standing
// for the definitions), so a kept answer equals a fresh one. Per thread.
#pragma once

#include <cstdint>

#include "physics/phys_gas.h"
#include "physics/phys_runs.h"
#include "physics/physics_params.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

// The thread's serial of the block definitions as they stand: it moves
// whenever the block registry's change stamp does. 0 when nothing may be kept
// (a registry without a stamp).
uint32_t phys_kept_era(void);
// phys_chunk_cell_heat_capacity, kept.
float phys_chunk_cell_heat_capacity_kept(const chunk_t *chunk, uint32_t cell, const physics_params_t *params,
                                         uint64_t word, const cell_gas_t *gas, const phys_run_t *runs, uint32_t n);
// The same under an era the caller read with phys_kept_era while the
// definitions stand: a step reads it once instead of at every lookup.
float phys_chunk_cell_heat_capacity_kept_in(uint32_t era, const chunk_t *chunk, uint32_t cell,
                                            const physics_params_t *params, uint64_t word, const cell_gas_t *gas,
                                            const phys_run_t *runs, uint32_t n);
// phys_chunk_cell_matter_heat_capacity, kept.
float phys_chunk_cell_matter_heat_capacity_kept(const physics_params_t *params, uint64_t word, const cell_gas_t *gas,
                                                const phys_run_t *runs, uint32_t n);
// Both of the above for one cell, from one look at the kept answers.
void phys_chunk_cell_heat_capacities_kept(const chunk_t *chunk, uint32_t cell, const physics_params_t *params,
                                          uint64_t word, const cell_gas_t *gas, const phys_run_t *runs, uint32_t n,
                                          float *whole, float *matter);
// phys_cell_heat_capacity_at, kept.
float phys_cell_heat_capacity_at_kept(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                                      int32_t z);
// The same of a cell in a chunk the caller holds (NULL: 0), read as it stands.
float phys_chunk_cell_heat_capacity_at_kept(const chunk_t *chunk, uint32_t cell, const physics_params_t *params);
