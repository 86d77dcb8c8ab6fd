// Physics random tick: sampling of loaded chunks and the cell step (weather
// on surfaces, evaporation, wetting and drying, random-tick actions, fire
// spread and dying, the phase audit).
#include "physics/phys_random_tick.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "content/action_index.h"
#include "content/actions.h"
#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "content/crafting.h"
#include "content/status_list.h"
#include "engine/ids.h"
#include "engine/logger.h"
#include "engine/rand_inline.h"
#include "physics/phys_actions.h"
#include "physics/phys_air.h"
#include "physics/phys_evap.h"
#include "physics/phys_field.h"
#include "physics/phys_fire.h"
#include "physics/phys_gas_place.h"
#include "physics/phys_gas.h"
#include "physics/phys_heat.h"
#include "physics/phys_kinetic.h"
#include "physics/phys_liquid.h"
#include "physics/phys_prefetch.h"
#include "physics/phys_runs.h"
#include "physics/phys_status.h"
#include "physics/phys_temp.h"
#include "world/chunk.h"
#include "world/chunk_cells.h"
#include "world/chunk_store.h"
#include "world/dimensions.h"

#define _RT_TAG "Physics"
#define _RT_THROTTLE_MS 5000u
#define _RT_TRIGGER_RANDOM_TICK 7

static log_throttle_t _rt_landed_throttle;
static log_throttle_t _rt_evap_throttle;

static const int8_t _rt_faces[6][3] = {{0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}, {0, 0, -1}, {0, 0, 1}};
static const int8_t _rt_spread[12][3] = {{-1, 0, 0}, {1, 0, 0}, {0, 0, -1}, {0, 0, 1},  {-1, 1, 0},  {1, 1, 0},
                                         {0, 1, -1}, {0, 1, 1}, {-1, -1, 0}, {1, -1, 0}, {0, -1, -1}, {0, -1, 1}};

struct _rt_ctx_t {
    chunk_store_t *store;
    const physics_params_t *params;
    uint64_t *random;
    float dt;
    uint32_t mode;
    phys_change_fn on_change;
    void *user;
};

static uint16_t _rt_flags(uint16_t matter)
{
    return matter ? blocks_sim_flags(matter) : 0;
}

// Whether the cell's chunk holds no status at all (or is not loaded): then
// each status lookup of the cell answers none. Most chunks hold none, and the
// check reads the chunk, where a lookup searches for the cell's list.
static bool _rt_no_status(const _rt_ctx_t *c, int32_t x, int32_t y, int32_t z)
{
    const chunk_t *chunk = chunk_store_get(c->store, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z));
    return !chunk || chunk->status_count == 0;
}

static bool _rt_occupied(const physics_params_t *params, uint16_t block, uint8_t phase)
{
    return block != 0 && !phys_is_medium(params, block, phase);
}

static float _rt_ambient(const _rt_ctx_t *c, int32_t x, int32_t y, int32_t z)
{
    return physics_cell_temperature(c->store, c->params, x, y, z) - phys_cell_delta(c->store, x, y, z);
}

// _rt_ambient from the cell's dynamics entry as the caller read it (has: one
// was found), with the same rounding.
static float _rt_ambient_of(const _rt_ctx_t *c, int32_t x, int32_t y, int32_t z, bool has,
                            const chunk_dynamics_t *dyn)
{
    const float delta = has && std::isfinite(dyn->delta) ? dyn->delta : 0.0f;
    float t = 0.0f;
    physics_ambient_at(c->store, c->params, x, y, z, &t, nullptr);
    const float temperature = t + delta;
    return temperature - delta;
}

// w of the evaporation chance of a matter at the cell; 0 or below: none.
static float _rt_evap_w(const _rt_ctx_t *c, const block_def_t *def, int32_t x, int32_t y, int32_t z)
{
    if (!def || !(def->melting_point < def->boiling_point))
        return 0.0f;
    return (_rt_ambient(c, x, y, z) - def->melting_point) / (def->boiling_point - def->melting_point);
}

static float _rt_evap_chance(const _rt_ctx_t *c, float w)
{
    const physics_weather_sample_t *wx = &c->params->weather_sample;
    return (1.0f + 0.125f * wx->values[PHYS_WEATHER_WIND]) *
           (std::fmin(1.0f, w) * 0.32f * wx->values[PHYS_WEATHER_EVAPORATION]);
}

static void _rt_precipitation(const _rt_ctx_t *c, int32_t x, int32_t y, int32_t z, const uint16_t *ids,
                              const uint8_t *phases, const uint16_t *amounts, int32_t top)
{
    const physics_weather_sample_t *wx = &c->params->weather_sample;
    const uint16_t block = (uint16_t)wx->values[PHYS_WEATHER_BLOCK];
    const float rate = wx->values[PHYS_WEATHER_RATE];
    if (block == 0 || !(rate > 0.0f) || !(rand_next_float(c->random) < rate))
        return;
    const uint16_t top_flags = _rt_flags(ids[top]);
    bool can_wet = false;
    for (int32_t i = 0; i <= top && !can_wet; i++)
        can_wet = ids[i] && (_rt_flags(ids[i]) & BLOCK_SIM_CAN_GET_WET);
    bool land = false;
    if (can_wet && (_rt_flags(block) & BLOCK_SIM_WETTING)) {
        if (!phys_sky_open(c->store, c->params, x, y, z))
            return;
        physics_cell_wet(c->store, c->params, x, y, z, block, c->on_change, c->user);
        land = (top_flags & BLOCK_SIM_RECEIVES_PRECIPITATION) != 0;
    } else {
        land = (top_flags & BLOCK_SIM_RECEIVES_PRECIPITATION) && phys_sky_open(c->store, c->params, x, y, z);
    }
    if (!land || (ids[top] == block && amounts[top] >= PHYS_CELL_UNITS))
        return;
    (void)phases;
    uint32_t fill = phys_slots_fill(ids, amounts);
    const int32_t ty = fill < PHYS_CELL_UNITS ? y : y + 1;
    const uint8_t phase = wx->values[PHYS_WEATHER_LIQUID] != 0.0f ? PHYS_PHASE_LIQUID : PHYS_PHASE_SOLID;
    const uint16_t placed = phys_push_layer(c->store, c->params, x, ty, z, block, phase, 16, 0.0f, c->on_change, c->user);
    if (placed == 0)
        return;
    if (c->params->on_exchange)
        c->params->on_exchange(c->params->exchange_user, block, phase, -(int32_t)placed, x, ty, z);
    logger_log_throttled(&_rt_landed_throttle, _RT_THROTTLE_MS, LOG_DEBUG, _RT_TAG, "Precipitation landed at (%d, %d, %d)",
                         x, ty, z);
}

static bool _rt_full_liquid_of(const _rt_ctx_t *c, int32_t x, int32_t y, int32_t z, uint16_t matter)
{
    if (!chunk_store_cell_loaded(c->store, x, y, z))
        return false;
    uint16_t ids[PHYS_SLOTS], amounts[PHYS_SLOTS];
    uint8_t phases[PHYS_SLOTS];
    phys_cell_to_slots(c->store, c->params, x, y, z, ids, phases, amounts);
    for (int i = 0; i < PHYS_SLOTS; i++)
        if (ids[i] == matter && phases[i] == PHYS_PHASE_LIQUID && amounts[i] >= PHYS_CELL_UNITS)
            return true;
    return false;
}

static void _rt_puddle(const _rt_ctx_t *c, int32_t x, int32_t y, int32_t z, const uint16_t *ids,
                       const uint8_t *phases, const uint16_t *amounts, int32_t top)
{
    const float mult = c->params->weather_sample.values[PHYS_WEATHER_EVAPORATION];
    const uint16_t matter = ids[top];
    if (!(mult > 0.0f) || phases[top] != PHYS_PHASE_LIQUID || !(_rt_flags(matter) & BLOCK_SIM_EVAPORATES) ||
        amounts[top] > 255)
        return;
    const float w = _rt_evap_w(c, blocks_def_by_id(matter), x, y, z);
    if (!(w > 0.0f) || !(rand_next_float(c->random) < _rt_evap_chance(c, w)) ||
        !phys_sky_open(c->store, c->params, x, y, z))
        return;
    static const int8_t around[5][3] = {{0, -1, 0}, {1, 0, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, -1}};
    for (const auto &d : around)
        if (_rt_full_liquid_of(c, x + d[0], y + d[1], z + d[2], matter))
            return;
    phys_run_t runs[PHYS_RUNS_MAX];
    uint32_t total = 0;
    uint32_t n = phys_cell_runs(c->store, x, y, z, runs, &total);
    // The topmost run of that liquid loses the layer.
    int32_t at = -1;
    for (int32_t i = (int32_t)n - 1; i >= 0 && at < 0; i--)
        if (runs[i].matter == matter && runs[i].phase == PHYS_PHASE_LIQUID)
            at = i;
    if (at < 0)
        return;
    const uint16_t take = runs[at].thickness < 16 ? runs[at].thickness : 16;
    runs[at].thickness = (uint16_t)(runs[at].thickness - take);
    uint32_t count = n;
    if (runs[at].thickness == 0) {
        for (uint32_t i = (uint32_t)at; i + 1 < n; i++)
            runs[i] = runs[i + 1];
        count--;
    }
    if (!phys_cell_write_runs(c->store, c->params, x, y, z, runs, count))
        return;
    if (c->params->on_exchange)
        c->params->on_exchange(c->params->exchange_user, matter, PHYS_PHASE_LIQUID, take, x, y, z);
    chunk_dynamics_t dyn{};
    const bool has = chunk_store_dynamics_get(c->store, x, y, z, &dyn);
    if (c->on_change)
        c->on_change(c->user, x, y, z, chunk_store_block_get(c->store, x, y, z), has ? dyn.delta : 0.0f, 1);
    chunk_store_dynamics_wake(c->store, x, y, z, has ? dyn.delta : 0.0f, has ? dyn.kept : 0.0f, 3);
    if (has)
        chunk_store_dynamics_set_latent(c->store, x, y, z, dyn.latent);
    logger_log_throttled(&_rt_evap_throttle, _RT_THROTTLE_MS, LOG_DEBUG, _RT_TAG,
                         "Evaporated a layer at (%d, %d, %d), %u/%u fill left", x, y, z,
                         (unsigned)(amounts[top] - take), (unsigned)PHYS_CELL_UNITS);
}

static void _rt_vapour(const _rt_ctx_t *c, int32_t x, int32_t y, int32_t z, const uint16_t *ids,
                       const uint8_t *phases, int32_t top)
{
    if (!(c->dt > 0.0f) || phases[top] == PHYS_PHASE_GAS ||
        (!_rt_no_status(c, x, y, z) && phys_cell_burn_def(c->store, x, y, z) != 0))
        return;
    chunk_dynamics_t dyn{};
    const bool has = chunk_store_dynamics_get(c->store, x, y, z, &dyn);
    if (has && (dyn.tiers & PHYS_TIER_MASK_THERMAL))
        return;
    const float t = _rt_ambient_of(c, x, y, z, has, &dyn) + (has ? dyn.delta : 0.0f);
    const float span = 256.0f * c->dt / ((float)c->params->random_tick_frequency * 0.7f);
    const uint32_t due = phys_vapour_due(c->store, c->params, x, y, z, ids[top], t, span, rand_next_float(c->random));
    if (due == 0 || !phys_sky_open(c->store, c->params, x, y, z))
        return;
    float delta = has ? dyn.delta : 0.0f;
    if (phys_vapour_take(c->store, c->params, x, y, z, due, nullptr, &delta, c->on_change, c->user)) {
        chunk_dynamics_t now{};
        const bool again = chunk_store_dynamics_get(c->store, x, y, z, &now);
        chunk_store_dynamics_wake(c->store, x, y, z, delta, again ? now.kept : 0.0f, 3);
        if (again)
            chunk_store_dynamics_set_latent(c->store, x, y, z, now.latent);
    }
}

static bool _rt_wetting_run(const _rt_ctx_t *c, int32_t x, int32_t y, int32_t z)
{
    return chunk_store_cell_loaded(c->store, x, y, z) && phys_cell_any_run_flag(c->store, x, y, z, BLOCK_SIM_WETTING);
}

static void _rt_drying(const _rt_ctx_t *c, int32_t x, int32_t y, int32_t z, bool can_wet)
{
    const uint16_t wet = _rt_no_status(c, x, y, z) ? 0 : phys_cell_wet_def(c->store, x, y, z);
    const float mult = c->params->weather_sample.values[PHYS_WEATHER_EVAPORATION];
    if (!can_wet || wet == 0 || !(mult > 0.0f))
        return;
    const block_def_t *def = blocks_def_by_id(wet);
    if (!def || !(def->melting_point < def->boiling_point)) {
        physics_cell_dry(c->store, c->params, x, y, z, c->on_change, c->user);
        return;
    }
    const float w = _rt_evap_w(c, def, x, y, z);
    if (!(w > 0.0f) || !(rand_next_float(c->random) < _rt_evap_chance(c, w)))
        return;
    if (!phys_sky_open(c->store, c->params, x, y, z) && !(rand_next_float(c->random) < 0.15f))
        return;
    if (_rt_wetting_run(c, x, y, z) || _rt_wetting_run(c, x, y + 1, z))
        return;
    if (chunk_store_cell_loaded(c->store, x, y + 1, z) && physics_cell_floodable(c->store, x, y + 1, z) &&
        _rt_wetting_run(c, x, y + 2, z))
        return;
    physics_cell_dry(c->store, c->params, x, y, z, c->on_change, c->user);
}

static void _rt_phase_audit(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z)
{
    chunk_dynamics_t dyn{};
    const bool has = chunk_store_dynamics_get(store, x, y, z, &dyn);
    if (has && (dyn.tiers & PHYS_TIER_MASK_THERMAL))
        return;
    // The cell's temperature, pressure and boiling pressure as
    // physics_cell_temperature, physics_cell_pressure and
    // phys_cell_boil_pressure give them, from one read of what they share.
    const float delta = has && std::isfinite(dyn.delta) ? dyn.delta : 0.0f;
    float t_amb = 0.0f, p_amb = 0.0f;
    physics_ambient(params, x, y, z, &t_amb, &p_amb);
    const float ambient = t_amb + physics_field_offset(store, x, y, z);
    const float t = ambient + delta;
    const uint64_t word = chunk_store_block_get(store, x, y, z);
    phys_run_t runs[PHYS_RUNS_MAX];
    const uint32_t n = phys_cell_runs_at(store, word, x, y, z, runs, nullptr);
    cell_gas_t gas{};
    const bool has_gas = chunk_store_gas_get(store, x, y, z, &gas);
    const float pressure =
        phys_cell_pressure_of(params, t_amb, p_amb, word, runs, n, has_gas ? &gas : nullptr, has_gas ? delta : 0.0f);
    const float boil = phys_boil_pressure_of(params, t_amb, p_amb, delta, has_gas ? &gas : nullptr, pressure);
    bool wake = false;
    const uint16_t block = block_word_id(word);
    if (block != 0 && phys_cell_phase(params, block, block_word_phase(word), t, boil) != block_word_phase(word))
        wake = true;
    chunk_strata_t strata{};
    if (!wake && chunk_store_strata_get(store, x, y, z, &strata))
        for (uint32_t i = 0; i < strata.count && !wake; i++)
            wake = strata.runs[i].block != 0 &&
                   phys_cell_phase(params, strata.runs[i].block, strata.runs[i].phase, t, boil) != strata.runs[i].phase;
    if (!wake && has_gas)
        for (uint32_t i = 0; i < gas.count && i < 4 && !wake; i++)
            wake = gas.species[i].block != 0 &&
                   phys_cell_phase(params, gas.species[i].block, PHYS_PHASE_GAS, t, pressure) != PHYS_PHASE_GAS;
    if (wake)
        chunk_store_dynamics_wake(store, x, y, z, has ? dyn.delta : 0.0f, 0.0f, PHYS_TIER_MASK_THERMAL);
}

// Whether every run of the cell is empty or the medium (an unloaded cell is not).
static bool _rt_free(const _rt_ctx_t *c, int32_t x, int32_t y, int32_t z)
{
    if (!chunk_store_cell_loaded(c->store, x, y, z))
        return false;
    phys_run_t runs[PHYS_RUNS_MAX];
    uint32_t total = 0;
    const uint32_t n = phys_cell_runs(c->store, x, y, z, runs, &total);
    for (uint32_t i = 0; i < n; i++)
        if (_rt_occupied(c->params, runs[i].matter, runs[i].phase))
            return false;
    return true;
}

static uint16_t _rt_top_matter(const _rt_ctx_t *c, int32_t x, int32_t y, int32_t z)
{
    if (!chunk_store_cell_loaded(c->store, x, y, z))
        return 0;
    phys_run_t runs[PHYS_RUNS_MAX];
    uint32_t total = 0;
    const uint32_t n = phys_cell_runs(c->store, x, y, z, runs, &total);
    for (int32_t i = (int32_t)n - 1; i >= 0; i--)
        if (_rt_occupied(c->params, runs[i].matter, runs[i].phase))
            return runs[i].matter;
    return 0;
}

static const int8_t _rt_beside[4][3] = {{-1, 0, 0}, {1, 0, 0}, {0, 0, -1}, {0, 0, 1}};
static const int32_t _rt_beside_face[4] = {4, 5, 2, 3};

static void _rt_result_place(const _rt_ctx_t *c, const action_result_t *result, uint16_t matter, int32_t x,
                             int32_t y, int32_t z, float temperature, float pressure)
{
    int32_t tx = 0, ty = 0, tz = 0, face = 255;
    bool have = false;
    if (result->place == ACTION_PLACE_ABOVE) {
        have = _rt_free(c, x, y + 1, z);
        tx = x, ty = y + 1, tz = z;
    } else if (result->place == ACTION_PLACE_FACE || result->place == ACTION_PLACE_SPREAD) {
        const uint16_t ground = result->place == ACTION_PLACE_SPREAD ? _rt_top_matter(c, x, y - 1, z) : 0;
        if (result->place == ACTION_PLACE_SPREAD && ground == 0)
            return;
        uint32_t candidates[4], n = 0;
        for (uint32_t i = 0; i < 4; i++) {
            const int32_t nx = x + _rt_beside[i][0], nz = z + _rt_beside[i][2];
            if (!_rt_free(c, nx, y, nz))
                continue;
            if (result->place == ACTION_PLACE_SPREAD && _rt_top_matter(c, nx, y - 1, nz) != ground)
                continue;
            candidates[n++] = i;
        }
        if (n == 0)
            return;
        const uint32_t pick = candidates[rand_range_u32(c->random, 0, n - 1)];
        tx = x + _rt_beside[pick][0], ty = y, tz = z + _rt_beside[pick][2];
        face = result->place == ACTION_PLACE_FACE ? _rt_beside_face[pick] : 255;
        have = true;
    }
    if (!have)
        return;
    const uint16_t block = result->block ? actions_result_block(result, matter) : 0;
    if (block != 0) {
        const block_def_t *def = blocks_def_by_id(block);
        const uint8_t phase = phys_cell_phase(c->params, block, def ? phys_stp_phase(def) : (uint8_t)PHYS_PHASE_SOLID,
                                              temperature, pressure);
        if (phase == PHYS_PHASE_GAS) {
            if (phys_is_medium(c->params, block, phase))
                return;
            phys_gas_flue(c->store, c->params, tx, ty, tz, block, 16, 0.0f);
            if (c->on_change)
                c->on_change(c->user, tx, ty, tz, chunk_store_block_get(c->store, tx, ty, tz), 0.0f, 64);
            return;
        }
        const phys_run_t run{block, PHYS_CELL_UNITS, phase};
        if (phys_cell_write_runs(c->store, c->params, tx, ty, tz, &run, 1)) {
            if (c->on_change)
                c->on_change(c->user, tx, ty, tz, chunk_store_block_get(c->store, tx, ty, tz), 0.0f, 1);
            chunk_store_dynamics_wake(c->store, tx, ty, tz, 0.0f, 0.0f, 3);
        }
        return;
    }
    if (result->item && c->params->on_action_item) {
        const char *item = actions_result_item(result, matter);
        const uint32_t count = item ? actions_result_count(result, item) : 0;
        if (count > 0)
            c->params->on_action_item(c->params->action_item_user, item, count, tx, ty, tz, result->max_per_cell, 1,
                                      face == 255 ? -1 : face);
    }
}

static void _rt_actions(const _rt_ctx_t *c, int32_t x, int32_t y, int32_t z)
{
    if (!actions_type_present(_RT_TRIGGER_RANDOM_TICK))
        return;
    phys_run_t runs[PHYS_RUNS_MAX];
    uint32_t total = 0;
    const uint32_t n = phys_cell_runs(c->store, x, y, z, runs, &total);
    int32_t top = -1;
    for (int32_t i = (int32_t)n - 1; i >= 0 && top < 0; i--)
        if (_rt_occupied(c->params, runs[i].matter, runs[i].phase))
            top = i;
    if (top < 0 || !actions_block_any(_RT_TRIGGER_RANDOM_TICK, runs[top].matter))
        return;
    const uint16_t matter = runs[top].matter;
    auto top_of = [&](int32_t yy) -> uint16_t {
        if (!chunk_store_cell_loaded(c->store, x, yy, z))
            return 0;
        phys_run_t r[PHYS_RUNS_MAX];
        uint32_t t2 = 0;
        const uint32_t m = phys_cell_runs(c->store, x, yy, z, r, &t2);
        for (int32_t i = (int32_t)m - 1; i >= 0; i--)
            if (_rt_occupied(c->params, r[i].matter, r[i].phase))
                return r[i].matter;
        return 0;
    };
    int32_t bottom = y, upper = y;
    while (bottom > 0 && top_of(bottom - 1) == matter)
        bottom--;
    while (top_of(upper + 1) == matter)
        upper++;
    float temperature = physics_cell_temperature(c->store, c->params, x, y, z);
    const float pressure = physics_cell_pressure(c->store, c->params, x, y, z);
    status_list_t statuses{};
    const bool have_statuses = chunk_store_status_list_get(c->store, x, y, z, &statuses);
    action_ctx_t ctx{};
    ctx.temperature = temperature;
    ctx.pressure = pressure;
    ctx.phase = runs[top].phase;
    ctx.season = c->params->season ? c->params->season->id : nullptr;
    ctx.stack_height = upper - bottom + 1;
    ctx.sky = physics_cell_sky_open(c->store, c->params, x, y, z) ? 1 : 0;
    ctx.statuses = have_statuses ? &statuses : nullptr;
    ctx.environment_known = ctx.phase_known = ctx.sky_known = ctx.stack_height_known = ctx.statuses_known = 1;
    const action_def_t *action = actions_block_match(_RT_TRIGGER_RANDOM_TICK, matter, &ctx);
    if (!action)
        return;
    if (action->chance < 1.0f && !(rand_next_float(c->random) < action->chance))
        return;
    physics_cell_action_modifiers(c->store, c->params, x, y, z, action, 0, 255, c->on_change, c->user);
    for (uint32_t r = 0; r < action->result_count; r++)
        _rt_result_place(c, &action->results[r], matter, x, y, z, temperature, pressure);
    if (action->consume)
        phys_cell_action_consume(c->store, c->params, action, x, y, z, runs, n, (uint32_t)top, &temperature, pressure,
                                 c->on_change, c->user);
}

static void _rt_fire(const _rt_ctx_t *c, int32_t x, int32_t y, int32_t z)
{
    if (_rt_no_status(c, x, y, z) || phys_cell_burn_def(c->store, x, y, z) == 0)
        return;
    const bool fed = phys_fire_neighbour_has(c->store, c->params, x, y, z, 4);
    if (!(c->mode & PHYS_RANDOM_FIRE)) {
        if (!fed)
            physics_cell_extinguish(c->store, c->params, x, y, z, c->on_change, c->user);
        return;
    }
    for (const auto &d : _rt_faces) {
        const int32_t nx = x + d[0], ny = y + d[1], nz = z + d[2];
        if (chunk_store_cell_loaded(c->store, nx, ny, nz) && physics_cell_frozen(c->store, nx, ny, nz) == 0)
            physics_cell_dry(c->store, c->params, nx, ny, nz, c->on_change, c->user);
    }
    if (!fed) {
        physics_cell_extinguish(c->store, c->params, x, y, z, c->on_change, c->user);
        return;
    }
    int32_t candidates[12];
    uint32_t n = 0;
    for (int32_t i = 0; i < 12; i++) {
        const int32_t nx = x + _rt_spread[i][0], ny = y + _rt_spread[i][1], nz = z + _rt_spread[i][2];
        if (!chunk_store_cell_loaded(c->store, nx, ny, nz) || phys_cell_burn_def(c->store, nx, ny, nz) != 0)
            continue;
        if (phys_fire_fuel_def(c->store, c->params, nx, ny, nz, 0) != 0)
            candidates[n++] = i;
    }
    if (n == 0)
        return;
    const int32_t pick = candidates[rand_range_u32(c->random, 0, n - 1)];
    physics_cell_ignite(c->store, c->params, x + _rt_spread[pick][0], y + _rt_spread[pick][1],
                        z + _rt_spread[pick][2], 0, c->on_change, c->user);
}

// The chunk that held the cell when its slots were last read, and its count
// of index edits then.
struct _rt_read_t {
    uint64_t uid;
    uint64_t edits;
    bool done;
};

// Reads the cell's slots, unless the chunk holding it took no index edit and
// no renewal since the last read into the same outputs: a step that wrote
// nothing leaves the slots as they were.
static void _rt_slots_read(const _rt_ctx_t *c, int32_t x, int32_t y, int32_t z, _rt_read_t *read, uint16_t *ids,
                           uint8_t *phases, uint16_t *amounts)
{
    const chunk_t *chunk = chunk_store_get(c->store, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z));
    const uint64_t uid = chunk ? chunk->uid : 0, edits = chunk ? chunk->cells_edits : 0;
    if (read->done && uid != 0 && read->uid == uid && read->edits == edits)
        return;
    phys_cell_to_slots(c->store, c->params, x, y, z, ids, phases, amounts);
    *read = _rt_read_t{uid, edits, true};
}

static void _rt_cell(const _rt_ctx_t *c, int32_t x, int32_t y, int32_t z)
{
    if (!_rt_no_status(c, x, y, z) && physics_cell_frozen(c->store, x, y, z) != 0)
        return;
    if (c->mode & PHYS_RANDOM_WEATHER) {
        uint16_t ids[PHYS_SLOTS], amounts[PHYS_SLOTS];
        uint8_t phases[PHYS_SLOTS];
        _rt_read_t read{};
        _rt_slots_read(c, x, y, z, &read, ids, phases, amounts);
        const int32_t top = phys_slots_exposed(ids);
        if (top >= 0) {
            _rt_precipitation(c, x, y, z, ids, phases, amounts, top);
            _rt_slots_read(c, x, y, z, &read, ids, phases, amounts);
            int32_t now = phys_slots_exposed(ids);
            if (now >= 0)
                _rt_puddle(c, x, y, z, ids, phases, amounts, now);
            _rt_slots_read(c, x, y, z, &read, ids, phases, amounts);
            now = phys_slots_exposed(ids);
            if (now >= 0)
                _rt_vapour(c, x, y, z, ids, phases, now);
            _rt_slots_read(c, x, y, z, &read, ids, phases, amounts);
            now = phys_slots_exposed(ids);
            bool can_wet = false;
            for (int32_t i = 0; i <= now; i++) {
                const uint16_t flags = _rt_flags(ids[i]);
                if (flags & BLOCK_SIM_WETTING) {
                    phys_wet_spread(c->store, c->params, x, y, z, ids[i], c->on_change, c->user);
                    break;
                }
            }
            for (int32_t i = 0; i <= now; i++)
                can_wet = can_wet || (ids[i] && (_rt_flags(ids[i]) & BLOCK_SIM_CAN_GET_WET));
            _rt_drying(c, x, y, z, can_wet);
        }
    }
    if (c->mode & PHYS_RANDOM_ACTIONS)
        _rt_actions(c, x, y, z);
    if (c->mode & PHYS_RANDOM_WEATHER)
        _rt_phase_audit(c->store, c->params, x, y, z);
    _rt_fire(c, x, y, z);
}

// Whether the cell holds a block or a stratum other than empty and the medium.
static bool _rt_taken(const physics_params_t *params, const chunk_t *chunk, uint32_t cell)
{
    const chunk_cell_desc_t *desc = ck_cell_desc_at(chunk, cell);
    if (_rt_occupied(params, block_word_id(desc->word), block_word_phase(desc->word)))
        return true;
    for (uint32_t i = 0; i < desc->strata_count; i++)
        if (_rt_occupied(params, desc->strata[i].block, desc->strata[i].phase))
            return true;
    return false;
}

// The taken answer of every palette entry of the chunk.
static void _rt_taken_table(const physics_params_t *params, const chunk_t *chunk, std::vector<uint8_t> *out)
{
    out->assign(chunk->palette_count, 0);
    for (uint32_t i = 0; i < chunk->palette_count; i++) {
        const chunk_cell_desc_t *desc = &chunk->palette[i];
        bool taken = _rt_occupied(params, block_word_id(desc->word), block_word_phase(desc->word));
        for (uint32_t k = 0; k < desc->strata_count && !taken; k++)
            taken = _rt_occupied(params, desc->strata[k].block, desc->strata[k].phase);
        (*out)[i] = taken;
    }
}

static bool _rt_taken_at(const chunk_t *chunk, const std::vector<uint8_t> &taken, uint32_t cell)
{
    const uint32_t entry = ck_cell_entry_of(chunk, cell);
    return entry < taken.size() && taken[entry];
}

// What the tick found in each column of each 16-high block of a chunk: which
// of its 16 cells are taken, kept until the column is edited or the chunk's
// cells are renewed, so that a sample over ground it has seen (a surface seek
// or a single cell) reads one word instead of cells 8 KiB apart. The chunk's
// record of index edits tells which columns changed since.
#define _RT_TOPS_CHUNKS 192 // 34 KiB each
#define _RT_COLUMNS (CHUNK_SIZE * CHUNK_SIZE)

struct _rt_tops_t {
    uint64_t uid = 0; // 0: unused
    uint64_t used = 0;
    uint64_t checked = 0; // the chunk's cells_edits when its edited columns were last dropped
    uint64_t renewed = 0; // and its cells_renewed when this record was started
    uint16_t medium = 0;
    // Bit 4 column + block: whether taken[column][block] is known.
    uint64_t known[_RT_COLUMNS * 4 / 64];
    // Per column and 16-high block, bit y of each taken cell.
    uint16_t taken[_RT_COLUMNS][4];
};

struct _rt_tops_keep_t {
    std::vector<std::unique_ptr<_rt_tops_t>> records;
    uint64_t clock = 0;
    uint64_t calls = 0;       // physics_random_tick calls on this thread
    uint64_t evicted_in = 0;  // the call that last gave a record to another chunk
};

static thread_local _rt_tops_keep_t t_rt_keep;

static void _rt_tops_reset(_rt_tops_t *t, const chunk_t *chunk, uint16_t medium)
{
    t->uid = chunk->uid;
    t->checked = chunk->cells_edits;
    t->renewed = chunk->cells_renewed;
    t->medium = medium;
    memset(t->known, 0, sizeof t->known);
}

static bool g_rt_keep_on = true;

void physics_random_tick_keep_set(bool on) { g_rt_keep_on = on; }

// Whether the record still speaks for the chunk's cells as a whole.
static bool _rt_tops_current(const _rt_tops_t *t, const chunk_t *chunk, uint16_t medium)
{
    return t->uid == chunk->uid && t->medium == medium && t->renewed == chunk->cells_renewed &&
           chunk->cells_edits - t->checked < (1ull << 30);
}

// Forgets the columns edited since the record last looked, in one pass over
// the chunk's record of edits, so that a column needs no stamp of its own.
// Once per chunk a call: columns a step edits later in the call are read
// again by every sample until the next.
static void _rt_tops_catch_up(_rt_tops_t *t, const chunk_t *chunk)
{
    if (chunk->cells_edits == t->checked)
        return;
    if (!chunk->column_edits) {
        memset(t->known, 0, sizeof t->known);
    } else {
        const uint32_t seen = (uint32_t)t->checked;
        for (uint32_t word = 0; word < _RT_COLUMNS / 16; word++) {
            uint64_t drop = 0;
            for (uint32_t k = 0; k < 16; k++)
                drop |= (uint64_t)((int32_t)(chunk->column_edits[word * 16 + k] - seen) >= 0) * (0xfull << (4 * k));
            t->known[word] &= ~drop;
        }
    }
    t->checked = chunk->cells_edits;
}

// The record of the chunk, up to date with its renewals; NULL for a chunk
// without an index or when memory runs out (the caller then reads the cells).
static _rt_tops_t *_rt_tops_of(const chunk_t *chunk, uint16_t medium)
{
    _rt_tops_keep_t &keep = t_rt_keep;
    if (!g_rt_keep_on || !chunk->indices || chunk->uid == 0)
        return nullptr;
    // Every chunk asked for counts, kept or not, so records of chunks no
    // longer ticked age.
    keep.clock++;
    _rt_tops_t *found = nullptr, *oldest = nullptr;
    for (const std::unique_ptr<_rt_tops_t> &r : keep.records) {
        if (r->uid == chunk->uid) {
            found = r.get();
            break;
        }
        if (!oldest || r->used < oldest->used)
            oldest = r.get();
    }
    if (!found) {
        if (keep.records.size() < _RT_TOPS_CHUNKS) {
            _rt_tops_t *fresh = new (std::nothrow) _rt_tops_t;
            if (!fresh)
                return nullptr;
            try {
                keep.records.emplace_back(fresh);
            } catch (...) {
                delete fresh;
                return nullptr;
            }
            found = fresh;
        } else if (keep.clock - oldest->used > 4 * _RT_TOPS_CHUNKS && keep.evicted_in != keep.calls) {
            found = oldest;
            keep.evicted_in = keep.calls;
        } else {
            // Every record is in use, or one was handed on this call already:
            // a tick cycling through more chunks than the keep holds reads the
            // cells of the rest rather than trade records it will want again.
            return nullptr;
        }
        _rt_tops_reset(found, chunk, medium);
    }
    found->used = keep.clock;
    // Column stamps compare in 32 bits: a record is started afresh well
    // before its first one could be 2^31 edits old.
    if (!_rt_tops_current(found, chunk, medium))
        _rt_tops_reset(found, chunk, medium);
    return found;
}

// Whether the record knows the column's block and it was not edited since.
static bool _rt_tops_known(const _rt_tops_t *t, const chunk_t *chunk, uint32_t column, uint32_t block)
{
    const uint32_t bit = column * 4 + block;
    return ((t->known[bit / 64] >> (bit % 64)) & 1) &&
           !(chunk->cells_edits != t->checked && ck_column_edited_since(chunk, column, (uint32_t)t->checked));
}

// The taken cells of the column's 16-high block as bits, read from the cells.
static uint16_t _rt_block_taken(const chunk_t *chunk, const std::vector<uint8_t> &taken, uint32_t lx, uint32_t lz,
                                uint32_t y_low)
{
    uint16_t bits = 0;
    for (uint32_t y = 0; y < 16; y++)
        bits |= (uint16_t)(_rt_taken_at(chunk, taken, chunk_cell_index(lx, y_low + y, lz)) << y);
    return bits;
}

struct _rt_sample_t {
    uint32_t by, lx, lz, dy;
    float f;
};

// The draws of one sample of the block (0..63, y block outermost): x and z in
// the block, a y offset and the float that picks the surface seek.
// Each offset is the draw rand_range_u32(random, 0, 15) makes, without its
// 64-bit division.
static void _rt_sample_draw(uint64_t *random, uint32_t block, _rt_sample_t *out)
{
    out->by = block / 16;
    out->lx = (block % 4) * 16 + (uint32_t)(rand_step_u64(random) % 16);
    out->lz = ((block / 4) % 4) * 16 + (uint32_t)(rand_step_u64(random) % 16);
    out->dy = (uint32_t)(rand_step_u64(random) % 16);
    out->f = rand_step_float(random);
}

// Samples are drawn this many ahead of the one stepped, so that what tells
// their cells is asked for while the samples before them run: a sample costs
// little more than one miss, and misses overlap only when asked for early.
#define _RT_AHEAD 32 // a power of two
#define _RT_NEAR 12  // how far ahead a sample's cells are asked for

struct _rt_ahead_t {
    _rt_sample_t sample;
    uint64_t after; // the random state after its draws
};

// Asks for what tells the sample's cell: its column's kept word, or without
// a record, the palette index of a single cell.
static void _rt_sample_prefetch_keep(const chunk_t *chunk, const _rt_tops_t *tops, const _rt_sample_t *s)
{
    if (!chunk->indices)
        return;
    const uint32_t column = s->lx + CHUNK_SIZE * s->lz;
    if (tops) {
        phys_prefetch(&tops->taken[column][s->by]);
        phys_prefetch(&tops->known[(column * 4) / 64]);
        if (chunk->cells_edits != tops->checked && chunk->column_edits)
            phys_prefetch(&chunk->column_edits[column]);
    } else if (s->f >= 0.7f) {
        phys_prefetch(&chunk->indices[chunk_cell_index(s->lx, s->by * 16 + s->dy, s->lz)]);
    }
}

// The chunk y of the cell the sample steps, from the taken cells of its
// column's block; -1 for none.
static int32_t _rt_sample_y(uint16_t bits, const _rt_sample_t *s)
{
    if (s->f < 0.7f)
        return bits ? (int32_t)(s->by * 16 + 31 - (uint32_t)__builtin_clz(bits)) : -1;
    return ((bits >> s->dy) & 1) ? (int32_t)(s->by * 16 + s->dy) : -1;
}

// Asks for the palette indices of the sample's 16 cells when its column's
// block is not kept (they lie 8 KiB apart: asked for at once they cost about
// one miss, not sixteen), or for the one its step reads first when it is.
static void _rt_sample_prefetch_cells(const chunk_t *chunk, const _rt_tops_t *tops, const _rt_sample_t *s)
{
    const uint16_t *indices = chunk->indices;
    if (!indices)
        return;
    const uint32_t column = s->lx + CHUNK_SIZE * s->lz;
    if (tops && _rt_tops_known(tops, chunk, column, s->by)) {
        const int32_t ly = _rt_sample_y(tops->taken[column][s->by], s);
        if (ly >= 0)
            phys_prefetch(&indices[chunk_cell_index(s->lx, (uint32_t)ly, s->lz)]);
        return;
    }
    if (!tops && s->f >= 0.7f)
        return;
    for (uint32_t y = s->by * 16; y < s->by * 16 + 16; y++)
        phys_prefetch(&indices[chunk_cell_index(s->lx, y, s->lz)]);
}

void physics_random_tick(chunk_store_t *store, const physics_params_t *params, float dt,
                         const phys_chunk_pos_t *chunks, size_t count, uint64_t tick, uint32_t mode,
                         phys_change_fn on_change, void *user)
{
    if (!store || !params || !chunks || count == 0 || mode == 0 || params->random_tick_frequency == 0)
        return;
    const uint32_t frequency = params->random_tick_frequency;
    t_rt_keep.calls++;
    std::vector<uint8_t> taken;
    for (size_t k = 0; k < count; k++) {
        const phys_chunk_pos_t pos = chunks[k];
        if (!chunk_store_contains(store, pos.x, pos.y, pos.z))
            continue;
        uint64_t random = ((uint64_t)(uint32_t)pos.x * 0x9E3779B97F4A7C15ull) ^ ((uint64_t)(uint32_t)pos.y << 21) ^
                          ((uint64_t)(uint32_t)pos.z << 42) ^ tick;
        physics_params_t local;
        phys_chunk_params(params, pos.x, pos.z, &local);
        if (local.weather_fn)
            local.weather_fn(local.weather_user, pos.x * CHUNK_SIZE, pos.z * CHUNK_SIZE, &local.weather_sample);
        const _rt_ctx_t c{store, &local, &random, dt, mode, on_change, user};
        const int32_t x0 = pos.x * CHUNK_SIZE, y0 = pos.y * CHUNK_SIZE, z0 = pos.z * CHUNK_SIZE;
        const chunk_t *whole = chunk_store_get(store, pos.x, pos.y, pos.z);
        // A uniform chunk of nothing but the medium has no cell to sample.
        const bool empty = whole && chunk_is_uniform(whole) && !_rt_taken(&local, whole, 0);
        // Whether each palette entry is taken, worked out again whenever a
        // cell step replaced the chunk or changed its palette.
        const chunk_t *taken_of = nullptr;
        const chunk_cell_desc_t *taken_palette = nullptr;
        uint64_t taken_renewed = 0;
        // Samples in block order (y block, then z, then x), frequency each,
        // each drawn after the cell step of the one before. They are drawn
        // ahead from the random state the last step left; a step that draws
        // anything leaves another state, and those drawn after it are drawn
        // again.
        // How far ahead is drawn halves each time a step draws and grows back
        // by one a sample: where most steps draw, the samples drawn after
        // them were wasted work.
        const uint32_t total = empty ? 0 : 64 * frequency;
        _rt_ahead_t ahead[_RT_AHEAD];
        uint64_t chain = random;
        uint32_t drawn = 0, asked = 0; // samples drawn, and those whose cells were asked for
        uint32_t reach = _RT_AHEAD;
        const chunk_t *tops_of = nullptr;
        _rt_tops_t *tops = nullptr;
        for (uint32_t i = 0; i < total; i++) {
            // The chunk is looked up again per sample: a cell step may have
            // changed what the store holds.
            const chunk_t *chunk = chunk_store_get(store, pos.x, pos.y, pos.z);
            if (!chunk) {
                _rt_sample_t dropped{};
                _rt_sample_draw(&random, i / frequency, &dropped);
                break;
            }
            if (chunk != taken_of || chunk->palette != taken_palette || chunk->palette_count != taken.size() ||
                chunk->cells_renewed != taken_renewed) {
                _rt_taken_table(&local, chunk, &taken);
                taken_of = chunk;
                taken_palette = chunk->palette;
                taken_renewed = chunk->cells_renewed;
            }
            if (chunk != tops_of || (tops && !_rt_tops_current(tops, chunk, local.medium))) {
                tops = _rt_tops_of(chunk, local.medium);
                tops_of = chunk;
                if (tops)
                    _rt_tops_catch_up(tops, chunk);
            }
            for (; drawn < total && drawn < i + reach; drawn++) {
                _rt_ahead_t *a = &ahead[drawn % _RT_AHEAD];
                _rt_sample_draw(&chain, drawn / frequency, &a->sample);
                a->after = chain;
                _rt_sample_prefetch_keep(chunk, tops, &a->sample);
            }
            for (asked = asked > i ? asked : i; asked < drawn && asked <= i + _RT_NEAR; asked++)
                _rt_sample_prefetch_cells(chunk, tops, &ahead[asked % _RT_AHEAD].sample);
            const _rt_ahead_t *now = &ahead[i % _RT_AHEAD];
            const _rt_sample_t sample = now->sample;
            random = now->after;
            const uint32_t y_low = sample.by * 16;
            const uint32_t column = sample.lx + CHUNK_SIZE * sample.lz;
            int32_t ly = -1;
            if (tops) {
                uint16_t bits;
                if (_rt_tops_known(tops, chunk, column, sample.by)) {
                    bits = tops->taken[column][sample.by];
                } else {
                    bits = _rt_block_taken(chunk, taken, sample.lx, sample.lz, y_low);
                    tops->taken[column][sample.by] = bits;
                    const uint32_t bit = column * 4 + sample.by;
                    tops->known[bit / 64] |= 1ull << (bit % 64);
                }
                ly = _rt_sample_y(bits, &sample);
            } else if (sample.f < 0.7f) {
                for (int32_t y = (int32_t)(y_low + 15); y >= (int32_t)y_low && ly < 0; y--)
                    if (_rt_taken_at(chunk, taken, chunk_cell_index(sample.lx, (uint32_t)y, sample.lz)))
                        ly = y;
            } else if (_rt_taken_at(chunk, taken, chunk_cell_index(sample.lx, y_low + sample.dy, sample.lz))) {
                ly = (int32_t)(y_low + sample.dy);
            }
            if (ly >= 0)
                _rt_cell(&c, x0 + (int32_t)sample.lx, y0 + ly, z0 + (int32_t)sample.lz);
            if (random != now->after) {
                chain = random;
                drawn = asked = i + 1;
                reach = reach > 1 ? reach / 2 : 1;
            } else if (reach < _RT_AHEAD) {
                reach++;
            }
        }
        if (mode & PHYS_RANDOM_WEATHER) {
            std::vector<uint32_t> cells;
            chunk_t *chunk = chunk_store_acquire(store, pos.x, pos.y, pos.z);
            if (chunk) {
                for (uint32_t i = 0; i < chunk->gas_count; i++)
                    cells.push_back(chunk->gas[i].cell);
                chunk_store_release(store, chunk);
            }
            for (uint32_t s = 0; !cells.empty() && s < frequency; s++) {
                const uint32_t cell = cells[rand_range_u32(&random, 0, (uint32_t)cells.size() - 1)];
                _rt_phase_audit(store, &local, x0 + (int32_t)(cell & 63), y0 + (int32_t)(cell >> 12),
                                z0 + (int32_t)((cell >> 6) & 63));
            }
        }
    }
}

void physics_random_tick_cell(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                              uint64_t seed, uint32_t mode, phys_change_fn on_change, void *user)
{
    if (!store || !params || mode == 0)
        return;
    uint64_t random = seed ^ ((uint64_t)(uint32_t)z << 42) ^ ((uint64_t)(uint32_t)y << 21) ^
                      ((uint64_t)(uint32_t)x * 0x9E3779B97F4A7C15ull);
    const _rt_ctx_t c{store, params, &random, 0.0f, mode, on_change, user};
    _rt_cell(&c, x, y, z);
}
