// The render session on lavapipe under the Khronos validation layer, with the
// asset store filled as a client in a game holds it: a start builds every
// required part with its timed steps, an end gives back every device
// allocation, and a second start in the same process works the same way
// (and forgets a weather pinned in the first).
// The session hands its baked models to the placement ghost and the fog.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "client/control/ghost.h"
#include "client/graphics/graphics.h"
#include "client/graphics/vk_alloc.h"
#include "client/graphics/vk_context.h"
#include "client/graphics/vk_frame.h"
#include "content/blocks.h"
#include "content/registries.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/locale.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "render/mesh/model_tables.h"
#include "render/world/msaa.h"
#include "render/world/r_materials.h"
#include "render/world/r_passes_scene.h"
#include "render/world/r_pipeline.h"
#include "render/world/r_session.h"
#include "render/world/r_wx.h"
#include "render/world/renderer.h"
#include "render/world/renderer_views.h"
#include "tests/render/world/device_targets.h"
#include "tests/support/log_capture.h" // count_of
#include "tests/render/world/device_shared.h"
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
testing::Environment *const shared_env = testing::AddGlobalTestEnvironment(new device_shared_env_t(device_env));

class SessionDevice : public testing::Test {
protected:
    device_layer_mark_t layer_mark;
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
        ASSERT_TRUE(assets_folder_load(MAPLORN_BASE_CLIENT_ASSETS_DIR));
        ASSERT_TRUE(assets_folder_load(MAPLORN_BASE_ASSETS_DIR));
        events_flush();
        ASSERT_NE(locale_init(), nullptr);
        ASSERT_NE(registries_init(), nullptr);
        events_flush();
        graphics_config_register();
        config_string_set("graphics.resolution", "640x360");
        config_bool_set("graphics.fullscreen", false);
        config_int_set("graphics.msaa", 1);
        layer_mark.start(device_env);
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
        registries_shutdown(registries_instance_get());
        locale_shutdown(locale_instance_get());
        assets_shutdown(assets_get());
        std::string layer = layer_mark.since(device_env);
        EXPECT_EQ(layer.find("Validation Error"), std::string::npos) << layer;
    }
};

TEST_F(SessionDevice, StartsWithEveryStepAndEndsWithNothingLeft)
{
    const uint32_t base = live_allocations();
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        bool started = false;
        const uint64_t t0 = time_monotonic_ms_get();
        std::string log = log_during([&] { started = r_session_begin(); });
        const uint64_t start_ms = time_monotonic_ms_get() - t0;
        ASSERT_TRUE(started) << log;
        for (const char *step : {"block model bake", "shape bake", "item model bake", "tint palette",
                                 "texture decode+upload", "pipeline build", "material/shader compile"})
            EXPECT_EQ(count_of(log, std::string("Session begin: ") + step + " took "), 1u) << step << log;
        EXPECT_EQ(count_of(log, "World session started (spawn 0.0,0.0,0.0 dim 0)"), 1u) << log;
        EXPECT_EQ(count_of(log, "Dimension 0: no config from the server"), 0u) << log;
        // The noise volumes are timed on their own, a part of the start's steps.
        EXPECT_NE(g_renderer.clouds, nullptr);
        ASSERT_EQ(count_of(log, "Cloud noise generated in "), 1u) << log;
        const unsigned long long noise_ms =
            std::stoull(log.substr(log.find("Cloud noise generated in ") + strlen("Cloud noise generated in ")));
        EXPECT_LE(noise_ms, start_ms) << log;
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

// A weather a script pinned belongs to the session it was pinned in: a
// rebuilt session (a sample-count switch ends and begins it) follows the
// server again, with the dimension's sky.
TEST_F(SessionDevice, PinnedWeatherEndsWithItsSession)
{
    ASSERT_TRUE(r_session_begin());
    const float coverage = g_r_wx.coverage.target;
    ASSERT_TRUE(renderer_weather_override("base:weather/rain", 1.0f));
    ASSERT_EQ(g_r_wx.override_on, 1);
    ASSERT_NE(g_r_wx.weather_id, 0);
    ASSERT_GT(g_r_wx.intensity.target, 0.0f);
    r_wx_frame_update();
    EXPECT_EQ(g_r_wx.override_on, 1) << "a frame keeps the pin";
    ASSERT_TRUE(r_session_restart(false));
    EXPECT_EQ(g_r_wx.override_on, 0);
    EXPECT_EQ(g_r_wx.weather_id, 0);
    EXPECT_EQ(g_r_wx.overlay_shader, nullptr);
    EXPECT_EQ(g_r_wx.intensity.target, 0.0f);
    EXPECT_EQ(g_r_wx.coverage.target, coverage);
    r_session_end();
}

// The session's baked block and shape tables are the renderer's models while
// it runs: a shown ghost of stone draws the block itself inside its cell,
// where the outline alone would leave the cell empty. The end takes them back.
TEST_F(SessionDevice, RunningSessionLendsItsBakedModelsToTheGhost)
{
    ASSERT_TRUE(r_session_begin());
    EXPECT_EQ(g_renderer.block_models, g_model_tables.blocks);
    EXPECT_EQ(g_renderer.block_model_count, g_model_tables.block_count);
    EXPECT_EQ(g_renderer.shape_models, g_model_tables.shapes);
    EXPECT_EQ(g_renderer.shape_model_count, g_model_tables.shape_count);
    uint16_t stone = 0;
    ASSERT_TRUE(blocks_id_find("base:stone", &stone));
    ASSERT_NE(g_renderer.block_models, nullptr);
    ASSERT_LT(stone, g_renderer.block_model_count);
    ASSERT_TRUE(g_renderer.block_models[stone].drawable);
    EXPECT_GT(g_renderer.shape_model_count, 1u);

    // x and y from -2..2 onto the screen at depth 0.5: the cell spans x
    // 240..400 and y 135..225.
    float vp[16] = {};
    vp[0] = vp[5] = 0.5f;
    vp[14] = 0.5f;
    vp[15] = 1.0f;
    const double eye[3] = {0.5, 0.5, 0.5};
    g_ghost = {};
    g_ghost.shown = 1;
    g_ghost.block = stone;
    g_ghost.mode = R_GHOST_MODE_MODEL;
    {
        device_targets_t t{vk};
        t.w = 640;
        t.h = 360;
        ASSERT_TRUE(t.make());
        VkCommandBuffer cmd = vk_upload_begin(vk);
        ASSERT_NE(cmd, nullptr);
        t.begin(cmd);
        // What the translucent pass leaves bound: the frame's set and a block push.
        VkDescriptorSet set = r_frame_desc_set_get(0);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, r_block_pipeline_layout_get(), 0, 1, &set, 0,
                                nullptr);
        uint8_t block_push[128] = {};
        vkCmdPushConstants(cmd, r_block_pipeline_layout_get(), VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT,
                           0, sizeof block_push, block_push);
        r_ghost_push_t push = {};
        memcpy(push.view_projection, vp, sizeof vp);
        r_ghost_draw(cmd, &push, eye, vp, 4.0f);
        vkCmdEndRendering(cmd);
        t.read(cmd);
        ASSERT_TRUE(vk_upload_end(vk, cmd));
        EXPECT_TRUE(g_ghost.has_mesh);
        const uint32_t inside[3][2] = {{320, 180}, {260, 150}, {380, 210}};
        for (const auto &at : inside) {
            int px[3];
            t.rgb(at[0], at[1], px);
            // The pale see-through stone over black.
            EXPECT_GT(px[0] + px[1] + px[2], 60) << at[0] << "," << at[1];
            EXPECT_GE(px[2], px[0]) << at[0] << "," << at[1];
        }
        int outside[3];
        t.rgb(100, 180, outside);
        EXPECT_EQ(outside[0] + outside[1] + outside[2], 0);
    }
    r_session_end();
    EXPECT_EQ(g_renderer.block_models, nullptr);
    EXPECT_EQ(g_renderer.shape_models, nullptr);
    EXPECT_EQ(g_renderer.block_model_count, 0u);
    EXPECT_EQ(g_renderer.shape_model_count, 0u);
    EXPECT_FALSE(g_ghost.has_mesh);
}

} // namespace
