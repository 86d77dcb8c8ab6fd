// Air supply of fires. See phys_air.h.
#include "physics/phys_air.h"

#include <cmath>

#include "content/blocks.h"
#include "content/registry.h"
#include "physics/phys_field.h"
#include "physics/phys_gas.h"
#include "physics/phys_gas_place.h"
#include "physics/phys_heat.h"
#include "physics/phys_kept.h"
#include "physics/phys_temp.h"
#include "world/chunk_cells.h"

// Joules a kilogram of oxygen share releases.
#define _AIR_OXYGEN_ENERGY 13100000.0

// Gas and killer heights summed over the neighbours of a fire.
struct _air_acc_t {
    // Height in 1/256 cell of the gas met so far, killers included; it is the base the killer
    // height is measured against.
    float gas;
    float killer;
};

static float _air_oxygen(const block_def_t *def)
{
    // Matter without a definition counts as pure oxygen share, 1.
    return def ? def->fire.oxygen : 1.0f;
}

// Adds one gas to the heights; height in 1/256 cell.
static void _air_add_gas(uint16_t matter, float height, float *gas, float *oxidiser, float *killer)
{
    // The oxidiser height is weighted by the oxygen share while the plain gas height is not: a
    // height of 128 with a share of 0.5 adds 128 to the gas and 64 to the oxidiser. One gas may
    // carry both flags and count on both sides.
    uint16_t flags = blocks_sim_flags(matter);
    *gas += height;
    if (flags & BLOCK_SIM_FEEDS_FIRE)
        *oxidiser += height * _air_oxygen(blocks_def_by_id(matter));
    if (flags & BLOCK_SIM_KILLS_FIRE)
        *killer += height;
}

// The air of one cell into the best share so far. In neighbour mode a
// condensed killer sets killed, and the heights go to acc (or decide killed
// at once without one); in self mode the cell's own killers do not count.
static void _fire_cell_air(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                           bool neighbour_mode, _air_acc_t *acc, float *share, bool *killed)
{
    // The cell's gas is put together from three sources: gas runs, the gas record, and the medium
    // for the space that is left. share only ever grows, so calls for several cells leave the best
    // one in it.
    uint64_t word = chunk_store_block_get(store, x, y, z);
    if (block_word_id(word) == 0 && params->medium != 0)
        return;
    float gas = 0.0f, oxidiser = 0.0f, killer = 0.0f, condensed = 0.0f, best = 0.0f;
    phys_run_t runs[PHYS_RUNS_MAX];
    uint32_t n = phys_cell_runs_at(store, word, x, y, z, runs, nullptr);
    for (uint32_t i = 0; i < n; i++) {
        const phys_run_t &r = runs[i];
        // Runs of the medium are passed over because the medium is worked out from the free space
        // below; counting them here as well would add it twice.
        if (r.matter == 0 || phys_is_medium(params, r.matter, r.phase))
            continue;
        if (r.phase == PHYS_PHASE_GAS) {
            _air_add_gas(r.matter, r.thickness, &gas, &oxidiser, &killer);
            continue;
        }
        uint16_t flags = blocks_sim_flags(r.matter);
        // Condensed matter that feeds fire gives a full share at once, whatever gas surrounds it.
        if (flags & BLOCK_SIM_FEEDS_FIRE)
            best = 1.0f;
        if (neighbour_mode && (flags & BLOCK_SIM_KILLS_FIRE))
            *killed = true;
        condensed += r.thickness;
    }
    cell_gas_t record{};
    bool has_record = chunk_store_gas_get(store, x, y, z, &record);
    // Each unit of a record amount counts as 16 of height, which brings it to the same scale as
    // the run thickness.
    for (uint32_t i = 0; has_record && i < record.count && i < CHUNK_GAS_SPECIES_MAX; i++)
        _air_add_gas(record.species[i].block, 16.0f * record.species[i].amount, &gas, &oxidiser, &killer);
    // A record that exists but lists no species means vacuum, so no medium is filled in. A cell
    // without a record is filled with it.
    bool vacuum = has_record && record.count == 0;
    float free = condensed >= 256.0f ? 0.0f : 256.0f - condensed;
    // With 100 condensed and a gas height of 60, 156 is free and the medium adds 96. Nothing is
    // added when the listed gases already take up the free height.
    if (params->medium != 0 && !vacuum && free > gas)
        _air_add_gas(params->medium, free - gas, &gas, &oxidiser, &killer);
    // Without gas there is no ratio to form, and only a condensed oxidiser can count. The early
    // return also leaves the accumulator untouched.
    if (!(gas > 0.0f)) {
        if (best > *share)
            *share = best;
        return;
    }
    float own = oxidiser / gas;
    if (own > best)
        best = own;
    if (best > *share)
        *share = best;
    if (!neighbour_mode)
        return;
    // With an accumulator the verdict on gaseous killers is left to the caller, which compares the
    // sums of several cells. Without one this cell decides alone.
    if (acc) {
        acc->gas += gas;
        acc->killer += killer;
    } else if (killer >= gas * params->fire_gas_share) {
        *killed = true;
    }
}

// Judges a single cell as if it were a neighbour of a fire. No accumulator is passed, so its own
// gas decides killed. Missing store or params give a share of 0 and no kill.
void physics_cell_air(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                      float *share, bool *killed)
{
    float s = 0.0f;
    bool k = false;
    if (store && params)
        _fire_cell_air(store, params, x, y, z, true, nullptr, &s, &k);
    if (share)
        *share = s;
    if (killed)
        *killed = k;
}

// The share is the best found in the cell and its six neighbours, not an average, while gaseous
// killers are weighed over the neighbours together. One neighbour full of killer gas among six
// full of gas makes 256 of 1536, a sixth, and kills only if fire_gas_share is no higher.
void phys_fire_neighbour_air(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                             float *share, bool *killed)
{
    float s = 0.0f;
    bool k = false;
    if (store && params) {
        // The cell itself is read in self mode, so killers inside it, condensed or gaseous, do not
        // put out its own fire.
        _fire_cell_air(store, params, x, y, z, false, nullptr, &s, &k);
        _air_acc_t acc{};
        for (int f = 0; f < 6; f++) {
            // Both answers are needed before stopping early: a full share alone could still be
            // overruled by a killer in a later neighbour.
            if (s >= 1.0f && k)
                break;
            _fire_cell_air(store, params, x + PHYS_NEIGHBOURS[f][0], y + PHYS_NEIGHBOURS[f][1],
                           z + PHYS_NEIGHBOURS[f][2], true, &acc, &s, &k);
        }
        // The gas test keeps a fire without gas around it from counting as killed through 0 >= 0.
        if (acc.gas > 0.0f && acc.killer >= acc.gas * params->fire_gas_share)
            k = true;
    }
    if (share)
        *share = s;
    if (killed)
        *killed = k;
}

// Only PHYS_FIRE_KILLED asks for the kill verdict; other modes ask whether the share reaches
// fire_min_oxygen, without looking at killers.
bool phys_fire_neighbour_has(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                             uint32_t mode)
{
    float share = 0.0f;
    bool killed = false;
    phys_fire_neighbour_air(store, params, x, y, z, &share, &killed);
    if (mode == PHYS_FIRE_KILLED)
        return killed;
    return params && share >= params->fire_min_oxygen;
}

// Picks the gas a fire at the cell burns with. A medium that feeds fire wins as soon as one of the
// seven cells has room for it; otherwise it is the feeding species with the largest amount in a
// single record, not summed over cells. The cell itself is read first, and on a tie the earlier
// find stays.
uint16_t _fire_oxidiser(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                        bool *is_medium)
{
    if (is_medium)
        *is_medium = false;
    if (!store || !params)
        return 0;
    bool medium_feeds = params->medium != 0 && (blocks_sim_flags(params->medium) & BLOCK_SIM_FEEDS_FIRE);
    uint16_t best = 0;
    uint32_t best_units = 0;
    for (int f = -1; f < 6; f++) {
        int32_t cx = x, cy = y, cz = z;
        if (f >= 0) {
            cx += PHYS_NEIGHBOURS[f][0];
            cy += PHYS_NEIGHBOURS[f][1];
            cz += PHYS_NEIGHBOURS[f][2];
        }
        phys_gas_cell_t view;
        phys_gas_cell_read(store, params, cx, cy, cz, &view);
        // The medium is present only where a loaded cell has free space, is no vacuum, and its
        // listed gases fall short of the capacity.
        if (medium_feeds && view.loaded && view.free > 0 && !view.vacuum && view.total < view.capacity) {
            if (is_medium)
                *is_medium = true;
            return params->medium;
        }
        for (uint32_t i = 0; i < view.gas.count && i < CHUNK_GAS_SPECIES_MAX; i++) {
            const cell_gas_species_t &sp = view.gas.species[i];
            if (sp.amount > best_units && (blocks_sim_flags(sp.block) & BLOCK_SIM_FEEDS_FIRE)) {
                best = sp.block;
                best_units = sp.amount;
            }
        }
    }
    return best;
}

// Turns heat into the packets of oxidiser needed to release it, rounded to the nearest. If a
// packet held 0.001 kg of oxygen it would give 13100 J, so 30000 J needs 2 packets (2.29) and 6000
// J needs 0 (0.46).
uint32_t phys_fire_air_packets(float heat, uint16_t oxidiser)
{
    if (oxidiser == 0 || !(heat > 0.0f))
        return 0;
    double oxygen_mass = (double)phys_gas_mass(oxidiser, PHYS_GAS_PACKET) * _air_oxygen(blocks_def_by_id(oxidiser));
    if (!(oxygen_mass > 0.0))
        return 0;
    double packets = (double)heat / (_AIR_OXYGEN_ENERGY * oxygen_mass) + 0.5;
    // Tested before the cast because converting a double beyond the range of uint32_t is
    // undefined; the negated form sends NaN the same way.
    if (!(packets < 4294967295.0))
        return UINT32_MAX;
    return (uint32_t)packets;
}

// heat is measured as a running total: the packets it calls for, capped by what is available, are
// reduced by those already released. Heat worth 5 packets with 4 available and 3 already released
// yields a run of 1. False means that no spent gas is due.
bool _spent_run(uint16_t oxidiser, float heat, uint32_t already, uint32_t available, phys_run_t *out)
{
    const block_def_t *def = oxidiser ? blocks_def_by_id(oxidiser) : nullptr;
    if (!def || !def->fire.spent || !out)
        return false;
    uint16_t spent = blocks_id_get(def->fire.spent);
    if (!spent)
        return false;
    double oxygen_mass = (double)phys_gas_mass(oxidiser, PHYS_GAS_PACKET) * _air_oxygen(def);
    if (heat > 0.0f && oxygen_mass > 0.0) {
        uint32_t n = phys_fire_air_packets(heat, oxidiser);
        if (n > available)
            n = available;
        if (n > already) {
            // A run holds at most 65535 units; more packets than that never fit a cell anyway.
            uint32_t packets = n - already;
            // The cap keeps packets x PHYS_GAS_PACKET within the uint16_t thickness of a run.
            if (packets > 65535u / PHYS_GAS_PACKET)
                packets = 65535u / PHYS_GAS_PACKET;
            *out = phys_run_t{spent, (uint16_t)(packets * PHYS_GAS_PACKET), PHYS_PHASE_GAS};
            return true;
        }
    }
    // A fire that has released nothing yet gets one packet even if its heat rounds to none. Later
    // calls with nothing new to release end here.
    if (already != 0)
        return false;
    *out = phys_run_t{spent, (uint16_t)PHYS_GAS_PACKET, PHYS_PHASE_GAS};
    return true;
}

// Whole packets of the oxidiser in the cell's record and its neighbours'.
static uint32_t _air_available(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t oxidiser)
{
    uint32_t packets = 0;
    for (int f = -1; f < 6; f++) {
        int32_t cx = x, cy = y, cz = z;
        if (f >= 0) {
            cx += PHYS_NEIGHBOURS[f][0];
            cy += PHYS_NEIGHBOURS[f][1];
            cz += PHYS_NEIGHBOURS[f][2];
        }
        cell_gas_t record{};
        if (!chunk_store_gas_get(store, cx, cy, cz, &record))
            continue;
        int32_t i = phys_gas_find(&record, oxidiser);
        // Remainders below a packet are dropped per record and not pooled across cells, matching
        // phys_fire_breathe, which also takes whole packets from each record.
        if (i >= 0)
            packets += record.species[i].amount / PHYS_GAS_PACKET;
    }
    return packets;
}

// Packets of the oxidiser a fire at the cell may use; unlimited for the medium.
static uint32_t _fire_air_available(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t oxidiser,
                             bool is_medium)
{
    return is_medium ? UINT32_MAX : _air_available(store, x, y, z, oxidiser);
}

// Appends the spent gas of burning fuel_mass of the fuel to the runs and returns the new count.
// The list needs a free place beforehand; a full one comes back unchanged. The oxidiser itself is
// not drawn from the cells here.
uint32_t phys_fire_spent(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                         uint16_t fuel, float fuel_mass, uint32_t already, phys_run_t *runs, uint32_t count)
{
    const block_def_t *def = fuel ? blocks_def_by_id(fuel) : nullptr;
    if (!def || !runs || count >= PHYS_RUNS_MAX)
        return count;
    bool is_medium = false;
    uint16_t oxidiser = _fire_oxidiser(store, params, x, y, z, &is_medium);
    if (!oxidiser)
        return count;
    uint32_t available = _fire_air_available(store, x, y, z, oxidiser, is_medium);
    phys_run_t run;
    if (_spent_run(oxidiser, fuel_mass * def->fire.heat_value, already, available, &run))
        runs[count++] = run;
    return count;
}

// The spent gas of a medium as the definitions name it; 0 without one.
static uint16_t _fire_spent_of(uint16_t medium_id)
{
    const block_def_t *medium = blocks_def_by_id(medium_id);
    return medium && medium->fire.spent ? blocks_id_get(medium->fire.spent) : 0;
}

bool phys_fire_spent_def(const physics_params_t *params, uint16_t matter)
{
    // Matter 0 is ruled out first because phys_fire_spent_in returns 0 when there is no spent gas,
    // and the two would compare equal.
    return matter != 0 && phys_fire_spent_in(phys_kept_era(), params) == matter;
}

uint16_t phys_fire_spent_in(uint32_t era, const physics_params_t *params)
{
    if (!params || params->medium == 0)
        return 0;
    // Era 0 bypasses the memo, so the definitions are looked up afresh on each such call.
    if (era == 0)
        return _fire_spent_of(params->medium);
    struct memo_t {
        uint32_t era;
        uint16_t medium;
        uint16_t spent;
    };
    // One entry per thread, so no lock is needed. It holds for one pair of era and medium, and a
    // change of either replaces it; a result of 0 is remembered as well.
    static thread_local memo_t memo = {};
    if (memo.era != era || memo.medium != params->medium)
        memo = {era, params->medium, _fire_spent_of(params->medium)};
    return memo.spent;
}

// Draws the packets from the gas records of the cell and then its neighbours, and carries the heat
// of the gas taken over to the fire's cell. A medium is not used up, so burning in it takes
// nothing.
float phys_fire_breathe(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                        uint32_t packets)
{
    if (!store || !params || packets == 0)
        return 0.0f;
    bool is_medium = false;
    uint16_t oxidiser = _fire_oxidiser(store, params, x, y, z, &is_medium);
    if (is_medium || !oxidiser)
        return 0.0f;
    uint32_t demand = packets;
    float heat = 0.0f;
    for (int f = -1; f < 6 && demand > 0; f++) {
        int32_t cx = x, cy = y, cz = z;
        if (f >= 0) {
            cx += PHYS_NEIGHBOURS[f][0];
            cy += PHYS_NEIGHBOURS[f][1];
            cz += PHYS_NEIGHBOURS[f][2];
        }
        cell_gas_t record{};
        if (!chunk_store_gas_get(store, cx, cy, cz, &record))
            continue;
        int32_t i = phys_gas_find(&record, oxidiser);
        if (i < 0)
            continue;
        // Each record gives what it can until the demand is met: for a demand of 5 and records of
        // 2, 0 and 4 packets, they give 2, 0 and 3.
        uint32_t give = record.species[i].amount / PHYS_GAS_PACKET;
        if (give > demand)
            give = demand;
        if (give == 0)
            continue;
        // Read before the gas is removed, as it is the temperature at which that gas leaves.
        float delta = phys_cell_delta(store, cx, cy, cz);
        phys_gas_take(&record, i, give * PHYS_GAS_PACKET);
        // When the store refuses the change, the demand stays as it was and the remaining cells
        // can still meet it.
        if (!chunk_store_gas_set(store, cx, cy, cz, record.species, record.count))
            continue;
        // Only gas that really left brings its heat along.
        heat += phys_gas_heat_capacity(oxidiser, give * PHYS_GAS_PACKET) * delta;
        // A cell whose last gas was taken needs the vacated handling in addition to the wake
        // below.
        if (record.count == 0 || phys_gas_total(&record) == 0)
            phys_gas_vacated(store, params, cx, cy, cz, false);
        chunk_store_dynamics_wake(store, cx, cy, cz, delta, 0.0f, CHUNK_TIER_MOTION | CHUNK_TIER_HEAT);
        demand -= give;
    }
    // A sum of 0 means that no gas left, or that what left brought no net heat above ambient, so
    // there is nothing to add.
    if (heat == 0.0f)
        return 0.0f;
    return physics_cell_heat_add(store, params, x, y, z, heat, 0.0f, nullptr, nullptr);
}

// Returns the running packet count to pass as already next time. 0 means that no oxidiser was
// found or the spent gas has nowhere to go. When no new spent gas is due, the old count comes
// back, or 1 if it was 0, so the result stays distinct from a failure.
uint32_t physics_cell_breathe(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                              float heat, uint32_t already, float temperature)
{
    if (!store || !params)
        return 0;
    bool is_medium = false;
    uint16_t oxidiser = _fire_oxidiser(store, params, x, y, z, &is_medium);
    if (!oxidiser)
        return 0;
    phys_run_t run;
    if (!_spent_run(oxidiser, heat, already, _fire_air_available(store, x, y, z, oxidiser, is_medium), &run))
        return already ? already : 1;
    // Asked before anything is changed, so a blocked flue leaves both the spent gas unreleased and
    // the oxidiser untouched.
    if (!phys_gas_flue_takes(store, params, x, y, z, &run, 1, 0, 0))
        return 0;
    float delta = 0.0f;
    // A temperature of 0 or less means none was given, and the spent gas then leaves at ambient,
    // with a delta of 0.
    if (temperature > 0.0f) {
        float ambient = 0.0f;
        physics_ambient_at(store, params, x, y, z, &ambient, nullptr);
        delta = temperature - ambient;
    }
    phys_gas_flue(store, params, x, y, z, run.matter, run.thickness, delta);
    // The thickness is a whole number of packets, so the division is exact: 3 already released and
    // a run of 2 packets make 5.
    uint32_t count = already + run.thickness / PHYS_GAS_PACKET;
    phys_fire_breathe(store, params, x, y, z, count);
    return count;
}
