// The driver's physics passes over a busy scene: a pool of sloshing warm
// water, rooms of steam and flue gas in air, and burning wood, all awake in
// one chunk. Reports the time per awake cell stepped by the kinetic pass
// (matter and gas tiers) and by the thermal pass, and the time of one pass
// that spends its whole 16,384-cell budget. The plain block-word read of the
// store is measured beside them as the floor every cell step stands on.
// Goal: at most 300 ns per awake cell, so a full pass takes at most 5 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "bench/support/bench_content.h"
#include "content/blocks.h"
#include "engine/engine.h"
#include "physics/phys_fire.h"
#include "physics/phys_passes.h"
#include "physics/phys_runs.h"
#include "world/chunk_cells.h"
#include "world/chunk_layers.h"

namespace {

struct bench_content_t {
    engine_t engine{};
    uint16_t stone = 0, water = 0, air = 0, wood = 0, flue = 0;
    bench_content_t()
    {
        std::string dir = bench_engine_start(&engine, "phys-passes");
        bench_file_write(dir + "/base/blocks/stone.json", R"({"properties": {"density": {"solid": 2600, "liquid": 2500},
            "heat_capacity": 790, "thermal_conductivity": 2.5, "support_reach": 6, "melting_point": 1473,
            "boiling_point": 2773}})");
        bench_file_write(dir + "/base/blocks/water.json", R"({"properties": {"density": {"solid": 917, "liquid": 1000,
            "gas": 0.6}, "heat_capacity": 4186, "thermal_conductivity": 0.6, "viscosity": 0.001,
            "latent_heat": 334000, "latent_heat_vaporization": 2257000, "melting_point": 273.15,
            "boiling_point": 373.15}})");
        bench_file_write(dir + "/base/blocks/air.json", R"({"collision": false, "solid": false,
            "properties": {"density": {"gas": 1.204, "liquid": 870}, "heat_capacity": 1005,
            "thermal_conductivity": 0.026, "melting_point": 60, "boiling_point": 79},
            "fire": {"oxidiser": {"oxygen": 0.21, "spent": "base:flue_gas"}}})");
        bench_file_write(dir + "/base/blocks/flue_gas.json", R"({"collision": false, "solid": false,
            "properties": {"density": {"gas": 1.3}, "heat_capacity": 1000, "boiling_point": 60}})");
        bench_file_write(dir + "/base/blocks/wood.json", R"({"properties": {"density": {"solid": 700}, "heat_capacity": 1700,
            "thermal_conductivity": 0.15, "support_reach": 4},
            "fire": {"ignite_temperature_k": 573, "burn_temperature_k": 1100, "burn_time_ticks": 1200,
            "burn_layers": 4, "heat_value_mj_kg": 16}})");
        bench_file_write(dir + "/base/tags/blocks/feeds_fire.json", R"({"values": ["base:air"]})");
        bench_file_write(dir + "/base/tags/blocks/can_burn.json", R"({"values": ["base:wood"]})");
        bench_file_write(dir + "/base/tags/blocks/evaporates.json", R"({"values": ["base:water"]})");
        bench_file_write(dir + "/base/statuses/burning.json", R"({"carry": "matter", "merge": "max"})");
        bench_file_write(dir + "/base/statuses/flame.json", R"({"carry": "none", "merge": "max"})");
        bench_file_write(dir + "/base/statuses/smoke.json", R"({"carry": "none", "merge": "max"})");
        bench_file_write(dir + "/base/statuses/frozen.json", R"({"carry": "none", "merge": "key"})");
        bench_content_load(dir);
        stone = blocks_id_get("base:stone");
        water = blocks_id_get("base:water");
        air = blocks_id_get("base:air");
        wood = blocks_id_get("base:wood");
        flue = blocks_id_get("base:flue_gas");
    }
};

bench_content_t &_content()
{
    static bench_content_t content;
    return content;
}

// A busy chunk: every column of the 64 x 64 floor holds a stone floor, water
// in a pool of uneven depth (x < pool_x), a room of gas in air, or wood on
// fire. depth sets how many water layers the pool has.
struct scene_t {
    chunk_store_t *store = nullptr;
    physics_params_t params{};
    uint32_t kinetic_cells = 0, thermal_cells = 0;

    explicit scene_t(int32_t depth, bool water_only = false)
    {
        bench_content_t &c = _content();
        store = chunk_store_create();
        chunk_store_put(store, chunk_create(0, 0, 0));
        physics_params_from_dimension(nullptr, &params);
        params.medium = c.air;
        uint64_t air = phys_empty_state(&params);
        uint64_t stone = block_word_make(c.stone, 0, 0, PHYS_PHASE_SOLID, 256);
        for (int32_t y = 0; y < 24; y++)
            for (int32_t z = 0; z < 64; z++)
                for (int32_t x = 0; x < 64; x++)
                    chunk_store_block_set(store, x, y, z, y == 0 ? stone : air);
        // Cells in ascending index order (y, z, x), so every wake appends.
        for (int32_t y = 1; y <= 12; y++) {
            for (int32_t z = 0; z < 64; z++) {
                for (int32_t x = 0; x < 64; x++) {
                    if (x < 40 || water_only) {
                        // Water, deeper towards -x and ragged so it keeps moving.
                        int32_t d = depth + (x * 7 + z * 3) % 3 - (x / 16);
                        if (y > d)
                            continue;
                        uint16_t top = y == d ? (uint16_t)(64 + ((x + z) % 4) * 48) : 256;
                        chunk_store_block_set(store, x, y, z, block_word_make(c.water, 0, 0, PHYS_PHASE_LIQUID, top));
                        chunk_store_dynamics_wake(store, x, y, z, 3.0f, 0.0f, CHUNK_TIER_MOTION | CHUNK_TIER_HEAT);
                    } else if (x < 56) {
                        // Steam and flue gas in the air, warm.
                        if (y > 6)
                            continue;
                        cell_gas_species_t g[2] = {{c.water, (uint16_t)(16 + 16 * ((x + y) % 3))},
                                                   {c.flue, (uint16_t)(16 * (1 + (z % 2)))}};
                        chunk_store_gas_set(store, x, y, z, g, 2);
                        chunk_store_dynamics_wake(store, x, y, z, 20.0f, 0.0f, CHUNK_TIER_GAS | CHUNK_TIER_HEAT);
                    } else if (y == 1) {
                        // Wood on the floor, burning, with warm air above it.
                        chunk_store_block_set(store, x, 1, z, block_word_make(c.wood, 0, 0, PHYS_PHASE_SOLID, 256));
                        physics_cell_ignite(store, &params, x, 1, z, 0, nullptr, nullptr);
                    } else if (y <= 3) {
                        chunk_store_dynamics_wake(store, x, y, z, 40.0f, 0.0f, CHUNK_TIER_HEAT | CHUNK_TIER_GAS);
                    }
                }
            }
        }
        const chunk_t *chunk = chunk_store_get(store, 0, 0, 0);
        kinetic_cells = chunk_dynamics_tier_count(chunk, PHYS_TIER_MASK_KINETIC);
        thermal_cells = chunk_dynamics_tier_count(chunk, PHYS_TIER_MASK_THERMAL);
    }
    ~scene_t() { chunk_store_destroy(store); }
};

const phys_chunk_pos_t k_halo[1] = {{0, 0, 0}};

// FNV-1a over every cell of the scene's chunk that the passes can touch:
// block word, strata, gas record and awake entry. Equal digests across
// builds mean a faster pass left the results alone.
uint32_t _digest(const scene_t *scene)
{
    uint32_t h = 2166136261u;
    auto mix = [&h](const void *p, size_t n) {
        const unsigned char *b = (const unsigned char *)p;
        for (size_t i = 0; i < n; i++)
            h = (h ^ b[i]) * 16777619u;
    };
    const chunk_t *chunk = chunk_store_get(scene->store, 0, 0, 0);
    for (uint32_t cell = 0; cell < 24 * 4096; cell++) {
        uint64_t word = chunk_block_get(chunk, chunk_cell_x(cell), chunk_cell_y(cell), chunk_cell_z(cell));
        mix(&word, sizeof word);
        chunk_strata_t strata;
        if (chunk_strata_get(chunk, cell, &strata))
            for (uint32_t i = 0; i < strata.count; i++) {
                mix(&strata.runs[i].block, sizeof strata.runs[i].block);
                mix(&strata.runs[i].top, sizeof strata.runs[i].top);
                mix(&strata.runs[i].phase, sizeof strata.runs[i].phase);
            }
        cell_gas_t gas;
        if (chunk_gas_get(chunk, cell, &gas)) {
            mix(&gas.count, sizeof gas.count);
            mix(gas.species, sizeof(gas.species[0]) * gas.count);
        }
        chunk_dynamics_t d;
        if (chunk_dynamics_get(chunk, cell, &d)) {
            float f[4] = {d.delta, d.kept, d.latent, (float)d.fall};
            mix(f, sizeof f);
            uint8_t b[5] = {d.tiers, d.glow_sent, d.fall_a, d.fall_b, d.heat_in};
            mix(b, sizeof b);
        }
    }
    return h;
}

uint32_t _due(const scene_t *scene, uint8_t mask)
{
    return std::min(chunk_dynamics_tier_count(chunk_store_get(scene->store, 0, 0, 0), mask), PHYS_PASS_BUDGET);
}

// Args: pool depth (1: a busy scene under the budget; 6: more awake cells
// than one pass may step), warm-up (0: the first pass over a freshly built
// scene, which wakes every neighbour; 1: passes of a scene already stepped by
// 8 ticks of both kinds, as a running world has them), and 1 for a floor of
// water only (no gas, no fire), which isolates the liquid step.
template <bool Thermal> void BM_Pass(benchmark::State &state)
{
    const uint8_t mask = Thermal ? PHYS_TIER_MASK_THERMAL : PHYS_TIER_MASK_KINETIC;
    int64_t cells = 0;
    scene_t *scene = nullptr;
    phys_tick_state_t kinetic{}, thermal{};
    for (auto _ : state) {
        state.PauseTiming();
        if (!scene || state.range(1) == 0) {
            delete scene;
            scene = new scene_t((int32_t)state.range(0), state.range(2) != 0);
            kinetic = {};
            thermal = {};
            for (int i = 0; state.range(1) && i < 8; i++) {
                physics_kinetic_tick(scene->store, &scene->params, 0.1f, k_halo, 1, nullptr, 0, &kinetic, nullptr,
                                     nullptr);
                physics_thermal_tick(scene->store, &scene->params, 0.2f, k_halo, 1, nullptr, 0, &thermal, nullptr,
                                     nullptr);
            }
        }
        cells += _due(scene, mask);
        state.ResumeTiming();
        if (Thermal)
            physics_thermal_tick(scene->store, &scene->params, 0.2f, k_halo, 1, nullptr, 0, &thermal, nullptr,
                                 nullptr);
        else
            physics_kinetic_tick(scene->store, &scene->params, 0.1f, k_halo, 1, nullptr, 0, &kinetic, nullptr,
                                 nullptr);
    }
    // The digest of the last scene after its passes, comparable between builds.
    state.counters["digest"] = scene ? (double)_digest(scene) : 0.0;
    delete scene;
    state.counters["cells"] = (double)cells / (double)state.iterations();
    state.counters["per_cell"] =
        benchmark::Counter((double)cells, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void BM_KineticPass(benchmark::State &state) { BM_Pass<false>(state); }
void BM_ThermalPass(benchmark::State &state) { BM_Pass<true>(state); }
BENCHMARK(BM_KineticPass)->Args({1, 0, 0})->Args({1, 1, 0})->Args({6, 1, 0})->Args({6, 1, 1})->Unit(benchmark::kMillisecond)->Iterations(16);
BENCHMARK(BM_ThermalPass)->Args({1, 0, 0})->Args({1, 1, 0})->Args({6, 1, 0})->Args({6, 1, 1})->Unit(benchmark::kMillisecond)->Iterations(16);

// The floor: reading the block word of each cell of the busy scene's pool.
void BM_BlockWordRead(benchmark::State &state)
{
    scene_t scene(1);
    int64_t cells = 0;
    for (auto _ : state) {
        uint64_t sum = 0;
        for (int32_t z = 0; z < 64; z++)
            for (int32_t x = 0; x < 64; x++)
                for (int32_t y = 1; y <= 4; y++)
                    sum += chunk_store_block_get(scene.store, x, y, z);
        benchmark::DoNotOptimize(sum);
        cells += 64 * 64 * 4;
    }
    state.counters["per_cell"] = benchmark::Counter((double)cells, benchmark::Counter::kIsRate |
                                                                       benchmark::Counter::kInvert);
}
BENCHMARK(BM_BlockWordRead);

} // namespace
