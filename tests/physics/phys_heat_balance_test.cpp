// Heat is kept when water boils into its cell's gas layer or its vapour
// condenses back in a world whose medium fills a cell's free space: the
// medium pushed out by vapour, or flowing back into the space condensate
// leaves, takes no heat away and brings none in.
#include <gtest/gtest.h>

#include <cmath>

#include "content/blocks.h"
#include "physics/phys_heat.h"
#include "physics/phys_runs.h"
#include "physics/phys_temp.h"
#include "physics/phys_thermal.h"
#include "world/chunk_cells.h"
#include "tests/support/fire_world_fixture.h"
#include "tests/support/phys_energy.h"

namespace {

testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

class PhysHeatBalance : public fire_world_test_t {
protected:
    // A cell walled in by stone but for the air cell above it, through
    // which the medium can reach it.
    void walled(int32_t x, int32_t y, int32_t z)
    {
        params.sky_radiation = 0.0f;
        for (int32_t dy = -1; dy <= 1; dy++)
            for (int32_t dz = -1; dz <= 1; dz++)
                for (int32_t dx = -1; dx <= 1; dx++)
                    cell(x + dx, y + dy, z + dz, content.ids.stone);
        ASSERT_TRUE(chunk_store_block_set(store, x, y, z, phys_empty_state(&params)));
        ASSERT_TRUE(chunk_store_block_set(store, x, y + 1, z, phys_empty_state(&params)));
    }
    uint32_t vapour(int32_t x, int32_t y, int32_t z) { return gas_units(x, y, z, content.ids.water); }
};

TEST_F(PhysHeatBalance, BoilingAndCondensingKeepTheMediumsHeat)
{
    const uint16_t water = content.ids.water;
    float ta = 0.0f, tb = 0.0f, melt = 0.0f;
    physics_ambient(&params, 5, 5, 5, &ta, nullptr);
    phys_transition_points(blocks_def_by_id(water), params.pressure, &melt, &tb);
    struct case_t {
        const char *name;
        uint16_t liquid;   // 1/256 cell of water in the cell
        uint32_t steam;    // gas units of vapour
        float delta;       // K above ambient
        float bank;        // J
        uint32_t liquid_after, steam_after;
    } cases[] = {
        // 400 K above ambient pays for one packet of the two: the medium
        // filling the rest of the cell gives way to the vapour.
        {"boils", 32, 0, 400.0f, 0.0f, 16, 16},
        // A packet of vapour at its boiling point owing more than one
        // packet's latent heat condenses whole; the medium flows back.
        {"condenses", 0, 16, tb - 0.5f - ta, -1.5e8f, 16, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        walled(5, 5, 5);
        if (c.liquid)
            cell(5, 5, 5, water, PHYS_PHASE_LIQUID, c.liquid);
        if (c.steam)
            gas(5, 5, 5, {{water, (uint16_t)c.steam}});
        ASSERT_TRUE(chunk_store_dynamics_wake(store, 5, 5, 5, c.delta, 0.0f, CHUNK_TIER_HEAT));
        ASSERT_TRUE(chunk_store_dynamics_set_latent(store, 5, 5, 5, c.bank));
        const phys_energy_t before = phys_energy_sum(store, &params);
        phys_thermal_cell(store, &params, 0.2f, 5, 5, 5, nullptr, nullptr);
        const phys_energy_t after = phys_energy_sum(store, &params);

        phys_run_t runs[PHYS_RUNS_MAX];
        uint32_t n = phys_cell_runs(store, 5, 5, 5, runs, nullptr), liquid = 0;
        for (uint32_t i = 0; i < n; i++)
            if (runs[i].matter == water && runs[i].phase == PHYS_PHASE_LIQUID)
                liquid += runs[i].thickness;
        EXPECT_EQ(liquid, c.liquid_after);
        EXPECT_EQ(vapour(5, 5, 5), c.steam_after);
        // The terms run to some 2e8 J, stored as floats (24-bit mantissa,
        // 16 J apart at that size); the step does a handful of float
        // operations on them, so a few hundred joules cover the rounding.
        // The medium's share is near 1.1 kJ/K times 85 K, far outside it.
        EXPECT_NEAR(after.total(), before.total(), 500.0)
            << "sensible " << before.sensible << " -> " << after.sensible << ", banked " << before.banked
            << " -> " << after.banked << ", latent " << before.latent << " -> " << after.latent;
        chunk_store_dynamics_clear(store, 5, 5, 5);
        gas(5, 5, 5, {});
    }
}

// Water held at its boiling point banks the heat it takes in. When its own
// vapour's pressure then lifts the boiling point far above it (some 2 MPa
// for 16 units of vapour over 240 of water), no boundary holds the bank any
// more: its heat goes back into the water.
TEST_F(PhysHeatBalance, ABoilingBankThatLostItsBoundaryWarmsTheWater)
{
    const uint16_t water = content.ids.water;
    walled(5, 5, 5);
    cell(5, 5, 5, water, PHYS_PHASE_LIQUID, 240);
    gas(5, 5, 5, {{water, 16}});
    float ta = 0.0f;
    physics_ambient(&params, 5, 5, 5, &ta, nullptr);
    const float bank = 5.0e7f;
    ASSERT_TRUE(chunk_store_dynamics_wake(store, 5, 5, 5, 376.0f - ta, 0.0f, CHUNK_TIER_HEAT));
    ASSERT_TRUE(chunk_store_dynamics_set_latent(store, 5, 5, 5, bank));
    const float capacity = physics_cell_heat_capacity(store, &params, 5, 5, 5);
    ASSERT_GT(capacity, 0.0f);
    const phys_energy_t before = phys_energy_sum(store, &params);
    phys_thermal_cell(store, &params, 0.2f, 5, 5, 5, nullptr, nullptr);
    const phys_energy_t after = phys_energy_sum(store, &params);
    chunk_dynamics_t entry{};
    ASSERT_TRUE(chunk_store_dynamics_get(store, 5, 5, 5, &entry));
    EXPECT_EQ(entry.latent, 0.0f) << "no boundary holds the bank";
    EXPECT_GT(physics_cell_temperature(store, &params, 5, 5, 5), 376.0f + 0.5f * bank / capacity)
        << "its heat warmed the water";
    // Terms of some 4e8 J in floats: a few hundred joules of rounding; the
    // bank is 5e7 J.
    EXPECT_NEAR(after.total(), before.total(), 500.0)
        << "sensible " << before.sensible << " -> " << after.sensible << ", banked " << before.banked << " -> "
        << after.banked << ", latent " << before.latent << " -> " << after.latent;
}

} // namespace
