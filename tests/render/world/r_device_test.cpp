// The renderer's device side on lavapipe in this process, on a private Xvfb
// screen with the Khronos validation layer loaded: block pipelines from
// shader assets, the session's block layouts and the optional pipelines.
// Every test ends by checking that the layer reported no error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "client/graphics/graphics.h"
#include "client/graphics/vk_context.h"
#include "engine/config.h"
#include "engine/logger.h"
#include "render/world/msaa.h"
#include "render/world/r_pipeline.h"
#include "render/world/r_shader.h"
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

testing::Environment *const env = testing::AddGlobalTestEnvironment(new world_content_env_t);

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Everything logged so far (the logger runs at debug level into a folder).
std::string logged(const std::string &dir)
{
    std::string text;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        text += read_file(entry.path().string());
    return text;
}

// One X screen, validation settings and debug-level log for the whole
// program: the layer keeps the settings it read first.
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
        // The layer reads its settings from this file and writes its errors to layer.log.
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

class Device : public testing::Test {
protected:
    world_content_t content;
    vk_context_t *vk = nullptr;

    // What fn logged.
    template <typename F> static std::string log_during(F fn)
    {
        size_t before = logged(device_env->dir->file("logs")).size();
        fn();
        return logged(device_env->dir->file("logs")).substr(before);
    }
    // Shader fixtures beside the shipped solid pair.
    virtual void write_assets()
    {
        for (const char *name : {"world.glsl", "solid.vert", "solid.frag"})
            content.write(std::string("base/shaders/") + name,
                          read_file(std::string(MAPLORN_SOURCE_DIR) + "/server-assets/base/shaders/" + name));
        content.write("base/shaders/few.vert", R"(#version 450
#extension GL_GOOGLE_include_directive : require
#include "base:shaders/world.glsl"
layout(location = 0) in vec3 a;
layout(location = 1) in vec2 b;
layout(location = 4) in uint c;
void main() { gl_Position = push.view_projection * vec4(a + vec3(b, float(c)) * frame.wave_clock, 1.0); })");
        content.write("base/shaders/upper.vert", R"(#version 450
layout(location = 6) in vec3 light;
layout(location = 7) in uint material;
layout(location = 8) in uint motion;
void main() { gl_Position = vec4(light, float(material + motion)); })");
        content.write("base/shaders/none.vert", "#version 450\nvoid main() { gl_Position = vec4(0.0); }\n");
        content.write("base/shaders/plain.frag", R"(#version 450
#extension GL_GOOGLE_include_directive : require
#include "base:shaders/world.glsl"
layout(location = 0) out vec4 o;
void main() { o = vec4(palette.tints[0]) * push.daylight; })");
    }
    void SetUp() override
    {
        write_assets();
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
    }
    void TearDown() override
    {
        r_pipeline_destroy();
        r_msaa_reset();
        g_renderer.graphics = nullptr;
        graphics_shutdown();
        r_shader_system_shutdown();
        content.stop();
        std::string layer_log = read_file(device_env->dir->file("layer.log")); // rewritten per instance
        EXPECT_EQ(layer_log.find("Validation Error"), std::string::npos) << layer_log;
    }
};


} // namespace

TEST(BlockAttributes, OnlyTheMaskedLocationsInLocationOrder)
{
    struct {
        uint32_t mask;
        uint32_t count;
        uint32_t locations[9];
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
        ASSERT_EQ(r_block_attributes_for_mask(c.mask, attrs), c.count) << std::hex << c.mask;
        for (uint32_t i = 0; i < c.count; i++) {
            EXPECT_EQ(attrs[i].location, c.locations[i]) << std::hex << c.mask << " #" << i;
            EXPECT_EQ(attrs[i].offset, c.offsets[i]) << std::hex << c.mask << " #" << i;
            EXPECT_EQ(attrs[i].binding, 0u);
        }
        if (c.count) {
            EXPECT_EQ(attrs[0].format, c.first_format) << std::hex << c.mask;
        }
    }
}

TEST_F(Device, BlockPipelinesFromShaderPairs)
{
    ASSERT_TRUE(r_pipeline_build());
    ASSERT_NE(r_block_pipeline_layout_get(), nullptr);
    struct {
        const char *name;
        const char *vert, *frag;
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
         {0, 1, 1, 1, 0, 0, 0, 0}, 1, true, "consumes vertex inputs 0x00f (4 of 9", nullptr},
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
        r_msaa_reset();
        config_int_set("graphics.msaa", c.msaa);
        if (c.msaa > 1) {
            ASSERT_EQ(r_msaa_latch(vk), c.msaa);
        }
        ASSERT_TRUE(r_pipeline_build());
        VkPipeline pipeline = VK_NULL_HANDLE;
        bool built = false;
        std::string log = log_during([&] { built = r_block_pipeline_variant(c.vert, c.frag, &c.variant, &pipeline); });
        EXPECT_EQ(built, c.built) << log;
        EXPECT_EQ(pipeline != VK_NULL_HANDLE, c.built);
        if (c.line) {
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        }
        if (c.absent) {
            EXPECT_EQ(log.find(c.absent), std::string::npos) << log;
        }
        if (pipeline)
            vkDestroyPipeline(vk->device, pipeline, nullptr);
    }
}

TEST_F(Device, OptionalPipelinesWarnAndStayAbsent)
{
    // No ghost fragment shader ships in this fixture.
    std::string log = log_during([&] { ASSERT_TRUE(r_pipeline_build()); });
    EXPECT_NE(r_block_set_layout_get(), nullptr);
    EXPECT_NE(r_block_descriptor_pool_get(), nullptr);
    EXPECT_NE(r_block_pipeline_layout_get(), nullptr);
    EXPECT_EQ(r_ghost_pipeline_get(), nullptr);
    EXPECT_EQ(count_of(log, "Placement ghost pipeline unavailable"), 1u) << log;
    EXPECT_EQ(r_wireframe_pipeline_get() != nullptr, vk->wireframe_supported);
    EXPECT_EQ(log.find("Wireframe pipeline unavailable"), std::string::npos) << log;
    r_pipeline_destroy();
    EXPECT_EQ(r_block_pipeline_layout_get(), nullptr);
    r_pipeline_destroy(); // nothing left: a second call is harmless
}

namespace {
class DeviceWithGhost : public Device {
protected:
    void write_assets() override
    {
        Device::write_assets();
        content.write("base/shaders/ghost.frag", R"(#version 450
layout(location = 0) out vec4 o;
void main() { o = vec4(1.0, 1.0, 1.0, 0.4); })");
    }
};
} // namespace

TEST_F(DeviceWithGhost, GhostBuildsWhenItsShaderShips)
{
    std::string log = log_during([&] { ASSERT_TRUE(r_pipeline_build()); });
    EXPECT_NE(r_ghost_pipeline_get(), nullptr);
    EXPECT_EQ(log.find("unavailable"), std::string::npos) << log;
}
