// Chunk generation over the shipped overworld definition (three column
// channels for the surface, caves from three per-cell channels, rivers,
// climates, oak and birch trees) and over a flat layered definition: chunks
// and cells per second, per core, from 1, 2, 4 and 8 threads filling distinct
// chunks at once, plus far-terrain height regions per second and a digest of
// fixed chunks of both definitions as they serialise. The reference
// is the per-cell cave noise alone (what sampling tunnels, tunnels2 and
// caverns costs for one chunk); the goal is 10 million cells per second per
// core on the full path.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/bench_content.h"
#include "content/blocks.h"
#include "content/registries.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/console.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/locale.h"
#include "engine/logger.h"
#include "net/net_buffer.h"
#include "world/chunk.h"
#include "world/chunk_codec.h"
#include "world/climate.h"
#include "world/climate_map.h"
#include "world/worldgen.h"
#include "world/worldgen_column.h"
#include "world/worldgen_fill.h"
#include "world/worldgen_trees.h"
#include "world/worlds.h"

namespace {

// Layers of planks and snow under a sea: every layer uniform. (The base
// ground blocks carry generation ranges, which send a definition down the
// cell path.)
const char *k_flat = R"({"surface": {"sea_level": 8}, "strata": {"solid": [
    {"condition": "current_y < -8", "block": "base:planks"},
    {"condition": "current_y < 1", "block": "base:snow"}],
  "fluid": [{"condition": "current_y < sea_level", "block": "base:water"}]}})";

float _field_of(void *user, int32_t x, int32_t z) { return climate_map_temperature_offset((climate_map_t *)user, x, z); }

struct bench_world_t {
    engine_t engine{};
    world_dimension_t dim{};
    worldgen_t *full = nullptr;
    worldgen_t *flat = nullptr;
    climate_map_t *map = nullptr;

    bench_world_t()
    {
        std::string dir = bench_temp_dir("/tmp/maplorn-worldgen-fill-bench-XXXXXX");
        std::filesystem::create_directories(dir + "/logs");
        std::filesystem::create_directories(dir + "/assets/base/worldgen");
        std::ofstream(dir + "/assets/base/worldgen/flat_bench.json") << k_flat;
        intern_init();
        logger_init((dir + "/logs").c_str(), LOG_WARN, false, "bench");
        engine.events = events_init();
        engine.cmdline = cmdline_init();
        static const char *argv[] = {"maplorn"};
        cmdline_parse(1, argv);
        config_init(&engine, nullptr);
        console_init();
        assets_init();
        assets_folder_load(bench_server_assets_folder("worldgen_fill_bench").c_str());
        assets_folder_load((dir + "/assets").c_str());
        events_flush();
        locale_init();
        registries_init();
        events_flush();
        const json_doc_t *doc = assets_json_get("base:world/dimensions/overworld");
        dim.root = doc;
        dim.definition = "base:world/dimensions/overworld";
        dim.ambience = json_member(doc, "ambience");
        dim.physics = json_member(doc, "physics");
        dim.base_y = 64;
        uint16_t air = blocks_id_get("base:air");
        full = worldgen_create("base:worldgen/overworld", 20261214, air);
        map = climate_map_create(&dim, full, 20261214);
        worldgen_climate_map_set(full, map);
        worldgen_ambient_set(full, &dim, _field_of, map);
        flat = worldgen_create("base:worldgen/flat_bench", 20261214, air);
        if (!full || !flat) {
            fprintf(stderr, "worldgen_fill_bench: a generator did not load\n");
            exit(1);
        }
        worldgen_ambient_set(flat, &dim, nullptr, nullptr);
    }
};

bench_world_t &_world()
{
    static bench_world_t world;
    return world;
}

// Chunks are handed out along a line of chunk columns, three heights each
// (underground, the surface band, the hills), never the same chunk twice.
std::atomic<uint64_t> g_next_chunk{0};

void _fill_run(benchmark::State &state, const worldgen_t *g)
{
    static const int32_t k_heights[3] = {-1, 0, 1};
    uint64_t chunks = 0;
    timespec cpu0{}, cpu1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
    for (auto _ : state) {
        uint64_t n = g_next_chunk.fetch_add(1, std::memory_order_relaxed);
        int32_t column = (int32_t)(n / 3);
        chunk_t *chunk = chunk_create(column % 512 - 256, k_heights[n % 3], column / 512 + 40);
        worldgen_item_spawns_t spawns{};
        worldgen_chunk_fill(g, chunk, &spawns);
        worldgen_item_spawns_free(&spawns);
        benchmark::DoNotOptimize(chunk_palette_count(chunk));
        chunk_destroy(chunk);
        chunks++;
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
    double cpu = (double)(cpu1.tv_sec - cpu0.tv_sec) + 1e-9 * (double)(cpu1.tv_nsec - cpu0.tv_nsec);
    state.SetItemsProcessed((int64_t)chunks);
    // What one thread makes per second of its own processor time, averaged
    // over the threads: the per-core rate whatever else the machine runs.
    state.counters["cells/cpu-s"] =
        benchmark::Counter(cpu > 0 ? (double)chunks * CHUNK_CELLS / cpu : 0, benchmark::Counter::kAvgThreads);
    state.counters["cells/s"] = benchmark::Counter((double)chunks * CHUNK_CELLS, benchmark::Counter::kIsRate);
    state.counters["cells/s/core"] = benchmark::Counter((double)chunks * CHUNK_CELLS / state.threads(),
                                                        benchmark::Counter::kIsRate);
}

void BM_chunk_fill_full(benchmark::State &state) { _fill_run(state, _world().full); }
BENCHMARK(BM_chunk_fill_full)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(2)->Threads(4)->Threads(8);

void BM_chunk_fill_flat(benchmark::State &state) { _fill_run(state, _world().flat); }
BENCHMARK(BM_chunk_fill_flat)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(2)->Threads(4)->Threads(8);

// One chunk height at a time along a line of fresh columns: underground (-1),
// the surface band (0, 1) and open air high above every surface (3), whose
// cost should be little more than writing its one palette entry.
void BM_chunk_fill_height(benchmark::State &state)
{
    const worldgen_t *g = _world().full;
    const int32_t cy = (int32_t)state.range(0);
    static int32_t next_column = 0;
    for (auto _ : state) {
        int32_t column = next_column++;
        chunk_t *chunk = chunk_create(column % 512 - 256, cy, column / 512 - 400);
        worldgen_item_spawns_t spawns{};
        worldgen_chunk_fill(g, chunk, &spawns);
        worldgen_item_spawns_free(&spawns);
        benchmark::DoNotOptimize(chunk_palette_count(chunk));
        chunk_destroy(chunk);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_chunk_fill_height)->Unit(benchmark::kMicrosecond)->Arg(-1)->Arg(0)->Arg(1)->Arg(3);

// Reference: the three per-cell cave channels of one chunk, sampled per
// column, and nothing else.
void BM_reference_cave_noise(benchmark::State &state)
{
    const worldgen_t *g = _world().full;
    float out[3][64];
    int32_t cx = 0;
    for (auto _ : state) {
        for (uint32_t z = 0; z < 64; z++)
            for (uint32_t x = 0; x < 64; x++) {
                float fx = (float)(cx * 64 + (int32_t)x), fz = (float)z + 2560.0f;
                noise_get_column(g->noise[WG_VAR_TUNNELS], fx, fz, -64.0f, 64, out[0]);
                noise_get_column(g->noise[WG_VAR_TUNNELS2], fx, fz, -64.0f, 64, out[1]);
                noise_get_column(g->noise[WG_VAR_CAVERNS], fx, fz, -64.0f, 64, out[2]);
                benchmark::DoNotOptimize(out);
            }
        cx++;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["cells/s"] = benchmark::Counter((double)state.iterations() * CHUNK_CELLS, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_reference_cave_noise)->Unit(benchmark::kMillisecond);

// Digest of fixed chunks of both generators as they serialise (with the item
// spawns), so a faster fill can be checked against the one before it.
uint32_t _fnv(uint32_t h, const void *data, size_t size)
{
    const uint8_t *p = (const uint8_t *)data;
    for (size_t i = 0; i < size; i++)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

void BM_fill_digest(benchmark::State &state)
{
    _world();
    std::vector<uint8_t> bytes;
    uint32_t digest = 0;
    for (auto _ : state) {
        digest = 2166136261u;
        for (const worldgen_t *g : {_world().full, _world().flat})
            for (int32_t n = 0; n < 36; n++) {
                chunk_t *chunk = chunk_create(n % 6 - 3 + (n / 6) * 7, n % 3 - 1, n / 6 - 2);
                worldgen_item_spawns_t spawns{};
                worldgen_chunk_fill(g, chunk, &spawns);
                bytes.resize(chunk_serialized_bound(chunk));
                net_buffer_t w = net_buffer_writer(bytes.data(), bytes.size());
                if (chunk_serialize(chunk, &w))
                    digest = _fnv(digest, bytes.data(), w.position);
                for (uint32_t i = 0; i < spawns.count; i++) {
                    const worldgen_item_spawn_t &it = spawns.items[i];
                    const int32_t fields[5] = {it.x, it.y, it.z, it.item, it.count};
                    digest = _fnv(digest, fields, sizeof fields);
                }
                worldgen_item_spawns_free(&spawns);
                chunk_destroy(chunk);
            }
    }
    state.counters["digest"] = (double)digest;
    char label[16];
    snprintf(label, sizeof label, "%08x", digest);
    state.SetLabel(label);
}
BENCHMARK(BM_fill_digest)->Unit(benchmark::kMillisecond)->Iterations(1);

std::atomic<uint64_t> g_next_region{0};

void BM_height_region(benchmark::State &state)
{
    const worldgen_t *g = _world().full;
    worldgen_column_summary_t out[256];
    for (auto _ : state) {
        uint64_t n = g_next_region.fetch_add(1, std::memory_order_relaxed);
        worldgen_height_region_sample(g, (int32_t)(n % 512) - 256, (int32_t)(n / 512) - 300, 4, out);
        benchmark::DoNotOptimize(out[0].surface_top);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_height_region)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(8);

} // namespace

BENCHMARK_MAIN();
