// LOD cache: publication by mode and sequence, held records outliving
// replacement and trims until their last release, trims by distance and by
// budget ring by ring, the table growing past its first slots, the result
// conventions of put and publish, and the record accessors.
#include <gtest/gtest.h>

#include <set>
#include <tuple>
#include <vector>

#include "engine/platform.h"
#include "render/lod/lod.h"
#include "world/chunk.h"

namespace {

// A record of the key with a given seq; bytes follow from its grids.
lod_chunk_t *record(uint16_t dim, int32_t x, int32_t y, int32_t z, uint64_t seq = 0, bool synthetic = false,
                    bool grid = false)
{
    // The tests hand the record to lc_publish and don't free it afterwards, not even when the
    // publish is refused.
    lod_chunk_t *c = lc_chunk_alloc(dim, x, y, z);
    c->seq = seq;
    c->synthetic = synthetic ? 1 : 0;
    if (grid)
        c->levels[0] = (uint8_t *)mem_calloc(lod_level_cells(1), 1);
    // The size is computed only after the optional grid is attached, so the grid counts. Without a
    // grid it comes to LOD_CHUNK_BASE_BYTES, the value the stats checks below rely on.
    lc_chunk_bytes_compute(c);
    return c;
}

// Owns one cache for the scope of a test, so an ASSERT that returns early still destroys it. The
// budget of 2^40 bytes is far above what these records use, so trims go by distance and dimension
// until a test lowers it.
struct cache_t {
    lod_cache_t *c = lod_cache_create(1ull << 40);
    ~cache_t() { lod_cache_destroy(c); }
};

TEST(LodCache, PublicationModesDecideWhatReplacesWhat)
{
    // present: none, real seq 5, synthetic. Columns: mode, new seq, result,
    // whether the new record is then the live one.
    struct case_t {
        const char *name;
        // Both kinds of old record are published with LC_MODE_REAL. They differ in their synthetic
        // flag and seq, so a disk publish that replaces one and is refused by the other must be
        // looking at the record and not at the mode it came in by.
        int present; // 0 none, 1 real seq 5, 2 synthetic
        int mode;
        uint64_t seq;
        int want;
        bool replaced;
    } cases[] = {
        {"real into empty", 0, LC_MODE_REAL, 1, LC_PUBLISH_OK, true},
        {"real with a lower seq", 1, LC_MODE_REAL, 4, LC_PUBLISH_REFUSED, false},
        {"real with an equal seq", 1, LC_MODE_REAL, 5, LC_PUBLISH_OK, true},
        {"real with a higher seq", 1, LC_MODE_REAL, 6, LC_PUBLISH_OK, true},
        {"disk over real", 1, LC_MODE_DISK, 0, LC_PUBLISH_REFUSED, false},
        {"disk over synthetic", 2, LC_MODE_DISK, 0, LC_PUBLISH_OK, true},
        {"disk into empty", 0, LC_MODE_DISK, 0, LC_PUBLISH_OK, true},
        {"synthetic over synthetic", 2, LC_MODE_SYNTHETIC, 0, LC_PUBLISH_REFUSED, false},
        {"synthetic over real", 1, LC_MODE_SYNTHETIC, 0, LC_PUBLISH_REFUSED, false},
        {"real over synthetic", 2, LC_MODE_REAL, 1, LC_PUBLISH_OK, true},
    };
    for (const auto &k : cases) {
        cache_t cache;
        lod_chunk_t *old = nullptr;
        if (k.present) {
            old = record(0, 1, 2, 3, k.present == 1 ? 5 : 0, k.present == 2);
            ASSERT_EQ(lc_publish(cache.c, old, LC_MODE_REAL, false), LC_PUBLISH_OK);
        }
        lod_chunk_t *fresh = record(0, 1, 2, 3, k.seq, k.mode == LC_MODE_SYNTHETIC);
        // Marks the new record, so the check below can tell which one is live from the acquired
        // record alone, without touching old or fresh after the publish.
        fresh->revision = 77;
        EXPECT_EQ(lc_publish(cache.c, fresh, k.mode, false), k.want) << k.name;
        lod_chunk_t *live = lod_cache_chunk_acquire(cache.c, 0, 1, 2, 3);
        ASSERT_NE(live, nullptr) << k.name;
        EXPECT_EQ(live->revision == 77, k.replaced) << k.name;
        lod_cache_stats_t stats;
        lod_cache_stats_get(cache.c, &stats);
        EXPECT_EQ(stats.live, 1u) << k.name;
        // One key means one record's bytes, whether the publish replaced or was refused. A
        // replacement that failed to subtract the old record would show twice this size.
        EXPECT_EQ(stats.bytes, (uint64_t)LOD_CHUNK_BASE_BYTES) << k.name;
        // The reference has to go back before the cache is destroyed at the end of this iteration.
        lod_cache_chunk_release(cache.c, live);
    }
}

TEST(LodCache, PutResultsMapFromPublishResults)
{
    cache_t cache;
    chunk_t *chunk = chunk_create(4, 0, 4);
    ASSERT_NE(chunk, nullptr);
    // A non-null start value, so that the out pointer is seen to be written. The refused put
    // further down must turn the same value into null.
    lod_chunk_t *held = (lod_chunk_t *)1;
    EXPECT_EQ(lod_cache_chunk_put(cache.c, 0, chunk, 7, &held), LOD_PUT_PUBLISHED);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->seq, 7u);
    // refs counts the holders outside the cache: a live record held by one caller stands at 1, not
    // 2.
    EXPECT_EQ(held->refs, 1);
    lod_chunk_t *refused = (lod_chunk_t *)1;
    // Seq 6 is below the live 7, so the put is refused and held stays the live record. Only the
    // put with seq 8 supersedes it.
    EXPECT_EQ(lod_cache_chunk_put(cache.c, 0, chunk, 6, &refused), LOD_PUT_REFUSED);
    EXPECT_EQ(refused, nullptr);
    EXPECT_FALSE(lod_cache_chunk_superseded(cache.c, held));
    // With a null out pointer no reference is handed back, so there is nothing to release for this
    // record.
    EXPECT_EQ(lod_cache_chunk_put(cache.c, 0, chunk, 8, nullptr), LOD_PUT_PUBLISHED);
    EXPECT_TRUE(lod_cache_chunk_superseded(cache.c, held));
    // A missing chunk or cache is a failure, kept apart from a refusal by sequence.
    EXPECT_EQ(lod_cache_chunk_put(cache.c, 0, nullptr, 9, nullptr), LOD_PUT_FAILED);
    EXPECT_EQ(lod_cache_chunk_put(nullptr, 0, chunk, 9, nullptr), LOD_PUT_FAILED);
    lod_cache_chunk_release(cache.c, held);
    chunk_destroy(chunk);
    // The counter starts at 1 and is independent of the sequences passed to put: 6 to 8 were used
    // above and it still hands out 1, then 2.
    EXPECT_EQ(lod_cache_seq_take(cache.c), 1u);
    EXPECT_EQ(lod_cache_seq_take(cache.c), 2u);
}

TEST(LodCache, AHeldRecordOutlivesReplacementAndTrimUntilItsLastRelease)
{
    cache_t cache;
    // The grid gives the later reads of levels[0] separate memory to touch, which would be gone if
    // the record were freed too early.
    lod_chunk_t *first = record(0, 0, 0, 0, 1, false, true);
    first->revision = 11;
    // The last argument asks for a reference, so first is held from here on. The acquire below
    // adds a second one, and each needs its own release.
    ASSERT_EQ(lc_publish(cache.c, first, LC_MODE_REAL, true), LC_PUBLISH_OK);
    lod_chunk_t *second_ref = lod_cache_chunk_acquire(cache.c, 0, 0, 0, 0);
    ASSERT_EQ(second_ref, first);
    // Replaced while held twice: still readable, no longer counted.
    ASSERT_EQ(lc_publish(cache.c, record(0, 0, 0, 0, 2), LC_MODE_REAL, false), LC_PUBLISH_OK);
    EXPECT_TRUE(first->retired);
    EXPECT_EQ(first->revision, 11u);
    EXPECT_EQ(first->levels[0][100], 0);
    lod_cache_stats_t stats;
    lod_cache_stats_get(cache.c, &stats);
    // Only the replacement, which has no grid, is counted now. The grid of first is still
    // allocated but has left the total.
    EXPECT_EQ(stats.bytes, (uint64_t)LOD_CHUNK_BASE_BYTES);
    lod_cache_chunk_release(cache.c, first);
    EXPECT_EQ(first->refs, 1);
    EXPECT_EQ(first->levels[0][100], 0); // ASan catches a free here
    // This is the last reference, so first must not be read past this point.
    lod_cache_chunk_release(cache.c, second_ref);

    // Trimmed while held: the same.
    lod_chunk_t *held = lod_cache_chunk_acquire(cache.c, 0, 0, 0, 0);
    ASSERT_NE(held, nullptr);
    // The record at (0, 0) is 100 away from this centre, well outside the radius of 2.
    int32_t far[3] = {100, 0, 100};
    lod_cache_trim(cache.c, 0, far, 2, nullptr, nullptr);
    // The key no longer leads to the record; only the pointer already held does.
    EXPECT_EQ(lod_cache_chunk_acquire(cache.c, 0, 0, 0, 0), nullptr);
    EXPECT_TRUE(held->retired);
    EXPECT_EQ(held->seq, 2u);
    lod_cache_chunk_release(cache.c, held);
    // Releasing null is accepted, so callers can release whatever an acquire or a put gave them
    // without a check.
    lod_cache_chunk_release(cache.c, nullptr);
    lod_cache_stats_get(cache.c, &stats);
    EXPECT_EQ(stats.live, 0u);
    EXPECT_EQ(stats.bytes, 0u);
}

struct dropped_t {
    std::vector<std::tuple<uint16_t, int32_t, int32_t, int32_t, uint8_t>> list;
};

// Copies the position out of pos into the list, so the entries don't depend on the trim's memory
// after the callback returns. user must be a dropped_t.
void on_drop(uint16_t dim, const int32_t pos[3], uint8_t synthetic, void *user)
{
    ((dropped_t *)user)->list.emplace_back(dim, pos[0], pos[1], pos[2], synthetic);
}

TEST(LodCache, TrimWithinBudgetDropsOtherDimensionsAndFarRecordsOnce)
{
    cache_t cache;
    // y does not count toward the distance.
    lc_publish(cache.c, record(0, 0, 50, 0), LC_MODE_REAL, false);
    // The distance is the larger of |dx| and |dz|, and the radius is inclusive: (3, -3) is 3 away
    // and stays, while (4, 0) is 4 away and goes. The record in dimension 1 goes although it sits
    // on the centre, as the trim keeps only the dimension it is given.
    lc_publish(cache.c, record(0, 3, 0, -3), LC_MODE_REAL, false);
    lc_publish(cache.c, record(0, 4, 0, 0, 0, true), LC_MODE_SYNTHETIC, false);
    lc_publish(cache.c, record(1, 0, 0, 0), LC_MODE_REAL, false);
    dropped_t dropped;
    int32_t center[3] = {0, 0, 0};
    lod_cache_trim(cache.c, 0, center, 3, on_drop, &dropped);
    // The set makes the checks independent of the order of the drops. The size is taken from the
    // list, because a set would hide a record reported twice.
    std::set<std::tuple<uint16_t, int32_t, int32_t, int32_t, uint8_t>> got(dropped.list.begin(), dropped.list.end());
    EXPECT_EQ(dropped.list.size(), 2u);
    EXPECT_TRUE(got.count({0, 4, 0, 0, 1}));
    EXPECT_TRUE(got.count({1, 0, 0, 0, 0}));
    EXPECT_TRUE(lc_contains(cache.c, 0, 0, 50, 0));
    EXPECT_TRUE(lc_contains(cache.c, 0, 3, 0, -3));
    // The list is emptied after each trim.
    dropped.list.clear();
    lod_cache_trim(cache.c, 0, center, 3, on_drop, &dropped);
    EXPECT_TRUE(dropped.list.empty());
}

TEST(LodCache, OverBudgetTheOutermostRingsGoFirstAndRingZeroLast)
{
    // Rings 0..3 around (0, 0) with two records each: a cut above ring 0
    // keeps the inner rings whole; a budget below ring 0 empties the rest and
    // then takes ring 0 in slot order until the budget holds.
    struct case_t {
        const char *name;
        // Eight records are published. A budget of 6 is met by dropping the two of ring 3, and 4
        // by dropping rings 3 and 2. With 1, dropping rings 1 to 3 still leaves two, so one record
        // of ring 0 goes as well.
        uint64_t budget_records;
        std::set<int32_t> rings_left; // rings fully kept
        uint32_t live_left;
    } cases[] = {
        {"cut at ring 3", 6, {0, 1, 2}, 6},
        {"cut at ring 2", 4, {0, 1}, 4},
        {"over by more than everything outside ring 0", 1, {}, 1},
    };
    for (const auto &k : cases) {
        cache_t cache;
        for (int32_t r = 0; r < 4; r++) {
            lc_publish(cache.c, record(0, r, 0, 0), LC_MODE_REAL, false);
            // Both records of ring r are r away: (r, 0) and (-r, r). The different y keeps their
            // keys apart in ring 0, where x and z are equal.
            lc_publish(cache.c, record(0, -r, 1, r), LC_MODE_REAL, false);
        }
        lod_cache_budget_set(cache.c, k.budget_records * LOD_CHUNK_BASE_BYTES);
        int32_t center[3] = {0, 0, 0};
        dropped_t dropped;
        // Radius 5 lies outside ring 3, so nothing is dropped for its distance and the budget
        // alone decides.
        lod_cache_trim(cache.c, 0, center, 5, on_drop, &dropped);
        lod_cache_stats_t stats;
        lod_cache_stats_get(cache.c, &stats);
        EXPECT_EQ(stats.live, k.live_left) << k.name;
        EXPECT_LE(stats.bytes, k.budget_records * LOD_CHUNK_BASE_BYTES) << k.name;
        for (int32_t r : k.rings_left) {
            EXPECT_TRUE(lc_contains(cache.c, 0, r, 0, 0)) << k.name << " ring " << r;
            EXPECT_TRUE(lc_contains(cache.c, 0, -r, 1, r)) << k.name << " ring " << r;
        }
        // Starts at ring 1, since in the last case ring 0 keeps one of its two records, and which
        // one depends on slot order.
        for (int32_t r = 1; r < 4; r++)
            if (!k.rings_left.count(r)) {
                EXPECT_FALSE(lc_contains(cache.c, 0, r, 0, 0)) << k.name << " ring " << r;
            }
        EXPECT_EQ(dropped.list.size(), 8u - k.live_left) << k.name;
    }
}

TEST(LodCache, TheTableGrowsAndKeepsEveryKeyThroughChurn)
{
    cache_t cache;
    // Far past 256 slots, with tombstones from trims in between.
    for (int32_t round = 0; round < 3; round++) {
        // x runs over 40 values and y over 25, which makes 1000 distinct keys in a round. Each
        // round shifts x by 100, so its keys are new to the table.
        for (int32_t i = 0; i < 1000; i++)
            ASSERT_EQ(lc_publish(cache.c, record(0, i % 40 - 20 + round * 100, i / 40, 0, 1), LC_MODE_REAL, false),
                      LC_PUBLISH_OK);
        // Looked up only after all inserts, so keys placed before a growth must be found in the
        // larger table.
        for (int32_t i = 0; i < 1000; i++)
            ASSERT_TRUE(lc_contains(cache.c, 0, i % 40 - 20 + round * 100, i / 40, 0)) << round << " " << i;
        // The nearest record of the round has x = 19 + round * 100, which is 81 from this centre
        // and so outside the radius of 20. Every round therefore ends empty.
        int32_t center[3] = {(round + 1) * 100, 0, 0};
        lod_cache_trim(cache.c, 0, center, 20, nullptr, nullptr);
        lod_cache_stats_t stats;
        lod_cache_stats_get(cache.c, &stats);
        EXPECT_EQ(stats.live, 0u);
    }
}

TEST(LodCache, AccessorsAnswerZeroOutsideTheRecord)
{
    // This record is never published, so the test frees it itself at the end.
    lod_chunk_t *c = lc_chunk_alloc(0, 0, 0, 0);
    lod_material_t stone = {5, 0, 3, 5, 0};
    uint8_t s = lc_material_index(c, &stone);
    for (uint32_t l = 0; l < LOD_LEVELS; l++)
        c->uniform[l] = s;
    // Levels run from 1 to 6 and level n has 64 >> n cells a side: 32 at level 1, 8 at level 3, 1
    // at level 6. The cases take the last cell inside and the first one outside, and levels 0 and
    // 7.
    struct case_t {
        uint32_t level, x, y, z;
        bool stone;
    } cases[] = {{0, 0, 0, 0, false}, {7, 0, 0, 0, false}, {1, 32, 0, 0, false}, {1, 31, 31, 31, true},
                 {6, 0, 0, 0, true},  {6, 1, 0, 0, false}, {3, 0, 8, 0, false},  {3, 7, 7, 7, true}};
    for (const auto &k : cases)
        EXPECT_EQ(lod_chunk_cell_get(c, k.level, k.x, k.y, k.z).top_block == 5, k.stone)
            << k.level << " " << k.x << "," << k.y << "," << k.z;
    EXPECT_TRUE(lod_chunk_uniform_opaque(c, 2));
    EXPECT_FALSE(lod_chunk_uniform_empty(c, 2));
    EXPECT_FALSE(lod_chunk_has_surface(c));
    ASSERT_TRUE(lc_top_maps_alloc(c));
    EXPECT_FALSE(lod_chunk_has_surface(c));
    // Height 64 still means no surface in the column, and 63 is the highest value that counts as
    // one.
    c->top_liquid[9] = 64;
    EXPECT_FALSE(lod_chunk_has_surface(c));
    c->top_liquid[9] = 63;
    EXPECT_TRUE(lod_chunk_has_surface(c));
    EXPECT_EQ(lod_chunk_top_map(c, true), c->top_liquid);
    EXPECT_EQ(lod_chunk_low_map(c, false), c->low_solid);
    // The maps were added after allocation, so the size is computed again. The uniform levels add
    // nothing to it.
    lc_chunk_bytes_compute(c);
    EXPECT_EQ(c->bytes, (uint64_t)LOD_CHUNK_BASE_BYTES + LOD_MAPS_BYTES);
    EXPECT_EQ(lod_chunk_cell_get(nullptr, 1, 0, 0, 0).solidity, 0);
    EXPECT_EQ(lod_chunk_top_map(nullptr, false), nullptr);
    EXPECT_FALSE(lod_chunk_uniform_empty(nullptr, 1));
    EXPECT_EQ(lod_chunk_revision_get(nullptr), 0u);
    lc_chunk_free(c);
}

} // namespace
