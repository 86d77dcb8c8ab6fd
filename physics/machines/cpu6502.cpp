// 6502 processor core. One instruction body serves both front ends: it runs
// against a bus that either touches a flat memory or replays the bytes an
// interrupted bus-cycle run already read.
#include "physics/machines/cpu6502.h"

#include <cstring>

namespace {

// Executes 6502 instructions, interrupts and resets on a local copy of the registers, through
// templates that take the bus as a parameter. The flat front end runs _exec once on real memory
// and copies the registers back. The bus-cycle front end restarts the current sequence from its
// beginning, feeds it the bytes gathered so far and stops at the first access not yet answered.
// Registers reach cpu6502_t only when a sequence completes, so a sequence must repeat the same
// accesses in the same order on every restart.
struct regs_t {
    uint16_t pc;
    uint8_t a, x, y, s, p;
};

// Direct access to a 64 KB memory, counting every access.
struct flat_bus_t {
    // Must hold 65536 bytes, exactly what a 16-bit address can reach, so rd and wr need no range
    // check.
    uint8_t *mem;
    uint32_t accesses;
    uint8_t rd(uint16_t addr)
    {
        accesses++;
        return mem[addr];
    }
    void wr(uint16_t addr, uint8_t v)
    {
        accesses++;
        mem[addr] = v;
    }
};

// Replays the reads and writes an earlier run of the same sequence made; the
// first access beyond them becomes the pending one and the run is abandoned
// (later reads give 0, later writes do nothing, the registers are dropped).
struct replay_bus_t {
    cpu6502_t *cpu;
    uint8_t reads;
    uint8_t writes;
    bool aborted;
    uint8_t rd(uint16_t addr)
    {
        if (aborted)
            return 0;
        // Accesses are matched by count, not by address. That works because unchanged registers
        // and the same replayed bytes lead the sequence down the same path.
        if (reads < cpu->replay_count)
            return cpu->replay[reads++];
        cpu->pending = 1;
        cpu->pending_write = 0;
        cpu->pending_data = 0;
        cpu->pending_addr = addr;
        // The sequence still runs to its end after this. An aborted opcode fetch returns 0, so
        // _exec passes through the BRK case, but this bus ignores its accesses.
        aborted = true;
        return 0;
    }
    void wr(uint16_t addr, uint8_t v)
    {
        if (aborted)
            return;
        // The bus made this write in an earlier cycle; it is only counted here, or it would be
        // offered twice.
        if (writes < cpu->writes_done) {
            writes++;
            return;
        }
        cpu->pending = 1;
        cpu->pending_write = 1;
        cpu->pending_data = v;
        cpu->pending_addr = addr;
        aborted = true;
    }
};

// Indexed by opcode bits 2 to 4; the entries are the M_ values below, so the enum order must not
// change. Opcode 0xBD has index 7, giving 5, M_ABSX.
const uint8_t _modes[8] = {7, 1, 0, 4, 8, 2, 6, 5};

enum { M_IMM = 0, M_ZP, M_ZPX, M_ZPY, M_ABS, M_ABSX, M_ABSY, M_IZX, M_IZY };

// CPU6502_N is 0x80, so bit 7 of the value drops straight into place.
inline void _nz(regs_t &r, uint8_t v)
{
    r.p = (uint8_t)((r.p & ~(CPU6502_N | CPU6502_Z)) | (v & 0x80) | (v == 0 ? CPU6502_Z : 0));
}

inline void _flag(regs_t &r, uint8_t f, bool on) { r.p = on ? (uint8_t)(r.p | f) : (uint8_t)(r.p & ~f); }

// Consumes the operand bytes and returns the effective address; the access to that address is left
// to the caller. For M_IMM the address is that of the operand byte itself.
template <class Bus> uint16_t _addr(regs_t &r, Bus &b, int mode)
{
    switch (mode) {
    case M_IMM:
        return r.pc++;
    case M_ZP:
        return b.rd(r.pc++);
    case M_ZPX:
        // The cast keeps the sum in page zero: 0xF0 plus X = 0x20 gives 0x10, not 0x110.
        return (uint8_t)(b.rd(r.pc++) + r.x);
    case M_ZPY:
        return (uint8_t)(b.rd(r.pc++) + r.y);
    case M_ABS:
    case M_ABSX:
    case M_ABSY: {
        // Separate statements fix the order, low byte first. Two reads in one expression could be
        // evaluated either way round, which would mix up the replay.
        uint16_t lo = b.rd(r.pc++);
        uint16_t hi = b.rd(r.pc++);
        uint16_t a = (uint16_t)(lo | (hi << 8));
        if (mode == M_ABSX)
            a = (uint16_t)(a + r.x);
        else if (mode == M_ABSY)
            a = (uint16_t)(a + r.y);
        return a;
    }
    case M_IZX: {
        uint8_t z = (uint8_t)(b.rd(r.pc++) + r.x);
        uint16_t lo = b.rd(z);
        // A pointer at 0xFF takes its high byte from 0x00, not from 0x100.
        uint16_t hi = b.rd((uint8_t)(z + 1));
        return (uint16_t)(lo | (hi << 8));
    }
    default: { // M_IZY
        uint8_t z = b.rd(r.pc++);
        uint16_t lo = b.rd(z);
        uint16_t hi = b.rd((uint8_t)(z + 1));
        return (uint16_t)((lo | (hi << 8)) + r.y);
    }
    }
}

inline void _adc(regs_t &r, uint8_t m)
{
    unsigned c = r.p & CPU6502_C;
    // Decimal mode adds digit by digit. 0x58 + 0x46 with carry: lo is 15, adjusted to 21; hi is
    // 10, adjusted to 16; A becomes 0x05 with carry set.
    if (r.p & CPU6502_D) {
        unsigned lo = (r.a & 0x0F) + (m & 0x0F) + c;
        if (lo > 9)
            lo += 6;
        unsigned hi = (unsigned)(r.a >> 4) + (unsigned)(m >> 4) + (lo > 0x0F ? 1 : 0);
        // Z comes from the binary sum, and N and V from the high digit before its adjustment. So
        // 0x99 + 0x01 leaves A at 0 with Z clear, because the binary sum is 0x9A.
        _flag(r, CPU6502_Z, ((r.a + m + c) & 0xFF) == 0);
        _flag(r, CPU6502_N, (hi & 0x08) != 0);
        _flag(r, CPU6502_V, (~(r.a ^ m) & (r.a ^ (hi << 4)) & 0x80) != 0);
        if (hi > 9)
            hi += 6;
        _flag(r, CPU6502_C, hi > 0x0F);
        r.a = (uint8_t)((hi << 4) | (lo & 0x0F));
        return;
    }
    unsigned sum = r.a + m + c;
    // Overflow means both operands share a sign that the sum lacks: 0x50 + 0x50 = 0xA0 sets V but
    // not C.
    _flag(r, CPU6502_V, (~(r.a ^ m) & (r.a ^ sum) & 0x80) != 0);
    _flag(r, CPU6502_C, sum > 0xFF);
    r.a = (uint8_t)sum;
    _nz(r, r.a);
}

inline void _sbc(regs_t &r, uint8_t m)
{
    unsigned borrow = (r.p & CPU6502_C) ? 0 : 1;
    // A borrow wraps the unsigned difference to a huge value, so the later test for less than
    // 0x100 means that no borrow occurred.
    unsigned diff = (unsigned)r.a - m - borrow;
    uint8_t result = (uint8_t)diff;
    bool v = ((r.a ^ m) & (r.a ^ result) & 0x80) != 0;
    // Only A gets the decimal result; the flags below follow the binary difference. 0x42 - 0x15
    // with carry set: lo is -3, adjusted to -9, whose low four bits are 7; hi falls from 3 to 2; A
    // becomes 0x27.
    if (r.p & CPU6502_D) {
        int lo = (r.a & 0x0F) - (m & 0x0F) - (int)borrow;
        int hi = (r.a >> 4) - (m >> 4);
        if (lo < 0) {
            lo -= 6;
            hi--;
        }
        if (hi < 0)
            hi -= 6;
        result = (uint8_t)(((hi & 0x0F) << 4) | (lo & 0x0F));
    }
    _flag(r, CPU6502_C, diff < 0x100);
    _flag(r, CPU6502_V, v);
    _nz(r, (uint8_t)diff);
    r.a = result;
}

// A subtraction that keeps only the flags and ignores carry in and decimal mode. Comparing 0x10
// with 0x20 gives 0xF0: C clear, N set.
inline void _cmp(regs_t &r, uint8_t reg, uint8_t m)
{
    unsigned d = (unsigned)reg - m;
    _flag(r, CPU6502_C, reg >= m);
    _nz(r, (uint8_t)d);
}

template <class Bus> inline void _push(regs_t &r, Bus &b, uint8_t v)
{
    // The stack stays in page 1: s is 8 bits wide, so pushing at 0x00 wraps it to 0xFF.
    b.wr((uint16_t)(0x0100 | r.s), v);
    r.s--;
}

template <class Bus> inline uint8_t _pull(regs_t &r, Bus &b)
{
    r.s++;
    return b.rd((uint16_t)(0x0100 | r.s));
}

// Read-modify-write kinds: 0 ASL, 1 ROL, 2 LSR, 3 ROR, 6 DEC, 7 INC.
inline uint8_t _rmw_op(regs_t &r, int kind, uint8_t v)
{
    // The old carry is saved first, since the rotates shift it in after _flag has replaced it with
    // the bit shifted out.
    uint8_t c = r.p & CPU6502_C;
    switch (kind) {
    case 0:
        _flag(r, CPU6502_C, v & 0x80);
        v = (uint8_t)(v << 1);
        break;
    case 1:
        _flag(r, CPU6502_C, v & 0x80);
        v = (uint8_t)((v << 1) | c);
        break;
    case 2:
        _flag(r, CPU6502_C, v & 0x01);
        v = (uint8_t)(v >> 1);
        break;
    case 3:
        _flag(r, CPU6502_C, v & 0x01);
        v = (uint8_t)((v >> 1) | (c << 7));
        break;
    case 6:
        v--;
        break;
    default:
        v++;
        break;
    }
    _nz(r, v);
    return v;
}

template <class Bus> void _rmw(regs_t &r, Bus &b, int kind, int mode)
{
    uint16_t a = _addr(r, b, mode);
    uint8_t v = b.rd(a);
    b.wr(a, _rmw_op(r, kind, v));
}

template <class Bus> void _branch(regs_t &r, Bus &b, bool take)
{
    // The offset counts from the next instruction: a taken branch at 0x0200 with offset byte 0xFE,
    // that is -2, returns to 0x0200.
    int8_t off = (int8_t)b.rd(r.pc++);
    if (take)
        r.pc = (uint16_t)(r.pc + off);
}

template <class Bus> void _exec(regs_t &r, Bus &b)
{
    uint8_t op = b.rd(r.pc++);

    // ORA AND EOR ADC STA LDA CMP SBC share one addressing layout.
    if ((op & 0x03) == 0x01 && op != 0x89) {
        int mode = _modes[(op >> 2) & 7];
        uint16_t a = _addr(r, b, mode);
        // The top three bits choose the operation. Each case makes its own access, because a
        // shared read ahead of the switch would give STA an access too many.
        switch (op >> 5) {
        case 0:
            r.a |= b.rd(a);
            _nz(r, r.a);
            break;
        case 1:
            r.a &= b.rd(a);
            _nz(r, r.a);
            break;
        case 2:
            r.a ^= b.rd(a);
            _nz(r, r.a);
            break;
        case 3:
            _adc(r, b.rd(a));
            break;
        case 4:
            b.wr(a, r.a);
            break;
        case 5:
            r.a = b.rd(a);
            _nz(r, r.a);
            break;
        case 6:
            _cmp(r, r.a, b.rd(a));
            break;
        default:
            _sbc(r, b.rd(a));
            break;
        }
        return;
    }

    switch (op) {
    // Shifts, rotates, increments and decrements.
    case 0x0A: case 0x2A: case 0x4A: case 0x6A:
        // The top three opcode bits are the kind _rmw_op expects: 0x6A gives 3, ROR, and 0xE6
        // gives 7, INC.
        r.a = _rmw_op(r, op >> 5, r.a);
        break;
    case 0x06: case 0x26: case 0x46: case 0x66: case 0xC6: case 0xE6:
        _rmw(r, b, op >> 5, M_ZP);
        break;
    case 0x16: case 0x36: case 0x56: case 0x76: case 0xD6: case 0xF6:
        _rmw(r, b, op >> 5, M_ZPX);
        break;
    case 0x0E: case 0x2E: case 0x4E: case 0x6E: case 0xCE: case 0xEE:
        _rmw(r, b, op >> 5, M_ABS);
        break;
    case 0x1E: case 0x3E: case 0x5E: case 0x7E: case 0xDE: case 0xFE:
        _rmw(r, b, op >> 5, M_ABSX);
        break;

    // Loads and stores of X and Y.
    case 0x86: b.wr(_addr(r, b, M_ZP), r.x); break;
    case 0x96: b.wr(_addr(r, b, M_ZPY), r.x); break;
    case 0x8E: b.wr(_addr(r, b, M_ABS), r.x); break;
    case 0x84: b.wr(_addr(r, b, M_ZP), r.y); break;
    case 0x94: b.wr(_addr(r, b, M_ZPX), r.y); break;
    case 0x8C: b.wr(_addr(r, b, M_ABS), r.y); break;
    case 0xA2: r.x = b.rd(_addr(r, b, M_IMM)); _nz(r, r.x); break;
    case 0xA6: r.x = b.rd(_addr(r, b, M_ZP)); _nz(r, r.x); break;
    case 0xB6: r.x = b.rd(_addr(r, b, M_ZPY)); _nz(r, r.x); break;
    case 0xAE: r.x = b.rd(_addr(r, b, M_ABS)); _nz(r, r.x); break;
    case 0xBE: r.x = b.rd(_addr(r, b, M_ABSY)); _nz(r, r.x); break;
    case 0xA0: r.y = b.rd(_addr(r, b, M_IMM)); _nz(r, r.y); break;
    case 0xA4: r.y = b.rd(_addr(r, b, M_ZP)); _nz(r, r.y); break;
    case 0xB4: r.y = b.rd(_addr(r, b, M_ZPX)); _nz(r, r.y); break;
    case 0xAC: r.y = b.rd(_addr(r, b, M_ABS)); _nz(r, r.y); break;
    case 0xBC: r.y = b.rd(_addr(r, b, M_ABSX)); _nz(r, r.y); break;

    // Compares of X and Y, BIT.
    case 0xE0: _cmp(r, r.x, b.rd(_addr(r, b, M_IMM))); break;
    case 0xE4: _cmp(r, r.x, b.rd(_addr(r, b, M_ZP))); break;
    case 0xEC: _cmp(r, r.x, b.rd(_addr(r, b, M_ABS))); break;
    case 0xC0: _cmp(r, r.y, b.rd(_addr(r, b, M_IMM))); break;
    case 0xC4: _cmp(r, r.y, b.rd(_addr(r, b, M_ZP))); break;
    case 0xCC: _cmp(r, r.y, b.rd(_addr(r, b, M_ABS))); break;
    case 0x24:
    case 0x2C: {
        uint8_t m = b.rd(_addr(r, b, op == 0x24 ? M_ZP : M_ABS));
        // Only Z depends on A; N and V are bits 7 and 6 of the memory operand, and A is unchanged.
        _flag(r, CPU6502_Z, (r.a & m) == 0);
        _flag(r, CPU6502_N, m & 0x80);
        _flag(r, CPU6502_V, m & 0x40);
        break;
    }

    // Register transfers, increments and decrements.
    case 0xAA: r.x = r.a; _nz(r, r.x); break;
    case 0x8A: r.a = r.x; _nz(r, r.a); break;
    case 0xA8: r.y = r.a; _nz(r, r.y); break;
    case 0x98: r.a = r.y; _nz(r, r.a); break;
    case 0xBA: r.x = r.s; _nz(r, r.x); break;
    // Unlike the other transfers, this one leaves the flags alone.
    case 0x9A: r.s = r.x; break;
    case 0xCA: r.x--; _nz(r, r.x); break;
    case 0xE8: r.x++; _nz(r, r.x); break;
    case 0x88: r.y--; _nz(r, r.y); break;
    case 0xC8: r.y++; _nz(r, r.y); break;

    // Flags.
    case 0x18: _flag(r, CPU6502_C, false); break;
    case 0x38: _flag(r, CPU6502_C, true); break;
    case 0x58: _flag(r, CPU6502_I, false); break;
    case 0x78: _flag(r, CPU6502_I, true); break;
    case 0xB8: _flag(r, CPU6502_V, false); break;
    case 0xD8: _flag(r, CPU6502_D, false); break;
    case 0xF8: _flag(r, CPU6502_D, true); break;

    // Branches.
    case 0x10: _branch(r, b, !(r.p & CPU6502_N)); break;
    case 0x30: _branch(r, b, (r.p & CPU6502_N) != 0); break;
    case 0x50: _branch(r, b, !(r.p & CPU6502_V)); break;
    case 0x70: _branch(r, b, (r.p & CPU6502_V) != 0); break;
    case 0x90: _branch(r, b, !(r.p & CPU6502_C)); break;
    case 0xB0: _branch(r, b, (r.p & CPU6502_C) != 0); break;
    case 0xD0: _branch(r, b, !(r.p & CPU6502_Z)); break;
    case 0xF0: _branch(r, b, (r.p & CPU6502_Z) != 0); break;

    // Stack.
    case 0x48: _push(r, b, r.a); break;
    // B exists only in the pushed copy; the pulls in 0x28 and 0x40 clear it again and set U.
    case 0x08: _push(r, b, (uint8_t)(r.p | CPU6502_B | CPU6502_U)); break;
    case 0x68: r.a = _pull(r, b); _nz(r, r.a); break;
    case 0x28: r.p = (uint8_t)((_pull(r, b) & ~CPU6502_B) | CPU6502_U); break;

    // Jumps, calls and returns.
    case 0x4C: r.pc = _addr(r, b, M_ABS); break;
    case 0x6C: {
        uint16_t ptr = _addr(r, b, M_ABS);
        uint16_t lo = b.rd(ptr);
        // The high byte is fetched without a carry into the page, as on the NMOS chip: a pointer
        // at 0x10FF reads 0x10FF and then 0x1000.
        uint16_t hi = b.rd((uint16_t)((ptr & 0xFF00) | ((ptr + 1) & 0x00FF)));
        r.pc = (uint16_t)(lo | (hi << 8));
        break;
    }
    case 0x20: {
        uint16_t lo = b.rd(r.pc++);
        // pc is left on the last operand byte, and that address is pushed. A call at 0x0200 pushes
        // 0x0202, and the + 1 in 0x60 resumes at 0x0203.
        uint16_t hi = b.rd(r.pc);
        _push(r, b, (uint8_t)(r.pc >> 8));
        _push(r, b, (uint8_t)r.pc);
        r.pc = (uint16_t)(lo | (hi << 8));
        break;
    }
    case 0x60: {
        uint16_t lo = _pull(r, b);
        uint16_t hi = _pull(r, b);
        r.pc = (uint16_t)((lo | (hi << 8)) + 1);
        break;
    }
    case 0x40: {
        // Flags come off first, the reverse of the push order. The address is used without + 1,
        // since interrupts push the exact address to resume at.
        r.p = (uint8_t)((_pull(r, b) & ~CPU6502_B) | CPU6502_U);
        uint16_t lo = _pull(r, b);
        uint16_t hi = _pull(r, b);
        r.pc = (uint16_t)(lo | (hi << 8));
        break;
    }
    case 0x00: {
        // The byte after BRK is read and skipped, so the pushed return address is that of BRK plus
        // 2.
        b.rd(r.pc++);
        _push(r, b, (uint8_t)(r.pc >> 8));
        _push(r, b, (uint8_t)r.pc);
        _push(r, b, (uint8_t)(r.p | CPU6502_B | CPU6502_U));
        _flag(r, CPU6502_I, true);
        uint16_t lo = b.rd(0xFFFE);
        uint16_t hi = b.rd(0xFFFF);
        r.pc = (uint16_t)(lo | (hi << 8));
        break;
    }

    default:
        // NOP and every undocumented opcode: the fetch alone.
        break;
    }
}

// The NMI and IRQ sequence of the bus-cycle front end.
template <class Bus> void _interrupt_seq(regs_t &r, Bus &b, bool nmi)
{
    // Each offset from s is cast to 8 bits so the three pushes wrap within page 1; s itself moves
    // only at the end.
    b.wr((uint16_t)(0x0100 | r.s), (uint8_t)(r.pc >> 8));
    b.wr((uint16_t)(0x0100 | (uint8_t)(r.s - 1)), (uint8_t)r.pc);
    b.wr((uint16_t)(0x0100 | (uint8_t)(r.s - 2)), (uint8_t)((r.p & ~CPU6502_B) | CPU6502_U));
    _flag(r, CPU6502_I, true);
    // IRQ shares its vector with BRK; a handler tells them apart by B in the pushed flags, clear
    // here and set by BRK.
    uint16_t vec = nmi ? 0xFFFA : 0xFFFE;
    uint16_t lo = b.rd(vec);
    uint16_t hi = b.rd((uint16_t)(vec + 1));
    r.s = (uint8_t)(r.s - 3);
    r.pc = (uint16_t)(lo | (hi << 8));
}

template <class Bus> void _reset_seq(regs_t &r, Bus &b)
{
    // Reset moves the stack pointer as three pushes would, but writes nothing.
    r.s = (uint8_t)(r.s - 3);
    r.p = (uint8_t)((r.p & ~CPU6502_D) | CPU6502_I | CPU6502_U);
    uint16_t lo = b.rd(0xFFFC);
    uint16_t hi = b.rd(0xFFFD);
    r.pc = (uint16_t)(lo | (hi << 8));
}

regs_t _regs_of(const cpu6502_t *cpu) { return regs_t{cpu->pc, cpu->a, cpu->x, cpu->y, cpu->s, cpu->p}; }

void _regs_store(cpu6502_t *cpu, const regs_t &r)
{
    cpu->pc = r.pc;
    cpu->a = r.a;
    cpu->x = r.x;
    cpu->y = r.y;
    cpu->s = r.s;
    cpu->p = r.p;
}

} // namespace

void cpu6502_power_on(cpu6502_t *cpu)
{
    if (!cpu)
        return;
    memset(cpu, 0, sizeof(*cpu));
    cpu->s = 0xFD;
    cpu->p = 0x24;
}

// Takes in the answer to the pending access, then reruns the sequence up to the next one. INC of
// zero page 0x10 holding 0x7F pends the opcode read, the operand read, the read of 0x0010 and the
// write of 0x80 there; the next call completes it and pends the following opcode.
void cpu6502_cycle(cpu6502_t *cpu, uint8_t data, bool reset, bool irq, bool nmi)
{
    if (!cpu)
        return;
    // NMI acts on the rising edge, so a line held high triggers once. The edge is sampled before
    // the reset test, so one arriving during reset is kept until the reset sequence has finished.
    if (nmi && !cpu->nmi_prev)
        cpu->nmi_latched = 1;
    cpu->nmi_prev = nmi ? 1 : 0;

    if (reset) {
        cpu->reset_held = 1;
        cpu->pending = 0;
        return;
    }
    // Any half-done sequence is dropped, and data is ignored because no read was pending.
    if (cpu->reset_held || !cpu->started) {
        cpu->replay_count = 0;
        cpu->writes_done = 0;
        cpu->next_seq = CPU6502_SEQ_RESET;
        cpu->started = 1;
        cpu->reset_held = 0;
        cpu->pending = 0;
    } else if (cpu->pending) {
        if (cpu->pending_write)
            cpu->writes_done++;
        else if (cpu->replay_count < 8)
            cpu->replay[cpu->replay_count++] = data;
        cpu->pending = 0;
    }

    // A completed sequence empties the replay, so the next one stops at its first access. Two
    // passes are therefore enough.
    for (int run = 0; run < 4; run++) {
        regs_t r = _regs_of(cpu);
        replay_bus_t b{cpu, 0, 0, false};
        switch (cpu->next_seq) {
        case CPU6502_SEQ_NMI:
            _interrupt_seq(r, b, true);
            break;
        case CPU6502_SEQ_IRQ:
            _interrupt_seq(r, b, false);
            break;
        case CPU6502_SEQ_RESET:
            _reset_seq(r, b);
            break;
        default:
            _exec(r, b);
            break;
        }
        // Returning before the store keeps the registers as they were at the start of the
        // sequence, ready for the next rerun.
        if (b.aborted)
            return;
        _regs_store(cpu, r);
        cpu->replay_count = 0;
        cpu->writes_done = 0;
        if (cpu->nmi_latched) {
            cpu->nmi_latched = 0;
            cpu->next_seq = CPU6502_SEQ_NMI;
        } else if (irq && !(cpu->p & CPU6502_I)) {
            cpu->next_seq = CPU6502_SEQ_IRQ;
        } else {
            cpu->next_seq = CPU6502_SEQ_INSTRUCTION;
        }
    }
}

// Sets registers only; the bus-cycle fields keep their values. The vector is read straight from
// memory and not counted as an access.
void cpu6502_flat_reset(cpu6502_t *cpu, const uint8_t *memory)
{
    if (!cpu || !memory)
        return;
    cpu->a = cpu->x = cpu->y = 0;
    cpu->s = 0xFD;
    cpu->p = 0x24;
    cpu->pc = (uint16_t)(memory[0xFFFC] | (memory[0xFFFD] << 8));
}

uint32_t cpu6502_flat_step(cpu6502_t *cpu, uint8_t *memory)
{
    if (!cpu || !memory)
        return 0;
    regs_t r = _regs_of(cpu);
    flat_bus_t b{memory, 0};
    _exec(r, b);
    _regs_store(cpu, r);
    return b.accesses;
}

// Does at once what _interrupt_seq does over a bus, between two calls of cpu6502_flat_step.
void cpu6502_flat_interrupt(cpu6502_t *cpu, uint8_t *memory, bool nmi)
{
    if (!cpu || !memory)
        return;
    // A masked IRQ is dropped, not remembered; the caller has to raise it again.
    if (!nmi && (cpu->p & CPU6502_I))
        return;
    memory[0x0100 | cpu->s] = (uint8_t)(cpu->pc >> 8);
    cpu->s--;
    memory[0x0100 | cpu->s] = (uint8_t)cpu->pc;
    cpu->s--;
    memory[0x0100 | cpu->s] = (uint8_t)((cpu->p & ~CPU6502_B) | CPU6502_U);
    cpu->s--;
    cpu->p |= CPU6502_I;
    uint16_t vec = nmi ? 0xFFFA : 0xFFFE;
    cpu->pc = (uint16_t)(memory[vec] | (memory[(uint16_t)(vec + 1)] << 8));
}
