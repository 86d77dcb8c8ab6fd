// The render session on lavapipe under the Khronos validation layer, with the
// asset store filled as a client in a game holds it: a start builds every
// required part with its timed steps, an end gives back every device
// allocation, and a second start in the same process works the same way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "client/graphics/graphics.h"
#include "client/graphics/vk_alloc.h"
#include "client/graphics/vk_context.h"
#include "content/registries.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/locale.h"
#include "engine/logger.h"
#include "render/world/msaa.h"
#include "render/world/r_materials.h"
#include "render/world/r_passes_scene.h"
#include "render/world/r_session.h"
#include "render/world/renderer.h"
#include "tests/support/log_capture.h" // count_of
#include "tests/support/vk_device_env.h"
#include "tests/support/world_content_fixture.h"
#include "tests/support/xvfb_display.h"
#include "world/dimensions.h"

extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libvulkan_lvp.so\nleak:libLLVM\nleak:libX11.so\nleak:libxcb\nleak:libdbus-1.so\n"
           "leak:libVkLayer_khronos_validation.so\n";
}

namespace {

testing::Environment *const engine_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

vk_device_env_t *const device_env =
    (vk_device_env_t *)testing::AddGlobalTestEnvironment(new vk_device_env_t(712, 400));

class SessionDevice : public testing::Test {
protected:
    graphics_t *graphics = nullptr;
    vk_context_t *vk = nullptr;

    template <typename F> static std::string log_during(F fn)
    {
        size_t before = device_env->logged().size();
        fn();
        return device_env->logged().substr(before);
    }
    uint32_t live_allocations()
    {
        vk_heap_totals_t heaps[VK_MAX_MEMORY_HEAPS] = {};
        uint32_t n = vk_alloc_heap_totals_get(vk->allocator, heaps, VK_MAX_MEMORY_HEAPS);
        uint32_t total = 0;
        for (uint32_t i = 0; i < n; i++)
            total += heaps[i].allocation_count;
        return total;
    }
    void SetUp() override
    {
        ASSERT_NE(assets_init(), nullptr);
        ASSERT_TRUE(assets_folder_load(MAPLORN_SOURCE_DIR "/assets"));
        ASSERT_TRUE(assets_folder_load(MAPLORN_SOURCE_DIR "/server-assets"));
        events_flush();
        ASSERT_NE(locale_init(), nullptr);
        ASSERT_NE(registries_init(), nullptr);
        events_flush();
        graphics_config_register();
        config_string_set("graphics.resolution", "640x360");
        config_bool_set("graphics.fullscreen", false);
        config_int_set("graphics.msaa", 1);
        graphics = graphics_init();
        ASSERT_NE(graphics, nullptr);
        vk = graphics_vk_get(graphics);
        ASSERT_NE(vk, nullptr);
        ASSERT_TRUE(renderer_init(graphics));
        dimension_config_set(0, "{}");
    }
    void TearDown() override
    {
        renderer_shutdown();
        dimension_config_set(0, nullptr);
        graphics_shutdown();
        registries_shutdown(registries_instance_get());
        locale_shutdown(locale_instance_get());
        assets_shutdown(assets_get());
        std::string layer = test_read_file(device_env->dir->file("layer.log"));
        EXPECT_EQ(layer.find("Validation Error"), std::string::npos) << layer;
    }
};

TEST_F(SessionDevice, StartsWithEveryStepAndEndsWithNothingLeft)
{
    const uint32_t base = live_allocations();
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        bool started = false;
        std::string log = log_during([&] { started = r_session_begin(); });
        ASSERT_TRUE(started) << log;
        for (const char *step : {"block model bake", "shape bake", "item model bake", "tint palette",
                                 "texture decode+upload", "pipeline build", "material/shader compile"})
            EXPECT_EQ(count_of(log, std::string("Session begin: ") + step + " took "), 1u) << step << log;
        EXPECT_EQ(count_of(log, "World session started (spawn 0.0,0.0,0.0 dim 0)"), 1u) << log;
        EXPECT_EQ(count_of(log, "Dimension 0: no config from the server"), 0u) << log;
        EXPECT_NE(r_opaque_pipeline(), nullptr);
        EXPECT_NE(g_r_scene.sky, nullptr);
        for (uint32_t pool = 0; pool < 3; pool++)
            EXPECT_NE(r_session_pool_get(pool), nullptr) << pool;
        EXPECT_EQ(r_remote_box_get()->index_count, 36u);
        EXPECT_EQ(r_msaa_samples(), 1);
        EXPECT_TRUE(r_session_begin()); // already active: nothing new
        EXPECT_GT(live_allocations(), base);

        log = log_during([] { r_session_end(); });
        EXPECT_EQ(count_of(log, "World session ended"), 1u) << log;
        EXPECT_FALSE(g_renderer.session_running.load());
        EXPECT_EQ(r_opaque_pipeline(), nullptr);
        EXPECT_EQ(r_session_pool_get(0), nullptr);
        EXPECT_EQ(live_allocations(), base);
        log = log_during([] { r_session_end(); });
        EXPECT_EQ(count_of(log, "World session ended"), 0u);
    }
}

} // namespace
