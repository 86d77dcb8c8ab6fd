// Chunk meshing cost on neighbourhoods of the shipped overworld (spawn, a
// cave, a lake, a forest): whole chunks per second on one thread and on
// several (each thread meshing its own copy of the job), beside
// worldgen_chunk_fill of the same centre chunk on the same core in the same
// run; goal: meshing a chunk costs at most half of generating it. Then the
// single-brick remesh with the light volume ready (goal under 1 ms) and the
// whole one-brick job with its light volume. Vertices, indices and bytes per
// chunk are reported as counters.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/bench_content.h"
#include "bench/support/bench_overworld.h"
#include "content/blocks.h"
#include "content/registry.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/platform.h"
#include "physics/physics_params.h"
#include "render/mesh/mesher_build.h"
#include "render/mesh/mesher_light.h"
#include "render/mesh/model_tables.h"
#include "world/chunk.h"
#include "world/climate.h"
#include "world/climate_map.h"
#include "world/worldgen.h"
#include "world/worldgen_column.h"
#include "world/worldgen_fill.h"
#include "world/worlds.h"

namespace {

// Every benchmark here draws on one static world, which loads the content, fills the material
// table and searches the generator for one chunk position per place. A benchmark takes its place
// index from its argument, builds its own block of 27 generated chunks around that position before
// the timing starts, and hands it to the mesher with the global model tables. The two brick
// benchmarks first mesh the whole chunk once, untimed, to choose the brick they measure. The place
// values index both the name table and the position table, so names and searches must stay in the
// same order.
enum { PLACE_SPAWN, PLACE_CAVE, PLACE_LAKE, PLACE_FOREST, PLACE_COUNT };
const char *const k_place_names[PLACE_COUNT] = {"spawn", "cave", "lake", "forest"};

struct mesh_world_t : bench_overworld_t {
    physics_params_t params{};
    std::vector<uint16_t> materials;
    int32_t places[PLACE_COUNT][3] = {};

    mesh_world_t()
    {
        // The client keeps freed memory the same way.
        mem_heap_keep_freed();
        // Opening the overworld comes first: the block lookups, the dimension and the generator
        // used below are ready only after it.
        bench_overworld_open(this, "mesher", "mesher_bench", 20261216);
        uint16_t air = blocks_id_get("base:air");
        // The material table below is sized by the block count of the model tables, so both builds
        // must have succeeded before it is filled.
        if (!r_baked_build() || !r_shapes_baked_build()) {
            fprintf(stderr, "mesher_bench: the model tables did not load\n");
            exit(1);
        }
        physics_params_from_dimension(&dim, &params);
        r_mesher_empty_def_set(air);
        // Until the render materials exist: solid 0, liquid 1, gas 2, translucent solid 3.
        materials.assign(g_model_tables.block_count * 3, 0);
        // Three entries per block id: id 5 fills entries 15, 16 and 17. A slot without a
        // definition is treated as an opaque solid.
        for (uint32_t id = 0; id < g_model_tables.block_count; id++) {
            const block_def_t *def = blocks_def_by_id((uint16_t)id);
            materials[id * 3] = def && def->transparency[0] > 0.0f ? 3 : 0;
            materials[id * 3 + 1] = 1;
            materials[id * 3 + 2] = 2;
        }
        _find_places();
    }

    // True when the palette names block a or b. Reading the palette spares a walk over the cells;
    // entries that cannot be read are passed over.
    bool _holds(const chunk_t *c, uint16_t a, uint16_t b)
    {
        for (uint32_t i = 0; i < chunk_palette_count(c); i++) {
            chunk_cell_desc_t e;
            if (chunk_palette_at(c, i, &e) && (block_word_id(e.word) == a || block_word_id(e.word) == b))
                return true;
        }
        return false;
    }

    // The same places the mesher's world tests use.
    void _find_places()
    {
        // The floor must come before the shift: a surface at -0.5 becomes -1 and then chunk -1,
        // while a bare cast would give chunk 0. A surface at 70.5 gives 70 and then chunk 1.
        int32_t sy = (int32_t)floor(worldgen_surface_y(gen, 0, 0)) >> 6;
        int32_t spawn[3] = {0, sy, 0};
        memcpy(places[PLACE_SPAWN], spawn, sizeof spawn);
        bool found = false;
        // Looks through the four chunk layers under the surface, nearest first, six chunks along x
        // in each, so at most 24 chunks are generated. If none qualifies, the place keeps its
        // initial position (0, 0, 0).
        for (int32_t cy = sy - 1; cy >= sy - 4 && !found; cy--)
            for (int32_t cx = 0; cx < 6 && !found; cx++) {
                chunk_t *c = chunk_create(cx, cy, 0);
                worldgen_chunk_fill(gen, c, nullptr);
                // A uniform chunk has a single palette entry, so a second entry is taken as the
                // sign of a cave.
                if (chunk_palette_count(c) > 1) {
                    int32_t p[3] = {cx, cy, 0};
                    memcpy(places[PLACE_CAVE], p, sizeof p);
                    found = true;
                }
                chunk_destroy(c);
            }
        found = false;
        // Tests one column in every 256 blocks each way, 79 by 79 at most, from the column summary
        // alone, so no chunk is generated during the search. As 256 is a multiple of 64, each
        // sample is the corner column of its chunk.
        for (int32_t z = 0; z < 20000 && !found; z += 256)
            for (int32_t x = 0; x < 20000 && !found; x += 256) {
                worldgen_column_summary_t s;
                _worldgen_column_summary(gen, x, z, &s);
                int32_t cy = (int32_t)floor(worldgen_surface_y(gen, x, z)) >> 6;
                // Without this test a watery spawn would be chosen as the lake too, and two places
                // would measure the same chunk.
                bool spawn_chunk = x >> 6 == 0 && z >> 6 == 0 && cy == sy;
                if (s.upper_block == blocks_id_get("base:water") && !spawn_chunk) {
                    int32_t p[3] = {x >> 6, cy, z >> 6};
                    memcpy(places[PLACE_LAKE], p, sizeof p);
                    found = true;
                }
            }
        found = false;
        uint16_t oak = blocks_id_get("base:oak"), leaves = blocks_id_get("base:leaves");
        for (int32_t i = 0; i < 400 && !found; i++) {
            // Walks a 20 by 20 grid of chunks through the middle column of each: i = 21 gives x =
            // 96 and z = 96, which is chunk (1, 1).
            int32_t x = (i % 20) * 64 + 32, z = (i / 20) * 64 + 32;
            // The 4 added blocks aim at what stands on the ground: with the surface at 62 the sum
            // is 66, so the chunk above is examined, where the tree would be.
            int32_t cy = ((int32_t)floor(worldgen_surface_y(gen, x, z)) + 4) >> 6;
            chunk_t *c = chunk_create(x >> 6, cy, z >> 6);
            worldgen_chunk_fill(gen, c, nullptr);
            if (_holds(c, oak, leaves)) {
                int32_t p[3] = {x >> 6, cy, z >> 6};
                memcpy(places[PLACE_FOREST], p, sizeof p);
                found = true;
            }
            chunk_destroy(c);
        }
    }
};

// The world is built on the first call. The language lets one thread construct a local static
// while the others wait, which the four-thread benchmark relies on.
mesh_world_t &_mb_world()
{
    static mesh_world_t world;
    return world;
}

// Owns its 27 chunks and destroys them with itself, so it must not be copied: two copies would
// destroy the same chunks.
struct mb_hood_t {
    chunk_t *chunks[27] = {};
    explicit mb_hood_t(int place)
    {
        mesh_world_t &w = _mb_world();
        const int32_t *c = w.places[place];
        for (int i = 0; i < 27; i++) {
            // The index runs along x first, then z, then y. Slot 0 is offset (-1, -1, -1), slot 13
            // the centre, slot 14 its +x neighbour and slot 22 the chunk above.
            chunks[i] = chunk_create(c[0] + i % 3 - 1, c[1] + i / 9 - 1, c[2] + (i / 3) % 3 - 1);
            worldgen_chunk_fill(w.gen, chunks[i], nullptr);
        }
    }
    ~mb_hood_t()
    {
        for (chunk_t *c : chunks)
            chunk_destroy(c);
    }
};

// Meshes the whole centre chunk. The null stands where the single-brick build takes a ready light
// volume, and the all-ones mask where that build takes its brick number. The caller releases the
// result with mesh_data_free.
bool _mb_mesh(const mb_hood_t &h, mesh_data_t *out)
{
    mesh_world_t &w = _mb_world();
    return mesher_build_chunk(h.chunks, g_model_tables.blocks, g_model_tables.block_count, g_model_tables.shapes,
                              g_model_tables.shape_count, w.materials.data(), true, &w.params, nullptr, 0, ~0ull,
                              nullptr, 0, out);
}

void _mb_counters(benchmark::State &state, const mesh_data_t &m)
{
    double vertices = 0, indices = 0;
    for (const mesh_brick_t &b : m.bricks)
        for (const mesh_stream_t &s : b.streams) {
            vertices += s.vertex_count;
            indices += s.index_count;
        }
    state.counters["vertices"] = vertices;
    state.counters["indices"] = indices;
    state.counters["bytes"] = vertices * sizeof(block_vertex_t) + indices * sizeof(uint32_t);
}

// Whole chunks, light volume included; every thread meshes the same job.
void BM_MeshChunk(benchmark::State &state)
{
    mb_hood_t h((int)state.range(0));
    mesh_data_t last = {};
    double light_us = 0;
    for (auto _ : state) {
        // Releasing the previous result here makes the free part of the timed work, and leaves the
        // last mesh alive for the counters after the loop. The first pass releases an empty
        // record.
        mesh_data_free(&last);
        if (!_mb_mesh(h, &last))
            state.SkipWithError("meshing failed");
        light_us += last.light_us;
    }
    _mb_counters(state, last);
    // The light volume's share of each chunk, in milliseconds.
    state.counters["light_ms"] = benchmark::Counter(light_us / 1000.0 / (double)state.iterations());
    mesh_data_free(&last);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(k_place_names[state.range(0)]);
}

// The reference: generating the same centre chunk.
void BM_GenerateCentre(benchmark::State &state)
{
    mesh_world_t &w = _mb_world();
    const int32_t *c = w.places[state.range(0)];
    for (auto _ : state) {
        // Creating and destroying the chunk are timed along with the fill, and each pass fills a
        // new chunk.
        chunk_t *chunk = chunk_create(c[0], c[1], c[2]);
        worldgen_chunk_fill(w.gen, chunk, nullptr);
        benchmark::DoNotOptimize(chunk);
        chunk_destroy(chunk);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(k_place_names[state.range(0)]);
}

// The brick with the most geometry of a place.
int _mb_busiest_brick(const mb_hood_t &h)
{
    // Compares the vertex totals of the bricks over their streams. A tie keeps the lower index,
    // and a failed or empty mesh gives brick 0.
    mesh_data_t m = {};
    int best = 0;
    uint32_t most = 0;
    if (_mb_mesh(h, &m))
        for (int c = 0; c < MESH_BRICKS; c++) {
            uint32_t n = 0;
            for (const mesh_stream_t &s : m.bricks[c].streams)
                n += s.vertex_count;
            if (n > most) {
                most = n;
                best = c;
            }
        }
    mesh_data_free(&m);
    return best;
}

// Releases a brick built on its own, which belongs to no mesh_data_t. Each stream is cleared
// afterwards so that no freed pointer stays in it.
void _mb_brick_free(mesh_brick_t *b)
{
    for (mesh_stream_t &s : b->streams) {
        mem_free(s.vertices);
        mem_free(s.indices);
        s = {};
    }
}

// One brick remeshed with the chunk's light volume ready (a player's edit).
void BM_RemeshBrick(benchmark::State &state)
{
    mesh_world_t &w = _mb_world();
    mb_hood_t h((int)state.range(0));
    int brick = _mb_busiest_brick(h);
    // Computed once, outside the timing, and shared by all passes; this is what separates this
    // benchmark from BM_OneBrickJob.
    uint16_t *light = mesher_light_compute(h.chunks, g_model_tables.blocks, g_model_tables.block_count,
                                           g_model_tables.shapes, g_model_tables.shape_count, &w.params, nullptr);
    for (auto _ : state) {
        mesh_brick_t b = {};
        if (!mesher_build_brick(h.chunks, g_model_tables.blocks, g_model_tables.block_count, g_model_tables.shapes,
                                g_model_tables.shape_count, w.materials.data(), true, &w.params, light, 0, brick,
                                nullptr, 0, &b))
            state.SkipWithError("meshing failed");
        _mb_brick_free(&b);
    }
    // A failed build marks the run without returning, so this release is reached in that case too.
    mem_free(light);
    state.SetLabel(std::string(k_place_names[state.range(0)]) + " brick " + std::to_string(brick));
}

// The whole one-brick job: its light volume, then the brick.
void BM_OneBrickJob(benchmark::State &state)
{
    mesh_world_t &w = _mb_world();
    mb_hood_t h((int)state.range(0));
    int brick = _mb_busiest_brick(h);
    for (auto _ : state) {
        // Computed anew in each pass and released at its end, so both its cost and its allocation
        // count towards the job.
        uint16_t *light = mesher_light_compute(h.chunks, g_model_tables.blocks, g_model_tables.block_count,
                                               g_model_tables.shapes, g_model_tables.shape_count, &w.params, nullptr);
        mesh_brick_t b = {};
        if (!mesher_build_brick(h.chunks, g_model_tables.blocks, g_model_tables.block_count, g_model_tables.shapes,
                                g_model_tables.shape_count, w.materials.data(), true, &w.params, light, 0, brick,
                                nullptr, 0, &b))
            state.SkipWithError("meshing failed");
        _mb_brick_free(&b);
        mem_free(light);
    }
    state.SetLabel(std::string(k_place_names[state.range(0)]) + " brick " + std::to_string(brick));
}

// Starts with an arrow because it continues the call chain of BENCHMARK. DenseRange includes its
// upper end, hence the count minus one: arguments 0 to 3.
#define MB_PLACES ->DenseRange(0, PLACE_COUNT - 1)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_MeshChunk) MB_PLACES;
// Wall-clock time is used so that the rate reflects how long the four threads took together.
BENCHMARK(BM_MeshChunk) MB_PLACES->Threads(4)->UseRealTime();
BENCHMARK(BM_GenerateCentre) MB_PLACES;
BENCHMARK(BM_RemeshBrick) MB_PLACES;
BENCHMARK(BM_OneBrickJob) MB_PLACES;

} // namespace
