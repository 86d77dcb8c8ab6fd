// The shipped shaders and textures on lavapipe, under the Khronos validation
// layer, with the asset store filled as the client holds it in a game (its
// own folder, then the server's): every shader compiles and binds the inputs
// its pipeline gives it, a session's textures, pipelines and materials build
// from the base content, and the solid and sky stages draw what they should.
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
#include "render/world/r_shader.h"
#include "render/world/r_textures.h"
#include "render/world/r_textures_tint.h"
#include "render/world/renderer.h"
#include "tests/support/log_capture.h" // count_of
#include "tests/support/world_content_fixture.h"
#include "tests/support/xvfb_display.h"

extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libvulkan_lvp.so\nleak:libLLVM\nleak:libX11.so\nleak:libxcb\nleak:libdbus-1.so\n"
           "leak:libVkLayer_khronos_validation.so\n";
}

namespace {

testing::Environment *const engine_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

const std::string k_source = MAPLORN_SOURCE_DIR;

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string logged(const std::string &dir)
{
    std::string text;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        text += read_file(entry.path().string());
    return text;
}

// One X screen, the validation layer's settings and a debug-level log for
// the whole program: the layer keeps the settings it read first.
class device_env_t : public testing::Environment {
public:
    xvfb_display_t *x = nullptr;
    temp_dir_t *dir = nullptr;
    void SetUp() override
    {
        x = new xvfb_display_t();
        ASSERT_TRUE(x->start(712, 400));
        dir = new temp_dir_t();
        setenv("DISPLAY", x->display.c_str(), 1);
        setenv("VK_ICD_FILENAMES", XVFB_LAVAPIPE_ICD, 1);
        setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);
        dir->write("vk_layer_settings.txt", "khronos_validation.report_flags = error\n"
                                            "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
                                            "khronos_validation.log_filename = " +
                                                dir->file("layer.log") + "\n");
        setenv("VK_LAYER_SETTINGS_PATH", dir->path().c_str(), 1);
        std::filesystem::create_directories(dir->file("logs"));
        logger_init(dir->file("logs").c_str(), LOG_DEBUG, false, "test");
    }
    void TearDown() override
    {
        unsetenv("VK_INSTANCE_LAYERS");
        logger_shutdown();
        delete dir;
        dir = nullptr;
        delete x;
        x = nullptr;
    }
};

device_env_t *const device_env = (device_env_t *)testing::AddGlobalTestEnvironment(new device_env_t);

// The base content as a client in a game holds it, on a real device.
class Shipped : public testing::Test {
protected:
    vk_context_t *vk = nullptr;

    template <typename F> static std::string log_during(F fn)
    {
        size_t before = logged(device_env->dir->file("logs")).size();
        fn();
        return logged(device_env->dir->file("logs")).substr(before);
    }
    void SetUp() override
    {
        ASSERT_NE(assets_init(), nullptr);
        ASSERT_TRUE(assets_folder_load((k_source + "/assets").c_str()));
        ASSERT_TRUE(assets_folder_load((k_source + "/server-assets").c_str()));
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
        g_renderer.graphics = g;
        vk = graphics_vk_get(g);
        ASSERT_NE(vk, nullptr);
    }
    void TearDown() override
    {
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
        std::string layer_log = read_file(device_env->dir->file("layer.log"));
        EXPECT_EQ(layer_log.find("Validation Error"), std::string::npos) << layer_log;
    }
    // The session's start, in its order, up to the materials.
    void session_build()
    {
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

struct shot_t {
    VkImage image = VK_NULL_HANDLE, depth = VK_NULL_HANDLE;
    vk_allocation_t *image_memory = nullptr, *depth_memory = nullptr;
    VkImageView view = VK_NULL_HANDLE, depth_view = VK_NULL_HANDLE;
    VkBuffer readback = VK_NULL_HANDLE, vertices = VK_NULL_HANDLE;
    vk_allocation_t *readback_memory = nullptr, *vertex_memory = nullptr;
    void *mapped = nullptr;
};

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

struct draw_t {
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE; // or none
    const void *push = nullptr;
    uint32_t push_size = 0;
    VkShaderStageFlags push_stages = 0;
    std::vector<block_vertex_t> vertices; // or none: a full-screen triangle of 3 vertices
};

// Clears to (10, 20, 30), draws, and returns the pixel at (x, y) as
// 0xRRGGBB of the swapchain's format.
uint32_t draw_pixel(vk_context_t *vk, const draw_t &d, uint32_t x = 1, uint32_t y = 1)
{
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
    image.format = vk->depth_format;
    image.usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    EXPECT_TRUE(vk_alloc_image_create(vk->allocator, &image, &device_request, &t.depth, &t.depth_memory));
    t.view = view_of(vk, t.image, vk->color_format, VK_IMAGE_ASPECT_COLOR_BIT);
    t.depth_view = view_of(vk, t.depth, vk->depth_format, VK_IMAGE_ASPECT_DEPTH_BIT);
    VkBufferCreateInfo buffer = {};
    buffer.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    buffer.size = k_side * k_side * 4;
    buffer.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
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
        vk_alloc_flush(vk->allocator, t.vertex_memory);
    }

    VkCommandBuffer cmd = vk_upload_begin(vk);
    VkImageMemoryBarrier barriers[2] = {};
    for (VkImageMemoryBarrier &b : barriers) {
        b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    }
    barriers[0].image = t.image;
    barriers[0].newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    barriers[0].dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    barriers[0].subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    barriers[1].image = t.depth;
    barriers[1].newLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
    barriers[1].dstAccessMask = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    barriers[1].subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                         VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT, 0,
                         0, nullptr, 0, nullptr, 2, barriers);
    VkRenderingAttachmentInfo colour = {};
    colour.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    colour.imageView = t.view;
    colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    bool bgr = vk->color_format == VK_FORMAT_B8G8R8A8_UNORM;
    colour.clearValue.color = {{(bgr ? 30 : 10) / 255.0f, 20 / 255.0f, (bgr ? 10 : 30) / 255.0f, 1.0f}};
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
    vkCmdDraw(cmd, t.vertices ? (uint32_t)d.vertices.size() : 3, 1, 0, 0);
    vkCmdEndRendering(cmd);
    barriers[0].oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    barriers[0].newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    barriers[0].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    barriers[0].dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, barriers);
    VkBufferImageCopy copy = {};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {k_side, k_side, 1};
    vkCmdCopyImageToBuffer(cmd, t.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t.readback, 1, &copy);
    EXPECT_TRUE(vk_upload_end(vk, cmd));
    vk_alloc_invalidate(vk->allocator, t.readback_memory);
    const uint8_t *px = (const uint8_t *)t.mapped + (y * k_side + x) * 4;
    uint32_t rgb = bgr ? (uint32_t)px[2] << 16 | (uint32_t)px[1] << 8 | px[0]
                       : (uint32_t)px[0] << 16 | (uint32_t)px[1] << 8 | px[2];
    if (t.vertices)
        vk_alloc_buffer_destroy(vk->allocator, t.vertices, t.vertex_memory);
    vk_alloc_buffer_destroy(vk->allocator, t.readback, t.readback_memory);
    vkDestroyImageView(vk->device, t.view, nullptr);
    vkDestroyImageView(vk->device, t.depth_view, nullptr);
    vk_alloc_image_destroy(vk->allocator, t.image, t.image_memory);
    vk_alloc_image_destroy(vk->allocator, t.depth, t.depth_memory);
    return rgb;
}

int channel(uint32_t rgb, int shift) { return (int)((rgb >> shift) & 255); }

// The byte a shader writes for a linear value (gamma 2.2 encoding).
int encoded(float linear) { return (int)std::lround(std::pow(std::min(std::max(linear, 0.0f), 1.0f), 1.0f / 2.2f) * 255.0f); }

} // namespace

// ---- Compiling ----

TEST_F(Shipped, EveryShaderCompilesAndReadsTheVertexInputsItsPipelineBinds)
{
    // What each vertex stage reads of the block vertex; a vertex stage without
    // a row fails, so a new shader states its inputs here.
    const std::map<std::string, uint32_t> masks = {
        {"solid", 0x1ff},      {"liquid", 0x1ff},    {"gas", 0x1ff}, {"fire", 0x0fb}, {"flame", 0x0fb},
        {"smoke", 0x0fb},      {"fire_gas", 0x037},  {"sky", 0x000},
    };
    std::set<std::string> seen;
    for (const auto &entry : std::filesystem::directory_iterator(k_source + "/server-assets/base/shaders")) {
        std::string file = entry.path().filename().string();
        std::string ext = entry.path().extension().string();
        if (ext != ".vert" && ext != ".frag")
            continue;
        std::string stem = entry.path().stem().string();
        std::string key = "base:shaders/" + file;
        SCOPED_TRACE(key);
        uint32_t mask = 0xdeadbeef;
        VkShaderModule module = VK_NULL_HANDLE;
        std::string log = log_during([&] { module = r_shader_load_inputs(vk, key.c_str(), &mask); });
        ASSERT_NE(module, VK_NULL_HANDLE) << log;
        vkDestroyShaderModule(vk->device, module, nullptr);
        seen.insert(key);
        if (ext == ".vert") {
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
          "base:shaders/smoke.vert", "base:shaders/smoke.frag"})
        EXPECT_EQ(seen.count(key), 1u) << key;
}

// ---- The session's device objects from the base content ----

TEST_F(Shipped, SessionBuildsTexturesPipelinesAndMaterialsQuietly)
{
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
    EXPECT_EQ(mips, 5u);
    EXPECT_GT(layers, 40u);

    ASSERT_NE(r_opaque_pipeline(), nullptr);
    EXPECT_NE(r_ghost_pipeline_get(), nullptr);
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
        EXPECT_EQ(m.key, l.key);
        EXPECT_EQ(m.variant, l.variant);
        EXPECT_NE(m.pipeline, nullptr);
        // The phase's texture is a layer of the array.
        const model_baked_t &model = g_model_tables.blocks[id];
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
            if (colon != std::string::npos && s[0] != '#' && s.find("models/") == std::string::npos)
                keys.insert(s);
        }
    };
    for (const char *root : {"/assets/base", "/server-assets/base"})
        for (const char *folder : {"blocks", "items", "statuses", "shapes", "multiblocks", "actions", "slots",
                                   "models"}) {
            std::string dir = k_source + root + "/" + folder;
            if (!std::filesystem::exists(dir))
                continue;
            for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
                if (entry.path().extension() != ".json")
                    continue;
                std::string text = read_file(entry.path().string());
                json_doc_t doc;
                ASSERT_TRUE(json_parse(&doc, text.data(), text.size(), nullptr, nullptr)) << entry.path();
                walk(doc, "");
            }
        }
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
