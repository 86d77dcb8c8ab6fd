// Chunk snapshots: publishing shares pages instead of copying, readers keep
// the state they acquired, and an unchanged chunk publishes for free.
#include "world/chunk_snapshot.h"

#include <gtest/gtest.h>

#include "tests/support/world_content_fixture.h"
#include "world/chunk_layers.h"

namespace {

// Edits a live chunk, publishes it and checks what a reader sees through an acquired snapshot. The
// fixture makes a fresh chunk at (4, -5, 6) for each test, plus two block words built from the
// content ids. Publishing has to come before acquiring, since a chunk that was never published has
// nothing to hand out. A view taken from a snapshot is read before that snapshot is released,
// because the snapshot's references keep the pages alive. The environment registered here is owned
// and deleted by googletest.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

class ChunkSnapshot : public world_content_test_t {
protected:
    chunk_t *chunk = nullptr;
    uint64_t stone = 0, sand = 0;
    void SetUp() override {
        // Runs first, as the base fixture supplies the content ids used for the words below.
        world_content_test_t::SetUp();
        chunk = chunk_create(4, -5, 6);
        ASSERT_NE(chunk, nullptr);
        stone = block_word_make(content.ids.stone, 0, 0, 0, 256);
        sand = block_word_make(content.ids.sand, 0, 0, 0, 256);
    }
    void TearDown() override {
        // The pointer is null here after OldSnapshotOutlivesItsChunk, which destroys the chunk
        // itself.
        chunk_destroy(chunk);
        world_content_test_t::TearDown();
    }
};

TEST_F(ChunkSnapshot, NeverPublishedHasNone) {
    EXPECT_EQ(chunk_snapshot_acquire(chunk), nullptr);
    EXPECT_EQ(chunk_snapshot_revision_get(chunk), 0u);
    EXPECT_FALSE(chunk_snapshot_publish(nullptr));
    EXPECT_EQ(chunk_snapshot_chunk_get(nullptr), nullptr);
    chunk_snapshot_release(nullptr);
}

TEST_F(ChunkSnapshot, UnchangedChunkPublishesOnce) {
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    chunk_snapshot_t *first = chunk_snapshot_acquire(chunk);
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    chunk_snapshot_t *second = chunk_snapshot_acquire(chunk);
    // Nothing changed between the two publishes, so the second must keep the existing snapshot
    // object. Both acquires took a reference, hence two releases of the same pointer.
    EXPECT_EQ(first, second);
    chunk_snapshot_release(first);
    chunk_snapshot_release(second);
}

TEST_F(ChunkSnapshot, ViewSharesPagesAndCarriesTheListedFields) {
    ASSERT_TRUE(chunk_block_set(chunk, 1, 2, 3, stone));
    ASSERT_TRUE(chunk_dynamics_wake(chunk, 9, 1.0f, 0.0f, 2));
    cell_gas_species_t gas = {content.ids.air, 16};
    ASSERT_TRUE(chunk_gas_set(chunk, 9, &gas, 1));
    chunk_dynamics_tier_stamp_set(chunk, 2, 99);
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    chunk_snapshot_t *snapshot = chunk_snapshot_acquire(chunk);
    const chunk_t *view = chunk_snapshot_chunk_get(snapshot);
    EXPECT_EQ(view->indices, chunk->indices); // shared, not copied
    EXPECT_EQ(view->palette, chunk->palette);
    // One reference belongs to the chunk and one to the snapshot.
    EXPECT_EQ(ck_page_refs(chunk->indices), 2);
    // A view reports no spare room, so its capacity equals its count.
    EXPECT_EQ(view->palette_capacity, view->palette_count);
    EXPECT_EQ(view->dynamics_capacity, 1u);
    EXPECT_EQ(chunk_dynamics_tier_count(view, 2), 1u);
    // The live chunk was stamped 99, but the stamp is not carried into the view.
    EXPECT_EQ(chunk_dynamics_tier_stamp_get(view, 2), 0u);
    EXPECT_EQ(chunk_gas_count(view), 1u);
    // The block write marked a brick dirty on the live chunk; the view starts with none.
    EXPECT_EQ(view->dirty_bricks, 0u);
    EXPECT_EQ(chunk_snapshot_revision_get(chunk), chunk_revision_get(chunk));
    int32_t pos[3];
    chunk_pos_get(pos, view);
    EXPECT_EQ(pos[1], -5);
    chunk_snapshot_release(snapshot);
}

TEST_F(ChunkSnapshot, ReaderKeepsTheOldWordAcrossWritesAndPublishes) {
    ASSERT_TRUE(chunk_block_set(chunk, 7, 7, 7, stone));
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    chunk_snapshot_t *old = chunk_snapshot_acquire(chunk);
    uint32_t old_revision = chunk_snapshot_chunk_get(old)->revision;
    ASSERT_TRUE(chunk_block_set(chunk, 7, 7, 7, sand));
    ASSERT_TRUE(chunk_block_set(chunk, 8, 7, 7, sand));
    // Read before the second publish, so this shows that the write itself left the shared page
    // alone.
    EXPECT_EQ(chunk_block_get(chunk_snapshot_chunk_get(old), 7, 7, 7), stone);
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    EXPECT_EQ(chunk_block_get(chunk_snapshot_chunk_get(old), 7, 7, 7), stone);
    // This cell was still empty when the old snapshot was published.
    EXPECT_EQ(chunk_block_get(chunk_snapshot_chunk_get(old), 8, 7, 7), 0u);
    EXPECT_EQ(chunk_snapshot_chunk_get(old)->revision, old_revision);
    chunk_snapshot_t *fresh = chunk_snapshot_acquire(chunk);
    EXPECT_EQ(chunk_block_get(chunk_snapshot_chunk_get(fresh), 7, 7, 7), sand);
    EXPECT_GT(chunk_snapshot_revision_get(chunk), old_revision);
    chunk_snapshot_release(fresh);
    chunk_snapshot_release(old);
}

TEST_F(ChunkSnapshot, OldSnapshotOutlivesItsChunk) {
    ASSERT_TRUE(chunk_block_set(chunk, 0, 0, 0, stone));
    status_list_t list = {};
    // A status is stored besides the block, so that a layer outside the cell pages must outlive
    // the chunk too.
    ASSERT_TRUE(status_list_set(&list, {content.ids.wet, 0, 1.0f}));
    ASSERT_TRUE(chunk_status_set(chunk, 0, &list));
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    chunk_snapshot_t *snapshot = chunk_snapshot_acquire(chunk);
    chunk_destroy(chunk);
    // Cleared so that TearDown does not destroy the chunk a second time.
    chunk = nullptr;
    const chunk_t *view = chunk_snapshot_chunk_get(snapshot);
    EXPECT_EQ(chunk_block_get(view, 0, 0, 0), stone);
    status_list_t back;
    EXPECT_TRUE(chunk_status_get(view, 0, &back));
    EXPECT_EQ(ck_page_refs(view->indices), 1); // the chunk's reference is gone, the snapshot's stays
    chunk_snapshot_release(snapshot); // frees the pages once; ASan reports a second free or a leak
}

TEST_F(ChunkSnapshot, EveryCountedChangeRepublishes) {
    struct {
        const char *what;
        void (*change)(chunk_t *, const world_content_ids_t &);
    } cases[] = {
        {"block", [](chunk_t *c, const world_content_ids_t &ids) { chunk_block_set(c, 0, 0, 0, ids.dirt); }},
        {"wake", [](chunk_t *c, const world_content_ids_t &) { chunk_dynamics_wake(c, 1, 0, 0, 1); }},
        {"gas", [](chunk_t *c, const world_content_ids_t &) { chunk_gas_vacuum_set(c, 2, true); }},
        {"status",
         [](chunk_t *c, const world_content_ids_t &ids) {
             status_list_t l = {};
             status_list_set(&l, {ids.smoke, 0, 1.0f});
             chunk_status_set(c, 3, &l);
         }},
        {"field", [](chunk_t *c, const world_content_ids_t &) { chunk_field_edit(c); }},
        {"touch", [](chunk_t *c, const world_content_ids_t &) { chunk_touch(c, 5); }},
    };
    // The cases run in order on one chunk, so their changes pile up. The block, wake, gas and
    // status cases use cells 0 to 3, which keeps each of them a real change.
    for (const auto &c : cases) {
        ASSERT_TRUE(chunk_snapshot_publish(chunk));
        chunk_snapshot_t *before = chunk_snapshot_acquire(chunk);
        c.change(chunk, content.ids);
        ASSERT_TRUE(chunk_snapshot_publish(chunk));
        // The earlier snapshot is still held here. Were it released first, its memory could be
        // reused for the new one, and two different snapshots would compare equal.
        chunk_snapshot_t *after = chunk_snapshot_acquire(chunk);
        EXPECT_NE(before, after) << c.what;
        chunk_snapshot_release(before);
        chunk_snapshot_release(after);
    }
}

} // namespace
