// Connection packets: random round trips, bytes pinned by hand, and the
// malformed payloads each reader must refuse (without allocating for counts
// the payload cannot hold).
#include "net/packets_conn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/packet_bytes.h"

namespace {

// Passes connection records through their writers and readers and holds the outcome against the
// input and against bytes laid out by hand. Records without heap data also go through random round
// trips, repeated kRounds times. For those with arrays or long text, the tests follow ownership: a
// successful _read_alloc call hands out memory that the matching _free call releases, and a
// refused payload must leave the pointers null, so there is nothing to release. A count has to fit
// the bytes left in the payload, and a writer refuses a count with no array behind it.
const int kRounds = 40;

// No number is narrowed to a smaller range here, because none of these records has a numeric field
// its reader would alter or refuse. Two fields swapped alike in writer and reader would pass,
// which is why the layouts are also spelled out byte by byte below.
TEST(PacketsConn, FixedLayoutsRoundTripOverRandomValues)
{
    packet_rng_t rng(1);
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE(round);
        packet_handshake_request_t hq{};
        hq.protocol_version = rng.u32();
        rng.bytes(hq.client_id, 16);
        rng.text(hq.name, sizeof hq.name);
        rng.text(hq.password, sizeof hq.password);
        packet_expect_round_trip(packet_handshake_request_write, packet_handshake_request_read, hq);

        packet_handshake_response_t hr{};
        hr.status = rng.u8();
        rng.bytes(hr.player_id, 16);
        rng.bytes(hr.world_id, 16);
        hr.spawn_x = rng.f64();
        hr.spawn_y = rng.f64();
        hr.spawn_z = rng.f64();
        hr.spawn_dimension = rng.u16();
        hr.tick_rate = rng.u32();
        hr.world_tick = rng.u64();
        hr.session_token = rng.u32();
        packet_expect_round_trip(packet_handshake_response_write, packet_handshake_response_read, hr);

        packet_server_status_t ss{};
        ss.phase = rng.u8();
        ss.step = rng.u16();
        ss.steps = rng.u16();
        ss.progress = rng.f32();
        rng.text(ss.text, sizeof ss.text);
        ss.asset_set_key = rng.u64();
        packet_expect_round_trip(packet_server_status_write, packet_server_status_read, ss);

        packet_chunk_request_t cr{};
        cr.dimension = rng.u16();
        cr.x = rng.i32();
        cr.y = rng.i32();
        cr.z = rng.i32();
        packet_expect_round_trip(packet_chunk_request_write, packet_chunk_request_read, cr);

        packet_chunk_data_header_t ch{};
        ch.dimension = rng.u16();
        ch.x = rng.i32();
        ch.y = rng.i32();
        ch.z = rng.i32();
        ch.raw_size = rng.u32();
        packet_expect_round_trip(packet_chunk_data_header_write, packet_chunk_data_header_read, ch);

        packet_height_region_request_t hrq{};
        hrq.dimension = rng.u16();
        hrq.x = rng.i32();
        hrq.z = rng.i32();
        packet_expect_round_trip(packet_height_region_request_write, packet_height_region_request_read, hrq);

        packet_world_time_t wt{};
        wt.world_tick = rng.u64();
        wt.ticks_per_second_x10 = rng.u16();
        wt.tick_ms_x10 = rng.u16();
        packet_expect_round_trip(packet_world_time_write, packet_world_time_read, wt);
    }
}

// The packet has one fixed size: 11 header bytes, then 256 samples with 4 + 2 + 1 bytes for the
// surface and as many for the water, 11 + 3584 = 3595.
TEST(PacketsConn, HeightRegionDataRoundTripsAndHoldsSixArrays)
{
    packet_rng_t rng(2);
    auto *hd = new packet_height_region_data_t{};
    hd->dimension = 3;
    hd->x = -7;
    hd->z = 12;
    hd->step = 4;
    for (int i = 0; i < PACKET_HEIGHT_SAMPLES; i++) {
        hd->surface_height[i] = rng.i32();
        hd->surface_block[i] = rng.u16();
        hd->surface_phase[i] = rng.u8();
        hd->water_top[i] = rng.i32();
        hd->water_block[i] = rng.u16();
        hd->water_phase[i] = rng.u8();
    }
    packet_expect_round_trip(packet_height_region_data_write, packet_height_region_data_read, *hd);
    std::vector<uint8_t> bytes = packet_encode(packet_height_region_data_write, *hd);
    EXPECT_EQ(bytes.size(), PACKET_HEIGHT_REGION_DATA_SIZE);
    // The arrays follow one another: the first water top sits after the
    // surface heights, blocks and phases.
    size_t water_top = 11 + 256 * 4 + 256 * 2 + 256;
    // The offset works out as 11 + 1024 + 512 + 256 = 1803. Integers go low byte first, so the
    // byte found there is the low one of the height, which is what the cast keeps.
    EXPECT_EQ(bytes[water_top], (uint8_t)hd->water_top[0]);
    EXPECT_EQ(bytes[11 + 256 * 4], (uint8_t)hd->surface_block[0]);

    // Step 0 is neither written nor accepted.
    hd->step = 0;
    // 4000 bytes are more than the 3595 needed, which leaves the zero step as the reason for the
    // refusal.
    std::vector<uint8_t> mem(4000);
    net_buffer_t w = net_buffer_writer(mem.data(), mem.size());
    EXPECT_FALSE(packet_height_region_data_write(&w, hd));
    // The step is the last header byte, behind a two-byte dimension and two four-byte coordinates,
    // hence index 10.
    bytes[10] = 0;
    EXPECT_FALSE(packet_decode(packet_height_region_data_read, bytes, hd));
    delete hd;
}

// Pins the request, the ping and the chunk request, and through them the basic forms of the wire:
// integers low byte first and text behind a two-byte length.
TEST(PacketsConn, HandshakeRequestMatchesHandWrittenBytes)
{
    packet_handshake_request_t hq{};
    hq.protocol_version = PROTOCOL_VERSION;
    for (int i = 0; i < 16; i++)
        hq.client_id[i] = (uint8_t)(0xA0 + i);
    strcpy(hq.name, "Ann");
    bytes_t expect;
    // Written as 82 and not as PROTOCOL_VERSION, so a change of the version fails here until the
    // expected bytes change with it.
    expect.u32(82);
    for (int i = 0; i < 16; i++)
        expect.u8((uint8_t)(0xA0 + i));
    // Text is sent without a terminator: 3 and then the letters for the name, and a bare length of
    // 0 for the password that was left empty.
    expect.u16(3).raw("Ann").u16(0);
    // Checks the helper against plain numbers once, since the expected bytes in the layout test
    // below are built with it.
    std::vector<uint8_t> literal = {82, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(expect.v.begin(), expect.v.begin() + 4), literal);
    EXPECT_EQ(packet_encode(packet_handshake_request_write, hq), expect.v);

    uint8_t ping[8];
    net_buffer_t w = net_buffer_writer(ping, sizeof ping);
    ASSERT_TRUE(packet_ping_write(&w, 0x1122334455667788ull));
    const uint8_t ping_expect[8] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(0, memcmp(ping, ping_expect, 8));
    uint64_t back = 0;
    net_buffer_t r = net_buffer_reader(ping, sizeof ping);
    EXPECT_TRUE(packet_ping_read(&r, &back));
    EXPECT_EQ(back, 0x1122334455667788ull);

    // The coordinates show sign and byte order: -1 becomes four 0xFF, 1 becomes 1, 0, 0, 0 and 256
    // becomes 0, 1, 0, 0.
    packet_chunk_request_t cr = {2, -1, 1, 256};
    EXPECT_EQ(packet_encode(packet_chunk_request_write, cr),
              (std::vector<uint8_t>{2, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0, 1, 0, 0}));
}

// The other connection layouts, written out by hand with a distinct value in
// every field, so that fields swapped alike in the writer and the reader show.
TEST(PacketsConn, LayoutsMatchHandWrittenBytes)
{
    struct case_t {
        const char *name;
        std::vector<uint8_t> got;
        std::vector<uint8_t> want;
    };
    packet_handshake_response_t hr{};
    hr.status = 5;
    // The two ids take the ranges 0x10 to 0x1F and 0x40 to 0x4F, which do not overlap, so
    // exchanged ids cannot go unnoticed.
    for (int i = 0; i < 16; i++) {
        hr.player_id[i] = (uint8_t)(0x10 + i);
        hr.world_id[i] = (uint8_t)(0x40 + i);
    }
    hr.spawn_x = 1.5, hr.spawn_y = -2.0, hr.spawn_z = 64.25, hr.spawn_dimension = 3;
    hr.tick_rate = 20, hr.world_tick = 0x0102030405060708ull, hr.session_token = 0xCAFEBABE;
    bytes_t hr_bytes;
    hr_bytes.u8(5);
    for (int i = 0; i < 16; i++)
        hr_bytes.u8((uint8_t)(0x10 + i));
    for (int i = 0; i < 16; i++)
        hr_bytes.u8((uint8_t)(0x40 + i));
    hr_bytes.f64(1.5).f64(-2.0).f64(64.25).u16(3).u32(20).u64(0x0102030405060708ull).u32(0xCAFEBABE);

    packet_server_status_t st{};
    st.phase = 1, st.step = 2, st.steps = 7, st.progress = -1.0f, st.asset_set_key = 0x8877665544332211ull;
    strcpy(st.text, "base:loading.preparing_world");

    uint64_t keys[2] = {0x1111, 0x2222};
    // The request and the manifest borrow arrays that live on this stack. They are for writing and
    // must not be handed to the _free functions, which release what a reader allocated.
    packet_assets_request_t aq = {0xABCD, 2, keys};
    packet_asset_bundle_t bundle{};
    strcpy(bundle.name, "base");
    bundle.key = 0x99, bundle.raw_size = 1000, bundle.stored_size = 400, bundle.compressed = 1;
    uint64_t obsolete[1] = {0x77};
    packet_assets_manifest_t am = {1, &bundle, 1, obsolete};
    const uint8_t chunk_bytes[3] = {0xE1, 0xE2, 0xE3};
    packet_asset_chunk_t ac = {4, 0x10000, 3, chunk_bytes};

    packet_height_region_data_t *hd = new packet_height_region_data_t{};
    hd->dimension = 1, hd->x = -2, hd->z = 3, hd->step = 4;
    // The marked sample moves on by one index from array to array, 0 to 5, so arrays in the wrong
    // order or a start that is off by one show up. Index 255 of the heights checks the far end as
    // well.
    hd->surface_height[0] = 70, hd->surface_height[255] = -5;
    hd->surface_block[1] = 0x0102;
    hd->surface_phase[2] = 1;
    hd->water_top[3] = 63;
    hd->water_block[4] = 0x0304;
    hd->water_phase[5] = 2;
    bytes_t hd_bytes;
    // The lines below each account for 256 samples, such as 1 + 254 + 1 heights or 3 + 1 + 252
    // water tops. A miscounted filler would shift every array after it.
    hd_bytes.u16(1).i32(-2).i32(3).u8(4);
    hd_bytes.i32(70).zeros(254 * 4).i32(-5);       // surface heights, row * 16 + column
    hd_bytes.u16(0).u16(0x0102).zeros(254 * 2);    // surface blocks
    hd_bytes.u8(0).u8(0).u8(1).zeros(253);         // surface phases
    hd_bytes.zeros(3 * 4).i32(63).zeros(252 * 4);  // water tops
    hd_bytes.zeros(4 * 2).u16(0x0304).zeros(251 * 2); // water blocks
    hd_bytes.zeros(5).u8(2).zeros(250);            // water phases

    packet_dimension_info_t di{};
    di.dimension = 2, di.empty_block = 0x0A0B, di.weather_cell_size = 64, di.day_length = 24000, di.year_length = 8;
    strcpy(di.name, "base:overworld");
    // The definition travels as a blob, with a four-byte length in front, while the name has the
    // two-byte length of ordinary text.
    di.definition = (char *)"{}";

    const case_t cases[] = {
        {"handshake response", packet_encode(packet_handshake_response_write, hr), hr_bytes.v},
        {"server status", packet_encode(packet_server_status_write, st),
         bytes_t().u8(1).u16(2).u16(7).f32(-1.0f).str("base:loading.preparing_world").u64(0x8877665544332211ull).v},
        {"assets request", packet_encode(packet_assets_request_write, aq),
         bytes_t().u64(0xABCD).u32(2).u64(0x1111).u64(0x2222).v},
        {"assets manifest", packet_encode(packet_assets_manifest_write, am),
         bytes_t().u32(1).str("base").u64(0x99).u32(1000).u32(400).u8(1).u32(1).u64(0x77).v},
        {"asset chunk", packet_encode(packet_asset_chunk_write, ac),
         bytes_t().u32(4).u32(0x10000).u32(3).u8(0xE1).u8(0xE2).u8(0xE3).v},
        {"chunk data header", packet_encode(packet_chunk_data_header_write, packet_chunk_data_header_t{1, 2, -3, 4, 5000}),
         bytes_t().u16(1).i32(2).i32(-3).i32(4).u32(5000).v},
        {"height region request",
         packet_encode(packet_height_region_request_write, packet_height_region_request_t{6, -7, 8}),
         bytes_t().u16(6).i32(-7).i32(8).v},
        {"height region data", packet_encode(packet_height_region_data_write, *hd), hd_bytes.v},
        {"world time", packet_encode(packet_world_time_write, packet_world_time_t{0x0102030405060708ull, 199, 487}),
         bytes_t().u64(0x0102030405060708ull).u16(199).u16(487).v},
        {"dimension info", packet_encode(packet_dimension_info_write, di),
         bytes_t().u16(2).u16(0x0A0B).u16(64).u32(24000).u32(8).str("base:overworld").blob("{}").v},
    };
    for (const case_t &c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;
    EXPECT_EQ(hd_bytes.v.size(), (size_t)PACKET_HEIGHT_REGION_DATA_SIZE);
    delete hd;
}

// The two text fields treat excess length differently: a long name is cut to 63 characters and the
// packet goes on, while a password of more than 127 bytes fails the whole packet.
TEST(PacketsConn, HandshakeNameIsCutAndPasswordIsStrict)
{
    struct case_t {
        size_t name;
        size_t password;
        bool ok;
        size_t kept_name;
    };
    // The second row tests two edges at once, a name one byte too long and the longest password
    // that is accepted. In the refused rows kept_name is a filler that is not looked at.
    const case_t cases[] = {
        {200, 0, true, 63}, {64, 127, true, 63}, {63, 128, false, 0}, {0, 300, false, 0},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << "/" << c.password);
        bytes_t b;
        // The payload carries the name in full, so the reader has to step over what it cuts. With
        // 200 letters it skips 137 to reach the password's length; stopping at 63 would take
        // letters for that length.
        b.u32(82).zeros(16).str(std::string(c.name, 'n')).str(std::string(c.password, 'p'));
        packet_handshake_request_t out;
        EXPECT_EQ(packet_decode(packet_handshake_request_read, b.v, &out), c.ok);
        if (c.ok) {
            EXPECT_EQ(strlen(out.name), c.kept_name);
            EXPECT_EQ(strlen(out.password), c.password);
        }
    }
}

// Follows a list of keys through write, allocating read and free, then feeds the reader counts
// that the payload cannot back.
TEST(PacketsConn, AssetsRequestRoundTripsAndRefusesCountsPastThePayload)
{
    uint64_t keys[3] = {1, 0xFFFFFFFFFFFFFFFFull, 42};
    packet_assets_request_t in = {0xABCDEFull, 3, keys};
    std::vector<uint8_t> bytes = packet_encode(packet_assets_request_write, in);
    EXPECT_EQ(bytes.size(), 8u + 4u + 24u);
    packet_assets_request_t out;
    ASSERT_TRUE(packet_decode(packet_assets_request_read_alloc, bytes, &out));
    EXPECT_EQ(out.asset_set_key, 0xABCDEFull);
    // A fatal assertion, because the memcmp below would run past the end of a shorter array.
    ASSERT_EQ(out.count, 3u);
    EXPECT_EQ(0, memcmp(out.keys, keys, sizeof keys));
    packet_assets_request_free(&out);
    EXPECT_EQ(out.keys, nullptr);

    struct case_t {
        const char *what;
        uint32_t count;
        size_t key_bytes;
    };
    // The first row needs 8000 bytes and has 88 behind the 12 bytes of set key and count. The
    // second needs 24 and has 23, so the comparison has to be exact to the byte.
    const case_t cases[] = {
        {"1000 keys in 100 bytes", 1000, 88},
        {"one key short", 3, 23},
        // Allocating for this count would ask for 32 GiB.
        {"count of 2^32 - 1", 0xFFFFFFFFu, 16},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        bytes_t b;
        b.u64(1).u32(c.count).zeros(c.key_bytes);
        // Left uninitialised, so the null pointer and the zero count checked below have to come
        // from the failing read itself.
        packet_assets_request_t o;
        net_buffer_t r = net_buffer_reader(b.v.data(), b.v.size());
        EXPECT_FALSE(packet_assets_request_read_alloc(&r, &o));
        EXPECT_EQ(o.keys, nullptr);
        EXPECT_EQ(o.count, 0u);
    }
    // A count with no keys to send cannot be written.
    packet_assets_request_t bad = {1, 2, nullptr};
    // Set key, count and two keys would take 28 bytes, so 64 are ample and the refusal is due to
    // the null array.
    std::vector<uint8_t> mem(64);
    net_buffer_t w = net_buffer_writer(mem.data(), mem.size());
    EXPECT_FALSE(packet_assets_request_write(&w, &bad));
}

// Covers a packet with two lists of variable length, where a failure in the second must also give
// up what was read for the first.
TEST(PacketsConn, AssetsManifestRoundTripsAndRefusesImpossibleCounts)
{
    // Zeroed in full because the memcmp below compares whole records, including the part of each
    // name behind its terminator. The reader has to leave those bytes zero too.
    packet_asset_bundle_t bundles[2] = {};
    strcpy(bundles[0].name, "base");
    bundles[0].key = net_asset_bundle_key("base", 100);
    bundles[0].raw_size = 100;
    bundles[0].stored_size = 60;
    bundles[0].compressed = 1;
    // 255 characters are the longest name accepted; the last case below announces 256 and is
    // refused.
    strcpy(bundles[1].name, std::string(255, 'x').c_str());
    bundles[1].key = 7;
    uint64_t obsolete[1] = {99};
    packet_assets_manifest_t in = {2, bundles, 1, obsolete};
    std::vector<uint8_t> bytes = packet_encode(packet_assets_manifest_write, in);
    packet_assets_manifest_t out;
    ASSERT_TRUE(packet_decode(packet_assets_manifest_read_alloc, bytes, &out));
    ASSERT_EQ(out.bundle_count, 2u);
    EXPECT_EQ(0, memcmp(&out.bundles[0], &bundles[0], sizeof bundles[0]));
    EXPECT_EQ(0, memcmp(&out.bundles[1], &bundles[1], sizeof bundles[1]));
    ASSERT_EQ(out.obsolete_count, 1u);
    EXPECT_EQ(out.obsolete[0], 99u);
    packet_assets_manifest_free(&out);
    // Cuts the 313-byte payload at each length from 0 to 312, so the read breaks off inside
    // counts, names, keys and sizes in turn. The null check shows that no half-read bundle array
    // is handed out, which would be lost when the next pass reuses the record.
    for (size_t n = 0; n < bytes.size(); n++) {
        net_buffer_t r = net_buffer_reader(bytes.data(), n);
        EXPECT_FALSE(packet_assets_manifest_read_alloc(&r, &out)) << n;
        EXPECT_EQ(out.bundles, nullptr);
    }

    struct case_t {
        const char *what;
        std::vector<uint8_t> payload;
    };
    bytes_t one_entry;
    // An empty name makes the smallest possible entry: 2 for its length, 8 for the key, 4 and 4
    // for the sizes and 1 for the flag, 19 bytes. The first case announces two such entries and
    // supplies one.
    one_entry.str("").u64(1).u32(1).u32(1).u8(0);
    const case_t cases[] = {
        {"two bundles in one entry's bytes", bytes_t().u32(2).raw(std::string(one_entry.v.begin(), one_entry.v.end())).v},
        {"bundle count 2^32 - 1", bytes_t().u32(0xFFFFFFFFu).zeros(40).v},
        {"obsolete keys past the end", bytes_t().u32(0).u32(3).u64(1).u64(2).v},
        {"bundle name of 256 bytes", bytes_t().u32(1).str(std::string(256, 'n')).u64(1).u32(1).u32(1).u8(0).u32(0).v},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(packet_decode(packet_assets_manifest_read_alloc, c.payload, &out));
        EXPECT_EQ(out.bundles, nullptr);
        EXPECT_EQ(out.obsolete, nullptr);
    }
    // A bundle count of 1 with no array behind it, the same contradiction the request writer
    // refuses.
    packet_assets_manifest_t bad = {1, nullptr, 0, nullptr};
    std::vector<uint8_t> mem(64);
    net_buffer_t w = net_buffer_writer(mem.data(), mem.size());
    EXPECT_FALSE(packet_assets_manifest_write(&w, &bad));
}

// Unlike the _read_alloc readers, this one copies nothing and has no matching free call.
TEST(PacketsConn, AssetChunkPointsIntoThePayloadAndRefusesMissingBytes)
{
    const uint8_t data[5] = {9, 8, 7, 6, 5};
    packet_asset_chunk_t in = {2, 4096, 5, data};
    std::vector<uint8_t> bytes = packet_encode(packet_asset_chunk_write, in);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{2, 0, 0, 0, 0, 0x10, 0, 0, 5, 0, 0, 0, 9, 8, 7, 6, 5}));
    packet_asset_chunk_t out;
    ASSERT_TRUE(packet_decode(packet_asset_chunk_read, bytes, &out));
    // The data starts behind three four-byte fields, at 12, and belongs to the payload vector. The
    // pointer is good for as long as that vector lives and is not resized.
    EXPECT_EQ(out.bytes, bytes.data() + 12);
    EXPECT_EQ(out.offset, 4096u);
    bytes.pop_back(); // one byte fewer than announced
    EXPECT_FALSE(packet_decode(packet_asset_chunk_read, bytes, &out));
    // The pointer left by the earlier, successful read has to be cleared, or a caller could go on
    // using bytes from the wrong payload.
    EXPECT_EQ(out.bytes, nullptr);
}

// Checks the one long text of the connection packets at its size limit, on the writing and on the
// reading side.
TEST(PacketsConn, DimensionInfoCarriesItsDefinitionUpTo8MiB)
{
    packet_dimension_info_t in{};
    in.dimension = 1;
    in.empty_block = 5;
    in.weather_cell_size = 64;
    in.day_length = 24000;
    in.year_length = 12;
    strcpy(in.name, "base:overworld");
    std::string json = "{\"spawn\":[0,80,0]}";
    // The record borrows the string's buffer; the cast is needed because the field is not const,
    // as a reader stores its own allocation there. The string must outlive the write, and this
    // record must not go to the free function.
    in.definition = (char *)json.c_str();
    std::vector<uint8_t> bytes = packet_encode(packet_dimension_info_write, in);
    packet_dimension_info_t out;
    ASSERT_TRUE(packet_decode(packet_dimension_info_read_alloc, bytes, &out));
    EXPECT_EQ(out.day_length, 24000u);
    EXPECT_STREQ(out.name, "base:overworld");
    // Building a string from the bare pointer relies on the reader adding a terminator, which the
    // wire does not carry.
    EXPECT_EQ(std::string(out.definition), json);
    packet_dimension_info_free(&out);
    EXPECT_EQ(out.definition, nullptr);

    // Exactly 8 MiB passes both ways; one byte more fails both ways.
    std::string big(PACKET_BLOB_MAX, 'j');
    in.definition = (char *)big.c_str();
    // The fields in front of the blob take 34 bytes, so 256 spare ones leave the limit and not the
    // buffer to decide, also for the blob that is one byte longer.
    std::vector<uint8_t> mem(PACKET_BLOB_MAX + 256);
    net_buffer_t w = net_buffer_writer(mem.data(), mem.size());
    ASSERT_TRUE(packet_dimension_info_write(&w, &in));
    // The reader gets exactly the bytes written. The unused tail of the buffer is not part of the
    // packet.
    net_buffer_t r = net_buffer_reader(mem.data(), w.position);
    ASSERT_TRUE(packet_dimension_info_read_alloc(&r, &out));
    EXPECT_EQ(strlen(out.definition), PACKET_BLOB_MAX);
    packet_dimension_info_free(&out);

    big.push_back('j');
    // Growing the string may move its buffer, so the pointer has to be taken again.
    in.definition = (char *)big.c_str();
    net_buffer_t w2 = net_buffer_writer(mem.data(), mem.size());
    EXPECT_FALSE(packet_dimension_info_write(&w2, &in));
    bytes_t over;
    // The length and the bytes behind it agree, so the payload is whole and the size limit is what
    // refuses it.
    over.u16(1).u16(5).u16(64).u32(1).u32(1).str("d").u32(PACKET_BLOB_MAX + 1).raw(big);
    EXPECT_FALSE(packet_decode(packet_dimension_info_read_alloc, over.v, &out));
    EXPECT_EQ(out.definition, nullptr);
    // A payload that stops before the blob is malformed too.
    bytes_t none;
    none.u16(1).u16(5).u16(64).u32(1).u32(1).str("d");
    EXPECT_FALSE(packet_decode(packet_dimension_info_read_alloc, none.v, &out));
}

// A batch starts with a two-byte count, and its reader checks that count against the bytes left,
// using the smallest size a body can have. Passing is no promise that the bodies fit: two updates
// pass with 62 bytes, though a single one may take 155.
TEST(PacketsConn, BatchHeadersRefuseMoreBodiesThanThePayloadHolds)
{
    struct case_t {
        const char *what;
        bool (*read)(net_buffer_t *, uint16_t *);
        uint16_t count;
        size_t body_bytes;
        bool ok;
    };
    // The short update row has 3 * 31 - 1 = 92 bytes, one too few for three. A count of 0 with
    // nothing behind it is a valid batch.
    const case_t cases[] = {
        {"updates fit", packet_block_update_batch_header_read, 2, 2 * PACKET_BLOCK_UPDATE_MIN, true},
        {"updates short", packet_block_update_batch_header_read, 3, 3 * PACKET_BLOCK_UPDATE_MIN - 1, false},
        {"update count 65535", packet_block_update_batch_header_read, 65535, 100, false},
        {"spawns fit", packet_item_spawn_batch_header_read, 1, PACKET_ITEM_SPAWN_MIN, true},
        {"spawns short", packet_item_spawn_batch_header_read, 2, PACKET_ITEM_SPAWN_MIN, false},
        {"empty batch", packet_item_spawn_batch_header_read, 0, 0, true},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        bytes_t b;
        b.u16(c.count).zeros(c.body_bytes);
        net_buffer_t r = net_buffer_reader(b.v.data(), b.v.size());
        // Starts as a value that no accepted row uses, so the check below proves that the reader
        // writes the count in both outcomes. A refused header gives 0, and a loop over the count
        // then does nothing.
        uint16_t count = 0xFFFF;
        EXPECT_EQ(c.read(&r, &count), c.ok);
        EXPECT_EQ(count, c.ok ? c.count : 0);
    }
    uint8_t mem[2];
    net_buffer_t w = net_buffer_writer(mem, 2);
    ASSERT_TRUE(packet_block_update_batch_header_write(&w, 0x0102));
    EXPECT_EQ(mem[0], 2);
    EXPECT_EQ(mem[1], 1);
}

// Leaves out the buffer, the record or both, and expects false where a missing check would end in
// a crash.
TEST(PacketsConn, NullArgumentsAreRefused)
{
    packet_chunk_request_t cr{};
    uint8_t mem[64];
    net_buffer_t w = net_buffer_writer(mem, sizeof mem);
    EXPECT_FALSE(packet_chunk_request_write(nullptr, &cr));
    EXPECT_FALSE(packet_chunk_request_write(&w, nullptr));
    EXPECT_FALSE(packet_chunk_request_read(&w, nullptr));
    EXPECT_FALSE(packet_assets_request_read_alloc(nullptr, nullptr));
    EXPECT_FALSE(packet_ping_read(nullptr, nullptr));
}

} // namespace
