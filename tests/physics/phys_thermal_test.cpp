// Thermal cell step and phase transitions: frozen heat, which transitions a
// cell makes, shape shedding, the bulk phase change of a body with its
// budget, boiling into the gas layer, and settling into the ambient field.
#include "physics/phys_thermal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "content/blocks.h"
#include "physics/phys_bulk.h"
#include "physics/phys_field.h"
#include "physics/phys_gas.h"
#include "physics/phys_heat.h"
#include "physics/phys_kinetic.h"
#include "physics/phys_level.h"
#include "physics/phys_runs.h"
#include "physics/phys_temp.h"
#include "world/chunk_cells.h"
#include "world/chunk_layers.h"
#include "tests/support/world_content_fixture.h"

namespace {

// Owned and deleted by GoogleTest once registered.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// Adds gases and a burnable liquid to the shared content and prepares an area filled with the
// medium, so that a test places only the cells it cares about and their neighbours are known.
class PhysThermal : public world_content_test_t {
protected:
    chunk_store_t *store = nullptr;
    physics_params_t params{};
    uint16_t water = 0, stone = 0;
    void SetUp() override
    {
        // The extra blocks must be written before the base set-up loads the content; otherwise
        // blocks_id_get would find no id for them. Carbonic, helium and nitro have low boiling
        // points (150, 4 and 77 K) and serve as gases that can occupy the gas layer.
        content.write("base/blocks/carbonic.json",
                      R"({"properties": {"density": {"gas": 1.98}, "heat_capacity": 840, "boiling_point": 150}})");
        content.write("base/blocks/helium.json",
                      R"({"properties": {"density": {"gas": 0.18}, "heat_capacity": 5190, "boiling_point": 4}})");
        content.write("base/blocks/nitro.json",
                      R"({"properties": {"density": {"gas": 1.209}, "heat_capacity": 1040, "boiling_point": 77}})");
        // Spirit can both boil (at 351 K) and burn, which the test of a burning fuel needs.
        content.write("base/blocks/spirit.json",
                      R"({"properties": {"density": {"liquid": 790, "gas": 1.6}, "heat_capacity": 2440,
                          "latent_heat_vaporization": 846000, "melting_point": 159, "boiling_point": 351},
                          "fire": {"ignite_temperature_k": 636, "burn_temperature_k": 1200, "burn_time_ticks": 200}})");
        content.write("base/tags/blocks/can_burn.json", R"({"values": ["base:wood", "base:fern", "base:spirit"]})");
        world_content_test_t::SetUp();
        water = content.ids.water;
        stone = content.ids.stone;
        store = chunk_store_create();
        ASSERT_NE(chunk_store_put(store, chunk_create(0, 0, 0)), nullptr);
        physics_params_from_dimension(nullptr, &params);
        params.medium = content.ids.air;
        // The same 0.2 that most tests pass as the step length of the thermal step.
        params.dt = 0.2f;
        // Fill the chunk's working area with the medium.
        for (int32_t x = 0; x < 24; x++)
            for (int32_t y = 0; y < 12; y++)
                for (int32_t z = 0; z < 12; z++) chunk_store_block_set(store, x, y, z, phys_empty_state(&params));
        // The bulk budget and the refusal count are globals that outlive a test, so both are put
        // back to a known start here.
        phys_bulk_pass_start();
        g_bulk_refused = 0;
    }
    void TearDown() override
    {
        chunk_store_destroy(store);
        world_content_test_t::TearDown();
    }
    // The argument order differs from block_word_make: phase comes before top, and shape is last.
    // A top of 0 means a whole cell, as 256 does. The assertion inside returns only from this
    // helper, so a failed write marks the test as failed but doesn't stop it.
    void put(int32_t x, int32_t y, int32_t z, uint16_t id, uint8_t phase, uint16_t top = 0, uint8_t shape = 0)
    {
        ASSERT_TRUE(chunk_store_block_set(store, x, y, z, block_word_make(id, shape, 0, phase, top)));
    }
    float ambient(int32_t x, int32_t y, int32_t z)
    {
        float t = 0.0f;
        physics_ambient_at(store, &params, x, y, z, &t, nullptr);
        return t;
    }
    // Runs the transition alone, without conduction, for a cell that isn't burning and at standard
    // pressure. The temperature is a local copy: whatever the transition does to it is dropped,
    // and only the resulting word and the changed flag come back.
    bool transition(int32_t x, int32_t y, int32_t z, float t, uint64_t *word)
    {
        uint16_t burning = 0;
        const float pb = PHYS_PRESSURE_STANDARD;
        return _cell_transition_apply(store, &params, x, y, z, ambient(x, y, z), pb, &t, &burning, word, 0, 0, nullptr,
                                      nullptr);
    }
};

TEST_F(PhysThermal, FrozenHeatKeepsAWarmEntryAndDropsAQuietOnesHeatTier)
{
    put(2, 2, 2, water, PHYS_PHASE_LIQUID);
    put(4, 2, 2, water, PHYS_PHASE_LIQUID);
    // The two cells have a gap between them, so the step of one does not touch the other through
    // conduction.
    for (int32_t x : {2, 4})
        ASSERT_TRUE(chunk_store_status_set(store, x, 2, 2, status_entry_t{content.ids.frozen, 0, 2.0f}));
    ASSERT_TRUE(chunk_store_dynamics_wake(store, 2, 2, 2, 5.0f, 0.0f, CHUNK_TIER_HEAT));
    // No heat to keep, but a second tier is set, so that the entry survives and the loss of the
    // heat tier alone can be seen.
    ASSERT_TRUE(chunk_store_dynamics_wake(store, 4, 2, 2, 0.0f, 0.0f, CHUNK_TIER_HEAT | CHUNK_TIER_MOTION));
    phys_thermal_cell(store, &params, 0.2f, 2, 2, 2, nullptr, nullptr);
    phys_thermal_cell(store, &params, 0.2f, 4, 2, 2, nullptr, nullptr);
    chunk_dynamics_t d;
    ASSERT_TRUE(chunk_store_dynamics_get(store, 2, 2, 2, &d));
    // Exactly 5, although the neighbours are at ambient: a frozen cell neither conducts nor
    // settles its heat.
    EXPECT_EQ(d.delta, 5.0f);
    EXPECT_EQ(d.tiers, CHUNK_TIER_HEAT);
    ASSERT_TRUE(chunk_store_dynamics_get(store, 4, 2, 2, &d));
    EXPECT_EQ(d.tiers, CHUNK_TIER_MOTION);
}

TEST_F(PhysThermal, TransitionsOfACellsMatter)
{
    // The block is a pointer to one of the fixture's ids, and shape is the shape the cell starts
    // with.
    struct case_t {
        const char *name;
        uint16_t *block;
        uint8_t phase, shape;
        float temperature;
        bool changed;
        uint8_t phase_after;
        uint16_t top_after; // 0: a whole cell
    };
    uint16_t slab = (uint16_t)content.ids.slab;
    const case_t cases[] = {
        {"liquid above boiling stays liquid", &water, PHYS_PHASE_LIQUID, 0, 420.0f, false, PHYS_PHASE_LIQUID, 0},
        {"solid above boiling melts", &water, PHYS_PHASE_SOLID, 0, 420.0f, true, PHYS_PHASE_LIQUID, 0},
        {"liquid below melting freezes", &water, PHYS_PHASE_LIQUID, 0, 250.0f, true, PHYS_PHASE_SOLID, 0},
        {"stone below its melting point stays", &stone, PHYS_PHASE_SOLID, 0, 1400.0f, false, PHYS_PHASE_SOLID, 0},
        {"melting slab sheds its shape", &water, PHYS_PHASE_SOLID, (uint8_t)slab, 300.0f, true, PHYS_PHASE_LIQUID, 128},
    };
    int32_t x = 1;
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        put(x, 2, 2, *c.block, c.phase, 0, c.shape);
        uint64_t word = 0;
        EXPECT_EQ(transition(x, 2, 2, c.temperature, &word), c.changed);
        // The word handed back must be the one now stored, or a caller would go on with a stale
        // word.
        EXPECT_EQ(word, chunk_store_block_get(store, x, 2, 2));
        EXPECT_EQ(block_word_id(word), *c.block);
        EXPECT_EQ(block_word_phase(word), c.phase_after);
        EXPECT_EQ(block_word_shape(word), 0);
        // The low byte is compared because a whole cell can be written as 0 or as 256, and both
        // give 0 here; 128 stays 128.
        EXPECT_EQ(block_word_top(word) & 0xff, c.top_after & 0xff);
        // Every second cell is used, so the medium lies between the cases.
        x += 2;
    }
}

TEST_F(PhysThermal, TransitionsInsideAPassFollowThatPassesDefinitionsAndMedium)
{
    // Inside a pass the step keeps what a matter and phase make of the
    // temperature and boiling pressure. Every transition must come out as
    // outside a pass, for matters of every kind asked in turn at many
    // temperatures and pressures, with and without a medium, and after a
    // reload that moves a matter's points under the same id.
    const uint16_t spirit = blocks_id_get("base:spirit"), carbonic = blocks_id_get("base:carbonic");
    ASSERT_TRUE(spirit && carbonic);
    physics_params_t bare = params;
    // The same params without a medium, to show that an answer kept for one set of params isn't
    // handed to the other.
    bare.medium = 0;
    struct matter_t {
        uint16_t id;
        uint8_t phase;
    };
    // Two checks over the same grid of 2 params, 4 pressures, 10 temperatures and 12 matters, 960
    // combinations. The first opens a new pass for a single question; the second asks them one
    // after another in one pass, where an answer kept for an earlier question could leak into a
    // later one.
    auto run = [&](const char *when) {
        const matter_t matters[] = {{water, PHYS_PHASE_SOLID},  {water, PHYS_PHASE_LIQUID},   {water, PHYS_PHASE_GAS},
                                    {stone, PHYS_PHASE_SOLID},  {stone, PHYS_PHASE_LIQUID},   {spirit, PHYS_PHASE_LIQUID},
                                    {spirit, PHYS_PHASE_GAS},   {carbonic, PHYS_PHASE_SOLID}, {carbonic, PHYS_PHASE_GAS},
                                    {content.ids.air, PHYS_PHASE_GAS}, {content.ids.air, PHYS_PHASE_LIQUID},
                                    {content.ids.wood, PHYS_PHASE_SOLID}};
        // The values lie on and around the transition points: 150 K for carbonic, 351 K for
        // spirit, 372 and 380 K on both sides of water's usual boiling point. 300 K turns from
        // above to below water's melting point when the reload raises it to 310.
        const float temperatures[] = {40.0f, 150.0f, 250.0f, 273.15f, 300.0f, 351.0f, 372.0f, 380.0f, 1500.0f, 3000.0f};
        const float pressures[] = {PHYS_PRESSURE_STANDARD, 20000.0f, 101325.5f, 400000.0f};
        for (const physics_params_t *p : {&params, &bare})
            for (const float pb : pressures)
                for (const float t : temperatures)
                    for (const matter_t &m : matters) {
                        uint64_t got[2] = {0, 0};
                        float t_after[2] = {0.0f, 0.0f};
                        for (int in_pass = 0; in_pass < 2; in_pass++) {
                            // The cell is written anew before each question, because the
                            // transition may have changed its phase or top.
                            put(3, 2, 3, m.id, m.phase, 256);
                            float temperature = t;
                            uint16_t burning = 0;
                            if (in_pass) phys_heat_pass_begin();
                            _cell_transition_apply(store, p, 3, 2, 3, ambient(3, 2, 3), pb, &temperature, &burning,
                                                   &got[in_pass], 0, 0, nullptr, nullptr);
                            if (in_pass) phys_heat_pass_end();
                            t_after[in_pass] = temperature;
                        }
                        EXPECT_EQ(got[1], got[0]) << when << ": matter " << m.id << " in phase " << (int)m.phase
                                                  << " at " << t << " K and " << pb << " Pa"
                                                  << (p == &bare ? " without a medium" : "");
                        // The temperatures are compared by their bits, so even a difference in
                        // rounding or in the sign of zero counts.
                        EXPECT_EQ(memcmp(&t_after[0], &t_after[1], sizeof(float)), 0) << when;
                    }
        // One pass asked about all of them in turn, against answers made
        // outside a pass.
        std::vector<uint64_t> fresh;
        // Walks the grid in a fixed order and hands each resulting word to ask. Matter and params
        // change in the innermost loops, so neighbouring questions differ in matter or medium
        // while temperature and pressure stay the same, which is where a kept answer is most
        // easily mixed up.
        auto each = [&](auto &&ask) {
            for (const float t : temperatures)
                for (const float pb : pressures)
                    for (const matter_t &m : matters)
                        for (const physics_params_t *p : {&params, &bare}) {
                            put(3, 2, 3, m.id, m.phase, 256);
                            float temperature = t;
                            uint16_t burning = 0;
                            uint64_t w = 0;
                            _cell_transition_apply(store, p, 3, 2, 3, ambient(3, 2, 3), pb, &temperature, &burning,
                                                   &w, 0, 0, nullptr, nullptr);
                            ask(w, m, t, pb);
                        }
        };
        // The answers made outside a pass are stored by position, so the second walk has to use
        // the same order for i to line up.
        each([&](uint64_t w, const matter_t &, float, float) { fresh.push_back(w); });
        phys_heat_pass_begin();
        size_t i = 0;
        each([&](uint64_t w, const matter_t &m, float t, float pb) {
            EXPECT_EQ(w, fresh[i++]) << when << ": one pass, matter " << m.id << " in phase " << (int)m.phase
                                     << " at " << t << " K and " << pb << " Pa";
        });
        phys_heat_pass_end();
    };
    run("as loaded");
    // The last question of a pass before the reload, asked again after it.
    auto solid_water_at_300 = [&]() {
        put(3, 2, 3, water, PHYS_PHASE_SOLID, 256);
        float temperature = 300.0f;
        uint16_t burning = 0;
        uint64_t w = 0;
        phys_heat_pass_begin();
        _cell_transition_apply(store, &params, 3, 2, 3, ambient(3, 2, 3), PHYS_PRESSURE_STANDARD, &temperature,
                               &burning, &w, 0, 0, nullptr, nullptr);
        phys_heat_pass_end();
        return block_word_phase(w);
    };
    EXPECT_EQ(solid_water_at_300(), PHYS_PHASE_LIQUID);
    // Water melts and boils higher, under the same id.
    content.stop();
    content.write_water(334000, 2257000, 310, 375);
    content.start();
    // A precondition: under a new id a stale answer would never be asked for and the check would
    // prove nothing.
    ASSERT_EQ(blocks_id_get("base:water"), water);
    ASSERT_EQ(blocks_def_by_id(water)->melting_point, 310.0f);
    EXPECT_EQ(solid_water_at_300(), PHYS_PHASE_SOLID) << "ice melts at 310 K now";
    run("after the reload");
}

TEST_F(PhysThermal, AMediumCellShedsAShapeItHoldsButKeepsItsPlainWord)
{
    // A cell of the medium's plain word has no phase to change and no shape
    // to shed, gas record or not; the medium's word with a shape sheds it.
    const uint16_t air = content.ids.air;
    const uint8_t slab = (uint8_t)content.ids.slab;
    const cell_gas_species_t g[1] = {{content.ids.flue_gas, 32}};
    for (const bool in_pass : {false, true}) {
        // The two rounds use different rows, so the second starts on cells the first hasn't
        // stepped.
        const int32_t z = in_pass ? 4 : 2;
        put(2, 2, z, air, PHYS_PHASE_GAS, 0);
        put(4, 2, z, air, PHYS_PHASE_GAS, 0, slab);
        const uint64_t plain = chunk_store_block_get(store, 2, 2, z), shaped = chunk_store_block_get(store, 4, 2, z);
        // Makes sure the medium's word really took the slab; without a shape the shedding below
        // would have nothing to do.
        ASSERT_NE(block_word_shape(shaped), 0);
        for (const int32_t x : {2, 4}) {
            // A gas record and 5 K of heat give the step a reason to look at these cells beyond
            // the plain word.
            ASSERT_TRUE(chunk_store_gas_set(store, x, 2, z, g, 1));
            ASSERT_TRUE(chunk_store_dynamics_wake(store, x, 2, z, 5.0f, 0.0f, CHUNK_TIER_HEAT));
        }
        if (in_pass) phys_heat_pass_begin();
        phys_thermal_cell(store, &params, 0.2f, 2, 2, z, nullptr, nullptr);
        phys_thermal_cell(store, &params, 0.2f, 4, 2, z, nullptr, nullptr);
        if (in_pass) phys_heat_pass_end();
        // The whole word is compared, so rewriting the top from 0 to 256 would count as a change
        // although both mean a full cell.
        EXPECT_EQ(chunk_store_block_get(store, 2, 2, z), plain) << in_pass;
        const uint64_t shed = chunk_store_block_get(store, 4, 2, z);
        EXPECT_EQ(block_word_id(shed), air) << in_pass;
        EXPECT_EQ(block_word_shape(shed), 0) << in_pass;
        EXPECT_NE(shed, shaped) << in_pass;
        cell_gas_t left{};
        ASSERT_TRUE(chunk_store_gas_get(store, 2, 2, z, &left)) << in_pass;
        // Leaving the block alone must not cost the cell its gas: the record is still there with
        // its one species.
        EXPECT_EQ(left.count, 1) << in_pass;
    }
}

TEST_F(PhysThermal, ShapesAreShedOnlyByMatterThatIsNoLongerSolid)
{
    const uint8_t slab = (uint8_t)content.ids.slab;
    const uint64_t fern = block_word_make(content.ids.fern, 0, 0, 0, 0);
    put(1, 2, 2, content.ids.fern, 0);
    chunk_stratum_t under[] = {{water, 100, 1}};
    chunk_store_strata_set(store, 1, 2, 2, under, 1);
    // A fern doesn't survive as a liquid: with the last argument true the cell becomes the medium,
    // and the water stratum recorded with it is removed as well.
    uint64_t out = phys_shed_shape_if_nonsolid(store, &params, 1, 2, 2, fern, blocks_def_by_id(content.ids.fern), true);
    EXPECT_EQ(out, phys_empty_state(&params));
    chunk_strata_t strata;
    EXPECT_FALSE(chunk_store_strata_get(store, 1, 2, 2, &strata));

    // The word carries orientation 3 while put() below stores orientation 0. The call with false
    // hands back 3, which shows that the function works from the word it is given.
    const uint64_t shaped = block_word_make(stone, slab, 3, PHYS_PHASE_LIQUID, 0);
    put(3, 2, 2, stone, PHYS_PHASE_LIQUID, 0, slab);
    // The last argument decides: false returns the word untouched, true sheds the slab.
    EXPECT_EQ(phys_shed_shape_if_nonsolid(store, &params, 3, 2, 2, shaped, blocks_def_by_id(stone), false), shaped);
    out = phys_shed_shape_if_nonsolid(store, &params, 3, 2, 2, shaped, blocks_def_by_id(stone), true);
    EXPECT_EQ(block_word_id(out), stone);
    EXPECT_EQ(block_word_phase(out), PHYS_PHASE_LIQUID);
    EXPECT_EQ(block_word_shape(out), 0);
    EXPECT_EQ(block_word_orientation(out), 0);
    // The slab's half height becomes the top, 128 of 256, so that losing the shape doesn't double
    // the amount of stone.
    EXPECT_EQ(block_word_top(out), 128);
    EXPECT_EQ(chunk_store_block_get(store, 3, 2, 2), out);
    // No shape: nothing to shed.
    const uint64_t plain = block_word_make(water, 0, 0, PHYS_PHASE_LIQUID, 0);
    EXPECT_EQ(phys_shed_shape_if_nonsolid(store, &params, 5, 2, 2, plain, blocks_def_by_id(water), true), plain);
}

TEST_F(PhysThermal, ABodyFreezesTogetherWithinTheBudget)
{
    params.temperature = 250.0f; // the ambient freezes water
    // Five by two cells make one body of 10; the lone cell further on touches none of them.
    for (int32_t x = 1; x <= 5; x++)
        for (int32_t z = 1; z <= 2; z++) put(x, 2, z, water, PHYS_PHASE_LIQUID);
    put(10, 2, 5, water, PHYS_PHASE_LIQUID); // a lone cell

    // A single cell isn't a body, so the bulk change declines it. It isn't counted as refused
    // either: the count is still 0 before the next call.
    EXPECT_FALSE(phys_bulk_phase(store, &params, 1.0f, 10, 2, 5, water, PHYS_PHASE_LIQUID, nullptr, nullptr));
    EXPECT_EQ(block_word_phase(chunk_store_block_get(store, 10, 2, 5)), PHYS_PHASE_LIQUID);

    // With the budget spent, a body that would qualify is turned away and counted.
    g_bulk_budget = 0;
    EXPECT_FALSE(phys_bulk_phase(store, &params, 1.0f, 1, 2, 1, water, PHYS_PHASE_LIQUID, nullptr, nullptr));
    EXPECT_EQ(g_bulk_refused, 1u);

    // Counts the solid cells among the ten of the body; the lone cell is outside the range.
    auto frozen = [&] {
        uint32_t n = 0;
        for (int32_t x = 1; x <= 5; x++)
            for (int32_t z = 1; z <= 2; z++) n += block_word_phase(chunk_store_block_get(store, x, 2, z)) == PHYS_PHASE_SOLID;
        return n;
    };
    // Without convection the surface loses little heat: one cell a step.
    phys_bulk_pass_start();
    ASSERT_TRUE(phys_bulk_phase(store, &params, 1.0f, 1, 2, 1, water, PHYS_PHASE_LIQUID, nullptr, nullptr));
    // The body costs one unit of the budget however many of its cells change, and one unit is
    // left.
    EXPECT_EQ(g_bulk_budget, 1);
    EXPECT_EQ(frozen(), 1u);
    // A windy sky and a fast rate take the whole body at once.
    params.convective_coefficient = 25.0f;
    params.bulk_freeze_rate = 100.0f;
    // The new pass is needed here: within the old one the body has already been handled, and its
    // members would be answered from the memo without freezing further.
    phys_bulk_pass_start();
    ASSERT_TRUE(phys_bulk_phase(store, &params, 1.0f, 1, 2, 2, water, PHYS_PHASE_LIQUID, nullptr, nullptr));
    // The nine cells left over join the one frozen in the step before.
    EXPECT_EQ(frozen(), 10u);
    // A member asked again in the same pass is answered from the memo.
    EXPECT_TRUE(phys_bulk_phase(store, &params, 1.0f, 3, 2, 2, water, PHYS_PHASE_LIQUID, nullptr, nullptr));
    EXPECT_EQ(g_bulk_budget, 1);
    // Turned off by the dimension.
    params.bulk_freeze_rate = 0.0f;
    EXPECT_FALSE(phys_bulk_phase(store, &params, 1.0f, 1, 2, 1, water, PHYS_PHASE_SOLID, nullptr, nullptr));
}

TEST_F(PhysThermal, ARequestChangesTheWrongPhaseOutsideThePassBudget)
{
    params.temperature = 250.0f;
    params.convective_coefficient = 25.0f;
    params.bulk_freeze_rate = 100.0f;
    for (int32_t x = 1; x <= 3; x++) put(x, 2, 2, water, PHYS_PHASE_LIQUID);
    // The budget is empty on purpose. The request succeeds all the same and leaves it at 0, so it
    // neither needs nor takes the share meant for the regular pass.
    g_bulk_budget = 0;
    EXPECT_TRUE(physics_bulk_transition(store, &params, 0.2f, 1, 2, 2, nullptr, nullptr));
    EXPECT_EQ(g_bulk_budget, 0);
    for (int32_t x = 1; x <= 3; x++) EXPECT_EQ(block_word_phase(chunk_store_block_get(store, x, 2, 2)), PHYS_PHASE_SOLID);
    // Nothing in the wrong phase now.
    EXPECT_FALSE(physics_bulk_transition(store, &params, 0.2f, 1, 2, 2, nullptr, nullptr));
    EXPECT_FALSE(physics_bulk_transition(nullptr, &params, 0.2f, 1, 2, 2, nullptr, nullptr));
}

TEST_F(PhysThermal, AQuietCellSettlesItsResidueIntoTheFieldKeepingItsOtherTiers)
{
    put(2, 2, 2, water, PHYS_PHASE_LIQUID);
    // A tenth of a degree is small enough to count as quiet. The motion tier is set too, because
    // the step may drop only the heat tier and must leave the entry to its other user.
    ASSERT_TRUE(chunk_store_dynamics_wake(store, 2, 2, 2, 0.1f, 0.0f, CHUNK_TIER_HEAT | CHUNK_TIER_MOTION));
    float before[6];
    physics_field_read(store, 2, 2, 2, before);
    phys_thermal_cell(store, &params, 0.2f, 2, 2, 2, nullptr, nullptr);
    chunk_dynamics_t d;
    ASSERT_TRUE(chunk_store_dynamics_get(store, 2, 2, 2, &d));
    EXPECT_EQ(d.tiers, CHUNK_TIER_MOTION);
    EXPECT_EQ(d.delta, 0.0f);
    float after[6];
    ASSERT_TRUE(physics_field_read(store, 2, 2, 2, after));
    // The residue isn't thrown away: the first two field values together have grown by the time
    // the cell's delta is 0.
    EXPECT_GT(after[0] + after[1], before[0] + before[1]);
}

TEST_F(PhysThermal, AHotCellStaysAwakeAndWakesItsNeighbours)
{
    put(2, 2, 2, stone, PHYS_PHASE_SOLID);
    put(3, 2, 2, stone, PHYS_PHASE_SOLID);
    // Only the left stone is awake; the right one has no entry yet.
    ASSERT_TRUE(chunk_store_dynamics_wake(store, 2, 2, 2, 200.0f, 0.0f, CHUNK_TIER_HEAT));
    phys_thermal_cell(store, &params, 0.2f, 2, 2, 2, nullptr, nullptr);
    chunk_dynamics_t d;
    ASSERT_TRUE(chunk_store_dynamics_get(store, 2, 2, 2, &d));
    EXPECT_TRUE(d.tiers & CHUNK_TIER_HEAT);
    // The cell has given heat away, but one step of 0.2 takes less than half of it, so it has to
    // stay awake.
    EXPECT_LT(d.delta, 200.0f);
    EXPECT_GT(d.delta, 100.0f);
    // The neighbour's entry can only come from the step of the hot cell, which wakes what it
    // heats.
    ASSERT_TRUE(chunk_store_dynamics_get(store, 3, 2, 2, &d));
    EXPECT_TRUE(d.tiers & CHUNK_TIER_HEAT);
}

TEST_F(PhysThermal, BoilingIntoTheGasLayerNeedsASpeciesSlot)
{
    // Four species fill the gas layer, so steam would need a fifth slot.
    const uint16_t others[4] = {blocks_id_get("base:carbonic"), blocks_id_get("base:helium"),
                                blocks_id_get("base:nitro"), content.ids.flue_gas};
    // boils means steam appears in the gas layer, warms_past that the cell ends well above its
    // boiling point, and banks that unspent heat is held in the latent value.
    struct case_t {
        const char *name;
        bool slot_free;
        float above; // K above the boiling point at the start
        bool boils, warms_past, banks;
    };
    // One 16-unit step of boiling takes about 34 K of a full water cell's heat.
    const case_t cases[] = {
        {"a free slot: boils what the energy pays, banks the rest", true, 100.0f, true, false, true},
        {"no slot, less than a step's energy: stays at the boiling point with a bank", false, 10.0f, false, false, true},
        {"no slot, more energy: warms past the boiling point", false, 100.0f, false, true, false},
    };
    int32_t x = 2;
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        put(x, 2, 2, water, PHYS_PHASE_LIQUID);
        if (!c.slot_free) {
            cell_gas_species_t four[4];
            // One unit of each gas is enough, because slots are counted by species and not by
            // amount.
            for (int i = 0; i < 4; i++) four[i] = {others[i], 1};
            ASSERT_TRUE(chunk_store_gas_set(store, x, 2, 2, four, 4));
        }
        // The boiling point rises with the pressure of the hot gas layer:
        // find the start temperature that lies `above` it.
        const float ta = ambient(x, 2, 2);
        // Temperature sets the pressure and pressure sets the boiling point, so the two are found
        // by repetition: guess 373.15 K, heat the cell, read the pressure, take the new boiling
        // point, and go round again. This relies on the wake call replacing the delta and not
        // adding to it.
        float tm = 0.0f, tx = 373.15f;
        for (int i = 0; i < 20; i++) {
            ASSERT_TRUE(chunk_store_dynamics_wake(store, x, 2, 2, tx + c.above - ta, 0.0f, CHUNK_TIER_HEAT));
            const float pb =
                phys_cell_boil_pressure(store, &params, x, 2, 2, physics_cell_pressure(store, &params, x, 2, 2));
            phys_transition_points(blocks_def_by_id(water), pb, &tm, &tx);
        }
        // The last round moved tx once more after heating the cell, so the start temperature is
        // set again from the final value.
        ASSERT_TRUE(chunk_store_dynamics_wake(store, x, 2, 2, tx + c.above - ta, 0.0f, CHUNK_TIER_HEAT));
        uint32_t kinds = 0;
        phys_thermal_cell(
            store, &params, 0.2f, x, 2, 2,
            [](void *user, int32_t, int32_t, int32_t, uint64_t, float, uint32_t kind) { *(uint32_t *)user |= kind; },
            &kinds);
        // Zeroed first, so a cell without a gas record counts as holding no steam.
        cell_gas_t gas{};
        chunk_store_gas_get(store, x, 2, 2, &gas);
        int32_t at = phys_gas_find(&gas, water);
        const uint32_t steam = at >= 0 ? gas.species[at].amount : 0;
        phys_run_t runs[PHYS_RUNS_MAX];
        uint32_t total = 0;
        phys_cell_runs(store, x, 2, 2, runs, &total);
        // Matter is conserved: what the runs lost must appear as steam, with 256 units in total.
        EXPECT_EQ(total + steam, 256u); // what boiled is in the gas layer
        EXPECT_EQ(steam > 0, c.boils) << steam;
        // Boiling goes in whole steps of 16 units, so a remainder would mean that part of a step
        // was paid out.
        EXPECT_EQ(steam % 16, 0u);
        EXPECT_EQ((kinds & PHYS_CHANGE_GAS) != 0, c.boils);
        chunk_dynamics_t d;
        ASSERT_TRUE(chunk_store_dynamics_get(store, x, 2, 2, &d));
        const float t = ta + d.delta;
        if (c.warms_past) {
            EXPECT_GT(t, tx + 50.0f);
        } else {
            // While heat goes into boiling or into the bank, the temperature is held at the
            // boiling point.
            EXPECT_NEAR(t, tx, 0.5f);
        }
        EXPECT_EQ(d.latent > 0.0f, c.banks) << d.latent;
        // Two cells of medium lie between the cases, so the heat of one doesn't change the start
        // of the next.
        x += 3;
    }
}

TEST_F(PhysThermal, ABurningFuelNeverBoilsAndLosesItsBank)
{
    const uint16_t spirit = blocks_id_get("base:spirit");
    ASSERT_NE(spirit, 0);
    put(2, 2, 2, spirit, PHYS_PHASE_LIQUID);
    ASSERT_TRUE(phys_cell_burn_set(store, 2, 2, 2, spirit, 5.0f));
    ASSERT_TRUE(chunk_store_dynamics_wake(store, 2, 2, 2, 120.0f, 0.0f, CHUNK_TIER_HEAT)); // well above 351 K
    // A bank is given by hand, as if the cell had been on its way to boiling before it caught
    // fire.
    ASSERT_TRUE(chunk_store_dynamics_set_latent(store, 2, 2, 2, 5000.0f));
    phys_thermal_cell(store, &params, 0.2f, 2, 2, 2, nullptr, nullptr);
    cell_gas_t gas{};
    chunk_store_gas_get(store, 2, 2, 2, &gas);
    // A negative index means no vapour of the fuel was added, even though the cell is above its
    // boiling point.
    EXPECT_LT(phys_gas_find(&gas, spirit), 0);
    chunk_dynamics_t d;
    ASSERT_TRUE(chunk_store_dynamics_get(store, 2, 2, 2, &d));
    // The bank is dropped and not kept for later, so the fuel can't boil at once from old heat
    // when the fire goes out.
    EXPECT_EQ(d.latent, 0.0f);
    EXPECT_EQ(block_word_id(chunk_store_block_get(store, 2, 2, 2)), spirit);
}

TEST_F(PhysThermal, StepsInsideAPassMatchStepsOutsideOne)
{
    // Inside a pass the step keeps per-matter values, phase points, the
    // summaries of plain cells and what conduction saw of the neighbours;
    // none of it may change a result. Two equal scenes of mixed matter, some
    // hot enough to boil, one stepped inside passes and one outside.
    chunk_store_t *other = chunk_store_create();
    ASSERT_NE(chunk_store_put(other, chunk_create(0, 0, 0)), nullptr);
    const uint16_t carbonic = blocks_id_get("base:carbonic");
    ASSERT_NE(carbonic, 0);
    std::vector<uint32_t> cells;
    for (chunk_store_t *s : {store, other}) {
        for (int32_t x = 0; x < 24; x++)
            for (int32_t y = 0; y < 12; y++)
                for (int32_t z = 0; z < 12; z++) ASSERT_TRUE(chunk_store_block_set(s, x, y, z, phys_empty_state(&params)));
        // The generator is seeded again for each store, so both draw the same numbers and the
        // scenes are equal cell by cell.
        std::mt19937 rng(41);
        for (int32_t y = 1; y < 6; y++)
            for (int32_t z = 1; z < 9; z++)
                for (int32_t x = 1; x < 20; x++) {
                    const uint32_t kind = rng() % 8;
                    // Draws from 0 to 159 give a delta of -40 to 119 K. Both draws are made before
                    // the switch, so the sequence doesn't depend on the kind of cell.
                    const float delta = (float)(rng() % 160) - 40.0f;
                    switch (kind) {
                    case 0: ASSERT_TRUE(chunk_store_block_set(s, x, y, z, block_word_make(stone, 0, 0, PHYS_PHASE_SOLID, 256))); break;
                    case 1:
                    case 2: ASSERT_TRUE(chunk_store_block_set(s, x, y, z, block_word_make(water, 0, 0, PHYS_PHASE_LIQUID, 256))); break;
                    // Sand up to 96 with water above it up to 200: a cell with two runs and a gap
                    // on top.
                    case 3: {
                        ASSERT_TRUE(chunk_store_block_set(s, x, y, z, block_word_make(content.ids.sand, 0, 0, PHYS_PHASE_SOLID, 96)));
                        const chunk_stratum_t wet{water, 200, PHYS_PHASE_LIQUID};
                        ASSERT_TRUE(chunk_store_strata_set(s, x, y, z, &wet, 1));
                        break;
                    }
                    // The stone fills only a quarter of the cell, and the gas record includes
                    // water vapour, so condensing is possible as well as boiling.
                    case 4: {
                        ASSERT_TRUE(chunk_store_block_set(s, x, y, z, block_word_make(stone, 0, 0, PHYS_PHASE_SOLID, 64)));
                        const cell_gas_species_t g[2] = {{water, 32}, {carbonic, 16}};
                        ASSERT_TRUE(chunk_store_gas_set(s, x, y, z, g, 2));
                        break;
                    }
                    case 5: ASSERT_TRUE(chunk_store_block_set(s, x, y, z, block_word_make(content.ids.wood, 0, 0, PHYS_PHASE_SOLID, 256))); break;
                    default: break; // the medium
                    }
                    ASSERT_TRUE(chunk_store_dynamics_wake(s, x, y, z, delta, 0.0f, CHUNK_TIER_HEAT));
                    // The positions are the same in both stores, so they are collected once. Both
                    // are then stepped in this order, which matters because a step changes its
                    // neighbours.
                    if (s == store) cells.push_back(chunk_cell_index((uint32_t)x, (uint32_t)y, (uint32_t)z));
                }
    }
    for (int round = 0; round < 12; round++) {
        for (chunk_store_t *s : {store, other}) {
            // The heat pass is the only difference between the two; the bulk pass is opened for
            // both, so budget and memo start alike.
            const bool in_pass = s == other;
            phys_bulk_pass_start();
            if (in_pass) phys_heat_pass_begin();
            for (uint32_t c : cells) {
                // Asked again every round, since cells fall asleep and are woken as the heat
                // spreads.
                if (!phys_cell_thermal_active(s, (int32_t)chunk_cell_x(c), (int32_t)chunk_cell_y(c),
                                              (int32_t)chunk_cell_z(c), nullptr))
                    continue;
                phys_thermal_cell(s, &params, 0.2f, (int32_t)chunk_cell_x(c), (int32_t)chunk_cell_y(c),
                                  (int32_t)chunk_cell_z(c), nullptr, nullptr);
            }
            // The passes are closed in the reverse order of opening.
            if (in_pass) phys_heat_pass_end();
            phys_bulk_pass_end();
        }
    }
    const chunk_t *a = chunk_store_get(store, 0, 0, 0), *b = chunk_store_get(other, 0, 0, 0);
    uint32_t awake = 0;
    // The scan takes in the first 49152 cell indices and not just the cells stepped, so heat or
    // gas that spread to others is compared too.
    for (uint32_t c = 0; c < 12 * 4096; c++) {
        const uint32_t x = chunk_cell_x(c), y = chunk_cell_y(c), z = chunk_cell_z(c);
        ASSERT_EQ(chunk_block_get(a, x, y, z), chunk_block_get(b, x, y, z)) << x << " " << y << " " << z;
        chunk_strata_t sa{}, sb{};
        // The return values are compared first: both cells must have the layer or both lack it.
        ASSERT_EQ(chunk_strata_get(a, c, &sa), chunk_strata_get(b, c, &sb));
        ASSERT_EQ(sa.count, sb.count);
        for (uint32_t i = 0; i < sa.count; i++) {
            EXPECT_EQ(sa.runs[i].block, sb.runs[i].block);
            EXPECT_EQ(sa.runs[i].top, sb.runs[i].top);
            EXPECT_EQ(sa.runs[i].phase, sb.runs[i].phase);
        }
        cell_gas_t ga{}, gb{};
        ASSERT_EQ(chunk_gas_get(a, c, &ga), chunk_gas_get(b, c, &gb));
        ASSERT_EQ(ga.count, gb.count);
        // Only the species in use are compared; slots past the count carry no meaning.
        EXPECT_EQ(memcmp(ga.species, gb.species, sizeof(ga.species[0]) * ga.count), 0);
        chunk_dynamics_t da{}, db{};
        ASSERT_EQ(chunk_dynamics_get(a, c, &da), chunk_dynamics_get(b, c, &db)) << x << " " << y << " " << z;
        awake += (da.tiers & CHUNK_TIER_HEAT) != 0;
        // Bit for bit, not merely close.
        const float fa[3] = {da.delta, da.kept, da.latent}, fb[3] = {db.delta, db.kept, db.latent};
        EXPECT_EQ(memcmp(fa, fb, sizeof fa), 0) << x << " " << y << " " << z << ": " << da.delta << " " << db.delta;
        EXPECT_EQ(da.tiers, db.tiers);
        EXPECT_EQ(da.glow_sent, db.glow_sent);
        EXPECT_EQ(da.heat_in, db.heat_in);
    }
    // The scene was still busy when compared.
    EXPECT_GT(awake, 100u);
    // The fixture destroys only its own store.
    chunk_store_destroy(other);
}

TEST_F(PhysThermal, TheClosingLookAtTheNeighboursSeesWhatTheStepChangedAfterConduction)
{
    // Without ambient coupling conduction leaves an asleep neighbour alone.
    // The change report of a glowing cell warms that neighbour afterwards:
    // the step's closing look must see the new entry, not wake the neighbour
    // with what conduction saw of it.
    params.ambient_coupling = 0.0f;
    put(5, 1, 5, stone, PHYS_PHASE_SOLID, 256);
    put(5, 2, 5, stone, PHYS_PHASE_SOLID, 256);
    ASSERT_TRUE(chunk_store_dynamics_wake(store, 5, 2, 5, 700.0f, 0.0f, CHUNK_TIER_HEAT));
    // Passed as the user pointer: the store to write to and the number of reports so far.
    struct report_t {
        chunk_store_t *store;
        int calls;
    } report{store, 0};
    auto on_change = [](void *user, int32_t, int32_t, int32_t, uint64_t, float, uint32_t) {
        report_t *r = (report_t *)user;
        // Only the first report warms the lower stone. The exact 50 K can then be looked for
        // afterwards.
        if (r->calls++ == 0) chunk_store_dynamics_wake(r->store, 5, 1, 5, 50.0f, 0.0f, CHUNK_TIER_HEAT);
    };
    for (bool in_pass : {false, true}) {
        report.calls = 0;
        // The first round left the lower stone awake; it has to be asleep again for the second to
        // test the same thing.
        chunk_store_dynamics_clear(store, 5, 1, 5);
        // The hot cell lost heat in the first round, so it is set back to the same 700 K.
        ASSERT_TRUE(chunk_store_dynamics_wake(store, 5, 2, 5, 700.0f, 0.0f, CHUNK_TIER_HEAT));
        // The first round's report is remembered in the cell as glow already sent. Clearing it
        // makes the second round report again.
        ASSERT_TRUE(chunk_store_dynamics_glow_sent_set(store, 5, 2, 5, 0));
        if (in_pass) phys_heat_pass_begin();
        phys_thermal_cell(store, &params, 0.2f, 5, 2, 5, on_change, &report);
        if (in_pass) phys_heat_pass_end();
        // Without this report the neighbour would never be warmed, and the check below would not
        // test the closing look.
        ASSERT_EQ(report.calls, 1) << in_pass;
        chunk_dynamics_t d{};
        ASSERT_TRUE(chunk_store_dynamics_get(store, 5, 1, 5, &d)) << in_pass;
        // Exactly 50: a closing look that used what conduction saw would take the stone for asleep
        // and wake it over the new entry.
        EXPECT_EQ(d.delta, 50.0f) << in_pass;
    }
}

} // namespace
