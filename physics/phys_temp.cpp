// Cell temperature, heat capacity and status marks. See phys_temp.h.
#include "physics/phys_temp.h"

#include <cmath>

#include "content/blocks.h"
#include "content/status_list.h"
#include "content/statuses.h"
#include "engine/logger.h"
#include "physics/phys_field.h"
#include "physics/phys_runs.h"
#include "world/chunk_cells.h"
#include "world/chunk_layers.h"

// An entry whose delta is infinite or NaN reads as 0, so one bad value cannot spread into the
// temperatures computed from it.
float phys_cell_delta(chunk_store_t *store, int32_t x, int32_t y, int32_t z)
{
    chunk_dynamics_t d;
    if (!store || !chunk_store_dynamics_get(store, x, y, z, &d))
        return 0.0f;
    return std::isfinite(d.delta) ? d.delta : 0.0f;
}

float physics_cell_temperature(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                               int32_t z)
{
    if (!store || !params)
        return 0.0f;
    float t = 0.0f;
    physics_ambient_at(store, params, x, y, z, &t, nullptr);
    return t + phys_cell_delta(store, x, y, z);
}

float physics_run_heat_capacity(uint16_t matter, uint8_t phase, float amount)
{
    // Written as a negated comparison so that a NaN amount also gives 0.
    if (matter == 0 || !(amount > 0.0f))
        return 0.0f;
    const block_def_t *def = blocks_def_by_id(matter);
    if (!def || !def->has_properties)
        return 0.0f;
    // An amount of 128 is half a cell, so it gives 0.5 x specific heat x density; 256 gives the
    // full product.
    float c = amount / 256.0f * def->props.heat_capacity * phys_run_density(matter, phase);
    return std::isfinite(c) ? c : 0.0f;
}

float phys_latent_heat(const block_def_t *def, bool vaporising)
{
    if (!def || !def->has_properties)
        return 0.0f;
    if (vaporising && def->props.latent_heat_vaporization > 0.0f)
        return def->props.latent_heat_vaporization;
    return def->props.latent_heat;
}

// The cell's entry of a status, zeroed when absent or unregistered.
static status_entry_t _temp_status(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t id)
{
    // Starts zeroed, so with no store or an id of 0 the callers read block 0 and value 0 without a
    // check of their own.
    status_entry_t e{};
    if (store && id)
        chunk_store_status_get(store, x, y, z, id, &e);
    return e;
}

uint16_t phys_cell_burn_def(chunk_store_t *store, int32_t x, int32_t y, int32_t z)
{
    return _temp_status(store, x, y, z, status_burning_id()).block;
}

uint16_t phys_chunk_burn_def(const chunk_t *chunk, uint32_t cell)
{
    // Read in place: most cells have no statuses, and a copy of the list
    // would cost more than the search.
    const uint16_t id = status_burning_id();
    const chunk_cell_status_t *entry = id ? ck_status_find(chunk, cell) : nullptr;
    if (!entry)
        return 0;
    const status_entry_t *e = status_list_find_const(&entry->list, id);
    return e ? e->block : 0;
}

float phys_cell_burn_left(chunk_store_t *store, int32_t x, int32_t y, int32_t z)
{
    return _temp_status(store, x, y, z, status_burning_id()).value;
}

uint16_t phys_cell_wet_def(chunk_store_t *store, int32_t x, int32_t y, int32_t z)
{
    return _temp_status(store, x, y, z, status_wet_id()).block;
}

uint32_t physics_cell_frozen(chunk_store_t *store, int32_t x, int32_t y, int32_t z)
{
    uint16_t id = status_frozen_id();
    if (!store || !id)
        return 0;
    const chunk_t *chunk = chunk_store_get(store, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z));
    // The chunk's frozen count rules out most lookups before the cell's own statuses are searched.
    if (chunk_frozen_count(chunk) == 0)
        return 0;
    status_entry_t e{};
    if (!chunk_store_status_get(store, x, y, z, id, &e))
        return 0;
    return status_frozen_mask(e.value);
}

bool phys_cell_burn_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t fuel, float value)
{
    uint16_t burning = status_burning_id();
    if (!store || !burning)
        return false;
    // The value is checked only when setting a fire: putting one out ignores it, so a NaN there
    // cannot keep a cell burning.
    if (fuel != 0 && !std::isfinite(value)) {
        static log_throttle_t throttle;
        logger_log_throttled(&throttle, 5000, LOG_WARN, "Physics", "burn value %f at %d %d %d refused", value, x,
                             y, z);
        return false;
    }
    uint16_t flame = status_flame_id(), smoke = status_smoke_id();
    // All edits go to this local copy and are stored in one write, so burning, flame and smoke
    // change together; an early return leaves the cell as it was.
    status_list_t list{};
    chunk_store_status_list_get(store, x, y, z, &list);
    const status_entry_t *burn = status_list_find_const(&list, burning);
    if (fuel == 0) {
        // Already out counts as success. Nothing is written, so a flame or smoke standing without
        // a fire stays.
        if (!burn)
            return true;
        status_list_remove(&list, burning);
        if (flame)
            status_list_remove(&list, flame);
        if (smoke)
            status_list_remove(&list, smoke);
        return chunk_store_status_list_set(store, x, y, z, &list);
    }
    bool burned = burn != nullptr;
    // Copied before the list is set, because burn points into that list: going from fuel 5 to fuel
    // 7, burn->block would read 7 afterwards.
    uint16_t previous = burned ? burn->block : 0;
    if (!status_list_set(&list, status_entry_t{burning, fuel, value}))
        return false;
    // With the same fuel only the burn left is updated and the flame is not touched.
    if (flame && fuel != previous) {
        status_entry_t *f = status_list_find(&list, flame);
        if (burned) {
            // A fire changing fuel recolours only a flame that carried the old fuel; a flame of
            // another matter stays.
            if (f && f->block == previous)
                f->block = fuel;
        } else if (!f || f->value <= 0.0f) {
            // A new fire starts a flame at 127 when there is none or it has run down. The result
            // is ignored, so a full list still lets the cell burn, without a flame.
            status_list_set(&list, status_entry_t{flame, fuel, 127.0f});
        } else if (f->block == 0) {
            // A live flame without a matter takes the fuel and keeps its value; one that has a
            // matter is left alone.
            f->block = fuel;
        }
    }
    return chunk_store_status_list_set(store, x, y, z, &list);
}
