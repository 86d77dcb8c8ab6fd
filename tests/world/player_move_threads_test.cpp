// Position checks and the per-matter physics readings from several threads
// at once over one store that nobody writes meanwhile (the server checks
// reported positions off the simulation thread): every thread must get the
// answers one thread gets, with no scratch state shared between them.
#include "world/player_move.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "physics/phys_runs.h"
#include "physics/phys_temp.h"
#include "world/chunk_cells.h"
#include "tests/support/world_content_fixture.h"

namespace {

// GoogleTest takes ownership of the environment and deletes it; the pointer exists so that
// registration runs as a static initializer, ahead of RUN_ALL_TESTS.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

class PlayerMoveThreads : public world_content_test_t {};

TEST_F(PlayerMoveThreads, ConcurrentPositionChecksAgreeWithOneThread)
{
    chunk_store_t *store = chunk_store_create();
    ASSERT_NE(chunk_store_put(store, chunk_create(0, 0, 0)), nullptr);
    ASSERT_NE(chunk_store_put(store, chunk_create(-1, 0, 0)), nullptr);
    // A scattered mix of whole blocks, slabs, sideways layers and ferns.
    const uint16_t stone = content.ids.stone, sand = content.ids.sand, fern = content.ids.fern;
    for (int32_t y = 0; y < 16; y++)
        for (int32_t z = 0; z < 16; z++)
            for (int32_t x = -16; x < 16; x++) {
                // The largest product, 15 * 83492791 = 1252391865, fits int32_t, so the signed
                // multiplications do not overflow at these coordinates.
                uint32_t h = (uint32_t)(x * 73856093) ^ (uint32_t)(y * 19349663) ^ (uint32_t)(z * 83492791);
                uint64_t w = 0;
                switch (h % 6) {
                case 0: w = block_word_make(stone, 0, 0, 0, 256); break;
                // The cast binds before the modulo: the low byte of h >> 8 is reduced to 0..23.
                case 1: w = block_word_make(stone, (uint8_t)content.ids.slab, (uint8_t)(h >> 8) % 24, 0, 256); break;
                case 2: w = block_word_make(sand, 0, 1 + (h >> 8) % 3, 0, 96); break;
                case 3: w = block_word_make(fern, 0, 0, 0, 256); break;
                default: break;
                }
                // Remainders 4 and 5 leave w at 0, so those cells stay as the chunk was created.
                if (w) {
                    ASSERT_TRUE(chunk_store_block_set(store, x, y, z, w));
                }
            }
    struct probe_t {
        double x, y, z;
        bool valid;
    };
    std::vector<probe_t> probes;
    for (int i = 0; i < 2000; i++) {
        // Wraps x into -15..15, inside the two chunks: i = 100 gives -15 + 37 - 30 = -8.
        double x = -15.0 + (i * 0.37) - 30.0 * (int)((i * 0.37) / 30.0);
        double y = (i % 140) * 0.1, z = 0.5 + (i % 29) * 0.5;
        // The reference answer is stored before any worker thread exists.
        probes.push_back({x, y, z, player_move_position_valid(store, x, y, z)});
    }
    size_t free_count = 0;
    for (const probe_t &p : probes)
        free_count += p.valid;
    // Both answers must occur more than 100 times, otherwise a check that gave one constant answer
    // would pass.
    ASSERT_GT(free_count, 100u);
    ASSERT_LT(free_count, probes.size() - 100);
    const float heat = physics_run_heat_capacity(stone, 0, 256);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    // t is copied because the loop changes it; the rest is captured by reference, which holds
    // because the joins come before those locals end.
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; round++)
                for (size_t i = (size_t)t; i < probes.size(); i++) {
                    const probe_t &p = probes[i];
                    if (player_move_position_valid(store, p.x, p.y, p.z) != p.valid)
                        mismatches++;
                    if (physics_run_heat_capacity(stone, 0, 256) != heat)
                        mismatches++;
                }
        });
    // Joining first makes the count final and ends all use of the store before it is destroyed.
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);
    chunk_store_destroy(store);
}

} // namespace
