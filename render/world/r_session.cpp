// Render session: see r_session.h.
#include "render/world/r_session.h"

#include <SDL.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "client/graphics/graphics.h"
#include "client/graphics/vk_context.h"
#include "client/graphics/window.h"
#include "client/control/ghost.h"
#include "client/control/lookat.h"
#include "client/session/client_network.h"
#include "client/world/weather_mirror.h"
#include "client/world/world_mirror.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/threads.h"
#include "render/mesh/mesher_solid.h"
#include "render/mesh/model_tables.h"
#include "render/mesh/rotors.h"
#include "render/world/msaa.h"
#include "render/world/r_bricks.h"
#include "render/world/r_celestials.h"
#include "render/world/r_chunks.h"
#include "render/world/r_chunks_stream.h"
#include "render/world/r_cull.h"
#include "render/world/r_materials.h"
#include "render/world/r_mesh_jobs.h"
#include "render/world/r_pipeline.h"
#include "render/world/r_later.h"
#include "render/world/r_passes_scene.h"
#include "render/world/r_sky.h"
#include "render/world/r_slots.h"
#include "render/world/r_slots_gpu.h"
#include "render/world/r_textures.h"
#include "render/world/r_textures_tint.h"
#include "render/world/r_wx.h"
#include "render/world/renderer.h"
#include "world/dimensions.h"

// Starts and ends a world session and holds its worker pools, store reference and remote-player
// box in one static record. A start makes the pools, runs the build step, reads the dimension's
// configuration, places player and camera and only then begins streaming. An end saves where the
// player stood, stops the workers and then releases what they used. The device steps go through a
// table of functions, so the same start and end also run without a device. session_running is set
// as the last state change of a start, and the public calls test it to tell whether there is a
// session.
#define _R_SESSION_TAG "Renderer"

// What a session holds besides the renderer record's shared fields.
struct r_session_state_t {
    thread_pool_t *pools[3]; // A meshing, B far terrain, C edit lane
    r_remote_box_t box;
    std::vector<uint16_t> material_map; // block id * 3 + phase
    // Held from r_session_begin to r_session_end; streaming reaches the chunk store through it.
    client_store_ref_t *store;
};

static r_session_state_t _rsession_state;

static vk_context_t *_rsession_real_context(void)
{
    return g_renderer.graphics ? graphics_vk_get(g_renderer.graphics) : nullptr;
}

static bool _rsession_real_build(vk_context_t *vk);
static void _rsession_real_stream_begin(thread_pool_t *pool_a, thread_pool_t *pool_c);
static void _rsession_real_release(vk_context_t *vk);

static const r_session_ops_t _rsession_real_ops = {_rsession_real_context, _rsession_real_build,
                                                   _rsession_real_stream_begin, _rsession_real_release};

// Headless: a context only the sample-count rule reads.
static vk_context_t *_rsession_headless_context(void)
{
    // Static because g_renderer.vk keeps the pointer for the whole session. Its null device makes
    // r_session_end skip the wait for the GPU.
    static vk_context_t vk{};
    vk.sample_counts = 1;
    return &vk;
}
static bool _rsession_headless_build(vk_context_t *)
{
    return true;
}
static void _rsession_headless_stream(thread_pool_t *, thread_pool_t *) {}
static void _rsession_headless_release(vk_context_t *) {}

const r_session_ops_t r_session_headless_ops = {_rsession_headless_context, _rsession_headless_build,
                                                _rsession_headless_stream, _rsession_headless_release};

static r_session_ops_t _rsession_ops = _rsession_real_ops;

void r_session_ops_set(const r_session_ops_t *ops)
{
    // The table is copied, so the caller's may go afterwards. Change it only between sessions, or
    // a session built by one table would be released by another.
    _rsession_ops = ops ? *ops : _rsession_real_ops;
}

void r_session_pool_sizes(uint32_t hardware_threads, uint32_t out[3])
{
    // Raising the count to 3 before subtracting keeps 0 from wrapping and leaves each pool at
    // least one thread. With 8 threads n is 7, giving 4, 3 and 1; with 1 thread n is 2, giving 1,
    // 1 and 1.
    uint32_t n = (hardware_threads > 3 ? hardware_threads : 3) - 1;
    out[0] = n - n / 2;
    out[1] = n / 2;
    out[2] = 1;
}

thread_pool_t *r_session_pool_get(uint32_t which)
{
    // Gives null during a start as well, since session_running is set at its end; r_session_begin
    // therefore passes the pools to stream_begin as arguments.
    return which < 3 && g_renderer.session_running.load() ? _rsession_state.pools[which] : nullptr;
}

thread_pool_t *r_lod_pool_get(void)
{
    return r_session_pool_get(1);
}

const r_remote_box_t *r_remote_box_get(void)
{
    return &_rsession_state.box;
}

// The start position: the server's spawn, or the resume record's player
// when it belongs to this join.
struct r_session_start_t {
    double position[3];
    uint16_t dimension;
    bool resume;
};

// Takes the server's spawn first and overwrites it when the resume record is valid. The join
// epochs must match, so a position saved under an earlier join is not used in a new one. Without a
// network the result is the origin of dimension 0 with resume false.
static r_session_start_t _rsession_start_pick(void)
{
    r_session_start_t s{};
    client_network_t *net = client_network_get();
    if (!net)
        return s;
    client_network_spawn_get(net, s.position, &s.dimension);
    const r_resume_t &r = g_renderer.resume;
    if (r.valid && r.join_epoch == client_network_join_epoch_get(net)) {
        memcpy(s.position, r.position, sizeof s.position);
        s.dimension = r.dimension;
        s.resume = true;
    }
    return s;
}

bool r_session_can_begin(void)
{
    // Uses the same choice as r_session_begin, so the dimension tested is the one a start would
    // load, including one taken from the resume record.
    return dimension_config_published(_rsession_start_pick().dimension);
}

// Runs one timed step and logs its duration.
template <typename F> static bool _rsession_timed(const char *label, F step)
{
    uint64_t t0 = time_monotonic_us_get();
    bool ok = step();
    logger_log(LOG_INFO, _R_SESSION_TAG, "Session begin: %s took %.1f ms", label,
               (double)(time_monotonic_us_get() - t0) / 1000.0);
    return ok;
}

// Also cleans up after a partial create, hence the test on each pool. C and A end before
// r_mesh_jobs_shutdown, so the job state outlives their workers, and the null pointers make a
// second call skip the pools.
static void _rsession_pools_destroy(void)
{
    r_session_state_t &s = _rsession_state;
    if (s.pools[2])
        thread_pool_destroy(s.pools[2]);
    if (s.pools[0])
        thread_pool_destroy(s.pools[0]);
    r_mesh_jobs_shutdown();
    if (s.pools[1])
        thread_pool_destroy(s.pools[1]);
    s.pools[0] = s.pools[1] = s.pools[2] = nullptr;
}

static bool _rsession_pools_create(void)
{
    uint32_t sizes[3];
    r_session_pool_sizes(thread_hardware_concurrency(), sizes);
    r_session_state_t &s = _rsession_state;
    s.pools[0] = thread_pool_create_background(sizes[0]);
    // Each step runs only if the one before it worked, so a non-null pools[2] proves that all
    // three pools and the mesh jobs exist.
    bool jobs = s.pools[0] && r_mesh_jobs_init();
    s.pools[1] = jobs ? thread_pool_create_background(sizes[1]) : nullptr;
    s.pools[2] = s.pools[1] ? thread_pool_create(sizes[2]) : nullptr;
    if (s.pools[2])
        return true;
    _rsession_pools_destroy();
    return false;
}

static void _rsession_box_destroy(vk_context_t *vk)
{
    r_remote_box_t &b = _rsession_state.box;
    // Without an allocator, as in a headless session, there is nothing to free and only the record
    // is cleared. Clearing also puts index_count back to 0, which tells readers that there is no
    // box.
    if (vk && vk->allocator) {
        void *pairs[3][2] = {{b.vertex_buffer, b.vertex_alloc},
                             {b.index_buffer, b.index_alloc},
                             {b.position_buffer, b.position_alloc}};
        for (auto &p : pairs)
            if (p[0])
                vk_alloc_buffer_destroy(vk->allocator, (VkBuffer)p[0], (vk_allocation_t *)p[1]);
    }
    b = {};
}

// The remote players' 0.6 x 1.8 x 0.6 box: 24 vertices, 36 indices.
static bool _rsession_box_build(vk_context_t *vk)
{
    static const float corners[8][3] = {{0, 0, 0},      {0.6f, 0, 0},      {0.6f, 0, 0.6f},      {0, 0, 0.6f},
                                        {0, 1.8f, 0},   {0.6f, 1.8f, 0},   {0.6f, 1.8f, 0.6f},   {0, 1.8f, 0.6f}};
    static const uint8_t faces[6][4] = {{0, 1, 2, 3}, {4, 7, 6, 5}, {0, 4, 5, 1},
                                        {3, 2, 6, 7}, {0, 3, 7, 4}, {1, 5, 6, 2}};
    static const float normals[6][3] = {{0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}};
    // Four vertices per face instead of eight shared corners, because each corner needs a
    // different normal on each of its three faces.
    block_vertex_t vertices[24] = {};
    float positions[24][4] = {};
    uint32_t indices[36];
    for (uint32_t f = 0; f < 6; f++) {
        for (uint32_t k = 0; k < 4; k++) {
            block_vertex_t &v = vertices[f * 4 + k];
            memcpy(v.pos, corners[faces[f][k]], sizeof v.pos);
            // Copies three floats into a row of four; the fourth stays 0 from the initialiser.
            memcpy(positions[f * 4 + k], corners[faces[f][k]], 12);
            memcpy(v.normal, normals[f], sizeof v.normal);
            v.shade = 1.0f;
            v.emissive = 0x80FFFF00u;
            v.material = 0x0F0000FFu;
        }
        // Splits each face into two triangles over its own four vertices. Face 1 starts at vertex
        // 4 and gets the indices 4, 5, 6 and 4, 6, 7.
        const uint32_t quad[6] = {0, 1, 2, 0, 2, 3};
        for (uint32_t k = 0; k < 6; k++)
            indices[f * 6 + k] = f * 4 + quad[k];
    }
    r_remote_box_t &b = _rsession_state.box;
    VkBuffer buffer = VK_NULL_HANDLE;
    vk_allocation_t *alloc = nullptr;
    if (!r_buffer_upload(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, vertices, sizeof vertices, &buffer, &alloc))
        return false;
    // Recorded at once, so that _rsession_box_destroy can free the vertex buffer if the index
    // upload fails.
    b.vertex_buffer = (void *)buffer, b.vertex_alloc = (void *)alloc;
    if (!r_buffer_upload(VK_BUFFER_USAGE_INDEX_BUFFER_BIT, indices, sizeof indices, &buffer, &alloc)) {
        _rsession_box_destroy(vk);
        return false;
    }
    b.index_buffer = (void *)buffer, b.index_alloc = (void *)alloc;
    // The position buffer is optional: if its upload fails the box still counts as built, with
    // position_buffer null.
    if (r_buffer_upload(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, positions, sizeof positions, &buffer, &alloc))
        b.position_buffer = (void *)buffer, b.position_alloc = (void *)alloc;
    b.index_count = 36;
    return true;
}

static void _rsession_effects_destroy(vk_context_t *vk)
{
    // Serves a failed start as well as a normal end, so each effect is tested before it is
    // destroyed. The pointers are cleared afterwards, and a second call finds nothing to do.
    r_scene_session_t &s = g_r_scene;
    if (s.celestials)
        r_celestials_destroy(vk, s.celestials);
    s.celestials = nullptr;
    if (s.sky)
        r_sky_destroy(vk, s.sky);
    if (s.weather)
        r_weather_destroy(vk, s.weather);
    if (s.volumetric)
        r_volumetric_destroy(vk, s.volumetric);
    if (g_renderer.clouds)
        r_clouds_destroy(vk, g_renderer.clouds);
    if (s.bloom)
        r_bloom_destroy(vk, s.bloom);
    s.sky = nullptr, s.weather = nullptr, s.volumetric = nullptr, s.bloom = nullptr;
    g_renderer.clouds = nullptr;
}

static void _rsession_models_destroy(void)
{
    r_item_baked_destroy();
    r_shapes_baked_destroy();
    r_baked_destroy();
    r_tint_reset();
}

// Releases what a failed start built, in reverse order.
static void _rsession_build_undo(vk_context_t *vk)
{
    // The GPU may still be working on uploads from the steps that succeeded, and Vulkan forbids
    // destroying objects in use. The context may also have no device.
    if (vk && vk->device)
        vkDeviceWaitIdle(vk->device);
    r_msaa_reset();
    _rsession_box_destroy(vk);
    r_lod_session_end();
    _rsession_effects_destroy(vk);
    r_materials_destroy();
    r_pipeline_destroy();
    r_uploads_drop();
    r_pending_flush(true);
    r_textures_destroy();
    _rsession_models_destroy();
}

// Runs the device steps in order. Model bakes, textures, pipelines, materials and sky are
// required, and the first failure among them undoes the whole build. Bloom, weather, far terrain,
// volumetric light, clouds and the remote-player box are optional: without them the session starts
// with a warning and that part missing.
static bool _rsession_real_build(vk_context_t *vk)
{
    r_scene_session_t &s = g_r_scene;
    bool ok = _rsession_timed("block model bake", r_baked_build) && _rsession_timed("shape bake", r_shapes_baked_build) &&
              _rsession_timed("item model bake", r_item_baked_build);
    if (ok) {
        // r_tint_slots_build reports no result, so the wrapper returns true to fit the timed step.
        _rsession_timed("tint palette", [] {
            r_tint_slots_build();
            return true;
        });
        ok = _rsession_timed("texture decode+upload", r_textures_build);
    }
    if (!ok) {
        _rsession_build_undo(vk);
        return false;
    }
    // The pipeline step's time includes the scene target's creation.
    uint64_t t0 = time_monotonic_us_get();
    // Back to the unlatched state first, so a session without bloom does not inherit the last
    // one's sample count. The latch must come before r_pipeline_build, because a Vulkan pipeline
    // has its sample count fixed when it is created.
    r_msaa_reset();
    s.bloom = r_bloom_create(vk);
    if (s.bloom)
        r_msaa_latch(vk);
    else
        logger_log(LOG_WARN, _R_SESSION_TAG,
                   "Bloom unavailable (post shaders missing?) — MSAA is off with it, it needs the same target");
    ok = r_pipeline_build();
    logger_log(LOG_INFO, _R_SESSION_TAG, "Session begin: %s took %.1f ms", "pipeline build",
               (double)(time_monotonic_us_get() - t0) / 1000.0);
    // Skipped when the pipelines failed; the sky below depends on this result in turn, so one
    // check covers all three.
    ok = ok && _rsession_timed("material/shader compile", r_materials_build);
    if (ok) {
        s.sky = r_sky_create(vk);
        ok = s.sky != nullptr;
    }
    if (!ok) {
        _rsession_build_undo(vk);
        return false;
    }
    s.weather = r_weather_create(vk);
    if (!s.weather)
        logger_log(LOG_WARN, _R_SESSION_TAG, "Weather visuals unavailable — clouds/overlays disabled");
    if (!r_lod_session_begin())
        logger_log(LOG_WARN, _R_SESSION_TAG, "LOD cache unavailable — far terrain disabled");
    // Volumetric light and clouds are tried only with bloom. Clouds need the weather object too,
    // since they are created with the set layout of its map.
    if (s.bloom) {
        s.volumetric = r_volumetric_create(vk, r_block_set_layout_get());
        if (!s.volumetric)
            logger_log(LOG_WARN, _R_SESSION_TAG, "Volumetric lighting unavailable (post shaders missing?)");
        if (s.weather) {
            uint64_t c0 = time_monotonic_ms_get();
            g_renderer.clouds = r_clouds_create(vk, r_weather_map_set_layout(s.weather));
            if (g_renderer.clouds)
                logger_log(LOG_DEBUG, _R_SESSION_TAG, "Cloud noise generated in %llu ms",
                           (unsigned long long)(time_monotonic_ms_get() - c0));
        }
        if (!g_renderer.clouds)
            logger_log(LOG_WARN, _R_SESSION_TAG, "Volumetric clouds unavailable: no clouds this session");
    }
    if (!_rsession_box_build(vk))
        logger_log(LOG_WARN, _R_SESSION_TAG, "Failed to build the remote-player box mesh");
    return true;
}

static chunk_store_t *_rsession_store(void)
{
    // Reads the reference on each call, so it gives null once _rsession_store_release has run.
    return _rsession_state.store ? _rsession_state.store->store : nullptr;
}

static bool _rsession_motion_pending(const int32_t pos[3], uint32_t window_ms)
{
    const client_chunk_pos_t c = {pos[0], pos[1], pos[2]};
    return client_network_motion_pending(client_network_get(), &c, window_ms);
}

// Copies the network's motion records of one chunk into the renderer's own type. The network's
// array is freed here on each path, while the copy in *out passes to the caller. No motions and a
// failed allocation look alike: null and a count of 0.
static uint32_t _rsession_motion_snapshot(const int32_t pos[3], r_motion_t **out)
{
    *out = nullptr;
    const client_chunk_pos_t c = {pos[0], pos[1], pos[2]};
    client_block_motion_t *motions = nullptr;
    size_t n = client_network_motion_snapshot(client_network_get(), &c, &motions);
    if (!n || !motions) {
        mem_free_q(motions);
        return 0;
    }
    auto *copy = (r_motion_t *)mem_calloc_q(n, sizeof(r_motion_t));
    for (size_t i = 0; copy && i < n; i++)
        copy[i] = {motions[i].x, motions[i].y, motions[i].z, motions[i].kind, motions[i].value, motions[i].first_seen};
    mem_free_q(motions);
    *out = copy;
    return copy ? (uint32_t)n : 0;
}

static uint8_t _rsession_tint_slot(double x, double z)
{
    client_network_t *net = client_network_get();
    // Without a network the climate is 0, which still maps to a slot. The lookup uses the player's
    // dimension, so that must be set before streaming asks for tints.
    uint16_t climate = net ? client_network_climate_at(net, g_renderer.player.dimension, x, z) : 0;
    return (uint8_t)r_tint_slot_of_climate(climate);
}

static void _rsession_real_stream_begin(thread_pool_t *pool_a, thread_pool_t *pool_c)
{
    static const r_stream_ops_t ops = {_rsession_store,  _rsession_motion_pending, _rsession_motion_snapshot,
                                       _rsession_tint_slot, r_slot_add,             nullptr};
    // The scene's context and the scene and near hooks are in place before r_stream_begin, so that
    // streaming finds them from its first job. Pool B is not handed over here.
    g_r_scene.vk = g_renderer.vk;
    r_scene_ops_set(r_scene_ops_vk());
    r_near_ops_set(&g_slots_near_ops);
    r_stream_begin(&ops, pool_a, pool_c);
}

// Expects an idle device and finished workers; r_session_end sees to both before the call. It
// frees what _rsession_real_build made, plus the slots that streaming filled since, and does not
// wait for the GPU itself.
static void _rsession_real_release(vk_context_t *vk)
{
    r_slots_clear();
    r_lod_session_end();
    r_uploads_drop();
    r_pending_flush(true);
    r_materials_destroy();
    r_pipeline_destroy();
    r_textures_destroy();
    _rsession_box_destroy(vk);
    _rsession_effects_destroy(vk);
    _rsession_models_destroy();
}

// Mesher tables over the session's models, materials and dimension.
static void _rsession_mesh_tables_set(void)
{
    r_session_state_t &s = _rsession_state;
    // Three entries per block id, so id 5 in phase 2 is at index 17. All start at 0, and the copy
    // stops at the shorter of the two tables, leaving ids without a material entry at material 0.
    s.material_map.assign((size_t)g_model_tables.block_count * 3, 0);
    for (uint32_t i = 0; g_materials.block && i < g_materials.block_ids * 3 && i < s.material_map.size(); i++)
        s.material_map[i] = g_materials.block[i];
    // Static because the table handed over carries a pointer to it; a local array would end with
    // this function.
    static uint8_t variants[R_MATERIALS_MAX];
    for (uint32_t m = 0; m < g_materials.count && m < R_MATERIALS_MAX; m++)
        variants[m] = (uint8_t)g_materials.materials[m].variant;
    r_mesh_tables_t t = {};
    t.blocks = g_model_tables.blocks;
    t.block_count = g_model_tables.block_count;
    t.shapes = g_model_tables.shapes;
    t.shape_count = g_model_tables.shape_count;
    t.material_map = s.material_map.empty() ? nullptr : s.material_map.data();
    // Points into g_renderer.dim and is no copy, so the mesher's parameters live as long as that
    // record.
    t.params = &g_renderer.dim.physics;
    t.variants = variants;
    t.material_count = g_materials.count;
    r_mesh_tables_set(&t);
    r_bricks_models_set(g_model_tables.blocks, g_model_tables.block_count, g_model_tables.shapes,
                        g_model_tables.shape_count);
    // The placement ghost and the fog's sky cover read the same tables.
    g_renderer.block_models = g_model_tables.blocks;
    g_renderer.block_model_count = g_model_tables.block_count;
    g_renderer.shape_models = g_model_tables.shapes;
    g_renderer.shape_model_count = g_model_tables.shape_count;
    r_mesher_empty_def_set(g_renderer.dim.empty_block);
}

static void _rsession_store_release(void)
{
    // Clearing the pointer keeps a reference from being released twice: r_session_end comes here
    // even when no session is running.
    if (_rsession_state.store)
        client_store_ref_release(_rsession_state.store);
    _rsession_state.store = nullptr;
}

static int32_t _rsession_chunk_of(double v)
{
    // Floor, not a plain cast, keeps negative positions in the right chunk: -0.5 gives -1 where a
    // cast would give 0. A position of 130 gives 2.
    return (int32_t)std::floor((float)v / 64.0f);
}

// The dimension's bodies, replacing any built before (no device: none).
static void _rsession_celestials_build(vk_context_t *vk, const json_doc_t *doc)
{
    const json_value_t *ambience = doc && doc->IsObject() ? json_member(doc, "ambience") : nullptr;
    const json_value_t *list = ambience ? json_member(ambience, "celestials") : nullptr;
    // A missing document, a missing list or one of the wrong type ends here and leaves the
    // celestials as they are, which is null in a fresh start.
    if (!list || !list->IsArray())
        return;
    if (g_r_scene.celestials)
        r_celestials_destroy(vk, g_r_scene.celestials);
    g_r_scene.celestials = r_celestials_create(vk, list);
}

bool r_session_begin(void)
{
    if (g_renderer.session_running.load())
        return true;
    vk_context_t *vk = _rsession_ops.context();
    if (!vk)
        return false;
    g_renderer.vk = vk;
    g_renderer.latch_primary = 0;
    if (!_rsession_pools_create()) {
        g_renderer.vk = nullptr;
        return false;
    }
    if (!_rsession_ops.build(vk)) {
        r_msaa_reset();
        _rsession_pools_destroy();
        g_renderer.vk = nullptr;
        return false;
    }
    // Restarts are decided against what this start wanted, not against the
    // latch: without a scene target the latch stays at 1 whatever is wanted.
    g_renderer.msaa_wanted = r_msaa_wanted(vk);

    r_session_start_t start = _rsession_start_pick();
    uint16_t dimension = start.dimension;
    r_dim_visuals_reset(dimension);
    json_doc_t *doc = dimension_config_doc_alloc(dimension);
    if (!doc)
        logger_log(LOG_ERROR, _R_SESSION_TAG, "Dimension %u: no config from the server", (unsigned)dimension);
    r_dim_visuals_read(dimension, doc);
    _rsession_celestials_build(vk, doc);
    // The document belongs to this function and goes once the visuals and the celestials have been
    // read from it.
    delete doc;
    g_renderer.gravity = g_renderer.dim.gravity;
    g_renderer.empty_block = g_renderer.frame_empty_block = g_renderer.dim.empty_block;
    g_renderer.atmosphere = g_renderer.dim.atmosphere;
    r_wx_session_begin();
    // Needs the models and materials from the build and the dimension values read above.
    _rsession_mesh_tables_set();

    r_camera_init(&g_renderer.camera, start.position);
    if (start.resume)
        r_camera_look_set(&g_renderer.camera, g_renderer.resume.yaw, g_renderer.resume.pitch);
    // Clears the whole record, so a resumed player keeps position and dimension while everything
    // else in it starts from zero.
    memset(&g_renderer.player, 0, sizeof g_renderer.player);
    g_renderer.player.move.x = start.position[0];
    g_renderer.player.move.y = start.position[1];
    g_renderer.player.move.z = start.position[2];
    g_renderer.player.dimension = dimension;
    g_renderer.player_dimension.store(dimension, std::memory_order_relaxed);
    // The lock and queue fields are changed under camera_mutex. A resume keeps queued requests and
    // applies the requested lock; a start at the spawn drops them. The outcome is copied into
    // locked so that the camera can be placed after unlocking.
    thread_mutex_lock(&g_renderer.camera_mutex);
    if (start.resume) {
        g_renderer.camera_locked = g_renderer.lock_request;
    } else {
        g_renderer.lock_request = g_renderer.position_queued = g_renderer.direction_queued = 0;
        memset(g_renderer.queued_position, 0, sizeof g_renderer.queued_position);
        g_renderer.queued_yaw = g_renderer.queued_pitch = 0.0f;
        g_renderer.camera_locked = 0;
    }
    g_renderer.camera_hold = 0;
    bool locked = g_renderer.camera_locked != 0;
    thread_mutex_unlock(&g_renderer.camera_mutex);
    // A locked camera may stand away from the player, so it returns to its own saved place. A free
    // one goes to eye height above the feet.
    if (locked) {
        g_renderer.camera.x = g_renderer.resume.camera[0];
        g_renderer.camera.y = g_renderer.resume.camera[1];
        g_renderer.camera.z = g_renderer.resume.camera[2];
    } else {
        g_renderer.camera.x = (float)start.position[0];
        g_renderer.camera.y = (float)(start.position[1] + R_EYE_HEIGHT);
        g_renderer.camera.z = (float)start.position[2];
    }

    // Taken from the feet and not from the camera, so a locked camera far away does not move the
    // first chunk. A start at x = 100 lies in chunk 1.
    for (int a = 0; a < 3; a++)
        g_renderer.spawn_chunk[a] = g_renderer.camera_chunk[a] = _rsession_chunk_of(start.position[a]);
    client_network_t *net = client_network_get();
    g_renderer.join_epoch = net ? client_network_join_epoch_get(net) : 0;
    // Any reference still held is given back before the pointer is overwritten, or it could not be
    // released later.
    _rsession_store_release();
    _rsession_state.store = net ? client_network_store_acquire(net) : nullptr;
    // Comes after the store, the mesh tables and the player's dimension are set, because the
    // streaming callbacks read them.
    _rsession_ops.stream_begin(_rsession_state.pools[0], _rsession_state.pools[2]);
    r_stream_camera_chunk_set(g_renderer.camera_chunk);
    r_cull_reset();
    r_scene_passes_reset();
    g_renderer.frame_counter = 0;
    g_renderer.ready_sent = 0;
    g_renderer.dim_changed = 0;
    // One clock reading for both, so the first frame's time is measured from the session's start.
    g_renderer.last_frame_ms = g_renderer.session_start_ms = time_monotonic_ms_get();
    g_renderer.session_starts++;
    // Set when everything above is ready; from here r_session_pool_get hands out the pools.
    g_renderer.session_running.store(1);
    logger_log(LOG_INFO, _R_SESSION_TAG, "World session started (spawn %.1f,%.1f,%.1f dim %u)", start.position[0],
               start.position[1], start.position[2], (unsigned)dimension);
    return true;
}

void r_session_end(void)
{
    if (!g_renderer.session_running.load()) {
        _rsession_store_release();
        return;
    }
    vk_context_t *vk = g_renderer.vk;
    r_rotors_reset();
    r_block_light_reset();
    client_network_t *net = client_network_get();
    r_resume_t &r = g_renderer.resume;
    // The record is written before anything is torn down. Feet and camera are saved separately
    // because a locked camera can be elsewhere. Without a network it is marked invalid, and the
    // next start uses the spawn.
    r.valid = net ? 1 : 0;
    r.join_epoch = net ? client_network_join_epoch_get(net) : 0;
    r.position[0] = g_renderer.player.move.x;
    r.position[1] = g_renderer.player.move.y;
    r.position[2] = g_renderer.player.move.z;
    r.dimension = g_renderer.player.dimension;
    r.yaw = g_renderer.camera.yaw;
    r.pitch = g_renderer.camera.pitch;
    r.camera[0] = g_renderer.camera.x;
    r.camera[1] = g_renderer.camera.y;
    r.camera[2] = g_renderer.camera.z;
    // Frames already submitted may still use the meshes and buffers destroyed below.
    if (vk && vk->device)
        vkDeviceWaitIdle(vk->device);
    r_block_preview_reset();
    r_item_meshes_destroy();
    r_remotes_destroy();
    r_ghost_destroy();
    r_wires_destroy();
    r_lod_hooks_detach();
    lookat_clear();
    // Pools first: their workers finish every queued job before the slots go.
    _rsession_pools_destroy();
    // No worker can call into streaming any more, and the slots it filled are still there for
    // release to clear.
    r_stream_end();
    r_near_ops_set(nullptr);
    r_sky_block_mask_cache_clear();
    r_cull_reset();
    // These point into the baked model tables, so they are dropped before release destroys the
    // models.
    g_renderer.block_models = g_renderer.shape_models = nullptr;
    g_renderer.block_model_count = g_renderer.shape_model_count = 0;
    _rsession_ops.release(vk);
    r_scene_ops_set(nullptr);
    r_scene_passes_reset();
    // Only after release, which finds the effects to destroy through this record.
    g_r_scene = {};
    // The mesher's table points into material_map, so it is withdrawn before the map is cleared.
    r_mesh_tables_set(nullptr);
    r_bricks_models_set(nullptr, 0, nullptr, 0);
    _rsession_state.material_map.clear();
    _rsession_store_release();
    // Relative mode hides and holds the cursor, so it is turned off here to give the pointer back
    // to the user.
    if (g_renderer.mouse_captured) {
        SDL_SetRelativeMouseMode(SDL_FALSE);
        g_renderer.mouse_captured = 0;
    }
    r_msaa_reset();
    g_renderer.session_running.store(0);
    g_renderer.ready_sent = 0;
    g_renderer.vk = nullptr;
    logger_log(LOG_INFO, _R_SESSION_TAG, "World session ended");
}

bool r_session_restart(bool at_spawn)
{
    r_session_end();
    // Must stand between the two calls: r_session_end writes the record anew and r_session_begin
    // reads it. With valid at 0 the start falls back to the server's spawn.
    if (at_spawn)
        g_renderer.resume.valid = 0;
    return r_session_begin();
}
