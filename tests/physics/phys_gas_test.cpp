// Gas layer: the gas view of cells of every kind, record operations,
// pressures of cells, pipes and liquid columns, the boiling pressure, the
// choice of the condensing species and the splitting of gas runs.
#include "physics/phys_gas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "content/blocks.h"
#include "physics/phys_kept.h"
#include "physics/phys_runs.h"
#include "physics/phys_temp.h"
#include "world/chunk_cells.h"
#include "tests/support/world_content_fixture.h"

namespace {

testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

class PhysGas : public world_content_test_t {
protected:
    chunk_store_t *store = nullptr;
    physics_params_t params{};   // medium world
    physics_params_t vacuum{};   // no medium
    uint16_t glass = 0, vessel = 0, neon = 0, twin_a = 0, twin_b = 0, pinned = 0;
    float t_amb = 0.0f, p_amb = 0.0f;
    void SetUp() override
    {
        content.write("base/blocks/glass.json", R"({"properties": {"density": {"solid": 2500}, "melting_point": 1800}})");
        content.write("base/blocks/vessel.json",
                      R"({"properties": {"density": {"solid": 8000}}, "frozen_dynamics": {"pressure": 250000}})");
        content.write("base/blocks/neon.json", R"({"properties": {"density": {"gas": 0.9}}})");
        content.write("base/blocks/twin_a.json",
                      R"({"properties": {"density": {"gas": 1.0}, "melting_point": 50, "boiling_point": 100}})");
        content.write("base/blocks/twin_b.json",
                      R"({"properties": {"density": {"gas": 1.0}, "melting_point": 50, "boiling_point": 100}})");
        content.write("base/blocks/pinned.json",
                      R"({"properties": {"density": {"gas": 1.0}, "melting_point": 50, "boiling_point": 500},
                          "frozen_dynamics": {"phase": "gas"}})");
        world_content_test_t::SetUp();
        glass = blocks_id_get("base:glass");
        vessel = blocks_id_get("base:vessel");
        neon = blocks_id_get("base:neon");
        twin_a = blocks_id_get("base:twin_a");
        twin_b = blocks_id_get("base:twin_b");
        pinned = blocks_id_get("base:pinned");
        ASSERT_TRUE(glass && vessel && neon && twin_a && twin_b && pinned);
        store = chunk_store_create();
        ASSERT_NE(chunk_store_put(store, chunk_create(0, 0, 0)), nullptr);
        physics_params_from_dimension(nullptr, &params);
        params.medium = content.ids.air;
        physics_params_from_dimension(nullptr, &vacuum);
        physics_ambient(&params, 0, 0, 0, &t_amb, &p_amb);
    }
    void TearDown() override
    {
        chunk_store_destroy(store);
        world_content_test_t::TearDown();
    }
    uint64_t word(uint16_t id, uint8_t phase, uint16_t top, uint8_t orientation = 0, uint8_t shape = 0)
    {
        return block_word_make(id, shape, orientation, phase, top);
    }
    void cell(int32_t x, int32_t y, uint64_t w, std::vector<chunk_stratum_t> strata = {})
    {
        chunk_store_block_set(store, x, y, 0, w);
        if (!strata.empty()) {
            ASSERT_TRUE(chunk_store_strata_set(store, x, y, 0, strata.data(), (uint32_t)strata.size()));
        }
    }
    void gas(int32_t x, int32_t y, std::vector<cell_gas_species_t> species)
    {
        ASSERT_TRUE(chunk_store_gas_set(store, x, y, 0, species.data(), (uint32_t)species.size()));
    }
    phys_gas_cell_t view(int32_t x, int32_t y, const physics_params_t *p)
    {
        phys_gas_cell_t v;
        phys_gas_cell_read(store, p, x, y, 0, &v);
        return v;
    }
};

TEST_F(PhysGas, ViewOfCellsOfEveryKind)
{
    const uint16_t water = content.ids.water, sand = content.ids.sand, air = content.ids.air;
    const uint16_t stone = content.ids.stone;
    const struct {
        const char *what;
        uint64_t word;
        std::vector<chunk_stratum_t> strata;
        bool medium_world;
        uint32_t condensed, free, capacity;
        uint8_t accepts, releases;
    } cases[] = {
        {"empty, no medium", 0, {}, false, 0, 256, 16, 1, 1},
        {"empty in a medium world", 0, {}, true, 256, 0, 0, 0, 0},
        {"the medium", word(air, 2, 256), {}, true, 0, 256, 16, 1, 1},
        {"half liquid", word(water, 1, 128), {{air, 256, 2}}, true, 128, 128, 8, 1, 0},
        {"half sand (porous)", word(sand, 0, 128), {}, true, 77, 179, 11, 1, 1},
        {"half glass", word(glass, 0, 128), {}, true, 128, 128, 8, 0, 0},
        {"glass on its side", word(glass, 0, 128, 1), {}, true, 128, 128, 8, 0, 0},
        {"sand on its side", word(sand, 0, 128, 1), {}, true, 77, 179, 11, 1, 1},
        {"sand and glass on their side", word(sand, 0, 64, 1), {{glass, 128, 0}}, true, 102, 154, 10, 0, 0},
        {"glass under sand, flat", word(glass, 0, 64), {{sand, 128, 0}}, true, 102, 154, 10, 0, 0},
        {"gas then liquid, flat", word(air, 2, 64), {{water, 128, 1}}, true, 64, 192, 12, 1, 0},
        {"full glass", word(glass, 0, 256), {}, true, 256, 0, 0, 0, 0},
        {"glass and water overfull", word(glass, 0, 200), {{water, 256, 1}}, true, 256, 0, 0, 0, 0},
        {"shaped", word(stone, 0, 256, 0, 1), {}, true, 256, 0, 0, 0, 0},
        {"modeled", word(content.ids.lamp, 0, 256), {}, true, 256, 0, 0, 0, 0},
        {"no definition", word(999, 0, 64), {}, true, 256, 0, 0, 0, 0},
    };
    int32_t x = 0;
    for (const auto &c : cases) {
        cell(x, 0, c.word, c.strata);
        phys_gas_cell_t v = view(x, 0, c.medium_world ? &params : &vacuum);
        EXPECT_EQ(v.loaded, 1) << c.what;
        EXPECT_EQ(v.condensed, c.condensed) << c.what;
        EXPECT_EQ(v.free, c.free) << c.what;
        EXPECT_EQ(v.capacity, c.capacity) << c.what;
        EXPECT_EQ(v.accepts_below, c.accepts) << c.what;
        EXPECT_EQ(v.releases_below, c.releases) << c.what;
        EXPECT_EQ(v.total, 0u) << c.what;
        EXPECT_EQ(v.vacuum, 0) << c.what;
        x++;
    }
    // The record: totals and the vacuum mark.
    cell(0, 1, word(air, 2, 256));
    gas(0, 1, {{water, 40}, {content.ids.flue_gas, 24}});
    phys_gas_cell_t v = view(0, 1, &params);
    EXPECT_EQ(v.total, 64u);
    EXPECT_EQ(v.gas.count, 2);
    EXPECT_EQ(v.vacuum, 0);
    ASSERT_TRUE(chunk_store_gas_vacuum_set(store, 1, 1, 0, true));
    EXPECT_EQ(view(1, 1, &params).vacuum, 1);
    EXPECT_TRUE(phys_cell_is_vacuum(store, &params, 1, 1, 0));
    EXPECT_FALSE(phys_cell_is_vacuum(store, &params, 0, 1, 0));
    // An unloaded cell is an empty view.
    phys_gas_cell_t far;
    memset(&far, 0xff, sizeof far);
    phys_gas_cell_read(store, &params, 0, 100, 0, &far);
    phys_gas_cell_t zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(memcmp(&far, &zero, sizeof far), 0);
    phys_gas_cell_read(nullptr, &params, 0, 0, 0, &far);
    EXPECT_EQ(far.loaded, 0);
}

TEST_F(PhysGas, RecordOperationsAndUnits)
{
    cell_gas_t g{};
    g.count = 3;
    g.species[0] = {5, 10};
    g.species[1] = {6, 20};
    g.species[2] = {7, 30};
    EXPECT_EQ(phys_gas_find(&g, 6), 1);
    EXPECT_EQ(phys_gas_find(&g, 8), -1);
    EXPECT_EQ(phys_gas_take(&g, 1, 5), 1);
    EXPECT_EQ(g.species[1].amount, 15);
    EXPECT_EQ(phys_gas_take(&g, 0, 10), 0) << "taking all removes the entry";
    ASSERT_EQ(g.count, 2);
    EXPECT_EQ(g.species[0].block, 6);
    EXPECT_EQ(g.species[1].block, 7);
    EXPECT_EQ(g.species[2].block, 0);
    EXPECT_EQ(phys_gas_take(&g, 1, 1000), 1) << "more than there is";
    EXPECT_EQ(g.count, 1);
    for (int32_t bad : {-1, 1, 4, 100}) {
        EXPECT_EQ(phys_gas_take(&g, bad, 1), bad);
        EXPECT_EQ(g.count, 1);
        EXPECT_EQ(g.species[0].amount, 15);
    }
    const struct {
        uint32_t volume, units;
    } atm[] = {{0, 0}, {7, 0}, {8, 1}, {128, 8}, {256, 16}};
    for (const auto &a : atm)
        EXPECT_EQ(phys_gas_atm(a.volume), a.units) << a.volume;
    EXPECT_EQ(phys_gas_result_q(37), 37u);
    // Gas weighs and holds heat as the same units of condensed matter.
    EXPECT_FLOAT_EQ(physics_gas_heat_capacity(content.ids.water, 16), 16.0f / 256.0f * 4186.0f * 1000.0f);
    EXPECT_FLOAT_EQ(phys_gas_heat_capacity(0, 16), 0.0f);
    const struct {
        float t, d, tau;
    } taus[] = {{300, 30, 1.1f}, {300, 0, 1}, {0, 30, 1}, {-5, 30, 1}, {300, NAN, 1}};
    for (const auto &t : taus)
        EXPECT_FLOAT_EQ(phys_gas_temp_factor(t.t, t.d), t.tau) << t.t << " " << t.d;
}

TEST_F(PhysGas, GasPressureOfAView)
{
    phys_gas_cell_t v{};
    v.loaded = 1;
    v.free = 128;
    v.total = 32;
    EXPECT_FLOAT_EQ(phys_gas_ratio(&v), 4.0f);
    const float tau = 1.1f, delta = 0.1f * t_amb;
    // 32 units in half a cell: four atmospheres.
    EXPECT_NEAR(phys_gas_cell_pressure(store, &vacuum, 0, 0, 0, &v, t_amb, p_amb, delta), 405300.0f * tau, 1.0f);
    EXPECT_NEAR(phys_gas_cell_pressure(store, &params, 0, 0, 0, &v, t_amb, p_amb, delta), 4.0f * p_amb * tau, 1.0f);
    // With a medium a thin gas never goes below ambient; a cold one neither.
    EXPECT_FLOAT_EQ(phys_gas_cell_pressure(store, &params, 0, 0, 0, &v, t_amb, p_amb, -0.9f * t_amb), p_amb);
    v.total = 8;
    EXPECT_FLOAT_EQ(phys_gas_ratio(&v), 1.0f);
    EXPECT_FLOAT_EQ(phys_gas_cell_pressure(store, &params, 0, 0, 0, &v, t_amb, p_amb, 0.0f), p_amb);
    // The vacuum mark counts absolutely; empty it reads 0.
    v.vacuum = 1;
    EXPECT_FLOAT_EQ(phys_gas_cell_pressure(store, &params, 0, 0, 0, &v, t_amb, p_amb, 0.0f), 101325.0f);
    v.total = 0;
    EXPECT_EQ(phys_gas_cell_pressure(store, &params, 0, 0, 0, &v, t_amb, p_amb, 0.0f), 0.0f);
    v.vacuum = 0;
    EXPECT_EQ(phys_gas_cell_pressure(store, &params, 0, 0, 0, &v, t_amb, p_amb, 0.0f), p_amb);
    // No free volume: 1/16 cell.
    v.free = 0;
    v.total = 16;
    EXPECT_FLOAT_EQ(phys_gas_ratio(&v), 256.0f);
    // Pipes.
    EXPECT_FLOAT_EQ(physics_gas_pressure(store, &params, 0, 0, 0, 2.0f, 1.0f, 90000.0f, true), 202650.0f);
    EXPECT_FLOAT_EQ(physics_gas_pressure(store, &vacuum, 0, 0, 0, 2.0f, 1.0f, 90000.0f, false), 202650.0f);
    EXPECT_FLOAT_EQ(physics_gas_pressure(store, &params, 0, 0, 0, 2.0f, 1.0f, 90000.0f, false), 180000.0f);
    EXPECT_FLOAT_EQ(physics_gas_pressure(store, &params, 0, 0, 0, 0.5f, 1.0f, 90000.0f, false), 90000.0f);
    EXPECT_FLOAT_EQ(physics_gas_pressure(store, &params, 0, 0, 0, NAN, 1.0f, 90000.0f, true), 90000.0f);
    EXPECT_FLOAT_EQ(physics_gas_pressure(store, &params, 0, 0, 0, INFINITY, 1.0f, 90000.0f, false), 90000.0f);
}

TEST_F(PhysGas, CellPressure)
{
    const uint16_t water = content.ids.water, air = content.ids.air;
    const float g = params.gravity;
    // Half water, 32 units of steam in the free half, 10 K above ambient.
    cell(0, 0, word(water, 1, 128), {{air, 256, 2}});
    gas(0, 0, {{water, 32}});
    ASSERT_TRUE(chunk_store_dynamics_wake(store, 0, 0, 0, 10.0f, 0.0f, CHUNK_TIER_HEAT));
    float tau = (t_amb + 10.0f) / t_amb;
    EXPECT_NEAR(physics_cell_pressure(store, &params, 0, 0, 0), 4.0f * p_amb * tau + 1000.0f * g * 0.5f, 1.0f);
    EXPECT_NEAR(physics_cell_pressure(store, &vacuum, 0, 0, 0), 405300.0f * tau + 1000.0f * g * 0.5f, 1.0f);
    // Only the medium: ambient.
    cell(1, 0, word(air, 2, 256));
    EXPECT_FLOAT_EQ(physics_cell_pressure(store, &params, 1, 0, 0), p_amb);
    // A vacuum-marked cell: 0 Pa.
    ASSERT_TRUE(chunk_store_gas_vacuum_set(store, 2, 0, 0, true));
    EXPECT_EQ(physics_cell_pressure(store, &params, 2, 0, 0), 0.0f);
    // A matter with a pinned pressure answers it.
    cell(3, 0, word(vessel, 0, 128), {{water, 256, 1}});
    EXPECT_FLOAT_EQ(physics_cell_pressure(store, &params, 3, 0, 0), 250000.0f);
    // Gravity of 0 or less weighs liquid at 9.81.
    physics_params_t flat = params;
    flat.gravity = 0.0f;
    cell(4, 0, word(water, 1, 256));
    EXPECT_FLOAT_EQ(physics_cell_pressure(store, &flat, 4, 0, 0), p_amb + 9810.0f);
    // Neutral results.
    EXPECT_EQ(physics_cell_pressure(store, nullptr, 0, 0, 0), 0.0f);
    EXPECT_FLOAT_EQ(physics_cell_pressure(nullptr, &params, 0, 0, 0), p_amb);
    float far = 0.0f;
    physics_ambient(&params, 0, 100, 0, nullptr, &far);
    EXPECT_FLOAT_EQ(physics_cell_pressure(store, &params, 0, 100, 0), far);
}

TEST_F(PhysGas, PressureUnderALiquidColumn)
{
    const uint16_t water = content.ids.water, air = content.ids.air, stone = content.ids.stone;
    params.pressure_gradient = 12.0f; // so the height of the stopping cell shows
    auto amb = [&](int32_t y) {
        float p = 0.0f;
        physics_ambient(&params, 0, y, 0, nullptr, &p);
        return p;
    };
    const float full = 1000.0f * params.gravity;
    // Column x = 0: three full water cells, a half one, then the medium.
    for (int32_t y = 0; y < 3; y++)
        cell(0, y, word(water, 1, 256));
    cell(0, 3, word(water, 1, 128), {{air, 256, 2}});
    for (int32_t y = 4; y < 8; y++)
        cell(0, y, word(air, 2, 256));
    // Column x = 1: two full water cells under stone.
    cell(1, 0, word(water, 1, 256));
    cell(1, 1, word(water, 1, 256));
    cell(1, 2, word(stone, 0, 256));
    const struct {
        const char *what;
        int32_t x, y, rise;
        float want;
    } cases[] = {
        {"rise 0 is the cell alone", 0, 0, 0, amb(0) + full},
        {"up to the half cell", 0, 0, 256, amb(3) + full / 2 + 3 * full},
        {"rise 1", 0, 0, 1, amb(1) + full + full},
        {"rise 2", 0, 0, 2, amb(2) + full + 2 * full},
        {"from the half cell", 0, 3, 256, amb(3) + full / 2},
        {"under stone", 1, 0, 256, physics_cell_pressure(store, &params, 1, 2, 0) + 2 * full},
        {"a medium cell", 0, 5, 256, amb(5)},
    };
    for (const auto &c : cases)
        EXPECT_NEAR(physics_cell_pressure_column(store, &params, c.x, c.y, 0, c.rise), c.want, 0.5f) << c.what;
    // A column running out of the loaded chunk stops at the unloaded cell.
    for (int32_t y = 0; y < 64; y++)
        cell(5, y, word(water, 1, 256));
    EXPECT_NEAR(physics_cell_pressure_column(store, &params, 5, 60, 0, 256), amb(64) + 4 * full, 0.5f);
}

TEST_F(PhysGas, BoilingPressure)
{
    const uint16_t water = content.ids.water, air = content.ids.air;
    const float P = 123456.0f;
    cell(0, 0, word(air, 2, 256));
    // No record.
    EXPECT_FLOAT_EQ(phys_cell_boil_pressure(store, &params, 0, 0, 0, P), P);
    EXPECT_FLOAT_EQ(phys_cell_boil_pressure(store, &vacuum, 0, 0, 0, P), P + 101325.0f - p_amb);
    // 32 units: one more packet.
    gas(0, 0, {{water, 32}});
    EXPECT_NEAR(phys_cell_boil_pressure(store, &vacuum, 0, 0, 0, P), P + 101325.0f, 0.5f);
    EXPECT_NEAR(phys_cell_boil_pressure(store, &params, 0, 0, 0, P), P + p_amb, 0.5f);
    // 8 units with a medium: from ambient to 1.5 atmospheres of ambient.
    gas(1, 0, {{water, 8}});
    EXPECT_NEAR(phys_cell_boil_pressure(store, &params, 1, 0, 0, P), P + 0.5f * p_amb, 0.5f);
    // Hotter gas by its temperature factor.
    ASSERT_TRUE(chunk_store_dynamics_wake(store, 0, 0, 0, t_amb, 0.0f, CHUNK_TIER_HEAT));
    EXPECT_NEAR(phys_cell_boil_pressure(store, &vacuum, 0, 0, 0, P), P + 2.0f * 101325.0f, 1.0f);
    // The vacuum mark.
    ASSERT_TRUE(chunk_store_gas_vacuum_set(store, 2, 0, 0, true));
    EXPECT_FLOAT_EQ(phys_cell_boil_pressure(store, &params, 2, 0, 0, P), P + 101325.0f);
}

TEST_F(PhysGas, CondensingSpecies)
{
    const uint16_t water = content.ids.water, flue = content.ids.flue_gas;
    cell_gas_t g{};
    g.count = 3;
    g.species[0] = {flue, 16};
    g.species[1] = {water, 16};
    g.species[2] = {neon, 16};
    int32_t index = -1;
    float boil = 0.0f, latent = 0.0f;
    bool to_liquid = false;
    ASSERT_TRUE(phys_gas_condense_pick(store, &params, 0, 0, 0, &g, 101325.0f, 350.0f, &index, &boil, &to_liquid,
                                       &latent));
    EXPECT_EQ(index, 1) << "the highest boiling point";
    EXPECT_NEAR(boil, 373.15f, 0.01f);
    EXPECT_TRUE(to_liquid);
    const float packet = 16.0f / 256.0f * 1000.0f;
    EXPECT_NEAR(latent, 2257000.0f * packet, 1.0f);
    // Below the melting point the vapour turns straight to ice.
    ASSERT_TRUE(phys_gas_condense_pick(store, &params, 0, 0, 0, &g, 101325.0f, 250.0f, &index, &boil, &to_liquid,
                                       &latent));
    EXPECT_FALSE(to_liquid);
    EXPECT_NEAR(latent, (2257000.0f + 334000.0f) * packet, 1.0f);
    // Equal boiling points: the first listed.
    cell_gas_t twins{};
    twins.count = 2;
    twins.species[0] = {twin_b, 16};
    twins.species[1] = {twin_a, 16};
    ASSERT_TRUE(phys_gas_condense_pick(store, &params, 0, 0, 0, &twins, 101325.0f, 90.0f, &index, nullptr, nullptr,
                                       nullptr));
    EXPECT_EQ(index, 0);
    // Nothing that can condense: no boiling point, a pinned phase, no definition.
    cell_gas_t none{};
    none.count = 3;
    none.species[0] = {neon, 16};
    none.species[1] = {pinned, 16};
    none.species[2] = {999, 16};
    EXPECT_FALSE(phys_gas_condense_pick(store, &params, 0, 0, 0, &none, 101325.0f, 90.0f, &index, nullptr, nullptr,
                                        nullptr));
    EXPECT_FALSE(phys_gas_condense_pick(store, &params, 0, 0, 0, nullptr, 101325.0f, 90.0f, &index, nullptr,
                                        nullptr, nullptr));

    // The condensing test of a cell.
    gas(0, 0, {{water, 32}});
    const struct {
        float t, latent_store;
        bool condensing;
    } cases[] = {{374.0f, 0.0f, true}, {374.2f, 0.0f, false}, {500.0f, -1.0f, true}, {300.0f, 0.0f, true}};
    for (const auto &c : cases)
        EXPECT_EQ(phys_gas_condensing(store, &params, 0, 0, 0, 101325.0f, c.t, c.latent_store), c.condensing)
            << c.t << " " << c.latent_store;
    EXPECT_FALSE(phys_gas_condensing(store, &params, 1, 0, 0, 101325.0f, 300.0f, -1.0f)) << "no record";
    ASSERT_TRUE(chunk_store_gas_vacuum_set(store, 2, 0, 0, true));
    EXPECT_FALSE(phys_gas_condensing(store, &params, 2, 0, 0, 101325.0f, 300.0f, -1.0f)) << "no species";
}

// The pick is asked again and again for records of the same species at many
// pressures; each answer must be the one a fresh look at the definitions
// gives, whatever was asked before, the amounts, and across a reload that
// changes a boiling point under the same ids.
TEST_F(PhysGas, CondensingPickAskedAgainMatchesTheDefinitions)
{
    const uint16_t water = content.ids.water, flue = content.ids.flue_gas;
    const struct {
        const char *name;
        std::vector<uint16_t> species;
    } records[] = {
        {"water among others", {flue, water, neon}},
        {"water first", {water, flue}},
        {"water alone", {water}},
        {"twins", {twin_b, twin_a}},
        {"twins the other way", {twin_a, twin_b}},
        {"twin and water", {twin_a, water}},
        {"nothing condenses", {neon, pinned}},
        {"an unknown id beside water", {999, water}},
    };
    const float pressures[] = {101325.0f, 50000.0f, 101325.5f, 250000.0f, 0.5f};
    auto expect_fresh = [&](const cell_gas_t &g, float pressure, const char *name) {
        // What the definitions say, read here the long way.
        int32_t want = -1;
        float want_boil = 0.0f, want_melt = 0.0f;
        for (uint32_t i = 0; i < g.count; i++) {
            const block_def_t *def = blocks_def_by_id(g.species[i].block);
            if (!def || !(def->boiling_point > 0.0f) || (def->frozen.mask & BLOCK_FROZEN_PHASE))
                continue;
            float melt = 0.0f, boil = 0.0f;
            phys_transition_points(def, pressure, &melt, &boil);
            if (want < 0 || boil > want_boil) {
                want = (int32_t)i;
                want_boil = boil;
                want_melt = melt;
            }
        }
        for (const float t : {want_melt - 1.0f, want_melt + 1.0f}) {
            int32_t index = -7;
            float boil = -1.0f, latent = -1.0f;
            bool to_liquid = false;
            const bool found =
                phys_gas_condense_pick(store, &params, 0, 0, 0, &g, pressure, t, &index, &boil, &to_liquid, &latent);
            EXPECT_EQ(found, want >= 0) << name << " at " << pressure;
            if (!found || want < 0)
                continue;
            EXPECT_EQ(index, want) << name << " at " << pressure;
            EXPECT_EQ(boil, want_boil) << name << " at " << pressure;
            const bool want_liquid = !(want_boil < want_melt || t < want_melt);
            EXPECT_EQ(to_liquid, want_liquid) << name << " at " << pressure;
            // One packet's latent energy, turning liquid or straight to solid.
            const block_def_t *def = blocks_def_by_id(g.species[want].block);
            const float packet = phys_gas_mass(g.species[want].block, PHYS_GAS_PACKET);
            const float want_latent = want_liquid ? phys_latent_heat(def, true) * packet
                                                  : (phys_latent_heat(def, true) + phys_latent_heat(def, false)) * packet;
            EXPECT_EQ(latent, want_latent) << name << " at " << pressure << " and " << t;
        }
    };
    auto ask_all = [&](uint16_t amount) {
        for (const float pressure : pressures) {
            for (const auto &r : records) {
                cell_gas_t g{};
                g.count = (uint8_t)r.species.size();
                for (uint32_t i = 0; i < g.count; i++)
                    g.species[i] = {r.species[i], (uint16_t)(amount + 16 * i)};
                expect_fresh(g, pressure, r.name);
            }
        }
    };
    ask_all(16);
    ask_all(160); // the same species again, other amounts
    // More pressures than any keep has room for: answers must not be shared
    // between pressures that land together.
    for (int pass = 0; pass < 2; pass++) {
        for (int i = 0; i < 600; i++) {
            cell_gas_t g{};
            g.count = 2;
            g.species[0] = {flue, 16};
            g.species[1] = {water, 16};
            expect_fresh(g, 1000.0f + 500.0f * (float)i, "water at many pressures");
        }
    }

    // The same ids with other boiling points.
    content.stop();
    content.write("base/blocks/twin_a.json",
                  R"({"properties": {"density": {"gas": 1.0}, "melting_point": 50, "boiling_point": 400}})");
    content.start();
    ASSERT_EQ(blocks_id_get("base:twin_a"), twin_a);
    ASSERT_EQ(blocks_id_get("base:twin_b"), twin_b);
    ask_all(16);
    cell_gas_t twins{};
    twins.count = 2;
    twins.species[0] = {twin_b, 16};
    twins.species[1] = {twin_a, 16};
    int32_t index = -1;
    ASSERT_TRUE(phys_gas_condense_pick(store, &params, 0, 0, 0, &twins, 101325.0f, 90.0f, &index, nullptr, nullptr,
                                       nullptr));
    EXPECT_EQ(index, 1) << "the reloaded twin boils higher";

    // The same ids and points with other latent heats and densities: only
    // the packet's latent energy differs from what was asked before.
    content.stop();
    content.write("base/blocks/twin_a.json",
                  R"({"properties": {"density": {"gas": 1.0, "liquid": 700}, "melting_point": 50,
                      "boiling_point": 400, "latent_heat": 90000, "latent_heat_vaporization": 400000}})");
    content.write_water(1000, 2000, 273.15, 373.15);
    content.start();
    ASSERT_EQ(blocks_id_get("base:twin_a"), twin_a);
    ASSERT_EQ(blocks_id_get("base:water"), water);
    ASSERT_EQ(phys_latent_heat(blocks_def_by_id(water), true), 2000.0f);
    ask_all(16);
}

// The capacity of gas units asked again and again (each thread keeps the
// answers) is the definitions' answer, bit for bit, for sizes that share a
// keep's slot and after a reload that gives a species another capacity.
TEST_F(PhysGas, GasHeatCapacityAskedAgainMatchesTheDefinitions)
{
    const uint16_t species[] = {content.ids.water, content.ids.air, content.ids.flue_gas, neon, twin_a, 999, 0};
    std::vector<uint32_t> sizes = {0, 1, 15, 16, 32, 48, 100, 256, 4096, 65535, 70000};
    for (uint32_t u = 0; u <= 4096; u += 16)
        sizes.push_back(u); // more sizes than the keep has slots
    auto same = [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    auto ask_all = [&](const char *when) {
        for (int round = 0; round < 2; round++)
            for (const uint16_t sp : species)
                for (const uint32_t u : sizes)
                    EXPECT_TRUE(same(phys_gas_heat_capacity(sp, u),
                                     physics_run_heat_capacity(sp, PHYS_PHASE_LIQUID, (float)u)))
                        << when << ": species " << sp << ", " << u << " units";
    };
    ask_all("as loaded");
    const float before = phys_gas_heat_capacity(twin_a, 32);

    // The same id with a capacity of its own.
    content.stop();
    content.write("base/blocks/twin_a.json", R"({"properties": {"density": {"gas": 1.0, "liquid": 800},
        "heat_capacity": 1500, "melting_point": 50, "boiling_point": 100}})");
    content.start();
    ASSERT_EQ(blocks_id_get("base:twin_a"), twin_a);
    const float after = phys_gas_heat_capacity(twin_a, 32);
    EXPECT_TRUE(same(after, physics_run_heat_capacity(twin_a, PHYS_PHASE_LIQUID, 32.0f)));
    EXPECT_FALSE(same(after, before)) << "the reloaded capacity is asked, not the kept one";
    ask_all("reloaded");
}

// The phase of a species asked again and again under one era (each thread
// keeps the answers) is the definitions' answer: at and beside the transition
// points, at many pressures (more asks than the keep has slots), in a world
// with a medium and one without, and after a reload moves a boiling point.
TEST_F(PhysGas, PhaseAskedAgainUnderAnEraMatchesTheDefinitions)
{
    const uint16_t species[] = {content.ids.water, content.ids.air, twin_a, twin_b, pinned, neon, glass, 999, 0};
    const uint8_t phases[] = {PHYS_PHASE_GAS, PHYS_PHASE_LIQUID, PHYS_PHASE_SOLID};
    std::vector<float> temperatures = {0.0f, -5.0f, 49.0f, 50.0f, 99.0f, 100.0f, 101.0f, 273.15f, 288.15f,
                                       372.0f, 373.15f, 374.0f, 499.0f, 501.0f, 1799.0f, 1801.0f};
    for (float t : {50.0f, 100.0f, 273.15f, 373.15f}) {
        temperatures.push_back(std::nextafter(t, 0.0f));
        temperatures.push_back(std::nextafter(t, 1e9f));
    }
    const float pressures[] = {0.0f, 1000.0f, 50000.0f, 101325.0f, 101326.0f, 250000.0f, 1e7f};
    auto ask_all = [&](const char *when) {
        const uint32_t era = phys_kept_era();
        ASSERT_NE(era, 0u);
        // The worlds take turns on each ask, so a kept answer of one is there
        // when the other asks.
        for (int round = 0; round < 2; round++)
            for (const uint16_t sp : species)
                for (const uint8_t phase : phases)
                    for (const float t : temperatures)
                        for (const float p : pressures)
                            for (const physics_params_t *world : {&params, &vacuum})
                                EXPECT_EQ(phys_gas_cell_phase_in(era, world, sp, phase, t, p),
                                          phys_cell_phase(world, sp, phase, t, p))
                                    << when << ": species " << sp << ", phase " << (int)phase << ", " << t << " K, "
                                    << p << " Pa, medium " << world->medium;
        // Era 0 keeps nothing and still answers.
        EXPECT_EQ(phys_gas_cell_phase_in(0, &params, twin_a, PHYS_PHASE_GAS, 99.0f, 101325.0f),
                  phys_cell_phase(&params, twin_a, PHYS_PHASE_GAS, 99.0f, 101325.0f));
    };
    ask_all("as loaded");
    ASSERT_EQ(phys_gas_cell_phase_in(phys_kept_era(), &params, twin_a, PHYS_PHASE_GAS, 150.0f, 101325.0f),
              PHYS_PHASE_GAS);

    // The same id boiling higher: what was gas at 150 K is liquid now.
    content.stop();
    content.write("base/blocks/twin_a.json",
                  R"({"properties": {"density": {"gas": 1.0}, "melting_point": 50, "boiling_point": 200}})");
    content.start();
    ASSERT_EQ(blocks_id_get("base:twin_a"), twin_a);
    EXPECT_EQ(phys_gas_cell_phase_in(phys_kept_era(), &params, twin_a, PHYS_PHASE_GAS, 150.0f, 101325.0f),
              PHYS_PHASE_LIQUID)
        << "the reloaded boiling point is asked, not the kept answer";
    ask_all("reloaded");
}

TEST_F(PhysGas, SplittingGasRuns)
{
    const uint16_t water = content.ids.water, air = content.ids.air, sand = content.ids.sand;
    phys_run_t runs[] = {{sand, 64, 0}, {water, 32, 2}, {air, 64, 2}, {water, 64, 1}, {0, 16, 2}, {neon, 0, 2},
                         {neon, 48, 2}};
    uint32_t count = 7;
    phys_run_t out[PHYS_RUNS_MAX];
    EXPECT_EQ(phys_runs_split_gas(&params, runs, &count, out), 2u);
    ASSERT_EQ(count, 5u);
    const uint16_t kept[] = {sand, air, water, 0, neon};
    for (uint32_t i = 0; i < count; i++)
        EXPECT_EQ(runs[i].matter, kept[i]) << i;
    EXPECT_EQ(out[0].matter, water);
    EXPECT_EQ(out[0].thickness, 32);
    EXPECT_EQ(out[1].matter, neon);
    // Without a medium the air run is foreign gas too.
    phys_run_t more[] = {{air, 64, 2}};
    count = 1;
    EXPECT_EQ(phys_runs_split_gas(&vacuum, more, &count, out), 1u);
    EXPECT_EQ(count, 0u);
}

} // namespace
