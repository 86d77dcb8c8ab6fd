// 6502 processor core: an NMOS 6502 with decimal mode, driven either one bus
// cycle at a time from circuit signals or one instruction at a time over a
// flat 64 KB memory. The whole state is the 28-byte record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct cpu6502_t {
    uint16_t pc;
    uint8_t a;
    uint8_t x;
    uint8_t y;
    uint8_t s;
    uint8_t p;
    uint8_t unused;
    uint8_t replay[8];
    uint8_t replay_count;
    uint8_t writes_done;
    uint8_t next_seq; // 0 instruction, 1 NMI, 2 IRQ, 3 reset
    uint8_t pending;
    uint8_t pending_write;
    uint8_t pending_data;
    uint16_t pending_addr;
    uint8_t started;
    uint8_t reset_held;
    uint8_t nmi_prev;
    uint8_t nmi_latched;
};
static_assert(sizeof(cpu6502_t) == 28, "cpu6502_t is stored verbatim");
static_assert(std::is_standard_layout_v<cpu6502_t> && std::is_trivially_copyable_v<cpu6502_t>);
static_assert(offsetof(cpu6502_t, pc) == 0);
static_assert(offsetof(cpu6502_t, a) == 2);
static_assert(offsetof(cpu6502_t, x) == 3);
static_assert(offsetof(cpu6502_t, y) == 4);
static_assert(offsetof(cpu6502_t, s) == 5);
static_assert(offsetof(cpu6502_t, p) == 6);
static_assert(offsetof(cpu6502_t, unused) == 7);
static_assert(offsetof(cpu6502_t, replay) == 8);
static_assert(offsetof(cpu6502_t, replay_count) == 16);
static_assert(offsetof(cpu6502_t, writes_done) == 17);
static_assert(offsetof(cpu6502_t, next_seq) == 18);
static_assert(offsetof(cpu6502_t, pending) == 19);
static_assert(offsetof(cpu6502_t, pending_write) == 20);
static_assert(offsetof(cpu6502_t, pending_data) == 21);
static_assert(offsetof(cpu6502_t, pending_addr) == 22);
static_assert(offsetof(cpu6502_t, started) == 24);
static_assert(offsetof(cpu6502_t, reset_held) == 25);
static_assert(offsetof(cpu6502_t, nmi_prev) == 26);
static_assert(offsetof(cpu6502_t, nmi_latched) == 27);

enum {
    CPU6502_C = 0x01,
    CPU6502_Z = 0x02,
    CPU6502_I = 0x04,
    CPU6502_D = 0x08,
    CPU6502_B = 0x10,
    CPU6502_U = 0x20,
    CPU6502_V = 0x40,
    CPU6502_N = 0x80,
};

enum {
    CPU6502_SEQ_INSTRUCTION = 0,
    CPU6502_SEQ_NMI = 1,
    CPU6502_SEQ_IRQ = 2,
    CPU6502_SEQ_RESET = 3,
};

void cpu6502_power_on(cpu6502_t *cpu);
// One bus cycle: `data` answers the pending read. Afterwards pending/
// pending_write/pending_data/pending_addr describe the next access.
void cpu6502_cycle(cpu6502_t *cpu, uint8_t data, bool reset, bool irq, bool nmi);
void cpu6502_flat_reset(cpu6502_t *cpu, const uint8_t *memory);
// Executes one instruction on a 64 KB memory; returns its bus accesses.
uint32_t cpu6502_flat_step(cpu6502_t *cpu, uint8_t *memory);
void cpu6502_flat_interrupt(cpu6502_t *cpu, uint8_t *memory, bool nmi);
