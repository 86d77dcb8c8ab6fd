// Dimension table: keys by slot, lookups by key, bounds and clearing, empty
// blocks, cycles and configuration texts; readers of a dimension definition
// with their defaults, the sun and the seasons.
#include "world/dimensions.h"

#include <gtest/gtest.h>

#include <string>

#include "content/blocks.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "tests/support/registry_set_fixture.h"
#include "tests/support/test_support.h"
#include "world/worlds.h"

namespace {

// Starts interning and events once for the whole run, since the tests below set interned keys and
// one of them flushes events. They are shut down in reverse order.
class environment_t : public testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_TRUE(intern_init());
        ASSERT_NE(events_init(), nullptr);
    }
    void TearDown() override
    {
        events_shutdown();
        intern_shutdown();
    }
};

// Registered during static initialisation, because an environment must be added before
// RUN_ALL_TESTS starts. GoogleTest owns the object and deletes it.
testing::Environment *const g_environment = testing::AddGlobalTestEnvironment(new environment_t);

// The dimension table is global, so it is emptied on both sides of a test; otherwise a key left in
// a low slot could satisfy a later lookup.
class Dimensions : public ::testing::Test {
protected:
    void SetUp() override { dimension_empty_reset(); }
    void TearDown() override { dimension_empty_reset(); }
};

// A dimension record over a document parsed from text, filled as the worlds
// store fills it.
struct dimension_doc_t {
    // The record points into this document, so the whole struct must outlive its readers and must
    // not be copied: a copy's record would still point at the first document.
    json_doc_t doc;
    // Zeroed so that fields the constructor doesn't fill are null or 0.
    world_dimension_t record{};

    explicit dimension_doc_t(const std::string &text, const char *definition_override = nullptr)
    {
        // EXPECT and not ASSERT, because a fatal assertion returns from the function and
        // GoogleTest doesn't allow that in a constructor.
        EXPECT_TRUE(json_parse(&doc, text.data(), text.size(), nullptr, nullptr)) << text;
        record.root = &doc;
        record.definition = definition_override ? definition_override : json_member_string(&doc, "definition");
        record.physics = json_member(&doc, "physics");
        record.ambience = json_member(&doc, "ambience");
    }
    // Lets a test write &d where a reader wants a record pointer. The address of the struct itself
    // would need std::addressof.
    const world_dimension_t *operator&() const { return &record; }
};

TEST_F(Dimensions, KeyIsKeptInterned)
{
    char buffer[64] = "base:world/dimensions/overworld";
    dimension_key_set(5, buffer);
    buffer[0] = 'X'; // the table must not point into the caller's buffer
    EXPECT_STREQ(dimension_key_get(5), "base:world/dimensions/overworld");
    // Compares pointers, not text: interning the same key again must give the very string the
    // table holds.
    EXPECT_EQ(dimension_key_get(5), intern_get("base:world/dimensions/overworld"));
    EXPECT_EQ(dimension_key_get(4), nullptr);
}

// Slot 7 is filled before slot 3, yet 3 is found, so the lookup goes by slot order and not by the
// order of setting.
TEST_F(Dimensions, FindGivesFirstSlotHoldingTheKey)
{
    dimension_key_set(7, "base:world/dimensions/nether");
    dimension_key_set(3, "base:world/dimensions/nether");
    uint16_t index = 99;
    ASSERT_TRUE(dimension_index_find("base:world/dimensions/nether", &index));
    EXPECT_EQ(index, 3);
    // A null index just asks whether the key exists.
    EXPECT_TRUE(dimension_index_find("base:world/dimensions/nether", nullptr));
}

// A shorter key, a longer one and one in other case must all miss, which rules out prefix and
// case-blind comparison.
TEST_F(Dimensions, FindComparesWholeKeys)
{
    dimension_key_set(0, "base:world/dimensions/overworld");
    uint16_t index = 99;
    EXPECT_FALSE(dimension_index_find("base:world/dimensions/over", &index));
    EXPECT_FALSE(dimension_index_find("base:world/dimensions/overworld2", &index));
    EXPECT_FALSE(dimension_index_find("BASE:world/dimensions/overworld", &index));
    EXPECT_FALSE(dimension_index_find(nullptr, &index));
    EXPECT_EQ(index, 99); // untouched on failure
    EXPECT_TRUE(dimension_index_find("base:world/dimensions/overworld", &index));
    EXPECT_EQ(index, 0);
}

TEST_F(Dimensions, EmptyOrNullKeyClearsTheSlot)
{
    dimension_key_set(2, "base:world/dimensions/a");
    dimension_key_set(2, "");
    EXPECT_EQ(dimension_key_get(2), nullptr);
    // The slot is filled again so that the null key has something to clear.
    dimension_key_set(2, "base:world/dimensions/a");
    dimension_key_set(2, nullptr);
    EXPECT_EQ(dimension_key_get(2), nullptr);
    EXPECT_FALSE(dimension_index_find("base:world/dimensions/a", nullptr));
}

// The last slot is 63, and writes beyond it are dropped without wrapping. Taken modulo 64, index
// 65535 would land on slot 63, which is why that key is checked again afterwards.
TEST_F(Dimensions, IndexOutsideTheTableIsIgnored)
{
    dimension_key_set(63, "base:world/dimensions/last");
    dimension_key_set(64, "base:world/dimensions/beyond");
    dimension_key_set(65535, "base:world/dimensions/beyond");
    EXPECT_STREQ(dimension_key_get(63), "base:world/dimensions/last");
    EXPECT_EQ(dimension_key_get(64), nullptr);
    EXPECT_EQ(dimension_key_get(65535), nullptr);
    EXPECT_FALSE(dimension_index_find("base:world/dimensions/beyond", nullptr));
}

TEST_F(Dimensions, ResetClearsEverySlot)
{
    // Fills the whole table first, so a reset that stopped early would leave a key for the loop
    // below to find.
    for (uint16_t i = 0; i < DIMENSION_SLOT_COUNT; i++)
        dimension_key_set(i, ("base:world/dimensions/d" + std::to_string(i)).c_str());
    dimension_empty_reset();
    for (uint16_t i = 0; i < DIMENSION_SLOT_COUNT; i++) EXPECT_EQ(dimension_key_get(i), nullptr) << i;
    EXPECT_FALSE(dimension_index_find("base:world/dimensions/d0", nullptr));
}

TEST_F(Dimensions, CycleAndEmptyBlockFieldsWithBounds)
{
    dimension_cycle_set(4, 2400, 12);
    EXPECT_EQ(dimension_cycle_day_length_get(4), 2400u);
    EXPECT_EQ(dimension_cycle_year_length_get(4), 12u);
    // Negative lengths become 0 instead of wrapping to huge unsigned values.
    dimension_cycle_set(4, -1, -20);
    EXPECT_EQ(dimension_cycle_day_length_get(4), 0u);
    EXPECT_EQ(dimension_cycle_year_length_get(4), 0u);
    // Lengths too big for 32 bits stop at UINT32_MAX. Plain truncation of 2^40 would give 0, which
    // reads as no cycle at all.
    dimension_cycle_set(4, 1LL << 40, 5);
    EXPECT_EQ(dimension_cycle_day_length_get(4), UINT32_MAX);
    // The neighbouring slot must stay untouched.
    EXPECT_EQ(dimension_cycle_day_length_get(5), 0u);

    // Index 64 is one past the table: setters do nothing there and getters give 0, false or null.
    dimension_empty_set(64, 9);
    dimension_cycle_set(64, 100, 100);
    EXPECT_EQ(dimension_empty_get(64), 0);
    EXPECT_EQ(dimension_cycle_day_length_get(64), 0u);
    EXPECT_FALSE(dimension_atmosphere_get(64));
    dimension_config_set(64, "{}");
    EXPECT_FALSE(dimension_config_published(64));
    EXPECT_EQ(dimension_config_doc_alloc(64), nullptr);
}

// Block 0 is empty in any phase and for any index, even one past the table. Another block is empty
// only if it is that dimension's own medium and in phase 2, so block 7 is empty in slot 2 but not
// in slot 3, whose medium is 0.
TEST_F(Dimensions, IsEmptyOnlyForVoidOrTheMediumAsGas)
{
    dimension_empty_set(2, 7);
    EXPECT_EQ(dimension_empty_get(2), 7);
    struct {
        uint16_t index, block;
        uint8_t phase;
        bool empty;
    } cases[] = {
        {2, 0, 0, true},  {2, 0, 1, true},   {2, 0, 2, true},  {64, 0, 0, true}, {2, 7, 2, true},
        {2, 7, 0, false}, {2, 7, 1, false},  {2, 8, 2, false}, {3, 7, 2, false}, {64, 7, 2, false},
    };
    // The phase is cast for the message because a uint8_t would print as a character.
    for (const auto &c : cases)
        EXPECT_EQ(dimension_is_empty(c.index, c.block, c.phase), c.empty)
            << c.index << " " << c.block << " " << (int)c.phase;
}

TEST_F(Dimensions, ConfigTextIsCopiedParsedAndCleared)
{
    std::string text = "{\"ambience\": {\"day_length\": 10}}";
    EXPECT_FALSE(dimension_config_published(1));
    EXPECT_EQ(dimension_config_doc_alloc(1), nullptr);
    // Publishing stores the text alone; the parse happens when a document is asked for.
    dimension_config_set(1, text.c_str());
    text[3] = 'X'; // the table keeps its own copy
    EXPECT_TRUE(dimension_config_published(1));
    // Each successful call hands over a new document that the caller must delete.
    json_doc_t *doc = dimension_config_doc_alloc(1);
    ASSERT_NE(doc, nullptr);
    EXPECT_NE(json_member(doc, "ambience"), nullptr);
    // The document is the caller's to change.
    doc->AddMember("more", 1, doc->GetAllocator());
    delete doc;

    // Text that doesn't parse still counts as published, so callers must check the document for
    // null even after dimension_config_published says true.
    dimension_config_set(1, "{\"a\": 1,}"); // strict: trailing comma
    EXPECT_TRUE(dimension_config_published(1));
    EXPECT_EQ(dimension_config_doc_alloc(1), nullptr);
    dimension_config_set(1, nullptr);
    EXPECT_FALSE(dimension_config_published(1));
    // Sets each kind of field on one slot, so the reset below has to clear them all and not just
    // the key.
    dimension_config_set(9, "{}");
    dimension_key_set(9, "k");
    dimension_empty_set(9, 3);
    dimension_cycle_set(9, 5, 6);
    dimension_empty_reset();
    EXPECT_FALSE(dimension_config_published(9));
    EXPECT_EQ(dimension_key_get(9), nullptr);
    EXPECT_EQ(dimension_empty_get(9), 0);
    EXPECT_EQ(dimension_cycle_day_length_get(9), 0u);
    EXPECT_EQ(dimension_cycle_year_length_get(9), 0u);
}

// Day length falls back to 1500 when it is missing, not a number, zero or negative; year length
// and blob size fall back to 0. Fractions are cut, so 12.7 gives 12. Blob size stops at 65535, and
// the two lengths at INT64_MAX.
TEST_F(Dimensions, IntegerReadersWithDefaultsAndRanges)
{
    struct {
        const char *ambience;
        int64_t day, year, blob;
    } cases[] = {
        {nullptr, 1500, 0, 0},
        {"{}", 1500, 0, 0},
        {"{\"day_length\": 0, \"year_length\": -3, \"weather_blob_cells\": -1}", 1500, 0, 0},
        {"{\"day_length\": -5, \"year_length\": 12.7, \"weather_blob_cells\": 100000}", 1500, 12, 65535},
        {"{\"day_length\": \"long\", \"year_length\": \"12\", \"weather_blob_cells\": 32.9}", 1500, 0, 32},
        {"{\"day_length\": 2400.9, \"year_length\": 4, \"weather_blob_cells\": 65535}", 2400, 4, 65535},
        {"{\"day_length\": 1e300, \"year_length\": 18446744073709551615}", INT64_MAX, INT64_MAX, 0},
        {"[1]", 1500, 0, 0},
    };
    for (const auto &c : cases) {
        // A null ambience leaves the member out of the document, which is a different case from an
        // empty object.
        std::string text = c.ambience ? std::string("{\"ambience\": ") + c.ambience + "}" : "{}";
        dimension_doc_t d(text);
        EXPECT_EQ(dimension_day_length_get(&d), c.day) << text;
        EXPECT_EQ(dimension_year_length_get(&d), c.year) << text;
        EXPECT_EQ(dimension_weather_blob_cells_get(&d), c.blob) << text;
    }
    // A null record gives the same defaults as an empty document.
    EXPECT_EQ(dimension_day_length_get(nullptr), 1500);
    EXPECT_EQ(dimension_year_length_get(nullptr), 0);
}

TEST_F(Dimensions, SpawnAndAmbientLight)
{
    // Filled with 9 so that a 0 afterwards must have been written by the reader.
    double xyz[3] = {9, 9, 9};
    dimension_spawn_get(nullptr, xyz);
    EXPECT_EQ(xyz[0], 0.0);
    dimension_doc_t full("{\"spawn\": [1.5, \"up\", -3, 99], \"ambience\": {\"ambient_light\":"
                         " {\"color\": [0.1, 0.2, 0.3], \"intensity\": 2}}}");
    dimension_spawn_get(&full, xyz);
    EXPECT_EQ(xyz[0], 1.5);
    // A bad element turns to 0 on its own while its neighbours are kept, and elements past the
    // third are ignored.
    EXPECT_EQ(xyz[1], 0.0);
    EXPECT_EQ(xyz[2], -3.0);
    float rgb[3] = {9, 9, 9}, intensity = 9;
    dimension_ambient_light_get(&full, rgb, &intensity);
    EXPECT_FLOAT_EQ(rgb[0], 0.1f);
    EXPECT_FLOAT_EQ(rgb[2], 0.3f);
    EXPECT_FLOAT_EQ(intensity, 2.0f);
    // Both outputs may be null.
    dimension_ambient_light_get(&full, nullptr, nullptr);

    dimension_doc_t short_arrays("{\"spawn\": [1, 2], \"ambience\": {\"ambient_light\": {\"color\": [1, 1],"
                                 " \"intensity\": 0.5}}}");
    xyz[0] = 9;
    dimension_spawn_get(&short_arrays, xyz);
    // An array with fewer than three elements is dropped as a whole, so x is 0 and not 1. The
    // ambient colour follows the same rule, while the intensity beside it is still read.
    EXPECT_EQ(xyz[0], 0.0);
    dimension_ambient_light_get(&short_arrays, rgb, &intensity);
    EXPECT_EQ(rgb[0], 0.0f);
    EXPECT_FLOAT_EQ(intensity, 0.5f);
}

TEST_F(Dimensions, SunRisesAtTheStartOfEachDay)
{
    dimension_doc_t plain("{\"physics\": {\"solar_irradiance\": 1000}, \"ambience\": {\"day_length\": 1500}}");
    dimension_doc_t through("{\"physics\": {\"solar_irradiance\": 1000, \"solar_transmittance\": 2}}");
    dimension_doc_t opaque("{\"physics\": {\"solar_irradiance\": 1000, \"solar_transmittance\": -1}}");
    // The expected values follow 1000 * sin(2 * pi * tick / 1500), with the negative half held at
    // 0. Tick 375 is a quarter day and gives 1000; tick 125 is 30 degrees and gives 500; tick 900
    // is past sunset and gives 0.
    struct {
        uint64_t tick;
        float solar;
    } cases[] = {{375, 1000.0f}, {0, 0.0f}, {1125, 0.0f}, {1500 + 375, 1000.0f}, {125, 500.0f}, {900, 0.0f}};
    for (const auto &c : cases)
        EXPECT_NEAR(dimension_solar_irradiance(&plain, c.tick), c.solar, 0.01f) << c.tick;
    // Without a transmittance 0.75 of the light gets through, so 1000 becomes 750. Given values
    // are held to 0..1: 2 acts as 1, and -1 as 0. Those two documents name no day length and use
    // the default of 1500, so tick 375 is their peak too.
    EXPECT_FLOAT_EQ(dimension_surface_irradiance(&plain, 375), 750.0f);
    EXPECT_FLOAT_EQ(dimension_surface_irradiance(&through, 375), 1000.0f);
    EXPECT_FLOAT_EQ(dimension_surface_irradiance(&opaque, 375), 0.0f);
    EXPECT_EQ(dimension_surface_irradiance(&plain, 1125), 0.0f);
    EXPECT_EQ(dimension_solar_irradiance(nullptr, 375), 0.0f);
    // A moon of negative irradiance passes through the transmittance unchanged.
    dimension_doc_t negative("{\"physics\": {\"solar_irradiance\": -10}}");
    // The result is -10, neither scaled to -7.5 nor cut to 0.
    EXPECT_EQ(dimension_surface_irradiance(&negative, 375), -10.0f);
}

TEST_F(Dimensions, ConvectivePollutionGreenhouseAndVapour)
{
    dimension_doc_t none("{}");
    EXPECT_FLOAT_EQ(dimension_convective_coefficient(&none), 20.0f);
    EXPECT_FLOAT_EQ(dimension_convective_coefficient(nullptr), 20.0f);
    // Only a missing value gives the default of 20; a negative one is held at 0.
    dimension_doc_t neg("{\"physics\": {\"convective_coefficient\": -4}}");
    EXPECT_EQ(dimension_convective_coefficient(&neg), 0.0f);

    // One section of each kind, with some members missing or of the wrong type. These read as 0
    // without failing the section.
    dimension_doc_t d("{\"pollution\": {\"increase\": 1, \"decay\": 0.5, \"threshold\": \"x\","
                      " \"color\": [0.2, 0.3, 0.4]}, \"greenhouse\": {\"base\": 2, \"max_delta_k\": 8},"
                      " \"vapour\": {\"matter\": \"#base:water\", \"baseline\": 0.01, \"relax_days\": 3}}");
    dimension_pollution_t p;
    ASSERT_TRUE(dimension_pollution_get(&d, &p));
    EXPECT_FLOAT_EQ(p.increase, 1.0f);
    EXPECT_FLOAT_EQ(p.decay, 0.5f);
    EXPECT_EQ(p.threshold, 0.0f);
    EXPECT_EQ(p.has_color, 1);
    EXPECT_FLOAT_EQ(p.color[2], 0.4f);
    dimension_greenhouse_t g;
    ASSERT_TRUE(dimension_greenhouse_get(&d, &g));
    EXPECT_FLOAT_EQ(g.base, 2.0f);
    EXPECT_FLOAT_EQ(g.max_delta_k, 8.0f);
    EXPECT_EQ(g.decay, 0.0f);
    dimension_vapour_t v;
    ASSERT_TRUE(dimension_vapour_get(&d, &v));
    // The leading '#' of the matter is dropped.
    EXPECT_STREQ(v.matter, "base:water");
    EXPECT_FLOAT_EQ(v.relax_days, 3.0f);

    // A colour of two elements only clears has_color; the section itself is still there, so the
    // read succeeds. A greenhouse that is a number and not an object fails, and its output is
    // zeroed.
    dimension_doc_t short_color("{\"pollution\": {\"color\": [1, 1]}, \"greenhouse\": 3}");
    ASSERT_TRUE(dimension_pollution_get(&short_color, &p));
    EXPECT_EQ(p.has_color, 0);
    EXPECT_EQ(p.increase, 0.0f);
    EXPECT_FALSE(dimension_greenhouse_get(&short_color, &g));
    EXPECT_EQ(g.base, 0.0f);
    EXPECT_FALSE(dimension_pollution_get(&none, &p));

    // Vapour needs both a named matter and a baseline that isn't 0. A lone '#' names nothing, and
    // a number is no name.
    for (const char *vapour : {"{\"matter\": \"base:water\", \"baseline\": 0}",
                               "{\"matter\": \"#\", \"baseline\": 1}", "{\"matter\": 5, \"baseline\": 1}",
                               "{\"baseline\": 1}"}) {
        dimension_doc_t bad(std::string("{\"vapour\": ") + vapour + "}");
        // Old values are put in first, because a failed read must clear the output and not leave
        // the last dimension's vapour in it.
        v.matter = "stale";
        v.baseline = 7;
        EXPECT_FALSE(dimension_vapour_get(&bad, &v)) << vapour;
        EXPECT_EQ(v.matter, nullptr);
        EXPECT_EQ(v.baseline, 0.0f);
        EXPECT_EQ(v.relax_days, 0.0f);
    }
}

// The arguments are day length, year length in days, season count and tick. The index matches day
// of year * seasons / year length, rounded down: with 12 days and 4 seasons a season lasts 300
// ticks, and tick 1500 is day 15, so day 3 of the next year and season 1. With 7 seasons in 3
// days, day 2 gives 14 / 3 = 4.
TEST_F(Dimensions, SeasonIndexSplitsTheYearIntoEqualRuns)
{
    struct {
        uint64_t tick;
        uint32_t index;
    } cases[] = {{0, 0}, {299, 0}, {300, 1}, {599, 1}, {600, 2}, {1199, 3}, {1200, 0}, {1500, 1}};
    for (const auto &c : cases)
        EXPECT_EQ(dimension_season_index_at(100, 12, 4, c.tick), c.index) << c.tick;
    // A zero day length, year length or season count, like a negative year, gives season 0 instead
    // of a division by zero.
    EXPECT_EQ(dimension_season_index_at(0, 12, 4, 500), 0u);
    EXPECT_EQ(dimension_season_index_at(100, 0, 4, 500), 0u);
    EXPECT_EQ(dimension_season_index_at(100, 12, 0, 500), 0u);
    EXPECT_EQ(dimension_season_index_at(100, -12, 4, 500), 0u);
    // More seasons than days: the last season is the last day's.
    EXPECT_EQ(dimension_season_index_at(1, 3, 7, 2), 4u);
    // Years longer than 2^32 days do not wrap.
    EXPECT_EQ(dimension_season_index_at(1, 1LL << 40, 4, (1ULL << 40) - 1), 3u);
}

TEST_F(Dimensions, CurrentSeasonAndItsRecord)
{
    // The second and third entries are no usable season, yet they keep their places: the count
    // stays 4 and "winter" stays at index 3, with a null id for the two between.
    const char *seasons = "[{\"id\": \"spring\", \"name\": \"season.spring\", \"description\": \"x:desc\","
                          " \"temperature\": 3, \"precipitation\": 0.5}, 7, {\"id\": 4}, {\"id\": \"winter\"}]";
    dimension_doc_t d(std::string("{\"definition\": \"base:world/dimensions/overworld\", \"ambience\": "
                                  "{\"day_length\": 100, \"year_length\": 12, \"seasons\": ") +
                      seasons + "}}");
    struct {
        uint64_t tick;
        int32_t index;
        const char *id;
    } cases[] = {{0, 0, "spring"}, {300, 1, nullptr}, {600, 2, nullptr}, {1199, 3, "winter"}, {1200, 0, "spring"}};
    for (const auto &c : cases) {
        // Start values that no success may leave behind, so each output is seen to be written.
        int32_t index = -1, count = -1;
        const char *id = "unset";
        EXPECT_TRUE(dimension_season_get(&d, c.tick, &index, &id, &count)) << c.tick;
        EXPECT_EQ(index, c.index) << c.tick;
        EXPECT_EQ(count, 4);
        if (c.id)
            EXPECT_STREQ(id, c.id);
        else
            EXPECT_EQ(id, nullptr);
    }
    dimension_season_info_t info;
    int32_t index = -1;
    ASSERT_TRUE(dimension_season_info_get(&d, 10, &index, &info, nullptr));
    EXPECT_STREQ(info.id, "spring");
    // The name had no namespace and takes "base" from the definition's key; the description has
    // its own, "x", and keeps it.
    EXPECT_STREQ(info.name_key, "base:season.spring");
    EXPECT_STREQ(info.description_key, "x:desc");
    EXPECT_FLOAT_EQ(info.temperature, 3.0f);
    EXPECT_FLOAT_EQ(info.precipitation, 0.5f);
    // Members that act as factors default to 1 and clouds to 0, so a season that leaves them out
    // changes nothing.
    EXPECT_FLOAT_EQ(info.atmospheric_events, 1.0f);
    EXPECT_FLOAT_EQ(info.evaporation, 1.0f);
    EXPECT_EQ(info.clouds, 0.0f);
    // Tick 350 is day 3, and 3 * 4 / 12 gives entry 1, the bare 7. The call succeeds with
    // defaults, and precipitation is 1 again, not the 0.5 left from the spring read.
    ASSERT_TRUE(dimension_season_info_get(&d, 350, nullptr, &info, nullptr));
    EXPECT_EQ(info.id, nullptr);
    EXPECT_FLOAT_EQ(info.precipitation, 1.0f);

    // Without a definition the name stays as written.
    dimension_doc_t bare(std::string("{\"ambience\": {\"seasons\": ") + seasons + "}}");
    ASSERT_TRUE(dimension_season_info_get(&bare, 123456, &index, &info, nullptr));
    EXPECT_EQ(index, 0); // no year: the first season for ever
    EXPECT_STREQ(info.name_key, "season.spring");

    // An empty list has no current season: the call fails, and the three outputs are reset rather
    // than left alone.
    dimension_doc_t none("{\"ambience\": {\"seasons\": []}}");
    int32_t count = 9;
    const char *id = "unset";
    index = 9;
    EXPECT_FALSE(dimension_season_get(&none, 10, &index, &id, &count));
    EXPECT_EQ(index, 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(id, nullptr);
    info.temperature = 5;
    // Even for a null record the info is filled with the neutral values, 0 for temperature and 1
    // for precipitation.
    EXPECT_FALSE(dimension_season_info_get(nullptr, 10, nullptr, &info, nullptr));
    EXPECT_EQ(info.temperature, 0.0f);
    EXPECT_FLOAT_EQ(info.precipitation, 1.0f);
}

// The atmosphere flag comes from the block's tags in the asset store.
TEST_F(Dimensions, AtmosphereFlagFollowsTheBlockTag)
{
    // Holds a small asset tree with two blocks, of which only air is listed in the atmosphere tag.
    // The tag sits in the "base" namespace though the blocks are in "ns".
    temp_dir_t dir;
    dir.write("ns/blocks/air.json", "{}");
    dir.write("ns/blocks/smoke.json", "{}");
    dir.write("base/tags/blocks/atmosphere.json", "{\"values\": [\"ns:air\"]}");
    // The order matters: the store must exist before the folder is loaded, and the folder must be
    // loaded before the block registry is built, or the ids below would not be found.
    ASSERT_NE(assets_init(), nullptr);
    ASSERT_TRUE(assets_folder_load(dir.path().c_str()));
    events_flush();
    ASSERT_TRUE(block_registry_init(registry_set_fixture()));
    events_flush();
    uint16_t air = blocks_id_get("ns:air"), smoke = blocks_id_get("ns:smoke");
    // Id 0 is the void block, so anything else shows that the block was registered.
    ASSERT_NE(air, 0);
    ASSERT_NE(smoke, 0);
    dimension_empty_set(0, air);
    dimension_empty_set(1, smoke);
    dimension_empty_set(2, 0);
    EXPECT_TRUE(dimension_atmosphere_get(0));
    EXPECT_FALSE(dimension_atmosphere_get(1));
    EXPECT_FALSE(dimension_atmosphere_get(2));
    // The flag must follow a change of medium; the slot had been true for air.
    dimension_empty_set(0, smoke);
    EXPECT_FALSE(dimension_atmosphere_get(0));
    // Taken down in reverse: the registry goes before the assets it was built from.
    block_registry_shutdown();
    registry_set_fixture_clear();
    assets_shutdown(assets_get());
    events_flush();
}

} // namespace
