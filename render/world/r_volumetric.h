// Sun shafts: a reduced-size full-screen march through the sun shadow map
// and the scene depth after the translucent scene, blurred and added onto the
// scene colour. The medium comes from the dimension's volumetric settings,
// smoothed with the weather; four user settings scale it. The render
// session owns one record; the frame driver calls the render. Main thread.
#pragma once

#include <volk.h>

#include <cstdint>

#include "render/world/r_bloom.h"

struct vk_context_t;
struct vk_allocation_t;

#define R_SHAFTS_FRAMES 2
#define R_SHAFTS_CACHE 8
#define R_SHAFTS_DEFAULT_SHADER "base:shaders/post/volumetric"

// Filled by the frame driver each frame.
struct r_volumetric_params_t {
    float color[3];
    float density;    // the pass is skipped at 0 or less
    float anisotropy; // 0..0.95
    float distance;   // march distance in blocks
    float intensity;  // the pass is skipped at 0 or less
    const char *shader; // NULL: R_SHAFTS_DEFAULT_SHADER
    float user_intensity, horizon, horizon_lobe, aureole;
};

// One quality's row.
struct r_shafts_quality_t {
    uint32_t divisor, steps, blur_iterations;
};

struct r_shafts_image_t {
    VkImage image;
    VkImageView view;
    vk_allocation_t *allocation;
};

struct r_shafts_cache_entry_t {
    char name[128];
    VkPipeline pipeline; // NULL: failed, not tried again
};

struct r_shafts_t {
    VkSampler depth_sampler, shaft_sampler;
    VkDescriptorSetLayout set_layout;
    VkDescriptorPool pool;
    VkPipelineLayout march_layout, blur_layout;
    VkShaderModule vertex;
    VkPipeline blur, blit_add;
    uint32_t color_format;
    r_shafts_cache_entry_t cache[R_SHAFTS_CACHE];
    uint32_t cache_count;
    uint32_t scene_width, scene_height, shaft_width, shaft_height, divisor; // all 0: no targets
    r_shafts_image_t targets[R_SHAFTS_FRAMES][2];
    VkDescriptorSet blur_set[R_SHAFTS_FRAMES][2];
    VkDescriptorSet march_set[R_SHAFTS_FRAMES];
    VkImageView march_depth[R_SHAFTS_FRAMES];
    uint32_t target_builds; // since creation
};

// NULL at once for a NULL layout; NULL after "Failed to build volumetric
// pipelines (shaders missing?)" when a post shader or pipeline is missing,
// or silently when Vulkan refuses an object.
r_shafts_t *r_volumetric_create(vk_context_t *vk, VkDescriptorSetLayout frame_layout);
// NULL is accepted.
void r_volumetric_destroy(vk_context_t *vk, r_shafts_t *shafts);
// True when shafts were added onto the scene colour. The caller has ended the
// scene rendering and moved the scene depth to shader-read layout.
bool r_volumetric_render(r_shafts_t *shafts, vk_context_t *vk, VkCommandBuffer cmd, const r_scene_targets_t *scene,
                         VkDescriptorSet frame_set, const float view_proj[16], const float sun_direction[3],
                         float daylight, float shadow_extent, const r_volumetric_params_t *params, int32_t quality);

// The rules, without a device.
// Quality 1..3; any other value is 3.
r_shafts_quality_t r_volumetric_quality_row(int32_t quality);
// side / divisor, never 0.
uint32_t r_volumetric_target_side(uint32_t side, uint32_t divisor);
// The medium's distance, kept within 0.92 of the shadow extent when that is
// above one block; below 1 the pass adds nothing.
float r_volumetric_march_distance(float distance, float shadow_extent);
// The 128-byte march push block.
void r_volumetric_march_push(const float inverse_view_proj[16], const float sun_direction[3], float daylight,
                             const r_volumetric_params_t *params, float distance, uint32_t steps, float out[32]);
