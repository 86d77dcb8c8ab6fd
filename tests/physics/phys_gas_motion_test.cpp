// Gas motion: equalising with and without a medium, species shares,
// buoyancy, the updraft, venting, trapped gas and the mass of a closed scene
// over many steps.
#include "physics/phys_gas_motion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "content/blocks.h"
#include "physics/phys_heat.h"
#include "physics/phys_runs.h"
#include "physics/phys_temp.h"
#include "world/chunk_cells.h"
#include "tests/support/phys_energy.h"
#include "tests/support/world_content_fixture.h"

namespace {

testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

struct vent_t {
    uint16_t species, units;
};

void record_vent(void *user, uint16_t species, uint16_t units, int32_t, int32_t, int32_t)
{
    ((std::vector<vent_t> *)user)->push_back({species, units});
}

class PhysGasMotion : public world_content_test_t {
protected:
    chunk_store_t *store = nullptr;
    physics_params_t params{};
    uint16_t heavy = 0, light = 0, even = 0, stone = 0, halon = 0, methane = 0;
    std::vector<vent_t> vents;
    void SetUp() override
    {
        content.write("base/blocks/carbonic.json",
                      R"({"properties": {"density": {"gas": 1.98}, "heat_capacity": 840, "boiling_point": 150}})");
        content.write("base/blocks/helium.json",
                      R"({"properties": {"density": {"gas": 0.18}, "heat_capacity": 5190, "boiling_point": 4}})");
        content.write("base/blocks/nitro.json",
                      R"({"properties": {"density": {"gas": 1.209}, "heat_capacity": 1040, "boiling_point": 77}})");
        // A wall without pores: stone lets a little gas into its pores.
        content.write("base/blocks/glass.json",
                      R"({"properties": {"density": {"solid": 2500}, "heat_capacity": 840, "melting_point": 1900}})");
        content.write("base/blocks/halon.json", R"({"properties": {"density": {"gas": 6.0, "liquid": 1500},
            "heat_capacity": 500, "boiling_point": 215}})");
        content.write("base/blocks/methane.json", R"({"properties": {"density": {"gas": 0.66, "liquid": 420},
            "heat_capacity": 2200, "melting_point": 90, "boiling_point": 111}})");
        world_content_test_t::SetUp();
        halon = blocks_id_get("base:halon");
        methane = blocks_id_get("base:methane");
        ASSERT_TRUE(halon && methane);
        heavy = blocks_id_get("base:carbonic");
        light = blocks_id_get("base:helium");
        even = blocks_id_get("base:nitro");
        stone = blocks_id_get("base:glass");
        ASSERT_TRUE(heavy && light && even && stone);
        store = chunk_store_create();
        ASSERT_NE(chunk_store_put(store, chunk_create(0, 0, 0)), nullptr);
        physics_params_from_dimension(nullptr, &params);
        params.on_vent = record_vent;
        params.vent_user = &vents;
    }
    void TearDown() override
    {
        chunk_store_destroy(store);
        world_content_test_t::TearDown();
    }
    void medium_world() { params.medium = content.ids.air; }
    void rock(int32_t x, int32_t y, int32_t z) { chunk_store_block_set(store, x, y, z, block_word_make(stone, 0, 0, 0, 0)); }
    // Stone around the box x0..x1, y0..y1, z0..z1.
    void box(int32_t x0, int32_t y0, int32_t z0, int32_t x1, int32_t y1, int32_t z1)
    {
        for (int32_t x = x0 - 1; x <= x1 + 1; x++)
            for (int32_t y = y0 - 1; y <= y1 + 1; y++)
                for (int32_t z = z0 - 1; z <= z1 + 1; z++)
                    if (x < x0 || x > x1 || y < y0 || y > y1 || z < z0 || z > z1) rock(x, y, z);
                    else chunk_store_block_set(store, x, y, z, phys_empty_state(&params)); // the medium, if any
    }
    void gas(int32_t x, int32_t y, int32_t z, std::vector<cell_gas_species_t> species)
    {
        ASSERT_TRUE(chunk_store_gas_set(store, x, y, z, species.data(), (uint32_t)species.size()));
    }
    uint32_t units(int32_t x, int32_t y, int32_t z, uint16_t species)
    {
        cell_gas_t g{};
        if (!chunk_store_gas_get(store, x, y, z, &g)) return 0;
        int32_t at = phys_gas_find(&g, species);
        return at >= 0 ? g.species[at].amount : 0;
    }
    bool step(int32_t x, int32_t y, int32_t z) { return phys_gas_cell_step(store, &params, x, y, z, 0.2f, nullptr, nullptr); }
};

TEST_F(PhysGasMotion, WithoutGravityGasStays)
{
    box(5, 5, 5, 6, 5, 5);
    gas(5, 5, 5, {{even, 64}});
    params.gravity = 0.0f;
    EXPECT_FALSE(step(5, 5, 5));
    EXPECT_EQ(units(5, 5, 5, even), 64u);
    EXPECT_EQ(units(6, 5, 5, even), 0u);
    // The vacuum mark is still refreshed: medium reaches the cell, the mark goes.
    medium_world();
    box(10, 5, 5, 11, 5, 5);
    ASSERT_TRUE(chunk_store_gas_vacuum_set(store, 10, 5, 5, true));
    ASSERT_TRUE(phys_cell_is_vacuum(store, &params, 10, 5, 5));
    EXPECT_FALSE(step(10, 5, 5));
    EXPECT_FALSE(phys_cell_is_vacuum(store, &params, 10, 5, 5));
}

TEST_F(PhysGasMotion, EqualisingWithoutAMedium)
{
    struct case_t {
        const char *name;
        uint32_t here, beside;
        bool moved;
        uint32_t here_after, beside_after;
    };
    const case_t cases[] = {
        {"a lone packet stays", 16, 0, false, 16, 0},
        {"ratio 4 beside an empty cell hands over 32", 64, 0, true, 32, 32},
        {"ratio 3 beside ratio 1 hands over one packet", 48, 16, true, 32, 32},
    };
    int32_t z = 2;
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        box(5, 5, z, 6, 5, z);
        gas(5, 5, z, {{even, (uint16_t)c.here}});
        if (c.beside) gas(6, 5, z, {{even, (uint16_t)c.beside}});
        EXPECT_EQ(step(5, 5, z), c.moved);
        EXPECT_EQ(units(5, 5, z, even), c.here_after);
        EXPECT_EQ(units(6, 5, z, even), c.beside_after);
        z += 3;
    }
}

TEST_F(PhysGasMotion, EqualisingAcrossAChunkFaceReachesTheNeighbourChunk)
{
    ASSERT_NE(chunk_store_put(store, chunk_create(1, 0, 0)), nullptr);
    ASSERT_NE(chunk_store_put(store, chunk_create(0, 0, 1)), nullptr);
    struct case_t {
        const char *name;
        int32_t here[3], beside[3];
    };
    const case_t cases[] = {
        {"+x into the next chunk", {63, 5, 5}, {64, 5, 5}},
        {"-x back into chunk 0", {64, 9, 5}, {63, 9, 5}},
        {"+z into the next chunk", {5, 5, 63}, {5, 5, 64}},
        {"-z back into chunk 0", {9, 5, 64}, {9, 5, 63}},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t *h = c.here, *b = c.beside;
        box(std::min(h[0], b[0]), h[1], std::min(h[2], b[2]), std::max(h[0], b[0]), h[1], std::max(h[2], b[2]));
        // Stone where the neighbour would lie if it were looked for in the
        // giver's own chunk: no gas could go there.
        const int32_t mx = (b[0] & 63) | (h[0] & ~63), mz = (b[2] & 63) | (h[2] & ~63);
        rock(mx, b[1], mz);
        gas(h[0], h[1], h[2], {{even, 64}});
        EXPECT_TRUE(step(h[0], h[1], h[2]));
        EXPECT_EQ(units(h[0], h[1], h[2], even), 32u);
        EXPECT_EQ(units(b[0], b[1], b[2], even), 32u);
        EXPECT_EQ(units(mx, b[1], mz, even), 0u);
        chunk_dynamics_t d{};
        ASSERT_TRUE(chunk_store_dynamics_get(store, b[0], b[1], b[2], &d));
        EXPECT_TRUE(d.tiers & CHUNK_TIER_GAS);
    }
}

// A step finds the neighbour at each face where it lies, inside the cell's
// chunk or across a chunk face: the one open neighbour takes half the gas
// and is woken for it.
TEST_F(PhysGasMotion, EachFaceGivesToTheCellThatLiesThere)
{
    medium_world();
    ASSERT_NE(chunk_store_put(store, chunk_create(0, 1, 0)), nullptr);
    struct spot_t {
        const char *name;
        int32_t y, z;
    };
    const spot_t spots[] = {{"inside the chunk", 20, 3}, {"under a chunk face", 63, 7}, {"over a chunk face", 64, 11}};
    for (const spot_t &spot : spots) {
        for (uint32_t f = 0; f < 6; f++) {
            SCOPED_TRACE(std::string(spot.name) + ", face " + std::to_string(f));
            const int32_t x = 3 + 4 * (int32_t)f, y = spot.y, z = spot.z;
            const int32_t nx = x + PHYS_NEIGHBOURS[f][0], ny = y + PHYS_NEIGHBOURS[f][1], nz = z + PHYS_NEIGHBOURS[f][2];
            box(x, y, z, x, y, z);
            chunk_store_block_set(store, nx, ny, nz, phys_empty_state(&params));
            gas(x, y, z, {{even, 64}});
            EXPECT_TRUE(step(x, y, z));
            EXPECT_EQ(units(x, y, z, even), 32u);
            EXPECT_EQ(units(nx, ny, nz, even), 32u);
            chunk_dynamics_t d{};
            ASSERT_TRUE(chunk_store_dynamics_get(store, nx, ny, nz, &d));
            EXPECT_TRUE(d.tiers & CHUNK_TIER_GAS);
        }
    }
}

TEST_F(PhysGasMotion, NoDiffusionUpwardAtOneAtmosphereWithoutAMedium)
{
    box(5, 5, 5, 5, 6, 5); // a shaft: the gas cell and one above it
    gas(5, 5, 5, {{even, 16}});
    EXPECT_FALSE(step(5, 5, 5));
    EXPECT_EQ(units(5, 6, 5, even), 0u);
}

TEST_F(PhysGasMotion, EqualRemaindersGiveTheExtraPacketToTheLowerSpecies)
{
    const uint16_t first = heavy < light ? heavy : light, second = heavy < light ? light : heavy;
    box(5, 5, 5, 6, 5, 5);
    gas(5, 5, 5, {{first, 32}, {second, 32}});
    gas(6, 5, 5, {{first, 16}});
    // Both can only sink or stay (no room below): what moves is the one packet
    // that evens the ratios out (4 and 1 become 3 and 2).
    params.vacuum_escape_density = 1.0f; // neither heavy nor light matters sideways
    EXPECT_TRUE(step(5, 5, 5));
    EXPECT_EQ(units(6, 5, 5, first), 32u);
    EXPECT_EQ(units(6, 5, 5, second), 0u);
    EXPECT_EQ(units(5, 5, 5, first), 16u);
    EXPECT_EQ(units(5, 5, 5, second), 32u);
}

TEST_F(PhysGasMotion, InAMediumOnlyTheOverPressureMovesSideways)
{
    medium_world();
    box(5, 5, 2, 6, 5, 2);
    gas(5, 5, 2, {{even, 16}});
    EXPECT_FALSE(step(5, 5, 2));
    EXPECT_EQ(units(6, 5, 2, even), 0u);

    box(5, 5, 6, 6, 5, 6);
    gas(5, 5, 6, {{even, 48}});
    EXPECT_TRUE(step(5, 5, 6));
    EXPECT_EQ(units(6, 5, 6, even), 16u); // ratios 3 and 1 (floored) become 2 and 1
    EXPECT_EQ(units(5, 5, 6, even), 32u);
}

// Two cells of one word, one of them filled up by strata: the filled one is
// closed to gas whichever of the two the step reads first.
TEST_F(PhysGasMotion, StrataCloseACellWhoseWordIsOpen)
{
    medium_world();
    const uint64_t low = block_word_make(stone, 0, 0, PHYS_PHASE_SOLID, 64); // glass to a quarter, open above
    const chunk_stratum_t fill[1] = {{stone, 256, PHYS_PHASE_SOLID}};
    int32_t z = 2;
    for (const int32_t filled_x : {6, 4}) {
        SCOPED_TRACE(filled_x);
        box(4, 5, z, 6, 5, z);
        ASSERT_TRUE(chunk_store_block_set(store, 4, 5, z, low));
        ASSERT_TRUE(chunk_store_block_set(store, 6, 5, z, low));
        ASSERT_TRUE(chunk_store_strata_set(store, filled_x, 5, z, fill, 1));
        gas(5, 5, z, {{even, 64}});
        EXPECT_TRUE(step(5, 5, z));
        const int32_t open_x = 10 - filled_x;
        EXPECT_EQ(units(open_x, 5, z, even), 32u);
        EXPECT_FALSE(chunk_store_gas_get(store, filled_x, 5, z, nullptr));
        EXPECT_EQ(units(5, 5, z, even), 32u);
        z += 3;
    }
}

TEST_F(PhysGasMotion, BuoyancyAgainstTheMedium)
{
    medium_world();
    struct case_t {
        const char *name;
        uint16_t *species;
        int32_t dy_after; // where the gas is after one step
    };
    const case_t cases[] = {
        {"lighter rises", &light, 1},
        {"heavier sinks", &heavy, -1},
        {"as dense as the medium stays", &even, 0},
    };
    int32_t x = 2;
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        box(x, 4, 5, x, 6, 5); // a shaft of three cells
        gas(x, 5, 5, {{*c.species, 16}});
        step(x, 5, 5);
        for (int32_t dy = -1; dy <= 1; dy++) EXPECT_EQ(units(x, 5 + dy, 5, *c.species), dy == c.dy_after ? 16u : 0u) << dy;
        x += 3;
    }
}

// A light gas under a cell already full of a heavy one changes places with
// it, and the heat of the two cells moves with the gas: their capacities
// times their temperatures add up to what they did before.
TEST_F(PhysGasMotion, ASwapWithTheCellAboveKeepsTheHeatOfBoth)
{
    medium_world();
    struct case_t {
        const char *name;
        uint16_t mine, theirs; // units of the light gas below, the heavy above
        float below, above;    // awake deltas, K
    };
    const case_t cases[] = {
        {"warm gas rises into a cool cell", 16, 16, 40.0f, 0.0f},
        {"cool gas rises into a warm cell", 16, 16, -10.0f, 25.0f},
        {"less below than above", 16, 48, 5.0f, 60.0f},
    };
    int32_t x = 2;
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        box(x, 5, 5, x, 6, 5);
        gas(x, 5, 5, {{light, c.mine}});
        gas(x, 6, 5, {{heavy, c.theirs}});
        ASSERT_TRUE(chunk_store_dynamics_wake(store, x, 5, 5, c.below, 0.0f, CHUNK_TIER_GAS));
        ASSERT_TRUE(chunk_store_dynamics_wake(store, x, 6, 5, c.above, 0.0f, CHUNK_TIER_GAS));
        auto heat = [&](int32_t y) {
            return (double)phys_cell_heat_capacity_at(store, &params, x, y, 5) *
                   (double)physics_cell_temperature(store, &params, x, y, 5);
        };
        const double before = heat(5) + heat(6);
        step(x, 5, 5);
        const uint32_t m = std::min(c.mine, c.theirs);
        EXPECT_EQ(units(x, 6, 5, light), m);
        EXPECT_EQ(units(x, 5, 5, heavy), m);
        EXPECT_EQ(units(x, 5, 5, light), c.mine - m);
        EXPECT_EQ(units(x, 6, 5, heavy), c.theirs - m);
        EXPECT_NEAR(heat(5) + heat(6), before, before * 1e-5);
        x += 3;
    }
}

// Gas that equalises, rises, sinks, swaps and spreads takes its heat along
// and makes none: a step at the ambient temperature leaves every cell there,
// and a warm cell's heat is all still in the cells after its step. Two
// species in one crowded cell make the step hand both to its neighbours
// first and then swap what rose into the cell above for what sinks out of it.
TEST_F(PhysGasMotion, AGasStepMakesNoHeat)
{
    struct case_t {
        const char *name;
        uint16_t a, b;
        bool medium;
        float delta; // K, of the crowded cell
    };
    const case_t cases[] = {
        {"halon and helium in air", halon, light, true, 0.0f},
        {"helium and methane in air", light, methane, true, 0.0f},
        {"carbonic and helium in air", heavy, light, true, 0.0f},
        {"halon and methane in air", halon, methane, true, 0.0f},
        {"carbonic and nitro in air", heavy, even, true, 0.0f},
        {"halon and helium without a medium", halon, light, false, 0.0f},
        {"carbonic and helium without a medium", heavy, light, false, 0.0f},
        {"warm halon and helium in air", halon, light, true, 40.0f},
        {"cool helium and methane in air", light, methane, true, -20.0f},
        {"warm carbonic and helium without a medium", heavy, light, false, 40.0f},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        chunk_store_destroy(store);
        store = chunk_store_create();
        ASSERT_NE(chunk_store_put(store, chunk_create(0, 0, 0)), nullptr);
        params.medium = c.medium ? content.ids.air : 0;
        params.sky_radiation = 0.0f;
        box(1, 1, 1, 9, 9, 9);
        gas(5, 5, 5, {{c.a, 32}, {c.b, 32}});
        ASSERT_TRUE(chunk_store_dynamics_wake(store, 5, 5, 5, c.delta, 0.0f, CHUNK_TIER_GAS));
        const phys_energy_t e0 = phys_energy_sum(store, &params);
        ASSERT_TRUE(step(5, 5, 5));
        EXPECT_LT(units(5, 5, 5, c.a) + units(5, 5, 5, c.b), 64u) << "gas moved";
        const phys_energy_t e1 = phys_energy_sum(store, &params);
        const double heat0 = e0.sensible + e0.banked + e0.field, heat1 = e1.sensible + e1.banked + e1.field;
        EXPECT_NEAR(heat1, heat0, 100.0 + std::fabs(heat0) * 1e-5) << "no heat made or lost";
        if (c.delta == 0.0f) {
            float worst = 0.0f;
            for (int32_t y = 0; y <= 10; y++)
                for (int32_t z = 0; z <= 10; z++)
                    for (int32_t x = 0; x <= 10; x++)
                        worst = std::max(worst, std::fabs(phys_cell_delta(store, x, y, z)));
            EXPECT_LT(worst, 0.01f) << "every cell is still at its ambient temperature";
        }
    }
}

TEST_F(PhysGasMotion, AHeavyGasOverAHotCellTurnsToTheCoolestSide)
{
    medium_world();
    box(4, 4, 4, 6, 5, 6);
    for (int32_t x = 4; x <= 6; x++)
        for (int32_t z = 4; z <= 6; z++) rock(x, 4, z);
    chunk_store_block_set(store, 5, 4, 5, phys_empty_state(&params)); // the hot cell below
    ASSERT_TRUE(chunk_store_dynamics_wake(store, 5, 4, 5, 40.0f, 0.0f, CHUNK_TIER_HEAT));
    const float side_delta[4] = {10.0f, 5.0f, 20.0f, 5.0f}; // -x, +x, -z, +z
    const int32_t side[4][2] = {{4, 5}, {6, 5}, {5, 4}, {5, 6}};
    for (int i = 0; i < 4; i++) chunk_store_dynamics_wake(store, side[i][0], 5, side[i][1], side_delta[i], 0.0f, CHUNK_TIER_HEAT);
    gas(5, 5, 5, {{heavy, 16}}); // at 1 atm: only buoyancy moves it
    EXPECT_TRUE(step(5, 5, 5));
    EXPECT_EQ(units(5, 4, 5, heavy), 0u);
    EXPECT_EQ(units(6, 5, 5, heavy), 16u); // +x: coolest, first of the two at 5 K
    // Without the updraft it sinks.
    chunk_store_dynamics_wake(store, 5, 4, 5, 0.0f, 0.0f, CHUNK_TIER_HEAT);
    gas(5, 5, 5, {{heavy, 16}});
    EXPECT_TRUE(step(5, 5, 5));
    EXPECT_EQ(units(5, 4, 5, heavy), 16u);
}

TEST_F(PhysGasMotion, RisingGasVentsOnlyFromHighEnoughOpenCells)
{
    medium_world();
    struct case_t {
        const char *name;
        int32_t min_y;
        bool wet;
        bool vents;
    };
    const case_t cases[] = {
        {"open top", 0, false, true},
        {"below the atmosphere", 100, false, false},
        {"holding condensed matter", 0, true, false},
    };
    int32_t x = 2;
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        vents.clear();
        params.atmosphere_min_y = c.min_y;
        rock(x - 1, 63, 5);
        rock(x + 1, 63, 5);
        rock(x, 63, 4);
        rock(x, 63, 6);
        rock(x, 62, 5);
        chunk_store_block_set(store, x, 63, 5, phys_empty_state(&params));
        if (c.wet) chunk_store_block_set(store, x, 63, 5, block_word_make(content.ids.water, 0, 0, 1, 64));
        gas(x, 63, 5, {{light, 16}});
        step(x, 63, 5);
        EXPECT_EQ(vents.size(), c.vents ? 1u : 0u);
        EXPECT_EQ(units(x, 63, 5, light), c.vents ? 0u : 16u);
        x += 3;
    }
}

TEST_F(PhysGasMotion, GasInAFullLiquidCellBubblesOnlyIntoLiquidAbove)
{
    medium_world();
    const uint16_t water = content.ids.water;
    struct case_t {
        const char *name;
        int above; // 0 water, 1 glass, 2 water over glass
        bool moves;
    };
    const case_t cases[] = {{"liquid above", 0, true}, {"solid above", 1, false}, {"solid run above", 2, false}};
    int32_t x = 2;
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        box(x, 5, 5, x, 6, 5);
        chunk_store_block_set(store, x, 5, 5, block_word_make(water, 0, 0, 1, 0));
        if (c.above == 0) chunk_store_block_set(store, x, 6, 5, block_word_make(water, 0, 0, 1, 0));
        if (c.above == 1) rock(x, 6, 5);
        if (c.above == 2) {
            phys_run_t runs[] = {{stone, 128, 0}, {water, 128, 1}};
            ASSERT_TRUE(phys_cell_write_runs(store, &params, x, 6, 5, runs, 2));
        }
        gas(x, 5, 5, {{even, 32}});
        bool kept = step(x, 5, 5);
        EXPECT_EQ(kept, c.moves);
        EXPECT_EQ(units(x, 6, 5, even), c.moves ? 32u : 0u);
        EXPECT_EQ(units(x, 5, 5, even), c.moves ? 0u : 32u);
        x += 3;
    }
}

TEST_F(PhysGasMotion, TrappedGasGoesToTheLeastCrowdedNeighbour)
{
    medium_world();
    box(4, 5, 5, 6, 5, 5);
    chunk_store_block_set(store, 5, 5, 5, block_word_make(content.ids.water, 0, 0, 1, 0));
    gas(5, 5, 5, {{even, 32}});
    gas(4, 5, 5, {{even, 16}});
    EXPECT_TRUE(step(5, 5, 5));
    EXPECT_EQ(units(5, 5, 5, even), 0u);
    EXPECT_EQ(units(6, 5, 5, even), 32u);
    EXPECT_EQ(units(4, 5, 5, even), 16u);
}

TEST_F(PhysGasMotion, ALightGasUnderALidFindsTheChimneyBeside)
{
    medium_world();
    box(5, 5, 5, 6, 6, 5); // two columns of two cells
    rock(5, 6, 5);         // the lid over the gas
    gas(5, 5, 5, {{light, 16}});
    EXPECT_TRUE(step(5, 5, 5));
    EXPECT_EQ(units(5, 5, 5, light), 0u);
    EXPECT_EQ(units(6, 5, 5, light), 16u); // into the side under the open cell, not beyond
    EXPECT_EQ(units(6, 6, 5, light), 0u);
}

// Every awake gas cell of a closed box steps, pass after pass: no gas is
// made or lost.
TEST_F(PhysGasMotion, AClosedSceneKeepsItsGas)
{
    for (int world = 0; world < 2; world++) {
        SCOPED_TRACE(world);
        chunk_store_destroy(store);
        store = chunk_store_create();
        ASSERT_NE(chunk_store_put(store, chunk_create(0, 0, 0)), nullptr);
        params.medium = world ? content.ids.air : 0;
        box(1, 1, 1, 6, 4, 6);
        uint64_t seed = 99;
        std::map<uint16_t, uint32_t> start;
        const uint16_t kinds[3] = {heavy, light, even};
        for (int32_t x = 1; x <= 6; x++)
            for (int32_t y = 1; y <= 4; y++)
                for (int32_t z = 1; z <= 6; z++) {
                    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
                    if ((seed >> 60) < 9) continue;
                    uint16_t sp = kinds[(seed >> 40) % 3];
                    uint16_t amount = (uint16_t)(16 * (1 + (seed >> 50) % 4));
                    gas(x, y, z, {{sp, amount}});
                    start[sp] += amount;
                }
        for (int pass = 0; pass < 60; pass++) {
            for (int32_t y = 1; y <= 4; y++)
                for (int32_t x = 1; x <= 6; x++)
                    for (int32_t z = 1; z <= 6; z++) step(x, y, z);
            std::map<uint16_t, uint32_t> now;
            for (int32_t x = 1; x <= 6; x++)
                for (int32_t y = 1; y <= 4; y++)
                    for (int32_t z = 1; z <= 6; z++)
                        for (uint16_t sp : kinds) now[sp] += units(x, y, z, sp);
            for (uint16_t sp : kinds) ASSERT_EQ(now[sp], start[sp]) << "pass " << pass << " species " << sp;
        }
        EXPECT_TRUE(vents.empty());
    }
}

// The view of a cell the thread keeps across steps is made of its word, the
// block definitions and whether the world has a medium: a step under other
// content or another medium sees the cell afresh. Each case is the same
// scene as the one before it but for one of those, so a view kept from the
// case before would move the gas where it must stay, or hold it.
TEST(PhysGasMotionKept, ViewsFollowTheContentAndTheMedium)
{
    struct case_t {
        const char *name;
        float porosity;    // of the block the gas sits in, with its neighbours
        bool in_porous;    // false: the gas sits in an empty cell of an empty chunk
        bool medium;       // the world has air as its medium
        bool leaves;       // some gas leaves the cell in one step
    };
    const case_t cases[] = {
        {"in a porous block", 0.5f, true, false, true},
        {"in the same block loaded without pores", 0.0f, true, false, false},
        {"in an empty cell without a medium", 0.0f, false, false, true},
        {"in an empty cell under a medium", 0.0f, false, true, false},
    };
    std::unique_ptr<world_content_t> loaded;
    float loaded_porosity = -1.0f;
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.porosity != loaded_porosity) { // the last two cases share their content
            loaded.reset();
            loaded = std::make_unique<world_content_t>();
            loaded->write("base/blocks/pumice.json",
                          R"({"properties": {"density": {"solid": 1500}, "heat_capacity": 800, "porosity": )" +
                              std::to_string(c.porosity) + "}}");
            loaded->write("base/blocks/argon.json",
                          R"({"properties": {"density": {"gas": 1.7, "liquid": 1400}, "heat_capacity": 520}})");
            loaded->start();
            loaded_porosity = c.porosity;
        }
        world_content_t &content = *loaded;
        const uint16_t pumice = blocks_id_get("base:pumice"), argon = blocks_id_get("base:argon");
        ASSERT_NE(pumice, 0);
        ASSERT_NE(argon, 0);
        chunk_store_t *store = chunk_store_create();
        ASSERT_NE(chunk_store_put(store, chunk_create(0, 0, 0)), nullptr);
        physics_params_t params{};
        physics_params_from_dimension(nullptr, &params);
        params.medium = c.medium ? content.ids.air : 0;
        const uint64_t porous = block_word_make(pumice, 0, 0, PHYS_PHASE_SOLID, 256);
        for (int32_t x = 4; c.in_porous && x <= 6; x++) {
            for (int32_t y = 4; y <= 6; y++) {
                for (int32_t z = 4; z <= 6; z++) {
                    EXPECT_TRUE(chunk_store_block_set(store, x, y, z, porous));
                }
            }
        }
        const cell_gas_species_t g[1] = {{argon, 64}};
        ASSERT_TRUE(chunk_store_gas_set(store, 5, 5, 5, g, 1));
        phys_gas_cell_step(store, &params, 5, 5, 5, 0.2f, nullptr, nullptr);
        cell_gas_t left{};
        const uint32_t stays = chunk_store_gas_get(store, 5, 5, 5, &left) ? phys_gas_total(&left) : 0;
        if (c.leaves)
            EXPECT_LT(stays, 64u);
        else
            EXPECT_EQ(stays, 64u);
        chunk_store_destroy(store);
    }
}

} // namespace

