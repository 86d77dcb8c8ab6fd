// Fire. See phys_fire.h.
#include "physics/phys_fire.h"

#include <cmath>

#include "content/action_index.h"
#include "content/blocks.h"
#include "content/statuses.h"
#include "engine/ids.h"
#include "engine/logger.h"
#include "physics/phys_air.h"
#include "physics/phys_burn.h"
#include "physics/phys_field.h"
#include "physics/phys_field_tick.h"
#include "physics/phys_gas.h"
#include "physics/phys_gas_place.h"
#include "physics/phys_heat.h"
#include "physics/phys_runs.h"
#include "physics/phys_temp.h"
#include "world/chunk_cells.h"

// Floor, in seconds, that phys_fire_cycle_s puts under its result. The test there is negated, so a
// NaN cycle is also replaced by 0.2.
#define _FIRE_MIN_CYCLE 0.2f

// The four side neighbours in x and z, then the same four at y + 1 and at y - 1. The cells
// straight above and below in y are not in the table.
const int8_t PHYS_FIRE_SPREAD[12][3] = {
    {-1, 0, 0}, {1, 0, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 1, 0},  {1, 1, 0},
    {0, 1, -1}, {0, 1, 1}, {-1, -1, 0}, {1, -1, 0}, {0, -1, -1}, {0, -1, 1},
};

// Added to the cell key in phys_fire_spread_due. Each step of the clock makes another group of
// cells due, so the spread work is shared out over time.
uint32_t g_fire_clock = 0;

// Share of radiated heat per neighbour in the physics face order: most goes up.
static const float _FIRE_FACE_SHARE[6] = {0.12f, 0.4f, 0.12f, 0.12f, 0.12f, 0.12f};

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

// Gas is looked at before the condensed runs: the burnable species with the most units wins, and
// only if it holds at least 16. Failing that, the runs are searched from the last to the first. A
// want of 0 accepts any fuel, otherwise only that matter counts. The result is 0 when nothing
// fits.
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
            // The medium itself is not fuel, even if its block could burn.
            if (phys_is_medium(params, sp.block, PHYS_PHASE_GAS) || (want && sp.block != want))
                continue;
            // The strict comparison keeps the earlier species when two hold the same amount.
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

// Mass of one bite in kg. A run of the fuel counts as a full packet however little of it is left,
// while gas gives at most what is there: 10 units weigh as 10, 40 units as 16. A run takes
// precedence over gas of the same matter, and 0 means the fuel is not in the cell.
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

// Length of one burn cycle in seconds. Fuel in a run takes its plain burn time. Gas fuel scales it
// by the bite's mass against the mass of 16 units at standard conditions, then shortens it by how
// densely the gas fills the space the condensed matter leaves free.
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
        condensed += phys_run_cond(&runs[i]);
    }
    // Gas of the fuel is ignored when a run of it exists, matching the precedence in
    // phys_fire_bite_mass.
    uint32_t units = run_fuel ? 0 : _fire_gas_units(store, x, y, z, fuel);
    if (units) {
        float ref = _fire_stp_mass(fuel);
        float bite = phys_fire_bite_mass(store, x, y, z, fuel);
        float l = ref > 0.0f && bite > 0.0f ? bite * burn_time / ref : burn_time;
        // A full cell would make the divisor below zero or negative, so a fixed ratio of 16 is
        // used.
        if (condensed > 255) {
            result = l / 16.0f;
        } else {
            // Packets per free cell volume. With 64 units and nothing condensed r is 4, so a cycle
            // of 8 s becomes 2 s; with 128 condensed units r is 64 * 256 / (128 * 16) = 8 and it
            // becomes 1 s. Thin gas with r under 1 does not lengthen the cycle.
            float r = condensed ? units * 256.0f / ((256.0f - condensed) * 16.0f) : units / 16.0f;
            result = r > 1.0f ? l / r : l;
        }
    }
    // A cycle of nothing would let a burn step take bites without end.
    if (!(result >= _FIRE_MIN_CYCLE))
        result = _FIRE_MIN_CYCLE;
    return result;
}

// Gives the first reason that applies, so the order of the tests is part of the result. NO_AIR
// comes last and therefore means that the cell has fuel and is not burning, frozen, wet or killed;
// phys_melt_ignites_instead relies on this.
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
    // This is the limit for lighting a fire. One that already burns is held to fire_min_oxygen *
    // fire_oxygen_keep in _fire_air_poor.
    if (share < params->fire_min_oxygen)
        return PHYS_IGNITE_NO_AIR;
    return PHYS_IGNITE_OK;
}

// Reads the block and delta back from the store, so it has to be called after the change has been
// written.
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
    // The requested fuel may be 0 for any, so the actual matter is looked up again before it is
    // stored as the burning one.
    uint16_t matter = phys_fire_fuel_def(store, params, x, y, z, fuel);
    const block_def_t *def = blocks_def_by_id(matter);
    if (!def)
        return false;
    chunk_dynamics_t d{};
    bool has = chunk_store_dynamics_get(store, x, y, z, &d);
    // The wake call writes delta and kept, so the present values are read first and handed back; a
    // cell without dynamics starts from 0 for both.
    if (!chunk_store_dynamics_wake(store, x, y, z, has ? d.delta : 0.0f, has ? d.kept : 0.0f,
                                   CHUNK_TIER_MOTION | CHUNK_TIER_HEAT))
        return false;
    // The fire starts with a whole cycle left, so its first bite is due only when that has run
    // out.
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
    cell_gas_t record{};
    const bool has_gas = chunk_store_gas_get(store, x, y, z, &record);
    return phys_fire_self_fuel_of(params, runs, n, has_gas ? &record : nullptr, temperature);
}

// Unlike phys_fire_fuel_def, runs go before gas here. A run that is too cool is passed over for
// the next one, but of the gases only the largest burnable species is tested: with 40 units
// igniting at 900 K and 20 units at 500 K, a cell at 600 K gives 0.
uint16_t phys_fire_self_fuel_of(const physics_params_t *params, const phys_run_t *runs, uint32_t n,
                                const cell_gas_t *gas, float temperature)
{
    for (uint32_t i = n; i-- > 0;) {
        const phys_run_t &r = runs[i];
        if (r.matter == 0 || phys_is_medium(params, r.matter, r.phase) || !_fire_can_burn(r.matter))
            continue;
        const block_def_t *def = blocks_def_by_id(r.matter);
        // An ignition temperature of 0 or less means the matter does not ignite by itself.
        if (def && def->fire.ignite_temperature > 0.0f && def->fire.ignite_temperature <= temperature)
            return r.matter;
    }
    if (!gas)
        return 0;
    const cell_gas_t &record = *gas;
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

// The chance rises in a straight line from 0 at the ignition temperature to 1 at the margin above
// it. With 500 K and a margin of 0.2, a cell at 550 K gets 50 / 100 = 0.5. Instant-burn fuel
// returns 1 without looking at the temperature, so the caller must have compared it already, as
// phys_fire_self_fuel_of does.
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
    // The negated test also turns NaN into 0, as from 0 / 0 with a margin of 0 at exactly the
    // ignition temperature.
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
    // Has to run while the cell is still marked as burning, since the fuel is read from that mark;
    // phys_fire_burn_step keeps the same order when a fire ends.
    phys_fire_finish_bite(store, params, x, y, z, phys_cell_burn_def(store, x, y, z));
    if (!phys_cell_burn_set(store, x, y, z, 0, 0.0f))
        return false;
    chunk_store_touch(store, x, y, z);
    _fire_report(store, x, y, z, on_change, user);
    return true;
}

// Staggers spreading by cell position. With an interval of 4, a cell with key 10 is due at clock 2
// and again at clock 6. An interval of 0 or less counts as 1, which makes every cell due each
// time.
bool phys_fire_spread_due(const physics_params_t *params, int32_t x, int32_t y, int32_t z)
{
    if (!params)
        return false;
    uint32_t every = params->fire_spread_every > 0 ? (uint32_t)params->fire_spread_every : 1u;
    return (phys_cell_key(x, y, z) + g_fire_clock) % every == 0;
}

// Returns the joules the neighbours really took. The face shares add up to 1 and the share of a
// skipped face is not given to the others: of 100 J with face 1 blocked, at most 60 J are
// delivered and the caller has to place the rest.
float _fire_radiate(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z, float heat,
                    float target)
{
    if (!store || !params || !(heat > 0.0f))
        return 0.0f;
    float delivered = 0.0f;
    for (int f = 0; f < 6; f++) {
        int32_t nx = x + PHYS_NEIGHBOURS[f][0], ny = y + PHYS_NEIGHBOURS[f][1], nz = z + PHYS_NEIGHBOURS[f][2];
        uint16_t id = block_word_id(chunk_store_block_get(store, nx, ny, nz));
        const block_def_t *def = id ? blocks_def_by_id(id) : nullptr;
        if (!def || def->kind == BLOCK_KIND_VOID || (def->frozen.mask & BLOCK_FROZEN_TEMPERATURE))
            continue;
        if (phys_cell_is_vacuum(store, params, nx, ny, nz) || (physics_cell_frozen(store, nx, ny, nz) & STATUS_FROZEN_HEAT))
            continue;
        float capacity = phys_cell_heat_capacity_at(store, params, nx, ny, nz);
        if (!(capacity > 0.0f))
            continue;
        float share = heat * _FIRE_FACE_SHARE[f];
        float before = physics_cell_temperature(store, params, nx, ny, nz);
        // Takes the offered energy in share and leaves in it the part that was absorbed without
        // passing the target temperature.
        float after = phys_heat_deposit(before, capacity, target, &share);
        if (!(share > 0.0f))
            continue;
        chunk_dynamics_t d{};
        bool has = chunk_store_dynamics_get(store, nx, ny, nz, &d);
        // Delta is an offset from ambient, so the temperature rise is added to it instead of
        // storing an absolute value.
        float delta = (has ? d.delta : 0.0f) + (after - before);
        chunk_store_dynamics_wake(store, nx, ny, nz, delta, has ? d.kept : 0.0f, CHUNK_TIER_HEAT);
        delivered += share;
    }
    return delivered;
}

// Ignites the instant-burn fuels among the spread cells.
static void _fire_spread_instant(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                                 int32_t z, phys_change_fn on_change, void *user)
{
    for (const auto &o : PHYS_FIRE_SPREAD) {
        int32_t nx = x + o[0], ny = y + o[1], nz = z + o[2];
        uint16_t fuel = phys_fire_fuel_def(store, params, nx, ny, nz, 0);
        // Only instant-burn fuel is lit directly. Other fuel has to be heated until
        // phys_fire_self_ignition lights it. The fuel found is passed on, so the cell burns the
        // matter that was tested here.
        if (fuel && (blocks_sim_flags(fuel) & BLOCK_SIM_INSTANT_BURN))
            physics_cell_ignite(store, params, nx, ny, nz, fuel, on_change, user);
    }
}

// The same spread without the phys_fire_spread_due test, for the moments when a bite ends or the
// gas runs out.
void _fire_sweep(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                 phys_change_fn on_change, void *user)
{
    if (store && params)
        _fire_spread_instant(store, params, x, y, z, on_change, user);
}

// Heat of a fire into its cell up to the burn temperature; the surplus is
// radiated and what the neighbours cannot take warms the ambient field.
static void _fire_heat(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                       float heat, float target, phys_fire_cell_t *cell)
{
    if (!(heat > 0.0f))
        return;
    // Goes in as the energy offered and comes back as the energy absorbed. If the cell takes 300
    // of 1000 J and the neighbours 500 of the remaining 700, then 200 J go to the field.
    float taken = heat;
    cell->temperature = phys_heat_deposit(cell->temperature, cell->capacity, target, &taken);
    float surplus = heat - taken;
    if (!(surplus > 0.0f))
        return;
    float rest = surplus - _fire_radiate(store, params, x, y, z, surplus, target);
    if (rest > 0.0f)
        phys_field_deposit_exhaust(store, params, x, y, z, rest, target);
}

// The oxidiser share around the cell, read once per step.
struct _fire_air_t {
    // The share is valid only once this is set.
    bool read;
    float share;
};

static bool _fire_air_poor(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                           _fire_air_t *air)
{
    if (!air->read) {
        phys_fire_neighbour_air(store, params, x, y, z, &air->share, nullptr);
        air->read = true;
    }
    // With a minimum of 0.1 and a keep factor of 0.5, a fire needs a share of 0.1 to light but
    // goes out only below 0.05, so it does not flicker around a single limit.
    return air->share < params->fire_min_oxygen * params->fire_oxygen_keep;
}

// Sets the cell's delta from the fire's temperature, keeping its kept value.
static void _fire_store_temperature(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                                    int32_t z, float temperature)
{
    float ambient = 0.0f;
    physics_ambient_at(store, params, x, y, z, &ambient, nullptr);
    chunk_dynamics_t d{};
    bool has = chunk_store_dynamics_get(store, x, y, z, &d);
    chunk_store_dynamics_wake(store, x, y, z, temperature - ambient, has ? d.kept : 0.0f,
                              CHUNK_TIER_MOTION | CHUNK_TIER_HEAT);
}

// Advances one fire by dt. Fuel with under 16 gas units gives its heat evenly over the cycle and
// loses a layer at its end, while gas burns in whole packets of 16. The working temperature and
// capacity live in cell and are written to the store before matter is consumed. Each way of going
// out sets ended, and the block at the end does the clearing for all of them.
void phys_fire_burn_step(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                         float dt, phys_fire_cell_t *cell, phys_change_fn on_change, void *user)
{
    if (!store || !params || !cell)
        return;
    uint16_t w = cell->burning ? cell->burning : phys_cell_burn_def(store, x, y, z);
    const block_def_t *def = w ? blocks_def_by_id(w) : nullptr;
    bool ended = false, event = false;
    _fire_air_t air{};
    if (!def || phys_fire_fuel_def(store, params, x, y, z, w) == 0 ||
        phys_fire_neighbour_has(store, params, x, y, z, PHYS_FIRE_KILLED)) {
        ended = true;
    }
    if (!ended) {
        float target = def->fire.burn_temperature;
        float cycle = phys_fire_cycle_s(store, params, x, y, z, w, def->fire.burn_time);
        uint32_t q = phys_fire_gas_q(store, x, y, z, w);
        // May go below 0; the overrun is carried into the next cycle so that long steps do not
        // slow the fire.
        float rem = phys_cell_burn_left(store, x, y, z) - dt;
        float left;
        bool gone = false;
        if (q < 16) {
            float bite = phys_fire_bite_mass(store, x, y, z, w);
            // Releases dt / cycle of the bite's heat: with a 2 s cycle and a step of 0.5 s, a
            // quarter.
            _fire_heat(store, params, x, y, z, dt * params->fire_gain * def->fire.heat_value * bite / cycle, target,
                       cell);
            phys_fire_smoke(store, params, x, y, z, w, rem, cycle, &cell->temperature, cell->pressure);
            left = rem;
        } else {
            // The cycle shortens as gas gets denser, so a longer remainder from before is cut down
            // to the present cycle.
            left = cycle < rem ? cycle : rem;
            uint32_t n = 0;
            if (left <= 0.0f) {
                n = 16;
                left += cycle;
                // Catches up on several cycles while whole packets remain. With a cycle of 0.2,
                // rem at -0.5 and q at 40, n reaches 32 and left -0.1; a third packet would need
                // 48 units. The unpaid rest is dropped below, where a full cycle is set.
                while (left <= 0.0f && q >= n + 16) {
                    n += 16;
                    left += cycle;
                }
            }
            if (n > 0) {
                if (phys_fire_gas_chokes(store, params, x, y, z, w, cell->temperature, cell->pressure, n)) {
                    ended = true;
                } else {
                    // The heat is worked out and deposited before the gas is removed, and the new
                    // temperature is stored so that the store agrees with the value given to the
                    // consume call.
                    _fire_heat(store, params, x, y, z, params->fire_gain * def->fire.heat_value * phys_gas_mass(w, n),
                               target, cell);
                    _fire_store_temperature(store, params, x, y, z, cell->temperature);
                    phys_fire_consume_gas(store, params, x, y, z, w, &cell->temperature, cell->pressure, n);
                    event = true;
                    // Less than a packet is left, so the fire lights what it can around it and
                    // ends.
                    if (phys_fire_gas_q(store, x, y, z, w) < 16) {
                        _fire_sweep(store, params, x, y, z, on_change, user);
                        ended = gone = true;
                    }
                }
            }
        }
        bool spread = false;
        if (!ended && phys_fire_spread_due(params, x, y, z)) {
            // With rem at 0 or below the air is not tested here; if left is not positive either,
            // the branch for the end of the cycle does it.
            if (rem > 0.0f && _fire_air_poor(store, params, x, y, z, &air)) {
                ended = true;
            } else {
                _fire_spread_instant(store, params, x, y, z, on_change, user);
                spread = true;
            }
        }
        // In mid-cycle only the remaining time is saved, and this raises no event.
        if (!ended && left > 0.0f) {
            phys_cell_burn_set(store, x, y, z, w, left);
        } else if (!ended) {
            if (_fire_air_poor(store, params, x, y, z, &air)) {
                ended = true;
            } else {
                if (!spread)
                    _fire_sweep(store, params, x, y, z, on_change, user);
                if (q <= 15) {
                    // Pays off the overrun one layer at a time: with left at -0.5 and a cycle of
                    // 0.2, three bites bring it to 0.1. The limit of 16 bounds the work of one
                    // very long step.
                    for (int bites = 0; bites < 16 && left <= 0.0f && !ended; bites++) {
                        _fire_store_temperature(store, params, x, y, z, cell->temperature);
                        float heat = 0.0f;
                        phys_fire_consume_layer(store, params, x, y, z, w, &cell->temperature, cell->pressure, &heat);
                        event = true;
                        // The consumed layer changed the matter in the cell, so the capacity has
                        // to be read again before the heat goes in.
                        cell->capacity = phys_cell_heat_capacity_at(store, params, x, y, z);
                        _fire_heat(store, params, x, y, z, heat, target, cell);
                        if (phys_fire_fuel_def(store, params, x, y, z, w) == 0)
                            ended = gone = true;
                        else
                            left += phys_fire_cycle_s(store, params, x, y, z, w, def->fire.burn_time);
                    }
                }
                if (!ended) {
                    // When the bites did not bring left above 0, the debt is forgiven and a whole
                    // new cycle starts.
                    float next = q <= 15 ? (left > 0.0f ? left : phys_fire_cycle_s(store, params, x, y, z, w,
                                                                                   def->fire.burn_time))
                                         : cycle;
                    phys_cell_burn_set(store, x, y, z, w, next);
                    event = true;
                }
            }
        }
        (void)gone;
    }
    if (ended) {
        // Stored first because finishing the bite works on the store and the temperature is read
        // back from there afterwards.
        _fire_store_temperature(store, params, x, y, z, cell->temperature);
        phys_fire_finish_bite(store, params, x, y, z, w);
        phys_cell_burn_set(store, x, y, z, 0, 0.0f);
        cell->temperature = physics_cell_temperature(store, params, x, y, z);
        cell->burning = 0;
        cell->kind |= PHYS_CHANGE_STATUS;
    } else {
        cell->burning = w;
    }
    // Only ever set here, so clearing the flag is up to the caller.
    if (event)
        cell->fire_event = true;
}

// The hotter of the start and current values, so a cell that cooled during the step can still
// ignite from the heat it began with.
float phys_fire_self_temperature(const phys_fire_cell_t *cell)
{
    return cell->temperature > cell->start_temperature ? cell->temperature : cell->start_temperature;
}

void phys_fire_self_ignition(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                             phys_fire_cell_t *cell, phys_change_fn on_change, void *user)
{
    if (!store || !params || !cell)
        return;
    const uint16_t fuel = phys_fire_self_fuel(store, params, x, y, z, phys_fire_self_temperature(cell));
    phys_fire_self_ignite(store, params, x, y, z, cell, fuel, on_change, user);
}

void phys_fire_self_ignite(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                           phys_fire_cell_t *cell, uint16_t fuel, phys_change_fn on_change, void *user)
{
    if (!store || !params || !cell || !fuel)
        return;
    float tm = phys_fire_self_temperature(cell);
    float p = phys_fire_self_chance(fuel, tm, params);
    // Converting a NaN, infinite or out-of-range float to an integer is undefined, so such
    // temperatures use 0.
    int64_t t = std::isfinite(cell->temperature) && std::fabs(cell->temperature) < 9.0e18f
                    ? (int64_t)cell->temperature
                    : 0;
    // The roll is seeded from position and whole degrees alone, so the same state gives the same
    // result in whatever order cells are visited. The casts through uint32_t keep the sign bits of
    // negative coordinates from flooding the upper half.
    uint64_t state = (uint64_t)t ^ ((uint64_t)(uint32_t)z << 42) ^ ((uint64_t)(uint32_t)y << 21) ^
                     ((uint64_t)(uint32_t)x * 0x9E3779B97F4A7C15ull);
    float r = rand_next_float(&state);
    if (!(p > r))
        return;
    if (!physics_cell_ignite(store, params, x, y, z, fuel, on_change, user))
        return;
    cell->burning = fuel;
    float entry = physics_cell_temperature(store, params, x, y, z);
    // Ignition may only raise the working temperature, not lower it.
    if (entry > cell->temperature)
        cell->temperature = entry;
}

// True tells the caller not to melt the matter. That holds when it was lit and also when ignition
// was blocked by, for example, wetness or a fire already burning.
bool phys_melt_ignites_instead(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                               uint16_t matter, float temperature, phys_change_fn on_change, void *user)
{
    const block_def_t *def = matter ? blocks_def_by_id(matter) : nullptr;
    if (!def || !phys_fuel_never_melts(def, temperature))
        return false;
    if (physics_cell_ignite(store, params, x, y, z, matter, on_change, user))
        return true;
    // Lack of air is the exception: matter with a melting action may then melt after all.
    if (physics_cell_ignite_blocker(store, params, x, y, z, matter) == PHYS_IGNITE_NO_AIR)
        return !actions_block_any(ACTION_TYPE_MELTING, matter);
    return true;
}
