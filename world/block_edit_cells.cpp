// Cell volume slots: reading a cell's runs as slots or a matter list and
// writing either form back through the chunk store.
#include "world/block_edit_cells.h"

#include <cstring>

#include "content/shapes.h"
#include "world/chunk_layers.h"

// Converts a cell between its stored form, a block word for the bottom run plus strata for the
// runs above, and two working forms: 16 slots sampled at fixed heights, or a list of matter with
// exact amounts. Reads take the runs from the chunk store and derive either view, and writes stack
// matter from the bottom and fall back to the empty state when none is left. The medium's gas
// counts as emptiness in both directions. Each write sets the word and the strata together and
// then touches the cell. The tests at the end build on the slot view and the cell's gas record.
uint64_t be_empty_state(uint16_t medium, uint8_t medium_phase) {
    if (!medium) return 0;
    return (uint64_t)medium | ((uint64_t)(medium_phase & 3) << 62);
}

bool be_slot_empty(uint16_t id, uint8_t phase, uint16_t medium) {
    return id == 0 || (medium != 0 && id == medium && phase == CHUNK_PHASE_GAS);
}

bool be_slot_free(uint16_t id, uint8_t phase, uint16_t medium) {
    return be_slot_empty(id, phase, medium) || blocks_def_replaceable(id);
}

// The phase alone decides here, so a slot of gas counts as not condensed whether or not that gas
// is the medium.
uint32_t be_slots_condensed(const uint16_t ids[16], const uint8_t phases[16]) {
    uint32_t n = 0;
    for (int i = 0; i < BE_SLOTS; i++)
        if (ids[i] != 0 && phases[i] != CHUNK_PHASE_GAS) n++;
    return n;
}

bool be_slots_hold_liquid(const uint16_t ids[16], const uint8_t phases[16]) {
    for (int i = 0; i < BE_SLOTS; i++)
        if (ids[i] != 0 && phases[i] == CHUNK_PHASE_LIQUID) return true;
    return false;
}

// A nonzero shape decides before the definition is looked at. With shape 0 a null definition gives
// false, so an unknown block is not taken for a whole cell.
bool be_def_whole_cell(const block_def_t *def, uint8_t shape) {
    return shape != 0 || (def && def->kind != BLOCK_KIND_STRATA);
}

const char *be_why_id(uint16_t block) {
    if (block == 0) return "void";
    const block_def_t *def = blocks_def_by_id(block);
    return def && def->id ? def->id : "?";
}

const char *be_why_phase(uint8_t phase) {
    if (phase == CHUNK_PHASE_SOLID) return "solid";
    if (phase == CHUNK_PHASE_LIQUID) return "liquid";
    return "gas";
}

// Runs with volume: the first when its top is above 0, each later one when its
// top is above the top of the run just before it.
static uint32_t _cells_kept(const chunk_cell_run_t *runs, uint32_t count, uint16_t bottoms[16],
                            chunk_cell_run_t kept[16]) {
    uint32_t n = 0;
    uint16_t before = 0, kept_top = 0;
    for (uint32_t i = 0; i < count && i < CHUNK_RUNS_MAX; i++) {
        // Both tests are needed because tops may fall. With tops 100, 40, 60 the third run is
        // above its predecessor but still below 100, so it has no height of its own left and is
        // dropped.
        if (runs[i].top > before && runs[i].top > kept_top) {
            bottoms[n] = kept_top;
            kept[n++] = runs[i];
            kept_top = runs[i].top;
        }
        // Advances for dropped runs too, since the next run is compared with its direct
        // predecessor and not with the last kept one.
        before = runs[i].top;
    }
    return n;
}

// A slot shows the run found at its lowest unit. With tops 20 and 40, slots 0 and 1 (heights 0 and
// 16) show the first run and slot 2 (height 32) the second. A run that covers no slot floor, such
// as one from 18 to 30, does not appear, so this view can lose thin runs that be_runs_xruns keeps.
void be_runs_slots(const chunk_cell_run_t *runs, uint32_t count, uint16_t ids[16], uint8_t phases[16]) {
    memset(ids, 0, sizeof(uint16_t) * BE_SLOTS);
    memset(phases, 0, BE_SLOTS);
    uint16_t bottoms[16];
    chunk_cell_run_t kept[16];
    uint32_t n = _cells_kept(runs, count, bottoms, kept);
    uint32_t k = 0;
    for (uint32_t i = 0; i < BE_SLOTS; i++) {
        uint32_t h = i * BE_SLOT_UNITS;
        while (k < n && kept[k].top <= h) k++;
        // Slots above the last run keep the id 0 and phase 0 set by the memset.
        if (k == n) break;
        if (h >= bottoms[k]) {
            ids[i] = kept[k].block;
            phases[i] = kept[k].phase;
        }
    }
}

// A run's amount is its top minus the top of the run just below it in the
// list (with volume or not), the thickness physics reads from the same runs.
uint32_t be_runs_xruns(const chunk_cell_run_t *runs, uint32_t count, uint16_t medium, be_xrun_t out[16]) {
    uint32_t m = 0;
    uint16_t before = 0;
    for (uint32_t i = 0; i < count && i < CHUNK_RUNS_MAX; i++) {
        const chunk_cell_run_t &r = runs[i];
        // Skipped medium gas still raises the height below the next run. Medium gas up to 64 with
        // stone up to 96 gives one entry of 32 stone, not 96.
        if (r.top > before && !be_slot_empty(r.block, r.phase, medium)) {
            out[m].block = r.block;
            out[m].phase = r.phase;
            out[m].amount = (uint16_t)(r.top - before);
            m++;
        }
        before = r.top;
    }
    return m;
}

void be_cell_slots(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t ids[16], uint8_t phases[16]) {
    chunk_cell_run_t runs[CHUNK_RUNS_MAX];
    uint32_t count = chunk_store_cell_runs_get(store, x, y, z, runs);
    be_runs_slots(runs, count, ids, phases);
}

void block_edit_cell_slots(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t ids[16],
                           uint8_t phases[16]) {
    // On a null argument the arrays are left as they were, not zeroed.
    if (!store || !ids || !phases) return;
    be_cell_slots(store, x, y, z, ids, phases);
}

uint32_t be_cell_xruns(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t medium, be_xrun_t out[16]) {
    chunk_cell_run_t runs[CHUNK_RUNS_MAX];
    uint32_t count = chunk_store_cell_runs_get(store, x, y, z, runs);
    return be_runs_xruns(runs, count, medium, out);
}

static void _cells_write_empty(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t medium,
                               uint8_t medium_phase) {
    // The strata are cleared together with the word, or the upper runs of the former matter would
    // stay in the cell.
    chunk_store_block_set(store, x, y, z, be_empty_state(medium, medium_phase));
    chunk_store_strata_set(store, x, y, z, NULL, 0);
    chunk_store_touch(store, x, y, z);
}

// Writes runs given as {id, cumulative top, phase}, bottom first, count >= 1.
static void _cells_write_runs(chunk_store_t *store, int32_t x, int32_t y, int32_t z, const chunk_cell_run_t *runs,
                              uint32_t count, uint16_t paint, uint8_t orientation) {
    // The bottom run goes into the block word, so just the runs above it are strata, and those
    // past CHUNK_STRATA_MAX are dropped. A count of 0 would wrap around here, which is why both
    // callers handle the empty case first.
    uint32_t strata = count - 1;
    if (strata > CHUNK_STRATA_MAX) strata = CHUNK_STRATA_MAX;
    chunk_store_strata_set(store, x, y, z, runs + 1, strata);
    // A run that fills the cell is stored with top 0: 256 becomes 0, while 48 stays 48.
    uint16_t top = runs[0].top >= BE_CELL_UNITS ? 0 : runs[0].top;
    uint64_t word = block_word_make(runs[0].block, 0, orientation, runs[0].phase, top);
    chunk_store_block_set(store, x, y, z, block_word_with_paint(word, paint));
    chunk_store_touch(store, x, y, z);
}

void be_cell_from_slots(chunk_store_t *store, int32_t x, int32_t y, int32_t z, const uint16_t ids[16],
                        const uint8_t phases[16], uint16_t paint, uint8_t orientation, uint16_t medium,
                        uint8_t medium_phase) {
    chunk_cell_run_t runs[BE_SLOTS];
    uint32_t n = 0, filled = 0;
    for (int i = 0; i < BE_SLOTS; i++) {
        // Skipping without raising the filled count is what closes gaps. Slots of stone, nothing,
        // stone become one stone run with top 32, as the two halves also merge below.
        if (be_slot_empty(ids[i], phases[i], medium)) continue;
        filled++;
        if (n && runs[n - 1].block == ids[i] && runs[n - 1].phase == phases[i]) {
            runs[n - 1].top = (uint16_t)(filled * BE_SLOT_UNITS);
            continue;
        }
        runs[n].block = ids[i];
        runs[n].phase = phases[i];
        runs[n].top = (uint16_t)(filled * BE_SLOT_UNITS);
        n++;
    }
    if (!n) {
        _cells_write_empty(store, x, y, z, medium, medium_phase);
        return;
    }
    _cells_write_runs(store, x, y, z, runs, n, paint, orientation);
}

void be_cell_from_xruns(chunk_store_t *store, int32_t x, int32_t y, int32_t z, const be_xrun_t *list,
                        uint32_t count, uint16_t paint, uint8_t orientation, uint16_t medium, uint8_t medium_phase) {
    chunk_cell_run_t runs[BE_SLOTS];
    uint32_t n = 0, height = 0;
    // A null list, or one with just zero amounts, yields no runs and so writes the empty state.
    // Entries are not checked against the medium here; the list is expected to hold matter
    // already.
    for (uint32_t i = 0; list && i < count && height < BE_CELL_UNITS; i++) {
        if (list[i].amount == 0) continue;
        height += list[i].amount;
        // The entry that crosses the top is cut. Amounts 200 and 100 give tops 200 and 256, so 44
        // units of the second are dropped.
        if (height > BE_CELL_UNITS) height = BE_CELL_UNITS;
        if (n && runs[n - 1].block == list[i].block && runs[n - 1].phase == list[i].phase) {
            runs[n - 1].top = (uint16_t)height;
            continue;
        }
        // A seventeenth differing run ends the loop, and what follows is dropped. Entries of the
        // same kind as the sixteenth have already merged above.
        if (n == BE_SLOTS) break;
        runs[n].block = list[i].block;
        runs[n].phase = list[i].phase;
        runs[n].top = (uint16_t)height;
        n++;
    }
    if (!n) {
        _cells_write_empty(store, x, y, z, medium, medium_phase);
        return;
    }
    _cells_write_runs(store, x, y, z, runs, n, paint, orientation);
}

void be_cell_write_whole(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t block, uint8_t shape,
                         uint8_t orientation, uint8_t phase, uint16_t paint) {
    // The masks keep an oversized orientation, paint or phase from spilling into neighbouring
    // fields of the word.
    uint64_t word = (uint64_t)block | ((uint64_t)shape << 16) | ((uint64_t)(orientation & 0x3f) << 24) |
                    ((uint64_t)(paint & 0x1fff) << BLOCK_WORD_PAINT_SHIFT) | ((uint64_t)(phase & 3) << 62);
    chunk_store_block_set(store, x, y, z, word);
    chunk_store_strata_set(store, x, y, z, NULL, 0);
    chunk_store_touch(store, x, y, z);
}

void be_cell_write_empty(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t medium,
                         uint8_t medium_phase) {
    _cells_write_empty(store, x, y, z, medium, medium_phase);
}

bool be_cell_loaded(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    return store && chunk_store_cell_loaded(store, x, y, z);
}

uint32_t be_cell_gas_room(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t medium) {
    if (!be_cell_loaded(store, x, y, z)) return 0;
    uint64_t word = chunk_store_block_get(store, x, y, z);
    uint16_t id = block_word_id(word);
    // Id 0 means no room where there is a medium, and all 16 slots where there is none.
    if (id == 0) return medium ? 0 : 16;
    const block_def_t *def = blocks_def_by_id(id);
    if (block_word_shape(word) != 0 || !def || def->kind != BLOCK_KIND_STRATA) return 0;
    uint16_t ids[16];
    uint8_t phases[16];
    be_cell_slots(store, x, y, z, ids, phases);
    // Slots of any gas count as room. Five solid and three liquid slots leave 8.
    return BE_SLOTS - be_slots_condensed(ids, phases);
}

bool block_edit_is_layered(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    if (!be_cell_loaded(store, x, y, z)) return false;
    uint64_t word = chunk_store_block_get(store, x, y, z);
    uint16_t id = block_word_id(word);
    // An empty cell counts as layered, as runs can be written into it.
    if (id == 0) return true;
    const block_def_t *def = blocks_def_by_id(id);
    return def && def->kind == BLOCK_KIND_STRATA && block_word_shape(word) == 0;
}

bool block_edit_is_floodable(uint16_t block, uint8_t shape) {
    if (block == 0) return false;
    const block_def_t *def = blocks_def_by_id(block);
    if (!def || def->kind == BLOCK_KIND_VOID) return false;
    if (shape != 0) {
        uint32_t units = shapes_units(shape);
        // A shape must fill part of the cell, 1 to 15 units, to leave space for liquid. For shaped
        // blocks this decides alone, and the tag is not consulted.
        return units >= 1 && units <= 15;
    }
    return def->kind == BLOCK_KIND_MODELED && blocks_def_has_tag(block, "base:floodable");
}

bool block_edit_cell_free(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t medium) {
    uint16_t ids[16];
    uint8_t phases[16];
    be_cell_slots(store, x, y, z, ids, phases);
    // Liquid does not block the cell, but solid matter that is not replaceable does, as does a gas
    // that is neither the medium nor replaceable.
    for (int i = 0; i < BE_SLOTS; i++)
        if (!be_slot_free(ids[i], phases[i], medium) && phases[i] != CHUNK_PHASE_LIQUID) return false;
    return true;
}

uint16_t block_edit_gas_aim(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    cell_gas_t gas;
    if (!store || !chunk_store_gas_get(store, x, y, z, &gas)) return 0;
    uint16_t best = 0, amount = 0;
    // The largest amount wins and a tie keeps the earlier species: 5, 9, 9 picks the second. The
    // test on best accepts the first species even at amount 0.
    for (uint32_t i = 0; i < gas.count && i < CHUNK_GAS_SPECIES_MAX; i++)
        if (gas.species[i].amount > amount || best == 0) {
            best = gas.species[i].block;
            amount = gas.species[i].amount;
        }
    return best;
}

bool block_edit_cell_vacuum(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t medium) {
    if (!store || be_cell_gas_room(store, x, y, z, medium) == 0) return false;
    cell_gas_t gas;
    // An existing record without species means vacuum even inside a medium. Without a record the
    // cell is vacuum just where there is no medium.
    if (chunk_store_gas_get(store, x, y, z, &gas)) return gas.count == 0;
    return medium == 0;
}
