// Evaporation: the drive and the units due, which surfaces evaporate in a
// thermal step, and who pays the latent heat of what leaves.
#include "physics/phys_evap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "content/blocks.h"
#include "physics/phys_field.h"
#include "physics/phys_heat.h"
#include "physics/phys_kinetic.h"
#include "physics/phys_runs.h"
#include "physics/phys_temp.h"
#include "world/chunk_cells.h"
#include "tests/support/world_content_fixture.h"

namespace {

// Checks which water surfaces evaporate in a thermal step, how many units go and where their
// latent heat comes from. The fixture builds a store with one chunk at the origin and points the
// exchange callback at a list, so whatever the physics reports as leaving can be read back. A test
// first picks the surrounding pressure with medium_world or vacuum_world, then lays a pool and
// calls the step, due or take functions on the cell at y 1, z 1. The list is not emptied within a
// test, so records add up over several calls.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

struct exchange_t {
    uint16_t matter;
    uint8_t phase;
    int32_t units;
};

// The user pointer must be the vector that SetUp puts in exchange_user, because it is cast without
// a check. The three trailing integers are dropped, so the tests compare matter, phase and units
// alone.
void record_exchange(void *user, uint16_t matter, uint8_t phase, int32_t units, int32_t, int32_t, int32_t)
{
    ((std::vector<exchange_t> *)user)->push_back({matter, phase, units});
}

class PhysEvap : public world_content_test_t {
protected:
    chunk_store_t *store = nullptr;
    physics_params_t params{};
    std::vector<exchange_t> left;
    uint16_t water = 0;
    void SetUp() override
    {
        world_content_test_t::SetUp();
        water = content.ids.water;
        store = chunk_store_create();
        ASSERT_NE(chunk_store_put(store, chunk_create(0, 0, 0)), nullptr);
        physics_params_from_dimension(nullptr, &params);
        params.on_exchange = record_exchange;
        params.exchange_user = &left;
    }
    void TearDown() override
    {
        chunk_store_destroy(store);
        world_content_test_t::TearDown();
    }
    void vacuum_world()
    {
        params.medium = 0;
        params.pressure = 0.0f;
        // The gradient is cleared along with the pressure, so that a pressure worked out from both
        // stays zero at the pool's height.
        params.pressure_gradient = 0.0f;
    }
    void medium_world()
    {
        params.medium = content.ids.air;
        params.pressure = PHYS_PRESSURE_STANDARD;
    }
    // Water (or ice) on a stone floor, open to the sky.
    void pool(int32_t x, uint8_t phase, uint16_t units)
    {
        chunk_store_block_set(store, x, 0, 1, block_word_make(content.ids.stone, 0, 0, 0, 0));
        ASSERT_TRUE(chunk_store_block_set(store, x, 1, 1, block_word_make(water, 0, 0, phase, units)));
    }
    float ambient(int32_t x)
    {
        float t = 0.0f;
        physics_ambient_at(store, &params, x, 1, 1, &t, nullptr);
        return t;
    }
    // Runs one vapour step on the cell, with its heat figures and ambient read afresh. The step
    // works on a local copy of the temperature, so cooling written there is lost to the caller;
    // the bank is passed through and keeps its balance between calls.
    bool step(int32_t x, float temperature, float dt, float *bank)
    {
        phys_cell_heat_t heat;
        phys_cell_heat(store, &params, x, 1, 1, &heat);
        float t = temperature;
        return phys_vapour_step(store, &params, dt, x, 1, 1, &heat, ambient(x), &t, bank, nullptr, nullptr);
    }
    // Unpacks the cell into slots and returns the units phys_slots_surface finds in them, which
    // for a pool is the water or ice still there.
    uint32_t held(int32_t x)
    {
        uint16_t ids[PHYS_SLOTS], amounts[PHYS_SLOTS];
        uint8_t phases[PHYS_SLOTS];
        phys_cell_to_slots(store, &params, x, 1, 1, ids, phases, amounts);
        return phys_slots_surface(ids, phases, amounts);
    }
};

TEST_F(PhysEvap, BoilingWaterUnderOneAtmosphereStaysButTowardVacuumItLeaves)
{
    const float tb = 373.15f;
    EXPECT_NEAR(phys_vapour_drive(blocks_def_by_id(water), tb), 0.8f, 1e-4f);
    medium_world();
    pool(1, PHYS_PHASE_LIQUID, 256);
    float bank = 0.0f;
    // Ten seconds at the boiling point move nothing against a full atmosphere, although the drive
    // of 0.8 is the same as in the vacuum case below.
    EXPECT_FALSE(step(1, tb, 10.0f, &bank));
    EXPECT_TRUE(left.empty());
    EXPECT_EQ(held(1), 256u);

    vacuum_world();
    EXPECT_TRUE(step(1, tb, 10.0f, &bank)); // rate 0.8 per s: 8 steps of 16
    // The eight steps arrive as one record of 128 units, not as eight records of 16, and the other
    // 128 of the 256 stay in the cell.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].matter, water);
    EXPECT_EQ(left[0].phase, PHYS_PHASE_LIQUID);
    EXPECT_EQ(left[0].units, 128);
    EXPECT_EQ(held(1), 128u);
}

TEST_F(PhysEvap, SurfacesThatDoNotEvaporate)
{
    vacuum_world();
    struct case_t {
        const char *name;
        int what;
    };
    const case_t cases[] = {{"covered", 0}, {"burning", 1}, {"no boiling point", 2}, {"no time", 3}, {"too cold", 4}};
    // The pools stand two cells apart, so a stone lid or a burning cell left by one case is not
    // next to the following pool.
    int32_t x = 1;
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        pool(x, PHYS_PHASE_LIQUID, 256);
        float t = 373.15f, dt = 10.0f;
        switch (c.what) {
        // The lid sits at y 9, well clear of the pool at y 1: cover anywhere up the column counts,
        // not just contact.
        case 0: chunk_store_block_set(store, x, 9, 1, block_word_make(content.ids.stone, 0, 0, 0, 0)); break;
        // The cell keeps its water and only gains a burn of wood, so the refusal comes from the
        // burn and not from the content.
        case 1: ASSERT_TRUE(phys_cell_burn_set(store, x, 1, 1, content.ids.wood, 1.0f)); break;
        case 2: chunk_store_block_set(store, x, 1, 1, block_word_make(content.ids.sand, 0, 0, 0, 0)); break;
        case 3: dt = 0.0f; break;
        case 4: t = 250.0f; break;
        default: break;
        }
        float bank = 0.0f;
        EXPECT_FALSE(step(x, t, dt, &bank));
        EXPECT_TRUE(left.empty());
        x += 2;
    }
}

TEST_F(PhysEvap, UnitsDueFollowTheDrawAndThePressure)
{
    vacuum_world();
    pool(1, PHYS_PHASE_LIQUID, 256);
    const float tb = 373.15f; // drive 0.8
    struct case_t {
        float scale, random;
        uint32_t due;
    };
    // The expected number is drive times scale, with the fraction settled by the draw. Scale 3
    // gives 0.8 x 3 = 2.4: two units for certain and a third when the draw is below 0.4, so 0.3
    // yields 3 and 0.5 yields 2.
    const case_t cases[] = {
        {0.5f, 0.6f, 0}, // below one and the draw misses
        {0.5f, 0.3f, 1}, // below one, the draw hits the fraction
        {10.0f, 0.9f, 8},
        {3.0f, 0.3f, 3}, // 2.4: the fraction's draw hits
        {3.0f, 0.5f, 2},
    };
    for (const case_t &c : cases)
        EXPECT_EQ(phys_vapour_due(store, &params, 1, 1, 1, water, tb, c.scale, c.random), c.due) << c.scale << " " << c.random;
    medium_world();
    EXPECT_EQ(phys_vapour_due(store, &params, 1, 1, 1, water, tb, 10.0f, 0.9f), 0u);
    // A draw of 0 would hit the smallest fraction, so a zero here cannot be put down to an unlucky
    // draw.
    EXPECT_EQ(phys_vapour_due(store, &params, 1, 1, 1, content.ids.sand, tb, 10.0f, 0.0f), 0u); // no boiling point
}

TEST_F(PhysEvap, TheBankPaysFirstAndASolidAlsoPaysItsMeltingHeat)
{
    medium_world();
    const block_def_t *def = blocks_def_by_id(water);
    struct case_t {
        uint8_t phase;
        float latent;
    };
    const case_t cases[] = {
        {PHYS_PHASE_LIQUID, phys_latent_heat(def, true)},
        {PHYS_PHASE_SOLID, phys_latent_heat(def, true) + phys_latent_heat(def, false)},
    };
    int32_t x = 1;
    for (const case_t &c : cases) {
        pool(x, c.phase, 256);
        // The bank is far larger than the bill, so delta must stay at exactly 0: the cell is not
        // asked to pay while the bank can.
        float bank = 1e9f, delta = 0.0f;
        ASSERT_TRUE(phys_vapour_take(store, &params, x, 1, 1, 2, &bank, &delta, nullptr, nullptr));
        const float q = c.latent * phys_gas_mass(water, 32);
        // Two steps of 16 units make the 32 in q. The fixed 64 J in the tolerance is the spacing
        // of floats just below 1e9, the finest change the bank can show.
        EXPECT_NEAR(1e9f - bank, q, q * 1e-3f + 64.0f) << (int)c.phase;
        EXPECT_EQ(delta, 0.0f);
        EXPECT_EQ(held(x), 224u);
        x += 2;
    }
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[1].phase, PHYS_PHASE_SOLID);
    // Nothing exposed, nothing asked: nothing taken.
    float delta = 0.0f;
    EXPECT_FALSE(phys_vapour_take(store, &params, 20, 1, 1, 2, nullptr, &delta, nullptr, nullptr));
    EXPECT_FALSE(phys_vapour_take(store, &params, 1, 1, 1, 0, nullptr, &delta, nullptr, nullptr));
}

TEST_F(PhysEvap, AHotCellPaysFromItsHeatAndTheFieldPaysTheRest)
{
    medium_world();
    pool(1, PHYS_PHASE_LIQUID, 256);
    const float lv = phys_latent_heat(blocks_def_by_id(water), true);
    const float q = lv * phys_gas_mass(water, 16);
    // Hot enough to pay it all.
    float delta = 50.0f;
    ASSERT_TRUE(phys_vapour_take(store, &params, 1, 1, 1, 1, nullptr, &delta, nullptr, nullptr));
    // The capacity is read after the take, so the expected cooling is q spread over the water that
    // remains, not over the pool as it was.
    float c = physics_cell_heat_capacity(store, &params, 1, 1, 1);
    EXPECT_NEAR(delta, 50.0f - q / c, 1e-3f);
    // At ambient: the field pays, the cell keeps its temperature.
    float before[6], after[6];
    // The result is not checked because no brick need be active yet; a failed read fills the array
    // with zeros, which serves as the starting balance.
    physics_field_read(store, 1, 1, 1, before);
    delta = 0.0f;
    ASSERT_TRUE(phys_vapour_take(store, &params, 1, 1, 1, 1, nullptr, &delta, nullptr, nullptr));
    EXPECT_EQ(delta, 0.0f);
    ASSERT_TRUE(physics_field_read(store, 1, 1, 1, after));
    // The first two readings are the energies of the air and matter pools. Their sum is compared,
    // so the test holds however the charge is shared between them.
    EXPECT_NEAR(after[0] + after[1] - before[0] - before[1], -q, q * 1e-3f);
}

} // namespace
