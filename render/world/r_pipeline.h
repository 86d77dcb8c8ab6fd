// Block pipelines: the one routine that turns a compact description into a
// graphics pipeline (dynamic rendering, dynamic viewport and scissor), the
// block pipelines that bind only the vertex attributes their vertex shader
// reads, and the session's block descriptor set layout with its ten bindings
// and the block pipeline layout. Main thread only.
#pragma once

#include <volk.h>

#include <cstdint>

struct vk_context_t;

#define R_BLOCK_BINDING_COUNT 10
#define R_BLOCK_PUSH_BYTES 128
#define R_FRAME_BLOCK_BYTES 400
#define R_PALETTE_BYTES 4224
#define R_ROTOR_BLOCK_BYTES 8192

struct r_pipeline_desc_t {
    VkPipelineLayout layout;
    VkShaderModule vertex_module;
    VkShaderModule fragment_module;
    const VkPipelineVertexInputStateCreateInfo *vertex_input; // NULL: no vertex input
    uint32_t polygon_mode;                                      // 0 fill, 1 line
    uint32_t cull_mode;                                         // VkCullModeFlags
    float depth_bias_constant;
    float depth_bias_slope;
    uint32_t samples; // 0 means 1
    uint8_t alpha_to_coverage;
    uint8_t depth_test;
    uint8_t depth_write;
    uint32_t depth_compare;                           // VkCompareOp
    const VkPipelineColorBlendAttachmentState *blend; // NULL: blending off, write mask RGBA
    uint32_t color_format;                            // 0: no colour attachment
    uint32_t depth_format;
};

struct r_block_variant_t {
    uint8_t depth_write;
    uint8_t blend;
    uint8_t premultiplied; // source colour factor ONE instead of SRC_ALPHA
    uint8_t depth_bias;    // constant factor -6
    uint8_t cull_back;
    uint8_t wireframe;
    uint8_t alpha_to_coverage; // instead of blending when the session multisamples
    uint8_t depth_only;        // no colour attachment, one sample
};

// A new pipeline, or NULL when Vulkan refuses it (no message).
VkPipeline r_graphics_pipeline_create(vk_context_t *vk, const r_pipeline_desc_t *desc);

// The block vertex attributes of the location bits in mask (locations 0 to 8;
// higher bits are ignored), in location order; returns how many were written.
uint32_t r_block_attributes_for_mask(uint32_t mask, VkVertexInputAttributeDescription out[9]);

// Builds a block pipeline from two shader assets with the session's block
// layout, sample count and formats. False after a logged reason.
bool r_block_pipeline_variant(const char *vertex_key, const char *fragment_key, const r_block_variant_t *variant,
                              VkPipeline *out);

// Builds the session's descriptor set layout, descriptor pool, block pipeline
// layout, the tint palette buffer, the frame and rotor blocks of each frame in
// flight and the frame and preview sets over them and the block texture array
// (required: false when one fails; the array must be built first) and
// the optional wireframe, placement ghost, selection outline and shadow
// pipelines and the submerged overlay layout (a warning each when they cannot
// be built).
// Uses the graphics front's context of the renderer.
bool r_pipeline_build(void);
// Releases whatever exists of the above; safe after a partial build.
void r_pipeline_destroy(void);

// Session objects; NULL outside a session.
VkDescriptorSetLayout r_block_set_layout_get(void);
VkDescriptorPool r_block_descriptor_pool_get(void);
VkPipelineLayout r_block_pipeline_layout_get(void);
VkPipeline r_wireframe_pipeline_get(void);
VkPipeline r_ghost_pipeline_get(void);
VkPipeline r_selection_pipeline_get(bool depth_test);
VkPipelineLayout r_selection_layout_get(void);
VkPipelineLayout r_submerged_layout_get(void);
VkPipeline r_shadow_pipeline_get(void);
VkPipelineLayout r_shadow_layout_get(void);
// The tint palette buffer (R_PALETTE_BYTES, host-visible, mapped) and its memory.
VkBuffer r_palette_buffer_get(void);
const float *r_palette_mapped_get(void);
// The block set of a frame in flight (bindings 0, 2, 3 and 5 written; the
// other image bindings hold the texture array until their owners write), and
// the previews' set (its own frame block, frame 0's rotors); NULL outside a session.
VkDescriptorSet r_frame_desc_set_get(uint32_t frame);
VkDescriptorSet r_preview_desc_set_get(void);
// The mapped frame block (R_FRAME_BLOCK_BYTES) and rotor block
// (R_ROTOR_BLOCK_BYTES) of a frame in flight.
void *r_frame_block_mapped_get(uint32_t frame);
void *r_rotor_block_mapped_get(uint32_t frame);
