// Sends from several threads while the worker owns the socket: every frame
// reaches the server whole, and getters stay consistent meanwhile.
#include "client/session/client_network.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "net/net_channels.h"
#include "world/chunk.h"
#include "world/chunk_cells.h"
#include "world/chunk_codec.h"
#include "tests/client/session/fake_server_peer.h"
#include "tests/support/log_env.h"

static testing::Environment *const _env =
    testing::AddGlobalTestEnvironment(new log_env_t(LOG_INFO, LOG_ENV_WITH_EVENTS));

TEST(ClientNetworkThreads, ConcurrentReliableSendsAllArriveWhole)
{
    // The session's cache folder is relative: keep it out of the build tree.
    temp_dir_t cwd;
    std::filesystem::path saved_cwd = std::filesystem::current_path();
    std::filesystem::current_path(cwd.path());
    ASSERT_TRUE(net_channels_init());
    fake_peer_t peer;
    ASSERT_TRUE(peer.open());
    client_network_t *net = client_network_create();
    ASSERT_NE(net, nullptr);
    const uint8_t uuid[16] = {7};
    ASSERT_TRUE(client_network_connect(net, "127.0.0.1", peer.port, uuid, "Ada", ""));
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(peer.answer_handshake(0));
    ASSERT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_AWAITING_SERVER; }));

    constexpr int k_threads = 4, k_each = 200;
    std::atomic<int> refused{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < k_threads; t++)
        senders.emplace_back([&, t] {
            for (int i = 0; i < k_each; i++) {
                uint32_t body[2] = {(uint32_t)t, (uint32_t)i};
                if (!client_network_send_reliable(net, PACKET_MESSAGE, body, sizeof body))
                    refused++;
                client_network_stats_t stats;
                client_network_stats_get(net, &stats);
            }
        });
    for (std::thread &t : senders)
        t.join();
    EXPECT_EQ(refused.load(), 0);
    std::vector<int> next(k_threads, 0);
    for (int n = 0; n < k_threads * k_each; n++) {
        frame_t frame;
        ASSERT_TRUE(peer.wait_for(PACKET_MESSAGE, &frame)) << n;
        ASSERT_EQ(frame.payload.size(), 8u);
        uint32_t body[2];
        memcpy(body, frame.payload.data(), sizeof body);
        ASSERT_LT(body[0], (uint32_t)k_threads);
        // Each thread's frames keep their order.
        EXPECT_EQ(body[1], (uint32_t)next[body[0]]++);
    }
    client_network_disconnect(net);
    EXPECT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_DISCONNECTED; }));
    client_network_destroy(net);
    net_channels_shutdown();
    std::filesystem::current_path(saved_cwd);
}

// Readers of the world mirror's store keep it while connects swap in new
// ones and chunks keep arriving; each store goes with its last reader.
TEST(ClientNetworkThreads, StoreReadersOutliveConnectsAndArrivals)
{
    ASSERT_TRUE(net_channels_init());
    client_network_t *net = client_network_create();
    ASSERT_NE(net, nullptr);
    cl_mirror_connect_reset(net);
    chunk_t *chunk = chunk_create(0, 0, 0);
    chunk_block_set(chunk, 1, 1, 1, block_word_make(7, 0, 0, 0, 256));
    std::vector<uint8_t> payload(32 + chunk_serialized_bound(chunk));
    net_buffer_t writer = net_buffer_writer(payload.data(), payload.size());
    packet_chunk_data_header_t header{0, 0, 0, 0, 0};
    ASSERT_TRUE(packet_chunk_data_header_write(&writer, &header));
    ASSERT_TRUE(chunk_serialize(chunk, &writer));
    payload.resize(writer.position);
    chunk_destroy(chunk);

    std::atomic<bool> stop{false};
    std::atomic<int> seen{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        while (!stop.load()) {
            net_buffer_t reader = net_buffer_reader(payload.data(), payload.size());
            cl_chunk_data_handle(net, &reader);
        }
    });
    for (int t = 0; t < 3; t++)
        threads.emplace_back([&] {
            while (!stop.load()) {
                client_store_ref_t *ref = client_network_store_acquire(net);
                if (!ref)
                    continue;
                chunk_store_edit_lock(ref->store);
                if (block_word_id(chunk_store_block_get(ref->store, 1, 1, 1)) == 7)
                    seen++;
                chunk_store_edit_unlock(ref->store);
                client_store_ref_release(ref);
            }
        });
    for (int i = 0; i < 200; i++) {
        cl_mirror_connect_reset(net);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_TRUE(eventually([&] { return seen.load() > 0; }));
    stop.store(true);
    for (std::thread &thread : threads)
        thread.join();
    client_network_destroy(net);
    net_channels_shutdown();
}
