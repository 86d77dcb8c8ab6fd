// Thermal cell step and phase transitions: the thermal pass's step of one
// awake cell (conduction and sky, gas mixing with the ambient field, latent
// heat, boiling into the gas layer, condensation, fire, phase changes alone
// or with the whole liquid body, reports, wakes, evaporation, settling), the
// phase change of a cell's matter, the shape a cell sheds when its matter
// stops being solid, and the bulk phase change of a liquid body. Runs on the
// thread that holds the world's edit lock; the bulk change uses the bulk
// tables and is not re-entrant.
#pragma once

#include <cstdint>

#include "physics/physics_params.h"
#include "world/chunk_store.h"

struct block_def_t;
struct phys_run_t;

// The thermal step of one awake cell over dt seconds.
void phys_thermal_cell(chunk_store_t *store, const physics_params_t *params, float dt, int32_t x, int32_t y, int32_t z,
                       phys_change_fn on_change, void *user);
// Changes the phase of the cell's matter where T (K, in/out) calls for it,
// skipping the held matter in its held phase (held 0: none) and, while
// something burns (in/out), the burning matter and fuels. The final block
// word goes to word. True when the cell changed.
bool _cell_transition_apply(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                            float ambient, float boil_pressure, float *temperature, uint16_t *burning, uint64_t *word,
                            uint16_t held_matter, uint8_t held_phase, phys_change_fn on_change, void *user);
// With non_solid set, removes the shape of the cell (a modeled block leaves
// the empty state); returns the new block word.
uint64_t phys_shed_shape_if_nonsolid(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                                     int32_t z, uint64_t word, const block_def_t *def, bool non_solid);
// The lowest run (not the medium) whose phase differs from the one its matter
// takes at T and the boil pressure.
bool phys_bulk_stale_run(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                         float temperature, float boil_pressure, uint16_t *out_matter, uint8_t *out_phase);
// The same over a cell's runs read already (n of them).
bool phys_bulk_stale_run_of(const physics_params_t *params, const phys_run_t *runs, uint32_t n, float temperature,
                            float boil_pressure, uint16_t *out_matter, uint8_t *out_phase);
// Changes the phase of part of the body of matter in phase the cell belongs
// to; true when the body handled the cell.
bool phys_bulk_phase(chunk_store_t *store, const physics_params_t *params, float dt, int32_t x, int32_t y, int32_t z,
                     uint16_t matter, uint8_t phase, phys_change_fn on_change, void *user);
// Heat the cell's gases trade with the ambient field over dt: returns the
// new temperature (t_new unchanged when nothing is traded).
float phys_gas_mix(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z, float dt,
                   float t_amb, float t_new, float capacity, float pressure);
