// The session's send, broadcast, status and player operations, driven in
// process on a loopback port while codec-built clients watch what arrives.
#include "server/program/server_network.h"

#include "content/registries.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "net/net_channels.h"
#include "net/packet_types.h"
#include "net/packets_world.h"
#include "tests/support/log_env.h"
#include "tests/support/net_test_client.h"
#include "tests/support/net_test_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <cstring>
#include <thread>

// Each test talks to an in-process session twice over: it calls the server's functions directly,
// then reads what loopback clients received, so a result is checked both at the call and on the
// wire. The fixture builds channels, registries and a session that is not yet ready; tests then
// either seat both players through the shared helper or walk one client through the handshake by
// hand. Reliable traffic is read in order with skipped frames kept for later checks, while
// datagrams also need the server to have learned the client's UDP port. The environment registered
// here captures the log that the first test searches.
static testing::Environment *const _env =
    testing::AddGlobalTestEnvironment(new log_env_t(LOG_INFO, LOG_ENV_WITH_EVENTS));

class ServerNetworkApi : public testing::Test {
protected:
    // Runs before each test, so no player, phase or learned port carries over from one test to the
    // next. The session is left not ready, which lets a test choose when the assets may be
    // streamed.
    void SetUp() override
    {
        ASSERT_TRUE(net_channels_init());
        ASSERT_NE(registries_init(), nullptr);
        net_test_uuid(1, alice_id);
        net_test_uuid(2, bob_id);
        server_network_config_t config{};
        // The port is picked up front instead of asking for port 0, because the clients need the
        // number to connect.
        port = net_test_free_port();
        config.port = port;
        config.address = "127.0.0.1";
        config.name = "api";
        config.max_players = 4;
        config.tick_rate = 20;
        config.spawn_y = 70;
        network = server_network_create(&config);
        ASSERT_NE(network, nullptr);
    }
    // Clients go first, then the session, and the registries and channels set up before it go
    // last, the reverse of the order in SetUp.
    void TearDown() override
    {
        alice.close();
        bob.close();
        server_network_destroy(network);
        registries_shutdown(registries_instance_get());
        net_channels_shutdown();
    }
    void join_both()
    {
        // Ready has to come before the joins: until then an assets request is answered with a
        // loading status, and no player is seated.
        server_network_ready_set(network, 1);
        ASSERT_TRUE(alice.connect(port));
        ASSERT_TRUE(alice.join("alice", alice_id));
        ASSERT_TRUE(bob.connect(port));
        ASSERT_TRUE(bob.join("bob", bob_id));
    }
    // The UDP port is learned from a PING that carries the session token.
    void udp_introduce(net_test_client_t &client)
    {
        uint8_t ping[8] = {};
        // The true asks for the session token in the datagram; with false the server would answer
        // but learn nothing.
        ASSERT_TRUE(client.datagram_send(PACKET_PING, true, ping, sizeof(ping)));
        net_test_frame_t pong;
        // Waiting for the pong shows that the server has handled the ping, so a caller may send
        // unreliable packets straight afterwards.
        ASSERT_TRUE(client.datagram_receive(&pong));
    }
    uint16_t port = 0;
    uint8_t alice_id[16], bob_id[16];
    server_network_t *network = nullptr;
    net_test_client_t alice, bob;
};

// Walks the phases 0, 1 and 2, then drops back to 0. Each change is followed by its own wait for a
// status, so the frames are matched to the calls in order.
TEST_F(ServerNetworkApi, AssetsRequestBeforeReadyGoesBackToLoadingAndStatusReachesEveryone)
{
    ASSERT_TRUE(alice.connect(port));
    packet_handshake_response_t response;
    packet_server_status_t status;
    // The handshake succeeds although the server is not ready; the last argument receives the
    // status that comes with it.
    ASSERT_TRUE(alice.handshake("alice", alice_id, &response, "", PROTOCOL_VERSION, &status));
    EXPECT_EQ(status.phase, 0);
    EXPECT_FLOAT_EQ(status.progress, -1.0f);
    EXPECT_STREQ(status.text, "base:loading.preparing_world");
    packet_assets_request_t request{};
    ASSERT_TRUE(alice.send_packet(PACKET_ASSETS_REQUEST, packet_assets_request_write, request));
    net_test_frame_t frame;
    ASSERT_TRUE(alice.wait_for(PACKET_SERVER_STATUS, &frame));
    ASSERT_TRUE(net_test_client_t::decode(frame, packet_server_status_read, &status));
    EXPECT_EQ(status.phase, 0);
    EXPECT_NE(log_text().find("Assets request from 127.0.0.1 before ready, sent it back to loading"),
              std::string::npos);

    // Sets step 2 of 3 and leaves the phase at 0; it is the progress call below that moves it to
    // 1.
    server_network_loading_set(network, 2, 3, "base:loading.generating_spawn");
    ASSERT_TRUE(alice.wait_for(PACKET_SERVER_STATUS, &frame));
    ASSERT_TRUE(net_test_client_t::decode(frame, packet_server_status_read, &status));
    EXPECT_EQ(status.phase, 0);
    EXPECT_EQ(status.step, 2);
    EXPECT_EQ(status.steps, 3);
    server_network_progress_set(network, "", 0.25f);
    ASSERT_TRUE(alice.wait_for(PACKET_SERVER_STATUS, &frame));
    ASSERT_TRUE(net_test_client_t::decode(frame, packet_server_status_read, &status));
    EXPECT_EQ(status.phase, 1);
    EXPECT_FLOAT_EQ(status.progress, 0.25f);
    EXPECT_STREQ(status.text, "base:loading.generating_spawn") << "an empty text keeps the old one";
    server_network_ready_set(network, 1);
    ASSERT_TRUE(alice.wait_for(PACKET_SERVER_STATUS, &frame));
    ASSERT_TRUE(net_test_client_t::decode(frame, packet_server_status_read, &status));
    EXPECT_EQ(status.phase, 2);
    // Asked again once ready, the stream comes and seats the player.
    net_test_assets_t assets;
    // Key 0 and an empty list of held keys claim no cached assets, so nothing can be left out of
    // the stream.
    ASSERT_TRUE(alice.assets_sync(0, {}, &assets));
    EXPECT_EQ(assets.types.back(), PACKET_ASSETS_END);
    EXPECT_EQ(server_network_client_count_get(network), 1);
    // After the server reloaded its assets (busy, then ready again) a player in
    // game may ask again and gets the stream.
    server_network_ready_set(network, 0);
    ASSERT_TRUE(alice.wait_for(PACKET_SERVER_STATUS, &frame));
    ASSERT_TRUE(net_test_client_t::decode(frame, packet_server_status_read, &status));
    EXPECT_EQ(status.phase, 0);
    server_network_ready_set(network, 1);
    net_test_assets_t again;
    ASSERT_TRUE(alice.assets_sync(0, {}, &again));
    EXPECT_EQ(again.types.back(), PACKET_ASSETS_END);
}

// A refusal is tested after each way of failing to introduce the UDP port, then the size limit on
// both sides of its edge: 1498 payload bytes pass and 1499 do not.
TEST_F(ServerNetworkApi, UnreliableSendsNeedTheLearnedPortAndFitOneDatagram)
{
    join_both();
    // One byte over the limit, so the same array serves both the accepted and the refused length.
    uint8_t payload[1499] = {};
    EXPECT_FALSE(server_network_send_unreliable(network, alice_id, PACKET_ITEM_MOTION, payload, 10))
        << "no datagram with the token has come yet";
    // A token of 0 teaches nothing.
    ASSERT_TRUE(alice.datagram_send(PACKET_PING, false, "\0\0\0\0\0\0\0\0\0\0\0\0", 12));
    net_test_frame_t frame;
    // The 12 zero bytes were a 4-byte token and an 8-byte ping. Its pong proves the datagram was
    // handled, so the refusal below is not just a matter of timing.
    ASSERT_TRUE(alice.datagram_receive(&frame));
    EXPECT_FALSE(server_network_send_unreliable(network, alice_id, PACKET_ITEM_MOTION, payload, 10));
    // The right token from another address is not the player either.
    socket_t *stranger = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_UDP);
    // Another loopback address gives the datagram a source that differs from Alice's while staying
    // on this machine.
    ASSERT_TRUE(socket_bind(stranger, "127.0.0.2", 0));
    // 2 bytes of type, 4 of token and 8 of ping make 14.
    uint8_t forged[14];
    net_buffer_t f = net_buffer_writer(forged, sizeof(forged));
    net_buffer_write_u16(&f, PACKET_PING);
    net_buffer_write_u32(&f, alice.token);
    net_buffer_write_u64(&f, 1);
    ASSERT_EQ(socket_send_to(stranger, forged, sizeof(forged), "127.0.0.1", port), (int64_t)sizeof(forged));
    socket_poll_entry_t entry = {stranger, SOCKET_POLL_READ, 0};
    EXPECT_EQ(socket_poll(&entry, 1, 2000), 1) << "answered all the same";
    socket_destroy(stranger);
    EXPECT_FALSE(server_network_send_unreliable(network, alice_id, PACKET_ITEM_MOTION, payload, 10));
    udp_introduce(alice);
    EXPECT_TRUE(server_network_send_unreliable(network, alice_id, PACKET_ITEM_MOTION, payload, 1498));
    ASSERT_TRUE(alice.datagram_receive(&frame));
    EXPECT_EQ(frame.type, PACKET_ITEM_MOTION);
    EXPECT_EQ(frame.payload.size(), 1498u);
    EXPECT_FALSE(server_network_send_unreliable(network, alice_id, PACKET_ITEM_MOTION, payload, 1499));
    // A null payload is refused when its length is not 0; the reliable broadcast in the next test
    // passes null with length 0.
    EXPECT_FALSE(server_network_send_unreliable(network, alice_id, PACKET_ITEM_MOTION, nullptr, 4));

    // Bob needs his own introduction, or the broadcast below would not reach him.
    udp_introduce(bob);
    server_network_broadcast_unreliable(network, PACKET_PLUGIN, payload, 1499);
    // The broadcast returns nothing, so its refusal can only be seen as 300 ms of silence.
    EXPECT_FALSE(alice.datagram_receive(&frame, 300));
    server_network_broadcast_unreliable(network, PACKET_PLUGIN, payload, 1498);
    for (net_test_client_t *c : {&alice, &bob}) {
        ASSERT_TRUE(c->datagram_receive(&frame));
        EXPECT_EQ(frame.payload.size(), 1498u);
    }
    server_network_broadcast_unreliable_dim(network, 1, PACKET_PLUGIN, payload, 4);
    EXPECT_FALSE(bob.datagram_receive(&frame, 300));
}

// The dimension 0 packet is sent last as a marker. TCP keeps the order, so once a client has it,
// whatever was sent to that client earlier is already in its skipped frames.
TEST_F(ServerNetworkApi, ReliableBroadcastsReachTheirAudience)
{
    join_both();
    server_network_broadcast_reliable_dim(network, 1, PACKET_WORLD_TIME, "x", 1);
    server_network_broadcast_reliable_except(network, alice_id, PACKET_ASSETS_END, nullptr, 0);
    server_network_broadcast_reliable_dim(network, 0, PACKET_USE_FAILED, "y", 1);
    net_test_frame_t frame;
    ASSERT_TRUE(alice.wait_for(PACKET_USE_FAILED, &frame));
    for (const net_test_frame_t &f : alice.skipped) {
        EXPECT_NE(f.type, PACKET_WORLD_TIME) << "another dimension";
        EXPECT_NE(f.type, PACKET_ASSETS_END) << "the excepted player";
    }
    ASSERT_TRUE(bob.wait_for(PACKET_USE_FAILED, &frame));
    bool got_except = false;
    for (const net_test_frame_t &f : bob.skipped)
        got_except = got_except || f.type == PACKET_ASSETS_END;
    EXPECT_TRUE(got_except);
    uint8_t unknown[16] = {9};
    EXPECT_FALSE(server_network_send_reliable(network, unknown, PACKET_PING, "12345678", 8));
    EXPECT_EQ(server_network_client_backlog(network, unknown), 0u);
}

// Each server call is checked through the packet it causes, and the teleport and rename also
// through the server's own view of its players.
TEST_F(ServerNetworkApi, PlayerOperationsMoveRenameAndKick)
{
    join_both();
    EXPECT_EQ(server_network_client_count_get(network), 2);
    ASSERT_TRUE(server_network_player_teleport(network, alice_id, 10.5, 80.0, -3.0, 0));
    net_test_frame_t frame;
    ASSERT_TRUE(alice.wait_for(PACKET_PLAYER_MOVE, &frame));
    packet_player_move_t move;
    ASSERT_TRUE(net_test_client_t::decode(frame, packet_player_move_read, &move));
    EXPECT_EQ(move.x, 10.5);
    EXPECT_EQ(move.y, 80.0);
    EXPECT_EQ(move.sequence, 0u);
    double x = 0, y = 0, z = 0;
    // Starts at a value the player cannot have here, so reading 0 shows that the call wrote it.
    uint16_t dimension = 9;
    ASSERT_TRUE(server_network_player_position_get(network, alice_id, &x, &y, &z, &dimension));
    EXPECT_EQ(z, -3.0);
    EXPECT_EQ(dimension, 0);

    EXPECT_FALSE(server_network_player_rename(network, alice_id, ""));
    // The trailing control character is dropped, which leaves "Zed"; the empty name above is
    // refused outright.
    ASSERT_TRUE(server_network_player_rename(network, alice_id, "Zed\x07"));
    for (net_test_client_t *c : {&alice, &bob}) {
        ASSERT_TRUE(c->wait_for(PACKET_PLAYER_RENAME, &frame));
        packet_player_rename_t rename;
        ASSERT_TRUE(net_test_client_t::decode(frame, packet_player_rename_read, &rename));
        EXPECT_STREQ(rename.name, "Zed");
        EXPECT_EQ(memcmp(rename.uuid, alice_id, 16), 0);
    }
    // The call allocates the array and the caller releases it with mem_free.
    server_player_info_t *players = nullptr;
    uint64_t count = server_network_players_get(network, &players);
    ASSERT_EQ(count, 2u);
    bool renamed = false;
    for (uint64_t i = 0; i < count; i++)
        renamed = renamed || (strcmp(players[i].name, "Zed") == 0 && players[i].x == 10.5);
    mem_free(players);
    EXPECT_TRUE(renamed);

    ASSERT_TRUE(server_network_godmode_set(network, bob_id, 1));
    ASSERT_TRUE(bob.wait_for(PACKET_GODMODE, &frame));
    EXPECT_EQ(frame.payload, std::vector<uint8_t>{1});
    ASSERT_TRUE(server_network_player_impulse(network, bob_id, 0, 5, 0));
    ASSERT_TRUE(bob.wait_for(PACKET_PLAYER_IMPULSE, &frame));

    // A kick delivers what was queued first.
    ASSERT_TRUE(server_network_message_send(network, bob_id, "", "bye"));
    server_network_client_kick(network, bob_id);
    ASSERT_TRUE(bob.wait_for(PACKET_MESSAGE, &frame));
    EXPECT_TRUE(bob.wait_closed(3000));
    // Counted only after Bob has seen his connection close; the count goes from 2 to 1.
    EXPECT_EQ(server_network_client_count_get(network), 1);
}

TEST_F(ServerNetworkApi, PluginChannelsRideTheSession)
{
    join_both();
    struct received_t {
        // Atomic because the handler may run on another thread while the test polls the count.
        std::atomic<int> count{0};
    } received;
    uint16_t channel = net_channels_register(
        nullptr, "test:echo", NET_CHANNEL_RELIABLE,
        [](plugin_context_t *, uint16_t, const uint8_t *, const void *, uint64_t, void *user) {
            ((received_t *)user)->count++;
        },
        &received);
    ASSERT_NE(channel, 0);
    // Registering resends the table to everybody past the handshake.
    net_test_frame_t frame;
    ASSERT_TRUE(alice.wait_for(PACKET_PLUGIN_CHANNELS, &frame));
    ASSERT_TRUE(net_channels_send(channel, alice_id, "hi", 2));
    ASSERT_TRUE(alice.wait_for(PACKET_PLUGIN, &frame));
    // A 2-byte channel number precedes the 2 bytes of "hi".
    EXPECT_EQ(frame.payload.size(), 4u);
    // A message from the player reaches the channel's handler.
    uint8_t envelope[4] = {(uint8_t)channel, 0, 'o', 'k'};
    ASSERT_TRUE(alice.send(PACKET_PLUGIN, envelope, sizeof(envelope)));
    // Waits at most 100 times 10 ms, about a second, and stops at the first message.
    for (int i = 0; i < 100 && received.count.load() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(received.count.load(), 1);
    net_peer_info_t info;
    ASSERT_TRUE(net_channels_peer_info(alice_id, &info));
    EXPECT_STREQ(info.name, "alice");
    EXPECT_EQ(info.in_game, 1);
}

TEST_F(ServerNetworkApi, LargeBundlesGoOutInChunksOfOneMebibyte)
{
    assets_api_t *assets = assets_init();
    ASSERT_NE(assets, nullptr);
    temp_dir_t folder;
    // Random bytes do not compress, so the stored form is the raw one.
    std::string big(2 * 1048576 + 524288, '\0');
    // The fixed seed makes the same bytes on every run.
    std::mt19937 random(7);
    for (char &c : big)
        c = (char)(random() & 0xFF);
    folder.write("base/sounds/big.ogg", big);
    folder.write("base/shaders/sky.frag", "void main() {}");
    // The folder is loaded before the server is marked ready, so the bundles exist when the client
    // asks for them.
    ASSERT_TRUE(assets_folder_load(folder.path().c_str()));
    server_network_ready_set(network, 1);
    ASSERT_TRUE(alice.connect(port));
    packet_handshake_response_t response;
    ASSERT_TRUE(alice.handshake("alice", alice_id, &response));
    net_test_assets_t got;
    ASSERT_TRUE(alice.assets_sync(0, {}, &got));
    int big_index = -1;
    bool shader = false;
    for (size_t i = 0; i < got.bundles.size(); i++) {
        if (std::string(got.bundles[i].name) == "base/sounds/big.ogg")
            big_index = (int)i;
        shader = shader || std::string(got.bundles[i].name) == "base/shaders/sky.frag";
    }
    EXPECT_TRUE(shader) << "a shader's name keeps its own extension, once";
    ASSERT_GE(big_index, 0);
    EXPECT_EQ(got.bundles[big_index].compressed, 0);
    EXPECT_EQ(got.bundles[big_index].stored_size, big.size());
    std::vector<std::pair<uint32_t, uint32_t>> chunks;
    for (const packet_asset_chunk_t &chunk : got.chunks)
        if ((int)chunk.bundle_index == big_index)
            chunks.push_back({chunk.offset, chunk.length});
    // 2.5 MiB is 2621440 bytes: two full chunks of 1048576 end at 2097152, and the remaining
    // 524288 form a short last one. Comparing the whole list also checks the order of arrival.
    EXPECT_EQ(chunks, (std::vector<std::pair<uint32_t, uint32_t>>{
                          {0, 1048576}, {1048576, 1048576}, {2097152, 524288}}));
    assets_shutdown(assets);
}
