// Gas placement with its heat account, give and squeeze, vacuum marking,
// condensed matter, condensation of a gas layer, flues and their capacity.
#include "physics/phys_gas_place.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "content/blocks.h"
#include "physics/phys_field.h"
#include "physics/phys_gas.h"
#include "physics/phys_heat.h"
#include "physics/phys_kinetic.h"
#include "physics/phys_temp.h"
#include "world/chunk_cells.h"
#include "tests/support/world_content_fixture.h"

namespace {

// Naming a namespace-scope variable makes the registration run during static initialisation,
// before the tests start. GoogleTest takes ownership of the environment and deletes it itself, so
// nothing here may free it.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// Each test gets its own store holding the single chunk (0, 0, 0), so coordinates 0 to 63 are
// loaded and a cell at x = 100 or 200 is not. The two parameter sets look at that same store: a
// test picks a world with or without a medium by which one it passes, not by building another
// scene.
class PhysGasPlace : public world_content_test_t {
protected:
    chunk_store_t *store = nullptr;
    physics_params_t air{};    // medium world
    physics_params_t vacuum{}; // no medium
    uint16_t neon = 0, argon = 0, brick = 0; // brick: solid without pores
    // Ambient temperature in K, read once at (4, 4, 4). Tests state gas temperatures as ta plus an
    // offset, which is then directly comparable with the delta a cell stores.
    float ta = 0.0f;
    void SetUp() override
    {
        // The block definitions have to be written before the base SetUp runs, and the ids can
        // only be looked up after it. An id of 0 means the name was not found, which the
        // assertions below catch before any scene is built with it.
        content.write("base/blocks/neon.json", R"({"properties": {"density": {"gas": 0.9, "liquid": 1200}, "heat_capacity": 1030}})");
        content.write("base/blocks/argon.json", R"({"properties": {"density": {"gas": 1.7, "liquid": 1400}, "heat_capacity": 520}})");
        content.write("base/blocks/brick.json", R"({"properties": {"density": {"solid": 2000}}})");
        world_content_test_t::SetUp();
        brick = blocks_id_get("base:brick");
        ASSERT_NE(brick, 0);
        neon = blocks_id_get("base:neon");
        argon = blocks_id_get("base:argon");
        ASSERT_TRUE(neon && argon);
        store = chunk_store_create();
        ASSERT_NE(chunk_store_put(store, chunk_create(0, 0, 0)), nullptr);
        physics_params_from_dimension(nullptr, &air);
        air.medium = content.ids.air;
        physics_params_from_dimension(nullptr, &vacuum);
        // Both gradients are cleared before physics_ambient is asked, so that the one value in ta
        // can stand for the ambient temperature at every height the tests use.
        air.temperature_gradient = 0.0f;
        vacuum.temperature_gradient = 0.0f;
        physics_ambient(&air, 4, 4, 4, &ta, nullptr);
    }
    void TearDown() override
    {
        chunk_store_destroy(store);
        world_content_test_t::TearDown();
    }
    // Builds a block word; with the defaults it is a full solid cell. The top is counted in 1/256
    // of the cell, so 64 fills a quarter and 128 half. A nonzero orient lays the layers on their
    // side, which the condensation tests use to get a cell that refuses liquid.
    uint64_t w(uint16_t id, uint8_t phase = PHYS_PHASE_SOLID, uint16_t top = 256, uint8_t orient = 0)
    {
        return block_word_make(id, 0, orient, phase, top);
    }
    // A failed ASSERT leaves only this helper, not the test that called it. The failure is still
    // recorded, but the test body runs on with the cell unset.
    void put(int32_t x, int32_t y, int32_t z, uint64_t word) { ASSERT_TRUE(chunk_store_block_set(store, x, y, z, word)); }
    // Fills the cube 0 to 8 on each axis, 729 cells, with the air block. Cells outside it keep
    // what chunk_create gave them, so a test that relies on air around a cell has to stay within
    // these bounds.
    void air_box()
    {
        for (int32_t y = 0; y < 9; y++)
            for (int32_t z = 0; z < 9; z++)
                for (int32_t x = 0; x < 9; x++)
                    put(x, y, z, w(content.ids.air, PHYS_PHASE_GAS));
    }
    // Overwrites the six face neighbours and leaves the cell itself alone. Call it before opening
    // a side: a neighbour placed earlier would be replaced by brick.
    void stone_around(int32_t x, int32_t y, int32_t z)
    {
        for (const auto &d : PHYS_NEIGHBOURS)
            put(x + d[0], y + d[1], z + d[2], w(brick));
    }
    void gas(int32_t x, int32_t y, int32_t z, std::vector<cell_gas_species_t> s)
    {
        ASSERT_TRUE(chunk_store_gas_set(store, x, y, z, s.data(), (uint32_t)s.size()));
    }
    // Answers 0 both when the cell has no gas record and when the record lacks this species. A
    // test that must tell the two apart asks chunk_store_gas_get itself.
    uint32_t units(int32_t x, int32_t y, int32_t z, uint16_t species)
    {
        cell_gas_t g{};
        if (!chunk_store_gas_get(store, x, y, z, &g))
            return 0;
        int32_t i = phys_gas_find(&g, species);
        return i < 0 ? 0 : g.species[i].amount;
    }
    // Heat relative to ambient: capacity times the cell's delta. It is zero at ambient and
    // negative for a colder cell, so differences between two readings compare directly with
    // phys_gas_heat_t::energy.
    float energy(int32_t x, int32_t y, int32_t z, const physics_params_t *p)
    {
        return physics_cell_heat_capacity(store, p, x, y, z) * phys_cell_delta(store, x, y, z);
    }
};

// Collects what the change callback reports. The kinds are combined with OR, so comparing the
// result for equality fails on a missing kind and on an unexpected extra one, while the count
// shows whether a give reported more than once.
struct change_log_t {
    int calls = 0;
    uint32_t kind = 0;
};

// The user pointer must be a change_log_t, since the cast is unchecked. Only the kind is kept;
// position, word and the other values are ignored.
void _record(void *user, int32_t, int32_t, int32_t, uint64_t, float, uint32_t kind)
{
    auto *log = (change_log_t *)user;
    log->calls++;
    log->kind |= kind;
}

TEST_F(PhysGasPlace, GiveKeepsTheHeatInAccount)
{
    air_box();
    struct {
        const char *name;
        float target_delta, gas_above;
    } cases[] = {
        {"hot gas into a cell at ambient", 0.0f, 50.0f},
        {"cold gas into a warm cell", 10.0f, 0.0f},
        {"warm gas into a cold cell", -20.0f, 35.0f},
    };
    int32_t x = 1;
    for (const auto &c : cases) {
        ASSERT_TRUE(chunk_store_dynamics_wake(store, x, 4, 4, c.target_delta, 0, 2));
        // Read after the wake has set the starting delta and before the give, so the later
        // difference holds only what the give did.
        float before = energy(x, 4, 4, &air);
        phys_gas_heat_t acc{};
        acc.ambient_temperature = ta;
        change_log_t log;
        // 40 units are two and a half packets of 16. Only whole packets are placed, so 32 go in
        // and the 8 left over stay with the caller.
        uint32_t placed = phys_gas_give(store, &air, x, 4, 4, neon, 40, ta + c.gas_above, &acc, _record, &log);
        EXPECT_EQ(placed, 32u) << c.name;
        EXPECT_EQ(units(x, 4, 4, neon), 32u) << c.name;
        EXPECT_TRUE(acc.medium_exchanged) << c.name;
        EXPECT_EQ(log.calls, 1) << c.name;
        EXPECT_EQ(log.kind, (uint32_t)PHYS_CHANGE_GAS) << c.name;
        // What the target gained the giver's account lost.
        float after = energy(x, 4, 4, &air);
        // The account starts each case at zero, so the target's gain and acc.energy must cancel.
        // The tolerance has a fixed part because a target at ambient starts with no energy: there
        // it is 1e-3 * 1000 = 1, where a purely relative bound would be zero.
        EXPECT_NEAR(after - before + acc.energy, 0.0f, 1e-3f * (std::fabs(before) + 1000.0f)) << c.name;
        chunk_dynamics_t e{};
        ASSERT_TRUE(chunk_store_dynamics_get(store, x, 4, 4, &e));
        EXPECT_TRUE(e.tiers & CHUNK_TIER_GAS) << c.name;
        x += 2;
    }
}

TEST_F(PhysGasPlace, GiveWithoutAccountMixesByCapacity)
{
    physics_params_t p = vacuum;
    // An empty cell of a world without medium takes the gas's own temperature.
    EXPECT_EQ(phys_gas_give(store, &p, 2, 2, 2, neon, 16, ta + 40.0f, nullptr, nullptr, nullptr), 16u);
    EXPECT_NEAR(phys_cell_delta(store, 2, 2, 2), 40.0f, 1e-3f);
    // The same amount again at ambient halves the delta.
    EXPECT_EQ(phys_gas_give(store, &p, 2, 2, 2, neon, 16, ta, nullptr, nullptr, nullptr), 16u);
    // Equal amounts of one species have equal capacities, so the mix is the plain mean: (16 * 40 +
    // 16 * 0) / 32 = 20 K above ambient.
    EXPECT_NEAR(phys_cell_delta(store, 2, 2, 2), 20.0f, 1e-3f);
}

TEST_F(PhysGasPlace, GiveRefusals)
{
    air_box();
    put(1, 1, 1, w(brick));
    // A record holds at most 4096 units. From 4090 even one packet would reach 4106, so nothing of
    // the 32 can be placed, not even a part.
    gas(3, 1, 1, {{neon, 4090}});
    ASSERT_TRUE(chunk_store_status_set(store, 5, 1, 1, status_entry_t{content.ids.frozen, 0, 8.0f}));
    struct {
        const char *name;
        int32_t x, y, z;
        uint32_t units;
    } cases[] = {
        {"no free volume", 1, 1, 1, 32},
        {"a full record", 3, 1, 1, 32},
        {"frozen gas", 5, 1, 1, 32},
        {"not loaded", 100, 1, 1, 32},
        {"no units", 7, 1, 1, 0},
        {"less than a packet", 7, 1, 1, 15},
    };
    // Every refusal must report 0 units placed, because a giver subtracts the returned count from
    // its own gas. Returning more than was stored would lose gas.
    for (const auto &c : cases)
        EXPECT_EQ(phys_gas_give(store, &air, c.x, c.y, c.z, neon, c.units, ta, nullptr, nullptr, nullptr), 0u)
            << c.name;
    // Squeezing ignores free volume and freeze.
    EXPECT_EQ(phys_gas_squeeze(store, &air, 1, 1, 1, neon, 32, ta), 32u);
    EXPECT_EQ(phys_gas_squeeze(store, &air, 5, 1, 1, neon, 32, ta), 32u);
    // Squeezing skips the checks for room and freezing but not the 4096 limit of the record
    // itself, so the nearly full cell still refuses.
    EXPECT_EQ(phys_gas_squeeze(store, &air, 3, 1, 1, neon, 32, ta), 0u);
    // A fifth species does not fit.
    gas(7, 3, 1, {{neon, 16}, {argon, 16}, {content.ids.flue_gas, 16}, {content.ids.water, 16}});
    EXPECT_EQ(phys_gas_give(store, &air, 7, 3, 1, content.ids.wood, 16, ta, nullptr, nullptr, nullptr), 0u);
}

TEST_F(PhysGasPlace, FireAndPendingCondensationTravelWithTheGas)
{
    air_box();
    // The account carries more than energy: a fire with its matter and the part left to burn, and
    // latent heat still owed by 64 units of neon. The same account is used for both gives below,
    // so the second one starts from what the first left in it.
    phys_gas_heat_t acc{};
    acc.ambient_temperature = ta;
    acc.burn_matter = neon;
    acc.burn_left = 0.75f;
    acc.condense_matter = neon;
    acc.condense_latent = -800.0f;
    acc.condense_amount = 64;
    ASSERT_TRUE(chunk_store_dynamics_wake(store, 2, 2, 2, 0.0f, 0, 2));
    EXPECT_EQ(phys_gas_give(store, &air, 2, 2, 2, neon, 16, ta, &acc, nullptr, nullptr), 16u);
    EXPECT_EQ(phys_cell_burn_def(store, 2, 2, 2), neon);
    EXPECT_FLOAT_EQ(phys_cell_burn_left(store, 2, 2, 2), 0.75f);
    chunk_dynamics_t e{};
    ASSERT_TRUE(chunk_store_dynamics_get(store, 2, 2, 2, &e));
    // The debt is shared out by units. 16 of the 64 go over, so the target takes -800 * 16 / 64 =
    // -200 and the account keeps -600 for the remaining 48. The two parts must add up to the
    // original, or condensing later would make or lose heat.
    EXPECT_FLOAT_EQ(e.latent, -200.0f);
    EXPECT_FLOAT_EQ(acc.condense_latent, -600.0f);
    EXPECT_EQ(acc.condense_amount, 48u);
    // Another species carries neither.
    EXPECT_EQ(phys_gas_give(store, &air, 4, 2, 2, argon, 16, ta, &acc, nullptr, nullptr), 16u);
    EXPECT_EQ(phys_cell_burn_def(store, 4, 2, 2), 0);
    EXPECT_EQ(acc.condense_amount, 48u);
}

TEST_F(PhysGasPlace, VacatedCellsAreMarkedOnlyOutOfTheMediumsReach)
{
    // An empty cell walled in by stone: vacuum.
    put(4, 4, 4, w(content.ids.air, PHYS_PHASE_GAS));
    stone_around(4, 4, 4);
    // The call runs with the world that has no medium, while the check below asks with the medium
    // world, where a wrongly written mark would show. The calls that must leave no mark come
    // before the one that sets it, since an earlier mark would hide the difference.
    phys_gas_vacated(store, &vacuum, 4, 4, 4, false);
    EXPECT_FALSE(phys_cell_is_vacuum(store, &air, 4, 4, 4)); // no medium: nothing to mark
    phys_gas_vacated(store, &air, 4, 4, 4, true);
    EXPECT_FALSE(phys_cell_is_vacuum(store, &air, 4, 4, 4)); // the medium was exchanged
    physics_gas_vacated(store, &air, 4, 4, 4);
    EXPECT_TRUE(phys_cell_is_vacuum(store, &air, 4, 4, 4));
    // One air neighbour lets the medium in.
    put(10, 4, 4, w(content.ids.air, PHYS_PHASE_GAS));
    stone_around(10, 4, 4);
    // Opens the +x side of the finished wall. The scenes in this test lie 6 cells apart in x, so
    // the wall of one never touches the cell or the wall of the next.
    put(11, 4, 4, w(content.ids.air, PHYS_PHASE_GAS));
    EXPECT_TRUE(_medium_reaches(store, &air, 10, 4, 4));
    physics_gas_vacated(store, &air, 10, 4, 4);
    EXPECT_FALSE(phys_cell_is_vacuum(store, &air, 10, 4, 4));
    // A neighbour holding gas keeps the mark off too.
    put(16, 4, 4, w(content.ids.air, PHYS_PHASE_GAS));
    stone_around(16, 4, 4);
    // The cell above is brick, so the medium has no way through it. It is the gas record in that
    // cell alone that keeps the mark off.
    gas(16, 5, 4, {{neon, 16}});
    physics_gas_vacated(store, &air, 16, 4, 4);
    EXPECT_FALSE(phys_cell_is_vacuum(store, &air, 16, 4, 4));
    // A side of standing water reaches it; water below does not.
    put(22, 4, 4, w(content.ids.air, PHYS_PHASE_GAS));
    stone_around(22, 4, 4);
    // Water goes below first and is checked on its own before the side is filled. Placed together,
    // the two could not show which of them let the medium in.
    put(22, 3, 4, w(content.ids.water, PHYS_PHASE_LIQUID));
    EXPECT_FALSE(_medium_reaches(store, &air, 22, 4, 4));
    put(23, 4, 4, w(content.ids.water, PHYS_PHASE_LIQUID));
    EXPECT_TRUE(_medium_reaches(store, &air, 22, 4, 4));
}

TEST_F(PhysGasPlace, CondensedMatterIsAdded)
{
    air_box();
    // Condensed units become thickness one for one: 32 units lie as a liquid run 32/256 of the
    // cell high. The motion tier must be awake afterwards, so that the new liquid is stepped and
    // can flow.
    EXPECT_TRUE(phys_cell_add_condensed(store, &air, 1, 1, 1, content.ids.water, true, 32));
    phys_run_t runs[PHYS_RUNS_MAX];
    uint32_t n = phys_cell_runs(store, 1, 1, 1, runs, nullptr);
    ASSERT_GE(n, 1u);
    EXPECT_EQ(runs[0].matter, content.ids.water);
    EXPECT_EQ(runs[0].phase, PHYS_PHASE_LIQUID);
    EXPECT_EQ(runs[0].thickness, 32);
    chunk_dynamics_t e{};
    ASSERT_TRUE(chunk_store_dynamics_get(store, 1, 1, 1, &e));
    EXPECT_TRUE(e.tiers & CHUNK_TIER_MOTION);
    // Too much for the cell, or layers on their side: refused.
    put(3, 1, 1, w(content.ids.stone, PHYS_PHASE_SOLID, 240));
    EXPECT_FALSE(phys_cell_add_condensed(store, &air, 3, 1, 1, content.ids.water, true, 32));
    // Here 128 + 16 would fit by volume, so the refusal comes from the orientation alone.
    put(5, 1, 1, w(content.ids.stone, PHYS_PHASE_SOLID, 128, 1));
    EXPECT_FALSE(phys_cell_add_condensed(store, &air, 5, 1, 1, content.ids.water, true, 16));
}

TEST_F(PhysGasPlace, ADeficitBelowOnePacketWaitsAtTheBoilingPoint)
{
    air_box();
    gas(2, 2, 2, {{content.ids.water, 20}});
    float P = PHYS_PRESSURE_STANDARD, tb = 0.0f, o = 0.0f;
    cell_gas_t g{};
    ASSERT_TRUE(chunk_store_gas_get(store, 2, 2, 2, &g));
    // Picks the species that would condense and gives its boiling point tb at pressure P and the
    // latent heat o of one packet. The temperatures below are built from these two, so the test
    // does not depend on the numbers in the water definition.
    ASSERT_TRUE(phys_gas_condense_pick(store, &air, 2, 2, 2, &g, P, 370.0f, nullptr, &tb, nullptr, &o));
    ASSERT_GT(o, 0.0f);
    // C is the heat capacity handed to the condensing step. A temperature o / C below tb is
    // exactly one packet's latent heat short, which is how the tests here set a deficit in
    // packets.
    float C = 1e7f;
    float latent = 0.0f;
    bool condensed = false;
    // Half a packet's latent heat short.
    float T = tb - 0.5f * o / C;
    // The cell is lifted to tb, which takes C * (tb - T) = 0.5 * o of heat, and latent records the
    // same amount as owed. The heat adds up although no gas has turned yet, and a later deficit
    // can add to the debt until a whole packet is due.
    float got = phys_gas_condense(store, &air, 2, 2, 2, P, C, T, &latent, &condensed);
    EXPECT_FLOAT_EQ(got, tb);
    EXPECT_NEAR(latent, -0.5f * o, 1e-3f * o);
    EXPECT_FALSE(condensed);
    EXPECT_EQ(units(2, 2, 2, content.ids.water), 20u);
    // Hotter than the boiling point with nothing owed: unchanged.
    latent = 0.0f;
    EXPECT_FLOAT_EQ(phys_gas_condense(store, &air, 2, 2, 2, P, C, tb + 3.0f, &latent, &condensed), tb + 3.0f);
    // An owed store with no gas left warms nothing and cools by the store.
    latent = -5e6f;
    // The debt is paid from the cell's temperature: -5e6 / 1e7 = -0.5 K. Clearing the store along
    // with it matters, since a debt left behind would cool the cell again on the next call.
    EXPECT_FLOAT_EQ(phys_gas_condense(store, &air, 4, 4, 4, P, C, 300.0f, &latent, &condensed), 300.0f - 0.5f);
    EXPECT_EQ(latent, 0.0f);
}

TEST_F(PhysGasPlace, CondensationTurnsPacketsIntoLiquid)
{
    air_box();
    gas(2, 2, 2, {{content.ids.water, 32}});
    float P = PHYS_PRESSURE_STANDARD, tb = 0.0f, o = 0.0f;
    cell_gas_t g{};
    ASSERT_TRUE(chunk_store_gas_get(store, 2, 2, 2, &g));
    ASSERT_TRUE(phys_gas_condense_pick(store, &air, 2, 2, 2, &g, P, 300.0f, nullptr, &tb, nullptr, &o));
    float C = 1e8f, latent = 0.0f;
    bool condensed = false;
    // Cold enough for both packets and then some.
    float T = tb - 3.0f * o / C;
    float got = phys_gas_condense(store, &air, 2, 2, 2, P, C, T, &latent, &condensed);
    EXPECT_TRUE(condensed);
    EXPECT_NEAR(got, tb - o / C, 1e-3f);
    EXPECT_EQ(latent, 0.0f);
    EXPECT_FALSE(chunk_store_gas_get(store, 2, 2, 2, &g)); // record gone
    phys_run_t runs[PHYS_RUNS_MAX];
    ASSERT_GE(phys_cell_runs(store, 2, 2, 2, runs, nullptr), 1u);
    EXPECT_EQ(runs[0].matter, content.ids.water);
    EXPECT_EQ(runs[0].phase, PHYS_PHASE_LIQUID);
    EXPECT_EQ(runs[0].thickness, 32);
    // One packet of three condenses when the deficit covers one and a half.
    gas(4, 2, 2, {{content.ids.water, 48}});
    // The flag is cleared so that the second call has to set it itself. That call starts with
    // latent at 0, as checked above.
    condensed = false;
    // One packet pays o of the 1.5 * o deficit. The half left is too little for a second, so it is
    // stored as owed, the cell stands at tb, and 48 - 16 = 32 units remain gas.
    got = phys_gas_condense(store, &air, 4, 2, 2, P, C, tb - 1.5f * o / C, &latent, &condensed);
    EXPECT_TRUE(condensed);
    EXPECT_FLOAT_EQ(got, tb);
    EXPECT_NEAR(latent, -0.5f * o, 1e-3f * o);
    EXPECT_EQ(units(4, 2, 2, content.ids.water), 32u);
}

TEST_F(PhysGasPlace, FlueFillsTheCellThenUpSidesDownThenSqueezes)
{
    air_box();
    // 4080 leaves room for exactly one packet below the 4096 limit. With the cell above closed,
    // the other 32 of the 48 units have to find a side.
    gas(4, 4, 4, {{neon, 4080}});
    put(4, 5, 4, w(brick)); // up is closed
    uint32_t placed = phys_gas_flue(store, &air, 4, 4, 4, argon, 48, 10.0f);
    EXPECT_EQ(placed, 48u);
    EXPECT_EQ(units(4, 4, 4, argon), 16u);
    EXPECT_EQ(units(3, 4, 4, argon), 32u); // -x is the first open side
    // The last argument of the flue is a delta, not a temperature. The side cell ends at the
    // flue's own 10 K rather than at an average with the air that was there.
    EXPECT_NEAR(phys_cell_delta(store, 3, 4, 4), 10.0f, 1e-3f);
    // A cell with no free volume and closed all round squeezes the gas into itself.
    put(4, 1, 4, w(brick));
    stone_around(4, 1, 4);
    EXPECT_EQ(phys_gas_flue(store, &air, 4, 1, 4, argon, 32, 0.0f), 32u);
    EXPECT_EQ(units(4, 1, 4, argon), 32u);
    // Runs go up one flue each.
    phys_run_t runs[2] = {{neon, 16, PHYS_PHASE_GAS}, {argon, 32, PHYS_PHASE_GAS}};
    // The thickness of a gas run is taken as its units, and the result is the sum over the runs:
    // 16 + 32 = 48. A smaller sum would tell the caller that some gas found no place.
    EXPECT_EQ(phys_gas_flue_runs(store, &air, 7, 7, 7, runs, 2, 0.0f), 48u);
    EXPECT_EQ(units(7, 7, 7, neon), 16u);
    EXPECT_EQ(units(7, 7, 7, argon), 32u);
}

TEST_F(PhysGasPlace, FlueCapacity)
{
    // Cell 1 has three of four species slots taken and few units; cell 2 has one species and 96
    // units to spare. Each cell thus tests one of the two limits without touching the other.
    gas(1, 1, 1, {{neon, 16}, {argon, 16}, {content.ids.flue_gas, 16}});
    gas(2, 1, 1, {{neon, 4000}});
    phys_run_t one_new[1] = {{content.ids.water, 16, PHYS_PHASE_GAS}};
    phys_run_t two_new[2] = {{content.ids.water, 16, PHYS_PHASE_GAS}, {content.ids.wood, 16, PHYS_PHASE_GAS}};
    phys_run_t big[1] = {{neon, 112, PHYS_PHASE_GAS}};
    phys_run_t empty_run[1] = {{content.ids.wood, 0, PHYS_PHASE_GAS}};
    struct {
        const char *name;
        int32_t x;
        const phys_run_t *runs;
        uint32_t count;
        // The species and units the cell gives up in the same exchange, counted off before the
        // runs are added. Giving all 16 argon frees its slot, while giving 8 leaves 8 and the slot
        // stays taken. By units, 4000 + 112 = 4112 is too much, but with 16 given up it is exactly
        // 4096, which is allowed.
        uint16_t species;
        uint32_t units;
        bool want;
    } cases[] = {
        {"a fourth species fits", 1, one_new, 1, 0, 0, true},
        {"a fifth species never fits", 1, two_new, 2, 0, 0, false},
        {"giving up a species makes room", 1, two_new, 2, argon, 16, true},
        {"giving up part of it does not", 1, two_new, 2, argon, 8, false},
        {"over 4096 units", 2, big, 1, 0, 0, false},
        {"exactly 4096 after giving", 2, big, 1, neon, 16, true},
        {"empty runs are skipped", 1, empty_run, 1, 0, 0, true},
        {"no runs", 1, nullptr, 0, 0, 0, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(phys_gas_flue_takes(store, &air, c.x, 1, 1, c.runs, c.count, c.species, c.units), c.want)
            << c.name;
    // The answer is only a question about room, so the cell must still hold its argon after the
    // cases that spoke of giving it up.
    EXPECT_EQ(units(1, 1, 1, argon), 16u); // nothing written
}

TEST_F(PhysGasPlace, CellKey)
{
    EXPECT_EQ(phys_cell_key(0, 0, 0), 0u);
    // Each coordinate is multiplied by its own constant and the products are joined with XOR, all
    // in 32-bit unsigned arithmetic. Wrapping is well defined there, so -1 becomes 0xffffffff and
    // gives a fixed key as well. The separate constants keep swapped coordinates such as (1, 0, 0)
    // and (0, 1, 0) apart.
    EXPECT_EQ(phys_cell_key(1, 2, 3), (2u * 19349663u) ^ (3u * 83492791u) ^ 73856093u);
    EXPECT_EQ(phys_cell_key(-1, 0, 0), (uint32_t)0xffffffffu * 73856093u);
    EXPECT_NE(phys_cell_key(1, 0, 0), phys_cell_key(0, 1, 0));
}

TEST_F(PhysGasPlace, CondensateThatDoesNotFitLeavesTheGas)
{
    air_box();
    // Layers on their side take no condensate.
    put(6, 2, 2, w(content.ids.stone, PHYS_PHASE_SOLID, 128, 1));
    gas(6, 2, 2, {{content.ids.water, 32}});
    float P = PHYS_PRESSURE_STANDARD, tb = 0.0f, o = 0.0f;
    cell_gas_t g{};
    ASSERT_TRUE(chunk_store_gas_get(store, 6, 2, 2, &g));
    ASSERT_TRUE(phys_gas_condense_pick(store, &air, 6, 2, 2, &g, P, 300.0f, nullptr, &tb, nullptr, &o));
    float C = 1e8f, latent = 0.0f;
    bool condensed = false;
    // The deficit would cover both packets, but the layers refuse the liquid. As no vapour turned,
    // no latent heat was released, so the temperature has to come back as it went in; lifting it
    // to tb would make heat from nothing.
    float got = phys_gas_condense(store, &air, 6, 2, 2, P, C, tb - 2.5f * o / C, &latent, &condensed);
    EXPECT_FALSE(condensed);
    EXPECT_NEAR(got, tb - 2.5f * o / C, 1e-3f);
    EXPECT_EQ(units(6, 2, 2, content.ids.water), 32u);
    phys_run_t runs[PHYS_RUNS_MAX];
    EXPECT_EQ(phys_cell_runs(store, 6, 2, 2, runs, nullptr), 1u);
}

} // namespace

namespace {

// Compares the stored bits, not the values. Unlike ==, it tells 0.0f from -0.0f and accepts a NaN
// with the same bits, so it shows whether two code paths did the same arithmetic in the same
// order.
bool _same_bits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

} // namespace

// The kinetic steps ask capacities without the thermal summary: every kind
// of cell must give the summary's capacity (and the matter's alone) to the
// bit, in both kinds of world.
TEST_F(PhysGasPlace, CapacityWithoutSummaryIsTheSummarys)
{
    air_box();
    const uint16_t water = content.ids.water;
    put(1, 1, 1, w(water, PHYS_PHASE_LIQUID, 160));                         // liquid under medium
    gas(2, 1, 1, {{neon, 48}, {argon, 16}});                                 // gas in air
    put(3, 1, 1, w(water, PHYS_PHASE_LIQUID, 200));
    gas(3, 1, 1, {{neon, 16}});                                              // liquid and gas
    ASSERT_TRUE(chunk_store_gas_vacuum_set(store, 4, 1, 1, true));           // vacuum mark
    put(5, 1, 1, block_word_make(content.ids.stone, (uint8_t)content.ids.slab, 0, PHYS_PHASE_SOLID, 256));
    put(6, 1, 1, w(content.ids.fern));                                       // modeled
    put(7, 1, 1, w(brick));
    // Strata give the height of their upper edge, not their thickness. Over sand up to 64, these
    // two make 64 of water and 128 of air.
    const chunk_stratum_t layers[2] = {{water, 128, PHYS_PHASE_LIQUID}, {content.ids.air, 256, PHYS_PHASE_GAS}};
    put(1, 2, 1, w(content.ids.sand, PHYS_PHASE_SOLID, 64));
    ASSERT_TRUE(chunk_store_strata_set(store, 1, 2, 1, layers, 2));           // sand, water, air
    gas(1, 2, 1, {{argon, 32}});
    put(2, 2, 1, 0);                                                         // nothing at all
    put(3, 2, 1, 0);
    gas(3, 2, 1, {{argon, 32}});                                             // gas in nothing
    const int32_t cells[][3] = {{1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1},
                                {7, 1, 1}, {8, 1, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {200, 1, 1}};
    for (const physics_params_t *p : {&air, &vacuum}) {
        for (const auto &c : cells) {
            const float want = physics_cell_heat_capacity(store, p, c[0], c[1], c[2]);
            const float got = phys_cell_heat_capacity_at(store, p, c[0], c[1], c[2]);
            EXPECT_TRUE(_same_bits(got, want))
                << c[0] << "," << c[1] << "," << c[2] << (p == &air ? " in air: " : " in vacuum: ") << got
                << " against " << want;
            // The matter alone, from the same reads.
            const chunk_t *chunk = chunk_store_get(store, chunk_coord_of(c[0]), chunk_coord_of(c[1]), chunk_coord_of(c[2]));
            const uint32_t cell = chunk_cell_index(chunk_local_of(c[0]), chunk_local_of(c[1]), chunk_local_of(c[2]));
            const uint64_t word = chunk_store_block_get(store, c[0], c[1], c[2]);
            phys_run_t runs[PHYS_RUNS_MAX];
            const uint32_t n = phys_chunk_cell_runs(chunk, cell, word, runs, nullptr);
            cell_gas_t g{};
            const bool has = chunk_store_gas_get(store, c[0], c[1], c[2], &g);
            EXPECT_TRUE(_same_bits(phys_chunk_cell_matter_heat_capacity(p, word, has ? &g : nullptr, runs, n),
                                   physics_cell_matter_heat_capacity(store, p, c[0], c[1], c[2])))
                << c[0] << "," << c[1] << "," << c[2];
            EXPECT_TRUE(_same_bits(phys_chunk_cell_heat_capacity(chunk, cell, p, word, has ? &g : nullptr, runs, n), want))
                << c[0] << "," << c[1] << "," << c[2];
        }
    }
    EXPECT_EQ(phys_cell_heat_capacity_at(store, &air, 200, 1, 1), 0.0f); // not loaded
    // Guards the comparison above: two functions that both returned 0 everywhere would agree to
    // the bit as well.
    EXPECT_GT(phys_cell_heat_capacity_at(store, &air, 3, 1, 1), 0.0f);
}

// A step that keeps its neighbours' views takes the view a give hands back.
TEST_F(PhysGasPlace, GiveViewIsTheCellAsLeft)
{
    air_box();
    gas(2, 4, 4, {{argon, 16}});
    put(3, 4, 4, w(content.ids.water, PHYS_PHASE_LIQUID, 128));
    // Three kinds of target: plain air, air that already holds another gas, and a cell half full
    // of water. The view handed back has to be right for each of them.
    const int32_t targets[][3] = {{1, 4, 4}, {2, 4, 4}, {3, 4, 4}};
    for (const auto &t : targets) {
        phys_gas_heat_t acc{};
        acc.ambient_temperature = ta;
        phys_gas_cell_t after{};
        ASSERT_GT(phys_gas_give_view(store, &air, t[0], t[1], t[2], neon, 32, ta + 30.0f, &acc, nullptr, nullptr,
                                     &after),
                  0u)
            << t[0];
        phys_gas_cell_t read{};
        phys_gas_cell_read(store, &air, t[0], t[1], t[2], &read);
        // memcmp covers the whole struct, including any padding, so both views are
        // brace-initialised right before they are filled. A field the give forgot to update shows
        // up here even if no test names it.
        EXPECT_EQ(std::memcmp(&after, &read, sizeof read), 0) << t[0];
    }
    // Into a cell the caller read itself, as a gas step does.
    for (int round = 0; round < 2; round++) {
        const chunk_t *chunk = chunk_store_get(store, 0, 0, 0);
        const uint32_t cell = chunk_cell_index(3, 4, 4);
        const uint64_t word = chunk_store_block_get(store, 3, 4, 4);
        phys_run_t runs[PHYS_RUNS_MAX];
        const uint32_t n = phys_chunk_cell_runs(chunk, cell, word, runs, nullptr);
        phys_gas_cell_t view{}, after{}, read{};
        phys_gas_cell_read(store, &air, 3, 4, 4, &view);
        const uint32_t before = units(3, 4, 4, argon);
        EXPECT_EQ(phys_gas_give_read(store, &air, 3, 4, 4, word, runs, n, &view, argon, 16, ta, nullptr, nullptr,
                                     nullptr, &after),
                  16u);
        EXPECT_EQ(units(3, 4, 4, argon), before + 16);
        phys_gas_cell_read(store, &air, 3, 4, 4, &read);
        EXPECT_EQ(std::memcmp(&after, &read, sizeof read), 0) << round;
    }
    // Nothing placed: the caller's view is left as it was.
    stone_around(6, 6, 6);
    put(6, 6, 6, w(brick));
    phys_gas_cell_t untouched{};
    // An arbitrary marker. If a refused give wrote the view anyway, the 77 would be gone.
    untouched.total = 77;
    EXPECT_EQ(phys_gas_give_view(store, &air, 6, 6, 6, neon, 32, ta, nullptr, nullptr, nullptr, &untouched), 0u);
    EXPECT_EQ(untouched.total, 77u);
}

// A step giving into one neighbour several times carries what each give
// leaves known of it to the next; that must come out as giving with fresh
// reads.
TEST_F(PhysGasPlace, GivesCarryingWhatTheyLeaveKnownMatchFreshGives)
{
    air_box();
    // Twin cells: one gets carried capacities, the other fresh reads.
    const int32_t carried[3] = {2, 4, 2}, fresh[3] = {2, 4, 6};
    put(carried[0], carried[1], carried[2], w(content.ids.water, PHYS_PHASE_LIQUID, 96));
    put(fresh[0], fresh[1], fresh[2], w(content.ids.water, PHYS_PHASE_LIQUID, 96));
    for (const auto *c : {carried, fresh}) {
        gas(c[0], c[1], c[2], {{argon, 32}});
        ASSERT_TRUE(chunk_store_dynamics_wake(store, c[0], c[1], c[2], 7.5f, 0, 2));
    }
    const chunk_t *chunk = chunk_store_get(store, 0, 0, 0);
    // Takes cell coordinates as local ones when it computes the index, which holds only because
    // both twins are in chunk (0, 0, 0).
    auto read = [&](const int32_t *c, uint64_t *word, phys_run_t *runs, uint32_t *n, phys_gas_cell_t *view) {
        *word = chunk_store_block_get(store, c[0], c[1], c[2]);
        *n = phys_chunk_cell_runs(chunk, chunk_cell_index(c[0], c[1], c[2]), *word, runs, nullptr);
        phys_gas_cell_read(store, &air, c[0], c[1], c[2], view);
    };
    uint64_t word_c = 0;
    phys_run_t runs_c[PHYS_RUNS_MAX];
    uint32_t n_c = 0;
    phys_gas_cell_t view_c{};
    // The carried twin is read once, before the loop. Its word and runs are reused for all gives,
    // as placing gas changes neither; only the view moves on from give to give.
    read(carried, &word_c, runs_c, &n_c, &view_c);
    // Starts zeroed, meaning nothing is known yet, and has to live outside the loop: each give
    // reads what the last one left in it and updates it.
    phys_gas_target_kept_t kept{};
    phys_gas_heat_t acc_c{}, acc_f{};
    acc_c.ambient_temperature = acc_f.ambient_temperature = ta;
    const struct {
        uint16_t species;
        uint32_t units;
        float temperature;
    } gives[] = {{neon, 48, ta + 40.0f}, {argon, 16, ta - 5.0f}, {neon, 32, ta + 90.0f}, {argon, 64, ta}};
    for (const auto &g : gives) {
        phys_gas_cell_t after_c{}, after_f{}, view_f{};
        uint64_t word_f = 0;
        phys_run_t runs_f[PHYS_RUNS_MAX];
        uint32_t n_f = 0;
        read(fresh, &word_f, runs_f, &n_f, &view_f);
        const uint32_t placed_c =
            phys_gas_give_read_kept(store, &air, carried[0], carried[1], carried[2], word_c, runs_c, n_c, &view_c,
                                    g.species, g.units, g.temperature, &acc_c, nullptr, nullptr, &after_c, &kept);
        const uint32_t placed_f = phys_gas_give_read(store, &air, fresh[0], fresh[1], fresh[2], word_f, runs_f, n_f,
                                                     &view_f, g.species, g.units, g.temperature, &acc_f, nullptr,
                                                     nullptr, &after_f);
        ASSERT_GT(placed_c, 0u) << g.units;
        EXPECT_EQ(placed_c, placed_f) << g.units;
        ASSERT_EQ(kept.known, 7) << g.units;
        EXPECT_TRUE(_same_bits(kept.held, phys_cell_heat_capacity_at(store, &air, carried[0], carried[1], carried[2])))
            << g.units;
        EXPECT_TRUE(_same_bits(kept.delta, phys_cell_delta(store, carried[0], carried[1], carried[2]))) << g.units;
        EXPECT_TRUE(_same_bits(phys_cell_delta(store, carried[0], carried[1], carried[2]),
                               phys_cell_delta(store, fresh[0], fresh[1], fresh[2])))
            << g.units;
        // The accounts are never reset in the loop, so a difference made by one give stays visible
        // in all later comparisons.
        EXPECT_TRUE(_same_bits(acc_c.energy, acc_f.energy)) << g.units;
        // Without this the next give would start from the contents before this one and write back
        // a record that lacks the gas just placed.
        view_c = after_c;
    }
}

// The kept transition points answer as the definitions do, pressures and
// definitions alternating so every slot is reused.
TEST_F(PhysGasPlace, KeptTransitionPointsGiveThePhaseOfTheDefinition)
{
    const uint16_t matters[] = {content.ids.water, content.ids.air, neon, content.ids.stone, brick, 0};
    // 101325 and 101325.5 are close but distinct floats. Kept points looked up by a rounded
    // pressure would mix the two up.
    const float pressures[] = {101325.0f, 5000.0f, 250000.0f, 0.0f, 101325.5f};
    const float temperatures[] = {200.0f, 273.15f, 300.0f, 373.15f, 380.0f, 1500.0f};
    // The second round asks everything again after all the other pressures and matters have gone
    // through, so an entry that was replaced has to be worked out anew. Within one matter the
    // inner loops repeat the same pressure over 2 phases, 6 temperatures and 2 worlds, 24
    // questions that may use the kept point.
    for (int round = 0; round < 2; round++)
        for (float p : pressures)
            for (uint16_t m : matters)
                for (uint8_t phase : {PHYS_PHASE_GAS, PHYS_PHASE_LIQUID})
                    for (float t : temperatures)
                        for (const physics_params_t *params : {&air, &vacuum})
                            EXPECT_EQ(phys_gas_cell_phase(params, m, phase, t, p),
                                      phys_cell_phase(params, m, phase, t, p))
                                << m << " at " << t << " K, " << p << " Pa";
}

// The thermal step hands condensing the free volume its pressure read of the
// cell: for every kind of cell a gas layer sits in, that must condense as a
// fresh read of the cell does, to the bit and in what the cell is left
// holding.
TEST_F(PhysGasPlace, CondensingWithTheFreeVolumeKnownMatchesReadingIt)
{
    const uint16_t water = content.ids.water, stone = content.ids.stone;
    const struct {
        const char *name;
        uint64_t word;
    } cells[] = {
        {"air", w(content.ids.air, PHYS_PHASE_GAS)},
        {"half water", w(water, PHYS_PHASE_LIQUID, 128)},
        {"nearly full stone", w(stone, PHYS_PHASE_SOLID, 240)},
        {"full stone", w(stone)},
        {"layers on their side", w(stone, PHYS_PHASE_SOLID, 128, 1)},
        {"empty word", 0},
    };
    // With 16 units to a packet, these ask for no packet yet, one with half a packet owed, and
    // three. Of the amounts below, 20 holds one whole packet and 4 units over, and 48 holds
    // exactly three. Stone to 240 has room for just one packet, so it also covers a cell that
    // cannot take all that is due.
    const float deficits[] = {0.5f, 1.5f, 3.0f};
    const uint16_t amounts[] = {20, 48};
    for (const auto &c : cells) {
        for (const float packets : deficits) {
            for (const uint16_t amount : amounts) {
                // Condensing changes the cell, so the two ways cannot be tried one after the other
                // on the same one. The twin gets the same word and gas, and the pressure read from
                // the first store is valid for both.
                chunk_store_t *twin = chunk_store_create();
                ASSERT_NE(chunk_store_put(twin, chunk_create(0, 0, 0)), nullptr);
                chunk_store_t *both[2] = {store, twin};
                for (chunk_store_t *s : both) {
                    ASSERT_TRUE(chunk_store_block_set(s, 2, 2, 2, c.word));
                    const cell_gas_species_t g[1] = {{water, amount}};
                    ASSERT_TRUE(chunk_store_gas_set(s, 2, 2, 2, g, 1));
                }
                cell_gas_t record{};
                ASSERT_TRUE(chunk_store_gas_get(store, 2, 2, 2, &record));
                float t_amb = 0.0f, p_amb = 0.0f;
                physics_ambient(&air, 2, 2, 2, &t_amb, &p_amb);
                phys_run_t runs[PHYS_RUNS_MAX];
                const uint32_t n = phys_cell_runs_at(store, c.word, 2, 2, 2, runs, nullptr);
                // A marker no real free volume can equal: if the pressure call did not write it,
                // the check below fails instead of comparing with a stray value.
                int32_t free = -7;
                const float P =
                    phys_cell_pressure_free_of(&air, t_amb, p_amb, c.word, runs, n, &record, 0.0f, &free);
                ASSERT_TRUE(_same_bits(P, phys_cell_pressure_of(&air, t_amb, p_amb, c.word, runs, n, &record, 0.0f)))
                    << c.name;
                ASSERT_GE(free, 0) << c.name;
                float tb = 0.0f, o = 0.0f;
                ASSERT_TRUE(phys_gas_condense_pick(store, &air, 2, 2, 2, &record, P, 300.0f, nullptr, &tb, nullptr, &o));
                const float C = 1e8f, T = tb - packets * o / C;
                // Both sides start with the same small debt of -1, so taking up heat that was
                // already owed is compared too, not just the deficit of this call.
                float latent[2] = {-1.0f, -1.0f}, got[2];
                bool condensed[2] = {false, false}, wrote[2] = {false, false};
                got[0] = phys_gas_condense_of(store, &air, 2, 2, 2, &record, P, C, T, &latent[0], &condensed[0],
                                              &wrote[0]);
                got[1] = phys_gas_condense_free_of(twin, &air, 2, 2, 2, &record, P, C, T, &latent[1], &condensed[1],
                                                   &wrote[1], free);
                const std::string at = std::string(c.name) + ", " + std::to_string(amount) + " units, " +
                                       std::to_string(packets) + " packets short";
                EXPECT_TRUE(_same_bits(got[0], got[1])) << at << ": " << got[0] << " against " << got[1];
                EXPECT_TRUE(_same_bits(latent[0], latent[1])) << at;
                EXPECT_EQ(condensed[0], condensed[1]) << at;
                EXPECT_EQ(wrote[0], wrote[1]) << at;
                EXPECT_EQ(chunk_store_block_get(store, 2, 2, 2), chunk_store_block_get(twin, 2, 2, 2)) << at;
                // The helper units only looks at the fixture's store, so the twin is read in
                // place. Water is the one species given to it, which makes the first slot the
                // right one whenever the record is not empty.
                EXPECT_EQ(units(2, 2, 2, water), [&] {
                    cell_gas_t g{};
                    return chunk_store_gas_get(twin, 2, 2, 2, &g) && g.count ? (uint32_t)g.species[0].amount : 0u;
                }()) << at;
                phys_run_t a[PHYS_RUNS_MAX], b[PHYS_RUNS_MAX];
                const uint32_t na = phys_cell_runs(store, 2, 2, 2, a, nullptr), nb = phys_cell_runs(twin, 2, 2, 2, b, nullptr);
                ASSERT_EQ(na, nb) << at;
                for (uint32_t i = 0; i < na; i++)
                    EXPECT_TRUE(a[i].matter == b[i].matter && a[i].thickness == b[i].thickness &&
                                a[i].phase == b[i].phase)
                        << at << ", run " << i;
                chunk_store_destroy(twin);
                // The fixture's store is used again for the next combination. The block word is
                // overwritten there, but strata and gas left by the condensate are separate
                // records and have to be cleared, or the next scene would start with them.
                chunk_store_strata_set(store, 2, 2, 2, nullptr, 0);
                chunk_store_gas_set(store, 2, 2, 2, nullptr, 0);
            }
        }
    }
}
