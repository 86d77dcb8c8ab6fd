// Fire. See phys_fire.h.
#include "physics/phys_fire.h"

#include <cmath>

#include "content/blocks.h"
#include "content/statuses.h"
#include "engine/logger.h"
#include "physics/phys_air.h"
#include "physics/phys_gas.h"
#include "physics/phys_heat.h"
#include "physics/phys_runs.h"
#include "physics/phys_temp.h"
#include "world/chunk_cells.h"

#define _FIRE_MIN_CYCLE 0.2f

const int8_t PHYS_FIRE_SPREAD[12][3] = {
    {-1, 0, 0}, {1, 0, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 1, 0},  {1, 1, 0},
    {0, 1, -1}, {0, 1, 1}, {-1, -1, 0}, {1, -1, 0}, {0, -1, -1}, {0, -1, 1},
};

uint32_t g_fire_clock = 0;

static bool _fire_can_burn(uint16_t matter)
{
    return matter != 0 && (blocks_sim_flags(matter) & BLOCK_SIM_CAN_BURN) != 0;
}

// Units of the fuel in the cell's gas record, 0 without it.
static uint32_t _fire_gas_units(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t fuel)
{
    cell_gas_t record{};
    if (!store || !chunk_store_gas_get(store, x, y, z, &record))
        return 0;
    int32_t i = phys_gas_find(&record, fuel);
    return i >= 0 ? record.species[i].amount : 0;
}

uint16_t phys_fire_fuel_def(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                            uint16_t want)
{
    if (!store)
        return 0;
    cell_gas_t record{};
    if (chunk_store_gas_get(store, x, y, z, &record)) {
        uint16_t best = 0;
        uint32_t best_units = 0;
        for (uint32_t i = 0; i < record.count && i < CHUNK_GAS_SPECIES_MAX; i++) {
            const cell_gas_species_t &sp = record.species[i];
            if (phys_is_medium(params, sp.block, PHYS_PHASE_GAS) || (want && sp.block != want))
                continue;
            if (sp.amount > 15 && sp.amount > best_units && _fire_can_burn(sp.block)) {
                best = sp.block;
                best_units = sp.amount;
            }
        }
        if (best)
            return best;
    }
    phys_run_t runs[PHYS_RUNS_MAX];
    uint32_t n = phys_cell_runs(store, x, y, z, runs, nullptr);
    for (uint32_t i = n; i-- > 0;) {
        const phys_run_t &r = runs[i];
        if (r.matter == 0 || phys_is_medium(params, r.matter, r.phase) || (want && r.matter != want))
            continue;
        if (_fire_can_burn(r.matter))
            return r.matter;
    }
    return 0;
}

float phys_fire_bite_mass(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t fuel)
{
    if (!store || !fuel)
        return 0.0f;
    phys_run_t runs[PHYS_RUNS_MAX];
    uint32_t n = phys_cell_runs(store, x, y, z, runs, nullptr);
    for (uint32_t i = 0; i < n; i++)
        if (runs[i].matter == fuel)
            return phys_run_mass(fuel, runs[i].phase, (float)PHYS_GAS_PACKET);
    uint32_t units = _fire_gas_units(store, x, y, z, fuel);
    if (units)
        return phys_gas_mass(fuel, units < PHYS_GAS_PACKET ? units : PHYS_GAS_PACKET);
    return 0.0f;
}

// kg of 16 units of the matter in its phase at standard conditions.
static float _fire_stp_mass(uint16_t fuel)
{
    uint8_t phase = phys_stp_phase(blocks_def_by_id(fuel));
    if (phase == PHYS_PHASE_GAS)
        return phys_gas_mass(fuel, PHYS_GAS_PACKET);
    return phys_run_mass(fuel, phase, (float)PHYS_GAS_PACKET);
}

float phys_fire_cycle_s(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                        uint16_t fuel, float burn_time)
{
    (void)params;
    float result = burn_time;
    phys_run_t runs[PHYS_RUNS_MAX];
    uint32_t n = store ? phys_cell_runs(store, x, y, z, runs, nullptr) : 0;
    bool run_fuel = false;
    uint32_t condensed = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (runs[i].matter == fuel)
            run_fuel = true;
        if (runs[i].phase != PHYS_PHASE_GAS)
            condensed += runs[i].thickness;
    }
    uint32_t units = run_fuel ? 0 : _fire_gas_units(store, x, y, z, fuel);
    if (units) {
        float ref = _fire_stp_mass(fuel);
        float bite = phys_fire_bite_mass(store, x, y, z, fuel);
        float l = ref > 0.0f && bite > 0.0f ? bite * burn_time / ref : burn_time;
        if (condensed > 255) {
            result = l / 16.0f;
        } else {
            float r = condensed ? units * 256.0f / ((256.0f - condensed) * 16.0f) : units / 16.0f;
            result = r > 1.0f ? l / r : l;
        }
    }
    // A cycle of nothing would let a burn step take bites without end.
    if (!(result >= _FIRE_MIN_CYCLE))
        result = _FIRE_MIN_CYCLE;
    return result;
}

int physics_cell_ignite_blocker(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                                int32_t z, uint16_t fuel)
{
    if (!store || !params)
        return PHYS_IGNITE_NO_FUEL;
    if (phys_cell_burn_def(store, x, y, z) != 0)
        return PHYS_IGNITE_BURNING;
    if (physics_cell_frozen(store, x, y, z) & (STATUS_FROZEN_HEAT | STATUS_FROZEN_PHASE))
        return PHYS_IGNITE_FROZEN;
    if (phys_cell_wet_def(store, x, y, z) != 0)
        return PHYS_IGNITE_WET;
    if (phys_fire_fuel_def(store, params, x, y, z, fuel) == 0)
        return PHYS_IGNITE_NO_FUEL;
    float share = 0.0f;
    bool killed = false;
    phys_fire_neighbour_air(store, params, x, y, z, &share, &killed);
    if (killed)
        return PHYS_IGNITE_KILLED;
    if (share < params->fire_min_oxygen)
        return PHYS_IGNITE_NO_AIR;
    return PHYS_IGNITE_OK;
}

static void _fire_report(chunk_store_t *store, int32_t x, int32_t y, int32_t z, phys_change_fn on_change, void *user)
{
    if (on_change)
        on_change(user, x, y, z, chunk_store_block_get(store, x, y, z), phys_cell_delta(store, x, y, z),
                  PHYS_CHANGE_STATUS);
}

bool physics_cell_ignite(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                         uint16_t fuel, phys_change_fn on_change, void *user)
{
    if (physics_cell_ignite_blocker(store, params, x, y, z, fuel) != PHYS_IGNITE_OK)
        return false;
    uint16_t matter = phys_fire_fuel_def(store, params, x, y, z, fuel);
    const block_def_t *def = blocks_def_by_id(matter);
    if (!def)
        return false;
    chunk_dynamics_t d{};
    bool has = chunk_store_dynamics_get(store, x, y, z, &d);
    if (!chunk_store_dynamics_wake(store, x, y, z, has ? d.delta : 0.0f, has ? d.kept : 0.0f,
                                   CHUNK_TIER_MOTION | CHUNK_TIER_HEAT))
        return false;
    float cycle = phys_fire_cycle_s(store, params, x, y, z, matter, def->fire.burn_time);
    if (!phys_cell_burn_set(store, x, y, z, matter, cycle))
        return false;
    chunk_store_touch(store, x, y, z);
    phys_wake_neighbours(store, x, y, z, CHUNK_TIER_HEAT, false);
    _fire_report(store, x, y, z, on_change, user);
    return true;
}

uint16_t phys_fire_self_fuel(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                             float temperature)
{
    if (!store)
        return 0;
    phys_run_t runs[PHYS_RUNS_MAX];
    uint32_t n = phys_cell_runs(store, x, y, z, runs, nullptr);
    for (uint32_t i = n; i-- > 0;) {
        const phys_run_t &r = runs[i];
        if (r.matter == 0 || phys_is_medium(params, r.matter, r.phase) || !_fire_can_burn(r.matter))
            continue;
        const block_def_t *def = blocks_def_by_id(r.matter);
        if (def && def->fire.ignite_temperature > 0.0f && def->fire.ignite_temperature <= temperature)
            return r.matter;
    }
    cell_gas_t record{};
    if (!chunk_store_gas_get(store, x, y, z, &record))
        return 0;
    uint16_t best = 0;
    uint32_t best_units = 0;
    for (uint32_t i = 0; i < record.count && i < CHUNK_GAS_SPECIES_MAX; i++) {
        const cell_gas_species_t &sp = record.species[i];
        if (phys_is_medium(params, sp.block, PHYS_PHASE_GAS) || sp.amount <= 15 || !_fire_can_burn(sp.block))
            continue;
        if (sp.amount > best_units) {
            best = sp.block;
            best_units = sp.amount;
        }
    }
    const block_def_t *def = best ? blocks_def_by_id(best) : nullptr;
    if (def && def->fire.ignite_temperature > 0.0f && def->fire.ignite_temperature <= temperature)
        return best;
    return 0;
}

float phys_fire_self_chance(uint16_t fuel, float tm, const physics_params_t *params)
{
    const block_def_t *def = fuel ? blocks_def_by_id(fuel) : nullptr;
    if (!def || !params)
        return 0.0f;
    if (blocks_sim_flags(fuel) & BLOCK_SIM_INSTANT_BURN)
        return 1.0f;
    float ti = def->fire.ignite_temperature;
    if (!(ti > 0.0f))
        return 0.0f;
    double p = ((double)tm - ti) / ((double)ti * params->fire_certain_margin);
    if (!(p > 0.0))
        return 0.0f;
    return p < 1.0 ? (float)p : 1.0f;
}

bool physics_cell_extinguish(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                             phys_change_fn on_change, void *user)
{
    if (!store || !params)
        return false;
    if (phys_cell_burn_def(store, x, y, z) == 0)
        return false;
    if (!phys_cell_burn_set(store, x, y, z, 0, 0.0f))
        return false;
    chunk_store_touch(store, x, y, z);
    _fire_report(store, x, y, z, on_change, user);
    return true;
}
