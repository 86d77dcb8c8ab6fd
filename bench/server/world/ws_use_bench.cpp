// Item uses and block entities in the world service: one entity tick pass
// over 3,000 awake entities (2,048 ticked per call), 100 item uses of one
// player (a dig each), and a multiblock formed and unformed (1,000 cycles
// must not grow memory: the heap in use and the resident size before and
// after are reported). Goals: the tick pass under 2 ms, 100 uses under
// 5 ms, a form and unform cycle under 50 us.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "bench/support/bench_content.h"
#include "bench/support/bench_world.h"
#include "content/action_index.h"
#include "content/blocks.h"
#include "engine/assets_load.h"
#include "engine/config.h"
#include "engine/platform.h"
#include "server/world/ws_internal.h"
#include "server/world/ws_use.h"
#include "world/chunk_cells.h"
#include "world/worlds.h"

namespace {

const int32_t Y = 3 * 64 + 10;

bool _tick(const block_entity_type_t *, void *, const block_entity_ctx_t *) { return true; }

ws_dimension_t *_service_start()
{
    static ws_dimension_t *dim = nullptr;
    if (dim)
        return dim;
    static engine_t engine{};
    std::string dir = bench_engine_start(&engine, "ws-use");
    assets_folder_load(bench_server_assets_folder("ws_use_bench").c_str());
    const std::string extra = dir + "/extra/t/";
    bench_file_write(extra + "actions/using/dig.json", R"({"action_type": "x", "target": {"block": "*"}})");
    bench_file_write(extra + "multiblocks/bench.json",
                     R"({"master": "base:chest", "layers": [["MPP"]], "key": {"M": "master", "P": "base:stone"}})");
    bench_content_load(dir + "/extra");
    bench_world_config(2, 1, &bench_ws_quiet_ops);
    bench_world_open(dir);
    bench_world_service_start("ws_use_bench");
    dim = &g_service.dimensions[0];
    block_entity_ops_t ops = block_entity_type_by_id(block_entity_type_index("base:container"))->ops;
    ops.tick = _tick;
    const uint16_t id = block_entity_type_register("t:ticker", &ops, nullptr);
    const block_entity_type_t *type = block_entity_type_by_id(id);
    ws_edit_lock();
    for (int32_t c = 0; c < 3; c++)
        ws_dim_chunk_load(dim, c, 3, 0);
    for (int32_t n = 0; n < 3000; n++) {
        block_entity_t e{};
        e.type_id = id;
        e.type_name = type->name;
        e.awake = 1;
        e.payload = block_entity_instance_create(type, nullptr);
        chunk_store_block_entity_put(dim->store, (n / 1000) * 64 + n % 64, Y + 20, n % 1000 / 64, &e);
    }
    ws_edit_unlock();
    return dim;
}

void BM_EntityTick3000Awake(benchmark::State &state)
{
    ws_dimension_t *dim = _service_start();
    for (auto _ : state) {
        ws_edit_lock();
        ws_block_entities_tick(dim, 0.05f);
        ws_edit_unlock();
    }
}
BENCHMARK(BM_EntityTick3000Awake)->Unit(benchmark::kMillisecond);

void BM_HundredUsesOfOnePlayer(benchmark::State &state)
{
    ws_dimension_t *dim = _service_start();
    const uint16_t dig = (uint16_t)actions_def_index(actions_def_get("t:actions/using/dig"));
    const uint16_t stone = blocks_id_get("base:stone");
    const uint8_t player[16] = {9};
    for (auto _ : state) {
        state.PauseTiming();
        ws_edit_lock();
        for (int32_t i = 0; i < 100; i++)
            chunk_store_block_set(dim->store, i % 50, Y, i / 50 * 2, stone);
        ws_edit_unlock();
        state.ResumeTiming();
        ws_edit_lock();
        for (int32_t i = 0; i < 100; i++) {
            packet_item_use_t use{};
            use.x = i % 50, use.y = Y, use.z = i / 50 * 2;
            use.face = 255;
            use.action = dig;
            const double position[3] = {use.x + 0.5, Y + 0.5, use.z + 0.5};
            ws_item_use_apply(0, player, 0, &use, position, nullptr);
        }
        ws_edit_unlock();
    }
}
BENCHMARK(BM_HundredUsesOfOnePlayer)->Unit(benchmark::kMillisecond);

// Bytes the allocator has handed out and not had back.
double _heap_in_use()
{
    const struct mallinfo2 info = mallinfo2();
    return (double)info.uordblks + (double)info.hblkhd;
}

// Resident pages of the process, in bytes.
double _resident()
{
    FILE *f = fopen("/proc/self/statm", "re");
    unsigned long long size = 0, resident = 0;
    const bool read = f && fscanf(f, "%llu %llu", &size, &resident) == 2;
    if (f)
        fclose(f);
    return read ? (double)resident * (double)sysconf(_SC_PAGESIZE) : 0.0;
}

void BM_MultiblockFormUnform(benchmark::State &state)
{
    ws_dimension_t *dim = _service_start();
    const int32_t z = 40;
    ws_edit_lock();
    chunk_store_block_set(dim->store, 1, Y, z, blocks_id_get("base:stone"));
    chunk_store_block_set(dim->store, 2, Y, z, blocks_id_get("base:stone"));
    chunk_store_block_set(dim->store, 0, Y, z, blocks_id_get("base:chest"));
    ws_block_entity_sync(dim, 0, Y, z);
    ws_multiblock_unform(dim, 0, Y, z);
    // One cycle first, so that what a first forming sets up for good is not
    // counted as growth.
    ws_multiblock_try_form(dim, 0, Y, z, nullptr, 0);
    ws_multiblock_unform(dim, 0, Y, z);
    ws_edit_unlock();
    const double heap = _heap_in_use(), resident = _resident();
    int64_t formed = 0;
    for (auto _ : state) {
        ws_edit_lock();
        formed += ws_multiblock_try_form(dim, 0, Y, z, nullptr, 0) ? 1 : 0;
        ws_multiblock_unform(dim, 0, Y, z);
        ws_edit_unlock();
    }
    state.counters["formed"] = (double)formed;
    // Growth over all the cycles; the service's own threads allocate too, so
    // a few kB either way is noise, a leak per cycle is not.
    state.counters["heap_growth_bytes"] = _heap_in_use() - heap;
    state.counters["rss_growth_bytes"] = _resident() - resident;
}
BENCHMARK(BM_MultiblockFormUnform)->Iterations(1000)->Unit(benchmark::kMicrosecond);

} // namespace
