// The physics random tick on a small world of real content: rain and
// layers on surfaces, puddles beside full bodies, fire going out and
// drying its neighbours, and the frequency switch.
#include "physics/phys_random_tick.h"

#include <gtest/gtest.h>

#include <vector>

#include "physics/phys_runs.h"
#include "physics/phys_status.h"
#include "physics/phys_temp.h"
#include "tests/support/fire_world_fixture.h"
#include "world/chunk_cells.h"

namespace {

// Builds small worlds cell by cell, runs the physics random tick on them and checks what is left
// in the cells. The broad tests tick the whole chunk at the origin many times and compare the
// recorded list of changes, either between two runs or against a pinned digest. The others tick
// one chosen cell with a fixed seed, with mode flags selecting weather, fire or actions. Weather
// comes from a sample filled in by the test, so nothing about it varies from tick to tick.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

class PhysRandomTick : public fire_world_test_t {
protected:
    void SetUp() override
    {
        // The tag and action files are written before the base set-up so that they are there when
        // the content loads. Stone and sand are tagged and dirt is not; the rain tests rely on
        // that difference.
        content.write("base/tags/blocks/receives_precipitation.json",
                      R"({"values": ["base:stone", "base:sand"]})");
        // Fern puts its result above itself and straw puts it beside itself. The two growth tests
        // at the end of the action group depend on these places.
        content.write("base/actions/growing/fern.json", R"({"action_type": "x", "target": {"block": "base:fern"},
            "results": [{"block": "base:fern", "place": "above"}]})");
        content.write("base/actions/growing/straw.json", R"({"action_type": "x", "target": {"block": "base:straw"},
            "results": [{"block": "base:straw", "place": "face"}]})");
        fire_world_test_t::SetUp();
    }
    void weather(uint16_t block, bool liquid, float rate, float evaporation)
    {
        // With no weather function the sample below is what counts. It is zeroed first, so values
        // from an earlier call in the same test do not linger.
        params.weather_fn = nullptr;
        params.weather_sample = physics_weather_sample_t{};
        params.weather_sample.values[PHYS_WEATHER_BLOCK] = block;
        params.weather_sample.values[PHYS_WEATHER_LIQUID] = liquid ? 1.0f : 0.0f;
        params.weather_sample.values[PHYS_WEATHER_RATE] = rate;
        params.weather_sample.values[PHYS_WEATHER_EVAPORATION] = evaporation;
    }
    // Adds up the thickness of every run of this matter in the cell, so matter split over several
    // layers counts in full. A full cell gives 256 and a cell without the matter gives 0.
    uint32_t units_of(int32_t x, int32_t y, int32_t z, uint16_t matter)
    {
        phys_run_t runs[PHYS_RUNS_MAX];
        uint32_t total = 0, sum = 0;
        uint32_t n = phys_cell_runs(store, x, y, z, runs, &total);
        for (uint32_t i = 0; i < n; i++)
            sum += runs[i].matter == matter ? runs[i].thickness : 0;
        return sum;
    }
    // Ticks exactly this cell, with no drawing of samples. The default seed makes a test repeat
    // the same outcome on each run.
    void tick_cell(int32_t x, int32_t y, int32_t z, uint32_t mode, uint64_t seed = 1)
    {
        physics_random_tick_cell(store, &params, x, y, z, seed, mode, record, this);
    }
};

// The same changes in the same order.
void expect_same_changes(const std::vector<fire_change_t> &kept, const std::vector<fire_change_t> &read)
{
    // The sizes are compared first because the loop indexes both lists by the length of one. An
    // ASSERT here ends only this helper, not the test that called it.
    ASSERT_EQ(kept.size(), read.size());
    for (size_t i = 0; i < kept.size(); i++) {
        const fire_change_t &a = kept[i], &b = read[i];
        ASSERT_TRUE(a.x == b.x && a.y == b.y && a.z == b.z && a.word == b.word && a.kind == b.kind) << i;
    }
}

// Rain over a dirt floor with stone shelves, ticked while the ground is dug
// and built on between ticks: the changes and the wet cells come out the same
// whether samples keep the columns' tops or read every cell.
TEST_F(PhysRandomTick, KeptColumnTopsChangeNothingWhileTheGroundIsEdited)
{
    struct outcome_t {
        std::vector<fire_change_t> changes;
        std::vector<int32_t> wet;
    };
    auto run = [&](bool keep) {
        // The switch is set before the world is built, so all of the run's ticks work in the one
        // mode.
        physics_random_tick_keep_set(keep);
        // The floor's top is at y 20 and the shelf hangs at y 36, so columns under the shelf have
        // a gap between y 21 and 35 and a top 16 cells higher than their neighbours.
        fill(0, 0, 0, 63, 20, 63, content.ids.dirt);
        fill(10, 36, 10, 30, 36, 50, content.ids.stone);
        weather(content.ids.water, true, 2.0f, 0.0f);
        params.random_tick_frequency = 24;
        const phys_chunk_pos_t origin{0, 0, 0};
        changes.clear();
        for (uint64_t tick = 1; tick <= 40; tick++) {
            physics_random_tick(store, &params, 0.2f, &origin, 1, tick * 4, PHYS_RANDOM_WEATHER, record, this);
            // Dig a trench, raise a wall, take a shelf away: tops move both ways.
            int32_t at = (int32_t)(tick * 7 % 64);
            // At tick 10, at is 70 % 64 = 6: the cells 6,20,10 and 6,19,10 are dug out, which
            // lowers that top from 20 to 18, and the next line puts stone at 30,45,6, which raises
            // another. The edits follow the tick, so the next tick is the first to meet them.
            cell(at, 20, (int32_t)(tick % 64), 0);
            cell(at, 19, (int32_t)(tick % 64), 0);
            cell((int32_t)(tick * 3 % 64), 45, at, content.ids.stone);
            if (tick == 20)
                fill(10, 36, 10, 30, 36, 50, 0);
        }
        outcome_t out;
        // Copied out here because the second run clears and refills the same list.
        out.changes = changes;
        for (int32_t y = 0; y < 64; y++)
            for (int32_t z = 0; z < 64; z++)
                for (int32_t x = 0; x < 64; x++)
                    if (phys_cell_wet_def(store, x, y, z) != 0)
                        out.wet.push_back(x + 64 * z + 4096 * y);
        return out;
    };
    outcome_t kept = run(true);
    // The fixture is torn down and set up by hand so that the second run starts from a new world,
    // without the wetness and edits of the first. The pair must stay complete, since the framework
    // calls TearDown once more at the end.
    TearDown();
    SetUp();
    outcome_t read = run(false);
    // The switch is not part of the fixture, so rebuilding the world does not reset it. It is
    // turned back on before the first ASSERT, which could leave the test early and pass the
    // setting on to later tests.
    physics_random_tick_keep_set(true);
    // Two empty lists would be equal too; this makes sure rain really reached the ground.
    ASSERT_GT(kept.wet.size(), 100u);
    EXPECT_EQ(kept.wet, read.wet);
    expect_same_changes(kept.changes, read.changes);
}

// Burning logs buried in stone over a table of column patterns, each 16-high
// block of a column taken in its own way: with nothing to feed it a fire goes
// out when a sample finds it, so a sample that misjudges whether its cell is
// taken leaves a fire burning or puts one out early. A column is rebuilt to
// another pattern between ticks.
TEST_F(PhysRandomTick, KeptColumnsAnswerSingleCellSamplesAsTheCellsDo)
{
    // The taken cells of a 16-high block, bit y for cell y.
    static const uint16_t patterns[] = {0xffff, 0x9249, 0x0001, 0x8000, 0x0000, 0x03f0, 0x7ffe};
    const uint32_t kinds = sizeof patterns / sizeof patterns[0];
    auto build = [&](int32_t x, int32_t z, uint32_t shift) {
        // Covers three 16-high blocks, y 16 to 63. The layers below keep what the set-up gave
        // them.
        for (int32_t y = 16; y < 64; y++) {
            // For x 5, z 2, y 20 and shift 0 the index is (5 + 6 + 1) % 7 = 5, the pattern 0x03f0.
            // Its bit 20 % 16 = 4 is set, so the cell is taken, and 5 + 20 + 2 = 27 divides by 3,
            // so it is a log. The block number y / 16 is part of the index, so stacked blocks of
            // one column get different patterns.
            const uint16_t bits = patterns[((uint32_t)(x + 3 * z + y / 16) + shift) % kinds];
            const bool taken = (bits >> (y % 16)) & 1;
            const bool log = taken && (x + y + z) % 3 == 0;
            cell(x, y, z, taken ? (log ? f.log : content.ids.stone) : 0);
            // The fire is lit after the log is placed, and rebuilding a column lights its logs
            // anew. The ASSERT leaves only this lambda when it fails.
            if (log)
                ASSERT_TRUE(phys_cell_burn_set(store, x, y, z, f.log, 3.0f));
        }
    };
    struct outcome_t {
        std::vector<fire_change_t> changes;
        std::vector<int32_t> burning;
    };
    auto run = [&](bool keep) {
        physics_random_tick_keep_set(keep);
        for (int32_t z = 0; z < 32; z++)
            for (int32_t x = 0; x < 32; x++)
                build(x, z, 0);
        params.random_tick_frequency = 24;
        const phys_chunk_pos_t origin{0, 0, 0};
        changes.clear();
        for (uint32_t tick = 1; tick <= 30; tick++) {
            physics_random_tick(store, &params, 0.2f, &origin, 1, tick * 4, PHYS_RANDOM_FIRE, record, this);
            // Tick 1 rebuilds the column x 5, z 11 with shift 1. The thirty ticks touch thirty
            // different columns; when the tick is a multiple of 7 the column gets its old pattern
            // back, with fresh fires.
            build((int32_t)(tick * 5 % 32), (int32_t)(tick * 11 % 32), tick);
        }
        outcome_t out;
        out.changes = changes;
        for (int32_t y = 16; y < 64; y++)
            for (int32_t z = 0; z < 32; z++)
                for (int32_t x = 0; x < 32; x++)
                    if (phys_cell_burn_def(store, x, y, z) != 0)
                        out.burning.push_back(x + 64 * z + 4096 * y);
        return out;
    };
    outcome_t kept = run(true);
    TearDown();
    SetUp();
    outcome_t read = run(false);
    physics_random_tick_keep_set(true);
    // Both thresholds are needed: enough changes show that fires were found, and enough remaining
    // fires show that the run did not simply put everything out.
    ASSERT_GT(kept.changes.size(), 200u);
    ASSERT_GT(kept.burning.size(), 1000u);
    EXPECT_EQ(kept.burning, read.burning);
    expect_same_changes(kept.changes, read.changes);
}

// The samples drawn and the steps taken over a patchy world in a shower that
// wets some samples and passes others by: pinned by a digest of the changes.
TEST_F(PhysRandomTick, SamplesAndStepsKeepTheirRecordedOrder)
{
    // Three heights of ground: dirt up to y 20, a stone block up to y 40 over a quarter of the
    // area, and a sand pillar up to y 55.
    fill(0, 0, 0, 63, 20, 63, content.ids.dirt);
    fill(0, 21, 0, 31, 40, 31, content.ids.stone);
    fill(40, 21, 40, 50, 55, 50, content.ids.sand);
    weather(content.ids.water, true, 0.4f, 0.0f);
    params.random_tick_frequency = 12;
    const phys_chunk_pos_t origin{0, 0, 0};
    changes.clear();
    for (uint64_t tick = 1; tick <= 30; tick++) {
        physics_random_tick(store, &params, 0.2f, &origin, 1, tick * 4, PHYS_RANDOM_WEATHER, record, this);
        cell((int32_t)(tick * 5 % 64), 20, (int32_t)(tick * 11 % 64), 0);
    }
    // An FNV-1a hash in 32 bits. Each step depends on the value before it, so the same changes in
    // another order give another digest.
    uint32_t digest = 2166136261u;
    for (const fire_change_t &c : changes) {
        // The fields are widened to 64 bits so that no padding bytes of the change record get into
        // the hash. The sixth entry is always 0 but still takes part: leaving it out would change
        // the pinned value. The bytes are hashed as they lie in memory, so the digest also depends
        // on the machine's byte order.
        const int64_t fields[6] = {c.x, c.y, c.z, (int64_t)c.word, c.kind, 0};
        const uint8_t *p = (const uint8_t *)fields;
        for (size_t i = 0; i < sizeof fields; i++)
            digest = (digest ^ p[i]) * 16777619u;
    }
    ASSERT_GT(changes.size(), 50u);
    // A different number, order or content of changes shows up here. On a mismatch the message
    // prints the new digest, which has to replace the constant if the difference is wanted.
    EXPECT_EQ(digest, 0x033d8bf2u) << std::hex << digest << " over " << std::dec << changes.size() << " changes";
}

TEST_F(PhysRandomTick, RainWetsOpenGroundThatDoesNotReceiveItWithoutALayer)
{
    // Dirt is not in the precipitation tag, so the water must show only as wetness: no water units
    // in the cell or in the one above it.
    cell(4, 4, 4, content.ids.dirt);
    weather(content.ids.water, true, 2.0f, 0.0f);
    tick_cell(4, 4, 4, PHYS_RANDOM_WEATHER);
    EXPECT_EQ(phys_cell_wet_def(store, 4, 4, 4), content.ids.water);
    EXPECT_EQ(units_of(4, 4, 4, content.ids.water), 0u);
    EXPECT_EQ(units_of(4, 5, 4, content.ids.water), 0u);
}

TEST_F(PhysRandomTick, SolidPrecipitationLandsAboveAFullCellButNotOnAFullCellOfItself)
{
    // Stone and sand are both tagged, so the different outcome comes from the sand cell already
    // being full of the falling matter. Stone gets a layer of 16 units on top; the sand stays at
    // 256 with nothing above.
    cell(4, 4, 4, content.ids.stone);
    cell(8, 4, 8, content.ids.sand);
    weather(content.ids.sand, false, 2.0f, 0.0f);
    tick_cell(4, 4, 4, PHYS_RANDOM_WEATHER);
    tick_cell(8, 4, 8, PHYS_RANDOM_WEATHER);
    EXPECT_EQ(units_of(4, 5, 4, content.ids.sand), 16u);
    EXPECT_EQ(units_of(8, 4, 8, content.ids.sand), 256u);
    EXPECT_EQ(units_of(8, 5, 8, content.ids.sand), 0u);
}

TEST_F(PhysRandomTick, PuddleBesideAFullBodyOfItsLiquidNeverEvaporates)
{
    struct {
        const char *name;
        bool full_neighbour;
        // Units of water expected after one tick. 64 - 16 = 48 when the puddle dries; all 64 when
        // a full cell of water touches it.
        uint32_t left;
    } cases[] = {{"alone", false, 48u}, {"beside a full cell", true, 64u}};
    for (const auto &c : cases) {
        fill(0, 0, 0, 15, 3, 15, content.ids.stone);
        cell(4, 4, 4, content.ids.water, PHYS_PHASE_LIQUID, 64);
        if (c.full_neighbour)
            cell(5, 4, 4, content.ids.water, PHYS_PHASE_LIQUID);
        // No precipitation at all, so a change in the puddle can come only from evaporation.
        weather(0, false, 0.0f, 100.0f);
        params.random_tick_frequency = 3;
        tick_cell(4, 4, 4, PHYS_RANDOM_WEATHER);
        EXPECT_EQ(units_of(4, 4, 4, content.ids.water), c.left) << c.name;
        // The fill reaches only y 3, so the neighbour at y 4 has to be set back to air here before
        // another case.
        cell(5, 4, 4, content.ids.air, PHYS_PHASE_GAS);
    }
}

TEST_F(PhysRandomTick, FireWithoutOxidiserGoesOutEvenWhenSpreadIsShed)
{
    // The stone cube closes in the log at its centre on all sides, which keeps air away from the
    // fire.
    fill(2, 2, 2, 8, 8, 8, content.ids.stone);
    cell(5, 5, 5, f.log);
    ASSERT_TRUE(phys_cell_burn_set(store, 5, 5, 5, f.log, 3.0f));
    params.random_tick_frequency = 0;
    const phys_chunk_pos_t origin{0, 0, 0};
    physics_random_tick(store, &params, 0.2f, &origin, 1, 1, 7, record, this);
    EXPECT_NE(phys_cell_burn_def(store, 5, 5, 5), 0) << "frequency 0 switches the random tick off";
    // The fire flag is left out on purpose: the fire must still go out when only the other two
    // kinds of work are asked for.
    tick_cell(5, 5, 5, PHYS_RANDOM_WEATHER | PHYS_RANDOM_ACTIONS);
    EXPECT_EQ(phys_cell_burn_def(store, 5, 5, 5), 0);
}

TEST_F(PhysRandomTick, FireWithOxidiserButNoFuelDriesItsNeighboursAndSpreadsNowhere)
{
    cell(4, 4, 4, f.log);
    ASSERT_TRUE(phys_cell_burn_set(store, 4, 4, 4, f.log, 3.0f));
    cell(5, 4, 4, content.ids.dirt);
    // The dirt has to be wet beforehand, or finding it dry after the tick would prove nothing.
    ASSERT_TRUE(physics_cell_wet(store, &params, 5, 4, 4, content.ids.water, nullptr, nullptr));
    tick_cell(4, 4, 4, PHYS_RANDOM_FIRE);
    EXPECT_NE(phys_cell_burn_def(store, 4, 4, 4), 0);
    EXPECT_EQ(phys_cell_wet_def(store, 5, 4, 4), 0);
    // Looks at all 26 cells around the fire, diagonals included, since spread is not limited to
    // the six faces.
    for (int32_t y = 3; y <= 5; y++)
        for (int32_t z = 3; z <= 5; z++)
            for (int32_t x = 3; x <= 5; x++)
                if (x != 4 || y != 4 || z != 4) {
                    EXPECT_EQ(phys_cell_burn_def(store, x, y, z), 0) << x << "," << y << "," << z;
                }
}

TEST_F(PhysRandomTick, FireSpreadsToAFuelNeighbour)
{
    cell(4, 4, 4, f.log);
    ASSERT_TRUE(phys_cell_burn_set(store, 4, 4, 4, f.log, 3.0f));
    // This cell touches the fire only along an edge, so the test also covers spread to a diagonal
    // neighbour.
    cell(4, 5, 5, f.log); // one level up, +z
    tick_cell(4, 4, 4, PHYS_RANDOM_FIRE);
    EXPECT_NE(phys_cell_burn_def(store, 4, 5, 5), 0);
}

TEST_F(PhysRandomTick, PlantGrowsUpOnlyIntoTheMedium)
{
    cell(4, 4, 4, content.ids.fern);
    cell(8, 4, 8, content.ids.fern);
    // The stone above the second fern must survive; the first fern has its upper cell free and
    // grows into it.
    cell(8, 5, 8, content.ids.stone);
    tick_cell(4, 4, 4, PHYS_RANDOM_ACTIONS);
    tick_cell(8, 4, 8, PHYS_RANDOM_ACTIONS);
    EXPECT_EQ(block_word_id(chunk_store_block_get(store, 4, 5, 4)), content.ids.fern);
    EXPECT_EQ(block_word_id(chunk_store_block_get(store, 8, 5, 8)), content.ids.stone);
}

TEST_F(PhysRandomTick, BesideResultLandsOnEachOfTwoFreeNeighboursAboutHalfTheTime)
{
    int minus = 0, plus = 0;
    for (uint64_t seed = 1; seed <= 200; seed++) {
        // Each round rebuilds the cells because the round before left straw on a side. Stone at x
        // 3 and 5 leaves just the two z sides free.
        cell(4, 4, 4, f.straw);
        cell(3, 4, 4, content.ids.stone);
        cell(5, 4, 4, content.ids.stone);
        cell(4, 4, 3, content.ids.air, PHYS_PHASE_GAS);
        cell(4, 4, 5, content.ids.air, PHYS_PHASE_GAS);
        // The multiplication gives 200 different seeds, the same ones on each run, so the counts
        // below do not vary between runs.
        tick_cell(4, 4, 4, PHYS_RANDOM_ACTIONS, seed * 7919);
        minus += block_word_id(chunk_store_block_get(store, 4, 4, 3)) == f.straw;
        plus += block_word_id(chunk_store_block_get(store, 4, 4, 5)) == f.straw;
    }
    EXPECT_EQ(minus + plus, 200);
    // An even split gives about 100 a side with a standard deviation near 7, so the bound of 60
    // leaves wide room for chance while still catching a strong lean to one side.
    EXPECT_GT(minus, 60);
    EXPECT_GT(plus, 60);
}

// The phase audit wakes a cell for the thermal tier only when some
// matter of it (block, stratum or one of its gases) no longer fits its phase
// at the cell's temperature, its delta counted, and keeps that delta.
TEST_F(PhysRandomTick, PhaseAuditWakesOnlyMatterThatNoLongerFitsItsPhase)
{
    // Rain and evaporation are both zero, so the weather mode leaves the phase audit as the only
    // thing that can act on the cells.
    weather(0, false, 0.0f, 0.0f);
    const float ambient = physics_cell_temperature(store, &params, 1, 1, 1);
    // The table relies on this range: with 150 added a cell is above 430, and with 100 taken off
    // it is below 260.
    ASSERT_GT(ambient, 280.0f);
    ASSERT_LT(ambient, 360.0f);
    struct case_t {
        const char *what;
        uint16_t block;
        uint8_t phase;
        std::vector<chunk_stratum_t> strata;
        std::vector<cell_gas_species_t> gases;
        float delta; // 0: no dynamics entry
        // Whether the thermal tier should be awake after the tick.
        bool woken;
    };
    // The stone fills the lower half and the stratum, with its edge at 256, the upper half.
    const uint16_t stone_top = 128;
    const case_t cases[] = {
        {"liquid melt at ambient", f.melt, PHYS_PHASE_LIQUID, {}, {}, 0.0f, false},
        {"solid frost above its melting point", f.frost, PHYS_PHASE_SOLID, {}, {}, 0.0f, true},
        {"liquid melt heated past boiling", f.melt, PHYS_PHASE_LIQUID, {}, {}, 150.0f, true},
        {"liquid melt cooled below melting", f.melt, PHYS_PHASE_LIQUID, {}, {}, -100.0f, true},
        {"liquid melt a little warmer", f.melt, PHYS_PHASE_LIQUID, {}, {}, 10.0f, false},
        {"stone under a stratum of solid melt", content.ids.stone, PHYS_PHASE_SOLID,
         {{f.melt, 256, PHYS_PHASE_SOLID}}, {}, 0.0f, true},
        {"stone under a stratum of liquid melt", content.ids.stone, PHYS_PHASE_SOLID,
         {{f.melt, 256, PHYS_PHASE_LIQUID}}, {}, 0.0f, false},
        {"air holding vapour", content.ids.air, PHYS_PHASE_GAS, {}, {{f.vapour, 8}}, 0.0f, false},
        {"air holding acid gas below its boiling point", content.ids.air, PHYS_PHASE_GAS, {}, {{f.acid, 8}}, 0.0f,
         true},
        {"air holding acid gas above its boiling point", content.ids.air, PHYS_PHASE_GAS, {}, {{f.acid, 8}},
         150.0f, false},
    };
    // Cases sit at x 1, 3, 5 and so on, so no two of them share a face.
    int32_t x = 1;
    for (const case_t &c : cases) {
        cell(x, 2, 2, c.block, c.phase, c.strata.empty() ? 0 : stone_top);
        if (!c.strata.empty())
            strata(x, 2, 2, c.strata);
        if (!c.gases.empty())
            gas(x, 2, 2, c.gases);
        // An entry awake in the motion tier alone: the thermal tier sleeps.
        if (c.delta != 0.0f)
            ASSERT_TRUE(chunk_store_dynamics_wake(store, x, 2, 2, c.delta, 0.0f, CHUNK_TIER_MOTION)) << c.what;
        chunk_dynamics_t before{};
        const bool had = chunk_store_dynamics_get(store, x, 2, 2, &before);
        // If the thermal tier were already awake, a case that expects waking would pass without
        // the audit doing anything.
        ASSERT_FALSE(had && (before.tiers & PHYS_TIER_MASK_THERMAL)) << c.what << " starts awake";
        ASSERT_EQ(had ? before.delta : 0.0f, c.delta) << c.what;
        tick_cell(x, 2, 2, PHYS_RANDOM_WEATHER);
        chunk_dynamics_t after{};
        const bool has = chunk_store_dynamics_get(store, x, 2, 2, &after);
        // A cell with no dynamics entry counts as asleep. Where there is an entry, old or new, its
        // delta must equal the one the case started with, 0 included.
        EXPECT_EQ(has && (after.tiers & PHYS_TIER_MASK_THERMAL) != 0, c.woken) << c.what;
        if (has)
            EXPECT_EQ(after.delta, c.delta) << c.what;
        x += 2;
    }
}

} // namespace
