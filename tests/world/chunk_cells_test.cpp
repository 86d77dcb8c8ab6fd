// Chunk cells by world position: the position split, every getter on an
// unloaded chunk, single statuses, cell runs, touch and block entities.
#include "world/chunk_cells.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/world_content_fixture.h"
#include "world/chunk_entities.h"
#include "world/chunk_layers.h"

namespace {

// Checks the functions that address cells by world position through a chunk store, with a fresh
// store for every test. The fixture's load puts a new chunk at given chunk coordinates and hands
// back a pointer to it, so a test can write through the store and then look at the same chunk with
// the local-cell functions. That pairing is what shows a position reached the right cell of the
// right chunk. The environment registered here is owned by googletest, which sets it up before the
// first test runs.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

class ChunkCells : public world_content_test_t {
protected:
    // Starts null because googletest calls TearDown even after a fatal failure in SetUp.
    chunk_store_t *store = nullptr;
    uint64_t stone = 0;
    // The base class goes first because the stone word is built from content.ids. A failed ASSERT
    // here keeps the test body from running on a missing store.
    void SetUp() override {
        world_content_test_t::SetUp();
        store = chunk_store_create();
        ASSERT_NE(store, nullptr);
        stone = block_word_make(content.ids.stone, 0, 0, 0, 256);
    }
    void TearDown() override {
        chunk_store_destroy(store);
        world_content_test_t::TearDown();
    }
    // The arguments count chunks, not cells: load(-1, 0, 0) covers world x from -64 to -1. The
    // store keeps the chunk, so tests use the pointer without destroying it. The check is an
    // EXPECT because a fatal assertion needs a function that returns void.
    chunk_t *load(int32_t x, int32_t y, int32_t z) {
        chunk_t *chunk = chunk_create(x, y, z);
        EXPECT_EQ(chunk_store_put(store, chunk), chunk);
        return chunk;
    }
};

TEST_F(ChunkCells, WorldPositionsSplitByFloorDivision) {
    chunk_t *negative = load(-1, -1, -1);
    chunk_t *positive = load(1, 0, -1);
    // Plain C++ division would truncate -1 / 64 to chunk 0. Floor division gives chunk -1, and the
    // local coordinate is -1 - (-64) = 63.
    ASSERT_TRUE(chunk_store_block_set(store, -1, -1, -1, stone));
    EXPECT_EQ(chunk_block_get(negative, 63, 63, 63), stone);
    // Both axes sit on a chunk's first cell: x 64 is local 0 of chunk 1, and z -64 is local 0 of
    // chunk -1.
    ASSERT_TRUE(chunk_store_block_set(store, 64, 0, -64, stone));
    EXPECT_EQ(chunk_block_get(positive, 0, 0, 0), stone);
    EXPECT_EQ(chunk_store_block_get(store, 64, 0, -64), stone);
    EXPECT_EQ(chunk_store_block_get(store, -65, -1, -1), 0u); // chunk -2 is not loaded
}

TEST_F(ChunkCells, UnloadedChunkAnswersNothing) {
    chunk_dynamics_t d;
    // Each output struct is filled with 0xab first, so the checks at the end can tell a field that
    // was zeroed from one that was left alone.
    memset(&d, 0xab, sizeof(d));
    chunk_strata_t strata;
    memset(&strata, 0xab, sizeof(strata));
    cell_gas_t gas;
    memset(&gas, 0xab, sizeof(gas));
    status_list_t list;
    memset(&list, 0xab, sizeof(list));
    status_entry_t entry;
    memset(&entry, 0xab, sizeof(entry));
    chunk_cell_run_t runs[CHUNK_RUNS_MAX];
    EXPECT_EQ(chunk_store_block_get(store, 5, 5, 5), 0u);
    EXPECT_FALSE(chunk_store_block_set(store, 5, 5, 5, stone));
    EXPECT_FALSE(chunk_store_dynamics_get(store, 5, 5, 5, &d));
    EXPECT_FALSE(chunk_store_dynamics_set(store, 5, 5, 5, 1, 1));
    EXPECT_FALSE(chunk_store_dynamics_wake(store, 5, 5, 5, 1, 1, 2));
    EXPECT_FALSE(chunk_store_dynamics_set_latent(store, 5, 5, 5, 1));
    EXPECT_FALSE(chunk_store_dynamics_fall_set(store, 5, 5, 5, 1, 1, 1));
    EXPECT_FALSE(chunk_store_strata_get(store, 5, 5, 5, &strata));
    EXPECT_FALSE(chunk_store_gas_get(store, 5, 5, 5, &gas));
    EXPECT_FALSE(chunk_store_gas_vacuum_set(store, 5, 5, 5, true));
    EXPECT_FALSE(chunk_store_status_list_get(store, 5, 5, 5, &list));
    EXPECT_FALSE(chunk_store_status_get(store, 5, 5, 5, content.ids.wet, &entry));
    EXPECT_FALSE(chunk_store_status_set(store, 5, 5, 5, {content.ids.wet, 0, 1.0f}));
    EXPECT_FALSE(chunk_store_status_clear(store, 5, 5, 5, content.ids.wet));
    EXPECT_EQ(chunk_store_cell_runs_get(store, 5, 5, 5, runs), 0u);
    EXPECT_EQ(chunk_store_block_entity_get(store, 5, 5, 5), nullptr);
    // These two return nothing, so the test can only show that they come back when no chunk is
    // there.
    chunk_store_touch(store, 5, 5, 5);
    chunk_store_dynamics_clear(store, 5, 5, 5);
    // Zeroed where the operation says so, untouched elsewhere.
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(entry.status, 0);
    EXPECT_EQ(entry.value, 0.0f);
    // Four untouched 0xab bytes read as 0xabababab, so a failed dynamics, strata or gas getter
    // leaves its output unusable. Callers must test the result first.
    EXPECT_EQ(d.cell, 0xababababu);
    EXPECT_EQ(strata.cell, 0xababababu);
    EXPECT_EQ(gas.cell, 0xababababu);
}

TEST_F(ChunkCells, SingleStatusesAndTheSeventh) {
    load(0, 0, 0);
    ASSERT_TRUE(chunk_store_block_set(store, 1, 1, 1, stone));
    const uint16_t ids[] = {content.ids.wet, content.ids.cracked, content.ids.frozen, content.ids.burning,
                            content.ids.smoke, content.ids.flame};
    // Six different statuses fill the cell's list. The value 50 for cracked is half of 100, and
    // half of 255 is 127.5, which the integrity check below expects as 128.
    for (uint16_t id : ids) ASSERT_TRUE(chunk_store_status_set(store, 1, 1, 1, {id, 0, 50.0f}));
    EXPECT_EQ(block_word_integrity(chunk_store_block_get(store, 1, 1, 1)), 128);
    // A seventh status is refused instead of pushing out an older one, and status id 0 is refused
    // as well. The list read next must still hold the first six.
    EXPECT_FALSE(chunk_store_status_set(store, 1, 1, 1, {content.ids.fuel_left, 0, 1.0f}));
    EXPECT_FALSE(chunk_store_status_set(store, 1, 1, 1, {0, 0, 1.0f}));
    status_list_t list;
    ASSERT_TRUE(chunk_store_status_list_get(store, 1, 1, 1, &list));
    EXPECT_EQ(list.count, 6);
    EXPECT_EQ(status_list_find_const(&list, content.ids.fuel_left), nullptr);
    // A full list still accepts an id it already holds, since no new slot is needed. Both block
    // and value are overwritten.
    ASSERT_TRUE(chunk_store_status_set(store, 1, 1, 1, {content.ids.wet, 3, 0.25f})); // replaces
    status_entry_t entry;
    ASSERT_TRUE(chunk_store_status_get(store, 1, 1, 1, content.ids.wet, &entry));
    EXPECT_EQ(entry.block, 3);
    EXPECT_EQ(entry.value, 0.25f);
    EXPECT_FALSE(chunk_store_status_get(store, 1, 1, 1, 0, &entry));
}

TEST_F(ChunkCells, ClearingTheLastStatusRemovesTheEntry) {
    chunk_t *chunk = load(0, 0, 0);
    ASSERT_TRUE(chunk_store_block_set(store, 2, 2, 2, stone));
    ASSERT_TRUE(chunk_store_status_set(store, 2, 2, 2, {content.ids.cracked, 0, 100.0f}));
    // Cracked at 100 is the top of the scale and gives integrity 255.
    EXPECT_EQ(block_word_integrity(chunk_store_block_get(store, 2, 2, 2)), 255);
    // Clearing a status the cell does not hold reports false and must leave the cracked entry in
    // place.
    EXPECT_FALSE(chunk_store_status_clear(store, 2, 2, 2, content.ids.wet));
    ASSERT_TRUE(chunk_store_status_clear(store, 2, 2, 2, content.ids.cracked));
    // The count is of cells with statuses, so an emptied list may not stay behind as a record. The
    // integrity in the block word has to fall back to 0 in the same step.
    EXPECT_EQ(chunk_status_count(chunk), 0u);
    EXPECT_EQ(block_word_integrity(chunk_store_block_get(store, 2, 2, 2)), 0);
    EXPECT_FALSE(chunk_store_status_clear(store, 2, 2, 2, content.ids.cracked));
}

TEST_F(ChunkCells, CellRunsBottomFirst) {
    load(0, 0, 0);
    // A top is a height within the cell on a scale of 256, not a thickness: water fills 0 to 128
    // and air goes on from 128 to 256.
    chunk_stratum_t strata[2] = {{content.ids.water, 128, CHUNK_PHASE_LIQUID}, {content.ids.air, 256, CHUNK_PHASE_GAS}};
    ASSERT_TRUE(chunk_store_strata_set(store, 0, 0, 0, strata, 2));
    chunk_cell_run_t runs[CHUNK_RUNS_MAX];
    ASSERT_EQ(chunk_store_cell_runs_get(store, 0, 0, 0, runs), 2u);
    EXPECT_EQ(runs[0].block, content.ids.water);
    EXPECT_EQ(runs[0].top, 128);
    EXPECT_EQ(runs[1].phase, CHUNK_PHASE_GAS);
    // A cell with no strata still yields one run, made from its block word.
    ASSERT_TRUE(chunk_store_block_set(store, 1, 0, 0, stone));
    ASSERT_EQ(chunk_store_cell_runs_get(store, 1, 0, 0, runs), 1u);
    EXPECT_EQ(runs[0].block, content.ids.stone);
    EXPECT_EQ(runs[0].top, 256);
    uint64_t half_sand = block_word_make(content.ids.sand, 0, 0, CHUNK_PHASE_SOLID, 64);
    ASSERT_TRUE(chunk_store_block_set(store, 2, 0, 0, half_sand));
    chunk_stratum_t above = {content.ids.water, 200, CHUNK_PHASE_LIQUID};
    ASSERT_TRUE(chunk_store_strata_set(store, 2, 0, 0, &above, 1));
    // The block word's own run comes first and the strata follow. The water keeps its absolute top
    // of 200; it is not stacked to 64 + 200.
    ASSERT_EQ(chunk_store_cell_runs_get(store, 2, 0, 0, runs), 2u);
    EXPECT_EQ(runs[0].top, 64);
    EXPECT_EQ(runs[1].top, 200);
}

TEST_F(ChunkCells, TouchCountsTwiceAndMarksOneBrick) {
    chunk_t *chunk = load(0, 0, 0);
    uint32_t revision = chunk_revision_get(chunk);
    chunk_store_touch(store, 20, 40, 60);
    chunk_store_touch(store, 20, 40, 60);
    EXPECT_EQ(chunk_revision_get(chunk), revision + 2);
    // The second touch sets a bit that is already set, so two touches raise the revision twice but
    // leave one brick marked.
    EXPECT_EQ(chunk_dirty_bricks_take(chunk), 1ull << chunk_brick_of(20, 40, 60));
}

TEST_F(ChunkCells, AwakeCellsAndGasByPosition) {
    chunk_t *chunk = load(-1, 0, 0);
    ASSERT_TRUE(chunk_store_dynamics_wake(store, -1, 3, 4, 2.0f, 1.0f, 8));
    chunk_dynamics_t d;
    ASSERT_TRUE(chunk_store_dynamics_get(store, -1, 3, 4, &d));
    // World x -1 lands in chunk -1 at local 63, so the entry's cell index is local to its chunk.
    EXPECT_EQ(d.cell, chunk_cell_index(63, 3, 4));
    ASSERT_TRUE(chunk_store_dynamics_heat_in_set(store, -1, 3, 4, 1));
    ASSERT_TRUE(chunk_store_dynamics_glow_sent_set(store, -1, 3, 4, 2));
    // Tier 8 was the only tier the cell was awake in, so clearing it removes the whole entry,
    // including the values set just above.
    chunk_store_dynamics_tier_clear(store, -1, 3, 4, 8);
    EXPECT_EQ(chunk_dynamics_count(chunk), 0u);
    cell_gas_species_t pair = {content.ids.air, 16};
    ASSERT_TRUE(chunk_store_gas_set(store, -64, 0, 0, &pair, 1));
    cell_gas_t gas;
    ASSERT_TRUE(chunk_store_gas_get(store, -64, 0, 0, &gas));
    // x -64 is the first column of chunk -1, which makes the local cell index 0.
    EXPECT_EQ(gas.cell, 0u);
}

TEST_F(ChunkCells, BlockEntitiesByPosition) {
    chunk_t *chunk = load(0, 0, 0);
    block_entity_t e = {};
    e.cell = 12345; // replaced by the position's cell
    e.type_name = "mod:crate";
    e.opaque_length = 1;
    // The payload passes to the store with the put, whether or not the put succeeds, so the test
    // does not free it.
    e.payload = mem_alloc_q(1);
    ASSERT_TRUE(chunk_store_block_entity_put(store, 3, 2, 1, &e));
    block_entity_t *stored = chunk_store_block_entity_get(store, 3, 2, 1);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->cell, chunk_cell_index(3, 2, 1));
    uint32_t revision = chunk->entity_revision;
    chunk_store_block_entity_awake_set(store, 3, 2, 1, true);
    EXPECT_EQ(chunk_block_entity_awake_count(chunk), 1u);
    chunk_store_block_entity_touch(store, 3, 2, 1);
    // Setting the entity awake and touching it each count as a change: one plus one.
    EXPECT_EQ(chunk->entity_revision, revision + 2);
    EXPECT_TRUE(chunk_store_block_entity_remove(store, 3, 2, 1));
    EXPECT_FALSE(chunk_store_block_entity_remove(store, 3, 2, 1));
    // Not loaded: the payload is freed (ASan would report it leaked).
    block_entity_t lost = e;
    // The copied struct must get its own allocation, because the first payload was handed over
    // with the earlier put. Position x 100 falls in chunk 1, which was not loaded.
    lost.payload = mem_alloc_q(1);
    EXPECT_FALSE(chunk_store_block_entity_put(store, 100, 0, 0, &lost));
}

} // namespace
