// Electric circuits: a 10,000-node wire grid factorised from scratch and with
// its order reused, 1,000 small circuits solved per tick, one logic step over
// 10,000 gates, and the 6502 processor element's bus cycles per second.
#include "bench/support/bench_content.h"
#include "physics/machines/electric.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "content/blocks.h"
#include "content/items.h"
#include "engine/engine.h"

namespace {

// Content for every benchmark: a pole, a source, a load, a gate and a processor.
struct bench_content_t {
    engine_t engine{};
    bench_content_t()
    {
        std::string dir = bench_engine_start(&engine, "electric");
        bench_file_write(dir + "/base/blocks/copper.json", R"({"properties": {"electrical_conductivity": 59600000}})");
        bench_file_write(dir + "/base/items/wire.json", R"({"material": "base:copper", "wire": {"max_span": 16, "cross_section": 0.00001}})");
        bench_file_write(dir + "/base/blocks/pole.json", R"({"electric": {"terminals": [{"name": "t"}]}})");
        const char *two = R"({"electric": {"terminals": [{"name": "a", "at": [0, 0.5, 0.5]}, {"name": "b", "at": [1, 0.5, 0.5]}], "element": )";
        bench_file_write(dir + "/base/blocks/source.json", std::string(two) + R"({"type": "source", "emf": 10, "resistance": 1}}})");
        bench_file_write(dir + "/base/blocks/load.json", std::string(two) + R"({"type": "load", "resistance": 10}}})");
        bench_file_write(dir + "/base/blocks/gate.json", R"({"electric": {"terminals": [{"name": "p"}, {"name": "g"}, {"name": "x"},
            {"name": "y"}, {"name": "q"}], "element": {"type": "logic", "logic": {"inputs": 2, "table": "0001"}}}})");
        bench_file_write(dir + "/base/blocks/cpu.json", R"({"electric": {"terminals": [{"name": "p"}, {"name": "g"}, {"name": "clk"},
            {"name": "rst"}, {"name": "irq"}, {"name": "nmi"}, {"name": "addr", "bus": true}, {"name": "rw"},
            {"name": "data", "bus": true}], "element": {"type": "logic", "logic": {"kind": "cpu6502", "io": ["data"]}}}})");
        bench_content_load(dir);
    }
};

bench_content_t &_content()
{
    static bench_content_t content;
    return content;
}

void _place(electric_store_t *store, const char *block, int32_t x, int32_t y, int32_t z)
{
    electric_cell_update(store, x, y, z, blocks_id_get(block), nullptr, nullptr);
}

// A side x side grid of poles joined by wires, fed by one source.
electric_store_t *_grid(int side)
{
    _content();
    electric_store_t *store = electric_store_create();
    uint16_t wire = items_id_get("base:wire");
    for (int z = 0; z < side; z++)
        for (int x = 0; x < side; x++)
            _place(store, "base:pole", x, 0, z);
    for (int z = 0; z < side; z++) {
        for (int x = 0; x < side; x++) {
            if (x + 1 < side)
                electric_wire_connect(store, x, 0, z, 0, x + 1, 0, z, 0, wire, 293);
            if (z + 1 < side)
                electric_wire_connect(store, x, 0, z, 0, x, 0, z + 1, 0, wire, 293);
        }
    }
    _place(store, "base:source", 0, 1, 0);
    electric_wire_connect(store, 0, 1, 0, 0, 0, 0, 0, 0, wire, 293);
    electric_wire_connect(store, 0, 1, 0, 1, side - 1, 0, side - 1, 0, wire, 293);
    return store;
}

void BM_Grid10kFirstFactorisation(benchmark::State &state)
{
    electric_store_t *store = _grid(100);
    for (auto _ : state) {
        store->rebuild = 1;
        benchmark::DoNotOptimize(electric_solve(store, nullptr));
    }
    state.counters["nodes"] = store->node_count;
    electric_store_destroy(store);
}
BENCHMARK(BM_Grid10kFirstFactorisation)->Unit(benchmark::kMillisecond);

void BM_Grid10kOrderReused(benchmark::State &state)
{
    electric_store_t *store = _grid(100);
    electric_solve(store, nullptr);
    for (auto _ : state) {
        for (uint32_t c = 0; c < store->circuit_count; c++)
            store->circuits[c].dirty = 1;
        store->resolve = 1;
        benchmark::DoNotOptimize(electric_solve(store, nullptr));
    }
    electric_store_destroy(store);
}
BENCHMARK(BM_Grid10kOrderReused)->Unit(benchmark::kMillisecond);

// 1,000 circuits of a source and a load, one tick each iteration: every
// source changes (a new right-hand side), and with refactor every circuit is
// factorised again.
void BM_SmallCircuits1000PerTick(benchmark::State &state)
{
    _content();
    bool refactor = state.range(0) != 0;
    electric_store_t *store = electric_store_create();
    uint16_t wire = items_id_get("base:wire");
    for (int i = 0; i < 1000; i++) {
        int32_t x = (i % 100) * 4, z = (i / 100) * 2;
        _place(store, "base:source", x, 0, z);
        _place(store, "base:load", x + 2, 0, z);
        electric_wire_connect(store, x, 0, z, 0, x + 2, 0, z, 0, wire, 293);
        electric_wire_connect(store, x, 0, z, 1, x + 2, 0, z, 1, wire, 293);
    }
    electric_solve(store, nullptr);
    float emf = 10.0f;
    for (auto _ : state) {
        emf = emf == 10.0f ? 12.0f : 10.0f;
        store->resolve = 1;
        if (refactor)
            for (uint32_t c = 0; c < store->circuit_count; c++)
                store->circuits[c].dirty = 1;
        electric_step(store, 0.05f);
        benchmark::DoNotOptimize(electric_solve(store, nullptr));
    }
    state.counters["circuits"] = store->circuit_count;
    electric_store_destroy(store);
}
BENCHMARK(BM_SmallCircuits1000PerTick)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_LogicStep10kGates(benchmark::State &state)
{
    _content();
    electric_store_t *store = electric_store_create();
    for (int i = 0; i < 10000; i++)
        _place(store, "base:gate", i % 100, 0, i / 100);
    electric_solve(store, nullptr);
    // The gates' members, found once: the inputs set below stand in for what
    // a solve reads, and finding them by cell is no part of the step.
    std::vector<electric_member_t *> members;
    for (uint32_t i = 0; i < store->element_count; i++) {
        const electric_element_t *e = &store->elements[i];
        electric_member_t *m = electric_member_get(store, e->x, e->y, e->z, nullptr);
        m->logic_supply = 5.0f;
        members.push_back(m);
    }
    uint64_t in = 0;
    for (auto _ : state) {
        in = (in + 1) & 3;
        for (electric_member_t *m : members)
            m->logic_in = in;
        benchmark::DoNotOptimize(electric_logic_step(store));
    }
    state.counters["gates"] = store->element_count;
    electric_store_destroy(store);
}
BENCHMARK(BM_LogicStep10kGates)->Unit(benchmark::kMicrosecond);

// The processor on a bus served from a flat 64 KiB memory: one clock period
// (rise and fall) per iteration, which is one bus cycle.
void BM_ProcessorBusCycles(benchmark::State &state)
{
    _content();
    electric_store_t *store = electric_store_create();
    _place(store, "base:cpu", 0, 0, 0);
    electric_solve(store, nullptr);
    electric_member_t *m = electric_member_get(store, 0, 0, 0, nullptr);
    m->logic_supply = 5.0f;
    static uint8_t mem[65536];
    // A counting loop: INX; STX $10; JMP $0200.
    const uint8_t program[] = {0xE8, 0x86, 0x10, 0x4C, 0x00, 0x02};
    memcpy(mem + 0x200, program, sizeof program);
    mem[0xFFFC] = 0x00;
    mem[0xFFFD] = 0x02;
    for (auto _ : state) {
        uint64_t out = m->logic_out;
        uint64_t data = (uint64_t)mem[out & 0xFFFF] << 4;
        m->logic_in = 0b1110 | data | 1;
        electric_logic_step(store);
        m->logic_in = 0b1110 | data;
        electric_logic_step(store);
        out = m->logic_out;
        if (!((out >> 16) & 1))
            mem[out & 0xFFFF] = (uint8_t)(out >> 17);
    }
    state.SetItemsProcessed(state.iterations());
    electric_store_destroy(store);
}
BENCHMARK(BM_ProcessorBusCycles);

} // namespace
