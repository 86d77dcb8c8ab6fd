// Bulk levelling: which offers the regime takes, the rewrite of a body to its
// level with the mass kept, the per-pass budget and its warning, reach,
// exclusions, settling and waking, the flow report and the info line.
#include "physics/phys_level.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "content/blocks.h"
#include "physics/phys_bulk.h"
#include "physics/phys_kinetic.h"
#include "physics/phys_runs.h"
#include "physics/phys_temp.h"
#include "world/chunk_cells.h"
#include "tests/support/log_capture.h"
#include "tests/support/world_content_fixture.h"

namespace {

// Registers the content environment before main runs. GoogleTest owns and deletes the object; the
// name has internal linkage, so other test files can use the same one.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// One recorded change callback. Only position and kind are kept, as the tests check which cells
// were reported and how, not the reported word or value.
struct change_t {
    int32_t x, y, z;
    uint32_t kind;
};

void record_change(void *user, int32_t x, int32_t y, int32_t z, uint64_t, float, uint32_t kind)
{
    ((std::vector<change_t> *)user)->push_back({x, y, z, kind});
}

// One recorded flow callback without its y, since the flow test uses a trough of a single level.
struct flow_t {
    int32_t x, z;
    float vx, vz;
};

// Needs the user pointer to be a vector of flow_t, so a test that sets on_flow has to set
// flow_user with it.
void record_flow(void *user, int32_t x, int32_t, int32_t z, float vx, float vz)
{
    ((std::vector<flow_t> *)user)->push_back({x, z, vx, vz});
}

// Each test builds closed rock boxes in a fresh store, pours liquid into them and offers a cell to
// phys_bulk_level. True means the body was handled in this pass; false leaves the cell to the
// caller. The budget, the memo of handled bodies and the refusal count are shared between calls,
// so tests start passes explicitly.
class PhysLevel : public world_content_test_t {
protected:
    chunk_store_t *store = nullptr;
    physics_params_t params{};
    uint16_t water = 0, stone = 0, honey = 0, oil = 0;
    std::vector<change_t> changes;
    void SetUp() override
    {
        // The two liquids differ from water chiefly in viscosity: honey at 2 is too thick for the
        // bulk regime, while oil at 0.01 is still accepted but reaches less far. They must be
        // written before the base SetUp loads the content.
        content.write("base/blocks/honey.json",
                      R"({"properties": {"density": {"liquid": 1400}, "heat_capacity": 2000, "viscosity": 2,
                          "melting_point": 250, "boiling_point": 500}})");
        content.write("base/blocks/oil.json",
                      R"({"properties": {"density": {"liquid": 800}, "heat_capacity": 2000, "viscosity": 0.01,
                          "melting_point": 200, "boiling_point": 600}})");
        world_content_test_t::SetUp();
        water = content.ids.water;
        stone = content.ids.stone;
        honey = blocks_id_get("base:honey");
        ASSERT_NE(honey, 0);
        oil = blocks_id_get("base:oil");
        ASSERT_NE(oil, 0);
        store = chunk_store_create();
        ASSERT_NE(chunk_store_put(store, chunk_create(0, 0, 0)), nullptr);
        physics_params_from_dimension(nullptr, &params);
        params.medium = content.ids.air;
        params.dt = 0.2f;
        // The budget and the refusal count are globals that outlive a test. Starting a pass
        // refills the budget and forgets the bodies already handled; the count is reset by hand.
        phys_bulk_pass_start();
        g_bulk_refused = 0;
    }
    void TearDown() override
    {
        chunk_store_destroy(store);
        world_content_test_t::TearDown();
    }
    void put(int32_t x, int32_t y, int32_t z, uint16_t id, uint16_t units)
    {
        ASSERT_TRUE(chunk_store_block_set(store, x, y, z, block_word_make(id, 0, 0, PHYS_PHASE_LIQUID, units)));
    }
    void rock(int32_t x, int32_t y, int32_t z) { chunk_store_block_set(store, x, y, z, block_word_make(stone, 0, 0, 0, 0)); }
    // Writes only the one-cell shell around the given corners and leaves the inside alone. The
    // shell needs a free cell on each side, which is why troughs in one test lie 3 apart in z.
    void box(int32_t x0, int32_t y0, int32_t z0, int32_t x1, int32_t y1, int32_t z1)
    {
        for (int32_t x = x0 - 1; x <= x1 + 1; x++)
            for (int32_t y = y0 - 1; y <= y1 + 1; y++)
                for (int32_t z = z0 - 1; z <= z1 + 1; z++)
                    if (x < x0 || x > x1 || y < y0 || y > y1 || z < z0 || z > z1) rock(x, y, z);
    }
    // Adds up the slots that hold this matter as a liquid. The local arrays start uninitialised,
    // so this relies on phys_cell_to_slots writing every slot, also for a cell that holds nothing.
    uint32_t held(int32_t x, int32_t y, int32_t z, uint16_t id)
    {
        uint16_t ids[PHYS_SLOTS], amounts[PHYS_SLOTS];
        uint8_t phases[PHYS_SLOTS];
        phys_cell_to_slots(store, &params, x, y, z, ids, phases, amounts);
        uint32_t sum = 0;
        for (uint32_t i = 0; i < PHYS_SLOTS; i++)
            if (ids[i] == id && phases[i] == PHYS_PHASE_LIQUID) sum += amounts[i];
        return sum;
    }
    // The bounds are inclusive and come in pairs per axis, x0, x1, y0, y1, z0, z1, unlike box,
    // which takes two corners.
    uint32_t held_in(int32_t x0, int32_t x1, int32_t y0, int32_t y1, int32_t z0, int32_t z1, uint16_t id)
    {
        uint32_t sum = 0;
        for (int32_t x = x0; x <= x1; x++)
            for (int32_t y = y0; y <= y1; y++)
                for (int32_t z = z0; z <= z1; z++) sum += held(x, y, z, id);
        return sum;
    }
    uint8_t tiers(int32_t x, int32_t y, int32_t z)
    {
        chunk_dynamics_t d;
        // A cell without a dynamics entry counts as asleep, and d is read only if the call has
        // filled it.
        return chunk_store_dynamics_get(store, x, y, z, &d) ? d.tiers : 0;
    }
    // A trough of w cells along x at y 1, z at z, with water in its first cell only.
    void trough(int32_t z, int32_t w, uint16_t id, uint16_t units)
    {
        box(1, 1, z, w, 1, z);
        put(1, 1, z, id, units);
        // Puts the first cell on the motion tier, so that a test can see whether levelling takes
        // it off again.
        chunk_store_dynamics_wake(store, 1, 1, z, 0.0f, 0.0f, CHUNK_TIER_MOTION);
    }
};

// Levelling works in layers of 16 units: 256 units are 16 layers, 4 for each of the 4 cells, so
// each cell ends at 64.
TEST_F(PhysLevel, AHeapLevelsFlatKeepingItsMassAndSettles)
{
    trough(1, 4, water, 256);
    ASSERT_TRUE(phys_bulk_level(store, &params, 1, 1, 1, record_change, &changes));
    for (int32_t x = 1; x <= 4; x++) EXPECT_EQ(held(x, 1, 1, water), 64u) << x;
    // One flood spends one unit of the budget, however many cells the body has.
    EXPECT_EQ(g_bulk_budget, PHYS_BULK_BUDGET - 1);
    // Each of the four cells changed its content, so each is reported once, and as a block change.
    ASSERT_EQ(changes.size(), 4u);
    for (const change_t &c : changes) EXPECT_EQ(c.kind, (uint32_t)PHYS_CHANGE_BLOCK);
    // Members leave the motion tier (the box is closed, so nothing stays awake).
    for (int32_t x = 1; x <= 4; x++) EXPECT_EQ(tiers(x, 1, 1) & CHUNK_TIER_MOTION, 0) << x;
    // Later members of the body in the pass are answered from the memo.
    EXPECT_TRUE(phys_bulk_level(store, &params, 3, 1, 1, nullptr, nullptr));
    EXPECT_EQ(g_bulk_budget, PHYS_BULK_BUDGET - 1);
    // A new pass finds the body level: no cell would move, nothing is spent.
    phys_bulk_pass_start();
    // False here means that there was nothing to do, not that the call was refused. The search
    // costs no budget, so bodies at rest do not keep uneven ones from their turn.
    EXPECT_FALSE(phys_bulk_level(store, &params, 3, 1, 1, nullptr, nullptr));
    EXPECT_EQ(g_bulk_budget, PHYS_BULK_BUDGET);
}

// Each case spoils one condition for the start cell or its surroundings. A declined offer must
// cost no budget, otherwise unsuitable cells could use up the pass.
TEST_F(PhysLevel, OffersThatAreDeclined)
{
    struct case_t {
        const char *name;
        // Selects the change made to the trough in the switch below; 0 stands for honey instead of
        // water.
        int what;
    };
    const case_t cases[] = {
        {"viscous liquid", 0},
        {"empty cell", 1},
        {"start banking latent heat", 2},
        {"start burning", 3},
        {"start hot with its heat tier awake", 4},
        {"only room in a shaped cell", 5},
    };
    int32_t z = 1;
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        trough(z, 4, c.what == 0 ? honey : water, 256);
        switch (c.what) {
        case 1: chunk_store_block_set(store, 1, 1, z, 0); break;
        case 2: chunk_store_dynamics_set_latent(store, 1, 1, z, 100.0f); break;
        case 3: ASSERT_TRUE(phys_cell_burn_set(store, 1, 1, z, content.ids.wood, 1.0f)); break;
        case 4: chunk_store_dynamics_wake(store, 1, 1, z, 0.6f, 0.0f, CHUNK_TIER_HEAT); break;
        case 5:
            rock(3, 1, z);
            // Rock at x 3 and a stone slab at x 2 leave the shaped cell as the only way out, and
            // that does not count as room to level into.
            chunk_store_block_set(store, 2, 1, z, block_word_make(stone, (uint8_t)content.ids.slab, 0, 0, 0));
            break;
        default: break;
        }
        EXPECT_FALSE(phys_bulk_level(store, &params, 1, 1, z, nullptr, nullptr));
        // The pass is not restarted between cases, so budget spent by one of them would also show
        // in those after it.
        EXPECT_EQ(g_bulk_budget, PHYS_BULK_BUDGET);
        // A trough with its walls is 3 cells wide in z, so this step keeps the cases from sharing
        // walls or water.
        z += 3;
    }
}

// The budget is 2 floods a pass. The first two bodies use it up, and the third is counted as
// refused and keeps its water. The end of the pass reports the count, at most once in five
// seconds, and resets it either way.
TEST_F(PhysLevel, AThirdBodyInAPassIsRefusedAndReportedOncePerFiveSeconds)
{
    trough(1, 4, water, 256);
    trough(4, 4, water, 256);
    trough(7, 4, water, 256);
    EXPECT_TRUE(phys_bulk_level(store, &params, 1, 1, 1, nullptr, nullptr));
    EXPECT_TRUE(phys_bulk_level(store, &params, 1, 1, 4, nullptr, nullptr));
    EXPECT_FALSE(phys_bulk_level(store, &params, 1, 1, 7, nullptr, nullptr));
    // A refused body must stay untouched: all 256 units are still in its first cell.
    EXPECT_EQ(held(1, 1, 7, water), 256u);
    EXPECT_EQ(g_bulk_refused, 1u);
    std::string first = log_during([] { phys_bulk_pass_end(); });
    EXPECT_NE(first.find("Physics bulk regime refused 1 connected-body passes for want of its 2-flood per-tick budget"),
              std::string::npos)
        << first;
    EXPECT_EQ(g_bulk_refused, 0u);
    // The next pass, within five seconds: counted, reset, not logged.
    phys_bulk_pass_start();
    // An exhausted budget is forced, so that a single offer is enough to be refused and two more
    // bodies need not be levelled first.
    g_bulk_budget = 0;
    EXPECT_FALSE(phys_bulk_level(store, &params, 1, 1, 7, nullptr, nullptr));
    EXPECT_EQ(g_bulk_refused, 1u);
    std::string second = log_during([] { phys_bulk_pass_end(); });
    EXPECT_EQ(second.find("bulk regime refused"), std::string::npos) << second;
    // The count is reset even though nothing was logged, so refusals do not pile up into a later
    // message.
    EXPECT_EQ(g_bulk_refused, 0u);
    // A request is served outside the pass budget and leaves it as it was.
    EXPECT_TRUE(physics_bulk_level(store, &params, 1, 1, 7, nullptr, nullptr));
    EXPECT_EQ(g_bulk_budget, 0);
    // The request did the work that the passes had refused: 256 units over 4 cells is 64 in the
    // last one.
    EXPECT_EQ(held(4, 1, 7, water), 64u);
    EXPECT_FALSE(physics_bulk_level(nullptr, &params, 1, 1, 7, nullptr, nullptr));
}

// Reach limits how many cells a flood goes from its start. Liquid stops at the frontier, and
// frontier cells with room beyond them stay awake so that later passes can carry it on.
TEST_F(PhysLevel, ReachLeavesFarRoomForLaterPassesAndKeepsTheFrontierAwake)
{
    // Reach 6 takes in the start and 6 more cells, x 1 to 7, of a trough of 12.
    params.bulk_flow_reach = 6;
    trough(1, 12, water, 256);
    ASSERT_TRUE(phys_bulk_level(store, &params, 1, 1, 1, nullptr, nullptr));
    for (int32_t x = 8; x <= 12; x++) EXPECT_EQ(held(x, 1, 1, water), 0u) << x;
    // 16 layers over 7 cells, the fuller first.
    EXPECT_EQ(held(1, 1, 1, water), 48u);
    EXPECT_EQ(held(2, 1, 1, water), 48u);
    EXPECT_EQ(held(7, 1, 1, water), 32u);
    // Of 16 layers, each of the 7 cells gets 2, and the 2 left over go to the first two cells: 2 x
    // 48 + 5 x 32 = 256.
    EXPECT_EQ(held_in(1, 7, 1, 1, 1, 1, water), 256u);
    EXPECT_NE(tiers(7, 1, 1) & CHUNK_TIER_MOTION, 0); // the frontier member
    EXPECT_EQ(tiers(1, 1, 1) & CHUNK_TIER_MOTION, 0);
    // A liquid ten times as viscous reaches a tenth as far: one cell.
    trough(4, 12, oil, 256);
    ASSERT_TRUE(phys_bulk_level(store, &params, 1, 1, 4, nullptr, nullptr));
    // A tenth of reach 6 is 0.6, which still allows one cell beyond the start, so 256 units are
    // shared as 128 and 128.
    EXPECT_EQ(held(1, 1, 4, oil), 128u);
    EXPECT_EQ(held(2, 1, 4, oil), 128u);
    EXPECT_EQ(held(3, 1, 4, oil), 0u);
}

// A burning cell is left out of the levelling together with the cells beside it, so none of their
// liquid moves. The flood still passes through them, which is how the cell at x 6 shares with x 1
// and 2.
TEST_F(PhysLevel, AnUnsettledMemberKeepsItsLiquidWithItsNeighbours)
{
    box(1, 1, 1, 6, 1, 1);
    for (int32_t x = 1; x <= 6; x++) put(x, 1, 1, water, 128);
    // Raises one end and lowers the other after the loop has filled the row with 128, so the body
    // is uneven on both sides of the burning cell.
    put(1, 1, 1, water, 256);
    put(6, 1, 1, water, 32);
    ASSERT_TRUE(phys_cell_burn_set(store, 4, 1, 1, content.ids.wood, 1.0f));
    ASSERT_TRUE(chunk_store_dynamics_wake(store, 4, 1, 1, 0.0f, 0.0f, CHUNK_TIER_MOTION));
    ASSERT_TRUE(phys_bulk_level(store, &params, 1, 1, 1, nullptr, nullptr));
    // 3, 4 and 5 are held out; 1, 2 and 6 share 256 + 128 + 32 = 416 units.
    EXPECT_EQ(held(3, 1, 1, water), 128u);
    EXPECT_EQ(held(4, 1, 1, water), 128u);
    EXPECT_EQ(held(5, 1, 1, water), 128u);
    EXPECT_EQ(held(1, 1, 1, water) + held(2, 1, 1, water) + held(6, 1, 1, water), 416u);
    // 416 units are 26 layers over 3 cells: 8 each and 2 left over. The fuller cells x 1 and 2
    // take those and end at 9 layers, 144 units; x 6 ends at 8, which is 128.
    EXPECT_EQ(held(1, 1, 1, water), 144u);
    EXPECT_EQ(held(6, 1, 1, water), 128u);
}

// Each cell ends at 64 units, so 128 cross the face from x 1 to 2 and 64 the face from x 2 to 3. A
// face reports the cells on both its sides.
TEST_F(PhysLevel, FlowThroughTheFloodTreeIsReported)
{
    std::vector<flow_t> flows;
    params.on_flow = record_flow;
    params.flow_user = &flows;
    trough(1, 3, water, 192);
    ASSERT_TRUE(phys_bulk_level(store, &params, 1, 1, 1, nullptr, nullptr));
    // 1 -> 2 carries the share of 2 and 3, 2 -> 3 the share of 3: both +x.
    ASSERT_FALSE(flows.empty());
    for (const flow_t &f : flows) {
        EXPECT_GT(f.vx, 0.0f);
        EXPECT_EQ(f.vz, 0.0f);
    }
    bool from1 = false, from2 = false;
    for (const flow_t &f : flows) {
        // Cell 2 touches both faces and proves nothing about either. Only the first face reports x
        // 1, and only the second reports x 3.
        from1 |= f.x == 1;
        from2 |= f.x == 3;
    }
    EXPECT_TRUE(from1);
    EXPECT_TRUE(from2);
}

TEST_F(PhysLevel, InfoLineFromSixtyFourRewrittenCells)
{
    // Cells 1 to 64 and the wall at 65 run past the first chunk, whose last cell is x 63, so the
    // next chunk must be loaded.
    ASSERT_NE(chunk_store_put(store, chunk_create(1, 0, 0)), nullptr);
    // Rows of 64 cells holding 2048 units, all ending at 32: the first row
    // keeps one cell at 32 already, so 63 are rewritten; the second all 64.
    std::vector<uint16_t> rows[2] = {{32, 64, 16, 16}, {}};
    while (rows[0].size() < 64) rows[0].insert(rows[0].end(), {48, 16});
    while (rows[1].size() < 64) rows[1].insert(rows[1].end(), {48, 16});
    // The first row is offered from x 2 because its cell x 1 already stands at the final level of
    // 32.
    const int32_t start[2] = {2, 1};
    const bool logged[2] = {false, true};
    for (int r = 0; r < 2; r++) {
        SCOPED_TRACE(r);
        const int32_t z = 1 + 3 * r;
        phys_bulk_pass_start();
        box(1, 1, z, 64, 1, z);
        for (int32_t x = 1; x <= 64; x++) put(x, 1, z, water, rows[r][x - 1]);
        bool handled = false;
        // log_during returns only the captured text, so the result of the call is carried out
        // through the captured variable.
        std::string log = log_during([&] { handled = phys_bulk_level(store, &params, start[r], 1, z, nullptr, nullptr); });
        EXPECT_TRUE(handled);
        for (int32_t x = 1; x <= 64; x++) EXPECT_EQ(held(x, 1, z, water), 32u) << x;
        EXPECT_EQ(log.find("Bulk level: body of") != std::string::npos, logged[r]) << log;
        if (logged[r]) {
            char want[400];
            // Half the cells rise from 16 to 32 and half fall from 48 to 32. The 1024 units count
            // both directions, 64 cells x 16, although only 512 units change place.
            snprintf(want, sizeof want,
                     "Bulk level: body of 64 cells from (1,1,%d): 64 cells rewritten (32 up, 32 down, 1024 units) "
                     "in [1..64] y[1..1] [%d..%d]; surface y1 (64 cells, 2048 units = mean 32.0); written "
                     "below/surface/beyond 0/64/0",
                     z, z, z);
            EXPECT_NE(log.find(want), std::string::npos) << log;
        }
    }
}

// Offers far more cells than the budget allows, so many passes share the work. The total must
// match after each pass, which catches a loss that later passes could otherwise hide.
TEST_F(PhysLevel, AClosedSceneKeepsItsWaterOverManyPasses)
{
    // A closed box 8 x 3 x 8 with water scattered in 16-unit steps; offer every
    // wet cell each pass, as the kinetic pass does, and count the water.
    box(1, 1, 1, 8, 3, 8);
    uint64_t seed = 12345;
    uint32_t total = 0;
    for (int32_t x = 1; x <= 8; x++)
        for (int32_t y = 1; y <= 3; y++)
            for (int32_t z = 1; z <= 8; z++) {
                // A fixed seed and unsigned arithmetic, which wraps by definition, give the same
                // water on every platform and every run.
                seed = seed * 6364136223846793005ull + 1442695040888963407ull;
                // The remainder of 17 gives 0 to 16 layers, so a cell holds 0 to 256 units in
                // whole steps and levelling never meets an odd rest.
                uint16_t units = (uint16_t)(((seed >> 33) % 17) * 16);
                if (units == 0) continue;
                put(x, y, z, water, units);
                total += units;
            }
    uint32_t levelled = 0;
    for (int pass = 0; pass < 20; pass++) {
        phys_bulk_pass_start();
        for (int32_t y = 1; y <= 3; y++)
            for (int32_t x = 1; x <= 8; x++)
                for (int32_t z = 1; z <= 8; z++) levelled += phys_bulk_level(store, &params, x, y, z, nullptr, nullptr);
        phys_bulk_pass_end();
        ASSERT_EQ(held_in(1, 8, 1, 3, 1, 8, water), total) << pass;
    }
    EXPECT_GT(levelled, 0u);
    // At rest: every level below the surface full, nothing above it.
    uint32_t full_levels = total / (64 * 256);
    for (int32_t y = 1; y <= (int32_t)full_levels; y++) EXPECT_EQ(held_in(1, 8, y, y, 1, 8, water), 64u * 256u) << y;
    // Starts two above the last full level, because the level between them is the surface and may
    // be partly filled.
    for (int32_t y = (int32_t)full_levels + 2; y <= 3; y++) EXPECT_EQ(held_in(1, 8, y, y, 1, 8, water), 0u) << y;
}

// The liquid alone would let the closed trough go to sleep. Steam in cell 3 still has to move, so
// that cell must stay on the motion tier, while its neighbour without gas leaves it.
TEST_F(PhysLevel, GasInAMemberWakesItForMotion)
{
    trough(1, 3, water, 160);
    cell_gas_species_t steam[] = {{water, 16}};
    ASSERT_TRUE(chunk_store_gas_set(store, 3, 1, 1, steam, 1));
    ASSERT_TRUE(phys_bulk_level(store, &params, 1, 1, 1, nullptr, nullptr));
    EXPECT_NE(tiers(3, 1, 1) & CHUNK_TIER_MOTION, 0);
    EXPECT_EQ(tiers(2, 1, 1) & CHUNK_TIER_MOTION, 0);
}

} // namespace
