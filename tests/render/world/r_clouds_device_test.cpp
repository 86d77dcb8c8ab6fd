// Clouds and sun shafts on lavapipe under the Khronos validation layer, inside
// a real render session of the shipped assets, at one and at four samples:
// clouds drawn between the halves of a split scene survive its resolve and
// stay off near geometry, the march targets follow the quality, a missing or
// fifth cloud shader draws nothing, and sun shafts brighten the air towards
// the sun only while it is up.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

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
#include "render/world/camera.h"
#include "render/world/msaa.h"
#include "render/world/r_bloom.h"
#include "render/world/r_clouds.h"
#include "render/world/r_frame.h"
#include "render/world/r_passes_scene.h"
#include "render/world/r_pipeline.h"
#include "render/world/r_post.h"
#include "render/world/r_session.h"
#include "render/world/r_volumetric.h"
#include "render/world/renderer.h"
#include "tests/support/log_capture.h" // count_of
#include "tests/render/world/device_shared.h"
#include "tests/support/vk_device_env.h"
#include "tests/support/world_content_fixture.h"
#include "tests/support/xvfb_display.h"
#include "world/dimensions.h"

// The LeakSanitizer runtime looks this hook up by its unmangled name, hence extern "C". It returns
// one rule per line, each matched against the frames of a leak's stack, so leaks that pass through
// the driver, LLVM, X11, D-Bus or the validation layer don't fail the run, while leaks purely in
// the engine's own code still do.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libvulkan_lvp.so\nleak:libLLVM\nleak:libX11.so\nleak:libxcb\nleak:libdbus-1.so\n"
           "leak:libVkLayer_khronos_validation.so\n";
}

namespace {

// GoogleTest owns the registered environments, sets them up in order of registration and tears
// them down in reverse. The three initialisers also run top to bottom, so device_env is already
// set when it is handed to the shared environment below; keep this order.
testing::Environment *const engine_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

vk_device_env_t *const device_env =
    (vk_device_env_t *)testing::AddGlobalTestEnvironment(new vk_device_env_t(712, 400));
testing::Environment *const shared_env = testing::AddGlobalTestEnvironment(new device_shared_env_t(device_env));

// Notes the length of the captured log, runs fn and returns only the text added meanwhile.
// Messages from earlier tests or steps therefore can't satisfy or spoil a count made on the
// result.
template <typename F> std::string log_during(F fn)
{
    size_t before = device_env->logged().size();
    fn();
    return device_env->logged().substr(before);
}

// The scene colour of a frame copied to the host.
struct readback_t {
    vk_context_t *vk;
    VkBuffer buffer = VK_NULL_HANDLE;
    vk_allocation_t *alloc = nullptr;
    uint8_t *mapped = nullptr;
    uint32_t w = 0, h = 0;

    // Creates a host-visible buffer of 4 bytes per pixel, so 640 x 360 takes 921,600 bytes. The
    // size must equal that of the image copied later, because copy() uses w and h as the extent.
    // On failure it returns false and mapped stays null.
    bool make(uint32_t width, uint32_t height)
    {
        w = width, h = height;
        VkBufferCreateInfo bi = {};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = (VkDeviceSize)w * h * 4;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        const vk_alloc_request_t request = {VK_ALLOC_MAPPED | VK_ALLOC_HOST_RANDOM, nullptr};
        void *m = nullptr;
        if (!vk_alloc_buffer_create(vk->allocator, &bi, &request, &buffer, &alloc, &m))
            return false;
        mapped = (uint8_t *)m;
        return true;
    }
    ~readback_t()
    {
        if (buffer)
            vk_alloc_buffer_destroy(vk->allocator, buffer, alloc);
    }
    // Records the copy of a colour image left in COLOR_ATTACHMENT_OPTIMAL.
    void copy(VkCommandBuffer cmd, VkImage image)
    {
        // The caller must have left the image as a colour attachment. It ends in
        // TRANSFER_SRC_OPTIMAL and isn't moved back, so a frame records this copy as its last use
        // of the image.
        r_post_color_barrier(cmd, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                             VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                             VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                             VK_ACCESS_2_TRANSFER_READ_BIT);
        // The row length and image height stay 0, which in Vulkan means tightly packed rows. sum()
        // and red() depend on that when they find a pixel at 4 * (y * w + x).
        VkBufferImageCopy region = {};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {w, h, 1};
        vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
    }
    // Adds the first three bytes and leaves out alpha, so the result runs from 0 to 765 and is the
    // same whether the format is RGBA or BGRA.
    int sum(uint32_t x, uint32_t y) const
    {
        const uint8_t *p = mapped + 4 * ((size_t)y * w + x);
        return p[0] + p[1] + p[2];
    }
    // Unlike sum(), this depends on the channel order: in a BGRA format red is the third byte,
    // otherwise the first.
    int red(uint32_t x, uint32_t y) const
    {
        const uint8_t *p = mapped + 4 * ((size_t)y * w + x);
        bool bgr = vk->color_format == VK_FORMAT_B8G8R8A8_UNORM || vk->color_format == VK_FORMAT_B8G8R8A8_SRGB;
        return bgr ? p[2] : p[0];
    }
    // Mean of r + g + b over a rectangle.
    double mean(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) const
    {
        double s = 0.0;
        for (uint32_t y = y0; y < y1; y++)
            for (uint32_t x = x0; x < x1; x++)
                s += sum(x, y);
        // The upper bounds are exclusive, so mean(0, 0, 16, 16) averages 256 pixels. The rectangle
        // must not be empty, or the division is 0 by 0.
        return s / (double)((x1 - x0) * (y1 - y0));
    }
};

// A distant-weather map set of the layout the weather passes share: the
// parameter block (full cover in a band from 180 to 380) and two 1 x 1 maps.
struct weather_map_t {
    vk_context_t *vk;
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE;
    VkBuffer buffer = VK_NULL_HANDLE;
    vk_allocation_t *buffer_alloc = nullptr;
    // The mapped uniform block seen as 52 floats, valid from make() until destruction. Index i
    // lies at byte 4 * i, so block[28] is byte 112. Tests write to it between frames to change the
    // weather without touching the descriptor set.
    float *block = nullptr;
    VkImage image[2] = {};
    VkImageView view[2] = {};
    vk_allocation_t *image_alloc[2] = {};

    // Returns false at the first step that fails and leaves what was already created in the
    // members. The destructor checks each handle for null, so a half-built map is still released.
    bool make()
    {
        // The cloud pipelines are created against this layout and the set is bound to them, so
        // binding numbers, types and stages must agree with what the cloud shader declares.
        const VkDescriptorSetLayoutBinding b[3] = {
            {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
            {1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
            {2, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr}};
        VkDescriptorSetLayoutCreateInfo li = {};
        li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        li.bindingCount = 3;
        li.pBindings = b;
        // Sized for exactly one set: its one uniform buffer and its two image samplers. A second
        // allocation from this pool isn't provided for.
        const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1},
                                               {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2}};
        VkDescriptorPoolCreateInfo pi = {};
        pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        pi.maxSets = 1;
        pi.poolSizeCount = 2;
        pi.pPoolSizes = sizes;
        VkSamplerCreateInfo si = {};
        si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
        si.magFilter = si.minFilter = VK_FILTER_LINEAR;
        // With a 1 x 1 image and clamping, every coordinate reads the same texel, so the maps have
        // one uniform value everywhere.
        si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        if (vkCreateDescriptorSetLayout(vk->device, &li, nullptr, &layout) != VK_SUCCESS ||
            vkCreateDescriptorPool(vk->device, &pi, nullptr, &pool) != VK_SUCCESS ||
            vkCreateSampler(vk->device, &si, nullptr, &sampler) != VK_SUCCESS)
            return false;
        VkDescriptorSetAllocateInfo ai = {};
        ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        ai.descriptorPool = pool;
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &layout;
        if (vkAllocateDescriptorSets(vk->device, &ai, &set) != VK_SUCCESS)
            return false;
        VkBufferCreateInfo bi = {};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = 208;
        bi.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
        const vk_alloc_request_t request = {VK_ALLOC_MAPPED | VK_ALLOC_HOST_RANDOM, nullptr};
        void *m = nullptr;
        if (!vk_alloc_buffer_create(vk->allocator, &bi, &request, &buffer, &buffer_alloc, &m))
            return false;
        block = (float *)m;
        // The fields not set below must read as zero, since mapped memory starts with undefined
        // contents. The values set must agree with each other: the band from 180 to 380 is 200
        // thick, starts at the height of 180 and lies well above the test camera at y 64.
        memset(block, 0, 208);
        block[8] = 180.0f, block[9] = 380.0f; // cloud band
        block[28] = 1.0f;                       // coverage
        block[30] = 200.0f;                     // thickness
        block[31] = 1.0f;                       // density
        block[32] = 180.0f;                     // height
        block[36] = 0.8f, block[37] = 0.8f, block[38] = 0.8f; // cloud light
        block[44] = 96.0f;                      // march steps
        block[45] = 14000.0f;
        block[46] = 4.0f;
        for (int i = 0; i < 2; i++)
            if (!r_post_image_create(vk, 1, 1, VK_FORMAT_R8G8B8A8_UNORM,
                                     VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                                     VK_IMAGE_ASPECT_COLOR_BIT, 1, &image[i], &view[i], &image_alloc[i]))
                return false;
        VkCommandBuffer cmd = vk_upload_begin(vk);
        if (!cmd)
            return false;
        for (int i = 0; i < 2; i++) {
            // Starting from UNDEFINED drops the old contents, which is fine because the whole
            // image is cleared next; for the same reason there is no earlier access to wait for.
            r_post_color_barrier(cmd, image[i], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                 VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0, VK_PIPELINE_STAGE_2_CLEAR_BIT,
                                 VK_ACCESS_2_TRANSFER_WRITE_BIT);
            VkClearColorValue zero = {};
            VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            vkCmdClearColorImage(cmd, image[i], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
            // Makes the clear visible to fragment shader reads and puts the image in the layout
            // that the descriptors below name. Without it the first cloud frame would sample an
            // image in the wrong layout.
            r_post_color_barrier(cmd, image[i], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_CLEAR_BIT,
                                 VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                                 VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
        }
        if (!vk_upload_end(vk, cmd))
            return false;
        VkDescriptorBufferInfo ub = {buffer, 0, 208};
        VkDescriptorImageInfo im[2] = {{sampler, view[0], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
                                       {sampler, view[1], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}};
        VkWriteDescriptorSet w[3] = {};
        // Binding 0 takes the uniform buffer and bindings 1 and 2 take im[0] and im[1], hence the
        // i - 1 below.
        for (uint32_t i = 0; i < 3; i++) {
            w[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            w[i].dstSet = set;
            w[i].dstBinding = i;
            w[i].descriptorCount = 1;
            w[i].descriptorType = i == 0 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
            if (i == 0)
                w[i].pBufferInfo = &ub;
            else
                w[i].pImageInfo = &im[i - 1];
        }
        vkUpdateDescriptorSets(vk->device, 3, w, 0, nullptr);
        return true;
    }
    ~weather_map_t()
    {
        // Submitted work may still refer to these objects, so the device must be idle first. Each
        // view goes before its image, and the descriptor set has no call of its own because
        // destroying the pool frees it.
        vkDeviceWaitIdle(vk->device);
        for (int i = 0; i < 2; i++) {
            if (view[i])
                vkDestroyImageView(vk->device, view[i], nullptr);
            if (image[i])
                vk_alloc_image_destroy(vk->allocator, image[i], image_alloc[i]);
        }
        if (buffer)
            vk_alloc_buffer_destroy(vk->allocator, buffer, buffer_alloc);
        if (sampler)
            vkDestroySampler(vk->device, sampler, nullptr);
        if (pool)
            vkDestroyDescriptorPool(vk->device, pool, nullptr);
        if (layout)
            vkDestroyDescriptorSetLayout(vk->device, layout, nullptr);
    }
};

// Inside an open rendering: a rectangle of colour and depth, as geometry would leave it.
void paint(VkCommandBuffer cmd, int32_t x, int32_t y, uint32_t w, uint32_t h, float r, float g, float b, float depth)
{
    // vkCmdClearAttachments needs no pipeline and does no depth test: it writes the rectangle in
    // every covered sample of both attachments. The rendering must therefore be open with a colour
    // and a depth attachment, and a later paint overwrites an earlier one whatever its depth.
    VkClearAttachment clears[2] = {};
    clears[0].aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    clears[0].clearValue.color = {{r, g, b, 1.0f}};
    clears[1].aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
    clears[1].clearValue.depthStencil.depth = depth;
    VkClearRect rect = {{{x, y}, {w, h}}, 0, 1};
    vkCmdClearAttachments(cmd, 2, clears, 1, &rect);
}

// Stage and access masks for handing the depth image between the passes: k_frag and k_sampled
// describe a shader reading it, k_tests and k_depth_rw the depth tests using it again as an
// attachment.
const uint64_t k_frag = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
const uint64_t k_sampled = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
const uint64_t k_tests = VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
const uint64_t k_depth_rw =
    VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;

// The parameter is the sample count. Each test calls start() first and creates its own objects as
// locals, and TearDown() then undoes the session and fails the test if the validation layer
// reported an error in between.
class SkyEffectsDevice : public testing::TestWithParam<int> {
protected:
    device_layer_mark_t layer_mark;
    graphics_t *graphics = nullptr;
    vk_context_t *vk = nullptr;
    r_bloom_t *bloom = nullptr;
    // Becomes true only if the session began. If start() stops earlier, TearDown() skips
    // r_session_end() and shuts down the rest.
    bool started = false;
    temp_dir_t extra_assets;

    void start(int samples)
    {
        ASSERT_NE(assets_init(), nullptr);
        ASSERT_TRUE(assets_folder_load(MAPLORN_BASE_CLIENT_ASSETS_DIR));
        ASSERT_TRUE(assets_folder_load(MAPLORN_BASE_ASSETS_DIR));
        // Three more cloud shaders and a sun-shaft medium of their own.
        std::string clouds = test_read_file(MAPLORN_BASE_ASSETS_DIR "/base/shaders/clouds.frag");
        // All four files hold the same source but have keys of their own, such as
        // base:shaders/test/one. The shader cache goes by key, so they count as four different
        // shaders. They must be written before the folder is loaded below.
        for (const char *name : {"one", "two", "three", "four"})
            extra_assets.write(std::string("base/shaders/test/") + name + ".frag", clouds);
        ASSERT_TRUE(assets_folder_load(extra_assets.path().c_str()));
        events_flush();
        ASSERT_NE(locale_init(), nullptr);
        ASSERT_NE(registries_init(), nullptr);
        events_flush();
        graphics_config_register();
        config_string_set("graphics.resolution", "640x360");
        config_bool_set("graphics.fullscreen", false);
        // The settings have to be in place before graphics_init() below, which creates the window
        // and device from them. This is where the test parameter takes effect.
        config_int_set("graphics.msaa", samples);
        // Marked before graphics_init(), so that validation messages raised while the device is
        // being created count as well.
        layer_mark.start(device_env);
        graphics = graphics_init();
        ASSERT_NE(graphics, nullptr);
        vk = graphics_vk_get(graphics);
        ASSERT_NE(vk, nullptr);
        ASSERT_TRUE(renderer_init(graphics));
        dimension_config_set(0, "{}");
        // The log of the session start is kept so that a failure here shows its reason in the
        // assertion message.
        std::string log = log_during([&] { started = r_session_begin(); });
        ASSERT_TRUE(started) << log;
        // Borrowed from the scene that the session has just set up, so it is valid only until
        // r_session_end() and the tests never destroy it.
        bloom = g_r_scene.bloom;
        ASSERT_NE(bloom, nullptr);
        ASSERT_TRUE(r_bloom_ensure(bloom, vk));
    }
    void TearDown() override
    {
        // The shutdown runs against the order of start(): the session uses the renderer, which
        // uses the registries and assets.
        if (started)
            r_session_end();
        renderer_shutdown();
        dimension_config_set(0, nullptr);
        registries_shutdown(registries_instance_get());
        locale_shutdown(locale_instance_get());
        assets_shutdown(assets_get());
        // Read after everything is shut down, so errors about objects destroyed too early or not
        // at all are caught too.
        std::string layer = layer_mark.since(device_env);
        EXPECT_EQ(layer.find("Validation Error"), std::string::npos) << layer;
    }
    // Index of the frame in flight, which picks the scene targets, the mapped frame block and the
    // descriptor set that belong together.
    uint32_t frame() const { return vk->frame_index % VK_FRAMES_IN_FLIGHT; }

    // Camera-relative view-projection of a camera at y 64 with the given look.
    void view(float yaw, float pitch, float vp[16], float inverse[16])
    {
        r_camera_t cam = {};
        cam.x = 0.0f, cam.y = 64.0f, cam.z = 0.0f;
        r_camera_look_set(&cam, yaw, pitch);
        r_mat4_t m;
        // The far distance of 2048 is the same one that looking_up() puts in far_plane. Keep the
        // two equal, as the matrix and the planes describe one projection.
        r_camera_view_proj_rel(&cam, (float)vk->width / (float)vk->height, 70.0f, 2048.0f, &m);
        memcpy(vp, m.m, sizeof m.m);
        ASSERT_TRUE(mat4_inverse(vp, inverse));
    }

    // A split scene (black sky, a red block near the camera at the bottom
    // middle) with clouds between its halves; the resolved colour read back.
    // Returns what r_clouds_render said.
    bool cloudy_frame(r_clouds_t *clouds, VkDescriptorSet map_set, r_cloud_params_t params, int32_t quality,
                      readback_t *out)
    {
        // The order matters: the first half writes depth, the barrier makes that depth readable,
        // the clouds test themselves against it, the second barrier returns it to attachment use,
        // and only then may the second half open. The viewport is set anew after the clouds
        // because their pass may have changed it for its smaller targets.
        const uint32_t w = vk->width, h = vk->height;
        VkCommandBuffer cmd = vk_upload_begin(vk);
        EXPECT_NE(cmd, VK_NULL_HANDLE);
        r_post_viewport_set(cmd, w, h);
        // The last two arguments mark the half: 0, 1 opens the first with another to follow, and
        // 1, 0 below opens the second and last. The sun-shaft test passes 0, 0 for a scene in one
        // piece.
        r_bloom_scene_begin(bloom, vk, cmd, 0, 1);
        // At 640 x 360 the block covers x 300 to 340 and y 300 to 340, so the test's probe at (w /
        // 2, h - 40), which is (320, 320), hits its centre.
        paint(cmd, (int32_t)w / 2 - 20, (int32_t)h - 60, 40, 40, 1.0f, 0.0f, 0.0f, 0.3f);
        r_bloom_scene_end(bloom, vk, cmd);
        r_scene_targets_t scene;
        r_bloom_scene_get(bloom, frame(), &scene);
        r_post_depth_barrier(cmd, scene.depth_image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                             VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                             VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, k_frag, k_sampled);
        bool drawn = r_clouds_render(clouds, vk, cmd, &scene, map_set, &params, quality);
        r_post_depth_barrier(cmd, scene.depth_image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                             VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, k_frag, k_sampled, k_tests, k_depth_rw);
        // The second half draws nothing, yet it has to be there: with four samples its end
        // completes the resolve, and clouds that had not reached the right image would be lost at
        // that point.
        r_bloom_scene_begin(bloom, vk, cmd, 1, 0);
        r_post_viewport_set(cmd, w, h);
        r_bloom_scene_end(bloom, vk, cmd);
        // Tests that only look at the state of the pass give a null out and skip the copy.
        if (out)
            out->copy(cmd, scene.color_image);
        // Callers read the mapped pixels as soon as this function returns, so the copy has to be
        // finished by the time vk_upload_end() comes back.
        EXPECT_TRUE(vk_upload_end(vk, cmd));
        return drawn;
    }

    // Parameters for a camera at y 64 pitched up by 0.9 with the sun straight overhead. The shader
    // stays null, which selects the default, and no_history stays 0, so consecutive frame numbers
    // allow the history to be reused.
    r_cloud_params_t looking_up(uint32_t frame_number)
    {
        r_cloud_params_t p = {};
        float vp[16];
        view(0.0f, 0.9f, vp, p.inverse_view_proj);
        p.camera[1] = 64.0f;
        p.sun_direction[1] = 1.0f;
        p.twilight = 1.0f;
        p.sun_color[0] = p.sun_color[1] = p.sun_color[2] = 1.0f;
        p.cloud_color[0] = p.cloud_color[1] = p.cloud_color[2] = 1.0f;
        p.near_plane = 0.1f;
        p.far_plane = 2048.0f;
        p.frame = frame_number;
        return p;
    }
};

TEST_P(SkyEffectsDevice, CloudsSurviveTheResolveAndStayOffNearGeometry)
{
    start(GetParam());
    // Declared before the cloud object, which is built on its layout; the explicit
    // r_clouds_destroy() at the end of each test runs before this destructor.
    weather_map_t map{vk};
    ASSERT_TRUE(map.make());
    r_clouds_t *clouds = nullptr;
    std::string log = log_during([&] { clouds = r_clouds_create(vk, map.layout); });
    ASSERT_NE(clouds, nullptr) << log;
    const uint32_t w = vk->width, h = vk->height;
    readback_t plain{vk}, cloudy{vk};
    ASSERT_TRUE(plain.make(w, h));
    ASSERT_TRUE(cloudy.make(w, h));
    r_cloud_params_t clear_sky = looking_up(1);
    map.block[28] = 0.0f; // no cover: nothing to see
    // Zero cover still returns true: the result says that the pass ran, not that any cloud is
    // visible.
    EXPECT_TRUE(cloudy_frame(clouds, map.set, clear_sky, 1, &plain));
    map.block[28] = 1.0f;
    // Frame 2 follows frame 1 from the same place, so it meets the conditions for reusing the
    // history left by the clear sky. The clouds must show clearly in spite of that.
    EXPECT_TRUE(cloudy_frame(clouds, map.set, looking_up(2), 1, &cloudy));

    // Overcast overhead: the sky turns white-grey over the whole upper frame,
    // and the clear sky left it black.
    EXPECT_EQ(plain.mean(0, 0, w, h / 2), 0.0);
    // On the scale of 0 to 765 this asks for an average of about 67 per channel, and the single
    // pixel below for about 100.
    EXPECT_GT(cloudy.mean(0, 0, w, h / 2), 200.0);
    EXPECT_GT(cloudy.sum(w / 2, h / 4), 300);
    // The block in front of the clouds keeps its colour.
    EXPECT_EQ(cloudy.red(w / 2, h - 40), 255);
    // Red alone is already 255, so a sum of 255 proves that green and blue are 0 and that no cloud
    // colour was mixed in.
    EXPECT_EQ(cloudy.sum(w / 2, h - 40), 255);
    // Quality 1 marches at a quarter of each side, rounded up: 640 x 360 gives 160 x 90.
    EXPECT_EQ(clouds->march_width, (w + 3) / 4);
    EXPECT_EQ(clouds->march_height, (h + 3) / 4);
    r_clouds_destroy(vk, clouds);
}

TEST_P(SkyEffectsDevice, CloudTargetsFollowTheQualityAndHistoryFlips)
{
    start(GetParam());
    weather_map_t map{vk};
    ASSERT_TRUE(map.make());
    r_clouds_t *clouds = r_clouds_create(vk, map.layout);
    ASSERT_NE(clouds, nullptr);
    const uint32_t w = vk->width, h = vk->height;
    // The builds column is cumulative. Only a new divisor rebuilds the targets: 0 to 1 keeps 4, 1
    // to 2 changes it to 2 for the second build, 2 to 3 keeps it, and going back to 1 builds a
    // third time because the old targets aren't kept.
    struct {
        int32_t quality;
        uint32_t divisor, builds;
    } const steps[] = {{0, 4, 1}, {1, 4, 1}, {2, 2, 2}, {3, 2, 2}, {1, 4, 3}};
    uint32_t frame_number = 10;
    for (const auto &s : steps) {
        SCOPED_TRACE(s.quality);
        const uint32_t slot = clouds->history_slot;
        EXPECT_TRUE(cloudy_frame(clouds, map.set, looking_up(frame_number++), s.quality, nullptr));
        EXPECT_EQ(clouds->divisor, s.divisor);
        EXPECT_EQ(clouds->march_width, r_clouds_target_side(w, s.divisor));
        EXPECT_EQ(clouds->march_height, r_clouds_target_side(h, s.divisor));
        EXPECT_EQ(clouds->target_builds, s.builds);
        // The slot toggles between 0 and 1 on each drawn frame, including those that rebuild the
        // targets, so the result of one frame becomes the history of the next.
        EXPECT_EQ(clouds->history_slot, slot ^ 1u);
        EXPECT_TRUE(clouds->history_valid);
        // The number was already incremented in the call above, hence the minus 1.
        EXPECT_EQ(clouds->last_frame, frame_number - 1);
    }
    r_clouds_destroy(vk, clouds);
}

TEST_P(SkyEffectsDevice, BrokenAndFifthCloudShadersDrawNothing)
{
    start(GetParam());
    weather_map_t map{vk};
    ASSERT_TRUE(map.make());
    r_clouds_t *clouds = r_clouds_create(vk, map.layout);
    ASSERT_NE(clouds, nullptr);
    r_cloud_params_t p = looking_up(1);
    p.shader = "base:shaders/test/absent";
    std::string log = log_during([&] {
        // The same missing shader is asked for twice, and the single message expected below shows
        // that the failure is remembered rather than tried again.
        EXPECT_FALSE(cloudy_frame(clouds, map.set, p, 1, nullptr));
        EXPECT_FALSE(cloudy_frame(clouds, map.set, p, 1, nullptr));
    });
    EXPECT_EQ(count_of(log, "Cloud shader 'base:shaders/test/absent' unavailable"), 1u) << log;
    // Three more keys fill the cache of four; a fifth good shader is refused quietly.
    for (const char *key : {"base:shaders/test/one", "base:shaders/test/two", "base:shaders/test/three"}) {
        p.shader = key;
        EXPECT_TRUE(cloudy_frame(clouds, map.set, p, 1, nullptr)) << key;
    }
    p.shader = "base:shaders/test/four";
    log = log_during([&] { EXPECT_FALSE(cloudy_frame(clouds, map.set, p, 1, nullptr)); });
    EXPECT_EQ(count_of(log, "unavailable"), 0u) << log;
    // The failed key holds a place as well: absent, one, two and three make four.
    EXPECT_EQ(clouds->cache_count, 4u);
    // Every draw so far named a shader, so the default never got a place in the cache and is
    // turned away like any other new key.
    p.shader = nullptr; // the default is a fifth key too
    EXPECT_FALSE(cloudy_frame(clouds, map.set, p, 1, nullptr));
    r_clouds_destroy(vk, clouds);
}

TEST_P(SkyEffectsDevice, SunShaftsBrightenTheAirTowardsTheSunWhileItIsUp)
{
    start(GetParam());
    r_shafts_t *shafts = g_r_scene.volumetric;
    ASSERT_NE(shafts, nullptr);
    const uint32_t w = vk->width, h = vk->height;
    float vp[16], inverse[16];
    view(0.0f, 0.35f, vp, inverse);
    r_camera_t cam = {};
    // The sun is put exactly where the camera looks, so it stands at the centre of the picture,
    // which is where the brightness is measured below.
    r_camera_look_set(&cam, 0.0f, 0.35f);
    float sun[3];
    r_camera_direction(&cam, sun);
    r_frame_block_t block = {};
    block.camera_position[1] = 64.0f;
    block.sun_color[0] = block.sun_color[1] = block.sun_color[2] = 1.0f;
    ASSERT_NE(r_frame_block_mapped_get(frame()), nullptr);
    // The shaft pass reads the camera position and sun colour through the descriptor set of the
    // same frame slot, so the block has to be written for frame() before the pass is submitted.
    memcpy(r_frame_block_mapped_get(frame()), &block, sizeof block);
    r_volumetric_params_t params = {};
    params.color[0] = params.color[1] = params.color[2] = 1.0f;
    params.density = 1.0f, params.anisotropy = 0.8f, params.distance = 96.0f, params.intensity = 1.0f;
    params.user_intensity = 1.0f, params.horizon = 1.0f, params.horizon_lobe = 1.0f, params.aureole = 1.0f;

    auto frame_with = [&](float daylight, int32_t quality, readback_t *out) {
        VkCommandBuffer cmd = vk_upload_begin(vk);
        EXPECT_NE(cmd, VK_NULL_HANDLE);
        r_post_viewport_set(cmd, w, h);
        r_bloom_scene_begin(bloom, vk, cmd, 0, 0);
        // A black strip over the bottom 40 rows stands in for near ground. Being black like the
        // sky, it adds no light of its own, so whatever is measured there comes from the shafts.
        paint(cmd, 0, (int32_t)h - 40, w, 40, 0.0f, 0.0f, 0.0f, 0.5f);
        r_bloom_scene_end(bloom, vk, cmd);
        r_scene_targets_t scene;
        r_bloom_scene_get(bloom, frame(), &scene);
        r_post_depth_barrier(cmd, scene.depth_image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                             VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                             VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, k_frag, k_sampled);
        bool added = r_volumetric_render(shafts, vk, cmd, &scene, r_frame_desc_set_get(frame()), vp, sun, daylight,
                                         0.0f, &params, quality);
        // Both branches expect the colour image as an attachment, whether or not the pass added
        // anything. Without a copy, the barrier keeps the layout and only orders this frame's
        // colour writes before those of the next.
        if (out)
            out->copy(cmd, scene.color_image);
        else
            r_post_color_barrier(cmd, scene.color_image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                 VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                 VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                                 VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                                 VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                                 VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
        EXPECT_TRUE(vk_upload_end(vk, cmd));
        return added;
    };

    readback_t lit{vk}, night{vk};
    ASSERT_TRUE(lit.make(w, h));
    ASSERT_TRUE(night.make(w, h));
    EXPECT_TRUE(frame_with(1.0f, 1, &lit));
    // At 640 x 360 the quarter size is 160 x 90; the sides divide evenly, so rounding plays no
    // part here.
    EXPECT_EQ(shafts->shaft_width, w / 4);
    EXPECT_EQ(shafts->shaft_height, h / 4);
    // Towards the sun the air glows; far from it much less; the near ground
    // (a short march) gathers the least.
    const double centre = lit.mean(w / 2 - 8, h / 2 - 8, w / 2 + 8, h / 2 + 8);
    const double corner = lit.mean(0, 0, 16, 16);
    EXPECT_GT(centre, 30.0);
    EXPECT_GT(centre, 2.0 * corner);
    // Rows h - 20 to h - 4 lie wholly inside the painted strip, so no sky pixel enters this mean.
    EXPECT_LT(lit.mean(w / 2 - 8, h - 20, w / 2 + 8, h - 4), centre / 4.0);
    // The sun at or below the horizon adds nothing.
    EXPECT_FALSE(frame_with(0.0f, 1, &night));
    // Sky and ground are both black, so an exact 0 over the whole frame proves that the refused
    // pass left the colour untouched.
    EXPECT_EQ(night.mean(0, 0, w, h), 0.0);

    // 1 -> 2 rebuilds the targets, 2 -> 3 keeps them.
    uint32_t builds = shafts->target_builds;
    // Quality 1 used divisor 4 and quality 2 uses 2, which forces one new build; quality 3 also
    // uses 2 and only changes the steps and blur.
    EXPECT_TRUE(frame_with(1.0f, 2, nullptr));
    EXPECT_EQ(shafts->target_builds, builds + 1);
    EXPECT_EQ(shafts->shaft_width, w / 2);
    EXPECT_TRUE(frame_with(1.0f, 3, nullptr));
    EXPECT_EQ(shafts->target_builds, builds + 1);

    // A medium shader that fails is reported once and then skipped.
    params.shader = "base:shaders/test/absent";
    std::string log = log_during([&] {
        EXPECT_FALSE(frame_with(1.0f, 3, nullptr));
        EXPECT_FALSE(frame_with(1.0f, 3, nullptr));
    });
    EXPECT_EQ(count_of(log, "Volumetric shader 'base:shaders/test/absent' unavailable"), 1u) << log;
    // A march shorter than a block adds nothing.
    params.shader = nullptr;
    // The shader is back to the default and the sun is up, so the short distance is the only
    // reason left for the refusal.
    params.distance = 0.5f;
    EXPECT_FALSE(frame_with(1.0f, 3, nullptr));
}

// Runs each test once with one sample and once with four; the names end in x1 and x4, so one
// variant can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Samples, SkyEffectsDevice, testing::Values(1, 4),
                         [](const testing::TestParamInfo<int> &info) {
                             return "x" + std::to_string(info.param);
                         });

} // namespace
