// Column queries: the surface and its top cell, what a column's cells hold,
// the water that covers a submerged column, climate keys and samples, rivers
// in the surface, and the ambient model the world service attaches.
#include "world/worldgen_column.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "content/climates.h"
#include "engine/intern.h"
#include "tests/world/worldgen_fixture.h"

namespace {

testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

using worldgen_test::dimension_t;
using worldgen_test::gen_ptr_t;
using worldgen_test::map_ptr_t;

class WorldgenColumn : public worldgen_test::fixture_t {};

TEST_F(WorldgenColumn, WithoutExpressionOrAmplitudesTheSurfaceIsSeaLevel)
{
    // With no height expression the surface is sea_level itself, 16.5. The top cell is y = 16,
    // where depth is 16.5 - 16 = 0.5 and the stone rule holds, so surface_top is 17: it names the
    // boundary above the top cell, not the cell.
    gen_ptr_t g = start_with(R"({"surface": {"sea_level": 16.5},
        "strata": {"solid": [{"condition": "depth > 0", "block": "base:stone"}]}})");
    ASSERT_NE(g, nullptr);
    for (double x : {-70.0, 0.0, 333.0}) {
        EXPECT_EQ(worldgen_surface_y(g.get(), x, x), 16.5);
        worldgen_column_summary_t s;
        EXPECT_EQ(_worldgen_column_summary(g.get(), x, x, &s), 0);
        EXPECT_EQ(s.surface_top, 17);
        EXPECT_EQ(s.surface_block, content.ids.stone);
        EXPECT_EQ(s.upper_block, 0);
    }
}

// Both heights round up to 70, so the top cell is y = 69 in both cases. At height 70 its depth is
// 1 and the first rule gives stone; at 69.25 its depth is 0.25, which fails "depth >= 1" and falls
// through to sand. Rule order matters, since a depth of 1 satisfies both.
TEST_F(WorldgenColumn, SurfaceTopIsTheCeilingAndItsCellKeepsTheFraction)
{
    // Stone where a whole cell lies below the surface, sand in a partial top cell.
    const char *strata = R"("strata": {"solid": [{"condition": "depth >= 1", "block": "base:stone"},
                                                  {"condition": "depth > 0", "block": "base:sand"}]})";
    definition("whole", std::string(R"({"surface": {"height": "70"}, )") + strata + "}");
    definition("part", std::string(R"({"surface": {"height": "69.25"}, )") + strata + "}");
    content.start();
    struct {
        const char *name;
        int32_t top;
        uint16_t block;
    } cases[] = {{"whole", 70, content.ids.stone}, {"part", 70, content.ids.sand}};
    for (const auto &c : cases) {
        gen_ptr_t g = make(c.name);
        ASSERT_NE(g, nullptr);
        worldgen_column_summary_t s;
        _worldgen_column_summary(g.get(), 5, 5, &s);
        EXPECT_EQ(s.surface_top, c.top) << c.name;
        EXPECT_EQ(s.surface_block, c.block) << c.name;
        EXPECT_EQ(s.surface_phase, CHUNK_PHASE_SOLID) << c.name;
        double height = 0;
        uint16_t block = 0;
        uint8_t phase = 9;
        EXPECT_EQ(worldgen_surface_sample(g.get(), 5, 5, &height, &block, &phase), CHUNK_PHASE_SOLID);
        // The sample reports the rounded top, so the "part" column gives 70 here and not 69.25.
        EXPECT_EQ(height, c.top);
        EXPECT_EQ(block, c.block);
    }
}

TEST_F(WorldgenColumn, SubmergedColumnReportsTheWaterAbove)
{
    // The ground ends at 50 and the fluid rule holds up to and including y = 62, so the water's
    // upper boundary is 63. The summary keeps ground and water apart, while
    // worldgen_surface_sample reports the uppermost of the two.
    gen_ptr_t g = start_with(R"({"surface": {"sea_level": 62, "height": "50"}, "strata": {
        "solid": [{"condition": "depth > 0", "block": "base:stone"}],
        "fluid": [{"condition": "current_y <= sea_level", "block": "base:water"}]}})");
    ASSERT_NE(g, nullptr);
    worldgen_column_summary_t s;
    EXPECT_EQ(_worldgen_column_summary(g.get(), -9, 40, &s), CHUNK_PHASE_LIQUID);
    EXPECT_EQ(s.surface_top, 50);
    EXPECT_EQ(s.surface_block, content.ids.stone);
    EXPECT_EQ(s.upper_top, 63);
    EXPECT_EQ(s.upper_block, content.ids.water);
    EXPECT_EQ(s.upper_phase, CHUNK_PHASE_LIQUID);
    double height = 0;
    uint16_t block = 0;
    uint8_t phase = 0;
    EXPECT_EQ(worldgen_surface_sample(g.get(), -9, 40, &height, &block, &phase), CHUNK_PHASE_LIQUID);
    EXPECT_EQ(height, 63.0);
    EXPECT_EQ(block, content.ids.water);

    // A missing output pointer makes the call fail with 0, and the outputs that were given are
    // still cleared, so the 63 from the call above does not linger.
    EXPECT_EQ(worldgen_surface_sample(g.get(), -9, 40, &height, &block, nullptr), 0);
    EXPECT_EQ(height, 0.0) << "outputs are zeroed even when one is missing";
}

TEST_F(WorldgenColumn, ACellOfAColumnIgnoresPerCellNoiseAndCarvers)
{
    // Each setting would show if it were applied: a non-zero tunnels value would pick sand, and
    // the carver's condition holds at any positive depth. The cell at y = 5 must still come out as
    // stone.
    gen_ptr_t g = start_with(R"({"surface": {"sea_level": 10, "cave_amplitude": 8},
        "noise_pipeline": {"tunnels": {"frequency": 0.1}},
        "strata": {"solid": [{"condition": "tunnels != 0", "block": "base:sand"},
                             {"condition": "density > 0", "block": "base:stone"}]},
        "carvers": [{"condition": "depth > 0"}]})");
    ASSERT_NE(g, nullptr);
    wg_cell_vars_t column;
    // This call fills the column's variables and returns the surface height; both are handed to
    // the cell queries below, so it has to run first.
    double surface = _worldgen_column_surface_ex(g.get(), 3, 4, &column);
    EXPECT_EQ(surface, 10.0);
    chunk_cell_desc_t cell;
    ASSERT_TRUE(_worldgen_column_cell(g.get(), &column, surface, 3, 5, 4, &cell));
    EXPECT_EQ(cell.word, (uint64_t)content.ids.stone) << "tunnels reads 0, density is the depth, no carving";
    // At y = 12 the density is 10 - 12 = -2, so no solid rule holds and there is no cell.
    EXPECT_FALSE(_worldgen_column_cell(g.get(), &column, surface, 3, 12, 4, &cell));
}

TEST_F(WorldgenColumn, ClimateSampleAppliesTheLapse)
{
    gen_ptr_t g = start_with(R"({"surface": {"sea_level": 60}, "climate": {"temperature_lapse": 0.01},
        "noise_pipeline": {"temperature": {"frequency": 0.01}, "humidity": {"frequency": 0.02}}})");
    ASSERT_NE(g, nullptr);
    double t0 = 0, t100 = 0, h = 0;
    worldgen_climate_sample(g.get(), 40, 60, 80, &t0, &h);
    worldgen_climate_sample(g.get(), 40, 160, 80, &t100, nullptr);
    // The noise is read at y = 0 whatever height was asked for; height enters through the lapse
    // alone, counted from sea level. At y = 60 nothing is subtracted, and at y = 160 it is (160 -
    // 60) * 0.01 = 1.
    EXPECT_EQ(t0, (double)noise_get(g->noise[WG_VAR_TEMPERATURE], 40, 0, 80));
    EXPECT_NEAR(t100, t0 - 1.0, 1e-12);
    EXPECT_EQ(h, (double)noise_get(g->noise[WG_VAR_HUMIDITY], 40, 0, 80));
    // Without a generator the outputs are set to 0, which overwrites the samples left from the
    // calls above.
    worldgen_climate_sample(nullptr, 1, 2, 3, &t0, &h);
    EXPECT_EQ(t0, 0.0);
    EXPECT_EQ(h, 0.0);
}

// Goes through three states on one generator: no map, a map whose dimension names no climates, and
// a map with one candidate. The first two must both give a null key.
TEST_F(WorldgenColumn, ClimateKeyNeedsAMapWithCandidates)
{
    content.write("base/climates/warm.json", R"({"ambience": {"temperature": 5}, "selection": {"rarity": 1}})");
    gen_ptr_t g = start_with("{}");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(worldgen_climate_id(g.get(), 0, 0), nullptr) << "no map";
    dimension_t none("{}");
    map_ptr_t empty(climate_map_create(&none.record, g.get(), 1));
    // The generator is handed a raw pointer while the smart pointer keeps ownership, so the map
    // has to stay alive as long as the generator may read it.
    worldgen_climate_map_set(g.get(), empty.get());
    EXPECT_EQ(worldgen_climate_id(g.get(), 0, 0), nullptr) << "a map without candidates";
    dimension_t warm(R"({"ambience": {"climates": ["base:climates/warm"]}})");
    map_ptr_t map(climate_map_create(&warm.record, g.get(), 1));
    worldgen_climate_map_set(g.get(), map.get());
    // With a single candidate any position gives the same climate. The keys are interned, so
    // comparing pointers is enough.
    EXPECT_EQ(worldgen_climate_id(g.get(), -100, 7000), intern_get("base:climates/warm"));
    wg_cell_vars_t column;
    _worldgen_column_surface_ex(g.get(), -100, 7000, &column);
    EXPECT_EQ(column.climate_key, intern_get("base:climates/warm"));
}

TEST_F(WorldgenColumn, RiversChangeTheSurfaceButNotTheUncarvedOne)
{
    // The height reads the river strength directly: a full-strength river lowers the surface from
    // 20 to 14. The uncarved surface takes river as 0 and stays at 20 in each sampled column.
    gen_ptr_t g = start_with(R"({"surface": {"sea_level": 0, "height": "20 - river * 6"},
        "rivers": {"density": 1, "max_branches": 8, "meander": 0}})");
    ASSERT_NE(g, nullptr);
    ASSERT_NE(g->rivers, nullptr);
    int wet = 0;
    // The scan steps 7 blocks and both loops end once 20 river columns are found, which bounds the
    // work without depending on where the rivers run.
    for (int x = 0; x < 1600 && wet < 20; x += 7) {
        for (int z = 0; z < 1600 && wet < 20; z += 7) {
            double strength = 0, level = 0;
            EXPECT_EQ(wg_uncarved_surface(g.get(), x, z), 20.0);
            if (!worldgen_river_sample(g.get(), x, z, &strength, &level))
                continue;
            wet++;
            EXPECT_NEAR(worldgen_surface_y(g.get(), x, z), 20.0 - 6 * strength, 1e-9);
        }
    }
    EXPECT_GT(wet, 0) << "some column lies on a river";
    worldgen_river_region_stats_t stats;
    double site[2] = {-1, -1};
    ASSERT_TRUE(worldgen_river_region_stats(g.get(), 0, 0, 1600, 1600, &stats, site));
    EXPECT_GT(stats.rivers, 0u);
    // The statistics output is required, so a null pointer gives false.
    EXPECT_FALSE(worldgen_river_region_stats(g.get(), 0, 0, 1, 1, nullptr, site));
}

TEST_F(WorldgenColumn, OnlyPerColumnChannelsReachTheSurface)
{
    definition("t", R"({"surface": {"height": "sea_level + hills * 10 + grain * 100"},
        "noise_pipeline": {"hills": {"per_column": true, "frequency": 0.01}, "grain": {"frequency": 0.2}}})");
    content.start();
    // The capture has to start before make, because the message is logged while the generator is
    // being built.
    log_held_capture_t log;
    gen_ptr_t g = make("t");
    std::string text = log.take();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(count_of(text, "Surface height expression reads a variable that is not available"), 1u)
        << "grain is sampled per cell";
    int hills = worldgen_vars_find(g->vars, "hills"), grain = worldgen_vars_find(g->vars, "grain");
    // The built-in variables take indices 0 to 16, so the two channels follow at 17 and 18 in the
    // order they are declared.
    ASSERT_EQ(hills, 17);
    ASSERT_EQ(grain, 18);
    for (double x : {5.0, 60.0, -300.0}) {
        wg_cell_vars_t column;
        double surface = _worldgen_column_surface_ex(g.get(), x, 2 * x, &column);
        // The coordinates are narrowed to float as noise_get takes them, so the value can be
        // compared exactly.
        double h = noise_get(g->noise[hills], (float)x, 0, (float)(2 * x));
        EXPECT_EQ(column.values[hills], h);
        EXPECT_EQ(column.values[grain], 0.0);
        // 16 is the sea level used when the definition gives none. grain adds 0 * 100, so hills
        // alone moves the surface, and with no rivers the uncarved surface is equal to it.
        EXPECT_DOUBLE_EQ(surface, 16 + h * 10);
        EXPECT_EQ(worldgen_surface_y(g.get(), x, 2 * x), surface);
        EXPECT_EQ(wg_uncarved_surface(g.get(), x, 2 * x), surface);
    }
}

// Stands in for a temperature field: it adds a constant 7 wherever it is asked, so 300 becomes
// 307.
float field_plus_seven(void *, int32_t, int32_t) { return 7.0f; }

TEST_F(WorldgenColumn, AmbientFollowsTheAttachedDimension)
{
    gen_ptr_t g = start_with("{}");
    ASSERT_NE(g, nullptr);
    dimension_t dim(R"({"physics": {"temperature": 300, "temperature_gradient": 0.01}})");
    float before = worldgen_ambient_at(g.get(), 0, 0, 0);
    EXPECT_NEAR(before, 288.15f, 1e-3) << "defaults until the dimension is attached";
    // Attaching replaces the default 288.15 with the dimension's 300 at y = 0. The gradient warms
    // downwards: at y = -100 it adds 100 * 0.01 = 1, giving 301.
    worldgen_ambient_set(g.get(), &dim.record, nullptr, nullptr);
    EXPECT_NEAR(worldgen_ambient_at(g.get(), 0, 0, 0), 300.0f, 1e-3);
    EXPECT_NEAR(worldgen_ambient_at(g.get(), 0, -100, 0), 301.0f, 1e-3);
    // A second call replaces the first attachment, so the field's 7 is added to 300 once.
    worldgen_ambient_set(g.get(), &dim.record, field_plus_seven, nullptr);
    EXPECT_NEAR(worldgen_ambient_at(g.get(), 0, 0, 0), 307.0f, 1e-3);
    EXPECT_EQ(worldgen_ambient_at(nullptr, 0, 0, 0), 0.0f);
}

} // namespace
