// The client network session and its worker against a fake framed server on
// loopback: handshake answers and refusals, time-outs, garbage, ping, datagrams
// from strangers, discovery and the gating of every kind of send.
#include "client/session/client_network.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/events.h"
#include "engine/platform.h"
#include "net/net_channels.h"
#include "net/packet_types.h"
#include "net/packets_conn.h"
#include "net/packets_edit.h"
#include "net/packets_player.h"
#include "tests/support/log_env.h"
#include "tests/client/session/fake_server_peer.h"
#include "tests/support/net_test_server.h"

// Drives a client session over real loopback sockets and checks it from three sides: the state it
// reports, the events it publishes and the bytes the peer receives. Listeners copy event payloads
// into global vectors under a mutex, and tests read them back after flushing the event queue. The
// session works in the background, so tests poll with eventually instead of expecting results at
// once. Fixture tests call create first, then usually connect, let the peer accept and have it
// answer the handshake before testing further. A few tests reach into the session's fields where
// the public calls cannot show the effect.
static testing::Environment *const _env =
    testing::AddGlobalTestEnvironment(new log_env_t(LOG_DEBUG, LOG_ENV_WITH_EVENTS));

namespace {

// Guards both vectors below, which the listeners fill and the tests read and clear.
std::mutex g_events_mutex;
std::vector<net_connection_event_t> g_connection_events;
std::vector<net_server_info_event_t> g_server_infos;

void _connection_listen(event_t *event, void *)
{
    // The payload is copied as a whole struct, so an event of any other size is dropped before the
    // cast.
    if (!event->payload || event->size != sizeof(net_connection_event_t))
        return;
    std::lock_guard<std::mutex> lock(g_events_mutex);
    g_connection_events.push_back(*(const net_connection_event_t *)event->payload);
}

void _server_info_listen(event_t *event, void *)
{
    if (!event->payload || event->size != sizeof(net_server_info_event_t))
        return;
    std::lock_guard<std::mutex> lock(g_events_mutex);
    g_server_infos.push_back(*(const net_server_info_event_t *)event->payload);
}

// The port of the session's UDP socket, as the kernel bound it.
uint16_t udp_port_of(client_network_t *net)
{
    // The session's UDP port is not known in advance, so it is read back from the socket. sin_port
    // is in network byte order, and ntohs turns it into the number the peer can send to.
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(net->udp->fd, (sockaddr *)&address, &length);
    return ntohs(address.sin_port);
}

const uint8_t k_uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Gives each test its own working folder, fake peer and event records. SetUp does not build the
// session: a test calls create itself, so that it can choose the time-outs first.
class ClientNetwork : public testing::Test {
protected:
    void SetUp() override
    {
        // The session's cache folder is relative: keep it out of the build tree.
        saved_cwd = std::filesystem::current_path();
        std::filesystem::current_path(cwd.path());
        ASSERT_TRUE(net_channels_init());
        ASSERT_TRUE(peer.open());
        {
            // The vectors are global and outlive a test, so whatever an earlier test recorded is
            // removed here.
            std::lock_guard<std::mutex> lock(g_events_mutex);
            g_connection_events.clear();
            g_server_infos.clear();
        }
    }
    // Builds the session and starts recording its events. Call it once, before any connect, so
    // that the first state changes are captured too.
    void create(const char *timeouts = nullptr)
    {
        // The environment belongs to the whole process. Without the unset, a test run after one
        // that asked for "400,400" would inherit those short limits. Either way the variable is
        // settled before the session is created.
        if (timeouts)
            setenv("MAPLORN_TEST_CLIENT_TIMEOUTS", timeouts, 1);
        else
            unsetenv("MAPLORN_TEST_CLIENT_TIMEOUTS");
        net = client_network_create();
        ASSERT_NE(net, nullptr);
        listeners.push_back(events_listen(events_type_register("net:connection"), _connection_listen, nullptr));
        listeners.push_back(events_listen(events_type_register("net:server_info"), _server_info_listen, nullptr));
    }
    void TearDown() override
    {
        // The order matters: the session goes first, then the events it left behind are flushed
        // while the listeners are still registered, and after that the listeners are removed. The
        // channels are shut down once no session is left to use them.
        client_network_destroy(net);
        events_flush();
        for (uint64_t id : listeners)
            events_unlisten(id);
        net_channels_shutdown();
        // Leave the temporary folder before cwd is destroyed along with the fixture's other
        // members.
        std::filesystem::current_path(saved_cwd);
    }
    // Takes the session through one handshake, with status 0 as the accepting answer. It returns
    // void because the ASSERT macros need that. It does not wait for the client to process the
    // answer, so callers poll the state afterwards.
    void connect_and_accept(uint8_t status = 0)
    {
        ASSERT_TRUE(client_network_connect(net, "127.0.0.1", peer.port, k_uuid, "Ada", "secret"));
        ASSERT_TRUE(peer.accept());
        ASSERT_TRUE(peer.answer_handshake(status));
    }
    // The worker sets the state before it sends the event: wait for the event.
    net_connection_event_t last_close()
    {
        net_connection_event_t found{};
        // Flush before locking: the listener takes the same non-recursive mutex, so a flush that
        // runs it on this thread while the lock is held would block on itself. The search starts
        // at the newest end, so the latest recorded close wins. If none arrives in time, the
        // zeroed event is returned and the caller's text comparison fails.
        eventually([&] {
            events_flush();
            std::lock_guard<std::mutex> lock(g_events_mutex);
            for (auto it = g_connection_events.rbegin(); it != g_connection_events.rend(); ++it)
                if (it->state == CLIENT_CONN_DISCONNECTED) {
                    found = *it;
                    return true;
                }
            return false;
        });
        return found;
    }
    temp_dir_t cwd;
    std::filesystem::path saved_cwd;
    fake_peer_t peer;
    client_network_t *net = nullptr;
    std::vector<uint64_t> listeners;
};

} // namespace

// Without a colon the port falls back to 1983; with one, the rest must be a whole decimal number
// from 1 to 65535. An empty host is refused even when the port is good.
TEST(ClientAddress, ParsesHostAndPortOrRefuses)
{
    struct address_case_t {
        const char *text;
        bool ok;
        const char *host;
        uint16_t port;
    };
    // The values above 65535 show that the range has to be checked before narrowing to 16 bits:
    // 65536 would wrap to 0, but 70000 would wrap to 4464 and look like a valid port.
    const address_case_t cases[] = {
        {"127.0.0.1", true, "127.0.0.1", 1983},
        {"example.org:4000", true, "example.org", 4000},
        {"10.0.0.1:65535", true, "10.0.0.1", 65535},
        {"10.0.0.1:1", true, "10.0.0.1", 1},
        {":4000", false, "", 0},
        {"host:0", false, "", 0},
        {"host:65536", false, "", 0},
        {"host:70000", false, "", 0},
        {"host:", false, "", 0},
        {"host:12x", false, "", 0},
        {"host:-5", false, "", 0},
        {"", false, "", 0},
    };
    for (const address_case_t &c : cases) {
        char host[46] = "";
        uint16_t port = 0;
        EXPECT_EQ(client_network_address_parse(c.text, host, sizeof host, &port), c.ok) << c.text;
        // The outputs are compared for accepted texts alone; what a refusal leaves in them is not
        // part of the contract tested here.
        if (c.ok) {
            EXPECT_STREQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
    // The host has 21 characters and the buffer holds 7 plus the terminator. It must be refused,
    // not cut short, both with and without a port.
    char small[8];
    uint16_t port = 0;
    EXPECT_FALSE(client_network_address_parse("a-very-long-host-name", small, sizeof small, &port));
    EXPECT_FALSE(client_network_address_parse("a-very-long-host-name:80", small, sizeof small, &port));
}

TEST_F(ClientNetwork, AcceptedHandshakeAwaitsTheServerWithItsSpawn)
{
    create();
    connect_and_accept();
    ASSERT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_AWAITING_SERVER; }));
    EXPECT_EQ(client_network_join_epoch_get(net), 1);
    double spawn[3];
    // Preset to a value the peer does not send, so that reading 0 below proves the call wrote it.
    uint16_t dimension = 9;
    client_network_spawn_get(net, spawn, &dimension);
    EXPECT_DOUBLE_EQ(spawn[0], 10.5);
    EXPECT_DOUBLE_EQ(spawn[1], 70);
    EXPECT_EQ(dimension, 0);
    EXPECT_EQ(client_network_tick_rate_get(net), 20u);
    // A lower bound, not an exact value, because the world tick may have moved on since the
    // handshake answer.
    EXPECT_GE(client_network_world_tick_get(net), 100u);
    EXPECT_NE(log_text().find("Connected to 127.0.0.1:" + std::to_string(peer.port) + ", handshaking"),
              std::string::npos);
    // The password went out in the request but is never logged.
    EXPECT_EQ(log_text().find("secret"), std::string::npos);
    // Deliver what is queued before taking the lock, for the same reason as in last_close.
    events_flush();
    std::lock_guard<std::mutex> lock(g_events_mutex);
    ASSERT_GE(g_connection_events.size(), 3u);
    // The states must be reported in this order with none skipped, and the accepting event must
    // carry the session id from the peer's answer, recognised here by its first byte.
    EXPECT_EQ(g_connection_events[0].state, CLIENT_CONN_CONNECTING);
    EXPECT_EQ(g_connection_events[1].state, CLIENT_CONN_HANDSHAKING);
    EXPECT_EQ(g_connection_events[2].state, CLIENT_CONN_AWAITING_SERVER);
    EXPECT_EQ(g_connection_events[2].session_uuid[0], 0xAB);
}

TEST_F(ClientNetwork, HandshakeRequestCarriesTheIdentity)
{
    create();
    ASSERT_TRUE(client_network_connect(net, "127.0.0.1", peer.port, k_uuid, "Ada", "secret"));
    ASSERT_TRUE(peer.accept());
    frame_t frame;
    // The peer never answers in this test. The request alone is parsed back with the packet
    // reader, so a mismatch between what was passed to connect and what went over the wire shows
    // up field by field.
    ASSERT_TRUE(peer.wait_for(PACKET_HANDSHAKE_REQUEST, &frame));
    net_buffer_t reader = net_buffer_reader(frame.payload.data(), frame.payload.size());
    packet_handshake_request_t request{};
    ASSERT_TRUE(packet_handshake_request_read(&reader, &request));
    EXPECT_EQ(request.protocol_version, PROTOCOL_VERSION);
    EXPECT_EQ(memcmp(request.client_id, k_uuid, 16), 0);
    EXPECT_STREQ(request.name, "Ada");
    EXPECT_STREQ(request.password, "secret");
}

TEST_F(ClientNetwork, RefusalsCloseWithTheirTextAndStatus)
{
    struct refusal_case_t {
        uint8_t status;
        const char *text;
    };
    // Status 200 has no text of its own, so it gets the general wording, while the event still
    // carries the original number.
    const refusal_case_t cases[] = {{1, "Version mismatch"}, {5, "Wrong password"}, {200, "Rejected (unknown status)"}};
    create();
    for (const refusal_case_t &c : cases) {
        // One session goes through all the refusals, each from a new peer on its own port. This
        // also proves that a refused session can connect again without being recreated.
        fake_peer_t other;
        ASSERT_TRUE(other.open());
        ASSERT_TRUE(client_network_connect(net, "127.0.0.1", other.port, k_uuid, "Ada", ""));
        ASSERT_TRUE(other.accept());
        ASSERT_TRUE(other.answer_handshake(c.status));
        ASSERT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_DISCONNECTED; }));
        net_connection_event_t close = last_close();
        EXPECT_EQ(close.status, c.status);
        EXPECT_STREQ(close.text, c.text);
        // The client has to close its end itself; a changed state with the socket left open would
        // fail here.
        EXPECT_TRUE(other.wait_closed(5000));
    }
}

TEST_F(ClientNetwork, SilentPeerTimesOut)
{
    create("400,400");
    ASSERT_TRUE(client_network_connect(net, "127.0.0.1", peer.port, k_uuid, "Ada", ""));
    ASSERT_TRUE(peer.accept());
    // Seeing the request first proves that the connection was made and that the missing answer is
    // what runs out of time. The peer stays connected and silent.
    ASSERT_TRUE(peer.wait_for(PACKET_HANDSHAKE_REQUEST, nullptr));
    ASSERT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_DISCONNECTED; }));
    EXPECT_STREQ(last_close().text, "Timed out");
}

TEST_F(ClientNetwork, SilenceAfterTheHandshakeIsALostConnection)
{
    create("400,400");
    connect_and_accept();
    ASSERT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_AWAITING_SERVER; }));
    // The same silence as in SilentPeerTimesOut, but after an accepted handshake, so the reported
    // text changes from "Timed out" to "Connection lost".
    ASSERT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_DISCONNECTED; }));
    EXPECT_STREQ(last_close().text, "Connection lost");
}

TEST_F(ClientNetwork, GarbageFrameClosesTheConnection)
{
    create();
    connect_and_accept();
    ASSERT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_AWAITING_SERVER; }));
    // A frame header announcing more than any frame may carry.
    const uint8_t garbage[] = {0xFF, 0xFF, 0xFF, 0x7F, 0x09, 0x00, 1, 2, 3};
    // Just nine bytes are sent, far fewer than the header announces. The client is expected to
    // give up on the stream, not to sit waiting for the rest.
    ASSERT_TRUE(peer.send_raw(garbage, sizeof garbage));
    ASSERT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_DISCONNECTED; }));
    EXPECT_STREQ(last_close().text, "Connection lost");
}

TEST_F(ClientNetwork, PeerThatClosesIsALostConnection)
{
    create();
    connect_and_accept();
    ASSERT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_AWAITING_SERVER; }));
    // The peer keeps this socket in two places. Both are cleared after the destroy so that nothing
    // in the peer touches it again.
    socket_destroy(peer.conn);
    peer.conn = nullptr;
    peer.stream.socket = nullptr;
    ASSERT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_DISCONNECTED; }));
    EXPECT_STREQ(last_close().text, "Connection lost");
}

TEST_F(ClientNetwork, PingIsAnsweredBeforeTheGameAndPingsGoOut)
{
    create();
    connect_and_accept();
    ASSERT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_AWAITING_SERVER; }));
    uint8_t bytes[16];
    net_buffer_t buffer = net_buffer_writer(bytes, sizeof bytes);
    // The number is arbitrary. The client must send it back unchanged, and since a pong has the
    // same layout as a ping, the ping reader decodes both.
    ASSERT_TRUE(packet_ping_write(&buffer, 123456789ull));
    ASSERT_TRUE(peer.send(PACKET_PING, buffer));
    frame_t pong;
    ASSERT_TRUE(peer.wait_for(PACKET_PONG, &pong));
    net_buffer_t reader = net_buffer_reader(pong.payload.data(), pong.payload.size());
    uint64_t echoed = 0;
    ASSERT_TRUE(packet_ping_read(&reader, &echoed));
    EXPECT_EQ(echoed, 123456789ull);
    // The session's own keep-alive went out once the handshake was under way.
    ASSERT_GE(peer.seen.size(), 2u);
    EXPECT_EQ(peer.seen[0], PACKET_HANDSHAKE_REQUEST);
    EXPECT_NE(std::find(peer.seen.begin(), peer.seen.end(), PACKET_PING), peer.seen.end());
}

TEST_F(ClientNetwork, UnknownPacketIsLoggedAndTheConnectionStays)
{
    create();
    connect_and_accept();
    ASSERT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_AWAITING_SERVER; }));
    uint8_t bytes[4] = {1, 2, 3, 4};
    net_buffer_t buffer = net_buffer_writer(bytes, sizeof bytes);
    // The four bytes are already in the array and nothing was written through the buffer, so its
    // position is moved by hand to mark them all as payload.
    buffer.position = sizeof bytes;
    ASSERT_TRUE(peer.send(64, buffer));
    EXPECT_TRUE(eventually([&] {
        return log_text().find("Packet type 64 not handled yet, ignoring") != std::string::npos;
    }));
    EXPECT_EQ(client_network_state_get(net), CLIENT_CONN_AWAITING_SERVER);
}

// The same pong is sent twice, first from a stranger's port and then from the server's own. Since
// the bytes are identical, the sender is the one thing that can explain the different outcome.
TEST_F(ClientNetwork, SpoofedPongFromAnotherPortChangesNothing)
{
    create();
    connect_and_accept();
    ASSERT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_AWAITING_SERVER; }));
    uint16_t client_port = udp_port_of(net);
    uint8_t bytes[8];
    net_buffer_t buffer = net_buffer_writer(bytes, sizeof bytes);
    // A pong echoes the time its ping was sent. Backdating it by 4000000 microseconds makes an
    // accepted pong show a round trip of at least 4000 ms, far from anything loopback would give.
    uint64_t long_ago = time_monotonic_us_get() - 4000000ull;
    net_buffer_write_u64(&buffer, long_ago);
    ASSERT_TRUE(peer.datagram(false, client_port, PACKET_PONG, bytes, sizeof bytes));
    // That something does not happen cannot be polled for, so the worker gets a fixed time to
    // receive the datagram before the figure is checked to be still below 3000 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    client_network_stats_t stats;
    client_network_stats_get(net, &stats);
    EXPECT_LT(stats.rtt_ms, 3000u);
    ASSERT_TRUE(peer.datagram(true, client_port, PACKET_PONG, bytes, sizeof bytes));
    EXPECT_TRUE(eventually([&] {
        client_network_stats_get(net, &stats);
        return stats.rtt_ms >= 4000u;
    }));
}

TEST_F(ClientNetwork, SendsAreGatedByState)
{
    create();
    // Before any connection even the raw reliable send is refused.
    EXPECT_FALSE(client_network_send_reliable(net, PACKET_MESSAGE, "x", 1));
    connect_and_accept();
    ASSERT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_AWAITING_SERVER; }));
    // A second connect changes nothing.
    EXPECT_FALSE(client_network_connect(net, "127.0.0.1", peer.port, k_uuid, "Bob", ""));
    EXPECT_NE(log_text().find("Already connected/connecting; disconnect first"), std::string::npos);
    // Game requests wait for the game; raw reliable sends go out at once.
    packet_block_action_t action{};
    EXPECT_FALSE(client_network_block_action_send(net, &action));
    EXPECT_FALSE(client_network_item_pickup_send(net, 5, 1, 1));
    EXPECT_FALSE(client_network_rename(net, ""));
    EXPECT_FALSE(client_network_rename(net, "Bea"));
    EXPECT_FALSE(client_network_godmode_send(net, 1));
    double position[3] = {0, 0, 0};
    float velocity[3] = {0, 0, 0};
    EXPECT_FALSE(client_network_player_move_send(net, position, velocity, 0, 0, 0, 0));
    // The refused move above still used up a sequence number; InGameRequestsCarryTheirFields
    // relies on the same rule.
    EXPECT_EQ(net->move_sequence, 1u);
    // A null pointer with a size other than zero is refused even though the state would allow the
    // send.
    EXPECT_FALSE(client_network_send_reliable(net, PACKET_MESSAGE, nullptr, 4));
    const char hello[] = "hello";
    EXPECT_TRUE(client_network_send_reliable(net, PACKET_MESSAGE, hello, sizeof hello));
    frame_t frame;
    ASSERT_TRUE(peer.wait_for(PACKET_MESSAGE, &frame, 2000));
    // sizeof counts the terminator, so the payload is 6 bytes, not 5.
    EXPECT_EQ(frame.payload.size(), sizeof hello);
    // A datagram carries the session token after the type.
    EXPECT_TRUE(client_network_send_unreliable(net, PACKET_PLAYER_MOVE, "ab", 2));
    uint8_t datagram[64];
    char from[64];
    uint16_t from_port = 0;
    int64_t got = SOCKET_WOULD_BLOCK;
    ASSERT_TRUE(eventually([&] {
        got = socket_recv_from(peer.udp, datagram, sizeof datagram, from, sizeof from, &from_port);
        return got > 0;
    }));
    // Two bytes of type, four of session token and the two of "ab" make 8. The token 77 is the one
    // the peer handed out in its handshake answer.
    ASSERT_EQ(got, 8);
    net_buffer_t reader = net_buffer_reader(datagram, (uint64_t)got);
    EXPECT_EQ(net_buffer_read_u16(&reader), PACKET_PLAYER_MOVE);
    EXPECT_EQ(net_buffer_read_u32(&reader), 77u);
    // With the 6 bytes of type and token this would make a datagram of 1501 bytes, and it must be
    // refused as a whole.
    std::vector<uint8_t> too_big(1495);
    EXPECT_FALSE(client_network_send_unreliable(net, PACKET_PLUGIN, too_big.data(), too_big.size()));
}

TEST_F(ClientNetwork, DisconnectClosesAndAllowsANewConnection)
{
    create();
    connect_and_accept();
    ASSERT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_AWAITING_SERVER; }));
    // The caller's text has to turn up in both the close event and the log line.
    client_network_disconnect_reason(net, "Leaving");
    ASSERT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_DISCONNECTED; }));
    EXPECT_STREQ(last_close().text, "Leaving");
    EXPECT_TRUE(peer.wait_closed(5000));
    EXPECT_NE(log_text().find("Disconnected from 127.0.0.1:" + std::to_string(peer.port) + ": Leaving"),
              std::string::npos);
    fake_peer_t other;
    ASSERT_TRUE(other.open());
    ASSERT_TRUE(client_network_connect(net, "127.0.0.1", other.port, k_uuid, "Ada", ""));
    ASSERT_TRUE(other.accept());
    ASSERT_TRUE(other.answer_handshake(0));
    ASSERT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_AWAITING_SERVER; }));
    // The epoch was 1 after the first accepted handshake and goes up with the second, even though
    // the session object is the same.
    EXPECT_EQ(client_network_join_epoch_get(net), 2);
}

TEST_F(ClientNetwork, RefusedConnectionIsReported)
{
    create();
    uint16_t closed = net_test_free_port();
    // Connect returns true although nobody listens on that port: it starts the attempt, and the
    // failure arrives later through the state and the event.
    ASSERT_TRUE(client_network_connect(net, "127.0.0.1", closed, k_uuid, "Ada", ""));
    ASSERT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_DISCONNECTED; }));
    EXPECT_STREQ(last_close().text, "Connection refused");
}

TEST_F(ClientNetwork, DiscoveryAnswerFromAnyoneBecomesServerInfo)
{
    create();
    // No connection is made in this test; the session's UDP socket serves queries without one.
    ASSERT_TRUE(client_network_server_query(net, "127.0.0.1", peer.port));
    uint8_t request[64];
    char from[64];
    uint16_t from_port = 0;
    int64_t got = SOCKET_WOULD_BLOCK;
    // The receive also yields the client's port in from_port, which is where the answer has to be
    // sent.
    ASSERT_TRUE(eventually([&] {
        got = socket_recv_from(peer.udp, request, sizeof request, from, sizeof from, &from_port);
        return got > 0;
    }));
    net_buffer_t reader = net_buffer_reader(request, (uint64_t)got);
    EXPECT_EQ(net_buffer_read_u16(&reader), PACKET_DISCOVERY_REQUEST);
    EXPECT_TRUE(packet_discovery_request_read(&reader));
    packet_discovery_response_t answer{};
    answer.port = peer.port;
    strcpy(answer.name, "Fake");
    answer.players = 2;
    answer.max_players = 8;
    uint8_t bytes[700];
    net_buffer_t buffer = net_buffer_writer(bytes, sizeof bytes);
    ASSERT_TRUE(packet_discovery_response_write(&buffer, &answer));
    // Answered from another port than the one asked: discovery takes anyone.
    ASSERT_TRUE(peer.datagram(false, from_port, PACKET_DISCOVERY_RESPONSE, bytes, (size_t)buffer.position));
    // The lambda's lock ends with each try, so the test can take the mutex again below without
    // blocking itself.
    ASSERT_TRUE(eventually([&] {
        events_flush();
        std::lock_guard<std::mutex> lock(g_events_mutex);
        return !g_server_infos.empty();
    }));
    std::lock_guard<std::mutex> lock(g_events_mutex);
    EXPECT_STREQ(g_server_infos[0].name, "Fake");
    // The answer sets no host, so this address must come from the datagram's sender.
    EXPECT_STREQ(g_server_infos[0].host, "127.0.0.1");
    EXPECT_EQ(g_server_infos[0].players, 2);
    // Loopback takes well under a millisecond, but a measured time is never reported as 0;
    // ClientProbe checks that rounding directly.
    EXPECT_GE(g_server_infos[0].rtt_ms, 1);
}

// Works on the probe record directly, without a fake peer. Send times are moved back by hand, so
// the expected ages do not depend on how fast the test runs.
TEST(ClientProbe, SecondAnswerFallsBackToTheBroadcastAge)
{
    ASSERT_TRUE(net_channels_init());
    unsetenv("MAPLORN_TEST_CLIENT_TIMEOUTS");
    client_network_t *net = client_network_create();
    ASSERT_NE(net, nullptr);
    uint64_t now = time_monotonic_us_get();
    client_network_server_query(net, "127.0.0.1", 9);
    net->probes[0].sent_us = now - 3000;
    // The first answer uses up the probe: 3000 microseconds give 3 ms. The second finds neither a
    // probe nor a broadcast and gets 0, meaning that no time is known.
    EXPECT_EQ(cl_probe_consume(net, "127.0.0.1", now), 3u);
    EXPECT_EQ(cl_probe_consume(net, "127.0.0.1", now), 0u);
    // With the probe gone, the age of the last broadcast is used instead, here 7 ms. At 11 seconds
    // the broadcast is too old to count and the result is 0 again.
    net->broadcast_us = now - 7000;
    EXPECT_EQ(cl_probe_consume(net, "127.0.0.1", now), 7u);
    net->broadcast_us = now - 11000000;
    EXPECT_EQ(cl_probe_consume(net, "127.0.0.1", now), 0u);
    // Rounds to the nearest millisecond but not below 1: 1499 gives 1, 1500 gives 2, and a single
    // microsecond is lifted to 1 so that it differs from the 0 for an unknown time.
    EXPECT_EQ(cl_rtt_us_to_ms(1), 1u);
    EXPECT_EQ(cl_rtt_us_to_ms(1499), 1u);
    EXPECT_EQ(cl_rtt_us_to_ms(1500), 2u);
    client_network_destroy(net);
    net_channels_shutdown();
}

TEST_F(ClientNetwork, InGameRequestsCarryTheirFields)
{
    create();
    connect_and_accept();
    ASSERT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_AWAITING_SERVER; }));
    double position[3] = {1, 2, 3};
    float velocity[3] = {0, 0, 0};
    // Refused before the game, yet counted.
    EXPECT_FALSE(client_network_player_move_send(net, position, velocity, 0, 0, 0, 0));
    // Enter the game by hand, without an asset sync.
    cl_conn_state_set(net, CLIENT_CONN_IN_GAME, 0, nullptr, -1.0f);

    ASSERT_TRUE(client_network_item_pickup_send(net, 42, 1, 1));
    frame_t frame;
    ASSERT_TRUE(peer.wait_for(PACKET_ITEM_PICKUP, &frame));
    net_buffer_t reader = net_buffer_reader(frame.payload.data(), frame.payload.size());
    packet_item_pickup_t pickup{};
    ASSERT_TRUE(packet_item_pickup_read(&reader, &pickup));
    // The values sent were 42, 1 and 1, in the order id, count, hand.
    EXPECT_EQ(pickup.id, 42u);
    EXPECT_EQ(pickup.count, 1u);
    EXPECT_EQ(pickup.hand, 1);

    ASSERT_TRUE(client_network_rename(net, "Bea"));
    ASSERT_TRUE(peer.wait_for(PACKET_PLAYER_RENAME, &frame));
    reader = net_buffer_reader(frame.payload.data(), frame.payload.size());
    packet_player_rename_t rename{};
    ASSERT_TRUE(packet_player_rename_read(&reader, &rename));
    EXPECT_STREQ(rename.name, "Bea");
    const uint8_t zero[16] = {0};
    // The client leaves the uuid at zero when it renames itself.
    EXPECT_EQ(memcmp(rename.uuid, zero, 16), 0);
    // The state now allows a rename, so this refusal is due to the empty name alone; in
    // SendsAreGatedByState the state would have been reason enough.
    EXPECT_FALSE(client_network_rename(net, ""));

    ASSERT_TRUE(client_network_godmode_send(net, 1));
    // Sending also records the wish in the session, before any answer from the server.
    EXPECT_EQ(net->godmode_pending, 1);
    ASSERT_TRUE(peer.wait_for(PACKET_GODMODE, &frame));

    // An empty name is refused, whether it is the inventory key or the target slot of a move.
    EXPECT_FALSE(client_network_inventory_set_send(net, "", "x", 1));
    EXPECT_FALSE(client_network_slot_move_send(net, "hand", "", 1));
    ASSERT_TRUE(client_network_slot_move_send(net, "hand", "belt", 2));
    ASSERT_TRUE(peer.wait_for(PACKET_SLOT_MOVE, &frame));

    ASSERT_TRUE(client_network_player_move_send(net, position, velocity, 0.5f, 0.25f, 0, 3));
    uint8_t datagram[128];
    char from[64];
    uint16_t from_port = 0;
    int64_t got = SOCKET_WOULD_BLOCK;
    ASSERT_TRUE(eventually([&] {
        got = socket_recv_from(peer.udp, datagram, sizeof datagram, from, sizeof from, &from_port);
        return got > 0;
    }));
    reader = net_buffer_reader(datagram, (uint64_t)got);
    EXPECT_EQ(net_buffer_read_u16(&reader), PACKET_PLAYER_MOVE);
    EXPECT_EQ(net_buffer_read_u32(&reader), 77u);
    packet_player_move_t move{};
    ASSERT_TRUE(packet_player_move_read(&reader, &move));
    // This is the first move to reach the peer, yet it has number 2, because the one refused
    // before the game took number 1. A receiver must therefore expect gaps.
    EXPECT_EQ(move.sequence, 2u);
    EXPECT_DOUBLE_EQ(move.z, 3);
    EXPECT_EQ(move.flags, 3);

    // In game, an unknown type is still only logged.
    uint8_t bytes[2] = {0, 0};
    net_buffer_t buffer = net_buffer_writer(bytes, sizeof bytes);
    buffer.position = sizeof bytes;
    ASSERT_TRUE(peer.send(99, buffer));
    EXPECT_TRUE(eventually([&] {
        return log_text().find("Packet type 99 not handled yet, ignoring") != std::string::npos;
    }));
    EXPECT_EQ(client_network_state_get(net), CLIENT_CONN_IN_GAME);
    EXPECT_TRUE(client_network_reload(net));
}

TEST_F(ClientNetwork, PortZeroMeansTheDefaultPort)
{
    create();
    ASSERT_TRUE(client_network_connect(net, "127.0.0.1", 0, k_uuid, "Ada", ""));
    client_network_stats_t stats;
    // Read straight after connect, with no polling: the default port is already filled in when the
    // call returns, whether or not anything listens there.
    client_network_stats_get(net, &stats);
    EXPECT_EQ(stats.port, 1983);
    // The folder is named after the resolved port, not the 0 that was passed in. Being relative,
    // it lies below the fixture's temporary folder.
    EXPECT_STREQ(client_network_cache_dir_get(net), "cache/servers/127.0.0.1_1983");
    EXPECT_FALSE(client_network_connect(net, "", 5, k_uuid, "Ada", ""));
    EXPECT_FALSE(client_network_connect(net, "127.0.0.1", 5, nullptr, "Ada", ""));
    client_network_disconnect(net);
    // The attempt may have failed by itself before the call above; both ways end in this state.
    ASSERT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_DISCONNECTED; }));
}

namespace {
std::mutex g_text_mutex;
std::vector<std::string> g_texts;
// user is the size of the fixed head before the text.
void _text_listen(event_t *event, void *user)
{
    size_t head = (size_t)(uintptr_t)user;
    const char *bytes = (const char *)event->payload;
    // The event must be longer than its head and end in a zero byte. Otherwise building the string
    // from bytes + head could read past the payload.
    if (!bytes || event->size <= head || bytes[event->size - 1] != 0)
        return;
    std::lock_guard<std::mutex> lock(g_text_mutex);
    g_texts.push_back(bytes + head);
}
} // namespace

TEST_F(ClientNetwork, CommandPacketsBecomeEventsBeforeTheGame)
{
    create();
    // Registered before connecting so that no event is missed, and added to listeners so that
    // TearDown removes them as well. The manifest is text from its first byte, hence a head of 0.
    listeners.push_back(events_listen(events_type_register("net:command_manifest"), _text_listen, (void *)(uintptr_t)0));
    listeners.push_back(events_listen(events_type_register("net:command_response"), _text_listen,
                                    (void *)(uintptr_t)sizeof(net_command_reply_event_t)));
    connect_and_accept();
    ASSERT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_AWAITING_SERVER; }));
    std::vector<uint8_t> bytes(256);
    net_buffer_t buffer = net_buffer_writer(bytes.data(), bytes.size());
    ASSERT_TRUE(packet_command_manifest_write(&buffer, "{\"Server\": {}}"));
    ASSERT_TRUE(peer.send(PACKET_COMMAND_MANIFEST, buffer));
    packet_command_response_t reply{5, 1, 0, (char *)"done"};
    // A new writer starts again at the beginning of the same storage, so the previous packet has
    // to be sent before this line.
    buffer = net_buffer_writer(bytes.data(), bytes.size());
    ASSERT_TRUE(packet_command_response_write(&buffer, &reply));
    ASSERT_TRUE(peer.send(PACKET_COMMAND_RESPONSE, buffer));
    // A chat line is for players in game only: dropped here without a word.
    packet_message_t message{};
    strcpy(message.text, "too early");
    buffer = net_buffer_writer(bytes.data(), bytes.size());
    ASSERT_TRUE(packet_message_write(&buffer, &message));
    ASSERT_TRUE(peer.send(PACKET_MESSAGE, buffer));
    ASSERT_TRUE(eventually([&] {
        events_flush();
        std::lock_guard<std::mutex> lock(g_text_mutex);
        return g_texts.size() >= 2;
    }));
    std::lock_guard<std::mutex> lock(g_text_mutex);
    // Both packets travel on one ordered stream, so the manifest's text must be recorded before
    // the reply's.
    EXPECT_EQ(g_texts[0], "{\"Server\": {}}");
    EXPECT_EQ(g_texts[1], "done");
    EXPECT_EQ(client_network_state_get(net), CLIENT_CONN_AWAITING_SERVER);
    // The space after the number keeps the search from matching a longer one such as 120.
    EXPECT_EQ(log_text().find("Packet type 12 "), std::string::npos);
}
