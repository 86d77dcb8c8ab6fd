// The weather service on a real world: seeded schedules that repeat across
// runs, the roll's rules, forcing, eviction, and what clients are sent.
#include "server/world/weather_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "content/climates.h"
#include "engine/intern.h"
#include "engine/json.h"
#include "content/blocks.h"
#include "engine/platform.h"
#include "net/net_buffer.h"
#include "net/packet_types.h"
#include "net/packets_world.h"
#include "server/program/server_network.h"
#include "server/world/wx_internal.h"
#include "tests/server/world/ws_fixture.h"
#include "tests/support/log_capture.h"
#include "world/climate.h"

namespace {

// Runs the weather service on the shared fixture's world and catches what it sends in place of the
// network. SetUp installs k_ops, whose functions append to g_sent and answer from g_players, then
// starts the world and after it the weather service; TearDown undoes this in reverse. Tests place
// players, move time on by passing chosen ticks to weather_service_tick, and count or decode the
// recorded packets. Further tests roll schedules directly from a hand-made climate, without
// players or packets.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

struct wsent_t {
    std::string to; // empty: everybody
    uint16_t type;
    std::vector<uint8_t> bytes;
};

// Guards g_sent and g_players. It is not recursive, so a test must not hold it while calling the
// service, whose sends lock it again.
std::mutex g_mutex;
std::vector<wsent_t> g_sent;
std::vector<server_player_info_t> g_players;

bool _send(server_network_t *, const uint8_t *uuid, uint16_t type, const void *p, size_t n)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sent.push_back(wsent_t{std::string((const char *)uuid, 16), type,
                             std::vector<uint8_t>((const uint8_t *)p, (const uint8_t *)p + n)});
    return true;
}
void _broadcast(server_network_t *, uint16_t type, const void *p, size_t n)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sent.push_back(wsent_t{"", type, std::vector<uint8_t>((const uint8_t *)p, (const uint8_t *)p + n)});
}
// Drops the dimension and records an ordinary broadcast, so count(type, 0) covers both kinds.
void _broadcast_dim(server_network_t *, uint16_t, uint16_t type, const void *p, size_t n)
{
    _broadcast(nullptr, type, p, n);
}
// Hands the caller its own heap copy, so that a test can move players without changing an array
// already given out. With no players it gives null and 0.
uint64_t _players(server_network_t *, server_player_info_t **out)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    *out = nullptr;
    if (g_players.empty())
        return 0;
    *out = (server_player_info_t *)mem_calloc(g_players.size(), sizeof(server_player_info_t));
    memcpy(*out, g_players.data(), g_players.size() * sizeof(server_player_info_t));
    return g_players.size();
}
const weather_net_ops_t k_ops = {_send, _broadcast, _broadcast_dim, _players};

class Weather : public ws_test::fixture_t {
protected:
    void SetUp() override
    {
        fixture_t::SetUp();
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_sent.clear();
            g_players.clear();
        }
        // Comes before weather_service_init, so that whatever the service sends from its start on
        // is recorded.
        weather_service_net_ops_set(&k_ops);
        ASSERT_TRUE(start());
        ASSERT_TRUE(weather_service_init(network));
    }
    void TearDown() override
    {
        // The weather service goes first, while the world it runs on and the operations it sends
        // through are still in place.
        weather_service_shutdown();
        weather_service_net_ops_set(nullptr);
        fixture_t::TearDown();
    }
    // Moves the player with this id or adds a new one. All 16 bytes of the uuid are the id, which
    // is what count() compares with, so id 0 must not be used: there it means the broadcasts.
    void player(uint8_t id, double x, double z, uint16_t dim = 0)
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (auto &p : g_players)
            if (p.uuid[0] == id) {
                p.x = x, p.z = z, p.dimension = dim;
                return;
            }
        server_player_info_t p{};
        memset(p.uuid, id, 16);
        p.x = x, p.z = z, p.dimension = dim;
        g_players.push_back(p);
    }
    // to 0: the broadcasts.
    size_t count(uint16_t type, uint8_t to)
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        size_t n = 0;
        for (const auto &s : g_sent)
            n += s.type == type && s.to == (to ? std::string(16, (char)to) : std::string());
        return n;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_sent.clear();
    }
};

TEST_F(Weather, JoiningPlayerGetsClimateCellsWeatherWindAndAtmosphere)
{
    player(1, 10, 10);
    weather_service_tick(20);
    EXPECT_EQ(count(PACKET_CLIMATE_CELLS, 1), 9u);
    EXPECT_GE(count(PACKET_WEATHER_STATE, 1), 1u);
    EXPECT_EQ(count(PACKET_WIND_OVERRIDE, 1), 1u);
    EXPECT_EQ(count(PACKET_ATMOSPHERE_STATE, 1), 1u);
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto &s : g_sent)
        if (s.type == PACKET_CLIMATE_CELLS) {
            EXPECT_EQ(s.bytes.size(), (size_t)PACKET_CLIMATE_CELLS_SIZE);
        }
}

TEST_F(Weather, StayingPlayerGetsNoMoreAndCrossingARegionResyncs)
{
    player(1, 10, 10);
    weather_service_tick(20);
    clear();
    // Still in the same region as (10, 10), so the update at 40 has nothing new to send to this
    // player.
    player(1, 20, 30);
    weather_service_tick(40);
    weather_service_tick(41); // not a weather update
    EXPECT_EQ(count(PACKET_CLIMATE_CELLS, 1), 0u);
    EXPECT_EQ(count(PACKET_WEATHER_STATE, 1), 0u);
    // Regions round down, so x = -10 belongs to region -1 and not to 0, and this short step
    // crosses a border.
    player(1, -10, 10); // region -1
    weather_service_tick(60);
    EXPECT_EQ(count(PACKET_CLIMATE_CELLS, 1), 9u);
    EXPECT_GE(count(PACKET_WEATHER_STATE, 1), 1u);
    EXPECT_EQ(count(PACKET_WIND_OVERRIDE, 1), 1u);
}

TEST_F(Weather, ReadyNoticeResyncsAndSeventeenthIsDropped)
{
    player(1, 10, 10);
    weather_service_tick(20);
    clear();
    weather_service_client_ready(ws_test::uuid_of(1).data());
    weather_service_tick(40);
    EXPECT_EQ(count(PACKET_CLIMATE_CELLS, 1), 9u);
    // The earlier notice was used up by the tick at 40, so these start with an empty queue. No
    // tick runs between them: sixteen fill it and the last one logs the single warning.
    std::string log = log_during([] {
        for (int i = 0; i < 17; i++)
            weather_service_client_ready(ws_test::uuid_of((uint8_t)(100 + i)).data());
    });
    EXPECT_EQ(count_of(log, "Ready queue full"), 1u);
}

// Offers room for 200 entries and cuts the vector to the number that the service reports.
std::vector<weather_forecast_t> forecast_of(double x, double z, uint64_t tick)
{
    std::vector<weather_forecast_t> out(200);
    out.resize(weather_service_forecast(0, x, z, tick, out.data(), out.size()));
    return out;
}

TEST_F(Weather, SameSeedRollsByteIdenticalSchedulesAcrossRuns)
{
    std::vector<std::vector<weather_forecast_t>> runs;
    for (int run = 0; run < 2; run++) {
        // The second run restarts both services, so its schedules are rolled anew from the seed
        // and not read back from the first run's blobs.
        if (run) {
            weather_service_shutdown();
            world_service_shutdown();
            ASSERT_TRUE(start());
            ASSERT_TRUE(weather_service_init(network));
        }
        std::vector<weather_forecast_t> all;
        for (double x : {0.0, 5000.0, -9000.0})
            for (uint64_t tick : {0ull, 200000ull}) {
                auto f = forecast_of(x, x / 2, tick);
                all.insert(all.end(), f.begin(), f.end());
            }
        runs.push_back(all);
    }
    ASSERT_FALSE(runs[0].empty());
    ASSERT_EQ(runs[0].size(), runs[1].size());
    // Compares raw bytes, padding included, so the entries must be fully initialised and not just
    // equal field by field.
    EXPECT_EQ(memcmp(runs[0].data(), runs[1].data(), runs[0].size() * sizeof(weather_forecast_t)), 0);
}

TEST_F(Weather, ForcingClearHoldsUntilItEndsAndAutoReleases)
{
    weather_service_tick(20);
    ASSERT_TRUE(weather_service_force(0, 100, 100, "clear", 400, 0));
    // Starts at a value that is not the answer, so the 0 for clear weather must have been written
    // by the call.
    int16_t id = 7;
    uint64_t start = 0, end = 0;
    EXPECT_TRUE(weather_service_current(0, 100, 100, &id, &start, &end));
    EXPECT_EQ(id, 0);
    EXPECT_EQ(start, 20u);
    EXPECT_EQ(end, 420u);
    // A second forcing replaces the first at once, although that one would have held until tick 20
    // + 400 = 420.
    ASSERT_TRUE(weather_service_force(0, 100, 100, "base:weather/rain", 100, 0));
    EXPECT_TRUE(weather_service_current(0, 100, 100, &id, nullptr, nullptr));
    EXPECT_EQ(id, (int16_t)weather_id_get("base:weather/rain"));
    clear();
    // "auto" ends the forcing and tells the clients straight away, without waiting for a tick.
    ASSERT_TRUE(weather_service_force(0, 100, 100, "auto", 0, 0));
    EXPECT_EQ(count(PACKET_WEATHER_STATE, 0), 1u);
    EXPECT_FALSE(weather_service_force(0, 100, 100, "base:weather/nonsense", 0, 0));
}

TEST_F(Weather, ForceWithRadiusZeroTouchesExactlyOneBlob)
{
    // The number of blobs is read from the log line; the radius of 20000 below must reach more
    // than one.
    std::string log = log_during([] { EXPECT_TRUE(weather_service_force(0, 0, 0, "clear", 100, 0)); });
    EXPECT_NE(log.find("over 1 blob(s)"), std::string::npos) << log;
    log = log_during([] { EXPECT_TRUE(weather_service_force(0, 0, 0, "clear", 100, 20000)); });
    EXPECT_EQ(log.find("over 1 blob(s)"), std::string::npos) << log;
}

TEST_F(Weather, UntouchedBlobIsEvictedButAForcedOneStays)
{
    ASSERT_TRUE(weather_service_force(0, 0, 0, "clear", 100000, 0));
    std::vector<weather_forecast_t> f(8);
    // Called for its side effect: asking for a forecast creates the far blob and marks it as used
    // at tick 20.
    weather_service_forecast(0, 9000, 9000, 20, f.data(), f.size()); // touched at 20
    ASSERT_EQ(g_wx.blobs.size(), 2u);
    // At 6000 the far blob has been idle for 5980 ticks and stays; at 6040 it is 6020 ticks and
    // the blob goes. The forced one, just as idle, is kept because its forcing runs on.
    weather_service_tick(6000);
    EXPECT_EQ(g_wx.blobs.size(), 2u);
    weather_service_tick(6040);
    EXPECT_EQ(g_wx.blobs.size(), 1u);
    EXPECT_TRUE(g_wx.blobs[0].forced_active);
}

TEST_F(Weather, WeatherStateWithoutSpellOrLaterEntryEndsAtMaxTick)
{
    // The wx_ functions work on the shared state directly, so the test takes the service's lock
    // itself, as well as for emptying the schedules.
    thread_mutex_lock(&g_wx.lock);
    weather_blob_t *blob = wx_blob_at_site(0, 0, 0, 20);
    ASSERT_NE(blob, nullptr);
    for (uint64_t i = 0; i < blob->schedule_count; i++)
        blob->schedules[i].count = 0;
    wx_weather_state_send(blob, 20, nullptr);
    thread_mutex_unlock(&g_wx.lock);
    // Sending only queues the packet; the flush, made after the lock is given up, passes it to the
    // recording operations.
    wx_outbox_flush();
    std::lock_guard<std::mutex> lock(g_mutex);
    ASSERT_EQ(g_sent.size(), 1u);
    packet_weather_state_t packet{};
    net_buffer_t buffer = net_buffer_reader(g_sent[0].bytes.data(), g_sent[0].bytes.size());
    ASSERT_TRUE(packet_weather_state_read(&buffer, &packet));
    ASSERT_GE(packet.count, 1u);
    EXPECT_EQ(packet.entries[0].weather, 0);
    EXPECT_EQ(packet.entries[0].start_tick, 20u);
    EXPECT_EQ(packet.entries[0].next_change, PACKET_WEATHER_NO_CHANGE);
    EXPECT_EQ(packet.vapour_band, PACKET_VAPOUR_BAND_NONE);
}

TEST_F(Weather, AtmosphereChangeIsBroadcastFromOneHundredth)
{
    climate_atmosphere_t a{0.005f, 0.0f};
    climate_atmosphere_set(0, &a);
    weather_service_tick(20);
    EXPECT_EQ(count(PACKET_ATMOSPHERE_STATE, 0), 0u);
    // Only 0.0051 above the value before, but 0.0101 above the last one broadcast. Comparing with
    // what was sent keeps a slow drift from going unreported for good.
    a.pollution = 0.0101f;
    climate_atmosphere_set(0, &a);
    weather_service_tick(40);
    EXPECT_EQ(count(PACKET_ATMOSPHERE_STATE, 0), 1u);
    // The atmosphere is kept outside the weather service, so it is reset here for the tests that
    // follow.
    climate_atmosphere_set(0, nullptr);
}

TEST_F(Weather, WindOverrideIsBroadcastWithItsFlags)
{
    // Pins the speed but not the direction, so the first packet carries the speed flag alone and
    // the second, from the release, carries none.
    climate_wind_override_t wind{true, 9.0f, false, 0.0f};
    weather_service_wind_override(0, &wind);
    float speed = 0, direction = 0;
    EXPECT_TRUE(weather_service_wind_at(0, 0, 0, &speed, &direction));
    EXPECT_EQ(speed, 9.0f);
    weather_service_wind_override(0, nullptr);
    std::lock_guard<std::mutex> lock(g_mutex);
    ASSERT_EQ(g_sent.size(), 2u);
    packet_wind_override_t packet{};
    net_buffer_t buffer = net_buffer_reader(g_sent[0].bytes.data(), g_sent[0].bytes.size());
    ASSERT_TRUE(packet_wind_override_read(&buffer, &packet));
    EXPECT_EQ(packet.flags, PACKET_WIND_SPEED_PINNED);
    buffer = net_buffer_reader(g_sent[1].bytes.data(), g_sent[1].bytes.size());
    ASSERT_TRUE(packet_wind_override_read(&buffer, &packet));
    EXPECT_EQ(packet.flags, 0);
}

TEST_F(Weather, FieldOfForcedRainCarriesWaterAndItsEvaporation)
{
    weather_service_tick(20);
    weather_field_t field{};
    ASSERT_TRUE(weather_service_force(0, 0, 0, "base:weather/rain", 1000, 0));
    weather_service_field(0, 0, 0, &field);
    EXPECT_EQ(field.block, blocks_id_get("base:water"));
    EXPECT_EQ(field.liquid, 1);
    EXPECT_FLOAT_EQ(field.rate, 0.005f);
    EXPECT_GT(field.wind, 0.0f);
    ASSERT_TRUE(weather_service_force(0, 0, 0, "clear", 1000, 0));
    // The same struct is filled again, so the service must overwrite the water left from the rain
    // with 0.
    weather_service_field(0, 0, 0, &field);
    EXPECT_EQ(field.block, 0);
}

// The field's season part follows the season through a year, whether the
// tick is met for the first time or again, as the season record gives it.
TEST_F(Weather, FieldFollowsTheSeasonAcrossAYear)
{
    const world_dimension_t *def = wx_dimension(0);
    ASSERT_NE(def, nullptr);
    const uint64_t season_ticks = 192000; // 32 days of 24000 ticks, four seasons
    weather_service_tick(20);
    // Lasts beyond the final tick, 20 + 4 * 192000 + 1000 = 769020, so that weather adds nothing
    // to the field and only the season changes it.
    ASSERT_TRUE(weather_service_force(0, 0, 0, "clear", 10000000, 0));
    std::vector<float> seen;
    // Five steps over four seasons: the last one is back in the first season a year later, which
    // is why seen[4] must equal seen[0].
    for (uint64_t k = 0; k <= 4; k++) {
        const uint64_t tick = 20 + k * season_ticks + 1000;
        weather_service_tick(tick);
        int16_t id = -1;
        ASSERT_TRUE(weather_service_current(0, 0, 0, &id, nullptr, nullptr));
        ASSERT_LE(id, 0) << "forced clear at tick " << tick;
        dimension_season_info_t season{};
        ASSERT_TRUE(dimension_season_info_get(def, tick, nullptr, &season, nullptr));
        for (int again = 0; again < 2; again++) {
            weather_field_t field{};
            weather_service_field(0, 0, 0, &field);
            EXPECT_EQ(field.evaporation, season.evaporation) << "tick " << tick << " call " << again;
            // Under a clear sky the expected wind is 2 plus the season's share, passed through the
            // climate's own wind function.
            EXPECT_EQ(field.wind, climate_wind_speed_at(0, 2.0f + season.wind)) << "tick " << tick << " call " << again;
        }
        seen.push_back(season.evaporation);
    }
    // The shipped seasons differ in evaporation, so a stale season shows.
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_NE(seen[1], seen[3]);
    EXPECT_EQ(seen[0], seen[4]);
}

// The roll itself, over a hand-made climate in a dimension without seasons.
struct roll_case_t {
    climate_weather_event_t event{};
    climate_def_t climate{};
    world_dimension_t dimension{};
    // Humidity and pollution are left wide open, so temperature_min alone decides whether the
    // event is eligible, and `clear` is weighed against the event's weight of 1.
    roll_case_t(float clear, float temperature_min, const char *weather = "base:weather/rain")
    {
        event.weather = intern_get(weather);
        event.weight = 1.0f;
        event.temperature_min = temperature_min;
        event.temperature_max = 1e30f;
        event.humidity_min = event.pollution_min = -1e30f;
        event.humidity_max = event.pollution_max = 1e30f;
        climate.id = "test:climates/one";
        climate.clear_weight = clear;
        // Points into this same object. A copy would still refer to the first one's event, so each
        // test builds its case in place.
        climate.events = &event;
        climate.event_count = 1;
    }
    // The seed has a fixed default, so a roll gives the same result each time unless a test passes
    // its own.
    weather_schedule_t roll(uint64_t start, uint64_t end, uint64_t seed = 42)
    {
        weather_roll_input_t in{};
        in.definition = &dimension;
        in.climate = &climate;
        in.window_start = start;
        in.window_end = end;
        in.vapour_band = 255;
        in.seed = seed;
        weather_schedule_t out{};
        weather_schedule_roll(&in, &out);
        return out;
    }
};

TEST_F(Weather, ClearWeightZeroChoosesTheEventAtEverySlot)
{
    roll_case_t c(0.0f, -1e30f);
    const weather_def_t *rain = weather_def_get("base:weather/rain");
    weather_schedule_t s = c.roll(1000, 400000);
    ASSERT_GT(s.count, 3u);
    // The first spell begins at the window's start, with no gap before it; gaps of 600 to 3000
    // ticks come between spells.
    EXPECT_EQ(s.entries[0].start, 1000u);
    for (uint64_t i = 0; i < s.count; i++) {
        const uint64_t d = s.entries[i].end - s.entries[i].start;
        EXPECT_GE(d, rain->duration_min);
        EXPECT_LE(d, rain->duration_max);
        // Only starts are held to the window; where the last spell ends is not checked against it.
        EXPECT_LT(s.entries[i].start, 400000u);
        if (i > 0) {
            const uint64_t gap = s.entries[i].start - s.entries[i - 1].end;
            EXPECT_GE(gap, 600u);
            EXPECT_LE(gap, 3000u);
        }
    }
}

TEST_F(Weather, NoEligibleEventLeavesGapsAndNoEntries)
{
    // With a clear weight of 0 as well, nothing is left to choose from, and the roll must not fall
    // back on its only event.
    roll_case_t c(0.0f, 1e20f); // no temperature is that hot
    EXPECT_EQ(c.roll(0, 1000000).count, 0u);
}

TEST_F(Weather, ScheduleNeverHoldsMoreThanSixtyFourEntries)
{
    roll_case_t c(0.0f, -1e30f);
    // Sixty-four entries would have to take over 1.5 million ticks each to fill this window, so it
    // is the limit that stops the roll.
    weather_schedule_t s = c.roll(0, 100000000);
    EXPECT_EQ(s.count, (uint64_t)WEATHER_ENTRIES_MAX);
}

TEST_F(Weather, SeedsDifferBySiteAndClimate)
{
    const uint64_t a = weather_schedule_seed(0, 1, 2, 3, 4, "x");
    EXPECT_EQ(a, weather_schedule_seed(0, 1, 2, 3, 4, "x"));
    EXPECT_NE(a, weather_schedule_seed(0, -1, 2, 3, 4, "x"));
    EXPECT_NE(a, weather_schedule_seed(0, 1, 2, 3, 4, "y"));
    roll_case_t c(1.0f, -1e30f);
    weather_schedule_t s1 = c.roll(0, 1000000, a), s2 = c.roll(0, 1000000, a);
    // roll() starts from a zeroed schedule, so the unused entries behind `count` compare equal
    // too.
    EXPECT_EQ(memcmp(&s1, &s2, sizeof(s1)), 0);
}

TEST_F(Weather, StrikeWithIntensityZeroIsSentWithOne)
{
    weather_service_tick(20);
    ASSERT_TRUE(weather_service_strike(0, 10.7, 70.2, -3.5, nullptr, 0.0f));
    std::lock_guard<std::mutex> lock(g_mutex);
    ASSERT_EQ(g_sent.size(), 1u);
    packet_weather_event_t event{};
    net_buffer_t buffer = net_buffer_reader(g_sent[0].bytes.data(), g_sent[0].bytes.size());
    ASSERT_TRUE(packet_weather_event_read(&buffer, &event));
    EXPECT_EQ(event.intensity, 1.0f);
    EXPECT_EQ(event.x, 10);
    EXPECT_EQ(event.y, 70);
    // Block coordinates round down: -3.5 becomes -4, where cutting off the fraction would give -3.
    EXPECT_EQ(event.z, -4);
    EXPECT_EQ(event.red, 0.85f);
    EXPECT_EQ(event.tick, 20u);
}

TEST_F(Weather, ThunderstormStrikesThreeTimesNearItsPlayerEachUpdate)
{
    // A chance of 1 takes luck out of the test: each update must give exactly three strikes,
    // wherever they land.
    dir.write("extra/test/weather/storm.json", R"({"duration": {"min": 100, "max": 100},
        "effects": [{"type": "lightning", "chance": 1, "strikes": 3, "intensity": 2}]})");
    ASSERT_TRUE(assets_folder_load(dir.file("extra").c_str()));
    events_flush();
    ASSERT_NE(weather_id_get("test:weather/storm"), 0);
    player(1, 500, 500);
    weather_service_tick(20);
    ASSERT_TRUE(weather_service_force(0, 500, 500, "test:weather/storm", 10000, 0));
    // Drops the packets from joining and forcing, so that only the update at 40 is examined.
    clear();
    weather_service_tick(40);
    std::lock_guard<std::mutex> lock(g_mutex);
    int near = 0;
    for (const auto &s : g_sent) {
        if (s.type != PACKET_WEATHER_EVENT)
            continue;
        packet_weather_event_t event{};
        net_buffer_t buffer = net_buffer_reader(s.bytes.data(), s.bytes.size());
        ASSERT_TRUE(packet_weather_event_read(&buffer, &event));
        EXPECT_EQ(event.intensity, 2.0f);
        // Counts a strike only when it is within 32 blocks of the player on both axes, so one that
        // lands farther off leaves the total short of 3.
        near += std::abs(event.x - 500) <= 32 && std::abs(event.z - 500) <= 32;
    }
    EXPECT_EQ(near, 3);
}

TEST_F(Weather, SpellLengthsFollowTheDefinitionsDuration)
{
    dir.write("extra/test/weather/endless.json", R"({"effects": []})");
    dir.write("extra/test/weather/short.json", R"({"duration": {"min": 0, "max": 100}})");
    ASSERT_TRUE(assets_folder_load(dir.file("extra").c_str()));
    events_flush();
    struct {
        // Without a duration, a spell lasts exactly 6000 ticks. A minimum of 0 is raised to 1, so
        // that no spell is empty.
        const char *weather;
        uint64_t lo, hi;
    } cases[] = {{"test:weather/endless", 6000, 6000}, {"test:weather/short", 1, 100}};
    for (const auto &c : cases) {
        ASSERT_NE(weather_id_get(c.weather), 0) << c.weather;
        roll_case_t roll(0.0f, -1e30f, c.weather);
        weather_schedule_t s = roll.roll(0, 200000);
        ASSERT_GT(s.count, 0u) << c.weather;
        for (uint64_t i = 0; i < s.count; i++) {
            EXPECT_GE(s.entries[i].end - s.entries[i].start, c.lo) << c.weather;
            EXPECT_LE(s.entries[i].end - s.entries[i].start, c.hi) << c.weather;
        }
    }
}

} // namespace
