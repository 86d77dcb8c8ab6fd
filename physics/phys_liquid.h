// Liquid motion: the kinetic pass's step for one awake cell (its gas first,
// then its matter: gravity, bulk levelling, then liquid moved 16 units at a
// time down, sideways to the lowest neighbour, or up through denser matter
// above), the drip out of a cell whose layers lie on their side, and pushing
// matter into a neighbouring cell with its heat mixed in and the cell woken.
// Runs on the thread that holds the world's edit lock; slot sets live on the
// caller's stack.
#pragma once

#include <cstdint>

#include "physics/physics_params.h"
#include "world/chunk_store.h"

#define PHYS_MOVE_STEP 16u
#define PHYS_SPREAD_DROP 32u
#define PHYS_SINK_DENSITY 0.01f

// The kinetic step of one cell (gas tier and matter tier).
void phys_kinetic_cell(chunk_store_t *store, const physics_params_t *params, float dt, int32_t x, int32_t y,
                       int32_t z, phys_change_fn on_change, void *user);
// Puts up to amount units (in whole 16-unit steps) of the matter into the
// cell, mixing its heat at the giver's delta over the whole cell, the air in
// it included; returns the units taken. The giver subtracts them itself.
uint16_t phys_push_layer(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                         uint16_t block, uint8_t phase, uint16_t amount, float delta, phys_change_fn on_change,
                         void *user);
