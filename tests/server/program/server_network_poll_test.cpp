// The network worker's poll list at every connection count from 1 to 300,
// with the discovery socket and without: the real server must poll each count
// without writing past its arrays (the sanitizers stop it if it does), stay up
// and still seat an honest player at the end.
#include "net/packet_types.h"
#include "tests/support/net_test_client.h"
#include "tests/support/net_test_server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

// Connections left in their handshake; the server takes at most 64 of those.
static const int _IDLE = 63;
static const int _CONNECTIONS = 300;

// A ping over TCP and its answer.
static bool _round_trip(net_test_client_t &peer)
{
    uint8_t ping[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    net_test_frame_t pong;
    return peer.send(PACKET_PING, ping, sizeof(ping)) && peer.wait_for(PACKET_PONG, &pong);
}

class ServerNetworkPoll : public testing::TestWithParam<bool> {
protected:
    void TearDown() override
    {
        crowd.clear();
        if (server.process) {
            EXPECT_EQ(server.stop(), 0) << "the server ends in order, without a crash or a leak report";
        }
    }
    temp_dir_t tmp;
    net_test_server_t server;
    std::vector<std::unique_ptr<net_test_client_t>> crowd;
};

TEST_P(ServerNetworkPoll, EveryConnectionCountIsPolledWithinItsArrays)
{
    const bool discovery = GetParam();
    // Nothing times out while the crowd builds up.
    setenv("MAPLORN_TEST_NET_TIMEOUTS", "600000,600000", 1);
    bool started = server.start(tmp, {"--server.discoverable=" + std::string(discovery ? "true" : "false"),
                                      "--server.max-players=" + std::to_string(_CONNECTIONS)});
    unsetenv("MAPLORN_TEST_NET_TIMEOUTS");
    ASSERT_TRUE(started);
    std::string listening = "Listening on 127.0.0.1:" + std::to_string(server.port) + " (discovery ";
    ASSERT_NE(server.log().find(listening + (discovery ? "on)" : "off)")), std::string::npos);

    for (int n = 1; n <= _CONNECTIONS; n++) {
        SCOPED_TRACE(n);
        crowd.push_back(std::make_unique<net_test_client_t>());
        net_test_client_t &peer = *crowd.back();
        ASSERT_TRUE(peer.connect(server.port));
        if (n <= _IDLE) {
            // The first pong shows the new connection accepted (it was queued
            // before the ping was sent); the second comes from a later pass,
            // whose poll list held all n.
            ASSERT_TRUE(_round_trip(*crowd.front()));
            ASSERT_TRUE(_round_trip(*crowd.front()));
        } else {
            // Its answer needs a pass that polled the new connection with the rest.
            uint8_t uuid[16];
            net_test_uuid(1000 + (uint32_t)n, uuid);
            char name[16];
            snprintf(name, sizeof(name), "crowd%d", n);
            packet_handshake_response_t response;
            ASSERT_TRUE(peer.handshake(name, uuid, &response));
            ASSERT_EQ(response.status, PACKET_HANDSHAKE_ACCEPTED);
        }
        ASSERT_TRUE(server.alive());
    }

    // Every one of them is still served, and a newcomer joins.
    ASSERT_TRUE(_round_trip(*crowd.front()));
    ASSERT_TRUE(_round_trip(*crowd.back()));
    net_test_client_t honest;
    ASSERT_TRUE(honest.connect(server.port));
    uint8_t uuid[16];
    net_test_uuid(1, uuid);
    ASSERT_TRUE(honest.join("honest", uuid));
    EXPECT_TRUE(_round_trip(honest));
    EXPECT_TRUE(server.wait_log("Player 'honest' connected from 127.0.0.1:"));
}

INSTANTIATE_TEST_SUITE_P(Discovery, ServerNetworkPoll, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) { return info.param ? "On" : "Off"; });
