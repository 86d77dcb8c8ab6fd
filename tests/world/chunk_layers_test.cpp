// Chunk layers: awake cells with tiers and masks, gas records, the status
// layer with frozen counts and integrity, strata, the field page and light hints.
#include "world/chunk_layers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "tests/support/world_content_fixture.h"
#include "net/net_buffer.h"
#include "world/chunk_codec.h"
#include "world/chunk_snapshot.h"

namespace {

// Edits a chunk's layers and checks what they hold afterwards. Short tests compare with fixed
// values. The long ones apply the same edits to an ordered map or a second chunk and compare by
// cell, by position and in count. Their random edits come from fixed seeds, so a failing run
// repeats exactly, and they stop at a fatal mismatch because the two sides no longer agree after
// it. Snapshots are held across later edits to show that published pages aren't written to, and
// saved copies send the same content through the serializer.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

class ChunkLayers : public world_content_test_t {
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
    // The chunk saved and read back; null (with a failure) when either fails.
    chunk_t *saved_copy() const {
        std::vector<uint8_t> bytes(chunk_serialized_bound(chunk));
        net_buffer_t w = net_buffer_writer(bytes.data(), bytes.size());
        EXPECT_TRUE(chunk_serialize(chunk, &w));
        // The reader gets only the bytes that were written, not the whole buffer. A load that
        // wanted more would fail instead of reading the zeros behind them. The caller owns the
        // returned copy and must destroy it.
        net_buffer_t r = net_buffer_reader(bytes.data(), w.position);
        chunk_t *copy = chunk_deserialize_alloc(&r, 0, 0, 0);
        EXPECT_NE(copy, nullptr);
        return copy;
    }
    // The listed tier counts, bit 0 first.
    std::vector<uint32_t> tier_counts() const {
        return {chunk_dynamics_tier_count(chunk, 1), chunk_dynamics_tier_count(chunk, 2),
                chunk_dynamics_tier_count(chunk, 4), chunk_dynamics_tier_count(chunk, 8)};
    }
    // Checks the per-tier counts against the entries themselves.
    void expect_counts_consistent() const {
        uint32_t expect[4] = {};
        chunk_dynamics_t d;
        uint32_t last = 0;
        for (uint32_t n = 0; chunk_dynamics_at(chunk, n, &d); n++) {
            // The first entry is exempt: last starts at 0, and cell 0 is a valid cell that would
            // fail the comparison.
            if (n) {
                EXPECT_GT(d.cell, last) << "entries out of order";
            }
            last = d.cell;
            EXPECT_NE(d.tiers & CHUNK_TIER_ALL, 0) << "entry without a tier at cell " << d.cell;
            // An entry counts once for each tier it carries: tiers 9 is bits 0 and 3, so it adds
            // to the first and the last count.
            for (int b = 0; b < 4; b++) expect[b] += (d.tiers >> b) & 1;
        }
        EXPECT_EQ(tier_counts(), std::vector<uint32_t>(expect, expect + 4));
    }
};

TEST_F(ChunkLayers, WakeWithTierZeroMeansMotionAndHeat) {
    ASSERT_TRUE(chunk_dynamics_wake(chunk, 100, 1.5f, 2.0f, 0));
    chunk_dynamics_t d;
    ASSERT_TRUE(chunk_dynamics_get(chunk, 100, &d));
    // A tier argument of 0 stands for bits 1 and 2 together, so the entry counts in both tiers. It
    // never means an entry without a tier, which the list doesn't allow.
    EXPECT_EQ(d.tiers, 3);
    EXPECT_EQ(d.delta, 1.5f);
    EXPECT_EQ(d.kept, 2.0f);
    EXPECT_EQ(tier_counts(), (std::vector<uint32_t>{1, 1, 0, 0}));
    EXPECT_FALSE(chunk_dynamics_wake(chunk, CHUNK_CELL_MAX + 1, 0, 0, 1));
}

TEST_F(ChunkLayers, WakingAgainOverwritesValuesWithoutRecounting) {
    ASSERT_TRUE(chunk_dynamics_wake(chunk, 7, 1.0f, 1.0f, 1));
    uint32_t changes = chunk_changes_get(chunk);
    ASSERT_TRUE(chunk_dynamics_wake(chunk, 7, 9.0f, 8.0f, 1));
    chunk_dynamics_t d;
    ASSERT_TRUE(chunk_dynamics_get(chunk, 7, &d));
    EXPECT_EQ(d.delta, 9.0f);
    EXPECT_EQ(d.kept, 8.0f);
    // Overwriting counts as one change although the tiers stay the same, since the values did
    // move.
    EXPECT_EQ(chunk_changes_get(chunk), changes + 1);
    EXPECT_EQ(tier_counts(), (std::vector<uint32_t>{1, 0, 0, 0}));
    // A wake adds its tier to the ones already there: the entry now carries 1 and 8 and is counted
    // in both.
    ASSERT_TRUE(chunk_dynamics_wake(chunk, 7, 0, 0, 8));
    EXPECT_EQ(tier_counts(), (std::vector<uint32_t>{1, 0, 0, 1}));
}

TEST_F(ChunkLayers, TierClearRemovesTheEntryWithItsLastBit) {
    ASSERT_TRUE(chunk_dynamics_wake(chunk, 5, 0, 0, 2));
    uint32_t changes = chunk_changes_get(chunk);
    chunk_dynamics_tier_clear(chunk, 5, 4); // a bit it does not carry
    EXPECT_EQ(chunk_changes_get(chunk), changes);
    EXPECT_EQ(chunk_dynamics_count(chunk), 1u);
    chunk_dynamics_tier_clear(chunk, 5, 2);
    EXPECT_EQ(chunk_dynamics_count(chunk), 0u);
    EXPECT_EQ(chunk_changes_get(chunk), changes + 1);
    expect_counts_consistent();
}

TEST_F(ChunkLayers, BookkeepingWritesNeedAnEntryAndMoveNoCounter) {
    // These setters don't create an entry. On a cell that isn't listed they return false and the
    // list stays empty.
    EXPECT_FALSE(chunk_dynamics_fall_set(chunk, 9, 64, 1, 2));
    EXPECT_FALSE(chunk_dynamics_glow_sent_set(chunk, 9, 3));
    EXPECT_FALSE(chunk_dynamics_heat_in_set(chunk, 9, 1));
    EXPECT_FALSE(chunk_dynamics_set_latent(chunk, 9, 10.0f));
    EXPECT_EQ(chunk_dynamics_count(chunk), 0u);
    ASSERT_TRUE(chunk_dynamics_set(chunk, 9, 0, 0));
    uint32_t changes = chunk_changes_get(chunk);
    EXPECT_TRUE(chunk_dynamics_fall_set(chunk, 9, 64, 1, 2));
    EXPECT_TRUE(chunk_dynamics_glow_sent_set(chunk, 9, 3));
    EXPECT_TRUE(chunk_dynamics_heat_in_set(chunk, 9, 1));
    // Fall, glow and heat-in are bookkeeping and leave the change counter alone, so they don't
    // cause a new snapshot by themselves. Latent heat is content and moves the counter by one.
    EXPECT_EQ(chunk_changes_get(chunk), changes);
    EXPECT_TRUE(chunk_dynamics_set_latent(chunk, 9, 10.0f));
    EXPECT_EQ(chunk_changes_get(chunk), changes + 1);
    chunk_dynamics_t d;
    ASSERT_TRUE(chunk_dynamics_get(chunk, 9, &d));
    EXPECT_EQ(d.fall, 64);
    EXPECT_EQ(d.fall_a, 1);
    EXPECT_EQ(d.fall_b, 2);
    EXPECT_EQ(d.glow_sent, 3);
    EXPECT_EQ(d.heat_in, 1);
    EXPECT_EQ(d.latent, 10.0f);
    // The number here is a position in the list, not a cell: position 0 is cell 9, and position 1
    // is past the end and refused.
    ASSERT_TRUE(chunk_dynamics_delta_add(chunk, 0, 2.5f));
    EXPECT_FALSE(chunk_dynamics_delta_add(chunk, 1, 2.5f));
    ASSERT_TRUE(chunk_dynamics_get(chunk, 9, &d));
    EXPECT_EQ(d.delta, 2.5f);
}

TEST_F(ChunkLayers, BookkeepingWriteOnAPublishedPageLeavesTheSnapshot) {
    ASSERT_TRUE(chunk_dynamics_set(chunk, 9, 0, 0));
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    chunk_snapshot_t *snapshot = chunk_snapshot_acquire(chunk);
    // The page is shared with the snapshot at this point. The write has to go to a copy even
    // though it moves no counter, or the snapshot would read 99.
    ASSERT_TRUE(chunk_dynamics_fall_set(chunk, 9, 99, 0, 0));
    chunk_dynamics_t d;
    ASSERT_TRUE(chunk_dynamics_get(chunk_snapshot_chunk_get(snapshot), 9, &d));
    EXPECT_EQ(d.fall, 0);
    // Nothing that counts changed, so publishing keeps the same snapshot.
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    chunk_snapshot_t *again = chunk_snapshot_acquire(chunk);
    // The same pointer means the second publish made nothing new. It was acquired twice, so it is
    // released twice.
    EXPECT_EQ(again, snapshot);
    chunk_snapshot_release(again);
    chunk_snapshot_release(snapshot);
}

TEST_F(ChunkLayers, MaskWakeMergesWithExistingEntries) {
    ASSERT_TRUE(chunk_dynamics_wake(chunk, 10, 4.0f, 5.0f, 2));
    ASSERT_TRUE(chunk_dynamics_wake(chunk, 200000, 1.0f, 0.0f, 8));
    std::vector<uint64_t> mask(CHUNK_MASK_WORDS, 0);
    // The mask has one bit per cell, at bit cell % 64 of word cell / 64. The cells picked cover a
    // word's first bit (64), a neighbour of a listed cell (199999), a cell already listed (10) and
    // the chunk's last cell.
    for (uint32_t cell : {3u, 10u, 64u, 199999u, CHUNK_CELL_MAX}) mask[cell / 64] |= 1ull << (cell % 64);
    ASSERT_TRUE(chunk_dynamics_wake_mask(chunk, mask.data(), 1));
    // Two entries and five mask cells with cell 10 in both give 2 + 5 - 1 = 6.
    EXPECT_EQ(chunk_dynamics_count(chunk), 6u);
    chunk_dynamics_t d;
    ASSERT_TRUE(chunk_dynamics_get(chunk, 10, &d));
    EXPECT_EQ(d.tiers, 3);
    EXPECT_EQ(d.delta, 4.0f); // the mask keeps existing fields
    ASSERT_TRUE(chunk_dynamics_get(chunk, 200000, &d));
    EXPECT_EQ(d.tiers, 8);
    expect_counts_consistent();
    EXPECT_EQ(tier_counts(), (std::vector<uint32_t>{5, 1, 0, 1}));

    uint32_t changes = chunk_changes_get(chunk);
    std::vector<uint64_t> other(CHUNK_MASK_WORDS, 0);
    other[0] = 1ull << 63; // cell 63 has no entry
    ASSERT_TRUE(chunk_dynamics_tier_clear_mask(chunk, other.data(), 1));
    EXPECT_EQ(chunk_changes_get(chunk), changes);
    ASSERT_TRUE(chunk_dynamics_tier_clear_mask(chunk, mask.data(), 1));
    EXPECT_EQ(chunk_dynamics_count(chunk), 2u); // 10 keeps bit 2, 200000 was not in the mask
    ASSERT_TRUE(chunk_dynamics_get(chunk, 10, &d));
    EXPECT_EQ(d.tiers, 2);
    expect_counts_consistent();
    // The whole mask counts as one change, although four entries left the list and cell 10 lost a
    // tier.
    EXPECT_EQ(chunk_changes_get(chunk), changes + 1);
}

TEST_F(ChunkLayers, MaskWakeOfManyCellsKeepsOrder) {
    std::vector<uint64_t> mask(CHUNK_MASK_WORDS, 0);
    for (uint32_t cell = 0; cell < CHUNK_CELLS; cell += 3) mask[cell / 64] |= 1ull << (cell % 64);
    // Some of these cells are multiples of 3, such as 2001, and already have a mask bit. The wake
    // has to merge with them as well as insert between them.
    for (uint32_t cell = 1; cell < CHUNK_CELLS; cell += 1000) ASSERT_TRUE(chunk_dynamics_wake(chunk, cell, 0, 0, 4));
    ASSERT_TRUE(chunk_dynamics_wake_mask(chunk, mask.data(), 0));
    expect_counts_consistent();
    // Tier 0 wakes bits 1 and 2, so tier 1 holds each multiple of 3. The division rounds up: for
    // ten cells it would be 12 / 3 = 4, namely 0, 3, 6 and 9.
    EXPECT_EQ(chunk_dynamics_tier_count(chunk, 1), (CHUNK_CELLS + 2) / 3);
    ASSERT_TRUE(chunk_dynamics_tier_clear_mask(chunk, mask.data(), 3));
    expect_counts_consistent();
    // Clearing both woken tiers must leave exactly the entries that also carry tier 4.
    EXPECT_EQ(chunk_dynamics_count(chunk), chunk_dynamics_tier_count(chunk, 4));
}

// A batch wake must leave each chunk exactly as the same wakes one by one
// do (present delta, 0 for a new or non-finite one, kept 0), whether it
// merges the list or, for a few cells of a long one, wakes each in turn;
// over short and long lists with side runs, dropped entries and a shared page.
TEST_F(ChunkLayers, SortedWakeMatchesWakingEachCell) {
    struct wake_case_t {
        const char *name;
        uint32_t listed;   // entries before the batch, every 7th cell from 5
        uint32_t batch;    // cells woken, every 11th from 3 (some listed)
        bool dropped;      // entries in the middle cleared first (left in place)
        bool side;         // new entries in the middle woken first (side runs)
        bool published;    // the page shared with a snapshot
    };
    const wake_case_t cases[] = {
        {"empty list", 0, 40, false, false, false},
        {"short list", 30, 40, false, false, false},
        {"long list, many cells", 3000, 2000, true, true, false},
        {"long list, few cells", 3000, 20, true, true, false},
        {"shared page", 600, 300, false, false, true},
    };
    for (const wake_case_t &c : cases) {
        chunk_t *batch = chunk_create(0, 0, 0), *each = chunk_create(0, 0, 0);
        ASSERT_TRUE(batch && each);
        const float nan = std::numeric_limits<float>::quiet_NaN();
        // Both chunks get the same history, so a difference found later can come only from how the
        // batch was woken.
        for (chunk_t *k : {batch, each}) {
            for (uint32_t i = 0; i < c.listed; i++) {
                const uint32_t cell = 5 + 7 * i;
                // Every 13th entry gets a NaN delta, which a wake must replace with 0. The tier
                // cycles through 1, 2, 4 and 8. The cells 5 + 7i and the batch's 3 + 11j meet now
                // and then, first at 47 (i = 6, j = 4), so the batch finds some cells listed and
                // others not.
                ASSERT_TRUE(chunk_dynamics_wake(k, cell, i % 13 == 0 ? nan : 0.25f * (float)i, 1.5f,
                                                (uint8_t)(1u << (i % 4))));
                ASSERT_TRUE(chunk_dynamics_set_latent(k, cell, (float)i));
            }
            // Every second one of 50 entries goes, starting a third of the way into the list,
            // which leaves listed neighbours on both sides of each gap.
            for (uint32_t i = c.listed / 3; c.dropped && i < c.listed / 3 + 50; i += 2)
                chunk_dynamics_tier_clear(k, 5 + 7 * i, CHUNK_TIER_ALL);
            // Cell 6 + 7i lies between the listed cells 5 + 7i and 12 + 7i, so these wakes can't
            // just append to the list.
            for (uint32_t i = c.listed / 2; c.side && i < c.listed / 2 + 40; i++)
                ASSERT_TRUE(chunk_dynamics_wake(k, 6 + 7 * i, 2.0f, 3.0f, CHUNK_TIER_GAS));
        }
        chunk_snapshot_t *held = nullptr;
        if (c.published) {
            // Only the batch chunk is published. It has to copy its page before writing, and the
            // result must still equal that of the chunk whose page isn't shared.
            ASSERT_TRUE(chunk_snapshot_publish(batch));
            held = chunk_snapshot_acquire(batch);
        }
        std::vector<uint32_t> cells;
        // The cells are built in rising order, as a sorted wake expects them.
        for (uint32_t i = 0; i < c.batch; i++) cells.push_back(3 + 11 * i);
        ASSERT_TRUE(chunk_dynamics_wake_sorted(batch, cells.data(), (uint32_t)cells.size(),
                                               CHUNK_TIER_MOTION | CHUNK_TIER_HEAT))
            << c.name;
        for (uint32_t cell : cells) {
            chunk_dynamics_t d{};
            uint32_t place = CHUNK_DYN_NOWHERE;
            const bool found = chunk_dynamics_find(each, cell, &d, &place);
            // This spells out the batch's rule one cell at a time: a finite delta is carried over,
            // a missing or non-finite one becomes 0, and kept becomes 0. The place comes from the
            // find just above, or is CHUNK_DYN_NOWHERE for a cell that isn't listed.
            ASSERT_TRUE(chunk_dynamics_wake_at(each, cell, place, found && std::isfinite(d.delta) ? d.delta : 0.0f,
                                               0.0f, CHUNK_TIER_MOTION | CHUNK_TIER_HEAT));
        }
        ASSERT_EQ(chunk_dynamics_count(batch), chunk_dynamics_count(each)) << c.name;
        for (uint32_t n = 0; n < chunk_dynamics_count(each); n++) {
            chunk_dynamics_t a{}, b{};
            ASSERT_TRUE(chunk_dynamics_at(batch, n, &a));
            ASSERT_TRUE(chunk_dynamics_at(each, n, &b));
            ASSERT_EQ(a.cell, b.cell) << c.name << " entry " << n;
            EXPECT_EQ(a.tiers, b.tiers) << c.name << " cell " << a.cell;
            // Compared by bytes because entries outside the batch may still hold NaN, which is
            // unequal to itself.
            EXPECT_EQ(memcmp(&a.delta, &b.delta, sizeof a.delta), 0) << c.name << " cell " << a.cell;
            EXPECT_EQ(a.kept, b.kept) << c.name << " cell " << a.cell;
            EXPECT_EQ(a.latent, b.latent) << c.name << " cell " << a.cell;
        }
        // Runs over 1, 2, 4 and 8. The next shift gives 16 and ends the loop.
        for (uint8_t tier = 1; tier <= 8; tier <<= 1)
            EXPECT_EQ(chunk_dynamics_tier_count(batch, tier), chunk_dynamics_tier_count(each, tier))
                << c.name << " tier " << (int)tier;
        for (uint32_t cell : cells) {
            chunk_dynamics_t d{};
            ASSERT_TRUE(chunk_dynamics_get(batch, cell, &d)) << c.name << " cell " << cell;
        }
        if (held) {
            // The snapshot still reads the list from before the batch.
            EXPECT_EQ(chunk_dynamics_count(chunk_snapshot_chunk_get(held)), c.listed) << c.name;
            chunk_snapshot_release(held);
        }
        chunk_destroy(batch);
        chunk_destroy(each);
    }
    // One past the last cell: the batch is refused, and the fixture's chunk, unused until here,
    // stays empty.
    uint32_t past = CHUNK_CELL_MAX + 1;
    EXPECT_FALSE(chunk_dynamics_wake_sorted(chunk, &past, 1, CHUNK_TIER_HEAT));
    EXPECT_EQ(chunk_dynamics_count(chunk), 0u);
}

TEST_F(ChunkLayers, StampsAndCursorsReadTheLowestTier) {
    // Setting a stamp writes each tier in the mask, while reading uses just the lowest one. So 2 |
    // 8 reads tier 2 and finds 77, but 1 | 8 reads tier 1, which was never stamped, and gives 0.
    chunk_dynamics_tier_stamp_set(chunk, 2 | 8, 77);
    chunk_dynamics_tier_cursor_set(chunk, 8, 5);
    EXPECT_EQ(chunk_dynamics_tier_stamp_get(chunk, 8), 77u);
    EXPECT_EQ(chunk_dynamics_tier_stamp_get(chunk, 2 | 8), 77u);
    EXPECT_EQ(chunk_dynamics_tier_stamp_get(chunk, 1 | 8), 0u);
    EXPECT_EQ(chunk_dynamics_tier_cursor_get(chunk, 8), 5u);
    // The cursor was set for tier 8 alone, and 2 | 8 reads tier 2, so the answer is 0 rather than
    // 5.
    EXPECT_EQ(chunk_dynamics_tier_cursor_get(chunk, 2 | 8), 0u);
    // Stamps and cursors aren't content: setting them doesn't move the change counter.
    EXPECT_EQ(chunk_changes_get(chunk), 0u);
}

// Lookups start where the last one in the same list ended, so every order of
// reads (forwards, backwards, neighbour strides, jumps between layers, two
// chunks in turn) and edits between reads must still find exactly the cells
// that are there.
TEST_F(ChunkLayers, LookupsInAnyOrderFindExactlyTheCellsPresent) {
    chunk_t *other = chunk_create(1, 0, 0);
    ASSERT_NE(other, nullptr);
    std::vector<bool> present(3 * 4096 + 200, false);
    // The step depends on the cell, so the gaps are uneven: 5, 11, 16, 19, 25 and so on. A lookup
    // can't get by on a regular spacing.
    for (uint32_t cell = 5; cell < present.size(); cell += (cell % 7) + 1) present[cell] = true;
    for (uint32_t cell = 0; cell < present.size(); cell++) {
        if (!present[cell]) continue;
        ASSERT_TRUE(chunk_dynamics_wake(chunk, cell, (float)cell, 0, 1));
        // The amount is derived from the cell, so a read that lands on a neighbour's record shows
        // up. The + 1 keeps it above zero, since a pair with a zero amount isn't stored.
        cell_gas_species_t pair = {3, (uint16_t)(cell % 1000 + 1)};
        ASSERT_TRUE(chunk_gas_set(chunk, cell, &pair, 1));
        // The second chunk lists the same cells shifted by one. A place remembered from one list
        // and used in the other would point at the wrong cell.
        ASSERT_TRUE(chunk_dynamics_wake(other, cell + 1, 0, 0, 1));
    }
    const uint32_t n = (uint32_t)present.size();
    struct order_t {
        const char *name;
        std::vector<uint32_t> cells;
    };
    std::vector<order_t> orders(5);
    orders[0].name = "ascending";
    orders[1].name = "descending";
    orders[2].name = "neighbours of each cell";
    orders[3].name = "scattered";
    orders[4].name = "past both ends";
    for (uint32_t i = 0; i < n; i++) {
        orders[0].cells.push_back(i);
        orders[1].cells.push_back(n - 1 - i);
        // 7919 shares no factor with the 12488 cells, so this visits each cell exactly once in a
        // scattered order.
        orders[3].cells.push_back((uint32_t)(((uint64_t)i * 7919u) % n));
    }
    const int32_t steps[7] = {0, 1, -1, 64, -64, 4096, -4096};
    // The centre cells stay 4096 away from both ends, so that a step of 4096 up or down can't
    // leave the range.
    for (uint32_t i = 4096; i + 4096 < n; i += 37)
        for (int32_t d : steps) orders[2].cells.push_back((uint32_t)((int32_t)i + d));
    orders[4].cells = {n + 50, 0, n - 1, 1, CHUNK_CELL_MAX, 4, 2, n + 1000};
    auto expect_all = [&](const char *when) {
        for (const order_t &o : orders) {
            for (uint32_t cell : o.cells) {
                // Cells at or past n, which the last order asks for, lie outside the table and are
                // expected to be absent. The length test has to come first because present has no
                // element for them.
                bool here = cell < n && present[cell];
                chunk_dynamics_t d;
                ASSERT_EQ(chunk_dynamics_get(chunk, cell, &d), here) << o.name << " " << when << " cell " << cell;
                if (here) {
                    EXPECT_EQ(d.cell, cell);
                }
                cell_gas_t g;
                ASSERT_EQ(chunk_gas_get(chunk, cell, &g), here) << o.name << " " << when << " cell " << cell;
                if (here) {
                    EXPECT_EQ(g.species[0].amount, cell % 1000 + 1);
                }
                // The other chunk's list in between moves the thread's place there.
                EXPECT_EQ(chunk_dynamics_get(other, cell + 1, nullptr), here) << o.name << " " << when;
            }
        }
    };
    expect_all("as built");
    // Edits shift the lists under the places the last reads left.
    for (uint32_t cell = 3; cell < n; cell += 11) {
        if (present[cell]) {
            chunk_dynamics_clear(chunk, cell);
            chunk_dynamics_clear(other, cell + 1);
            ASSERT_TRUE(chunk_gas_set(chunk, cell, nullptr, 0));
        } else {
            ASSERT_TRUE(chunk_dynamics_wake(chunk, cell, (float)cell, 0, 1));
            ASSERT_TRUE(chunk_dynamics_wake(other, cell + 1, 0, 0, 1));
            cell_gas_species_t pair = {3, (uint16_t)(cell % 1000 + 1)};
            ASSERT_TRUE(chunk_gas_set(chunk, cell, &pair, 1));
        }
        present[cell] = !present[cell];
    }
    expect_all("after edits");
    expect_counts_consistent();
    chunk_destroy(other);
}

// Edits far from the end of a long gas list wait beside it and fold in
// later. Whatever the mix of adds, removals, vacuums and re-adds, every read,
// the list by position, a snapshot taken between edits and a saved copy must
// hold exactly the records a plain map does.
TEST_F(ChunkLayers, GasEditsAnywhereInALongListMatchAPlainMap) {
    // A long list, and one short enough never to be indexed by rank.
    for (const uint32_t span : {40000u, 250u}) {
        SCOPED_TRACE(span);
        if (span != 40000u) {
            // The second, shorter round needs an empty chunk. It takes the fixture's slot, so
            // TearDown destroys this one and the first must go here.
            chunk_destroy(chunk);
            chunk = chunk_create(0, 0, 0);
            ASSERT_NE(chunk, nullptr);
        }
        std::map<uint32_t, std::vector<cell_gas_species_t>> model; // empty vector: a vacuum
        uint64_t seed = 12345;
        auto next = [&seed](uint32_t below) {
            // A linear congruential step that wraps in 64 bits. The result is taken from the high
            // bits, and below must not be 0. With the seed fixed, each run makes the same edits.
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            return (uint32_t)(seed >> 33) % below;
        };
        auto matches = [&](const cell_gas_t &g, const std::vector<cell_gas_species_t> &want) {
            if (g.count != want.size()) return false;
            for (uint32_t i = 0; i < g.count; i++)
                if (g.species[i].block != want[i].block || g.species[i].amount != want[i].amount) return false;
            return true;
        };
        // Reads by cell and the count leave pending edits where they are.
        auto expect_reads = [&](const chunk_t *c, const std::map<uint32_t, std::vector<cell_gas_species_t>> &m,
                                const char *when) {
            // Walks all cells of the span, not just those in the map, so a record that should have
            // gone is found as well as one that is missing.
            for (uint32_t cell = 0; cell < span; cell++) {
                cell_gas_t g;
                auto it = m.find(cell);
                ASSERT_EQ(chunk_gas_get(c, cell, &g), it != m.end()) << when << " cell " << cell;
                if (it != m.end()) {
                    ASSERT_TRUE(matches(g, it->second)) << when << " cell " << cell;
                }
            }
            ASSERT_EQ(chunk_gas_count(c), m.size()) << when;
        };
        auto expect_same = [&](const chunk_t *c, const std::map<uint32_t, std::vector<cell_gas_species_t>> &m,
                               const char *when) {
            // The reads by cell come first, while edits may still wait beside the list. The walk
            // by position follows, so both states get compared with the same map.
            expect_reads(c, m, when);
            // A failed ASSERT inside a lambda leaves just that lambda, so its callers have to ask
            // for the failure and stop by themselves.
            if (HasFatalFailure()) return;
            uint32_t n = 0;
            for (const auto &[cell, want] : m) {
                cell_gas_t g;
                ASSERT_TRUE(chunk_gas_at(c, n++, &g)) << when;
                ASSERT_EQ(g.cell, cell) << when;
                ASSERT_TRUE(matches(g, want)) << when << " cell " << cell;
            }
            EXPECT_FALSE(chunk_gas_at(c, n, nullptr)) << when;
        };
        auto edit = [&](uint32_t cell) {
            // Out of eight draws, four set a record, two remove it, one makes a vacuum and one
            // lifts a vacuum.
            uint32_t kind = next(8);
            if (kind < 4) {
                // One or two species, stored sorted by block.
                cell_gas_species_t pairs[2] = {{(uint16_t)(3 + next(2)), (uint16_t)(1 + next(500))},
                                               {(uint16_t)(5 + next(2)), (uint16_t)(1 + next(500))}};
                uint32_t count = 1 + next(2);
                ASSERT_TRUE(chunk_gas_set(chunk, cell, pairs, count));
                model[cell] = std::vector<cell_gas_species_t>(pairs, pairs + count);
            } else if (kind < 6) {
                ASSERT_TRUE(chunk_gas_set(chunk, cell, nullptr, 0));
                model.erase(cell);
            } else if (kind == 6) {
                ASSERT_TRUE(chunk_gas_vacuum_set(chunk, cell, true));
                // emplace does nothing for a cell that is already in the map, just as the chunk
                // leaves an existing record alone when asked for a vacuum.
                model.emplace(cell, std::vector<cell_gas_species_t>{});
            } else {
                ASSERT_TRUE(chunk_gas_vacuum_set(chunk, cell, false));
                auto it = model.find(cell);
                // Lifting a vacuum removes only an empty record. A cell that holds gas keeps it.
                if (it != model.end() && it->second.empty()) model.erase(it);
            }
        };
        for (uint32_t cell = 0; cell < span; cell += 1 + next(24)) {
            cell_gas_species_t pair = {3, (uint16_t)(1 + next(500))};
            ASSERT_TRUE(chunk_gas_set(chunk, cell, &pair, 1));
            model[cell] = {pair};
        }
        chunk_snapshot_t *snapshot = nullptr;
        std::map<uint32_t, std::vector<cell_gas_species_t>> published;
        for (uint32_t round = 0; round < 8; round++) {
            for (uint32_t i = 0; i < 2500; i++) {
                // Runs of edits close together, as a pass makes them, and some anywhere.
                uint32_t base = next(span);
                // One to six edits fall within 130 cells from the base, each at its own draw, and
                // wrap around at the end of the span.
                for (uint32_t k = 0, run = 1 + next(6); k < run; k++) edit((base + next(130)) % span);
                if (HasFatalFailure()) return;
                if (i % 625 == 624) {
                    expect_reads(chunk, model, "amid edits");
                    if (HasFatalFailure()) return;
                }
            }
            // This round publishes without a walk by position after its last edits. Whatever still
            // waits beside the list has to reach the snapshot all the same. The map is copied at
            // the same moment for the later comparison.
            if (round == 3) {
                ASSERT_TRUE(chunk_snapshot_publish(chunk));
                snapshot = chunk_snapshot_acquire(chunk);
                published = model;
            } else {
                expect_same(chunk, model, "between edits");
                if (HasFatalFailure()) break;
            }
        }
        ASSERT_NE(snapshot, nullptr);
        // Four more rounds of edits have passed since the publish, and the snapshot must still
        // match the map of that time.
        expect_same(chunk_snapshot_chunk_get(snapshot), published, "snapshot");
        chunk_snapshot_release(snapshot);
        chunk_t *copy = saved_copy();
        ASSERT_NE(copy, nullptr);
        expect_same(copy, model, "saved copy");
        chunk_destroy(copy);
    }
}

// Entries go in and out at both ends and in the middle of the list while
// snapshots hold earlier pages; every view, a save of the chunk and the
// whole-list mask edits read what a plain ordered map of the edits holds.
TEST_F(ChunkLayers, EditsAtBothEndsKeepEveryViewAndSaveWhole) {
    std::map<uint32_t, float> model;
    auto expect_list = [](const chunk_t *c, const std::map<uint32_t, float> &want, const char *what) {
        ASSERT_EQ(chunk_dynamics_count(c), want.size()) << what;
        uint32_t n = 0;
        for (const auto &[cell, delta] : want) {
            chunk_dynamics_t d;
            ASSERT_TRUE(chunk_dynamics_at(c, n++, &d)) << what;
            EXPECT_EQ(d.cell, cell) << what;
            EXPECT_EQ(d.delta, delta) << what;
            ASSERT_TRUE(chunk_dynamics_get(c, cell, &d)) << what << " cell " << cell;
            EXPECT_EQ(d.delta, delta) << what;
        }
    };
    std::vector<std::pair<chunk_snapshot_t *, std::map<uint32_t, float>>> held;
    // Both are stepped before use, so the first round wakes 19999 and 20002, and the list grows
    // outwards by one cell at each end per round.
    uint32_t low = 20000, high = 20001;
    for (uint32_t round = 0; round < 600; round++) {
        // Below everything, above everything, and a scattered cell in between.
        ASSERT_TRUE(chunk_dynamics_wake(chunk, --low, (float)round, 0, 2));
        model[low] = (float)round;
        ASSERT_TRUE(chunk_dynamics_wake(chunk, ++high, (float)round, 0, 2));
        model[high] = (float)round;
        // Lies from low up to but not including high, so it may name a listed cell, whose delta is
        // then replaced, or a new one.
        uint32_t mid = low + (round * 7919u) % (high - low);
        ASSERT_TRUE(chunk_dynamics_wake(chunk, mid, -(float)round, 0, 2));
        model[mid] = -(float)round;
        if (round % 3 == 2) {
            // Drop the lowest, the highest and one inside.
            for (uint32_t cell : {model.begin()->first, model.rbegin()->first, low + (round * 104729u) % (high - low)}) {
                chunk_dynamics_tier_clear(chunk, cell, 2);
                model.erase(cell);
            }
        }
        // Rounds 0, 97, 194 and so on up to 582, which gives seven snapshots, each held with the
        // map as it stood then.
        if (round % 97 == 0) {
            ASSERT_TRUE(chunk_snapshot_publish(chunk));
            held.push_back({chunk_snapshot_acquire(chunk), model});
        }
    }
    expect_list(chunk, model, "live");
    expect_counts_consistent();
    for (auto &[snapshot, want] : held) {
        expect_list(chunk_snapshot_chunk_get(snapshot), want, "snapshot");
        chunk_snapshot_release(snapshot);
    }

    chunk_t *loaded = saved_copy();
    ASSERT_NE(loaded, nullptr);
    expect_list(loaded, model, "loaded");
    // Edits on the loaded chunk find room at either end too.
    ASSERT_TRUE(chunk_dynamics_wake(loaded, 0, 1.0f, 0, 2));
    ASSERT_TRUE(chunk_dynamics_wake(loaded, CHUNK_CELL_MAX, 2.0f, 0, 2));
    std::map<uint32_t, float> grown = model;
    grown[0] = 1.0f;
    grown[CHUNK_CELL_MAX] = 2.0f;
    expect_list(loaded, grown, "loaded and woken");
    chunk_destroy(loaded);

    // The mask edits over a list that starts past the front of its page.
    std::vector<uint64_t> mask(CHUNK_MASK_WORDS, 0);
    // first is the lowest listed cell, and extra, three below it, isn't listed. The mask wake
    // therefore has to extend one entry and put a new one in front of it, with delta 0.
    const uint32_t first = model.begin()->first, extra = first - 3;
    mask[first >> 6] |= 1ull << (first & 63);
    mask[extra >> 6] |= 1ull << (extra & 63);
    ASSERT_TRUE(chunk_dynamics_wake_mask(chunk, mask.data(), 8));
    model[extra] = 0.0f;
    expect_list(chunk, model, "after the mask wake");
    // Clearing both tiers removes the two entries: first carried 2 and 8, extra just 8.
    ASSERT_TRUE(chunk_dynamics_tier_clear_mask(chunk, mask.data(), 2 | 8));
    model.erase(first);
    model.erase(extra);
    expect_list(chunk, model, "after the mask clear");
    expect_counts_consistent();
}

// A long awake list gets a position index from its writer and keeps it
// through every kind of edit. Lists growing past that point and shrinking
// back, with every single-cell, positional and mask edit mixed in, must read
// exactly what a plain ordered map of the same edits holds: by cell, by
// position, in snapshots taken on the way, and in a saved copy that is then
// edited further.
TEST_F(ChunkLayers, AwakeEditsOfEveryKindMatchAPlainMapAtAnyLength) {
    std::map<uint32_t, chunk_dynamics_t> model;
    uint64_t seed = 777;
    auto next = [&seed](uint32_t below) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return (uint32_t)(seed >> 33) % below;
    };
    auto same = [](const chunk_dynamics_t &a, const chunk_dynamics_t &b) {
        return a.cell == b.cell && a.delta == b.delta && a.kept == b.kept && a.latent == b.latent &&
               a.tiers == b.tiers && a.glow_sent == b.glow_sent && a.fall == b.fall && a.fall_a == b.fall_a &&
               a.fall_b == b.fall_b && a.heat_in == b.heat_in;
    };
    // Most cells in three busy layers, some anywhere.
    auto pick = [&]() { return next(4) ? 3 * 4096 + next(3 * 4096) : next(CHUNK_CELL_MAX + 1); };
    auto expect_same = [&](const chunk_t *c, const std::map<uint32_t, chunk_dynamics_t> &m, const char *when) {
        ASSERT_EQ(chunk_dynamics_count(c), m.size()) << when;
        uint32_t n = 0;
        for (const auto &[cell, want] : m) {
            chunk_dynamics_t d;
            ASSERT_TRUE(chunk_dynamics_at(c, n++, &d)) << when;
            ASSERT_TRUE(same(d, want)) << when << " at " << n - 1 << " cell " << d.cell << " want " << cell;
            ASSERT_TRUE(chunk_dynamics_get(c, cell, &d)) << when << " cell " << cell;
            ASSERT_TRUE(same(d, want)) << when << " cell " << cell;
        }
        // The cells right around the busy layers, the chunk's two ends and two indices outside it.
        // The last two can't be in the map, so they must be reported absent.
        for (uint32_t cell : {0u, 3u * 4096 - 1, 6u * 4096, CHUNK_CELL_MAX, CHUNK_CELL_MAX + 1, 0xffffffffu})
            ASSERT_EQ(chunk_dynamics_get(c, cell, nullptr), m.count(cell) == 1) << when << " cell " << cell;
        for (uint32_t i = 0; i < 2000; i++) {
            uint32_t cell = pick();
            ASSERT_EQ(chunk_dynamics_get(c, cell, nullptr), m.count(cell) == 1) << when << " cell " << cell;
        }
    };
    // A pass stepping cells in rising order wakes cells in the layer below,
    // its own and the one above: three fronts rising at once, and some cells
    // just woken going back to sleep.
    uint32_t fronts[3] = {2 * 4096, 3 * 4096 + 100, 4 * 4096 + 50};
    std::vector<uint32_t> swept;
    auto sweep = [&]() {
        // One call in five goes back to one of the latest 200 cells. The edit that follows may
        // then wake it again or clear it.
        if (!swept.empty() && next(5) == 0) return swept[swept.size() - 1 - next(std::min<uint32_t>(200, (uint32_t)swept.size()))];
        uint32_t &front = fronts[next(3)];
        // Each front moves up by 1 to 3 cells and doesn't turn back, so the new cells come in
        // three interleaved rising runs.
        front += 1 + next(3);
        swept.push_back(front);
        return front;
    };
    auto edit = [&](chunk_t *c, std::map<uint32_t, chunk_dynamics_t> &m, bool grow, bool sweeping = false) {
        // Shrinking edits mostly hit listed cells.
        uint32_t cell = sweeping ? sweep()
                        : !grow && !m.empty() && next(4) ? std::next(m.begin(), next((uint32_t)m.size()))->first
                                                         : pick();
        auto it = m.find(cell);
        chunk_dynamics_t *entry = it == m.end() ? nullptr : &it->second;
        // Growing draws from the kinds below 10, which are mostly wakes. Shrinking adds more tier
        // clears and, from 12 on, the removal of whole entries.
        uint32_t kind = next(grow ? 10 : 16);
        // A sweep seldom reads by position or edits by mask.
        if (sweeping && (kind == 6 || kind == 7) && next(50)) kind = 0;
        if (kind < 4) {
            float delta = (float)next(100), kept = (float)next(7);
            uint8_t tiers = (uint8_t)next(16);
            ASSERT_TRUE(chunk_dynamics_wake(c, cell, delta, kept, tiers));
            chunk_dynamics_t &e = m[cell];
            e.cell = cell;
            e.delta = delta;
            e.kept = kept;
            // The wake's tiers join those already there, and 0 stands for 3. The map follows both
            // rules: an entry with tiers 8 woken with 0 ends up with 11.
            e.tiers |= tiers ? tiers : 3;
        } else if (kind == 4) {
            // The setter succeeds exactly when the cell is listed, and the map must not gain an
            // entry from it.
            ASSERT_EQ(chunk_dynamics_set_latent(c, cell, 2.5f), entry != nullptr);
            if (entry) entry->latent = 2.5f;
        } else if (kind == 5) {
            ASSERT_EQ(chunk_dynamics_glow_sent_set(c, cell, 3), entry != nullptr);
            ASSERT_EQ(chunk_dynamics_fall_set(c, cell, 40, 1, 2), entry != nullptr);
            ASSERT_EQ(chunk_dynamics_heat_in_set(c, cell, 1), entry != nullptr);
            if (entry) {
                entry->glow_sent = 3;
                entry->fall = 40;
                entry->fall_a = 1;
                entry->fall_b = 2;
                entry->heat_in = 1;
            }
        } else if (kind == 6 && !m.empty()) {
            uint32_t n = next((uint32_t)m.size());
            ASSERT_TRUE(chunk_dynamics_delta_add(c, n, 0.5f));
            // Position n in the chunk is the n-th cell in rising order, which is also the map's
            // order, so both sides add to the same entry.
            std::next(m.begin(), n)->second.delta += 0.5f;
        } else if (kind == 7 && next(40) == 0) {
            // A mask over a stretch of the busy layers, waking or clearing.
            std::vector<uint64_t> mask(CHUNK_MASK_WORDS, 0);
            uint32_t from = pick(), span = 1 + next(300);
            for (uint32_t k = from; k < from + span && k <= CHUNK_CELL_MAX; k += 1 + next(3))
                mask[k >> 6] |= 1ull << (k & 63);
            // Drawn from 1 to 15, so a mask edit here has at least one tier to set or clear.
            uint8_t tiers = (uint8_t)(1 + next(15));
            bool wake = grow || next(2);
            ASSERT_TRUE(wake ? chunk_dynamics_wake_mask(c, mask.data(), tiers)
                             : chunk_dynamics_tier_clear_mask(c, mask.data(), tiers));
            for (uint32_t k = 0; k <= CHUNK_CELL_MAX; k++) {
                if (!((mask[k >> 6] >> (k & 63)) & 1)) continue;
                if (wake) {
                    // A cell new to the map starts with all fields zero, which is what the mask
                    // wake must give it. A cell already there keeps its values and gains the
                    // tiers.
                    chunk_dynamics_t &e = m[k];
                    e.cell = k;
                    e.tiers |= tiers;
                } else if (m.count(k) && (m[k].tiers &= (uint8_t)~tiers) == 0) {
                    m.erase(k);
                }
            }
        } else if (kind >= 8 && kind < 12 && entry) {
            uint8_t tiers = (uint8_t)(1 + next(15));
            chunk_dynamics_tier_clear(c, cell, tiers);
            if ((entry->tiers &= (uint8_t)~tiers) == 0) m.erase(it);
        } else if (kind >= 12) {
            chunk_dynamics_clear(c, cell);
            m.erase(cell);
        }
    };
    std::vector<std::pair<chunk_snapshot_t *, std::map<uint32_t, chunk_dynamics_t>>> held;
    // Grow well past the index's threshold, shrink to a few, grow again,
    // then sweep three rising fronts through the list, read by position
    // seldom, as a first pass over a fresh scene does.
    const struct {
        bool grow;
        uint32_t until;
        bool sweeping;
    } phases[] = {{true, 3000, false}, {false, 40, false}, {true, 1500, false}, {true, 5000, true}};
    for (const auto &phase : phases) {
        // A phase ends when the map reaches its size, not after a fixed number of edits. The mix
        // of edits has to lean the right way, or the loop wouldn't finish.
        for (uint32_t i = 0; phase.grow ? model.size() < phase.until : model.size() > phase.until; i++) {
            edit(chunk, model, phase.grow, phase.sweeping);
            if (HasFatalFailure()) return;
            // The count holds between edits too, before any read by position tidies the list.
            ASSERT_EQ(chunk_dynamics_count(chunk), model.size()) << "after edit " << i;
            if (phase.sweeping && i % 5 == 0) {
                // Reads by cell of cells the fronts passed, as the next steps make.
                for (uint32_t k = 0; k < 3; k++) {
                    // Up to 63 cells below the front, where some cells were woken and others
                    // skipped, so the read may or may not find an entry.
                    const uint32_t near = fronts[k] - next(64);
                    chunk_dynamics_t d;
                    auto it = model.find(near);
                    ASSERT_EQ(chunk_dynamics_get(chunk, near, &d), it != model.end()) << "cell " << near;
                    if (it != model.end()) {
                        ASSERT_TRUE(same(d, it->second)) << "cell " << near;
                    }
                }
            }
            // During the sweep, reads by position come at every 997th edit instead of every 7th.
            // Long runs of edits then pass without the list being tidied, which is the state the
            // reads by cell above are meant to meet.
            if (i % (phase.sweeping ? 997 : 7) == 0 && !model.empty()) {
                // A short walk by position from anywhere, as a pass makes between edits.
                uint32_t n = next((uint32_t)model.size());
                auto it = std::next(model.begin(), n);
                for (uint32_t k = 0; k < 4 && it != model.end(); k++, n++, ++it) {
                    chunk_dynamics_t d;
                    ASSERT_TRUE(chunk_dynamics_at(chunk, n, &d));
                    ASSERT_TRUE(same(d, it->second)) << "at " << n << " cell " << d.cell << " want " << it->first;
                }
            }
            // Runs at the first edit of each phase too. The snapshot is kept with a copy of the
            // map, and later edits must not show in it.
            if (i % 1500 == 0) {
                expect_same(chunk, model, "between edits");
                if (HasFatalFailure()) return;
                ASSERT_TRUE(chunk_snapshot_publish(chunk));
                held.push_back({chunk_snapshot_acquire(chunk), model});
            }
        }
        expect_same(chunk, model, "after a phase");
        if (HasFatalFailure()) return;
        expect_counts_consistent();
    }
    for (auto &[snapshot, want] : held) {
        expect_same(chunk_snapshot_chunk_get(snapshot), want, "snapshot");
        chunk_snapshot_release(snapshot);
        if (HasFatalFailure()) return;
    }

    chunk_t *loaded = saved_copy();
    ASSERT_NE(loaded, nullptr);
    // Bookkeeping is not saved and reads back as 0.
    std::map<uint32_t, chunk_dynamics_t> saved = model;
    // Latent heat isn't in this list: it is saved and has to come back unchanged.
    for (auto &[cell, e] : saved) e.glow_sent = e.fall = e.fall_a = e.fall_b = e.heat_in = 0;
    expect_same(loaded, saved, "loaded");
    // Growing and shrinking edits alternate, so the loaded list is both extended and thinned out.
    for (uint32_t i = 0; i < 3000 && !HasFatalFailure(); i++) edit(loaded, saved, i % 2 == 0);
    expect_same(loaded, saved, "loaded and edited");
    chunk_destroy(loaded);
}

// A wake given a place taken earlier must do exactly what a fresh search
// would, however the list changed in between: entries added or dropped
// before it, the cell moved between the side list and the page, the page
// copied for a snapshot or folded. Two chunks take the same edits; one wakes
// and clears through kept places and keep-wakes, the other through plain
// reads, wakes and clears.
TEST_F(ChunkLayers, WakesAtKeptPlacesMatchPlainWakesThroughAnyEdits) {
    chunk_t *plain = chunk_create(0, 0, 0);
    ASSERT_NE(plain, nullptr);
    uint64_t seed = 4242;
    auto next = [&seed](uint32_t below) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return (uint32_t)(seed >> 33) % below;
    };
    auto pick = [&]() { return next(4) ? 3 * 4096 + next(3 * 4096) : next(CHUNK_CELL_MAX + 1); };
    // Compares floats by their bits, so that 0 and -0 count as different and a NaN could be
    // compared at all.
    auto bits = [](float f) {
        uint32_t u;
        memcpy(&u, &f, sizeof u);
        return u;
    };
    auto same = [&](const chunk_dynamics_t &a, const chunk_dynamics_t &b) {
        return a.cell == b.cell && bits(a.delta) == bits(b.delta) && bits(a.kept) == bits(b.kept) &&
               a.latent == b.latent && a.tiers == b.tiers && a.heat_in == b.heat_in;
    };
    auto expect_twins = [&](const char *when) {
        ASSERT_EQ(chunk_dynamics_count(chunk), chunk_dynamics_count(plain)) << when;
        chunk_dynamics_t a, b;
        for (uint32_t n = 0; chunk_dynamics_at(plain, n, &b); n++) {
            ASSERT_TRUE(chunk_dynamics_at(chunk, n, &a)) << when;
            ASSERT_TRUE(same(a, b)) << when << " at " << n << " cell " << a.cell << " want " << b.cell;
        }
        EXPECT_EQ(tier_counts(), std::vector<uint32_t>({chunk_dynamics_tier_count(plain, 1),
                                                        chunk_dynamics_tier_count(plain, 2),
                                                        chunk_dynamics_tier_count(plain, 4),
                                                        chunk_dynamics_tier_count(plain, 8)}))
            << when;
        // Every write counts once, whichever way it found its entry.
        EXPECT_EQ(chunk_changes_get(chunk), chunk_changes_get(plain)) << when;
    };
    // Each snapshot with the list it showed when taken: wakes after it must
    // copy the page, not write into it.
    std::vector<std::pair<chunk_snapshot_t *, std::vector<chunk_dynamics_t>>> held;
    // Copies the entries out by position, because a later edit of the chunk would change what a
    // repeated walk shows.
    auto list_of = [](const chunk_t *c) {
        std::vector<chunk_dynamics_t> list;
        chunk_dynamics_t d;
        for (uint32_t n = 0; chunk_dynamics_at(c, n, &d); n++) list.push_back(d);
        return list;
    };
    // An edit of both chunks that may move, copy or fold entries.
    auto edit = [&](bool grow) {
        uint32_t cell = pick();
        // While shrinking, two edits in three take a cell that is listed. A random cell would
        // mostly miss as the list gets short.
        if (!grow && next(3)) {
            chunk_dynamics_t d;
            uint32_t n = chunk_dynamics_count(plain);
            if (n && chunk_dynamics_at(plain, next(n), &d)) cell = d.cell;
        }
        switch (next(grow ? 7 : 9)) {
        case 0:
        case 1:
        case 2: {
            float delta = (float)next(100), kept = (float)next(7);
            uint8_t tiers = (uint8_t)next(16);
            ASSERT_EQ(chunk_dynamics_wake(chunk, cell, delta, kept, tiers),
                      chunk_dynamics_wake(plain, cell, delta, kept, tiers));
            break;
        }
        case 3:
            ASSERT_EQ(chunk_dynamics_set_latent(chunk, cell, 1.5f), chunk_dynamics_set_latent(plain, cell, 1.5f));
            break;
        case 4:
            // Publishing and folding are done to one chunk alone. They change how its list is
            // stored and not what it holds, so the plain chunk needs neither and must still
            // compare equal.
            if (next(8) == 0) {
                // A published page: the next write copies it.
                ASSERT_TRUE(chunk_snapshot_publish(chunk));
                held.push_back({chunk_snapshot_acquire(chunk), list_of(chunk)});
            } else if (next(4) == 0) {
                ASSERT_TRUE(ck_dynamics_fold(chunk));
            }
            ASSERT_EQ(chunk_dynamics_heat_in_set(chunk, cell, 1), chunk_dynamics_heat_in_set(plain, cell, 1));
            break;
        case 5: {
            uint8_t tiers = (uint8_t)(1 + next(15));
            chunk_dynamics_tier_clear(chunk, cell, tiers);
            chunk_dynamics_tier_clear(plain, cell, tiers);
            break;
        }
        case 6:
            if (next(30) == 0) {
                // One mask serves both chunks. Drawing it twice would use up different random
                // numbers and give two different edits.
                std::vector<uint64_t> mask(CHUNK_MASK_WORDS, 0);
                for (uint32_t k = cell, end = cell + 1 + next(200); k < end && k <= CHUNK_CELL_MAX; k += 1 + next(3))
                    mask[k >> 6] |= 1ull << (k & 63);
                // Shrinking, the mask clears instead.
                ASSERT_TRUE(grow ? chunk_dynamics_wake_mask(chunk, mask.data(), 4)
                                 : chunk_dynamics_tier_clear_mask(chunk, mask.data(), CHUNK_TIER_ALL));
                ASSERT_TRUE(grow ? chunk_dynamics_wake_mask(plain, mask.data(), 4)
                                 : chunk_dynamics_tier_clear_mask(plain, mask.data(), CHUNK_TIER_ALL));
            }
            break;
        default:
            chunk_dynamics_clear(chunk, cell);
            chunk_dynamics_clear(plain, cell);
        }
    };
    const struct {
        bool grow;
        uint32_t until;
    } phases[] = {{true, 2500}, {false, 30}, {true, 1200}};
    for (const auto &phase : phases) {
        for (uint32_t i = 0; phase.grow ? chunk_dynamics_count(plain) < phase.until
                                        : chunk_dynamics_count(plain) > phase.until;
             i++) {
            // A cell listed about half the time while growing, mostly while shrinking.
            uint32_t cell = pick();
            chunk_dynamics_t d, want;
            uint32_t count = chunk_dynamics_count(plain);
            if (count && (phase.grow ? next(2) : next(8)) && chunk_dynamics_at(plain, next(count), &d)) cell = d.cell;
            uint32_t place = 0;
            // The place is kept for use further down. For a cell that isn't listed the find must
            // set it to CHUNK_DYN_NOWHERE, replacing the 0 it starts with.
            const bool found = chunk_dynamics_find(chunk, cell, &d, &place);
            const bool had = chunk_dynamics_get(plain, cell, &want);
            ASSERT_EQ(found, had) << "cell " << cell;
            if (found) {
                ASSERT_TRUE(same(d, want)) << "cell " << cell;
            } else {
                ASSERT_EQ(place, CHUNK_DYN_NOWHERE) << "cell " << cell;
            }
            // Up to three edits run between taking the place and using it, so the place may by
            // then belong to another cell or to none.
            for (uint32_t k = next(4); k > 0; k--) {
                edit(phase.grow);
                if (HasFatalFailure()) return;
            }
            if (next(2)) {
                // Found again from the old place, as a step's closing wake does.
                const bool again = chunk_dynamics_find_at(chunk, cell, &d, &place);
                ASSERT_EQ(again, chunk_dynamics_get(plain, cell, &want)) << "cell " << cell;
                if (again) {
                    ASSERT_TRUE(same(d, want)) << "cell " << cell;
                }
            }
            float delta = (float)next(50), kept = (float)next(5);
            uint8_t tiers = (uint8_t)next(16);
            const uint32_t how = next(4);
            if (how == 0) {
                // The | 1 keeps the mask from being 0. The place may be out of date here, and the
                // clear must still reach the right cell or do nothing.
                chunk_dynamics_tier_clear_at(chunk, cell, place, (uint8_t)(tiers | 1));
                chunk_dynamics_tier_clear(plain, cell, (uint8_t)(tiers | 1));
            } else if (how < 3) {
                ASSERT_EQ(chunk_dynamics_wake_at(chunk, cell, place, delta, kept, tiers),
                          chunk_dynamics_wake(plain, cell, delta, kept, tiers));
            } else {
                uint8_t keep = (uint8_t)next(4);
                chunk_dynamics_t now{};
                // Read before either chunk is woken, because the plain wake below overwrites the
                // values that have to be carried over.
                const bool has = chunk_dynamics_get(plain, cell, &now);
                // A keep-wake stands for a read followed by a plain wake: a field named in keep
                // retains the entry's value, and a cell without an entry gets the value passed in.
                // With delta 5 listed and 9 passed, keeping delta stores 5.
                ASSERT_EQ(chunk_dynamics_wake_keep(chunk, cell, delta, kept, tiers, keep),
                          chunk_dynamics_wake(plain, cell, has && (keep & CHUNK_KEEP_DELTA) ? now.delta : delta,
                                              has && (keep & CHUNK_KEEP_KEPT) ? now.kept : kept, tiers));
            }
            if (i % 500 == 0) {
                expect_twins("between edits");
                if (HasFatalFailure()) return;
            }
        }
        expect_twins("after a phase");
        if (HasFatalFailure()) return;
        expect_counts_consistent();
    }
    // A place past either list is searched; a cell past the last is refused as before.
    EXPECT_TRUE(chunk_dynamics_wake_at(chunk, 5, CK_DYN_ASIDE | 0x7fffffffu, 1.0f, 0.0f, 1));
    EXPECT_TRUE(chunk_dynamics_wake_at(plain, 5, 0x3ffffu, 1.0f, 0.0f, 1));
    EXPECT_FALSE(chunk_dynamics_wake_at(chunk, CHUNK_CELL_MAX + 1, 0, 1.0f, 0.0f, 1));
    EXPECT_FALSE(chunk_dynamics_wake_keep(chunk, CHUNK_CELL_MAX + 1, 1.0f, 0.0f, 1, CHUNK_KEEP_KEPT));
    expect_twins("at the end");
    // Publishing depends on the random draws. This makes sure several snapshots were really taken,
    // so that the loop below checks something.
    ASSERT_GT(held.size(), 3u);
    for (auto &[snapshot, want] : held) {
        const std::vector<chunk_dynamics_t> seen = list_of(chunk_snapshot_chunk_get(snapshot));
        EXPECT_EQ(seen.size(), want.size());
        for (size_t n = 0; n < seen.size() && n < want.size(); n++) {
            // Bookkeeping alone never republishes, so heat_in may lag.
            want[n].heat_in = seen[n].heat_in;
            EXPECT_TRUE(same(seen[n], want[n])) << "snapshot at " << n << " cell " << seen[n].cell;
        }
        chunk_snapshot_release(snapshot);
    }
    chunk_destroy(plain);
}

// Entries leaving the middle of a long list: every read by cell, by place
// and by position, the counts, a wake of the same cell, a publish and a save
// see the list as if each had gone at once.
TEST_F(ChunkLayers, EntriesLeavingTheMiddleOfALongListAreGoneForEveryReader) {
    // Cells 7, 10, 13 and so on up to 3604, each carrying heat, gas and latent heat of 5. An entry
    // that comes back with leftovers from its former self can be told apart.
    std::map<uint32_t, chunk_dynamics_t> model;
    for (uint32_t k = 0; k < 1200; k++) {
        const uint32_t cell = 7 + 3 * k;
        ASSERT_TRUE(chunk_dynamics_wake(chunk, cell, 1.0f, 2.0f, CHUNK_TIER_HEAT | CHUNK_TIER_GAS));
        ASSERT_TRUE(chunk_dynamics_set_latent(chunk, cell, 5.0f));
        chunk_dynamics_t e{};
        ASSERT_TRUE(chunk_dynamics_get(chunk, cell, &e));
        model[cell] = e;
    }
    // Folds first, so that the removals below start from a list with nothing waiting beside it.
    ASSERT_TRUE(ck_dynamics_fold(chunk));
    auto expect_model = [&](const chunk_t *c, const char *when) {
        ASSERT_EQ(chunk_dynamics_count(c), model.size()) << when;
        uint32_t n = 0;
        for (const auto &[cell, want] : model) {
            chunk_dynamics_t d{};
            ASSERT_TRUE(chunk_dynamics_at(c, n++, &d)) << when;
            ASSERT_EQ(d.cell, cell) << when;
            EXPECT_EQ(d.tiers, want.tiers) << when << " cell " << cell;
            EXPECT_EQ(d.latent, want.latent) << when << " cell " << cell;
        }
        EXPECT_FALSE(chunk_dynamics_at(c, n, nullptr)) << when;
    };
    // Entries 600 and 1195 of 1200, at cells 607 and 3592: one far from both ends and one close to
    // the end.
    const uint32_t middle = 7 + 3 * 600, near_end = 7 + 3 * 1195;
    struct {
        const char *how;
        uint32_t cell;
    } leaving[] = {{"tier clear", middle}, {"tier clear at its place", middle + 3}, {"clear", middle + 6},
                   {"tier clear", near_end}, {"clear", middle + 9}};
    for (const auto &c : leaving) {
        uint32_t place = CHUNK_DYN_NOWHERE;
        ASSERT_TRUE(chunk_dynamics_find(chunk, c.cell, nullptr, &place)) << c.how;
        if (std::string(c.how) == "clear") {
            chunk_dynamics_clear(chunk, c.cell);
        } else if (std::string(c.how) == "tier clear") {
            chunk_dynamics_tier_clear(chunk, c.cell, CHUNK_TIER_ALL);
        } else {
            // The first call takes one of the two tiers and leaves the entry in place, so the same
            // place serves the second, which takes the last tier and with it the entry.
            chunk_dynamics_tier_clear_at(chunk, c.cell, place, CHUNK_TIER_HEAT);
            chunk_dynamics_tier_clear_at(chunk, c.cell, place, CHUNK_TIER_GAS);
        }
        model.erase(c.cell);
        // Gone for reads by cell and by a place kept from before.
        uint32_t kept = place;
        EXPECT_FALSE(chunk_dynamics_get(chunk, c.cell, nullptr)) << c.how;
        EXPECT_FALSE(chunk_dynamics_find_at(chunk, c.cell, nullptr, &kept)) << c.how;
        EXPECT_EQ(kept, CHUNK_DYN_NOWHERE) << c.how;
        EXPECT_FALSE(chunk_dynamics_set_latent(chunk, c.cell, 1.0f)) << c.how;
        EXPECT_FALSE(chunk_dynamics_heat_in_set(chunk, c.cell, 1)) << c.how;
        chunk_dynamics_tier_clear_at(chunk, c.cell, place, CHUNK_TIER_HEAT); // nothing left to clear
        EXPECT_EQ(chunk_dynamics_count(chunk), model.size()) << c.how;
        // All entries still listed carry heat, so the tier count has to equal the list's length. A
        // removed entry that was still counted would show here.
        EXPECT_EQ(chunk_dynamics_tier_count(chunk, CHUNK_TIER_HEAT), model.size()) << c.how;
    }
    // A wake brings a fresh entry back, whichever way it finds the cell.
    ASSERT_TRUE(chunk_dynamics_wake(chunk, middle, 4.0f, 0.5f, CHUNK_TIER_MOTION));
    // Place 0 doesn't belong to this cell, since the list starts at cell 7. The wake has to look
    // the cell up itself.
    ASSERT_TRUE(chunk_dynamics_wake_at(chunk, middle + 3, 0, 4.0f, 0.5f, CHUNK_TIER_MOTION));
    // The entry is gone, so there is no delta to keep, and the 4.0 passed in must be stored rather
    // than the 1.0 the old entry had.
    ASSERT_TRUE(chunk_dynamics_wake_keep(chunk, middle + 6, 4.0f, 0.5f, CHUNK_TIER_MOTION, CHUNK_KEEP_DELTA));
    for (uint32_t cell : {middle, middle + 3, middle + 6}) {
        chunk_dynamics_t e{};
        ASSERT_TRUE(chunk_dynamics_get(chunk, cell, &e));
        EXPECT_EQ(e.tiers, CHUNK_TIER_MOTION);
        EXPECT_EQ(e.delta, 4.0f);
        EXPECT_EQ(e.kept, 0.5f);
        EXPECT_EQ(e.latent, 0.0f) << "the entry before it leaves nothing behind";
        model[cell] = e;
    }
    EXPECT_EQ(chunk_dynamics_count(chunk), model.size());
    EXPECT_EQ(chunk_dynamics_tier_count(chunk, CHUNK_TIER_MOTION), 3u);
    // The three entries woken again carry motion alone and are missing from the heat count.
    EXPECT_EQ(chunk_dynamics_tier_count(chunk, CHUNK_TIER_HEAT), model.size() - 3);
    // One more leaves, then a publish and a save see the list without it.
    chunk_dynamics_clear(chunk, middle + 12);
    model.erase(middle + 12);
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    chunk_snapshot_t *snapshot = chunk_snapshot_acquire(chunk);
    expect_model(chunk_snapshot_chunk_get(snapshot), "snapshot");
    chunk_snapshot_release(snapshot);
    chunk_dynamics_clear(chunk, middle + 15);
    model.erase(middle + 15);
    chunk_t *copy = saved_copy();
    ASSERT_NE(copy, nullptr);
    expect_model(copy, "saved");
    chunk_destroy(copy);
    expect_model(chunk, "live");
    expect_counts_consistent();
}

// A list of pairs to set, whether the set succeeds, and the record expected afterwards. stored is
// also empty for the failing cases, because each runs on a cell that had no record.
struct gas_case_t {
    const char *name;
    std::vector<cell_gas_species_t> pairs;
    bool ok;
    std::vector<cell_gas_species_t> stored; // empty: no record
};

TEST_F(ChunkLayers, GasRecordsAreNormalised) {
    // Pairs of the same block are added up, and the sum stops at 0xfff0: 40000 + 30000 = 70000
    // becomes 65520. A lone pair isn't capped, so 65535 stays. Pairs with block 0 or amount 0 are
    // dropped. The limit of four counts different species, so five pairs with a repeat still fit.
    const gas_case_t cases[] = {
        {"merged and sorted", {{5, 10}, {5, 20}, {3, 1}}, true, {{3, 1}, {5, 30}}},
        {"saturates", {{5, 40000}, {5, 30000}}, true, {{5, 0xfff0}}},
        {"a lone pair is kept as given", {{5, 65535}}, true, {{5, 65535}}},
        {"zeros skipped", {{0, 10}, {4, 0}, {6, 2}}, true, {{6, 2}}},
        {"four species and a repeat", {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {2, 5}}, true, {{1, 1}, {2, 6}, {3, 1}, {4, 1}}},
        {"fifth species fails", {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}, false, {}},
        {"rising pairs as they stand", {{1, 7}, {2, 1}, {3, 9}, {4, 2}}, true, {{1, 7}, {2, 1}, {3, 9}, {4, 2}}},
        {"a repeat after rising pairs", {{1, 1}, {2, 1}, {2, 1}}, true, {{1, 1}, {2, 2}}},
        {"a zero amount among rising pairs", {{2, 5}, {4, 0}, {6, 1}}, true, {{2, 5}, {6, 1}}},
        {"falling after rising pairs", {{2, 1}, {4, 1}, {3, 1}}, true, {{2, 1}, {3, 1}, {4, 1}}},
        {"rising past four", {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}}, false, {}},
    };
    uint32_t cell = 0;
    for (const gas_case_t &c : cases) {
        // Each case gets its own cell, so a record left by one can't pass for the result of the
        // next.
        cell++;
        EXPECT_EQ(chunk_gas_set(chunk, cell, c.pairs.data(), (uint32_t)c.pairs.size()), c.ok) << c.name;
        cell_gas_t record;
        bool has = chunk_gas_get(chunk, cell, &record);
        ASSERT_EQ(has, !c.stored.empty()) << c.name;
        if (!has) continue;
        ASSERT_EQ(record.count, c.stored.size()) << c.name;
        for (size_t i = 0; i < c.stored.size(); i++) {
            EXPECT_EQ(record.species[i].block, c.stored[i].block) << c.name;
            EXPECT_EQ(record.species[i].amount, c.stored[i].amount) << c.name;
        }
        // Pairs past the count read as none, whichever way the record was made.
        for (size_t i = c.stored.size(); i < CHUNK_GAS_SPECIES_MAX; i++) {
            EXPECT_EQ(record.species[i].block, 0) << c.name;
            EXPECT_EQ(record.species[i].amount, 0) << c.name;
        }
    }
}

TEST_F(ChunkLayers, GasSetKeepsRecordOnFailureAndVacuumRules) {
    cell_gas_species_t one = {content.ids.air, 16};
    ASSERT_TRUE(chunk_gas_set(chunk, 50, &one, 1));
    cell_gas_species_t five[5] = {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}};
    uint32_t changes = chunk_changes_get(chunk);
    // A fifth species fails the whole set. The record from before stays, amount 16 included, and
    // the change counter doesn't move.
    EXPECT_FALSE(chunk_gas_set(chunk, 50, five, 5));
    EXPECT_EQ(chunk_changes_get(chunk), changes);
    cell_gas_t record;
    ASSERT_TRUE(chunk_gas_get(chunk, 50, &record));
    EXPECT_EQ(record.species[0].amount, 16);
    EXPECT_TRUE(chunk_gas_set(chunk, 50, &one, 1)); // same content: no change
    EXPECT_EQ(chunk_changes_get(chunk), changes);

    ASSERT_TRUE(chunk_gas_vacuum_set(chunk, 50, true)); // a record stays as it is
    ASSERT_TRUE(chunk_gas_get(chunk, 50, &record));
    EXPECT_EQ(record.count, 1);
    ASSERT_TRUE(chunk_gas_vacuum_set(chunk, 51, true));
    ASSERT_TRUE(chunk_gas_get(chunk, 51, &record));
    // A vacuum is a record with a count of 0. That differs from a cell without a record, for which
    // the get returns false.
    EXPECT_EQ(record.count, 0);
    ASSERT_TRUE(chunk_gas_vacuum_set(chunk, 50, false)); // not a vacuum: unchanged
    EXPECT_TRUE(chunk_gas_get(chunk, 50, &record));
    ASSERT_TRUE(chunk_gas_set(chunk, 51, nullptr, 0)); // no species removes a vacuum
    EXPECT_FALSE(chunk_gas_get(chunk, 51, &record));
    ASSERT_TRUE(chunk_gas_vacuum_set(chunk, 52, true));
    ASSERT_TRUE(chunk_gas_vacuum_set(chunk, 52, false));
    // Only cell 50 still has a record: the vacuums at 51 and 52 were both removed, one by an empty
    // set and one by lifting it.
    EXPECT_EQ(chunk_gas_count(chunk), 1u);
    EXPECT_FALSE(chunk_gas_set(chunk, CHUNK_CELL_MAX + 1, &one, 1));
}

TEST_F(ChunkLayers, CrackedStatusDrivesIntegrity) {
    uint64_t stone = block_word_make(content.ids.stone, 0, 0, 0, 256);
    uint32_t cell = chunk_cell_index(4, 5, 6);
    ASSERT_TRUE(chunk_block_set(chunk, 4, 5, 6, stone));
    status_list_t list = {};
    ASSERT_TRUE(status_list_set(&list, {content.ids.cracked, 0, 100.0f}));
    ASSERT_TRUE(chunk_status_set(chunk, cell, &list));
    // Setting a status also writes the block word: cracked at 100 shows as the full 255 in its
    // integrity, and removing the status brings it back to 0.
    EXPECT_EQ(block_word_integrity(chunk_block_get(chunk, 4, 5, 6)), 255);
    status_list_t back;
    ASSERT_TRUE(chunk_status_get(chunk, cell, &back));
    EXPECT_TRUE(status_list_equal(&back, &list));
    ASSERT_TRUE(chunk_status_set(chunk, cell, nullptr));
    EXPECT_EQ(block_word_integrity(chunk_block_get(chunk, 4, 5, 6)), 0);
    EXPECT_FALSE(chunk_status_get(chunk, cell, &back));
    // A get that finds no status still clears the list it was given, so a caller doesn't go on
    // with the old one.
    EXPECT_EQ(back.count, 0);
    EXPECT_EQ(chunk_status_count(chunk), 0u);
}

TEST_F(ChunkLayers, FrozenCountFollowsTheStatus) {
    status_list_t frozen = {};
    ASSERT_TRUE(status_list_set(&frozen, {content.ids.frozen, 0, 1.0f}));
    ASSERT_TRUE(chunk_status_set(chunk, 1, &frozen));
    ASSERT_TRUE(chunk_status_set(chunk, 2, &frozen));
    EXPECT_EQ(chunk_frozen_count(chunk), 2u);
    status_list_t wet = {};
    ASSERT_TRUE(status_list_set(&wet, {content.ids.wet, 0, 0.5f}));
    ASSERT_TRUE(chunk_status_set(chunk, 1, &wet)); // frozen replaced by wet
    EXPECT_EQ(chunk_frozen_count(chunk), 1u);
    uint32_t changes = chunk_changes_get(chunk);
    // Setting an equal list and removing a status that isn't there both succeed without counting
    // as a change.
    ASSERT_TRUE(chunk_status_set(chunk, 1, &wet)); // equal list: nothing
    ASSERT_TRUE(chunk_status_set(chunk, 9, nullptr));
    EXPECT_EQ(chunk_changes_get(chunk), changes);
    EXPECT_EQ(chunk_status_count(chunk), 2u);
}

TEST_F(ChunkLayers, StrataGetLeavesOutputWithoutStrata) {
    chunk_strata_t out;
    // Marker values that a get without strata must leave alone. Callers can rely on their own
    // defaults, but have to check the result before they use the output.
    out.cell = 12345;
    out.count = 9;
    EXPECT_FALSE(chunk_strata_get(chunk, 0, &out));
    EXPECT_FALSE(chunk_strata_get(chunk, CHUNK_CELL_MAX + 1, &out));
    EXPECT_EQ(out.cell, 12345u);
    EXPECT_EQ(out.count, 9);
    // Seventeen runs with tops 1 to 17 are more than a column keeps. The set succeeds and cuts the
    // list at CHUNK_STRATA_MAX. Index 14 has top 15, so the first runs are the ones that stay.
    chunk_stratum_t runs[17];
    for (int i = 0; i < 17; i++) runs[i] = {content.ids.sand, (uint16_t)(i + 1), 0};
    ASSERT_TRUE(chunk_strata_set(chunk, 0, runs, 17));
    ASSERT_TRUE(chunk_strata_get(chunk, 0, &out));
    EXPECT_EQ(out.count, CHUNK_STRATA_MAX);
    EXPECT_EQ(out.runs[14].top, 15);
    ASSERT_TRUE(chunk_strata_set(chunk, 0, nullptr, 0));
    EXPECT_FALSE(chunk_strata_get(chunk, 0, &out));
}

TEST_F(ChunkLayers, FieldPageEditAndClear) {
    EXPECT_EQ(chunk_field_get(chunk), nullptr);
    // The first edit creates the page, where the get just before returned null.
    chunk_field_page_t *page = chunk_field_edit(chunk);
    ASSERT_NE(page, nullptr);
    page->active_mask = 1;
    page->bricks[0].energy_air = 5000.0f;
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    chunk_snapshot_t *snapshot = chunk_snapshot_acquire(chunk);
    // The page has to be fetched again after a publish, because the old one now belongs to the
    // snapshot too. Writing through the earlier pointer would change the 5000 that the snapshot
    // must keep.
    page = chunk_field_edit(chunk);
    ASSERT_NE(page, nullptr);
    page->bricks[0].energy_air = 1.0f;
    EXPECT_EQ(chunk_field_get(chunk_snapshot_chunk_get(snapshot))->bricks[0].energy_air, 5000.0f);
    uint32_t changes = chunk_changes_get(chunk);
    chunk_field_clear(chunk);
    EXPECT_EQ(chunk_field_get(chunk), nullptr);
    EXPECT_EQ(chunk_changes_get(chunk), changes + 1);
    chunk_snapshot_release(snapshot);
}

TEST_F(ChunkLayers, LightHints) {
    EXPECT_FALSE(chunk_has_luminous_block(chunk));
    EXPECT_FALSE(chunk_has_emitter_hint(chunk));
    ASSERT_TRUE(chunk_dynamics_wake(chunk, 1, 0, 0, 2));
    // A cell awake in tier 2 is enough for the emitter hint, without any luminous block. This part
    // of the hint goes away with the entry, unlike the lamp's below.
    EXPECT_TRUE(chunk_has_emitter_hint(chunk));
    EXPECT_FALSE(chunk_has_luminous_block(chunk));
    chunk_dynamics_clear(chunk, 1);
    EXPECT_FALSE(chunk_has_emitter_hint(chunk));
    // A lamp once placed keeps answering, even after the cell changed again.
    ASSERT_TRUE(chunk_block_set(chunk, 0, 0, 0, block_word_make(content.ids.lamp, 0, 0, 0, 256)));
    ASSERT_TRUE(chunk_block_set(chunk, 0, 0, 0, 0));
    EXPECT_TRUE(chunk_has_luminous_block(chunk));
    EXPECT_TRUE(chunk_has_emitter_hint(chunk));
}

TEST_F(ChunkLayers, LuminousStratumCounts) {
    // The lamp exists here only as a stratum. No block is set, so the hint has to come from the
    // strata.
    chunk_stratum_t run = {content.ids.lamp, 256, 0};
    ASSERT_TRUE(chunk_strata_set(chunk, 0, &run, 1));
    EXPECT_TRUE(chunk_has_luminous_block(chunk));
}

} // namespace

namespace {

// Cell index 0x40000 is one past the chunk: every operation that takes an
// index refuses it rather than reach cell 0, which here holds something of
// every layer.
TEST_F(ChunkLayers, IndexPastTheChunkIsRefusedEverywhere) {
    // Masked to the chunk's index range this would become cell 0, so the checks below look at cell
    // 0 for traces of a call that got through.
    const uint32_t past = CHUNK_CELL_MAX + 1;
    ASSERT_TRUE(chunk_block_set(chunk, 0, 0, 0, block_word_make(content.ids.stone, 0, 0, 0, 0)));
    ASSERT_TRUE(chunk_dynamics_wake(chunk, 0, 1.0f, 2.0f, 1));
    cell_gas_species_t gas = {content.ids.air, 16};
    ASSERT_TRUE(chunk_gas_set(chunk, 0, &gas, 1));
    status_list_t list = {};
    ASSERT_TRUE(status_list_set(&list, {content.ids.cracked, 0, 50.0f}));
    ASSERT_TRUE(chunk_status_set(chunk, 0, &list));
    chunk_stratum_t run = {content.ids.sand, 256, 0};
    const uint32_t changes = chunk_changes_get(chunk), revision = chunk_revision_get(chunk);
    const uint64_t word = chunk_block_get(chunk, 0, 0, 0);
    // Empties the set of dirty bricks left by the setup above, so that the take after the refused
    // calls reports theirs alone.
    chunk_dirty_bricks_take(chunk);

    chunk_dynamics_t d;
    cell_gas_t g;
    status_list_t s;
    chunk_strata_t strata;
    // The calls run while this table is built, one after another. The first two would give a
    // nonzero value if they reached cell 0, which holds stone with a crack.
    const struct {
        const char *op;
        bool result;
    } cases[] = {
        {"palette index", chunk_cell_palette_index(chunk, past) != 0},
        {"integrity", ck_cell_integrity(chunk, past) != 0},
        {"dynamics wake", chunk_dynamics_wake(chunk, past, 5.0f, 5.0f, 2)},
        {"dynamics set", chunk_dynamics_set(chunk, past, 5.0f, 5.0f)},
        {"dynamics get", chunk_dynamics_get(chunk, past, &d)},
        {"latent", chunk_dynamics_set_latent(chunk, past, 9.0f)},
        {"glow sent", chunk_dynamics_glow_sent_set(chunk, past, 2)},
        {"fall", chunk_dynamics_fall_set(chunk, past, 3, 1, 1)},
        {"heat in", chunk_dynamics_heat_in_set(chunk, past, 1)},
        {"strata get", chunk_strata_get(chunk, past, &strata)},
        {"strata set", chunk_strata_set(chunk, past, &run, 1)},
        {"gas get", chunk_gas_get(chunk, past, &g)},
        {"gas set", chunk_gas_set(chunk, past, &gas, 1)},
        {"vacuum", chunk_gas_vacuum_set(chunk, past, true)},
        {"status get", chunk_status_get(chunk, past, &s)},
        {"status set", chunk_status_set(chunk, past, &list)},
    };
    for (const auto &c : cases) EXPECT_FALSE(c.result) << c.op;
    // Nothing is returned by these three, so the unchanged counters, dirty bricks and entries
    // below are what shows they did nothing.
    chunk_dynamics_tier_clear(chunk, past, 1);
    chunk_dynamics_clear(chunk, past);
    chunk_touch(chunk, past);

    EXPECT_EQ(chunk_changes_get(chunk), changes);
    EXPECT_EQ(chunk_revision_get(chunk), revision);
    EXPECT_EQ(chunk_dirty_bricks_take(chunk), 0u);
    EXPECT_EQ(chunk_block_get(chunk, 0, 0, 0), word);
    EXPECT_EQ(chunk_dynamics_count(chunk), 1u);
    ASSERT_TRUE(chunk_dynamics_get(chunk, 0, &d));
    // The refused wake and set passed 5 for both values, so a kept of 2 means neither reached this
    // entry.
    EXPECT_EQ(d.kept, 2.0f);
    EXPECT_EQ(chunk_gas_count(chunk), 1u);
    EXPECT_EQ(chunk_status_count(chunk), 1u);
    // Cell 0 was given no strata, so a strata set that had wrapped around would be found here.
    EXPECT_FALSE(chunk_strata_get(chunk, 0, &strata));
}

} // namespace
