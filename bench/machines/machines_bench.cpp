// Machine network costs: a full rebuild of 100,000 kinetic members in 1,000
// chunks (goal under 50 ms), the rebuild after one chunk changed, and one
// pipe exchange step over 1,000 networks with 10,000 open ends (goal under
// 2 ms).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/support/bench_content.h"
#include "content/blocks.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "physics/machines/kinetics.h"
#include "physics/machines/pipes.h"

namespace {

registry_t *g_registry;

// Keeps a single registry: the first call creates it from its arguments, and later calls return
// the same one and ignore theirs.
registry_t *_bench_add(const char *type_name, uint32_t capacity, registry_destroy_fn_t destroy)
{
    if (!g_registry)
        g_registry = registry_create(type_name, capacity, destroy);
    return g_registry;
}

// Only the add slot is filled; the other entries are null, so code given this set must not need
// them.
registries_t g_set = {nullptr, _bench_add, nullptr, nullptr, nullptr, nullptr};

// The blocks every benchmark uses, loaded once.
struct bench_world_t {
    std::string dir;
    std::string log_dir;
    uint16_t shaft, source, pipe, water;

    // The order matters: the folders and engine services come first, the JSON files must be on
    // disk before the folder is loaded, and ids can be looked up only once the block registry has
    // been built from the loaded assets.
    bench_world_t()
    {
        dir = bench_temp_dir("/tmp/maplorn-machines-bench-XXXXXX");
        log_dir = dir + "-logs";
        std::filesystem::create_directories(log_dir);
        intern_init();
        logger_init(log_dir.c_str(), LOG_WARN, false, "bench");
        events_init();
        assets_init();
        bench_file_write(dir + "/bench/blocks/shaft.json",
                         "{\"kinetic\": {\"torsion\": 5}, \"properties\": {\"strength\": 100}}");
        bench_file_write(dir + "/bench/blocks/source.json", "{\"kinetic\": {\"source\": true, \"load\": 2}}");
        bench_file_write(dir + "/bench/blocks/pipe.json",
                         "{\"pipe\": {\"ports\": [\"bottom\", \"top\", \"left\", \"right\"]}}");
        bench_file_write(dir + "/bench/blocks/water.json",
                         "{\"properties\": {\"density\": 1000, \"heat_capacity\": 4000}}");
        assets_folder_load(dir.c_str());
        events_flush();
        block_registry_init(&g_set);
        // A block's name comes from its path: bench/blocks/shaft.json becomes bench:shaft.
        shaft = blocks_id_get(intern_get("bench:shaft"));
        source = blocks_id_get(intern_get("bench:source"));
        pipe = blocks_id_get(intern_get("bench:pipe"));
        water = blocks_id_get(intern_get("bench:water"));
    }

    // Runs at process exit, since the world is a function static. The block registry lets go
    // before the registry under it is destroyed, and the folders are removed last, after the
    // logger that was given one of them has shut down.
    ~bench_world_t()
    {
        block_registry_shutdown();
        registry_destroy(g_registry);
        g_registry = nullptr;
        assets_shutdown(assets_get());
        events_shutdown();
        logger_shutdown();
        intern_shutdown();
        std::filesystem::remove_all(dir);
        std::filesystem::remove_all(log_dir);
    }
};

// Built on the first call. The benchmarks reach it before their timed loops, so loading the
// content is not measured.
bench_world_t &_world()
{
    static bench_world_t world;
    return world;
}

// 10 x 10 x 10 chunks of 100 members: a full-height shaft column (64, joined
// to the chunks above and below) with a source at its foot in the bottom
// chunks, and a column of 36 beside it.
kinetics_store_t *_kinetics_fill(void)
{
    bench_world_t &w = _world();
    kinetics_store_t *store = kinetics_store_create();
    for (int32_t cx = 0; cx < 10; cx++)
        for (int32_t cy = 0; cy < 10; cy++)
            for (int32_t cz = 0; cz < 10; cz++)
                for (int32_t i = 0; i < 100; i++) {
                    // Members 0 to 63 fill the tall column at offset 10, and 64 to 99 the short
                    // one at offset 30. For cx = 2, cy = 1 and i = 70 this gives x = 158 and y =
                    // 70. Short columns end at local height 35, so they do not touch the chunk
                    // above: the result is 100 columns of 640 members and 1,000 of 36.
                    int32_t x = cx * 64 + (i < 64 ? 10 : 30), z = cz * 64 + 20;
                    int32_t y = cy * 64 + (i < 64 ? i : i - 64);
                    // True once for each of the 100 tall columns; the short columns get no source.
                    bool is_source = cy == 0 && i == 0;
                    kinetics_cell_update(store, x, y, z, is_source ? w.source : w.shaft);
                    if (is_source)
                        kinetics_source_set(store, x, y, z, 30.0f, 100.0f);
                }
    // Solving here, outside any timing, means the benchmarks measure a rebuild and not the first
    // build.
    kinetics_solve(store);
    return store;
}

void BM_KineticsRebuild100kMembersIn1000Chunks(benchmark::State &state)
{
    kinetics_store_t *store = _kinetics_fill();
    for (auto _ : state) {
        state.PauseTiming();
        // Relinks one member in each of the 1,000 chunks, the foot of its tall column, so that the
        // timed solve has work to do in every chunk.
        for (int32_t cx = 0; cx < 10; cx++)
            for (int32_t cy = 0; cy < 10; cy++)
                for (int32_t cz = 0; cz < 10; cz++)
                    member_net_relink(kinetics_store_net(store), cx * 64 + 10, cy * 64, cz * 64 + 20);
        state.ResumeTiming();
        benchmark::DoNotOptimize(kinetics_solve(store));
    }
    state.counters["networks"] = member_net_network_count(kinetics_store_net(store));
    // 1,000 chunks of 100 members, so the rate reads as members per second.
    state.SetItemsProcessed(state.iterations() * 100000);
    kinetics_store_destroy(store);
}
BENCHMARK(BM_KineticsRebuild100kMembersIn1000Chunks)->Unit(benchmark::kMillisecond)->UseRealTime();

// One chunk's payloads changed (a source value): only its components are
// recomputed before the networks are joined again.
void BM_KineticsRebuildAfterTouchingOneChunk(benchmark::State &state)
{
    kinetics_store_t *store = _kinetics_fill();
    float speed = 30.0f;
    for (auto _ : state) {
        state.PauseTiming();
        // Switches between two speeds so that each pass sets a value other than the current one.
        // The fill used 30, so the first pass sets 31.
        speed = speed == 30.0f ? 31.0f : 30.0f;
        // Must be the cell of a source placed by the fill: chunk (5, 0, 5), which is x = 330, y =
        // 0, z = 340.
        kinetics_source_set(store, 5 * 64 + 10, 0, 5 * 64 + 20, speed, 100.0f);
        state.ResumeTiming();
        benchmark::DoNotOptimize(kinetics_solve(store));
    }
    kinetics_store_destroy(store);
}
BENCHMARK(BM_KineticsRebuildAfterTouchingOneChunk)->Unit(benchmark::kMillisecond)->UseRealTime();

// One chunk's membership changed (a shaft removed and put back).
void BM_KineticsRebuildAfterRelinkingOneChunk(benchmark::State &state)
{
    kinetics_store_t *store = _kinetics_fill();
    bench_world_t &w = _world();
    for (auto _ : state) {
        state.PauseTiming();
        // The cell at (330, 327, 340) is member 7 of the tall column in chunk (5, 5, 5). Id 0
        // takes the shaft out and the next call puts it back before any solve, so every pass ends
        // with the same members it began with.
        kinetics_cell_update(store, 5 * 64 + 10, 5 * 64 + 7, 5 * 64 + 20, 0);
        kinetics_cell_update(store, 5 * 64 + 10, 5 * 64 + 7, 5 * 64 + 20, w.shaft);
        state.ResumeTiming();
        benchmark::DoNotOptimize(kinetics_solve(store));
    }
    kinetics_store_destroy(store);
}
BENCHMARK(BM_KineticsRebuildAfterRelinkingOneChunk)->Unit(benchmark::kMillisecond)->UseRealTime();

// Cells by position: every other end faces water pressing in, the rest a
// sink below ambient; both take and give without limit.
bool _cell_read(void *, int32_t x, int32_t y, int32_t z, uint8_t, pipes_cell_t *out)
{
    *out = pipes_cell_t{};
    // The lowest bit of the xor is the parity of x + y + z, so neighbouring cells differ: (1, 0,
    // 0) is wet and (1, 1, 0) is dry.
    bool wet = ((x ^ y ^ z) & 1) != 0;
    // Gives 141,325 at wet cells and 61,325 at dry ones, a steady difference that no transfer
    // changes, because the callbacks keep no state.
    out->pressure = wet ? 101325.0f + 40000.0f : 101325.0f - 40000.0f;
    out->temperature = 290.0f;
    out->liquid = wet ? _world().water : 0;
    return true;
}
// Grants every request and reports the same 290 that the cell read gives, so the matter taken in
// has the temperature of the cells around it.
bool _layer_take(void *, int32_t, int32_t, int32_t, uint8_t, uint16_t, float *t)
{
    *t = 290.0f;
    return true;
}
bool _layer_put(void *, int32_t, int32_t, int32_t, uint8_t, uint16_t, float) { return true; }
// Refuses every request, so no gas enters through this callback, while the put below accepts
// whatever is offered.
bool _gas_take(void *, int32_t, int32_t, int32_t, uint8_t, uint16_t, float *) { return false; }
bool _gas_put(void *, int32_t, int32_t, int32_t, uint8_t, uint16_t, float) { return true; }

// 1,000 networks of four pipes in a row, each with ten open ends.
void BM_PipesTick1000NetworksWith10kEnds(benchmark::State &state)
{
    bench_world_t &w = _world();
    pipes_store_t *store = pipes_store_create();
    // Four pipes with four ports each have 16 ports. The three joints in a row use up two each,
    // which leaves the ten open ends.
    for (int32_t n = 0; n < 1000; n++) {
        // Rows start 8 cells apart in x and 4 apart in y, so a row of four never touches the next
        // one. For n = 41 the row starts at (8, 4, 0).
        int32_t bx = (n % 40) * 8, by = (n / 40) * 4, bz = 0;
        for (int32_t i = 0; i < 4; i++)
            pipes_cell_update(store, bx + i, by, bz, w.pipe);
    }
    pipes_solve(store);
    uint32_t count = 0, ends = 0;
    pipes_network_t *networks = pipes_networks(store, &count);
    // Counts the ends the solve really found, so the counter and the item rate follow the networks
    // as built and not the number in the benchmark's name.
    for (uint32_t i = 0; i < count; i++)
        ends += networks[i].end_count;
    pipes_physics_t physics;
    pipes_physics_default(&physics);
    // Starts zeroed, so any member not set below stays zero; the callbacks ignore their user
    // pointer and need none.
    pipes_world_ops_t ops{};
    ops.cell_read = _cell_read;
    ops.layer_take = _layer_take;
    ops.layer_put = _layer_put;
    ops.gas_take = _gas_take;
    ops.gas_put = _gas_put;
    for (auto _ : state)
        pipes_tick(store, &physics, &ops, 0.2f);
    state.counters["networks"] = count;
    state.counters["ends"] = ends;
    state.SetItemsProcessed(state.iterations() * ends);
    pipes_store_destroy(store);
}
BENCHMARK(BM_PipesTick1000NetworksWith10kEnds)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
