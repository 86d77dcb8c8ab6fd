// Cell statuses under physics: reading the flags of a cell's matter, wetting
// and drying with the way wetness seeps down through floodable blocks,
// dropping statuses that no longer fit a cell after its matter changed,
// setting and clearing any status (burning ignites and puts out, wet wets and
// dries), turning a block, and firing a content action on a cell with its
// modifiers. The world service calls the public operations for scripted,
// plug-in and player edits and from its random ticks; other physics code
// reads. Runs on the thread holding the world edit lock; takes no locks.
#pragma once

#include <cstdint>

#include "content/status_list.h"
#include "physics/physics_params.h"
#include "world/chunk_store.h"

struct action_def_t;
struct item_def_t;

// Whether the block of the block word (when not 0) or of any stratum has any
// of the BLOCK_SIM_* flags in mask.
bool phys_cell_any_run_flag(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t mask);
// Whether liquid may enter the cell's block: a solid block word with a shape
// of 1..15 sixteenths, or a modeled block with the floodable flag.
bool physics_cell_floodable(chunk_store_t *store, int32_t x, int32_t y, int32_t z);
// Marks the cell wet with a wetting matter when its block or a stratum can get
// wet; true when it changed.
bool physics_cell_wet(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                      uint16_t matter, phys_change_fn on_change, void *user);
bool physics_cell_dry(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                      phys_change_fn on_change, void *user);
// A wet layer of matter at the cell wets the cell and the one below, and the
// one below that when the cell below is floodable; frozen cells are skipped.
void phys_wet_spread(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                     uint16_t matter, phys_change_fn on_change, void *user);
// phys_wet_spread with the cell's exposed slot when its matter wets.
void physics_cell_wet_spread(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                             phys_change_fn on_change, void *user);
// Drops the statuses that no longer fit the cell's matter; true when any went.
bool physics_cell_status_settle(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                                int32_t z, phys_change_fn on_change, void *user);
// Sets a status under the physics rules; true when the cell changed (for
// burning: when it ignited).
bool physics_cell_status_set(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                             status_entry_t entry, phys_change_fn on_change, void *user);
bool physics_cell_status_clear(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                               int32_t z, uint16_t status, phys_change_fn on_change, void *user);
// Turns the cell's block one step: about the normal of face 0..5 for shaped
// and axis blocks, else a quarter about its own facing. True when the
// orientation changed.
bool physics_cell_rotate(chunk_store_t *store, int32_t x, int32_t y, int32_t z, int32_t face,
                         phys_change_fn on_change, void *user);
// Applies the modifiers of the action's results (ignite with fuel,
// extinguish, heat, status, clear_status, rotate about face) in result
// order; true when any changed the cell.
bool physics_cell_action_modifiers(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                                   int32_t z, const action_def_t *action, uint16_t fuel, int32_t face,
                                   phys_change_fn on_change, void *user);
// Fires the action on the cell's topmost run it applies to (with the item
// used, at the cell's temperature and pressure) when its chance passes:
// applies its modifiers and, when it consumes, consumes that run. True when
// anything changed.
bool physics_cell_action_fire(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                              const action_def_t *action, const item_def_t *item, int32_t face,
                              phys_change_fn on_change, void *user);
