// The shipped base content opens as a world: the template names the base
// dimension, whose definition gives the medium, the cycle, the seasons and
// the physics the later stages generate and simulate with.
#include "world/worlds.h"

#include <gtest/gtest.h>

#include <string>

#include "physics/physics_params.h"
#include "tests/world/worlds_fixture.h"
#include "world/dimensions.h"

namespace {

// Registered while globals are initialised, before the tests run; GoogleTest takes ownership of
// the environment.
testing::Environment *const g_environment = testing::AddGlobalTestEnvironment(new worlds_test::environment_t);

class BaseWorld : public worlds_test::fixture_t {
protected:
    // Loads the shipped asset folder for each test. assets_started is set as soon as the store
    // exists, so it is already true if the folder load then fails.
    void SetUp() override
    {
        ASSERT_NE(assets_init(), nullptr);
        assets_started = true;
        ASSERT_TRUE(assets_folder_load((std::string(MAPLORN_BASE_ASSETS_DIR)).c_str()));
        events_flush();
    }
};

TEST_F(BaseWorld, NewWorldOpensWithTheBaseDimension)
{
    ASSERT_TRUE(worlds_init(base().c_str(), true));
    ASSERT_TRUE(worlds_create("w", nullptr));
    ASSERT_TRUE(worlds_open(entry("w")));
    const world_entry_t *e = worlds_get();
    ASSERT_EQ(e->dimension_count, 1u);
    const world_dimension_t *over = &e->dimensions[0];
    EXPECT_STREQ(over->key, "overworld");
    EXPECT_STREQ(over->definition, "base:world/dimensions/overworld");
    EXPECT_STREQ(over->empty_block, "base:air");
    EXPECT_STREQ(over->worldgen, "base:worldgen/overworld");
    EXPECT_EQ(over->base_y, 64);
    EXPECT_EQ(worlds_spawn_dimension_get(e), 0u);
    EXPECT_TRUE(file_exists(at("w/dimensions/overworld/dimension.json").c_str()));

    // The year length is counted in days and the day length in ticks, so a year is 24000 * 32
    // ticks.
    EXPECT_EQ(dimension_day_length_get(over), 24000);
    EXPECT_EQ(dimension_year_length_get(over), 32);
    double spawn[3];
    dimension_spawn_get(over, spawn);
    EXPECT_EQ(spawn[1], 80.0);
    // Tick 6000 is a quarter of the way through the 24000-tick day.
    EXPECT_FLOAT_EQ(dimension_surface_irradiance(over, 6000), 750.0f);
    dimension_season_info_t season;
    int32_t count = 0;
    // Tick 24000 * 8 begins day 8, one quarter into the 32-day year, where the second of four
    // equal seasons would start.
    ASSERT_TRUE(dimension_season_info_get(over, 24000 * 8, nullptr, &season, &count));
    EXPECT_EQ(count, 4);
    EXPECT_STREQ(season.id, "summer");
    EXPECT_STREQ(season.name_key, "base:seasons.summer.name");

    physics_params_t p;
    physics_params_from_dimension(over, &p);
    EXPECT_EQ(p.base_y, 64);
    EXPECT_FLOAT_EQ(p.pressure, 101325.0f);
    float t, pressure;
    // Samples 1000 cells below base_y, where the air must be 6.5 K warmer and 11800 Pa denser in
    // pressure than at the base: 0.0065 K and 11.8 Pa for each cell.
    physics_ambient(&p, 0, 64 - 1000, 0, &t, &pressure);
    EXPECT_NEAR(t, 288.15f + 6.5f, 1e-3);
    EXPECT_NEAR(pressure, 101325.0f + 11800.0f, 0.5f);
}

} // namespace
