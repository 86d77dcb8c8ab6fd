// World generator queries over the shipped overworld definition: surface
// heights per second (the reference is one sample of one noise channel; a
// surface reads six), climate map selections with a cold cache (every column
// new) and a warm one (a square of 8, 32 or 64 columns a side over and over:
// the larger squares lose some entries to slot collisions), and cell
// picks per second through the overworld's strata and through a two-way
// weighted choice on the selection noise.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>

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
#include "world/climate_map.h"
#include "world/worldgen.h"
#include "world/worldgen_column.h"
#include "world/worldgen_pick.h"
#include "world/worlds.h"

namespace {

// The source tree's server assets, from the working folder (the source or a
// build folder inside it) or from beside this file.
struct bench_world_t {
    engine_t engine{};
    world_dimension_t dim{};
    worldgen_t *g = nullptr;
    climate_map_t *map = nullptr;

    // Starts the services, loads the server's assets and builds the registries before creating the
    // generator, which needs block ids looked up by name. The climate map is then made from the
    // generator and attached to it.
    bench_world_t()
    {
        std::string dir = bench_temp_dir("/tmp/maplorn-worldgen-bench-XXXXXX");
        std::filesystem::create_directories(dir + "/logs");
        intern_init();
        logger_init((dir + "/logs").c_str(), LOG_WARN, false, "bench");
        engine.events = events_init();
        engine.cmdline = cmdline_init();
        static const char *argv[] = {"maplorn"};
        cmdline_parse(1, argv);
        config_init(&engine, nullptr);
        console_init();
        assets_init();
        assets_folder_load(bench_server_assets_folder("worldgen_bench").c_str());
        events_flush();
        locale_init();
        registries_init();
        events_flush();
        const json_doc_t *doc = assets_json_get("base:world/dimensions/overworld");
        dim.root = doc;
        dim.ambience = json_member(doc, "ambience");
        dim.physics = json_member(doc, "physics");
        // The generator and the climate map get the same fixed seed, so repeated runs measure the
        // same terrain.
        g = worldgen_create("base:worldgen/overworld", 20261214, blocks_id_get("base:air"));
        map = climate_map_create(&dim, g, 20261214);
        worldgen_climate_map_set(g, map);
        // No field callback is given, so no temperature offset from the climate map is passed in
        // here.
        worldgen_ambient_set(g, &dim, nullptr, nullptr);
    }
};

bench_world_t &_world()
{
    // Built on the first call, which each benchmark makes before its timed loop, so loading is not
    // measured. All benchmarks share this one world, including whatever its climate map has
    // cached.
    static bench_world_t world;
    return world;
}

void BM_noise_get_reference(benchmark::State &state)
{
    const noise_t *channel = _world().g->noise[WG_VAR_CONTINENTALNESS];
    float x = 0, sum = 0;
    for (auto _ : state) {
        // Only x moves, one unit per call, and the results are summed so that the calls cannot be
        // dropped.
        sum += noise_get(channel, x, 0.0f, 77.0f);
        x += 1.0f;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_noise_get_reference);

void BM_surface_y(benchmark::State &state)
{
    const worldgen_t *g = _world().g;
    double x = 0, z = 0, sum = 0;
    for (auto _ : state) {
        sum += worldgen_surface_y(g, x, z);
        // Walks rows of 4096 columns and then jumps 13 in z: call 4097 samples x 0, z 13.
        // Neighbouring calls are therefore adjacent columns, as in real generation.
        if (++x >= 4096) {
            x = 0;
            z += 13;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_surface_y);

// The same without the river query: what the rivers cost.
void BM_uncarved_surface(benchmark::State &state)
{
    const worldgen_t *g = _world().g;
    double x = 0, z = 0, sum = 0;
    for (auto _ : state) {
        // Takes the same path over the columns as BM_surface_y, so the two rates can be compared
        // directly.
        sum += wg_uncarved_surface(g, x, z);
        if (++x >= 4096) {
            x = 0;
            z += 13;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_uncarved_surface);

void BM_climate_map_select_cold(benchmark::State &state)
{
    climate_map_t *map = _world().map;
    // Static because the library calls this function several times with growing iteration counts;
    // locals would start over on columns already cached. The high z keeps clear of the small
    // squares near the origin that the cached benchmark uses.
    static int32_t x = 0, z = 1000000; // never revisited across runs
    uint64_t sum = 0;
    for (auto _ : state) {
        sum += climate_map_select(map, x, z);
        if (++x >= 100000) {
            x = 0;
            z++;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_climate_map_select_cold);

void BM_climate_map_select_cached(benchmark::State &state)
{
    climate_map_t *map = _world().map;
    // The mask works as a remainder only because side is a power of two, which makes side * side
    // one too. With side 8 the mask is 63, so i = 77 becomes 13, the column x 5, z 1. A new Arg
    // must keep to powers of two.
    const uint32_t side = (uint32_t)state.range(0), mask = side * side - 1;
    // Visits the whole square once before timing, so that the loop below starts warm.
    for (uint32_t i = 0; i <= mask; i++)
        climate_map_select(map, (int32_t)(i % side), (int32_t)(i / side));
    uint32_t i = 0;
    uint64_t sum = 0;
    for (auto _ : state) {
        sum += climate_map_select(map, (int32_t)((i & mask) % side), (int32_t)((i & mask) / side));
        // Wrapping past the 32-bit limit does no harm, since the square's size divides 2^32 and
        // the sequence goes on unbroken.
        i++;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_climate_map_select_cached)->Arg(8)->Arg(32)->Arg(64);

void BM_pick_overworld_strata(benchmark::State &state)
{
    const worldgen_t *g = _world().g;
    // Holds the solid strata followed by the fluid ones; their total must not exceed 64.
    const wg_stratum_t *list[64];
    uint64_t n = 0;
    for (uint64_t i = 0; i < g->solid_count; i++)
        list[n++] = &g->solid[i];
    for (uint64_t i = 0; i < g->fluid_count; i++)
        list[n++] = &g->fluid[i];
    wg_cell_vars_t column;
    // Works out the column's variables once, outside the loop, so that only the cell pick is
    // timed.
    double surface = _worldgen_column_surface_ex(g, 100, 200, &column);
    wg_cell_vars_t v = column;
    // Temperature and pressure stay fixed, so just the height and the values derived from it
    // change between picks.
    v.values[WG_VAR_AMBIENT_TEMPERATURE] = 288.15;
    v.pressure = 101325;
    chunk_cell_desc_t out;
    int y = 0;
    uint64_t picked = 0;
    for (auto _ : state) {
        // y & 63 runs through 0 to 63 again and again, so the cell goes from 40 below the surface
        // to 23 above it. Depth falls from 40 to -23, which takes in both buried and open cells.
        double cy = surface - 40 + (y & 63);
        v.values[WG_VAR_CURRENT_Y] = cy;
        v.values[WG_VAR_DEPTH] = v.values[WG_VAR_DENSITY] = surface - cy;
        picked += _worldgen_pick_cell(g, list, n, &v, 100, cy, 200, &out);
        y++;
    }
    benchmark::DoNotOptimize(picked);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_pick_overworld_strata);

void BM_pick_weighted_two(benchmark::State &state)
{
    const worldgen_t *g = _world().g;
    uint64_t states[2] = {blocks_id_get("base:stone"), blocks_id_get("base:dirt")};
    // Zeroed first, so the two candidates differ only in their block and in their weights of 3 and
    // 1.
    block_generation_t gens[2] = {};
    gens[0].weight = 3;
    gens[1].weight = 1;
    wg_cands_t cands = {states, gens, 2, 0};
    wg_cell_vars_t v;
    memset(&v, 0, sizeof v);
    double x = 0;
    uint64_t sum = 0;
    for (auto _ : state) {
        // Only x changes between picks, so differing results come from the position and not from
        // the cell's variables, which stay zero.
        sum += _worldgen_cands_pick(g, &cands, &v, x, 40, 17);
        x += 1;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_pick_weighted_two);

} // namespace
