// Player identity kept in the configuration file, and the first-run graphics
// tier fitted to the GPU.
#include "client/program/identity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/ids.h"
#include "engine/platform.h"
#include "tests/support/log_env.h"
#include "tests/support/test_support.h"

// Checks the choice of GPU tier and window size as plain functions, then runs the identity and
// first-run functions against a real configuration registry. The fixture's start() parses a
// command line, opens the registry on config.json and registers the keys. A call to restart()
// closes both and opens them again on the same file, which is how a test tells a stored value from
// one that was only in memory. The log environment added here is what lets tests look for logged
// lines with log_text().
static testing::Environment *const _env =
    testing::AddGlobalTestEnvironment(new log_env_t(LOG_DEBUG, LOG_ENV_WITHOUT_EVENTS));

namespace {

// Has static lifetime, so the address given to the register calls stays valid for the whole run.
const config_meta_t k_none = {nullptr, nullptr, 0, 0, 0, 0};

// A configuration registry on a file in a temporary folder, with the keys
// the client and its graphics register.
class ClientConfig : public testing::Test {
protected:
    // Lives as long as the fixture, so restart() comes back to the same config.json.
    temp_dir_t dir;
    // Starts zeroed. SetUp() fills in events and start() fills in cmdline, both before
    // config_init() receives the pointer.
    engine_t engine{};
    // Owns the characters that argv points into. Both are members so that the pointers stay good
    // after start() returns.
    std::vector<std::string> arg_text;
    std::vector<const char *> argv;

    // Makes only the event system. Each test calls start() itself, because the command line
    // differs between tests.
    void SetUp() override
    {
        engine.events = events_init();
        ASSERT_NE(engine.events, nullptr);
    }
    // Closes in the reverse order of creation. Events go last because they were made before the
    // first start() and outlive a restart().
    void TearDown() override
    {
        config_shutdown();
        cmdline_shutdown();
        events_shutdown();
    }
    std::string path() const { return dir.file("config.json"); }
    void start(std::vector<std::string> args = {})
    {
        engine.cmdline = cmdline_init();
        ASSERT_NE(engine.cmdline, nullptr);
        arg_text = std::move(args);
        // The program name takes index 0, as in main(). It has to go in before the pointers are
        // taken, since an insertion moves the strings and can leave earlier c_str() results
        // dangling.
        arg_text.insert(arg_text.begin(), "maplorn");
        argv.clear();
        for (auto &a : arg_text)
            argv.push_back(a.c_str());
        // Parsed before the keys are registered, yet a given value still wins: the resolution test
        // reads back 800x600, not the 1280x720 registered below.
        ASSERT_TRUE(cmdline_parse((int)argv.size(), argv.data()));
        ASSERT_NE(config_init(&engine, path().c_str()), nullptr);
        config_string_register("player.id", "", "Player ID", &k_none);
        config_string_register("player.name", "", "Player display name", &k_none);
        config_string_register("graphics.resolution", "1280x720", "Resolution", &k_none);
        config_bool_register("graphics.fullscreen", false, "Fullscreen", &k_none);
        const char *keys[] = {"graphics.msaa", "graphics.shadow_quality", "graphics.volumetric",
                              "graphics.clouds", "graphics.fluid_refraction", "graphics.fluid_reflections",
                              "graphics.lod_cache_mb", "graphics.lod_distance"};
        // Matched to keys by index, so both arrays must keep the same length and order. Tests that
        // expect an untouched setting rely on these numbers, such as 4 for msaa and 32 for
        // lod_distance.
        const int64_t defaults[] = {4, 3, 2, 2, 1, 1, 512, 32};
        for (size_t i = 0; i < sizeof keys / sizeof keys[0]; i++)
            config_int_register(keys[i], defaults[i], keys[i], &k_none);
    }
    // Leaves the event system and the file in place, so only what reached config.json survives,
    // together with the new arguments.
    void restart(std::vector<std::string> args = {})
    {
        config_shutdown();
        cmdline_shutdown();
        start(std::move(args));
    }
};

} // namespace

// The cases sit on both sides of each limit: 1 to 3071 MB is minimal, 3072 to 4095 is low, and
// 4096 or more keeps the defaults. Zero means unknown and also keeps them, but an integrated GPU
// is minimal whatever its memory.
TEST(GpuTier, ChosenByMemoryAndKind)
{
    struct tier_case_t {
        uint64_t mb;
        bool integrated;
        const char *tier; // nullptr: the shipped defaults stay
    };
    const tier_case_t cases[] = {
        {0, false, nullptr},      {1, false, "minimal"},    {2048, false, "minimal"}, {3071, false, "minimal"},
        {3072, false, "low"},     {3500, false, "low"},     {4095, false, "low"},     {4096, false, nullptr},
        {8192, false, nullptr},   {8192, true, "minimal"},  {0, true, "minimal"},
    };
    for (const tier_case_t &c : cases) {
        const gpu_tier_t *tier = first_run_gpu_tier_choose(c.mb * 1048576ull, c.integrated);
        // Cases without a tier end here, before the name is read through the pointer.
        if (!c.tier) {
            EXPECT_EQ(tier, nullptr) << c.mb;
            continue;
        }
        ASSERT_NE(tier, nullptr) << c.mb;
        EXPECT_STREQ(tier->name, c.tier) << c.mb << (c.integrated ? " integrated" : "");
    }
    // Less than a whole megabyte counts as unknown.
    EXPECT_EQ(first_run_gpu_tier_choose(1048575, false), nullptr);
    const gpu_tier_t *low = first_run_gpu_tier_choose(3500ull * 1048576, false);
    ASSERT_NE(low, nullptr);
    // An ASSERT, because the lines below index the settings and a shorter list would be read past
    // its end.
    ASSERT_EQ(low->setting_count, 4u);
    EXPECT_STREQ(low->settings[2].key, "graphics.lod_cache_mb");
    EXPECT_EQ(low->settings[2].value, 256);
    const gpu_tier_t *minimal = first_run_gpu_tier_choose(1, true);
    ASSERT_EQ(minimal->setting_count, 8u);
    EXPECT_STREQ(minimal->settings[7].key, "graphics.lod_distance");
    EXPECT_EQ(minimal->settings[7].value, 8);
}

TEST(FirstRunWindow, NinetyPercentOfUsableBoundsWhenWindowed)
{
    struct size_case_t {
        int desktop_w, desktop_h, usable_w, usable_h;
        bool fullscreen;
        int w, h;
        const char *source;
    };
    // Nine tenths of 2560x1400 is 2304x1260. Fullscreen ignores the usable bounds, and bounds of
    // 0x0 or 1921x-1 on a 1920x1080 desktop fall back to the desktop mode.
    const size_case_t cases[] = {
        {2560, 1440, 2560, 1400, false, 2304, 1260, "usable bounds"},
        {2560, 1440, 2560, 1400, true, 2560, 1440, "desktop mode"},
        {1920, 1080, 0, 0, false, 1920, 1080, "desktop mode"},
        {1920, 1080, 1921, -1, false, 1920, 1080, "desktop mode"},
    };
    for (const size_case_t &c : cases) {
        // Cleared for each case, so a result left unwritten cannot pass on the values of the case
        // before.
        int w = 0, h = 0;
        const char *source = nullptr;
        first_run_window_size_choose(c.desktop_w, c.desktop_h, c.usable_w, c.usable_h, c.fullscreen, &w, &h, &source);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
        EXPECT_STREQ(source, c.source);
    }
}

TEST_F(ClientConfig, EmptyNameIsPlayerAndLongNamesAreCut)
{
    start();
    uint8_t uuid[16];
    char name[64];
    client_identity_get(uuid, name, sizeof name);
    EXPECT_STREQ(name, "Player");
    config_string_set("player.name", "Alexandrina");
    // Room for four characters and the terminator, so "Alexandrina" comes back as "Alex". The null
    // uuid shows that a caller may ask for the name alone.
    char small[5];
    client_identity_get(nullptr, small, sizeof small);
    EXPECT_STREQ(small, "Alex");
}

TEST_F(ClientConfig, MalformedIdIsReplacedAndKeptInTheFile)
{
    start();
    config_string_set("player.id", "not-a-uuid");
    uint8_t first[16], again[16];
    client_identity_get(first, nullptr, 0);
    uuid_t stored{};
    char *text = config_string_get("player.id");
    ASSERT_TRUE(uuid_parse(text, &stored));
    EXPECT_EQ(memcmp(stored.bytes, first, 16), 0);
    // No test code has called config_persist(), so the new id got into the file through
    // client_identity_get() itself.
    EXPECT_NE(test_read_file(path()).find(text), std::string::npos);
    mem_free(text);
    // The registry is rebuilt from the file, so an equal id afterwards was read back and not made
    // anew.
    restart();
    client_identity_get(again, nullptr, 0);
    EXPECT_EQ(memcmp(first, again, 16), 0);
}

TEST_F(ClientConfig, FirstRunTierLeavesCommandLineKeysAlone)
{
    start({"--graphics.msaa=4"});
    ASSERT_TRUE(config_is_first_run());
    // 3500 MB falls in the low tier. The settings not named on the command line take its values,
    // while msaa stays as given.
    first_run_gpu_detect("Tiny GPU", 3500ull * 1048576, false);
    EXPECT_EQ(config_int_get("graphics.msaa"), 4);
    EXPECT_EQ(config_int_get("graphics.fluid_reflections"), 0);
    EXPECT_EQ(config_int_get("graphics.lod_cache_mb"), 256);
    EXPECT_EQ(config_int_get("graphics.lod_distance"), 16);
    EXPECT_EQ(config_int_get("graphics.shadow_quality"), 3); // not a key of this tier
    std::string log = log_text();
    EXPECT_NE(log.find("First start: low VRAM (3500 MB) on 'Tiny GPU'"), std::string::npos);
    // Matched as one unbroken piece, so no other setting may be listed between these three.
    EXPECT_NE(log.find("graphics.fluid_reflections=0, graphics.lod_cache_mb=256, graphics.lod_distance=16"),
              std::string::npos);
}

TEST_F(ClientConfig, SecondStartChangesNothing)
{
    start();
    // Writes the file, so the restart finds one and no longer counts as the first run.
    config_persist();
    restart();
    ASSERT_FALSE(config_is_first_run());
    // On a first run this GPU would get the minimal tier, with msaa 0 and lod_distance 8. The
    // defaults of 4 and 32 must still stand.
    first_run_gpu_detect("iGPU", 8192ull * 1048576, true);
    EXPECT_EQ(config_int_get("graphics.msaa"), 4);
    EXPECT_EQ(config_int_get("graphics.lod_distance"), 32);
}

TEST_F(ClientConfig, IntegratedGpuGetsMinimal)
{
    start();
    // A null name is allowed and is logged as 'an unknown GPU'.
    first_run_gpu_detect(nullptr, 8192ull * 1048576, true);
    EXPECT_EQ(config_int_get("graphics.msaa"), 0);
    EXPECT_EQ(config_int_get("graphics.lod_distance"), 8);
    EXPECT_NE(log_text().find("First start: 'an unknown GPU' is an integrated GPU (8192 MB shared)"),
              std::string::npos);
}

TEST_F(ClientConfig, FirstRunDisplaySetsTheWindowSize)
{
    start();
    // The usable 2560x1400 decides the window size, 2304x1260, while the log line gives the
    // desktop's 2560x1440.
    first_run_display_t display{true, nullptr, 1, 2560, 1440, 2560, 1400, 1.0f};
    first_run_display_detect(&display);
    char *resolution = config_string_get("graphics.resolution");
    EXPECT_STREQ(resolution, "2304x1260");
    mem_free(resolution);
    EXPECT_NE(log_text().find("First start: display 1 is 2560x1440 (usable bounds, 1.00x pixel density)"),
              std::string::npos);
    // A failed query carries its reason in the second field, and that text must turn up in the
    // log.
    first_run_display_t broken{false, "no video", 0, 0, 0, 0, 0, 0};
    first_run_display_detect(&broken);
    EXPECT_NE(log_text().find("cannot read the desktop display mode (no video)"), std::string::npos);
}

TEST_F(ClientConfig, FirstRunDisplayLeavesAGivenResolution)
{
    start({"--graphics.resolution=800x600"});
    // The same display as in the test above, which would give 2304x1260 had no resolution been
    // given.
    first_run_display_t display{true, nullptr, 1, 2560, 1440, 2560, 1400, 1.0f};
    first_run_display_detect(&display);
    char *resolution = config_string_get("graphics.resolution");
    EXPECT_STREQ(resolution, "800x600");
    mem_free(resolution);
}
