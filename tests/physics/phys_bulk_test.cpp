// Bulk liquid bodies: which cells take part, the flood with its size limits,
// exclusions, reach and frontier, the resting-level solver, the parameter
// cache and the body report.
#include "physics/phys_bulk.h"

#include <gtest/gtest.h>

#include <vector>

#include "content/blocks.h"
#include "physics/phys_runs.h"
#include "world/chunk_cells.h"
#include "tests/support/world_content_fixture.h"

namespace {

testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// Gives each test a fresh store with one loaded chunk. The flood and the solver leave their
// results in the tables behind phys_bulk_tables(), which are shared and not part of the store, so
// a test has to read indices, edges and targets before it starts the next flood.
class PhysBulk : public world_content_test_t {
protected:
    chunk_store_t *store = nullptr;
    physics_params_t params{};
    uint16_t water = 0, stone = 0;
    // The base class runs first because the block ids come from its loaded content. The medium is
    // set after the call that fills the params.
    void SetUp() override
    {
        world_content_test_t::SetUp();
        water = content.ids.water;
        stone = content.ids.stone;
        store = chunk_store_create();
        ASSERT_NE(chunk_store_put(store, chunk_create(0, 0, 0)), nullptr);
        physics_params_from_dimension(nullptr, &params);
        params.medium = content.ids.air;
    }
    // The reverse of SetUp: the store goes while the content its blocks refer to is still loaded.
    void TearDown() override
    {
        chunk_store_destroy(store);
        world_content_test_t::TearDown();
    }
    // A failed ASSERT in a helper returns from the helper and not from the test, so the test is
    // marked as failed but runs on. The same holds for liquid().
    void load(int32_t cx, int32_t cy, int32_t cz) { ASSERT_NE(chunk_store_put(store, chunk_create(cx, cy, cz)), nullptr); }
    void liquid(int32_t x, int32_t y, int32_t z, uint16_t units)
    {
        ASSERT_TRUE(chunk_store_block_set(store, x, y, z, block_word_make(water, 0, 0, PHYS_PHASE_LIQUID, units)));
    }
    // Thickness 0 stands for the whole block. The result is not checked because box() may reach
    // into a chunk that is not loaded, where the wall is simply left out.
    void rock(int32_t x, int32_t y, int32_t z) { chunk_store_block_set(store, x, y, z, block_word_make(stone, 0, 0, 0, 0)); }
    // A stone box around the cells x0..x1, y0..y1, z0..z1 (floor, walls, lid).
    void box(int32_t x0, int32_t y0, int32_t z0, int32_t x1, int32_t y1, int32_t z1)
    {
        // Walks one cell beyond the given range on each side and skips the inside, so a box can be
        // built around water that is already there.
        for (int32_t x = x0 - 1; x <= x1 + 1; x++)
            for (int32_t y = y0 - 1; y <= y1 + 1; y++)
                for (int32_t z = z0 - 1; z <= z1 + 1; z++)
                    if (x < x0 || x > x1 || y < y0 || y > y1 || z < z0 || z > z1) rock(x, y, z);
    }
    // The target is meaningful once _bulk_solve has run on the last flood. A cell outside the body
    // has index -1; that is recorded as a failure and 0 is returned, so the table is not read out
    // of bounds. EXPECT is used because ASSERT cannot return from a function with a result.
    uint16_t target_of(int32_t x, int32_t y, int32_t z)
    {
        int32_t e = phys_bulk_index_of(x, y, z);
        EXPECT_GE(e, 0);
        return e >= 0 ? phys_bulk_tables()->target[e] : 0;
    }
};

// have and cap are compared for cells that take part; in the other cases their zeros are fillers.
struct holds_case_t {
    const char *name;
    int what; // 0 empty, 1 water 100, 2 water 100 over sand 100, 3 stone slab, 4 fern, 5 frozen water, 6 stone
    bool takes_part;
    uint16_t have, cap;
};

// The capacity is what other matter leaves free, rounded down to whole layers of 16 units: over
// 100 units of sand 156 remain, which is 9 layers or 144. Whole stone takes part with no room at
// all, while shaped, modeled and frozen cells are refused.
TEST_F(PhysBulk, WhichCellsTakePartAndWhatTheyHold)
{
    const holds_case_t cases[] = {
        {"empty", 0, true, 0, 256},
        {"part water", 1, true, 100, 256},
        {"water over sand", 2, true, 100, 144},
        {"shaped block", 3, false, 0, 0},
        {"modeled block", 4, false, 0, 0},
        {"phase-frozen water", 5, false, 0, 0},
        {"whole stone", 6, true, 0, 0},
    };
    int32_t x = 1;
    for (const holds_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        switch (c.what) {
        case 1: liquid(x, 1, 1, 100); break;
        case 2: {
            // Runs are listed from the bottom up: 100 units of solid sand, then 100 of liquid
            // water on top.
            phys_run_t runs[] = {{content.ids.sand, 100, 0}, {water, 100, 1}};
            ASSERT_TRUE(phys_cell_write_runs(store, &params, x, 1, 1, runs, 2));
            break;
        }
        case 3: chunk_store_block_set(store, x, 1, 1, block_word_make(stone, (uint8_t)content.ids.slab, 0, 0, 0)); break;
        case 4: chunk_store_block_set(store, x, 1, 1, block_word_make(content.ids.fern, 0, 0, 0, 0)); break;
        case 5:
            liquid(x, 1, 1, 100);
            // The block word still says liquid water; the status alone has to keep the cell out.
            ASSERT_TRUE(chunk_store_status_set(store, x, 1, 1, status_entry_t{content.ids.frozen, 0, 4.0f}));
            break;
        case 6: rock(x, 1, 1); break;
        default: break;
        }
        // 99 appears in no expected result, so an output left unwritten is noticed.
        uint16_t have = 99, cap = 99;
        EXPECT_EQ(_bulk_cell_holds(store, &params, x, 1, 1, water, PHYS_PHASE_LIQUID, &have, &cap), c.takes_part);
        if (c.takes_part) {
            EXPECT_EQ(have, c.have);
            EXPECT_EQ(cap, c.cap);
        }
        x += 2;
    }
}

TEST_F(PhysBulk, StartWithoutTheMatterFailsAndAnEnclosedCellIsABodyOfOne)
{
    phys_bulk_body_t body;
    // A flood has to start in a cell that holds the matter. First the cell is empty, then it is
    // stone, and both are refused.
    EXPECT_FALSE(phys_bulk_flood(store, &params, 5, 5, 5, water, PHYS_PHASE_LIQUID, 1, 1, 0, &body));
    rock(5, 5, 5);
    EXPECT_FALSE(phys_bulk_flood(store, &params, 5, 5, 5, water, PHYS_PHASE_LIQUID, 1, 1, 0, &body));

    // Floor and four sides are stone while the cell above stays open. That open cell must not join
    // as room, so the report still counts one cell.
    rock(5, 4, 5);
    rock(4, 5, 5);
    rock(6, 5, 5);
    rock(5, 5, 4);
    rock(5, 5, 6);
    liquid(5, 5, 5, 256);
    physics_bulk_body_info_t info;
    ASSERT_TRUE(physics_bulk_body(store, &params, 5, 5, 5, &info));
    EXPECT_EQ(info.block, water);
    EXPECT_EQ(info.phase, PHYS_PHASE_LIQUID);
    EXPECT_EQ(info.cells, 1u);
    EXPECT_EQ(info.members, 1u);
    EXPECT_EQ(info.excluded, 0u);
    EXPECT_TRUE(info.solved);
    EXPECT_EQ(info.volume, 256);
    EXPECT_EQ(info.surface_y, 6); // full: the surface lies above it
    EXPECT_FALSE(info.frontier_open);
}

TEST_F(PhysBulk, ABigPoolStopsAtTheMatterLimitWithItsFrontierMarked)
{
    // Chunks are 64 cells wide, so a pool of 70 by 100 cells needs three more of them beside the
    // one from SetUp.
    load(1, 0, 0);
    load(0, 0, 1);
    load(1, 0, 1);
    for (int32_t x = 0; x < 70; x++)
        for (int32_t z = 0; z < 100; z++) liquid(x, 1, z, 256); // 7000 cells
    phys_bulk_body_t body;
    ASSERT_TRUE(phys_bulk_flood(store, &params, 0, 1, 0, water, PHYS_PHASE_LIQUID, 0, 1, 0, &body));
    // Entries and members are equal because no cell of this pool is excluded; the flood ended on
    // the limit and not for lack of water.
    EXPECT_EQ(body.entries, PHYS_BULK_MATTER);
    EXPECT_EQ(body.members, PHYS_BULK_MATTER);
    EXPECT_TRUE(body.frontier_open);
    const phys_bulk_tables_t *t = phys_bulk_tables();
    uint32_t edges = 0;
    for (uint32_t i = 0; i < body.entries; i++) {
        if (!t->edge[i]) continue;
        edges++;
        // An edge entry has a water neighbour that the flood left out, or one
        // in a chunk that is not loaded.
        bool left_out = false;
        // A neighbour counts as left out when it lies within the pool but has no index. Along x =
        // 0 and z = 0 the neighbours fall into chunks that were never loaded, which makes those
        // cells edges too.
        for (const auto &d : PHYS_NEIGHBOURS) {
            int32_t nx = t->cell[i][0] + d[0], ny = t->cell[i][1] + d[1], nz = t->cell[i][2] + d[2];
            if (ny == 1 && nx >= 0 && nx < 70 && nz >= 0 && nz < 100 && phys_bulk_index_of(nx, ny, nz) < 0)
                left_out = true;
            if (!chunk_store_cell_loaded(store, nx, ny, nz)) left_out = true;
        }
        EXPECT_TRUE(left_out) << i;
    }
    // Without an edge entry the loop above would have checked nothing.
    EXPECT_GT(edges, 0u);
    // Reaching the limit does not void the memo: the start cell is still known as a member.
    EXPECT_TRUE(g_bulk_memo);
    EXPECT_TRUE(phys_bulk_memo_member(0, 1, 0));
}

TEST_F(PhysBulk, AnUnloadedNeighbourChunkOpensTheFrontier)
{
    box(62, 1, 1, 63, 1, 1); // the +x wall lands in the unloaded chunk and is skipped
    liquid(62, 1, 1, 256);
    liquid(63, 1, 1, 256);
    phys_bulk_body_t body;
    ASSERT_TRUE(phys_bulk_flood(store, &params, 62, 1, 1, water, PHYS_PHASE_LIQUID, 1, 1, 0, &body));
    EXPECT_EQ(body.entries, 2u);
    EXPECT_TRUE(body.frontier_open);
    // Entry 0 is the start cell at x = 62, whose neighbours are all loaded. The edge mark belongs
    // to x = 63, the cell that touches the unloaded chunk.
    EXPECT_FALSE(phys_bulk_tables()->edge[0]);
    EXPECT_TRUE(phys_bulk_tables()->edge[phys_bulk_index_of(63, 1, 1)]);
}

// dx and dy count from the cell (2, 2, z) where the flood starts. A have of 0 marks a cell that
// joins as room.
struct solve_cell_t {
    int32_t dx, dy;
    uint16_t have, target;
};
// surface_dy counts from y = 2. For an unsolved case the surface, total and targets are not
// compared.
struct solve_case_t {
    const char *name;
    std::vector<solve_cell_t> cells;
    bool solved;
    int32_t surface_dy;
    int64_t total;
};

// The solver moves whole layers of 16 units from the bottom up. 200 + 40 is 240 or 15 layers: 7
// for each cell, and the odd one goes to the fuller, giving 128 and 112. Three cells of 100 make
// 300, which is no multiple of 16, so there is no solution. When a level is exactly full, the
// surface is the level above.
TEST_F(PhysBulk, SolverLevelsInWholeLayers)
{
    const solve_case_t cases[] = {
        {"three at one level, 100 each", {{0, 0, 100, 0}, {1, 0, 100, 0}, {2, 0, 100, 0}}, false, 0, 300},
        {"200 and 40 side by side", {{0, 0, 40, 112}, {1, 0, 200, 128}}, true, 0, 240},
        {"256 under 64", {{0, 0, 256, 256}, {0, 1, 64, 64}}, true, 1, 320},
        {"64 under 256 (inverted)", {{0, 0, 64, 256}, {0, 1, 256, 64}}, true, 1, 320},
        {"16 units over four cells", {{0, 0, 16, 16}, {1, 0, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}}, true, 0, 16},
        {"three full in a row", {{0, 0, 256, 256}, {1, 0, 256, 256}, {2, 0, 256, 256}}, true, 1, 768},
    };
    int32_t z = 2;
    for (const solve_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        for (const solve_cell_t &s : c.cells)
            if (s.have) liquid(2 + s.dx, 2 + s.dy, z, s.have);
        phys_bulk_body_t body;
        // Without spread: only the matter, whatever room lies around.
        ASSERT_TRUE(phys_bulk_flood(store, &params, 2, 2, z, water, PHYS_PHASE_LIQUID, 0, 1, 0, &body));
        // Cells holding nothing join as room when they are listed in the case.
        uint32_t empty = 0;
        for (const solve_cell_t &s : c.cells) empty += s.have == 0;
        if (empty) {
            // The walls limit the room to the cells listed in the case, so the entry count below
            // can match. The water placed before stays, as box() leaves its inside alone.
            box(2, 2, z, 2 + (int32_t)c.cells.size() - 1, 2, z);
            ASSERT_TRUE(phys_bulk_flood(store, &params, 2, 2, z, water, PHYS_PHASE_LIQUID, 1, 1, 0, &body));
        }
        ASSERT_EQ(body.entries, c.cells.size());
        // Start values that no case expects, so a surface or total left unwritten shows up.
        int32_t surface = -99;
        int64_t total = -1;
        EXPECT_EQ(_bulk_solve(&body, &surface, &total), c.solved);
        if (c.solved) {
            EXPECT_EQ(surface, 2 + c.surface_dy);
            EXPECT_EQ(total, c.total);
            for (const solve_cell_t &s : c.cells) EXPECT_EQ(target_of(2 + s.dx, 2 + s.dy, z), s.target) << s.dx << "," << s.dy;
        }
        // Four cells apart, the stone around one case at z - 1 to z + 1 does not touch the water
        // of the next.
        z += 4;
    }
    // The last solve's surface figures, as the levelling report reads them.
    EXPECT_EQ(phys_bulk_tables()->dbg_surface_y, 3);
    EXPECT_EQ(phys_bulk_tables()->dbg_sc, 0u);
    EXPECT_EQ(phys_bulk_tables()->dbg_rem, 0);
}

TEST_F(PhysBulk, SurfaceOverUnevenOtherMatterEvensOutWholeHeights)
{
    // Two cells side by side: a floor of sand under the water of the first,
    // none under the second. The surface layers go to the lower cell first,
    // so the cells end as even as whole layers allow; the layer left over
    // goes to the cell holding more.
    struct case_t {
        const char *name;
        // Second case: 64 + 32 is 6 layers. Two raise the water of the open cell to the height of
        // the sand, and the other four are split evenly, giving 32 and 64. Third case: of 5 layers
        // two go to the open cell, each cell gets one more, and the last goes to the first cell,
        // which held 48 against 32. In the first case all 6 layers stay below the sand's height of
        // 128.
        uint16_t floor, have_a, have_b, target_a, target_b;
    } cases[] = {{"floor 128, 48 + 48", 128, 48, 48, 0, 96},
                 {"floor 32, 64 + 32", 32, 64, 32, 32, 64},
                 {"floor 32, 48 + 32, one layer over", 32, 48, 32, 32, 48}};
    const uint16_t sand = content.ids.sand;
    int32_t z = 2;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(chunk_store_block_set(store, 2, 2, z, block_word_make(sand, 0, 0, PHYS_PHASE_SOLID, c.floor)));
        // The stratum stores the height of its top and not its thickness, so the water's units are
        // added to the floor's.
        const chunk_stratum_t on_top[1] = {{water, (uint16_t)(c.floor + c.have_a), PHYS_PHASE_LIQUID}};
        ASSERT_TRUE(chunk_store_strata_set(store, 2, 2, z, on_top, 1));
        liquid(3, 2, z, c.have_b);
        phys_bulk_body_t body;
        ASSERT_TRUE(phys_bulk_flood(store, &params, 2, 2, z, water, PHYS_PHASE_LIQUID, 0, 1, 0, &body));
        ASSERT_EQ(body.entries, 2u);
        // Both outputs may be null when the targets are all that is wanted.
        ASSERT_TRUE(_bulk_solve(&body, nullptr, nullptr));
        EXPECT_EQ(target_of(2, 2, z), c.target_a);
        EXPECT_EQ(target_of(3, 2, z), c.target_b);
        z += 4;
    }
}

TEST_F(PhysBulk, ACellBankingLatentHeatIsExcludedWithItsNeighbours)
{
    for (int32_t x = 1; x <= 5; x++) liquid(x, 1, 1, 256);
    ASSERT_TRUE(chunk_store_dynamics_wake(store, 3, 1, 1, 0.0f, 0.0f, CHUNK_TIER_HEAT));
    ASSERT_TRUE(chunk_store_dynamics_set_latent(store, 3, 1, 1, 500.0f));
    // A cold but quiet awake cell stays a member.
    ASSERT_TRUE(chunk_store_dynamics_wake(store, 5, 1, 1, 0.4f, 0.0f, CHUNK_TIER_HEAT));
    phys_bulk_body_t body;
    // Excluded cells are still walked through and counted as entries, otherwise the flood would
    // not get past x = 3 to reach x = 5. Of the 5 entries x = 2, 3 and 4 are excluded, which
    // leaves 2 members.
    ASSERT_TRUE(phys_bulk_flood(store, &params, 1, 1, 1, water, PHYS_PHASE_LIQUID, 0, 1, 0, &body));
    EXPECT_EQ(body.entries, 5u);
    EXPECT_EQ(body.members, 2u);
    EXPECT_TRUE(phys_bulk_memo_member(1, 1, 1));
    EXPECT_TRUE(phys_bulk_memo_member(5, 1, 1));
    for (int32_t x = 2; x <= 4; x++) EXPECT_FALSE(phys_bulk_memo_member(x, 1, 1)) << x;
    // Entries are numbered in the order the flood finds them, so from x = 1 the excluded cell at x
    // = 3 has index 2.
    EXPECT_EQ(phys_bulk_index_of(3, 1, 1), 2);
}

TEST_F(PhysBulk, ReachLimitsTheRoomAndMarksTheFrontier)
{
    box(1, 1, 1, 10, 1, 1); // a corridor one cell wide
    liquid(1, 1, 1, 256);
    phys_bulk_body_t body;
    // A reach of 3 from x = 1 ends at x = 4: the start and three cells of room. More room follows
    // behind it, so the last cell is marked as an edge.
    ASSERT_TRUE(phys_bulk_flood(store, &params, 1, 1, 1, water, PHYS_PHASE_LIQUID, 1, 1, 3, &body));
    EXPECT_EQ(body.entries, 4u);
    EXPECT_GE(phys_bulk_index_of(4, 1, 1), 0);
    EXPECT_EQ(phys_bulk_index_of(5, 1, 1), -1);
    EXPECT_TRUE(body.frontier_open);
    EXPECT_TRUE(phys_bulk_tables()->edge[phys_bulk_index_of(4, 1, 1)]);
    // Unlimited reach: the room is bounded by the matter (256 / 16 + 8 more entries).
    ASSERT_TRUE(phys_bulk_flood(store, &params, 1, 1, 1, water, PHYS_PHASE_LIQUID, 1, 1, 0, &body));
    EXPECT_EQ(body.entries, 10u);
    // The whole corridor is in the body and walled on every side, so nothing is left open.
    EXPECT_FALSE(body.frontier_open);
    int32_t surface;
    ASSERT_TRUE(_bulk_solve(&body, &surface, nullptr));
    for (int32_t x = 1; x <= 10; x++) {
        // One layer goes to each of the 10 cells and 6 are left over. The first goes to x = 1,
        // which held all the water, the others to x = 2 to 6, although 7 to 10 were just as empty.
        uint16_t expect = x <= 6 ? 32 : 16; // 16 layers over 10 cells, the fuller first
        EXPECT_EQ(target_of(x, 1, 1), expect) << x;
    }
}

// The two floods differ in a single argument, the one that picks whether room is taken below the
// body or above it. With room below, the solver lets the full cell drop: the target is 256 at the
// bottom and 0 where the water was.
TEST_F(PhysBulk, UpwardFloodsTakeRoomBelowButNotAboveTheBody)
{
    box(1, 1, 1, 1, 3, 1); // a shaft of three cells, water in the middle
    liquid(1, 2, 1, 256);
    phys_bulk_body_t body;
    ASSERT_TRUE(phys_bulk_flood(store, &params, 1, 2, 1, water, PHYS_PHASE_LIQUID, 1, 1, 0, &body));
    EXPECT_EQ(body.entries, 2u);
    EXPECT_EQ(phys_bulk_index_of(1, 3, 1), -1);
    ASSERT_TRUE(_bulk_solve(&body, nullptr, nullptr));
    EXPECT_EQ(target_of(1, 1, 1), 256);
    EXPECT_EQ(target_of(1, 2, 1), 0);
    // The other way round: room above the body, none below it.
    ASSERT_TRUE(phys_bulk_flood(store, &params, 1, 2, 1, water, PHYS_PHASE_LIQUID, 1, 0, 0, &body));
    EXPECT_EQ(body.entries, 2u);
    EXPECT_GE(phys_bulk_index_of(1, 3, 1), 0);
    EXPECT_EQ(phys_bulk_index_of(1, 1, 1), -1);
}

// Params are cached per chunk column, found by dividing x and z by 64 and rounding down, so z = -5
// and z = -64 both belong to column -1. The returned pointers name places in the cache: once a
// fifth column takes the first place, p[0] points at that column's params.
TEST_F(PhysBulk, ParameterCacheKeepsFourColumnsAndReplacesInTurn)
{
    params.temperature = 290.0f;
    const physics_params_t *p[4];
    for (int32_t i = 0; i < 4; i++) {
        p[i] = phys_bulk_params_at(&params, i * 64 + 3, -5);
        ASSERT_NE(p[i], nullptr);
        EXPECT_EQ(p[i]->temperature, 290.0f);
    }
    EXPECT_EQ(phys_bulk_params_at(&params, 2 * 64 + 60, -64), p[2]); // same column, a hit
    EXPECT_EQ(phys_bulk_params_at(&params, -1, 0), p[0]);            // fifth column: replaces the first copy
    EXPECT_EQ(phys_bulk_tables()->pchunk[0][0], -1);
    EXPECT_EQ(phys_bulk_params_at(&params, 0, 0), p[1]); // the one evicted comes back in the next copy
    // Two replacements have used the first two places, so the fourth column is still cached.
    EXPECT_EQ(phys_bulk_params_at(&params, 3 * 64, -1), p[3]);
    // A flood empties the cache.
    liquid(1, 1, 1, 64);
    phys_bulk_body_t body;
    ASSERT_TRUE(phys_bulk_flood(store, &params, 1, 1, 1, water, PHYS_PHASE_LIQUID, 0, 1, 0, &body));
    // A pointer from phys_bulk_params_at must therefore not be kept across a flood.
    EXPECT_EQ(phys_bulk_tables()->pcount, 0u);
}

// 160 + 256 + 80 is 496 units or 31 layers. The lower level has room for 48, so all the water ends
// there: 10 layers in each of the three cells, and the odd one in the fullest, which gets 176
// against 160.
TEST_F(PhysBulk, ReportOfAPoolAndOfCellsWithoutABody)
{
    box(1, 1, 1, 3, 2, 1);
    liquid(1, 1, 1, 160);
    liquid(2, 1, 1, 256);
    liquid(2, 2, 1, 80);
    physics_bulk_body_info_t info;
    EXPECT_FALSE(physics_bulk_body(store, &params, 1, 2, 1, &info)); // nothing there
    EXPECT_FALSE(physics_bulk_body(nullptr, &params, 1, 1, 1, &info));
    // Water as a gas fills no part of a liquid body, so a cell holding nothing else has none to
    // report.
    cell_gas_species_t steam[] = {{water, 32}};
    ASSERT_TRUE(chunk_store_gas_set(store, 3, 2, 1, steam, 1));
    EXPECT_FALSE(physics_bulk_body(store, &params, 3, 2, 1, &info)); // gas only
    // The steam is taken out again so that the pool is measured with plain room in that corner.
    chunk_store_gas_set(store, 3, 2, 1, nullptr, 0);
    ASSERT_TRUE(physics_bulk_body(store, &params, 1, 1, 1, &info));
    EXPECT_EQ(info.block, water);
    EXPECT_EQ(info.phase, PHYS_PHASE_LIQUID);
    EXPECT_EQ(info.cells, 6u); // three holding water, three of room beside them
    EXPECT_EQ(info.members, 6u);
    EXPECT_EQ(info.volume, 496);
    EXPECT_EQ(info.min_y, 1);
    EXPECT_EQ(info.max_y, 2);
    EXPECT_TRUE(info.solved);
    EXPECT_EQ(info.surface_y, 1); // 31 layers fit the lower level
    EXPECT_EQ(target_of(2, 1, 1), 176);
    EXPECT_EQ(target_of(1, 1, 1), 160);
    EXPECT_EQ(target_of(3, 1, 1), 160);
    EXPECT_EQ(target_of(2, 2, 1), 0);
    // An unsolvable body is still reported, without level or volume.
    liquid(1, 1, 1, 161);
    ASSERT_TRUE(physics_bulk_body(store, &params, 1, 1, 1, &info));
    EXPECT_FALSE(info.solved);
    EXPECT_EQ(info.volume, 0);
    EXPECT_EQ(info.surface_y, 0);
}

} // namespace
