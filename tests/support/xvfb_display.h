// A private X server for windowed tests: Xvfb on a display number it picks
// itself (-displayfd), stopped when the record goes. Plus the environment a
// windowed client needs there: the display, lavapipe's Vulkan driver and the
// leak suppressions for the graphics stack.
#pragma once

#include <string>
#include <vector>

#include "engine/process.h"

struct xvfb_display_t {
    process_t *process = nullptr;
    std::string display; // ":N" once started

    xvfb_display_t() = default;
    xvfb_display_t(const xvfb_display_t &) = delete;
    xvfb_display_t &operator=(const xvfb_display_t &) = delete;
    ~xvfb_display_t();

    // Starts a width x height x 24 screen; false when it does not come up.
    bool start(int width, int height);
    // "NAME=value" entries for the client: DISPLAY, VK_ICD_FILENAMES, LSAN_OPTIONS.
    std::vector<std::string> client_env() const;
};

#define XVFB_LAVAPIPE_ICD "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json"
