// Weather passes without a device: which overlays and bolts draw, what the
// sky pass and bolts push, the pipeline caches' four keys, and the frame's
// parameter block from the weather visuals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "render/world/camera.h"
#include "render/world/r_fog.h"
#include "render/world/r_weather.h"
#include "render/world/r_wx.h"
#include "render/world/renderer.h"
#include "tests/support/world_content_fixture.h"

namespace {

// Registered while statics are initialised, so googletest sets the content environment up once,
// before the first test of the program. googletest owns the object and deletes it itself.
testing::Environment *const env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// Starts from a zeroed camera and sets the position before the look. The fixed look is off both
// axes, so the tests never run on an axis-aligned view.
r_camera_t camera_at(float x, float y, float z)
{
    r_camera_t cam{};
    cam.x = x, cam.y = y, cam.z = z;
    r_camera_look_set(&cam, 0.4f, -0.2f);
    return cam;
}

} // namespace

TEST(WeatherOverlay, DrawsOnlyAboveItsThreshold)
{
    // The cut is strict: 0.005 itself draws nothing and 0.0051 does. NaN has to count as not
    // drawn, which a comparison of the form "above the threshold" gives for free and "return if at
    // or below it" would not.
    struct {
        float intensity;
        bool drawn;
    } cases[] = {{0.005f, false}, {0.0051f, true}, {0.0f, false}, {-1.0f, false}, {NAN, false}, {1.0f, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intensity);
        r_weather_overlay_push_t push;
        // Garbage in each byte first, so a float the fill forgets, including the two zero pads,
        // shows up in the memcmp below.
        memset(&push, 0xee, sizeof push);
        ASSERT_EQ(r_weather_overlay_push_fill(&push, 1.78f, 0.6f, c.intensity, 12.5f, -3.0f, 40.0f, 7.0f), c.drawn);
        if (!c.drawn)
            continue;
        // The layout as three groups of four floats. The first three values are constants of the
        // fill itself and the rest are its arguments, reordered: 0.6 lands in slot 3, the
        // intensity in slot 5 and 1.78 in slot 6. A changed order here means a changed push
        // layout.
        const float want[12] = {0.75f, 0.78f, 0.85f, 0.6f, 12.5f, c.intensity, 1.78f, 0.0f, -3.0f, 40.0f, 7.0f, 0.0f};
        EXPECT_EQ(memcmp(&push, want, sizeof want), 0);
    }
}

TEST(WeatherLightning, AgeOneDrawsNothingAndTheFarPlaneHasAFloor)
{
    r_camera_t cam = camera_at(10.0f, 70.0f, -4.0f);
    const float position[3] = {30.0f, -5.0f, -90.0f}, color[3] = {0.7f, 0.8f, 1.0f};
    struct {
        float age, far;
        bool drawn;
        // Only read for rows that draw. A far plane of 100 is raised to 2048, while 5000 is above
        // the floor and passes through unchanged.
        float far_pushed;
    } cases[] = {{0.0f, 100.0f, true, 2048.0f},   {0.999f, 5000.0f, true, 5000.0f}, {1.0f, 5000.0f, false, 0},
                 {1.5f, 5000.0f, false, 0},       {NAN, 5000.0f, false, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.age);
        r_weather_lightning_push_t push{};
        // The 1.2 is the full vertical angle in radians, which is why the tangents below are taken
        // of 0.6. The trailing 1 is an integer that must arrive as the float mode 1.0.
        ASSERT_EQ(r_weather_lightning_push_fill(&push, &cam, 2.0f, 1.2f, c.far, position, c.age, color, 0.8f, 3.0f,
                                                0.25f, 1),
                  c.drawn);
        if (!c.drawn)
            continue;
        EXPECT_FLOAT_EQ(push.far_plane, c.far_pushed);
        EXPECT_FLOAT_EQ(push.near_plane, 0.1f);
        EXPECT_FLOAT_EQ(push.age, c.age);
        EXPECT_FLOAT_EQ(push.mode, 1.0f);
        EXPECT_FLOAT_EQ(push.seed, 0.25f);
        EXPECT_FLOAT_EQ(push.aspect, 2.0f);
        EXPECT_FLOAT_EQ(push.position[2], -90.0f);
        EXPECT_FLOAT_EQ(push.tan_half_y, std::tan(0.6f));
        // The aspect scales the tangent, not the angle: tan(0.6) is about 0.684, so an aspect of 2
        // gives about 1.368.
        EXPECT_FLOAT_EQ(push.tan_half_x, 2.0f * std::tan(0.6f));
    }
}

TEST(WeatherSkyPass, AnUnsetCloudHeightPushes320)
{
    // The three coordinates differ in size and sign, so a swapped x and z or a lost sign fails the
    // camera checks below.
    r_camera_t cam = camera_at(-100.0f, 72.5f, 300.0f);
    const float sun[3] = {1.0f, 0.9f, 0.8f}, cloud_color[3] = {0.9f, 0.9f, 1.0f}, offset[2] = {5.0f, -6.0f};
    struct {
        // Heights up to and including 1.0 count as unset, negative ones too. 1.01 is already taken
        // as a real height and is not raised to any minimum.
        float height, pushed;
    } cases[] = {{0.0f, 320.0f}, {1.0f, 320.0f}, {1.01f, 1.01f}, {384.0f, 384.0f}, {-50.0f, 320.0f}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.height);
        const float cloud[3] = {c.height, 170.0f, 0.55f};
        r_weather_sky_push_t push;
        // The third argument is the aspect, passed as 0 to reach the fallback checked at the end
        // of the loop. No far plane is passed, so the 2048 expected below is the fill's own.
        r_weather_sky_push_fill(&push, &cam, 0.0f, 1.2f, sun, 0.4f, cloud_color, offset, 9.0f, 0.3f, cloud);
        EXPECT_FLOAT_EQ(push.cloud_height, c.pushed);
        EXPECT_FLOAT_EQ(push.camera_y, 72.5f);
        EXPECT_FLOAT_EQ(push.camera_xz[0], -100.0f);
        EXPECT_FLOAT_EQ(push.camera_xz[1], 300.0f);
        EXPECT_FLOAT_EQ(push.cloud_thickness, 170.0f);
        EXPECT_FLOAT_EQ(push.one, 1.0f);
        EXPECT_FLOAT_EQ(push.near_plane, 0.1f);
        EXPECT_FLOAT_EQ(push.far_plane, 2048.0f);
        // Without an aspect the horizontal half-angle is the vertical one.
        EXPECT_FLOAT_EQ(push.tan_half_x, push.tan_half_y);
    }
}

namespace {

// Shared with counting_build through its user pointer. The number of keys is the number of builds
// that ran, failed ones included, and that is how the test tells a cached answer from a rebuilt
// one.
struct builds_t {
    std::vector<std::string> keys;
    bool fail = false;
};

// Stands in for a pipeline build and records the key before deciding the result. Handles run
// 0x1001, 0x1002 and so on, so each success is non-null and distinct and a lookup that returns the
// wrong entry is noticed. No device knows these handles, so they may only be compared.
VkPipeline counting_build(void *user, const char *key)
{
    builds_t *b = (builds_t *)user;
    b->keys.push_back(key);
    return b->fail ? VK_NULL_HANDLE : (VkPipeline)(uintptr_t)(0x1000 + b->keys.size());
}

} // namespace

TEST(WeatherCache, FourKeysThenAFifthNeverBuildsAndAFailureIsNotRetried)
{
    r_weather_cache_t cache{};
    builds_t builds;
    const char *climates[5] = {"base:shaders/climates/a", "base:shaders/climates/b", "base:shaders/climates/c",
                               "base:shaders/climates/d", "base:shaders/climates/e"};
    VkPipeline first[4];
    for (int i = 0; i < 4; i++) {
        first[i] = r_weather_cache_lookup(&cache, climates[i], counting_build, &builds);
        EXPECT_NE(first[i], VK_NULL_HANDLE) << i;
    }
    // The fifth climate never draws, however often it asks.
    for (int round = 0; round < 3; round++)
        EXPECT_EQ(r_weather_cache_lookup(&cache, climates[4], counting_build, &builds), VK_NULL_HANDLE);
    // The first four answer from the cache, a key copied to another buffer too.
    for (int i = 0; i < 4; i++) {
        // The copy has the same text at another address, so the cache must compare contents.
        // Comparing pointers would miss, and with all four slots taken the lookup would return
        // null.
        std::string copy = climates[i];
        EXPECT_EQ(r_weather_cache_lookup(&cache, copy.c_str(), counting_build, &builds), first[i]) << i;
    }
    // Four builds for the four first lookups; neither the three rounds of the fifth key nor the
    // repeats added one.
    EXPECT_EQ(builds.keys.size(), 4u);

    r_weather_cache_t broken{};
    builds_t failing;
    failing.fail = true;
    for (int round = 0; round < 3; round++)
        EXPECT_EQ(r_weather_cache_lookup(&broken, "base:shaders/weather/missing", counting_build, &failing),
                  VK_NULL_HANDLE);
    // The null handles alone would also fit a build that is tried every time. One recorded key
    // over three rounds shows that the failure itself is remembered.
    EXPECT_EQ(failing.keys.size(), 1u);
    EXPECT_EQ(r_weather_cache_lookup(&broken, nullptr, counting_build, &failing), VK_NULL_HANDLE);
}

namespace {

// The parameter fill reads the globals g_r_wx and g_renderer, so the fixture resets the weather
// before and after each test and puts the dimension and camera into a known state. Without that,
// strikes or a map set by one test would leak into the next.
class WeatherParams : public testing::Test {
protected:
    void SetUp() override
    {
        r_wx_reset();
        memset((void *)&g_renderer.dim, 0, sizeof g_renderer.dim);
        g_renderer.dim.atmosphere = 1;
        g_renderer.camera.x = 0.0f, g_renderer.camera.y = 100.0f, g_renderer.camera.z = 0.0f;
    }
    void TearDown() override { r_wx_reset(); }
};

} // namespace

TEST_F(WeatherParams, StrikesAgeOverTheirLifeAndIdleSlotsReadOne)
{
    r_wx_t &wx = g_r_wx;
    const uint64_t now = 50000;
    struct {
        uint64_t ms;
        float x, z, intensity;
        // In the order x, z, age, intensity. Age is the elapsed time over a life of 800 ms, so 200
        // ms gives 0.25. At 800 ms the slot is idle: age 1, and position and intensity are zeroed
        // too rather than left stale.
        float want[4];
    } slots[4] = {
        {now - 200, 12.0f, -40.0f, 0.9f, {12.0f, -40.0f, 0.25f, 0.9f}},
        {now - 800, 1.0f, 2.0f, 1.0f, {0.0f, 0.0f, 1.0f, 0.0f}}, // just over
        {0, 5.0f, 5.0f, 1.0f, {0.0f, 0.0f, 1.0f, 0.0f}},         // free
        {now, -7.0f, 3.0f, 0.5f, {-7.0f, 3.0f, 0.0f, 0.5f}},
    };
    for (int k = 0; k < 4; k++) {
        wx.strikes[k] = {};
        wx.strikes[k].ms = slots[k].ms;
        wx.strikes[k].position[0] = slots[k].x;
        // The height is set, but the four packed floats have no place for it.
        wx.strikes[k].position[1] = 80.0f;
        wx.strikes[k].position[2] = slots[k].z;
        wx.strikes[k].intensity = slots[k].intensity;
    }
    r_weather_params_t p;
    r_weather_params_fill(&p, now, 1.0f, 0x12345);
    for (int k = 0; k < 4; k++)
        for (int i = 0; i < 4; i++)
            EXPECT_FLOAT_EQ(p.strikes[k][i], slots[k].want[i]) << k << " " << i;
    // The bits from 0x10000 up are dropped, so 0x12345 becomes 0x2345, or 9029, which a float
    // holds exactly.
    EXPECT_FLOAT_EQ(p.frame, (float)0x2345);
    EXPECT_FLOAT_EQ(p.cell_size, 64.0f);
    EXPECT_FLOAT_EQ(p.march_distance, 14000.0f);
}

TEST_F(WeatherParams, WithoutAMapTheBandAndWindComeFromTheCameraWeather)
{
    r_wx_t &wx = g_r_wx;
    struct {
        uint8_t valid;
        float height, thickness;
        float wind[2], mean_wind[2];
        // Without a map the band runs from the height to height plus thickness, with at least 8
        // between: 384 and 3 give 384 to 392, 200 and 170 give 200 to 370. The wind is scaled to
        // length 1, and one as short as 0.00005 reads as (1, 0).
        float band[2], wind_dir[2];
    } cases[] = {
        // Thin clouds still make an 8-block band; no wind points along x.
        {0, 384.0f, 3.0f, {0.0f, 0.0f}, {5.0f, 5.0f}, {384.0f, 392.0f}, {1.0f, 0.0f}},
        {0, 200.0f, 170.0f, {0.0f, -4.0f}, {5.0f, 5.0f}, {200.0f, 370.0f}, {0.0f, -1.0f}},
        // A valid map brings its own band and mean wind.
        {1, 200.0f, 170.0f, {3.0f, 0.0f}, {0.0f, 2.0f}, {150.0f, 900.0f}, {0.0f, 1.0f}},
        {1, 200.0f, 170.0f, {3.0f, 0.0f}, {0.00005f, 0.0f}, {150.0f, 900.0f}, {1.0f, 0.0f}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.valid) << " " << c.height);
        wx.map.valid = c.valid;
        // The origin counts map cells of 64 blocks, so -32 and 64 come out as -2048 and 4096,
        // whether or not the map is valid.
        wx.map.origin_x = -32, wx.map.origin_z = 64;
        wx.map.cloud_band[0] = 150.0f, wx.map.cloud_band[1] = 900.0f;
        // Set in the rows without a map as well. Their (5, 5) would give a diagonal direction, so
        // a fill that used the map's wind there would fail.
        memcpy(wx.map.mean_wind, c.mean_wind, sizeof c.mean_wind);
        memcpy(wx.wind, c.wind, sizeof c.wind);
        wx.cloud_height.current = c.height;
        wx.cloud_thickness.current = c.thickness;
        r_weather_params_t p;
        r_weather_params_fill(&p, 1000, 0.5f, 0);
        EXPECT_FLOAT_EQ(p.map_valid, c.valid ? 1.0f : 0.0f);
        EXPECT_FLOAT_EQ(p.map_origin[0], -2048.0f);
        EXPECT_FLOAT_EQ(p.map_origin[1], 4096.0f);
        EXPECT_FLOAT_EQ(p.cloud_band[0], c.band[0]);
        EXPECT_FLOAT_EQ(p.cloud_band[1], c.band[1]);
        EXPECT_NEAR(p.wind_dir[0], c.wind_dir[0], 1e-6);
        EXPECT_NEAR(p.wind_dir[1], c.wind_dir[1], 1e-6);
        // Height and thickness stay the camera weather's own values even when a map supplies the
        // band, and the thickness of 3 is not widened to 8 here.
        EXPECT_FLOAT_EQ(p.height, c.height);
        EXPECT_FLOAT_EQ(p.thickness, c.thickness);
    }
}

TEST_F(WeatherParams, CloudLightFollowsTheAtmosphereHueAndTheTwilight)
{
    r_wx_t &wx = g_r_wx;
    const float blue[3] = {0.2f, 0.4f, 0.8f};
    memcpy(wx.atmosphere_color.current, blue, sizeof blue);
    // The hue is each channel over the luminance, mixed half and half with white. Here the
    // luminance is about 0.386, so blue is 0.5 + 0.5 * 0.8 / 0.386, about 1.535. At t = 1 the
    // twilight factor is 0.8, which makes about 1.228; at t = 0 only 0.14 remains.
    float luminance = 0.2126f * 0.2f + 0.7152f * 0.4f + 0.0722f * 0.8f;
    for (float t : {0.0f, 0.5f, 1.0f}) {
        r_weather_params_t p;
        r_weather_params_fill(&p, 0, t, 0);
        for (int i = 0; i < 3; i++)
            EXPECT_NEAR(p.cloud_light[i], (0.5f + 0.5f * blue[i] / luminance) * (0.66f * t + 0.14f), 1e-5) << t;
        float fog[3];
        r_fog_color_compute(t, fog);
        for (int i = 0; i < 3; i++)
            EXPECT_FLOAT_EQ(p.fog_color[i], fog[i]);
    }
    // A black atmosphere does not divide by zero.
    memset(wx.atmosphere_color.current, 0, sizeof wx.atmosphere_color.current);
    r_weather_params_t p;
    r_weather_params_fill(&p, 0, 1.0f, 0);
    // With no luminance the hue term falls away and only the white half is left: 0.5 * 0.8 = 0.4.
    EXPECT_FLOAT_EQ(p.cloud_light[0], 0.5f * 0.8f);
}
