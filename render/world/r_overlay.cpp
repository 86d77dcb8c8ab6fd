// Overlays: lightning selection, the weather overlay call, the submerged
// veil with its pipeline cache and the camera-in-fluid state (see r_overlay.h).
#include "render/world/r_overlay.h"

#include <cstdio>
#include <cstring>

#include "client/graphics/graphics.h"
#include "client/graphics/vk_context.h"
#include "content/blocks.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "render/mesh/mesher_solid.h"
#include "render/world/camera.h"
#include "render/world/msaa.h"
#include "render/world/r_dimension.h"
#include "render/world/r_frame.h"
#include "render/world/r_later.h"
#include "render/world/r_passes_scene.h"
#include "render/world/r_pipeline.h"
#include "render/world/r_shader.h"
#include "render/world/r_sky.h"
#include "render/world/renderer.h"

// Draws the weather overlay, then the lightning bolts, then the veil of a fluid around the camera,
// in that order from r_render_overlays. Weather values come from g_r_wx, and the bolt selection
// writes back to it when it ends a strike. The fluid check's result goes into _roverlay_state
// before the veil is attempted, so the two getters at the end do not depend on a veil pipeline.
// Veil pipelines are built on first use and kept until r_submerged_cache_destroy, which has to run
// while their device is alive.
#define _RENDER_WORLD_R_OVERLAY_TAG "Renderer"

namespace {

struct _roverlay_entry_t {
    // Borrowed, not copied, and the lookup identity as well, so the string must outlive the cache.
    const char *key;
    VkPipeline pipeline;
};

struct _roverlay_state_t {
    // A Vulkan pipeline is tied to one sample count, so a key used in both kinds of pass needs two
    // builds.
    _roverlay_entry_t cache[2][R_SUBMERGED_CACHE_MAX]; // [single_sample]
    uint32_t count[2];
    vk_context_t *vk;
    uint8_t in_fluid;
    uint16_t fluid_block;
};

_roverlay_state_t _roverlay_state;

vk_context_t *_roverlay_vk(void)
{
    if (g_renderer.vk)
        return g_renderer.vk;
    return g_renderer.graphics ? graphics_vk_get(g_renderer.graphics) : nullptr;
}

} // namespace

uint32_t r_lightning_select(r_wx_strike_t strikes[R_WX_STRIKES], uint64_t now_ms, uint8_t mode, float sky_open,
                            r_lightning_bolt_t out[R_WX_STRIKES])
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < R_WX_STRIKES; i++) {
        r_wx_strike_t &s = strikes[i];
        if (!s.ms)
            continue;
        // A strike stamped later than now_ms counts as new; a plain unsigned subtraction would
        // wrap to a huge age and end it.
        uint64_t age = now_ms > s.ms ? now_ms - s.ms : 0;
        if (age >= R_LIGHTNING_LIFE_MS) {
            // The overlay pass ends the strike; the translucent pass leaves it.
            if (mode == 0)
                s.ms = 0;
            continue;
        }
        float intensity = mode == 1 ? s.intensity : s.intensity * sky_open;
        // Bolts this faint are skipped for the frame but keep their slot. Age is a fraction of 800
        // ms: 200 ms gives 0.25, and it stays below 1 because older strikes were dropped above.
        if (intensity > 0.005f)
            out[n++] = {i, intensity, (float)age / (float)R_LIGHTNING_LIFE_MS};
    }
    return n;
}

void r_camera_fluid_state(bool found, uint8_t phase, const block_def_t *def, uint8_t *flag, uint16_t *block)
{
    *flag = 0;
    *block = 0;
    // A gas also leaves both outputs at 0, although its veil can still be drawn.
    if (!found || phase != 1)
        return;
    *flag = 1;
    *block = def && def->id ? blocks_id_get(def->id) : 0;
}

float r_submerged_strength(uint8_t phase, uint16_t block, float strength)
{
    if (phase == 1)
        return 0.55f;
    // Opacity 128 at strength 1 gives 128 / 255 * 0.42, about 0.21; a negative opacity counts as
    // 0.
    int32_t opacity = r_cell_opacity(block, 2);
    return (float)(opacity > 0 ? opacity : 0) / 255.0f * 0.42f * strength;
}

VkPipeline r_submerged_pipeline_for(const char *key, uint8_t single_sample)
{
    VkPipelineLayout layout = r_submerged_layout_get();
    vk_context_t *vk = _roverlay_vk();
    if (!key || !layout || !vk || !vk->device)
        return VK_NULL_HANDLE;
    uint32_t flag = single_sample ? 1 : 0;
    for (uint32_t i = 0; i < _roverlay_state.count[flag]; i++)
        if (_roverlay_state.cache[flag][i].key == key)
            return _roverlay_state.cache[flag][i].pipeline;
    if (_roverlay_state.count[flag] >= R_SUBMERGED_CACHE_MAX)
        return VK_NULL_HANDLE;
    char vert_key[128], frag_key[128];
    snprintf(vert_key, sizeof vert_key, "%s.vert", key);
    snprintf(frag_key, sizeof frag_key, "%s.frag", key);
    VkShaderModule vert = r_shader_load(vk, vert_key);
    VkShaderModule frag = r_shader_load(vk, frag_key);
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (vert && frag) {
        if (single_sample)
            pipeline = r_fullscreen_pipeline_create_ex(vk, layout, vert, frag, 1, 0, 0, vk->color_format, 1, 0);
        else
            pipeline = r_fullscreen_pipeline_create(vk, layout, vert, frag, 1, 0);
    }
    // Vulkan lets shader modules go once the pipeline is created. Each is tested alone because one
    // may have loaded without the other.
    if (vert)
        vkDestroyShaderModule(vk->device, vert, nullptr);
    if (frag)
        vkDestroyShaderModule(vk->device, frag, nullptr);
    if (!pipeline)
        logger_log(LOG_WARN, _RENDER_WORLD_R_OVERLAY_TAG, "Submerged shader '%s' unavailable", key);
    _roverlay_state.vk = vk;
    // A null pipeline is stored too, so a missing shader costs one load attempt and one warning,
    // not one per frame.
    _roverlay_state.cache[flag][_roverlay_state.count[flag]++] = {key, pipeline};
    return pipeline;
}

// Null entries are remembered failures with nothing to destroy; the GPU must have finished with
// the others before this runs. Resetting the counts lets failed keys be tried again.
void r_submerged_cache_destroy(void)
{
    vk_context_t *vk = _roverlay_state.vk;
    for (uint32_t flag = 0; flag < 2; flag++) {
        for (uint32_t i = 0; i < _roverlay_state.count[flag]; i++)
            if (vk && vk->device && _roverlay_state.cache[flag][i].pipeline)
                vkDestroyPipeline(vk->device, _roverlay_state.cache[flag][i].pipeline, nullptr);
        _roverlay_state.count[flag] = 0;
    }
    _roverlay_state.vk = nullptr;
}

void _lightning_draw(VkCommandBuffer cmd, float aspect, float fov, uint8_t mode, uint8_t single_sample)
{
    r_lightning_bolt_t bolts[R_WX_STRIKES];
    // In mode 0 this also clears expired strikes in g_r_wx, so it has to run even when no bolt
    // ends up drawn.
    uint32_t n = r_lightning_select(g_r_wx.strikes, time_monotonic_ms_get(), mode, g_r_wx.sky_open, bolts);
    if (!n)
        return;
    float wave = 0.0f, short_clock = 0.0f;
    r_frame_clocks(r_frame_clock_ms(), &wave, &short_clock);
    const double camera[3] = {g_renderer.camera.x, g_renderer.camera.y, g_renderer.camera.z};
    for (uint32_t i = 0; i < n; i++) {
        const r_wx_strike_t &s = g_r_wx.strikes[bolts[i].slot];
        const float rel[3] = {(float)(s.position[0] - camera[0]), (float)(s.position[1] - camera[1]),
                              (float)(s.position[2] - camera[2])};
        r_weather_lightning_draw(g_r_scene.weather, _roverlay_vk(), cmd, &g_renderer.camera, aspect, fov,
                                 r_lod_far_plane(), rel, bolts[i].age, s.color, bolts[i].intensity, wave, s.seed,
                                 mode, single_sample);
    }
}

void r_render_overlays(VkCommandBuffer cmd, float aspect, float fov, uint8_t single_sample)
{
    float sun[3];
    r_sun_compute(sun);
    float twilight = r_sky_twilight(sun);
    float wave = 0.0f, short_clock = 0.0f;
    r_frame_clocks(r_frame_clock_ms(), &wave, &short_clock);

    const r_wx_t &wx = g_r_wx;
    const char *key = wx.overlay_shader;
    float intensity = wx.sky_open * wx.overlay.current;
    // Weather with a shader of its own is drawn at whatever intensity its overlay has, even 0.
    // Without one, rain is the fallback and is skipped at 0.005 or less.
    if (!key) {
        intensity = wx.sky_open * wx.intensity.current;
        if (intensity > 0.005f)
            key = "base:shaders/weather/rain";
    }
    if (key) {
        float right[3], up[3], forward[3];
        r_camera_basis(&g_renderer.camera, right, up, forward);
        // Wind along the camera's right axis, a dot product over x and z: wind (3, 4) with right
        // (0, 0, 1) gives 4.
        float cross_wind = wx.wind[0] * right[0] + wx.wind[1] * right[2];
        r_weather_overlay_draw(g_r_scene.weather, _roverlay_vk(), cmd, key, aspect, twilight, intensity, wave,
                               cross_wind, wx.rain_offset, wx.wind_speed, single_sample);
    }
    _lightning_draw(cmd, aspect, fov, 0, single_sample);

    float tint[3] = {1.0f, 1.0f, 1.0f};
    const block_def_t *def = nullptr;
    uint8_t phase = 1;
    float strength = 1.0f;
    bool found = r_camera_fluid_check(tint, &def, &phase, &strength);
    // Stored before the early return, so the frame in which the camera leaves a fluid resets the
    // state.
    r_camera_fluid_state(found, phase, def, &_roverlay_state.in_fluid, &_roverlay_state.fluid_block);
    if (!found)
        return;
    const block_state_visual_t *visual = def ? blocks_def_state_visual(def, phase) : nullptr;
    // A fluid without a visual or a submerged shader passes a null key and gets no veil.
    VkPipeline pipeline = r_submerged_pipeline_for(visual ? visual->submerged : nullptr, single_sample);
    VkPipelineLayout layout = r_submerged_layout_get();
    if (!cmd || !pipeline || !layout)
        return;
    uint16_t id = def && def->id ? blocks_id_get(def->id) : 0;
    r_submerged_push_t push = {};
    memcpy(push.tint, tint, sizeof push.tint);
    push.strength = r_submerged_strength(phase, id, strength);
    push.wave_clock = wave;
    push.aspect = aspect;
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof push, &push);
    vkCmdDraw(cmd, 3, 1, 0, 0);
}

uint8_t r_camera_in_fluid(void) { return _roverlay_state.in_fluid; }
uint16_t r_camera_fluid_block(void) { return _roverlay_state.fluid_block; }
