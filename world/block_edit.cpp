// Block edits: the checks of each edit against the cell's slots, then the
// displacement plans, then the writes.
#include "world/block_edit.h"

#include <cstring>

#include "content/shapes.h"
#include "engine/orient.h"
#include "world/block_edit_displace.h"

// Starts every edit as a refusal at the asked cell: ok 0, no listed cells, empty reason. An early
// return of this value is therefore a refusal without a reason, and success needs an explicit ok.
static block_edit_result_t _edit_result(int32_t x, int32_t y, int32_t z) {
    block_edit_result_t result = {};
    result.x = x;
    result.y = y;
    result.z = z;
    return result;
}

static uint16_t _edit_cell_paint(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    return block_word_paint(chunk_store_block_get(store, x, y, z));
}

static uint8_t _edit_cell_orientation(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    return block_word_orientation(chunk_store_block_get(store, x, y, z));
}

// Serves only the reason texts of failed gas plans; a cell without a gas record counts as 0
// species.
static uint32_t _edit_gas_species(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    cell_gas_t gas;
    return chunk_store_gas_get(store, x, y, z, &gas) ? gas.count : 0;
}

// _edit_whole_check picks one of these. The first four are run by _edit_slots_check; POUR and
// REFUSE are handled by _edit_set before any slot is looked at.
enum {
    EDIT_CHECK_WRITE,    // no check, nothing displaced
    EDIT_CHECK_STRICT,   // every slot free
    EDIT_CHECK_DISPLACE, // liquid moves out, everything else free
    EDIT_CHECK_FLOODED,  // solid slots free; liquid and gas are written over
    EDIT_CHECK_POUR,     // a partial liquid shape joins the liquid body instead
    EDIT_CHECK_REFUSE,
};

// Runs a slot check; false with the reason for the lowest failing slot.
static bool _edit_slots_check(int check, const uint16_t ids[16], const uint8_t phases[16], uint16_t medium,
                              uint8_t marks[16], block_edit_result_t *result) {
    // Cleared even when nothing is checked, because the caller's array is uninitialised and goes
    // on to be_liquid_way_plan afterwards.
    memset(marks, 0, 16);
    if (check == EDIT_CHECK_WRITE) return true;
    for (int i = 0; i < BE_SLOTS; i++) {
        bool liquid = ids[i] != 0 && phases[i] == CHUNK_PHASE_LIQUID;
        // Marked slots are the liquid that be_liquid_way_plan has to find room for. This comes
        // before the be_slot_free test, so the liquid is not taken as an obstacle.
        if (check == EDIT_CHECK_DISPLACE && liquid) {
            marks[i] = 1;
            continue;
        }
        // Liquid and gas slots pass without a mark, so nothing is planned for them and the write
        // replaces them. Only solid slots reach the test below.
        if (check == EDIT_CHECK_FLOODED && phases[i] != CHUNK_PHASE_SOLID) continue;
        if (be_slot_free(ids[i], phases[i], medium)) continue;
        be_reason(result, "slot %u holds %s %s", (unsigned)(i + 1), be_why_phase(phases[i]), be_why_id(ids[i]));
        return false;
    }
    return true;
}

// Which check a whole-cell placement takes.
static int _edit_whole_check(const block_def_t *def, uint16_t block, uint8_t shape, uint8_t phase, bool replace,
                             bool holds_liquid) {
    // With replace, liquid is false and every path below ends in EDIT_CHECK_WRITE. The finer
    // choices matter only for placements that respect what is there.
    bool liquid = !replace && phase == CHUNK_PHASE_LIQUID;
    // The plain rule: a solid pushes liquid out of the cell, while other matter needs all 16 slots
    // free.
    int fallback = replace ? EDIT_CHECK_WRITE : phase != CHUNK_PHASE_SOLID ? EDIT_CHECK_STRICT : EDIT_CHECK_DISPLACE;
    if (def->kind == BLOCK_KIND_VOID) return liquid ? EDIT_CHECK_STRICT : fallback;
    // An unshaped block that is not modeled fills the whole cell, so sharing it with liquid is no
    // question and the plain rule holds.
    if (shape == 0 && def->kind != BLOCK_KIND_MODELED) return fallback;
    bool floodable = block_edit_is_floodable(block, shape);
    if (!liquid) {
        if (!floodable) return fallback;
        return replace ? EDIT_CHECK_WRITE : EDIT_CHECK_FLOODED;
    }
    // From here the placed matter is liquid. Without strata there are no shape units to count, so
    // floodability alone decides.
    if (def->kind != BLOCK_KIND_STRATA) return floodable ? EDIT_CHECK_FLOODED : EDIT_CHECK_STRICT;
    uint32_t units = shapes_units(shape);
    // A shape of 16 or more units fills the cell and displaces liquid. One of 8 units is poured
    // into a cell that holds liquid, and otherwise needs only the solid slots free. A shape of 0
    // units is refused without a reason when liquid is there.
    if (units >= 16) return EDIT_CHECK_DISPLACE;
    if (units >= 1) return holds_liquid ? EDIT_CHECK_POUR : EDIT_CHECK_FLOODED;
    return holds_liquid ? EDIT_CHECK_REFUSE : EDIT_CHECK_STRICT;
}

// Takes one of three routes: a gas other than the medium goes into the gas record, a block that
// does not take the whole cell fills slots, and the rest is written as a whole cell. On the
// whole-cell route the slot check and both displacement plans must succeed before the first write.
static block_edit_result_t _edit_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t block,
                                     uint8_t shape, uint8_t orientation, uint8_t phase, uint16_t paint, bool replace,
                                     uint16_t medium, uint8_t medium_phase) {
    block_edit_result_t result = _edit_result(x, y, z);
    if (be_pos_refused(x, y, z, &result)) return result;
    if (!store || block == 0) return result;
    const block_def_t *def = blocks_def_by_id(block);
    if (!def || !be_cell_loaded(store, x, y, z)) return result;
    uint16_t ids[16];
    uint8_t phases[16];
    be_cell_slots(store, x, y, z, ids, phases);
    bool holds_liquid = be_slots_hold_liquid(ids, phases);

    // A gas lives in the cell's gas record beside the slots, so it needs free volume and not a
    // slot of its own. The medium is excluded here and is placed through the routes below.
    if (phase == CHUNK_PHASE_GAS && block != medium) {
        if (replace) {
            // All 16 slots count as room because the matter is about to be removed. The gas is
            // placed first, so a full record refuses while the cell still has its matter.
            if (!be_gas_place(store, x, y, z, block, BE_SLOT_UNITS, BE_SLOTS)) {
                be_reason(&result, "gas %s: no free volume here (%u of 16 slots free) or the record is full",
                          be_why_id(block), 16u);
                return result;
            }
            be_cell_write_empty(store, x, y, z, medium, medium_phase);
            result.ok = 1;
            return result;
        }
        uint32_t room = be_cell_gas_room(store, x, y, z, medium);
        if (be_gas_place(store, x, y, z, block, BE_SLOT_UNITS, room)) {
            chunk_store_touch(store, x, y, z);
            result.ok = 1;
            return result;
        }
        // A gas that finds no room in a cell with liquid is handed to be_gas_land, which also
        // fills in the result. Without liquid the edit is refused with the free slot count.
        if (holds_liquid) {
            be_gas_land(store, x, y, z, block, BE_SLOT_UNITS, medium, &result);
            return result;
        }
        be_reason(&result, "gas %s: no free volume here (%u of 16 slots free) or the record is full",
                  be_why_id(block), room);
        return result;
    }

    if (!be_def_whole_cell(def, shape)) {
        // Paint 0 means no colour was asked for, so the layers already in the cell keep theirs.
        if (paint == 0) paint = _edit_cell_paint(store, x, y, z);
        be_slots_fill_displace(store, x, y, z, ids, phases, block, phase, replace, paint, orientation, medium,
                               medium_phase, &result);
        return result;
    }

    int check = _edit_whole_check(def, block, shape, phase, replace, holds_liquid);
    if (check == EDIT_CHECK_REFUSE) return result;
    if (check == EDIT_CHECK_POUR) {
        // Shape units are slots and the pour is counted in 1/256 of a cell: 8 units of 16 each
        // pour 128, half a cell.
        be_liquid_land(store, x, y, z, block, CHUNK_PHASE_LIQUID, shapes_units(shape) * BE_SLOT_UNITS, medium,
                       medium_phase, &result);
        return result;
    }
    uint8_t marks[16];
    if (!_edit_slots_check(check, ids, phases, medium, marks, &result)) return result;
    be_liquid_plan_t liquid;
    // This plan and the gas plan can both fail, so both are made from the untouched cell. Moving
    // either below be_cell_write_whole would let a refusal leave a half-done edit.
    if (!be_liquid_way_plan(store, x, y, z, medium, ids, phases, marks, &liquid, &result)) return result;
    be_gas_plan_t gas;
    if (!be_gas_way_plan(store, x, y, z, medium, &gas)) {
        be_reason(&result, "its gas (%u species) has no face neighbour to go to", _edit_gas_species(store, x, y, z));
        return result;
    }
    be_cell_write_whole(store, x, y, z, block, shape, orientation, phase, paint);
    be_gas_way_apply(store, x, y, z, &gas, &result);
    be_liquid_way_apply(store, x, y, z, &liquid, medium, medium_phase, &result);
    result.ok = 1;
    return result;
}

block_edit_result_t block_edit_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t block,
                                   uint8_t shape, uint8_t orientation, uint8_t phase, uint16_t paint, bool replace,
                                   uint16_t medium, uint8_t medium_phase) {
    block_edit_result_t result =
        _edit_set(store, x, y, z, block, shape, orientation, phase, paint, replace, medium, medium_phase);
    // Placing the medium itself fills the cell with it again, so the vacuum mark goes. A refused
    // edit must leave the mark alone.
    if (result.ok && block == medium) chunk_store_gas_vacuum_set(store, x, y, z, false);
    return result;
}

block_edit_result_t block_edit_clear(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t medium,
                                     uint8_t medium_phase) {
    block_edit_result_t result = _edit_result(x, y, z);
    if (be_pos_refused(x, y, z, &result)) return result;
    if (!be_cell_loaded(store, x, y, z)) return result;
    chunk_store_block_set(store, x, y, z, be_empty_state(medium, medium_phase));
    // Layers and gas are held apart from the block word, so each is dropped as well; writing the
    // word alone would leave the old records on an emptied cell.
    chunk_store_strata_set(store, x, y, z, NULL, 0);
    chunk_store_gas_set(store, x, y, z, NULL, 0);
    // Keeps the emptied cell from counting as filled with the medium. With medium 0 there is
    // nothing to be empty of, so no mark is set.
    if (medium) chunk_store_gas_vacuum_set(store, x, y, z, true);
    chunk_store_touch(store, x, y, z);
    result.ok = 1;
    return result;
}

block_edit_result_t block_edit_gas_add(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t gas,
                                       uint16_t units, uint16_t medium) {
    block_edit_result_t result = _edit_result(x, y, z);
    if (be_pos_refused(x, y, z, &result)) return result;
    // Only whole slots of gas are accepted: 48 units pass, 40 are refused. None of the refusals in
    // this function after the position check sets a reason here.
    if (!store || gas == 0 || gas == medium || units == 0 || units > BE_GAS_UNITS_MAX || units % BE_SLOT_UNITS)
        return result;
    if (!blocks_def_by_id(gas)) return result;
    if (!be_gas_place(store, x, y, z, gas, units, be_cell_gas_room(store, x, y, z, medium))) return result;
    chunk_store_touch(store, x, y, z);
    result.ok = 1;
    return result;
}

// Puts one slot's worth of matter into a layered cell. A gas goes to the record; other matter
// changes local copies of the slots, and the cell is rebuilt from them once both plans have
// succeeded.
static block_edit_result_t _edit_layer_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t slot,
                                           uint16_t block, uint8_t phase, bool force, uint8_t orientation,
                                           uint16_t medium, uint8_t medium_phase) {
    block_edit_result_t result = _edit_result(x, y, z);
    if (be_pos_refused(x, y, z, &result)) return result;
    if (!store || block == 0 || slot < 1 || slot > BE_SLOTS || !blocks_def_by_id(block)) {
        be_reason(&result, "bad request (def %u, slot %u)", (unsigned)block, (unsigned)slot);
        return result;
    }
    if (!block_edit_is_layered(store, x, y, z)) {
        // An unloaded cell also fails the layered test, so its word is read only when loaded;
        // otherwise the reason is given for id 0.
        uint16_t cell = be_cell_loaded(store, x, y, z) ? block_word_id(chunk_store_block_get(store, x, y, z)) : 0;
        be_reason(&result, "the cell is not layered (%s, a whole block or unloaded)", be_why_id(cell));
        return result;
    }
    uint16_t ids[16];
    uint8_t phases[16];
    be_cell_slots(store, x, y, z, ids, phases);
    bool holds_liquid = be_slots_hold_liquid(ids, phases);

    if (phase == CHUNK_PHASE_GAS && block != medium) {
        uint32_t condensed = be_slots_condensed(ids, phases);
        // Gas shares the volume that condensed matter leaves: with 12 condensed slots, 4 remain as
        // room. The slot number plays no part for a gas.
        if (be_gas_place(store, x, y, z, block, BE_SLOT_UNITS, BE_SLOTS - condensed)) {
            chunk_store_touch(store, x, y, z);
            result.ok = 1;
            return result;
        }
        if (!force && holds_liquid) {
            be_gas_land(store, x, y, z, block, BE_SLOT_UNITS, medium, &result);
            return result;
        }
        be_reason(&result, "gas %s: no free volume (%u condensed slots) or the record is full", be_why_id(block),
                  condensed);
        return result;
    }

    int s = slot - 1;
    uint8_t marks[16] = {};
    // Force skips this whole block, so no slot is marked and liquid in the slot is overwritten,
    // not moved elsewhere.
    if (!force && !be_slot_free(ids[s], phases[s], medium)) {
        if (phases[s] != CHUNK_PHASE_LIQUID) {
            be_reason(&result, "slot %u holds %s %s", (unsigned)slot, be_why_phase(phases[s]), be_why_id(ids[s]));
            return result;
        }
        // Liquid placed onto the same liquid joins the body as one more slot of it instead of
        // displacing its own kind.
        if (ids[s] == block && phase == CHUNK_PHASE_LIQUID) {
            be_liquid_land(store, x, y, z, block, CHUNK_PHASE_LIQUID, BE_SLOT_UNITS, medium, medium_phase, &result);
            return result;
        }
        // Other gases have returned above, so a gas here is the medium, which may not push liquid
        // aside.
        if (phase == CHUNK_PHASE_GAS) {
            be_reason(&result, "slot %u holds liquid %s and a %s cannot displace it", (unsigned)slot,
                      be_why_id(ids[s]), be_why_phase(phase));
            return result;
        }
        marks[s] = 1;
    }
    be_liquid_plan_t liquid;
    if (!be_liquid_way_plan(store, x, y, z, medium, ids, phases, marks, &liquid, &result)) return result;
    // Must be settled before the new layer enters the arrays, or the cell would never look empty.
    bool was_empty = true;
    for (int i = 0; i < BE_SLOTS; i++)
        if (!be_slot_empty(ids[i], phases[i], medium)) was_empty = false;
    ids[s] = block;
    phases[s] = phase;
    // All layers of a cell share one orientation, so only the first layer sets it. The mask keeps
    // the turn id and drops the snap flag: 0x25 becomes 0x05.
    uint8_t cell_orientation = was_empty ? (uint8_t)(orientation & 0x1f) : _edit_cell_orientation(store, x, y, z);
    be_gas_plan_t gas = {};
    // Counted with the new layer in place. Going from 15 to 16 condensed slots leaves the gas no
    // volume and it must move out; going from 14 to 15 lets it stay, and the zeroed plan is
    // applied. A failure here has changed only the local arrays.
    if (be_slots_condensed(ids, phases) == BE_SLOTS && !be_gas_way_plan(store, x, y, z, medium, &gas)) {
        be_reason(&result, "the last free volume: its gas (%u species) has no face neighbour to go to",
                  _edit_gas_species(store, x, y, z));
        return result;
    }
    be_cell_from_slots(store, x, y, z, ids, phases, _edit_cell_paint(store, x, y, z), cell_orientation, medium,
                       medium_phase);
    be_gas_way_apply(store, x, y, z, &gas, &result);
    be_liquid_way_apply(store, x, y, z, &liquid, medium, medium_phase, &result);
    result.ok = 1;
    return result;
}

block_edit_result_t block_edit_layer_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t slot,
                                         uint16_t block, uint8_t phase, bool force, uint8_t orientation,
                                         uint16_t medium, uint8_t medium_phase) {
    block_edit_result_t result =
        _edit_layer_set(store, x, y, z, slot, block, phase, force, orientation, medium, medium_phase);
    // Follows the same rule as block_edit_set: a layer of the medium ends the vacuum, and only
    // when the edit went through.
    if (result.ok && block == medium) chunk_store_gas_vacuum_set(store, x, y, z, false);
    return result;
}

block_edit_result_t block_edit_layer_clear(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t slot,
                                           uint16_t medium, uint8_t medium_phase) {
    block_edit_result_t result = _edit_result(x, y, z);
    if (be_pos_refused(x, y, z, &result)) return result;
    if (slot < 1 || slot > BE_SLOTS || !block_edit_is_layered(store, x, y, z)) return result;
    uint16_t ids[16];
    uint8_t phases[16];
    be_cell_slots(store, x, y, z, ids, phases);
    // Clearing an empty slot is a refusal, so the caller has nothing to broadcast and the vacuum
    // mark is not touched.
    if (be_slot_empty(ids[slot - 1], phases[slot - 1], medium)) return result;
    ids[slot - 1] = 0;
    phases[slot - 1] = 0;
    // Paint and orientation belong to the cell, not to the layer, and are carried over into the
    // rebuilt cell.
    uint64_t word = chunk_store_block_get(store, x, y, z);
    be_cell_from_slots(store, x, y, z, ids, phases, block_word_paint(word), block_word_orientation(word), medium,
                       medium_phase);
    // The freed volume is left as vacuum and is not taken to have filled with the medium.
    if (medium) chunk_store_gas_vacuum_set(store, x, y, z, true);
    result.ok = 1;
    return result;
}

block_edit_result_t block_edit_layers_fill(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t block,
                                           uint8_t phase, bool replace, uint16_t medium, uint8_t medium_phase) {
    block_edit_result_t result = _edit_result(x, y, z);
    if (be_pos_refused(x, y, z, &result)) return result;
    if (block == 0 || !blocks_def_by_id(block) || !block_edit_is_layered(store, x, y, z)) return result;
    uint16_t ids[16];
    uint8_t phases[16];
    be_cell_slots(store, x, y, z, ids, phases);
    uint64_t word = chunk_store_block_get(store, x, y, z);
    // Condensed matter and the medium fill slots, with displacement. Any other gas adds one slot's
    // worth to the record below and leaves the slots as they are unless replace is set.
    if (phase != CHUNK_PHASE_GAS || block == medium) {
        be_slots_fill_displace(store, x, y, z, ids, phases, block, phase, replace, block_word_paint(word),
                               block_word_orientation(word), medium, medium_phase, &result);
        return result;
    }
    uint32_t room = replace ? BE_SLOTS : BE_SLOTS - be_slots_condensed(ids, phases);
    if (!be_gas_place(store, x, y, z, block, BE_SLOT_UNITS, room)) return result;
    // Reached only after the gas went in, so a refused gas never empties the cell.
    if (replace)
        be_cell_write_empty(store, x, y, z, medium, medium_phase);
    else
        chunk_store_touch(store, x, y, z);
    result.ok = 1;
    return result;
}

block_edit_result_t block_edit_fill_take(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t block,
                                         uint8_t slot_hint, uint16_t units, uint16_t *taken, uint16_t medium,
                                         uint8_t medium_phase) {
    block_edit_result_t result = _edit_result(x, y, z);
    if (be_pos_refused(x, y, z, &result)) return result;
    if (taken) *taken = 0;
    if (block == 0 || units == 0 || !block_edit_is_layered(store, x, y, z)) return result;
    be_xrun_t list[16];
    // The runs come bottom first and carry no height; a run's place follows from the amounts below
    // it. The search and the rebuild both rest on this.
    uint32_t n = be_cell_xruns(store, x, y, z, medium, list);
    int at = -1;
    if (slot_hint != 0) {
        // The hint becomes the height of that slot's lower edge in 1/256 of a cell. Slot 5 gives
        // 64; above a run of 48, a run of 32 spans 48 to 79 and is the one hit. It counts only
        // when it is of the asked block.
        uint32_t h = 16u * (slot_hint - 1u), bottom = 0;
        for (uint32_t i = 0; i < n && at < 0; i++) {
            if (list[i].block == block && h >= bottom && h < bottom + list[i].amount) at = (int)i;
            bottom += list[i].amount;
        }
    }
    // Runs from the top down when there was no hint or the hint hit other matter, so a wrong hint
    // still takes from the topmost run of the block.
    for (int i = (int)n - 1; i >= 0 && at < 0; i--)
        if (list[i].block == block) at = i;
    if (at < 0) return result;
    // One call takes from a single run, even if the cell holds more of the block in another. A
    // caller that needs the full amount must look at *taken.
    uint32_t take = list[at].amount < units ? list[at].amount : units;
    // Rounds down to whole slots: 40 becomes 32, and less than 16 becomes 0 and is refused. The
    // mask works because the slot size is a power of two.
    take &= ~(uint32_t)(BE_SLOT_UNITS - 1);
    if (take == 0) return result;
    list[at].amount = (uint16_t)(list[at].amount - take);
    // A used-up run is removed so the rebuild gets no entry of amount 0. For the topmost run the
    // move length is 0.
    if (list[at].amount == 0) {
        memmove(&list[at], &list[at + 1], (n - at - 1) * sizeof(be_xrun_t));
        n--;
    }
    uint64_t word = chunk_store_block_get(store, x, y, z);
    be_cell_from_xruns(store, x, y, z, list, n, block_word_paint(word), block_word_orientation(word), medium,
                       medium_phase);
    if (medium) chunk_store_gas_vacuum_set(store, x, y, z, true);
    if (taken) *taken = (uint16_t)take;
    result.ok = 1;
    return result;
}

// One coordinate moved by -1, 0 or 1. Cells come from the wire: at int32's
// ends, far beyond the world, the step stays put, and the edit is refused as
// beyond the world.
static int32_t _edit_step(int32_t v, int8_t d) {
    // Tested before adding, because signed overflow is undefined in C++.
    if ((d < 0 && v == INT32_MIN) || (d > 0 && v == INT32_MAX)) return v;
    return v + d;
}

// Neighbour across a face 0..5; a larger face keeps the cell.
static void _edit_face_step(uint8_t face, int32_t *x, int32_t *y, int32_t *z) {
    // Faces come in pairs, negative side first: 0 and 1 along y, 2 and 3 along z, 4 and 5 along x.
    static const int8_t steps[6][3] = {{0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}};
    if (face > 5) return;
    *x = _edit_step(*x, steps[face][0]);
    *y = _edit_step(*y, steps[face][1]);
    *z = _edit_step(*z, steps[face][2]);
}

static bool _edit_pick_ok(uint16_t id, uint8_t phase, uint16_t medium, bool solid) {
    // A solid may also aim at a liquid slot, since block_edit_layer_set then moves that liquid
    // out.
    return be_slot_free(id, phase, medium) || (solid && id != 0 && phase == CHUNK_PHASE_LIQUID);
}

// Gives the lowest fitting slot, or a fallback that need not fit, so callers that care must test
// it with _edit_pick_ok. With stone in slots 1 to 6 and liquid that is not free in 7 to 16, both a
// solid and a liquid get 7, but for the liquid it is only the fallback.
static uint8_t _edit_slot_pick(const uint16_t ids[16], const uint8_t phases[16], uint16_t medium, bool solid) {
    for (int i = 0; i < BE_SLOTS; i++)
        if (_edit_pick_ok(ids[i], phases[i], medium, solid)) return (uint8_t)(i + 1);
    if (solid) return 1;
    for (int i = 0; i < BE_SLOTS; i++)
        if (ids[i] != 0 && phases[i] == CHUNK_PHASE_LIQUID) return (uint8_t)(i + 1);
    return 1;
}

// Tries the hit cell first when it is layered and has a fitting slot; otherwise the placement goes
// to the neighbour across the face. It only reads the store.
block_edit_target_t block_edit_place_resolve(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t face,
                                             uint16_t medium, bool solid) {
    block_edit_target_t target = {x, y, z, 1, orient_axis_from_face(face)};
    uint16_t ids[16];
    uint8_t phases[16];
    if (block_edit_is_layered(store, x, y, z)) {
        be_cell_slots(store, x, y, z, ids, phases);
        uint8_t slot = _edit_slot_pick(ids, phases, medium, solid);
        // The pick may be a fallback, so it is tested again; a cell without a fitting slot sends
        // the placement on to the neighbour.
        if (_edit_pick_ok(ids[slot - 1], phases[slot - 1], medium, solid)) {
            target.slot = slot;
            return target;
        }
    }
    _edit_face_step(face, &target.x, &target.y, &target.z);
    be_cell_slots(store, target.x, target.y, target.z, ids, phases);
    // A neighbour that already holds matter keeps its orientation, as its layers share one. Only a
    // free one gets the axis of the hit face.
    for (int i = 0; i < BE_SLOTS; i++)
        if (!be_slot_free(ids[i], phases[i], medium)) {
            target.orientation = _edit_cell_orientation(store, target.x, target.y, target.z);
            break;
        }
    // Not tested this time: the target may be a full cell, and it is left to the edit itself to
    // refuse it.
    target.slot = _edit_slot_pick(ids, phases, medium, solid);
    return target;
}

uint32_t block_edit_place_cost(const block_def_t *def, uint8_t shape) {
    if (!def) return 0;
    // A layered block of 8 shape units costs 8, while the same block unshaped costs 1, although it
    // fills the cell.
    if (def->kind == BLOCK_KIND_STRATA && shape != 0) return shapes_units(shape);
    return 1;
}

uint8_t block_edit_harvest_slot(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t slot_hint,
                                uint16_t medium) {
    uint16_t ids[16];
    uint8_t phases[16];
    be_cell_slots(store, x, y, z, ids, phases);
    int top = -1;
    // Searches from the top down, so gaps lower in the cell do not matter.
    for (int i = BE_SLOTS - 1; i >= 0 && top < 0; i--)
        if (!be_slot_empty(ids[i], phases[i], medium)) top = i;
    if (top < 0) return 0;
    // The bound on top comes before the array read, so a hint beyond 16 never indexes past the
    // arrays. Such a hint, or one on an empty slot, falls back to the topmost matter.
    if (slot_hint >= 1 && slot_hint - 1 <= top && !be_slot_empty(ids[slot_hint - 1], phases[slot_hint - 1], medium))
        return slot_hint;
    return (uint8_t)(top + 1);
}
