// Ambient heat field readings: each 16-cube brick of a chunk may hold an air
// pool and a matter pool of heat whose temperature offset rides on the
// ambient temperature of every cell of that kind in the brick. This module
// reads the field page (the ambient temperature of a cell with its offset,
// the pools of a brick) and gives the pool rule the field's deposits and tick
// build on. Runs on the thread that holds the world's edit lock.
#pragma once

#include <cstdint>

#include "physics/physics_params.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

#define PHYS_FIELD_BRICK 16

enum {
    PHYS_FIELD_POOL_AIR = 0,
    PHYS_FIELD_POOL_MATTER = 1,
};

// Where a cell's brick sits: its chunk, brick index (bx + 4 bz + 16 by) and
// the world position of the brick's lowest corner.
struct phys_field_locator_t {
    chunk_t *chunk;
    uint32_t brick;
    int32_t x, y, z;
};

// The ambient temperature (K) and pressure (Pa) of a cell with the offset of
// its field pool added to the temperature. Without out_temperature only the
// plain ambient is worked out (and returned). NULL params: 0, outputs zeroed.
// A NULL store or an unloaded chunk: no offset.
float physics_ambient_at(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                         float *out_temperature, float *out_pressure);
// Offset of the cell's pool when its brick is active, else 0 (also for a
// NULL store, an unloaded chunk or a stored offset that is not finite).
float physics_field_offset(chunk_store_t *store, int32_t x, int32_t y, int32_t z);
// The same for local cell (lx, ly, lz) of a chunk already found (NULL: 0);
// inline up to the active brick, as the cell steps ask it for most cells.
inline float phys_field_offset_in(const chunk_t *chunk, uint32_t lx, uint32_t ly, uint32_t lz);
// The offset of the cell's pool in its active brick.
float phys_field_offset_of(const chunk_t *chunk, const chunk_field_brick_t *brick, uint32_t lx, uint32_t ly,
                           uint32_t lz);
// True when the cell's brick is active: out gets energy_air, energy_matter,
// cap_air, cap_matter, offset_air, offset_matter. Otherwise false with out
// zeroed (out may be NULL).
bool physics_field_read(chunk_store_t *store, int32_t x, int32_t y, int32_t z, float out[6]);
// cap_air + cap_matter of an active brick, else 0.
float phys_field_pool_cap(chunk_store_t *store, int32_t x, int32_t y, int32_t z);
// False when the cell's chunk is not loaded (or store or out is NULL).
// Inline, as every deposit finds its brick through it.
inline bool _field_brick_at(chunk_store_t *store, int32_t x, int32_t y, int32_t z, phys_field_locator_t *out);
// Whether a cell of a chunk (local coordinates 0..63) belongs to the air pool:
// nothing there, or an unshaped gas word of a block that is not modeled with
// only gas strata above. A NULL chunk counts as air.
bool _field_air_kind_local(const chunk_t *chunk, uint32_t x, uint32_t y, uint32_t z);
// The pool a world cell uses (PHYS_FIELD_POOL_*); an unloaded cell is air.
uint32_t phys_field_pool_of(chunk_store_t *store, int32_t x, int32_t y, int32_t z);
// A pool's offset: energy x gain / cap (gain 1 unless ambient_field_gain is
// above 0); 0 without capacity or when the result is not finite.
float phys_field_pool_offset(const physics_params_t *params, float energy, float cap);
// Recomputes both stored offsets of a brick from its energies and capacities.
void phys_field_brick_refresh(const physics_params_t *params, chunk_field_brick_t *brick);

// The brick of local cell (lx, ly, lz) in its chunk's field page.
inline uint32_t phys_field_brick_of(uint32_t lx, uint32_t ly, uint32_t lz)
{
    return lx / 16 + 4 * (lz / 16) + 16 * (ly / 16);
}

inline float phys_field_offset_in(const chunk_t *chunk, uint32_t lx, uint32_t ly, uint32_t lz)
{
    const chunk_field_page_t *page = chunk ? chunk->field : nullptr;
    if (!page)
        return 0.0f;
    const uint32_t k = phys_field_brick_of(lx, ly, lz);
    if (!((page->active_mask >> k) & 1))
        return 0.0f;
    return phys_field_offset_of(chunk, &page->bricks[k], lx, ly, lz);
}

inline bool _field_brick_at(chunk_store_t *store, int32_t x, int32_t y, int32_t z, phys_field_locator_t *out)
{
    if (!store || !out)
        return false;
    chunk_t *chunk = chunk_store_get(store, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z));
    if (!chunk)
        return false;
    out->chunk = chunk;
    out->brick = phys_field_brick_of(chunk_local_of(x), chunk_local_of(y), chunk_local_of(z));
    out->x = x & ~15;
    out->y = y & ~15;
    out->z = z & ~15;
    return true;
}
