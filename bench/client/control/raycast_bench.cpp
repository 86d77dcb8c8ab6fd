// Block ray cast: one 8-cell cast at three quarters of a cell's height over a
// row of half-height slabs, layered water and sand and cells of air (the gas
// skipped, as look-at does for the air the eye is in), against the reference
// of 8 chunk_store_block_get reads of the same cells. Goal: under 300 ns a
// cast, well under 1 us.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/support/bench_content.h"
#include "client/control/raycast.h"
#include "content/blocks.h"
#include "content/shapes.h"
#include "engine/engine.h"
#include "world/chunk.h"
#include "world/chunk_cells.h"
#include "world/chunk_store.h"

namespace {

// Lays a row of cells with mixed contents and times one ray cast along its first eight, beside
// plain block reads of the same cells. The world is a bare chunk store with no client session,
// built on first use and shared by both benchmarks, which only read it. The cast gets _skip_air as
// its filter and the address of the world's air id as the filter's user pointer, so the id must
// stay in place while casts run.
struct _bench_world_t {
    engine_t engine{};
    chunk_store_t *store = nullptr;
    uint16_t air = 0;

    _bench_world_t()
    {
        std::string dir = bench_engine_start(&engine, "raycast");
        // The collision box ends at half the cell's height, so a ray at three quarters passes over
        // it.
        bench_file_write(dir + "/base/shapes/slab.json",
                         R"({"volume": 0.5, "placement": "axis", "collision": [{"min": [0, 0, 0], "max": [1, 0.5, 1]}]})");
        bench_file_write(dir + "/base/blocks/stone.json",
                         R"({"allow_shaped": true, "shapes": ["base:shapes/slab"], "properties": {"density": {"solid": 2600}}})");
        bench_file_write(dir + "/base/blocks/sand.json", R"({"properties": {"density": {"solid": 1600}}})");
        bench_file_write(dir + "/base/blocks/water.json", R"({"properties": {"density": {"liquid": 1000}}})");
        bench_file_write(dir + "/base/blocks/air.json",
                         R"({"solid": false, "states": {"gas": {"solid": false}}, "properties": {"density": {"gas": 1.2}}})");
        // Shape, block and air ids exist only once the files above have been loaded.
        bench_content_load(dir);
        uint16_t stone = blocks_id_get("base:stone"), sand = blocks_id_get("base:sand");
        uint16_t water = blocks_id_get("base:water");
        air = blocks_id_get("base:air");
        uint8_t slab = (uint8_t)shapes_id_get("base:shapes/slab");
        store = chunk_store_create();
        chunk_store_put(store, chunk_create(0, 0, 0));
        const cell_gas_species_t gas = {air, 1000};
        const chunk_stratum_t water_layer = {water, 160, 1};
        for (int32_t x = 0; x < 16; x++) {
            // The contents repeat every four cells: slab at x = 0 and 4, sand with water and gas
            // at 1 and 5, gas alone at 2 and 6, sand alone at 3 and 7.
            switch (x % 4) {
            case 0: chunk_store_block_set(store, x, 10, 10, block_word_make(stone, slab, 0, 0, 0)); break;
            case 1:
                chunk_store_block_set(store, x, 10, 10, block_word_make(sand, 0, 0, 0, 96));
                chunk_store_strata_set(store, x, 10, 10, &water_layer, 1);
                chunk_store_gas_set(store, x, 10, 10, &gas, 1);
                break;
            case 2: chunk_store_gas_set(store, x, 10, 10, &gas, 1); break;
            default: chunk_store_block_set(store, x, 10, 10, block_word_make(sand, 0, 0, 0, 128)); break;
            }
        }
        // One publish after the last write covers blocks, strata and gas together.
        chunk_store_publish_stale(store);
    }
};

_bench_world_t &_world()
{
    static _bench_world_t world;
    return world;
}

// Returns false for block 0 and for the id behind user in phase 2. The same id in another phase,
// or another block in phase 2, still returns true. user must point to a uint16_t.
bool _skip_air(uint16_t block, uint8_t phase, void *user)
{
    return block != 0 && !(phase == 2 && block == *(const uint16_t *)user);
}

void BM_RaycastEightCells(benchmark::State &state)
{
    _bench_world_t &w = _world();
    // Starting at x = 0.5, a reach of 7.5 ends at x = 8, so the ray can cross cells 0 to 7. Its
    // height of 10.75 is above the slab tops at 10.5.
    const float origin[3] = {0.5f, 10.75f, 10.5f}, direction[3] = {1, 0, 0};
    raycast_hit_t hit;
    for (auto _ : state) {
        bool any = raycast_blocks(w.store, origin, direction, 7.5f, _skip_air, &w.air, &hit);
        benchmark::DoNotOptimize(any);
        // The hit record is kept alive as well as the result, or the compiler could drop the work
        // of filling it.
        benchmark::DoNotOptimize(hit);
    }
}
BENCHMARK(BM_RaycastEightCells);

void BM_ReferenceEightBlockReads(benchmark::State &state)
{
    _bench_world_t &w = _world();
    for (auto _ : state) {
        // Adding the words up gives each read a use, so none can be optimized away.
        uint64_t sum = 0;
        for (int32_t x = 0; x < 8; x++)
            sum += chunk_store_block_get(w.store, x, 10, 10);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_ReferenceEightBlockReads);

} // namespace
