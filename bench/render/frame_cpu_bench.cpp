// The near terrain's per-frame CPU work over the 7 x 7 x 7 slots kept at mesh
// radius 2 around a camera on the generated overworld's surface: the
// streaming update (nothing left to mesh: the steady state) and the scene
// cull with its cave flood; then the same with the recording of both scene
// passes over the slots' real meshes, the device calls going to a table that
// only counts them. Goal: under 2 ms a frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/bench_content.h"
#include "bench/support/bench_overworld.h"
#include "client/graphics/graphics.h"
#include "client/graphics/vk_context.h"
#include "content/blocks.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/config.h"
#include "engine/json.h"
#include "engine/threads.h"
#include "render/mesh/mesher_build.h"
#include "physics/physics_params.h"
#include "render/mesh/mesher_solid.h"
#include "render/mesh/model_tables.h"
#include "render/world/r_bricks.h"
#include "render/world/r_chunks.h"
#include "render/world/r_chunks_stream.h"
#include "render/world/r_cull.h"
#include "render/world/r_materials.h"
#include "render/world/r_mesh_jobs.h"
#include "render/world/r_passes.h"
#include "render/world/r_passes_scene.h"
#include "render/world/renderer.h"
#include "world/chunk.h"
#include "world/chunk_snapshot.h"
#include "world/chunk_store.h"
#include "world/climate.h"
#include "world/climate_map.h"
#include "world/worldgen.h"
#include "world/worldgen_column.h"
#include "world/worldgen_fill.h"
#include "world/worlds.h"

namespace {

// Times a frame's CPU work on a world that is generated once and then stays still. The first
// benchmark to call _world() builds it: chunks go into g_store, their slots into g_slots, and
// small callbacks hand both to the render code. One benchmark then turns a camera and runs the
// update and the cull, while the other also records the scene passes into functions that add to
// g_recorded. Slots must be complete before the streaming starts, or the update would find work to
// do.
std::vector<r_chunk_slot_t> g_slots;
chunk_store_t *g_store;

// Linear search by chunk position, null when no slot has it. The pointer stays good because
// g_slots stops growing once the world is built.
r_chunk_slot_t *_find(const int32_t pos[3])
{
    for (auto &s : g_slots)
        if (s.x == pos[0] && s.y == pos[1] && s.z == pos[2])
            return &s;
    return nullptr;
}
r_chunk_slot_t *_all(uint32_t *count)
{
    *count = (uint32_t)g_slots.size();
    return g_slots.data();
}
chunk_store_t *_store(void)
{
    return g_store;
}

// The recorded frame: counted, never sent anywhere.
uint64_t g_recorded;
void _count_draw(void *, uint32_t, uint32_t)
{
    g_recorded++;
}
void _count_bind(void *, void *)
{
    g_recorded++;
}
void _count_set(void *, void *, void *)
{
    g_recorded++;
}
void _count_push(void *, void *, const void *, uint32_t)
{
    g_recorded++;
}
void _count_buffers(void *, void *, void *)
{
    g_recorded++;
}
// The next buffer handle, a plain number that is never dereferenced here. It starts above zero so
// that no handle reads as null, and _mesh and _host_upload both draw from it so that no two
// buffers share one.
uintptr_t g_next_buffer = 0x1000;
bool _host_upload(const void *, uint64_t, void **buffer, void **allocation)
{
    *buffer = (void *)g_next_buffer++;
    *allocation = nullptr;
    return true;
}

// Render materials as the shipped content makes them: solid, liquid, gas
// and translucent solid.
enum { FB_SOLID, FB_LIQUID, FB_GAS, FB_GLASS, FB_MATERIALS };

struct frame_world_t : bench_overworld_t {
    thread_pool_t *pool = nullptr;
    physics_params_t params{};
    // Three entries per block id, in the order solid, liquid, gas: block 5 owns entries 15, 16 and
    // 17.
    std::vector<uint16_t> materials;
    int32_t centre[3] = {};
    float camera[3] = {};

    frame_world_t()
    {
        // Comes first because the generator, the dimension and the block ids used below depend on
        // it.
        bench_overworld_open(this, "frame_cpu", "frame_cpu_bench", 20261214);
        g_store = chunk_store_create();
        pool = thread_pool_create(2);
        if (!g_store || !pool || !r_baked_build() || !r_shapes_baked_build()) {
            fprintf(stderr, "frame_cpu_bench: the block models or a pool did not start\n");
            exit(1);
        }
        graphics_config_register();
        config_int_set("graphics.render_distance", 2);
        physics_params_from_dimension(&dim, &params);
        r_mesher_empty_def_set(blocks_id_get("base:air"));
        materials.assign(g_model_tables.block_count * 3, FB_SOLID);
        for (uint32_t id = 0; id < g_model_tables.block_count; id++) {
            const block_def_t *def = blocks_def_by_id((uint16_t)id);
            // An id without a definition counts as plain solid.
            materials[id * 3] = def && def->transparency[0] > 0.0f ? FB_GLASS : FB_SOLID;
            materials[id * 3 + 1] = FB_LIQUID;
            materials[id * 3 + 2] = FB_GAS;
        }
        r_bricks_models_set(g_model_tables.blocks, g_model_tables.block_count, g_model_tables.shapes,
                            g_model_tables.shape_count);

        float surface = worldgen_surface_y(gen, 32, 32);
        // Floor before the shift, so heights below zero land in the right 64-cell chunk: -0.5
        // becomes -1 and then chunk -1, where a plain cast would give chunk 0.
        centre[1] = (int32_t)std::floor(surface) >> 6;
        camera[0] = 32.0f, camera[1] = surface + 20.0f, camera[2] = 32.0f;
        // 7 x 7 x 7 slots, from -3 to 3 on each axis.
        g_slots.reserve(343);
        for (int32_t dy = -3; dy <= 3; dy++)
            for (int32_t dz = -3; dz <= 3; dz++)
                for (int32_t dx = -3; dx <= 3; dx++)
                    _install(dx, centre[1] + dy, dz);
        // A separate pass after the installs, since meshing a chunk reads its 26 neighbours from
        // the store.
        for (auto &slot : g_slots)
            _mesh(slot);
        const r_near_ops_t near = {_find, _all, _count_draw, nullptr};
        r_near_ops_set(&near);
        r_mesh_jobs_init();
        const r_stream_ops_t ops = {_store, nullptr, nullptr, nullptr, nullptr, nullptr};
        r_stream_begin(&ops, pool, nullptr);
        r_stream_camera_chunk_set(centre);
        r_chunks_update(); // settles the first recheck
    }

    void _install(int32_t x, int32_t y, int32_t z)
    {
        chunk_t *c = chunk_create(x, y, z);
        worldgen_chunk_fill(gen, c, nullptr);
        // From here on the chunk is the one the store returned.
        c = chunk_store_put(g_store, c);
        r_chunk_slot_t s = {};
        s.x = x, s.y = y, s.z = z;
        // Idle, meshed and at the chunk's current revision: the slot looks finished to the
        // streaming update, which then has no reason to mesh it again.
        s.idle = 1;
        s.meshed = 1;
        s.neighbours = R_NEIGHBOURS_ALL;
        s.revision = (int32_t)chunk_snapshot_revision_get(c);
        chunk_dirty_bricks_take(c);
        for (int32_t b = 0; b < 64; b++)
            s.brick_links[b] = ms_brick_connectivity(c, b, g_model_tables.blocks, g_model_tables.block_count,
                                                     g_model_tables.shapes, g_model_tables.shape_count);
        g_slots.push_back(s);
    }

    // The slot's draws from a real mesh of its chunk: per material the index
    // count and brick offsets (buffers are stand-in handles), and the kept
    // triangles of translucent solids that the re-sort reads.
    void _mesh(r_chunk_slot_t &slot)
    {
        // x runs fastest, then z, then y. Entry 13 is the chunk itself, 14 its +x neighbour, 16
        // the +z one and 22 the +y one.
        chunk_t *hood[27];
        for (int i = 0; i < 27; i++)
            hood[i] = chunk_store_get(g_store, slot.x + i % 3 - 1, slot.y + i / 9 - 1, slot.z + (i / 3) % 3 - 1);
        auto *m = new mesh_data_t();
        if (!mesher_build_chunk(hood, g_model_tables.blocks, g_model_tables.block_count, g_model_tables.shapes,
                                g_model_tables.shape_count, materials.data(), true, &params, nullptr, 0, ~0ull,
                                nullptr, 0, m)) {
            fprintf(stderr, "frame_cpu_bench: a chunk did not mesh\n");
            exit(1);
        }
        for (uint32_t mat = 0; mat < FB_MATERIALS; mat++) {
            r_chunk_draw_t &d = slot.draws[mat];
            uint32_t at = 0;
            std::vector<uint32_t> indices;
            std::vector<float> centroids;
            for (uint32_t b = 0; b < 64; b++) {
                // Brick b owns the indices from brick_offsets[b] up to brick_offsets[b + 1].
                // Counts of 6, 0 and 12 give offsets 0, 6, 6 and 18, so an empty brick has two
                // equal ends. The 65th entry, set after the loop, closes the last brick.
                d.brick_offsets[b] = at;
                const mesh_stream_t &st = m->bricks[b].streams[mat];
                at += st.index_count;
                if (mat != FB_GLASS)
                    continue;
                for (uint32_t i = 0; i + 2 < st.index_count; i += 3)
                    for (uint32_t k = 0; k < 3; k++) {
                        // k serves twice, as the triangle's corner for the index and as the axis
                        // for the centroid, so a triangle adds three of both. Corners at x 0, 3
                        // and 6 give 0 + 1 + 2 = 3.
                        float c = 0.0f;
                        for (uint32_t v = 0; v < 3; v++)
                            c += st.vertices[st.indices[i + v]].pos[k] / 3.0f;
                        indices.push_back(st.indices[i + k]);
                        centroids.push_back(c);
                    }
            }
            d.brick_offsets[64] = at;
            d.index_count = at;
            // A material with no indices keeps its null buffers and zero counts.
            if (!at)
                continue;
            d.vertex_buffer = (void *)g_next_buffer++;
            d.index_buffer = (void *)g_next_buffer++;
            // Above this many triangles the slot keeps no copies, and tri_count stays 0.
            if (mat == FB_GLASS && at / 3 <= 32768) {
                d.tri_count = at / 3;
                d.tri_indices = new uint32_t[indices.size()];
                d.tri_centroids = new float[centroids.size()];
                memcpy(d.tri_indices, indices.data(), indices.size() * 4);
                memcpy(d.tri_centroids, centroids.data(), centroids.size() * 4);
            }
        }
        // Frees the mesh's contents before the struct itself. The slot keeps its own copies of
        // what it needs, so nothing points into the mesh any more.
        mesh_data_free(m);
        delete m;
    }
};

frame_world_t &_world()
{
    // Built on the first call, before that benchmark's timed loop, and reused when the library
    // calls the functions again with more iterations.
    static frame_world_t world;
    return world;
}

// A right-handed view along yaw (radians about y, 0 looking along -z),
// pitched down 0.3, 90 degrees wide at 16:9, depth 0..1 to 2048.
void _view_proj(const float eye[3], float yaw, float out[16])
{
    // t is the tangent of half the 90 degree view angle.
    const float pitch = -0.3f, n = 0.1f, f = 2048.0f, aspect = 16.0f / 9.0f, t = 1.0f;
    float fw[3] = {-std::sin(yaw) * std::cos(pitch), std::sin(pitch), -std::cos(yaw) * std::cos(pitch)};
    // Forward crossed with the y axis. Its length is the cosine of the pitch, so it has to be
    // normalised; it would be zero looking straight up or down.
    float r[3] = {-fw[2], 0.0f, fw[0]};
    float rl = std::sqrt(r[0] * r[0] + r[2] * r[2]);
    r[0] /= rl, r[2] /= rl;
    float u[3] = {r[1] * fw[2] - r[2] * fw[1], r[2] * fw[0] - r[0] * fw[2], r[0] * fw[1] - r[1] * fw[0]};
    float view[16] = {};
    for (int c = 0; c < 3; c++) {
        // Matrices are column-major: element 4 * c + row. The rows are right, up and backward, as
        // the view looks along -z.
        view[4 * c + 0] = r[c];
        view[4 * c + 1] = u[c];
        view[4 * c + 2] = -fw[c];
    }
    view[12] = -(r[0] * eye[0] + r[1] * eye[1] + r[2] * eye[2]);
    view[13] = -(u[0] * eye[0] + u[1] * eye[1] + u[2] * eye[2]);
    // Positive, unlike the two above, because the third row is already the negated forward.
    view[14] = fw[0] * eye[0] + fw[1] * eye[1] + fw[2] * eye[2];
    view[15] = 1.0f;
    float proj[16] = {};
    proj[0] = 1.0f / (t * aspect);
    // Negative because Vulkan's clip space has y pointing down.
    proj[5] = -1.0f / t;
    // With proj[14] this maps view z -n to depth 0 and -f to f / f = 1.
    proj[10] = f / (n - f);
    proj[11] = -1.0f;
    proj[14] = n * f / (n - f);
    for (int c = 0; c < 4; c++)
        for (int rr = 0; rr < 4; rr++) {
            // Projection times view, so a point goes through the view first.
            float s = 0.0f;
            for (int k = 0; k < 4; k++)
                s += proj[4 * k + rr] * view[4 * c + k];
            out[4 * c + rr] = s;
        }
}

void BM_NearFrame(benchmark::State &state)
{
    frame_world_t &w = _world();
    r_cull_view_t v = {};
    memcpy(v.camera, w.camera, sizeof v.camera);
    memcpy(v.camera_chunk, w.centre, sizeof v.camera_chunk);
    // Read after _world(), which sets the render distance.
    v.radius = r_mesh_radius();
    v.store = g_store;
    const uint32_t liquids[] = {2};
    v.liquid_materials = liquids;
    v.liquid_count = 1;
    uint64_t frame = 0, bricks = 0, removed = 0;
    for (auto _ : state) {
        // The camera turns a little each frame; the distance order stays.
        _view_proj(w.camera, (float)(frame % 628) * 0.01f, v.view_proj);
        v.frame = ++frame;
        r_chunks_update();
        uint8_t open = 0;
        benchmark::DoNotOptimize(r_scene_cull(&v, &open));
        // The statistics are those of the cull just run, so they are summed before the next one.
        bricks += r_scene_stats_get()->bricks;
        removed += r_scene_stats_get()->removed;
    }
    state.counters["slots"] = (double)g_slots.size();
    state.counters["visible_bricks"] = frame ? (double)bricks / (double)frame : 0.0;
    state.counters["cave_removed"] = frame ? (double)removed / (double)frame : 0.0;
}
BENCHMARK(BM_NearFrame)->Unit(benchmark::kMicrosecond);

// The frame as the renderer runs it: the streaming update, the culling step
// and both scene passes recorded.
void BM_SceneFrame(benchmark::State &state)
{
    frame_world_t &w = _world();
    // Static because g_r_scene keeps its address after the function returns. Apart from the size
    // it is all zero: there is no device behind it.
    static vk_context_t vk{};
    vk.width = 1280;
    vk.height = 720;
    // The library may call this function several times, so scene state left by the previous call
    // is cleared.
    g_r_scene = {};
    g_r_scene.vk = &vk;
    memset((void *)&g_materials, 0, sizeof g_materials);
    const struct {
        uint8_t phase;
        int32_t variant;
    } roles[FB_MATERIALS] = {{0, 0}, {1, 1}, {2, 1}, {0, 1}};
    for (uint32_t m = 0; m < FB_MATERIALS; m++) {
        g_materials.materials[m].pipeline = (VkPipeline_T *)(uintptr_t)(0x100 + m);
        g_materials.materials[m].phase = roles[m].phase;
        g_materials.materials[m].variant = roles[m].variant;
    }
    g_materials.count = FB_MATERIALS;
    const r_scene_ops_t ops = {_count_bind, _count_set, _count_push, _count_buffers, nullptr, _host_upload, nullptr};
    r_scene_ops_set(&ops);
    g_renderer.camera.x = w.camera[0];
    g_renderer.camera.y = w.camera[1];
    g_renderer.camera.z = w.camera[2];
    VkCommandBuffer cmd = (VkCommandBuffer)(uintptr_t)0xc0;
    uint64_t frame = 0, draws = 0, triangles = 0;
    // Reset after the setup, so that device_calls covers this call's frames alone.
    g_recorded = 0;
    for (auto _ : state) {
        r_camera_look_set(&g_renderer.camera, (float)(frame % 628) * 0.01f, -0.3f);
        g_r_scene.frame = ++frame;
        r_chunks_update();
        float aspect = 1.0f, fov = 1.5707964f;
        r_view_params(&aspect, &fov);
        // The cull goes first, since both passes record what it found visible.
        benchmark::DoNotOptimize(r_render_scene_cull(aspect, fov));
        r_render_scene_opaque(cmd, aspect, fov);
        r_render_scene_translucent(cmd, aspect, fov);
        // Read after the translucent pass, so that the totals take in both passes.
        draws += r_scene_stats_get()->draw_calls;
        triangles += r_scene_stats_get()->triangles;
    }
    state.counters["draw_calls"] = frame ? (double)draws / (double)frame : 0.0;
    state.counters["triangles"] = frame ? (double)triangles / (double)frame : 0.0;
    state.counters["device_calls"] = frame ? (double)g_recorded / (double)frame : 0.0;
    // Takes the counting functions and the numbered pipeline handles out of the renderer's
    // globals, so they do not outlive this run.
    r_scene_ops_set(nullptr);
    memset((void *)&g_materials, 0, sizeof g_materials);
}
BENCHMARK(BM_SceneFrame)->Unit(benchmark::kMicrosecond);

} // namespace
