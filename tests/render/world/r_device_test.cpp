// The renderer's device side on lavapipe in this process, on a private Xvfb
// screen with the Khronos validation layer loaded: block pipelines from
// shader assets, the session's block layouts and the optional pipelines,
// and the block texture array read back from the device.
// Every test ends by checking that the layer reported no error.
#include <gtest/gtest.h>

#include <stb/stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>
#include <vector>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "client/graphics/graphics.h"
#include "client/graphics/vk_context.h"
#include "client/graphics/vk_frame.h"
#include "engine/assets.h"
#include "engine/config.h"
#include "engine/logger.h"
#include "render/world/msaa.h"
#include "render/world/r_pipeline.h"
#include "render/world/r_post.h"
#include "render/world/r_shader.h"
#include "render/world/r_slots.h"
#include "render/world/r_slots_gpu.h"
#include "render/world/r_materials.h"
#include "render/world/r_textures.h"
#include "render/mesh/mesher.h"
#include "render/mesh/model_tables.h"
#include "content/blocks.h"
#include "engine/intern.h"
#include "engine/platform.h"
#include "render/world/r_textures_tint.h"
#include "render/mesh/model_bake.h"
#include "content/statuses.h"
#include "render/world/renderer.h"
#include "tests/support/log_capture.h" // count_of
#include "tests/render/world/device_shared.h"
#include "tests/support/vk_device_env.h"
#include "tests/support/world_content_fixture.h"
#include "tests/support/xvfb_display.h"

// LeakSanitizer looks this function up by its plain name, so it needs C linkage. It returns one
// suppression per line, and a leak is ignored when a frame of its allocation stack matches a
// pattern. Memory that the software Vulkan driver, LLVM, the X client libraries, D-Bus and the
// validation layer still hold at exit would otherwise fail a run whose tests all passed.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libvulkan_lvp.so\nleak:libLLVM\nleak:libX11.so\nleak:libxcb\nleak:libdbus-1.so\n"
           "leak:libVkLayer_khronos_validation.so\n";
}

namespace {

// GoogleTest owns these environments, sets them up in the order they were added and tears them
// down in reverse. The definitions in this namespace are initialised from top to bottom, so the
// content environment comes up before the device and goes down after it. Reordering the three
// lines changes both sequences.
testing::Environment *const env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// Kept under its own type because the tests read its logged() text. AddGlobalTestEnvironment
// returns the base pointer it was given, so casting back is valid.
vk_device_env_t *const device_env =
    (vk_device_env_t *)testing::AddGlobalTestEnvironment(new vk_device_env_t(712, 400));
// Takes device_env by value when it is initialised, so it must stay below that definition.
testing::Environment *const shared_env = testing::AddGlobalTestEnvironment(new device_shared_env_t(device_env));

// Brings up content, shaders, configuration and graphics for each test and leaves r_pipeline_build
// to the test, which can then choose the sample count first or capture what the build logs.
// Derived fixtures add files through write_assets and release their own GPU objects in TearDown
// before calling this one.
class Device : public testing::Test {
protected:
    // Marks a place in the device environment's log. It is started before graphics_init and read
    // after the last destroy, so messages from setup and teardown count against the test too.
    device_layer_mark_t layer_mark;
    world_content_t content;
    // Borrowed from the graphics object in SetUp. Tests use it for direct Vulkan calls, but the
    // fixture never destroys it.
    vk_context_t *vk = nullptr;

    // What fn logged.
    template <typename F> static std::string log_during(F fn)
    {
        // The log is one growing string, so its length before the call marks where fn's own lines
        // start. If 500 characters were there before, the result starts at character 500, and a
        // warning from an earlier case can't satisfy or spoil a check on this one.
        size_t before = device_env->logged().size();
        fn();
        return device_env->logged().substr(before);
    }
    // Shader fixtures beside the shipped solid pair.
    virtual void write_assets()
    {
        // Copies the shipped sources under the same names, so a change to the shipped shaders is
        // exercised here as well. The texts written below include world.glsl by its asset name,
        // which is why it has to be among the copies.
        for (const char *name : {"world.glsl", "solid.vert", "solid.frag", "liquid.glsl", "liquid.vert",
                                 "fluid_prepass.frag", "post/post.vert", "post/fluid_ssr.frag"})
            content.write(std::string("base/shaders/") + name,
                          test_read_file(std::string(MAPLORN_BASE_ASSETS_DIR) + "/base/shaders/" + name));
        // Declares locations 0, 1 and 4, so its input mask is 1 + 2 + 16 = 0x013, the value the
        // pipeline test looks for in the log. All three inputs feed gl_Position, which keeps them
        // in use.
        content.write("base/shaders/few.vert", R"(#version 450
#extension GL_GOOGLE_include_directive : require
#include "base:shaders/world.glsl"
layout(location = 0) in vec3 a;
layout(location = 1) in vec2 b;
layout(location = 4) in uint c;
void main() { gl_Position = push.view_projection * vec4(a + vec3(b, float(c)) * frame.wave_clock, 1.0); })");
        // Uses the top three locations: 0x40 + 0x80 + 0x100 = 0x1c0. Location 8 lies before 6 and
        // 7 in the vertex, so this shader also covers inputs whose byte order differs from their
        // location order.
        content.write("base/shaders/upper.vert", R"(#version 450
layout(location = 6) in vec3 light;
layout(location = 7) in uint material;
layout(location = 8) in uint motion;
void main() { gl_Position = vec4(light, float(material + motion)); })");
        // Has no inputs at all, which leads to the fallback that binds the whole block vertex.
        content.write("base/shaders/none.vert", "#version 450\nvoid main() { gl_Position = vec4(0.0); }\n");
        // Reads no varying, so it can be paired with vertex stages that write none, such as the
        // three above.
        content.write("base/shaders/plain.frag", R"(#version 450
#extension GL_GOOGLE_include_directive : require
#include "base:shaders/world.glsl"
layout(location = 0) out vec4 o;
void main() { o = vec4(palette.tints[0]) * push.daylight; })");
    }
    // write_assets is called from here and not from a constructor, so the override of a derived
    // fixture runs. The files have to exist before content.start(), and the shader system starts
    // after the content it reads from.
    void SetUp() override
    {
        write_assets();
        content.start();
        r_shader_system_init();
        graphics_config_register();
        // Options are set after graphics_config_register has declared them and before
        // graphics_init, which opens the window with them.
        config_string_set("graphics.resolution", "640x360");
        config_bool_set("graphics.fullscreen", false);
        layer_mark.start(device_env);
        graphics_t *g = graphics_init();
        ASSERT_NE(g, nullptr);
        // The texture and pipeline builds take no device argument, so the renderer's global has to
        // point at the graphics object before either of them is called.
        g_renderer.graphics = g;
        vk = graphics_vk_get(g);
        ASSERT_NE(vk, nullptr);
        // The pipeline build binds the texture array: a checkerboard-only one.
        ASSERT_TRUE(r_textures_build_keys(nullptr, 0));
    }
    // GoogleTest runs this even when an ASSERT ended SetUp or the test body early, so each call
    // has to cope with objects that were never made or are already gone. Pipelines go before the
    // texture array that their descriptors refer to, and the graphics pointer is cleared only
    // after the GPU objects have been destroyed.
    void TearDown() override
    {
        r_pipeline_destroy();
        r_textures_destroy();
        r_msaa_reset();
        g_renderer.graphics = nullptr;
        r_shader_system_shutdown();
        content.stop();
        // Read last, so that errors the layer reports about the destroy calls above are included.
        // On failure the whole excerpt is printed, not just the matching line.
        std::string layer_log = layer_mark.since(device_env);
        EXPECT_EQ(layer_log.find("Validation Error"), std::string::npos) << layer_log;
    }
};


} // namespace

// Needs no device: it checks how a shader's input mask becomes the attribute list that a pipeline
// is created with.
TEST(BlockAttributes, OnlyTheMaskedLocationsInLocationOrder)
{
    struct {
        // Bit n stands for location n, so 0x013 asks for locations 0, 1 and 4. The last case sets
        // bits 9 to 31 only, which match no location, and expects an empty list instead of a write
        // past the nine entries.
        uint32_t mask;
        uint32_t count;
        uint32_t locations[9];
        // Byte offsets inside the block vertex. Sorted by offset the locations run 0 to 5, then 8
        // at 44, 6 at 48 and 7 at 60. A change to the vertex layout has to be carried over to
        // these numbers.
        uint32_t offsets[9];
        VkFormat first_format;
    } cases[] = {
        {0x013, 3, {0, 1, 4}, {0, 12, 36}, VK_FORMAT_R32G32B32_SFLOAT},
        // Location 8 lies at byte 44, before 6 and 7, yet comes last.
        {0x1c0, 3, {6, 7, 8}, {48, 60, 44}, VK_FORMAT_R32G32B32_SFLOAT},
        {0x1ff, 9, {0, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 12, 20, 32, 36, 40, 48, 60, 44}, VK_FORMAT_R32G32B32_SFLOAT},
        {0x020, 1, {5}, {40}, VK_FORMAT_R32_UINT},
        {0xfffffe00u, 0, {}, {}, VK_FORMAT_UNDEFINED},
    };
    for (const auto &c : cases) {
        VkVertexInputAttributeDescription attrs[9] = {};
        // An ASSERT, because the loop below reads that many entries and a wrong count would have
        // it compare entries that were never filled.
        ASSERT_EQ(r_block_attributes_for_mask(c.mask, attrs), c.count) << std::hex << c.mask;
        for (uint32_t i = 0; i < c.count; i++) {
            EXPECT_EQ(attrs[i].location, c.locations[i]) << std::hex << c.mask << " #" << i;
            EXPECT_EQ(attrs[i].offset, c.offsets[i]) << std::hex << c.mask << " #" << i;
            EXPECT_EQ(attrs[i].binding, 0u);
        }
        // With a count of zero nothing was written to attrs[0], so there is no format to compare.
        if (c.count) {
            EXPECT_EQ(attrs[0].format, c.first_format) << std::hex << c.mask;
        }
    }
}

// Runs shader pairs through the block pipeline builder at one and at four samples, and checks the
// returned flag, the handle and the log line about vertex inputs. The two cases with an absent
// stage must fail and leave the handle null.
TEST_F(Device, BlockPipelinesFromShaderPairs)
{
    ASSERT_TRUE(r_pipeline_build());
    ASSERT_NE(r_block_pipeline_layout_get(), nullptr);
    struct {
        const char *name;
        const char *vert, *frag;
        // Filled by position in the table, so reordering or inserting fields in r_block_variant_t
        // would silently change what the cases ask for.
        r_block_variant_t variant;
        int32_t msaa; // session samples latched before the build
        bool built;
        const char *line; // expected in the log, or NULL
        const char *absent; // not expected in the log, or NULL
    } cases[] = {
        {"opaque, three inputs", "base:shaders/few.vert", "base:shaders/plain.frag", {1, 0, 0, 0, 1, 0, 1, 0}, 1, true,
         "Shader 'base:shaders/few.vert' consumes vertex inputs 0x013 (3 of 9 attributes bound)", "declares no"},
        {"upper locations", "base:shaders/upper.vert", "base:shaders/plain.frag", {1, 0, 0, 0, 0, 0, 0, 0}, 1, true,
         "consumes vertex inputs 0x1c0 (3 of 9 attributes bound)", nullptr},
        {"no inputs binds all", "base:shaders/none.vert", "base:shaders/plain.frag", {1, 0, 0, 0, 0, 0, 0, 0}, 1,
         true, "Shader 'base:shaders/none.vert' declares no vertex inputs; binding the whole block vertex", nullptr},
        {"translucent premultiplied, biased", "base:shaders/solid.vert", "base:shaders/solid.frag",
         {0, 1, 1, 1, 0, 0, 0, 0}, 1, true, "consumes vertex inputs 0x1ff (9 of 9", nullptr},
        {"depth only", "base:shaders/few.vert", "base:shaders/plain.frag", {1, 0, 0, 0, 1, 0, 0, 1}, 4, true, nullptr,
         nullptr},
        {"coverage at four samples", "base:shaders/solid.vert", "base:shaders/solid.frag", {1, 1, 0, 0, 1, 0, 1, 0},
         4, true, nullptr, nullptr},
        {"blend at four samples", "base:shaders/solid.vert", "base:shaders/solid.frag", {0, 1, 0, 1, 0, 0, 0, 0}, 4,
         true, nullptr, nullptr},
        {"missing vertex stage", "base:shaders/absent.vert", "base:shaders/plain.frag", {1, 0, 0, 0, 0, 0, 0, 0}, 1,
         false, nullptr, "Failed to create a block pipeline"},
        {"missing fragment stage", "base:shaders/few.vert", "base:shaders/absent.frag", {1, 0, 0, 0, 0, 0, 0, 0}, 1,
         false, nullptr, "Failed to create a block pipeline"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The pipeline build holds the layout; rebuild it at the case's count.
        r_pipeline_destroy();
        // Forgets the previous case's sample count. Without it a one-sample case that follows a
        // four-sample one would still be built at four, since nothing is latched for a count of 1.
        r_msaa_reset();
        config_int_set("graphics.msaa", c.msaa);
        if (c.msaa > 1) {
            // The device may grant fewer samples than were configured. The case is only meaningful
            // at the requested count, so a lower grant ends the test here.
            ASSERT_EQ(r_msaa_latch(vk), c.msaa);
        }
        ASSERT_TRUE(r_pipeline_build());
        VkPipeline pipeline = VK_NULL_HANDLE;
        bool built = false;
        std::string log = log_during([&] { built = r_block_pipeline_variant(c.vert, c.frag, &c.variant, &pipeline); });
        EXPECT_EQ(built, c.built) << log;
        // The handle starts out null, so this also shows that a failed build did not store
        // something the caller would then use or destroy.
        EXPECT_EQ(pipeline != VK_NULL_HANDLE, c.built);
        if (c.line) {
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        }
        if (c.absent) {
            EXPECT_EQ(log.find(c.absent), std::string::npos) << log;
        }
        // A variant built this way belongs to the caller; r_pipeline_destroy at the top of the
        // next round is not relied on to release it.
        if (pipeline)
            vkDestroyPipeline(vk->device, pipeline, nullptr);
    }
}

// Ghost, selection and shadow pipelines depend on shader files that this fixture doesn't write.
// The build must still succeed and provide the set layout, the descriptor pool and the pipeline
// layouts, while the getters of the missing pipelines return null.
TEST_F(Device, OptionalPipelinesWarnAndStayAbsent)
{
    // No ghost fragment shader ships in this fixture.
    std::string log = log_during([&] { ASSERT_TRUE(r_pipeline_build()); });
    EXPECT_NE(r_block_set_layout_get(), nullptr);
    EXPECT_NE(r_block_descriptor_pool_get(), nullptr);
    EXPECT_NE(r_block_pipeline_layout_get(), nullptr);
    EXPECT_EQ(r_ghost_pipeline_get(), nullptr);
    // Exactly one line per missing pipeline: zero would hide the cause, and more would mean the
    // build tried or reported it repeatedly.
    EXPECT_EQ(count_of(log, "Placement ghost pipeline unavailable"), 1u) << log;
    // Wireframe depends on a device feature and not on a shader of its own, so its presence has to
    // agree with what the context reports, whichever way that goes. Lacking the feature is not
    // worth a warning either.
    EXPECT_EQ(r_wireframe_pipeline_get() != nullptr, vk->wireframe_supported);
    EXPECT_EQ(log.find("Wireframe pipeline unavailable"), std::string::npos) << log;
    // No selection or shadow shaders either: warned once each, and the session goes on.
    EXPECT_EQ(r_selection_pipeline_get(true), nullptr);
    EXPECT_EQ(r_shadow_pipeline_get(), nullptr);
    EXPECT_NE(r_submerged_layout_get(), nullptr);
    EXPECT_EQ(count_of(log, "Selection outline pipeline unavailable (shader missing?)"), 1u) << log;
    EXPECT_EQ(count_of(log, "Shadow pipeline unavailable (shader missing?)"), 1u) << log;
    // After the destroy the getter must return null and not a stale handle. TearDown calls
    // r_pipeline_destroy as well, so repeated calls happen in ordinary use of this fixture.
    r_pipeline_destroy();
    EXPECT_EQ(r_block_pipeline_layout_get(), nullptr);
    r_pipeline_destroy(); // nothing left: a second call is harmless
}

namespace {
// The same setup with the optional shader files added, so the two tests differ only in which files
// exist.
class DeviceWithGhost : public Device {
protected:
    // Calls the base first and then adds to its files. An override that skipped the base would
    // lose world.glsl and the solid pair.
    void write_assets() override
    {
        Device::write_assets();
        content.write("base/shaders/ghost.frag", R"(#version 450
layout(location = 0) out vec4 o;
void main() { o = vec4(1.0, 1.0, 1.0, 0.4); })");
        // The push block is a 64-byte matrix plus four 16-byte vectors, 128 bytes in all, which is
        // the smallest push constant space that Vulkan guarantees. The shader reads no vertex
        // input and derives its position from the vertex index.
        content.write("base/shaders/selection.vert", R"(#version 450
layout(push_constant) uniform P { mat4 m; vec4 rest[4]; } p;
void main() { gl_Position = p.m * vec4(float(gl_VertexIndex), 0.0, 0.0, 1.0); })");
        content.write("base/shaders/selection.frag", R"(#version 450
layout(location = 0) out vec4 o;
void main() { o = vec4(1.0, 1.0, 1.0, 0.5); })");
        // Reads a position and one unsigned word, and its push block is 64 + 16 = 80 bytes. Motion
        // is used in the result so that the second input stays consumed.
        content.write("base/shaders/shadow.vert", R"(#version 450
layout(push_constant) uniform P { mat4 light; vec4 rest; } p;
layout(location = 0) in vec3 position;
layout(location = 1) in uint motion;
void main() { gl_Position = p.light * vec4(position + vec3(float(motion & 1u)), 1.0); })");
        // Writes no colour: a shadow pass needs only the depth that the rasteriser produces.
        content.write("base/shaders/shadow.frag", "#version 450\nvoid main() {}\n");
    }
};
} // namespace

TEST_F(DeviceWithGhost, OptionalPipelinesBuildWhenTheirShadersShip)
{
    std::string log = log_during([&] { ASSERT_TRUE(r_pipeline_build()); });
    EXPECT_NE(r_ghost_pipeline_get(), nullptr);
    EXPECT_NE(r_selection_pipeline_get(true), nullptr);
    EXPECT_NE(r_selection_pipeline_get(false), nullptr);
    EXPECT_NE(r_shadow_pipeline_get(), nullptr);
    // The warnings share the word "unavailable", so one search covers the ghost, selection, shadow
    // and wireframe messages together.
    EXPECT_EQ(log.find("unavailable"), std::string::npos) << log;
}

// ---- Block texture array ----

namespace {

// Callback for stb_image_write, whose context is the output string. It appends, so the result is
// right however many pieces the encoder delivers.
void _png_append(void *context, void *data, int size) { ((std::string *)context)->append((const char *)data, size); }

// A w x h PNG of one colour.
std::string png_of(int w, int h, uint32_t rgb)
{
    // The cast makes the product size_t from the first factor on, so large sides don't overflow
    // int. The 1024 x 1024 picture needs 4,194,304 bytes.
    std::vector<uint8_t> pixels((size_t)w * h * 4);
    for (size_t i = 0; i < pixels.size(); i += 4) {
        // Splits 0xRRGGBB into bytes: 0xff0000 becomes 255, 0, 0. Alpha is 255 throughout, which
        // the readback test later expects exactly.
        pixels[i] = (uint8_t)(rgb >> 16);
        pixels[i + 1] = (uint8_t)(rgb >> 8);
        pixels[i + 2] = (uint8_t)rgb;
        pixels[i + 3] = 255;
    }
    std::string out;
    // The last argument is the row stride in bytes, four per pixel with no padding.
    stbi_write_png_to_func(_png_append, &out, w, h, 4, pixels.data(), w * 4);
    return out;
}

// Adds small one-colour textures and a way to read the array back from the device, so a test can
// compare what was uploaded and not just what the build claims.
class Textures : public Device {
protected:
    void write_assets() override
    {
        Device::write_assets();
        // Each file serves one rule: 16, 32 and 8 pixel squares for size choice and rescaling, a
        // 2048-wide strip that breaks the limit of 1024 a side, a 1024 square that just meets it,
        // and a file that exists but can't be decoded. Names without a file stand for missing
        // textures.
        content.write("base/textures/red16.png", png_of(16, 16, 0xff0000));
        content.write("base/textures/blue32.png", png_of(32, 32, 0x0000ff));
        content.write("base/textures/green8.png", png_of(8, 8, 0x00ff00));
        content.write("base/textures/wide.png", png_of(2048, 4, 0xffffff));
        content.write("base/textures/big.png", png_of(1024, 1024, 0x808080));
        content.write("base/textures/garbage.png", "not a png at all");
    }
    // Device::TearDown destroys the texture array once more, so r_textures_destroy has to accept
    // being called when nothing is left.
    void TearDown() override
    {
        r_textures_destroy();
        Device::TearDown();
    }
    // The string built here dies with the expression, while the returned pointer is kept in key
    // lists and looked up later. That works because interning gives a lasting pointer, and the
    // same name gives the same one again.
    static const char *key(const std::string &name) { return assets_texture_key_intern(("base:" + name).c_str()); }

    // Level 0 of every layer, RGBA8, read back from the device.
    std::vector<uint8_t> read_layers()
    {
        // Sizes are taken from the array itself and not from the test's table, so the copy stays
        // within the image even when the build chose an unexpected size. The caller then notices
        // through the byte count.
        uint32_t layers = 0, w = 0, h = 0, mips = 0;
        r_textures_info(&layers, &w, &h, &mips);
        std::vector<uint8_t> out((size_t)layers * w * h * 4);
        VkBufferCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = out.size();
        info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        // Mapped memory meant for random access by the CPU, because the copy is read back and not
        // just written in order.
        vk_alloc_request_t request = {VK_ALLOC_MAPPED | VK_ALLOC_HOST_RANDOM, nullptr};
        VkBuffer buffer = VK_NULL_HANDLE;
        vk_allocation_t *allocation = nullptr;
        void *mapped = nullptr;
        EXPECT_TRUE(vk_alloc_buffer_create(vk->allocator, &info, &request, &buffer, &allocation, &mapped));
        // Returns an empty vector after the failed EXPECT above. The caller's check on the size
        // then stops the test before any pixel is touched.
        if (!mapped)
            return {};
        VkCommandBuffer cmd = vk_upload_begin(vk);
        VkImageMemoryBarrier b = {};
        b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        // The array rests in the layout for shader reads, so it has to be moved to the transfer
        // layout before it can be copied. The barrier names all mip levels and layers although
        // only level 0 is copied, which keeps the whole image in one layout.
        b.srcAccessMask = VK_ACCESS_SHADER_READ_BIT;
        b.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        b.oldLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = r_textures_image_get();
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, mips, 0, layers};
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr,
                             0, nullptr, 1, &b);
        VkBufferImageCopy copy = {};
        // Level 0 of all layers in a single region. The row length and image height stay zero,
        // which means tightly packed, so layer i starts at byte i * w * h * 4.
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, layers};
        copy.imageExtent = {w, h, 1};
        vkCmdCopyImageToBuffer(cmd, b.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &copy);
        // The same barrier turned round puts the array back into the layout that its descriptors
        // and later users expect.
        std::swap(b.oldLayout, b.newLayout);
        b.srcAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr,
                             0, nullptr, 1, &b);
        // The copy must have finished when this returns, since the mapped memory is read straight
        // afterwards. The invalidate that follows makes the device's writes visible to the CPU on
        // memory that isn't coherent.
        EXPECT_TRUE(vk_upload_end(vk, cmd));
        vk_alloc_invalidate(vk->allocator, allocation);
        memcpy(out.data(), mapped, out.size());
        vk_alloc_buffer_destroy(vk->allocator, buffer, allocation);
        return out;
    }
};

} // namespace

// Builds the array from several key lists and follows each one through size choice, warnings,
// layer numbers and finally the texels on the device.
TEST_F(Textures, LayersSizesAndWhatDrawsTheCheckerboard)
{
    // A marker inside the table and not an expected colour. None of the fixture's textures has
    // this colour, so it can't be confused with a real one.
    const uint32_t checker = 0xc828c8u; // marks a checkerboard layer below
    struct {
        const char *name;
        std::vector<std::string> keys;
        // The first texture that decodes within the limits sets the size, and with none it is 16 x
        // 16: red16 gives 16, while wide is passed over and green8 gives 8. In the last case 65
        // keys and the checkerboard make 66 layers of 4 MiB, 264 MiB in total, so the build falls
        // back to 16.
        uint32_t width, height;
        // Entry i describes layer i + 1, as layer 0 is the checkerboard. The list may be shorter
        // than the keys: later layers go unchecked, and a repeated key gets no entry. That mapping
        // holds only while repeats come after the distinct keys.
        std::vector<uint32_t> layer_rgb; // per listed key: its colour, or checker
        std::vector<std::string> warnings; // each logged exactly once
        const char *absent;
    } cases[] = {
        {"nothing decodes", {"absent", "garbage", "absent2"}, 16, 16, {checker, checker, checker}, {}, "rescaling"},
        {"larger texture rescaled, missing one quiet",
         {"red16", "blue32", "absent"},
         16,
         16,
         {0xff0000, 0x0000ff, checker},
         {"Texture 'base:textures/blue32' is 32x32, expected 16x16; rescaling"},
         "Texture 'base:textures/absent'"},
        {"over 1024 a side never fixes the size",
         {"wide", "green8", "wide"},
         8,
         8,
         {checker, 0x00ff00},
         {"Texture 'base:textures/wide' is 2048x4, over 1024 pixels a side; it draws the checkerboard"},
         nullptr},
        {"over 256 MiB falls back to 16 x 16",
         {"big", "a01", "a02", "a03", "a04", "a05", "a06", "a07", "a08", "a09", "a10", "a11", "a12", "a13", "a14",
          "a15", "a16", "a17", "a18", "a19", "a20", "a21", "a22", "a23", "a24", "a25", "a26", "a27", "a28", "a29",
          "a30", "a31", "a32", "a33", "a34", "a35", "a36", "a37", "a38", "a39", "a40", "a41", "a42", "a43", "a44",
          "a45", "a46", "a47", "a48", "a49", "a50", "a51", "a52", "a53", "a54", "a55", "a56", "a57", "a58", "a59",
          "a60", "a61", "a62", "a63", "a64"},
         16,
         16,
         {0x808080},
         {"Block texture array of 66 layer(s) at 1024x1024 is over 256 MiB; using 16x16",
          "Texture 'base:textures/big' is 1024x1024, expected 16x16; rescaling"},
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<const char *> keys;
        for (const std::string &k : c.keys)
            keys.push_back(key(k));
        bool built = false;
        std::string log = log_during([&] { built = r_textures_build_keys(keys.data(), (uint32_t)keys.size()); });
        ASSERT_TRUE(built) << log;
        uint32_t layers = 0, w = 0, h = 0, mips = 0;
        r_textures_info(&layers, &w, &h, &mips);
        // Repeated keys share a layer and the checkerboard adds one. For wide, green8, wide that
        // makes two distinct keys and three layers.
        size_t distinct = std::set<std::string>(c.keys.begin(), c.keys.end()).size();
        EXPECT_EQ(layers, distinct + 1);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        EXPECT_GE(mips, 1u);
        for (const std::string &warning : c.warnings) {
            EXPECT_EQ(count_of(log, warning), 1u) << warning << "\n" << log;
        }
        if (c.absent) {
            EXPECT_EQ(log.find(c.absent), std::string::npos) << log;
        }
        // A listed key gets its own layer even when its file is missing or broken; that layer is
        // then filled with the checkerboard. Only a key that was not listed resolves to layer 0
        // here, so the two situations look alike on screen but have different numbers.
        EXPECT_EQ(r_texture_layer_of(keys[0]), 1u);
        EXPECT_EQ(r_texture_layer_of(key("never-listed")), 0u);

        std::vector<uint8_t> pixels = read_layers();
        ASSERT_EQ(pixels.size(), (size_t)layers * w * h * 4);
        std::vector<uint8_t> board((size_t)w * h * 4);
        // Produced by the renderer's own function at the size of the array, so the comparison is
        // exact and follows the pattern if it changes.
        r_texture_checkerboard(board.data(), w, h);
        EXPECT_EQ(memcmp(pixels.data(), board.data(), board.size()), 0) << "layer 0";
        for (size_t i = 0; i < c.layer_rgb.size(); i++) {
            // Skips layer 0: at 16 x 16 a layer is 1024 bytes, so the first key's texels start at
            // byte 1024.
            const uint8_t *layer = pixels.data() + (i + 1) * board.size();
            if (c.layer_rgb[i] == checker) {
                EXPECT_EQ(memcmp(layer, board.data(), board.size()), 0) << "layer " << i + 1;
                continue;
            }
            int r = (int)(c.layer_rgb[i] >> 16), g = (int)((c.layer_rgb[i] >> 8) & 255), b = (int)(c.layer_rgb[i] & 255);
            for (size_t p = 0; p < board.size(); p += 4) {
                // Colours may be off by one from rounding, alpha may not. ASSERT stops at the
                // first wrong texel, where EXPECT could print a line for thousands of them.
                ASSERT_NEAR(layer[p], r, 1) << "layer " << i + 1 << " texel " << p / 4;
                ASSERT_NEAR(layer[p + 1], g, 1) << "layer " << i + 1 << " texel " << p / 4;
                ASSERT_NEAR(layer[p + 2], b, 1) << "layer " << i + 1 << " texel " << p / 4;
                ASSERT_EQ(layer[p + 3], 255) << "layer " << i + 1 << " texel " << p / 4;
            }
        }
        // Each case starts without an array, so a layer or size from the previous list can't carry
        // over.
        r_textures_destroy();
    }
}

// Checks both limits on the number of keys: the layers the device reports, less one for the
// checkerboard, and a fixed 1024. The rest are dropped with one summary line instead of one per
// texture.
TEST_F(Textures, KeysBeyondTheCapsAreDroppedWithOneWarning)
{
    struct {
        uint32_t device_layers; // as the device reports them
        uint32_t keys;
        // The smaller limit wins. With 256 layers 255 keys fit, so 45 of 300 are dropped; with
        // 2048 layers the cap of 1024 applies, so one of 1025 is dropped and none of 1024.
        uint32_t kept, dropped;
    } cases[] = {
        {256, 300, 255, 45}, // the 256th distinct key and all later ones
        {1, 256, 255, 1},    // a device reporting 1 layer is taken as 256
        {2048, 1025, 1024, 1},
        {2048, 1024, 1024, 0},
    };
    // The cases change the limit in the live context, so the real value is kept to be put back.
    uint32_t real_layers = vk->max_array_layers;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.keys);
        // Simulates another device by changing the reported number only; the actual device
        // underneath stays the same.
        vk->max_array_layers = c.device_layers;
        std::vector<const char *> keys;
        // Names without files keep the array at 16 x 16, so even 1024 layers stay small. Being
        // distinct, they each ask for a layer.
        for (uint32_t i = 0; i < c.keys; i++)
            keys.push_back(key("missing_" + std::to_string(i)));
        bool built = false;
        std::string log = log_during([&] { built = r_textures_build_keys(keys.data(), (uint32_t)keys.size()); });
        // Restored right after the build and before the first ASSERT, so a failure can't leave the
        // altered limit behind.
        vk->max_array_layers = real_layers;
        ASSERT_TRUE(built) << log;
        uint32_t layers = 0;
        r_textures_info(&layers, nullptr, nullptr, nullptr);
        EXPECT_EQ(layers, c.kept + 1);
        // Keys take layers in list order from 1 on. With 255 kept, keys[254] has layer 255, and
        // keys[255], the first one dropped, resolves to the checkerboard at 0.
        EXPECT_EQ(r_texture_layer_of(keys[c.kept - 1]), c.kept);
        if (c.dropped) {
            EXPECT_EQ(r_texture_layer_of(keys[c.kept]), 0u);
            EXPECT_EQ(count_of(log, "Block texture array full: " + std::to_string(c.dropped) +
                                        " texture(s) dropped, they draw the checkerboard (cap " +
                                        std::to_string(c.kept) + ")"),
                      1u)
                << log;
        } else {
            EXPECT_EQ(log.find("Block texture array full"), std::string::npos) << log;
        }
        r_textures_destroy();
    }
}

// ---- Tint palette ----

namespace {

// Needs content but no device: tint slots are worked out on the CPU, and the models here consist
// only of quads with a tint.
class TintSlots : public world_content_test_t {
protected:
    // Backs the model returned last. Each model_of call refills it, so a model must be resolved
    // and read before the next one is made.
    std::vector<model_quad_t> quads;
    // Makes one quad per tint in list order, so position i in slots_of's answer belongs to the
    // i-th tint passed in.
    model_baked_t model_of(std::initializer_list<int8_t> tints)
    {
        quads.assign(tints.size(), model_quad_t{});
        size_t i = 0;
        for (int8_t t : tints) {
            quads[i].tint = t;
            quads[i].palette = 99; // cleared by the resolve
            i++;
        }
        model_baked_t m{};
        m.quads = quads.data();
        m.quad_count = (uint32_t)quads.size();
        return m;
    }
    std::vector<uint32_t> slots_of(const model_baked_t &m)
    {
        std::vector<uint32_t> out;
        for (uint32_t q = 0; q < m.quad_count; q++)
            out.push_back(m.quads[q].palette);
        return out;
    }
};

} // namespace

// Follows the palette from its climate slots through the colours of block definitions until it is
// full. Slot 0 serves as the answer for anything without a colour of its own.
TEST_F(TintSlots, DefinitionTintsShareSlotsAndRunOutToSlotZero)
{
    r_tint_slots_build();
    uint32_t c = r_tint_climate_slot_count();
    ASSERT_GE(c, 1u);
    // Slot 0 comes first and the climates follow from 1 to c, so the next free slot, p, is c + 1.
    // The later expectations are written relative to p, as the number of climates depends on the
    // content.
    uint32_t p = r_tint_palette_count();
    ASSERT_EQ(p, c + 1);
    EXPECT_EQ(r_tint_slot_icon(), 1u);
    EXPECT_EQ(r_tint_slot_of_climate(60000), 1u); // no slot of its own

    // Tint 4 of a 3-colour list, the climate tint and none stay at slot 0.
    model_baked_t a = model_of({1, 2, 3, 4, 0, -1, 2});
    // Tints count from 1, so tint 1 means list entry 0. The seven quads therefore get p, p + 1, p
    // + 2, then 0 for the out-of-range 4, for 0 and for -1, and p + 1 again for the repeated 2.
    const uint32_t list_a[3] = {0x112233, 0x445566, 0x778899};
    r_tint_model_resolve(&a, list_a, 3);
    EXPECT_EQ(slots_of(a), (std::vector<uint32_t>{p, p + 1, p + 2, 0, 0, 0, p + 1}));
    EXPECT_EQ(r_tint_value_get(p + 2), 0x778899u);

    // Another definition naming one of the same colours shares its slot.
    model_baked_t b = model_of({1, 2});
    // 0x445566 already sits in p + 1 and is reused; 0xabcdef is new and takes p + 3. The count
    // rises by one only, to p + 4.
    const uint32_t list_b[2] = {0x445566, 0xabcdef};
    r_tint_model_resolve(&b, list_b, 2);
    EXPECT_EQ(slots_of(b), (std::vector<uint32_t>{p + 1, p + 3}));
    EXPECT_EQ(r_tint_palette_count(), p + 4);

    // Fill the palette: the last free slot is 255, then new colours get 0.
    while (r_tint_palette_count() < 256) {
        model_baked_t fill = model_of({1});
        // The count grows by one on each pass, so each colour is new and must take exactly one
        // slot.
        const uint32_t colour = 0x010000u + r_tint_palette_count();
        r_tint_model_resolve(&fill, &colour, 1);
        // This also keeps the loop finite: if a colour got no new slot the count would stand
        // still, and the ASSERT ends the test instead of letting it spin.
        ASSERT_EQ(slots_of(fill), (std::vector<uint32_t>{r_tint_palette_count() - 1}));
    }
    // With the palette full, an unknown colour gets slot 0, while 0x112233, stored by the first
    // model, is still found at p. Lookup has to come before the check for free space.
    model_baked_t late = model_of({1, 2});
    const uint32_t list_late[2] = {0xfedcba, 0x112233};
    r_tint_model_resolve(&late, list_late, 2);
    EXPECT_EQ(slots_of(late), (std::vector<uint32_t>{0, p}));
    // After the reset even a climate lookup gives 0, unlike the fallback to slot 1 that an unknown
    // climate gets once the slots are built.
    r_tint_reset();
    EXPECT_EQ(r_tint_slot_of_climate(0), 0u); // before any slot exists
}

// The palette lives in mapped memory that frames may be reading, so a sync must leave unchanged
// entries alone. The test proves it by writing marks straight into that memory and looking whether
// they survive.
TEST_F(Device, PaletteSyncWritesOnlyChangedEntries)
{
    ASSERT_TRUE(r_pipeline_build());
    r_tint_slots_build();
    // Valid only after r_pipeline_build. Four floats make an entry: 0 to 255 are tint colours, 256
    // to 259 status colours, and overlays start at 260.
    float *palette = (float *)r_palette_mapped_get();
    ASSERT_NE(palette, nullptr);
    // Fresh: colours and status colours white, overlays zero.
    for (uint32_t e = 0; e < R_PALETTE_ENTRIES; e++)
        for (uint32_t k = 0; k < 4; k++)
            ASSERT_EQ(palette[e * 4 + k], e < 260 ? 1.0f : 0.0f) << e;

    r_tint_palette_sync();
    // Status colours sit right behind the 256 tints, so status slot 2 is entry 258 and begins at
    // float 1032. Their fourth component is 1.
    for (uint32_t slot = 0; slot < 4; slot++) {
        float rgb[3];
        status_surface_rgb(slot, rgb);
        EXPECT_EQ(palette[(256 + slot) * 4 + 0], rgb[0]);
        EXPECT_EQ(palette[(256 + slot) * 4 + 1], rgb[1]);
        EXPECT_EQ(palette[(256 + slot) * 4 + 2], rgb[2]);
        EXPECT_EQ(palette[(256 + slot) * 4 + 3], 1.0f);
    }
    EXPECT_EQ(palette[0], 1.0f);

    // Sentinels in entries no value changed for: later syncs, also after the
    // colour part is forced, must not write them while frames read them.
    const uint32_t watched[] = {0, 1, 200, 256, 259, 260, 263};
    // -7 is not a value a sync would store as the fourth component of a colour, so any rewrite of
    // a watched entry shows up, even one that writes the same colour again.
    for (uint32_t e : watched)
        palette[e * 4 + 3] = -7.0f;
    for (int frame = 0; frame < 3; frame++) {
        // Invalidating makes the sync look at all colours again, but it still compares before
        // writing. As no value differs, the returned number of written entries stays 0.
        if (frame == 2)
            r_tint_palette_invalidate();
        EXPECT_EQ(r_tint_palette_sync(), 0u) << frame;
        for (uint32_t e : watched)
            EXPECT_EQ(palette[e * 4 + 3], -7.0f) << "entry " << e << " frame " << frame;
    }

    // A changed overlay is written, and only its entry.
    const uint16_t layers[2] = {5, 9};
    // Overlay 1 is entry 260 + 1 = 261, so the mark in entry 260 must survive the write.
    r_tint_overlays_set(1, layers, 2);
    EXPECT_EQ(r_tint_palette_sync(), 1u);
    // An overlay entry is 16 bytes seen as eight 16-bit words: layer numbers from the front and
    // their count in the last word. The memcpy avoids reading float memory through a pointer of
    // another type.
    uint16_t packed[8];
    memcpy(packed, palette + 261 * 4, sizeof packed);
    EXPECT_EQ(packed[0], 5);
    EXPECT_EQ(packed[1], 9);
    EXPECT_EQ(packed[2], 0);
    EXPECT_EQ(packed[7], 2);
    EXPECT_EQ(palette[260 * 4 + 3], -7.0f);
    // Overlays are kept outside this fixture, so the one set here is cleared again for the tests
    // that follow.
    r_tint_overlays_set(1, nullptr, 0);
}

// ---- Render materials ----

TEST(MaterialRules, PhaseTransparencyGivesTheAlphaByteAndVariant)
{
    // A NaN transparency has to come out as opaque; it fails ordinary comparisons, so a plain
    // clamp could let it through to the conversion to a byte.
    const float nan = std::nanf("");
    struct {
        uint8_t phase;
        float transparency;
        // Alpha is 255 * (1 - transparency), rounded, after limiting it to 0..1. 0.001 gives 254.7
        // and so 255, 0.002 gives 254.5 and so 254, and 0.1 gives about 229.5 and so 230.
        uint8_t alpha;
        // A solid turns translucent as soon as its alpha byte drops below 255, which makes 0.002
        // the first translucent value in the table. The two liquid rows (phase 1) get variant 1
        // even at alpha 255.
        int32_t variant;
    } cases[] = {
        {0, 0.001f, 255, 0}, {0, 0.002f, 254, 1}, {0, -0.5f, 255, 0}, {0, 0.0f, 255, 0}, {0, 1.0f, 0, 1},
        {0, 7.0f, 0, 1},     {0, nan, 255, 0},    {1, 0.0f, 255, 1},  {1, -1.0f, 255, 1}, {2, 0.1f, 230, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(r_phase_alpha_byte(c.transparency), c.alpha) << c.transparency;
        EXPECT_EQ(r_phase_variant(c.phase, c.transparency), c.variant) << (int)c.phase << " " << c.transparency;
    }
    // The explicit length of 34 keeps the NUL: 12 characters of version line, the NUL, 20 of
    // comment and a newline. Without it the string would end before the marker. Two bytes fewer
    // cut off the newline and the final S, so the marker no longer matches.
    const std::string with = std::string("#version 450\0// MAPLORN_DISPLACES\n", 34);
    EXPECT_TRUE(r_source_has_marker(with.data(), with.size(), "MAPLORN_DISPLACES")); // past a NUL byte
    EXPECT_FALSE(r_source_has_marker(with.data(), with.size() - 2, "MAPLORN_DISPLACES"));
    EXPECT_FALSE(r_source_has_marker(nullptr, 0, "MAPLORN_DISPLACES"));
}

namespace {

// Adds shaders that carry the source markers, one that lacks a fragment stage, and two blocks with
// transparencies around the opaque limit.
class Materials : public Device {
protected:
    void write_assets() override
    {
        Device::write_assets();
        const std::string vert = R"(#version 450
#extension GL_GOOGLE_include_directive : require
#include "base:shaders/world.glsl"
layout(location = 0) in vec3 a;
void main() { gl_Position = push.view_projection * vec4(a, 1.0); })";
        const std::string frag = R"(#version 450
#extension GL_GOOGLE_include_directive : require
#include "base:shaders/world.glsl"
layout(location = 0) out vec4 o;
void main() { o = vec4(palette.tints[0]); })";
        // Both names get the same minimal pair; for liquid this replaces the shipped vertex stage
        // that the base fixture wrote. The tests look at which material is chosen and not at how
        // it draws.
        for (const char *name : {"liquid", "gas"}) {
            content.write(std::string("base/shaders/") + name + ".vert", vert);
            content.write(std::string("base/shaders/") + name + ".frag", frag);
        }
        // Deliberately without a matching .frag, which makes the renderer fall back to the solid
        // fragment stage.
        content.write("base/shaders/vertonly.vert",
                      test_read_file(std::string(MAPLORN_BASE_ASSETS_DIR) + "/base/shaders/solid.vert"));
        // The markers are plain comment text found by searching the source. GLSL allows comments
        // ahead of #version, so the shaders still compile.
        content.write("base/shaders/wavy.vert", "// MAPLORN_DISPLACES: moves vertices\n" + vert);
        content.write("base/shaders/wavy.frag", "// writes MAPLORN_PREMULTIPLIED colour\n" + frag);
        // Chosen by the alpha rule: solid 0.002 gives 254 and is translucent, liquid 0.5 is
        // translucent, and gas -1 is limited to 0 and becomes opaque.
        content.write("base/blocks/glassy.json", R"({"states": {"solid": {"shader": "base:shaders/wavy"}},
            "properties": {"transparency": {"solid": 0.002, "liquid": 0.5, "gas": -1}}})");
        // Solid 0.001 still rounds to 255 and stays opaque; gas 1.0 gives alpha 0. Liquid is left
        // out to exercise its default.
        content.write("base/blocks/clearish.json", R"({"properties": {"transparency": {"solid": 0.001, "gas": 1.0}}})");
    }
    // Materials hold pipelines and the tables refer to block content, so both go before the base
    // fixture destroys the pipelines and stops the content.
    void TearDown() override
    {
        r_materials_destroy();
        r_baked_destroy();
        Device::TearDown();
    }
};

} // namespace

// Requests materials by shader key, phase and variant and checks that success and failure are both
// remembered.
TEST_F(Materials, MadeOncePerKeyPhaseAndVariant)
{
    ASSERT_TRUE(r_pipeline_build());
    // Interned pointers are compared directly with the key stored in the material, so plain string
    // literals would not do here.
    const char *solid = intern_get("base:shaders/solid");
    const char *wavy = intern_get("base:shaders/wavy");
    const char *vertonly = intern_get("base:shaders/vertonly");
    struct {
        const char *key;
        uint8_t phase;
        int32_t variant;
        bool made;
        // Both flags come from markers in the shader source. The premultiplied one counts only for
        // a translucent variant, which is why wavy has it at variant 1 but not at variant 0.
        uint8_t displaces, premultiplied;
        const char *line;
    } cases[] = {
        {solid, 0, 0, true, 0, 0, nullptr},
        {vertonly, 0, 0, true, 0, 0,
         "Shader 'base:shaders/vertonly' ships no fragment stage; using base:shaders/solid.frag"},
        {wavy, 0, 1, true, 1, 1,
         "Shader 'base:shaders/wavy' declares MAPLORN_DISPLACES — faces it shares with other materials stay unculled"},
        {wavy, 1, 0, true, 1, 0, nullptr}, // the marker does nothing for an opaque material
        {intern_get("base:shaders/absent"), 0, 0, false, 0, 0, "Shader 'base:shaders/absent' unavailable"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        int32_t index = -1;
        std::string log = log_during([&] { index = r_material_get(c.key, c.phase, c.variant); });
        ASSERT_EQ(index >= 0, c.made) << log;
        if (c.line) {
            EXPECT_EQ(count_of(log, c.line), 1u) << log;
        }
        // A missing shader gives -1. The second request must give the same answer without another
        // warning.
        if (index < 0) {
            // Every block phase asks: a failure is not tried or reported again.
            log = log_during([&] { index = r_material_get(c.key, c.phase, c.variant); });
            EXPECT_EQ(index, -1);
            EXPECT_EQ(log.find("unavailable"), std::string::npos) << log;
            continue;
        }
        // The returned index points into the global table, which the block tables use too.
        const render_material_t &m = g_materials.materials[index];
        EXPECT_NE(m.pipeline, nullptr);
        EXPECT_EQ(m.key, c.key);
        EXPECT_EQ(m.displaces, c.displaces);
        EXPECT_EQ(m.premultiplied, c.premultiplied);
        // Asked again: the same material, nothing built.
        uint32_t count = g_materials.count;
        // The same index and an unchanged count show that the second request was answered from the
        // table and built no pipeline.
        EXPECT_EQ(r_material_get(c.key, c.phase, c.variant), index);
        EXPECT_EQ(g_materials.count, count);
    }
    // Up to 32; each request past them warns and fails.
    for (int32_t variant = 2; g_materials.count < R_MATERIALS_MAX; variant++)
        ASSERT_GE(r_material_get(solid, 2, variant), 0);
    std::string log = log_during([&] {
        // Phases 2 and 1 with variant 1000 are both new combinations, so each needs a free place,
        // gets -1 and logs the warning. Unlike a missing shader, a full table is reported each
        // time.
        EXPECT_EQ(r_material_get(solid, 2, 1000), -1);
        EXPECT_EQ(r_material_get(solid, 1, 1000), -1);
        // The very first material has index 0. Existing entries have to be searched before the
        // table is checked for space.
        EXPECT_EQ(r_material_get(solid, 0, 0), 0); // existing ones still answer
    });
    EXPECT_EQ(count_of(log, "Too many render materials (max 32)"), 2u) << log;
}

// Checks the tables that map a block and phase to its near and far material, then the lookups
// other parts of the renderer use, including those for ids that don't exist.
TEST_F(Materials, BlockTablesFollowEachPhasesTransparency)
{
    // Baked models come first, then the pipelines, then the materials that combine the two. The
    // displaces flag checked below is found in the baked model tables.
    ASSERT_TRUE(r_baked_build());
    ASSERT_TRUE(r_pipeline_build());
    ASSERT_TRUE(r_materials_build());
    ASSERT_NE(r_opaque_pipeline(), nullptr);
    const char *solid = blocks_phase_shader_default(0);
    const char *liquid = blocks_phase_shader_default(1);
    const char *gas = blocks_phase_shader_default(2);
    const char *wavy = intern_get("base:shaders/wavy");
    struct {
        const char *block;
        const char *key[3];
        int32_t variant[3];
        // Far terrain keeps the transparency variant but goes back to the phase's default shader.
        // Glassy therefore has wavy near and solid far, and no far material displaces vertices.
        const char *far_key[3];
    } cases[] = {
        {"base:glassy", {wavy, liquid, gas}, {1, 1, 0}, {solid, liquid, gas}},
        {"base:clearish", {solid, liquid, gas}, {0, 1, 1}, {solid, liquid, gas}},
        // Without a transparency of its own a gas phase is slightly see-through.
        {"base:stone", {solid, liquid, gas}, {0, 1, 1}, {solid, liquid, gas}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.block);
        uint16_t id = 0;
        ASSERT_TRUE(blocks_id_find(c.block, &id));
        for (uint8_t p = 0; p < 3; p++) {
            // Three consecutive entries per block, one for each phase: block 5 has its solid at
            // 15, liquid at 16 and gas at 17.
            const render_material_t &m = g_materials.materials[g_materials.block[id * 3 + p]];
            EXPECT_EQ(m.key, c.key[p]) << (int)p;
            EXPECT_EQ(m.phase, p);
            EXPECT_EQ(m.variant, c.variant[p]) << (int)p;
            const render_material_t &far = g_materials.materials[g_materials.far_block[id * 3 + p]];
            EXPECT_EQ(far.key, c.far_key[p]) << (int)p;
            EXPECT_EQ(far.variant, c.variant[p]) << (int)p;
            EXPECT_EQ(far.displaces, 0);
        }
        // A block is flagged when its solid phase uses a displacing shader; the flag lets the
        // mesher treat faces shared with it differently.
        EXPECT_EQ(g_model_tables.blocks[id].displaces, c.key[0] == wavy ? 1 : 0);
    }
    // Previews and far terrain reach the session's objects only while it runs.
    r_session_gpu_t view{};
    EXPECT_FALSE(r_session_gpu_get(&view));
    // Only the flag is set, without starting a session, and it is cleared right after the call so
    // that teardown doesn't see a running one.
    g_renderer.session_running = 1;
    ASSERT_TRUE(r_session_gpu_get(&view));
    g_renderer.session_running = 0;
    EXPECT_EQ(view.opaque_pipeline, r_opaque_pipeline());
    EXPECT_EQ(view.block_models, g_model_tables.blocks);
    EXPECT_EQ(view.frame_set, r_frame_desc_set_get(vk->frame_index));
    // Id 60000 names no item or block here. Pipeline and material lookups answer with the opaque
    // default, while the fire lookup gives -1, as it has no default to offer.
    EXPECT_EQ(r_item_pipeline_get(60000), r_opaque_pipeline());
    EXPECT_EQ(r_block_material(60000, 0), g_materials.default_material);
    EXPECT_EQ(r_item_material(60000), g_materials.default_material);
    EXPECT_EQ(r_fire_material_get(60000), -1);
    r_pipeline_destroy(); // takes the materials with it
    EXPECT_EQ(r_opaque_pipeline(), nullptr);
    EXPECT_EQ(r_fire_material_get(0), -1);
}

// ---- Drawing through the block sets ----

namespace {

// Draws with a real descriptor set and reads the pixel back, so a buffer bound to the wrong
// binding or the wrong frame shows up as a wrong colour.
class Draw : public Textures {
protected:
    void write_assets() override
    {
        Textures::write_assets();
        // Location 0 only; the colour comes from the texture array (binding
        // 0), the palette (3), the frame block (2) and, in the vertex stage, the
        // rotors (5).
        content.write("base/shaders/probe.vert", R"(#version 450
layout(std430, set = 0, binding = 5) readonly buffer R { vec4 slots[]; } rotors;
layout(location = 0) in vec3 position;
layout(location = 0) flat out float rotor;
void main()
{
    rotor = rotors.slots[511].w;
    gl_Position = vec4(position, 1.0);
})");
        // Each channel proves other bindings: red is the texel of layer 1 times palette entry 3,
        // green is the frame block's float at byte 16, and blue is the rotor value handed over by
        // the vertex stage. A fault in one therefore doesn't hide the others.
        content.write("base/shaders/probe.frag", R"(#version 450
layout(set = 0, binding = 0) uniform sampler2DArray blocks;
layout(std430, set = 0, binding = 2) readonly buffer F { vec4 f[]; } frame;
layout(std430, set = 0, binding = 3) readonly buffer P { vec4 entries[]; } palette;
layout(location = 0) flat in float rotor;
layout(location = 0) out vec4 o;
void main()
{
    vec4 texel = texelFetch(blocks, ivec3(0, 0, 1), 0);
    o = vec4(texel.r * palette.entries[3].g, frame.f[1].x, rotor, 1.0);
})");
    }

    // Groups what one draw creates. The handles start out null, and draw_with destroys them itself
    // because the struct has no destructor.
    struct target_t {
        VkImage image = VK_NULL_HANDLE, depth = VK_NULL_HANDLE;
        vk_allocation_t *image_memory = nullptr, *depth_memory = nullptr;
        VkImageView view = VK_NULL_HANDLE, depth_view = VK_NULL_HANDLE;
        VkBuffer readback = VK_NULL_HANDLE;
        vk_allocation_t *readback_memory = nullptr;
        void *mapped = nullptr;
    };

    // Covers one mip level and one layer, matching the images made in draw_with. The aspect is
    // passed in because a depth image can't be viewed as colour.
    VkImageView view_of(VkImage image, VkFormat format, VkImageAspectFlags aspect)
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

    // Draws one screen-covering triangle with set and returns the colour of
    // the first pixel as RGB of the swapchain format.
    uint32_t draw_with(VkPipeline pipeline, VkDescriptorSet set)
    {
        target_t t;
        VkImageCreateInfo image = {};
        image.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        image.imageType = VK_IMAGE_TYPE_2D;
        // With dynamic rendering the attachment formats and the sample count must agree with those
        // the pipeline was created for, so both images take their format from the context.
        image.format = vk->color_format;
        image.extent = {4, 4, 1};
        image.mipLevels = 1;
        image.arrayLayers = 1;
        image.samples = VK_SAMPLE_COUNT_1_BIT;
        image.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        vk_alloc_request_t device_request = {0, nullptr};
        EXPECT_TRUE(vk_alloc_image_create(vk->allocator, &image, &device_request, &t.image, &t.image_memory));
        // Reuses the description: only format and usage differ, so both attachments are sure to
        // have the same extent and sample count.
        image.format = vk->depth_format;
        image.usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
        EXPECT_TRUE(vk_alloc_image_create(vk->allocator, &image, &device_request, &t.depth, &t.depth_memory));
        t.view = view_of(t.image, vk->color_format, VK_IMAGE_ASPECT_COLOR_BIT);
        t.depth_view = view_of(t.depth, vk->depth_format, VK_IMAGE_ASPECT_DEPTH_BIT);
        VkBufferCreateInfo buffer = {};
        buffer.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        // 4 x 4 pixels of 4 bytes, 64 bytes in all.
        buffer.size = 4 * 4 * 4;
        buffer.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        vk_alloc_request_t host_request = {VK_ALLOC_MAPPED | VK_ALLOC_HOST_RANDOM, nullptr};
        EXPECT_TRUE(
            vk_alloc_buffer_create(vk->allocator, &buffer, &host_request, &t.readback, &t.readback_memory, &t.mapped));
        // The triangle's vertices: whole block vertices, only positions set.
        block_vertex_t vertices[3] = {};
        // The long edge runs along x + y = 2 and passes through (1, 1), the far corner of clip
        // space, so one triangle covers the whole target. Its depth of 0.5 lies within the valid
        // range and in front of the cleared 1.0.
        const float corners[3][3] = {{-1, -1, 0.5f}, {3, -1, 0.5f}, {-1, 3, 0.5f}};
        for (int i = 0; i < 3; i++)
            memcpy(vertices[i].pos, corners[i], sizeof corners[i]);
        buffer.size = sizeof vertices;
        buffer.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
        VkBuffer vb = VK_NULL_HANDLE;
        vk_allocation_t *vb_memory = nullptr;
        void *vb_mapped = nullptr;
        vk_alloc_request_t upload_request = {VK_ALLOC_MAPPED | VK_ALLOC_HOST_SEQUENTIAL, nullptr};
        EXPECT_TRUE(vk_alloc_buffer_create(vk->allocator, &buffer, &upload_request, &vb, &vb_memory, &vb_mapped));
        memcpy(vb_mapped, vertices, sizeof vertices);
        // Pushes the CPU's writes out to the device, which memory that isn't coherent needs before
        // the draw reads them.
        vk_alloc_flush(vk->allocator, vb_memory);

        VkCommandBuffer cmd = vk_upload_begin(vk);
        // The old layout is undefined because the image is new and the clear replaces its contents
        // anyway. Nothing earlier has to be waited for, hence the empty source access.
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
        // Copied from the colour attachment to take over its clear and store settings; the view,
        // the layout and the clear value are then replaced.
        VkRenderingAttachmentInfo depth = colour;
        depth.imageView = t.depth_view;
        depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
        depth.clearValue.depthStencil = {1.0f, 0};
        VkRenderingInfo rendering = {};
        rendering.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
        rendering.renderArea = {{0, 0}, {4, 4}};
        rendering.layerCount = 1;
        rendering.colorAttachmentCount = 1;
        rendering.pColorAttachments = &colour;
        rendering.pDepthAttachment = &depth;
        vkCmdBeginRendering(cmd, &rendering);
        // Viewport and scissor are not part of the pipeline, so they have to be recorded before
        // the draw.
        VkViewport viewport = {0, 0, 4, 4, 0, 1};
        VkRect2D scissor = {{0, 0}, {4, 4}};
        vkCmdSetViewport(cmd, 0, 1, &viewport);
        vkCmdSetScissor(cmd, 0, 1, &scissor);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        // The session's layout is used, which the probe pipeline was built with too. That lets
        // sets made by the renderer be bound here unchanged.
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, r_block_pipeline_layout_get(), 0, 1, &set, 0,
                                nullptr);
        VkDeviceSize offset = 0;
        vkCmdBindVertexBuffers(cmd, 0, 1, &vb, &offset);
        vkCmdDraw(cmd, 3, 1, 0, 0);
        vkCmdEndRendering(cmd);
        // Makes the copy wait until the colour writes are done and moves the image to the layout
        // the copy reads from.
        r_post_color_barrier(cmd, t.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                             VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                             VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
        VkBufferImageCopy copy = {};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {4, 4, 1};
        vkCmdCopyImageToBuffer(cmd, t.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t.readback, 1, &copy);
        EXPECT_TRUE(vk_upload_end(vk, cmd));
        vk_alloc_invalidate(vk->allocator, t.readback_memory);
        const uint8_t *px = (const uint8_t *)t.mapped;
        // The swapchain format may store blue first. 0xff4080 then lies in memory as 80 40 ff, and
        // the bytes are swapped back so that callers compare plain RGB.
        bool bgr = vk->color_format == VK_FORMAT_B8G8R8A8_UNORM || vk->color_format == VK_FORMAT_B8G8R8A8_SRGB;
        uint32_t rgb = bgr ? (uint32_t)px[2] << 16 | (uint32_t)px[1] << 8 | px[0]
                           : (uint32_t)px[0] << 16 | (uint32_t)px[1] << 8 | px[2];
        // Destroying at once relies on vk_upload_end having waited for the work. Views go before
        // the images they refer to.
        vk_alloc_buffer_destroy(vk->allocator, vb, vb_memory);
        vk_alloc_buffer_destroy(vk->allocator, t.readback, t.readback_memory);
        vkDestroyImageView(vk->device, t.view, nullptr);
        vkDestroyImageView(vk->device, t.depth_view, nullptr);
        vk_alloc_image_destroy(vk->allocator, t.image, t.image_memory);
        vk_alloc_image_destroy(vk->allocator, t.depth, t.depth_memory);
        return rgb;
    }
};

} // namespace

// Covers the sets of both frames and that of the preview. Red is 0xff in each case, from the red
// texture and a palette entry that is still white.
TEST_F(Draw, EachSetFeedsTheShaderItsOwnBuffers)
{
    const char *keys[] = {key("red16")};
    ASSERT_TRUE(r_textures_build_keys(keys, 1));
    ASSERT_TRUE(r_pipeline_build());
    // All other fields stay zero, which asks for the plain opaque variant with depth writes.
    r_block_variant_t opaque = {};
    opaque.depth_write = 1;
    VkPipeline pipeline = VK_NULL_HANDLE;
    ASSERT_TRUE(r_block_pipeline_variant("base:shaders/probe.vert", "base:shaders/probe.frag", &opaque, &pipeline));
    // Green from each frame block, blue from each frame's rotor block.
    struct {
        VkDescriptorSet set;
        float *frame_block;
        float *rotors;
        // Green and blue differ between frames 0 and 1, so a set that pointed at the other frame's
        // buffer would draw the wrong pair. The preview shares frame 0's rotors and therefore
        // expects its blue, 0x80.
        uint32_t expect;
    } cases[] = {
        {r_frame_desc_set_get(0), (float *)r_frame_block_mapped_get(0), (float *)r_rotor_block_mapped_get(0),
         0xff4080},
        {r_frame_desc_set_get(1), (float *)r_frame_block_mapped_get(1), (float *)r_rotor_block_mapped_get(1),
         0xff20c0},
        // The preview's own frame block reads 0 at byte 16 (its inverse map
        // size is at byte 64), and frame 0's rotors.
        {r_preview_desc_set_get(), nullptr, nullptr, 0xff0080},
    };
    // All blocks are filled before the first draw. Filling each one just before its own draw could
    // hide a set that reads another frame's buffer.
    for (const auto &c : cases) {
        ASSERT_NE(c.set, nullptr);
        if (c.frame_block) {
            // Float 4 is byte 16, the x of the second vector, which the fragment shader reads. For
            // 0xff4080 it becomes 64 / 255, which an 8-bit target stores as 0x40 again.
            c.frame_block[4] = (float)((c.expect >> 8) & 255) / 255.0f;
            // The last component of slot 511, float 2047, so the draw also shows that the bound
            // range reaches that far.
            c.rotors[511 * 4 + 3] = (float)(c.expect & 255) / 255.0f;
        }
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.expect);
        uint32_t rgb = draw_with(pipeline, c.set);
        EXPECT_NEAR((int)(rgb >> 16), (int)(c.expect >> 16), 1) << std::hex << rgb;
        EXPECT_NEAR((int)((rgb >> 8) & 255), (int)((c.expect >> 8) & 255), 1) << std::hex << rgb;
        EXPECT_NEAR((int)(rgb & 255), (int)(c.expect & 255), 1) << std::hex << rgb;
    }
    vkDestroyPipeline(vk->device, pipeline, nullptr);
}

// ---- GPU uploads and deferred frees ----

namespace {

// Counts live device allocations around uploads and deferred frees, so tests can tell exactly when
// memory is taken and given back.
class Uploads : public Device {
protected:
    void TearDown() override
    {
        // Uploads that were never recorded go first, then the deferred frees are forced, since no
        // further frame will come to make them due. Both need the device, so they precede the base
        // teardown.
        r_uploads_drop();
        r_pending_flush(true);
        Device::TearDown();
    }
    // Sums the allocation counts of all memory heaps. The device already holds other allocations,
    // so tests compare against a base value taken at their start and not against zero.
    uint32_t live_allocations()
    {
        vk_heap_totals_t heaps[VK_MAX_MEMORY_HEAPS] = {};
        uint32_t n = vk_alloc_heap_totals_get(vk->allocator, heaps, VK_MAX_MEMORY_HEAPS);
        uint32_t total = 0;
        for (uint32_t i = 0; i < n; i++)
            total += heaps[i].allocation_count;
        return total;
    }
    // The buffer's bytes, copied out through a host buffer.
    std::vector<uint8_t> read_buffer(VkBuffer source, uint64_t size, VkCommandBuffer cmd)
    {
        // Takes a command buffer that has already been begun, so an upload flushed into it and
        // this copy run in one submission. It also ends that command buffer, so the caller must
        // not record into it again.
        VkBuffer host = VK_NULL_HANDLE;
        vk_allocation_t *host_memory = nullptr;
        void *mapped = nullptr;
        VkBufferCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = size;
        info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        vk_alloc_request_t request = {VK_ALLOC_MAPPED | VK_ALLOC_HOST_RANDOM, nullptr};
        EXPECT_TRUE(vk_alloc_buffer_create(vk->allocator, &info, &request, &host, &host_memory, &mapped));
        VkBufferCopy region = {0, 0, size};
        vkCmdCopyBuffer(cmd, source, host, 1, &region);
        EXPECT_TRUE(vk_upload_end(vk, cmd));
        vk_alloc_invalidate(vk->allocator, host_memory);
        // Copied into a vector before the host buffer is destroyed, as the mapping ends with the
        // buffer.
        std::vector<uint8_t> out((const uint8_t *)mapped, (const uint8_t *)mapped + size);
        vk_alloc_buffer_destroy(vk->allocator, host, host_memory);
        return out;
    }
};

} // namespace

TEST_F(Uploads, DeviceBuffersHoldTheirBytesAfterTheFlush)
{
    // Sizes around the staging pool's small and odd cases.
    for (uint64_t size : {4ull, 64ull * 3, 1ull << 20, (1ull << 20) + 12}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> data(size);
        // The size is part of the pattern, so in most cases bytes left over from an earlier one
        // wouldn't match. Values wrap at 256.
        for (size_t i = 0; i < data.size(); i++)
            data[i] = (uint8_t)(i * 31 + size);
        VkBuffer buffer = VK_NULL_HANDLE;
        vk_allocation_t *memory = nullptr;
        ASSERT_TRUE(r_buffer_upload_device(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                           data.data(), size, &buffer, &memory));
        // The upload is only recorded later, so wiping the source here proves that the call took
        // its own copy and that callers may reuse their memory at once.
        std::fill(data.begin(), data.end(), 0); // the call copied it
        EXPECT_EQ(r_uploads_pending(), 1u);
        VkCommandBuffer cmd = vk_upload_begin(vk);
        ASSERT_NE(cmd, nullptr);
        // The flush records the copy into the given command buffer; nothing reaches the device
        // buffer until read_buffer submits it.
        r_uploads_flush(cmd);
        EXPECT_EQ(r_uploads_pending(), 0u);
        std::vector<uint8_t> got = read_buffer(buffer, size, cmd);
        for (size_t i = 0; i < got.size(); i++)
            ASSERT_EQ(got[i], (uint8_t)(i * 31 + size)) << i;
        // Handed to the deferred queue and not destroyed directly; the forced flush in TearDown
        // releases whatever is still waiting.
        r_defer_free_pair(buffer, memory, VK_NULL_HANDLE, nullptr);
    }
    // Host buffers are filled at once and record nothing.
    const uint32_t words[3] = {7, 8, 9};
    VkBuffer host = VK_NULL_HANDLE;
    vk_allocation_t *host_memory = nullptr;
    ASSERT_TRUE(r_buffer_upload(VK_BUFFER_USAGE_TRANSFER_SRC_BIT, words, sizeof words, &host, &host_memory));
    EXPECT_EQ(r_uploads_pending(), 0u);
    std::vector<uint8_t> got = read_buffer(host, sizeof words, vk_upload_begin(vk));
    EXPECT_EQ(memcmp(got.data(), words, sizeof words), 0);
    r_defer_free_pair(host, host_memory, VK_NULL_HANDLE, nullptr);
}

// Checks when deferred buffers are really destroyed. Frames already submitted may still read them,
// so they must outlive R_DEFER_FRAMES advances, and long queues are worked off in portions.
TEST_F(Uploads, DeferredFreesWaitThreeFramesAndDrainInBatches)
{
    uint32_t base = live_allocations();
    // Makes a host buffer of four bytes, which adds exactly one live allocation and no staging, so
    // the counts below are easy to follow.
    auto make = [&] {
        VkBuffer b = VK_NULL_HANDLE;
        vk_allocation_t *m = nullptr;
        const uint32_t word = 1;
        EXPECT_TRUE(r_buffer_upload(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, &word, 4, &b, &m));
        return std::make_pair(b, m);
    };
    // A call with nothing to free must not take up a queue entry.
    r_defer_free_pair(VK_NULL_HANDLE, nullptr, VK_NULL_HANDLE, nullptr);
    EXPECT_EQ(r_pending_count(), 0u);

    // A pair queued now outlives the next two frames and goes on the third.
    auto a = make(), b = make();
    r_defer_free_pair(a.first, a.second, b.first, b.second);
    EXPECT_EQ(live_allocations(), base + 2);
    for (int frame = 1; frame <= 3; frame++) {
        // Advancing only moves the frame count; the flush afterwards frees what has become due.
        // The pair survives the rounds for frames 1 and 2 and is gone after the third.
        r_gpu_frame_advance();
        r_pending_flush(false);
        EXPECT_EQ(live_allocations(), frame < 3 ? base + 2 : base) << "frame " << frame;
    }

    // 300 due entries drain 128, 128, then 44.
    for (int i = 0; i < 300; i++) {
        auto c = make();
        // Only the second half of the pair is filled, so an entry whose first buffer is null has
        // to be freed properly too.
        r_defer_free_pair(VK_NULL_HANDLE, nullptr, c.first, c.second);
    }
    for (int i = 0; i < R_DEFER_FRAMES; i++)
        r_gpu_frame_advance();
    for (uint32_t left : {172u, 44u, 0u}) {
        // At most 128 entries are freed per call, which spreads the cost: 300 - 128 = 172, 172 -
        // 128 = 44, then none. The allocations fall in step, one for each entry.
        r_pending_flush(false);
        EXPECT_EQ(r_pending_count(), left);
        EXPECT_EQ(live_allocations(), base + left);
    }

    // At session end everything goes, due or not.
    auto d = make();
    r_defer_free_pair(d.first, d.second, VK_NULL_HANDLE, nullptr);
    // An unforced flush leaves the fresh entry alone; the forced one frees it without any frame
    // having passed.
    r_pending_flush(false);
    EXPECT_EQ(r_pending_count(), 1u);
    r_pending_flush(true);
    EXPECT_EQ(r_pending_count(), 0u);
    EXPECT_EQ(live_allocations(), base);
}

// Covers a session that ends between staging an upload and recording it, and an upload of zero
// bytes.
TEST_F(Uploads, DroppedUploadsLeaveNothingBehind)
{
    uint32_t base = live_allocations();
    const uint32_t word = 5;
    VkBuffer buffer = VK_NULL_HANDLE;
    vk_allocation_t *memory = nullptr;
    ASSERT_TRUE(r_buffer_upload_device(VK_BUFFER_USAGE_INDEX_BUFFER_BIT, &word, 4, &buffer, &memory));
    EXPECT_EQ(live_allocations(), base + 2); // destination and staging
    r_uploads_drop();
    EXPECT_EQ(r_uploads_pending(), 0u);
    // Dropping releases the staging memory but not the destination, which already belongs to the
    // caller and is destroyed by hand next.
    EXPECT_EQ(live_allocations(), base + 1);
    vk_alloc_buffer_destroy(vk->allocator, buffer, memory);
    EXPECT_EQ(live_allocations(), base);
    // A size of zero is refused, and the unchanged count shows that nothing was allocated before
    // the refusal.
    EXPECT_FALSE(r_buffer_upload_device(VK_BUFFER_USAGE_INDEX_BUFFER_BIT, &word, 0, &buffer, &memory));
    EXPECT_EQ(live_allocations(), base);
}

// Exercises the shared staging ring in two ways: two uploads too large to fit together, then many
// smaller ones that run round its end. Contents are compared each time, because reusing bytes too
// early would corrupt data without any error.
TEST_F(Uploads, StagedBytesWaitForTheirFrameAndTheRingWrapsAroundIntact)
{
    // The bytes repeat every 2048: one period is computed and the rest
    // copied from it, as byte by byte the unoptimised loop cost a quarter of
    // this test's CPU time.
    auto pattern = [](uint64_t size, uint32_t seed) {
        std::vector<uint8_t> data(size);
        // The period holds because 2048 >> 3 is 256: both terms grow by a multiple of 256 over
        // 2048 bytes, so the low byte repeats. The seed shifts each byte, so data from another
        // upload differs at every position.
        const size_t period = std::min<size_t>(size, 2048);
        for (size_t i = 0; i < period; i++)
            data[i] = (uint8_t)((i >> 3) * 7 + i * 13 + seed);
        for (size_t done = period; done < size;) {
            // Doubles the filled part each round, 2048, 4096, 8192 and so on, with the last copy
            // cut to what is left. Copying from the front stays in phase because done is a
            // multiple of the period.
            const size_t n = std::min<size_t>(done, size - done);
            memcpy(data.data() + done, data.data(), n);
            done += n;
        }
        return data;
    };
    // Written as a lambda returning nothing, as ASSERT requires. A failure leaves the lambda only,
    // and the checks after it go on.
    auto upload = [&](const std::vector<uint8_t> &data, VkBuffer *buffer, vk_allocation_t **memory) {
        ASSERT_TRUE(r_buffer_upload_device(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                           data.data(), data.size(), buffer, memory));
    };
    // Plays the part of the frame loop: advance, then free what is due, in the same order as the
    // deferred-free test.
    auto frames_pass = [](int n) {
        for (int i = 0; i < n; i++) {
            r_gpu_frame_advance();
            r_pending_flush(false);
        }
    };
    uint32_t base = live_allocations();

    // A's copy is recorded but has not run when B is staged: B must not take
    // A's staging bytes, so it stages on its own.
    const uint64_t big = R_STAGING_RING_BYTES / 8 * 5;
    // Each takes five eighths of the ring, so the two together need ten eighths and can't both be
    // staged in it. Different seeds tell their bytes apart.
    std::vector<uint8_t> a_bytes = pattern(big, 1), b_bytes = pattern(big, 2);
    VkBuffer a = VK_NULL_HANDLE, b = VK_NULL_HANDLE;
    vk_allocation_t *a_memory = nullptr, *b_memory = nullptr;
    upload(a_bytes, &a, &a_memory);
    EXPECT_EQ(live_allocations(), base + 2); // destination and the ring
    VkCommandBuffer cmd = vk_upload_begin(vk);
    ASSERT_NE(cmd, nullptr);
    r_uploads_flush(cmd);
    upload(b_bytes, &b, &b_memory);
    // Four allocations now: A, the ring, B and a separate staging buffer for B.
    EXPECT_EQ(live_allocations(), base + 4); // and B's own staging buffer
    r_uploads_flush(cmd);
    // Reading A submits the command buffer that holds both copies. B is then read through a new
    // one, since the first has been ended.
    EXPECT_TRUE(read_buffer(a, big, cmd) == a_bytes);
    EXPECT_TRUE(read_buffer(b, big, vk_upload_begin(vk)) == b_bytes);
    frames_pass(R_DEFER_FRAMES);
    // A, B and the ring remain. The separate staging buffer was freed like any other deferred
    // buffer once its frames had passed.
    EXPECT_EQ(live_allocations(), base + 3); // B's staging buffer went
    r_defer_free_pair(a, a_memory, b, b_memory);

    // Frame after frame the ring serves every upload and wraps around more
    // than twice; each buffer holds its own bytes.
    const uint64_t size = R_STAGING_RING_BYTES / 6 + 12;
    // Fourteen uploads of a sixth of the ring add up to about 2.3 rings. The extra 12 bytes mean
    // six don't fit exactly, so the wrap falls inside the run of uploads and not neatly at its
    // end.
    for (uint32_t frame = 0; frame < 14; frame++) {
        SCOPED_TRACE(frame);
        std::vector<uint8_t> bytes = pattern(size, 10 + frame);
        // Taken anew each round, since destinations from earlier frames are still waiting in the
        // deferred queue. One more allocation than this means that the ring supplied the staging
        // bytes.
        uint32_t before = live_allocations();
        VkBuffer c = VK_NULL_HANDLE;
        vk_allocation_t *c_memory = nullptr;
        upload(bytes, &c, &c_memory);
        EXPECT_EQ(live_allocations(), before + 1); // the destination only
        VkCommandBuffer frame_cmd = vk_upload_begin(vk);
        ASSERT_NE(frame_cmd, nullptr);
        r_uploads_flush(frame_cmd);
        EXPECT_TRUE(read_buffer(c, size, frame_cmd) == bytes);
        r_defer_free_pair(c, c_memory, VK_NULL_HANDLE, nullptr);
        // One frame passes per upload, which gives the ring the chance to reclaim the bytes of
        // older frames before it comes round to them.
        frames_pass(1);
    }
    r_pending_flush(true);
    // Dropping also releases the ring itself, which is why the count gets back to the base value
    // here and not before.
    r_uploads_drop();
    EXPECT_EQ(live_allocations(), base);
}

// ---- Near-chunk slots ----

namespace {

// Works on the table of near chunks with hand-made meshes and materials, so no terrain, mesher or
// block pipeline is needed.
class Slots : public Uploads {
protected:
    // These arrays back the mesh returned last. A second mesh_of call overwrites them, so a mesh
    // has to be installed before the next is made.
    std::vector<block_vertex_t> vertices;
    std::vector<uint32_t> indices;
    std::vector<float> positions;
    void SetUp() override
    {
        Uploads::SetUp();
        // Material 0 opaque solid, 1 translucent solid, 2 translucent liquid.
        g_materials.count = 3;
        // Only the fields that slot code looks at are filled, variant and phase; the entries have
        // no pipeline and can't be drawn with.
        g_materials.materials[0].variant = 0;
        g_materials.materials[1].variant = 1;
        g_materials.materials[2].variant = 1;
        g_materials.materials[2].phase = 1;
    }
    void TearDown() override
    {
        // Slots are cleared first, as they hand buffers to the queues that Uploads::TearDown
        // empties. The made-up materials are wiped before the base fixture destroys pipelines, so
        // it doesn't come across them.
        r_slots_clear();
        g_materials = {};
        Uploads::TearDown();
    }
    // A mesh of `indices` indices for material m over three vertices.
    r_slot_mesh_t mesh_of(uint32_t m, uint32_t index_count, bool with_positions)
    {
        vertices.assign(3, block_vertex_t{});
        // Corners chosen for a centroid that is easy to recognise: (0 + 3 + 0) / 3 = 1, 6 / 3 = 2
        // and 9 / 3 = 3.
        const float corners[3][3] = {{0, 0, 0}, {3, 0, 0}, {0, 6, 9}};
        for (int i = 0; i < 3; i++)
            memcpy(vertices[i].pos, corners[i], sizeof corners[i]);
        indices.resize(index_count);
        // Each triangle is 0, 1, 2 again, so index 3 * t + 2 is 2 for any triangle t and the
        // meshes can be large with only three vertices.
        for (uint32_t i = 0; i < index_count; i++)
            indices[i] = i % 3;
        positions.assign(12, 1.0f);
        r_slot_mesh_t mesh{};
        // Allocated with the engine's allocator because the slot takes it over on installing. The
        // other arrays stay with the fixture.
        mesh.brick_cache = (mesh_brick_t *)mem_calloc_q(MESH_BRICKS, sizeof(mesh_brick_t));
        mesh.skylit_bricks = 0x5;
        mesh.brick_links[7] = 0x1234;
        auto &mm = mesh.materials[m];
        mm.vertices = vertices.data();
        mm.vertex_count = 3;
        mm.indices = indices.data();
        mm.index_count = index_count;
        mm.positions = with_positions ? positions.data() : nullptr;
        // Brick b covers the indices from offset b up to offset b + 1. With zeros everywhere but
        // at the end, the last brick holds all the indices and the others are empty.
        for (uint32_t b = 0; b <= MESH_BRICKS; b++)
            mm.brick_offsets[b] = b == MESH_BRICKS ? index_count : 0;
        return mesh;
    }
};

} // namespace

// Installs one mesh after another into the same slot and checks which of them keep CPU copies of
// their triangles for sorting. Reusing the slot also shows that an install replaces all that the
// previous mesh left.
TEST_F(Slots, InstallsKeepTranslucentCopiesOnlyForSortableSolidDraws)
{
    struct {
        uint32_t material;
        uint32_t indices;
        bool positions;
        // A third of the index count, remainder dropped: 40000 gives 13333. The limit is 32768
        // triangles, so 98304 indices still get copies, while 98307, one triangle more, get none.
        uint32_t tri_count; // 0: no translucent copies
    } cases[] = {
        {0, 6, true, 0},            // opaque
        {1, 40000, false, 13333},   // translucent solid
        {1, 98304, false, 32768},   // the most that is still sorted
        {1, 98307, false, 0},       // drawn brick by brick
        {2, 300, false, 0},         // translucent liquid
    };
    const int32_t pos[3] = {1, -2, 3};
    r_chunk_slot_t *slot = r_slot_add(pos);
    ASSERT_NE(slot, nullptr);
    // A new slot has no job running and asks for a mesh. It isn't reported ready until one has
    // been installed.
    EXPECT_EQ(slot->idle, 1u);
    EXPECT_EQ(slot->needs_remesh, 1);
    EXPECT_EQ(r_chunk_slot_ready(pos), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.material << " " << c.indices);
        uint32_t pending_before = r_pending_count();
        // Tells whether an earlier case left buffers in the slot. For the first case it is false,
        // and then the install must queue nothing.
        bool had_draw = false;
        for (const r_chunk_draw_t &d : slot->draws)
            had_draw = had_draw || d.vertex_buffer;
        r_slot_mesh_t mesh = mesh_of(c.material, c.indices, c.positions);
        mesh_brick_t *cache = mesh.brick_cache;
        r_slot_install_mesh(slot, &mesh);
        // Ownership of the cache moves: the mesh gives up its pointer and the slot holds the same
        // memory. If both kept it, it would be freed twice.
        EXPECT_EQ(mesh.brick_cache, nullptr);
        EXPECT_EQ(slot->brick_cache, cache);
        EXPECT_EQ(slot->skylit_bricks, 0x5u);
        EXPECT_EQ(slot->brick_links[7], 0x1234);
        EXPECT_EQ(r_chunk_slot_ready(pos), 1);
        // The previous mesh's buffers wait three frames.
        EXPECT_EQ(r_pending_count() > pending_before, had_draw);
        for (uint32_t m = 0; m < MESH_MATERIALS; m++) {
            const r_chunk_draw_t &d = slot->draws[m];
            // Includes the material of the previous case, whose draw must have been reset and not
            // merely left out of the update.
            if (m != c.material) {
                EXPECT_EQ(d.index_count, 0u) << m;
                EXPECT_EQ(d.vertex_buffer, nullptr) << m;
                continue;
            }
            EXPECT_EQ(d.index_count, c.indices);
            EXPECT_NE(d.vertex_buffer, nullptr);
            EXPECT_NE(d.index_buffer, nullptr);
            EXPECT_EQ(d.position_buffer != nullptr, c.positions);
            EXPECT_EQ(d.brick_offsets[MESH_BRICKS], c.indices);
            EXPECT_EQ(d.tri_count, c.tri_count);
            EXPECT_EQ(d.tri_indices != nullptr, c.tri_count > 0);
            if (c.tri_count) {
                // Third index of triangle 5, a sample from the middle of the copy. The centroid of
                // triangle 0 below checks the positions.
                EXPECT_EQ(d.tri_indices[3 * 5 + 2], 2u);
                EXPECT_FLOAT_EQ(d.tri_centroids[0], 1.0f);
                EXPECT_FLOAT_EQ(d.tri_centroids[1], 2.0f);
                EXPECT_FLOAT_EQ(d.tri_centroids[2], 3.0f);
            }
        }
        // Records and runs this mesh's copies before the next case replaces its buffers, so no
        // pending copy refers to a buffer that is on its way out.
        VkCommandBuffer cmd = vk_upload_begin(vk);
        r_uploads_flush(cmd);
        ASSERT_TRUE(vk_upload_end(vk, cmd));
    }
}

// A slot whose job is still running must not vanish, because the job's result will come back to
// it. Eviction therefore skips it and takes it on a later call.
TEST_F(Slots, EvictionSparesBusySlotsUntilTheirJobReturns)
{
    const int32_t centre[3] = {0, 0, 0};
    // With a radius of 3, near lies exactly on the limit in two axes and stays. The others are
    // outside: x is 4 and 5, and y is -4, so height counts as well.
    const int32_t near[3] = {3, -3, 0}, idle_far[3] = {4, 0, 0}, busy_far[3] = {5, 0, 0}, below[3] = {0, -4, 1};
    for (const int32_t *p : {near, idle_far, busy_far, below})
        ASSERT_NE(r_slot_add(p), nullptr);
    r_slot_mesh_t mesh = mesh_of(0, 6, true);
    r_slot_install_mesh(r_chunk_find(idle_far), &mesh);
    // An idle value of 0 marks the slot as having a job in flight.
    r_chunk_find(busy_far)->idle = 0;
    int32_t generation = g_slots.generation;
    uint32_t pending = r_pending_count();
    r_chunks_evict(centre, 3);
    EXPECT_NE(r_chunk_find(near), nullptr);
    EXPECT_EQ(r_chunk_find(idle_far), nullptr);
    EXPECT_EQ(r_chunk_find(below), nullptr);
    ASSERT_NE(r_chunk_find(busy_far), nullptr);
    EXPECT_EQ(g_slots.count, 2u);
    // Two slots are evicted and the generation rises by one for each, so code that remembers it
    // can tell that the table has changed.
    EXPECT_EQ(g_slots.generation, generation + 2);
    // Only idle_far had a mesh. It queues one entry for its vertex and index buffers and one for
    // the positions; the slot below had no buffers to free.
    EXPECT_EQ(r_pending_count(), pending + 2); // vertex and index pair, positions
    // The job has come back, so the same call now removes the slot, leaving only near.
    r_chunk_find(busy_far)->idle = 1;
    r_chunks_evict(centre, 3);
    EXPECT_EQ(r_chunk_find(busy_far), nullptr);
    EXPECT_EQ(g_slots.count, 1u);
}

// Ends a session while uploads are still waiting and no frame has passed, and expects all memory
// back at once.
TEST_F(Slots, SessionEndLeavesNoBufferBehind)
{
    uint32_t base = live_allocations();
    for (int32_t x = 0; x < 70; x++) { // past the first growth of the table
        const int32_t pos[3] = {x, 0, 0};
        r_chunk_slot_t *slot = r_slot_add(pos);
        ASSERT_NE(slot, nullptr);
        // Every tenth slot gets a mesh, seven in all, so the clearing meets slots with and without
        // buffers.
        if (x % 10 == 0) {
            r_slot_mesh_t mesh = mesh_of(1, 30, false);
            r_slot_install_mesh(slot, &mesh);
        }
    }
    // An entry from the middle of the row, to show that lookups still work after the table has
    // grown.
    const int32_t probe[3] = {42, 0, 0};
    ASSERT_NE(r_chunk_find(probe), nullptr);
    EXPECT_GT(live_allocations(), base);
    EXPECT_GT(r_uploads_pending(), 0u); // never recorded
    // Has to drop the unrecorded uploads and force the deferred frees itself. The checks below
    // find both queues empty without a flush or a frame advance in between.
    r_slots_clear();
    EXPECT_EQ(g_slots.count, 0u);
    EXPECT_EQ(r_uploads_pending(), 0u);
    EXPECT_EQ(r_pending_count(), 0u);
    EXPECT_EQ(live_allocations(), base);
}
