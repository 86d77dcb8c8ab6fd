// The simulation thread in process: freezing, setting the tick from another
// thread, the tick hook point and the saved "level.json".
#include "engine/hooks.h"
#include "engine/threads.h"
#include "server/program/simulation.h"
#include "tests/support/test_support.h"
#include "world/worlds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

// Raised on the simulation thread and read on the test thread, hence atomic. Both counters outlive
// a single test, so SetUp zeroes them.
std::atomic<uint32_t> g_fired{0};
std::atomic<uint32_t> g_bad_step{0};

void _count_tick(plugin_context_t *, float time_step, void *)
{
    g_fired.fetch_add(1);
    // The comparison is exact because the hook should get the nominal step of 20 ticks a second,
    // 1/20, and not a measured time.
    if (time_step != 0.05f)
        g_bad_step.fetch_add(1);
}

class Simulation : public ::testing::Test {
protected:
    temp_dir_t dir;
    world_entry_t world{};
    std::string path;

    void SetUp() override
    {
        ASSERT_TRUE(hooks_init());
        path = dir.path();
        world.key = (char *)"w";
        // world borrows the bytes of path, so path must not change while the simulation runs.
        world.path = path.data();
        g_fired.store(0);
        g_bad_step.store(0);
    }

    void TearDown() override
    {
        // The simulation goes down first, since its thread fires the hook point that
        // hooks_shutdown takes away.
        simulation_shutdown();
        hooks_shutdown();
    }

    // Waits (bounded) until the tick reaches at least the value.
    static bool wait_tick(uint64_t at_least)
    {
        // At most 500 sleeps of 10 ms, so a stalled tick fails the test after about five seconds.
        for (int i = 0; i < 500 && simulation_tick_get() < at_least; i++)
            thread_sleep_ms(10);
        return simulation_tick_get() >= at_least;
    }
};

TEST_F(Simulation, FrozenTickAndHookStandStillAndResume)
{
    int32_t point = hooks_point_register("tick.server.tick");
    ASSERT_GE(point, 0);
    // Attached before the thread starts, so the earliest ticks are counted too.
    ASSERT_NE(hooks_attach((uint32_t)point, _count_tick, nullptr, nullptr, 0), 0u);
    // Rate 0 asks for the default, which the next line expects to be 20.
    ASSERT_TRUE(simulation_init(&world, nullptr, 0));
    EXPECT_EQ(simulation_tick_rate_get(), 20u);
    ASSERT_TRUE(wait_tick(3));

    simulation_freeze(true);
    EXPECT_TRUE(simulation_frozen_get());
    thread_sleep_ms(60); // a tick begun before the freeze ends
    uint64_t frozen_at = simulation_tick_get();
    uint32_t fired = g_fired.load();
    thread_sleep_ms(300);
    EXPECT_EQ(simulation_tick_get(), frozen_at);
    EXPECT_EQ(g_fired.load(), fired);

    simulation_freeze(false);
    EXPECT_FALSE(simulation_frozen_get());
    ASSERT_TRUE(wait_tick(frozen_at + 3));
    EXPECT_GT(g_fired.load(), fired);
    EXPECT_EQ(g_bad_step.load(), 0u);
    EXPECT_GT(simulation_uptime_ms_get(), 300u);
}

TEST_F(Simulation, TickSetFromAnotherThreadIsSavedAndCountedOn)
{
    ASSERT_TRUE(simulation_init(&world, nullptr, 20));
    EXPECT_LT(simulation_tick_get(), 100u); // no dimensions: counts from 0
    std::thread setter([] { simulation_tick_set(1000000); });
    setter.join();
    // Read before the shutdown below, so simulation_tick_set itself must have saved the value by
    // the time it returned.
    EXPECT_EQ(test_read_file(dir.file("level.json")), "{\n  \"tick\": 1000000\n}\n");
    ASSERT_TRUE(wait_tick(1000002));
    simulation_shutdown();
    uint64_t last = simulation_tick_get();
    EXPECT_EQ(test_read_file(dir.file("level.json")), "{\n  \"tick\": " + std::to_string(last) + "\n}\n");

    // A second start reads it back.
    ASSERT_TRUE(simulation_init(&world, nullptr, 20));
    // At least rather than equal, because the new thread may have ticked before this read.
    EXPECT_GE(simulation_tick_get(), last);
}

TEST_F(Simulation, MeasuresItsPeriodAndBody)
{
    ASSERT_TRUE(simulation_init(&world, nullptr, 50));
    ASSERT_TRUE(wait_tick(10));
    double tps = simulation_tps_measured_get();
    // Wide bounds around the requested 50 leave room for a busy machine.
    EXPECT_GT(tps, 10.0);
    EXPECT_LT(tps, 200.0);
    EXPECT_GE(simulation_tick_ms_get(), 0.0);
    EXPECT_LT(simulation_tick_ms_get(), 20.0);
}

TEST_F(Simulation, WithoutAWorldItDoesNotStartAndShutDownIsHarmless)
{
    EXPECT_FALSE(simulation_init(nullptr, nullptr, 20));
    simulation_shutdown();
    simulation_shutdown();
}

} // namespace
