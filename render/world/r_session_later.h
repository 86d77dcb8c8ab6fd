// What the session and the frame driver call of the scene passes, the sky
// and the effects of later renderer parts. Each answers as absent (NULL,
// false or 0) until its part lands.
#pragma once

#include <cstdint>

struct graphics_t;
struct vk_context_t;
struct VkCommandBuffer_T;
struct r_sky_t;
struct r_bloom_t;
struct r_weather_t;
struct r_volumetric_t;
struct r_clouds_t;

// Sky and full-screen pipelines; a session cannot start without the sky.
r_sky_t *r_sky_create(vk_context_t *vk);
void r_sky_destroy(r_sky_t *sky);
// Scene target and bloom.
r_bloom_t *r_bloom_create(vk_context_t *vk);
void r_bloom_destroy(r_bloom_t *bloom);
bool r_bloom_ensure(r_bloom_t *bloom, vk_context_t *vk);
// Weather passes, volumetric light, clouds.
r_weather_t *r_weather_create(vk_context_t *vk);
void r_weather_destroy(r_weather_t *weather);
r_volumetric_t *r_volumetric_create(vk_context_t *vk, void *frame_set_layout);
void r_volumetric_destroy(r_volumetric_t *volumetric);
r_clouds_t *r_clouds_create(vk_context_t *vk, void *weather_map_layout);
void r_clouds_destroy(r_clouds_t *clouds);
void *r_weather_map_set_layout(r_weather_t *weather);
// Far terrain.
bool r_lod_session_begin(void);
void r_lod_session_end(void);
void r_lod_hooks_detach(void);
void r_lod_update(const int32_t camera_chunk[3], uint16_t dimension, int32_t radius);
// Previews, remote players, items, wires.
void r_block_preview_frame_begin(void);
void r_block_preview_reset(void);
void r_remotes_update(float dt);
void r_items_update(float dt);
void r_items_destroy(void);
void r_wires_update(void);
void r_wires_destroy(void);
// Renderer queries: the GPU figures of the frame.
void r_gpu_stats_publish(void);
// Shadows: the frame's quality, 0 off.
int32_t r_shadow_update(void);
// Liquid refraction and reflections: whether each is ready this frame.
bool r_fluid_ensure(bool wanted);
bool r_fluid_ssr_ensure(bool refraction_ready);
// Scene passes.
int32_t r_volumetric_quality(void);
int32_t r_bloom_quality(void);
void r_view_params(float *aspect, float *fov);
// Culls the scene for the frame; true when a translucent liquid is in view.
bool r_render_scene_cull(float aspect, float fov);
void r_world_draw(graphics_t *graphics, VkCommandBuffer_T *cmd, void *user);
// Sun shadows: the extent of quality q, the map size of a cascade (0 far,
// 1 near) and the light view-projection of a cascade.
float r_shadow_extent_for(int32_t quality);
uint32_t r_shadow_map_size(uint32_t cascade);
void r_shadow_light_matrix(const float sun[3], float extent, float depth, uint32_t map_size, float out[16]);
void r_shadow_counters_reset(void);
void r_shadow_draw(VkCommandBuffer_T *cmd, const float near_vp[16], const float far_vp[16], bool near_on,
                   bool volumetric_on);
