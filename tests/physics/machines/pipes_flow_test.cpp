/*
 * Steps pipe networks through flow, heat and wall damage against an in-memory world, and checks
 * what moved. Each test places pipe blocks in a store, solves it into networks, puts matter into a
 * network or a cell, and then looks at layers, gas, credit, pressure or temperature. The fixture
 * passes the step functions a table of callbacks whose user pointer is its own world, so whatever
 * a step takes or puts shows at once in the test's cells. Networks count gas in sixteenths of a
 * unit and cells in whole units, so sums over both multiply the cells' gas by 16.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <tuple>
#include <vector>

#include "physics/machines/pipes.h"
#include "tests/support/block_set_fixture.h"
#include "tests/support/log_env.h"

namespace {

// Runs during static initialisation, so the environment is registered before main starts the
// tests. GoogleTest takes ownership and deletes it, which is why nothing here frees the pointer.
testing::Environment *const g_environment = testing::AddGlobalTestEnvironment(new log_env_t);

// Pascals. An empty network reads this pressure too, so a cell at its defaults causes no flow
// until a test shifts its base.
const float kAtm = 101325.0f;

// A small world of cells for the flow step: each cell has a pressure (a base
// plus a step per gas unit it holds), a temperature, layers of one liquid up
// to a room, and gas units; cells not in the map cannot be read.
struct fake_cell_t {
    // With per_unit at 0 the pressure stays at base however much moves, which pins the cell's side
    // of a transfer. A positive per_unit makes the cell push back as gas arrives: 10 units at 2000
    // add 20000 Pa.
    float base = kAtm;
    float per_unit = 0.0f;
    float temperature = 290.0f;
    uint16_t liquid = 0;
    uint32_t layers = 0;
    // Each put uses one and each take gives one back, so a unit just taken fits again even in a
    // cell that began with no room.
    uint32_t room = 1000; // layers and gas units it still takes
    // Read by layer_put alone; gas_put goes by room, and takes still work while this is set.
    bool refuse_puts = false;
    std::map<uint16_t, uint32_t> gas; // whole units
    float wall_capacity = 0.0f;
    // Sums the energy from heat_add without changing temperature, so a test can check the amount
    // by itself.
    float heat = 0.0f;
    float damage = 0.0f;

    uint32_t gas_units() const
    {
        uint32_t n = 0;
        for (auto &[g, u] : gas)
            n += u;
        return n;
    }
    float pressure() const { return base + per_unit * (float)gas_units(); }
};

struct key_t {
    int32_t x, y, z;
    // A strict order over all three coordinates, as std::map needs for its keys.
    bool operator<(const key_t &o) const { return std::tie(x, y, z) < std::tie(o.x, o.y, o.z); }
};

struct fake_world_t {
    std::map<key_t, fake_cell_t> cells;
    int bursts = 0;
    float burst_energy = 0.0f;
    // At 50, two loaded calls bring an undamaged cell to the cap of 100.
    float crack_step = 50.0f; // damage added per loaded call
    std::vector<uint8_t> faces_seen;

    // Creates a missing cell with default values, so naming a cell here is what makes it readable.
    // The reference stays valid while other cells are added, since std::map does not move its
    // nodes, but clear() ends it.
    fake_cell_t &at(int32_t x, int32_t y, int32_t z) { return cells[key_t{x, y, z}]; }
    fake_cell_t *find(int32_t x, int32_t y, int32_t z)
    {
        auto it = cells.find(key_t{x, y, z});
        return it == cells.end() ? nullptr : &it->second;
    }

    // The lambdas capture nothing, so they convert to plain function pointers and get the world
    // back through user. The table holds this object's address, so the world must outlive it and
    // must not be moved.
    pipes_world_ops_t ops()
    {
        pipes_world_ops_t o{};
        o.user = this;
        o.cell_read = [](void *u, int32_t x, int32_t y, int32_t z, uint8_t face, pipes_cell_t *out) {
            fake_world_t *w = (fake_world_t *)u;
            // Recorded before the lookup, so reads of absent cells leave a trace as well.
            w->faces_seen.push_back(face);
            fake_cell_t *c = w->find(x, y, z);
            if (!c)
                return false;
            *out = pipes_cell_t{};
            out->pressure = c->pressure();
            out->temperature = c->temperature;
            // A drained cell keeps its old liquid id, so the id is reported just while layers
            // remain.
            out->liquid = c->layers ? c->liquid : 0;
            // Entries with 0 units stay in the map after takes and lookups; skipping them keeps
            // them from using up a gas slot. Whole units become sixteenths here: 3 units read as
            // 48.
            for (auto &[g, units] : c->gas)
                if (units && out->gas_count < PIPES_GAS_SLOTS)
                    out->gases[out->gas_count++] = pipes_gas_t{g, units * 16};
            return true;
        };
        o.layer_take = [](void *u, int32_t x, int32_t y, int32_t z, uint8_t, uint16_t m, float *t) {
            fake_cell_t *c = ((fake_world_t *)u)->find(x, y, z);
            if (!c || c->liquid != m || c->layers == 0)
                return false;
            c->layers--;
            c->room++;
            *t = c->temperature;
            return true;
        };
        // The arriving temperature is ignored, so a cell keeps the one the test gave it. An empty
        // cell accepts a new liquid; one with layers accepts just its own.
        o.layer_put = [](void *u, int32_t x, int32_t y, int32_t z, uint8_t, uint16_t m, float) {
            fake_cell_t *c = ((fake_world_t *)u)->find(x, y, z);
            if (!c || c->refuse_puts || c->room == 0 || (c->layers && c->liquid != m))
                return false;
            c->liquid = m;
            c->layers++;
            c->room--;
            return true;
        };
        o.gas_take = [](void *u, int32_t x, int32_t y, int32_t z, uint8_t, uint16_t g, float *t) {
            fake_cell_t *c = ((fake_world_t *)u)->find(x, y, z);
            // Indexing adds an entry of 0 for a gas the cell did not hold, which gas_units and
            // cell_read both treat as none.
            if (!c || c->gas[g] == 0)
                return false;
            c->gas[g]--;
            c->room++;
            *t = c->temperature;
            return true;
        };
        o.gas_put = [](void *u, int32_t x, int32_t y, int32_t z, uint8_t, uint16_t g, float) {
            fake_cell_t *c = ((fake_world_t *)u)->find(x, y, z);
            if (!c || c->room == 0)
                return false;
            c->gas[g]++;
            c->room--;
            return true;
        };
        o.wall_read = [](void *u, int32_t x, int32_t y, int32_t z, float *t, float *capacity) {
            fake_cell_t *c = ((fake_world_t *)u)->find(x, y, z);
            if (!c)
                return false;
            *t = c->temperature;
            *capacity = c->wall_capacity;
            return true;
        };
        // Takes the full amount and returns it; an absent cell takes 0.
        o.heat_add = [](void *u, int32_t x, int32_t y, int32_t z, float energy, float) {
            fake_cell_t *c = ((fake_world_t *)u)->find(x, y, z);
            if (!c)
                return 0.0f;
            c->heat += energy;
            return energy;
        };
        // Goes through at(), so the wall's cell comes into being on its first crack call. Handing
        // out the damage from before lets a caller tell the call that reaches 100 from later ones:
        // a step of 60 gives 0 to 60, 60 to 100, then 100 to 100.
        o.crack = [](void *u, int32_t x, int32_t y, int32_t z, float load, float seconds, float *previous) {
            fake_world_t *w = (fake_world_t *)u;
            fake_cell_t &c = w->at(x, y, z);
            if (previous)
                *previous = c.damage;
            if (load > 1.0f && seconds > 0.0f)
                c.damage = std::min(100.0f, c.damage + w->crack_step);
            return c.damage;
        };
        o.burst = [](void *u, int32_t, int32_t, int32_t, float energy, float) {
            ((fake_world_t *)u)->bursts++;
            ((fake_world_t *)u)->burst_energy += energy;
        };
        return o;
    }
};

class PipesFlow : public testing::Test {
protected:
    // Built once for the suite, as the definitions do not change; store and world are new for each
    // test.
    static block_set_t *blocks;
    pipes_store_t *store = nullptr;
    fake_world_t world;
    pipes_world_ops_t ops{};
    pipes_physics_t physics{};

    static void SetUpTestSuite()
    {
        blocks = new block_set_t();
        // A definition without a volume counts as 1, so one layer fills pipe_r, while big_r has
        // room for a hundred.
        blocks->add("pipe_r", "{\"pipe\": {\"ports\": [\"right\"]}}");
        blocks->add("pipe_lr", "{\"pipe\": {\"ports\": [\"left\", \"right\"]}}");
        blocks->add("pipe_up", "{\"pipe\": {\"ports\": [\"top\"]}}");
        blocks->add("tank_up", "{\"pipe\": {\"ports\": [\"top\"], \"volume\": 2}}");
        blocks->add("big_r", "{\"pipe\": {\"ports\": [\"right\"], \"volume\": 100}}");
        blocks->add("pump", "{\"pipe\": {\"ports\": [\"left\", \"right\"], \"drive\": true}}");
        blocks->add("steel", "{\"pipe\": {\"ports\": [\"right\"], \"volume\": 4}, \"properties\": {\"strength\": "
                             "100000, \"thermal_conductivity\": 50}}");
        blocks->add("water", "{\"properties\": {\"density\": 1000, \"heat_capacity\": 4000}}");
        blocks->add("air", "{\"properties\": {\"density\": 1.2, \"boiling_point\": 80}}");
        blocks->add("fume", "{\"properties\": {\"density\": 2, \"boiling_point\": 90}}");
        blocks->start();
    }
    static void TearDownTestSuite()
    {
        delete blocks;
        blocks = nullptr;
    }
    void SetUp() override
    {
        store = pipes_store_create();
        ASSERT_NE(store, nullptr);
        ops = world.ops();
        pipes_physics_default(&physics);
    }
    void TearDown() override { pipes_store_destroy(store); }

    static uint16_t id(const char *name) { return blocks->id(name); }
    void put(int32_t x, int32_t y, int32_t z, const char *name)
    {
        ASSERT_TRUE(pipes_cell_update(store, x, y, z, id(name))) << name;
    }
    // Solves first so that the networks match the blocks placed so far. The network belongs to the
    // store and is not freed by the test.
    pipes_network_t *net(int32_t x, int32_t y, int32_t z)
    {
        pipes_solve(store);
        return pipes_net_at(store, x, y, z);
    }
    // Adds straight to the contents, and pipes_content_add is given no volume, so a test can press
    // several gas units into a pipe of volume 1. A failed ASSERT leaves this helper and not the
    // calling test.
    void fill(pipes_network_t *n, const char *matter, bool gas, uint32_t units, float t = 300.0f)
    {
        ASSERT_NE(n, nullptr);
        for (uint32_t i = 0; i < units; i++)
            ASSERT_TRUE(pipes_content_add(&n->contents, id(matter), gas, t));
    }
    void tick(float seconds = 1.0f) { pipes_tick(store, &physics, &ops, seconds); }
    static uint32_t gas_of(const pipes_contents_t &c, uint16_t gas)
    {
        for (uint8_t i = 0; i < c.gas_count; i++)
            if (c.gases[i].gas == gas)
                return c.gases[i].amount;
        return 0;
    }
};

block_set_t *PipesFlow::blocks = nullptr;

// The credit starts at 0.5 so that a drop to 0 can be told from a credit left alone. At 500 Pa one
// second adds 1e-5 x 500 x 16 = 0.08, giving 0.58. That is still below the 1 a layer costs, so the
// cell keeps its 50 layers in all three cases.
TEST_F(PipesFlow, DifferencesBelow500PaMoveNothingAndDropTheCredit)
{
    put(0, 0, 0, "pipe_r");
    fake_cell_t &cell = world.at(1, 0, 0);
    cell.liquid = id("water");
    cell.layers = 50;
    const struct {
        float diff;
        float credit_after;
    } cases[] = {{499.0f, 0.0f}, {500.0f, 0.5f + 1e-5f * 500.0f * 16.0f}, {-499.0f, 0.0f}};
    for (const auto &c : cases) {
        pipes_network_t *n = net(0, 0, 0);
        ASSERT_NE(n, nullptr);
        ASSERT_EQ(n->end_count, 1u);
        // Set again in each round, because the tick before it changed the value.
        n->ends[0].credit = 0.5f;
        cell.base = kAtm + c.diff;
        tick();
        EXPECT_FLOAT_EQ(n->ends[0].credit, c.credit_after) << c.diff;
        EXPECT_EQ(cell.layers, 50u) << c.diff;
    }
    ASSERT_FALSE(world.faces_seen.empty());
    EXPECT_EQ(world.faces_seen[0], 4) << "the cell is read through its face toward the pipe";
}

// At 1000 Pa the credit grows by 1e-5 x 1000 x 16 = 0.16 a second and a layer costs 1, hence 1 /
// 0.16 = 6.25 seconds. With ticks of a whole second it stands at 0.96 after six, and the layer
// moves in the seventh.
TEST_F(PipesFlow, ALiquidEndMovesItsFirstLayerAfter6Point25Seconds)
{
    put(0, 0, 0, "big_r");
    fake_cell_t &cell = world.at(1, 0, 0);
    cell.liquid = id("water");
    cell.layers = 50;
    cell.base = kAtm + 1000.0f;
    pipes_network_t *n = net(0, 0, 0);
    for (int second = 1; second <= 6; second++) {
        tick();
        EXPECT_EQ(cell.layers, 50u) << "after " << second << " s";
        EXPECT_NEAR(n->ends[0].credit, 0.16f * (float)second, 1e-5f);
    }
    tick();
    EXPECT_EQ(cell.layers, 49u);
    EXPECT_EQ(n->contents.layers, 1u);
    EXPECT_EQ(n->contents.liquid, id("water"));
    EXPECT_FLOAT_EQ(n->contents.temperature, 290.0f) << "at the temperature the cell reported";
    EXPECT_NEAR(n->ends[0].flow, 0.3f, 1e-6f) << "one unit in one second, smoothed by 0.3";
}

// One layer fills the volume of 1, so the cells at the ends decide the pressure. Both ends weigh
// the same here: (190190 + 90190) / 2 = 140190 Pa.
TEST_F(PipesFlow, AFullNetworkTakesTheWeightedPressureOfItsEnds)
{
    put(0, 0, 0, "pipe_lr");
    fill(net(0, 0, 0), "water", false, 1);
    fake_cell_t &left = world.at(-1, 0, 0), &right = world.at(1, 0, 0);
    left.base = 200000.0f;
    right.base = 100000.0f;
    left.room = right.room = 0; // nothing can leave
    tick();
    pipes_reading_t reading;
    ASSERT_TRUE(pipes_read(store, &physics, 0, 0, 0, &reading));
    // Each end's cell minus the column from the network's top down to it.
    float expected = ((200000.0f - 9.81f * 1000.0f) + (100000.0f - 9.81f * 1000.0f)) / 2.0f;
    EXPECT_NEAR(reading.pressure, expected, 0.5f);
    EXPECT_EQ(reading.contents.layers, 1u) << "a full network takes nothing in";
    EXPECT_EQ(left.layers, 0u);
}

// The pump does not count as an end, so the one end is the right port of the second pipe, facing
// the absent cell at x = 3. Two layers fill the two pipes. With no cell pressure to go by, the
// reading follows the drive: far above ambient, down to 0, or ambient when it is off.
TEST_F(PipesFlow, AFullNetworkWithoutReadableEndsReadsItsPumpsBias)
{
    // A pump at x = 0 (from -x, to +x) pushes into a full pipe at x = 1 whose
    // only port faces the pump.
    put(0, 0, 0, "pump");
    put(1, 0, 0, "pipe_lr");
    put(2, 0, 0, "pipe_lr"); // a second pipe, so the network has no open end at +x
    pipes_network_t *n = net(1, 0, 0);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->end_count, 1u);
    fill(n, "water", false, 2);
    // Its one end is unreadable (not in the world).
    struct bias_case_t {
        float drive;
        float pressure;
    } cases[] = {{5000.0f, 257.0f * kAtm}, {-5000.0f, 0.0f}, {0.0f, kAtm}};
    for (const bias_case_t &c : cases) {
        ASSERT_TRUE(pipes_drive_set(store, 0, 0, 0, c.drive));
        tick();
        pipes_reading_t reading;
        ASSERT_TRUE(pipes_read(store, &physics, 1, 0, 0, &reading));
        EXPECT_FLOAT_EQ(reading.pressure, c.pressure) << c.drive;
    }
}

// One layer fills pipe_up, so the surface touches the top port. In tank_up it fills half of volume
// 2, which leaves gas at the port, and gas goes out instead.
struct top_case_t {
    const char *pipe;
    uint32_t layers;
    bool liquid_leaves;
};

TEST_F(PipesFlow, LiquidLeavesThroughATopEndOnlyWhenTheSurfaceReachesIt)
{
    // One unit of gas pressurises the pipe; the cell above is at ambient.
    const top_case_t cases[] = {{"pipe_up", 1, true}, {"tank_up", 1, false}};
    for (const top_case_t &c : cases) {
        // A new store and an empty world keep the first case's matter out of the second. The
        // reference to the cell above is taken after clear(), which would have left an earlier one
        // dangling.
        pipes_store_destroy(store);
        store = pipes_store_create();
        world.cells.clear();
        put(0, 0, 0, c.pipe);
        pipes_network_t *n = net(0, 0, 0);
        fill(n, "water", false, c.layers);
        fill(n, "air", true, 1);
        fake_cell_t &above = world.at(0, 1, 0);
        tick(10.0f);
        EXPECT_EQ(above.layers > 0, c.liquid_leaves) << c.pipe;
        EXPECT_EQ(above.gas[id("air")] > 0, !c.liquid_leaves) << c.pipe;
    }
}

// The credit is capped at 9 and each unit costs 1, so moving the 8 units a step allows leaves 1.
// Flow starts from 0 and reads 8 x 0.3 = 2.4. The reversed drive brings the same 8 layers back,
// and the last step checks that a stopped pump keeps 0.7 of its flow and no credit.
TEST_F(PipesFlow, PumpsMoveFromTheirSourcePortAndDecayWhenOff)
{
    put(0, 0, 0, "pump");
    fake_cell_t &from = world.at(-1, 0, 0), &to = world.at(1, 0, 0);
    from.liquid = id("water");
    from.layers = 100;
    pipes_solve(store);
    ASSERT_TRUE(pipes_drive_set(store, 0, 0, 0, 1.0f));
    tick();
    EXPECT_EQ(from.layers, 92u) << "at most 8 units a step";
    EXPECT_EQ(to.layers, 8u);
    uint32_t count = 0;
    pipes_drive_t *drive = pipes_drives(store, &count);
    ASSERT_EQ(count, 1u);
    EXPECT_FLOAT_EQ(drive->flow, 8.0f * 0.3f);
    EXPECT_FLOAT_EQ(drive->credit, 1.0f) << "capped at 9, 8 spent";

    ASSERT_TRUE(pipes_drive_set(store, 0, 0, 0, -1.0f));
    tick();
    EXPECT_EQ(to.layers, 0u) << "a negative pressure pumps from the to port";
    EXPECT_EQ(from.layers, 100u);

    ASSERT_TRUE(pipes_drive_set(store, 0, 0, 0, 0.0f));
    // Copied before the tick because drive points at the live record. Comparing with the copy
    // avoids working out what the reversed step left in flow.
    float flow = drive->flow;
    tick();
    EXPECT_FLOAT_EQ(drive->flow, flow * 0.7f);
    EXPECT_EQ(drive->credit, 0.0f);
    EXPECT_EQ(from.layers, 100u);
}

// A layer can leave the source before the target refuses it, and then has to go back. The take
// raised the source's room by one, so the return fits and the count ends at 10. Cutting the credit
// keeps a blocked pump from saving up units for later.
TEST_F(PipesFlow, APumpThatCannotDeliverPutsTheUnitBack)
{
    put(0, 0, 0, "pump");
    fake_cell_t &from = world.at(-1, 0, 0), &to = world.at(1, 0, 0);
    from.liquid = id("water");
    from.layers = 10;
    to.room = 0;
    pipes_solve(store);
    ASSERT_TRUE(pipes_drive_set(store, 0, 0, 0, 1.0f));
    tick();
    EXPECT_EQ(from.layers, 10u);
    EXPECT_EQ(to.layers, 0u);
    uint32_t count = 0;
    EXPECT_LE(pipes_drives(store, &count)->credit, 1.0f) << "nothing moved: the credit is cut to 1";
}

// refuse_puts stops puts and not takes, so a layer can leave the source and be turned away on both
// sides. The count of 9 also shows that the step ends with the first stranded unit, where 8 could
// otherwise go.
TEST_F(PipesFlow, APumpUnitThatFindsNoWayBackSpillsAtThePump)
{
    put(0, 0, 0, "pump");
    fake_cell_t &from = world.at(-1, 0, 0), &to = world.at(1, 0, 0);
    from.liquid = id("water");
    from.layers = 10;
    from.refuse_puts = true;
    to.refuse_puts = true;
    pipes_solve(store);
    ASSERT_TRUE(pipes_drive_set(store, 0, 0, 0, 1.0f));
    tick();
    EXPECT_EQ(from.layers, 9u);
    std::vector<pipes_spill_t> spilled;
    // The callback is a plain function pointer, so the vector travels through user, and each spill
    // is copied into it.
    pipes_spills_take(
        store,
        [](void *user, int32_t x, int32_t y, int32_t z, const pipes_contents_t *c) {
            ((std::vector<pipes_spill_t> *)user)->push_back({x, y, z, *c});
        },
        &spilled);
    ASSERT_EQ(spilled.size(), 1u) << "the unit is not lost";
    EXPECT_EQ(spilled[0].x, 0);
    EXPECT_EQ(spilled[0].contents.liquid, id("water"));
    EXPECT_EQ(spilled[0].contents.layers, 1u);
    EXPECT_FLOAT_EQ(spilled[0].contents.temperature, 290.0f);
}

// The difference starts at 20000 Pa outward. With one unit gone the pipe would be at 16 atm, about
// 1.6 million Pa below the cell, so the move is undone. The cell's per_unit is 0, so its own
// pressure does not shift.
TEST_F(PipesFlow, AGasUnitThatOvershootsIsReturned)
{
    // 2 units in a volume-1 pipe press 32 atm; one unit out halves that, so
    // the difference flips past its old size and the unit comes back.
    put(0, 0, 0, "pipe_r");
    pipes_network_t *n = net(0, 0, 0);
    fill(n, "air", true, 2, 293.15f);
    pipes_state_t state;
    pipes_state(n, &physics, &state);
    ASSERT_FLOAT_EQ(state.pressure, 32.0f * kAtm);
    fake_cell_t &cell = world.at(1, 0, 0);
    cell.base = state.pressure - 20000.0f;
    n->ends[0].credit = 0.0f;
    tick(100.0f);
    EXPECT_EQ(gas_of(n->contents, id("air")), 32u);
    EXPECT_EQ(cell.gas_units(), 0u);
    EXPECT_EQ(n->ends[0].credit, 0.0f);
}

// Each arriving unit lifts the cell by 2000 Pa, so its pressure climbs toward the network's. The
// sum turns cell units into sixteenths before adding them.
TEST_F(PipesFlow, GasFlowsOutUntilThePressuresMeet)
{
    put(0, 0, 0, "big_r");
    pipes_network_t *n = net(0, 0, 0);
    fill(n, "fume", true, 300); // 4800 sixteenths over 100: 48 atm
    fake_cell_t &cell = world.at(1, 0, 0);
    cell.per_unit = 2000.0f;
    for (int i = 0; i < 20; i++)
        tick();
    EXPECT_GT(cell.gas_units(), 0u);
    EXPECT_EQ(gas_of(n->contents, id("fume")) + 16 * cell.gas_units(), 4800u) << "nothing made or lost";
}

// The sums are compared after each of the 60 half-second steps, so a failure names the first step
// at which matter was lost or made.
TEST_F(PipesFlow, MatterIsConservedAcrossEndsPumpsAndLeaks)
{
    // Two networks joined by a pump, each with an open end into the world;
    // the world has water on one side and air on the other.
    put(-2, 0, 0, "pipe_lr");
    put(-1, 0, 0, "pipe_lr");
    put(0, 0, 0, "pump");
    put(1, 0, 0, "steel");
    fake_cell_t &source = world.at(-3, 0, 0), &sink = world.at(2, 0, 0);
    source.liquid = id("water");
    source.layers = 40;
    source.gas[id("air")] = 30;
    source.base = kAtm + 30000.0f;
    sink.per_unit = 500.0f;
    // At 5 a loaded call, damage needs twenty such calls to reach 100.
    world.crack_step = 5.0f;
    for (int32_t dy : {-1, 1})
        world.at(1, dy, 0); // cells around the steel pipe take leaks
    pipes_solve(store);
    ASSERT_TRUE(pipes_drive_set(store, 0, 0, 0, 0.2f));
    // Counts liquid in layers and gas in sixteenths over cells and networks. It also empties the
    // spill queue: spilled matter would leave the sum short, so the callback reports it as a
    // failure of its own.
    auto total = [&](uint16_t matter, bool gas) {
        uint64_t sum = 0;
        for (auto &[k, c] : world.cells)
            sum += gas ? c.gas[matter] * 16 : (c.liquid == matter ? c.layers : 0);
        uint32_t count = 0;
        pipes_network_t *networks = pipes_networks(store, &count);
        for (uint32_t i = 0; i < count; i++)
            sum += gas ? gas_of(networks[i].contents, matter)
                       : (networks[i].contents.liquid == matter ? networks[i].contents.layers : 0);
        pipes_spills_take(
            store,
            [](void *user, int32_t, int32_t, int32_t, const pipes_contents_t *c) {
                ADD_FAILURE() << "no spill expected here";
                (void)user;
                (void)c;
            },
            nullptr);
        return sum;
    };
    const uint64_t water = total(id("water"), false), air = total(id("air"), true);
    for (int i = 0; i < 60; i++) {
        // Heat, flow and walls take turns on the same contents, so a unit lost in one of them or
        // between two shows in the sums below.
        pipes_heat(store, &physics, &ops, 0.5f);
        tick(0.5f);
        pipes_walls(store, &physics, &ops, 0.5f);
        ASSERT_EQ(total(id("water"), false), water) << "step " << i;
        ASSERT_EQ(total(id("air"), true), air) << "step " << i;
    }
    // Without this check the sums would also hold if nothing had flowed at all.
    EXPECT_LT(source.layers, 40u) << "something moved";
}

// Damage goes 0, 60, 100; the second call would give 120 and is capped. The burst comes with the
// call that first reaches 100. The three calls after it start from 100 and add leaks but no burst.
TEST_F(PipesFlow, ACrackReaching100BurstsOnceAndThenOnlyLeaks)
{
    put(0, 0, 0, "steel"); // strength 1e5: the wall carries 25 kPa
    pipes_network_t *n = net(0, 0, 0);
    fill(n, "air", true, 40); // 640 sixteenths over 4: 160 atm
    // Naming these creates the cells below and above the pipe. With the right cell full and the
    // other neighbours absent, they are the two places leaked gas can go, so the final sum can
    // account for all 640 sixteenths.
    world.at(0, -1, 0);
    world.at(0, 1, 0);
    fake_cell_t &right = world.at(1, 0, 0);
    right.room = 0; // the open end takes nothing
    world.crack_step = 60.0f;
    float t_before = n->contents.temperature;
    pipes_walls(store, &physics, &ops, 1.0f);
    EXPECT_EQ(world.bursts, 0);
    EXPECT_FLOAT_EQ(world.at(0, 0, 0).damage, 60.0f);
    pipes_walls(store, &physics, &ops, 1.0f);
    EXPECT_EQ(world.bursts, 1);
    EXPECT_GT(world.burst_energy, 0.0f);
    EXPECT_LT(n->contents.temperature, t_before) << "the burst's energy comes out of the contents";
    auto leaked = [&] { return world.at(0, 1, 0).gas_units() + world.at(0, -1, 0).gas_units(); };
    uint32_t leaked_at_burst = leaked();
    for (int i = 0; i < 3; i++)
        pipes_walls(store, &physics, &ops, 1.0f);
    EXPECT_EQ(world.bursts, 1) << "a burst pipe bursts only once";
    EXPECT_GT(leaked(), leaked_at_burst) << "it goes on leaking";
    EXPECT_EQ(gas_of(n->contents, id("air")) + 16 * leaked(), 640u) << "every leaked unit is in a cell";
    EXPECT_GE(world.at(0, 1, 0).gas_units(), world.at(0, -1, 0).gas_units()) << "gas leaks upward first";
}

// Two water layers hold C = 500000 J/K and the wall 100000, which couple to Cr = 83333. The
// exponent is 25.132742 x 50 x 2 / 83333 = 0.0302, so about 123800 J cross and the contents cool
// by about 0.25 K.
TEST_F(PipesFlow, HeatFlowsThroughThePipeWallByTheCoupledCapacity)
{
    put(0, 0, 0, "steel");
    pipes_network_t *n = net(0, 0, 0);
    fill(n, "water", false, 2, 350.0f);
    fake_cell_t &wall = world.at(0, 0, 0);
    wall.temperature = 300.0f;
    wall.wall_capacity = 1e5f;
    float C = pipes_content_capacity(&n->contents);
    float Cr = wall.wall_capacity * C / (wall.wall_capacity + C);
    // The first 50 is the temperature difference, the second the conductivity, and 2 the seconds.
    // For long steps the exponential goes to 0 and the energy nears 50 x Cr, the amount that evens
    // out both sides, so the formula cannot overshoot.
    float expected = 50.0f * Cr * (1.0f - std::exp(-25.132742f * 50.0f * 2.0f / Cr));
    pipes_heat(store, &physics, &ops, 2.0f);
    EXPECT_NEAR(wall.heat, expected, expected * 1e-4f);
    EXPECT_NEAR(n->contents.temperature, 350.0f - expected / C, 1e-3f);
    EXPECT_TRUE(pipes_dirty_take(store));

    wall.heat = 0.0f;
    wall.temperature = n->contents.temperature;
    pipes_heat(store, &physics, &ops, 2.0f);
    EXPECT_EQ(wall.heat, 0.0f) << "below 1 J nothing happens";
    // Zero seconds and a missing table just have to return; no value is checked after them.
    pipes_heat(store, &physics, &ops, 0.0f);
    pipes_heat(store, &physics, nullptr, 1.0f);
}

// An empty faces_seen shows that none of the three ticks got as far as reading a cell. A null
// network still fills in the state, with -1e9 as the surface where there is no liquid.
TEST_F(PipesFlow, MissingArgumentsDoNothing)
{
    put(0, 0, 0, "pipe_r");
    pipes_solve(store);
    pipes_world_ops_t no_walls = ops;
    no_walls.crack = nullptr;
    pipes_tick(nullptr, &physics, &ops, 1.0f);
    pipes_tick(store, nullptr, &ops, 1.0f);
    pipes_tick(store, &physics, nullptr, 1.0f);
    pipes_walls(store, &physics, &no_walls, 1.0f);
    pipes_walls(store, &physics, &ops, 0.0f);
    EXPECT_TRUE(world.faces_seen.empty());
    pipes_state_t state;
    pipes_state(nullptr, &physics, &state);
    EXPECT_FLOAT_EQ(state.surface, -1e9f);
}

} // namespace

// The 40 sixteenths are two whole units and 8 over, and whole units are what crosses an end. The
// cell's per_unit is 0, so it stays at half an atmosphere however much arrives, and the pull does
// not fade before the gas runs out.
TEST_F(PipesFlow, AnEndNeverPutsOutMoreThanTheNetworkHolds)
{
    // A cell well below the network's pressure keeps drawing after the
    // network's last whole unit has gone: nothing more may appear there.
    put(0, 0, 0, "big_r");
    pipes_network_t *n = net(0, 0, 0);
    fill(n, "air", true, 2, 293.15f);
    n->contents.gases[0].amount += 8; // a part unit stays behind
    fake_cell_t &cell = world.at(1, 0, 0);
    cell.base = kAtm / 2.0f;
    tick(100.0f);
    EXPECT_EQ(cell.gas_units(), 2u);
    EXPECT_EQ(gas_of(n->contents, id("air")), 8u);
    EXPECT_EQ(n->ends[0].credit, 0.0f) << "a transfer that found nothing to move ends the run";
}
