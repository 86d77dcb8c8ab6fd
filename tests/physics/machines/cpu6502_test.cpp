// 6502 core: the assembled test programs through both front ends, bus-cycle
// timing per instruction kind, interrupts and reset, decimal mode and saved
// records resumed mid-instruction.
#include "physics/machines/cpu6502.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The assembled programs report by jumping: the run loops stop at one of these two addresses, and
// the tests expect the first.
const uint16_t PASS_ADDR = 0xF000;
const uint16_t FAIL_ADDR = 0xF100;

// A file that can't be opened gives an empty vector, not an error, so callers check for 65536
// bytes before handing data() to the core.
std::vector<uint8_t> load_image(const char *name)
{
    std::string path = std::string(MAPLORN_BINARY_DIR) + "/asm6502/" + name + ".bin";
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> mem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return mem;
}

// Points the vector at (its two bytes, low first) to target.
void set_vector(std::vector<uint8_t> &mem, uint16_t at, uint16_t target)
{
    mem[at] = (uint8_t)(target & 0xFF);
    mem[at + 1] = (uint8_t)(target >> 8);
}

// Drives the bus-cycle front end over a flat memory, as a circuit would.
struct cycle_rig_t {
    cpu6502_t cpu;
    std::vector<uint8_t> mem;
    // Last byte read from memory. It reaches the core on the next call, so a read requested in
    // call n is answered in call n + 1.
    uint8_t data = 0;
    uint64_t cycles = 0;

    explicit cycle_rig_t(std::vector<uint8_t> image) : mem(std::move(image)) { cpu6502_power_on(&cpu); }

    // One bus cycle: the core takes the byte from the previous read and requests an access, which
    // is carried out on mem before returning. A write leaves data as it was, and with no request
    // pending nothing is touched. Interrupt and reset lines are levels sampled on each call.
    void cycle(bool reset = false, bool irq = false, bool nmi = false)
    {
        cpu6502_cycle(&cpu, data, reset, irq, nmi);
        cycles++;
        if (cpu.pending) {
            if (cpu.pending_write)
                mem[cpu.pending_addr] = cpu.pending_data;
            else
                data = mem[cpu.pending_addr];
        }
    }
};

struct program_case_t {
    const char *name;
    bool interrupts; // the program waits for one NMI and one IRQ
};

class Cpu6502Program : public ::testing::TestWithParam<program_case_t> {};

} // namespace

TEST_P(Cpu6502Program, FlatRunReachesPass)
{
    std::vector<uint8_t> mem = load_image(GetParam().name);
    // The core indexes memory with 16-bit addresses, so the image has to cover all 64 KiB; a
    // missing file stops the test here with size 0.
    ASSERT_EQ(mem.size(), 65536u);
    cpu6502_t cpu;
    cpu6502_power_on(&cpu);
    cpu6502_flat_reset(&cpu, mem.data());
    bool irq_sent = false;
    // The step limit turns a program that loops forever into a failed check on pc instead of a
    // hang.
    for (int i = 0; i < 2000000 && cpu.pc != PASS_ADDR && cpu.pc != FAIL_ADDR; i++) {
        // control.s waits for one NMI and one IRQ once it has cleared I.
        if (GetParam().interrupts && i == 5000)
            cpu6502_flat_interrupt(&cpu, mem.data(), true);
        if (GetParam().interrupts && i >= 6000 && !irq_sent && !(cpu.p & CPU6502_I)) {
            cpu6502_flat_interrupt(&cpu, mem.data(), false);
            irq_sent = true;
        }
        cpu6502_flat_step(&cpu, mem.data());
    }
    // The byte at address 0 is reported as the number of the check the program had reached.
    EXPECT_EQ(cpu.pc, PASS_ADDR) << GetParam().name << " failed at check " << (int)mem[0];
}

TEST_P(Cpu6502Program, BusCycleRunMatchesFlatRun)
{
    std::vector<uint8_t> image = load_image(GetParam().name);
    ASSERT_EQ(image.size(), 65536u);
    cycle_rig_t rig(image);
    bool nmi = false;
    bool irq = false;
    for (int i = 0; i < 4000000; i++) {
        if (GetParam().interrupts && i == 20000)
            nmi = true; // held from here on: served once
        // The IRQ line is a level: it stays active from cycle 30000 until the program makes
        // address 0x81 nonzero, and is released from the next cycle on.
        irq = GetParam().interrupts && i >= 30000 && rig.mem[0x81] == 0;
        rig.cycle(false, irq, nmi);
        // pc is compared only when an ordinary instruction comes next and replay_count is 0, so
        // the run doesn't end with an interrupt or reset sequence still to be carried out.
        if (rig.cpu.next_seq == CPU6502_SEQ_INSTRUCTION && rig.cpu.replay_count == 0 &&
            (rig.cpu.pc == PASS_ADDR || rig.cpu.pc == FAIL_ADDR))
            break;
    }
    EXPECT_EQ(rig.cpu.pc, PASS_ADDR) << GetParam().name << " failed at check " << (int)rig.mem[0];
    if (GetParam().interrupts) {
        EXPECT_EQ(rig.mem[0x80], 1) << "a held NMI is served once";
        EXPECT_EQ(rig.mem[0x81], 1);
        EXPECT_EQ(rig.mem[0x82], 1);
    } else {
        // Without interrupts both front ends must leave the same memory.
        std::vector<uint8_t> flat = image;
        // The reference run starts from the untouched image, not from rig.mem, which the bus-cycle
        // run has already changed.
        cpu6502_t cpu;
        cpu6502_power_on(&cpu);
        cpu6502_flat_reset(&cpu, flat.data());
        for (int i = 0; i < 2000000 && cpu.pc != PASS_ADDR; i++)
            cpu6502_flat_step(&cpu, flat.data());
        EXPECT_EQ(cpu.a, rig.cpu.a);
        EXPECT_EQ(cpu.x, rig.cpu.x);
        EXPECT_EQ(cpu.y, rig.cpu.y);
        EXPECT_EQ(cpu.s, rig.cpu.s);
        // Comparing the full 0x10000 bytes also covers the stack page, so a wrong pushed byte
        // shows up even if it was never pulled again.
        EXPECT_EQ(memcmp(flat.data(), rig.mem.data(), 0x10000), 0);
    }
}

// The last argument names each instance after its program, so a failure reads as .../arith instead
// of a bare index.
INSTANTIATE_TEST_SUITE_P(Programs, Cpu6502Program,
                         ::testing::Values(program_case_t{"addressing", false}, program_case_t{"arith", false},
                                           program_case_t{"control", true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Cpu6502, PowerOnStartsWithResetSequence)
{
    std::vector<uint8_t> mem(65536, 0);
    set_vector(mem, 0xFFFC, 0x0200);
    cycle_rig_t rig(mem);
    EXPECT_EQ(rig.cpu.s, 0xFD);
    // 0x24 is I (0x04) plus bit 5 (0x20): interrupts are masked from the start.
    EXPECT_EQ(rig.cpu.p, 0x24);
    // The first call only requests the low vector byte. The second takes it and requests the high
    // byte; the third takes that, sets pc and requests the first opcode.
    rig.cycle();
    EXPECT_TRUE(rig.cpu.pending);
    EXPECT_EQ(rig.cpu.pending_addr, 0xFFFC);
    rig.cycle();
    EXPECT_EQ(rig.cpu.pending_addr, 0xFFFD);
    rig.cycle();
    EXPECT_EQ(rig.cpu.pending_addr, 0x0200);
    EXPECT_FALSE(rig.cpu.pending_write);
    // The reset sequence lowers S by three, 0xFD to 0xFA, though the requests seen are the two
    // vector reads and no stack write.
    EXPECT_EQ(rig.cpu.s, 0xFA);
    EXPECT_EQ(rig.cpu.pc, 0x0200);
}

TEST(Cpu6502, StoreAbsoluteCommitsOnFourthCall)
{
    std::vector<uint8_t> mem(65536, 0);
    // The low vector byte at 0xFFFC stays 0, so the reset vector is 0x0200.
    mem[0xFFFD] = 0x02;
    const uint8_t prog[] = {0x8D, 0x34, 0x12, 0xEA}; // STA $1234
    memcpy(&mem[0x0200], prog, sizeof(prog));
    cycle_rig_t rig(mem);
    for (int i = 0; i < 3; i++)
        rig.cycle(); // reset sequence done, opcode fetch requested
    // The opcode is requested but not yet delivered, so a value put in A now is the one STA
    // stores.
    rig.cpu.a = 0x77;
    // These calls deliver the opcode, 0x34 and 0x12 in turn. With the third the address is
    // complete, and the write to 0x1234 is requested.
    for (int i = 0; i < 3; i++) {
        rig.cycle();
        EXPECT_EQ(rig.cpu.pc, 0x0200) << "registers change only at the last access";
    }
    EXPECT_TRUE(rig.cpu.pending_write);
    EXPECT_EQ(rig.cpu.pending_addr, 0x1234);
    EXPECT_EQ(rig.cpu.pending_data, 0x77);
    // The rig put the byte in memory at the end of the third call; this one completes the
    // instruction and moves pc past its three bytes.
    rig.cycle();
    EXPECT_EQ(rig.cpu.pc, 0x0203);
    EXPECT_EQ(rig.mem[0x1234], 0x77);
}

TEST(Cpu6502, SavedRecordResumesMidInstruction)
{
    std::vector<uint8_t> mem(65536, 0);
    mem[0xFFFD] = 0x02;
    // LDA #5, STA $0300, then a loop at $0205 of INC $0300 and JMP $0205.
    const uint8_t prog[] = {0xA9, 0x05, 0x8D, 0x00, 0x03, 0xEE, 0x00, 0x03, 0x4C, 0x05, 0x02};
    memcpy(&mem[0x0200], prog, sizeof(prog));
    cycle_rig_t a(mem);
    for (int i = 0; i < 9; i++)
        a.cycle();
    cycle_rig_t b = a; // the 28-byte record plus the bus state
    // One pass of the loop costs 8 accesses, 5 for INC and 3 for JMP. Fifty calls hold six passes,
    // which brings the byte at 0x0300 from 5 to 11.
    for (int i = 0; i < 50; i++) {
        a.cycle();
        b.cycle();
    }
    // The whole record is compared, so the sequencing state has to agree as well as the registers.
    EXPECT_EQ(memcmp(&a.cpu, &b.cpu, sizeof(cpu6502_t)), 0);
    EXPECT_EQ(a.mem[0x0300], b.mem[0x0300]);
    EXPECT_GT(a.mem[0x0300], 5);
}

TEST(Cpu6502, HeldNmiServedOnceIrqMaskedByI)
{
    std::vector<uint8_t> mem(65536, 0xEA); // NOPs everywhere
    set_vector(mem, 0xFFFC, 0x0200);
    set_vector(mem, 0xFFFA, 0x3000);
    set_vector(mem, 0xFFFE, 0x4000);
    cycle_rig_t rig(mem);
    for (int i = 0; i < 10; i++)
        rig.cycle(false, true, false); // I is set after reset: IRQ ignored
    EXPECT_LT(rig.cpu.pc, 0x0300);
    int entries = 0;
    // The handler is all NOPs and never returns, so a second arrival at 0x3000 could only come
    // from the held line being served again. Counting changes to 0x3000 counts entries.
    for (int i = 0; i < 200; i++) {
        uint16_t before = rig.cpu.pc;
        rig.cycle(false, false, true);
        if (rig.cpu.pc == 0x3000 && before != 0x3000)
            entries++;
    }
    EXPECT_EQ(entries, 1);
    EXPECT_TRUE(rig.cpu.p & CPU6502_I);
    // Released and raised again: served a second time.
    rig.cycle(false, false, false);
    // The single call with the line low re-arms the NMI. Moving pc away makes the second entry
    // visible: unserved, twenty calls of NOPs would leave it near 0x0514.
    rig.cpu.pc = 0x0500;
    for (int i = 0; i < 20; i++)
        rig.cycle(false, false, true);
    EXPECT_GE(rig.cpu.pc, 0x3000);
    EXPECT_LT(rig.cpu.pc, 0x3020);
}

TEST(Cpu6502, JumpIndirectWrapsWithinPage)
{
    std::vector<uint8_t> mem(65536, 0);
    mem[0x02FF] = 0x34;
    mem[0x0200] = 0x12;
    // Decoy for a pointer that carries into the next page. JMP ($02FF) takes its low byte from
    // 0x02FF and its high byte from 0x0200, giving 0x1234; with the carry it would be 0x9934.
    mem[0x0300] = 0x99;
    mem[0x0400] = 0x6C;
    mem[0x0401] = 0xFF;
    mem[0x0402] = 0x02;
    cpu6502_t cpu;
    cpu6502_power_on(&cpu);
    cpu.pc = 0x0400;
    EXPECT_EQ(cpu6502_flat_step(&cpu, mem.data()), 5u);
    EXPECT_EQ(cpu.pc, 0x1234);
}

TEST(Cpu6502, DecimalAdcExample)
{
    std::vector<uint8_t> mem(65536, 0);
    mem[0x0400] = 0x69; // ADC #$46
    mem[0x0401] = 0x46;
    cpu6502_t cpu;
    cpu6502_power_on(&cpu);
    cpu.pc = 0x0400;
    cpu.a = 0x58;
    // With carry in, decimal 58 + 46 + 1 is 105: A keeps 05 and the hundred goes to carry.
    cpu.p = CPU6502_D | CPU6502_C | CPU6502_U;
    cpu6502_flat_step(&cpu, mem.data());
    EXPECT_EQ(cpu.a, 0x05);
    EXPECT_TRUE(cpu.p & CPU6502_C);
}

TEST(Cpu6502, AccessCountsPerInstructionKind)
{
    // The counts are memory accesses, not the chip's documented clock cycles: INX costs 1, and
    // indexing over a page edge, as in $30FF + 1, adds nothing to LDA abs,X.
    struct {
        const char *what;
        std::vector<uint8_t> code;
        uint32_t accesses;
    } cases[] = {
        {"INX", {0xE8}, 1},
        {"ASL A", {0x0A}, 1},
        {"undocumented $02", {0x02, 0xFF}, 1},
        {"LDA #", {0xA9, 0x01}, 2},
        {"BNE not taken", {0xD0, 0x10}, 2},
        {"BEQ taken", {0xF0, 0x10}, 2},
        {"LDA zp", {0xA5, 0x10}, 3},
        {"LDA zp,X", {0xB5, 0x10}, 3},
        {"LDX zp,Y", {0xB6, 0x10}, 3},
        {"LDA abs", {0xAD, 0x00, 0x30}, 4},
        {"LDA abs,X", {0xBD, 0xFF, 0x30}, 4},
        {"STA abs,Y", {0x99, 0xFF, 0x30}, 4},
        {"LDA (zp,X)", {0xA1, 0x10}, 5},
        {"STA (zp),Y", {0x91, 0x10}, 5},
        {"INC zp", {0xE6, 0x10}, 4},
        {"ROL zp,X", {0x36, 0x10}, 4},
        {"DEC abs", {0xCE, 0x00, 0x30}, 5},
        {"LSR abs,X", {0x5E, 0x00, 0x30}, 5},
        {"PHA", {0x48}, 2},
        {"PLP", {0x28}, 2},
        {"JSR", {0x20, 0x00, 0x30}, 5},
        {"RTS", {0x60}, 3},
        {"RTI", {0x40}, 4},
        {"JMP abs", {0x4C, 0x00, 0x30}, 3},
        {"JMP ind", {0x6C, 0x00, 0x30}, 5},
        {"BRK", {0x00, 0xEA}, 7},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> mem(65536, 0);
        memcpy(&mem[0x0400], c.code.data(), c.code.size());
        cpu6502_t cpu;
        cpu6502_power_on(&cpu);
        cpu.pc = 0x0400;
        cpu.x = 1;
        cpu.y = 1;
        // Z set makes BNE fall through and BEQ branch, as the case names say.
        cpu.p = CPU6502_U | CPU6502_Z;
        uint32_t n = cpu6502_flat_step(&cpu, mem.data());
        EXPECT_EQ(n, c.accesses) << c.what;
        if (std::string(c.what) == "undocumented $02") {
            EXPECT_EQ(cpu.pc, 0x0401);
        }
        if (std::string(c.what) == "BEQ taken") {
            // A branch offset counts from the following instruction: 0x0400 + 2 + 0x10.
            EXPECT_EQ(cpu.pc, 0x0412);
        }
    }
}

TEST(Cpu6502, FlatIrqIgnoredWhileMaskedAndBrkPushesB)
{
    std::vector<uint8_t> mem(65536, 0);
    set_vector(mem, 0xFFFE, 0x5000);
    cpu6502_t cpu;
    cpu6502_power_on(&cpu);
    cpu6502_flat_reset(&cpu, mem.data());
    uint16_t pc = cpu.pc;
    cpu6502_flat_interrupt(&cpu, mem.data(), false);
    EXPECT_EQ(cpu.pc, pc);
    EXPECT_EQ(cpu.s, 0xFD);
    cpu.p = CPU6502_U;
    cpu.pc = 0x0400; // BRK at $0400 (memory is 0)
    cpu6502_flat_step(&cpu, mem.data());
    EXPECT_EQ(cpu.pc, 0x5000);
    // BRK pushes its own address plus 2, here 0x0402, high byte first, and then the flags.
    EXPECT_EQ(mem[0x01FD], 0x04);
    EXPECT_EQ(mem[0x01FC], 0x02);
    EXPECT_EQ(mem[0x01FB], CPU6502_U | CPU6502_B);
    // BRK set I, so it has to be cleared before the IRQ can be taken. S is 0xFA by now, which puts
    // the flags it pushes at 0x01F8.
    cpu.p &= (uint8_t)~CPU6502_I;
    cpu6502_flat_interrupt(&cpu, mem.data(), false);
    EXPECT_EQ(mem[0x01F8] & CPU6502_B, 0) << "an IRQ pushes B clear";
}

namespace {

// Accesses per opcode ('.' = undocumented: one access, PC + 1, nothing else).
const char *const ACCESS_TABLE[16] = {
    "75...34.221..45.", "25...34.14...45.", "55..334.221.445.", "25...34.14...45.",
    "45...34.221.345.", "25...34.14...45.", "35...34.221.545.", "25...34.14...45.",
    ".5..333.1.1.444.", "25..333.141..4..", "252.333.121.444.", "25..333.141.444.",
    "25..334.121.445.", "25...34.14...45.", "25..334.121.445.", "25...34.14...45.",
};

// Compares the programmer-visible registers only, since the pending access and sequencing fields
// differ between the two front ends.
bool same_regs(const cpu6502_t &a, const cpu6502_t &b)
{
    return a.pc == b.pc && a.a == b.a && a.x == b.x && a.y == b.y && a.s == b.s && a.p == b.p;
}

// A memory where every cell differs, with the opcode under test at $0400.
std::vector<uint8_t> opcode_memory(uint8_t op)
{
    std::vector<uint8_t> mem(65536);
    // The page term is needed because 256 * 7 is 0 modulo 256: without it each page would hold the
    // same bytes, and an access to the wrong page would go unnoticed.
    for (size_t i = 0; i < mem.size(); i++)
        mem[i] = (uint8_t)(i * 7 + (i >> 8) * 13 + 3);
    mem[0x0400] = op;
    // The operand bytes serve each addressing mode: 0x10 as immediate, zero page address or branch
    // offset, 0x3010 as absolute address.
    mem[0x0401] = 0x10;
    mem[0x0402] = 0x30;
    set_vector(mem, 0xFFFC, 0x0400);
    return mem;
}

} // namespace

TEST(Cpu6502, EveryOpcodeCostsItsAccessesInBothFrontEnds)
{
    int documented = 0;
    for (int op = 0; op < 256; op++) {
        // The high digit of the opcode picks the row and the low digit the column: 0x8D is row 8,
        // column 13, a '4', the four accesses of STA absolute.
        char cell = ACCESS_TABLE[op >> 4][op & 15];
        documented += cell != '.';
        uint32_t expected = cell == '.' ? 1 : (uint32_t)(cell - '0');
        // N, V, Z and C are each set in one of the two values and clear in the other, so each
        // conditional branch runs both taken and not taken. The second value also runs the
        // arithmetic in decimal mode.
        for (uint8_t p : {uint8_t(0xA1), uint8_t(0x6A)}) { // N C, then V D Z
            SCOPED_TRACE(testing::Message() << "opcode $" << std::hex << op << " P $" << (int)p);
            std::vector<uint8_t> flat_mem = opcode_memory((uint8_t)op);
            cpu6502_t flat;
            cpu6502_power_on(&flat);
            flat.pc = 0x0400;
            flat.a = 0x5A;
            flat.x = 0x03;
            flat.y = 0x04;
            flat.s = 0xF0;
            flat.p = p;
            // Kept as the expected result for undocumented opcodes and as the register source for
            // the bus-cycle run below.
            cpu6502_t before = flat;
            ASSERT_EQ(cpu6502_flat_step(&flat, flat_mem.data()), expected);
            if (cell == '.') {
                before.pc = 0x0401;
                EXPECT_TRUE(same_regs(flat, before));
                EXPECT_TRUE(flat_mem == opcode_memory((uint8_t)op));
            }

            // The bus-cycle front end: reset, then the opcode fetch is pending.
            cycle_rig_t rig(opcode_memory((uint8_t)op));
            for (int i = 0; i < 3; i++)
                rig.cycle();
            ASSERT_EQ(rig.cpu.pending_addr, 0x0400);
            // The reset sequence changed S and set I, so the registers are loaded only now, while
            // the opcode fetch is still pending.
            rig.cpu.a = before.a;
            rig.cpu.x = before.x;
            rig.cpu.y = before.y;
            rig.cpu.s = before.s;
            rig.cpu.p = p;
            cpu6502_t committed = rig.cpu;
            // Calls before the last must request another access and leave the registers alone. A
            // one-access opcode skips this loop.
            for (uint32_t i = 1; i < expected; i++) {
                rig.cycle();
                ASSERT_TRUE(rig.cpu.pending);
                EXPECT_TRUE(same_regs(rig.cpu, committed)) << "changed after access " << i;
            }
            rig.cycle();
            EXPECT_TRUE(same_regs(rig.cpu, flat));
            EXPECT_TRUE(rig.mem == flat_mem);
            // The completing call also requests the next opcode, so an instruction takes exactly
            // as many calls as it has accesses.
            EXPECT_TRUE(rig.cpu.pending && !rig.cpu.pending_write && rig.cpu.pending_addr == flat.pc)
                << "the next opcode fetch is requested";
        }
    }
    EXPECT_EQ(documented, 151);
}

TEST(Cpu6502, DecimalModeFlagsFollowNmosRules)
{
    // ADC takes Z from the binary sum, but N and V from the sum after the low digit is corrected
    // and before the high one is. SBC takes all four flags from the binary difference and corrects
    // only A: 0x32 - 0x02 with carry clear is 0x2F in binary and becomes 0x29.
    const uint8_t N = CPU6502_N, V = CPU6502_V, Z = CPU6502_Z, C = CPU6502_C;
    struct {
        uint8_t op; // 0x69 ADC #, 0xE9 SBC #
        uint8_t a, m, carry_in, a_out, flags_out;
    } cases[] = {
        {0x69, 0x58, 0x46, 1, 0x05, N | V | C},
        {0x69, 0x99, 0x01, 0, 0x00, N | C},     // Z from the binary sum $9A
        {0x69, 0x99, 0x67, 0, 0x66, Z | C},     // binary sum $00
        {0x69, 0x79, 0x00, 1, 0x80, N | V},
        {0x69, 0x50, 0x50, 0, 0x00, N | V | C},
        {0x69, 0x90, 0x90, 0, 0x80, V | C},     // N from the high digit $12 before correction
        {0x69, 0x0F, 0x01, 0, 0x16, 0},
        {0x69, 0x00, 0x00, 0, 0x00, Z},
        {0xE9, 0x00, 0x01, 1, 0x99, N},
        {0xE9, 0x80, 0x01, 1, 0x79, V | C},
        {0xE9, 0x21, 0x21, 1, 0x00, Z | C},
        {0xE9, 0x32, 0x02, 0, 0x29, C},
        {0xE9, 0x00, 0x99, 1, 0x01, 0},
        {0xE9, 0x1A, 0x00, 1, 0x1A, C},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> mem(65536, 0);
        mem[0x0400] = c.op;
        mem[0x0401] = c.m;
        cpu6502_t cpu;
        cpu6502_power_on(&cpu);
        cpu.pc = 0x0400;
        cpu.a = c.a;
        // Every result flag starts opposite to what is expected.
        cpu.p = (uint8_t)(CPU6502_U | CPU6502_D | ((N | V | Z) & ~c.flags_out) | (c.carry_in ? C : 0));
        cpu6502_flat_step(&cpu, mem.data());
        SCOPED_TRACE(testing::Message() << std::hex << "op " << (int)c.op << " A " << (int)c.a << " M " << (int)c.m
                                        << " C " << (int)c.carry_in);
        EXPECT_EQ(cpu.a, c.a_out);
        EXPECT_EQ(cpu.p & (N | V | Z | C), c.flags_out);
        EXPECT_TRUE(cpu.p & CPU6502_D);
    }
}

TEST(Cpu6502, PulledFlagsDropBAndSetBit5BrkKeepsD)
{
    std::vector<uint8_t> mem(65536, 0);
    mem[0x0400] = 0x28; // PLP
    mem[0x0401] = 0x40; // RTI
    mem[0x01F1] = 0xFF;
    mem[0x01F2] = 0x00; // the flags RTI pulls
    mem[0x01F3] = 0x34;
    mem[0x01F4] = 0x12;
    set_vector(mem, 0xFFFE, 0x5000);
    cpu6502_t cpu;
    cpu6502_power_on(&cpu);
    cpu.pc = 0x0400;
    cpu.s = 0xF0;
    cpu6502_flat_step(&cpu, mem.data());
    // PLP pulled 0xFF from 0x01F1; B (0x10) is not kept in the register, which leaves 0xEF.
    EXPECT_EQ(cpu.p, 0xEF);
    cpu6502_flat_step(&cpu, mem.data());
    EXPECT_EQ(cpu.p, 0x20);
    // RTI uses the pulled address as it stands, with no 1 added.
    EXPECT_EQ(cpu.pc, 0x1234);
    EXPECT_EQ(cpu.s, 0xF4);

    // BRK at $1234 (memory is 0 there): I set, D untouched, pushed P has B and bit 5.
    cpu.p = CPU6502_D | CPU6502_C;
    EXPECT_EQ(cpu6502_flat_step(&cpu, mem.data()), 7u);
    EXPECT_EQ(cpu.pc, 0x5000);
    // Bit 5 was clear in P and stays clear; it is set only in the pushed copy.
    EXPECT_EQ(cpu.p, CPU6502_D | CPU6502_C | CPU6502_I);
    EXPECT_EQ(mem[0x01F4], 0x12);
    EXPECT_EQ(mem[0x01F3], 0x36);
    EXPECT_EQ(mem[0x01F2], CPU6502_D | CPU6502_C | CPU6502_B | CPU6502_U);
    EXPECT_EQ(cpu.s, 0xF1);
}

TEST(Cpu6502, HeldResetFreezesAndReleaseRestarts)
{
    std::vector<uint8_t> mem(65536, 0xE8); // INX everywhere
    set_vector(mem, 0xFFFC, 0x0200);
    cycle_rig_t rig(mem);
    for (int i = 0; i < 10; i++)
        rig.cycle();
    ASSERT_GT(rig.cpu.x, 0);
    // Set so that the check at the end can see reset clear it.
    rig.cpu.p |= CPU6502_D;
    uint8_t s = rig.cpu.s;
    cpu6502_t held{};
    for (int i = 0; i < 5; i++) {
        rig.cycle(true);
        EXPECT_FALSE(rig.cpu.pending) << "no access while reset is held";
        // The reference is taken after the first held call, so the later ones are checked for
        // standing still.
        if (i == 0)
            held = rig.cpu;
        EXPECT_TRUE(same_regs(rig.cpu, held));
    }
    rig.cycle();
    EXPECT_TRUE(rig.cpu.pending && !rig.cpu.pending_write && rig.cpu.pending_addr == 0xFFFC);
    rig.cycle();
    EXPECT_EQ(rig.cpu.pending_addr, 0xFFFD);
    rig.cycle();
    EXPECT_EQ(rig.cpu.pending_addr, 0x0200);
    // Reset lowers S from where it stood instead of loading a fixed value.
    EXPECT_EQ(rig.cpu.s, (uint8_t)(s - 3));
    EXPECT_EQ(rig.cpu.p & (CPU6502_D | CPU6502_I | CPU6502_U), CPU6502_I | CPU6502_U);
}

TEST(Cpu6502, InterruptSequencePushesThenReadsVector)
{
    std::vector<uint8_t> mem(65536, 0xEA);
    set_vector(mem, 0xFFFC, 0x0200);
    set_vector(mem, 0xFFFE, 0x4000);
    mem[0x0200] = 0x58; // CLI
    cycle_rig_t rig(mem);
    for (int i = 0; i < 3; i++)
        rig.cycle(); // fetch of CLI pending
    rig.cpu.p |= CPU6502_C;
    rig.cycle(false, true); // CLI completes; I now clear, so the IRQ sequence is next
    // The pushed address is 0x0201, the instruction after CLI. The last entry is the handler's
    // first opcode fetch.
    struct {
        bool write;
        uint16_t addr;
        uint8_t data;
    } expect[] = {
        {true, 0x01FA, 0x02},
        {true, 0x01F9, 0x01},
        {true, 0x01F8, CPU6502_U | CPU6502_C},
        {false, 0xFFFE, 0},
        {false, 0xFFFF, 0},
        {false, 0x4000, 0},
    };
    for (const auto &e : expect) {
        ASSERT_TRUE(rig.cpu.pending);
        EXPECT_EQ((bool)rig.cpu.pending_write, e.write);
        EXPECT_EQ(rig.cpu.pending_addr, e.addr);
        if (e.write) {
            EXPECT_EQ(rig.cpu.pending_data, e.data);
        }
        rig.cycle(false, true);
    }
    EXPECT_EQ(rig.cpu.s, 0xF7);
    EXPECT_TRUE(rig.cpu.p & CPU6502_I);
    // The line stays active but I is set: the handler runs NOPs undisturbed.
    for (int i = 0; i < 50; i++)
        rig.cycle(false, true);
    EXPECT_EQ(rig.cpu.s, 0xF7);
    EXPECT_GT(rig.cpu.pc, 0x4020);
}

TEST(Cpu6502, NmiWinsOverIrqAndWaitsForTheInstruction)
{
    std::vector<uint8_t> mem(65536, 0xEA);
    set_vector(mem, 0xFFFC, 0x0200);
    set_vector(mem, 0xFFFA, 0x3000);
    set_vector(mem, 0xFFFE, 0x4000);
    const uint8_t prog[] = {0x58, 0xAD, 0x00, 0x10}; // CLI; LDA $1000
    memcpy(&mem[0x0200], prog, sizeof(prog));
    cycle_rig_t rig(mem);
    for (int i = 0; i < 4; i++)
        rig.cycle(); // reset, CLI done, LDA fetch pending
    ASSERT_EQ(rig.cpu.pending_addr, 0x0201);
    // LDA absolute needs four calls from here: opcode, two address bytes and the data. The fourth
    // completes it and requests the first NMI push.
    rig.cycle(false, true, true); // both lines go active during the LDA
    rig.cycle(false, true, true);
    rig.cycle(false, true, true);
    EXPECT_EQ(rig.cpu.pending_addr, 0x1000) << "the instruction is not cut short";
    rig.cycle(false, true, true);
    EXPECT_EQ(rig.cpu.next_seq, CPU6502_SEQ_NMI);
    EXPECT_TRUE(rig.cpu.pending_write);
    EXPECT_EQ(rig.cpu.pending_addr, 0x01FA);
    // Two more pushes, two vector reads and the call that sets pc from the vector.
    for (int i = 0; i < 5; i++)
        rig.cycle(false, true, true);
    EXPECT_EQ(rig.cpu.pc, 0x3000);
    EXPECT_EQ(rig.mem[0x01F9], 0x04); // return to the instruction after LDA
}
