// Hostile peers against the real server: random frames and datagrams,
// oversized lengths, headers a byte at a time, a peer that never reads and
// peers that vanish mid-send. The server must stay up, keep its memory
// bounded and go on serving honest clients.
#include "net/packet_types.h"
#include "tests/support/net_test_client.h"
#include "tests/support/net_test_server.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fstream>
#include <random>
#include <thread>

// VmRSS of a process in KiB, 0 when unreadable.
static uint64_t _rss_kib(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
}

static std::vector<uint8_t> _frame(uint16_t type, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> bytes(6 + payload.size());
    net_buffer_t b = net_buffer_writer(bytes.data(), bytes.size());
    packet_frame_header_t header{(uint32_t)payload.size(), type};
    packet_frame_header_write(&b, &header);
    net_buffer_write_bytes(&b, payload.data(), payload.size());
    return bytes;
}

// An honest player can still join and get an answer to a ping.
static void _server_still_serves(net_test_server_t &server, uint32_t id)
{
    ASSERT_TRUE(server.alive());
    net_test_client_t honest;
    ASSERT_TRUE(honest.connect(server.port));
    uint8_t uuid[16];
    net_test_uuid(id, uuid);
    ASSERT_TRUE(honest.join("honest", uuid));
    uint8_t ping[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(honest.send(PACKET_PING, ping, sizeof(ping)));
    net_test_frame_t pong;
    EXPECT_TRUE(honest.wait_for(PACKET_PONG, &pong));
}

class ServerNetworkHostile : public testing::Test {
protected:
    void TearDown() override
    {
        if (server.process) {
            EXPECT_EQ(server.stop(), 0) << "the server ends in order, without a crash or a leak report";
        }
    }
    temp_dir_t tmp;
    net_test_server_t server;
};

TEST_F(ServerNetworkHostile, RandomFramesAndDatagramsNeverCrashTheServer)
{
    ASSERT_TRUE(server.start(tmp, {"--server.discoverable=true"}));
    std::mt19937 random(1234);
    auto byte = [&] { return (uint8_t)(random() & 0xFF); };
    for (int round = 0; round < 24; round++) {
        SCOPED_TRACE(round);
        net_test_client_t peer;
        ASSERT_TRUE(peer.connect(server.port));
        uint8_t uuid[16];
        net_test_uuid(100 + round, uuid);
        // Half of them speak from inside the game, where every handler listens.
        if (round % 2 == 1) {
            ASSERT_TRUE(peer.join(("fuzz" + std::to_string(round)).c_str(), uuid));
        }
        for (int f = 0; f < 40 && !peer.closed(); f++) {
            uint16_t type = (random() % 4 == 0) ? (uint16_t)(random() & 0xFFFF) : (uint16_t)(1 + random() % 64);
            std::vector<uint8_t> payload(random() % 300);
            for (uint8_t &b : payload)
                b = byte();
            std::vector<uint8_t> bytes = _frame(type, payload);
            if (!peer.send_raw(bytes.data(), bytes.size()))
                break;
        }
        for (int d = 0; d < 40; d++) {
            std::vector<uint8_t> datagram(random() % 1600);
            for (uint8_t &b : datagram)
                b = byte();
            static const uint8_t accepted[] = {PACKET_PING, PACKET_PLAYER_MOVE, PACKET_PLUGIN,
                                               PACKET_DISCOVERY_REQUEST};
            if (datagram.size() >= 2 && random() % 2) {
                datagram[0] = accepted[random() % 4];
                datagram[1] = 0;
            }
            socket_send_to(peer.udp, datagram.data(), datagram.size(), "127.0.0.1", server.port);
        }
    }
    _server_still_serves(server, 1);
}

TEST_F(ServerNetworkHostile, OversizedLengthsCloseTheConnection)
{
    ASSERT_TRUE(server.start(tmp));
    struct {
        bool handshake_first;
        uint32_t length;
    } cases[] = {{false, 0x10001}, {false, 0xFFFFFFFF}, {true, 0x800001}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        net_test_client_t peer;
        ASSERT_TRUE(peer.connect(server.port));
        if (c.handshake_first) {
            uint8_t uuid[16];
            net_test_uuid(7, uuid);
            packet_handshake_response_t response;
            ASSERT_TRUE(peer.handshake("big", uuid, &response));
        }
        uint8_t header[6];
        net_buffer_t b = net_buffer_writer(header, sizeof(header));
        net_buffer_write_u32(&b, c.length);
        net_buffer_write_u16(&b, PACKET_MESSAGE);
        ASSERT_TRUE(peer.send_raw(header, sizeof(header)));
        EXPECT_TRUE(peer.wait_closed(3000));
    }
    EXPECT_TRUE(server.wait_log("Oversized frame (65537 bytes)"));
    _server_still_serves(server, 1);
}

TEST_F(ServerNetworkHostile, AHandshakeSentOneByteAtATimeIsStillServed)
{
    ASSERT_TRUE(server.start(tmp));
    net_test_client_t peer;
    ASSERT_TRUE(peer.connect(server.port));
    packet_handshake_request_t request{};
    request.protocol_version = PROTOCOL_VERSION;
    net_test_uuid(9, request.client_id);
    snprintf(request.name, sizeof(request.name), "slow");
    std::vector<uint8_t> payload(512);
    net_buffer_t b = net_buffer_writer(payload.data(), payload.size());
    ASSERT_TRUE(packet_handshake_request_write(&b, &request));
    payload.resize((size_t)b.position);
    std::vector<uint8_t> bytes = _frame(PACKET_HANDSHAKE_REQUEST, payload);
    for (size_t i = 0; i < bytes.size(); i++) {
        ASSERT_TRUE(peer.send_raw(&bytes[i], 1));
        if (i < 12)
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    net_test_frame_t frame;
    ASSERT_TRUE(peer.wait_for(PACKET_HANDSHAKE_RESPONSE, &frame));
    packet_handshake_response_t response;
    ASSERT_TRUE(net_test_client_t::decode(frame, packet_handshake_response_read, &response));
    EXPECT_EQ(response.status, PACKET_HANDSHAKE_ACCEPTED);
}

// The out-queue cap is shortened to 1 MiB through the test knob.
TEST_F(ServerNetworkHostile, APeerThatNeverReadsIsCutOffWithBoundedMemory)
{
    setenv("MAPLORN_TEST_NET_OUT_CAP", "1048576", 1);
    bool started = server.start(tmp);
    unsetenv("MAPLORN_TEST_NET_OUT_CAP");
    ASSERT_TRUE(started);
    net_test_client_t peer;
    ASSERT_TRUE(peer.connect(server.port));
    uint8_t uuid[16];
    net_test_uuid(11, uuid);
    ASSERT_TRUE(peer.join("deaf", uuid));
    uint64_t before = _rss_kib(server.process->pid);
    // Pings, each answered, written in big batches and never read.
    std::vector<uint8_t> batch;
    for (int i = 0; i < 4096; i++) {
        std::vector<uint8_t> ping = _frame(PACKET_PING, std::vector<uint8_t>(8, (uint8_t)i));
        batch.insert(batch.end(), ping.begin(), ping.end());
    }
    bool cut_off = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (!cut_off && std::chrono::steady_clock::now() < end) {
        if (!peer.send_raw(batch.data(), batch.size()))
            cut_off = true;
        else
            cut_off = server.log().find("the peer is not draining") != std::string::npos;
    }
    EXPECT_TRUE(cut_off);
    EXPECT_TRUE(server.wait_log("the peer is not draining"));
    uint64_t after = _rss_kib(server.process->pid);
    EXPECT_LT(after, before + 150 * 1024) << "kept " << (after - before) / 1024 << " MiB";
    _server_still_serves(server, 2);
}

TEST_F(ServerNetworkHostile, PeersVanishingMidSendLeaveTheServerUp)
{
    ASSERT_TRUE(server.start(tmp));
    for (int i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        net_test_client_t peer;
        ASSERT_TRUE(peer.connect(server.port));
        uint8_t uuid[16];
        net_test_uuid(20 + i, uuid);
        packet_handshake_response_t response;
        ASSERT_TRUE(peer.handshake("gone", uuid, &response));
        int small = 2048;
        setsockopt(peer.tcp->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        packet_assets_request_t request{};
        ASSERT_TRUE(peer.send_packet(PACKET_ASSETS_REQUEST, packet_assets_request_write, request));
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + 20 * i));
        // A reset instead of an orderly close: the server's next write fails.
        struct linger hard = {1, 0};
        setsockopt(peer.tcp->fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        peer.close();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    _server_still_serves(server, 3);
}

// Out of descriptors, the worker rests its listener instead of failing an
// accept on every pass, and takes the waiting connections once it can.
TEST_F(ServerNetworkHostile, RunningOutOfDescriptorsBacksOffQuietly)
{
    ASSERT_TRUE(server.start(tmp));
    int pid = server.process->pid;
    // New descriptors are the lowest free numbers; at most 16 - 7 of them
    // (the standard streams, the log and the three sockets come first) fit
    // under this limit.
    rlimit saved{};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = 16;
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
    std::vector<std::unique_ptr<net_test_client_t>> crowd;
    for (int i = 0; i < 14; i++) {
        crowd.push_back(std::make_unique<net_test_client_t>());
        ASSERT_TRUE(crowd.back()->connect(server.port));
    }
    EXPECT_TRUE(server.wait_log("Out of file descriptors", 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(server.log().find("accept() failed"), std::string::npos);
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &saved, nullptr), 0);
    // The waiting connections are taken once descriptors are free again.
    net_test_client_t &last = *crowd.back();
    packet_handshake_response_t response;
    uint8_t uuid[16];
    net_test_uuid(40, uuid);
    ASSERT_TRUE(last.handshake("late", uuid, &response));
    EXPECT_EQ(response.status, PACKET_HANDSHAKE_ACCEPTED);
    crowd.clear();
    _server_still_serves(server, 4);
}

// Connections are capped at the player count plus a few in their handshake;
// the rest are closed at once instead of holding descriptors and memory.
TEST_F(ServerNetworkHostile, ACrowdWithoutHandshakesIsCapped)
{
    ASSERT_TRUE(server.start(tmp, {"--server.max-players=1"}));
    std::vector<std::unique_ptr<net_test_client_t>> crowd;
    for (int i = 0; i < 90; i++) {
        crowd.push_back(std::make_unique<net_test_client_t>());
        ASSERT_TRUE(crowd.back()->connect(server.port));
    }
    EXPECT_TRUE(server.wait_log("Too many connections, refusing 127.0.0.1:"));
    int closed = 0;
    for (auto &peer : crowd)
        closed += peer->wait_closed(20) ? 1 : 0;
    EXPECT_GE(closed, 90 - 65);
    EXPECT_LT(closed, 90);
    crowd.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    _server_still_serves(server, 5);
}
