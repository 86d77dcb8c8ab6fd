// The 6502 processor element inside a solved circuit: powered by a source,
// clocked by a clock element, running from a 64 KiB memory element over
// wired address and data buses. Each iteration is one world tick (step, then
// solve); the processor sees only node voltages, as in a world.
#include "bench/support/bench_content.h"
#include "physics/machines/electric.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <string>

#include "content/blocks.h"
#include "content/items.h"
#include "engine/engine.h"

namespace {

std::string _logic(const std::string &pins, const std::string &body)
{
    return R"({"electric": {"terminals": [{"name": "p"}, {"name": "g"}, )" + pins +
           R"(], "element": {"type": "logic", "logic": )" + body + "}}}";
}

// A source, the processor, its memory and a clock.
struct bench_content_t {
    engine_t engine{};
    bench_content_t()
    {
        std::string dir = bench_engine_start(&engine, "electric-cpu");
        bench_file_write(dir + "/base/blocks/copper.json", R"({"properties": {"electrical_conductivity": 59600000}})");
        bench_file_write(dir + "/base/items/wire.json", R"({"material": "base:copper", "wire": {"max_span": 16, "cross_section": 1}})");
        bench_file_write(dir + "/base/items/cable.json",
               R"({"material": "base:copper", "wire": {"max_span": 16, "cross_section": 1, "bus": true}})");
        bench_file_write(dir + "/base/blocks/source.json", R"({"electric": {"terminals": [{"name": "a"}, {"name": "b"}],
            "element": {"type": "source", "emf": 5, "resistance": 0.01}}})");
        bench_file_write(dir + "/base/blocks/cpu.json", _logic(R"({"name": "clk"}, {"name": "rst"}, {"name": "irq"},
            {"name": "nmi"}, {"name": "addr", "bus": true}, {"name": "rw"}, {"name": "data", "bus": true})",
                                                     R"({"kind": "cpu6502", "io": ["data"]})"));
        bench_file_write(dir + "/base/blocks/ram.json", _logic(R"({"name": "addr", "bus": true}, {"name": "rd"}, {"name": "en"},
            {"name": "data", "bus": true})", R"({"kind": "memory", "io": ["data"], "size": 65536})"));
        bench_file_write(dir + "/base/blocks/clock.json", _logic(R"({"name": "q"})", R"({"kind": "clock"})"));
        bench_content_load(dir);
    }
};

bench_content_t &_content()
{
    static bench_content_t content;
    return content;
}

void _place(electric_store_t *store, const char *block, int32_t x)
{
    electric_cell_update(store, x, 0, 0, blocks_id_get(block), nullptr, nullptr);
}

bool _wire(electric_store_t *store, int32_t ax, uint8_t ta, int32_t bx, uint8_t tb, bool bus = false)
{
    uint16_t item = items_id_get(bus ? "base:cable" : "base:wire");
    return electric_wire_connect(store, ax, 0, 0, ta, bx, 0, 0, tb, item, 293.0f) <= ELECTRIC_WIRE_STRAND;
}

// A counting loop, INX; STX $10; JMP $0200: 3 instructions in 8 bus cycles.
// The clock rises every 4 ticks (a write needs the read line low for two
// steps), so one bus cycle takes 4 ticks.
const double instructions_per_cycle = 3.0 / 8.0, ticks_per_cycle = 4.0;

void BM_ProcessorInACircuit(benchmark::State &state)
{
    _content();
    electric_store_t *store = electric_store_create();
    _place(store, "base:source", 0);
    _place(store, "base:cpu", 2);
    _place(store, "base:ram", 4);
    _place(store, "base:clock", 6);
    bool ok = _wire(store, 0, 0, 2, 0) && _wire(store, 0, 1, 2, 1) && _wire(store, 2, 0, 4, 0) &&
              _wire(store, 2, 1, 4, 1) && _wire(store, 4, 0, 6, 0) && _wire(store, 4, 1, 6, 1);
    for (uint8_t line = 3; line <= 5; line++)
        ok = ok && _wire(store, 2, line, 2, 0); // reset, IRQ and NMI released
    ok = ok && _wire(store, 6, 2, 2, 2) && _wire(store, 2, 6, 4, 2, true) && _wire(store, 2, 8, 4, 5, true) &&
         _wire(store, 2, 7, 4, 3) && _wire(store, 4, 4, 4, 0) && electric_value_set(store, 6, 0, 0, 2.0f, NAN);
    const uint8_t program[] = {0xE8, 0x86, 0x10, 0x4C, 0x00, 0x02};
    const uint8_t vector[] = {0x00, 0x02};
    ok = ok && electric_memory_write(store, 4, 0, 0, 0x200, program, sizeof program) == sizeof program &&
         electric_memory_write(store, 4, 0, 0, 0xFFFC, vector, 2) == 2;
    if (!ok) {
        state.SkipWithError("circuit could not be built");
        electric_store_destroy(store);
        return;
    }
    // Past the reset, into the loop.
    for (int t = 0; t < 200; t++) {
        electric_step(store, 0.05f);
        electric_solve(store, nullptr);
    }
    uint8_t before = 0, after = 0;
    electric_memory_read(store, 4, 0, 0, 0x10, &before, 1);
    for (auto _ : state) {
        electric_step(store, 0.05f);
        electric_solve(store, nullptr);
    }
    // The loop stores X at $10: the count moving shows the program runs.
    electric_memory_read(store, 4, 0, 0, 0x10, &after, 1);
    if (state.iterations() > 64 && after == before)
        state.SkipWithError("the program did not run");
    state.SetItemsProcessed(state.iterations()); // ticks
    state.counters["instructions_per_second"] = benchmark::Counter(
        (double)state.iterations() / ticks_per_cycle * instructions_per_cycle, benchmark::Counter::kIsRate);
    state.counters["bus_cycles_per_second"] =
        benchmark::Counter((double)state.iterations() / ticks_per_cycle, benchmark::Counter::kIsRate);
    electric_store_destroy(store);
}
BENCHMARK(BM_ProcessorInACircuit);

} // namespace
