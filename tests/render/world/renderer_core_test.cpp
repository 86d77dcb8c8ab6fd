// Renderer core without a device: start-up and shutdown, multisampling levels,
// run-time shaders from asset fixtures (the shipped include read back from
// its SPIR-V), the camera's math and queue, and the dimension visuals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/graphics/glsl_compile.h"
#include "client/graphics/graphics.h"
#include "client/graphics/vk_context.h"
#include "engine/config.h"
#include "engine/json.h"
#include "engine/platform.h"
#include "render/world/camera.h"
#include "render/world/msaa.h"
#include "render/world/r_dimension.h"
#include "render/world/r_frame.h"
#include "render/world/r_shader.h"
#include "render/world/renderer.h"
#include "tests/support/log_capture.h"
#include "tests/support/world_content_fixture.h"
#include "content/blocks.h"
#include "world/chunk.h"
#include "world/chunk_cells.h"
#include "world/chunk_store.h"
#include "world/dimensions.h"

namespace {

// The initialiser runs during static initialisation, before the first test, and gtest deletes the
// environment when it is done. The pointer is kept only so that the call can stand at namespace
// scope.
testing::Environment *const env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// A file of the server's base content.
std::string read_base(const std::string &rel)
{
    // Binary mode keeps the bytes as they are on disk. A file that cannot be opened yields an
    // empty string and no error, so a wrong path shows up later, when the caller's compile or
    // parse fails.
    std::ifstream in(std::string(MAPLORN_BASE_ASSETS_DIR) + "/" + rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// ---- Multisampling ----

TEST(Msaa, LevelsFollowTheDevicesOwnBits)
{
    // Expected level per setting 0..16 for each device set.
    struct {
        uint32_t counts;
        int32_t expect[17];
    } devices[] = {
        {1, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {1 | 2 | 4 | 8, {1, 1, 2, 2, 4, 4, 4, 4, 8, 8, 8, 8, 8, 8, 8, 8, 8}},
        {1 | 4, {1, 1, 1, 1, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}},
    };
    graphics_config_register();
    for (const auto &d : devices) {
        vk_context_t vk{};
        vk.sample_counts = d.counts;
        for (int v = 0; v <= 16; v++) {
            EXPECT_EQ(r_msaa_level_for(v, d.counts), d.expect[v]) << d.counts << " " << v;
            config_int_set("graphics.msaa", v);
            int32_t wanted = r_msaa_wanted(&vk);
            int32_t latched = 0;
            // The latch may log, which another test checks; here the output is captured only to
            // keep it out of the test run. The latched level must equal the wanted one and then be
            // what r_msaa_samples reports.
            log_during([&] { latched = r_msaa_latch(&vk); });
            EXPECT_EQ(latched, wanted) << d.counts << " " << v;
            EXPECT_EQ(r_msaa_samples(), latched);
        }
    }
    r_msaa_reset();
    EXPECT_EQ(r_msaa_samples(), 1);
    // Without a context both queries answer 1, so callers get a usable sample count before a
    // device exists.
    EXPECT_EQ(r_msaa_wanted(nullptr), 1);
    EXPECT_EQ(r_msaa_max_supported(nullptr), 1);
    vk_context_t vk{};
    vk.sample_counts = 1 | 4;
    EXPECT_EQ(r_msaa_max_supported(&vk), 4);
}

TEST(Msaa, LatchLogs)
{
    graphics_config_register();
    // A warning appears only if the device lacks the level that the setting stands for. A setting
    // of 3 means 2x and is silent, while 8 on a 4x device warns. With only 1 and 4 available, a
    // setting of 2 reports a 1x limit: the text names the level that was reached, not the device's
    // highest. No "enabled" line is logged for 1x.
    struct {
        uint32_t counts;
        int64_t setting;
        int32_t latched;
        const char *warning; // "" for none
        const char *enabled; // "" for none
    } cases[] = {
        {1 | 2 | 4 | 8, 3, 2, "", "MSAA enabled at 2x"},
        {1 | 2 | 4, 8, 4, "MSAA 8x is past this device's 4x limit; using 4x", "MSAA enabled at 4x"},
        {1, 4, 1, "MSAA 4x is past this device's 1x limit; using 1x", ""},
        {1 | 2 | 4 | 8, 0, 1, "", ""},
        {1 | 2 | 4 | 8, 1, 1, "", ""},
        {1 | 4, 2, 1, "MSAA 2x is past this device's 1x limit; using 1x", ""},
    };
    for (const auto &c : cases) {
        vk_context_t vk{};
        vk.sample_counts = c.counts;
        config_int_set("graphics.msaa", c.setting);
        int32_t latched = 0;
        std::string log = log_during([&] { latched = r_msaa_latch(&vk); });
        EXPECT_EQ(latched, c.latched) << c.setting;
        // An empty expected string means that the line must not appear at all, so its first
        // character decides between a count of 0 and 1.
        EXPECT_EQ(count_of(log, "past this device"), *c.warning ? 1u : 0u) << log;
        EXPECT_EQ(count_of(log, "MSAA enabled"), *c.enabled ? 1u : 0u) << log;
        if (*c.warning) {
            EXPECT_NE(log.find(c.warning), std::string::npos) << log;
        }
        if (*c.enabled) {
            EXPECT_NE(log.find(c.enabled), std::string::npos) << log;
        }
    }
    // 4 and 6 are one level; 8 is another.
    vk_context_t vk{};
    vk.sample_counts = 1 | 2 | 4 | 8;
    config_int_set("graphics.msaa", 4);
    log_during([&] { r_msaa_latch(&vk); });
    config_int_set("graphics.msaa", 6);
    // Wanted and latched levels are compared, not raw settings, so going from 4 to 6 asks for no
    // change while 8 does.
    EXPECT_EQ(r_msaa_wanted(&vk), r_msaa_samples());
    config_int_set("graphics.msaa", 8);
    EXPECT_NE(r_msaa_wanted(&vk), r_msaa_samples());
    // The latched level is global and would carry over into later tests.
    r_msaa_reset();
}

// ---- Shaders ----

class Shaders : public testing::Test {
protected:
    // Content tree that holds both the shipped shaders and the broken ones below. The compiler
    // finds sources and includes through it by key.
    world_content_t content;
    void SetUp() override
    {
        // The real files are copied under the same names, so includes of the shipped world.glsl
        // resolve as they do in the program.
        for (const char *name : {"world.glsl", "solid.vert", "solid.frag"})
            content.write(std::string("base/shaders/") + name,
                          read_base(std::string("base/shaders/") + name));
        // Locations 0, 1, 2 and 8 are read by main, and 5 is declared but not read. The gap at 3
        // and 4 shows that the mask follows locations, not the number of inputs.
        content.write("base/shaders/inputs.vert", R"(#version 450
layout(location = 0) in vec3 a;
layout(location = 1) in vec2 b;
layout(location = 2) in float c;
layout(location = 5) in float unused_by_main;
layout(location = 8) in vec4 d;
void main() { gl_Position = vec4(a, c) + vec4(b, 0, 0) + d; })");
        content.write("base/shaders/none.vert", "#version 450\nvoid main() { gl_Position = vec4(0); }\n");
        content.write("base/shaders/lonely.frag", R"(#version 450
#extension GL_GOOGLE_include_directive : require
#include "base:shaders/absent.glsl"
layout(location = 0) out vec4 o;
void main() { o = vec4(1); })");
        // The file includes itself, so compiling it can only end if the includer stops the
        // recursion and reports an error.
        content.write("base/shaders/loop.glsl", "#include \"base:shaders/loop.glsl\"\n");
        content.write("base/shaders/loop.frag", R"(#version 450
#extension GL_GOOGLE_include_directive : require
#include "base:shaders/loop.glsl"
layout(location = 0) out vec4 o;
void main() { o = vec4(1); })");
        // A comment line of 1 MiB makes the source too large by a few bytes, while it stays valid
        // GLSL. The size alone can therefore be the reason for the refusal.
        std::string huge = "#version 450\n//" + std::string(1u << 20, 'x') + "\nvoid main() {}\n";
        content.write("base/shaders/huge.frag", huge);
        content.write("base/shaders/huge.glsl", "//" + std::string(1u << 20, 'x') + "\n");
        // Here the top file is tiny and the large part comes in through the include, so the limit
        // has to hold for included files as well.
        content.write("base/shaders/huge_include.frag", R"(#version 450
#extension GL_GOOGLE_include_directive : require
#include "base:shaders/huge.glsl"
void main() {})");
        content.write("base/shaders/broken.frag", "#version 450\nvoid main() { this is not glsl; }\n");
        // Main reads one member from each of the four blocks of the shared include, so that the
        // compiled module can be searched for their layouts.
        content.write("base/shaders/offsets.frag", R"(#version 450
#extension GL_GOOGLE_include_directive : require
#include "base:shaders/world.glsl"
layout(location = 0) out vec4 o;
void main() { o = vec4(frame.wave_clock + push.daylight + float(palette.tints[0]) + rotors.slots[0].x); })");
        // The files are written before the content starts, and the shader system comes up after
        // it. TearDown undoes this in reverse order.
        content.start();
        r_shader_system_init();
    }
    void TearDown() override
    {
        r_shader_system_shutdown();
        content.stop();
    }
};

TEST_F(Shaders, RefusalsAndErrorsLogOneLineEach)
{
    // A name needs a dot and a stage: "vert" is refused for its suffix, while ".frag" passes that
    // check and fails at the lookup. The missing include logs two lines, one for the include and
    // one for the shader that wanted it.
    struct {
        const char *key;
        std::vector<const char *> lines;
    } cases[] = {
        {"base:shaders/world.glsl", {"Shader 'base:shaders/world.glsl' has no .vert/.frag stage suffix"}},
        {"vert", {"Shader 'vert' has no .vert/.frag stage suffix"}},
        {"a.glsl", {"Shader 'a.glsl' has no .vert/.frag stage suffix"}},
        {".frag", {"Shader asset '.frag' not found"}},
        {"base:shaders/missing.vert", {"Shader asset 'base:shaders/missing.vert' not found"}},
        {"base:shaders/lonely.frag",
         {"Shader include 'base:shaders/absent.glsl' not found",
          "Shader 'base:shaders/lonely.frag' failed to compile: "}},
        {"base:shaders/loop.frag", {"Shader 'base:shaders/loop.frag' failed to compile: "}},
        {"base:shaders/broken.frag", {"Shader 'base:shaders/broken.frag' failed to compile: "}},
        {"base:shaders/huge.frag", {"Shader 'base:shaders/huge.frag' failed to compile: source larger than 1 MiB"}},
        {"base:shaders/huge_include.frag", {"Shader 'base:shaders/huge_include.frag' failed to compile: "}},
    };
    for (const auto &c : cases) {
        // The handle starts as a non-null value, so a null afterwards is known to come from the
        // call.
        VkShaderModule module = (VkShaderModule)1;
        std::string log = log_during([&] { module = r_shader_load(nullptr, c.key); });
        EXPECT_EQ(module, VK_NULL_HANDLE) << c.key;
        for (const char *line : c.lines)
            EXPECT_NE(log.find(line), std::string::npos) << c.key << "\n" << log;
        // These keys must fail before a module is created; otherwise the null device would add a
        // line of its own.
        EXPECT_EQ(log.find("Failed to create a shader module"), std::string::npos) << c.key;
        // Counting the error lines catches extra messages, which searching for the expected ones
        // would miss.
        EXPECT_EQ(count_of(log, "[E][Renderer]"), c.lines.size()) << c.key << "\n" << log;
    }
}

TEST_F(Shaders, InputMaskWithoutADevice)
{
    // 0x107 has bits 0, 1, 2 and 8 set, and bit 5 is added for the input that is declared but
    // never read. The mask thus describes what the stage declares, 0x127 in total.
    struct {
        const char *key;
        uint32_t mask;
    } cases[] = {
        {"base:shaders/inputs.vert", 0x107u | (1u << 5)},
        {"base:shaders/none.vert", 0u},
        {"base:shaders/solid.vert", 0x1FFu}, // the shipped solid stage reads the whole vertex
    };
    for (const auto &c : cases) {
        // The mask is filled with a marker so that the expected 0 for a shader without inputs
        // proves that it was written.
        uint32_t mask = 0xdeadbeef;
        VkShaderModule module = (VkShaderModule)1;
        // Compilation and reflection need no device. Only the last step, creating the module,
        // fails and logs once, and the mask is filled in all the same.
        std::string log = log_during([&] { module = r_shader_load_inputs(nullptr, c.key, &mask); });
        EXPECT_EQ(module, VK_NULL_HANDLE);
        EXPECT_EQ(count_of(log, "Failed to create a shader module"), 1u) << log;
        EXPECT_EQ(mask, c.mask) << c.key;
    }
}

TEST(ShaderMask, HandMadeModules)
{
    // A SPIR-V header: magic number, version 1.6, generator, id bound and schema. The bound of 100
    // means that valid ids lie below 100.
    const uint32_t head[5] = {0x07230203, 0x00010600, 0, 100, 0};
    auto module = [&](std::vector<uint32_t> body) {
        std::vector<uint32_t> w(head, head + 5);
        w.insert(w.end(), body.begin(), body.end());
        return w;
    };
    // The first word of an instruction holds its length in the upper 16 bits and the opcode in the
    // lower 16. This is OpDecorate (71) with the decoration Location (30), four words long.
    auto decorate = [](uint32_t id, uint32_t loc) { return std::vector<uint32_t>{(4u << 16) | 71, id, 30, loc}; };
    // OpVariable (59) with result type 1. Storage class 1 is an input and 3 an output, and only
    // inputs belong in the mask.
    auto variable = [](uint32_t id, uint32_t storage) {
        return std::vector<uint32_t>{(4u << 16) | 59, 1, id, storage};
    };
    auto cat = [](std::vector<std::vector<uint32_t>> parts) {
        std::vector<uint32_t> out;
        for (auto &p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // Malformed and out-of-range modules must give an empty mask, not a read out of bounds.
    // Covered are a location past 31, which has no bit, an id of 200 against the bound of 100, a
    // header one word short, and an instruction that claims nine words but has three. The pair
    // with locations 31 and 0 declares its variables in the opposite order to the decorations,
    // giving 0x80000001.
    struct {
        std::vector<uint32_t> words;
        uint32_t mask;
    } cases[] = {
        {module(cat({decorate(10, 3), variable(10, 1)})), 1u << 3},
        {module(cat({decorate(10, 40), variable(10, 1)})), 0u},                     // past 31
        {module(cat({decorate(10, 2), variable(10, 3)})), 0u},                      // an output
        {module(cat({decorate(10, 31), decorate(11, 0), variable(11, 1), variable(10, 1)})), 0x80000001u},
        {module(cat({decorate(200, 1), variable(200, 1)})), 0u},                    // id past the bound
        {module({}), 0u},
        {std::vector<uint32_t>(head, head + 4), 0u},
        {module(cat({decorate(10, 3), {(9u << 16) | 59, 1, 10}})), 0u},              // runs past the end
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
        EXPECT_EQ(r_shader_input_mask(cases[i].words.data(), cases[i].words.size()), cases[i].mask) << i;
    std::vector<uint32_t> zero_bound = module(cat({decorate(10, 3), variable(10, 1)}));
    // Word 3 is the id bound. With 0 no id is valid, so the module that gave bit 3 above now gives
    // nothing.
    zero_bound[3] = 0;
    EXPECT_EQ(r_shader_input_mask(zero_bound.data(), zero_bound.size()), 0u);
}

// Member offsets of the block decorated Block whose members the SPIR-V names.
std::vector<uint32_t> member_offsets(const uint32_t *w, size_t n, uint32_t type_id)
{
    std::vector<uint32_t> offsets;
    // Instructions start after the five header words, and each one's length leads to the next. The
    // walk therefore expects a well-formed module, as r_shader_compile returns it.
    for (size_t i = 5; i < n;) {
        uint32_t count = w[i] >> 16, op = w[i] & 0xffff;
        if (op == 72 && w[i + 1] == type_id && w[i + 3] == 35) { // OpMemberDecorate Offset
            uint32_t member = w[i + 2];
            // Decorations may come in any member order, so the list grows as needed. A member
            // without an offset keeps 0xffffffff and fails the comparison instead of looking like
            // offset 0.
            if (offsets.size() <= member)
                offsets.resize(member + 1, 0xffffffffu);
            offsets[member] = w[i + 4];
        }
        i += count;
    }
    return offsets;
}

// Finds the id that carries a debug name, whose text starts at the third word of OpName and ends
// with a zero byte. SPIR-V ids start at 1, so 0 means not found; member_offsets then returns an
// empty list and the comparison fails.
uint32_t struct_named(const uint32_t *w, size_t n, const char *name)
{
    for (size_t i = 5; i < n;) {
        uint32_t count = w[i] >> 16, op = w[i] & 0xffff;
        if (op == 5 && !strcmp((const char *)&w[i + 2], name)) // OpName
            return w[i + 1];
        i += count;
    }
    return 0;
}

TEST_F(Shaders, IncludeOffsetsMatchTheFrameAndPushBlocks)
{
    size_t n = 0;
    uint32_t *w = nullptr;
    // The source reaches the blocks through the shipped include, so the test fails if world.glsl
    // and the C++ records drift apart.
    std::string log = log_during([&] { w = r_shader_compile("base:shaders/offsets.frag", &n); });
    ASSERT_NE(w, nullptr) << log;
    // The frame block's fields by byte offset, sky colour as its three floats.
    const std::vector<uint32_t> frame = {0,   64,  68,  72,  76,  80,  84,  88,  92,  96,  108, 112, 124, 128,
                                         136, 140, 144, 148, 152, 156, 160, 168, 176, 180, 184, 188, 192, 200,
                                         204, 208, 220, 224, 236, 240, 256, 268, 272, 280, 284, 288, 352, 356,
                                         360, 364, 368, 380, 384, 388, 392, 396};
    // The matrix takes the first 64 bytes, which is why the second member starts there. A changed,
    // added or reordered member shifts the numbers that follow it.
    const std::vector<uint32_t> push = {0, 64, 80, 92, 96, 108, 112, 124};
    EXPECT_EQ(member_offsets(w, n, struct_named(w, n, "FrameBlock")), frame);
    EXPECT_EQ(member_offsets(w, n, struct_named(w, n, "BlockPush")), push);
    // And the C++ records agree with the same table.
    const std::vector<uint32_t> cpp = {
        (uint32_t)offsetof(r_frame_block_t, far_light_vp), (uint32_t)offsetof(r_frame_block_t, far_map_inv_size),
        (uint32_t)offsetof(r_frame_block_t, sky_color), (uint32_t)offsetof(r_frame_block_t, near_light_vp),
        (uint32_t)offsetof(r_frame_block_t, reflections_on), (uint32_t)sizeof(r_frame_block_t)};
    // The last field starts at 396 and the record ends at 400, so there is no padding after it.
    // The sky colour begins at 84, which is not a multiple of 16, so the shader must declare it as
    // single floats: a vec3 would be moved to the next such boundary.
    EXPECT_EQ(cpp, (std::vector<uint32_t>{0, 64, 84, 288, 396, 400}));
    // The words belong to the caller and are released with mem_free.
    mem_free(w);
}

TEST_F(Shaders, ShippedShadersCompile)
{
    for (const char *key : {"base:shaders/solid.vert", "base:shaders/solid.frag"}) {
        size_t n = 0;
        uint32_t *w = nullptr;
        std::string log = log_during([&] { w = r_shader_compile(key, &n); });
        EXPECT_NE(w, nullptr) << key << "\n" << log;
        // Five words are just the header, so a module with content must be longer.
        EXPECT_GT(n, 5u);
        mem_free(w);
    }
}

TEST(ShaderSystem, ExtraStopsDoNothing)
{
    // Starts and stops are counted. A stop at zero must not push the count below zero, or the next
    // start would not bring the compiler up again.
    r_shader_system_shutdown();
    r_shader_system_init();
    r_shader_system_init();
    r_shader_system_shutdown();
    r_shader_system_shutdown();
    r_shader_system_shutdown(); // count already 0
    r_shader_system_init();     // glslang comes back up
    size_t n = 0;
    // The call returns null because the key has no stage suffix; it needs no asset for that.
    EXPECT_EQ(r_shader_compile("x.glsl", &n), nullptr);
    r_shader_system_shutdown();
}

// The interface layer compiles its own shaders with the same glslang; the
// renderer's last stop must not take the compiler from under it.
TEST(ShaderSystem, LeavesTheInterfaceCompilerRunning)
{
    const char *source = "#version 450\nlayout(location = 0) out vec4 o;\nvoid main() { o = vec4(1); }\n";
    size_t n = 0;
    // The interface's compile comes first, so the compiler is already in use when the renderer
    // starts and stops. The same source must still compile afterwards.
    uint32_t *words = glsl_compile(GLSL_STAGE_FRAGMENT, source, "ui.frag", &n);
    ASSERT_NE(words, nullptr);
    mem_free(words);
    r_shader_system_init();
    r_shader_system_shutdown();
    words = glsl_compile(GLSL_STAGE_FRAGMENT, source, "ui.frag", &n);
    EXPECT_NE(words, nullptr);
    EXPECT_GT(n, 5u);
    mem_free(words);
    // Ends the interface's own use of the compiler, which the renderer's stop has left running.
    glsl_compile_shutdown();
}

// ---- Frame blocks ----

TEST(BlockPush, LightingFields)
{
    r_dim_visuals_reset(0);
    g_renderer.dim.ambient[0] = 0.2f, g_renderer.dim.ambient[1] = 0.4f, g_renderer.dim.ambient[2] = 0.6f;
    r_block_push_t push;
    memset(&push, 0, sizeof push);
    // The caller's part of the block is filled with a pattern, because the lighting call must
    // leave those bytes alone. Draw code can then fill them before or after it.
    memset(push.caller, 0xab, sizeof push.caller);
    float vp[16];
    for (int i = 0; i < 16; i++)
        vp[i] = (float)i;
    const float sun[3] = {0.0f, 1.0f, 0.0f};
    // Negative zero compares equal to zero, so only its sign bit can show that the value was
    // passed on unchanged.
    float daylight = -0.0f;
    r_block_push_lighting(&push, vp, sun, 0.3f, daylight, 0x00ff8040u);
    EXPECT_EQ(memcmp(push.view_projection, vp, sizeof vp), 0);
    for (uint8_t b : push.caller)
        EXPECT_EQ(b, 0xab);
    EXPECT_EQ(push.sun_direction[1], 1.0f);
    EXPECT_EQ(push.moonlight, 0.3f);
    // The sun colour is not set in this test; 0.85 is the value r_dim_visuals_reset leaves behind.
    EXPECT_EQ(push.sun_color[2], 0.85f);
    EXPECT_TRUE(std::signbit(push.daylight)); // bits passed through
    EXPECT_EQ(push.ambient[0], 0.2f);
    EXPECT_EQ(push.ambient[2], 0.6f);
    EXPECT_EQ(push.moon_color, 0x00ff8040u);
    // The matrix may come from the block itself.
    r_block_push_lighting(&push, push.view_projection, sun, 0.0f, 1.0f, 0);
    EXPECT_EQ(memcmp(push.view_projection, vp, sizeof vp), 0);
    r_dim_visuals_free();
}

TEST(FrameClocks, WrapInDoublePrecision)
{
    float wave, shortc;
    // The short clock wraps every 64 seconds: 5027.548 minus 78 * 64 is 35.548. At this size a
    // float steps by about half a millisecond and gets coarser as time goes on, so the wrap has to
    // happen in double before the result is narrowed.
    r_frame_clocks(5026548ull + 1000ull, &wave, &shortc); // just past 1600 pi seconds
    EXPECT_NEAR(wave, 1.000245743669f, 1e-3f);
    EXPECT_NEAR(shortc, std::fmod(5027.548, 64.0), 1e-3);
}

// ---- Camera ----

TEST(Camera, WrapAndClamp)
{
    // A yaw of 3.1 moved by 0.1 passes pi and comes back as 3.2 - 2 pi, about -3.083. The last row
    // turns three full circles in one step, so wrapping must handle more than a single turn.
    // Moving the pointer up raises the pitch, which stops at 1.5533, just short of vertical.
    struct {
        float yaw, dx, dy, expect_yaw, expect_pitch;
    } cases[] = {
        {3.1f, 0.1f, 0.0f, 3.2f - 6.2831855f, 0.0f},
        {-3.1f, -0.1f, 0.0f, -3.2f + 6.2831855f, 0.0f},
        {0.0f, 0.0f, -100000.0f, 0.0f, 1.5533f},
        {0.0f, 0.0f, 100000.0f, 0.0f, -1.5533f},
        {0.0f, 6.2831855f * 3.0f, 0.0f, 0.0f, 0.0f},
    };
    for (const auto &c : cases) {
        r_camera_t cam;
        cam.yaw = c.yaw;
        cam.pitch = 0.0f;
        r_camera_look(&cam, c.dx, c.dy, 1.0f);
        EXPECT_NEAR(cam.yaw, c.expect_yaw, 1e-5) << c.yaw << " " << c.dx;
        // The range excludes -pi and includes pi, so each direction has one yaw. The check below
        // the loop shows -pi itself becoming pi.
        EXPECT_GT((float)cam.yaw, -3.1415927f);
        EXPECT_LE((float)cam.yaw, 3.1415927f);
        EXPECT_NEAR(cam.pitch, c.expect_pitch, 1e-6);
    }
    EXPECT_FLOAT_EQ(r_camera_yaw_wrap(-3.1415927f), 3.1415927f);
}

// Multiplies a column-major matrix by a point with w = 1; element m[4 * column + row] is used for
// each row. The result is not divided, so callers divide by out[3] themselves.
void apply(const r_mat4_t &m, const float p[3], float out[4])
{
    for (int r = 0; r < 4; r++)
        out[r] = m.m[r] * p[0] + m.m[4 + r] * p[1] + m.m[8 + r] * p[2] + m.m[12 + r];
}

TEST(Camera, ViewProjectionIsVulkanClipSpace)
{
    r_camera_t cam;
    const double spawn[3] = {10.0, 20.0, 30.0};
    r_camera_init(&cam, spawn);
    EXPECT_FLOAT_EQ(cam.y, 21.7f);
    EXPECT_FLOAT_EQ(cam.pitch, -0.35f);
    // Init leaves the camera tilted down by 0.35. Levelling it puts the view along -z, so points
    // straight ahead differ in z alone.
    cam.pitch = 0.0f; // looking towards -z
    float right[3], up[3], forward[3];
    r_camera_basis(&cam, right, up, forward);
    EXPECT_NEAR(right[0], 1.0f, 1e-6);
    EXPECT_NEAR(up[1], 1.0f, 1e-6);
    EXPECT_NEAR(forward[2], -1.0f, 1e-6);
    // A far plane below 2048 is raised to it, so 100 has the effect of 2048, while 5000 is used as
    // given.
    struct {
        float far_arg, far_used;
    } fars[] = {{100.0f, 2048.0f}, {5000.0f, 5000.0f}};
    for (const auto &f : fars) {
        r_mat4_t vp, rel;
        r_camera_view_proj(&cam, 16.0f / 9.0f, 1.5707964f, f.far_arg, &vp);
        // This variant leaves out the camera's position and takes points relative to the eye. Both
        // matrices must agree on the same point, and the relative one is held to a tighter
        // tolerance since its coordinates stay small.
        r_camera_view_proj_rel(&cam, 16.0f / 9.0f, 1.5707964f, f.far_arg, &rel);
        struct {
            float dz, dy, depth, clip_y_sign;
        } points[] = {{-0.1f, 0.0f, 0.0f, 0.0f}, {-f.far_used, 0.0f, 1.0f, 0.0f}, {-10.0f, 2.0f, -1.0f, -1.0f}};
        for (const auto &p : points) {
            float world[3] = {cam.x, cam.y + p.dy, cam.z + p.dz}, local[3] = {0.0f, p.dy, p.dz};
            float a[4], b[4];
            apply(vp, world, a);
            apply(rel, local, b);
            if (p.depth >= 0.0f) {
                EXPECT_NEAR(a[2] / a[3], p.depth, 1e-4) << f.far_arg;
                EXPECT_NEAR(b[2] / b[3], p.depth, 1e-5) << f.far_arg;
            } else {
                EXPECT_LT(a[1] / a[3], 0.0f); // above the eye is up the screen: clip y negative
                EXPECT_LT(b[1] / b[3], 0.0f);
            }
        }
    }
}

// ---- Dimension visuals ----

TEST(TimeOfDay, SunAndTwilight)
{
    // The day has 1500 ticks: sunrise at 0, noon at 375, sunset at 750 and midnight at 1125, and
    // tick 1500 is sunrise again. At noon the height is 1 / sqrt(1.0625), about 0.970 and not 1,
    // because the sun's path leans to the side. Twilight is 0.5 with the sun on the horizon.
    struct {
        uint64_t tick;
        float height, daylight, twilight;
    } cases[] = {
        {375, 1.0f / std::sqrt(1.0625f), 1.0f, 1.0f},
        {0, 0.0f, 0.0f, 0.5f},
        {1500, 0.0f, 0.0f, 0.5f},
        {750, 0.0f, 0.0f, 0.5f},
        {1125, -1.0f / std::sqrt(1.0625f), 0.0f, 0.0f},
    };
    for (const auto &c : cases) {
        float dir[3];
        float daylight = r_sun_at(c.tick, 1500, dir);
        EXPECT_NEAR(dir[1], c.height, 1e-5) << c.tick;
        EXPECT_NEAR(daylight, c.daylight, 1e-5) << c.tick;
        EXPECT_NEAR(r_sky_twilight(dir), c.twilight, 1e-5) << c.tick;
        EXPECT_NEAR(std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]), 1.0, 1e-5);
    }
    float dir[3];
    r_sun_at(0, 1500, dir);
    EXPECT_GT(dir[0], 0.9f); // the horizon towards +x
}

// Every case goes through read, which starts from default visuals. The visuals and the dimension
// table are global, so TearDown releases the one and empties the other.
class DimVisuals : public testing::Test {
protected:
    void TearDown() override
    {
        r_dim_visuals_free();
        dimension_empty_reset();
    }
    // Resetting before reading keeps values of an earlier document from showing through. A failed
    // assertion here leaves only this helper, not the test that called it.
    void read(const char *text)
    {
        json_doc_t doc;
        ASSERT_TRUE(json_parse(&doc, text, strlen(text), nullptr, nullptr)) << text;
        r_dim_visuals_reset(0);
        r_dim_visuals_read(0, &doc);
    }
};

TEST_F(DimVisuals, ColoursAndAmbientTable)
{
    // A colour needs three entries: a shorter list is ignored and the default stays, while an
    // entry that is no number counts as 0. Ambient light is colour times intensity, 0.5 * 0.5 =
    // 0.25 for green in the fourth row, and without an intensity it is 0.
    struct {
        const char *json;
        float sky[3], ambient[3];
    } cases[] = {
        {R"({"ambience": {"atmosphere_color": [1, "x", 0.5]}})", {1, 0, 0.5f}, {0, 0, 0}},
        {R"({"ambience": {"atmosphere_color": [1, 0]}})", {0.2f, 0.42f, 1.0f}, {0, 0, 0}},
        {R"({"ambience": {"ambient_light": {"color": [1, 1, 1]}}})", {0.2f, 0.42f, 1.0f}, {0, 0, 0}},
        {R"({"ambience": {"ambient_light": {"color": [1, 0.5, 0], "intensity": 0.5}}})", {0.2f, 0.42f, 1.0f},
         {0.5f, 0.25f, 0}},
        {R"({"atmosphere_color": [0, 0, 0]})", {0.2f, 0.42f, 1.0f}, {0, 0, 0}}, // only under "ambience"
    };
    for (const auto &c : cases) {
        read(c.json);
        for (int i = 0; i < 3; i++) {
            EXPECT_FLOAT_EQ(g_renderer.dim.sky_color[i], c.sky[i]) << c.json;
            EXPECT_FLOAT_EQ(g_renderer.dim.ambient[i], c.ambient[i]) << c.json;
        }
    }
}

TEST_F(DimVisuals, TwentySeasonsKeepSixteenAndWarnOnce)
{
    std::string seasons;
    // The cloud value equals the index, so season 15 can be recognised both by its id and by its
    // number.
    for (int i = 0; i < 20; i++)
        seasons += std::string(i ? "," : "") + "{\"id\": \"s" + std::to_string(i) + "\", \"clouds\": " +
                   std::to_string(i) + ", \"name\": \"seasons.x\"}";
    std::string text = "{\"ambience\": {\"seasons\": [" + seasons + "]}}";
    // The key is set before reading because the warning names the dimension by it.
    dimension_key_set(0, "base:world/dimensions/odd");
    std::string log = log_during([&] { read(text.c_str()); });
    EXPECT_EQ(count_of(log, "Dimension 'base:world/dimensions/odd' defines 20 seasons; only the first 16 are used "
                            "and the season will disagree with the server"),
              1u)
        << log;
    EXPECT_EQ(g_renderer.dim.season_count, 16);
    // The first sixteen are kept in order, so the last one is s15 and not s19.
    EXPECT_STREQ(g_renderer.dim.seasons[15].id, "s15");
    EXPECT_FLOAT_EQ(g_renderer.dim.seasons[15].clouds, 15.0f);
    // A name without a namespace gets the prefix "base:".
    EXPECT_STREQ(g_renderer.dim.seasons[0].name, "base:seasons.x");
}

TEST_F(DimVisuals, NotAnObjectAndCelestials)
{
    read(R"({"name": "Odd", "pollution": {"threshold": 2, "color": [1, 0, 0]}, "greenhouse": {"base": 3}})");
    EXPECT_STREQ(g_renderer.dim.name, "Odd");
    EXPECT_EQ(g_renderer.dim.pollution_on, 1);
    EXPECT_FLOAT_EQ(g_renderer.dim.greenhouse_base, 3.0f);
    // Valid JSON that is not an object must leave defaults: the name is null again and the earlier
    // pollution is gone.
    read("[1, 2]");
    EXPECT_EQ(g_renderer.dim.name, nullptr);
    EXPECT_EQ(g_renderer.dim.pollution_on, 0);
    EXPECT_FLOAT_EQ(g_renderer.dim.greenhouse_base, 0.0f);
    // An unknown type and an entry that is not an object are skipped without disturbing the sun
    // and moon before them.
    read(R"({"ambience": {"celestials": [{"type": "sun", "color": [1, 0.5, 0.25]},
        {"type": "moon", "color": [0.1, 0.2, 0.3], "intensity": 0.4}, {"type": "comet", "color": [0, 0, 0]}, 7]}})");
    EXPECT_FLOAT_EQ(g_renderer.dim.sun_color[1], 0.5f);
    EXPECT_FLOAT_EQ(g_renderer.dim.moon_color[2], 0.3f);
    EXPECT_FLOAT_EQ(g_renderer.dim.moon_intensity, 0.4f);
}

TEST_F(DimVisuals, ShippedOverworld)
{
    // Reads the shipped file itself, so a change to these values in the content has to be made
    // here too.
    std::string text = read_base("base/world/dimensions/overworld.json");
    read(text.c_str());
    const r_dim_visuals_t &d = g_renderer.dim;
    EXPECT_EQ(d.day_length, 24000u);
    EXPECT_EQ(d.season_count, 4);
    EXPECT_STREQ(d.seasons[3].id, "winter");
    EXPECT_FLOAT_EQ(d.seasons[2].wind, 0.2f);
    EXPECT_FLOAT_EQ(d.gravity, 9.81f);
    EXPECT_FLOAT_EQ(d.physics.pressure, 101325.0f);
    EXPECT_FLOAT_EQ(d.physics.temperature_gradient, 0.0065f);
    EXPECT_EQ(d.physics.base_y, 64);
    EXPECT_FLOAT_EQ(d.sky_color[1], 0.42f); // not configured: default
    physics_params_t at;
    // The physics query must return what was read from the file; it is asked away from the origin
    // and on the negative side.
    r_physics_at(100, -100, &at);
    EXPECT_FLOAT_EQ(at.gravity, 9.81f);
    EXPECT_EQ(at.base_y, 64);
}

TEST_F(DimVisuals, DayLengthAndSeasonFallbacks)
{
    r_dim_visuals_reset(0);
    // A length of zero would make the time of day undefined, so the getter falls back to 1500.
    g_renderer.dim.day_length = 0;
    EXPECT_EQ(r_day_length_get(), 1500u);
    read(R"({"ambience": {"day_length": 900, "seasons": [{}, {}]}})");
    EXPECT_EQ(r_day_length_get(), 900u);
    EXPECT_EQ(r_season_index_get(), R_SEASON_NONE); // no year length
    // The cycle set for the dimension takes precedence over the document: 2000 replaces 900. It
    // also supplies the missing year length, so a season can be worked out.
    dimension_cycle_set(0, 2000, 4);
    EXPECT_EQ(r_day_length_get(), 2000u);
    EXPECT_EQ(r_season_index_get(), 0u); // tick 0 without a network session
    // The cycle is still set, but with no seasons in the document there is nothing for an index to
    // point at.
    read("{}");
    EXPECT_EQ(r_season_index_get(), R_SEASON_NONE); // no seasons
}

// ---- Start-up ----

int g_rotor_starts, g_rotor_stops;
bool rotors_fail(void)
{
    g_rotor_starts++;
    return false;
}
void rotors_stop(void)
{
    g_rotor_stops++;
}
bool lookat_ok(void)
{
    return true;
}
bool lookat_fail(void)
{
    return false;
}
void lookat_stop(void)
{
}

TEST(RendererInit, NullTwiceAndInjectedFailures)
{
    EXPECT_FALSE(renderer_init(nullptr));
    EXPECT_EQ(g_renderer.initialised, 0);
    renderer_shutdown(); // never initialised: nothing

    // Neither part is essential: in all four combinations renderer_init succeeds and logs one line
    // for each part that failed.
    struct {
        bool rotor_fails, lookat_fails;
    } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    {
        // The keys exist from the first start on, so each round can persist one first.
        graphics_t graphics{};
        log_during([&] { renderer_init(&graphics); });
        renderer_shutdown();
    }
    // The value is raised in each round, so the rounds see 4, 5, 6 and 7. A value left from the
    // round before cannot pass for one read at start-up.
    uint8_t persisted = 3;
    for (const auto &c : cases) {
        graphics_t graphics{};
        ASSERT_TRUE(config_int_set("renderer.place_shape.left", ++persisted));
        ASSERT_TRUE(config_int_set("renderer.place_shape.right", 200));
        renderer_startup_ops_t ops = {c.rotor_fails ? rotors_fail : []() { return true; }, rotors_stop,
                                      c.lookat_fails ? lookat_fail : lookat_ok, lookat_stop};
        renderer_startup_ops_set(&ops);
        bool ok = false;
        std::string log = log_during([&] { ok = renderer_init(&graphics); });
        EXPECT_TRUE(ok);
        EXPECT_EQ(count_of(log, "Rotor table unavailable"), c.rotor_fails ? 1u : 0u) << log;
        EXPECT_EQ(count_of(log, "Look-at raycaster unavailable"), c.lookat_fails ? 1u : 0u) << log;
        EXPECT_EQ(count_of(log, "World renderer ready"), 1u) << log;
        // Init installs the three world callbacks in the graphics record, and shutdown has to
        // clear them so that nothing calls into a stopped renderer.
        EXPECT_TRUE(graphics.world_update && graphics.world_draw && graphics.world_prepass);
        // A second start changes nothing and says nothing.
        log = log_during([&] { EXPECT_TRUE(renderer_init(&graphics)); });
        EXPECT_EQ(count_of(log, "World renderer ready"), 0u);
        EXPECT_EQ(count_of(log, "already registered"), 0u) << log;
        // Read back at start-up.
        EXPECT_EQ(renderer_build_shape_get_hand(0), persisted);
        EXPECT_EQ(renderer_build_shape_get_hand(1), 200);
        // Hand 0 is the left one, so the setter below writes the config key for the left hand.
        g_renderer.hand = 0;
        EXPECT_TRUE(renderer_build_shape_set(300));
        // The shape is kept in one byte: 300 - 256 = 44, and the wrapped value is also what gets
        // stored in the config.
        EXPECT_EQ(renderer_build_shape_get(), 44);
        EXPECT_EQ(config_int_get("renderer.place_shape.left"), 44);
        renderer_shutdown();
        EXPECT_EQ(graphics.world_update, nullptr);
        EXPECT_EQ(graphics.world_prepass, nullptr);
        EXPECT_EQ(g_renderer.initialised, 0);
        double pos[3];
        // After shutdown the public camera calls must refuse instead of working on stale state.
        EXPECT_FALSE(renderer_camera_position_get(pos));
        EXPECT_FALSE(renderer_camera_lock_set(true));
    }
    renderer_startup_ops_set(nullptr);
}

// ---- Camera queue ----

class CameraQueue : public testing::Test {
protected:
    graphics_t graphics{};
    void SetUp() override
    {
        renderer_startup_ops_t ops = {[]() { return true; }, rotors_stop, lookat_ok, lookat_stop};
        renderer_startup_ops_set(&ops);
        // Start-up logs that the renderer is ready, so an empty log would mean that it did not
        // come up.
        ASSERT_TRUE(log_during([&] { renderer_init(&graphics); }).size() > 0);
        g_renderer.session_running.store(1);
        // The player is placed first and the camera synced to it, so each test starts with the
        // camera at the player's eye.
        g_renderer.player.move.x = 1, g_renderer.player.move.y = 2, g_renderer.player.move.z = 3;
        r_camera_sync_to_player();
    }
    void TearDown() override
    {
        renderer_shutdown();
        renderer_startup_ops_set(nullptr);
    }
};

TEST_F(CameraQueue, PlacedWhileUnlockedUntilThePlayerMoves)
{
    const float there[3] = {50, 60, 70};
    // The call only queues the position; it takes effect in r_camera_ctl_apply.
    EXPECT_TRUE(renderer_camera_position_set(there));
    EXPECT_FALSE(renderer_camera_direction_set(nullptr, 90, 0)); // unlocked
    r_camera_ctl_apply();
    // Syncing would normally move the camera back to the player. It stays at 50 because a placed
    // camera is held until the player moves.
    r_camera_sync_to_player();
    EXPECT_FLOAT_EQ(g_renderer.camera.x, 50);
    // Such a small drift does not count as moving. The next step brings the total to 0.0105, the
    // hold ends, and the camera returns to the player at 1.0105.
    g_renderer.player.move.x += 0.0005; // within the anchor
    r_camera_detach_check();
    r_camera_sync_to_player();
    EXPECT_FLOAT_EQ(g_renderer.camera.x, 50);
    g_renderer.player.move.x += 0.01;
    r_camera_detach_check();
    r_camera_sync_to_player();
    EXPECT_NEAR(g_renderer.camera.x, 1.0105, 1e-5);
    // The eye is 1.62 above the player's position: 2 + 1.62 = 3.62.
    EXPECT_NEAR(g_renderer.camera.y, 3.62, 1e-5);
}

TEST_F(CameraQueue, LockedDirectionsAndDroppedPositions)
{
    EXPECT_TRUE(renderer_camera_lock_set(true));
    EXPECT_TRUE(renderer_camera_lock_get());
    const float up[3] = {0, 1, 0}, ahead[3] = {0, 0, -1}, tiny[3] = {0, 1e-7f, 0};
    // A vector this short has no usable direction and is refused instead of being normalised.
    EXPECT_FALSE(renderer_camera_direction_set(tiny, 0, 0));
    EXPECT_TRUE(renderer_camera_direction_set(up, 0, 0));
    r_camera_ctl_apply();
    // Straight up is limited to the same pitch as mouse movement, which keeps the view basis
    // defined.
    EXPECT_FLOAT_EQ(g_renderer.camera.pitch, 1.5533f);
    EXPECT_TRUE(renderer_camera_direction_set(ahead, 0, 0));
    r_camera_ctl_apply();
    EXPECT_NEAR(g_renderer.camera.pitch, 0.0f, 1e-6);
    EXPECT_NEAR(g_renderer.camera.yaw, 0.0f, 1e-6);
    float pitch, yaw;
    // Without a vector the angles are used, in degrees, yaw first and pitch second. The getter
    // below returns pitch before yaw.
    EXPECT_TRUE(renderer_camera_direction_set(nullptr, 90, 10));
    r_camera_ctl_apply();
    EXPECT_TRUE(renderer_camera_direction_get(nullptr, &pitch, &yaw));
    EXPECT_NEAR(yaw, 90.0f, 1e-3);
    EXPECT_NEAR(pitch, 10.0f, 1e-3);
    // Unlocking drops a position not yet applied.
    const float there[3] = {9, 9, 9};
    EXPECT_TRUE(renderer_camera_position_set(there));
    // The lock is released before the queue is applied, so the position must be gone: the camera
    // is back at the player's x of 1 and no hold remains.
    EXPECT_TRUE(renderer_camera_lock_set(false));
    r_camera_ctl_apply();
    r_camera_sync_to_player();
    EXPECT_FLOAT_EQ(g_renderer.camera.x, 1.0f);
    EXPECT_EQ(g_renderer.camera_hold, 0);
}

// ---- Camera in a fluid ----

uint64_t word(uint16_t block, uint8_t phase, uint32_t amount)
{
    return (uint64_t)block | (uint64_t)(amount & 255) << 51 | (uint64_t)phase << 62;
}

class CameraFluid : public world_content_test_t {
protected:
    chunk_store_t *store = nullptr;
    void SetUp() override
    {
        world_content_test_t::SetUp();
        store = chunk_store_create();
        // One chunk at the origin is enough, because the eye cell at (8, 10, 8) and its neighbours
        // above and below lie inside it.
        ASSERT_NE(chunk_store_put(store, chunk_create(0, 0, 0)), nullptr);
    }
    void TearDown() override
    {
        // The store goes before the content.
        chunk_store_destroy(store);
        world_content_test_t::TearDown();
    }
};

TEST_F(CameraFluid, FixtureCells)
{
    const uint16_t water = content.ids.water, air = content.ids.air, stone = content.ids.stone;
    // Gas slots are kept beside the cell word. An amount of 8 counts as one half, which gives the
    // expected strength 0.5 to the power 0.66, about 0.633.
    const cell_gas_species_t flue[1] = {{content.ids.flue_gas, 8}};
    // Liquid fills a cell from the bottom: 128 of 256 reaches 0.5, so an eye at 0.3 is in it and
    // one at 0.7 is not, unless water lies above. Steam fills from the top: 64 of 256 covers 0.75
    // to 1, so 0.8 is inside and 0.5 is not, while steam below extends the layer down past 0.1.
    // Air and stone never count.
    struct {
        const char *what;
        uint64_t cell, above, below;
        bool flue_slots;
        float h;
        bool found;
        uint8_t phase;
        uint16_t block;
        float strength;
    } cases[] = {
        {"full water", word(water, 1, 0), 0, 0, false, 0.5f, true, 1, water, 1.0f},
        {"above half water", word(water, 1, 128), 0, 0, false, 0.7f, false, 0, 0, 0},
        {"in half water", word(water, 1, 128), 0, 0, false, 0.3f, true, 1, water, 1.0f},
        {"half water under water", word(water, 1, 128), word(water, 1, 0), 0, false, 0.7f, true, 1, water, 1.0f},
        {"stone", word(stone, 0, 0), 0, 0, false, 0.5f, false, 0, 0, 0},
        {"air", word(air, 2, 0), 0, 0, false, 0.5f, false, 0, 0, 0},
        {"flue gas beside nothing", 0, 0, 0, true, 0.5f, true, 2, content.ids.flue_gas,
         std::pow(0.5f, 0.66f)},
        {"steam layer above the eye", word(water, 2, 64), 0, 0, false, 0.5f, false, 0, 0, 0},
        {"steam layer at the eye", word(water, 2, 64), 0, 0, false, 0.8f, true, 2, water, 1.0f},
        {"steam layer over steam", word(water, 2, 64), 0, word(water, 2, 0), false, 0.1f, true, 2, water, 1.0f},
    };
    for (const auto &c : cases) {
        // Each round rewrites the three cells and the gas slots, so nothing is left over from the
        // row before.
        chunk_store_block_set(store, 8, 10, 8, c.cell);
        chunk_store_block_set(store, 8, 11, 8, c.above);
        chunk_store_block_set(store, 8, 9, 8, c.below);
        chunk_store_gas_set(store, 8, 10, 8, c.flue_slots ? flue : nullptr, c.flue_slots ? 1 : 0);
        const float eye[3] = {8.5f, 10.0f + c.h, 8.5f};
        // The negative start values show whether the tint and strength were really written.
        float tint[3] = {-1, -1, -1}, strength = -1;
        const block_def_t *def = nullptr;
        uint8_t phase = 0;
        bool found = r_camera_fluid_check_at(store, eye, air, tint, &def, &phase, &strength);
        EXPECT_EQ(found, c.found) << c.what;
        // The outputs are compared only when a fluid was expected and found, since def may still
        // be null otherwise.
        if (found && c.found) {
            EXPECT_EQ(phase, c.phase) << c.what;
            EXPECT_EQ(def, blocks_def_by_id(c.block)) << c.what;
            EXPECT_NEAR(strength, c.strength, 1e-5) << c.what;
            EXPECT_GE(tint[0], 0.0f) << c.what;
        }
    }
    float tint[3], strength;
    const block_def_t *def;
    uint8_t phase;
    const float eye[3] = {8.5f, 10.5f, 8.5f};
    // Without a store the check reports no fluid.
    EXPECT_FALSE(r_camera_fluid_check_at(nullptr, eye, air, tint, &def, &phase, &strength));
}

} // namespace
