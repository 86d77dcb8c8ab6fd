// Cell matter runs: reading block word and strata into runs, writing runs
// back (merging, gas into the gas record, refusals, untouched cells), the
// natural phase, densities and masses.
#include "physics/phys_runs.h"

#include <gtest/gtest.h>

#include <vector>

#include "content/blocks.h"
#include "world/chunk_cells.h"
#include "tests/support/world_content_fixture.h"

namespace {

// Checks how a cell's matter is read as runs, a list of matter, thickness and phase from the
// bottom up, and how such a list is written back into block word, strata and gas record. The
// fixture keeps one chunk at the origin in a store, with air as the medium, and its helpers
// address cells by x along the row y 0, z 0. Most tests set up a cell, write or read it and
// compare the stored form with the runs. The tests without the fixture cover index steps, chunk
// coordinates and gas units, which need no content.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

class PhysRuns : public world_content_test_t {
protected:
    chunk_store_t *store = nullptr;
    physics_params_t params{};
    void SetUp() override
    {
        world_content_test_t::SetUp();
        store = chunk_store_create();
        // The chunk is handed to the store and the fixture keeps no pointer to it; tests that need
        // it ask the store again.
        ASSERT_NE(chunk_store_put(store, chunk_create(0, 0, 0)), nullptr);
        params.medium = content.ids.air;
    }
    void TearDown() override
    {
        // Undone in the reverse order of the set-up: the store goes while the content is still
        // loaded.
        chunk_store_destroy(store);
        world_content_test_t::TearDown();
    }
    // A block word without shape or orientation. The top is the fill height, with 256 for a full
    // cell.
    uint64_t word(uint16_t id, uint8_t phase, uint16_t top) { return block_word_make(id, 0, 0, phase, top); }
    void strata(int32_t x, std::vector<chunk_stratum_t> runs)
    {
        ASSERT_TRUE(chunk_store_strata_set(store, x, 0, 0, runs.data(), (uint32_t)runs.size()));
    }
    // Copies out only the n runs that were read; the rest of the local array is never filled in.
    // The total may be left out by callers that do not need it.
    std::vector<phys_run_t> runs(int32_t x, uint32_t *total = nullptr)
    {
        phys_run_t r[PHYS_RUNS_MAX];
        uint32_t n = phys_cell_runs(store, x, 0, 0, r, total);
        return std::vector<phys_run_t>(r, r + n);
    }
};

// A face's step in cell index lands on the neighbour PHYS_NEIGHBOURS names,
// for every cell off the chunk's shell, and only those count as inside.
TEST(PhysFaceCellStep, StepsLandOnTheNeighbourOfEveryInnerCell)
{
    // 0 and 63 lie on the shell, 1 and 62 are the outermost inner values, and the rest stand for
    // the middle. Of the 343 combinations 125 are inner cells.
    const uint32_t edges[] = {0, 1, 2, 31, 61, 62, 63};
    for (uint32_t x : edges)
        for (uint32_t y : edges)
            for (uint32_t z : edges) {
                const uint32_t cell = chunk_cell_index(x, y, z);
                const bool inside = x >= 1 && x <= 62 && y >= 1 && y <= 62 && z >= 1 && z <= 62;
                EXPECT_EQ(phys_cell_inner(cell), inside) << x << "," << y << "," << z;
                // From a shell cell some step would leave the chunk, where the neighbour has no
                // index in it.
                if (!inside)
                    continue;
                for (uint32_t f = 0; f < 6; f++) {
                    const uint32_t n = chunk_cell_index(x + PHYS_NEIGHBOURS[f][0], y + PHYS_NEIGHBOURS[f][1],
                                                        z + PHYS_NEIGHBOURS[f][2]);
                    // Compared as signed 64-bit numbers because the steps towards lower cells are
                    // negative.
                    EXPECT_EQ((int64_t)cell + PHYS_FACE_CELL_STEP[f], (int64_t)n) << "face " << f;
                }
            }
}

TEST_F(PhysRuns, ReadingBlockWordAndStrata)
{
    const uint16_t stone = content.ids.stone, water = content.ids.water, sand = content.ids.sand;
    // A full stone block.
    chunk_store_block_set(store, 0, 0, 0, word(stone, 0, 256));
    // Fill 64, strata edges 128 and 256.
    chunk_store_block_set(store, 1, 0, 0, word(sand, 0, 64));
    // Strata store upper edges, not thicknesses: the edges 64, 128 and 256 read back as runs of
    // 64, 64 and 128.
    strata(1, {{water, 128, 1}, {stone, 256, 0}});
    // Id 0 with one stratum of 100.
    strata(2, {{water, 100, 1}});
    // Edges 100, 100, 200 above a fill of 50.
    chunk_store_block_set(store, 3, 0, 0, word(sand, 0, 50));
    // The second stratum begins and ends at 100, so it has no thickness and must give no run. That
    // leaves 50, 100 - 50 = 50 and 200 - 100 = 100.
    strata(3, {{water, 100, 1}, {stone, 100, 0}, {sand, 200, 0}});
    struct {
        int32_t x;
        std::vector<uint16_t> thickness;
        uint32_t total;
    } cases[] = {{0, {256}, 256}, {1, {64, 64, 128}, 256}, {2, {100}, 100}, {3, {50, 50, 100}, 200}, {4, {}, 0}};
    for (const auto &c : cases) {
        // Starts from a value no cell can have, so the empty cell at x 4 passes only if the call
        // really writes 0.
        uint32_t total = 999;
        std::vector<phys_run_t> got = runs(c.x, &total);
        ASSERT_EQ(got.size(), c.thickness.size()) << c.x;
        for (size_t i = 0; i < got.size(); i++)
            EXPECT_EQ(got[i].thickness, c.thickness[i]) << c.x << " run " << i;
        EXPECT_EQ(total, c.total) << c.x;
    }
    // The block id is 0 here, so the first run is the stratum itself, measured from the cell's
    // floor.
    EXPECT_EQ(runs(2)[0].matter, water);
    EXPECT_EQ(runs(2)[0].phase, 1);
}

TEST_F(PhysRuns, WritingMergesEqualRunsAndRefusesOverfill)
{
    const uint16_t water = content.ids.water, stone = content.ids.stone, sand = content.ids.sand;
    // Equal matter and phase merge: 128 + 64 = 192 fits into the block word alone and needs no
    // strata.
    phys_run_t two_water[] = {{water, 128, 1}, {water, 64, 1}};
    ASSERT_TRUE(phys_cell_write_runs(store, &params, 0, 0, 0, two_water, 2));
    uint64_t w = chunk_store_block_get(store, 0, 0, 0);
    EXPECT_EQ(block_word_id(w), water);
    EXPECT_EQ(block_word_top(w), 192);
    chunk_strata_t s;
    EXPECT_FALSE(chunk_store_strata_get(store, 0, 0, 0, &s) && s.count > 0);
    // Writing what the cell holds changes nothing.
    uint32_t changes = chunk_changes_get(chunk_store_get(store, 0, 0, 0));
    phys_run_t same[] = {{water, 192, 1}};
    // False does not mean a refusal here: the cell already holds these runs. The return value is
    // the same in both cases, so the change counter is checked as well.
    EXPECT_FALSE(phys_cell_write_runs(store, &params, 0, 0, 0, same, 1));
    EXPECT_EQ(chunk_changes_get(chunk_store_get(store, 0, 0, 0)), changes);
    // 200 + 100 of two matters overfills: refused, the cell stays.
    phys_run_t over[] = {{stone, 200, 0}, {sand, 100, 0}};
    EXPECT_FALSE(phys_cell_write_runs(store, &params, 0, 0, 0, over, 2));
    EXPECT_EQ(chunk_store_block_get(store, 0, 0, 0), w);
    // Merged runs whose sum passes 65535 are still an overfill, not a small run.
    phys_run_t wrap[] = {{stone, 65535, 0}, {stone, 1, 0}};
    // In 16 bits 65535 + 1 would wrap to 0 and look like an empty cell, so the merged sum has to
    // be kept in a wider type.
    EXPECT_FALSE(phys_cell_write_runs(store, &params, 0, 0, 0, wrap, 2));
    EXPECT_EQ(chunk_store_block_get(store, 0, 0, 0), w);
    // Three runs: the block word and cumulative strata.
    phys_run_t three[] = {{sand, 64, 0}, {water, 64, 1}, {stone, 128, 0}};
    ASSERT_TRUE(phys_cell_write_runs(store, &params, 1, 0, 0, three, 3));
    ASSERT_TRUE(chunk_store_strata_get(store, 1, 0, 0, &s));
    ASSERT_EQ(s.count, 2);
    // The first run is the block word with top 64; the strata then carry running sums, 64 + 64 =
    // 128 and 128 + 128 = 256.
    EXPECT_EQ(s.runs[0].top, 128);
    EXPECT_EQ(s.runs[1].top, 256);
}

TEST_F(PhysRuns, GasRunGoesIntoTheGasRecordAndLeavesTheEmptyState)
{
    const uint16_t steam = content.ids.water;
    phys_run_t gas[] = {{steam, 256, 2}};
    ASSERT_TRUE(phys_cell_write_runs(store, &params, 0, 0, 0, gas, 1));
    cell_gas_t g;
    ASSERT_TRUE(chunk_store_gas_get(store, 0, 0, 0, &g));
    ASSERT_EQ(g.count, 1);
    EXPECT_EQ(g.species[0].block, steam);
    // A gas run as thick as the whole cell becomes 16 units in the gas record. Nothing solid or
    // liquid is left, so the block word becomes the empty state, which is the medium in its gas
    // phase.
    EXPECT_EQ(g.species[0].amount, 16);
    EXPECT_EQ(chunk_store_block_get(store, 0, 0, 0), phys_empty_state(&params));
    EXPECT_EQ(block_word_id(phys_empty_state(&params)), content.ids.air);
    EXPECT_EQ(block_word_phase(phys_empty_state(&params)), PHYS_PHASE_GAS);
    // With a medium of 0 the empty state is the plain zero word.
    physics_params_t vacuum{};
    EXPECT_EQ(phys_empty_state(&vacuum), 0u);
    // Medium runs on top are dropped.
    phys_run_t with_air[] = {{content.ids.sand, 128, 0}, {content.ids.air, 128, 2}};
    ASSERT_TRUE(phys_cell_write_runs(store, &params, 1, 0, 0, with_air, 2));
    // The air run is not stored as a stratum, so only the sand reads back.
    EXPECT_EQ(runs(1).size(), 1u);
}

// A write through the chunk changes the cell as the store's write does, and
// the runs it says the cell holds are what a read of the cell gives after it.
TEST_F(PhysRuns, AWriteTellsWhatTheCellReadsBack)
{
    const uint16_t water = content.ids.water, stone = content.ids.stone, sand = content.ids.sand,
                   dirt = content.ids.dirt, air = content.ids.air, flue = content.ids.flue_gas;
    struct before_t {
        const char *name;
        uint64_t word;
        std::vector<chunk_stratum_t> strata;
        std::vector<cell_gas_species_t> gas;
    };
    const before_t befores[] = {
        {"empty", 0, {}, {}},
        {"air", phys_empty_state(&params), {}, {}},
        {"water and strata", word(water, 1, 64), {{sand, 128, 0}, {stone, 256, 0}}, {}},
        {"shaped", block_word_make(stone, (uint8_t)content.ids.slab, 5, 0, 256), {}, {}},
        {"gas", phys_empty_state(&params), {}, {{flue, 32}}},
        {"water as written below", word(water, 1, 192), {}, {}},
    };
    // Neighbouring runs alternate between dirt and sand so that none of them merge.
    std::vector<phys_run_t> sixteen, seventeen;
    for (uint16_t i = 0; i < 17; i++)
        (i < 16 ? sixteen : seventeen).push_back({i % 2 ? sand : dirt, 8, 0});
    seventeen.insert(seventeen.begin(), sixteen.begin(), sixteen.end());
    // Ends as seventeen runs of 8 units, 136 in all. The thickness fits easily, so only the number
    // of runs sets this list apart from the one with sixteen.
    seventeen.back() = {stone, 8, 0};
    // Besides plain layers the lists hold equal neighbours, gaps of id 0, gas above and between
    // other matter, the medium, an overfill, a run of zero thickness and no runs at all.
    const std::vector<phys_run_t> writes[] = {
        {{water, 256, 1}},
        {{water, 192, 1}},
        {{water, 128, 1}, {water, 64, 1}},
        {{sand, 64, 0}, {water, 64, 1}, {stone, 128, 0}},
        {{sand, 64, 0}, {0, 64, 0}, {water, 64, 1}},
        {{0, 64, 0}, {water, 64, 1}},
        {{water, 100, 1}, {air, 100, 2}},
        {{water, 128, 1}, {water, 16, 2}},
        {{water, 128, 1}, {flue, 64, 2}, {sand, 32, 0}},
        {{air, 256, 2}},
        {{stone, 200, 0}, {sand, 100, 0}},
        {{stone, 0, 0}, {sand, 40, 0}},
        {},
        sixteen,
        seventeen,
    };
    // Runs each of the 15 writes on each of the 6 starting cells, 90 pairs in all.
    for (const before_t &b : befores) {
        for (size_t w = 0; w < sizeof writes / sizeof writes[0]; w++) {
            SCOPED_TRACE(testing::Message() << b.name << ", write " << w);
            // Twin cells: x 0 written through the store, x 1 through the chunk.
            for (int32_t x = 0; x < 2; x++) {
                // Both cells are set anew for each pair, and empty lists are passed on too, so
                // strata and gas left by the write before are cleared.
                chunk_store_block_set(store, x, 0, 0, b.word);
                chunk_store_strata_set(store, x, 0, 0, b.strata.data(), (uint32_t)b.strata.size());
                chunk_store_gas_set(store, x, 0, 0, b.gas.data(), (uint32_t)b.gas.size());
            }
            const std::vector<phys_run_t> &r = writes[w];
            chunk_t *chunk = chunk_store_get(store, 0, 0, 0);
            cell_gas_t gas_was{};
            // Taken before the write, since it is needed below to check the claim that the gas did
            // not change.
            const bool had_gas = chunk_store_gas_get(store, 1, 0, 0, &gas_was);
            const bool plain = phys_cell_write_runs(store, &params, 0, 0, 0, r.data(), (uint32_t)r.size());
            phys_cell_written_t written;
            const bool known = phys_chunk_cell_write_runs(store, chunk, chunk_cell_index(1, 0, 0), &params, 1, 0, 0,
                                                          r.data(), (uint32_t)r.size(), &written);
            // Both ways must agree on refused and unchanged writes as well, not only on those that
            // went through.
            EXPECT_EQ(known, plain);
            EXPECT_EQ(chunk_store_block_get(store, 1, 0, 0), chunk_store_block_get(store, 0, 0, 0));
            EXPECT_EQ(runs(1).size(), runs(0).size());
            cell_gas_t gas_now{}, gas_plain{};
            const bool has_gas = chunk_store_gas_get(store, 1, 0, 0, &gas_now);
            ASSERT_EQ(chunk_store_gas_get(store, 0, 0, 0, &gas_plain), has_gas);
            EXPECT_EQ(phys_gas_total(has_gas ? &gas_now : nullptr), phys_gas_total(has_gas ? &gas_plain : nullptr));
            // Checked in one direction only: without the flag the gas must be as it was, but a set
            // flag does not require a different total.
            if (!written.gas_changed) {
                ASSERT_EQ(has_gas, had_gas);
                EXPECT_EQ(phys_gas_total(has_gas ? &gas_now : nullptr), phys_gas_total(had_gas ? &gas_was : nullptr));
            }
            // A count of 0 means that the write tells no runs, so there is nothing to compare with
            // the read.
            if (written.count == 0)
                continue;
            const std::vector<phys_run_t> read = runs(1);
            // Has to stop the test on a mismatch, because the loop indexes both lists by the size
            // of one.
            ASSERT_EQ(written.count, read.size());
            for (size_t i = 0; i < read.size(); i++) {
                EXPECT_EQ(written.runs[i].matter, read[i].matter) << "run " << i;
                EXPECT_EQ(written.runs[i].thickness, read[i].thickness) << "run " << i;
                EXPECT_EQ(written.runs[i].phase, read[i].phase) << "run " << i;
            }
        }
    }
    // The runs are told for most writes of matter: a step may count on them.
    phys_run_t water_run[] = {{water, 160, 1}};
    phys_cell_written_t written;
    // The loop above skips writes that tell no runs, so it would pass even if none ever did. This
    // plain write must report its single run.
    ASSERT_TRUE(phys_chunk_cell_write_runs(store, chunk_store_get(store, 0, 0, 0), chunk_cell_index(2, 0, 0), &params,
                                           2, 0, 0, water_run, 1, &written));
    EXPECT_EQ(written.count, 1u);
}

TEST_F(PhysRuns, WritingIntoAShapedCellDropsShapeAndOrientation)
{
    // Starts with both a shape and an orientation, so each would show if it were carried over into
    // the new word.
    uint64_t shaped = block_word_make(content.ids.stone, (uint8_t)content.ids.slab, 5, 0, 256);
    chunk_store_block_set(store, 0, 0, 0, shaped);
    phys_run_t r[] = {{content.ids.stone, 128, 0}};
    ASSERT_TRUE(phys_cell_write_runs(store, &params, 0, 0, 0, r, 1));
    uint64_t w = chunk_store_block_get(store, 0, 0, 0);
    EXPECT_EQ(block_word_shape(w), 0);
    EXPECT_EQ(block_word_orientation(w), 0);
}

TEST_F(PhysRuns, DensitiesAndMasses)
{
    const uint16_t water = content.ids.water;
    // Ice and water weigh the same per volume.
    EXPECT_FLOAT_EQ(phys_run_mass(water, 0, 128), phys_run_mass(water, 1, 128));
    // Mass is density times thickness over 256, so a full cell of water has the mass of its
    // density, 1000.
    EXPECT_FLOAT_EQ(phys_run_mass(water, 1, 256), 1000.0f);
    EXPECT_FLOAT_EQ(phys_run_density(water, 2), 0.6f);
    // A naturally liquid matter without a gas density weighs 1/1000 as gas.
    content.stop();
    // The content is stopped, extended and started again so that the new block gets loaded, and
    // its id is looked up only after that. Melting at 200 and boiling at 600 make it naturally
    // liquid, and with no gas density given, its gas weighs 900 / 1000 = 0.9.
    content.write("base/blocks/oil.json", R"({"properties": {"density": 900, "melting_point": 200, "boiling_point": 600}})");
    content.start();
    uint16_t oil = blocks_id_get("base:oil");
    ASSERT_NE(oil, 0);
    EXPECT_EQ(phys_stp_phase(blocks_def_by_id(oil)), PHYS_PHASE_LIQUID);
    EXPECT_FLOAT_EQ(phys_run_density(oil, 2), 0.9f);
    EXPECT_FLOAT_EQ(phys_run_density(oil, 1), 900.0f);
    // Matter 0 and a thickness of 0 both weigh nothing.
    EXPECT_EQ(phys_run_mass(0, 1, 100), 0.0f);
    EXPECT_EQ(phys_run_mass(oil, 1, 0), 0.0f);
    EXPECT_EQ(phys_stp_phase(blocks_def_by_id(content.ids.air)), PHYS_PHASE_GAS);
    EXPECT_EQ(phys_stp_phase(blocks_def_by_id(content.ids.stone)), PHYS_PHASE_SOLID);
}

TEST_F(PhysRuns, CellMassCountsGasesBlockAndStrata)
{
    chunk_store_block_set(store, 0, 0, 0, word(content.ids.water, 1, 128));
    // The stratum lies on a fill of 128 and ends at 192, so it is 64 thick, a quarter of the cell.
    strata(0, {{content.ids.stone, 192, 0}});
    cell_gas_species_t gas[] = {{content.ids.water, 32}};
    ASSERT_TRUE(chunk_store_gas_set(store, 0, 0, 0, gas, 1));
    // Half a cell of water is 500, a quarter of stone 650 and the gas 125, together 1275. Gas
    // units count as 256ths of a cell at the water's full density of 1000, not at its gas density.
    float want = 500.0f + 0.25f * 2600.0f + 32.0f / 256.0f * 1000.0f;
    EXPECT_NEAR(physics_cell_mass(store, 0, 0, 0), want, 1e-2);
    EXPECT_FALSE(physics_cell_matterless(store, 0, 0, 0));
    // Nothing has been written at x 9, so this cell has no matter.
    EXPECT_TRUE(physics_cell_matterless(store, 9, 0, 0));
}

TEST(PhysRunsPure, ChunkOfAndGasUnits)
{
    const struct {
        // Coordinates below zero round down: plain integer division would give 0 for -1, but the
        // cell belongs to chunk -1. -64 is still in that chunk and -65 is in the next.
        int32_t c, chunk;
    } chunks[] = {{-1, -1}, {-64, -1}, {-65, -2}, {63, 0}, {64, 1}};
    for (const auto &c : chunks)
        EXPECT_EQ(phys_chunk_of(c.c), c.chunk) << c.c;
    const struct {
        // Each started 256 of thickness counts as a whole 16 units, so 1 gives 16 and 384 gives
        // 32.
        uint32_t thickness, units;
    } units[] = {{0, 0}, {1, 16}, {128, 16}, {256, 16}, {384, 32}};
    for (const auto &u : units)
        EXPECT_EQ(phys_gas_atm_run(u.thickness), u.units) << u.thickness;
    cell_gas_t g{};
    // 65535 is the most one species can hold; one unit more must be refused rather than wrap.
    EXPECT_TRUE(phys_gas_fits(&g, 7, 65535));
    EXPECT_FALSE(phys_gas_fits(&g, 7, 65536));
    // Fills the record's four species slots. A fifth species no longer fits, while one that is
    // already there can still grow.
    for (uint16_t s = 1; s <= 4; s++)
        phys_gas_put(&g, s, 10);
    EXPECT_FALSE(phys_gas_fits(&g, 5, 1)) << "a fifth species";
    EXPECT_TRUE(phys_gas_fits(&g, 4, 100));
    // Adding nothing leaves the total at 4 times 10.
    phys_gas_put(&g, 4, 0);
    EXPECT_EQ(phys_gas_total(&g), 40u);
}

} // namespace
