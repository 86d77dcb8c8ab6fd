// Evaporation of exposed condensed matter into the sky.
#include "physics/phys_evap.h"

#include <cmath>

#include "content/blocks.h"
#include "engine/ids.h"
#include "physics/phys_field_tick.h"
#include "physics/phys_fire.h"
#include "physics/phys_gas.h"
#include "physics/phys_heat.h"
#include "physics/phys_kinetic.h"
#include "physics/phys_runs.h"
#include "physics/phys_temp.h"
#include "world/chunk_cells.h"

// Works out how much of a cell's exposed liquid or solid turns to vapour, removes it and charges
// its latent heat. Both ways in multiply a drive by 10 / (p + 10), with p the gas pressure over
// the cell, and round the result to whole units by a random draw. phys_vapour_due only counts, so
// its caller must hand the units to phys_vapour_take, while phys_vapour_step does both for one
// time step. The cell changes only in phys_vapour_take.
#define _EVAP_LOG_IDLE -2.0794415416798357 // ln(0.1 / 0.8)

float phys_vapour_drive(const block_def_t *def, float temperature)
{
    if (!def || !(def->boiling_point > 0.0f) || (def->frozen.mask & BLOCK_FROZEN_PHASE)) return 0.0f;
    return 0.8f * phys_vapour_pressure(def, temperature) / PHYS_PRESSURE_STANDARD;
}

// Gas pressure over the cell's surface, Pa.
static float _vapour_gas_pressure(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                                  int32_t z)
{
    phys_gas_cell_t view;
    phys_gas_cell_read(store, params, x, y, z, &view);
    float ta = 0.0f, pa = 0.0f;
    physics_ambient(params, x, y, z, &ta, &pa);
    return phys_gas_cell_pressure(store, params, x, y, z, &view, ta, pa, phys_cell_delta(store, x, y, z));
}

uint32_t phys_vapour_due(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                         uint16_t matter, float temperature, float scale, float random)
{
    if (!store || !params) return 0;
    float h = phys_vapour_drive(blocks_def_by_id(matter), temperature) * scale;
    if (!(h > 0.0f)) return 0;
    // With p at or above 0 the pressure factor is at most 1, so a draw that misses h misses r too
    // and the gas need not be read: h = 0.3 with a draw of 0.5 gives 0.
    if (h < 1.0f && random >= h) return 0;
    float p = _vapour_gas_pressure(store, params, x, y, z);
    float r = 10.0f / (p + 10.0f) * h;
    if (!std::isfinite(r) || r <= 0.0f) return 0;
    float whole = std::floor(r);
    // The average over many draws is r: 2.25 gives 2 units, and a third when the draw is below
    // 0.25.
    return (uint32_t)whole + (random < r - whole ? 1u : 0u);
}

bool phys_vapour_take(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                      uint32_t units, float *bank, float *delta, phys_change_fn on_change, void *user)
{
    if (!store || !params || units == 0) return false;
    uint16_t ids[PHYS_SLOTS], amounts[PHYS_SLOTS];
    uint8_t phases[PHYS_SLOTS];
    phys_cell_to_slots(store, params, x, y, z, ids, phases, amounts);
    int32_t top = phys_slots_exposed(ids);
    if (top < 0 || phases[top] == PHYS_PHASE_GAS) return false;
    const uint16_t matter = ids[top];
    const uint8_t phase = phases[top];
    // Widened to 64 bits first, as 0x10000000 units times 16 would wrap to 0 in 32.
    uint64_t want = (uint64_t)units * 16u;
    uint16_t a = (uint16_t)(amounts[top] < want ? amounts[top] : want);
    const block_def_t *def = blocks_def_by_id(matter);
    // A solid goes straight to vapour, so it owes both latent heats; a liquid owes only the first.
    float latent = phys_latent_heat(def, true) + (phase == PHYS_PHASE_SOLID ? phys_latent_heat(def, false) : 0.0f);
    float q = latent * phys_gas_mass(matter, a);
    // The bank pays first, but only for vapour that actually leaves.
    const float b = bank && *bank > 0.0f ? (*bank < q ? *bank : q) : 0.0f;
    phys_slots_take(ids, phases, amounts, (uint32_t)top, a);
    // A refused write returns before the bank, the delta or the callbacks are touched, so nothing
    // is charged for matter that stayed.
    if (!phys_slots_to_cell(store, params, x, y, z, ids, phases, amounts)) return false;
    if (bank) *bank -= b;
    q -= b;
    if (params->on_exchange) params->on_exchange(params->exchange_user, matter, phase, a, x, y, z);
    float d = delta ? *delta : phys_cell_delta(store, x, y, z);
    const float c = physics_cell_heat_capacity(store, params, x, y, z);
    // Only heat above ambient is spent here: q = 500, d = 2 and c = 100 pays 200, brings d to 0
    // and leaves 300. At or below ambient a positive q is left whole for the field.
    float paid = d > 0.0f ? std::fmin(q, d * c) : std::fmin(q, 0.0f);
    if (c > 0.0f) d -= paid / c;
    float rest = q - paid;
    // The field is asked first; if it refuses, the cell cools below ambient instead, so a rest of
    // 300 at c = 100 lowers d by 3.
    if (rest != 0.0f && !phys_field_deposit(store, params, x, y, z, -rest) && c > 0.0f) d -= rest / c;
    if (delta) *delta = d;
    if (on_change) on_change(user, x, y, z, chunk_store_block_get(store, x, y, z), d, PHYS_CHANGE_BLOCK);
    return true;
}

bool phys_vapour_step(chunk_store_t *store, const physics_params_t *params, float dt, int32_t x, int32_t y, int32_t z,
                      const phys_cell_heat_t *heat, float ambient, float *temperature, float *bank,
                      phys_change_fn on_change, void *user)
{
    if (!store || !params || !heat || !temperature) return false;
    const uint16_t m = heat->top_matter;
    if (m == 0 || heat->top_phase == PHYS_PHASE_GAS || !(dt > 0.0f)) return false;
    const block_def_t *def = blocks_def_by_id(m);
    if (!def) return false;
    // The drive is 0.8 of the vapour pressure over the standard one, and
    // one below 0.1 does nothing: a cell well under that is not worked out.
    if (phys_vapour_surely_below(def, *temperature, _EVAP_LOG_IDLE)) return false;
    float e = phys_vapour_drive(def, *temperature);
    if (!(e >= 0.1f) || phys_cell_burn_def(store, x, y, z) != 0) return false;
    float p = _vapour_gas_pressure(store, params, x, y, z);
    float rate = 10.0f / (p + 10.0f) * e;
    // With a drive of 0.8 this needs a gas pressure of about 70 Pa or less, since 10 / 80 x 0.8 =
    // 0.1.
    if (!(rate >= 0.1f)) return false;
    if (!phys_sky_open(store, params, x, y, z)) return false;
    float due = rate * dt;
    float whole = std::floor(due);
    // Seeded from the clock and the cell alone, so the same cell at the same clock value repeats
    // its draw.
    uint64_t seed = (uint64_t)g_fire_clock * 0xD1B54A32D192ED03ull ^ ((uint64_t)(uint32_t)z << 42) ^
                    ((uint64_t)(uint32_t)y << 21) ^ (uint64_t)(uint32_t)x * 0x9E3779B97F4A7C15ull;
    uint32_t n = (uint32_t)whole + (rand_next_float(&seed) < due - whole ? 1u : 0u);
    if (n == 0) return true;
    float delta = *temperature - ambient;
    // The temperature is written back only when matter left; a failed take still reports true, as
    // the cell passed every test above.
    if (phys_vapour_take(store, params, x, y, z, n, bank, &delta, on_change, user)) *temperature = ambient + delta;
    return true;
}
