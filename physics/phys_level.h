// Bulk levelling: offers a liquid cell that would move to the bulk regime,
// which floods its whole body, solves its resting level and rewrites every
// member that differs in one go, within a small per-pass flood budget. Also
// the pass bookkeeping of that budget and the world service's requests to
// level a body or change its phase. The kinetic step calls phys_bulk_level;
// everything runs on the thread that holds the world's edit lock.
#pragma once

#include <cstdint>

#include "physics/physics_params.h"
#include "physics/phys_kinetic.h"
#include "physics/phys_runs.h"
#include "world/chunk_store.h"

// Floods per pass, shared by levelling and the bulk phase change.
#define PHYS_BULK_BUDGET 2

// True when the bulk regime handled the cell (levelled its body now or
// earlier in the pass); false sends the cell to the per-cell rules.
bool phys_bulk_level(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                     phys_change_fn on_change, void *user);
// phys_bulk_level of a cell whose runs (count of them) and, unless entry is
// NULL, awake entry (has_entry false: none) the caller has just read. False
// leaves the world as it was.
bool phys_bulk_level_runs(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                          const phys_run_t *runs, uint32_t count, const chunk_dynamics_t *entry, bool has_entry,
                          phys_change_fn on_change, void *user);
// phys_bulk_level_runs with the slots (phys_runs_to_slots) of those runs,
// which the caller made.
bool phys_bulk_level_slots(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                           const uint16_t ids[PHYS_SLOTS], const uint8_t phases[PHYS_SLOTS],
                           const uint16_t amounts[PHYS_SLOTS], const chunk_dynamics_t *entry, bool has_entry,
                           phys_change_fn on_change, void *user);
// A request outside the pass budget: always has one flood and leaves the
// pass's budget as it was. False without store or params.
bool physics_bulk_level(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                        phys_change_fn on_change, void *user);

// A request to change the phase of the body at a cell (dt: the thermal time
// step), outside the pass budget. False without store or params or when no
// run of the cell is in the wrong phase.
bool physics_bulk_transition(chunk_store_t *store, const physics_params_t *params, float dt, int32_t x, int32_t y,
                             int32_t z, phys_change_fn on_change, void *user);

// Start of a kinetic or thermal pass: refills the flood budget, clears the memo.
void phys_bulk_pass_start(void);
// End of a pass: warns (throttled, 5 s) about offers refused for want of
// budget and resets their count.
void phys_bulk_pass_end(void);
