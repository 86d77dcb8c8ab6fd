// The weather service end to end: the real server and a loopback client that
// joins and is told the climate around it and the weather over it.
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "net/net_buffer.h"
#include "net/packet_types.h"
#include "net/packets_world.h"
#include "tests/support/net_test_client.h"
#include "tests/support/net_test_server.h"

namespace {

// Starts the server program on a fresh folder, joins over loopback and reads frames until the
// climate and weather around the player have arrived. Climate packets are collected by region
// coordinates, so a repeated region counts once, while weather states are only counted.
TEST(WeatherEndToEnd, JoiningClientReceivesClimateCellsAndWeatherState)
{
    temp_dir_t tmp;
    net_test_server_t server;
    ASSERT_TRUE(server.start(tmp, {"--server.spawn-pregen-radius=0"}));
    net_test_client_t client;
    ASSERT_TRUE(client.connect(server.port));
    uint8_t uuid[16];
    net_test_uuid(7, uuid);
    ASSERT_TRUE(client.join("Wren", uuid, 60000));

    std::set<std::pair<int32_t, int32_t>> regions;
    int weather_states = 0;
    net_test_frame_t frame;
    // Ends when nine regions and one weather state are in, whatever their order, or when receive
    // yields nothing within ten seconds; the checks after the loop then show what is lacking.
    // Frames of other types are skipped.
    while ((regions.size() < 9 || weather_states == 0) && client.receive(&frame, 10000)) {
        net_buffer_t buffer = net_buffer_reader(frame.payload.data(), frame.payload.size());
        if (frame.type == PACKET_CLIMATE_CELLS) {
            packet_climate_cells_t cells{};
            ASSERT_EQ(frame.payload.size(), (size_t)PACKET_CLIMATE_CELLS_SIZE);
            ASSERT_TRUE(packet_climate_cells_read(&buffer, &cells));
            regions.insert({cells.x, cells.z});
        } else if (frame.type == PACKET_WEATHER_STATE) {
            packet_weather_state_t state{};
            ASSERT_TRUE(packet_weather_state_read(&buffer, &state));
            EXPECT_GE(state.count, 1u);
            weather_states++;
        }
    }
    EXPECT_EQ(regions.size(), 9u);
    EXPECT_GT(weather_states, 0);
    EXPECT_TRUE(server.wait_log("Weather service ready", 1000));
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
