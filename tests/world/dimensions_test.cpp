// Dimension table: keys by slot, lookups by key, bounds and clearing.
#include "world/dimensions.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/intern.h"

namespace {

class Dimensions : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(intern_init());
        dimension_empty_reset();
    }
    void TearDown() override { dimension_empty_reset(); }
};

TEST_F(Dimensions, KeyIsKeptInterned)
{
    char buffer[64] = "base:world/dimensions/overworld";
    dimension_key_set(5, buffer);
    buffer[0] = 'X'; // the table must not point into the caller's buffer
    EXPECT_STREQ(dimension_key_get(5), "base:world/dimensions/overworld");
    EXPECT_EQ(dimension_key_get(5), intern_get("base:world/dimensions/overworld"));
    EXPECT_EQ(dimension_key_get(4), nullptr);
}

TEST_F(Dimensions, FindGivesFirstSlotHoldingTheKey)
{
    dimension_key_set(7, "base:world/dimensions/nether");
    dimension_key_set(3, "base:world/dimensions/nether");
    uint16_t index = 99;
    ASSERT_TRUE(dimension_index_find("base:world/dimensions/nether", &index));
    EXPECT_EQ(index, 3);
    EXPECT_TRUE(dimension_index_find("base:world/dimensions/nether", nullptr));
}

TEST_F(Dimensions, FindComparesWholeKeys)
{
    dimension_key_set(0, "base:world/dimensions/overworld");
    uint16_t index = 99;
    EXPECT_FALSE(dimension_index_find("base:world/dimensions/over", &index));
    EXPECT_FALSE(dimension_index_find("base:world/dimensions/overworld2", &index));
    EXPECT_FALSE(dimension_index_find("BASE:world/dimensions/overworld", &index));
    EXPECT_FALSE(dimension_index_find(nullptr, &index));
    EXPECT_EQ(index, 99); // untouched on failure
    EXPECT_TRUE(dimension_index_find("base:world/dimensions/overworld", &index));
    EXPECT_EQ(index, 0);
}

TEST_F(Dimensions, EmptyOrNullKeyClearsTheSlot)
{
    dimension_key_set(2, "base:world/dimensions/a");
    dimension_key_set(2, "");
    EXPECT_EQ(dimension_key_get(2), nullptr);
    dimension_key_set(2, "base:world/dimensions/a");
    dimension_key_set(2, nullptr);
    EXPECT_EQ(dimension_key_get(2), nullptr);
    EXPECT_FALSE(dimension_index_find("base:world/dimensions/a", nullptr));
}

TEST_F(Dimensions, IndexOutsideTheTableIsIgnored)
{
    dimension_key_set(63, "base:world/dimensions/last");
    dimension_key_set(64, "base:world/dimensions/beyond");
    dimension_key_set(65535, "base:world/dimensions/beyond");
    EXPECT_STREQ(dimension_key_get(63), "base:world/dimensions/last");
    EXPECT_EQ(dimension_key_get(64), nullptr);
    EXPECT_EQ(dimension_key_get(65535), nullptr);
    EXPECT_FALSE(dimension_index_find("base:world/dimensions/beyond", nullptr));
}

TEST_F(Dimensions, ResetClearsEverySlot)
{
    for (uint16_t i = 0; i < DIMENSION_SLOT_COUNT; i++)
        dimension_key_set(i, ("base:world/dimensions/d" + std::to_string(i)).c_str());
    dimension_empty_reset();
    for (uint16_t i = 0; i < DIMENSION_SLOT_COUNT; i++) EXPECT_EQ(dimension_key_get(i), nullptr) << i;
    EXPECT_FALSE(dimension_index_find("base:world/dimensions/d0", nullptr));
}

} // namespace
