// Block pipelines and the session's block layouts. Everything here is made
// once per render session, so sample counts and formats are the session's.
#include "render/world/r_pipeline.h"

#include <cstring>

#include "client/graphics/graphics.h"
#include "client/graphics/vk_context.h"
#include "engine/logger.h"
#include "render/mesh/mesher.h"
#include "render/world/msaa.h"
#include "render/world/r_fluid.h"
#include "render/world/r_materials.h"
#include "render/world/r_overlay.h"
#include "render/world/r_shader.h"
#include "render/world/r_shadow.h"
#include "render/world/r_textures.h"
#include "render/world/r_textures_tint.h"
#include "render/world/renderer.h"

// Creates, holds and releases the Vulkan objects that block drawing shares, with a single static
// state record as their owner. r_pipeline_build fills that record in dependency order: layouts and
// pool first, then the palette, then the descriptor sets that point at those buffers, and the
// pipelines last. Pipelines made here go through r_graphics_pipeline_create, and block variants
// reach it through r_block_pipeline_variant, which needs the block layout to exist already. A null
// handle in the record means the object was not made, so r_pipeline_destroy can undo a build that
// stopped halfway. The getters only read the record, so they return null before a build and after
// a destroy.
#define _WORLD_R_PIPELINE_TAG "Renderer"

namespace {

// A buffer together with its memory and its CPU address. The three fields are set together by
// _host_buffer_create and cleared together on failure or destruction, so testing buffer alone
// tells whether the rest may be used.
struct _host_buffer_t {
    VkBuffer buffer;
    vk_allocation_t *allocation;
    void *mapped;
};

// Owner of the session's objects. Destruction tests each handle against null, so a new member
// needs both a zero value that means absent and a matching release in r_pipeline_destroy.
struct _pipeline_state_t {
    // Set at the start of r_pipeline_build, before anything can fail, because r_pipeline_destroy
    // releases the Vulkan objects through this pointer and skips them when it is null.
    vk_context_t *vk;
    VkDescriptorSetLayout set_layout;
    VkDescriptorPool pool;
    // Shared by the block variants and also published as the ghost's layout. A set bound with it
    // stays valid when switching between pipelines built on it.
    VkPipelineLayout block_layout;
    VkPipeline wireframe;
    VkPipeline ghost;
    VkBuffer palette;
    vk_allocation_t *palette_allocation;
    // CPU address of the palette buffer, also handed to the tint code, so it must be detached
    // there before the buffer goes away.
    void *palette_mapped;
    // Per frame in flight, then the preview's frame block.
    _host_buffer_t frame_block[VK_FRAMES_IN_FLIGHT];
    // One buffer per frame in flight, so the CPU can fill the next frame's rotors while the GPU
    // may still be reading the previous ones.
    _host_buffer_t rotors[VK_FRAMES_IN_FLIGHT];
    _host_buffer_t preview_block;
    VkDescriptorSet frame_sets[VK_FRAMES_IN_FLIGHT];
    VkDescriptorSet preview_set;
    VkPipelineLayout selection_layout;
    // The same outline drawn two ways: selection is hidden by nearer geometry, while
    // selection_no_depth ignores depth.
    VkPipeline selection, selection_no_depth;
    VkPipelineLayout submerged_layout;
    VkPipelineLayout shadow_layout;
    VkPipeline shadow;
};

// Static storage starts it zeroed, which is the same state r_pipeline_destroy leaves behind.
_pipeline_state_t s_state;

// Prefers the context the session was built with and falls back to the renderer's graphics front
// when no build has recorded one. That lets r_pipeline_build use it to find the context in the
// first place. Returns null when neither exists, and callers must check for that.
vk_context_t *_pipeline_vk(void)
{
    if (s_state.vk)
        return s_state.vk;
    return g_renderer.graphics ? graphics_vk_get(g_renderer.graphics) : nullptr;
}

// Maps a mesher attribute format to its Vulkan format. Whatever is not one of the three float
// formats is bound as a single unsigned 32-bit integer, so a new format needs its own case here or
// the shader would read its bits as a uint.
VkFormat _attr_format(uint8_t format)
{
    switch (format) {
    case BV_FORMAT_F32X1:
        return VK_FORMAT_R32_SFLOAT;
    case BV_FORMAT_F32X2:
        return VK_FORMAT_R32G32_SFLOAT;
    case BV_FORMAT_F32X3:
        return VK_FORMAT_R32G32B32_SFLOAT;
    default:
        return VK_FORMAT_R32_UINT;
    }
}

} // namespace

// Translates the description into the full set of Vulkan create structures on the stack and makes
// one pipeline without a pipeline cache. The structures point at one another and at desc, which
// only has to live until the call returns. The caller keeps ownership of the shader modules and
// the layout, and becomes owner of the returned pipeline.
VkPipeline r_graphics_pipeline_create(vk_context_t *vk, const r_pipeline_desc_t *desc)
{
    if (!vk || !vk->device || !desc)
        return VK_NULL_HANDLE;
    VkPipelineShaderStageCreateInfo stages[2] = {};
    stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = desc->vertex_module;
    stages[0].pName = "main";
    // Copies the type and the entry point name, so only the stage and the module have to be
    // replaced.
    stages[1] = stages[0];
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = desc->fragment_module;

    // Used when the description has no vertex input: zero bindings and zero attributes, so the
    // vertex shader must produce its positions without a vertex buffer.
    VkPipelineVertexInputStateCreateInfo empty_input = {};
    empty_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    VkPipelineInputAssemblyStateCreateInfo assembly = {};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo viewport = {};
    viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    // Only the counts are given, with no viewport or scissor arrays, because both are dynamic
    // state. Command buffers must set them before drawing with the pipeline.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster = {};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    // Only the value 1 selects lines; other values fill. Line mode requires a device feature, so
    // callers must check for support before asking for it.
    raster.polygonMode = desc->polygon_mode == 1 ? VK_POLYGON_MODE_LINE : VK_POLYGON_MODE_FILL;
    raster.cullMode = desc->cull_mode;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    // Either factor alone switches the bias on. With both at zero the bias stays disabled and the
    // two factors below have no effect.
    raster.depthBiasEnable = desc->depth_bias_constant != 0.0f || desc->depth_bias_slope != 0.0f;
    raster.depthBiasConstantFactor = desc->depth_bias_constant;
    raster.depthBiasSlopeFactor = desc->depth_bias_slope;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample = {};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    // Vulkan's sample count bits have the same value as the count, so 4 samples becomes
    // VK_SAMPLE_COUNT_4_BIT by a plain cast. Zero is turned into 1, since zero is not a valid
    // sample count.
    multisample.rasterizationSamples = (VkSampleCountFlagBits)(desc->samples ? desc->samples : 1);
    multisample.alphaToCoverageEnable = desc->alpha_to_coverage ? VK_TRUE : VK_FALSE;
    VkPipelineDepthStencilStateCreateInfo depth = {};
    depth.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    depth.depthTestEnable = desc->depth_test ? VK_TRUE : VK_FALSE;
    depth.depthWriteEnable = desc->depth_write ? VK_TRUE : VK_FALSE;
    depth.depthCompareOp = (VkCompareOp)desc->depth_compare;
    // Zeroed apart from the write mask, so blending is off but colour still reaches the target.
    // Without the mask nothing would be written.
    VkPipelineColorBlendAttachmentState no_blend = {};
    no_blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                              VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo blend = {};
    blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    // Must agree with colorAttachmentCount in the rendering info below, so both are derived from
    // color_format. A format of 0 gives no colour attachments, as the shadow pipeline needs.
    blend.attachmentCount = desc->color_format ? 1 : 0;
    blend.pAttachments = desc->blend ? desc->blend : &no_blend;
    VkDynamicState dynamic_states[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic = {};
    dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamic_states;
    VkFormat color_format = (VkFormat)desc->color_format;
    // With dynamic rendering there is no render pass to supply the attachment formats, so they are
    // stated here. They must match the attachments that are bound when the pipeline is used.
    VkPipelineRenderingCreateInfo rendering = {};
    rendering.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    rendering.colorAttachmentCount = desc->color_format ? 1 : 0;
    rendering.pColorAttachmentFormats = desc->color_format ? &color_format : nullptr;
    rendering.depthAttachmentFormat = (VkFormat)desc->depth_format;

    VkGraphicsPipelineCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    // Chaining the formats here is what allows renderPass to stay null in this structure.
    info.pNext = &rendering;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = desc->vertex_input ? desc->vertex_input : &empty_input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = desc->layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (vkCreateGraphicsPipelines(vk->device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return pipeline;
}

// Walks the locations from 0 to 8 and looks each one up in the mesher's attribute table, so the
// output order follows the location and not the table. A mask of 0x005 writes locations 0 and 2
// and returns 2. A set bit without a table entry adds nothing, and the nine output slots suffice
// as long as the table holds one entry per location.
uint32_t r_block_attributes_for_mask(uint32_t mask, VkVertexInputAttributeDescription out[9])
{
    uint32_t n = 0;
    for (uint32_t location = 0; location < 9; location++) {
        if (!(mask & (1u << location)))
            continue;
        for (const block_vertex_attr_t &a : k_block_vertex_attrs) {
            if (a.location != location)
                continue;
            out[n].location = location;
            out[n].binding = 0;
            // The offset comes from the full block vertex, so skipping attributes never shifts the
            // ones that remain.
            out[n].format = _attr_format(a.format);
            out[n].offset = a.offset;
            n++;
        }
    }
    return n;
}

// Loads the two shaders, binds just the attributes the vertex shader reads, and turns the
// variant's flags into a pipeline description. Both modules are released before it returns,
// whether it succeeds or not. The output is written only on success, so on failure the caller's
// handle keeps its previous value.
bool r_block_pipeline_variant(const char *vertex_key, const char *fragment_key, const r_block_variant_t *variant,
                              VkPipeline *out)
{
    vk_context_t *vk = _pipeline_vk();
    if (!vk || !variant || !out)
        return false;
    uint32_t mask = 0;
    VkShaderModule vert = r_shader_load_inputs(vk, vertex_key, &mask);
    VkShaderModule frag = r_shader_load(vk, fragment_key);
    // One stage may have loaded while the other failed, so each is tested on its own and whichever
    // exists is released.
    if (!vert || !frag) {
        if (vert)
            vkDestroyShaderModule(vk->device, vert, nullptr);
        if (frag)
            vkDestroyShaderModule(vk->device, frag, nullptr);
        return false;
    }
    // An empty mask would bind no attributes at all. Falling back to the full set keeps a shader
    // whose inputs could not be determined supplied with its data, at the cost of fetching unused
    // attributes.
    if (mask == 0) {
        logger_log(LOG_WARN, _WORLD_R_PIPELINE_TAG, "Shader '%s' declares no vertex inputs; binding the whole block vertex",
                   vertex_key);
        mask = BLOCK_VERTEX_INPUT_ALL;
    }
    VkVertexInputAttributeDescription attrs[9];
    uint32_t attr_count = r_block_attributes_for_mask(mask, attrs);
    logger_log(LOG_DEBUG, _WORLD_R_PIPELINE_TAG, "Shader '%s' consumes vertex inputs 0x%03x (%u of 9 attributes bound)", vertex_key,
               mask & BLOCK_VERTEX_INPUT_ALL, attr_count);
    // The stride is the whole vertex even when few attributes are bound, because the vertex
    // buffers hold complete block vertices.
    VkVertexInputBindingDescription binding = {0, (uint32_t)sizeof(block_vertex_t), VK_VERTEX_INPUT_RATE_VERTEX};
    VkPipelineVertexInputStateCreateInfo input = {};
    input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    input.vertexBindingDescriptionCount = 1;
    input.pVertexBindingDescriptions = &binding;
    input.vertexAttributeDescriptionCount = attr_count;
    input.pVertexAttributeDescriptions = attrs;

    // Depth-only variants draw into single-sampled targets, so the session's sample count does not
    // apply to them.
    uint32_t samples = variant->depth_only ? 1u : (uint32_t)r_msaa_samples();
    // Alpha to coverage needs several samples to spread the alpha over. With one sample it is
    // dropped and the variant's blend flag takes effect again.
    bool coverage = variant->alpha_to_coverage && !variant->depth_only && samples > 1;
    VkPipelineColorBlendAttachmentState blend = {};
    // Coverage and blending exclude each other. A variant asking for both gets coverage and no
    // blending at 4 samples, but ordinary blending at 1 sample.
    blend.blendEnable = variant->blend && !coverage ? VK_TRUE : VK_FALSE;
    // Premultiplied colour already contains its alpha, so multiplying by alpha again would darken
    // the edges.
    blend.srcColorBlendFactor = variant->premultiplied ? VK_BLEND_FACTOR_ONE : VK_BLEND_FACTOR_SRC_ALPHA;
    blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.colorBlendOp = VK_BLEND_OP_ADD;
    // The alpha channel is not mixed: ONE and ZERO store the fragment's own alpha over what the
    // target held.
    blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
    blend.alphaBlendOp = VK_BLEND_OP_ADD;
    blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                           VK_COLOR_COMPONENT_A_BIT;

    r_pipeline_desc_t desc = {};
    desc.layout = s_state.block_layout;
    desc.vertex_module = vert;
    desc.fragment_module = frag;
    desc.vertex_input = &input;
    desc.polygon_mode = variant->wireframe ? 1 : 0;
    desc.cull_mode = variant->cull_back ? VK_CULL_MODE_BACK_BIT : VK_CULL_MODE_NONE;
    // Depth is compared with LESS, so a negative bias moves the surface towards the viewer and
    // lets it win over geometry in the same plane.
    desc.depth_bias_constant = variant->depth_bias ? -6.0f : 0.0f;
    desc.samples = samples;
    desc.alpha_to_coverage = coverage;
    desc.depth_test = 1;
    desc.depth_write = variant->depth_write;
    // Strictly less, so a second surface at exactly the same depth is rejected unless a bias
    // separates them.
    desc.depth_compare = VK_COMPARE_OP_LESS;
    desc.blend = variant->depth_only ? nullptr : &blend;
    desc.color_format = variant->depth_only ? 0 : (uint32_t)vk->color_format;
    desc.depth_format = (uint32_t)vk->depth_format;
    // Without the session's layout Vulkan would take a null handle as valid
    // usage violated; refuse instead.
    VkPipeline pipeline = desc.layout ? r_graphics_pipeline_create(vk, &desc) : VK_NULL_HANDLE;
    // A pipeline does not need its modules once it has been created, so they can go here on both
    // the success and the failure path.
    vkDestroyShaderModule(vk->device, vert, nullptr);
    vkDestroyShaderModule(vk->device, frag, nullptr);
    if (!pipeline) {
        logger_log(LOG_ERROR, _WORLD_R_PIPELINE_TAG, "Failed to create a block pipeline (%s + %s)", vertex_key, fragment_key);
        return false;
    }
    *out = pipeline;
    return true;
}

// Creates the set layout, the pool and the block pipeline layout in that order, as the last one
// refers to the first. It stops at the first failure and leaves earlier objects in the state
// record for r_pipeline_destroy.
static bool _layouts_create(vk_context_t *vk)
{
    const VkShaderStageFlags vf = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    // The row index is the binding number, so the order is fixed by the shaders and by _set_write.
    // Changing a row's type means changing the pool sizes and the binding test in _set_write too.
    struct {
        VkDescriptorType type;
        VkShaderStageFlags stages;
    } const table[R_BLOCK_BINDING_COUNT] = {
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_SHADER_STAGE_FRAGMENT_BIT}, // block texture array
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_SHADER_STAGE_FRAGMENT_BIT}, // sun shadow map
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, vf},                                   // frame block
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, vf},                                   // tint palette
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_SHADER_STAGE_FRAGMENT_BIT}, // cloud shadow map
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_SHADER_STAGE_VERTEX_BIT},           // rotors
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_SHADER_STAGE_FRAGMENT_BIT}, // refraction copies
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_SHADER_STAGE_FRAGMENT_BIT},
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_SHADER_STAGE_FRAGMENT_BIT}, // reflection targets
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_SHADER_STAGE_FRAGMENT_BIT},
    };
    VkDescriptorSetLayoutBinding bindings[R_BLOCK_BINDING_COUNT] = {};
    for (uint32_t i = 0; i < R_BLOCK_BINDING_COUNT; i++) {
        bindings[i].binding = i;
        bindings[i].descriptorType = table[i].type;
        bindings[i].descriptorCount = 1;
        bindings[i].stageFlags = table[i].stages;
    }
    VkDescriptorSetLayoutCreateInfo set_info = {};
    set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    set_info.bindingCount = R_BLOCK_BINDING_COUNT;
    set_info.pBindings = bindings;
    if (vkCreateDescriptorSetLayout(vk->device, &set_info, nullptr, &s_state.set_layout) != VK_SUCCESS) {
        // The handle is reset because a failed call does not promise a usable value, and
        // destruction would otherwise try to release it.
        s_state.set_layout = VK_NULL_HANDLE;
        return false;
    }
    // Two frame sets and the preview set.
    VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 21},
                                     {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 9}};
    VkDescriptorPoolCreateInfo pool_info = {};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    // One set has 7 image samplers and 3 storage buffers, so three sets need 3 x 7 = 21 and 3 x 3
    // = 9 descriptors. Raising VK_FRAMES_IN_FLIGHT or adding a binding requires raising these
    // numbers, or the allocation in _sets_create may fail.
    pool_info.maxSets = 3;
    pool_info.poolSizeCount = 2;
    pool_info.pPoolSizes = sizes;
    if (vkCreateDescriptorPool(vk->device, &pool_info, nullptr, &s_state.pool) != VK_SUCCESS) {
        s_state.pool = VK_NULL_HANDLE;
        return false;
    }
    // A single range covers both stages, so vkCmdPushConstants with this layout must name the
    // vertex and the fragment stage together. 128 bytes is the smallest push constant limit Vulkan
    // guarantees, so growing it would depend on the device.
    VkPushConstantRange push = {vf, 0, R_BLOCK_PUSH_BYTES};
    VkPipelineLayoutCreateInfo layout_info = {};
    layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &s_state.set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push;
    if (vkCreatePipelineLayout(vk->device, &layout_info, nullptr, &s_state.block_layout) != VK_SUCCESS) {
        s_state.block_layout = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

// Host-visible and mapped; colours start white, the status part zero.
static bool _palette_create(vk_context_t *vk)
{
    VkBufferCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = R_PALETTE_BYTES;
    info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    // Asks for memory that stays mapped and is written in order by the CPU. Reading it back can be
    // slow on such memory.
    vk_alloc_request_t request = {VK_ALLOC_MAPPED | VK_ALLOC_HOST_SEQUENTIAL, nullptr};
    if (!vk_alloc_buffer_create(vk->allocator, &info, &request, &s_state.palette, &s_state.palette_allocation,
                                &s_state.palette_mapped) ||
        !s_state.palette_mapped) {
        // A buffer can exist without a mapping, and that counts as a failure too, so it is
        // released here before the fields are cleared.
        if (s_state.palette)
            vk_alloc_buffer_destroy(vk->allocator, s_state.palette, s_state.palette_allocation);
        s_state.palette = VK_NULL_HANDLE;
        s_state.palette_allocation = nullptr;
        s_state.palette_mapped = nullptr;
        return false;
    }
    float *values = (float *)s_state.palette_mapped;
    // Counts in floats, four to a colour: 4224 / 4 = 1056 floats in total. The first
    // (R_PALETTE_SLOTS + 4) * 4 become 1.0 so that an unset tint leaves a colour unchanged when
    // multiplied, and the rest become 0.
    for (uint32_t i = 0; i < R_PALETTE_BYTES / 4; i++)
        values[i] = i < (R_PALETTE_SLOTS + 4) * 4 ? 1.0f : 0.0f;
    // Makes the CPU writes visible to the device when the memory is not coherent.
    vk_alloc_flush(vk->allocator, s_state.palette_allocation);
    // From here on the tint code has the mapped address, which stays valid until
    // r_pipeline_destroy detaches it.
    r_tint_palette_attach(values);
    return true;
}

// A zeroed storage buffer in host-visible memory that stays mapped.
static bool _host_buffer_create(vk_context_t *vk, uint64_t size, _host_buffer_t *out)
{
    VkBufferCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    vk_alloc_request_t request = {VK_ALLOC_MAPPED | VK_ALLOC_HOST_SEQUENTIAL, nullptr};
    if (!vk_alloc_buffer_create(vk->allocator, &info, &request, &out->buffer, &out->allocation, &out->mapped) ||
        !out->mapped) {
        if (out->buffer)
            vk_alloc_buffer_destroy(vk->allocator, out->buffer, out->allocation);
        *out = {};
        return false;
    }
    // New memory has undefined contents, so it is cleared before a shader or a partial write can
    // rely on it.
    memset(out->mapped, 0, (size_t)size);
    return true;
}

// Does nothing to Vulkan when the buffer is null, and clears the record afterwards, so calling it
// again or on a buffer that was never made is harmless.
static void _host_buffer_destroy(vk_context_t *vk, _host_buffer_t *b)
{
    if (b->buffer)
        vk_alloc_buffer_destroy(vk->allocator, b->buffer, b->allocation);
    *b = {};
}

// Bindings 0, 2, 3 and 5. The image bindings of shadows, cloud shadows and
// liquid copies (1, 4, 6 to 9) hold the texture array until their owners
// write their own images: the driver reads every bound image descriptor.
static void _set_write(vk_context_t *vk, VkDescriptorSet set, VkBuffer frame_block, VkBuffer rotors)
{
    VkDescriptorImageInfo image = {r_textures_sampler_get(), r_textures_view_get(),
                                   VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    // The entries stand in ascending binding order, because the loop below hands them out with a
    // running counter.
    VkDescriptorBufferInfo buffers[3] = {{frame_block, 0, R_FRAME_BLOCK_BYTES},
                                         {s_state.palette, 0, R_PALETTE_BYTES},
                                         {rotors, 0, R_ROTOR_BLOCK_BYTES}};
    VkWriteDescriptorSet writes[R_BLOCK_BINDING_COUNT] = {};
    uint32_t buffer = 0;
    for (uint32_t i = 0; i < R_BLOCK_BINDING_COUNT; i++) {
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        // The running index gives binding 2 the frame block, binding 3 the palette and binding 5
        // the rotors. These three numbers must match the storage buffer rows in _layouts_create.
        if (i == 2 || i == 3 || i == 5) {
            writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            writes[i].pBufferInfo = &buffers[buffer++];
        } else {
            writes[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
            writes[i].pImageInfo = &image;
        }
    }
    vkUpdateDescriptorSets(vk->device, R_BLOCK_BINDING_COUNT, writes, 0, nullptr);
}

// The frame blocks, rotor blocks and the three sets (the texture array must
// exist).
static bool _sets_create(vk_context_t *vk)
{
    if (!r_textures_view_get() || !r_textures_sampler_get())
        return false;
    // A failure partway leaves the buffers made so far in the state record, where
    // r_pipeline_destroy finds and releases them.
    for (uint32_t f = 0; f < VK_FRAMES_IN_FLIGHT; f++)
        if (!_host_buffer_create(vk, R_FRAME_BLOCK_BYTES, &s_state.frame_block[f]) ||
            !_host_buffer_create(vk, R_ROTOR_BLOCK_BYTES, &s_state.rotors[f]))
            return false;
    if (!_host_buffer_create(vk, R_FRAME_BLOCK_BYTES, &s_state.preview_block))
        return false;
    // Shadows stay off in previews: an identity far-cascade matrix, a unit
    // inverse map size, and a sky colour.
    float *preview = (float *)s_state.preview_block.mapped;
    // The indices 0, 5, 10 and 15 are the diagonal of a 4 x 4 matrix. The remaining entries stay
    // at the zeros written by _host_buffer_create, so what is not set here is zero for previews.
    preview[0] = preview[5] = preview[10] = preview[15] = 1.0f;
    preview[16] = 1.0f;
    // Floats 21 to 23 hold the red, green and blue of the sky, at bytes 84 to 95 of the block.
    preview[21] = 0.45f;
    preview[22] = 0.55f;
    preview[23] = 0.7f;
    vk_alloc_flush(vk->allocator, s_state.preview_block.allocation);
    // Vulkan wants one layout handle per set requested, even though the sets share the same
    // layout.
    VkDescriptorSetLayout layouts[VK_FRAMES_IN_FLIGHT + 1];
    for (VkDescriptorSetLayout &l : layouts)
        l = s_state.set_layout;
    VkDescriptorSet sets[VK_FRAMES_IN_FLIGHT + 1] = {};
    VkDescriptorSetAllocateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    info.descriptorPool = s_state.pool;
    info.descriptorSetCount = VK_FRAMES_IN_FLIGHT + 1;
    info.pSetLayouts = layouts;
    if (vkAllocateDescriptorSets(vk->device, &info, sets) != VK_SUCCESS)
        return false;
    for (uint32_t f = 0; f < VK_FRAMES_IN_FLIGHT; f++) {
        s_state.frame_sets[f] = sets[f];
        _set_write(vk, sets[f], s_state.frame_block[f].buffer, s_state.rotors[f].buffer);
    }
    // The last of the allocated sets, after those of the frames, is the preview's.
    s_state.preview_set = sets[VK_FRAMES_IN_FLIGHT];
    _set_write(vk, s_state.preview_set, s_state.preview_block.buffer, s_state.rotors[0].buffer);
    return true;
}

// Makes a layout with one push constant range starting at offset 0 and at most one descriptor set.
// Passing null for set gives a layout without descriptors, for shaders that work from push
// constants alone. The size must be a non-zero multiple of 4, and the caller owns the result.
static VkPipelineLayout _layout_create(vk_context_t *vk, const VkDescriptorSetLayout *set, VkShaderStageFlags stages,
                                       uint32_t push_bytes)
{
    VkPushConstantRange push = {stages, 0, push_bytes};
    VkPipelineLayoutCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    info.setLayoutCount = set ? 1 : 0;
    info.pSetLayouts = set;
    info.pushConstantRangeCount = 1;
    info.pPushConstantRanges = &push;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    if (vkCreatePipelineLayout(vk->device, &info, nullptr, &layout) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return layout;
}

// Loads both stages; false (nothing left) when either is missing.
static bool _pair_load(vk_context_t *vk, const char *vert_key, const char *frag_key, VkShaderModule *vert,
                       VkShaderModule *frag)
{
    *vert = r_shader_load(vk, vert_key);
    *frag = r_shader_load(vk, frag_key);
    if (*vert && *frag)
        return true;
    if (*vert)
        vkDestroyShaderModule(vk->device, *vert, nullptr);
    if (*frag)
        vkDestroyShaderModule(vk->device, *frag, nullptr);
    *vert = *frag = VK_NULL_HANDLE;
    return false;
}

// Builds both outline pipelines from one pair of shader modules. A failure only logs a warning and
// leaves null handles, so code that draws the outline has to check for null.
static void _selection_build(vk_context_t *vk)
{
    const VkShaderStageFlags vf = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    s_state.selection_layout = _layout_create(vk, nullptr, vf, R_BLOCK_PUSH_BYTES);
    VkShaderModule vert = VK_NULL_HANDLE, frag = VK_NULL_HANDLE;
    if (s_state.selection_layout &&
        _pair_load(vk, "base:shaders/selection.vert", "base:shaders/selection.frag", &vert, &frag)) {
        VkPipelineColorBlendAttachmentState blend = {};
        blend.blendEnable = VK_TRUE;
        blend.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
        blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        blend.colorBlendOp = VK_BLEND_OP_ADD;
        blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
        blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
        blend.alphaBlendOp = VK_BLEND_OP_ADD;
        blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                               VK_COLOR_COMPONENT_A_BIT;
        // Fields left at zero matter here: no vertex buffer, no culling and no depth writes, so
        // the outline leaves the depth buffer unchanged.
        r_pipeline_desc_t desc = {};
        desc.layout = s_state.selection_layout;
        desc.vertex_module = vert;
        desc.fragment_module = frag;
        desc.samples = (uint32_t)r_msaa_samples();
        desc.depth_test = 1;
        // Equality passes as well, so outline fragments lying exactly on the block's surface
        // remain visible.
        desc.depth_compare = VK_COMPARE_OP_LESS_OR_EQUAL;
        desc.blend = &blend;
        desc.color_format = (uint32_t)vk->color_format;
        desc.depth_format = (uint32_t)vk->depth_format;
        s_state.selection = r_graphics_pipeline_create(vk, &desc);
        // The description is reused with only the depth test changed, so the two pipelines stay
        // identical otherwise.
        desc.depth_test = 0;
        s_state.selection_no_depth = r_graphics_pipeline_create(vk, &desc);
        vkDestroyShaderModule(vk->device, vert, nullptr);
        vkDestroyShaderModule(vk->device, frag, nullptr);
    }
    if (!s_state.selection)
        logger_log(LOG_WARN, _WORLD_R_PIPELINE_TAG, "Selection outline pipeline unavailable (shader missing?)");
}

// Position and motion word per vertex, depth only.
static void _shadow_build(vk_context_t *vk)
{
    // Reuses the block set layout, so the same frame sets can be bound for the shadow pass. The 80
    // push bytes are visible to the vertex stage only, and pushes with this layout must name just
    // that stage.
    s_state.shadow_layout = _layout_create(vk, &s_state.set_layout, VK_SHADER_STAGE_VERTEX_BIT, 80);
    VkShaderModule vert = VK_NULL_HANDLE, frag = VK_NULL_HANDLE;
    if (s_state.shadow_layout &&
        _pair_load(vk, "base:shaders/shadow.vert", "base:shaders/shadow.frag", &vert, &frag)) {
        // Three floats take bytes 0 to 11 and the 32-bit word bytes 12 to 15, which gives the
        // stride of 16. Shadow geometry must therefore come from a buffer in this layout and not
        // from full block vertices.
        VkVertexInputBindingDescription binding = {0, 16, VK_VERTEX_INPUT_RATE_VERTEX};
        VkVertexInputAttributeDescription attrs[2] = {{0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0},
                                                      {1, 0, VK_FORMAT_R32_UINT, 12}};
        VkPipelineVertexInputStateCreateInfo input = {};
        input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
        input.vertexBindingDescriptionCount = 1;
        input.pVertexBindingDescriptions = &binding;
        input.vertexAttributeDescriptionCount = 2;
        input.pVertexAttributeDescriptions = attrs;
        r_pipeline_desc_t desc = {};
        desc.layout = s_state.shadow_layout;
        desc.vertex_module = vert;
        desc.fragment_module = frag;
        desc.vertex_input = &input;
        // Positive values push the stored depth away from the light, which keeps lit surfaces from
        // shadowing themselves. The slope part adds more where a surface is steep as seen from the
        // light.
        desc.depth_bias_constant = 1.5f;
        desc.depth_bias_slope = 2.5f;
        desc.samples = 1;
        desc.depth_test = 1;
        desc.depth_write = 1;
        desc.depth_compare = VK_COMPARE_OP_LESS;
        // Fixed, unlike the session's depth format used by the other pipelines, so the shadow
        // target must be a D32 image. With no colour format set, the pass writes depth only.
        desc.depth_format = VK_FORMAT_D32_SFLOAT;
        s_state.shadow = r_graphics_pipeline_create(vk, &desc);
        vkDestroyShaderModule(vk->device, vert, nullptr);
        vkDestroyShaderModule(vk->device, frag, nullptr);
    }
    if (!s_state.shadow)
        logger_log(LOG_WARN, _WORLD_R_PIPELINE_TAG, "Shadow pipeline unavailable (shader missing?)");
}

// Separates what the session cannot do without, where a failure returns false at once, from
// optional pipelines, where a failure logs a warning and continues. Nothing is rolled back on
// failure, so the caller has to run r_pipeline_destroy afterwards.
bool r_pipeline_build(void)
{
    vk_context_t *vk = _pipeline_vk();
    if (!vk || !vk->device)
        return false;
    s_state.vk = vk;
    // The order is needed: the sets are allocated from the pool with the set layout, and writing
    // them takes the palette's buffer handle.
    if (!_layouts_create(vk) || !_palette_create(vk) || !_sets_create(vk))
        return false;
    // Shadows start with the 1 x 1 placeholder; the first frame with a
    // quality replaces it.
    if (!r_shadow_resources_init() || !r_shadow_target_create(1) || !r_cloud_map_create())
        return false;
    // Without device support the handle stays null and no warning is logged, so users of the
    // wireframe getter must allow for null.
    if (vk->wireframe_supported) {
        r_block_variant_t wire = {};
        wire.depth_write = 1;
        wire.wireframe = 1;
        if (!r_block_pipeline_variant("base:shaders/solid.vert", "base:shaders/solid.frag", &wire,
                                      &s_state.wireframe))
            logger_log(LOG_WARN, _WORLD_R_PIPELINE_TAG, "Wireframe pipeline unavailable");
    }
    // Blended and culled at the back, with depth writes left off, so the see-through block does
    // not hide what is drawn after it.
    r_block_variant_t ghost = {};
    ghost.blend = 1;
    ghost.cull_back = 1;
    if (!r_block_pipeline_variant("base:shaders/solid.vert", "base:shaders/ghost.frag", &ghost, &s_state.ghost))
        logger_log(LOG_WARN, _WORLD_R_PIPELINE_TAG, "Placement ghost pipeline unavailable");
    _selection_build(vk);
    // The placement ghost reads its pipelines from the renderer's record.
    g_renderer.ghost_pipeline = s_state.ghost;
    // Set even when the ghost pipeline failed, so a non-null layout does not show that the ghost
    // can be drawn; the pipeline handle does.
    g_renderer.ghost_layout = s_state.block_layout;
    g_renderer.outline_pipeline = s_state.selection;
    // Only the layout is made here, with 32 bytes of push constants for the fragment stage and no
    // descriptor set.
    s_state.submerged_layout = _layout_create(vk, nullptr, VK_SHADER_STAGE_FRAGMENT_BIT, 32);
    if (!s_state.submerged_layout)
        logger_log(LOG_WARN, _WORLD_R_PIPELINE_TAG, "Submerged overlay unavailable (no pipeline layout)");
    _shadow_build(vk);
    // The liquid copies and reflection targets own bindings 6 to 9.
    return r_fluid_create() && r_fluid_ssr_create();
}

// Releases dependent objects before those they were built from, then clears the record and the
// renderer's copies of the handles. Vulkan requires that submitted work no longer uses these
// objects, so the device must be finished with them by this point.
void r_pipeline_destroy(void)
{
    // Taken from the record and not from the renderer, so objects are released on the device that
    // made them.
    vk_context_t *vk = s_state.vk;
    r_fluid_ssr_destroy();
    r_fluid_destroy();
    if (vk && vk->device) {
        if (s_state.shadow)
            vkDestroyPipeline(vk->device, s_state.shadow, nullptr);
        if (s_state.shadow_layout)
            vkDestroyPipelineLayout(vk->device, s_state.shadow_layout, nullptr);
        r_shadow_resources_destroy();
        r_submerged_cache_destroy();
        if (s_state.submerged_layout)
            vkDestroyPipelineLayout(vk->device, s_state.submerged_layout, nullptr);
        if (s_state.selection)
            vkDestroyPipeline(vk->device, s_state.selection, nullptr);
        if (s_state.selection_no_depth)
            vkDestroyPipeline(vk->device, s_state.selection_no_depth, nullptr);
        if (s_state.selection_layout)
            vkDestroyPipelineLayout(vk->device, s_state.selection_layout, nullptr);
        if (s_state.wireframe)
            vkDestroyPipeline(vk->device, s_state.wireframe, nullptr);
        if (s_state.ghost)
            vkDestroyPipeline(vk->device, s_state.ghost, nullptr);
        r_materials_destroy();
        if (s_state.block_layout)
            vkDestroyPipelineLayout(vk->device, s_state.block_layout, nullptr);
        // Destroying the pool also frees the sets allocated from it, which is why the frame and
        // preview sets are not released one by one.
        if (s_state.pool)
            vkDestroyDescriptorPool(vk->device, s_state.pool, nullptr);
        if (s_state.set_layout)
            vkDestroyDescriptorSetLayout(vk->device, s_state.set_layout, nullptr);
        for (uint32_t f = 0; f < VK_FRAMES_IN_FLIGHT; f++) {
            _host_buffer_destroy(vk, &s_state.frame_block[f]);
            _host_buffer_destroy(vk, &s_state.rotors[f]);
        }
        _host_buffer_destroy(vk, &s_state.preview_block);
        if (s_state.palette) {
            // Detached before the memory is released, so the tint code is not left with an address
            // that is no longer mapped.
            r_tint_palette_attach(nullptr);
            vk_alloc_buffer_destroy(vk->allocator, s_state.palette, s_state.palette_allocation);
        }
    }
    // Clearing the record makes a second call find nothing to release here and makes the getters
    // return null again.
    s_state = {};
    // These are copies of handles owned by the record, so they are only forgotten here and not
    // destroyed a second time.
    g_renderer.ghost_pipeline = nullptr;
    g_renderer.ghost_layout = nullptr;
    g_renderer.outline_pipeline = nullptr;
}

VkDescriptorSetLayout r_block_set_layout_get(void) { return s_state.set_layout; }
VkDescriptorPool r_block_descriptor_pool_get(void) { return s_state.pool; }
VkPipelineLayout r_block_pipeline_layout_get(void) { return s_state.block_layout; }
VkPipeline r_wireframe_pipeline_get(void) { return s_state.wireframe; }
VkPipeline r_ghost_pipeline_get(void) { return s_state.ghost; }
VkBuffer r_palette_buffer_get(void) { return s_state.palette; }
// Either result can be null on its own, because the two pipelines are created separately.
VkPipeline r_selection_pipeline_get(bool depth_test) { return depth_test ? s_state.selection : s_state.selection_no_depth; }
VkPipelineLayout r_selection_layout_get(void) { return s_state.selection_layout; }
VkPipelineLayout r_submerged_layout_get(void) { return s_state.submerged_layout; }
VkPipeline r_shadow_pipeline_get(void) { return s_state.shadow; }
VkPipelineLayout r_shadow_layout_get(void) { return s_state.shadow_layout; }

VkDescriptorSet r_frame_desc_set_get(uint32_t frame)
{
    // The index is a frame in flight and not a running frame number: with two frames, 0 and 1 are
    // valid and 2 gives null.
    return frame < VK_FRAMES_IN_FLIGHT ? s_state.frame_sets[frame] : VK_NULL_HANDLE;
}

VkDescriptorSet r_preview_desc_set_get(void) { return s_state.preview_set; }

void *r_frame_block_mapped_get(uint32_t frame)
{
    // The address stays the same for the whole session. Write only to the frame whose earlier GPU
    // work has finished, since the shaders read this memory directly.
    return frame < VK_FRAMES_IN_FLIGHT ? s_state.frame_block[frame].mapped : nullptr;
}

void *r_rotor_block_mapped_get(uint32_t frame)
{
    return frame < VK_FRAMES_IN_FLIGHT ? s_state.rotors[frame].mapped : nullptr;
}
// Read-only view of the palette floats; changes go through the tint code, which holds the writable
// address.
const float *r_palette_mapped_get(void) { return (const float *)s_state.palette_mapped; }
