// Kinetic slots of a cell: the matter of one cell as up to sixteen slots, each
// one matter in one phase with an amount (1/256 cell), the medium as gas left
// out. Liquid motion, bulk bodies and several thermal and status steps read
// a cell into slots, count, sort, add and take, and write the slots back as
// matter runs. Also the wake rule every transfer of matter applies and the
// report of horizontal liquid flow. Slot arrays belong to the caller (its
// stack); the store functions run on the thread holding the world edit lock.
#pragma once

#include <cstdint>

#include "physics/physics_params.h"
#include "physics/phys_runs.h"
#include "world/chunk_store.h"

#define PHYS_SLOTS 16

// Reads the cell's runs into slots in bottom-to-top order, merging neighbours
// of one matter and phase; unused entries are zero. An unloaded cell (or a
// NULL store) reads as an empty set.
void phys_cell_to_slots(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                        uint16_t ids[PHYS_SLOTS], uint8_t phases[PHYS_SLOTS], uint16_t amounts[PHYS_SLOTS]);
// phys_cell_to_slots from count runs the caller read already.
void phys_runs_to_slots(const physics_params_t *params, const phys_run_t *runs, uint32_t count,
                        uint16_t ids[PHYS_SLOTS], uint8_t phases[PHYS_SLOTS], uint16_t amounts[PHYS_SLOTS]);
// Number of filled slots, 0..16.
uint32_t phys_slots_matter(const uint16_t ids[PHYS_SLOTS]);
// Index of the topmost filled slot; -1 for an empty set.
int32_t phys_slots_exposed(const uint16_t ids[PHYS_SLOTS]);
// Sum of the amounts of filled slots, gas included.
uint32_t phys_slots_fill(const uint16_t ids[PHYS_SLOTS], const uint16_t amounts[PHYS_SLOTS]);
// Sum of the amounts of filled slots that are not gas.
uint32_t phys_slots_surface(const uint16_t ids[PHYS_SLOTS], const uint8_t phases[PHYS_SLOTS],
                            const uint16_t amounts[PHYS_SLOTS]);
// Solids to the bottom (keeping their order), then the fluids above them by
// falling density. True when any slot moved.
bool phys_sort_slots(uint16_t ids[PHYS_SLOTS], uint8_t phases[PHYS_SLOTS], uint16_t amounts[PHYS_SLOTS]);
// Writes the filled slots back as runs; true when the cell changed, false when
// the runs were refused (overfull) or nothing changed.
bool phys_slots_to_cell(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                        const uint16_t ids[PHYS_SLOTS], const uint8_t phases[PHYS_SLOTS],
                        const uint16_t amounts[PHYS_SLOTS]);
// Adds to the first slot of the matter and phase, else appends one. False
// (set unchanged) when all sixteen are taken, or when the amount would pass
// 65535 in its slot. Neither sorts nor checks the 256 total.
bool phys_slots_add(uint16_t ids[PHYS_SLOTS], uint8_t phases[PHYS_SLOTS], uint16_t amounts[PHYS_SLOTS],
                    uint16_t id, uint8_t phase, uint16_t amount);
// Takes an amount from a slot (at most what it holds); an emptied slot is
// removed and those above move down. An index that is not a filled slot does
// nothing.
void phys_slots_take(uint16_t ids[PHYS_SLOTS], uint8_t phases[PHYS_SLOTS], uint16_t amounts[PHYS_SLOTS],
                     uint32_t index, uint16_t amount);
// Wakes a cell that received matter of a phase, with its new temperature
// delta: the gas tier for gas, else the motion tier, plus the heat tier when
// the delta passes 0.25 K either way or the matter would change phase at the
// cell's temperature. A delta that is not finite counts as 0. The result of
// chunk_store_dynamics_wake (false for an unloaded chunk).
bool phys_transfer_wake(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                        uint16_t id, uint8_t phase, float delta);
// phys_transfer_wake of a cell whose chunk (NULL: not loaded) and index the
// caller holds.
bool phys_transfer_wake_in(chunk_store_t *store, chunk_t *chunk, uint32_t cell, const physics_params_t *params,
                           int32_t x, int32_t y, int32_t z, uint16_t id, uint8_t phase, float delta);
// Reports liquid that crossed a side face (index into PHYS_NEIGHBOURS) to the
// flow callback, for the cell and its neighbour, as a velocity in m/s limited
// to the shallow-water wave speed. Levels are in 1/256 cell.
void phys_flow_report_face(const physics_params_t *params, int32_t x, int32_t y, int32_t z, uint32_t face,
                           int32_t units, int32_t level_a, int32_t level_b);
