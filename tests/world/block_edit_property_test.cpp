// Block edits over random cells: a refused edit leaves the store bit for bit
// as it was, and an accepted one keeps every matter and gas total except what
// the edit itself adds or takes and the losses the rules allow (displaced
// liquid that no target can take, replace and force edits, floodable blocks
// written over liquid). The seed comes from MAPLORN_SEED or the clock and is
// printed with every failure.
#include "world/block_edit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>

#include "engine/ids.h"
#include "tests/support/edit_world_fixture.h"
#include "world/block_edit_cells.h"
#include "world/chunk_layers.h"

namespace {

// Registration happens while the program's globals are initialised, so gtest sets the world
// content up before the first test. gtest takes ownership of the object, so nothing here deletes
// it.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

const uint8_t S = CHUNK_PHASE_SOLID, L = CHUNK_PHASE_LIQUID, G = CHUNK_PHASE_GAS;

typedef std::map<uint32_t, int64_t> totals_t; // (id << 8 | phase) -> units

// The phase takes the low byte and the id the bits above it, so one matter in two phases has two
// totals: id 5 in phase 1 gives 1281. The failure texts take a key apart with the same shift and
// mask.
uint32_t key(uint16_t id, uint8_t phase) { return ((uint32_t)id << 8) | phase; }

// Matter of every cell of the chunk, medium gas left out; gas records by species.
void chunk_totals(const chunk_t *chunk, uint16_t medium, totals_t *matter, totals_t *gas) {
    // Counts how many cells use each palette entry, so that a content shared by many cells is
    // decoded once and multiplied.
    std::vector<uint32_t> cells(chunk_palette_count(chunk), 0);
    // A chunk without an index array has palette entry 0 in all its cells.
    if (!chunk->indices)
        cells[0] = CHUNK_CELLS;
    else
        for (uint32_t i = 0; i < CHUNK_CELLS; i++) cells[chunk->indices[i]]++;
    for (uint32_t n = 0; n < cells.size(); n++) {
        if (!cells[n]) continue;
        chunk_cell_desc_t desc;
        // A failed ASSERT leaves only this helper, with the totals incomplete. The test's loops
        // stop on the recorded failure.
        ASSERT_TRUE(chunk_palette_at(chunk, n, &desc));
        chunk_cell_run_t runs[CHUNK_RUNS_MAX];
        uint32_t count = 0;
        // The block word carries the bottom run and the strata lie above it, so the word has to go
        // first to keep the runs in order.
        if (block_word_id(desc.word))
            runs[count++] = {block_word_id(desc.word), block_word_top(desc.word), block_word_phase(desc.word)};
        for (uint32_t s = 0; s < desc.strata_count && count < CHUNK_RUNS_MAX; s++) runs[count++] = desc.strata[s];
        be_xrun_t list[16];
        uint32_t m = be_runs_xruns(runs, count, medium, list);
        // A run of 128 units in a content that 10 cells share adds 1280.
        for (uint32_t i = 0; i < m; i++) (*matter)[key(list[i].block, list[i].phase)] += (int64_t)list[i].amount * cells[n];
    }
    for (uint32_t n = 0; n < chunk_gas_count(chunk); n++) {
        cell_gas_t g;
        ASSERT_TRUE(chunk_gas_at(chunk, n, &g));
        // Gas totals use the bare id, with no phase, so they must not be looked up with key().
        for (uint32_t i = 0; i < g.count; i++) (*gas)[g.species[i].block] += g.species[i].amount;
    }
}

// The kinds index k_names and both counters, so a new one goes before E_KINDS, with its name at
// the same position and a case in the switch that runs the edit. Without a case in the checking
// switch it is judged as a placement.
enum { E_SET, E_CLEAR, E_GAS_ADD, E_LAYER_SET, E_LAYER_CLEAR, E_LAYERS_FILL, E_FILL_ADD, E_FILL_TAKE, E_KINDS };
const char *const k_names[E_KINDS] = {"set",        "clear",        "gas_add",  "layer_set",
                                      "layer_clear", "layers_fill", "fill_add", "fill_take"};

class BlockEditProperty : public edit_world_test_t {
protected:
    // The state behind each draw. One seed replays one run, and a draw added or removed anywhere
    // shifts all that follow, so an old seed then no longer reproduces its failure.
    uint64_t rng = 0;
    // The gas taken to fill free volume in the current round, or 0 for none. It stays out of the
    // matter totals.
    uint16_t medium = 0;
    std::vector<std::pair<uint16_t, uint8_t>> matters; // ids with the phase they are put in as

    // Both bounds can be drawn, which is why callers pass a size less one.
    uint32_t draw(uint32_t lo, uint32_t hi) { return rand_range_u32(&rng, lo, hi); }

    // Adds up chunks 0 and 1 along x, cells 0 to 127, which hold both halves of the test region.
    // Matter that went into any other chunk would count as missing.
    void totals(totals_t *matter, totals_t *gas) {
        for (int32_t cx = 0; cx <= 1; cx++) chunk_totals(chunk_store_get(store, cx, 0, 0), medium, matter, gas);
    }

    // Fills one cell at random: 25 in 100 are empty, 15 full of water, 48 layered and 12 a whole
    // block. A gas record may then be added on top of any of these.
    void random_cell(int32_t x, int32_t y, int32_t z) {
        uint32_t pick = draw(0, 99);
        if (pick < 25) {
            put(x, y, z, {});
            // With a medium, about half of the empty cells get the explicit medium state and the
            // others stay as put left them, so edits meet both forms.
            if (medium && draw(0, 1)) {
                ASSERT_TRUE(chunk_store_block_set(store, x, y, z, be_empty_state(medium, G)));
            }
        } else if (pick < 40) {
            put(x, y, z, {{content.ids.water, 256, L}});
        } else if (pick < 88) {
            chunk_cell_run_t runs[4];
            uint32_t n = 0, top = 0, want = draw(1, 4);
            while (n < want && top < 256) {
                auto m = matters[draw(0, (uint32_t)matters.size() - 1)];
                // Each run is one to six whole slots of 16 units thick, and top is the running
                // height. Draws of 6, 6 and 6 give 96, 192 and then 288, which is cut to 256 and
                // ends the loop.
                top += 16 * draw(1, 6);
                if (top > 256) top = 256;
                runs[n++] = {m.first, (uint16_t)top, m.second};
            }
            uint8_t code = draw(0, 9) == 0 ? 1 : 0;
            // The bottom run goes into the block word below, so only the runs after it are strata.
            // A single run leaves a count of 0.
            ASSERT_TRUE(chunk_store_strata_set(store, x, y, z, runs + 1, n - 1));
            ASSERT_TRUE(chunk_store_block_set(store, x, y, z,
                                              block_word_make(runs[0].block, 0, code, runs[0].phase,
                                                              runs[0].top >= 256 ? 0 : runs[0].top)));
        } else {
            static const uint32_t kinds = 3;
            uint32_t k = draw(0, kinds - 1);
            uint16_t id = k == 0 ? content.ids.lamp : k == 1 ? content.ids.fern : content.ids.stone;
            uint8_t shape = k == 2 ? (uint8_t)content.ids.slab : 0;
            put(x, y, z, {});
            ASSERT_TRUE(chunk_store_block_set(store, x, y, z, block_word_make(id, shape, 0, S, 0)));
        }
        // One cell in five gets one or two gas species, whatever was picked above, so full cells
        // and whole blocks can carry a record as well. Water here is counted with the gases, apart
        // from water in the gas phase among the runs.
        if (draw(0, 4) == 0) {
            cell_gas_species_t species[2] = {{content.ids.flue_gas, (uint16_t)(16 * draw(1, 4))},
                                             {content.ids.water, (uint16_t)(16 * draw(1, 4))}};
            ASSERT_TRUE(chunk_store_gas_set(store, x, y, z, species, draw(1, 2)));
        }
    }
};

// Each step notes the cell and both chunks, makes one edit and compares. Everything an edit may
// legitimately remove has to be read beforehand, since the cell no longer shows it afterwards.
TEST_F(BlockEditProperty, RefusedEditsWriteNothingAndAcceptedOnesKeepMatter) {
    uint64_t seed = (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count();
    // Text that is not a number parses as 0 and so runs with seed 0.
    if (const char *given = getenv("MAPLORN_SEED")) seed = strtoull(given, nullptr, 10);
    SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with MAPLORN_SEED=" + std::to_string(seed) + ")");
    rng = seed;
    load(1, 0, 0);
    const uint16_t stone = content.ids.stone, water = content.ids.water, sand = content.ids.sand;
    // Stone and water occur in two phases each, so a mix-up of phases shows in the totals. Air is
    // a foreign gas in rounds without a medium and the medium itself in the others.
    matters = {{sand, S}, {content.ids.dirt, S}, {stone, S}, {water, L}, {stone, L}, {water, G}, {content.ids.air, G}};
    // The region straddles the chunk border at x 64 so searches cross it.
    const int32_t lo[3] = {56, 4, 4}, hi[3] = {71, 15, 15};
    uint32_t accepted[E_KINDS] = {}, refused[E_KINDS] = {};

    for (int round = 0; round < 6 && !HasFatalFailure(); round++) {
        // Even rounds have no medium and odd rounds use air, three of each.
        medium = round % 2 ? content.ids.air : 0;
        for (int32_t y = lo[1]; y <= hi[1]; y++)
            for (int32_t z = lo[2]; z <= hi[2]; z++)
                for (int32_t x = lo[0]; x <= hi[0]; x++) random_cell(x, y, z);
        // Reads off the loss counter after the fill, so that the first step answers only for its
        // own losses.
        block_edit_units_lost_take();

        for (int step = 0; step < 120 && !HasFatalFailure(); step++) {
            int32_t x = (int32_t)draw(lo[0], hi[0]), y = (int32_t)draw(lo[1], hi[1]), z = (int32_t)draw(lo[2], hi[2]);
            int kind = (int)draw(0, E_KINDS - 1);
            auto m = matters[draw(0, (uint32_t)matters.size() - 1)];
            // One step in twenty asks for id 0 or 60000 to exercise refusals; the flue gas draw
            // below may still overwrite that choice.
            uint16_t block = draw(0, 19) == 0 ? (draw(0, 1) ? 0 : 60000) : m.first;
            uint8_t phase = m.second;
            if (draw(0, 5) == 0) block = content.ids.flue_gas, phase = G;
            uint8_t shape = 0;
            uint32_t whole_pick = draw(0, 9);
            if (kind == E_SET && whole_pick == 0) block = content.ids.lamp, phase = S;
            if (kind == E_SET && whole_pick == 1) block = content.ids.fern, phase = S;
            // The slab keeps the phase drawn above, so liquid and gas slabs are tried too.
            if (kind == E_SET && whole_pick == 2) block = stone, shape = (uint8_t)content.ids.slab;
            // Means replace for set and layers_fill and force for layer_set; the other kinds
            // ignore it.
            bool flag = draw(0, 7) == 0;
            // Slots run from 1 to 16, so 0 and 17 try both ends from outside. fill_take reduces it
            // modulo 17, which turns 17 into 0, no hint.
            uint8_t slot = (uint8_t)draw(0, 17);
            // A quarter of the amounts come from 0 to 300, which includes zero, parts of a slot
            // and more than a cell holds. The rest are whole slots.
            uint16_t units = (uint16_t)(draw(0, 3) == 0 ? draw(0, 300) : 16 * draw(1, 16));
            std::string what = std::string(k_names[kind]) + " at " + std::to_string(x) + " " + std::to_string(y) +
                                " " + std::to_string(z) + " of " + std::to_string(block) + "/" +
                                std::to_string(phase) + " shape " + std::to_string(shape) + " flag " +
                                std::to_string(flag) + " slot " + std::to_string(slot) + " units " +
                                std::to_string(units) + " medium " + std::to_string(medium) + " cell " +
                                describe(x, y, z) + " gas " + describe_gas(x, y, z);
            SCOPED_TRACE(what);

            be_xrun_t cell_list[16];
            uint32_t cell_n = be_cell_xruns(store, x, y, z, medium, cell_list);
            totals_t cell_before;
            for (uint32_t i = 0; i < cell_n; i++) cell_before[key(cell_list[i].block, cell_list[i].phase)] += cell_list[i].amount;
            cell_gas_t cell_gas = {};
            // The result is ignored because a cell without a record leaves the zeroed count, and
            // then no gas is expected to go.
            chunk_store_gas_get(store, x, y, z, &cell_gas);
            uint16_t slot_ids[16];
            uint8_t slot_phases[16];
            be_cell_slots(store, x, y, z, slot_ids, slot_phases);

            std::string image_before = image();
            totals_t matter_before, gas_before;
            totals(&matter_before, &gas_before);

            block_edit_result_t r = {};
            uint16_t amount = 0;
            switch (kind) {
            case E_SET: r = block_edit_set(store, x, y, z, block, shape, 0, phase, 0, flag, medium, G); break;
            case E_CLEAR: r = block_edit_clear(store, x, y, z, medium, G); break;
            case E_GAS_ADD: r = block_edit_gas_add(store, x, y, z, block, units, medium); break;
            case E_LAYER_SET:
                r = block_edit_layer_set(store, x, y, z, slot, block, phase, flag, 0, medium, G);
                break;
            case E_LAYER_CLEAR: r = block_edit_layer_clear(store, x, y, z, slot, medium, G); break;
            case E_LAYERS_FILL: r = block_edit_layers_fill(store, x, y, z, block, phase, flag, medium, G); break;
            case E_FILL_ADD: r = block_edit_fill_add(store, x, y, z, block, phase, units, &amount, medium, G); break;
            case E_FILL_TAKE:
                r = block_edit_fill_take(store, x, y, z, block, slot % 17, units, &amount, medium, G);
                break;
            }
            // Read after refused edits too, so that a loss is never charged to a later step.
            int64_t lost = block_edit_units_lost_take();
            if (!r.ok) {
                refused[kind]++;
                ASSERT_EQ(image(), image_before) << "a refused edit wrote to the store";
                ASSERT_EQ(lost, 0);
                continue;
            }
            accepted[kind]++;
            totals_t matter_after, gas_after;
            totals(&matter_after, &gas_after);

            // Gas records: only clearing drops gas; foreign gas edits add theirs.
            bool foreign = phase == G && block != medium;
            // Builds the gas totals the edit should leave. A foreign gas placed by set, layer_set
            // or layers_fill adds one slot, 16 units, even when the edit fills a whole cell.
            totals_t gas_expect = gas_before;
            if (kind == E_CLEAR)
                for (uint32_t i = 0; i < cell_gas.count; i++) gas_expect[cell_gas.species[i].block] -= cell_gas.species[i].amount;
            if (kind == E_GAS_ADD) gas_expect[block] += units;
            if (foreign && (kind == E_SET || kind == E_LAYER_SET || kind == E_LAYERS_FILL)) gas_expect[block] += 16;
            // Compares in both directions, because a species may be on one side only; indexing the
            // other map then yields 0.
            for (auto &g : gas_after) EXPECT_EQ(g.second, gas_expect[g.first]) << "gas " << g.first;
            for (auto &g : gas_expect) EXPECT_EQ(g.second, gas_after[g.first]) << "gas " << g.first;

            totals_t diff;
            for (auto &t : matter_after) diff[t.first] += t.second;
            for (auto &t : matter_before) diff[t.first] -= t.second;
            // Requires the change to be exactly the given one, with 0 for any matter not listed.
            // The map is taken by value because looking up a missing key inserts it.
            auto only = [&](totals_t expect) {
                for (auto &d : diff) EXPECT_EQ(d.second, expect[d.first]) << "matter " << (d.first >> 8) << "/" << (d.first & 0xff);
                for (auto &e : expect) EXPECT_EQ(e.second, diff[e.first]) << "matter " << (e.first >> 8) << "/" << (e.first & 0xff);
            };
            switch (kind) {
            case E_CLEAR: {
                totals_t expect;
                for (auto &c : cell_before) expect[c.first] = -c.second;
                only(expect);
                break;
            }
            case E_GAS_ADD: only({}); break;
            case E_LAYER_CLEAR: {
                // Relies on refused edits having left the loop already: slot 0 would wrap to 255
                // here and read past the arrays.
                uint8_t s = slot - 1;
                only({{key(slot_ids[s], slot_phases[s]), -16}});
                break;
            }
            case E_FILL_ADD: only({{key(block, phase), amount}}); break;
            // The take names a block but no phase, so the loss is summed over the phases of that
            // id, and any other matter must be unchanged.
            case E_FILL_TAKE: {
                int64_t taken = 0;
                for (auto &d : diff) {
                    if ((d.first >> 8) == block) taken -= d.second;
                    else EXPECT_EQ(d.second, 0) << "matter " << (d.first >> 8);
                }
                EXPECT_EQ(taken, amount);
                break;
            }
            default: {
                // Foreign gas goes into the gas record; with replace the cell's
                // matter makes way for it.
                if (foreign && !(flag && (kind == E_SET || kind == E_LAYERS_FILL))) {
                    // A forced layer_set is held to this as well, since its flag frees no matter
                    // for a foreign gas.
                    only({});
                    break;
                }
                // Placements: the placed matter grows; everything else stays,
                // less the units the rules allow to be lost.
                const block_def_t *def = blocks_def_by_id(block);
                bool whole = kind == E_SET && be_def_whole_cell(def, shape);
                // Marks the placements that may destroy the cell's own matter. The others may lose
                // only what the counter reports.
                bool named = flag || (whole && block_edit_is_floodable(block, shape));
                uint32_t placed = key(block, phase);
                int64_t gone = 0;
                for (auto &d : diff) {
                    // A foreign gas gets no exemption: it belongs in the gas record, so its matter
                    // total may not grow either.
                    if (d.first == placed && !foreign) {
                        EXPECT_GE(d.second, 0) << "the placed matter shrank";
                        continue;
                    }
                    EXPECT_LE(d.second, 0) << "matter " << (d.first >> 8) << "/" << (d.first & 0xff) << " appeared";
                    // The counter does not say which matter was lost, so each one is allowed the
                    // full count. With 128 units in the cell and 0 lost, a change of -128 passes
                    // and -144 fails.
                    if (named) {
                        EXPECT_GE(d.second, -cell_before[d.first] - lost)
                            << "matter " << (d.first >> 8) << "/" << (d.first & 0xff) << " beyond the cell's own";
                    }
                    gone -= d.second;
                }
                if (!named) {
                    EXPECT_EQ(gone, lost) << "only the units reported lost may go";
                }
                break;
            }
            }
            // The EXPECTs above do not stop the test, and further steps would only repeat the
            // damage of the first bad one.
            if (HasFailure()) return;
        }
    }
    std::string counts;
    for (int k = 0; k < E_KINDS; k++)
        counts += std::string(k_names[k]) + " " + std::to_string(accepted[k]) + "/" + std::to_string(refused[k]) + " ";
    RecordProperty("accepted_refused", counts);
    // The 720 steps prove nothing about a kind that was refused each time, so each needs at least
    // one accepted edit.
    for (int k = 0; k < E_KINDS; k++) EXPECT_GT(accepted[k], 0u) << k_names[k] << " never went through: " << counts;
}

} // namespace
