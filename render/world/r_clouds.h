// Volumetric clouds: two tiling noise volumes rendered on the GPU once per
// session, a ray-march at a quarter or half of the scene size blended with
// the previous frame's result, its composite over the scene, and the small
// cloud-shadow map the sun shadows read. The render session owns one record;
// the frame driver calls the two render operations each frame. Main thread.
#pragma once

#include <volk.h>

#include <cstddef>
#include <cstdint>

#include "render/world/r_bloom.h"

struct vk_context_t;
struct vk_allocation_t;

#define R_CLOUDS_FRAMES 2
#define R_CLOUDS_CACHE 4
#define R_CLOUDS_NOISE_LARGE 128u
#define R_CLOUDS_NOISE_SMALL 32u
// The history is dropped when the camera moved this far between two frames.
#define R_CLOUDS_HISTORY_JUMP 64.0f
#define R_CLOUDS_DEFAULT_SHADER "base:shaders/clouds"

// What the frame driver hands the march each frame (the first 108 bytes are
// pushed as they stand).
struct r_cloud_params_t {
    float inverse_view_proj[16]; // camera-relative
    float camera[3];
    float time; // seconds modulo 1600 pi
    float sun_direction[3];
    float twilight;
    float sun_color[3];
    float cloud_color[3];
    float near_plane; // 0.1
    float far_plane;  // max(far-terrain far plane, 2048)
    const char *shader; // NULL: R_CLOUDS_DEFAULT_SHADER
    uint32_t frame;
    uint8_t no_history;
    uint8_t pad[3];
};
static_assert(sizeof(r_cloud_params_t) == 144, "fixed layout");
static_assert(offsetof(r_cloud_params_t, camera) == 64, "fixed layout");
static_assert(offsetof(r_cloud_params_t, sun_direction) == 80, "fixed layout");
static_assert(offsetof(r_cloud_params_t, cloud_color) == 108, "fixed layout");
static_assert(offsetof(r_cloud_params_t, far_plane) == 124, "fixed layout");
static_assert(offsetof(r_cloud_params_t, shader) == 128, "fixed layout");
static_assert(offsetof(r_cloud_params_t, frame) == 136, "fixed layout");
static_assert(offsetof(r_cloud_params_t, no_history) == 140, "fixed layout");

struct r_clouds_image_t {
    VkImage image;
    VkImageView view;
    vk_allocation_t *allocation;
};

struct r_clouds_cache_entry_t {
    char key[128];
    VkPipeline pipeline; // NULL: the key failed and is not tried again
};

struct r_clouds_t {
    r_clouds_image_t noise[2]; // 128^3, 32^3 (3D views)
    VkSampler noise_sampler, target_sampler;
    VkDescriptorSetLayout noise_layout, frame_layout, history_layout;
    VkDescriptorPool pool;
    VkDescriptorSet noise_set, frame_set[R_CLOUDS_FRAMES], history_set[2];
    VkPipelineLayout layout;
    VkShaderModule vertex;
    VkPipeline resolve, composite, composite_msaa, shadow;
    uint32_t composite_msaa_samples;
    uint32_t color_format;
    r_clouds_cache_entry_t cache[R_CLOUDS_CACHE];
    uint32_t cache_count;
    VkImageView frame_depth[R_CLOUDS_FRAMES];
    uint8_t frame_written[R_CLOUDS_FRAMES];
    r_clouds_image_t march[R_CLOUDS_FRAMES], history[2];
    uint32_t scene_width, scene_height, march_width, march_height, divisor; // divisor 0: no targets
    uint32_t history_slot;
    uint8_t history_valid;
    uint32_t last_frame;
    float last_camera[3];
    uint32_t target_builds; // since creation
};

// NULL when the map layout is NULL, after "Failed to generate the cloud
// noise", after "Failed to build the cloud pipelines (shaders missing?)", or
// silently when Vulkan refuses an object.
r_clouds_t *r_clouds_create(vk_context_t *vk, VkDescriptorSetLayout map_layout);
// NULL is accepted.
void r_clouds_destroy(vk_context_t *vk, r_clouds_t *clouds);
// Quality 1 or less: divisor 4, 96 steps; 2 and more: divisor 2, 128 steps.
void r_clouds_quality_settings(int32_t quality, int32_t *divisor, int32_t *steps);
// March, resolve with the history and composite over the scene. Under
// multisampling the composite goes into the frame's multisampled colour, so
// the resolve of the scene's second half keeps it. The caller has moved the
// scene depth to shader-read layout. False when nothing was drawn.
bool r_clouds_render(r_clouds_t *clouds, vk_context_t *vk, VkCommandBuffer cmd, const r_scene_targets_t *scene,
                     VkDescriptorSet map_set, const r_cloud_params_t *params, int32_t quality);
// The cloud-shadow map of size x size from the map and the noise; the image
// is in shader-read layout before and after.
bool r_clouds_shadow_render(r_clouds_t *clouds, vk_context_t *vk, VkCommandBuffer cmd, VkDescriptorSet map_set,
                            VkImage image, VkImageView view, uint32_t size, const float push[8]);

// The rules, without a device.
// One side of the march targets: ceil(side / divisor).
uint32_t r_clouds_target_side(uint32_t side, uint32_t divisor);
// Whether this frame blends with the previous result.
bool r_clouds_history_reuse(const r_clouds_t *clouds, const r_cloud_params_t *params);
// The 128-byte march push block.
void r_clouds_march_push(const r_cloud_params_t *params, uint8_t out[128]);
// The 32-byte cloud-shadow push block for the camera, the sun and the current
// cloud height: a 512-texel map of 6 blocks a texel around the point where
// the sun ray through the camera meets the cloud base.
void r_clouds_shadow_push(const float camera[3], const float sun_direction[3], float cloud_height, float out[8]);
