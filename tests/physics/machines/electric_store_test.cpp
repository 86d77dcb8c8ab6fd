// Electric store: wires and their result codes, strands and cuts, block
// changes, setters with their thresholds, byte memories and the saved section.
#include "physics/machines/electric.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "content/blocks.h"
#include "content/items.h"
#include "tests/support/world_content_fixture.h"

namespace {

const char *k_copper = R"({"properties": {"density": {"solid": 8960}, "electrical_conductivity": 59600000}})";
// One metre of this wire conducts 59600000 x 0.000001 = 59.6 S, which is the base for the
// conductance checked below.
const char *k_copper_wire = R"({"material": "base:copper", "wire": {"max_span": 8, "cross_section": 0.000001}})";
// Serves as a second plain wire item, to be refused as a strand of a copper wire.
const char *k_iron_wire = R"({"material": "base:stone", "wire": {"max_span": 8, "cross_section": 0.000001}})";
const char *k_bus_cable =
    R"({"material": "base:copper", "wire": {"max_span": 8, "cross_section": 0.000001, "bus": true}})";
const char *k_pebble = R"({"material": "base:stone"})";
// One wire fills this terminal, so a test has to try its refusals before the connection that
// succeeds.
const char *k_pole = R"({"electric": {"terminals": [{"name": "t", "at": [0.5, 0.5, 0.5]}], "max_wires": 1}})";
const char *k_far_pole = R"({"electric": {"terminals": [{"name": "t", "at": [0.51, 0.5, 0.5]}]}})";
// The terminals sit on opposite faces, so the distance between two resistors depends on which
// terminals are joined: b of the cell at 1 is at x = 2.
const char *k_resistor = R"({"electric": {"terminals": [{"name": "a", "at": [0, 0.5, 0.5]},
    {"name": "b", "at": [1, 0.5, 0.5]}], "max_wires": 2, "element": {"type": "load", "resistance": 10}}})";
// Both terminals share one point, so a wire between them has no length of its own.
const char *k_twin = R"({"electric": {"terminals": [{"name": "a", "at": [0.5, 0.5, 0.5]},
    {"name": "b", "at": [0.5, 0.5, 0.5]}]}})";
const char *k_bus_block = R"({"electric": {"terminals": [{"name": "d", "bus": true}]}})";
const char *k_battery = R"({"electric": {"terminals": [{"name": "p"}, {"name": "n"}],
    "element": {"type": "battery", "emf": 12, "emf_empty": 10, "capacity": 1, "resistance": 0.1}}})";
const char *k_source = R"({"electric": {"terminals": [{"name": "a"}, {"name": "b"}],
    "element": {"type": "source", "emf": 10, "resistance": 1}}})";
// Terminals are numbered in the order listed, so we is number 3. It is not a bus, which lets a
// plain copper wire connect to it.
const char *k_memory = R"({"electric": {"terminals": [{"name": "p"}, {"name": "n"}, {"name": "addr", "bus": true},
    {"name": "we"}, {"name": "clk"}, {"name": "data", "bus": true}],
    "element": {"type": "logic", "logic": {"kind": "memory", "io": ["data"], "size": 16}}}})";

// Gives each test an empty store on top of real content. Tests put members in with place(), which
// goes through the same cell update as a block change, and join them with connect(). No solver
// runs here: the tests look at the store's records and at the flags it leaves for the next solve.
class ElectricStore : public world_content_test_t {
protected:
    void SetUp() override
    {
        // The JSON has to be written before content.start(), and ids can be looked up only after
        // it.
        write_content(content, true);
        content.start();
        store = electric_store_create();
        ASSERT_NE(store, nullptr);
        copper_wire = items_id_get("base:copper_wire");
        // Id 0 means that the name was not found. connect() relies on this too, as it takes item 0
        // to mean the copper wire.
        ASSERT_NE(copper_wire, 0);
    }
    void TearDown() override
    {
        electric_store_destroy(store);
        content.stop();
    }
    static void write_content(world_content_t &c, bool pole_electric)
    {
        c.write("base/blocks/copper.json", k_copper);
        c.write("base/items/copper_wire.json", k_copper_wire);
        c.write("base/items/iron_wire.json", k_iron_wire);
        c.write("base/items/bus_cable.json", k_bus_cable);
        c.write("base/items/pebble.json", k_pebble);
        c.write("base/blocks/pole.json", pole_electric ? k_pole : "{}");
        c.write("base/blocks/far_pole.json", k_far_pole);
        c.write("base/blocks/resistor.json", k_resistor);
        c.write("base/blocks/twin.json", k_twin);
        c.write("base/blocks/bus_block.json", k_bus_block);
        c.write("base/blocks/battery.json", k_battery);
        c.write("base/blocks/source.json", k_source);
        c.write("base/blocks/memory.json", k_memory);
    }
    // Builds the cell's word with the block id in the low bits and the orientation from bit 24 up,
    // and checks that a member came of it, so the block has to be an electric one. A failed ASSERT
    // leaves this helper but not the test that called it.
    void place(const char *block, int32_t x, int32_t y, int32_t z, uint8_t orientation = 0)
    {
        uint16_t id = blocks_id_get(block);
        ASSERT_NE(id, 0) << block;
        uint64_t word = (uint64_t)id | ((uint64_t)orientation << 24);
        electric_cell_update(store, x, y, z, word, nullptr, nullptr);
        ASSERT_NE(electric_member_get(store, x, y, z, nullptr), nullptr) << block;
    }
    // Returns the result code unchecked, so that tests can expect refusals as well. A new wire
    // starts at 293 K.
    int connect(int32_t ax, int32_t ay, int32_t az, uint8_t ta, int32_t bx, int32_t by, int32_t bz, uint8_t tb,
                uint16_t item = 0)
    {
        return electric_wire_connect(store, ax, ay, az, ta, bx, by, bz, tb, item ? item : copper_wire, 293.0f);
    }
    electric_store_t *store = nullptr;
    uint16_t copper_wire = 0;
};

// The ends are kept in one fixed order, with the cell at x = 1 as end A although the first call
// named the one at 5. That is how a call from the other side finds the same wire and adds a
// strand.
TEST_F(ElectricStore, ConnectingBothWaysAddsAStrandToOneCanonicalWire)
{
    place("base:resistor", 5, 0, 0);
    place("base:resistor", 1, 0, 0);
    EXPECT_EQ(connect(5, 0, 0, 0, 1, 0, 0, 1), ELECTRIC_WIRE_NEW);
    EXPECT_EQ(connect(1, 0, 0, 1, 5, 0, 0, 0), ELECTRIC_WIRE_STRAND);
    ASSERT_EQ(store->wire_count, 1u);
    const electric_wire_t &w = store->wires[0];
    EXPECT_EQ(w.ax, 1);
    EXPECT_EQ(w.terminal_a, 1);
    EXPECT_EQ(w.bx, 5);
    EXPECT_EQ(w.strands, 2);
    // From x = 2 (terminal b of the cell at 1) to x = 5 (terminal a at 5).
    EXPECT_FLOAT_EQ(w.length, 3.0f);
    EXPECT_FLOAT_EQ(w.temperature, 293.0f);
    // The node is given out by a solve; until then it is -1.
    EXPECT_EQ(w.node_a, -1);
    // Two strands over three metres: 59.6 x 2 / 3 = 39.7 S.
    EXPECT_NEAR(electric_wire_conductance(&w), 59600000.0 * 1e-6 * 2 / 3.0, 1e-3);
}

TEST_F(ElectricStore, StrandsStopAtSixtyFourAndAnotherItemIsRefused)
{
    place("base:resistor", 0, 0, 0);
    place("base:resistor", 3, 0, 0);
    ASSERT_EQ(connect(0, 0, 0, 1, 3, 0, 0, 0), ELECTRIC_WIRE_NEW);
    // The first connection counts as strand one, so 63 more reach the limit of 64.
    for (int i = 1; i < 64; i++)
        ASSERT_EQ(connect(0, 0, 0, 1, 3, 0, 0, 0), ELECTRIC_WIRE_STRAND) << i;
    EXPECT_EQ(connect(0, 0, 0, 1, 3, 0, 0, 0), ELECTRIC_WIRE_STRANDS_FULL);
    // The wire is full already, yet the answer names the other item: the material is compared
    // before the strands are counted.
    EXPECT_EQ(connect(0, 0, 0, 1, 3, 0, 0, 0, items_id_get("base:iron_wire")), ELECTRIC_WIRE_OTHER_MATERIAL);
    EXPECT_EQ(store->wires[0].strands, 64);
}

TEST_F(ElectricStore, ConnectResultCodes)
{
    place("base:pole", 0, 0, 0);
    place("base:pole", 8, 0, 0);
    place("base:far_pole", 8, 1, 0);
    place("base:twin", 0, 5, 0);
    place("base:bus_block", 2, 5, 0);
    place("base:bus_block", 4, 5, 0);
    uint16_t bus = items_id_get("base:bus_cable");
    // The cases share one store and run in order. Refused calls must leave it untouched, because
    // the pole's only place is needed by the later case that has to succeed. Item 0 stands for the
    // copper wire.
    struct {
        int32_t a[3];
        uint8_t ta;
        int32_t b[3];
        uint8_t tb;
        uint16_t item;
        int want;
    } cases[] = {
        {{0, 0, 0}, 0, {8, 0, 0}, 0, items_id_get("base:pebble"), ELECTRIC_WIRE_NOT_WIRE},
        {{0, 0, 0}, 0, {8, 0, 0}, 0, 999, ELECTRIC_WIRE_NOT_WIRE},
        {{0, 0, 0}, 0, {9, 9, 9}, 0, 0, ELECTRIC_WIRE_NO_TERMINAL},
        {{0, 0, 0}, 1, {8, 0, 0}, 0, 0, ELECTRIC_WIRE_NO_TERMINAL},
        {{0, 0, 0}, 0, {2, 5, 0}, 0, 0, ELECTRIC_WIRE_WRONG_KIND},
        {{0, 0, 0}, 0, {8, 0, 0}, 0, bus, ELECTRIC_WIRE_WRONG_KIND},
        {{0, 0, 0}, 0, {0, 0, 0}, 0, 0, ELECTRIC_WIRE_SAME_TERMINAL},
        // 8.01 m against a span of 8.
        {{0, 0, 0}, 0, {8, 1, 0}, 0, 0, ELECTRIC_WIRE_TOO_LONG},
        // Exactly the span.
        {{0, 0, 0}, 0, {8, 0, 0}, 0, 0, ELECTRIC_WIRE_NEW},
        {{2, 5, 0}, 0, {4, 5, 0}, 0, bus, ELECTRIC_WIRE_NEW},
        // Two terminals at one point.
        {{0, 5, 0}, 0, {0, 5, 0}, 1, 0, ELECTRIC_WIRE_NEW},
    };
    for (const auto &c : cases) {
        int got = connect(c.a[0], c.a[1], c.a[2], c.ta, c.b[0], c.b[1], c.b[2], c.tb, c.item);
        EXPECT_EQ(got, c.want) << electric_wire_result_name(got) << " for " << c.a[0] << "," << c.a[1] << " -> "
                               << c.b[0] << "," << c.b[1];
    }
    // Three of the cases expect a new wire, so a refused call that had stored something would show
    // here.
    ASSERT_EQ(store->wire_count, 3u);
    // The wire between the two coinciding terminals gets 0.1 m instead of 0, which keeps the
    // division by its length finite.
    EXPECT_FLOAT_EQ(store->wires[2].length, 0.1f);
    EXPECT_STREQ(electric_wire_result_name(42), "?");
    // A null store is answered with a result code, like a missing terminal.
    EXPECT_EQ(electric_wire_connect(nullptr, 0, 0, 0, 0, 1, 0, 0, 0, copper_wire, 0), ELECTRIC_WIRE_NO_TERMINAL);
}

TEST_F(ElectricStore, EachEndIsMeasuredAgainstItsOwnBlocksMaxWires)
{
    // The pole takes one wire, the resistor two per terminal.
    place("base:pole", 0, 0, 0);
    place("base:resistor", 2, 0, 0);
    place("base:resistor", 4, 0, 0);
    // This fills the pole. The next call fails on the pole's side although the resistor is free,
    // the one after gives terminal 0 of the resistor at 2 its second wire, and the last fails
    // there although its other end is empty.
    ASSERT_EQ(connect(2, 0, 0, 0, 0, 0, 0, 0), ELECTRIC_WIRE_NEW);
    EXPECT_EQ(connect(0, 0, 0, 0, 4, 0, 0, 0), ELECTRIC_WIRE_TERMINAL_FULL);
    EXPECT_EQ(connect(2, 0, 0, 0, 4, 0, 0, 0), ELECTRIC_WIRE_NEW);
    EXPECT_EQ(connect(2, 0, 0, 0, 4, 0, 0, 1), ELECTRIC_WIRE_TERMINAL_FULL);
}

TEST_F(ElectricStore, CuttingTakesStrandsThenTheNewestWire)
{
    place("base:resistor", 0, 0, 0);
    place("base:resistor", 2, 0, 0);
    place("base:resistor", 4, 0, 0);
    // The first call returns NEW and the next two STRAND. The comparison relies on these being the
    // lowest codes, with the refusals above them.
    for (int i = 0; i < 3; i++)
        ASSERT_LE(connect(0, 0, 0, 1, 2, 0, 0, 0), ELECTRIC_WIRE_STRAND);
    ASSERT_EQ(connect(2, 0, 0, 0, 4, 0, 0, 0), ELECTRIC_WIRE_NEW);
    electric_wire_t out{};
    // The newest wire at (2,0,0) terminal 0 is the one to (4,0,0).
    ASSERT_TRUE(electric_wire_cut(store, 2, 0, 0, 0, &out));
    EXPECT_EQ(out.bx, 4);
    // out describes what was cut: here the single strand, with which the whole wire went.
    EXPECT_EQ(out.strands, 1);
    ASSERT_EQ(store->wire_count, 1u);
    // What is left at this terminal is the wire from x = 0 with three strands, so three more cuts
    // take it away and a fourth finds nothing.
    ASSERT_TRUE(electric_wire_cut(store, 2, 0, 0, 0, &out));
    EXPECT_EQ(store->wires[0].strands, 2);
    EXPECT_TRUE(electric_wire_cut(store, 2, 0, 0, 0, nullptr));
    EXPECT_TRUE(electric_wire_cut(store, 2, 0, 0, 0, nullptr));
    EXPECT_EQ(store->wire_count, 0u);
    EXPECT_FALSE(electric_wire_cut(store, 2, 0, 0, 0, nullptr));
    // Every change marked the chunk of end A once.
    int32_t *chunks = nullptr;
    // Four connections and four cuts touched two wires, both with end A in the same chunk, and
    // give one entry.
    EXPECT_EQ(electric_wire_chunks_take(store, &chunks), 1u);
    // The list passes to the caller, who frees it with mem_free. Taking it also empties it in the
    // store.
    mem_free(chunks);
    EXPECT_EQ(electric_wire_chunks_take(store, &chunks), 0u);
}

std::vector<electric_wire_t> g_dropped;
// Copies the wire, so that the test can look at it after the store has removed it. The vector is
// shared by the whole program and has to be cleared before use.
void record_drop(void *, const electric_wire_t *w)
{
    g_dropped.push_back(*w);
}

TEST_F(ElectricStore, ReplacingABlockDropsItsWiresAndTurningKeepsThem)
{
    place("base:resistor", 0, 0, 0);
    place("base:resistor", 2, 0, 0);
    ASSERT_EQ(connect(0, 0, 0, 1, 2, 0, 0, 0), ELECTRIC_WIRE_NEW);
    g_dropped.clear();
    // The same block id with orientation 5. Wires hold on to the cell and the terminal number, so
    // a turn moves their ends but does not invalidate them.
    uint64_t turned = (uint64_t)blocks_id_get("base:resistor") | (5ull << 24);
    EXPECT_TRUE(electric_cell_update(store, 2, 0, 0, turned, record_drop, nullptr));
    EXPECT_TRUE(g_dropped.empty());
    EXPECT_EQ(store->wire_count, 1u);
    // The battery has two terminals like the resistor, so terminal 0 still exists. It is the
    // change of block that drops the wire.
    EXPECT_TRUE(electric_cell_update(store, 2, 0, 0, blocks_id_get("base:battery"), record_drop, nullptr));
    ASSERT_EQ(g_dropped.size(), 1u);
    EXPECT_EQ(g_dropped[0].bx, 2);
    EXPECT_EQ(store->wire_count, 0u);
    EXPECT_TRUE(store->rebuild);
    // Stone where nothing electric stood changes nothing.
    EXPECT_FALSE(electric_cell_update(store, 9, 9, 9, content.ids.stone, record_drop, nullptr));
}

TEST_F(ElectricStore, SettersKeepTheirThresholdsAndClamps)
{
    place("base:resistor", 0, 0, 0);
    place("base:battery", 1, 0, 0);
    place("base:source", 2, 0, 0);
    electric_member_t *load = electric_member_get(store, 0, 0, 0, nullptr);
    // The change is 5 parts in a million. The call succeeds, but it neither stores the value nor
    // asks the solver for new work.
    ASSERT_TRUE(electric_load_set(store, 0, 0, 0, 10.00005f));
    EXPECT_EQ(load->changed, 0);
    EXPECT_FALSE(store->refactor);
    EXPECT_FLOAT_EQ(load->resistance, 10.0f);
    ASSERT_TRUE(electric_load_set(store, 0, 0, 0, -5.0f));
    // A negative resistance is raised to zero and not refused.
    EXPECT_EQ(load->resistance, 0.0f);
    EXPECT_EQ(load->changed, 1);
    EXPECT_TRUE(store->refactor);
    EXPECT_FALSE(electric_load_set(store, 1, 0, 0, 5.0f)) << "a battery is no load";

    electric_member_t *battery = electric_member_get(store, 1, 0, 0, nullptr);
    ASSERT_TRUE(electric_charge_set(store, 1, 0, 0, 1e9));
    // The charge is clamped to a full battery, 1 x 3600, and below to zero.
    EXPECT_DOUBLE_EQ(battery->state, 3600.0);
    ASSERT_TRUE(electric_charge_set(store, 1, 0, 0, -1));
    EXPECT_DOUBLE_EQ(battery->state, 0.0);
    ASSERT_TRUE(electric_charge_set(store, 1, 0, 0, 3000));
    // A smaller capacity lowers the charge.
    ASSERT_TRUE(electric_value_set(store, 1, 0, 0, 1000.0f, NAN));
    // The capacity set here is in the same unit as the charge, so 3000 is cut to 1000. The NAN
    // passed with it leaves the resistance at 0.1.
    EXPECT_DOUBLE_EQ(battery->state, 1000.0);
    EXPECT_FLOAT_EQ(battery->resistance, 0.1f);
    EXPECT_FALSE(electric_value_set(store, 1, 0, 0, -1.0f, 1.0f));
    EXPECT_FALSE(electric_charge_set(store, 1, 0, 0, NAN));

    // The setters above have raised both flags; they are cleared so that the next checks see what
    // electric_source_set does alone.
    store->resolve = store->refactor = 0;
    // A NAN EMF, a resistance of zero and a mode that does not exist are refused as a whole,
    // before anything is marked.
    EXPECT_FALSE(electric_source_set(store, 2, 0, 0, NAN, 1.0f, 0));
    EXPECT_FALSE(electric_source_set(store, 2, 0, 0, 5.0f, 0.0f, 0));
    EXPECT_FALSE(electric_source_set(store, 2, 0, 0, 5.0f, 1.0f, 2));
    EXPECT_FALSE(store->resolve);
    ASSERT_TRUE(electric_source_set(store, 2, 0, 0, 12.0f, 1.0f, ELECTRIC_MODE_AC));
    EXPECT_TRUE(store->resolve);
    // A new EMF alone calls for another solve, but the factor depends on the resistances and can
    // be kept.
    EXPECT_FALSE(store->refactor) << "the resistance did not move";
    float r, e;
    uint8_t mode;
    member_view_t view;
    electric_member_t *source = electric_member_get(store, 2, 0, 0, &view);
    // Combines the block's definition with what has been set on the member, so it returns the 12 V
    // and AC from above and not the 10 V of the definition.
    electric_record_effective(electric_def_of(view.block), source, &r, &e, &mode);
    EXPECT_EQ(mode, ELECTRIC_MODE_AC);
    EXPECT_FLOAT_EQ(e, 12.0f);
    // Taking the mark also clears it, so the second call returns false.
    EXPECT_TRUE(electric_dirty_take(store));
    EXPECT_FALSE(electric_dirty_take(store));
}

TEST_F(ElectricStore, FailuresQueueOnceAndSignalsTakeInOrder)
{
    place("base:resistor", 0, 0, 0);
    electric_member_t *m = electric_member_get(store, 0, 0, 0, nullptr);
    // The element is filled by hand, as a solve would do it. Its zeroed fields fit the member at
    // the origin.
    electric_element_t e{};
    e.block = blocks_id_get("base:resistor");
    electric_fail(store, &e, m, ELECTRIC_FAIL_VOLTAGE);
    // The first failure marks the member as broken, so this second one does not reach the queue.
    electric_fail(store, &e, m, ELECTRIC_FAIL_CURRENT);
    electric_failure_t f[4];
    ASSERT_EQ(electric_failures_take(store, f, 4), 1u);
    EXPECT_EQ(f[0].kind, ELECTRIC_FAIL_VOLTAGE);
    EXPECT_STREQ(electric_fail_name(f[0].kind), "voltage");
    EXPECT_STREQ(electric_fail_name(9), "none");
    EXPECT_TRUE(m->broken);
    for (uint32_t i = 0; i < 20; i++)
        electric_signal_push(store, (int32_t)i, 0, 0, i * 3);
    electric_signal_t s[8];
    // Signals leave oldest first, in batches of at most eight. The second batch overwrites the
    // first in s and covers numbers 8 to 15, so its last entry has 15 x 3 = 45 bits, and four
    // remain.
    ASSERT_EQ(electric_signals_take(store, s, 8), 8u);
    ASSERT_EQ(electric_signals_take(store, s, 8), 8u);
    EXPECT_EQ(s[0].x, 8);
    EXPECT_EQ(s[7].bits, 45u);
    EXPECT_EQ(electric_signals_take(store, s, 8), 4u);
}

TEST_F(ElectricStore, MemoriesClipAtTheirSizeAndReadZerosWhenNew)
{
    place("base:memory", 0, 0, 0);
    place("base:resistor", 1, 0, 0);
    ASSERT_EQ(electric_memory_size(store, 0, 0, 0), 16u);
    EXPECT_EQ(electric_memory_size(store, 1, 0, 0), 0u);
    uint8_t out[16];
    // The buffer is filled with another value first, so zeros in it prove that the read wrote
    // them.
    memset(out, 0xAA, sizeof out);
    EXPECT_EQ(electric_memory_read(store, 0, 0, 0, 0, out, 16), 16u);
    for (uint8_t b : out)
        EXPECT_EQ(b, 0);
    const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // From offset 12 a memory of 16 bytes has room for four of the ten. At offset 16 there is
    // nothing left, and the call returns 0 without failing.
    EXPECT_EQ(electric_memory_write(store, 0, 0, 0, 12, ten, 10), 4u);
    EXPECT_EQ(electric_memory_write(store, 0, 0, 0, 16, ten, 10), 0u);
    EXPECT_EQ(electric_memory_read(store, 0, 0, 0, 12, out, 10), 4u);
    EXPECT_EQ(out[3], 4);
    // Turned in place it keeps its bytes.
    electric_cell_update(store, 0, 0, 0, blocks_id_get("base:memory") | (7ull << 24), nullptr, nullptr);
    electric_memories_prune(store);
    // Cleared again, so that the 4 below has to come from the memory and not from the earlier
    // read.
    memset(out, 0, sizeof out);
    EXPECT_EQ(electric_memory_read(store, 0, 0, 0, 12, out, 4), 4u);
    EXPECT_EQ(out[3], 4);
    // Replaced by something that is no memory: dropped at the next prune.
    electric_cell_update(store, 0, 0, 0, blocks_id_get("base:resistor"), nullptr, nullptr);
    electric_memories_prune(store);
    EXPECT_EQ(store->memory_count, 0u);
}

// Writes the store into a buffer of the upper bound and cuts it to the bytes used. The 21 is the
// caller's version, which a load has to repeat. A helper that returns a value cannot use ASSERT,
// so the result is checked with EXPECT.
std::vector<uint8_t> save(electric_store_t *store)
{
    std::vector<uint8_t> bytes(electric_serialized_bound(store));
    net_buffer_t b = net_buffer_writer(bytes.data(), bytes.size());
    EXPECT_TRUE(electric_serialize(store, &b, 21));
    bytes.resize(b.position);
    return bytes;
}

TEST_F(ElectricStore, EmptySectionAndRoundTripKeepWiresInOrder)
{
    std::vector<uint8_t> empty = save(store);
    // The member network's 6 bytes, no wires, no memories.
    ASSERT_EQ(empty.size(), 6u + 4u + 4u);
    for (size_t i = 6; i < empty.size(); i++)
        EXPECT_EQ(empty[i], 0);

    place("base:resistor", 0, 0, 0);
    place("base:resistor", 3, 0, 0);
    place("base:memory", 6, 0, 0);
    place("base:battery", 70, 0, 0);
    ASSERT_EQ(connect(3, 0, 0, 0, 0, 0, 0, 1), ELECTRIC_WIRE_NEW);
    ASSERT_EQ(connect(3, 0, 0, 1, 6, 0, 0, 3), ELECTRIC_WIRE_NEW);
    // The strand goes to the older wire after a newer one was made. It must not move that wire in
    // the list, which the checks on wires[0] and wires[1] below confirm after loading.
    ASSERT_EQ(connect(0, 0, 0, 1, 3, 0, 0, 0), ELECTRIC_WIRE_STRAND);
    ASSERT_TRUE(electric_charge_set(store, 70, 0, 0, 1234.5));
    const uint8_t bytes[3] = {7, 8, 9};
    ASSERT_EQ(electric_memory_write(store, 6, 0, 0, 2, bytes, 3), 3u);
    std::vector<uint8_t> first = save(store);

    electric_store_t *loaded = electric_store_create();
    net_buffer_t r = net_buffer_reader(first.data(), first.size());
    ASSERT_TRUE(electric_deserialize(loaded, &r, 21));
    ASSERT_EQ(loaded->wire_count, 2u);
    EXPECT_EQ(loaded->wires[0].strands, 2);
    EXPECT_EQ(loaded->wires[1].terminal_b, 3);
    EXPECT_EQ(loaded->wires[1].item, copper_wire);
    EXPECT_FLOAT_EQ(loaded->wires[1].temperature, 293.0f);
    EXPECT_TRUE(loaded->rebuild);
    EXPECT_DOUBLE_EQ(electric_member_get(loaded, 70, 0, 0, nullptr)->state, 1234.5);
    // Node numbers belong to a solve, so a loaded member starts without one.
    EXPECT_EQ(electric_member_get(loaded, 70, 0, 0, nullptr)->base_node, -1);
    uint8_t out[5];
    // The read starts at offset 1 and the data at 2, so the first byte written turns up in out[1].
    ASSERT_EQ(electric_memory_read(loaded, 6, 0, 0, 1, out, 5), 5u);
    EXPECT_EQ(out[1], 7);
    // Saving what was loaded gives the same bytes, which covers the fields that are not compared
    // one by one.
    EXPECT_EQ(save(loaded), first);

    // Caller version mismatch is refused before anything is added.
    electric_store_t *other = electric_store_create();
    r = net_buffer_reader(first.data(), first.size());
    EXPECT_FALSE(electric_deserialize(other, &r, 20));
    EXPECT_EQ(other->wire_count, 0u);
    // Every truncation fails without crashing; what it kept is built by the
    // next solve.
    for (size_t cut = 0; cut < first.size(); cut++) {
        electric_store_t *part = electric_store_create();
        net_buffer_t t = net_buffer_reader(first.data(), cut);
        EXPECT_FALSE(electric_deserialize(part, &t, 21)) << cut;
        // A failed load may leave the members read before the cut in the store. If it does, the
        // rebuild flag has to be set, or the next solve would work without them.
        bool kept = false;
        for (int32_t x : {0, 3, 6, 70})
            kept |= electric_member_get(part, x, 0, 0, nullptr) != nullptr;
        EXPECT_TRUE(!kept || part->rebuild) << cut;
        electric_store_destroy(part);
    }
    electric_store_destroy(other);
    electric_store_destroy(loaded);
}

TEST_F(ElectricStore, LogicInputsAndSupplyAreSavedAndTheFormerSectionStillLoads)
{
    place("base:resistor", 0, 0, 0);
    place("base:memory", 6, 0, 0);
    ASSERT_TRUE(electric_load_set(store, 0, 0, 0, 42.0f));
    electric_member_t *m = electric_member_get(store, 6, 0, 0, nullptr);
    // The values are set directly, as a running circuit would leave them. Bit 63 and the bits
    // above 16 in logic_in would be lost in a narrower field.
    m->logic_out = 0x1234;
    m->logic_state = 1ull << 63;
    m->logic_in = 0x30005;
    m->logic_supply = 4.75f;
    m->logic_drive = 4.5f;
    std::vector<uint8_t> now = save(store);
    // One chunk of two members of 7 + 73 bytes, no wires, no memories.
    ASSERT_EQ(now.size(), 6u + 16u + 2 * (7u + 73u) + 4u + 4u);
    EXPECT_EQ(now[0], 6);

    struct case_t {
        const char *what;
        uint8_t version;
        bool ok, inputs;
    } cases[] = {
        {"this version", 6, true, true},
        {"the former version", 5, true, false},
        {"a later version", 7, false, false},
    };
    for (const case_t &c : cases) {
        std::vector<uint8_t> bytes = now;
        // The first byte is the section's version. Changing it alone makes the later version,
        // while the former one also needs its shorter payload.
        bytes[0] = c.version;
        if (c.version == 5) {
            // The former payload is the first 57 bytes of the present one.
            for (size_t member = 2; member-- > 0;) {
                // Skips the 6 byte header, the 16 bytes of the chunk, the members before this one,
                // its 7 byte head and the 57 bytes to keep: 166 for member 1 and 86 for member 0.
                // Working backwards keeps the offset of member 0 valid after the first erase.
                size_t at = 6 + 16 + member * (7 + 73) + 7 + 57;
                bytes.erase(bytes.begin() + (ptrdiff_t)at, bytes.begin() + (ptrdiff_t)at + 16);
            }
        }
        electric_store_t *loaded = electric_store_create();
        net_buffer_t r = net_buffer_reader(bytes.data(), bytes.size());
        ASSERT_EQ(electric_deserialize(loaded, &r, 21), c.ok) << c.what;
        // resume is set when the section carried the logic inputs. Without them the inputs, supply
        // and drive start from zero, while the outputs and the state are still restored.
        EXPECT_EQ(loaded->resume, c.inputs) << c.what;
        const electric_member_t *back = electric_member_get(loaded, 6, 0, 0, nullptr);
        if (!c.ok) {
            EXPECT_EQ(back, nullptr) << c.what;
            electric_store_destroy(loaded);
            continue;
        }
        ASSERT_NE(back, nullptr) << c.what;
        EXPECT_FLOAT_EQ(electric_member_get(loaded, 0, 0, 0, nullptr)->resistance, 42.0f) << c.what;
        EXPECT_EQ(back->logic_out, 0x1234u) << c.what;
        EXPECT_EQ(back->logic_state, 1ull << 63) << c.what;
        EXPECT_EQ(back->logic_in, c.inputs ? 0x30005u : 0u) << c.what;
        EXPECT_FLOAT_EQ(back->logic_supply, c.inputs ? 4.75f : 0.0f) << c.what;
        EXPECT_FLOAT_EQ(back->logic_drive, c.inputs ? 4.5f : 0.0f) << c.what;
        if (c.version == 6) {
            // The former version is not compared, as a save writes the present one.
            EXPECT_EQ(save(loaded), now) << c.what;
        }
        electric_store_destroy(loaded);
    }
}

TEST_F(ElectricStore, MemoryRecordsOfSizeZeroOrAbove64KiBFailTheLoad)
{
    for (uint32_t size : {0u, 65537u}) {
        std::vector<uint8_t> bytes = save(store);
        bytes.resize(bytes.size() - 4); // drop the empty memory count
        // A count of one, twelve zero bytes and, from offset 16, the size under test.
        uint8_t rec[20] = {1, 0, 0, 0};
        memcpy(rec + 16, &size, 4);
        bytes.insert(bytes.end(), rec, rec + 20);
        // The promised bytes are really there, so the load has to fail on the size and not because
        // the data runs out. 65537 is one more than 64 KiB.
        bytes.resize(bytes.size() + (size ? size : 0), 0);
        electric_store_t *s = electric_store_create();
        net_buffer_t r = net_buffer_reader(bytes.data(), bytes.size());
        EXPECT_FALSE(electric_deserialize(s, &r, 21)) << size;
        electric_store_destroy(s);
    }
}

// Saves three wires in one world and loads them in a second one that lacks the iron wire item and
// has a pole without terminals. This needs two contents in turn, so it does not use the fixture.
TEST(ElectricStoreReload, WiresOfRemovedItemsOrNoLongerElectricEndsAreDropped)
{
    std::vector<uint8_t> bytes;
    {
        world_content_t c;
        c.write("base/blocks/copper.json", k_copper);
        c.write("base/items/copper_wire.json", k_copper_wire);
        c.write("base/items/iron_wire.json", k_iron_wire);
        c.write("base/blocks/pole.json", k_pole);
        c.write("base/blocks/resistor.json", k_resistor);
        c.start();
        electric_store_t *s = electric_store_create();
        for (int x : {0, 2, 4})
            electric_cell_update(s, x, 0, 0, blocks_id_get("base:resistor"), nullptr, nullptr);
        electric_cell_update(s, 6, 0, 0, blocks_id_get("base:pole"), nullptr, nullptr);
        ASSERT_EQ(electric_wire_connect(s, 0, 0, 0, 1, 2, 0, 0, 0, items_id_get("base:copper_wire"), 0), 0);
        ASSERT_EQ(electric_wire_connect(s, 2, 0, 0, 1, 4, 0, 0, 0, items_id_get("base:iron_wire"), 0), 0);
        ASSERT_EQ(electric_wire_connect(s, 4, 0, 0, 1, 6, 0, 0, 0, items_id_get("base:copper_wire"), 0), 0);
        bytes = save(s);
        electric_store_destroy(s);
        // The lookups of blocks and items go through global tables, so the first content has to
        // stop before the second one starts.
        c.stop();
    }
    world_content_t c;
    c.write("base/blocks/copper.json", k_copper);
    c.write("base/items/copper_wire.json", k_copper_wire);
    c.write("base/blocks/pole.json", "{}");
    c.write("base/blocks/resistor.json", k_resistor);
    c.start();
    electric_store_t *s = electric_store_create();
    net_buffer_t r = net_buffer_reader(bytes.data(), bytes.size());
    // Wires that no longer fit are dropped one by one and do not make the load fail. The middle
    // wire has lost its item and the last one its end at the pole, which leaves the copper wire
    // from x = 0.
    EXPECT_TRUE(electric_deserialize(s, &r, 21));
    ASSERT_EQ(s->wire_count, 1u);
    EXPECT_EQ(s->wires[0].ax, 0);
    electric_store_destroy(s);
    c.stop();
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Has to come before RUN_ALL_TESTS, which sets the environment up ahead of the first test.
    // GoogleTest owns and deletes it.
    testing::AddGlobalTestEnvironment(new world_content_env_t);
    return RUN_ALL_TESTS();
}
