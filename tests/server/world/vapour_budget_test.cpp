// The vapour budget on real dimension folders: the band rule with its
// hysteresis, adds and sets, relaxing, and "vapour.json" read and written.
#include "server/world/vapour_budget.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/json.h"
#include "engine/platform.h"
#include "tests/support/test_support.h"
#include "tests/support/world_content_fixture.h"
#include "world/climate.h"
#include "world/worlds.h"

namespace {

// Checks the water mass kept for each weather site of dimension 0 through opening, changing,
// relaxing and saving, with a temporary folder as the dimension's own. A test may write
// vapour.json before open(), which parses a small definition and loads the file found there.
// Masses are then read back by block position or by site. The budget lives outside the fixture
// under its dimension index, so TearDown closes it before the next test opens index 0 again.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// Reads in binary so that comparisons see the exact bytes; a file that cannot be opened gives an
// empty string.
std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class VapourBudget : public testing::Test {
protected:
    temp_dir_t dir;
    json_doc_t doc;
    world_dimension_t def{};

    // A dimension with 1000 kg baseline (500 kg equilibrium without a
    // generator) relaxing over one 1000-tick day.
    void open(const char *vapour = "{\"matter\": \"base:water\", \"baseline\": 1000, \"relax_days\": 1}")
    {
        std::string text = std::string("{\"day_length\": 1000, \"vapour\": ") + vapour + "}";
        ASSERT_TRUE(json_parse(&doc, text.c_str(), text.size(), nullptr, nullptr));
        // The definition only points at the parsed document, so `doc` is a fixture member and
        // outlives this call.
        def.root = &doc;
        def.ambience = &doc;
        weather_vapour_open(0, &def, dir.path().c_str());
    }
    void TearDown() override { weather_vapour_close(); }
};

TEST_F(VapourBudget, BandKeepsWithinHysteresisAndMovesPastIt)
{
    // The ratio is four times mass over equilibrium, so 4 is balance. Band 4 covers 4 to 5 with a
    // quarter of slack on both sides: 5.2 and 3.75 stay, 5.25 rises and 3.7 falls. A ratio of 40
    // stops at the top band, 7.
    struct {
        uint8_t band;
        float ratio;
        uint8_t expect;
    } cases[] = {
        {4, 4.0f, 4}, {4, 5.2f, 4}, {4, 5.25f, 5}, {4, 3.75f, 4}, {4, 3.7f, 3}, {4, 0.0f, 0}, {4, 40.0f, 7},
    };
    for (const auto &c : cases)
        EXPECT_EQ(weather_vapour_band_next(c.band, c.ratio * 25.0f, 100.0f), c.expect) << c.ratio;
    // An equilibrium of zero gives band 0 instead of a division by zero.
    EXPECT_EQ(weather_vapour_band_next(4, 10.0f, 0.0f), 0);
}

TEST_F(VapourBudget, DisabledDimensionReportsNothing)
{
    json_parse(&doc, "{}", 2, nullptr, nullptr);
    def.root = &doc;
    weather_vapour_open(0, &def, dir.path().c_str());
    EXPECT_FALSE(weather_vapour_enabled(0));
    weather_vapour_t out{};
    EXPECT_FALSE(weather_vapour_get(0, 0, 0, &out));
    EXPECT_FALSE(weather_vapour_set(0, 0, 0, 5));
    EXPECT_FALSE(weather_vapour_save(0, dir.path().c_str()));
    EXPECT_FALSE(weather_vapour_enabled(64));
}

TEST_F(VapourBudget, HugeTakeLeavesZeroMassAndBandZero)
{
    open();
    weather_vapour_t out{};
    ASSERT_TRUE(weather_vapour_get(0, 10, 10, &out));
    EXPECT_FLOAT_EQ(out.mass, 500.0f);
    EXPECT_EQ(out.band, 4);
    weather_vapour_add(0, 10, 10, -1e9f);
    ASSERT_TRUE(weather_vapour_get(0, 10, 10, &out));
    EXPECT_EQ(out.mass, 0.0f);
    EXPECT_EQ(out.band, 0);
}

TEST_F(VapourBudget, RelaxOverOneRelaxTimeShrinksDeviationByE)
{
    open();
    ASSERT_TRUE(weather_vapour_set(0, 0, 0, 900.0f));
    weather_vapour_relax(0);
    // The two calls are 1000 ticks apart, one relax time, so the surplus of 400 kg shrinks to 400
    // / e, about 147, and the mass to about 647.
    weather_vapour_relax(1000);
    weather_vapour_t out{};
    ASSERT_TRUE(weather_vapour_get(0, 0, 0, &out));
    EXPECT_NEAR(out.mass - 500.0f, 400.0f / std::exp(1.0f), 0.01f);
}

TEST_F(VapourBudget, SiteBackAtEquilibriumIsDroppedFromTheFile)
{
    open();
    // Only 0.3 kg from the equilibrium of 500, this site counts as back and is left out of the
    // file, while 900 loses about 0.4 kg in the one tick and is kept.
    ASSERT_TRUE(weather_vapour_set(0, 0, 0, 500.3f));
    ASSERT_TRUE(weather_vapour_set(0, 5000, 5000, 900.0f));
    weather_vapour_relax(0);
    weather_vapour_relax(1);
    ASSERT_TRUE(weather_vapour_save(0, dir.path().c_str()));
    std::string text = read_text(dir.file("vapour.json"));
    int32_t sx, sz;
    // The file names sites, not blocks, so the position is first turned into a cell, 5000 / 64 =
    // 78, and then into its site.
    climate_weather_blob(0, 5000 / 64, 5000 / 64, &sx, &sz);
    EXPECT_NE(text.find("\"x\": " + std::to_string(sx)), std::string::npos) << text;
    EXPECT_EQ(text.find("500.3"), std::string::npos) << text;
    EXPECT_EQ(text.find("\"blobs\": [\n    {"), text.find("\"blobs\"")) << text;
}

TEST_F(VapourBudget, FileRoundTripsAndClampsBand)
{
    dir.write("vapour.json", "{\"last_tick\": 77, \"blobs\": [{\"x\": 3, \"z\": -2, \"kg\": 123.5, \"band\": 9}]}");
    open();
    weather_vapour_t out{};
    ASSERT_TRUE(weather_vapour_site_get(0, 3, -2, &out));
    EXPECT_FLOAT_EQ(out.mass, 123.5f);
    // The file's band 9 is above the highest band and is read as 7, which the save then writes
    // back.
    EXPECT_EQ(out.band, 7);
    EXPECT_FLOAT_EQ(out.equilibrium, 500.0f);
    ASSERT_TRUE(weather_vapour_save(0, dir.path().c_str()));
    EXPECT_EQ(read_text(dir.file("vapour.json")),
              "{\n  \"last_tick\": 77,\n  \"blobs\": [\n    { \"x\": 3, \"z\": -2, \"kg\": 123.500, \"band\": 7 }\n  ]\n}\n");
}

TEST_F(VapourBudget, MalformedFileIsIgnoredAndReplacedOnlyBySave)
{
    dir.write("vapour.json", "{\"last_tick\": 5, \"blobs\": [");
    open();
    weather_vapour_t out{};
    ASSERT_TRUE(weather_vapour_site_get(0, 0, 0, &out));
    EXPECT_EQ(out.band, 4);
    // Opening leaves the broken file's bytes alone, so they can still be examined until a save
    // replaces them.
    EXPECT_EQ(read_text(dir.file("vapour.json")), "{\"last_tick\": 5, \"blobs\": [");
}

TEST_F(VapourBudget, SaveGoesThroughTmpAndNeverFollowsALink)
{
    open();
    ASSERT_TRUE(weather_vapour_set(0, 0, 0, 800.0f));
    dir.write("elsewhere.txt", "keep");
    // The temporary name is already a link to another file; a save that wrote through it would
    // overwrite "keep".
    ASSERT_EQ(symlink(dir.file("elsewhere.txt").c_str(), dir.file("vapour.json.tmp").c_str()), 0);
    ASSERT_TRUE(weather_vapour_save(0, dir.path().c_str()));
    EXPECT_EQ(read_text(dir.file("elsewhere.txt")), "keep");
    EXPECT_NE(read_text(dir.file("vapour.json")).find("800.000"), std::string::npos);
    struct stat st;
    // lstat looks at the name itself and not at a link's target, so its failure proves that the
    // temporary entry is gone.
    EXPECT_NE(lstat(dir.file("vapour.json.tmp").c_str(), &st), 0);
}

} // namespace
