// Post-pass utilities: what every full-screen effect pass and the frame driver
// need: layout barriers on colour and depth images, a viewport and scissor
// over a target, dynamic rendering into one colour target, a 2D render
// target with its view and full-screen pipelines in three blend modes. They
// keep no state. Main thread, while the frame's command buffer is recorded.
#pragma once

#include <volk.h>

#include <cstdint>

#include "render/world/r_pipeline.h"

struct vk_context_t;
struct vk_allocation_t;

// Blend modes of the post pipelines; any other value is 0.
#define R_POST_BLEND_NONE 0u
#define R_POST_BLEND_ADD 1u           // ONE, ONE
#define R_POST_BLEND_PREMULTIPLIED 2u // ONE, ONE_MINUS_SRC_ALPHA

// Layouts are VkImageLayout values, stages and accesses synchronization2 masks.
void r_post_color_barrier(VkCommandBuffer cmd, VkImage image, uint32_t old_layout, uint32_t new_layout,
                          uint64_t src_stages, uint64_t src_access, uint64_t dst_stages, uint64_t dst_access);
// The same on a depth image: aspect DEPTH, one layer.
void r_post_depth_barrier(VkCommandBuffer cmd, VkImage image, uint32_t old_layout, uint32_t new_layout,
                          uint64_t src_stages, uint64_t src_access, uint64_t dst_stages, uint64_t dst_access);
void r_post_viewport_set(VkCommandBuffer cmd, uint32_t width, uint32_t height);
// One colour attachment, loaded (load) or left undefined, stored; no depth.
// The caller ends the rendering.
void r_post_rendering_begin(VkCommandBuffer cmd, VkImageView view, uint32_t width, uint32_t height, bool load);
// A dedicated device-preferred 2D image and its view. False when the image
// cannot be made (nothing written) or the view cannot (the image and its
// allocation are written for the caller's clean-up to free).
bool r_post_image_create(vk_context_t *vk, uint32_t width, uint32_t height, uint32_t format, uint32_t usage,
                         uint32_t aspect, uint32_t samples, VkImage *image, VkImageView *view,
                         vk_allocation_t **allocation);
// One sample, or the given count; depth format 0 for none. NULL when Vulkan
// refuses the pipeline.
VkPipeline r_post_pipeline(vk_context_t *vk, VkPipelineLayout layout, VkShaderModule vertex, VkShaderModule fragment,
                           uint32_t color_format, uint32_t depth_format, uint32_t blend);
VkPipeline r_post_pipeline_samples(vk_context_t *vk, VkPipelineLayout layout, VkShaderModule vertex,
                                   VkShaderModule fragment, uint32_t color_format, uint32_t depth_format,
                                   uint32_t blend, uint32_t samples);

// What the calls above record or build, filled without a device.
VkImageMemoryBarrier2 r_post_barrier_of(VkImage image, uint32_t aspect, uint32_t layers, uint32_t old_layout,
                                        uint32_t new_layout, uint64_t src_stages, uint64_t src_access,
                                        uint64_t dst_stages, uint64_t dst_access);
VkRenderingAttachmentInfo r_post_attachment_of(VkImageView view, bool load);
VkPipelineColorBlendAttachmentState r_post_blend_of(uint32_t blend);
// The description of a post pipeline; blend_state receives the attachment
// blend the description points at.
void r_post_desc_of(VkPipelineLayout layout, VkShaderModule vertex, VkShaderModule fragment, uint32_t color_format,
                    uint32_t depth_format, uint32_t blend, uint32_t samples,
                    VkPipelineColorBlendAttachmentState *blend_state, r_pipeline_desc_t *out);
