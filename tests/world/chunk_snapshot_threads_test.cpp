// Chunk snapshots under threads: one writer changes and publishes while
// eight readers acquire, read and release; each snapshot must read as one
// moment of the writer.
#include "world/chunk_snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "world/chunk_layers.h"

namespace {

// Checks that snapshots stay consistent when acquired, read and released on other threads. In the
// first test the writer fills a row with one word, moves a single awake cell and publishes, so a
// reader can detect a mixed state from the snapshot alone. The second test destroys the chunk
// first and lets eight threads drop the remaining references. Readers are joined before the chunk
// is destroyed wherever they still acquire from it.
const uint32_t k_rounds = 400;
const uint32_t k_cells = 32; // one row the writer rewrites each round

TEST(ChunkSnapshotThreads, ReadersSeeWholePublishesOnly) {
    chunk_t *chunk = chunk_create(0, 0, 0);
    ASSERT_NE(chunk, nullptr);
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    std::atomic<bool> done{false};
    std::atomic<uint32_t> torn{0}, reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; t++) {
        readers.emplace_back([&] {
            uint32_t last_revision = 0;
            while (!done.load(std::memory_order_acquire)) {
                chunk_snapshot_t *snapshot = chunk_snapshot_acquire(chunk);
                if (!snapshot) continue;
                const chunk_t *view = chunk_snapshot_chunk_get(snapshot);
                // The row holds one word per round, so a cell that differs from the first shows a
                // mix of two rounds.
                uint64_t first = chunk_block_get(view, 0, 0, 0);
                for (uint32_t x = 1; x < k_cells; x++)
                    if (chunk_block_get(view, x, 0, 0) != first) torn++;
                // The awake list is written in the same round as the row.
                if (chunk_dynamics_count(view) != (first ? 1u : 0u) || (first && !chunk_dynamics_get(view, (uint32_t)(first % 1000), nullptr)))
                    torn++;
                // Within one reader, later acquires must not go back to an older revision.
                if (view->revision < last_revision) torn++;
                last_revision = view->revision;
                reads++;
                chunk_snapshot_release(snapshot);
            }
        });
    }
    for (uint32_t round = 1; round <= k_rounds; round++) {
        uint64_t word = block_word_make((uint16_t)round, 0, 0, 0, 256);
        for (uint32_t x = 0; x < k_cells; x++) ASSERT_TRUE(chunk_block_set(chunk, x, 0, 0, word));
        // Moves the awake cell along with the round: round 7 clears cell 6 and wakes cell 7, which
        // leaves one awake cell at each publish.
        chunk_dynamics_clear(chunk, (round - 1) % 1000);
        ASSERT_TRUE(chunk_dynamics_wake(chunk, round % 1000, 0, 0, 1));
        ASSERT_TRUE(chunk_snapshot_publish(chunk));
        if (round % 50 == 0) std::this_thread::yield();
    }
    // Pairs with the acquire load in the reader loop.
    done.store(true, std::memory_order_release);
    for (std::thread &t : readers) t.join();
    EXPECT_EQ(torn.load(), 0u);
    // Without a single read, the zero torn count above would prove nothing.
    EXPECT_GT(reads.load(), 0u);
    chunk_destroy(chunk);
}

TEST(ChunkSnapshotThreads, SnapshotsReleasedAfterTheChunkDies) {
    chunk_t *chunk = chunk_create(0, 0, 0);
    ASSERT_NE(chunk, nullptr);
    ASSERT_TRUE(chunk_block_set(chunk, 1, 1, 1, 5));
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    std::vector<chunk_snapshot_t *> held;
    for (int i = 0; i < 8; i++) held.push_back(chunk_snapshot_acquire(chunk));
    chunk_destroy(chunk);
    std::vector<std::thread> threads;
    for (chunk_snapshot_t *snapshot : held) {
        // The pointer is captured by value because the loop variable changes while the threads
        // run.
        threads.emplace_back([snapshot] {
            EXPECT_EQ(chunk_block_get(chunk_snapshot_chunk_get(snapshot), 1, 1, 1), 5u);
            chunk_snapshot_release(snapshot);
        });
    }
    for (std::thread &t : threads) t.join();
}

} // namespace
