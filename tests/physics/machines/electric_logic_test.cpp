// Logic elements: each kind's step from sampled inputs, settable tables,
// memories, the 6502 processor on its bus pins and inside a circuit with its
// memory, signals of displays, and a powered circuit of a clock, a counter
// and a seven-segment decoder counting over ticks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "physics/machines/cpu6502.h"
#include "tests/support/electric_fixture.h"

namespace {

testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// Supply and ground, then the pins.
std::string logic(const std::string &pins, const std::string &body, const std::string &extra = "")
{
    return R"({"terminals": [{"name": "p"}, {"name": "g"}, )" + pins +
           R"(], "element": {"type": "logic", "logic": )" + body + "}" + extra + "}";
}

class ElectricLogic : public electric_test_t {
protected:
    void SetUp() override
    {
        electric_test_t::SetUp();
        block("and", logic(R"({"name": "x"}, {"name": "y"}, {"name": "q"})",
                           R"({"inputs": 2, "table": "0001", "settable": true})"));
        block("clock", logic(R"({"name": "q"})", R"({"kind": "clock"})"));
        block("delay", logic(R"({"name": "d"}, {"name": "q"})", R"({"kind": "delay"})"));
        block("dff", logic(R"({"name": "d"}, {"name": "c"}, {"name": "q"}, {"name": "nq"})", R"({"kind": "d_flipflop"})"));
        block("counter", logic(R"({"name": "c"}, {"name": "r"}, {"name": "q", "bus": true})", R"({"kind": "counter"})"));
        block("seg7", logic(R"({"name": "i", "bus": true}, {"name": "o", "bus": true})", R"({"kind": "seg7"})"));
        block("display", logic(R"({"name": "i", "bus": true})", R"({"kind": "display", "inputs": 1, "show_inputs": true})"));
        block("memory", logic(R"({"name": "addr", "bus": true}, {"name": "we"}, {"name": "en"},
            {"name": "data", "bus": true})", R"({"kind": "memory", "io": ["data"], "size": 16})"));
        block("decoder", logic(R"({"name": "a", "bus": true}, {"name": "q"})",
                               R"({"kind": "decoder", "range": [8192, 16383]})"));
        block("cpu", logic(R"({"name": "clk"}, {"name": "rst"}, {"name": "irq"}, {"name": "nmi"},
            {"name": "addr", "bus": true}, {"name": "rw"}, {"name": "data", "bus": true})",
                           R"({"kind": "cpu6502", "io": ["data"]})"));
        block("ram", logic(R"({"name": "addr", "bus": true}, {"name": "rd"}, {"name": "en"},
            {"name": "data", "bus": true})", R"({"kind": "memory", "io": ["data"], "size": 65536})"));
        block("at8000", logic(R"({"name": "a", "bus": true}, {"name": "q"})",
                              R"({"kind": "decoder", "range": [32768, 32768]})"));
        block("latch", logic(R"({"name": "s"}, {"name": "r"}, {"name": "q"}, {"name": "nq"})", R"({"kind": "sr_latch"})"));
        block("lamp", R"({"terminals": [{"name": "a"}, {"name": "b"}],
            "element": {"type": "load", "resistance": 1000000}})");
        block("source5", R"({"terminals": [{"name": "a"}, {"name": "b"}],
            "element": {"type": "source", "emf": 5, "resistance": 0.01}})");
        block("shift", logic(R"({"name": "d"}, {"name": "c"}, {"name": "q", "bus": true})",
                             R"({"kind": "shift_register"})"));
        // A filament lamp: its output draws the supply through 24 ohm, and it
        // pops past 30 V.
        block("bulb", logic(R"({"name": "x"}, {"name": "q"})", R"({"inputs": 1, "table": "01", "output_resistance": 24})",
                            R"(, "limits": {"max_voltage": 30, "on_exceed": "pop"})"));
        block("source12", R"({"terminals": [{"name": "a"}, {"name": "b"}],
            "element": {"type": "source", "emf": 12, "resistance": 0.05}})");
        block("gap", R"({"terminals": [{"name": "a"}, {"name": "b"}],
            "element": {"type": "load", "resistance": 0.01}})");
    }
    // A whole computer on wires: the processor at x = 2 runs from a 64 KiB
    // memory at 4 on its buses, clocked by the clock at 6 (a rising edge
    // every 4 ticks); a store to $8000 is decoded at 8, latched at 10 and
    // lights the lamp at 12. The program is loaded at 0x0200, the reset vector
    // points there.
    void computer(const uint8_t *program, uint32_t size)
    {
        place("base:source5", 0, 0, 0);
        place("base:cpu", 2, 0, 0);
        place("base:ram", 4, 0, 0);
        place("base:clock", 6, 0, 0);
        place("base:at8000", 8, 0, 0);
        place("base:latch", 10, 0, 0);
        place("base:lamp", 12, 0, 0);
        for (int32_t x = 0; x < 10; x += 2) {
            wire(x, 0, x + 2, 0); // supply along the row
            wire(x, 1, x + 2, 1); // ground along the row
        }
        wire(10, 1, 12, 1);
        for (uint8_t line = 3; line <= 5; line++)
            wire(2, line, 2, 0);  // reset, IRQ and NMI released (active low)
        wire(6, 2, 2, 2);         // clock
        wire(2, 6, 4, 2, true);   // address bus to the memory
        wire(2, 8, 4, 5, true);   // data bus both ways
        wire(2, 7, 4, 3);         // read line
        wire(4, 4, 4, 0);         // memory always enabled
        wire(2, 6, 8, 2, true);   // address bus to the decoder
        wire(8, 3, 10, 2);        // decoded $8000 sets the latch
        wire(10, 3, 10, 1);       // latch reset held low
        wire(10, 4, 12, 0);       // latch output lights the lamp
        ASSERT_TRUE(electric_value_set(store, 6, 0, 0, 2.0f, NAN));
        ASSERT_EQ(electric_memory_write(store, 4, 0, 0, 0x200, program, size), size);
        const uint8_t vector[] = {0x00, 0x02};
        ASSERT_EQ(electric_memory_write(store, 4, 0, 0, 0xFFFC, vector, 2), 2u);
    }
    // A new store read back from this store's saved section; the caller
    // destroys it.
    electric_store_t *reloaded()
    {
        std::vector<uint8_t> bytes(electric_serialized_bound(store));
        net_buffer_t w = net_buffer_writer(bytes.data(), bytes.size());
        EXPECT_TRUE(electric_serialize(store, &w, 21));
        electric_store_t *copy = electric_store_create();
        net_buffer_t r = net_buffer_reader(bytes.data(), w.position);
        EXPECT_TRUE(electric_deserialize(copy, &r, 21));
        return copy;
    }
    // What a step goes on from, for the logic elements at xs (outputs,
    // floating mask, state and input bits), with a processor's registers and
    // bus state when one sits at cpu_x.
    static std::vector<uint64_t> logic_trace(electric_store_t *s, const std::vector<int32_t> &xs, int32_t cpu_x = -1)
    {
        std::vector<uint64_t> trace;
        for (int32_t x : xs) {
            const electric_member_t *m = electric_member_get(s, x, 0, 0, nullptr);
            trace.insert(trace.end(), {m->logic_out, m->logic_floating, m->logic_state, m->logic_in});
        }
        if (cpu_x >= 0) {
            const uint8_t *cpu = electric_memory_bytes(s, cpu_x, 0, 0, ELECTRIC_PROCESSOR_STATE_SIZE);
            trace.insert(trace.end(), cpu, cpu + ELECTRIC_PROCESSOR_STATE_SIZE);
        }
        return trace;
    }
    // Saves at each of `saves` points spaced `gap` ticks apart and runs the
    // reloaded copy beside the store for `span` ticks: both must step alike.
    void expect_resumes_alike(const std::vector<int32_t> &xs, int32_t cpu_x, int saves, int gap, int span)
    {
        for (int save = 0; save < saves; save++) {
            for (int t = 0; t < gap; t++)
                tick();
            electric_store_t *copy = reloaded();
            for (int t = 0; t < span; t++) {
                tick();
                std::swap(store, copy);
                tick();
                std::swap(store, copy);
                ASSERT_EQ(logic_trace(copy, xs, cpu_x), logic_trace(store, xs, cpu_x))
                    << "save " << save << ", tick " << t << " after the load";
            }
            electric_store_destroy(copy);
        }
    }
    // Builds the store with no supply, then powers every logic element by hand.
    void build()
    {
        electric_solve(store, nullptr);
        ASSERT_GT(store->element_count, 0u);
    }
    // One step of the element at x with the given input bits, powered.
    uint64_t step(int32_t x, uint64_t in, float supply = 5.0f)
    {
        electric_member_t *m = member(x);
        m->logic_supply = supply;
        m->logic_in = in;
        electric_logic_step(store);
        return m->logic_out;
    }
};

TEST_F(ElectricLogic, AndGateAndSettableTableMakesXor)
{
    start();
    place("base:and", 0, 0, 0);
    build();
    const uint64_t want_and[4] = {0, 0, 0, 1}, want_xor[4] = {0, 1, 1, 0};
    for (uint64_t in = 0; in < 4; in++)
        EXPECT_EQ(step(0, in), want_and[in]) << in;
    ASSERT_TRUE(electric_logic_table_set(store, 0, 0, 0, 0b0110 | (1ull << 40)));
    electric_logic_info_t info;
    ASSERT_TRUE(electric_logic_get(store, 0, 0, 0, &info));
    EXPECT_EQ(info.table, 0b0110u) << "masked to 1 x 2^2 bits";
    for (uint64_t in = 0; in < 4; in++)
        EXPECT_EQ(step(0, in), want_xor[in]) << in;
    // Unpowered: no outputs whatever the inputs.
    EXPECT_EQ(step(0, 1, 0.0f), 0u);
}

TEST_F(ElectricLogic, StepFollowsMembersThatMoveAfterTheBuild)
{
    start();
    place("base:and", 10, 0, 0);
    place("base:and", 20, 0, 0);
    build();
    EXPECT_EQ(step(10, 3), 1u);
    // Members added before the gates in their chunk and removed again move the
    // gates' payloads; a step before the next solve still steps the gates.
    for (int32_t x = 0; x < 8; x++) {
        place("base:source5", x, 0, 0);
        member(20)->logic_supply = 5.0f;
        member(20)->logic_in = x & 1 ? 3 : 1;
        EXPECT_EQ(step(10, x & 1 ? 1 : 3), x & 1 ? 0u : 1u) << x;
        EXPECT_EQ(member(20)->logic_out, x & 1 ? 1u : 0u) << x;
    }
    for (int32_t x = 0; x < 8; x++) {
        electric_cell_update(store, x, 0, 0, 0, nullptr, nullptr);
        EXPECT_EQ(step(10, x & 1 ? 3 : 1), x & 1 ? 1u : 0u) << x;
    }
    // A gate removed before the step is not stepped and nothing else is hit.
    electric_cell_update(store, 10, 0, 0, 0, nullptr, nullptr);
    EXPECT_EQ(step(20, 0), 0u);
    EXPECT_EQ(member(10), nullptr);
}

TEST_F(ElectricLogic, ClockTogglesEveryTenStepsAndDelayRepeatsThreeStepsLater)
{
    start();
    place("base:clock", 0, 0, 0);
    place("base:delay", 2, 0, 0);
    build();
    ASSERT_TRUE(electric_value_set(store, 2, 0, 0, 3.0f, NAN));
    std::vector<uint64_t> clock, delayed;
    const uint64_t pattern[] = {1, 0, 0, 1, 1, 0, 1, 0, 0, 0};
    for (int s = 0; s < 40; s++) {
        // Both elements take one step together.
        member(2)->logic_supply = 5.0f;
        member(2)->logic_in = s < 10 ? pattern[s] : 0;
        clock.push_back(step(0, 0));
        delayed.push_back(member(2)->logic_out);
    }
    for (int s = 0; s < 40; s++)
        EXPECT_EQ(clock[s], (uint64_t)(((s + 1) / 10) % 2)) << s;
    for (int s = 2; s < 13; s++)
        EXPECT_EQ(delayed[s], s - 2 < 10 ? pattern[s - 2] : 0u) << s;
}

TEST_F(ElectricLogic, FlipFlopTakesDOnlyOnTheRisingClock)
{
    start();
    place("base:dff", 0, 0, 0);
    build();
    EXPECT_EQ(step(0, 0b00), 2u); // Q = 0
    EXPECT_EQ(step(0, 0b11), 1u); // rising with D = 1
    EXPECT_EQ(step(0, 0b10), 1u); // clock stays high: D ignored
    EXPECT_EQ(step(0, 0b00), 1u);
    EXPECT_EQ(step(0, 0b10), 2u); // rising with D = 0
}

TEST_F(ElectricLogic, CounterHoldsAtResetAndWrapsAt16Bits)
{
    start();
    place("base:counter", 0, 0, 0);
    build();
    for (int i = 0; i < 5; i++) {
        step(0, 0b11);
        EXPECT_EQ(step(0, 0b10), 0u);
    }
    uint64_t out = 0;
    for (int i = 0; i < 70000; i++) {
        step(0, 0b01);
        out = step(0, 0b00);
    }
    EXPECT_EQ(out, 70000u - 65536u);
}

// The sequential, routing and port kinds, each alone in a store, stepped powered
// through a sequence of sampled inputs. Latches output Q in bit 0 and not Q
// in bit 1; a rising clock is a clock input at 1 after a step at 0.
TEST_F(ElectricLogic, EachKindFollowsItsRuleStepByStep)
{
    struct kind_case_t {
        const char *name, *pins, *body;
        std::vector<std::pair<uint64_t, uint64_t>> steps; // inputs -> outputs
    };
    const uint64_t clk16 = 1ull << 16, load17 = 1ull << 17;
    const kind_case_t cases[] = {
        {"edge_rise", R"({"name": "i"}, {"name": "q"})", R"({"kind": "edge"})",
         {{0, 0}, {1, 1}, {1, 0}, {0, 0}, {1, 1}}},
        {"edge_fall", R"({"name": "i"}, {"name": "q"})", R"({"kind": "edge", "edge": "falling"})",
         {{0, 0}, {1, 0}, {0, 1}, {0, 0}}},
        {"sr", R"({"name": "s"}, {"name": "r"}, {"name": "q"}, {"name": "nq"})", R"({"kind": "sr_latch"})",
         {{1, 1}, {0, 1}, {2, 2}, {0, 2}, {3, 2}, {1, 1}}},
        {"dl", R"({"name": "d"}, {"name": "e"}, {"name": "q"}, {"name": "nq"})", R"({"kind": "d_latch"})",
         {{2, 2}, {3, 1}, {0, 1}, {2, 2}, {1, 2}}},
        {"jk", R"({"name": "j"}, {"name": "c"}, {"name": "k"}, {"name": "q"}, {"name": "nq"})",
         R"({"kind": "jk_flipflop"})",
         {{0, 2}, {3, 1}, {1, 1}, {6, 2}, {0, 2}, {7, 1}, {5, 1}, {7, 2}, {7, 2}, {0, 2}, {2, 2}}},
        {"reg", R"({"name": "d", "bus": true}, {"name": "c"}, {"name": "l"}, {"name": "q", "bus": true})",
         R"({"kind": "register"})",
         {{0x1234 | clk16, 0},
          {0x1234, 0},
          {0x1234 | clk16 | load17, 0x1234},
          {0xBEEF | clk16 | load17, 0x1234},
          {0xBEEF | load17, 0x1234},
          {0xBEEF | clk16 | load17, 0xBEEF}}},
        {"shift", R"({"name": "d"}, {"name": "c"}, {"name": "q", "bus": true})", R"({"kind": "shift_register"})",
         {{1, 0}, {3, 1}, {1, 1}, {2, 2}, {0, 2}, {3, 5}}},
        {"mux", R"({"name": "d", "bus": true}, {"name": "s0"}, {"name": "s1"}, {"name": "s2"}, {"name": "s3"},
            {"name": "q"})", R"({"kind": "mux"})",
         {{0x8001, 1}, {0x8001 | 15ull << 16, 1}, {0x8001 | 1ull << 16, 0}, {0x0004 | 2ull << 16, 1}}},
        {"demux", R"({"name": "d"}, {"name": "s0"}, {"name": "s1"}, {"name": "s2"}, {"name": "s3"},
            {"name": "q", "bus": true})", R"({"kind": "demux"})",
         {{1 | 3 << 1, 8}, {3 << 1, 0}, {1 | 15 << 1, 0x8000}, {1, 1}}},
        // Port of value 1: bit 0 enable, bit 1 read, byte A from bit 2, byte
        // B (read back from its first output pin) from bit 18. A write holds
        // B from its second step and latches it; reads show the held byte
        // and the latch, which also keeps every bit of A that rose.
        {"port", R"({"name": "en"}, {"name": "rd"}, {"name": "a", "bus": true}, {"name": "o", "bus": true},
            {"name": "x", "bus": true})", R"({"kind": "port", "io": ["o"]})",
         {{0, 0},
          {1 | 0x5Aull << 18, 0},
          {1 | 0x5Aull << 18, 0x5A},
          {3 | 0x0F << 2, 0x5F005A},
          {3 | 0x0F << 2, 0x5F005A},
          {3 | 0x30 << 2, 0x7F005A}}},
    };
    for (const kind_case_t &c : cases)
        block(c.name, logic(c.pins, c.body));
    start();
    for (const kind_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        electric_store_destroy(store);
        store = electric_store_create();
        place((std::string("base:") + c.name).c_str(), 0, 0, 0);
        build();
        for (size_t i = 0; i < c.steps.size(); i++)
            EXPECT_EQ(step(0, c.steps[i].first), c.steps[i].second) << "step " << i;
        // Unpowered, every one of them outputs nothing (each sequence ends
        // where an edge detector sees no falling edge).
        EXPECT_EQ(step(0, c.steps.back().first, 0.0f), 0u);
    }
}

TEST_F(ElectricLogic, MemoryWritesOnTheSecondHeldStepAndReadsBack)
{
    start();
    place("base:memory", 0, 0, 0);
    build();
    const uint64_t en = 1ull << 17, read = 1ull << 16;
    auto data = [](uint64_t byte) { return byte << 18; };
    step(0, en | 5 | data(0xAB)); // one step of write: nothing
    step(0, en | read | 5);
    EXPECT_EQ(member(0)->logic_out, 0u);
    step(0, en | 5 | data(0xCD));
    step(0, en | 5 | data(0xCD)); // held: written once
    EXPECT_EQ(step(0, en | read | 5), 0xCDu);
    EXPECT_EQ(member(0)->logic_floating & 0xFF, 0u) << "bits 0 to 7 drive while reading";
    step(0, 0);
    EXPECT_EQ(member(0)->logic_floating, 0xFFFFu) << "every output bit floats otherwise";
    // Address wraps at the size (16).
    EXPECT_EQ(step(0, en | read | (16 + 5)), 0xCDu);
}

TEST_F(ElectricLogic, DecoderRangeIsInclusive)
{
    start();
    place("base:decoder", 0, 0, 0);
    build();
    const struct {
        uint64_t address, out;
    } cases[] = {{0x1FFF, 0}, {0x2000, 1}, {0x3FFF, 1}, {0x4000, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(step(0, c.address), c.out) << std::hex << c.address;
}

TEST_F(ElectricLogic, ProcessorRunsAProgramOnItsBusPins)
{
    start();
    place("base:cpu", 0, 0, 0);
    build();
    // LDA #$42; STA $8000; JMP $0205 at 0x0200, reset vector 0x0200.
    std::vector<uint8_t> mem(65536, 0xEA);
    const uint8_t program[] = {0xA9, 0x42, 0x8D, 0x00, 0x80, 0x4C, 0x05, 0x02};
    memcpy(&mem[0x200], program, sizeof program);
    mem[0xFFFC] = 0x00;
    mem[0xFFFD] = 0x02;
    const uint64_t idle = 0b1110; // reset, IRQ and NMI released (active low)
    uint64_t out = step(0, 0, 5.0f);
    bool wrote = false;
    // Hold reset low for a few edges, then let it run.
    for (int edge = 0; edge < 400 && !wrote; edge++) {
        uint64_t lines = edge < 4 ? 0b1100 : idle;
        uint16_t address = (uint16_t)(out & 0xFFFF);
        uint64_t data = (uint64_t)mem[address] << 4;
        out = step(0, lines | data | 1); // rising clock runs one bus cycle
        // The read/write line follows the clock during a write: low once the
        // clock falls.
        out = step(0, lines | data);
        if (!((out >> 16) & 1)) {
            // A write: address and data drive their pins.
            EXPECT_EQ(out & 0xFFFF, 0x8000u);
            EXPECT_EQ((out >> 17) & 0xFF, 0x42u);
            EXPECT_EQ(member(0)->logic_floating, 0xFFull << 25);
            wrote = true;
        }
    }
    EXPECT_TRUE(wrote);
}

// A whole computer on wires: the processor runs from a 64 KiB memory on its
// buses, clocked by a clock element; its one store to $8000 is decoded,
// latched and lights a lamp. Everything it sees and drives goes through
// the solved node voltages.
TEST_F(ElectricLogic, ProcessorInACircuitRunsItsProgramAndLightsALamp)
{
    start();
    // LDA #$42; STA $8000; JMP $0205.
    const uint8_t program[] = {0xA9, 0x42, 0x8D, 0x00, 0x80, 0x4C, 0x05, 0x02};
    computer(program, sizeof program);

    // The lamp stays dark until the processor has put the store's address
    // and byte on its pins.
    int lit = -1;
    bool stored_on_pins = false;
    for (int t = 0; t < 400 && lit < 0; t++) {
        tick();
        if (reading(12).v_dc > 2.5f)
            lit = t;
        uint64_t out = member(2)->logic_out;
        stored_on_pins |= (out & 0xFFFF) == 0x8000 && ((out >> 17) & 0xFF) == 0x42;
        if (lit < 0) {
            ASSERT_LT(reading(12).v_dc, 0.1f) << "tick " << t;
        }
    }
    ASSERT_GE(lit, 0) << "the lamp never lit";
    EXPECT_TRUE(stored_on_pins);
    uint8_t stored = 0;
    ASSERT_EQ(electric_memory_read(store, 4, 0, 0, 0x8000, &stored, 1), 1u);
    for (int t = 0; t < 20 && stored != 0x42; t++) {
        tick();
        electric_memory_read(store, 4, 0, 0, 0x8000, &stored, 1);
    }
    EXPECT_EQ(stored, 0x42) << "the write reached the memory over the data bus";
    // The processor then loops on its JMP; the latch keeps the lamp lit.
    for (int t = 0; t < 40; t++)
        tick();
    EXPECT_NEAR(reading(12).v_dc, 5.0, 0.05);
    EXPECT_EQ(member(10)->logic_out & 1, 1u);
}

// Saved at every phase of the clock, while the processor fetches, reads and
// writes: the reloaded computer steps exactly as the one that ran on, with
// the memory's data driven onto the bus on the first solve after the load.
TEST_F(ElectricLogic, ProcessorSavedMidProgramResumesCycleForCycle)
{
    start();
    // LDA #$42; STA $8000; JMP $0212; at $0212: INX; JMP $0212.
    uint8_t program[0x16] = {0xA9, 0x42, 0x8D, 0x00, 0x80, 0x4C, 0x12, 0x02};
    const uint8_t loop[] = {0xE8, 0x4C, 0x12, 0x02};
    memcpy(program + 0x12, loop, sizeof loop);
    computer(program, sizeof program);
    expect_resumes_alike({2, 4, 6, 8, 10}, 2, 12, 9, 16);
    cpu6502_t cpu;
    memcpy(&cpu, electric_memory_bytes(store, 2, 0, 0, ELECTRIC_PROCESSOR_STATE_SIZE), sizeof cpu);
    EXPECT_GE(cpu.pc, 0x0212) << "the processor reached its loop";
    EXPECT_LE(cpu.pc, 0x0215);
    EXPECT_GT(cpu.x, 0) << "and went round it";
    EXPECT_EQ(member(10)->logic_out & 1, 1u) << "after its store to $8000";
}

// A shift register clocked by one clock and fed through a gate by another:
// reloaded at any tick it takes the same shifts as the one that ran on, and
// none that never happened.
TEST_F(ElectricLogic, ShiftRegisterFedByLogicTakesNoShiftThatNeverHappened)
{
    start();
    place("base:source5", 0, 0, 0);
    place("base:clock", 2, 0, 0);
    place("base:clock", 4, 0, 0);
    place("base:and", 6, 0, 0);
    place("base:shift", 8, 0, 0);
    for (int32_t x = 0; x < 8; x += 2) {
        wire(x, 0, x + 2, 0);
        wire(x, 1, x + 2, 1);
    }
    wire(2, 2, 8, 3); // clock at 2 -> shift clock
    wire(4, 2, 6, 2); // clock at 4 -> gate x
    wire(6, 3, 6, 0); // gate y held high
    wire(6, 4, 8, 2); // gate -> shift data
    ASSERT_TRUE(electric_value_set(store, 2, 0, 0, 3.0f, NAN));
    ASSERT_TRUE(electric_value_set(store, 4, 0, 0, 5.0f, NAN));
    std::vector<uint64_t> seen;
    for (int t = 0; t < 40; t++) {
        tick();
        seen.push_back(member(8)->logic_out);
    }
    std::sort(seen.begin(), seen.end());
    ASSERT_GT(std::unique(seen.begin(), seen.end()) - seen.begin(), 5) << "the register shifts a pattern in";
    expect_resumes_alike({2, 4, 6, 8}, -1, 12, 5, 14);
}

TEST_F(ElectricLogic, DisplayPushesASignalOnlyWhenItsInputsChange)
{
    start();
    place("base:source5", 0, 0, 0);
    place("base:display", 2, 0, 0);
    place("base:and", 4, 0, 0);
    wire(0, 0, 2, 0);
    wire(0, 1, 2, 1);
    wire(0, 0, 4, 0);
    wire(0, 1, 4, 1);
    for (int i = 0; i < 4; i++)
        tick();
    electric_signal_t s[8];
    ASSERT_EQ(electric_signals_take(store, s, 8), 1u) << "one signal for the first reading";
    EXPECT_EQ(s[0].x, 2);
    EXPECT_EQ(s[0].bits, 0u);
    tick();
    EXPECT_EQ(electric_signals_take(store, s, 8), 0u);
}

TEST_F(ElectricLogic, PoweredClockCounterAndSevenSegmentsCountOverTicks)
{
    start();
    place("base:source5", 0, 0, 0);
    place("base:clock", 2, 0, 0);
    place("base:counter", 4, 0, 0);
    place("base:seg7", 6, 0, 0);
    for (int32_t x : {2, 4, 6}) {
        wire(0, 0, x, 0);
        wire(0, 1, x, 1);
    }
    wire(2, 2, 4, 2);         // clock -> counter clock
    wire(4, 3, 4, 1);         // reset tied to ground
    wire(4, 4, 6, 2, true);   // counter bus -> decoder bus
    ASSERT_TRUE(electric_value_set(store, 2, 0, 0, 1.0f, NAN)); // toggle every step
    ASSERT_TRUE(electric_value_set(store, 6, 0, 0, 4.0f, NAN)); // show the lowest digit
    uint64_t last = 0;
    for (int i = 0; i < 40; i++) {
        tick();
        uint64_t count = member(4)->logic_out;
        EXPECT_GE(count, last);
        last = count;
    }
    // The clock rises every other step.
    EXPECT_GE(last, 15u);
    EXPECT_LE(last, 20u);
    tick();
    static const uint8_t segments[16] = {63, 6, 91, 79, 102, 109, 125, 7, 127, 111, 119, 124, 57, 94, 121, 113};
    // The decoder shows what the counter showed a step earlier.
    uint64_t shown = member(6)->logic_out;
    bool matches = false;
    for (uint64_t c = last; c <= member(4)->logic_out; c++)
        matches |= shown == segments[c & 0xF];
    EXPECT_TRUE(matches) << "segments " << shown << " for count " << last;
    EXPECT_NEAR(reading(2).v_dc, 5.0, 0.01);
    EXPECT_GT(reading(4).i_dc, 0.0f);
}

// Clock through an AND gate into a counter, its count through a
// seven-segment decoder onto a display: the display shows every digit in
// turn, one after the other, with no digit skipped or repeated.
TEST_F(ElectricLogic, GatedCounterShowsEachDigitInTurnOnADisplay)
{
    start();
    place("base:source5", 0, 0, 0);
    place("base:clock", 2, 0, 0);
    place("base:and", 4, 0, 0);
    place("base:counter", 6, 0, 0);
    place("base:seg7", 8, 0, 0);
    place("base:display", 10, 0, 0);
    for (int32_t x = 0; x < 10; x += 2) {
        wire(x, 0, x + 2, 0);
        wire(x, 1, x + 2, 1);
    }
    wire(2, 2, 4, 2);       // clock -> gate x
    wire(4, 3, 4, 0);       // gate y held high
    wire(4, 4, 6, 2);       // gate -> counter clock
    wire(6, 3, 6, 1);       // counter reset tied to ground
    wire(6, 4, 8, 2, true); // count -> decoder
    wire(8, 3, 10, 2, true); // segments -> display
    ASSERT_TRUE(electric_value_set(store, 2, 0, 0, 1.0f, NAN)); // a rising edge every other tick
    ASSERT_TRUE(electric_value_set(store, 8, 0, 0, 4.0f, NAN)); // digit 0: the lowest nibble
    std::vector<uint32_t> shown;
    for (int t = 0; t < 80; t++) {
        tick();
        electric_signal_t s[8];
        uint32_t n = electric_signals_take(store, s, 8);
        for (uint32_t i = 0; i < n; i++) {
            ASSERT_EQ(s[i].x, 10);
            shown.push_back(s[i].bits);
        }
    }
    static const uint32_t segments[16] = {63, 6, 91, 79, 102, 109, 125, 7, 127, 111, 119, 124, 57, 94, 121, 113};
    // Dark until powered and counted from zero, then each digit once.
    size_t first = 0;
    while (first < shown.size() && shown[first] == 0)
        first++;
    ASSERT_GE(shown.size() - first, 20u) << "the counter counts once every other tick";
    for (size_t i = first; i < shown.size(); i++)
        ASSERT_EQ(shown[i], segments[(i - first) % 16]) << "digit " << (i - first);
    // 80 ticks: 40 clock periods, less one for the gate's and one for the
    // counter's step of latency; the display trails the counter by a step.
    EXPECT_EQ(member(6)->logic_out, 39u);
    EXPECT_EQ(shown.size() - first, 39u);
}

// A lit lamp whose return path opens (a switch, a relay, a cut wire) goes dark
// and stays whole; closed again, it shines as before.
TEST_F(ElectricLogic, ALitLampWhoseLoopOpensGoesDarkWithoutPopping)
{
    start();
    place("base:source12", 0, 0, 0);
    place("base:bulb", 2, 0, 0);
    place("base:gap", 4, 0, 0);
    wire(0, 0, 2, 0); // supply
    wire(2, 2, 0, 0); // the lamp's input on the plus side
    wire(2, 1, 4, 0); // its ground through the gap
    wire(4, 1, 0, 1);
    auto lit = [&](const char *when) {
        for (int i = 0; i < 10; i++)
            tick();
        EXPECT_EQ(member(2)->logic_out, 1u) << when;
        EXPECT_NEAR(reading(2).i_dc, 12.0 / 24.06, 0.01) << when;
    };
    lit("closed");
    for (int opened = 0; opened < 2; opened++) {
        ASSERT_TRUE(electric_load_set(store, 4, 0, 0, 0.0f));
        for (int i = 0; i < 10; i++) {
            tick();
            ASSERT_NE(member(2), nullptr) << "tick " << i;
            EXPECT_LE(std::fabs(reading(2).v_dc), 12.0f) << "tick " << i;
            electric_failure_t failures[4];
            ASSERT_EQ(electric_failures_take(store, failures, 4), 0u) << "tick " << i << ": kind " << (int)failures[0].kind;
        }
        EXPECT_FALSE(member(2)->broken);
        EXPECT_NEAR(reading(2).i_dc, 0.0, 0.001);
        ASSERT_TRUE(electric_load_set(store, 4, 0, 0, 0.01f));
        lit("closed again");
    }
}

} // namespace
