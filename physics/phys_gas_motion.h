// Gas motion: the gas tier of the kinetic pass. Moves a cell's foreign gases
// in whole packets towards neighbours of lower pressure, into walls that
// must hold an over-pressure, up or down by buoyancy against the medium,
// sideways where one species is crowded, and out of cells without gas
// volume; heat, fire and owed condensation travel with the gas. Also the
// buoyancy test the thermal step uses. Runs on the thread that holds the
// world's edit lock; keeps no state between calls.
#pragma once

#include <cstdint>

#include "physics/phys_gas.h"
#include "physics/phys_gas_place.h"
#include "physics/physics_params.h"
#include "world/chunk_store.h"

// One gas step of an awake cell; true keeps its gas tier awake.
bool phys_gas_cell_step(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z, float dt,
                        phys_change_fn on_change, void *user);
// phys_gas_cell_step of a cell whose chunk (NULL: not loaded) and awake entry
// (has_entry false: none) the caller has just read, with nothing written since.
// wrote (optional) is left false when the step only read, so what the caller
// read still stands.
bool phys_gas_cell_step_read(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                             float dt, phys_change_fn on_change, void *user, const chunk_t *chunk, bool has_entry,
                             const chunk_dynamics_t *entry, bool *wrote);
// Moves up to units of species from the cell (view) into the first side that
// leads on up (direction +1) or down (-1); returns the units moved.
uint32_t _gas_seek(chunk_store_t *store, const physics_params_t *params, const phys_gas_cell_t *view, int32_t x,
                   int32_t y, int32_t z, int32_t direction, uint16_t species, uint32_t units, float gas_temperature,
                   phys_gas_heat_t *heat, phys_change_fn on_change, void *user);
// Whether some species of the cell could rise or sink by buoyancy now, with
// the ambient and cell temperatures (K).
bool phys_gas_buoyancy_free(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                            float ambient_temperature, float temperature);
