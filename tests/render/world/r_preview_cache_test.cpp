// Preview tables without a device: the render budget of 2 pictures per 8 ms
// window, rows made per id on first request and kept across growth, variant
// folding, the limits on ids and rows, and the size check that makes the
// caller reset.
#include <gtest/gtest.h>

#include <vector>

#include "render/world/r_preview_cache.h"

TEST(PreviewBudget, TwoRendersPerEightMilliseconds)
{
    r_preview_budget_t b = {};
    struct {
        uint64_t now;
        bool granted;
    } steps[] = {
        {1000, true}, {1000, true}, {1000, false}, {1007, false}, // ten asked in one frame: two
        {1008, true}, {1009, true}, {1015, false},                // a new window at 1008
        {1016, true}, {2000, true}, {2000, true}, {2001, false},
        {5, true}, // a clock that went back starts a new window
    };
    for (const auto &s : steps)
        EXPECT_EQ(r_preview_budget_take(&b, s.now), s.granted) << s.now;
}

TEST(PreviewCache, RowsAreMadeOnFirstRequestAndSurviveGrowth)
{
    r_preview_cache_t c = {};
    EXPECT_TRUE(r_preview_cache_fits(&c, 500, 4));
    r_preview_slot_t *first = r_preview_cache_slot(&c, 500, 4, 42, 2);
    ASSERT_NE(first, nullptr);
    first->ready = 1;
    first->texture = (void *)0x42;
    EXPECT_EQ(c.rows_used, 1u);
    EXPECT_EQ(c.row_capacity, 16u);
    // Forty more ids grow the table twice; the first picture stays.
    for (uint32_t id = 100; id < 140; id++)
        ASSERT_NE(r_preview_cache_slot(&c, 500, 4, id, id % 4), nullptr);
    EXPECT_EQ(c.rows_used, 41u);
    EXPECT_EQ(c.row_capacity, 64u);
    r_preview_slot_t *again = r_preview_cache_slot(&c, 500, 4, 42, 2);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->texture, (void *)0x42);
    EXPECT_EQ(c.rows_used, 41u);
    // Variants are separate pictures; one past the count folds to 0.
    EXPECT_NE(r_preview_cache_slot(&c, 500, 4, 42, 1), again);
    EXPECT_EQ(r_preview_cache_slot(&c, 500, 4, 42, 9), r_preview_cache_slot(&c, 500, 4, 42, 0));
    // Ids past the table have no picture.
    EXPECT_EQ(r_preview_cache_slot(&c, 500, 4, 500, 0), nullptr);
    // Another table size or variant count does not fit: the caller resets.
    EXPECT_TRUE(r_preview_cache_fits(&c, 500, 4));
    EXPECT_FALSE(r_preview_cache_fits(&c, 501, 4));
    EXPECT_FALSE(r_preview_cache_fits(&c, 500, 3));
    c.generation = 7;
    r_preview_cache_free(&c);
    EXPECT_EQ(c.slots, nullptr);
    EXPECT_EQ(c.generation, 0u);
    EXPECT_TRUE(r_preview_cache_fits(&c, 501, 3));
}

TEST(PreviewCache, NoRowPastTheLast)
{
    r_preview_cache_t c = {};
    const uint32_t ids = R_PREVIEW_ROWS_MAX + 10;
    for (uint32_t id = 0; id < R_PREVIEW_ROWS_MAX; id++)
        ASSERT_NE(r_preview_cache_slot(&c, ids, 1, id, 0), nullptr) << id;
    EXPECT_EQ(c.rows_used, R_PREVIEW_ROWS_MAX);
    EXPECT_EQ(r_preview_cache_slot(&c, ids, 1, R_PREVIEW_ROWS_MAX, 0), nullptr);
    // Ids that have a row still answer.
    EXPECT_NE(r_preview_cache_slot(&c, ids, 1, R_PREVIEW_ROWS_MAX - 1, 0), nullptr);
    r_preview_cache_free(&c);
}
