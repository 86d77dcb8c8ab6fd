// Content actions in physics: whether an action fires at a cell (a draw that
// repeats for the same cell and seed), substitution of part of a matter run by
// an action's block results, item results, consumption of a run on a cell,
// the block and phase placed matter takes, and mixing of touching kinetic
// slots. Shared by phase transitions, fire, statuses and the world service's
// random ticks. Runs on the thread holding the world edit lock; keeps nothing
// between calls.
#pragma once

#include <cstdint>

#include "physics/phys_kinetic.h"
#include "physics/phys_runs.h"
#include "physics/physics_params.h"
#include "world/chunk_store.h"

struct action_def_t;

// Seeds of the draws made here and by the callers of phys_action_chance.
#define PHYS_SEED_ACTION_FIRE 0xF17Eull
#define PHYS_SEED_MIXING 0x313ull
#define PHYS_SEED_BURNING 0xB52ull

// True when the action fires at the cell: always for a chance of 1 or more,
// never for 0 or less (or none), else one draw from a state mixed from the
// seed and the cell's coordinates (as unsigned 32-bit values).
bool phys_action_chance(const action_def_t *action, int32_t x, int32_t y, int32_t z, uint64_t seed);
// The action type of a phase change (ACTION_TYPE_*), ACTION_TYPE_UNKNOWN for
// any pair that is no melting, freezing, evaporating or condensing.
uint8_t phys_phase_action_type(uint8_t from, uint8_t to);
// Replaces up to units of runs[index] by the action's block results (count x
// the used amount each, capped at 256) inserted where the run was; products
// past the sixteenth run are dropped. A result temperature becomes the
// working temperature. Returns the new run count (count unchanged for a bad
// index or a NULL action).
uint32_t phys_runs_action_substitute(const physics_params_t *params, phys_run_t *runs, uint32_t count,
                                     uint32_t index, uint16_t units, const action_def_t *action, float *temperature,
                                     float pressure);
// Hands the item results for units of the input matter to the params' item
// callback (count x units / 16, at least 1); nothing without a callback.
void phys_runs_action_items(const physics_params_t *params, const action_def_t *action, uint16_t input,
                            uint16_t units, int32_t x, int32_t y, int32_t z);
// Consumes runs[index] of the cell (runs and count as read from it) by the
// action: the whole run is substituted, the cell rewritten with the gases
// vented up its flue, items handed out, the change reported (kind 1) and the
// cell woken. False when the runs cannot be written back.
bool phys_cell_action_consume(chunk_store_t *store, const physics_params_t *params, const action_def_t *action,
                              int32_t x, int32_t y, int32_t z, phys_run_t *runs, uint32_t count, uint32_t index,
                              float *temperature, float pressure, phys_change_fn on_change, void *user);
// The block and phase (out_phase) that matter placed at the cell takes at T
// and P: a solid stays; a fuel that burns before it melts stays solid; else
// up to two melting or evaporating substitutions whose chance passes.
uint16_t physics_place_resolve(uint16_t block, int32_t x, int32_t y, int32_t z, float temperature, float pressure,
                               uint8_t *out_phase);
// Applies the first mixing action among neighbouring slots of different
// matter that consumes, has its inputs and passes its chance; the slots and
// the delta (K above ambient) change only when it applies. True when a
// mixing happened.
bool phys_mixing_apply(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                       uint16_t ids[PHYS_SLOTS], uint8_t phases[PHYS_SLOTS], uint16_t amounts[PHYS_SLOTS],
                       float *delta);
