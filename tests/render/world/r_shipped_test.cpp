// The shipped shaders and textures on lavapipe, under the Khronos validation
// layer, with the asset store filled as the client holds it in a game (its
// own folder, then the server's): every shader compiles and binds the inputs
// its pipeline gives it, a session's textures, pipelines and materials build
// from the base content, and the solid and sky stages draw what they should,
// a roof's shadow included.
// Every test ends by checking that the layer reported no error.
#include <gtest/gtest.h>

#include <stb/stb_image.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client/graphics/graphics.h"
#include "client/graphics/vk_context.h"
#include "client/graphics/vk_frame.h"
#include "content/blocks.h"
#include "content/registries.h"
#include "content/statuses.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/json.h"
#include "engine/locale.h"
#include "engine/logger.h"
#include "render/mesh/mesher.h"
#include "render/mesh/model_tables.h"
#include "render/world/msaa.h"
#include "render/world/r_frame.h"
#include "render/world/r_materials.h"
#include "render/world/r_pipeline.h"
#include "render/world/r_post.h"
#include "render/world/r_shader.h"
#include "render/world/r_session.h"
#include "render/world/r_shadow.h"
#include "render/world/r_slots.h"
#include "render/world/r_slots_gpu.h"
#include "render/world/r_textures.h"
#include "render/world/r_textures_tint.h"
#include "render/world/renderer.h"
#include "render/world/renderer_views.h"
#include "tests/support/log_capture.h" // count_of
#include "tests/support/vk_device_env.h"
#include "tests/support/world_content_fixture.h"
#include "tests/support/xvfb_display.h"

// The LeakSanitizer runtime looks this function up by name, so it needs C linkage and has to stay
// outside the unnamed namespace. Each line of the string is one rule that drops a leak when a
// frame of its allocation stack matches the pattern. This keeps allocations held by the software
// driver, the X11 libraries and the validation layer from failing the run.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libvulkan_lvp.so\nleak:libLLVM\nleak:libX11.so\nleak:libxcb\nleak:libdbus-1.so\n"
           "leak:libVkLayer_khronos_validation.so\n";
}

namespace {

// The test framework owns the object and sets environments up in the order they were registered,
// tearing them down in reverse. Static initialisers of one file run from top to bottom, so the
// content environment is registered before the device environment below it.
testing::Environment *const engine_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

const std::string k_source = MAPLORN_SOURCE_DIR;

// Registration returns the base class pointer, hence the cast. The typed pointer is kept because
// the fixture reads the captured log and the temporary folder through it. The framework deletes
// the object, so nothing here may free it.
vk_device_env_t *const device_env =
    (vk_device_env_t *)testing::AddGlobalTestEnvironment(new vk_device_env_t(712, 400));

// The base content as a client in a game holds it, on a real device.
class Shipped : public testing::Test {
protected:
    // Stays null until the last steps of SetUp. A failed assertion before that skips the test body
    // but still runs TearDown, which therefore checks the pointer.
    vk_context_t *vk = nullptr;

    // Notes how long the captured log is, runs the function once and returns only the text added
    // since. This relies on the log growing and never being cut while the function runs.
    template <typename F> static std::string log_during(F fn)
    {
        size_t before = device_env->logged().size();
        fn();
        return device_env->logged().substr(before);
    }
    // The order matters: content is loaded before the registries are built from it, and the
    // graphics settings are registered before they are overridden and before graphics_init runs.
    // Each step asserts, so a failure stops the setup instead of passing half-built state to the
    // test.
    void SetUp() override
    {
        ASSERT_NE(assets_init(), nullptr);
        ASSERT_TRUE(assets_folder_load(MAPLORN_BASE_CLIENT_ASSETS_DIR));
        ASSERT_TRUE(assets_folder_load(MAPLORN_BASE_ASSETS_DIR));
        events_flush();
        ASSERT_NE(locale_init(), nullptr);
        ASSERT_NE(registries_init(), nullptr);
        events_flush();
        r_shader_system_init();
        graphics_config_register();
        config_string_set("graphics.resolution", "640x360");
        config_bool_set("graphics.fullscreen", false);
        graphics_t *g = graphics_init();
        ASSERT_NE(g, nullptr);
        // The session's build functions take no device argument, so the renderer's global has to
        // be filled before a test calls them. TearDown clears it again just before the graphics
        // shut down.
        g_renderer.graphics = g;
        vk = graphics_vk_get(g);
        ASSERT_NE(vk, nullptr);
    }
    // Releases the renderer's objects first, while the device still exists, and then takes the
    // subsystems down in the reverse order of SetUp: graphics, shaders, registries, locale,
    // assets.
    void TearDown() override
    {
        // Vulkan forbids destroying objects that submitted work still uses, so the device has to
        // be idle before any of the calls below.
        if (vk)
            vkDeviceWaitIdle(vk->device);
        r_slots_clear();
        // Only the roof test installs these operations. They are unset after the slots are
        // cleared, so the clearing still runs with them in place and the next test starts without
        // them.
        r_near_ops_set(nullptr);
        r_uploads_drop();
        r_pending_flush(true);
        // From here the calls undo session_build. They also run after tests that never built a
        // session, such as the one that only compiles shaders, so they have to cope with nothing
        // having been built.
        r_pipeline_destroy();
        r_textures_destroy();
        r_item_baked_destroy();
        r_shapes_baked_destroy();
        r_baked_destroy();
        r_tint_reset();
        r_msaa_reset();
        g_renderer.graphics = nullptr;
        graphics_shutdown();
        r_shader_system_shutdown();
        registries_shutdown(registries_instance_get());
        locale_shutdown(locale_instance_get());
        assets_shutdown(assets_get());
        // Read after the graphics have shut down, so that errors the layer reports during the
        // teardown itself count as well. The check uses EXPECT and prints the whole log, as the
        // reason is found only there.
        std::string layer_log = test_read_file(device_env->dir->file("layer.log"));
        EXPECT_EQ(layer_log.find("Validation Error"), std::string::npos) << layer_log;
    }
    // The session's start, in its order, up to the materials.
    void session_build()
    {
        // An assertion that fails in here returns from this helper only, not from the test.
        // Callers therefore check HasFatalFailure before they use the tables, textures or
        // pipelines.
        ASSERT_TRUE(r_baked_build());
        ASSERT_TRUE(r_shapes_baked_build());
        ASSERT_TRUE(r_item_baked_build());
        r_tint_slots_build();
        ASSERT_TRUE(r_textures_build());
        ASSERT_TRUE(r_pipeline_build());
        ASSERT_TRUE(r_materials_build());
    }
};

// ---- Drawing into a small target ----

constexpr uint32_t k_side = 4;

// Holds what one draw_pixels call creates. There is no destructor: draw_pixels releases the
// members by hand at its end. The vertex buffer stays null when a draw brings no vertices, and
// that null later decides both the binding and the vertex count.
struct shot_t {
    VkImage image = VK_NULL_HANDLE, depth = VK_NULL_HANDLE;
    vk_allocation_t *image_memory = nullptr, *depth_memory = nullptr;
    VkImageView view = VK_NULL_HANDLE, depth_view = VK_NULL_HANDLE;
    VkBuffer readback = VK_NULL_HANDLE, vertices = VK_NULL_HANDLE;
    vk_allocation_t *readback_memory = nullptr, *vertex_memory = nullptr;
    void *mapped = nullptr;
};

// Covers one mip level and one layer, which is all the small targets have. The caller destroys the
// view. A failure is reported but does not stop the test, and the null handle is returned.
VkImageView view_of(vk_context_t *vk, VkImage image, VkFormat format, VkImageAspectFlags aspect)
{
    VkImageViewCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    info.image = image;
    info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    info.format = format;
    info.subresourceRange = {aspect, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateImageView(vk->device, &info, nullptr, &view), VK_SUCCESS);
    return view;
}

// The inputs of one draw, all borrowed: draw_pixels destroys none of the handles. The memory
// behind push has to live until the call returns, and push_stages has to match the push constant
// range of the layout, as Vulkan requires.
struct draw_t {
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE; // or none
    const void *push = nullptr;
    uint32_t push_size = 0;
    VkShaderStageFlags push_stages = 0;
    std::vector<block_vertex_t> vertices; // or none: a full-screen triangle of 3 vertices
};

// Has to agree with the clear colour in draw_pixels: 0x0a, 0x14 and 0x1e are the 10, 20 and 30
// written there as fractions of 255. Tests take a pixel with exactly this value as one that no
// fragment reached.
constexpr uint32_t k_clear = 0x0a141e;

// Clears to k_clear, draws, and returns the k_side x k_side pixels, rows from
// the top, as 0xRRGGBB whatever the swapchain's channel order.
std::vector<uint32_t> draw_pixels(vk_context_t *vk, const draw_t &d)
{
    // Creates the targets, records a single command buffer that draws and copies the image to host
    // memory, waits for it and frees everything again. Since nothing outlives the call, tests can
    // rewrite the mapped frame block between two draws.
    shot_t t;
    VkImageCreateInfo image = {};
    image.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image.imageType = VK_IMAGE_TYPE_2D;
    image.format = vk->color_format;
    image.extent = {k_side, k_side, 1};
    image.mipLevels = 1;
    image.arrayLayers = 1;
    image.samples = VK_SAMPLE_COUNT_1_BIT;
    image.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    vk_alloc_request_t device_request = {0, nullptr};
    EXPECT_TRUE(vk_alloc_image_create(vk->allocator, &image, &device_request, &t.image, &t.image_memory));
    // The same description is reused for the depth image with only format and usage changed, so
    // extent and sample count stay equal to those of the colour image it is drawn with.
    image.format = vk->depth_format;
    image.usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    EXPECT_TRUE(vk_alloc_image_create(vk->allocator, &image, &device_request, &t.depth, &t.depth_memory));
    t.view = view_of(vk, t.image, vk->color_format, VK_IMAGE_ASPECT_COLOR_BIT);
    t.depth_view = view_of(vk, t.depth, vk->depth_format, VK_IMAGE_ASPECT_DEPTH_BIT);
    VkBufferCreateInfo buffer = {};
    buffer.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    // Four bytes a pixel, so 4 x 4 x 4 = 64 bytes. This and the decoding at the end assume a
    // colour format with four 8-bit channels.
    buffer.size = k_side * k_side * 4;
    buffer.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    // The CPU reads this buffer back, so it asks for memory suited to random access. The vertex
    // buffer below is only written once from front to back and asks for sequential access instead.
    vk_alloc_request_t host_request = {VK_ALLOC_MAPPED | VK_ALLOC_HOST_RANDOM, nullptr};
    EXPECT_TRUE(
        vk_alloc_buffer_create(vk->allocator, &buffer, &host_request, &t.readback, &t.readback_memory, &t.mapped));
    if (!d.vertices.empty()) {
        buffer.size = d.vertices.size() * sizeof(block_vertex_t);
        buffer.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
        void *mapped = nullptr;
        vk_alloc_request_t upload_request = {VK_ALLOC_MAPPED | VK_ALLOC_HOST_SEQUENTIAL, nullptr};
        EXPECT_TRUE(vk_alloc_buffer_create(vk->allocator, &buffer, &upload_request, &t.vertices, &t.vertex_memory,
                                           &mapped));
        memcpy(mapped, d.vertices.data(), buffer.size);
        // Mapped memory need not be coherent with the device. Without the flush the GPU could read
        // stale vertices. The matching step for the way back is the invalidate before the pixels
        // are read.
        vk_alloc_flush(vk->allocator, t.vertex_memory);
    }

    VkCommandBuffer cmd = vk_upload_begin(vk);
    // Starting from the undefined layout throws away the old contents, which is fine because both
    // attachments are cleared when rendering begins.
    r_post_color_barrier(cmd, t.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    r_post_depth_barrier(cmd, t.depth, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                         VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0, VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT,
                         VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
    VkRenderingAttachmentInfo colour = {};
    colour.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    colour.imageView = t.view;
    colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    bool bgr = vk->color_format == VK_FORMAT_B8G8R8A8_UNORM;
    colour.clearValue.color = {{10 / 255.0f, 20 / 255.0f, 30 / 255.0f, 1.0f}}; // the format's own channel order
    // Copying the colour attachment takes over its clear and store operations. The clear value is
    // a union, so setting the depth part replaces the copied colour. Depth starts at 1, the far
    // end, so that a surface drawn at 0.5 passes the test.
    VkRenderingAttachmentInfo depth = colour;
    depth.imageView = t.depth_view;
    depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
    depth.clearValue.depthStencil = {1.0f, 0};
    VkRenderingInfo rendering = {};
    rendering.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    rendering.renderArea = {{0, 0}, {k_side, k_side}};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &colour;
    rendering.pDepthAttachment = &depth;
    vkCmdBeginRendering(cmd, &rendering);
    // The height is positive, so clip y = -1 is the top row and y = 1 the bottom one. The tests
    // depend on this when they pick pixels by index, as pixel i is column i % 4 of row i / 4.
    VkViewport viewport = {0, 0, (float)k_side, (float)k_side, 0, 1};
    VkRect2D scissor = {{0, 0}, {k_side, k_side}};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &scissor);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, d.pipeline);
    if (d.set)
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, d.layout, 0, 1, &d.set, 0, nullptr);
    if (d.push_size)
        vkCmdPushConstants(cmd, d.layout, d.push_stages, 0, d.push_size, d.push);
    if (t.vertices) {
        VkDeviceSize offset = 0;
        vkCmdBindVertexBuffers(cmd, 0, 1, &t.vertices, &offset);
    }
    // With no vertex buffer bound the vertex stage has to produce the three corners itself, as the
    // sky's does.
    vkCmdDraw(cmd, t.vertices ? (uint32_t)d.vertices.size() : 3, 1, 0, 0);
    vkCmdEndRendering(cmd);
    // Makes the finished colour writes visible to the copy and moves the image to the layout the
    // copy names. Without it the copy could read the image before the draw had reached it.
    r_post_color_barrier(cmd, t.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                         VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                         VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    // Row length and image height stay 0, which tells Vulkan that the rows are tightly packed.
    // That is why pixel i can be found at byte i * 4 below.
    VkBufferImageCopy copy = {};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {k_side, k_side, 1};
    vkCmdCopyImageToBuffer(cmd, t.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t.readback, 1, &copy);
    // The mapped memory is read and the buffers and images are destroyed right after this, so the
    // call must not return before the GPU has finished.
    EXPECT_TRUE(vk_upload_end(vk, cmd));
    vk_alloc_invalidate(vk->allocator, t.readback_memory);
    std::vector<uint32_t> rgb;
    for (uint32_t i = 0; i < k_side * k_side; i++) {
        const uint8_t *px = (const uint8_t *)t.mapped + i * 4;
        // Puts red in the top byte for either channel order. A cleared pixel in a BGRA image lies
        // in memory as 30, 20, 10, so px[2] = 10 goes to the top and the result is 0x0a141e, equal
        // to k_clear.
        rgb.push_back(bgr ? (uint32_t)px[2] << 16 | (uint32_t)px[1] << 8 | px[0]
                          : (uint32_t)px[0] << 16 | (uint32_t)px[1] << 8 | px[2]);
    }
    if (t.vertices)
        vk_alloc_buffer_destroy(vk->allocator, t.vertices, t.vertex_memory);
    vk_alloc_buffer_destroy(vk->allocator, t.readback, t.readback_memory);
    vkDestroyImageView(vk->device, t.view, nullptr);
    vkDestroyImageView(vk->device, t.depth_view, nullptr);
    vk_alloc_image_destroy(vk->allocator, t.image, t.image_memory);
    vk_alloc_image_destroy(vk->allocator, t.depth, t.depth_memory);
    return rgb;
}

// A shift of 16 gives red, 8 green and 0 blue, matching the order draw_pixels packs. Returning a
// signed int lets the tests subtract two channels without wrapping round.
int channel(uint32_t rgb, int shift) { return (int)((rgb >> shift) & 255); }

// The byte a shader writes for a linear value (gamma 2.2 encoding).
int encoded(float linear)
{
    // The clamp keeps lights above 1 at 255. For example, 0.5 becomes 0.5^(1/2.2) = 0.730, or byte
    // 186, so halving a linear value takes only about a quarter off the byte.
    return (int)std::lround(std::pow(std::min(std::max(linear, 0.0f), 1.0f), 1.0f / 2.2f) * 255.0f);
}

// What an sRGB texture read gives for a byte.
float srgb_linear(int byte)
{
    // Very dark bytes lie on the curve's straight part: byte 10 is 0.0392 and is divided by 12.92,
    // byte 11 is 0.0431 and takes the power. This curve and the 2.2 encoding do not cancel
    // exactly: byte 128 reads as 0.216 and is written back as 127. Expected colours therefore go
    // through both functions.
    float c = byte / 255.0f;
    return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

// RGBA of texel (x, y) of a texture asset.
std::vector<int> texel_of(const char *key, int x, int y)
{
    uint64_t size = 0;
    const uint8_t *bytes = assets_binary_get(key, ASSETS_TYPE_TEXTURE, &size);
    EXPECT_NE(bytes, nullptr) << key;
    if (!bytes)
        return {0, 0, 0, 0};
    int w = 0, h = 0, n = 0;
    // Asking for four channels makes each texel 4 bytes whatever the file holds, which the offset
    // below relies on. x and y have to lie inside the picture. The pixels belong to this function
    // and are freed once the texel is copied.
    uint8_t *pixels = stbi_load_from_memory(bytes, (int)size, &w, &h, &n, 4);
    const uint8_t *p = pixels + (y * w + x) * 4;
    std::vector<int> out = {p[0], p[1], p[2], p[3]};
    stbi_image_free(pixels);
    return out;
}

} // namespace

// ---- Compiling ----

TEST_F(Shipped, EveryShaderCompilesAndReadsTheVertexInputsItsPipelineBinds)
{
    // What each vertex stage reads of the block vertex; a vertex stage without
    // a row fails, so a new shader states its inputs here.
    const std::map<std::string, uint32_t> masks = {
        {"solid", 0x1ff},      {"liquid", 0x1ff},    {"gas", 0x1ff}, {"fire", 0x0fb}, {"flame", 0x0fb},
        {"smoke", 0x0fb},      {"fire_gas", 0x037},  {"sky", 0x000},
        {"shadow", 0x003},     {"selection", 0x000}, {"underwater", 0x000},
        {"submerged", 0x000},  {"submerged_gas", 0x000},
    };
    // Collects the keys that were found and compiled. The folder walk alone would not notice a
    // file that has gone, so the list of required keys is compared with this set at the end.
    std::set<std::string> seen;
    for (const auto &entry : std::filesystem::directory_iterator(std::string(MAPLORN_BASE_ASSETS_DIR) + "/base/shaders")) {
        std::string file = entry.path().filename().string();
        std::string ext = entry.path().extension().string();
        if (ext != ".vert" && ext != ".frag")
            continue;
        std::string stem = entry.path().stem().string();
        std::string key = "base:shaders/" + file;
        SCOPED_TRACE(key);
        // A value that no row of the table holds. If the loader left the mask unwritten, a vertex
        // stage would fail the comparison instead of matching by chance.
        uint32_t mask = 0xdeadbeef;
        VkShaderModule module = VK_NULL_HANDLE;
        std::string log = log_during([&] { module = r_shader_load_inputs(vk, key.c_str(), &mask); });
        ASSERT_NE(module, VK_NULL_HANDLE) << log;
        vkDestroyShaderModule(vk->device, module, nullptr);
        seen.insert(key);
        if (ext == ".vert") {
            // The comparison is exact, so a vertex stage that stops reading an input fails just
            // like one that starts reading another. For example, solid has the nine lowest bits
            // set, fire lacks bit 2 among others, and sky has none, as it is drawn without a
            // vertex buffer.
            auto row = masks.find(stem);
            ASSERT_NE(row, masks.end()) << "no input row for this vertex stage";
            EXPECT_EQ(mask, row->second) << std::hex << mask;
        }
    }
    // The keys the renderer and the shipped statuses name are all there.
    for (const char *key :
         {"base:shaders/solid.vert", "base:shaders/solid.frag", "base:shaders/liquid.vert", "base:shaders/liquid.frag",
          "base:shaders/gas.vert", "base:shaders/gas.frag", "base:shaders/ghost.frag", "base:shaders/sky.vert",
          "base:shaders/sky.frag", "base:shaders/fire.vert", "base:shaders/fire.frag", "base:shaders/fire_gas.vert",
          "base:shaders/fire_gas.frag", "base:shaders/flame.vert", "base:shaders/flame.frag",
          "base:shaders/smoke.vert", "base:shaders/smoke.frag", "base:shaders/shadow.vert",
          "base:shaders/shadow.frag", "base:shaders/selection.vert", "base:shaders/selection.frag",
          "base:shaders/underwater.vert", "base:shaders/underwater.frag", "base:shaders/submerged.vert",
          "base:shaders/submerged.frag", "base:shaders/submerged_gas.vert", "base:shaders/submerged_gas.frag"})
        EXPECT_EQ(seen.count(key), 1u) << key;
}

// ---- The session's device objects from the base content ----

TEST_F(Shipped, SessionBuildsTexturesPipelinesAndMaterialsQuietly)
{
    // The log is kept because the return values are not the whole answer: the loop below also
    // searches the text for messages about parts that were unavailable, dropped or rescaled.
    std::string log = log_during([&] { session_build(); });
    ASSERT_FALSE(HasFatalFailure()) << log;
    // Selection outlines and shadows come with later work and stay absent.
    for (const char *fault : {"' unavailable", "Placement ghost pipeline unavailable", "Wireframe pipeline unavailable",
                              "failed to compile", "failed to link", "Shader include", "rescaling",
                              "Block texture array full", "over 1024 pixels", "Too many render materials",
                              "ships no fragment stage"})
        EXPECT_EQ(log.find(fault), std::string::npos) << fault << "\n" << log;

    // Every texture decodes at 16 x 16, so the array is 16 x 16.
    uint32_t layers = 0, w = 0, h = 0, mips = 0;
    r_textures_info(&layers, &w, &h, &mips);
    EXPECT_EQ(w, 16u);
    EXPECT_EQ(h, 16u);
    // A 16 x 16 picture halves to 8, 4, 2 and 1, which makes five levels with the full size.
    EXPECT_EQ(mips, 5u);
    EXPECT_GT(layers, 40u);

    ASSERT_NE(r_opaque_pipeline(), nullptr);
    EXPECT_NE(r_ghost_pipeline_get(), nullptr);
    // Compared both ways: the pipeline has to exist where the device supports wireframe and has to
    // be absent where it does not.
    EXPECT_EQ(r_wireframe_pipeline_get() != nullptr, vk->wireframe_supported);

    // Each phase's look as the shipped blocks hold it: transparency per
    // phase from "properties", liquids always see-through.
    const char *solid = intern_get("base:shaders/solid");
    const char *liquid = intern_get("base:shaders/liquid");
    const char *gas = intern_get("base:shaders/gas");
    struct {
        const char *block;
        uint8_t phase;
        const char *key;
        int32_t variant;
        bool textured;
    } looks[] = {
        {"base:stone", 0, solid, 0, true},     {"base:glass", 0, solid, 1, true},  {"base:water", 1, liquid, 1, true},
        {"base:water", 0, solid, 1, true},     {"base:glass", 1, liquid, 1, true}, {"base:methane", 2, gas, 1, false},
        {"base:leaves", 0, solid, 0, true},    {"base:smoke", 2, gas, 1, false},
    };
    for (const auto &l : looks) {
        SCOPED_TRACE(testing::Message() << l.block << " phase " << (int)l.phase);
        uint16_t id = 0;
        ASSERT_TRUE(blocks_id_find(l.block, &id));
        const render_material_t &m = g_materials.materials[r_block_material(id, l.phase)];
        // EXPECT_EQ on two C strings compares addresses, not text. It works here because both keys
        // are interned, and equal interned texts share one pointer.
        EXPECT_EQ(m.key, l.key);
        EXPECT_EQ(m.variant, l.variant);
        EXPECT_NE(m.pipeline, nullptr);
        // The phase's texture is a layer of the array.
        const model_baked_t &model = g_model_tables.blocks[id];
        // Phase 0 is solid, 1 liquid and 2 gas, each with its own layer in the model table. Layer
        // 0 stands for no texture, so the gas rows of the table expect exactly 0 and the others
        // expect anything else.
        uint32_t layer = l.phase == 0 ? model.solid_layer : l.phase == 1 ? model.liquid_layer : model.gas_layer;
        EXPECT_EQ(layer != 0, l.textured) << layer;
    }

    // The statuses' volume looks: fire and flames add light (premultiplied),
    // smoke covers.
    struct {
        uint16_t status;
        bool gas;
        const char *key;
        uint8_t premultiplied;
    } volumes[] = {
        {status_burning_id(), false, "base:shaders/fire", 1},
        {status_burning_id(), true, "base:shaders/fire_gas", 1},
        {status_flame_id(), false, "base:shaders/flame", 1},
        {status_smoke_id(), false, "base:shaders/smoke", 0},
    };
    for (const auto &v : volumes) {
        SCOPED_TRACE(v.key);
        // A negative index means the status has no such material. The assertion below has to come
        // before the index is used as a subscript.
        int32_t index = r_status_volume_material_get(v.status, v.gas);
        ASSERT_GE(index, 0);
        const render_material_t &m = g_materials.materials[index];
        EXPECT_EQ(m.key, intern_get(v.key));
        EXPECT_EQ(m.phase, 2);
        EXPECT_EQ(m.variant, 1);
        EXPECT_EQ(m.premultiplied, v.premultiplied);
        EXPECT_EQ(m.displaces, 0);
    }
}

// Every texture key the base content names has a PNG that decodes at 16 x 16,
// found through the asset store as the renderer and the interface find it.
TEST_F(Shipped, EveryNamedTextureIsASixteenSquarePicture)
{
    std::set<std::string> keys;
    const std::set<std::string> fields = {"texture", "textures", "icon", "overlay", "overlays"};
    // A std::function, because the lambda has to call itself. The field name is what decides
    // whether a string is a texture: array elements inherit the name of their array, so both
    // entries of "overlays": [a, b] count, while members of an object each bring their own name.
    std::function<void(const json_value_t &, const std::string &)> walk = [&](const json_value_t &v,
                                                                                const std::string &field) {
        if (v.IsObject()) {
            for (auto m = v.MemberBegin(); m != v.MemberEnd(); ++m)
                walk(m->value, m->name.GetString());
        } else if (v.IsArray()) {
            for (const auto &e : v.GetArray())
                walk(e, field);
        } else if (v.IsString() && fields.count(field)) {
            std::string s = v.GetString();
            size_t colon = s.find(':');
            // Keeps only namespaced keys. Strings starting with # and paths into models/ are not
            // pictures. The test for the colon comes first, so an empty string never reaches s[0].
            if (colon != std::string::npos && s[0] != '#' && s.find("models/") == std::string::npos)
                keys.insert(s);
        }
    };
    for (const char *root : {MAPLORN_BASE_CLIENT_ASSETS_DIR "/base", MAPLORN_BASE_ASSETS_DIR "/base"})
        for (const char *folder : {"blocks", "items", "statuses", "shapes", "multiblocks", "actions", "slots",
                                   "models"}) {
            std::string dir = std::string(root) + "/" + folder;
            // A root need not have each of these folders, and opening an iterator on a missing one
            // would throw.
            if (!std::filesystem::exists(dir))
                continue;
            for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
                if (entry.path().extension() != ".json")
                    continue;
                std::string text = test_read_file(entry.path().string());
                json_doc_t doc;
                ASSERT_TRUE(json_parse(&doc, text.data(), text.size(), nullptr, nullptr)) << entry.path();
                walk(doc, "");
            }
        }
    // Guards against an empty success: if the walk found no files or no fields, the loop below
    // would check nothing and still pass.
    ASSERT_GT(keys.size(), 100u);
    for (const std::string &key : keys) {
        SCOPED_TRACE(key);
        uint64_t size = 0;
        const uint8_t *bytes = assets_binary_get(key.c_str(), ASSETS_TYPE_TEXTURE, &size);
        ASSERT_NE(bytes, nullptr);
        int x = 0, y = 0, n = 0;
        uint8_t *pixels = stbi_load_from_memory(bytes, (int)size, &x, &y, &n, 4);
        ASSERT_NE(pixels, nullptr);
        EXPECT_EQ(x, 16);
        EXPECT_EQ(y, 16);
        stbi_image_free(pixels);
    }
}

// ---- What the solid and sky stages draw ----

namespace {

// One screen-covering triangle of block vertices at depth 0.5 under an
// identity view-projection, every corner the same apart from its position.
// The texture coordinates move 1/64 texel a pixel from the corner's: a
// magnified texel, as close up in a game.
std::vector<block_vertex_t> covering(const block_vertex_t &corner)
{
    // The corners (-1, -1), (3, -1) and (-1, 3) put the long edge on the line x + y = 2, which
    // just touches the corner (1, 1) of the clip square. One triangle thus covers all pixels with
    // no seam between two halves.
    std::vector<block_vertex_t> v(3, corner);
    const float xy[3][2] = {{-1, -1}, {3, -1}, {-1, 3}};
    for (int i = 0; i < 3; i++) {
        v[i].pos[0] = xy[i][0];
        v[i].pos[1] = xy[i][1];
        v[i].pos[2] = 0.5f;
        // From clip -1 to 1 the coordinate grows by k_side / 1024, which is 1/1024 for each pixel
        // and so 1/64 of a texel in a 16-wide texture. The corner at 3 gets twice the full step,
        // which keeps the slope even over the triangle.
        for (int k = 0; k < 2; k++)
            v[i].uv[k] += (xy[i][k] + 1.0f) * 0.5f * k_side / 1024.0f;
    }
    return v;
}

} // namespace

// Each case fills frame block 0 and the push constants, draws one covering triangle and compares a
// single pixel with a colour worked out on the CPU from the texture's PNG. Cases whose exact
// result depends on the lighting curve are checked by bounds or ratios instead.
TEST_F(Shipped, SolidFacesShowTextureTintLightAndFog)
{
    // Lavapipe's anisotropic sampler filters magnified texels too; without
    // it a texel reads back exactly.
    vk->anisotropy_supported = false;
    // The flag above has to be cleared before this call, which builds the textures. It asserts
    // inside the helper, so the check below stops the test if anything is missing.
    session_build();
    ASSERT_FALSE(HasFatalFailure());
    r_block_variant_t variant = {};
    variant.depth_write = 1;
    variant.blend = 1;
    VkPipeline pipeline = VK_NULL_HANDLE;
    ASSERT_TRUE(r_block_pipeline_variant("base:shaders/solid.vert", "base:shaders/solid.frag", &variant, &pipeline));
    uint16_t stone = 0, leaves = 0;
    ASSERT_TRUE(blocks_id_find("base:stone", &stone));
    ASSERT_TRUE(blocks_id_find("base:leaves", &leaves));
    const uint32_t stone_layer = g_model_tables.blocks[stone].solid_layer;
    const uint32_t leaves_layer = g_model_tables.blocks[leaves].solid_layer;
    ASSERT_NE(stone_layer, 0u);
    ASSERT_NE(leaves_layer, 0u);
    // A texel of leaves that is a hole in the foliage.
    int hole_x = -1, hole_y = -1;
    // Walks the picture row by row and stops at the first texel with alpha below half. Index 37,
    // for example, is x = 5, y = 2.
    for (int i = 0; i < 256 && hole_x < 0; i++)
        if (texel_of("base:blocks/leaves", i % 16, i / 16)[3] < 128) {
            hole_x = i % 16;
            hole_y = i / 16;
        }
    ASSERT_GE(hole_x, 0) << "the leaves texture has no holes";
    // The same texel, column 3 and row 5, that the corner's texture coordinates point at below.
    // The two places have to change together.
    const std::vector<int> stone_texel = texel_of("base:blocks/stone", 3, 5);
    float albedo[3];
    for (int c = 0; c < 3; c++)
        albedo[c] = srgb_linear(stone_texel[c]);

    // Writes go straight into the mapped palette, which holds four floats an entry, so slot n
    // starts at n * 4. Tint slots are counted from the start of the palette.
    float *palette = (float *)r_palette_mapped_get();
    ASSERT_NE(palette, nullptr);
    const uint32_t green_slot = 200;
    palette[green_slot * 4 + 0] = 0.0f;
    palette[green_slot * 4 + 1] = 1.0f;
    palette[green_slot * 4 + 2] = 0.0f;

    // Status surfaces: slot 1 halves red; slot 2 overlays dirt, then brick
    // at its second stage.
    uint16_t dirt = 0, brick = 0;
    ASSERT_TRUE(blocks_id_find("base:dirt", &dirt));
    ASSERT_TRUE(blocks_id_find("base:brick", &brick));
    // Surface colours sit behind the tint slots, from entry 256, and their overlay lists from
    // entry 260. Slot 1 therefore uses entry 257, and slot 2 uses 258 for its colour and 262 for
    // its overlays.
    const float half_red[4] = {0.5f, 1.0f, 1.0f, 1.0f};
    memcpy(palette + (256 + 1) * 4, half_red, sizeof half_red);
    // Eight 16-bit values fill exactly one entry of four floats. They are copied with memcpy so
    // that the bits arrive unchanged, since a conversion to float would destroy the layer numbers.
    uint16_t overlay[8] = {(uint16_t)g_model_tables.blocks[dirt].solid_layer,
                           (uint16_t)g_model_tables.blocks[brick].solid_layer, 0, 0, 0, 0, 0, 2};
    memcpy(palette + (260 + 2) * 4, overlay, sizeof overlay);
    // Slot 2 gets a colour of all ones so that its overlay is seen unmultiplied. The overlay
    // texels also have to be opaque, which is asserted below, as otherwise stone would show
    // through and spoil the comparison.
    const float plain[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    memcpy(palette + (256 + 2) * 4, plain, sizeof plain);
    const std::vector<int> dirt_texel = texel_of("base:blocks/dirt", 3, 5);
    const std::vector<int> brick_texel = texel_of("base:blocks/brick", 3, 5);
    ASSERT_EQ(dirt_texel[3], 255);
    ASSERT_EQ(brick_texel[3], 255);

    enum expect_t { TEXEL, FOG, GREEN_TEXEL, DARK, RED_LAMP, NOON, CLEAR, EMBER, HALF_RED, DIRT, BRICK };
    struct {
        const char *name;
        float flags;
        float daylight;
        uint32_t sky;          // sky light 0..15
        float lamp[3];         // block light
        uint32_t tint_slot;
        uint32_t emissive;
        bool fog;
        bool hole;             // uv on a hole of the leaves
        expect_t expect;
        uint32_t surfaces = 0; // material bits 20-23
        uint32_t stage = 0;    // material bits 28-31
    } cases[] = {
        {"fullbright shows the texel as it is", 1, 0, 0, {0, 0, 0}, 0, 0, false, false, TEXEL},
        {"far fog covers everything past its range", 1, 0, 0, {0, 0, 0}, 0, 0, true, false, FOG},
        {"the palette slot tints the texel", 1, 0, 0, {0, 0, 0}, green_slot, 0, false, false, GREEN_TEXEL},
        {"no light at night is almost black", 0, 0, 0, {0, 0, 0}, 0, 0, false, false, DARK},
        {"red block light lights red", 0, 0, 0, {1, 0, 0}, 0, 0, false, false, RED_LAMP},
        {"full sky light at noon is about the texel", 0, 1, 15, {0, 0, 0}, 0, 0, false, false, NOON},
        {"an opaque face cuts out its texture's holes", 1, 0, 0, {0, 0, 0}, 0, 0, false, true, CLEAR},
        // Emissive words hold red in their low byte.
        {"an emissive face glows in the dark", 0, 0, 0, {0, 0, 0}, 0, 0x1040ff, false, false, EMBER},
        {"a status surface multiplies by its colour", 1, 0, 0, {0, 0, 0}, 0, 0, false, false, HALF_RED, 1u << 1},
        {"an overlay without a stage shows its first texture", 1, 0, 0, {0, 0, 0}, 0, 0, false, false, DIRT, 1u << 2},
        {"a staged overlay shows its stage's texture", 1, 0, 0, {0, 0, 0}, 0, 0, false, false, BRICK, 1u << 2, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        r_frame_block_t *frame = (r_frame_block_t *)r_frame_block_mapped_get(0);
        ASSERT_NE(frame, nullptr);
        // Starts each case from zero so that fog from an earlier case cannot leak into the next.
        // Index 0 here has to match the descriptor set bound below.
        memset(frame, 0, sizeof *frame);
        frame->fog_color[0] = 0.2f;
        frame->fog_color[1] = 0.4f;
        frame->fog_color[2] = 0.6f;
        if (c.fog) {
            // A factor of 10 means the fog's range is 0.1 long, so a point 0.5 away lies five
            // ranges beyond the start.
            frame->far_fog_start = 0.0f;
            frame->far_fog_inv_range = 10.0f; // every point lies at least 0.5 away
        }
        r_block_push_t push = {};
        // The step of 5 visits elements 0, 5, 10 and 15, the diagonal, so the block positions are
        // used as clip coordinates unchanged.
        for (int i = 0; i < 4; i++)
            push.view_projection[i * 5] = 1.0f;
        const float offset_and_flags[4] = {0, 0, 0, c.flags};
        memcpy(push.caller, offset_and_flags, sizeof offset_and_flags);
        push.sun_direction[1] = 1.0f;
        push.sun_color[0] = push.sun_color[1] = push.sun_color[2] = 1.0f;
        push.daylight = c.daylight;

        block_vertex_t corner = {};
        const bool hole = c.hole;
        // The half addresses the centre of the texel: (3 + 0.5) / 16 = 0.21875. At the pixel read
        // below, the gradient from covering() has moved this by 1.5/64 of a texel, to about 3.52,
        // still well inside texel 3.
        corner.uv[0] = ((hole ? hole_x : 3) + 0.5f) / 16.0f;
        corner.uv[1] = ((hole ? hole_y : 5) + 0.5f) / 16.0f;
        corner.normal[1] = 1.0f;
        corner.shade = 1.0f;
        corner.layer = hole ? leaves_layer : stone_layer;
        corner.emissive = c.emissive;
        memcpy(corner.light, c.lamp, sizeof c.lamp);
        // Packs several fields into one word, and a value too wide for its field would spill into
        // the next. The tint slot has the 8 bits from 12 and the sky light the 4 from 24. Slot
        // 200, for example, gives 0xc80ff with the low byte set, and full sky light adds
        // 0x0f000000.
        corner.material = 0xffu | c.tint_slot << 12 | c.surfaces << 20 | c.sky << 24 | c.stage << 28;
        draw_t d;
        d.pipeline = pipeline;
        d.layout = r_block_pipeline_layout_get();
        d.set = r_frame_desc_set_get(0);
        d.push = &push;
        d.push_size = sizeof push;
        d.push_stages = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
        d.vertices = covering(corner);
        // Pixel 5 is column 1 of row 1, away from the border of the target.
        uint32_t rgb = draw_pixels(vk, d)[5];
        int r = channel(rgb, 16), g = channel(rgb, 8), b = channel(rgb, 0);
        switch (c.expect) {
        case TEXEL:
            EXPECT_NEAR(r, encoded(albedo[0]), 2) << std::hex << rgb;
            EXPECT_NEAR(g, encoded(albedo[1]), 2) << std::hex << rgb;
            EXPECT_NEAR(b, encoded(albedo[2]), 2) << std::hex << rgb;
            break;
        case FOG:
            EXPECT_NEAR(r, encoded(0.2f), 2) << std::hex << rgb;
            EXPECT_NEAR(g, encoded(0.4f), 2) << std::hex << rgb;
            EXPECT_NEAR(b, encoded(0.6f), 2) << std::hex << rgb;
            break;
        case GREEN_TEXEL:
            EXPECT_LE(r, 1) << std::hex << rgb;
            EXPECT_NEAR(g, encoded(albedo[1]), 2) << std::hex << rgb;
            EXPECT_LE(b, 1) << std::hex << rgb;
            break;
        case DARK:
            EXPECT_LT(std::max(r, std::max(g, b)), 40) << std::hex << rgb;
            EXPECT_GT(r + g + b, 0) << "not pitch black" << std::hex << rgb;
            break;
        case RED_LAMP:
            EXPECT_GT(r, 2 * g) << std::hex << rgb;
            EXPECT_GT(r, 2 * b) << std::hex << rgb;
            EXPECT_GT(r, encoded(albedo[0] * 0.5f)) << std::hex << rgb;
            break;
        case NOON:
            // The shift 16 - 8 * k runs through 16, 8 and 0, so k counts red, green, blue in the
            // order of albedo. The result may lie between 90 and 120 percent of the encoded texel,
            // as sun and sky light are added together.
            for (int k = 0; k < 3; k++) {
                int got = channel(rgb, 16 - 8 * k), lit = encoded(albedo[k]);
                EXPECT_GE(got, lit * 9 / 10) << k << " " << std::hex << rgb;
                EXPECT_LE(got, lit * 12 / 10) << k << " " << std::hex << rgb;
            }
            break;
        case CLEAR:
            // Exact equality, with no tolerance: the fragment has to be dropped entirely, and even
            // a faint blend over the background would fail.
            EXPECT_EQ(rgb, k_clear) << std::hex << rgb;
            break;
        case HALF_RED:
            // The factor applies to the linear value before encoding, so it is put inside
            // encoded(). Halving the byte itself would give a much darker result.
            EXPECT_NEAR(r, encoded(albedo[0] * 0.5f), 2) << std::hex << rgb;
            EXPECT_NEAR(g, encoded(albedo[1]), 2) << std::hex << rgb;
            break;
        case DIRT:
        case BRICK:
            for (int k = 0; k < 3; k++) {
                int want = (c.expect == DIRT ? dirt_texel : brick_texel)[k];
                EXPECT_NEAR(channel(rgb, 16 - 8 * k), encoded(srgb_linear(want)), 2) << k << " " << std::hex << rgb;
            }
            break;
        case EMBER:
            // The word 0x1040ff holds red 255, green 64 and blue 16, so the checks ask for that
            // order and for a clear lead of red, not for exact values.
            EXPECT_GT(r, 90) << std::hex << rgb;
            EXPECT_GT(r, g + 30) << std::hex << rgb;
            EXPECT_GT(g, b) << std::hex << rgb;
            break;
        }
    }
    vkDestroyPipeline(vk->device, pipeline, nullptr);
}

// A stone roof 10 blocks over a floor, drawn into the shadow map by the
// shadow pass: the floor under it loses the direct sun and keeps its sky
// light, while the floor beside it gets both; through the far cascade alone
// too, and with shadows off the whole floor is lit.
TEST_F(Shipped, FloorUnderASkyLitRoofLosesOnlyTheDirectSun)
{
    vk->anisotropy_supported = false;
    session_build();
    ASSERT_FALSE(HasFatalFailure());
    config_bool_set("graphics.fullbright", false);
    config_int_set("graphics.render_distance", 4);
    // The slot of the frame in flight. The frame block, the descriptor set and the query pool used
    // below all take this one index, so that the floor is drawn with the values written for it.
    const uint32_t frame = vk->frame_index % VK_FRAMES_IN_FLIGHT;

    // The roof: 16 x 16 at y = 10 in chunk 0, material 0 (the opaque solid).
    r_near_ops_set(&g_slots_near_ops);
    const float corners[4][3] = {{0, 10, 0}, {16, 10, 0}, {16, 10, 16}, {0, 10, 16}};
    // Besides the full vertices, the mesh carries a separate list of positions with four floats
    // each. Only x, y and z are copied in, and the fourth stays 0.
    std::vector<block_vertex_t> roof(4, block_vertex_t{});
    std::vector<float> positions(16, 0.0f);
    for (int i = 0; i < 4; i++) {
        memcpy(roof[i].pos, corners[i], sizeof corners[i]);
        memcpy(&positions[4 * i], corners[i], sizeof corners[i]);
    }
    const uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
    const int32_t chunk[3] = {0, 0, 0};
    r_chunk_slot_t *slot = r_slot_add(chunk);
    ASSERT_NE(slot, nullptr);
    r_slot_mesh_t mesh{};
    // The cache is heap memory that is handed over with the mesh and not freed in this test,
    // whereas the vertex, index and position pointers below refer to local arrays.
    mesh.brick_cache = (mesh_brick_t *)mem_calloc_q(MESH_BRICKS, sizeof(mesh_brick_t));
    mesh.skylit_bricks = 1;
    auto &mm = mesh.materials[0];
    mm.vertices = roof.data();
    mm.vertex_count = 4;
    mm.indices = indices;
    mm.index_count = 6;
    mm.positions = positions.data();
    // Brick b owns the indices from offset b up to offset b + 1. With 0 first and 6 everywhere
    // after it, brick 0 holds both triangles and the others are empty. The extra last entry closes
    // the final brick, hence the <=.
    for (uint32_t b = 0; b <= MESH_BRICKS; b++)
        mm.brick_offsets[b] = b == 0 ? 0 : 6;
    r_slot_install_mesh(slot, &mesh);

    // The camera 2 above the floor over the roof's far corner; the sun high
    // and a little towards +x and +z, so the shadow falls 2 towards -x and 1
    // towards -z: x -2..14, z -1..15.
    g_renderer.camera.x = 16.0f;
    g_renderer.camera.y = 2.0f;
    g_renderer.camera.z = 16.0f;
    float sun[3] = {0.2f, 1.0f, 0.1f};
    const float len = std::sqrt(sun[0] * sun[0] + sun[1] * sun[1] + sun[2] * sun[2]);
    for (float &c : sun)
        c /= len;
    // Targets of a quality and both cascades' matrices, as the frame driver
    // makes them.
    uint32_t size = 1, near_size = 1;
    float far_vp[16], near_vp[16];
    // Sizes are read only after r_shadow_update has made the targets for the new quality. The
    // matrices are built around the renderer's camera, which is not passed in, so it has to be
    // placed before this runs. The assertion leaves only the lambda, and callers check for it.
    auto aim = [&](int32_t quality) {
        config_int_set("graphics.shadow_quality", quality);
        ASSERT_EQ(r_shadow_update(), quality);
        size = r_shadow_map_size();
        near_size = r_shadow_near_size();
        const float e = r_shadow_extent_for(quality);
        r_shadow_light_matrix(sun, e, 4.0f * e, (float)size, far_vp);
        // Half-extent and map size together set the texel size: 2 * 0.015 blocks is the most a
        // near texel may span. A map of 1024 texels would give 15.36 blocks, less than half of the
        // 96 used at quality 1. The depth range stays 4 * e, as in the far cascade, so casters
        // high above are not cut off.
        r_shadow_light_matrix(sun, std::fmin(e / 2.0f, 0.015f * (float)near_size), 4.0f * e, (float)near_size,
                              near_vp);
    };

    VkPipeline pipeline = VK_NULL_HANDLE;
    r_block_variant_t variant = {};
    variant.depth_write = 1;
    ASSERT_TRUE(r_block_pipeline_variant("base:shaders/solid.vert", "base:shaders/solid.frag", &variant, &pipeline));
    uint16_t stone = 0;
    ASSERT_TRUE(blocks_id_find("base:stone", &stone));
    // The floor seen from above: pixel columns and rows fall on world x and z
    // of 4, 12, 20 and 28, so pixels (0, 0) and (1, 1) lie in the shadow and
    // (2, 2), (3, 3), (0, 3) and (3, 0) outside it.
    const float a = 16.0f;
    block_vertex_t corner = {};
    corner.uv[0] = 3.5f / 16.0f;
    corner.uv[1] = 5.5f / 16.0f;
    corner.normal[1] = 1.0f;
    corner.shade = 1.0f;
    corner.layer = g_model_tables.blocks[stone].solid_layer;
    corner.material = 0xffu | 15u << 24;
    std::vector<block_vertex_t> floor(3, corner);
    const float xz[3][2] = {{-1, -1}, {3, -1}, {-1, 3}};
    // Positions are relative to the camera. At 2 above the floor the camera makes the floor's
    // height -2, which is world y = 0, and the triangle covers 16 blocks to each side of it.
    for (int i = 0; i < 3; i++) {
        floor[i].pos[0] = xz[i][0] * a;
        floor[i].pos[1] = -2.0f;
        floor[i].pos[2] = xz[i][1] * a;
    }
    r_block_push_t push = {};
    // Column-major, so element 9 feeds z into clip y and the empty second column drops the height.
    // World x = 12 is -4 from the camera, giving -4/16 = -0.25 and so the centre of pixel column
    // 1. Height still matters for the shadow lookup, just not for where a pixel lands.
    push.view_projection[0] = 1.0f / a; // x to x
    push.view_projection[9] = 1.0f / a; // z to y
    push.view_projection[14] = 0.5f;
    push.view_projection[15] = 1.0f;
    memcpy(push.sun_direction, sun, sizeof sun);
    push.daylight = 1.0f;

    // The shadow pass as a frame records it, timed in zone 1.
    auto cast = [&](bool near_on) {
        VkCommandBuffer cmd = vk_upload_begin(vk);
        ASSERT_NE(cmd, nullptr);
        // The roof was only installed in its slot so far. Its waiting uploads are recorded ahead
        // of the shadow pass in the same command buffer, so the pass finds the vertices in place.
        r_uploads_flush(cmd);
        vk_frame_t *f = &vk->frames[frame];
        // Timestamp queries have to be reset before they are written again. Each zone has a begin
        // and an end, so zone 1 owns queries 2 and 3. The pool may be absent, in which case
        // nothing is reset.
        if (f->query_pool)
            vkCmdResetQueryPool(cmd, f->query_pool, 2, 2);
        f->zones_begun = f->zones_ended = 0;
        r_shadow_draw(cmd, near_vp, far_vp, near_on, false);
        ASSERT_TRUE(vk_upload_end(vk, cmd));
        // A chunk counts once for each cascade it is drawn into, so the single roof counts as two
        // with the near cascade and as one without.
        EXPECT_EQ(r_shadow_stats_get()->chunks, near_on ? 2u : 1u);
    };
    auto draw = [&](bool shadows_on, bool near_on, float sun_strength) {
        // EXPECT and not ASSERT, because this lambda returns the pixels and a fatal assertion can
        // only be used where the function returns void.
        r_frame_block_t *block = (r_frame_block_t *)r_frame_block_mapped_get(frame);
        EXPECT_NE(block, nullptr);
        memset(block, 0, sizeof *block);
        // These must be the matrices the last cast() drew with. If aim() ran in between, the floor
        // would look up its shadow in the wrong place of the map.
        memcpy(block->far_light_vp, far_vp, sizeof far_vp);
        memcpy(block->near_light_vp, near_vp, sizeof near_vp);
        block->far_map_inv_size = 1.0f / (float)size;
        // The share of the layer's width that the near cascade fills. It is below 1 when the near
        // map is smaller than the far one, and lookups then have to stay within that corner.
        block->cascade_ratio = (float)near_size / (float)size;
        block->shadow_quality = 1.0f;
        block->shadow_bias = 0.0006f;
        block->shadows_on = shadows_on ? 1.0f : 0.0f;
        block->shadow_normal_offset = 0.035f;
        block->near_cascade_on = near_on ? 1.0f : 0.0f;
        block->near_cascade_const = 0.1f;
        block->camera_position[0] = g_renderer.camera.x;
        block->camera_position[1] = g_renderer.camera.y;
        block->camera_position[2] = g_renderer.camera.z;
        // A strength of 0 takes away the direct sun but leaves the sky light, which yields the
        // colour a perfectly shadowed floor should have.
        for (float &c : push.sun_color)
            c = sun_strength;
        draw_t d;
        d.pipeline = pipeline;
        d.layout = r_block_pipeline_layout_get();
        d.set = r_frame_desc_set_get(frame);
        d.push = &push;
        d.push_size = sizeof push;
        d.push_stages = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
        d.vertices = floor;
        return draw_pixels(vk, d);
    };
    // What the floor looks like in full sun and under sky light alone.
    aim(1);
    cast(true);
    const std::vector<uint32_t> sunlit = draw(false, false, 1.0f);
    const std::vector<uint32_t> skylit = draw(false, false, 0.0f);
    // Indices are row * 4 + column: 0 and 5 lie under the shadow, and 10, 15, 12 and 3 outside it.
    // Pixels near the shadow's edge are left out, as filtering could give them a value in between.
    const int in_shadow[] = {0, 1 * 4 + 1}, outside[] = {2 * 4 + 2, 3 * 4 + 3, 3 * 4, 3};
    for (int px : in_shadow) {
        EXPECT_EQ(sunlit[px], sunlit[15]) << px; // one texel, one light: a flat floor
        // Shadow and light have to differ clearly in green, by at least 15 percent. Otherwise the
        // tolerance of 2 used below could not tell a shadowed floor from a lit one.
        EXPECT_LT(channel(skylit[px], 8), channel(sunlit[px], 8) * 85 / 100) << std::hex << skylit[px];
    }

    // At quality 3 the near cascade fills only a quarter of its 4096 layer.
    struct {
        const char *name;
        int32_t quality;
        bool shadows_on, near_on;
    } const cases[] = {
        {"both cascades", 1, true, true},
        {"the far cascade alone", 1, true, false},
        {"shadows off", 1, false, false},
        {"a near cascade in a corner of its layer", 3, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        aim(c.quality);
        // Needed because an assertion in aim() only leaves the lambda. Going on would draw with
        // the sizes and matrices of the case before.
        ASSERT_FALSE(HasFatalFailure());
        cast(c.near_on);
        const std::vector<uint32_t> got = draw(c.shadows_on, c.near_on, 1.0f);
        for (int px : in_shadow) {
            // Shadowed pixels have to match the floor under sky light alone, not merely be darker,
            // so a shadow that also swallowed sky light would fail. With shadows off the same
            // pixels have to look fully lit.
            const uint32_t want = c.shadows_on ? skylit[px] : sunlit[px];
            for (int shift : {16, 8, 0})
                EXPECT_NEAR(channel(got[px], shift), channel(want, shift), 2) << px << " " << std::hex << got[px];
        }
        // These have to stay fully lit in all cases, which catches a floor that shadows itself or
        // a roof shadow cast in the wrong direction.
        for (int px : outside)
            for (int shift : {16, 8, 0})
                EXPECT_NEAR(channel(got[px], shift), channel(sunlit[px], shift), 2) << px << " " << std::hex << got[px];
    }
    // The statistics carry the last pass: one chunk into each cascade, two
    // triangles each, of the 4096 map at quality 3.
    g_renderer.session_running.store(1);
    // The running flag is raised only around publishing and reading the statistics and lowered
    // again straight after, so the teardown does not see a running session.
    r_gpu_stats_publish();
    renderer_gpu_stats_t stats{};
    ASSERT_TRUE(renderer_gpu_stats_get(&stats));
    g_renderer.session_running.store(0);
    EXPECT_EQ(stats.shadow_dim, 4096u);
    EXPECT_FLOAT_EQ(stats.shadow_extent, r_shadow_extent_for(3));
    EXPECT_EQ(stats.shadow_chunks, 2u);
    EXPECT_EQ(stats.shadow_draws, r_shadow_stats_get()->draws);
    EXPECT_GE(stats.shadow_draws, 2u);
    EXPECT_EQ(stats.shadow_triangles, 4u);
    vkDestroyPipeline(vk->device, pipeline, nullptr);
}

// A free surface whose level just rose starts at its old level and reaches
// the new one half a second after it was meshed, by the frame's clock: the
// vertex holds when, not how long ago.
TEST_F(Shipped, ARisenLiquidSurfaceEasesUpByTheFrameClock)
{
    session_build();
    ASSERT_FALSE(HasFatalFailure());
    r_block_variant_t variant = {};
    variant.depth_write = 1;
    VkPipeline pipeline = VK_NULL_HANDLE;
    ASSERT_TRUE(r_block_pipeline_variant("base:shaders/liquid.vert", "base:shaders/liquid.frag", &variant, &pipeline));
    struct {
        const char *name;
        float stamp, clock; // seconds
        bool risen;
    } const cases[] = {
        {"just meshed", 10.0f, 10.0f, false},
        {"a tenth of a second on", 10.0f, 10.1f, false},
        {"a second on", 10.0f, 11.0f, true},
        {"across the 32-second wrap", 31.9f, 0.1f, false},
        {"a full turn of the stamp later", 10.0f, 42.0f, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        r_frame_block_t *frame = (r_frame_block_t *)r_frame_block_mapped_get(0);
        ASSERT_NE(frame, nullptr);
        memset(frame, 0, sizeof *frame);
        // The clock wraps after 64 seconds and the stamp after 32, half of that. Their difference
        // taken modulo 32 is therefore still right when either of them has wrapped.
        frame->short_clock = std::fmod(c.clock, 64.0f);
        r_block_push_t push = {};
        for (int i = 0; i < 4; i++)
            push.view_projection[i * 5] = 1.0f;
        push.daylight = 1.0f;
        block_vertex_t corner = {};
        corner.normal[1] = 1.0f;
        corner.shade = 1.0f;
        corner.material = 0xffu | 15u << 24 | 1u << 31; // a free surface's top corner
        // Up from an almost empty cell: the change is -15 sixteenths.
        const uint32_t stamp = (uint32_t)std::lround(c.stamp * 16.0f) % 512u;
        // The stamp counts sixteenths of a second in 9 bits. 10 s is 160, and 31.9 s rounds to
        // 510, or 31.875 s, so a clock of 0.1 makes the surface 0.225 s old, still rising. A clock
        // of 42 is 10 again modulo 32, so an old stamp looks freshly meshed.
        corner.motion = 1u << 13 | stamp << 18;
        std::vector<block_vertex_t> v(3, corner);
        const float xy[3][2] = {{-1, -1}, {3, -1}, {-1, 3}};
        for (int i = 0; i < 3; i++) {
            v[i].pos[0] = xy[i][0];
            v[i].pos[1] = xy[i][1];
            v[i].pos[2] = 0.5f;
        }
        draw_t d;
        d.pipeline = pipeline;
        d.layout = r_block_pipeline_layout_get();
        d.set = r_frame_desc_set_get(0);
        d.push = &push;
        d.push_size = sizeof push;
        d.push_stages = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
        d.vertices = v;
        const std::vector<uint32_t> px = draw_pixels(vk, d);
        // Every corner sits low by up to 15/16 while the surface rises, which
        // uncovers the far corner of the triangle; the first pixel stays covered.
        EXPECT_NE(px[0], k_clear);
        // The centre of the last pixel is (0.75, 0.75), a sum of 1.5. The long edge lies at x + y
        // = 2 when the surface has risen, which covers it. Lowered by the full 15/16 the edge is
        // at about 1.06, which leaves the pixel at the clear colour.
        EXPECT_EQ(px[15] != k_clear, c.risen) << std::hex << px[15];
    }
    vkDestroyPipeline(vk->device, pipeline, nullptr);
}

// Draws one clear day as the reference, then changes a value or two for night, overcast and
// airless skies and compares brightness and tint with that day. The last shot aims the camera
// itself at the sun.
TEST_F(Shipped, SkyShadesEachViewRay)
{
    // The sky's pipeline as the session builds it: no sets, a 112-byte
    // fragment push block, a full-screen triangle at the far depth.
    VkPushConstantRange range = {VK_SHADER_STAGE_FRAGMENT_BIT, 0, 112};
    VkPipelineLayoutCreateInfo layout_info = {};
    layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &range;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreatePipelineLayout(vk->device, &layout_info, nullptr, &layout), VK_SUCCESS);
    VkShaderModule vert = r_shader_load(vk, "base:shaders/sky.vert");
    VkShaderModule frag = r_shader_load(vk, "base:shaders/sky.frag");
    ASSERT_NE(vert, VK_NULL_HANDLE);
    ASSERT_NE(frag, VK_NULL_HANDLE);
    VkPipelineColorBlendAttachmentState blend = {};
    blend.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.colorWriteMask = 0xf;
    r_pipeline_desc_t desc = {};
    desc.layout = layout;
    desc.vertex_module = vert;
    desc.fragment_module = frag;
    desc.samples = 1;
    desc.depth_test = 1;
    // The triangle lies at the far depth, the same value the depth image is cleared to. A strict
    // less-than would reject all of its pixels, while geometry drawn earlier still hides the sky.
    desc.depth_compare = VK_COMPARE_OP_LESS_OR_EQUAL;
    desc.blend = &blend;
    desc.color_format = vk->color_format;
    desc.depth_format = vk->depth_format;
    VkPipeline pipeline = r_graphics_pipeline_create(vk, &desc);
    // Vulkan lets shader modules go once the pipeline has been created. Doing it before the
    // assertion frees them even when the creation failed.
    vkDestroyShaderModule(vk->device, vert, nullptr);
    vkDestroyShaderModule(vk->device, frag, nullptr);
    ASSERT_NE(pipeline, VK_NULL_HANDLE);

    // Each vector of three is followed by a single float that fills its 16-byte row. Seven such
    // rows make the 112 bytes of the push range, and the shader reads them by offset, so members
    // may not be reordered or inserted.
    struct sky_push_t {
        float right[3], tan_half_x, up[3], tan_half_y, forward[3], horizon_cut, sun_dir[3], fog, sun_color[3],
            twilight, atmos[4], atmosphere_color[3], under_cloud;
    };
    static_assert(sizeof(sky_push_t) == 112);
    // Leaves the vertices and the descriptor set empty, so draw_pixels binds neither and draws
    // three bare vertices. The push data is only pointed to, which is fine as the draw is finished
    // when this returns.
    auto shoot = [&](const sky_push_t &push) {
        draw_t d;
        d.pipeline = pipeline;
        d.layout = layout;
        d.push = &push;
        d.push_size = sizeof push;
        d.push_stages = VK_SHADER_STAGE_FRAGMENT_BIT;
        return draw_pixels(vk, d);
    };
    const float s = 1.0f / std::sqrt(2.0f);
    // Looking north at the horizon, a high sun behind the camera.
    sky_push_t day = {{1, 0, 0}, 1.0f, {0, 1, 0}, 1.0f, {0, 0, -1}, -0.02f, {0, s, s}, 0.0f, {1, 1, 0.85f}, 0.0f,
                      {0, 1, 1, 0}, {0.2f, 0.42f, 1.0f}, 0.0f};
    std::vector<uint32_t> px = shoot(day);
    // Column 1 of the first and the last row, pixels 1 and 13. With a half-angle tangent of 1
    // their centres look at a slope of 0.75 up and down, so both are far from the horizon cut at
    // -0.02.
    uint32_t top = px[1], bottom = px[k_side * (k_side - 1) + 1];
    // Clip y points down: the top row looks up into the sky, the bottom row
    // below the horizon cut keeps what was there.
    EXPECT_EQ(bottom, k_clear) << std::hex << bottom;
    EXPECT_GT(channel(top, 0), channel(top, 16) + 30) << "a blue day sky " << std::hex << top;
    EXPECT_GT(channel(top, 0), 120) << std::hex << top;

    sky_push_t night = day;
    // Mirrors the sun below the horizon. The blue of the sky then has to fall under a third of its
    // daytime byte.
    night.sun_dir[1] = -s;
    uint32_t night_top = shoot(night)[1];
    EXPECT_LT(channel(night_top, 0) * 3, channel(top, 0)) << std::hex << night_top;

    sky_push_t grey = day;
    grey.atmos[2] = 0.55f; // fully overcast
    uint32_t grey_top = shoot(grey)[1];
    // Measures how grey the sky is by the gap between blue and red, which has to shrink compared
    // with the clear day. The line below checks that it also gets darker.
    EXPECT_LT(std::abs(channel(grey_top, 0) - channel(grey_top, 16)), channel(top, 0) - channel(top, 16))
        << std::hex << grey_top;
    EXPECT_LT(channel(grey_top, 0), channel(top, 0)) << std::hex << grey_top;

    sky_push_t space = day;
    space.atmos[1] = 0.0f;
    uint32_t space_top = shoot(space)[1];
    EXPECT_LT(std::max(channel(space_top, 16), std::max(channel(space_top, 8), channel(space_top, 0))), 40)
        << std::hex << space_top;

    // Looking straight at the sun: its disc.
    sky_push_t sun = day;
    // Forward and up are tilted by 45 degrees and remain perpendicular: s * s - s * s = 0. The
    // right axis of the day view still fits both. The sun's direction is set equal to forward, so
    // it sits in the centre of the picture.
    const float f[3] = {0, s, -s}, u[3] = {0, s, s};
    memcpy(sun.forward, f, sizeof f);
    memcpy(sun.up, u, sizeof u);
    memcpy(sun.sun_dir, f, sizeof f);
    // Narrows the view to about a tenth of a degree in all, so the pixel read below looks almost
    // exactly along the sun's direction.
    sun.tan_half_x = sun.tan_half_y = 0.001f;
    uint32_t disc = shoot(sun)[5];
    // Only red and green are required to be near full, as the sun's colour has just 0.85 in blue.
    EXPECT_GT(channel(disc, 16), 240) << std::hex << disc;
    EXPECT_GT(channel(disc, 8), 240) << std::hex << disc;

    vkDestroyPipeline(vk->device, pipeline, nullptr);
    vkDestroyPipelineLayout(vk->device, layout, nullptr);
}
