// Climate model: the weighted climate offset, day and night, greenhouse and
// pollution terms, the ambient temperature sum, the wind field and its
// override, the atmosphere store, the weather salt and the weather blobs.
#include "world/climate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "content/climates.h"
#include "engine/intern.h"
#include "tests/world/worldgen_fixture.h"

namespace {

// Checks the climate formulas against values worked out by hand and the stored climate state
// against its limits. The tests build small dimension records from JSON, set atmosphere, wind,
// salt or blob size by dimension index, and read the results back through the query functions.
// That state lives outside the test objects and outlasts a single call, so the fixture resets it
// after each test. Indices 0 to 63 can hold state, and 64 is used as the first one out of range.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

using worldgen_test::dimension_t;

class Climate : public testing::Test {
protected:
    // Without the reset, an override or salt set by one test would still be in force in the next.
    void TearDown() override { climate_state_reset(); }
};

// Serves as the user data of record_column: id is the climate answered for every column, and
// columns collects which ones were asked for.
struct asked_t {
    uint16_t id = 0;
    std::set<std::pair<int32_t, int32_t>> columns;
};

uint16_t record_column(void *user, int32_t x, int32_t z)
{
    asked_t *a = (asked_t *)user;
    a->columns.insert({x, z});
    return a->id;
}

TEST_F(Climate, OffsetWeighsTheColumnsWithinFourColumns)
{
    world_content_t content;
    content.write("base/climates/hot.json", R"({"ambience": {"temperature": 10}})");
    content.start();
    asked_t asked;
    asked.id = climates_id_get(intern_get("base:climates/hot"));
    ASSERT_NE(asked.id, 0);
    // Every column answers 10, so the result is 10 only if the weights are divided by their sum.
    EXPECT_FLOAT_EQ(climate_temperature_offset(record_column, &asked, 0, 0), 10.0f);
    std::set<std::pair<int32_t, int32_t>> expected;
    for (int32_t j = -3; j <= 3; j++)
        for (int32_t i = -3; i <= 3; i++)
            if (((i + 0.5) * (i + 0.5) + (j + 0.5) * (j + 0.5)) * 0.0625 < 1)
                expected.insert({i, j});
    EXPECT_EQ(asked.columns, expected);
    EXPECT_LT(expected.size(), 49u) << "corner columns lie four or more columns away";

    asked.columns.clear();
    asked.id = 0;
    EXPECT_FLOAT_EQ(climate_temperature_offset(record_column, &asked, -65, 130), 0.0f) << "the default climate";
    // -65 lies in column -2: the window runs from column -5 to 1 (truncating
    // would put it in column -1 and reach column 2).
    EXPECT_TRUE(asked.columns.count({-4, 1}));
    EXPECT_FALSE(asked.columns.count({2, 2})) << "floor division of negative positions";
    // A missing lookup function or map gives no offset.
    EXPECT_EQ(climate_temperature_offset(nullptr, nullptr, 0, 0), 0.0f);
    EXPECT_EQ(climate_map_temperature_offset(nullptr, 0, 0), 0.0f);
}

TEST_F(Climate, OffsetBlendsSmoothlyBetweenClimates)
{
    world_content_t content;
    content.write("base/climates/hot.json", R"({"ambience": {"temperature": 10}})");
    content.start();
    // The variable is static so that a lambda without captures, which converts to a plain function
    // pointer, can read it. It is assigned separately because a static initializer would run only
    // once, even if the test is repeated.
    static uint16_t hot;
    hot = climates_id_get(intern_get("base:climates/hot"));
    auto east_is_hot = [](void *, int32_t x, int32_t) -> uint16_t { return x >= 0 ? hot : 0; };
    // Block -400 lies in column -7, whose window ends at column -4, so no hot column is reached.
    // At the other end, block 400 lies in column 6 and its window starts at 3, so every column is
    // hot.
    float previous = climate_temperature_offset(east_is_hot, nullptr, -400, 0);
    EXPECT_FLOAT_EQ(previous, 0.0f);
    for (int32_t x = -399; x <= 400; x++) {
        float t = climate_temperature_offset(east_is_hot, nullptr, x, 7);
        // Moving one block east may not lower the offset, apart from float rounding, and may raise
        // it by less than 0.15. A lookup without blending would jump by the full 10 at the border.
        EXPECT_GE(t, previous - 1e-5f) << x;
        EXPECT_LT(t - previous, 0.15f) << x;
        previous = t;
    }
    EXPECT_FLOAT_EQ(previous, 10.0f);
    EXPECT_NEAR(climate_temperature_offset(east_is_hot, nullptr, 0, 0), 5.0f, 0.1f) << "about half way at the border";
}

TEST_F(Climate, DayAndNightAverageOut)
{
    dimension_t dim(R"({"ambience": {"day_length": 1500}, "physics": {"solar_irradiance": 1000}})");
    // The irradiance of 1000 is scaled by a default transmittance of 0.75, giving a peak of 750. A
    // half sine by day and nothing by night averages to the peak divided by pi over the whole day.
    const float k = 0.0133f, mean = 750.0f / (float)M_PI;
    // Tick 375 is a quarter of the day, when the sun is at its peak: (750 - 238.7) * 0.0133 is
    // about 6.8 K. At tick 1125 there is no sun, which leaves minus the mean, about -3.2 K.
    EXPECT_NEAR(climate_diurnal_swing_k(&dim.record, 375), (750.0f - mean) * k, 1e-4f);
    EXPECT_NEAR(climate_diurnal_swing_k(&dim.record, 1125), -mean * k, 1e-4f);
    double sum = 0;
    for (uint64_t t = 0; t < 1500; t++)
        sum += climate_diurnal_swing_k(&dim.record, t);
    // Subtracting the mean makes the swing cancel over a full day, so it does not shift the
    // long-term temperature.
    EXPECT_NEAR(sum / 1500, 0.0, 0.01);
    dimension_t dark(R"({"physics": {"solar_irradiance": 0}})");
    EXPECT_EQ(climate_diurnal_swing_k(&dark.record, 375), 0.0f);
    EXPECT_EQ(climate_diurnal_swing_k(nullptr, 375), 0.0f);
    dimension_t gain(R"({"ambience": {"day_length": 1500}, "physics": {"solar_irradiance": 1000,
        "solar_transmittance": 2, "diurnal_gain": 0.02}})");
    // The transmittance of 2 is held to 1, so the peak is 1000 and not 2000.
    EXPECT_NEAR(climate_diurnal_swing_k(&gain.record, 375), (1000.0f - 1000.0f / (float)M_PI) * 0.02f, 1e-4f);
}

TEST_F(Climate, GreenhouseWarmingIsCapped)
{
    // The warming is (level - base) * sensitivity: (500 - 280) * 0.01 = 2.2. A cap of 1 cuts it to
    // 1, while a cap of 0 means no cap. A level below the base gives 0, not cooling.
    struct {
        const char *greenhouse;
        float level;
        float want;
    } cases[] = {
        {R"({"base": 280, "sensitivity": 0.01, "max_delta_k": 1})", 500, 1.0f},
        {R"({"base": 280, "sensitivity": 0.01, "max_delta_k": 0})", 500, 2.2f},
        {R"({"base": 280, "sensitivity": 0.01})", 200, 0.0f},
        {R"({"base": 280, "sensitivity": 0})", 500, 0.0f},
    };
    for (const auto &c : cases) {
        dimension_t dim(std::string("{\"greenhouse\": ") + c.greenhouse + "}");
        climate_atmosphere_t state = {0, c.level};
        climate_atmosphere_set(3, &state);
        EXPECT_NEAR(climate_greenhouse_delta_k(&dim.record, 3), c.want, 1e-5f) << c.greenhouse;
        // An index outside the store has no atmosphere, hence no warming.
        EXPECT_EQ(climate_greenhouse_delta_k(&dim.record, 64), 0.0f);
    }
    dimension_t none("{}");
    EXPECT_EQ(climate_greenhouse_delta_k(&none.record, 3), 0.0f);
}

TEST_F(Climate, PollutionIsAShareOfItsThreshold)
{
    // The share is level / threshold, held to 1: 50 of 100 gives 0.5, and 300 of 100 gives 1. A
    // zero or missing threshold gives 0 instead of a division by zero.
    struct {
        const char *dim;
        float level;
        float want;
    } cases[] = {{R"({"pollution": {"threshold": 100}})", 50, 0.5f},
                 {R"({"pollution": {"threshold": 100}})", 300, 1.0f},
                 {R"({"pollution": {"threshold": 0}})", 300, 0.0f},
                 {"{}", 300, 0.0f}};
    for (const auto &c : cases) {
        dimension_t dim(c.dim);
        climate_atmosphere_t state = {c.level, 0};
        climate_atmosphere_set(0, &state);
        EXPECT_FLOAT_EQ(climate_pollution_normalized(&dim.record, 0), c.want) << c.dim << " " << c.level;
    }
}

TEST_F(Climate, AmbientTemperatureSumsItsTerms)
{
    // Two seasons share a year of 4 * 100 ticks, so each lasts 200: tick 0 is in the warm one and
    // tick 250 in the cold one. No irradiance is set, and the expected sums have no day and night
    // term.
    dimension_t dim(R"({"physics": {"temperature": 290},
        "greenhouse": {"base": 0, "sensitivity": 1, "max_delta_k": 4},
        "ambience": {"day_length": 100, "year_length": 4,
            "seasons": [{"id": "warm", "temperature": 8}, {"id": "cold", "temperature": -6}]}})");
    climate_atmosphere_t state = {0, 1.5f};
    climate_atmosphere_set(2, &state);
    climate_def_t climate;
    memset(&climate, 0, sizeof climate);
    climate.temperature = 3;
    weather_effect_t effects[3];
    memset(effects, 0, sizeof effects);
    effects[0].type = WEATHER_EFFECT_ENVIRONMENTAL_MODIFIERS;
    effects[0].temperature_delta_k = -2;
    // Only environmental modifiers count towards the temperature. The 100 on this sound effect
    // would be plain to see if the type were ignored.
    effects[1].type = WEATHER_EFFECT_SOUND;
    effects[1].temperature_delta_k = 100;
    effects[2].type = WEATHER_EFFECT_ENVIRONMENTAL_MODIFIERS;
    effects[2].temperature_delta_k = -0.5f;
    weather_def_t weather;
    memset(&weather, 0, sizeof weather);
    weather.effects = effects;
    weather.effect_count = 3;
    EXPECT_NEAR(climate_ambient_temperature_k(&dim.record, 2, nullptr, nullptr, 0), 290 + 8 + 1.5f, 1e-4f);
    // The terms are base 290, season -6, greenhouse 1.5, climate 3 and weather -2.5, which makes
    // 286.
    EXPECT_NEAR(climate_ambient_temperature_k(&dim.record, 2, &climate, &weather, 250), 290 - 6 + 1.5f + 3 - 2.5f,
                1e-4f);
    // Without a dimension the default base of 288.15 stands alone, even though index 2 still has a
    // greenhouse level stored.
    EXPECT_NEAR(climate_ambient_temperature_k(nullptr, 2, nullptr, nullptr, 0), 288.15f, 1e-4f);
}

TEST_F(Climate, WindTurnsSmoothlyInTimeAndSpace)
{
    float previous = climate_wind_direction(5, -9, 0);
    double largest_step = 0;
    std::set<int> sectors;
    for (uint64_t t = 1; t <= 30000; t += 10) {
        float d = climate_wind_direction(5, -9, t);
        ASSERT_GE(d, -(float)M_PI);
        ASSERT_LE(d, (float)M_PI);
        // The remainder folds the difference to the shorter way round the circle, so a turn from
        // 3.1 to -3.1 counts as about 0.08 and not 6.2.
        double step = std::fabs(std::remainder((double)d - previous, 2 * M_PI));
        largest_step = std::max(largest_step, step);
        // Numbers the quarter turns of the circle, starting with 0 at -pi; a direction of 0 falls
        // in quarter 2.
        sectors.insert((int)std::floor((d + M_PI) / (M_PI / 2)));
        previous = d;
    }
    EXPECT_LT(largest_step, 0.3) << "no jumps at period boundaries";
    EXPECT_GE(sectors.size(), 2u) << "the wind turns over a few periods";
    // At a period boundary the next period carries no weight yet.
    for (int32_t x : {-13, 0, 4, 77})
        EXPECT_NEAR(climate_wind_direction(x, 3, 12000), climate_wind_direction(x, 3, 11999), 0.01);
    // Columns of one lattice node share its direction at a period's start;
    // neighbouring nodes differ.
    std::set<float> nodes;
    for (int32_t x = -16; x < 16; x += 4)
        nodes.insert(climate_wind_direction(x, 8, 6000));
    EXPECT_GT(nodes.size(), 4u);
}

TEST_F(Climate, WindOverrideStoresOnlyWhatIsSet)
{
    // The speed of 9 is stored without its flag, so it must have no effect: the speed query below
    // returns the 6.5 it was given.
    climate_wind_override_t only_direction = {false, 9, true, 1.25f};
    climate_wind_override_set(4, &only_direction);
    climate_wind_override_t got;
    ASSERT_TRUE(climate_wind_override_get(4, &got));
    EXPECT_FALSE(got.speed_set);
    EXPECT_TRUE(got.direction_set);
    EXPECT_EQ(climate_wind_speed_at(4, 6.5f), 6.5f);
    EXPECT_EQ(climate_wind_direction_at(4, 100, 100, 77), 1.25f);
    // Another dimension has no override and falls back to the computed wind field.
    EXPECT_EQ(climate_wind_direction_at(5, 100, 100, 77), climate_wind_direction(100, 100, 77));

    climate_wind_override_t negative = {true, -3, false, 0};
    climate_wind_override_set(4, &negative);
    // A negative speed is held to 0. Setting a new override replaces the old one whole, and a null
    // one removes it.
    EXPECT_EQ(climate_wind_speed_at(4, 6.5f), 0.0f);
    climate_wind_override_set(4, nullptr);
    EXPECT_FALSE(climate_wind_override_get(4, &got));
    climate_wind_override_set(64, &only_direction);
    EXPECT_FALSE(climate_wind_override_get(64, nullptr));
}

TEST_F(Climate, AtmosphereNeverGoesNegative)
{
    climate_atmosphere_t state = {3, 7};
    climate_atmosphere_set(1, &state);
    // 3 - 5 would be -2, so the pollution stops at 0 and the next delta counts up from there.
    climate_atmosphere_add(1, -5, 0);
    climate_atmosphere_t got;
    ASSERT_TRUE(climate_atmosphere_get(1, &got));
    EXPECT_EQ(got.pollution, 0.0f);
    EXPECT_EQ(got.greenhouse, 7.0f) << "a delta of 0 leaves the value";
    climate_atmosphere_add(1, 2.5f, -1);
    climate_atmosphere_get(1, &got);
    EXPECT_EQ(got.pollution, 2.5f);
    EXPECT_EQ(got.greenhouse, 6.0f);
    // Setting values directly is held to the same rule as adding: negative and NaN levels are both
    // stored as 0.
    climate_atmosphere_t bad = {-4, NAN};
    climate_atmosphere_set(1, &bad);
    climate_atmosphere_get(1, &got);
    EXPECT_EQ(got.pollution, 0.0f);
    EXPECT_EQ(got.greenhouse, 0.0f);
    // Filled with 9 first, so that the failed read can be seen to clear the output.
    got = {9, 9};
    EXPECT_FALSE(climate_atmosphere_get(64, &got));
    EXPECT_EQ(got.pollution, 0.0f);
    EXPECT_TRUE(climate_atmosphere_get(63, nullptr));
}

TEST_F(Climate, WeatherSaltMixesTheWorldUuid)
{
    uuid_t nil = {};
    climate_weather_salt_set(&nil);
    // The nil id is a case of its own: hashing sixteen zero bytes with the steps below would not
    // give 0.
    EXPECT_EQ(climate_weather_salt_get(), 0u);
    uuid_t world;
    ASSERT_TRUE(uuid_parse("0123abcd-4567-89ef-0011-223344556677", &world));
    climate_weather_salt_set(&world);
    // The expected salt is worked out step by step, which pins its exact value. The weather blobs
    // depend on the salt, so a different mix would move them in existing worlds.
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t b : world.bytes)
        h = (h ^ b) * 0x100000001b3ull;
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 27;
    EXPECT_EQ(climate_weather_salt_get(), h);
    climate_weather_salt_set(nullptr);
    EXPECT_EQ(climate_weather_salt_get(), 0u);
}

TEST_F(Climate, BlobCellSizesAreHeldInRange)
{
    struct {
        uint16_t index, stored;
        // A stored 0 means unset and gives 64. Other sizes are held between 4 and 1024, so 2
        // becomes 4 and 5000 becomes 1024. Index 64 is out of range, so its 100 is dropped and the
        // default comes back.
        uint32_t want;
    } cases[] = {{0, 0, 64}, {1, 2, 4}, {2, 5000, 1024}, {3, 100, 100}, {64, 100, 64}};
    for (const auto &c : cases) {
        climate_weather_config_set(c.index, c.stored);
        EXPECT_EQ(climate_weather_blob_cells(c.index), c.want) << c.stored;
    }
}

// Sites of the blobs over a square of columns with the given stored size.
std::set<std::pair<int32_t, int32_t>> sites(uint16_t stored, int32_t side, std::vector<int32_t> *all = nullptr)
{
    climate_weather_config_set(7, stored);
    std::set<std::pair<int32_t, int32_t>> out;
    for (int32_t z = -side / 2; z < side / 2; z++)
        for (int32_t x = -side / 2; x < side / 2; x++) {
            int32_t sx = 0, sz = 0;
            climate_weather_blob(7, x, z, &sx, &sz);
            out.insert({sx, sz});
            // The set keeps only distinct sites. The list keeps one x and z pair per column in
            // scan order, so two runs can be compared column by column.
            if (all) {
                all->push_back(sx);
                all->push_back(sz);
            }
        }
    return out;
}

TEST_F(Climate, BlobsAreWarpedCellsOfTheirSize)
{
    // A square of 256 columns holds 4 by 4 cells of 64. The bounds of 8 and 40 leave room for
    // warped edges that lose cells or bring in neighbours.
    std::set<std::pair<int32_t, int32_t>> unset = sites(0, 256);
    EXPECT_GT(unset.size(), 8u);
    EXPECT_LT(unset.size(), 40u) << "about one blob per 64 x 64 columns";
    std::vector<int32_t> a, b;
    sites(2, 48, &a);
    sites(4, 48, &b);
    EXPECT_EQ(a, b) << "a stored 2 acts as 4 with the same warp";
    a.clear();
    b.clear();
    sites(0, 160, &a);
    sites(64, 160, &b);
    EXPECT_EQ(a, b) << "unset is 64";
    // 64 columns with cells of 8 give about 8 by 8 blobs, so a smaller stored size must show up as
    // many more sites.
    std::set<std::pair<int32_t, int32_t>> small = sites(8, 64);
    EXPECT_GT(small.size(), 30u);
}

TEST_F(Climate, BlobsDependOnTheDimensionAndTheSalt)
{
    int32_t x0 = 0, z0 = 0, x1 = 0, z1 = 0;
    int differ_dimension = 0, differ_salt = 0;
    uuid_t world;
    ASSERT_TRUE(uuid_parse("0123abcd-4567-89ef-0011-223344556677", &world));
    for (int32_t x = 0; x < 512; x += 37) {
        // The salt is cleared on each pass because the previous one left the world's salt set. The
        // unsalted site in dimension 0 is the baseline for both comparisons.
        climate_weather_salt_set(nullptr);
        climate_weather_blob(0, x, -x, &x0, &z0);
        climate_weather_blob(1, x, -x, &x1, &z1);
        differ_dimension += x0 != x1 || z0 != z1;
        climate_weather_salt_set(&world);
        climate_weather_blob(0, x, -x, &x1, &z1);
        differ_salt += x0 != x1 || z0 != z1;
    }
    // Of 14 sampled columns at least 6 must differ. A few may agree by chance, so not all are
    // required to.
    EXPECT_GT(differ_dimension, 5);
    EXPECT_GT(differ_salt, 5);
    // Both outputs may be null, and the call must simply return.
    climate_weather_blob(0, 1, 1, nullptr, nullptr);
}

} // namespace
