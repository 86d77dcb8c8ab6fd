// Weather passes and celestial bodies with the shipped shaders on lavapipe,
// under the Khronos validation layer: the map resources build, upload and
// free quietly; rain leaves streaks that move with the clock and none when
// too light; a bolt rises where the strike is and is gone at the end of its
// life; the polar sky pass shows only at night; the overworld's sun and moon
// sit where the sky's sun path puts them. Every test ends by checking that
// the layer reported no error.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client/graphics/graphics.h"
#include "client/graphics/vk_alloc.h"
#include "client/graphics/vk_context.h"
#include "client/graphics/vk_frame.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "render/world/camera.h"
#include "render/world/msaa.h"
#include "render/world/r_celestials.h"
#include "render/world/r_post.h"
#include "render/world/r_shader.h"
#include "render/world/r_weather.h"
#include "render/world/renderer.h"
#include "tests/support/log_capture.h" // count_of
#include "tests/render/world/device_shared.h"
#include "tests/support/vk_device_env.h"
#include "tests/support/world_content_fixture.h"

// Renders weather effects and celestial bodies into a 160x90 target and judges the pictures by how
// many pixels differ from black and how bright chosen columns or points are. SetUp loads the asset
// folders, then starts the shader system and graphics, and fills vk. The drawing tests wrap a draw
// call in a small lambda and hand it to shot(), which makes the targets, records, waits for the
// upload and returns a picture_t that no longer depends on the device. TearDown releases the setup
// in reverse and then checks the layer's log.
extern "C" const char *__lsan_default_suppressions()
{
    // LeakSanitizer finds this function by name and drops leaks whose stack matches a pattern,
    // here the driver, windowing and layer libraries.
    return "leak:libvulkan_lvp.so\nleak:libLLVM\nleak:libX11.so\nleak:libxcb\nleak:libdbus-1.so\n"
           "leak:libVkLayer_khronos_validation.so\n";
}

namespace {

// The environments are set up in the order they are added here and torn down in reverse.
testing::Environment *const engine_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// Kept as the derived type because the fixture reads logged() and the layer mark from it;
// shared_env below takes the pointer, so it has to come later.
vk_device_env_t *const device_env =
    (vk_device_env_t *)testing::AddGlobalTestEnvironment(new vk_device_env_t(640, 360));
testing::Environment *const shared_env = testing::AddGlobalTestEnvironment(new device_shared_env_t(device_env));

const std::string k_source = MAPLORN_SOURCE_DIR;
// The size is 16:9, matching the aspect ratio most draws below are given. It is independent of the
// 640x360 resolution set for graphics, since shot() draws into targets of its own.
constexpr uint32_t k_w = 160, k_h = 90;

// A picture of k_w x k_h pixels as {r, g, b}, rows from the top.
struct picture_t {
    std::vector<int> rgb;
    // Pixel (80, 45) starts at 3 * (45 * 160 + 80) = 21840. x and y must lie inside the picture,
    // and the pointer is good only while the picture lives and its vector is unchanged.
    const int *at(uint32_t x, uint32_t y) const { return &rgb[3 * ((size_t)y * k_w + x)]; }
    // Pixels brighter than the black clear by more than `by` in a channel.
    uint32_t changed(int by = 8) const
    {
        // The comparison is strict: with by = 8 a channel of 8 still counts as black, and with by
        // = 0 a single channel of 1 is enough. Tests that expect nothing drawn pass 0 for that
        // reason.
        uint32_t n = 0;
        for (uint32_t i = 0; i < k_w * k_h; i++)
            if (rgb[3 * i] > by || rgb[3 * i + 1] > by || rgb[3 * i + 2] > by)
                n++;
        return n;
    }
    // Gives the largest r + g + b, from 0 to 765, over full-height columns x0 up to but not
    // including x1. An empty range gives 0.
    int brightest(uint32_t x0, uint32_t x1) const
    {
        int best = 0;
        for (uint32_t y = 0; y < k_h; y++)
            for (uint32_t x = x0; x < x1; x++)
                best = std::max(best, at(x, y)[0] + at(x, y)[1] + at(x, y)[2]);
        return best;
    }
};

class WeatherDevice : public testing::Test {
protected:
    device_layer_mark_t layer_mark;
    vk_context_t *vk = nullptr;

    // Runs fn and returns the log text written meanwhile, so that earlier tests' messages do not
    // count.
    template <typename F> static std::string logged_during(F fn)
    {
        size_t before = device_env->logged().size();
        fn();
        return device_env->logged().substr(before);
    }
    // A failed ASSERT here makes googletest skip the test body, so tests can use vk without
    // checking it; TearDown still runs. Assets are loaded before the shader system starts, because
    // the shaders come from those folders.
    void SetUp() override
    {
        ASSERT_NE(assets_init(), nullptr);
        ASSERT_TRUE(assets_folder_load(MAPLORN_BASE_CLIENT_ASSETS_DIR));
        ASSERT_TRUE(assets_folder_load(MAPLORN_BASE_ASSETS_DIR));
        events_flush();
        r_shader_system_init();
        graphics_config_register();
        config_string_set("graphics.resolution", "640x360");
        config_bool_set("graphics.fullscreen", false);
        // Set before graphics_init so that errors from bringing the device up fall inside the
        // checked part of the log.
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
        // Assets go after the shader system, the reverse of SetUp. The layer's log is read below
        // once both are down, so their messages are included.
        assets_shutdown(assets_get());
        std::string layer_log = layer_mark.since(device_env);
        EXPECT_EQ(layer_log.find("Validation Error"), std::string::npos) << layer_log;
    }

    // Clears a colour target (and a depth target at 1 when with_depth) and
    // reads back what draw recorded into it.
    picture_t shot(bool with_depth, const std::function<void(VkCommandBuffer)> &draw)
    {
        // The handles start out null so that the cleanup at the end can pass over the depth target
        // when none was made.
        VkImage color = VK_NULL_HANDLE, depth = VK_NULL_HANDLE;
        VkImageView color_view = VK_NULL_HANDLE, depth_view = VK_NULL_HANDLE;
        vk_allocation_t *color_alloc = nullptr, *depth_alloc = nullptr, *readback_alloc = nullptr;
        // The target is drawn into and later copied from, so it needs the transfer source usage
        // besides the attachment one.
        EXPECT_TRUE(r_post_image_create(vk, k_w, k_h, vk->color_format,
                                        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                                        VK_IMAGE_ASPECT_COLOR_BIT, 1, &color, &color_view, &color_alloc));
        if (with_depth)
            EXPECT_TRUE(r_post_image_create(vk, k_w, k_h, vk->depth_format,
                                            VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, VK_IMAGE_ASPECT_DEPTH_BIT, 1,
                                            &depth, &depth_view, &depth_alloc));
        VkBufferCreateInfo bi = {};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        // Four bytes a pixel, 160 * 90 * 4 = 57600 in all. The colour format therefore has to be a
        // four-byte one, as the reading loop below assumes too.
        bi.size = (VkDeviceSize)k_w * k_h * 4;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        const vk_alloc_request_t request = {VK_ALLOC_MAPPED | VK_ALLOC_HOST_RANDOM, nullptr};
        VkBuffer readback = VK_NULL_HANDLE;
        void *mapped = nullptr;
        EXPECT_TRUE(vk_alloc_buffer_create(vk->allocator, &bi, &request, &readback, &readback_alloc, &mapped));

        VkCommandBuffer cmd = vk_upload_begin(vk);
        EXPECT_NE(cmd, VK_NULL_HANDLE);
        // Starting from the undefined layout discards the old contents, which is fine because the
        // rendering clears the image when it begins.
        r_post_color_barrier(cmd, color, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                             VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                             VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
        // Depth may be tested and written in the early or the late fragment test stage, so the
        // barrier has to cover both.
        if (with_depth)
            r_post_depth_barrier(cmd, depth, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                                 VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0,
                                 VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
                                     VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                                 VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                                     VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
        // Device formats differ in byte order; this decides whether the first and third bytes are
        // swapped on reading.
        bool bgr = vk->color_format == VK_FORMAT_B8G8R8A8_UNORM || vk->color_format == VK_FORMAT_B8G8R8A8_SRGB;
        VkRenderingAttachmentInfo ca = {};
        ca.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
        ca.imageView = color_view;
        ca.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        ca.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        ca.clearValue.color = {{0.0f, 0.0f, 0.0f, 1.0f}}; // black whatever the format's encoding
        // The copy keeps the structure type and the clear on load. The clear value is a union, so
        // setting depthStencil replaces the colour copied with it, and depth need not be stored
        // because nobody reads it afterwards.
        VkRenderingAttachmentInfo da = ca;
        da.imageView = depth_view;
        da.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
        da.storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        da.clearValue.depthStencil = {1.0f, 0};
        VkRenderingInfo ri = {};
        ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
        ri.renderArea = {{0, 0}, {k_w, k_h}};
        ri.layerCount = 1;
        ri.colorAttachmentCount = 1;
        ri.pColorAttachments = &ca;
        // Pipelines must agree with the rendering on whether there is a depth attachment, so
        // callers choose with_depth to suit the pass they draw.
        ri.pDepthAttachment = with_depth ? &da : nullptr;
        vkCmdBeginRendering(cmd, &ri);
        r_post_viewport_set(cmd, k_w, k_h);
        // The callback runs inside the open rendering with the viewport already set. It may record
        // draws, but copies are not allowed at this point.
        draw(cmd);
        vkCmdEndRendering(cmd);
        // Makes the finished colour writes visible to the copy and moves the image to the layout
        // the copy names.
        r_post_color_barrier(cmd, color, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                             VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                             VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
        // Row length and image height stay 0, which means tightly packed rows, so the loop below
        // can walk the buffer without skipping padding.
        VkBufferImageCopy region = {};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {k_w, k_h, 1};
        vkCmdCopyImageToBuffer(cmd, color, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback, 1, &region);
        EXPECT_TRUE(vk_upload_end(vk, cmd));
        // Host caches may hold old bytes if the memory is not coherent. The order matters: the
        // upload must have ended, then the range is invalidated, and only then is mapped read.
        vk_alloc_invalidate(vk->allocator, readback_alloc);
        picture_t out;
        const uint8_t *p = (const uint8_t *)mapped;
        // Pixels are copied out as r, g, b and alpha is dropped. This has to be done before the
        // buffer is destroyed, since mapped points into its memory.
        for (uint32_t i = 0; i < k_w * k_h; i++, p += 4) {
            out.rgb.push_back(bgr ? p[2] : p[0]);
            out.rgb.push_back(p[1]);
            out.rgb.push_back(bgr ? p[0] : p[2]);
        }
        vk_alloc_buffer_destroy(vk->allocator, readback, readback_alloc);
        // A view is destroyed before the image it refers to. Without depth the second entry holds
        // null handles and does nothing.
        for (auto [view, image, alloc] : {std::tuple{color_view, color, color_alloc},
                                          std::tuple{depth_view, depth, depth_alloc}}) {
            if (view)
                vkDestroyImageView(vk->device, view, nullptr);
            if (image)
                vk_alloc_image_destroy(vk->allocator, image, alloc);
        }
        return out;
    }
};

// A camera looking along dir.
r_camera_t camera_towards(const float dir[3])
{
    r_camera_t cam{};
    // A direction of (0, 0, -1) gives yaw 0 and pitch 0. dir should be about unit length: asin
    // takes y as the sine of the pitch and gives NaN beyond 1 or -1.
    r_camera_look_set(&cam, std::atan2(dir[0], -dir[2]), std::asin(dir[1]));
    return cam;
}

// The sky's sun path at a share of the day.
void sun_path(float f, float out[3])
{
    // A share of 0 points along +x at the horizon, 0.25 is the highest point, 0.5 the other
    // horizon and 0.75 the lowest. The constant z of 0.25 tilts the path, so directions half a day
    // apart are not exact opposites.
    float a = f * 6.2831855f;
    float v[3] = {std::cos(a), std::sin(a), 0.25f};
    float l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    for (int i = 0; i < 3; i++)
        out[i] = v[i] / l;
}

} // namespace

// Follows the resources through their life without drawing: the initial values, three uploads over
// two frame slots, then what the mapped memory holds, and last the null arguments.
TEST_F(WeatherDevice, MapResourcesBuildUploadAndFreeQuietly)
{
    r_weather_t *w = nullptr;
    std::string log = logged_during([&] { w = r_weather_create(vk); });
    ASSERT_NE(w, nullptr) << log;
    EXPECT_TRUE(w->ready);
    EXPECT_NE(r_weather_map_set_layout(w), VK_NULL_HANDLE);
    EXPECT_NE(r_weather_map_set(w, 0), VK_NULL_HANDLE);
    // The two frame slots must have sets of their own, so that writing one frame does not touch
    // the other.
    EXPECT_NE(r_weather_map_set(w, 1), r_weather_map_set(w, 0));
    // A fresh block holds four idle strikes.
    for (const r_weather_frame_t &f : w->frames) {
        r_weather_params_t fresh;
        // Copied out of the mapped bytes into a real object, which avoids reading a struct through
        // a byte pointer.
        memcpy(&fresh, f.params_mapped, sizeof fresh);
        for (int k = 0; k < 4; k++) {
            EXPECT_FLOAT_EQ(fresh.strikes[k][2], 1.0f);
            EXPECT_FLOAT_EQ(fresh.strikes[k][3], 0.0f);
        }
        EXPECT_FLOAT_EQ(fresh.cell_size, 0.0f);
    }
    // 200 and 3.0 are easy to recognise in the staging memory checked further down.
    std::vector<uint8_t> rgba(R_WEATHER_RGBA_BYTES, 200);
    std::vector<float> texels(R_WEATHER_TEXEL_BYTES / 4, 3.0f);
    r_weather_params_t params{};
    params.cell_size = 64.0f;
    // Only frame 0 passes colour bytes. Frame 2 lands in the same slot with null for them, so it
    // must leave the 200s in place while it writes its texels.
    for (uint32_t frame = 0; frame < 3; frame++) {
        // The frame index picks the slot, so the test moves it by hand and puts it back to 0 after
        // the loop.
        vk->frame_index = frame;
        VkCommandBuffer cmd = vk_upload_begin(vk);
        ASSERT_NE(cmd, VK_NULL_HANDLE);
        r_weather_map_upload(w, vk, cmd, frame == 0 ? rgba.data() : nullptr, texels.data(), &params);
        ASSERT_TRUE(vk_upload_end(vk, cmd));
    }
    vk->frame_index = 0;
    // Frames 0 and 2 share a slot: its staging buffer holds both uploads.
    const r_weather_frame_t &f0 = w->frames[0];
    EXPECT_EQ(f0.staging_mapped[0], 200);
    float texel;
    // The texels follow the colour bytes in the same staging buffer, so the first one is at offset
    // R_WEATHER_RGBA_BYTES.
    memcpy(&texel, f0.staging_mapped + R_WEATHER_RGBA_BYTES, sizeof texel);
    EXPECT_FLOAT_EQ(texel, 3.0f);
    r_weather_params_t seen;
    memcpy(&seen, w->frames[1].params_mapped, sizeof seen);
    // The block started with a cell size of 0, so 64 shows that the upload in frame 1 reached its
    // own slot.
    EXPECT_FLOAT_EQ(seen.cell_size, 64.0f);
    r_weather_destroy(vk, w);
    r_weather_destroy(vk, nullptr);
    EXPECT_EQ(r_weather_map_set_layout(nullptr), VK_NULL_HANDLE);
    EXPECT_EQ(r_weather_map_set(nullptr, 0), VK_NULL_HANDLE);
}

// The same overlay is drawn three times, varying intensity and clock alone, so a difference
// between pictures comes from those two.
TEST_F(WeatherDevice, RainStreaksMoveWithTheClockAndLightRainDrawsNothing)
{
    r_weather_t *w = r_weather_create(vk);
    ASSERT_NE(w, nullptr);
    auto rain = [&](float intensity, float clock) {
        return shot(false, [&](VkCommandBuffer cmd) {
            r_weather_overlay_draw(w, vk, cmd, "base:shaders/weather/rain", 16.0f / 9.0f, 1.0f, intensity, clock,
                                   2.0f, 0.0f, 6.0f, 1);
        });
    };
    picture_t heavy = rain(1.0f, 3.0f), later = rain(1.0f, 3.4f), light = rain(0.005f, 3.0f);
    uint32_t all = k_w * k_h;
    // Of 14400 pixels, more than 288 and fewer than 7200 have to be lit: enough to see rain, too
    // few for an even film over the picture.
    EXPECT_GT(heavy.changed(), all / 50) << "no streaks";
    EXPECT_LT(heavy.changed(), all / 2) << "a veil, not streaks";
    EXPECT_NE(heavy.rgb, later.rgb);
    // Counted with a threshold of 0, so even one faintly lit pixel fails the test.
    EXPECT_EQ(light.changed(0), 0u);
    // Streaks are pale: they brighten what is under them.
    EXPECT_GT(heavy.brightest(0, k_w), 90);
    r_weather_destroy(vk, w);
}

TEST_F(WeatherDevice, BoltRisesAboveTheStrikeAndIsGoneAtTheEndOfItsLife)
{
    r_weather_t *w = r_weather_create(vk);
    ASSERT_NE(w, nullptr);
    // The view points straight ahead and slightly up, with a pitch of asin(0.25), about 14
    // degrees. The strike has x = 0 as well, so the bolt stands on the vertical centre line.
    const float ahead[3] = {0.0f, 0.25f, -1.0f};
    r_camera_t cam = camera_towards(ahead);
    const float strike[3] = {0.0f, -20.0f, -160.0f}, color[3] = {0.6f, 0.7f, 1.0f};
    auto bolt = [&](float age, uint32_t mode) {
        // Mode 1 is the form that tests depth, so it alone gets a depth target.
        return shot(mode == 1, [&](VkCommandBuffer cmd) {
            r_weather_lightning_draw(w, vk, cmd, &cam, 16.0f / 9.0f, 1.2f, 3000.0f, strike, age, color, 1.0f, 2.0f,
                                     0.37f, mode, 1);
        });
    };
    picture_t young = bolt(0.3f, 0), spent = bolt(1.0f, 0), tested = bolt(0.3f, 1);
    // The bolt stands in the middle columns; the edges only catch the flash.
    int middle = young.brightest(k_w / 2 - 16, k_w / 2 + 16);
    int edge = std::max(young.brightest(0, 20), young.brightest(k_w - 20, k_w));
    EXPECT_GT(middle, 600);
    EXPECT_LT(edge, 250);
    // An age of 1.0 is the end of the bolt's life, so the flash has to be gone along with it.
    EXPECT_EQ(spent.changed(0), 0u);
    // The depth-tested form draws over an empty (far) depth as well.
    EXPECT_GT(tested.brightest(k_w / 2 - 16, k_w / 2 + 16), 600);
    r_weather_destroy(vk, w);
}

// Two draws with the same unknown shader name must give one warning between them, so a failed load
// is not reported again each frame. p keeps the second picture.
TEST_F(WeatherDevice, AMissingEffectShaderWarnsOnceAndDrawsNothing)
{
    r_weather_t *w = r_weather_create(vk);
    ASSERT_NE(w, nullptr);
    picture_t p;
    std::string log = logged_during([&] {
        for (int i = 0; i < 2; i++)
            p = shot(false, [&](VkCommandBuffer cmd) {
                r_weather_overlay_draw(w, vk, cmd, "base:shaders/weather/hail", 1.5f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f,
                                       0.0f, 1);
            });
    });
    EXPECT_EQ(count_of(log, "Weather shader 'base:shaders/weather/hail.frag' missing/uncompilable"), 1u) << log;
    EXPECT_EQ(p.changed(0), 0u);
    r_weather_destroy(vk, w);
}

TEST_F(WeatherDevice, PolarSkyPassShowsAtNightOnly)
{
    r_weather_t *w = r_weather_create(vk);
    ASSERT_NE(w, nullptr);
    // Close to unit length, as camera_towards needs, and with y = 0.8 the view is about 53 degrees
    // above the horizon.
    const float up[3] = {0.3f, 0.8f, -0.52f};
    r_camera_t cam = camera_towards(up);
    cam.y = 80.0f;
    const float sun[3] = {1, 1, 0.85f}, cloud_color[3] = {1, 1, 1}, offset[2] = {0, 0}, cloud[3] = {0, 170, 0.55f};
    auto sky = [&](float twilight, float rain) {
        return shot(true, [&](VkCommandBuffer cmd) {
            r_weather_sky_pass_draw(w, vk, cmd, &cam, 16.0f / 9.0f, 1.2f, "base:shaders/climates/aurora", sun,
                                    twilight, cloud_color, offset, 40.0f, rain, cloud);
        });
    };
    // Night and day differ in twilight alone, night and rainy in rain alone, so each black picture
    // has one cause.
    picture_t night = sky(0.0f, 0.0f), day = sky(1.0f, 0.0f), rainy = sky(0.0f, 1.0f);
    // More than 720 of the 14400 pixels have to be lit.
    EXPECT_GT(night.changed(), k_w * k_h / 20);
    EXPECT_EQ(day.changed(0), 0u);
    EXPECT_EQ(rainy.changed(0), 0u);
    r_weather_destroy(vk, w);
}

namespace {

// The overworld's "celestials" array as shipped.
json_doc_t *overworld_celestials(const json_value_t **list)
{
    std::string text = test_read_file(std::string(MAPLORN_BASE_ASSETS_DIR) + "/base/world/dimensions/overworld.json");
    // The caller owns the document and deletes it. *list points into it, so it must not be used
    // after that.
    auto *doc = new json_doc_t;
    EXPECT_TRUE(json_parse(doc, text.c_str(), text.size(), nullptr, nullptr));
    *list = json_member(json_member(doc, "ambience"), "celestials");
    return doc;
}

} // namespace

TEST_F(WeatherDevice, SunAndMoonSitOnTheSkySunPath)
{
    const json_value_t *list = nullptr;
    json_doc_t *doc = overworld_celestials(&list);
    ASSERT_NE(list, nullptr);
    r_celestials_t *c = nullptr;
    std::string log = logged_during([&] { c = r_celestials_create(vk, list); });
    // The document goes before the first draw, so the celestials must not keep pointers into the
    // JSON they were made from.
    delete doc;
    ASSERT_NE(c, nullptr) << log;
    ASSERT_EQ(c->count, 2);
    EXPECT_NE(log.find("Loaded 2 celestial(s)"), std::string::npos) << log;

    float dir[3];
    // At 0.3 of the day the direction is about (-0.30, 0.92, 0.24), high in the sky; the camera is
    // turned to it.
    sun_path(0.3f, dir);
    r_camera_t cam = camera_towards(dir);
    // The lambda holds cam by reference, so pointing the camera elsewhere further down changes the
    // later pictures.
    auto sky = [&](float day_fraction, float dim) {
        float now[3];
        sun_path(day_fraction, now);
        // Twilight follows the sun's height: 1 at 0.3 of the day, when y is about 0.92, and 0 at
        // 0.8, when it is about -0.92.
        float twilight = now[1] > 0.0f ? 1.0f : 0.0f;
        return shot(true, [&](VkCommandBuffer cmd) {
            r_celestials_draw(c, cmd, &cam, 16.0f / 9.0f, 0.3f, 100.0f, day_fraction, twilight, 0, dim);
        });
    };
    // Mid-morning: the sun's face fills the middle and warms towards its rim.
    picture_t morning = sky(0.3f, 0.0f);
    // Points into morning's pixels, so that picture has to stay alive while middle is read.
    const int *middle = morning.at(k_w / 2, k_h / 2);
    EXPECT_GT(middle[0], 240);
    EXPECT_GT(middle[1], 240);
    EXPECT_GT(middle[2], 200);
    const int *corner = morning.at(4, 4);
    EXPECT_LT(corner[0] + corner[1] + corner[2], 200);
    // The moon runs half a day behind: in that same spot in the evening.
    picture_t evening = sky(0.8f, 0.0f);
    // At 0.8 of the day the moon stands where the sun was at 0.3, since 0.8 - 0.5 = 0.3, so the
    // unmoved camera finds it in the centre.
    middle = evening.at(k_w / 2, k_h / 2);
    EXPECT_GT(middle[2], middle[0] + 20) << "a pale blue moon";
    EXPECT_GT(middle[2], 120);
    // Looking the other way at noon shows neither.
    const float away[3] = {-dir[0], -dir[1], -dir[2]};
    cam = camera_towards(away);
    // Because of the path's tilt the moon is still about 28 degrees from this view direction,
    // outside the picture, so not one pixel may be lit.
    EXPECT_EQ(sky(0.3f, 0.0f).changed(0), 0u);
    // Full fog under the clouds hides the sun.
    cam = camera_towards(dir);
    EXPECT_EQ(sky(0.3f, 1.0f).changed(0), 0u);
    r_celestials_destroy(vk, c);
    r_celestials_destroy(vk, nullptr);
}

// The planet comes first in the list on purpose: its failure must neither end the loading nor
// leave a gap in the count.
TEST_F(WeatherDevice, ABodyWithoutItsShaderIsSkippedAndTheNextLoads)
{
    const char *text = R"([{"type": "planet", "shader": "base:shaders/celestials/planet.frag"},
                           {"type": "sun", "shader": "base:shaders/celestials/sun.frag"}])";
    json_doc_t doc;
    ASSERT_TRUE(json_parse(&doc, text, strlen(text), nullptr, nullptr));
    r_celestials_t *c = nullptr;
    // The root of this document is the array itself, so the document is passed where the test
    // above passes a member.
    std::string log = logged_during([&] { c = r_celestials_create(vk, &doc); });
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->count, 1);
    EXPECT_EQ(count_of(log, "Celestial 'planet' has no shader 'base:shaders/celestials/planet.frag', skipping"), 1u)
        << log;
    r_celestials_destroy(vk, c);
}
