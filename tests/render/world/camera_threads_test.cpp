// The camera queue under threads: four threads lock, queue moves and turns and
// read the camera while the main thread applies the queue every frame; run
// under ThreadSanitizer in the tsan build.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "client/graphics/graphics.h"
#include "render/world/camera.h"
#include "render/world/renderer.h"
#include "tests/support/world_content_fixture.h"

namespace {

testing::Environment *const env = testing::AddGlobalTestEnvironment(new world_content_env_t);

TEST(CameraThreads, QueuedMovesFromFourThreadsWhileTheMainThreadApplies)
{
    renderer_startup_ops_t ops = {[]() { return true; }, []() {}, []() { return true; }, []() {}};
    renderer_startup_ops_set(&ops);
    graphics_t graphics{};
    ASSERT_TRUE(renderer_init(&graphics));
    g_renderer.session_running.store(1);
    ASSERT_TRUE(renderer_camera_lock_set(true));

    std::atomic<bool> stop{false};
    std::atomic<int> queued{0}, bad_reads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; !stop.load() || i < 200; i++) {
                float v = (float)(t * 100000 + i);
                const float p[3] = {v, v, v};
                if (renderer_camera_position_set(p))
                    queued++;
                renderer_camera_direction_set(nullptr, (float)(i % 360) - 180.0f, (float)(i % 80) - 40.0f);
                renderer_camera_lock_get();
                double pos[3];
                float dir[3], pitch, yaw;
                if (renderer_camera_position_get(pos) && !std::isfinite(pos[0]))
                    bad_reads++;
                if (renderer_camera_direction_get(dir, &pitch, &yaw) && !(std::fabs(pitch) <= 89.0f))
                    bad_reads++;
                if (i > 100000)
                    break;
            }
        });
    for (int frame = 0; frame < 2000; frame++) {
        r_camera_ctl_apply();
        r_camera_sync_to_player();
    }
    stop.store(true);
    for (auto &th : threads)
        th.join();
    r_camera_ctl_apply();
    EXPECT_GT(queued.load(), 0);
    EXPECT_EQ(bad_reads.load(), 0);
    // Locked: the camera sits at one of the queued positions, all three parts from one request.
    EXPECT_EQ((float)g_renderer.camera.x, (float)g_renderer.camera.y);
    EXPECT_EQ((float)g_renderer.camera.y, (float)g_renderer.camera.z);
    EXPECT_LE(std::fabs((float)g_renderer.camera.pitch), 1.5533f);
    renderer_shutdown();
    renderer_startup_ops_set(nullptr);
}

} // namespace
