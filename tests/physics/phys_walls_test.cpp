// Walls, bursts and blasts: ratings and flaws, the wall in front of a gas
// cell and its load, crack growth and bursts, leaks through cracked single
// walls, waking gas behind changed walls, expansion work, the blast walk and
// blast overpressure.
#include "physics/phys_walls.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "content/blocks.h"
#include "physics/phys_gas_motion.h"
#include "physics/phys_heat.h"
#include "physics/phys_temp.h"
#include "world/chunk_cells.h"
#include "tests/support/world_content_fixture.h"

namespace {

// Registration runs while statics are set up, before the tests start. Googletest takes ownership
// of the environment and deletes it, so nothing here may free it.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// Coordinates and value are overwritten on each call and keep the last burst, while calls counts
// all of them. A test that reads the wall should first check that calls is 1.
struct burst_log_t {
    int calls = 0;
    int32_t wall[3] = {}, gas[3] = {};
    float value = 0.0f;
};

// The user pointer is cast unchecked, so burst_user must point to a burst_log_t that outlives the
// step.
void _on_burst(void *user, int32_t wx, int32_t wy, int32_t wz, int32_t gx, int32_t gy, int32_t gz, float value)
{
    auto *log = (burst_log_t *)user;
    log->calls++;
    log->wall[0] = wx, log->wall[1] = wy, log->wall[2] = wz;
    log->gas[0] = gx, log->gas[1] = gy, log->gas[2] = gz;
    log->value = value;
}

// Kinds are or-ed together over all calls. Comparing kinds for equality with one flag therefore
// also proves that no other kind was reported.
struct change_log_t {
    int calls = 0;
    uint32_t kinds = 0;
};

void _on_change(void *user, int32_t, int32_t, int32_t, uint64_t, float, uint32_t kind)
{
    auto *log = (change_log_t *)user;
    log->calls++;
    log->kinds |= kind;
}

class PhysWalls : public world_content_test_t {
protected:
    // Made anew for each test and filled with the single chunk (0, 0, 0), whose cells run from 0
    // to 63 on each axis. A coordinate such as x = 500 lies in no chunk, which the tests use for
    // unloaded space.
    chunk_store_t *store = nullptr;
    physics_params_t air{};    // medium world at 100 kPa everywhere
    physics_params_t vacuum{}; // no medium
    uint16_t granite = 0, clay = 0, glass = 0, post = 0, neon = 0;
    // Googletest builds a new fixture object per test, so the count starts at zero each time. Both
    // parameter records point at this one log.
    burst_log_t bursts;
    void SetUp() override
    {
        content.write("base/blocks/granite.json", R"({"properties": {"density": {"solid": 2700}, "strength": 1e8}})");
        // The strength equals the 100 kPa of the surrounding medium, so loads are easy to work
        // out: a pressure difference of 150 kPa on one whole clay cell is a load of 1.5.
        content.write("base/blocks/clay.json", R"({"properties": {"density": {"solid": 1800}, "strength": 100000}})");
        // No strength is given, which makes glass the unrated block: it ends a row of walls
        // without adding to the rating, and it seals a leak.
        content.write("base/blocks/glass.json", R"({"properties": {"density": {"solid": 2500}}})");
        content.write("base/blocks/post.json",
                      R"({"kind": "modeled", "properties": {"density": {"solid": 500}, "strength": 2000000}})");
        content.write("base/blocks/neon.json",
                      R"({"properties": {"density": {"gas": 0.9, "liquid": 1200}, "heat_capacity": 1030}})");
        world_content_test_t::SetUp();
        granite = blocks_id_get("base:granite");
        clay = blocks_id_get("base:clay");
        glass = blocks_id_get("base:glass");
        post = blocks_id_get("base:post");
        neon = blocks_id_get("base:neon");
        // Id 0 stands for no block, so one missing definition fails here and not later as a
        // puzzling rating.
        ASSERT_TRUE(granite && clay && glass && post && neon);
        store = chunk_store_create();
        ASSERT_NE(chunk_store_put(store, chunk_create(0, 0, 0)), nullptr);
        // A null record gives the defaults. Pressure and both gradients are then pinned, so the
        // ambient values are the same at every height and the expected loads do not depend on the
        // y a test picks.
        physics_params_from_dimension(nullptr, &air);
        air.medium = content.ids.air;
        air.pressure = 100000.0f;
        air.pressure_gradient = 0.0f;
        air.temperature_gradient = 0.0f;
        air.on_burst = _on_burst;
        air.burst_user = &bursts;
        // The copy must come after the callback and the pressure are set, so that the two records
        // differ in the medium alone. A vacuum world here still has 100 kPa in its pressure field.
        vacuum = air;
        vacuum.medium = 0;
    }
    void TearDown() override
    {
        // Taken down in the reverse order of SetUp: the store goes while the base fixture is still
        // up.
        chunk_store_destroy(store);
        world_content_test_t::TearDown();
    }
    // The defaults give a whole solid cell. Top counts in 256ths of the cell height, so 128 is
    // half a cell. Shape comes last here but second in block_word_make.
    uint64_t w(uint16_t id, uint8_t phase = PHYS_PHASE_SOLID, uint16_t top = 256, uint8_t shape = 0)
    {
        return block_word_make(id, shape, 0, phase, top);
    }
    // A failed ASSERT returns from this helper only. The calling test is marked as failed but runs
    // on.
    void put(int32_t x, int32_t y, int32_t z, uint64_t word) { ASSERT_TRUE(chunk_store_block_set(store, x, y, z, word)); }
    // Overwrites all 64 cells of the row, so walls have to be placed after this call.
    void air_row(int32_t y, int32_t z)
    {
        for (int32_t x = 0; x < 64; x++)
            put(x, y, z, w(content.ids.air, PHYS_PHASE_GAS));
    }
    // Sets one species as the whole gas content of the cell. In an otherwise free cell 16 units
    // make 1 atm, so 48 units are 3 atm and 80 units are 5 atm.
    void gas(int32_t x, int32_t y, int32_t z, uint16_t species, uint16_t units)
    {
        cell_gas_species_t s{species, units};
        ASSERT_TRUE(chunk_store_gas_set(store, x, y, z, &s, 1));
    }
    // A cell without a gas entry reads as 0, so sums over a row need no special case for empty
    // cells.
    uint32_t units(int32_t x, int32_t y, int32_t z)
    {
        cell_gas_t g{};
        return chunk_store_gas_get(store, x, y, z, &g) ? phys_gas_total(&g) : 0;
    }
    // The lookup result is ignored on purpose: the entry starts zeroed, so an uncracked cell reads
    // as 0. The scale ends at 100, where a wall bursts.
    float crack(int32_t x, int32_t y, int32_t z)
    {
        status_entry_t e{};
        chunk_store_status_get(store, x, y, z, content.ids.cracked, &e);
        return e.value;
    }
};

// The rating is the strength times the solid share of the cell, less the cracked share.
// phys_wall_rating gives that figure and a separate wall flag, while physics_wall_rating gives 0
// for a cell that is not a wall.
TEST_F(PhysWalls, Ratings)
{
    put(1, 1, 1, w(granite));
    // The slab fills eight of sixteen parts, so the stone rates 8 × 1e8 / 16 = 5e7.
    put(2, 1, 1, w(content.ids.stone, PHYS_PHASE_SOLID, 256, (uint8_t)content.ids.slab));
    put(3, 1, 1, w(post));
    put(4, 1, 1, w(granite, PHYS_PHASE_SOLID, 128));
    // Water fills the upper half up to 256, so no gas volume is left and the cell still counts as
    // a wall. Only the solid half carries load: 128 / 256 × 1e8 = 5e7.
    ASSERT_TRUE(chunk_store_strata_set(store, 4, 1, 1, std::vector<chunk_stratum_t>{{content.ids.water, 256, 1}}.data(), 1));
    put(5, 1, 1, w(granite));
    ASSERT_TRUE(chunk_store_status_set(store, 5, 1, 1, status_entry_t{content.ids.cracked, granite, 50.0f}));
    put(6, 1, 1, w(granite, PHYS_PHASE_SOLID, 128)); // half a cell: gas volume above
    struct {
        const char *name;
        int32_t x;
        float rating;
        bool wall;
    } cases[] = {
        {"whole block", 1, 1e8f, true},
        {"shaped block: its sixteenths", 2, 8 * 1e8f * 0.0625f, true},
        {"modeled block", 3, 2e6f, true},
        {"solid runs only", 4, 0.5e8f, true},
        {"half cracked", 5, 0.5e8f, true},
        {"with gas volume", 6, 0.0f, false},
    };
    for (const auto &c : cases) {
        // Starts as the opposite of the expected answer, so a call that leaves the flag unwritten
        // fails the check.
        bool wall = !c.wall;
        float r = phys_wall_rating(store, &air, c.x, 1, 1, &wall);
        EXPECT_EQ(wall, c.wall) << c.name;
        // The tolerance is relative, so for the expected rating of 0 it is 0 as well and the match
        // must be exact.
        EXPECT_NEAR(physics_wall_rating(store, &air, c.x, 1, 1), c.rating, 1e-6f * c.rating) << c.name;
        if (c.wall) {
            EXPECT_NEAR(r, c.rating, 1e-6f * c.rating) << c.name;
        }
    }
    EXPECT_NEAR(phys_wall_rating(store, &air, 6, 1, 1, nullptr), 0.5e8f, 1.0f); // rated, yet not a wall
    EXPECT_EQ(physics_wall_rating(store, &air, 7, 1, 1), 0.0f); // no block
    EXPECT_EQ(physics_wall_rating(store, &air, 500, 1, 1), 0.0f);
    // Granite fills 128 of 256 parts, which leaves 128 for gas. The unloaded cell below reports 0,
    // not a whole free cell.
    EXPECT_EQ(physics_cell_free_volume(store, &air, 6, 1, 1), 128u);
    EXPECT_EQ(physics_cell_free_volume(store, &air, 500, 1, 1), 0u);
}

// The flaw is a factor from 0.8 to 1.2 that scales crack growth. It has to depend on the
// coordinates alone, or the same wall would crack at another rate when asked again. Negative
// coordinates are covered too.
TEST_F(PhysWalls, FlawIsFixedPerCellAndBounded)
{
    for (int32_t i = -50; i < 50; i++) {
        float f = physics_wall_flaw(i * 7, i * 13, -i * 3);
        EXPECT_GE(f, 0.8f);
        EXPECT_LE(f, 1.2f);
        EXPECT_EQ(f, physics_wall_flaw(i * 7, i * 13, -i * 3));
    }
    // Swapping x and z must change the result, which a plain sum of the coordinates would not do.
    EXPECT_NE(physics_wall_flaw(1, 2, 3), physics_wall_flaw(3, 2, 1));
}

TEST_F(PhysWalls, LoadOfWallsByThicknessAndWhatLiesBeyond)
{
    // Rows along +x from a gas cell at x = 0; each row a z.
    struct {
        const char *name;
        uint32_t walls;
        // A value of 2 puts glass behind the walls, while 1 leaves the air of the row in place.
        uint64_t beyond;
        bool ok;
        uint8_t open;
    } cases[] = {
        {"two cells to open air", 2, 1, true, 1},
        {"eight cells", 8, 1, true, 1},
        {"nine cells carry nothing", 9, 1, false, 0},
        {"ends in an unrated block", 1, 2, true, 0},
    };
    int32_t z = 1;
    for (const auto &c : cases) {
        // Rows lie two apart in z, so the walls of one case never touch those of the next.
        air_row(1, z);
        for (uint32_t i = 1; i <= c.walls && i < 64; i++)
            put((int32_t)i, 1, z, w(granite));
        if (c.beyond == 2)
            put((int32_t)c.walls + 1, 1, z, w(glass));
        phys_wall_load_t l;
        // Face 3 is +x in PHYS_NEIGHBOURS. The inside pressure is passed in, so the gas cell needs
        // no gas: 300 kPa against 100 kPa outside leaves 200 kPa for the walls to carry.
        ASSERT_EQ(phys_wall_load_face(store, &air, 0, 1, z, 3, 300000.0f, &l), c.ok) << c.name;
        // When the call returns false the fields are not read, since the struct was never
        // initialised here.
        if (c.ok) {
            EXPECT_EQ(l.thickness, c.walls) << c.name;
            EXPECT_EQ(l.open, c.open) << c.name;
            // This holds for the glass case as well: with no open cell beyond the wall, the
            // ambient pressure still counts as the outside pressure.
            EXPECT_FLOAT_EQ(l.outside_pressure, 100000.0f) << c.name;
            EXPECT_FLOAT_EQ(l.pressure_difference, 200000.0f) << c.name;
            EXPECT_FLOAT_EQ(l.rating_sum, c.walls * 1e8f) << c.name;
            // The ratings of all walls in the row add up, so thickness divides the load: two
            // granite cells give 200000 / 2e8 = 0.001, eight give 0.00025.
            EXPECT_FLOAT_EQ(l.load, 200000.0f / (c.walls * 1e8f)) << c.name;
            EXPECT_EQ(l.wall_x, 1) << c.name;
            // The outside is the first cell past the last wall. Two walls at x = 1 and 2 put it at
            // 3.
            EXPECT_EQ(l.outside_x, (int32_t)c.walls + 1) << c.name;
        }
        z += 2;
    }
    // No rated cell in front, or nothing known beyond: no load.
    air_row(1, 20);
    phys_wall_load_t l;
    EXPECT_FALSE(phys_wall_load_face(store, &air, 0, 1, 20, 3, 300000.0f, &l));
    // x = 63 is the last cell of the only chunk. What lies beyond the wall is then unknown, and
    // the call refuses instead of assuming ambient air.
    put(63, 1, 20, w(granite));
    EXPECT_FALSE(phys_wall_load_face(store, &air, 62, 1, 20, 3, 300000.0f, &l));
}

// The wall is asked about directly, so every side of it is a candidate for the inside. The -x side
// wins with 300 kPa against 200 kPa, which puts the outside at x = 6.
TEST_F(PhysWalls, WorstLoadOnAWallCell)
{
    air_row(2, 2);
    put(5, 2, 2, w(clay));
    gas(4, 2, 2, neon, 48); // 3 atm against the -x face
    gas(6, 2, 2, neon, 32); // 2 atm on the other side
    phys_wall_load_t l;
    ASSERT_TRUE(physics_wall_load(store, &air, 5, 2, 2, &l));
    EXPECT_EQ(l.outside_x, 6);
    EXPECT_NEAR(l.inside_pressure, 300000.0f, 1.0f);
    EXPECT_FALSE(physics_wall_load(store, &air, 4, 2, 2, &l)); // gas cells are no walls
}

TEST_F(PhysWalls, CracksGrowWithLoadAndBurstAtOneHundred)
{
    air_row(3, 3);
    put(5, 3, 3, w(clay)); // holds 100 kPa
    gas(4, 3, 3, neon, 64);
    phys_gas_cell_t view;
    phys_gas_cell_read(store, &air, 4, 3, 3, &view);
    air.burst_time = 2.0f;
    // Leaking is switched off, so the wall step changes nothing but the crack.
    air.wall_leak = 0.0f;
    change_log_t changes;
    bool awake = false;
    // Load 1.5: (250 kPa - 100 kPa) / 100 kPa.
    phys_wall_gas_step(store, &air, 4, 3, 3, &view, 250000.0f, 300.0f, 0.05f, nullptr, _on_change, &changes, &awake);
    // The 1.25 is 100 × 0.05 s / 2 s burst time × (1.5 − 1), the part of the load above the
    // rating. The flaw of the wall cell then scales it.
    EXPECT_NEAR(crack(5, 3, 3), 1.25f * physics_wall_flaw(5, 3, 3), 1e-4f);
    // A wall that is still cracking must keep its gas cell awake, or the growth would stop after
    // one step.
    EXPECT_TRUE(awake);
    EXPECT_EQ(changes.kinds, (uint32_t)PHYS_CHANGE_STATUS);
    EXPECT_EQ(bursts.calls, 0);
    // Below the rating nothing happens to an uncracked wall.
    air_row(3, 5);
    put(5, 3, 5, w(clay));
    phys_gas_cell_read(store, &air, 4, 3, 5, &view);
    awake = false;
    // 90 kPa is less than even the 100 kPa outside, so nothing pushes outward. The null callback
    // shows that change reports are optional.
    phys_wall_gas_step(store, &air, 4, 3, 5, &view, 90000.0f, 300.0f, 0.05f, nullptr, nullptr, nullptr, &awake);
    EXPECT_EQ(crack(5, 3, 5), 0.0f);
    EXPECT_FALSE(awake);
    // An almost broken wall caps at 100 and bursts once.
    ASSERT_TRUE(chunk_store_status_set(store, 5, 3, 3, status_entry_t{content.ids.cracked, clay, 99.5f}));
    phys_gas_cell_read(store, &air, 4, 3, 3, &view);
    phys_wall_gas_step(store, &air, 4, 3, 3, &view, 250000.0f, 300.0f, 1.0f, nullptr, nullptr, nullptr, &awake);
    EXPECT_EQ(crack(5, 3, 3), 100.0f);
    ASSERT_EQ(bursts.calls, 1);
    EXPECT_EQ(bursts.wall[0], 5);
    EXPECT_EQ(bursts.gas[0], 4);
    // The reported value is the pressure difference, 250000 − 100000, not the inside pressure.
    EXPECT_FLOAT_EQ(bursts.value, 150000.0f);
    // Without a burst time cracks stay as they are.
    air.burst_time = 0.0f;
    ASSERT_TRUE(chunk_store_status_set(store, 5, 3, 3, status_entry_t{content.ids.cracked, clay, 10.0f}));
    phys_wall_gas_step(store, &air, 4, 3, 3, &view, 250000.0f, 300.0f, 1.0f, nullptr, nullptr, nullptr, &awake);
    EXPECT_EQ(crack(5, 3, 3), 10.0f);
}

TEST_F(PhysWalls, CrackedSingleWallsLeakUnlessSealed)
{
    // With no burst time the crack stays at 50 through the step, so the leak works with a fixed
    // crack.
    air.burst_time = 0.0f;
    air.wall_leak = 1.0f;
    struct {
        const char *name;
        int32_t z;
        bool sealed;
    } cases[] = {{"open beyond", 7, false}, {"sealed by an unrated block", 9, true}};
    for (const auto &c : cases) {
        air_row(4, c.z);
        put(5, 4, c.z, w(clay));
        if (c.sealed)
            put(6, 4, c.z, w(glass));
        ASSERT_TRUE(chunk_store_status_set(store, 5, 4, c.z, status_entry_t{content.ids.cracked, clay, 50.0f}));
        // 640 units are far more than one step can leak, so the supply never limits the result.
        gas(4, 4, c.z, neon, 640);
        phys_gas_cell_t view;
        phys_gas_cell_read(store, &air, 4, 4, c.z, &view);
        phys_gas_heat_t acc{};
        // The accumulator starts zeroed, so its ambient temperature has to be filled in before the
        // step. The same value is passed as the gas temperature, which puts the gas at ambient.
        physics_ambient(&air, 4, 4, c.z, &acc.ambient_temperature, nullptr);
        bool awake = false;
        bool leaked = phys_wall_gas_step(store, &air, 4, 4, c.z, &view, 1000000.0f, acc.ambient_temperature, 1.0f,
                                         &acc, nullptr, nullptr, &awake);
        EXPECT_EQ(leaked, !c.sealed) << c.name;
        uint32_t out = units(6, 4, c.z);
        if (c.sealed) {
            EXPECT_EQ(out, 0u) << c.name;
            EXPECT_EQ(units(4, 4, c.z), 640u) << c.name;
        } else {
            // A packet is 16 units, so the bounds allow four or five of them. The 4.5 fits half
            // cracked × a leak rate of 1 × 9 atm of difference over one second.
            EXPECT_GE(out, 64u) << c.name; // about 4.5 packets
            EXPECT_LE(out, 80u) << c.name;
            EXPECT_EQ(units(4, 4, c.z) + out, 640u) << c.name;
            // The step has to update the view along with the store, because a caller goes on
            // working with the view afterwards.
            EXPECT_EQ(view.total, units(4, 4, c.z)) << c.name;
            EXPECT_TRUE(awake) << c.name;
        }
    }
}

// A leak goes on while one more packet narrows the pressure gap across the
// wall: an outside cell at the medium's 1 atm does not stop it, and no
// packet goes that the outside, left above the inside, would hand back.
TEST_F(PhysWalls, LeakGoesOnWhileAPacketNarrowsThePressureGap)
{
    air.burst_time = 0.0f;
    // So high a rate never limits the leak within the one-second step. What stops it is the
    // pressure rule alone.
    air.wall_leak = 100.0f;
    vacuum.burst_time = 0.0f;
    vacuum.wall_leak = 100.0f;
    // Traced by units: 59 and 0 go to 43 and 16, then to 27 and 32, where a third packet would
    // widen the gap. 64 and 16 stop at 48 and 32, since another packet would only swap the two
    // sides.
    struct {
        const char *name;
        bool medium;
        uint16_t inside, outside;      // units before
        uint32_t inside_after, outside_after;
    } cases[] = {{"medium, outside empty", true, 59, 0, 27, 32},
                 {"medium, outside holding 1 atm", true, 59, 16, 43, 32},
                 {"no medium, 4 atm against 1", false, 64, 16, 48, 32},
                 {"no medium, one packet apart", false, 48, 32, 48, 32}};
    int32_t z = 30;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const physics_params_t *p = c.medium ? &air : &vacuum;
        air_row(4, z);
        put(5, 4, z, w(clay));
        ASSERT_TRUE(chunk_store_status_set(store, 5, 4, z, status_entry_t{content.ids.cracked, clay, 50.0f}));
        gas(4, 4, z, neon, c.inside);
        // For 0 the call is skipped, which tests an outside cell that has no gas entry at all.
        if (c.outside) gas(6, 4, z, neon, c.outside);
        phys_gas_cell_t view;
        phys_gas_cell_read(store, p, 4, 4, z, &view);
        phys_gas_heat_t acc{};
        physics_ambient(p, 4, 4, z, &acc.ambient_temperature, nullptr);
        bool awake = false;
        // Here the pressure is read from the store, so it matches the units just placed. The
        // stopping point depends on that.
        phys_wall_gas_step(store, p, 4, 4, z, &view, physics_cell_pressure(store, p, 4, 4, z),
                           acc.ambient_temperature, 1.0f, &acc, nullptr, nullptr, &awake);
        EXPECT_EQ(units(4, 4, z), c.inside_after);
        EXPECT_EQ(units(6, 4, z), c.outside_after);
        // The wall is still cracked, but with nothing left to leak and no crack growth the cell
        // may go to sleep.
        EXPECT_FALSE(awake) << "the leak has closed";
        z += 2;
    }
}

// A gas step that first spreads into an open neighbour and then leaks
// through a cracked wall must not get back what it already gave away.
TEST_F(PhysWalls, AStepThatSpreadsAndLeaksKeepsItsGas)
{
    air.burst_time = 0.0f;
    air.wall_leak = 1.0f;
    air_row(4, 20);
    put(5, 4, 20, w(clay));
    ASSERT_TRUE(chunk_store_status_set(store, 5, 4, 20, status_entry_t{content.ids.cracked, clay, 50.0f}));
    gas(4, 4, 20, neon, 640);
    // Sums the whole row and not just the neighbours, so gas that travels further along x is still
    // counted.
    auto row_units = [&] {
        uint32_t sum = 0;
        for (int32_t x = 0; x < 64; x++)
            sum += units(x, 4, 20);
        return sum;
    };
    ASSERT_EQ(row_units(), 640u);
    // The full cell step is used here because it spreads and leaks in one go. The wall step alone
    // would not show a total left stale by the spreading.
    phys_gas_cell_step(store, &air, 4, 4, 20, 1.0f, nullptr, nullptr);
    // Both this and the next check must hold, or the unchanged sum would prove nothing about doing
    // both in one step.
    EXPECT_GT(units(6, 4, 20), 0u);  // it leaked
    EXPECT_GT(units(3, 4, 20), 0u);  // and it spread the other way
    EXPECT_EQ(row_units(), 640u);
}

// A gas step packed far above its walls' rating cracks every wall around it,
// whichever side it can also push gas out of.
TEST_F(PhysWalls, AnOverpressuredGasStepCracksEveryWallAroundIt)
{
    air.burst_time = 2.0f;
    air.wall_leak = 0.0f;
    for (uint32_t open = 0; open < 6; open++) {
        SCOPED_TRACE(open);
        // The centres lie eight apart, from x = 8 to 48. Each test block reaches three cells to
        // either side, so the blocks never touch: the first covers 5 to 11, the second 13 to 19.
        const int32_t c[3] = {8 + 8 * (int32_t)open, 8, 8};
        for (int32_t dy = -3; dy <= 3; dy++)
            for (int32_t dz = -3; dz <= 3; dz++)
                for (int32_t dx = -3; dx <= 3; dx++)
                    put(c[0] + dx, c[1] + dy, c[2] + dz, w(content.ids.air, PHYS_PHASE_GAS));
        // Walls go in after the air has been filled in, on five of the six faces. Each round
        // leaves a different face open, so the order in which faces are visited cannot hide a
        // missed wall.
        for (uint32_t f = 0; f < 6; f++)
            if (f != open)
                put(c[0] + PHYS_NEIGHBOURS[f][0], c[1] + PHYS_NEIGHBOURS[f][1], c[2] + PHYS_NEIGHBOURS[f][2],
                    w(clay));
        // 4096 units are 256 atm, while the clay holds 1 atm, so the cell stays overpressured even
        // after pushing gas out of the open face.
        gas(c[0], c[1], c[2], neon, 4096);
        phys_gas_cell_step(store, &air, c[0], c[1], c[2], 1.0f, nullptr, nullptr);
        for (uint32_t f = 0; f < 6; f++) {
            const int32_t n[3] = {c[0] + PHYS_NEIGHBOURS[f][0], c[1] + PHYS_NEIGHBOURS[f][1],
                                  c[2] + PHYS_NEIGHBOURS[f][2]};
            if (f == open) {
                EXPECT_GT(units(n[0], n[1], n[2]), 0u) << "open face " << f;
                EXPECT_EQ(crack(n[0], n[1], n[2]), 0.0f) << "open face " << f;
            } else {
                EXPECT_GT(crack(n[0], n[1], n[2]), 0.0f) << "wall face " << f;
            }
        }
    }
}

TEST_F(PhysWalls, ChangedWallWakesOverpressuredGasBehindIt)
{
    air_row(5, 11);
    for (int32_t x = 11; x <= 12; x++)
        put(x, 5, 11, w(granite));
    // From the changed cell at x = 10 the search passes the two granite walls at 11 and 12 and
    // meets this gas at 3 atm.
    gas(13, 5, 11, neon, 48);
    gas(9, 5, 11, neon, 16); // at its capacity: left asleep
    physics_wall_changed(store, &air, 10, 5, 11);
    chunk_dynamics_t e{};
    ASSERT_TRUE(chunk_store_dynamics_get(store, 13, 5, 11, &e));
    EXPECT_TRUE(e.tiers & CHUNK_TIER_MOTION);
    // No dynamics entry means that the cell sleeps. Waking gas at its capacity would be wasted
    // work, as it presses on nothing.
    EXPECT_FALSE(chunk_store_dynamics_get(store, 9, 5, 11, &e));
    // Behind more than eight walls nothing is reached.
    air_row(5, 13);
    for (int32_t x = 21; x <= 29; x++)
        put(x, 5, 13, w(granite));
    gas(30, 5, 13, neon, 48);
    physics_wall_changed(store, &air, 20, 5, 13);
    EXPECT_FALSE(chunk_store_dynamics_get(store, 30, 5, 13, &e));
    // Shows that this gas would have been worth waking, so the distance alone kept it asleep.
    EXPECT_TRUE(phys_wall_overpressured(store, &air, 30, 5, 13));
}

// The gas behind the walls may lie in the next chunk while the changed
// cell's own chunk holds none: it is woken all the same, in either direction.
TEST_F(PhysWalls, ChangedWallWakesOverpressuredGasInTheNextChunk)
{
    // The second chunk covers x = 64 to 127, so the border lies between 63 and 64.
    ASSERT_NE(chunk_store_put(store, chunk_create(1, 0, 0)), nullptr);
    const struct {
        int32_t start, step, walls;
    } cases[] = {
        {63, 1, 0}, // the gas is the next cell, over the border
        {60, 1, 3},
        {56, 1, 7}, // the farthest cell a ray reaches
        {64, -1, 2},
        {71, -1, 7},
    };
    int32_t z = 20;
    for (const auto &c : cases) {
        z++;
        for (int32_t x = 0; x < 128; x++)
            put(x, 5, z, w(content.ids.air, PHYS_PHASE_GAS));
        for (int32_t i = 1; i <= c.walls; i++)
            put(c.start + c.step * i, 5, z, w(granite));
        // The gas sits one step past the last wall: from 56 with seven walls that is 56 + 8 = 64,
        // and from 71 going down it is 71 − 8 = 63.
        const int32_t behind = c.start + c.step * (c.walls + 1);
        // Guards the table itself: a case whose gas lies in the starting chunk would not test the
        // border at all.
        ASSERT_NE(chunk_coord_of(behind), chunk_coord_of(c.start));
        gas(behind, 5, z, neon, 48);
        physics_wall_changed(store, &air, c.start, 5, z);
        chunk_dynamics_t e{};
        ASSERT_TRUE(chunk_store_dynamics_get(store, behind, 5, z, &e)) << "from " << c.start << " step " << c.step;
        EXPECT_TRUE(e.tiers & CHUNK_TIER_MOTION);
    }
}

TEST_F(PhysWalls, ExpansionWorkOfOneCell)
{
    vacuum.pressure = PHYS_PRESSURE_STANDARD;
    gas(2, 2, 2, neon, 80);
    float p = 0.0f;
    // The figure agrees with adiabatic expansion of one cubic metre from 5 atm to 1 atm at a heat
    // ratio of 1.4: 506625 / 0.4 × (1 − 5^(−0.2857)) is about 4.67e5.
    float work = _blast_cell_work(store, &vacuum, 2, 2, 2, PHYS_PRESSURE_STANDARD, &p);
    EXPECT_NEAR(p, 5 * PHYS_PRESSURE_STANDARD, 1.0f);
    EXPECT_NEAR(work, 4.67e5f, 0.005f * 4.67e5f);
    // At or below its capacity: no work, and a walk from it measures nothing.
    gas(4, 2, 2, neon, 16);
    EXPECT_EQ(_blast_cell_work(store, &vacuum, 4, 2, 2, PHYS_PRESSURE_STANDARD, nullptr), 0.0f);
    EXPECT_EQ(physics_blast_energy(store, &vacuum, 4, 2, 2, PHYS_PRESSURE_STANDARD, 4096), 0.0f);
    EXPECT_EQ(physics_blast_draw(store, &vacuum, 4, 2, 2, PHYS_PRESSURE_STANDARD, 1e6f, 4096, nullptr, nullptr),
              0.0f);
}

TEST_F(PhysWalls, BlastWalkStaysWithinItsLimits)
{
    float one = 0.0f;
    gas(0, 40, 0, neon, 80);
    // The work of one lone cell is the unit for the checks below, so they count visited cells
    // without relying on the work formula. The cell at y = 40 is not connected to the cube, which
    // ends at y = 32.
    one = _blast_cell_work(store, &vacuum, 0, 40, 0, PHYS_PRESSURE_STANDARD, nullptr);
    ASSERT_GT(one, 0.0f);
    // A cube of 33^3 cells around (16, 16, 16), of which the walk takes 4096 at most.
    for (int32_t y = 0; y < 33; y++)
        for (int32_t z = 0; z < 33; z++)
            for (int32_t x = 0; x < 33; x++)
                gas(x, y, z, neon, 80);
    // The cube holds 35937 equal cells, so the energy divided by the work of one cell tells how
    // many were visited. Asking for 100000 still gives 4096, as the walk has its own ceiling.
    struct {
        const char *name;
        uint32_t limit;
        float cells;
    } cases[] = {{"the full walk", 4096, 4096}, {"a smaller limit", 100, 100}, {"a larger limit", 100000, 4096},
                 {"the origin alone", 1, 1}};
    for (const auto &c : cases)
        EXPECT_NEAR(physics_blast_energy(store, &vacuum, 16, 16, 16, PHYS_PRESSURE_STANDARD, c.limit), c.cells * one,
                    1e-3f * c.cells * one)
            << c.name;
    // A line of 50 cells from its end: 32 beyond the origin count.
    for (int32_t x = 0; x < 50; x++)
        gas(x, 50, 5, neon, 80);
    // The origin plus 32 cells gives 33 of the 50. The limit of 4096 cells is far away, so it is
    // the distance that ends this walk.
    EXPECT_NEAR(physics_blast_energy(store, &vacuum, 0, 50, 5, PHYS_PRESSURE_STANDARD, 4096), 33 * one, 1e-3f * 33 * one);
}

TEST_F(PhysWalls, BlastDrawTakesItsShareAsHeat)
{
    for (int32_t x = 0; x < 10; x++)
        gas(x, 30, 30, neon, 80);
    float total = physics_blast_energy(store, &vacuum, 0, 30, 30, PHYS_PRESSURE_STANDARD, 4096);
    ASSERT_GT(total, 0.0f);
    change_log_t changes;
    float drawn =
        physics_blast_draw(store, &vacuum, 0, 30, 30, PHYS_PRESSURE_STANDARD, total / 2, 4096, _on_change, &changes);
    EXPECT_NEAR(drawn, total / 2, 1e-3f * total);
    // One report per cell that lost heat.
    EXPECT_EQ(changes.calls, 10);
    // The heat left the cells: each is colder by its share over its capacity.
    float c = physics_cell_heat_capacity(store, &vacuum, 3, 30, 30);
    // The heat taken shows up as a negative temperature delta: the share of one cell divided by
    // its heat capacity.
    EXPECT_NEAR(phys_cell_delta(store, 3, 30, 30), -total / 20 / c, 1e-3f * total / 20 / c);
    EXPECT_EQ(physics_blast_draw(store, &vacuum, 0, 30, 30, PHYS_PRESSURE_STANDARD, 0.0f, 4096, nullptr, nullptr), 0.0f);
}

TEST_F(PhysWalls, Overpressure)
{
    const float P0 = PHYS_PRESSURE_STANDARD;
    EXPECT_NEAR(physics_blast_overpressure(4184000.0f, 10.0f, P0) / P0, 0.0985f, 0.0005f);
    // A tighter check than the ratio above, which would let the result drift by about 50 Pa either
    // way.
    EXPECT_NEAR(physics_blast_overpressure(4184000.0f, 10.0f, P0), 9985.0f, 15.0f);
    // Distances this small are held at a common minimum, so the overpressure does not grow without
    // bound near the centre.
    EXPECT_EQ(physics_blast_overpressure(4184000.0f, 0.01f, P0), physics_blast_overpressure(4184000.0f, 0.05f, P0));
    EXPECT_GT(physics_blast_overpressure(4184000.0f, 5.0f, P0), physics_blast_overpressure(4184000.0f, 10.0f, P0));
    EXPECT_EQ(physics_blast_overpressure(0.0f, 10.0f, P0), 0.0f);
    // Without an ambient pressure there is nothing to scale the blast by, and the result is 0 and
    // not an infinity.
    EXPECT_EQ(physics_blast_overpressure(4184000.0f, 10.0f, 0.0f), 0.0f);
}

} // namespace
