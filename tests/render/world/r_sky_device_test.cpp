// The sky, the full-screen builders and the post utilities on lavapipe under
// the Khronos validation layer, on a private Xvfb screen: the sky fills only
// what no geometry covered (read back from the device), every depth and blend
// form of the builders makes a pipeline that draws inside its kind of
// rendering, and a missing sky shader fails the sky. Every test ends by
// checking that the layer reported no error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>

#include "client/graphics/graphics.h"
#include "client/graphics/vk_alloc.h"
#include "client/graphics/vk_context.h"
#include "client/graphics/vk_frame.h"
#include "engine/config.h"
#include "engine/logger.h"
#include "render/world/camera.h"
#include "render/world/msaa.h"
#include "render/world/r_post.h"
#include "render/world/r_shader.h"
#include "render/world/r_sky.h"
#include "render/world/renderer.h"
#include "tests/render/world/device_targets.h"
#include "tests/render/world/device_shared.h"
#include "tests/support/vk_device_env.h"
#include "tests/support/world_content_fixture.h"
#include "tests/support/xvfb_display.h"

// Draws small offscreen pictures with shaders written out here, so the exact pixel values are
// known beforehand, and compares them with what comes back. A test first calls start(), which puts
// the shader sources in place, brings up the shader system and graphics, and fills vk. The drawing
// tests then build their pipelines from vk, record into one upload command buffer and look at
// pixels once that upload has ended. TearDown undoes the setup and checks the layer's log from the
// mark set in start(), so errors during setup count too.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libvulkan_lvp.so\nleak:libLLVM\nleak:libX11.so\nleak:libxcb\nleak:libdbus-1.so\n"
           "leak:libVkLayer_khronos_validation.so\n";
}

namespace {

// googletest owns the added environments, sets them up in the order they were added and tears them
// down in reverse, so the order of these three definitions matters.
testing::Environment *const env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// The cast gets back the derived type, which the fixture needs for logged(). This must be defined
// before shared_env, which is handed the pointer.
vk_device_env_t *const device_env =
    (vk_device_env_t *)testing::AddGlobalTestEnvironment(new vk_device_env_t(640, 360));
testing::Environment *const shared_env = testing::AddGlobalTestEnvironment(new device_shared_env_t(device_env));

// A sky that paints the sun colour from its push block at the far depth, and
// a post pair that paints a constant.
const char *const k_sky_vert = R"(#version 450
void main() {
    vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    gl_Position = vec4(p * 2.0 - 1.0, 1.0, 1.0);
})";
// The block has to match the bytes r_sky_draw pushes: four vec4 take 64 bytes, so sun_color sits
// at offset 64 and twilight fills the fourth float of its row at 76.
const char *const k_sky_frag = R"(#version 450
layout(push_constant) uniform sky_push {
    vec4 right_tx; vec4 up_ty; vec4 forward_cut; vec4 sun_fog;
    vec3 sun_color; float twilight; vec4 atmos; vec3 air; float under_cloud;
} push;
layout(location = 0) out vec4 o;
void main() { o = vec4(push.sun_color, 1.0); })";
// Half and quarter values leave room to add the constant twice: red reaches 1.0 and green 0.5, so
// one layer can be told from two.
const char *const k_post_frag = R"(#version 450
layout(location = 0) out vec4 o;
void main() { o = vec4(0.5, 0.25, 1.0, 1.0); })";

class SkyDevice : public testing::Test {
protected:
    device_layer_mark_t layer_mark;
    world_content_t content;
    vk_context_t *vk = nullptr;
    bool with_sky_frag = true;

    // Returns just the log text that fn added, by cutting the growing log at its length before the
    // call.
    template <typename F> static std::string log_during(F fn)
    {
        size_t before = device_env->logged().size();
        fn();
        return device_env->logged().substr(before);
    }
    // Called from the test body instead of SetUp, so that a test can change with_sky_frag before
    // the shader files are written.
    void start()
    {
        content.write("base/shaders/sky.vert", k_sky_vert);
        if (with_sky_frag)
            content.write("base/shaders/sky.frag", k_sky_frag);
        content.write("base/shaders/post/flat.frag", k_post_frag);
        content.start();
        r_shader_system_init();
        graphics_config_register();
        config_string_set("graphics.resolution", "640x360");
        config_bool_set("graphics.fullscreen", false);
        // The mark is set before graphics_init so that validation errors raised while the device
        // comes up are also seen in TearDown.
        layer_mark.start(device_env);
        graphics_t *g = graphics_init();
        ASSERT_NE(g, nullptr);
        g_renderer.graphics = g;
        vk = graphics_vk_get(g);
        ASSERT_NE(vk, nullptr);
        r_msaa_reset();
    }
    void TearDown() override
    {
        r_msaa_reset();
        g_renderer.graphics = nullptr;
        r_shader_system_shutdown();
        content.stop();
        // Read last, so that messages from the shutdown calls above are part of the checked text.
        std::string layer_log = layer_mark.since(device_env);
        EXPECT_EQ(layer_log.find("Validation Error"), std::string::npos) << layer_log;
    }
};

} // namespace

// The test's sky triangle lies at depth 1. It passes against the cleared far depth on the right
// and fails against the 0.5 written on the left, which therefore keeps the black clear colour.
TEST_F(SkyDevice, SkyFillsOnlyWhatNoGeometryCovered)
{
    start();
    r_sky_t *sky = r_sky_create(vk);
    ASSERT_NE(sky, nullptr);
    ASSERT_NE(sky->layout, VK_NULL_HANDLE);
    ASSERT_NE(sky->pipeline, VK_NULL_HANDLE);
    device_targets_t t{vk};
    ASSERT_TRUE(t.make());
    VkCommandBuffer cmd = vk_upload_begin(vk);
    ASSERT_NE(cmd, VK_NULL_HANDLE);
    t.begin(cmd);
    // Geometry stand-in: the left half's depth nearer than the far plane.
    VkClearAttachment clear = {};
    clear.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
    clear.clearValue.depthStencil.depth = 0.5f;
    VkClearRect rect = {{{0, 0}, {t.w / 2, t.h}}, 0, 1};
    // vkCmdClearAttachments is valid only inside a rendering, so it comes after t.begin and before
    // the sky is drawn.
    vkCmdClearAttachments(cmd, 1, &clear, 1, &rect);
    r_camera_t cam;
    r_camera_look_set(&cam, 0.3f, 0.1f);
    const float sun[3] = {0.0f, 1.0f, 0.0f}, colour[3] = {1.0f, 0.5f, 0.0f}, air[3] = {0.2f, 0.4f, 0.8f};
    // The fragment shader paints sun_color alone, so the colour is the one argument that shows in
    // the pixels; the camera, sun direction and air do not change them.
    r_sky_draw(sky, cmd, &cam, 2.0f, 1.2f, sun, colour, 0.0f, r_sky_atmos_t{0, 1, 0, 0}, air, -0.02f, 0.0f, 0.0f);
    vkCmdEndRendering(cmd);
    t.read(cmd);
    ASSERT_TRUE(vk_upload_end(vk, cmd));
    int left[3], right[3];
    t.rgb(4, 16, left);
    t.rgb(60, 16, right);
    EXPECT_EQ(left[0], 0);
    EXPECT_EQ(left[1], 0);
    EXPECT_EQ(left[2], 0);
    EXPECT_EQ(right[0], 255);
    // 0.5 * 255 is 127.5, which may be stored as 127 or 128, hence the tolerance of one.
    EXPECT_NEAR(right[1], 128, 1);
    EXPECT_EQ(right[2], 0);
    r_sky_destroy(vk, sky);
    // Destroying a null sky has to be accepted as well.
    r_sky_destroy(vk, nullptr);
}

TEST_F(SkyDevice, BuildersMakeEveryDepthAndBlendForm)
{
    start();
    // The layout has no descriptor sets and no push ranges, since neither sky.vert nor flat.frag
    // uses them.
    VkPipelineLayoutCreateInfo li = {};
    li.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreatePipelineLayout(vk->device, &li, nullptr, &layout), VK_SUCCESS);
    VkShaderModule vs = r_shader_load(vk, "base:shaders/sky.vert");
    VkShaderModule fs = r_shader_load(vk, "base:shaders/post/flat.frag");
    ASSERT_NE(vs, VK_NULL_HANDLE);
    ASSERT_NE(fs, VK_NULL_HANDLE);
    // The four rows cover each pairing of depth test and depth write once, two of them with
    // blending off and two with it on.
    struct {
        uint8_t blend, test, write;
    } forms[] = {{0, 1, 1}, {0, 0, 0}, {1, 1, 0}, {1, 0, 1}};
    for (const auto &f : forms) {
        VkPipeline p = r_fullscreen_pipeline_create_ex(vk, layout, vs, fs, f.blend, f.test, f.write,
                                                       vk->color_format, 1, vk->depth_format);
        // The casts to int make the flags print as digits; a uint8_t would be streamed as a
        // character.
        EXPECT_NE(p, VK_NULL_HANDLE) << int(f.blend) << int(f.test) << int(f.write);
        if (p)
            vkDestroyPipeline(vk->device, p, nullptr);
    }
    VkPipeline session = r_fullscreen_pipeline_create(vk, layout, vs, fs, 1, 1);
    EXPECT_NE(session, VK_NULL_HANDLE);
    vkDestroyPipeline(vk->device, session, nullptr);

    // Colour-only post pipelines draw inside a colour-only rendering, in
    // every blend mode, over what the target held.
    device_targets_t t{vk};
    ASSERT_TRUE(t.make());
    VkPipeline post[4] = {};
    for (uint32_t mode = 0; mode < 4; mode++) {
        post[mode] = r_post_pipeline(vk, layout, vs, fs, vk->color_format, 0, mode);
        ASSERT_NE(post[mode], VK_NULL_HANDLE) << mode;
    }
    // A pipeline's attachment formats must match the rendering it draws in. This one names the
    // depth format too because t.begin opens a rendering with depth, unlike the colour-only one
    // below.
    VkPipeline in_swapchain_pass = r_post_pipeline_samples(vk, layout, vs, fs, vk->color_format, vk->depth_format,
                                                           R_POST_BLEND_ADD, 1);
    ASSERT_NE(in_swapchain_pass, VK_NULL_HANDLE);
    VkCommandBuffer cmd = vk_upload_begin(vk);
    ASSERT_NE(cmd, VK_NULL_HANDLE);
    t.begin(cmd); // clears to black
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, in_swapchain_pass);
    vkCmdDraw(cmd, 3, 1, 0, 0);
    vkCmdEndRendering(cmd);
    // The layout stays the same; the barrier is here to make the first draw's writes visible to
    // the load and the blending of the second rendering, which both read the target.
    r_post_color_barrier(cmd, t.color, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    r_post_rendering_begin(cmd, t.color_view, t.w, t.h, true);
    r_post_viewport_set(cmd, t.w, t.h);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, post[R_POST_BLEND_ADD]);
    vkCmdDraw(cmd, 3, 1, 0, 0);
    vkCmdEndRendering(cmd);
    t.read(cmd);
    ASSERT_TRUE(vk_upload_end(vk, cmd));
    // Black plus the constant twice, added: the loaded contents were kept.
    int px[3];
    t.rgb(10, 10, px);
    // Red is 0.5 + 0.5 = 1.0 and green 0.25 + 0.25 = 0.5, while blue is clamped at 1.0. Had the
    // second rendering cleared the target, red would be near 128 and green near 64.
    EXPECT_EQ(px[0], 255);
    EXPECT_NEAR(px[1], 128, 1);
    EXPECT_EQ(px[2], 255);
    for (VkPipeline p : post)
        vkDestroyPipeline(vk->device, p, nullptr);
    vkDestroyPipeline(vk->device, in_swapchain_pass, nullptr);
    vkDestroyShaderModule(vk->device, vs, nullptr);
    vkDestroyShaderModule(vk->device, fs, nullptr);
    vkDestroyPipelineLayout(vk->device, layout, nullptr);
}

// The flag must be cleared before start(), which writes the files. The log has to name the shader
// that was not found, and the later pipeline error must not appear, so the failure is reported at
// its cause.
TEST_F(SkyDevice, MissingSkyFragmentFailsTheSky)
{
    with_sky_frag = false;
    start();
    r_sky_t *sky = nullptr;
    std::string log = log_during([&] { sky = r_sky_create(vk); });
    EXPECT_EQ(sky, nullptr);
    EXPECT_NE(log.find("sky.frag"), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed to create the sky pipeline"), std::string::npos) << log;
}
