// Ambient heat field deposits and tick: heat that fires, exhaust, gases and
// heated bricks release into the world goes into a brick's air or matter
// pool here, and the once-a-second field tick exchanges heat between the
// pools of a brick, with neighbour bricks and with the sky, drops bricks
// whose heat has faded and passes offset changes on to the awake cells so
// their temperature does not jump. Simulation thread only, with the world
// edit lock held; the tick counter makes it non-reentrant.
#pragma once

#include <cstdint>

#include "physics/phys_field.h"
#include "physics/physics_params.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

// Field ticks after which a brick's statistics are recomputed.
#define PHYS_FIELD_STATS_TICKS 59
// Energy (J, divided by the gain) under which a brick is dropped, and the
// least a neighbour must receive in one step to be woken.
#define PHYS_FIELD_FADE_J 1000.0f

// Called for every chunk with a field page after a field tick.
typedef void (*phys_field_chunk_fn)(void *user, chunk_t *chunk);

// Adds energy (J) to the pool of the cell's kind, activating its brick.
// False for 0 J, an unloaded chunk, or a pool without capacity.
bool phys_field_deposit(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                        float energy);
// Splits energy over the brick's two pools by their capacities.
bool phys_field_deposit_brick(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                              float energy);
// Heats the brick's air pool, then its matter pool, toward the exhaust
// temperature (K); returns the energy taken (the caller keeps the rest).
float phys_field_deposit_exhaust(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                                 int32_t z, float energy, float exhaust_temperature);
// One field step of dt seconds over every loaded chunk with a field page.
void physics_field_tick(chunk_store_t *store, const physics_params_t *params, float dt, phys_field_chunk_fn on_chunk,
                        void *user);
// The brick made active, its record returned; NULL when the page cannot be
// made writable.
chunk_field_brick_t *_field_join(chunk_store_t *store, const physics_params_t *params,
                                 const phys_field_locator_t *locator);
// Recomputes a brick's statistics from its 4096 cells.
void _field_stats(chunk_store_t *store, const physics_params_t *params, const phys_field_locator_t *locator,
                  chunk_field_brick_t *record);
// Recomputes the offsets from the energies, growing the applied values.
void _field_rebase(const physics_params_t *params, chunk_field_brick_t *record);
