// Chunk store under threads: eight threads get, put, remove, acquire and
// release chunks over a few positions, reading snapshots of what they hold.
#include "world/chunk_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "engine/platform.h"
#include "world/chunk_snapshot.h"

namespace {

// Stresses one store from eight threads that pick random operations over twelve positions. A
// chunk's content is derived from its position, so a thread that acquires one can check it without
// knowing who put it there. Mistakes are summed in an atomic counter and judged after the join,
// and the store is destroyed once no thread can touch it.
TEST(ChunkStoreThreads, ConcurrentGetPutRemoveAcquire) {
    chunk_store_t *store = chunk_store_create();
    ASSERT_NE(store, nullptr);
    std::atomic<uint32_t> wrong{0}, held{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            // Each thread gets its own fixed seed, so its random sequence repeats between runs
            // while the interleaving does not.
            std::mt19937 rng(t * 7919 + 1);
            for (int i = 0; i < 3000; i++) {
                // Gives x from 0 to 5 and y of -1 or 0; so few positions make threads collide
                // often.
                int32_t x = (int32_t)(rng() % 6), y = (int32_t)(rng() % 2) - 1;
                switch (rng() % 5) {
                case 0: {
                    // A chunk filled by its owner before it is shared.
                    chunk_t *chunk = chunk_create(x, y, 0);
                    // The reader in case 2 recomputes this value: at x = 3 the cell must hold 13.
                    // Adding 10 keeps it different from an empty cell's 0.
                    chunk_block_set(chunk, 1, 2, 3, (uint64_t)(x + 10));
                    chunk_t *in = chunk_store_put(store, chunk);
                    // Losing the race for the position is fine, since the stored chunk is returned
                    // then. The result is not dereferenced, because another thread may remove that
                    // chunk at any time.
                    if (!in) wrong++;
                    break;
                }
                case 1:
                    chunk_store_remove(store, x, y, 0);
                    break;
                case 2: {
                    chunk_t *chunk = chunk_store_acquire(store, x, y, 0);
                    // An empty position is a normal outcome here, not an error.
                    if (!chunk) break;
                    held++;
                    // The reference from the acquire keeps the chunk alive while its snapshot is
                    // taken.
                    chunk_snapshot_t *snapshot = chunk_snapshot_acquire(chunk);
                    const chunk_t *view = chunk_snapshot_chunk_get(snapshot);
                    if (!view || chunk_block_get(view, 1, 2, 3) != (uint64_t)(x + 10)) wrong++;
                    int32_t pos[3];
                    chunk_pos_get(pos, view);
                    if (pos[0] != x || pos[1] != y) wrong++;
                    chunk_snapshot_release(snapshot);
                    chunk_store_release(store, chunk);
                    break;
                }
                case 3:
                    // Only the answer is used: a bare pointer may die with a removal.
                    chunk_store_contains(store, x, y, 0);
                    break;
                default: {
                    int32_t *positions = nullptr;
                    uint32_t n = chunk_store_loaded_positions(store, &positions);
                    for (uint32_t k = 0; k < n; k++)
                        if (positions[k * 3] < 0 || positions[k * 3] > 5) wrong++;
                    mem_free(positions);
                    break;
                }
                }
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0u);
    // Makes sure that case 2 found a chunk at least once, or its checks would never have run.
    EXPECT_GT(held.load(), 0u);
    chunk_store_destroy(store);
}

} // namespace
