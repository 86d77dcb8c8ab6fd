// Gravity and support: load paths through reach-limited solids, falling
// bodies under gravity and terminal speed, landing, settling, the held body
// limit, and the cell questions of items and the driver.
#include "physics/phys_gravity.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "content/blocks.h"
#include "content/statuses.h"
#include "physics/phys_runs.h"
#include "world/chunk_cells.h"
#include "tests/support/log_capture.h"
#include "tests/support/world_content_fixture.h"

namespace {

// Builds small scenes in a two-chunk store, steps chosen cells through the gravity code and reads
// back block ids, dynamics entries and statuses. Nothing falls by itself: a test must step the
// cell where a body is now, so the falling tests search downward for the moved block between
// steps. The fixture's step starts a new pass each time, and record gathers the reported changes
// in the fixture. The environment declared here is registered during static initialisation, before
// the tests run, and GoogleTest owns the object.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

struct pos_t {
    int32_t x, y, z;
};

struct change_t {
    pos_t p;
    uint32_t kind;
};

// GoogleTest constructs a new fixture for each test, so the store and the change list start empty
// there. Within one test they do not: fresh_store replaces the store but leaves changes and the
// pass state as they were.
class PhysGravity : public world_content_test_t {
public:
    // The build lambdas capture nothing and receive only a fixture pointer, so they reach the
    // content ids through this accessor.
    world_content_t &c() { return content; }
    chunk_store_t *store = nullptr;
    physics_params_t vac{}; // no medium: empty cells are open
    uint16_t brick = 0;     // reach 3
    std::vector<change_t> changes;

    void SetUp() override
    {
        // The definition has to be written before the base SetUp runs, because the id lookup right
        // after it expects the brick to be known already.
        content.write("base/blocks/brick.json",
                      R"({"properties": {"density": {"solid": 1900}, "heat_capacity": 840, "support_reach": 3}})");
        world_content_test_t::SetUp();
        brick = blocks_id_get("base:brick");
        ASSERT_NE(brick, 0);
        store = chunk_store_create();
        for (int32_t cy = 0; cy < 2; cy++)
            ASSERT_NE(chunk_store_put(store, chunk_create(0, cy, 0)), nullptr);
        // With a null dimension the parameters have no medium, so an empty cell neither carries a
        // block nor slows its fall.
        physics_params_from_dimension(nullptr, &vac);
        phys_gravity_pass_begin();
    }
    void TearDown() override
    {
        chunk_store_destroy(store);
        world_content_test_t::TearDown();
    }
    // A top of 256 is a full cell; smaller values make a part cell, so 128 is half full. The tests
    // rely on this default wherever they want a whole block.
    static uint64_t w(uint16_t id, uint8_t phase = PHYS_PHASE_SOLID, uint16_t top = 256)
    {
        return block_word_make(id, 0, 0, phase, top);
    }
    // ASSERT_TRUE returns only from this helper, not from the calling test. After a failed write
    // the test is marked failed but runs on with an incomplete scene.
    void put(pos_t p, uint64_t word) { ASSERT_TRUE(chunk_store_block_set(store, p.x, p.y, p.z, word)); }
    // Both ends are included, so y0 0 and y1 9 give ten cells. Note that z comes before the y
    // range in the arguments.
    void column(int32_t x, int32_t z, int32_t y0, int32_t y1, uint16_t id)
    {
        for (int32_t y = y0; y <= y1; y++)
            put({x, y, z}, w(id));
    }
    // A brick pillar at (10, 5) up to y 20 with a ledge of `out` bricks at y 20.
    void brick_ledge(int32_t out)
    {
        // The ledge starts at x 11, so the cell at x 10 + n is n sideways steps from the pillar.
        // With brick's reach of 3, x 13 is the last cell that holds.
        column(10, 5, 0, 20, brick);
        for (int32_t x = 11; x <= 10 + out; x++)
            put({x, 20, 5}, w(brick));
    }
    // An empty world of two chunks, one over the other.
    void fresh_store()
    {
        chunk_store_destroy(store);
        store = chunk_store_create();
        for (int32_t cy = 0; cy < 2; cy++)
            ASSERT_NE(chunk_store_put(store, chunk_create(0, cy, 0)), nullptr);
    }
    // The status value is a float, so the mask of what is frozen travels as a number. A mask of 0
    // sets the status without freezing gravity or flow.
    void freeze(pos_t p, uint32_t mask)
    {
        status_entry_t e{content.ids.frozen, 0, (float)mask};
        ASSERT_TRUE(chunk_store_status_set(store, p.x, p.y, p.z, e));
    }
    uint16_t id_at(pos_t p) { return block_word_id(chunk_store_block_get(store, p.x, p.y, p.z)); }
    chunk_dynamics_t entry(pos_t p)
    {
        // The result of the lookup is dropped, so the struct is zeroed first. A caller cannot tell
        // a missing entry from one full of zeros; a test that cares must ask the store itself.
        chunk_dynamics_t e{};
        chunk_store_dynamics_get(store, p.x, p.y, p.z, &e);
        return e;
    }
    uint32_t count_of_id(uint16_t id)
    {
        uint32_t n = 0;
        // Only x and z from 0 to 23 and y from 0 to 127 are scanned. A scene that reaches outside
        // this box would be undercounted, and a conservation check on it would mislead.
        for (int32_t y = 0; y < 128; y++)
            for (int32_t z = 0; z < 24; z++)
                for (int32_t x = 0; x < 24; x++)
                    n += id_at({x, y, z}) == id;
        return n;
    }
    // Static so that it can be passed as a plain callback; the user pointer carries the fixture.
    // The word and the float of a change are ignored, as the tests look only at place and kind.
    static void record(void *user, int32_t x, int32_t y, int32_t z, uint64_t, float, uint32_t kind)
    {
        static_cast<PhysGravity *>(user)->changes.push_back({{x, y, z}, kind});
    }
    // One kinetic pass over the cell: new verdicts, then its gravity.
    bool step(pos_t p, float dt)
    {
        // Verdicts belong to a pass, so without a new one this call could use a verdict reached
        // before the body moved or the scene changed.
        phys_gravity_pass_begin();
        return phys_gravity_cell(store, &vac, dt, p.x, p.y, p.z, record, this);
    }
};

TEST_F(PhysGravity, SupportFollowsLoadPathsWithinReach)
{
    struct case_t {
        const char *name;
        std::function<void(PhysGravity *)> build;
        pos_t query;
        int expect;
    } cases[] = {
        {"column on the ground", [](PhysGravity *t) { t->column(5, 5, 0, 20, t->c().ids.stone); }, {5, 20, 5},
         PHYS_SUPPORTED},
        {"floating cube", [](PhysGravity *t) { t->put({5, 20, 5}, w(t->c().ids.stone)); }, {5, 20, 5},
         PHYS_UNSUPPORTED},
        {"ledge 3 out of a reach-3 pillar",
         [](PhysGravity *t) { t->brick_ledge(5); },
         {13, 20, 5}, PHYS_SUPPORTED},
        {"ledge 4 out of a reach-3 pillar",
         [](PhysGravity *t) { t->brick_ledge(5); },
         {14, 20, 5}, PHYS_UNSUPPORTED},
        {"weaker neighbour is not walked through",
         [](PhysGravity *t) {
             // The only way from the queried stone at x 10 to the grounded column at x 12 leads
             // through the dirt at x 11. Dirt has less reach than stone, so the path is cut
             // although the distance is only 2.
             t->column(12, 5, 0, 20, t->c().ids.stone);
             t->put({11, 20, 5}, w(t->c().ids.dirt));
             t->put({10, 20, 5}, w(t->c().ids.stone));
         },
         {10, 20, 5}, PHYS_UNSUPPORTED},
        {"equal neighbour carries",
         [](PhysGravity *t) {
             // The same layout with stone at x 11: two sideways steps, well within stone's reach
             // of 6.
             t->column(12, 5, 0, 20, t->c().ids.stone);
             t->put({11, 20, 5}, w(t->c().ids.stone));
             t->put({10, 20, 5}, w(t->c().ids.stone));
         },
         {10, 20, 5}, PHYS_SUPPORTED},
        {"resting on water",
         [](PhysGravity *t) {
             // The water cell has nothing beneath it, so this also fixes that a liquid carries a
             // block whatever lies under the liquid.
             t->put({5, 19, 5}, w(t->c().ids.water, PHYS_PHASE_LIQUID));
             t->put({5, 20, 5}, w(t->c().ids.stone));
         },
         {5, 20, 5}, PHYS_SUPPORTED},
        {"beside a cell frozen against gravity",
         [](PhysGravity *t) {
             t->put({5, 20, 5}, w(t->c().ids.stone));
             t->put({6, 20, 5}, w(t->c().ids.stone));
             t->freeze({6, 20, 5}, STATUS_FROZEN_GRAVITY);
         },
         {5, 20, 5}, PHYS_SUPPORTED},
        {"face-placed block on what is behind it",
         [](PhysGravity *t) {
             // As w() places the lamp, the cell behind it is the one below.
             t->put({5, 19, 5}, w(t->c().ids.stone));
             t->put({5, 20, 5}, w(t->c().ids.lamp));
         },
         {5, 20, 5}, PHYS_SUPPORTED},
        {"face-placed block with nothing behind it, beside a pillar",
         [](PhysGravity *t) {
             t->column(6, 5, 0, 20, t->c().ids.stone);
             t->put({5, 20, 5}, w(t->c().ids.lamp));
         },
         {5, 20, 5}, PHYS_UNSUPPORTED},
        {"thin cell beside a pillar has no reach",
         [](PhysGravity *t) {
             // A solid filled to only 100 of 256 gets reach 0, so even a grounded pillar one step
             // away cannot hold it.
             t->column(6, 5, 0, 20, t->c().ids.stone);
             t->put({5, 20, 5}, w(t->c().ids.stone, PHYS_PHASE_SOLID, 100));
         },
         {5, 20, 5}, PHYS_UNSUPPORTED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_store();
        // Many cases query the same cell, {5, 20, 5}, so each needs its own pass or it could be
        // answered with the verdict of the case before.
        phys_gravity_pass_begin();
        c.build(this);
        EXPECT_EQ(physics_cell_support(store, &vac, c.query.x, c.query.y, c.query.z, nullptr), c.expect);
    }
}

TEST_F(PhysGravity, AStrongerBlockOnAWeakerLedgeLeavesTheLedgeItsOwnVerdict)
{
    // A block of larger reach set on a ledge of smaller reach finds no path
    // through the ledge, but the ledge cell under it is judged by its own
    // reach: it holds within that reach of its pillar and falls beyond it.
    struct case_t {
        const char *name;
        int32_t ledge;           // cells of brick (reach 3) out of the brick pillar
        bool stone_on_top;       // stone (reach 6) above the outermost ledge cell, else brick
        bool ledge_holds;
    } cases[] = {
        {"stone on a ledge cell 2 out", 2, true, true},
        {"stone on a ledge cell 3 out", 3, true, true},
        {"stone on a ledge cell 4 out", 4, true, false},
        {"brick on a ledge cell 2 out", 2, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_store();
        brick_ledge(c.ledge);
        const pos_t edge{10 + c.ledge, 20, 5}, top{10 + c.ledge, 21, 5};
        const uint16_t top_id = c.stone_on_top ? content.ids.stone : brick;
        put(top, w(top_id));
        // Counted after the top block is placed, so a brick on top is included: for the ledge of 2
        // that is 21 in the pillar, 2 in the ledge and 1 on top, 24 in all.
        const uint32_t bricks = count_of_id(brick);
        // Each kinetic pass meets the top block first, then the ledge cell; a
        // fall gathers speed over the first passes before a whole cell drops.
        for (int pass = 0; pass < 8; pass++) {
            // One pass covers both cells, unlike two calls of step, which would clear the verdicts
            // in between. This way the top block's failed search gets the chance to affect the
            // ledge cell, which is what must not happen.
            phys_gravity_pass_begin();
            phys_gravity_cell(store, &vac, 0.2f, top.x, top.y, top.z, record, this);
            phys_gravity_cell(store, &vac, 0.2f, edge.x, edge.y, edge.z, record, this);
        }
        if (c.ledge_holds) {
            EXPECT_EQ(id_at(edge), brick);
            EXPECT_EQ(id_at(top), top_id);
            EXPECT_EQ(physics_cell_support(store, &vac, edge.x, edge.y, edge.z, nullptr), PHYS_SUPPORTED);
        } else {
            // Both original places must have changed, but not necessarily to empty: after a drop
            // of one cell the stone would sit where the ledge brick was.
            EXPECT_NE(id_at(edge), brick);
            EXPECT_NE(id_at(top), top_id);
        }
        // Falling or not, no matter is lost.
        EXPECT_EQ(count_of_id(brick), bricks);
        // A brick on top is already part of the brick total, so that case compares against the
        // same number; a stone on top must be found exactly once.
        EXPECT_EQ(count_of_id(top_id), c.stone_on_top ? 1u : bricks);
    }
}

TEST_F(PhysGravity, ReachOfCellsAndQuestions)
{
    put({1, 1, 1}, w(content.ids.stone));
    put({2, 1, 1}, w(content.ids.stone, PHYS_PHASE_SOLID, 100));
    put({3, 1, 1}, w(content.ids.water, PHYS_PHASE_LIQUID, 128));
    put({4, 1, 1}, w(content.ids.stone));
    freeze({4, 1, 1}, STATUS_FROZEN_FLOW);
    // Starts at a value none of the checks expects, so an output left unwritten shows up as a
    // failure.
    int32_t reach = -1;
    EXPECT_EQ(_gravity_classify(store, &vac, 1, 1, 1, &reach), PHYS_GRAVITY_SOLID);
    EXPECT_EQ(reach, 6);
    EXPECT_EQ(_gravity_classify(store, &vac, 2, 1, 1, &reach), PHYS_GRAVITY_SOLID);
    // Too thin to have reach, yet still classed as solid: the class and the reach are separate
    // answers.
    EXPECT_EQ(reach, 0);
    // A flow-frozen cell is not asked for support at all, but its reach marks it as an anchor that
    // others can hang on.
    EXPECT_EQ(physics_cell_support(store, &vac, 4, 1, 1, &reach), PHYS_SUPPORT_NONE);
    EXPECT_EQ(reach, PHYS_REACH_ANCHOR);

    float density = -1, fill = -1;
    // The three results checked here are 1 for a liquid, 0 for an open cell and 2 for a solid. The
    // fill is the top over a full cell: 128 / 256 = 0.5.
    EXPECT_EQ(physics_cell_item_medium(store, &vac, 3, 1, 1, &density, &fill), 1);
    EXPECT_FLOAT_EQ(density, phys_run_density(content.ids.water, PHYS_PHASE_LIQUID));
    EXPECT_FLOAT_EQ(fill, 0.5f);
    EXPECT_EQ(physics_cell_item_medium(store, &vac, 9, 9, 9, &density, &fill), 0);
    EXPECT_EQ(physics_cell_item_medium(store, &vac, 1, 1, 1, &density, &fill), 2);
    EXPECT_TRUE(physics_cell_is_floor(store, &vac, 3, 1, 1));
    EXPECT_FALSE(physics_cell_is_floor(store, &vac, 9, 9, 9));
    EXPECT_EQ(physics_cell_surface_def(store, &vac, 3, 1, 1), content.ids.water);
    EXPECT_EQ(physics_cell_surface_def(store, &vac, 9, 9, 9), 0);
}

TEST_F(PhysGravity, FirstStepAccumulatesThenDropsWholeCells)
{
    pos_t p{5, 30, 5};
    put(p, w(content.ids.stone));
    column(5, 5, 0, 9, content.ids.stone);
    ASSERT_TRUE(step(p, 0.1f));
    EXPECT_EQ(id_at(p), content.ids.stone) << "no whole cell in the first step";
    // The speed is kept in the dynamics entry in its own units, so a step too short to move a
    // whole cell still counts towards the next one.
    EXPECT_EQ(entry(p).fall, 3);
    EXPECT_EQ(entry(p).tiers & CHUNK_TIER_MOTION, CHUNK_TIER_MOTION);
    // Keep stepping the cell where it is now until it rests on the column.
    for (int i = 0; i < 200 && p.y > 10; i++) {
        ASSERT_TRUE(step(p, 0.1f));
        // A step may drop several cells, so the search goes on until it meets the stone. The bound
        // at y 10 keeps it from taking the column's own top at y 9 for the falling block.
        while (p.y > 10 && id_at(p) != content.ids.stone)
            p.y--;
    }
    ASSERT_EQ(p.y, 10);
    // Reaching y 10 and landing can be separate steps, so one more is made here. Its result is not
    // checked, since the block may have landed already.
    step(p, 0.1f); // lands
    EXPECT_EQ(entry(p).fall, 0);
    EXPECT_FALSE(step(p, 0.1f)) << "a landed cell is supported";
    // Ten cells of column and the fallen one.
    EXPECT_EQ(count_of_id(content.ids.stone), 11u);
    bool landed = false;
    for (const auto &c : changes)
        landed |= c.kind == PHYS_CHANGE_LANDED && c.p.y == 10;
    EXPECT_TRUE(landed);
}

TEST_F(PhysGravity, TerminalSpeedLimitsEachStepToEightCells)
{
    // A 2x2x2 body falls from near the top of the second chunk.
    std::vector<pos_t> body;
    for (int32_t y = 120; y <= 121; y++)
        for (int32_t z = 5; z <= 6; z++)
            for (int32_t x = 5; x <= 6; x++) {
                put({x, y, z}, w(content.ids.sand));
                body.push_back({x, y, z});
            }
    // Only this one cell is stepped; the other seven must move with it as one connected body.
    pos_t probe{5, 120, 5};
    int32_t low = 120;
    for (int i = 0; i < 100 && low > 0; i++) {
        step(probe, 0.5f);
        int32_t now = low;
        // Finds the body again from its old bottom. After a drop from 120 to 112 the body fills
        // 112 and 113: this loop stops at 113, the next goes on to 112, and the drop is 8.
        while (now > 0 && id_at({5, now, 5}) != content.ids.sand)
            now--;
        // The lowest sand cell of the column is the body's bottom.
        while (now > 0 && id_at({5, now - 1, 5}) == content.ids.sand)
            now--;
        EXPECT_LE(low - now, 8) << "step " << i;
        low = now;
        probe = {5, now, 5};
    }
    EXPECT_EQ(low, 0);
    EXPECT_EQ(count_of_id(content.ids.sand), 8u) << "the body keeps every cell";
    EXPECT_EQ(id_at({6, 1, 6}), content.ids.sand) << "the body keeps its shape";
}

TEST_F(PhysGravity, BodyLandsOnLiquidAndKeepsIt)
{
    put({5, 5, 5}, w(content.ids.water, PHYS_PHASE_LIQUID));
    column(5, 5, 0, 4, content.ids.stone);
    put({5, 7, 5}, w(content.ids.stone));
    pos_t p{5, 7, 5};
    for (int i = 0; i < 20; i++) {
        step(p, 0.2f);
        // Following by a single cell is enough, because the gap between the stone at y 7 and the
        // water at y 5 is one cell.
        if (id_at(p) != content.ids.stone)
            p.y--;
    }
    ASSERT_EQ(p.y, 6);
    EXPECT_EQ(id_at(p), content.ids.stone);
    EXPECT_EQ(id_at({5, 5, 5}), content.ids.water);
    EXPECT_EQ(entry(p).fall, 0) << "resting on the liquid, it keeps no speed";
    bool landed = false;
    for (const auto &c : changes)
        landed |= c.kind == PHYS_CHANGE_LANDED && c.p.y == 6;
    EXPECT_TRUE(landed);
}

TEST_F(PhysGravity, FallingCellCarriesItsHeatAndMatterStatuses)
{
    pos_t p{5, 20, 5};
    put(p, w(content.ids.stone));
    ASSERT_TRUE(chunk_store_dynamics_wake(store, p.x, p.y, p.z, 40.0f, 0.0f, CHUNK_TIER_MOTION | CHUNK_TIER_HEAT));
    ASSERT_TRUE(chunk_store_status_set(store, p.x, p.y, p.z, {content.ids.cracked, 0, 0.5f}));
    freeze({5, 19, 5}, 0); // a "none"-carry status at the cell below stays there
    for (int i = 0; i < 10 && id_at(p) == content.ids.stone; i++)
        step(p, 0.2f);
    // The search starts below the old place, as the block may have dropped more than one cell. If
    // it were lost, q would end at y 0 and the heat check would fail.
    pos_t q{5, 19, 5};
    while (q.y > 0 && id_at(q) != content.ids.stone)
        q.y--;
    ASSERT_LT(q.y, 20);
    chunk_dynamics_t e = entry(q);
    EXPECT_FLOAT_EQ(e.delta, 40.0f);
    EXPECT_EQ(e.tiers & CHUNK_TIER_HEAT, CHUNK_TIER_HEAT);
    status_entry_t s{};
    EXPECT_TRUE(chunk_store_status_get(store, q.x, q.y, q.z, content.ids.cracked, &s));
    EXPECT_FALSE(chunk_store_status_get(store, p.x, p.y, p.z, content.ids.cracked, &s));
    EXPECT_TRUE(chunk_store_status_get(store, 5, 19, 5, content.ids.frozen, &s));
    // This reuses e as the output, so the checks on the entry at the new place have to come before
    // it.
    EXPECT_FALSE(chunk_store_dynamics_get(store, p.x, p.y, p.z, &e)) << "the old place has no entry left";
}

TEST_F(PhysGravity, FlowFrozenCellIsHeldAndAnchors)
{
    pos_t p{5, 20, 5};
    put(p, w(content.ids.stone));
    freeze(p, STATUS_FROZEN_FLOW);
    put({6, 20, 5}, w(content.ids.stone));
    EXPECT_FALSE(step(p, 0.2f));
    EXPECT_FALSE(step({6, 20, 5}, 0.2f)) << "its neighbour hangs on it";
    EXPECT_EQ(id_at(p), content.ids.stone);
    EXPECT_EQ(id_at({6, 20, 5}), content.ids.stone);
}

TEST_F(PhysGravity, OversizedBodyIsHeldAndWarnsOnce)
{
    // 33 x 8 x 33 sand cells hanging in the air, all within 16 of the centre
    // (8 deep, so no cell reaches the downward-chain limit).
    for (int32_t y = 40; y < 48; y++)
        for (int32_t z = 0; z < 33; z++)
            for (int32_t x = 0; x < 33; x++)
                put({x, y, z}, w(content.ids.sand));
    std::string log = log_during([&] {
        EXPECT_TRUE(step({16, 44, 16}, 0.2f));
        // The second step starts a new pass, so the single warning expected below shows that the
        // warn-once memory outlasts a pass.
        EXPECT_TRUE(step({16, 44, 16}, 0.2f));
    });
    EXPECT_EQ(count_of(log, "Gravity held an unsupported body at (16,44,16): more than 4096 cells within 16"), 1u)
        << log;
    EXPECT_EQ(id_at({16, 40, 16}), content.ids.sand);
    EXPECT_EQ(id_at({16, 39, 16}), 0);
    // A held body is not left awake for motion, although the step itself returned true.
    EXPECT_EQ(entry({16, 44, 16}).tiers & CHUNK_TIER_MOTION, 0);
}

TEST_F(PhysGravity, LooseLayerSettlesIntoPartCellBelowKeepingMatterAndHeat)
{
    // 128 and 100 add up to 228, which fits in one cell of 256, so the upper layer can move down
    // whole and leave nothing behind.
    put({5, 20, 5}, w(content.ids.sand, PHYS_PHASE_SOLID, 128));
    put({5, 19, 5}, w(content.ids.sand, PHYS_PHASE_SOLID, 100));
    ASSERT_TRUE(chunk_store_dynamics_wake(store, 5, 20, 5, 10.0f, 0.0f, CHUNK_TIER_MOTION));
    ASSERT_TRUE(phys_gravity_settle(store, &vac, 5, 20, 5, record, this));
    uint32_t below = 0, above = 0;
    phys_run_t runs[PHYS_RUNS_MAX];
    phys_cell_runs(store, 5, 19, 5, runs, &below);
    phys_cell_runs(store, 5, 20, 5, runs, &above);
    EXPECT_EQ(below, 228u);
    EXPECT_EQ(above, 0u);
    // Equal matter: the heat spreads over the combined mass.
    EXPECT_NEAR(entry({5, 19, 5}).delta, 10.0f * 128.0f / 228.0f, 0.05f);
    EXPECT_EQ(entry({5, 19, 5}).tiers & 3, 3);
    // A full cell below takes nothing.
    put({5, 30, 5}, w(content.ids.sand, PHYS_PHASE_SOLID, 128));
    put({5, 29, 5}, w(content.ids.sand));
    EXPECT_FALSE(phys_gravity_settle(store, &vac, 5, 30, 5, nullptr, nullptr));
}

TEST_F(PhysGravity, CellsBeyondTheKeyRangeAreRefused)
{
    EXPECT_TRUE(chunk_world_pos_ok(-1048576, 0, 1048575));
    EXPECT_FALSE(chunk_world_pos_ok(1048576, 0, 0));
    EXPECT_FALSE(chunk_world_pos_ok(0, -1048577, 0));
    // 2097152 is the full width of the allowed range, -1048576 to 1048575. A key that kept only
    // the low 21 bits would take this cell for x 5, so it must be refused before any lookup.
    EXPECT_FALSE(phys_gravity_cell(store, &vac, 0.1f, 5 + 2097152, 20, 5, nullptr, nullptr));
    EXPECT_EQ(_gravity_classify(store, &vac, 5 + 2097152, 20, 5, nullptr), PHYS_GRAVITY_HELD);
    // A loose layer in the lowest cell inside does not settle into a part
    // cell below the limit, though a chunk is loaded there.
    const int32_t low = -CHUNK_WORLD_LIMIT;
    ASSERT_NE(chunk_store_put(store, chunk_create(0, chunk_coord_of(low), 0)), nullptr);
    ASSERT_NE(chunk_store_put(store, chunk_create(0, chunk_coord_of(low - 1), 0)), nullptr);
    put({5, low, 5}, w(content.ids.sand, PHYS_PHASE_SOLID, 128));
    put({5, low - 1, 5}, w(content.ids.sand, PHYS_PHASE_SOLID, 100));
    // The amounts are those of the settling test above, where they do merge, so here only the
    // world limit can be the reason for the refusal.
    EXPECT_FALSE(phys_gravity_settle(store, &vac, 5, low, 5, nullptr, nullptr));
    uint32_t below = 0;
    phys_run_t runs[PHYS_RUNS_MAX];
    phys_cell_runs(store, 5, low - 1, 5, runs, &below);
    EXPECT_EQ(below, 100u);
}

} // namespace
