// Weather, sound and world-state packets: random round trips, exact sizes,
// bytes pinned by hand and the malformed payloads the readers refuse.
#include "net/packets_world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/packet_bytes.h"

namespace {

TEST(PacketsWorld, EveryLayoutRoundTripsOverRandomValues)
{
    packet_rng_t rng(7);
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        // The packet carries 1024 two-byte cells, so it is built on the heap. It is reused as one
        // object per round, with the cells drawn after the dimension and the coordinates.
        auto cc = std::make_unique<packet_climate_cells_t>();
        memset(cc.get(), 0, sizeof *cc);
        cc->dimension = rng.u16();
        cc->x = rng.i32();
        cc->z = rng.i32();
        for (uint16_t &c : cc->cells)
            c = rng.u16();
        packet_expect_round_trip(packet_climate_cells_write, packet_climate_cells_read, *cc);

        packet_weather_state_t ws{};
        ws.dimension = rng.u16();
        ws.site_x = rng.i32();
        ws.site_z = rng.i32();
        ws.vapour_band = rng.u8();
        // The bound is the maximum plus one, so the counts can include both an empty list and a
        // full one of 64. Entries from count onward keep the zeros of the initialiser.
        ws.count = (uint16_t)rng.below(PACKET_WEATHER_ENTRIES_MAX + 1);
        for (int i = 0; i < ws.count; i++) {
            ws.entries[i].climate = rng.u16();
            ws.entries[i].weather = rng.u16();
            ws.entries[i].start_tick = rng.u64();
            ws.entries[i].next_change = rng.u64();
        }
        packet_expect_round_trip(packet_weather_state_write, packet_weather_state_read, ws);

        packet_weather_event_t we{};
        we.dimension = rng.u16();
        we.kind = rng.u8();
        we.x = rng.i32();
        we.y = rng.i32();
        we.z = rng.i32();
        we.red = rng.f32();
        we.green = rng.f32();
        we.blue = rng.f32();
        we.intensity = rng.f32();
        we.tick = rng.u64();
        packet_expect_round_trip(packet_weather_event_write, packet_weather_event_read, we);

        packet_wind_override_t wo{};
        wo.dimension = rng.u16();
        wo.flags = rng.u8();
        wo.speed = rng.f32();
        wo.direction = rng.f32();
        packet_expect_round_trip(packet_wind_override_write, packet_wind_override_read, wo);

        packet_atmosphere_state_t as{};
        as.dimension = rng.u16();
        as.pollution = rng.f32();
        as.greenhouse = rng.f32();
        packet_expect_round_trip(packet_atmosphere_state_write, packet_atmosphere_state_read, as);

        packet_sound_emit_t se{};
        se.dimension = rng.u16();
        se.x = rng.f64();
        se.y = rng.f64();
        se.z = rng.f64();
        // The writer clamps volume to 0..1 and raises negative distances to 0, so free random
        // floats would come back changed. These draws stay inside the accepted ranges: 750 gives a
        // volume of 0.75, and distances end at 9999.9.
        se.volume = (float)rng.below(1001) / 1000.0f;
        se.reference_distance = (float)rng.below(100000) / 10.0f;
        se.max_distance = (float)rng.below(100000) / 10.0f;
        rng.text(se.sound, sizeof se.sound);
        rng.text(se.channel, sizeof se.channel);
        packet_expect_round_trip(packet_sound_emit_write, packet_sound_emit_read, se);

        packet_player_impulse_t pi{};
        pi.x = rng.f32();
        pi.y = rng.f32();
        pi.z = rng.f32();
        packet_expect_round_trip(packet_player_impulse_write, packet_player_impulse_read, pi);

        packet_player_action_t pa{};
        pa.dimension = rng.u16();
        pa.kind = rng.u8();
        pa.x = rng.i32();
        pa.y = rng.i32();
        pa.z = rng.i32();
        pa.value = rng.u16();
        packet_expect_round_trip(packet_player_action_write, packet_player_action_read, pa);
    }
}

TEST(PacketsWorld, ClimateCellsAreTheirFieldsLong)
{
    auto cc = std::make_unique<packet_climate_cells_t>();
    memset(cc.get(), 0, sizeof *cc);
    cc->dimension = 1;
    // A negative coordinate checks the sign: -1 is sent as four 0xFF bytes, which the expected
    // prefix below shows between the dimension and z.
    cc->x = -1;
    cc->z = 2;
    cc->cells[0] = 0x0304;
    cc->cells[1023] = 0xBEEF;
    std::vector<uint8_t> bytes = packet_encode(packet_climate_cells_write, *cc);
    // u16 + 2 x i32 + 1024 x u16.
    ASSERT_EQ(bytes.size(), PACKET_CLIMATE_CELLS_SIZE);
    EXPECT_EQ((std::vector<uint8_t>(bytes.begin(), bytes.begin() + 12)),
              (std::vector<uint8_t>{1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 4, 3}));
    // The cells start after 10 bytes, so the last one, index 1023, lies at 10 + 2 * 1023 = 2056.
    // Its value 0xBEEF appears low byte first.
    EXPECT_EQ(bytes[2056], 0xEF);
    EXPECT_EQ(bytes[2057], 0xBE);
}

// The other world layouts, written out by hand with a distinct value in every
// field, so that fields swapped alike in the writer and the reader show.
TEST(PacketsWorld, LayoutsMatchHandWrittenBytes)
{
    struct case_t {
        const char *name;
        std::vector<uint8_t> got;
        std::vector<uint8_t> want;
    };
    // The tick has eight different bytes, so a wrong byte order or two swapped halves show in the
    // comparison. The negative y does the same for the sign of the coordinates.
    packet_weather_event_t we = {2, 0, 10, -20, 30, 0.85f, 0.9f, 1.0f, 2.5f, 0x0102030405060708ull};
    // The expected row spells this flag as the number 2, so renumbering the constant fails here
    // even if writer and reader still agree with each other.
    packet_wind_override_t wo = {1, PACKET_WIND_DIRECTION_PINNED, 7.5f, 1.25f};
    packet_atmosphere_state_t at = {3, 0.5f, 2.0f};
    packet_sound_emit_t se{};
    se.dimension = 4, se.x = 1.5, se.y = -2.5, se.z = 3.5, se.volume = 0.75f, se.reference_distance = 2.0f;
    se.max_distance = 32.0f;
    strcpy(se.sound, "base:sounds/thunder");
    strcpy(se.channel, "weather");
    packet_player_impulse_t pi = {0.5f, 9.0f, -0.25f};
    const case_t cases[] = {
        {"weather event", packet_encode(packet_weather_event_write, we),
         bytes_t().u16(2).u8(0).i32(10).i32(-20).i32(30).f32(0.85f).f32(0.9f).f32(1.0f).f32(2.5f)
             .u64(0x0102030405060708ull).v},
        {"wind override", packet_encode(packet_wind_override_write, wo), bytes_t().u16(1).u8(2).f32(7.5f).f32(1.25f).v},
        {"atmosphere state", packet_encode(packet_atmosphere_state_write, at), bytes_t().u16(3).f32(0.5f).f32(2.0f).v},
        {"sound emit", packet_encode(packet_sound_emit_write, se),
         bytes_t().u16(4).f64(1.5).f64(-2.5).f64(3.5).f32(0.75f).f32(2.0f).f32(32.0f).str("base:sounds/thunder")
             .str("weather").v},
        {"player impulse", packet_encode(packet_player_impulse_write, pi), bytes_t().f32(0.5f).f32(9.0f).f32(-0.25f).v},
    };
    for (const case_t &c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(PacketsWorld, WeatherStateHoldsAtMost64Entries)
{
    packet_weather_state_t ws{};
    ws.count = 64;
    std::vector<uint8_t> bytes = packet_encode(packet_weather_state_write, ws);
    // The header is 2 + 4 + 4 + 1 + 2 = 13 bytes and an entry 2 + 2 + 8 + 8 = 20, so a full packet
    // has 1293 bytes.
    EXPECT_EQ(bytes.size(), 13u + 64u * 20u);
    ws.count = 65;
    // 65 entries would need 13 + 1300 = 1313 bytes. The 4096-byte buffer has room for them, so the
    // writer's refusal comes from the count and not from lack of space.
    std::vector<uint8_t> mem(4096);
    net_buffer_t w = net_buffer_writer(mem.data(), mem.size());
    EXPECT_FALSE(packet_weather_state_write(&w, &ws));
    bytes_t b65;
    // All 65 announced entries are really present as zeros, so the reader cannot refuse this for
    // being short. The struct still holds count 65 from the write above, which makes the zero
    // checked afterwards the reader's doing.
    b65.u16(0).i32(0).i32(0).u8(255).u16(65).zeros(65 * 20);
    EXPECT_FALSE(packet_decode(packet_weather_state_read, b65.v, &ws));
    EXPECT_EQ(ws.count, 0);

    // A clear climate with nothing scheduled, written out by hand.
    packet_weather_state_t one{};
    one.dimension = 2;
    one.site_x = 3;
    one.site_z = -4;
    one.vapour_band = PACKET_VAPOUR_BAND_NONE;
    one.count = 1;
    one.entries[0] = {5, 0, 1000, PACKET_WEATHER_NO_CHANGE};
    bytes_t expect;
    // The two special values are pinned as bytes: no vapour band is 255, and no scheduled change
    // is eight 0xFF bytes, a u64 with all bits set.
    expect.u16(2).i32(3).i32(-4).u8(255).u16(1).u16(5).u16(0).u64(1000).raw(std::string(8, '\xFF'));
    EXPECT_EQ(packet_encode(packet_weather_state_write, one), expect.v);
}

TEST(PacketsWorld, SoundEmitClampsOnWriteAndBoundsItsNames)
{
    packet_sound_emit_t se{};
    // These values lie outside the ranges on purpose: volume 3 must arrive as 1, and the distances
    // -1 and -5 as 0. The write itself succeeds; out-of-range numbers are corrected, not refused.
    // The lower end of the volume follows with -0.5.
    se.volume = 3.0f;
    se.reference_distance = -1.0f;
    se.max_distance = -5.0f;
    strcpy(se.sound, "base:sounds/thunder");
    std::vector<uint8_t> bytes = packet_encode(packet_sound_emit_write, se);
    packet_sound_emit_t out;
    ASSERT_TRUE(packet_decode(packet_sound_emit_read, bytes, &out));
    EXPECT_EQ(out.volume, 1.0f);
    EXPECT_EQ(out.reference_distance, 0.0f);
    EXPECT_EQ(out.max_distance, 0.0f);
    se.volume = -0.5f;
    ASSERT_TRUE(packet_decode(packet_sound_emit_read, packet_encode(packet_sound_emit_write, se), &out));
    EXPECT_EQ(out.volume, 0.0f);
    // Not a number is no volume or distance at all: it goes out as 0.
    se.volume = std::nanf("");
    // A NaN compares false with both limits, so a clamp made of two plain comparisons would let it
    // through. These values hold the writer to handling it separately.
    se.reference_distance = std::nanf("");
    se.max_distance = std::nanf("");
    ASSERT_TRUE(packet_decode(packet_sound_emit_read, packet_encode(packet_sound_emit_write, se), &out));
    EXPECT_EQ(out.volume, 0.0f);
    EXPECT_EQ(out.reference_distance, 0.0f);
    EXPECT_EQ(out.max_distance, 0.0f);

    // Builds a payload whose numbers are valid and whose two strings vary, so that the outcome of
    // a row depends on the length of its id or channel.
    auto sound = [](const std::string &id, const std::string &channel) {
        bytes_t b;
        b.u16(0).f64(0).f64(0).f64(0).f32(1).f32(1).f32(16).str(id).str(channel);
        return b.v;
    };
    struct case_t {
        const char *what;
        std::vector<uint8_t> payload;
        bool ok;
    };
    // The channel takes 31 bytes and the sound id fewer than 128. Unlike chat names, which are
    // cut, longer strings are refused here. An empty channel is accepted.
    const case_t cases[] = {
        {"channel of 40 bytes", sound("a", std::string(40, 'c')), false},
        {"channel of 31 bytes", sound("a", std::string(31, 'c')), true},
        {"channel of 32 bytes", sound("a", std::string(32, 'c')), false},
        {"empty channel", sound("a", ""), true},
        {"sound id of 128 bytes", sound(std::string(128, 's'), ""), false},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(packet_decode(packet_sound_emit_read, c.payload, &out), c.ok);
    }
}

TEST(PacketsWorld, WindOverrideWithoutFlagsIsNoOverride)
{
    bytes_t b;
    b.u16(1).u8(0).f32(0).f32(0);
    packet_wind_override_t wo;
    ASSERT_TRUE(packet_decode(packet_wind_override_read, b.v, &wo));
    // Both pin bits are tested with one mask: a packet that sets neither pins neither speed nor
    // direction, and it is still decoded successfully.
    EXPECT_EQ(wo.flags & (PACKET_WIND_SPEED_PINNED | PACKET_WIND_DIRECTION_PINNED), 0);
    // The action takes 2 + 1 + 3 * 4 + 2 = 17 bytes. The kind is pinned as 3, y = -2 is sent as FE
    // FF FF FF, and the value 0x0A0B as 0B 0A.
    packet_player_action_t pa = {3, PACKET_PLAYER_ACTION_PICKED_UP, 1, -2, 3, 0x0A0B};
    EXPECT_EQ(packet_encode(packet_player_action_write, pa),
              (std::vector<uint8_t>{3, 0, 3, 1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0, 0x0B, 0x0A}));
}

} // namespace
