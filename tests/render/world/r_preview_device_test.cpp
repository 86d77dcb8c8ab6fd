// Previews, items and remote players on lavapipe under the Khronos validation
// layer, in a render session built from the shipped assets plus a few test
// blocks and items: a preview shows its block in its texture's colour on a
// clear background and matches its golden, ten new pictures fill in over the
// calls that follow, an item whose model did not bake never renders, a
// season change resets every picture on the next frame, and items and remote
// players draw into a scene. Every test ends by checking that the layer
// reported no error.
#include <gtest/gtest.h>

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "client/graphics/graphics.h"
#include "client/graphics/vk_alloc.h"
#include "client/graphics/vk_context.h"
#include "client/graphics/vk_frame.h"
#include "client/session/client_players.h"
#include "client/world/items_mirror.h"
#include "content/blocks.h"
#include "content/items.h"
#include "content/registries.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/locale.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "render/mesh/model_tables.h"
#include "render/world/camera.h"
#include "render/world/r_frame.h"
#include "render/world/r_items.h"
#include "render/world/r_materials.h"
#include "render/world/r_pipeline.h"
#include "render/world/r_post.h"
#include "render/world/r_preview.h"
#include "render/world/r_remotes_list.h"
#include "render/world/r_session.h"
#include "render/world/r_textures_tint.h"
#include "render/world/renderer.h"
#include "tests/support/log_capture.h" // count_of
#include "tests/render/world/device_shared.h"
#include "tests/support/vk_device_env.h"
#include "tests/support/world_content_fixture.h"
#include "tests/support/xvfb_display.h"
#include "world/dimensions.h"

// LeakSanitizer looks this function up by its unmangled name, hence extern "C". Each line of the
// returned text drops leaks whose allocation stack passes through a matching module or function.
// Without it, memory kept by the Vulkan driver, LLVM, X11, D-Bus or the layer would fail the whole
// run after every test had passed.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libvulkan_lvp.so\nleak:libLLVM\nleak:libX11.so\nleak:libxcb\nleak:libdbus-1.so\n"
           "leak:libVkLayer_khronos_validation.so\n";
}

namespace {

// GoogleTest owns these environments, so nothing here may delete them. It sets them up in the
// order they are registered and tears them down in reverse, which makes the order of these three
// definitions matter.
testing::Environment *const engine_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// AddGlobalTestEnvironment returns the base type. The cast gets the real type back, because the
// fixture needs logged() and shared_env takes this pointer, so this must be defined first.
vk_device_env_t *const device_env =
    (vk_device_env_t *)testing::AddGlobalTestEnvironment(new vk_device_env_t(640, 360));
testing::Environment *const shared_env = testing::AddGlobalTestEnvironment(new device_shared_env_t(device_env));

// stb calls this with a piece of the encoded file. Appending instead of assigning keeps the result
// right however many pieces arrive.
void _png_append(void *context, void *data, int size)
{
    ((std::string *)context)->append((const char *)data, (size_t)size);
}

// Encodes a single-colour, fully opaque PNG in memory. The colour is 0xRRGGBB, so 0xff0000 gives
// the bytes 255, 0, 0, 255 for each pixel.
std::string png_of(int w, int h, uint32_t rgb)
{
    std::vector<uint8_t> pixels((size_t)w * h * 4);
    for (size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = (uint8_t)(rgb >> 16);
        pixels[i + 1] = (uint8_t)(rgb >> 8);
        pixels[i + 2] = (uint8_t)rgb;
        pixels[i + 3] = 255;
    }
    std::string out;
    stbi_write_png_to_func(_png_append, &out, w, h, 4, pixels.data(), w * 4);
    return out;
}

// Has to stay above two, the number of renders one budget window grants, or no picture would be
// left to fill in later.
const int k_preview_items = 10;

// An RGBA8 picture read back from the device.
struct picture_t {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
    // Rows are tightly packed from the top, four bytes a pixel, with no bounds check. In a
    // 128-wide picture (127, 127) starts at byte (127 * 128 + 127) * 4 = 65532, the last pixel.
    const uint8_t *at(uint32_t x, uint32_t y) const { return &rgba[((size_t)y * width + x) * 4]; }
};

// Builds assets, registries, graphics, renderer and a session afresh for each test, so ready
// counts start from zero and no test depends on the pictures of another.
class PreviewDevice : public testing::Test {
protected:
    // Marks where this test's layer output begins. It is started before graphics_init and read at
    // the end of TearDown, so messages from setup and shutdown count as well.
    device_layer_mark_t layer_mark;
    temp_dir_t extra;
    graphics_t *graphics = nullptr;
    vk_context_t *vk = nullptr;
    // Ids are assigned when the registries load, so these are valid only after registries_init in
    // SetUp. For items, 0 means the name was not found.
    uint16_t red_block = 0, bad_item = 0;
    uint16_t items[k_preview_items] = {};

    // Returns only what was logged while fn ran, by cutting the device log at its earlier length.
    // This relies on the log growing and never being trimmed in between.
    template <typename F> static std::string log_during(F fn)
    {
        size_t before = device_env->logged().size();
        fn();
        return device_env->logged().substr(before);
    }
    void SetUp() override
    {
        // The extra files must all be on disk before assets_folder_load reads the folder below.
        // Pure red lets the tests recognise the texture from channel ratios alone.
        extra.write("base/textures/blocks/preview_red.png", png_of(16, 16, 0xff0000));
        extra.write("base/blocks/preview_red.json", R"({"texture": "base:blocks/preview_red"})");
        // The ten items share a model and a texture but have separate ids, and pictures are kept
        // per id, so each one costs a render of its own.
        for (int i = 0; i < k_preview_items; i++)
            extra.write("base/items/preview_red_" + std::to_string(i) + ".json",
                        R"({"model": "base:models/items/cube", "texture": "base:blocks/preview_red"})");
        // The model named here does not exist. The item still registers and gets a nonzero id,
        // which separates a model that did not bake from an unknown item.
        extra.write("base/items/preview_unbaked.json", R"({"model": "base:models/items/absent"})");
        ASSERT_NE(assets_init(), nullptr);
        ASSERT_TRUE(assets_folder_load(MAPLORN_BASE_CLIENT_ASSETS_DIR));
        ASSERT_TRUE(assets_folder_load(MAPLORN_BASE_ASSETS_DIR));
        ASSERT_TRUE(assets_folder_load(extra.file("").c_str()));
        events_flush();
        ASSERT_NE(locale_init(), nullptr);
        // The registries are built from the loaded assets, so this comes after all three folders,
        // and the name lookups below come after it.
        ASSERT_NE(registries_init(), nullptr);
        events_flush();
        ASSERT_TRUE(blocks_id_find("base:preview_red", &red_block));
        for (int i = 0; i < k_preview_items; i++) {
            items[i] = items_id_get(("base:preview_red_" + std::to_string(i)).c_str());
            ASSERT_NE(items[i], 0) << i;
        }
        bad_item = items_id_get("base:preview_unbaked");
        ASSERT_NE(bad_item, 0);
        graphics_config_register();
        config_string_set("graphics.resolution", "640x360");
        config_bool_set("graphics.fullscreen", false);
        // One sample per pixel agrees with the single-sample targets of the scene test. Vulkan
        // requires a pipeline and its attachments to have the same sample count.
        config_int_set("graphics.msaa", 1);
        layer_mark.start(device_env);
        graphics = graphics_init();
        ASSERT_NE(graphics, nullptr);
        vk = graphics_vk_get(graphics);
        ASSERT_NE(vk, nullptr);
        ASSERT_TRUE(renderer_init(graphics));
        // Gives dimension 0 an empty configuration for the session to start with. TearDown takes
        // it away again, so it does not carry over to the next test.
        dimension_config_set(0, "{}");
        std::string log;
        bool started = false;
        log = log_during([&] { started = r_session_begin(); });
        ASSERT_TRUE(started) << log;
        r_block_preview_frame_begin();
    }
    // Undoes SetUp in reverse, users before what they use: the session goes before the renderer,
    // and the registries before the assets. The season test has already ended its session by now,
    // so r_session_end has to accept a second call.
    void TearDown() override
    {
        r_session_end();
        renderer_shutdown();
        dimension_config_set(0, nullptr);
        registries_shutdown(registries_instance_get());
        locale_shutdown(locale_instance_get());
        assets_shutdown(assets_get());
        // Read last, so that errors raised while the session and renderer shut down also fail the
        // test.
        std::string layer = layer_mark.since(device_env);
        EXPECT_EQ(layer.find("Validation Error"), std::string::npos) << layer;
    }

    // Copies a colour image in layout from (and back to it) into host memory.
    picture_t read_back(VkImage image, uint32_t width, uint32_t height, VkImageLayout layout)
    {
        picture_t out;
        out.width = width, out.height = height;
        // Four bytes a pixel, the same as the buffer below. A 128 by 128 preview takes 65536
        // bytes.
        out.rgba.resize((size_t)width * height * 4);
        VkBufferCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = out.rgba.size();
        info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        vk_alloc_request_t request = {VK_ALLOC_MAPPED | VK_ALLOC_HOST_RANDOM, nullptr};
        VkBuffer buffer = VK_NULL_HANDLE;
        vk_allocation_t *allocation = nullptr;
        void *mapped = nullptr;
        EXPECT_TRUE(vk_alloc_buffer_create(vk->allocator, &info, &request, &buffer, &allocation, &mapped));
        // The failure is already recorded above. The picture returned has its full size but is all
        // zero, so callers can still index it and see only clear pixels.
        if (!mapped)
            return out;
        VkCommandBuffer cmd = vk_upload_begin(vk);
        // Waits for all earlier writes to the image before the copy reads it. The layout passed in
        // must be the one the image is really in, or its contents are not preserved.
        r_post_color_barrier(cmd, image, layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                             VK_ACCESS_2_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                             VK_ACCESS_2_TRANSFER_READ_BIT);
        VkBufferImageCopy copy = {};
        // Mip 0 and layer 0 only. The row length and image height left at zero mean tightly packed
        // rows, which is what picture_t::at expects.
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {width, height, 1};
        vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &copy);
        // Puts the image back in the layout it came in, so a preview can still be sampled or read
        // again afterwards.
        r_post_color_barrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, layout, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                             VK_ACCESS_2_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                             VK_ACCESS_2_MEMORY_READ_BIT);
        // The memcpy below is right only if the copy has finished on the device when this returns.
        EXPECT_TRUE(vk_upload_end(vk, cmd));
        // On memory that is not host coherent, the CPU could otherwise read stale cache contents
        // instead of what the device wrote.
        vk_alloc_invalidate(vk->allocator, allocation);
        memcpy(out.rgba.data(), mapped, out.rgba.size());
        vk_alloc_buffer_destroy(vk->allocator, buffer, allocation);
        // Formats that store blue first are turned into RGBA, so the tests and goldens do not
        // depend on the device's choice. The bytes 0, 0, 255, 255 become 255, 0, 0, 255; green and
        // alpha stay in place.
        if (vk->color_format == VK_FORMAT_B8G8R8A8_UNORM || vk->color_format == VK_FORMAT_B8G8R8A8_SRGB)
            for (size_t i = 0; i < out.rgba.size(); i += 4)
                std::swap(out.rgba[i], out.rgba[i + 2]);
        return out;
    }
    picture_t read_preview(void *texture)
    {
        VkImage image = r_block_preview_image_get(texture);
        EXPECT_NE(image, VK_NULL_HANDLE);
        // An empty picture makes the callers' size checks fail before they index any pixel.
        if (!image)
            return {};
        return read_back(image, 128, 128, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    }
};

std::string golden_path(const std::string &name)
{
    return std::string(MAPLORN_SOURCE_DIR) + "/tests/render/world/golden/" + name + ".png";
}

// 99.5 % of pixels within 8/255 on every channel, mean difference within 1.5/255.
void expect_matches_golden(const picture_t &shot, const std::string &name)
{
    // With this variable set, the shot becomes the new golden and is then compared with itself.
    // PNG is lossless, so an updating run passes and says nothing about the old golden.
    if (getenv("MAPLORN_UPDATE_GOLDEN")) {
        std::filesystem::create_directories(std::filesystem::path(golden_path(name)).parent_path());
        ASSERT_TRUE(stbi_write_png(golden_path(name).c_str(), (int)shot.width, (int)shot.height, 4, shot.rgba.data(),
                                   (int)shot.width * 4));
    }
    std::string bytes = test_read_file(golden_path(name));
    int w = 0, h = 0, n = 0;
    uint8_t *golden = stbi_load_from_memory((const uint8_t *)bytes.data(), (int)bytes.size(), &w, &h, &n, 4);
    // A missing or unreadable golden decodes to null and fails here instead of being skipped.
    ASSERT_NE(golden, nullptr) << golden_path(name);
    ASSERT_EQ((uint32_t)w, shot.width);
    ASSERT_EQ((uint32_t)h, shot.height);
    size_t off = 0;
    double sum = 0;
    for (size_t i = 0; i < shot.rgba.size(); i += 4) {
        bool far = false;
        for (int c = 0; c < 4; c++) {
            int d = std::abs((int)shot.rgba[i + c] - (int)golden[i + c]);
            sum += d;
            // A pixel counts once however many channels are off. A difference of exactly 8 still
            // passes.
            far = far || d > 8;
        }
        off += far ? 1 : 0;
    }
    stbi_image_free(golden);
    size_t pixels = (size_t)w * h;
    // The 0.5 % limit in whole numbers: of 16384 pixels, 81 may differ (81 * 200 = 16200), while
    // 82 give 16400 and fail.
    EXPECT_LE(off * 200, pixels) << name << ": " << off << " pixels differ";
    // The mean runs over all four channels of every pixel. It catches a slight shift of the whole
    // picture that stays within 8 per channel and so passes the check above.
    EXPECT_LE(sum / (double)(pixels * 4), 1.5) << name;
}

} // namespace

TEST_F(PreviewDevice, BlockPictureShowsItsTextureColourOnAClearGround)
{
    int32_t size = 0;
    void *texture = nullptr;
    std::string log = log_during([&] { texture = r_block_preview_get(red_block, &size); });
    EXPECT_EQ(size, 128);
    ASSERT_NE(texture, nullptr) << log;
    EXPECT_EQ(count_of(log, "Failed to render a model preview"), 0u) << log;
    // Asked again: the same picture, nothing rendered.
    EXPECT_EQ(renderer_block_preview(red_block, nullptr), texture);
    // Still one after two requests through two different entry points, so both share the same
    // stored picture.
    EXPECT_EQ(r_block_preview_ready_count(), 1u);

    picture_t p = read_preview(texture);
    ASSERT_EQ(p.rgba.size(), 128u * 128u * 4u);
    uint32_t covered = 0, red = 0;
    for (uint32_t y = 0; y < 128; y++)
        for (uint32_t x = 0; x < 128; x++) {
            const uint8_t *px = p.at(x, y);
            if (px[3] == 0)
                continue;
            covered++;
            // Compares ratios instead of an exact colour, so darker faces of the cube count too.
            // (90, 20, 20) is red because 90 > 60; (90, 30, 30) is not, because 90 > 90 is false.
            red += px[0] > 40 && px[0] > 3 * px[1] && px[0] > 3 * px[2];
        }
    // The cube covers the middle; the corners stay clear.
    EXPECT_GT(covered, 128u * 128u / 4) << covered;
    // Together with the check above, the cube must cover more than 4096 and fewer than 14745 of
    // the 16384 pixels. A picture with an opaque background would fail here.
    EXPECT_LT(covered, 128u * 128u * 9 / 10) << covered;
    EXPECT_EQ(p.at(0, 0)[3], 0);
    EXPECT_EQ(p.at(127, 127)[3], 0);
    // More than nine in ten covered pixels must be red; the rest leaves room for edges. With 8000
    // covered, at least 7201 are needed.
    EXPECT_GT(red * 10, covered * 9) << red << " of " << covered;
    expect_matches_golden(p, "preview_red_block");

    // A block item's picture in its build shape: a strata block always
    // takes the shaped path, and shape 0 is the material geometry.
    void *shaped = renderer_block_preview_shaped(red_block, 0, &size);
    // Not the same handle as the plain preview: the shaped picture is stored separately, even for
    // shape 0.
    EXPECT_NE(shaped, nullptr);
    EXPECT_NE(shaped, texture);
    picture_t s = read_preview(shaped);
    ASSERT_EQ(s.rgba.size(), p.rgba.size());
    uint32_t shaped_red = 0;
    for (size_t i = 0; i < s.rgba.size(); i += 4)
        shaped_red += s.rgba[i + 3] && s.rgba[i] > 40 && s.rgba[i] > 3 * s.rgba[i + 1];
    EXPECT_GT(shaped_red, 128u * 128u / 4);
}

TEST_F(PreviewDevice, TenNewPicturesFillInOverTheCallsThatFollow)
{
    // Counts the pictures granted in a single pass over the ten items. A refused request returns
    // null, and the UI is expected to ask again.
    int granted = 0;
    for (int i = 0; i < k_preview_items; i++)
        granted += renderer_item_preview(items[i], nullptr) != nullptr;
    // Two always fit the first window; more only when a render took longer
    // than the window itself.
    EXPECT_GE(granted, 2);
    // A refused request must not be counted as ready, so the two numbers agree exactly.
    EXPECT_EQ(r_block_preview_ready_count(), (uint32_t)granted);
    // The rest appear as the UI keeps asking, two per window.
    const uint64_t deadline = time_monotonic_ms_get() + 60000;
    // Asking again is what drives the renders; nothing happens in the background. At two per 8 ms
    // window, ten pictures need five windows, so about 32 ms at the quickest. The deadline only
    // stops a broken budget from hanging the run.
    while (r_block_preview_ready_count() < (uint32_t)k_preview_items && time_monotonic_ms_get() < deadline)
        for (int i = 0; i < k_preview_items; i++)
            renderer_item_preview(items[i], nullptr);
    EXPECT_EQ(r_block_preview_ready_count(), (uint32_t)k_preview_items);
    void *first = renderer_item_preview(items[0], nullptr);
    ASSERT_NE(first, nullptr);
    picture_t p = read_preview(first);
    uint32_t red = 0;
    for (size_t i = 0; i < p.rgba.size(); i += 4)
        red += p.rgba[i + 3] && p.rgba[i] > 40 && p.rgba[i] > 3 * p.rgba[i + 1];
    EXPECT_GT(red, 128u * 128u / 4);
}

TEST_F(PreviewDevice, AnItemWhoseModelDidNotBakeNeverRenders)
{
    // Asks three times because a failure that was retried would log a message on each attempt. No
    // message and no ready picture show that no render was tried.
    std::string log = log_during([&] {
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(renderer_item_preview(bad_item, nullptr), nullptr);
    });
    EXPECT_EQ(count_of(log, "Failed to render a model preview"), 0u) << log;
    EXPECT_EQ(r_block_preview_ready_count(), 0u);
    // It used none of the budget: two new pictures still render at once.
    EXPECT_NE(renderer_item_preview(items[0], nullptr), nullptr);
    // The second request is the telling one: had the bad item taken even one of the two renders in
    // this window, this would return null.
    EXPECT_NE(renderer_item_preview(items[1], nullptr), nullptr);
    // Ids past the table have no picture, and still say the size.
    int32_t size = 0;
    EXPECT_EQ(renderer_item_preview(60000, &size), nullptr);
    EXPECT_EQ(size, 128);
}

TEST_F(PreviewDevice, SeasonChangeResetsEveryPictureOnTheNextFrame)
{
    ASSERT_NE(r_block_preview_get(red_block, nullptr), nullptr);
    ASSERT_NE(renderer_item_preview(items[0], nullptr), nullptr);
    EXPECT_EQ(r_block_preview_ready_count(), 2u);
    // The palette's colours are rewritten as a new season does.
    r_tint_palette_invalidate();
    // Rewriting the palette alone drops nothing. Handles given out earlier in a frame stay usable
    // until r_block_preview_frame_begin, where the change is noticed.
    r_tint_palette_sync();
    EXPECT_EQ(r_block_preview_ready_count(), 2u); // not before the next frame
    r_block_preview_frame_begin();
    EXPECT_EQ(r_block_preview_ready_count(), 0u);
    r_block_preview_frame_begin();
    // Asked again, the picture is drawn anew.
    EXPECT_NE(r_block_preview_get(red_block, nullptr), nullptr);
    EXPECT_EQ(r_block_preview_ready_count(), 1u);
    // Without a session there are none.
    r_session_end();
    EXPECT_EQ(r_block_preview_ready_count(), 0u);
    int32_t size = 0;
    // The size is reported even without a picture, so a caller can lay out its space before the
    // first one arrives.
    EXPECT_EQ(r_block_preview_get(red_block, &size), nullptr);
    EXPECT_EQ(size, 128);
}

TEST_F(PreviewDevice, ItemsAndRemotePlayersDrawIntoTheScene)
{
    const uint32_t w = 320, h = 180;
    struct target_t {
        VkImage image = VK_NULL_HANDLE;
        vk_allocation_t *memory = nullptr;
        VkImageView view = VK_NULL_HANDLE;
    } colour, depth;
    // Creates a one-mip, single-sample image with its view, the form both attachments need. Only
    // the colour target asks for transfer source usage, because read_back copies from it and the
    // depth is never read.
    auto make = [&](target_t *t, VkFormat format, VkImageUsageFlags usage, VkImageAspectFlags aspect) {
        VkImageCreateInfo image = {};
        image.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        image.imageType = VK_IMAGE_TYPE_2D;
        image.format = format;
        image.extent = {w, h, 1};
        image.mipLevels = 1;
        image.arrayLayers = 1;
        image.samples = VK_SAMPLE_COUNT_1_BIT;
        image.usage = usage;
        vk_alloc_request_t request = {0, nullptr};
        ASSERT_TRUE(vk_alloc_image_create(vk->allocator, &image, &request, &t->image, &t->memory));
        VkImageViewCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        info.image = t->image;
        info.viewType = VK_IMAGE_VIEW_TYPE_2D;
        info.format = format;
        info.subresourceRange = {aspect, 0, 1, 0, 1};
        ASSERT_EQ(vkCreateImageView(vk->device, &info, nullptr, &t->view), VK_SUCCESS);
    };
    make(&colour, vk->color_format, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
         VK_IMAGE_ASPECT_COLOR_BIT);
    make(&depth, vk->depth_format, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);

    // The camera at (0.5, 65.6, 0.5) looking along -z; a player 5 blocks
    // ahead and to the left, a pebble stack 3 blocks ahead to the right.
    g_renderer.player.dimension = 0;
    g_renderer.camera.x = 0.5f, g_renderer.camera.y = 65.6f, g_renderer.camera.z = 0.5f;
    r_camera_look_set(&g_renderer.camera, 0.0f, 0.0f);
    client_player_t other = {};
    memset(other.uuid, 7, sizeof other.uuid);
    other.x = -1.0, other.y = 64.0, other.z = -5.0;
    // Must run before r_remotes_draw, which is given no players and draws from this list.
    r_remotes_list_update(r_remotes_list_get(), &other, 1, 0.016f);
    client_item_t dropped[2] = {};
    // A stack of 64 at x 1.5 and a single item at x 2.5, both to the right of the camera at 0.5.
    // The player at -1 is to its left, so each kind lands in its own half of the picture.
    for (int i = 0; i < 2; i++) {
        dropped[i].item = items[i];
        dropped[i].count = i ? 1 : 64;
        dropped[i].spot = 1;
        dropped[i].display_x = 1.5 + i, dropped[i].display_y = 65.0, dropped[i].display_z = -3.5;
    }

    float aspect = (float)w / (float)h, fov = 1.2f;
    r_mat4_t vp;
    r_camera_view_proj_rel(&g_renderer.camera, aspect, fov, 0.0f, &vp);
    r_block_push_t push = {};
    const float sun[3] = {0.3f, 0.9f, 0.3f};
    r_block_push_lighting(&push, vp.m, sun, 0.0f, 1.0f, 0);

    VkCommandBuffer cmd = vk_upload_begin(vk);
    ASSERT_NE(cmd, nullptr);
    // Starting from the undefined layout discards the old contents, which is fine because the
    // attachment is cleared on load.
    r_post_color_barrier(cmd, colour.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    // Depth may be written in the early or the late fragment tests, so the barrier has to cover
    // both stages.
    r_post_depth_barrier(cmd, depth.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                         VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0,
                         VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                         VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
    VkRenderingAttachmentInfo ca = {};
    ca.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    ca.imageView = colour.view;
    ca.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    ca.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    // Copying the colour attachment carries over the clear on load. The colour's own clear value
    // stays zero, so untouched pixels keep alpha 0, and the count at the end relies on that.
    VkRenderingAttachmentInfo da = ca;
    da.imageView = depth.view;
    da.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
    da.storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // 1.0 is the far end of the depth range, so the first surface drawn at a pixel is not hidden
    // by the cleared value.
    da.clearValue.depthStencil = {1.0f, 0};
    VkRenderingInfo rendering = {};
    rendering.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    rendering.renderArea = {{0, 0}, {w, h}};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &ca;
    rendering.pDepthAttachment = &da;
    vkCmdBeginRendering(cmd, &rendering);
    r_post_viewport_set(cmd, w, h);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, r_opaque_pipeline());
    VkDescriptorSet set = r_frame_desc_set_get(vk->frame_index);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, r_block_pipeline_layout_get(), 0, 1, &set, 0,
                            nullptr);
    r_remotes_draw(cmd, &push);
    r_items_draw_records(cmd, &push, dropped, 2);
    vkCmdEndRendering(cmd);
    ASSERT_TRUE(vk_upload_end(vk, cmd));
    // Checked after the draw. Each item has one mesh, whether its stack held 64 or 1.
    EXPECT_EQ(r_item_mesh_count(items[0]), 1u);
    EXPECT_EQ(r_item_mesh_count(items[1]), 1u);

    picture_t p = read_back(colour.image, w, h, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    uint32_t left = 0, right = 0;
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            const uint8_t *px = p.at(x, y);
            // Alpha 0 is the clear value, so only drawn pixels are counted, split at x = 160.
            if (px[3] == 0)
                continue;
            (x < w / 2 ? left : right)++;
        }
    // The player's box on the left, the two items on the right.
    EXPECT_GT(left, 200u);
    EXPECT_GT(right, 50u);
    // The device must be done with these by now. Views go before the images they refer to.
    vkDestroyImageView(vk->device, colour.view, nullptr);
    vkDestroyImageView(vk->device, depth.view, nullptr);
    vk_alloc_image_destroy(vk->allocator, colour.image, colour.memory);
    vk_alloc_image_destroy(vk->allocator, depth.image, depth.memory);
}
