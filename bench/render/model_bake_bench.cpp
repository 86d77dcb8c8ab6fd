// Model bake costs: the whole shipped model set baked as a render session
// start does (every block with its alternates, every shape, every item; goal
// under 20 ms), and quads appended to a mesh stream through its growth
// beside the same records pushed into reserved vectors (goal: within 1.5x).
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/bench_content.h"
#include "content/blocks.h"
#include "content/items.h"
#include "content/registry.h"
#include "content/shapes.h"
#include "engine/platform.h"
#include "render/mesh/mesher.h"
#include "render/mesh/model_bake.h"

namespace {

// The client's asset folder beside the server's, loaded once.
void content_once()
{
    static bool loaded = [] {
        static engine_t engine = {};
        bench_engine_start(&engine, "model-bake");
        std::filesystem::path server = bench_server_assets_folder("model_bake_bench");
        bench_content_load((server.parent_path() / "client_assets").string());
        return true;
    }();
    (void)loaded;
}

// Bakes every model of the content into tables and frees them; returns the
// number of models baked.
uint32_t bake_all(std::vector<model_baked_t> *blocks, std::vector<model_baked_t> *shapes,
                  std::vector<model_baked_t> *items)
{
    uint32_t baked = 0;
    uint32_t n = registry_slot_count(blocks_registry_get());
    blocks->assign(n, model_baked_t{});
    for (uint32_t id = 0; id < n; id++) {
        const block_def_t *def = blocks_def_by_id((uint16_t)id);
        if (def && model_bake(def, &(*blocks)[id])) {
            model_bake_alternates(def, &(*blocks)[id]);
            baked++;
        }
    }
    n = registry_slot_count(shapes_registry_get());
    shapes->assign(n, model_baked_t{});
    for (uint32_t id = 1; id < n; id++) {
        const shape_def_t *def = shapes_def_by_id(id);
        if (def && def->model && model_bake_shape(def->model, def->volume, &(*shapes)[id]))
            baked++;
    }
    n = registry_slot_count(items_registry_get());
    items->assign(n, model_baked_t{});
    for (uint32_t id = 1; id < n; id++) {
        const item_def_t *def = items_def_by_id((uint16_t)id);
        if (def && def->model && model_bake_item(def->model, def->texture, &(*items)[id]))
            baked++;
    }
    for (auto *table : {blocks, shapes, items})
        for (model_baked_t &m : *table)
            model_baked_free(&m);
    return baked;
}

void BM_ShippedModelSetBake(benchmark::State &state)
{
    content_once();
    std::vector<model_baked_t> blocks, shapes, items;
    uint32_t baked = 0;
    for (auto _ : state)
        baked = bake_all(&blocks, &shapes, &items);
    state.counters["models"] = baked;
    // Table entries walked (one per registry slot, as the session's tables).
    state.counters["slots"] = (double)(blocks.size() + shapes.size() + items.size());
}
BENCHMARK(BM_ShippedModelSetBake)->Unit(benchmark::kMillisecond);

const uint32_t kQuads = 4096; // a busy brick: 16,384 vertices

// Corner records to copy from, so both sides move the same bytes.
const std::vector<block_vertex_t> &corner_source()
{
    static std::vector<block_vertex_t> v = [] {
        std::vector<block_vertex_t> out(kQuads * 4);
        for (uint32_t i = 0; i < out.size(); i++) {
            out[i].pos[0] = (float)(i & 15);
            out[i].layer = i;
            out[i].shade = (i & 3) == 1 ? 0.5f : 1.0f;
        }
        return out;
    }();
    return v;
}

void BM_QuadsThroughStreamGrowth(benchmark::State &state)
{
    const std::vector<block_vertex_t> &src = corner_source();
    const float ao[4] = {1, 0.5f, 1, 1};
    for (auto _ : state) {
        mesh_stream_t s = {};
        for (uint32_t q = 0; q < kQuads; q++)
            if (!ms_quad_push(&s, &src[q * 4], ao))
                state.SkipWithError("growth failed");
        benchmark::DoNotOptimize(s.vertices);
        mem_free(s.vertices);
        mem_free(s.indices);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kQuads);
}
BENCHMARK(BM_QuadsThroughStreamGrowth);

void BM_QuadsPushedIntoReservedVectors(benchmark::State &state)
{
    const std::vector<block_vertex_t> &src = corner_source();
    const float ao[4] = {1, 0.5f, 1, 1};
    for (auto _ : state) {
        std::vector<block_vertex_t> vertices;
        std::vector<uint32_t> indices;
        vertices.reserve(kQuads * 4);
        indices.reserve(kQuads * 6);
        for (uint32_t q = 0; q < kQuads; q++) {
            uint32_t b = (uint32_t)vertices.size();
            for (int k = 0; k < 4; k++)
                vertices.push_back(src[q * 4 + k]);
            uint32_t six[6];
            ms_quad_indices(b, ao, six);
            for (int k = 0; k < 6; k++)
                indices.push_back(six[k]);
        }
        benchmark::DoNotOptimize(vertices.data());
        benchmark::DoNotOptimize(indices.data());
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kQuads);
}
BENCHMARK(BM_QuadsPushedIntoReservedVectors);

} // namespace
