// The scene target, bloom and the liquid copies on lavapipe under the Khronos
// validation layer, inside a real render session of the shipped assets, at one
// and at four samples: bloom brightens around a bright square and nowhere
// else, the split scene's refraction copy and the resolved scene hold what was
// drawn, the targets are rebuilt only when the size changes, a minimised
// window builds nothing, switching refraction off binds zeroed placeholders,
// and a missing post shader turns bloom and multisampling off together.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "client/graphics/graphics.h"
#include "client/graphics/vk_alloc.h"
#include "client/graphics/vk_context.h"
#include "client/graphics/vk_frame.h"
#include "content/registries.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/locale.h"
#include "render/world/msaa.h"
#include "render/world/r_bloom.h"
#include "render/world/r_fluid.h"
#include "render/world/r_passes_scene.h"
#include "render/world/r_post.h"
#include "render/world/r_session.h"
#include "render/world/r_shader.h"
#include "render/world/renderer.h"
#include "tests/support/log_capture.h" // count_of
#include "tests/render/world/device_shared.h"
#include "tests/support/vk_device_env.h"
#include "tests/support/world_content_fixture.h"
#include "tests/support/xvfb_display.h"
#include "world/dimensions.h"

// LeakSanitizer looks this function up by its unmangled name, hence the C linkage. Each line hides
// leaks whose call stack passes through the named library, so leaks in the drivers and X libraries
// do not fail the program.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libvulkan_lvp.so\nleak:libLLVM\nleak:libX11.so\nleak:libxcb\nleak:libdbus-1.so\n"
           "leak:libVkLayer_khronos_validation.so\n";
}

namespace {

// GoogleTest owns these environments, sets them up in the order they were registered and tears
// them down in reverse, so the order of the three definitions matters.
testing::Environment *const engine_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// Kept under its own type, not as a plain Environment, because the helpers below need its log and
// its directory.
vk_device_env_t *const device_env =
    (vk_device_env_t *)testing::AddGlobalTestEnvironment(new vk_device_env_t(712, 400));
testing::Environment *const shared_env = testing::AddGlobalTestEnvironment(new device_shared_env_t(device_env));

// Returns only the log text added while fn ran: with 120 bytes before and 200 after, the last 80.
// The layer's messages are read separately, through device_layer_mark_t.
template <typename F> std::string log_during(F fn)
{
    size_t before = device_env->logged().size();
    fn();
    return device_env->logged().substr(before);
}

// A host-visible buffer an image is copied into.
struct readback_t {
    // First member and without a default, so that readback_t{vk} sets it; every method but alpha()
    // needs it.
    vk_context_t *vk;
    VkBuffer buffer = VK_NULL_HANDLE;
    vk_allocation_t *alloc = nullptr;
    uint8_t *mapped = nullptr;
    uint32_t w = 0, h = 0, texel = 4;

    // Call it once per object, as a second call would overwrite the handles that the destructor
    // frees. composite() and probe_t::draw() call it themselves, so they must be given a fresh
    // object.
    bool make(uint32_t width, uint32_t height, uint32_t bytes_per_texel)
    {
        w = width, h = height, texel = bytes_per_texel;
        VkBufferCreateInfo bi = {};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = (VkDeviceSize)w * h * texel;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        const vk_alloc_request_t request = {VK_ALLOC_MAPPED | VK_ALLOC_HOST_RANDOM, nullptr};
        void *m = nullptr;
        if (!vk_alloc_buffer_create(vk->allocator, &bi, &request, &buffer, &alloc, &m))
            return false;
        mapped = (uint8_t *)m;
        return true;
    }
    // Does not wait for the device, unlike output_t, so the copy into the buffer must have
    // finished by now.
    ~readback_t()
    {
        if (buffer)
            vk_alloc_buffer_destroy(vk->allocator, buffer, alloc);
    }
    // Records the copy of an image in TRANSFER_SRC_OPTIMAL.
    void copy(VkCommandBuffer cmd, VkImage image, VkImageAspectFlags aspect)
    {
        // Level 0 and layer 0 from the top left corner. The buffer row length stays zero, meaning
        // rows without padding, which the pixel offsets below depend on.
        VkBufferImageCopy region = {};
        region.imageSubresource = {aspect, 0, 0, 1};
        region.imageExtent = {w, h, 1};
        vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
    }
    void rgb(uint32_t x, uint32_t y, int out[3]) const
    {
        // At 640 wide with 4 bytes a texel, pixel (48, 180) starts at byte 4 * (180 * 640 + 48) =
        // 460992.
        const uint8_t *p = mapped + texel * ((size_t)y * w + x);
        bool bgr = vk->color_format == VK_FORMAT_B8G8R8A8_UNORM || vk->color_format == VK_FORMAT_B8G8R8A8_SRGB;
        out[0] = bgr ? p[2] : p[0];
        out[1] = p[1];
        out[2] = bgr ? p[0] : p[2];
    }
    // Alpha is the fourth byte in both channel orders, so it needs no swap.
    int alpha(uint32_t x, uint32_t y) const { return mapped[texel * ((size_t)y * w + x) + 3]; }
};

// A swapchain-like colour and depth target to composite into.
struct output_t {
    vk_context_t *vk;
    VkImage color = VK_NULL_HANDLE, depth = VK_NULL_HANDLE;
    VkImageView color_view = VK_NULL_HANDLE, depth_view = VK_NULL_HANDLE;
    vk_allocation_t *color_alloc = nullptr, *depth_alloc = nullptr;
    uint32_t w = 0, h = 0;

    // Stops at the first image that fails; the destructor frees whatever was made by then.
    bool make(uint32_t width, uint32_t height)
    {
        w = width, h = height;
        return r_post_image_create(vk, w, h, vk->color_format,
                                   VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                                   VK_IMAGE_ASPECT_COLOR_BIT, 1, &color, &color_view, &color_alloc) &&
               r_post_image_create(vk, w, h, vk->depth_format,
                                   VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, VK_IMAGE_ASPECT_DEPTH_BIT, 1, &depth,
                                   &depth_view, &depth_alloc);
    }
    ~output_t()
    {
        // Commands that draw into these images may still be running, and a view has to go before
        // its image.
        vkDeviceWaitIdle(vk->device);
        if (color_view)
            vkDestroyImageView(vk->device, color_view, nullptr);
        if (color)
            vk_alloc_image_destroy(vk->allocator, color, color_alloc);
        if (depth_view)
            vkDestroyImageView(vk->device, depth_view, nullptr);
        if (depth)
            vk_alloc_image_destroy(vk->allocator, depth, depth_alloc);
    }
    // Clears both attachments and leaves the rendering open: the caller draws, calls
    // vkCmdEndRendering and only then to_transfer().
    void begin(VkCommandBuffer cmd)
    {
        // The old contents are dropped through UNDEFINED, which is fine because the attachments
        // are cleared on load.
        r_post_color_barrier(cmd, color, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                             VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                             VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
        r_post_depth_barrier(cmd, depth, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                             VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0,
                             VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
                                 VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                             VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
        VkRenderingAttachmentInfo ca = {};
        ca.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
        ca.imageView = color_view;
        ca.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        ca.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        // Takes over the clearing load from the colour attachment. Depth only serves this one
        // rendering, so it is not stored.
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
    // Leaves the colour image in the layout that readback_t::copy() names. It must be recorded
    // outside a rendering.
    void to_transfer(VkCommandBuffer cmd)
    {
        r_post_color_barrier(cmd, color, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                             VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                             VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                             VK_ACCESS_2_TRANSFER_READ_BIT);
    }
};

// Inside an open rendering: a rectangle of the colour (and optionally the
// depth) attachment set to a value, as geometry would leave it.
void paint(VkCommandBuffer cmd, int32_t x, int32_t y, uint32_t w, uint32_t h, float r, float g, float b,
           float depth = -1.0f)
{
    // An attachment clear ignores the bound pipeline and its depth test, so the values land
    // exactly as given and no shader is needed.
    VkClearAttachment clears[2] = {};
    clears[0].aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    clears[0].clearValue.color = {{r, g, b, 1.0f}};
    clears[1].aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
    clears[1].clearValue.depthStencil.depth = depth;
    VkClearRect rect = {{{x, y}, {w, h}}, 0, 1};
    // The default depth of -1 passes only the first entry, so the depth attachment keeps what it
    // had; 0 or more writes both.
    vkCmdClearAttachments(cmd, depth >= 0.0f ? 2 : 1, clears, 1, &rect);
}

// Draws a sampled view (colour, or depth into every channel) into a target of
// the context's colour format and records its read-back: the way a shader
// sees what a binding holds.
const char *const k_probe_frag = R"(#version 450
layout(set = 0, binding = 0) uniform sampler2D src;
layout(push_constant) uniform probe_push { vec4 mode; } push;
layout(location = 0) in vec2 in_uv;
layout(location = 0) out vec4 o;
void main() {
    vec4 t = texture(src, in_uv);
    o = push.mode.x > 0.5 ? vec4(t.rrr, 1.0) : t;
})";

// make() is called once, then draw() once for each view to look at. The object has to outlive the
// recorded commands, because they use its pipeline, its descriptor sets and its targets.
struct probe_t {
    explicit probe_t(vk_context_t *context) : vk(context) {}
    vk_context_t *vk;
    VkSampler sampler = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // Owned here and deleted in the destructor, since the recorded commands still use a target
    // after draw() has returned.
    std::vector<output_t *> targets;

    bool make()
    {
        VkSamplerCreateInfo si = {};
        si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
        // Nearest filtering hands over single texels unblended, so a test can compare exact
        // values.
        si.magFilter = si.minFilter = VK_FILTER_NEAREST;
        si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        VkDescriptorSetLayoutBinding binding = {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                                VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
        VkDescriptorSetLayoutCreateInfo li = {};
        li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        li.bindingCount = 1;
        li.pBindings = &binding;
        // One set for each draw and none is given back, so a probe is good for eight draws.
        VkDescriptorPoolSize size = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 8};
        VkDescriptorPoolCreateInfo pi = {};
        pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        pi.maxSets = 8;
        pi.poolSizeCount = 1;
        pi.pPoolSizes = &size;
        if (vkCreateSampler(vk->device, &si, nullptr, &sampler) != VK_SUCCESS ||
            vkCreateDescriptorSetLayout(vk->device, &li, nullptr, &set_layout) != VK_SUCCESS ||
            vkCreateDescriptorPool(vk->device, &pi, nullptr, &pool) != VK_SUCCESS)
            return false;
        // Sixteen bytes, the one vec4 of the shader's push block.
        VkPushConstantRange push = {VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16};
        VkPipelineLayoutCreateInfo pli = {};
        pli.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        pli.setLayoutCount = 1;
        pli.pSetLayouts = &set_layout;
        pli.pushConstantRangeCount = 1;
        pli.pPushConstantRanges = &push;
        if (vkCreatePipelineLayout(vk->device, &pli, nullptr, &layout) != VK_SUCCESS)
            return false;
        VkShaderModule vs = r_shader_load(vk, "base:shaders/post/post.vert");
        // This shader is not among the shipped assets: SceneTargetDevice::start() writes it to a
        // temporary folder and loads that, so it must have run before.
        VkShaderModule fs = r_shader_load(vk, "base:shaders/test/probe.frag");
        if (vs && fs)
            pipeline = r_post_pipeline(vk, layout, vs, fs, vk->color_format, vk->depth_format, R_POST_BLEND_NONE);
        // A pipeline does not need its shader modules once it is built, so they go here whether or
        // not the build worked.
        if (vs)
            vkDestroyShaderModule(vk->device, vs, nullptr);
        if (fs)
            vkDestroyShaderModule(vk->device, fs, nullptr);
        return pipeline != VK_NULL_HANDLE;
    }
    ~probe_t()
    {
        // Waits before anything is destroyed, as the last submitted commands may still use these
        // objects.
        vkDeviceWaitIdle(vk->device);
        for (output_t *t : targets)
            delete t;
        if (pipeline)
            vkDestroyPipeline(vk->device, pipeline, nullptr);
        if (layout)
            vkDestroyPipelineLayout(vk->device, layout, nullptr);
        if (pool)
            vkDestroyDescriptorPool(vk->device, pool, nullptr);
        if (set_layout)
            vkDestroyDescriptorSetLayout(vk->device, set_layout, nullptr);
        if (sampler)
            vkDestroySampler(vk->device, sampler, nullptr);
    }
    // Records outside any open rendering and expects the view's image in SHADER_READ_ONLY_OPTIMAL.
    // The pixels reach out only after the command buffer has been submitted and has finished.
    bool draw(VkCommandBuffer cmd, VkImageView view, bool depth, uint32_t w, uint32_t h, readback_t &out)
    {
        VkDescriptorSetAllocateInfo ai = {};
        ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        ai.descriptorPool = pool;
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &set_layout;
        VkDescriptorSet set = VK_NULL_HANDLE;
        if (vkAllocateDescriptorSets(vk->device, &ai, &set) != VK_SUCCESS)
            return false;
        VkDescriptorImageInfo image = {sampler, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        VkWriteDescriptorSet wr = {};
        wr.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        wr.dstSet = set;
        wr.descriptorCount = 1;
        wr.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        wr.pImageInfo = &image;
        vkUpdateDescriptorSets(vk->device, 1, &wr, 0, nullptr);
        output_t *t = new output_t{vk};
        // Stored before make(), so that the destructor also frees a target whose images failed.
        targets.push_back(t);
        if (!t->make(w, h) || !out.make(w, h, 4))
            return false;
        t->begin(cmd);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
        // The shader compares this with 0.5: at 1 it spreads the red channel, where a depth view
        // holds its value, over red, green and blue; at 0 it passes the texel through.
        const float mode[4] = {depth ? 1.0f : 0.0f, 0, 0, 0};
        vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16, mode);
        // No vertex buffer is bound; the vertex shader makes the three corners from the vertex
        // index.
        vkCmdDraw(cmd, 3, 1, 0, 0);
        vkCmdEndRendering(cmd);
        t->to_transfer(cmd);
        out.copy(cmd, t->color, VK_IMAGE_ASPECT_COLOR_BIT);
        return true;
    }
};

// The parameter is the number of samples to ask for. Each test calls start() itself instead of
// relying on SetUp, so a test can change assets_dir first, as the missing shader case does.
// TearDown drops the session and the registries but leaves graphics up, because the device is
// shared by the whole program.
class SceneTargetDevice : public testing::TestWithParam<int> {
protected:
    device_layer_mark_t layer_mark;
    graphics_t *graphics = nullptr;
    vk_context_t *vk = nullptr;
    r_bloom_t *bloom = nullptr;
    std::string assets_dir = MAPLORN_BASE_ASSETS_DIR;
    // Tells TearDown whether there is a session to end; it stays false when start() stopped early.
    bool started = false;
    temp_dir_t probe_assets;

    // A failed ASSERT only leaves this function and not the test, so the tests check bloom or
    // started again right after the call.
    void start(int samples)
    {
        // The file must exist before its folder is loaded further down.
        probe_assets.write("base/shaders/test/probe.frag", k_probe_frag);
        ASSERT_NE(assets_init(), nullptr);
        ASSERT_TRUE(assets_folder_load(MAPLORN_BASE_CLIENT_ASSETS_DIR));
        ASSERT_TRUE(assets_folder_load(assets_dir.c_str()));
        ASSERT_TRUE(assets_folder_load(probe_assets.path().c_str()));
        events_flush();
        ASSERT_NE(locale_init(), nullptr);
        ASSERT_NE(registries_init(), nullptr);
        events_flush();
        graphics_config_register();
        config_string_set("graphics.resolution", "640x360");
        config_bool_set("graphics.fullscreen", false);
        // Set before graphics and the session start, so that the session's targets are made with
        // this sample count.
        config_int_set("graphics.msaa", samples);
        // Marked before graphics_init, so messages from starting the device count against this
        // case too.
        layer_mark.start(device_env);
        graphics = graphics_init();
        ASSERT_NE(graphics, nullptr);
        vk = graphics_vk_get(graphics);
        ASSERT_NE(vk, nullptr);
        ASSERT_TRUE(renderer_init(graphics));
        dimension_config_set(0, "{}");
        // The log of the start is kept so that a failure can show its reason.
        std::string log = log_during([&] { started = r_session_begin(); });
        ASSERT_TRUE(started) << log;
        // Borrowed from the session, which may have none: the missing shader case expects null
        // here.
        bloom = g_r_scene.bloom;
    }
    // Also runs after a start() that failed halfway.
    void TearDown() override
    {
        if (started)
            r_session_end();
        renderer_shutdown();
        dimension_config_set(0, nullptr);
        registries_shutdown(registries_instance_get());
        locale_shutdown(locale_instance_get());
        assets_shutdown(assets_get());
        // Read after the shutdowns, so that errors reported while the session's objects are
        // destroyed count as well.
        std::string layer = layer_mark.since(device_env);
        EXPECT_EQ(layer.find("Validation Error"), std::string::npos) << layer;
    }
    // The per-frame resources form a ring, and this is the current frame's place in it.
    uint32_t frame() const { return vk->frame_index % VK_FRAMES_IN_FLIGHT; }

    // The scene (black, a bright square in the middle and a dim one on the
    // left) through bloom of the given quality, composited; the result read.
    void composite(int32_t quality, bool bloom_on, readback_t &out)
    {
        // Has to stay alive until the upload has ended, as the commands below draw into it.
        output_t target{vk};
        ASSERT_TRUE(target.make(vk->width, vk->height));
        ASSERT_TRUE(out.make(vk->width, vk->height, 4));
        const uint32_t w = vk->width, h = vk->height;
        const r_bloom_params_t params = {0.5f, 0.1f, 2.0f};
        VkCommandBuffer cmd = vk_upload_begin(vk);
        ASSERT_NE(cmd, VK_NULL_HANDLE);
        r_post_viewport_set(cmd, w, h);
        r_bloom_scene_begin(bloom, vk, cmd, 0, 0);
        // At 640 x 360 this covers x 312 to 327 and y 172 to 187; the dim square covers x 40 to 55
        // on the same rows.
        paint(cmd, (int32_t)w / 2 - 8, (int32_t)h / 2 - 8, 16, 16, 1.0f, 1.0f, 1.0f);
        paint(cmd, 40, (int32_t)h / 2 - 8, 16, 16, 0.3f, 0.3f, 0.3f);
        r_bloom_scene_end(bloom, vk, cmd);
        r_bloom_scene_sample_ready(bloom, vk, cmd);
        // Recorded between the scene and the composite, when no rendering is open, and after the
        // scene has been made ready for sampling.
        if (bloom_on)
            r_bloom_generate(bloom, vk, cmd, quality, params);
        target.begin(cmd);
        // With bloom off the composite gets 0, so the plain picture shows the scene alone.
        r_bloom_composite(bloom, vk, cmd, bloom_on ? 1 : 0, params);
        vkCmdEndRendering(cmd);
        target.to_transfer(cmd);
        out.copy(cmd, target.color, VK_IMAGE_ASPECT_COLOR_BIT);
        // Callers read out straight after this, so the commands have to be finished here.
        ASSERT_TRUE(vk_upload_end(vk, cmd));
    }
};

TEST_P(SceneTargetDevice, BloomGlowsAroundTheBrightSquareOnly)
{
    start(GetParam());
    ASSERT_NE(bloom, nullptr);
    EXPECT_EQ(r_msaa_samples(), GetParam());
    ASSERT_TRUE(r_bloom_ensure(bloom, vk));
    EXPECT_EQ(bloom->samples, (uint32_t)GetParam());
    EXPECT_EQ(bloom->width, vk->width);
    EXPECT_EQ(bloom->half_width, vk->width / 2);
    const uint32_t cx = vk->width / 2, cy = vk->height / 2;
    // Both quality settings must keep the glow within the same bounds.
    for (int32_t quality : {1, 3}) {
        SCOPED_TRACE(quality);
        // New for each quality, because composite() makes the buffers itself.
        readback_t plain{vk}, glow{vk};
        composite(quality, false, plain);
        composite(quality, true, glow);
        int px[3];
        // The scene itself comes through whole, resolved when multisampled.
        plain.rgb(cx, cy, px);
        EXPECT_EQ(px[0], 255);
        EXPECT_EQ(px[2], 255);
        plain.rgb(48, cy, px);
        // 0.3 * 255 = 76.5, so either rounding passes. x = 48 lies in the middle of the dim
        // square.
        EXPECT_NEAR(px[1], 77, 1);
        // x = 334 is seven pixels past the square's last column, 327. It is black here and must be
        // lit with bloom, so the light can only come from the glow.
        plain.rgb(cx + 14, cy, px);
        EXPECT_EQ(px[0] + px[1] + px[2], 0);
        // With bloom: light beside the bright square, none beside the dim
        // one (under the threshold) or far from both.
        glow.rgb(cx, cy, px);
        EXPECT_EQ(px[0], 255);
        glow.rgb(cx + 14, cy, px);
        EXPECT_GT(px[0], 10);
        EXPECT_GT(px[1], 10);
        glow.rgb(cx, cy - 14, px);
        EXPECT_GT(px[2], 10);
        // Twelve pixels left of the dim square's edge at 40, close enough to show a glow if that
        // square made one.
        glow.rgb(28, cy, px);
        EXPECT_EQ(px[0] + px[1] + px[2], 0);
        glow.rgb(5, 5, px);
        EXPECT_EQ(px[0] + px[1] + px[2], 0);
        glow.rgb(vk->width - 5, vk->height - 5, px);
        EXPECT_EQ(px[0] + px[1] + px[2], 0);
    }
}

// The first half is painted, copied and used for a reflection pass, then the second half is
// painted on top. Each half has its own square, so a pixel tells which half an image holds.
TEST_P(SceneTargetDevice, SplitSceneCopyAndResolveHoldWhatWasDrawn)
{
    start(GetParam());
    ASSERT_NE(bloom, nullptr);
    ASSERT_TRUE(r_bloom_ensure(bloom, vk));
    ASSERT_TRUE(r_fluid_ensure(true));
    ASSERT_TRUE(r_fluid_ssr_ensure(true));
    const uint32_t w = vk->width, h = vk->height, cx = w / 2, cy = h / 2;
    // The scene targets and the copies are both asked for by this index, so they belong to the
    // same frame.
    const uint32_t f = frame();
    // Declared before the probe, so they are destroyed after it, when its destructor has already
    // waited for the device.
    readback_t color{vk}, depth{vk}, resolved{vk};
    ASSERT_TRUE(resolved.make(w, h, 4));
    probe_t probe(vk);
    ASSERT_TRUE(probe.make());
    // Compared as a difference below, to show that exactly one reflection pass was recorded.
    const uint32_t passes = r_fluid_ssr_passes_get();

    VkCommandBuffer cmd = vk_upload_begin(vk);
    ASSERT_NE(cmd, VK_NULL_HANDLE);
    r_post_viewport_set(cmd, w, h);
    r_bloom_scene_begin(bloom, vk, cmd, 0, 1);
    // Also writes depth 0.5, which the depth copy must show against the cleared 1 around it.
    paint(cmd, (int32_t)cx - 8, (int32_t)cy - 8, 16, 16, 1.0f, 0.5f, 0.0f, 0.5f);
    r_bloom_scene_end(bloom, vk, cmd);
    r_scene_targets_t scene;
    r_bloom_scene_get(bloom, f, &scene);
    EXPECT_EQ(scene.samples, (uint32_t)GetParam());
    // With one sample the scene is drawn straight into the image that is later read; with more it
    // needs a separate multisampled attachment that is resolved into it.
    EXPECT_EQ(scene.attachment_image == scene.color_image, GetParam() == 1);
    // Recorded between the halves: any earlier and the first square would be missing, any later
    // and the second would be in the copy.
    r_fluid_copy(cmd, &scene);
    // Identity matrices are enough, as the case counts the reflection pass and does not look at
    // its picture.
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    r_fluid_ssr_render(cmd, identity, identity, true);
    // The second half goes on over the first and ends resolved.
    r_bloom_scene_begin(bloom, vk, cmd, 1, 0);
    r_post_viewport_set(cmd, w, h);
    // Painted after the copy and without depth, so at (12, 12) the colour copy must stay black and
    // the depth copy must stay at 1.
    paint(cmd, 8, 8, 8, 8, 0.0f, 0.0f, 1.0f);
    r_bloom_scene_end(bloom, vk, cmd);

    ASSERT_NE(r_fluid_copy_view_get(f, false), VK_NULL_HANDLE);
    ASSERT_TRUE(probe.draw(cmd, r_fluid_copy_view_get(f, false), false, w, h, color));
    ASSERT_TRUE(probe.draw(cmd, r_fluid_copy_view_get(f, true), true, w, h, depth));
    // The scene image comes out of its last rendering in the attachment layout, so it is moved to
    // the layout the copy needs.
    r_post_color_barrier(cmd, scene.color_image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                         VK_ACCESS_2_TRANSFER_READ_BIT);
    resolved.copy(cmd, scene.color_image, VK_IMAGE_ASPECT_COLOR_BIT);
    ASSERT_TRUE(vk_upload_end(vk, cmd));

    EXPECT_TRUE(r_fluid_copied());
    EXPECT_EQ(r_fluid_ssr_passes_get(), passes + 1);
    int px[3];
    // The copy holds the opaque half only; the resolve holds both halves.
    color.rgb(cx, cy, px);
    EXPECT_EQ(px[0], 255);
    // 0.5 * 255 = 127.5, so 127 and 128 both fit; the depth of 0.5 below gives the same.
    EXPECT_NEAR(px[1], 128, 1);
    EXPECT_EQ(px[2], 0);
    color.rgb(12, 12, px);
    EXPECT_EQ(px[0] + px[1] + px[2], 0);
    depth.rgb(cx, cy, px);
    EXPECT_NEAR(px[0], 128, 1);
    depth.rgb(12, 12, px);
    // No geometry touched this pixel, so it holds the cleared depth of 1.
    EXPECT_EQ(px[0], 255);
    resolved.rgb(cx, cy, px);
    EXPECT_EQ(px[0], 255);
    EXPECT_NEAR(px[1], 128, 1);
    resolved.rgb(12, 12, px);
    EXPECT_EQ(px[2], 255);
    resolved.rgb(w - 4, h - 4, px);
    EXPECT_EQ(px[0] + px[1] + px[2], 0);
    // A later frame with no copy tells the liquid shader so.
    g_renderer.frame_counter++;
    EXPECT_FALSE(r_fluid_copied());
}

TEST_P(SceneTargetDevice, TargetsRebuildOnlyOnChangeAndRefractionOffBindsZeroes)
{
    start(GetParam());
    ASSERT_NE(bloom, nullptr);
    const uint32_t w = vk->width, h = vk->height;
    ASSERT_TRUE(r_bloom_ensure(bloom, vk));
    // The build counters are compared as differences, so it does not matter what start() has
    // already built.
    const uint32_t bloom_builds = bloom->rebuilds;
    EXPECT_TRUE(r_bloom_ensure(bloom, vk));
    EXPECT_EQ(bloom->rebuilds, bloom_builds);

    // Refraction on: both frames' copies once at the window size, then nothing.
    const uint32_t fluid_builds = r_fluid_builds_get();
    EXPECT_TRUE(r_fluid_ensure(true));
    EXPECT_TRUE(r_fluid_ensure(true));
    EXPECT_EQ(r_fluid_builds_get(), fluid_builds + 1);
    uint32_t cw = 0, ch = 0;
    r_fluid_size_get(&cw, &ch);
    EXPECT_EQ(cw, w);
    EXPECT_EQ(ch, h);
    const uint32_t ssr_builds = r_fluid_ssr_builds_get();
    EXPECT_TRUE(r_fluid_ssr_ensure(true));
    EXPECT_TRUE(r_fluid_ssr_ensure(true));
    EXPECT_EQ(r_fluid_ssr_builds_get(), ssr_builds + 1);
    r_fluid_ssr_size_get(&cw, &ch);
    // The reflection size is half the window rounded up, while the bloom's half size rounds down.
    // At 640 both give 320; the width of 321 below tells them apart, 161 against 160.
    EXPECT_EQ(cw, (w + 1) / 2);
    EXPECT_EQ(ch, (h + 1) / 2);

    // Minimised: every ensure says no, quietly, and nothing is rebuilt.
    std::string log = log_during([&] {
        // A zero width stands in for the minimised window. The checks here are EXPECT, not ASSERT,
        // because an ASSERT would leave the lambda before the width is put back.
        vk->width = 0;
        EXPECT_FALSE(r_bloom_ensure(bloom, vk));
        EXPECT_FALSE(r_fluid_ensure(true));
        EXPECT_FALSE(r_fluid_ssr_ensure(true));
        vk->width = w;
    });
    EXPECT_EQ(log.find("Failed"), std::string::npos) << log;
    EXPECT_EQ(bloom->rebuilds, bloom_builds);
    // The targets keep their old size, so coming back from minimised needs no rebuild.
    EXPECT_EQ(bloom->width, w);
    EXPECT_EQ(r_fluid_builds_get(), fluid_builds + 1);
    EXPECT_EQ(r_fluid_ssr_builds_get(), ssr_builds + 1);

    // A new size rebuilds each once; the next frames do not.
    vk->width = 321;
    EXPECT_TRUE(r_bloom_ensure(bloom, vk));
    EXPECT_TRUE(r_bloom_ensure(bloom, vk));
    EXPECT_TRUE(r_fluid_ensure(true));
    EXPECT_TRUE(r_fluid_ensure(true));
    EXPECT_TRUE(r_fluid_ssr_ensure(true));
    EXPECT_TRUE(r_fluid_ssr_ensure(true));
    // Only the context's field was changed, never the window, so the true width is put back before
    // anything is drawn.
    vk->width = w;
    EXPECT_EQ(bloom->rebuilds, bloom_builds + 1);
    EXPECT_EQ(bloom->half_width, 160u);
    EXPECT_EQ(r_fluid_builds_get(), fluid_builds + 2);
    EXPECT_EQ(r_fluid_ssr_builds_get(), ssr_builds + 2);
    r_fluid_ssr_size_get(&cw, &ch);
    EXPECT_EQ(cw, 161u);

    // Refraction off: the reflection targets go, the copies shrink, and the
    // bound placeholder colour reads zero.
    EXPECT_FALSE(r_fluid_ssr_ensure(false));
    EXPECT_FALSE(r_fluid_ensure(false));
    r_fluid_ssr_size_get(&cw, &ch);
    // A size of 0 x 0 means there are no reflection targets left.
    EXPECT_EQ(cw + ch, 0u);
    r_fluid_size_get(&cw, &ch);
    // The copies shrink to one pixel instead of going away, so there is still an image to bind.
    EXPECT_EQ(cw, 1u);
    EXPECT_EQ(ch, 1u);
    // Made before the probe and so destroyed after it, once the probe's destructor has waited for
    // the device.
    readback_t zero{vk};
    probe_t probe(vk);
    ASSERT_TRUE(probe.make());
    VkCommandBuffer cmd = vk_upload_begin(vk);
    ASSERT_NE(cmd, VK_NULL_HANDLE);
    ASSERT_TRUE(probe.draw(cmd, r_fluid_ssr_placeholder_view(), false, 4, 4, zero));
    ASSERT_TRUE(vk_upload_end(vk, cmd));
    int px[3];
    zero.rgb(2, 2, px);
    EXPECT_EQ(px[0] + px[1] + px[2], 0);
    // rgb() leaves alpha out, so it is checked on its own.
    EXPECT_EQ(zero.alpha(2, 2), 0);
}

INSTANTIATE_TEST_SUITE_P(Samples, SceneTargetDevice, testing::Values(1, 4),
                         [](const testing::TestParamInfo<int> &info) {
                             // Gives names ending in x1 and x4 in place of plain indices, so a
                             // failure shows its sample count.
                             return "x" + std::to_string(info.param);
                         });

// Without a post shader there is no scene target: the session starts with
// one sample whatever was asked, and says why once.
class MissingPostShader : public SceneTargetDevice {
protected:
    // Holds a private copy of the assets, so that removing a shader leaves the shipped folder
    // alone.
    temp_dir_t copy;
};

// Declared with TEST_F, so there is no parameter and GetParam() must not be used; the four samples
// are passed by hand.
TEST_F(MissingPostShader, SessionStartsWithoutBloomOrMultisampling)
{
    // Changed before start(), which loads whatever folder this names.
    assets_dir = copy.file("assets");
    std::filesystem::copy(MAPLORN_BASE_ASSETS_DIR, assets_dir, std::filesystem::copy_options::recursive);
    // remove() returns false when there was no such file, so a renamed shader fails here instead
    // of leaving the case to run with a full set.
    ASSERT_TRUE(std::filesystem::remove(assets_dir + "/base/shaders/post/bright.frag"));
    std::string log = log_during([&] { start(4); });
    ASSERT_TRUE(started) << log;
    EXPECT_EQ(bloom, nullptr);
    // Four samples were asked for, so one shows that the session fell back.
    EXPECT_EQ(r_msaa_samples(), 1);
    EXPECT_EQ(count_of(log, "Failed to build bloom pipelines (shaders missing?)"), 1u) << log;
    EXPECT_EQ(count_of(log, "Bloom unavailable (post shaders missing?) \xe2\x80\x94 MSAA is off with it, it needs the "
                            "same target"),
              1u)
        << log;
    EXPECT_EQ(count_of(log, "MSAA enabled at"), 0u) << log;
    // With no bloom object the call must still answer no, as a frame without a scene target would
    // ask.
    EXPECT_FALSE(r_bloom_ensure(bloom, vk));
}

} // namespace
