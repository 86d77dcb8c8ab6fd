// The server's network session end to end: the real server program on a
// loopback port and codec-built clients (handshake, assets, ping, discovery,
// chat, replacement, capacity, time-outs, a tick that holds the world).
#include "net/net_channels.h"
#include "net/packet_types.h"
#include "tests/support/net_test_client.h"
#include "tests/support/net_test_server.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

static uint8_t ALICE[16], BOB[16], CAROL[16];

static void _ids(void)
{
    net_test_uuid(1, ALICE);
    net_test_uuid(2, BOB);
    net_test_uuid(3, CAROL);
}

// Every chat MESSAGE the client gets within ms.
static std::vector<packet_message_t> _messages(net_test_client_t &client, int ms)
{
    std::vector<packet_message_t> messages;
    net_test_frame_t frame;
    while (client.wait_for(PACKET_MESSAGE, &frame, ms)) {
        packet_message_t message;
        if (net_test_client_t::decode(frame, packet_message_read, &message))
            messages.push_back(message);
    }
    return messages;
}

static bool _has_text(const std::vector<packet_message_t> &messages, const std::string &text)
{
    for (const packet_message_t &m : messages)
        if (text == m.text)
            return true;
    return false;
}

class ServerNetwork : public testing::Test {
protected:
    void SetUp() override { _ids(); }
    // Every run ends in order: no crash, no leak report.
    void TearDown() override
    {
        if (server.process) {
            EXPECT_EQ(server.stop(), 0);
        }
    }
    temp_dir_t tmp;
    net_test_server_t server;
};

TEST_F(ServerNetwork, HandshakeSeatsThePlayerWithANonZeroTokenAndTheWorldIdentity)
{
    ASSERT_TRUE(server.start(tmp));
    EXPECT_NE(server.log().find("Listening on 127.0.0.1:" + std::to_string(server.port) + " (discovery off)"),
              std::string::npos);
    net_test_client_t client;
    ASSERT_TRUE(client.connect(server.port));
    packet_handshake_response_t response;
    packet_server_status_t status;
    ASSERT_TRUE(client.handshake("alice", ALICE, &response, "", PROTOCOL_VERSION, &status));
    EXPECT_EQ(response.status, PACKET_HANDSHAKE_ACCEPTED);
    EXPECT_NE(response.session_token, 0u);
    uint8_t zero[16] = {};
    EXPECT_NE(memcmp(response.player_id, zero, 16), 0) << "the player's server uuid";
    EXPECT_NE(memcmp(response.world_id, zero, 16), 0);
    EXPECT_EQ(response.tick_rate, 20u);
    EXPECT_EQ(status.phase, 2) << "the server is ready";
    EXPECT_NE(status.asset_set_key, 0u);
    EXPECT_TRUE(server.wait_log("Player 'alice' connected from 127.0.0.1:"));
}

TEST_F(ServerNetwork, RefusedHandshakesAreAnsweredThenClosed)
{
    ASSERT_TRUE(server.start(tmp));
    struct {
        uint32_t version;
        uint8_t status;
    } cases[] = {{81, PACKET_HANDSHAKE_VERSION_MISMATCH}, {83, PACKET_HANDSHAKE_VERSION_MISMATCH}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.version);
        net_test_client_t client;
        ASSERT_TRUE(client.connect(server.port));
        packet_handshake_response_t response;
        ASSERT_TRUE(client.handshake("alice", ALICE, &response, "", c.version));
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.session_token, 0u);
        EXPECT_TRUE(client.wait_closed(3000));
    }
    EXPECT_TRUE(server.wait_log("Rejected handshake from 127.0.0.1:"));
    // A second handshake on one connection is invalid and closes it.
    net_test_client_t twice;
    ASSERT_TRUE(twice.connect(server.port));
    packet_handshake_response_t response;
    ASSERT_TRUE(twice.handshake("bob", BOB, &response));
    ASSERT_EQ(response.status, PACKET_HANDSHAKE_ACCEPTED);
    packet_handshake_request_t again{};
    again.protocol_version = PROTOCOL_VERSION;
    ASSERT_TRUE(twice.send_packet(PACKET_HANDSHAKE_REQUEST, packet_handshake_request_write, again));
    EXPECT_TRUE(twice.wait_closed(3000));
    EXPECT_TRUE(server.wait_log("Invalid handshake from 127.0.0.1, dropping"));
}

TEST_F(ServerNetwork, AssetsStreamInOrderAndOnlyWhatTheClientLacks)
{
    ASSERT_TRUE(server.start(tmp));
    net_test_client_t first;
    ASSERT_TRUE(first.connect(server.port));
    packet_handshake_response_t response;
    packet_server_status_t status;
    ASSERT_TRUE(first.handshake("alice", ALICE, &response, "", PROTOCOL_VERSION, &status));
    net_test_assets_t full;
    ASSERT_TRUE(first.assets_sync(0, {}, &full));
    ASSERT_FALSE(full.bundles.empty());
    // Manifest, the chunks bundle after bundle, then the registries, the
    // channel table and the end.
    ASSERT_GE(full.types.size(), 4u);
    EXPECT_EQ(full.types.front(), PACKET_ASSETS_MANIFEST);
    size_t n = full.types.size();
    EXPECT_EQ(full.types[n - 3], PACKET_REGISTRY_SYNC);
    EXPECT_EQ(full.types[n - 2], PACKET_PLUGIN_CHANNELS);
    EXPECT_EQ(full.types[n - 1], PACKET_ASSETS_END);
    for (size_t i = 1; i < n - 3; i++)
        EXPECT_EQ(full.types[i], PACKET_ASSETS_CHUNK);
    uint64_t set_key = 0;
    std::vector<uint64_t> stored(full.bundles.size(), 0);
    uint32_t last_index = 0;
    for (const packet_asset_chunk_t &chunk : full.chunks) {
        ASSERT_LT(chunk.bundle_index, full.bundles.size());
        EXPECT_GE(chunk.bundle_index, last_index) << "bundles go out in manifest order";
        last_index = chunk.bundle_index;
        EXPECT_LE(chunk.length, 0x100000u);
        EXPECT_EQ(chunk.offset, stored[chunk.bundle_index]) << "chunks of a bundle follow each other";
        stored[chunk.bundle_index] += chunk.length;
    }
    std::vector<uint64_t> keys;
    for (size_t i = 0; i < full.bundles.size(); i++) {
        EXPECT_EQ(stored[i], full.bundles[i].stored_size) << full.bundles[i].name;
        set_key += full.bundles[i].key;
        keys.push_back(full.bundles[i].key);
    }
    EXPECT_EQ(set_key, status.asset_set_key) << "the status carries the sum of the bundle keys";
    EXPECT_TRUE(server.wait_log("Streaming " + std::to_string(full.bundles.size()) + " asset bundle(s)"));

    // A client with the set's key gets an empty manifest and the rest.
    net_test_client_t cached;
    ASSERT_TRUE(cached.connect(server.port));
    ASSERT_TRUE(cached.handshake("bob", BOB, &response));
    net_test_assets_t none;
    ASSERT_TRUE(cached.assets_sync(set_key, keys, &none));
    EXPECT_EQ(none.types, (std::vector<uint16_t>{PACKET_ASSETS_MANIFEST, PACKET_REGISTRY_SYNC, PACKET_PLUGIN_CHANNELS,
                                                 PACKET_ASSETS_END}));
    EXPECT_TRUE(none.bundles.empty());
    EXPECT_TRUE(server.wait_log("'bob' is already asset-synced, nothing to stream"));

    // Keys the server no longer has are listed as obsolete; what the client
    // holds is not sent again.
    net_test_client_t partial;
    ASSERT_TRUE(partial.connect(server.port));
    ASSERT_TRUE(partial.handshake("carol", CAROL, &response));
    std::vector<uint64_t> held(keys.begin() + 1, keys.end());
    held.push_back(0x1234567887654321ull);
    net_test_assets_t some;
    ASSERT_TRUE(partial.assets_sync(1, held, &some));
    ASSERT_EQ(some.bundles.size(), 1u);
    EXPECT_EQ(some.bundles[0].key, keys[0]);
    EXPECT_EQ(some.obsolete, (std::vector<uint64_t>{0x1234567887654321ull}));

    // In game, asking again is ignored: the connection stays and gets nothing.
    ASSERT_TRUE(partial.send(PACKET_ASSETS_REQUEST, "\0\0\0\0\0\0\0\0\0\0\0\0", 12));
    net_test_frame_t frame;
    EXPECT_FALSE(partial.wait_for(PACKET_ASSETS_MANIFEST, &frame, 1000));
    EXPECT_FALSE(partial.closed());
}

TEST_F(ServerNetwork, AssetsRequestBeforeTheHandshakeCloses)
{
    ASSERT_TRUE(server.start(tmp));
    net_test_client_t client;
    ASSERT_TRUE(client.connect(server.port));
    ASSERT_TRUE(client.send(PACKET_ASSETS_REQUEST, "\0\0\0\0\0\0\0\0\0\0\0\0", 12));
    EXPECT_TRUE(client.wait_closed(3000));
    EXPECT_TRUE(server.wait_log("Invalid assets request from 127.0.0.1, dropping"));
}

TEST_F(ServerNetwork, PingIsAnsweredOverTcpAndUdp)
{
    ASSERT_TRUE(server.start(tmp));
    net_test_client_t client;
    ASSERT_TRUE(client.connect(server.port));
    uint8_t ping[8];
    net_buffer_t b = net_buffer_writer(ping, sizeof(ping));
    packet_ping_write(&b, 0x0102030405060708ull);
    // Over TCP even before the handshake.
    ASSERT_TRUE(client.send(PACKET_PING, ping, sizeof(ping)));
    net_test_frame_t pong;
    ASSERT_TRUE(client.wait_for(PACKET_PONG, &pong));
    uint64_t echoed = 0;
    ASSERT_TRUE(net_test_client_t::decode(pong, packet_ping_read, &echoed));
    EXPECT_EQ(echoed, 0x0102030405060708ull);
    // Over UDP with token 0 (a stranger) and with the session's token.
    packet_handshake_response_t response;
    ASSERT_TRUE(client.handshake("alice", ALICE, &response));
    for (bool with_token : {false, true}) {
        SCOPED_TRACE(with_token);
        if (with_token)
            ASSERT_TRUE(client.datagram_send(PACKET_PING, true, ping, sizeof(ping)));
        else
            ASSERT_TRUE(client.datagram_send(PACKET_PING, false, "\0\0\0\0\x08\x07\x06\x05\x04\x03\x02\x01", 12));
        net_test_frame_t datagram;
        ASSERT_TRUE(client.datagram_receive(&datagram));
        EXPECT_EQ(datagram.type, PACKET_PONG);
        ASSERT_TRUE(net_test_client_t::decode(datagram, packet_ping_read, &echoed));
        EXPECT_EQ(echoed, 0x0102030405060708ull);
    }
    // A datagram under two bytes is ignored; the socket still answers.
    uint8_t one = 6;
    socket_send_to(client.udp, &one, 1, "127.0.0.1", server.port);
    ASSERT_TRUE(client.datagram_send(PACKET_PING, true, ping, sizeof(ping)));
    net_test_frame_t datagram;
    ASSERT_TRUE(client.datagram_receive(&datagram));
    EXPECT_EQ(datagram.type, PACKET_PONG);
}

TEST_F(ServerNetwork, DiscoveryIsAnsweredByUnicastAndRateLimitedPerSource)
{
    ASSERT_TRUE(server.start(tmp, {"--server.discoverable=true", "--server.name=Test Realm",
                                   "--server.description=A test", "--server.max-players=7"}));
    net_test_client_t client;
    ASSERT_TRUE(client.connect(server.port));
    uint8_t request[8];
    net_buffer_t b = net_buffer_writer(request, sizeof(request));
    ASSERT_TRUE(packet_discovery_request_write(&b));
    ASSERT_TRUE(client.datagram_send(PACKET_DISCOVERY_REQUEST, false, request, (size_t)b.position));
    net_test_frame_t answer;
    ASSERT_TRUE(client.datagram_receive(&answer));
    ASSERT_EQ(answer.type, PACKET_DISCOVERY_RESPONSE);
    packet_discovery_response_t info;
    ASSERT_TRUE(net_test_client_t::decode(answer, packet_discovery_response_read, &info));
    EXPECT_EQ(info.port, server.port);
    EXPECT_STREQ(info.name, "Test Realm");
    EXPECT_STREQ(info.description, "A test");
    EXPECT_EQ(info.players, 0);
    EXPECT_EQ(info.max_players, 7);

    // A wrong magic gets no answer.
    uint8_t wrong[4] = {'N', 'O', 'P', 'E'};
    ASSERT_TRUE(client.datagram_send(PACKET_DISCOVERY_REQUEST, false, wrong, sizeof(wrong)));
    EXPECT_FALSE(client.datagram_receive(&answer, 500));

    // A burst from one address gets a few answers, not one per request.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    for (int i = 0; i < 50; i++)
        client.datagram_send(PACKET_DISCOVERY_REQUEST, false, request, (size_t)b.position);
    int answers = 0;
    while (client.datagram_receive(&answer, 500))
        answers++;
    EXPECT_GE(answers, 1);
    EXPECT_LE(answers, 8);
}

TEST_F(ServerNetwork, DiscoveryIsSilentWhenNotDiscoverable)
{
    ASSERT_TRUE(server.start(tmp));
    net_test_client_t client;
    ASSERT_TRUE(client.connect(server.port));
    uint8_t request[8];
    net_buffer_t b = net_buffer_writer(request, sizeof(request));
    ASSERT_TRUE(packet_discovery_request_write(&b));
    ASSERT_TRUE(client.datagram_send(PACKET_DISCOVERY_REQUEST, false, request, (size_t)b.position));
    net_test_frame_t answer;
    EXPECT_FALSE(client.datagram_receive(&answer, 700));
}

TEST_F(ServerNetwork, ChatGoesToEveryonePrivateOnlyToTheTargetAndIsCleaned)
{
    ASSERT_TRUE(server.start(tmp));
    net_test_client_t alice, bob;
    ASSERT_TRUE(alice.connect(server.port));
    ASSERT_TRUE(alice.join("alice", ALICE));
    ASSERT_TRUE(bob.connect(server.port));
    ASSERT_TRUE(bob.join("bob", BOB));
    EXPECT_TRUE(_has_text(_messages(alice, 500), "<c #8f8>bob</c> joined the game"));
    net_test_frame_t join;
    ASSERT_TRUE(bob.wait_for(PACKET_PLAYER_JOIN, &join));
    packet_player_join_t joined;
    ASSERT_TRUE(net_test_client_t::decode(join, packet_player_join_read, &joined));
    EXPECT_STREQ(joined.name, "alice");
    _messages(bob, 300);

    packet_message_t message{};
    message.kind = PACKET_MESSAGE_CHAT;
    snprintf(message.text, sizeof(message.text), "hello\x1b[2J\n all");
    ASSERT_TRUE(alice.send_packet(PACKET_MESSAGE, packet_message_write, message));
    for (net_test_client_t *c : {&alice, &bob}) {
        std::vector<packet_message_t> got = _messages(*c, 500);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].kind, PACKET_MESSAGE_CHAT);
        EXPECT_STREQ(got[0].name, "alice");
        EXPECT_STREQ(got[0].text, "hello[2J all") << "control characters are dropped";
    }
    snprintf(message.name, sizeof(message.name), "bob");
    snprintf(message.text, sizeof(message.text), "psst");
    ASSERT_TRUE(alice.send_packet(PACKET_MESSAGE, packet_message_write, message));
    std::vector<packet_message_t> to_bob = _messages(bob, 500);
    ASSERT_EQ(to_bob.size(), 1u);
    EXPECT_STREQ(to_bob[0].text, "psst");
    EXPECT_TRUE(_messages(alice, 300).empty());
    snprintf(message.name, sizeof(message.name), "nobody");
    ASSERT_TRUE(alice.send_packet(PACKET_MESSAGE, packet_message_write, message));
    EXPECT_TRUE(_messages(bob, 300).empty());
    EXPECT_TRUE(server.wait_log("<alice -> nobody> psst"));
    EXPECT_NE(server.output().find("<alice> hello[2J all"), std::string::npos);

    // A flood is cut to the window's allowance.
    message.name[0] = '\0';
    for (int i = 0; i < 30; i++) {
        snprintf(message.text, sizeof(message.text), "spam %d", i);
        ASSERT_TRUE(alice.send_packet(PACKET_MESSAGE, packet_message_write, message));
    }
    size_t spam = _messages(bob, 500).size();
    EXPECT_GE(spam, 5u);
    EXPECT_LE(spam, 12u);
    EXPECT_FALSE(alice.closed());

    // A chat before the player is in game is ignored without closing.
    net_test_client_t early;
    ASSERT_TRUE(early.connect(server.port));
    packet_handshake_response_t response;
    ASSERT_TRUE(early.handshake("carol", CAROL, &response));
    message.name[0] = '\0';
    snprintf(message.text, sizeof(message.text), "too early");
    ASSERT_TRUE(early.send_packet(PACKET_MESSAGE, packet_message_write, message));
    EXPECT_FALSE(_has_text(_messages(bob, 500), "too early"));
    EXPECT_FALSE(early.wait_closed(300));

    // Leaving is announced to the others.
    alice.close();
    std::vector<packet_message_t> after = _messages(bob, 1000);
    EXPECT_TRUE(_has_text(after, "<c #f88>alice</c> left the game"));
    bool left = false;
    for (const net_test_frame_t &f : bob.skipped)
        left = left || f.type == PACKET_PLAYER_LEAVE;
    EXPECT_TRUE(left);
    EXPECT_TRUE(server.wait_log("Player 'alice' disconnected (127.0.0.1:"));
}

TEST_F(ServerNetwork, SameUuidReplacesSilentlyAndCapacityRefusesTheRest)
{
    ASSERT_TRUE(server.start(tmp, {"--server.max-players=2"}));
    net_test_client_t alice, bob, carol, alice_again;
    ASSERT_TRUE(alice.connect(server.port));
    ASSERT_TRUE(alice.join("alice", ALICE));
    ASSERT_TRUE(bob.connect(server.port));
    ASSERT_TRUE(bob.join("bob", BOB));
    _messages(bob, 300);
    bob.skipped.clear();

    ASSERT_TRUE(carol.connect(server.port));
    packet_handshake_response_t response;
    ASSERT_TRUE(carol.handshake("carol", CAROL, &response));
    EXPECT_EQ(response.status, PACKET_HANDSHAKE_SERVER_FULL);
    EXPECT_TRUE(carol.wait_closed(3000));

    ASSERT_TRUE(alice_again.connect(server.port));
    ASSERT_TRUE(alice_again.handshake("alice", ALICE, &response));
    EXPECT_EQ(response.status, PACKET_HANDSHAKE_ACCEPTED) << "the same player may come back when full";
    EXPECT_TRUE(alice.wait_closed(3000)) << "the older connection goes";
    std::vector<packet_message_t> seen = _messages(bob, 1000);
    for (const packet_message_t &m : seen)
        EXPECT_EQ(std::string(m.text).find("left the game"), std::string::npos);
    for (const net_test_frame_t &f : bob.skipped)
        EXPECT_NE(f.type, PACKET_PLAYER_LEAVE);
    EXPECT_EQ(server.log().find("Player 'alice' disconnected"), std::string::npos);
}

TEST_F(ServerNetwork, UnknownTypesCloseWhileRegistrySyncAndEarlyPluginsAreIgnored)
{
    ASSERT_TRUE(server.start(tmp));
    net_test_client_t client;
    ASSERT_TRUE(client.connect(server.port));
    packet_handshake_response_t response;
    ASSERT_TRUE(client.handshake("alice", ALICE, &response));
    ASSERT_TRUE(client.send(PACKET_REGISTRY_SYNC, "x", 1));
    ASSERT_TRUE(client.send(PACKET_PLUGIN, "\x01\x00z", 3));
    EXPECT_FALSE(client.wait_closed(500));
    ASSERT_TRUE(client.send(999, nullptr, 0));
    EXPECT_TRUE(client.wait_closed(3000));
    EXPECT_TRUE(server.wait_log("Unknown packet type 999 from 127.0.0.1, dropping"));
}

TEST_F(ServerNetwork, BusyPortEndsTheServerWithCodeThree)
{
    net_test_server_t first;
    temp_dir_t other;
    ASSERT_TRUE(first.start(other));
    net_test_server_t second;
    EXPECT_FALSE(second.start(tmp, {"--server.port=" + std::to_string(first.port)}, 20000));
    EXPECT_EQ(second.stop(), 3);
    EXPECT_NE(second.log().find("Failed to bind port " + std::to_string(first.port)), std::string::npos);
    EXPECT_NE(second.log().find("Failed to start server networking"), std::string::npos);
}

// Time-outs shortened through the test knob: 1 s before the handshake, 2 s after.
TEST_F(ServerNetwork, SilentConnectionsTimeOut)
{
    setenv("MAPLORN_TEST_NET_TIMEOUTS", "1000,2000", 1);
    bool started = server.start(tmp);
    unsetenv("MAPLORN_TEST_NET_TIMEOUTS");
    ASSERT_TRUE(started);
    // The limits count from each peer's connection, so the lower bounds below
    // count from before the first one: a slow handshake must not eat into them.
    const auto start = std::chrono::steady_clock::now();
    net_test_client_t silent, pinging, player;
    ASSERT_TRUE(silent.connect(server.port));
    ASSERT_TRUE(pinging.connect(server.port));
    ASSERT_TRUE(player.connect(server.port));
    packet_handshake_response_t response;
    ASSERT_TRUE(player.handshake("alice", ALICE, &response));
    uint8_t ping[8] = {};
    // A peer that keeps talking without a handshake is still bounded.
    bool pinging_closed = false;
    for (int i = 0; i < 30 && !pinging_closed; i++) {
        pinging.send(PACKET_PING, ping, sizeof(ping));
        pinging_closed = pinging.wait_closed(100);
    }
    EXPECT_TRUE(pinging_closed);
    EXPECT_TRUE(silent.wait_closed(2000));
    auto silent_after = std::chrono::steady_clock::now() - start;
    EXPECT_GE(silent_after, std::chrono::milliseconds(800));
    EXPECT_FALSE(player.closed()) << "past the handshake the limit is longer";
    EXPECT_TRUE(player.wait_closed(4000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1800));
    EXPECT_TRUE(server.wait_log("Connection 127.0.0.1:"));
    EXPECT_TRUE(server.wait_log("Player 'alice' disconnected"));
}

// A ping's payload, sent as it stands.
struct ping_t {
    uint8_t bytes[8];
    ping_t()
    {
        net_buffer_t b = net_buffer_writer(bytes, sizeof(bytes));
        packet_ping_write(&b, 0x0102030405060708ull);
    }
};

// The tick holds the world while this lives (the server was started with the
// hold file's knob); a failing test lets it go on its way out.
struct hold_t {
    std::string path;
    explicit hold_t(const std::string &file) : path(file) { std::ofstream(path) << "held\n"; }
    ~hold_t() { unlink(path.c_str()); }
};

// A tick that keeps the world for as long as a file exists, as a tick of
// seconds on a loaded machine does. Meanwhile every peer's ping is answered
// (one behind a slot move), and a move is still checked against the ground:
// feet set half a cell into the floor are lifted one cell, and the others
// hear of it.
TEST_F(ServerNetwork, PeersAreAnsweredAndMovesCheckedWhileATickHoldsTheWorld)
{
    const std::string hold = tmp.file("hold");
    setenv("MAPLORN_TEST_TICK_HOLD_FILE", hold.c_str(), 1);
    server.console = true;
    bool started = server.start(tmp, {"--server.spawn-pregen-radius=0"});
    unsetenv("MAPLORN_TEST_TICK_HOLD_FILE");
    ASSERT_TRUE(started);
    net_test_seat_t alice, bob;
    ASSERT_TRUE(net_test_seat(&alice, server.port, "alice", ALICE)) << server.log();
    ASSERT_TRUE(net_test_seat(&bob, server.port, "bob", BOB)) << server.log();
    const int32_t c[3] = {(int32_t)std::floor(alice.response.spawn_x), (int32_t)std::floor(alice.response.spawn_y),
                          (int32_t)std::floor(alice.response.spawn_z)};
    ASSERT_TRUE(server.ground_build(c)) << server.output();
    const ping_t ping;
    // Bob's datagram port becomes known, so that moves are relayed to him.
    ASSERT_TRUE(bob.client.datagram_send(PACKET_PING, true, ping.bytes, sizeof(ping.bytes)));
    net_test_frame_t datagram;
    ASSERT_TRUE(bob.client.datagram_receive(&datagram));

    const hold_t held{hold};
    ASSERT_TRUE(server.wait_log("Test knob: the tick holds the world"));

    packet_player_move_t move{};
    move.x = c[0] + 0.5;
    move.y = c[1] - 0.5;
    move.z = c[2] + 0.5;
    move.dimension = alice.response.spawn_dimension;
    move.sequence = 1000;
    ASSERT_TRUE(alice.client.send_packet(PACKET_PLAYER_MOVE, packet_player_move_write, move));
    ASSERT_TRUE(alice.client.send(PACKET_PING, ping.bytes, sizeof(ping.bytes)));
    // Moving a stack between slots reads the ambient temperature for merging.
    packet_slot_move_t slots{};
    snprintf(slots.from, sizeof(slots.from), "base:hotbar/0");
    snprintf(slots.to, sizeof(slots.to), "base:hotbar/1");
    slots.count = 1;
    ASSERT_TRUE(bob.client.send_packet(PACKET_SLOT_MOVE, packet_slot_move_write, slots));
    ASSERT_TRUE(bob.client.send(PACKET_PING, ping.bytes, sizeof(ping.bytes)));
    // The bound only ends a failing run: the world is held until the file goes.
    net_test_frame_t pong;
    EXPECT_TRUE(bob.client.wait_for(PACKET_PONG, &pong, 30000)) << "a slot move waited on the tick";
    alice.client.skipped.clear();
    ASSERT_TRUE(alice.client.wait_for(PACKET_PONG, &pong, 30000)) << "a moving player waited on the tick";
    packet_player_move_t correction{};
    bool corrected = false;
    for (const net_test_frame_t &frame : alice.client.skipped)
        if (frame.type == PACKET_PLAYER_MOVE)
            corrected = net_test_client_t::decode(frame, packet_player_move_read, &correction);
    ASSERT_TRUE(corrected) << "the move into the floor is answered before the ping";
    EXPECT_EQ(correction.y, c[1] + 0.5);
    EXPECT_EQ(correction.x, move.x);
    EXPECT_EQ(correction.z, move.z);
    bool relayed = false;
    for (int i = 0; i < 50 && !relayed && bob.client.datagram_receive(&datagram, 30000); i++) {
        packet_player_state_t state;
        relayed = datagram.type == PACKET_PLAYER_STATE &&
                  net_test_client_t::decode(datagram, packet_player_state_read, &state) &&
                  memcmp(state.uuid, alice.response.player_id, 16) == 0 && state.move.y == c[1] + 0.5;
    }
    EXPECT_TRUE(relayed);
    // All of it while the tick still held the world.
    EXPECT_EQ(server.log().find("Test knob: the tick lets the world go"), std::string::npos);
    unlink(hold.c_str());
    EXPECT_TRUE(server.wait_log("Test knob: the tick lets the world go"));
}

// The worker held past the idle limit by a join that waits on the world (a new
// player's spawn is resolved on it): a peer that pinged meanwhile has its
// bytes waiting in the socket and must not be timed out for it, while a
// truly silent peer still is once the worker runs again.
TEST_F(ServerNetwork, OnlySilenceTheWorkerSawTimesAPeerOut)
{
    const int idle_ms = 3000;
    const std::string hold = tmp.file("hold");
    setenv("MAPLORN_TEST_TICK_HOLD_FILE", hold.c_str(), 1);
    setenv("MAPLORN_TEST_NET_TIMEOUTS", ("60000," + std::to_string(idle_ms)).c_str(), 1);
    server.console = true;
    bool started = server.start(tmp, {"--server.spawn-pregen-radius=0"});
    unsetenv("MAPLORN_TEST_TICK_HOLD_FILE");
    unsetenv("MAPLORN_TEST_NET_TIMEOUTS");
    ASSERT_TRUE(started);
    net_test_seat_t alice, bob;
    ASSERT_TRUE(net_test_seat(&alice, server.port, "alice", ALICE)) << server.log();
    ASSERT_TRUE(net_test_seat(&bob, server.port, "bob", BOB)) << server.log();
    const ping_t ping;

    const hold_t held{hold};
    ASSERT_TRUE(server.wait_log("Test knob: the tick holds the world"));
    // Alice's last bytes before the worker stops: the clock starts here.
    net_test_frame_t pong;
    ASSERT_TRUE(alice.client.send(PACKET_PING, ping.bytes, sizeof(ping.bytes)));
    ASSERT_TRUE(alice.client.wait_for(PACKET_PONG, &pong, 30000));
    auto answered = std::chrono::steady_clock::now();

    net_test_client_t carol;
    ASSERT_TRUE(carol.connect(server.port));
    packet_handshake_request_t request{};
    request.protocol_version = PROTOCOL_VERSION;
    memcpy(request.client_id, CAROL, 16);
    snprintf(request.name, sizeof(request.name), "carol");
    ASSERT_TRUE(carol.send_packet(PACKET_HANDSHAKE_REQUEST, packet_handshake_request_write, request));
    // Logged just before the join looks for her spawn and waits on the world.
    ASSERT_TRUE(server.wait_log("New player 'carol'"));
    ASSERT_TRUE(alice.client.send(PACKET_PING, ping.bytes, sizeof(ping.bytes)));
    // The one wait on the clock: the limit itself must pass while the worker is held.
    std::this_thread::sleep_until(answered + std::chrono::milliseconds(idle_ms + 1000));
    ASSERT_FALSE(alice.client.wait_for(PACKET_PONG, &pong, 200)) << "the join no longer holds the worker";
    unlink(hold.c_str());
    ASSERT_TRUE(server.wait_log("Test knob: the tick lets the world go"));

    packet_handshake_response_t response{};
    net_test_frame_t frame;
    ASSERT_TRUE(carol.wait_for(PACKET_HANDSHAKE_RESPONSE, &frame, 30000));
    ASSERT_TRUE(net_test_client_t::decode(frame, packet_handshake_response_read, &response));
    EXPECT_EQ(response.status, PACKET_HANDSHAKE_ACCEPTED);
    EXPECT_TRUE(alice.client.wait_for(PACKET_PONG, &pong, 30000)) << "alice was timed out for the worker's stall";
    EXPECT_TRUE(bob.client.wait_closed(30000)) << "a silent peer is still timed out";
    ASSERT_TRUE(alice.client.send(PACKET_PING, ping.bytes, sizeof(ping.bytes)));
    EXPECT_TRUE(alice.client.wait_for(PACKET_PONG, &pong, 30000));
    EXPECT_FALSE(alice.client.closed());
}
