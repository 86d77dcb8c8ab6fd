// Items on the ground end to end: the real server program and codec-built
// clients. One player throws a stack, the other sees the pile appear and fly
// (ITEM_SPAWN over TCP, ITEM_MOTION as datagrams) and sees the thrower pick
// part of it up; the rest is still there after the server is killed and
// started again, sent to the joining player in a batch.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

#include "content/items.h"
#include "content/registries.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/locale.h"
#include "net/packet_types.h"
#include "net/packets_conn.h"
#include "net/packets_edit.h"
#include "net/packets_player.h"
#include "tests/support/net_test_client.h"
#include "tests/support/net_test_server.h"
#include "tests/support/world_content_fixture.h"
#include "world/chunk.h"

namespace {

testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

uint8_t ALICE[16], BOB[16];

using seat_t = net_test_seat_t;
constexpr auto seat = net_test_seat;

using clock_t_ = std::chrono::steady_clock;

int left_ms(clock_t_::time_point until)
{
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_t_::now()).count();
    return left > 0 ? left : 0;
}

// The world's pile file as it stands: its path, inode and change time. The
// server writes it whole to a new file and renames it over the old one, so a
// save always shows as a change here.
struct items_file_t {
    std::string path;
    uint64_t inode = 0;
    int64_t changed_ns = 0;
    bool operator==(const items_file_t &) const = default;
};

items_file_t items_file_now(const temp_dir_t &tmp)
{
    items_file_t now;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(tmp.path(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st;
        if (it->path().filename() != "items.dat" || (!now.path.empty() && it->path().string() > now.path) ||
            stat(it->path().c_str(), &st) != 0)
            continue;
        now.path = it->path().string();
        now.inode = (uint64_t)st.st_ino;
        now.changed_ns = (int64_t)st.st_ctim.tv_sec * 1000000000 + st.st_ctim.tv_nsec;
    }
    return now;
}

// The next ITEM_SPAWN whose record passes the test, within ms.
template <typename F> bool spawn_of(net_test_client_t &client, F test, packet_item_spawn_t *out, int ms = 20000)
{
    const auto until = clock_t_::now() + std::chrono::milliseconds(ms);
    net_test_frame_t frame;
    while (left_ms(until) > 0 && client.wait_for(PACKET_ITEM_SPAWN, &frame, left_ms(until) + 1)) {
        packet_item_spawn_t spawn{};
        if (!net_test_client_t::decode(frame, packet_item_spawn_read, &spawn))
            return false;
        const bool match = test(spawn);
        item_state_free(&spawn.state);
        if (match) {
            *out = spawn;
            out->state = item_state_t{};
            return true;
        }
    }
    return false;
}

class ItemsNet : public testing::Test {
protected:
    void SetUp() override
    {
        net_test_uuid(1, ALICE);
        net_test_uuid(2, BOB);
        static bool loaded = false;
        if (!loaded) {
            ASSERT_NE(assets_init(), nullptr);
            ASSERT_TRUE(assets_folder_load((std::string(MAPLORN_BASE_ASSETS_DIR)).c_str()));
            events_flush();
            ASSERT_NE(locale_init(), nullptr);
            ASSERT_NE(registries_init(), nullptr);
            events_flush();
            loaded = true;
        }
        flint = items_id_get("base:flint");
        ASSERT_NE(flint, 0);
    }
    bool start(net_test_server_t &server)
    {
        return server.start(tmp, {"--op=alice", "--server.spawn-pregen-radius=0", "--world.seed=7"});
    }
    // Alice in god mode with ten flints in her left hand.
    void arm(seat_t &alice)
    {
        ASSERT_TRUE(alice.client.send_packet(PACKET_GODMODE, packet_godmode_write, packet_godmode_t{1}));
        net_test_frame_t frame;
        ASSERT_TRUE(alice.client.wait_for(PACKET_GODMODE, &frame));
        packet_inventory_set_t set{};
        snprintf(set.slot, sizeof set.slot, "base:left_hand");
        snprintf(set.item, sizeof set.item, "base:flint");
        set.count = 10;
        ASSERT_TRUE(alice.client.send_packet(PACKET_INVENTORY_SET, packet_inventory_set_write, set));
        ASSERT_TRUE(alice.client.wait_for(PACKET_PLAYER_INVENTORY, &frame));
    }
    temp_dir_t tmp;
    uint16_t flint = 0;
};

TEST_F(ItemsNet, ThrownPileIsSeenFlyingPickedUpInPartAndOutlivesAKill)
{
    uint32_t id = 0;
    {
        net_test_server_t server;
        ASSERT_TRUE(start(server));
        seat_t alice, bob;
        ASSERT_TRUE(seat(&alice, server.port, "alice", ALICE));
        ASSERT_TRUE(seat(&bob, server.port, "bob", BOB));
        arm(alice);
        // Bob's datagram port becomes known to the server with his token.
        uint8_t ping[8];
        net_buffer_t w = net_buffer_writer(ping, sizeof ping);
        ASSERT_TRUE(packet_ping_write(&w, 1));
        ASSERT_TRUE(bob.client.datagram_send(PACKET_PING, true, ping, sizeof ping));
        net_test_frame_t datagram;
        ASSERT_TRUE(bob.client.datagram_receive(&datagram, 5000));

        // The chunk the pile flies through must be resident, as the client's
        // own requests make it.
        const packet_handshake_response_t &at = alice.response;
        packet_chunk_request_t request{at.spawn_dimension, chunk_coord_of((int32_t)std::floor(at.spawn_x)),
                                       chunk_coord_of((int32_t)std::floor(at.spawn_y) + 1),
                                       chunk_coord_of((int32_t)std::floor(at.spawn_z))};
        ASSERT_TRUE(alice.client.send_packet(PACKET_CHUNK_REQUEST, packet_chunk_request_write, request));
        net_test_frame_t chunk;
        ASSERT_TRUE(alice.client.wait_for(PACKET_CHUNK_DATA, &chunk, 20000));

        packet_item_place_t thrown{};
        thrown.face = PACKET_FACE_NONE;
        thrown.hand = 0;
        thrown.aim_x = 1.0f, thrown.aim_y = 0.5f;
        ASSERT_TRUE(alice.client.send_packet(PACKET_ITEM_PLACE, packet_item_place_write, thrown));
        packet_item_spawn_t spawn{};
        // Generated flint lies about in ones to threes: the thrown pile is the ten.
        ASSERT_TRUE(spawn_of(bob.client, [&](const packet_item_spawn_t &s) { return s.item == flint && s.count == 10; },
                             &spawn))
            << server.log();
        id = spawn.id;
        EXPECT_EQ(spawn.count, 10u);
        EXPECT_EQ(spawn.face, 255);

        // In flight: datagrams with the pile's position and speed.
        bool seen = false;
        const auto until = clock_t_::now() + std::chrono::seconds(10);
        while (!seen && left_ms(until) > 0 && bob.client.datagram_receive(&datagram, left_ms(until) + 1)) {
            if (datagram.type != PACKET_ITEM_MOTION)
                continue;
            packet_item_motion_t motion{};
            ASSERT_TRUE(net_test_client_t::decode(datagram, packet_item_motion_read, &motion));
            ASSERT_LE(motion.count, PACKET_ITEM_MOTION_MAX_ITEMS);
            for (uint16_t i = 0; i < motion.count; i++)
                seen |= motion.items[i].id == id;
        }
        EXPECT_TRUE(seen) << "no ITEM_MOTION for the thrown pile";

        packet_item_pickup_t pickup{id, 3, 0};
        ASSERT_TRUE(alice.client.send_packet(PACKET_ITEM_PICKUP, packet_item_pickup_write, pickup));
        ASSERT_TRUE(spawn_of(bob.client, [&](const packet_item_spawn_t &s) { return s.id == id && s.count == 7; },
                             &spawn))
            << server.log();
        net_test_frame_t action;
        ASSERT_TRUE(bob.client.wait_for(PACKET_PLAYER_ACTION, &action, 10000));

        // Past the next periodic save of the piles, then no clean shut-down at all.
        const items_file_t before = items_file_now(tmp);
        const auto saved_by = clock_t_::now() + std::chrono::seconds(60);
        while (items_file_now(tmp) == before && left_ms(saved_by) > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_NE(items_file_now(tmp), before) << "the piles were never saved\n" << server.log();
        ASSERT_TRUE(process_signal_send(server.process, PROCESS_SIGNAL_KILL));
        server.stop();
    }
    std::filesystem::remove_all(tmp.file("logs"));
    net_test_server_t again;
    ASSERT_TRUE(start(again));
    seat_t bob;
    ASSERT_TRUE(seat(&bob, again.port, "bob", BOB));
    net_test_frame_t frame;
    ASSERT_TRUE(bob.client.wait_for(PACKET_ITEM_SPAWN_BATCH, &frame, 20000)) << again.log();
    net_buffer_t r = net_buffer_reader(frame.payload.data(), frame.payload.size());
    uint16_t count = 0;
    ASSERT_TRUE(packet_item_spawn_batch_header_read(&r, &count));
    // Beside the flint and sticks the world lays out, the thrown pile is back whole.
    bool found = false;
    for (uint16_t i = 0; i < count; i++) {
        packet_item_spawn_t pile{};
        ASSERT_TRUE(packet_item_spawn_read(&r, &pile));
        if (pile.id == id) {
            found = true;
            EXPECT_EQ(pile.item, flint);
            EXPECT_EQ(pile.count, 7u);
        }
        item_state_free(&pile.state);
    }
    EXPECT_TRUE(found) << count << " piles";
    EXPECT_EQ(again.stop(), 0);
}

} // namespace
