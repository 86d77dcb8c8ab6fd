// Displacement of liquid and gas: gas records moving to a neighbour, the room
// search around a liquid body, liquid plans and their application, landing
// gas, and pouring with block_edit_fill_add.
#include "world/block_edit_displace.h"

#include <gtest/gtest.h>

#include "tests/support/edit_world_fixture.h"
#include "world/chunk_layers.h"

namespace {

// Checks what happens to liquid and gas when an edit takes their space. The low-level tests call a
// plan function, which searches for room and reports whether it suffices, and then in one case the
// matching apply function. The others go through block_edit_set or block_edit_fill_add and compare
// the cells, the result record and the refusal text. Scenes are built in the shared store, so
// later puts overwrite earlier ones and their order matters. Refused edits are checked against an
// image of the world taken before the call.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

const uint8_t S = CHUNK_PHASE_SOLID, L = CHUNK_PHASE_LIQUID, G = CHUNK_PHASE_GAS;

class Displace : public edit_world_test_t {
protected:
    // Full stone on every face of the cell.
    void enclose(int32_t x, int32_t y, int32_t z) {
        // All six neighbours are overwritten, whatever they held. A test that wants an opening or
        // a liquid neighbour has to put it after this call.
        for (const int8_t *d : BE_NEIGHBOURS) put(x + d[0], y + d[1], z + d[2], {{content.ids.stone, 256, S}});
    }
    // Gives one run in the text form of describe, "id:top:phase"; several runs are joined by a
    // space.
    std::string run(uint16_t id, uint16_t top, uint8_t phase) {
        return std::to_string(id) + ":" + std::to_string(top) + ":" + std::to_string(phase);
    }
};

// The order is part of the behaviour, since equal candidates go to the earlier face. Changing the
// table would change where displaced matter lands.
TEST_F(Displace, NeighbourOrderIsUpThenSidesThenDown) {
    const int8_t expected[6][3] = {{0, 1, 0}, {-1, 0, 0}, {1, 0, 0}, {0, 0, -1}, {0, 0, 1}, {0, -1, 0}};
    for (int i = 0; i < 6; i++)
        for (int k = 0; k < 3; k++) EXPECT_EQ(BE_NEIGHBOURS[i][k], expected[i][k]) << i;
}

TEST_F(Displace, FullWaterCellPoursEverythingIntoTheEmptyCellAbove) {
    const uint16_t water = content.ids.water;
    put(10, 10, 10, {{water, 256, L}});
    block_edit_result_t r = block_edit_set(store, 10, 10, 10, content.ids.stone, 0, 0, S, 0, false, 0, 0);
    ASSERT_TRUE(r.ok) << r.reason;
    // The result lists the cells that received displaced matter; the edited cell itself is not
    // among them.
    ASSERT_EQ(r.cell_count, 1);
    EXPECT_EQ(r.cells[0].x, 10);
    EXPECT_EQ(r.cells[0].y, 11);
    EXPECT_EQ(r.cells[0].z, 10);
    EXPECT_EQ(describe(10, 11, 10), run(water, 256, L));
    EXPECT_EQ(describe(10, 10, 10), run(content.ids.stone, 256, S));
    EXPECT_EQ(describe(9, 10, 10), "") << "nothing else received water";
}

TEST_F(Displace, BodyFillingTheWholeCubeHasNoRoom) {
    // The bounds are inclusive and reach 8 cells from the centre in each direction, so the body
    // has 17 * 17 * 17 = 4913 cells. Everything the search can reach is full water.
    const int32_t lo[3] = {2, 2, 2}, hi[3] = {18, 18, 18};
    fill(lo, hi, {{content.ids.water, 256, L}});
    std::string before = image();
    block_edit_result_t r = block_edit_set(store, 10, 10, 10, content.ids.stone, 0, 0, S, 0, false, 0, 0);
    EXPECT_FALSE(r.ok);
    EXPECT_STREQ(r.reason, "no room for the displaced liquid within 8 cells (need 256, found 0 in 4913 liquid cells)");
    // A refusal must leave the whole world as it was, not just the edited cell.
    EXPECT_EQ(image(), before);
}

TEST_F(Displace, OnlyCellsStackedBottomToTopReceiveLiquid) {
    const struct {
        // Orientation code given to the cell above. With 0 and 4 its layers still stack from
        // bottom to top; with the other codes liquid on top of them would not lie upward, so the
        // cell is passed over.
        uint8_t code;
        bool ok;
    } cases[] = {{0, true}, {1, false}, {2, false}, {18, false}, {4, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        // Laid again in each round, because a successful edit has turned this cell into stone.
        put(10, 10, 10, {{content.ids.water, 128, L}});
        enclose(10, 10, 10);
        // The opening must follow enclose. The target holds 16 units of sand, so accepting all 128
        // units of water puts the water's top at 144.
        put(10, 11, 10, {{content.ids.sand, 16, S}}, c.code);
        block_edit_result_t r = block_edit_set(store, 10, 10, 10, content.ids.stone, 0, 0, S, 0, false, 0, 0);
        EXPECT_EQ(r.ok, c.ok) << r.reason;
        if (c.ok)
            EXPECT_EQ(describe(10, 11, 10), run(content.ids.sand, 16, S) + " " + run(content.ids.water, 144, L));
        else {
            EXPECT_STREQ(r.reason,
                         "no room for the displaced liquid within 8 cells (need 128, found 0 in 1 liquid cells)");
            EXPECT_EQ(describe(10, 11, 10), run(content.ids.sand, 16, S));
        }
    }
}

TEST_F(Displace, FiveLiquidKindsFailBeforeAnySearch) {
    // Five different liquid ids in the lowest five slots, one more kind than a plan can hold. The
    // ids need not be natural liquids, as the phase array decides.
    const uint16_t ids[16] = {content.ids.water, content.ids.stone, content.ids.sand, content.ids.dirt,
                              content.ids.wood};
    const uint8_t phases[16] = {L, L, L, L, L};
    // A mark of 1 says that the slot's content has to leave.
    const uint8_t marks[16] = {1, 1, 1, 1, 1};
    be_liquid_plan_t plan;
    block_edit_result_t r = {};
    EXPECT_FALSE(be_liquid_way_plan(store, 10, 10, 10, 0, ids, phases, marks, &plan, &r));
    // The numbers are all zero because the plan fails on the number of kinds, before any need is
    // summed or any cell visited.
    EXPECT_STREQ(r.reason, "no room for the displaced liquid within 8 cells (need 0, found 0 in 0 liquid cells)");
    EXPECT_EQ(plan.searched, 0u);

    // Four kinds plan, each with the amount the cell holds of it.
    put(10, 10, 10, {{content.ids.water, 32, L}, {content.ids.stone, 48, L}, {content.ids.water, 64, L}});
    const uint8_t four[16] = {1, 1, 1, 1};
    ASSERT_TRUE(be_liquid_way_plan(store, 10, 10, 10, 0, ids, phases, four, &plan, &r)) << r.reason;
    EXPECT_EQ(plan.kind_count, 4);
    EXPECT_EQ(plan.kind_amounts[0], 48) << "both water runs";
    EXPECT_EQ(plan.kind_amounts[1], 16);
    EXPECT_EQ(plan.kind_amounts[2], 0);
    EXPECT_EQ(plan.needed, 64u);
}

TEST_F(Displace, GasRecordMovesOnlyWhereSpeciesAndTotalsFit) {
    const uint16_t flue = content.ids.flue_gas, water = content.ids.water, sand = content.ids.sand,
                   air = content.ids.air, dirt = content.ids.dirt;
    const struct {
        const char *what;
        // A record holds at most four species and 4096 units. Three of ours plus two others make
        // five and fail; with flue gas on both sides the union is four and fits.
        std::initializer_list<cell_gas_species_t> ours, theirs;
        // 48 + 4050 = 4098 is over the limit, while 48 + 4048 = 4096 is just allowed.
        bool moves;
        const char *after; // the neighbour's record
    } cases[] = {
        {"five species", {{flue, 16}, {water, 16}, {sand, 16}}, {{air, 16}, {dirt, 16}}, false, ""},
        {"shared species merge", {{flue, 16}, {water, 16}, {sand, 16}}, {{flue, 32}, {air, 16}}, true, ""},
        {"total above 4096", {{flue, 48}}, {{flue, 4050}}, false, ""},
        {"total of exactly 4096", {{flue, 48}}, {{flue, 4048}}, true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        put(10, 10, 10, {{content.ids.stone, 128, S}});
        // The cells are reused from round to round, so the old record is cleared before the new
        // one is laid.
        ASSERT_TRUE(chunk_store_gas_set(store, 10, 10, 10, nullptr, 0));
        gas(10, 10, 10, c.ours);
        enclose(10, 10, 10);
        // Opens the one face that can take gas; with the other five in full stone the plan has a
        // single candidate.
        put(10, 11, 10, {});
        ASSERT_TRUE(chunk_store_gas_set(store, 10, 11, 10, nullptr, 0));
        gas(10, 11, 10, c.theirs);
        std::string ours = describe_gas(10, 10, 10);
        be_gas_plan_t plan;
        EXPECT_EQ(be_gas_way_plan(store, 10, 10, 10, 0, &plan), c.moves);
        if (!c.moves) continue;
        EXPECT_EQ(plan.y, 11);
        block_edit_result_t r = {};
        // Planning only picks the target. The apply step empties the source record, merges it into
        // the target's and notes the move in the result.
        be_gas_way_apply(store, 10, 10, 10, &plan, &r);
        EXPECT_EQ(describe_gas(10, 10, 10), "none");
        EXPECT_TRUE(r.gas_moved);
        EXPECT_EQ(r.gas_y, 11);
        cell_gas_t g;
        ASSERT_TRUE(chunk_store_gas_get(store, 10, 11, 10, &g));
        // Shared species must be added up and not replaced: in the merging case both sides hold 48
        // units, so 96 have to arrive.
        uint32_t total = 0;
        for (uint32_t i = 0; i < g.count; i++) total += g.species[i].amount;
        uint32_t expect = 0;
        for (auto s : c.ours) expect += s.amount;
        for (auto s : c.theirs) expect += s.amount;
        EXPECT_EQ(total, expect) << "no gas is lost in the move";
    }
}

TEST_F(Displace, GasGoesWhereTheFewestUnitsShareAFreeSlot) {
    const uint16_t flue = content.ids.flue_gas, stone = content.ids.stone;
    put(10, 10, 10, {{stone, 128, S}});
    gas(10, 10, 10, {{flue, 16}});
    enclose(10, 10, 10);
    // The top at 224 leaves 32 units, hence 2 slots. Counting the 16 arriving units as well gives
    // 16 per slot here against 6 at the side, so the side wins by either measure.
    put(10, 11, 10, {{stone, 224, S}}); // 2 free slots
    gas(10, 11, 10, {{flue, 16}});      // 8 units per slot
    put(9, 10, 10, {{stone, 128, S}});  // 8 free slots
    gas(9, 10, 10, {{flue, 32}});       // 4 units per slot
    be_gas_plan_t plan;
    ASSERT_TRUE(be_gas_way_plan(store, 10, 10, 10, 0, &plan));
    EXPECT_EQ(plan.x, 9) << "4 per slot beats 8 per slot";
    EXPECT_EQ(plan.y, 10);

    // Up with 32 units in 8 slots too: the tie goes to the earlier face.
    put(10, 11, 10, {{stone, 128, S}});
    // Drops the 16 units from the first half so that both candidates end up with exactly 32 units
    // in 8 slots.
    ASSERT_TRUE(chunk_store_gas_set(store, 10, 11, 10, nullptr, 0));
    gas(10, 11, 10, {{flue, 32}});
    ASSERT_TRUE(be_gas_way_plan(store, 10, 10, 10, 0, &plan));
    EXPECT_EQ(plan.y, 11) << "a tie goes to the first face, up";
}

TEST_F(Displace, EmptyCellsOfAMediumWorldTakeNoGas) {
    const uint16_t air = content.ids.air, flue = content.ids.flue_gas;
    put(10, 10, 10, {{content.ids.stone, 128, S}});
    gas(10, 10, 10, {{flue, 16}});
    be_gas_plan_t plan;
    // The same scene is planned twice and only the medium differs. Untouched neighbours have id 0,
    // which offers sixteen slots without a medium and none with air.
    EXPECT_TRUE(be_gas_way_plan(store, 10, 10, 10, 0, &plan)) << "without a medium id 0 has room";
    EXPECT_FALSE(be_gas_way_plan(store, 10, 10, 10, air, &plan)) << "with one it has none";

    put(20, 10, 10, {{content.ids.water, 256, L}});
    std::string before = image();
    block_edit_result_t r = block_edit_set(store, 20, 10, 10, flue, 0, 0, G, 0, false, air, G);
    EXPECT_FALSE(r.ok);
    // The liquid cell was visited, but none of its neighbours had gas room, hence 0 tried of 1.
    EXPECT_STREQ(r.reason,
                 "gas base:flue_gas: no cell within 8 of the liquid it was put in can take it (0 tried of 1 liquid cells)");
    EXPECT_EQ(image(), before);
}

TEST_F(Displace, GasPutIntoLiquidLandsNextToTheBody) {
    const uint16_t water = content.ids.water, flue = content.ids.flue_gas;
    put(10, 10, 10, {{water, 256, L}});
    put(11, 10, 10, {{water, 256, L}});
    enclose(10, 10, 10);
    // Enclosing x 10 has turned this water into stone, so it is laid again to join the two cells
    // into one body.
    put(11, 10, 10, {{water, 256, L}});
    put(12, 10, 10, {{content.ids.stone, 128, S}}); // beside the body, 8 slots of room
    block_edit_result_t r = block_edit_set(store, 10, 10, 10, flue, 0, 0, G, 0, false, 0, 0);
    ASSERT_TRUE(r.ok) << r.reason;
    ASSERT_EQ(r.cell_count, 1);
    // Every face of x 10 is stone or water, so the search goes on to x 11. Its upper neighbour
    // comes before the half stone at x 12, because up is the first face.
    EXPECT_EQ(r.cells[0].x, 11) << "the first cell with gas room the search reaches is up of x 11";
    EXPECT_EQ(r.cells[0].y, 11);
    EXPECT_EQ(describe_gas(11, 11, 10), std::to_string(flue) + ":16");
    EXPECT_EQ(describe(10, 10, 10), run(water, 256, L)) << "the liquid stays";
}

TEST_F(Displace, FillAddPoursWholeSlotsAndKeepsRoomForGasThatCannotMove) {
    const uint16_t sand = content.ids.sand, water = content.ids.water, flue = content.ids.flue_gas;
    const struct {
        const char *what;
        // Free space is cut to whole slots: 256 - 200 = 56 gives 48.
        uint16_t held; // sand already in the cell
        // Gas shut in by stone needs a slot to stay in. At 208 three slots are free and two are
        // poured, 32 units; at 240 the one free slot is kept and the pour is refused.
        bool stuck_gas;
        // The request is cut to whole slots too, so 15 units pour nothing.
        uint16_t units;
        bool ok;
        uint16_t added;
    } cases[] = {
        {"300 into an empty cell", 0, false, 300, true, 256},
        {"into 200 units", 200, false, 300, true, 48},
        {"into 208 with gas that cannot move", 208, true, 300, true, 32},
        {"into 240 with gas that cannot move", 240, true, 300, false, 0},
        {"into 240 with gas that can move", 240, false, 300, true, 16},
        {"less than a slot", 0, false, 15, false, 0},
        {"into a full cell", 256, false, 16, false, 0},
    };
    int32_t x = 4;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Cells 3 apart keep the stone around one case from touching the cell of the next.
        x += 3;
        if (c.held) put(x, 10, 10, {{sand, c.held, S}});
        if (c.stuck_gas) {
            enclose(x, 10, 10);
            gas(x, 10, 10, {{flue, 16}});
        }
        std::string before = image();
        // A value no pour can return, so a call that leaves the output untouched is noticed, on
        // refusal as well.
        uint16_t added = 999;
        block_edit_result_t r = block_edit_fill_add(store, x, 10, 10, water, L, c.units, &added, 0, 0);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(added, c.added);
        if (!c.ok) {
            EXPECT_EQ(image(), before);
            continue;
        }
        be_xrun_t list[16];
        uint32_t n = be_cell_xruns(store, x, 10, 10, 0, list);
        ASSERT_GE(n, 1u);
        // Poured liquid lies on top, so it is the last entry of the list, and its amount must
        // equal what was reported.
        EXPECT_EQ(list[n - 1].block, water);
        EXPECT_EQ(list[n - 1].amount, c.added);
        if (c.stuck_gas) {
            EXPECT_EQ(describe_gas(x, 10, 10), std::to_string(flue) + ":16");
        }
    }
}

TEST_F(Displace, FillAddRefusals) {
    const uint16_t water = content.ids.water;
    ASSERT_TRUE(chunk_store_block_set(store, 3, 3, 3, block_word_make(content.ids.lamp, 0, 0, S, 0)));
    // Sixteen entries already: a seventeenth is refused.
    put(4, 3, 3,
        {{content.ids.sand, 14, S}, {content.ids.dirt, 28, S}, {content.ids.sand, 42, S}, {content.ids.dirt, 56, S},
         {content.ids.sand, 70, S}, {content.ids.dirt, 84, S}, {content.ids.sand, 98, S}, {content.ids.dirt, 112, S},
         {content.ids.sand, 126, S}, {content.ids.dirt, 140, S}, {content.ids.sand, 154, S}, {content.ids.dirt, 168, S},
         {content.ids.sand, 182, S}, {content.ids.dirt, 196, S}, {content.ids.sand, 210, S}, {content.ids.dirt, 224, S}});
    const struct {
        const char *what;
        // Column 2 is an untouched loaded cell, so those cases fail because of their arguments and
        // not for lack of room.
        int32_t x;
        uint16_t block;
        uint8_t phase;
        uint16_t units;
    } cases[] = {
        {"gas phase", 2, water, G, 32},   {"no matter", 2, 0, L, 32},       {"no units", 2, water, L, 0},
        {"a whole block", 3, water, L, 32}, {"unloaded", 80, water, L, 32}, {"seventeenth entry", 4, water, L, 32},
        {"no definition", 2, 60000, L, 32},
    };
    std::string before = image();
    for (const auto &c : cases) {
        uint16_t added = 7;
        EXPECT_FALSE(block_edit_fill_add(store, c.x, 3, 3, c.block, c.phase, c.units, &added, 0, 0).ok) << c.what;
        EXPECT_EQ(added, 0) << c.what;
    }
    // Checks the null store together with a null output for the added units.
    EXPECT_FALSE(block_edit_fill_add(nullptr, 2, 3, 3, water, L, 32, nullptr, 0, 0).ok);
    EXPECT_EQ(image(), before);
}

TEST_F(Displace, KindsPourInOrderAndWhatNoTargetTakesIsLost) {
    const uint16_t water = content.ids.water, lava = content.ids.stone;
    // Two kinds into one roomy target: the second continues at the same target.
    put(10, 10, 10, {{water, 64, L}, {lava, 128, L}});
    put(10, 11, 10, {});
    enclose(10, 10, 10);
    // Enclosing has put stone here, so the cell is emptied again to become the single opening.
    put(10, 11, 10, {});
    block_edit_result_t r = block_edit_set(store, 10, 10, 10, content.ids.sand, 0, 0, S, 0, false, 0, 0);
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(describe(10, 11, 10), run(water, 64, L) + " " + run(lava, 128, L));
    // Both kinds went into the same cell, which is listed once.
    EXPECT_EQ(r.cell_count, 1);
    // Also resets the count, so the 16 units found further down belong to the second edit alone.
    EXPECT_EQ(block_edit_units_lost_take(), 0u);

    // A target with fifteen entries takes the first kind as its sixteenth and
    // refuses the second: that liquid has nowhere to go and is lost.
    put(20, 10, 10, {{water, 16, L}, {lava, 32, L}});
    enclose(20, 10, 10);
    // Fifteen entries of 14 units end at 210. The 46 units above are enough for the 32 needed, so
    // the plan succeeds, but there is space for just one more entry.
    put(20, 11, 10,
        {{content.ids.sand, 14, S}, {content.ids.dirt, 28, S}, {content.ids.sand, 42, S}, {content.ids.dirt, 56, S},
         {content.ids.sand, 70, S}, {content.ids.dirt, 84, S}, {content.ids.sand, 98, S}, {content.ids.dirt, 112, S},
         {content.ids.sand, 126, S}, {content.ids.dirt, 140, S}, {content.ids.sand, 154, S}, {content.ids.dirt, 168, S},
         {content.ids.sand, 182, S}, {content.ids.dirt, 196, S}, {content.ids.sand, 210, S}});
    r = block_edit_set(store, 20, 10, 10, content.ids.sand, 0, 0, S, 0, false, 0, 0);
    ASSERT_TRUE(r.ok) << r.reason;
    be_xrun_t list[16];
    uint32_t n = be_cell_xruns(store, 20, 11, 10, 0, list);
    ASSERT_EQ(n, 16u);
    EXPECT_EQ(list[15].block, water);
    EXPECT_EQ(list[15].amount, 16);
    // The edit still succeeds; the 16 units of the second kind are gone from the world and show up
    // in this count.
    EXPECT_EQ(block_edit_units_lost_take(), 16u);
    EXPECT_EQ(block_edit_units_lost_take(), 0u) << "taking resets";
}

TEST_F(Displace, SearchStopsAtSixteenTargets) {
    // A long water body with empty cells all around: 16 targets of 16 needed units each.
    const int32_t lo[3] = {2, 10, 10}, hi[3] = {18, 10, 10};
    fill(lo, hi, {{content.ids.water, 256, L}});
    be_liquid_plan_t plan;
    // Sixteen empty cells at 256 units make 4096, far below the 100000 asked for. The search gives
    // up at the target limit, returns false and leaves what it found in the plan.
    EXPECT_FALSE(be_liquid_way_search(store, 10, 10, 10, content.ids.air, 100000, &plan, false));
    EXPECT_EQ(plan.target_count, 16);
    EXPECT_EQ(plan.found, 16u * 256u);
    // A need of zero is met at once, and the reused plan must not keep its sixteen targets.
    EXPECT_TRUE(be_liquid_way_search(store, 10, 10, 10, 0, 0, &plan, false)) << "nothing needed";
    EXPECT_EQ(plan.target_count, 0);
}

} // namespace
