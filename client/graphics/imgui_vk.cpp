// The interface's Vulkan renderer: see imgui_vk.h.
#include "client/graphics/imgui_vk.h"

#include <imgui.h>

#include <cstring>

#include "client/graphics/glsl_compile.h"
#include "client/graphics/graphics_texture.h"
#include "client/graphics/vk_context.h"
#include "engine/logger.h"
#include "engine/platform.h"

// Turns ImGui draw data into Vulkan commands using one pipeline and one state block, _g. Init
// builds the descriptor, sampler and pipeline objects, and a set device pointer in _g marks the
// renderer as live. Before a frame, imgui_vk_frame_prepare uploads a stale font atlas; after it,
// imgui_vk_render copies the vertices and indices into the buffers of the current frame slot and
// records the draws. Textures are descriptor sets from a shared pool, and draw commands carry
// these sets as their texture ids.
#define _GRAPHICS_IMGUI_VK_TAG "Graphics"

// Positions arrive in ImGui display units and are mapped to clip space by the scale and translate
// that _state_set pushes. The input locations must agree with the vertex attributes in
// _pipeline_create.
static const char *const _VERTEX_GLSL = R"(#version 450 core
layout(location = 0) in vec2 in_pos;
layout(location = 1) in vec2 in_uv;
layout(location = 2) in vec4 in_color;
layout(push_constant) uniform Push { vec2 scale; vec2 translate; } push;
layout(location = 0) out vec4 out_color;
layout(location = 1) out vec2 out_uv;
void main()
{
    out_color = in_color;
    out_uv = in_uv;
    gl_Position = vec4(in_pos * push.scale + push.translate, 0.0, 1.0);
}
)";

// Text, images and plain shapes share this shader: the vertex colour tints the sampled texel, and
// ImGui points plain shapes at a white texel of the atlas. Set 0, binding 0 matches the layout
// made in imgui_vk_init.
static const char *const _FRAGMENT_GLSL = R"(#version 450 core
layout(location = 0) in vec4 in_color;
layout(location = 1) in vec2 in_uv;
layout(set = 0, binding = 0) uniform sampler2D tex;
layout(location = 0) out vec4 out_color;
void main()
{
    out_color = in_color * texture(tex, in_uv);
}
)";

// A growable buffer that stays mapped for its whole life. All fields zero means none has been
// allocated yet.
struct _imgui_vk_buffers_t {
    VkBuffer buffer;
    vk_allocation_t *allocation;
    void *mapped;
    // Capacity in bytes, which is usually more than the current frame uses.
    VkDeviceSize size;
};

// Everything the renderer owns, except vk, which is borrowed from the caller and must outlive it.
struct _imgui_vk_t {
    vk_context_t *vk;
    VkDescriptorSetLayout set_layout;
    VkDescriptorPool pool;
    VkSampler sampler;
    VkPipelineLayout layout;
    VkPipeline pipeline;
    graphics_texture_t *font;
    // Set when the atlas no longer matches the uploaded texture, and cleared by the next
    // imgui_vk_frame_prepare.
    bool fonts_dirty;
    uint32_t min_image_count;
    // One buffer per frame in flight, so the CPU can write this frame's geometry while the GPU may
    // still read that of an earlier one.
    _imgui_vk_buffers_t vertices[VK_FRAMES_IN_FLIGHT];
    _imgui_vk_buffers_t indices[VK_FRAMES_IN_FLIGHT];
};

static _imgui_vk_t _g;

// Compiles GLSL to SPIR-V at run time and wraps it in a module. Returns VK_NULL_HANDLE when either
// step fails; otherwise the caller destroys the module.
static VkShaderModule _module(uint32_t stage, const char *source, const char *name)
{
    size_t count = 0;
    uint32_t *words = glsl_compile(stage, source, name, &count);
    if (!words)
        return VK_NULL_HANDLE;
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // Vulkan wants the size in bytes while the compiler counts 32-bit words: 300 words give 1200.
    info.codeSize = count * sizeof(uint32_t);
    info.pCode = words;
    VkShaderModule module = VK_NULL_HANDLE;
    if (vkCreateShaderModule(_g.vk->device, &info, nullptr, &module) != VK_SUCCESS)
        module = VK_NULL_HANDLE;
    // The driver does not need the words once vkCreateShaderModule has returned, so they are freed
    // on success and failure alike.
    mem_free(words);
    return module;
}

// Builds the single interface pipeline into _g.pipeline. Needs _g.layout to exist, so
// imgui_vk_init calls it last.
static bool _pipeline_create(VkFormat color_format, VkFormat depth_format)
{
    VkShaderModule vs = _module(GLSL_STAGE_VERTEX, _VERTEX_GLSL, "interface.vert");
    VkShaderModule fs = _module(GLSL_STAGE_FRAGMENT, _FRAGMENT_GLSL, "interface.frag");
    bool ok = false;
    if (vs && fs) {
        VkPipelineShaderStageCreateInfo stages[2] = {};
        stages[0].sType = stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
        stages[0].module = vs;
        stages[0].pName = "main";
        stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
        stages[1].module = fs;
        stages[1].pName = "main";
        VkVertexInputBindingDescription binding{0, sizeof(ImDrawVert), VK_VERTEX_INPUT_RATE_VERTEX};
        // Stride and offsets come from ImDrawVert itself, so a changed ImGui vertex layout is
        // followed. The packed colour is read as UNORM bytes, so 255 reaches the shader as 1.0 and
        // 51 as 0.2.
        VkVertexInputAttributeDescription attributes[3] = {
            {0, 0, VK_FORMAT_R32G32_SFLOAT, (uint32_t)offsetof(ImDrawVert, pos)},
            {1, 0, VK_FORMAT_R32G32_SFLOAT, (uint32_t)offsetof(ImDrawVert, uv)},
            {2, 0, VK_FORMAT_R8G8B8A8_UNORM, (uint32_t)offsetof(ImDrawVert, col)}};
        VkPipelineVertexInputStateCreateInfo input{};
        input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
        input.vertexBindingDescriptionCount = 1;
        input.pVertexBindingDescriptions = &binding;
        input.vertexAttributeDescriptionCount = 3;
        input.pVertexAttributeDescriptions = attributes;
        VkPipelineInputAssemblyStateCreateInfo assembly{};
        assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
        assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        VkPipelineViewportStateCreateInfo viewport{};
        viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
        // The counts are required even though the rectangles themselves are dynamic and set while
        // recording.
        viewport.viewportCount = 1;
        viewport.scissorCount = 1;
        VkPipelineRasterizationStateCreateInfo raster{};
        raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
        raster.polygonMode = VK_POLYGON_MODE_FILL;
        // ImGui does not promise one winding for its triangles, so culling either side could drop
        // parts of the interface.
        raster.cullMode = VK_CULL_MODE_NONE;
        raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
        raster.lineWidth = 1.0f;
        VkPipelineMultisampleStateCreateInfo multisample{};
        multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
        multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        VkPipelineColorBlendAttachmentState blend{};
        blend.blendEnable = VK_TRUE;
        // Usual straight-alpha blending for colour. The alpha channel uses ONE for the source so
        // coverage adds up: alpha 0.5 over an opaque target gives 0.5 + 1.0 * 0.5 = 1.0, and the
        // target stays opaque.
        blend.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
        blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        blend.colorBlendOp = VK_BLEND_OP_ADD;
        blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
        blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        blend.alphaBlendOp = VK_BLEND_OP_ADD;
        blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                               VK_COLOR_COMPONENT_A_BIT;
        VkPipelineColorBlendStateCreateInfo blending{};
        blending.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
        blending.attachmentCount = 1;
        blending.pAttachments = &blend;
        // Left zeroed, so depth test and depth write are both off and the draw order decides what
        // is on top. The structure must still be given because the pipeline declares a depth
        // format.
        VkPipelineDepthStencilStateCreateInfo depth{};
        depth.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
        // Dynamic viewport and scissor let the window change size, and the clip rectangle change
        // per draw, without a new pipeline.
        VkDynamicState dynamic_states[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
        VkPipelineDynamicStateCreateInfo dynamic{};
        dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
        dynamic.dynamicStateCount = 2;
        dynamic.pDynamicStates = dynamic_states;
        // Takes the place of a render pass object: with dynamic rendering the pipeline learns its
        // attachment formats through this chained structure.
        VkPipelineRenderingCreateInfo rendering{};
        rendering.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
        rendering.colorAttachmentCount = 1;
        rendering.pColorAttachmentFormats = &color_format;
        rendering.depthAttachmentFormat = depth_format;
        VkGraphicsPipelineCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
        info.pNext = &rendering;
        info.stageCount = 2;
        info.pStages = stages;
        info.pVertexInputState = &input;
        info.pInputAssemblyState = &assembly;
        info.pViewportState = &viewport;
        info.pRasterizationState = &raster;
        info.pMultisampleState = &multisample;
        info.pDepthStencilState = &depth;
        info.pColorBlendState = &blending;
        info.pDynamicState = &dynamic;
        info.layout = _g.layout;
        ok = vkCreateGraphicsPipelines(_g.vk->device, VK_NULL_HANDLE, 1, &info, nullptr, &_g.pipeline) == VK_SUCCESS;
    }
    // A finished pipeline no longer needs its modules, and after a failure one of the two may
    // still exist, so each is tested and destroyed on both paths.
    if (vs)
        vkDestroyShaderModule(_g.vk->device, vs, nullptr);
    if (fs)
        vkDestroyShaderModule(_g.vk->device, fs, nullptr);
    return ok;
}

// Creates the objects in dependency order and returns false with nothing left behind when a step
// fails.
bool imgui_vk_init(vk_context_t *vk, VkFormat color_format, VkFormat depth_format, uint32_t pool_size)
{
    // Earlier state is forgotten here, not released, so a live renderer must be shut down before
    // it is initialised again.
    memset(&_g, 0, sizeof _g);
    _g.vk = vk;
    // Makes the first imgui_vk_frame_prepare upload an atlas even if no font is loaded.
    _g.fonts_dirty = true;
    VkDescriptorSetLayoutBinding binding{};
    binding.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    binding.descriptorCount = 1;
    binding.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    VkDescriptorSetLayoutCreateInfo set_info{};
    set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    set_info.bindingCount = 1;
    set_info.pBindings = &binding;
    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, pool_size};
    VkDescriptorPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    // Without this flag single sets could not be given back, and imgui_vk_texture_remove does
    // exactly that.
    pool_info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pool_info.maxSets = pool_size;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &size;
    VkSamplerCreateInfo sampler{};
    sampler.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    sampler.magFilter = VK_FILTER_LINEAR;
    sampler.minFilter = VK_FILTER_LINEAR;
    sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    sampler.addressModeU = sampler.addressModeV = sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    // A range this wide leaves the mip level practically unclamped.
    sampler.minLod = -1000.0f;
    sampler.maxLod = 1000.0f;
    sampler.maxAnisotropy = 1.0f;
    // Four floats, 16 bytes: scale x and y, then translate x and y, in the order of the shader's
    // Push block and of the array in _state_set.
    VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT, 0, 4 * sizeof(float)};
    // The chain stops at the first failure and the later handles stay null from the memset, which
    // is how the shutdown tells what exists.
    bool ok = vkCreateDescriptorSetLayout(vk->device, &set_info, nullptr, &_g.set_layout) == VK_SUCCESS &&
              vkCreateDescriptorPool(vk->device, &pool_info, nullptr, &_g.pool) == VK_SUCCESS &&
              vkCreateSampler(vk->device, &sampler, nullptr, &_g.sampler) == VK_SUCCESS;
    if (ok) {
        VkPipelineLayoutCreateInfo layout{};
        layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        layout.setLayoutCount = 1;
        layout.pSetLayouts = &_g.set_layout;
        layout.pushConstantRangeCount = 1;
        layout.pPushConstantRanges = &push;
        ok = vkCreatePipelineLayout(vk->device, &layout, nullptr, &_g.layout) == VK_SUCCESS;
    }
    ok = ok && _pipeline_create(color_format, depth_format);
    if (!ok) {
        // Also handles a half-built state, because it tests the Vulkan objects for null before
        // destroying them.
        imgui_vk_shutdown();
        return false;
    }
    return true;
}

void imgui_vk_shutdown(void)
{
    vk_context_t *vk = _g.vk;
    if (!vk)
        return;
    // Frames still in flight may use the buffers, the pipeline or the descriptor sets, so the
    // device must be idle before anything is destroyed.
    vkDeviceWaitIdle(vk->device);
    if (_g.font) {
        graphics_texture_destroy(vk, _g.font);
        _g.font = nullptr;
    }
    for (uint32_t i = 0; i < VK_FRAMES_IN_FLIGHT; i++) {
        vk_alloc_buffer_destroy(vk->allocator, _g.vertices[i].buffer, _g.vertices[i].allocation);
        vk_alloc_buffer_destroy(vk->allocator, _g.indices[i].buffer, _g.indices[i].allocation);
    }
    if (_g.pipeline)
        vkDestroyPipeline(vk->device, _g.pipeline, nullptr);
    if (_g.layout)
        vkDestroyPipelineLayout(vk->device, _g.layout, nullptr);
    if (_g.sampler)
        vkDestroySampler(vk->device, _g.sampler, nullptr);
    // Destroying the pool frees the descriptor sets still allocated from it, so texture ids handed
    // out earlier are invalid from here on.
    if (_g.pool)
        vkDestroyDescriptorPool(vk->device, _g.pool, nullptr);
    if (_g.set_layout)
        vkDestroyDescriptorSetLayout(vk->device, _g.set_layout, nullptr);
    // Clears vk as well, which turns a second shutdown and later render, prepare and texture calls
    // into no-ops.
    memset(&_g, 0, sizeof _g);
}

void imgui_vk_fonts_invalidate(void)
{
    _g.fonts_dirty = true;
}

void imgui_vk_frame_prepare(void)
{
    // Costs next to nothing in the usual frame, where the atlas has not changed.
    if (!_g.vk || !_g.fonts_dirty)
        return;
    // Cleared before the attempt, so a failed upload is logged once and not in each frame; the
    // next attempt comes with the next invalidation.
    _g.fonts_dirty = false;
    ImGuiIO &io = ImGui::GetIO();
    // An atlas without fonts gets ImGui's built-in one, so the interface has text before a font is
    // loaded.
    if (io.Fonts->Fonts.Size == 0)
        io.Fonts->AddFontDefault();
    unsigned char *pixels = nullptr;
    int width = 0, height = 0;
    // Builds the atlas if needed. The pixels belong to the atlas and must not be freed here.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    graphics_texture_t *font = pixels ? graphics_texture_create(_g.vk, pixels, (uint32_t)width, (uint32_t)height)
                                      : nullptr;
    if (!font) {
        logger_log(LOG_ERROR, _GRAPHICS_IMGUI_VK_TAG, "Failed to upload the interface font atlas");
        return;
    }
    // The old texture goes only after its replacement exists, so a failed upload leaves the
    // previous one in place.
    if (_g.font)
        graphics_texture_destroy(_g.vk, _g.font);
    _g.font = font;
    // ImGui copies this id into the draw commands that use the atlas, and imgui_vk_render binds it
    // from there.
    io.Fonts->SetTexID((ImTextureID)font->texture_id);
}

// Makes sure the buffer holds at least size bytes, replacing it when it is too small. The old
// contents are not carried over, which is fine because the caller rewrites the whole buffer. On
// failure the entry is back to zero, so the next frame tries again.
static bool _buffer_fit(_imgui_vk_buffers_t *b, VkDeviceSize size, VkBufferUsageFlags usage)
{
    if (b->buffer && b->size >= size)
        return true;
    vk_alloc_buffer_destroy(_g.vk->allocator, b->buffer, b->allocation);
    memset(b, 0, sizeof *b);
    // Capacity starts at 64 KiB and doubles, so a slowly growing interface does not reallocate in
    // each frame: a need of 100000 bytes gives 131072.
    VkDeviceSize want = 65536;
    while (want < size)
        want *= 2;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = want;
    info.usage = usage;
    vk_alloc_request_t request{VK_ALLOC_MAPPED | VK_ALLOC_HOST_SEQUENTIAL, nullptr};
    // A buffer without a mapping is useless here, since the geometry is written through the
    // pointer, so it counts as a failure.
    if (!vk_alloc_buffer_create(_g.vk->allocator, &info, &request, &b->buffer, &b->allocation, &b->mapped) ||
        !b->mapped) {
        vk_alloc_buffer_destroy(_g.vk->allocator, b->buffer, b->allocation);
        memset(b, 0, sizeof *b);
        return false;
    }
    b->size = want;
    return true;
}

// Records the whole state the draws rely on, apart from scissor and texture. Used at the start and
// again when a draw list asks for a reset.
static void _state_set(ImDrawData *data, VkCommandBuffer cmd, _imgui_vk_buffers_t *v, _imgui_vk_buffers_t *i,
                       int fb_width, int fb_height)
{
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, _g.pipeline);
    VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &v->buffer, &offset);
    // ImDrawIdx may be configured as 16 or 32 bits, so the index type follows its size.
    vkCmdBindIndexBuffer(cmd, i->buffer, 0, sizeof(ImDrawIdx) == 2 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
    VkViewport viewport{0, 0, (float)fb_width, (float)fb_height, 0.0f, 1.0f};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    float push[4];
    // Maps the display rectangle to -1..1. With width 1280 and DisplayPos.x 0, the scale is
    // 0.0015625 and the translate -1, so x = 640 lands at 0 and x = 1280 at 1. Vulkan's clip space
    // has y pointing down like ImGui's, so y needs no flip.
    push[0] = 2.0f / data->DisplaySize.x;
    push[1] = 2.0f / data->DisplaySize.y;
    push[2] = -1.0f - data->DisplayPos.x * push[0];
    push[3] = -1.0f - data->DisplayPos.y * push[1];
    vkCmdPushConstants(cmd, _g.layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof push, push);
}

void imgui_vk_render(ImDrawData *data, VkCommandBuffer cmd)
{
    if (!_g.vk || !data)
        return;
    // Framebuffer pixels can differ from display units on high-density screens: 1280 units at
    // scale 2 are 2560 pixels. A minimised window gives zero and is skipped, since a viewport must
    // have a positive width.
    int fb_width = (int)(data->DisplaySize.x * data->FramebufferScale.x);
    int fb_height = (int)(data->DisplaySize.y * data->FramebufferScale.y);
    if (fb_width <= 0 || fb_height <= 0 || data->TotalVtxCount <= 0)
        return;
    uint32_t slot = _g.vk->frame_index;
    _imgui_vk_buffers_t *v = &_g.vertices[slot];
    _imgui_vk_buffers_t *ix = &_g.indices[slot];
    // If either buffer cannot be had, the interface is left out of this frame and nothing has been
    // recorded yet.
    if (!_buffer_fit(v, (VkDeviceSize)data->TotalVtxCount * sizeof(ImDrawVert), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT) ||
        !_buffer_fit(ix, (VkDeviceSize)data->TotalIdxCount * sizeof(ImDrawIdx), VK_BUFFER_USAGE_INDEX_BUFFER_BIT))
        return;
    // The lists are packed one after another into a single vertex and a single index buffer, so
    // one bind serves the whole frame.
    ImDrawVert *vdst = (ImDrawVert *)v->mapped;
    ImDrawIdx *idst = (ImDrawIdx *)ix->mapped;
    for (int n = 0; n < data->CmdListsCount; n++) {
        const ImDrawList *list = data->CmdLists[n];
        memcpy(vdst, list->VtxBuffer.Data, (size_t)list->VtxBuffer.Size * sizeof(ImDrawVert));
        memcpy(idst, list->IdxBuffer.Data, (size_t)list->IdxBuffer.Size * sizeof(ImDrawIdx));
        vdst += list->VtxBuffer.Size;
        idst += list->IdxBuffer.Size;
    }
    // Mapped memory may not be host coherent; the flush makes the writes visible to the GPU.
    vk_alloc_flush(_g.vk->allocator, v->allocation);
    vk_alloc_flush(_g.vk->allocator, ix->allocation);
    _state_set(data, cmd, v, ix, fb_width, fb_height);
    ImVec2 clip_off = data->DisplayPos, clip_scale = data->FramebufferScale;
    // Offsets in a draw command count from the start of its own list, so these add the size of the
    // lists before it. If the first list has 100 vertices and 150 indices, a command of the second
    // with IdxOffset 6 starts at index 156, and 100 is added to its vertex numbers.
    uint32_t vtx_base = 0, idx_base = 0;
    VkDescriptorSet bound = VK_NULL_HANDLE;
    for (int n = 0; n < data->CmdListsCount; n++) {
        const ImDrawList *list = data->CmdLists[n];
        for (int c = 0; c < list->CmdBuffer.Size; c++) {
            const ImDrawCmd *pcmd = &list->CmdBuffer[c];
            if (pcmd->UserCallback) {
                // ImDrawCallback_ResetRenderState is a marker value and not a function, so it must
                // be recognised before the call below. The texture is forgotten too, which forces
                // a fresh bind.
                if (pcmd->UserCallback == ImDrawCallback_ResetRenderState) {
                    _state_set(data, cmd, v, ix, fb_width, fb_height);
                    bound = VK_NULL_HANDLE;
                } else {
                    pcmd->UserCallback(list, pcmd);
                }
                continue;
            }
            // ClipRect holds two corners, not a size, in display units. Subtracting the display
            // origin and scaling gives pixels: x = 50 at scale 2 becomes 100.
            float x0 = (pcmd->ClipRect.x - clip_off.x) * clip_scale.x;
            float y0 = (pcmd->ClipRect.y - clip_off.y) * clip_scale.y;
            float x1 = (pcmd->ClipRect.z - clip_off.x) * clip_scale.x;
            float y1 = (pcmd->ClipRect.w - clip_off.y) * clip_scale.y;
            // Vulkan forbids negative scissor offsets, and clip rectangles can reach beyond the
            // window.
            x0 = x0 < 0 ? 0 : x0;
            y0 = y0 < 0 ? 0 : y0;
            x1 = x1 > (float)fb_width ? (float)fb_width : x1;
            y1 = y1 > (float)fb_height ? (float)fb_height : y1;
            // Skips draws that are fully clipped. It also keeps the differences positive for the
            // unsigned conversion below.
            if (x1 <= x0 || y1 <= y0)
                continue;
            VkRect2D scissor{{(int32_t)x0, (int32_t)y0}, {(uint32_t)(x1 - x0), (uint32_t)(y1 - y0)}};
            vkCmdSetScissor(cmd, 0, 1, &scissor);
            VkDescriptorSet set = (VkDescriptorSet)pcmd->GetTexID();
            // Neighbouring commands often share a texture, so a set is bound only when it differs
            // from the last one.
            if (set && set != bound) {
                vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, _g.layout, 0, 1, &set, 0, nullptr);
                bound = set;
            }
            // A command without a texture is dropped, as the shader samples one for each fragment.
            if (!set)
                continue;
            vkCmdDrawIndexed(cmd, pcmd->ElemCount, 1, pcmd->IdxOffset + idx_base, (int32_t)(pcmd->VtxOffset + vtx_base),
                             0);
        }
        vtx_base += (uint32_t)list->VtxBuffer.Size;
        idx_base += (uint32_t)list->IdxBuffer.Size;
    }
    // The scissor is dynamic state and outlives this function in the command buffer, so later
    // draws get the full area instead of the last clip rectangle.
    VkRect2D full{{0, 0}, {(uint32_t)fb_width, (uint32_t)fb_height}};
    vkCmdSetScissor(cmd, 0, 1, &full);
}

void imgui_vk_min_image_count_set(uint32_t count)
{
    // Buffers are kept per frame in flight, not per swapchain image, so the
    // count only needs remembering.
    _g.min_image_count = count;
}

// Wraps an image view in a descriptor set using the shared sampler. The view remains the caller's
// and must live as long as the set is drawn with.
VkDescriptorSet imgui_vk_texture_add(VkImageView view)
{
    if (!_g.vk)
        return VK_NULL_HANDLE;
    VkDescriptorSetAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    alloc.descriptorPool = _g.pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &_g.set_layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    // Fails when the pool is used up, so sets that are no longer needed should go back through
    // imgui_vk_texture_remove.
    VkResult result = vkAllocateDescriptorSets(_g.vk->device, &alloc, &set);
    if (result != VK_SUCCESS) {
        logger_log(LOG_ERROR, _GRAPHICS_IMGUI_VK_TAG, "imgui vulkan call failed (VkResult %d)", (int)result);
        return VK_NULL_HANDLE;
    }
    // The layout is a promise about the image, not a transition: the image must already be in it
    // when the set is sampled.
    VkDescriptorImageInfo image{_g.sampler, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = set;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &image;
    vkUpdateDescriptorSets(_g.vk->device, 1, &write, 0, nullptr);
    return set;
}

void imgui_vk_texture_remove(VkDescriptorSet set)
{
    // The set must not be in use by commands still pending on the GPU. A null set is ignored, so
    // the result of a failed add can be passed in.
    if (_g.vk && set)
        vkFreeDescriptorSets(_g.vk->device, _g.pool, 1, &set);
}
