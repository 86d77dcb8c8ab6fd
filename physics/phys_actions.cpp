// Content actions in physics. See phys_actions.h.
#include "physics/phys_actions.h"

#include <cmath>
#include <cstring>

#include "content/action_index.h"
#include "content/actions.h"
#include "content/blocks.h"
#include "content/crafting.h"
#include "content/items.h"
#include "engine/ids.h"
#include "engine/logger.h"
#include "physics/phys_field.h"
#include "physics/phys_gas.h"
#include "physics/phys_gas_place.h"
#include "physics/phys_heat.h"
#include "world/chunk_cells.h"
#include "physics/phys_temp.h"

// Truncation toward zero to 64 bits; values out of range or not finite give 0
// so a seed never depends on undefined conversions.
static uint64_t _actions_trunc(float value)
{
    // The bound 9.0e18 lies just below 2^63 (about 9.22e18), so a value passing this test always
    // fits the int64_t cast that follows.
    if (!std::isfinite(value) || std::fabs(value) >= 9.0e18f)
        return 0;
    // The step through int64_t keeps negative values defined: -3.7 truncates to -3 and then wraps
    // to 2^64 - 3, while a direct cast of a negative float to an unsigned type would be undefined.
    return (uint64_t)(int64_t)value;
}

// Whether an item result names a registered item; one that does not would
// reach the item callback as a name nothing can hold, so it is dropped.
static bool _actions_item_known(log_throttle_t *throttle, const action_def_t *action, const char *item)
{
    if (items_id_get(item) != 0)
        return true;
    logger_log_throttled(throttle, 5000, LOG_WARN, "Physics", "action %s: result item '%s' is no known item; dropped",
                         action->id ? action->id : "?", item);
    return false;
}

// No generator state outlives the call. Equal arguments repeat the same draw, so a caller that
// wants a new draw must change the seed.
bool phys_action_chance(const action_def_t *action, int32_t x, int32_t y, int32_t z, uint64_t seed)
{
    if (!action)
        return false;
    float chance = action->chance;
    if (chance >= 1.0f)
        return true;
    // Written as a negated comparison so that a NaN chance also ends here as "does not fire".
    if (!(chance > 0.0f))
        return false;
    // The casts to uint32_t stop a negative coordinate from sign-extending over the upper bits: y
    // = -1 becomes 0xFFFFFFFF before its shift.
    uint64_t state = seed ^ ((uint64_t)(uint32_t)z << 42) ^ ((uint64_t)(uint32_t)y << 21) ^
                     ((uint64_t)(uint32_t)x * 0x9E3779B97F4A7C15ull);
    return rand_next_float(&state) < chance;
}

uint8_t phys_phase_action_type(uint8_t from, uint8_t to)
{
    if (from == PHYS_PHASE_SOLID && to == PHYS_PHASE_LIQUID)
        return ACTION_TYPE_MELTING;
    if (from == PHYS_PHASE_LIQUID && to == PHYS_PHASE_SOLID)
        return ACTION_TYPE_FREEZING;
    if (from == PHYS_PHASE_LIQUID && to == PHYS_PHASE_GAS)
        return ACTION_TYPE_EVAPORATING;
    if (from == PHYS_PHASE_GAS && to == PHYS_PHASE_LIQUID)
        return ACTION_TYPE_CONDENSING;
    // Equal phases and a direct solid to gas step end here too, so a caller gets no action type
    // for them.
    return ACTION_TYPE_UNKNOWN;
}

// Phase of a product block at the conditions, the medium staying gas.
static uint8_t _actions_product_phase(const physics_params_t *params, uint16_t block, float temperature,
                                      float pressure)
{
    uint8_t natural = physics_phase_for(blocks_def_by_id(block), temperature, pressure);
    return phys_cell_phase(params, block, natural, temperature, pressure);
}

// Products are collected in a local array first and inserted afterwards, because the input run may
// vanish. With a run of 100 units, units = 40 and a result count of 2, the run keeps 60 and a
// product of 80 follows it; with units = 100 the run is removed and a product of 200 takes its
// index.
uint32_t phys_runs_action_substitute(const physics_params_t *params, phys_run_t *runs, uint32_t count,
                                     uint32_t index, uint16_t units, const action_def_t *action, float *temperature,
                                     float pressure)
{
    // index < count also keeps the unsigned count - index - 1 below from wrapping.
    if (!runs || !action || index >= count || count > PHYS_RUNS_MAX)
        return count;
    // This is a reference into the array, so after the memmove that removes the run it would name
    // the following one. The matter is therefore read before that point.
    phys_run_t &run = runs[index];
    uint32_t used = units < run.thickness ? units : run.thickness;
    // Without a temperature pointer the product phases are judged at PHYS_STP_TEMPERATURE.
    float working = temperature ? *temperature : PHYS_STP_TEMPERATURE;
    phys_run_t products[PHYS_RUNS_MAX];
    uint32_t made = 0;
    for (uint32_t r = 0; r < action->result_count && made < PHYS_RUNS_MAX; r++) {
        const action_result_t *result = &action->results[r];
        uint16_t block = actions_result_block(result, run.matter);
        if (!block)
            continue;
        // Set before the phase is worked out, so it governs this product and the later ones but
        // not those already made. A result without a block was skipped above and leaves the
        // temperature alone.
        if (result->temperature > 0.0f)
            working = result->temperature;
        uint32_t amount = (uint32_t)result->count * used;
        // The cap also keeps the uint16_t cast below lossless: a count of 3 on 100 used units
        // gives 300 and is cut to 256.
        if (amount > PHYS_CELL_UNITS)
            amount = PHYS_CELL_UNITS;
        if (amount == 0)
            continue;
        products[made++] = phys_run_t{block, (uint16_t)amount, _actions_product_phase(params, block, working, pressure)};
    }
    if (temperature)
        *temperature = working;
    run.thickness = (uint16_t)(run.thickness - used);
    uint32_t at = index + 1;
    if (run.thickness == 0) {
        memmove(&runs[index], &runs[index + 1], (count - index - 1) * sizeof(phys_run_t));
        count--;
        at = index;
    }
    // Counted after the removal, so a full list whose input run was used up still has room for one
    // product.
    uint32_t fit = PHYS_RUNS_MAX - count;
    if (made > fit)
        made = fit;
    if (made) {
        // The tail must move before the products are copied in, and it needs memmove because
        // source and destination can overlap.
        memmove(&runs[at + made], &runs[at], (count - at) * sizeof(phys_run_t));
        memcpy(&runs[at], products, made * sizeof(phys_run_t));
        count += made;
    }
    return count;
}

void phys_runs_action_items(const physics_params_t *params, const action_def_t *action, uint16_t input,
                            uint16_t units, int32_t x, int32_t y, int32_t z)
{
    if (!params || !action || !params->on_action_item)
        return;
    for (uint32_t r = 0; r < action->result_count; r++) {
        const action_result_t *result = &action->results[r];
        if (!result->item)
            continue;
        const char *item = actions_result_item(result, input);
        // One throttle is shared by all calls and actions that reach this loop, so their warnings
        // are limited together.
        static log_throttle_t throttle;
        if (!item || !_actions_item_known(&throttle, action, item))
            continue;
        // Sixteen units of input yield the count once, and the remainder is dropped: a count of 2
        // for 24 units gives 3, a count of 1 for 7 units gives 0 and no callback. The 64-bit
        // product cannot overflow.
        uint64_t n = (uint64_t)actions_result_count(result, item) * units / 16;
        if (n >= 1)
            params->on_action_item(params->action_item_user, item, n > UINT32_MAX ? UINT32_MAX : (uint32_t)n, x, y,
                                   z, result->max_per_cell, 1, -1);
    }
}

// The world side effects wait for the cell write: temperature output, items, gases, callback and
// wake all come after it succeeds. The caller's runs are edited in place before that, so after a
// false return they no longer describe the cell. The new temperature goes back only through the
// pointer; it is not handed to the store here.
bool phys_cell_action_consume(chunk_store_t *store, const physics_params_t *params, const action_def_t *action,
                              int32_t x, int32_t y, int32_t z, phys_run_t *runs, uint32_t count, uint32_t index,
                              float *temperature, float pressure, phys_change_fn on_change, void *user)
{
    if (!store || !params || !action || !runs || index >= count || count > PHYS_RUNS_MAX)
        return false;
    // Copied now because the substitution shrinks or removes this run, while the item results
    // still need the input matter and its full amount.
    uint16_t matter = runs[index].matter, thickness = runs[index].thickness;
    float t = temperature ? *temperature : physics_cell_temperature(store, params, x, y, z);
    uint32_t n = phys_runs_action_substitute(params, runs, count, index, thickness, action, &t, pressure);
    phys_run_t gases[PHYS_RUNS_MAX];
    // The gases are taken out of the list, so n is the count of what stays in the cell. They are
    // held aside until the write is known to have worked.
    uint32_t vented = phys_runs_split_gas(params, runs, &n, gases);
    if (!phys_cell_write_runs(store, params, x, y, z, runs, n)) {
        static log_throttle_t throttle;
        logger_log_throttled(&throttle, 5000, LOG_WARN, "Physics", "action %s left cell %d %d %d unchanged: runs refused",
                             action->id ? action->id : "?", x, y, z);
        return false;
    }
    if (temperature)
        *temperature = t;
    phys_runs_action_items(params, action, matter, thickness, x, y, z);
    // Read after the write, and the same value then serves the vented gases, the callback and the
    // wake.
    float delta = phys_cell_delta(store, x, y, z);
    phys_gas_flue_runs(store, params, x, y, z, gases, vented, delta);
    if (on_change)
        on_change(user, x, y, z, chunk_store_block_get(store, x, y, z), delta, PHYS_CHANGE_BLOCK);
    // The stored kept value is read and handed back to the wake call, so waking the cell does not
    // replace it with 0 unless it had no dynamics record.
    chunk_dynamics_t d{};
    bool has = chunk_store_dynamics_get(store, x, y, z, &d);
    chunk_store_dynamics_wake(store, x, y, z, delta, has ? d.kept : 0.0f, CHUNK_TIER_MOTION | CHUNK_TIER_HEAT);
    return true;
}

// The action of the type for the block in the phase at T and P.
static const action_def_t *_place_action(uint8_t type, uint16_t block, uint8_t phase, float temperature,
                                         float pressure)
{
    // The context starts zeroed, and the two known flags go with the temperature, pressure and
    // phase filled in here.
    action_ctx_t ctx{};
    ctx.temperature = temperature;
    ctx.pressure = pressure;
    ctx.phase = phase;
    ctx.environment_known = 1;
    ctx.phase_known = 1;
    return actions_block_match(type, block, &ctx);
}

uint16_t physics_place_resolve(uint16_t block, int32_t x, int32_t y, int32_t z, float temperature, float pressure,
                               uint8_t *out_phase)
{
    const block_def_t *def = blocks_def_by_id(block);
    uint8_t phase = physics_condensed_phase_for(def, temperature, pressure);
    uint16_t current = block;
    // The fuel rule covers only matter whose melting point lies above PHYS_STP_TEMPERATURE; other
    // fuels keep the phase found above.
    if (phase != PHYS_PHASE_SOLID && def && def->melting_point > PHYS_STP_TEMPERATURE &&
        phys_fuel_never_melts(def, temperature)) {
        phase = PHYS_PHASE_SOLID;
    }
    // The limit of two ends the loop even for actions that turn two blocks into each other.
    for (uint32_t substitutions = 0; phase != PHYS_PHASE_SOLID && substitutions < 2;) {
        const action_def_t *action = nullptr;
        if (phase == PHYS_PHASE_LIQUID) {
            action = _place_action(ACTION_TYPE_MELTING, current, phase, temperature, pressure);
        } else {
            action = _place_action(ACTION_TYPE_EVAPORATING, current, phase, temperature, pressure);
            // Matter that is neither solid nor liquid may have no evaporating action, so its
            // melting action is the fallback.
            if (!action)
                action = _place_action(ACTION_TYPE_MELTING, current, phase, temperature, pressure);
        }
        // The seed is the temperature without its fraction, so 500.2 and 500.9 draw alike at a
        // cell. Both rounds also share the one draw, each comparing it with its own action's
        // chance.
        if (!action || !phys_action_chance(action, x, y, z, _actions_trunc(temperature)))
            break;
        uint16_t next = 0;
        // Only the first result that yields a block counts, since placement ends in a single
        // block.
        for (uint32_t r = 0; r < action->result_count && !next; r++)
            next = actions_result_block(&action->results[r], current);
        if (!next || next == current)
            break;
        current = next;
        // The new block is judged at the same conditions; if it is solid there, the loop ends.
        phase = physics_condensed_phase_for(blocks_def_by_id(current), temperature, pressure);
        substitutions++;
    }
    if (out_phase)
        *out_phase = phase;
    return current;
}

// Slots without the emptied ones, in order.
static void _mixing_compact(uint16_t ids[PHYS_SLOTS], uint8_t phases[PHYS_SLOTS], uint16_t amounts[PHYS_SLOTS])
{
    // kept never runs ahead of i, so the copy in place cannot overwrite a slot that is still to be
    // read.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < PHYS_SLOTS; i++) {
        if (ids[i] == 0 || amounts[i] == 0)
            continue;
        ids[kept] = ids[i];
        phases[kept] = phases[i];
        amounts[kept] = amounts[i];
        kept++;
    }
    // The tail is cleared because readers such as the heat capacity loop below stop at the first
    // id of 0.
    for (uint32_t i = kept; i < PHYS_SLOTS; i++) {
        ids[i] = 0;
        phases[i] = 0;
        amounts[i] = 0;
    }
}

// Each attempt works on copies of the slots, and only a pair that passes all checks is copied
// back. At most one mixing happens per call, and the pairs are tried in slot order.
bool phys_mixing_apply(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                       uint16_t ids[PHYS_SLOTS], uint8_t phases[PHYS_SLOTS], uint16_t amounts[PHYS_SLOTS],
                       float *delta)
{
    if (!params || !ids || !phases || !amounts || !delta)
        return false;
    uint32_t filled = phys_slots_matter(ids);
    if (filled < 2)
        return false;
    bool read = false;
    float pressure = 0.0f, ambient = 0.0f;
    for (uint32_t j = 0; j + 1 < filled; j++) {
        if (ids[j] == ids[j + 1])
            continue;
        // Pressure and ambient are read once, at the first pair of different matter, so a cell
        // whose slots all hold the same matter costs no such lookup.
        if (!read) {
            pressure = physics_cell_pressure(store, params, x, y, z);
            physics_ambient_at(store, params, x, y, z, &ambient, nullptr);
            read = true;
        }
        action_ctx_t ctx{};
        ctx.temperature = ambient + *delta;
        ctx.pressure = pressure;
        ctx.environment_known = 1;
        action_mix_match_t match{};
        if (!actions_mixing_match(ids[j], phases[j], ids[j + 1], phases[j + 1], &ctx, &match) || !match.action)
            continue;
        const action_def_t *action = match.action;
        // Kept apart because the slots are overwritten before the item results, which still refer
        // to the first input.
        uint16_t first = ids[j];
        // One count stands for 16 units, so a match of 2 to 1 needs 32 units in slot j and 16 in
        // the next.
        uint32_t need_a = (uint32_t)match.first_count * 16, need_b = (uint32_t)match.second_count * 16;
        if (!action->consume || amounts[j] < need_a || amounts[j + 1] < need_b)
            continue;
        if (!phys_action_chance(action, x, y, z, _actions_trunc(*delta) ^ PHYS_SEED_MIXING))
            continue;
        uint16_t n_ids[PHYS_SLOTS], n_amounts[PHYS_SLOTS];
        uint8_t n_phases[PHYS_SLOTS];
        memcpy(n_ids, ids, sizeof n_ids);
        memcpy(n_phases, phases, sizeof n_phases);
        memcpy(n_amounts, amounts, sizeof n_amounts);
        n_amounts[j] = (uint16_t)(n_amounts[j] - need_a);
        n_amounts[j + 1] = (uint16_t)(n_amounts[j + 1] - need_b);
        // Compacting before the products are added frees the slots of used up inputs for them.
        _mixing_compact(n_ids, n_phases, n_amounts);
        float new_delta = *delta;
        bool fits = true;
        for (uint32_t r = 0; r < action->result_count && fits; r++) {
            const action_result_t *result = &action->results[r];
            uint16_t block = actions_result_block(result, first);
            if (!block)
                continue;
            // The result temperature is absolute while the delta is relative to ambient: 400 K at
            // an ambient of 290 K becomes a delta of 110.
            if (result->temperature > 0.0f)
                new_delta = result->temperature - ambient;
            uint32_t amount = (uint32_t)result->count * 16;
            if (amount > PHYS_CELL_UNITS)
                amount = PHYS_CELL_UNITS;
            uint8_t phase = _actions_product_phase(params, block, ambient + new_delta, pressure);
            fits = phys_slots_add(n_ids, n_phases, n_amounts, block, phase, (uint16_t)amount);
        }
        // A cell holds 256 units: products that would overfill it do not fit.
        uint32_t total = 0;
        for (uint32_t i = 0; i < PHYS_SLOTS; i++)
            total += n_ids[i] ? n_amounts[i] : 0;
        // The copies are simply abandoned, and the next pair is tried.
        if (!fits || total > PHYS_CELL_UNITS)
            continue;
        memcpy(ids, n_ids, sizeof n_ids);
        memcpy(phases, n_phases, sizeof n_phases);
        memcpy(amounts, n_amounts, sizeof n_amounts);
        if (params->on_action_item) {
            for (uint32_t r = 0; r < action->result_count; r++) {
                const action_result_t *result = &action->results[r];
                const char *item = result->item ? actions_result_item(result, first) : nullptr;
                static log_throttle_t throttle;
                if (item && !_actions_item_known(&throttle, action, item))
                    continue;
                // Unlike consumption of a run, nothing is scaled by units here: one mixing hands
                // out the result count once.
                uint32_t n = item ? actions_result_count(result, item) : 0;
                if (n >= 1)
                    params->on_action_item(params->action_item_user, item, n, x, y, z, result->max_per_cell, 1, -1);
            }
        }
        // Heat comes last because its rise depends on the capacity of the slots as they are after
        // the mixing. Several heat results add up, each starting from the delta left by the one
        // before.
        for (uint32_t r = 0; r < action->result_count; r++) {
            const action_result_t *result = &action->results[r];
            if (result->modifier != ACTION_MODIFIER_HEAT || result->amount == 0.0f || phys_slots_matter(ids) == 0)
                continue;
            float capacity = 0.0f;
            for (uint32_t i = 0; i < PHYS_SLOTS && ids[i]; i++)
                capacity += physics_run_heat_capacity(ids[i], phases[i], amounts[i]);
            if (!(capacity > 0.0f))
                continue;
            float current = ambient + new_delta;
            float next = result->amount / capacity + current;
            // The limit applies to heating only and never cools. At 300 K, an amount of 500 on a
            // capacity of 50 would reach 310 K; a limit of 305 stops it there, while a limit of
            // 290 leaves 300 K.
            if (result->heat_limit > 0.0f && result->amount > 0.0f && result->heat_limit < next)
                next = result->heat_limit > current ? result->heat_limit : current;
            new_delta = next - ambient;
        }
        *delta = new_delta;
        // The sort may move slots, so indices a caller held before a true return are no longer
        // valid.
        phys_sort_slots(ids, phases, amounts);
        return true;
    }
    return false;
}
