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
#include "physics/phys_bulk.h"
#include "physics/phys_gas_place.h"
#include "physics/phys_heat.h"
#include "physics/phys_kinetic.h"
#include "physics/phys_level.h"
#include "physics/phys_liquid.h"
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
    uint16_t iron = 0, helium = 0;
    void SetUp() override
    {
        content.write("base/blocks/iron.json",
                      R"({"properties": {"density": {"solid": 7870, "liquid": 7000}, "heat_capacity": 450,
                      "thermal_conductivity": 80, "emissivity": 0.3, "latent_heat": 247000,
                      "melting_point": 1811, "boiling_point": 3134}})");
        content.write("base/blocks/helium.json", R"({"collision": false, "solid": false, "item": false,
                      "properties": {"density": {"gas": 0.18, "liquid": 125}, "heat_capacity": 5190,
                      "boiling_point": 4}})");
        fire_world_test_t::SetUp();
        iron = blocks_id_get("base:iron");
        helium = blocks_id_get("base:helium");
        ASSERT_NE(iron, 0);
        ASSERT_NE(helium, 0);
    }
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

TEST_F(PhysScenes, MatterStopsAtThePositionLimit)
{
    // A stone channel along x from the last cells inside the limit into the
    // first cells beyond it (a chunk the store holds, which the passes never
    // step). Gas under pressure and a water column at the edge cell, stepped
    // by kinetic passes over the inside chunk, stay inside: the cells beyond
    // are a wall.
    struct case_t {
        const char *name;
        int32_t edge, side; // edge: the last cell inside; side: +1 or -1, the way out
        bool water;
    } cases[] = {{"gas +x", CHUNK_WORLD_LIMIT - 1, 1, false},
                 {"gas -x", -CHUNK_WORLD_LIMIT, -1, false},
                 {"water +x", CHUNK_WORLD_LIMIT - 1, 1, true},
                 {"water -x", -CHUNK_WORLD_LIMIT, -1, true}};
    params.sky_radiation = 0.0f;
    const uint64_t stone = w(content.ids.stone), air = phys_empty_state(&params);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t cin = chunk_coord_of(c.edge), cout = chunk_coord_of(c.edge + c.side);
        ASSERT_NE(cin, cout);
        for (int32_t cx : {cin, cout}) {
            if (!chunk_store_get(store, cx, 0, 0)) {
                ASSERT_NE(chunk_store_put(store, chunk_create(cx, 0, 0)), nullptr);
            }
        }
        // Stone around the channel y 1, z 1: three cells inside, three beyond.
        for (int32_t i = -3; i <= 5; i++) {
            const int32_t x = c.edge - c.side * i; // i < 0: beyond
            for (int32_t y = 0; y <= 2; y++)
                for (int32_t z = 0; z <= 2; z++) {
                    ASSERT_TRUE(chunk_store_block_set(store, x, y, z, y == 1 && z == 1 && i <= 2 ? air : stone));
                    chunk_store_gas_set(store, x, y, z, nullptr, 0);
                    chunk_store_gas_vacuum_set(store, x, y, z, false);
                    chunk_store_dynamics_clear(store, x, y, z);
                }
        }
        if (c.water)
            ASSERT_TRUE(chunk_store_block_set(store, c.edge, 1, 1, w(content.ids.water, PHYS_PHASE_LIQUID)));
        else
            gas(c.edge, 1, 1, {{f.methane, 320}});
        ASSERT_TRUE(chunk_store_dynamics_wake(store, c.edge, 1, 1, 0.0f, 0.0f, CHUNK_TIER_MOTION | CHUNK_TIER_GAS));

        auto held = [&](int32_t from, int32_t to) {
            uint64_t sum = 0;
            for (int32_t i = from; i <= to; i++) {
                const int32_t x = c.edge - c.side * i;
                phys_run_t runs[PHYS_RUNS_MAX];
                uint32_t n = phys_cell_runs(store, x, 1, 1, runs, nullptr);
                for (uint32_t k = 0; k < n; k++)
                    if (runs[k].matter && !phys_is_medium(&params, runs[k].matter, runs[k].phase))
                        sum += runs[k].thickness;
                cell_gas_t g{};
                if (chunk_store_gas_get(store, x, 1, 1, &g))
                    for (uint32_t k = 0; k < g.count; k++)
                        sum += g.species[k].amount;
            }
            return sum;
        };
        const phys_chunk_pos_t set[1] = {{cin, 0, 0}};
        phys_tick_state_t state{};
        for (int t = 0; t < 200; t++)
            physics_kinetic_tick(store, &params, 0.1f, set, 1, nullptr, 0, &state, nullptr, nullptr);
        EXPECT_EQ(held(-3, -1), 0u) << "nothing crossed the limit";
        EXPECT_EQ(held(0, 2), c.water ? 256u : 320u) << "and nothing was lost";
        EXPECT_GT(held(1, 2), 0u) << "the matter spread inside";
        EXPECT_EQ(chunk_dynamics_tier_count(chunk_store_get(store, cin, 0, 0), CHUNK_TIER_MOTION | CHUNK_TIER_GAS), 0u)
            << "the edge is a wall, not a frontier that keeps cells awake";

        // Each placing path refuses a cell beyond, and a flood from the edge
        // neither admits it nor answers for the cell 2^21 away.
        const int32_t beyond = c.edge + c.side;
        EXPECT_EQ(phys_gas_give(store, &params, beyond, 1, 1, f.methane, 16, 300.0f, nullptr, nullptr, nullptr), 0u);
        EXPECT_EQ(phys_gas_squeeze(store, &params, beyond, 1, 1, f.methane, 16, 300.0f), 0u);
        EXPECT_EQ(phys_push_layer(store, &params, beyond, 1, 1, content.ids.water, PHYS_PHASE_LIQUID, 16, 0.0f,
                                  nullptr, nullptr),
                  0u);
        if (c.water) {
            ASSERT_TRUE(chunk_store_block_set(store, c.edge - c.side, 1, 1, air));
            ASSERT_TRUE(chunk_store_block_set(store, c.edge - 2 * c.side, 1, 1, air));
            ASSERT_TRUE(chunk_store_block_set(store, c.edge, 1, 1, w(content.ids.water, PHYS_PHASE_LIQUID)));
            ASSERT_TRUE(chunk_store_block_set(store, c.edge - c.side, 1, 1, w(content.ids.water, PHYS_PHASE_LIQUID, 64)));
            EXPECT_TRUE(physics_bulk_level(store, &params, c.edge, 1, 1, nullptr, nullptr));
            EXPECT_EQ(held(-3, -1), 0u);
            EXPECT_EQ(held(0, 2), 320u);
            EXPECT_GE(phys_bulk_index_of(c.edge, 1, 1), 0);
            EXPECT_EQ(phys_bulk_index_of(beyond, 1, 1), -1);
            EXPECT_EQ(phys_bulk_index_of(beyond - c.side * 2097152, 1, 1), -1) << "the alias is no member";
        }
    }
}

// A sealed stone box full of water and ice over iron at 1200 K, without
// air: the vapour that boils off has no room to go, and its pressure lifts
// the boiling point away from the water banking heat at it. That bank must
// come back as heat.
TEST_F(PhysScenes, SealedBoxOfWaterAndIceOverHotIronKeepsItsHeat)
{
    params.sky_radiation = 0.0f;
    params.sky_convective_coefficient = 0.0f;
    const auto &ids = content.ids;
    // Inside x 1..2, z 1..2, y 1..2: iron under water near its boiling
    // point (240 units a cell) and ice.
    box(0, 0, 0, 3, 3, 3, w(ids.stone));
    box(1, 1, 1, 2, 1, 2, w(iron));
    box(1, 2, 1, 2, 2, 1, w(ids.water, PHYS_PHASE_LIQUID, 240));
    box(1, 2, 2, 2, 2, 2, w(ids.water, PHYS_PHASE_SOLID, 256));
    float ta = 0.0f;
    physics_ambient(&params, 1, 1, 1, &ta, nullptr);
    for (int32_t z = 1; z <= 2; z++)
        for (int32_t x = 1; x <= 2; x++) {
            ASSERT_TRUE(chunk_store_dynamics_wake(store, x, 1, z, 1200.0f - ta, 0.0f, CHUNK_TIER_HEAT));
            ASSERT_TRUE(chunk_store_dynamics_wake(store, x, 2, z, (z == 1 ? 370.0f : 263.0f) - ta, 0.0f,
                                                  CHUNK_TIER_HEAT | CHUNK_TIER_MOTION));
        }
    tally_t before = tally(8);
    const phys_energy_t e0 = phys_energy_sum(store, &params);
    uint64_t vapour_seen = 0;
    for (int t = 0; t < 4 * 600; t++) { // 600 thermal passes
        run_tick();
        if (t % 40 == 39) vapour_seen = std::max(vapour_seen, tally(8).gas[ids.water]);
    }
    EXPECT_GT(vapour_seen, 0u) << "the water boiled";
    tally_t after = tally(8);
    EXPECT_EQ(after.condensed[ids.water] + after.gas[ids.water], before.condensed[ids.water]) << "water is kept";
    EXPECT_EQ(after.condensed[iron], before.condensed[iron]);
    EXPECT_EQ(after.condensed[ids.stone], before.condensed[ids.stone]);
    // The iron's deltas of some 900 K in cells of 3.5 MJ/K are floats that
    // round by up to ~200 J a write: 600 passes over a score of cells stay
    // well within 1e-4 of the heat (1.3e6 J). Dropping the banks the vapour
    // strands would cost some 3e7 J here.
    const phys_energy_t e1 = phys_energy_sum(store, &params);
    EXPECT_NEAR(e1.total(), e0.total(), std::fabs(e0.total()) * 1e-4)
        << "sensible " << e1.sensible << ", banked " << e1.banked << ", latent " << e1.latent << ", field " << e1.field;
}

// A sealed stone room of a world whose medium is air, its cells holding
// random pairs of foreign gases: light and heavy gases rise, sink, trade
// places and spread for 1,000 kinetic passes (and 500 thermal ones). Not a
// unit of any gas is lost or made, gas at the ambient temperature makes no
// heat, and warm gas keeps its heat: in the cells, the walls and the
// ambient field.
TEST_F(PhysScenes, MixedGasesInAMediumWorldKeepTheirMassAndHeat)
{
    params.sky_radiation = 0.0f;
    params.sky_convective_coefficient = 0.0f;
    const auto &ids = content.ids;
    const uint16_t kinds[4] = {f.halon, helium, f.methane, f.soot};
    for (float warm : {0.0f, 30.0f}) {
        SCOPED_TRACE(warm);
        thermal = kinetic = {};
        box(0, 0, 0, 5, 5, 5, w(ids.stone));
        box(1, 1, 1, 4, 4, 4, phys_empty_state(&params));
        for (int32_t y = 0; y < 16; y++)
            for (int32_t z = 0; z < 16; z++)
                for (int32_t x = 0; x < 16; x++) {
                    chunk_store_dynamics_clear(store, x, y, z);
                    ASSERT_TRUE(chunk_store_gas_set(store, x, y, z, nullptr, 0));
                }
        uint64_t seed = 42;
        auto draw = [&seed](uint32_t n) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            return (uint32_t)((seed >> 33) % n);
        };
        for (int32_t y = 1; y <= 4; y++)
            for (int32_t z = 1; z <= 4; z++)
                for (int32_t x = 1; x <= 4; x++) {
                    if (draw(3) == 0) continue;
                    const uint32_t a = draw(4), b = (a + 1 + draw(3)) % 4;
                    gas(x, y, z,
                        {{kinds[a], (uint16_t)(16 * (1 + draw(3)))}, {kinds[b], (uint16_t)(16 * (1 + draw(3)))}});
                    const float delta = draw(2) ? warm : 0.0f;
                    ASSERT_TRUE(chunk_store_dynamics_wake(store, x, y, z, delta, 0.0f,
                                                          delta != 0.0f ? CHUNK_TIER_GAS | CHUNK_TIER_HEAT
                                                                        : CHUNK_TIER_GAS));
                }
        tally_t before = tally(8);
        const phys_energy_t e0 = phys_energy_sum(store, &params);
        double drift = 0.0;
        float hottest = 0.0f;
        for (int t = 0; t < 2 * 1000; t++) {
            run_tick();
            if (t % 20 == 19) {
                drift = std::max(drift, std::fabs(phys_energy_sum(store, &params).total() - e0.total()));
                for (int32_t y = 1; y <= 4; y++)
                    for (int32_t z = 1; z <= 4; z++)
                        for (int32_t x = 1; x <= 4; x++)
                            hottest = std::max(hottest, std::fabs(phys_cell_delta(store, x, y, z)));
            }
        }
        tally_t after = tally(8);
        for (uint16_t k : kinds)
            EXPECT_EQ(after.gas[k], before.gas[k]) << "species " << k;
        auto layer = [&](uint16_t species, int32_t y) {
            uint32_t sum = 0;
            for (int32_t z = 1; z <= 4; z++)
                for (int32_t x = 1; x <= 4; x++) sum += gas_units(x, y, z, species);
            return sum;
        };
        EXPECT_GT(layer(helium, 4), layer(helium, 1)) << "helium rose";
        EXPECT_GT(layer(f.halon, 1), layer(f.halon, 4)) << "halon sank";
        if (warm == 0.0f) {
            EXPECT_EQ(hottest, 0.0f) << "every cell stayed at its ambient temperature";
            EXPECT_EQ(drift, 0.0) << "no heat made";
        } else {
            EXPECT_LE(hottest, warm) << "no cell grew warmer than the warmest gas";
            // The thermal step works in absolute temperatures, floats 3e-5 K
            // apart near 288 K: each step of a wall cell (2 MJ/K) rounds its
            // heat by up to ~60 J, which over the 500 thermal passes came to
            // 5e-4 of the heat here. A warm cell that lost its delta with its
            // gas tier cost 1.5e-2 in the first pass.
            EXPECT_LT(drift, e0.total() * 1e-3) << "no heat made or lost";
        }
    }
}

// Gas units of a species over a box (inclusive).
static uint64_t gas_in(chunk_store_t *store, uint16_t species, int32_t x0, int32_t y0, int32_t z0, int32_t x1,
                       int32_t y1, int32_t z1)
{
    uint64_t sum = 0;
    for (int32_t y = y0; y <= y1; y++)
        for (int32_t z = z0; z <= z1; z++)
            for (int32_t x = x0; x <= x1; x++) {
                cell_gas_t g{};
                if (chunk_store_gas_get(store, x, y, z, &g))
                    for (uint32_t k = 0; k < g.count; k++)
                        if (g.species[k].block == species)
                            sum += g.species[k].amount;
            }
    return sum;
}

TEST_F(PhysScenes, SidewaysLayersOverAFullCellSleepAndDripOnceThereIsRoom)
{
    params.sky_radiation = 0.0f;
    const auto &ids = content.ids;
    const uint64_t stone = w(ids.stone), air = phys_empty_state(&params);
    // Sideways layers holding 64 units of water on a closed cell full of
    // water: nothing can drip, so nothing should stay awake.
    box(0, 0, 0, 15, 15, 15, stone);
    box(4, 2, 4, 4, 2, 4, w(ids.water, PHYS_PHASE_LIQUID));
    cell(4, 3, 4, ids.water, PHYS_PHASE_LIQUID, 64, 0, 1);
    strata(4, 3, 4, {{ids.sand, 256, PHYS_PHASE_SOLID}});
    ASSERT_TRUE(chunk_store_dynamics_wake(store, 4, 3, 4, 0.0f, 0.0f, CHUNK_TIER_MOTION));
    ASSERT_TRUE(chunk_store_dynamics_wake(store, 4, 2, 4, 0.0f, 0.0f, CHUNK_TIER_MOTION));
    tally_t before = tally(16);
    ASSERT_EQ(before.condensed[ids.water], 320u);
    for (int t = 0; t < 400; t++)
        run_tick(false);
    EXPECT_EQ(awake(CHUNK_TIER_MOTION), 0u) << "a drip with nowhere to go settles";
    EXPECT_EQ(tally(16).condensed[ids.water], 320u);

    // Room opens beside the full cell: its water flows, and the move wakes
    // the layers above, which drip until they are dry.
    box(5, 2, 4, 6, 2, 4, air);
    ASSERT_TRUE(chunk_store_dynamics_wake(store, 4, 2, 4, 0.0f, 0.0f, CHUNK_TIER_MOTION));
    int t = 0;
    while (t < 4000 && (t < 8 || awake(CHUNK_TIER_MOTION) > 0)) {
        run_tick(false);
        t++;
    }
    EXPECT_EQ(awake(CHUNK_TIER_MOTION), 0u) << "all came to rest";
    phys_run_t runs[PHYS_RUNS_MAX];
    uint32_t n = phys_cell_runs(store, 4, 3, 4, runs, nullptr);
    for (uint32_t i = 0; i < n; i++)
        EXPECT_FALSE(runs[i].matter == ids.water && runs[i].phase == PHYS_PHASE_LIQUID) << "the layers dripped dry";
    EXPECT_EQ(tally(16).condensed[ids.water], 320u) << "and no water was made or lost";
}

// Scenes walled in granite, a rock without pores, so gas stays in its rooms.
class PhysScenesGranite : public PhysScenes {
protected:
    uint16_t granite = 0;
    void SetUp() override
    {
        content.write("base/blocks/granite.json", R"({"properties": {"density": {"solid": 2700}, "strength": 1e8}})");
        PhysScenes::SetUp();
        granite = blocks_id_get("base:granite");
        ASSERT_NE(granite, 0);
    }
};

TEST_F(PhysScenesGranite, RoomBehindACrackedWallLeaksDownTowardsTheOutside)
{
    params.sky_radiation = 0.0f;
    params.wall_leak = 100.0f; // many packets a pass: the leak's own test decides how many go
    const auto &ids = content.ids;
    const uint64_t stone = w(granite), air = phys_empty_state(&params);
    // A one-cell room at 3.7 atm of halon; a cracked stone wall; outside, a
    // low corridor of air whose floor and ceiling keep the gas at its height.
    box(0, 0, 0, 15, 15, 15, stone);
    box(3, 2, 3, 3, 2, 3, air);
    box(5, 2, 3, 12, 2, 3, air);
    ASSERT_TRUE(chunk_store_status_set(store, 4, 2, 3, status_entry_t{ids.cracked, granite, 50.0f}));
    gas(3, 2, 3, {{f.halon, 59}});
    ASSERT_TRUE(chunk_store_dynamics_wake(store, 3, 2, 3, 0.0f, 0.0f, CHUNK_TIER_GAS));
    for (int t = 0; t < 800; t++)
        run_tick(false);
    const uint64_t room = gas_in(store, f.halon, 3, 2, 3, 3, 2, 3);
    EXPECT_LE(room, 27u) << "the room leaked while a packet narrowed the gap to the outside's 1 atm";
    EXPECT_EQ(room + gas_in(store, f.halon, 5, 2, 3, 12, 2, 3), 59u) << "no gas was made or lost";
    EXPECT_EQ(awake(CHUNK_TIER_GAS), 0u) << "and then it all came to rest";
}

TEST_F(PhysScenes, HeavyGasOverAHotPoolComesToRest)
{
    params.sky_radiation = 0.0f;
    const auto &ids = content.ids;
    const uint64_t stone = w(ids.stone), air = phys_empty_state(&params);
    // A hot half-full pool three cells wide, air above it, a packet of heavy
    // halon over its middle. The updraft turns the halon aside; over the
    // pool every side is an updraft too, so it has nowhere to settle.
    box(0, 0, 0, 15, 15, 15, stone);
    box(3, 2, 4, 5, 3, 4, air);
    box(3, 2, 4, 5, 2, 4, w(ids.water, PHYS_PHASE_LIQUID, 128));
    for (int32_t x = 3; x <= 5; x++)
        ASSERT_TRUE(chunk_store_dynamics_wake(store, x, 2, 4, 60.0f, 0.0f, CHUNK_TIER_HEAT));
    gas(4, 3, 4, {{f.halon, 16}});
    ASSERT_TRUE(chunk_store_dynamics_wake(store, 4, 3, 4, 0.0f, 0.0f, CHUNK_TIER_GAS));
    for (int t = 0; t < 400; t++)
        run_tick(false);
    EXPECT_EQ(awake(CHUNK_TIER_GAS), 0u) << "the halon stopped bouncing between the cells over the pool";
    EXPECT_EQ(gas_in(store, f.halon, 0, 0, 0, 15, 15, 15), 16u);
}

// Scenes with an oil that floats on water and does not mix with it.
class PhysScenesOil : public PhysScenes {
protected:
    uint16_t oil = 0;
    void SetUp() override
    {
        content.write("base/blocks/oil.json",
                      R"({"properties": {"density": {"liquid": 800}, "heat_capacity": 2000, "viscosity": 0.001,
                          "melting_point": 200, "boiling_point": 650}})");
        PhysScenes::SetUp();
        oil = blocks_id_get("base:oil");
        ASSERT_NE(oil, 0);
    }
};

TEST_F(PhysScenesOil, OilOnUnevenWaterComesToRest)
{
    params.sky_radiation = 0.0f;
    const auto &ids = content.ids;
    const uint64_t stone = w(ids.stone), air = phys_empty_state(&params);
    // A trough one level deep: its left half holds water 128 under oil 48,
    // its right half oil 48 alone. Levelling the oil's body shares it out
    // in equal amounts; moving it cell by cell evens out whole heights. The
    // second trough lies along the unloaded chunk beside, so its body's
    // frontier stays open and its cells awake.
    struct case_t {
        const char *name;
        int32_t z0;
    } cases[] = {{"closed trough", 2}, {"trough along the loaded edge", 62}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kinetic = {};
        box(0, 0, 0, 15, 8, 63, stone);
        for (int32_t y = 0; y <= 8; y++)
            for (int32_t z = 0; z <= 63; z++)
                for (int32_t x = 0; x <= 15; x++)
                    chunk_store_dynamics_clear(store, x, y, z);
        box(2, 2, c.z0, 13, 4, c.z0 + 1, air);
        for (int32_t z = c.z0; z <= c.z0 + 1; z++)
            for (int32_t x = 2; x <= 13; x++) {
                if (x <= 7) {
                    cell(x, 2, z, ids.water, PHYS_PHASE_LIQUID, 128);
                    strata(x, 2, z, {{oil, 176, PHYS_PHASE_LIQUID}});
                } else {
                    cell(x, 2, z, oil, PHYS_PHASE_LIQUID, 48);
                }
                ASSERT_TRUE(chunk_store_dynamics_wake(store, x, 2, z, 0.0f, 0.0f, CHUNK_TIER_MOTION));
            }
        tally_t before = tally(16);
        ASSERT_EQ(before.condensed[ids.water], 12u * 128u);
        ASSERT_EQ(before.condensed[oil], 24u * 48u);
        for (int t = 0; t < 3000; t++)
            run_tick(false);
        EXPECT_EQ(awake(CHUNK_TIER_MOTION), 0u) << "the pool came to rest";
        tally_t after = tally(16);
        EXPECT_EQ(after.condensed[ids.water], 12u * 128u);
        EXPECT_EQ(after.condensed[oil], 24u * 48u);
        // At rest no cell stands 32 units above a side neighbour.
        for (int32_t z = c.z0; z <= c.z0 + 1; z++)
            for (int32_t x = 3; x <= 13; x++) {
                uint16_t a[PHYS_SLOTS], b[PHYS_SLOTS], am[PHYS_SLOTS], bm[PHYS_SLOTS];
                uint8_t ap[PHYS_SLOTS], bp[PHYS_SLOTS];
                phys_cell_to_slots(store, &params, x, 2, z, a, ap, am);
                phys_cell_to_slots(store, &params, x - 1, 2, z, b, bp, bm);
                const int32_t ha = (int32_t)phys_slots_surface(a, ap, am), hb = (int32_t)phys_slots_surface(b, bp, bm);
                EXPECT_LT(std::abs(ha - hb), 32) << x << "," << z;
            }
    }
}

// A pot of water over a fire in a small sealed stone room, for 1,000
// thermal passes (2,000 kinetic): the water boils and its steam spreads
// through the room. Not a unit of water is lost or made at any time, and all
// the heat the fire put in is still in the room, its walls, the steam and the
// ambient field.
TEST_F(PhysScenes, BoilingPotInASealedRoomKeepsItsWaterAndHeat)
{
    params.sky_radiation = 0.0f;
    params.sky_convective_coefficient = 0.0f;
    const auto &ids = content.ids;
    // Inside x 2..6, z 2..6, y 2..6; a stone pot on the floor holds 64 units
    // of water at (4, 3, 4).
    box(0, 0, 0, 8, 8, 8, w(ids.stone));
    box(2, 2, 2, 6, 6, 6, phys_empty_state(&params));
    box(3, 2, 3, 5, 2, 5, w(ids.stone));
    box(4, 3, 4, 4, 3, 4, w(ids.water, PHYS_PHASE_LIQUID, 64));
    ASSERT_TRUE(chunk_store_dynamics_wake(store, 4, 3, 4, 0.0f, 0.0f, CHUNK_TIER_MOTION | CHUNK_TIER_HEAT));
    tally_t before = tally(10);
    ASSERT_EQ(before.condensed[ids.water], 64u);
    const phys_energy_t e0 = phys_energy_sum(store, &params);
    // The water in the room, liquid and vapour, and the vapour alone.
    auto water_in_room = [&](uint32_t *vapour) {
        uint32_t sum = 0;
        *vapour = 0;
        for (int32_t y = 2; y <= 6; y++)
            for (int32_t z = 2; z <= 6; z++)
                for (int32_t x = 2; x <= 6; x++) {
                    phys_run_t runs[PHYS_RUNS_MAX];
                    uint32_t n = phys_cell_runs(store, x, y, z, runs, nullptr);
                    for (uint32_t i = 0; i < n; i++)
                        if (runs[i].matter == ids.water) sum += runs[i].thickness;
                    const uint32_t v = gas_units(x, y, z, ids.water);
                    sum += v;
                    *vapour += v;
                }
        return sum;
    };
    double heat_in = 0.0;
    uint32_t steam_most = 0;
    for (int t = 0; t < 4 * 1000; t++) {
        // The fire: 2 MJ into the pot each thermal pass while it holds water.
        if (t % 4 == 0 && column_water(4, 4) > 0)
            heat_in += physics_cell_heat_add(store, &params, 4, 3, 4, 2.0e6f, 1500.0f, nullptr, nullptr);
        run_tick();
        if (t % 8 == 7) {
            uint32_t vapour = 0;
            ASSERT_EQ(water_in_room(&vapour), 64u) << "tick " << t;
            steam_most = std::max(steam_most, vapour);
        }
    }
    EXPECT_GT(steam_most, 0u) << "the pot boiled";
    tally_t after = tally(10);
    EXPECT_EQ(after.condensed[ids.stone], before.condensed[ids.stone]);
    const phys_energy_t e1 = phys_energy_sum(store, &params);
    // The thermal step works in absolute temperatures, floats 3e-5 K apart
    // near 300 K: a step of a stone cell (2 MJ/K) rounds its heat by up to
    // ~60 J, which over 1,000 passes of the room came to 1e-4 of the heat
    // put in; 5e-4 leaves room for that, while a boiling bank (up to 1.4e8 J)
    // or a packet of steam's heat (1.4e8 J) lost would show.
    EXPECT_NEAR(e1.total() - e0.total(), heat_in, heat_in * 5e-4)
        << "sensible " << e1.sensible << ", banked " << e1.banked << ", latent " << e1.latent << ", field " << e1.field;
}

} // namespace
