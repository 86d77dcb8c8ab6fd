// Frame driver: the update hook (session control, deferred frees and mesh
// installs, the player's control and interaction, streaming, the world-ready
// check) and the pre-pass hook (uploads, the frame block, culling, and the
// scene through the scene target with the liquid copies and bloom). Main
// thread.
#include <cmath>
#include <cstring>

#include "audio/audio.h"
#include "client/control/ghost.h"
#include "client/control/lookat.h"
#include "client/control/place.h"
#include "client/control/player_control.h"
#include "client/control/use.h"
#include "client/graphics/graphics.h"
#include "client/graphics/vk_context.h"
#include "client/session/client_network.h"
#include "client/world/world_mirror.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/threads.h"
#include "render/mesh/rotors.h"
#include "client/graphics/vk_frame.h"
#include "render/world/camera.h"
#include "render/world/msaa.h"
#include "render/world/r_bloom.h"
#include "render/world/r_fluid.h"
#include "render/world/r_post.h"
#include "render/world/r_chunks_stream.h"
#include "render/world/r_clouds.h"
#include "render/world/r_fog.h"
#include "render/world/r_frame.h"
#include "render/world/r_materials.h"
#include "render/world/r_overlay.h"
#include "render/world/r_mesh_jobs.h"
#include "render/world/r_pipeline.h"
#include "render/world/r_session.h"
#include "render/world/r_shadow.h"
#include "render/world/r_later.h"
#include "render/world/r_passes_scene.h"
#include "render/world/r_slots.h"
#include "render/world/r_slots_gpu.h"
#include "render/world/r_textures_tint.h"
#include "render/world/r_volumetric.h"
#include "render/world/r_wx.h"
#include "render/world/renderer.h"
#include "ui/ui.h"

// Runs the world renderer's work for one frame in two steps. The update step settles whether a
// session runs and, for a live one, advances the clock, handles the player, centres streaming on
// the camera's chunk and signals once that the world can be shown. The pre-pass step reads the
// state the update left, chooses the frame's effects, fills the shader block and records shadows,
// weather and clouds. If an effect needs it, the scene is then recorded into an off-screen target.
// What was done is noted in a static record and in flags of g_r_scene.
#define _R_SESSION_FRAME_TAG "Renderer"
// A session whose camera chunk never arrives still shows after this.
#define _R_SESSION_FRAME_READY_TIMEOUT_MS 8000
// The backlog test is strictly greater, so 8 queued jobs pass quietly and 9 log the warning.
#define _R_SESSION_FRAME_EDIT_BACKLOG 8

// Cleared at the start of each pre-pass and filled as it goes. r_prepass_state_get hands out its
// address, so a reader that keeps the pointer sees later frames overwrite the values.
static r_prepass_state_t _rframe_prepass;
static log_throttle_t _rframe_backlog_throttle;

const r_prepass_state_t *r_prepass_state_get(void)
{
    return &_rframe_prepass;
}

static int32_t _rframe_chunk_of(float v)
{
    // floor, not a plain cast, keeps negative positions in the right chunk: -10.0 / 64 is about
    // -0.16 and floors to -1, while a cast would cut it to 0 and merge the chunks on both sides of
    // the origin.
    return (int32_t)std::floor(v / 64.0f);
}

// Session control; false when no session runs after it.
static bool _rframe_session_control(client_network_t *net)
{
    // Leaving the game also clears start_failed, so a failed start blocks new attempts only until
    // the connection is no longer in game.
    if (!net || client_network_state_get(net) != CLIENT_CONN_IN_GAME) {
        g_renderer.dim_changed = 0;
        r_session_end();
        g_renderer.start_failed = 0;
        return false;
    }
    if (g_renderer.session_running.load()) {
        vk_context_t *vk = g_renderer.vk;
        // Both reasons for a restart only end the session here. Control then falls through to the
        // block below, which can begin the new one within the same call.
        if (vk && r_msaa_wanted(vk) != g_renderer.msaa_wanted) {
            logger_log(LOG_INFO, _R_SESSION_FRAME_TAG, "graphics.msaa changed — rebuilding the render session");
            r_session_end();
        } else if (g_renderer.dim_changed) {
            logger_log(LOG_INFO, _R_SESSION_FRAME_TAG, "Dimension changed to %u — restarting the render session",
                       (unsigned)g_renderer.player.dimension);
            r_session_end();
            g_renderer.dim_changed = 0;
        }
    }
    // Tested again instead of using an else, because the block above may just have ended the
    // session.
    if (!g_renderer.session_running.load()) {
        g_renderer.dim_changed = 0;
        // Without this latch a failed start would be tried again on each update for as long as the
        // connection still counts as in game.
        if (g_renderer.start_failed)
            return false;
        // If r_session_can_begin says no, nothing is marked as failed: the function returns false
        // at its end and the next update asks again.
        if (r_session_can_begin() && !r_session_begin()) {
            g_renderer.start_failed = 1;
            logger_log(LOG_ERROR, _R_SESSION_FRAME_TAG,
                       "World session failed to start (assets missing or unusable) — leaving the world");
            client_network_disconnect_reason(net, "Renderer failed: server assets missing or broken");
            return false;
        }
    }
    return g_renderer.session_running.load() != 0;
}

static void _rframe_world_ready_check(uint64_t now)
{
    if (g_renderer.ready_sent)
        return;
    const r_chunk_slot_t *slot = r_chunk_find(g_renderer.camera_chunk);
    bool meshed = slot && slot->meshed;
    // While the camera's chunk has no mesh, the wait goes on until 8000 ms after the session
    // start: at 7999 ms this returns, at 8000 ms the world is reported ready as a timeout.
    if (!meshed && now - g_renderer.session_start_ms < _R_SESSION_FRAME_READY_TIMEOUT_MS)
        return;
    // Set before the dispatch, so a handler that leads back here finds the flag up and the event
    // does not go out twice.
    g_renderer.ready_sent = 1;
    if (g_renderer.ready_event != EVENTS_TYPE_INVALID)
        events_dispatch(g_renderer.ready_event, nullptr, 0);
    logger_log(LOG_INFO, _R_SESSION_FRAME_TAG, "World ready to show%s", meshed ? "" : " (timeout)");
}

// dt < 0: from the clock.
static void _rframe_update(float dt)
{
    // The calls up to the session test run without a session too, so audio and the GPU figures
    // stay alive in the menus.
    r_block_preview_frame_begin();
    client_network_t *net = client_network_get();
    audio_update();
    r_gpu_stats_publish();
    if (!_rframe_session_control(net))
        return;

    uint64_t now = time_monotonic_ms_get();
    if (dt < 0.0f)
        dt = (float)(now - g_renderer.last_frame_ms) / 1000.0f;
    // Written as a negated comparison so that it catches NaN along with zero and negative steps.
    if (!(dt > 0.0f))
        dt = 0.0f;
    // A long stall is cut to a tenth of a second: after 2.5 s of loading, movement advances by 0.1
    // s instead of one large jump.
    if (dt > 0.1f)
        dt = 0.1f;
    // Stored even when the caller supplied dt, so a later update driven by the clock measures from
    // this frame and not from an older one.
    g_renderer.last_frame_ms = now;
    g_renderer.frame_counter++;
    g_r_scene.frame = g_renderer.frame_counter;
    r_gpu_frame_advance();

    r_pending_flush(false);
    r_mesh_reap();
    if (thread_pool_t *lane = r_session_pool_get(2)) {
        uint64_t queued = thread_pool_pending_get(lane);
        if (queued > _R_SESSION_FRAME_EDIT_BACKLOG)
            logger_log_throttled(&_rframe_backlog_throttle, 5000, LOG_WARN, _R_SESSION_FRAME_TAG,
                                 "Edit remesh lane backlog: %zu queued jobs — player edits are appearing late",
                                 (size_t)queued);
    }

    bool game_screen = ui_screen_current() == UI_SCREEN_GAME;
    // The eye and direction are read after player control has run, so the look target follows this
    // frame's camera. On other screens the target is cleared, so none lingers from the last game
    // frame.
    if (game_screen) {
        r_player_control(net, dt);
        float dir[3];
        r_camera_direction(&g_renderer.camera, dir);
        const float eye[3] = {g_renderer.camera.x, g_renderer.camera.y, g_renderer.camera.z};
        lookat_update(eye, dir, g_renderer.player.dimension);
    } else {
        lookat_clear();
    }
    // The use, placing and ghost calls below are not skipped when this is false; they receive it
    // as an argument and run on each update of a session.
    g_renderer.active = game_screen && !ui_menu_mode_active() && g_renderer.mouse_captured;
    // A relaxed store publishes this one value and orders nothing else, so a reader on another
    // thread must not conclude from it that other renderer fields are up to date.
    g_renderer.player_dimension.store(g_renderer.player.dimension, std::memory_order_relaxed);
    r_item_use_try(net, g_renderer.active, dt);
    r_block_place_try(net, g_renderer.active);
    r_ghost_update(net, g_renderer.active);
    r_item_place_try(net, g_renderer.active);
    if (game_screen)
        r_hand_select_poll();
    r_remotes_update(net, dt);
    r_items_update(net, dt);
    r_wires_update(net);

    // Points into g_renderer, so the writes below also set the chunk that the readiness check
    // looks up. They come after player control, which lets streaming, eviction and far terrain
    // centre on where the camera is now.
    int32_t *cc = g_renderer.camera_chunk;
    cc[0] = _rframe_chunk_of(g_renderer.camera.x);
    cc[1] = _rframe_chunk_of(g_renderer.camera.y);
    cc[2] = _rframe_chunk_of(g_renderer.camera.z);
    int32_t radius = r_mesh_radius();
    // Streaming and eviction share radius + 1. With a smaller figure for eviction, chunks of the
    // outer ring would be requested and dropped in turn.
    client_network_chunks_stream(net, cc[0], cc[1], cc[2], radius + 1);
    r_stream_camera_chunk_set(cc);
    r_chunks_evict(cc, radius + 1);
    r_chunks_update();
    r_lod_update(cc, g_renderer.player.dimension, radius);
    _rframe_world_ready_check(now);
    r_memory_stats_publish();
}

void r_world_update(float dt)
{
    // Negative steps become 0 here, because a value below zero would make _rframe_update take the
    // time from the clock.
    _rframe_update(dt < 0.0f ? 0.0f : dt);
}

void r_world_update(graphics_t *graphics, void *user)
{
    (void)graphics, (void)user;
    _rframe_update(-1.0f);
}

// Shadow map sizes of the far (0) and near (1) cascades.
static uint32_t _rframe_cascade_size(uint32_t cascade)
{
    uint32_t size = cascade == 0 ? r_shadow_map_size() : r_shadow_near_size();
    // A size of 0 is returned as 1, so callers can divide by it and can take any size above 1 as a
    // real map.
    return size ? size : 1;
}

static void _rframe_identity(float m[16])
{
    // Entries 0, 5, 10 and 15 form the diagonal of a 4 x 4 matrix, which is why i % 5 finds the
    // ones.
    for (int i = 0; i < 16; i++)
        m[i] = i % 5 == 0 ? 1.0f : 0.0f;
}

// The frame block of this frame (the shadow and cloud fields as the caller
// decided them).
static void _rframe_block_fill(r_frame_block_t *b, const float sun[3], float twilight, int32_t quality,
                               bool shadows_on, bool near_on, const float far_vp[16], const float near_vp[16])
{
    // Starting from zero leaves the cloud map, refraction and reflection fields off until the
    // pre-pass sets them after this call.
    memset(b, 0, sizeof *b);
    memcpy(b->far_light_vp, far_vp, sizeof b->far_light_vp);
    memcpy(b->near_light_vp, near_vp, sizeof b->near_light_vp);
    uint32_t size0 = _rframe_cascade_size(0), size1 = _rframe_cascade_size(1);
    // With a far map of 2048 and a near map of 1024 the texel step is 1/2048 and the ratio 0.5.
    // Without a real far map both fall back to 1.
    b->far_map_inv_size = size0 > 1 ? 1.0f / (float)size0 : 1.0f;
    b->cascade_ratio = size0 > 1 ? (float)size1 / (float)size0 : 1.0f;
    b->shadow_quality = (float)quality;
    b->shadow_bias = 0.0006f;
    b->shadows_on = shadows_on ? 1.0f : 0.0f;
    b->shadow_normal_offset = 0.035f;
    b->near_cascade_on = near_on ? 1.0f : 0.0f;
    b->near_cascade_const = 0.1f;
    memcpy(b->sky_color, g_renderer.dim.sky_color, sizeof b->sky_color);
    b->camera_position[0] = g_renderer.camera.x;
    b->camera_position[1] = g_renderer.camera.y;
    b->camera_position[2] = g_renderer.camera.z;
    r_fog_t fog{};
    r_fog_compute(&fog);
    b->far_fog_start = fog.far_start;
    b->far_fog_inv_range = fog.far_inv_range;
    b->weather_fog[0] = fog.wx_start;
    b->weather_fog[1] = fog.wx_inv_range;
    b->cloud_layer_top = fog.cloud_top;
    b->in_cloud_fog = fog.under_cloud;
    b->unburied = 1.0f - fog.buried;
    float color[3];
    r_fog_color_compute(twilight, color);
    // The fog fades to black as the camera is buried: with buried at 0.25 the colour keeps 75
    // percent, at 1 nothing is left.
    for (int c = 0; c < 3; c++)
        b->fog_color[c] = color[c] * (1.0f - fog.buried);
    const r_wx_t &wx = g_r_wx;
    b->wind_velocity[0] = wx.wind[0];
    b->wind_velocity[1] = wx.wind[1];
    b->wind_phase = (float)wx.wind_phase;
    b->cloud_coverage = wx.coverage.current;
    b->cloud_height = wx.cloud_height.current;
    b->cloud_density = wx.cloud_density.current;
    b->cloud_scroll[0] = wx.cloud_offset[0];
    b->cloud_scroll[1] = wx.cloud_offset[1];
    memcpy(b->sky_smoothed, wx.atmosphere_color.current, sizeof b->sky_smoothed);
    memcpy(b->sun_direction, sun, sizeof b->sun_direction);
    b->twilight = twilight;
    memcpy(b->sun_color, g_renderer.dim.sun_color, sizeof b->sun_color);
    r_sky_atmos_t atmos{};
    r_wx_sky_atmos(&atmos);
    b->sky_atmos[0] = atmos.intensity;
    b->sky_atmos[1] = atmos.atmosphere;
    b->sky_atmos[2] = atmos.overcast;
    b->sky_atmos[3] = atmos.fog;
    // r_held_light_fill works on four floats: the first three go to the block as the colour, the
    // last as the radius. They start at zero, which stands for no light.
    float held[4] = {};
    r_held_light_fill(held);
    memcpy(b->held_light_color, held, sizeof b->held_light_color);
    b->held_light_radius = held[3];
    r_frame_clocks(r_frame_clock_ms(), &b->wave_clock, &b->short_clock);
    b->gravity = g_renderer.gravity > 0.0f ? g_renderer.gravity : R_GRAVITY_DEFAULT;
    b->camera_in_fluid = r_camera_in_fluid() ? 1.0f : 0.0f;
    b->near_plane = R_CAMERA_NEAR;
    float far = r_lod_far_plane();
    b->far_plane = far > R_CAMERA_FAR_MIN ? far : R_CAMERA_FAR_MIN;
}

// The weather map's parameters every frame; its float texels while the map
// is valid and its colour bytes once per frame slot after a refresh.
static void _rframe_weather_upload(vk_context_t *vk, VkCommandBuffer cmd, uint32_t slot, float twilight)
{
    r_weather_t *weather = g_r_scene.weather;
    if (!weather)
        return;
    r_wx_map_t &map = g_r_wx.map;
    r_weather_params_t params;
    r_weather_params_fill(&params, time_monotonic_ms_get(), twilight, g_renderer.frame_counter);
    const uint8_t *rgba = nullptr;
    const float *texels = nullptr;
    if (map.valid) {
        for (uint32_t k = 0; k < R_WX_MAP_CELLS; k++) {
            const float *wind = map.wind[k];
            // The wind is packed as its speed, so a wind of (3, 4) gives 5 in the first channel.
            // The height goes to the third and the other two stay 0.
            map.texels[k][0] = std::sqrt(wind[0] * wind[0] + wind[1] * wind[1]);
            map.texels[k][1] = 0.0f;
            map.texels[k][2] = map.height[k];
            map.texels[k][3] = 0.0f;
        }
        texels = &map.texels[0][0];
        // One bit per frame slot marks who still has to receive the colours. With a mask of 3,
        // slot 1 owns bit 2, uploads and leaves 1, so slot 0 uploads on its own turn.
        const uint8_t bit = (uint8_t)(1u << slot);
        if (map.upload_mask & bit) {
            rgba = &map.rgba[0][0];
            map.upload_mask &= (uint8_t)~bit;
        }
    }
    // Called without a valid map too, with both texel pointers null, because the parameters are
    // still passed on each frame.
    r_weather_map_upload(weather, vk, cmd, rgba, texels, &params);
}

// What the scene target's passes take of the frame's sun and settings.
struct _rframe_light_t {
    float sun[3];
    float twilight, daylight, shadow_extent;
    int32_t volumetric_quality; // 0: no sun shafts this frame
};

static void _rframe_cloud_params_fill(r_cloud_params_t *p, const float inverse[16], const _rframe_light_t &light)
{
    memset(p, 0, sizeof *p);
    memcpy(p->inverse_view_proj, inverse, sizeof p->inverse_view_proj);
    p->camera[0] = g_renderer.camera.x;
    p->camera[1] = g_renderer.camera.y;
    p->camera[2] = g_renderer.camera.z;
    float wave = 0.0f, short_clock = 0.0f;
    r_frame_clocks(r_frame_clock_ms(), &wave, &short_clock);
    p->time = wave;
    memcpy(p->sun_direction, light.sun, sizeof p->sun_direction);
    p->twilight = light.twilight;
    memcpy(p->sun_color, g_renderer.dim.sun_color, sizeof p->sun_color);
    memcpy(p->cloud_color, g_renderer.dim.cloud_color, sizeof p->cloud_color);
    p->near_plane = R_CAMERA_NEAR;
    // The far plane for clouds has a floor of 2048: a terrain far plane of 1500 is raised to 2048,
    // while 4000 stays as it is.
    p->far_plane = std::fmax(r_lod_far_plane(), 2048.0f);
    p->shader = g_r_wx.cloud_shader;
    p->frame = (uint32_t)g_renderer.frame_counter;
    p->no_history = config_bool_get("graphics.clouds_no_history") ? 1 : 0;
}

static void _rframe_volumetric_params_fill(r_volumetric_params_t *p)
{
    const r_wx_t &wx = g_r_wx;
    memcpy(p->color, wx.vol_color.current, sizeof p->color);
    p->density = wx.vol_density.current;
    // Keeps the weather's value within 0 to 0.95: -0.2 becomes 0 and 1.2 becomes 0.95.
    p->anisotropy = std::fmin(std::fmax(wx.vol_anisotropy.current, 0.0f), 0.95f);
    p->distance = wx.vol_distance.current;
    p->intensity = wx.vol_intensity.current;
    p->shader = wx.vol_shader;
    p->user_intensity = (float)config_float_get("graphics.volumetric_intensity");
    p->horizon = (float)config_float_get("graphics.volumetric_horizon");
    p->horizon_lobe = (float)config_float_get("graphics.volumetric_horizon_lobe");
    p->aureole = (float)config_float_get("graphics.volumetric_aureole");
}

// The scene through the scene target: opaque half, then (split) clouds, the
// refraction copy and the reflections, the translucent half, sun shafts,
// overlays on the resolved image and bloom.
static void _rframe_scene_target(vk_context_t *vk, VkCommandBuffer cmd, uint32_t slot, float aspect, float fov,
                                 int32_t cloud_quality, bool refraction, bool reflections, int32_t bloom_quality,
                                 const _rframe_light_t &light)
{
    r_bloom_t *bloom = g_r_scene.bloom;
    // Clouds and refraction both read what the opaque half has drawn, and that needs its rendering
    // to end first. Either one therefore splits the scene; without them it is drawn in one go.
    const bool split = refraction || cloud_quality > 0;
    // This zone stays open until the translucent half is done, so its time includes the nested
    // cloud, copy and reflection zones 3 to 5.
    vk_gpu_zone_begin(vk, cmd, 2);
    r_post_viewport_set(cmd, vk->width, vk->height);
    r_bloom_scene_begin(bloom, vk, cmd, 0, split ? 1 : 0);
    r_render_scene_opaque(cmd, aspect, fov);
    r_scene_targets_t scene;
    r_bloom_scene_get(bloom, slot, &scene);
    r_mat4_t vp;
    r_camera_view_proj_rel(&g_renderer.camera, aspect, fov, r_lod_far_plane(), &vp);
    if (split) {
        r_bloom_scene_end(bloom, vk, cmd);
        float inverse[16];
        // If the matrix has no inverse, the clouds are skipped and the reflection call takes its
        // switched-off form, so the array is not read.
        const bool invertible = mat4_inverse(vp.m, inverse);
        if (cloud_quality > 0) {
            const uint64_t frag = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, sampled = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
            const uint64_t tests =
                VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
            const uint64_t depth_rw =
                VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
            // The opaque half's depth writes must be finished and the image moved to a readable
            // layout before the cloud shader samples it.
            r_post_depth_barrier(cmd, scene.depth_image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                                 VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, frag, sampled);
            if (invertible) {
                r_cloud_params_t params;
                _rframe_cloud_params_fill(&params, inverse, light);
                vk_gpu_zone_begin(vk, cmd, 3);
                r_clouds_render(g_renderer.clouds, vk, cmd, &scene, r_weather_map_set(g_r_scene.weather, slot),
                                &params, cloud_quality);
                vk_gpu_zone_end(vk, cmd, 3);
            }
            // Stands outside the invertible test because the first barrier was recorded either
            // way. The translucent half tests against this depth, so it has to be an attachment
            // again.
            r_post_depth_barrier(cmd, scene.depth_image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                 VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, frag, sampled, tests, depth_rw);
        }
        if (refraction) {
            vk_gpu_zone_begin(vk, cmd, 4);
            r_fluid_copy(cmd, &scene);
            vk_gpu_zone_end(vk, cmd, 4);
            vk_gpu_zone_begin(vk, cmd, 5);
            // The reflection pass is recorded even with reflections off. The last argument then
            // says so, and the view matrix merely fills the place of an inverse that may not
            // exist.
            if (reflections && invertible)
                r_fluid_ssr_render(cmd, vp.m, inverse, true);
            else
                r_fluid_ssr_render(cmd, vp.m, vp.m, false);
            vk_gpu_zone_end(vk, cmd, 5);
        }
        // Reopens the target for the second half. The viewport is set again because the passes in
        // between may have left another one.
        r_bloom_scene_begin(bloom, vk, cmd, 1, 0);
        r_post_viewport_set(cmd, vk->width, vk->height);
    }
    r_render_scene_translucent(cmd, aspect, fov);
    r_bloom_scene_end(bloom, vk, cmd);
    vk_gpu_zone_end(vk, cmd, 2);

    if (light.volumetric_quality > 0) {
        const uint64_t frag = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, sampled = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
        // The shafts sample the depth of the finished scene, liquids included, so this waits until
        // the translucent half has ended.
        r_post_depth_barrier(cmd, scene.depth_image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                             VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                             VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, frag, sampled);
        r_volumetric_params_t params;
        _rframe_volumetric_params_fill(&params);
        vk_gpu_zone_begin(vk, cmd, 6);
        bool added = r_volumetric_render(g_r_scene.volumetric, vk, cmd, &scene, r_frame_desc_set_get(slot), vp.m,
                                         light.sun, light.daylight, light.shadow_extent, &params,
                                         light.volumetric_quality);
        vk_gpu_zone_end(vk, cmd, 6);
        _rframe_prepass.volumetric_rendered = added ? 1 : 0;
    }

    // The overlays load what the scene's resolve wrote.
    r_post_color_barrier(cmd, scene.color_image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    r_post_viewport_set(cmd, scene.width, scene.height);
    r_post_rendering_begin(cmd, scene.color_view, scene.width, scene.height, true);
    r_render_overlays(cmd, aspect, fov, 1);
    vkCmdEndRendering(cmd);
    r_bloom_scene_sample_ready(bloom, vk, cmd);
    if (bloom_quality > 0) {
        vk_gpu_zone_begin(vk, cmd, 7);
        r_bloom_params_t params;
        r_bloom_params(&params);
        r_bloom_generate(bloom, vk, cmd, bloom_quality, params);
        vk_gpu_zone_end(vk, cmd, 7);
    }
    g_r_scene.scene_in_target = 1;
    g_r_scene.bloom_generated = bloom_quality > 0 ? 1 : 0;
    // The same two results are kept in g_r_scene and in the state behind r_prepass_state_get; a
    // change to one has to be made to the other.
    _rframe_prepass.scene_in_target = 1;
    _rframe_prepass.bloom_generated = bloom_quality > 0 ? 1 : 0;
}

void r_world_prepass(graphics_t *graphics, VkCommandBuffer cmd, void *user)
{
    (void)graphics, (void)user;
    // Cleared ahead of the early return, so a frame without a session or pipeline reads as not
    // recorded instead of showing the previous frame's flags.
    _rframe_prepass = {};
    g_r_scene.target_in_use = g_r_scene.scene_in_target = g_r_scene.bloom_generated = 0;
    vk_context_t *vk = g_renderer.vk;
    if (!g_renderer.session_running.load() || !vk || !r_opaque_pipeline())
        return;
    r_wx_frame_update();
    bool refraction = r_fluid_ensure(config_int_get("graphics.fluid_refraction") > 0);
    // Takes the result of the refraction step, not the setting, so reflections are not readied on
    // top of a refraction that failed.
    bool reflections = r_fluid_ssr_ensure(refraction);
    r_uploads_flush(cmd);
    r_tint_palette_sync();
    // Frame numbers wrap onto the slots: with two frames in flight, frame 7 uses slot 1. The
    // mapped blocks, weather set and cloud map below are picked by it, which keeps the writes away
    // from the other slot's frame.
    uint32_t slot = vk->frame_index % VK_FRAMES_IN_FLIGHT;

    int32_t quality = r_shadow_update();
    float sun[3];
    float daylight = r_sun_compute(sun);
    float twilight = r_sky_twilight(sun);
    float far_vp[16], near_vp[16];
    // With shadows off the block still gets well-defined matrices, as the two calls that fill them
    // are skipped.
    _rframe_identity(far_vp);
    _rframe_identity(near_vp);
    // The sun must also stand a little above the horizon: for a unit vector, a height of 0.012 is
    // about 0.7 degrees.
    bool shadows = quality > 0 && sun[1] > 0.012f;
    bool near_on = false;
    if (shadows) {
        float e = r_shadow_extent_for(quality);
        uint32_t size0 = _rframe_cascade_size(0), size1 = _rframe_cascade_size(1);
        r_shadow_light_matrix(sun, e, 4.0f * e, (float)size0, far_vp);
        // The near cascade takes at most half the far extent, and less if its map is small. With e
        // = 96 and a map of 2048 the choice is between 48 and 30.72, so 30.72 wins.
        float near_extent = std::fmin(e / 2.0f, (float)size1 * 0.03f / 2.0f);
        r_shadow_light_matrix(sun, near_extent, 4.0f * e, (float)size1, near_vp);
        near_on = !config_bool_get("graphics.shadow_near_off");
    }
    r_frame_block_t block;
    // This fills a local copy that is completed further down with the cloud map and liquid fields.
    // The memcpy into the slot's mapped memory publishes it, so any new field must be set before
    // that.
    _rframe_block_fill(&block, sun, twilight, quality, shadows, near_on, far_vp, near_vp);

    bool volumetric = shadows && r_volumetric_quality() > 0 && g_r_wx.vol_density.current > 0.0001f;
    int64_t cloud_quality = config_int_get("graphics.clouds");
    bool cloud_shadows = config_bool_get("graphics.cloud_shadows");
    bool sky_cloudy = g_renderer.clouds && g_renderer.atmosphere && !r_wx_sky_clear();
    bool clouds = sky_cloudy && g_r_scene.weather && cloud_quality > 0;
    // Ground shadows and sun shafts can each ask for this map, so cloud_map_on may be 1 while
    // cloud_shadows_on is 0.
    bool cloud_map = sky_cloudy && sun[1] > 0.012f && (cloud_shadows || volumetric);
    float cloud_push[8] = {};
    if (cloud_map) {
        const float eye[3] = {g_renderer.camera.x, g_renderer.camera.y, g_renderer.camera.z};
        r_clouds_shadow_push(eye, sun, g_r_wx.cloud_height.current, cloud_push);
        block.cloud_map_origin[0] = cloud_push[0];
        block.cloud_map_origin[1] = cloud_push[1];
        block.cloud_map_scale = 1.0f / 3072.0f;
        block.cloud_map_on = 1.0f;
        block.cloud_shadows_on = cloud_shadows ? 1.0f : 0.0f;
    }

    float aspect = 1.0f, fov = 70.0f;
    r_view_params(&aspect, &fov);
    // Culling comes before the choice of target because its answer, whether liquid is in view, can
    // itself call for the target.
    bool liquid = r_render_scene_cull(aspect, fov);
    bool liquid_pass = refraction && liquid;
    int32_t bloom_quality = r_bloom_quality();
    int32_t samples = r_msaa_samples();
    // r_bloom_ensure stands last, so it runs only when some effect wants the target. If it fails,
    // the frame goes on without the target and refraction is switched off below.
    bool target = (bloom_quality > 0 || volumetric || samples > 1 || clouds || liquid_pass) &&
                  g_r_scene.bloom && r_bloom_ensure(g_r_scene.bloom, vk);
    _rframe_prepass.scene_target_in_use = target ? 1 : 0;
    g_r_scene.target_in_use = target ? 1 : 0;
    g_r_scene.scene_in_target = 0;
    g_r_scene.bloom_generated = 0;
    bool refraction_active = target && reflections && liquid_pass;
    bool reflection_pass = refraction_active && config_int_get("graphics.fluid_reflections") > 0;
    block.refraction_on = refraction_active ? 1.0f : 0.0f;
    block.reflections_on = reflection_pass ? 1.0f : 0.0f;

    if (void *mapped = r_frame_block_mapped_get(slot))
        memcpy(mapped, &block, sizeof block);
    // The block is filled as rows of four floats. A row is 16 bytes, so the division gives the row
    // count.
    if (void *rotors = r_rotor_block_mapped_get(slot))
        r_rotors_frame((float(*)[4])rotors, R_ROTOR_BLOCK_BYTES / 16);
    if (shadows)
        r_shadow_draw(cmd, near_vp, far_vp, near_on, volumetric);
    // The cloud-shadow map reads this frame's weather map.
    _rframe_weather_upload(vk, cmd, slot, twilight);
    if (cloud_map)
        r_clouds_shadow_render(g_renderer.clouds, vk, cmd, r_weather_map_set(g_r_scene.weather, slot),
                               r_cloud_map_image_get(slot), r_cloud_map_view_get(slot), 512, cloud_push);
    // Set before the return below, since shadows and uploads have been recorded even when the
    // scene itself is not drawn here.
    _rframe_prepass.recorded = 1;
    _rframe_prepass.shadows_on = shadows ? 1 : 0;
    _rframe_prepass.near_cascade_on = near_on ? 1 : 0;
    _rframe_prepass.liquid_in_view = liquid ? 1 : 0;
    // Without the scene target the draw hook draws the scene straight into
    // the swapchain pass.
    if (!target)
        return;
    _rframe_light_t light = {};
    memcpy(light.sun, sun, sizeof light.sun);
    light.twilight = twilight;
    light.daylight = daylight;
    light.shadow_extent = shadows ? r_shadow_extent_for(quality) : 0.0f;
    light.volumetric_quality = volumetric ? r_volumetric_quality() : 0;
    // The cloud setting is passed on only when clouds can be drawn, otherwise 0, so
    // r_clouds_render is not reached without its weather object.
    _rframe_scene_target(vk, cmd, slot, aspect, fov, clouds ? (int32_t)cloud_quality : 0, refraction_active,
                         reflection_pass, bloom_quality, light);
}
