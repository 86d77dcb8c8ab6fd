// Physics passes: the budgeted walk over chunk sets (cursors, rotation,
// catch-up, stamps, deadline, deferred counts), the phases of a generated
// chunk and the pruning of settled entries of a loaded one.
#include "physics/phys_passes.h"

#include <gtest/gtest.h>

#include <chrono>

#include <thread>
#include <vector>

#include "content/blocks.h"
#include "physics/phys_runs.h"
#include "physics/phys_thermal.h"
#include "world/chunk_cells.h"
#include "world/chunk_layers.h"
#include "tests/support/log_capture.h"
#include "tests/support/world_content_fixture.h"

namespace {

// A namespace-scope initializer registers the environment because googletest must know it before
// RUN_ALL_TESTS starts. Googletest takes ownership of the pointer, so nothing here deletes it.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// One recorded call of the step callback: the cell's world coordinates and the time step it was
// given, which shows any catch-up scaling.
struct stepped_t {
    int32_t x, y, z;
    float dt;
};

// Shared by all tests of the fixture because the callback is a plain function. SetUp empties it,
// and a test that walks more than once clears it between walks so that indices count from the
// latest walk.
std::vector<stepped_t> g_stepped;
// Microseconds each recorded step sleeps, to give cells a known minimum cost. SetUp puts it back
// to 0, so a slowed test cannot slow the next one.
uint32_t g_step_sleep_us = 0;

// Stands in for the real cell physics: it changes no cell, so the woken set stays the same from
// one walk to the next and cursor positions can be predicted exactly.
void record_step(chunk_store_t *, const physics_params_t *, float dt, int32_t x, int32_t y, int32_t z, phys_change_fn,
                 void *)
{
    g_stepped.push_back({x, y, z, dt});
    if (g_step_sleep_us)
        std::this_thread::sleep_for(std::chrono::microseconds(g_step_sleep_us));
}

// Turns recorded world coordinates back into the index used to wake the cell. Masking with 63 also
// works for negative coordinates: x = -64 gives 0 and x = -1 gives 63.
uint32_t cell_of(const stepped_t &s)
{
    return chunk_cell_index((uint32_t)s.x & 63, (uint32_t)s.y & 63, (uint32_t)s.z & 63);
}

class PhysPasses : public world_content_test_t {
protected:
    chunk_store_t *store = nullptr;
    physics_params_t params{};

    void SetUp() override
    {
        // The base set-up comes first, since the content ids are read below. The medium is
        // assigned after the dimension call, which fills the same params and could otherwise
        // overwrite it.
        world_content_test_t::SetUp();
        store = chunk_store_create();
        physics_params_from_dimension(nullptr, &params);
        params.medium = content.ids.air;
        g_stepped.clear();
        g_step_sleep_us = 0;
    }
    void TearDown() override
    {
        chunk_store_destroy(store);
        world_content_test_t::TearDown();
    }
    // Puts a new chunk in the store, and the tests using it never destroy it themselves. Tests
    // that call chunk_create directly keep the chunk out of the store and must destroy it.
    chunk_t *add_chunk(int32_t x, int32_t y, int32_t z)
    {
        chunk_t *c = chunk_store_put(store, chunk_create(x, y, z));
        EXPECT_NE(c, nullptr);
        return c;
    }
    // Wakes cells 0 .. n-1 of the chunk with the tiers.
    void wake_cells(chunk_t *c, uint32_t n, uint8_t tiers)
    {
        // A failed ASSERT here returns from this helper only; the calling test carries on with
        // fewer cells awake.
        for (uint32_t i = 0; i < n; i++)
            ASSERT_TRUE(chunk_dynamics_wake(c, i, 0.0f, 0.0f, tiers));
    }
    // Runs the chunk-set walk with the recording callback and a fixed step of 0.1. The result is
    // true when the budget or the deadline stopped the walk early and false when it got through
    // the set. The budget is reduced in place, so a test can pass what is left to another walk. A
    // deadline of 0 means there is none.
    bool walk(const std::vector<phys_chunk_pos_t> &set, uint32_t *budget, uint64_t *cursor, uint64_t pass,
              uint8_t mask, size_t *deferred, uint64_t deadline = 0)
    {
        return _tick_chunk_set(store, &params, 0.1f, set.data(), set.size(), budget, cursor, pass, mask,
                               record_step, deferred, deadline, nullptr, nullptr);
    }
};

TEST_F(PhysPasses, BudgetResumesAtTheCursorAndWraps)
{
    chunk_t *c = add_chunk(0, 0, 0);
    // 20000 is more than one budget of 16384 and less than two, so the first walk must stop inside
    // the chunk and the second must wrap around its end.
    wake_cells(c, 20000, CHUNK_TIER_MOTION);
    std::vector<phys_chunk_pos_t> set{{0, 0, 0}};
    uint32_t budget = PHYS_PASS_BUDGET;
    size_t deferred = 0;
    EXPECT_TRUE(walk(set, &budget, nullptr, 1, PHYS_TIER_MASK_KINETIC, &deferred));
    ASSERT_EQ(g_stepped.size(), 16384u);
    // Samples cells 0, 4095, 8190, 12285 and 16380 instead of checking all 16384.
    for (uint32_t i = 0; i < 16384; i += 4095)
        EXPECT_EQ(cell_of(g_stepped[i]), i);
    EXPECT_EQ(chunk_dynamics_tier_cursor_get(c, PHYS_TIER_MASK_KINETIC), 16384u);
    EXPECT_EQ(deferred, 0u) << "a chunk cut short resumes at its cursor: it is not deferred";
    EXPECT_EQ(chunk_dynamics_tier_stamp_get(c, PHYS_TIER_MASK_KINETIC), 0u) << "an unfinished chunk keeps its stamp";

    g_stepped.clear();
    budget = PHYS_PASS_BUDGET;
    EXPECT_TRUE(walk(set, &budget, nullptr, 2, PHYS_TIER_MASK_KINETIC, &deferred));
    ASSERT_EQ(g_stepped.size(), 16384u);
    EXPECT_EQ(cell_of(g_stepped[0]), 16384u);
    // The second walk first takes the 3616 cells from 16384 to 19999, then wraps to cell 0. The
    // 12768 steps left in the budget end at cell 12767.
    EXPECT_EQ(cell_of(g_stepped[3615]), 19999u);
    EXPECT_EQ(cell_of(g_stepped[3616]), 0u);
    EXPECT_EQ(cell_of(g_stepped.back()), 12767u);
    EXPECT_EQ(budget, 0u);
}

// The step is multiplied by the passes since the chunk's stamp: 16 - 10 gives 6, while 100 - 1 =
// 99 is capped at 64. A stamp of 0 or one equal to the current pass leaves the factor at 1.
TEST_F(PhysPasses, CatchUpScalesTheStepOfChunksLeftBehind)
{
    struct case_t {
        uint64_t stamp, pass;
        float factor;
    } cases[] = {{10, 16, 6.0f}, {1, 100, 64.0f}, {0, 5, 1.0f}, {7, 7, 1.0f}};
    chunk_t *c = add_chunk(0, 0, 0);
    wake_cells(c, 3, CHUNK_TIER_HEAT);
    std::vector<phys_chunk_pos_t> set{{0, 0, 0}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.stamp);
        // Overwrites the stamp that the previous case's walk left, so the cases do not depend on
        // their order.
        chunk_dynamics_tier_stamp_set(c, PHYS_TIER_MASK_THERMAL, k.stamp);
        g_stepped.clear();
        uint32_t budget = PHYS_PASS_BUDGET;
        EXPECT_FALSE(walk(set, &budget, nullptr, k.pass, PHYS_TIER_MASK_THERMAL, nullptr));
        ASSERT_EQ(g_stepped.size(), 3u);
        EXPECT_FLOAT_EQ(g_stepped[0].dt, 0.1f * k.factor);
        EXPECT_EQ(chunk_dynamics_tier_stamp_get(c, PHYS_TIER_MASK_THERMAL), k.pass);
        EXPECT_EQ(budget, PHYS_PASS_BUDGET - 3);
    }
}

TEST_F(PhysPasses, ChunkWithoutTheMasksCellsIsStampedNotStepped)
{
    chunk_t *c = add_chunk(0, 0, 0);
    wake_cells(c, 5, CHUNK_TIER_HEAT);
    std::vector<phys_chunk_pos_t> set{{0, 0, 0}, {9, 9, 9}}; // the second is not loaded
    // Neither chunk gives the walk anything to step: one has only heat cells, and the other
    // position has no chunk. The walk still counts as finished and returns false.
    uint32_t budget = PHYS_PASS_BUDGET;
    EXPECT_FALSE(walk(set, &budget, nullptr, 4, PHYS_TIER_MASK_KINETIC, nullptr));
    EXPECT_TRUE(g_stepped.empty());
    // The kinetic mask holds both the motion and the gas tier, and each has its own stamp.
    // Stamping a chunk with nothing to do keeps a later wake from being scaled up for the idle
    // passes.
    EXPECT_EQ(chunk_dynamics_tier_stamp_get(c, CHUNK_TIER_MOTION), 4u);
    EXPECT_EQ(chunk_dynamics_tier_stamp_get(c, CHUNK_TIER_GAS), 4u) << "a stamp is written for every bit";
    EXPECT_EQ(chunk_dynamics_tier_stamp_get(c, PHYS_TIER_MASK_THERMAL), 0u);
}

TEST_F(PhysPasses, StartingChunkRotatesAndDeferredCountsTheRest)
{
    for (int32_t i = 0; i < 3; i++)
        wake_cells(add_chunk(i, 0, 0), 10, CHUNK_TIER_MOTION);
    std::vector<phys_chunk_pos_t> set{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    // The walk advances this by one per pass, and it picks the first chunk. Without the rotation a
    // budget too small for the set would starve the same last chunk in each pass.
    uint64_t cursor = 0;
    std::vector<int32_t> firsts;
    for (int pass = 1; pass <= 4; pass++) {
        g_stepped.clear();
        // In pass 1, chunk 0 takes 10 steps and chunk 1 the remaining 5, so chunk 2 is never
        // started and its 10 cells are the deferred count.
        uint32_t budget = 15; // one chunk and half of the next
        size_t deferred = 0;
        EXPECT_TRUE(walk(set, &budget, &cursor, (uint64_t)pass, PHYS_TIER_MASK_KINETIC, &deferred));
        ASSERT_FALSE(g_stepped.empty());
        // Shifting a cell's x right by 6 gives its chunk's x, as chunks are 64 cells wide.
        firsts.push_back(g_stepped[0].x >> 6);
        EXPECT_EQ(deferred, 10u) << "the third chunk's 10; the second, cut short, resumes at its cursor";
    }
    EXPECT_EQ(firsts, (std::vector<int32_t>{0, 1, 2, 0}));
}

TEST_F(PhysPasses, DeadlineIsReadEverySixtyFourCells)
{
    chunk_t *c = add_chunk(0, 0, 0);
    wake_cells(c, 1000, CHUNK_TIER_MOTION);
    std::vector<phys_chunk_pos_t> set{{0, 0, 0}};
    // Each step sleeps for at least 1 ms, so 63 steps take at least 63 ms and overrun the 30 ms
    // deadline long before the clock is read again.
    g_step_sleep_us = 1000;
    uint32_t budget = PHYS_PASS_BUDGET;
    size_t deferred = 0;
    // Due long before 63 cells have run, yet far enough ahead that a busy
    // machine cannot pass it before the walk starts: the walk stops before
    // cell 63.
    EXPECT_TRUE(walk(set, &budget, nullptr, 1, PHYS_TIER_MASK_KINETIC, &deferred, time_monotonic_us_get() + 30000));
    EXPECT_EQ(g_stepped.size(), 63u);
    EXPECT_EQ(chunk_dynamics_tier_cursor_get(c, PHYS_TIER_MASK_KINETIC), 63u);
    EXPECT_EQ(deferred, 0u) << "the chunk cut short resumes at its cursor";
    // A deadline already past stops the walk before its first chunk.
    g_stepped.clear();
    // The budget is not refilled: 16384 - 63 steps remain, far more than 1000, so only the
    // deadline can stop this walk. A chunk that was never started counts with all its cells.
    deferred = 0;
    EXPECT_TRUE(walk(set, &budget, nullptr, 2, PHYS_TIER_MASK_KINETIC, &deferred, 1));
    EXPECT_TRUE(g_stepped.empty());
    EXPECT_EQ(deferred, 1000u);
}

TEST_F(PhysPasses, ChunksBeyondTheKeyRangeAreRefusedWithAnError)
{
    // The range is lopsided: the chunk at +16384 is already outside it while the one at -16384 is
    // its first valid chunk. Testing both catches a limit check that treats the two signs alike.
    int32_t far = CHUNK_WORLD_LIMIT / 64; // its cells start at +1,048,576
    wake_cells(add_chunk(far, 0, 0), 4, CHUNK_TIER_MOTION);
    wake_cells(add_chunk(-far, 0, 0), 4, CHUNK_TIER_MOTION); // -1,048,576 .. -1,048,513 fit
    std::vector<phys_chunk_pos_t> set{{far, 0, 0}, {-far, 0, 0}};
    uint32_t budget = PHYS_PASS_BUDGET;
    std::string log = log_during([&] { walk(set, &budget, nullptr, 1, PHYS_TIER_MASK_KINETIC, nullptr); });
    EXPECT_EQ(count_of(log, "Physics refused chunk (16384,0,0)"), 1u) << log;
    // The refusal skips only that chunk. The walk goes on to the next one and steps its 4 cells.
    ASSERT_EQ(g_stepped.size(), 4u);
    EXPECT_EQ(g_stepped[0].x, -CHUNK_WORLD_LIMIT);
}

TEST_F(PhysPasses, GeneratedChunkBoilsForeignLiquidIntoItsGasRecord)
{
    params.temperature = 420.0f; // above water's boiling point
    // With no gradient the ambient is 420 K in each cell, so the differing outcomes below come
    // from the matter and not from the height.
    params.temperature_gradient = 0.0f;
    params.base_y = 0;
    chunk_t *c = chunk_create(0, 0, 0);
    uint64_t air = block_word_make(content.ids.air, 0, 0, PHYS_PHASE_GAS, 256);
    uint64_t water = block_word_make(content.ids.water, 0, 0, PHYS_PHASE_LIQUID, 256);
    uint64_t stone = block_word_make(content.ids.stone, 0, 0, PHYS_PHASE_SOLID, 256);
    ASSERT_TRUE(chunk_block_set(c, 1, 1, 1, water));
    ASSERT_TRUE(chunk_block_set(c, 2, 1, 1, air));
    ASSERT_TRUE(chunk_block_set(c, 3, 1, 1, stone));
    physics_chunk_init(c, &params);
    uint64_t now = chunk_block_get(c, 1, 1, 1);
    EXPECT_EQ(block_word_id(now), content.ids.air) << "the medium takes the boiled cell's place";
    cell_gas_t gas{};
    ASSERT_TRUE(chunk_gas_get(c, chunk_cell_index(1, 1, 1), &gas));
    ASSERT_EQ(gas.count, 1);
    EXPECT_EQ(gas.species[0].block, content.ids.water);
    // Boiling converts the liquid's full run of 256 into a gas amount through phys_gas_atm_run
    // instead of copying the number.
    EXPECT_EQ(gas.species[0].amount, phys_gas_atm_run(256));
    EXPECT_EQ(chunk_block_get(c, 2, 1, 1), air);
    EXPECT_FALSE(chunk_gas_get(c, chunk_cell_index(2, 1, 1), &gas)) << "the medium never goes into the record";
    EXPECT_EQ(chunk_block_get(c, 3, 1, 1), stone);
    EXPECT_EQ(chunk_dynamics_count(c), 0u) << "nothing is woken";
    chunk_destroy(c);
}

// Ice through a chunk whose ambient runs from warm at its bottom to cool at
// its top: the cells past the melting point (273.15 K) thaw and the others
// stay ice, whether the chunk lies wholly below the point, straddles it or
// ends within a fraction of a kelvin of it.
TEST_F(PhysPasses, GeneratedIceThawsOnlyWhereTheAmbientPassesItsMeltingPoint)
{
    struct case_t {
        float temperature, gradient; // at base_y 0, per cell below it
        uint8_t bottom, top;         // phases of the rows y = -64 and y = -1
    } cases[] = {
        {260.0f, 0.1f, PHYS_PHASE_SOLID, PHYS_PHASE_SOLID},      // 260.1 .. 266.4 K
        {270.0f, 0.1f, PHYS_PHASE_LIQUID, PHYS_PHASE_SOLID},     // 270.1 .. 276.4 K
        {273.0f, 0.001f, PHYS_PHASE_SOLID, PHYS_PHASE_SOLID},    // 273.001 .. 273.064 K
        {273.1f, 0.001f, PHYS_PHASE_LIQUID, PHYS_PHASE_SOLID},   // 273.101 .. 273.164 K
        {290.0f, 0.0f, PHYS_PHASE_LIQUID, PHYS_PHASE_LIQUID},
    };
    const uint64_t ice = block_word_make(content.ids.water, 0, 0, PHYS_PHASE_SOLID, 256);
    for (const case_t &k : cases) {
        params.temperature = k.temperature;
        params.temperature_gradient = k.gradient;
        params.base_y = 0;
        // Chunk y -1 spans world rows -64 to -1, so local row 0 is the deepest and warmest and
        // local row 63 the coolest. At 270 K and 0.1 K per cell, the melting point falls 31.5
        // cells below base_y, inside the chunk.
        chunk_t *c = chunk_create(0, -1, 0);
        ASSERT_NE(c, nullptr);
        // Fills two neighbouring columns through the full height, so the change of phase along y
        // is checked at more than one x.
        for (uint32_t y = 0; y < 64; y++)
            for (uint32_t x = 0; x < 2; x++)
                ASSERT_TRUE(chunk_block_set(c, x, y, 5, ice));
        physics_chunk_init(c, &params);
        for (uint32_t x = 0; x < 2; x++) {
            EXPECT_EQ(block_word_phase(chunk_block_get(c, x, 0, 5)), k.bottom) << k.temperature << " x " << x;
            EXPECT_EQ(block_word_phase(chunk_block_get(c, x, 63, 5)), k.top) << k.temperature << " x " << x;
        }
        chunk_destroy(c);
    }
}

TEST_F(PhysPasses, PruneDropsCooledSolidsNarrowsStandingLiquidKeepsFires)
{
    chunk_t *c = chunk_create(0, 0, 0);
    ASSERT_TRUE(chunk_block_set(c, 1, 1, 1, block_word_make(content.ids.stone, 0, 0, PHYS_PHASE_SOLID, 256)));
    ASSERT_TRUE(chunk_block_set(c, 2, 1, 1, block_word_make(content.ids.water, 0, 0, PHYS_PHASE_LIQUID, 256)));
    ASSERT_TRUE(chunk_block_set(c, 3, 1, 1, block_word_make(content.ids.wood, 0, 0, PHYS_PHASE_SOLID, 256)));
    ASSERT_TRUE(chunk_block_set(c, 4, 1, 1, block_word_make(content.ids.stone, 0, 0, PHYS_PHASE_SOLID, 256)));
    uint32_t stone = chunk_cell_index(1, 1, 1), water = chunk_cell_index(2, 1, 1), wood = chunk_cell_index(3, 1, 1),
             warm = chunk_cell_index(4, 1, 1);
    // Four entries, one per outcome: a solid almost at ambient, a liquid with a heat tier it no
    // longer needs, a burning block with no temperature offset, and a solid still 3 K off.
    ASSERT_TRUE(chunk_dynamics_wake(c, stone, 0.01f, 0, CHUNK_TIER_HEAT));
    ASSERT_TRUE(chunk_dynamics_wake(c, water, 0.0f, 0, CHUNK_TIER_MOTION | CHUNK_TIER_HEAT));
    ASSERT_TRUE(chunk_dynamics_wake(c, wood, 0.0f, 0, CHUNK_TIER_HEAT));
    ASSERT_TRUE(chunk_dynamics_wake(c, warm, 3.0f, 0, CHUNK_TIER_HEAT));
    status_list_t list{};
    // The burning status is what keeps the wood's entry: its offset is 0, so by temperature alone
    // it would be dropped like the cooled stone.
    status_list_set(&list, {content.ids.burning, content.ids.wood, 100.0f});
    ASSERT_TRUE(chunk_status_set(c, wood, &list));

    // The count covers narrowed entries as well as removed ones: the cooled stone is dropped and
    // the water loses its heat tier, which makes 2.
    EXPECT_EQ(physics_chunk_prune_settled(c, &params), 2u);
    chunk_dynamics_t e{};
    EXPECT_FALSE(chunk_dynamics_get(c, stone, &e));
    ASSERT_TRUE(chunk_dynamics_get(c, water, &e));
    EXPECT_EQ(e.tiers, CHUNK_TIER_MOTION);
    ASSERT_TRUE(chunk_dynamics_get(c, wood, &e));
    EXPECT_EQ(e.tiers, CHUNK_TIER_HEAT);
    EXPECT_TRUE(chunk_dynamics_get(c, warm, &e));
    EXPECT_EQ(physics_chunk_prune_settled(nullptr, &params), 0u);
    EXPECT_EQ(physics_chunk_prune_settled(c, nullptr), 0u);
    chunk_destroy(c);
}

} // namespace

namespace {

TEST_F(PhysPasses, OverBudgetWarnsOnceAcrossBothPasses)
{
    chunk_t *c = add_chunk(0, 0, 0);
    // Waking both tiers puts each of the two passes over its own budget of 16384 with the same
    // 20000 cells.
    wake_cells(c, 20000, CHUNK_TIER_MOTION | CHUNK_TIER_HEAT);
    std::vector<phys_chunk_pos_t> set{{0, 0, 0}};
    phys_tick_state_t k{}, t{};
    auto started = std::chrono::steady_clock::now();
    std::string log = log_during([&] {
        // The set goes in as the halo here and as the overflow set in the thermal call below, so
        // both ways into a pass are covered and each state advances a different cursor.
        EXPECT_TRUE(physics_kinetic_tick(store, &params, 0.1f, set.data(), 1, nullptr, 0, &k, nullptr, nullptr));
        EXPECT_TRUE(physics_thermal_tick(store, &params, 0.2f, nullptr, 0, set.data(), 1, &t, nullptr, nullptr));
    });
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(count_of(log, "Physics kinetic tick hit its budget (16384 cells, or the overflow set's"), 1u) << log;
    // The throttle's 5 s window may close between the passes on a slow,
    // loaded machine; then the second warning is right.
    if (took < std::chrono::milliseconds(4500))
        EXPECT_EQ(count_of(log, "tick hit its budget"), 1u) << "one throttle for both passes";
    else
        EXPECT_LE(count_of(log, "tick hit its budget"), 2u);
    // The deferred figure is 0 although 3616 cells were not reached: they belong to a chunk that
    // was started and resumes at its cursor.
    EXPECT_EQ(count_of(log, "with 1 active chunks (1 halo + 0 overflow); ~0 cells deferred"), 1u) << log;
    EXPECT_EQ(k.pass, 1u);
    EXPECT_EQ(t.pass, 1u);
    EXPECT_EQ(k.halo_cursor, 1u);
    EXPECT_EQ(t.overflow_cursor, 1u);
}

TEST_F(PhysPasses, UnusableArgumentsDoNothing)
{
    chunk_t *c = add_chunk(0, 0, 0);
    wake_cells(c, 3, CHUNK_TIER_MOTION);
    std::vector<phys_chunk_pos_t> set{{0, 0, 0}};
    phys_tick_state_t k{};
    EXPECT_FALSE(physics_kinetic_tick(nullptr, &params, 0.1f, set.data(), 1, nullptr, 0, &k, nullptr, nullptr));
    EXPECT_FALSE(physics_kinetic_tick(store, nullptr, 0.1f, set.data(), 1, nullptr, 0, &k, nullptr, nullptr));
    EXPECT_FALSE(physics_kinetic_tick(store, &params, 0.0f, set.data(), 1, nullptr, 0, &k, nullptr, nullptr));
    EXPECT_FALSE(physics_thermal_tick(store, &params, -1.0f, set.data(), 1, nullptr, 0, &k, nullptr, nullptr));
    // All four calls share this state, the thermal one included, so a single zero shows that none
    // of them counted a pass.
    EXPECT_EQ(k.pass, 0u);
    EXPECT_EQ(chunk_dynamics_count(c), 3u);
}

// The deltas of a 3 x 3 x 3 block of stone around one hot cell after one
// thermal step of that cell, inside a pass or on its own.
std::vector<float> _stone_block_after_step(const world_content_t &content, bool in_pass)
{
    chunk_store_t *store = chunk_store_create();
    chunk_store_put(store, chunk_create(0, 0, 0));
    physics_params_t params{};
    physics_params_from_dimension(nullptr, &params);
    params.medium = content.ids.air;
    const uint64_t stone = block_word_make(content.ids.stone, 0, 0, PHYS_PHASE_SOLID, 256);
    for (int32_t y = 4; y <= 6; y++)
        for (int32_t z = 4; z <= 6; z++)
            for (int32_t x = 4; x <= 6; x++)
                chunk_store_block_set(store, x, y, z, stone);
    chunk_store_dynamics_wake(store, 5, 5, 5, 200.0f, 0.0f, CHUNK_TIER_HEAT);
    const phys_chunk_pos_t halo[1] = {{0, 0, 0}};
    // The pass gets no state, only the halo. The other branch makes the same 0.5 step directly on
    // the one hot cell, which is why the two results can be compared for exact equality.
    if (in_pass)
        physics_thermal_tick(store, &params, 0.5f, halo, 1, nullptr, 0, nullptr, nullptr, nullptr);
    else
        phys_thermal_cell(store, &params, 0.5f, 5, 5, 5, nullptr, nullptr);
    std::vector<float> deltas;
    for (int32_t y = 4; y <= 6; y++)
        for (int32_t z = 4; z <= 6; z++)
            for (int32_t x = 4; x <= 6; x++) {
                chunk_dynamics_t d{};
                // A cell without a dynamics entry is at ambient, so it is recorded as 0. The
                // vector therefore has 27 values in a fixed order and can be compared element by
                // element.
                deltas.push_back(chunk_store_dynamics_get(store, x, y, z, &d) ? d.delta : 0.0f);
            }
    chunk_store_destroy(store);
    return deltas;
}

// A thermal pass keeps what it read of each matter only while it runs: a pass
// after the content was loaded again reads the new definitions, exactly as a
// cell step outside any pass does.
TEST(PhysPassesContent, ThermalPassReadsTheDefinitionsLoadedSinceTheLastPass)
{
    // A plain TEST, since it needs two content loads in turn and starts and stops each one itself.
    world_content_t first;
    first.start();
    const std::vector<float> before = _stone_block_after_step(first, true);
    EXPECT_EQ(before, _stone_block_after_step(first, false));
    first.stop();

    world_content_t second;
    // Written before start so that the load picks up the changed stone.
    second.write("base/blocks/stone.json", R"({"properties": {"density": {"solid": 900}, "heat_capacity": 300,
        "thermal_conductivity": 40, "emissivity": 0.2, "melting_point": 1473, "boiling_point": 2773}})");
    second.start();
    // With a different id, definitions kept from the first load would never be looked up, and the
    // comparison below would pass without proving anything.
    ASSERT_EQ(second.ids.stone, first.ids.stone) << "the test wants the matter under the same id";
    const std::vector<float> after = _stone_block_after_step(second, true);
    EXPECT_EQ(after, _stone_block_after_step(second, false));
    // Guards against a false pass: if the new definition left the result the same, the equality
    // above could not tell fresh values from stale ones.
    EXPECT_NE(after, before) << "the new stone conducts and holds heat differently";
    second.stop();
}

} // namespace
