/*
 * Checks how placed blocks join into rotating networks and what speed, torque and state those
 * networks settle at. The usual path is to place cells, set source, load or machine values, call
 * kinetics_solve, then read back a block's reading; a block placed but not yet solved reads as
 * idle with no members. The block definitions are built once and shared by the whole suite, while
 * the store is created afresh for each test. Further tests call the link and side port rules
 * directly on block ids and orientations, or cover refused input, the walk callbacks, the save
 * round trip and null stores.
 */
#include "physics/machines/kinetics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/orient.h"
#include "tests/support/block_set_fixture.h"
#include "tests/support/log_env.h"

namespace {

// Initialising this global registers the environment before main runs, as gtest needs it before
// RUN_ALL_TESTS. Gtest takes ownership, so the pointer must not be deleted here.
testing::Environment *const g_environment = testing::AddGlobalTestEnvironment(new log_env_t);

// The first orientation whose turned Y (the shaft) is `up` and, when given,
// whose turned Z (the side port) is `front`.
uint8_t _orientation(int8_t ux, int8_t uy, int8_t uz, const int8_t *front = nullptr)
{
    // The scan returns the lowest matching id. Without a front, the roll about the shaft is
    // whatever that first match has, so tests that depend on the side port must pass one.
    for (uint8_t id = 0; id < 24; id++) {
        int8_t x[3], y[3], z[3];
        orient_basis(id, x, y, z);
        if (y[0] == ux && y[1] == uy && y[2] == uz &&
            (!front || (z[0] == front[0] && z[1] == front[1] && z[2] == front[2])))
            return id;
    }
    // This failure is not fatal: the test is marked failed but goes on with orientation 0, so
    // later mismatches in the same test may be only a consequence.
    ADD_FAILURE() << "no orientation";
    return 0;
}

const uint8_t UP_Y = 0; // orientation 0 keeps the shaft on +Y

// Fixture holding the suite-wide block set and the per-test store. Tests name blocks by string,
// and id() looks the name up in the block set, so SetUpTestSuite must have run first.
class Kinetics : public testing::Test {
protected:
    static block_set_t *blocks;
    kinetics_store_t *store = nullptr;

    static void SetUpTestSuite()
    {
        blocks = new block_set_t();
        // A strength without a torsion sets no torque limit, so this shaft can carry any load in
        // these tests despite its 1000.
        blocks->add("shaft", "{\"kinetic\": {}, \"properties\": {\"strength\": 1000}}");
        blocks->add("source", "{\"kinetic\": {\"source\": true}}");
        // Carries a load of its own, so it slows down without any kinetics_load_set call.
        blocks->add("motor_heavy", "{\"kinetic\": {\"source\": true, \"load\": 40}}");
        blocks->add("small10", "{\"kinetic\": {\"gear\": {\"size\": \"small\", \"teeth\": 10}}}");
        blocks->add("small20", "{\"kinetic\": {\"gear\": {\"size\": \"small\", \"teeth\": 20}}}");
        blocks->add("large30", "{\"kinetic\": {\"gear\": {\"size\": \"large\", \"teeth\": 30}}}");
        blocks->add("large40", "{\"kinetic\": {\"gear\": {\"size\": \"large\", \"teeth\": 40}}}");
        blocks->add("source_small10", "{\"kinetic\": {\"source\": true, \"gear\": {\"size\": \"small\", \"teeth\": 10}}}");
        blocks->add("box", "{\"kinetic\": {\"side\": true}}");
        blocks->add("box_through", "{\"kinetic\": {\"side\": \"through\"}}");
        blocks->add("stub", "{\"kinetic\": {\"axle\": \"front\"}}");
        // The one block here with a torque limit: torsion 2 times strength 10 gives 20.
        blocks->add("weak", "{\"kinetic\": {\"torsion\": 2}, \"properties\": {\"strength\": 10}}");
        // Has no kinetic section, so it serves as the block that must neither link nor have a side
        // port.
        blocks->add("stone", "{}");
        blocks->start();
    }
    static void TearDownTestSuite()
    {
        delete blocks;
        blocks = nullptr;
    }

    void SetUp() override
    {
        // If creation fails, the fatal assertion skips the test body; the teardown then passes
        // null to the destroy call, which accepts it.
        store = kinetics_store_create();
        ASSERT_NE(store, nullptr);
    }
    void TearDown() override { kinetics_store_destroy(store); }

    static uint16_t id(const char *name) { return blocks->id(name); }
    // Packs the cell value with the block id in the low bits and the orientation from bit 24 up.
    // The ASSERT needs a void function and leaves only this helper, so a test continues after a
    // failed placement.
    void put(int32_t x, int32_t y, int32_t z, const char *name, uint8_t orientation = UP_Y)
    {
        ASSERT_TRUE(kinetics_cell_update(store, x, y, z, (uint64_t)id(name) | ((uint64_t)orientation << 24)))
            << name;
    }
    // Uses EXPECT because a fatal assertion cannot appear in a function that returns a value. The
    // reading is still returned after a failure.
    kinetics_reading_t read(int32_t x, int32_t y, int32_t z)
    {
        kinetics_reading_t r;
        EXPECT_TRUE(kinetics_read(store, x, y, z, &r));
        return r;
    }
};

block_set_t *Kinetics::blocks = nullptr;

struct source_case_t {
    float load;
    uint32_t state;
    float speed;
    float torque;
};

TEST_F(Kinetics, LoneSourceRunsSlowsAndStallsUnderLoad)
{
    // A source's torque falls in a line from its full value at rest to zero at its free speed.
    // With 60 and 100, a load of 40 balances where 100 x (1 - s / 60) = 40, so s = 36. A load of
    // 100 is the exact stall boundary, and beyond it the torque stays capped at 100.
    const source_case_t cases[] = {
        {0.0f, KINETICS_RUNNING, 60.0f, 0.0f},
        {40.0f, KINETICS_RUNNING, 36.0f, 40.0f},
        {100.0f, KINETICS_STALLED, 0.0f, 100.0f},
        {250.0f, KINETICS_STALLED, 0.0f, 100.0f},
    };
    put(0, 0, 0, "source");
    ASSERT_TRUE(kinetics_source_set(store, 0, 0, 0, 60.0f, 100.0f));
    for (const source_case_t &c : cases) {
        ASSERT_TRUE(kinetics_load_set(store, 0, 0, 0, c.load));
        // The load changes on the same store from row to row, so the network must be solved again
        // before each reading.
        kinetics_solve(store);
        kinetics_reading_t r = read(0, 0, 0);
        EXPECT_EQ(r.state, c.state) << "load " << c.load;
        EXPECT_FLOAT_EQ(r.speed, c.speed) << "load " << c.load;
        EXPECT_FLOAT_EQ(r.torque, c.torque) << "load " << c.load;
        EXPECT_FLOAT_EQ(r.load, c.load);
        // Inverts the torque line: at speed 36 it gives 24 x 100 / 60 = 40, and at a stall the
        // full 100.
        EXPECT_FLOAT_EQ(r.own_torque, (60.0f - c.speed) * 100.0f / 60.0f) << "the source's curve at its speed";
        EXPECT_EQ(r.members, 1u);
    }
    // The block's own load counts with the extra load.
    put(5, 0, 0, "motor_heavy");
    // Five cells away from the first source, so this is a separate network. The block's own load
    // of 40 gives the same 36 as the extra load of 40 did above.
    ASSERT_TRUE(kinetics_source_set(store, 5, 0, 0, 60.0f, 100.0f));
    kinetics_solve(store);
    EXPECT_FLOAT_EQ(read(5, 0, 0).speed, 36.0f);
}

TEST_F(Kinetics, ASourceDrivesItsShaftAndGearsAtTheirRatios)
{
    // Source and shaft on one y axis, a 10-tooth gear on top, a 20-tooth gear
    // beside it on a parallel shaft.
    put(0, 0, 0, "source");
    put(0, 1, 0, "shaft");
    put(0, 2, 0, "small10");
    put(1, 2, 0, "small20");
    ASSERT_TRUE(kinetics_source_set(store, 0, 0, 0, 60.0f, 100.0f));
    ASSERT_TRUE(kinetics_solve(store));
    EXPECT_FLOAT_EQ(read(0, 1, 0).speed, 60.0f);
    EXPECT_FLOAT_EQ(read(0, 2, 0).speed, 60.0f);
    EXPECT_FLOAT_EQ(read(1, 2, 0).speed, -30.0f) << "a 10-tooth gear turns a 20-tooth one at -0.5";
    // Asking the last gear proves that one network spans source, shaft and both gears, whichever
    // member is read.
    EXPECT_EQ(read(1, 2, 0).members, 4u);
    EXPECT_EQ(kinetics_state_name(read(1, 2, 0).state), std::string("running"));
}

// One pair of blocks to test for a link; offset is the step from block a to block b.
struct link_case_t {
    const char *what;
    const char *a;
    uint8_t orientation_a;
    const char *b;
    uint8_t orientation_b;
    int8_t offset[3];
    bool links;
};

TEST_F(Kinetics, LinkRules)
{
    // X and Z lay the shaft along those axes. The roll is left open, which is fine for the plain
    // shafts and gears they are used on.
    const uint8_t X = _orientation(1, 0, 0), Z = _orientation(0, 0, 1);
    const int8_t front_x[3] = {1, 0, 0};
    const uint8_t BOX_Y_FRONT_X = _orientation(0, 1, 0, front_x);
    // Rows come in near pairs that differ in one condition. For example, two small gears mesh face
    // to face but not diagonally, while a small and a large one do the reverse. A bevel needs two
    // large gears and an offset along both shaft axes: {1, 1, 0} fits a y and an x shaft, {0, 1,
    // 1} has no x part.
    const link_case_t cases[] = {
        {"shafts end to end", "shaft", UP_Y, "shaft", UP_Y, {0, 1, 0}, true},
        {"shafts side by side", "shaft", UP_Y, "shaft", UP_Y, {1, 0, 0}, false},
        {"crossed shafts touching", "shaft", UP_Y, "shaft", X, {0, 1, 0}, false},
        {"a stub's back end is bare", "stub", UP_Y, "shaft", UP_Y, {0, -1, 0}, false},
        {"a stub's front end", "stub", UP_Y, "shaft", UP_Y, {0, 1, 0}, true},
        {"small gears face to face", "small10", UP_Y, "small20", UP_Y, {1, 0, 0}, true},
        {"small gears diagonally", "small10", UP_Y, "small20", UP_Y, {1, 0, 1}, false},
        {"small and large face to face", "small10", UP_Y, "large30", UP_Y, {1, 0, 0}, false},
        {"small and large diagonally", "small10", UP_Y, "large30", UP_Y, {1, 0, 1}, true},
        {"two large gears on parallel shafts", "large30", UP_Y, "large40", UP_Y, {1, 0, 1}, false},
        {"gear and plain shaft", "small10", UP_Y, "shaft", UP_Y, {1, 0, 0}, false},
        {"bevel: large gears, crossed shafts, diagonal on both axes", "large30", UP_Y, "large40", X, {1, 1, 0}, true},
        {"bevel offset off the second shaft's axis", "large30", UP_Y, "large40", X, {0, 1, 1}, false},
        {"bevel needs large gears", "small10", UP_Y, "small20", X, {1, 1, 0}, false},
        {"crossed large gears face to face", "large30", UP_Y, "large40", Z, {1, 0, 0}, false},
        {"side port into an x shaft", "box", BOX_Y_FRONT_X, "shaft", X, {1, 0, 0}, true},
        {"no port on the box's back side", "box", BOX_Y_FRONT_X, "shaft", X, {-1, 0, 0}, false},
        {"a through port on both sides", "box_through", BOX_Y_FRONT_X, "shaft", X, {-1, 0, 0}, true},
        {"a plain block", "shaft", UP_Y, "stone", UP_Y, {0, 1, 0}, false},
    };
    for (const link_case_t &c : cases) {
        EXPECT_EQ(kinetics_link(id(c.a), c.orientation_a, id(c.b), c.orientation_b, c.offset), c.links) << c.what;
        // A link must look the same from both ends, so each row runs again with the blocks swapped
        // and the offset negated. The casts are needed because negation promotes to int, which
        // braces will not narrow.
        const int8_t back[3] = {(int8_t)-c.offset[0], (int8_t)-c.offset[1], (int8_t)-c.offset[2]};
        EXPECT_EQ(kinetics_link(id(c.b), c.orientation_b, id(c.a), c.orientation_a, back), c.links)
            << c.what << " (seen from the other block)";
    }
}

TEST_F(Kinetics, BevelAndSidePortRatiosTurnTheSecondShaft)
{
    // A large 30 on a y shaft drives a large 40 on an x shaft diagonally
    // (+x, +y): ratio o[y] x o[x] x 30 / 40 = 0.75.
    const uint8_t X = _orientation(1, 0, 0);
    put(0, 0, 0, "source");
    put(0, 1, 0, "large30");
    put(1, 2, 0, "large40", X);
    ASSERT_TRUE(kinetics_source_set(store, 0, 0, 0, 40.0f, 10.0f));
    kinetics_solve(store);
    // The source runs unloaded at 40, and 40 x 0.75 = 30.
    EXPECT_FLOAT_EQ(read(1, 2, 0).speed, 30.0f);
    EXPECT_EQ(read(1, 2, 0).axis, 0);

    // Starts at 9, which is no axis, so the check for axis 0 cannot pass on an output that was
    // never written. The sign starts at 0 for the same reason.
    uint8_t axis = 9;
    int8_t sign = 0;
    const int8_t front_x[3] = {1, 0, 0};
    const uint8_t BOX = _orientation(0, 1, 0, front_x);
    ASSERT_TRUE(kinetics_side_port(id("box"), BOX, &axis, &sign));
    EXPECT_EQ(axis, 0);
    EXPECT_EQ(sign, -1) << "-(shaft sign +1 x port direction +1)";
    EXPECT_FALSE(kinetics_side_port(id("shaft"), UP_Y, &axis, &sign));
    EXPECT_FALSE(kinetics_side_port(id("stone"), UP_Y, &axis, &sign));

    // The box on the source's shaft drives an x shaft through its port at the side sign.
    put(10, 0, 0, "source");
    put(10, 1, 0, "box", BOX);
    put(11, 1, 0, "shaft", X);
    ASSERT_TRUE(kinetics_source_set(store, 10, 0, 0, 40.0f, 10.0f));
    kinetics_solve(store);
    // The port's sign of -1 applied to the unloaded source speed of 40.
    EXPECT_FLOAT_EQ(read(11, 1, 0).speed, -40.0f);
}

// The two gears of the upper pair, and whether they should lock the loop formed with the lower
// pair.
struct jam_case_t {
    const char *upper_a;
    const char *upper_b;
    bool jammed;
};

TEST_F(Kinetics, GearsThatMeshAndShareAShaftWithDisagreeingRatiosJam)
{
    // Lower pair 10:10 meshes at -1; the upper pair sits on the same two
    // shafts: 10:10 agrees, 10:20 makes the loop's product 2.
    const jam_case_t cases[] = {{"small10", "small10", false}, {"small10", "small20", true}};
    for (const jam_case_t &c : cases) {
        // Each case needs an empty world, so the store is replaced. The last one is left in the
        // member for TearDown to destroy.
        kinetics_store_destroy(store);
        store = kinetics_store_create();
        put(0, 0, 0, "source_small10");
        put(1, 0, 0, "small10");
        put(0, 1, 0, c.upper_a);
        put(1, 1, 0, c.upper_b);
        ASSERT_TRUE(kinetics_source_set(store, 0, 0, 0, 60.0f, 100.0f));
        kinetics_solve(store);
        // This gear is reached by two paths. Through the lower mesh and its shaft it should turn
        // at -1 times the source; through the upper mesh it should turn at -10 / 20 = -0.5 when it
        // has 20 teeth. No speed but zero satisfies both.
        kinetics_reading_t r = read(1, 1, 0);
        EXPECT_EQ(r.state, c.jammed ? (uint32_t)KINETICS_JAMMED : (uint32_t)KINETICS_RUNNING) << c.upper_b;
        if (c.jammed) {
            EXPECT_EQ(r.speed, 0.0f);
        }
    }
}

TEST_F(Kinetics, TorqueAboveTheWeakestMemberOverstresses)
{
    put(0, 0, 0, "source");
    put(0, 1, 0, "weak");  // limit 2 x 10 = 20
    put(0, 2, 0, "shaft"); // no torsion: no limit
    ASSERT_TRUE(kinetics_source_set(store, 0, 0, 0, 60.0f, 100.0f));
    struct case_t {
        float load;
        // A load of 10 stays under the limit of 20 and gives 60 x (1 - 10 / 100) = 54. A load of
        // 30 would leave the source turning, but exceeds the limit, so the network stops.
        uint32_t state;
        float speed;
    } cases[] = {{10.0f, KINETICS_RUNNING, 54.0f}, {30.0f, KINETICS_OVERSTRESSED, 0.0f},
                 {500.0f, KINETICS_OVERSTRESSED, 0.0f}};
    for (const case_t &c : cases) {
        ASSERT_TRUE(kinetics_load_set(store, 0, 2, 0, c.load));
        kinetics_solve(store);
        kinetics_reading_t r = read(0, 2, 0);
        EXPECT_EQ(r.state, c.state) << c.load;
        EXPECT_FLOAT_EQ(r.speed, c.speed) << c.load;
        // The weak point is reported in the running case too, not only after a failure, and names
        // the block at y 1 although the load sits at y 2.
        EXPECT_TRUE(r.has_weak_point);
        EXPECT_EQ(r.weak_y, 1);
    }
    EXPECT_FLOAT_EQ(read(0, 1, 0).strength, 20.0f);
    // Relies on the loop's last row: the load of 500 is capped at the source's 100, well over the
    // limit of 20.
    EXPECT_FLOAT_EQ(read(0, 1, 0).torque, 100.0f) << "an overstressed network keeps its torque";
}

TEST_F(Kinetics, SettersRefuseWrongBlocksAndNonFiniteValues)
{
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    put(0, 0, 0, "source");
    put(1, 0, 0, "shaft", _orientation(1, 0, 0));
    // One setter call and its expected result. Lambdas without captures convert to the plain
    // function pointer, which lets setters with different parameters share a table; a and b are
    // the values, and the load rows ignore b.
    struct case_t {
        const char *what;
        bool (*set)(kinetics_store_t *, int32_t x, float a, float b);
        int32_t x;
        float a, b;
        bool ok;
    } cases[] = {
        {"source on a source", [](kinetics_store_t *s, int32_t x, float a, float b) {
             return kinetics_source_set(s, x, 0, 0, a, b); }, 0, 10.0f, 5.0f, true},
        {"source with NaN speed", [](kinetics_store_t *s, int32_t x, float a, float b) {
             return kinetics_source_set(s, x, 0, 0, a, b); }, 0, nan, 5.0f, false},
        {"source with infinite torque", [](kinetics_store_t *s, int32_t x, float a, float b) {
             return kinetics_source_set(s, x, 0, 0, a, b); }, 0, 10.0f, inf, false},
        {"source on a plain shaft", [](kinetics_store_t *s, int32_t x, float a, float b) {
             return kinetics_source_set(s, x, 0, 0, a, b); }, 1, 10.0f, 5.0f, false},
        {"machine on a plain shaft", [](kinetics_store_t *s, int32_t x, float a, float b) {
             return kinetics_machine_set(s, x, 0, 0, a, b); }, 1, 1.0f, 1.0f, false},
        {"machine with NaN coefficient", [](kinetics_store_t *s, int32_t x, float a, float b) {
             return kinetics_machine_set(s, x, 0, 0, a, b); }, 0, 1.0f, nan, false},
        {"load on a plain shaft", [](kinetics_store_t *s, int32_t x, float a, float) {
             return kinetics_load_set(s, x, 0, 0, a); }, 1, 3.0f, 0.0f, true},
        {"infinite load", [](kinetics_store_t *s, int32_t x, float a, float) {
             return kinetics_load_set(s, x, 0, 0, a); }, 1, -inf, 0.0f, false},
        {"no member", [](kinetics_store_t *s, int32_t x, float a, float) {
             return kinetics_load_set(s, x, 0, 0, a); }, 7, 3.0f, 0.0f, false},
    };
    // Row order matters: the first row stores 10 and 5, and the later refused rows on that block
    // must leave them alone, as the readings below confirm without a solve.
    for (const case_t &c : cases)
        EXPECT_EQ(c.set(store, c.x, c.a, c.b), c.ok) << c.what;
    kinetics_reading_t r = read(0, 0, 0);
    EXPECT_FLOAT_EQ(r.source_speed, 10.0f) << "refused values changed nothing";
    EXPECT_FLOAT_EQ(r.source_torque, 5.0f);
    EXPECT_FLOAT_EQ(read(1, 0, 0).load, 3.0f);

    // Finite negative values are accepted and clamped to 0, unlike the infinite ones above, which
    // are refused even when negative.
    ASSERT_TRUE(kinetics_source_set(store, 0, 0, 0, 10.0f, -5.0f));
    EXPECT_FLOAT_EQ(read(0, 0, 0).source_torque, 0.0f) << "a negative torque is stored as 0";
    ASSERT_TRUE(kinetics_load_set(store, 1, 0, 0, -2.0f));
    EXPECT_FLOAT_EQ(read(1, 0, 0).load, 0.0f);
}

TEST_F(Kinetics, MachineCoefficientAloneStallsWithZeroTorqueAndIdleWithout)
{
    put(0, 0, 0, "source");
    kinetics_solve(store);
    EXPECT_EQ(read(0, 0, 0).state, (uint32_t)KINETICS_IDLE) << "nothing drives or brakes it";
    // A coefficient resists motion, so with no driving torque the network counts as stalled rather
    // than idle, even though nothing turns in either case.
    ASSERT_TRUE(kinetics_machine_set(store, 0, 0, 0, 0.0f, 5.0f));
    kinetics_solve(store);
    kinetics_reading_t r = read(0, 0, 0);
    EXPECT_EQ(r.state, (uint32_t)KINETICS_STALLED);
    EXPECT_EQ(r.torque, 0.0f);
    // A machine torque alone runs against its own coefficient: speed 20 / 5.
    ASSERT_TRUE(kinetics_machine_set(store, 0, 0, 0, 20.0f, 5.0f));
    kinetics_solve(store);
    EXPECT_FLOAT_EQ(read(0, 0, 0).speed, 4.0f);
    // At speed 4 the coefficient takes 5 x 4 = 20, which cancels the machine's 20 exactly.
    EXPECT_FLOAT_EQ(read(0, 0, 0).own_torque, 0.0f);
}

TEST_F(Kinetics, ReadingsWithoutANetwork)
{
    kinetics_reading_t r;
    // A marker value, so the zero checked below must have been written by the failed read.
    r.state = 77;
    EXPECT_FALSE(kinetics_read(store, 0, 0, 0, &r));
    EXPECT_EQ(r.state, 0u) << "a failed read zeroes the reading";
    put(0, 0, 0, "shaft");
    r = read(0, 0, 0);
    EXPECT_EQ(r.state, (uint32_t)KINETICS_IDLE) << "before the first solve there is no network";
    EXPECT_EQ(r.members, 0u);
    EXPECT_EQ(kinetics_state_name(99), std::string("none"));
    EXPECT_EQ(kinetics_state_name(KINETICS_OVERSTRESSED), std::string("overstressed"));
}

TEST_F(Kinetics, MemberAndPowerWalks)
{
    put(0, 0, 0, "source");
    put(0, 1, 0, "shaft");
    // Not adjacent to the driven pair, so it shows how the two walks treat a member that does not
    // turn.
    put(9, 0, 0, "shaft"); // alone: idle
    ASSERT_TRUE(kinetics_source_set(store, 0, 0, 0, 60.0f, 100.0f));
    ASSERT_TRUE(kinetics_load_set(store, 0, 1, 0, 40.0f));
    kinetics_solve(store);
    struct seen_t {
        int32_t x, y;
        float speed, strain;
    };
    std::vector<seen_t> seen;
    // The callback has no captures; the vector travels through the user pointer and must be cast
    // back to its own type.
    kinetics_member_each(
        store,
        [](void *user, int32_t x, int32_t y, int32_t, uint16_t, float speed, float strain) {
            ((std::vector<seen_t> *)user)->push_back({x, y, speed, strain});
        },
        &seen);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_FLOAT_EQ(seen[0].speed, 36.0f);
    EXPECT_FLOAT_EQ(seen[0].strain, 0.4f);
    // The cells map to 0 for the source, 9 for the lone shaft and 4096 for the shaft at y 1, so
    // the idle one comes between the two driven ones.
    EXPECT_EQ(seen[1].x, 9) << "cell order: x + 64 z + 4096 y";
    EXPECT_EQ(seen[1].speed, 0.0f);
    EXPECT_FLOAT_EQ(seen[2].speed, 36.0f);

    // Reuses seen_t with the power kept in its speed field and strain left at 0.
    std::vector<seen_t> power;
    kinetics_power_each(
        store,
        [](void *user, int32_t x, int32_t y, int32_t, float p) {
            ((std::vector<seen_t> *)user)->push_back({x, y, p, 0});
        },
        &power);
    // The idle shaft is left out of this walk. The two remaining values are both 40 x 36 = 1440,
    // as delivered and absorbed power must balance.
    ASSERT_EQ(power.size(), 2u);
    EXPECT_FLOAT_EQ(power[0].speed, (60.0f - 36.0f) * 100.0f / 60.0f * 36.0f) << "the source's delivered power";
    EXPECT_FLOAT_EQ(power[1].speed, 40.0f * 36.0f) << "the load's absorbed power";
}

TEST_F(Kinetics, SaveKeepsSourceAndLoadButNotMachineValues)
{
    put(0, 0, 0, "source");
    put(70, 0, 0, "shaft");
    ASSERT_TRUE(kinetics_source_set(store, 0, 0, 0, 60.0f, 100.0f));
    ASSERT_TRUE(kinetics_machine_set(store, 0, 0, 0, 3.0f, 2.0f));
    ASSERT_TRUE(kinetics_load_set(store, 70, 0, 0, 7.0f));
    EXPECT_TRUE(kinetics_dirty_take(store));
    std::vector<uint8_t> first(kinetics_serialized_bound(store));
    // The two members lie 70 cells apart on x, past the 64-cell row of the cell order. The sum is
    // 6 + 32 + 38 = 76, and the writer must end exactly there, so the bound is tight for this
    // store.
    EXPECT_EQ(first.size(), 6u + 2 * 16 + 2 * (7 + 12));
    net_buffer_t w = net_buffer_writer(first.data(), first.size());
    ASSERT_TRUE(kinetics_serialize(store, &w, 21));
    EXPECT_EQ(w.position, first.size());

    kinetics_store_t *copy = kinetics_store_create();
    net_buffer_t r = net_buffer_reader(first.data(), first.size());
    ASSERT_TRUE(kinetics_deserialize(copy, &r, 21));
    std::vector<uint8_t> second(kinetics_serialized_bound(copy));
    w = net_buffer_writer(second.data(), second.size());
    ASSERT_TRUE(kinetics_serialize(copy, &w, 21));
    // Saving the loaded copy must give identical bytes, which catches a field lost or reordered on
    // either side.
    EXPECT_EQ(second, first);
    // Loading restores the stored values; the running speed needs a solve.
    kinetics_solve(copy);
    kinetics_reading_t reading;
    ASSERT_TRUE(kinetics_read(copy, 0, 0, 0, &reading));
    EXPECT_FLOAT_EQ(reading.source_speed, 60.0f);
    // Had the machine's 3 and 2 been saved, they would brake at this speed, since 3 - 2 x 60 is
    // negative, and the result would fall below 60.
    EXPECT_FLOAT_EQ(reading.speed, 60.0f) << "no machine coefficient after the load";
    ASSERT_TRUE(kinetics_read(copy, 70, 0, 0, &reading));
    EXPECT_FLOAT_EQ(reading.load, 7.0f);
    kinetics_store_destroy(copy);
}

TEST_F(Kinetics, NullStoreAnswersNothing)
{
    kinetics_reading_t r;
    EXPECT_FALSE(kinetics_cell_update(nullptr, 0, 0, 0, id("shaft")));
    EXPECT_FALSE(kinetics_source_set(nullptr, 0, 0, 0, 1, 1));
    EXPECT_FALSE(kinetics_solve(nullptr));
    EXPECT_FALSE(kinetics_read(nullptr, 0, 0, 0, &r));
    EXPECT_FALSE(kinetics_dirty_take(nullptr));
    // An empty save still has a size: the same 6 that starts the sum in the save test.
    EXPECT_EQ(kinetics_serialized_bound(nullptr), 6u);
    int32_t *positions = nullptr;
    EXPECT_EQ(kinetics_chunk_positions(nullptr, &positions), 0u);
    // Passes by returning without a crash; TearDown relies on this when creation failed.
    kinetics_store_destroy(nullptr);
}

} // namespace
