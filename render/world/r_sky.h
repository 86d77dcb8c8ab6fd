// Sky and full-screen pipelines: the sky is one full-screen triangle drawn
// after the opaque geometry, its fragment shader rebuilding the view ray from
// the camera basis and shading the atmosphere from the sun, weather and fog;
// the two builders make the full-screen pipelines of the weather passes,
// celestial bodies and the submerged view. Main thread.
#pragma once

#include <volk.h>

#include <cstddef>
#include <cstdint>

#include "render/world/r_fog.h"
#include "render/world/r_pipeline.h"

struct vk_context_t;
struct r_camera_t;

// Owned by the render session.
struct r_sky_t {
    VkPipelineLayout layout;
    VkPipeline pipeline;
};

// The sky's push block, fragment stage, offset 0.
struct r_sky_push_t {
    float right[3];
    float tan_half_x;
    float up[3];
    float tan_half_y;
    float forward[3];
    float horizon_cut;
    float sun_dir[3];
    float fog;
    float sun_color[3];
    float twilight;
    float atmos[4]; // intensity, atmosphere, overcast, fog
    float atmosphere_color[3];
    float under_cloud;
};

static_assert(sizeof(r_sky_push_t) == 112, "sky push size");
static_assert(offsetof(r_sky_push_t, tan_half_x) == 12);
static_assert(offsetof(r_sky_push_t, up) == 16);
static_assert(offsetof(r_sky_push_t, tan_half_y) == 28);
static_assert(offsetof(r_sky_push_t, forward) == 32);
static_assert(offsetof(r_sky_push_t, horizon_cut) == 44);
static_assert(offsetof(r_sky_push_t, sun_dir) == 48);
static_assert(offsetof(r_sky_push_t, fog) == 60);
static_assert(offsetof(r_sky_push_t, sun_color) == 64);
static_assert(offsetof(r_sky_push_t, twilight) == 76);
static_assert(offsetof(r_sky_push_t, atmos) == 80);
static_assert(offsetof(r_sky_push_t, atmosphere_color) == 96);
static_assert(offsetof(r_sky_push_t, under_cloud) == 108);

// NULL after a logged reason ("base:shaders/sky.vert" and ".frag" must load).
r_sky_t *r_sky_create(vk_context_t *vk);
// NULL does nothing.
void r_sky_destroy(vk_context_t *vk, r_sky_t *sky);
// Binds the sky, pushes its block and draws 3 vertices; NULL sky does nothing.
void r_sky_draw(r_sky_t *sky, VkCommandBuffer cmd, const r_camera_t *camera, float aspect, float fov,
                const float sun_dir[3], const float sun_color[3], float twilight, r_sky_atmos_t atmos,
                const float atmosphere_color[3], float horizon_cut, float fog, float under_cloud);
// The push block r_sky_draw pushes.
void r_sky_push_fill(r_sky_push_t *out, const r_camera_t *camera, float aspect, float fov, const float sun_dir[3],
                     const float sun_color[3], float twilight, r_sky_atmos_t atmos, const float atmosphere_color[3],
                     float horizon_cut, float fog, float under_cloud);

// The session's sample count and the context's formats; depth compare
// LESS_OR_EQUAL with depth_test, else ALWAYS; no depth writes. NULL when
// Vulkan refuses the pipeline.
VkPipeline r_fullscreen_pipeline_create(vk_context_t *vk, VkPipelineLayout layout, VkShaderModule vertex,
                                        VkShaderModule fragment, uint8_t blend, uint8_t depth_test);
// Given formats and samples; a writing pass writes depth everywhere it draws
// (compare ALWAYS), a testing one compares LESS_OR_EQUAL.
VkPipeline r_fullscreen_pipeline_create_ex(vk_context_t *vk, VkPipelineLayout layout, VkShaderModule vertex,
                                           VkShaderModule fragment, uint8_t blend, uint8_t depth_test,
                                           uint8_t depth_write, uint32_t color_format, uint32_t samples,
                                           uint32_t depth_format);
// The description the _ex builder passes on; blend_state receives the
// attachment blend it points at.
void r_fullscreen_desc_of(VkPipelineLayout layout, VkShaderModule vertex, VkShaderModule fragment, uint8_t blend,
                          uint8_t depth_test, uint8_t depth_write, uint32_t color_format, uint32_t samples,
                          uint32_t depth_format, VkPipelineColorBlendAttachmentState *blend_state,
                          r_pipeline_desc_t *out);
