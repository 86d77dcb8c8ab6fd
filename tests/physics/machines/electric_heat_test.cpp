// Electric heating: element losses reach their cells, windings warm on their
// own and fail past their limit, wires relax towards their cell with time
// constant C / h whatever their strand count, and hold small heat back.
#include "physics/machines/electric_heat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <tuple>

#include "content/blocks.h"
#include "content/items.h"
#include "tests/support/world_content_fixture.h"

namespace {

// Registered during static initialization, before the tests run; GoogleTest takes ownership of the
// object.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// Density and heat capacity, like the wire's cross section below, are repeated as numbers in the
// time constant test and have to change together with it.
const char *k_copper =
    R"({"properties": {"density": {"solid": 8960}, "heat_capacity": 385, "electrical_conductivity": 59600000,
    "melting_point": 1358}})";
const char *k_copper_wire = R"({"material": "base:copper", "wire": {"max_span": 8, "cross_section": 0.000001}})";
const char *k_source = R"({"electric": {"terminals": [{"name": "a", "at": [0, 0.5, 0.5]},
    {"name": "b", "at": [1, 0.5, 0.5]}], "max_wires": 4, "element": {"type": "source", "emf": 10, "resistance": 1}}})";
const char *k_resistor = R"({"electric": {"terminals": [{"name": "a", "at": [0, 0.5, 0.5]},
    {"name": "b", "at": [1, 0.5, 0.5]}], "max_wires": 4, "element": {"type": "load", "resistance": 10}}})";
// The same load as the resistor, with a winding that stores 1 J per kelvin, loses 0.1 W per kelvin
// and has a limit of 350 K.
const char *k_coil = R"({"electric": {"terminals": [{"name": "a", "at": [0, 0.5, 0.5]},
    {"name": "b", "at": [1, 0.5, 0.5]}], "max_wires": 4, "element": {"type": "load", "resistance": 10},
    "winding": {"heat_capacity": 1, "conductance": 0.1}, "limits": {"max_temperature": 350}}})";

// Each cell reports this temperature whatever heat it has received, so the expected values don't
// drift.
const float CELL_K = 300.0f;

// Record of what the heating step reports: joules summed per cell, and copies of the failed wires.
struct world_t {
    std::map<std::tuple<int32_t, int32_t, int32_t>, float> heat;
    std::vector<electric_wire_t> burnt;
};

float _omega(void *, int32_t, int32_t, int32_t) { return 0.0f; }
void _curve(void *, int32_t, int32_t, int32_t, float, float) {}
bool _temperature(void *, int32_t, int32_t, int32_t, float *kelvin)
{
    *kelvin = CELL_K;
    return true;
}
void _heat(void *user, int32_t x, int32_t y, int32_t z, float joules)
{
    ((world_t *)user)->heat[{x, y, z}] += joules;
}
void _failed(void *user, const electric_wire_t *wire, float, float, float)
{
    ((world_t *)user)->burnt.push_back(*wire);
}

class ElectricHeat : public world_content_test_t {
protected:
    void SetUp() override
    {
        // The files have to be written before content.start(), and item ids looked up after it.
        content.write("base/blocks/copper.json", k_copper);
        content.write("base/items/copper_wire.json", k_copper_wire);
        content.write("base/blocks/source.json", k_source);
        content.write("base/blocks/resistor.json", k_resistor);
        content.write("base/blocks/coil.json", k_coil);
        content.start();
        store = electric_store_create();
        ASSERT_NE(store, nullptr);
        wire_item = items_id_get("base:copper_wire");
        ASSERT_NE(wire_item, 0);
        ops = electric_world_ops_t{&world, 1.0f, _omega, _curve, _temperature, _heat, _failed};
    }
    void TearDown() override
    {
        electric_store_destroy(store);
        content.stop();
    }
    void place(const char *block, int32_t x)
    {
        // The block becomes a member of the store through this call; the check below catches a
        // block whose electric part was not accepted.
        electric_cell_update(store, x, 0, 0, blocks_id_get(block), nullptr, nullptr);
        ASSERT_NE(electric_member_get(store, x, 0, 0, nullptr), nullptr) << block;
    }
    // A source at x 0 closed over a load at x 2 by two wires.
    void circuit(const char *load)
    {
        place("base:source", 0);
        place(load, 2);
        // Terminal b of the source goes to a of the load, and the next wire closes the loop from a
        // to b. A result of 0 means a new wire.
        ASSERT_EQ(electric_wire_connect(store, 0, 0, 0, 1, 2, 0, 0, 0, wire_item, CELL_K), 0);
        ASSERT_EQ(electric_wire_connect(store, 0, 0, 0, 0, 2, 0, 0, 1, wire_item, CELL_K), 0);
        electric_solve(store, &ops);
    }
    electric_member_t *member(int32_t x) { return electric_member_get(store, x, 0, 0, nullptr); }

    electric_store_t *store = nullptr;
    uint16_t wire_item = 0;
    world_t world;
    electric_world_ops_t ops{};
};

TEST_F(ElectricHeat, AnElementWithoutWindingHandsItsLossesToItsCell)
{
    circuit("base:resistor");
    ASSERT_TRUE(member(2)->reading.solved);
    // Replaces the solved loss with a round figure: 5 W over 2 s has to arrive as 10 J.
    member(2)->reading.heat = 5.0f;
    member(2)->pending_heat = 0.0f;
    electric_heat(store, &ops, 2.0f);
    EXPECT_FLOAT_EQ((world.heat[{2, 0, 0}]), 10.0f);

    // Pending heat of a step counts once; a loss that is no number adds none.
    world.heat.clear();
    member(2)->reading.heat = NAN;
    member(2)->pending_heat = 3.0f;
    electric_heat(store, &ops, 1.0f);
    EXPECT_FLOAT_EQ((world.heat[{2, 0, 0}]), 3.0f);
    EXPECT_FLOAT_EQ(member(2)->pending_heat, 0.0f);
    // The map has to be emptied because reading it with [] creates the entry, and the count below
    // would then find it.
    world.heat.clear();
    member(2)->reading.heat = 0.0f;
    member(2)->pending_heat = INFINITY;
    electric_heat(store, &ops, 1.0f);
    EXPECT_EQ(world.heat.count({2, 0, 0}), 0u) << "an infinite sum is dropped";
}

TEST_F(ElectricHeat, AWindingPastItsLimitFailsWhileItsCellStaysCool)
{
    circuit("base:coil");
    member(2)->reading.heat = 100.0f;
    member(2)->pending_heat = 0.0f;
    electric_heat(store, &ops, 1.0f);
    // Ts = 100 / 0.1 + 300 = 1300 K, approached with exp(-0.1).
    const float expected = 1300.0f + (CELL_K - 1300.0f) * std::exp(-0.1f);
    // About 395.2 K after 1 s, past the 350 K limit while the cell is still at 300 K.
    EXPECT_NEAR(member(2)->winding_temperature, expected, 1e-2);
    // Of the 100 J, some 95.2 J stay in the winding as its temperature rise and 4.8 J reach the
    // cell.
    EXPECT_NEAR((world.heat[{2, 0, 0}]), 100.0f - (expected - CELL_K), 1e-2) << "the winding keeps its share";
    electric_failure_t failures[4];
    ASSERT_EQ(electric_failures_take(store, failures, 4), 1u);
    EXPECT_EQ(failures[0].x, 2);
    EXPECT_STREQ(electric_fail_name(failures[0].kind), "temperature");
}

TEST_F(ElectricHeat, AWireWithoutCurrentRelaxesWithTimeConstantCOverHWhateverItsStrands)
{
    place("base:resistor", 0);
    place("base:resistor", 4);
    ASSERT_EQ(electric_wire_connect(store, 0, 0, 0, 1, 4, 0, 0, 0, wire_item, CELL_K), 0);
    ASSERT_EQ(electric_wire_connect(store, 0, 0, 0, 0, 4, 0, 0, 1, wire_item, CELL_K), 0);
    // Connecting the same two terminals again returns 1 and adds a strand to the existing wire, so
    // the store still counts two wires.
    ASSERT_EQ(electric_wire_connect(store, 0, 0, 0, 0, 4, 0, 0, 1, wire_item, CELL_K), 1) << "a second strand";
    ASSERT_EQ(store->wire_count, 2u);
    for (uint32_t i = 0; i < store->wire_count; i++) {
        store->wires[i].temperature = 400.0f;
        store->wires[i].power = 0.0f;
    }
    const float a = 1e-6f, d = std::sqrt(4.0f * a / (float)M_PI);
    // Heat capacity per metre over 10 times the perimeter, about 97 s. More strands scale both the
    // capacity and the surface, so the count cancels out.
    const float tau = 8960.0f * 385.0f * a / (10.0f * (float)M_PI * d);
    // A single step of a full time constant needs the exact exponential: it ends near 336.8 K,
    // where a plain linear step would land on 300 K.
    electric_heat(store, &ops, tau);
    for (uint32_t i = 0; i < store->wire_count; i++) {
        const electric_wire_t &w = store->wires[i];
        EXPECT_NEAR(w.temperature, CELL_K + 100.0f * std::exp(-1.0f), 0.05f) << "strands " << (int)w.strands;
        // The heat given up waits below 1000 J and goes to the midpoint cell
        // from there on.
        const float given = (400.0f - w.temperature) * 8960.0f * 385.0f * a * w.strands * w.length;
        // A strand gives up about 218 J per metre. Over a 3 m span one strand stays below the
        // threshold with some 654 J, while two strands over 5 m reach about 2180 J.
        if (given < 1000.0f) {
            EXPECT_NEAR(w.heat, given, 1e-2) << "strands " << (int)w.strands;
        } else {
            EXPECT_FLOAT_EQ(w.heat, 0.0f);
            // Both spans have their middle at x 2.5, which lies in cell 2.
            EXPECT_NEAR((world.heat[{2, 0, 0}]), given, 1e-1);
        }
    }
    EXPECT_TRUE(world.burnt.empty());
}

TEST_F(ElectricHeat, NothingHappensWithoutStoreOpsOrTime)
{
    circuit("base:resistor");
    // A nonzero loss, so that a call that went ahead would leave an entry in the map.
    member(2)->reading.heat = 5.0f;
    electric_heat(nullptr, &ops, 1.0f);
    electric_heat(store, nullptr, 1.0f);
    electric_heat(store, &ops, 0.0f);
    electric_heat(store, &ops, -1.0f);
    EXPECT_TRUE(world.heat.empty());
}

} // namespace
