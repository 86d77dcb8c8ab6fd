// The world edit lock and the pools under several threads at once: the lock
// is re-entrant per thread and exclusive across threads, a query made while
// holding it does not deadlock, and chunk and height requests from many
// threads are served while the tick runs; a move is checked without waiting
// for a thread that holds the world, nor is the ambient temperature read for
// a slot move; players' place and pickup tasks on the pool beside the tick
// lose no item.
#include "server/world/world_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "content/blocks.h"
#include "content/items.h"
#include "engine/ids.h"
#include "net/packet_types.h"
#include "net/packets_edit.h"
#include "net/packets_player.h"
#include "server/program/inventory.h"
#include "server/program/players.h"
#include "server/world/ws_block_ops.h"
#include "server/world/ws_items.h"
#include "tests/server/world/ws_fixture.h"
#include "world/chunk_cells.h"
#include "world/worldgen_column.h"

namespace {

testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

using ws_test::net;
using ws_test::uuid_of;

class WorldServiceThreads : public ws_test::fixture_t {};

TEST_F(WorldServiceThreads, EditLockIsReentrantPerThreadAndExclusiveAcrossThreads)
{
    ASSERT_TRUE(start());
    EXPECT_FALSE(world_service_edit_held());
    uint64_t counter = 0; // guarded by the edit lock alone
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; i++) {
                ws_edit_lock();
                ws_edit_lock_timed();
                if (inside.fetch_add(1) != 0)
                    overlap = true;
                counter++;
                EXPECT_TRUE(world_service_edit_held());
                inside.fetch_sub(1);
                ws_edit_unlock();
                EXPECT_TRUE(world_service_edit_held());
                ws_edit_unlock();
                EXPECT_FALSE(world_service_edit_held());
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(counter, 2000u);
    EXPECT_FALSE(overlap.load());
}

TEST_F(WorldServiceThreads, QueriesUnderAHeldLockDoNotDeadlockAgainstTheNetworkThread)
{
    ASSERT_TRUE(start());
    std::atomic<bool> stop{false};
    std::thread network([&] {
        packet_player_move_t move{};
        move.y = 200;
        while (!stop.load())
            world_service_player_move_validate(uuid_of(1).data(), &move, nullptr);
    });
    for (int i = 0; i < 200; i++) {
        ws_edit_lock();
        double out[3];
        EXPECT_TRUE(world_service_spawn_resolve(0, 1.5, 2.5, out));
        ws_edit_unlock();
    }
    stop = true;
    network.join();
}

// Runs probe while another thread has the world (holds the edit lock and
// takes a step each millisecond, as a tick would); true when probe returned
// before that thread let the world go.
static bool probe_while_held(const std::function<void(int)> &step, const std::function<void()> &probe)
{
    std::atomic<int> stage{0}; // 1: held, 2: probed
    bool probed_while_held = false;
    std::thread tick([&] {
        ws_edit_lock();
        stage = 1;
        // The bound only ends a failing run.
        for (int i = 0; i < 5000 && stage.load() != 2; i++) {
            step(i);
            thread_sleep_ms(1);
        }
        probed_while_held = stage.load() == 2;
        ws_edit_unlock();
    });
    while (stage.load() == 0)
        thread_sleep_ms(1);
    probe();
    stage = 2;
    tick.join();
    return probed_while_held;
}

// The network worker checks moves while a tick that runs for seconds has the
// world: the check does not wait for it, and reads the ground as published,
// while the holder goes on changing and publishing the same chunk.
TEST_F(WorldServiceThreads, MoveCheckDoesNotWaitWhileAnotherThreadHasTheWorld)
{
    ASSERT_TRUE(start());
    chunk_store_t *store = g_service.dimensions[0].store;
    ASSERT_NE(ws_dim_chunk_load(&g_service.dimensions[0], 0, 1, 0), nullptr);
    const uint64_t stone = block_word_make(blocks_id_get("base:stone"), 0, 0, 0, 0);
    ws_edit_lock();
    for (int y = 100; y < 103; y++)
        chunk_store_block_set(store, 3, y, 3, stone);
    chunk_store_block_set(store, 3, 103, 3, 0);
    chunk_store_block_set(store, 3, 104, 3, 0);
    chunk_store_publish_stale(store);
    ws_edit_unlock();
    packet_player_move_t move{};
    move.x = 3.5, move.y = 102.0, move.z = 3.5, move.velocity_y = -4.0f;
    EXPECT_TRUE(probe_while_held(
        [&](int i) {
            chunk_store_block_set(store, 10, 100 + i % 3, 10, (i & 1) ? stone : 0);
            chunk_store_publish_stale(store);
        },
        [&] { EXPECT_TRUE(world_service_player_move_validate(uuid_of(1).data(), &move, nullptr)); }));
    EXPECT_EQ(move.y, 103.0);
    EXPECT_EQ(move.velocity_y, 0.0f);
}

// A slot move's merge reads the ambient temperature on the network worker:
// while another thread has the world and refreshes the dimension's clock, the
// reading does not wait and is the one the free world gives.
TEST_F(WorldServiceThreads, AmbientReadingDoesNotWaitWhileAnotherThreadHasTheWorld)
{
    ASSERT_TRUE(start());
    world_service_clock_refresh();
    const float free_k = world_service_ambient_k(0, 3, 100, 3);
    ASSERT_GT(free_k, 0.0f);
    float held_k = 0.0f;
    EXPECT_TRUE(probe_while_held([](int) { world_service_clock_refresh(); },
                                 [&] { held_k = world_service_ambient_k(0, 3, 100, 3); }));
    EXPECT_EQ(held_k, free_k);
}

TEST_F(WorldServiceThreads, RequestsFromManyThreadsAreServedWhileTheTickRuns)
{
    ASSERT_TRUE(start());
    for (uint8_t p = 1; p <= 3; p++)
        net().player_set(uuid_of(p).data(), 64.0 * 6, 64.0 * 5, 0);
    std::atomic<bool> stop{false};
    std::thread sim([&] {
        while (!stop.load()) {
            world_service_tick(0.05f, true);
            thread_sleep_ms(2);
        }
    });
    std::vector<std::thread> clients;
    for (uint8_t p = 1; p <= 3; p++)
        clients.emplace_back([p] {
            auto id = uuid_of(p);
            for (int32_t y = 4; y <= 6; y++)
                for (int32_t x = 5; x <= 7; x++)
                    world_service_chunk_request(id.data(), 0, x, y, 0, nullptr);
            world_service_height_request(id.data(), 0, p, 0, nullptr);
        });
    for (auto &c : clients)
        c.join();
    for (int i = 0; i < 20000; i++) {
        bool all = true;
        for (uint8_t p = 1; p <= 3 && all; p++)
            all = net().sent_of(uuid_of(p).data(), PACKET_CHUNK_DATA).size() == 9u &&
                  net().sent_of(uuid_of(p).data(), PACKET_HEIGHT_REGION_DATA).size() == 1u;
        if (all)
            break;
        thread_sleep_ms(1);
    }
    stop = true;
    sim.join();
    for (uint8_t p = 1; p <= 3; p++) {
        EXPECT_EQ(net().sent_of(uuid_of(p).data(), PACKET_CHUNK_DATA).size(), 9u) << (int)p;
        EXPECT_EQ(net().sent_of(uuid_of(p).data(), PACKET_HEIGHT_REGION_DATA).size(), 1u) << (int)p;
    }
}

TEST_F(WorldServiceThreads, PlaceAndPickupTasksBesideTheTickKeepEveryItem)
{
    ASSERT_TRUE(players_init(dir.file("players").c_str()));
    ASSERT_TRUE(start());
    constexpr int32_t kY = 3 * 64 + 10; // chunk (0, 3, 0): only the medium
    ASSERT_NE(ws_dim_chunk_load(&g_service.dimensions[0], 0, 3, 0), nullptr);
    uint8_t players[3][16];
    for (uint8_t p = 0; p < 3; p++) {
        ASSERT_TRUE(players_resolve(uuid_of(p + 1).data(), ("P" + std::to_string(p)).c_str(), players[p]));
        ASSERT_TRUE(players_slot_set(players[p], "base:right_hand", "base:flint", 64, nullptr));
        net().player_set(players[p], 10.0 * p + 4, kY, 2);
    }
    std::atomic<bool> stop{false};
    std::thread sim([&] {
        while (!stop.load()) {
            world_service_tick(0.05f, true);
            thread_sleep_ms(2);
        }
    });
    auto hand = [](const uint8_t *uuid) {
        char name[128];
        uint32_t count = 0;
        return players_slot_item_get(uuid, "base:right_hand", name, sizeof name, &count) ? count : 0u;
    };
    std::vector<std::thread> clients;
    for (uint8_t p = 0; p < 3; p++)
        clients.emplace_back([&, p] {
            // Hung on the side of the cell beyond: glued piles stay where they are.
            for (int32_t i = 0; i < 32; i++) {
                packet_item_place_t place{};
                place.x = 10 * p + i % 8, place.y = kY, place.z = 1 + i / 8;
                place.face = 2, place.hand = 1, place.count = 1;
                place.aim_x = place.aim_y = place.aim_z = 0.5f;
                place.orientation = 255;
                world_service_item_place(players[p], 0, &place, false, nullptr);
            }
            for (int i = 0; i < 20000 && hand(players[p]) > 32; i++)
                thread_sleep_ms(1);
            // The hand pays before the task lays the pile: wait for all 32.
            std::vector<ws_item_info_t> rows(64);
            uint64_t n = 0;
            for (int i = 0; i < 20000; i++) {
                n = world_service_items_near(0, 10 * p + 4, kY, 2, 4, rows.data(), rows.size());
                if (n >= 32)
                    break;
                for (uint64_t r = 0; r < n && r < rows.size(); r++)
                    item_state_free(&rows[r].state);
                thread_sleep_ms(1);
            }
            for (uint64_t r = 0; r < n && r < rows.size(); r++) {
                world_service_item_pickup(players[p], 0, rows[r].id, true, 0, false, nullptr);
                item_state_free(&rows[r].state);
            }
            // A pickup fills the hand before it takes the pile away: until
            // the pile is gone too, its task may still be between the two.
            auto settled = [&] {
                return hand(players[p]) == 64 && world_service_items_near(0, 10 * p + 4, kY, 2, 4, nullptr, 0) == 0;
            };
            for (int i = 0; i < 20000 && !settled(); i++)
                thread_sleep_ms(1);
        });
    for (auto &c : clients)
        c.join();
    stop = true;
    sim.join();
    for (uint8_t p = 0; p < 3; p++)
        EXPECT_EQ(hand(players[p]), 64u) << (int)p;
    EXPECT_EQ(world_service_items_get(0, nullptr, 0), 0u);
    world_service_shutdown();
    players_shutdown();
}

// Two chunk columns 64 apart share a slot of the kept surfaces: while two
// threads keep storing them in turn, readers of both always get their own
// column's heights, never a mix of the two.
TEST_F(WorldServiceThreads, SurfaceReadersNeverSeeAnotherColumnsHeights)
{
    ASSERT_TRUE(start());
    ws_dimension_t *dim = &g_service.dimensions[0];
    ASSERT_NE(dim->surface_columns, nullptr);
    const int32_t cx[2] = {3, 3 + 64}, cz = -5;
    // The generator's own surfaces, as a generated chunk hands them over: a
    // reader that finds neither store asks the generator, and must agree.
    std::vector<double> surfaces[2];
    std::vector<float> expected[2];
    uint32_t differ = 0;
    for (int c = 0; c < 2; c++)
        for (uint32_t at = 0; at < 4096; at++) {
            const double h = worldgen_surface_y(dim->generator, cx[c] * 64 + (int32_t)(at & 63),
                                                cz * 64 + (int32_t)(at >> 6));
            surfaces[c].push_back(h);
            expected[c].push_back((float)(std::nearbyint(16.0 * h) / 16.0));
            differ += c == 1 && expected[1][at] != expected[0][at];
        }
    ASSERT_GT(differ, 4000u) << "the two columns' ground must tell them apart";
    std::atomic<uint32_t> stores{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; w++)
        writers.emplace_back([&, w] {
            for (int round = 0; round < 1200; round++) {
                const int c = (round + w) % 2;
                ws_surface_columns_store(dim, cx[c], cz, surfaces[c].data());
                stores++;
            }
        });
    std::atomic<uint32_t> wrong{0}, reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; r++)
        readers.emplace_back([&, r] {
            uint64_t random = 0x1234567u + (uint64_t)r;
            for (int i = 0; i < 20000 || stores.load() < 2400; i++) {
                const int c = (int)(rand_next_u64(&random) % 2);
                const uint32_t at = (uint32_t)(rand_next_u64(&random) % 4096);
                const float live = ws_surface_y_live(dim, cx[c] * 64 + (int32_t)(at & 63), cz * 64 + (int32_t)(at >> 6));
                if (live != expected[c][at])
                    wrong++;
                reads++;
            }
        });
    for (auto &t : writers)
        t.join();
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(wrong.load(), 0u) << "of " << reads.load() << " reads";
    EXPECT_GT(reads.load(), 0u);
}

} // namespace
