// The client's climate, weather and event mirror fed with encoded packets:
// slot replacement, floor division of negative positions, the bounded queues
// and the per-dimension tables the handlers write.
#include "client/world/weather_mirror.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "client/session/client_network.h"
#include "net/packets_conn.h"
#include "net/packets_world.h"
#include "tests/support/log_env.h"
#include "world/climate.h"
#include "world/dimensions.h"

// Each test encodes a packet with its real writer, hands the bytes straight to the matching
// handler, and reads the result back through the client's query and poll functions. The handlers
// write to two places: the session record, which the fixture creates anew for each test, and
// climate and dimension tables that are looked up by dimension number alone, without a session.
// Those tables outlive a single session record, so the fixture resets the mirror before each test.
static testing::Environment *const _env =
    testing::AddGlobalTestEnvironment(new log_env_t(LOG_DEBUG, LOG_ENV_WITHOUT_EVENTS));

namespace {

// A session record without sockets or worker: the handlers need only its
// mutex and mirror.
class WeatherMirror : public testing::Test {
protected:
    // The mutex has to be initialised before the reset, because the reset expects its caller to
    // hold the lock. It also clears dimension tables that an earlier test may have filled.
    void SetUp() override
    {
        net.reset(new client_network_t());
        ASSERT_TRUE(thread_mutex_init(&net->mutex));
        thread_mutex_lock(&net->mutex);
        cl_weather_mirror_reset_locked(net.get());
        thread_mutex_unlock(&net->mutex);
    }
    // Only the mutex needs explicit teardown. The record itself is freed later, when the fixture
    // and its unique_ptr are destroyed, so the mutex is still valid memory here.
    void TearDown() override { thread_mutex_destroy(&net->mutex); }

    // The reader is bounded by the position the writer reached, not by the 4096-byte buffer, so
    // the handler sees exactly one encoded packet. A failed ASSERT returns from this helper only:
    // the handler is then skipped, but the calling test runs on.
    template <typename packet_t, typename writer_t>
    void feed(void (*handler)(client_network_t *, net_buffer_t *), writer_t writer, const packet_t &packet)
    {
        std::vector<uint8_t> bytes(4096);
        net_buffer_t buffer = net_buffer_writer(bytes.data(), bytes.size());
        ASSERT_TRUE(writer(&buffer, &packet));
        net_buffer_t reader = net_buffer_reader(bytes.data(), buffer.position);
        handler(net.get(), &reader);
    }
    // Fills all cells of one region with the same climate. A column of 0 or more then overwrites
    // that single cell, while the default of -1 leaves the region uniform.
    void region(uint16_t dimension, int32_t x, int32_t z, uint16_t fill, int column = -1, uint16_t value = 0)
    {
        packet_climate_cells_t packet{};
        packet.dimension = dimension;
        packet.x = x;
        packet.z = z;
        for (uint16_t &cell : packet.cells)
            cell = fill;
        if (column >= 0)
            packet.cells[column] = value;
        feed(cl_climate_cells_handle, packet_climate_cells_write, packet);
    }
    // The x position doubles as the event's identity, so the tests can tell which events survived
    // and in what order.
    void lightning(int32_t x)
    {
        packet_weather_event_t packet{};
        packet.x = x;
        packet.intensity = 1;
        feed(cl_weather_event_handle, packet_weather_event_write, packet);
    }
    std::unique_ptr<client_network_t> net;
};

} // namespace

TEST_F(WeatherMirror, SixtyFifthRegionReplacesTheOldestAndRestoringRefreshes)
{
    // Region i holds climate i + 1, so no stored value is 0, the answer for a position without a
    // region.
    for (int i = 0; i < 64; i++)
        region(0, i, 0, (uint16_t)(i + 1));
    // Region 0 stored again: refreshed in place, so region 1 is now the oldest.
    region(0, 0, 0, 100);
    region(0, 64, 0, 200);
    EXPECT_EQ(client_network_climate_at(net.get(), 0, 10.0, 10.0), 100);
    // A region spans 32 columns of 64 blocks, 2048 blocks in all, so x = 2049 lies in region 1.
    // Likewise 4096 lies in region 2, which still holds its climate 3.
    EXPECT_EQ(client_network_climate_at(net.get(), 0, 32 * 64.0 + 1, 10.0), 0) << "region 1 was replaced";
    EXPECT_EQ(client_network_climate_at(net.get(), 0, 64 * 32 * 64.0, 10.0), 200);
    EXPECT_EQ(client_network_climate_at(net.get(), 0, 2 * 32 * 64.0, 10.0), 3);
    EXPECT_EQ(client_network_climate_at(net.get(), 1, 10.0, 10.0), 0) << "keyed by dimension";
}

TEST_F(WeatherMirror, NegativePositionsFloorToTheirColumnAndRegion)
{
    // Region -1 marks its last column (cx = -1, cz = 0) apart; region -2 is all 5.
    region(0, -1, 0, 7, 31, 9);
    region(0, -2, 0, 5);
    struct position_case_t {
        double x;
        uint16_t climate;
    };
    // Worked through: -64.0 / 64 floors to column -1, the last of region -1, giving 9; -64.5
    // floors to column -2, giving 7. -2048 is column -32, the first of region -1, and -2049 is
    // column -33, in region -2. Truncating toward zero would put -1.0 in column 0 of region 0,
    // which was never sent and reads 0.
    const position_case_t cases[] = {{-1.0, 9}, {-64.0, 9}, {-64.5, 7}, {-2048.0, 7}, {-2049.0, 5}, {0.0, 0}};
    for (const position_case_t &c : cases)
        EXPECT_EQ(client_network_climate_at(net.get(), 0, c.x, 3.0), c.climate) << c.x;
}

TEST_F(WeatherMirror, QueuesDropTheirOldestAndPollOldestFirst)
{
    // Nine events enter a queue that keeps eight, leaving 1 to 8. The first poll removes 1 to 3,
    // the second takes the remaining five although it offers room for eight.
    for (int i = 0; i < 9; i++)
        lightning(i);
    packet_weather_event_t out[8];
    ASSERT_EQ(client_network_weather_events_poll(net.get(), out, 3), 3u);
    EXPECT_EQ(out[0].x, 1) << "the ninth event dropped the first";
    EXPECT_EQ(out[2].x, 3);
    ASSERT_EQ(client_network_weather_events_poll(net.get(), out, 8), 5u);
    EXPECT_EQ(out[0].x, 4);
    EXPECT_EQ(out[4].x, 8);
    EXPECT_EQ(client_network_weather_events_poll(net.get(), out, 8), 0u);
    EXPECT_EQ(client_network_weather_events_poll(net.get(), nullptr, 8), 0u);

    // The action queue keeps 32, so of 40 actions the values 0 to 7 are dropped and 8 comes out
    // first.
    for (int i = 0; i < 40; i++) {
        packet_player_action_t action{};
        action.value = (uint16_t)i;
        feed(cl_player_action_handle, packet_player_action_write, action);
    }
    packet_player_action_t actions[64];
    ASSERT_EQ(client_network_player_actions_poll(net.get(), actions, 64), 32u);
    EXPECT_EQ(actions[0].value, 8);
    packet_sound_emit_t sound{};
    strcpy(sound.sound, "base:thunder");
    strcpy(sound.channel, "weather");
    feed(cl_sound_emit_handle, packet_sound_emit_write, sound);
    packet_sound_emit_t sounds[2];
    ASSERT_EQ(client_network_sound_emits_poll(net.get(), sounds, 2), 1u);
    EXPECT_STREQ(sounds[0].sound, "base:thunder");
    EXPECT_STREQ(sounds[0].channel, "weather");
}

TEST_F(WeatherMirror, WeatherNeedsBothTheRegionAndTheBlob)
{
    region(0, 0, 0, 3);
    // Starts at a nonzero value to show that a failed lookup still writes 0 to the output.
    uint16_t weather = 77;
    uint64_t start = 0, end = 0;
    EXPECT_FALSE(client_network_weather_at(net.get(), 0, 100.0, 100.0, &weather, &start, &end));
    EXPECT_EQ(weather, 0);
    int32_t site_x = 0, site_z = 0;
    // Position 100 lies in column 1 (100 / 64), so the blob covering column (1, 1) is the one the
    // lookup at (100, 100) needs.
    climate_weather_blob(0, 1, 1, &site_x, &site_z);
    packet_weather_state_t state{};
    state.site_x = site_x;
    state.site_z = site_z;
    state.vapour_band = PACKET_VAPOUR_BAND_NONE;
    // The region's climate is 3, so the lookup must pick the second entry by its first field and
    // return weather 6 from 30 to 40, not the first entry's values.
    state.count = 2;
    state.entries[0] = {2, 5, 10, 20};
    state.entries[1] = {3, 6, 30, 40};
    feed(cl_weather_state_handle, packet_weather_state_write, state);
    ASSERT_TRUE(client_network_weather_at(net.get(), 0, 100.0, 100.0, &weather, &start, &end));
    EXPECT_EQ(weather, 6);
    EXPECT_EQ(start, 30u);
    EXPECT_EQ(end, 40u);

    uint8_t band = 9;
    EXPECT_FALSE(client_network_vapour_band_get(net.get(), 0, site_x, site_z, &band));
    EXPECT_EQ(band, 255);
    // Set back to 9 because the previous call wrote 255: a known blob without a band overwrites
    // the output, an unknown site does not.
    band = 9;
    EXPECT_FALSE(client_network_vapour_band_get(net.get(), 0, site_x + 1000, site_z, &band));
    EXPECT_EQ(band, 9) << "no blob leaves the band alone";
    state.vapour_band = 2;
    // Sending the same site again updates the blob already held, so its band changes from none to
    // 2.
    feed(cl_weather_state_handle, packet_weather_state_write, state);
    EXPECT_TRUE(client_network_vapour_band_get(net.get(), 0, site_x, site_z, &band));
    EXPECT_EQ(band, 2);

    // More entries than a blob holds do not decode and change nothing.
    std::vector<uint8_t> bytes(4096);
    // Written field by field in wire order: dimension, site, band, entry count, then the entries.
    // All 65 entries are really present, so the refusal comes from the count and not from a short
    // payload. Band 1 differs from the stored 2, which would expose a partly applied packet.
    net_buffer_t buffer = net_buffer_writer(bytes.data(), bytes.size());
    net_buffer_write_u16(&buffer, 0);
    net_buffer_write_i32(&buffer, site_x);
    net_buffer_write_i32(&buffer, site_z);
    net_buffer_write_u8(&buffer, 1);
    net_buffer_write_u16(&buffer, 65);
    for (int i = 0; i < 65; i++) {
        net_buffer_write_u16(&buffer, 3);
        net_buffer_write_u16(&buffer, 1);
        net_buffer_write_u64(&buffer, 0);
        net_buffer_write_u64(&buffer, 0);
    }
    net_buffer_t reader = net_buffer_reader(bytes.data(), buffer.position);
    cl_weather_state_handle(net.get(), &reader);
    EXPECT_TRUE(client_network_vapour_band_get(net.get(), 0, site_x, site_z, &band));
    EXPECT_EQ(band, 2);
}

TEST_F(WeatherMirror, DimensionWindAndAtmosphereReachTheSharedTables)
{
    packet_wind_override_t wind{};
    wind.dimension = 2;
    // Only the speed flag is set, so the direction of 1.0 travels in the packet but must not count
    // as pinned.
    wind.flags = PACKET_WIND_SPEED_PINNED;
    wind.speed = 12.5f;
    wind.direction = 1.0f;
    feed(cl_wind_override_handle, packet_wind_override_write, wind);
    climate_wind_override_t got{};
    ASSERT_TRUE(climate_wind_override_get(2, &got));
    EXPECT_TRUE(got.speed_set);
    EXPECT_FLOAT_EQ(got.speed, 12.5f);
    EXPECT_FALSE(got.direction_set);

    packet_atmosphere_state_t atmosphere{3, 0.25f, 0.5f};
    feed(cl_atmosphere_state_handle, packet_atmosphere_state_write, atmosphere);
    climate_atmosphere_t air{};
    ASSERT_TRUE(climate_atmosphere_get(3, &air));
    EXPECT_FLOAT_EQ(air.pollution, 0.25f);
    EXPECT_FLOAT_EQ(air.greenhouse, 0.5f);

    // The cell size of 32 differs from the 64 that an unset dimension reports, so the check after
    // the reset can tell a cleared entry from a leftover one.
    packet_dimension_info_t info{};
    info.dimension = 4;
    info.empty_block = 12;
    info.weather_cell_size = 32;
    info.day_length = 1200;
    info.year_length = 8;
    strcpy(info.name, "base:moon");
    info.definition = (char *)"{\"gravity\":1.6}";
    feed(cl_dimension_info_handle, packet_dimension_info_write, info);
    EXPECT_EQ(dimension_empty_get(4), 12);
    EXPECT_EQ(climate_weather_blob_cells(4), 32u);
    EXPECT_EQ(dimension_cycle_day_length_get(4), 1200u);
    EXPECT_EQ(dimension_cycle_year_length_get(4), 8u);
    EXPECT_STREQ(dimension_key_get(4), "base:moon");

    // A new connection clears them again.
    thread_mutex_lock(&net->mutex);
    // Takes the lock as SetUp does. After it, the wind override of dimension 2 is gone and
    // dimension 4 is back to 64 cells, so settings from one server do not carry over to the next.
    cl_weather_mirror_reset_locked(net.get());
    thread_mutex_unlock(&net->mutex);
    EXPECT_FALSE(climate_wind_override_get(2, &got));
    EXPECT_EQ(climate_weather_blob_cells(4), 64u);
}
