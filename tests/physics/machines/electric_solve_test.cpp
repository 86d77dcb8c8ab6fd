// Electric solver: circuits checked against closed-form answers (a divider,
// RC and RL steps by backward Euler, an AC source into an inductor, a series
// RLC at resonance), switching
// elements, converters, buses and link shifts, readings and limit failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>
#include <string>

#include "content/blocks.h"
#include "content/items.h"
#include "tests/support/electric_fixture.h"

namespace {

// The environment is registered by a namespace-scope initializer, so it is in place before
// RUN_ALL_TESTS starts. GoogleTest takes ownership of the object, so nothing here may delete it.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// Wraps an element in the JSON of a block with two terminals. Terminal 0 is a at x = 0 and
// terminal 1 is b at x = 1; these are the numbers the tests pass to wire(). Both arguments are
// pasted in as raw JSON, and extra lands right after the element, so it has to start with a comma.
std::string two(const std::string &element, const std::string &extra = "")
{
    return R"({"terminals": [{"name": "a", "at": [0, 0.5, 0.5]}, {"name": "b", "at": [1, 0.5, 0.5]}],
        "element": )" + element + extra + "}";
}

// Registers the blocks and items these tests share. A test calls start(), places blocks along x,
// wires them by cell x and terminal number, then ticks and reads back by cell x. Definitions have
// to be written before start(); the EMF, resistance and mode of a placed source can still be
// changed through electric_source_set.
class ElectricSolve : public electric_test_t {
protected:
    void SetUp() override
    {
        electric_test_t::SetUp();
        block("source10", two(R"({"type": "source", "emf": 10, "resistance": 1})"));
        block("source_ac", two(R"({"type": "source", "emf": 10, "resistance": 1, "current": "ac"})"));
        block("load9", two(R"({"type": "load", "resistance": 9})"));
        block("load10", two(R"({"type": "load", "resistance": 10})"));
        block("load_big", two(R"({"type": "load", "resistance": 1000000})"));
        block("cap", two(R"({"type": "capacitor", "value": 1})"));
        // At 50 Hz this is 2 x pi x 50 x 0.0031830989 = 1 ohm of reactance, equal to the
        // resistance of source_ac.
        block("coil", two(R"({"type": "inductor", "value": 0.0031830989})"));
        block("coil_big", two(R"({"type": "inductor", "value": 0.1})"));
        // The same number in farads gives 1 / (2 x pi x 50 x 0.0031830989) = 1 ohm, so this
        // capacitor cancels the coil in a series loop.
        block("cap_res", two(R"({"type": "capacitor", "value": 0.0031830989})"));
        block("diode", two(R"({"type": "diode", "value": 0.7, "resistance": 0.01})"));
        // With 10 ohms the limits are crossed at different voltages: the current limit at 5 V, the
        // voltage limit at 20 V and, for AC, the reverse limit at a 50 V peak. A higher EMF
        // therefore exceeds several limits at once, which lets the tests check which one is
        // reported.
        block("fragile", two(R"({"type": "load", "resistance": 10})", R"(, "limits": {"reverse_voltage": 50,
            "max_voltage": 20, "max_current": 0.5})"));
        // Terminals are numbered in the order listed: 0 is the control c, 1 is s and 2 is m. The
        // value 5 is the gate voltage, measured from c to m.
        block("switch", R"({"terminals": [{"name": "c", "at": [0.5, 1, 0.5]}, {"name": "s", "at": [0, 0.5, 0.5]},
            {"name": "m", "at": [1, 0.5, 0.5]}], "element": {"type": "switch", "value": 5}})");
        // Terminals 0 and 1 are the input pair, 2 and 3 the output pair. The two sides belong to
        // separate circuits, which the converter couples.
        block("xformer", R"({"terminals": [{"name": "ia", "at": [0, 0.5, 0.5]}, {"name": "ib", "at": [0, 0.5, 0.7]},
            {"name": "oa", "at": [1, 0.5, 0.5]}, {"name": "ob", "at": [1, 0.5, 0.7]}],
            "element": {"type": "converter", "from": "ac", "current": "ac", "value": 2, "resistance": 1}})");
        block("rectifier", R"({"terminals": [{"name": "ia", "at": [0, 0.5, 0.5]}, {"name": "ib", "at": [0, 0.5, 0.7]},
            {"name": "oa", "at": [1, 0.5, 0.5]}, {"name": "ob", "at": [1, 0.5, 0.7]}],
            "element": {"type": "converter", "from": "ac", "current": "dc", "value": 2, "resistance": 1}})");
        block("machine", two(R"({"type": "machine", "k": 1, "resistance": 1})"));
        // A full charge is capacity x 3600, so 3600 here, and the EMF rises from 10 V to 12 V with
        // the charge.
        block("battery", two(R"({"type": "battery", "emf": 12, "emf_empty": 10, "capacity": 1, "resistance": 0.1})"));
        // Two metres of this wire between the blocks' a terminals are 2 ohms.
        content.write("base/blocks/resistive.json", R"({"properties": {"electrical_conductivity": 1}})");
        content.write("base/items/thin.json",
                      R"({"material": "base:resistive", "wire": {"max_span": 16, "cross_section": 1}})");
        // A bus item whose id is as long as the plain wire's.
        content.write("base/items/buss.json",
                      R"({"material": "base:copper", "wire": {"max_span": 16, "cross_section": 1, "bus": true}})");
        block("bus_end", R"({"terminals": [{"name": "d", "bus": true, "at": [0.5, 0.5, 0.5]}]})");
        // The three links are picked for a shift of 3: bit 0 goes to 3, bit 12 to 15, the last bit
        // of a bus, and bit 13 would need bit 16, which does not exist.
        block("shifter", R"({"terminals": [{"name": "i", "bus": true, "at": [0, 0.5, 0.5]},
            {"name": "o", "bus": true, "at": [1, 0.5, 0.5]}], "link_shift": true,
            "links": [["i.0", "o.0"], ["i.13", "o.13"], ["i.12", "o.12"]],
            "element": {"type": "load", "resistance": 1000}})");
    }
};

// The loop is 10 V over 1 + 9 ohms, so 1 A flows and both blocks see 9 V. Current and power are
// counted as taken in by the element, which makes them negative for a source that delivers.
TEST_F(ElectricSolve, SourceIntoLoadDividesAndReportsPower)
{
    start();
    place("base:source10", 0, 0, 0);
    place("base:load9", 2, 0, 0);
    wire(0, 0, 2, 0);
    wire(0, 1, 2, 1);
    tick();
    electric_reading_t load = reading(2), source = reading(0);
    EXPECT_NEAR(load.v_dc, 9.0, 1e-4);
    EXPECT_NEAR(load.i_dc, 1.0, 1e-5);
    EXPECT_NEAR(source.v_dc, 9.0, 1e-4);
    EXPECT_NEAR(source.i_dc, -1.0, 1e-5);
    EXPECT_NEAR(load.power, 9.0, 1e-3);
    EXPECT_NEAR(load.heat, 9.0, 1e-3);
    EXPECT_NEAR(source.power, -9.0, 1e-3);
    // The supply is what the source gives at its terminals: the 10 W of its EMF less the 1 W lost
    // in its own resistance.
    EXPECT_NEAR(load.circuit_supply, 9.0, 1e-3);
    EXPECT_GE(load.circuit_demand, 9.0 - 1e-3);
    // Two blocks with two terminals give four nodes. The wires are links between nodes and do not
    // merge their ends into one.
    EXPECT_EQ(load.circuit_nodes, 4u);
    EXPECT_TRUE(load.solved);
    // Nothing changed: a second solve does nothing.
    EXPECT_FALSE(electric_solve(store, nullptr));
}

TEST_F(ElectricSolve, CapacitorChargesStepByStepAndNewStepTimeRefactors)
{
    start();
    place("base:source10", 0, 0, 0);
    place("base:cap", 2, 0, 0);
    wire(0, 0, 2, 0);
    wire(0, 1, 2, 1);
    double v = 0.0;
    // Backward Euler turns the capacitor into a conductance of C / dt = 20 beside the source's 1
    // S. The first step gives (0 x 20 + 10) / 21 = 0.476 V, and each later step starts from the
    // result before it.
    const double c_over_dt = 1.0 / 0.05;
    for (int step = 0; step < 30; step++) {
        tick(0.05f);
        v = (v * c_over_dt + 10.0) / (c_over_dt + 1.0);
        ASSERT_NEAR(reading(2).v_dc, v, 1e-3) << "step " << step;
    }
    // This checks the reference itself: after 30 steps it has reached about 7.69 V, so the
    // comparisons above covered most of the charging curve and not just its start.
    EXPECT_GT(v, 7.5);
    // A new step time marks every circuit for a new factor.
    electric_step(store, 0.1f);
    // The flags are read straight after electric_step, before another solve can use them up.
    EXPECT_TRUE(store->refactor);
    for (uint32_t c = 0; c < store->circuit_count; c++)
        EXPECT_TRUE(store->circuits[c].dirty);
}

TEST_F(ElectricSolve, AcSourceIntoInductorDrawsTheImpedanceCurrent)
{
    start();
    place("base:source_ac", 0, 0, 0);
    place("base:coil", 2, 0, 0);
    wire(0, 0, 2, 0);
    wire(0, 1, 2, 1);
    tick();
    // |Z| = |1 + j| = sqrt(2).
    EXPECT_NEAR(reading(2).i_ac, 10.0 / std::sqrt(2.0), 1e-3);
    // The coil's reactance is 1 ohm, so its voltage has the same magnitude as the current, 7.07.
    // The voltages of coil and source resistance are a quarter period apart and do not add up
    // arithmetically to 10.
    EXPECT_NEAR(reading(2).v_ac, 10.0 / std::sqrt(2.0), 1e-3);
}

// 10 V behind 1 ohm into 0.1 H: backward Euler gives
// i' = (i + dt E / L) / (1 + dt R / L), which settles at E / R.
TEST_F(ElectricSolve, InductorCurrentRisesStepByStepToTheShortCircuitCurrent)
{
    start();
    place("base:source10", 0, 0, 0);
    place("base:coil_big", 2, 0, 0);
    wire(0, 0, 2, 0);
    wire(0, 1, 2, 1);
    // The step is half of the time constant L / R = 0.1 s. From rest the current goes to 5 / 1.5 =
    // 3.33 A and then to 8.33 / 1.5 = 5.56 A; the distance to 10 A shrinks by a factor of 1.5 per
    // step.
    const double dt = 0.05, E = 10.0, R = 1.0, L = 0.1;
    double i = 0.0;
    for (int step = 0; step < 200; step++) {
        tick((float)dt);
        i = (i + dt * E / L) / (1.0 + dt * R / L);
        ASSERT_NEAR(reading(2).i_dc, i, 1e-3) << "step " << step;
        // The coil gets what the source's resistance leaves over, so its voltage falls towards
        // zero while the current rises.
        ASSERT_NEAR(reading(2).v_dc, E - R * i, 1e-3) << "step " << step;
    }
    EXPECT_NEAR(reading(2).i_dc, E / R, 1e-4);
    EXPECT_NEAR(reading(0).i_dc, -E / R, 1e-4);
}

// Source, inductor and capacitor in series with X_L = X_C = 1 ohm at 50 Hz:
// the reactances cancel, 10 A flows, and each reactance carries 10 V.
TEST_F(ElectricSolve, SeriesRlcAtResonanceDrawsTheSourceCurrentLimitedOnlyByItsResistance)
{
    start();
    place("base:source_ac", 0, 0, 0);
    place("base:coil", 2, 0, 0);
    place("base:cap_res", 4, 0, 0);
    wire(0, 0, 2, 0);
    wire(2, 1, 4, 0);
    wire(4, 1, 0, 1);
    tick();
    EXPECT_NEAR(reading(2).i_ac, 10.0, 1e-3);
    EXPECT_NEAR(reading(4).i_ac, 10.0, 1e-3);
    EXPECT_NEAR(reading(2).v_ac, 10.0, 1e-3);
    EXPECT_NEAR(reading(4).v_ac, 10.0, 1e-3);
    EXPECT_NEAR(reading(0).v_ac, 0.0, 1e-3); // E - I R
    EXPECT_NEAR(reading(0).i_ac, 10.0, 1e-3);
    // DC and AC are reported apart: a circuit fed by AC alone must not leak anything into the DC
    // figures.
    EXPECT_NEAR(reading(2).i_dc, 0.0, 1e-9);
}

TEST_F(ElectricSolve, DiodeConductsForwardAndBlocksReversed)
{
    start();
    place("base:source10", 0, 0, 0);
    place("base:diode", 2, 0, 0);
    place("base:load10", 4, 0, 0);
    wire(0, 0, 2, 0);
    wire(2, 1, 4, 0);
    wire(4, 1, 0, 1);
    tick();
    EXPECT_TRUE(member(2)->on);
    // The forward drop is subtracted from the EMF, and the loop resistance is 1 + 0.01 + 10 ohms,
    // which gives 9.3 / 11.01 = 0.845 A.
    EXPECT_NEAR(reading(4).i_dc, (10.0 - 0.7) / 11.01, 1e-3);
    ASSERT_TRUE(electric_source_set(store, 0, 0, 0, -10.0f, 1.0f, ELECTRIC_MODE_DC));
    tick();
    // The wiring is untouched and the diode starts out conducting, so the solver has to switch it
    // off by itself once the EMF is reversed.
    EXPECT_FALSE(member(2)->on);
    EXPECT_NEAR(reading(4).i_dc, 0.0, 1e-6);
}

TEST_F(ElectricSolve, SwitchClosesAboveItsGateAndKeepsItsStateAtTheGate)
{
    start();
    place("base:source10", 0, 0, 0);
    place("base:switch", 2, 0, 0);
    place("base:load10", 4, 0, 0);
    place("base:source10", 6, 0, 0);
    wire(0, 0, 2, 1);
    wire(2, 2, 4, 0);
    wire(4, 1, 0, 1);
    // The gate source drives control against common.
    wire(6, 0, 2, 0);
    wire(6, 1, 2, 2);
    // The rows run in order on one switch, and its state carries over from row to row. A gate of
    // 5.0 V occurs from open, from closed and from open again, and has to leave the state as it
    // was each time.
    struct {
        float gate;
        bool closed;
    } steps[] = {{5.0f, false}, {5.1f, true}, {5.0f, true}, {4.9f, false}, {5.0f, false}};
    for (const auto &s : steps) {
        ASSERT_TRUE(electric_source_set(store, 6, 0, 0, s.gate, 1.0f, ELECTRIC_MODE_DC));
        tick();
        EXPECT_EQ(member(2)->on != 0, s.closed) << "gate " << s.gate;
    }
}

TEST_F(ElectricSolve, TransformerDoublesAndRectifierAboveItsTargetStaysStopped)
{
    start();
    place("base:source_ac", 0, 0, 0);
    place("base:xformer", 2, 0, 0);
    place("base:load_big", 4, 0, 0);
    // The source is made stiff with 0.001 ohm and the load is 1 Mohm, so the drops inside source
    // and converter are far below the tolerance and the plain ratio of 2 x 100 V remains.
    ASSERT_TRUE(electric_source_set(store, 0, 0, 0, 100.0f, 0.001f, ELECTRIC_MODE_AC));
    wire(0, 0, 2, 0);
    wire(0, 1, 2, 1);
    wire(2, 2, 4, 0);
    wire(2, 3, 4, 1);
    // Input and output are solved as separate circuits, so the output is given several ticks to
    // follow the input.
    for (int i = 0; i < 5; i++)
        tick();
    EXPECT_NEAR(reading(2).out_v_ac, 200.0, 0.5);
    EXPECT_NEAR(reading(4).v_ac, 200.0, 0.5);
    // Two circuits, the converter listed in both.
    ASSERT_EQ(store->circuit_count, 2u);
    for (uint32_t c = 0; c < 2; c++) {
        // One circuit holds the source and the converter, the other the converter and the load.
        ASSERT_EQ(store->circuits[c].element_count, 2u);
        bool listed = false;
        for (uint32_t k = 0; k < 2; k++)
            listed |= store->elements[store->circuits[c].elements[k]].kind == ELECTRIC_ELEMENT_CONVERTER;
        EXPECT_TRUE(listed) << c;
    }
}

TEST_F(ElectricSolve, RectifierWithItsOutputAboveTheTargetStaysStopped)
{
    start();
    place("base:source_ac", 0, 0, 0);
    place("base:rectifier", 2, 0, 0);
    place("base:source10", 4, 0, 0);
    ASSERT_TRUE(electric_source_set(store, 0, 0, 0, 100.0f, 0.001f, ELECTRIC_MODE_AC));
    ASSERT_TRUE(electric_source_set(store, 4, 0, 0, 300.0f, 0.001f, ELECTRIC_MODE_DC));
    // The second supply holds the output at 300 V, above what the rectifier aims for, so it has no
    // reason to start in any of the three ticks.
    wire(0, 0, 2, 0);
    wire(0, 1, 2, 1);
    wire(2, 2, 4, 0);
    wire(2, 3, 4, 1);
    for (int i = 0; i < 3; i++)
        tick();
    EXPECT_FALSE(member(2)->on);
    // The comparison is exact on purpose: a stopped converter has to leave precisely zero here,
    // not a small remainder.
    EXPECT_EQ(member(2)->conv_g, 0.0f);
}

TEST_F(ElectricSolve, BusWireJoinsSixteenNodePairsAndLinkShiftMovesBits)
{
    start();
    place("base:bus_end", 0, 0, 0);
    place("base:shifter", 2, 0, 0);
    place("base:bus_end", 4, 0, 0);
    wire(0, 0, 2, 0, true);
    wire(2, 1, 4, 0, true);
    // The value is the shift. NAN as the last argument leaves the resistance as it is.
    ASSERT_TRUE(electric_value_set(store, 2, 0, 0, 3.0f, NAN));
    tick();
    // Sixteen links per bus wire plus the shifter's own.
    uint32_t bus_links = 0, inner = 0;
    // The shifter's own links are told from those of the bus wires by their conductance of exactly
    // 1000. A wire item that happened to have this conductance would be miscounted here and below.
    for (uint32_t i = 0; i < store->link_count; i++)
        (store->links[i].conductance == 1000.0f ? inner : bus_links)++;
    EXPECT_EQ(bus_links, 32u);
    // Value 3: bit 0 meets bit 3, bit 12 meets bit 15, bit 13 is dropped.
    ASSERT_EQ(inner, 2u);
    int32_t base = member(2)->base_node;
    // A bus terminal takes sixteen nodes. The block at x = 0 holds nodes 0 to 15, so the shifter
    // starts at 16.
    EXPECT_EQ(store->links[0].node_a, 16u);
    bool found0 = false, found12 = false;
    for (uint32_t i = 0; i < store->link_count; i++) {
        const electric_link_t &l = store->links[i];
        if (l.conductance != 1000.0f)
            continue;
        // The output terminal follows the input after sixteen nodes, so bit 3 of the output is
        // base + 16 + 3.
        found0 |= l.node_a == (uint32_t)base + 0 && l.node_b == (uint32_t)base + 16 + 3;
        found12 |= l.node_a == (uint32_t)base + 12 && l.node_b == (uint32_t)base + 16 + 15;
    }
    EXPECT_TRUE(found0);
    EXPECT_TRUE(found12);
    // A second strand on a bus wire doubles the conductance of its links.
    float one_strand = 0.0f;
    // Zero means that no wire link has been found yet; the first one found ends the search.
    for (uint32_t i = 0; i < store->link_count && one_strand == 0.0f; i++)
        if (store->links[i].conductance != 1000.0f)
            one_strand = store->links[i].conductance;
    wire(0, 0, 2, 0, true);
    tick();
    uint32_t doubled = 0;
    // Doubling a float is exact, so equality is enough. One of the two bus wires got the second
    // strand, which makes 16 links and not 32.
    for (uint32_t i = 0; i < store->link_count; i++)
        doubled += store->links[i].conductance == 2.0f * one_strand;
    EXPECT_EQ(doubled, 16u);
    // A shift beyond the bus width drops every shifted link.
    ASSERT_TRUE(electric_value_set(store, 2, 0, 0, 1e10f, NAN));
    // 1e10 is also more than a 32-bit integer can hold, so the shift must not wrap round to some
    // bit that exists.
    tick();
    inner = 0;
    for (uint32_t i = 0; i < store->link_count; i++)
        inner += store->links[i].conductance == 1000.0f;
    EXPECT_EQ(inner, 0u);
}

TEST_F(ElectricSolve, LimitsBreakOncePerElementInTheirOrder)
{
    start();
    place("base:source_ac", 0, 0, 0);
    place("base:fragile", 2, 0, 0);
    ASSERT_TRUE(electric_source_set(store, 0, 0, 0, 40.0f, 0.001f, ELECTRIC_MODE_AC));
    wire(0, 0, 2, 0);
    wire(0, 1, 2, 1);
    tick();
    // There is room for four, so reports of the 20 V and 0.5 A limits, which 40 V exceeds as well,
    // would show up in the count.
    electric_failure_t f[4];
    // sqrt(2) x 40 = 56.6 V peak against 50 V reverse: reverse, not voltage or current.
    ASSERT_EQ(electric_failures_take(store, f, 4), 1u);
    EXPECT_EQ(f[0].kind, ELECTRIC_FAIL_REVERSE);
    EXPECT_TRUE(reading(2).broken);
    // The queue was emptied by the call above and 40 V still stand across the element, so a second
    // report would appear after these ticks.
    tick();
    tick();
    EXPECT_EQ(electric_failures_take(store, f, 4), 0u) << "a broken element is not checked again";
    // Broken: voltages, no current.
    EXPECT_NEAR(reading(2).v_ac, 40.0, 0.01);
    EXPECT_EQ(reading(2).i_ac, 0.0f);
}

// The load joins after the last tick, so no solution covers it. The reading then falls back on the
// block's definition and says so with solved = 0, while a cell without a member gives no reading
// at all.
TEST_F(ElectricSolve, ReadingOfAMemberPlacedAfterTheBuildHasDefinitionValues)
{
    start();
    place("base:source10", 0, 0, 0);
    tick();
    place("base:load10", 2, 0, 0);
    electric_reading_t r;
    ASSERT_TRUE(electric_read(store, 2, 0, 0, &r));
    EXPECT_EQ(r.solved, 0);
    EXPECT_EQ(r.element, ELECTRIC_ELEMENT_LOAD);
    EXPECT_FLOAT_EQ(r.resistance, 10.0f);
    EXPECT_FALSE(electric_read(store, 50, 0, 0, &r));
}

TEST_F(ElectricSolve, StrandsAddedOrCutChangeTheWiresConductanceAtTheNextSolve)
{
    start();
    place("base:source10", 0, 0, 0);
    place("base:load9", 2, 0, 0);
    uint16_t thin = items_id_get("base:thin");
    // The thin wire goes in directly because the test needs its resistance to count; the return
    // wire is the plain one. With one strand the loop is 1 + 9 + 2 = 12 ohms.
    ASSERT_EQ(electric_wire_connect(store, 0, 0, 0, 0, 2, 0, 0, 0, thin, 293.0f), ELECTRIC_WIRE_NEW);
    wire(0, 1, 2, 1);
    tick();
    struct {
        int strands;
        double ohms;
    } steps[] = {{2, 1.0}, {4, 0.5}, {3, 2.0 / 3.0}, {1, 2.0}};
    EXPECT_NEAR(reading(2).i_dc, 10.0 / 12.0, 1e-4);
    int strands = 1;
    for (const auto &s : steps) {
        // Strands are added from the far end, which must find the same wire, and are cut one per
        // call at the near end. The count goes 1, 2, 4, 3, 1, and n strands have 2 / n ohms.
        for (; strands < s.strands; strands++)
            ASSERT_EQ(electric_wire_connect(store, 2, 0, 0, 0, 0, 0, 0, 0, thin, 293.0f), ELECTRIC_WIRE_STRAND);
        for (; strands > s.strands; strands--)
            ASSERT_TRUE(electric_wire_cut(store, 0, 0, 0, 0, nullptr));
        tick();
        EXPECT_NEAR(reading(2).i_dc, 10.0 / (10.0 + s.ohms), 1e-4) << s.strands << " strands";
    }
}

TEST_F(ElectricSolve, BatteryConnectsOnlyWhileItCanChargeOrDischarge)
{
    start();
    place("base:battery", 0, 0, 0);
    place("base:source10", 2, 0, 0);
    wire(0, 0, 2, 0);
    wire(0, 1, 2, 1);
    const block_electric_t *def = electric_def_of(blocks_id_get("base:battery"));
    const double capacity = 3600.0;
    // The EMF runs from emf_empty at no charge to the full emf at capacity.
    struct {
        double charge;
        float emf;
    } emfs[] = {{0.0, 10.0f}, {capacity / 2, 11.0f}, {capacity, 12.0f}};
    for (const auto &c : emfs) {
        ASSERT_TRUE(electric_charge_set(store, 0, 0, 0, c.charge));
        // The EMF is linear in the charge: 10 + (12 - 10) x 1800 / 3600 = 11 V at half charge.
        EXPECT_NEAR(electric_battery_emf(def, member(0)), c.emf, 1e-5) << c.charge;
    }
    // 15 V against a nearly full battery: it connects and charges.
    ASSERT_TRUE(electric_source_set(store, 2, 0, 0, 15.0f, 1.0f, ELECTRIC_MODE_DC));
    ASSERT_TRUE(electric_charge_set(store, 0, 0, 0, capacity - 100.0));
    // At a charge of 3500 the EMF is about 11.94 V, so 15 V drive roughly 3.06 / 1.1 = 2.8 A into
    // the battery. A positive current charges it.
    tick();
    EXPECT_TRUE(member(0)->on);
    EXPECT_GT(reading(0).i_dc, 0.0f);
    // A step of no time moves no charge; a step of 50 ms does.
    double q = member(0)->state;
    // The comparison below is exact, so a step of zero length may not disturb the charge even by
    // rounding.
    electric_step(store, 0.0f);
    EXPECT_EQ(member(0)->state, q);
    electric_step(store, 0.05f);
    EXPECT_GT(member(0)->state, q);
    // Full on a higher voltage: it disconnects.
    ASSERT_TRUE(electric_charge_set(store, 0, 0, 0, capacity));
    tick();
    EXPECT_FALSE(member(0)->on);
    // Under a load it discharges while it has charge, and disconnects empty.
    ASSERT_TRUE(electric_source_set(store, 2, 0, 0, 0.0f, 10.0f, ELECTRIC_MODE_DC));
    ASSERT_TRUE(electric_charge_set(store, 0, 0, 0, 100.0));
    // A source of 0 V behind 10 ohms acts as a plain load. The battery's 10.06 V drive about 1 A
    // through it, negative because the battery delivers.
    tick();
    EXPECT_TRUE(member(0)->on);
    EXPECT_LT(reading(0).i_dc, 0.0f);
    ASSERT_TRUE(electric_charge_set(store, 0, 0, 0, 0.0));
    // The EMF at no charge is still 10 V and would drive a current, so it is the missing charge
    // that has to disconnect the battery.
    tick();
    EXPECT_FALSE(member(0)->on);
}

TEST_F(ElectricSolve, SwitchThatKeepsFlippingStopsAfterEightPassesAndGoesOnAtTheNextCall)
{
    start();
    place("base:source10", 0, 0, 0);
    place("base:switch", 2, 0, 0);
    place("base:load10", 4, 0, 0);
    wire(0, 0, 2, 1);
    wire(2, 2, 4, 0);
    wire(4, 1, 0, 1);
    // The gate sees the source open (10 V, closes) or the switch's own drop
    // (under 1 V, opens): it flips at every pass.
    wire(0, 0, 2, 0);
    // Nothing is changed between the calls, so the resolve flag left set is what makes the next
    // one work again. The result depends on the even number of passes: an odd limit would end a
    // call in the opposite state.
    for (int call = 0; call < 3; call++) {
        electric_solve(store, nullptr);
        EXPECT_TRUE(store->resolve) << call;
        // Eight flips from open leave it open.
        EXPECT_FALSE(member(2)->on) << call;
    }
}

TEST_F(ElectricSolve, FirstExceededLimitInOrderNamesTheFailure)
{
    start();
    struct {
        float emf;
        uint8_t mode;
        uint8_t kind;
    } cases[] = {
        {40.0f, ELECTRIC_MODE_AC, ELECTRIC_FAIL_REVERSE}, // 56.6 V peak, 4 A
        {30.0f, ELECTRIC_MODE_DC, ELECTRIC_FAIL_VOLTAGE}, // 30 V and 3 A: voltage first
        {15.0f, ELECTRIC_MODE_DC, ELECTRIC_FAIL_CURRENT}, // 1.5 A at 15 V
        {4.0f, ELECTRIC_MODE_DC, ELECTRIC_FAIL_NONE},
    };
    int32_t x = 0;
    for (const auto &c : cases) {
        // Each case is a loop of its own, four cells after the one before, so a single tick tests
        // them together. The mode of the placed source is overwritten by electric_source_set.
        place("base:source_ac", x, 0, 0);
        place("base:fragile", x + 2, 0, 0);
        ASSERT_TRUE(electric_source_set(store, x, 0, 0, c.emf, 0.001f, c.mode));
        wire(x, 0, x + 2, 0);
        wire(x, 1, x + 2, 1);
        x += 4;
    }
    tick();
    electric_failure_t f[8];
    uint32_t n = electric_failures_take(store, f, 8);
    x = 0;
    for (const auto &c : cases) {
        uint8_t got = ELECTRIC_FAIL_NONE;
        // Failures are matched to their case by the cell of the fragile block, so the order of the
        // queue does not matter.
        for (uint32_t i = 0; i < n; i++)
            if (f[i].x == x + 2)
                got = f[i].kind;
        EXPECT_STREQ(electric_fail_name(got), electric_fail_name(c.kind)) << c.emf;
        x += 4;
    }
    // The search above would hide a second report for the same block; the total rules it out.
    EXPECT_EQ(n, 3u);
}

TEST_F(ElectricSolve, LoadedWireOfTheWrongKindForItsTerminalsTakesNoPart)
{
    start();
    place("base:source10", 0, 0, 0);
    place("base:load10", 2, 0, 0);
    wire(0, 0, 2, 0);
    wire(0, 1, 2, 1);
    // The bound is an upper limit used to size the buffer; after writing, the vector is cut to the
    // bytes really used.
    std::vector<uint8_t> bytes(electric_serialized_bound(store));
    net_buffer_t w = net_buffer_writer(bytes.data(), bytes.size());
    ASSERT_TRUE(electric_serialize(store, &w, 21));
    bytes.resize(w.position);
    // Loading takes the wire as saved; the first one now names a bus item.
    const std::string plain = "base:wire", bus = "base:buss";
    auto at = std::search(bytes.begin(), bytes.end(), plain.begin(), plain.end());
    ASSERT_NE(at, bytes.end());
    // Both names have nine characters, so the overwrite leaves lengths and offsets in the section
    // as they were.
    std::copy(bus.begin(), bus.end(), at);
    electric_store_t *loaded = electric_store_create();
    net_buffer_t r = net_buffer_reader(bytes.data(), bytes.size());
    ASSERT_TRUE(electric_deserialize(loaded, &r, 21));
    // The load keeps the mismatched wire in the list. It is the solve that leaves it out, with no
    // node and no conductance.
    ASSERT_EQ(loaded->wire_count, 2u);
    ASSERT_EQ(loaded->wires[0].item, items_id_get("base:buss"));
    electric_solve(loaded, nullptr);
    EXPECT_EQ(loaded->wires[0].node_a, -1);
    EXPECT_EQ(loaded->wires[0].conductance, 0.0f);
    EXPECT_EQ(loaded->link_count, 0u);
    electric_reading_t r2;
    ASSERT_TRUE(electric_read(loaded, 2, 0, 0, &r2));
    EXPECT_NEAR(r2.i_dc, 0.0, 1e-6) << "the loop is open";
    electric_store_destroy(loaded);
}

// Plays the mechanical world for the solver. The callbacks are static because they are handed over
// as plain function pointers, and they find their object through user. speed feeds the solver a
// fixed angular speed; curve counts how often a torque curve is handed out and keeps the last
// standstill torque.
struct shaft_t {
    float omega = 0.0f;
    int curves = 0;
    float torque0 = 0.0f;
    static float speed(void *user, int32_t, int32_t, int32_t) { return ((shaft_t *)user)->omega; }
    static void curve(void *user, int32_t, int32_t, int32_t, float torque0, float)
    {
        ((shaft_t *)user)->curves++;
        ((shaft_t *)user)->torque0 = torque0;
    }
};

TEST_F(ElectricSolve, MachineSpunFasterThanItsSupplyGeneratesAndItsReadingMatchesTheSolve)
{
    start();
    place("base:machine", 0, 0, 0);
    place("base:load9", 2, 0, 0);
    wire(0, 0, 2, 0);
    wire(0, 1, 2, 1);
    shaft_t shaft;
    shaft.omega = 10.0f;
    electric_world_ops_t ops{};
    ops.user = &shaft;
    ops.efficiency = 0.5f;
    ops.omega = shaft_t::speed;
    ops.machine_curve = shaft_t::curve;
    // One solve: the machine was idle when its EMF was stamped (k w = 10 V)
    // and turns generating afterwards; its reading still belongs to that solve.
    EXPECT_TRUE(electric_solve(store, &ops));
    EXPECT_EQ(member(0)->machine_state, 1);
    electric_reading_t machine = reading(0), load = reading(2);
    EXPECT_NEAR(load.i_dc, 1.0, 1e-4);
    EXPECT_NEAR(machine.emf, 10.0, 1e-4);
    // The 10 V drive 1 A through 1 + 9 ohms. Were the reading worked out from the state after the
    // solve, with the EMF already halved, machine and load would disagree.
    EXPECT_NEAR(machine.i_dc, -load.i_dc, 1e-4);
    // Generating now: the EMF is scaled by the efficiency.
    electric_solve(store, &ops);
    // 10 V x 0.5 = 5 V over the same 10 ohms gives 0.5 A.
    EXPECT_NEAR(reading(2).i_dc, 0.5, 1e-4);
    EXPECT_NEAR(reading(0).i_dc, -0.5, 1e-4);
}

TEST_F(ElectricSolve, MachineCurveGoesToTheWorldOnlyWhenItsTorqueMovesOverATenthOfAPercent)
{
    start();
    place("base:source10", 0, 0, 0);
    place("base:machine", 2, 0, 0);
    wire(0, 0, 2, 0);
    wire(0, 1, 2, 1);
    shaft_t shaft;
    // At k = 1 the machine's own EMF is 20 V, twice the supply's.
    shaft.omega = 20.0f;
    electric_world_ops_t ops{};
    ops.user = &shaft;
    ops.efficiency = 1.0f;
    ops.omega = shaft_t::speed;
    ops.machine_curve = shaft_t::curve;
    tick(0.05f, &ops);
    // Spun faster than the 10 V supply would drive it: generating, with the
    // standstill torque k Vth / (R + R_th) = 10 / 2.
    EXPECT_EQ(member(2)->machine_state, 1);
    EXPECT_NEAR(shaft.torque0, 5.0, 1e-3);
    struct {
        float emf;
        bool handed;
    } cases[] = {{10.004f, false}, {10.1f, true}, {10.1f, false}, {10.0f, true}};
    for (const auto &c : cases) {
        // The torque is EMF / 2. 10.004 V moves it by 0.04 percent, below the threshold; 10.1 V
        // moves it by 1 percent and is handed over; the repeat changes nothing; going back to 10 V
        // is again about 1 percent.
        int before = shaft.curves;
        ASSERT_TRUE(electric_source_set(store, 0, 0, 0, c.emf, 1.0f, ELECTRIC_MODE_DC));
        tick(0.05f, &ops);
        EXPECT_EQ(shaft.curves > before, c.handed) << c.emf;
    }
}

} // namespace
