// Displacement of liquid and gas: gas records, the bounded room search around
// a liquid body, liquid plans and their application, pouring and fills.
#include "world/block_edit_displace.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "world/chunk_layers.h"

// Moves liquid and gas out of the way of an edit and pours new matter into nearby cells. A bounded
// search spreads from the edited cell through connected liquid and collects cells with room; plans
// record what must move, and the apply steps carry it out after the cell has been written. That
// order matters: planning can refuse while the cell is still untouched, and liquid is moved by
// comparing the amounts before and after the write. Each cell that receives liquid is filled
// through block_edit_fill_add, which works in whole slots of 16 units. Units that find no place
// are added to a per-thread tally.
#define DISPLACE_TAG "Chunk"

// The order is a tie-breaker: +y comes first and -y last, so the search offers cells in this order
// and be_gas_way_plan keeps the earlier of two equal neighbours.
const int8_t BE_NEIGHBOURS[6][3] = {{0, 1, 0}, {-1, 0, 0}, {1, 0, 0}, {0, 0, -1}, {0, 0, 1}, {0, -1, 0}};

// Filled by be_liquid_way_apply and be_liquid_land. It is per thread, so it has to be taken on the
// thread that made the edit.
static thread_local uint32_t t_units_lost;

// Taking resets the tally, so a second call returns 0 unless more units were lost in between.
uint32_t block_edit_units_lost_take(void) {
    uint32_t n = t_units_lost;
    t_units_lost = 0;
    return n;
}

void be_reason(block_edit_result_t *result, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    core_vsnprintf(result->reason, sizeof(result->reason), format, arguments);
    va_end(arguments);
}

void be_result_cell_add(block_edit_result_t *result, int32_t x, int32_t y, int32_t z) {
    for (uint32_t i = 0; i < result->cell_count; i++)
        if (result->cells[i].x == x && result->cells[i].y == y && result->cells[i].z == z) return;
    // Cells past the limit are left out silently and the edit goes on, so a full list may not name
    // every changed cell.
    if (result->cell_count >= BLOCK_EDIT_CELLS_MAX) return;
    result->cells[result->cell_count++] = {x, y, z};
}

static uint32_t _gas_total(const cell_gas_t *gas) {
    uint32_t total = 0;
    for (uint32_t i = 0; i < gas->count && i < CHUNK_GAS_SPECIES_MAX; i++) total += gas->species[i].amount;
    return total;
}

bool be_gas_place(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t gas, uint32_t units,
                  uint32_t room) {
    // Room is tested just for being nonzero; how much gas fits is decided by the unit limit below
    // and not by the number of free slots.
    if (room == 0 || units == 0 || gas == 0) return false;
    cell_gas_t record = {};
    if (!chunk_store_gas_get(store, x, y, z, &record)) record.count = 0;
    // Gas is placed whole or not at all, never in part.
    if (_gas_total(&record) + units > BE_GAS_UNITS_MAX) return false;
    cell_gas_species_t pairs[CHUNK_GAS_SPECIES_MAX + 1];
    uint32_t n = 0;
    for (uint32_t i = 0; i < record.count && i < CHUNK_GAS_SPECIES_MAX; i++) {
        if (record.species[i].block == gas && record.species[i].amount + units > 65535u) return false;
        pairs[n++] = record.species[i];
    }
    // The new gas is added as its own pair even if the record already has that species, hence the
    // one extra array entry. The store's answer is handed back to the caller.
    pairs[n++] = {gas, (uint16_t)units};
    return chunk_store_gas_set(store, x, y, z, pairs, n);
}

// Whether the species of `ours` fit beside the neighbour's record.
static bool _gas_merge_fits(const cell_gas_t *theirs, const cell_gas_t *ours) {
    // Counts the union of both species lists, starting from the neighbour's and adding those it
    // lacks.
    uint32_t species = theirs->count;
    for (uint32_t i = 0; i < ours->count && i < CHUNK_GAS_SPECIES_MAX; i++) {
        bool found = false;
        for (uint32_t j = 0; j < theirs->count && j < CHUNK_GAS_SPECIES_MAX; j++)
            if (theirs->species[j].block == ours->species[i].block) {
                found = true;
                // A shared species must still fit a 16-bit amount after the merge: 40000 and 30000
                // make 70000 and are refused.
                if ((uint32_t)theirs->species[j].amount + ours->species[i].amount > 65535u) return false;
            }
        if (!found) species++;
    }
    return species <= CHUNK_GAS_SPECIES_MAX;
}

bool be_gas_way_plan(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t medium, be_gas_plan_t *plan) {
    memset(plan, 0, sizeof(*plan));
    // True with move left at 0 means there is no gas to move, and be_gas_way_apply then does
    // nothing.
    if (!chunk_store_gas_get(store, x, y, z, &plan->gas) || plan->gas.count == 0) return true;
    // Set before a neighbour is found, so after a false return the flag is still 1. A caller that
    // goes on anyway must clear it, as block_edit_fill_add does.
    plan->move = 1;
    uint32_t total = _gas_total(&plan->gas);
    bool chosen = false;
    float best = 0.0f;
    for (const int8_t *d : BE_NEIGHBOURS) {
        int32_t nx = x + d[0], ny = y + d[1], nz = z + d[2];
        uint32_t room = be_cell_gas_room(store, nx, ny, nz, medium);
        if (room == 0) continue;
        cell_gas_t theirs = {};
        if (!chunk_store_gas_get(store, nx, ny, nz, &theirs)) theirs.count = 0;
        uint32_t their_total = _gas_total(&theirs);
        // One neighbour has to take the whole record, as the gas is not split between several.
        if (their_total + total > BE_GAS_UNITS_MAX || !_gas_merge_fits(&theirs, &plan->gas)) continue;
        // Ranks neighbours by gas units per free slot, lower being better. 100 units in 4 slots
        // score 25, while 120 units in 16 slots score 7.5 and win.
        float score = (float)their_total / (float)room;
        if (!chosen || score < best) {
            chosen = true;
            best = score;
            plan->x = nx;
            plan->y = ny;
            plan->z = nz;
        }
    }
    return chosen;
}

void be_gas_way_apply(chunk_store_t *store, int32_t x, int32_t y, int32_t z, const be_gas_plan_t *plan,
                      block_edit_result_t *result) {
    if (!plan->move) return;
    cell_gas_t theirs = {};
    // The neighbour's record is read again, as the plan stores just its position and the gas of
    // the edited cell.
    if (!chunk_store_gas_get(store, plan->x, plan->y, plan->z, &theirs)) theirs.count = 0;
    cell_gas_species_t pairs[2 * CHUNK_GAS_SPECIES_MAX];
    uint32_t n = 0;
    for (uint32_t i = 0; i < theirs.count && i < CHUNK_GAS_SPECIES_MAX; i++) pairs[n++] = theirs.species[i];
    for (uint32_t i = 0; i < plan->gas.count && i < CHUNK_GAS_SPECIES_MAX; i++) pairs[n++] = plan->gas.species[i];
    // The cell keeps its record when the neighbour cannot take it (memory),
    // rather than losing the gas.
    if (!chunk_store_gas_set(store, plan->x, plan->y, plan->z, pairs, n)) {
        logger_log(LOG_WARN, DISPLACE_TAG, "Gas of %d %d %d could not move to %d %d %d", x, y, z, plan->x, plan->y,
                   plan->z);
        return;
    }
    // Cleared only once the neighbour has accepted the merged list, so the gas is not held by
    // neither cell if that write fails.
    chunk_store_gas_set(store, x, y, z, NULL, 0);
    chunk_store_touch(store, plan->x, plan->y, plan->z);
    result->gas_moved = 1;
    result->gas_x = plan->x;
    result->gas_y = plan->y;
    result->gas_z = plan->z;
}

// Free whole slots a layered, bottom-stacked cell offers to poured liquid.
static uint32_t _search_room(const chunk_t *chunk, uint32_t cell, uint64_t word, const chunk_cell_run_t *runs,
                             uint32_t run_count, uint16_t medium) {
    uint16_t id = block_word_id(word);
    if (id != 0) {
        const block_def_t *def = blocks_def_by_id(id);
        if (!def || def->kind != BLOCK_KIND_STRATA || block_word_shape(word) != 0) return 0;
    }
    // A cell with either of the two low orientation bits set offers no room, as poured liquid is
    // stacked from the bottom.
    if ((block_word_orientation(word) & 3) != 0) return 0;
    be_xrun_t list[16];
    uint32_t n = be_runs_xruns(runs, run_count, medium, list);
    // Sixteen entries leave no place for another run, and block_edit_fill_add would refuse a new
    // kind of matter there.
    if (n > 15) return 0;
    bool has_gas = chunk_gas_get(chunk, cell, NULL);
    uint32_t total = 0;
    for (uint32_t i = 0; i < n; i++) total += list[i].amount;
    if (total >= BE_CELL_UNITS) return 0;
    // A cell with gas keeps one slot back for it. With 200 units of matter and gas, 40 remain and
    // round down to 32; without gas, 56 round down to 48. The signed type matters, since 250 units
    // with gas give -10, which becomes 0.
    int32_t room = BE_CELL_UNITS - (int32_t)total - (has_gas ? BE_SLOT_UNITS : 0);
    if (room < 0) room = 0;
    return (uint32_t)room & ~(uint32_t)(BE_SLOT_UNITS - 1);
}

// Whether some slot of the runs holds liquid (as be_runs_slots would show it),
// without building the slots.
static bool _runs_hold_liquid(const chunk_cell_run_t *runs, uint32_t count) {
    uint16_t before = 0, kept_top = 0;
    for (uint32_t i = 0; i < count; i++) {
        const chunk_cell_run_t &r = runs[i];
        if (r.top > before && r.top > kept_top) {
            // Rounds the run's bottom up to the first slot floor it could cover. A run from 20 to
            // 30 has its next floor at 32 and shows in no slot, while one from 20 to 40 covers 32
            // and counts.
            uint32_t first_slot = ((uint32_t)kept_top + BE_SLOT_UNITS - 1) & ~(uint32_t)(BE_SLOT_UNITS - 1);
            if (r.block != 0 && r.phase == CHUNK_PHASE_LIQUID && first_slot < r.top && first_slot < BE_CELL_UNITS)
                return true;
            kept_top = r.top;
        }
        before = r.top;
    }
    return false;
}

// Breadth-first search in which liquid cells carry the search on, while any visited cell with room
// can become a target. A false return may still leave usable targets in the plan, and be_gas_land
// relies on that. When memory runs out it returns false with nothing found.
bool be_liquid_way_search(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t medium, uint32_t needed,
                          be_liquid_plan_t *plan, bool gas) {
    plan->target_count = 0;
    plan->needed = needed;
    plan->found = 0;
    plan->searched = 0;
    uint8_t *visited = (uint8_t *)mem_calloc_q((BE_SEARCH_CELLS + 7) / 8, 1);
    block_edit_cell_t *queue = (block_edit_cell_t *)mem_calloc_q(BE_SEARCH_CELLS, sizeof(block_edit_cell_t));
    if (!visited || !queue) {
        mem_free_q(visited);
        mem_free_q(queue);
        return false;
    }
    // Numbers the cells of the search box from its lowest corner, x running fastest. The offset by
    // the reach makes the indices start at 0.
    auto bit = [](int32_t dx, int32_t dy, int32_t dz) {
        return (uint32_t)((dx + BLOCK_EDIT_REACH) + BE_SEARCH_SIDE * ((dy + BLOCK_EDIT_REACH) +
                                                                       BE_SEARCH_SIDE * (dz + BLOCK_EDIT_REACH)));
    };
    uint32_t head = 0, tail = 0;
    uint32_t start = bit(0, 0, 0);
    // Marking the start as visited keeps the edited cell from being offered as a target for its
    // own liquid.
    visited[start >> 3] |= (uint8_t)(1u << (start & 7));
    queue[tail++] = {x, y, z};
    bool done = needed == 0;
    while (!done && head < tail) {
        block_edit_cell_t c = queue[head++];
        for (const int8_t *d : BE_NEIGHBOURS) {
            int32_t nx = c.x + d[0], ny = c.y + d[1], nz = c.z + d[2];
            int32_t dx = nx - x, dy = ny - y, dz = nz - z;
            // Must come before the index is computed, as an offset outside the box would give a
            // wrong or out-of-range bit.
            if (abs(dx) > BLOCK_EDIT_REACH || abs(dy) > BLOCK_EDIT_REACH || abs(dz) > BLOCK_EDIT_REACH) continue;
            uint32_t b = bit(dx, dy, dz);
            if (visited[b >> 3] & (1u << (b & 7))) continue;
            // Marked on first sight, whether or not the cell is of use, so no cell enters the
            // queue twice and the queue needs no more entries than the box has cells.
            visited[b >> 3] |= (uint8_t)(1u << (b & 7));
            // One chunk lookup and one palette read per cell: this loop is the
            // cost of a displacing edit.
            const chunk_t *chunk = chunk_store_get(store, chunk_coord_of(nx), chunk_coord_of(ny), chunk_coord_of(nz));
            // A missing chunk ends the search in that direction.
            if (!chunk) continue;
            uint32_t lx = chunk_local_of(nx), ly = chunk_local_of(ny), lz = chunk_local_of(nz);
            chunk_cell_desc_t desc;
            ck_cell_desc(&desc, chunk, lx, ly, lz);
            uint64_t word = desc.word;
            chunk_cell_run_t runs[CHUNK_RUNS_MAX];
            uint32_t run_count = 0;
            // The runs are rebuilt from the descriptor in stored order: the bottom run from the
            // word, unless its id is 0, then the strata above it.
            if (block_word_id(word))
                runs[run_count++] = {block_word_id(word), block_word_top(word), block_word_phase(word)};
            for (uint32_t i = 0; i < desc.strata_count && run_count < CHUNK_RUNS_MAX; i++)
                runs[run_count++] = desc.strata[i];
            uint32_t room = 0;
            // For gas each cell counts as 1, not as its number of units, so the needed value is
            // then a number of candidate cells.
            if (gas)
                room = be_cell_gas_room(store, nx, ny, nz, medium) > 0 ? 1 : 0;
            else {
                room = _search_room(chunk, chunk_cell_index(lx, ly, lz), word, runs, run_count, medium);
                if (room < BE_SLOT_UNITS) room = 0;
            }
            if (room) {
                plan->targets[plan->target_count++] = {nx, ny, nz};
                plan->found += room;
            }
            // Cells without liquid are not searched further, so displaced matter stays next to the
            // connected body. A liquid cell with space above it can be both a target and a step on
            // the way.
            if (_runs_hold_liquid(runs, run_count)) queue[tail++] = {nx, ny, nz};
            // Tested after each neighbour, not after each ring, so the target list stops at its
            // limit.
            if (plan->target_count >= BLOCK_EDIT_CELLS_MAX || plan->found >= needed) {
                done = true;
                break;
            }
        }
    }
    // The number of cells queued, including the start and those not yet expanded when the search
    // stopped.
    plan->searched = tail;
    mem_free_q(visited);
    mem_free_q(queue);
    return plan->found >= needed;
}

// Adds up separate runs of the same kind, as one liquid may lie both below and above another
// layer.
static uint16_t _xruns_amount(const be_xrun_t *list, uint32_t n, uint16_t id, uint8_t phase) {
    uint32_t amount = 0;
    for (uint32_t i = 0; i < n; i++)
        if (list[i].block == id && list[i].phase == phase) amount += list[i].amount;
    return (uint16_t)amount;
}

// Takes the reach as an int and then three unsigned counts, in the order of the text.
#define BE_NO_ROOM_TEXT "no room for the displaced liquid within %d cells (need %u, found %u in %u liquid cells)"

// Must run before the cell is written, because it records the amounts that be_liquid_way_apply
// later compares with. It changes nothing in the store.
bool be_liquid_way_plan(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t medium,
                        const uint16_t ids[16], const uint8_t phases[16], const uint8_t marks[16],
                        be_liquid_plan_t *plan, block_edit_result_t *result) {
    memset(plan, 0, sizeof(*plan));
    be_xrun_t list[16];
    uint32_t n = be_cell_xruns(store, x, y, z, medium, list);
    for (int i = 0; i < BE_SLOTS; i++) {
        if (!marks[i]) continue;
        // The need is counted in whole marked slots, while the amounts per kind below are exact
        // units.
        plan->needed += BE_SLOT_UNITS;
        uint32_t k = 0;
        while (k < plan->kind_count && !(plan->kind_ids[k] == ids[i] && plan->kind_phases[k] == phases[i])) k++;
        if (k < plan->kind_count) continue;
        if (k == BE_KINDS_MAX) {
            // With more than BE_KINDS_MAX kinds nothing is searched. The plan is emptied so that
            // no half-filled list of kinds remains, and the reason shows zero counts.
            memset(plan, 0, sizeof(*plan));
            be_reason(result, BE_NO_ROOM_TEXT, BLOCK_EDIT_REACH, 0u, 0u, 0u);
            return false;
        }
        plan->kind_ids[k] = ids[i];
        plan->kind_phases[k] = phases[i];
        // The amount of this kind in the whole cell, not just in the marked slots, so that
        // unmarked remains cancel out in the later comparison.
        plan->kind_amounts[k] = _xruns_amount(list, n, ids[i], phases[i]);
        plan->kind_count++;
    }
    if (plan->needed == 0) return true;
    if (!be_liquid_way_search(store, x, y, z, medium, plan->needed, plan, false)) {
        be_reason(result, BE_NO_ROOM_TEXT, BLOCK_EDIT_REACH, plan->needed, plan->found, plan->searched);
        return false;
    }
    return true;
}

// Must run after the cell has been written. It moves what has gone missing since the plan: 64
// units of a liquid before and 16 now leave 48 to place.
uint32_t be_liquid_way_apply(chunk_store_t *store, int32_t x, int32_t y, int32_t z, const be_liquid_plan_t *plan,
                             uint16_t medium, uint8_t medium_phase, block_edit_result_t *result) {
    be_xrun_t list[16];
    uint32_t n = be_cell_xruns(store, x, y, z, medium, list);
    uint32_t target = 0, lost = 0;
    for (uint32_t k = 0; k < plan->kind_count; k++) {
        uint16_t now = _xruns_amount(list, n, plan->kind_ids[k], plan->kind_phases[k]);
        if (plan->kind_amounts[k] <= now) continue;
        uint32_t left = plan->kind_amounts[k] - now;
        // The target index carries over from kind to kind, so a second liquid starts at the cell
        // where the first one stopped.
        while (left > 0 && target < plan->target_count) {
            const block_edit_cell_t &t = plan->targets[target];
            uint16_t ask = (uint16_t)(left > 65535u ? 65535u : left);
            uint16_t added = 0;
            block_edit_result_t r = block_edit_fill_add(store, t.x, t.y, t.z, plan->kind_ids[k],
                                                        plan->kind_phases[k], ask, &added, medium, medium_phase);
            if (r.ok && added > 0) {
                left -= added;
                be_result_cell_add(result, t.x, t.y, t.z);
            }
            // Goes on when a target refuses or takes less than asked; otherwise the next kind may
            // still use it. Fills are whole slots, so of 40 units one cell takes at most 32 and
            // the last 8, too few for a slot, end up in the lost count.
            if (!r.ok || added < ask) target++;
        }
        if (left > 0) {
            lost += left;
            logger_log(LOG_INFO, DISPLACE_TAG, "Displaced %u units of %s near %d %d %d found no cell and are lost",
                       left, be_why_id(plan->kind_ids[k]), x, y, z);
        }
    }
    t_units_lost += lost;
    return lost;
}

bool be_pos_refused(int32_t x, int32_t y, int32_t z, block_edit_result_t *result) {
    // Note the sense: true means the position is refused. The throttle below is shared by all
    // callers, while the reason is written for each call that passes a result.
    if (chunk_world_pos_ok(x, y, z)) return false;
    static log_throttle_t throttle;
    logger_log_throttled(&throttle, 5000, LOG_ERROR, "Chunk",
                         "Edit at %d %d %d refused: cells beyond +-%d would alias in 21-bit position keys", x, y, z,
                         CHUNK_WORLD_LIMIT);
    if (result) be_reason(result, "beyond the world's +-%d cell limit", CHUNK_WORLD_LIMIT);
    return true;
}

bool be_gas_land(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t gas, uint32_t units,
                 uint16_t medium, block_edit_result_t *result) {
    be_liquid_plan_t plan;
    // The return value is ignored on purpose, since even a few targets are worth trying. In gas
    // mode BE_SLOT_UNITS asks for up to 16 candidate cells, not for 16 units.
    be_liquid_way_search(store, x, y, z, medium, BE_SLOT_UNITS, &plan, true);
    for (uint32_t i = 0; i < plan.target_count; i++) {
        const block_edit_cell_t &t = plan.targets[i];
        // The whole amount must fit one cell; if it is refused, the next target is tried with the
        // same amount.
        if (be_gas_place(store, t.x, t.y, t.z, gas, units, be_cell_gas_room(store, t.x, t.y, t.z, medium))) {
            chunk_store_touch(store, t.x, t.y, t.z);
            // Drops cells noted earlier, so the result names just the cell that took the gas.
            result->cell_count = 0;
            be_result_cell_add(result, t.x, t.y, t.z);
            result->ok = 1;
            return true;
        }
    }
    be_reason(result, "gas %s: no cell within %d of the liquid it was put in can take it (%u tried of %u liquid cells)",
              be_why_id(gas), BLOCK_EDIT_REACH, (unsigned)plan.target_count, plan.searched);
    return false;
}

bool be_liquid_land(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t block, uint8_t phase,
                    uint32_t units, uint16_t medium, uint8_t medium_phase, block_edit_result_t *result) {
    be_liquid_plan_t plan;
    // Room for all the units has to be found before anything is poured, so a refusal leaves the
    // store unchanged.
    if (!be_liquid_way_search(store, x, y, z, medium, units, &plan, false)) {
        be_reason(result, "the liquid body has no room for %u units of %s within %d cells (found %u in %u liquid cells)",
                  units, be_why_id(block), BLOCK_EDIT_REACH, plan.found, plan.searched);
        return false;
    }
    uint32_t left = units;
    // Each target is asked once for all that is left, and the remainder passes to the next one.
    for (uint32_t i = 0; i < plan.target_count && left > 0; i++) {
        const block_edit_cell_t &t = plan.targets[i];
        uint16_t added = 0;
        uint16_t ask = (uint16_t)(left > 65535u ? 65535u : left);
        block_edit_result_t r = block_edit_fill_add(store, t.x, t.y, t.z, block, phase, ask, &added, medium,
                                                    medium_phase);
        if (r.ok && added > 0) {
            left -= added;
            be_result_cell_add(result, t.x, t.y, t.z);
        }
    }
    // Leftovers are possible even after a successful search, because fills are whole slots: 40
    // units into a single target place 32. The pour still counts as done, and the other 8 go to
    // the tally.
    if (left > 0) {
        t_units_lost += left;
        logger_log(LOG_INFO, DISPLACE_TAG, "Poured %u units of %s near %d %d %d found no cell and are lost", left,
                   be_why_id(block), x, y, z);
    }
    result->ok = 1;
    return true;
}

static uint32_t _be_free_slots(const uint16_t ids[16], const uint8_t phases[16], uint16_t medium) {
    uint32_t free = 0;
    for (int i = 0; i < BE_SLOTS; i++) free += be_slot_free(ids[i], phases[i], medium) ? 1 : 0;
    return free;
}

bool be_slots_fill_commit(chunk_store_t *store, int32_t x, int32_t y, int32_t z, const uint16_t ids[16],
                          const uint8_t phases[16], uint16_t block, uint8_t phase, bool replace, uint16_t paint,
                          uint8_t orientation, uint16_t medium, uint8_t medium_phase, block_edit_result_t *result) {
    uint16_t next_ids[16];
    uint8_t next_phases[16];
    for (int i = 0; i < BE_SLOTS; i++) {
        // Without replace just the empty and replaceable slots take the block; other matter keeps
        // its slot.
        bool take = replace || be_slot_free(ids[i], phases[i], medium);
        next_ids[i] = take ? block : ids[i];
        next_phases[i] = take ? phase : phases[i];
    }
    be_gas_plan_t gas = {};
    // Gas has to leave only if no slot stays free of solid or liquid. Otherwise the plan is not
    // made, and its zeroed move flag turns the apply step into a no-op. A refusal here comes
    // before the first write.
    if (be_slots_condensed(next_ids, next_phases) == BE_SLOTS &&
        !be_gas_way_plan(store, x, y, z, medium, &gas))
        return false;
    // The mask keeps the turn id and drops the snap flag, which is used for whole cells.
    be_cell_from_slots(store, x, y, z, next_ids, next_phases, paint, orientation & 0x1f, medium, medium_phase);
    be_gas_way_apply(store, x, y, z, &gas, result);
    result->ok = 1;
    return true;
}

bool be_slots_fill_displace(chunk_store_t *store, int32_t x, int32_t y, int32_t z, const uint16_t ids[16],
                            const uint8_t phases[16], uint16_t block, uint8_t phase, bool replace, uint16_t paint,
                            uint8_t orientation, uint16_t medium, uint8_t medium_phase,
                            block_edit_result_t *result) {
    uint8_t marks[16] = {};
    bool any = false;
    // Liquid is pushed aside just by solid or liquid matter that is not floodable. With replace it
    // is overwritten instead and not moved.
    if (!replace && phase != CHUNK_PHASE_GAS && !block_edit_is_floodable(block, 0)) {
        for (int i = 0; i < BE_SLOTS; i++) {
            if (ids[i] == 0 || phases[i] != CHUNK_PHASE_LIQUID) continue;
            // A liquid does not displace itself; it merely fills the free slots around its own
            // kind.
            if (phase == CHUNK_PHASE_LIQUID && ids[i] == block) continue;
            marks[i] = 1;
            any = true;
        }
    }
    if (!any) {
        // With no free slot nothing would land but the paint and turn.
        if (!replace && _be_free_slots(ids, phases, medium) == 0) {
            be_reason(result, "no free volume here (0 of 16 slots free)");
            return false;
        }
        return be_slots_fill_commit(store, x, y, z, ids, phases, block, phase, replace, paint, orientation, medium,
                                    medium_phase, result);
    }
    be_liquid_plan_t plan;
    // Planned before the write, so that a lack of room leaves the cell as it was.
    if (!be_liquid_way_plan(store, x, y, z, medium, ids, phases, marks, &plan, result)) return false;
    uint16_t next_ids[16];
    uint8_t next_phases[16];
    for (int i = 0; i < BE_SLOTS; i++) {
        // Marked slots get the new block here, and the commit then fills the free ones too. With
        // stone in slots 0-3, water in 4-7 and nothing above, adding sand marks the water, needs
        // 64 units of room and leaves sand in 4-15.
        next_ids[i] = marks[i] ? block : ids[i];
        next_phases[i] = marks[i] ? phase : phases[i];
    }
    if (!be_slots_fill_commit(store, x, y, z, next_ids, next_phases, block, phase, false, paint, orientation, medium,
                              medium_phase, result))
        return false;
    // Comes last because it measures what the write removed, and because a failed commit must not
    // have moved any liquid. Units lost here do not undo the edit.
    be_liquid_way_apply(store, x, y, z, &plan, medium, medium_phase, result);
    return true;
}

// Adds matter on top of a layered cell and reports how much went in, which may be less than asked.
// On a refusal ok stays 0, added is 0 and the cell is unchanged.
block_edit_result_t block_edit_fill_add(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t block,
                                        uint8_t phase, uint16_t units, uint16_t *added, uint16_t medium,
                                        uint8_t medium_phase) {
    block_edit_result_t result = {};
    result.x = x;
    result.y = y;
    result.z = z;
    if (added) *added = 0;
    if (be_pos_refused(x, y, z, &result)) return result;
    if (!store || block == 0 || units == 0 || phase == CHUNK_PHASE_GAS || !blocks_def_by_id(block) ||
        !block_edit_is_layered(store, x, y, z))
        return result;
    be_xrun_t list[17];
    uint32_t n = be_cell_xruns(store, x, y, z, medium, list);
    uint32_t t = 0;
    for (uint32_t i = 0; i < n; i++) t += list[i].amount;
    if (t >= BE_CELL_UNITS) return result;
    uint32_t w = units < BE_CELL_UNITS - t ? units : BE_CELL_UNITS - t;
    // Cuts the amount to whole slots. With 200 units present and 100 asked, 56 would fit and 48
    // are added; fewer than 16 units add nothing.
    w &= ~(uint32_t)(BE_SLOT_UNITS - 1);
    if (w == 0) return result;
    be_gas_plan_t gas = {};
    if (t + w >= BE_CELL_UNITS && !be_gas_way_plan(store, x, y, z, medium, &gas)) {
        // When the gas has nowhere to go, the fill stops at 240 and leaves it the top slot. From
        // 192 units, a fill of 64 shrinks to 48; above 224 not even one slot could be added, so
        // the call refuses.
        if (t > 224) return result;
        w = (240 - t) & ~(uint32_t)(BE_SLOT_UNITS - 1);
        // The failed plan still has its move flag set, and applying it would send the gas to a
        // neighbour that was never chosen.
        gas.move = 0;
    }
    // Matter of the same kind thickens the top run, so a cell with 16 runs can still take more of
    // its topmost kind but not a new one.
    if (n && list[n - 1].block == block && list[n - 1].phase == phase) {
        list[n - 1].amount = (uint16_t)(list[n - 1].amount + w);
    } else {
        if (n == BE_SLOTS) return result;
        list[n++] = {block, phase, (uint16_t)w};
    }
    if (block == medium) chunk_store_gas_vacuum_set(store, x, y, z, false);
    // Paint and orientation are read from the old word and passed on, since the write builds a new
    // one.
    uint64_t word = chunk_store_block_get(store, x, y, z);
    be_cell_from_xruns(store, x, y, z, list, n, block_word_paint(word), block_word_orientation(word), medium,
                       medium_phase);
    // Follows the write, as in be_slots_fill_commit, so the gas leaves once the new matter is in
    // place.
    be_gas_way_apply(store, x, y, z, &gas, &result);
    if (added) *added = (uint16_t)w;
    result.ok = 1;
    return result;
}
