// Cell picking: the first stratum that holds decides, weights over the
// equalised selection noise, generation constraints and climates, and the
// runs of layered strata.
#include "world/worldgen_pick.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "content/blocks.h"
#include "engine/intern.h"
#include "tests/world/worldgen_fixture.h"

namespace {

// Registered during static initialisation, before the tests run; GoogleTest owns and deletes the
// environment.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

using worldgen_test::gen_ptr_t;

// Calls the picker directly with hand-made cell values, so each test controls exactly what the
// strata conditions, climates and constraints see, without filling a chunk.
class WorldgenPick : public worldgen_test::fixture_t {
protected:
    // Values of a cell at 288.15 K and standard pressure.
    static wg_cell_vars_t cell(double depth, double y = 0)
    {
        wg_cell_vars_t v;
        // Zeroing the whole struct gives variables a test doesn't set the value 0 and leaves
        // `climate_key` null, meaning no climate.
        memset(&v, 0, sizeof v);
        v.values[WG_VAR_DEPTH] = depth;
        v.values[WG_VAR_DENSITY] = depth;
        v.values[WG_VAR_CURRENT_Y] = y;
        v.values[WG_VAR_AMBIENT_TEMPERATURE] = 288.15;
        v.pressure = 101325;
        return v;
    }
    // Lists the strata as solid, fluid, gas. The picker takes the first that holds, so this order
    // is the precedence between the groups. The pointers lead into `g` and last only as long as it
    // does.
    static std::vector<const wg_stratum_t *> all(const worldgen_t *g)
    {
        std::vector<const wg_stratum_t *> out;
        for (uint64_t i = 0; i < g->solid_count; i++)
            out.push_back(&g->solid[i]);
        for (uint64_t i = 0; i < g->fluid_count; i++)
            out.push_back(&g->fluid[i]);
        for (uint64_t i = 0; i < g->gas_count; i++)
            out.push_back(&g->gas[i]);
        return out;
    }
    static bool pick(const worldgen_t *g, const wg_cell_vars_t &v, chunk_cell_desc_t *out, double x = 0,
                     double z = 0)
    {
        std::vector<const wg_stratum_t *> list = all(g);
        // Filled with junk so that a field the picker fails to write shows up in the expectations,
        // also when it returns false.
        memset(out, 0xee, sizeof *out);
        // The noise height is taken from the cell's own `current_y`, so conditions and selection
        // noise can't disagree about it.
        return _worldgen_pick_cell(g, list.data(), list.size(), &v, x, v.values[WG_VAR_CURRENT_Y], z, out);
    }
};

// Depth 12 meets the first stratum and depth 7 only the second, which has no block and so yields
// nothing although the water condition holds too. Depth 2 falls through to water, and -1 meets no
// condition.
TEST_F(WorldgenPick, FirstStratumThatHoldsDecidesEvenWhenEmpty)
{
    gen_ptr_t g = start_with(R"({"strata": {
        "solid": [{"condition": "depth > 10", "block": "base:stone"}, {"condition": "depth > 5"}],
        "fluid": [{"condition": "depth > 0", "block": "base:water"}]}})");
    ASSERT_NE(g, nullptr);
    chunk_cell_desc_t out;
    ASSERT_TRUE(pick(g.get(), cell(12), &out));
    // Comparing the whole word with the bare id also requires all its other bits to be zero.
    EXPECT_EQ(out.word, (uint64_t)content.ids.stone);
    EXPECT_EQ(out.strata_count, 0);
    EXPECT_FALSE(pick(g.get(), cell(7), &out)) << "the block-less stratum decides before the fluid one";
    ASSERT_TRUE(pick(g.get(), cell(2), &out));
    EXPECT_EQ(block_word_id(out.word), content.ids.water);
    EXPECT_EQ(block_word_phase(out.word), CHUNK_PHASE_LIQUID);
    EXPECT_FALSE(pick(g.get(), cell(-1), &out));
}

// The sand stratum needs y below 10 and the dry climate. Each pick breaks at most one of these,
// and stone, listed second with the same depth condition, shows that the sand was skipped.
TEST_F(WorldgenPick, BoundsAndClimatesAreTestedBeforeTheCondition)
{
    gen_ptr_t g = start_with(R"({"strata": {"solid": [
        {"condition": "current_y < 10 && depth >= 0", "block": "base:sand", "in_climate": "base:climates/dry"},
        {"condition": "depth >= 0", "block": "base:stone"}]}})");
    ASSERT_NE(g, nullptr);
    chunk_cell_desc_t out;
    wg_cell_vars_t v = cell(1, 5);
    ASSERT_TRUE(pick(g.get(), v, &out));
    EXPECT_EQ(out.word, (uint64_t)content.ids.stone) << "no climate key: the gated stratum is skipped";
    v.climate_key = intern_get("base:climates/dry");
    ASSERT_TRUE(pick(g.get(), v, &out));
    EXPECT_EQ(out.word, (uint64_t)content.ids.sand);
    v.climate_key = intern_get("base:climates/wet");
    ASSERT_TRUE(pick(g.get(), v, &out));
    EXPECT_EQ(out.word, (uint64_t)content.ids.stone);
    v = cell(1, 12);
    // The climate fits again, so only the height of 12 can rule the sand out.
    v.climate_key = intern_get("base:climates/dry");
    ASSERT_TRUE(pick(g.get(), v, &out));
    EXPECT_EQ(out.word, (uint64_t)content.ids.stone) << "y above the stratum's bound";
}

// Granite should get 3 / (3 + 1) = 0.75 of the cells whatever the shape of the noise, which holds
// only if the noise is equalised before the weights divide it.
TEST_F(WorldgenPick, WeightsThreeToOneGiveAboutThreeQuarters)
{
    content.write("base/blocks/granite.json", R"({"properties": {"density": {"solid": 2700}},
        "generation": {"weight": 3}})");
    content.write("base/blocks/basalt.json", R"({"properties": {"density": {"solid": 2900}},
        "generation": {"weight": 1}})");
    content.write("base/tags/blocks/rock.json", R"({"values": ["base:granite", "base:basalt"]})");
    // Two selection noises with very different distributions.
    for (const char *noise : {R"({"noise_type": "OpenSimplex2", "frequency": 0.07})",
                              R"({"noise_type": "Cellular", "frequency": 0.05, "cellular_return": "Distance"})"}) {
        SCOPED_TRACE(noise);
        // Each pass overwrites the same definition, which is why the content is started after the
        // write and stopped at the end of the pass.
        definition("t", std::string(R"({"noise_pipeline": {"block_selection": )") + noise +
                            R"(}, "strata": {"solid": [{"condition": "depth > 0", "block": "#base:rock"}]}})");
        content.start();
        gen_ptr_t g = make("t");
        ASSERT_NE(g, nullptr);
        uint16_t granite = blocks_id_get("base:granite");
        int first = 0, n = 0;
        chunk_cell_desc_t out;
        // Takes 64 * 64 * 8 = 32768 samples, spaced 5 apart across and 9 in height so that they
        // cover many features of the noise.
        for (int x = 0; x < 64; x++)
            for (int z = 0; z < 64; z++)
                for (int y = 0; y < 8; y++, n++) {
                    wg_cell_vars_t v = cell(1, y * 9);
                    ASSERT_TRUE(pick(g.get(), v, &out, x * 5, z * 5));
                    first += block_word_id(out.word) == granite;
                }
        // The tolerance accepts shares from 0.71 to 0.79, about 23300 to 25900 of the samples.
        EXPECT_NEAR((double)first / n, 0.75, 0.04);
        // The generator was built from the running content, so it is released before the content
        // stops instead of at the end of the scope.
        g.reset();
        content.stop();
    }
}

// Snow needs a temperature from -1 to -0.2 and the cold climate; loam needs 0.2 to 1 and accepts
// any climate. At -0.5 without a climate, snow fails on climate and loam on temperature, so the
// constraints are dropped and both remain candidates.
TEST_F(WorldgenPick, ConstraintsNarrowTheCandidatesUnlessNoneFits)
{
    content.write("base/blocks/snow.json", R"({"properties": {"density": {"solid": 300}},
        "generation": {"temperature": [-1, -0.2], "in_climate": ["base:climates/cold"]}})");
    content.write("base/blocks/loam.json", R"({"properties": {"density": {"solid": 1300}},
        "generation": {"temperature": [0.2, 1]}})");
    content.write("base/tags/blocks/top.json", R"({"values": ["base:snow", "base:loam"]})");
    gen_ptr_t g = start_with(R"({"noise_pipeline": {"block_selection": {"frequency": 0.1}},
        "strata": {"solid": [{"condition": "depth > 0", "block": "#base:top"}]}})");
    ASSERT_NE(g, nullptr);
    uint16_t snow = blocks_id_get("base:snow"), loam = blocks_id_get("base:loam");
    const char *cold = intern_get("base:climates/cold");
    struct {
        double temperature;
        const char *climate;
        // Which blocks may appear. Both false stands for no candidate fitting, where both blocks
        // are expected to turn up.
        bool snow, loam;
    } cases[] = {
        {-0.5, cold, true, false},    // only snow fits
        {-0.5, nullptr, false, false}, // nothing fits: either may come
        {0.5, cold, false, true},     // only loam fits
        {0.5, nullptr, false, true},
    };
    for (const auto &c : cases) {
        bool seen_snow = false, seen_loam = false;
        chunk_cell_desc_t out;
        // Two hundred spread positions give every remaining candidate a chance to appear, and an
        // excluded one many chances to appear wrongly.
        for (int x = 0; x < 200; x++) {
            wg_cell_vars_t v = cell(1);
            v.values[WG_VAR_TEMPERATURE] = c.temperature;
            v.climate_key = c.climate;
            ASSERT_TRUE(pick(g.get(), v, &out, x * 3.7, x * -1.3));
            seen_snow |= block_word_id(out.word) == snow;
            seen_loam |= block_word_id(out.word) == loam;
        }
        if (c.snow || c.loam) {
            EXPECT_EQ(seen_snow, c.snow) << c.temperature;
            EXPECT_EQ(seen_loam, c.loam) << c.temperature;
        } else {
            EXPECT_TRUE(seen_snow && seen_loam) << "with nothing eligible all candidates are picked from";
        }
    }
    block_generation_t gen = blocks_def_by_id(snow)->generation;
    wg_cell_vars_t v = cell(1);
    // The climate is right, so only the temperature can fail. NaN compares false with both ends: a
    // range test written as "below low or above high" would let it through, so the match has to
    // demand being inside.
    v.values[WG_VAR_TEMPERATURE] = NAN;
    v.climate_key = cold;
    EXPECT_FALSE(_worldgen_gen_matches(&gen, &v)) << "NaN fails its range";
}

// Layer heights are in sixteenths of a cell and tops in 256ths, so a height of 4 adds 64. The
// `depth == n` conditions let `cell(n)` choose the stratum under test.
TEST_F(WorldgenPick, LayersBecomeRunsWithTopEdges)
{
    gen_ptr_t g = start_with(R"({"strata": {"solid": [
        {"condition": "depth == 1", "layers": [{"height": 4, "block": "base:stone"}, {"height": 4, "block": "base:nothing"},
                                             {"height": 8, "block": "base:sand"}]},
        {"condition": "depth == 2", "layers": [{"height": 4, "block": "base:stone"}, {"height": 6, "block": "base:sand"}]},
        {"condition": "depth == 3", "layers": [{"height": 4}, {"height": 12, "block": "base:water"}]},
        {"condition": "depth == 4", "layers": [{"height": 8, "block": "base:nothing"}]}]}})");
    ASSERT_NE(g, nullptr);
    chunk_cell_desc_t out;
    ASSERT_TRUE(pick(g.get(), cell(1), &out));
    EXPECT_EQ(block_word_id(out.word), content.ids.stone);
    // Stone's 4 and the 4 of the layer without a usable block end at (4 + 4) * 16 = 128: such a
    // layer extends the run below it instead of leaving a gap.
    EXPECT_EQ(block_word_top(out.word), 128);
    ASSERT_EQ(out.strata_count, 1);
    EXPECT_EQ(out.strata[0].block, content.ids.sand);
    EXPECT_EQ(out.strata[0].top, 256);
    EXPECT_EQ(out.strata[0].phase, CHUNK_PHASE_SOLID);

    ASSERT_TRUE(pick(g.get(), cell(2), &out));
    EXPECT_EQ(block_word_top(out.word), 64);
    ASSERT_EQ(out.strata_count, 1);
    // The top is (4 + 6) * 16 = 160, and the sand isn't stretched to 256.
    EXPECT_EQ(out.strata[0].top, 160) << "the top six sixteenths stay empty";

    ASSERT_TRUE(pick(g.get(), cell(3), &out));
    EXPECT_EQ(block_word_id(out.word), content.ids.water) << "an empty bottom layer joins the first run";
    EXPECT_EQ(block_word_phase(out.word), CHUNK_PHASE_LIQUID);
    EXPECT_EQ(block_word_top(out.word), 256);
    EXPECT_EQ(out.strata_count, 0);

    EXPECT_FALSE(pick(g.get(), cell(4), &out));
    // `pick` filled the descriptor with 0xee, so these zeros show that the picker clears it even
    // when no layer gives a block.
    EXPECT_EQ(out.word, 0u);
    EXPECT_EQ(out.strata_count, 0);
}

// The same water stratum gives solid, liquid or gas depending on the cell's temperature and
// pressure. The last case shows that zero pressure alone doesn't make gas: 300 K stays liquid,
// while 390 K is gas.
TEST_F(WorldgenPick, PickedBlocksTakeThePhaseOfTheCell)
{
    gen_ptr_t g = start_with(R"({"strata": {"fluid": [{"condition": "depth > 0", "block": "base:water"}]}})");
    ASSERT_NE(g, nullptr);
    struct {
        double t, p;
        uint8_t phase;
    } cases[] = {{250, 101325, CHUNK_PHASE_SOLID}, {300, 101325, CHUNK_PHASE_LIQUID}, {390, 0, CHUNK_PHASE_GAS},
                 {300, 0, CHUNK_PHASE_LIQUID}};
    for (const auto &c : cases) {
        wg_cell_vars_t v = cell(1);
        v.values[WG_VAR_AMBIENT_TEMPERATURE] = c.t;
        v.pressure = c.p;
        chunk_cell_desc_t out;
        ASSERT_TRUE(pick(g.get(), v, &out));
        EXPECT_EQ(block_word_phase(out.word), c.phase) << c.t;
    }
}

TEST_F(WorldgenPick, SingleCandidateNeedsNoNoise)
{
    // An empty definition configures no selection noise, so the picks below can't depend on one.
    gen_ptr_t g = start_with("{}");
    uint64_t states[] = {42};
    block_generation_t gens[1] = {};
    wg_cands_t one = {states, gens, 1, 0};
    // Differs from `one` only in the count. With no candidates the pick returns 0 and ignores the
    // array it was given.
    wg_cands_t none = {states, gens, 0, 0};
    wg_cell_vars_t v = cell(0);
    EXPECT_EQ(_worldgen_cands_pick(g.get(), &one, &v, 1, 2, 3), 42u);
    EXPECT_EQ(_worldgen_cands_pick(g.get(), &none, &v, 1, 2, 3), 0u);
}

} // namespace
