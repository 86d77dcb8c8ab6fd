// Block edits: placing whole and shaped blocks, placing, clearing and filling
// layers, pouring matter into a layered cell and taking it out, adding gas and
// clearing cells, with the rules of a cell seen as sixteen volume slots. The
// server's world service applies player and script edits through these on its
// simulation thread; the client runs the same calls on its copy of the world
// to predict its own edits. Every check and plan comes before the first write,
// so a refused edit leaves the store as it was.
// No lock is taken: the caller has exclusive use of the chunk store.
#pragma once

#include <cstdint>

#include "content/blocks.h"
#include "world/chunk_store.h"

#define BLOCK_EDIT_REACH 8        // cells searched for room around a liquid body, per axis
#define BLOCK_EDIT_CELLS_MAX 16   // further cells one edit may fill
#define BLOCK_EDIT_REASON_MAX 112 // reason texts are cut to one less

struct block_edit_cell_t {
    int32_t x, y, z;
};

// What an edit did. Callers wake and broadcast the edited cell, the gas
// target when gas_moved is set, and every listed cell.
struct block_edit_result_t {
    uint8_t ok;
    int32_t x, y, z;
    uint8_t gas_moved;
    int32_t gas_x, gas_y, gas_z;
    uint8_t cell_count;
    block_edit_cell_t cells[BLOCK_EDIT_CELLS_MAX]; // each once, in the order first filled
    char reason[BLOCK_EDIT_REASON_MAX];           // empty when the refusal has no reason
};

// Where a placement on a hit face lands.
struct block_edit_target_t {
    int32_t x, y, z;
    uint8_t slot;        // 1..16
    uint8_t orientation; // block-word bits 24-29
};

// One entry of a cell's matter, bottom first.
struct be_xrun_t {
    uint16_t block;
    uint8_t phase;
    uint16_t amount; // 1/256 of a cell
};

// Edits. medium is the dimension's medium block (0 for none) and
// medium_phase its phase at the cell; orientation bytes carry the turn id in
// bits 0-4 and the snap flag in bit 5; paint is the 13-bit colour form.

block_edit_result_t block_edit_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t block,
                                   uint8_t shape, uint8_t orientation, uint8_t phase, uint16_t paint, bool replace,
                                   uint16_t medium, uint8_t medium_phase);
// Empties a loaded cell, drops its gas and marks it vacuum in a medium world.
block_edit_result_t block_edit_clear(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t medium,
                                     uint8_t medium_phase);
// Units 16..4096 in steps of 16 of a gas other than the medium.
block_edit_result_t block_edit_gas_add(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t gas,
                                       uint16_t units, uint16_t medium);
// One layer into slot 1..16 of a layered cell; force overwrites the slot's matter.
block_edit_result_t block_edit_layer_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t slot,
                                         uint16_t block, uint8_t phase, bool force, uint8_t orientation,
                                         uint16_t medium, uint8_t medium_phase);
block_edit_result_t block_edit_layer_clear(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t slot,
                                           uint16_t medium, uint8_t medium_phase);
// Fills the free volume of a layered cell (all of it with replace).
block_edit_result_t block_edit_layers_fill(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t block,
                                           uint8_t phase, bool replace, uint16_t medium, uint8_t medium_phase);
// Pours whole slots of matter on top of a layered cell; *added (optional) is
// set to what went in, 0 on refusal.
block_edit_result_t block_edit_fill_add(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t block,
                                        uint8_t phase, uint16_t units, uint16_t *added, uint16_t medium,
                                        uint8_t medium_phase);
// Takes whole slots of a matter out of a layered cell; slot_hint 0 takes from
// the topmost run of it. *taken (optional) is 0 on refusal.
block_edit_result_t block_edit_fill_take(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t block,
                                         uint8_t slot_hint, uint16_t units, uint16_t *taken, uint16_t medium,
                                         uint8_t medium_phase);

// Placement rules

// solid: the placed matter is solid at the ambient conditions.
block_edit_target_t block_edit_place_resolve(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t face,
                                             uint16_t medium, bool solid);
// Amount taken from the player: shape slots for a shaped layered block, else 1;
// 0 without a definition.
uint32_t block_edit_place_cost(const block_def_t *def, uint8_t shape);
// Slot 1..16 a harvest takes (the hint when it holds matter at or below the
// top), 0 for an empty cell.
uint8_t block_edit_harvest_slot(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t slot_hint,
                                uint16_t medium);

// Cell questions

// The 16 slots bottom first; all empty for an unloaded cell. Does nothing when
// the store or an array is missing.
void block_edit_cell_slots(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t ids[16],
                           uint8_t phases[16]);
// Every slot free or liquid: a block may go in.
bool block_edit_cell_free(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t medium);
// The gas species with the largest amount (the earlier on a tie), 0 when none.
uint16_t block_edit_gas_aim(chunk_store_t *store, int32_t x, int32_t y, int32_t z);
bool block_edit_cell_vacuum(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t medium);
// Loaded, and empty or a kind-0 block without shape.
bool block_edit_is_layered(chunk_store_t *store, int32_t x, int32_t y, int32_t z);
// Whether liquid may share a cell with this block.
bool block_edit_is_floodable(uint16_t block, uint8_t shape);

// Units of displaced liquid that found no target (lost, as the rules allow)
// since the last call on this thread; the call resets the count.
uint32_t block_edit_units_lost_take(void);
