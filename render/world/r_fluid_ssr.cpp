// Liquid reflections: see r_fluid.h. Half-size targets per frame in flight,
// bound at bindings 8 and 9 of the per-frame sets while they exist; the
// 1 x 1 placeholders are bound before any target is freed.
#include <cstring>

#include "client/graphics/graphics.h"
#include "client/graphics/vk_alloc.h"
#include "client/graphics/vk_context.h"
#include "client/graphics/vk_frame.h"
#include "engine/logger.h"
#include "render/world/r_fluid.h"
#include "render/world/r_passes_scene.h"
#include "render/world/r_pipeline.h"
#include "render/world/r_post.h"
#include "render/world/r_shader.h"
#include "render/world/renderer.h"

// Draws liquid surfaces into a half-size depth target, then draws a reflection colour target from
// it in a second pass, one pair of targets per frame in flight. Creation makes samplers, pipelines
// and placeholders; the ensure call builds, resizes or drops the targets as the window and
// refraction change, and must come before rendering is recorded because it may wait for the device
// and rewrite descriptor sets. A non-zero half_width is the shared sign that a complete set of
// targets exists, and rendering does nothing without it. The block pipelines then reach the
// results through bindings 8 and 9 of the per-frame sets.
#define _RENDER_WORLD_R_FLUID_SSR_TAG "Renderer"
#define _RENDER_WORLD_R_FLUID_SSR_FORMAT VK_FORMAT_R16G16B16A16_SFLOAT

namespace {

// A null handle means that object was not built, which is how partial creation is detected and
// torn down.
struct _rssr_state_t {
    vk_context_t *vk;
    r_fluid_image_t depth[VK_FRAMES_IN_FLIGHT], color[VK_FRAMES_IN_FLIGHT];
    r_fluid_image_t placeholder_color, placeholder_depth;
    VkSampler color_sampler, depth_sampler;
    // This private set layout, pool and sets give the reflection pass its own frame's depth target
    // as set 1, beside the block pipelines' per-frame set as set 0.
    VkDescriptorSetLayout set_layout;
    VkDescriptorPool pool;
    VkDescriptorSet sets[VK_FRAMES_IN_FLIGHT];
    VkPipelineLayout layout;
    VkPipeline prepass, reflect;
    // Set only at the end of a successful build and zeroed on release, so 0 means no targets may
    // be drawn to.
    uint32_t half_width, half_height;
    // builds counts attempts, failed ones included; passes counts recorded reflection passes but
    // not depth pre-passes run alone.
    uint32_t builds, passes;
};

_rssr_state_t g_ssr;

// Writes images into consecutive bindings from first, each with its sampler.
void _rssr_write(vk_context_t *vk, VkDescriptorSet set, uint32_t first, uint32_t count, const VkImageView *views,
                 const VkSampler *samplers)
{
    // A set that does not exist is skipped, so callers can pass the getters' results unchecked.
    if (!set)
        return;
    // Sized for two images, so count must not exceed 2. The write structs point into this array,
    // which has to stay alive until the update call below.
    VkDescriptorImageInfo images[2];
    VkWriteDescriptorSet w[2] = {};
    for (uint32_t i = 0; i < count; i++) {
        images[i] = {samplers[i], views[i], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        w[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w[i].dstSet = set;
        w[i].dstBinding = first + i;
        w[i].descriptorCount = 1;
        w[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        w[i].pImageInfo = &images[i];
    }
    vkUpdateDescriptorSets(vk->device, count, w, 0, nullptr);
}

// Colour goes to binding 8 and depth to 9. Vulkan forbids such an update while a pending command
// buffer uses the set, so the resize paths wait for the device first.
void _rssr_bind_frame(vk_context_t *vk, VkDescriptorSet set, VkImageView color, VkImageView depth)
{
    const VkImageView views[2] = {color, depth};
    const VkSampler samplers[2] = {g_ssr.color_sampler, g_ssr.depth_sampler};
    _rssr_write(vk, set, 8, 2, views, samplers);
}

// Rebinding comes before freeing so that no frame set is left naming a destroyed view. The private
// sets are not rewritten here: with the size at 0 the render call returns early, and the next
// build writes them again. The device must be idle when targets exist.
void _rssr_targets_release(vk_context_t *vk)
{
    for (uint32_t f = 0; f < VK_FRAMES_IN_FLIGHT; f++) {
        _rssr_bind_frame(vk, r_frame_desc_set_get(f), g_ssr.placeholder_color.view, g_ssr.placeholder_depth.view);
        r_fluid_image_free(vk, &g_ssr.depth[f]);
        r_fluid_image_free(vk, &g_ssr.color[f]);
    }
    g_ssr.half_width = g_ssr.half_height = 0;
}

// Whatever was made before a failure stays in g_ssr, where r_fluid_ssr_destroy can find and free
// it.
bool _rssr_objects_create(vk_context_t *vk)
{
    g_ssr.color_sampler = r_fluid_sampler(vk, VK_FILTER_LINEAR);
    // Nearest filtering, since a blend of two neighbouring depths would be a distance that belongs
    // to neither surface, and Vulkan does not promise linear filtering for depth formats.
    g_ssr.depth_sampler = r_fluid_sampler(vk, VK_FILTER_NEAREST);
    if (!g_ssr.color_sampler || !g_ssr.depth_sampler)
        return false;
    VkDescriptorSetLayoutBinding binding = {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                            VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo li = {};
    li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    li.bindingCount = 1;
    li.pBindings = &binding;
    if (vkCreateDescriptorSetLayout(vk->device, &li, nullptr, &g_ssr.set_layout) != VK_SUCCESS)
        return false;
    // Exactly one sampler descriptor and one set per frame in flight. The sets are never freed
    // singly; they go when the pool is destroyed.
    VkDescriptorPoolSize size = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_FRAMES_IN_FLIGHT};
    VkDescriptorPoolCreateInfo pi = {};
    pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pi.maxSets = VK_FRAMES_IN_FLIGHT;
    pi.poolSizeCount = 1;
    pi.pPoolSizes = &size;
    if (vkCreateDescriptorPool(vk->device, &pi, nullptr, &g_ssr.pool) != VK_SUCCESS)
        return false;
    VkDescriptorSetLayout layouts[VK_FRAMES_IN_FLIGHT];
    for (VkDescriptorSetLayout &l : layouts)
        l = g_ssr.set_layout;
    VkDescriptorSetAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    ai.descriptorPool = g_ssr.pool;
    ai.descriptorSetCount = VK_FRAMES_IN_FLIGHT;
    ai.pSetLayouts = layouts;
    if (vkAllocateDescriptorSets(vk->device, &ai, g_ssr.sets) != VK_SUCCESS)
        return false;
    // Set 0 borrows the block pipelines' layout, so those must have been created before this runs;
    // set 1 is the private layout made above.
    VkDescriptorSetLayout set_layouts[2] = {r_block_set_layout_get(), g_ssr.set_layout};
    if (!set_layouts[0])
        return false;
    // Two 4 x 4 float matrices, 2 x 64 = 128 bytes. That is also the smallest push constant limit
    // Vulkan guarantees, so adding anything here would need a device limit check or a uniform
    // buffer.
    VkPushConstantRange push = {VK_SHADER_STAGE_FRAGMENT_BIT, 0, 128};
    VkPipelineLayoutCreateInfo pli = {};
    pli.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pli.setLayoutCount = 2;
    pli.pSetLayouts = set_layouts;
    pli.pushConstantRangeCount = 1;
    pli.pPushConstantRanges = &push;
    return vkCreatePipelineLayout(vk->device, &pli, nullptr, &g_ssr.layout) == VK_SUCCESS;
}

// Returns nothing: the caller learns of a failure from prepass or reflect still being null.
void _rssr_pipelines_build(vk_context_t *vk)
{
    // The pre-pass is a variant of the block pipelines, so it is later bound with their pipeline
    // layout and not with g_ssr.layout.
    r_block_variant_t depth_only = {};
    depth_only.depth_write = 1;
    depth_only.depth_only = 1;
    if (!r_block_pipeline_variant("base:shaders/liquid.vert", "base:shaders/fluid_prepass.frag", &depth_only,
                                  &g_ssr.prepass))
        return;
    // Either module can fail alone, so each is tested separately when destroyed. A pipeline no
    // longer needs its shader modules once it has been created.
    VkShaderModule vert = r_shader_load(vk, "base:shaders/post/post.vert");
    VkShaderModule frag = r_shader_load(vk, "base:shaders/post/fluid_ssr.frag");
    if (vert && frag)
        g_ssr.reflect = r_post_pipeline(vk, g_ssr.layout, vert, frag, _RENDER_WORLD_R_FLUID_SSR_FORMAT, 0,
                                        R_POST_BLEND_NONE);
    if (vert)
        vkDestroyShaderModule(vk->device, vert, nullptr);
    if (frag)
        vkDestroyShaderModule(vk->device, frag, nullptr);
}

// Must follow creation of the device objects but precede any binding of frame sets. The colour
// image needs transfer usage for the clear; both images end in the layout that the descriptor
// writes declare.
bool _rssr_placeholders_create(vk_context_t *vk)
{
    if (!r_post_image_create(vk, 1, 1, _RENDER_WORLD_R_FLUID_SSR_FORMAT,
                             VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT,
                             1, &g_ssr.placeholder_color.image, &g_ssr.placeholder_color.view,
                             &g_ssr.placeholder_color.allocation) ||
        !r_post_image_create(vk, 1, 1, vk->depth_format, VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_DEPTH_BIT, 1,
                             &g_ssr.placeholder_depth.image, &g_ssr.placeholder_depth.view,
                             &g_ssr.placeholder_depth.allocation))
        return false;
    VkCommandBuffer cmd = vk_upload_begin(vk);
    if (!cmd)
        return false;
    const uint64_t xfer = VK_PIPELINE_STAGE_2_TRANSFER_BIT, frag = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
    // An undefined old layout discards the contents, which is fine for a new image, and the clear
    // requires the transfer destination layout.
    r_post_color_barrier(cmd, g_ssr.placeholder_color.image, VK_IMAGE_LAYOUT_UNDEFINED,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0, xfer,
                         VK_ACCESS_2_TRANSFER_WRITE_BIT);
    VkClearColorValue zero = {};
    VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cmd, g_ssr.placeholder_color.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
    // Makes the clear visible to fragment shader reads and moves the image to the layout it is
    // sampled in.
    r_post_color_barrier(cmd, g_ssr.placeholder_color.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, xfer, VK_ACCESS_2_TRANSFER_WRITE_BIT, frag,
                         VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    r_post_depth_barrier(cmd, g_ssr.placeholder_depth.image, VK_IMAGE_LAYOUT_UNDEFINED,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0, frag,
                         VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    return vk_upload_end(vk, cmd);
}

// Expects the old targets to be released already, since it overwrites their handles. On failure
// some images may exist while half_width is still 0, so the caller has to release again.
bool _rssr_targets_build(vk_context_t *vk, uint32_t w, uint32_t h)
{
    g_ssr.builds++;
    for (uint32_t f = 0; f < VK_FRAMES_IN_FLIGHT; f++) {
        r_fluid_image_t &d = g_ssr.depth[f], &c = g_ssr.color[f];
        if (!r_post_image_create(vk, w, h, vk->depth_format,
                                 VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                                 VK_IMAGE_ASPECT_DEPTH_BIT, 1, &d.image, &d.view, &d.allocation) ||
            !r_post_image_create(vk, w, h, _RENDER_WORLD_R_FLUID_SSR_FORMAT,
                                 VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                                 VK_IMAGE_ASPECT_COLOR_BIT, 1, &c.image, &c.view, &c.allocation))
            return false;
    }
    // New images have an undefined layout. Moving them now lets the frame sets name them in the
    // shader-read layout before any pass has run, and gives the first colour barrier in the render
    // call the old layout it states.
    VkCommandBuffer cmd = vk_upload_begin(vk);
    if (!cmd)
        return false;
    for (uint32_t f = 0; f < VK_FRAMES_IN_FLIGHT; f++) {
        r_post_color_barrier(cmd, g_ssr.color[f].image, VK_IMAGE_LAYOUT_UNDEFINED,
                             VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0,
                             VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
        r_post_depth_barrier(cmd, g_ssr.depth[f].image, VK_IMAGE_LAYOUT_UNDEFINED,
                             VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0,
                             VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    }
    if (!vk_upload_end(vk, cmd))
        return false;
    // Descriptors are written after the upload has succeeded, so a failed build leaves the
    // placeholders bound.
    for (uint32_t f = 0; f < VK_FRAMES_IN_FLIGHT; f++) {
        const VkImageView own = g_ssr.depth[f].view;
        _rssr_write(vk, g_ssr.sets[f], 0, 1, &own, &g_ssr.depth_sampler);
        _rssr_bind_frame(vk, r_frame_desc_set_get(f), g_ssr.color[f].view, g_ssr.depth[f].view);
    }
    // Last step on purpose: a non-zero size tells the other functions that images, layouts and
    // descriptors are ready.
    g_ssr.half_width = w, g_ssr.half_height = h;
    return true;
}

} // namespace

// Rounding up keeps a side of 1 at 1, as 0 stands for no targets. A side of 1079 gives 540.
uint32_t r_fluid_ssr_half(uint32_t side)
{
    return (side + 1) / 2;
}

// The order matters: the pipeline layout comes before the reflection pipeline, and samplers and
// placeholders come before the first descriptor writes. Resetting the state drops handles without
// freeing them, so an earlier creation must have been destroyed first.
bool r_fluid_ssr_create(void)
{
    vk_context_t *vk = r_fluid_vk();
    g_ssr = {};
    if (!vk || !vk->device)
        return false;
    g_ssr.vk = vk;
    if (!_rssr_objects_create(vk))
        return false;
    _rssr_pipelines_build(vk);
    if (!g_ssr.prepass || !g_ssr.reflect) {
        logger_log(LOG_ERROR, _RENDER_WORLD_R_FLUID_SSR_TAG, "Failed to build the fluid reflection pipelines");
        return false;
    }
    if (!_rssr_placeholders_create(vk))
        return false;
    // The preview set gets the placeholders once and is not written again here, so previews do not
    // see the per-frame targets.
    const VkImageView views[2] = {g_ssr.placeholder_color.view, g_ssr.placeholder_depth.view};
    const VkSampler samplers[2] = {g_ssr.color_sampler, g_ssr.depth_sampler};
    _rssr_write(vk, r_preview_desc_set_get(), 8, 2, views, samplers);
    // No targets exist yet; the call is made for its rebinding, which points each frame set at the
    // placeholders.
    _rssr_targets_release(vk);
    return true;
}

// Does not wait for the device, so the GPU must already have finished with these objects. The
// frame sets are not rebound either and must not be drawn with until bindings 8 and 9 are written
// again.
void r_fluid_ssr_destroy(void)
{
    vk_context_t *vk = g_ssr.vk;
    if (vk && vk->device) {
        for (uint32_t f = 0; f < VK_FRAMES_IN_FLIGHT; f++) {
            r_fluid_image_free(vk, &g_ssr.depth[f]);
            r_fluid_image_free(vk, &g_ssr.color[f]);
        }
        r_fluid_image_free(vk, &g_ssr.placeholder_color);
        r_fluid_image_free(vk, &g_ssr.placeholder_depth);
        for (VkPipeline p : {g_ssr.prepass, g_ssr.reflect})
            if (p)
                vkDestroyPipeline(vk->device, p, nullptr);
        if (g_ssr.layout)
            vkDestroyPipelineLayout(vk->device, g_ssr.layout, nullptr);
        if (g_ssr.pool)
            vkDestroyDescriptorPool(vk->device, g_ssr.pool, nullptr);
        if (g_ssr.set_layout)
            vkDestroyDescriptorSetLayout(vk->device, g_ssr.set_layout, nullptr);
        for (VkSampler s : {g_ssr.color_sampler, g_ssr.depth_sampler})
            if (s)
                vkDestroySampler(vk->device, s, nullptr);
    }
    // With vk null again, a second destroy does nothing and the ensure and render calls return
    // early.
    g_ssr = {};
}

// Compares the wanted half size with the current one and rebuilds only on a difference. After a
// failed build the size stays 0, so the next call with refraction active and a non-empty window
// tries again.
bool r_fluid_ssr_ensure(bool refraction_active)
{
    vk_context_t *vk = g_ssr.vk;
    if (!vk || !g_ssr.prepass || !g_ssr.reflect)
        return false;
    if (!refraction_active) {
        // The size test limits the device wait to the call that actually has targets to drop.
        if (g_ssr.half_width) {
            vkDeviceWaitIdle(vk->device);
            _rssr_targets_release(vk);
        }
        return false;
    }
    // A minimised window keeps what exists and draws nothing this frame.
    if (vk->width == 0 || vk->height == 0)
        return false;
    // Comparing halves avoids needless rebuilds: widths 1919 and 1920 both give 960.
    const uint32_t w = r_fluid_ssr_half(vk->width), h = r_fluid_ssr_half(vk->height);
    if (w == g_ssr.half_width && h == g_ssr.half_height)
        return true;
    // Frames still in flight may be reading the old images and the sets about to be rewritten, so
    // both steps need an idle device.
    vkDeviceWaitIdle(vk->device);
    _rssr_targets_release(vk);
    if (!_rssr_targets_build(vk, w, h)) {
        // Frees whatever part of the failed build exists and puts the placeholders back.
        _rssr_targets_release(vk);
        logger_log(LOG_ERROR, _RENDER_WORLD_R_FLUID_SSR_TAG, "Failed to build the fluid reflection targets (%ux%u)", w,
                   h);
        return false;
    }
    return true;
}

// Must be called outside any rendering, as it begins and ends its own. Targets have to match the
// current window, which the ensure call sees to.
void r_fluid_ssr_render(VkCommandBuffer cmd, const float view_proj[16], const float inverse[16], bool reflections)
{
    vk_context_t *vk = g_ssr.vk;
    if (!vk || !g_ssr.half_width)
        return;
    const uint32_t f = vk->frame_index % VK_FRAMES_IN_FLIGHT;
    const uint32_t w = g_ssr.half_width, h = g_ssr.half_height;
    const uint64_t tests = VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
    const uint64_t frag = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, sampled = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
    // The old depth is discarded because the pass clears it. No earlier stage is waited on, so
    // this relies on the previous frame that used this slot having finished.
    r_post_depth_barrier(cmd, g_ssr.depth[f].image, VK_IMAGE_LAYOUT_UNDEFINED,
                         VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_NONE, 0, tests,
                         VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                             VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
    VkRenderingAttachmentInfo depth = {};
    depth.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    depth.imageView = g_ssr.depth[f].view;
    depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
    // Pixels that no liquid covers keep the clear value 1.0. The result is stored because shaders
    // sample it after the pass.
    depth.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    depth.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    depth.clearValue.depthStencil = {1.0f, 0};
    VkRenderingInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    info.renderArea = {{0, 0}, {w, h}};
    info.layerCount = 1;
    info.pDepthAttachment = &depth;
    vkCmdBeginRendering(cmd, &info);
    r_post_viewport_set(cmd, w, h);
    VkDescriptorSet frame_set = r_frame_desc_set_get(f);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, r_block_pipeline_layout_get(), 0, 1, &frame_set, 0,
                            nullptr);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, g_ssr.prepass);
    r_scene_liquids_draw(cmd);
    vkCmdEndRendering(cmd);
    // Depth writes must be finished and visible before the reflection pass, or a later liquid
    // draw, samples this image.
    r_post_depth_barrier(cmd, g_ssr.depth[f].image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                         VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, frag, sampled);
    // Without reflections the depth target is still fresh for this frame, while the colour target
    // keeps its earlier contents and its shader-read layout.
    if (!reflections)
        return;
    const uint64_t out = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    const uint64_t write = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
    // The old layout is the one left by the build or by the barrier at the end of the last
    // reflection pass, so those places must agree.
    r_post_color_barrier(cmd, g_ssr.color[f].image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                         VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, frag, sampled, out, write);
    r_post_rendering_begin(cmd, g_ssr.color[f].view, w, h, false);
    r_post_viewport_set(cmd, w, h);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, g_ssr.reflect);
    // Set 0 is bound again because the earlier binding was made through the block pipelines'
    // layout, not this one.
    const VkDescriptorSet sets[2] = {frame_set, g_ssr.sets[f]};
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, g_ssr.layout, 0, 2, sets, 0, nullptr);
    // Floats 0 to 15 hold view_proj and 16 to 31 hold inverse; the fragment shader's push block
    // must keep this order.
    float push[32];
    memcpy(push, view_proj, 16 * sizeof(float));
    memcpy(push + 16, inverse, 16 * sizeof(float));
    vkCmdPushConstants(cmd, g_ssr.layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof push, push);
    // Three vertices and no vertex buffer bound here, so positions have to come from the vertex
    // index.
    vkCmdDraw(cmd, 3, 1, 0, 0);
    vkCmdEndRendering(cmd);
    // Returns the image to the layout named in the frame set, ready for sampling later in this
    // frame and for the next pass's first barrier.
    r_post_color_barrier(cmd, g_ssr.color[f].image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, out, write, frag, sampled);
    g_ssr.passes++;
}

// Gives 0 x 0 while no targets exist.
void r_fluid_ssr_size_get(uint32_t *half_width, uint32_t *half_height)
{
    *half_width = g_ssr.half_width;
    *half_height = g_ssr.half_height;
}

uint32_t r_fluid_ssr_builds_get(void)
{
    return g_ssr.builds;
}

// Null before creation and after destruction.
VkImageView r_fluid_ssr_placeholder_view(void)
{
    return g_ssr.placeholder_color.view;
}

uint32_t r_fluid_ssr_passes_get(void)
{
    return g_ssr.passes;
}
