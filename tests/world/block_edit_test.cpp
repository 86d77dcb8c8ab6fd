// Block edits: placement checks and what each edit writes, every reason text,
// taking and pouring, layers, gas, clearing, and the placement rules.
#include "world/block_edit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "content/shapes.h"
#include "engine/orient.h"
#include "tests/support/edit_world_fixture.h"
#include "world/block_edit_cells.h"
#include "world/chunk_layers.h"

namespace {

testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

const uint8_t S = CHUNK_PHASE_SOLID, L = CHUNK_PHASE_LIQUID, G = CHUNK_PHASE_GAS;
// The first five characters are the namespace prefix, which write_assets cuts off to get the file
// name. The id has 78 characters.
const std::string k_long_gas = "base:a_gas_with_a_name_long_enough_to_push_its_reason_text_past_the_field_size";

class BlockEdit : public edit_world_test_t {
protected:
    uint16_t long_gas = 0;
    // Adds the long-named gas as a block file for the base SetUp to load. Its id exists only after
    // that load, so SetUp looks it up after the base call, and id 0 there means the block was not
    // registered.
    void write_assets() override {
        content.write("base/blocks/" + k_long_gas.substr(5) + ".json",
                      R"({"collision": false, "solid": false, "properties": {"density": {"gas": 1.0}}})");
    }
    void SetUp() override {
        edit_world_test_t::SetUp();
        long_gas = blocks_id_get(k_long_gas.c_str());
        ASSERT_NE(long_gas, 0);
    }
    // Puts full stone on all six faces so that neither liquid nor gas can leave the cell. It
    // overwrites whatever the neighbours held, so cells that touch an enclosed one have to be
    // filled after this call.
    void enclose(int32_t x, int32_t y, int32_t z) {
        static const int8_t d[6][3] = {{0, 1, 0}, {-1, 0, 0}, {1, 0, 0}, {0, 0, -1}, {0, 0, 1}, {0, -1, 0}};
        for (const auto &o : d) put(x + o[0], y + o[1], z + o[2], {{content.ids.stone, 256, S}});
    }
    // Writes one run the way describe() prints it. The top is the height inside the cell and not
    // the run's own thickness: 16 units of dirt on 16 of sand have top 32.
    std::string run(uint16_t id, uint16_t top, uint8_t phase) {
        return std::to_string(id) + ":" + std::to_string(top) + ":" + std::to_string(phase);
    }
    // Writes only the block word, with top 0, as whole blocks are stored. Strata and gas are not
    // touched here, so the callers use it on cells they have not filled before.
    void whole(int32_t x, int32_t y, int32_t z, uint16_t id, uint8_t shape = 0) {
        ASSERT_TRUE(chunk_store_block_set(store, x, y, z, block_word_make(id, shape, 0, S, 0)));
    }
};

// The same placement twice: with open neighbours the 128 units move to one other cell, and between
// six stone cells the edit is refused. The second cell is 10 away from the first, outside its
// search range of 8.
TEST_F(BlockEdit, StoneIntoHalfWaterMovesTheWaterOrIsRefused) {
    const uint16_t water = content.ids.water, stone = content.ids.stone;
    put(10, 10, 10, {{water, 128, L}});
    block_edit_result_t r = block_edit_set(store, 10, 10, 10, stone, 0, 0, S, 0, false, 0, 0);
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(describe(10, 10, 10), run(stone, 256, S));
    // Has to be an ASSERT, since the next line reads cells[0].
    ASSERT_EQ(r.cell_count, 1);
    EXPECT_EQ(describe(r.cells[0].x, r.cells[0].y, r.cells[0].z), run(water, 128, L)) << "128 units moved";

    put(20, 10, 10, {{water, 128, L}});
    enclose(20, 10, 10);
    std::string before = image();
    r = block_edit_set(store, 20, 10, 10, stone, 0, 0, S, 0, false, 0, 0);
    EXPECT_FALSE(r.ok);
    // The one liquid cell counted is the edited cell itself. The stone is about to fill it, so it
    // offers no room for its own 128 units.
    EXPECT_STREQ(r.reason, "no room for the displaced liquid within 8 cells (need 128, found 0 in 1 liquid cells)");
    EXPECT_EQ(image(), before) << "the cell keeps its water";
}

TEST_F(BlockEdit, WholePlacementChecks) {
    const uint16_t water = content.ids.water, stone = content.ids.stone, sand = content.ids.sand;
    const uint16_t lamp = content.ids.lamp, fern = content.ids.fern;
    const uint8_t slab = (uint8_t)content.ids.slab;
    // One row for each placement, with the text and the number of receiving cells it must report.
    // Refused rows report none.
    const struct {
        const char *what;
        std::initializer_list<chunk_cell_run_t> cell;
        uint16_t block;
        uint8_t shape, phase;
        bool replace, ok;
        const char *reason;
        const char *after;   // the cell's runs afterwards, "" to skip
        uint8_t moved_cells; // cells that received liquid
    } cases[] = {
        {"a floodable block replaces the water", {{water, 256, L}}, fern, 0, S, false, true, "", "fern", 0},
        {"a floodable block on a stone layer", {{stone, 16, S}}, fern, 0, S, false, false,
         "slot 1 holds solid base:stone", "", 0},
        {"a solid modeled block displaces water", {{water, 256, L}}, lamp, 0, S, false, true, "", "lamp", 1},
        {"a slab floods", {{water, 64, L}}, stone, slab, S, false, true, "", "slab", 0},
        {"a liquid slab joins the water body", {{water, 128, L}}, stone, slab, L, false, true, "", "water", 1},
        {"replace writes over anything", {{sand, 256, S}}, lamp, 0, S, true, true, "", "lamp", 0},
        {"a liquid modeled block needs free slots", {{sand, 32, S}}, lamp, 0, L, false, false,
         "slot 1 holds solid base:sand", "", 0},
        {"a liquid floodable block floods", {{water, 32, L}, {sand, 64, S}}, fern, 0, L, false, false,
         "slot 3 holds solid base:sand", "", 0},
    };
    int32_t x = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The cells are 3 apart, so no two of the cases share a face.
        x += 3;
        put(x, 10, 10, c.cell);
        std::string before = image(), cell_before = describe(x, 10, 10);
        block_edit_result_t r = block_edit_set(store, x, 10, 10, c.block, c.shape, 0, c.phase, 0, c.replace, 0, 0);
        EXPECT_EQ(r.ok, c.ok) << r.reason;
        EXPECT_STREQ(r.reason, c.reason);
        // Tells displacement from flooding: the lamp pushes 256 units of water into one cell,
        // while the fern and the slab take the place of the water and report no cell.
        EXPECT_EQ(r.cell_count, c.moved_cells);
        if (!c.ok) {
            EXPECT_EQ(image(), before);
            continue;
        }
        uint64_t word = chunk_store_block_get(store, x, 10, 10);
        std::string after = c.after;
        // Here the block was poured instead of placed. A liquid slab of stone is worth half a
        // cell, 128 units, and goes to another cell of the body while the edited cell keeps its
        // 128 units of water.
        if (after == "water") {
            EXPECT_EQ(describe(x, 10, 10), cell_before) << "poured, not placed";
            EXPECT_EQ(describe(r.cells[0].x, r.cells[0].y, r.cells[0].z), run(c.block, 128, L));
        } else {
            // The slab row has no id of its own: it falls through to stone and is told apart by
            // the shape checked below.
            uint16_t id = after == "fern" ? fern : after == "lamp" ? lamp : stone;
            EXPECT_EQ(block_word_id(word), id);
            // A whole block owns the entire cell, so runs left over from before would show as a
            // count above one.
            EXPECT_EQ(runs(x, 10, 10).size(), 1u);
            EXPECT_EQ(block_word_shape(word), after == "slab" ? slab : 0);
        }
    }
}

TEST_F(BlockEdit, LayeredMatterIntoAFullCellIsRefusedWithoutReplace) {
    const uint16_t stone = content.ids.stone, sand = content.ids.sand, water = content.ids.water;
    // The rows are full in different ways: other matter, the same matter, a liquid, and two runs
    // that only together reach 256. Water is refused here although layer_set pours it into the
    // surrounding body, because a plain set fills the free slots of this cell.
    const struct {
        const char *what;
        std::initializer_list<chunk_cell_run_t> cell;
        uint16_t block;
        uint8_t phase;
    } cases[] = {
        {"sand onto stone", {{stone, 256, S}}, sand, S},
        {"sand onto sand", {{sand, 256, S}}, sand, S},
        {"water onto a full water cell", {{water, 256, L}}, water, L},
        {"sand onto stone over sand", {{sand, 128, S}, {stone, 256, S}}, sand, S},
    };
    int32_t x = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        x += 3;
        put(x, 10, 10, c.cell);
        const std::string before = image();
        // Kept apart from the image so that a changed orientation or paint in the word is caught
        // directly.
        const uint64_t word = chunk_store_block_get(store, x, 10, 10);
        // A paint and a turn alone must not land on the matter already there.
        block_edit_result_t r = block_edit_set(store, x, 10, 10, c.block, 0, 16, c.phase, 0x1f0f, false, 0, 0);
        EXPECT_FALSE(r.ok);
        EXPECT_STREQ(r.reason, "no free volume here (0 of 16 slots free)");
        EXPECT_EQ(image(), before);
        EXPECT_EQ(chunk_store_block_get(store, x, 10, 10), word);
        // layers_fill follows the same rule, and is asked while the cell is still in its first
        // state.
        EXPECT_FALSE(block_edit_layers_fill(store, x, 10, 10, c.block, c.phase, false, 0, 0).ok);
        EXPECT_EQ(image(), before);

        // Repeats the placement with replace on the cell that just refused it, which shows that
        // the full cell was the only obstacle.
        r = block_edit_set(store, x, 10, 10, c.block, 0, 0, c.phase, 0, true, 0, 0);
        ASSERT_TRUE(r.ok) << r.reason;
        EXPECT_EQ(describe(x, 10, 10), run(c.block, 256, c.phase)) << "replace writes every slot";
    }
}

// The medium is 0 in these calls, so flue gas is foreign and goes into the cell's gas record, 16
// units for each placement, instead of becoming a run. It still needs free volume, which a cell
// with 256 units of matter lacks.
TEST_F(BlockEdit, ForeignGas) {
    const uint16_t flue = content.ids.flue_gas, stone = content.ids.stone;
    put(3, 3, 3, {{stone, 256, S}});
    std::string before = image();
    block_edit_result_t r = block_edit_set(store, 3, 3, 3, flue, 0, 0, G, 0, false, 0, 0);
    EXPECT_FALSE(r.ok);
    EXPECT_STREQ(r.reason, "gas base:flue_gas: no free volume here (0 of 16 slots free) or the record is full");
    EXPECT_EQ(image(), before);

    // Replace empties the cell first, and that makes the volume the gas needs.
    r = block_edit_set(store, 3, 3, 3, flue, 0, 0, G, 0, true, 0, 0);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(describe(3, 3, 3), "") << "replace empties the cell";
    EXPECT_EQ(describe_gas(3, 3, 3), std::to_string(flue) + ":16");

    // Half a cell of stone leaves 8 slots free, enough for the gas without touching the stone.
    put(4, 3, 3, {{stone, 128, S}});
    r = block_edit_set(store, 4, 3, 3, flue, 0, 0, G, 0, false, 0, 0);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(describe(4, 3, 3), run(stone, 128, S));
    EXPECT_EQ(describe_gas(4, 3, 3), std::to_string(flue) + ":16");

    // The reason text is cut to 111 characters.
    put(5, 3, 3, {{stone, 256, S}});
    r = block_edit_set(store, 5, 3, 3, long_gas, 0, 0, G, 0, false, 0, 0);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(strlen(r.reason), 111u);
    // Uncut, the text would be 146 characters: 4 for the opening word and its space, 78 for the id
    // and 64 for the rest. A shorter id could make it fit and leave the cut untested.
    EXPECT_EQ(std::string(r.reason), ("gas " + k_long_gas + ": no free volume here (0 of 16 slots free) or the record "
                                      "is full").substr(0, 111));
}

// A whole block leaves no volume for gas, so the record must move to a face neighbour before the
// block is written. Replace is set in both calls to show that it gives up matter but not gas.
TEST_F(BlockEdit, GasThatCannotLeaveRefusesAWholeBlock) {
    put(10, 10, 10, {{content.ids.stone, 128, S}});
    gas(10, 10, 10, {{content.ids.flue_gas, 16}, {content.ids.water, 16}});
    enclose(10, 10, 10);
    std::string before = image();
    block_edit_result_t r = block_edit_set(store, 10, 10, 10, content.ids.lamp, 0, 0, S, 0, true, 0, 0);
    EXPECT_FALSE(r.ok);
    EXPECT_STREQ(r.reason, "its gas (2 species) has no face neighbour to go to");
    EXPECT_EQ(image(), before);

    // Opens only the cell above. The same edit now goes through, so the blocked faces were the
    // reason for the refusal.
    put(10, 11, 10, {});
    r = block_edit_set(store, 10, 10, 10, content.ids.lamp, 0, 0, S, 0, true, 0, 0);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.gas_moved);
    // The gas must be reported in the only open neighbour, one above y 10.
    EXPECT_EQ(r.gas_y, 11);
    EXPECT_EQ(describe_gas(10, 10, 10), "none");
}

TEST_F(BlockEdit, LayerSetReasons) {
    const uint16_t sand = content.ids.sand, stone = content.ids.stone, water = content.ids.water;
    const uint16_t air = content.ids.air, flue = content.ids.flue_gas;
    // One cell for each obstacle, by x: 3 a whole block, 4 one solid slot, 5 full water, 6 full
    // stone, and 7 one free slot that also holds gas. Cell 2 stays untouched and 90 lies in a
    // chunk that is not loaded.
    whole(3, 3, 3, content.ids.lamp);
    put(4, 3, 3, {{stone, 16, S}});
    put(5, 3, 3, {{water, 256, L}});
    put(6, 3, 3, {{stone, 256, S}});
    // 240 units fill 15 slots. Sand in slot 16 would take the last volume the gas has, and the
    // stone around the cell leaves the gas nowhere to go.
    put(7, 3, 3, {{stone, 240, S}});
    gas(7, 3, 3, {{flue, 16}});
    // Also rewrites cell 6 as full stone, which it already was, so the row that uses it still
    // holds.
    enclose(7, 3, 3);
    const struct {
        const char *what;
        int32_t x;
        uint8_t slot;
        uint16_t block;
        uint8_t phase;
        bool force;
        // Serves as a format string: %u stands for the id of sand, which is known only at run
        // time. A percent sign meant literally would have to be doubled.
        const char *reason;
    } cases[] = {
        {"id 0", 2, 1, 0, S, false, "bad request (def 0, slot 1)"},
        {"slot 0", 2, 0, sand, S, false, "bad request (def %u, slot 0)"},
        {"slot 17", 2, 17, sand, S, false, "bad request (def %u, slot 17)"},
        {"an id without a definition", 2, 1, 60000, S, false, "bad request (def 60000, slot 1)"},
        {"unloaded", 90, 1, sand, S, false, "the cell is not layered (void, a whole block or unloaded)"},
        {"a whole block", 3, 1, sand, S, false, "the cell is not layered (base:lamp, a whole block or unloaded)"},
        {"a solid slot", 4, 1, sand, S, false, "slot 1 holds solid base:stone"},
        {"the medium into water", 5, 1, air, G, false,
         "slot 1 holds liquid base:water and a gas cannot displace it"},
        {"foreign gas into a full cell", 6, 1, flue, G, true,
         "gas base:flue_gas: no free volume (16 condensed slots) or the record is full"},
        {"the last free slot", 7, 16, sand, S, false,
         "the last free volume: its gas (1 species) has no face neighbour to go to"},
    };
    std::string before = image();
    for (const auto &c : cases) {
        block_edit_result_t r = block_edit_layer_set(store, c.x, 3, 3, c.slot, c.block, c.phase, c.force, 0, air, G);
        EXPECT_FALSE(r.ok) << c.what;
        char expect[128];
        // Rows without %u ignore the extra argument.
        snprintf(expect, sizeof(expect), c.reason, (unsigned)sand);
        EXPECT_STREQ(r.reason, expect) << c.what;
    }
    // A null store must come back as a refusal too.
    EXPECT_FALSE(block_edit_layer_set(nullptr, 2, 3, 3, 1, sand, S, false, 0, 0, 0).ok);
    // One comparison is enough for all the rows since none may write, but a mismatch does not tell
    // which row did.
    EXPECT_EQ(image(), before);
}

// Builds a closed body of two full cells, so a pour finds no room at all. One slot asks for 16
// units, and the liquid slab for 128, half a cell.
TEST_F(BlockEdit, LiquidPouredIntoAFullBodyIsRefused) {
    const uint16_t water = content.ids.water;
    enclose(10, 10, 10);
    enclose(10, 11, 10);
    // The water goes in after both enclose calls, because each of them puts stone into the other
    // cell.
    put(10, 10, 10, {{water, 256, L}});
    put(10, 11, 10, {{water, 256, L}});
    std::string before = image();
    block_edit_result_t r = block_edit_layer_set(store, 10, 10, 10, 3, water, L, false, 0, 0, 0);
    EXPECT_FALSE(r.ok);
    EXPECT_STREQ(r.reason, "the liquid body has no room for 16 units of base:water within 8 cells (found 0 in 2 liquid cells)");
    r = block_edit_set(store, 10, 10, 10, content.ids.stone, (uint8_t)content.ids.slab, 0, L, 0, false, 0, 0);
    EXPECT_FALSE(r.ok);
    EXPECT_STREQ(r.reason, "the liquid body has no room for 128 units of base:stone within 8 cells (found 0 in 2 liquid cells)");
    EXPECT_EQ(image(), before);
}

// Follows one cell through three edits, then uses two further cells for water. Slot 9 of an empty
// cell has nothing below it, so the sand sinks to slot 1 and its top is 16.
TEST_F(BlockEdit, LayerSetPacksDownAndTakesTheOrientationOfAnEmptyCell) {
    const uint16_t sand = content.ids.sand, dirt = content.ids.dirt;
    block_edit_result_t r = block_edit_layer_set(store, 3, 3, 3, 9, sand, S, false, 17, 0, 0);
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(describe(3, 3, 3), run(sand, 16, S));
    EXPECT_EQ(block_word_orientation(chunk_store_block_get(store, 3, 3, 3)), 17);
    // Slot 2 is the next free one, so the dirt stays there. Its orientation 2 is dropped because
    // the layers of a cell share one orientation, fixed while the cell was empty.
    r = block_edit_layer_set(store, 3, 3, 3, 2, dirt, S, false, 2, 0, 0);
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(describe(3, 3, 3), run(sand, 16, S) + " " + run(dirt, 32, S));
    EXPECT_EQ(block_word_orientation(chunk_store_block_get(store, 3, 3, 3)), 17) << "a filled cell keeps its own";

    // Force overwrites a slot and its matter is gone.
    r = block_edit_layer_set(store, 3, 3, 3, 1, dirt, S, true, 0, 0, 0);
    ASSERT_TRUE(r.ok);
    // The dirt forced into slot 1 meets the dirt in slot 2, and the two become one run of 32
    // units.
    EXPECT_EQ(describe(3, 3, 3), run(dirt, 32, S));

    // Water into water goes to the liquid body instead.
    put(10, 10, 10, {{content.ids.water, 256, L}});
    r = block_edit_layer_set(store, 10, 10, 10, 4, content.ids.water, L, false, 0, 0, 0);
    ASSERT_TRUE(r.ok) << r.reason;
    // The full cell has no slot to give, so the 16 units end in one other cell, the one above.
    ASSERT_EQ(r.cell_count, 1);
    EXPECT_EQ(describe(10, 11, 10), run(content.ids.water, 16, L));

    // Sand into a water slot displaces that slot's water.
    put(20, 10, 10, {{content.ids.water, 64, L}});
    r = block_edit_layer_set(store, 20, 10, 10, 2, sand, S, false, 0, 0, 0);
    ASSERT_TRUE(r.ok) << r.reason;
    // The sand splits the water: slot 1 below it, slots 3 and 4 above it. The heights 16, 32 and
    // 64 leave 48 units of water here, and the missing 16 are in the cell above.
    EXPECT_EQ(describe(20, 10, 10),
              run(content.ids.water, 16, L) + " " + run(sand, 32, S) + " " + run(content.ids.water, 64, L));
    EXPECT_EQ(describe(20, 11, 10), run(content.ids.water, 16, L));
}

// Starts from water in slots 1 to 4, sand in 5 to 8 and water again in 9 to 12. A take rounds down
// to whole slots, comes out of one run, and lets what lies above sink.
TEST_F(BlockEdit, FillTakeTakesWholeSlots) {
    const uint16_t water = content.ids.water, sand = content.ids.sand, air = content.ids.air;
    const struct {
        const char *what;
        // A slot number that picks the run, or 0 for none. Taking 64 units with hint 2 removes the
        // lower water, so the sand sinks to 64 and the upper water to 128. Hint 16 points above
        // all the matter and falls back to the topmost run.
        uint8_t hint;
        uint16_t block, units;
        bool ok;
        uint16_t taken;
        const char *after;
    } cases[] = {
        {"40 of 64 takes 32", 0, water, 40, true, 32, "W64 S128 W160"},
        {"the topmost run without a hint", 0, water, 64, true, 64, "W64 S128"},
        {"the run holding the hinted slot", 2, water, 64, true, 64, "S64 W128"},
        {"a hint past every run of it", 16, water, 16, true, 16, "W64 S128 W176"},
        {"less than a slot", 0, water, 15, false, 0, ""},
        {"no such matter", 0, content.ids.dirt, 16, false, 0, ""},
        {"no units", 0, water, 0, false, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        put(3, 3, 3, {{water, 64, L}, {sand, 128, S}, {water, 192, L}});
        // An accepted take leaves a vacuum marker in the gas record, which must not carry over
        // into the next row.
        ASSERT_TRUE(chunk_store_gas_set(store, 3, 3, 3, nullptr, 0));
        std::string before = image();
        // A value no take can return, so the refused rows prove that the call writes 0 and does
        // not leave the argument alone.
        uint16_t taken = 999;
        block_edit_result_t r = block_edit_fill_take(store, 3, 3, 3, c.block, c.hint, c.units, &taken, air, G);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(taken, c.taken);
        if (!c.ok) {
            EXPECT_EQ(image(), before);
            continue;
        }
        std::string got;
        for (const chunk_cell_run_t &run : runs(3, 3, 3)) {
            if (!got.empty()) got += " ";
            got += (run.block == water ? "W" : "S") + std::to_string(run.top);
        }
        EXPECT_EQ(got, c.after);
        // The freed slots are not filled with air by themselves.
        EXPECT_TRUE(block_edit_cell_vacuum(store, 3, 3, 3, air)) << "the freed volume is vacuum";
    }
}

// The sand fills slots 1 to 8. A hint inside it is returned as it is, while 0 and a hint above the
// matter give the topmost slot, so 12 becomes 8.
TEST_F(BlockEdit, HarvestSlot) {
    put(3, 3, 3, {{content.ids.sand, 128, S}});
    const struct {
        uint8_t hint, slot;
    } cases[] = {{3, 3}, {12, 8}, {0, 8}, {8, 8}, {1, 1}};
    for (const auto &c : cases) EXPECT_EQ(block_edit_harvest_slot(store, 3, 3, 3, c.hint, 0), c.slot) << (int)c.hint;
    EXPECT_EQ(block_edit_harvest_slot(store, 4, 3, 3, 3, 0), 0) << "an empty cell";
    // This cell has a word that is not zero, yet nothing to harvest. The result depends on passing
    // air as the medium.
    ASSERT_TRUE(chunk_store_block_set(store, 5, 3, 3, be_empty_state(content.ids.air, G)));
    EXPECT_EQ(block_edit_harvest_slot(store, 5, 3, 3, 0, content.ids.air), 0) << "only the medium";
}

// Free volume has three forms here. No gas record means it is filled with the medium, a record
// with species adds foreign gas, and a record with a count of 0 marks a vacuum.
TEST_F(BlockEdit, TheMediumAndTheVacuumMarker) {
    const uint16_t air = content.ids.air, sand = content.ids.sand;
    put(3, 3, 3, {{sand, 128, S}});
    block_edit_result_t r = block_edit_clear(store, 3, 3, 3, air, G);
    ASSERT_TRUE(r.ok);
    // The word alone looks like a cell full of air; only the marker checked next tells that the
    // air is missing.
    EXPECT_EQ(chunk_store_block_get(store, 3, 3, 3), be_empty_state(air, G));
    EXPECT_TRUE(block_edit_cell_vacuum(store, 3, 3, 3, air)) << "clearing leaves a vacuum";
    cell_gas_t g;
    // The record has to exist although it is empty, so the call must return true with a count of
    // 0.
    ASSERT_TRUE(chunk_store_gas_get(store, 3, 3, 3, &g));
    EXPECT_EQ(g.count, 0) << "the vacuum marker";

    put(4, 3, 3, {{sand, 128, S}});
    ASSERT_TRUE(chunk_store_gas_vacuum_set(store, 4, 3, 3, true));
    ASSERT_TRUE(block_edit_cell_vacuum(store, 4, 3, 3, air));
    // The sand keeps its 8 slots. Placing the medium fills the rest by dropping the marker, after
    // which there is no record to read.
    r = block_edit_set(store, 4, 3, 3, air, 0, 0, G, 0, false, air, G);
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_FALSE(chunk_store_gas_get(store, 4, 3, 3, &g)) << "placing the medium clears the marker";
    EXPECT_FALSE(block_edit_cell_vacuum(store, 4, 3, 3, air));

    EXPECT_FALSE(block_edit_clear(store, 90, 3, 3, air, G).ok) << "unloaded";
}

// The first cell is edited twice in a row, so the fill starts from the heights and the vacuum that
// the clear left.
TEST_F(BlockEdit, LayerClearAndLayersFill) {
    const uint16_t sand = content.ids.sand, water = content.ids.water, air = content.ids.air;
    put(3, 3, 3, {{sand, 64, S}, {water, 128, L}});
    // The matter ends at slot 8, so slot 9 has nothing to clear, and slot 0 is no slot at all.
    EXPECT_FALSE(block_edit_layer_clear(store, 3, 3, 3, 9, air, G).ok) << "an empty slot";
    EXPECT_FALSE(block_edit_layer_clear(store, 3, 3, 3, 0, air, G).ok);
    block_edit_result_t r = block_edit_layer_clear(store, 3, 3, 3, 2, air, G);
    ASSERT_TRUE(r.ok);
    // Clearing slot 2 takes 16 units of sand, and all that lies above sinks by one slot: the sand
    // to 48 and the water from 128 to 112.
    EXPECT_EQ(describe(3, 3, 3), run(sand, 48, S) + " " + run(water, 112, L));
    EXPECT_TRUE(block_edit_cell_vacuum(store, 3, 3, 3, air));

    r = block_edit_layers_fill(store, 3, 3, 3, water, L, false, air, G);
    ASSERT_TRUE(r.ok);
    // The added water joins the run already on top, so there are still two runs. The sand is not
    // touched.
    EXPECT_EQ(describe(3, 3, 3), run(sand, 48, S) + " " + run(water, 256, L));

    put(4, 3, 3, {{water, 64, L}});
    // Filling with a solid claims the 4 water slots as well as the 12 free ones, which pushes all
    // 64 units out.
    r = block_edit_layers_fill(store, 4, 3, 3, sand, S, false, 0, 0);
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(describe(4, 3, 3), run(sand, 256, S));
    EXPECT_EQ(describe(4, 4, 3), run(water, 64, L)) << "the water was displaced";

    put(5, 3, 3, {{sand, 64, S}});
    r = block_edit_layers_fill(store, 5, 3, 3, content.ids.flue_gas, G, false, 0, 0);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(describe(5, 3, 3), run(sand, 64, S));
    // A foreign gas gets 16 units even from a fill, not the volume of the 12 free slots.
    EXPECT_EQ(describe_gas(5, 3, 3), std::to_string(content.ids.flue_gas) + ":16");
    whole(6, 3, 3, content.ids.lamp);
    // A whole block has no slots to fill.
    EXPECT_FALSE(block_edit_layers_fill(store, 6, 3, 3, sand, S, false, 0, 0).ok);
}

TEST_F(BlockEdit, GasAdd) {
    const uint16_t flue = content.ids.flue_gas, air = content.ids.air;
    put(3, 3, 3, {{content.ids.sand, 64, S}});
    // Amounts must be whole slots from 16 to 4096. 4112 is a multiple of 16, so only the upper
    // limit can refuse it. Air is refused because it is the medium in these calls.
    const struct {
        uint16_t gas, units;
        bool ok;
    } cases[] = {{flue, 32, true}, {flue, 17, false}, {flue, 0, false}, {flue, 4112, false},
                 {air, 32, false}, {0, 32, false},    {flue, 4096, true}};
    for (const auto &c : cases) {
        // Starts each row without a record; otherwise the 32 units of the first row would push the
        // last one over the limit.
        ASSERT_TRUE(chunk_store_gas_set(store, 3, 3, 3, nullptr, 0));
        EXPECT_EQ(block_edit_gas_add(store, 3, 3, 3, c.gas, c.units, air).ok, c.ok) << c.gas << " " << c.units;
    }
    // 16 units present and 4096 added make 4112, so the limit applies to the total and not just to
    // the amount added.
    gas(3, 3, 3, {{flue, 16}});
    EXPECT_FALSE(block_edit_gas_add(store, 3, 3, 3, flue, 4096, air).ok) << "the record would pass 4096";
    EXPECT_FALSE(block_edit_gas_add(store, 3, 3, 3 + 64, flue, 16, air).ok) << "unloaded";
}

// Turns a hit cell and face into the cell, slot and orientation to place in. In these rows face 1
// leads up, 2 towards lower z, 4 towards lower x, and 7 names no face.
TEST_F(BlockEdit, PlaceResolve) {
    const uint16_t sand = content.ids.sand, water = content.ids.water, stone = content.ids.stone;
    put(10, 10, 10, {{stone, 256, S}});
    put(12, 10, 10, {{sand, 128, S}});
    put(14, 10, 10, {{water, 256, L}});
    whole(16, 10, 10, content.ids.lamp);
    // Lies against the lamp's low x face and has orientation 2, so the row that hits the lamp must
    // take over both that orientation and the slot after its one layer.
    put(15, 10, 10, {{sand, 16, S}}, 2);
    const struct {
        const char *what;
        int32_t x;
        uint8_t face;
        // Decides whether water counts as room: a solid goes into the water cell from slot 1, a
        // liquid passes on to the next cell.
        bool solid;
        int32_t tx, ty, tz;
        // 128 units of sand fill slots 1 to 8, so the next slot is 9. Face 7 returns the hit cell
        // with slot 1 even when that cell is full.
        uint8_t slot, orientation;
    } cases[] = {
        {"a full cell: the cell above", 10, 1, true, 10, 11, 10, 1, 0},
        {"a full cell, north face: layers stack along z", 10, 2, true, 10, 10, 9, 1, 18},
        {"a half cell: its first free slot", 12, 1, true, 12, 10, 10, 9, 0},
        {"solid into water: the water cell", 14, 1, true, 14, 10, 10, 1, 0},
        {"a liquid onto water: the cell above", 14, 1, false, 14, 11, 10, 1, 0},
        {"beside a layer: its orientation and the next slot", 16, 4, true, 15, 10, 10, 2, 2},
        {"no face keeps the hit cell", 10, 7, true, 10, 10, 10, 1, 0},
    };
    for (const auto &c : cases) {
        block_edit_target_t t = block_edit_place_resolve(store, c.x, 10, 10, c.face, 0, c.solid);
        EXPECT_EQ(t.x, c.tx) << c.what;
        EXPECT_EQ(t.y, c.ty) << c.what;
        EXPECT_EQ(t.z, c.tz) << c.what;
        EXPECT_EQ(t.slot, c.slot) << c.what;
        EXPECT_EQ(t.orientation, c.orientation) << c.what;
    }
}

// A shaped piece costs the number of slots it fills out of 16, so a slab is 8 and stairs are 12. A
// block without a shape costs 1, and a missing definition 0.
TEST_F(BlockEdit, PlaceCost) {
    EXPECT_EQ(block_edit_place_cost(nullptr, 0), 0u);
    EXPECT_EQ(block_edit_place_cost(blocks_def_by_id(content.ids.stone), (uint8_t)content.ids.slab), 8u);
    EXPECT_EQ(block_edit_place_cost(blocks_def_by_id(content.ids.stone), (uint8_t)content.ids.stairs), 12u);
    EXPECT_EQ(block_edit_place_cost(blocks_def_by_id(content.ids.stone), 0), 1u);
    EXPECT_EQ(block_edit_place_cost(blocks_def_by_id(content.ids.lamp), 0), 1u);
    // Shape ids are registry slots, not a count from 1: an id that names no
    // shape fills nothing, so a placement with it costs 0, which the server
    // refuses as too few items however many are held.
    uint32_t unnamed = 1;
    while (unnamed < 256 && shapes_def_by_id(unnamed))
        unnamed++;
    // If all 255 ids were taken, the cast below would turn 256 into 0, which means no shape and
    // costs 1.
    ASSERT_LT(unnamed, 256u);
    EXPECT_EQ(block_edit_place_cost(blocks_def_by_id(content.ids.stone), (uint8_t)unnamed), 0u);
}

} // namespace

namespace {

// Cells 2^21 apart share a position key, so edits past +-1,048,576 are refused
// even where a chunk is loaded, and leave it untouched.
TEST_F(BlockEdit, EditsBeyondTheKeyRangeAreRefused) {
    // The first cell out of range. It starts chunk 16384, and -far - 1 is the last cell of chunk
    // -16385. Both chunks are loaded, so a refusal cannot come from an absent chunk.
    const int32_t far = CHUNK_WORLD_LIMIT;
    ASSERT_NE(chunk_store_put(store, chunk_create(far / 64, 0, 0)), nullptr);
    ASSERT_NE(chunk_store_put(store, chunk_create(-far / 64 - 1, 0, 0)), nullptr);
    // Begins exactly at -far and serves the accepted edit at the end.
    ASSERT_NE(chunk_store_put(store, chunk_create(-far / 64, 0, 0)), nullptr);
    const uint16_t stone = content.ids.stone, water = content.ids.water, air = content.ids.air;
    struct case_t {
        const char *name;
        int32_t x;
        // A plain function pointer, so the lambdas may not capture; the ids are handed in as
        // arguments instead.
        block_edit_result_t (*edit)(chunk_store_t *, int32_t, uint16_t, uint16_t, uint16_t);
    } cases[] = {
        {"set", far,
         [](chunk_store_t *s, int32_t x, uint16_t st, uint16_t, uint16_t) {
             return block_edit_set(s, x, 5, 5, st, 0, 0, S, 0, false, 0, 0);
         }},
        {"set below", -far - 1,
         [](chunk_store_t *s, int32_t x, uint16_t st, uint16_t, uint16_t) {
             return block_edit_set(s, x, 5, 5, st, 0, 0, S, 0, false, 0, 0);
         }},
        {"clear", far,
         [](chunk_store_t *s, int32_t x, uint16_t, uint16_t, uint16_t) { return block_edit_clear(s, x, 5, 5, 0, 0); }},
        {"gas add", far,
         [](chunk_store_t *s, int32_t x, uint16_t, uint16_t, uint16_t a) {
             // The medium is 0, so air counts as foreign and cannot be refused for being the
             // medium.
             return block_edit_gas_add(s, x, 5, 5, a, 16, 0);
         }},
        {"layer set", far,
         [](chunk_store_t *s, int32_t x, uint16_t, uint16_t w, uint16_t) {
             return block_edit_layer_set(s, x, 5, 5, 1, w, L, false, 0, 0, 0);
         }},
        {"layers fill", far,
         [](chunk_store_t *s, int32_t x, uint16_t, uint16_t w, uint16_t) {
             return block_edit_layers_fill(s, x, 5, 5, w, L, false, 0, 0);
         }},
        {"fill add", far,
         [](chunk_store_t *s, int32_t x, uint16_t, uint16_t w, uint16_t) {
             // Starts at 99 to show that a refused add sets the amount to 0.
             uint16_t added = 99;
             block_edit_result_t r = block_edit_fill_add(s, x, 5, 5, w, L, 32, &added, 0, 0);
             EXPECT_EQ(added, 0);
             return r;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t before = chunk_store_block_get(store, c.x, 5, 5);
        block_edit_result_t r = c.edit(store, c.x, stone, water, air);
        EXPECT_FALSE(r.ok);
        // One text for all the edits, which shows that the range check decided and not a check
        // special to one kind.
        EXPECT_STREQ(r.reason, "beyond the world's +-1048576 cell limit");
        EXPECT_EQ(chunk_store_block_get(store, c.x, 5, 5), before);
    }
    // The last cell inside the range still takes edits.
    block_edit_result_t r = block_edit_set(store, -far, 5, 5, stone, 0, 0, S, 0, false, 0, 0);
    // The range is uneven: -1048576 can be edited, while the highest cell allowed is one below
    // +1048576.
    EXPECT_TRUE(r.ok) << r.reason;
}

} // namespace
