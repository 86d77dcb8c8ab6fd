// A screenshot or golden picture as 8-bit RGB, read from PNG bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct test_picture_t {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    const uint8_t *at(int x, int y) const { return &rgb[((size_t)y * width + x) * 3]; }
};

// False when the bytes are no picture stb can read.
bool test_picture_load(const std::string &bytes, test_picture_t *out);
