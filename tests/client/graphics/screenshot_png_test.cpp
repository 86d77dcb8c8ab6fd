// Screenshot files without a window: the PNG with its metadata chunk, the
// file-name stem, and requests while the module is not running.
#include "client/graphics/screenshot.h"

#include <gtest/gtest.h>

#include <stb/stb_image.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/graphics/window.h"
#include "engine/platform.h"

namespace {

// PNG stores its integers big-endian, so the bytes are joined by hand and the result does not
// depend on the host's byte order.
uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

} // namespace

// Builds the same 5 x 3 picture with and without metadata, then checks that the first file is the
// second with one chunk spliced in at offset 33, after the 8-byte signature and the 25-byte IHDR
// chunk.
TEST(ScreenshotPng, MetadataChunkFollowsIhdrAndTheImageStillDecodes)
{
    const uint32_t w = 5, h = 3;
    std::vector<uint8_t> rgb(w * h * 3);
    // Neighbouring bytes differ (0, 7, 14, ...), so swapped channels or rows would show up in the
    // pixel comparison.
    for (size_t i = 0; i < rgb.size(); i++)
        rgb[i] = (uint8_t)(i * 7);
    const char *meta = "{\n  \"player\": \"Pia\"\n}";
    size_t size = 0, plain_size = 0;
    uint8_t *file = screenshot_png_build(rgb.data(), w, h, meta, &size);
    uint8_t *plain = screenshot_png_build(rgb.data(), w, h, nullptr, &plain_size);
    ASSERT_NE(file, nullptr);
    ASSERT_NE(plain, nullptr);
    // The 17 is 12 bytes of chunk framing (length, type, CRC) plus the five zero bytes after the
    // keyword. With 21 bytes of JSON the file grows by 7 + 21 + 17 = 45.
    EXPECT_EQ(size, plain_size + strlen("Maplorn") + strlen(meta) + 17);
    EXPECT_EQ(memcmp(file, plain, 33), 0);
    // Starts at 37 to skip the chunk's length field. memcmp is needed because a string compare
    // would stop at the first zero byte.
    EXPECT_EQ(memcmp(file + 37, "iTXtMaplorn\0\0\0\0\0", 16), 0);
    EXPECT_EQ(be32(file + 33), strlen("Maplorn") + 5 + strlen(meta));
    // The text starts 20 bytes into the chunk: length 4, type 4, keyword 7, zero bytes 5.
    EXPECT_EQ(memcmp(file + 33 + 20, meta, strlen(meta)), 0);
    // The rest is the plain PNG unchanged, so the pixels read back the same.
    size_t chunk = 12 + be32(file + 33);
    EXPECT_EQ(memcmp(file + 33 + chunk, plain + 33, plain_size - 33), 0);
    int dw = 0, dh = 0, channels = 0;
    stbi_uc *pixels = stbi_load_from_memory(file, (int)size, &dw, &dh, &channels, 3);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(dw, (int)w);
    EXPECT_EQ(dh, (int)h);
    EXPECT_EQ(memcmp(pixels, rgb.data(), rgb.size()), 0);
    stbi_image_free(pixels);
    mem_free(file);
    mem_free(plain);
}

TEST(ScreenshotPng, NothingToEncodeGivesNull)
{
    uint8_t px[3] = {1, 2, 3};
    // Starts nonzero, so the zero expected at the end must have been written by the calls.
    size_t size = 7;
    EXPECT_EQ(screenshot_png_build(nullptr, 1, 1, nullptr, &size), nullptr);
    EXPECT_EQ(screenshot_png_build(px, 0, 1, nullptr, &size), nullptr);
    EXPECT_EQ(size, 0u);
}

TEST(ScreenshotNames, StemFromTheLocalTime)
{
    struct case_t {
        const char *timestamp;
        const char *stem;
    };
    const case_t cases[] = {
        {"2026-12-16 01:29:38", "2026-12-16_01.29.38"},
        {"", "screenshot"},
        {nullptr, "screenshot"},
    };
    for (const case_t &c : cases) {
        // A full stem takes 19 characters and the terminator, so 24 bytes are enough.
        char stem[24];
        screenshot_stem_make(c.timestamp, stem, sizeof stem);
        EXPECT_STREQ(stem, c.stem) << (c.timestamp ? c.timestamp : "(null)");
    }
}

TEST(ScreenshotRequests, WithoutGraphicsTheyFailAtOnce)
{
    // Left uninitialised: a failing request must still fill in both the path and the error text.
    char path[SCREENSHOT_PATH_MAX], error[SCREENSHOT_ERROR_MAX];
    for (bool wait : {false, true}) {
        EXPECT_FALSE(screenshot_take(false, wait, path, sizeof path, error, sizeof error));
        EXPECT_STREQ(error, "screenshots are unavailable (no graphics)");
        EXPECT_STREQ(path, "");
    }
}

TEST(WindowResolution, ParsesOnlyWidthXHeight)
{
    struct case_t {
        const char *text;
        bool ok;
        int32_t w, h;
    };
    // A value of 1 written with 18 characters is refused, so length counts as well as value.
    // 2147483647 is the largest int32_t and passes, one more does not.
    const case_t cases[] = {
        {"1920x1080", true, 1920, 1080},   {"640x360", true, 640, 360},  {"x1080", false, 0, 0},
        {"1920x", false, 0, 0},            {"1920X1080", false, 0, 0},   {"0x1080", false, 0, 0},
        {"1920x-1", false, 0, 0},          {"1920 x1080", false, 0, 0},  {"0000000000000001x1", false, 0, 0},
        {"2147483648x1", false, 0, 0},     {"2147483647x1", true, 2147483647, 1},
        {nullptr, false, 0, 0},
    };
    for (const case_t &c : cases) {
        int32_t w = 0, h = 0;
        EXPECT_EQ(window_resolution_parse(c.text, &w, &h), c.ok) << (c.text ? c.text : "(null)");
        if (c.ok) {
            EXPECT_EQ(w, c.w);
            EXPECT_EQ(h, c.h);
        }
    }
}
