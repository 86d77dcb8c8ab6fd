// Per-cell costs of matter physics and the player's step: matter runs read
// from and written back to a chunk store (unchanged and changed cells), the
// pressure of a cell with liquid and a gas record, and one movement step
// walking, swimming and falling. The plain block-word read of the store is
// measured beside them as the floor every per-cell operation stands on.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "bench/support/bench_content.h"
#include "content/blocks.h"
#include "engine/engine.h"
#include "physics/phys_gas.h"
#include "physics/phys_runs.h"
#include "world/chunk_cells.h"
#include "world/player_move.h"

namespace {

// Starts an engine on its own content directory, writes four block definitions there, loads them
// and keeps their ids. The order is fixed: the JSON must be on disk before the load, and the ids
// come from the loaded content. Until then the id fields hold 0.
struct bench_content_t {
    engine_t engine{};
    uint16_t stone = 0, sand = 0, water = 0, air = 0;
    bench_content_t()
    {
        std::string dir = bench_engine_start(&engine, "phys-cells");
        bench_file_write(dir + "/base/blocks/stone.json", R"({"properties": {"density": {"solid": 2600}, "heat_capacity": 790,
            "porosity": 0.01, "melting_point": 1473, "boiling_point": 2773}})");
        bench_file_write(dir + "/base/blocks/sand.json", R"({"properties": {"density": {"solid": 1600}, "porosity": 0.4,
            "melting_point": 1973}})");
        bench_file_write(dir + "/base/blocks/water.json", R"({"properties": {"density": {"solid": 917, "liquid": 1000,
            "gas": 0.6}, "heat_capacity": 4186, "latent_heat": 334000, "latent_heat_vaporization": 2257000,
            "melting_point": 273.15, "boiling_point": 373.15}})");
        bench_file_write(dir + "/base/blocks/air.json", R"({"collision": false, "solid": false, "properties": {"density":
            {"gas": 1.204}, "heat_capacity": 1005, "melting_point": 60, "boiling_point": 79}})");
        bench_content_load(dir);
        stone = blocks_id_get("base:stone");
        sand = blocks_id_get("base:sand");
        water = blocks_id_get("base:water");
        air = blocks_id_get("base:air");
    }
};

// Built on the first call and shared by later ones, so the engine starts once for these
// benchmarks. Both fixtures call it from their constructors, which run ahead of the timed loop, so
// loading stays out of the results.
bench_content_t &_content()
{
    static bench_content_t content;
    return content;
}

// One chunk whose cells hold sand under water under air (three runs), with
// a gas record of steam in every cell.
struct bench_world_t {
    chunk_store_t *store = nullptr;
    physics_params_t params{};
    bench_world_t()
    {
        bench_content_t &c = _content();
        store = chunk_store_create();
        chunk_store_put(store, chunk_create(0, 0, 0));
        // The medium is set after this call has filled params, so the call cannot replace it.
        physics_params_from_dimension(nullptr, &params);
        params.medium = c.air;
        cell_gas_species_t steam[] = {{c.water, 24}};
        for (int32_t y = 0; y < 64; y++)
            for (int32_t z = 0; z < 64; z++)
                for (int32_t x = 0; x < 64; x++) {
                    // Runs are given by their tops in 1/256 of the cell, so a thickness is the
                    // difference between two tops: sand 64, water 160 - 64 = 96, air 256 - 160 =
                    // 96. The block word holds the lowest run and the strata the two above it.
                    chunk_store_block_set(store, x, y, z, block_word_make(c.sand, 0, 0, 0, 64));
                    chunk_stratum_t s[] = {{c.water, 160, 1}, {c.air, 256, 2}};
                    chunk_store_strata_set(store, x, y, z, s, 2);
                    chunk_store_gas_set(store, x, y, z, steam, 1);
                }
    }
    ~bench_world_t() { chunk_store_destroy(store); }
};

// 64 x 64 x 64 = 262,144 cells per pass. It must match the loop bounds below, or the reported rate
// is off.
#define _CELLS (64 * 64 * 64)

void BM_chunk_store_block_get(benchmark::State &state)
{
    bench_world_t w;
    for (auto _ : state) {
        uint64_t sum = 0;
        for (int32_t y = 0; y < 64; y++)
            for (int32_t z = 0; z < 64; z++)
                for (int32_t x = 0; x < 64; x++)
                    sum += chunk_store_block_get(w.store, x, y, z);
        // Handing the sum over as a used value keeps the compiler from dropping reads whose result
        // nothing else needs.
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * _CELLS);
}
BENCHMARK(BM_chunk_store_block_get)->Unit(benchmark::kMillisecond);

void BM_phys_cell_runs(benchmark::State &state)
{
    bench_world_t w;
    for (auto _ : state) {
        uint32_t sum = 0;
        for (int32_t y = 0; y < 64; y++)
            for (int32_t z = 0; z < 64; z++)
                for (int32_t x = 0; x < 64; x++) {
                    phys_run_t runs[PHYS_RUNS_MAX];
                    uint32_t total = 0;
                    sum += phys_cell_runs(w.store, x, y, z, runs, &total) + total;
                }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * _CELLS);
}
BENCHMARK(BM_phys_cell_runs)->Unit(benchmark::kMillisecond);

// Read and write back unchanged: the comparison spares the write.
void BM_phys_cell_runs_write_unchanged(benchmark::State &state)
{
    bench_world_t w;
    for (auto _ : state) {
        uint32_t changed = 0;
        for (int32_t y = 0; y < 64; y++)
            for (int32_t z = 0; z < 64; z++)
                for (int32_t x = 0; x < 64; x++) {
                    phys_run_t runs[PHYS_RUNS_MAX];
                    // n is how many entries of runs are filled, and it goes back unchanged with
                    // them. The total is not needed here, so its pointer is null.
                    uint32_t n = phys_cell_runs(w.store, x, y, z, runs, nullptr);
                    changed += phys_cell_write_runs(w.store, &w.params, x, y, z, runs, n);
                }
        benchmark::DoNotOptimize(changed);
    }
    state.SetItemsProcessed(state.iterations() * _CELLS);
}
BENCHMARK(BM_phys_cell_runs_write_unchanged)->Unit(benchmark::kMillisecond);

// Read, move 8/256 between the sand and the water run, write back: every
// cell changes on every pass.
void BM_phys_cell_runs_write_changed(benchmark::State &state)
{
    bench_world_t w;
    int step = 0;
    for (auto _ : state) {
        // Even passes add 8 to the sand and odd ones take it back: 64 and 96 become 72 and 88,
        // then 64 and 96 again. With a fixed sign the water run would be used up after 96 / 8 = 12
        // passes.
        int16_t d = (step++ & 1) ? -8 : 8;
        uint32_t changed = 0;
        for (int32_t y = 0; y < 64; y++)
            for (int32_t z = 0; z < 64; z++)
                for (int32_t x = 0; x < 64; x++) {
                    phys_run_t runs[PHYS_RUNS_MAX];
                    uint32_t n = phys_cell_runs(w.store, x, y, z, runs, nullptr);
                    // Runs are ordered from the bottom up, so 0 is sand and 1 is water. What one
                    // gains the other loses, which keeps their sum at 160 and the air above them
                    // in place.
                    runs[0].thickness = (uint16_t)(runs[0].thickness + d);
                    runs[1].thickness = (uint16_t)(runs[1].thickness - d);
                    changed += phys_cell_write_runs(w.store, &w.params, x, y, z, runs, n);
                }
        benchmark::DoNotOptimize(changed);
    }
    state.SetItemsProcessed(state.iterations() * _CELLS);
}
BENCHMARK(BM_phys_cell_runs_write_changed)->Unit(benchmark::kMillisecond);

void BM_physics_cell_pressure(benchmark::State &state)
{
    bench_world_t w;
    for (auto _ : state) {
        float sum = 0.0f;
        for (int32_t y = 0; y < 64; y++)
            for (int32_t z = 0; z < 64; z++)
                for (int32_t x = 0; x < 64; x++)
                    sum += physics_cell_pressure(w.store, &w.params, x, y, z);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * _CELLS);
}
BENCHMARK(BM_physics_cell_pressure)->Unit(benchmark::kMillisecond);

// A floor of stone at y 9 with water from y 10 to 12 in the half x >= 32.
struct bench_field_t {
    chunk_store_t *store = nullptr;
    bench_field_t()
    {
        bench_content_t &c = _content();
        store = chunk_store_create();
        chunk_store_put(store, chunk_create(0, 0, 0));
        for (int32_t z = 0; z < 64; z++)
            for (int32_t x = 0; x < 64; x++) {
                chunk_store_block_set(store, x, 9, z, block_word_make(c.stone, 0, 0, 0, 256));
                // The x test does not change within the loop, so for x < 32 it ends before the
                // first cell and that half stays dry.
                for (int32_t y = 10; y < 13 && x >= 32; y++)
                    chunk_store_block_set(store, x, y, z, block_word_make(c.water, 0, 0, 1, 256));
            }
    }
    ~bench_field_t() { chunk_store_destroy(store); }
};

// Times single steps of 1/60 s and goes back to the start after frames_max of them. The wish
// vector has length 1, so at full speed 240 steps (4 s) cover 18 cells, 10.8 in x and 14.4 in z.
// From x 5.5 that ends near 16.3, short of the water at 32; from x 40.5 it ends near 51.3, inside
// the chunk.
void _move(benchmark::State &state, double x, double y, float vy, int frames_max)
{
    bench_field_t f;
    player_move_input_t in{};
    in.wish_x = 0.6f;
    in.wish_z = 0.8f;
    in.gravity = 9.81f;
    in.speed = 4.5f;
    in.jump_speed = 4.8f;
    in.unloaded_solid = 1;
    // Kept apart from s so that a restart puts back the whole state, not just position and
    // velocity.
    player_move_state_t start{};
    start.x = x;
    start.y = y;
    start.z = 5.5;
    start.vy = vy;
    player_move_state_t s = start;
    int frames = 0;
    for (auto _ : state) {
        player_move_step(f.store, &in, &s, 1.0f / 60.0f);
        if (++frames == frames_max) { // stay inside the field and in the same motion
            s = start;
            frames = 0;
        }
        benchmark::DoNotOptimize(s.x);
    }
}

void BM_player_move_step_walk(benchmark::State &state)
{
    _move(state, 5.5, 10.001, 0.0f, 240);
}
BENCHMARK(BM_player_move_step_walk)->Unit(benchmark::kMicrosecond);

void BM_player_move_step_swim(benchmark::State &state)
{
    // Starts half a cell above the floor, inside the water that reaches from y 10 to 13.
    _move(state, 40.5, 10.5, 0.0f, 240);
}
BENCHMARK(BM_player_move_step_swim)->Unit(benchmark::kMicrosecond);

void BM_player_move_step_fall(benchmark::State &state)
{
    // 40 steps last 2/3 s. At 60 per second that is a drop of 40, and gravity adds about 2.2, so
    // the restart comes near y 18, above the floor surface at 10. A larger frames_max could mix
    // landing into the figure.
    _move(state, 5.5, 60.0, -60.0f, 40);
}
BENCHMARK(BM_player_move_step_fall)->Unit(benchmark::kMicrosecond);

} // namespace
