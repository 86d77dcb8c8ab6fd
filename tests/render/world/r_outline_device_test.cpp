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
#include "tests/support/log_capture.h"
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

class OutlineDevice : public testing::Test {
protected:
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
        for (const char *name : {"selection.vert", "selection.frag", "underwater.vert", "underwater.frag", "world.glsl",
                                 "liquid.glsl", "liquid.vert", "fluid_prepass.frag", "post/post.vert",
                                 "post/fluid_ssr.frag"})
            content.write(std::string("base/shaders/") + name,
                          test_read_file(std::string(MAPLORN_SOURCE_DIR) + "/server-assets/base/shaders/" + name));
        // Eight more veil pairs to fill a cache.
        for (int i = 0; i < 8; i++) {
            std::string base = "base/shaders/veil" + std::to_string(i);
            content.write(base + ".vert", test_read_file(std::string(MAPLORN_SOURCE_DIR) +
                                                         "/server-assets/base/shaders/underwater.vert"));
            content.write(base + ".frag", test_read_file(std::string(MAPLORN_SOURCE_DIR) +
                                                         "/server-assets/base/shaders/underwater.frag"));
        }
        content.start();
        r_shader_system_init();
        graphics_config_register();
        config_string_set("graphics.resolution", "640x360");
        config_bool_set("graphics.fullscreen", false);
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
        graphics_shutdown();
        r_shader_system_shutdown();
        content.stop();
        std::string layer_log = test_read_file(device_env->dir->file("layer.log"));
        EXPECT_EQ(layer_log.find("Validation Error"), std::string::npos) << layer_log;
    }
};

// A colour and a depth target of the context's formats, read back after use.
struct targets_t {
    vk_context_t *vk;
    uint32_t w = 64, h = 32;
    VkImage color = VK_NULL_HANDLE, depth = VK_NULL_HANDLE;
    VkImageView color_view = VK_NULL_HANDLE, depth_view = VK_NULL_HANDLE;
    vk_allocation_t *color_alloc = nullptr, *depth_alloc = nullptr;
    VkBuffer readback = VK_NULL_HANDLE;
    vk_allocation_t *readback_alloc = nullptr;
    uint8_t *mapped = nullptr;

    bool make()
    {
        if (!r_post_image_create(vk, w, h, vk->color_format,
                                 VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                                 VK_IMAGE_ASPECT_COLOR_BIT, 1, &color, &color_view, &color_alloc) ||
            !r_post_image_create(vk, w, h, vk->depth_format, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                                 VK_IMAGE_ASPECT_DEPTH_BIT, 1, &depth, &depth_view, &depth_alloc))
            return false;
        VkBufferCreateInfo bi = {};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = (VkDeviceSize)w * h * 4;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        const vk_alloc_request_t request = {VK_ALLOC_MAPPED | VK_ALLOC_HOST_RANDOM, nullptr};
        void *m = nullptr;
        if (!vk_alloc_buffer_create(vk->allocator, &bi, &request, &readback, &readback_alloc, &m))
            return false;
        mapped = (uint8_t *)m;
        return true;
    }
    ~targets_t()
    {
        vkDeviceWaitIdle(vk->device);
        if (readback)
            vk_alloc_buffer_destroy(vk->allocator, readback, readback_alloc);
        for (auto [view, image, alloc] : {std::tuple{color_view, color, color_alloc},
                                          std::tuple{depth_view, depth, depth_alloc}}) {
            if (view)
                vkDestroyImageView(vk->device, view, nullptr);
            if (image)
                vk_alloc_image_destroy(vk->allocator, image, alloc);
        }
    }
    // Colour attachment and depth attachment layouts, the colour cleared to
    // black and the depth to 1.
    void begin(VkCommandBuffer cmd)
    {
        r_post_color_barrier(cmd, color, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                             VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                             VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
        r_post_depth_barrier(cmd, depth, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                             VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0,
                             VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
                                 VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                             VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                                 VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
        VkRenderingAttachmentInfo ca = {};
        ca.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
        ca.imageView = color_view;
        ca.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        ca.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        VkRenderingAttachmentInfo da = ca;
        da.imageView = depth_view;
        da.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
        da.storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        da.clearValue.depthStencil.depth = 1.0f;
        VkRenderingInfo ri = {};
        ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
        ri.renderArea = {{0, 0}, {w, h}};
        ri.layerCount = 1;
        ri.colorAttachmentCount = 1;
        ri.pColorAttachments = &ca;
        ri.pDepthAttachment = &da;
        vkCmdBeginRendering(cmd, &ri);
        r_post_viewport_set(cmd, w, h);
    }
    void read(VkCommandBuffer cmd)
    {
        r_post_color_barrier(cmd, color, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                             VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                             VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                             VK_ACCESS_2_TRANSFER_READ_BIT);
        VkBufferImageCopy region = {};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {w, h, 1};
        vkCmdCopyImageToBuffer(cmd, color, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback, 1, &region);
    }
    // Red, green, blue of a pixel whatever the channel order of the format.
    void rgb(uint32_t x, uint32_t y, int out[3]) const
    {
        const uint8_t *p = mapped + 4 * ((size_t)y * w + x);
        bool bgr = vk->color_format == VK_FORMAT_B8G8R8A8_UNORM || vk->color_format == VK_FORMAT_B8G8R8A8_SRGB;
        out[0] = bgr ? p[2] : p[0];
        out[1] = p[1];
        out[2] = bgr ? p[0] : p[2];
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
        targets_t t{vk};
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
        targets_t t{vk};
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
    targets_t t{vk};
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
