// Block electric definitions: terminals and nodes, terminal references, links,
// element kinds and their terminal rules, parameters, limits, winding and the
// logic element's pins, tables and kinds, each with the warning it logs.
#include "content/block_electric.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <string>

#include "engine/intern.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "tests/support/log_env.h"
#include "tests/support/test_support.h"

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new log_env_t(LOG_DEBUG, LOG_ENV_WITHOUT_EVENTS));

// n terminals named t0.. (plain unless listed in buses), as JSON.
std::string terminals(int n, const std::string &buses = "", const char *prefix = "t")
{
    // With n = 2 and buses = "0" the result is [{"name": "t0", "bus": true},{"name": "t1"}]; the
    // comma goes before each entry but the first.
    std::string text = "[";
    for (int i = 0; i < n; i++) {
        // A plain substring search on the index, so "25" marks terminals 2 and 5. It suits
        // one-digit indices: "10" would mark 0 and 1 as well as 10.
        bool bus = buses.find(std::to_string(i)) != std::string::npos;
        text += std::string(i ? "," : "") + R"({"name": ")" + prefix + std::to_string(i) + "\"" +
                (bus ? R"(, "bus": true})" : "}");
    }
    return text + "]";
}

// Fixture that feeds JSON text through the parser into e, then lets a test check both the fields
// and the warnings logged since it began. The helpers stack: parse_logic wraps its text for
// parse_element, which wraps it for parse.
class Electric : public ::testing::Test {
protected:
    // The log text keeps growing across tests, so its length at the start marks where this test's
    // own output begins.
    void SetUp() override { mark = log_text().size(); }
    // Parses the "electric" object text into e.
    bool parse(const std::string &text)
    {
        // Text that isn't valid JSON fails the test here with the text shown, which separates a
        // typo in a test from a refusal by the parser under test.
        const char *error = nullptr;
        EXPECT_TRUE(json_parse(&doc, text.data(), text.size(), &error, nullptr)) << text;
        // Zeroed before each parse, so a field the parser leaves alone reads 0 rather than a value
        // from the previous parse in the same test.
        memset(&e, 0, sizeof(e));
        // The result is false when the element is refused; tests that care only about the fields
        // ignore it.
        return _block_electric_parse("base:thing", &doc, &e);
    }
    bool parse_element(const std::string &terminal_json, const std::string &element)
    {
        return parse(R"({"terminals": )" + terminal_json + R"(, "element": )" + element + "}");
    }
    bool parse_logic(const std::string &terminal_json, const std::string &logic)
    {
        // Only the logic object can be passed in here. A test that also needs a key beside it,
        // such as "value", has to call parse_element.
        return parse_element(terminal_json, R"({"type": "logic", "logic": )" + logic + "}");
    }
    std::string new_log() { return log_text().substr(mark); }
    // Counts from the start of the test and not from the last parse, so expected counts add up
    // when a test provokes the same warning several times.
    size_t warnings(const std::string &needle) { return count_of(new_log(), needle); }

    json_doc_t doc;
    block_electric_t e;
    size_t mark = 0;
};

TEST_F(Electric, EmptyObjectIsElectricWithDefaultWires)
{
    parse("{}");
    EXPECT_EQ(e.electric, 1);
    EXPECT_EQ(e.max_wires, 8);
    EXPECT_EQ(e.element, ELECTRIC_ELEMENT_NONE);
    // An element would set this to 1 by default, so 0 shows that the element's parameters were not
    // touched.
    EXPECT_EQ(e.from_ac, 0) << "parameters are read only for an element";
}

TEST_F(Electric, TerminalsTakeConsecutiveNodesAndElevenAreCut)
{
    // A plain terminal takes one node and a bus takes 16. So "a" gets node 0, "d" nodes 1 to 16,
    // the number 7 node 17 and the last entry node 18, 19 nodes in all.
    parse(R"({"terminals": [{"name": "a", "at": [0, 1]}, {"name": "d", "bus": true}, 7,
                            {"name": "longname9", "at": [0.25, "x", 0.75, 9]}]})");
    ASSERT_EQ(e.terminal_count, 4);
    EXPECT_EQ(e.terminal_node[0], 0);
    EXPECT_EQ(e.terminal_node[1], 1);
    EXPECT_EQ(e.terminal_node[2], 17) << "a non-object entry is a plain terminal with defaults";
    EXPECT_EQ(e.terminal_node[3], 18);
    EXPECT_EQ(e.node_count, 19);
    // Indexed by terminal and not by node: "d" is terminal 1, so bit 1 is set.
    EXPECT_EQ(e.bus_mask, 0x2);
    // Names are cut to seven characters.
    EXPECT_STREQ(e.terminal_names[3], "longnam");
    EXPECT_STREQ(e.terminal_names[2], "");
    // Each coordinate falls back to 0.5 by itself: [0, 1] lacks the third, and "x" isn't a number.
    // The fourth number, 9, is ignored.
    float a[3] = {0, 1, 0.5f}, third[3] = {0.5f, 0.5f, 0.5f}, last[3] = {0.25f, 0.5f, 0.75f};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(e.terminal_at[0][i], a[i]);
        EXPECT_EQ(e.terminal_at[2][i], third[i]);
        EXPECT_EQ(e.terminal_at[3][i], last[i]);
    }

    // One more than the limit: t0 to t9 are kept, t10 is dropped, and a single warning is logged.
    parse(R"({"terminals": )" + terminals(11) + "}");
    EXPECT_EQ(e.terminal_count, 10);
    EXPECT_STREQ(e.terminal_names[9], "t9");
    EXPECT_EQ(warnings("Block 'base:thing': at most 10 electric terminals"), 1u);
}

TEST_F(Electric, ReferencesResolveToNodesAndBits)
{
    // "a" is node 0 and "d" starts at node 1, so "d.3" is node 1 + 3 = 4 and "d.15" is node 16. A
    // bus needs a bit from 0 to 15 and a plain terminal must have none. The dot always splits the
    // reference, so the terminal named "x.y" can't be reached.
    parse(R"({"terminals": [{"name": "a"}, {"name": "d", "bus": true}, {"name": "x.y"}]})");
    struct { const char *ref; int node; int bit; } cases[] = {
        {"a", 0, 255},  {"d.3", 4, 3},  {"d.15", 16, 15}, {"d.0", 1, 0},  {"d", -1, 255},
        {"a.1", -1, 255}, {"d.16", -1, 255}, {"d.", -1, 255}, {"d.x", -1, 255}, {"d.-1", -1, 255},
        {"e", -1, 255}, {"", -1, 255},  {"x.y", -1, 255}, {"A", -1, 255}, {"d.99999999999", -1, 255},
    };
    for (auto c : cases) {
        // Preset to a value no case expects, so the check proves that the parser wrote the bit,
        // with 255 standing for "no bit" on failures and plain terminals alike.
        uint8_t bit = 7;
        EXPECT_EQ(_block_electric_node_parse(&e, c.ref, &bit), c.node) << c.ref;
        EXPECT_EQ(bit, c.bit) << c.ref;
    }
    uint8_t bit = 7;
    EXPECT_EQ(_block_electric_node_parse(&e, nullptr, &bit), -1);
    EXPECT_EQ(bit, 255);
}

TEST_F(Electric, NamesCompareOverTheirWholeLength)
{
    // The longer name comes first on purpose: a comparison over the reference's length alone would
    // find "inputs" for "in" and return 0 in place of 1. The null bit pointer shows that the bit
    // output is optional.
    parse(R"({"terminals": [{"name": "inputs"}, {"name": "in"}]})");
    EXPECT_EQ(_block_electric_node_parse(&e, "in", nullptr), 1);
    EXPECT_EQ(_block_electric_node_parse(&e, "inp", nullptr), -1);
    EXPECT_EQ(_block_electric_node_parse(&e, "inputs", nullptr), 0);
}

TEST_F(Electric, LinksNeedTwoDifferentResolvedEnds)
{
    // Nodes are a = 0, d = 1 to 16 and b = 17. Of the six entries only the first and last are
    // kept; the third member of the last is ignored. An end that is absent or not a string is
    // shown as '?' in the warning.
    parse(R"({"terminals": [{"name": "a"}, {"name": "d", "bus": true}, {"name": "b"}],
              "links": [["a", "d.3"], ["a", "a"], ["a"], 5, ["d", 2], ["b", "d.15", "ignored"]]})");
    ASSERT_EQ(e.link_count, 2);
    EXPECT_EQ(e.links[0][0], 0);
    EXPECT_EQ(e.links[0][1], 4);
    // 255 marks an end on a plain terminal, while the bus end keeps its bit number beside its
    // node.
    EXPECT_EQ(e.link_bits[0][0], 255);
    EXPECT_EQ(e.link_bits[0][1], 3);
    EXPECT_EQ(e.links[1][0], 17);
    EXPECT_EQ(e.links[1][1], 16);
    EXPECT_EQ(e.link_bits[1][1], 15);
    EXPECT_EQ(warnings("electric link 'a'-'a' names no two terminals"), 1u);
    EXPECT_EQ(warnings("electric link 'a'-'?' names no two terminals"), 1u);
    EXPECT_EQ(warnings("electric link '?'-'?' names no two terminals"), 1u);
    EXPECT_EQ(warnings("electric link 'd'-'?' names no two terminals"), 1u);
}

TEST_F(Electric, SeventeenLinksKeepSixteen)
{
    // The modulo keeps every reference valid: link 16 goes to "d.0" again, like link 0. All 17
    // would resolve, so only the limit can drop the last one.
    std::string links = "[";
    for (int i = 0; i < 17; i++)
        links += std::string(i ? "," : "") + R"(["a", "d.)" + std::to_string(i % 16) + "\"]";
    parse(R"({"terminals": [{"name": "a"}, {"name": "d", "bus": true}], "link_shift": true, "links": )" + links + "]}");
    EXPECT_EQ(e.link_count, 16);
    EXPECT_EQ(e.link_shift, 1);
    EXPECT_EQ(warnings("Block 'base:thing': at most 16 electric links"), 1u);
}

TEST_F(Electric, MaxWiresIsClamped)
{
    // The number loses its fraction and is then held between 1 and 64, so 12.9 gives 12 and 0.5
    // gives 1. Text such as "4" is not converted and leaves the default of 8.
    struct { const char *json; int wires; } cases[] = {
        {"0", 1}, {"100", 64}, {"12.9", 12}, {"-3", 1}, {"\"4\"", 8}, {"64", 64}, {"0.5", 1}};
    for (auto c : cases) {
        parse(std::string(R"({"max_wires": )") + c.json + "}");
        EXPECT_EQ(e.max_wires, c.wires) << c.json;
    }
    parse(R"({"link_shift": false})");
    EXPECT_EQ(e.max_wires, 8);
}

TEST_F(Electric, ElementKindsNeedTheirTerminals)
{
    // The codes are written as plain numbers, so reordering or inserting enum values makes this
    // test fail. The last column is the smallest number of terminals for each kind.
    struct { const char *type; int code; int needed; } kinds[] = {
        {"load", 1, 2}, {"source", 2, 2}, {"machine", 3, 2}, {"converter", 4, 4}, {"capacitor", 5, 2},
        {"inductor", 6, 2}, {"diode", 7, 2}, {"switch", 8, 3}, {"battery", 9, 2}};
    for (auto k : kinds) {
        std::string element = std::string(R"({"type": ")") + k.type + "\"}";
        EXPECT_TRUE(parse_element(terminals(k.needed), element)) << k.type;
        EXPECT_EQ(e.element, k.code) << k.type;
        // One terminal fewer resets the element to 0 but keeps the terminals already read, so a
        // refusal doesn't clear the whole definition.
        EXPECT_FALSE(parse_element(terminals(k.needed - 1), element)) << k.type;
        EXPECT_EQ(e.element, 0) << k.type;
        EXPECT_EQ(e.terminal_count, k.needed - 1) << "terminals stay";
        // The kind's name is part of the text searched for, so the count stays at 1 although the
        // log builds up over the loop.
        EXPECT_EQ(warnings(std::string("Block 'base:thing': an electric ") + k.type + " needs " +
                           std::to_string(k.needed) + " terminals"),
                  1u)
            << k.type;
    }
}

TEST_F(Electric, UnknownOrMissingElementTypeIsRefused)
{
    // A type that is absent or not a string is reported as '?', which is why that warning is
    // expected twice and the one for 'resistor' once.
    EXPECT_FALSE(parse_element(terminals(2), R"({"type": "resistor"})"));
    EXPECT_FALSE(parse_element(terminals(2), "{}"));
    EXPECT_FALSE(parse_element(terminals(2), R"({"type": 3})"));
    EXPECT_EQ(e.element, 0);
    const char *tail = "' (load/source/machine/converter/capacitor/inductor/diode/switch/battery/logic)";
    EXPECT_EQ(warnings(std::string("Block 'base:thing': unknown electric element 'resistor") + tail), 1u);
    EXPECT_EQ(warnings(std::string("Block 'base:thing': unknown electric element '?") + tail), 2u);
    // An element that isn't an object is skipped without a warning, so the total stays at the
    // three from above.
    parse_element(terminals(2), "[]");
    EXPECT_EQ(e.element, 0) << "a non-object element is no element";
    EXPECT_EQ(warnings("unknown electric element"), 3u);
}

TEST_F(Electric, OnlyTheElementsOwnPinsMustBePlain)
{
    // A switch uses three pins, so the bus at index 2 is one of them. A load uses just the first
    // two, so the same terminals pass; it is refused once terminal 0 is the bus.
    EXPECT_FALSE(parse_element(terminals(3, "2"), R"({"type": "switch"})"));
    EXPECT_EQ(warnings("Block 'base:thing': an electric switch's pins cannot be bus terminals"), 1u);
    EXPECT_TRUE(parse_element(terminals(3, "2"), R"({"type": "load"})"));
    EXPECT_EQ(e.element, ELECTRIC_ELEMENT_LOAD);
    EXPECT_FALSE(parse_element(terminals(2, "0"), R"({"type": "load"})"));
    EXPECT_EQ(warnings("an electric load's pins cannot be bus terminals"), 1u);
}

TEST_F(Electric, ParametersTakeDefaultsAndBounds)
{
    // Defaults of a source: resistance 1, emf 0, "current" dc and "from" ac, stored as 0 and 1.
    parse_element(terminals(2), R"({"type": "source"})");
    EXPECT_EQ(e.resistance, 1.0f);
    EXPECT_EQ(e.emf, 0.0f);
    EXPECT_EQ(e.value, 0.0f);
    EXPECT_EQ(e.current_ac, 0);
    EXPECT_EQ(e.from_ac, 1);
    // Bounds differ by field. A negative resistance falls back to 1 and a negative value to 0,
    // while emf and emf_empty keep their sign and k may be 0.
    parse_element(terminals(2), R"({"type": "source", "resistance": -2, "emf": -12, "k": 0, "ripple": 0.5,
                                    "emf_empty": -1, "value": -4, "current": "ac", "from": "dc"})");
    EXPECT_EQ(e.resistance, 1.0f);
    EXPECT_EQ(e.emf, -12.0f);
    EXPECT_EQ(e.k, 0.0f);
    EXPECT_EQ(e.ripple, 0.5f);
    EXPECT_EQ(e.emf_empty, -1.0f);
    EXPECT_EQ(e.value, 0.0f);
    EXPECT_EQ(e.current_ac, 1);
    EXPECT_EQ(e.from_ac, 0);
    // The default of "value" depends on the kind: 1 for a converter, 0 for the source above.
    parse_element(terminals(4), R"({"type": "converter", "k": 2.5})");
    EXPECT_EQ(e.value, 1.0f);
    EXPECT_EQ(e.k, 2.5f);
}

TEST_F(Electric, NumbersBeyondTheFloatRangeAreHeldAtItsEnds)
{
    // 1e300 is a valid double but far beyond FLT_MAX, about 3.4e38. The bound keeps infinities out
    // of the stored floats, and the sign is kept, as with emf.
    parse(R"({"terminals": [{"at": [1e300, -1e300, 0.25]}, {}], "element": {"type": "source",
              "resistance": 1e300, "emf": -1e300, "emf_empty": 1e300, "value": 1e300}})");
    EXPECT_EQ(e.terminal_at[0][0], FLT_MAX);
    EXPECT_EQ(e.terminal_at[0][1], -FLT_MAX);
    EXPECT_EQ(e.terminal_at[0][2], 0.25f);
    EXPECT_EQ(e.resistance, FLT_MAX);
    EXPECT_EQ(e.emf, -FLT_MAX);
    EXPECT_EQ(e.emf_empty, FLT_MAX);
    EXPECT_EQ(e.value, FLT_MAX);
    // The capacity is also multiplied on its way into value, and the result still ends at FLT_MAX.
    parse_element(terminals(2), R"({"type": "battery", "capacity": 1e300})");
    EXPECT_EQ(e.value, FLT_MAX);
}

TEST_F(Electric, BatteryValueComesOnlyFromCapacity)
{
    // Capacity is scaled by 3600, so 2 becomes 7200. A battery ignores the "value" key, and a
    // negative capacity gives 0.
    parse_element(terminals(2), R"({"type": "battery", "capacity": 2})");
    EXPECT_EQ(e.value, 7200.0f);
    parse_element(terminals(2), R"({"type": "battery", "value": 5})");
    EXPECT_EQ(e.value, 0.0f);
    parse_element(terminals(2), R"({"type": "battery", "value": 5, "capacity": -1})");
    EXPECT_EQ(e.value, 0.0f);
}

TEST_F(Electric, CurrentAndFromAcceptOnlyLowerCaseDcOrAc)
{
    // A rejected word leaves that key's own default, dc for "current" and ac for "from", and is
    // quoted in a warning; the element itself is kept.
    parse_element(terminals(2), R"({"type": "source", "current": "AC", "from": "xx"})");
    EXPECT_EQ(e.current_ac, 0);
    EXPECT_EQ(e.from_ac, 1);
    EXPECT_EQ(warnings("Block 'base:thing': electric \"current\" must be dc/ac, not 'AC'"), 1u);
    EXPECT_EQ(warnings("Block 'base:thing': electric \"from\" must be dc/ac, not 'xx'"), 1u);
}

TEST_F(Electric, LimitsAndWinding)
{
    // A negative limit is stored as 0, and the other limits in the same object are still read.
    parse(R"({"terminals": )" + terminals(2) + R"(, "element": {"type": "machine"},
              "limits": {"max_temperature": 400, "max_voltage": -5, "reverse_voltage": 30, "max_current": 2,
                         "on_exceed": "pop"},
              "winding": {"heat_capacity": 5, "conductance": 0.5}})");
    EXPECT_EQ(e.max_temperature, 400.0f);
    EXPECT_EQ(e.max_voltage, 0.0f);
    EXPECT_EQ(e.reverse_voltage, 30.0f);
    EXPECT_EQ(e.max_current, 2.0f);
    EXPECT_EQ(e.on_exceed, ELECTRIC_EXCEED_POP);
    EXPECT_EQ(e.winding_heat_capacity, 5.0f);
    EXPECT_EQ(e.winding_conductance, 0.5f);

    // An unknown on_exceed falls back to break with a warning. A winding counts only with both of
    // its numbers: without a conductance, the valid heat capacity of 5 is dropped too.
    parse(R"({"terminals": )" + terminals(2) + R"(, "element": {"type": "machine"},
              "limits": {"on_exceed": "explode"}, "winding": {"heat_capacity": 5}})");
    EXPECT_EQ(e.on_exceed, ELECTRIC_EXCEED_BREAK);
    EXPECT_EQ(warnings("Block 'base:thing': electric limits on_exceed 'explode' (break/pop)"), 1u);
    EXPECT_EQ(e.winding_heat_capacity, 0.0f);
    EXPECT_EQ(e.winding_conductance, 0.0f);
}

TEST_F(Electric, LimitsNeedAnElement)
{
    // Without an element the limits object isn't read at all, so even the valid "pop" leaves
    // on_exceed at its zeroed value.
    parse(R"({"terminals": )" + terminals(2) + R"(, "limits": {"max_voltage": 10, "on_exceed": "pop"}})");
    EXPECT_EQ(e.max_voltage, 0.0f);
    EXPECT_EQ(e.on_exceed, 0);
    parse(R"({"terminals": )" + terminals(1) + R"(, "element": {"type": "load"}, "limits": {"max_voltage": 10}})");
    EXPECT_EQ(e.max_voltage, 0.0f) << "a refused element reads no limits";
}

TEST_F(Electric, LogicValueDefaultsByKind)
{
    // Three terminals suffice for a clock, the two every logic element has plus one output. Its
    // default value is 10, whereas a delay's is 1.
    parse_logic(terminals(3), R"({"kind": "clock"})");
    EXPECT_EQ(e.element, ELECTRIC_ELEMENT_LOGIC);
    EXPECT_EQ(e.logic_kind, ELECTRIC_LOGIC_CLOCK);
    EXPECT_EQ(e.value, 10.0f);
    parse_element(terminals(3), R"({"type": "logic", "value": -1, "logic": {"kind": "clock"}})");
    EXPECT_EQ(e.value, 10.0f) << "a logic value at or below 0 takes the default";
    // Terminals 0 and 1 are not logic pins, so the input sits at node 2 and the output at node 3.
    parse_logic(terminals(4), R"({"kind": "delay"})");
    EXPECT_EQ(e.logic_kind, ELECTRIC_LOGIC_DELAY);
    EXPECT_EQ(e.value, 1.0f);
    EXPECT_EQ(e.logic_inputs, 1);
    EXPECT_EQ(e.logic_outputs, 1);
    EXPECT_EQ(e.input_nodes[0], 2);
    EXPECT_EQ(e.output_nodes[0], 3);
    EXPECT_EQ(e.output_resistance, 1000.0f);
    EXPECT_EQ(e.logic_edge, ELECTRIC_EDGE_RISING);
}

TEST_F(Electric, UnknownLogicKindIsRefusedWithTheKindList)
{
    // The whole list of kinds is compared, so a change to the wording or order of the message has
    // to be made here as well.
    EXPECT_FALSE(parse_logic(terminals(4), R"({"kind": "adder"})"));
    EXPECT_EQ(e.element, 0);
    EXPECT_EQ(warnings("Block 'base:thing': unknown logic kind 'adder' (table/clock/delay/edge/sr_latch/d_latch/"
                       "d_flipflop/jk_flipflop/register/shift_register/counter/mux/demux/seg7/display)"),
              1u);
}

TEST_F(Electric, LogicTableStoresTheTruthTable)
{
    // Two inputs, one output and the two leading terminals make five. With no "kind" given, the
    // element is a table, and blanks and line breaks between the bits are skipped.
    std::string pins = terminals(5);
    EXPECT_TRUE(parse_logic(pins, R"({"inputs": 2, "table": "0 1\n1 0"})"));
    EXPECT_EQ(e.logic_kind, ELECTRIC_LOGIC_TABLE);
    EXPECT_EQ(e.input_bit_count, 2);
    EXPECT_EQ(e.output_bit_count, 1);
    EXPECT_EQ(e.logic_table, 0b0110u);
    EXPECT_EQ(warnings("needs"), 0u);

    // Two inputs and one output need 2^2 · 1 = 4 bits. A wrong length is only a warning: the parse
    // still returns true.
    EXPECT_TRUE(parse_logic(pins, R"({"inputs": 2, "table": "011"})"));
    EXPECT_EQ(e.element, ELECTRIC_ELEMENT_LOGIC) << "the element stays";
    EXPECT_EQ(warnings("Block 'base:thing': a logic table of 2 inputs and 1 outputs needs 4 bits, not 3"), 1u);

    EXPECT_TRUE(parse_logic(pins, R"({"inputs": 2, "settable": true})"));
    EXPECT_EQ(e.logic_settable, 1);
    // The one match comes from the "011" parse above, so the settable table added none.
    EXPECT_EQ(warnings("needs 4 bits"), 1u) << "a settable table may come without bits";

    // Six bits for a table of four: the first four are stored and the trailing "10" is dropped,
    // with a warning.
    EXPECT_TRUE(parse_logic(pins, R"({"inputs": 2, "table": "111110"})"));
    EXPECT_EQ(e.logic_table, 0b1111u) << "bits past the table are not stored";
    EXPECT_EQ(warnings("needs 4 bits, not 6"), 1u);
}

TEST_F(Electric, LogicTableHoldsAtMost64Bits)
{
    // Seven inputs and the default single output need 2^7 · 1 = 128 bits.
    EXPECT_FALSE(parse_logic(terminals(10), R"({"inputs": 7})"));
    EXPECT_EQ(e.element, 0);
    EXPECT_EQ(warnings("Block 'base:thing': a logic table holds at most 64 bits (2^inputs · outputs)"), 1u);
    // A table without outputs is refused with the same message as one that is too big, which
    // explains the total of three below.
    EXPECT_FALSE(parse_logic(terminals(4), R"({"inputs": 2, "outputs": 0})"));
    // Size is counted in bits and not in pins: the bus at t2 brings 16 input bits, so it alone
    // asks for 2^16 rows.
    EXPECT_FALSE(parse_logic(terminals(7, "2"), R"({"inputs": 1, "outputs": 4})")) << "16 x 2^16 bits";
    EXPECT_EQ(warnings("holds at most 64 bits"), 3u);
    EXPECT_TRUE(parse_logic(terminals(8), R"({"inputs": 4, "outputs": 2, "settable": true})")) << "2 x 16 bits fit";
}

TEST_F(Electric, LogicNeedsPinsPlusTwoTerminals)
{
    // Two inputs, one output and the two leading terminals make five, one more than given.
    EXPECT_FALSE(parse_logic(terminals(4), R"({"inputs": 2})"));
    EXPECT_EQ(warnings("Block 'base:thing': an electric logic needs 5 terminals"), 1u);
    // The two leading terminals must be plain, though the inputs and outputs after them may be
    // buses.
    EXPECT_FALSE(parse_logic(terminals(5, "0"), R"({"inputs": 2, "table": "0110"})"));
    EXPECT_EQ(warnings("an electric logic's pins cannot be bus terminals"), 1u);
}

TEST_F(Electric, MemorySizeIsAPowerOfTwo)
{
    // After the two leading terminals come three inputs (addr, we, clk) and one output (data),
    // which "io" makes readable as well.
    std::string pins = R"([{"name": "p"}, {"name": "n"}, {"name": "addr", "bus": true}, {"name": "we"},
                           {"name": "clk"}, {"name": "data", "bus": true}])";
    std::string message = "Block 'base:thing': a logic memory's \"size\" is a power of two ≤ 65536 bytes";
    // In turn: not a power of two, no size at all, 2^17 and so over the maximum, zero, and a
    // number with a fraction. Each is refused and logs the same message.
    for (const char *size : {R"(, "size": 3000)", "", R"(, "size": 131072)", R"(, "size": 0)", R"(, "size": 4096.5)"}) {
        EXPECT_FALSE(parse_logic(pins, std::string(R"({"kind": "memory", "io": ["data"])") + size + "}")) << size;
        EXPECT_EQ(e.element, 0) << size;
    }
    EXPECT_EQ(warnings(message), 5u);
    EXPECT_TRUE(parse_logic(pins, R"({"kind": "memory", "io": ["data"], "size": 4096})"));
    EXPECT_EQ(e.memory_size, 4096u);
    // addr 16 + we 1 + clk 1 = 18 bits, plus the 16 of data through "io", gives 34.
    EXPECT_EQ(e.input_bit_count, 34);
    EXPECT_EQ(e.output_bit_count, 16);
    // The masks count pins of their own group: bit 0 is addr here and data in the output and io
    // masks. Data read back through "io" adds input bits but no bit to the input bus mask.
    EXPECT_EQ(e.input_bus_mask, 0x1);
    EXPECT_EQ(e.output_bus_mask, 0x1);
    EXPECT_EQ(e.io_mask, 0x1);
    // addr (nodes 2..17), we 18, clk 19, then data (20..35) read back as inputs.
    EXPECT_EQ(e.input_nodes[0], 2);
    EXPECT_EQ(e.input_nodes[16], 18);
    EXPECT_EQ(e.input_nodes[18], 20);
    EXPECT_EQ(e.input_nodes[33], 35);
    // The same node as input_nodes[33]: an io pin is listed on both sides.
    EXPECT_EQ(e.output_nodes[15], 35);
}

TEST_F(Electric, DecoderRange)
{
    // The range is packed into logic_table, low end in the lower 16 bits and high end above them,
    // so [16, 31] is stored as 31 · 65536 + 16 = 2031632. A range that isn't an array gives the
    // full 0 to 65535.
    std::string pins = R"([{"name": "p"}, {"name": "n"}, {"name": "a", "bus": true}, {"name": "sel"}])";
    struct { const char *range; uint64_t low, high; } cases[] = {
        {"", 0, 65535}, {R"(, "range": [16, 31])", 16, 31}, {R"(, "range": [0, 70000])", 0, 65535},
        {R"(, "range": [70000, 0])", 0, 0}, {R"(, "range": "x")", 0, 65535}};
    for (auto c : cases) {
        EXPECT_TRUE(parse_logic(pins, std::string(R"({"kind": "decoder")") + c.range + "}")) << c.range;
        EXPECT_EQ(e.logic_table & 0xFFFF, c.low) << c.range;
        EXPECT_EQ(e.logic_table >> 16, c.high) << c.range;
    }
}

TEST_F(Electric, KindsCheckTheirBitCounts)
{
    // Six plain terminals give three input bits and one output bit. The pin count is right, but
    // the register also checks the width in bits.
    EXPECT_FALSE(parse_logic(terminals(6), R"({"kind": "register"})"));
    EXPECT_EQ(e.element, 0);
    EXPECT_EQ(warnings("Block 'base:thing': a logic register takes 18 input and 16 output bits (its pins give 3, 1)"),
              1u);
    // With t2 and t5 as buses the inputs are 16 + 1 + 1 = 18 bits and the output 16, which fits.
    // logic_inputs and logic_outputs still count pins.
    EXPECT_TRUE(parse_logic(terminals(6, "25"), R"({"kind": "register"})"));
    EXPECT_EQ(e.logic_kind, ELECTRIC_LOGIC_REGISTER);
    EXPECT_EQ(e.logic_inputs, 3);
    EXPECT_EQ(e.logic_outputs, 1);
}

TEST_F(Electric, InputsAndOutputsAreReadOnlyWhereTheKindAllows)
{
    // A display reads "inputs" but ignores "outputs"; were the 4 honoured, nine terminals would be
    // needed and five would be refused.
    EXPECT_TRUE(parse_logic(terminals(5), R"({"kind": "display", "inputs": 3, "outputs": 4})"));
    EXPECT_EQ(e.logic_inputs, 3);
    EXPECT_EQ(e.logic_outputs, 0);
    EXPECT_EQ(e.input_bit_count, 3);
    // An edge element has one input and one output whatever the JSON says, so four terminals are
    // enough.
    EXPECT_TRUE(parse_logic(terminals(4), R"({"kind": "edge", "inputs": 5, "outputs": 5, "edge": "falling"})"));
    EXPECT_EQ(e.logic_inputs, 1);
    EXPECT_EQ(e.logic_outputs, 1);
    EXPECT_EQ(e.logic_edge, ELECTRIC_EDGE_FALLING);
    parse_logic(terminals(4), R"({"kind": "edge", "edge": "sideways", "output_resistance": 50, "show_inputs": true})");
    // An unknown word gives both edges, while leaving "edge" out gives rising.
    EXPECT_EQ(e.logic_edge, ELECTRIC_EDGE_BOTH);
    EXPECT_EQ(e.output_resistance, 50.0f);
    EXPECT_EQ(e.show_inputs, 1);
}

TEST_F(Electric, PinMapsStopAt64Bits)
{
    // A display of five bus inputs: 80 bits.
    EXPECT_FALSE(parse_logic(terminals(7, "23456"), R"({"kind": "display", "inputs": 5})"));
    EXPECT_EQ(warnings("Block 'base:thing': a logic element takes at most 64 input and 64 output bits"), 1u);
    // Four buses fill the 64 bits exactly, so the limit itself is still accepted. All four input
    // pins are buses, hence the mask 0xF.
    EXPECT_TRUE(parse_logic(terminals(6, "2345"), R"({"kind": "display", "inputs": 4})"));
    EXPECT_EQ(e.input_bit_count, 64);
    EXPECT_EQ(e.input_bus_mask, 0xF);
}

TEST_F(Electric, IoAndPullNameTheirPins)
{
    // As a display with four inputs, a, b, q and r are all input pins. Nothing can match "io", so
    // each entry warns, the repeated "r" twice. The pull mask comes to 0x7FFFE, bits 1 to 18:
    // naming the bus b covers its 16 bits at once, and only a is left out.
    std::string pins = R"([{"name": "p"}, {"name": "n"}, {"name": "a"}, {"name": "b", "bus": true},
                           {"name": "q"}, {"name": "r"}])";
    EXPECT_TRUE(parse_logic(pins, R"({"kind": "display", "inputs": 4, "io": ["r", "r", "zz"], "pull": ["b", "q", "r", "yy"]})"));
    EXPECT_EQ(e.io_mask, 0) << "display has no outputs";
    EXPECT_EQ(warnings("Block 'base:thing': logic \"io\" names no output 'r'"), 2u);
    EXPECT_EQ(warnings("logic \"io\" names no output 'zz'"), 1u);
    // a is bit 0, b bits 1..16, q bit 17, r bit 18.
    EXPECT_EQ(e.pull_mask, 0x3FFFEull | (1ull << 17) | (1ull << 18));
    EXPECT_EQ(warnings("Block 'base:thing': logic \"pull\" names no input 'yy'"), 1u);

    // Now a is the input and b, q and r are the outputs, 16 + 1 + 1 = 18 bits. Without "io" the
    // table would need 2^1 · 18 = 36 bits and fit; r read back as a second input makes it 2^2 · 18
    // = 72.
    EXPECT_FALSE(parse_logic(pins, R"({"inputs": 1, "outputs": 3, "io": ["r", "r"], "settable": true})"))
        << "a table of 2 input bits (one through io) and 18 output bits is too big";
}

TEST_F(Electric, IoAppendsOutputBitsOnce)
{
    // The output o, node 4, becomes input bit 2 after a and b. Appending it twice would give four
    // input bits and double the table, so a repeated name is met with the "names no output"
    // warning.
    std::string pins = R"([{"name": "p"}, {"name": "n"}, {"name": "a"}, {"name": "b"}, {"name": "o"}])";
    EXPECT_TRUE(parse_logic(pins, R"({"inputs": 2, "io": ["o", "o"], "settable": true})"));
    EXPECT_EQ(e.io_mask, 0x1);
    EXPECT_EQ(e.input_bit_count, 3);
    EXPECT_EQ(e.input_nodes[2], 4);
    EXPECT_EQ(warnings("names no output 'o'"), 1u) << "the second naming marks nothing";
}

TEST_F(Electric, IoPastSixtyFourInputBitsIsRefused)
{
    // Inputs t2 to t5 are buses and already fill 64 bits, so reading the bus t6 back would make
    // 80. This message speaks of input bits alone, unlike the one for the pin maps.
    std::string pins = terminals(7, "23456");
    EXPECT_FALSE(parse_logic(pins, R"({"inputs": 4, "outputs": 1, "io": ["t6"]})"));
    EXPECT_EQ(warnings("Block 'base:thing': a logic element takes at most 64 input bits"), 1u);
}

TEST_F(Electric, Cpu6502AndPortPinsMatchTheirKinds)
{
    // clk, rst, irq and nmi give 4 input bits; addr, data and rw give 16 + 16 + 1 = 33 output
    // bits. The kind expects 20 inputs, which is reached only when "io" adds the 16 bits of data.
    std::string cpu = R"([{"name": "p"}, {"name": "n"}, {"name": "clk"}, {"name": "rst"}, {"name": "irq"},
                          {"name": "nmi"}, {"name": "addr", "bus": true}, {"name": "data", "bus": true},
                          {"name": "rw"}])";
    EXPECT_TRUE(parse_logic(cpu, R"({"kind": "cpu6502", "io": ["data"]})"));
    EXPECT_EQ(e.input_bit_count, 20);
    EXPECT_EQ(e.output_bit_count, 33);
    // data is the second output, so its bit is 1; addr and data together make the bus mask 0x3.
    EXPECT_EQ(e.io_mask, 0x2);
    EXPECT_EQ(e.output_bus_mask, 0x3);
    // The same pins without "io" stay at 4 input bits and are refused.
    EXPECT_FALSE(parse_logic(cpu, R"({"kind": "cpu6502"})"));
    EXPECT_EQ(warnings("a logic cpu6502 takes 20 input and 33 output bits (its pins give 4, 33)"), 1u);
}

} // namespace
