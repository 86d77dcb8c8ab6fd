// Whole scenes stepped by the driver's passes (kinetic every second tick,
// thermal every fourth) over built chunks: a dam break levels out, a pot of
// water over heat boils and its steam rises, a closed room fire burns out.
// Each checks that matter and heat are kept, counting the heat put under the
// pot and released by the burning wood, and the losses the physics names.
#include "physics/phys_passes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "content/blocks.h"
#include "physics/phys_fire.h"
#include "physics/phys_heat.h"
#include "physics/phys_runs.h"
#include "physics/phys_temp.h"
#include "world/chunk_cells.h"
#include "world/chunk_layers.h"
#include "tests/support/fire_world_fixture.h"
#include "tests/support/phys_energy.h"

namespace {

testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

struct tally_t {
    std::map<uint16_t, uint64_t> condensed; // 1/256 cell, the medium left out
    std::map<uint16_t, uint64_t> gas;       // gas units
    double heat = 0.0;                      // J above ambient: capacity x delta
};

class PhysScenes : public fire_world_test_t {
protected:
    const phys_chunk_pos_t halo[1] = {{0, 0, 0}};
    phys_tick_state_t kinetic{}, thermal{};
    uint64_t tick_no = 0;
    float tick = 0.05f;

    tally_t tally(int32_t y1 = 63)
    {
        tally_t t;
        for (int32_t y = 0; y <= y1; y++)
            for (int32_t z = 0; z < 64; z++)
                for (int32_t x = 0; x < 64; x++) {
                    phys_run_t runs[PHYS_RUNS_MAX];
                    uint32_t n = phys_cell_runs(store, x, y, z, runs, nullptr);
                    for (uint32_t i = 0; i < n; i++)
                        if (runs[i].matter && !phys_is_medium(&params, runs[i].matter, runs[i].phase))
                            t.condensed[runs[i].matter] += runs[i].thickness;
                    cell_gas_t g{};
                    if (chunk_store_gas_get(store, x, y, z, &g))
                        for (uint32_t k = 0; k < g.count; k++)
                            t.gas[g.species[k].block] += g.species[k].amount;
                    float d = phys_cell_delta(store, x, y, z);
                    if (d != 0.0f)
                        t.heat += (double)d * physics_cell_matter_heat_capacity(store, &params, x, y, z);
                }
        return t;
    }
    // One driver tick: the kinetic pass every second, the thermal every fourth.
    void run_tick(bool with_thermal = true)
    {
        tick_no++;
        if (tick_no % 2 == 0)
            physics_kinetic_tick(store, &params, 2 * tick, halo, 1, nullptr, 0, &kinetic, nullptr, nullptr);
        if (with_thermal && tick_no % 4 == 0)
            physics_thermal_tick(store, &params, 4 * tick, halo, 1, nullptr, 0, &thermal, nullptr, nullptr);
    }
    uint32_t awake(uint8_t tiers) { return chunk_dynamics_tier_count(chunk_store_get(store, 0, 0, 0), tiers); }
    void box(int32_t x0, int32_t y0, int32_t z0, int32_t x1, int32_t y1, int32_t z1, uint64_t word)
    {
        for (int32_t y = y0; y <= y1; y++)
            for (int32_t z = z0; z <= z1; z++)
                for (int32_t x = x0; x <= x1; x++) {
                    ASSERT_TRUE(chunk_store_block_set(store, x, y, z, word));
                    ASSERT_TRUE(chunk_store_strata_set(store, x, y, z, nullptr, 0));
                }
    }
    uint64_t w(uint16_t id, uint8_t phase = PHYS_PHASE_SOLID, uint16_t top = 256)
    {
        return block_word_make(id, 0, 0, phase, top);
    }
    uint32_t column_water(int32_t x, int32_t z)
    {
        uint32_t sum = 0;
        for (int32_t y = 0; y < 16; y++) {
            phys_run_t runs[PHYS_RUNS_MAX];
            uint32_t n = phys_cell_runs(store, x, y, z, runs, nullptr);
            for (uint32_t i = 0; i < n; i++)
                if (runs[i].matter == content.ids.water && runs[i].phase == PHYS_PHASE_LIQUID)
                    sum += runs[i].thickness;
        }
        return sum;
    }
};

TEST_F(PhysScenes, DamBreakLevelsOut)
{
    params.sky_radiation = 0.0f;
    // Water at the tank's temperature levels as one body; water 5 K warmer
    // moves cell by cell and comes to rest with each column within the
    // 32-unit step of its neighbours, carrying its heat along.
    struct case_t {
        float delta;
        uint32_t spread;   // highest minus lowest column, at most
        uint32_t adjacent; // between neighbouring columns, at most
    } cases[] = {{0.0f, 32, 32}, {5.0f, 400, 47}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.delta);
        kinetic = {};
        const uint64_t stone = w(content.ids.stone), air = phys_empty_state(&params);
        // A closed stone tank, inside x 2..13, z 2..5, y 2..12, on bedrock;
        // water 4 deep behind a dam at x = 6.
        box(0, 0, 0, 15, 0, 15, stone);
        box(1, 1, 1, 14, 13, 6, stone);
        box(2, 2, 2, 13, 12, 5, air);
        for (int32_t y = 0; y < 16; y++)
            for (int32_t z = 0; z < 16; z++)
                for (int32_t x = 0; x < 16; x++)
                    chunk_store_dynamics_clear(store, x, y, z);
        box(2, 2, 2, 5, 5, 5, w(content.ids.water, PHYS_PHASE_LIQUID));
        uint8_t tiers = c.delta != 0.0f ? CHUNK_TIER_MOTION | CHUNK_TIER_HEAT : CHUNK_TIER_MOTION;
        for (int32_t y = 2; y <= 5; y++)
            for (int32_t z = 2; z <= 5; z++)
                for (int32_t x = 2; x <= 5; x++)
                    ASSERT_TRUE(chunk_store_dynamics_wake(store, x, y, z, c.delta, 0.0f, tiers));
        tally_t before = tally(16);
        ASSERT_EQ(before.condensed[content.ids.water], 64u * 256u);
        const phys_energy_t e0 = phys_energy_sum(store, &params);

        int ticks = 0;
        while (ticks < 8000 && (ticks < 8 || awake(CHUNK_TIER_MOTION) > 0)) {
            run_tick(false);
            ticks++;
        }
        EXPECT_EQ(awake(CHUNK_TIER_MOTION), 0u) << "the water came to rest";
        uint32_t lo = UINT32_MAX, hi = 0, step = 0;
        for (int32_t z = 2; z <= 5; z++)
            for (int32_t x = 2; x <= 13; x++) {
                uint32_t h = column_water(x, z);
                lo = std::min(lo, h);
                hi = std::max(hi, h);
                if (x > 2)
                    step = std::max(step, (uint32_t)std::abs((int32_t)h - (int32_t)column_water(x - 1, z)));
            }
        EXPECT_GT(lo, 0u) << "the water reached the far wall";
        EXPECT_LE(hi - lo, c.spread);
        EXPECT_LE(step, c.adjacent);
        tally_t after = tally(16);
        EXPECT_EQ(after.condensed[content.ids.water] + after.gas[content.ids.water], 64u * 256u);
        EXPECT_EQ(after.condensed[content.ids.stone], before.condensed[content.ids.stone]);
        EXPECT_NEAR(after.heat, before.heat, std::fabs(before.heat) * 0.01) << "moving water carries its heat";
        // The whole heat, the air in part-filled cells included. The moves
        // mix float deltas of cells holding some 4 MJ/K; their rounding came
        // to 2e-8 of the heat here, so 1e-6 leaves room for other orders of
        // moves while air warmed for free by the water (2.7e-4) still fails.
        const phys_energy_t e1 = phys_energy_sum(store, &params);
        EXPECT_NEAR(e1.total(), e0.total(), std::fabs(e0.total()) * 1e-6) << "no heat made or lost";
    }
}

TEST_F(PhysScenes, PotOfWaterOverHeatBoilsAndItsSteamRises)
{
    params.sky_radiation = 0.0f;
    const uint64_t stone = w(content.ids.stone), air = phys_empty_state(&params);
    // A sealed stone chamber, inside x 3..9, z 3..9, y 2..12; a stone pot at
    // its floor holds 32 units of water at (6, 3, 6).
    box(0, 0, 0, 15, 0, 15, stone);
    box(2, 1, 2, 10, 13, 10, stone);
    box(3, 2, 3, 9, 12, 9, air);
    box(5, 2, 5, 7, 3, 7, stone);
    box(6, 3, 6, 6, 3, 6, w(content.ids.water, PHYS_PHASE_LIQUID, 32));
    ASSERT_TRUE(chunk_store_dynamics_wake(store, 6, 3, 6, 0.0f, 0.0f, CHUNK_TIER_MOTION | CHUNK_TIER_HEAT));
    tally_t before = tally(16);
    ASSERT_EQ(before.condensed[content.ids.water], 32u);
    const phys_energy_t e0 = phys_energy_sum(store, &params);

    uint32_t steam_high = 0;
    double heat_in = 0.0;
    for (int t = 0; t < 4000; t++) {
        // The fire under the pot: 2 MJ into the pot each thermal pass.
        if (t % 4 == 0 && column_water(6, 6) > 0)
            heat_in += physics_cell_heat_add(store, &params, 6, 3, 6, 2.0e6f, 1500.0f, nullptr, nullptr);
        run_tick();
        for (int32_t y = 5; y <= 12; y++)
            for (int32_t z = 3; z <= 9; z++)
                for (int32_t x = 3; x <= 9; x++) {
                    cell_gas_t g{};
                    if (chunk_store_gas_get(store, x, y, z, &g))
                        for (uint32_t k = 0; k < g.count; k++)
                            if (g.species[k].block == content.ids.water)
                                steam_high = std::max<uint32_t>(steam_high, (uint32_t)y);
                }
        if (steam_high >= 8)
            break;
    }
    EXPECT_LT(column_water(6, 6), 32u) << "the pot boiled";
    EXPECT_GE(steam_high, 8u) << "its steam rose well above the pot";
    tally_t after = tally(16);
    // Water is kept: what left the pot is vapour in the chamber, or has
    // condensed back somewhere in it.
    EXPECT_EQ(after.condensed[content.ids.water] + after.gas[content.ids.water], 32u);
    EXPECT_EQ(after.condensed[content.ids.stone], before.condensed[content.ids.stone]);
    // Heat is kept too: what the fire put in is in the chamber's cells, in
    // the banks of water held at its boiling point and in the steam. The
    // pot's delta and bank (up to ~1e8 J) are floats, rewritten every pass:
    // 24 bits of mantissa round each write by up to 6e-8 of it, so some 100
    // passes stay well within 1e-5 of the heat put in.
    const phys_energy_t e1 = phys_energy_sum(store, &params);
    EXPECT_GT(e1.latent, 0.0) << "the steam holds its heat of vaporisation";
    EXPECT_NEAR(e1.total() - e0.total(), heat_in, heat_in * 1e-5)
        << "sensible " << e1.sensible << ", banked " << e1.banked << ", latent " << e1.latent << ", field " << e1.field;
}

TEST_F(PhysScenes, ClosedRoomFireBurnsOut)
{
    const auto &ids = content.ids;
    // A vacuum world: a closed stone room of 3 x 3 x 3 cells holding oxygen,
    // with 48 units of wood on its floor, stepped only by the passes.
    params.medium = 0;
    params.sky_radiation = 0.0f;
    box(0, 0, 0, 15, 15, 15, 0);
    box(0, 0, 0, 15, 0, 15, w(ids.stone));
    box(1, 1, 1, 5, 5, 5, w(ids.stone));
    box(2, 2, 2, 4, 4, 4, 0);
    for (int32_t y = 2; y <= 4; y++)
        for (int32_t z = 2; z <= 4; z++)
            for (int32_t x = 2; x <= 4; x++)
                gas(x, y, z, {{f.oxygen, 32}});
    cell(3, 2, 3, ids.wood, 0, 48);
    tally_t before = tally(16);
    const phys_energy_t e0 = phys_energy_sum(store, &params);
    ASSERT_TRUE(physics_cell_ignite(store, &params, 3, 2, 3, 0, nullptr, nullptr));
    const block_def_t *wood = blocks_def_by_id(ids.wood);
    double released = 0.0;
    int t = 0;
    while (t < 20000 && phys_cell_burn_def(store, 3, 2, 3)) {
        // A thermal pass over a burning bite of wood releases its share of
        // the bite's heat of combustion: pass time over the burn time.
        if ((tick_no + 1) % 4 == 0 && phys_cell_burn_def(store, 3, 2, 3) == ids.wood)
            released += 4.0 * tick * params.fire_gain * wood->fire.heat_value *
                        phys_fire_bite_mass(store, 3, 2, 3, ids.wood) / wood->fire.burn_time;
        run_tick();
        t++;
    }
    EXPECT_EQ(phys_cell_burn_def(store, 3, 2, 3), 0) << "the fire burnt out after " << t << " ticks";
    tally_t after = tally(16);
    uint32_t burnt = (uint32_t)(before.condensed[ids.wood] - after.condensed[ids.wood]);
    EXPECT_GT(burnt, 0u);
    EXPECT_EQ(after.condensed[f.ash], burnt) << "each unit of wood left one of ash";
    EXPECT_EQ(after.gas[f.soot], burnt) << "and one of soot";
    uint64_t emitted = after.gas[f.soot] + after.gas[ids.flue_gas];
    EXPECT_EQ(before.gas[f.oxygen] - after.gas[f.oxygen], emitted) << "each packet let out took one of oxygen";
    EXPECT_EQ(after.condensed[ids.stone], before.condensed[ids.stone]);
    EXPECT_GT(physics_cell_temperature(store, &params, 3, 3, 3), physics_cell_temperature(store, &params, 8, 8, 8))
        << "the room is warmer than outside";
    // All the heat the fire released is still there: in the room's cells and
    // walls, and what they could not take at the burn temperature in the
    // ambient field. The field's pool grows to ~1.6e9 J in a float (128 J
    // apart there); each of the ~900 burning passes rounds its deposit by up
    // to half that, and the cells' deltas likewise, so at most ~1e5 J: 1e-4
    // of the heat released.
    const phys_energy_t e1 = phys_energy_sum(store, &params);
    EXPECT_GT(released, 0.0);
    EXPECT_NEAR(e1.total() - e0.total(), released, released * 1e-4)
        << "sensible " << e1.sensible << ", banked " << e1.banked << ", latent " << e1.latent << ", field " << e1.field;
}

} // namespace
