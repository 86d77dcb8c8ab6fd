// Scene passes: the opaque pass (materials front to back, far terrain,
// remote players, items, wires, outlines, then the sky), the translucent pass
// (liquids and other translucent materials back to front after the bounded
// re-sort, the placement preview, borders and overlays), the liquids-only
// pass of the reflections, the world draw hook, the culling step of a frame
// and the view, bloom and volumetric settings. They record into a dynamic
// rendering the caller has begun. Main thread only.
#pragma once

#include <volk.h>

#include <cstdint>

#include "render/world/r_later.h"
#include "render/world/r_passes.h"

struct vk_context_t;
struct graphics_t;
struct r_sky_t;

// The session's objects and the frame driver's per-frame flags that the
// passes read; the render session and frame driver keep them current.
struct r_scene_session_t {
    vk_context_t *vk;
    r_sky_t *sky;
    r_celestials_t *celestials;
    r_weather_t *weather;
    r_bloom_t *bloom;
    r_shafts_t *volumetric;
    uint64_t frame;          // the frame counter
    uint8_t scene_in_target; // this frame's pre-pass drew the scene into the scene target
    uint8_t bloom_generated;
    uint8_t target_in_use;   // the scene target is used this frame
};

extern r_scene_session_t g_r_scene;

void r_view_params(float *aspect, float *fov);
// The culling step of a frame; true when a liquid surface will be drawn.
bool r_render_scene_cull(float aspect, float fov);
void r_render_scene_opaque(VkCommandBuffer cmd, float aspect, float fov);
// Nothing unless this frame's opaque pass ran to its end.
void r_render_scene_translucent(VkCommandBuffer cmd, float aspect, float fov);
// Liquid materials only, with the caller's pipeline bound; not counted.
void r_scene_liquids_draw(VkCommandBuffer cmd);
int32_t r_bloom_quality(void);
void r_bloom_params(r_bloom_params_t *out);
int32_t r_volumetric_quality(void);
// Whether this frame's opaque pass ran to its end, and its flags value.
bool r_scene_opaque_done(float *flags);
// Forgets the frame's opaque pass (session begin and end).
void r_scene_passes_reset(void);

// The Vulkan recording of the scene passes and the indexed draw for the near
// ops: the session installs them (r_scene_ops_set).
const r_scene_ops_t *r_scene_ops_vk(void);
void r_scene_draw_indexed_vk(void *cmd, uint32_t index_count, uint32_t first_index);
