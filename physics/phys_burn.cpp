// Fire consumption and smoke. See phys_burn.h.
#include "physics/phys_burn.h"

#include <cmath>
#include <cstring>

#include "content/action_index.h"
#include "content/actions.h"
#include "content/blocks.h"
#include "content/status_list.h"
#include "content/statuses.h"
#include "engine/logger.h"
#include "physics/phys_actions.h"
#include "physics/phys_air.h"
#include "physics/phys_field.h"
#include "physics/phys_gas.h"
#include "physics/phys_gas_place.h"
#include "physics/phys_heat.h"
#include "physics/phys_temp.h"
#include "world/chunk_cells.h"

// Units of fuel one bite takes. The smoke list, the fuel mass behind the spent gas and the layers
// of a modeled block are all reckoned in this amount.
#define _BURN_BITE 16u

// The fraction of the temperature is dropped, so 612.2 and 612.9 give the same seed. The choke
// test and the gas burn that follows it therefore roll with equal seeds as long as both get the
// same temperature.
static uint64_t _burn_seed(float temperature)
{
    // Converting NaN, infinity or a value beyond the 64-bit range to an integer is undefined, so
    // those fall back to 0; the limit 9.0e18 lies just under 2^63.
    int64_t t = std::isfinite(temperature) && std::fabs(temperature) < 9.0e18f ? (int64_t)temperature : 0;
    return (uint64_t)t ^ PHYS_SEED_BURNING;
}

static float _burn_ambient(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z)
{
    float ambient = 0.0f;
    physics_ambient_at(store, params, x, y, z, &ambient, nullptr);
    return ambient;
}

// Sets the cell's delta keeping its kept value (0 and woken for heat without
// an entry).
static void _burn_delta_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, float delta)
{
    // A NaN or infinite delta would spread through later heat sums, so it is stored as no
    // difference from ambient.
    if (!std::isfinite(delta))
        delta = 0.0f;
    chunk_dynamics_t d{};
    if (chunk_store_dynamics_get(store, x, y, z, &d))
        chunk_store_dynamics_set(store, x, y, z, delta, d.kept);
    else
        chunk_store_dynamics_wake(store, x, y, z, delta, 0.0f, CHUNK_TIER_HEAT);
}

// The cell's smoke status when it is for this fuel.
static bool _burn_smoke_of(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t fuel, float *pending)
{
    status_entry_t e{};
    uint16_t smoke = status_smoke_id();
    // A status left by another fuel is treated as absent, so its count is not charged to this one.
    // The pending output is written only on success, and callers rely on their own starting value
    // otherwise.
    if (!smoke || !chunk_store_status_get(store, x, y, z, smoke, &e) || e.block != fuel)
        return false;
    if (pending)
        *pending = e.value;
    return true;
}

// The burning action for the fuel in a phase at T and P that consumes; with
// roll, only when its chance passes at the cell.
static const action_def_t *_burn_action(uint16_t fuel, uint8_t phase, float temperature, float pressure, bool roll,
                                        int32_t x, int32_t y, int32_t z)
{
    if (!actions_type_present(ACTION_TYPE_BURNING))
        return nullptr;
    action_ctx_t ctx{};
    ctx.temperature = temperature;
    ctx.pressure = pressure;
    ctx.phase = phase;
    ctx.environment_known = 1;
    ctx.phase_known = 1;
    const action_def_t *action = actions_block_match(ACTION_TYPE_BURNING, fuel, &ctx);
    // An action that does not consume counts as no action here; callers then remove the fuel and
    // make only the spent gas.
    if (!action || !action->consume)
        return nullptr;
    if (roll && !phys_action_chance(action, x, y, z, _burn_seed(temperature)))
        return nullptr;
    return action;
}

// Each run is rounded on its own before the division, so part packets of two runs do not add up to
// a whole one.
static uint32_t _burn_packets(const phys_run_t *runs, uint32_t count)
{
    uint32_t packets = 0;
    for (uint32_t i = 0; i < count; i++)
        packets += phys_gas_result_q(runs[i].thickness) / PHYS_GAS_PACKET;
    return packets;
}

// Gas products (not the medium, at most max) of substituting units of the fuel.
static uint32_t _burn_gas_products(const physics_params_t *params, const action_def_t *action, uint16_t fuel,
                                   uint8_t phase, uint32_t units, float temperature, float pressure, phys_run_t *out,
                                   uint32_t max)
{
    // A run's thickness is 16 bits wide, so larger amounts are capped: 70000 becomes 65535 instead
    // of wrapping round to 4464.
    phys_run_t runs[PHYS_RUNS_MAX] = {{fuel, (uint16_t)(units > 65535 ? 65535 : units), phase}};
    float t = temperature;
    // The substitution works on a local temperature, so asking for the products leaves the
    // caller's value alone.
    uint32_t n = phys_runs_action_substitute(params, runs, 1, 0, runs[0].thickness, action, &t, pressure);
    uint32_t made = 0;
    for (uint32_t i = 0; i < n && made < max; i++)
        if (runs[i].phase == PHYS_PHASE_GAS && runs[i].matter && !phys_is_medium(params, runs[i].matter, PHYS_PHASE_GAS))
            out[made++] = runs[i];
    return made;
}

// kg of 16 units of the fuel in a phase.
static float _burn_bite_mass(uint16_t fuel, uint8_t phase)
{
    return phase == PHYS_PHASE_GAS ? phys_gas_mass(fuel, _BURN_BITE) : phys_run_mass(fuel, phase, (float)_BURN_BITE);
}

// The spent run of a bite (when any) followed by its products.
static uint32_t _burn_list(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                           uint16_t fuel, float fuel_mass, const phys_run_t *products, uint32_t product_count,
                           phys_run_t out[PHYS_RUNS_MAX])
{
    // The amount of spent gas depends on how many packets the products make, so the products must
    // be known before this call. Its run goes to the front, the order that dropping released
    // packets relies on.
    uint32_t n = phys_fire_spent(store, params, x, y, z, fuel, fuel_mass, _burn_packets(products, product_count), out, 0);
    for (uint32_t i = 0; i < product_count && n < PHYS_RUNS_MAX; i++)
        out[n++] = products[i];
    return n;
}

// Builds the list without rolling the action's chance, so the total does not jump between calls at
// random. The smoke status stores what is left of this total, and the end of the bite subtracts
// that from a newly built list to learn what already left.
uint32_t _bite_smoke(chunk_store_t *store, const physics_params_t *params, uint16_t fuel, uint8_t phase, int32_t x,
                     int32_t y, int32_t z, float temperature, float pressure, phys_run_t out[PHYS_RUNS_MAX],
                     uint32_t *out_count)
{
    phys_run_t products[PHYS_RUNS_MAX];
    uint32_t made = 0;
    const action_def_t *action = _burn_action(fuel, phase, temperature, pressure, false, x, y, z);
    // At most 15 products are taken so that the spent run still fits in front of them.
    if (action)
        made = _burn_gas_products(params, action, fuel, phase, _BURN_BITE, temperature, pressure, products, 15);
    uint32_t n = _burn_list(store, params, x, y, z, fuel, _burn_bite_mass(fuel, phase), products, made, out);
    if (out_count)
        *out_count = n;
    return _burn_packets(out, n);
}

// Removes packets from the front of a gas list, dropping emptied runs.
static uint32_t _burn_drop_front(phys_run_t *runs, uint32_t count, uint32_t packets)
{
    // Compacts in place, as the write index cannot pass the read index. With runs of 3 and 2
    // packets, dropping 4 removes the first run and leaves the second with 1 packet.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; i++) {
        phys_run_t r = runs[i];
        uint32_t has = r.thickness / PHYS_GAS_PACKET;
        uint32_t take = packets < has ? packets : has;
        packets -= take;
        r.thickness = (uint16_t)(r.thickness - take * PHYS_GAS_PACKET);
        if (r.thickness > 0)
            runs[kept++] = r;
    }
    return kept;
}

// Splits the cell's excess heat between the cell and the leaving gases, then sends the gases out
// and takes oxidiser for their packets. The cell's delta is lowered before the gases go, because
// they carry their share with them.
void _smoke_out(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                const phys_run_t *gases, uint32_t count, float *temperature)
{
    if (!store || !params || !gases || count == 0)
        return;
    float ambient = _burn_ambient(store, params, x, y, z);
    float t = temperature ? *temperature : physics_cell_temperature(store, params, x, y, z);
    float d_cell = t - ambient;
    float c = phys_cell_heat_capacity_at(store, params, x, y, z);
    float g = 0.0f;
    uint32_t packets = 0;
    for (uint32_t i = 0; i < count; i++) {
        g += phys_gas_heat_capacity(gases[i].matter, phys_gas_result_q(gases[i].thickness));
        packets += phys_gas_result_q(gases[i].thickness) / PHYS_GAS_PACKET;
    }
    // Gases leave at the cell's own excess while their heat capacity is below the cell's;
    // otherwise they share all of its heat evenly. With capacity 100 and excess 50, gases of
    // capacity 20 leave at 50, and gases of capacity 200 leave at 100 * 50 / 200 = 25. The test on
    // g also keeps a zero capacity out of the division.
    float d_gas = (g < c || !(g > 0.0f)) ? d_cell : c * d_cell / g;
    // The cell keeps what the gases did not take: in the first case (5000 - 20 * 50) / 100 = 40,
    // in the second 0. A cell without heat capacity gets 0.
    _burn_delta_set(store, x, y, z, c > 0.0f ? (d_cell * c - g * d_gas) / c : 0.0f);
    for (uint32_t i = 0; i < count; i++)
        phys_gas_flue(store, params, x, y, z, gases[i].matter, phys_gas_result_q(gases[i].thickness), d_gas);
    phys_fire_breathe(store, params, x, y, z, packets);
    // Read again rather than computed, since the flue and the oxidiser intake work on the cell
    // after its delta was set.
    if (temperature)
        *temperature = physics_cell_temperature(store, params, x, y, z);
    phys_wake_neighbours(store, x, y, z, CHUNK_TIER_MOTION | CHUNK_TIER_HEAT, true);
}

// The topmost run of the fuel that is not gas; -1 for none.
static int32_t _burn_condensed_run(const phys_run_t *runs, uint32_t count, uint16_t fuel)
{
    for (uint32_t i = count; i-- > 0;)
        if (runs[i].matter == fuel && runs[i].phase != PHYS_PHASE_GAS)
            return (int32_t)i;
    return -1;
}

// Spreads the m packets of a bite evenly over the cycle. The first call of a bite records the
// count in the smoke status, and later calls lower it as packets leave. The final packet is left
// for the consuming step, because its due time is 0 and this returns unless time is left.
void phys_fire_smoke(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                     uint16_t fuel, float time_left, float cycle, float *temperature, float pressure)
{
    uint16_t smoke = status_smoke_id();
    // The comparisons are negated so that NaN times are refused as well.
    if (!store || !params || !(time_left > 0.0f) || !(cycle > 0.0f) || !smoke || !status_is_registered(smoke))
        return;
    phys_run_t runs[PHYS_RUNS_MAX];
    uint32_t count = phys_cell_runs(store, x, y, z, runs, nullptr);
    int32_t at = _burn_condensed_run(runs, count, fuel);
    if (at < 0)
        return;
    float pending = 0.0f;
    bool existed = _burn_smoke_of(store, x, y, z, fuel, &pending);
    if (existed) {
        // The next packet is due no sooner than with m equal to the pending
        // count; before that nothing can happen, so the list need not be built.
        float v = std::floor(pending + 0.5f);
        // Fewer packets in the list would mean a later start, so the pending count gives the
        // earliest due time. With 3 pending and a cycle of 8 nothing is due above 2 * 8 / 3 = 5.33
        // seconds; with 1 pending the limit is 0 and this returns each time.
        if (!(v >= 1.0f) || time_left > (v - 1.0f) * cycle / v)
            return;
    }
    float t = temperature ? *temperature : physics_cell_temperature(store, params, x, y, z);
    phys_run_t list[PHYS_RUNS_MAX];
    uint32_t listed = 0;
    uint32_t m = _bite_smoke(store, params, fuel, runs[at].phase, x, y, z, t, pressure, list, &listed);
    if (m == 0)
        return;
    uint32_t n = m;
    if (existed) {
        if (!(pending > 0.0f))
            return;
        float rounded = pending + 0.5f;
        // The list may have shrunk since the count was stored, for instance through a change of
        // temperature, so the count is held to m.
        n = rounded >= (float)m ? m : (uint32_t)rounded;
        if (n == 0)
            return;
    }
    uint32_t due = 0;
    // Packet times are counted from the end of the cycle. With m = n = 4 and a cycle of 8 they
    // fall at 6, 4, 2 and 0 seconds left, so a first call at 3.5 seconds releases 2 packets at
    // once, catching up on a late start.
    while (due < n && time_left <= (float)(n - due - 1) * cycle / (float)m)
        due++;
    if (due > 0) {
        // The m - n packets released earlier came off the front of the list, so the same number is
        // skipped to reach the next ones.
        if (n < m)
            listed = _burn_drop_front(list, listed, m - n);
        phys_run_t picked[PHYS_RUNS_MAX];
        uint32_t picks = 0, left = due;
        for (uint32_t i = 0; i < listed && left > 0; i++) {
            uint32_t has = list[i].thickness / PHYS_GAS_PACKET;
            uint32_t take = has < left ? has : left;
            if (take == 0)
                continue;
            picked[picks++] = phys_run_t{list[i].matter, (uint16_t)(take * PHYS_GAS_PACKET), PHYS_PHASE_GAS};
            left -= take;
        }
        // The picked packets go out together or not at all. When there is no room the count is not
        // lowered, so they fall due again on a later call.
        if (phys_gas_flue_takes(store, params, x, y, z, picked, picks, 0, 0)) {
            _smoke_out(store, params, x, y, z, picked, picks, &t);
            n -= due;
        } else if (existed) {
            return;
        }
    } else if (existed) {
        return;
    }
    // Reached when packets left, and on the first call of a bite even if none did: the status then
    // starts with the full count and marks the bite as begun.
    chunk_store_status_set(store, x, y, z, status_entry_t{smoke, fuel, (float)n});
    if (temperature)
        *temperature = t;
}

uint32_t phys_fire_gas_q(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t fuel)
{
    if (!store || !fuel)
        return 0;
    phys_run_t runs[PHYS_RUNS_MAX];
    uint32_t count = phys_cell_runs(store, x, y, z, runs, nullptr);
    for (uint32_t i = 0; i < count; i++)
        if (runs[i].matter == fuel)
            return 0;
    cell_gas_t record{};
    if (!chunk_store_gas_get(store, x, y, z, &record))
        return 0;
    int32_t i = phys_gas_find(&record, fuel);
    return i >= 0 ? record.species[i].amount : 0;
}

// Builds the same kind of list a gas burn would produce, with the chance rolled, and asks whether
// the cell and flue can take it. Nothing is changed. Zero units do not choke.
bool phys_fire_gas_chokes(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                          uint16_t fuel, float temperature, float pressure, uint32_t units)
{
    if (!store || !params || units == 0)
        return false;
    phys_run_t products[PHYS_RUNS_MAX];
    uint32_t made = 0;
    const action_def_t *action = _burn_action(fuel, PHYS_PHASE_GAS, temperature, pressure, true, x, y, z);
    if (action)
        made = _burn_gas_products(params, action, fuel, PHYS_PHASE_GAS, units, temperature, pressure, products, 15);
    phys_run_t list[PHYS_RUNS_MAX];
    uint32_t n = _burn_list(store, params, x, y, z, fuel, phys_gas_mass(fuel, units), products, made, list);
    // The fuel and its units are passed along so that the room they free counts towards the room
    // needed.
    return !phys_gas_flue_takes(store, params, x, y, z, list, n, fuel, units);
}

bool phys_fire_consume_gas(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                           uint16_t fuel, float *temperature, float pressure, uint32_t units)
{
    if (!store || !params || !fuel)
        return false;
    cell_gas_t record{};
    if (!chunk_store_gas_get(store, x, y, z, &record))
        return false;
    int32_t index = phys_gas_find(&record, fuel);
    if (index < 0)
        return false;
    uint32_t have = record.species[index].amount;
    // Rounds down to whole packets; the mask needs the packet size to be a power of two. Less than
    // one packet burns nothing and gives false even though some fuel is left.
    uint32_t burnt = (units < have ? units : have) & ~(PHYS_GAS_PACKET - 1);
    if (burnt == 0)
        return false;
    float t = temperature ? *temperature : physics_cell_temperature(store, params, x, y, z);
    float ambient = _burn_ambient(store, params, x, y, z);
    phys_gas_take(&record, index, burnt);
    // Fuel that could not be taken out of the record must not burn as well.
    if (!chunk_store_gas_set(store, x, y, z, record.species, record.count))
        return false;
    // Taking fuel out changes what the cell contains, so the delta is written anew to hold the
    // temperature it had before.
    _burn_delta_set(store, x, y, z, t - ambient);
    uint32_t product_packets = 0;
    // When no action matches or the chance fails, the fuel is still gone; only its products are
    // missing, and the spent gas below is worked out for zero product packets.
    const action_def_t *action = _burn_action(fuel, PHYS_PHASE_GAS, t, pressure, true, x, y, z);
    if (action) {
        phys_run_t runs[PHYS_RUNS_MAX] = {{fuel, (uint16_t)burnt, PHYS_PHASE_GAS}};
        float working = t;
        uint32_t n = phys_runs_action_substitute(params, runs, 1, 0, (uint16_t)burnt, action, &working, pressure);
        phys_runs_action_items(params, action, fuel, (uint16_t)burnt, x, y, z);
        float d = t - ambient;
        float cf = phys_gas_heat_capacity(fuel, burnt), cc = 0.0f, gp = 0.0f;
        for (uint32_t i = 0; i < n; i++) {
            if (runs[i].phase == PHYS_PHASE_GAS)
                gp += phys_gas_heat_capacity(runs[i].matter, phys_gas_result_q(runs[i].thickness));
            else
                cc += physics_run_heat_capacity(runs[i].matter, runs[i].phase, runs[i].thickness);
        }
        // The burnt fuel's heat goes first to the condensed products at the cell's temperature,
        // and the gas products carry the rest. With fuel capacity 10, condensed 2, gas 4 and an
        // excess of 100, the gases leave at (10 - 2) * 100 / 4 = 200. Without gas products the
        // excess is kept as it is.
        float d_gas = gp > 0.0f ? (cf - cc) * d / gp : d;
        for (uint32_t i = 0; i < n; i++) {
            const phys_run_t &r = runs[i];
            if (r.phase == PHYS_PHASE_GAS) {
                if (phys_is_medium(params, r.matter, r.phase))
                    continue;
                phys_gas_flue(store, params, x, y, z, r.matter, phys_gas_result_q(r.thickness), d_gas);
                product_packets += phys_gas_result_q(r.thickness) / PHYS_GAS_PACKET;
            } else {
                phys_cell_add_condensed(store, params, x, y, z, r.matter, r.phase == PHYS_PHASE_LIQUID, r.thickness);
            }
        }
    }
    phys_run_t spent[PHYS_RUNS_MAX];
    uint32_t spent_count = phys_fire_spent(store, params, x, y, z, fuel, phys_gas_mass(fuel, burnt), product_packets,
                                           spent, 0);
    // Takes oxidiser for the products only; the release of the spent gas below takes it for its
    // own packets, so each packet is counted once.
    phys_fire_breathe(store, params, x, y, z, product_packets);
    _smoke_out(store, params, x, y, z, spent, spent_count, &t);
    phys_gas_vacated(store, params, x, y, z, false);
    t = physics_cell_temperature(store, params, x, y, z);
    if (temperature)
        *temperature = t;
    phys_wake_neighbours(store, x, y, z, CHUNK_TIER_MOTION | CHUNK_TIER_HEAT, true);
    return phys_fire_gas_q(store, x, y, z, fuel) > 15;
}

// J/K of runs that are not the medium.
static float _burn_runs_capacity(const physics_params_t *params, const phys_run_t *runs, uint32_t count)
{
    float c = 0.0f;
    for (uint32_t i = 0; i < count; i++)
        if (!phys_is_medium(params, runs[i].matter, runs[i].phase))
            c += physics_run_heat_capacity(runs[i].matter, runs[i].phase, runs[i].thickness);
    return c;
}

// A layer of a modeled block that is not its last: the block stays whole and
// only the bite's gases leave.
static bool _burn_modeled_layer(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                                uint16_t fuel, uint8_t phase, float layers_left, float *temperature, float pressure)
{
    float t = *temperature;
    phys_run_t list[PHYS_RUNS_MAX];
    uint32_t listed = 0;
    uint32_t total = _bite_smoke(store, params, fuel, phase, x, y, z, t, pressure, list, &listed);
    float pending = 0.0f;
    uint32_t released = 0;
    if (_burn_smoke_of(store, x, y, z, fuel, &pending)) {
        float p = pending > 0.0f ? pending : 0.0f;
        // What has left is the full list less the pending count: with 5 packets in all and 2
        // pending, 3 are out. A pending count at or above the total means none are.
        released = p >= (float)total ? 0 : total - (uint32_t)p;
    }
    // The chance is rolled only if nothing has been released. Once packets are out, the products
    // have already begun to leave, so a failed roll must not take them back. Without an action the
    // list shrinks to the spent gas alone.
    if (!_burn_action(fuel, phase, t, pressure, released == 0, x, y, z))
        listed = phys_fire_spent(store, params, x, y, z, fuel, _burn_bite_mass(fuel, phase), 0, list, 0);
    listed = _burn_drop_front(list, listed, released);
    // Checked before any status changes, so a refusal leaves the layer count and the pending smoke
    // as they were.
    if (listed > 0 && !phys_gas_flue_takes(store, params, x, y, z, list, listed, 0, 0))
        return false;
    uint16_t fuel_left = status_fuel_left_id();
    if (!fuel_left || !chunk_store_status_set(store, x, y, z, status_entry_t{fuel_left, fuel, layers_left - 1.0f}))
        return false;
    // The pending count belonged to the layer just finished; the next layer has to start its own.
    if (status_smoke_id())
        chunk_store_status_clear(store, x, y, z, status_smoke_id());
    _smoke_out(store, params, x, y, z, list, listed, temperature);
    return true;
}

// Works on copies of the cell's runs first, then checks that the flue takes the smoke, then writes
// the runs, and only afterwards releases gases and clears statuses. A refusal at either of the two
// checks leaves the cell as it was. Fuel found only in the gas layer goes to the gas burn, and
// earlier layers of a modeled block go to their own path; both leave out_heat at 0.
bool phys_fire_consume_layer(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                             uint16_t fuel, float *temperature, float pressure, float *out_heat)
{
    if (out_heat)
        *out_heat = 0.0f;
    if (!store || !params || !fuel)
        return false;
    float t = temperature ? *temperature : physics_cell_temperature(store, params, x, y, z);
    phys_run_t runs[PHYS_RUNS_MAX];
    uint32_t count = phys_cell_runs(store, x, y, z, runs, nullptr);
    int32_t at = -1;
    for (uint32_t i = count; i-- > 0 && at < 0;)
        if (runs[i].matter == fuel)
            at = (int32_t)i;
    if (at < 0) {
        // The choke test and the burn get the same temperature and units, so both judge the same
        // bite.
        if (phys_fire_gas_chokes(store, params, x, y, z, fuel, t, pressure, _BURN_BITE))
            return false;
        bool more = phys_fire_consume_gas(store, params, x, y, z, fuel, &t, pressure, _BURN_BITE);
        if (temperature)
            *temperature = t;
        return more;
    }
    const block_def_t *def = blocks_def_by_id(fuel);
    uint8_t phase = runs[at].phase;
    uint32_t bite = _BURN_BITE, layers = 1;
    bool last_layer = false;
    if (def && def->kind == BLOCK_KIND_MODELED) {
        // Zero layers would make the last bite empty and divide by zero further down, so it counts
        // as one.
        layers = def->fire.burn_layers ? def->fire.burn_layers : 1;
        status_entry_t e{};
        float k = (float)layers;
        if (status_fuel_left_id() && chunk_store_status_get(store, x, y, z, status_fuel_left_id(), &e) &&
            e.block == fuel)
            k = e.value;
        // Without a fuel-left status the block still has all its layers. A block of 4 goes through
        // here with 4, 3 and 2 left, storing 3, 2 and 1; with 1 left it falls through to the
        // removal. The half guards against inexact stored values.
        if (k >= 1.5f) {
            bool ok = _burn_modeled_layer(store, params, x, y, z, fuel, phase, k, &t, pressure);
            if (temperature)
                *temperature = t;
            return ok;
        }
        last_layer = true;
        // The last layer removes the whole block, since the earlier layers left its run untouched.
        // For 4 layers the run is set to 64 units and bitten in full.
        bite = layers * _BURN_BITE;
        runs[at].thickness = (uint16_t)bite;
    }
    // What this bite already let out during its course.
    uint32_t released = 0;
    float pending = 0.0f;
    if (_burn_smoke_of(store, x, y, z, fuel, &pending)) {
        phys_run_t scratch[PHYS_RUNS_MAX];
        uint32_t total = _bite_smoke(store, params, fuel, phase, x, y, z, t, pressure, scratch, nullptr);
        float p = pending > 0.0f ? pending : 0.0f;
        released = p >= (float)total ? 0 : total - (uint32_t)p;
    }
    // Rolls the chance only when no smoke of this bite is out yet; released products commit the
    // bite to the action.
    const action_def_t *action = _burn_action(fuel, phase, t, pressure, released == 0, x, y, z);
    // Taken before the runs change but after a modeled run was resized, so the heat balance below
    // covers exactly the matter removed.
    float capacity_before = _burn_runs_capacity(params, runs, count);
    uint32_t b = bite < runs[at].thickness ? bite : runs[at].thickness;
    if (action) {
        float working = t;
        count = phys_runs_action_substitute(params, runs, count, (uint32_t)at, (uint16_t)b, action, &working, pressure);
    } else {
        runs[at].thickness = (uint16_t)(runs[at].thickness - b);
        if (runs[at].thickness == 0) {
            // Closes the gap so that the runs above keep their order.
            memmove(&runs[at], &runs[at + 1], (count - at - 1) * sizeof(phys_run_t));
            count--;
        }
    }
    phys_run_t kept[PHYS_RUNS_MAX], products[PHYS_RUNS_MAX];
    uint32_t kept_count = 0, product_count = 0;
    bool fuel_remains = false;
    for (uint32_t i = 0; i < count; i++) {
        phys_run_t r = runs[i];
        if (r.matter == fuel) {
            fuel_remains = true;
            kept[kept_count++] = r;
        } else if (r.phase == PHYS_PHASE_GAS && r.matter && !phys_is_medium(params, r.matter, r.phase)) {
            // Only the last layer of a modeled block has layers above 1 here. The substitution
            // covered the whole block, but the earlier layers already gave off their gases, so one
            // layer's share is kept: 64 units over 4 layers leave 16.
            r.thickness = (uint16_t)(r.thickness / layers);
            if (r.thickness > 0 && product_count < 15)
                products[product_count++] = r;
        } else {
            kept[kept_count++] = r;
        }
    }
    // The spent gas leads the list; what this bite released already comes off its front.
    phys_run_t list[PHYS_RUNS_MAX];
    // Uses the mass of 16 units even when a whole modeled block is removed, which matches the
    // products having been divided by the layers.
    uint32_t spent = phys_fire_spent(store, params, x, y, z, fuel, _burn_bite_mass(fuel, phase),
                                     _burn_packets(products, product_count), list, 0);
    uint32_t listed = spent;
    for (uint32_t i = 0; i < product_count && listed < PHYS_RUNS_MAX; i++)
        list[listed++] = products[i];
    uint32_t spent_units = spent ? list[0].thickness : 0;
    listed = _burn_drop_front(list, listed, released);
    uint32_t dropped = released * PHYS_GAS_PACKET;
    // Tells whether the first entry is still spent gas after the drop. With 2 spent packets and 3
    // released, no spent gas is left, the third comes off the first product, and the list then
    // starts with products.
    uint32_t spent_left = spent_units > dropped ? spent_units - dropped : 0;
    if (!phys_gas_flue_takes(store, params, x, y, z, list, listed, 0, 0))
        return false;
    // Must succeed before any gas or item is released; otherwise the fuel would stay in the cell
    // and its products would appear as well.
    if (!phys_cell_write_runs(store, params, x, y, z, kept, kept_count)) {
        static log_throttle_t throttle;
        logger_log_throttled(&throttle, 5000, LOG_WARN, "Physics", "bite of fuel %u at %d %d %d refused: runs not written",
                             (unsigned)fuel, x, y, z);
        return false;
    }
    if (action)
        phys_runs_action_items(params, action, fuel, (uint16_t)b, x, y, z);
    // The remaining spent gas and the remaining products.
    uint32_t spent_runs = spent_left > 0 ? 1 : 0;
    const phys_run_t *gas_products = list + spent_runs;
    uint32_t gas_product_count = listed - spent_runs;
    float ambient = _burn_ambient(store, params, x, y, z);
    float capacity_after = _burn_runs_capacity(params, kept, kept_count);
    // Sensible heat the removed matter held above ambient. If the capacity falls from 100 to 84 at
    // an excess of 50, this is 800 J.
    float a = (capacity_before - capacity_after) * (t - ambient);
    float g = 0.0f;
    uint32_t product_packets = 0;
    for (uint32_t i = 0; i < gas_product_count; i++) {
        g += phys_gas_heat_capacity(gas_products[i].matter, phys_gas_result_q(gas_products[i].thickness));
        product_packets += phys_gas_result_q(gas_products[i].thickness) / PHYS_GAS_PACKET;
    }
    float j = t - ambient;
    if (g > 0.0f && def) {
        // The product gases take all of that heat, limited by the fuel's burning temperature. With
        // gases of capacity 4 the 800 J would give an excess of 200; a burning temperature 150
        // above ambient limits it to 150.
        j = a / g;
        if (def->fire.burn_temperature - ambient < j)
            j = def->fire.burn_temperature - ambient;
    }
    // The runs have changed, so the delta is written again to keep the cell at its temperature;
    // the heat of the removed matter is accounted for apart from it.
    _burn_delta_set(store, x, y, z, t - ambient);
    for (uint32_t i = 0; i < gas_product_count; i++)
        phys_gas_flue(store, params, x, y, z, gas_products[i].matter, phys_gas_result_q(gas_products[i].thickness), j);
    phys_fire_breathe(store, params, x, y, z, product_packets);
    t = physics_cell_temperature(store, params, x, y, z);
    // Whatever the gases could not carry, here 800 - 150 * 4 = 200 J, or the full 800 J without
    // product gases. It is only reported, so the caller has to add it to the cell.
    if (out_heat)
        *out_heat = a - j * g;
    if (spent_runs) {
        phys_run_t rest = phys_run_t{list[0].matter, (uint16_t)spent_left, PHYS_PHASE_GAS};
        // Spent gas is released after the products and takes its heat from the cell itself, not
        // from the heat of the removed matter.
        _smoke_out(store, params, x, y, z, &rest, 1, &t);
    }
    if (last_layer && status_fuel_left_id())
        chunk_store_status_clear(store, x, y, z, status_fuel_left_id());
    // The bite is finished; a leftover count would make the next bite look partly released.
    if (status_smoke_id())
        chunk_store_status_clear(store, x, y, z, status_smoke_id());
    phys_wake_neighbours(store, x, y, z, CHUNK_TIER_MOTION | CHUNK_TIER_HEAT, false);
    if (temperature)
        *temperature = t;
    return fuel_remains;
}

// Does nothing unless a smoke status for this fuel exists and the fuel is still there as a solid
// or liquid run, so a bite that has not started is not eaten early.
void phys_fire_finish_bite(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                           uint16_t fuel)
{
    if (!store || !params || !_burn_smoke_of(store, x, y, z, fuel, nullptr))
        return;
    phys_run_t runs[PHYS_RUNS_MAX];
    uint32_t count = phys_cell_runs(store, x, y, z, runs, nullptr);
    if (_burn_condensed_run(runs, count, fuel) < 0)
        return;
    float t = physics_cell_temperature(store, params, x, y, z);
    float p = physics_cell_pressure(store, params, x, y, z);
    float heat = 0.0f;
    // If the flue has no room the bite stays unfinished with its status in place, and heat remains
    // 0.
    phys_fire_consume_layer(store, params, x, y, z, fuel, &t, p, &heat);
    // Returns the heat that the product gases did not carry off to the cell.
    if (heat > 0.0f)
        physics_cell_heat_add(store, params, x, y, z, heat, 0.0f, nullptr, nullptr);
}
