// Cell matter runs: the condensed content of a cell as a stack of runs with
// thicknesses, bottom to top, converted from and to the block word plus strata
// of the chunk store; the phase a run takes, densities and masses of runs and
// cells, and the gas record primitives. Every physics operation that changes
// matter reads and writes runs here. Cell functions run on the physics thread
// (or under the world edit lock); the per-matter functions on any thread.
#pragma once

#include <cstdint>

#include "content/blocks.h"
#include "physics/physics_params.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

#define PHYS_RUNS_MAX 16
#define PHYS_CELL_UNITS 256
#define PHYS_GAS_CELL_UNITS 4096u
#define PHYS_STP_TEMPERATURE 288.15f

struct phys_run_t {
    uint16_t matter;    // block id
    uint16_t thickness; // 1/256 of the cell, 1..256
    uint8_t phase;      // PHYS_PHASE_*
};

// Runs of a cell with the given block word in place of its own; the total
// fill (capped at 256) goes to total when given.
uint32_t phys_cell_runs_at(chunk_store_t *store, uint64_t block_word, int32_t x, int32_t y, int32_t z,
                           phys_run_t runs[PHYS_RUNS_MAX], uint32_t *total);
uint32_t phys_cell_runs(chunk_store_t *store, int32_t x, int32_t y, int32_t z, phys_run_t runs[PHYS_RUNS_MAX],
                        uint32_t *total);
// The same from a chunk the caller already holds (NULL reads no strata); cell
// is the chunk's cell index.
uint32_t phys_chunk_cell_runs(const chunk_t *chunk, uint32_t cell, uint64_t block_word, phys_run_t runs[PHYS_RUNS_MAX],
                              uint32_t *total);
// Steps reach a neighbour of a cell off its chunk's shell (every local
// coordinate 1..62) within the same chunk: its cell index is the cell's plus
// the face's step, f indexing PHYS_NEIGHBOURS (down, up, -x, +x, -z, +z).
// A constant in each file that reads it, so a step's neighbour costs an add.
static constexpr int32_t PHYS_FACE_CELL_STEP[6] = {-4096, 4096, -1, 1, -64, 64};
inline bool phys_cell_inner(uint32_t cell)
{
    return (cell & 63) - 1u < 62u && ((cell >> 6) & 63) - 1u < 62u && (cell >> 12) - 1u < 62u;
}
// Writes a run list back (gas runs into the gas record where they fit). True
// when the cell changed; a list that overfills the cell is refused whole.
bool phys_cell_write_runs(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                          const phys_run_t *runs, uint32_t count);
// What a write left in a cell: the runs phys_chunk_cell_runs reads from it
// now (count 0: not known, read them), and whether its gas record changed.
struct phys_cell_written_t {
    phys_run_t runs[PHYS_RUNS_MAX];
    uint32_t count;
    bool gas_changed;
};
// phys_cell_write_runs of the cell at index cell of chunk, the store's chunk
// at x, y, z (NULL: not loaded), telling what the write left.
bool phys_chunk_cell_write_runs(chunk_store_t *store, chunk_t *chunk, uint32_t cell, const physics_params_t *params,
                                int32_t x, int32_t y, int32_t z, const phys_run_t *runs, uint32_t count,
                                phys_cell_written_t *written);
// Drops runs of matter 0 and medium runs, keeping the order.
bool phys_collapse_gaps(const physics_params_t *params, phys_run_t *runs, uint32_t *count);
// Inline: every run walk asks it of each run.
inline bool phys_is_medium(const physics_params_t *params, uint16_t matter, uint8_t phase)
{
    return params && params->medium != 0 && matter == params->medium && phase == PHYS_PHASE_GAS;
}
uint8_t phys_cell_phase(const physics_params_t *params, uint16_t matter, uint8_t phase, float temperature,
                        float pressure);
// Natural phase at 288.15 K.
uint8_t phys_stp_phase(const block_def_t *def);
// Block word of an emptied cell.
uint64_t phys_empty_state(const physics_params_t *params);
bool phys_run_frozen(uint16_t matter);

// Densities in kg per cell volume (1 m^3).
// The density of a matter whose definition gives none for the phase.
float phys_run_density_derived(const block_def_t *def, uint8_t phase);
// Inline: the gas steps ask it of their species several times a step.
inline float phys_run_density(uint16_t matter, uint8_t phase)
{
    const block_def_t *def = matter ? blocks_def_by_id(matter) : nullptr;
    if (!def)
        return 0.0f;
    if (def->frozen.mask & BLOCK_FROZEN_MASS)
        return def->frozen.mass;
    if (!def->has_properties)
        return 0.0f;
    const block_props_t &p = def->props;
    const float per_phase = phase == PHYS_PHASE_SOLID    ? p.density_solid
                            : phase == PHYS_PHASE_LIQUID ? p.density_liquid
                            : phase == PHYS_PHASE_GAS    ? p.density_gas
                                                         : 0.0f;
    return per_phase > 0.0f ? per_phase : phys_run_density_derived(def, phase);
}
float physics_run_density(uint16_t matter, uint8_t phase);
float phys_run_mass_density(uint16_t matter, uint8_t phase);
float phys_run_mass(uint16_t matter, uint8_t phase, float thickness);
float physics_matter_mass(uint16_t matter, uint8_t phase, float thickness);
float physics_cell_mass(chunk_store_t *store, int32_t x, int32_t y, int32_t z);
bool phys_cell_matterless(chunk_store_t *store, uint64_t block_word, int32_t x, int32_t y, int32_t z);
bool physics_cell_matterless(chunk_store_t *store, int32_t x, int32_t y, int32_t z);
inline int32_t phys_chunk_of(int32_t c) { return c >> 6; }

// Gas record primitives on a record the caller holds.
bool phys_gas_fits(const cell_gas_t *gas, uint16_t species, uint32_t units);
void phys_gas_put(cell_gas_t *gas, uint16_t species, uint32_t units);
uint32_t phys_gas_atm_run(uint32_t thickness);
float phys_gas_mass(uint16_t species, uint32_t units);
// Total units of every species in the record.
uint32_t phys_gas_total(const cell_gas_t *gas);
