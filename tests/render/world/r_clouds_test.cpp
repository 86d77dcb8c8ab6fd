// The rules of the cloud and sun-shaft passes, without a device: quality
// tables, target sizes, when the cloud history is kept, the push blocks and
// the march distance within the shadow extent.
#include <gtest/gtest.h>

#include <cstring>

#include "render/world/r_clouds.h"
#include "render/world/r_volumetric.h"

namespace {

// Qualities outside the table are held at its nearest end: -1 gives the row of 0, and 9 the row of
// 3.
TEST(CloudRules, QualityPicksDivisorAndSteps)
{
    struct {
        int32_t quality, divisor, steps;
    } const cases[] = {{-1, 4, 96}, {0, 4, 96}, {1, 4, 96}, {2, 2, 128}, {3, 2, 128}, {9, 2, 128}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.quality);
        int32_t d = 0, s = 0;
        r_clouds_quality_settings(c.quality, &d, &s);
        EXPECT_EQ(d, c.divisor);
        EXPECT_EQ(s, c.steps);
    }
}

// The side is divided with rounding up, so no edge pixels are left uncovered: (1921 + 3) / 4 is
// 481. A side of 0 would give 0 and is raised to 1, since an image can't have an empty side.
TEST(CloudRules, MarchTargetsRoundUp)
{
    struct {
        uint32_t side, divisor, want;
    } const cases[] = {{1920, 4, 480}, {1080, 4, 270}, {1921, 4, 481}, {1921, 2, 961}, {3, 4, 1}, {0, 4, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.side);
        EXPECT_EQ(r_clouds_target_side(c.side, c.divisor), c.want);
    }
}

TEST(CloudRules, HistoryKeptOnlyForTheNextFrameNearby)
{
    r_clouds_t clouds = {};
    clouds.history_valid = 1;
    clouds.last_frame = 41;
    clouds.last_camera[0] = 10.0f, clouds.last_camera[1] = 70.0f, clouds.last_camera[2] = -5.0f;
    // History counts only if it is valid, not switched off, exactly one frame old and less than 64
    // blocks away. The offsets are added to the last camera position: 3 and 4 make a move of 5, 60
    // and 80 one of 100, and exactly 64 is already too far.
    struct {
        const char *what;
        uint8_t valid;
        uint32_t frame;
        float dx, dz;
        uint8_t no_history;
        bool reuse;
    } const cases[] = {
        {"next frame, standing", 1, 42, 0.0f, 0.0f, 0, true},
        {"next frame, walking", 1, 42, 3.0f, 4.0f, 0, true},
        {"just under the jump", 1, 42, 63.9f, 0.0f, 0, true},
        {"a jump of 64", 1, 42, 64.0f, 0.0f, 0, false},
        {"teleport of 100", 1, 42, 60.0f, 80.0f, 0, false},
        {"frame gap of 2", 1, 43, 0.0f, 0.0f, 0, false},
        {"same frame again", 1, 41, 0.0f, 0.0f, 0, false},
        {"no history yet", 0, 42, 0.0f, 0.0f, 0, false},
        {"history switched off", 1, 42, 0.0f, 0.0f, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        clouds.history_valid = c.valid;
        r_cloud_params_t p = {};
        p.frame = c.frame;
        p.camera[0] = 10.0f + c.dx, p.camera[1] = 70.0f, p.camera[2] = -5.0f + c.dz;
        p.no_history = c.no_history;
        EXPECT_EQ(r_clouds_history_reuse(&clouds, &p), c.reuse);
    }
    // Null arguments are answered with false rather than read.
    EXPECT_FALSE(r_clouds_history_reuse(nullptr, nullptr));
}

TEST(CloudRules, MarchPushMovesTheCloudColourAndZeroesTheRest)
{
    r_cloud_params_t p;
    // The struct is filled through a float view with 1 to 32, so each of its first 128 bytes
    // belongs to a known, distinct value and a shifted copy would show. The shader and frame are
    // set afterwards so that the fill can't overwrite them.
    float *f = (float *)&p;
    for (int i = 0; i < 32; i++)
        f[i] = (float)(i + 1);
    p.shader = "x";
    p.frame = 7;
    uint8_t push[128];
    r_clouds_march_push(&p, push);
    // The first 27 floats go over unchanged. The 5 floats after them fill the block up to 128
    // bytes, with the colour at byte 112, a multiple of 16, and a zero on either side.
    EXPECT_EQ(memcmp(push, &p, 108), 0);
    float tail[5];
    memcpy(tail, push + 108, sizeof tail);
    EXPECT_EQ(tail[0], 0.0f);
    EXPECT_EQ(tail[1], p.cloud_color[0]);
    EXPECT_EQ(tail[2], p.cloud_color[1]);
    EXPECT_EQ(tail[3], p.cloud_color[2]);
    EXPECT_EQ(tail[4], 0.0f);
}

// The expected origin is the point where the ray meets the cloud base, snapped down to a multiple
// of 6, less 1536. For the overhead case x 100 snaps to 96 and gives -1440, and z -20 snaps to -24
// and gives -1560. For the east case 128 snaps to 126 and gives -1410.
TEST(CloudRules, ShadowMapCentresWhereTheSunRayMeetsTheCloudBase)
{
    struct {
        const char *what;
        float camera[3], sun[3], height;
        float origin_x, origin_z, slope_x;
    } const cases[] = {
        // Overhead sun: the map is centred on the camera, snapped to 6 blocks.
        {"overhead", {100.0f, 64.0f, -20.0f}, {0.0f, 1.0f, 0.0f}, 192.0f, -1440.0f, -1560.0f, 0.0f},
        // 45 degrees east: 128 blocks up is 128 blocks east.
        {"east", {0.0f, 64.0f, 0.0f}, {0.70710678f, 0.70710678f, 0.0f}, 192.0f, -1410.0f, -1536.0f, 1.0f},
        // Above the clouds the ray meets them at the camera.
        {"above", {0.0f, 300.0f, 0.0f}, {0.70710678f, 0.70710678f, 0.0f}, 192.0f, -1536.0f, -1536.0f, 1.0f},
        // A low sun is held at 0.08 of elevation: 8 blocks up is 100 east.
        {"low", {0.0f, 64.0f, 0.0f}, {1.0f, 0.01f, 0.0f}, 72.0f, -1440.0f, -1536.0f, 12.5f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        float push[8];
        r_clouds_shadow_push(c.camera, c.sun, c.height, push);
        EXPECT_FLOAT_EQ(push[0], c.origin_x);
        EXPECT_FLOAT_EQ(push[1], c.origin_z);
        EXPECT_EQ(push[2], 6.0f);
        EXPECT_EQ(push[3], 0.0f);
        // The slope is the sun's x over its height, with the height held at 0.08 or more: the low
        // sun gives 1 / 0.08 = 12.5 instead of 100.
        EXPECT_FLOAT_EQ(push[4], c.slope_x);
        EXPECT_EQ(push[6], c.height);
        EXPECT_EQ(push[7], 0.0f);
    }
}

// Unlike the cloud table, a quality outside 1 to 3 isn't held at the nearest end: 0, 4 and -3 all
// get the row of 3.
TEST(ShaftRules, QualityTableAndTargets)
{
    struct {
        int32_t quality;
        uint32_t divisor, steps, blur, width, height;
    } const cases[] = {
        {1, 4, 12, 1, 480, 270}, {2, 2, 24, 1, 960, 540}, {3, 2, 40, 2, 960, 540},
        {0, 2, 40, 2, 960, 540}, {4, 2, 40, 2, 960, 540}, {-3, 2, 40, 2, 960, 540},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.quality);
        r_shafts_quality_t q = r_volumetric_quality_row(c.quality);
        EXPECT_EQ(q.divisor, c.divisor);
        EXPECT_EQ(q.steps, c.steps);
        EXPECT_EQ(q.blur_iterations, c.blur);
        EXPECT_EQ(r_volumetric_target_side(1920, q.divisor), c.width);
        EXPECT_EQ(r_volumetric_target_side(1080, q.divisor), c.height);
    }
    // Integer division for the shafts, unlike the clouds; never 0.
    EXPECT_EQ(r_volumetric_target_side(1921, 4), 480u);
    // 3 / 4 is 0 in integers and is raised to 1, while 1921 / 4 above drops the remainder and
    // gives 480 where the clouds get 481.
    EXPECT_EQ(r_volumetric_target_side(3, 4), 1u);
    // 2 -> 3 keeps the divisor (the targets stay), 1 -> 2 changes it.
    EXPECT_EQ(r_volumetric_quality_row(2).divisor, r_volumetric_quality_row(3).divisor);
    EXPECT_NE(r_volumetric_quality_row(1).divisor, r_volumetric_quality_row(2).divisor);
}

// The limit is 0.92 of the extent, applied only when it comes out above 1, and the smaller of
// limit and distance wins: 256 * 0.92 = 235.52 cuts 300 short, while 5 within 9.2 stays as it is.
TEST(ShaftRules, MarchStaysInsideTheShadowExtent)
{
    struct {
        float distance, extent, want;
    } const cases[] = {
        {96.0f, 10.0f, 9.2f},    // a 10-block extent limits to 9.2
        {5.0f, 10.0f, 5.0f},     // already inside
        {96.0f, 1.0f, 96.0f},    // 0.92 is not above one block: no limit
        {96.0f, 0.0f, 96.0f},    // shadows off
        {0.5f, 200.0f, 0.5f},    // below a block: the pass adds nothing
        {300.0f, 256.0f, 235.52f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.extent);
        EXPECT_FLOAT_EQ(r_volumetric_march_distance(c.distance, c.extent), c.want);
    }
}

TEST(ShaftRules, PushBlockOrder)
{
    float inverse[16];
    for (int i = 0; i < 16; i++)
        inverse[i] = (float)i;
    const float sun[3] = {0.1f, 0.9f, 0.2f};
    r_volumetric_params_t p = {};
    p.color[0] = 1.0f, p.color[1] = 0.9f, p.color[2] = 0.8f;
    p.density = 0.3f, p.anisotropy = 0.7f, p.distance = 100.0f, p.intensity = 2.0f;
    p.user_intensity = 0.5f, p.horizon = 0.75f, p.horizon_lobe = 0.85f, p.aureole = 0.8f;
    float out[32];
    r_volumetric_march_push(inverse, sun, 0.6f, &p, 9.2f, 24, out);
    EXPECT_EQ(memcmp(out, inverse, sizeof inverse), 0);
    // After the 16 matrix floats come the sun with the daylight 0.6, then the colour with the
    // density. The march distance is the limited 9.2 passed in, not the 100 in the parameters. The
    // 1.0 after the 24 steps is intensity 2.0 times user intensity 0.5, and the horizon also goes
    // in multiplied by the march distance, 0.75 * 9.2 = 6.9.
    const float want[16] = {0.1f, 0.9f, 0.2f, 0.6f, 1.0f, 0.9f, 0.8f, 0.3f,
                            0.7f, 9.2f, 24.0f, 1.0f, 0.75f * 9.2f, 0.8f, 0.75f, 0.85f};
    for (int i = 0; i < 16; i++)
        EXPECT_FLOAT_EQ(out[16 + i], want[i]) << i;
}

} // namespace
