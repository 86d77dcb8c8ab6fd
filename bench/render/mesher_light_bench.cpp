// Light-volume cost per chunk: uniform air (the quick exit), a generated
// surface chunk, a generated cave chunk and a cave lit by 20 lamps, each
// beside worldgen_chunk_fill of the same centre chunk on the same core in the
// same run. Goal: the surface chunk's volume costs at most a quarter of
// generating that chunk.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/bench_content.h"
#include "bench/support/bench_overworld.h"
#include "content/blocks.h"
#include "content/registry.h"
#include "content/shapes.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/platform.h"
#include "physics/physics_params.h"
#include "render/mesh/mesher_light.h"
#include "render/mesh/model_bake.h"
#include "world/chunk.h"
#include "world/climate.h"
#include "world/climate_map.h"
#include "world/worldgen.h"
#include "world/worldgen_column.h"
#include "world/worldgen_fill.h"
#include "world/worlds.h"

namespace {

// One static world holds the generator, the physics parameters and the baked block and shape
// models that the light computation takes as tables. A benchmark turns its place argument into a
// centre chunk position, generates the 27 chunks around it and, for the lamp case, edits the
// centre before timing starts. The timed loop then computes and frees one light volume per pass.
// The reference benchmark uses the same position search, so both measure the same centre chunk.
struct light_world_t : bench_overworld_t {
    physics_params_t params{};
    std::vector<model_baked_t> blocks, shapes;
    uint16_t air = 0, stone = 0, lamp = 0;

    light_world_t()
    {
        // The callback adds a lamp block to the content folder, because the lookup below must find
        // it among the loaded blocks.
        bench_overworld_open(this, "mesher-light", "mesher_light_bench", 20261214, [](const std::string &dir) {
            bench_file_write(dir + "/base/blocks/bench_lamp.json",
                             R"({"texture": "base:blocks/stone", "properties": {"luminosity_intensity": 1,
                             "luminosity_color": "#fc8"}})");
        });
        air = blocks_id_get("base:air");
        stone = blocks_id_get("base:stone");
        lamp = blocks_id_get("base:bench_lamp");
        // Id 0 counts as not loaded. Without this exit the lamp case would measure a cave without
        // its lamps.
        if (!lamp) {
            fprintf(stderr, "mesher_light_bench: the lamp did not load\n");
            exit(1);
        }
        physics_params_from_dimension(&dim, &params);
        uint32_t n = registry_slot_count(blocks_registry_get());
        // The tables are indexed directly by id, so they have one slot per registry slot, and an
        // id without a definition keeps an empty model.
        blocks.assign(n, model_baked_t{});
        for (uint32_t id = 0; id < n; id++)
            if (const block_def_t *def = blocks_def_by_id((uint16_t)id))
                model_bake(def, &blocks[id]);
        n = registry_slot_count(shapes_registry_get());
        shapes.assign(n, model_baked_t{});
        // Starts at 1, which leaves slot 0 as an empty model.
        for (uint32_t id = 1; id < n; id++)
            if (const shape_def_t *def = shapes_def_by_id(id))
                model_bake_shape(def->model, def->volume, &shapes[id]);
    }
};

light_world_t &_world()
{
    static light_world_t world;
    return world;
}

// 27 chunks around (cx, cy, cz); freed with the record.
struct hood_t {
    chunk_t *chunks[27] = {};
    ~hood_t()
    {
        for (chunk_t *c : chunks)
            chunk_destroy(c);
    }
};

enum { PLACE_AIR, PLACE_SURFACE, PLACE_CAVE, PLACE_LAMPS };

// Centre chunk of a place: the surface over (32, 32), or the first chunk
// below it that the caves open.
void _place_centre(int place, int32_t out[3])
{
    light_world_t &w = _world();
    // Column (32, 32) is the middle of chunk (0, 0), which is why x and z of the result start at
    // 0. The floor keeps negative heights in the right chunk.
    int32_t sy = (int32_t)floor(worldgen_surface_y(w.gen, 32, 32)) >> 6;
    out[0] = 0;
    // Three chunks up, even the lowest neighbours of the air chunk are two layers above the
    // surface chunk: with sy = 1 the centre is 4 and the neighbours span 3 to 5.
    out[1] = place == PLACE_AIR ? sy + 3 : sy;
    out[2] = 0;
    if (place != PLACE_CAVE && place != PLACE_LAMPS)
        return;
    // If none of these 24 chunks is open, the result keeps the surface chunk set above.
    for (int32_t cy = sy - 1; cy >= sy - 4; cy--) {
        for (int32_t cx = 0; cx < 6; cx++) {
            chunk_t *c = chunk_create(cx, cy, 0);
            worldgen_chunk_fill(w.gen, c, nullptr);
            // The palette has to be read before the chunk is destroyed.
            bool open = chunk_palette_count(c) > 1;
            chunk_destroy(c);
            if (open) {
                out[0] = cx;
                out[1] = cy;
                return;
            }
        }
    }
}

void _build(int place, hood_t *h)
{
    light_world_t &w = _world();
    int32_t c[3];
    _place_centre(place, c);
    for (int i = 0; i < 27; i++) {
        // x varies fastest, then z, then y, so slot 13 is the centre: 13 % 3, 13 / 9 and (13 / 3)
        // % 3 are all 1, which makes each offset 0.
        h->chunks[i] = chunk_create(c[0] + i % 3 - 1, c[1] + i / 9 - 1, c[2] + (i / 3) % 3 - 1);
        worldgen_chunk_fill(w.gen, h->chunks[i], nullptr);
    }
    if (place != PLACE_LAMPS)
        return;
    // 20 lamps in the open cells of the centre chunk, spread over it.
    chunk_t *centre = h->chunks[13];
    uint64_t lamp = block_word_make(w.lamp, 0, 0, CHUNK_PHASE_SOLID, 256);
    int placed = 0;
    // Steps of 7919 wrapped to the cell count scatter the lamps instead of filling neighbouring
    // cells. The bound of forty times the cell count ends the search when gas is scarce, so fewer
    // than 20 lamps may be placed.
    for (uint32_t cell = 7919; placed < 20 && cell < 40u * CHUNK_CELLS; cell += 7919) {
        uint32_t i = cell % CHUNK_CELLS;
        uint64_t word = ck_block_word(centre, i);
        // A placed lamp is solid, so a cell met a second time is not counted again.
        if (block_word_phase(word) == CHUNK_PHASE_GAS) {
            chunk_block_set(centre, chunk_cell_x(i), chunk_cell_y(i), chunk_cell_z(i), lamp);
            placed++;
        }
    }
}

void BM_LightVolume(benchmark::State &state)
{
    light_world_t &w = _world();
    hood_t h;
    _build((int)state.range(0), &h);
    for (auto _ : state) {
        uint16_t *v = mesher_light_compute(h.chunks, w.blocks.data(), (uint32_t)w.blocks.size(), w.shapes.data(),
                                           (uint32_t)w.shapes.size(), &w.params, nullptr);
        benchmark::DoNotOptimize(v);
        // Each call returns a newly allocated volume that the caller owns; its release is part of
        // the timed work.
        mem_free(v);
    }
    state.SetLabel("ms per chunk volume");
}

// The reference: generating the same centre chunk.
void BM_GenerateCentre(benchmark::State &state)
{
    light_world_t &w = _world();
    int32_t c[3];
    _place_centre((int)state.range(0), c);
    for (auto _ : state) {
        chunk_t *chunk = chunk_create(c[0], c[1], c[2]);
        worldgen_chunk_fill(w.gen, chunk, nullptr);
        benchmark::DoNotOptimize(chunk);
        chunk_destroy(chunk);
    }
    state.SetLabel("ms per chunk generated");
}

#define PLACES ->Arg(PLACE_AIR)->Arg(PLACE_SURFACE)->Arg(PLACE_CAVE)->Arg(PLACE_LAMPS)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_LightVolume) PLACES;
// The lamp case shares the cave's centre position, so the cave row is its reference as well.
BENCHMARK(BM_GenerateCentre)->Arg(PLACE_SURFACE)->Arg(PLACE_CAVE)->Unit(benchmark::kMillisecond);

} // namespace
