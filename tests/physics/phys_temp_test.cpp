// Cell temperature, heat capacity, latent heat and status marks: the delta on
// top of the ambient reading, capacities by phase, and how setting and
// clearing a fire carries the flame and smoke statuses along.
#include "physics/phys_temp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "content/blocks.h"
#include "content/registries.h"
#include "content/statuses.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/locale.h"
#include "physics/phys_field.h"
#include "world/chunk_cells.h"
#include "world/chunk_layers.h"
#include "tests/support/world_content_fixture.h"

namespace {

// GoogleTest takes ownership of the environment and deletes it itself, so the bare new needs no
// matching delete. It is registered during static initialisation, before the tests are run.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// The store holds a single chunk at the origin, so a cell such as y = 500 is unloaded. GoogleTest
// builds a new fixture object per test, so statuses and heat never carry over.
class PhysTemp : public world_content_test_t {
protected:
    chunk_store_t *store = nullptr;
    physics_params_t params{};
    void SetUp() override
    {
        // The base set-up must come first, because content.ids is read a few lines down.
        world_content_test_t::SetUp();
        store = chunk_store_create();
        ASSERT_NE(chunk_store_put(store, chunk_create(0, 0, 0)), nullptr);
        physics_params_from_dimension(nullptr, &params);
        // Assigned after the dimension call, since that call writes into the same struct.
        params.medium = content.ids.air;
    }
    void TearDown() override
    {
        // Tear-down runs in the reverse order of set-up: the store goes while the content is still
        // loaded.
        chunk_store_destroy(store);
        world_content_test_t::TearDown();
    }
    // The list starts zeroed and the getter's result is ignored, so a cell without statuses reads
    // as a count of 0.
    status_list_t list(int32_t x)
    {
        status_list_t l{};
        chunk_store_status_list_get(store, x, 0, 0, &l);
        return l;
    }
    // Works like list() for a single status: a status field of 0 in the result means the cell has
    // no such mark.
    status_entry_t entry(int32_t x, uint16_t id)
    {
        status_entry_t e{};
        chunk_store_status_get(store, x, 0, 0, id, &e);
        return e;
    }
};

TEST_F(PhysTemp, TemperatureIsAmbientPlusTheAwakeDelta)
{
    float ambient = 0.0f;
    // The ambient is asked from the same store, so the check holds whatever the default dimension
    // gives as a temperature.
    physics_ambient_at(store, &params, 1, 2, 3, &ambient, nullptr);
    EXPECT_FLOAT_EQ(phys_cell_delta(store, 1, 2, 3), 0.0f);
    EXPECT_FLOAT_EQ(physics_cell_temperature(store, &params, 1, 2, 3), ambient);
    ASSERT_TRUE(chunk_store_dynamics_wake(store, 1, 2, 3, 7.5f, 0.0f, CHUNK_TIER_HEAT));
    EXPECT_FLOAT_EQ(phys_cell_delta(store, 1, 2, 3), 7.5f);
    EXPECT_FLOAT_EQ(physics_cell_temperature(store, &params, 1, 2, 3), ambient + 7.5f);
    // A missing store or missing params gives exactly 0 and not the ambient reading, so callers
    // can't tell it from a real 0 K by the value alone.
    EXPECT_EQ(physics_cell_temperature(nullptr, &params, 1, 2, 3), 0.0f);
    EXPECT_EQ(physics_cell_temperature(store, nullptr, 1, 2, 3), 0.0f);
    EXPECT_EQ(phys_cell_delta(nullptr, 1, 2, 3), 0.0f);
    // An unloaded cell sits at ambient.
    float far = 0.0f;
    physics_ambient(&params, 1, 500, 3, &far, nullptr);
    EXPECT_FLOAT_EQ(physics_cell_temperature(store, &params, 1, 500, 3), far);
}

TEST_F(PhysTemp, HeatCapacityAndLatentHeat)
{
    const uint16_t water = content.ids.water, stone = content.ids.stone;
    // The expected capacity is amount / 256 times specific heat times the density of that phase.
    // Stone at 64 units is a quarter cell: 0.25 * 790 * 2600 = 513500 J/K. Half a cell of ice uses
    // 917 and not the liquid's 1000. Zero, negative and NaN amounts must give 0; a plain "amount
    // <= 0" test would let NaN through, since comparisons with NaN are false.
    const struct {
        uint16_t matter;
        uint8_t phase;
        float amount, want;
    } cases[] = {
        {0, 1, 256, 0},
        {water, 1, 0, 0},
        {water, 1, -5, 0},
        {water, 1, NAN, 0},
        {water, 1, 256, 4186.0f * 1000.0f},
        {water, 0, 128, 0.5f * 4186.0f * 917.0f},
        {water, 2, 256, 4186.0f * 0.6f},
        {stone, 0, 64, 0.25f * 790.0f * 2600.0f},
        {content.ids.fern, 0, 256, 0}, // no specific heat
    };
    for (const auto &c : cases)
        EXPECT_FLOAT_EQ(physics_run_heat_capacity(c.matter, c.phase, c.amount), c.want)
            << c.matter << " phase " << (int)c.phase << " amount " << c.amount;
    // The flag picks the transition: true asks for vaporization, false for fusion. A matter with
    // neither value, like the lamp, and a null definition both give 0.
    EXPECT_FLOAT_EQ(phys_latent_heat(blocks_def_by_id(water), true), 2257000.0f);
    EXPECT_FLOAT_EQ(phys_latent_heat(blocks_def_by_id(water), false), 334000.0f);
    EXPECT_FLOAT_EQ(phys_latent_heat(blocks_def_by_id(stone), true), 400000.0f) << "falls back to fusion";
    EXPECT_FLOAT_EQ(phys_latent_heat(nullptr, true), 0.0f);
    EXPECT_FLOAT_EQ(phys_latent_heat(blocks_def_by_id(content.ids.lamp), false), 0.0f);
}

TEST_F(PhysTemp, StatusReadings)
{
    const uint16_t wood = content.ids.wood, water = content.ids.water;
    EXPECT_EQ(phys_cell_burn_def(store, 0, 0, 0), 0);
    EXPECT_EQ(phys_cell_burn_left(store, 0, 0, 0), 0.0f);
    EXPECT_EQ(phys_cell_wet_def(store, 0, 0, 0), 0);
    EXPECT_EQ(physics_cell_frozen(store, 0, 0, 0), 0u);
    // The entry's fields are status, matter and value in that order. For burning, the matter is
    // the fuel and the value is what phys_cell_burn_left returns.
    ASSERT_TRUE(chunk_store_status_set(store, 0, 0, 0, status_entry_t{content.ids.burning, wood, 40.0f}));
    ASSERT_TRUE(chunk_store_status_set(store, 0, 0, 0, status_entry_t{content.ids.wet, water, 0.0f}));
    ASSERT_TRUE(chunk_store_status_set(store, 0, 0, 0, status_entry_t{content.ids.frozen, 0, 5.0f}));
    EXPECT_EQ(phys_cell_burn_def(store, 0, 0, 0), wood);
    EXPECT_FLOAT_EQ(phys_cell_burn_left(store, 0, 0, 0), 40.0f);
    EXPECT_EQ(phys_cell_wet_def(store, 0, 0, 0), water);
    // The result is a mask of flags and not a yes or no, so it is compared with both bits
    // together.
    EXPECT_EQ(physics_cell_frozen(store, 0, 0, 0), (uint32_t)(STATUS_FROZEN_GRAVITY | STATUS_FROZEN_PHASE));
    EXPECT_EQ(physics_cell_frozen(store, 1, 0, 0), 0u);
    EXPECT_EQ(physics_cell_frozen(nullptr, 0, 0, 0), 0u);
    EXPECT_EQ(phys_cell_burn_def(nullptr, 0, 0, 0), 0);
}

TEST_F(PhysTemp, PuttingOutAFireRemovesBurningFlameAndSmoke)
{
    // Nothing burns: true, nothing written.
    uint32_t changes = chunk_changes_get(chunk_store_get(store, 0, 0, 0));
    // Fuel 0 is the request to put the fire out.
    EXPECT_TRUE(phys_cell_burn_set(store, 0, 0, 0, 0, 0.0f));
    EXPECT_EQ(chunk_changes_get(chunk_store_get(store, 0, 0, 0)), changes);
    EXPECT_EQ(list(0).count, 0);

    const uint16_t wood = content.ids.wood;
    for (uint16_t id : {content.ids.burning, content.ids.flame, content.ids.smoke})
        ASSERT_TRUE(chunk_store_status_set(store, 0, 0, 0, status_entry_t{id, wood, 10.0f}));
    // Wet has nothing to do with the fire and must survive. Four marks go in, three are removed,
    // one is left.
    ASSERT_TRUE(chunk_store_status_set(store, 0, 0, 0, status_entry_t{content.ids.wet, content.ids.water, 0.0f}));
    EXPECT_TRUE(phys_cell_burn_set(store, 0, 0, 0, 0, 0.0f));
    status_list_t l = list(0);
    ASSERT_EQ(l.count, 1);
    EXPECT_EQ(l.entries[0].status, content.ids.wet);
}

TEST_F(PhysTemp, SettingAFireCarriesItsFlame)
{
    const uint16_t wood = content.ids.wood, fern = content.ids.fern, flame = content.ids.flame;
    // A new fire lights a flame of 127.
    ASSERT_TRUE(phys_cell_burn_set(store, 0, 0, 0, wood, 90.0f));
    EXPECT_EQ(entry(0, content.ids.burning).block, wood);
    EXPECT_FLOAT_EQ(entry(0, content.ids.burning).value, 90.0f);
    EXPECT_EQ(entry(0, flame).block, wood);
    EXPECT_FLOAT_EQ(entry(0, flame).value, 127.0f);
    // The fuel changes: the flame that named the old fuel follows, keeping its value.
    ASSERT_TRUE(chunk_store_status_set(store, 0, 0, 0, status_entry_t{flame, wood, 60.0f}));
    ASSERT_TRUE(phys_cell_burn_set(store, 0, 0, 0, fern, 20.0f));
    EXPECT_EQ(entry(0, flame).block, fern);
    EXPECT_FLOAT_EQ(entry(0, flame).value, 60.0f);
    // A flame of another matter is left alone.
    ASSERT_TRUE(chunk_store_status_set(store, 0, 0, 0, status_entry_t{flame, content.ids.stone, 60.0f}));
    ASSERT_TRUE(phys_cell_burn_set(store, 0, 0, 0, wood, 20.0f));
    EXPECT_EQ(entry(0, flame).block, content.ids.stone);

    // Not burning before: a flame with no matter takes the fuel and keeps its value.
    ASSERT_TRUE(chunk_store_status_set(store, 1, 0, 0, status_entry_t{flame, 0, 30.0f}));
    ASSERT_TRUE(phys_cell_burn_set(store, 1, 0, 0, wood, 5.0f));
    EXPECT_EQ(entry(1, flame).block, wood);
    EXPECT_FLOAT_EQ(entry(1, flame).value, 30.0f);
    // A spent flame (value 0) is relit at 127.
    ASSERT_TRUE(chunk_store_status_set(store, 2, 0, 0, status_entry_t{flame, fern, 0.0f}));
    ASSERT_TRUE(phys_cell_burn_set(store, 2, 0, 0, wood, 5.0f));
    EXPECT_EQ(entry(2, flame).block, wood);
    EXPECT_FLOAT_EQ(entry(2, flame).value, 127.0f);
}

TEST_F(PhysTemp, RefusedFires)
{
    // A value that is not finite never reaches the status list.
    for (float bad : {NAN, INFINITY, -INFINITY}) {
        EXPECT_FALSE(phys_cell_burn_set(store, 0, 0, 0, content.ids.wood, bad));
        EXPECT_EQ(list(0).count, 0);
    }
    // A full list has no room for the fire.
    const uint16_t others[] = {content.ids.wet, content.ids.frozen, content.ids.cracked, content.ids.fuel_left,
                               content.ids.smoke, status_id_get("base:test_extra")};
    for (uint16_t id : others)
        ASSERT_TRUE(chunk_store_status_set(store, 1, 0, 0, status_entry_t{id, 0, 1.0f}));
    EXPECT_FALSE(phys_cell_burn_set(store, 1, 0, 0, content.ids.wood, 10.0f));
    EXPECT_EQ(entry(1, content.ids.burning).status, 0);
    EXPECT_FALSE(phys_cell_burn_set(nullptr, 0, 0, 0, content.ids.wood, 1.0f));
    EXPECT_FALSE(phys_cell_burn_set(store, 0, 500, 0, content.ids.wood, 1.0f)) << "unloaded chunk";
}

// Content without a burning status: the mark is switched off.
TEST(PhysTempNoBurning, BurnSetDoesNothingWithoutTheStatus)
{
    world_content_t content;
    // The file must go before the assets folder is loaded, or burning would still get an id.
    std::filesystem::remove(content.dir.file("base/statuses/burning.json"));
    ASSERT_NE(assets_init(), nullptr);
    assets_folder_load(content.dir.path().c_str());
    events_flush();
    ASSERT_NE(locale_init(), nullptr);
    ASSERT_NE(registries_init(), nullptr);
    events_flush();
    EXPECT_EQ(status_burning_id(), 0);
    chunk_store_t *store = chunk_store_create();
    ASSERT_NE(chunk_store_put(store, chunk_create(0, 0, 0)), nullptr);
    EXPECT_FALSE(phys_cell_burn_set(store, 0, 0, 0, blocks_id_get("base:wood"), 10.0f));
    // Putting out a fire fails here too, whereas with the status present the same call on a cell
    // that isn't burning returns true.
    EXPECT_FALSE(phys_cell_burn_set(store, 0, 0, 0, 0, 0.0f));
    status_list_t l{};
    chunk_store_status_list_get(store, 0, 0, 0, &l);
    EXPECT_EQ(l.count, 0);
    EXPECT_EQ(phys_cell_burn_def(store, 0, 0, 0), 0);
    // The store goes first, then registries, locale and assets, the reverse of the order they were
    // started in.
    chunk_store_destroy(store);
    registries_shutdown(registries_instance_get());
    locale_shutdown(locale_instance_get());
    assets_shutdown(assets_get());
    events_flush();
}

} // namespace
