// Cell volume slots: a cell read as 16 slices of 16 units (slot 1 at the
// bottom) or as a list of its matter, and written back from either form, plus
// the gas room and the small tests the block edits and placement share. Works
// on a chunk store by world position and keeps nothing between calls.
// Internal to the world model.
#pragma once

#include <cstdint>

#include "content/blocks.h"
#include "world/block_edit.h"
#include "world/chunk_cells.h"

#define BE_SLOTS 16
#define BE_SLOT_UNITS 16
#define BE_CELL_UNITS 256

// Value rules

// 0 without a medium, else the medium's id with the phase in bits 62-63.
uint64_t be_empty_state(uint16_t medium, uint8_t medium_phase);
// Id 0, or the medium as gas.
bool be_slot_empty(uint16_t id, uint8_t phase, uint16_t medium);
// Empty, or a replaceable block.
bool be_slot_free(uint16_t id, uint8_t phase, uint16_t medium);
// Slots holding solid or liquid matter.
uint32_t be_slots_condensed(const uint16_t ids[16], const uint8_t phases[16]);
bool be_slots_hold_liquid(const uint16_t ids[16], const uint8_t phases[16]);
// A shape, or a block that is not layered matter.
bool be_def_whole_cell(const block_def_t *def, uint8_t shape);
// "void" for 0, the block's id text, "?" without a definition.
const char *be_why_id(uint16_t block);
const char *be_why_phase(uint8_t phase);

// Slot and matter-list views of already read runs (count from
// chunk_store_cell_runs_get).
void be_runs_slots(const chunk_cell_run_t *runs, uint32_t count, uint16_t ids[16], uint8_t phases[16]);
uint32_t be_runs_xruns(const chunk_cell_run_t *runs, uint32_t count, uint16_t medium, be_xrun_t out[16]);

// Cells

void be_cell_slots(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t ids[16], uint8_t phases[16]);
// Writes the matter of the slots stacked from the bottom (gaps close); only
// the bottom run keeps the orientation (5 bits) and paint.
void be_cell_from_slots(chunk_store_t *store, int32_t x, int32_t y, int32_t z, const uint16_t ids[16],
                        const uint8_t phases[16], uint16_t paint, uint8_t orientation, uint16_t medium,
                        uint8_t medium_phase);
// The matter list, medium gas and id 0 left out; returns the entry count.
uint32_t be_cell_xruns(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t medium, be_xrun_t out[16]);
// Writes a matter list back, capped at a full cell.
void be_cell_from_xruns(chunk_store_t *store, int32_t x, int32_t y, int32_t z, const be_xrun_t *list,
                        uint32_t count, uint16_t paint, uint8_t orientation, uint16_t medium, uint8_t medium_phase);
// orientation: turn id in bits 0-4, snap flag in bit 5.
void be_cell_write_whole(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t block, uint8_t shape,
                         uint8_t orientation, uint8_t phase, uint16_t paint);
void be_cell_write_empty(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t medium,
                         uint8_t medium_phase);
// Free slots for gas, 0..16.
uint32_t be_cell_gas_room(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t medium);
bool be_cell_loaded(chunk_store_t *store, int32_t x, int32_t y, int32_t z);
