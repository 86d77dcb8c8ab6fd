// Strata, gates and carvers: dropped records, layer heights, block and tag
// resolution with its depth limit, carver fills and pressures, climate lists,
// the density fold of depth bounds and phase baking.
#include "world/worldgen_strata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "content/blocks.h"
#include "engine/intern.h"
#include "tests/world/worldgen_fixture.h"
#include "world/chunk.h"

namespace {

// Builds small worldgen definitions from JSON, creates a generator from each and checks the
// compiled strata, gates, candidate lists and carvers it holds. Content is written first, then
// started, and only then is the generator made. Where log text matters, the capture opens after
// the start, so the counts cover what make() reports. Two tests build no generator and call the
// state and expression helpers directly. GoogleTest owns the environment registered here, and the
// variable exists so that the registration runs during static initialisation.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

using worldgen_test::gen_ptr_t;

// Adds two helpers that turn expected ids and stored candidates into comparable state words.
class WorldgenStrata : public worldgen_test::fixture_t {
protected:
    // Expected words come from the same function the generator's states are compared with, so
    // candidate tests check which block was picked. The bits of the word itself are pinned in
    // PhaseBakingFollowsTemperatureAndPressure.
    uint64_t state(uint16_t id) const { return wg_state_from_def(id); }
    // Copies exactly count entries, so one vector comparison checks length, order and repeats
    // together.
    std::vector<uint64_t> states(const wg_cands_t &c) const { return std::vector<uint64_t>(c.states, c.states + c.count); }
};

// A missing condition and the numeric condition 5 are both reported as '(none)', hence the count
// of two, while 'depth >' keeps its text. Survivors close up the array: sand is written fourth and
// lands in solid[0].
TEST_F(WorldgenStrata, RecordsWithoutAUsableConditionAreDropped)
{
    definition("t", R"({"strata": {"solid": [
        {"block": "base:stone"},
        {"condition": "depth >", "block": "base:stone"},
        {"condition": 5, "block": "base:stone"},
        {"condition": "depth > 0", "block": "base:sand"}]},
        "carvers": [{"fill": "base:air"}, {"condition": "tunnels > 0.4"}]})");
    content.start();
    log_held_capture_t log;
    gen_ptr_t g = make("t");
    std::string text = log.take();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(count_of(text, "Skipping worldgen stratum with bad condition '(none)'"), 2u);
    EXPECT_EQ(count_of(text, "Skipping worldgen stratum with bad condition 'depth >'"), 1u);
    EXPECT_EQ(count_of(text, "Skipping carver with bad condition '(none)'"), 1u);
    ASSERT_EQ(g->solid_count, 1u);
    EXPECT_EQ(states(g->solid[0].cands), std::vector<uint64_t>{state(content.ids.sand)});
    // The surviving carver has no fill, so a condition alone is enough to keep one.
    EXPECT_EQ(g->carver_count, 1u);
}

TEST_F(WorldgenStrata, LayerHeightsFillTheCell)
{
    // Numeric heights are truncated and held within 1 to 16. An entry without a numeric height
    // counts as 1, except that the first such entry takes what the others leave of 16, and at
    // least 1. So 4 and 4 leave 8, 10 and 10 leave nothing and give 1, and two open entries give
    // 15 and 1. The string "8" and the bare 5 are open entries too.
    struct {
        const char *layers;
        std::vector<int> heights;
    } cases[] = {
        {R"([{"height": 4}, {"height": 4}, {}])", {4, 4, 8}},
        {R"([{"height": 10}, {"height": 10}, {}])", {10, 10, 1}},
        {R"([{}, {}])", {15, 1}},
        {R"([{"height": 0}, {"height": -3}, {"height": 40}])", {1, 1, 16}},
        {R"([{"height": "8"}, {"height": 2.9}])", {14, 2}},
        {R"([5, {"height": 6}])", {10, 6}},
    };
    std::string solid;
    for (const auto &c : cases)
        solid += std::string(solid.empty() ? "" : ",") + R"({"condition": "depth > 0", "layers": )" + c.layers + "}";
    gen_ptr_t g = start_with(R"({"strata": {"solid": [)" + solid + "]}}");
    ASSERT_NE(g, nullptr);
    // A dropped stratum would shift the later ones, so the count must match before solid[i] is
    // compared with cases[i].
    ASSERT_EQ(g->solid_count, std::size(cases));
    EXPECT_EQ(g->layers, 1);
    for (size_t i = 0; i < std::size(cases); i++) {
        const wg_stratum_t &s = g->solid[i];
        std::vector<int> heights;
        for (int32_t j = 0; j < s.layer_count; j++)
            heights.push_back(s.layers[j].height);
        EXPECT_EQ(heights, cases[i].heights) << cases[i].layers;
    }
}

// Twenty layers go in and sixteen stay; the excess is cut without dropping the stratum.
TEST_F(WorldgenStrata, OnlySixteenLayersAreKept)
{
    std::string layers;
    for (int i = 0; i < 20; i++)
        layers += std::string(i ? "," : "") + R"({"height": 1, "block": "base:stone"})";
    gen_ptr_t g = start_with(R"({"strata": {"solid": [{"condition": "depth > 0", "layers": [)" + layers + "]}]}}");
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->solid_count, 1u);
    EXPECT_EQ(g->solid[0].layer_count, 16);
}

TEST_F(WorldgenStrata, TagsResolveInOrderAndRepeatsWeighTwice)
{
    // A nested tag expands in place and unusable entries vanish: stone, then sand and dirt from
    // soft without the 7, then nothing for the unknown block, then stone again. The repeat is
    // kept, which gives stone two of the four slots.
    content.write("base/tags/blocks/rocks.json", R"({"values": ["base:stone", "#base:soft", "base:nothing", "base:stone"]})");
    content.write("base/tags/blocks/soft.json", R"({"values": ["base:sand", 7, "base:dirt"]})");
    gen_ptr_t g = start_with(R"({"strata": {"solid": [
        {"condition": "depth > 0", "block": "#base:rocks"},
        {"condition": "depth > 0", "block": "#base:missing"},
        {"condition": "depth > 0", "block": "#nocolon"},
        {"condition": "depth > 0", "block": "base:nothing"}]}})");
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->solid_count, 4u);
    EXPECT_EQ(states(g->solid[0].cands), (std::vector<uint64_t>{state(content.ids.stone), state(content.ids.sand),
                                                                 state(content.ids.dirt), state(content.ids.stone)}));
    EXPECT_EQ(g->selection, 1);
    // An unknown tag, a tag without a colon and an unknown block each leave a single candidate of
    // word 0 instead of dropping the stratum.
    for (size_t i = 1; i < 4; i++)
        EXPECT_EQ(states(g->solid[i].cands), std::vector<uint64_t>{0}) << "an empty list matches but yields nothing";
}

// Each level adds one stone before it enters the tag again. Eight levels give eight stones, and
// the next one is refused with a single warning, while the stones already gathered stay.
TEST_F(WorldgenStrata, SelfListingTagStopsAtEightLevels)
{
    content.write("base/tags/blocks/loop.json", R"({"values": ["base:stone", "#base:loop"]})");
    definition("t", R"({"strata": {"solid": [{"condition": "depth > 0", "block": "#base:loop"}]}})");
    content.start();
    log_held_capture_t log;
    gen_ptr_t g = make("t");
    std::string text = log.take();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(count_of(text, "Tag '#base:loop' nested too deep (cycle?), ignoring"), 1u);
    EXPECT_EQ(states(g->solid[0].cands), std::vector<uint64_t>(8, state(content.ids.stone)));
}

TEST_F(WorldgenStrata, GenerationRecordsOfCandidatesAddTheirVariables)
{
    content.write("base/blocks/clay.json", R"({"properties": {"density": {"solid": 1800}},
        "generation": {"humidity": [0.4, 1], "depth": [0, 4], "weight": 2}})");
    gen_ptr_t g = start_with(R"({"strata": {"solid": [{"condition": "current_y < 0", "block": "base:clay"}]}})");
    ASSERT_NE(g, nullptr);
    const wg_cands_t &c = g->solid[0].cands;
    ASSERT_EQ(c.count, 1);
    EXPECT_EQ(c.has_constraints, 1);
    EXPECT_EQ(c.gens[0].weight, 2.0f);
    // The condition reads only current_y. The humidity and depth bits come from the block's
    // generation ranges, so a candidate's needs must be merged into the mask of the stratum that
    // names it.
    EXPECT_EQ(g->used, (1ull << WG_VAR_CURRENT_Y) | (1ull << WG_VAR_HUMIDITY) | (1ull << WG_VAR_DEPTH));
    EXPECT_EQ(g->per_cell, 1);
}

TEST_F(WorldgenStrata, CarverFillAndPressure)
{
    definition("t", R"({"carvers": [
        {"condition": "tunnels > 0.5", "pressure": "3"},
        {"condition": "tunnels > 0.5", "fill": "base:water", "pressure": "2 +"},
        {"condition": "tunnels > 0.5", "fill": "base:flue_gas", "pressure": "1 + depth"},
        {"condition": "tunnels > 0.5", "fill": "base:nothing"}]})");
    content.start();
    log_held_capture_t log;
    gen_ptr_t g = make("t");
    std::string text = log.take();
    ASSERT_NE(g, nullptr);
    // Neither a pressure that does not compile nor an unknown fill block drops a carver, so
    // indexes still match the definition.
    ASSERT_EQ(g->carver_count, 4u);
    EXPECT_EQ(g->carvers[0].has_fill, 0);
    EXPECT_EQ(g->carvers[0].pressure, nullptr) << "a pressure without fill is ignored";
    EXPECT_EQ(g->carvers[1].has_fill, 1);
    EXPECT_EQ(g->carvers[1].pressure, nullptr);
    EXPECT_EQ(count_of(text, "Carver pressure '2 +' does not compile: born at 1 atm"), 1u);
    ASSERT_NE(g->carvers[2].pressure, nullptr);
    // All four conditions read only tunnels, so this bit can come only from the pressure of carver
    // 2.
    EXPECT_NE(g->used & (1ull << WG_VAR_DEPTH), 0u) << "the pressure's variables are used";
    // An unknown fill becomes one candidate of word 0, as it does for a stratum's block.
    EXPECT_EQ(states(g->carvers[3].fill), std::vector<uint64_t>{0});
}

TEST_F(WorldgenStrata, ClimateListsRaiseTheClimateGates)
{
    // A climate may be one string or a list, and list entries that are not strings are skipped.
    // The 3 between a and b therefore leaves b at index 1, and [1, 2] ends up with no climates,
    // just like the empty list.
    gen_ptr_t g = start_with(R"({"strata": {"solid": [
        {"condition": "depth > 0", "block": "base:stone", "in_climate": "base:climates/hot"},
        {"condition": "depth > 0", "block": "base:stone", "in_climate": ["base:climates/a", 3, "base:climates/b"]},
        {"condition": "depth > 0", "block": "base:stone", "in_climate": [1, 2]},
        {"condition": "depth > 0", "block": "base:stone", "in_climate": []}]}})");
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->solid_count, 4u);
    ASSERT_EQ(g->solid[0].gate.climate_count, 1);
    EXPECT_EQ(g->solid[0].gate.climates[0], intern_get("base:climates/hot"));
    ASSERT_EQ(g->solid[1].gate.climate_count, 2);
    EXPECT_EQ(g->solid[1].gate.climates[1], intern_get("base:climates/b"));
    EXPECT_EQ(g->solid[2].gate.climate_count, 0);
    EXPECT_EQ(g->solid[3].gate.climate_count, 0);
    EXPECT_EQ(g->climate_gates, 1);
}

TEST_F(WorldgenStrata, DensityBoundsNarrowTheDepthBounds)
{
    // Density can differ from depth by the cave amplitude, and the bounds leave one more unit of
    // margin. With amplitude 4, density < 10 gives depth below 10 + 4 + 1 = 15, and density > 20
    // gives depth above 20 - 4 - 1 = 15. With && the tighter bound wins, so depth > 30 beats 15.
    // An || leaves both ends open, since either side alone may match.
    struct {
        const char *condition;
        double cave;
        double lo, hi;
    } cases[] = {
        {"depth > 2 && density < 10", 4, 2, 15},
        {"density > 20", 4, 15, 1e300},
        {"density > 20", -4, 15, 1e300},
        {"depth > 30 && density > 20", 4, 30, 1e300},
        {"depth < 5 || density < 3", 4, -1e300, 1e300},
        {"current_y < 0", 4, -1e300, 1e300},
    };
    std::string solid;
    for (const auto &c : cases)
        solid += std::string(solid.empty() ? "" : ",") + "{\"condition\": \"" + c.condition + "\"}";
    definition("t", R"({"surface": {"cave_amplitude": 4}, "strata": {"solid": [)" + solid + "]}}");
    // The negative amplitude must widen by its size: using the sign would give 20 + 4 - 1 = 23
    // instead of 15.
    definition("neg", R"({"surface": {"cave_amplitude": -4}, "strata": {"solid": [)" + solid + "]}}");
    content.start();
    gen_ptr_t g = make("t"), neg = make("neg");
    ASSERT_TRUE(g && neg);
    for (size_t i = 0; i < std::size(cases); i++) {
        const wg_gate_t &gate = (cases[i].cave < 0 ? neg : g)->solid[i].gate;
        EXPECT_EQ(gate.depth_lo, cases[i].lo) << cases[i].condition;
        EXPECT_EQ(gate.depth_hi, cases[i].hi) << cases[i].condition;
    }
    // The last case sets no depth bound, but its current_y < 0 does set the upper height bound.
    EXPECT_EQ(g->solid[5].gate.y_hi, 0.0);
}

TEST_F(WorldgenStrata, PhaseBakingFollowsTemperatureAndPressure)
{
    content.start();
    uint16_t water = content.ids.water;
    // The phase sits in the bits from 62 up: 0 solid, 1 liquid, 2 gas. Water is liquid by default
    // and carries a 1 there, while stone is solid and equals its bare id.
    EXPECT_EQ(wg_state_from_def(water), (uint64_t)water | (1ull << 62));
    EXPECT_EQ(wg_state_from_def(content.ids.stone), (uint64_t)content.ids.stone);
    EXPECT_EQ(wg_state_from_def(0), 0u);
    EXPECT_EQ(wg_state_from_def(4000), 4000u) << "no definition: the bare id";
    // A half-filled word, 128 of 256, shows what baking does to the top. The liquid result is
    // filled to 256, while solid and gas keep 128. At 300 K water stays liquid even at zero
    // pressure.
    uint64_t partial = block_word_with_top(water, 128);
    struct {
        float t, p;
        uint8_t phase;
        bool full;
    } cases[] = {{250, 101325, 0, false}, {300, 101325, 1, true}, {400, 101325, 2, false}, {300, 0, 1, true}};
    for (const auto &c : cases) {
        uint64_t baked = wg_state_phase_bake(partial, c.t, c.p);
        EXPECT_EQ(block_word_id(baked), water) << c.t;
        EXPECT_EQ(block_word_phase(baked), c.phase) << c.t;
        EXPECT_EQ(block_word_top(baked), c.full ? 256 : 128) << c.t;
    }
    EXPECT_EQ(wg_state_phase_bake(0, 300, 101325), 0u);
    // An id without a definition has no phase data to follow, so the word comes back unchanged,
    // phase bits included.
    EXPECT_EQ(wg_state_phase_bake(4000 | (1ull << 62), 300, 101325), 4000 | (1ull << 62));
}

TEST_F(WorldgenStrata, ExpressionMaskKeepsOnlyTheTable)
{
    content.start();
    wg_vars_t *vars = worldgen_vars_create();
    ASSERT_NE(vars, nullptr);
    // The built-in variables take indexes 0 to 16, so the first added name gets 17.
    ASSERT_EQ(worldgen_vars_add(vars, "ore"), 17);
    wg_expr_t *e = worldgen_expr_compile("ore + depth > river", vars);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(wg_expr_mask(e, vars), (1ull << 17) | (1ull << WG_VAR_DEPTH) | (1ull << WG_VAR_RIVER));
    // Without a table only built-in variables count, so the bit of ore drops out.
    EXPECT_EQ(wg_expr_mask(e, nullptr), (1ull << WG_VAR_DEPTH) | (1ull << WG_VAR_RIVER));
    EXPECT_EQ(wg_expr_mask(nullptr, vars), 0u);
    worldgen_expr_destroy(e);
    worldgen_vars_destroy(vars);
}

} // namespace
