// One graphics device for a whole device-test program. Lavapipe's start-up
// (its LLVM JIT above all) costs more than most cases' own work, and no case
// here depends on a fresh device: each still builds and drops everything of
// its own above graphics. The validation layer writes one log per instance,
// so each case reads only what was added while it ran.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "client/graphics/graphics.h"
#include "tests/support/test_support.h"
#include "tests/support/vk_device_env.h"

// Registered after the device environment, so that the device goes before
// its X screen; errors the layer reports as the device goes (objects left
// alive) fail the program.
class device_shared_env_t : public testing::Environment {
public:
    explicit device_shared_env_t(vk_device_env_t *device_env) : env_(device_env) {}
    void TearDown() override
    {
        const size_t before = test_read_file(env_->dir->file("layer.log")).size();
        graphics_shutdown();
        std::string log = test_read_file(env_->dir->file("layer.log"));
        log = log.size() >= before ? log.substr(before) : log;
        EXPECT_EQ(log.find("Validation Error"), std::string::npos) << log;
    }

private:
    vk_device_env_t *env_;
};

// Where the layer's log stood at a case's start; since() is what the case added.
struct device_layer_mark_t {
    size_t at = 0;
    void start(const vk_device_env_t *device_env) { at = test_read_file(device_env->dir->file("layer.log")).size(); }
    std::string since(const vk_device_env_t *device_env) const
    {
        std::string log = test_read_file(device_env->dir->file("layer.log"));
        // A shorter file is a new instance's.
        return log.size() >= at ? log.substr(at) : log;
    }
};
