// Block-entity Lua VM: one world tick of 2,048 awake scripted entities (the
// most a dimension ticks at once), and loading a chunk's 1,000 scripted
// entities, which keeps their saved text and calls no Lua.
#include "server/scripting/entity_vm.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/bench_content.h"
#include "content/block_entities.h"
#include "net/net_buffer.h"

// Times a scripted block entity type through its ops table: ticking live instances, and building
// instances from serialised bytes. Both benchmarks get the type from _bench_vm_start, which writes
// a small furnace script, loads the content and starts the VM on the first call only. Set-up
// problems there end the program, so the benchmarks use the type unchecked.
#define BENCH_TICKING 2048
#define BENCH_LOADED 1000

static const block_entity_type_t *_bench_vm_start(void)
{
    static const block_entity_type_t *type = nullptr;
    if (type)
        return type;
    static engine_t engine{};
    std::string dir = bench_engine_start(&engine, "entity_vm");
    // Written before bench_content_load so that the load can find it. Fuel falls from 100 to 0 in
    // 100 ticks and the next tick refills it, so the script has work however long the run lasts;
    // burning stays true, so the tick keeps returning true.
    bench_file_write(dir + "/ns/scripts/entities/furnace.lua",
                     "BlockEntities.register('ns:furnace', {\n"
                     "  create = function() return {fuel = 100, heat = 20, burning = true} end,\n"
                     "  tick = function(s, ctx)\n"
                     "    if s.fuel > 0 then s.fuel = s.fuel - 1 s.heat = s.heat + ctx.dt * 4 else s.fuel = 100 end\n"
                     "    return s.burning end})\n");
    bench_content_load(dir);
    if (!entity_vm_init()) {
        fprintf(stderr, "entity_vm_bench: the VM did not start\n");
        exit(1);
    }
    type = block_entity_type_by_id(block_entity_type_index("ns:furnace"));
    if (!type) {
        fprintf(stderr, "entity_vm_bench: the furnace type is missing\n");
        exit(1);
    }
    return type;
}

static void BM_EntityVmTick2048(benchmark::State &state)
{
    const block_entity_type_t *type = _bench_vm_start();
    std::vector<void *> entities;
    for (int i = 0; i < BENCH_TICKING; i++)
        entities.push_back(block_entity_instance_create(type, nullptr));
    block_entity_ctx_t ctx = {0, 0, 64, 0, 0.05f};
    for (auto _ : state) {
        for (void *entity : entities) {
            ctx.x++;
            benchmark::DoNotOptimize(type->ops.tick(type, entity, &ctx));
        }
    }
    for (void *entity : entities)
        type->ops.destroy(type, entity);
    entity_vm_unrefs_drain();
}
BENCHMARK(BM_EntityVmTick2048)->Unit(benchmark::kMillisecond);

static void BM_EntityVmChunkLoad1000(benchmark::State &state)
{
    const block_entity_type_t *type = _bench_vm_start();
    const char *text =
        "{\"fuel\":37,\"heat\":812.5,\"burning\":true,\"inventory\":[{\"item\":\"ns:coal\",\"count\":9}]}";
    std::vector<uint8_t> bytes;
    for (int i = 0; i < BENCH_LOADED; i++) {
        // A record is a 4-byte length in the machine's byte order, then the text without its
        // closing zero: 4 + 82 = 86 bytes here, 86,000 for the 1,000 entities.
        uint32_t length = (uint32_t)strlen(text);
        const uint8_t *l = (const uint8_t *)&length;
        bytes.insert(bytes.end(), l, l + 4);
        bytes.insert(bytes.end(), text, text + length);
    }
    std::vector<void *> entities(BENCH_LOADED);
    for (auto _ : state) {
        // A fresh reader for each iteration, since the 1,000 calls read on from one record to the
        // next.
        net_buffer_t buffer = net_buffer_reader(bytes.data(), bytes.size());
        for (int i = 0; i < BENCH_LOADED; i++)
            entities[i] = type->ops.deserialize(type, &buffer);
        // The entities must be freed before the next iteration overwrites their pointers, but that
        // is not part of a load, so the clock stands still.
        state.PauseTiming();
        for (void *entity : entities)
            type->ops.destroy(type, entity);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_EntityVmChunkLoad1000)->Unit(benchmark::kMicrosecond);
