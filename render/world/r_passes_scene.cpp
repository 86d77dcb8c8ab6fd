// Scene passes: see r_passes_scene.h. The near terrain is recorded by
// r_passes.cpp; this file gathers the frame's sun, fog, camera and settings
// and calls the other parts of the scene in their order.
#include "render/world/r_passes_scene.h"

#include <cmath>
#include <cstring>

#include "client/control/ghost.h"
#include "client/graphics/graphics.h"
#include "client/graphics/vk_context.h"
#include "client/session/client_network.h"
#include "client/world/world_mirror.h"
#include "engine/config.h"
#include "engine/platform.h"
#include "render/world/camera.h"
#include "render/world/msaa.h"
#include "render/world/r_cull.h"
#include "render/world/r_dimension.h"
#include "render/world/r_fog.h"
#include "render/world/r_frame.h"
#include "render/world/r_materials.h"
#include "render/world/r_pipeline.h"
#include "render/world/r_sky.h"
#include "render/world/r_slots.h"
#include "render/world/r_wx.h"
#include "render/world/renderer.h"

// Drives the scene part of a frame: culling, the opaque pass with the sky, then the translucent
// pass, with a separate liquids pass for reflections. The opaque pass leaves its push block, flags
// and order length in a static record and marks it done as its last step; the translucent and
// liquids passes return at once without that mark, so the opaque pass has to come first. If the
// frame has not been culled yet, the opaque pass does it itself. The world draw hook either
// composites a scene already drawn into the target or records both passes directly.
r_scene_session_t g_r_scene;

// What the opaque pass of this frame left for the translucent and liquid passes.
static struct {
    uint8_t done;
    r_block_push_t push;
    float flags;
    uint32_t order_valid; // of the cull the opaque pass drew with
} g_scene_half;

// The session's context takes precedence over the renderer's. The result can be null, which
// callers here turn into a 0 by 0 size or frame index 0.
static vk_context_t *_scene_vk(void)
{
    if (g_r_scene.vk)
        return g_r_scene.vk;
    return g_renderer.graphics ? graphics_vk_get(g_renderer.graphics) : nullptr;
}

static void _scene_camera(double out[3])
{
    out[0] = g_renderer.camera.x;
    out[1] = g_renderer.camera.y;
    out[2] = g_renderer.camera.z;
}

// Chunks are 64 units wide. Flooring matters for negative positions: x = -1 gives chunk -1, where
// a plain cast would give 0, and x = 130 gives 2.
static void _scene_camera_chunk(int32_t out[3])
{
    out[0] = (int32_t)std::floor((float)g_renderer.camera.x / 64.0f);
    out[1] = (int32_t)std::floor((float)g_renderer.camera.y / 64.0f);
    out[2] = (int32_t)std::floor((float)g_renderer.camera.z / 64.0f);
}

// Turns the opaque handles back into Vulkan types. The two wrappers below fix the last argument,
// which the pass's lod_draw signature has no room for.
static void _scene_lod_draw(void *cmd, void *layout, uint32_t m, const void *push, float flags, bool opaque)
{
    if (opaque)
        r_lod_opaque_draw((VkCommandBuffer)cmd, (VkPipelineLayout)layout, m, push, flags);
    else
        r_lod_translucent_draw((VkCommandBuffer)cmd, (VkPipelineLayout)layout, m, push, flags);
}

static void _scene_lod_opaque(void *cmd, void *layout, uint32_t m, const void *push, float flags)
{
    _scene_lod_draw(cmd, layout, m, push, flags, true);
}

static void _scene_lod_translucent(void *cmd, void *layout, uint32_t m, const void *push, float flags)
{
    _scene_lod_draw(cmd, layout, m, push, flags, false);
}

static void _scene_frame_set_bind(VkCommandBuffer cmd)
{
    vk_context_t *vk = _scene_vk();
    // The descriptor set is chosen by the context's frame index, so it must be bound again for
    // each frame's recording.
    r_scene_ops_get()->frame_set_bind(cmd, r_block_pipeline_layout_get(),
                                      r_frame_desc_set_get(vk ? vk->frame_index : 0));
}

void r_view_params(float *aspect, float *fov)
{
    vk_context_t *vk = _scene_vk();
    r_view_params_of(vk ? vk->width : 0, vk ? vk->height : 0, config_float_get("graphics.fov"), aspect, fov);
}

bool r_render_scene_cull(float aspect, float fov)
{
    r_cull_view_t view = {};
    r_mat4_t vp;
    r_camera_view_proj(&g_renderer.camera, aspect, fov, r_lod_far_plane(), &vp);
    memcpy(view.view_proj, vp.m, sizeof view.view_proj);
    view.camera[0] = g_renderer.camera.x;
    view.camera[1] = g_renderer.camera.y;
    view.camera[2] = g_renderer.camera.z;
    _scene_camera_chunk(view.camera_chunk);
    view.radius = r_mesh_radius();
    view.cave_off = config_bool_get("graphics.cave_culling_off");
    view.frame = g_r_scene.frame;
    view.generation = g_slots.generation;
    // The view points at this stack array, so the list is good only until this function returns.
    uint32_t liquids[R_MATERIALS_MAX], liquid_count = 0;
    for (uint32_t m = 0; m < g_materials.count && m < R_MATERIALS_MAX; m++)
        if (g_materials.materials[m].phase == 1 && g_materials.materials[m].variant == 1)
            liquids[liquid_count++] = m;
    view.liquid_materials = liquids;
    view.liquid_count = liquid_count;
    client_network_t *net = client_network_get();
    // The store reference is held across the cull and released right after it; without a network
    // client the cull gets a null store.
    client_store_ref_t *ref = net ? client_network_store_acquire(net) : nullptr;
    view.store = ref ? ref->store : nullptr;
    uint8_t open = 63;
    bool liquid = r_scene_cull(&view, &open);
    if (ref)
        client_store_ref_release(ref);
    // Has to follow the cull, which may fill in the open value handed to the far terrain here.
    // With the setting off, the far terrain is hidden instead.
    if (config_bool_get("graphics.lod"))
        r_lod_draw_prepare(vp.m, view.camera, view.camera_chunk, view.radius, open);
    else
        r_lod_draw_hide();
    // The far terrain's buckets exist only after its prepare.
    for (uint32_t i = 0; i < liquid_count && !liquid; i++)
        liquid = r_lod_material_drawn(liquids[i]);
    return liquid;
}

static void _render_sky_slot(VkCommandBuffer cmd, float aspect, float fov, const float sun[3], float twilight,
                             const r_sky_atmos_t &atmos, float sky_fog, const r_fog_t &fog)
{
    const r_dim_visuals_t &dim = g_renderer.dim;
    r_sky_draw(g_r_scene.sky, cmd, &g_renderer.camera, aspect, fov, sun, dim.sun_color, twilight, atmos,
               g_r_wx.atmosphere_color.current, r_sky_horizon_cut(), sky_fog, fog.under_cloud);

    // Both times stay 0 when there is no network client.
    float day_fraction = 0.0f, seconds = 0.0f;
    client_network_t *net = client_network_get();
    if (net) {
        uint64_t t = client_network_world_tick_get(net), day = r_day_length_get();
        uint32_t rate = client_network_tick_rate_get(net);
        // The remainder is taken on integers before dividing, so precision does not fade as the
        // world ages: with a day of 24000 ticks, tick 30000 gives 6000 / 24000 = 0.25.
        day_fraction = day ? (float)((double)(t % day) / (double)day) : 0.0f;
        // Wraps every 100000 ticks, which is 5000 seconds at the fallback rate of 20, keeping the
        // float fine-grained.
        seconds = (float)((double)(t % 100000) / (double)(rate ? rate : 20));
    }
    auto clamp01 = [](float v) { return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v; };
    // The last argument multiplies two clamped factors, so either one at 0 brings it to 0; 0.5 and
    // 0.5 give 0.25.
    r_celestials_draw(g_r_scene.celestials, cmd, &g_renderer.camera, aspect, fov, seconds, day_fraction, twilight,
                      config_bool_get("graphics.lens_flare"), clamp01(atmos.fog) * clamp01(fog.under_cloud));

    if (g_renderer.atmosphere && g_r_wx.climate_shader) {
        float wave = 0.0f, short_clock = 0.0f;
        r_frame_clocks(r_frame_clock_ms(), &wave, &short_clock);
        const float cloud[3] = {g_r_wx.cloud_height.current, g_r_wx.cloud_thickness.current,
                                g_r_wx.cloud_density.current};
        r_weather_sky_pass_draw(g_r_scene.weather, _scene_vk(), cmd, &g_renderer.camera, aspect, fov,
                                g_r_wx.climate_shader, dim.sun_color, twilight, dim.cloud_color, g_r_wx.cloud_offset,
                                wave, atmos.intensity, cloud);
    }
}

void r_render_scene_opaque(VkCommandBuffer cmd, float aspect, float fov)
{
    // Cleared first, so that leaving early keeps the translucent and liquids passes from using an
    // earlier frame's block.
    g_scene_half.done = 0;
    float sun[3];
    float daylight = r_sun_compute(sun);
    float twilight = r_sky_twilight(sun);
    // Runs before the atmosphere, fog and cloud values are read further down.
    r_wx_frame_update();
    r_sky_atmos_t atmos;
    r_wx_sky_atmos(&atmos);
    // The sky gets no fog when the setting is off or the camera's surface depth is above 0.
    float sky_fog = config_bool_get("graphics.fog") && r_camera_surface_depth() <= 0.0f ? r_wx_fog_effective() : 0.0f;
    r_fog_t fog;
    r_fog_compute(&fog);
    // Without an opaque pipeline only the sky is drawn, and the done mark stays clear.
    if (!r_opaque_pipeline()) {
        _render_sky_slot(cmd, aspect, fov, sun, twilight, atmos, sky_fog, fog);
        return;
    }
    // Culls here when there is no frustum or the last cull belongs to another frame; the liquid
    // result is not needed.
    if (!r_cull_frustum_get() || r_cull_frame_get() != g_r_scene.frame)
        r_render_scene_cull(aspect, fov);

    r_mat4_t vp;
    // Chunk origins are pushed relative to the camera, so the draws need this matrix and not the
    // one used for culling.
    r_camera_view_proj_rel(&g_renderer.camera, aspect, fov, r_lod_far_plane(), &vp);
    VkPipelineLayout layout = r_block_pipeline_layout_get();
    _scene_frame_set_bind(cmd);

    const r_dim_visuals_t &dim = g_renderer.dim;
    r_block_push_t push = {};
    // Moon strength follows how far the sun is below the horizon: sun[1] of 0.5 gives 0, -0.25
    // gives 0.25, and anything below -1 is held at 1.
    float m = sun[1] > 0.0f ? 0.0f : sun[1] < -1.0f ? 1.0f : -sun[1];
    // Packs the color with red in the lowest byte: (1, 0.5, 0) becomes 0x0080ff. The mask keeps
    // each channel inside its own byte.
    auto byte = [](float c) { return (uint32_t)std::lround(255.0f * c) & 0xffu; };
    uint32_t moon = byte(dim.moon_color[0]) | byte(dim.moon_color[1]) << 8 | byte(dim.moon_color[2]) << 16;
    r_block_push_lighting(&push, vp.m, sun, m * dim.moon_intensity, daylight, moon);

    // The refraction bit is left out here; the translucent pass adds it once a copy exists.
    float flags = r_pass_flags(config_bool_get("graphics.fullbright"), r_msaa_samples() > 1, false);
    VkPipeline wireframe = config_bool_get("graphics.wireframe") ? r_wireframe_pipeline_get() : VK_NULL_HANDLE;

    r_scene_pass_t pass = {};
    pass.cmd = cmd;
    pass.layout = layout;
    pass.push = &push;
    pass.flags = flags;
    _scene_camera(pass.camera);
    pass.wireframe = wireframe;
    pass.lod_draw = _scene_lod_opaque;
    pass.order = r_cull_order_get(&pass.order_valid);
    r_scene_opaque_draw(&pass);

    // Terrain receives its flags per chunk when the block is pushed. These draws are handed the
    // block directly, so a copy carries the flags and the original stays as the terrain pass used
    // it.
    r_block_push_t carried = push;
    memcpy(carried.caller + 12, &flags, sizeof flags);
    // The material loop leaves its last pipeline bound, possibly the wireframe one, so the opaque
    // pipeline is bound again for the draws below.
    r_scene_ops_get()->pipeline_bind(cmd, r_opaque_pipeline());
    r_remotes_draw(cmd, &carried);
    r_items_draw(cmd, &carried);
    r_wires_draw(cmd, &carried);
    r_selection_outlines_draw(cmd, vp.m);
    _render_sky_slot(cmd, aspect, fov, sun, twilight, atmos, sky_fog, fog);

    g_scene_half.push = push;
    g_scene_half.flags = flags;
    g_scene_half.order_valid = pass.order_valid;
    g_scene_half.done = 1;
}

// A pass over the near terrain with the opaque pass's block and order.
static r_scene_pass_t _scene_half_pass(VkCommandBuffer cmd, float flags)
{
    r_scene_pass_t pass = {};
    pass.cmd = cmd;
    pass.layout = r_block_pipeline_layout_get();
    pass.push = &g_scene_half.push;
    pass.flags = flags;
    // Chunk origins come from the current camera while the stored block holds the opaque pass's
    // matrix, so the camera must not move between the passes.
    _scene_camera(pass.camera);
    pass.lod_draw = _scene_lod_translucent;
    uint32_t valid = 0;
    pass.order = r_cull_order_get(&valid);
    // If the order's length has changed since the opaque pass, 0 is passed and the slots are
    // walked in table order.
    pass.order_valid = valid == g_scene_half.order_valid ? valid : 0;
    return pass;
}

void r_render_scene_translucent(VkCommandBuffer cmd, float aspect, float fov)
{
    if (!g_scene_half.done)
        return;
    double camera[3];
    _scene_camera(camera);
    int32_t chunk[3];
    _scene_camera_chunk(chunk);
    // Re-sorting swaps index buffers, so it has to finish before the draws that bind them are
    // recorded.
    r_scene_resort(camera, chunk, R_RESORT_BUDGET);

    float flags = g_scene_half.flags;
    // The float goes back to an integer to add the bit: 33.0 becomes 33 | 64 = 97.0. The stored
    // flags are not changed.
    if (r_fluid_copied())
        flags = (float)((uint32_t)flags | R_PASS_REFRACTION);
    r_mat4_t vp;
    r_camera_view_proj_rel(&g_renderer.camera, aspect, fov, r_lod_far_plane(), &vp);
    _lightning_draw(cmd, aspect, fov, 1, 0);
    // Bound after the lightning draw, so the block pipelines find the frame set whatever that draw
    // has bound.
    _scene_frame_set_bind(cmd);

    r_scene_pass_t pass = _scene_half_pass(cmd, flags);
    r_scene_translucent_draw(&pass, false);

    r_ghost_push_t ghost = {};
    memcpy(ghost.view_projection, vp.m, sizeof ghost.view_projection);
    float width = (float)config_float_get("graphics.selection_outline_width");
    // The outline width is held at 0.5 or more, even if the setting is 0 or negative.
    r_ghost_draw(cmd, &ghost, camera, vp.m, width < 0.5f ? 0.5f : width);
    if (config_bool_get("graphics.chunk_borders"))
        r_chunk_borders_draw(cmd, vp.m);
    // Inside the scene target the pre-pass draws them on the resolved image.
    if (!g_r_scene.target_in_use)
        r_render_overlays(cmd, aspect, fov, 0);
}

void r_scene_liquids_draw(VkCommandBuffer cmd)
{
    if (!g_scene_half.done)
        return;
    // Reflections draw the liquids again; the statistics count the scene once.
    r_scene_stats_t *stats = r_scene_stats_get();
    uint32_t calls = stats->draw_calls;
    uint64_t triangles = stats->triangles;
    // Uses the stored flags, without the refraction bit that the translucent pass adds to its own
    // copy.
    r_scene_pass_t pass = _scene_half_pass(cmd, g_scene_half.flags);
    r_scene_translucent_draw(&pass, true);
    stats->draw_calls = calls;
    stats->triangles = triangles;
}

void r_world_draw(graphics_t *graphics, VkCommandBuffer cmd, void *user)
{
    (void)graphics, (void)user;
    if (!g_renderer.session_running.load())
        return;
    vk_context_t *vk = _scene_vk();
    r_scene_ops_get()->viewport_set(cmd, vk ? vk->width : 0, vk ? vk->height : 0);
    // The pre-pass has already drawn the scene into the target, so only the bloom composite is
    // recorded; drawing the passes again would repeat the work.
    if (g_r_scene.scene_in_target && g_r_scene.bloom) {
        r_bloom_params_t params;
        r_bloom_params(&params);
        r_bloom_composite(g_r_scene.bloom, vk, cmd, g_r_scene.bloom_generated, params);
        return;
    }
    // A multisampled session draws only through the scene target.
    if (r_msaa_samples() > 1)
        return;
    float aspect = 1.0f, fov = 1.5707964f;
    r_view_params(&aspect, &fov);
    r_render_scene_opaque(cmd, aspect, fov);
    if (g_scene_half.done)
        r_render_scene_translucent(cmd, aspect, fov);
}

int32_t r_bloom_quality(void)
{
    return r_quality_clamp(config_int_get("graphics.bloom"));
}

void r_bloom_params(r_bloom_params_t *out)
{
    out->threshold = (float)config_float_get("graphics.bloom_threshold");
    out->knee = (float)config_float_get("graphics.bloom_knee");
    out->intensity = (float)config_float_get("graphics.bloom_intensity");
}

int32_t r_volumetric_quality(void)
{
    // No volumetric object or fullbright forces quality 0, whatever the setting says.
    if (!g_r_scene.volumetric || config_bool_get("graphics.fullbright"))
        return 0;
    return r_quality_clamp(config_int_get("graphics.volumetric"));
}

bool r_scene_opaque_done(float *flags)
{
    // The flags are written even when the pass is not done and may then date from an earlier
    // frame, so check the result before using them.
    if (flags)
        *flags = g_scene_half.flags;
    return g_scene_half.done;
}

void r_scene_passes_reset(void)
{
    memset(&g_scene_half, 0, sizeof g_scene_half);
}
