// Players, inventory, god mode, corrections, dropped items and wires of the
// client session: hostile and rare input from a framed peer that plays the
// server, then the real server with a second codec-built client.
#include "client/session/client_players.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__, while Clang answers through __has_feature. That second
// question sits in a nested condition because a preprocessor without __has_feature could not parse
// it on the same line.
#define MAPLORN_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MAPLORN_TEST_ASAN 1
#endif
#endif
#ifdef MAPLORN_TEST_ASAN
// From the sanitizer runtime (not every toolchain ships its header).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "client/session/client_network.h"
#include "client/session/client_views.h"
#include "client/world/items_mirror.h"
#include "client/world/multiblock_mirror.h"
#include "content/block_entities.h"
#include "content/blocks.h"
#include "content/items.h"
#include "content/multiblocks.h"
#include "content/registries.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/locale.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "net/net_channels.h"
#include "net/packet_types.h"
#include "net/packets_cell.h"
#include "net/packets_conn.h"
#include "net/packets_edit.h"
#include "net/packets_world.h"
#include "tests/client/session/fake_server_peer.h"
#include "tests/support/log_env.h"
#include "tests/support/net_test_client.h"
#include "tests/support/net_test_server.h"
#include "tests/support/registry_set_fixture.h"
#include "tests/support/test_support.h"
#include "world/chunk_cells.h"
#include "world/chunk_codec.h"
#include "world/chunk_store.h"

// Checks what the session's getters report after server packets arrive. The fixture's tests play
// the server by hand: they send a packet, call settle so that the worker has handled it, then read
// the mirror through the public getters. Datagrams are not covered by settle, so those tests poll
// or wait instead. The last two tests start a real server with matching content and a second
// client, and poll with generous time limits. Both kinds destroy the session before shutting the
// channels down.
static testing::Environment *const _env =
    testing::AddGlobalTestEnvironment(new log_env_t(LOG_DEBUG, LOG_ENV_WITH_EVENTS));

namespace {

// The session's own player id. The tests also send packets that name it, to see that they do not
// create an entry among the other players.
const uint8_t k_uuid[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// The system picks the session's local datagram port, so the peer has to ask the socket for it
// before it can send anything there. The port comes back in network byte order.
uint16_t udp_port_of(client_network_t *net)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(net->udp->fd, (sockaddr *)&address, &length);
    return ntohs(address.sin_port);
}

// The search resumes one character after the last match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

// Copies the getter's list into a vector and frees the original, so that callers own nothing. The
// mirror's order is kept, and some tests rely on it when they index the result.
std::vector<client_player_t> players_of(client_network_t *net)
{
    client_player_t *list = nullptr;
    uint32_t count = client_network_players_get(net, &list);
    std::vector<client_player_t> out(list, list + count);
    mem_free(list);
    return out;
}

// The result points into the given list and is valid only as long as that list lives. Callers that
// read the record keep the list in a variable, and a temporary is good only for a comparison with
// null.
const client_player_t *find_player(const std::vector<client_player_t> &list, const uint8_t *uuid)
{
    for (const client_player_t &p : list)
        if (memcmp(p.uuid, uuid, 16) == 0)
            return &p;
    return nullptr;
}

// Bytes the process holds on the heap now: the sanitizer's count when
// AddressSanitizer runs, malloc's otherwise.
size_t live_heap_bytes()
{
#ifdef MAPLORN_TEST_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// Brings a session up against the fake peer and leaves it in the in-game state with an empty
// mirror. The members are used from the test's thread, while the packets are handled on the
// session's worker.
class ClientPlayers : public testing::Test {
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
        // The state is set directly, which skips the asset and world exchange that a real server
        // would go through after the handshake.
        cl_conn_state_set(net, CLIENT_CONN_IN_GAME, 0, nullptr, -1.0f);
    }
    void TearDown() override
    {
        // The session goes first, because its worker may use the channels until it has ended.
        client_network_destroy(net);
        net_channels_shutdown();
    }
    // Encodes a record with its packet writer and sends it over the stream. The writer's type is
    // left open so that any write function fits, and 64 KiB hold the largest record sent this way.
    // A failing ASSERT leaves only this helper, not the test that called it.
    template <typename T, typename W> void send_record(uint16_t type, const T &record, W writer)
    {
        std::vector<uint8_t> bytes(1 << 16);
        net_buffer_t buffer = net_buffer_writer(bytes.data(), bytes.size());
        ASSERT_TRUE(writer(&buffer, &record));
        ASSERT_TRUE(peer.send(type, buffer));
    }
    // Sends bytes as they are, for payloads that the packet writers would not produce. The peer
    // sends what lies before the buffer's position, so the position is moved to the end by hand.
    void send_bytes(uint16_t type, const std::vector<uint8_t> &payload)
    {
        net_buffer_t buffer = net_buffer_reader(payload.data(), payload.size());
        buffer.position = payload.size();
        ASSERT_TRUE(peer.send(type, buffer));
    }
    // A ping answered means every frame sent before it was handled.
    void settle()
    {
        uint8_t bytes[16];
        net_buffer_t buffer = net_buffer_writer(bytes, sizeof bytes);
        // The number grows with each call, so the answer to an earlier ping cannot be taken for
        // this one.
        ASSERT_TRUE(packet_ping_write(&buffer, ++ping));
        ASSERT_TRUE(peer.send(PACKET_PING, buffer));
        for (;;) {
            frame_t frame;
            ASSERT_TRUE(peer.wait_for(PACKET_PONG, &frame, 20000)) << "no answer to the ping";
            net_buffer_t reader = net_buffer_reader(frame.payload.data(), frame.payload.size());
            uint64_t value = 0;
            // Answers with another number are skipped. The guarantee rests on the stream's order
            // and says nothing about datagrams, which travel apart from it.
            if (packet_ping_read(&reader, &value) && value == ping)
                return;
        }
    }
    // Sends a player's motion to the session's datagram port. The velocity is fixed at 2 so that a
    // test can tell later whether a join has overwritten it. Arrival has to be polled for, since
    // settle does not wait for datagrams.
    void state_datagram(const uint8_t *uuid, uint32_t sequence, double x)
    {
        packet_player_state_t state{};
        memcpy(state.uuid, uuid, 16);
        state.move.x = x;
        state.move.velocity_x = 2.0f;
        state.move.sequence = sequence;
        uint8_t bytes[128];
        net_buffer_t buffer = net_buffer_writer(bytes, sizeof bytes);
        ASSERT_TRUE(packet_player_state_write(&buffer, &state));
        ASSERT_TRUE(peer.datagram(true, udp_port_of(net), PACKET_PLAYER_STATE, bytes, (size_t)buffer.position));
    }
    fake_peer_t peer;
    client_network_t *net = nullptr;
    // The number of the last ping sent; settle raises it before each use.
    uint64_t ping = 0;
};

// Walks one player through unknown, known by motion only, named, and gone, and checks after each
// step that packets about the same uuid change one entry and do not add a second.
TEST_F(ClientPlayers, StatesJoinsLeavesAndRenamesKeepOneRecordPerPlayer)
{
    uint8_t bob[16], cy[16], dee[16];
    net_test_uuid(1, bob), net_test_uuid(2, cy), net_test_uuid(3, dee);
    // A stale datagram is ignored; sequence 0 always applies; our own uuid never lands.
    state_datagram(bob, 7, 7.0);
    ASSERT_TRUE(eventually([&] { return players_of(net).size() == 1; }));
    state_datagram(bob, 6, 6.0);
    state_datagram(k_uuid, 9, 9.0);
    settle();
    // The two datagrams should have no visible effect, so there is nothing to poll for. The pause
    // gives them time to arrive before the list is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto list = players_of(net);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].x, 7.0);
    // Sequence 6 came after 7 and was dropped, so position and sequence are still those of the
    // first datagram.
    EXPECT_EQ(list[0].sequence, 7u);
    // The entry was created by a motion packet, which carries no name. The name stays empty until
    // the join.
    EXPECT_STREQ(list[0].name, "");
    state_datagram(bob, 0, 1.0);
    ASSERT_TRUE(eventually([&] { return players_of(net)[0].x == 1.0; }));

    // A join of a known player keeps its motion and sequence.
    packet_player_join_t join{};
    memcpy(join.uuid, bob, 16);
    snprintf(join.name, sizeof join.name, "bob");
    // The same record is sent three times with only uuid and name changed, so all three players
    // stand at y 5.
    join.y = 5.0;
    send_record(PACKET_PLAYER_JOIN, join, packet_player_join_write);
    memcpy(join.uuid, cy, 16);
    snprintf(join.name, sizeof join.name, "cy");
    send_record(PACKET_PLAYER_JOIN, join, packet_player_join_write);
    memcpy(join.uuid, dee, 16);
    snprintf(join.name, sizeof join.name, "dee");
    send_record(PACKET_PLAYER_JOIN, join, packet_player_join_write);
    settle();
    list = players_of(net);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_STREQ(list[0].name, "bob");
    // The speed still comes from the datagram, while the height below comes from the join: the
    // join updated the existing entry and did not replace it.
    EXPECT_EQ(list[0].velocity_x, 2.0f);
    EXPECT_EQ(list[0].y, 5.0);
    EXPECT_EQ(list[0].flags, 1);

    packet_player_leave_t leave{};
    memcpy(leave.uuid, bob, 16);
    send_record(PACKET_PLAYER_LEAVE, leave, packet_player_leave_write);
    packet_player_rename_t rename{};
    memcpy(rename.uuid, cy, 16);
    snprintf(rename.name, sizeof rename.name, "cyrus");
    send_record(PACKET_PLAYER_RENAME, rename, packet_player_rename_write);
    // A rename that names the session's own uuid changes the session's player name and leaves the
    // list alone.
    memcpy(rename.uuid, k_uuid, 16);
    snprintf(rename.name, sizeof rename.name, "Ada2");
    send_record(PACKET_PLAYER_RENAME, rename, packet_player_rename_write);
    settle();
    list = players_of(net);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(memcmp(list[0].uuid, dee, 16), 0); // the last moved into the first place
    // Looked up by uuid, because removing a player does not keep the order: bob, cy, dee becomes
    // dee, cy.
    EXPECT_STREQ(find_player(list, cy)->name, "cyrus");
    EXPECT_STREQ(net->player_name, "Ada2");
    EXPECT_EQ(count_of(log_text(), "renamed to 'cyrus'"), 1u);
    // The join's log line appears once for the player, even though the list was read several times
    // and changed around it.
    EXPECT_EQ(count_of(log_text(), "Player 'dee' ("), 1u);
}

// Each kind of one-time news is sent, taken once with its content checked, then taken again to see
// that nothing is left. Two of the kinds are sent twice first, to show how news that has not been
// taken yet is combined.
TEST_F(ClientPlayers, TakesClearWhatTheyHandOut)
{
    packet_player_impulse_t impulse{0, 2, 0};
    send_record(PACKET_PLAYER_IMPULSE, impulse, packet_player_impulse_write);
    // Impulses that wait to be taken add up: {0, 2, 0} and {1, 0, 0} are handed out as {1, 2, 0}.
    // Replacing the first would lose a push that came between two frames.
    impulse = packet_player_impulse_t{1, 0, 0};
    send_record(PACKET_PLAYER_IMPULSE, impulse, packet_player_impulse_write);
    packet_use_failed_t failed{};
    snprintf(failed.reason, sizeof failed.reason, "base:ui.use.no_room_for_this_item");
    failed.notice = 1;
    send_record(PACKET_USE_FAILED, failed, packet_use_failed_write);
    packet_block_entity_used_t used{0, 1, 2, 3};
    send_record(PACKET_BLOCK_ENTITY_USED, used, packet_block_entity_used_write);
    // Here the newer packet replaces the older one. A single take returns x 4, and the cell with x
    // 1 is no longer reported.
    used.x = 4;
    send_record(PACKET_BLOCK_ENTITY_USED, used, packet_block_entity_used_write);
    packet_player_move_t move{};
    move.x = 3.5, move.y = 80, move.z = -1;
    move.yaw = 1.5f;
    send_record(PACKET_PLAYER_MOVE, move, packet_player_move_write);
    settle();

    float v[3];
    EXPECT_TRUE(client_network_impulse_take(net, v));
    EXPECT_EQ(v[0], 1.0f);
    EXPECT_EQ(v[1], 2.0f);
    EXPECT_EQ(v[2], 0.0f);
    EXPECT_FALSE(client_network_impulse_take(net, v));
    // A take that finds nothing still writes zeros, so a caller that ignores the result does not
    // apply the last impulse again.
    EXPECT_EQ(v[1], 0.0f);

    // Deliberately too small for the reason: 15 characters and the terminating zero fit, which
    // leaves "base:ui.use.no_".
    char text[16];
    uint8_t notice = 9;
    EXPECT_TRUE(client_network_use_failed_take(net, text, sizeof text, &notice));
    EXPECT_STREQ(text, "base:ui.use.no_");
    EXPECT_EQ(notice, 1);
    EXPECT_FALSE(client_network_use_failed_take(net, text, sizeof text, &notice));
    // The failed take resets the flag as well, from the 1 of the take before to 0.
    EXPECT_EQ(notice, 0);

    uint32_t x = 0, y = 0, z = 0;
    EXPECT_EQ(client_network_block_entity_used_take(net, &x, &y, &z), 1);
    EXPECT_EQ(x, 4u);
    EXPECT_EQ(y, 2u);
    EXPECT_EQ(z, 3u);
    EXPECT_EQ(client_network_block_entity_used_take(net, &x, &y, &z), 0);

    double at[3];
    float yaw = 0;
    // Starts at a value that was not sent, so that the 0 read below must have been written by the
    // take. The outputs passed as null are simply left out.
    uint16_t dimension = 7;
    EXPECT_TRUE(client_network_correction_take(net, at, nullptr, &yaw, nullptr, &dimension));
    EXPECT_EQ(at[0], 3.5);
    EXPECT_EQ(at[1], 80.0);
    EXPECT_EQ(yaw, 1.5f);
    EXPECT_EQ(dimension, 0);
    EXPECT_FALSE(client_network_correction_take(net, at, nullptr, nullptr, nullptr, nullptr));

    // A correction into another dimension empties the mirror first.
    packet_item_spawn_t spawn{};
    spawn.id = 5, spawn.count = 1, spawn.item = 3;
    send_record(PACKET_ITEM_SPAWN, spawn, packet_item_spawn_write);
    // Only the dimension changes, the position stays the same. The change of dimension alone is
    // what must drop the item spawned just before.
    move.dimension = 2;
    send_record(PACKET_PLAYER_MOVE, move, packet_player_move_write);
    settle();
    client_item_t *items = nullptr;
    EXPECT_EQ(client_network_items_get(net, &items), 0u);
    EXPECT_TRUE(client_network_correction_take(net, at, nullptr, nullptr, nullptr, &dimension));
    EXPECT_EQ(dimension, 2);
}

// Inventories with states: a 129-slot one is refused, replaced slots free
// their payloads while copies handed out stay whole (LeakSanitizer and
// AddressSanitizer watch both).
TEST_F(ClientPlayers, InventoryCopiesOutliveTheSlotsTheyCameFrom)
{
    // The reader refuses 129 slots; the writer would clip them, so build the bytes by hand.
    std::vector<uint8_t> bytes(1 << 16);
    net_buffer_t raw = net_buffer_writer(bytes.data(), bytes.size());
    net_buffer_write_u8(&raw, 129);
    for (int i = 0; i < 129; i++) {
        packet_text_write(&raw, "s", 32);
        packet_text_write(&raw, "base:stone", 128);
        net_buffer_write_u32(&raw, 1);
        // A null state of length 0 completes the slot. Each of the 129 slots is well formed, so
        // the number of slots is the only thing to refuse.
        item_state_write(&raw, nullptr, 0);
    }
    ASSERT_TRUE(net_buffer_ok(&raw));
    bytes.resize(raw.position);
    send_bytes(PACKET_PLAYER_INVENTORY, bytes);
    settle();
    // The generation is still 0: the packet was refused as a whole and was not cut down to the
    // slots that fit.
    EXPECT_EQ(client_network_inventory_gen_get(net), 0);

    packet_player_inventory_t *inventory = new packet_player_inventory_t{};
    inventory->count = 40;
    for (int i = 0; i < 40; i++) {
        snprintf(inventory->slots[i].slot, sizeof inventory->slots[i].slot, "slot%d", i);
        snprintf(inventory->slots[i].item, sizeof inventory->slots[i].item, "base:stone");
        inventory->slots[i].count = (uint32_t)i + 1;
        // Each slot gets its own temperature, 300 plus its index, so a copy that mixed up its
        // slots would show. Slot 9 must read 309.
        inventory->slots[i].state.temperature = 300.0f + (float)i;
        inventory->slots[i].state.uses_left = 7;
    }
    send_record(PACKET_PLAYER_INVENTORY, *inventory, packet_player_inventory_write);
    settle();
    EXPECT_EQ(client_network_inventory_gen_get(net), 1);
    packet_inventory_slot_t copies[10];
    // The mirror holds 40 slots but the caller has room for 10, so the first 10 are copied and 10
    // is returned.
    ASSERT_EQ(client_network_inventory_get(net, copies, 10), 10u);
    EXPECT_STREQ(copies[9].slot, "slot9");
    EXPECT_EQ(copies[9].state.temperature, 309.0f);
    // The next inventory has one slot, which makes the session let go of the 40 old ones while the
    // ten copies are still held.
    inventory->count = 1;
    send_record(PACKET_PLAYER_INVENTORY, *inventory, packet_player_inventory_write);
    settle();
    EXPECT_EQ(client_network_inventory_gen_get(net), 2);
    // Read after the source slot was replaced, so the state must belong to the copy and not point
    // into the session.
    EXPECT_EQ(copies[0].state.uses_left, 7);
    // Copies own their states, and the caller gives them back with the number of slots it
    // received.
    client_inventory_slots_free(copies, 10);
    delete inventory;
}

// Sends more than the limit of each mirror and checks two things: the mirror stops exactly at its
// limit, and the log has one warning for each mirror however many entries were dropped.
TEST_F(ClientPlayers, PlayersItemsAndWireChunksStopAtTheirCapsWithOneWarning)
{
    for (uint32_t n = 1; n <= CLIENT_PLAYERS_MAX + 5; n++) {
        packet_player_join_t join{};
        net_test_uuid(n + 100, join.uuid);
        snprintf(join.name, sizeof join.name, "p%u", n);
        send_record(PACKET_PLAYER_JOIN, join, packet_player_join_write);
    }
    // A million distinct item spawns in batches: all but the cap are dropped.
    const uint32_t total = 1000000;
    std::vector<uint8_t> batch(1 << 20);
    for (uint32_t first = 1; first <= total; first += 4096) {
        net_buffer_t w = net_buffer_writer(batch.data(), batch.size());
        // The last batch is shorter: 244 full batches cover 999424 items, so the one that starts
        // at 999425 carries the remaining 576.
        uint16_t count = (uint16_t)std::min<uint32_t>(4096, total - first + 1);
        ASSERT_TRUE(packet_item_spawn_batch_header_write(&w, count));
        for (uint16_t i = 0; i < count; i++) {
            packet_item_spawn_t spawn{};
            spawn.id = first + i, spawn.count = 1, spawn.item = 3;
            ASSERT_TRUE(packet_item_spawn_write(&w, &spawn));
        }
        ASSERT_TRUE(peer.send(PACKET_ITEM_SPAWN_BATCH, w));
        // True at ids 1, 16385, 32769 and so on, which is every fourth batch. Waiting there lets
        // the session catch up, so that the unread stream does not keep growing.
        if (first % (4096 * 4) == 1)
            settle();
    }
    for (uint32_t n = 0; n < CLIENT_WIRE_CHUNKS_MAX + 3; n++) {
        // Gives each n its own chunk: n = 300 becomes x 44, y 2. Repeated positions would replace
        // an entry and would not count towards the limit.
        packet_wire_chunk_header_t header{0, (int32_t)(n % 128), (int32_t)(n / 128), 0, 1};
        packet_wire_t wire{0, 0, 0, 1, 1, 1, 4, 2};
        net_buffer_t w = net_buffer_writer(batch.data(), batch.size());
        ASSERT_TRUE(packet_wire_chunk_header_write(&w, &header) && packet_wire_write(&w, &wire));
        ASSERT_TRUE(peer.send(PACKET_WIRE_CHUNK, w));
        if (n % 4096 == 0)
            settle();
    }
    settle();
    EXPECT_EQ(players_of(net).size(), CLIENT_PLAYERS_MAX);
    client_item_t *items = nullptr;
    EXPECT_EQ(client_network_items_get(net, &items), CLIENT_ITEMS_MAX);
    client_items_free(items, CLIENT_ITEMS_MAX);
    uint32_t epoch = 0, capacity = 0;
    uint64_t stamp = 0;
    client_chunk_pos_t *positions = nullptr;
    uint8_t reset = 0;
    // With epoch and stamp at 0 the reader knows nothing yet, so every stored chunk is reported
    // and reset tells it to start from scratch.
    EXPECT_EQ(client_network_wires_changed(net, &epoch, &stamp, &positions, &capacity, nullptr, &reset),
              CLIENT_WIRE_CHUNKS_MAX);
    EXPECT_EQ(reset, 1);
    mem_free(positions);
    const std::string log = log_text();
    EXPECT_EQ(count_of(log, "players in view; dropping the rest"), 1u);
    EXPECT_EQ(count_of(log, "dropped items in view; dropping the rest"), 1u);
    EXPECT_EQ(count_of(log, "wire chunks in view; dropping the rest"), 1u);
}

// Opt-in soak (MAPLORN_SOAK_SECONDS, 600 for the long run): rounds of fresh
// items spawned, moved, re-spawned, copied out and despawned again. After a
// warm-up the mirror's allocation and the process's live heap stay put;
// LeakSanitizer checks the rest at exit.
TEST_F(ClientPlayers, ItemChurnSoakKeepsMemoryFlat)
{
    const char *env = getenv("MAPLORN_SOAK_SECONDS");
    // Without the variable the value is 0 and the test is skipped, so ordinary runs do not pay for
    // it.
    const int seconds = env ? atoi(env) : 0;
    if (seconds <= 0)
        GTEST_SKIP() << "set MAPLORN_SOAK_SECONDS to run the item churn soak";
    // Per-packet debug lines would only slow the churn down.
    const uint32_t level = logger_get()->get_level();
    logger_get()->set_level(LOG_INFO);
    const uint16_t port = udp_port_of(net);
    // A round is four batches of 4096 items. The same total is checked against the mirror twice
    // before the items are removed again.
    const uint32_t per_round = 16384, per_batch = 4096;
    std::vector<uint8_t> bytes(1 << 20);
    client_item_t *held = nullptr;
    uint32_t held_capacity = 0, held_count = 0, held_generation = 0;
    // Ids go on from round to round and are not reused, so the mirror's lookup has to cope with
    // new keys all the time while its size stays the same.
    uint32_t next_id = 1, rounds = 0, warm_capacity = 0;
    size_t warm_heap = 0, peak_heap = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        const uint32_t first = next_id;
        next_id += per_round;
        for (uint32_t from = first; from < next_id; from += per_batch) {
            net_buffer_t w = net_buffer_writer(bytes.data(), bytes.size());
            ASSERT_TRUE(packet_item_spawn_batch_header_write(&w, (uint16_t)per_batch));
            for (uint32_t i = 0; i < per_batch; i++) {
                packet_item_spawn_t spawn{};
                spawn.id = from + i, spawn.count = 1 + i % 64, spawn.item = 3;
                spawn.x = (int32_t)(i % 32), spawn.y = 40, spawn.z = (int32_t)(i / 32);
                spawn.state.temperature = 290.0f + (float)(i % 100);
                ASSERT_TRUE(packet_item_spawn_write(&w, &spawn));
            }
            ASSERT_TRUE(peer.send(PACKET_ITEM_SPAWN_BATCH, w));
        }
        // Some move (datagrams may be lost: nothing hangs on them), some are re-spawned in place.
        for (uint32_t from = first; from < first + 24 * 16; from += 24) {
            // Sixteen datagrams of 24 entries touch the first 384 items of the round. Not one of
            // them is checked for arrival.
            packet_item_motion_t motion{};
            motion.count = 24;
            for (uint16_t i = 0; i < 24; i++)
                motion.items[i] = packet_item_motion_entry_t{from + i, 1, 41, 1, 0.5f, 0.5f, 0.5f, 1.0f, 0.5f, 0};
            net_buffer_t w = net_buffer_writer(bytes.data(), bytes.size());
            ASSERT_TRUE(packet_item_motion_write(&w, &motion));
            ASSERT_TRUE(peer.datagram(true, port, PACKET_ITEM_MOTION, bytes.data(), (size_t)w.position));
        }
        for (uint32_t id = first; id < first + 512; id++) {
            packet_item_spawn_t spawn{};
            // The id already exists, so the spawn must overwrite its entry. If it added one, the
            // count checked after the settle would be 512 too high.
            spawn.id = id, spawn.count = 2, spawn.item = 4, spawn.y = 42;
            send_record(PACKET_ITEM_SPAWN, spawn, packet_item_spawn_write);
        }
        // The same chunk is replaced every round with 1 to 8 wires, so its list keeps growing and
        // shrinking.
        packet_wire_chunk_header_t header{0, 0, 0, 0, (uint16_t)(1 + rounds % 8)};
        packet_wire_t wire{0, 0, 0, 1, 1, 1, 4, 1};
        net_buffer_t w = net_buffer_writer(bytes.data(), bytes.size());
        ASSERT_TRUE(packet_wire_chunk_header_write(&w, &header));
        for (uint16_t i = 0; i < header.count; i++)
            ASSERT_TRUE(packet_wire_write(&w, &wire));
        ASSERT_TRUE(peer.send(PACKET_WIRE_CHUNK, w));
        // All spawns must have been handled before the counts below are compared.
        settle();

        for (int step = 0; step < 5; step++)
            client_network_items_animate(net, 1.0f / 60.0f);
        // One buffer serves all rounds, as it would for a renderer. The count that comes back is
        // passed in again next time, because it tells how many entries the buffer holds.
        held_count = client_network_items_snapshot(net, &held, &held_capacity, &held_generation, held_count);
        ASSERT_EQ(held_count, per_round);
        client_item_t *copies = nullptr;
        ASSERT_EQ(client_network_items_get(net, &copies), per_round);
        client_items_free(copies, per_round);

        for (uint32_t id = first; id < next_id; id++) {
            packet_item_despawn_t despawn{id};
            // Items are removed one packet at a time, 16384 in each round, which exercises the
            // single removal path and not just a bulk clear.
            send_record(PACKET_ITEM_DESPAWN, despawn, packet_item_despawn_write);
        }
        settle();
        ASSERT_EQ(client_network_items_get(net, &copies), 0u);
        rounds++;
        const size_t heap = live_heap_bytes();
        // The first round may still grow tables and buffers, so the second is the baseline. Later
        // rounds only raise the peak that is compared with it.
        if (rounds == 2) {
            warm_heap = heap;
            // The capacity is an internal field that the worker also changes, so it is read under
            // the session's mutex.
            thread_mutex_lock(&net->mutex);
            warm_capacity = net->items.capacity;
            thread_mutex_unlock(&net->mutex);
        } else if (rounds > 2) {
            peak_heap = std::max(peak_heap, heap);
        }
    }
    logger_get()->set_level(level);
    client_items_free(held, held_count);
    // Two rounds set the baseline and a third gives the first value to compare, so fewer than
    // three would prove nothing.
    ASSERT_GE(rounds, 3u) << "the soak needs more time for a warm-up and a comparison";
    thread_mutex_lock(&net->mutex);
    const uint32_t capacity = net->items.capacity;
    thread_mutex_unlock(&net->mutex);
    EXPECT_EQ(capacity, warm_capacity);
    // The live heap may rise by up to 8 MiB over the baseline, because buffers in flight differ
    // from round to round. A leak that adds up over the rounds goes past that.
    EXPECT_LT(peak_heap, warm_heap + (8u << 20)) << rounds << " rounds, " << next_id - 1 << " items";
    printf("item churn: %u rounds, %u items, live heap %zu kB after warm-up, at most %zu kB later\n", rounds,
           next_id - 1, warm_heap >> 10, peak_heap >> 10);
}

// An item that moved glides towards where the server put it and settles there.
TEST_F(ClientPlayers, MovingItemGlidesBoundedAndSettlesAtItsCell)
{
    packet_item_spawn_t spawn{};
    spawn.id = 42, spawn.count = 1, spawn.item = 3;
    spawn.x = 10, spawn.y = 20, spawn.z = 30;
    // The item starts at x 10.5, which is cell 10 plus the offset. The numbers expected further
    // down are counted from there.
    spawn.offset_x = 0.5f;
    send_record(PACKET_ITEM_SPAWN, spawn, packet_item_spawn_write);
    packet_item_motion_t motion{};
    motion.count = 1;
    // Reports the same place with a speed of 1 block per second along x, so all movement on
    // display comes from running ahead of the report.
    motion.items[0] = packet_item_motion_entry_t{42, 10, 20, 30, 0.5f, 0, 0, 1.0f, 0, 0};
    std::vector<uint8_t> bytes(1024);
    net_buffer_t w = net_buffer_writer(bytes.data(), bytes.size());
    ASSERT_TRUE(packet_item_motion_write(&w, &motion));
    uint16_t port = udp_port_of(net);
    settle();
    // Read after the settle, so that the change made by the spawn is already included and the next
    // change can only be the motion's.
    uint32_t before = client_network_items_generation_get(net);
    ASSERT_TRUE(peer.datagram(true, port, PACKET_ITEM_MOTION, bytes.data(), (size_t)w.position));
    ASSERT_TRUE(eventually([&] { return client_network_items_generation_get(net) != before; }));
    // Steps of zero and of negative length are tried as well. The generation is read after them,
    // so the later comparison does not depend on what they do.
    client_network_items_animate(net, 0.0f);
    client_network_items_animate(net, -1.0f);
    uint32_t generation = client_network_items_generation_get(net);
    // Without a newer report the item stops 1.5 blocks along its velocity.
    std::this_thread::sleep_for(std::chrono::milliseconds(1700));
    // At 1 block per second the limit of 1.5 blocks is reached after 1.5 seconds, and the pause of
    // 1.7 is just past it. The 100 steps of 0.05 then let the display catch up with 10.5 + 1.5 =
    // 12.
    for (int i = 0; i < 100; i++)
        client_network_items_animate(net, 0.05f);
    EXPECT_NE(client_network_items_generation_get(net), generation);
    client_item_t *items = nullptr;
    ASSERT_EQ(client_network_items_get(net, &items), 1u);
    EXPECT_NEAR(items[0].display_x, 12.0, 0.01);
    // The item has stopped on display but still counts as moving, because the server has not
    // reported a speed of zero.
    EXPECT_EQ(items[0].moving, 1);
    client_items_free(items, 1);

    // The server's stop: zero velocity, and the display settles exactly.
    motion.items[0] = packet_item_motion_entry_t{42, 11, 20, 30, 0.25f, 0, 0, 0, 0, 0};
    w = net_buffer_writer(bytes.data(), bytes.size());
    ASSERT_TRUE(packet_item_motion_write(&w, &motion));
    before = client_network_items_generation_get(net);
    ASSERT_TRUE(peer.datagram(true, port, PACKET_ITEM_MOTION, bytes.data(), (size_t)w.position));
    ASSERT_TRUE(eventually([&] { return client_network_items_generation_get(net) != before; }));
    for (int i = 0; i < 200; i++)
        client_network_items_animate(net, 0.05f);
    client_item_t *snapshot = nullptr;
    uint32_t capacity = 0, seen = 0;
    ASSERT_EQ(client_network_items_snapshot(net, &snapshot, &capacity, &seen, 0), 1u);
    // A null buffer of capacity 0 is allocated by the call itself, with room for 64 items even
    // though there is just one.
    EXPECT_EQ(capacity, 64u);
    EXPECT_EQ(snapshot[0].moving, 0);
    // Cell 11 plus the offset 0.25, compared exactly: the display must take over the final
    // position and not merely come close to it.
    EXPECT_EQ(snapshot[0].display_x, 11.25);
    // Nothing has changed since the last snapshot, and the buffer's one entry is passed in as
    // held. The count must still come back as 1.
    EXPECT_EQ(client_network_items_snapshot(net, &snapshot, &capacity, &seen, 1), 1u);
    client_items_free(snapshot, 1);
}

// Follows one reader that keeps its epoch and stamp between calls, and checks that it is told of
// each change once, whatever dimension or distance the packets name.
TEST_F(ClientPlayers, WireChunksOfTheCurrentDimensionStampAndResetTheirReaders)
{
    packet_wire_t wire{0, 0, 0, 1, 2, 3, 9, 1};
    // Sends one chunk with the same wire repeated count times. Only x varies among the
    // coordinates, so the checks can tell chunks apart by it.
    auto send_chunk = [&](uint16_t dimension, int32_t x, uint16_t count) {
        std::vector<uint8_t> bytes(4096);
        net_buffer_t w = net_buffer_writer(bytes.data(), bytes.size());
        packet_wire_chunk_header_t header{dimension, x, 0, 0, count};
        ASSERT_TRUE(packet_wire_chunk_header_write(&w, &header));
        for (uint16_t i = 0; i < count; i++)
            ASSERT_TRUE(packet_wire_write(&w, &wire));
        ASSERT_TRUE(peer.send(PACKET_WIRE_CHUNK, w));
    };
    send_chunk(0, 1, 2);
    send_chunk(3, 2, 1); // another dimension than the session's
    send_chunk(0, 5, 0); // empty for a chunk without an entry
    settle();
    uint32_t epoch = 0, capacity = 0;
    uint64_t stamp = 0;
    client_chunk_pos_t *positions = nullptr;
    uint8_t reset = 0;
    uint16_t dimension = 9;
    // Of the three packets only the chunk at x 1 counts. The one for dimension 3 is dropped, and
    // the empty one for x 5 makes no entry.
    ASSERT_EQ(client_network_wires_changed(net, &epoch, &stamp, &positions, &capacity, &dimension, &reset), 1u);
    EXPECT_EQ(positions[0].x, 1);
    EXPECT_EQ(dimension, 0);
    packet_wire_t *wires = nullptr;
    uint32_t wire_capacity = 0;
    EXPECT_EQ(client_network_wires_copy(net, &positions[0], &wires, &wire_capacity), 2u);
    EXPECT_EQ(wires[1].by, 2.0f);
    // The first call moved the epoch and stamp on, so asking again with them reports nothing.
    EXPECT_EQ(client_network_wires_changed(net, &epoch, &stamp, &positions, &capacity, &dimension, &reset), 0u);
    send_chunk(0, 1, 0); // empties the known chunk and bumps its stamp
    settle();
    // An emptied chunk is still reported, with 0 wires to copy, because otherwise the reader would
    // go on showing the old ones. Reset stays 0, since the store is the same as before.
    EXPECT_EQ(client_network_wires_changed(net, &epoch, &stamp, &positions, &capacity, &dimension, &reset), 1u);
    EXPECT_EQ(reset, 0);
    EXPECT_EQ(client_network_wires_copy(net, &positions[0], &wires, &wire_capacity), 0u);

    // Far outside the streaming window the wires are still kept: the server
    // will not send them again when the player comes near.
    client_network_chunks_stream(net, 0, 0, 0, 2);
    send_chunk(0, 500, 3);
    settle();
    ASSERT_EQ(client_network_wires_changed(net, &epoch, &stamp, &positions, &capacity, &dimension, &reset), 1u);
    EXPECT_EQ(positions[0].x, 500);
    EXPECT_EQ(client_network_wires_copy(net, &positions[0], &wires, &wire_capacity), 3u);
    mem_free(positions);
    mem_free(wires);
}

// A BLOCK_ENTITY_VIEW built by hand, so that lengths the writer refuses can be sent.
std::vector<uint8_t> view_bytes(uint16_t dimension, int32_t x, uint32_t length, uint32_t declared)
{
    // The fixed part takes 18 bytes: 2 for the dimension, 12 for three coordinates and 4 for the
    // length.
    std::vector<uint8_t> out(18 + length);
    net_buffer_t w = net_buffer_writer(out.data(), out.size());
    net_buffer_write_u16(&w, dimension);
    net_buffer_write_i32(&w, x);
    net_buffer_write_i32(&w, 2);
    net_buffer_write_i32(&w, 3);
    // The declared length is independent of the bytes that follow, so a packet can claim 11 bytes
    // and carry 10.
    net_buffer_write_u32(&w, declared);
    for (uint32_t i = 0; i < length; i++)
        net_buffer_write_u8(&w, (uint8_t)('a' + i % 26));
    out.resize(w.position);
    return out;
}

// Goes through the life of container views: unasked, refused, opened, emptied, pushed out by newer
// ones and closed. At the end it compares the requests that reached the peer with the calls that
// should have sent one.
TEST_F(ClientPlayers, ViewsOpenOnlyWhenExpectedAndTheOldestGivesWay)
{
    const client_block_entity_cell_t first{0, 1, 2, 3};
    send_bytes(PACKET_BLOCK_ENTITY_VIEW, view_bytes(0, 1, 4, 4)); // not expected
    settle();
    EXPECT_FALSE(client_network_block_entity_open_get(net, nullptr, nullptr));
    // Opening sends the request to the server and also marks the cell as expected, which is what
    // lets the view further down be accepted.
    ASSERT_TRUE(client_network_block_entity_open(net, 0, 1, 2, 3, 1));
    frame_t frame;
    ASSERT_TRUE(peer.wait_for(PACKET_BLOCK_ENTITY_INTERACT, &frame));
    packet_block_entity_interact_t sent{};
    net_buffer_t r = net_buffer_reader(frame.payload.data(), frame.payload.size());
    ASSERT_TRUE(packet_block_entity_interact_read(&r, &sent));
    EXPECT_EQ(sent.kind, 0);
    EXPECT_EQ(sent.hand, 1);
    send_bytes(PACKET_BLOCK_ENTITY_VIEW, view_bytes(0, 1, 65537, 65537)); // too long
    send_bytes(PACKET_BLOCK_ENTITY_VIEW, view_bytes(0, 1, 10, 11));       // past the packet
    settle();
    EXPECT_FALSE(client_network_block_entity_open_get(net, &first, nullptr));
    // The longest text allowed, 65536 bytes. It is accepted after two refused packets for the same
    // cell, so a refusal does not use up the expectation.
    send_bytes(PACKET_BLOCK_ENTITY_VIEW, view_bytes(0, 1, 65536, 65536));
    send_bytes(PACKET_BLOCK_ENTITY_VIEW, view_bytes(0, 9, 4, 4)); // the expected view was taken
    settle();
    uint32_t generation = 0;
    uint8_t empty = 9;
    char *text = client_network_block_entity_view_copy(net, nullptr, &generation, &empty);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(strlen(text), 65536u);
    // The first accepted view has generation 1. The refused ones before it were not counted.
    EXPECT_EQ(generation, 1u);
    EXPECT_EQ(empty, 0);
    mem_free(text);
    send_bytes(PACKET_BLOCK_ENTITY_VIEW, view_bytes(0, 1, 0, 0));
    settle();
    EXPECT_EQ(client_network_block_entity_view_copy(net, &first, &generation, &empty), nullptr);
    // Null alone could also mean that there is no view, so the flag tells the caller that the
    // server sent an empty one.
    EXPECT_EQ(empty, 1);

    // Seven more fill the slots; a ninth evicts the first.
    for (int32_t x = 10; x < 18; x++) {
        client_network_block_entity_expect(net, 0, x, 2, 3);
        send_bytes(PACKET_BLOCK_ENTITY_VIEW, view_bytes(0, x, 2, 2));
        // Each view is handled before the next cell is expected, which fixes the order of age that
        // decides which one is pushed out.
        settle();
    }
    EXPECT_FALSE(client_network_block_entity_open_get(net, &first, nullptr));
    client_block_entity_cell_t keys[8];
    // With room for two keys only two are returned, oldest first. They are the cells at 10 and 11,
    // which also shows that the view at x 1 has gone.
    ASSERT_EQ(client_network_block_entity_views_get(net, keys, 2), 2);
    EXPECT_EQ(keys[0].x, 10);
    EXPECT_EQ(keys[1].x, 11);
    const client_block_entity_cell_t a{0, 10, 2, 3}, b{0, 11, 2, 3}, other_dim{1, 11, 2, 3};
    EXPECT_FALSE(client_network_block_entity_open_get(net, &other_dim, nullptr));
    // Source and target are the same slot of the same cell, so there is nothing to move and
    // nothing is sent. Another slot or another cell is enough to make it a request.
    EXPECT_FALSE(client_network_block_entity_shift_send(net, &a, 3, &a, 3, 1));
    EXPECT_TRUE(client_network_block_entity_shift_send(net, &a, 3, &a, 4, 1));
    EXPECT_TRUE(client_network_block_entity_shift_send(net, &a, 3, &b, 4, 1));
    // A name of 31 characters is the longest that is sent. One more is refused and not shortened,
    // since a shortened name would be a different one.
    EXPECT_TRUE(client_network_block_entity_action_send(net, &a, std::string(31, 'x').c_str(), "go", 0));
    EXPECT_FALSE(client_network_block_entity_action_send(net, &a, std::string(32, 'x').c_str(), "go", 0));
    client_network_block_entity_close(net, nullptr);
    EXPECT_FALSE(client_network_block_entity_open_get(net, nullptr, nullptr));
    // A null key stands for the open view, and after the close there is none, so the call has no
    // target.
    EXPECT_FALSE(client_network_block_entity_move_send(net, nullptr, 1, 0, "base:right_hand", 1));
    std::vector<uint8_t> kinds;
    frame_t f;
    // Eleven requests are expected, three from the calls above and eight from closing the views. A
    // refused call that had sent something anyway would show up in the order.
    while (kinds.size() < 11 && peer.wait_for(PACKET_BLOCK_ENTITY_INTERACT, &f, 10000)) {
        net_buffer_t reader = net_buffer_reader(f.payload.data(), f.payload.size());
        packet_block_entity_interact_t record{};
        ASSERT_TRUE(packet_block_entity_interact_read(&reader, &record));
        kinds.push_back(record.kind);
    }
    // Kind 5 is the move inside one cell, 7 the one between two cells and 4 the action. The eight
    // 1s come from a single close with a null key, which tells the server about every open view.
    EXPECT_EQ(kinds, (std::vector<uint8_t>{5, 7, 4, 1, 1, 1, 1, 1, 1, 1, 1}));
}

// An empty chunk's CHUNK_DATA payload, its bytes as they are.
std::vector<uint8_t> empty_chunk_payload(int32_t cx, int32_t cy, int32_t cz)
{
    chunk_t *chunk = chunk_create(cx, cy, cz);
    uint64_t bound = chunk_serialized_bound(chunk);
    std::vector<uint8_t> out(32 + bound);
    net_buffer_t w = net_buffer_writer(out.data(), out.size());
    packet_chunk_data_header_t header{0, cx, cy, cz, 0};
    // EXPECT is used because the function returns a value. If a write fails the test goes on with
    // a short payload, but it is already marked as failed.
    EXPECT_TRUE(packet_chunk_data_header_write(&w, &header));
    EXPECT_TRUE(chunk_serialize(chunk, &w));
    chunk_destroy(chunk);
    out.resize(w.position);
    return out;
}

// A formed pattern marks its master and members; unforming removes only the
// member records that name this master and leaves other block entities alone.
TEST_F(ClientPlayers, FormedMultiblockMarksItsMembersAndUnformingClearsThem)
{
    temp_dir_t content;
    for (const char *block : {"core", "casing"})
        content.write(std::string("t/blocks/") + block + ".json", "{}");
    content.write("t/multiblocks/ring.json",
                  R"({"master": "t:core", "layers": [["cMc"]], "key": {"M": "master", "c": "t:casing"}})");
    // The content has to be loaded before the registries are built from it. Blocks come first,
    // since the pattern refers to them by name.
    assets_api_t *assets = assets_init();
    ASSERT_NE(assets, nullptr);
    ASSERT_TRUE(assets_folder_load(content.path().c_str()));
    ASSERT_TRUE(block_registry_init(registry_set_fixture()));
    ASSERT_TRUE(multiblock_registry_init(registry_set_fixture()));
    ASSERT_TRUE(block_entity_registry_init(registry_set_fixture()));
    events_flush();
    multiblock_cell_t cells[8];
    // The row "cMc" has the master in the middle, so the pattern claims the two casings on either
    // side. The master itself is not among the returned cells.
    ASSERT_EQ(multiblocks_cells_get("t:multiblocks/ring", 0, 10, 10, 10, cells, 8), 2u);

    // The mirror takes only chunks it asked for.
    ASSERT_EQ(client_network_chunks_request(net, 0, 0, 0, 0), 1u);
    // An empty chunk is enough: the formed state adds records to the store and does not check the
    // blocks in it.
    send_bytes(PACKET_CHUNK_DATA, empty_chunk_payload(0, 0, 0));
    settle();
    // The second claimed cell holds a container of its own.
    {
        client_store_ref_t *ref = client_network_store_acquire(net);
        ASSERT_NE(ref, nullptr);
        const uint16_t id = block_entity_type_index("base:container");
        block_entity_t own{};
        own.type_id = id;
        own.type_name = intern_get("base:container");
        own.payload = block_entity_instance_create(block_entity_type_by_id(id), nullptr);
        ASSERT_NE(own.payload, nullptr);
        // The worker may write to the same store, so the record is put in under the edit lock, and
        // the reference keeps the store alive meanwhile.
        chunk_store_edit_lock(ref->store);
        ASSERT_TRUE(chunk_store_block_entity_put(ref->store, cells[1].x, cells[1].y, cells[1].z, &own));
        chunk_store_edit_unlock(ref->store);
        client_store_ref_release(ref);
    }
    packet_multiblock_state_t state{0, 10, 10, 10, 4, 1, "t:multiblocks/ring"}; // rotation 4 counts as 0
    send_record(PACKET_MULTIBLOCK_STATE, state, packet_multiblock_state_write);
    settle();
    client_multiblock_t mb{};
    ASSERT_TRUE(client_network_multiblock_get(net, 10, 10, 10, &mb));
    EXPECT_STREQ(mb.pattern, "t:multiblocks/ring");
    EXPECT_EQ(mb.rotation, 0);
    // The first member's record leads back to the master, so the structure can be found from any
    // cell that carries such a record.
    ASSERT_TRUE(client_network_multiblock_get(net, cells[0].x, cells[0].y, cells[0].z, &mb));
    EXPECT_EQ(mb.master_x, 10);
    // The container was there first and keeps its cell, so no member record is written over it and
    // the lookup finds nothing.
    EXPECT_FALSE(client_network_multiblock_get(net, cells[1].x, cells[1].y, cells[1].z, &mb));
    // Starts at 1 so that the 0 read below must have been written by the call. The second lookup
    // at x 100 lies in no chunk that was received and therefore fails.
    uint64_t word = 1;
    chunk_strata_t strata{};
    EXPECT_TRUE(client_network_cell_get(net, 10, 10, 10, &word, &strata));
    EXPECT_EQ(word, 0u);
    EXPECT_FALSE(client_network_cell_get(net, 100, 10, 10, &word, &strata));
    cell_gas_species_t gases[CHUNK_GAS_SPECIES_MAX];
    EXPECT_EQ(client_network_gases_get(net, 10, 10, 10, gases, nullptr), 0);
    EXPECT_EQ(client_network_cell_field_get(net, 10, 10, 10), 0.0f);

    // The same packet is sent again with only this flag cleared, so master, pattern and rotation
    // match the forming.
    state.formed = 0;
    send_record(PACKET_MULTIBLOCK_STATE, state, packet_multiblock_state_write);
    settle();
    EXPECT_FALSE(client_network_multiblock_get(net, 10, 10, 10, &mb));
    EXPECT_FALSE(client_network_multiblock_get(net, cells[0].x, cells[0].y, cells[0].z, &mb));
    client_store_ref_t *ref = client_network_store_acquire(net);
    chunk_store_edit_lock(ref->store);
    // The pointers that follow lead into the store and are only used while the edit lock is held.
    EXPECT_EQ(chunk_store_block_entity_get(ref->store, cells[0].x, cells[0].y, cells[0].z), nullptr);
    const block_entity_t *kept = chunk_store_block_entity_get(ref->store, cells[1].x, cells[1].y, cells[1].z);
    ASSERT_NE(kept, nullptr);
    EXPECT_STREQ(kept->type_name, "base:container");
    chunk_store_edit_unlock(ref->store);
    client_store_ref_release(ref);

    // The fixture's teardown still expects a session to destroy, so a new one takes the old one's
    // place.
    client_network_destroy(net);
    net = client_network_create(); // the store's records go before their types
    // The registries are shut down in the opposite order to their setup, and the content they were
    // built from goes last.
    block_entity_registry_shutdown();
    multiblock_registry_shutdown();
    block_registry_shutdown();
    registry_set_fixture_clear();
    assets_shutdown(assets);
}

// --- The real server ---------------------------------------------------------------
// Another player comes, moves, is renamed and goes; god mode from the console
// and on request; a refused placement; a thrown item glides and settles; a
// chest's view opens, follows a put and closes.

std::atomic<int> g_godmode_events{0};
// The last event's two bytes as one number, first byte low. It is compared as a whole, so 0x0101
// means that both bytes are 1.
std::atomic<uint16_t> g_godmode_payload{0};

// Stores the payload before it raises the counter. The test waits on the counter from another
// thread, so a raised counter guarantees that the payload belonging to it is readable.
void _godmode_seen(event_t *event, void *)
{
    if (event->size == 2) {
        const uint8_t *p = (const uint8_t *)event->payload;
        g_godmode_payload = (uint16_t)(p[0] | p[1] << 8);
        g_godmode_events++;
    }
}

// One long session against a real server, since starting it and streaming the world is the slow
// part. The steps build on each other: the flint that is thrown leaves the hand empty, which the
// refused placement needs, and the chest placed next is the one whose view is opened.
TEST(ClientPlayersServer, PlayersGodModeRefusalThrownItemAndContainerViewReachTheSession)
{
    // The server's content, so that block ids agree with it.
    engine_t engine{};
    // Only the fields that the configuration needs are filled in. The command line is parsed
    // first, because the configuration is set up with it in place.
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
    const uint16_t chest = blocks_id_get("base:chest");
    ASSERT_NE(chest, 0);

    temp_dir_t tmp;
    net_test_server_t server;
    server.console = true;
    // A fixed seed gives the same spawn and terrain in every run.
    ASSERT_TRUE(server.start(tmp, {"--world.seed=7", "--op=mira"}));
    ASSERT_TRUE(net_channels_init());
    unsetenv("MAPLORN_TEST_CLIENT_TIMEOUTS");
    client_network_t *net = client_network_create();
    ASSERT_NE(net, nullptr);
    // Registered before connecting, so that no event can be missed. The type number belongs to
    // this session, which is why the session must exist first.
    uint64_t listener = events_listen(net->event_types[CLIENT_EVENT_GODMODE], _godmode_seen, nullptr);
    ASSERT_TRUE(client_network_connect(net, "127.0.0.1", server.port, k_uuid, "mira", ""));
    ASSERT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_IN_GAME; }, 60000))
        << server.log();
    // Being in the game is not enough for the later steps, which read blocks near the spawn. Those
    // chunks have to be there first.
    ASSERT_TRUE(eventually([&] { return client_network_stream_ready(net); }, 60000)) << server.log();

    net_test_client_t bob;
    uint8_t bob_id[16];
    net_test_uuid(1, bob_id);
    packet_handshake_response_t response{};
    ASSERT_TRUE(bob.connect(server.port));
    ASSERT_TRUE(bob.handshake("bob", bob_id, &response));
    net_test_assets_t assets;
    ASSERT_TRUE(bob.assets_sync(0, {}, &assets));
    memcpy(bob_id, response.player_id, 16); // the server's id for bob
    ASSERT_TRUE(eventually([&] {
        // The list is kept in a variable because the pointer found below leads into it.
        auto list = players_of(net);
        const client_player_t *p = find_player(list, bob_id);
        return p && strcmp(p->name, "bob") == 0;
    }, 10000)) << server.log();

    packet_player_move_t move{};
    // Half a block to the side is a step small enough for the server to accept and still different
    // from the spawn position.
    move.x = response.spawn_x + 0.5, move.y = response.spawn_y, move.z = response.spawn_z;
    move.dimension = 0;
    move.sequence = 1;
    ASSERT_TRUE(bob.send_packet(PACKET_PLAYER_MOVE, packet_player_move_write, move));
    EXPECT_TRUE(eventually([&] {
        auto list = players_of(net);
        const client_player_t *p = find_player(list, bob_id);
        return p && p->sequence == 1 && std::fabs(p->x - move.x) < 1e-6;
    }, 10000)) << server.log();

    packet_player_rename_t rename{};
    // Only the name is filled in. The session finds the change under the id that the server gave
    // bob, so the server itself adds who was renamed.
    snprintf(rename.name, sizeof rename.name, "robert");
    ASSERT_TRUE(bob.send_packet(PACKET_PLAYER_RENAME, packet_player_rename_write, rename));
    EXPECT_TRUE(eventually([&] {
        auto list = players_of(net);
        const client_player_t *p = find_player(list, bob_id);
        return p && strcmp(p->name, "robert") == 0;
    }, 10000)) << server.log();
    bob.close();
    EXPECT_TRUE(eventually([&] { return find_player(players_of(net), bob_id) == nullptr; }, 10000)) << server.log();

    // God mode given from the server's console arrives unrequested: it agrees.
    ASSERT_TRUE(server.console_line("Players.get('mira'):setMode('GODMODE')"));
    // Counts one event for the console's change and a second for the request below. Both carry the
    // same payload, so only the counter can tell them apart.
    ASSERT_TRUE(eventually([&] { return g_godmode_events.load() > 0; }, 10000)) << server.log();
    EXPECT_EQ(g_godmode_payload.load(), 0x0101);
    EXPECT_TRUE(client_network_godmode_get(net));

    // Our own request is answered and agrees.
    ASSERT_TRUE(client_network_godmode_send(net, 1));
    ASSERT_TRUE(eventually([&] { return g_godmode_events.load() > 1; }, 10000)) << server.log();
    EXPECT_EQ(g_godmode_payload.load(), 0x0101);

    // A flint thrown up lands and the mirror's item comes to rest.
    int32_t generation = client_network_inventory_gen_get(net);
    // The generation was read before the request, so any change afterwards is the server's answer
    // with the new inventory.
    ASSERT_TRUE(client_network_inventory_set_send(net, "base:right_hand", "base:flint", 1));
    ASSERT_TRUE(eventually([&] { return client_network_inventory_gen_get(net) != generation; }, 10000));
    packet_inventory_slot_t slots[PACKET_INVENTORY_SLOTS_MAX];
    uint32_t slot_count = client_network_inventory_get(net, slots, PACKET_INVENTORY_SLOTS_MAX);
    bool holds_flint = false;
    for (uint32_t i = 0; i < slot_count; i++)
        holds_flint = holds_flint || (strcmp(slots[i].slot, "base:right_hand") == 0 &&
                                      strcmp(slots[i].item, "base:flint") == 0);
    client_inventory_slots_free(slots, slot_count);
    EXPECT_TRUE(holds_flint);
    // The world has loose flint and sticks of its own: the thrown pile is the new one.
    std::set<uint32_t> lying;
    {
        client_item_t *items = nullptr;
        const uint32_t count = client_network_items_get(net, &items);
        for (uint32_t i = 0; i < count; i++)
            lying.insert(items[i].id);
        client_items_free(items, count);
    }
    packet_item_place_t place{};
    place.face = 255, place.hand = 1;
    place.aim_x = 0.3f, place.aim_y = 1.0f;
    ASSERT_TRUE(client_network_item_place_send(net, &place));
    // Returns how many items were not there before the throw and hands out one of them. The copied
    // state is cleared because the list that owns it is freed right after, and the copy would be
    // left pointing at freed memory.
    auto first_item = [&](client_item_t *out) {
        client_item_t *items = nullptr;
        uint32_t count = client_network_items_get(net, &items);
        uint32_t thrown = 0;
        for (uint32_t i = 0; i < count; i++)
            if (!lying.count(items[i].id)) {
                *out = items[i], memset(&out->state, 0, sizeof out->state);
                thrown++;
            }
        client_items_free(items, count);
        return thrown;
    };
    client_item_t item{};
    ASSERT_TRUE(eventually([&] { return first_item(&item) == 1; }, 10000)) << log_text();
    bool moved = false;
    // The item must have been seen moving before its rest counts, since it could also look still
    // just after the spawn. Nothing else advances the display here, so the condition animates it
    // on each try.
    EXPECT_TRUE(eventually([&] {
        client_network_items_animate(net, 0.05f);
        first_item(&item);
        moved = moved || item.moving;
        return moved && !item.moving;
    }, 15000)) << server.log();
    // Compared exactly: once at rest, the display position is the server's cell plus offset, with
    // nothing left of the glide.
    EXPECT_EQ(item.display_y, (double)item.y + (double)item.offset_y);

    // A chest placed beside the spawn: its view opens, follows a put and closes.
    double spawn[3];
    client_network_spawn_get(net, spawn, nullptr);
    // Rounded down before the cast, because the cast alone cuts towards zero and would turn -0.5
    // into cell 0 and not -1. The chest goes two cells beside the player, so it does not stand in
    // the player's place.
    const int32_t cx = (int32_t)std::floor(spawn[0]) + 2, cy = (int32_t)std::floor(spawn[1]),
                  cz = (int32_t)std::floor(spawn[2]);
    packet_block_action_t action{};
    action.x = cx, action.y = cy, action.z = cz;
    action.block = chest;
    action.hand = 1;
    // A cell the mirror does not know leaves the word at 0, so the conditions that wait for a
    // certain block simply try again.
    auto block_at = [&](int32_t x, int32_t y, int32_t z) {
        uint64_t word = 0;
        chunk_strata_t strata;
        client_network_cell_get(net, x, y, z, &word, &strata);
        return block_word_id(word);
    };
    auto cell_block = [&] { return block_at(cx, cy, cz); };
    // The spawn scatter may put a slope, a tree or water there: the console
    // empties the cell and walls it in on a stone floor (ground already there
    // may stay what it is).
    const uint16_t stone = blocks_id_get("base:stone"), air = blocks_id_get("base:air");
    ASSERT_NE(stone, 0);
    ASSERT_TRUE(server.console_line("D = Worlds.current():dim()"));
    // The pattern's corner is one below and one to the side of the cell. The lowest layer is nine
    // stones, and the two above have stone on four sides and a cleared middle, so the chest's cell
    // and the one over it are empty.
    ASSERT_TRUE(server.console_line("D:setBlocks({" + std::to_string(cx - 1) + ", " + std::to_string(cy - 1) + ", " +
                                    std::to_string(cz - 1) +
                                    "}, {key = {s = 'base:stone', c = 'clear'}, layers = {{'sss', 'sss', 'sss'}, "
                                    "{' s ', 'scs', ' s '}, {' s ', 'scs', ' s '}}}, {replace = true})"));
    // Waits until both cleared cells and four of the walls have arrived in the mirror. Placing
    // earlier could be judged against the old terrain.
    ASSERT_TRUE(eventually([&] {
        return block_at(cx - 1, cy, cz) == stone &&
               block_at(cx + 1, cy + 1, cz) == stone && block_at(cx, cy, cz + 1) == stone &&
               block_at(cx, cy + 1, cz - 1) == stone && cell_block() == air && block_at(cx, cy + 1, cz) == air;
    }, 20000)) << "below " << block_at(cx, cy - 1, cz) << ", west " << block_at(cx - 1, cy, cz) << ", cell "
               << cell_block() << ", above " << block_at(cx, cy + 1, cz) << "; stone " << stone << ", air " << air
               << "\n" << server.log();
    // With an empty hand the placement is refused: the cell is restated, then the notice.
    ASSERT_TRUE(client_network_block_action_send(net, &action));
    char refusal[128];
    uint8_t notice = 9;
    ASSERT_TRUE(eventually([&] { return client_network_use_failed_take(net, refusal, sizeof refusal, &notice); },
                           10000));
    EXPECT_STREQ(refusal, "base:actions.fail.not_enough");
    EXPECT_EQ(notice, 0);
    const std::string client_log = log_text();
    const size_t refused_at = client_log.find("The server refused our use/placement: base:actions.fail.not_enough");
    ASSERT_NE(refused_at, std::string::npos);
    // The search runs backwards from the refusal, so a match proves that a block update was logged
    // before it.
    EXPECT_NE(client_log.rfind("TCP <- BLOCK_UPDATE ", refused_at), std::string::npos);
    generation = client_network_inventory_gen_get(net);
    ASSERT_TRUE(client_network_inventory_set_send(net, "base:right_hand", "base:chest", 1));
    ASSERT_TRUE(eventually([&] { return client_network_inventory_gen_get(net) != generation; }, 10000));
    // The same action as before. Only the content of the hand has changed, so the refusal was
    // about the hand and not about the place.
    ASSERT_TRUE(client_network_block_action_send(net, &action));
    ASSERT_TRUE(eventually([&] { return cell_block() == chest; }, 10000)) << log_text();
    ASSERT_TRUE(client_network_block_entity_open(net, 0, cx, cy, cz, 255));
    const client_block_entity_cell_t key{0, cx, cy, cz};
    ASSERT_TRUE(eventually([&] { return client_network_block_entity_open_get(net, &key, nullptr); }, 10000))
        << server.log();
    // The open is recorded when asked; its view comes with the server's answer.
    uint32_t view_generation = 0;
    uint8_t empty = 0;
    char *text = nullptr;
    // The pointer is set inside the condition and stays null until a view exists. The copy from
    // the successful try is the one freed below.
    ASSERT_TRUE(eventually([&] {
        return (text = client_network_block_entity_view_copy(net, &key, &view_generation, &empty)) != nullptr;
    }, 10000)) << server.log();
    // The chest starts without flint, so finding some later must come from the put.
    EXPECT_EQ(strstr(text, "base:flint"), nullptr);
    mem_free(text);
    generation = client_network_inventory_gen_get(net);
    ASSERT_TRUE(client_network_inventory_set_send(net, "base:right_hand", "base:flint", 3));
    ASSERT_TRUE(eventually([&] { return client_network_inventory_gen_get(net) != generation; }, 10000));
    ASSERT_TRUE(client_network_block_entity_move_send(net, &key, 0, 0, "base:right_hand", 3));
    EXPECT_TRUE(eventually([&] {
        // Each try makes its own copy and frees it. The view is updated under the same key without
        // being opened again.
        char *now = client_network_block_entity_view_copy(net, &key, nullptr, nullptr);
        bool has = now && strstr(now, "base:flint");
        mem_free(now);
        return has;
    }, 10000)) << server.log();
    client_network_block_entity_close(net, &key);
    EXPECT_FALSE(client_network_block_entity_open_get(net, nullptr, nullptr));

    // The listener goes before the session whose event type it listens to, and the content goes
    // last, after everything that uses it.
    events_unlisten(listener);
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

// Another player lays a wire with the wire tool between two resistors the
// console put up: the session gets the chunk's wires. That player in turn
// sees this session's player there, moving, renamed and leaving.
TEST(ClientPlayersServer, AWireLaidByAnotherPlayerArrivesAsAWireChunk)
{
    temp_dir_t tmp;
    // The content is copied into the test's own folder, so the blocks and items added below do not
    // touch the real assets.
    std::filesystem::copy(std::string(MAPLORN_BASE_ASSETS_DIR), tmp.file("assets"),
                          std::filesystem::copy_options::recursive);
    // The terminals sit in the middle of two opposite faces: a at x 0 and b at x 1. Their order
    // gives the numbers used later, 0 for a and 1 for b.
    tmp.write("assets/base/blocks/resistor.json",
              R"({"electric": {"terminals": [{"name": "a", "at": [0, 0.5, 0.5]}, {"name": "b", "at": [1, 0.5, 0.5]}],
                 "max_wires": 4, "element": {"type": "load", "resistance": 10}}})");
    tmp.write("assets/base/blocks/copper.json",
              R"({"properties": {"density": {"solid": 8960}, "heat_capacity": 385,
                 "electrical_conductivity": 59600000, "melting_point": 1358}})");
    tmp.write("assets/base/items/copper_wire.json",
              R"({"material": "base:copper", "wire": {"max_span": 8, "cross_section": 0.000001}})");
    // The same content in this process, so that ids agree with the server's.
    engine_t engine{};
    engine.events = events_get();
    engine.cmdline = cmdline_init();
    static const char *argv[] = {"maplorn"};
    ASSERT_TRUE(cmdline_parse(1, argv));
    ASSERT_NE(config_init(&engine, nullptr), nullptr);
    assets_api_t *assets_api = assets_init();
    ASSERT_NE(assets_api, nullptr);
    // Loaded from the very folder that the server is started with, because ids are compared across
    // the two processes.
    ASSERT_TRUE(assets_folder_load(tmp.file("assets").c_str()));
    events_flush();
    locale_api_t *locale = locale_init();
    ASSERT_NE(locale, nullptr);
    registries_t *registries = registries_init();
    ASSERT_NE(registries, nullptr);
    events_flush();
    const uint16_t resistor = blocks_id_get("base:resistor");
    const uint16_t copper_wire = items_id_get("base:copper_wire");
    ASSERT_NE(resistor, 0);
    ASSERT_NE(copper_wire, 0);

    net_test_server_t server;
    server.console = true;
    ASSERT_TRUE(server.start(tmp, {"--assets-dir=" + tmp.file("assets"), "--world.seed=7"}));
    ASSERT_TRUE(net_channels_init());
    unsetenv("MAPLORN_TEST_CLIENT_TIMEOUTS");
    client_network_t *net = client_network_create();
    ASSERT_NE(net, nullptr);
    ASSERT_TRUE(client_network_connect(net, "127.0.0.1", server.port, k_uuid, "mira", ""));
    ASSERT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_IN_GAME; }, 60000))
        << server.log();
    ASSERT_TRUE(eventually([&] { return client_network_stream_ready(net); }, 60000)) << server.log();

    net_test_client_t bob;
    uint8_t bob_id[16];
    net_test_uuid(1, bob_id);
    packet_handshake_response_t response{};
    ASSERT_TRUE(bob.connect(server.port));
    ASSERT_TRUE(bob.handshake("bob", bob_id, &response));
    net_test_assets_t assets;
    ASSERT_TRUE(bob.assets_sync(0, {}, &assets));
    net_test_frame_t frame;
    bool saw_mira = false;
    // Joins of other players may come first, so frames are read until one names mira or the wait
    // runs out.
    while (!saw_mira && bob.wait_for(PACKET_PLAYER_JOIN, &frame, 20000)) {
        packet_player_join_t join{};
        saw_mira = net_test_client_t::decode(frame, packet_player_join_read, &join) && strcmp(join.name, "mira") == 0;
    }
    EXPECT_TRUE(saw_mira);

    // Two blocks above the spawn, to keep clear of the ground.
    const int32_t sx = (int32_t)std::floor(response.spawn_x), sy = (int32_t)std::floor(response.spawn_y) + 2,
                  sz = (int32_t)std::floor(response.spawn_z);
    // The resistors stand two cells apart with one cell free between them. The wire from b of the
    // first to a of the second is therefore 1 block long, well within the span of 8.
    const int32_t a[3] = {sx, sy, sz}, b[3] = {sx + 2, sy, sz};
    ASSERT_TRUE(server.console_line("D = Worlds.current():dim()"));
    for (const int32_t *cell : {a, b})
        ASSERT_TRUE(server.console_line("D:setBlock({" + std::to_string(cell[0]) + ", " + std::to_string(cell[1]) +
                                        ", " + std::to_string(cell[2]) + "}, 'base:resistor', nil, true)"));
    ASSERT_TRUE(server.console_line("Players.setSlot('bob', 'base:right_hand', {item = 'base:copper_wire', count = 4})"));
    auto cell_block = [&](const int32_t *cell) {
        uint64_t word = 0;
        chunk_strata_t strata;
        client_network_cell_get(net, cell[0], cell[1], cell[2], &word, &strata);
        return block_word_id(word);
    };
    // The session must have both blocks before the wire is laid, which also shows that the
    // console's commands were carried out.
    ASSERT_TRUE(eventually([&] { return cell_block(a) == resistor && cell_block(b) == resistor; }, 20000))
        << server.log();
    bool holds_wire = false;
    packet_player_inventory_t *inventory = new packet_player_inventory_t{};
    while (!holds_wire && bob.wait_for(PACKET_PLAYER_INVENTORY, &frame, 20000)) {
        if (!net_test_client_t::decode(frame, packet_player_inventory_read, inventory))
            continue;
        for (uint32_t i = 0; i < inventory->count; i++)
            holds_wire = holds_wire || (strcmp(inventory->slots[i].slot, "base:right_hand") == 0 &&
                                        strcmp(inventory->slots[i].item, "base:copper_wire") == 0);
        // Decoding gives the slots their own states, so they are freed before the same record is
        // filled from the next frame.
        client_inventory_slots_free(inventory->slots, inventory->count);
    }
    delete inventory;
    ASSERT_TRUE(holds_wire) << server.log();

    // Two clicks of the wire tool: terminal b of the first, terminal a of the second.
    packet_item_use_t use{};
    use.x = a[0], use.y = a[1], use.z = a[2];
    use.face = 255, use.hand = 1;
    use.action = PACKET_ACTION_WIRE_TOOL;
    // Index 1 in the block's list, which is terminal b, the one that faces the second resistor.
    use.terminal = 1;
    ASSERT_TRUE(bob.send_packet(PACKET_ITEM_USE, packet_item_use_write, use));
    // The first click only starts a wire. The second is sent after the server has confirmed the
    // start, so that it ends this wire and does not begin another.
    ASSERT_TRUE(bob.wait_for(PACKET_WIRE_PENDING, &frame, 20000)) << server.log();
    packet_wire_pending_t pending{};
    ASSERT_TRUE(net_test_client_t::decode(frame, packet_wire_pending_read, &pending));
    EXPECT_EQ(pending.set, 1);
    // The resistors share y and z, so only the cell's x and the terminal change.
    use.x = b[0];
    use.terminal = 0;
    ASSERT_TRUE(bob.send_packet(PACKET_ITEM_USE, packet_item_use_write, use));

    uint32_t epoch = 0, capacity = 0, wire_capacity = 0;
    uint64_t stamp = 0;
    client_chunk_pos_t *positions = nullptr;
    packet_wire_t *wires = nullptr;
    std::vector<packet_wire_t> seen;
    ASSERT_TRUE(eventually([&] {
        uint8_t reset = 0;
        uint32_t n = client_network_wires_changed(net, &epoch, &stamp, &positions, &capacity, nullptr, &reset);
        // A reset means that the reader's picture is out of date, so the wires gathered so far are
        // dropped before the reported chunks are read again.
        if (reset)
            seen.clear();
        for (uint32_t i = 0; i < n; i++) {
            uint32_t count = client_network_wires_copy(net, &positions[i], &wires, &wire_capacity);
            seen.insert(seen.end(), wires, wires + count);
        }
        return !seen.empty();
    }, 20000)) << server.log();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].item, copper_wire);
    EXPECT_EQ(seen[0].strands, 1);
    // Its ends sit at the two terminals, whichever way round.
    const float ends[2][3] = {{(float)a[0] + 1.0f, (float)a[1] + 0.5f, (float)a[2] + 0.5f},
                              {(float)b[0], (float)b[1] + 0.5f, (float)b[2] + 0.5f}};
    // The two ends differ by 1 in x, with the first terminal at a + 1 and the second at a + 2, so
    // the x of one end is enough to tell the direction.
    const bool forward = std::fabs(seen[0].ax - ends[0][0]) < 0.01f;
    const float *first = ends[forward ? 0 : 1], *second = ends[forward ? 1 : 0];
    EXPECT_NEAR(seen[0].ax, first[0], 0.01f);
    EXPECT_NEAR(seen[0].ay, first[1], 0.01f);
    EXPECT_NEAR(seen[0].az, first[2], 0.01f);
    EXPECT_NEAR(seen[0].bx, second[0], 0.01f);
    EXPECT_NEAR(seen[0].by, second[1], 0.01f);
    EXPECT_NEAR(seen[0].bz, second[2], 0.01f);
    mem_free(positions);
    mem_free(wires);

    // The other way round: bob sees this session's player move, be renamed and leave.
    uint8_t ping[8];
    net_buffer_t pw = net_buffer_writer(ping, sizeof ping);
    ASSERT_TRUE(packet_ping_write(&pw, 1));
    ASSERT_TRUE(bob.datagram_send(PACKET_PING, true, ping, sizeof ping)); // makes bob's datagram port known
    // The answer shows that the server knows where to send bob's datagrams. Without it the relayed
    // moves could not reach him.
    ASSERT_TRUE(bob.datagram_receive(&frame, 20000));
    double spawn[3];
    client_network_spawn_get(net, spawn, nullptr);
    const float still[3] = {0, 0, 0};
    bool moved = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Datagrams may be lost: the move goes again until one is relayed.
    while (!moved && std::chrono::steady_clock::now() < until) {
        const double at[3] = {spawn[0] + 0.25, spawn[1], spawn[2]};
        ASSERT_TRUE(client_network_player_move_send(net, at, still, 0.5f, 0.0f, 0, 1));
        // Waits up to half a second for each datagram and looks through all that come. When none
        // is left, the outer loop sends the move again.
        while (!moved && bob.datagram_receive(&frame, 500)) {
            packet_player_state_t state{};
            // Counts only a state that is not bob's own and has exactly the x sent above, so an
            // older position of the player is not mistaken for the move.
            moved = frame.type == PACKET_PLAYER_STATE &&
                    net_test_client_t::decode(frame, packet_player_state_read, &state) &&
                    memcmp(state.uuid, response.player_id, 16) != 0 && std::fabs(state.move.x - at[0]) < 1e-6;
        }
    }
    EXPECT_TRUE(moved) << server.log();
    ASSERT_TRUE(client_network_rename(net, "mirabel"));
    bool renamed = false;
    while (!renamed && bob.wait_for(PACKET_PLAYER_RENAME, &frame, 20000)) {
        packet_player_rename_t rename{};
        renamed = net_test_client_t::decode(frame, packet_player_rename_read, &rename) &&
                  strcmp(rename.name, "mirabel") == 0;
    }
    EXPECT_TRUE(renamed) << server.log();
    // Bob is still connected at this point, because his stream is where the leave has to show up.
    client_network_disconnect(net);
    EXPECT_TRUE(bob.wait_for(PACKET_PLAYER_LEAVE, &frame, 20000)) << server.log();

    bob.close();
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

} // namespace
