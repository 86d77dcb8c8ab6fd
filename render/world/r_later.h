// Renderer parts that arrive later (sun shadows, outlines and overlays, items,
// remote players, wires, previews, far-terrain drawing, weather passes,
// clouds, celestial bodies and sun shafts), as the render session, frame
// driver and scene passes call them; the scene target and liquid copies
// come in from their own headers.
// Until each lands its object is absent: creators return NULL, queries answer
// false or 0 and draws record nothing (r_later_standin.cpp). Main thread.
#pragma once

#include <volk.h>

#include <cstdint>

#include "engine/json.h"
#include "render/world/r_bloom.h"
#include "render/world/r_clouds.h"
#include "render/world/r_fluid.h"
#include "render/world/r_items.h"
#include "render/world/r_preview.h"
#include "render/world/r_volumetric.h"
#include "render/world/r_weather.h"

struct vk_context_t;
struct client_network_t;
struct r_camera_t;
struct r_weather_t;
struct r_celestials_t;

// Weather passes.
r_weather_t *r_weather_create(vk_context_t *vk);
void r_weather_destroy(vk_context_t *vk, r_weather_t *weather);
VkDescriptorSetLayout r_weather_map_set_layout(r_weather_t *weather);
VkDescriptorSet r_weather_map_set(r_weather_t *weather, uint32_t frame);
void r_weather_map_upload(r_weather_t *weather, vk_context_t *vk, VkCommandBuffer cmd, const uint8_t *rgba,
                          const float *texels, const r_weather_params_t *params);
void r_weather_sky_pass_draw(r_weather_t *weather, vk_context_t *vk, VkCommandBuffer cmd, const r_camera_t *camera,
                             float aspect, float fov, const char *shader, const float sun_color[3], float twilight,
                             const float cloud_color[3], const float cloud_offset[2], float clock, float intensity,
                             const float cloud[3]);

// Celestial bodies.
r_celestials_t *r_celestials_create(vk_context_t *vk, const json_value_t *celestials);
void r_celestials_destroy(vk_context_t *vk, r_celestials_t *celestials);
void r_celestials_draw(r_celestials_t *celestials, VkCommandBuffer cmd, const r_camera_t *camera, float aspect,
                       float fov, float time, float day_fraction, float twilight, uint8_t lens_flare, float dim);

// Sun shadows.
int32_t r_shadow_update(void);
float r_shadow_extent_for(int32_t quality);
void r_shadow_light_matrix(const float sun_direction[3], float half_extent, float depth_range, float map_size,
                           float out[16]);
void r_shadow_draw(VkCommandBuffer cmd, const float near_matrix[16], const float far_matrix[16], bool near_on,
                   bool volumetric_on);

// Far-terrain session, scheduling and drawing.
bool r_lod_session_begin(void);
void r_lod_session_end(void);
void r_lod_hooks_detach(void);
void r_lod_update(const int32_t camera_chunk[3], uint16_t dimension, int32_t radius);
void r_lod_draw_prepare(const float view_proj[16], const float camera[3], const int32_t camera_chunk[3],
                        int32_t radius, uint8_t open_sides);
void r_lod_draw_hide(void);
bool r_lod_material_drawn(uint32_t material);
void r_lod_opaque_draw(VkCommandBuffer cmd, VkPipelineLayout layout, uint32_t material, const void *push, float flags);
void r_lod_translucent_draw(VkCommandBuffer cmd, VkPipelineLayout layout, uint32_t material, const void *push,
                            float flags);

// Wires (items, remote players and previews: r_items.h, r_preview.h).
void r_wires_update(client_network_t *net);
void r_wires_destroy(void);
void r_wires_draw(VkCommandBuffer cmd, const void *push);

// Outlines and overlays.
// The aimed block's (and its multiblock's) outline, after the opaque geometry.
void r_selection_outlines_draw(VkCommandBuffer cmd, const float view_proj[16]);
// Chunk and brick borders around the camera when "graphics.chunk_borders" is on.
void r_chunk_borders_draw(VkCommandBuffer cmd, const float view_proj[16]);
// Lightning bolts: mode 1 depth-tested in the translucent pass, 0 as overlay.
void _lightning_draw(VkCommandBuffer cmd, float aspect, float fov, uint8_t mode, uint8_t single_sample);
void r_render_overlays(VkCommandBuffer cmd, float aspect, float fov, uint8_t single_sample);
