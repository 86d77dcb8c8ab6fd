// Ambient heat field readings: pool offsets on the ambient temperature, the
// air or matter kind of a cell, brick lookups, and inputs that must not leak
// into readings (inactive bricks, non-finite values, missing store).
#include "physics/phys_field.h"

#include <gtest/gtest.h>

#include <cmath>

#include "physics/phys_runs.h"
#include "world/chunk_cells.h"
#include "world/chunk_layers.h"
#include "tests/support/world_content_fixture.h"

namespace {

// Checks what the ambient heat field reports for a cell: its offset, its pool and the brick it
// lies in. The fixture loads two chunks side by side across x 0 and writes bricks directly through
// its brick helper instead of depositing heat, so the expected offset is simply energy over
// capacity times the gain. Readings use the offset stored in the brick, which is why the helper
// refreshes it after setting the pools. The later tests feed in broken numbers and null pointers
// and expect neutral values back.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

class PhysField : public world_content_test_t {
protected:
    chunk_store_t *store = nullptr;
    physics_params_t params{};
    void SetUp() override
    {
        world_content_test_t::SetUp();
        store = chunk_store_create();
        ASSERT_NE(chunk_store_put(store, chunk_create(0, 0, 0)), nullptr);
        // The chunk at x -1 is there for the locator test, which needs loaded cells at negative
        // coordinates.
        ASSERT_NE(chunk_store_put(store, chunk_create(-1, 0, 0)), nullptr);
        physics_params_from_dimension(nullptr, &params);
        params.medium = content.ids.air;
    }
    void TearDown() override
    {
        chunk_store_destroy(store);
        world_content_test_t::TearDown();
    }
    // Activates the brick of a world cell with the given pools.
    chunk_field_brick_t *brick(int32_t x, int32_t y, int32_t z, float energy_air, float cap_air, float energy_matter,
                               float cap_matter)
    {
        phys_field_locator_t at{};
        EXPECT_TRUE(_field_brick_at(store, x, y, z, &at));
        chunk_field_page_t *page = chunk_field_edit(at.chunk);
        EXPECT_NE(page, nullptr);
        // Without this bit the brick's figures would be in the page but the readings would treat
        // the brick as absent.
        page->active_mask |= 1ull << at.brick;
        chunk_field_brick_t *b = &page->bricks[at.brick];
        b->energy_air = energy_air;
        b->cap_air = cap_air;
        b->energy_matter = energy_matter;
        b->cap_matter = cap_matter;
        // Derives the stored offsets from the pools just written. Code that changes an energy or
        // capacity through the returned pointer must refresh again, or readings keep the old
        // offset.
        phys_field_brick_refresh(&params, b);
        return b;
    }
};

TEST_F(PhysField, AirPoolOffsetRaisesTheAmbientOfAirCellsOnly)
{
    chunk_store_block_set(store, 2, 0, 0, phys_empty_state(&params));
    chunk_store_block_set(store, 3, 0, 0, block_word_make(content.ids.stone, 0, 0, 0, 256));
    // The air pool stands at 5000 / 1000 = 5 K and the matter pool at 0 / 500 = 0 K. Cells 2 and 3
    // share this brick, so their different readings come from the pool chosen, not from the place.
    brick(0, 0, 0, 5000.0f, 1000.0f, 0.0f, 500.0f);
    float plain = 0.0f;
    physics_ambient(&params, 2, 0, 0, &plain, nullptr);
    float t = 0.0f, p = 0.0f;
    EXPECT_FLOAT_EQ(physics_ambient_at(store, &params, 2, 0, 0, &t, &p), plain + 5.0f);
    EXPECT_FLOAT_EQ(t, plain + 5.0f);
    EXPECT_FLOAT_EQ(p, params.pressure);
    EXPECT_FLOAT_EQ(physics_field_offset(store, 2, 0, 0), 5.0f);
    // The stone cell reads the matter pool, which is at 0.
    EXPECT_FLOAT_EQ(physics_field_offset(store, 3, 0, 0), 0.0f);
    // Another brick of the same chunk is not active.
    EXPECT_FLOAT_EQ(physics_field_offset(store, 20, 0, 0), 0.0f);
    // Without an output temperature the field is not read.
    EXPECT_FLOAT_EQ(physics_ambient_at(store, &params, 2, 0, 0, nullptr, nullptr), plain);
    // The gain scales the offset.
    params.ambient_field_gain = 2.0f;
    // physics_field_offset takes no params, so the gain has to be worked into the stored offset.
    // The brick is written again for that reason: 5 K x 2 = 10 K.
    brick(0, 0, 0, 5000.0f, 1000.0f, 0.0f, 500.0f);
    EXPECT_FLOAT_EQ(physics_field_offset(store, 2, 0, 0), 10.0f);
    // The capacity is the sum of both pools, 1000 + 500, whatever the kind of the cell asked
    // about, and the gain does not touch it.
    EXPECT_FLOAT_EQ(phys_field_pool_cap(store, 2, 0, 0), 1500.0f);
    EXPECT_FLOAT_EQ(phys_field_pool_cap(store, 20, 0, 0), 0.0f);
}

TEST_F(PhysField, AirKindOfCells)
{
    const uint16_t air = content.ids.air, water = content.ids.water, stone = content.ids.stone;
    struct {
        const char *what;
        uint64_t word;
        uint16_t stratum; // 0: none
        uint8_t stratum_phase;
        bool air;
    } cases[] = {
        {"nothing", 0, 0, 0, true},
        {"the medium", block_word_make(air, 0, 0, 2, 256), 0, 0, true},
        {"steam word with a gas stratum", block_word_make(water, 0, 0, 2, 128), air, 2, true},
        {"stone", block_word_make(stone, 0, 0, 0, 256), 0, 0, false},
        {"water", block_word_make(water, 0, 0, 1, 256), 0, 0, false},
        {"gas under a liquid stratum", block_word_make(air, 0, 0, 2, 128), water, 1, false},
        {"a shaped gas word", block_word_make(air, (uint8_t)content.ids.slab, 0, 2, 256), 0, 0, false},
        {"a modeled block as gas", block_word_make(content.ids.fern, 0, 0, 2, 256), 0, 0, false},
    };
    int32_t x = 0;
    for (const auto &c : cases) {
        // The cases sit in successive cells along x, so a stratum set for one case cannot change
        // the answer for the next.
        chunk_store_block_set(store, x, 1, 0, c.word);
        if (c.stratum) {
            chunk_stratum_t s{c.stratum, 256, c.stratum_phase};
            ASSERT_TRUE(chunk_store_strata_set(store, x, 1, 0, &s, 1));
        }
        const chunk_t *chunk = chunk_store_get(store, 0, 0, 0);
        // The chunk-local test and the store-wide one must agree. World x doubles as local x here
        // because the chunk starts at the origin.
        EXPECT_EQ(_field_air_kind_local(chunk, (uint32_t)x, 1, 0), c.air) << c.what;
        EXPECT_EQ(phys_field_pool_of(store, x, 1, 0), c.air ? PHYS_FIELD_POOL_AIR : PHYS_FIELD_POOL_MATTER)
            << c.what;
        x++;
    }
    // A cell of a chunk that is not loaded counts as air.
    EXPECT_EQ(phys_field_pool_of(store, 0, 100, 0), (uint32_t)PHYS_FIELD_POOL_AIR);
    EXPECT_TRUE(_field_air_kind_local(nullptr, 0, 0, 0));
}

TEST_F(PhysField, BrickLocatorAndReadsOnNegativeCoordinates)
{
    phys_field_locator_t at{};
    // Coordinates round down, not toward zero: x -1 is local cell 63 of chunk -1, hence brick
    // column 63 / 16 = 3, whose first cell is -64 + 48 = -16.
    ASSERT_TRUE(_field_brick_at(store, -1, 17, -0, &at));
    EXPECT_EQ(at.chunk, chunk_store_get(store, -1, 0, 0));
    EXPECT_EQ(at.brick, 3u + 16u); // bx 3, by 1, bz 0
    EXPECT_EQ(at.x, -16);
    EXPECT_EQ(at.y, 16);
    EXPECT_EQ(at.z, 0);
    EXPECT_FALSE(_field_brick_at(store, 0, -1, 0, &at)) << "chunk not loaded";
    EXPECT_FALSE(_field_brick_at(nullptr, 0, 0, 0, &at));

    // Filled with ones so that the zeros below prove the failed read clears the output instead of
    // leaving it alone.
    float out[6] = {1, 1, 1, 1, 1, 1};
    EXPECT_FALSE(physics_field_read(store, -1, 17, 0, out));
    for (float v : out)
        EXPECT_EQ(v, 0.0f);
    brick(-1, 17, 0, 100.0f, 50.0f, 30.0f, 10.0f);
    // Reads from a far corner of the brick set through (-1, 17, 0): it spans x -16..-1, y 16..31
    // and z 0..15, and its cells share one record.
    ASSERT_TRUE(physics_field_read(store, -16, 31, 15, out));
    // The order is energy, capacity, offset, with air before matter in each pair. The offsets are
    // 100 / 50 = 2 and 30 / 10 = 3.
    const float want[6] = {100.0f, 30.0f, 50.0f, 10.0f, 2.0f, 3.0f};
    for (int i = 0; i < 6; i++)
        EXPECT_FLOAT_EQ(out[i], want[i]) << i;
    EXPECT_FALSE(physics_field_read(store, -17, 17, 0, out)) << "the neighbouring brick";
    EXPECT_FALSE(physics_field_read(nullptr, 0, 0, 0, out));
    EXPECT_FALSE(physics_field_read(store, -1, 17, 0, nullptr));
}

TEST_F(PhysField, NonFiniteValuesNeverBecomeOffsets)
{
    const float inf = INFINITY, nan = NAN;
    // Zero and negative capacities give 0 just as non-finite inputs do. In the last case both
    // inputs are finite, but 1e30 / 1e-30 overflows a float, so the quotient has to be checked
    // too.
    const struct {
        float energy, cap, offset;
    } cases[] = {{5000, 1000, 5}, {5000, 0, 0}, {5000, -10, 0}, {nan, 1000, 0}, {inf, 1000, 0}, {1, nan, 0},
                 {1e30f, 1e-30f, 0}};
    for (const auto &c : cases)
        EXPECT_FLOAT_EQ(phys_field_pool_offset(&params, c.energy, c.cap), c.offset) << c.energy << " / " << c.cap;
    EXPECT_FLOAT_EQ(phys_field_pool_offset(nullptr, 5000, 1000), 5.0f) << "gain 1 without params";
    // A damaged stored offset reads as none.
    chunk_field_brick_t *b = brick(0, 0, 0, 0, 1, 0, 1);
    // Written after the refresh, so it bypasses the check made when offsets are computed; the
    // reading itself has to reject it.
    b->offset_air = nan;
    float plain = 0.0f, t = 0.0f;
    physics_ambient(&params, 1, 1, 1, &plain, nullptr);
    physics_ambient_at(store, &params, 1, 1, 1, &t, nullptr);
    EXPECT_FLOAT_EQ(t, plain);
}

TEST_F(PhysField, MissingStoreOrParamsGiveNeutralReadings)
{
    float plain = 0.0f, t = -1.0f, p = -1.0f;
    physics_ambient(&params, 5, 5, 5, &plain, nullptr);
    EXPECT_FLOAT_EQ(physics_ambient_at(nullptr, &params, 5, 5, 5, &t, &p), plain);
    // t and p still hold the results of the call above, so the zeros show that missing params
    // overwrite the outputs.
    EXPECT_FLOAT_EQ(physics_ambient_at(store, nullptr, 5, 5, 5, &t, &p), 0.0f);
    EXPECT_EQ(t, 0.0f);
    EXPECT_EQ(p, 0.0f);
    EXPECT_EQ(physics_field_offset(nullptr, 0, 0, 0), 0.0f);
    EXPECT_EQ(phys_field_pool_cap(nullptr, 0, 0, 0), 0.0f);
}

} // namespace
