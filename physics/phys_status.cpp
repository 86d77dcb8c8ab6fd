// Cell statuses under physics. See phys_status.h.
#include "physics/phys_status.h"

#include "content/actions.h"

#include <cmath>
#include "content/blocks.h"
#include "content/crafting.h"
#include "content/shapes.h"
#include "content/statuses.h"
#include "engine/orient.h"
#include "physics/phys_actions.h"
#include "physics/phys_fire.h"
#include "physics/phys_gas.h"
#include "physics/phys_heat.h"
#include "physics/phys_kinetic.h"
#include "physics/phys_runs.h"
#include "physics/phys_temp.h"
#include "world/chunk_cells.h"

// Face normals in the physics face order.
static const int8_t _STATUS_FACE_NORMALS[6][3] = {
    {0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}, {0, 0, -1}, {0, 0, 1},
};

// Called after a change has been stored: it touches the chunk, then reads the block word and delta
// back from the store, so the callback gets the cell as it is now and not as the caller knew it.
// Without a callback the touch still happens.
static void _status_report(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint32_t kind,
                           phys_change_fn on_change, void *user)
{
    chunk_store_touch(store, x, y, z);
    if (on_change)
        on_change(user, x, y, z, chunk_store_block_get(store, x, y, z), phys_cell_delta(store, x, y, z), kind);
}

// Looks at the cell's block word first and reads the strata only when that does not settle it.
// Block 0 is skipped in both places. A mask of several bits matches when one of them is set, so
// this cannot tell whether all are.
bool phys_cell_any_run_flag(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t mask)
{
    if (!store)
        return false;
    uint16_t id = block_word_id(chunk_store_block_get(store, x, y, z));
    if (id != 0 && (blocks_sim_flags(id) & mask))
        return true;
    chunk_strata_t strata;
    if (!chunk_store_strata_get(store, x, y, z, &strata))
        return false;
    for (uint32_t i = 0; i < strata.count; i++)
        if (strata.runs[i].block != 0 && (blocks_sim_flags(strata.runs[i].block) & mask))
            return true;
    return false;
}

// Two kinds of solid block pass: one with a shape that fills 1 to 15 units, and a modelled block
// whose sim flags allow it. A shape of 8 units passes at once, while one of 0 or 16 units falls
// through to the flag test. An empty cell or a block in another phase fails.
bool physics_cell_floodable(chunk_store_t *store, int32_t x, int32_t y, int32_t z)
{
    if (!store)
        return false;
    uint64_t word = chunk_store_block_get(store, x, y, z);
    uint16_t id = block_word_id(word);
    if (id == 0 || block_word_phase(word) != PHYS_PHASE_SOLID)
        return false;
    uint8_t shape = block_word_shape(word);
    if (shape) {
        uint32_t units = shapes_units(shape);
        if (units >= 1 && units <= 15)
            return true;
    }
    const block_def_t *def = blocks_def_by_id(id);
    return def && def->kind == BLOCK_KIND_MODELED && (blocks_sim_flags(id) & BLOCK_SIM_FLOODABLE);
}

// Stores the wet status with matter as its block, and returns true only when the cell changed. The
// matter must carry the wetting flag and something in the cell must be able to get wet.
bool physics_cell_wet(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                      uint16_t matter, phys_change_fn on_change, void *user)
{
    uint16_t wet = status_wet_id();
    if (!store || !params || !matter || !wet || !(blocks_sim_flags(matter) & BLOCK_SIM_WETTING))
        return false;
    // Wetting again with the same matter ends here, so repeated calls do not touch the chunk or
    // call back. A different matter goes on and is stored.
    if (phys_cell_wet_def(store, x, y, z) == matter)
        return false;
    if (!phys_cell_any_run_flag(store, x, y, z, BLOCK_SIM_CAN_GET_WET))
        return false;
    if (!chunk_store_status_set(store, x, y, z, status_entry_t{wet, matter, 0.0f}))
        return false;
    _status_report(store, x, y, z, PHYS_CHANGE_STATUS, on_change, user);
    return true;
}

// The store's clear doubles as the test for having been wet: when it returns false nothing is
// reported and the caller sees no change.
bool physics_cell_dry(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                      phys_change_fn on_change, void *user)
{
    uint16_t wet = status_wet_id();
    if (!store || !params || !wet || !chunk_store_status_clear(store, x, y, z, wet))
        return false;
    _status_report(store, x, y, z, PHYS_CHANGE_STATUS, on_change, user);
    return true;
}

// Tries up to three cells: the given one, the one below, and the one two below when the cell
// between is floodable. Each is skipped if frozen, on its own account, so a frozen upper cell does
// not stop those under it. Results are dropped, as each successful wetting reports itself.
void phys_wet_spread(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                     uint16_t matter, phys_change_fn on_change, void *user)
{
    if (!store)
        return;
    if (physics_cell_frozen(store, x, y, z) == 0)
        physics_cell_wet(store, params, x, y, z, matter, on_change, user);
    if (physics_cell_frozen(store, x, y - 1, z) == 0)
        physics_cell_wet(store, params, x, y - 1, z, matter, on_change, user);
    if (physics_cell_floodable(store, x, y - 1, z) && physics_cell_frozen(store, x, y - 2, z) == 0)
        physics_cell_wet(store, params, x, y - 2, z, matter, on_change, user);
}

// Picks the matter to spread from the cell's exposed slot. A negative slot index means there is
// none, and must be ruled out before ids is indexed with it.
void physics_cell_wet_spread(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                             phys_change_fn on_change, void *user)
{
    if (!store || !params)
        return;
    uint16_t ids[PHYS_SLOTS], amounts[PHYS_SLOTS];
    uint8_t phases[PHYS_SLOTS];
    phys_cell_to_slots(store, params, x, y, z, ids, phases, amounts);
    int32_t top = phys_slots_exposed(ids);
    if (top >= 0 && (blocks_sim_flags(ids[top]) & BLOCK_SIM_WETTING))
        phys_wet_spread(store, params, x, y, z, ids[top], on_change, user);
}

// Whether some run of the cell is a block with the tag.
static bool _status_runs_tagged(const phys_run_t *runs, uint32_t count, const char *tag)
{
    for (uint32_t i = 0; i < count; i++)
        if (runs[i].matter != 0 && blocks_def_has_tag(runs[i].matter, tag))
            return true;
    return false;
}

// Drops the statuses whose ground is gone after the cell's contents changed: those whose required
// tag no run carries any more, and those carried by matter when none is left. True means the list
// was rewritten and reported.
bool physics_cell_status_settle(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                                int32_t z, phys_change_fn on_change, void *user)
{
    if (!store || !params)
        return false;
    status_list_t list{};
    if (!chunk_store_status_list_get(store, x, y, z, &list) || list.count == 0)
        return false;
    phys_run_t runs[PHYS_RUNS_MAX];
    uint32_t n = phys_cell_runs(store, x, y, z, runs, nullptr);
    // Gas and the surrounding medium do not count as matter here, so a cell holding nothing else
    // loses its matter-carried statuses.
    bool holds_matter = false;
    for (uint32_t i = 0; i < n && !holds_matter; i++)
        holds_matter = runs[i].matter != 0 && runs[i].phase != PHYS_PHASE_GAS &&
                       !phys_is_medium(params, runs[i].matter, runs[i].phase);
    status_list_t kept{};
    for (uint32_t i = 0; i < list.count; i++) {
        const status_entry_t &e = list.entries[i];
        const status_def_t *def = status_def_by_id(e.status);
        // A required tag decides alone: once it is found, the carry rule below is not asked. That
        // rule also spares statuses with bind_ref set, and a status without a definition is kept.
        if (def && def->requires_tag) {
            if (!_status_runs_tagged(runs, n, def->requires_tag))
                continue;
        } else if (def && def->carry == STATUS_CARRY_MATTER && !def->bind_ref && !holds_matter) {
            continue;
        }
        kept.entries[kept.count++] = e;
    }
    // Entries are only left out, never altered or added, so equal counts mean an identical list.
    // With three entries and one dropped, 2 differs from 3 and the shorter list is written.
    if (kept.count == list.count)
        return false;
    if (!chunk_store_status_list_set(store, x, y, z, &kept))
        return false;
    _status_report(store, x, y, z, PHYS_CHANGE_STATUS, on_change, user);
    return true;
}

// Burning and wet have their own rules and go through ignite and wet; other statuses are checked
// and stored here. Status 0 is refused first, so it can never match an id of 0 returned by the
// lookups below.
bool physics_cell_status_set(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                             status_entry_t entry, phys_change_fn on_change, void *user)
{
    if (!store || !params || entry.status == 0)
        return false;
    if (entry.status == status_burning_id()) {
        if (!physics_cell_ignite(store, params, x, y, z, entry.block, on_change, user))
            return false;
        // Runs after the ignition, since it reads the burning block back from the cell. A value of
        // zero or less leaves the burn as the ignition set it.
        if (entry.value > 0.0f)
            phys_cell_burn_set(store, x, y, z, phys_cell_burn_def(store, x, y, z), entry.value);
        return true;
    }
    if (entry.status == status_wet_id())
        return physics_cell_wet(store, params, x, y, z, entry.block, on_change, user);
    const status_def_t *def = status_def_by_id(entry.status);
    // A value that is not a number would be stored and saved, and would never
    // compare equal to itself.
    if (!def || !std::isfinite(entry.value))
        return false;
    // The same tag test as in physics_cell_status_settle, so a status accepted here is not dropped
    // by the next settle unless the runs change.
    if (def->requires_tag) {
        phys_run_t runs[PHYS_RUNS_MAX];
        uint32_t n = phys_cell_runs(store, x, y, z, runs, nullptr);
        if (!_status_runs_tagged(runs, n, def->requires_tag))
            return false;
    }
    // An entry equal in both block and value is no change, so nothing is stored or reported. A new
    // value for the same block does go through.
    status_entry_t old{};
    if (chunk_store_status_get(store, x, y, z, entry.status, &old) && old.block == entry.block &&
        old.value == entry.value)
        return false;
    if (!chunk_store_status_set(store, x, y, z, entry))
        return false;
    _status_report(store, x, y, z, PHYS_CHANGE_STATUS, on_change, user);
    return true;
}

// Mirrors the setter: burning is put out and wet is dried by their own functions, which report for
// themselves. Other statuses are cleared here, and one the store does not clear returns false with
// no report.
bool physics_cell_status_clear(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                               int32_t z, uint16_t status, phys_change_fn on_change, void *user)
{
    if (!store || !params || status == 0)
        return false;
    if (status == status_burning_id())
        return physics_cell_extinguish(store, params, x, y, z, on_change, user);
    if (status == status_wet_id())
        return physics_cell_dry(store, params, x, y, z, on_change, user);
    if (!chunk_store_status_clear(store, x, y, z, status))
        return false;
    _status_report(store, x, y, z, PHYS_CHANGE_STATUS, on_change, user);
    // A cell held still may have to move and exchange heat again.
    if (status == status_frozen_id())
        phys_wake_neighbours(store, x, y, z, CHUNK_TIER_MOTION | CHUNK_TIER_HEAT, true);
    return true;
}

// Turns the block in place and leaves the rest of its word alone. Only shaped blocks, and modelled
// blocks that have a placement, can turn.
bool physics_cell_rotate(chunk_store_t *store, int32_t x, int32_t y, int32_t z, int32_t face,
                         phys_change_fn on_change, void *user)
{
    if (!store)
        return false;
    uint64_t word = chunk_store_block_get(store, x, y, z);
    const block_def_t *def = blocks_def_by_id(block_word_id(word));
    if (!def)
        return false;
    bool shaped = block_word_shape(word) != 0;
    if (!shaped && (def->kind != BLOCK_KIND_MODELED || def->placement == BLOCK_PLACEMENT_NONE))
        return false;
    // The field is six bits wide and can hold up to 63, but only 0 to 23 are used as turns here; a
    // larger value starts from 0.
    uint8_t turn = block_word_orientation(word);
    if (turn > 23)
        turn = 0;
    // Shaped and axis-placed blocks turn about the normal of the given face. Others, or a face
    // outside 0 to 5, step the low two bits round and keep the upper ones: 5 becomes 6, and 7
    // becomes 4, not 8.
    uint8_t next;
    if ((shaped || def->placement == BLOCK_PLACEMENT_AXIS) && face >= 0 && face <= 5)
        next = orient_turn(turn, _STATUS_FACE_NORMALS[face]);
    else
        next = (uint8_t)((turn & ~3u) | ((turn + 1u) & 3u));
    // Compared with the stored orientation, not the corrected turn, so a stored value above 23 is
    // still replaced.
    if (next == block_word_orientation(word))
        return false;
    // Clears bits 24 to 29 and puts the new orientation there; shape, phase and id stay as they
    // were.
    uint64_t turned = (word & ~(0x3full << 24)) | ((uint64_t)next << 24);
    if (!chunk_store_block_set(store, x, y, z, turned))
        return false;
    _status_report(store, x, y, z, PHYS_CHANGE_BLOCK, on_change, user);
    return true;
}

// Applies the action's results in order, each to the cell as the one before left it. A result that
// changes nothing does not stop the rest, and true means at least one changed something.
bool physics_cell_action_modifiers(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                                   int32_t z, const action_def_t *action, uint16_t fuel, int32_t face,
                                   phys_change_fn on_change, void *user)
{
    if (!store || !params || !action)
        return false;
    bool any = false;
    for (uint32_t r = 0; r < action->result_count; r++) {
        const action_result_t *result = &action->results[r];
        bool changed = false;
        switch (result->modifier) {
        case ACTION_MODIFIER_IGNITE:
            changed = physics_cell_ignite(store, params, x, y, z, fuel, on_change, user);
            break;
        case ACTION_MODIFIER_EXTINGUISH:
            changed = physics_cell_extinguish(store, params, x, y, z, on_change, user);
            break;
        // The heat call returns an amount, not a flag; anything but exactly zero counts as a
        // change.
        case ACTION_MODIFIER_HEAT:
            changed = physics_cell_heat_add(store, params, x, y, z, result->amount, result->heat_limit, on_change,
                                            user) != 0.0f;
            break;
        // The status may refer to a block, 0 when none is named. An id of 0 is not passed on.
        case ACTION_MODIFIER_STATUS: {
            uint16_t status = status_id_get(result->status);
            uint16_t block = result->status_ref ? blocks_id_get(result->status_ref) : 0;
            changed = status != 0 && physics_cell_status_set(store, params, x, y, z,
                                                             status_entry_t{status, block, result->amount},
                                                             on_change, user);
            break;
        }
        // An id of 0 needs no test here, since the clear refuses it.
        case ACTION_MODIFIER_CLEAR_STATUS:
            changed = physics_cell_status_clear(store, params, x, y, z, status_id_find(result->status), on_change,
                                                user);
            break;
        case ACTION_MODIFIER_ROTATE:
            changed = physics_cell_rotate(store, x, y, z, face, on_change, user);
            break;
        default:
            break;
        }
        any = any || changed;
    }
    return any;
}

// Finds a run the action applies to, makes one chance roll, applies the modifiers and then, if the
// action consumes, uses up that matter. Nothing in the cell changes before the roll succeeds.
bool physics_cell_action_fire(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                              const action_def_t *action, const item_def_t *item, int32_t face,
                              phys_change_fn on_change, void *user)
{
    if (!store || !params || !action)
        return false;
    phys_run_t runs[PHYS_RUNS_MAX];
    uint32_t count = phys_cell_runs(store, x, y, z, runs, nullptr);
    if (count == 0)
        return false;
    float t = physics_cell_temperature(store, params, x, y, z);
    float pressure = physics_cell_pressure(store, params, x, y, z);
    int32_t target = -1;
    // Goes from the last run to the first and stops at the first match: with three runs it asks 2,
    // 1, 0. Empty runs and the medium are passed over, so the action cannot land on them.
    for (uint32_t i = count; i-- > 0 && target < 0;) {
        if (runs[i].matter == 0 || phys_is_medium(params, runs[i].matter, runs[i].phase))
            continue;
        action_ctx_t ctx{};
        ctx.item = item;
        ctx.temperature = t;
        ctx.pressure = pressure;
        ctx.phase = runs[i].phase;
        ctx.environment_known = 1;
        ctx.phase_known = 1;
        if (actions_block_applies(action, runs[i].matter, &ctx))
            target = (int32_t)i;
    }
    if (target < 0)
        return false;
    // The whole degrees become part of the roll's seed, so 300.2 and 300.7 give the same one.
    // Converting a float that is not finite or does not fit in 64 bits is undefined, so such
    // values count as 0; the bound lies just under 2^63, about 9.22e18.
    int64_t whole = std::isfinite(t) && std::fabs(t) < 9.0e18f ? (int64_t)t : 0;
    if (!phys_action_chance(action, x, y, z, (uint64_t)whole ^ PHYS_SEED_ACTION_FIRE))
        return false;
    // Copied out because runs is filled again below, and the matter is what the target is then
    // found by.
    uint16_t matter = runs[target].matter;
    bool changed = physics_cell_action_modifiers(store, params, x, y, z, action, matter, face, on_change, user);
    if (!action->consume)
        return changed;
    // Re-read: a modifier may have changed the cell.
    count = phys_cell_runs(store, x, y, z, runs, nullptr);
    // The old index may now point at another run, so the target is looked up again by its matter.
    // If the modifiers removed it, there is nothing left to consume and only their result is
    // returned.
    target = -1;
    for (uint32_t i = count; i-- > 0 && target < 0;)
        if (runs[i].matter == matter)
            target = (int32_t)i;
    if (target < 0)
        return changed;
    // A modelled block goes into the consume step as thickness 16, whatever its run said. This
    // changes the local copy, not the store.
    const block_def_t *def = blocks_def_by_id(matter);
    if (def && def->kind == BLOCK_KIND_MODELED)
        runs[target].thickness = 16;
    bool consumed = phys_cell_action_consume(store, params, action, x, y, z, runs, count, (uint32_t)target, &t,
                                             pressure, on_change, user);
    return changed || consumed;
}
