// Liquid motion: the 16-unit steps of fall, spread and exchange, pushing a
// layer into a cell with its heat and wake, flow-frozen cells, and the drip
// out of a cell whose layers lie on their side.
#include "physics/phys_liquid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "content/blocks.h"
#include "physics/phys_heat.h"
#include "physics/phys_kinetic.h"
#include "physics/phys_runs.h"
#include "physics/phys_temp.h"
#include "world/chunk_cells.h"
#include "tests/support/phys_energy.h"
#include "tests/support/world_content_fixture.h"

namespace {

// Registers the shared content environment during static initialisation. GoogleTest takes the
// object over and deletes it after the run.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// Short names for the phases used in the tables. The expected text in the sideways test writes
// them as the digits 0, 1 and 2, so it depends on these values too.
const uint8_t S = PHYS_PHASE_SOLID, L = PHYS_PHASE_LIQUID, G = PHYS_PHASE_GAS;

struct pos_t {
    int32_t x, y, z;
};

// Builds small scenes in a store filled with air and runs the kinetic rule on one cell at a time,
// so that a result can be traced to a single step. A step moves at most 16 units. Because nothing
// else runs, neighbours change only through what the stepped cell does to them.
class PhysLiquid : public world_content_test_t {
protected:
    chunk_store_t *store = nullptr;
    physics_params_t params{};
    // Viscous liquids stay with the per-cell rules (no bulk levelling).
    uint16_t syrup = 0, oil = 0, oil_close = 0;

    void SetUp() override
    {
        content.write("base/blocks/syrup.json", R"({"properties": {"density": {"liquid": 1200},
            "heat_capacity": 2000, "viscosity": 5, "melting_point": 200, "boiling_point": 900}})");
        content.write("base/blocks/oil.json", R"({"properties": {"density": {"liquid": 900},
            "heat_capacity": 2000, "viscosity": 5, "melting_point": 200, "boiling_point": 900}})");
        content.write("base/blocks/oil_close.json", R"({"properties": {"density": {"liquid": 900.005},
            "heat_capacity": 2000, "viscosity": 5, "melting_point": 200, "boiling_point": 900}})");
        world_content_test_t::SetUp();
        syrup = blocks_id_get("base:syrup");
        oil = blocks_id_get("base:oil");
        oil_close = blocks_id_get("base:oil_close");
        ASSERT_TRUE(syrup && oil && oil_close);
        store = chunk_store_create();
        ASSERT_NE(chunk_store_put(store, chunk_create(0, 0, 0)), nullptr);
        physics_params_from_dimension(nullptr, &params);
        params.medium = content.ids.air;
        // Without a gradient the ambient temperature is the same at every height, so matter that
        // falls or rises does not change its offset for that reason alone.
        params.temperature_gradient = 0.0f;
        // The medium's empty state is written out cell by cell, so that the heat sums include air
        // in the cells and moves meet air as a neighbour.
        uint64_t air = phys_empty_state(&params);
        for (int32_t y = 0; y < 24; y++)
            for (int32_t z = 0; z < 24; z++)
                for (int32_t x = 0; x < 24; x++)
                    ASSERT_TRUE(chunk_store_block_set(store, x, y, z, air));
        // A second area of air ends at x 63, the chunk's last cell, for tests where the +x
        // neighbour lies in another chunk.
        for (int32_t y = 40; y < 48; y++)
            for (int32_t z = 0; z < 4; z++)
                for (int32_t x = 56; x < 64; x++)
                    ASSERT_TRUE(chunk_store_block_set(store, x, y, z, air));
    }
    void TearDown() override
    {
        chunk_store_destroy(store);
        world_content_test_t::TearDown();
    }
    // Sets the whole cell: top is the height of the lowest layer, and the strata above it give
    // their own tops. An empty list removes old strata, so a test loop can reuse a cell, but the
    // cell's dynamics are not reset here.
    void put(pos_t p, uint16_t id, uint8_t phase, uint16_t top, std::vector<chunk_stratum_t> strata = {},
             uint8_t orientation = 0)
    {
        ASSERT_TRUE(chunk_store_block_set(store, p.x, p.y, p.z, block_word_make(id, 0, orientation, phase, top)));
        ASSERT_TRUE(chunk_store_strata_set(store, p.x, p.y, p.z, strata.data(), (uint32_t)strata.size()));
    }
    void stone(pos_t p) { put(p, content.ids.stone, S, 256); }
    // Stone under the cell and under its four side neighbours.
    void floor_at(pos_t p)
    {
        // Neighbour 0 is straight down and 1 straight up; neither has a sideways offset. Skipping
        // 1 avoids laying the same stone twice, and the remaining entries cover the cell itself
        // and its four sides.
        for (int n = 0; n < 6; n++)
            if (n != 1)
                stone({p.x + PHYS_NEIGHBOURS[n][0], p.y - 1, p.z + PHYS_NEIGHBOURS[n][2]});
    }
    // Sums the runs of one matter in whatever phase, wherever they lie in the cell, so a matter
    // split into several layers is counted in full.
    uint32_t amount(pos_t p, uint16_t id)
    {
        phys_run_t runs[PHYS_RUNS_MAX];
        uint32_t n = phys_cell_runs(store, p.x, p.y, p.z, runs, nullptr), sum = 0;
        for (uint32_t i = 0; i < n; i++)
            if (runs[i].matter == id)
                sum += runs[i].thickness;
        return sum;
    }
    // Writes the layers in storage order as matter:thickness:phase, each followed by a space, so
    // two states of a cell can be compared as text and show up readably in a failure.
    std::string runs_of(pos_t p)
    {
        phys_run_t runs[PHYS_RUNS_MAX];
        uint32_t n = phys_cell_runs(store, p.x, p.y, p.z, runs, nullptr);
        std::string s;
        for (uint32_t i = 0; i < n; i++)
            s += std::to_string(runs[i].matter) + ":" + std::to_string(runs[i].thickness) + ":" +
                 std::to_string(runs[i].phase) + " ";
        return s;
    }
    uint8_t tiers(pos_t p)
    {
        chunk_dynamics_t e{};
        return chunk_store_dynamics_get(store, p.x, p.y, p.z, &e) ? e.tiers : 0;
    }
    // Calls the rule directly instead of running a pass over the awake cells, so it acts on the
    // cell whether or not it was woken before.
    void step(pos_t p) { phys_kinetic_cell(store, &params, 0.1f, p.x, p.y, p.z, nullptr, nullptr); }
};

// Ten units are less than one step of 16, so the slot stays even with open air below and on all
// sides.
TEST_F(PhysLiquid, SmallSlotNeverMoves)
{
    pos_t p{10, 10, 10};
    put(p, syrup, L, 10);
    ASSERT_TRUE(chunk_store_dynamics_wake(store, p.x, p.y, p.z, 0, 0, CHUNK_TIER_MOTION));
    step(p);
    EXPECT_EQ(amount(p, syrup), 10u);
    EXPECT_EQ(amount({10, 9, 10}, syrup), 0u);
    EXPECT_EQ(tiers(p) & CHUNK_TIER_MOTION, 0) << "nothing to do: the cell settles";
}

// A step must fit whole: 250 + 16 = 266 is over the 256 a cell holds, while 240 + 16 = 256 just
// fits.
TEST_F(PhysLiquid, FallNeedsRoomForAWholeStep)
{
    struct case_t {
        uint16_t below_fill;
        uint32_t fallen;
    } cases[] = {{250, 0}, {240, 16}, {0, 16}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.below_fill);
        pos_t p{10, 10, 10}, b{10, 9, 10};
        put(p, syrup, L, 64);
        if (c.below_fill)
            put(b, content.ids.sand, S, c.below_fill);
        else
            put(b, content.ids.air, G, 256);
        step(p);
        EXPECT_EQ(amount(b, syrup), c.fallen);
        // The source is checked only when the liquid fell. When the fall is blocked, the open
        // sides are free to take a step instead, so its amount then says nothing about falling.
        if (c.fallen) {
            EXPECT_EQ(amount(p, syrup), 64u - c.fallen);
        }
    }
}

// Spreading needs a difference of two steps: from 64 to 32, one step of 16 leaves both at 48. At
// 33 the difference is 31, and a step would leave the receiver higher than the giver.
TEST_F(PhysLiquid, SpreadsIntoTheLowestSideAtLeast32Lower)
{
    struct case_t {
        const char *name;
        uint16_t levels[4]; // -x, +x, -z, +z
        int target;         // index into levels, -1 none
    } cases[] = {
        {"+z is lowest", {32, 40, 32, 0}, 3},
        {"first of equal lows", {32, 32, 40, 40}, 0},
        {"none 32 lower", {33, 33, 33, 33}, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pos_t p{10, 10, 10};
        floor_at(p);
        stone({10, 9, 10});
        put(p, syrup, L, 64);
        for (int i = 0; i < 4; i++) {
            // The side directions start at index 2 of the neighbour table, in the order -x, +x,
            // -z, +z that the levels also use. Equal lows are decided by this order.
            pos_t n{p.x + PHYS_NEIGHBOURS[2 + i][0], p.y, p.z + PHYS_NEIGHBOURS[2 + i][2]};
            stone({n.x, n.y - 1, n.z});
            if (c.levels[i])
                put(n, syrup, L, c.levels[i]);
            else
                put(n, content.ids.air, G, 256);
        }
        step(p);
        for (int i = 0; i < 4; i++) {
            pos_t n{p.x + PHYS_NEIGHBOURS[2 + i][0], p.y, p.z + PHYS_NEIGHBOURS[2 + i][2]};
            // Checks all four sides, so a step that went to a second side or was split between
            // them would show.
            EXPECT_EQ(amount(n, syrup), c.levels[i] + (i == c.target ? 16u : 0u)) << "side " << i;
        }
        EXPECT_EQ(amount(p, syrup), c.target >= 0 ? 48u : 64u);
    }
}

// A liquid that moved wakes its liquid neighbours where they lie, in its own
// chunk or across a chunk face, and spreads into the low side it found there.
TEST_F(PhysLiquid, AMoveWakesTheNeighboursWhereTheyLie)
{
    ASSERT_NE(chunk_store_put(store, chunk_create(1, 0, 0)), nullptr);
    // The first position has all its neighbours in one chunk; at x 63 the +x neighbour is cell 64
    // in the next chunk, which is loaded above.
    for (pos_t p : {pos_t{10, 10, 10}, pos_t{63, 44, 2}}) {
        SCOPED_TRACE("at x " + std::to_string(p.x));
        stone({p.x, p.y - 1, p.z});
        put(p, syrup, L, 64);
        const pos_t low{p.x - 1, p.y, p.z};
        const pos_t sides[] = {{p.x + 1, p.y, p.z}, {p.x, p.y, p.z - 1}, {p.x, p.y, p.z + 1}};
        stone({low.x, low.y - 1, low.z});
        put(low, content.ids.air, G, 256);
        for (pos_t n : sides) {
            stone({n.x, n.y - 1, n.z});
            put(n, syrup, L, 64);
            // Clears what placing the cells may have left behind, so a motion tier found after the
            // step must come from the move itself.
            chunk_store_dynamics_clear(store, n.x, n.y, n.z);
        }
        step(p);
        EXPECT_EQ(amount(low, syrup), 16u);
        EXPECT_EQ(amount(p, syrup), 48u);
        for (pos_t n : sides)
            EXPECT_TRUE(tiers(n) & CHUNK_TIER_MOTION) << n.x << "," << n.y << "," << n.z;
    }
}

// The three loaded sides are exactly 32 lower and would each accept a step. The missing side
// counts as the lowest and can take nothing, and the rule does not turn to the next best, so no
// liquid moves at the edge of the loaded world.
TEST_F(PhysLiquid, LowestSideInAnUnloadedChunkStopsTheSpread)
{
    pos_t p{63, 44, 2}; // +x is in a chunk that is not loaded
    stone({63, 43, 2});
    put(p, syrup, L, 64);
    for (pos_t n : {pos_t{62, 44, 2}, pos_t{63, 44, 1}, pos_t{63, 44, 3}}) {
        stone({n.x, n.y - 1, n.z});
        put(n, syrup, L, 32);
    }
    step(p);
    EXPECT_EQ(amount(p, syrup), 64u);
    for (pos_t n : {pos_t{62, 44, 2}, pos_t{63, 44, 1}, pos_t{63, 44, 3}})
        EXPECT_EQ(amount(n, syrup), 32u);
}

// Two liquids trade a step of 16 units when the lower one is lighter by enough. Stone on the sides
// and below leaves the exchange as the only move open to the lower cell.
TEST_F(PhysLiquid, LighterLiquidRisesThroughDenserAbove)
{
    struct case_t {
        const char *name;
        // Chooses the liquid above: 0 for syrup, 1 for oil_close.
        uint16_t above;    // the dense liquid above
        uint16_t top;      // its fill
        bool exchanges;
    } cases[] = {
        {"under a full cell", 0, 256, true},
        {"under a part cell whose bottom slot is denser", 0, 128, true},
        {"denser by only 0.005", 1, 256, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pos_t p{10, 10, 10}, a{10, 11, 10};
        floor_at(p);
        stone({10, 9, 10});
        for (int i = 2; i < 6; i++)
            stone({p.x + PHYS_NEIGHBOURS[i][0], p.y, p.z + PHYS_NEIGHBOURS[i][2]});
        uint16_t light = oil;
        uint16_t dense = c.above == 0 ? syrup : oil_close;
        put(p, light, L, 256);
        put(a, dense, L, c.top);
        // Only the upper cell is warmed, so that heat found below afterwards must have come down
        // with the sinking liquid.
        ASSERT_TRUE(chunk_store_dynamics_wake(store, a.x, a.y, a.z, 4.0f, 0, CHUNK_TIER_MOTION));
        step(p);
        uint32_t moved = c.exchanges ? 16u : 0u;
        // The two fills do not change, as 16 units go each way: a full cell of oil becomes 240 oil
        // and 16 syrup.
        EXPECT_EQ(amount(p, light), 256u - moved);
        EXPECT_EQ(amount(p, dense), moved);
        EXPECT_EQ(amount(a, light), moved);
        EXPECT_EQ(amount(a, dense), c.top - moved);
        if (c.exchanges) {
            chunk_dynamics_t e{};
            ASSERT_TRUE(chunk_store_dynamics_get(store, p.x, p.y, p.z, &e));
            EXPECT_GT(e.delta, 0.0f) << "the warm sinking matter brings its heat";
            ASSERT_TRUE(chunk_store_dynamics_get(store, a.x, a.y, a.z, &e));
            // The upper cell cools below +4 K because colder oil took the place of warm syrup, but
            // it stays above 0 since most of its matter is unchanged.
            EXPECT_LT(e.delta, 4.0f);
            EXPECT_GT(e.delta, 0.0f);
        }
    }
}

// A push takes whole steps, so 40 offered units give 32. The incoming heat is shared by everything
// in the cell, and the tiers follow from the offset: 0.2 K wakes motion alone, 1 K also heat.
TEST_F(PhysLiquid, PushMixesHeatAndWakesByTheTransferRule)
{
    struct case_t {
        float delta;
        uint8_t tiers;
    } cases[] = {{0.2f, CHUNK_TIER_MOTION}, {1.0f, CHUNK_TIER_MOTION | CHUNK_TIER_HEAT}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.delta);
        pos_t p{5, 5, 5};
        put(p, content.ids.air, G, 256);
        // The earlier case leaves heat and tiers in this cell, and putting air back does not
        // remove them.
        chunk_store_dynamics_clear(store, p.x, p.y, p.z);
        EXPECT_EQ(phys_push_layer(store, &params, p.x, p.y, p.z, syrup, L, 40, c.delta, nullptr, nullptr), 32);
        chunk_dynamics_t e{};
        ASSERT_TRUE(chunk_store_dynamics_get(store, p.x, p.y, p.z, &e));
        // The heat brought in now warms the air left in the cell as well.
        const float brought = c.delta * physics_run_heat_capacity(syrup, L, 32);
        // Compares heat rather than temperature: offset times the capacity of the whole cell must
        // equal what the 32 units brought in.
        EXPECT_NEAR(e.delta * physics_cell_heat_capacity(store, &params, p.x, p.y, p.z), brought, brought * 1e-5);
        EXPECT_LT(e.delta, c.delta);
        // The remaining air shares the heat, so the offset ends slightly below the incoming one,
        // but air holds so little that the loss stays under one percent.
        EXPECT_GT(e.delta, 0.99f * c.delta);
        EXPECT_EQ(e.tiers, c.tiers);
    }
    // Half of equal matter at +2 K into matter at 0 K gives +1 K, a little
    // under for the air above that shares the heat.
    pos_t q{7, 5, 5};
    put(q, syrup, L, 32);
    EXPECT_EQ(phys_push_layer(store, &params, q.x, q.y, q.z, syrup, L, 32, 2.0f, nullptr, nullptr), 32);
    EXPECT_NEAR(phys_cell_delta(store, q.x, q.y, q.z), 1.0f, 2e-3);
    EXPECT_NEAR(phys_cell_delta(store, q.x, q.y, q.z) * physics_cell_heat_capacity(store, &params, q.x, q.y, q.z),
                2.0f * physics_run_heat_capacity(syrup, L, 32), 2.0f * physics_run_heat_capacity(syrup, L, 32) * 1e-5);
    EXPECT_EQ(amount(q, syrup), 64u);
    // With no units offered, nothing is taken, whatever temperature is given.
    EXPECT_EQ(phys_push_layer(store, &params, q.x, q.y, q.z, syrup, L, 0, 2.0f, nullptr, nullptr), 0);
}

// The push must judge room by the matter in the cell, not by the block word alone. The medium
// counts as room even when its word is full, and matter in the strata takes room away even when
// the lowest layer is only half high.
TEST_F(PhysLiquid, PushTakesWhatRoomTheCellHasWhateverFillsIt)
{
    // A whole block of the medium is empty room; a whole block of matter, or
    // matter filled up by strata, is none.
    struct case_t {
        const char *name;
        uint16_t id;
        uint8_t phase;
        uint16_t top;
        std::vector<chunk_stratum_t> strata;
        uint16_t taken;
    } cases[] = {
        {"air block", content.ids.air, G, 256, {}, 32},
        {"stone block", content.ids.stone, S, 256, {}, 0},
        {"syrup block", syrup, L, 256, {}, 0},
        {"oil block", oil, L, 256, {}, 0},
        {"oil under syrup to the top", oil, L, 128, {{syrup, 256, L}}, 0},
        {"oil under air", oil, L, 128, {{content.ids.air, 256, G}}, 32},
        {"syrup nearly full", syrup, L, 240, {}, 16},
    };
    int32_t x = 4;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const pos_t p{x, 6, 6};
        x += 2;
        put(p, c.id, c.phase, c.top, c.strata);
        // Kept as text before the push, so that a refused push can be shown to leave the layers
        // exactly as they were.
        const std::string before = runs_of(p);
        EXPECT_EQ(phys_push_layer(store, &params, p.x, p.y, p.z, syrup, L, 32, 0.0f, nullptr, nullptr), c.taken);
        // Syrup nearly full accepts 16 of the 32 units, as 240 + 16 = 256. A push may thus be
        // taken in part, and the caller has to go by the returned number.
        if (c.taken == 0)
            EXPECT_EQ(runs_of(p), before);
        else
            EXPECT_EQ(amount(p, syrup), (c.id == syrup ? c.top : 0u) + c.taken);
    }
}

TEST_F(PhysLiquid, MovesKeepTheHeatOfTheAirTheyDisplaceOrLetIn)
{
    // Warm liquid in part-filled cells: the air that a move pushes out of a
    // cell or lets into it trades no heat, so the world's heat (air in the
    // cells included) changes by exactly what a bare push brings in.
    const float warm = 4.0f;
    auto wake = [&](pos_t p, float delta) {
        ASSERT_TRUE(chunk_store_dynamics_wake(store, p.x, p.y, p.z, delta, 0, CHUNK_TIER_MOTION | CHUNK_TIER_HEAT));
    };
    // Closes the four sides and lays the floor, so that a case reopens just the one way it means
    // to test.
    auto walled = [&](pos_t p) {
        floor_at(p);
        for (int i = 2; i < 6; i++)
            stone({p.x + PHYS_NEIGHBOURS[i][0], p.y, p.z + PHYS_NEIGHBOURS[i][2]});
    };
    struct case_t {
        const char *name;
        std::function<void()> build;
        // Runs the move and returns the heat it adds to the world. A step only shifts heat between
        // cells and returns 0; a bare push has no giving cell, so its heat is new.
        std::function<double()> move; // the heat a bare push brings in (J)
        pos_t to;                    // the receiving cell
        uint32_t syrup_after;        // syrup units it then holds
    } cases[] = {
        {"fall into air",
         [&] {
             put({4, 10, 4}, syrup, L, 64);
             put({4, 9, 4}, content.ids.air, G, 256);
             wake({4, 10, 4}, warm);
         },
         [&] {
             step({4, 10, 4});
             return 0.0;
         },
         {4, 9, 4}, 16},
        {"spread into a lower side",
         [&] {
             pos_t p{8, 10, 8};
             walled(p);
             // Comes after the walls and replaces the stone at -x, making it the only side into
             // which the liquid can spread.
             put({7, 10, 8}, content.ids.air, G, 256);
             put(p, syrup, L, 64);
             wake(p, warm);
         },
         [&] {
             step({8, 10, 8});
             return 0.0;
         },
         {7, 10, 8}, 16},
        {"exchange with denser liquid above",
         [&] {
             pos_t p{12, 10, 12};
             walled(p);
             put(p, oil, L, 128);
             // Only 16 of these 32 units sink, in exchange for 16 units of the oil below, so the
             // lower cell ends with 16 syrup.
             put({12, 11, 12}, syrup, L, 32);
             wake({12, 11, 12}, warm);
         },
         [&] {
             step({12, 10, 12});
             return 0.0;
         },
         {12, 10, 12}, 16},
        {"drip out of sideways layers",
         [&] {
             // Orientation 1 lays the layers on their side, so the syrup can reach the open cell
             // below even though sand shares the cell.
             put({16, 10, 16}, syrup, L, 64, {{content.ids.sand, 256, S}}, 1);
             put({16, 9, 16}, content.ids.air, G, 256);
             wake({16, 10, 16}, warm);
         },
         [&] {
             step({16, 10, 16});
             return 0.0;
         },
         {16, 9, 16}, 16},
        {"bare push into a part-filled warm cell",
         [&] {
             put({20, 10, 20}, syrup, L, 32);
             wake({20, 10, 20}, 1.0f);
         },
         [&] {
             EXPECT_EQ(phys_push_layer(store, &params, 20, 10, 20, syrup, L, 32, warm, nullptr, nullptr), 32);
             // The heat brought in is the offset of +4 K times the capacity of the 32 pushed
             // units. The +1 K already in the cell is part of the sum taken before the move.
             return (double)warm * physics_run_heat_capacity(syrup, L, 32);
         },
         {20, 10, 20}, 64},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.build();
        // Measured after the build, because placing and warming the cells changes the total. Cells
        // left by earlier cases are in both sums and cancel out.
        const double before = phys_energy_sum(store, &params).total();
        const double brought = c.move();
        const double after = phys_energy_sum(store, &params).total();
        // A move that did not happen would also conserve heat, so the balance means something only
        // together with this check.
        EXPECT_EQ(amount(c.to, syrup), c.syrup_after) << "the move took place";
        EXPECT_GT(phys_cell_delta(store, c.to.x, c.to.y, c.to.z), 0.0f) << "heat went along";
        // Float deltas over cells of some 1e6 J/K: rounding stays near 1e-7
        // of the heat; the air's share that went astray was 1e-4 and more.
        EXPECT_NEAR(after - before, brought, 2e-6 * std::fabs(after));
    }
}

// The frozen status stops a cell's own steps, both liquid and gas, puts it to sleep, and makes it
// refuse pushes, although 192 of its 256 units are free.
TEST_F(PhysLiquid, FlowFrozenCellNeitherGivesNorTakes)
{
    pos_t p{10, 10, 10}, b{10, 9, 10};
    put(p, syrup, L, 64);
    put(b, content.ids.air, G, 256);
    cell_gas_species_t steam{content.ids.water, 32};
    ASSERT_TRUE(chunk_store_gas_set(store, p.x, p.y, p.z, &steam, 1));
    ASSERT_TRUE(chunk_store_status_set(store, p.x, p.y, p.z, {content.ids.frozen, 0, 8.0f}));
    // Motion and gas are both woken, so the untouched steam shows that the freeze held the gas
    // back, not that its tier was asleep.
    ASSERT_TRUE(chunk_store_dynamics_wake(store, p.x, p.y, p.z, 0, 0, CHUNK_TIER_MOTION | CHUNK_TIER_GAS));
    step(p);
    EXPECT_EQ(amount(p, syrup), 64u);
    EXPECT_EQ(amount(b, syrup), 0u);
    cell_gas_t gas{};
    ASSERT_TRUE(chunk_store_gas_get(store, p.x, p.y, p.z, &gas));
    EXPECT_EQ(gas.species[0].amount, 32) << "its gas step is skipped";
    EXPECT_EQ(tiers(p), 0);
    EXPECT_EQ(phys_push_layer(store, &params, p.x, p.y, p.z, syrup, L, 32, 0.0f, nullptr, nullptr), 0);
}

// An awake cell of plain medium has nothing to do and goes to sleep at once. If its stored form
// differs from the empty state it is rewritten, and that change keeps it awake for another step.
TEST_F(PhysLiquid, AwakeMediumCellsSettleUnlessTheyHoldMore)
{
    // The integrity bits are masked out on both sides of the comparison, since they may differ
    // between two cells that are equally empty.
    const uint64_t empty = phys_empty_state(&params) & BLOCK_WORD_INTEGRITY_CLEAR;
    struct case_t {
        const char *what;
        uint16_t top;
        std::vector<chunk_stratum_t> strata;
        bool frozen;
        bool awake;          // MOTION still set after one step
        uint32_t below;      // syrup that reached the cell below
        bool empty_after;    // the word is the medium's empty state after
    };
    const case_t cases[] = {
        {"open medium", 256, {}, false, false, 0, true},
        {"open medium, flow-frozen", 256, {}, true, false, 0, true},
        {"part-filled medium: rewritten as the empty state", 128, {}, false, true, 0, true},
        {"strata hidden under a full medium word: rewritten without them", 256, {{syrup, 256, L}}, false, true, 0,
         true},
        {"medium under a syrup layer: the layer falls", 128, {{syrup, 192, L}}, false, true, 16, false},
    };
    int32_t x = 2;
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        const pos_t p{x, 10, 4}, b{x, 9, 4};
        x += 3;
        put(p, content.ids.air, G, c.top, c.strata);
        if (c.frozen) {
            ASSERT_TRUE(chunk_store_status_set(store, p.x, p.y, p.z, {content.ids.frozen, 0, 8.0f}));
        }
        ASSERT_TRUE(chunk_store_dynamics_wake(store, p.x, p.y, p.z, 0, 0, CHUNK_TIER_MOTION));
        step(p);
        EXPECT_EQ((tiers(p) & CHUNK_TIER_MOTION) != 0, c.awake);
        EXPECT_EQ(amount(b, syrup), c.below);
        EXPECT_EQ((chunk_store_block_get(store, p.x, p.y, p.z) & BLOCK_WORD_INTEGRITY_CLEAR) == empty, c.empty_after)
            << runs_of(p);
        if (c.below) {
            // Syrup from 128 to 192 is 64 units; one step falls and 48 remain. The medium beneath
            // it in the same cell does not hold it up.
            EXPECT_EQ(amount(p, syrup), 64u - c.below);
        }
    }
}

// With orientation 1 the liquid leaves the cell in steps of 16 although sand lies beside it, and
// medium fills the space it gives up.
TEST_F(PhysLiquid, SidewaysLayersDripIntoTheCellBelow)
{
    pos_t p{10, 10, 10}, b{10, 9, 10};
    put(p, syrup, L, 64, {{content.ids.sand, 256, S}}, 1);
    put(b, content.ids.air, G, 256);
    step(p);
    EXPECT_EQ(amount(b, syrup), 16u);
    // The sand keeps its 192 units and its place. The freed 16 units become a layer of air between
    // syrup and sand, so the tops 48, 64 and 256 still add up to a full cell.
    EXPECT_EQ(runs_of(p), std::to_string(syrup) + ":48:1 " + std::to_string(content.ids.air) + ":16:2 " +
                              std::to_string(content.ids.sand) + ":192:0 ");
    // Three more steps of 16 empty the 48 units that were left, bringing the cell below to 64.
    for (int i = 0; i < 3; i++)
        step(p);
    EXPECT_EQ(amount(b, syrup), 64u);
    EXPECT_EQ(amount(p, syrup), 0u);
    EXPECT_EQ(amount(p, content.ids.sand), 192u);
    EXPECT_EQ(amount(p, content.ids.air), 64u) << "medium where the liquid was";
}

} // namespace
