// Heat exchange: cell summaries, face conductance, the conduction and sky
// step, the sky walk, latent banking, adding heat, body contacts, and the
// heat balance of a sealed box stepped many times.
#include "physics/phys_heat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "content/blocks.h"
#include "physics/phys_field.h"
#include "physics/phys_runs.h"
#include "physics/phys_temp.h"
#include "world/chunk_cells.h"
#include "world/chunk_layers.h"
#include "tests/support/world_content_fixture.h"

namespace {

// Registered during static initialisation, so it exists before any test starts. Google Test takes
// ownership of the pointer, and nothing here may delete it.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

struct pos_t {
    int32_t x, y, z;
};

// Gives each test its own store holding a single chunk at chunk position 0, 0, 0, and two sets of
// parameters. Helpers speak in cell positions and in deltas, kelvins above the cell's ambient
// temperature, because a delta is what the store keeps.
class PhysHeat : public world_content_test_t {
protected:
    chunk_store_t *store = nullptr;
    physics_params_t air{};    // medium world
    // Gets no medium assigned in SetUp, unlike air, so it relies on the defaults for a null
    // dimension having none. The heat balance tests depend on that: a medium around the cells
    // would carry heat away.
    physics_params_t vacuum{}; // no medium, no sky
    // Ids are looked up again in every SetUp. 0 stands for a block that was not found, and SetUp
    // stops the test there.
    uint16_t anvil = 0, neon = 0, oil = 0;
    void SetUp() override
    {
        // Has to be written before the base SetUp, since the ids are looked up right after it. The
        // frozen temperature makes this block a heat reservoir: it conducts, but its own delta
        // stays where it is.
        content.write("base/blocks/anvil.json",
                      R"({"properties": {"density": {"solid": 7800}, "heat_capacity": 450,
                          "thermal_conductivity": 50}, "frozen_dynamics": {"temperature": 288.15}})");
        // Holds a gas density and nothing else. With no boiling point it serves as the gas that
        // has no phase boundary to bank heat at, and as a second species in gas records.
        content.write("base/blocks/neon.json", R"({"properties": {"density": {"gas": 0.9}}})");
        // Melts at 200 K and boils at 600 K, so a test can warm it some 30 K above ambient and let
        // it cool again without coming near a phase change.
        content.write("base/blocks/oil.json",
                      R"({"properties": {"density": {"liquid": 900}, "heat_capacity": 2000,
                          "thermal_conductivity": 0.15, "melting_point": 200, "boiling_point": 600}})");
        world_content_test_t::SetUp();
        anvil = blocks_id_get("base:anvil");
        neon = blocks_id_get("base:neon");
        oil = blocks_id_get("base:oil");
        ASSERT_TRUE(anvil && neon && oil);
        store = chunk_store_create();
        ASSERT_NE(chunk_store_put(store, chunk_create(0, 0, 0)), nullptr);
        physics_params_from_dimension(nullptr, &air);
        air.medium = content.ids.air;
        physics_params_from_dimension(nullptr, &vacuum);
        // Both sky terms must be zero. With either one left on, a cell open to the sky would lose
        // or gain heat and the sums over a closed set of cells would not balance.
        vacuum.sky_radiation = 0.0f;
        vacuum.sky_convective_coefficient = 0.0f;
    }
    void TearDown() override
    {
        chunk_store_destroy(store);
        world_content_test_t::TearDown();
    }
    // Builds a block word. The argument order differs from block_word_make so that the rarely
    // needed orientation and shape can be left out. The top is in 1/256 of a cell: 256 is a full
    // cell, 128 the lower half.
    uint64_t w(uint16_t id, uint8_t phase = PHYS_PHASE_SOLID, uint16_t top = 256, uint8_t orient = 0,
               uint8_t shape = 0)
    {
        return block_word_make(id, shape, orient, phase, top);
    }
    // Sets the word and, if given, the strata above it. With an empty list the strata call is
    // skipped altogether. A failed ASSERT returns from this helper alone, so the test that called
    // it carries on with the failure recorded.
    void put(pos_t p, uint64_t word, std::vector<chunk_stratum_t> strata = {})
    {
        ASSERT_TRUE(chunk_store_block_set(store, p.x, p.y, p.z, word));
        if (!strata.empty()) {
            ASSERT_TRUE(chunk_store_strata_set(store, p.x, p.y, p.z, strata.data(), (uint32_t)strata.size()));
        }
    }
    // Both ends of each range are included, so 6 to 10 covers five cells. It writes an explicit
    // gas word into each cell, which differs from leaving a cell with no word at all.
    void fill_air(int32_t x0, int32_t x1, int32_t y0, int32_t y1, int32_t z0, int32_t z1)
    {
        for (int32_t y = y0; y <= y1; y++)
            for (int32_t z = z0; z <= z1; z++)
                for (int32_t x = x0; x <= x1; x++)
                    put({x, y, z}, w(content.ids.air, PHYS_PHASE_GAS));
    }
    // Sets the delta, replacing an earlier one, and sets the kept value to 0. The last argument is
    // the tier mask; with 2 phys_cell_thermal_active reports the cell, which a cell woken for
    // motion alone would not show.
    void wake(pos_t p, float delta) { ASSERT_TRUE(chunk_store_dynamics_wake(store, p.x, p.y, p.z, delta, 0, 2)); }
    float delta(pos_t p) { return phys_cell_delta(store, p.x, p.y, p.z); }
    phys_cell_heat_t heat(pos_t p, const physics_params_t *params)
    {
        phys_cell_heat_t h;
        phys_cell_heat(store, params, p.x, p.y, p.z, &h);
        return h;
    }
    // One thermal step of a cell the way a driver runs it: the new delta is stored.
    void step(pos_t p, const physics_params_t *params, float dt)
    {
        // The summary has to describe the cell as it stands now, so it is built anew on every step
        // instead of being carried over from the one before.
        phys_cell_heat_t h = heat(p, params);
        float d = 0.0f;
        phys_cell_thermal_active(store, p.x, p.y, p.z, &d);
        float ta = 0.0f;
        physics_ambient_at(store, params, p.x, p.y, p.z, &ta, nullptr);
        uint64_t word = chunk_store_block_get(store, p.x, p.y, p.z);
        const block_def_t *def = blocks_def_by_id(block_word_id(word));
        // Neighbours' new deltas are written to the store inside this call, while the cell's own
        // new delta is just returned. Dropping the return value would lose one side of each
        // exchange.
        float nd = phys_thermal(store, params, dt, def, &h, p.x, p.y, p.z, d, ta);
        chunk_dynamics_t e{};
        // Waking overwrites the kept value, so it is read back first and passed on unchanged. The
        // entry starts zeroed, which gives a cell without one a kept value of 0.
        chunk_store_dynamics_get(store, p.x, p.y, p.z, &e);
        chunk_store_dynamics_wake(store, p.x, p.y, p.z, nd, e.kept, 2);
    }
    // Sums capacity times delta, the heat held above ambient. Heat in latent banks is not counted.
    // The sum is in doubles because the terms reach about 1e8 with both signs, and float rounding
    // would hide a small loss.
    double energy(const std::vector<pos_t> &cells, const physics_params_t *params)
    {
        double e = 0.0;
        for (const pos_t &p : cells)
            e += (double)heat(p, params).capacity * delta(p);
        return e;
    }
};

TEST_F(PhysHeat, CellWithoutEntryReadsAmbient)
{
    put({3, 3, 3}, w(content.ids.stone));
    float ta = 0.0f;
    physics_ambient_at(store, &air, 3, 3, 3, &ta, nullptr);
    // Starts at a value that is not zero to show that the call writes 0 even when it answers
    // false. Callers such as step use the delta without looking at the answer.
    float d = 7.0f;
    EXPECT_FALSE(phys_cell_thermal_active(store, 3, 3, 3, &d));
    EXPECT_EQ(d, 0.0f);
    EXPECT_FLOAT_EQ(physics_cell_temperature(store, &air, 3, 3, 3), ta);
    wake({3, 3, 3}, 12.0f);
    EXPECT_TRUE(phys_cell_thermal_active(store, 3, 3, 3, &d));
    EXPECT_FLOAT_EQ(physics_cell_temperature(store, &air, 3, 3, 3), ta + 12.0f);
}

TEST_F(PhysHeat, SummariesOfWholeLayeredAndVacuumCells)
{
    // Heat capacity times density: 790 * 2600 = 2.054e6 for stone and 1005 * 1.204, about 1210,
    // for air. A whole stone cell also reads 2600 as its mass, so both figures are per cubic metre
    // and not for the cell's own small volume.
    const float c_stone = 790.0f * 2600.0f, c_air = 1005.0f * 1.204f;
    // A whole stone block.
    put({1, 1, 1}, w(content.ids.stone));
    phys_cell_heat_t h = heat({1, 1, 1}, &air);
    EXPECT_NEAR(h.capacity, c_stone, 1.0f);
    EXPECT_NEAR(h.mass, 2600.0f, 0.1f);
    ASSERT_EQ(h.stack_count, 1);
    EXPECT_EQ(h.stack_top[0], 256);
    EXPECT_TRUE(h.has_condensed);
    EXPECT_FLOAT_EQ(h.top_emissivity, 0.9f);
    EXPECT_EQ(h.top.matter, content.ids.stone);

    // Half stone, water a quarter, the medium fills the rest.
    put({2, 1, 1}, w(content.ids.stone, PHYS_PHASE_SOLID, 128), {{content.ids.water, 192, PHYS_PHASE_LIQUID}});
    h = heat({2, 1, 1}, &air);
    // Strata give the height of their top, not their thickness: water up to 192 over stone up to
    // 128 is 64/256, a quarter. The sum is 1027000 + 1046500 + 302.5 = 2073802.5. The tolerance of
    // 2 is far below the medium's 302.5, so a forgotten medium would fail.
    EXPECT_NEAR(h.capacity, c_stone / 2 + 4186.0f * 1000.0f / 4 + c_air / 4, 2.0f);
    // Mass counts the stone of the block word alone, 2600 / 2. The water's 250 is left out,
    // although its heat capacity is in the sum above.
    EXPECT_NEAR(h.mass, 1300.0f, 0.1f);
    ASSERT_EQ(h.stack_count, 3);
    EXPECT_EQ(h.stack_top[0], 128);
    EXPECT_EQ(h.stack_top[1], 192);
    EXPECT_EQ(h.stack_top[2], 256);
    EXPECT_TRUE(h.stack[2].is_gas);
    EXPECT_EQ(h.bottom.matter, content.ids.stone);
    // The topmost face is the medium, while top_matter and top_phase name the highest condensed
    // layer, here the water. Code that needs the surface under the gas must read those two and not
    // the top face.
    EXPECT_TRUE(h.top.is_gas);
    EXPECT_FLOAT_EQ(h.stack[1].convective, air.liquid_convective_coefficient);
    EXPECT_EQ(h.top_matter, content.ids.water);
    EXPECT_EQ(h.top_phase, PHYS_PHASE_LIQUID);
    // False although the medium fills the upper quarter. The flag is set for the cell of pure
    // medium further down, so it cannot be used to ask whether some medium is in a layered cell.
    EXPECT_FALSE(h.medium_present);

    // The same cell marked vacuum takes no medium.
    ASSERT_TRUE(chunk_store_gas_vacuum_set(store, 2, 1, 1, true));
    h = heat({2, 1, 1}, &air);
    EXPECT_NEAR(h.capacity, c_stone / 2 + 4186.0f * 1000.0f / 4, 2.0f);
    // The empty quarter must not pass for gas, or it would conduct and carry heat by convection
    // like the medium. The capacity drops by the same 302.5 the medium added before.
    EXPECT_FALSE(h.stack[2].is_gas);

    // A cell of only the medium.
    put({3, 1, 1}, w(content.ids.air, PHYS_PHASE_GAS));
    h = heat({3, 1, 1}, &air);
    EXPECT_NEAR(h.capacity, c_air, 0.01f);
    EXPECT_TRUE(h.medium_present);
    EXPECT_TRUE(h.summary.is_gas);
    EXPECT_FLOAT_EQ(h.summary.conductivity, 0.026f);
    // This capacity leaves the medium out, so a cell of medium alone has none, while the summary
    // above counts the medium's full 1210.
    EXPECT_NEAR(physics_cell_matter_heat_capacity(store, &air, 3, 1, 1), 0.0f, 1e-6f);
}

// Every field a summary reader may look at, compared as bits.
void expect_same_summary(const phys_cell_heat_t &a, const phys_cell_heat_t &b, const char *what)
{
    // Floats are compared as bits because == takes 0.0 and -0.0 as equal and a NaN as different
    // from itself. Going field by field keeps padding bytes, which may differ between equal
    // structs, out of the comparison.
    auto face = [what](const phys_heat_face_t &x, const phys_heat_face_t &y) {
        EXPECT_EQ(memcmp(&x.conductivity, &y.conductivity, sizeof(float)), 0) << what;
        EXPECT_EQ(memcmp(&x.emissivity, &y.emissivity, sizeof(float)), 0) << what;
        EXPECT_EQ(memcmp(&x.convective, &y.convective, sizeof(float)), 0) << what;
        EXPECT_EQ(x.is_gas, y.is_gas) << what;
        EXPECT_EQ(x.matter, y.matter) << what;
    };
    EXPECT_EQ(memcmp(&a.capacity, &b.capacity, sizeof(float)), 0) << what << ": " << a.capacity << " " << b.capacity;
    EXPECT_EQ(memcmp(&a.mass, &b.mass, sizeof(float)), 0) << what;
    face(a.summary, b.summary);
    // Stops here on different counts, since the loop below indexes both stacks by one count.
    // Entries past the count are not compared, because nothing promises what they hold.
    ASSERT_EQ(a.stack_count, b.stack_count) << what;
    for (uint32_t i = 0; i < a.stack_count; i++) {
        EXPECT_EQ(a.stack_top[i], b.stack_top[i]) << what;
        face(a.stack[i], b.stack[i]);
    }
    face(a.bottom, b.bottom);
    face(a.top, b.top);
    EXPECT_EQ(a.has_condensed, b.has_condensed) << what;
    EXPECT_EQ(a.medium_present, b.medium_present) << what;
    EXPECT_EQ(memcmp(&a.top_emissivity, &b.top_emissivity, sizeof(float)), 0) << what;
    EXPECT_EQ(a.top_matter, b.top_matter) << what;
    EXPECT_EQ(a.top_phase, b.top_phase) << what;
}

TEST_F(PhysHeat, SummariesKeptInAPassFollowTheCellAndTheParameters)
{
    // Inside a pass the summaries of cells without strata are kept and
    // reused; a cell whose word, gas record or parameters changed within the
    // same pass must read exactly what a fresh build outside a pass gives.
    physics_params_t warmer = air;
    // Changes the medium's share of the capacity and nothing in the cell. A summary kept by word
    // and gas record alone, without the parameters, would come back with the old capacity.
    warmer.medium_heat_capacity = air.medium_heat_capacity * 2.0f;
    physics_params_t stirred = air;
    // Affects liquid faces only. The added 50 makes the value differ from the original even if
    // that one were 0, when tripling alone would change nothing.
    stirred.liquid_convective_coefficient = air.liquid_convective_coefficient * 3.0f + 50.0f;
    const uint16_t water = content.ids.water, flue = content.ids.flue_gas, air_id = content.ids.air;
    struct case_t {
        const char *what;
        uint64_t word;
        std::vector<cell_gas_species_t> gas; // none: no record
        // Tells two empty gas lists apart. With true the cell is marked vacuum and takes no
        // medium; with false it has no record and the medium fills the free space. Those two
        // summaries must not be mixed up.
        bool record;
        const physics_params_t *params;
    };
    const uint64_t low = w(content.ids.stone, PHYS_PHASE_SOLID, 64), high = w(content.ids.stone, PHYS_PHASE_SOLID, 160);
    // The order is part of the test, as many cases differ from the one before in a single thing.
    // From the first to the second the water goes from 32 to 48; between the first two liquid
    // cases the parameters alone change. A summary wrongly reused from the previous case then
    // shows as a mismatch.
    const std::vector<case_t> cases = {
        {"two species", low, {{water, 32}, {neon, 16}}, true, &air},
        {"more of one", low, {{water, 48}, {neon, 16}}, true, &air},
        {"one species", low, {{neon, 16}}, true, &air},
        {"vacuum", low, {}, true, &air},
        {"no record", low, {}, false, &air},
        {"another word", high, {{neon, 16}}, true, &air},
        {"the first again", low, {{water, 32}, {neon, 16}}, true, &air},
        {"a warmer medium", low, {{water, 32}, {neon, 16}}, true, &warmer},
        {"the medium alone", w(content.ids.air, PHYS_PHASE_GAS), {{water, 32}}, true, &air},
        // Full records, then shorter ones in the same cell: what a longer
        // record left past the count is no part of the shorter one.
        {"four species", low, {{water, 32}, {neon, 16}, {flue, 16}, {air_id, 16}}, true, &air},
        {"four, the last one more", low, {{water, 32}, {neon, 16}, {flue, 16}, {air_id, 32}}, true, &air},
        {"four, the third one more", low, {{water, 32}, {neon, 16}, {flue, 48}, {air_id, 32}}, true, &air},
        {"three species", low, {{water, 32}, {neon, 16}, {flue, 48}}, true, &air},
        {"four in another order", low, {{neon, 16}, {water, 32}, {flue, 48}, {air_id, 32}}, true, &air},
        {"two of the four", low, {{neon, 16}, {water, 32}}, true, &air},
        {"a liquid word", w(water, PHYS_PHASE_LIQUID, 128), {}, false, &air},
        {"a liquid word, stirred", w(water, PHYS_PHASE_LIQUID, 128), {}, false, &stirred},
        {"a liquid word with gas, stirred", w(water, PHYS_PHASE_LIQUID, 128), {{neon, 16}}, true, &stirred},
        {"a liquid word with gas", w(water, PHYS_PHASE_LIQUID, 128), {{neon, 16}}, true, &air},
    };
    const pos_t a{4, 4, 4}, b{6, 4, 4};
    // Clears the old gas record before writing the new state. Otherwise a case without a record
    // would inherit the gas of the case before it, as put changes the word and leaves the gas
    // alone.
    auto set = [&](pos_t p, const case_t &c) {
        put(p, c.word);
        ASSERT_TRUE(chunk_store_gas_set(store, p.x, p.y, p.z, nullptr, 0));
        if (c.record && c.gas.empty()) {
            ASSERT_TRUE(chunk_store_gas_vacuum_set(store, p.x, p.y, p.z, true));
        } else if (c.record) {
            ASSERT_TRUE(chunk_store_gas_set(store, p.x, p.y, p.z, c.gas.data(), (uint32_t)c.gas.size()));
        }
    };
    // Reference summaries, each built with no pass open and so from the cell itself. They must be
    // complete before phys_heat_pass_begin, or they would come from the same kept summaries they
    // are meant to check.
    std::vector<phys_cell_heat_t> fresh;
    for (const case_t &c : cases) {
        set(a, c);
        fresh.push_back(heat(a, c.params));
    }
    // One pass over the same cell, and over a second cell between them so
    // that each cell's summary is asked for while another one is kept.
    phys_heat_pass_begin();
    // Cell a walks the 19 cases forwards while cell b walks them backwards: at i = 0 they hold
    // cases 0 and 18. At i = 9 both hold the same case, so one summary may serve two cells.
    for (size_t i = 0; i < cases.size(); i++) {
        set(a, cases[i]);
        set(b, cases[cases.size() - 1 - i]);
        phys_cell_heat_t in_a = heat(a, cases[i].params), in_b = heat(b, cases[cases.size() - 1 - i].params);
        expect_same_summary(in_a, fresh[i], cases[i].what);
        expect_same_summary(in_b, fresh[cases.size() - 1 - i], cases[cases.size() - 1 - i].what);
    }
    phys_heat_pass_end();

    // Far more records than the pass keeps, each differing from others in
    // one species' amount or in the count alone, so that many land in a slot
    // another one left: none may read another's summary.
    std::vector<std::vector<cell_gas_species_t>> records;
    // Varies one species at a time. The record below has four entries and is indexed by k, so it
    // needs more entries if CHUNK_GAS_SPECIES_MAX is ever raised above 4.
    for (uint32_t k = 0; k < CHUNK_GAS_SPECIES_MAX; k++)
        for (uint16_t step = 0; step < 80; step++) {
            std::vector<cell_gas_species_t> g = {{water, 32}, {neon, 16}, {flue, 16}, {air_id, 16}};
            // Runs from 16 to 648 in steps of 8. Some records come out equal, for example where
            // the varied amount hits its usual value; that does no harm, as results are compared
            // by index.
            g[k].amount = (uint16_t)(16 + 8 * step);
            records.push_back(g);
            // Every eighth step also adds the record cut down to its first k + 1 species. With
            // four species that makes 320 full records and 40 cut ones. The cut ones share their
            // leading entries with a full record and differ in the count.
            if (step % 8 == 0) {
                g.resize(k + 1);
                records.push_back(g);
            }
        }
    std::vector<phys_cell_heat_t> fresh_records;
    for (const auto &g : records) {
        set(a, case_t{"", low, g, true, &air});
        fresh_records.push_back(heat(a, &air));
    }
    phys_heat_pass_begin();
    // In the second round each record meets whatever the whole first round left behind, including
    // summaries kept for records that come later in the list.
    for (int round = 0; round < 2; round++)
        for (size_t i = 0; i < records.size(); i++) {
            set(a, case_t{"", low, records[i], true, &air});
            // The second number is the count of species in the record, not the number of records.
            const std::string what = "record " + std::to_string(i) + " of " + std::to_string(records[i].size());
            expect_same_summary(heat(a, &air), fresh_records[i], what.c_str());
        }
    phys_heat_pass_end();
}

TEST_F(PhysHeat, ConductionOfAPlainCellMatchesTheGeneralStep)
{
    // A cell holding its block word alone may lend its own summary and
    // definition to neighbours of the same word. Neighbours of that word
    // with strata or gas, of the same matter with another word, and of other
    // matter must still conduct exactly as the general step has them, in a
    // pass and outside one: the new delta, the neighbours' entries and what
    // the step saw of each, bit for bit.
    const uint16_t water = content.ids.water, stone = content.ids.stone;
    // Four words for the three relations that matter here: pool is the cell's own word, shallow is
    // the same matter with another top, rock and gas are other matter.
    const uint64_t pool = w(water, PHYS_PHASE_LIQUID), shallow = w(water, PHYS_PHASE_LIQUID, 128),
                   rock = w(stone), gas = w(content.ids.air, PHYS_PHASE_GAS);
    struct nb_t {
        uint64_t word;
        // NaN cannot be mistaken for a real delta, and 0 could not serve as the marker because a
        // cell awake at ambient temperature is a case of its own.
        float delta; // NaN: no entry
        bool strata, record;
    };
    struct case_t {
        const char *what;
        uint64_t own;
        float own_delta;
        nb_t nbs[6]; // by PHYS_NEIGHBOURS order
    };
    const float none = NAN;
    const std::vector<case_t> cases = {
        {"a pool's inside",
         pool,
         6.0f,
         {{pool, 1.0f, false, false},
          {pool, none, false, false},
          {pool, 12.0f, false, false},
          {pool, -3.0f, false, false},
          {pool, 6.0f, false, false},
          {pool, 0.5f, false, false}}},
        {"the same word with strata or gas",
         pool,
         20.0f,
         {{pool, 2.0f, true, false},
          {pool, 4.0f, false, true},
          {shallow, 1.0f, false, false},
          {pool, none, false, false},
          {pool, 3.0f, true, true},
          {rock, 7.0f, false, false}}},
        {"other matter all round",
         rock,
         -8.0f,
         {{w(anvil), 0.0f, false, false},
          {gas, 9.0f, false, true},
          {w(oil, PHYS_PHASE_LIQUID), 2.0f, false, false},
          {rock, none, false, false},
          {pool, 5.0f, false, false},
          {rock, 1.0f, false, false}}},
    };
    const pos_t at{8, 8, 8};
    struct out_t {
        float delta;
        chunk_dynamics_t entries[6];
        bool has[6];
        phys_heat_seen_t seen[6];
    };
    // Builds the same small world from nothing on each call, since a step writes the neighbours'
    // deltas and a second step on the same store would start from other temperatures.
    auto run = [&](const case_t &c, bool plain, bool pass) {
        // The helpers work on the member store, so it is swapped for the length of the run and put
        // back before returning. A failed ASSERT inside a helper leaves just the helper, so the
        // swap back is still reached.
        chunk_store_t *saved = store;
        store = chunk_store_create();
        chunk_store_put(store, chunk_create(0, 0, 0));
        fill_air(6, 10, 6, 10, 6, 10);
        put(at, c.own);
        wake(at, c.own_delta);
        for (uint32_t f = 0; f < 6; f++) {
            const pos_t p{at.x + PHYS_NEIGHBOURS[f][0], at.y + PHYS_NEIGHBOURS[f][1], at.z + PHYS_NEIGHBOURS[f][2]};
            const nb_t &n = c.nbs[f];
            if (n.strata)
                put(p, n.word, {{stone, 64, PHYS_PHASE_SOLID}, {water, 256, PHYS_PHASE_LIQUID}});
            else
                put(p, n.word);
            if (n.record) {
                const cell_gas_species_t g[1] = {{water, 32}};
                EXPECT_TRUE(chunk_store_gas_set(store, p.x, p.y, p.z, g, 1));
            }
            if (!std::isnan(n.delta))
                wake(p, n.delta);
        }
        // Opened after the cells are laid out and closed before the store is read and destroyed,
        // so no kept summary outlives the world it was built from.
        if (pass)
            phys_heat_pass_begin();
        const phys_cell_heat_t h = heat(at, &air);
        float ta = 0.0f;
        physics_ambient_at(store, &air, at.x, at.y, at.z, &ta, nullptr);
        const block_def_t *def = blocks_def_by_id(block_word_id(c.own));
        // Zeroed so that a neighbour the step says nothing about has the same contents in both
        // runs.
        out_t out{};
        // The plain form takes the cell's own word as well, which lets it spot neighbours with an
        // equal word. Every other argument is the same in both calls, so a difference in the
        // results comes from that shortcut.
        out.delta = plain ? phys_thermal_seen_plain(store, &air, 20.0f, def, &h, &c.own, at.x, at.y, at.z,
                                                    c.own_delta, ta, out.seen)
                          : phys_thermal_seen(store, &air, 20.0f, def, &h, at.x, at.y, at.z, c.own_delta, ta, out.seen);
        if (pass)
            phys_heat_pass_end();
        for (uint32_t f = 0; f < 6; f++)
            out.has[f] = chunk_store_dynamics_get(store, at.x + PHYS_NEIGHBOURS[f][0], at.y + PHYS_NEIGHBOURS[f][1],
                                                  at.z + PHYS_NEIGHBOURS[f][2], &out.entries[f]);
        chunk_store_destroy(store);
        store = saved;
        return out;
    };
    for (const case_t &c : cases) {
        for (bool pass : {false, true}) {
            const out_t general = run(c, false, pass), plain = run(c, true, pass);
            const std::string what = std::string(c.what) + (pass ? ", in a pass" : ", outside a pass");
            EXPECT_EQ(memcmp(&general.delta, &plain.delta, sizeof(float)), 0)
                << what << ": " << general.delta << " " << plain.delta;
            // Guards against an empty success: two steps that both did nothing would also agree
            // bit for bit.
            EXPECT_NE(general.delta, c.own_delta) << what << ": the neighbours conduct";
            for (uint32_t f = 0; f < 6; f++) {
                ASSERT_EQ(general.has[f], plain.has[f]) << what << ", face " << f;
                if (general.has[f]) {
                    EXPECT_EQ(memcmp(&general.entries[f].delta, &plain.entries[f].delta, sizeof(float)), 0)
                        << what << ", face " << f;
                    // Equal deltas are not enough. A neighbour left in other tiers would be picked
                    // up by other work later on.
                    EXPECT_EQ(general.entries[f].tiers, plain.entries[f].tiers) << what << ", face " << f;
                }
                const phys_heat_seen_t &a = general.seen[f], &b = plain.seen[f];
                EXPECT_EQ(a.known, b.known) << what << ", face " << f;
                // With known false in both, the remaining fields carry no meaning and are skipped.
                if (!a.known)
                    continue;
                EXPECT_EQ(a.matterless, b.matterless) << what << ", face " << f;
                EXPECT_EQ(a.frozen, b.frozen) << what << ", face " << f;
                EXPECT_EQ(a.awake, b.awake) << what << ", face " << f;
                EXPECT_EQ(memcmp(&a.delta, &b.delta, sizeof(float)), 0) << what << ", face " << f;
            }
        }
    }
}

TEST_F(PhysHeat, SidewaysStrataShowTheirSummaryUpAndDown)
{
    put({1, 1, 1}, w(content.ids.stone, PHYS_PHASE_SOLID, 128, 1), {{content.ids.sand, 256, PHYS_PHASE_SOLID}});
    phys_cell_heat_t h = heat({1, 1, 1}, &air);
    EXPECT_EQ(h.stack_count, 0);
    // Orientation 1 sets the layers side by side, so both reach the lower and upper faces and
    // their conductivities are averaged by share: (2.5 + 0.3) / 2 = 1.4. No layer stack exists
    // along the vertical, hence the count of 0.
    EXPECT_NEAR(h.summary.conductivity, (2.5f + 0.3f) / 2, 1e-5f);
    EXPECT_FLOAT_EQ(h.bottom.conductivity, h.summary.conductivity);
    EXPECT_FLOAT_EQ(h.top.conductivity, h.summary.conductivity);
    // It conducts to the cell above through that averaged face.
    put({1, 2, 1}, w(content.ids.stone));
    wake({1, 1, 1}, 0.0f);
    wake({1, 2, 1}, 50.0f);
    step({1, 1, 1}, &vacuum, 1.0f);
    // Two half cells in series give the harmonic mean: 2 * 2.5 * 1.4 / 3.9, about 1.795. The layer
    // that conducts worse weighs more than in a plain average.
    float k = 2 * 2.5f * 1.4f / (2.5f + 1.4f);
    float C = h.capacity, Cn = 790.0f * 2600.0f, L = 0.1f;
    // Two capacities that exchange heat approach each other at the rate of C * Cn / (C + Cn). With
    // the exponential below, even a very long step ends at the common temperature and cannot
    // overshoot it.
    double cr = (double)C * Cn / (C + Cn);
    double f = std::fmin(1.0, 1.0 - std::exp(-k / (L * L) * 1.0 / cr));
    // The 50 K difference times cr is the heat needed for full balance, f the part reached in one
    // second. The step takes half of that, and dividing by C turns it into the cell's own rise.
    EXPECT_NEAR(delta({1, 1, 1}), 50.0 * cr * f * 0.5 / C, 1e-4);
}

TEST_F(PhysHeat, FaceConductanceByKindOfFace)
{
    const float L = 0.1f, T = 300.0f;
    // Fields in order: conductivity, emissivity, whether it is gas, convective coefficient,
    // matter. Adding or moving a field in phys_heat_face_t would silently shift these values.
    phys_heat_face_t water{0.6f, 0.0f, 0, 500.0f, content.ids.water};
    phys_heat_face_t water2 = water;
    phys_heat_face_t stone{2.5f, 0.9f, 0, 0.0f, content.ids.stone};
    phys_heat_face_t gas{0.026f, 0.5f, 1, 0.0f, 0};
    // Set by hand so that the expected value below does not hang on the default of the parameters.
    air.convective_coefficient = 10.0f;
    float k_sg = 2 * 2.5f * 0.026f / 2.526f;
    // The surface coefficient is multiplied by the cell length to act as a conductivity. Radiation
    // gives 4 * 5.670374e-8 * 0.9 * 0.5 * 300^3, about 2.76, and convection 10, so the result is
    // 12.76 * 0.1 = 1.276. That is some 25 times plain conduction across the same pair, 0.0515.
    float rad = (4 * 5.670374e-8f * 0.9f * 0.5f * T * T * T + 10.0f) * L;
    struct {
        const char *name;
        phys_heat_face_t a, b;
        bool same_phase;
        float want;
    } cases[] = {
        {"same liquid: conduction only", water, water2, false, 0.6f},
        {"liquid on other matter: surface term", water, stone, false, 500.0f * L},
        {"gas on condensed: radiation and convection", stone, gas, false, rad},
        {"gas on condensed in one phase: conduction", stone, gas, true, k_sg},
        {"gas on gas", gas, gas, false, 0.026f},
    };
    for (const auto &c : cases)
        EXPECT_NEAR(_face_keff(&air, &c.a, &c.b, T, c.same_phase), c.want, 1e-4f * c.want) << c.name;
}

TEST_F(PhysHeat, ChangesBelowTheFloorLeaveBothCells)
{
    put({1, 1, 1}, w(content.ids.stone));
    put({2, 1, 1}, w(content.ids.stone));
    wake({1, 1, 1}, 0.0f);
    wake({2, 1, 1}, 1e-4f);
    phys_cell_heat_t h = heat({1, 1, 1}, &vacuum);
    float nd = phys_thermal(store, &vacuum, 0.05f, blocks_def_by_id(content.ids.stone), &h, 1, 1, 1, 0.0f, 288.15f);
    // Exact equality is intended. If a change too small to keep were dropped on one side and
    // applied on the other, a little heat would appear or vanish on every step.
    EXPECT_EQ(nd, 0.0f);
    EXPECT_EQ(delta({2, 1, 1}), 1e-4f);
    // A large difference moves both by the same heat.
    wake({2, 1, 1}, 40.0f);
    nd = phys_thermal(store, &vacuum, 1.0f, blocks_def_by_id(content.ids.stone), &h, 1, 1, 1, 0.0f, 288.15f);
    EXPECT_GT(nd, 0.0f);
    // The first cell's new delta is in nd and was not stored, the neighbour's is in the store.
    // Both are whole stone with equal capacity, so the deltas must still add up to 40.
    EXPECT_NEAR(nd + delta({2, 1, 1}), 40.0f, 1e-4f);
}

TEST_F(PhysHeat, NeighbourOutsideTheThermalTierKeepsItsHeat)
{
    put({1, 1, 1}, w(content.ids.stone));
    put({2, 1, 1}, w(content.ids.stone));
    wake({1, 1, 1}, 0.0f);
    // Has a delta but is not in the heat tier, so it runs no thermal step of its own. Its
    // neighbour's step must still read the 30 K and write back what it took.
    ASSERT_TRUE(chunk_store_dynamics_wake(store, 2, 1, 1, 30.0f, 0, CHUNK_TIER_MOTION));
    step({1, 1, 1}, &vacuum, 10.0f);
    float own = delta({1, 1, 1}), theirs = delta({2, 1, 1});
    EXPECT_GT(own, 0.0f);
    EXPECT_LT(theirs, 30.0f);
    // Ten seconds move at most about 250 * 10 * 30 / 2.054e6 = 0.037 K, so a loss of more than a
    // kelvin would mean the delta had been reset.
    EXPECT_GT(theirs, 29.0f);
    EXPECT_NEAR(own + theirs, 30.0f, 1e-4f); // same capacity on both sides
}

TEST_F(PhysHeat, FrozenTemperatureNeighbourIsAReservoir)
{
    put({1, 1, 1}, w(oil, PHYS_PHASE_LIQUID));
    put({2, 1, 1}, w(anvil));
    wake({1, 1, 1}, 30.0f);
    wake({2, 1, 1}, 0.0f);
    float prev = 30.0f;
    for (int i = 0; i < 300; i++) {
        step({1, 1, 1}, &vacuum, 10.0f);
        float d = delta({1, 1, 1});
        // The oil may fall towards the reservoir and stop there. Neither a rise nor a swing below
        // ambient is allowed at any of the 300 steps.
        ASSERT_LE(d, prev);
        ASSERT_GE(d, 0.0f);
        prev = d;
        // Compared exactly on every step: the reservoir takes up the oil's heat without changing
        // by a single bit. Heat is therefore not conserved in this pair, and such blocks have no
        // place in a balance test.
        ASSERT_EQ(delta({2, 1, 1}), 0.0f);
    }
    EXPECT_LT(prev, 15.0f);
    // The reservoir's own step never moves it.
    phys_cell_heat_t h = heat({2, 1, 1}, &vacuum);
    EXPECT_EQ(phys_thermal(store, &vacuum, 0.5f, blocks_def_by_id(anvil), &h, 2, 1, 1, 3.0f, 288.15f), 3.0f);
}

TEST_F(PhysHeat, SkyNeverFlipsTheSign)
{
    physics_params_t p = vacuum;
    p.sky_radiation = 1.0f;
    // Chosen far beyond what a plain step could bear. At 200 K and 100 s the loss worked out once
    // from the start would cool the stone by about 97000 K, so the step itself has to keep the
    // delta from crossing zero.
    p.sky_convective_coefficient = 1e6f;
    // The highest cell of the only chunk, with nothing above it, so the sky reaches it.
    put({1, 63, 1}, w(content.ids.stone));
    phys_cell_heat_t h = heat({1, 63, 1}, &p);
    const block_def_t *def = blocks_def_by_id(content.ids.stone);
    for (float d : {200.0f, 0.5f, -0.5f, -200.0f}) {
        float nd = phys_thermal(store, &p, 100.0f, def, &h, 1, 63, 1, d, 288.15f);
        if (d > 0)
            EXPECT_GE(nd, 0.0f) << d;
        else
            EXPECT_LE(nd, 0.0f) << d;
        // Strictly smaller, so a step that avoids the sign change by leaving the delta alone fails
        // too.
        EXPECT_LT(std::fabs(nd), std::fabs(d)) << d;
    }
    // A gentle sky loses what its formula says.
    p.sky_convective_coefficient = 5.0f;
    float g = 20.0f, ta = 288.15f;
    // Convection gives 5 * 20 = 100 and radiation about 108, together 208 per square metre.
    // Dividing by the cell length 0.1 makes it 2083 per cubic metre, which cools stone by about
    // 0.001 K in one second. The tolerance is a tenth of that.
    float loss = (5.0f * g + 1.0f * 0.9f * 5.670374e-8f * (std::pow(ta + g, 4.0f) - std::pow(ta, 4.0f))) / 0.1f;
    EXPECT_NEAR(phys_thermal(store, &p, 1.0f, def, &h, 1, 63, 1, g, ta), g - loss / h.capacity, 1e-4f);
}

TEST_F(PhysHeat, SkyWalk)
{
    // Nothing above in this chunk and no chunk above: open.
    EXPECT_TRUE(phys_sky_open(store, &air, 5, 10, 5));
    // A roof in the same chunk covers; gas does not.
    put({5, 40, 5}, w(content.ids.air, PHYS_PHASE_GAS));
    put({5, 41, 5}, w(neon, PHYS_PHASE_GAS));
    EXPECT_TRUE(phys_sky_open(store, &air, 5, 10, 5));
    // Liquid an eighth of a cell deep is already a roof: condensed matter covers no matter how
    // thin it is.
    put({5, 50, 5}, w(content.ids.water, PHYS_PHASE_LIQUID, 32));
    EXPECT_FALSE(phys_sky_open(store, &air, 5, 10, 5));
    // Asked from the water's own cell the sky is open, as the walk starts in the cell above and
    // does not count the one it begins in.
    EXPECT_TRUE(phys_sky_open(store, &air, 5, 50, 5));
    // A uniform chunk of stone higher up covers.
    chunk_t *roof = chunk_create(0, 1, 0);
    chunk_void_fill(roof, w(content.ids.stone));
    ASSERT_NE(chunk_store_put(store, roof), nullptr);
    EXPECT_FALSE(phys_sky_open(store, &air, 5, 50, 5));
    EXPECT_FALSE(physics_cell_sky_open(store, &air, 5, 50, 5));
    EXPECT_FALSE(physics_cell_sky_open(store, nullptr, 5, 50, 5));
    // Past 32 chunks of open gas the column counts as open, even under a roof.
    chunk_store_t *tall = chunk_store_create();
    // Makes chunks 0 to 32, with the lid in chunk 33 directly above. The two starting heights
    // below differ by one chunk, which puts the lid just outside and just inside the limit.
    for (int32_t cy = 0; cy < 33; cy++)
        ASSERT_NE(chunk_store_put(tall, chunk_create(0, cy, 0)), nullptr);
    chunk_t *lid = chunk_create(0, 33, 0);
    chunk_void_fill(lid, w(content.ids.stone));
    ASSERT_NE(chunk_store_put(tall, lid), nullptr);
    EXPECT_TRUE(phys_sky_open(tall, &air, 0, 63, 0));   // chunks 1..32: the lid is not reached
    EXPECT_FALSE(phys_sky_open(tall, &air, 0, 127, 0)); // chunks 2..33 reach it
    // Made by this test and not by the fixture, so TearDown does not free it.
    chunk_store_destroy(tall);
}

TEST_F(PhysHeat, AddingHeatRespectsTargetAndZeroKelvin)
{
    put({1, 1, 1}, w(content.ids.stone));
    float C = heat({1, 1, 1}, &air).capacity;
    // No entry exists yet, so this is the ambient temperature, and it stays valid as such after
    // the cell has been warmed.
    float ta = physics_cell_temperature(store, &air, 1, 1, 1);
    // Target already exceeded: nothing.
    EXPECT_EQ(physics_cell_heat_add(store, &air, 1, 1, 1, 1e6f, ta - 1.0f, nullptr, nullptr), 0.0f);
    chunk_dynamics_t none{};
    // A refused add must not leave an entry behind either, or every pointless heating attempt
    // would wake a cell.
    EXPECT_FALSE(chunk_store_dynamics_get(store, 1, 1, 1, &none));
    // Capped at the target.
    float got = physics_cell_heat_add(store, &air, 1, 1, 1, 1e12f, ta + 10.0f, nullptr, nullptr);
    EXPECT_NEAR(got, 10.0f * C, 1e-3f * C);
    EXPECT_NEAR(delta({1, 1, 1}), 10.0f, 1e-3f);
    // Removing far too much stops at 0 K.
    got = physics_cell_heat_add(store, &air, 1, 1, 1, -1e15f, 0.0f, nullptr, nullptr);
    EXPECT_NEAR(got, -(ta + 10.0f) * C, 1e-3f * (ta * C));
    EXPECT_NEAR(physics_cell_temperature(store, &air, 1, 1, 1), 0.0f, 1e-2f);
    // Nothing for a matterless cell or no heat.
    EXPECT_EQ(physics_cell_heat_add(store, &vacuum, 9, 9, 9, 100.0f, 0.0f, nullptr, nullptr), 0.0f);
    EXPECT_EQ(physics_cell_heat_add(store, &air, 1, 1, 1, 0.0f, 0.0f, nullptr, nullptr), 0.0f);
}

// Counts the reports and holds the values of the last one, so kind and delta can be relied on when
// calls is 1.
struct change_log_t {
    int calls = 0;
    uint32_t kind = 0;
    float delta = 0.0f;
};

void _record(void *user, int32_t, int32_t, int32_t, uint64_t, float delta, uint32_t kind)
{
    auto *log = (change_log_t *)user;
    log->calls++;
    log->kind = kind;
    log->delta = delta;
}

TEST_F(PhysHeat, AddingHeatMarksWakesAndReports)
{
    put({1, 1, 1}, w(content.ids.stone));
    put({1, 2, 1}, w(content.ids.stone));
    put({2, 1, 1}, w(content.ids.water, PHYS_PHASE_LIQUID));
    float C = heat({1, 1, 1}, &air).capacity;
    change_log_t log;
    EXPECT_FLOAT_EQ(physics_cell_heat_add(store, &air, 1, 1, 1, 5.0f * C, 0.0f, _record, &log), 5.0f * C);
    // One report, for the heated cell. The neighbours woken by the same call did not change
    // temperature and are not reported.
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.kind, (uint32_t)PHYS_CHANGE_TEMPERATURE);
    EXPECT_NEAR(log.delta, 5.0f, 1e-4f);
    chunk_dynamics_t e{};
    ASSERT_TRUE(chunk_store_dynamics_get(store, 1, 1, 1, &e));
    EXPECT_EQ(e.heat_in, PHYS_HEAT_INPUT_MARK);
    EXPECT_TRUE(e.tiers & CHUNK_TIER_HEAT);
    // One neighbour above and one beside, one solid and one liquid: waking must not depend on
    // direction or phase. Without it the heat would sit in this cell until something else woke
    // them.
    for (pos_t p : {pos_t{1, 2, 1}, pos_t{2, 1, 1}}) {
        ASSERT_TRUE(chunk_store_dynamics_get(store, p.x, p.y, p.z, &e));
        EXPECT_TRUE(e.tiers & CHUNK_TIER_HEAT);
    }
    EXPECT_FALSE(chunk_store_dynamics_get(store, 0, 1, 1, &e)); // matterless neighbour stays asleep
}

TEST_F(PhysHeat, MeltingBankFillsBeforeTheTemperatureMoves)
{
    // A block of ice held at its melting point with a little banked.
    put({1, 1, 1}, w(content.ids.water, PHYS_PHASE_SOLID));
    float ta = physics_cell_temperature(store, &air, 1, 1, 1);
    // The store keeps deltas, so an absolute temperature is set as its distance from the ambient
    // one.
    wake({1, 1, 1}, 273.15f - ta);
    ASSERT_TRUE(chunk_store_dynamics_set_latent(store, 1, 1, 1, 1000.0f));
    float banked = 0.0f, need = 0.0f;
    physics_cell_latent(store, &air, 1, 1, 1, &banked, &need);
    EXPECT_FLOAT_EQ(banked, 1000.0f);
    // The heat to melt the whole cell: latent heat per kilogram times the ice's mass. It is the
    // upper limit of the bank.
    EXPECT_FLOAT_EQ(need, 334000.0f * heat({1, 1, 1}, &air).mass);
    // Heat goes into the bank, not the temperature.
    EXPECT_FLOAT_EQ(physics_cell_heat_add(store, &air, 1, 1, 1, 5e6f, 0.0f, nullptr, nullptr), 5e6f);
    chunk_dynamics_t e{};
    ASSERT_TRUE(chunk_store_dynamics_get(store, 1, 1, 1, &e));
    // All 5e6 J lands in the bank, giving 5001000 J, and the temperature stays at the melting
    // point as checked next.
    EXPECT_FLOAT_EQ(e.latent, 1000.0f + 5e6f);
    EXPECT_NEAR(physics_cell_temperature(store, &air, 1, 1, 1), 273.15f, 1e-3f);
    // More than the need: the bank stops at the need and the rest warms the cell.
    float C = heat({1, 1, 1}, &air).capacity;
    // What the bank still lacks plus the heat for 2 K. The second part must show up as 273.15 + 2
    // = 275.15 K.
    float extra = need - e.latent + 2.0f * C;
    EXPECT_NEAR(physics_cell_heat_add(store, &air, 1, 1, 1, extra, 0.0f, nullptr, nullptr), extra, 1e-3f * extra);
    ASSERT_TRUE(chunk_store_dynamics_get(store, 1, 1, 1, &e));
    // The bank stays full and is not emptied: adding heat does not change the phase here, so the
    // cell remains ice above its melting point with its melting heat in store.
    EXPECT_FLOAT_EQ(e.latent, need);
    EXPECT_NEAR(physics_cell_temperature(store, &air, 1, 1, 1), 275.15f, 1e-2f);
    // Removing heat through this path leaves at least 1 J in the bank.
    wake({1, 1, 1}, 273.15f - ta);
    // Asks for twice what a full bank holds, so the bank cannot cover it and its lower limit comes
    // into play.
    physics_cell_heat_add(store, &air, 1, 1, 1, -2.0f * need, 0.0f, nullptr, nullptr);
    ASSERT_TRUE(chunk_store_dynamics_get(store, 1, 1, 1, &e));
    EXPECT_FLOAT_EQ(e.latent, 1.0f);
}

TEST_F(PhysHeat, LatentBoundaries)
{
    const block_def_t *water = blocks_def_by_id(content.ids.water);
    const block_def_t *neon_def = blocks_def_by_id(neon);
    const float P = PHYS_PRESSURE_STANDARD;
    // Each case moves from t0 to t1. A boundary also counts when both lie beyond it on the far
    // side, as for ice going from 290 to 300 K: matter in the wrong phase for its temperature
    // still has to pass its bank.
    struct {
        const char *name;
        const block_def_t *def;
        uint8_t phase;
        float t0, t1;
        bool found;
        float boundary;
        bool boiling;
    } cases[] = {
        {"ice warming through melting", water, PHYS_PHASE_SOLID, 270, 280, true, 273.15f, false},
        {"ice already above its melting point", water, PHYS_PHASE_SOLID, 290, 300, true, 273.15f, false},
        {"ice staying cold", water, PHYS_PHASE_SOLID, 250, 260, false, 0, false},
        {"water warming through boiling", water, PHYS_PHASE_LIQUID, 370, 380, true, 373.15f, true},
        {"water below freezing", water, PHYS_PHASE_LIQUID, 260, 250, true, 273.15f, false},
        {"steam cooling through boiling", water, PHYS_PHASE_GAS, 380, 370, true, 373.15f, true},
        {"steam staying hot", water, PHYS_PHASE_GAS, 400, 410, false, 0, false},
        {"gas without a boiling point", neon_def, PHYS_PHASE_GAS, 300, 200, false, 0, false},
    };
    for (const auto &c : cases) {
        float b = 0.0f;
        bool boiling = false;
        ASSERT_EQ(phys_latent_boundary(c.def, c.phase, P, c.t0, c.t1, &b, &boiling), c.found) << c.name;
        // The outputs are read when a boundary was found. Otherwise they are left unchecked, and
        // the table's 0 and false are placeholders.
        if (c.found) {
            EXPECT_NEAR(b, c.boundary, 0.05f) << c.name;
            EXPECT_EQ(boiling, c.boiling) << c.name;
        }
    }
}

TEST_F(PhysHeat, ApplyingLatentHeat)
{
    const block_def_t *water = blocks_def_by_id(content.ids.water);
    // Round numbers for working by hand: need is 3.34e6 J, and with C = 20000 J/K that equals 167
    // K of warming.
    const float P = PHYS_PRESSURE_STANDARD, mass = 10.0f, C = 20000.0f, need = mass * 334000.0f;
    // Vapour at 2.1 MPa lifts water's boiling point far above 376 K.
    const float lifted = 2.1e6f;
    float melt = 0.0f, boil = 0.0f;
    phys_transition_points(water, lifted, &melt, &boil);
    // The lifted cases end at 396.5 K at most. The boiling point must lie above that, or they
    // would meet a boundary after all and test something else.
    ASSERT_GT(boil, 400.0f);
    // The full bank case starts at need - 20000 and has 2 K to spend, 40000 J. The first 20000 J
    // fill the bank, the other 20000 J warm the cell by 1 K to 274.15. Complete freezing starts
    // 170 K below the boundary: 167 K pay for the latent heat and 3 K remain, giving 270.15. Both
    // end with an empty bank.
    struct {
        const char *name;
        uint8_t phase;
        float pressure, t_old, t_new, bank;
        // Where no boundary holds the bank, it is divided by C and added to t_new: 5000 / 20000 =
        // 0.25 K gives 255.25, and 4e5 / 20000 = 20 K gives 396.5.
        float want_t, want_bank;
    } cases[] = {
        {"ice starts banking at the melting point", PHYS_PHASE_SOLID, P, 272.15f, 275.15f, 0, 273.15f, 2 * C},
        {"a full bank lets the rest through", PHYS_PHASE_SOLID, P, 273.15f, 273.15f + 2.0f, need - C, 274.15f, 0},
        {"water freezing starts from a full bank", PHYS_PHASE_LIQUID, P, 274.15f, 272.15f, 0, 273.15f, need - C},
        {"water freezing completely", PHYS_PHASE_LIQUID, P, 273.15f, 273.15f - need / C - 3.0f, 0, 270.15f, 0},
        // A bank that no boundary holds any more goes back into the
        // temperature as heat: it never vanishes.
        {"no boundary crossed", PHYS_PHASE_SOLID, P, 250.0f, 255.0f, 5000.0f, 255.25f, 0},
        {"boiling point lifted away", PHYS_PHASE_LIQUID, lifted, 376.0f, 376.5f, 4.0e5f, 396.5f, 0},
        {"nothing banked, nothing let out", PHYS_PHASE_LIQUID, lifted, 376.0f, 376.5f, 0, 376.5f, 0},
    };
    for (const auto &c : cases) {
        // The bank is both input and output, so each call works on its own copy of the table's
        // value.
        float bank = c.bank;
        float t = phys_apply_latent(water, c.phase, c.pressure, mass, C, c.t_old, c.t_new, &bank);
        EXPECT_NEAR(t, c.want_t, 0.02f) << c.name;
        // The tolerance is 334 J, which still tells a lost bank of 5000 J from one that was turned
        // into heat.
        EXPECT_NEAR(bank, c.want_bank, 1e-4f * need) << c.name;
        // Handed the boundary found for the same arguments, the thermal
        // step's form gives the very same bits, banked start or not.
        phys_latent_seen_t seen{};
        // Must be looked up with exactly the arguments passed on below. A boundary found for other
        // temperatures or another pressure would be taken as it is.
        seen.found =
            phys_latent_boundary(water, c.phase, c.pressure, c.t_old, c.t_new, &seen.boundary, &seen.is_boiling);
        float bank_seen = c.bank;
        const float t_seen =
            phys_apply_latent_seen(water, c.phase, c.pressure, mass, C, c.t_old, c.t_new, &bank_seen, &seen);
        EXPECT_EQ(memcmp(&t_seen, &t, sizeof t), 0) << c.name;
        EXPECT_EQ(memcmp(&bank_seen, &bank, sizeof bank), 0) << c.name;
    }
    // Matter without properties banks nothing; a bank left on it is heat.
    float bank = 100.0f;
    // 100 / 20000 is a rise of 0.005 K, fifty times the tolerance, so dropping the bank would be
    // noticed.
    EXPECT_NEAR(phys_apply_latent(nullptr, PHYS_PHASE_SOLID, P, mass, C, 270, 280, &bank), 280.0f + 100.0f / C, 1e-4f);
    EXPECT_EQ(bank, 0.0f);
    // Without a capacity there is no temperature to take it.
    bank = 100.0f;
    // With a capacity of 0 the bank cannot be turned into kelvins, so the temperature comes back
    // unchanged and the bank is cleared. This is the one case here where banked heat is given up.
    EXPECT_EQ(phys_apply_latent(water, PHYS_PHASE_SOLID, P, mass, 0.0f, 270, 280, &bank), 280.0f);
    EXPECT_EQ(bank, 0.0f);
}

TEST_F(PhysHeat, LatentRunOfALayeredCell)
{
    // Stone below, ice above: warming through 273 K picks the ice.
    put({1, 1, 1}, w(content.ids.stone, PHYS_PHASE_SOLID, 128), {{content.ids.water, 256, PHYS_PHASE_SOLID}});
    uint16_t matter = 0;
    // Starts at a value different from the expected phase, so the check below fails if the call
    // does not write it.
    uint8_t phase = 9;
    float mass = 0.0f;
    EXPECT_TRUE(phys_latent_run(store, &air, 1, 1, 1, PHYS_PRESSURE_STANDARD, 270.0f, 276.0f, false, &matter, &phase,
                                &mass));
    EXPECT_EQ(matter, content.ids.water);
    EXPECT_EQ(phase, PHYS_PHASE_SOLID);
    // The ice reaches from 128 to 256, so its thickness is 128 and its mass that of half a cell.
    // Using the whole cell would double the latent heat.
    EXPECT_NEAR(mass, phys_run_mass(content.ids.water, PHYS_PHASE_SOLID, 128), 0.01f);
    // A single run keeps the caller's values.
    put({2, 1, 1}, w(content.ids.water, PHYS_PHASE_SOLID));
    matter = 77;
    // Callers set the values for the cell's own matter beforehand and rely on them being untouched
    // when the answer is false. 77 makes a stray write visible.
    EXPECT_FALSE(phys_latent_run(store, &air, 2, 1, 1, PHYS_PRESSURE_STANDARD, 270.0f, 276.0f, false, &matter,
                                 &phase, &mass));
    EXPECT_EQ(matter, 77);
    // Snap mode wants the boundary within 5 K of where the cell was.
    EXPECT_FALSE(phys_latent_run(store, &air, 1, 1, 1, PHYS_PRESSURE_STANDARD, 260.0f, 276.0f, true, &matter, &phase,
                                 &mass));
}

TEST_F(PhysHeat, FuelThatIgnitesBeforeMelting)
{
    blocks_sim_flags_rebuild();
    EXPECT_TRUE(phys_fuel_never_melts(blocks_def_by_id(content.ids.wood), 300.0f));
    // Stone gives false even at 3000 K, so heat alone is not enough to make the answer true.
    EXPECT_FALSE(phys_fuel_never_melts(blocks_def_by_id(content.ids.stone), 3000.0f));
    EXPECT_FALSE(phys_fuel_never_melts(nullptr, 300.0f));
}

TEST_F(PhysHeat, BodyContacts)
{
    // Two slots suffice: a body touches the cell it is in and, if asked for, the one below.
    phys_body_contact_t out[2];
    // On a stone block: one contact through both of its faces.
    put({1, 1, 1}, w(content.ids.stone));
    ASSERT_EQ(physics_body_contacts(store, &air, 1, 1, 1, content.ids.wood, 300.0f, 1.0f, true, out), 1u);
    float k = 2 * 0.15f * 2.5f / 2.65f;
    // The pair's conductivity is 0.75 / 2.65 = 0.283. Divided by the squared cell length 0.01 that
    // is 28.3 per face, and both faces together make 56.6 in a single contact.
    EXPECT_NEAR(out[0].conductance, 2 * k / 0.01f, 1e-3f);
    // Lying in air over stone: the air cell and the stone below.
    put({1, 2, 1}, w(content.ids.air, PHYS_PHASE_GAS));
    ASSERT_EQ(physics_body_contacts(store, &air, 1, 2, 1, content.ids.wood, 300.0f, 0.5f, true, out), 2u);
    EXPECT_EQ(out[0].y, 2);
    EXPECT_EQ(out[1].y, 1);
    // Here the stone is touched from above only, and with half the area: 0.283 * 0.5 / 0.01 =
    // 14.15.
    EXPECT_NEAR(out[1].conductance, k * 0.5f / 0.01f, 1e-3f);
    EXPECT_GT(out[0].conductance, 0.0f);
    // Without the cell below, only the air cell.
    EXPECT_EQ(physics_body_contacts(store, &air, 1, 2, 1, content.ids.wood, 300.0f, 0.5f, false, out), 1u);
    // Nothing for matter 0 or no area.
    EXPECT_EQ(physics_body_contacts(store, &air, 1, 1, 1, 0, 300.0f, 1.0f, true, out), 0u);
    EXPECT_EQ(physics_body_contacts(store, &air, 1, 1, 1, content.ids.wood, 300.0f, 0.0f, true, out), 0u);
}

// A body's contacts carry the capacity and temperature the cells hold, and
// heat added with them as known leaves a cell exactly as an add that reads
// the cell itself: the same twin setups at two places, one add each way.
TEST_F(PhysHeat, ContactsCarryWhatTheirHeatAddNeeds)
{
    const struct {
        const char *name;
        uint64_t ground, cell;
        float ground_delta, cell_delta, latent, heat, target;
    } cases[] = {
        {"air over stone, warmed", w(content.ids.stone), w(content.ids.air, PHYS_PHASE_GAS), 0.0f, 0.0f, 0.0f, 4e4f, 0.0f},
        {"air over warm stone, cooled", w(content.ids.stone), w(content.ids.air, PHYS_PHASE_GAS), 30.0f, 12.0f, 0.0f,
         -9e4f, 0.0f},
        {"on stone, capped by the target", w(content.ids.stone), w(content.ids.stone), 0.0f, 5.0f, 0.0f, 1e9f, 310.0f},
        {"in water", w(content.ids.stone), w(content.ids.water, PHYS_PHASE_LIQUID), 0.0f, -3.0f, 0.0f, 2e5f, 0.0f},
        {"ice banking toward melting", w(content.ids.stone), w(content.ids.water, PHYS_PHASE_SOLID), 0.0f, 0.0f,
         1000.0f, 5e5f, 0.0f},
    };
    // Read at height 2, where the tested cells lie, and used to place the ice at 273.15 K.
    const float ta = physics_cell_temperature(store, &air, 1, 2, 1);
    int32_t z = 0;
    for (const auto &c : cases) {
        // Each setup is three cells deep, so a step of 3 keeps the cases from overlapping. Heat
        // added in one case cannot spill into the next one's cells.
        z += 3;
        SCOPED_TRACE(c.name);
        const bool ice = c.latent > 0.0f;
        // The twins are ten cells apart and share no neighbour, so an add at one place cannot
        // alter what is read at the other.
        for (int32_t x : {5, 15}) {
            fill_air(x - 1, x + 1, 1, 3, z - 1, z + 1);
            put({x, 1, z}, c.ground);
            put({x, 2, z}, c.cell);
            if (c.ground_delta != 0.0f)
                wake({x, 1, z}, c.ground_delta);
            if (ice || c.cell_delta != 0.0f)
                wake({x, 2, z}, ice ? 273.15f - ta : c.cell_delta);
            if (ice)
                ASSERT_TRUE(chunk_store_dynamics_set_latent(store, x, 2, z, c.latent));
        }
        phys_body_contact_t known[2], plain[2];
        const uint32_t n = physics_body_contacts(store, &air, 5, 2, z, anvil, 600.0f, 1.0f, true, known);
        ASSERT_EQ(physics_body_contacts(store, &air, 15, 2, z, anvil, 600.0f, 1.0f, true, plain), n);
        ASSERT_GT(n, 0u);
        for (uint32_t i = 0; i < n; i++) {
            const phys_body_contact_t &k = known[i];
            // For the second contact these checks run after heat went into the first, so they also
            // show that an add leaves the other contact's cell as it was.
            EXPECT_EQ(k.capacity, physics_cell_heat_capacity(store, &air, k.x, k.y, k.z));
            EXPECT_EQ(k.temperature, physics_cell_temperature(store, &air, k.x, k.y, k.z));
            // Capacity and ambient temperature come from the contact, so they must be used before
            // the cell's contents change. The third field is left null here.
            const phys_heat_known_t given{k.capacity, k.ambient, nullptr};
            const float a = physics_cell_heat_add_known(store, &air, k.x, k.y, k.z, c.heat, c.target, &given,
                                                        nullptr, nullptr);
            const phys_body_contact_t &p = plain[i];
            // Compared with the form that leaves the neighbours asleep, since the tiers of both
            // entries must come out equal below.
            const float b =
                physics_cell_heat_add_unwoken(store, &air, p.x, p.y, p.z, c.heat, c.target, nullptr, nullptr);
            EXPECT_EQ(a, b) << "contact " << i;
            // Two adds that both did nothing would also be equal, so each one must have moved some
            // heat.
            EXPECT_NE(a, 0.0f) << "contact " << i;
            chunk_dynamics_t ea{}, eb{};
            ASSERT_TRUE(chunk_store_dynamics_get(store, k.x, k.y, k.z, &ea));
            ASSERT_TRUE(chunk_store_dynamics_get(store, p.x, p.y, p.z, &eb));
            EXPECT_EQ(ea.delta, eb.delta);
            EXPECT_EQ(ea.latent, eb.latent);
            EXPECT_EQ(ea.tiers, eb.tiers);
            EXPECT_EQ(ea.heat_in, eb.heat_in);
        }
    }
}

TEST_F(PhysHeat, SealedBoxOfMixedMatterKeepsItsHeat)
{
    // A 5 x 5 x 5 box of stone, water, sand, wood, layered cells and gas in a
    // world without a medium: nothing outside conducts, the sky is off.
    std::mt19937 rng(23);
    std::vector<pos_t> cells;
    for (int32_t y = 10; y < 15; y++)
        for (int32_t z = 10; z < 15; z++)
            for (int32_t x = 10; x < 15; x++) {
                pos_t p{x, y, z};
                // The generator has a fixed seed and its raw output is defined by the C++
                // standard, so each platform builds the same box. A standard distribution object
                // would not promise that, hence the plain remainder.
                switch (rng() % 6) {
                case 0: put(p, w(content.ids.stone)); break;
                case 1: put(p, w(content.ids.water, PHYS_PHASE_LIQUID)); break;
                // Sand up to 96 and water from there to 200. The rest stays empty because this
                // world has no medium, so the box also has faces that border on nothing.
                case 2: put(p, w(content.ids.sand, PHYS_PHASE_SOLID, 96), {{content.ids.water, 200, PHYS_PHASE_LIQUID}}); break;
                case 3: put(p, w(content.ids.wood)); break;
                case 4: {
                    put(p, w(content.ids.stone, PHYS_PHASE_SOLID, 64));
                    cell_gas_species_t g{neon, 48};
                    ASSERT_TRUE(chunk_store_gas_set(store, x, y, z, &g, 1));
                    break;
                }
                // Orientation 2 lays the two halves sideways, which brings averaged faces into the
                // balance next to the stacked ones.
                default: put(p, w(content.ids.stone, PHYS_PHASE_SOLID, 128, 2), {{content.ids.dirt, 256, PHYS_PHASE_SOLID}}); break;
                }
                wake(p, (float)(rng() % 200) - 100.0f);
                cells.push_back(p);
            }
    double e0 = energy(cells, &vacuum);
    // The heat in the box if each cell were 100 K from ambient. The start has deltas of both signs
    // that partly cancel, so the allowed error is measured against this sum and not against e0,
    // which may be close to zero.
    double scale = 0.0;
    for (const pos_t &p : cells)
        scale += (double)heat(p, &vacuum).capacity * 100.0;
    auto spread = [&] {
        float lo = 1e9f, hi = -1e9f;
        for (const pos_t &p : cells) {
            lo = std::fmin(lo, delta(p));
            hi = std::fmax(hi, delta(p));
        }
        return hi - lo;
    };
    float spread0 = spread();
    // Cells step one after the other and each sees the neighbours' latest deltas, so every
    // exchange must be booked on both sides at once. An error of one side would add up over 300
    // rounds of 125 cells.
    for (int i = 0; i < 300; i++)
        for (const pos_t &p : cells)
            step(p, &vacuum, 1.0f);
    EXPECT_NEAR(energy(cells, &vacuum), e0, 1e-5 * scale);
    // And it did move heat: the deltas drew together.
    EXPECT_LT(spread(), 0.9f * spread0);
}

TEST_F(PhysHeat, WakingNeighbours)
{
    put({5, 5, 5}, w(content.ids.stone));
    put({5, 6, 5}, w(content.ids.water, PHYS_PHASE_LIQUID));
    // Given a delta and another tier beforehand, to show that waking for heat adds to an entry and
    // does not replace it.
    ASSERT_TRUE(chunk_store_dynamics_wake(store, 5, 6, 5, 4.0f, 9.0f, CHUNK_TIER_MOTION));
    // The cell itself holds nothing: only its neighbours with matter wake.
    phys_wake_neighbours(store, 5, 7, 5, CHUNK_TIER_HEAT, true);
    chunk_dynamics_t e{};
    // Asking for the cell itself as well does not create an entry when it holds no matter.
    EXPECT_FALSE(chunk_store_dynamics_get(store, 5, 7, 5, &e));
    ASSERT_TRUE(chunk_store_dynamics_get(store, 5, 6, 5, &e));
    EXPECT_EQ(e.tiers, CHUNK_TIER_MOTION | CHUNK_TIER_HEAT);
    EXPECT_EQ(e.delta, 4.0f);
    // With the cell itself.
    phys_wake_neighbours(store, 5, 5, 5, CHUNK_TIER_GAS, true);
    ASSERT_TRUE(chunk_store_dynamics_get(store, 5, 5, 5, &e));
    // Exactly the gas tier: the earlier call reached two cells up at most as far as the water, so
    // this stone had no entry until now.
    EXPECT_EQ(e.tiers, CHUNK_TIER_GAS);
    EXPECT_FALSE(chunk_store_dynamics_get(store, 4, 5, 5, &e));
}

} // namespace
