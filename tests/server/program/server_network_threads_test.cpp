// The session's operations from many threads at once, while the worker
// accepts, streams, chats and removes connections: nothing is lost, nothing
// races (this file also runs under ThreadSanitizer).
#include "server/program/server_network.h"

#include "content/registries.h"
#include "net/net_channels.h"
#include "net/packet_types.h"
#include "tests/support/log_env.h"
#include "tests/support/net_test_client.h"
#include "tests/support/net_test_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

// Runs during static initialisation, so the environment is registered before the tests start;
// GoogleTest takes ownership of the pointer, which is why nothing deletes it.
static testing::Environment *const _env =
    testing::AddGlobalTestEnvironment(new log_env_t(LOG_WARN, LOG_ENV_WITH_EVENTS));

// Three threads call the session's functions while the test's own thread is the only one to touch
// the client objects, so any race found lies in the session and not in the test.
TEST(ServerNetworkThreads, OperationsFromManyThreadsWhilePlayersComeAndGo)
{
    ASSERT_TRUE(net_channels_init());
    ASSERT_NE(registries_init(), nullptr);
    server_network_config_t config{};
    uint16_t port = net_test_free_port();
    config.port = port;
    config.address = "127.0.0.1";
    config.max_players = 8;
    server_network_t *network = server_network_create(&config);
    ASSERT_NE(network, nullptr);
    server_network_ready_set(network, 1);

    // Filled before the threads start and only read afterwards, so they can share it without a
    // lock.
    uint8_t ids[3][16];
    net_test_client_t clients[3];
    for (int i = 0; i < 3; i++) {
        net_test_uuid(i + 1, ids[i]);
        ASSERT_TRUE(clients[i].connect(port));
        ASSERT_TRUE(clients[i].join(i == 0 ? "a" : i == 1 ? "b" : "c", ids[i]));
        uint8_t ping[8] = {};
        ASSERT_TRUE(clients[i].datagram_send(PACKET_PING, true, ping, sizeof(ping)));
    }

    // Atomic because the main thread writes it while the others poll it.
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        uint8_t payload[64] = {};
        while (!stop) {
            server_network_broadcast_reliable(network, PACKET_WORLD_TIME, payload, 12);
            server_network_broadcast_unreliable(network, PACKET_ITEM_MOTION, payload, 20);
            server_network_send_reliable(network, ids[0], PACKET_USE_FAILED, payload, 3);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    // The counter goes up inside the rename, so godmode sees the new value: the first pass
    // teleports with 0, renames to "c2" and passes 1; the second teleports with 1, renames to "c1"
    // and passes 0. The renamed player is the one who keeps leaving, so a call can land while that
    // player is away.
    threads.emplace_back([&] {
        int n = 0;
        while (!stop) {
            server_network_player_teleport(network, ids[1], n, 64, 0, 0);
            server_network_player_rename(network, ids[2], (n++ % 2) ? "c1" : "c2");
            server_network_godmode_set(network, ids[0], (uint8_t)(n % 2));
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    // The results are dropped on purpose, as the calls matter only for running beside the writers.
    // The player list belongs to the caller and is freed on each pass.
    threads.emplace_back([&] {
        while (!stop) {
            server_player_info_t *players = nullptr;
            server_network_players_get(network, &players);
            mem_free(players);
            server_network_client_count_get(network);
            server_network_client_backlog(network, ids[0]);
            server_network_player_position_get(network, ids[1], nullptr, nullptr, nullptr, nullptr);
            server_network_progress_set(network, "", 0.5f);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // Meanwhile players leave and come back, and chat.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    int rounds = 0;
    // The deadline is checked only between rounds, so the last round always ends with the third
    // client joined again.
    while (std::chrono::steady_clock::now() < end) {
        clients[2].close();
        ASSERT_TRUE(clients[2].connect(port));
        ASSERT_TRUE(clients[2].join("c", ids[2]));
        packet_message_t message{};
        message.kind = PACKET_MESSAGE_CHAT;
        snprintf(message.text, sizeof(message.text), "round %d", rounds++);
        clients[1].send_packet(PACKET_MESSAGE, packet_message_write, message);
        net_test_frame_t frame;
        // Empties what the broadcasts have queued for the two clients that stay; the third gets a
        // new connection each round.
        while (clients[0].receive(&frame, 1)) {
        }
        while (clients[1].receive(&frame, 1)) {
        }
    }
    // Must come before the joins, since the loops end only on this flag.
    stop = true;
    for (std::thread &t : threads)
        t.join();
    EXPECT_GT(rounds, 0);
    // Two players who stayed and one who rejoined under the same id: a leftover session would make
    // it more, a lost one fewer.
    EXPECT_EQ(server_network_client_count_get(network), 3);
    for (net_test_client_t &c : clients)
        c.close();
    // Only after the joins, because the threads use the session until they end; teardown then runs
    // in the reverse order of setup.
    server_network_destroy(network);
    registries_shutdown(registries_instance_get());
    net_channels_shutdown();
}
