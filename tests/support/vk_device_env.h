// The ground of a test program that drives a Vulkan device: one X screen,
// lavapipe, the Khronos validation layer writing its errors to layer.log,
// and the logger at debug level into a folder. One per program: the layer
// keeps the settings it read first.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.h"
#include "tests/support/xvfb_display.h"

class vk_device_env_t : public testing::Environment {
public:
    vk_device_env_t(int width, int height) : width_(width), height_(height) {}
    void SetUp() override;
    void TearDown() override;
    // Everything logged so far.
    std::string logged() const;

    xvfb_display_t *x = nullptr;
    temp_dir_t *dir = nullptr;

private:
    int width_, height_;
};
