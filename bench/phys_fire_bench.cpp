// Per-cell costs of fire: the burn step of a burning cell mid-bite (heat,
// radiation and smoke release), the step that ends a bite and eats a layer,
// the burn step of a gas fire, and the ignition check with its air test. The
// cell's thermal summary, which the thermal step builds for every awake
// cell, and the plain temperature read are measured beside them.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/support/bench_content.h"
#include "content/blocks.h"
#include "engine/engine.h"
#include "physics/phys_air.h"
#include "physics/phys_fire.h"
#include "physics/phys_gas.h"
#include "physics/phys_heat.h"
#include "physics/phys_runs.h"
#include "physics/phys_temp.h"
#include "world/chunk_cells.h"

namespace {

// Starts an engine on its own content directory, writes the asset table there, loads it and keeps
// the ids of the four blocks the fixtures place. Writing must come before the load, and the
// simulation flags are rebuilt once the blocks are loaded, before a cell is lit.
struct bench_content_t {
    engine_t engine{};
    uint16_t stone = 0, wood = 0, air = 0, methane = 0;
    bench_content_t()
    {
        std::string dir = bench_engine_start(&engine, "phys-fire");
        // Each row pairs a path below the content directory with its JSON text, so a new asset
        // needs just one more row.
        const struct {
            const char *rel, *text;
        } assets[] = {
            {"base/blocks/stone.json", R"({"properties": {"density": {"solid": 2600}, "heat_capacity": 790,
                "thermal_conductivity": 2.5, "melting_point": 1473, "boiling_point": 2773}})"},
            {"base/blocks/air.json", R"({"collision": false, "solid": false, "properties": {"density":
                {"gas": 1.204, "liquid": 870}, "heat_capacity": 1005, "melting_point": 60, "boiling_point": 79},
                "fire": {"oxidiser": {"oxygen": 0.21, "spent": "base:flue_gas"}}})"},
            {"base/blocks/flue_gas.json", R"({"collision": false, "solid": false,
                "properties": {"density": {"gas": 1.3, "liquid": 900}, "heat_capacity": 1000, "boiling_point": 60}})"},
            {"base/blocks/soot.json", R"({"collision": false, "solid": false,
                "properties": {"density": {"gas": 1.5, "liquid": 1200}, "heat_capacity": 1000, "boiling_point": 150}})"},
            {"base/blocks/ash.json", R"({"properties": {"density": {"solid": 500}, "heat_capacity": 800}})"},
            {"base/blocks/wood.json", R"({"properties": {"density": {"solid": 700}, "heat_capacity": 1700,
                "thermal_conductivity": 0.15}, "fire": {"ignite_temperature_k": 573, "burn_temperature_k": 1100,
                "burn_time_ticks": 1200, "heat_value_mj_kg": 16}})"},
            {"base/blocks/methane.json", R"({"collision": false, "solid": false, "properties": {"density":
                {"gas": 0.66, "liquid": 420}, "heat_capacity": 2200, "melting_point": 90, "boiling_point": 111},
                "fire": {"ignite_temperature_k": 850, "burn_temperature_k": 2000, "burn_time_ticks": 20,
                "heat_value_mj_kg": 50}})"},
            {"base/tags/blocks/can_burn.json", R"({"values": ["base:wood", "base:methane"]})"},
            {"base/tags/blocks/feeds_fire.json", R"({"values": ["base:air"]})"},
            {"base/actions/burning/wood.json", R"({"action_type": "x", "target": {"block": "base:wood"},
                "results": [{"block": "base:ash"}, {"block": "base:soot"}]})"},
            {"base/statuses/burning.json", R"({"carry": "matter", "merge": "max"})"},
            {"base/statuses/flame.json", R"({"carry": "none", "merge": "max"})"},
            {"base/statuses/smoke.json", R"({"carry": "none", "merge": "max"})"},
            {"base/statuses/fuel_left.json", R"({"carry": "matter", "merge": "min"})"},
            {"base/statuses/wet.json", R"({"carry": "matter", "merge": "mean"})"},
            {"base/statuses/frozen.json", R"({"carry": "none", "merge": "key"})"},
        };
        for (const auto &a : assets)
            bench_file_write(dir + "/" + a.rel, a.text);
        bench_content_load(dir);
        blocks_sim_flags_rebuild();
        stone = blocks_id_get("base:stone");
        wood = blocks_id_get("base:wood");
        air = blocks_id_get("base:air");
        methane = blocks_id_get("base:methane");
    }
};

// Created on first use and then shared, so the six benchmarks reuse one loaded engine. The fixture
// constructor reaches it first, before timing starts.
bench_content_t &_content()
{
    static bench_content_t content;
    return content;
}

#define _FIRES 64

// A chunk of air over a stone floor with 64 fires four cells apart on it.
struct bench_world_t {
    chunk_store_t *store = nullptr;
    physics_params_t params{};
    int32_t xs[_FIRES], zs[_FIRES];
    bench_world_t(bool gas)
    {
        bench_content_t &c = _content();
        store = chunk_store_create();
        chunk_store_put(store, chunk_create(0, 0, 0));
        physics_params_from_dimension(nullptr, &params);
        params.medium = c.air;
        // Taken after the medium is set, because the empty state is worked out from params.
        uint64_t empty = phys_empty_state(&params);
        // Stone fills y 0 and 1 and air fills y 2 to 7, so a fire at y 2 stands on the floor with
        // open cells above it.
        for (int32_t y = 0; y < 8; y++)
            for (int32_t z = 0; z < 64; z++)
                for (int32_t x = 0; x < 64; x++)
                    chunk_store_block_set(store, x, y, z, y < 2 ? block_word_make(c.stone, 0, 0, 0, 0) : empty);
        for (int i = 0; i < _FIRES; i++) {
            // The column comes from i % 8 and the row from i / 8, in steps of eight cells from 2
            // to 58. Fire 13 stands at x 2 + 5 * 8 = 42 and z 2 + 1 * 8 = 10. Both coordinates
            // must be set before refill, which looks them up, and the fuel must be in place before
            // ignition.
            xs[i] = 2 + (i % 8) * 8;
            zs[i] = 2 + (i / 8) * 8;
            refill(i, gas);
            physics_cell_ignite(store, &params, xs[i], 2, zs[i], 0, nullptr, nullptr);
        }
    }
    // Puts fresh fuel into the cell of fire i without lighting it, which is left to the caller.
    // For gas it sets the cell's gas record to 4000 of methane; otherwise it overwrites the block
    // word with wood.
    void refill(int i, bool gas)
    {
        bench_content_t &c = _content();
        if (gas) {
            cell_gas_species_t m[] = {{c.methane, 4000}};
            chunk_store_gas_set(store, xs[i], 2, zs[i], m, 1);
        } else {
            chunk_store_block_set(store, xs[i], 2, zs[i], block_word_make(c.wood, 0, 0, 0, 0));
        }
    }
    ~bench_world_t() { chunk_store_destroy(store); }
    // One burn step of fire i as the thermal step runs it.
    void step(int i, float dt, bool gas)
    {
        int32_t x = xs[i], z = zs[i];
        // A cell that no longer burns is refuelled and lit again, so long runs keep measuring live
        // fires. That work falls inside the timed loop and is part of the average.
        if (!phys_cell_burn_def(store, x, 2, z)) {
            refill(i, gas);
            physics_cell_ignite(store, &params, x, 2, z, 0, nullptr, nullptr);
        }
        // The burn step is handed this record, so the current readings are filled in first, with
        // start and current temperature equal. These reads are timed too: the benchmarks report
        // the burn step plus the gathering of its inputs.
        phys_fire_cell_t cell{};
        cell.temperature = cell.start_temperature = physics_cell_temperature(store, &params, x, 2, z);
        cell.capacity = physics_cell_heat_capacity(store, &params, x, 2, z);
        cell.pressure = physics_cell_pressure(store, &params, x, 2, z);
        // Looked up again instead of reusing the test above, because a cell relit in between had
        // no definition at that point.
        cell.burning = phys_cell_burn_def(store, x, 2, z);
        phys_fire_burn_step(store, &params, x, 2, z, dt, &cell, nullptr, nullptr);
        benchmark::DoNotOptimize(cell.temperature);
    }
};

// Mid-bite: 1/20 s steps into a 60 s bite (every 1200th step ends a bite).
void BM_fire_burn_step(benchmark::State &state)
{
    // The flag given here and to step must agree, as step uses it to choose the fuel when it
    // relights a cell.
    bench_world_t w(false);
    for (auto _ : state)
        for (int i = 0; i < _FIRES; i++)
            w.step(i, 0.05f, false);
    state.SetItemsProcessed(state.iterations() * _FIRES);
}
BENCHMARK(BM_fire_burn_step)->Unit(benchmark::kMicrosecond);

// Every step ends a bite: a layer is eaten, its smoke leaves and a new bite starts.
void BM_fire_burn_step_bite_end(benchmark::State &state)
{
    // A step of 61 s is longer than the wood's burn time of 1200 ticks, which at 20 ticks per
    // second is 60 s, so one step covers a whole bite.
    bench_world_t w(false);
    for (auto _ : state)
        for (int i = 0; i < _FIRES; i++)
            w.step(i, 61.0f, false);
    state.SetItemsProcessed(state.iterations() * _FIRES);
}
BENCHMARK(BM_fire_burn_step_bite_end)->Unit(benchmark::kMicrosecond);

// A gas fire: 1/20 s steps into bites of a fraction of a second.
void BM_fire_burn_step_gas(benchmark::State &state)
{
    // Both calls pass true, so a fire that has gone out gets the same 4000 of methane again.
    bench_world_t w(true);
    for (auto _ : state)
        for (int i = 0; i < _FIRES; i++)
            w.step(i, 0.05f, true);
    state.SetItemsProcessed(state.iterations() * _FIRES);
}
BENCHMARK(BM_fire_burn_step_gas)->Unit(benchmark::kMicrosecond);

void BM_fire_ignite_blocker(benchmark::State &state)
{
    // The cell checked is the air next to each fire on the +x side, at x 3 to 59. With fires eight
    // cells apart it is not a fire's own cell, and it stays inside the chunk.
    bench_world_t w(false);
    for (auto _ : state)
        for (int i = 0; i < _FIRES; i++)
            benchmark::DoNotOptimize(physics_cell_ignite_blocker(w.store, &w.params, w.xs[i] + 1, 2, w.zs[i], 0));
    state.SetItemsProcessed(state.iterations() * _FIRES);
}
BENCHMARK(BM_fire_ignite_blocker)->Unit(benchmark::kMicrosecond);

// Reference: the thermal summary of a burning cell.
void BM_phys_cell_heat(benchmark::State &state)
{
    // The constructor lights the fires and nothing here steps them, so the summary is taken of
    // cells as ignition left them.
    bench_world_t w(false);
    for (auto _ : state)
        for (int i = 0; i < _FIRES; i++) {
            phys_cell_heat_t heat;
            phys_cell_heat(w.store, &w.params, w.xs[i], 2, w.zs[i], &heat);
            benchmark::DoNotOptimize(heat.capacity);
        }
    state.SetItemsProcessed(state.iterations() * _FIRES);
}
BENCHMARK(BM_phys_cell_heat)->Unit(benchmark::kMicrosecond);

// Reference floor: the temperature read of a burning cell.
void BM_physics_cell_temperature(benchmark::State &state)
{
    // Reads the same 64 cells of the same fixture as the summary above, so the two times can be
    // compared directly.
    bench_world_t w(false);
    for (auto _ : state)
        for (int i = 0; i < _FIRES; i++)
            benchmark::DoNotOptimize(physics_cell_temperature(w.store, &w.params, w.xs[i], 2, w.zs[i]));
    state.SetItemsProcessed(state.iterations() * _FIRES);
}
BENCHMARK(BM_physics_cell_temperature)->Unit(benchmark::kMicrosecond);

} // namespace
