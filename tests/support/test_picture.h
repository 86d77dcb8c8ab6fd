// A screenshot or golden picture as 8-bit RGB, read from PNG bytes. Header
// only: stb's decoder lives in the client library, which only the windowed
// tests link, so it stays out of the support library every test links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <stb/stb_image.h>

struct test_picture_t {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    const uint8_t *at(int x, int y) const { return &rgb[((size_t)y * width + x) * 3]; }
};

// False when the bytes are no picture stb can read.
inline bool test_picture_load(const std::string &bytes, test_picture_t *out)
{
    int n = 0;
    stbi_uc *pixels =
        stbi_load_from_memory((const stbi_uc *)bytes.data(), (int)bytes.size(), &out->width, &out->height, &n, 3);
    if (!pixels)
        return false;
    out->rgb.assign(pixels, pixels + (size_t)out->width * out->height * 3);
    stbi_image_free(pixels);
    return true;
}

#ifdef MAPLORN_BINARY_DIR
// A shot that failed its comparison, kept in the build folder for a look;
// the path it was written to.
inline std::string test_picture_keep(const std::string &name, const std::string &bytes)
{
    const std::filesystem::path folder = std::filesystem::path(MAPLORN_BINARY_DIR) / "failed-pictures";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::string path = (folder / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}
#endif
