// Ambient heat field readings. See phys_field.h.
#include "physics/phys_field.h"

#include <cmath>
#include <cstring>

#include "content/blocks.h"
#include "world/chunk_layers.h"

// Finds the heat pool a cell belongs to and reads the temperature offset it adds to the ambient. A
// lookup goes from world cell to chunk, to the brick in the chunk's field page, to its active bit,
// and last to the air or matter pool by the kind of cell. Readings use the offsets stored in the
// brick, so a change of energy or capacity shows only once they are recomputed. An inactive brick
// counts as having no field, even if its record still holds numbers.
bool _field_air_kind_local(const chunk_t *chunk, uint32_t x, uint32_t y, uint32_t z)
{
    if (!chunk || x > 63 || y > 63 || z > 63)
        return true;
    // The cell's palette entry read in place: its word and strata at once.
    const chunk_cell_desc_t *entry = ck_cell_desc_at(chunk, chunk_cell_index(x, y, z));
    uint64_t word = entry->word;
    uint16_t id = block_word_id(word);
    if (id == 0)
        return true;
    if (block_word_shape(word) != 0 || block_word_phase(word) != CHUNK_PHASE_GAS)
        return false;
    const block_def_t *def = blocks_def_by_id(id);
    if (def && def->kind == BLOCK_KIND_MODELED)
        return false;
    const uint32_t count = entry->strata_count < CHUNK_STRATA_MAX ? entry->strata_count : CHUNK_STRATA_MAX;
    for (uint32_t i = 0; i < count; i++)
        if (entry->strata[i].phase != CHUNK_PHASE_GAS)
            return false;
    return true;
}

// The active brick of a cell, or NULL; the chunk and local cell go to the outputs.
static const chunk_field_brick_t *_field_active(chunk_store_t *store, int32_t x, int32_t y, int32_t z,
                                                const chunk_t **chunk_out)
{
    if (!store)
        return nullptr;
    const chunk_t *chunk = chunk_store_get(store, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z));
    const chunk_field_page_t *page = chunk_field_get(chunk);
    if (!page)
        return nullptr;
    // Local cell (20, 5, 40) lies in brick 1 + 4 x 2 + 16 x 0 = 9.
    uint32_t k = phys_field_brick_of(chunk_local_of(x), chunk_local_of(y), chunk_local_of(z));
    if (!((page->active_mask >> k) & 1))
        return nullptr;
    *chunk_out = chunk;
    return &page->bricks[k];
}

float physics_field_offset(chunk_store_t *store, int32_t x, int32_t y, int32_t z)
{
    if (!store)
        return 0.0f;
    return phys_field_offset_in(chunk_store_get(store, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z)),
                                chunk_local_of(x), chunk_local_of(y), chunk_local_of(z));
}

float phys_field_offset_of(const chunk_t *chunk, const chunk_field_brick_t *b, uint32_t lx, uint32_t ly, uint32_t lz)
{
    // Pools at the same offset need not ask which pool the cell uses.
    uint32_t air_bits, matter_bits;
    // Compared as bits, so two equal NaN patterns match as well and end as 0 below; 0 and -0
    // differ, which only costs the lookup of the kind.
    memcpy(&air_bits, &b->offset_air, sizeof air_bits);
    memcpy(&matter_bits, &b->offset_matter, sizeof matter_bits);
    bool air = air_bits == matter_bits || _field_air_kind_local(chunk, lx, ly, lz);
    float offset = air ? b->offset_air : b->offset_matter;
    return std::isfinite(offset) ? offset : 0.0f;
}

float physics_ambient_at(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                         float *out_temperature, float *out_pressure)
{
    if (!params) {
        if (out_temperature)
            *out_temperature = 0.0f;
        if (out_pressure)
            *out_pressure = 0.0f;
        return 0.0f;
    }
    float t = 0.0f, p = 0.0f;
    physics_ambient(params, x, y, z, &t, &p);
    if (out_pressure)
        *out_pressure = p;
    // The return value depends on this pointer: at 288 K with an offset of 1.5 the caller gets 288
    // without it and 289.5 with it.
    if (!out_temperature)
        return t;
    t += physics_field_offset(store, x, y, z);
    *out_temperature = t;
    return t;
}

bool physics_field_read(chunk_store_t *store, int32_t x, int32_t y, int32_t z, float out[6])
{
    if (!out)
        return false;
    // Cleared before the lookup, so a false return leaves zeros and not the caller's old values.
    memset(out, 0, 6 * sizeof(float));
    const chunk_t *chunk = nullptr;
    const chunk_field_brick_t *b = _field_active(store, x, y, z, &chunk);
    if (!b)
        return false;
    out[0] = b->energy_air;
    out[1] = b->energy_matter;
    out[2] = b->cap_air;
    out[3] = b->cap_matter;
    out[4] = b->offset_air;
    out[5] = b->offset_matter;
    return true;
}

float phys_field_pool_cap(chunk_store_t *store, int32_t x, int32_t y, int32_t z)
{
    const chunk_t *chunk = nullptr;
    const chunk_field_brick_t *b = _field_active(store, x, y, z, &chunk);
    return b ? b->cap_air + b->cap_matter : 0.0f;
}

uint32_t phys_field_pool_of(chunk_store_t *store, int32_t x, int32_t y, int32_t z)
{
    // A NULL store becomes a NULL chunk, which the kind test counts as air.
    const chunk_t *chunk =
        store ? chunk_store_get(store, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z)) : nullptr;
    return _field_air_kind_local(chunk, chunk_local_of(x), chunk_local_of(y), chunk_local_of(z))
               ? PHYS_FIELD_POOL_AIR
               : PHYS_FIELD_POOL_MATTER;
}

float phys_field_pool_offset(const physics_params_t *params, float energy, float cap)
{
    // Written negated so that a NaN capacity gives 0 too.
    if (!(cap > 0.0f))
        return 0.0f;
    float gain = params && params->ambient_field_gain > 0.0f ? params->ambient_field_gain : 1.0f;
    // The gain acts as a divisor of the capacity: energy 500 at gain 2 and capacity 100 gives an
    // offset of 10, as a capacity of 50 would at gain 1.
    float offset = energy * gain / cap;
    return std::isfinite(offset) ? offset : 0.0f;
}

void phys_field_brick_refresh(const physics_params_t *params, chunk_field_brick_t *brick)
{
    if (!brick)
        return;
    // Unlike _field_rebase, this does not add the change to applied_air and applied_matter, so the
    // tick takes no matching amount off the cells' stored deltas.
    brick->offset_air = phys_field_pool_offset(params, brick->energy_air, brick->cap_air);
    brick->offset_matter = phys_field_pool_offset(params, brick->energy_matter, brick->cap_matter);
}
