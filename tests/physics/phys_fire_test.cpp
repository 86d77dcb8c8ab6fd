// Fire: fuel of a cell, the burn cycle, ignition blockers, spread, radiation,
// self-ignition, the burn step and extinguishing; a room fire burns out with
// its fuel and oxidiser accounted for.
#include "physics/phys_fire.h"

#include <gtest/gtest.h>

#include <map>

#include "content/blocks.h"
#include "content/status_list.h"
#include "engine/ids.h"
#include "physics/phys_air.h"
#include "physics/phys_burn.h"
#include "physics/phys_field.h"
#include "physics/phys_gas.h"
#include "physics/phys_gas_place.h"
#include "physics/phys_heat.h"
#include "physics/phys_runs.h"
#include "physics/phys_temp.h"
#include "tests/support/fire_world_fixture.h"
#include "world/chunk_cells.h"

namespace {

// Registered while the file's statics are initialised, because gtest must know of an environment
// before it runs the tests. It takes ownership of the pointer, so nothing here deletes it.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// Adds two helpers to the shared fire world. Tests that pass record and this to a physics call
// find the reported changes in the changes vector; tests that pass nullptr leave that vector
// untouched.
class PhysFire : public fire_world_test_t {
protected:
    // One thermal step of the fire as the thermal cell step runs it.
    phys_fire_cell_t step(int32_t x, int32_t y, int32_t z, float dt)
    {
        // The state is sampled before anything runs, and the fuel read here picks the branch. A
        // cell gets either the burn step or the self-ignition draw in one call, not both, so a
        // cell that lights here does its first burning in the next call.
        phys_fire_cell_t c{};
        c.temperature = c.start_temperature = physics_cell_temperature(store, &params, x, y, z);
        c.capacity = physics_cell_heat_capacity(store, &params, x, y, z);
        c.pressure = physics_cell_pressure(store, &params, x, y, z);
        c.burning = phys_cell_burn_def(store, x, y, z);
        if (c.burning)
            phys_fire_burn_step(store, &params, x, y, z, dt, &c, record, this);
        else
            phys_fire_self_ignition(store, &params, x, y, z, &c, record, this);
        float ambient = 0.0f;
        physics_ambient_at(store, &params, x, y, z, &ambient, nullptr);
        chunk_dynamics_t d{};
        bool has = chunk_store_dynamics_get(store, x, y, z, &d);
        // The store takes the temperature as a difference from ambient, not in kelvin, so the
        // result left in c is converted before it is written back. The kept value is passed on as
        // it was read, or as 0 when the cell had no dynamics record.
        chunk_store_dynamics_wake(store, x, y, z, c.temperature - ambient, has ? d.kept : 0.0f, 3);
        // The clock moves once per stepped cell, not once per round: a loop that steps three cells
        // advances it by three, which matters to anything that relies on the spread phase.
        g_fire_clock++;
        return c;
    }
    // Puts a cell at an absolute temperature by storing the difference from its ambient.
    // ASSERT_TRUE needs a void function and returns from this helper alone, so the calling test
    // goes on after a failure.
    void heat_to(int32_t x, int32_t y, int32_t z, float kelvin)
    {
        float ambient = 0.0f;
        physics_ambient_at(store, &params, x, y, z, &ambient, nullptr);
        ASSERT_TRUE(chunk_store_dynamics_wake(store, x, y, z, kelvin - ambient, 0.0f, 3));
    }
};

TEST_F(PhysFire, GasFuelNeedsSixteenUnits)
{
    // 15 and 16 pin the threshold from both sides: 16 itself is enough. Each case has its own
    // cell, so no gas is left over from the one before.
    struct {
        uint16_t units;
        bool fuel;
    } cases[] = {{15, false}, {16, true}, {200, true}};
    int32_t x = 2;
    for (const auto &c : cases) {
        gas(x, 3, 3, {{f.methane, c.units}});
        EXPECT_EQ(phys_fire_fuel_def(store, &params, x, 3, 3, 0), c.fuel ? f.methane : 0) << c.units;
        EXPECT_EQ(phys_fire_fuel_def(store, &params, x, 3, 3, f.methane), c.fuel ? f.methane : 0) << c.units;
        x++;
    }
    // A burnable run under the gas: the gas comes first, the run when asked for.
    cell(7, 3, 3, content.ids.wood, 0, 128);
    // The wood fills 128 of the cell's 256 layers, yet 16 units still count as fuel: the threshold
    // is on the amount, not on the density in the space left.
    gas(7, 3, 3, {{f.methane, 16}});
    EXPECT_EQ(phys_fire_fuel_def(store, &params, 7, 3, 3, 0), f.methane);
    // A last argument of 0 asks for whatever burns first, while an id asks for that matter alone.
    // Naming wood therefore skips the gas, and naming stone, which is not in this cell, gives 0.
    EXPECT_EQ(phys_fire_fuel_def(store, &params, 7, 3, 3, content.ids.wood), content.ids.wood);
    EXPECT_EQ(phys_fire_fuel_def(store, &params, 7, 3, 3, content.ids.stone), 0);
    // The medium never burns, stone never burns.
    EXPECT_EQ(phys_fire_fuel_def(store, &params, 9, 3, 3, 0), 0);
    cell(10, 3, 3, content.ids.stone);
    EXPECT_EQ(phys_fire_fuel_def(store, &params, 10, 3, 3, 0), 0);
}

TEST_F(PhysFire, BurnCycleOfGasFuelShortensWithDensity)
{
    float burn_time = blocks_def_by_id(f.methane)->fire.burn_time;
    // The cycles in the table are plain seconds and hold for a burn time of 1 s, so a change in
    // the content stops the test here.
    ASSERT_NEAR(burn_time, 1.0f, 1e-6f);
    // The cycle is the burn time times 16 over the units a whole cell would hold at this density,
    // with a floor of 0.2 s. 16 units in the 128 free layers of 256 are as dense as 32 in a whole
    // cell, giving 16/32 = 0.5 s. 256 units would give 0.0625 s, so the floor applies.
    struct {
        const char *name;
        uint16_t units;
        uint16_t condensed; // a layer of ash (no pores) under the gas
        float cycle;
    } cases[] = {
        {"one cell's worth", 16, 0, 1.0f},
        {"twice as dense", 32, 0, 0.5f},
        {"16 units in half a cell", 16, 128, 0.5f},
        {"dense beyond the floor", 256, 0, 0.2f},
    };
    int32_t x = 2;
    for (const auto &c : cases) {
        if (c.condensed)
            cell(x, 3, 3, f.ash, 0, c.condensed);
        gas(x, 3, 3, {{f.methane, c.units}});
        EXPECT_NEAR(phys_fire_cycle_s(store, &params, x, 3, 3, f.methane, burn_time), c.cycle, 1e-5f) << c.name;
        x++;
    }
    cell(8, 3, 3, content.ids.wood);
    // A condensed fuel keeps its burn time whatever its amount, but shares the floor: 60 s stays
    // 60 s and 0 s becomes 0.2 s.
    EXPECT_EQ(phys_fire_cycle_s(store, &params, 8, 3, 3, content.ids.wood, 60.0f), 60.0f);
    EXPECT_EQ(phys_fire_cycle_s(store, &params, 8, 3, 3, content.ids.wood, 0.0f), 0.2f);
}

TEST_F(PhysFire, BlockersInTheirCheckOrder)
{
    const auto &ids = content.ids;
    // The bits can be combined freely and their values do not follow the check order: FROZEN is
    // tested before WET.
    enum { BURNING = 1, WET = 2, FROZEN = 4, NO_FUEL = 8, KILLER = 16, NO_AIR = 32 };
    // From the second row on, the condition that won the row above is missing, so the next one in
    // the order has to show: burning, frozen, wet, no fuel, killed, no air. A reordered check
    // fails at the row where the two conditions meet.
    struct {
        int conditions;
        int blocker;
    } cases[] = {
        {0, PHYS_IGNITE_OK},
        {BURNING | WET | FROZEN | NO_FUEL, PHYS_IGNITE_BURNING},
        {FROZEN | WET | NO_FUEL | KILLER, PHYS_IGNITE_FROZEN},
        {WET | NO_FUEL | KILLER, PHYS_IGNITE_WET},
        {NO_FUEL | KILLER | NO_AIR, PHYS_IGNITE_NO_FUEL},
        {KILLER | NO_AIR, PHYS_IGNITE_KILLED},
        {NO_AIR, PHYS_IGNITE_NO_AIR},
    };
    physics_params_t thin = params;
    thin.fire_min_oxygen = 0.5f; // the open air's 0.21 is too little
    int32_t x = 1;
    for (const auto &c : cases) {
        int32_t y = 5, z = 5;
        cell(x, y, z, c.conditions & NO_FUEL ? ids.dirt : ids.wood);
        if (c.conditions & BURNING) {
            // The burn state is written directly, without the ignition checks. That is how the
            // BURNING row can have a burning cell whose block is dirt.
            ASSERT_TRUE(phys_cell_burn_set(store, x, y, z, ids.wood, 10.0f));
        }
        if (c.conditions & WET) {
            ASSERT_TRUE(chunk_store_status_set(store, x, y, z, status_entry_t{ids.wet, ids.water, 0.0f}));
        }
        if (c.conditions & FROZEN) {
            ASSERT_TRUE(chunk_store_status_set(store, x, y, z, status_entry_t{ids.frozen, 0, 2.0f}));
        }
        if (c.conditions & KILLER)
            cell(x, y + 1, z, f.halon, PHYS_PHASE_LIQUID, 32);
        const physics_params_t *p = c.conditions & NO_AIR ? &thin : &params;
        EXPECT_EQ(physics_cell_ignite_blocker(store, p, x, y, z, 0), c.blocker) << "case " << c.conditions;
        // Ignition must succeed exactly where the blocker is PHYS_IGNITE_OK, which this comparison
        // takes to be 0. It runs after the blocker query, since a lit cell would answer that it is
        // already burning.
        EXPECT_EQ(physics_cell_ignite(store, p, x, y, z, 0, nullptr, nullptr), c.blocker == 0) << c.conditions;
        // The empty column between cases keeps the halon and the fire of one case from being
        // neighbours of the next.
        x += 2;
    }
    // A null store or null params is answered with a blocker instead of being dereferenced.
    EXPECT_EQ(physics_cell_ignite_blocker(nullptr, &params, 1, 1, 1, 0), PHYS_IGNITE_NO_FUEL);
    EXPECT_EQ(physics_cell_ignite_blocker(store, nullptr, 1, 1, 1, 0), PHYS_IGNITE_NO_FUEL);
}

TEST_F(PhysFire, IgnitionSetsTheCycleAndReportsIt)
{
    cell(5, 5, 5, content.ids.wood);
    cell(5, 4, 5, content.ids.stone);
    ASSERT_TRUE(physics_cell_ignite(store, &params, 5, 5, 5, 0, record, this));
    EXPECT_EQ(phys_cell_burn_def(store, 5, 5, 5), content.ids.wood);
    // A fresh fire starts with one whole cycle left, which for wood is its burn time of 60 s.
    EXPECT_FLOAT_EQ(phys_cell_burn_left(store, 5, 5, 5), 60.0f);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].kind, (uint32_t)PHYS_CHANGE_STATUS);
    chunk_dynamics_t d{};
    ASSERT_TRUE(chunk_store_dynamics_get(store, 5, 5, 5, &d));
    EXPECT_EQ(d.tiers & 3, 3);
    // Lighting a cell must also wake the heat tier of its neighbour, here the stone below, which
    // nothing else in this test has touched.
    ASSERT_TRUE(chunk_store_dynamics_get(store, 5, 4, 5, &d));
    EXPECT_TRUE(d.tiers & CHUNK_TIER_HEAT);
}

TEST_F(PhysFire, SpreadIsPhasedOncePerRound)
{
    params.fire_spread_every = 8;
    // Eight clock values in a row must hold exactly one due tick for a cell, wherever the window
    // starts. 100 is not a multiple of 8, and the negative x checks that the key works there too.
    for (int32_t x : {0, 5, -7}) {
        int due = 0;
        for (uint32_t clock = 100; clock < 108; clock++) {
            g_fire_clock = clock;
            due += phys_fire_spread_due(&params, x, 3, 9) ? 1 : 0;
        }
        EXPECT_EQ(due, 1) << x;
    }
    uint32_t key = phys_cell_key(2, 3, 4);
    // A cell is due when key plus clock is a multiple of the period. With a key remainder of 3 the
    // clock becomes 5 and the sum leaves no remainder; with a remainder of 0 it becomes 8, which
    // fits as well.
    g_fire_clock = 8u - key % 8u;
    EXPECT_TRUE(phys_fire_spread_due(&params, 2, 3, 4));
}

TEST_F(PhysFire, SweepLightsOnlyInstantFuelAndNeverStraightUpOrDown)
{
    const auto &ids = content.ids;
    cell(5, 5, 5, ids.wood);
    cell(5, 6, 5, f.straw); // straight above
    cell(5, 4, 5, f.straw); // straight below
    cell(6, 6, 5, f.straw); // one side, one up
    cell(5, 4, 6, f.straw); // one side, one down
    cell(4, 5, 5, ids.wood); // beside, but no instant fuel
    cell(5, 5, 4, f.straw); // beside
    // The sweep is called directly, so neither the spread phase nor a burning source is needed:
    // the wood in the middle is never lit.
    _fire_sweep(store, &params, 5, 5, 5, nullptr, nullptr);
    EXPECT_EQ(phys_cell_burn_def(store, 5, 6, 5), 0);
    EXPECT_EQ(phys_cell_burn_def(store, 5, 4, 5), 0);
    EXPECT_EQ(phys_cell_burn_def(store, 6, 6, 5), f.straw);
    EXPECT_EQ(phys_cell_burn_def(store, 5, 4, 6), f.straw);
    EXPECT_EQ(phys_cell_burn_def(store, 4, 5, 5), 0);
    EXPECT_EQ(phys_cell_burn_def(store, 5, 5, 4), f.straw);
}

TEST_F(PhysFire, RadiationFavoursTheCellAbove)
{
    const auto &ids = content.ids;
    for (const auto &n : PHYS_NEIGHBOURS)
        cell(5 + n[0], 5 + n[1], 5 + n[2], ids.stone);
    float heat = 1.0e6f;
    // The target of 5000 K is far above what the stone reaches, so the cap does not act and the
    // whole heat is handed out: 0.4 up plus five times 0.12 makes 1.0.
    float given = _fire_radiate(store, &params, 5, 5, 5, heat, 5000.0f);
    EXPECT_NEAR(given, heat, heat * 1e-4f);
    // One capacity serves for all the checks because the six neighbours are the same stone.
    float c = physics_cell_heat_capacity(store, &params, 5, 6, 5);
    EXPECT_NEAR(phys_cell_delta(store, 5, 6, 5), 0.4f * heat / c, 1e-3f);
    EXPECT_NEAR(phys_cell_delta(store, 5, 4, 5), 0.12f * heat / c, 1e-3f);
    EXPECT_NEAR(phys_cell_delta(store, 6, 5, 5), 0.12f * heat / c, 1e-3f);
    // Capped at the target; air and heat-frozen neighbours take nothing.
    cell(5, 6, 5, ids.air, PHYS_PHASE_GAS);
    ASSERT_TRUE(chunk_store_status_set(store, 5, 4, 5, status_entry_t{ids.frozen, 0, (float)STATUS_FROZEN_HEAT}));
    float ambient = 0.0f;
    physics_ambient_at(store, &params, 6, 5, 5, &ambient, nullptr);
    float side = phys_cell_delta(store, 6, 5, 5);
    // The side cells already hold heat from the first call, so the target is built on their
    // present difference. With air above and a frozen cell below, four sides take 0.02 K each,
    // hence the expected 4 * c * 0.02.
    float target = ambient + side + 0.02f; // room for 0.02 K more in each side cell
    given = _fire_radiate(store, &params, 5, 5, 5, heat, target);
    EXPECT_NEAR(given, 4 * c * 0.02f, 4 * c * 0.02f * 0.02f);
    EXPECT_NEAR(phys_cell_delta(store, 6, 5, 5), side + 0.02f, 1e-3f);
}

TEST_F(PhysFire, SelfIgnitionChanceFromIgniteTemperatureToCertainty)
{
    const float ti = 573.0f; // wood
    // The chance rises in a straight line from 0 at the ignite temperature to 1 at (1 + margin)
    // times it, and is clamped beyond. For wood certainty lies at 573 * 1.5 = 859.5 K, and 716.25
    // K is halfway, so 0.5.
    params.fire_certain_margin = 0.5f;
    EXPECT_EQ(phys_fire_self_chance(content.ids.wood, ti, &params), 0.0f);
    EXPECT_EQ(phys_fire_self_chance(content.ids.wood, ti * 1.5f, &params), 1.0f);
    EXPECT_NEAR(phys_fire_self_chance(content.ids.wood, ti * 1.25f, &params), 0.5f, 1e-6f);
    EXPECT_EQ(phys_fire_self_chance(content.ids.wood, ti * 3.0f, &params), 1.0f);
    EXPECT_EQ(phys_fire_self_chance(f.straw, 500.0f, &params), 1.0f); // instant burn
    EXPECT_EQ(phys_fire_self_chance(content.ids.stone, 2000.0f, &params), 0.0f);

    // At exactly its ignite temperature wood never lights; at 1.5 x it always does.
    for (int32_t x = 1; x < 13; x++) {
        // The draw differs from cell to cell, so a row of twelve shows that chances of 0 and 1
        // hold whatever number is drawn.
        cell(x, 5, 5, content.ids.wood);
        heat_to(x, 5, 5, ti);
        step(x, 5, 5, 0.05f);
        EXPECT_EQ(phys_cell_burn_def(store, x, 5, 5), 0) << x;
        cell(x, 8, 5, content.ids.wood);
        heat_to(x, 8, 5, ti * 1.5f);
        phys_fire_cell_t c = step(x, 8, 5, 0.05f);
        EXPECT_EQ(phys_cell_burn_def(store, x, 8, 5), content.ids.wood) << x;
        EXPECT_EQ(c.burning, content.ids.wood);
    }
    // Below its ignite temperature the fuel is not even a candidate.
    cell(2, 11, 5, content.ids.wood);
    // The candidate test includes the ignite temperature itself, although the chance there is
    // still 0: being a candidate does not mean the cell can light.
    EXPECT_EQ(phys_fire_self_fuel(store, &params, 2, 11, 5, ti - 1.0f), 0);
    EXPECT_EQ(phys_fire_self_fuel(store, &params, 2, 11, 5, ti), content.ids.wood);
}

TEST_F(PhysFire, HalfwayChanceIsTheCellsOwnDraw)
{
    const float t = 573.0f * 1.25f; // chance 0.5
    int lit = 0;
    for (int32_t x = 1; x < 15; x++) {
        cell(x, 3, 5, content.ids.wood);
        heat_to(x, 3, 5, t);
        // Read before the step and through the same call the step uses, since the seed is made
        // from this value and the step may change the cell's temperature.
        float temperature = physics_cell_temperature(store, &params, x, 3, 5);
        // SplitMix64 seeded from the truncated temperature and the cell.
        uint64_t s = (uint64_t)(int64_t)temperature ^ ((uint64_t)5u << 42) ^ ((uint64_t)3u << 21) ^
                     ((uint64_t)(uint32_t)x * 0x9E3779B97F4A7C15ull);
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The top 24 bits over 2^24 fit a float exactly, so r stays below 1 and cannot round up to
        // it. With the strict p > r, a chance of 1 therefore always lights and a chance of 0 never
        // does.
        float r = (float)(z >> 40) / 16777216.0f;
        float p = phys_fire_self_chance(content.ids.wood, temperature, &params);
        step(x, 3, 5, 0.05f);
        bool burns = phys_cell_burn_def(store, x, 3, 5) != 0;
        EXPECT_EQ(burns, p > r) << x;
        lit += burns ? 1 : 0;
    }
    // Both outcomes must occur among the 14 cells; otherwise the comparison above would also pass
    // with a draw that never varies.
    EXPECT_GT(lit, 0);
    EXPECT_LT(lit, 14);
}

TEST_F(PhysFire, FireClimbsThroughRadiatedHeatFirst)
{
    const auto &ids = content.ids;
    cell(5, 5, 5, ids.wood);
    cell(5, 6, 5, ids.wood); // above: 40 % of the radiated heat
    cell(6, 5, 5, ids.wood); // beside: 12 %
    // A long spread period keeps the sweep out of the way, so that the neighbours have to light
    // from the heat they receive.
    params.fire_spread_every = 1000;
    ASSERT_TRUE(physics_cell_ignite(store, &params, 5, 5, 5, 0, nullptr, nullptr));
    int above = 0, beside = 0;
    for (int i = 1; i <= 600 && !(above && beside); i++) {
        step(5, 5, 5, 1.0f);
        if (!above) {
            step(5, 6, 5, 1.0f);
            // Holds the round in which the cell lit, with 0 for not yet, which is why the rounds
            // count from 1. Once lit, the cell is no longer stepped and so adds no heat of its
            // own.
            above = phys_cell_burn_def(store, 5, 6, 5) ? i : 0;
        }
        if (!beside) {
            step(6, 5, 5, 1.0f);
            beside = phys_cell_burn_def(store, 6, 5, 5) ? i : 0;
        }
    }
    ASSERT_GT(above, 0) << "the cell above caught fire";
    // The side cell may stay unlit for all 600 rounds, but if it lights, it must be in a later
    // round than the cell above; the same round is a failure.
    EXPECT_TRUE(beside == 0 || beside > above);
}

TEST_F(PhysFire, ExtinguishingPutsOutAndReports)
{
    cell(5, 5, 5, content.ids.wood);
    EXPECT_FALSE(physics_cell_extinguish(store, &params, 5, 5, 5, record, this));
    ASSERT_TRUE(physics_cell_ignite(store, &params, 5, 5, 5, 0, nullptr, nullptr));
    EXPECT_TRUE(physics_cell_extinguish(store, &params, 5, 5, 5, record, this));
    EXPECT_EQ(phys_cell_burn_def(store, 5, 5, 5), 0);
    EXPECT_FALSE(has_status(5, 5, 5, content.ids.flame));
    // The one change comes from the successful extinguishing: the ignition was given no callback,
    // and the refused call on the unlit cell must report nothing.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].kind, (uint32_t)PHYS_CHANGE_STATUS);
    EXPECT_FALSE(physics_cell_extinguish(store, nullptr, 5, 5, 5, record, this));
}

TEST_F(PhysFire, KillerBesideEndsTheFireAtItsNextStep)
{
    cell(5, 5, 5, content.ids.wood);
    ASSERT_TRUE(physics_cell_ignite(store, &params, 5, 5, 5, 0, nullptr, nullptr));
    // Placed after the ignition, because a killer next to the cell would have blocked it.
    cell(6, 5, 5, f.halon, PHYS_PHASE_LIQUID, 64);
    // 0.05 s is tiny against the 60 s cycle, so it is the halon that ends the fire and not the end
    // of a bite. The wood must therefore still be there.
    phys_fire_cell_t c = step(5, 5, 5, 0.05f);
    EXPECT_EQ(c.burning, 0);
    EXPECT_TRUE(c.kind & PHYS_CHANGE_STATUS);
    EXPECT_EQ(phys_cell_burn_def(store, 5, 5, 5), 0);
    EXPECT_EQ(block_word_id(chunk_store_block_get(store, 5, 5, 5)), content.ids.wood);
}

TEST_F(PhysFire, PoorAirEndsTheFireAtTheBiteEnd)
{
    cell(5, 5, 5, content.ids.wood);
    ASSERT_TRUE(physics_cell_ignite(store, &params, 5, 5, 5, 0, nullptr, nullptr));
    params.fire_spread_every = 1000;
    g_fire_clock = 1;
    // Air at 0.21 is above 0.105 but below a keep threshold of 0.25.
    params.fire_min_oxygen = 0.5f;
    params.fire_oxygen_keep = 0.5f;
    // Steps of 1 s take the 60 s cycle down to its last 2 s. The second condition leaves the loop
    // if the fire dies early, and the assertion below then reports it.
    while (phys_cell_burn_left(store, 5, 5, 5) > 2.0f && phys_cell_burn_def(store, 5, 5, 5))
        step(5, 5, 5, 1.0f);
    ASSERT_EQ(phys_cell_burn_def(store, 5, 5, 5), content.ids.wood); // still burning mid-bite
    // 5 s is more than what is left of the bite, so this step crosses its end, where the oxygen is
    // tested against the keep threshold.
    phys_fire_cell_t c = step(5, 5, 5, 5.0f);
    EXPECT_EQ(c.burning, 0);
    EXPECT_EQ(phys_cell_burn_def(store, 5, 5, 5), 0);
}

TEST_F(PhysFire, GasFuelBurnsSeveralBitesInOneLongStep)
{
    // 64 units of methane: bites of 16 at a cycle of a quarter second.
    gas(5, 5, 5, {{f.methane, 64}});
    ASSERT_TRUE(physics_cell_ignite(store, &params, 5, 5, 5, f.methane, nullptr, nullptr));
    float cycle = phys_cell_burn_left(store, 5, 5, 5);
    EXPECT_NEAR(cycle, 0.25f, 1e-5f);
    // 2.5 cycles of 0.25 s are 0.625 s. Two bites of 16 are finished and leave 32 of the 64 units;
    // the third has begun but takes no fuel until it ends.
    phys_fire_cell_t c = step(5, 5, 5, cycle * 2.5f);
    EXPECT_TRUE(c.fire_event);
    EXPECT_EQ(gas_units(5, 5, 5, f.methane), 32u) << "two whole cycles elapsed";
    // Long enough for the remaining two bites even at the slowest cycle of 1 s for 16 units. With
    // the gas used up the same step must also clear the burn state.
    c = step(5, 5, 5, 10.0f);
    EXPECT_EQ(gas_units(5, 5, 5, f.methane), 0u);
    EXPECT_EQ(c.burning, 0);
    EXPECT_EQ(phys_cell_burn_def(store, 5, 5, 5), 0);
}

TEST_F(PhysFire, MeltingSolidFuelIgnitesInstead)
{
    cell(5, 5, 5, f.wax);
    // A true result tells the caller not to melt the cell. It does not promise a fire, as the
    // airless case below shows.
    EXPECT_TRUE(phys_melt_ignites_instead(store, &params, 5, 5, 5, f.wax, 400.0f, nullptr, nullptr));
    EXPECT_EQ(phys_cell_burn_def(store, 5, 5, 5), f.wax);
    // Stone melts as it should.
    cell(7, 5, 5, content.ids.stone);
    EXPECT_FALSE(phys_melt_ignites_instead(store, &params, 7, 5, 5, content.ids.stone, 1500.0f, nullptr, nullptr));
    // Without air it cannot burn, and with no melting action it still must not melt.
    physics_params_t thin = params;
    thin.fire_min_oxygen = 0.9f;
    cell(9, 5, 5, f.wax);
    EXPECT_TRUE(phys_melt_ignites_instead(store, &thin, 9, 5, 5, f.wax, 400.0f, nullptr, nullptr));
    EXPECT_EQ(phys_cell_burn_def(store, 9, 5, 5), 0);
}

// Sums of units over a box: condensed runs by matter, gas by species.
struct tally_t {
    // Indexing a map with a missing key gives 0, so a matter that is gone or never appeared can be
    // compared and subtracted without a lookup first.
    std::map<uint16_t, uint32_t> condensed, gas;
};

// Both bounds are included and apply to all three axes. Gas runs are left out of the condensed
// sums because the gas is counted by species from its own record.
tally_t tally(chunk_store_t *store, int32_t lo, int32_t hi)
{
    tally_t t;
    for (int32_t y = lo; y <= hi; y++)
        for (int32_t z = lo; z <= hi; z++)
            for (int32_t x = lo; x <= hi; x++) {
                phys_run_t runs[PHYS_RUNS_MAX];
                uint32_t n = phys_cell_runs(store, x, y, z, runs, nullptr);
                for (uint32_t i = 0; i < n; i++)
                    if (runs[i].phase != PHYS_PHASE_GAS)
                        t.condensed[runs[i].matter] += runs[i].thickness;
                cell_gas_t g{};
                if (chunk_store_gas_get(store, x, y, z, &g))
                    for (uint32_t i = 0; i < g.count; i++)
                        t.gas[g.species[i].block] += g.species[i].amount;
            }
    return t;
}

TEST_F(PhysFire, RoomFireBurnsOutWithFuelAndOxidiserAccountedFor)
{
    const auto &ids = content.ids;
    // A vacuum world: a closed stone room of 3 x 3 x 3 cells holding oxygen,
    // 48 units of wood on its floor.
    params.medium = 0;
    for (int32_t y = 1; y <= 5; y++)
        for (int32_t z = 1; z <= 5; z++)
            for (int32_t x = 1; x <= 5; x++) {
                bool inside = x > 1 && x < 5 && y > 1 && y < 5 && z > 1 && z < 5;
                cell(x, y, z, inside ? 0 : ids.stone);
                if (inside)
                    gas(x, y, z, {{f.oxygen, 32}});
            }
    // The wood goes in after the gas and must leave the oxygen of its cell in place; the count of
    // 27 full cells below checks that.
    cell(3, 2, 3, ids.wood, 0, 48);
    tally_t before = tally(store, 1, 5);
    ASSERT_EQ(before.condensed[ids.wood], 48u);
    ASSERT_EQ(before.gas[f.oxygen], 27u * 32u);
    ASSERT_TRUE(physics_cell_ignite(store, &params, 3, 2, 3, 0, nullptr, nullptr));
    int steps = 0;
    // The step limit turns a fire that never ends into a failed check instead of a hang. Stepping
    // the burning cell alone keeps the walls and the other room cells from running steps of their
    // own.
    while (phys_cell_burn_def(store, 3, 2, 3) && steps < 2000) {
        step(3, 2, 3, 1.0f);
        steps++;
    }
    EXPECT_EQ(phys_cell_burn_def(store, 3, 2, 3), 0) << "the fire burnt out";
    tally_t after = tally(store, 1, 5);
    uint32_t burnt = before.condensed[ids.wood] - after.condensed[ids.wood];
    EXPECT_EQ(burnt, 48u) << "all the wood burnt";
    // Each unit of wood left one of ash and one of soot.
    EXPECT_EQ(after.condensed[f.ash], burnt);
    EXPECT_EQ(after.gas[f.soot], burnt);
    // Every packet of gas the fire let out took one packet of oxygen: the
    // room's gas stays the same in units.
    uint32_t emitted = after.gas[f.soot] + after.gas[ids.flue_gas];
    EXPECT_EQ(before.gas[f.oxygen] - after.gas[f.oxygen], emitted);
    EXPECT_EQ(after.condensed[ids.stone], before.condensed[ids.stone]);
    // The room got hot.
    EXPECT_GT(physics_cell_temperature(store, &params, 3, 2, 3), 400.0f);
}

} // namespace
