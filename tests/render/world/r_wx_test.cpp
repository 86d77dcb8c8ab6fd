// Weather visuals, the distant-weather map and fog without a window or a
// server: real weather definitions from the content registries, the
// renderer's record driven with a clock of our own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "client/control/player_control.h"
#include "client/graphics/graphics.h"
#include "content/climates.h"
#include "engine/config.h"
#include "engine/events.h"
#include "render/world/r_fog.h"
#include "render/world/r_wx.h"
#include "render/world/renderer.h"
#include "render/world/renderer_views.h"
#include "world/climate.h"
#include "tests/support/world_content_fixture.h"

namespace {

// Registering from a namespace-scope initialiser runs before gtest starts any test, which a global
// environment needs for its set-up to take effect. gtest takes ownership of the object, so nothing
// here deletes it.
testing::Environment *const env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// The tests work on the process-wide g_renderer and g_r_wx records, so the fixture sets them up
// before each test and resets the weather record again afterwards. A test may therefore overwrite
// fields freely, but state kept elsewhere, such as config values or climate air, has to be put
// back by the test itself.
class Wx : public world_content_test_t {
protected:
    // The order matters: the weather files are written before the base SetUp, the dimension fields
    // are filled before r_wx_session_begin. The session takes its starting values from the
    // dimension, which is why a test can read a coverage of 0.25 before any frame has run.
    void SetUp() override
    {
        // The intensity is spliced in as text, so "0.4" becomes a JSON number and not a string.
        // The literal ends right after the intensity key and the tail closes the effect, the list
        // and the document.
        auto rain = [](const char *intensity) {
            return std::string(R"({"effects": [{"type": "liquid_precipitation", "liquid": "base:water", "intensity": )") +
                   intensity + "}]}";
        };
        // A clear sky that leaves the cloud cover to the dimension.
        content.write("base/weather/clear.json", R"({"name": "base:weather.clear.name"})");
        // Zero and negative intensities are the edge cases here: the table in the first test
        // expects both to count as full rain, 1.0, while 3 is capped to 1.0 and 0.4 passes
        // through.
        content.write("base/weather/still.json", rain("0"));
        content.write("base/weather/negative.json", rain("-2"));
        content.write("base/weather/light.json", rain("0.4"));
        content.write("base/weather/heavy.json", rain("3"));
        // This one has no precipitation effect, so its intensity stays 0 and its own ambience
        // numbers replace those of the dimension. Its values differ from the dimension's, which
        // shows in a test where a number came from.
        content.write("base/weather/fixed.json",
                      R"({"ambience": {"cloud_coverage": 0.7, "cloud_height": 900, "cloud_thickness": 50,
                          "cloud_density": 0.2, "fog_density": 0.6}})");
        world_content_test_t::SetUp();
        graphics_config_register();
        r_wx_reset();
        // Zeroing leaves season_count at 0 and pollution off, so tests of those features must
        // switch them on themselves.
        memset((void *)&g_renderer.dim, 0, sizeof g_renderer.dim);
        g_renderer.dim.cloud_coverage = 0.25f;
        g_renderer.dim.cloud_height = 400.0f;
        g_renderer.dim.atmosphere = 1;
        for (int i = 0; i < 3; i++)
            g_renderer.dim.sky_color[i] = 0.5f;
        g_renderer.player.dimension = 0;
        // The camera stands in map cell 0 on both axes, as cells are 64 blocks wide, and at height
        // 100 it is well below the clouds at 400.
        g_renderer.camera.x = 8.5f, g_renderer.camera.y = 100.0f, g_renderer.camera.z = 8.5f;
        r_wx_session_begin();
    }
    void TearDown() override
    {
        // The override is lifted and the session flag cleared because several tests leave them
        // set; both live in globals that the next test would otherwise inherit.
        renderer_weather_override("auto", 1.0f);
        g_renderer.session_running.store(0);
        r_wx_reset();
        world_content_test_t::TearDown();
    }
};

TEST_F(Wx, VisualValuesOfPrecipitationAndDefinitions)
{
    // Rain blends the cloud shape linearly by intensity, from thickness 170, density 0.55 and the
    // dimension's height 400 to 240, 0.85 and 220. For light rain at 0.4 that gives 170 + 70 * 0.4
    // = 198, 0.55 + 0.3 * 0.4 = 0.67 and 400 - 180 * 0.4 = 328. Coverage does not move with rain.
    struct {
        const char *weather;
        float coverage, intensity, thickness, density, height;
    } cases[] = {
        {"base:weather/clear", 0.25f, 0.0f, 170.0f, 0.55f, 400.0f},
        {"base:weather/still", 0.25f, 1.0f, 240.0f, 0.85f, 220.0f},
        {"base:weather/negative", 0.25f, 1.0f, 240.0f, 0.85f, 220.0f},
        {"base:weather/light", 0.25f, 0.4f, 198.0f, 0.67f, 328.0f},
        {"base:weather/heavy", 0.25f, 1.0f, 240.0f, 0.85f, 220.0f},
        {"base:weather/fixed", 0.7f, 0.0f, 50.0f, 0.2f, 900.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.weather);
        r_wx_visual_t v{};
        r_wx_visual_values(0, weather_id_get(c.weather), R_SEASON_NONE, &v);
        EXPECT_NEAR(v.coverage, c.coverage, 1e-5);
        EXPECT_NEAR(v.intensity, c.intensity, 1e-5);
        EXPECT_NEAR(v.thickness, c.thickness, 1e-3);
        EXPECT_NEAR(v.density, c.density, 1e-5);
        EXPECT_NEAR(v.height, c.height, 1e-3);
        EXPECT_FLOAT_EQ(v.wind_mult, 1.0f);
    }
}

TEST_F(Wx, FirstFrameMovesOnlyTheUnsetHeightsAndAStallCountsAQuarterSecond)
{
    ASSERT_TRUE(renderer_weather_override("base:weather/fixed", 1.0f));
    // A cloud height this close to zero counts as not set yet, so the first frame jumps to the
    // target of 900. Easing up from there would show clouds rising from the ground.
    g_r_wx.cloud_height.current = 0.5f;
    g_r_wx.vol_distance.target = 90.0f;
    g_r_wx.vol_distance.current = 1.0f;
    // The first frame has no earlier time to measure from, so its step is zero: coverage stays at
    // 0.25 although its target is already 0.7, and the cloud clock does not advance.
    r_wx_frame_update_at(5000);
    EXPECT_FLOAT_EQ(g_r_wx.cloud_height.current, 900.0f);
    EXPECT_FLOAT_EQ(g_r_wx.vol_distance.current, 90.0f);
    EXPECT_FLOAT_EQ(g_r_wx.coverage.current, 0.25f);
    EXPECT_FLOAT_EQ(g_r_wx.fog.current, 0.0f);
    EXPECT_FLOAT_EQ(g_r_wx.cloud_time, 0.0f);
    // Ten seconds later: smoothing and drift of a quarter second only.
    r_wx_frame_update_at(15000);
    // The clock gains 0.3 for the quarter second that is counted, a rate of 1.2 per second.
    // Counting the whole ten seconds would give 12.
    EXPECT_NEAR(g_r_wx.cloud_time, 0.3f, 1e-6);
    // Smoothing covers the share 1 - exp(-rate * dt) of the remaining distance. With 0.5 * 0.25
    // the share is about 0.1175, so coverage goes from 0.25 to about 0.303 and fog from 0 to about
    // 0.071.
    float a = 1.0f - std::exp(-0.5f * 0.25f);
    EXPECT_NEAR(g_r_wx.coverage.current, 0.25f + (0.7f - 0.25f) * a, 1e-6);
    EXPECT_NEAR(g_r_wx.fog.current, 0.6f * a, 1e-6);
    // The expected phase is built from the stored wind vector, so the test holds whatever wind the
    // climate yields; in still air it would be 0.25.
    EXPECT_NEAR(g_r_wx.wind_phase, (0.35 * std::hypot(g_r_wx.wind[0], g_r_wx.wind[1]) + 1.0) * 0.25, 1e-5);
}

struct strike_log_t {
    std::mutex lock;
    std::vector<std::vector<float>> payloads;
};

// A payload is expected to be 16 bytes, position and intensity as four floats. Any other size is
// logged as an empty vector, so it still counts as an event but cannot match the expected values,
// and no bytes past the payload are read.
void strike_listener(event_t *event, void *user)
{
    strike_log_t *log = (strike_log_t *)user;
    std::lock_guard<std::mutex> guard(log->lock);
    const float *p = (const float *)event->payload;
    log->payloads.push_back(event->size == 16 ? std::vector<float>(p, p + 4) : std::vector<float>{});
}

TEST_F(Wx, StrikesTakeFreeSlotsThenTheOldestAndAreDispatched)
{
    // Registration has to come first, because the listener below is attached through the id kept
    // in g_game_events.
    r_game_events_register();
    strike_log_t log;
    uint64_t id = events_listen(g_game_events[R_GAME_WX_STRIKE], strike_listener, &log);
    ASSERT_NE(id, 0u);
    const float color[3] = {0.2f, 0.3f, 0.4f};
    const float at[5][3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}, {13, 14, 15}};
    // The times are out of order on purpose of the check: the oldest strike, 4000, sits in slot 1,
    // so replacing the oldest can be told apart from simply starting over at slot 0.
    const uint64_t ms[5] = {7000, 4000, 9000, 5000, 12000};
    // A negative intensity becomes 1, and the strikes added below without a colour come out white.
    // The slot checks rely on both.
    r_wx_strike_add(at[0], color, -3.0f, ms[0]);
    for (int i = 1; i < 5; i++)
        r_wx_strike_add(at[i], nullptr, 0.5f, ms[i]);
    // The fifth went into slot 1, the oldest at 4000 ms.
    const int expect_slot_of[4] = {0, 4, 2, 3};
    for (int s = 0; s < 4; s++) {
        SCOPED_TRACE(s);
        const r_wx_strike_t &k = g_r_wx.strikes[s];
        int i = expect_slot_of[s];
        EXPECT_EQ(k.ms, ms[i]);
        EXPECT_FLOAT_EQ(k.position[0], at[i][0]);
        EXPECT_FLOAT_EQ(k.intensity, i == 0 ? 1.0f : 0.5f);
        EXPECT_FLOAT_EQ(k.color[0], i == 0 ? 0.2f : 1.0f);
        // The seed uses integer division before the modulo, so it lies in 0 to 0.999. For 12000
        // ms, 12000 / 7 is 1714, modulo 1000 is 714, and the seed is 0.714; 7000 ms gives exactly
        // 0.
        EXPECT_FLOAT_EQ(k.seed, (float)((ms[i] / 7) % 1000) / 1000.0f);
    }
    // Flushing delivers the queued strikes while the listener is still attached. Unlistening
    // follows before the local log goes out of scope, since the listener holds a pointer to it.
    events_flush();
    events_unlisten(id);
    std::lock_guard<std::mutex> guard(log.lock);
    ASSERT_EQ(log.payloads.size(), 5u);
    // The last float is the intensity as resolved, 1, and not the -3 that was passed in.
    EXPECT_EQ(log.payloads[0], (std::vector<float>{1, 2, 3, 1}));
    EXPECT_EQ(log.payloads[4], (std::vector<float>{13, 14, 15, 0.5f}));
}

TEST_F(Wx, LightningFromScriptsNeedsARenderSession)
{
    const float at[3] = {1, 2, 3};
    // With the session flag at 0 the call must leave no trace. A strike time of 0 marks an empty
    // slot, and the strike uses the real clock, so the test can only compare with zero.
    renderer_lightning_strike(at, nullptr, 1.0f);
    EXPECT_EQ(g_r_wx.strikes[0].ms, 0u);
    g_renderer.session_running.store(1);
    renderer_lightning_strike(nullptr, nullptr, 1.0f);
    EXPECT_EQ(g_r_wx.strikes[0].ms, 0u);
    renderer_lightning_strike(at, nullptr, 1.0f);
    EXPECT_NE(g_r_wx.strikes[0].ms, 0u);
}

TEST_F(Wx, ForcedWeatherClearIsAWeatherWhileClearAndAutoResume)
{
    // A negative strength counts as 1: the fog target is the definition's full 0.6. Targets are
    // set inside the call, so no frame has to run before they are read.
    ASSERT_TRUE(renderer_weather_override("base:weather/fixed", -1.0f));
    EXPECT_EQ(g_r_wx.override_on, 1);
    EXPECT_FLOAT_EQ(g_r_wx.coverage.target, 0.7f);
    EXPECT_FLOAT_EQ(g_r_wx.fog.target, 0.6f);
    // An unknown id changes nothing.
    EXPECT_FALSE(renderer_weather_override("base:weather/none_such", 1.0f));
    EXPECT_EQ(g_r_wx.weather_id, weather_id_get("base:weather/fixed"));
    EXPECT_FLOAT_EQ(g_r_wx.coverage.target, 0.7f);

    // Forcing the clear weather by its full id stores weather id 0, the same id as with no
    // override at all. Only override_on tells the two states apart.
    ASSERT_TRUE(renderer_weather_override("base:weather/clear", 1.0f));
    EXPECT_EQ(g_r_wx.override_on, 1);
    EXPECT_EQ(g_r_wx.weather_id, 0);
    EXPECT_FLOAT_EQ(g_r_wx.coverage.target, 0.25f);

    ASSERT_TRUE(renderer_weather_override("base:weather/light", 0.5f));
    // The strength scales the rain: 0.4 * 0.5 = 0.2.
    EXPECT_FLOAT_EQ(g_r_wx.intensity.target, 0.2f);
    // The bare word "clear" ends the override just as "auto" does, unlike the full id above. Each
    // round forces rain first so that the return to intensity 0 and thickness 170 is visible.
    for (const char *resume : {"clear", "auto"}) {
        ASSERT_TRUE(renderer_weather_override("base:weather/light", 1.0f));
        ASSERT_TRUE(renderer_weather_override(resume, 1.0f));
        EXPECT_EQ(g_r_wx.override_on, 0);
        EXPECT_EQ(g_r_wx.weather_id, 0);
        EXPECT_FLOAT_EQ(g_r_wx.intensity.target, 0.0f);
        EXPECT_FLOAT_EQ(g_r_wx.cloud_thickness.target, 170.0f);
    }
}

TEST_F(Wx, SeasonsOffsetCloudsWindAndSunShaftsOnlyForAValidIndex)
{
    r_dim_visuals_t &d = g_renderer.dim;
    // With two seasons, index 1 is the last valid one and 2 is the first past the end, which must
    // act like no season.
    d.season_count = 2;
    d.seasons[1].clouds = 0.3f;
    d.seasons[1].wind = 1.0f;
    d.seasons[1].volumetric = {{0.9f, 0.8f, 0.7f}, 0.5f, 2.0f, 120.0f, -1.0f, nullptr};
    d.volumetric = {{1.0f, 1.0f, 1.0f}, 0.25f, 0.5f, 80.0f, 0.75f, nullptr};
    // Season 1 adds its clouds, 0.25 + 0.3 = 0.55, and replaces the dimension's shaft settings.
    // Shaft density grows with fog: at the forced weather's 0.6 it is 0.5 * 2.2 = 1.1, or 0.25 *
    // 2.2 = 0.55 without a season. The season's out-of-range 2.0 and -1.0 are limited to 0.95 and
    // 0.
    struct {
        uint32_t season;
        float coverage, wind_base, vol_density, vol_anisotropy, vol_intensity;
    } cases[] = {
        {1, 0.55f, 3.0f, 0.5f * (1.0f + 2.0f * 0.6f), 0.95f, 0.0f},
        {2, 0.25f, 2.0f, 0.25f * (1.0f + 2.0f * 0.6f), 0.5f, 0.75f},
        {R_SEASON_NONE, 0.25f, 2.0f, 0.25f * (1.0f + 2.0f * 0.6f), 0.5f, 0.75f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.season);
        r_wx_visual_t v{};
        r_wx_visual_values(0, 0, c.season, &v);
        EXPECT_NEAR(v.coverage, c.coverage, 1e-6);
        // The forced weather computes its targets with the stored season.
        g_r_wx.season = (int32_t)c.season;
        g_r_wx.climate_id = 0;
        ASSERT_TRUE(renderer_weather_override("base:weather/fixed", 1.0f));
        EXPECT_FLOAT_EQ(g_r_wx.wind_base, c.wind_base);
        EXPECT_NEAR(g_r_wx.vol_density.target, c.vol_density, 1e-6);
        EXPECT_FLOAT_EQ(g_r_wx.vol_anisotropy.target, c.vol_anisotropy);
        EXPECT_FLOAT_EQ(g_r_wx.vol_intensity.target, c.vol_intensity);
    }
}

TEST_F(Wx, PollutionHazesTheAtmosphereUpToItsThreshold)
{
    r_dim_visuals_t &d = g_renderer.dim;
    d.pollution_on = 1;
    d.pollution_threshold = 4.0f;
    d.pollution_color[0] = d.pollution_color[1] = d.pollution_color[2] = 0.1f;
    // The amount is pollution over threshold, capped at 1. At 1 of 4 it is 0.25, and the sky moves
    // from 0.5 towards 0.1 by that share, to 0.4.
    struct {
        float pollution, amount;
    } cases[] = {{0.0f, 0.0f}, {1.0f, 0.25f}, {4.0f, 1.0f}, {9.0f, 1.0f}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pollution);
        climate_atmosphere_t air{c.pollution, 0.0f};
        // The air is stored before the override is forced, because that call computes the colour
        // target from it.
        climate_atmosphere_set(0, &air);
        EXPECT_FLOAT_EQ(r_wx_pollution_amount(), c.amount);
        ASSERT_TRUE(renderer_weather_override("base:weather/light", 1.0f));
        EXPECT_NEAR(g_r_wx.atmosphere_color.target[0], 0.5f + (0.1f - 0.5f) * c.amount, 1e-6);
    }
    // A threshold of zero must give 0 instead of a division, even though the last round left
    // pollution at 9.
    d.pollution_threshold = 0.0f;
    EXPECT_FLOAT_EQ(r_wx_pollution_amount(), 0.0f);
    climate_atmosphere_set(0, nullptr);
}

// ---- Distant-weather map ----

TEST_F(Wx, MapOriginKeepsTheCameraInTheMiddleThird)
{
    // Cells are floored, not truncated, so -2049 is cell -33. The origin is the cell rounded down
    // to a multiple of 32, minus 32: cell 31 gives -32, cell 32 gives 0, cell -33 gives -64 - 32 =
    // -96. The camera thus stays in columns 32 to 63 of 96.
    struct {
        double x;
        int32_t cell, origin;
    } cases[] = {{-1.0, -1, -64}, {0.0, 0, -32}, {2047.0, 31, -32}, {2048.0, 32, 0}, {-2048.0, -32, -64},
                 {-2049.0, -33, -96}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(r_wx_cell_of(c.x), c.cell);
        EXPECT_EQ(r_wx_map_origin_of(c.cell), c.origin);
    }
}

TEST_F(Wx, ScrollKeepsOverlapAndRefreshesAtOnceAndDimensionResets)
{
    r_wx_map_t &m = g_r_wx.map;
    r_wx_map_update(0, 0.0, 0.0, 0, 1000);
    ASSERT_EQ(m.valid, 1);
    EXPECT_EQ(m.origin_x, -32);
    EXPECT_FLOAT_EQ(m.cells[0][0], 0.25f);
    // Sixteen frames renew every wind vector.
    for (int i = 1; i < 16; i++)
        r_wx_map_update(0, 0.0, 0.0, 0, 1000 + (uint64_t)i);
    // A flat copy of the whole wind array, two floats per cell, so cell k is found at 2k and 2k +
    // 1 below.
    std::vector<float> wind_before(&m.wind[0][0], &m.wind[0][0] + 2 * R_WX_MAP_CELLS);
    // A smoothed refresh toward a new coverage.
    g_renderer.dim.cloud_coverage = 0.85f;
    r_wx_map_update(0, 0.0, 0.0, 0, 1400);
    // The refresh comes 400 ms after the one at 1000, so the share is 1 - exp(-0.2), about 0.181.
    // Coverage reaches about 0.359, stored as byte 91.
    float f = 1.0f - std::exp(-0.5f * 0.4f);
    EXPECT_NEAR(m.cells[0][0], 0.25f + 0.6f * f, 1e-5);
    EXPECT_EQ(m.rgba[0][0], (uint8_t)std::lround((0.25f + 0.6f * f) * 255.0f));

    // Across a 32-cell boundary: one frame later, no 250 ms wait.
    r_wx_map_update(0, 2048.0, 0.0, 0, 1401);
    EXPECT_EQ(m.origin_x, 0);
    EXPECT_EQ(m.refresh_ms, 1401u);
    // After a scroll the cells take their target at once. This world cell was inside the old map
    // too, at about 0.359, so a smoothed value would be lower than 0.85.
    EXPECT_FLOAT_EQ(m.cells[0][0], 0.85f);
    int kept = 0;
    for (int j = 0; j < R_WX_MAP_SIZE; j++)
        for (int i = 0; i < 64; i++) {
            // The origin moved by 32 cells, so new column i was old column i + 32. Only the first
            // 64 columns overlap the old map, and both wind components must have moved with them.
            size_t k = (size_t)j * R_WX_MAP_SIZE + i, old = k + 32;
            kept += m.wind[k][0] == wind_before[2 * old] && m.wind[k][1] == wind_before[2 * old + 1];
        }
    EXPECT_EQ(kept, 64 * R_WX_MAP_SIZE);
    // Cells that entered hold no wind until the rotating update reaches them.
    size_t entered = (size_t)95 * R_WX_MAP_SIZE + 95;
    EXPECT_EQ(m.wind[entered][0], 0.0f);

    g_renderer.dim.cloud_coverage = 0.5f;
    // Another dimension shares nothing with the old map: coverage is taken over without smoothing,
    // although only 1 ms has passed.
    r_wx_map_update(3, 2048.0, 0.0, 0, 1402);
    EXPECT_EQ(m.dimension, 3);
    EXPECT_FLOAT_EQ(m.cells[0][0], 0.5f);
    EXPECT_EQ(m.wind[entered][0], 0.0f);
}

TEST_F(Wx, ACloudlessMapReportsAClearSkyAndTheCurrentHeight)
{
    g_renderer.dim.cloud_coverage = 0.0f;
    // The session is begun again because SetUp seeded it with a coverage of 0.25.
    r_wx_session_begin();
    r_wx_map_update(0, 0.0, 0.0, 0, 1000);
    EXPECT_EQ(g_r_wx.map.max_coverage, 0);
    EXPECT_FLOAT_EQ(g_r_wx.map.cloud_band[0], 400.0f);
    EXPECT_FLOAT_EQ(g_r_wx.map.cloud_band[1], 400.0f);
    EXPECT_TRUE(r_wx_sky_clear());
    g_renderer.dim.cloud_coverage = 0.5f;
    r_wx_map_update(0, 0.0, 0.0, 0, 2000);
    // A second refresh a second later is smoothed; the band reads the thickness byte.
    float f = 1.0f - std::exp(-0.5f);
    // One second at rate 0.5 covers about 0.393 of the way, so coverage is about 0.197 and the
    // byte is 50.
    EXPECT_EQ(g_r_wx.map.max_coverage, (uint8_t)std::lround(0.5f * f * 255.0f));
    EXPECT_FLOAT_EQ(g_r_wx.map.cloud_band[0], 400.0f);
    // Thickness is stored in a byte over a range of 1000: 170 becomes 43, which reads back as
    // about 168.6.
    EXPECT_FLOAT_EQ(g_r_wx.map.cloud_band[1], 400.0f + 43.0f / 255.0f * 1000.0f);
    EXPECT_FALSE(r_wx_sky_clear());
}

TEST_F(Wx, CellGettersAnswerInsideTheMapOnly)
{
    renderer_wx_cell_t cell{};
    float coverage = -1.0f;
    g_renderer.session_running.store(1);
    // A running session is not enough; without a first map update there is nothing to answer from.
    EXPECT_FALSE(renderer_wx_cell_get(8.0, 8.0, &cell));
    r_wx_map_update(0, 0.0, 0.0, 0, 1000);
    ASSERT_TRUE(renderer_wx_cell_get(-32 * 64.0, 8.0, &cell));
    EXPECT_EQ(cell.cell_x, -32);
    EXPECT_FLOAT_EQ(cell.coverage, 0.25f);
    // This getter gives 170 closely, not the 168.6 that the byte of the cloud band would yield.
    EXPECT_NEAR(cell.thickness, 170.0f, 1e-3);
    EXPECT_FLOAT_EQ(cell.altitude, 400.0f);
    // 97 cells from the origin, and one short of it.
    EXPECT_FALSE(renderer_wx_cell_get((-32 + 97) * 64.0, 8.0, &cell));
    EXPECT_FALSE(renderer_wx_cell_get(-33 * 64.0, 8.0, &cell));
    // The map getter takes cell indices, not blocks: origin + 95 is the last column and origin +
    // 96 the first one outside.
    EXPECT_FALSE(renderer_wx_map_cell_get(-32 + 96, 0, &coverage, nullptr, nullptr, nullptr));
    EXPECT_TRUE(renderer_wx_map_cell_get(-32 + 95, 0, &coverage, nullptr, nullptr, nullptr));
    EXPECT_FLOAT_EQ(coverage, 0.25f);
    EXPECT_FALSE(renderer_wx_cell_get(8.0, 8.0, nullptr));
    g_renderer.session_running.store(0);
    EXPECT_FALSE(renderer_wx_cell_get(8.0, 8.0, &cell));
    // A frame without a network session drops the map.
    r_wx_frame_update_at(3000);
    EXPECT_FALSE(renderer_wx_map_cell_get(0, 0, &coverage, nullptr, nullptr, nullptr));
}

// ---- Fog ----

TEST_F(Wx, FogFromTheWeatherFarTerrainAndTheSwitch)
{
    // Weather fog at full strength starts at 0.15 * 96 = 14.4, and the inverse range is 1 / 81.6.
    // Far fog starts at 0.7 * 4096 = 2867.2. An inverse range of 0 means that fog is absent.
    struct {
        bool fog_on;
        float fog, far, buried_depth;
        r_fog_t expect;
    } cases[] = {
        // No far terrain, full fog: from 0.15 * 96 to 96.
        {true, 1.0f, 0.0f, 0.0f, {0.0f, 0.0f, 14.4f, 1.0f / (96.0f - 14.4f), 0, 0, 0}},
        // Far plane 4224: far fog from 2867.2 to 4096, no weather fog.
        {true, 0.0f, 4224.0f, 0.0f, {2867.2f, 1.0f / (4096.0f - 2867.2f), 0, 0, 0, 0, 0}},
        // Fog off: only the cloud top and the buried factor.
        {false, 1.0f, 4224.0f, 0.0f, {0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.far);
        ASSERT_TRUE(config_bool_set("graphics.fog", c.fog_on));
        g_r_wx.fog.current = c.fog;
        g_r_wx.cloud_height.current = 400.0f;
        g_r_wx.cloud_thickness.current = 170.0f;
        g_r_wx.sky_thin = 1.0f;
        r_fog_t out;
        // The bytes are filled with a pattern that reads as a huge float, so a field the function
        // forgets to write fails the comparison with 0.
        memset(&out, 0x7f, sizeof out);
        r_fog_compute_far(&out, c.far);
        EXPECT_NEAR(out.far_start, c.expect.far_start, 1e-2);
        EXPECT_NEAR(out.far_inv_range, c.expect.far_inv_range, 1e-7);
        EXPECT_NEAR(out.wx_start, c.expect.wx_start, 1e-3);
        EXPECT_NEAR(out.wx_inv_range, c.expect.wx_inv_range, 1e-6);
        EXPECT_FLOAT_EQ(out.cloud_top, 570.0f);
        EXPECT_FLOAT_EQ(out.buried, 0.0f);
        // The camera at 100 lies below the cloud top by more than the fog's reach.
        EXPECT_FLOAT_EQ(out.under_cloud, c.fog_on && c.fog > 0.0f ? 1.0f : 0.0f);
    }
    // The setting lives in the config and not in the fixture, so it is switched back on for tests
    // that run later.
    ASSERT_TRUE(config_bool_set("graphics.fog", true));
}

TEST_F(Wx, FogColourAndOvercast)
{
    g_r_wx.coverage.current = 0.25f;
    for (int i = 0; i < 3; i++)
        g_r_wx.atmosphere_color.current[i] = 0.5f;
    float out[3];
    r_fog_color_compute(1.0f, out);
    // The grey sky yields one brightness, the luminance of a fixed tint: about 0.654. Full
    // coverage scales it by 0.55 to about 0.360.
    float y = 0.2126f * 0.62f + 0.7152f * 0.66f + 0.0722f * 0.70f;
    EXPECT_NEAR(out[0], y, 1e-5);
    // Full overcast darkens the same sky by 0.55.
    g_r_wx.coverage.current = 1.0f;
    r_fog_color_compute(1.0f, out);
    EXPECT_NEAR(out[1], 0.55f * y, 1e-5);
    r_sky_atmos_t atmos;
    r_wx_sky_atmos(&atmos);
    EXPECT_FLOAT_EQ(atmos.overcast, 0.55f);
    EXPECT_FLOAT_EQ(atmos.atmosphere, 1.0f);
    // Without an atmosphere the fog colour falls back to a near-black constant, even in full
    // daylight and under full cloud.
    g_renderer.dim.atmosphere = 0;
    r_fog_color_compute(1.0f, out);
    EXPECT_FLOAT_EQ(out[2], 0.016f);
}

} // namespace
