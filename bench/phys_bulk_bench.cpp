// Bulk liquid bodies: one flood and solve of a 6,144-cell pool (the most
// matter one flood enters), the same with the levelling rewrite of a body
// whose top layer is uneven, and a plain block-word read of the pool's cells
// beside them as the floor.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/support/bench_content.h"
#include "content/blocks.h"
#include "engine/engine.h"
#include "physics/phys_bulk.h"
#include "physics/phys_level.h"
#include "physics/phys_runs.h"
#include "world/chunk_cells.h"

namespace {

struct bench_content_t {
    engine_t engine{};
    uint16_t stone = 0, water = 0, air = 0;
    // The engine start supplies the folder, the block files are written into it, and only then is
    // the content loaded. The ids can be looked up after that, so the lookups must stay last.
    bench_content_t()
    {
        std::string dir = bench_engine_start(&engine, "phys-bulk");
        bench_file_write(dir + "/base/blocks/stone.json", R"({"properties": {"density": {"solid": 2600}, "heat_capacity": 790,
            "melting_point": 1473, "boiling_point": 2773}})");
        bench_file_write(dir + "/base/blocks/water.json", R"({"properties": {"density": {"solid": 917, "liquid": 1000,
            "gas": 0.6}, "heat_capacity": 4186, "viscosity": 0.001, "latent_heat": 334000,
            "latent_heat_vaporization": 2257000, "melting_point": 273.15, "boiling_point": 373.15}})");
        bench_file_write(dir + "/base/blocks/air.json", R"({"collision": false, "solid": false, "properties": {"density":
            {"gas": 1.204}, "heat_capacity": 1005, "melting_point": 60, "boiling_point": 79}})");
        bench_content_load(dir);
        stone = blocks_id_get("base:stone");
        water = blocks_id_get("base:water");
        air = blocks_id_get("base:air");
    }
};

bench_content_t &_content()
{
    // Created on first use and kept for the whole process, so the engine starts once and every
    // pool shares the same block ids.
    static bench_content_t content;
    return content;
}

// A stone basin holding a pool of 32 x 6 x 32 = 6,144 water cells, its top
// layer uneven (16 to 240 units), with two empty layers above it.
struct bench_pool_t {
    chunk_store_t *store = nullptr;
    physics_params_t params{};
    bench_pool_t()
    {
        bench_content_t &c = _content();
        store = chunk_store_create();
        // One chunk holds the whole basin, which spans 0 to 33 in x and z and 0 to 9 in y.
        chunk_store_put(store, chunk_create(0, 0, 0));
        physics_params_from_dimension(nullptr, &params);
        // Set after the defaults are filled in, because those are written into the same struct.
        params.medium = c.air;
        params.bulk_flow_reach = 0;
        for (int32_t x = 0; x <= 33; x++)
            for (int32_t z = 0; z <= 33; z++)
                for (int32_t y = 0; y <= 9; y++) {
                    // Four sides and a floor, but no lid: the walls rise to y = 9 while the water
                    // ends at y = 6.
                    bool wall = x == 0 || x == 33 || z == 0 || z == 33 || y == 0;
                    if (wall) chunk_store_block_set(store, x, y, z, block_word_make(c.stone, 0, 0, 0, 0));
                }
        reset();
    }
    // Rewrites only the 6,144 water cells and leaves the stone alone, so it can put the pool back
    // between passes without building it again.
    void reset()
    {
        bench_content_t &c = _content();
        for (int32_t x = 1; x <= 32; x++)
            for (int32_t z = 1; z <= 32; z++)
                for (int32_t y = 1; y <= 6; y++) {
                    // The five lower layers are full at 256 units. In the top layer the remainder
                    // runs from 0 to 14, which gives 16 to 240 in steps of 16, so no top cell is
                    // empty or full. At x = 1, z = 1 it is 20 % 15 = 5, so 96 units.
                    uint16_t units = y < 6 ? 256 : (uint16_t)(16 + ((x * 7 + z * 13) % 15) * 16);
                    chunk_store_block_set(store, x, y, z, block_word_make(c.water, 0, 0, PHYS_PHASE_LIQUID, units));
                }
    }
    ~bench_pool_t() { chunk_store_destroy(store); }
};

// Visits the same cells with no physics at all, which shows how much of the other two timings is
// the bare cost of reading the store.
void BM_pool_block_read(benchmark::State &state)
{
    bench_pool_t p;
    for (auto _ : state) {
        uint64_t sum = 0;
        for (int32_t y = 1; y <= 6; y++)
            for (int32_t z = 1; z <= 32; z++)
                for (int32_t x = 1; x <= 32; x++) sum += chunk_store_block_get(p.store, x, y, z);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * 6144);
}
BENCHMARK(BM_pool_block_read)->Unit(benchmark::kMicrosecond);

void BM_phys_bulk_flood_solve_6144(benchmark::State &state)
{
    bench_pool_t p;
    const uint16_t water = _content().water;
    // Lives outside the loop because the body ends with each pass; the counter reports the last
    // pass.
    uint32_t entries = 0;
    for (auto _ : state) {
        phys_bulk_body_t body;
        // Starts in the bottom corner cell of the pool, directly above the floor and beside two
        // walls.
        bool ok = phys_bulk_flood(p.store, &p.params, 1, 1, 1, water, PHYS_PHASE_LIQUID, 1, 1, 0, &body);
        int32_t surface = 0;
        // The solve runs only if the flood succeeded, since it works on the body the flood filled
        // in; after a failed flood the surface stays 0.
        ok = ok && _bulk_solve(&body, &surface, nullptr);
        entries = body.entries;
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(surface);
    }
    state.counters["entries"] = entries;
    state.SetItemsProcessed(state.iterations() * 6144);
}
BENCHMARK(BM_phys_bulk_flood_solve_6144)->Unit(benchmark::kMicrosecond);

// Flood, solve and rewrite the uneven top layer (the pool is put back
// outside the timing).
void BM_phys_bulk_level_6144(benchmark::State &state)
{
    bench_pool_t p;
    for (auto _ : state) {
        state.PauseTiming();
        // Without this, every pass after the first would start from the surface the previous one
        // had levelled, and there would be little left to rewrite.
        p.reset();
        phys_bulk_pass_start();
        state.ResumeTiming();
        // Starts in the uneven top layer, at a cell the reset leaves with 96 units.
        bool ok = phys_bulk_level(p.store, &p.params, 1, 6, 1, nullptr, nullptr);
        benchmark::DoNotOptimize(ok);
    }
    // Counts the pool's cells, as the other two benchmarks do, so the three rates can be set side
    // by side.
    state.SetItemsProcessed(state.iterations() * 6144);
}
BENCHMARK(BM_phys_bulk_level_6144)->Unit(benchmark::kMicrosecond);

} // namespace
