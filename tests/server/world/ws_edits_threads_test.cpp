// The edit queues under concurrent producers: players queueing from several
// threads while the simulation thread drains never lose or repeat a command.
#include "server/world/ws_edits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "content/blocks.h"
#include "tests/server/world/ws_fixture.h"
#include "world/chunk_cells.h"

namespace {

// Four producer threads each queue 200 stone placements through world_service_block_action_sync
// while the test's own thread keeps draining under the edit lock and flushing the collected
// effects. After the producers are joined, one more drain has to leave both queue counts at zero.
// The store is then read back cell by cell, where a lost command shows up as a missing stone among
// the 800.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

using ws_test::net;
using ws_test::uuid_of;

class EditQueueThreads : public ws_test::fixture_t {};

TEST_F(EditQueueThreads, ProducersOnManyThreadsAndOneDrainAccountForEveryCommand)
{
    ASSERT_TRUE(start());
    ws_dimension_t *dim = &g_service.dimensions[0];
    ASSERT_NE(ws_dim_chunk_load(dim, 0, 3, 0), nullptr);
    const uint16_t stone = blocks_id_get("base:stone");
    constexpr int kThreads = 4, kEach = 200;
    std::atomic<int> done{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; t++)
        producers.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) {
                packet_block_action_t action{};
                action.kind = 0;
                // Gives every command its own cell inside chunk (0, 3, 0): thread 2 with i = 130
                // writes x 2, y 200, z 2.
                action.x = i % 64, action.y = 3 * 64 + 4 * t, action.z = i / 64;
                action.block = stone;
                world_service_block_action_sync(0, &action);
            }
            done.fetch_add(1);
        });
    std::vector<ws_edit_effect_t> effects;
    while (done.load() < kThreads) {
        ws_edit_lock();
        ws_edits_drain(false, &effects);
        ws_edit_unlock();
        ws_edit_effects_flush(&effects, true);
    }
    for (std::thread &p : producers)
        p.join();
    // The last producers may queue commands after the loop's final drain and before the count is
    // read as four, so what is left is drained here.
    ws_edit_lock();
    ws_edits_drain(false, &effects);
    uint64_t high = 0, low = 0;
    ws_edit_queue_counts(&high, &low);
    EXPECT_EQ(high + low, 0u);
    int placed = 0;
    for (int t = 0; t < kThreads; t++)
        for (int i = 0; i < kEach; i++)
            placed += block_word_id(chunk_store_block_get(dim->store, i % 64, 3 * 64 + 4 * t, i / 64)) == stone;
    ws_edit_unlock();
    EXPECT_EQ(placed, kThreads * kEach);
}

} // namespace
