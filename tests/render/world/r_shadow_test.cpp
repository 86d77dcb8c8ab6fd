// Sun-shadow math without a device: map sizes and far-cascade extents by
// quality and mesh radius, and the light matrix: where it puts the camera,
// its depth range, the up axis of an almost vertical sun and the texel
// snapping that keeps the cascades still under small camera moves.
#include <gtest/gtest.h>

#include <cmath>

#include "client/graphics/graphics.h"
#include "engine/config.h"
#include "render/world/r_shadow.h"
#include "tests/support/world_content_fixture.h"

namespace {

testing::Environment *const env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// Clip coordinates of a world point (w is 1 for these matrices).
void clip_of(const float m[16], const double p[3], double out[3])
{
    for (int r = 0; r < 3; r++)
        out[r] = m[r] * p[0] + m[4 + r] * p[1] + m[8 + r] * p[2] + m[12 + r];
}

class ShadowMath : public testing::Test {
protected:
    void SetUp() override { graphics_config_register(); }
};

} // namespace

TEST_F(ShadowMath, MapSizesByQuality)
{
    struct {
        int64_t quality;
        uint32_t size;
    } const cases[] = {{-1, 1}, {0, 1}, {1, 1024}, {2, 2048}, {3, 4096}, {5, 4096}};
    for (const auto &c : cases)
        EXPECT_EQ(r_shadow_size_for(c.quality), c.size) << c.quality;
}

TEST_F(ShadowMath, FarExtentFollowsCoverageAndMeshRadius)
{
    struct {
        int64_t render_distance;
        int32_t quality;
        float extent;
    } const cases[] = {
        {4, 1, 96.0f}, {4, 2, 144.0f}, {4, 3, 192.0f}, {4, 0, 192.0f}, {4, 7, 192.0f}, {4, -3, 192.0f},
        {1, 1, 64.0f}, {1, 3, 128.0f},
    };
    for (const auto &c : cases) {
        config_int_set("graphics.render_distance", c.render_distance);
        EXPECT_FLOAT_EQ(r_shadow_extent_for(c.quality), c.extent) << c.render_distance << " q" << c.quality;
    }
}

TEST_F(ShadowMath, CameraSitsMidDepthAtTheCentreWithinATexel)
{
    const double camera[3] = {1234.5, 70.25, -987.75};
    struct {
        float sun[3];
        float a, b, c;
    } const cases[] = {
        {{0.3f, 0.8f, 0.2f}, 192.0f, 768.0f, 1024.0f},
        {{-0.5f, 0.4f, 0.7f}, 96.0f, 576.0f, 2048.0f},
        // Almost straight down: the x axis serves as up.
        {{0.001f, 1.0f, 0.002f}, 144.0f, 576.0f, 4096.0f},
        {{0.0f, -1.0f, 0.0f}, 30.0f, 576.0f, 2048.0f},
        // Unnormalised input is normalised first.
        {{0.0f, 5.0f, 5.0f}, 192.0f, 768.0f, 1024.0f},
    };
    for (const auto &c : cases) {
        float m[16];
        r_shadow_light_matrix_at(camera, c.sun, c.a, c.b, c.c, m);
        for (float v : m)
            ASSERT_TRUE(std::isfinite(v)) << c.sun[0] << "," << c.sun[1];
        double clip[3];
        clip_of(m, camera, clip);
        double texel = 2.0 / c.c;
        EXPECT_LE(std::fabs(clip[0]), texel + 1e-4) << c.sun[1];
        EXPECT_LE(std::fabs(clip[1]), texel + 1e-4) << c.sun[1];
        EXPECT_NEAR(clip[2], 0.5, 1e-4);
        // A point a half-extent further towards the sun lies at depth 0,
        // one b/2 beyond the camera at depth 1.
        double len = std::sqrt(c.sun[0] * c.sun[0] + c.sun[1] * c.sun[1] + c.sun[2] * c.sun[2]);
        double towards[3], away[3];
        for (int i = 0; i < 3; i++) {
            towards[i] = camera[i] + c.sun[i] / len * c.b / 2.0;
            away[i] = camera[i] - c.sun[i] / len * c.b / 2.0;
        }
        clip_of(m, towards, clip);
        EXPECT_NEAR(clip[2], 0.0, 1e-3);
        clip_of(m, away, clip);
        EXPECT_NEAR(clip[2], 1.0, 1e-3);
    }
}

TEST_F(ShadowMath, HalfExtentSpansTheClipSquare)
{
    // Sun in the y-z plane: the light's right axis is world +x.
    const float sun[3] = {0.0f, 0.70710678f, 0.70710678f};
    const double camera[3] = {0.0, 64.0, 0.0};
    float m[16];
    r_shadow_light_matrix_at(camera, sun, 100.0f, 400.0f, 1.0f, m); // no snapping
    const double right[3] = {100.0, 64.0, 0.0}, left[3] = {-100.0, 64.0, 0.0};
    double clip[3];
    clip_of(m, right, clip);
    EXPECT_NEAR(clip[0], 1.0, 1e-5);
    clip_of(m, left, clip);
    EXPECT_NEAR(clip[0], -1.0, 1e-5);
}

TEST_F(ShadowMath, TranslationMovesOnlyInWholeTexels)
{
    // Sun in the y-z plane: the x translation is minus the camera's x.
    // a = 96 and c = 1024 make a texel 0.1875 blocks.
    const float sun[3] = {0.0f, 0.70710678f, 0.70710678f};
    struct {
        double x_from, x_to;
        bool same;
    } const cases[] = {
        {10.0, 10.05, true},  // inside one texel
        {10.0, 10.12, true},  // still inside
        {10.0, 10.2, false},  // more than a texel
        {10.0, 9.9, false},   // a smaller move across the texel edge at 9.9375
    };
    for (const auto &c : cases) {
        const double from[3] = {c.x_from, 80.0, 3.0}, to[3] = {c.x_to, 80.0, 3.0};
        float a[16], b[16];
        r_shadow_light_matrix_at(from, sun, 96.0f, 384.0f, 1024.0f, a);
        r_shadow_light_matrix_at(to, sun, 96.0f, 384.0f, 1024.0f, b);
        EXPECT_EQ(a[12] == b[12], c.same) << c.x_from << " -> " << c.x_to;
        // Both translations are whole texels of clip space.
        for (float tx : {a[12], b[12]}) {
            double texels = tx * 96.0 / 0.1875;
            EXPECT_NEAR(texels, std::round(texels), 1e-3);
        }
    }
}
