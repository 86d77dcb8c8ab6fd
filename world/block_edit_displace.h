// Displacement of liquid and gas: when an edit takes volume that liquid or gas
// held, the liquid is poured into cells around its body and the cell's gas
// record moves to a face neighbour; gas put into liquid rises to a cell next
// to the body, and liquid added to a body goes into its free volume. Moves are
// planned first and applied only once the edit is sure to be made. Also the
// layered-fill operations that tie the slot view to these moves.
// Internal to the world model.
#pragma once

#include <cstdint>

#include "world/block_edit_cells.h"

#define BE_SEARCH_SIDE (2 * BLOCK_EDIT_REACH + 1)
#define BE_SEARCH_CELLS (BE_SEARCH_SIDE * BE_SEARCH_SIDE * BE_SEARCH_SIDE) // 4913
#define BE_KINDS_MAX 4
#define BE_GAS_UNITS_MAX 4096u

// Face order of displacement, kept apart from the physics order on purpose:
// up, -x, +x, -z, +z, down.
extern const int8_t BE_NEIGHBOURS[6][3];

struct be_gas_plan_t {
    uint8_t move; // 1 when the cell has species to move
    cell_gas_t gas;
    int32_t x, y, z; // the chosen neighbour
};

struct be_liquid_plan_t {
    uint8_t kind_count;
    uint16_t kind_ids[BE_KINDS_MAX];
    uint8_t kind_phases[BE_KINDS_MAX];
    uint16_t kind_amounts[BE_KINDS_MAX]; // in the cell before the edit
    uint8_t target_count;
    block_edit_cell_t targets[BLOCK_EDIT_CELLS_MAX];
    uint32_t needed;
    uint32_t found;
    uint32_t searched; // cells queued, the start included
};

// Adds units of a gas to the cell's record; false (nothing written) when the
// room is 0, the record would pass 4096 units or 4 species, or a species 65535.
bool be_gas_place(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t gas, uint32_t units,
                  uint32_t room);
// True when the record can go to a face neighbour, or there is nothing to move.
bool be_gas_way_plan(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t medium, be_gas_plan_t *plan);
void be_gas_way_apply(chunk_store_t *store, int32_t x, int32_t y, int32_t z, const be_gas_plan_t *plan,
                      block_edit_result_t *result);
// Breadth-first room search through the liquid body around the cell. gas set:
// cells with gas room, 1 each; else layered cells stacked bottom to top, their
// free whole slots in units. False when less than needed was found.
bool be_liquid_way_search(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t medium, uint32_t needed,
                          be_liquid_plan_t *plan, bool gas);
// Plans where the liquid of the marked slots goes; a reason on failure.
bool be_liquid_way_plan(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t medium,
                        const uint16_t ids[16], const uint8_t phases[16], const uint8_t marks[16],
                        be_liquid_plan_t *plan, block_edit_result_t *result);
// Pours what the written edit displaced into the plan's targets; returns the
// units no target took (lost).
uint32_t be_liquid_way_apply(chunk_store_t *store, int32_t x, int32_t y, int32_t z, const be_liquid_plan_t *plan,
                             uint16_t medium, uint8_t medium_phase, block_edit_result_t *result);
// Gas put into liquid: lands in a cell with gas room next to the body.
bool be_gas_land(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t gas, uint32_t units,
                 uint16_t medium, block_edit_result_t *result);
// Liquid added to a body: poured into the body's free volume around the cell.
bool be_liquid_land(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t block, uint8_t phase,
                    uint32_t units, uint16_t medium, uint8_t medium_phase, block_edit_result_t *result);
// Fills the free volume of a layered cell, displacing the liquid the matter
// cannot share the cell with.
bool be_slots_fill_displace(chunk_store_t *store, int32_t x, int32_t y, int32_t z, const uint16_t ids[16],
                            const uint8_t phases[16], uint16_t block, uint8_t phase, bool replace, uint16_t paint,
                            uint8_t orientation, uint16_t medium, uint8_t medium_phase,
                            block_edit_result_t *result);
bool be_slots_fill_commit(chunk_store_t *store, int32_t x, int32_t y, int32_t z, const uint16_t ids[16],
                          const uint8_t phases[16], uint16_t block, uint8_t phase, bool replace, uint16_t paint,
                          uint8_t orientation, uint16_t medium, uint8_t medium_phase, block_edit_result_t *result);
// Appends a cell to the result's list once, while fewer than 16 are listed.
void be_result_cell_add(block_edit_result_t *result, int32_t x, int32_t y, int32_t z);
// Writes a reason, cut to fit.
// True (with the reason set and an error logged) for a cell beyond the
// range position keys tell apart.
bool be_pos_refused(int32_t x, int32_t y, int32_t z, block_edit_result_t *result);
void be_reason(block_edit_result_t *result, const char *format, ...) __attribute__((format(printf, 2, 3)));
