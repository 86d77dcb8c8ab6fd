// Fire and smelting inside containers. A lit container burns the fuel stacks
// it holds a layer (one bite) at a time: "base:lit" on its cell names the
// fuel and the seconds left of the bite. The bite's heat goes first to the
// other stacks (the charge), the rest into the container's cell, both up to
// the fuel's burn temperature; its spent gas leaves up the flue. A stack hot
// enough to become another block by its melting actions turns into that
// block's item in its slot, layer for layer.
#include "server/world/ws_heat_items.h"

#include <cmath>
#include <cstring>

#include "content/block_entities.h"
#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "content/item_state.h"
#include "content/items.h"
#include "content/statuses.h"
#include "engine/logger.h"
#include "physics/phys_actions.h"
#include "physics/phys_air.h"
#include "physics/phys_field.h"
#include "physics/phys_fire.h"
#include "physics/phys_gas_place.h"
#include "physics/phys_heat.h"
#include "physics/phys_runs.h"
#include "physics/phys_status.h"
#include "physics/phys_temp.h"
#include "server/world/ws_edits.h"
#include "server/world/ws_internal.h"
#include "server/world/ws_machines.h"
#include "server/world/ws_use.h"
#include "world/chunk_cells.h"
#include "world/chunk_entities.h"

#define _SLOTS_MAX 64u
#define _BITE 16u

namespace {
struct _container_t {
    ws_dimension_t *dim;
    chunk_t *chunk;
    uint32_t cell;
    int32_t x, y, z;
    const block_entity_type_t *type;
};
} // namespace

static uint16_t _lit_id(void)
{
    return status_id_find("base:lit");
}

static void *_payload(const _container_t &c)
{
    block_entity_t *e = chunk_block_entity_get(c.chunk, c.cell);
    return e ? e->payload : nullptr;
}

static uint32_t _per_layer(const item_def_t *def)
{
    return def && def->units_per_layer ? def->units_per_layer : 1u;
}

// The fuel a stack burns as: its strata block when that can burn and gives heat.
static uint16_t _fuel_of(const item_def_t *def)
{
    const uint16_t strata = ws_item_strata_def(def);
    const block_def_t *b = strata ? blocks_def_by_id(strata) : nullptr;
    if (!b)
        return 0;
    if (blocks_sim_flags_dirty())
        blocks_sim_flags_rebuild();
    return (blocks_sim_flags(strata) & BLOCK_SIM_CAN_BURN) && b->fire.heat_value > 0.0f && b->fire.burn_time > 0.0f
               ? strata
               : 0;
}

// The first slot holding a whole layer of fuel (at its ignition temperature when hot_only).
static int _fuel_slot(const _container_t &c, void *payload, bool hot_only)
{
    for (uint16_t s = 0; s < _SLOTS_MAX; s++) {
        const char *item = nullptr;
        uint32_t count = 0;
        const item_state_t *state = nullptr;
        if (!c.type->ops.slot_get(c.type, payload, s, &item, &count, &state, nullptr))
            break;
        // Untracked stacks are at ambient: none of them lights itself.
        if (hot_only && !(state && state->temperature > 0.0f))
            continue;
        const item_def_t *def = item && count ? items_def_get(item) : nullptr;
        const uint16_t fuel = _fuel_of(def);
        if (!fuel || count < _per_layer(def))
            continue;
        if (hot_only) {
            const float ti = blocks_def_by_id(fuel)->fire.ignite_temperature;
            if (!(ti > 0.0f) || !state || !(state->temperature >= ti))
                continue;
        }
        return s;
    }
    return -1;
}

// Takes a layer of fuel and starts its bite with the seconds given (0: a
// whole burn cycle). False, leaving the fire out, without fuel or air.
static bool _bite_start(const _container_t &c, bool hot_only, float seconds)
{
    ws_dimension_t *dim = c.dim;
    const uint16_t lit = _lit_id();
    void *payload = _payload(c);
    if (!lit || !payload)
        return false;
    const int s = _fuel_slot(c, payload, hot_only);
    if (s < 0)
        return false;
    physics_params_t params;
    ws_dim_params_at(dim, c.x, c.z, &params);
    if (!phys_fire_neighbour_has(dim->store, &params, c.x, c.y, c.z, 0))
        return false;
    const char *item = nullptr;
    uint32_t count = 0;
    const item_state_t *state = nullptr;
    c.type->ops.slot_get(c.type, payload, (uint16_t)s, &item, &count, &state, nullptr);
    const item_def_t *def = items_def_get(item);
    const uint16_t fuel = _fuel_of(def);
    const block_def_t *fdef = blocks_def_by_id(fuel);
    const block_entity_ctx_t ctx = ws_entity_ctx(dim->index, c.x, c.y, c.z);
    item_state_t taken_state{};
    const uint32_t want = _per_layer(def);
    const uint32_t taken = c.type->ops.slot_take(c.type, payload, &ctx, (uint16_t)s, want, &taken_state);
    item_state_free(&taken_state);
    if (taken < want) {
        logger_log(LOG_WARN, WS_TAG, "Container at (%d,%d,%d) gave %u of %u fuel items", c.x, c.y, c.z, taken, want);
        return false;
    }
    // The layer becomes the spent gas of its burning.
    float ambient = 0.0f;
    physics_ambient_at(dim->store, &params, c.x, c.y, c.z, &ambient, nullptr);
    phys_run_t runs[PHYS_RUNS_MAX];
    const uint32_t n = phys_fire_spent(dim->store, &params, c.x, c.y, c.z, fuel,
                                       phys_run_mass(fuel, 0, (float)_BITE), 0, runs, 0);
    if (n > 0)
        phys_gas_flue_runs(dim->store, &params, c.x, c.y, c.z, runs, n, fdef->fire.burn_temperature - ambient);
    chunk_block_entity_touch(c.chunk, c.cell);
    ws_block_entity_changed(dim, c.x, c.y, c.z);
    const status_entry_t entry{lit, fuel, seconds > 0.0f ? seconds : fdef->fire.burn_time};
    return physics_cell_status_set(dim->store, &dim->params, c.x, c.y, c.z, entry, ws_fire_on_change, dim);
}

// The fire's heat q (J) up to the target: the charge first, the cell after.
static bool _fire_heat(const _container_t &c, float q, float target)
{
    void *payload = _payload(c);
    if (!payload || !(q > 0.0f))
        return false;
    float ambient = 0.0f;
    physics_params_t params;
    ws_dim_params_at(c.dim, c.x, c.z, &params);
    physics_ambient_at(c.dim->store, &params, c.x, c.y, c.z, &ambient, nullptr);
    float need[_SLOTS_MAX] = {}, capacity[_SLOTS_MAX] = {}, total = 0.0f;
    for (uint16_t s = 0; s < _SLOTS_MAX; s++) {
        const char *item = nullptr;
        uint32_t count = 0;
        const item_state_t *state = nullptr;
        if (!c.type->ops.slot_get(c.type, payload, s, &item, &count, &state, nullptr))
            break;
        const item_def_t *def = item && count && state ? items_def_get(item) : nullptr;
        const uint16_t strata = ws_item_strata_def(def);
        if (!strata || _fuel_of(def))
            continue;
        capacity[s] = physics_run_heat_capacity(strata, 0, 16.0f) * (float)count / (float)_per_layer(def);
        const float w = state->temperature > 0.0f ? state->temperature : ambient;
        if (capacity[s] > 0.0f && w < target)
            need[s] = capacity[s] * (target - w), total += need[s];
    }
    bool visible = false;
    const float give = q < total ? q : total;
    for (uint16_t s = 0; s < _SLOTS_MAX && give > 0.0f; s++) {
        if (!(need[s] > 0.0f))
            continue;
        const char *item = nullptr;
        uint32_t count = 0;
        const item_state_t *state = nullptr;
        c.type->ops.slot_get(c.type, payload, s, &item, &count, &state, nullptr);
        float *t = &const_cast<item_state_t *>(state)->temperature;
        const float before = *t;
        const float w = (before > 0.0f ? before : ambient) + give * need[s] / total / capacity[s];
        *t = w < target ? w : target;
        visible |= before == 0.0f || std::floor(*t / 5.0f) != std::floor(before / 5.0f);
    }
    if (q > give)
        ws_heat_add_locked(c.dim, c.x, c.y, c.z, q - give, target);
    return visible;
}

// Burns dt seconds of the container's fire; lights a fuel stack that got hot
// enough on its own.
static bool _container_fire(const _container_t &c, float dt)
{
    ws_dimension_t *dim = c.dim;
    const uint16_t lit = _lit_id();
    if (!lit)
        return false;
    status_entry_t fire{};
    if (!chunk_store_status_get(dim->store, c.x, c.y, c.z, lit, &fire)) {
        if (!_bite_start(c, true, 0.0f) || !chunk_store_status_get(dim->store, c.x, c.y, c.z, lit, &fire))
            return false;
    }
    const block_def_t *fdef = blocks_def_by_id(fire.block);
    if (!fdef || !(fdef->fire.burn_time > 0.0f)) {
        ws_machine_status_clear(dim, c.x, c.y, c.z, lit);
        return false;
    }
    physics_params_t params;
    ws_dim_params_at(dim, c.x, c.z, &params);
    // A layer's heat spread over its burn cycle.
    const float rate = params.fire_gain * fdef->fire.heat_value * phys_run_mass(fire.block, 0, (float)_BITE) /
                       fdef->fire.burn_time;
    float left = fire.value, rest = dt, heat = 0.0f;
    bool burning = true;
    while (rest > 0.0f) {
        const float used = left < rest ? (left > 0.0f ? left : 0.0f) : rest;
        heat += used * rate;
        left -= used, rest -= used;
        if (left > 0.0f)
            break;
        if (!_bite_start(c, false, 0.0f)) {
            burning = false;
            break;
        }
        left = fdef->fire.burn_time;
    }
    const bool visible = _fire_heat(c, heat, fdef->fire.burn_temperature);
    if (!burning)
        ws_machine_status_clear(dim, c.x, c.y, c.z, lit);
    else
        physics_cell_status_set(dim->store, &dim->params, c.x, c.y, c.z, status_entry_t{lit, fire.block, left},
                                ws_fire_on_change, dim);
    return visible;
}

// Stacks that their melting actions make another block at their temperature
// become that block's item, the same layers.
static bool _container_smelt(const _container_t &c)
{
    ws_dimension_t *dim = c.dim;
    bool changed = false;
    for (uint16_t s = 0; s < _SLOTS_MAX; s++) {
        void *payload = _payload(c);
        const char *item = nullptr;
        uint32_t count = 0;
        const item_state_t *state = nullptr;
        if (!payload || !c.type->ops.slot_get(c.type, payload, s, &item, &count, &state, nullptr))
            break;
        const item_def_t *def = item && count && state && state->temperature > 0.0f ? items_def_get(item) : nullptr;
        const uint16_t strata = ws_item_strata_def(def);
        if (!strata || _fuel_of(def))
            continue;
        const float w = state->temperature;
        float pressure = 0.0f, ambient = 0.0f;
        physics_ambient_at(dim->store, &dim->params, c.x, c.y, c.z, &ambient, &pressure);
        uint8_t phase = 0;
        const uint16_t block = physics_place_resolve(strata, c.x, c.y, c.z, w, pressure, &phase);
        const block_def_t *bdef = block && block != strata ? blocks_def_by_id(block) : nullptr;
        const item_def_t *product = bdef ? items_def_get(bdef->id) : nullptr;
        const uint32_t per_in = _per_layer(def);
        // Only whole layers change; a slot holds one kind, so a part layer waits.
        if (!product || count % per_in != 0)
            continue;
        const uint32_t give = count / per_in * _per_layer(product);
        const block_entity_ctx_t ctx = ws_entity_ctx(dim->index, c.x, c.y, c.z);
        item_state_t held{};
        const uint32_t taken = c.type->ops.slot_take(c.type, payload, &ctx, s, count, &held);
        held.temperature = w;
        block_entity_stack_t stack{product->id, give, nullptr, 0, &held, ambient, nullptr, -1};
        const char *refusal = nullptr;
        const uint32_t put = taken == count ? c.type->ops.slot_put(c.type, payload, &ctx, s, &stack, &refusal) : 0;
        if (put < give) {
            // The product does not fit the slot: everything goes back as it was.
            item_state_t back{};
            if (put)
                c.type->ops.slot_take(c.type, payload, &ctx, s, put, &back);
            item_state_free(&back);
            block_entity_stack_t ore{item, taken, nullptr, 0, &held, ambient, nullptr, -1};
            c.type->ops.slot_put(c.type, payload, &ctx, s, &ore, &refusal);
            item_state_free(&held);
            continue;
        }
        logger_log(LOG_DEBUG, WS_TAG, "Container at (%d,%d,%d): %u of '%s' at %.0f K became %u of '%s'", c.x, c.y,
                   c.z, count, item, w, give, product->id);
        item_state_free(&held);
        changed = true;
    }
    return changed;
}

bool ws_container_fire_pass(ws_dimension_t *dim, chunk_t *chunk, uint32_t cell, const block_entity_type_t *type,
                            float dt)
{
    const _container_t c{dim,
                         chunk,
                         cell,
                         chunk->x * CHUNK_SIZE + (int32_t)chunk_cell_x(cell),
                         chunk->y * CHUNK_SIZE + (int32_t)chunk_cell_y(cell),
                         chunk->z * CHUNK_SIZE + (int32_t)chunk_cell_z(cell),
                         type};
    const bool heated = _container_fire(c, dt);
    return _container_smelt(c) || heated;
}

bool ws_container_light_locked(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z)
{
    const uint16_t lit = _lit_id();
    chunk_t *chunk = ws_machine_chunk_at(dim, x, y, z);
    if (!lit || !chunk || chunk_store_status_get(dim->store, x, y, z, lit, nullptr))
        return false;
    const uint32_t cell = chunk_cell_index((uint32_t)(x & (CHUNK_SIZE - 1)), (uint32_t)(y & (CHUNK_SIZE - 1)),
                                           (uint32_t)(z & (CHUNK_SIZE - 1)));
    const block_entity_t *e = chunk_block_entity_get(chunk, cell);
    const block_entity_type_t *type = e && e->payload ? block_entity_type_by_id(e->type_id) : nullptr;
    if (!type || !type->ops.slot_get || !type->ops.slot_take || !type->name ||
        strcmp(type->name, "base:container") != 0)
        return false;
    const _container_t c{dim, chunk, cell, x, y, z, type};
    return _bite_start(c, false, 0.0f);
}
