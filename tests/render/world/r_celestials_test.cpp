// Celestial bodies without a device: which elements of a "celestials" array
// become entries (and what they warn), the values each entry reads, and the
// push block an entry draws with.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/json.h"
#include "engine/platform.h"
#include "render/world/camera.h"
#include "render/world/r_celestials.h"
#include "tests/support/log_capture.h"
#include "tests/support/world_content_fixture.h"

namespace {

// The initialiser registers the environment before main runs, so its set-up precedes every test
// here. GoogleTest takes ownership of the object, so nothing here deletes it.
testing::Environment *const env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// Records what fake_build was asked for, in call order. It travels through r_celestials_read as
// the user pointer.
struct built_t {
    std::vector<std::string> types, shaders;
    std::string refuse; // a shader key whose build fails
};

VkPipeline fake_build(void *user, const char *type, const char *shader)
{
    built_t *b = (built_t *)user;
    // A refused shader returns before anything is recorded, so the lists hold successful builds
    // only.
    if (b->refuse == shader)
        return VK_NULL_HANDLE;
    b->types.push_back(type);
    b->shaders.push_back(shader);
    // The type is pushed first, so the first handle is 0x101 and each later one differs.
    return (VkPipeline)(uintptr_t)(0x100 + b->types.size());
}

struct read_t {
    r_celestials_t *c = nullptr;
    std::string log;
};

// Parses the text and reads it with the log captured. The document is local and gone on return, so
// the result must not depend on it. The caller destroys a non-null c.
read_t read(const std::string &text, built_t *built)
{
    json_doc_t doc;
    EXPECT_TRUE(json_parse(&doc, text.c_str(), text.size(), nullptr, nullptr)) << text;
    read_t out;
    out.log = log_during([&] { out.c = r_celestials_read(&doc, fake_build, built); });
    return out;
}

// body(7) has the type "moon7" and a shader key ending in "m7.frag", so a recorded name tells
// which element was built.
std::string body(int i)
{
    return "{\"type\": \"moon" + std::to_string(i) + "\", \"shader\": \"base:shaders/celestials/m" +
           std::to_string(i) + ".frag\"}";
}

} // namespace

TEST(Celestials, TenBodiesBuildEightAndWarnOnce)
{
    std::string text = "[";
    for (int i = 0; i < 10; i++)
        text += (i ? "," : "") + body(i);
    text += "]";
    built_t built;
    read_t r = read(text, &built);
    ASSERT_NE(r.c, nullptr);
    EXPECT_EQ(r.c->count, 8);
    EXPECT_EQ(built.types.size(), 8u);
    // The first eight in array order win; moon8 and moon9 never reach the build callback, and the
    // two together cause a single warning.
    EXPECT_EQ(built.types.back(), "moon7");
    EXPECT_EQ(count_of(r.log, "More than 8 celestials, ignoring the rest"), 1u) << r.log;
    r_celestials_destroy(nullptr, r.c);

    // Exactly eight is no warning.
    text = "[";
    for (int i = 0; i < 8; i++)
        text += (i ? "," : "") + body(i);
    text += "]";
    built_t eight;
    // Reusing r is fine only because the earlier object was destroyed above; its pointer is
    // overwritten here.
    r = read(text, &eight);
    ASSERT_NE(r.c, nullptr);
    EXPECT_EQ(r.c->count, 8);
    EXPECT_EQ(count_of(r.log, "More than"), 0u) << r.log;
    r_celestials_destroy(nullptr, r.c);
}

TEST(Celestials, BadElementsAreSkippedAndTheRestLoad)
{
    built_t built;
    built.refuse = "base:shaders/celestials/broken.frag";
    // One of seven elements survives. The first four have no string type, "comet" lacks a shader,
    // and the "star" shader is refused by fake_build. Only "comet" warns, so the refused build
    // adds no warning of its own.
    read_t r = read(R"([
        7, "sun", {"shader": "base:shaders/celestials/sun.frag"},
        {"type": 3, "shader": "base:shaders/celestials/sun.frag"},
        {"type": "comet"},
        {"type": "star", "shader": "base:shaders/celestials/broken.frag"},
        {"type": "sun", "shader": "base:shaders/celestials/sun.frag"}
    ])",
                    &built);
    ASSERT_NE(r.c, nullptr);
    EXPECT_EQ(r.c->count, 1);
    ASSERT_EQ(built.types.size(), 1u);
    EXPECT_EQ(built.types[0], "sun");
    EXPECT_EQ(count_of(r.log, "Celestial 'comet' names no \"shader\", skipping"), 1u) << r.log;
    // The typeless elements go without a word.
    EXPECT_EQ(count_of(r.log, "][W]["), 1u) << r.log;
    r_celestials_destroy(nullptr, r.c);
}

TEST(Celestials, NothingBuiltIsNoObject)
{
    // The result is null instead of an object with a count of zero, whether the document is not an
    // array, is empty, or holds only unusable elements. Callers can therefore test the pointer
    // alone.
    for (const char *text : {"[]", "{}", "[{\"type\": \"sun\"}]", "\"sun\"", "[1, 2]"}) {
        SCOPED_TRACE(text);
        built_t built;
        EXPECT_EQ(read(text, &built).c, nullptr);
    }
    built_t built;
    EXPECT_EQ(r_celestials_read(nullptr, fake_build, &built), nullptr);
}

TEST(Celestials, EntryValuesAndTheirDefaults)
{
    // A colour needs at least three elements to count. Extra ones are ignored, and within a long
    // enough array a non-number reads as 0 instead of the default: [0.2, "x", null] gives 0.2, 0,
    // 0.
    struct {
        const char *element;
        float color[3], color2[3], intensity, scale, pixel_grid, offset;
    } cases[] = {
        {R"({})", {1, 1, 1}, {1, 1, 1}, 1, 1, 32, 0},
        // A short colour keeps white; a missing second colour copies the first.
        {R"({"color": [1, 0.5]})", {1, 1, 1}, {1, 1, 1}, 1, 1, 32, 0},
        {R"({"color": [0.2, 0.4, 0.6, 0.9]})", {0.2f, 0.4f, 0.6f}, {0.2f, 0.4f, 0.6f}, 1, 1, 32, 0},
        {R"({"color": [0.2, "x", null], "color2": [0.1, 0.2, 0.3]})", {0.2f, 0, 0}, {0.1f, 0.2f, 0.3f}, 1, 1, 32, 0},
        {R"({"intensity": 0.85, "scale": 2, "pixel_grid": 16, "offset": 0.5})", {1, 1, 1}, {1, 1, 1}, 0.85f, 2, 16,
         0.5f},
        // Numbers of another type keep their defaults.
        {R"({"intensity": "bright", "scale": [2], "pixel_grid": true, "offset": null})", {1, 1, 1}, {1, 1, 1}, 1, 1,
         32, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.element);
        json_doc_t doc;
        ASSERT_TRUE(json_parse(&doc, c.element, strlen(c.element), nullptr, nullptr));
        // The entry starts at zero, so the white colour, the scale of 1 and the grid of 32 have to
        // be written by the reader itself.
        r_celestial_t e{};
        r_celestial_entry_read(&doc, &e);
        for (int i = 0; i < 3; i++) {
            EXPECT_FLOAT_EQ(e.color[i], c.color[i]) << i;
            EXPECT_FLOAT_EQ(e.color2[i], c.color2[i]) << i;
        }
        EXPECT_FLOAT_EQ(e.intensity, c.intensity);
        EXPECT_FLOAT_EQ(e.scale, c.scale);
        EXPECT_FLOAT_EQ(e.pixel_grid, c.pixel_grid);
        EXPECT_FLOAT_EQ(e.offset, c.offset);
    }
}

TEST(Celestials, PushDimsTheIntensityAndCarriesTheDay)
{
    r_camera_t cam{};
    r_camera_look_set(&cam, 1.0f, 0.3f);
    r_celestial_t e{};
    // The two colours are set in different components, so swapping them would put a 0 where 0.9 or
    // 0.4 is expected.
    e.color[0] = 0.9f, e.color2[2] = 0.4f;
    e.intensity = 0.8f, e.scale = 1.5f, e.pixel_grid = 16.0f, e.offset = 0.5f;
    // The intensity is scaled by 1 - dim: 0.8 at a dim of 0.25 gives 0.6, and a dim of 1 gives 0.
    // An aspect of zero or below counts as 1, which keeps tan_half_x positive.
    struct {
        float aspect, dim;
        uint8_t flare;
        float tan_x, intensity;
    } cases[] = {
        {2.0f, 0.0f, 1, 2.0f, 0.8f},
        {2.0f, 0.25f, 0, 2.0f, 0.6f},
        {0.0f, 1.0f, 1, 1.0f, 0.0f}, // no aspect: square
        {-3.0f, 0.5f, 0, 1.0f, 0.4f},
    };
    for (const auto &c : cases) {
        // Left uninitialised, so the fill has to write each field compared below.
        r_celestial_push_t p;
        r_celestial_push_fill(&p, &e, &cam, c.aspect, 1.0f, 250.0f, 0.3f, 0.7f, c.flare, c.dim);
        // The expected value takes half of the angle 1.0 passed above, then widens it by the
        // aspect: 2 * tan(0.5) is about 1.09.
        EXPECT_FLOAT_EQ(p.tan_half_x, c.tan_x * std::tan(0.5f));
        EXPECT_FLOAT_EQ(p.intensity, c.intensity);
        EXPECT_FLOAT_EQ(p.lens_flare, c.flare ? 1.0f : 0.0f);
        EXPECT_FLOAT_EQ(p.color[0], 0.9f);
        EXPECT_FLOAT_EQ(p.color2[2], 0.4f);
        EXPECT_FLOAT_EQ(p.time, 250.0f);
        EXPECT_FLOAT_EQ(p.day_fraction, 0.3f);
        EXPECT_FLOAT_EQ(p.scale, 1.5f);
        EXPECT_FLOAT_EQ(p.pixel_grid, 16.0f);
        EXPECT_FLOAT_EQ(p.offset, 0.5f);
        EXPECT_FLOAT_EQ(p.twilight, 0.7f);
    }
}
