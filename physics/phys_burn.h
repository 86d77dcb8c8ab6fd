// Fire consumption and smoke: how a bite of fire eats 16 units of condensed
// or gas fuel, the gases it gives ("smoke": the fuel's burning products and
// the oxidiser's spent gas) released into the cell and up its flue during
// and at the end of the bite with their share of the cell's heat, the
// oxidiser taken for them, and when a gas fire chokes on its own products.
// The burn step of the fire calls these. Runs on the thread holding the world
// edit lock; keeps nothing between calls.
#pragma once

#include <cstdint>

#include "physics/phys_runs.h"
#include "physics/physics_params.h"
#include "world/chunk_store.h"

// The gas list of one bite of the fuel in a phase at T and P (room for 16):
// the spent oxidiser run, then the gas products of its burning action.
// Returns its packets (0 without a list).
uint32_t _bite_smoke(chunk_store_t *store, const physics_params_t *params, uint16_t fuel, uint8_t phase, int32_t x,
                     int32_t y, int32_t z, float temperature, float pressure, phys_run_t out[PHYS_RUNS_MAX],
                     uint32_t *out_count);
// Releases the packets of a condensed bite that fall due with time_left
// seconds left of a cycle; the "base:smoke" status keeps the count pending.
void phys_fire_smoke(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                     uint16_t fuel, float time_left, float cycle, float *temperature, float pressure);
// Puts gases (units) into the cell and up its flue, sharing the cell's heat
// with them, and takes the oxidiser they need; T becomes the cell's new one.
void _smoke_out(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                const phys_run_t *gases, uint32_t count, float *temperature);
// Units of the fuel in the gas layer; 0 when a run of the cell is the fuel.
uint32_t phys_fire_gas_q(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t fuel);
// Whether burning units of the gas fuel would make more gas than the cell can
// take once those units are gone.
bool phys_fire_gas_chokes(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                          uint16_t fuel, float temperature, float pressure, uint32_t units);
// Burns whole packets (up to units) of gas fuel; true while more than 15
// units of it remain.
bool phys_fire_consume_gas(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                           uint16_t fuel, float *temperature, float pressure, uint32_t units);
// Eats one bite of the fuel (a layer of a modeled block, else 16 units);
// out_heat gets the sensible heat (J) the consumed matter left behind. True
// while fuel of that kind remains; false also when the cell cannot take the
// smoke (nothing is consumed then).
bool phys_fire_consume_layer(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                             uint16_t fuel, float *temperature, float pressure, float *out_heat);
// Completes the bite in progress of a condensed fuel (one with a smoke status).
void phys_fire_finish_bite(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                           uint16_t fuel);
