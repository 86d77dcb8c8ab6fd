// Renderer queries over the client's world copy and the frame: block light
// at a cell, with a one-entry cache so that a reader asking every frame for
// the same cell computes the light volume again only when that cell's chunk
// changes, the published mesh and GPU statistics, and what the ambience
// hears from the camera's place. Main thread.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "client/graphics/graphics.h"
#include "client/graphics/vk_context.h"
#include "client/graphics/vk_frame.h"

#include "client/session/client_network.h"
#include "client/world/world_mirror.h"
#include "content/sounds.h"
#include "engine/platform.h"
#include "physics/phys_field.h"
#include "physics/phys_heat.h"
#include "physics/physics_params.h"
#include "render/mesh/mesher_light.h"
#include "render/world/r_bricks.h"
#include "render/world/msaa.h"
#include "render/world/r_chunks_stream.h"
#include "render/world/r_cull.h"
#include "render/world/r_dimension.h"
#include "render/world/r_fog.h"
#include "render/world/r_mesh_jobs.h"
#include "render/world/r_overlay.h"
#include "render/world/r_session.h"
#include "render/world/r_shadow.h"
#include "render/world/r_slots.h"
#include "render/world/r_wx.h"
#include "render/world/renderer.h"
#include "render/world/renderer_views.h"
#include "world/chunk_cells.h"
#include "world/chunk_snapshot.h"
#include "world/chunk_store.h"

// Answers queries about light, sky and temperature at a cell, about rendering load, and about the
// surroundings that sounds depend on. World queries take a reference to the client's chunk store,
// hold its edit lock while reading live cells and return the reference before they end. Block
// light works from chunk snapshots instead, so its costly computation is not done under that lock,
// and the last answer stays in a static cache. GPU figures are gathered by r_gpu_stats_publish and
// copied out on request. Much of this state is static and unguarded, so the calls belong on one
// thread.
struct _rsq_light_cache_t {
    int32_t cell[3];
    uint32_t revision;
    uint8_t valid, result;
    uint8_t rgb[3], sky;
};
static _rsq_light_cache_t _rsq_light;
static uint64_t _rsq_light_computes;

// r_block_light_reset leaves this count alone, so the difference between two readings tells how
// often the cache missed in between.
uint64_t r_block_light_computes(void)
{
    return _rsq_light_computes;
}

void r_block_light_reset(void)
{
    // Zeroing clears valid, which makes the next query compute again even for the same cell and
    // revision.
    _rsq_light = {};
}

static void _rsq_light_compute(chunk_store_t *store, const int32_t pos[3], int32_t x, int32_t y, int32_t z)
{
    chunk_snapshot_t *snaps[27] = {};
    chunk_t *chunks[27] = {};
    // x fastest, then z, then y: index 13 is the cell's chunk.
    for (int32_t dy = -1; dy <= 1; dy++)
        for (int32_t dz = -1; dz <= 1; dz++)
            for (int32_t dx = -1; dx <= 1; dx++) {
                // The neighbour at dx = 1 with dy and dz 0 gets 9 + 3 + 2 = 14, and the far corner
                // with all three at 1 gets 26. Chunks that are not loaded leave their entry null.
                uint32_t i = (uint32_t)((dy + 1) * 9 + (dz + 1) * 3 + (dx + 1));
                chunk_t *c = chunk_store_acquire(store, pos[0] + dx, pos[1] + dy, pos[2] + dz);
                if (!c)
                    continue;
                snaps[i] = chunk_snapshot_acquire(c);
                // The chunk can go back at once because the snapshot stands in for it from here.
                // The snapshots themselves are held until the light has been computed and sampled.
                chunk_store_release(store, c);
                chunks[i] = snaps[i] ? const_cast<chunk_t *>(chunk_snapshot_chunk_get(snaps[i])) : nullptr;
            }
    static uint64_t roof[9][64];
    r_sky_roof_scout(store, pos, roof);
    const r_mesh_tables_t *t = r_mesh_tables_get();
    uint16_t *volume = mesher_light_compute(chunks, t ? t->blocks : nullptr, t ? t->block_count : 0,
                                            t ? t->shapes : nullptr, t ? t->shape_count : 0, t ? t->params : nullptr,
                                            &roof[0][0]);
    // Sampling wants coordinates within the centre chunk, 0 to 63. For x = -1 the chunk is -1, so
    // the local value is -1 + 64 = 63.
    _rsq_light.result = mesher_light_sample(volume, x - pos[0] * 64, y - pos[1] * 64, z - pos[2] * 64, _rsq_light.rgb,
                                            &_rsq_light.sky)
                            ? 1
                            : 0;
    mem_free(volume);
    for (chunk_snapshot_t *s : snaps)
        if (s)
            chunk_snapshot_release(s);
    _rsq_light_computes++;
}

bool renderer_block_light_get(int32_t x, int32_t y, int32_t z, uint8_t rgb[3], uint8_t *sky)
{
    if (!g_renderer.session_running.load())
        return false;
    client_store_ref_t *ref = client_network_store_acquire(client_network_get());
    if (!ref)
        return false;
    int32_t pos[3] = {r_block_to_chunk(x), r_block_to_chunk(y), r_block_to_chunk(z)};
    chunk_t *chunk = chunk_store_acquire(ref->store, pos[0], pos[1], pos[2]);
    if (!chunk) {
        client_store_ref_release(ref);
        return false;
    }
    chunk_store_edit_lock(ref->store);
    // Read under the edit lock so that an edit cannot change it midway. The chunk is released
    // right after, as the computation acquires its own.
    uint32_t revision = chunk_revision_get(chunk);
    chunk_store_edit_unlock(ref->store);
    chunk_store_release(ref->store, chunk);
    _rsq_light_cache_t &c = _rsq_light;
    if (!c.valid || c.cell[0] != x || c.cell[1] != y || c.cell[2] != z || c.revision != revision) {
        c.cell[0] = x, c.cell[1] = y, c.cell[2] = z;
        c.revision = revision;
        c.valid = 1;
        _rsq_light_compute(ref->store, pos, x, y, z);
    }
    client_store_ref_release(ref);
    // A failed sample is cached like a good one, so asking again does not repeat the work. On
    // false, rgb and sky are left untouched.
    if (!c.result)
        return false;
    if (rgb)
        memcpy(rgb, c.rgb, 3);
    if (sky)
        *sky = c.sky;
    return true;
}

// --- Statistics -------------------------------------------------------------

struct _rsq_gpu_published_t {
    uint8_t published;
    renderer_gpu_stats_t stats;
    uint64_t last_us;
    float smoothed_ms;
};
static _rsq_gpu_published_t _rsq_gpu;

static uint32_t _rsq_slots_dirty(void)
{
    uint32_t n = 0;
    // A slot that both needs a remesh and has dirty bricks counts once.
    for (uint32_t i = 0; i < g_slots.count; i++)
        n += g_slots.slots[i].needs_remesh || g_slots.slots[i].dirty_bricks ? 1 : 0;
    return n;
}

void r_gpu_stats_publish(void)
{
    // Falls back to the graphics module's context, so frame time and size are still published
    // before the renderer has its own.
    vk_context_t *vk = g_renderer.vk ? g_renderer.vk : graphics_vk_get(graphics_get());
    if (!vk)
        return;
    renderer_gpu_stats_t &s = _rsq_gpu.stats;
    uint64_t now = time_monotonic_us_get();
    // The first call has no earlier time and only stores one. After that each frame moves the
    // average by a tenth of the difference: from 16 ms, a frame of 26 ms gives 17 ms.
    if (_rsq_gpu.last_us) {
        float d = (float)((double)(now - _rsq_gpu.last_us) / 1000.0);
        _rsq_gpu.smoothed_ms = _rsq_gpu.smoothed_ms > 0.0f ? _rsq_gpu.smoothed_ms + (d - _rsq_gpu.smoothed_ms) * 0.1f : d;
    }
    _rsq_gpu.last_us = now;
    s.cpu_frame = _rsq_gpu.smoothed_ms;
    float zones[VK_GPU_ZONE_COUNT] = {};
    s.has_gpu_times = vk_gpu_zones_get(vk, zones) ? 1 : 0;
    // The indices match the zone numbers the pre-pass opens. Scene time contains the cloud, copy
    // and reflection times, so adding them up would count those twice.
    s.frame = zones[0], s.shadow = zones[1], s.scene = zones[2], s.clouds = zones[3];
    s.fluid_copy = zones[4], s.fluid_ssr = zones[5];
    s.volumetric = zones[6], s.bloom = zones[7], s.final = zones[8];
    bool session = g_renderer.session_running.load();
    s.chunks = session ? g_slots.count : 0;
    // The last shadow pass's counters; the map size stays 0 while shadows
    // are off (the 1 x 1 placeholder is no map).
    int32_t quality = session ? r_shadow_quality_get() : 0;
    const r_shadow_stats_t *shadow = quality > 0 ? r_shadow_stats_get() : nullptr;
    s.shadow_dim = quality > 0 ? r_shadow_map_size() : 0;
    s.shadow_extent = quality > 0 ? r_shadow_extent_for(quality) : 0.0f;
    s.shadow_chunks = shadow ? shadow->chunks : 0;
    s.shadow_draws = shadow ? shadow->draws : 0;
    s.shadow_triangles = shadow ? shadow->triangles : 0;
    const r_scene_stats_t *scene = session ? r_scene_stats_get() : nullptr;
    s.scene_chunks = scene ? scene->chunks : 0;
    s.scene_bricks = scene ? scene->bricks : 0;
    s.scene_hidden = scene ? scene->removed : 0;
    s.scene_draws = scene ? scene->draw_calls : 0;
    s.scene_triangles = scene ? scene->triangles : 0;
    // Negative sample counts are raised to 0 first, since the cast would turn -1 into a huge
    // number.
    s.msaa = (uint32_t)std::max(renderer_msaa_active_samples(), 0);
    s.msaa_max = (uint32_t)std::max(renderer_msaa_max_samples(), 0);
    // Adds up the three stages of waiting work: slots still to be meshed, jobs being built and
    // finished meshes not yet installed.
    s.mesh_backlog = session ? r_mesh_jobs_in_flight() + _rsq_slots_dirty() + r_mesh_jobs_finished_count() : 0;
    s.width = vk->width, s.height = vk->height;
    _rsq_gpu.published = 1;
}

bool renderer_gpu_stats_get(renderer_gpu_stats_t *out)
{
    if (!out || !_rsq_gpu.published)
        return false;
    memset(out, 0, sizeof *out);
    *out = _rsq_gpu.stats;
    return true;
}

bool renderer_mesh_stats_get(renderer_mesh_stats_t *out)
{
    if (!out || !g_renderer.session_running.load())
        return false;
    const r_mesher_stats_t *m = r_mesher_stats_get();
    out->slots = g_slots.count;
    out->dirty = _rsq_slots_dirty();
    out->in_flight = r_mesh_jobs_in_flight();
    out->to_install = r_mesh_jobs_finished_count();
    out->build_ms = m ? m->avg_build_ms : 0.0f;
    out->light_ms = m ? m->avg_light_ms : 0.0f;
    out->bricks_per_build = m ? m->avg_bricks : 0.0f;
    return true;
}

// --- Audio ground --------------------------------------------------------------

bool renderer_audio_ground_get(double x, double y, double z, uint16_t *block, uint8_t *phase, uint16_t *liquid)
{
    uint16_t ground = 0, wet = 0;
    uint8_t ground_phase = 0;
    client_store_ref_t *ref = g_renderer.session_running.load() ? client_network_store_acquire(client_network_get())
                                                                 : nullptr;
    if (ref) {
        // The small lift keeps feet that rest a hair below a cell boundary in the upper cell:
        // 63.995 becomes 64.005, so the search starts in cell 64 and not in 63.
        double lifted = y + 0.01;
        int32_t cx = (int32_t)std::floor(x), cy = (int32_t)std::floor(lifted), cz = (int32_t)std::floor(z);
        double h = lifted - std::floor(lifted);
        bool found = false, wet_found = false;
        chunk_cell_run_t runs[CHUNK_RUNS_MAX];
        chunk_store_edit_lock(ref->store);
        // The first pass looks in the cell of the feet. If no ground is found there, the second
        // looks one cell lower with h at 1, so a run reaching that cell's top fits.
        for (int pass = 0; pass < 2 && !found; pass++, cy--, h = 1.0) {
            uint32_t n = chunk_store_cell_runs_get(ref->store, cx, cy, cz, runs);
            // A run of phase 1 counts when its top, in 256ths of a cell, is no more than 0.05
            // below h. The first match is kept through both passes.
            for (uint32_t i = 0; i < n && !wet_found; i++)
                if (runs[i].phase == 1 && runs[i].top / 256.0 >= h - 0.05)
                    wet = runs[i].block, wet_found = true;
            // Walks from the last run to the first and stops at once when n is 0. The 0.05 of
            // slack accepts a top slightly above the feet.
            for (uint32_t i = n; i-- > 0;)
                if (runs[i].phase != 1 && runs[i].phase != 2 && runs[i].top / 256.0 <= h + 0.05) {
                    ground = runs[i].block, ground_phase = runs[i].phase, found = true;
                    break;
                }
        }
        chunk_store_edit_unlock(ref->store);
        client_store_ref_release(ref);
    }
    if (block)
        *block = ground;
    if (phase)
        *phase = ground_phase;
    if (liquid)
        *liquid = wet;
    // True means the world could be read, not that ground was found; with nothing underfoot the
    // outputs are 0. Only the pointer's value is tested here, as the reference has already been
    // released.
    return ref != nullptr;
}

// --- Audio environment ----------------------------------------------------------

bool renderer_audio_env_get(renderer_audio_env_t *out)
{
    if (!out || !g_renderer.session_running.load())
        return false;
    memset(out, 0, sizeof *out);
    float sun[3];
    out->daylight = r_sun_compute(sun);
    out->sky_open = g_r_wx.sky_open;
    out->depth = r_camera_surface_depth();
    client_network_t *net = client_network_get();
    uint64_t tick = net ? client_network_world_tick_get(net) : 0, day = r_day_length_get();
    // Tick 30000 with a day of 24000 leaves 6000, a fraction of 0.25. A day length of 0 gives 0
    // and avoids the division.
    out->day_fraction = day ? (float)(tick % day) / (float)day : 0.0f;
    out->season = (int32_t)r_season_index_get(); // the no-season value reads as -1
    out->submerged = r_camera_in_fluid();
    out->medium = r_camera_fluid_block();
    out->god = g_renderer.player.godmode;
    const player_move_state_t &m = g_renderer.player.move;
    // The result can be ignored, because without a store the call still writes zeros to the three
    // fields.
    renderer_audio_ground_get(m.x, m.y, m.z, &out->ground, &out->ground_phase, &out->feet);
    // Under cover the depth decides how closed in it sounds; outside, the altitude.
    float surface = g_r_wx.sky_thin, height = (float)g_renderer.camera.y;
    if (surface < 0.5f) {
        out->band = height < g_renderer.dim.altitude_deep ? SOUND_BAND_DEEP_UNDERGROUND : SOUND_BAND_UNDERGROUND;
        out->exposure = r_camera_buried();
    } else {
        out->band = height > g_renderer.dim.altitude_high ? SOUND_BAND_HIGH_ALTITUDE : SOUND_BAND_SURFACE;
        out->exposure = surface;
    }
    return true;
}

// --- Sky and temperature at a cell ------------------------------------------------

bool renderer_block_sky_open_get(int32_t x, int32_t y, int32_t z, uint8_t *out)
{
    client_store_ref_t *ref = out ? client_network_store_acquire(client_network_get()) : nullptr;
    if (!ref)
        return false;
    // Static, so it is shared between calls, and r_physics_at is called with the cell's column
    // before each use.
    static physics_params_t params;
    r_physics_at(x, z, &params);
    chunk_store_edit_lock(ref->store);
    *out = physics_cell_sky_open(ref->store, &params, x, y, z) ? 1 : 0;
    chunk_store_edit_unlock(ref->store);
    client_store_ref_release(ref);
    return true;
}

float renderer_player_ambient_k(void)
{
    if (!g_renderer.session_running.load())
        return 0.0f;
    client_store_ref_t *ref = client_network_store_acquire(client_network_get());
    if (!ref)
        return 0.0f;
    const player_move_state_t &m = g_renderer.player.move;
    // floor keeps negative positions in the right cell: -0.5 belongs to cell -1, while a cast
    // would give 0.
    int32_t x = (int32_t)std::floor(m.x), y = (int32_t)std::floor(m.y), z = (int32_t)std::floor(m.z);
    static physics_params_t params;
    r_physics_at(x, z, &params);
    // 0 is also what the early returns give, so a caller can read it as no answer.
    float kelvin = 0.0f;
    chunk_store_edit_lock(ref->store);
    physics_ambient_at(ref->store, &params, x, y, z, &kelvin, nullptr);
    chunk_store_edit_unlock(ref->store);
    client_store_ref_release(ref);
    return kelvin;
}
