#include "physics/machines/cpu6502.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

// A busy loop of loads, adds, stores and branches: instructions per second.
static void BM_Cpu6502FlatStep(benchmark::State &state)
{
    std::vector<uint8_t> mem(65536, 0);
    const uint8_t prog[] = {
        0xA2, 0x00,       // LDX #0
        0xB5, 0x10,       // LDA $10,X
        0x18,             // CLC
        0x69, 0x03,       // ADC #3
        0x95, 0x10,       // STA $10,X
        0xE8,             // INX
        0xD0, 0xF6,       // BNE -10
        0x4C, 0x00, 0x02, // JMP $0200
    };
    memcpy(&mem[0x0200], prog, sizeof(prog));
    mem[0xFFFD] = 0x02;
    cpu6502_t cpu;
    cpu6502_power_on(&cpu);
    cpu6502_flat_reset(&cpu, mem.data());
    for (auto _ : state)
        benchmark::DoNotOptimize(cpu6502_flat_step(&cpu, mem.data()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Cpu6502FlatStep);

// The bus-cycle front end replays each instruction once per access.
static void BM_Cpu6502Cycle(benchmark::State &state)
{
    std::vector<uint8_t> mem(65536, 0xEA);
    mem[0xFFFC] = 0x00;
    mem[0xFFFD] = 0x02;
    cpu6502_t cpu;
    cpu6502_power_on(&cpu);
    uint8_t data = 0;
    for (auto _ : state) {
        cpu6502_cycle(&cpu, data, false, false, false);
        if (cpu.pending) {
            if (cpu.pending_write)
                mem[cpu.pending_addr] = cpu.pending_data;
            else
                data = mem[cpu.pending_addr];
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Cpu6502Cycle);
