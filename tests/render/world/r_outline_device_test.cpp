// Outlines and the underwater veil on lavapipe under the Khronos validation
// layer: the shipped selection shaders draw a box's 12 edges as bands of the
// given width and colour and nothing inside the faces; the veil pipelines are
// built once per key and flag, at most 8 keys per flag, a missing pair is
// warned about once, and the shipped underwater pair tints the view by the
// pushed strength (read back from the device). Every test ends by checking
// that the layer reported no error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>

#include "client/control/ghost.h"
#include "client/graphics/graphics.h"
#include "client/graphics/vk_alloc.h"
#include "client/graphics/vk_context.h"
#include "client/graphics/vk_frame.h"
#include "engine/config.h"
#include "engine/intern.h"
#include "render/world/msaa.h"
#include "render/world/r_outline.h"
#include "render/world/r_overlay.h"
#include "render/world/r_pipeline.h"
#include "render/world/r_post.h"
#include "render/world/r_shader.h"
#include "render/world/r_textures.h"
#include "render/world/renderer.h"
#include "tests/render/world/device_targets.h"
#include "tests/support/log_capture.h"
#include "tests/render/world/device_shared.h"
#include "tests/support/vk_device_env.h"
#include "tests/support/world_content_fixture.h"
#include "tests/support/xvfb_display.h"

extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libvulkan_lvp.so\nleak:libLLVM\nleak:libX11.so\nleak:libxcb\nleak:libdbus-1.so\n"
           "leak:libVkLayer_khronos_validation.so\n";
}

namespace {

testing::Environment *const env = testing::AddGlobalTestEnvironment(new world_content_env_t);

vk_device_env_t *const device_env =
    (vk_device_env_t *)testing::AddGlobalTestEnvironment(new vk_device_env_t(640, 360));
testing::Environment *const shared_env = testing::AddGlobalTestEnvironment(new device_shared_env_t(device_env));

class OutlineDevice : public testing::Test {
protected:
    device_layer_mark_t layer_mark;
    world_content_t content;
    vk_context_t *vk = nullptr;

    template <typename F> static std::string log_during(F fn)
    {
        size_t before = device_env->logged().size();
        fn();
        return device_env->logged().substr(before);
    }
    void SetUp() override
    {
        // The pipeline build also makes the liquid reflection targets.
        for (const char *name : {"selection.vert", "selection.frag", "underwater.vert", "underwater.frag", "submerged.vert",
                                 "submerged.frag", "submerged_gas.vert", "submerged_gas.frag", "veil_vert.glsl", "world.glsl",
                                 "liquid.glsl", "liquid.vert", "fluid_prepass.frag", "post/post.vert",
                                 "post/fluid_ssr.frag"})
            content.write(std::string("base/shaders/") + name,
                          test_read_file(std::string(MAPLORN_BASE_ASSETS_DIR) + "/base/shaders/" + name));
        // Eight more veil pairs to fill a cache.
        for (int i = 0; i < 8; i++) {
            std::string base = "base/shaders/veil" + std::to_string(i);
            content.write(base + ".vert", test_read_file(std::string(MAPLORN_BASE_ASSETS_DIR) +
                                                         "/base/shaders/underwater.vert"));
            content.write(base + ".frag", test_read_file(std::string(MAPLORN_BASE_ASSETS_DIR) +
                                                         "/base/shaders/underwater.frag"));
        }
        content.start();
        r_shader_system_init();
        graphics_config_register();
        config_string_set("graphics.resolution", "640x360");
        config_bool_set("graphics.fullscreen", false);
        layer_mark.start(device_env);
        graphics_t *g = graphics_init();
        ASSERT_NE(g, nullptr);
        g_renderer.graphics = g;
        vk = graphics_vk_get(g);
        ASSERT_NE(vk, nullptr);
        r_msaa_reset();
        ASSERT_TRUE(r_textures_build_keys(nullptr, 0));
        ASSERT_TRUE(r_pipeline_build());
    }
    void TearDown() override
    {
        if (vk)
            vkDeviceWaitIdle(vk->device);
        r_pipeline_destroy();
        r_textures_destroy();
        r_msaa_reset();
        g_renderer.graphics = nullptr;
        r_shader_system_shutdown();
        content.stop();
        std::string layer_log = layer_mark.since(device_env);
        EXPECT_EQ(layer_log.find("Validation Error"), std::string::npos) << layer_log;
    }
};

} // namespace

TEST_F(OutlineDevice, BoxEdgesAreBandsOfTheirWidthAndColour)
{
    VkPipeline pipeline = r_selection_pipeline_get(true);
    ASSERT_NE(pipeline, nullptr);
    g_renderer.camera.x = 0.0f;
    g_renderer.camera.y = 0.0f;
    g_renderer.camera.z = 0.0f;
    // x and y from -4..4 onto the screen, every point at depth 0.5: the box's
    // front and back faces meet in a square at NDC +-0.5.
    float vp[16] = {};
    vp[0] = vp[5] = 0.25f;
    vp[14] = 0.5f;
    vp[15] = 1.0f;
    const double corner[3] = {-2.0, -2.0, -0.5};
    const float size[3] = {4.0f, 4.0f, 1.0f}, red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
    struct {
        float width;
        uint32_t x, y;
        bool lit;
    } const cases[] = {
        {4.0f, 160, 180, true},  {4.0f, 480, 180, true},  {4.0f, 320, 90, true},  {4.0f, 320, 270, true},
        {4.0f, 160, 90, true},   {4.0f, 320, 180, false}, {4.0f, 40, 180, false}, {4.0f, 320, 20, false},
        {8.0f, 163, 180, true},  {2.0f, 163, 180, false}, {8.0f, 320, 180, false},
    };
    for (float width : {2.0f, 4.0f, 8.0f}) {
        SCOPED_TRACE(width);
        device_targets_t t{vk};
        t.w = 640;
        t.h = 360;
        ASSERT_TRUE(t.make());
        VkCommandBuffer cmd = vk_upload_begin(vk);
        ASSERT_NE(cmd, nullptr);
        t.begin(cmd);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        r_selection_box_draw(cmd, vp, corner, 0.0f, size, red, width);
        vkCmdEndRendering(cmd);
        t.read(cmd);
        ASSERT_TRUE(vk_upload_end(vk, cmd));
        for (const auto &c : cases) {
            if (c.width != width)
                continue;
            int px[3];
            t.rgb(c.x, c.y, px);
            EXPECT_EQ(px[0], c.lit ? 255 : 0) << c.x << "," << c.y;
            EXPECT_EQ(px[1], 0);
        }
    }
}

// The session's pipeline build hands the ghost its pipelines, and the end
// takes them back.
TEST_F(OutlineDevice, PipelineBuildGivesTheGhostItsPipelines)
{
    EXPECT_NE(g_renderer.outline_pipeline, nullptr);
    EXPECT_EQ(g_renderer.outline_pipeline, r_selection_pipeline_get(true));
    EXPECT_EQ(g_renderer.ghost_pipeline, r_ghost_pipeline_get());
    EXPECT_EQ(g_renderer.ghost_layout, r_block_pipeline_layout_get());
    r_pipeline_destroy();
    EXPECT_EQ(g_renderer.outline_pipeline, nullptr);
    EXPECT_EQ(g_renderer.ghost_pipeline, nullptr);
    EXPECT_EQ(g_renderer.ghost_layout, nullptr);
}

// Without baked block models the shown ghost is its pale cell outline, drawn
// with its own pipeline bound (the pass before it left none here); a hidden
// ghost draws nothing.
TEST_F(OutlineDevice, GhostWithoutModelsDrawsItsCellOutline)
{
    ASSERT_NE(g_renderer.outline_pipeline, nullptr);
    ASSERT_EQ(g_renderer.block_models, nullptr);
    g_renderer.camera.x = 0.5f;
    g_renderer.camera.y = 0.5f;
    g_renderer.camera.z = 0.5f;
    // x and y from -2..2 onto the screen at depth 0.5: cell 0's box spans the
    // middle quarter, x 240..400 and y 135..225.
    float vp[16] = {};
    vp[0] = vp[5] = 0.5f;
    vp[14] = 0.5f;
    vp[15] = 1.0f;
    const struct {
        uint8_t shown;
        uint32_t x, y;
        bool lit;
    } cases[] = {
        {1, 240, 180, true},  {1, 400, 180, true},  {1, 320, 135, true}, {1, 320, 225, true},
        {1, 320, 180, false}, {1, 100, 180, false}, {1, 320, 40, false}, {0, 240, 180, false},
    };
    const double eye[3] = {0.5, 0.5, 0.5};
    for (uint8_t shown : {1, 0}) {
        SCOPED_TRACE((int)shown);
        g_ghost = {};
        g_ghost.shown = shown;
        g_ghost.block = 1;
        device_targets_t t{vk};
        t.w = 640;
        t.h = 360;
        ASSERT_TRUE(t.make());
        VkCommandBuffer cmd = vk_upload_begin(vk);
        ASSERT_NE(cmd, nullptr);
        t.begin(cmd);
        r_ghost_push_t push = {};
        memcpy(push.view_projection, vp, sizeof vp);
        r_ghost_draw(cmd, &push, eye, vp, 4.0f);
        vkCmdEndRendering(cmd);
        t.read(cmd);
        ASSERT_TRUE(vk_upload_end(vk, cmd));
        for (const auto &c : cases) {
            if (c.shown != shown)
                continue;
            int px[3];
            t.rgb(c.x, c.y, px);
            if (c.lit) {
                // Pale blue at 0.6 over black, twice: the front and back
                // edges fall on one another, 1 - 0.4 * 0.4 = 0.84.
                EXPECT_NEAR(px[0], 133, 3) << c.x << "," << c.y;
                EXPECT_NEAR(px[1], 188, 3) << c.x << "," << c.y;
                EXPECT_NEAR(px[2], 214, 3) << c.x << "," << c.y;
            } else {
                EXPECT_EQ(px[0] + px[1] + px[2], 0) << c.x << "," << c.y;
            }
        }
    }
    g_ghost = {};
}

TEST_F(OutlineDevice, VeilPipelinesAreCachedPerKeyAndFlag)
{
    const char *water = intern_get("base:shaders/underwater");
    VkPipeline multi = r_submerged_pipeline_for(water, 0);
    ASSERT_NE(multi, nullptr);
    EXPECT_EQ(r_submerged_pipeline_for(water, 0), multi);
    VkPipeline single = r_submerged_pipeline_for(water, 1);
    ASSERT_NE(single, nullptr);
    EXPECT_NE(single, multi);
    EXPECT_EQ(r_submerged_pipeline_for(nullptr, 0), nullptr);

    const char *absent = intern_get("base:shaders/absent");
    std::string log = log_during([&] { EXPECT_EQ(r_submerged_pipeline_for(absent, 0), nullptr); });
    EXPECT_EQ(count_of(log, "Submerged shader 'base:shaders/absent' unavailable"), 1u) << log;
    log = log_during([&] { EXPECT_EQ(r_submerged_pipeline_for(absent, 0), nullptr); });
    EXPECT_EQ(log, "");

    // Two keys taken; six more fill the multisampled cache.
    for (int i = 0; i < 6; i++)
        EXPECT_NE(r_submerged_pipeline_for(intern_get(("base:shaders/veil" + std::to_string(i)).c_str()), 0),
                  nullptr)
            << i;
    const char *ninth = intern_get("base:shaders/veil6");
    log = log_during([&] { EXPECT_EQ(r_submerged_pipeline_for(ninth, 0), nullptr); });
    EXPECT_EQ(log, "");
    // The single-sample cache has its own room.
    EXPECT_NE(r_submerged_pipeline_for(ninth, 1), nullptr);
}

TEST_F(OutlineDevice, UnderwaterVeilTintsTheViewByItsStrength)
{
    VkPipeline pipeline = r_submerged_pipeline_for(intern_get("base:shaders/underwater"), 0);
    ASSERT_NE(pipeline, nullptr);
    device_targets_t t{vk};
    ASSERT_TRUE(t.make());
    VkCommandBuffer cmd = vk_upload_begin(vk);
    ASSERT_NE(cmd, nullptr);
    t.begin(cmd);
    r_submerged_push_t push = {};
    push.tint[0] = 0.2f;
    push.tint[1] = 0.4f;
    push.tint[2] = 1.0f;
    push.strength = 0.55f;
    push.aspect = 2.0f;
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdPushConstants(cmd, r_submerged_layout_get(), VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof push, &push);
    vkCmdDraw(cmd, 3, 1, 0, 0);
    vkCmdEndRendering(cmd);
    t.read(cmd);
    ASSERT_TRUE(vk_upload_end(vk, cmd));
    // Over black, the middle shows the tint at the veil's strength.
    int mid[3], corner[3];
    t.rgb(t.w / 2, t.h / 2, mid);
    EXPECT_NEAR(mid[0], 28, 3);
    EXPECT_NEAR(mid[1], 56, 3);
    EXPECT_NEAR(mid[2], 140, 3);
    // The edges are denser.
    t.rgb(0, 0, corner);
    EXPECT_GT(corner[2], mid[2] + 20);
}

// Blocks that name no veil of their own get the shipped defaults: a liquid's
// closes in at the edges like the water's, a gas's is an even haze; both
// show the tint at the strength pushed.
TEST_F(OutlineDevice, DefaultVeilsTintTheViewByTheirStrength)
{
    struct {
        const char *key;
        float strength;
        bool denser_edges;
    } const cases[] = {
        {"base:shaders/submerged", 0.55f, true},
        {"base:shaders/submerged_gas", 0.3f, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        VkPipeline pipeline = r_submerged_pipeline_for(intern_get(c.key), 0);
        ASSERT_NE(pipeline, nullptr);
        device_targets_t t{vk};
        ASSERT_TRUE(t.make());
        VkCommandBuffer cmd = vk_upload_begin(vk);
        ASSERT_NE(cmd, nullptr);
        t.begin(cmd);
        r_submerged_push_t push = {};
        push.tint[0] = 0.2f;
        push.tint[1] = 0.4f;
        push.tint[2] = 1.0f;
        push.strength = c.strength;
        push.aspect = 2.0f;
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        vkCmdPushConstants(cmd, r_submerged_layout_get(), VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof push, &push);
        vkCmdDraw(cmd, 3, 1, 0, 0);
        vkCmdEndRendering(cmd);
        t.read(cmd);
        ASSERT_TRUE(vk_upload_end(vk, cmd));
        // Over black, the middle shows the tint at the veil's strength.
        int mid[3], corner[3];
        t.rgb(t.w / 2, t.h / 2, mid);
        const float tint[3] = {0.2f, 0.4f, 1.0f};
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(mid[k], tint[k] * c.strength * 255.0f, 4) << k;
        t.rgb(0, 0, corner);
        if (c.denser_edges)
            EXPECT_GT(corner[2], mid[2] + 20);
        else
            EXPECT_NEAR(corner[2], mid[2], 10);
    }
}

