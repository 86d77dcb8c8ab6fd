// The world mirror of the client session, driven through its network worker
// by a framed peer that plays the server: chunk requests around the spawn and
// the streaming window with its limits, chunks and cell updates written into
// the store, the readouts, hostile payloads and the dimension switch; then
// against the real server: the spawn's chunks and another player's edit.
#include "client/world/world_mirror.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "client/session/client_network.h"
#include "content/blocks.h"
#include "content/registries.h"
#include "content/shapes.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/locale.h"
#include "engine/platform.h"
#include "net/net_channels.h"
#include "net/net_compress.h"
#include "net/packet_types.h"
#include "tests/client/session/fake_server_peer.h"
#include "tests/support/log_env.h"
#include "tests/support/net_test_client.h"
#include "tests/support/net_test_server.h"
#include "world/chunk.h"
#include "world/chunk_cells.h"
#include "world/chunk_codec.h"
#include "world/chunk_layers.h"

static testing::Environment *const _env =
    testing::AddGlobalTestEnvironment(new log_env_t(LOG_DEBUG, LOG_ENV_WITH_EVENTS));

namespace {

typedef std::tuple<int32_t, int32_t, int32_t> pos_t;

const uint8_t k_uuid[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
// The fake peer's handshake puts the spawn at (10.5, 70, -3) in dimension 0.
const pos_t k_spawn_chunk{0, 1, -1};

std::atomic<int> g_arrivals{0}, g_releases{0}, g_heights{0};
int32_t g_height_x = 0;

void _arrival(uint16_t, const client_chunk_pos_t *, void *) { g_arrivals++; }
void _release(uint16_t, const client_chunk_pos_t *, void *) { g_releases++; }
void _height(const packet_height_region_data_t *region, void *)
{
    g_height_x = region->x;
    g_heights++;
}

// A chunk's CHUNK_DATA payload: one stone cell at the local origin, the chunk
// bytes zstd-packed or as they are.
std::vector<uint8_t> chunk_payload(uint16_t dimension, pos_t at, bool packed, uint64_t word = 0)
{
    chunk_t *chunk = chunk_create(std::get<0>(at), std::get<1>(at), std::get<2>(at));
    if (word)
        chunk_block_set(chunk, 0, 0, 0, word);
    uint64_t bound = chunk_serialized_bound(chunk);
    std::vector<uint8_t> raw(bound);
    net_buffer_t writer = net_buffer_writer(raw.data(), bound);
    EXPECT_TRUE(chunk_serialize(chunk, &writer));
    raw.resize(writer.position);
    chunk_destroy(chunk);
    std::vector<uint8_t> body = raw;
    uint32_t raw_size = 0;
    if (packed) {
        size_t size = 0;
        uint8_t *bytes = net_compress_alloc(raw.data(), raw.size(), &size);
        body.assign(bytes, bytes + size);
        mem_free(bytes);
        raw_size = (uint32_t)raw.size();
    }
    std::vector<uint8_t> out(32 + body.size());
    net_buffer_t buffer = net_buffer_writer(out.data(), out.size());
    packet_chunk_data_header_t header{dimension, std::get<0>(at), std::get<1>(at), std::get<2>(at), raw_size};
    EXPECT_TRUE(packet_chunk_data_header_write(&buffer, &header));
    net_buffer_write_bytes(&buffer, body.data(), body.size());
    out.resize(buffer.position);
    return out;
}

packet_block_update_t update_at(int32_t x, int32_t y, int32_t z, uint16_t block, uint8_t phase = 0,
                                uint16_t amount = 256)
{
    packet_block_update_t u;
    memset(&u, 0, sizeof u);
    u.x = x, u.y = y, u.z = z;
    u.block = block;
    u.phase = phase;
    u.amount = amount;
    return u;
}

std::vector<uint8_t> batch_of(const std::vector<packet_block_update_t> &records, uint16_t count)
{
    std::vector<uint8_t> out(8 + 160 * records.size());
    net_buffer_t buffer = net_buffer_writer(out.data(), out.size());
    EXPECT_TRUE(packet_block_update_batch_header_write(&buffer, count));
    for (const packet_block_update_t &u : records)
        EXPECT_TRUE(packet_block_update_write(&buffer, &u));
    out.resize(buffer.position);
    return out;
}

class WorldMirror : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(net_channels_init());
        ASSERT_TRUE(peer.open());
        unsetenv("MAPLORN_TEST_CLIENT_TIMEOUTS");
        net = client_network_create();
        ASSERT_NE(net, nullptr);
        ASSERT_TRUE(client_network_connect(net, "127.0.0.1", peer.port, k_uuid, "Ada", ""));
        ASSERT_TRUE(peer.accept());
        ASSERT_TRUE(peer.answer_handshake(0));
        ASSERT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_AWAITING_SERVER; }));
        g_arrivals = g_releases = g_heights = 0;
        client_network_chunk_hooks_set(net, _arrival, _release, nullptr);
        client_network_height_hook_set(net, _height, nullptr);
    }
    void TearDown() override
    {
        client_network_destroy(net);
        net_channels_shutdown();
    }
    // The asset sync is not part of this session yet: enter the game by hand.
    void enter_game() { cl_conn_state_set(net, CLIENT_CONN_IN_GAME, 0, nullptr, -1.0f); }
    // In game with the window around the spawn, as after the asset sync: the
    // mirror takes the chunks there.
    void enter_game_at_spawn()
    {
        enter_game();
        cl_chunks_request(net);
        requests();
    }
    void send(uint16_t type, const std::vector<uint8_t> &payload)
    {
        net_buffer_t buffer = net_buffer_reader(payload.data(), payload.size());
        buffer.position = payload.size();
        ASSERT_TRUE(peer.send(type, buffer));
    }
    template <typename T, typename W> void send_record(uint16_t type, const T &record, W writer)
    {
        std::vector<uint8_t> bytes(4096);
        net_buffer_t buffer = net_buffer_writer(bytes.data(), bytes.size());
        ASSERT_TRUE(writer(&buffer, &record));
        bytes.resize(buffer.position);
        send(type, bytes);
    }
    // A ping answered means every frame sent before it was handled.
    void settle()
    {
        uint8_t bytes[16];
        net_buffer_t buffer = net_buffer_writer(bytes, sizeof bytes);
        ASSERT_TRUE(packet_ping_write(&buffer, ++ping));
        ASSERT_TRUE(peer.send(PACKET_PING, buffer));
        // Frames of other types stay queued for the test to read.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            socket_poll_entry_t entry{peer.conn, SOCKET_POLL_READ, 0};
            socket_poll(&entry, 1, 20);
            net_stream_recv(&peer.stream, fake_peer_t::_collect, &peer);
            for (auto it = peer.frames.begin(); it != peer.frames.end(); ++it) {
                if (it->type != PACKET_PONG)
                    continue;
                net_buffer_t reader = net_buffer_reader(it->payload.data(), it->payload.size());
                uint64_t value = 0;
                bool ours = packet_ping_read(&reader, &value) && value == ping;
                peer.frames.erase(it);
                if (ours)
                    return;
                break;
            }
        }
        FAIL() << "no answer to the ping";
    }
    // Every CHUNK_REQUEST the peer has received, in order.
    std::vector<packet_chunk_request_t> requests()
    {
        settle();
        std::vector<packet_chunk_request_t> out;
        for (const frame_t &frame : peer.frames) {
            if (frame.type != PACKET_CHUNK_REQUEST)
                continue;
            net_buffer_t reader = net_buffer_reader(frame.payload.data(), frame.payload.size());
            packet_chunk_request_t r{};
            EXPECT_TRUE(packet_chunk_request_read(&reader, &r));
            out.push_back(r);
        }
        peer.frames.clear();
        return out;
    }
    std::set<pos_t> loaded()
    {
        std::set<pos_t> out;
        client_store_ref_t *ref = client_network_store_acquire(net);
        int32_t *positions = nullptr;
        uint32_t count = ref ? chunk_store_loaded_positions(ref->store, &positions) : 0;
        for (uint32_t i = 0; i < count; i++)
            out.insert(pos_t{positions[3 * i], positions[3 * i + 1], positions[3 * i + 2]});
        mem_free(positions);
        client_store_ref_release(ref);
        return out;
    }
    uint64_t block_at(int32_t x, int32_t y, int32_t z)
    {
        client_store_ref_t *ref = client_network_store_acquire(net);
        chunk_store_edit_lock(ref->store);
        uint64_t word = chunk_store_block_get(ref->store, x, y, z);
        chunk_store_edit_unlock(ref->store);
        client_store_ref_release(ref);
        return word;
    }
    // Sends the chunks of a cube around the spawn chunk.
    void fill_cube(pos_t centre, int32_t r)
    {
        for (int32_t y = -r; y <= r; y++)
            for (int32_t z = -r; z <= r; z++)
                for (int32_t x = -r; x <= r; x++)
                    send(PACKET_CHUNK_DATA,
                         chunk_payload(0, pos_t{std::get<0>(centre) + x, std::get<1>(centre) + y,
                                                std::get<2>(centre) + z},
                                       (x + y + z) % 2 == 0));
        settle();
    }
    uint32_t pending_requests()
    {
        thread_mutex_lock(&net->mutex);
        uint32_t count = net->mirror.request_count;
        thread_mutex_unlock(&net->mutex);
        return count;
    }
    fake_peer_t peer;
    client_network_t *net = nullptr;
    uint64_t ping = 0;
};

} // namespace

TEST_F(WorldMirror, SpawnRequestAsksThe27ChunksNearestFirstAndTheyFillTheMirror)
{
    enter_game();
    size_t logged = count_of(log_text(), "Requested 27 chunk(s) around spawn (dim 0)");
    cl_chunks_request(net);
    std::vector<packet_chunk_request_t> asked = requests();
    ASSERT_EQ(asked.size(), 27u);
    EXPECT_EQ(count_of(log_text(), "Requested 27 chunk(s) around spawn (dim 0)"), logged + 1);
    std::set<pos_t> cube;
    int last_key = -1;
    for (const packet_chunk_request_t &r : asked) {
        int dx = r.x - std::get<0>(k_spawn_chunk), dy = r.y - std::get<1>(k_spawn_chunk),
            dz = r.z - std::get<2>(k_spawn_chunk);
        EXPECT_LE(std::max({std::abs(dx), std::abs(dy), std::abs(dz)}), 1);
        int key = 4 * dy * dy + dx * dx + dz * dz;
        EXPECT_GE(key, last_key);
        last_key = key;
        cube.insert(pos_t{r.x, r.y, r.z});
    }
    EXPECT_EQ(cube.size(), 27u);
    EXPECT_EQ(pending_requests(), 27u);
    EXPECT_FALSE(client_network_stream_ready(net));

    fill_cube(k_spawn_chunk, 1);
    EXPECT_EQ(loaded(), cube);
    EXPECT_EQ(g_arrivals.load(), 27);
    EXPECT_EQ(pending_requests(), 0u);
    EXPECT_TRUE(client_network_stream_ready(net));
    EXPECT_TRUE(client_network_chunks_loaded(net, 0, 1, -1, 1));
    EXPECT_FALSE(client_network_chunks_loaded(net, 0, 1, -1, 2));

    // A chunk already there is replaced and announced again.
    uint64_t stone = block_word_make(7, 0, 0, 0, 256);
    send(PACKET_CHUNK_DATA, chunk_payload(0, k_spawn_chunk, true, stone));
    settle();
    EXPECT_EQ(block_at(0, 64, -64), stone);
    EXPECT_EQ(g_arrivals.load(), 28);
}

TEST_F(WorldMirror, HostileChunkDataChangesNothingAndKeepsTheConnection)
{
    std::vector<uint8_t> good = chunk_payload(0, k_spawn_chunk, true);
    // Chunks before the game are not taken.
    send(PACKET_CHUNK_DATA, good);
    settle();
    enter_game_at_spawn();
    EXPECT_TRUE(loaded().empty());

    std::vector<uint8_t> huge = good;
    uint32_t lie = 0xFFFFFFFFu;
    memcpy(huge.data() + 14, &lie, 4); // raw size after u16 dimension and three i32
    std::vector<uint8_t> mismatched = good;
    uint32_t off_by_one = 0;
    memcpy(&off_by_one, good.data() + 14, 4);
    off_by_one += 1;
    memcpy(mismatched.data() + 14, &off_by_one, 4);
    std::vector<uint8_t> plain = chunk_payload(0, k_spawn_chunk, false);
    std::vector<uint8_t> garbage(plain.begin(), plain.begin() + 18);
    garbage.push_back(0xFF), garbage.push_back(0x13), garbage.push_back(0x07);
    std::vector<uint8_t> other_dimension = chunk_payload(3, k_spawn_chunk, false);
    struct hostile_case_t {
        std::vector<uint8_t> payload;
        const char *logged;
    };
    // A kind already logged within the throttle's interval is only counted.
    const hostile_case_t cases[] = {
        {huge, "Undecompressable chunk payload for (0,1,-1)"},
        {mismatched, nullptr},
        {garbage, "Malformed chunk payload for (0,1,-1)"},
        {std::vector<uint8_t>(good.begin(), good.begin() + 9), "Malformed chunk data header"},
        {other_dimension, nullptr},
    };
    for (const hostile_case_t &c : cases) {
        size_t before = c.logged ? count_of(log_text(), c.logged) : 0;
        send(PACKET_CHUNK_DATA, c.payload);
        settle();
        EXPECT_TRUE(loaded().empty());
        if (c.logged) {
            EXPECT_EQ(count_of(log_text(), c.logged), before + 1) << c.logged;
        }
    }
    EXPECT_EQ(g_arrivals.load(), 0);
    EXPECT_EQ(client_network_state_get(net), CLIENT_CONN_IN_GAME);
}

TEST_F(WorldMirror, BlockUpdatesWriteCellsRecordMotionsAndABadBatchRecordStops)
{
    enter_game_at_spawn();
    send(PACKET_CHUNK_DATA, chunk_payload(0, pos_t{0, 0, 0}, true));
    settle();
    ASSERT_EQ(loaded().size(), 1u);

    // Air into air in open air is skipped: nothing to publish.
    uint64_t publishes = cl_mirror_remesh_calls();
    send_record(PACKET_BLOCK_UPDATE, update_at(1, 1, 1, 0), packet_block_update_write);
    settle();
    EXPECT_EQ(cl_mirror_remesh_calls(), publishes);
    // The same with the vacuum flag writes a vacuum record.
    packet_block_update_t vacuum = update_at(1, 1, 1, 0);
    vacuum.vacuum = 1;
    send_record(PACKET_BLOCK_UPDATE, vacuum, packet_block_update_write);
    settle();
    EXPECT_EQ(cl_mirror_remesh_calls(), publishes + 1);
    {
        client_store_ref_t *ref = client_network_store_acquire(net);
        cell_gas_t gas{};
        chunk_store_edit_lock(ref->store);
        EXPECT_TRUE(chunk_store_gas_get(ref->store, 1, 1, 1, &gas));
        chunk_store_edit_unlock(ref->store);
        EXPECT_EQ(gas.count, 0);
        client_store_ref_release(ref);
    }

    // Water 128 -> 64: a liquid motion with the level before; water into
    // air: value 1; a block that fell: the motion byte.
    send_record(PACKET_BLOCK_UPDATE, update_at(2, 0, 0, 9, 1, 128), packet_block_update_write);
    settle();
    send_record(PACKET_BLOCK_UPDATE, update_at(2, 0, 0, 9, 1, 64), packet_block_update_write);
    packet_block_update_t fell = update_at(3, 0, 0, 7);
    fell.fall = 4;
    send_record(PACKET_BLOCK_UPDATE, fell, packet_block_update_write);
    settle();
    EXPECT_EQ(block_word_id(block_at(2, 0, 0)), 9);
    EXPECT_EQ(block_word_top(block_at(2, 0, 0)), 64);
    client_chunk_pos_t chunk{0, 0, 0};
    client_block_motion_t *motions = nullptr;
    size_t count = client_network_motion_snapshot(net, &chunk, &motions);
    ASSERT_EQ(count, 2u);
    std::sort(motions, motions + count, [](const client_block_motion_t &a, const client_block_motion_t &b) {
        return a.x < b.x;
    });
    EXPECT_EQ(motions[0].kind, 2);
    EXPECT_EQ(motions[0].value, 128);
    EXPECT_EQ(motions[1].kind, 1);
    EXPECT_EQ(motions[1].value, 4);
    EXPECT_NE(motions[0].first_seen, 0u);
    mem_free(motions);
    EXPECT_TRUE(client_network_motion_pending(net, &chunk, 2000));
    client_chunk_pos_t elsewhere{5, 0, 0};
    EXPECT_FALSE(client_network_motion_pending(net, &elsewhere, 2000));

    // A batch whose second record does not decode keeps the first and drops the rest.
    size_t before = count_of(log_text(), "Malformed block update batch record 1/3");
    size_t short_before = count_of(log_text(), "Malformed block update batch\n");
    std::vector<packet_block_update_t> records = {update_at(10, 0, 0, 7), update_at(11, 0, 0, 7),
                                                  update_at(12, 0, 0, 7)};
    std::vector<uint8_t> bytes = batch_of(records, 3);
    size_t record_size = (bytes.size() - 2) / 3;
    std::vector<uint8_t> bad = bytes;
    bad[2 + record_size + record_size - 3] = 99; // the second record's strata count
    send(PACKET_BLOCK_UPDATE_BATCH, bad);
    // A count the payload cannot hold is refused whole.
    send(PACKET_BLOCK_UPDATE_BATCH, batch_of({records[2]}, 3));
    send(PACKET_BLOCK_UPDATE_BATCH, std::vector<uint8_t>{0x01});
    settle();
    EXPECT_EQ(count_of(log_text(), "Malformed block update batch record 1/3"), before + 1);
    EXPECT_EQ(count_of(log_text(), "Malformed block update batch\n"), short_before + 2);
    EXPECT_EQ(block_word_id(block_at(10, 0, 0)), 7);
    EXPECT_EQ(block_word_id(block_at(11, 0, 0)), 0);
    EXPECT_EQ(block_word_id(block_at(12, 0, 0)), 0);
    send(PACKET_BLOCK_UPDATE_BATCH, bytes);
    settle();
    EXPECT_EQ(block_word_id(block_at(11, 0, 0)), 7);
    EXPECT_EQ(block_word_id(block_at(12, 0, 0)), 7);
    EXPECT_EQ(client_network_state_get(net), CLIENT_CONN_IN_GAME);
}

TEST_F(WorldMirror, WorldTimeHeightRegionsAndPhysicsReadouts)
{
    // World time counts while the assets sync, and a bad one is ignored.
    cl_conn_state_set(net, CLIENT_CONN_SYNCING_ASSETS, 0, nullptr, -1.0f);
    packet_world_time_t time{5000, 198, 31};
    send_record(PACKET_WORLD_TIME, time, packet_world_time_write);
    send(PACKET_WORLD_TIME, std::vector<uint8_t>{1, 2, 3});
    settle();
    client_network_stats_t stats;
    client_network_stats_get(net, &stats);
    EXPECT_FLOAT_EQ(stats.server_tps, 19.8f);
    EXPECT_FLOAT_EQ(stats.tick_ms, 3.1f);
    EXPECT_GE(client_network_world_tick_get(net), 5000u);

    enter_game();
    packet_height_region_data_t *region = new packet_height_region_data_t();
    region->x = 12, region->z = -4, region->step = 4;
    std::vector<uint8_t> bytes(PACKET_HEIGHT_REGION_DATA_SIZE + 16);
    net_buffer_t buffer = net_buffer_writer(bytes.data(), bytes.size());
    ASSERT_TRUE(packet_height_region_data_write(&buffer, region));
    bytes.resize(buffer.position);
    delete region;
    send(PACKET_HEIGHT_REGION_DATA, bytes);
    // A region without a sample step, and one cut short, are dropped.
    bytes[10] = 0;
    send(PACKET_HEIGHT_REGION_DATA, bytes);
    send(PACKET_HEIGHT_REGION_DATA, std::vector<uint8_t>(100, 0));
    settle();
    EXPECT_EQ(g_heights.load(), 1);
    EXPECT_EQ(g_height_x, 12);
    ASSERT_TRUE(client_network_height_region_request(net, 0, 3, -2));
    frame_t frame;
    ASSERT_TRUE(peer.wait_for(PACKET_HEIGHT_REGION_REQUEST, &frame));

    packet_block_physics_response_t out{};
    EXPECT_FALSE(client_network_block_physics_get(net, &out));
    ASSERT_TRUE(client_network_block_physics_query(net, 0, 1, 2, 3));
    ASSERT_TRUE(peer.wait_for(PACKET_BLOCK_PHYSICS_QUERY, &frame));
    packet_block_physics_response_t response;
    memset(&response, 0, sizeof response);
    response.x = 1, response.y = 2, response.z = 3, response.valid = 1;
    send_record(PACKET_BLOCK_PHYSICS_RESPONSE, response, packet_block_physics_response_write);
    send(PACKET_BLOCK_PHYSICS_RESPONSE, std::vector<uint8_t>{9});
    settle();
    ASSERT_TRUE(client_network_block_physics_get(net, &out));
    EXPECT_EQ(out.z, 3);
    ASSERT_TRUE(client_network_block_physics_get(net, &out)); // reading keeps it
    cl_dimension_switch(net, 2, 0, 0, 0);
    EXPECT_FALSE(client_network_block_physics_get(net, &out));
}

TEST_F(WorldMirror, RequestsKeepTheirRateTheirReaskDelayAndTheTableBound)
{
    enter_game();
    // A far cube of 9 x 9 x 9 missing chunks: 256 go out in this second.
    EXPECT_EQ(client_network_chunks_request(net, 100, 0, 100, 4), 256u);
    EXPECT_EQ(pending_requests(), 256u);
    std::vector<packet_chunk_request_t> asked = requests();
    ASSERT_EQ(asked.size(), 256u);
    EXPECT_EQ(std::make_tuple(asked[0].x, asked[0].y, asked[0].z), std::make_tuple(100, 0, 100));
    EXPECT_EQ(client_network_chunks_request(net, 100, 0, 100, 4), 0u);

    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    // Those asked within five seconds are not asked again; the next 256 are.
    EXPECT_EQ(client_network_chunks_request(net, 100, 0, 100, 4), 256u);
    EXPECT_EQ(pending_requests(), 512u);
    std::vector<packet_chunk_request_t> second = requests();
    std::set<pos_t> first_set, second_set;
    for (const packet_chunk_request_t &r : asked)
        first_set.insert(pos_t{r.x, r.y, r.z});
    for (const packet_chunk_request_t &r : second)
        EXPECT_EQ(first_set.count(pos_t{r.x, r.y, r.z}), 0u);

    // With 512 tracked a new chunk still goes out, untracked.
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    EXPECT_EQ(client_network_chunks_request(net, 100, 0, 100, 4), 729u - 512u);
    EXPECT_EQ(pending_requests(), 512u);
    // An answer clears its entry, requested or not.
    send(PACKET_CHUNK_DATA, chunk_payload(0, pos_t{100, 0, 100}, false));
    settle();
    EXPECT_EQ(pending_requests(), 511u);
}

TEST_F(WorldMirror, ChunksNobodyAskedForAreDroppedWithOneWarningPerConnection)
{
    enter_game_at_spawn();
    const char *warning = "nobody asked for, outside the streaming window";
    size_t warned = count_of(log_text(), warning);
    // Far from the window and never asked for: not kept, one warning for all.
    for (int32_t x = 0; x < 20; x++)
        send(PACKET_CHUNK_DATA, chunk_payload(0, pos_t{300 + x, 0, 0}, true));
    settle();
    EXPECT_TRUE(loaded().empty());
    EXPECT_EQ(g_arrivals.load(), 0);
    EXPECT_EQ(count_of(log_text(), warning), warned + 1);

    // In the window with its slack (two chunks out), asked for or not: kept.
    send(PACKET_CHUNK_DATA, chunk_payload(0, pos_t{2, 1, -1}, true));
    // Asked for outside the window: kept.
    ASSERT_EQ(client_network_chunks_request(net, 300, 0, 0, 0), 1u);
    send(PACKET_CHUNK_DATA, chunk_payload(0, pos_t{300, 0, 0}, true));
    settle();
    EXPECT_EQ(loaded(), (std::set<pos_t>{pos_t{2, 1, -1}, pos_t{300, 0, 0}}));
    // Held already: a newer copy replaces it wherever it lies.
    send(PACKET_CHUNK_DATA, chunk_payload(0, pos_t{300, 0, 0}, true));
    settle();
    EXPECT_EQ(g_arrivals.load(), 3);

    // Asked for, then left behind by the window before it came: not kept.
    client_network_chunks_stream(net, 0, 1, -1, 1);
    requests();
    client_network_chunks_stream(net, 50, 1, -1, 1);
    send(PACKET_CHUNK_DATA, chunk_payload(0, pos_t{-1, 1, -1}, true));
    send(PACKET_CHUNK_DATA, chunk_payload(0, pos_t{50, 1, -1}, true));
    settle();
    EXPECT_EQ(loaded(), (std::set<pos_t>{pos_t{300, 0, 0}, pos_t{50, 1, -1}}));
    EXPECT_EQ(count_of(log_text(), warning), warned + 1);
}

TEST_F(WorldMirror, StreamingWindowRequestsNewSlicesAndReleasesBeyondOneChunkOfSlack)
{
    enter_game();
    cl_chunks_request(net);
    requests();
    fill_cube(k_spawn_chunk, 1);
    int32_t cx = std::get<0>(k_spawn_chunk), cy = std::get<1>(k_spawn_chunk), cz = std::get<2>(k_spawn_chunk);

    // One chunk along x: the new slice is asked for, nothing is released.
    client_network_chunks_stream(net, cx + 1, cy, cz, 1);
    std::vector<packet_chunk_request_t> slice = requests();
    std::set<pos_t> slice_set;
    for (const packet_chunk_request_t &r : slice)
        slice_set.insert(pos_t{r.x, r.y, r.z});
    EXPECT_EQ(slice_set.size(), 9u);
    for (const pos_t &p : slice_set)
        EXPECT_EQ(std::get<0>(p), cx + 2);
    EXPECT_EQ(g_releases.load(), 0);
    EXPECT_EQ(loaded().size(), 27u);

    // Three more: everything more than two chunks from the centre goes.
    for (const pos_t &p : slice_set)
        send(PACKET_CHUNK_DATA, chunk_payload(0, p, true));
    settle();
    client_network_chunks_stream(net, cx + 4, cy, cz, 1);
    requests();
    std::set<pos_t> held = loaded();
    for (const pos_t &p : held)
        EXPECT_LE(std::abs(std::get<0>(p) - (cx + 4)), 2) << std::get<0>(p);
    EXPECT_EQ(held.size(), 9u); // only the x = cx + 2 slice is within reach
    EXPECT_EQ(g_releases.load(), 27);

    // A radius of 5 streams only two layers above and below.
    client_network_chunks_stream(net, cx + 4, cy, cz, 5);
    for (const packet_chunk_request_t &r : requests())
        EXPECT_LE(std::abs(r.y - cy), 2);
    // Leaving the game leaves the window alone.
    cl_conn_state_set(net, CLIENT_CONN_AWAITING_SERVER, 0, nullptr, -1.0f);
    client_network_chunks_stream(net, cx + 40, cy, cz, 1);
    EXPECT_TRUE(requests().empty());
}

TEST_F(WorldMirror, DimensionSwitchEmptiesTheMirrorAndReadersOutliveAReconnect)
{
    enter_game();
    cl_chunks_request(net);
    requests();
    fill_cube(k_spawn_chunk, 1);
    ASSERT_EQ(loaded().size(), 27u);

    // The same dimension: nothing happens, not even the position.
    cl_dimension_switch(net, 0, 500, 500, 500);
    double spawn[3];
    uint16_t dimension = 9;
    client_network_spawn_get(net, spawn, &dimension);
    EXPECT_EQ(spawn[0], 10.5);
    EXPECT_EQ(loaded().size(), 27u);

    size_t before = count_of(log_text(), "Dimension 0 -> 1: dropped 27 chunk(s) of the old one");
    cl_dimension_switch(net, 1, 640, 64, 0);
    EXPECT_EQ(count_of(log_text(), "Dimension 0 -> 1: dropped 27 chunk(s) of the old one"), before + 1);
    client_network_spawn_get(net, spawn, &dimension);
    EXPECT_EQ(dimension, 1);
    EXPECT_EQ(spawn[0], 640);
    EXPECT_TRUE(loaded().empty());
    EXPECT_FALSE(client_network_stream_ready(net));
    // Once the window is at the new position, a late chunk of the old
    // dimension is dropped and the new one's is kept.
    client_network_chunks_stream(net, 10, 1, 0, 1);
    send(PACKET_CHUNK_DATA, chunk_payload(0, pos_t{10, 1, 0}, true));
    send(PACKET_CHUNK_DATA, chunk_payload(1, pos_t{10, 1, 0}, true));
    settle();
    EXPECT_EQ(loaded(), std::set<pos_t>{pos_t(10, 1, 0)});

    // A reader keeps its store across a reconnect; the new one starts empty.
    client_store_ref_t *reader = client_network_store_acquire(net);
    ASSERT_NE(reader, nullptr);
    client_network_disconnect(net);
    ASSERT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_DISCONNECTED; }));
    fake_peer_t second;
    ASSERT_TRUE(second.open());
    ASSERT_TRUE(client_network_connect(net, "127.0.0.1", second.port, k_uuid, "Ada", ""));
    EXPECT_TRUE(chunk_store_contains(reader->store, 10, 1, 0));
    EXPECT_TRUE(loaded().empty());
    client_store_ref_release(reader);
}

TEST_F(WorldMirror, FieldUpdateWritesTheMaskedBricksAndMaskZeroDropsThePage)
{
    enter_game_at_spawn();
    send(PACKET_CHUNK_DATA, chunk_payload(0, pos_t{0, 0, 0}, false));
    settle();
    packet_field_update_t update;
    memset(&update, 0, sizeof update);
    update.mask = 1ull << 5;
    for (int b = 0; b < PACKET_FIELD_BRICKS; b++)
        update.air[b] = 3.0f, update.wall[b] = -2.0f;
    send_record(PACKET_FIELD_UPDATE, update, packet_field_update_write);
    // A chunk the mirror does not hold is left alone; a cut one is refused.
    update.x = 40;
    send_record(PACKET_FIELD_UPDATE, update, packet_field_update_write);
    send(PACKET_FIELD_UPDATE, std::vector<uint8_t>(14, 0xff));
    settle();
    client_store_ref_t *ref = client_network_store_acquire(net);
    chunk_store_edit_lock(ref->store);
    const chunk_field_page_t *page = chunk_field_get(chunk_store_get(ref->store, 0, 0, 0));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->active_mask, 1ull << 5);
    for (int b = 0; b < PACKET_FIELD_BRICKS; b++) {
        EXPECT_EQ(page->bricks[b].energy_air, b == 5 ? 3.0f : 0.0f) << b;
        EXPECT_EQ(page->bricks[b].energy_matter, b == 5 ? -2.0f : 0.0f) << b;
    }
    chunk_store_edit_unlock(ref->store);
    EXPECT_EQ(count_of(log_text(), "Malformed field update"), 1u);

    update.x = 0;
    update.mask = 0;
    send_record(PACKET_FIELD_UPDATE, update, packet_field_update_write);
    settle();
    chunk_store_edit_lock(ref->store);
    EXPECT_EQ(chunk_field_get(chunk_store_get(ref->store, 0, 0, 0)), nullptr);
    chunk_store_edit_unlock(ref->store);
    client_store_ref_release(ref);
}

// The real server: the session joins, asks for the spawn's chunks and gets
// all 27, then another player's placement reaches the mirror's cell.
TEST(WorldMirrorServer, SpawnChunksAndAnotherPlayersEditReachTheMirror)
{
    // The server's content, so that block and shape ids agree with it.
    engine_t engine{};
    engine.events = events_get();
    engine.cmdline = cmdline_init();
    static const char *argv[] = {"maplorn"};
    ASSERT_TRUE(cmdline_parse(1, argv));
    ASSERT_NE(config_init(&engine, nullptr), nullptr);
    assets_api_t *assets_api = assets_init();
    ASSERT_NE(assets_api, nullptr);
    ASSERT_TRUE(assets_folder_load((std::string(MAPLORN_BASE_ASSETS_DIR)).c_str()));
    events_flush();
    locale_api_t *locale = locale_init();
    ASSERT_NE(locale, nullptr);
    registries_t *registries = registries_init();
    ASSERT_NE(registries, nullptr);
    events_flush();
    uint16_t stone = blocks_id_get("base:stone");
    ASSERT_NE(stone, 0);

    temp_dir_t tmp;
    net_test_server_t server;
    ASSERT_TRUE(server.start(tmp, {"--op=alice", "--world.seed=7"}));
    ASSERT_TRUE(net_channels_init());
    unsetenv("MAPLORN_TEST_CLIENT_TIMEOUTS");
    client_network_t *net = client_network_create();
    ASSERT_NE(net, nullptr);
    ASSERT_TRUE(client_network_connect(net, "127.0.0.1", server.port, k_uuid, "mira", ""));
    // The session syncs the assets, enters the game and asks for the spawn.
    ASSERT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_IN_GAME; }, 60000))
        << server.log();
    ASSERT_TRUE(eventually([&] { return client_network_stream_ready(net); }, 60000)) << server.log();

    double spawn[3];
    client_network_spawn_get(net, spawn, nullptr);
    int32_t c[3] = {(int32_t)std::floor(spawn[0]), (int32_t)std::floor(spawn[1]), (int32_t)std::floor(spawn[2])};
    net_test_client_t alice;
    uint8_t alice_id[16];
    net_test_uuid(1, alice_id);
    packet_handshake_response_t response{};
    ASSERT_TRUE(alice.connect(server.port));
    ASSERT_TRUE(alice.handshake("alice", alice_id, &response));
    net_test_assets_t assets;
    ASSERT_TRUE(alice.assets_sync(0, {}, &assets));
    ASSERT_TRUE(alice.send_packet(PACKET_GODMODE, packet_godmode_write, packet_godmode_t{1}));
    net_test_frame_t frame;
    ASSERT_TRUE(alice.wait_for(PACKET_GODMODE, &frame));
    packet_inventory_set_t set{};
    snprintf(set.slot, sizeof set.slot, "base:left_hand");
    snprintf(set.item, sizeof set.item, "base:stone");
    set.count = 64;
    ASSERT_TRUE(alice.send_packet(PACKET_INVENTORY_SET, packet_inventory_set_write, set));
    ASSERT_TRUE(alice.wait_for(PACKET_PLAYER_INVENTORY, &frame));
    packet_block_action_t action{};
    action.x = c[0], action.y = c[1], action.z = c[2];
    action.block = stone;
    action.shape = (uint8_t)shapes_id_get("base:shapes/slab");
    ASSERT_TRUE(alice.send_packet(PACKET_BLOCK_ACTION, packet_block_action_write, action));

    auto cell_block = [&] {
        client_store_ref_t *ref = client_network_store_acquire(net);
        chunk_store_edit_lock(ref->store);
        uint16_t id = block_word_id(chunk_store_block_get(ref->store, c[0], c[1], c[2]));
        chunk_store_edit_unlock(ref->store);
        client_store_ref_release(ref);
        return id;
    };
    EXPECT_TRUE(eventually([&] { return cell_block() == stone; }, 20000)) << cell_block() << "\n" << server.log();
    client_network_destroy(net);
    net_channels_shutdown();
    EXPECT_EQ(server.stop(), 0);
    registries_shutdown(registries);
    locale_shutdown(locale);
    assets_shutdown(assets_api);
    events_flush();
    config_shutdown();
    cmdline_shutdown();
}

// The server may serve a chunk from a copy taken before an edit whose update
// reached the client first. Updates for a chunk asked for and not yet here are
// applied again when it arrives, in their order; a chunk that came before its
// update takes it at once.
TEST_F(WorldMirror, UpdatesThatOutrunTheirAskedForChunkAreAppliedWhenItArrives)
{
    enter_game_at_spawn();
    struct case_t {
        const char *name;
        pos_t chunk;
        int32_t x, y, z;
        std::vector<uint16_t> blocks; // sent in this order before the chunk
    };
    const case_t cases[] = {
        {"one update", k_spawn_chunk, 1, 65, -63, {9}},
        {"the last of three wins", pos_t{1, 1, -1}, 127, 127, -1, {9, 0, 12}},
        {"negative coordinates", pos_t{-1, 0, -2}, -1, 0, -65, {12}},
        {"set then cleared", pos_t{0, 2, 0}, 5, 130, 6, {9, 0}},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        for (uint16_t block : c.blocks)
            send_record(PACKET_BLOCK_UPDATE, update_at(c.x, c.y, c.z, block), packet_block_update_write);
        settle();
        send(PACKET_CHUNK_DATA, chunk_payload(0, c.chunk, true));
        settle();
        ASSERT_TRUE(loaded().count(c.chunk));
        EXPECT_EQ(block_word_id(block_at(c.x, c.y, c.z)), c.blocks.back());
    }
    // Once here, a chunk takes an update directly and a later copy of it is not
    // patched with updates it had already taken.
    send_record(PACKET_BLOCK_UPDATE, update_at(2, 65, -63, 9), packet_block_update_write);
    settle();
    EXPECT_EQ(block_word_id(block_at(2, 65, -63)), 9u);
    send(PACKET_CHUNK_DATA, chunk_payload(0, k_spawn_chunk, true));
    settle();
    EXPECT_EQ(block_word_id(block_at(2, 65, -63)), 0u);
}

// A chunk asked again after five seconds can come twice; the second copy may
// be older than updates taken since the first, so it gets them again. Updates
// held for a request that goes away are dropped with it: replayed later over a
// newer copy, they would bring back what the server has since changed.
TEST_F(WorldMirror, ASecondCopyOfAReaskedChunkGetsTheUpdatesTakenSinceTheFirst)
{
    enter_game_at_spawn();
    const pos_t chunk{1, 1, -1};
    auto age_request = [&](const pos_t &p) {
        thread_mutex_lock(&net->mutex);
        for (uint32_t i = 0; i < net->mirror.request_count; i++) {
            client_chunk_request_t &r = net->mirror.requests[i];
            if (r.x == std::get<0>(p) && r.y == std::get<1>(p) && r.z == std::get<2>(p))
                r.sent_ms -= CLIENT_CHUNK_REASK_MS + 1000;
        }
        thread_mutex_unlock(&net->mutex);
    };
    age_request(chunk);
    ASSERT_EQ(client_network_chunks_request(net, 1, 1, -1, 0), 1u);
    requests();
    send(PACKET_CHUNK_DATA, chunk_payload(0, chunk, true));
    send_record(PACKET_BLOCK_UPDATE, update_at(100, 100, -10, 9), packet_block_update_write);
    send_record(PACKET_BLOCK_UPDATE, update_at(101, 100, -10, 9), packet_block_update_write);
    send_record(PACKET_BLOCK_UPDATE, update_at(101, 100, -10, 0), packet_block_update_write);
    settle();
    EXPECT_EQ(block_word_id(block_at(100, 100, -10)), 9u);
    send(PACKET_CHUNK_DATA, chunk_payload(0, chunk, false, 12));
    settle();
    EXPECT_EQ(block_word_id(block_at(100, 100, -10)), 9u) << "the second copy predates the update";
    EXPECT_EQ(block_word_id(block_at(101, 100, -10)), 0u);
    EXPECT_EQ(block_word_id(block_at(64, 64, -64)), 12u) << "what the copy brings stays";
    // Both answers came: the request and its held updates are gone.
    thread_mutex_lock(&net->mutex);
    const uint32_t held = net->mirror.held_count;
    thread_mutex_unlock(&net->mutex);
    EXPECT_EQ(held, 0u);

    // An update held for a chunk whose request the window releases is not
    // replayed when the chunk is asked for again and comes back newer.
    const int32_t cx = std::get<0>(k_spawn_chunk), cy = std::get<1>(k_spawn_chunk), cz = std::get<2>(k_spawn_chunk);
    const pos_t west{cx - 1, cy, cz};
    const int32_t ex = (cx - 1) * 64 + 3, ey = cy * 64 + 3, ez = cz * 64 + 3;
    send_record(PACKET_BLOCK_UPDATE, update_at(ex, ey, ez, 9), packet_block_update_write);
    settle();
    client_network_chunks_stream(net, cx + 10, cy, cz, 1);
    requests();
    client_network_chunks_stream(net, cx, cy, cz, 1);
    std::vector<packet_chunk_request_t> again = requests();
    bool asked = false;
    for (const packet_chunk_request_t &r : again)
        asked = asked || pos_t{r.x, r.y, r.z} == west;
    ASSERT_TRUE(asked);
    send(PACKET_CHUNK_DATA, chunk_payload(0, west, true));
    settle();
    ASSERT_TRUE(loaded().count(west));
    EXPECT_EQ(block_word_id(block_at(ex, ey, ez)), 0u);
}

// The world tick counts on between the server's world times, except while two
// of them in a row name the same tick (a frozen server): then the sun stays.
TEST_F(WorldMirror, WorldTickCountsOnUntilTheServerRepeatsItsTick)
{
    enter_game();
    auto until_past = [&](uint64_t tick) {
        for (int i = 0; i < 500 && client_network_world_tick_get(net) <= tick; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return client_network_world_tick_get(net) > tick;
    };
    packet_world_time_t time{5000, 200, 10};
    send_record(PACKET_WORLD_TIME, time, packet_world_time_write);
    settle();
    EXPECT_TRUE(until_past(5000));
    send_record(PACKET_WORLD_TIME, time, packet_world_time_write);
    settle();
    EXPECT_EQ(client_network_world_tick_get(net), 5000u);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(client_network_world_tick_get(net), 5000u) << "frozen";
    time.world_tick = 5040;
    send_record(PACKET_WORLD_TIME, time, packet_world_time_write);
    settle();
    EXPECT_GE(client_network_world_tick_get(net), 5040u);
    EXPECT_TRUE(until_past(5040)) << "resumed";
}
