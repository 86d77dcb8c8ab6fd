// World generator object: defaults of an empty definition, the surface model
// keys, channel names and their refusals, the seeds every noise gets, the
// selection equalisation, the surface expression's pre-surface variables and
// a missing definition.
#include "world/worldgen.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/str.h"
#include "tests/world/worldgen_fixture.h"

namespace {

// Creates whole generators from short JSON definitions and checks their fields, then samples
// surface height, column noise and block selection through the public calls. Most tests follow one
// path: definitions are written, content is started, the generator is made with a seed, and its
// tables or samples are compared with values worked out by hand or read straight from its noise
// channels. Logs are captured where a refusal or a fallback is part of the result. GoogleTest owns
// the environment registered here, which is set up before the tests run.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

using worldgen_test::gen_ptr_t;

class Worldgen : public worldgen_test::fixture_t {};

TEST_F(Worldgen, EmptyDefinitionIsAllMediumAtSixteen)
{
    gen_ptr_t g = start_with("{}");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->sea_level, 16.0);
    EXPECT_EQ(g->continental_amplitude, 0.0);
    EXPECT_EQ(g->base_amplitude, 0.0);
    EXPECT_EQ(g->cave_amplitude, 0.0);
    EXPECT_EQ(g->temperature_lapse, 0.0);
    // These are the built-in variables. They exist even when no noise channel is configured, so
    // custom channels start at index 17.
    EXPECT_EQ(worldgen_vars_count(g->vars), 17u);
    for (noise_t *channel : g->noise)
        EXPECT_EQ(channel, nullptr);
    EXPECT_EQ(g->solid_count + g->fluid_count + g->gas_count + g->carver_count, 0u);
    // The flags are joined with OR, so the result is 0 only if each of them is 0.
    EXPECT_EQ(g->per_cell | g->selection | g->layers | g->climate_gates, 0);
    EXPECT_EQ(g->rivers, nullptr);
    EXPECT_EQ(g->features, nullptr);
    EXPECT_EQ(worldgen_empty_def(g.get()), content.ids.air);
    // The 2 in the top bits is the gas phase, so the medium is a baked state word and not just the
    // block id.
    EXPECT_EQ(g->medium, (uint64_t)content.ids.air | (2ull << 62)) << "air is a gas at 288.15 K";
    // With no amplitudes and no height expression, the surface is the default sea level at every
    // sampled position.
    for (double x : {-1000.5, 0.0, 77.0})
        EXPECT_EQ(worldgen_surface_y(g.get(), x, -x), 16.0);
}

TEST_F(Worldgen, SeaLevelWinsOverItsOlderName)
{
    // When both keys are present sea_level gives 10, and level counts only when it stands alone. A
    // sea_level that is not a number falls back to the default of 16.
    definition("both", R"({"surface": {"level": 40, "sea_level": 10}})");
    definition("old", R"({"surface": {"level": 40}})");
    definition("text", R"({"surface": {"sea_level": "deep"}})");
    content.start();
    struct {
        const char *name;
        double sea_level;
    } cases[] = {{"both", 10}, {"old", 40}, {"text", 16}};
    for (const auto &c : cases) {
        gen_ptr_t g = make(c.name);
        ASSERT_NE(g, nullptr) << c.name;
        EXPECT_EQ(g->sea_level, c.sea_level) << c.name;
    }
}

TEST_F(Worldgen, LinearSurfaceModelWeighsContinentalnessAndBase)
{
    gen_ptr_t g = start_with(R"({"surface": {"sea_level": 60, "continental_amplitude": 30, "base_amplitude": 8},
        "noise_pipeline": {"continentalness": {"frequency": 0.01}, "base": {"frequency": 0.05}}})");
    ASSERT_NE(g, nullptr);
    // The expected height is rebuilt from the generator's own channels, sampled at y = 0 with
    // coordinates narrowed to float. Sampling with another y or other rounding could give
    // different noise and break the comparison.
    for (double x : {3.0, 150.0, -999.0}) {
        double c = noise_get(g->noise[WG_VAR_CONTINENTALNESS], (float)x, 0, (float)(x * 2));
        double b = noise_get(g->noise[WG_VAR_BASE], (float)x, 0, (float)(x * 2));
        EXPECT_DOUBLE_EQ(worldgen_surface_y(g.get(), x, x * 2), 60 + 30 * c + 8 * b);
    }
}

TEST_F(Worldgen, EveryNoiseTakesItsOwnSeed)
{
    // The upper half is nonzero, yet only the low 32 bits are compared, since that is the part
    // checked on the noise object.
    const uint64_t seed = 0x0123456789abcdefull;
    gen_ptr_t g = start_with(R"({"noise_pipeline": {"block_selection": {}, "continentalness": {}, "base": {},
        "erosion": {}, "temperature": {}, "humidity": {}, "tunnels": {}, "tunnels2": {}, "mountains": {},
        "caverns": {}, "ore": {}}})",
                             seed);
    ASSERT_NE(g, nullptr);
    // Each seed is the world seed XORed with a salt for the channel. For continentalness
    // 0x89abcdef ^ 0x1a2b3c4d gives 0x9380f1a2; tunnels has salt 0 and keeps the world seed. A
    // custom channel is salted with the hash of its name, so its noise does not depend on its
    // place in the list. Changing a salt changes the worlds that existing seeds produce.
    struct {
        int index;
        uint64_t salt;
    } cases[] = {{WG_VAR_CONTINENTALNESS, 0x1a2b3c4d}, {WG_VAR_BASE, 0x2b3c4d5e}, {WG_VAR_EROSION, 0x3c4d5e6f},
                 {WG_VAR_TEMPERATURE, 0x4d5e6f70},     {WG_VAR_HUMIDITY, 0x5e6f7081}, {WG_VAR_TUNNELS, 0},
                 {WG_VAR_TUNNELS2, 0x6f708192},        {WG_VAR_MOUNTAINS, 0x708192a3}, {WG_VAR_CAVERNS, 0x8192a3b4},
                 {17, string_hash("ore")}};
    for (const auto &c : cases) {
        ASSERT_NE(g->noise[c.index], nullptr) << c.index;
        EXPECT_EQ((uint32_t)g->noise[c.index]->seed, (uint32_t)(seed ^ c.salt)) << c.index;
    }
    // The selection noise is kept apart from the variable channels: block_selection comes first in
    // the pipeline, yet ore still gets index 17.
    ASSERT_NE(g->selection_noise, nullptr);
    EXPECT_EQ((uint32_t)g->selection_noise->seed, (uint32_t)(seed ^ 0x51ed2701));
}

TEST_F(Worldgen, BuiltInChannelListedTwiceTakesItsLastConfiguration)
{
    // Repeating a built-in channel replaces its configuration, unlike a repeated custom name,
    // which is refused in the next test.
    gen_ptr_t g = start_with(R"({"noise_pipeline": {"erosion": {"frequency": 0.5},
        "erosion": {"frequency": 0.25, "octaves": 5}}})");
    ASSERT_NE(g, nullptr);
    ASSERT_NE(g->noise[WG_VAR_EROSION], nullptr);
    EXPECT_EQ(g->noise[WG_VAR_EROSION]->frequency, 0.25f);
    EXPECT_EQ(g->noise[WG_VAR_EROSION]->octaves, 5);
}

TEST_F(Worldgen, ChannelNamesThatCannotBeChannelsAreRefused)
{
    // Two names belong to derived variables, one is 32 characters long and one begins with a
    // digit. None of them may use up an index, or the positions checked below would shift.
    std::string pipeline = R"("density": {}, "river": {}, "abcdefghijklmnopqrstuvwxyz012345": {}, "1x": {})";
    // Seventeen built-in variables leave room for 15 custom ones, so c0 to c14 take indexes 17 to
    // 31 and c15 meets the limit.
    for (int i = 0; i < 16; i++)
        pipeline += ", \"c" + std::to_string(i) + "\": {\"per_column\": " + (i == 2 ? "true" : "false") + "}";
    // The second c0 comes when the table is already full, yet it is reported as a name already
    // taken, so that check comes before the limit.
    definition("t", "{\"noise_pipeline\": {" + pipeline + ", \"c0\": {}}}");
    content.start();
    log_held_capture_t log;
    gen_ptr_t g = make("t");
    std::string text = log.take();
    ASSERT_NE(g, nullptr);
    for (const char *derived : {"density", "river", "c0"})
        EXPECT_NE(text.find(std::string("Ignoring noise channel '") + derived +
                            "': that name is a derived variable, not a noise layer"),
                  std::string::npos)
            << derived;
    for (const char *bad : {"abcdefghijklmnopqrstuvwxyz012345", "1x", "c15"})
        EXPECT_NE(text.find(std::string("Ignoring noise channel '") + bad +
                            "': not a legal identifier, or the channel limit (32) is reached"),
                  std::string::npos)
            << bad;
    EXPECT_EQ(worldgen_vars_count(g->vars), 32u);
    EXPECT_EQ(worldgen_vars_find(g->vars, "c14"), 31);
    // Bit 19 is 17 + 2. Equality also shows that the channels with per_column set to false leave
    // no bit.
    EXPECT_EQ(g->per_column, 1ull << 19) << "c2 is the third custom channel";
    EXPECT_EQ(g->noise[WG_VAR_DENSITY], nullptr);
}

TEST_F(Worldgen, SameSeedAndDefinitionGiveTheSameTablesAndSamples)
{
    definition("t", R"({"noise_pipeline": {"block_selection": {"noise_type": "Perlin", "frequency": 0.03},
        "temperature": {"frequency": 0.002}}})");
    content.start();
    // Two generators share seed 77 and the third differs by one, which is enough to change the
    // selection table.
    gen_ptr_t a = make("t", 77), b = make("t", 77), c = make("t", 78);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(0, memcmp(a->selection_table, b->selection_table, sizeof a->selection_table));
    EXPECT_NE(0, memcmp(a->selection_table, c->selection_table, sizeof a->selection_table));
    worldgen_column_noise_t na, nb;
    worldgen_column_noise(a.get(), 512, -96, &na);
    worldgen_column_noise(b.get(), 512, -96, &nb);
    EXPECT_EQ(na.temperature, nb.temperature);
    // Guards the comparison above, which would also hold if both temperatures were merely left at
    // zero.
    EXPECT_NE(na.temperature, 0.0);
}

TEST_F(Worldgen, SelectionIsLinearWithoutSelectionNoise)
{
    gen_ptr_t g = start_with("{}");
    ASSERT_NE(g, nullptr);
    // Without selection noise the value maps as (v + 1) / 2 and is held within 0 to 1: 0.5 gives
    // 0.75, and -2 gives 0 rather than -0.5.
    struct {
        float v;
        double want;
    } cases[] = {{0.0f, 0.5}, {-1.0f, 0.0}, {1.0f, 1.0}, {-2.0f, 0.0}, {0.5f, 0.75}, {-0.25f, 0.375}};
    for (const auto &c : cases)
        EXPECT_DOUBLE_EQ(wg_selection_t(g.get(), c.v), c.want) << c.v;
}

TEST_F(Worldgen, SelectionTableIsTheQuantileOfTheNoise)
{
    gen_ptr_t g = start_with(R"({"noise_pipeline": {"block_selection": {"noise_type": "OpenSimplex2", "frequency": 0.05}}})");
    ASSERT_NE(g, nullptr);
    // The table has one entry more than it has bins, and its ends are pinned to 0 and 1, so the
    // result spans the whole range.
    EXPECT_EQ(g->selection_table[0], 0.0f);
    EXPECT_EQ(g->selection_table[WG_SELECTION_BINS], 1.0f);
    // A table that never falls keeps the order of noise values, so a higher sample cannot select
    // an earlier share.
    for (uint32_t i = 1; i <= WG_SELECTION_BINS; i++)
        ASSERT_GE(g->selection_table[i], g->selection_table[i - 1]) << i;
    // Gradient noise piles up near 0, so the equalised middle is steeper
    // than linear; the result stays a share of samples.
    double below = 0;
    // If the result is a true share, a quarter of the samples fall below 0.25. The tolerance
    // accepts about 4400 to 5600 of the 20000.
    const int n = 20000;
    for (int i = 0; i < n; i++) {
        float v = noise_get(g->selection_noise, (float)(i * 7.3), (float)(i % 13), (float)(i * -3.1));
        below += wg_selection_t(g.get(), v) < 0.25 ? 1 : 0;
    }
    EXPECT_NEAR(below / n, 0.25, 0.03);
}

TEST_F(Worldgen, SurfaceExpressionReadingDepthWarnsOnceAndReadsZero)
{
    definition("t", R"({"surface": {"sea_level": 30, "height": "sea_level + depth * 100 + 5"}})");
    definition("ok", R"({"surface": {"sea_level": 30, "height": "sea_level + 5"}})");
    definition("bad", R"({"surface": {"sea_level": 30, "height": "sea_level +"}})");
    content.start();
    log_held_capture_t log;
    gen_ptr_t g = make("t");
    std::string text = log.take();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(count_of(text, "Surface height expression reads a variable that is not available before the surface "
                             "exists (a derived variable, or a channel that is not \"per_column\"); it will sample 0"),
              1u);
    // The unavailable depth reads as 0, so the height is 30 + 0 * 100 + 5 = 35. The expression
    // stays in use and only that term is lost.
    EXPECT_EQ(worldgen_surface_y(g.get(), 10, 10), 35.0);
    EXPECT_EQ(g->used & (1ull << WG_VAR_DEPTH), 0u) << "only the permitted bits are used";

    gen_ptr_t ok = make("ok");
    // take() has already removed the first generator's warning, so whatever is found here would
    // come from this definition.
    EXPECT_EQ(log.take().find("Surface height expression"), std::string::npos);
    EXPECT_EQ(worldgen_surface_y(ok.get(), 0, 0), 35.0);

    gen_ptr_t bad = make("bad");
    EXPECT_NE(log.take().find("Bad surface height expression 'sea_level +', using linear model"), std::string::npos);
    // An expression that does not compile falls back to the linear model, which without amplitudes
    // is just the sea level of 30.
    EXPECT_EQ(worldgen_surface_y(bad.get(), 0, 0), 30.0);
}

TEST_F(Worldgen, MissingDefinitionIsNullWithOneError)
{
    content.start();
    log_held_capture_t log;
    EXPECT_EQ(worldgen_create("base:worldgen/nope", 1, content.ids.air), nullptr);
    // A null name is handled like an unknown one and logged as '(none)'.
    EXPECT_EQ(worldgen_create(nullptr, 1, content.ids.air), nullptr);
    std::string text = log.take();
    EXPECT_NE(text.find("Worldgen definition 'base:worldgen/nope' not found"), std::string::npos);
    EXPECT_NE(text.find("Worldgen definition '(none)' not found"), std::string::npos);
    // The calls below accept a null generator, so a caller may go on after a failed create:
    // destroy does nothing visible and the queries return 0.
    worldgen_destroy(nullptr);
    EXPECT_EQ(worldgen_empty_def(nullptr), 0);
    EXPECT_EQ(worldgen_surface_y(nullptr, 1, 1), 0.0);
}

TEST_F(Worldgen, PerCellFollowsWhatTheRulesRead)
{
    definition("flat", R"({"strata": {"solid": [{"condition": "current_y < sea_level", "block": "base:stone"}]}})");
    definition("deep", R"({"strata": {"solid": [{"condition": "depth > 0", "block": "base:stone"}]}})");
    definition("carved", R"({"carvers": [{"condition": "tunnels > 0.5"}]})");
    content.start();
    // A rule on current_y and sea_level needs no evaluation per cell, while depth or tunnels in a
    // stratum or carver condition switches it on for the generator.
    struct {
        const char *name;
        uint8_t per_cell;
    } cases[] = {{"flat", 0}, {"deep", 1}, {"carved", 1}};
    for (const auto &c : cases) {
        gen_ptr_t g = make(c.name);
        ASSERT_NE(g, nullptr) << c.name;
        EXPECT_EQ(g->per_cell, c.per_cell) << c.name;
    }
}

TEST_F(Worldgen, ColumnNoiseIsTheRawAxes)
{
    // The lapse is set to a nonzero value on purpose: the temperature must still equal the plain
    // noise sample, so this call applies no lapse.
    gen_ptr_t g = start_with(R"({"climate": {"temperature_lapse": 0.5}, "noise_pipeline": {
        "temperature": {"frequency": 0.01}, "humidity": {"frequency": 0.02},
        "continentalness": {"frequency": 0.003}, "erosion": {"frequency": 0.04}}})");
    ASSERT_NE(g, nullptr);
    worldgen_column_noise_t n;
    worldgen_column_noise(g.get(), 100, 200, &n);
    EXPECT_EQ(n.temperature, noise_get(g->noise[WG_VAR_TEMPERATURE], 100, 0, 200));
    EXPECT_EQ(n.humidity, noise_get(g->noise[WG_VAR_HUMIDITY], 100, 0, 200));
    EXPECT_EQ(n.continentalness, noise_get(g->noise[WG_VAR_CONTINENTALNESS], 100, 0, 200));
    EXPECT_EQ(n.erosion, noise_get(g->noise[WG_VAR_EROSION], 100, 0, 200));
    // A null generator writes zero into the output that still holds the previous sample.
    worldgen_column_noise(nullptr, 100, 200, &n);
    EXPECT_EQ(n.temperature, 0.0);
    // A null output has no result to compare; the call only has to return.
    worldgen_column_noise(g.get(), 1, 1, nullptr);
}

} // namespace
