// Cell volume slots: reading runs as slots and matter lists, writing them
// back, whole and empty writes, gas room and the cell classifications.
#include "world/block_edit_cells.h"

#include <gtest/gtest.h>

#include <cstring>

#include "content/shapes.h"
#include "tests/support/edit_world_fixture.h"
#include "world/chunk_layers.h"

namespace {

// Checks the layer that turns a block cell into sixteen volume slots and back. A cell is 256 units
// high, so one slot stands for 16 units, and a run is given by its top, not by its height. The
// tests lay runs into the store with the fixture's put, call one cell function, then compare the
// slots, the matter list, the run description or the raw block word. The fixture's content ids and
// store are shared by the tests, and the two extra shapes can be looked up once the base SetUp has
// run. GoogleTest owns the environment registered here, so nothing may delete it.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

const uint8_t S = CHUNK_PHASE_SOLID, L = CHUNK_PHASE_LIQUID, G = CHUNK_PHASE_GAS;

class CellSlots : public edit_world_test_t {
protected:
    // Zero doubles as "not found" in SetUp, so a shape that failed to load stops the test there
    // instead of being tested as no shape.
    uint32_t cube = 0, fifteen = 0;
    void write_assets() override {
        content.write("base/shapes/cube.json", R"({"volume": 1.0, "placement": "yaw"})");
        // 0.9375 of a cell is 15 of 16 slots, one short of full; Floodable needs exactly this step
        // below the cube.
        content.write("base/shapes/fifteen.json", R"({"volume": 0.9375, "placement": "yaw"})");
    }
    void SetUp() override {
        edit_world_test_t::SetUp();
        cube = shapes_id_get("base:shapes/cube");
        fifteen = shapes_id_get("base:shapes/fifteen");
        ASSERT_NE(cube, 0u);
        ASSERT_NE(fifteen, 0u);
    }
    // Renders the cell as "id/phase " sixteen times, so that one string comparison covers all
    // slots and a failure prints the whole column.
    std::string slots(int32_t x, int32_t y, int32_t z) {
        uint16_t ids[16];
        uint8_t phases[16];
        // The arrays start uninitialised, so the comparisons hold only if the call fills all
        // sixteen entries, for empty and unloaded cells too.
        be_cell_slots(store, x, y, z, ids, phases);
        std::string s;
        for (int i = 0; i < 16; i++) s += std::to_string(ids[i]) + "/" + std::to_string(phases[i]) + " ";
        return s;
    }
    // Builds the text that slots() gives for the same column, bottom slot first. Slots above the
    // listed ones become "0/0"; a list longer than sixteen could not match.
    std::string slots_of(std::initializer_list<std::pair<uint16_t, uint8_t>> list) {
        std::string s;
        int n = 0;
        for (auto &p : list) {
            s += std::to_string(p.first) + "/" + std::to_string(p.second) + " ";
            n++;
        }
        for (; n < 16; n++) s += "0/0 ";
        return s;
    }
};

TEST_F(CellSlots, RunsAreSampledAtSlotBottoms) {
    const uint16_t sand = content.ids.sand, water = content.ids.water, dirt = content.ids.dirt;
    // A single run up to 256 covers every sampling height from 0 to 240, so all sixteen slots read
    // as sand, with solid as phase 0.
    put(1, 1, 1, {{sand, 256, S}});
    std::string all_sand;
    for (int i = 0; i < 16; i++) all_sand += std::to_string(sand) + "/0 ";
    EXPECT_EQ(slots(1, 1, 1), all_sand);

    // Water 40..48 holds no multiple of 16 and does not show.
    put(2, 1, 1, {{sand, 40, S}, {water, 48, L}, {dirt, 64, S}});
    EXPECT_EQ(slots(2, 1, 1), slots_of({{sand, S}, {sand, S}, {sand, S}, {dirt, S}}));

    // A run that does not rise above the one before it has no volume.
    put(3, 1, 1, {{sand, 32, S}, {water, 32, L}, {dirt, 48, S}});
    EXPECT_EQ(slots(3, 1, 1), slots_of({{sand, S}, {sand, S}, {dirt, S}}));

    EXPECT_EQ(slots(4, 1, 1), slots_of({})) << "an empty cell";
    EXPECT_EQ(slots(100, 1, 1), slots_of({})) << "an unloaded cell";
}

TEST_F(CellSlots, MediumCellReadsAsMediumAndWritesBackEmpty) {
    const uint16_t air = content.ids.air;
    const uint64_t empty = be_empty_state(air, G);
    // The phase sits in the top two bits of the word and gas is 2. With id 0 the phase is left out
    // as well, so the empty word is plain zero.
    EXPECT_EQ(empty, (uint64_t)air | (2ull << 62));
    EXPECT_EQ(be_empty_state(0, G), 0u);
    ASSERT_TRUE(chunk_store_block_set(store, 5, 5, 5, empty));
    uint16_t ids[16];
    uint8_t phases[16];
    be_cell_slots(store, 5, 5, 5, ids, phases);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(ids[i], air);
        EXPECT_EQ(phases[i], G);
    }
    // Solid sand replaces the medium first, so the write below has to change the cell to pass. The
    // slot arrays still hold the sixteen air slots read before.
    put(5, 5, 5, {{content.ids.sand, 256, S}});
    // The last two arguments name the medium and its phase. All slots match it, so the cell counts
    // as empty and gets the bare medium word without paint 0x1123 or orientation 3.
    be_cell_from_slots(store, 5, 5, 5, ids, phases, 0x1123, 3, air, G);
    EXPECT_EQ(chunk_store_block_get(store, 5, 5, 5), empty) << "orientation and paint are dropped";
    EXPECT_TRUE(runs(5, 5, 5).size() == 1);
}

TEST_F(CellSlots, WritingSlotsClosesGapsAndKeepsTheBottomRunLook) {
    const uint16_t sand = content.ids.sand, water = content.ids.water;
    // Slot 1 is a gap between sand and water; the entries after the listed ones are zero and
    // therefore empty too.
    uint16_t ids[16] = {sand, 0, water, water};
    uint8_t phases[16] = {S, 0, L, L};
    chunk_t *chunk = chunk_store_get(store, 0, 0, 0);
    uint32_t before = chunk_changes_get(chunk);
    be_cell_from_slots(store, 1, 2, 3, ids, phases, 0x1abc, 7, 0, 0);
    // Sand keeps one slot and ends at 16. The two water slots drop onto it and end at 16 + 32 =
    // 48, not at 64 where they stood.
    EXPECT_EQ(describe(1, 2, 3), std::to_string(sand) + ":16:0 " + std::to_string(water) + ":48:1");
    uint64_t word = chunk_store_block_get(store, 1, 2, 3);
    EXPECT_EQ(block_word_orientation(word), 7);
    EXPECT_EQ(block_word_paint(word), 0x1abc);
    EXPECT_FALSE(block_word_snap(word));
    // The chunk's change counter must grow with a slot write, which is why it was read before the
    // call.
    EXPECT_GT(chunk_changes_get(chunk), before);

    // Sixteen slots of one matter: a full bottom run stored as 0, no strata.
    uint16_t full[16];
    uint8_t liquid[16];
    for (int i = 0; i < 16; i++) full[i] = water, liquid[i] = L;
    be_cell_from_slots(store, 1, 2, 3, full, liquid, 0, 0, 0, 0);
    word = chunk_store_block_get(store, 1, 2, 3);
    // The fill field has eight bits and cannot hold 256, so a full bottom run is stored as 0. Code
    // that reads the field raw must not take 0 for an empty cell.
    EXPECT_EQ((word >> BLOCK_WORD_FILL_SHIFT) & 0xff, 0u);
    chunk_strata_t strata;
    EXPECT_FALSE(chunk_store_strata_get(store, 1, 2, 3, &strata));
}

TEST_F(CellSlots, MatterListsCountVolumeAndCapAtAFullCell) {
    const uint16_t sand = content.ids.sand, water = content.ids.water, air = content.ids.air;
    // Amounts are differences of tops: sand 40, water 100 - 40 = 60, air 256 - 100 = 156. Unlike
    // slots, the matter list does not round to multiples of 16.
    put(1, 1, 1, {{sand, 40, S}, {water, 100, L}, {air, 256, G}});
    be_xrun_t list[16];
    ASSERT_EQ(be_cell_xruns(store, 1, 1, 1, air, list), 2u) << "the medium's gas is left out";
    EXPECT_EQ(list[0].amount, 40);
    EXPECT_EQ(list[1].block, water);
    EXPECT_EQ(list[1].amount, 60);
    EXPECT_EQ(be_cell_xruns(store, 1, 1, 1, 0, list), 3u) << "without a medium air is matter";

    // Tops that fall back: a run counts from the top of the run just below it
    // in the list, as physics counts it, whether that one had volume or not.
    put(5, 1, 1, {{sand, 100, S}, {content.ids.dirt, 50, S}, {water, 80, L}, {content.ids.stone, 120, S}});
    ASSERT_EQ(be_cell_xruns(store, 5, 1, 1, 0, list), 3u);
    const uint16_t amounts[] = {100, 30, 40};
    const uint16_t blocks[] = {sand, water, content.ids.stone};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(list[i].block, blocks[i]) << i;
        EXPECT_EQ(list[i].amount, amounts[i]) << i;
    }

    // The amounts add up to 350. Sand takes 200, water is cut to the remaining 56, and dirt finds
    // no volume left and is dropped.
    const be_xrun_t over[] = {{sand, S, 200}, {water, L, 100}, {content.ids.dirt, S, 50}};
    be_cell_from_xruns(store, 2, 1, 1, over, 3, 0, 0, 0, 0);
    EXPECT_EQ(describe(2, 1, 1), std::to_string(sand) + ":200:0 " + std::to_string(water) + ":256:1");

    // Neighbouring entries join when both block and phase agree: 32 + 16 = 48 of solid sand. The
    // liquid sand stays a run of its own and ends at 64.
    const be_xrun_t merge[] = {{sand, S, 32}, {sand, S, 16}, {sand, L, 16}};
    be_cell_from_xruns(store, 3, 1, 1, merge, 3, 0, 0, 0, 0);
    EXPECT_EQ(describe(3, 1, 1), std::to_string(sand) + ":48:0 " + std::to_string(sand) + ":64:1");

    // A null list is fine with a count of zero and leaves the medium's empty word.
    be_cell_from_xruns(store, 3, 1, 1, nullptr, 0, 0, 0, air, G);
    EXPECT_EQ(chunk_store_block_get(store, 3, 1, 1), be_empty_state(air, G));
}

TEST_F(CellSlots, WholeWriteCarriesOrientationSnapPaintAndPhase) {
    put(1, 1, 1, {{content.ids.sand, 64, S}, {content.ids.water, 128, L}});
    // The orientation argument carries two things: 0x20 is the snap flag and the low bits hold the
    // orientation, here 13. Both must come back separately from the word.
    be_cell_write_whole(store, 1, 1, 1, content.ids.stone, (uint8_t)content.ids.slab, 0x20 | 13, L, 0x1fff);
    uint64_t word = chunk_store_block_get(store, 1, 1, 1);
    EXPECT_EQ(block_word_id(word), content.ids.stone);
    EXPECT_EQ(block_word_shape(word), content.ids.slab);
    EXPECT_EQ(block_word_orientation(word), 13);
    EXPECT_TRUE(block_word_snap(word));
    EXPECT_EQ(block_word_paint(word), 0x1fff);
    EXPECT_EQ(block_word_phase(word), L);
    // A whole write replaces the former two runs by one full run, so the top reads 256 although
    // the old bottom run ended at 64.
    EXPECT_EQ(block_word_top(word), 256);
    EXPECT_EQ(runs(1, 1, 1).size(), 1u) << "strata cleared";

    be_cell_write_empty(store, 1, 1, 1, content.ids.air, G);
    EXPECT_EQ(chunk_store_block_get(store, 1, 1, 1), be_empty_state(content.ids.air, G));
}

TEST_F(CellSlots, GasRoom) {
    const uint16_t air = content.ids.air, water = content.ids.water, stone = content.ids.stone;
    put(1, 1, 1, {{water, 128, L}, {air, 256, G}});
    put(2, 1, 1, {{stone, 256, S}});
    ASSERT_TRUE(chunk_store_block_set(store, 3, 1, 1, block_word_make(stone, (uint8_t)content.ids.slab, 0, S, 0)));
    ASSERT_TRUE(chunk_store_block_set(store, 4, 1, 1, block_word_make(content.ids.lamp, 0, 0, S, 0)));
    // Water as gas fills slots 0 to 3, stone slots 4 to 7, and eight slots above stay empty, so
    // the room is 4 + 8 = 12.
    put(6, 1, 1, {{water, 64, G}, {stone, 128, S}});
    const struct {
        const char *what;
        int32_t x;
        uint16_t medium;
        // Room is counted in slots, not in units, so 16 is a whole cell.
        uint32_t room;
    } cases[] = {
        {"half liquid, half the medium as gas", 1, air, 8},
        {"full solid", 2, air, 0},
        {"a shaped block", 3, air, 0},
        {"a modeled block", 4, air, 0},
        {"id 0 without a medium", 5, 0, 16},
        {"id 0 in a medium world", 5, air, 0},
        {"gas slots hold gas", 6, air, 12},
        {"unloaded", 70, 0, 0},
    };
    // Cell 5 is never written. Its id 0 gives the full 16 slots without a medium, but none when
    // air is the medium.
    for (const auto &c : cases) EXPECT_EQ(be_cell_gas_room(store, c.x, 1, 1, c.medium), c.room) << c.what;
}

TEST_F(CellSlots, Floodable) {
    // A shape leaves space for liquid when it takes fewer than 16 slots. Without a shape the
    // definition decides: the fern's tag allows it, while layered matter, id 0 and unknown ids are
    // refused.
    const struct {
        const char *what;
        uint16_t block;
        uint32_t shape;
        bool floodable;
    } cases[] = {
        {"a shape of 16 slots", content.ids.stone, cube, false},
        {"a shape of 15 slots", content.ids.stone, fifteen, true},
        {"a slab", content.ids.stone, content.ids.slab, true},
        {"a modeled block with the tag", content.ids.fern, 0, true},
        {"a modeled block without it", content.ids.lamp, 0, false},
        {"layered matter", content.ids.water, 0, false},
        {"id 0", 0, content.ids.slab, false},
        {"an id without a definition", 60000, 0, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(block_edit_is_floodable(c.block, (uint8_t)c.shape), c.floodable) << c.what;
}

TEST_F(CellSlots, CellClassifications) {
    const uint16_t air = content.ids.air, water = content.ids.water, stone = content.ids.stone;
    put(1, 1, 1, {{water, 256, L}});
    put(2, 1, 1, {{stone, 16, S}});
    ASSERT_TRUE(chunk_store_block_set(store, 3, 1, 1, block_word_make(content.ids.lamp, 0, 0, S, 0)));
    ASSERT_TRUE(chunk_store_block_set(store, 4, 1, 1, be_empty_state(air, G)));
    ASSERT_TRUE(chunk_store_block_set(store, 5, 1, 1, block_word_make(stone, (uint8_t)content.ids.slab, 0, S, 0)));

    EXPECT_TRUE(block_edit_cell_free(store, 1, 1, 1, air)) << "liquid counts as free";
    EXPECT_FALSE(block_edit_cell_free(store, 2, 1, 1, air));
    EXPECT_FALSE(block_edit_cell_free(store, 3, 1, 1, air));
    EXPECT_TRUE(block_edit_cell_free(store, 4, 1, 1, air));
    EXPECT_FALSE(block_edit_cell_free(store, 4, 1, 1, 0)) << "air is matter without a medium";

    EXPECT_TRUE(block_edit_is_layered(store, 1, 1, 1));
    // Nothing was written at x 6, so an untouched loaded cell counts as layered, unlike the
    // unloaded one at x 70.
    EXPECT_TRUE(block_edit_is_layered(store, 6, 1, 1));
    EXPECT_FALSE(block_edit_is_layered(store, 3, 1, 1));
    EXPECT_FALSE(block_edit_is_layered(store, 5, 1, 1));
    EXPECT_FALSE(block_edit_is_layered(store, 70, 1, 1));
    EXPECT_FALSE(block_edit_is_layered(nullptr, 1, 1, 1));

    // Water and stone tie at 48 and both exceed flue gas at 32, so the order within the record
    // decides.
    gas(2, 1, 1, {{content.ids.flue_gas, 32}, {water, 48}, {stone, 48}});
    EXPECT_EQ(block_edit_gas_aim(store, 2, 1, 1), water) << "the earlier of two equal amounts";
    EXPECT_EQ(block_edit_gas_aim(store, 1, 1, 1), 0);

    // Vacuum: a record without species, or no record without a medium.
    EXPECT_TRUE(block_edit_cell_vacuum(store, 6, 1, 1, 0));
    // Setting the vacuum mark does not make this cell a vacuum, because its record still lists
    // three species.
    ASSERT_TRUE(chunk_store_gas_vacuum_set(store, 2, 1, 1, true));
    EXPECT_FALSE(block_edit_cell_vacuum(store, 2, 1, 1, air)) << "a record with species";
    // With air as medium and no gas record, the open slots hold the medium, so the cell is no
    // vacuum until a record without species exists.
    put(7, 1, 1, {{stone, 16, S}});
    EXPECT_FALSE(block_edit_cell_vacuum(store, 7, 1, 1, air));
    ASSERT_TRUE(chunk_store_gas_vacuum_set(store, 7, 1, 1, true));
    EXPECT_TRUE(block_edit_cell_vacuum(store, 7, 1, 1, air));
    EXPECT_FALSE(block_edit_cell_vacuum(store, 1, 1, 1, 0)) << "no gas room";
    EXPECT_FALSE(block_edit_cell_vacuum(nullptr, 7, 1, 1, air));
}

TEST_F(CellSlots, ValueRules) {
    const uint16_t air = content.ids.air, sand = content.ids.sand;
    EXPECT_TRUE(be_slot_empty(0, S, air));
    EXPECT_TRUE(be_slot_empty(air, G, air));
    EXPECT_FALSE(be_slot_empty(air, L, air)) << "liquid air is matter";
    EXPECT_FALSE(be_slot_empty(air, G, 0));
    EXPECT_TRUE(be_slot_free(0, S, 0));
    EXPECT_FALSE(be_slot_free(sand, S, air));
    // Two sand slots and one water slot are condensed, which gives 3. Air as gas does not count,
    // nor do the zero entries, although their phase 0 reads as solid.
    const uint16_t ids[16] = {sand, sand, content.ids.water, air, 0};
    const uint8_t phases[16] = {S, S, L, G, 0};
    EXPECT_EQ(be_slots_condensed(ids, phases), 3u);
    EXPECT_TRUE(be_slots_hold_liquid(ids, phases));
    // A nonzero shape settles the question without a definition. With shape 0 the definition
    // decides, and a null one gives false.
    EXPECT_TRUE(be_def_whole_cell(nullptr, 1));
    EXPECT_FALSE(be_def_whole_cell(nullptr, 0));
    EXPECT_FALSE(be_def_whole_cell(blocks_def_by_id(sand), 0));
    EXPECT_TRUE(be_def_whole_cell(blocks_def_by_id(content.ids.lamp), 0));
    EXPECT_STREQ(be_why_id(0), "void");
    EXPECT_STREQ(be_why_id(sand), "base:sand");
    EXPECT_STREQ(be_why_id(60000), "?");
    EXPECT_STREQ(be_why_phase(0), "solid");
    EXPECT_STREQ(be_why_phase(1), "liquid");
    // Phase 7 is none of the three phases; the name lookup still gives a usable word for it.
    EXPECT_STREQ(be_why_phase(7), "gas");
}

} // namespace
