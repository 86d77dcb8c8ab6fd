// Scene target and bloom: the off-screen colour and depth targets the world is
// drawn into whenever a frame reads back what it drew (bloom, sun shafts,
// clouds, multisampling, liquid refraction), their multisampled twins, the
// half-size bloom chain and the composite into the swapchain pass. The render
// session owns one record; the frame driver and the effect passes use it.
// Main thread only.
#pragma once

#include <volk.h>

#include <cstdint>

struct vk_context_t;
struct vk_allocation_t;

// Frames in flight (the graphics layer's count, checked where both are seen).
#define R_BLOOM_FRAMES 2

// One frame's scene targets, as the scene target hands them to other passes;
// all zero when there are none.
struct r_scene_targets_t {
    VkImage color_image;
    VkImageView color_view;
    VkImage depth_image;
    VkImageView depth_view;
    VkImage attachment_image; // the multisampled colour target, else color_image
    VkImageView attachment_view;
    uint32_t samples, width, height;
};

struct r_bloom_params_t {
    float threshold, knee, intensity;
};

struct r_bloom_image_t {
    VkImage image;
    VkImageView view;
    vk_allocation_t *allocation;
};

struct r_bloom_t {
    VkSampler sampler;
    VkDescriptorSetLayout set_layout;
    VkDescriptorPool pool;
    VkPipelineLayout layout;
    VkPipeline bright, blur, blit, blit_add;
    uint32_t color_format, depth_format;
    uint32_t width, height, half_width, half_height, samples; // width 0: no targets
    r_bloom_image_t msaa_color[R_BLOOM_FRAMES];
    r_bloom_image_t msaa_depth[R_BLOOM_FRAMES];
    r_bloom_image_t scene_color[R_BLOOM_FRAMES];
    r_bloom_image_t scene_depth[R_BLOOM_FRAMES];
    r_bloom_image_t glow[R_BLOOM_FRAMES][2];
    VkDescriptorSet scene_set[R_BLOOM_FRAMES];
    VkDescriptorSet glow_set[R_BLOOM_FRAMES][2];
    uint32_t rebuilds; // target builds since creation
};

// NULL after "Failed to build bloom pipelines (shaders missing?)" when a post
// shader or pipeline is missing, or silently when Vulkan refuses an object.
r_bloom_t *r_bloom_create(vk_context_t *vk);
// NULL is accepted.
void r_bloom_destroy(vk_context_t *vk, r_bloom_t *bloom);
// True when targets of the swapchain size and the session's sample count
// exist; builds them (after a device-idle wait) when the size or count
// changed. False without a line for a zero extent; false after "Failed to
// build bloom targets" when a target cannot be made.
bool r_bloom_ensure(r_bloom_t *bloom, vk_context_t *vk);
// Begins the scene rendering of the current frame: cleared (load 0) or
// continued (load 1); keep_msaa stores the multisampled colour for a split.
void r_bloom_scene_begin(r_bloom_t *bloom, vk_context_t *vk, VkCommandBuffer cmd, uint8_t load, uint8_t keep_msaa);
void r_bloom_scene_end(r_bloom_t *bloom, vk_context_t *vk, VkCommandBuffer cmd);
// The scene colour from attachment to shader-read layout.
void r_bloom_scene_sample_ready(r_bloom_t *bloom, vk_context_t *vk, VkCommandBuffer cmd);
// Bright pass and blur chain into the frame's glow targets; quality 1..3.
void r_bloom_generate(r_bloom_t *bloom, vk_context_t *vk, VkCommandBuffer cmd, int32_t quality,
                      r_bloom_params_t params);
// Into the open swapchain rendering, whose viewport covers the swapchain.
void r_bloom_composite(r_bloom_t *bloom, vk_context_t *vk, VkCommandBuffer cmd, uint8_t bloom_on,
                       r_bloom_params_t params);
// All zero for a NULL record, a frame of 2 or more, or no targets.
void r_bloom_scene_get(r_bloom_t *bloom, uint32_t frame, r_scene_targets_t *out);

// The rules, without a device.
// Blur iterations of a quality (2, 4, 6; 0 outside 1..3) and its step scale.
uint32_t r_bloom_blur_iterations(int32_t quality);
float r_bloom_step_scale(int32_t quality);
// Half of a swapchain side for the glow targets, never 0.
uint32_t r_bloom_half(uint32_t side);
// What ensure does for a swapchain of w x h at n samples.
enum r_bloom_plan_t { R_BLOOM_PLAN_NONE, R_BLOOM_PLAN_KEEP, R_BLOOM_PLAN_BUILD };
r_bloom_plan_t r_bloom_plan(const r_bloom_t *bloom, uint32_t width, uint32_t height, uint32_t samples);
// The colour and depth attachments scene begin records for frame f.
void r_bloom_attachments_of(const r_bloom_t *bloom, uint32_t frame, uint8_t load, uint8_t keep_msaa,
                            VkRenderingAttachmentInfo *color, VkRenderingAttachmentInfo *depth);
