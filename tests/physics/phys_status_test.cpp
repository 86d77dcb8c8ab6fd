// Cell statuses under physics: burning with its flame, wetting and seeping,
// settling after matter changed, setting and clearing, turning blocks.
#include "physics/phys_status.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "content/action_index.h"
#include "content/actions.h"
#include "content/status_list.h"
#include "engine/orient.h"
#include "physics/phys_fire.h"
#include "physics/phys_runs.h"
#include "physics/phys_temp.h"
#include "tests/support/fire_world_fixture.h"
#include "world/chunk_cells.h"

namespace {

// Places blocks and statuses in a chunk store, runs physics calls on them and checks what the
// cells hold afterwards. The chunk_store calls used in the setup write a status straight into the
// store, while the physics calls under test decide whether a write is allowed and what else
// follows from it. Passing record and this collects the reported changes in the changes list, and
// passing null pointers leaves a step unrecorded. Later checks within a test often run on the
// state that earlier ones left behind, so their order matters.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// Adds nothing of its own. The store, params, content ids, the extra blocks in f and the change
// recorder come through the base fixture.
class PhysStatus : public fire_world_test_t {};

TEST_F(PhysStatus, IgnitingCreatesFlameAndFuelChangeMovesIt)
{
    const auto &ids = content.ids;
    cell(4, 4, 4, ids.wood);
    // The entry names no block, so the call has to take the fuel from the cell: both statuses read
    // back as wood below.
    ASSERT_TRUE(physics_cell_status_set(store, &params, 4, 4, 4, status_entry_t{ids.burning, 0, 0.0f}, record, this));
    EXPECT_EQ(status_block(4, 4, 4, ids.burning), ids.wood);
    EXPECT_EQ(status_block(4, 4, 4, ids.flame), ids.wood);
    EXPECT_EQ(status_value(4, 4, 4, ids.flame), 127.0f);
    // Burning and its flame are two statuses but make a single change entry.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].kind, (uint32_t)PHYS_CHANGE_STATUS);

    // A weaker flame stays as strong as it was when the burning matter changes.
    status_entry_t flame{ids.flame, ids.wood, 40.0f};
    // Lowering the flame from 127 to 40 lets the last check tell a kept strength from a flame lit
    // afresh at full.
    ASSERT_TRUE(chunk_store_status_set(store, 4, 4, 4, flame));
    // Swapping the fuel rewrites the block the flame refers to, from wood to straw, and leaves its
    // value alone. The 3.0 belongs to the burning status, not to the flame.
    ASSERT_TRUE(phys_cell_burn_set(store, 4, 4, 4, f.straw, 3.0f));
    EXPECT_EQ(status_block(4, 4, 4, ids.flame), f.straw);
    EXPECT_EQ(status_value(4, 4, 4, ids.flame), 40.0f);
}

TEST_F(PhysStatus, BurningValueGivenOverridesTheCycle)
{
    cell(4, 4, 4, content.ids.wood);
    // 7.5 has an exact float form, so the plain equality check below holds if the value is stored
    // untouched.
    ASSERT_TRUE(physics_cell_status_set(store, &params, 4, 4, 4, status_entry_t{content.ids.burning, 0, 7.5f},
                                        nullptr, nullptr));
    EXPECT_EQ(status_value(4, 4, 4, content.ids.burning), 7.5f);
}

TEST_F(PhysStatus, ClearingBurningRemovesFlameAndSmoke)
{
    const auto &ids = content.ids;
    cell(4, 4, 4, ids.wood);
    ASSERT_TRUE(physics_cell_ignite(store, &params, 4, 4, 4, 0, nullptr, nullptr));
    // Smoke is put in by hand, so the test does not depend on the fire having made any yet.
    ASSERT_TRUE(chunk_store_status_set(store, 4, 4, 4, status_entry_t{ids.smoke, ids.wood, 3.0f}));
    // The glow is the control: it has no tie to the fire, so it must outlive the clearing that
    // takes flame and smoke along.
    ASSERT_TRUE(chunk_store_status_set(store, 4, 4, 4, status_entry_t{f.glow_status, 0, 1.0f}));
    EXPECT_TRUE(physics_cell_status_clear(store, &params, 4, 4, 4, ids.burning, record, this));
    EXPECT_FALSE(has_status(4, 4, 4, ids.burning));
    EXPECT_FALSE(has_status(4, 4, 4, ids.flame));
    EXPECT_FALSE(has_status(4, 4, 4, ids.smoke));
    EXPECT_TRUE(has_status(4, 4, 4, f.glow_status));
    // With burning already gone, a second clear has nothing to do and says so by returning false.
    EXPECT_FALSE(physics_cell_status_clear(store, &params, 4, 4, 4, ids.burning, record, this));
}

TEST_F(PhysStatus, WettingNeedsWettingMatterAndAWettableRun)
{
    const auto &ids = content.ids;
    struct {
        const char *name;
        uint16_t block;
        std::vector<chunk_stratum_t> strata;
        uint16_t matter;
        bool wets;
    } cases[] = {
        {"dirt gets wet", ids.dirt, {}, ids.water, true},
        {"stone alone stays dry", ids.stone, {}, ids.water, false},
        {"stone over a stratum of dirt", ids.stone, {{ids.dirt, 256, 0}}, ids.water, true},
        {"sand is no wetting matter", ids.dirt, {}, ids.sand, false},
        {"nothing to wet with", ids.dirt, {}, 0, false},
    };
    int32_t x = 1;
    for (const auto &c : cases) {
        // A top of 128 keeps the upper half free, so the dirt stratum in the third case fills 128
        // to 256 above the stone. One wettable run is enough to wet the whole cell.
        cell(x, 2, 2, c.block, 0, c.strata.empty() ? 0 : 128);
        if (!c.strata.empty())
            strata(x, 2, 2, c.strata);
        EXPECT_EQ(physics_cell_wet(store, &params, x, 2, 2, c.matter, nullptr, nullptr), c.wets) << c.name;
        // A cell without the status reads as block 0, so one comparison covers both wet and dry
        // cases.
        EXPECT_EQ(status_block(x, 2, 2, ids.wet), c.wets ? c.matter : 0) << c.name;
        x++;
    }
    // Already wet with the same matter: no change; drying removes it once.
    EXPECT_FALSE(physics_cell_wet(store, &params, 1, 2, 2, ids.water, nullptr, nullptr));
    // Cell 1 is the dirt of the first case and is still wet. Only the first of the two drying
    // calls changes it, which is why one entry is expected from two recorded calls.
    EXPECT_TRUE(physics_cell_dry(store, &params, 1, 2, 2, record, this));
    EXPECT_FALSE(physics_cell_dry(store, &params, 1, 2, 2, record, this));
    EXPECT_EQ(changes.size(), 1u);
}

// Both columns have wet loam at y 3, loam at y 2 and dirt at y 1. They differ only in the shape of
// the middle cell, so that shape alone decides whether the dirt gets wet.
TEST_F(PhysStatus, WetLayerSeepsThroughASlabButNotAFullBlock)
{
    const auto &ids = content.ids;
    uint32_t slab = content.ids.slab;
    struct {
        const char *name;
        uint8_t shape;
        bool under_wet;
    } cases[] = {{"slab", (uint8_t)slab, true}, {"full block", 0, false}};
    int32_t x = 2;
    for (const auto &c : cases) {
        cell(x, 1, 2, ids.dirt);
        cell(x, 2, 2, f.loam, 0, 0, c.shape);
        // A loam bed with water lying on it.
        cell(x, 3, 2, f.loam, 0, 64);
        // Water lies from 64 to 128, directly on the loam bed that ends at 64.
        strata(x, 3, 2, {{ids.water, 128, 1}});
        // The call is made for the top cell only. The wetness found at y 2, and at y 1 under the
        // slab, has to come down from there.
        physics_cell_wet_spread(store, &params, x, 3, 2, nullptr, nullptr);
        EXPECT_EQ(status_block(x, 3, 2, ids.wet), ids.water) << c.name;
        EXPECT_EQ(status_block(x, 2, 2, ids.wet), ids.water) << c.name;
        // The full block does get wet itself but passes nothing on to the dirt below.
        EXPECT_EQ(status_block(x, 1, 2, ids.wet), c.under_wet ? ids.water : 0) << c.name;
        // A step of two leaves a gap between the columns, so they do not touch.
        x += 2;
    }
}

TEST_F(PhysStatus, FrozenCellsAreNotWetBySeeping)
{
    const auto &ids = content.ids;
    cell(2, 2, 2, ids.dirt);
    // Dirt takes water in the wetting test above, so the frozen status is what keeps this cell
    // dry.
    ASSERT_TRUE(chunk_store_status_set(store, 2, 2, 2, status_entry_t{ids.frozen, 0, (float)STATUS_FROZEN_FLOW}));
    phys_wet_spread(store, &params, 2, 3, 2, ids.water, nullptr, nullptr);
    EXPECT_FALSE(has_status(2, 2, 2, ids.wet));
}

TEST_F(PhysStatus, FloodableCells)
{
    const auto &ids = content.ids;
    cell(1, 1, 1, ids.stone, 0, 0, (uint8_t)ids.slab);
    cell(2, 1, 1, ids.fern);
    cell(3, 1, 1, ids.stone);
    cell(4, 1, 1, f.chair);
    // This has the same slab shape as the stone in the first cell, which can be flooded. Shape
    // alone therefore does not decide: a cell already holding water is refused.
    cell(5, 1, 1, ids.water, 1, 0, (uint8_t)ids.slab);
    EXPECT_TRUE(physics_cell_floodable(store, 1, 1, 1));
    EXPECT_TRUE(physics_cell_floodable(store, 2, 1, 1));
    EXPECT_FALSE(physics_cell_floodable(store, 3, 1, 1));
    EXPECT_FALSE(physics_cell_floodable(store, 4, 1, 1));
    EXPECT_FALSE(physics_cell_floodable(store, 5, 1, 1));
    EXPECT_FALSE(physics_cell_floodable(store, 1, 9, 1)); // the medium
}

TEST_F(PhysStatus, SettlingDropsMatterStatusesOfAnEmptiedCell)
{
    const auto &ids = content.ids;
    // Both cells get the same two statuses, but only the second gets a block afterwards. The first
    // stands for a cell whose matter has gone.
    for (int32_t x : {1, 2}) {
        ASSERT_TRUE(chunk_store_status_set(store, x, 2, 2, status_entry_t{f.char_status, ids.wood, 1.0f}));
        ASSERT_TRUE(chunk_store_status_set(store, x, 2, 2, status_entry_t{f.glow_status, 0, 2.0f}));
    }
    cell(2, 2, 2, ids.wood);
    EXPECT_TRUE(physics_cell_status_settle(store, &params, 1, 2, 2, record, this));
    EXPECT_FALSE(has_status(1, 2, 2, f.char_status));
    EXPECT_TRUE(has_status(1, 2, 2, f.glow_status));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].kind, (uint32_t)PHYS_CHANGE_STATUS);
    // The char status still has its wood here, so settling finds nothing to drop, returns false
    // and records nothing.
    EXPECT_FALSE(physics_cell_status_settle(store, &params, 2, 2, 2, record, this));
    EXPECT_TRUE(has_status(2, 2, 2, f.char_status));
    EXPECT_EQ(changes.size(), 1u);
}

TEST_F(PhysStatus, StatusWithRequiredTagStaysOnlyWithTaggedMatter)
{
    const auto &ids = content.ids;
    cell(1, 2, 2, ids.stone);
    cell(2, 2, 2, ids.dirt);
    EXPECT_FALSE(physics_cell_status_set(store, &params, 1, 2, 2, status_entry_t{f.moss_status, 0, 1.0f}, nullptr,
                                         nullptr));
    ASSERT_TRUE(physics_cell_status_set(store, &params, 2, 2, 2, status_entry_t{f.moss_status, 0, 1.0f}, nullptr,
                                        nullptr));
    // Replacing the dirt does not remove the moss by itself. The settle call does, and its true
    // result reports that.
    cell(2, 2, 2, ids.stone);
    EXPECT_TRUE(physics_cell_status_settle(store, &params, 2, 2, 2, nullptr, nullptr));
    EXPECT_FALSE(has_status(2, 2, 2, f.moss_status));
}

TEST_F(PhysStatus, SettingTheSameValueIsNoChange)
{
    cell(2, 2, 2, content.ids.stone);
    status_entry_t e{f.glow_status, 0, 3.0f};
    EXPECT_TRUE(physics_cell_status_set(store, &params, 2, 2, 2, e, record, this));
    // An equal entry is refused as no change, so of the three calls up to the count only the first
    // and the one with 4.0 are recorded.
    EXPECT_FALSE(physics_cell_status_set(store, &params, 2, 2, 2, e, record, this));
    e.value = 4.0f;
    EXPECT_TRUE(physics_cell_status_set(store, &params, 2, 2, 2, e, record, this));
    EXPECT_EQ(changes.size(), 2u);
    // Status id 0 and missing params are both refused with false.
    EXPECT_FALSE(physics_cell_status_set(store, &params, 2, 2, 2, status_entry_t{0, 0, 1.0f}, record, this));
    EXPECT_FALSE(physics_cell_status_set(store, nullptr, 2, 2, 2, e, record, this));
}

TEST_F(PhysStatus, ValueThatIsNotFiniteIsRefused)
{
    cell(2, 2, 2, content.ids.stone);
    // NaN never compares equal to itself, so a stored one would defeat the check for an unchanged
    // value.
    const float values[] = {NAN, INFINITY, -INFINITY};
    for (float v : values) {
        SCOPED_TRACE(v);
        EXPECT_FALSE(physics_cell_status_set(store, &params, 2, 2, 2, status_entry_t{f.glow_status, 0, v}, record,
                                             this));
        status_entry_t got{};
        // The status must be absent altogether, not merely stored with some other value.
        EXPECT_FALSE(chunk_store_status_get(store, 2, 2, 2, f.glow_status, &got));
    }
    EXPECT_TRUE(changes.empty());
}

TEST_F(PhysStatus, ClearingFrozenWakesTheCellAndItsNeighbours)
{
    const auto &ids = content.ids;
    cell(5, 5, 5, ids.water, 1);
    for (const auto &n : PHYS_NEIGHBOURS)
        cell(5 + n[0], 5 + n[1], 5 + n[2], ids.stone);
    ASSERT_TRUE(chunk_store_status_set(store, 5, 5, 5, status_entry_t{ids.frozen, 0, 15.0f}));
    ASSERT_TRUE(physics_cell_status_clear(store, &params, 5, 5, 5, ids.frozen, record, this));
    chunk_dynamics_t d{};
    ASSERT_TRUE(chunk_store_dynamics_get(store, 5, 5, 5, &d));
    // Both low bits of tiers must be set, on the thawed cell and on its neighbours alike.
    EXPECT_EQ(d.tiers & 3, 3);
    for (const auto &n : PHYS_NEIGHBOURS) {
        ASSERT_TRUE(chunk_store_dynamics_get(store, 5 + n[0], 5 + n[1], 5 + n[2], &d));
        EXPECT_EQ(d.tiers & 3, 3);
    }
    EXPECT_FALSE(physics_cell_status_clear(store, &params, 5, 5, 5, ids.frozen, record, this));
}

TEST_F(PhysStatus, TurningBlocks)
{
    const auto &ids = content.ids;
    const int8_t up[3] = {0, 1, 0};
    const int8_t east[3] = {1, 0, 0};
    struct {
        const char *name;
        uint16_t block;
        uint8_t shape;
        uint8_t orientation;
        int32_t face;
        bool turns;
        // For the chair the orientation steps on within its group of four: 3 wraps to 0 and 5
        // becomes 6. The value 30 is no valid turn, so it counts as 0 and becomes 1. Shaped blocks
        // turn about the axis of the face, with 1 for up and 3 for +x, and an unknown face such as
        // 9 falls back to the plain step, from 2 to 3.
        uint8_t expect;
    } cases[] = {
        {"yaw block wraps its spin", f.chair, 0, 3, 1, true, 0},
        {"yaw block from an invalid turn", f.chair, 0, 30, 1, true, 1},
        {"yaw block spins whatever the face", f.chair, 0, 5, 3, true, 6},
        {"shaped block about the up face", ids.stone, (uint8_t)ids.slab, 0, 1, true, orient_turn(0, up)},
        {"shaped block about +x", ids.stone, (uint8_t)ids.slab, 4, 3, true, orient_turn(4, east)},
        {"shaped block without a face spins", ids.stone, (uint8_t)ids.slab, 2, 9, true, 3},
        {"plain strata block does not turn", ids.stone, 0, 0, 1, false, 0},
        {"modeled block without placement", ids.fern, 0, 0, 1, false, 0},
    };
    int32_t x = 1;
    for (const auto &c : cases) {
        cell(x, 2, 2, c.block, 0, 0, c.shape, c.orientation);
        // Emptied for each case, so that the count of one below belongs to this turn alone.
        changes.clear();
        EXPECT_EQ(physics_cell_rotate(store, x, 2, 2, c.face, record, this), c.turns) << c.name;
        uint64_t w = chunk_store_block_get(store, x, 2, 2);
        if (c.turns) {
            EXPECT_EQ(block_word_orientation(w), c.expect) << c.name;
            EXPECT_FALSE(block_word_snap(w)) << c.name;
            ASSERT_EQ(changes.size(), 1u) << c.name;
            EXPECT_EQ(changes[0].kind, (uint32_t)PHYS_CHANGE_BLOCK) << c.name;
        } else {
            EXPECT_EQ(block_word_orientation(w), c.orientation) << c.name;
            EXPECT_TRUE(changes.empty()) << c.name;
        }
        x++;
    }
}

TEST_F(PhysStatus, ActionModifiersApplyInResultOrder)
{
    const action_def_t *poke = actions_def_get("base:actions/using/poke");
    const action_def_t *douse = actions_def_get("base:actions/using/douse");
    ASSERT_TRUE(poke && douse);
    cell(5, 5, 5, f.log);
    EXPECT_TRUE(physics_cell_action_fire(store, &params, 5, 5, 5, poke, nullptr, 1, record, this));
    EXPECT_EQ(phys_cell_burn_def(store, 5, 5, 5), f.log);
    EXPECT_EQ(status_value(5, 5, 5, f.glow_status), 5.0f);
    EXPECT_EQ(block_word_id(chunk_store_block_get(store, 5, 5, 5)), f.log) << "it does not consume";
    // Douse runs on the log that poke left burning and glowing, and has to undo both effects.
    EXPECT_TRUE(physics_cell_action_fire(store, &params, 5, 5, 5, douse, nullptr, 1, record, this));
    EXPECT_EQ(phys_cell_burn_def(store, 5, 5, 5), 0);
    EXPECT_FALSE(has_status(5, 5, 5, f.glow_status));
    // Nothing there to act on.
    EXPECT_FALSE(physics_cell_action_fire(store, &params, 7, 7, 7, poke, nullptr, 1, record, this));
    EXPECT_FALSE(physics_cell_action_fire(store, &params, 5, 5, 5, nullptr, nullptr, 1, record, this));
}

TEST_F(PhysStatus, ActionFiredOnACellConsumesItsTarget)
{
    const auto &ids = content.ids;
    const action_def_t *char_wood = actions_def_get("base:actions/using/char_wood");
    ASSERT_NE(char_wood, nullptr);
    cell(5, 5, 5, ids.stone, 0, 128);
    // The wood reaches from 128 to 192, so it is 64 thick. That figure returns below as the
    // thickness of the ash and as the units of soot.
    strata(5, 5, 5, {{ids.wood, 192, 0}});
    float before = physics_cell_temperature(store, &params, 5, 5, 5);
    EXPECT_TRUE(physics_cell_action_fire(store, &params, 5, 5, 5, char_wood, nullptr, 0, record, this));
    phys_run_t runs[PHYS_RUNS_MAX];
    uint32_t n = phys_cell_runs(store, 5, 5, 5, runs, nullptr);
    // A hard assert, because the checks after it read the second run.
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(runs[0].matter, ids.stone);
    EXPECT_EQ(runs[1].matter, f.ash);
    EXPECT_EQ(runs[1].thickness, 64);
    // The soot may stay in the cell or rise into the one above, so only the sum of both is fixed.
    EXPECT_EQ(gas_units(5, 5, 5, f.soot) + gas_units(5, 6, 5, f.soot), 64u);
    EXPECT_GT(physics_cell_temperature(store, &params, 5, 5, 5), before);
    bool block_change = false;
    // The kind is tested as a bit mask, since one entry may carry more than the block bit, and the
    // entry may stand anywhere in the list.
    for (const auto &c : changes)
        block_change = block_change || (c.kind & PHYS_CHANGE_BLOCK);
    EXPECT_TRUE(block_change);
}

TEST_F(PhysStatus, ActionChanceDecidesAndRepeats)
{
    // Works on a copy, so changing the chance leaves the shared definition as it is for other
    // tests.
    action_def_t a = *actions_def_get("base:actions/using/poke");
    struct {
        float chance;
        int expect; // 1 always, 0 never, -1 either but the same twice
    } cases[] = {{1.0f, 1}, {0.0f, 0}, {0.5f, -1}};
    for (const auto &c : cases) {
        a.chance = c.chance;
        int fired = 0;
        for (int32_t x = 1; x < 15; x++) {
            cell(x, 5, 5, f.log);
            bool first = physics_cell_action_fire(store, &params, x, 5, 5, &a, nullptr, 1, nullptr, nullptr);
            // Fire and glow are removed between the two tries, so the second starts from the same
            // state as the first and must get the same outcome.
            physics_cell_extinguish(store, &params, x, 5, 5, nullptr, nullptr);
            chunk_store_status_clear(store, x, 5, 5, f.glow_status);
            bool second = physics_cell_action_fire(store, &params, x, 5, 5, &a, nullptr, 1, nullptr, nullptr);
            physics_cell_extinguish(store, &params, x, 5, 5, nullptr, nullptr);
            chunk_store_status_clear(store, x, 5, 5, f.glow_status);
            EXPECT_EQ(first, second) << c.chance << " at " << x;
            fired += first ? 1 : 0;
        }
        // Cells 1 to 14 make 14 tries. At a chance of 0.5 the count has to lie strictly between 0
        // and 14, which shows that the outcome varies from cell to cell although it repeats for
        // any one of them.
        if (c.expect == 1)
            EXPECT_EQ(fired, 14);
        else if (c.expect == 0)
            EXPECT_EQ(fired, 0);
        else
            EXPECT_TRUE(fired > 0 && fired < 14) << fired;
    }
}

} // namespace
