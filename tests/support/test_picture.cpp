// Pictures for the windowed tests' comparisons.
#include "tests/support/test_picture.h"

#include <stb/stb_image.h>

bool test_picture_load(const std::string &bytes, test_picture_t *out)
{
    // Asking stb for 3 channels makes it convert, so rgb holds width * height * 3 bytes whatever
    // channel count the file itself had.
    int n = 0;
    stbi_uc *pixels =
        stbi_load_from_memory((const stbi_uc *)bytes.data(), (int)bytes.size(), &out->width, &out->height, &n, 3);
    if (!pixels)
        return false;
    out->rgb.assign(pixels, pixels + (size_t)out->width * out->height * 3);
    stbi_image_free(pixels);
    return true;
}
