// Evaporation: a liquid or solid surface open to the sky loses matter to the
// air above it as vapour, in proportion to its vapour pressure against the
// gas pressure over it. The matter leaves the world through the on_exchange
// callback; its latent heat comes from the cell's bank, then its heat above
// ambient, then the ambient heat field. The thermal step runs
// phys_vapour_step; the weather's random tick uses phys_vapour_due and
// phys_vapour_take. Runs on the thread that holds the world's edit lock.
#pragma once

#include <cstdint>

#include "physics/physics_params.h"
#include "world/chunk_store.h"

struct block_def_t;
struct phys_cell_heat_t;

// 0.8 x vapour pressure / standard pressure for a matter with a boiling
// point that is not held in its phase; else 0.
float phys_vapour_drive(const block_def_t *def, float temperature);
// Units due to evaporate from the cell for matter at T, scaled; random is a
// uniform draw in [0, 1) from the caller.
uint32_t phys_vapour_due(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                         uint16_t matter, float temperature, float scale, float random);
// Takes up to units x 16 of the exposed condensed slot as vapour, paying its
// latent heat from bank (may be NULL), then the cell's heat, then the field;
// delta is the cell's delta in and its new delta out. False when nothing was
// taken.
bool phys_vapour_take(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                      uint32_t units, float *bank, float *delta, phys_change_fn on_change, void *user);
// One thermal step's evaporation: true while the cell can evaporate (even
// when nothing left this step). temperature is absolute, in and out.
bool phys_vapour_step(chunk_store_t *store, const physics_params_t *params, float dt, int32_t x, int32_t y, int32_t z,
                      const phys_cell_heat_t *heat, float ambient, float *temperature, float *bank,
                      phys_change_fn on_change, void *user);
