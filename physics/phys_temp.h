// Cell temperature, heat capacity and status marks: the small readings every
// physics step takes of a cell before deciding anything (its temperature,
// the heat capacity and latent heat of matter, its frozen dynamics, what
// burns or wets it) and the one write that marks a cell burning. Runs on the
// thread that holds the world's edit lock; the per-matter functions on any.
#pragma once

#include <cstdint>

#include "physics/physics_params.h"
#include "world/chunk_store.h"

struct block_def_t;

// Ambient temperature at the cell (with its field offset) plus the delta of
// its awake-cell entry; 0 when store or params is NULL.
float physics_cell_temperature(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                               int32_t z);
// The cell's temperature above ambient (K); 0 without an awake-cell entry.
float phys_cell_delta(chunk_store_t *store, int32_t x, int32_t y, int32_t z);
// J/K of an amount (1/256 cell) of a matter in a phase: amount / 256 x
// specific heat x density in that phase. 0 for matter 0, an amount of 0 or
// less, or a matter without material properties.
float physics_run_heat_capacity(uint16_t matter, uint8_t phase, float amount);
// J/kg: latent_heat_vaporization when vaporising and it is above 0, else
// latent_heat; 0 without a definition or material properties.
float phys_latent_heat(const block_def_t *def, bool vaporising);
// The matter the cell burns ("base:burning" block id), 0 when not burning.
uint16_t phys_cell_burn_def(chunk_store_t *store, int32_t x, int32_t y, int32_t z);
// The same for a cell of a chunk already found (NULL: 0).
uint16_t phys_chunk_burn_def(const chunk_t *chunk, uint32_t cell);
// The burn left ("base:burning" value), 0 when not burning.
float phys_cell_burn_left(chunk_store_t *store, int32_t x, int32_t y, int32_t z);
// The wetting matter ("base:wet" block id), 0 when dry.
uint16_t phys_cell_wet_def(chunk_store_t *store, int32_t x, int32_t y, int32_t z);
// The cell's frozen-dynamics mask (STATUS_FROZEN_* bits); 0 without a store,
// in a chunk without frozen cells or without a "base:frozen" entry.
uint32_t physics_cell_frozen(chunk_store_t *store, int32_t x, int32_t y, int32_t z);
// Sets the cell burning fuel with the burn left value, carrying its flame
// along; fuel 0 puts the fire out (with its flame and smoke). False when
// "base:burning" is not registered, the value is not finite, the status list
// is full or the cell cannot be written.
bool phys_cell_burn_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t fuel, float value);
