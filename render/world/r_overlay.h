// Overlays: what the scene draws over everything: the weather overlay, the
// lightning bolts and the tinted veil while the camera is inside a liquid or
// a visible gas, with the cache of the veils' full-screen pipelines. It keeps
// the camera-in-fluid state that the frame block and the audio read. The
// scene passes and the frame driver's pre-pass call it. Main thread only.
#pragma once

#include <volk.h>

#include <cstdint>

#include "render/world/r_wx.h"

struct block_def_t;
struct r_camera_t;
struct r_weather_t;
struct vk_context_t;

#define R_SUBMERGED_CACHE_MAX 8u
#define R_LIGHTNING_LIFE_MS 800u

// The veil's fragment push block (32 bytes).
struct r_submerged_push_t {
    float tint[3];
    float strength;
    float wave_clock;
    float aspect;
    float zero[2];
};
static_assert(sizeof(r_submerged_push_t) == 32, "submerged push size");

// One bolt to draw this frame.
struct r_lightning_bolt_t {
    uint32_t slot;
    float intensity;
    float age; // 0..1 of the bolt's life
};

// The bolts of the strike slots to draw at now_ms in mode 1 (translucent
// pass, the strike's own intensity) or 0 (overlay, times the sky-open
// factor); in mode 0 an ended strike's time is cleared. Returns the count.
uint32_t r_lightning_select(r_wx_strike_t strikes[R_WX_STRIKES], uint64_t now_ms, uint8_t mode, float sky_open,
                            r_lightning_bolt_t out[R_WX_STRIKES]);
// Camera-in-fluid state from a fluid check: found, its phase and block.
// Sets *flag (1 in a liquid only) and *block (the liquid's id, else 0).
void r_camera_fluid_state(bool found, uint8_t phase, const block_def_t *def, uint8_t *flag, uint16_t *block);
// Veil strength: 0.55 in a liquid; in a gas the gas opacity / 255 * 0.42 *
// strength.
float r_submerged_strength(uint8_t phase, uint16_t block, float strength);

// The veil pipeline of a shader base key (interned, compared by pointer) for
// multisampled (0) or single-sample (1) use: built once, a failed build
// remembered as NULL; NULL for a NULL key, without the submerged layout or
// past 8 keys per flag.
VkPipeline r_submerged_pipeline_for(const char *key, uint8_t single_sample);
// Destroys both caches (pipeline teardown).
void r_submerged_cache_destroy(void);

// Lightning bolts: mode 1 depth-tested in the translucent pass, 0 as overlay.
void _lightning_draw(VkCommandBuffer cmd, float aspect, float fov, uint8_t mode, uint8_t single_sample);
// Weather overlay, lightning in mode 0 and the submerged veil.
void r_render_overlays(VkCommandBuffer cmd, float aspect, float fov, uint8_t single_sample);
// The camera-in-fluid state of the last overlay pass.
uint8_t r_camera_in_fluid(void);
uint16_t r_camera_fluid_block(void);

// Weather-pass draws the overlays call (r_weather.h).
void r_weather_overlay_draw(r_weather_t *w, vk_context_t *vk, VkCommandBuffer cmd, const char *key, float aspect,
                            float twilight, float intensity, float clock, float cross_wind, float rain_offset,
                            float wind_speed, uint8_t single_sample);
void r_weather_lightning_draw(r_weather_t *w, vk_context_t *vk, VkCommandBuffer cmd, const r_camera_t *camera,
                              float aspect, float fov, float far_plane, const float position[3], float age,
                              const float color[3], float intensity, float clock, float seed, uint32_t mode,
                              uint8_t single_sample);
