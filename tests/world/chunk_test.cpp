// Chunk cells: block words, the index and bricks, palette interning and its
// cap, copy-on-write of the cell pages, dirty bricks, integrity, void fill and
// index packing.
#include "world/chunk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "net/net_buffer.h"
#include "tests/support/world_content_fixture.h"
#include "world/chunk_codec.h"
#include "world/chunk_layers.h"
#include "world/chunk_snapshot.h"

namespace {

// Pins down how a chunk stores its cells: a palette of distinct contents, an index per cell that a
// uniform chunk does without, and counters and dirty bits that move on real changes. The first
// tests cover plain arithmetic and need no chunk, and the fixture's tests write cells and read
// back contents, palette size, revision and bricks. The two long tests near the end apply random
// edits: one compares two chunks written by different routes, the other compares remembered
// columns with the chunk's record of edits. The environment registered here is deleted by
// googletest.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

class Chunk : public world_content_test_t {
protected:
    chunk_t *chunk = nullptr;
    void SetUp() override {
        world_content_test_t::SetUp();
        chunk = chunk_create(0, 0, 0);
        ASSERT_NE(chunk, nullptr);
    }
    void TearDown() override {
        chunk_destroy(chunk);
        world_content_test_t::TearDown();
    }
    // A full solid stone cell with no integrity bits, so a test can add its own integrity with a
    // plain or.
    uint64_t stone() const { return block_word_make(content.ids.stone, 0, 0, CHUNK_PHASE_SOLID, 256); }
};

TEST(ChunkCoordinates, IndexAndWorldSplit) {
    EXPECT_EQ(chunk_cell_index(63, 63, 63), CHUNK_CELL_MAX);
    EXPECT_EQ(chunk_cell_x(CHUNK_CELL_MAX), 63u);
    // The index is x + 64 * z + 4096 * y. 0x1040 is 4096 + 64, one step in y and one in z, and the
    // 5 is left as x.
    EXPECT_EQ(chunk_cell_y(0x1040u + 5), 1u);
    EXPECT_EQ(chunk_cell_z(0x1040u + 5), 1u);
    EXPECT_EQ(chunk_cell_x(0x1040u + 5), 5u);
    const struct {
        int32_t world;
        int32_t chunk;
        uint32_t local;
    } cases[] = {{-1, -1, 63}, {-64, -1, 0}, {-65, -2, 63}, {0, 0, 0}, {63, 0, 63}, {64, 1, 0}, {INT32_MIN, -33554432, 0}};
    // Chunk coordinates round down, so the local part stays within 0 to 63. Cell -65 falls in
    // chunk -2, which starts at -128, and -65 + 128 = 63. INT32_MIN divides by 64 exactly and
    // gives local 0.
    for (const auto &c : cases) {
        EXPECT_EQ(chunk_coord_of(c.world), c.chunk) << c.world;
        EXPECT_EQ(chunk_local_of(c.world), c.local) << c.world;
    }
}

TEST(ChunkIntegrity, FromCrackedValue) {
    const struct {
        float value;
        uint8_t integrity;
    } cases[] = {{50.0f, 128}, {99.99f, 255}, {100.0f, 255}, {250.0f, 255}, {0.0f, 0},
                 {-3.0f, 0},   {NAN, 0},      {1.0f, 3},     {0.1f, 0}};
    // Values are rounded to nearest: 1 gives 3, where cutting off the fraction would give 2, and
    // 0.1 gives 0. Results stop at 255, so 100 and 250 are equal, and negative values and NaN give
    // 0.
    for (const auto &c : cases) EXPECT_EQ(chunk_integrity_of(c.value), c.integrity) << c.value;
}

TEST(ChunkPacking, BitWidths) {
    const struct {
        uint32_t count, width;
    } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {256, 8}, {257, 9}, {32768, 15}, {32769, 16}, {65535, 16}};
    // The width has to fit the highest index, count - 1, and is at least 1. With 256 entries the
    // highest index is 255 and 8 bits are enough; one more entry needs 9.
    for (const auto &c : cases) EXPECT_EQ(ck_bit_width(c.count), c.width) << c.count;
}

TEST(ChunkPacking, LsbFirstAndRoundTripAtEveryWidth) {
    std::vector<uint16_t> indices(CHUNK_CELLS, 0), back(CHUNK_CELLS);
    indices[1] = 5;
    // 64 * 64 * 64 cells at 3 bits each take 3 * 32768 bytes.
    std::vector<uint8_t> bits(3 * 32768, 0);
    ck_indices_pack(indices.data(), 3, bits.data());
    EXPECT_EQ(bits[0], 5 << 3); // cell 1 occupies bits 3..5
    std::mt19937 rng(7);
    for (uint32_t width = 1; width <= 16; width++) {
        // The mask keeps values inside the width, for instance 0 to 7 at width 3, as a larger
        // index could not survive the round trip.
        for (uint16_t &v : indices) v = (uint16_t)(rng() & ((1u << width) - 1));
        std::vector<uint8_t> packed(width * 32768, 0);
        ck_indices_pack(indices.data(), width, packed.data());
        ck_indices_unpack(packed.data(), width, back.data());
        ASSERT_EQ(back, indices) << "width " << width;
    }
}

TEST_F(Chunk, NewChunkIsUniformAndEmpty) {
    EXPECT_EQ(chunk_palette_count(chunk), 1);
    EXPECT_TRUE(chunk_is_uniform(chunk));
    for (uint32_t c : {0u, 4097u, CHUNK_CELL_MAX}) EXPECT_EQ(chunk_block_get(chunk, chunk_cell_x(c), chunk_cell_y(c), chunk_cell_z(c)), 0u);
    // A coordinate past 63 reads as empty instead of wrapping into a neighbouring row, and a write
    // there is refused.
    EXPECT_EQ(chunk_block_get(chunk, 64, 0, 0), 0u);
    EXPECT_FALSE(chunk_block_set(chunk, 0, 64, 0, stone()));
    EXPECT_FALSE(chunk_block_set(nullptr, 0, 0, 0, stone()));
}

TEST_F(Chunk, WritingEntryZeroKeepsUniform) {
    // The content equals entry 0, so no index has to change: the chunk stays uniform, and neither
    // the counters nor the dirty bits move.
    EXPECT_TRUE(chunk_block_set(chunk, 3, 4, 5, 0));
    EXPECT_TRUE(chunk_is_uniform(chunk));
    EXPECT_EQ(chunk_revision_get(chunk), 0u);
    EXPECT_EQ(chunk_changes_get(chunk), 0u);
    EXPECT_EQ(chunk_dirty_bricks_take(chunk), 0u);
}

TEST_F(Chunk, WriteSetsBrickBitOnceAndSameContentChangesNothing) {
    ASSERT_TRUE(chunk_block_set(chunk, 17, 35, 50, stone()));
    EXPECT_FALSE(chunk_is_uniform(chunk));
    EXPECT_EQ(chunk_block_get(chunk, 17, 35, 50), stone());
    EXPECT_EQ(chunk_revision_get(chunk), 1u);
    // Bricks are 16 cells wide. The cell lies in brick x 1, y 2, z 3, and the bit is 1 + 4 * 3 +
    // 16 * 2 = 45.
    EXPECT_EQ(chunk_dirty_bricks_take(chunk), 1ull << 45);
    // Taking the bits also clears them.
    EXPECT_EQ(chunk_dirty_bricks_take(chunk), 0u);
    ASSERT_TRUE(chunk_block_set(chunk, 17, 35, 50, stone()));
    EXPECT_EQ(chunk_revision_get(chunk), 1u);
    EXPECT_EQ(chunk_changes_get(chunk), 1u);
    EXPECT_EQ(chunk_dirty_bricks_take(chunk), 0u);
    EXPECT_EQ(chunk_palette_count(chunk), 2);
}

TEST_F(Chunk, CallerIntegrityIsReplacedByTheStatusRule) {
    uint64_t cracked_word = stone() | (200ull << BLOCK_WORD_INTEGRITY_SHIFT);
    ASSERT_TRUE(chunk_block_set(chunk, 1, 1, 1, cracked_word));
    // The cell has no cracked status, so the 200 given by the caller is dropped.
    EXPECT_EQ(block_word_integrity(chunk_block_get(chunk, 1, 1, 1)), 0);
    status_list_t list = {};
    ASSERT_TRUE(status_list_set(&list, {content.ids.cracked, 0, 50.0f}));
    ASSERT_TRUE(chunk_status_set(chunk, chunk_cell_index(1, 1, 1), &list));
    // Setting the status updates the stored word as well: 50 becomes 128.
    EXPECT_EQ(block_word_integrity(chunk_block_get(chunk, 1, 1, 1)), 128);
    // A new word keeps the status's integrity, not the caller's.
    ASSERT_TRUE(chunk_block_set(chunk, 1, 1, 1, stone() | (7ull << BLOCK_WORD_INTEGRITY_SHIFT)));
    EXPECT_EQ(block_word_integrity(chunk_block_get(chunk, 1, 1, 1)), 128);
    // Block id 0 never carries integrity.
    ASSERT_TRUE(chunk_block_set(chunk, 1, 1, 1, 9ull << BLOCK_WORD_INTEGRITY_SHIFT));
    EXPECT_EQ(chunk_block_get(chunk, 1, 1, 1), 0u);
}

TEST_F(Chunk, BlockIdZeroDropsStrataButWholeEntryKeepsThem) {
    uint32_t cell = chunk_cell_index(2, 2, 2);
    chunk_stratum_t runs[2] = {{content.ids.water, 128, CHUNK_PHASE_LIQUID}, {content.ids.air, 256, CHUNK_PHASE_GAS}};
    ASSERT_TRUE(chunk_block_set(chunk, 2, 2, 2, stone()));
    ASSERT_TRUE(chunk_strata_set(chunk, cell, runs, 2));
    chunk_strata_t strata;
    ASSERT_TRUE(chunk_strata_get(chunk, cell, &strata));
    EXPECT_EQ(strata.count, 2);
    ASSERT_TRUE(chunk_block_set(chunk, 2, 2, 2, 0));
    // Writing block id 0 through chunk_block_set empties the cell completely, strata included.
    EXPECT_FALSE(chunk_strata_get(chunk, cell, &strata));

    chunk_cell_desc_t entry = {};
    entry.strata_count = 2;
    entry.strata[0] = runs[0];
    entry.strata[1] = runs[1];
    // The word of this entry is 0 too, but a whole entry states its own strata, so both runs are
    // stored.
    ASSERT_TRUE(ck_cell_desc_set(chunk, 2, 2, 2, &entry));
    ASSERT_TRUE(chunk_strata_get(chunk, cell, &strata));
    EXPECT_EQ(strata.count, 2);
    EXPECT_EQ(strata.runs[1].top, 256);
}

TEST_F(Chunk, StratumTopEdgeOutsideOneTo256IsRefused) {
    uint32_t cell = chunk_cell_index(0, 0, 0);
    const uint16_t tops[] = {0, 257, 1000};
    for (uint16_t top : tops) {
        chunk_stratum_t run = {content.ids.sand, top, CHUNK_PHASE_SOLID};
        EXPECT_FALSE(chunk_strata_set(chunk, cell, &run, 1)) << top;
    }
    chunk_strata_t strata;
    EXPECT_FALSE(chunk_strata_get(chunk, cell, &strata));
    // A refused run must not leave an entry behind in the palette.
    EXPECT_EQ(chunk_palette_count(chunk), 1);
    chunk_stratum_t run = {content.ids.sand, 1, CHUNK_PHASE_SOLID};
    EXPECT_TRUE(chunk_strata_set(chunk, cell, &run, 1));
}

TEST_F(Chunk, EntriesDifferingOnlyPastTheirCountAreOne) {
    chunk_cell_desc_t a = {}, b = {};
    a.word = b.word = stone();
    a.strata_count = b.strata_count = 1;
    a.strata[0] = b.strata[0] = {content.ids.water, 200, CHUNK_PHASE_LIQUID};
    // This run lies past the count of 1, so it is leftover data that neither comparison nor
    // interning may look at.
    b.strata[1] = {content.ids.sand, 250, CHUNK_PHASE_SOLID};
    EXPECT_TRUE(chunk_cell_desc_equal(&a, &b));
    ASSERT_TRUE(ck_cell_desc_set(chunk, 0, 0, 0, &a));
    ASSERT_TRUE(ck_cell_desc_set(chunk, 1, 0, 0, &b));
    // The empty entry and one entry shared by both cells.
    EXPECT_EQ(chunk_palette_count(chunk), 2);
    b.strata[0].phase = CHUNK_PHASE_GAS;
    EXPECT_FALSE(chunk_cell_desc_equal(&a, &b));
}

TEST_F(Chunk, PaletteHoldsAtMost65535Contents) {
    // Entry 0 is the empty cell; 65534 more distinct words fill the palette.
    uint32_t cell = 0;
    for (uint32_t i = 1; i < CHUNK_PALETTE_MAX; i++, cell++) {
        // Spreads i over two fields so that each word is distinct: i = 258 gives a last argument
        // of 2 and a 1 at bit 16.
        uint64_t word = block_word_make(content.ids.stone, 0, 0, 0, (uint16_t)(i & 0xff)) | ((uint64_t)(i >> 8) << 16);
        ASSERT_TRUE(chunk_block_set(chunk, chunk_cell_x(cell), chunk_cell_y(cell), chunk_cell_z(cell), word)) << i;
    }
    ASSERT_EQ(chunk_palette_count(chunk), CHUNK_PALETTE_MAX);
    uint64_t before = chunk_block_get(chunk, 0, 0, 0);
    uint32_t revision = chunk_revision_get(chunk);
    // A new content does not fit any more. The write fails as a whole, leaving the cell and the
    // revision as they were.
    EXPECT_FALSE(chunk_block_set(chunk, 0, 0, 0, block_word_make(content.ids.sand, 0, 0, 0, 256)));
    EXPECT_EQ(chunk_block_get(chunk, 0, 0, 0), before);
    EXPECT_EQ(chunk_revision_get(chunk), revision);
    // Contents already in the palette are still written.
    EXPECT_TRUE(chunk_block_set(chunk, 0, 0, 0, chunk_block_get(chunk, 1, 0, 0)));
    EXPECT_EQ(chunk_block_get(chunk, 0, 0, 0), chunk_block_get(chunk, 1, 0, 0));
}

TEST_F(Chunk, InterningFindsTheFirstEqualEntryInLargePalettes) {
    for (uint32_t i = 0; i < 300; i++)
        ASSERT_TRUE(chunk_block_set(chunk, i & 63, 0, i >> 6, block_word_make(content.ids.stone, 0, 0, 0, (uint16_t)(i + 1))));
    uint16_t count = chunk_palette_count(chunk);
    // Writing an existing content reuses its index instead of appending.
    ASSERT_TRUE(chunk_block_set(chunk, 10, 10, 10, block_word_make(content.ids.stone, 0, 0, 0, 77)));
    EXPECT_EQ(chunk_palette_count(chunk), count);
    // Cell 76 was written with 77 as its last argument, the same word that was just put at (10,
    // 10, 10).
    EXPECT_EQ(chunk_cell_palette_index(chunk, chunk_cell_index(10, 10, 10)), chunk_cell_palette_index(chunk, 76));
}

TEST_F(Chunk, VoidFillOfUniformChunkRewritesEntryZero) {
    uint64_t word = stone() | (9ull << BLOCK_WORD_INTEGRITY_SHIFT); // stored as given
    chunk_void_fill(chunk, word);
    EXPECT_TRUE(chunk_is_uniform(chunk));
    EXPECT_EQ(chunk_palette_count(chunk), 1);
    EXPECT_EQ(chunk_block_get(chunk, 40, 40, 40), word);
    // Rewriting entry 0 changes what each cell reads, so all 64 bricks become dirty although no
    // index was written.
    EXPECT_EQ(chunk_dirty_bricks_take(chunk), ~0ull);
    EXPECT_EQ(chunk_revision_get(chunk), 1u);
    chunk_void_fill(chunk, block_word_make(content.ids.sand, 0, 0, 0, 256)); // nothing empty any more
    EXPECT_EQ(chunk_block_get(chunk, 40, 40, 40), word);
    EXPECT_EQ(chunk_revision_get(chunk), 1u);
}

TEST_F(Chunk, VoidFillReplacesOnlyEmptyCells) {
    uint64_t sand = block_word_make(content.ids.sand, 0, 0, 0, 256);
    chunk_stratum_t gas_run = {content.ids.air, 256, CHUNK_PHASE_GAS};
    ASSERT_TRUE(chunk_block_set(chunk, 0, 0, 0, stone()));
    ASSERT_TRUE(chunk_strata_set(chunk, chunk_cell_index(1, 0, 0), &gas_run, 1)); // id 0 with strata: not empty
    // Clears the bits set by the two writes, so that the check further down sees those of the fill
    // alone.
    chunk_dirty_bricks_take(chunk);
    uint32_t revision = chunk_revision_get(chunk);
    chunk_void_fill(chunk, sand);
    EXPECT_EQ(chunk_block_get(chunk, 0, 0, 0), stone());
    EXPECT_EQ(chunk_block_get(chunk, 1, 0, 0), 0u);
    EXPECT_EQ(chunk_block_get(chunk, 2, 0, 0), sand);
    EXPECT_EQ(chunk_block_get(chunk, 63, 63, 63), sand);
    // The fill counts as one change, however many cells it replaces.
    EXPECT_EQ(chunk_revision_get(chunk), revision + 1);
    EXPECT_EQ(chunk_dirty_bricks_take(chunk), ~0ull);
    chunk_void_fill(chunk, 0); // block id 0 does nothing
    EXPECT_EQ(chunk_block_get(chunk, 2, 0, 0), sand);
}

// Wherever the empty entries sit in the palette, and however many there are,
// exactly their cells take the medium, and the medium's own entry is reused.
TEST_F(Chunk, VoidFillReplacesEveryEmptyEntryWhereverItSits) {
    const uint64_t sand = block_word_make(content.ids.sand, 0, 0, 0, 256);
    const uint64_t odd_air = 9ull << BLOCK_WORD_INTEGRITY_SHIFT; // block 0 with other bits: empty too
    struct case_t {
        const char *name;
        // These are plain function pointers, so the set-up lambdas cannot capture and receive the
        // words as arguments.
        void (*setup)(chunk_t *chunk, uint64_t stone, uint64_t sand, uint64_t odd_air);
        uint64_t at_origin, at_hole, elsewhere; // expected at (0,0,0), (5,6,7), (40,41,42)
        bool palette_grows;
    };
    const case_t cases[] = {
        {"empty entry after a solid entry 0",
         [](chunk_t *c, uint64_t stone, uint64_t, uint64_t) {
             chunk_void_fill(c, stone); // uniform stone: entry 0 is no longer empty
             ASSERT_TRUE(chunk_block_set(c, 5, 6, 7, 0));
         },
         stone(), sand, stone(), true},
        {"two empty entries",
         [](chunk_t *c, uint64_t stone, uint64_t, uint64_t odd) {
             ASSERT_TRUE(chunk_block_set(c, 0, 0, 0, stone));
             ASSERT_TRUE(chunk_block_set(c, 5, 6, 7, odd));
         },
         stone(), sand, sand, true},
        {"medium already in the palette",
         [](chunk_t *c, uint64_t, uint64_t sand_word, uint64_t) {
             ASSERT_TRUE(chunk_block_set(c, 0, 0, 0, sand_word));
         },
         sand, sand, sand, false},
    };
    for (const case_t &k : cases) {
        SCOPED_TRACE(k.name);
        // Each case starts from a new chunk. It replaces the fixture's pointer, so TearDown
        // destroys the last one.
        chunk_destroy(chunk);
        chunk = chunk_create(0, 0, 0);
        ASSERT_NE(chunk, nullptr);
        k.setup(chunk, stone(), sand, odd_air);
        const uint16_t count = chunk_palette_count(chunk);
        const uint32_t revision = chunk_revision_get(chunk);
        chunk_void_fill(chunk, sand);
        EXPECT_EQ(chunk_block_get(chunk, 0, 0, 0), k.at_origin);
        EXPECT_EQ(chunk_block_get(chunk, 5, 6, 7), k.at_hole);
        EXPECT_EQ(chunk_block_get(chunk, 40, 41, 42), k.elsewhere);
        // A new medium is appended while the empty entry stays in the palette, so the count grows
        // by one. In the last case sand is already there and its entry is reused.
        EXPECT_EQ(chunk_palette_count(chunk), count + (k.palette_grows ? 1 : 0));
        EXPECT_EQ(chunk_revision_get(chunk), revision + 1);
        // Scans the whole chunk, as the three sampled cells could miss an empty cell elsewhere.
        uint32_t empty_cells = 0;
        for (uint32_t cell = 0; cell < CHUNK_CELLS; cell++)
            empty_cells += block_word_id(chunk_block_get(chunk, chunk_cell_x(cell), chunk_cell_y(cell), chunk_cell_z(cell))) == 0;
        EXPECT_EQ(empty_cells, 0u);
    }
}

TEST_F(Chunk, VoidFillLeavesCellsWithOnlyStrata) {
    chunk_stratum_t run = {content.ids.water, 256, CHUNK_PHASE_LIQUID};
    chunk_cell_desc_t entry = {};
    entry.strata_count = 1;
    entry.strata[0] = run;
    for (uint32_t y = 0; y < 64; y++)
        for (uint32_t z = 0; z < 64; z++)
            for (uint32_t x = 0; x < 64; x++) ASSERT_TRUE(ck_cell_desc_set(chunk, x, y, z, &entry));
    uint32_t revision = chunk_revision_get(chunk);
    chunk_void_fill(chunk, stone());
    // Each cell has block id 0 but also a run, so there is nothing to replace. The revision must
    // not move, even if an empty entry that no cell uses is left in the palette.
    EXPECT_EQ(chunk_revision_get(chunk), revision);
    EXPECT_EQ(chunk_block_get(chunk, 5, 5, 5), 0u);
}

TEST_F(Chunk, FirstWriteAfterPublishCopiesOnlyThenPages) {
    ASSERT_TRUE(chunk_block_set(chunk, 0, 0, 0, stone()));
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    // The snapshot keeps this page alive during the test, so its address cannot be handed out
    // again and the comparison after the write is reliable.
    uint16_t *shared_indices = chunk->indices;
    EXPECT_EQ(ck_page_refs(shared_indices), 2);
    ASSERT_TRUE(chunk_block_set(chunk, 1, 0, 0, stone()));
    EXPECT_NE(chunk->indices, shared_indices);
    // The copy belongs to the chunk alone, which lets the next write go straight into it.
    EXPECT_EQ(ck_page_refs(chunk->indices), 1);
    uint16_t *own = chunk->indices;
    ASSERT_TRUE(chunk_block_set(chunk, 2, 0, 0, stone()));
    EXPECT_EQ(chunk->indices, own); // copied once per publish
}

// The chunk saved and read back (null when either fails); the given one is destroyed.
chunk_t *_reloaded(chunk_t *chunk) {
    // The bound is just an upper limit for the buffer; the reader below gets w.position, the
    // length really written.
    std::vector<uint8_t> bytes(chunk_serialized_bound(chunk));
    net_buffer_t w = net_buffer_writer(bytes.data(), bytes.size());
    bool saved = chunk_serialize(chunk, &w);
    // Destroyed before the result is checked, so the failure path does not leak it.
    chunk_destroy(chunk);
    if (!saved) return nullptr;
    net_buffer_t r = net_buffer_reader(bytes.data(), w.position);
    return chunk_deserialize_alloc(&r, 0, 0, 0);
}

// Block-word writes remember their recent answers; whatever they remember, a
// chunk written through them must hold exactly what a twin holds that gets
// each whole entry written instead: same palette in the same order, same
// indices, same counters. Rounds start with the case that rewrites entry 0
// of a uniform chunk under a remembered answer.
TEST_F(Chunk, BlockWritesMatchWholeEntryWritesThroughFillsStatusesAndSaves) {
    const uint16_t ids[] = {0, content.ids.stone, content.ids.sand, content.ids.water};
    const uint16_t tops[] = {256, 128, 40};
    // Four ids, three tops and two integrity values give 24 words, six in a row for each id. With
    // so few, the random steps keep repeating contents.
    std::vector<uint64_t> words;
    for (uint16_t id : ids)
        for (uint16_t top : tops)
            for (uint64_t noise : {0ull, 77ull << BLOCK_WORD_INTEGRITY_SHIFT})
                words.push_back(block_word_make(id, 0, 0, id == content.ids.water ? CHUNK_PHASE_LIQUID : 0, top) | noise);
    const chunk_stratum_t runs[] = {{content.ids.air, 256, CHUNK_PHASE_GAS}, {content.ids.water, 200, CHUNK_PHASE_LIQUID}};
    std::mt19937 rng(1234);
    for (uint32_t round = 0; round < 6; round++) {
        chunk_t *a = chunk_create(0, 0, 0), *b = chunk_create(0, 0, 0);
        ASSERT_TRUE(a && b);
        // Writes the cell of a through chunk_block_set and that of b as a whole entry. For b the
        // current entry is read first so that its other fields survive, and its strata are dropped
        // for block id 0, as chunk_block_set does itself. Both routes must also agree on success.
        auto block_write = [&](uint32_t cell, uint64_t word) {
            const uint32_t x = chunk_cell_x(cell), y = chunk_cell_y(cell), z = chunk_cell_z(cell);
            const bool ok = chunk_block_set(a, x, y, z, word);
            chunk_cell_desc_t entry;
            ck_cell_desc(&entry, b, x, y, z);
            entry.word = word;
            if (block_word_id(word) == 0) entry.strata_count = 0;
            EXPECT_EQ(ok, ck_cell_desc_set(b, x, y, z, &entry));
        };
        const uint32_t first = 5 + round;
        block_write(first, 0);
        chunk_void_fill(a, words[2 + round]);
        chunk_void_fill(b, words[2 + round]);
        // Must not reuse the answer remembered before the fill. In rounds 4 and 5 words[2 + round]
        // is a stone word, so the fill turns entry 0 into stone, and writing 0 now needs an entry
        // of its own.
        block_write(first, 0);
        for (uint32_t step = 0; step < 1500; step++) {
            // The steps stay within 4 * 3 * 4 = 48 cells, so cells are overwritten often and the
            // comparison below stays small.
            const uint32_t cell = chunk_cell_index(rng() % 4, rng() % 3, rng() % 4);
            // Out of 100 steps about 80 write a block, 8 set strata, 6 set or clear a status, and
            // fills, publishes and reloads take 2 each.
            const uint32_t op = rng() % 100;
            if (op < 80) {
                block_write(cell, words[rng() % words.size()]);
            } else if (op < 88) {
                const uint32_t count = rng() % 3;
                EXPECT_EQ(chunk_strata_set(a, cell, runs, count), chunk_strata_set(b, cell, runs, count));
            } else if (op < 94) {
                status_list_t list = {};
                if (rng() % 2) {
                    ASSERT_TRUE(status_list_set(&list, {content.ids.cracked, 0, (float)(rng() % 100)}));
                }
                EXPECT_EQ(chunk_status_set(a, cell, &list), chunk_status_set(b, cell, &list));
            } else if (op < 96) {
                const uint64_t fill = words[rng() % words.size()];
                chunk_void_fill(a, fill);
                chunk_void_fill(b, fill);
            } else if (op < 98) {
                // After a publish the pages are shared, so the next write has to copy them while
                // remembered answers still have to fit.
                EXPECT_TRUE(chunk_snapshot_publish(a));
                EXPECT_TRUE(chunk_snapshot_publish(b));
            } else {
                // Both chunks are replaced, so anything remembered for the old ones must not leak
                // into the new ones.
                a = _reloaded(a);
                b = _reloaded(b);
                ASSERT_TRUE(a && b);
            }
            ASSERT_EQ(chunk_palette_count(a), chunk_palette_count(b)) << "round " << round << " step " << step;
            // Comparing entry by entry also checks the order, which a wrong remembered answer
            // could change without changing what the cells read.
            for (uint32_t n = 0; n < chunk_palette_count(a); n++) {
                chunk_cell_desc_t da, db;
                ASSERT_TRUE(chunk_palette_at(a, n, &da) && chunk_palette_at(b, n, &db));
                ASSERT_TRUE(chunk_cell_desc_equal(&da, &db)) << "entry " << n << " step " << step;
            }
            for (uint32_t y = 0; y < 3; y++)
                for (uint32_t z = 0; z < 4; z++)
                    for (uint32_t x = 0; x < 4; x++) {
                        const uint32_t c = chunk_cell_index(x, y, z);
                        ASSERT_EQ(chunk_cell_palette_index(a, c), chunk_cell_palette_index(b, c)) << "step " << step;
                        // Interning: a cell takes the first entry equal to its content.
                        const uint16_t at = chunk_cell_palette_index(b, c);
                        chunk_cell_desc_t own, other;
                        ASSERT_TRUE(chunk_palette_at(b, at, &own));
                        // No earlier entry may equal this one; otherwise the write added a
                        // duplicate instead of finding the first match.
                        for (uint16_t n = 0; n < at; n++) {
                            ASSERT_TRUE(chunk_palette_at(b, n, &other));
                            ASSERT_FALSE(chunk_cell_desc_equal(&own, &other)) << "entry " << at << " repeats " << n;
                        }
                    }
            // Equal contents are not enough: a needless write or a missed one would show up in the
            // counters.
            ASSERT_EQ(chunk_revision_get(a), chunk_revision_get(b));
            ASSERT_EQ(chunk_changes_get(a), chunk_changes_get(b));
        }
        chunk_destroy(a);
        chunk_destroy(b);
    }
}

// A reader keeps what it worked out about a column while the column record
// says the column took no edit since: through every kind of cell write, fill,
// publish and reload, a column whose cells changed must show as edited (or
// the chunk as renewed or replaced).
TEST_F(Chunk, ColumnRecordNamesEveryChangedColumnThroughEditsFillsAndSaves) {
    const uint64_t water = block_word_make(content.ids.water, 0, 0, CHUNK_PHASE_LIQUID, 96);
    const uint64_t air = block_word_make(content.ids.air, 0, 0, CHUNK_PHASE_GAS, 256);
    const uint64_t words[] = {0, stone(), water, air, block_word_make(content.ids.sand, 0, 0, 0, 128)};
    const chunk_stratum_t runs[] = {{content.ids.water, 200, CHUNK_PHASE_LIQUID}, {content.ids.air, 256, CHUNK_PHASE_GAS}};
    // What a reader would remember about one column: the chunk's uid, its renewed counter, the
    // edit counter at that moment and a copy of the cells.
    struct kept_t {
        uint64_t uid, renewed;
        uint32_t seen;
        std::vector<chunk_cell_desc_t> cells;
    };
    // A column number is x + 64 * z, so column 130 is x 2, z 2. The lowest four cells are copied,
    // the same range of y that the steps below write to.
    auto column_of = [](const chunk_t *c, uint32_t column) {
        std::vector<chunk_cell_desc_t> cells(4);
        for (uint32_t y = 0; y < 4; y++) ck_cell_desc(&cells[y], c, column & 63, y, column >> 6);
        return cells;
    };
    auto keep = [&](const chunk_t *c, uint32_t column) {
        return kept_t{c->uid, c->cells_renewed, (uint32_t)c->cells_edits, column_of(c, column)};
    };
    std::mt19937 rng(77);
    // The test takes the chunk over from the fixture, since a reload destroys it and returns
    // another. The fixture's pointer stays null meanwhile, so TearDown cannot destroy a stale one.
    chunk_t *c = chunk;
    chunk = nullptr;
    std::vector<uint32_t> columns;
    for (uint32_t z = 0; z < 3; z++)
        for (uint32_t x = 0; x < 3; x++) columns.push_back(x + 64 * z);
    std::vector<kept_t> kept;
    for (uint32_t column : columns) kept.push_back(keep(c, column));
    std::vector<uint64_t> uids = {c->uid};
    for (uint32_t step = 0; step < 3000; step++) {
        const uint32_t column = columns[rng() % columns.size()];
        const uint32_t x = column & 63, z = column >> 6, y = rng() % 4;
        // Out of 100 steps about 70 write a block, 12 a whole entry, 5 fill, 5 publish, 2 reload,
        // and 6 refresh one remembered column.
        const uint32_t op = rng() % 100;
        if (op < 70) {
            chunk_block_set(c, x, y, z, words[rng() % 5]);
        } else if (op < 82) {
            chunk_cell_desc_t entry;
            ck_cell_desc(&entry, c, x, y, z);
            entry.word = rng() % 2 ? air : 0;
            entry.strata_count = (uint8_t)(rng() % 3);
            for (uint32_t i = 0; i < entry.strata_count; i++) entry.strata[i] = runs[i];
            ck_cell_desc_set(c, x, y, z, &entry);
        } else if (op < 87) {
            // Starts at index 1 because filling with block id 0 does nothing.
            chunk_void_fill(c, words[1 + rng() % 4]);
        } else if (op < 92) {
            EXPECT_TRUE(chunk_snapshot_publish(c));
            chunk_snapshot_t *snap = chunk_snapshot_acquire(c);
            ASSERT_NE(snap, nullptr);
            EXPECT_EQ(chunk_snapshot_chunk_get(snap)->uid, 0u); // a view is nobody's chunk
            chunk_snapshot_release(snap);
        } else if (op < 94) {
            c = _reloaded(c);
            ASSERT_NE(c, nullptr);
            // Compared with every earlier uid, not just the last one, because a remembered column
            // may date from several reloads ago.
            for (uint64_t u : uids) ASSERT_NE(c->uid, u) << "a reloaded chunk takes a new name";
            uids.push_back(c->uid);
        } else {
            const size_t k = rng() % columns.size();
            // Refreshing one column at a time leaves the others with older counters, so the record
            // is asked about both recent and distant moments.
            kept[k] = keep(c, columns[k]);
        }
        for (size_t k = 0; k < columns.size(); k++) {
            std::vector<chunk_cell_desc_t> now = column_of(c, columns[k]);
            bool same = true;
            for (uint32_t i = 0; i < 4; i++) same = same && chunk_cell_desc_equal(&now[i], &kept[k].cells[i]);
            // The check goes one way: a column may be reported as edited although its cells are
            // the same, but a change must not stay unreported.
            if (same) continue;
            // Any one of three signs will do: another chunk, a renewal of the chunk's cells, or an
            // edit recorded for this column since the remembered counter.
            const bool told = kept[k].uid != c->uid || kept[k].renewed != c->cells_renewed ||
                              ck_column_edited_since(c, columns[k], kept[k].seen);
            ASSERT_TRUE(told) << "column " << columns[k] << " changed unseen at step " << step << " op " << op;
        }
    }
    // Hands the current chunk back to the fixture, whose TearDown destroys it.
    chunk = c;
}

} // namespace
