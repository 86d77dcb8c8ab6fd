// Physics passes over awake cells: the driver's kinetic pass (every second
// tick) and thermal pass (every fourth), each walking the awake cells of the
// halo chunks and then of the overflow chunks under one cell budget and, for
// the overflow set, a time limit, resuming where it stopped next time; plus
// the preparation of a generated chunk and the pruning of settled entries of
// a loaded one.
//
// The passes keep their generations, clocks and throttles in statics and run
// on the simulation thread, one dimension after another. physics_chunk_init
// and physics_chunk_prune_settled run on chunk-pool threads: they touch only
// the chunk they are given and their own locals (the region copy of the
// params, the run lists), never a shared static.
#pragma once

#include <cstdint>

#include "physics/physics_params.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

#define PHYS_PASS_BUDGET 16384u
#define PHYS_DEADLINE_EVERY 64u
#define PHYS_CATCH_UP_MAX 64u
#define PHYS_TIER_MASK_KINETIC 9u
#define PHYS_TIER_MASK_THERMAL 2u

// Kept by the driver per dimension and pass kind; starts zeroed.
struct phys_tick_state_t {
    uint64_t halo_cursor;
    uint64_t overflow_cursor;
    uint64_t pass;
};

// One chunk of a set.
struct phys_chunk_pos_t {
    int32_t x, y, z;
};

// A per-cell step of a pass.
typedef void (*phys_cell_step_fn)(chunk_store_t *store, const physics_params_t *params, float dt, int32_t x,
                                  int32_t y, int32_t z, phys_change_fn on_change, void *user);

// True when the pass ran out of its cell budget or the overflow time.
bool physics_kinetic_tick(chunk_store_t *store, const physics_params_t *params, float dt,
                          const phys_chunk_pos_t *halo, size_t halo_count, const phys_chunk_pos_t *overflow,
                          size_t overflow_count, phys_tick_state_t *state, phys_change_fn on_change, void *user);
bool physics_thermal_tick(chunk_store_t *store, const physics_params_t *params, float dt,
                          const phys_chunk_pos_t *halo, size_t halo_count, const phys_chunk_pos_t *overflow,
                          size_t overflow_count, phys_tick_state_t *state, phys_change_fn on_change, void *user);

// The walk of one set shared by both passes. budget and deferred are read and
// written; set_cursor may be NULL; pass 0 means no catch-up or stamps;
// deadline_us 0 means none. True when it ran out of budget or time. deferred
// grows by the cells of the chunks the walk never reached; a chunk cut short
// resumes at its cursor and adds nothing.
bool _tick_chunk_set(chunk_store_t *store, const physics_params_t *params, float dt, const phys_chunk_pos_t *set,
                     size_t count, uint32_t *budget, uint64_t *set_cursor, uint64_t pass, uint8_t mask,
                     phys_cell_step_fn step, size_t *deferred, uint64_t deadline_us, phys_change_fn on_change,
                     void *user);

// Settles the phases of a freshly generated chunk (not yet in a store).
void physics_chunk_init(chunk_t *chunk, const physics_params_t *params);
// Removes or narrows the entries of a loaded chunk that have nothing left to
// do; returns how many.
uint32_t physics_chunk_prune_settled(chunk_t *chunk, const physics_params_t *params);
