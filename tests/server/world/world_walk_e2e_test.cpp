// A client walking a generated world end to end: the real server program, a
// codec-built client moving over TCP and datagrams, and the chunks and height
// regions it asks for on the way, decoded as a game client would.
#include "engine/platform.h"
#include "net/net_compress.h"
#include "net/packet_types.h"
#include "net/packets_conn.h"
#include "net/packets_player.h"
#include "tests/support/net_test_client.h"
#include "tests/support/net_test_server.h"
#include "world/chunk.h"
#include "world/chunk_codec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>

namespace {

typedef std::tuple<int32_t, int32_t, int32_t> chunk_key_t;

int32_t _chunk_of(double coordinate)
{
    return (int32_t)std::floor(coordinate / 64.0);
}

// What arrived: chunks that decoded, chunks that did not, height regions,
// and the server's corrections of the player's position.
struct walk_inbox_t {
    std::map<chunk_key_t, int> chunks;
    std::vector<std::string> bad_chunks;
    std::set<std::pair<int32_t, int32_t>> heights;
    std::vector<packet_player_move_t> corrections;
    std::chrono::steady_clock::time_point pinged{};
};

// A CHUNK_DATA payload through the wire's compression and the chunk codec.
bool _chunk_decodes(const net_test_frame_t &frame, chunk_key_t *key)
{
    net_buffer_t reader = net_buffer_reader(frame.payload.data(), frame.payload.size());
    packet_chunk_data_header_t header{};
    if (!packet_chunk_data_header_read(&reader, &header))
        return false;
    *key = chunk_key_t(header.x, header.y, header.z);
    const uint8_t *bytes = frame.payload.data() + reader.position;
    size_t size = frame.payload.size() - (size_t)reader.position;
    uint8_t *raw = nullptr;
    if (header.raw_size != 0) {
        size_t got = 0;
        raw = net_decompress_alloc(bytes, size, header.raw_size, &got);
        if (!raw)
            return false;
        bytes = raw, size = got;
    }
    net_buffer_t body = net_buffer_reader(bytes, size);
    chunk_t *chunk = chunk_deserialize_alloc(&body, header.x, header.y, header.z);
    mem_free(raw);
    if (!chunk)
        return false;
    chunk_destroy(chunk);
    return true;
}

void _pump(net_test_client_t &client, walk_inbox_t &inbox, int timeout_ms)
{
    // Pings every few seconds as a game client does: the server closes a
    // connection silent for half a minute, and on a loaded machine a wait for
    // chunks can last that long.
    const auto now = std::chrono::steady_clock::now();
    if (now - inbox.pinged > std::chrono::seconds(2)) {
        inbox.pinged = now;
        uint8_t ping[16];
        net_buffer_t w = net_buffer_writer(ping, sizeof ping);
        if (packet_ping_write(&w, time_monotonic_us_get()))
            client.send(PACKET_PING, ping, (size_t)w.position);
    }
    net_test_frame_t frame;
    // The client reads its socket only when given time.
    while (client.receive(&frame, timeout_ms > 5 ? timeout_ms : 5)) {
        timeout_ms = 0;
        if (frame.type == PACKET_CHUNK_DATA) {
            chunk_key_t key;
            if (_chunk_decodes(frame, &key))
                inbox.chunks[key]++;
            else
                inbox.bad_chunks.push_back(std::to_string(std::get<0>(key)) + "," +
                                           std::to_string(std::get<1>(key)) + "," + std::to_string(std::get<2>(key)));
        } else if (frame.type == PACKET_HEIGHT_REGION_DATA) {
            packet_height_region_data_t *region = new packet_height_region_data_t();
            if (net_test_client_t::decode(frame, packet_height_region_data_read, region))
                inbox.heights.insert({region->x, region->z});
            delete region;
        } else if (frame.type == PACKET_PLAYER_MOVE) {
            packet_player_move_t move{};
            if (net_test_client_t::decode(frame, packet_player_move_read, &move))
                inbox.corrections.push_back(move);
        }
    }
}

// Pumps for the whole time: what must not come gets every chance to.
void _pump_for(net_test_client_t &client, walk_inbox_t &inbox, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end)
        _pump(client, inbox, 50);
}

bool _chunk_request(net_test_client_t &client, uint16_t dimension, int32_t x, int32_t y, int32_t z)
{
    packet_chunk_request_t request{dimension, x, y, z};
    return client.send_packet(PACKET_CHUNK_REQUEST, packet_chunk_request_write, request);
}

bool _height_request(net_test_client_t &client, uint16_t dimension, int32_t x, int32_t z)
{
    packet_height_region_request_t request{dimension, x, z};
    return client.send_packet(PACKET_HEIGHT_REGION_REQUEST, packet_height_region_request_write, request);
}

// Pumps until every key is in the inbox, or the time runs out; the keys that
// never came.
std::vector<chunk_key_t> _await_chunks(net_test_client_t &client, walk_inbox_t &inbox,
                                       const std::set<chunk_key_t> &keys, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<chunk_key_t> missing;
    for (;;) {
        missing.clear();
        for (const chunk_key_t &key : keys)
            if (!inbox.chunks.count(key))
                missing.push_back(key);
        if (missing.empty() || std::chrono::steady_clock::now() >= end)
            return missing;
        _pump(client, inbox, 50);
    }
}

class WorldWalk : public testing::Test {
protected:
    void TearDown() override
    {
        if (server.process) {
            EXPECT_EQ(server.stop(), 0);
        }
    }
    // A move to the walker's position, over TCP or as a datagram.
    bool move(bool datagram)
    {
        packet_player_move_t move{};
        move.x = position[0], move.y = position[1], move.z = position[2];
        move.velocity_x = 80.0f;
        move.dimension = dimension;
        move.sequence = ++sequence;
        if (!datagram)
            return client.send_packet(PACKET_PLAYER_MOVE, packet_player_move_write, move);
        uint8_t bytes[PACKET_PLAYER_MOVE_SIZE];
        net_buffer_t writer = net_buffer_writer(bytes, sizeof(bytes));
        return packet_player_move_write(&writer, &move) && client.datagram_send(PACKET_PLAYER_MOVE, true, bytes,
                                                                                 (size_t)writer.position);
    }
    temp_dir_t tmp;
    net_test_server_t server;
    net_test_client_t client;
    double position[3] = {0, 0, 0};
    uint16_t dimension = 0;
    uint32_t sequence = 0;
};

// Walking east a few cells every 50 ms, the client asks at every chunk it
// enters for the 3x3x3 chunks around it and gets every one, decodable; the
// server measures reach from the position the moves (datagrams too) gave it.
TEST_F(WorldWalk, EveryChunkAskedForOnTheWayArrivesAndDecodes)
{
    // A fixed seed, so the ground under the walk is the same every run.
    ASSERT_TRUE(server.start(tmp, {"--server.spawn-pregen-radius=1", "--world.seed=7"}));
    ASSERT_TRUE(client.connect(server.port));
    packet_handshake_response_t response{};
    ASSERT_TRUE(client.handshake("Walker", (const uint8_t *)"walker-uuid-0001", &response));
    ASSERT_EQ(response.status, PACKET_HANDSHAKE_ACCEPTED);
    net_test_assets_t assets;
    ASSERT_TRUE(client.assets_sync(0, {}, &assets));
    position[0] = response.spawn_x, position[1] = response.spawn_y, position[2] = response.spawn_z;
    dimension = response.spawn_dimension;
    walk_inbox_t inbox;
    // Up into the air first, so that no step of the walk meets the ground.
    for (int step = 0; step < 12; step++) {
        position[1] += 4.0;
        ASSERT_TRUE(move(false));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    _pump_for(client, inbox, 300);
    ASSERT_TRUE(inbox.corrections.empty()) << "climbing was refused";
    const double home = position[0];
    std::set<chunk_key_t> asked;
    int32_t last_cx = INT32_MIN, boundaries = 0;
    // 2 cells per 50 ms: 40 cells a second, under the server's speed limit.
    // A datagram may overtake TCP moves queued behind a busy server; at this
    // stride even four steps at once stay within the distance always allowed.
    const int steps = 120;
    const double stride = 2.0;
    for (int step = 0; step < steps; step++) {
        _pump(client, inbox, 0);
        position[0] += stride;
        // Every fifth move goes as a datagram, never the one that enters a
        // chunk: TCP keeps that one ahead of the requests that follow it.
        const int32_t cx = _chunk_of(position[0]);
        ASSERT_TRUE(move(step % 5 == 4 && cx == last_cx));
        if (cx != last_cx) {
            last_cx = cx, boundaries++;
            const int32_t cy = _chunk_of(position[1]), cz = _chunk_of(position[2]);
            for (int dx = -1; dx <= 1; dx++)
                for (int dy = -1; dy <= 1; dy++)
                    for (int dz = -1; dz <= 1; dz++) {
                        ASSERT_TRUE(_chunk_request(client, dimension, cx + dx, cy + dy, cz + dz));
                        asked.insert(chunk_key_t(cx + dx, cy + dy, cz + dz));
                    }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(boundaries, 4) << "the walk crossed too few chunks to mean anything";
    std::vector<chunk_key_t> missing = _await_chunks(client, inbox, asked, 30000);
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << asked.size() << " chunks never came, first ("
                                 << std::get<0>(missing[0]) << "," << std::get<1>(missing[0]) << ","
                                 << std::get<2>(missing[0]) << ")";
    EXPECT_TRUE(inbox.bad_chunks.empty()) << "undecodable chunk " << inbox.bad_chunks[0];
    EXPECT_TRUE(inbox.corrections.empty()) << inbox.corrections.size() << " steps corrected, first to x "
                                            << inbox.corrections[0].x << " y " << inbox.corrections[0].y;
    EXPECT_EQ(position[0], home + stride * steps);

    // Reach is counted from the server's record: a datagram move into the
    // next chunk makes a request 5 chunks ahead of it (6 from before) served.
    const int32_t before = _chunk_of(position[0]);
    while (_chunk_of(position[0]) == before) {
        position[0] += 4.0;
        ASSERT_TRUE(move(true));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int32_t cy = _chunk_of(position[1]), cz = _chunk_of(position[2]);
    ASSERT_TRUE(_chunk_request(client, dimension, before + 6, cy, cz));
    EXPECT_TRUE(_await_chunks(client, inbox, {chunk_key_t(before + 6, cy, cz)}, 20000).empty())
        << "the datagram moves did not reach the server's record";
    ASSERT_TRUE(_chunk_request(client, dimension, before + 7, cy, cz));
    ASSERT_TRUE(_chunk_request(client, dimension, before + 1, cy - 6, cz));
    ASSERT_TRUE(_chunk_request(client, dimension, before + 1, cy, cz + 6));
    _pump_for(client, inbox, 2000);
    EXPECT_EQ(inbox.chunks.count(chunk_key_t(before + 7, cy, cz)), 0u) << "a chunk 6 away was served";
    EXPECT_EQ(inbox.chunks.count(chunk_key_t(before + 1, cy - 6, cz)), 0u) << "a chunk 6 below was served";
    EXPECT_EQ(inbox.chunks.count(chunk_key_t(before + 1, cy, cz + 6)), 0u) << "a chunk 6 aside was served";
    EXPECT_FALSE(client.closed());
}

// A jump far beyond walking reach is refused with a correction to where the
// player stood, over TCP or as a datagram, and chunks near the refused spot
// are never generated for it; height regions are served within 96 columns.
TEST_F(WorldWalk, TeleportIsCorrectedAndGeneratesNothingWhileHeightsHaveTheirOwnReach)
{
    ASSERT_TRUE(server.start(tmp));
    ASSERT_TRUE(client.connect(server.port));
    packet_handshake_response_t response{};
    ASSERT_TRUE(client.handshake("Jumper", (const uint8_t *)"jumper-uuid-0001", &response));
    ASSERT_EQ(response.status, PACKET_HANDSHAKE_ACCEPTED);
    net_test_assets_t assets;
    ASSERT_TRUE(client.assets_sync(0, {}, &assets));
    position[0] = response.spawn_x, position[1] = response.spawn_y, position[2] = response.spawn_z;
    dimension = response.spawn_dimension;
    const double home = position[0];
    const int32_t cx = _chunk_of(position[0]), cy = _chunk_of(position[1]), cz = _chunk_of(position[2]);

    walk_inbox_t inbox;
    for (bool datagram : {false, true}) {
        SCOPED_TRACE(datagram ? "datagram" : "tcp");
        position[0] = home + 5000.0;
        ASSERT_TRUE(move(datagram));
        net_test_frame_t frame;
        ASSERT_TRUE(client.wait_for(PACKET_PLAYER_MOVE, &frame, 5000)) << "no correction";
        packet_player_move_t correction{};
        ASSERT_TRUE(net_test_client_t::decode(frame, packet_player_move_read, &correction));
        EXPECT_EQ(correction.sequence, 0u);
        EXPECT_LT(std::fabs(correction.x - home), 2.0) << "corrected to " << correction.x;
        position[0] = correction.x, position[1] = correction.y, position[2] = correction.z;
    }
    const int32_t far = _chunk_of(home + 5000.0);
    ASSERT_TRUE(_chunk_request(client, dimension, far, cy, cz));
    ASSERT_TRUE(_chunk_request(client, dimension, cx, cy, cz));
    EXPECT_TRUE(_await_chunks(client, inbox, {chunk_key_t(cx, cy, cz)}, 60000).empty()) << "the own chunk";
    _pump_for(client, inbox, 1500);
    EXPECT_EQ(inbox.chunks.count(chunk_key_t(far, cy, cz)), 0u) << "a chunk at the refused spot was served";

    ASSERT_TRUE(_height_request(client, dimension, cx + 96, cz)) << server.log();
    ASSERT_TRUE(_height_request(client, dimension, cx, cz - 96)) << server.log();
    ASSERT_TRUE(_height_request(client, dimension, cx + 97, cz)) << server.log();
    ASSERT_TRUE(_height_request(client, dimension, cx, cz - 97)) << server.log();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (inbox.heights.size() < 2 && std::chrono::steady_clock::now() < end)
        _pump(client, inbox, 50);
    _pump_for(client, inbox, 1500);
    const std::set<std::pair<int32_t, int32_t>> within = {{cx + 96, cz}, {cx, cz - 96}};
    EXPECT_EQ(inbox.heights, within);
    EXPECT_FALSE(client.closed());
}

} // namespace
