// Gas layer: the foreign gases of a cell (every gas but the dimension's
// medium) as counted in its gas record, in gas units (16 fill one cell at
// 1 atm and condense into 1/16 of a cell). Gives the derived view of a cell
// that gas motion, walls, fire and vapour work on, the record operations, the
// pressure of a cell and under a liquid column, the boiling pressure, the
// species that condenses first, the vacuum test and the splitting of gas runs
// out of a run list. Runs on the thread holding the world edit lock; keeps
// no state between calls.
#pragma once

#include <cstdint>

#include "physics/phys_runs.h"
#include "physics/physics_params.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

#define PHYS_GAS_PACKET 16u

// The gas view of one cell. Volumes in 1/256 cell.
struct phys_gas_cell_t {
    uint8_t loaded;         // 0: the chunk is not loaded and every field is 0
    uint32_t condensed;     // volume of condensed matter, at most 256
    uint32_t free;          // 256 - condensed
    uint32_t capacity;      // units that fill the free volume at 1 atm
    uint8_t accepts_below;  // gas may enter through the bottom face
    uint8_t releases_below; // gas may leave through the bottom face
    uint32_t total;         // units over all species
    uint8_t vacuum;         // record present with no species
    cell_gas_t gas;         // copy of the record, zero without one
};

// Record operations on a record the caller holds.

// Index 0..3 of the species, -1 when absent.
int32_t phys_gas_find(const cell_gas_t *gas, uint16_t species);
// Takes units from the entry at index; taking all (or more) removes the entry
// and moves the later ones down. An index out of range does nothing. Returns
// the index.
int32_t phys_gas_take(cell_gas_t *gas, int32_t index, uint32_t units);
// Pressure in atmospheres the view's gas would have at ambient temperature in
// its free volume (a view without free volume counts 1/16 cell).
float phys_gas_ratio(const phys_gas_cell_t *view);

// Conversions and quantities.

// Units of a volume (1/256 cell) at 1 atm, rounded.
uint32_t phys_gas_atm(uint32_t volume);
uint32_t phys_gas_result_q(uint32_t units);
// J/K of an amount of gas: as much as the same units of condensed matter.
float phys_gas_heat_capacity(uint16_t species, uint32_t units);
float physics_gas_heat_capacity(uint16_t species, uint32_t units);
// Condensed volume of a run: 0 for gas, the thickness for a liquid, the
// thickness less the pores for a porous solid.
uint32_t phys_run_cond(const phys_run_t *run);
// (T_amb + delta) / T_amb, or 1 when T_amb is not above 0 (or the factor is
// not finite).
float phys_gas_temp_factor(float ambient_temperature, float delta);

// Cell functions.

// Fills the view (zeroed first).
void phys_gas_cell_read(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                        phys_gas_cell_t *out);
// The view of a cell beyond the world's position limit: a wall with no gas
// volume, which no gas enters or leaves through (the view is zeroed first).
void phys_gas_view_beyond(phys_gas_cell_t *out);
// The view of a cell of a loaded chunk (NULL: not loaded) from its block word,
// its runs when runs is not NULL (n of them, else read here) and its gas
// record (NULL: none), all read already.
void phys_gas_cell_view(const chunk_t *chunk, uint32_t cell, const physics_params_t *params, uint64_t word,
                        const phys_run_t *runs, uint32_t n, const cell_gas_t *gas, phys_gas_cell_t *out);
// phys_cell_phase, with the transition points of the last few definitions
// and pressures kept by the thread (the boiling point costs a logarithm).
uint8_t phys_gas_cell_phase(const physics_params_t *params, uint16_t matter, uint8_t phase, float temperature,
                            float pressure);
// The same, answers kept by the thread under an era phys_kept_era gave
// while the definitions stand (0: nothing kept).
uint8_t phys_gas_cell_phase_in(uint32_t era, const physics_params_t *params, uint16_t matter, uint8_t phase,
                               float temperature, float pressure);
// Gas pressure (Pa) of a view at ambient T and P with the cell's delta.
float phys_gas_cell_pressure(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                             const phys_gas_cell_t *view, float ambient_temperature, float ambient_pressure,
                             float delta);
// Pressure (Pa) of gas at a ratio (atm at ambient temperature) and temperature
// factor in a closed volume such as a pipe: absolute when asked or without a
// medium, else never below the ambient. A result that is not finite gives the
// ambient pressure.
float physics_gas_pressure(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                           float ratio, float temperature_factor, float ambient_pressure, bool absolute);
// Pressure of the cell (Pa): a pinned pressure of its matter, else its gas
// pressure plus the weight of its own liquid. 0 without params.
float physics_cell_pressure(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z);
// physics_cell_pressure of a cell read already: its plain ambient reading,
// block word, runs, gas record (NULL: none) and delta as phys_cell_delta
// gives it.
float phys_cell_pressure_of(const physics_params_t *params, float t_amb, float p_amb, uint64_t word,
                            const phys_run_t *runs, uint32_t n, const cell_gas_t *gas, float delta);
// The same, with the free volume of the cell's gas view (as
// phys_gas_cell_read gives it) to out_free when worked out, else -1.
float phys_cell_pressure_free_of(const physics_params_t *params, float t_amb, float p_amb, uint64_t word,
                                 const phys_run_t *runs, uint32_t n, const cell_gas_t *gas, float delta,
                                 int32_t *out_free);
// Pressure at the cell with the weight of the full liquid cells above it, up
// to max_rise cells.
float physics_cell_pressure_column(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                                   int32_t z, int32_t max_rise);
// The pressure the cell would have with one more packet of vapour, given its
// pressure P.
float phys_cell_boil_pressure(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                              float pressure);
// phys_cell_boil_pressure of a cell read already (gas NULL: no record).
float phys_boil_pressure_of(const physics_params_t *params, float t_amb, float p_amb, float delta,
                            const cell_gas_t *gas, float pressure);
// The species of the record that condenses first at P and T: the highest
// boiling point, the earlier on a tie. Outputs (each may be NULL): its index,
// boiling point, whether it turns liquid (else solid) and the latent energy
// (J) of one packet. False when no species can condense.
bool phys_gas_condense_pick(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                            const cell_gas_t *gas, float pressure, float temperature, int32_t *out_index,
                            float *out_boiling, bool *out_to_liquid, float *out_latent);
// Whether the cell's gas is at its condensation point: true when the latent
// store is below 0, or when T is at most 1 K above the picked boiling point.
bool phys_gas_condensing(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                         float pressure, float temperature, float latent_store);
// phys_gas_condensing of a gas record read already (NULL: none).
bool phys_gas_condensing_of(const physics_params_t *params, const cell_gas_t *gas, float pressure, float temperature,
                            float latent_store);
// phys_gas_condense with the cell's gas record read already (NULL: none);
// wrote (may be NULL) is set when the step tried to write the cell.
float phys_gas_condense_of(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                           const cell_gas_t *record, float pressure, float capacity, float temperature, float *latent,
                           bool *condensed, bool *wrote);
// The same for a cell whose free volume (as phys_gas_cell_read gives it) is
// free_known, read from the cell when below 0.
float phys_gas_condense_free_of(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                                const cell_gas_t *record, float pressure, float capacity, float temperature,
                                float *latent, bool *condensed, bool *wrote, int32_t free_known);
// The cell carries the vacuum mark (a gas record with no species).
bool phys_cell_is_vacuum(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z);
// Moves every gas run that is not the medium (amount and matter not 0) to
// out (room for 16) in order, compacting the rest; returns how many moved.
uint32_t phys_runs_split_gas(const physics_params_t *params, phys_run_t *runs, uint32_t *count,
                             phys_run_t out[PHYS_RUNS_MAX]);
