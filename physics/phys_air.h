// Air supply of fires: how much oxidiser a cell and its six neighbours offer
// and whether fire-killing matter is near, which oxidiser a fire draws on, how
// many packets (16 gas units) of it a heat uses, taking those packets from the
// gas around a cell, and the spent gas an oxidiser leaves. Fire, its smoke and
// the world service's scripted flames use it. Runs on the thread holding the
// world edit lock; keeps nothing between calls.
#pragma once

#include <cstdint>

#include "physics/fire_air.h"
#include "physics/phys_runs.h"
#include "physics/physics_params.h"
#include "world/chunk_store.h"

// phys_fire_neighbour_has mode asking whether fire is killed.
#define PHYS_FIRE_KILLED 8

// The air of one cell: the best oxidiser share of its gas (0..1) and whether
// fire-killing matter in it would put out a fire next to it. Outputs zeroed
// first; nothing more without store or params.
void physics_cell_air(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                      float *share, bool *killed);
// The air offered to a fire in the cell: the best share of the cell and its
// neighbours, and killed when a neighbour holds condensed fire-killing matter
// or fire-killing gas makes up fire_gas_share of the neighbours' gas.
void phys_fire_neighbour_air(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                             float *share, bool *killed);
// Mode PHYS_FIRE_KILLED: whether fire is killed; any other mode: whether the
// share reaches fire_min_oxygen.
bool phys_fire_neighbour_has(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                             uint32_t mode);
// The oxidiser a fire in the cell draws on: the medium (is_medium set) when it
// feeds fire and can flow into one of the seven cells, else the feeds-fire gas
// species with the most units among them; 0 for none.
uint16_t _fire_oxidiser(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                        bool *is_medium);
// Packets of the oxidiser that a heat (J) uses; 0 for oxidiser 0, heat not
// positive or an oxidiser without oxygen mass.
uint32_t phys_fire_air_packets(float heat, uint16_t oxidiser);
// The spent gas of the oxidiser for a heat, less the packets already made; a
// lone packet when nothing is made yet. False when the oxidiser names no
// registered spent gas or no run is due.
bool _spent_run(uint16_t oxidiser, float heat, uint32_t already, uint32_t available, phys_run_t *out);
// Appends the spent gas of burning fuel_mass kg of the fuel to runs (room for
// 16); returns the new count (unchanged when nothing is due).
uint32_t phys_fire_spent(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                         uint16_t fuel, float fuel_mass, uint32_t already, phys_run_t *runs, uint32_t count);
// Whether the matter is the spent gas of the dimension's medium.
bool phys_fire_spent_def(const physics_params_t *params, uint16_t matter);
// The spent gas of the dimension's medium (0: none) under an era read with
// phys_kept_era while the definitions stand; a gas step asks it once.
uint16_t phys_fire_spent_in(uint32_t era, const physics_params_t *params);
// Takes packets of oxidiser from the gas of the cell, then its neighbours, as
// far as they hold it; the heat the taken gas carried goes to the cell.
// Nothing for the medium (unlimited) or without an oxidiser. Returns the heat
// added (J).
float phys_fire_breathe(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                        uint32_t packets);
// A flame that is not a cell fire (heat J, its own products making already
// packets, at temperature K; 0 or less: ambient) uses the air of the cell:
// its spent gas goes up the flue and the oxidiser is taken. Returns the
// packets of gas emitted and oxidiser used, 0 when it chokes.
uint32_t physics_cell_breathe(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                              float heat, uint32_t already, float temperature);
