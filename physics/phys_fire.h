// Fire: a cell burns when its "base:burning" status names the matter it eats
// in bites of 16 units. Fuel selection, the burn cycle, ignition and what
// blocks it, the burn step the thermal cell step runs for a burning cell,
// self-ignition of hot fuel, spread, radiation and extinguishing. The world
// service lights and puts out cells through the public functions. Runs on
// the thread holding the world edit lock.
#pragma once

#include <cstdint>

#include "physics/phys_runs.h"
#include "physics/physics_params.h"
#include "world/chunk_store.h"

// Why a cell cannot ignite (physics_cell_ignite_blocker).
enum {
    PHYS_IGNITE_OK = 0,
    PHYS_IGNITE_BURNING = 1,
    PHYS_IGNITE_WET = 2,
    PHYS_IGNITE_NO_FUEL = 3,
    PHYS_IGNITE_KILLED = 4,
    PHYS_IGNITE_NO_AIR = 5,
    PHYS_IGNITE_FROZEN = 6,
};

// The 12 cells a fire reaches: the four sides, the same one level up, then
// one level down; never straight up or down.
extern const int8_t PHYS_FIRE_SPREAD[12][3];
// Raised by one at every thermal pass; phases spread and evaporation draws.
extern uint32_t g_fire_clock;

// The cell's fuel: the burnable gas species (not the medium, over 15 units)
// with the most units, else the topmost burnable run; restricted to want
// when it is not 0. 0 for none.
uint16_t phys_fire_fuel_def(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                            uint16_t want);
// kg of one bite (16 units) of the fuel in the cell; 0 without it.
float phys_fire_bite_mass(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t fuel);
// Seconds one bite takes: burn_time for condensed fuel, shorter for gas fuel
// that is denser than one cell at standard pressure; at least 0.2 s.
float phys_fire_cycle_s(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                        uint16_t fuel, float burn_time);
// PHYS_IGNITE_* (PHYS_IGNITE_NO_FUEL also without store or params).
int physics_cell_ignite_blocker(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                                int32_t z, uint16_t fuel);
// Lights the cell with the fuel (0: any fuel it holds). False when a blocker
// applies or a write fails.
bool physics_cell_ignite(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                         uint16_t fuel, phys_change_fn on_change, void *user);
// The fuel that self-ignites at the temperature: the topmost burnable run,
// else the burnable gas species with the most units, whose ignite
// temperature is above 0 and at most the temperature; 0 for none.
uint16_t phys_fire_self_fuel(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                             float temperature);
// The same from a cell's runs and gas record (NULL: none) read already.
uint16_t phys_fire_self_fuel_of(const physics_params_t *params, const phys_run_t *runs, uint32_t n,
                                const cell_gas_t *gas, float temperature);
// Chance (0..1) that hot fuel self-ignites at Tm.
float phys_fire_self_chance(uint16_t fuel, float tm, const physics_params_t *params);
// The fire of one cell during its thermal step: the step's temperature and
// heat figures in, what the fire did out.
struct phys_fire_cell_t {
    float temperature;       // T (K), in/out
    float start_temperature; // T at the start of the step
    float capacity;          // J/K of the cell's summary
    float pressure;          // Pa
    uint16_t burning;        // the burning matter, in/out; 0 when none
    uint32_t kind;           // PHYS_CHANGE_STATUS is or-ed in when the fire ended
    bool fire_event;         // set when the fire consumed fuel or ended on it
};

// Whether a burning cell spreads this pass: once every fire_spread_every
// passes, out of step with its neighbours.
bool phys_fire_spread_due(const physics_params_t *params, int32_t x, int32_t y, int32_t z);
// Heat (J) radiated to the six neighbours by their shares, each capped at
// the target temperature; returns what they took.
float _fire_radiate(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z, float heat,
                    float target);
// Ignites the instant-burn fuels among the cells a fire reaches.
void _fire_sweep(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                 phys_change_fn on_change, void *user);
// The burn step of a burning cell over dt seconds (the thermal cell step runs
// it): heat, smoke, bites, spread and the end of the fire.
void phys_fire_burn_step(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                         float dt, phys_fire_cell_t *cell, phys_change_fn on_change, void *user);
// The self-ignition check of a cell that does not burn; lights it with the
// hot fuel by a draw repeatable for the cell and temperature.
void phys_fire_self_ignition(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                             phys_fire_cell_t *cell, phys_change_fn on_change, void *user);
// The temperature the self-ignition check reads: the higher of the step's
// start and present temperatures.
float phys_fire_self_temperature(const phys_fire_cell_t *cell);
// The check's draw and lighting for a fuel found already (0: nothing to do).
void phys_fire_self_ignite(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                           phys_fire_cell_t *cell, uint16_t fuel, phys_change_fn on_change, void *user);
// True when a solid matter must not melt at T because it burns instead (the
// cell is lit with it when it can be).
bool phys_melt_ignites_instead(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                               uint16_t matter, float temperature, phys_change_fn on_change, void *user);
// Puts out a burning cell, finishing the bite in progress. False when it does
// not burn, without store or params, or when the status cannot be cleared.
bool physics_cell_extinguish(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                             phys_change_fn on_change, void *user);
