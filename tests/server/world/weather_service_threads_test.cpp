// The weather service under concurrent use: the simulation thread's updates,
// the physics reading the weather field, the network queueing ready notices
// and scripting forcing weather and wind, all at once.
#include "server/world/weather_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/platform.h"
#include "server/program/server_network.h"
#include "server/world/wx_internal.h"
#include "tests/server/world/ws_fixture.h"

namespace {

testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// Atomic because the three send stubs below add to it from whichever thread the service calls them
// on.
std::atomic<uint64_t> g_sends{0};

bool _send(server_network_t *, const uint8_t *, uint16_t, const void *, size_t)
{
    g_sends++;
    return true;
}
void _broadcast(server_network_t *, uint16_t, const void *, size_t)
{
    g_sends++;
}
void _broadcast_dim(server_network_t *, uint16_t, uint16_t, const void *, size_t)
{
    g_sends++;
}
// Hands the caller a fresh zeroed array and keeps no pointer to it. Player i has a uuid of sixteen
// bytes of i + 1 and stands at (3000 i, -1500 i), so the last one is at (9000, -4500).
uint64_t _players(server_network_t *, server_player_info_t **out)
{
    *out = (server_player_info_t *)mem_calloc(4, sizeof(server_player_info_t));
    for (int i = 0; i < 4; i++) {
        memset((*out)[i].uuid, i + 1, 16);
        (*out)[i].x = 3000.0 * i;
        (*out)[i].z = -1500.0 * i;
    }
    return 4;
}
const weather_net_ops_t k_ops = {_send, _broadcast, _broadcast_dim, _players};

class WeatherThreads : public ws_test::fixture_t {};

TEST_F(WeatherThreads, UpdatesQueriesReadyNoticesAndForcingInterleave)
{
    weather_service_net_ops_set(&k_ops);
    ASSERT_TRUE(start());
    ASSERT_TRUE(weather_service_init(network));
    std::atomic<bool> done{false};
    // A hundred updates, ticks 20 to 2000, set the length of the test: the other three threads
    // loop until this one sets done.
    std::thread sim([&] {
        for (uint64_t tick = 20; tick <= 2000; tick += 20)
            weather_service_tick(tick);
        done = true;
    });
    std::thread physics([&] {
        weather_field_t field{};
        int16_t id = 0;
        for (int i = 0; !done; i++) {
            weather_service_field(0, i * 37.0, i * -11.0, &field);
            weather_service_current(0, 100.0, 100.0, &id, nullptr, nullptr);
        }
    });
    std::thread network_thread([&] {
        // The counter wraps from 255 to 0, and as 256 is a multiple of 4 the uuids keep cycling
        // through bytes 1 to 4, the same ones _players reports.
        for (uint8_t i = 0; !done; i++) {
            uint8_t uuid[16];
            memset(uuid, (i % 4) + 1, 16);
            weather_service_client_ready(uuid);
            std::this_thread::yield();
        }
    });
    std::thread scripting([&] {
        for (int i = 0; !done; i++) {
            weather_service_force(0, 0, 0, i % 2 ? "clear" : "auto", 500, 100);
            climate_wind_override_t wind{true, (float)i, false, 0};
            // Passes 0, 3, 6 and so on give null instead of an override, so both kinds of call mix
            // with the updates.
            weather_service_wind_override(0, i % 3 ? &wind : nullptr);
            weather_forecast_t f[16];
            weather_service_forecast(0, 5000, 5000, 1000, f, 16);
        }
    });
    sim.join();
    physics.join();
    network_thread.join();
    scripting.join();
    EXPECT_GT(g_sends.load(), 0u);
    // Runs after every join, so no thread is still calling the service, and before the stubs are
    // taken out.
    weather_service_shutdown();
    weather_service_net_ops_set(nullptr);
}

} // namespace
