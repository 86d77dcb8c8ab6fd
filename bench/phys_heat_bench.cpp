// Heat and blast costs: the thermal summary of a cell and a whole conduction
// step (summary, six neighbours, sky walk) per awake cell of a mixed chunk,
// one field tick per active brick, and a blast walk over 4096 cells of
// over-pressured gas. Beside them the floors they stand on: a plain block
// word read per cell and a plain gas view read of the walk's 4096 cells.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/support/bench_content.h"
#include "content/blocks.h"
#include "engine/engine.h"
#include "physics/phys_field_tick.h"
#include "physics/phys_gas.h"
#include "physics/phys_heat.h"
#include "physics/phys_walls.h"
#include "world/chunk_cells.h"
#include "world/chunk_layers.h"

namespace {

// Starts an engine on its own content directory, writes five block definitions, loads them and
// keeps their ids. The order is fixed, since the load reads the files and the ids come from the
// loaded content. Stone, sand, water and air make up the mixed chunk; neon has only gas and liquid
// densities and serves the blast scene.
struct bench_content_t {
    engine_t engine{};
    uint16_t stone = 0, sand = 0, water = 0, air = 0, neon = 0;
    bench_content_t()
    {
        std::string dir = bench_engine_start(&engine, "phys-heat");
        bench_file_write(dir + "/base/blocks/stone.json", R"({"properties": {"density": {"solid": 2600}, "heat_capacity": 790,
            "thermal_conductivity": 2.5, "emissivity": 0.9, "melting_point": 1473, "boiling_point": 2773}})");
        bench_file_write(dir + "/base/blocks/sand.json", R"({"properties": {"density": {"solid": 1600}, "heat_capacity": 830,
            "thermal_conductivity": 0.3, "porosity": 0.4, "melting_point": 1973}})");
        bench_file_write(dir + "/base/blocks/water.json", R"({"properties": {"density": {"solid": 917, "liquid": 1000,
            "gas": 0.6}, "heat_capacity": 4186, "thermal_conductivity": 0.6, "latent_heat": 334000,
            "latent_heat_vaporization": 2257000, "melting_point": 273.15, "boiling_point": 373.15}})");
        bench_file_write(dir + "/base/blocks/air.json", R"({"collision": false, "solid": false, "properties": {"density":
            {"gas": 1.204}, "heat_capacity": 1005, "thermal_conductivity": 0.026, "melting_point": 60,
            "boiling_point": 79}})");
        bench_file_write(dir + "/base/blocks/neon.json", R"({"properties": {"density": {"gas": 0.9, "liquid": 1200},
            "heat_capacity": 1030}})");
        bench_content_load(dir);
        stone = blocks_id_get("base:stone");
        sand = blocks_id_get("base:sand");
        water = blocks_id_get("base:water");
        air = blocks_id_get("base:air");
        neon = blocks_id_get("base:neon");
    }
};

// Built when a fixture or the field benchmark first asks for it, then shared. Each asks before its
// timed loop, so engine start and loading are not measured.
bench_content_t &_content()
{
    static bench_content_t content;
    return content;
}

#define _CELLS (64 * 64 * 64)

// One chunk of mixed matter: stone, water, sand under water under air, and
// air, in a repeating pattern; every cell awake for heat with some delta.
struct bench_mixed_t {
    chunk_store_t *store = nullptr;
    physics_params_t params{};
    bench_mixed_t()
    {
        bench_content_t &c = _content();
        store = chunk_store_create();
        chunk_store_put(store, chunk_create(0, 0, 0));
        physics_params_from_dimension(nullptr, &params);
        params.medium = c.air;
        // The overrides follow the call that fills params, which could otherwise replace them.
        params.convective_coefficient = 10.0f;
        for (int32_t y = 0; y < 64; y++)
            for (int32_t z = 0; z < 64; z++)
                for (int32_t x = 0; x < 64; x++) {
                    // One step in x, y or z changes the sum by 1, 3 or 7, none a multiple of 4, so
                    // no cell holds the same kind of matter as a face neighbour in the chunk. Each
                    // kind takes a quarter of the cells, 65,536. Cell (1, 2, 3) gives 1 + 6 + 21 =
                    // 28, and 28 & 3 = 0 is stone.
                    switch ((x + 3 * y + 7 * z) & 3) {
                    case 0: chunk_store_block_set(store, x, y, z, block_word_make(c.stone, 0, 0, 0, 256)); break;
                    case 1: chunk_store_block_set(store, x, y, z, block_word_make(c.water, 0, 0, 1, 256)); break;
                    case 2: {
                        chunk_store_block_set(store, x, y, z, block_word_make(c.sand, 0, 0, 0, 64));
                        // Sand reaches 64 and water 160, so the water is 96 thick. Only these two
                        // runs are stored; the top 96 of the 256 are left without one.
                        chunk_stratum_t s[] = {{c.water, 160, 1}};
                        chunk_store_strata_set(store, x, y, z, s, 1);
                        break;
                    }
                    default: chunk_store_block_set(store, x, y, z, block_word_make(c.air, 0, 0, 2, 256)); break;
                    }
                    // The remainder is 0 to 39, so deltas lie between -20 and 19: cell (1, 1, 1)
                    // gives 21 - 20 = 1. Face neighbours get different deltas, which gives
                    // conduction something to move.
                    chunk_store_dynamics_wake(store, x, y, z, (float)((x * 7 + y * 13 + z) % 40) - 20.0f, 0.0f,
                                              CHUNK_TIER_HEAT);
                }
    }
    ~bench_mixed_t() { chunk_store_destroy(store); }
};

void BM_chunk_store_block_get(benchmark::State &state)
{
    // Uses the same mixed chunk as the two heat benchmarks below, so its rate can be set against
    // theirs.
    bench_mixed_t w;
    for (auto _ : state) {
        uint64_t sum = 0;
        for (int32_t y = 0; y < 64; y++)
            for (int32_t z = 0; z < 64; z++)
                for (int32_t x = 0; x < 64; x++)
                    sum += chunk_store_block_get(w.store, x, y, z);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * _CELLS);
}
BENCHMARK(BM_chunk_store_block_get)->Unit(benchmark::kMillisecond);

void BM_phys_cell_heat(benchmark::State &state)
{
    bench_mixed_t w;
    for (auto _ : state) {
        float sum = 0.0f;
        for (int32_t y = 0; y < 64; y++)
            for (int32_t z = 0; z < 64; z++)
                for (int32_t x = 0; x < 64; x++) {
                    phys_cell_heat_t h;
                    phys_cell_heat(w.store, &w.params, x, y, z, &h);
                    sum += h.capacity;
                }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * _CELLS);
}
BENCHMARK(BM_phys_cell_heat)->Unit(benchmark::kMillisecond);

// Summary plus conduction and sky step of every cell, storing the result.
void BM_phys_cell_heat_and_thermal(benchmark::State &state)
{
    bench_mixed_t w;
    for (auto _ : state) {
        // Each cell's new delta is stored before the next cell is computed, so a pass works in
        // place and cells visited later meet neighbours already stepped. The deltas are not reset
        // between passes, so the starting pattern holds only for the first one.
        for (int32_t y = 0; y < 64; y++)
            for (int32_t z = 0; z < 64; z++)
                for (int32_t x = 0; x < 64; x++) {
                    phys_cell_heat_t h;
                    // The summary has to come first, because phys_thermal works from h.
                    phys_cell_heat(w.store, &w.params, x, y, z, &h);
                    float d = 0.0f;
                    phys_cell_thermal_active(w.store, x, y, z, &d);
                    float ta = 0.0f;
                    physics_ambient(&w.params, x, y, z, &ta, nullptr);
                    float nd = phys_thermal(w.store, &w.params, 0.05f, nullptr, &h, x, y, z, d, ta);
                    chunk_store_dynamics_set(w.store, x, y, z, nd, 0.0f);
                }
    }
    state.SetItemsProcessed(state.iterations() * _CELLS);
}
BENCHMARK(BM_phys_cell_heat_and_thermal)->Unit(benchmark::kMillisecond);

// Eight chunks of air over stone with every brick active and warm.
void BM_physics_field_tick(benchmark::State &state)
{
    bench_content_t &c = _content();
    // Created and destroyed by hand instead of by a fixture, so an early return added below would
    // have to destroy the store as well.
    chunk_store_t *store = chunk_store_create();
    physics_params_t params{};
    physics_params_from_dimension(nullptr, &params);
    params.medium = c.air;
    params.convective_coefficient = 10.0f;
    params.sky_radiation = 0.0f; // keep every brick warm for the whole run
    params.sky_convective_coefficient = 0.0f;
    for (int32_t cy = 0; cy < 2; cy++)
        for (int32_t cz = 0; cz < 2; cz++)
            for (int32_t cx = 0; cx < 2; cx++) {
                chunk_t *chunk = chunk_create(cx, cy, cz);
                chunk_void_fill(chunk, block_word_make(c.air, 0, 0, 2, 256));
                chunk_store_put(store, chunk);
            }
    // Stone covers y 0 to 39 over the whole 128 x 128 area. With bricks 16 cells high that is two
    // and a half layers, so the bricks from y 32 to 47 hold both stone and air.
    for (int32_t z = 0; z < 128; z++)
        for (int32_t x = 0; x < 128; x++)
            for (int32_t y = 0; y < 40; y++)
                chunk_store_block_set(store, x, y, z, block_word_make(c.stone, 0, 0, 0, 256));
    uint32_t bricks = 0;
    // Visits the middle of each 16-cell brick (8, 24, up to 120), 8 per axis and 512 over the
    // eight chunks. bricks adds up what the deposits return and later scales the item count, so
    // the rate is per brick counted here.
    for (int32_t y = 8; y < 128; y += 16)
        for (int32_t z = 8; z < 128; z += 16)
            for (int32_t x = 8; x < 128; x += 16)
                bricks += phys_field_deposit_brick(store, &params, x, y, z, 5e8f);
    // Ticks follow one another on the same store without a reset, so the heat deposited above has
    // to last for the whole run.
    for (auto _ : state)
        physics_field_tick(store, &params, 1.0f, nullptr, nullptr);
    state.counters["bricks"] = bricks;
    state.SetItemsProcessed(state.iterations() * bricks);
    chunk_store_destroy(store);
}
BENCHMARK(BM_physics_field_tick)->Unit(benchmark::kMicrosecond);

// A cube of 33^3 over-pressured cells; the walk from its centre takes 4096.
struct bench_blast_t {
    chunk_store_t *store = nullptr;
    physics_params_t params{};
    bench_blast_t()
    {
        bench_content_t &c = _content();
        store = chunk_store_create();
        chunk_store_put(store, chunk_create(0, 0, 0));
        physics_params_from_dimension(nullptr, &params);
        cell_gas_species_t g{c.neon, 80};
        // 33 is odd, so (16, 16, 16) is the exact centre with 16 cells on each side. The cube
        // holds 35,937 cells, far more than the 4096 the walk may take, so the limit ends the walk
        // and not a lack of gas.
        for (int32_t y = 0; y < 33; y++)
            for (int32_t z = 0; z < 33; z++)
                for (int32_t x = 0; x < 33; x++)
                    chunk_store_gas_set(store, x, y, z, &g, 1);
    }
    ~bench_blast_t() { chunk_store_destroy(store); }
};

// The 4096 passed as the limit and the 4096 in the item count must change together, as the rate
// assumes that the walk reaches its limit.
void BM_physics_blast_energy_4096(benchmark::State &state)
{
    bench_blast_t b;
    for (auto _ : state)
        benchmark::DoNotOptimize(physics_blast_energy(b.store, &b.params, 16, 16, 16, PHYS_PRESSURE_STANDARD, 4096));
    state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_physics_blast_energy_4096)->Unit(benchmark::kMicrosecond);

// Reference: the gas views of the same 4096 cells read in a plain loop.
void BM_phys_gas_cell_read_4096(benchmark::State &state)
{
    // Reads the corner cube from 0 to 15 on each axis, 16 x 16 x 16 = 4096 cells. It lies within
    // the filled cube of 33, so its cells were given the same neon record as those the walk meets.
    bench_blast_t b;
    for (auto _ : state) {
        uint32_t sum = 0;
        for (int32_t y = 0; y < 16; y++)
            for (int32_t z = 0; z < 16; z++)
                for (int32_t x = 0; x < 16; x++) {
                    phys_gas_cell_t v;
                    phys_gas_cell_read(b.store, &b.params, x, y, z, &v);
                    sum += v.total;
                }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_phys_gas_cell_read_4096)->Unit(benchmark::kMicrosecond);

} // namespace
