// Sky walk over a square of columns at once, for callers asking about many
// neighbouring columns at one height. See phys_heat.h for the one-cell form.
#pragma once

#include <cstdint>

#include "physics/physics_params.h"
#include "world/chunk_store.h"

#define PHYS_SKY_TILE 16

// Bit dx of out[dz]: phys_sky_open(store, params, x + dx, y, z + dz), for x
// and z multiples of PHYS_SKY_TILE. Each chunk above is walked row by row.
void phys_sky_open_tile(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                        uint16_t out[PHYS_SKY_TILE]);
