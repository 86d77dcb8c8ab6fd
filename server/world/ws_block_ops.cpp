// Single-cell operations for scripts, weather and plug-ins (statuses, heat,
// kinetic members, fire, actions, gases, random ticks, paint, multiblocks and
// block-entity views), and the plug-in world host table. The lock rule of each: "taken unless held" calls straight
// through on a thread that holds the edit lock and takes it otherwise;
// "always taken" relies on the lock being re-entrant.
#include "server/world/ws_block_ops.h"

#include <cstdio>
#include <cstring>

#include "content/action_index.h"
#include "content/actions.h"
#include "content/block_entities.h"
#include "content/blocks.h"
#include "content/items.h"
#include "engine/platform.h"
#include "engine/plugin_context.h"
#include "physics/machines/kinetics.h"
#include "physics/phys_bulk.h"
#include "physics/phys_fire.h"
#include "physics/phys_gravity.h"
#include "physics/phys_level.h"
#include "physics/phys_field.h"
#include "physics/phys_gas.h"
#include "physics/phys_random_tick.h"
#include "physics/phys_status.h"
#include "physics/phys_temp.h"
#include "server/program/simulation.h"
#include "server/world/ws_edits.h"
#include "server/world/ws_burst.h"
#include "server/world/ws_sim.h"
#include "server/world/ws_internal.h"
#include "server/world/ws_machines.h"
#include "server/world/ws_use.h"
#include "server/world/ws_items.h"
#include "world/block_edit.h"
#include "world/chunk_cells.h"
#include "world/placement.h"


// Holds the edit lock for the scope unless the thread held it already.
struct _ws_lock_scope_t {
    // Remembers whether this scope took the lock itself, so the destructor releases only what the
    // constructor acquired. A scope nested inside an outer hold leaves that hold untouched.
    bool taken;
    _ws_lock_scope_t() : taken(!world_service_edit_held())
    {
        if (taken)
            ws_edit_lock();
    }
    ~_ws_lock_scope_t()
    {
        if (taken)
            ws_edit_unlock();
    }
};

static bool _ws_resident(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z)
{
    return ws_machine_chunk_at(dim, x, y, z) != nullptr;
}

// Converts block coordinates to chunk coordinates before the load. A null chunk comes back as
// false, so callers treat a failed load like a missing dimension.
static bool _ws_load(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z)
{
    return ws_dim_chunk_load(dim, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z)) != nullptr;
}

// Takes no lock and checks neither the dimension nor the chunk; both callers do that before they
// get here.
static bool _ws_status_set_locked(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, status_entry_t entry)
{
    // Tested here as well because world_service_sim_status_set passes its entry on without a check
    // of its own.
    if (entry.status == 0)
        return false;
    // The flags are brought up to date before the write, so whatever the physics call or its
    // change callback reads from them is current.
    if (blocks_sim_flags_dirty())
        blocks_sim_flags_rebuild();
    if (!physics_cell_status_set(dim->store, &dim->params, x, y, z, entry, ws_machine_on_change, dim))
        return false;
    // Reached only after the status was accepted, so a refused write does not disturb the
    // surroundings.
    ws_edit_propagate(dim, x, y, z);
    return true;
}

bool world_service_block_status_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, status_entry_t entry)
{
    if (entry.status == 0)
        return false;
    // Must be read before the lock scope below is built. Afterwards the thread holds the lock in
    // either case and the answer would always be true.
    const bool held = world_service_edit_held();
    _ws_lock_scope_t lock;
    ws_dimension_t *dim = ws_dim_get(dimension);
    // A caller that already held the lock only gets cells whose chunk is resident, so no chunk is
    // loaded in the middle of its work. A caller from outside gets the chunk loaded.
    if (!dim || !(held ? _ws_resident(dim, x, y, z) : _ws_load(dim, x, y, z)))
        return false;
    return _ws_status_set_locked(dim, x, y, z, entry);
}

bool world_service_block_status_clear(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint16_t status)
{
    if (status == 0)
        return false;
    _ws_lock_scope_t lock;
    ws_dimension_t *dim = ws_dim_get(dimension);
    // Clearing asks for a resident chunk whether or not the lock was held before. An absent chunk
    // yields false and is not loaded for this, unlike when a status is set.
    if (!dim || !_ws_resident(dim, x, y, z))
        return false;
    return physics_cell_status_clear(dim->store, &dim->params, x, y, z, status, ws_machine_on_change, dim);
}

// Takes no lock and loads nothing, so it suits code that already runs under the edit lock. The
// checks stop at the first failure: dimension, resident chunk, then the shared setter, which also
// refuses status 0.
bool world_service_sim_status_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, status_entry_t entry)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    return dim && _ws_resident(dim, x, y, z) && _ws_status_set_locked(dim, x, y, z, entry);
}

bool world_service_sim_status_clear(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint16_t status)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    // The order matters: dim is proven non-null before the chunk lookup uses it, and a zero status
    // ends the chain before any lookup.
    return dim && status != 0 && _ws_resident(dim, x, y, z) &&
           physics_cell_status_clear(dim->store, &dim->params, x, y, z, status, ws_machine_on_change, dim);
}

bool world_service_block_statuses(uint16_t dimension, int32_t x, int32_t y, int32_t z, status_list_t *out)
{
    if (!out)
        return false;
    // Cleared before the lookup, so a missing dimension leaves the caller with an empty list and
    // not with old contents.
    memset(out, 0, sizeof *out);
    _ws_lock_scope_t lock;
    ws_dimension_t *dim = ws_dim_get(dimension);
    return dim && chunk_store_status_list_get(dim->store, x, y, z, out);
}

// The answer describes the moment of the call. Unless the caller holds the edit lock around both
// this and the work that depends on it, the chunk's state may have changed by then.
bool world_service_chunk_resident(uint16_t dimension, int32_t x, int32_t y, int32_t z)
{
    _ws_lock_scope_t lock;
    ws_dimension_t *dim = ws_dim_get(dimension);
    return dim && _ws_resident(dim, x, y, z);
}

float world_service_block_heat_add(uint16_t dimension, int32_t x, int32_t y, int32_t z, float joules, float limit)
{
    const bool held = world_service_edit_held();
    _ws_lock_scope_t lock;
    ws_dimension_t *dim = ws_dim_get(dimension);
    // Same rule as for setting a status: resident only under an existing hold, loaded otherwise.
    // Failure reports 0.0f.
    if (!dim || !(held ? _ws_resident(dim, x, y, z) : _ws_load(dim, x, y, z)))
        return 0.0f;
    return ws_machine_heat_add(dim, x, y, z, joules, limit);
}

float world_service_sim_heat_add(uint16_t dimension, int32_t x, int32_t y, int32_t z, float joules, float limit)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    // No residency test is made here; the cell goes to ws_machine_heat_add as it stands. Only a
    // missing dimension is answered directly, with 0.0f.
    return dim ? ws_machine_heat_add(dim, x, y, z, joules, limit) : 0.0f;
}

bool world_service_sim_kinetic_read(uint16_t dimension, int32_t x, int32_t y, int32_t z, kinetics_reading_t *out)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    // A dimension may have no kinetics object, which counts as a failed read. The left-to-right
    // tests keep kinetics_read from being called with a null network or a null out.
    return out && dim && dim->kinetics && kinetics_read(dim->kinetics, x, y, z, out);
}

bool world_service_sim_kinetic_source_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, float speed,
                                          float torque)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    return dim && dim->kinetics && kinetics_source_set(dim->kinetics, x, y, z, speed, torque);
}

bool world_service_sim_kinetic_load_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, float load)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    return dim && dim->kinetics && kinetics_load_set(dim->kinetics, x, y, z, load);
}

bool world_service_kinetic_read(uint16_t dimension, int32_t x, int32_t y, int32_t z, kinetics_reading_t *out)
{
    _ws_lock_scope_t lock;
    // The result is computed before the lock scope is destroyed, so the whole read happens under
    // the edit lock. The two setters below wrap their sim variants in the same way.
    return world_service_sim_kinetic_read(dimension, x, y, z, out);
}

bool world_service_kinetic_source_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, float speed, float torque)
{
    _ws_lock_scope_t lock;
    return world_service_sim_kinetic_source_set(dimension, x, y, z, speed, torque);
}

bool world_service_kinetic_load_set(uint16_t dimension, int32_t x, int32_t y, int32_t z, float load)
{
    _ws_lock_scope_t lock;
    return world_service_sim_kinetic_load_set(dimension, x, y, z, load);
}

// The network worker asks this for every slot move, so it must not wait for a
// tick that holds the world. The reading needs no cell, only the dimension's
// parameters, which every writer changes under their own mutex.
float world_service_ambient_k(uint16_t dimension, int32_t x, int32_t y, int32_t z)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    // The mutex may only be locked once it has been set up, hence the ready flag. Both failures
    // return 0.0f.
    if (!dim || !dim->params_mutex_ready)
        return 0.0f;
    physics_params_t params;
    thread_mutex_lock(&dim->params_mutex);
    // The whole struct is copied under the mutex, so the calculation below runs after the release
    // and does not hold up writers.
    params = dim->params;
    thread_mutex_unlock(&dim->params_mutex);
    // The local copy is both input and output: the values for column x, z replace the
    // dimension-wide ones in it, while dim->params stays as it was.
    physics_params_at(&params, x, z, &params);
    return physics_ambient_at(nullptr, &params, x, y, z, nullptr, nullptr);
}

bool world_service_params(uint16_t dimension, physics_params_t *out)
{
    if (!out)
        return false;
    ws_edit_lock();
    ws_dimension_t *dim = ws_dim_get(dimension);
    // For a missing dimension *out is left unwritten, so callers must check the return value
    // before using it.
    if (dim)
        *out = dim->params;
    ws_edit_unlock();
    // After the unlock only the pointer's nullness is tested; the dimension itself is no longer
    // read.
    return dim != nullptr;
}

bool world_service_sim_params(uint16_t dimension, physics_params_t *out)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    if (!out || !dim)
        return false;
    *out = dim->params;
    return true;
}

// out must have room for six floats. The chunk is not loaded first; a cell the store cannot read
// gives false.
bool world_service_field_read(uint16_t dimension, int32_t x, int32_t y, int32_t z, float out[6])
{
    ws_edit_lock();
    ws_dimension_t *dim = ws_dim_get(dimension);
    const bool ok = dim && physics_field_read(dim->store, x, y, z, out);
    ws_edit_unlock();
    return ok;
}

bool world_service_placement_plan(uint16_t dimension, uint16_t block, uint8_t shape,
                                  const placement_request_t *request, placement_plan_t *out)
{
    if (!request || !out)
        return false;
    _ws_lock_scope_t lock;
    ws_dimension_t *dim = ws_dim_get(dimension);
    if (!dim)
        return false;
    // The request is const, so the dimension's medium goes into a copy. Whatever medium the caller
    // filled in is overwritten, which ties the plan to the dimension it is made for.
    placement_request_t copy = *request;
    copy.medium = dim->medium;
    return placement_plan(dim->store, block, shape, &copy, out);
}

// ---- fire, support and liquid bodies (always taken, load the chunk) ----

// The dimension with the cell's chunk loaded, or NULL.
static ws_dimension_t *_ws_dim_loaded(uint16_t dimension, int32_t x, int32_t y, int32_t z)
{
    // Callers take the edit lock first. A missing dimension and a failed load both become null, so
    // they have one pointer to test.
    ws_dimension_t *dim = ws_dim_get(dimension);
    return dim && _ws_load(dim, x, y, z) ? dim : nullptr;
}

bool world_service_block_ignite(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint16_t fuel)
{
    ws_edit_lock();
    if (blocks_sim_flags_dirty())
        blocks_sim_flags_rebuild();
    ws_dimension_t *dim = _ws_dim_loaded(dimension, x, y, z);
    const bool lit = dim && physics_cell_ignite(dim->store, &dim->params, x, y, z, fuel, ws_machine_on_change, dim);
    // Propagation follows a successful ignition only; dim is known to be non-null here because lit
    // depends on it.
    if (lit)
        ws_edit_propagate(dim, x, y, z);
    ws_edit_unlock();
    return lit;
}

bool world_service_block_extinguish(uint16_t dimension, int32_t x, int32_t y, int32_t z)
{
    ws_edit_lock();
    ws_dimension_t *dim = ws_dim_get(dimension);
    // The exception in this section: the chunk must already be resident and is not loaded, so an
    // absent one simply reports false.
    const bool out = dim && _ws_resident(dim, x, y, z) &&
                     physics_cell_extinguish(dim->store, &dim->params, x, y, z, ws_machine_on_change, dim);
    ws_edit_unlock();
    return out;
}

int world_service_block_support(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint8_t *reach)
{
    if (reach)
        *reach = 0;
    ws_edit_lock();
    ws_dimension_t *dim = _ws_dim_loaded(dimension, x, y, z);
    int32_t r = 0;
    const int support = dim ? physics_cell_support(dim->store, &dim->params, x, y, z, &r) : 0;
    ws_edit_unlock();
    // Clamps the 32-bit reach into a byte: -3 becomes 0 and 300 becomes 255, where a bare cast
    // would wrap 300 to 44. Without a dimension r is still 0.
    if (reach)
        *reach = (uint8_t)(r < 0 ? 0 : r > 255 ? 255 : r);
    return support;
}

bool world_service_block_body(uint16_t dimension, int32_t x, int32_t y, int32_t z, physics_bulk_body_info_t *out)
{
    if (!out)
        return false;
    ws_edit_lock();
    ws_dimension_t *dim = _ws_dim_loaded(dimension, x, y, z);
    const bool ok = dim && physics_bulk_body(dim->store, &dim->params, x, y, z, out);
    ws_edit_unlock();
    return ok;
}

bool world_service_block_bulk_level(uint16_t dimension, int32_t x, int32_t y, int32_t z)
{
    ws_edit_lock();
    ws_dimension_t *dim = _ws_dim_loaded(dimension, x, y, z);
    const bool ok = dim && physics_bulk_level(dim->store, &dim->params, x, y, z, ws_machine_on_change, dim);
    ws_edit_unlock();
    return ok;
}

// The thermal step of the world tick: four ticks.
float ws_bulk_transition_step(uint32_t tick_rate)
{
    // At 20 ticks per second this gives 4 / 20 = 0.2 seconds, at 10 it gives 0.4. A rate of 0
    // falls back to 0.2 and avoids the division by zero.
    return tick_rate ? 4.0f / (float)tick_rate : 0.2f;
}

bool world_service_block_bulk_transition(uint16_t dimension, int32_t x, int32_t y, int32_t z)
{
    const float dt = ws_bulk_transition_step(simulation_tick_rate_get());
    ws_edit_lock();
    ws_dimension_t *dim = _ws_dim_loaded(dimension, x, y, z);
    // The step length is passed in so that a transition asked for on one cell covers the same time
    // span as the thermal step of the tick.
    const bool ok =
        dim && physics_bulk_transition(dim->store, &dim->params, dt, x, y, z, ws_machine_on_change, dim);
    ws_edit_unlock();
    return ok;
}

// ---- actions, gases, random ticks and paint ----

static void _ws_grants_place(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, ws_edit_grant_t *grants,
                             uint8_t count, bool place)
{
    // The loop is bounded by WS_GRANTS_MAX as well as count, because the caller's array has
    // exactly that many slots.
    for (uint8_t i = 0; i < count && i < WS_GRANTS_MAX; i++) {
        // With place false, an empty item or a count of zero or less, nothing is dropped, but the
        // loop still goes on to free the state.
        if (place && grants[i].item && grants[i].count > 0)
            ws_item_place_overflow_locked(dim, x, y, z, items_id_get(grants[i].item), grants[i].count,
                                          &grants[i].state);
        // Runs for placed and skipped grants alike and must come after the placing, which reads
        // the state. The caller must not use the grant states afterwards.
        item_state_free(&grants[i].state);
    }
}

bool world_service_action_fire(uint16_t dimension, const char *action, int32_t x, int32_t y, int32_t z,
                               const char *item, uint8_t face)
{
    // A null or unknown action name ends the call before the lock is taken.
    const action_def_t *def = action ? actions_def_get(action) : nullptr;
    if (!def)
        return false;
    // A null or empty item name means that no item is held.
    const item_def_t *held = item && item[0] ? items_def_get(item) : nullptr;
    ws_edit_lock();
    if (blocks_sim_flags_dirty())
        blocks_sim_flags_rebuild();
    ws_dimension_t *dim = _ws_dim_loaded(dimension, x, y, z);
    bool changed = false;
    // Craft actions go through ws_craft_apply and may yield items; all other types go through
    // physics_cell_action_fire on the cell.
    if (dim && def->type == ACTION_TYPE_CRAFT) {
        action_ctx_t ctx{};
        ctx.item = held;
        ctx.temperature = physics_cell_temperature(dim->store, &dim->params, x, y, z);
        ctx.pressure = physics_cell_pressure(dim->store, &dim->params, x, y, z);
        // Set because temperature and pressure were just measured at the cell; the remaining
        // context fields stay zero from the initialiser.
        ctx.environment_known = 1;
        ws_edit_grant_t grants[WS_GRANTS_MAX] = {};
        uint8_t count = 0;
        changed = ws_craft_apply(dim, def, x, y, z, &ctx, grants, &count);
        // Called even when the craft failed: changed then suppresses the drops, while the states
        // of any grants already filled in are still freed.
        _ws_grants_place(dim, x, y, z, grants, count, changed);
    } else if (dim) {
        physics_params_t params;
        ws_dim_params_at(dim, x, z, &params);
        // Faces 0 to 5 pass through; larger values such as 6 or 255 become -1, meaning no
        // particular face.
        changed = physics_cell_action_fire(dim->store, &params, x, y, z, def, held, face <= 5 ? face : -1,
                                           ws_fire_on_change, dim);
        if (changed)
            ws_edit_propagate(dim, x, y, z);
    }
    ws_edit_unlock();
    return changed;
}

bool world_service_block_set_gases(uint16_t dimension, int32_t x, int32_t y, int32_t z,
                                   const cell_gas_species_t *gases, uint8_t count)
{
    // A null array is accepted only together with a count of 0. Both limits are checked before the
    // lock and before any chunk is loaded.
    if (count > CHUNK_GAS_SPECIES_MAX || (count > 0 && !gases))
        return false;
    ws_edit_lock();
    ws_dimension_t *dim = _ws_dim_loaded(dimension, x, y, z);
    const bool written = dim && chunk_store_gas_set(dim->store, x, y, z, gases, count);
    if (written) {
        // Read after the write so that it belongs to the new mixture; the same value then goes to
        // both the wake and the broadcast.
        const float delta = ws_cell_temperature_delta(dim, x, y, z);
        // Wakes the motion and heat tiers, so the simulation picks up the new gases in both. This
        // and the two calls after it are skipped if the write was refused.
        chunk_store_dynamics_wake(dim->store, x, y, z, delta, 0.0f, CHUNK_TIER_MOTION | CHUNK_TIER_HEAT);
        ws_dim_dirty_mark(dim, x, y, z);
        ws_broadcast_block_update(dim, x, y, z, delta);
    }
    ws_edit_unlock();
    return written;
}

bool world_service_block_random_tick(uint16_t dimension, int32_t x, int32_t y, int32_t z)
{
    ws_edit_lock();
    if (blocks_sim_flags_dirty())
        blocks_sim_flags_rebuild();
    ws_dimension_t *dim = _ws_dim_loaded(dimension, x, y, z);
    if (dim) {
        physics_params_t params;
        ws_dim_params_at(dim, x, z, &params);
        // The copy carries the column's own weather, as in the world tick.
        if (params.weather_fn)
            params.weather_fn(params.weather_user, x, z, &params.weather_sample);
        // Runs only the weather, fire and action parts of a random tick, stamped with the current
        // monotonic time in microseconds. Its outcome is not reported to the caller.
        physics_random_tick_cell(dim->store, &params, x, y, z, time_monotonic_us_get(),
                                 PHYS_RANDOM_WEATHER | PHYS_RANDOM_FIRE | PHYS_RANDOM_ACTIONS, ws_fire_on_change, dim);
    }
    ws_edit_unlock();
    // True means that the cell could be reached, not that the tick changed anything.
    return dim != nullptr;
}

bool world_service_block_set_color(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint16_t colour)
{
    const bool held = world_service_edit_held();
    _ws_lock_scope_t lock;
    ws_dimension_t *dim = ws_dim_get(dimension);
    // Painting follows the same held-or-load rule as setting a status, so held has to be read
    // before the scope takes the lock.
    if (!dim || !(held ? _ws_resident(dim, x, y, z) : _ws_load(dim, x, y, z)))
        return false;
    return ws_block_paint_locked(dim, x, y, z, colour);
}

// ---- multiblocks and block-entity views ----

// The entity's registered type; NULL when its type is gone (opaque).
static const block_entity_type_t *_ws_entity_type(const block_entity_t *entity)
{
    const block_entity_type_t *type = entity->type_id ? block_entity_type_by_id(entity->type_id) : nullptr;
    // A matching id is not enough. If an entity carries the type name "a" but its id now resolves
    // to a type named "b", its payload must not be read with b's layout, so it counts as opaque.
    if (!type || !type->name || !entity->type_name || strcmp(type->name, entity->type_name) != 0)
        return nullptr;
    return type;
}

bool world_service_block_multiblock_form(uint16_t dimension, int32_t x, int32_t y, int32_t z, char *text,
                                         size_t size)
{
    // Blanked before anything can fail, so the caller never mistakes old buffer contents for a
    // reason.
    if (text && size > 0)
        text[0] = '\0';
    ws_edit_lock();
    ws_dimension_t *dim = _ws_dim_loaded(dimension, x, y, z);
    bool formed = false;
    if (dim) {
        const block_entity_t *entity = chunk_store_block_entity_get(dim->store, x, y, z);
        if (!entity && text && size > 0)
            snprintf(text, size, "%s", "the cell carries no block entity (not a master block)");
        // An entity that already has a pattern counts as formed and no new attempt is made.
        // Otherwise the attempt gets the text buffer, so it can explain a refusal.
        formed = entity && (entity->pattern || ws_multiblock_try_form(dim, x, y, z, text, size));
    }
    ws_edit_unlock();
    return formed;
}

// The caller owns the returned string. Null covers a missing dimension, a failed load, a cell
// without a block entity and a failed allocation.
char *world_service_block_entity_view_alloc(uint16_t dimension, int32_t x, int32_t y, int32_t z)
{
    ws_edit_lock();
    ws_dimension_t *dim = _ws_dim_loaded(dimension, x, y, z);
    const block_entity_t *entity = dim ? chunk_store_block_entity_get(dim->store, x, y, z) : nullptr;
    char *view = nullptr;
    if (entity) {
        const block_entity_type_t *type = _ws_entity_type(entity);
        if (type) {
            const block_entity_multiblock_t part{entity->pattern, entity->rotation, entity->master_x,
                                                 entity->master_y, entity->master_z};
            // The payload is interpreted through its registered type, which is why this path is
            // closed to opaque entities.
            view = block_entity_view_json_alloc(type, entity->payload, &part, entity->face_modes, nullptr);
        } else {
            char opaque[192];
            // An opaque entity still gets a small JSON object with its stored type name, or an
            // empty name if it has none, so it can be told apart from a cell without an entity.
            const int n = snprintf(opaque, sizeof opaque, "{\"type\":\"%s\",\"opaque\":true}",
                                   entity->type_name ? entity->type_name : "");
            // n excludes the terminator, so n of 192 or more means that the text was cut; null is
            // returned then instead of broken JSON. The extra byte in the allocation and the copy
            // is the terminator.
            if (n > 0 && (size_t)n < sizeof opaque && (view = (char *)mem_alloc((size_t)n + 1)) != nullptr)
                memcpy(view, opaque, (size_t)n + 1);
        }
    }
    ws_edit_unlock();
    return view;
}

bool world_service_block_entity_apply(uint16_t dimension, int32_t x, int32_t y, int32_t z, const char *json)
{
    if (!json)
        return false;
    ws_edit_lock();
    ws_dimension_t *dim = _ws_dim_loaded(dimension, x, y, z);
    block_entity_t *entity = dim ? chunk_store_block_entity_get(dim->store, x, y, z) : nullptr;
    const block_entity_type_t *type = entity ? _ws_entity_type(entity) : nullptr;
    // Without a usable type the changes are refused, since nothing here could interpret the
    // payload.
    const bool applied = type && block_entity_apply_json(type, entity->payload, json, strlen(json));
    if (applied) {
        // Both follow-ups run only after a successful apply and still under the lock: the store is
        // told that the entity was touched, then the change is passed on to the world service.
        chunk_store_block_entity_touch(dim->store, x, y, z);
        ws_block_entity_changed(dim, x, y, z);
    }
    ws_edit_unlock();
    return applied;
}

// ---- the plug-in host ----

static bool _plugin_status_get(uint16_t dimension, int32_t x, int32_t y, int32_t z, status_list_t *out)
{
    return world_service_block_statuses(dimension, x, y, z, out);
}

// The entries are positional, so their order must match the fields of plugin_world_host_t;
// changing that struct means changing this list with it.
static const plugin_world_host_t _WS_PLUGIN_HOST = {
    _plugin_status_get,
    world_service_block_status_set,
    world_service_block_status_clear,
    world_service_sound_emit,
    world_service_placement_plan,
};

const plugin_world_host_t *world_service_plugin_host(void)
{
    // The table has static storage, so the pointer stays valid for the whole run and must not be
    // freed.
    return &_WS_PLUGIN_HOST;
}
