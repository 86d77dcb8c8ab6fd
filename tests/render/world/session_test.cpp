// Render session and frame driver without a device: pool sizes, the session
// control of the update hook (starts, the sample-count restart, dimension
// restarts, failed starts that leave the world once, leaving the game) and
// the world-ready check, over a client session put in game by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "client/graphics/graphics.h"
#include "client/graphics/vk_context.h"
#include "engine/config.h"
#include "engine/events.h"
#include "render/world/msaa.h"
#include "render/world/r_session.h"
#include "render/world/renderer.h"
#include "tests/client/control/control_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/world_content_fixture.h"
#include "world/dimensions.h"

namespace {

testing::Environment *const env = testing::AddGlobalTestEnvironment(new world_content_env_t);

TEST(SessionPools, SizesFollowTheHardwareThreads)
{
    const struct {
        uint32_t threads, a, b, c;
    } cases[] = {{0, 1, 1, 1}, {1, 1, 1, 1}, {2, 1, 1, 1}, {3, 1, 1, 1}, {4, 2, 1, 1}, {8, 4, 3, 1}, {16, 8, 7, 1}};
    for (const auto &c : cases) {
        uint32_t sizes[3];
        r_session_pool_sizes(c.threads, sizes);
        EXPECT_EQ(sizes[0], c.a) << c.threads;
        EXPECT_EQ(sizes[1], c.b) << c.threads;
        EXPECT_EQ(sizes[2], c.c) << c.threads;
    }
}

// A device that offers one and four samples, as lavapipe does; builds that
// can be made to fail.
vk_context_t g_vk;
int g_builds, g_releases;
bool g_build_ok = true;
vk_context_t *_fake_context(void)
{
    return &g_vk;
}
bool _fake_build(vk_context_t *)
{
    g_builds++;
    return g_build_ok;
}
void _fake_stream(thread_pool_t *, thread_pool_t *) {}
void _fake_release(vk_context_t *)
{
    g_releases++;
}
const r_session_ops_t g_fake_ops = {_fake_context, _fake_build, _fake_stream, _fake_release};

std::atomic<uint32_t> g_ready_events{0};
void _on_ready(event_t *, void *)
{
    g_ready_events++;
}

class SessionDriver : public control_session_test_t {
protected:
    uint64_t listener = 0;
    void SetUp() override
    {
        control_session_test_t::SetUp();
        control_renderer_start();
        r_session_ops_set(&g_fake_ops);
        g_vk = {};
        g_vk.sample_counts = VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_4_BIT;
        g_builds = g_releases = 0;
        g_build_ok = true;
        g_ready_events = 0;
        listener = events_listen(g_renderer.ready_event, _on_ready, nullptr);
        static bool registered = false;
        if (!registered)
            graphics_config_register();
        registered = true;
        ASSERT_TRUE(config_int_set("graphics.msaa", 1));
        dimension_config_set(0, "{}");
    }
    void TearDown() override
    {
        events_unlisten(listener);
        control_renderer_stop();
        dimension_config_set(0, nullptr);
        control_session_test_t::TearDown();
    }
    std::string frames(int n)
    {
        return log_during([&] {
            for (int i = 0; i < n; i++)
                r_world_update(0.016f);
            events_flush(); // listeners run on the bus's own thread
        });
    }
};

TEST_F(SessionDriver, NoConfigurationNoSessionThenOneStart)
{
    dimension_config_set(0, nullptr);
    EXPECT_FALSE(r_session_can_begin());
    frames(3);
    EXPECT_EQ(g_builds, 0);
    EXPECT_FALSE(g_renderer.session_running.load());

    dimension_config_set(0, "{}");
    std::string log = frames(3);
    EXPECT_EQ(g_builds, 1);
    EXPECT_TRUE(g_renderer.session_running.load());
    EXPECT_EQ(count_of(log, "World session started (spawn "), 1u) << log;
    EXPECT_EQ(count_of(log, " dim 0)"), 1u) << log;
}

// Without a scene target the latch stays at one sample whatever is wanted:
// only a change of what is wanted restarts, once, keeping the camera.
TEST_F(SessionDriver, SampleCountChangeRestartsOnceAndKeepsTheView)
{
    frames(2);
    ASSERT_TRUE(g_renderer.session_running.load());
    EXPECT_EQ(r_msaa_samples(), 1);
    g_renderer.player.move.x = 12.5;
    r_camera_look_set(&g_renderer.camera, 0.75f, -0.2f);
    ASSERT_TRUE(config_int_set("graphics.msaa", 4));
    std::string log = frames(30);
    EXPECT_EQ(count_of(log, "graphics.msaa changed — rebuilding the render session"), 1u) << log;
    EXPECT_EQ(g_builds, 2);
    EXPECT_EQ(g_releases, 1);
    EXPECT_EQ(r_msaa_samples(), 1);
    EXPECT_DOUBLE_EQ(g_renderer.player.move.x, 12.5);
    EXPECT_FLOAT_EQ(g_renderer.camera.yaw, 0.75f);
    EXPECT_FLOAT_EQ(g_renderer.camera.pitch, -0.2f);

    // Two asks for the same count the device rounds to: nothing to rebuild.
    ASSERT_TRUE(config_int_set("graphics.msaa", 8));
    log = frames(10);
    EXPECT_EQ(count_of(log, "rebuilding the render session"), 0u) << log;
    ASSERT_TRUE(config_int_set("graphics.msaa", 2));
    log = frames(10);
    EXPECT_EQ(count_of(log, "rebuilding the render session"), 1u) << log;
    EXPECT_EQ(g_builds, 3);
}

TEST_F(SessionDriver, FailedStartLeavesTheWorldOnceAndRetriesAfterLeaving)
{
    g_build_ok = false;
    std::string log = frames(5);
    EXPECT_EQ(g_builds, 1);
    EXPECT_EQ(count_of(log, "World session failed to start (assets missing or unusable) — leaving the world"), 1u)
        << log;
    EXPECT_STREQ(net->disconnect_reason, "Renderer failed: server assets missing or broken");
    EXPECT_FALSE(g_renderer.session_running.load());

    cl_conn_state_set(net, CLIENT_CONN_DISCONNECTED, 0, nullptr, -1.0f);
    frames(1);
    EXPECT_EQ(g_renderer.start_failed, 0);
    g_build_ok = true;
    cl_conn_state_set(net, CLIENT_CONN_IN_GAME, 0, nullptr, -1.0f);
    frames(1);
    EXPECT_EQ(g_builds, 2);
    EXPECT_TRUE(g_renderer.session_running.load());
}

TEST_F(SessionDriver, LeavingTheGameEndsTheSession)
{
    frames(1);
    ASSERT_TRUE(g_renderer.session_running.load());
    cl_conn_state_set(net, CLIENT_CONN_DISCONNECTED, 0, nullptr, -1.0f);
    std::string log = frames(2);
    EXPECT_FALSE(g_renderer.session_running.load());
    EXPECT_EQ(g_releases, 1);
    EXPECT_EQ(count_of(log, "World session ended"), 1u) << log;
}

// The camera's chunk is never meshed here: the world shows on the timeout,
// and "renderer:ready" goes out once per session.
TEST_F(SessionDriver, ReadyOnTimeoutOncePerSession)
{
    frames(3);
    EXPECT_EQ(g_ready_events, 0u);
    g_renderer.session_start_ms -= 8000;
    std::string log = frames(5);
    EXPECT_EQ(g_ready_events, 1u);
    EXPECT_EQ(count_of(log, "World ready to show (timeout)"), 1u) << log;
    EXPECT_TRUE(renderer_world_ready());

    g_renderer.dim_changed = 1;
    log = frames(2);
    EXPECT_EQ(count_of(log, "Dimension changed to 0 — restarting the render session"), 1u) << log;
    EXPECT_EQ(g_builds, 2);
    EXPECT_FALSE(renderer_world_ready());
    g_renderer.session_start_ms -= 8000;
    frames(2);
    EXPECT_EQ(g_ready_events, 2u);
}

} // namespace
