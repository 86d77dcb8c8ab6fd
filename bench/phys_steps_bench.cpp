// Per-cell steps of the thermal and gas tiers: the thermal step of hot
// stone and water cells, and the gas step of cells holding foreign gases in
// a medium, each over a 16-cube of awake cells, with a plain block-word read
// of the same cells beside them as the floor.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/support/bench_content.h"
#include "content/blocks.h"
#include "engine/engine.h"
#include "physics/phys_gas_motion.h"
#include "physics/phys_thermal.h"
#include "physics/phys_runs.h"
#include "world/chunk_cells.h"

namespace {

struct bench_content_t {
    engine_t engine{};
    uint16_t stone = 0, water = 0, air = 0, heavy = 0, light = 0;
    bench_content_t()
    {
        std::string dir = bench_engine_start(&engine, "phys-steps");
        bench_file_write(dir + "/base/blocks/stone.json", R"({"properties": {"density": {"solid": 2600}, "heat_capacity": 790,
            "melting_point": 1473, "boiling_point": 2773}})");
        bench_file_write(dir + "/base/blocks/water.json", R"({"properties": {"density": {"solid": 917, "liquid": 1000,
            "gas": 0.6}, "heat_capacity": 4186, "viscosity": 0.001, "latent_heat": 334000,
            "latent_heat_vaporization": 2257000, "melting_point": 273.15, "boiling_point": 373.15}})");
        bench_file_write(dir + "/base/blocks/air.json", R"({"collision": false, "solid": false, "properties": {"density":
            {"gas": 1.204}, "heat_capacity": 1005, "melting_point": 60, "boiling_point": 79}})");
        bench_file_write(dir + "/base/blocks/carbonic.json", R"({"properties": {"density": {"gas": 1.98}, "heat_capacity": 840,
            "boiling_point": 150}})");
        bench_file_write(dir + "/base/blocks/helium.json", R"({"properties": {"density": {"gas": 0.18}, "heat_capacity": 5190,
            "boiling_point": 4}})");
        bench_content_load(dir);
        stone = blocks_id_get("base:stone");
        water = blocks_id_get("base:water");
        air = blocks_id_get("base:air");
        heavy = blocks_id_get("base:carbonic");
        light = blocks_id_get("base:helium");
    }
};

bench_content_t &_content()
{
    static bench_content_t content;
    return content;
}

#define _SIDE 16
#define _CELLS (_SIDE * _SIDE * _SIDE)

// A 16-cube in the middle of a chunk of medium: alternating stone and water
// cells, all awake for heat with deltas of 5 to 80 K.
struct bench_hot_t {
    chunk_store_t *store = nullptr;
    physics_params_t params{};
    bench_hot_t()
    {
        bench_content_t &c = _content();
        store = chunk_store_create();
        chunk_store_put(store, chunk_create(0, 0, 0));
        physics_params_from_dimension(nullptr, &params);
        params.medium = c.air;
        params.convective_coefficient = 10.0f;
        for (int32_t x = 0; x < 64; x++)
            for (int32_t y = 0; y < 40; y++)
                for (int32_t z = 0; z < 64; z++) chunk_store_block_set(store, x, y, z, phys_empty_state(&params));
        for (int32_t x = 0; x < _SIDE; x++)
            for (int32_t y = 0; y < _SIDE; y++)
                for (int32_t z = 0; z < _SIDE; z++) {
                    bool rock = ((x + y + z) & 1) == 0;
                    chunk_store_block_set(store, 20 + x, 10 + y, 20 + z,
                                          block_word_make(rock ? c.stone : c.water, 0, 0, rock ? 0 : 1, 0));
                    chunk_store_dynamics_wake(store, 20 + x, 10 + y, 20 + z, 5.0f + (float)((x * 7 + z * 3) % 76), 0.0f,
                                              CHUNK_TIER_HEAT);
                }
    }
    ~bench_hot_t() { chunk_store_destroy(store); }
};

// The same cube of medium with a mixture of a heavy and a light gas, one to
// three atmospheres per cell.
struct bench_gassy_t {
    chunk_store_t *store = nullptr;
    physics_params_t params{};
    bench_gassy_t()
    {
        bench_content_t &c = _content();
        store = chunk_store_create();
        chunk_store_put(store, chunk_create(0, 0, 0));
        physics_params_from_dimension(nullptr, &params);
        params.medium = c.air;
        for (int32_t x = 0; x < 64; x++)
            for (int32_t y = 0; y < 40; y++)
                for (int32_t z = 0; z < 64; z++) chunk_store_block_set(store, x, y, z, phys_empty_state(&params));
        reset();
    }
    void reset()
    {
        bench_content_t &c = _content();
        for (int32_t x = 0; x < _SIDE; x++)
            for (int32_t y = 0; y < _SIDE; y++)
                for (int32_t z = 0; z < _SIDE; z++) {
                    uint16_t n = (uint16_t)(16 * (1 + (x + 2 * y + 3 * z) % 3));
                    cell_gas_species_t gas[] = {{c.heavy, n}, {c.light, 16}};
                    chunk_store_gas_set(store, 20 + x, 10 + y, 20 + z, gas, 2);
                }
    }
    ~bench_gassy_t() { chunk_store_destroy(store); }
};

// Seconds per cell (shown with an SI prefix: n for nanoseconds, u for microseconds).
void _per_cell(benchmark::State &state)
{
    state.counters["per_cell"] =
        benchmark::Counter(_CELLS, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_cube_block_read(benchmark::State &state)
{
    bench_hot_t w;
    for (auto _ : state) {
        uint64_t sum = 0;
        for (int32_t x = 0; x < _SIDE; x++)
            for (int32_t y = 0; y < _SIDE; y++)
                for (int32_t z = 0; z < _SIDE; z++) sum += chunk_store_block_get(w.store, 20 + x, 10 + y, 20 + z);
        benchmark::DoNotOptimize(sum);
    }
    _per_cell(state);
}
BENCHMARK(BM_cube_block_read)->Unit(benchmark::kMicrosecond);

void BM_phys_thermal_cell(benchmark::State &state)
{
    bench_hot_t w;
    for (auto _ : state) {
        for (int32_t x = 0; x < _SIDE; x++)
            for (int32_t y = 0; y < _SIDE; y++)
                for (int32_t z = 0; z < _SIDE; z++)
                    phys_thermal_cell(w.store, &w.params, 0.2f, 20 + x, 10 + y, 20 + z, nullptr, nullptr);
    }
    _per_cell(state);
}
BENCHMARK(BM_phys_thermal_cell)->Unit(benchmark::kMillisecond);

// Gas settles as it steps, so the cube is put back every 8 passes (outside
// the timing).
void BM_phys_gas_cell_step(benchmark::State &state)
{
    bench_gassy_t w;
    uint32_t pass = 0;
    for (auto _ : state) {
        if (++pass % 8 == 0) {
            state.PauseTiming();
            w.reset();
            state.ResumeTiming();
        }
        for (int32_t x = 0; x < _SIDE; x++)
            for (int32_t y = 0; y < _SIDE; y++)
                for (int32_t z = 0; z < _SIDE; z++)
                    phys_gas_cell_step(w.store, &w.params, 20 + x, 10 + y, 20 + z, 0.2f, nullptr, nullptr);
    }
    _per_cell(state);
}
BENCHMARK(BM_phys_gas_cell_step)->Unit(benchmark::kMillisecond);

} // namespace
