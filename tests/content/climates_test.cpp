// Climates and weather: built-in defaults, loading with its clamps and
// warnings, from real asset folders.
#include "content/climates.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/content/registries_lua_fixture.h"

namespace {

// Writes small JSON assets into a temporary world, starts the climate and weather registries on
// them and checks what the public lookups return. Files must be on disk before world.start(), or
// before world.reload() in the test of a failed file, because that is when they are read. Where a
// warning is expected, the log capture is created before the load that emits it. The checks cover
// two kinds of fallback: missing fields filled with defaults, and missing definitions answered by
// the entry with id 0.
testing::Environment *const g_environment = testing::AddGlobalTestEnvironment(new content_lua::environment_t);

class Climates : public content_lua::content_test_t {};

TEST_F(Climates, BuiltInDefaultsStandInForMissingAssets)
{
    // No file has been written, so everything the lookups return below comes from the built-in
    // definitions.
    world.start();
    EXPECT_STREQ(climates_def_by_id(0)->id, "base:climates/default");
    EXPECT_EQ(climates_def_by_id(0)->clear_weight, 100.0f);
    // The pointers are compared: an unknown name yields the default object itself, so callers get
    // a usable definition instead of null.
    EXPECT_EQ(climates_def_get("ns:climates/none"), climates_def_by_id(0));
    // No weather with number 77 exists here; an id past the end falls back to clear weather.
    const weather_def_t *clear = weather_def_by_id(77);
    EXPECT_STREQ(clear->id, "base:weather/clear");
    ASSERT_EQ(clear->effect_count, 1u);
    EXPECT_EQ(clear->effects[0].type, (uint32_t)WEATHER_EFFECT_EVAPORATION);
    EXPECT_TRUE(clear->has_cloud_coverage);
    EXPECT_EQ(weather_id_get(nullptr), 0);
}

TEST_F(Climates, DefinedDefaultKeepsIdZero)
{
    // Only the priority is given. The file must take over id 0 and not get a new one, because
    // failed climate lookups resolve to that id.
    world.write("base/climates/default.json", "{\"selection\": {\"priority\": 7}}");
    // A name without a namespace gets the one of its file, so "climate.forest" becomes
    // "ns:climate.forest"; "other:x" already has one and stays.
    world.write("ns/climates/forest.json", "{\"name\": \"climate.forest\", \"description\": \"other:x\"}");
    world.start();
    EXPECT_EQ(climates_id_get("base:climates/default"), 0);
    EXPECT_EQ(climates_def_by_id(0)->priority, 7);
    uint16_t forest = climates_id_get("ns:climates/forest");
    EXPECT_NE(forest, 0);
    EXPECT_STREQ(climates_def_by_id(forest)->name, "ns:climate.forest");
    EXPECT_STREQ(climates_def_by_id(forest)->description, "other:x");
}

TEST_F(Climates, WeatherDurationsEffectsAndClamps)
{
    // Eight effects go in and four come out: both lightnings, the solid precipitation and the
    // actions. The liquid precipitation names no liquid, "hail" is unknown, 5 is no object and the
    // last reject has no "type".
    world.write("ns/weather/storm.json",
                "{\"duration\": {\"min\": 200, \"max\": 100}, \"effects\": ["
                "{\"type\": \"lightning\", \"strikes\": 40},"
                "{\"type\": \"lightning\", \"strikes\": 0.5},"
                "{\"type\": \"liquid_precipitation\"},"
                "{\"type\": \"solid_precipitation\", \"liquid\": \"ns:water\", \"block\": \"ns:snow\"},"
                "{\"type\": \"hail\"}, 5, {\"kind\": \"sound\"},"
                "{\"type\": \"actions\", \"actions\": [\"ns:a\", 3, \"ns:b\"]}]}");
    content_lua::log_capture_t log;
    world.start();
    const weather_def_t *storm = weather_def_get("ns:weather/storm");
    EXPECT_STREQ(storm->id, "ns:weather/storm");
    EXPECT_EQ(storm->duration_min, 200u);
    // A maximum below the minimum is raised to it, so 200 and 100 give 200 and 200.
    EXPECT_EQ(storm->duration_max, 200u);
    ASSERT_EQ(storm->effect_count, 4u);
    // Strikes are held between 1 and 16: 40 becomes 16, and 0.5 becomes 1 and not 0.
    EXPECT_EQ(storm->effects[0].strikes, 16);
    EXPECT_EQ(storm->effects[1].strikes, 1);
    EXPECT_FLOAT_EQ(storm->effects[1].chance, 0.02f);
    // Dropped effects leave no gap, so the fourth entry of the file sits at index 2.
    EXPECT_EQ(storm->effects[2].type, (uint32_t)WEATHER_EFFECT_SOLID_PRECIPITATION);
    EXPECT_STREQ(storm->effects[2].target, "ns:water");
    // The number between the two action names is skipped, the names around it stay.
    EXPECT_EQ(storm->effects[3].action_count, 2u);
    EXPECT_TRUE(storm->has_precipitation);
    EXPECT_NE(log.take().find("Unknown weather effect type 'hail' in 'ns:weather/storm'"), std::string::npos);
}

TEST_F(Climates, FoliageColoursAndFallbacks)
{
    world.write("base/climates/default.json", "{\"foliage_colors\": {\"grass\": \"#112233\"}}");
    world.write("ns/climates/swamp.json", "{\"foliage_colors\": {\"*\": \"#445566\", \"leaves\": \"#778899\","
                                          " \"bad\": \"#zz\"}}");
    world.write("ns/climates/bare.json", "{}");
    world.start();
    uint16_t swamp = climates_id_get("ns:climates/swamp");
    const climate_def_t *def = climates_def_by_id(swamp);
    EXPECT_TRUE(def->has_foliage_default);
    // "*" is kept apart as the climate's own default and "#zz" is no colour, so only "leaves"
    // counts as an entry.
    EXPECT_EQ(def->foliage_count, 1u);
    uint32_t rgb = 0;
    EXPECT_TRUE(climates_foliage_color(swamp, "leaves", &rgb));
    EXPECT_EQ(rgb, 0x778899u);
    // "reeds" has no entry of its own and takes the "*" colour.
    EXPECT_TRUE(climates_foliage_color(swamp, "reeds", &rgb));
    EXPECT_EQ(rgb, 0x445566u);

    uint16_t bare = climates_id_get("ns:climates/bare");
    // This climate defines no colours; the answer comes from base:climates/default, which has
    // "grass" only.
    EXPECT_TRUE(climates_has_foliage_color(bare));
    EXPECT_TRUE(climates_foliage_color(bare, "grass", &rgb));
    EXPECT_EQ(rgb, 0x112233u);
    // A marker value: a failed lookup must leave the output alone. "reeds" fails since neither
    // climate lists it and the default one has no "*".
    rgb = 5;
    EXPECT_FALSE(climates_foliage_color(bare, "reeds", &rgb));
    EXPECT_EQ(rgb, 5u);
    EXPECT_FALSE(climates_foliage_color(bare, "grass", nullptr));
}

TEST_F(Climates, EventsWithoutFeatureAreSkipped)
{
    // The first event has no "feature" and is dropped. The second gives no weight and gets 1, not
    // the 5 of its neighbour; the 4 among its seasons is skipped.
    world.write("ns/climates/plains.json",
                "{\"weather\": {\"clear_weight\": 10, \"events\": [{\"weight\": 5}, {\"feature\": \"ns:weather/rain\","
                " \"seasons\": [\"ns:spring\", 4], \"temperature\": {\"min\": 2}}]},"
                " \"noise_target\": {\"humidity\": {\"max\": 0.5}}, \"ambience\": {\"fog_color\": [1, 2]}}");
    world.start();
    const climate_def_t *def = climates_def_get("ns:climates/plains");
    EXPECT_EQ(def->clear_weight, 10.0f);
    ASSERT_EQ(def->event_count, 1u);
    EXPECT_STREQ(def->events[0].weather, "ns:weather/rain");
    EXPECT_EQ(def->events[0].weight, 1.0f);
    EXPECT_EQ(def->events[0].season_count, 1u);
    EXPECT_EQ(def->events[0].temperature_min, 2.0f);
    // A side of a range that the file leaves out stays at plus or minus 1e30, so this event runs
    // from 2 to 1e30.
    EXPECT_EQ(def->events[0].temperature_max, 1e30f);
    EXPECT_EQ(def->noise_max[1], 0.5f);
    EXPECT_EQ(def->noise_min[1], -1e30f);
    // Two components do not make a colour, so the field counts as absent.
    EXPECT_FALSE(def->has_fog_color);
}

TEST_F(Climates, FailedFileKeepsTheOldDefinition)
{
    world.write("ns/weather/fog.json", "{\"ambience\": {\"fog_density\": 0.7}}");
    world.start();
    uint16_t fog = weather_id_get("ns:weather/fog");
    ASSERT_NE(fog, 0);
    // This is valid JSON, but its root is an array and not an object, so the reload refuses it.
    world.write("ns/weather/fog.json", "[1]");
    content_lua::log_capture_t log;
    world.reload();
    EXPECT_NE(log.take().find("Failed to parse weather definition 'ns:weather/fog'"), std::string::npos);
    // Id and contents both survive, so an id fetched before the reload still finds the same
    // weather.
    EXPECT_EQ(weather_id_get("ns:weather/fog"), fog);
    EXPECT_FLOAT_EQ(weather_def_by_id(fog)->fog_density, 0.7f);
}

// One "selection" object as JSON text, with the three values the loaded climate must then hold.
struct selection_case_t {
    const char *selection;
    int32_t priority;
    float rarity;
    int32_t radius;
};

// File numbers out of the int range, fractions and wrong types keep sane values.
TEST_F(Climates, SelectionNumbersAreTruncatedAndBounded)
{
    // Fractions are cut toward zero: 3.9 gives 3 and -2.5 gives -2. The radius is at least 1, so
    // 0.5 and -1e300 give 1, while 1e300 stops at INT32_MAX. A priority of 1e300 falls back to 0
    // instead. Wrong types count as missing.
    const selection_case_t cases[] = {
        {"{\"priority\": 3.9, \"rarity\": 0.25, \"minimum_cell_radius\": 4.7}", 3, 0.25f, 4},
        {"{\"priority\": -2.5, \"minimum_cell_radius\": 0.5}", -2, 1.0f, 1},
        {"{\"minimum_cell_radius\": -1e300, \"priority\": 1e300}", 0, 1.0f, 1},
        {"{\"minimum_cell_radius\": 1e300}", 0, 1.0f, INT32_MAX},
        {"{\"priority\": \"high\", \"rarity\": true, \"minimum_cell_radius\": null}", 0, 1.0f, 1},
    };
    // All cases become files c0 to c4 of one world, so a single start loads them together.
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
        world.write("ns/climates/c" + std::to_string(i) + ".json",
                    std::string("{\"selection\": ") + cases[i].selection + "}");
    world.start();
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        const climate_def_t *def = climates_def_get(("ns:climates/c" + std::to_string(i)).c_str());
        EXPECT_EQ(def->priority, cases[i].priority) << cases[i].selection;
        EXPECT_EQ(def->rarity, cases[i].rarity) << cases[i].selection;
        EXPECT_EQ(def->minimum_cell_radius, cases[i].radius) << cases[i].selection;
    }
}

} // namespace
