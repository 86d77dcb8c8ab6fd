// Chunk store: put and replace, deferred destroy of referenced chunks, the
// per-thread cache and its serials, stale publishing, position lists and the
// memory report.
#include "world/chunk_store.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/platform.h"
#include "world/chunk_layers.h"
#include "world/chunk_snapshot.h"

namespace {

// Checks which chunk a store returns for a position and how long that chunk lives. A put hands the
// chunk to the store, which keeps it or, when the position is taken by another live chunk,
// destroys it and returns the stored one. Acquire and release count references, and removing a
// referenced chunk is put off until the last release. Lookups may be answered from a cache kept
// per thread, so puts from other threads and the death of a store must make old answers invalid.
// TearDown destroys the store together with what it still holds.
class ChunkStore : public testing::Test {
protected:
    chunk_store_t *store = nullptr;
    void SetUp() override {
        store = chunk_store_create();
        ASSERT_NE(store, nullptr);
    }
    void TearDown() override { chunk_store_destroy(store); }
    // Expects a free position: a put that returns another chunk would mean the new one was not
    // kept. The returned pointer belongs to the store, so tests do not destroy it.
    chunk_t *put_new(int32_t x, int32_t y, int32_t z) {
        chunk_t *chunk = chunk_create(x, y, z);
        EXPECT_EQ(chunk_store_put(store, chunk), chunk);
        return chunk;
    }
};

TEST_F(ChunkStore, PutPublishesAndAnOccupiedPositionKeepsTheFirst) {
    chunk_t *first = put_new(1, 2, 3);
    chunk_snapshot_t *snapshot = chunk_snapshot_acquire(first);
    // No publish call was made here, so the snapshot must come from the put itself.
    EXPECT_NE(snapshot, nullptr);
    chunk_snapshot_release(snapshot);
    chunk_t *second = chunk_create(1, 2, 3);
    EXPECT_EQ(chunk_store_put(store, second), first); // second is destroyed (ASan would see a leak)
    EXPECT_EQ(chunk_store_get(store, 1, 2, 3), first);
    EXPECT_TRUE(chunk_store_contains(store, 1, 2, 3));
    EXPECT_FALSE(chunk_store_contains(store, 1, 2, 4));
    // A null chunk or a null store gives null.
    EXPECT_EQ(chunk_store_put(store, nullptr), nullptr);
    EXPECT_EQ(chunk_store_put(nullptr, chunk_create(0, 0, 0)), nullptr);
}

TEST_F(ChunkStore, CellLoadedUsesFloorDivision) {
    put_new(-1, 0, 0);
    const struct {
        int32_t x;
        bool loaded;
    } cases[] = {{-1, true}, {-64, true}, {-65, false}, {0, false}};
    // Chunk -1 covers cells -64 to -1. Cell -65 floors to chunk -2 and cell 0 to chunk 0, neither
    // of which is loaded, while truncating division would send -1 to chunk 0. The y of 5 and z of
    // 63 both lie in chunk 0.
    for (const auto &c : cases) EXPECT_EQ(chunk_store_cell_loaded(store, c.x, 5, 63), c.loaded) << c.x;
}

TEST_F(ChunkStore, RemovingAnAcquiredChunkWaitsForTheRelease) {
    chunk_t *chunk = put_new(0, 0, 0);
    ASSERT_EQ(chunk_store_acquire(store, 0, 0, 0), chunk);
    EXPECT_TRUE(chunk_store_remove(store, 0, 0, 0));
    // The removal is accepted but still pending, so the position goes on answering with the chunk.
    EXPECT_EQ(chunk_store_get(store, 0, 0, 0), chunk);
    chunk_snapshot_t *snapshot = chunk_snapshot_acquire(chunk);
    ASSERT_NE(snapshot, nullptr);
    // Drops the last reference, which carries out the pending removal.
    chunk_store_release(store, chunk);
    EXPECT_EQ(chunk_store_get(store, 0, 0, 0), nullptr);
    EXPECT_FALSE(chunk_store_remove(store, 0, 0, 0));
    EXPECT_EQ(chunk_block_get(chunk_snapshot_chunk_get(snapshot), 0, 0, 0), 0u); // the snapshot outlives its chunk
    chunk_snapshot_release(snapshot);
}

TEST_F(ChunkStore, ReplacingARemovedChunkWhileReferenced) {
    chunk_t *old = put_new(5, 5, 5);
    ASSERT_EQ(chunk_store_acquire(store, 5, 5, 5), old);
    ASSERT_TRUE(chunk_store_remove(store, 5, 5, 5));
    chunk_t *fresh = chunk_create(5, 5, 5);
    ASSERT_TRUE(chunk_block_set(fresh, 0, 0, 0, 9));
    // A removed chunk does not defend its position as a live one would. The new chunk takes over,
    // and the old one is retired until its reference is released.
    EXPECT_EQ(chunk_store_put(store, fresh), fresh);
    EXPECT_EQ(chunk_store_get(store, 5, 5, 5), fresh);
    // A second replacement while the first is still retired keeps the live one.
    ASSERT_TRUE(chunk_store_remove(store, 5, 5, 5));
    // Nobody holds a reference to fresh, yet its removal stays pending while old is retired at the
    // same position. This put finds fresh there and makes it live again, so the chunk passed in is
    // the one given up.
    EXPECT_EQ(chunk_store_put(store, chunk_create(5, 5, 5)), fresh);
    EXPECT_EQ(chunk_block_get(old, 0, 0, 0), 0u); // still alive while referenced
    chunk_store_release(store, old);                // destroys the retired chunk
    EXPECT_EQ(chunk_store_get(store, 5, 5, 5), fresh);
}

TEST_F(ChunkStore, PuttingTheStoredChunkAgainKeepsIt) {
    // Live: the chunk is not "another chunk" at its position, so it survives.
    chunk_t *chunk = put_new(2, 0, 0);
    EXPECT_EQ(chunk_store_put(store, chunk), chunk);
    EXPECT_TRUE(chunk_block_set(chunk, 1, 1, 1, 7)); // ASan: use after free if it was destroyed
    // Removed while referenced, then put back: live again, not retired behind itself.
    ASSERT_EQ(chunk_store_acquire(store, 2, 0, 0), chunk);
    ASSERT_TRUE(chunk_store_remove(store, 2, 0, 0));
    EXPECT_EQ(chunk_store_put(store, chunk), chunk);
    // Putting the chunk back cancelled the pending removal, so dropping the last reference must
    // leave it in place.
    chunk_store_release(store, chunk);
    EXPECT_EQ(chunk_store_get(store, 2, 0, 0), chunk);
    EXPECT_EQ(chunk_block_get(chunk, 1, 1, 1), 7u);
}

TEST_F(ChunkStore, ReleaseWithoutReferenceChangesNothing) {
    chunk_t *chunk = put_new(0, 1, 0);
    // The count must stay at zero; a stray release that disturbed it would show in the remove
    // below, which destroys at once when nothing is referenced.
    chunk_store_release(store, chunk);
    chunk_store_release(store, nullptr);
    EXPECT_EQ(chunk_store_get(store, 0, 1, 0), chunk);
    EXPECT_TRUE(chunk_store_remove(store, 0, 1, 0)); // unreferenced: destroyed at once
    EXPECT_EQ(chunk_store_get(store, 0, 1, 0), nullptr);
}

TEST_F(ChunkStore, CachedMissTurnsIntoHitAfterAnotherThreadPuts) {
    EXPECT_EQ(chunk_store_get(store, 7, 7, 7), nullptr);
    EXPECT_EQ(chunk_store_get(store, 7, 7, 7), nullptr); // now cached
    chunk_t *chunk = nullptr;
    std::thread other([&] { chunk = put_new(7, 7, 7); });
    // The join orders the other thread's write to the pointer before the read below. The cached
    // miss of this thread must then give way to the new chunk.
    other.join();
    EXPECT_EQ(chunk_store_get(store, 7, 7, 7), chunk);
}

TEST(ChunkStoreSerials, StoresAtTheSameAddressShareNoAnswers) {
    // Repeated because reuse of the address is up to the allocator. A cache keyed by the store's
    // address alone would return the destroyed chunk for the second store.
    for (int round = 0; round < 20; round++) {
        chunk_store_t *first = chunk_store_create();
        ASSERT_NE(first, nullptr);
        chunk_t *chunk = chunk_create(0, 0, 0);
        ASSERT_EQ(chunk_store_put(first, chunk), chunk);
        ASSERT_EQ(chunk_store_get(first, 0, 0, 0), chunk); // cached for this thread
        chunk_store_destroy(first);
        chunk_store_t *second = chunk_store_create(); // often the same block of memory
        EXPECT_EQ(chunk_store_get(second, 0, 0, 0), nullptr) << (second == first ? "same address" : "new address");
        chunk_store_destroy(second);
    }
}

TEST_F(ChunkStore, PublishStalePublishesOnlyChangedChunks) {
    chunk_t *a = put_new(0, 0, 0);
    put_new(1, 0, 0);
    chunk_t *c = put_new(2, 0, 0);
    // The puts already published the three chunks, so none is stale.
    EXPECT_EQ(chunk_store_publish_stale(store), 0u);
    ASSERT_TRUE(chunk_block_set(a, 1, 1, 1, 3));
    ASSERT_TRUE(chunk_dynamics_wake(c, 4, 0, 0, 1));
    // One chunk changed a block and the other just its awake list; both count as stale, and the
    // untouched one is skipped.
    EXPECT_EQ(chunk_store_publish_stale(store), 2u);
    chunk_snapshot_t *snapshot = chunk_snapshot_acquire(a);
    EXPECT_EQ(chunk_block_get(chunk_snapshot_chunk_get(snapshot), 1, 1, 1), 3u);
    chunk_snapshot_release(snapshot);
    EXPECT_EQ(chunk_store_publish_stale(store), 0u);
    // The references taken for publishing are all given back.
    EXPECT_TRUE(chunk_store_remove(store, 0, 0, 0));
    // A reference left over from publishing would keep the removal pending, and the chunk would
    // still be found here.
    EXPECT_EQ(chunk_store_get(store, 0, 0, 0), nullptr);
}

TEST_F(ChunkStore, PositionListsInInsertionOrder) {
    put_new(3, 0, 0);
    chunk_t *awake = put_new(-1, 2, -3);
    put_new(0, 0, 9);
    ASSERT_TRUE(chunk_dynamics_wake(awake, 1, 0, 0, 8));
    int32_t *positions = nullptr;
    ASSERT_EQ(chunk_store_loaded_positions(store, &positions), 3u);
    // Positions come as x, y, z triples, so three chunks fill nine values. The caller owns the
    // array and frees it.
    EXPECT_EQ(std::vector<int32_t>(positions, positions + 9), (std::vector<int32_t>{3, 0, 0, -1, 2, -3, 0, 0, 9}));
    mem_free(positions);
    ASSERT_EQ(chunk_store_awake_positions(store, 8, &positions), 1u);
    EXPECT_EQ(std::vector<int32_t>(positions, positions + 3), (std::vector<int32_t>{-1, 2, -3}));
    mem_free(positions);
    // The argument is a bit mask: 1 | 2 shares no bit with the 8 the chunk was woken with.
    EXPECT_EQ(chunk_store_awake_positions(store, 1 | 2, &positions), 0u);
    // The pointer was already freed once above, so this relies on the call storing a new value
    // even when it counts 0.
    mem_free(positions);
    for (int i = 0; i < 40; i++) put_new(100 + i, 0, 0); // past the first growth
    ASSERT_EQ(chunk_store_loaded_positions(store, &positions), 43u);
    // There are 3 + 40 = 43 chunks. The last sits at triple 42, and its x is 100 + 39 = 139.
    EXPECT_EQ(positions[42 * 3], 139);
    mem_free(positions);
}

TEST_F(ChunkStore, MemoryReportOfOneNewChunk) {
    put_new(0, 0, 0);
    chunk_store_memory_t report;
    chunk_store_memory_get(&report, store);
    EXPECT_EQ(report.chunks, 1u);
    EXPECT_EQ(report.uniform_chunks, 1u);
    // A uniform chunk needs no index page, as its cells all read entry 0.
    EXPECT_EQ(report.index_bytes, 0u);
    // Room for four entries is allocated although one is in use.
    EXPECT_EQ(report.palette_bytes, 4 * sizeof(chunk_cell_desc_t));
    EXPECT_EQ(report.palette_entries, 1u);
    EXPECT_EQ(report.largest_palette, 1);
    EXPECT_EQ(report.palette_histogram[0], 1u);
    EXPECT_EQ(report.snapshot_only_bytes, 0u);
    // The same report is passed again, so a null store must reset the count of 1 left from before.
    chunk_store_memory_get(&report, nullptr);
    EXPECT_EQ(report.chunks, 0u);
}

TEST_F(ChunkStore, MemoryReportCountsPagesHeldOnlyBySnapshots) {
    chunk_t *chunk = put_new(0, 0, 0);
    ASSERT_TRUE(chunk_block_set(chunk, 0, 0, 0, 5));
    ASSERT_EQ(chunk_store_publish_stale(store), 1u);
    // The word is already in the palette, so the live chunk gains no entry; the write still has to
    // change an index.
    ASSERT_TRUE(chunk_block_set(chunk, 1, 0, 0, 5)); // copies the shared index page
    chunk_store_memory_t report;
    chunk_store_memory_get(&report, store);
    EXPECT_EQ(report.index_bytes, CHUNK_CELLS * 2u);
    // The snapshot keeps the old index page and the old palette of two entries.
    EXPECT_EQ(report.snapshot_only_bytes, CHUNK_CELLS * 2u + 2 * sizeof(chunk_cell_desc_t));
}

} // namespace
