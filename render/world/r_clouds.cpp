// Volumetric clouds: see r_clouds.h. The noise is made once per session by
// rendering each slice of the volumes as a colour attachment; the march
// targets are built on the first frame and rebuilt on a change of scene size
// or divisor.
#include "render/world/r_clouds.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "client/graphics/vk_alloc.h"
#include "client/graphics/vk_context.h"
#include "client/graphics/vk_frame.h"
#include "engine/logger.h"
#include "render/world/r_post.h"
#include "render/world/r_shader.h"

#define _RENDER_WORLD_R_CLOUDS_TAG "Renderer"

// The per-frame sets and march images are indexed by the frame in flight, so a differing count
// would let a frame write what another still uses.
static_assert(R_CLOUDS_FRAMES == VK_FRAMES_IN_FLIGHT, "one march target per frame in flight");

namespace {

// Each pipeline is built for a fixed attachment format, so these two constants serve both the
// images and the pipelines that draw into them.
const VkFormat _rclouds_target_format = VK_FORMAT_R16G16B16A16_SFLOAT;
const VkFormat _rclouds_noise_format = VK_FORMAT_R8G8B8A8_UNORM;
// Stage and access pairs used by the barriers: written as a colour attachment, then sampled in a
// fragment shader, and back.
const uint64_t _rclouds_color_out = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
const uint64_t _rclouds_color_write = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
const uint64_t _rclouds_fragment = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
const uint64_t _rclouds_sampled = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;

// Works on a half-built image too: handles that are null are skipped, and the struct is cleared so
// that a second call does nothing. The view goes before the image it refers to.
void _rclouds_image_free(vk_context_t *vk, r_clouds_image_t *img)
{
    if (img->view)
        vkDestroyImageView(vk->device, img->view, nullptr);
    if (img->image)
        vk_alloc_image_destroy(vk->allocator, img->image, img->allocation);
    *img = {};
}

// Frees the march and history images. Nothing here waits for the device, so the caller must know
// that no submitted work still uses them.
void _rclouds_targets_free(vk_context_t *vk, r_clouds_t *c)
{
    for (uint32_t i = 0; i < 2; i++) {
        _rclouds_image_free(vk, &c->march[i]);
        _rclouds_image_free(vk, &c->history[i]);
    }
    // Zero sizes cannot equal a real scene's, so the next r_clouds_render builds the targets
    // again.
    c->scene_width = c->scene_height = c->march_width = c->march_height = c->divisor = 0;
    c->history_valid = 0;
    // The frame sets name the freed march images: rewrite them before use.
    for (uint32_t f = 0; f < R_CLOUDS_FRAMES; f++) {
        c->frame_written[f] = 0;
        c->frame_depth[f] = VK_NULL_HANDLE;
    }
}

// Returns a null handle on failure, as the other small creators here do; _rclouds_base_create
// tests them together.
VkSampler _rclouds_sampler(vk_context_t *vk, VkFilter filter, VkSamplerAddressMode mode)
{
    VkSamplerCreateInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    si.magFilter = si.minFilter = filter;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = si.addressModeV = si.addressModeW = mode;
    VkSampler s = VK_NULL_HANDLE;
    return vkCreateSampler(vk->device, &si, nullptr, &s) == VK_SUCCESS ? s : VK_NULL_HANDLE;
}

// Two combined image samplers at bindings 0 and 1, fragment stage only. The noise, frame and
// history sets all have this shape, so one writer, _rclouds_pair_write, serves all three.
VkDescriptorSetLayout _rclouds_pair_layout(vk_context_t *vk)
{
    VkDescriptorSetLayoutBinding b[2] = {};
    for (uint32_t i = 0; i < 2; i++)
        b[i] = {i, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo li = {};
    li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    li.bindingCount = 2;
    li.pBindings = b;
    VkDescriptorSetLayout l = VK_NULL_HANDLE;
    return vkCreateDescriptorSetLayout(vk->device, &li, nullptr, &l) == VK_SUCCESS ? l : VK_NULL_HANDLE;
}

VkPipelineLayout _rclouds_pipeline_layout(vk_context_t *vk, const VkDescriptorSetLayout *sets, uint32_t count,
                                          uint32_t push)
{
    // A single fragment-stage range from offset 0; every vkCmdPushConstants on this layout has to
    // stay within its size.
    VkPushConstantRange range = {VK_SHADER_STAGE_FRAGMENT_BIT, 0, push};
    VkPipelineLayoutCreateInfo pli = {};
    pli.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pli.setLayoutCount = count;
    pli.pSetLayouts = sets;
    pli.pushConstantRangeCount = 1;
    pli.pPushConstantRanges = &range;
    VkPipelineLayout l = VK_NULL_HANDLE;
    return vkCreatePipelineLayout(vk->device, &pli, nullptr, &l) == VK_SUCCESS ? l : VK_NULL_HANDLE;
}

void _rclouds_pair_write(vk_context_t *vk, VkDescriptorSet set, VkSampler sampler, VkImageView a, VkImageView b)
{
    // Both images must be in the shader-read layout when a draw samples them; the barriers after
    // each pass bring them there. The set must not be in use by pending work while it is updated.
    VkDescriptorImageInfo images[2] = {{sampler, a, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
                                       {sampler, b, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}};
    VkWriteDescriptorSet w[2] = {};
    for (uint32_t i = 0; i < 2; i++) {
        w[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w[i].dstSet = set;
        w[i].dstBinding = i;
        w[i].descriptorCount = 1;
        w[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        w[i].pImageInfo = &images[i];
    }
    vkUpdateDescriptorSets(vk->device, 2, w, 0, nullptr);
}

// Samplers, set layouts, pool, sets, the pipeline layout and the kept vertex module.
bool _rclouds_base_create(vk_context_t *vk, r_clouds_t *c, VkDescriptorSetLayout map_layout)
{
    // The noise repeats, so it can be sampled past its edges and tile; the targets use nearest
    // filtering and clamp, so a lookup returns one stored texel and never wraps to the other side.
    c->noise_sampler = _rclouds_sampler(vk, VK_FILTER_LINEAR, VK_SAMPLER_ADDRESS_MODE_REPEAT);
    c->target_sampler = _rclouds_sampler(vk, VK_FILTER_NEAREST, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE);
    c->noise_layout = _rclouds_pair_layout(vk);
    c->frame_layout = _rclouds_pair_layout(vk);
    c->history_layout = _rclouds_pair_layout(vk);
    // No clean-up on failure here: what was made stays in the object and r_clouds_destroy, called
    // by r_clouds_create, frees it.
    if (!c->noise_sampler || !c->target_sampler || !c->noise_layout || !c->frame_layout || !c->history_layout)
        return false;
    // Five sets of two samplers each make the 10 descriptors: one noise set, two frame sets and
    // two history sets.
    VkDescriptorPoolSize size = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 10};
    VkDescriptorPoolCreateInfo pi = {};
    pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pi.maxSets = 5;
    pi.poolSizeCount = 1;
    pi.pPoolSizes = &size;
    if (vkCreateDescriptorPool(vk->device, &pi, nullptr, &c->pool) != VK_SUCCESS) {
        c->pool = VK_NULL_HANDLE;
        return false;
    }
    const VkDescriptorSetLayout layouts[5] = {c->noise_layout, c->frame_layout, c->frame_layout, c->history_layout,
                                              c->history_layout};
    VkDescriptorSet sets[5] = {};
    VkDescriptorSetAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    ai.descriptorPool = c->pool;
    ai.descriptorSetCount = 5;
    ai.pSetLayouts = layouts;
    if (vkAllocateDescriptorSets(vk->device, &ai, sets) != VK_SUCCESS)
        return false;
    // The sets come back in the order of the layouts array, so the two lists must be changed
    // together.
    c->noise_set = sets[0];
    c->frame_set[0] = sets[1], c->frame_set[1] = sets[2];
    c->history_set[0] = sets[3], c->history_set[1] = sets[4];
    // The order fixes the set numbers the shaders see: 0 map, 1 noise, 2 frame, 3 history. The 128
    // bytes of push constants are the most that Vulkan guarantees on every device.
    const VkDescriptorSetLayout all[4] = {map_layout, c->noise_layout, c->frame_layout, c->history_layout};
    c->layout = _rclouds_pipeline_layout(vk, all, 4, 128);
    if (!c->layout)
        return false;
    // Kept for the object's lifetime, because march pipelines and the multisampled composite are
    // built later, on demand.
    c->vertex = r_shader_load(vk, "base:shaders/post/post.vert");
    return c->vertex != VK_NULL_HANDLE;
}

bool _rclouds_volume_create(vk_context_t *vk, uint32_t n, r_clouds_image_t *out)
{
    VkImageCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    // Each slice becomes a 2D colour attachment while the noise is drawn.
    info.flags = VK_IMAGE_CREATE_2D_ARRAY_COMPATIBLE_BIT;
    info.imageType = VK_IMAGE_TYPE_3D;
    info.format = _rclouds_noise_format;
    info.extent = {n, n, n};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    const vk_alloc_request_t request = {VK_ALLOC_DEDICATED, nullptr};
    // On failure the handle is set to null, so that the later clean-up does not try to free an
    // image that was never made.
    if (!vk_alloc_image_create(vk->allocator, &info, &request, &out->image, &out->allocation)) {
        out->image = VK_NULL_HANDLE;
        return false;
    }
    VkImageViewCreateInfo vi = {};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = out->image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_3D;
    vi.format = _rclouds_noise_format;
    // A 3D image has one array layer however deep it is; the 3D view covers its whole depth.
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (vkCreateImageView(vk->device, &vi, nullptr, &out->view) != VK_SUCCESS) {
        out->view = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

// Draws every slice of both volumes with the noise shader and leaves them
// readable; the slice views, the pipeline and its layout are gone after.
bool _rclouds_noise_generate(vk_context_t *vk, r_clouds_t *c)
{
    const uint32_t sides[2] = {R_CLOUDS_NOISE_LARGE, R_CLOUDS_NOISE_SMALL};
    // Volumes made before a failure stay in the object, and r_clouds_destroy frees them.
    for (uint32_t v = 0; v < 2; v++)
        if (!_rclouds_volume_create(vk, sides[v], &c->noise[v]))
            return false;
    // No descriptor sets, just 16 bytes of push constants: the four floats pushed for each slice.
    VkPipelineLayout layout = _rclouds_pipeline_layout(vk, nullptr, 0, 16);
    VkShaderModule fragment = r_shader_load(vk, "base:shaders/clouds_noise.frag");
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (layout && fragment)
        pipeline = r_post_pipeline(vk, layout, c->vertex, fragment, _rclouds_noise_format, 0, R_POST_BLEND_NONE);
    // One array for the views of both volumes. Only the first made entries are valid, and the
    // clean-up goes by that count, so it is right after a failure half way.
    VkImageView slices[R_CLOUDS_NOISE_LARGE + R_CLOUDS_NOISE_SMALL] = {};
    bool ok = pipeline != VK_NULL_HANDLE;
    uint32_t made = 0;
    for (uint32_t v = 0; ok && v < 2; v++)
        for (uint32_t k = 0; ok && k < sides[v]; k++) {
            VkImageViewCreateInfo vi = {};
            vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
            vi.image = c->noise[v].image;
            vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
            vi.format = _rclouds_noise_format;
            // In a 2D view of a 3D image that was created 2D-array compatible, the base layer
            // picks the depth slice, here k.
            vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, k, 1};
            ok = vkCreateImageView(vk->device, &vi, nullptr, &slices[made]) == VK_SUCCESS;
            if (ok)
                made++;
            else
                slices[made] = VK_NULL_HANDLE;
        }
    // Recording starts only once the pipeline and every slice view exist, so the loop below has no
    // failure to handle.
    VkCommandBuffer cmd = ok ? vk_upload_begin(vk) : VK_NULL_HANDLE;
    ok = ok && cmd != VK_NULL_HANDLE;
    if (ok) {
        // Runs on across both volumes, in the order the views were made: the small volume's first
        // slice is at index R_CLOUDS_NOISE_LARGE.
        uint32_t view = 0;
        for (uint32_t v = 0; v < 2; v++) {
            const uint32_t n = sides[v];
            // The old contents are of no use, so the transition starts from the undefined layout.
            // It covers the whole volume once, before the first slice is drawn.
            VkImageMemoryBarrier2 b = r_post_barrier_of(
                c->noise[v].image, VK_IMAGE_ASPECT_COLOR_BIT, 1, VK_IMAGE_LAYOUT_UNDEFINED,
                VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0, _rclouds_color_out,
                _rclouds_color_write);
            VkDependencyInfo dep = {};
            dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
            dep.imageMemoryBarrierCount = 1;
            dep.pImageMemoryBarriers = &b;
            vkCmdPipelineBarrier2(cmd, &dep);
            r_post_viewport_set(cmd, n, n);
            for (uint32_t k = 0; k < n; k++) {
                r_post_rendering_begin(cmd, slices[view++], n, n, false);
                vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
                // Slice index, side length and volume number (0 large, 1 small) let one shader
                // draw every slice of both volumes.
                const float push[4] = {(float)k, (float)n, (float)v, 0.0f};
                vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16, push);
                vkCmdDraw(cmd, 3, 1, 0, 0);
                vkCmdEndRendering(cmd);
            }
            // The volume becomes readable only after its last slice, since one barrier moves all
            // of its slices together.
            r_post_color_barrier(cmd, c->noise[v].image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, _rclouds_color_out, _rclouds_color_write,
                                 _rclouds_fragment, _rclouds_sampled);
        }
        ok = vk_upload_end(vk, cmd);
    }
    // Reached on success and on failure alike, after the upload has ended, because the recorded
    // commands refer to these objects.
    for (uint32_t i = 0; i < made; i++)
        vkDestroyImageView(vk->device, slices[i], nullptr);
    if (pipeline)
        vkDestroyPipeline(vk->device, pipeline, nullptr);
    if (layout)
        vkDestroyPipelineLayout(vk->device, layout, nullptr);
    if (fragment)
        vkDestroyShaderModule(vk->device, fragment, nullptr);
    return ok;
}

VkPipeline _rclouds_build(vk_context_t *vk, r_clouds_t *c, const char *key, uint32_t format, uint32_t blend,
                          uint32_t samples)
{
    // A key that does not load gives a null pipeline. The module is needed only while the pipeline
    // is created, so it is destroyed at once whether or not that worked.
    VkShaderModule fragment = r_shader_load(vk, key);
    if (!fragment)
        return VK_NULL_HANDLE;
    VkPipeline p = r_post_pipeline_samples(vk, c->layout, c->vertex, fragment, format, 0, blend, samples);
    vkDestroyShaderModule(vk->device, fragment, nullptr);
    return p;
}

bool _rclouds_pipelines_build(vk_context_t *vk, r_clouds_t *c)
{
    // All three are attempted before the test, and any that were built stay in the object for
    // r_clouds_destroy if another failed.
    c->resolve = _rclouds_build(vk, c, "base:shaders/clouds_resolve.frag", _rclouds_target_format,
                                R_POST_BLEND_NONE, 1);
    // Drawn straight into the scene colour, hence the device's colour format and premultiplied
    // blending. This one is for single-sample targets; _rclouds_composite_pipeline makes the
    // multisampled one.
    c->composite = _rclouds_build(vk, c, "base:shaders/clouds_composite.frag", c->color_format,
                                  R_POST_BLEND_PREMULTIPLIED, 1);
    // The view given to r_clouds_shadow_render must have this two-channel format.
    c->shadow = _rclouds_build(vk, c, "base:shaders/cloud_shadow_map.frag", VK_FORMAT_R16G16_SFLOAT,
                               R_POST_BLEND_NONE, 1);
    return c->resolve && c->composite && c->shadow;
}

bool _rclouds_targets_build(vk_context_t *vk, r_clouds_t *c, uint32_t w, uint32_t h, uint32_t d)
{
    // Earlier frames may still use the old images and the history sets rewritten below, so the
    // device must be idle first. This stalls, but happens only on a change of size or divisor.
    vkDeviceWaitIdle(vk->device);
    _rclouds_targets_free(vk, c);
    const uint32_t mw = r_clouds_target_side(w, d), mh = r_clouds_target_side(h, d);
    const uint32_t usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    bool ok = true;
    for (uint32_t i = 0; ok && i < 2; i++)
        ok = r_post_image_create(vk, mw, mh, _rclouds_target_format, usage, VK_IMAGE_ASPECT_COLOR_BIT, 1,
                                 &c->march[i].image, &c->march[i].view, &c->march[i].allocation) &&
             r_post_image_create(vk, mw, mh, _rclouds_target_format, usage, VK_IMAGE_ASPECT_COLOR_BIT, 1,
                                 &c->history[i].image, &c->history[i].view, &c->history[i].allocation);
    if (ok) {
        VkCommandBuffer cmd = vk_upload_begin(vk);
        ok = cmd != VK_NULL_HANDLE;
        if (ok) {
            // The resolve's set names both history images from the first frame on, when one has
            // not been drawn yet, so both are made readable here. The march images need no such
            // step: each is drawn before it is sampled.
            for (uint32_t i = 0; i < 2; i++)
                r_post_color_barrier(cmd, c->history[i].image, VK_IMAGE_LAYOUT_UNDEFINED,
                                     VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0,
                                     _rclouds_fragment, _rclouds_sampled);
            ok = vk_upload_end(vk, cmd);
        }
    }
    if (!ok) {
        logger_log(LOG_ERROR, _RENDER_WORLD_R_CLOUDS_TAG, "Failed to build the cloud march targets");
        // Also resets the stored sizes, so the next frame tries the build again.
        _rclouds_targets_free(vk, c);
        return false;
    }
    // In set k, binding 0 is the other history image and binding 1 is image k, the one drawn when
    // slot k is current. With slot 0 the resolve finds the previous result in image 1, and the
    // composite finds the new one in image 0.
    for (uint32_t k = 0; k < 2; k++)
        _rclouds_pair_write(vk, c->history_set[k], c->target_sampler, c->history[1 - k].view, c->history[k].view);
    c->scene_width = w, c->scene_height = h;
    c->march_width = mw, c->march_height = mh;
    c->divisor = d;
    // The new images hold no clouds yet, so the next frame must not blend with them.
    c->history_valid = 0;
    c->target_builds++;
    return true;
}

// The march pipeline of a key: NULL for a key that failed, or when the cache
// is full of other keys.
VkPipeline _rclouds_march_pipeline(vk_context_t *vk, r_clouds_t *c, const char *key)
{
    // Failed keys are found here as well, with a null pipeline, so a missing shader is loaded and
    // warned about once and not on every frame.
    for (uint32_t i = 0; i < c->cache_count; i++)
        if (strcmp(c->cache[i].key, key) == 0)
            return c->cache[i].pipeline;
    // Entries are never evicted, so a new key is refused once the cache is full; keys already in
    // it go on working.
    if (c->cache_count >= R_CLOUDS_CACHE)
        return VK_NULL_HANDLE;
    r_clouds_cache_entry_t *e = &c->cache[c->cache_count++];
    snprintf(e->key, sizeof e->key, "%s", key);
    e->pipeline = VK_NULL_HANDLE;
    char path[160];
    // At most 127 characters plus ".frag" and the terminator make 133 bytes, which fit in path.
    if (strlen(key) <= 127) {
        snprintf(path, sizeof path, "%s.frag", key);
        e->pipeline = _rclouds_build(vk, c, path, _rclouds_target_format, R_POST_BLEND_NONE, 1);
    }
    if (!e->pipeline)
        logger_log(LOG_WARN, _RENDER_WORLD_R_CLOUDS_TAG, "Cloud shader '%s' unavailable", key);
    return e->pipeline;
}

// The composite pipeline for a target of n samples; the multisampled one is
// rebuilt when the count changes.
VkPipeline _rclouds_composite_pipeline(vk_context_t *vk, r_clouds_t *c, uint32_t n)
{
    // Sample counts of 0 and 1 use the pipeline built at creation.
    if (n < 2)
        return c->composite;
    if (c->composite_msaa && c->composite_msaa_samples == n)
        return c->composite_msaa;
    // Submitted frames may still draw with the old pipeline, so it can be destroyed only when the
    // device is idle.
    vkDeviceWaitIdle(vk->device);
    if (c->composite_msaa)
        vkDestroyPipeline(vk->device, c->composite_msaa, nullptr);
    c->composite_msaa = _rclouds_build(vk, c, "base:shaders/clouds_composite.frag", c->color_format,
                                       R_POST_BLEND_PREMULTIPLIED, n);
    // A failed build leaves the count at 0, so the next call tries again instead of returning a
    // null pipeline as a match.
    c->composite_msaa_samples = c->composite_msaa ? n : 0;
    return c->composite_msaa;
}

// One pass at march size into a target, left readable after.
void _rclouds_low_pass(VkCommandBuffer cmd, const r_clouds_t *c, const r_clouds_image_t &target, VkPipeline pipeline,
                       const VkDescriptorSet sets[4], const void *push, uint32_t push_size)
{
    // Starting from the undefined layout discards the old contents, which is fine because the
    // triangle covers the whole target. The source stage is still the fragment shader, so the pass
    // waits for earlier reads of the image.
    r_post_color_barrier(cmd, target.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         _rclouds_fragment, _rclouds_sampled, _rclouds_color_out, _rclouds_color_write);
    r_post_viewport_set(cmd, c->march_width, c->march_height);
    r_post_rendering_begin(cmd, target.view, c->march_width, c->march_height, false);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    // All four sets are bound for both low passes; the march and the resolve share one layout and
    // differ in pipeline, target and push data.
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, c->layout, 0, 4, sets, 0, nullptr);
    vkCmdPushConstants(cmd, c->layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, push_size, push);
    vkCmdDraw(cmd, 3, 1, 0, 0);
    vkCmdEndRendering(cmd);
    r_post_color_barrier(cmd, target.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, _rclouds_color_out, _rclouds_color_write,
                         _rclouds_fragment, _rclouds_sampled);
}

} // namespace

void r_clouds_quality_settings(int32_t quality, int32_t *divisor, int32_t *steps)
{
    // Quality 2 and above marches at half the scene's size with 128 steps, anything lower at a
    // quarter with 96. Either output may be NULL, as when r_clouds_render asks for the divisor
    // alone.
    const bool high = quality >= 2;
    if (divisor)
        *divisor = high ? 2 : 4;
    if (steps)
        *steps = high ? 128 : 96;
}

uint32_t r_clouds_target_side(uint32_t side, uint32_t divisor)
{
    if (divisor == 0)
        divisor = 1;
    // Rounds up so that the low target covers the whole scene: 1080 / 4 gives 270 and 1081 / 4
    // gives 271. A side of 0 becomes 1, since an image cannot be empty, and a divisor of 0 counts
    // as 1.
    uint32_t s = (side + divisor - 1) / divisor;
    return s ? s : 1;
}

bool r_clouds_history_reuse(const r_clouds_t *c, const r_cloud_params_t *p)
{
    // The history must come from the frame directly before this one: after frame 41 only frame 42
    // may reuse it. A skipped frame, or the same frame drawn twice, starts afresh.
    if (!c || !p || p->no_history || !c->history_valid || p->frame != c->last_frame + 1)
        return false;
    float d2 = 0.0f;
    for (int i = 0; i < 3; i++) {
        const float d = p->camera[i] - c->last_camera[i];
        d2 += d * d;
    }
    // Compares squares to avoid a root. A camera that moved R_CLOUDS_HISTORY_JUMP or more in one
    // frame makes the old clouds useless for the new view.
    return d2 < R_CLOUDS_HISTORY_JUMP * R_CLOUDS_HISTORY_JUMP;
}

void r_clouds_march_push(const r_cloud_params_t *p, uint8_t out[128])
{
    memset(out, 0, 128);
    // The first 108 bytes of r_cloud_params_t are copied as they lie, so the order of its leading
    // fields is part of the shader's interface. Bytes 108 to 111 stay zero and the cloud colour
    // starts at 112, a multiple of 16.
    memcpy(out, p, 108);
    memcpy(out + 112, p->cloud_color, sizeof p->cloud_color);
}

void r_clouds_shadow_push(const float camera[3], const float sun[3], float cloud_height, float out[8])
{
    // A sun near or below the horizon is treated as having a height of 0.08, which avoids a
    // division by zero and keeps the offsets below bounded.
    const float s = std::fmax(sun[1], 0.08f);
    // Height from the camera up to the clouds; a camera above them gets 0, so the map is centred
    // on the camera without a shift.
    const float h = std::fmax(0.0f, cloud_height - camera[1]);
    const float dx = sun[0] / s, dz = sun[2] / s;
    // The map's corner, shifted along the sun and snapped down to multiples of 6 so that it moves
    // in whole steps with the camera. With sun (0.6, 0.8, 0), clouds at 200 and camera (100, 80,
    // 50), h is 120 and dx 0.75: 90 + 100 - 1536 = -1346 snaps to -1350, and z goes from -1486 to
    // -1488.
    out[0] = std::floor((h * dx + camera[0] - 1536.0f) / 6.0f) * 6.0f;
    out[1] = std::floor((h * dz + camera[2] - 1536.0f) / 6.0f) * 6.0f;
    out[2] = 6.0f;
    out[3] = 0.0f;
    out[4] = dx;
    out[5] = dz;
    out[6] = cloud_height;
    out[7] = 0.0f;
}

r_clouds_t *r_clouds_create(vk_context_t *vk, VkDescriptorSetLayout map_layout)
{
    if (!vk || !vk->device || !map_layout)
        return nullptr;
    // Value-initialised, so every handle starts out null and r_clouds_destroy can be called after
    // a failure at any step below.
    r_clouds_t *c = new r_clouds_t();
    // Remembered because the composite pipelines must match the format of the scene colour,
    // including one built later for multisampling.
    c->color_format = (uint32_t)vk->color_format;
    if (!_rclouds_base_create(vk, c, map_layout)) {
        r_clouds_destroy(vk, c);
        return nullptr;
    }
    if (!_rclouds_noise_generate(vk, c)) {
        logger_log(LOG_ERROR, _RENDER_WORLD_R_CLOUDS_TAG, "Failed to generate the cloud noise");
        r_clouds_destroy(vk, c);
        return nullptr;
    }
    // Written once, after both volumes exist; the noise set does not change afterwards. The large
    // volume is at binding 0, the small one at binding 1.
    _rclouds_pair_write(vk, c->noise_set, c->noise_sampler, c->noise[0].view, c->noise[1].view);
    if (!_rclouds_pipelines_build(vk, c)) {
        logger_log(LOG_ERROR, _RENDER_WORLD_R_CLOUDS_TAG, "Failed to build the cloud pipelines (shaders missing?)");
        r_clouds_destroy(vk, c);
        return nullptr;
    }
    return c;
}

void r_clouds_destroy(vk_context_t *vk, r_clouds_t *c)
{
    if (!c)
        return;
    // Without a device only the memory is released. With one, the caller must make sure that the
    // GPU has finished with these objects, since nothing here waits. The map layout passed to
    // r_clouds_create belongs to the caller and is left alone.
    if (vk && vk->device) {
        VkDevice d = vk->device;
        _rclouds_targets_free(vk, c);
        // Failed keys sit in the cache with a null pipeline, hence the test.
        for (uint32_t i = 0; i < c->cache_count; i++)
            if (c->cache[i].pipeline)
                vkDestroyPipeline(d, c->cache[i].pipeline, nullptr);
        for (VkPipeline p : {c->resolve, c->composite, c->composite_msaa, c->shadow})
            if (p)
                vkDestroyPipeline(d, p, nullptr);
        if (c->vertex)
            vkDestroyShaderModule(d, c->vertex, nullptr);
        if (c->layout)
            vkDestroyPipelineLayout(d, c->layout, nullptr);
        // Destroying the pool frees its five sets as well, so they are not freed one by one.
        if (c->pool)
            vkDestroyDescriptorPool(d, c->pool, nullptr);
        for (VkDescriptorSetLayout l : {c->noise_layout, c->frame_layout, c->history_layout})
            if (l)
                vkDestroyDescriptorSetLayout(d, l, nullptr);
        for (VkSampler s : {c->noise_sampler, c->target_sampler})
            if (s)
                vkDestroySampler(d, s, nullptr);
        for (uint32_t v = 0; v < 2; v++)
            _rclouds_image_free(vk, &c->noise[v]);
    }
    delete c;
}

bool r_clouds_render(r_clouds_t *c, vk_context_t *vk, VkCommandBuffer cmd, const r_scene_targets_t *scene,
                     VkDescriptorSet map_set, const r_cloud_params_t *params, int32_t quality)
{
    // Every check and every build that can fail comes before the first command is recorded, so a
    // false return leaves cmd untouched and the scene without clouds.
    if (!c || !vk || !scene || !scene->color_view || !scene->depth_view || !map_set || !params || !scene->width ||
        !scene->height)
        return false;
    int32_t d = 4;
    r_clouds_quality_settings(quality, &d, nullptr);
    // A change of quality can change the divisor and so rebuilds the targets, just as a resize
    // does; the history is lost with them.
    if ((scene->width != c->scene_width || scene->height != c->scene_height || (uint32_t)d != c->divisor) &&
        !_rclouds_targets_build(vk, c, scene->width, scene->height, (uint32_t)d))
        return false;
    VkPipeline march = _rclouds_march_pipeline(vk, c, params->shader ? params->shader : R_CLOUDS_DEFAULT_SHADER);
    if (!march)
        return false;
    const uint32_t samples = scene->samples ? scene->samples : 1;
    VkPipeline composite = _rclouds_composite_pipeline(vk, c, samples);
    if (!composite)
        return false;
    const uint32_t f = vk->frame_index % R_CLOUDS_FRAMES;
    // The set is rewritten only when new targets or another depth view make it stale. Each frame
    // in flight has its own set, so an update does not disturb one that the other frame's commands
    // still use.
    if (!c->frame_written[f] || c->frame_depth[f] != scene->depth_view) {
        _rclouds_pair_write(vk, c->frame_set[f], c->target_sampler, scene->depth_view, c->march[f].view);
        c->frame_depth[f] = scene->depth_view;
        c->frame_written[f] = 1;
    }
    // Must be decided before the state at the end of this function is updated, as it compares this
    // frame with the last one drawn.
    const bool reuse = r_clouds_history_reuse(c, params);
    const uint32_t h = c->history_slot;
    const VkDescriptorSet sets[4] = {map_set, c->noise_set, c->frame_set[f], c->history_set[h]};

    uint8_t march_push[128];
    r_clouds_march_push(params, march_push);
    // March first, then resolve, then composite: each pass samples what the one before has drawn,
    // and _rclouds_low_pass leaves its target readable for that.
    _rclouds_low_pass(cmd, c, c->march[f], march, sets, march_push, sizeof march_push);
    // The second value tells the resolve whether the previous image may be used: 1 when the
    // history is valid for this frame, 0 otherwise.
    const float resolve_push[4] = {0.1f, reuse ? 1.0f : 0.0f, 0.0f, 0.0f};
    _rclouds_low_pass(cmd, c, c->history[h], c->resolve, sets, resolve_push, sizeof resolve_push);

    // Into the colour the scene's second half goes on from: under
    // multisampling its resolve overwrites the single-sample colour.
    VkImage target = samples > 1 && scene->attachment_image ? scene->attachment_image : scene->color_image;
    // Chosen by the same kind of test as the image above; view and image have to belong to the
    // same target, since the barrier uses one and the rendering the other.
    VkImageView target_view = samples > 1 && scene->attachment_view ? scene->attachment_view : scene->color_view;
    // The layout stays the same; the barrier is there for the order alone. Blending reads the
    // scene colour, so the scene's writes must be finished and visible first.
    r_post_color_barrier(cmd, target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, _rclouds_color_out, _rclouds_color_write,
                         _rclouds_color_out, VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | _rclouds_color_write);
    r_post_viewport_set(cmd, scene->width, scene->height);
    r_post_rendering_begin(cmd, target_view, scene->width, scene->height, true);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, composite);
    // Only sets 2 and 3 are bound here: the scene depth with the march image, and the history pair
    // that holds the clouds just resolved.
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, c->layout, 2, 2, &sets[2], 0, nullptr);
    // The divisor relates scene pixels to march texels. The far plane is passed as at least 2048,
    // however short the scene's own is.
    const float composite_push[4] = {(float)d, params->near_plane, std::fmax(params->far_plane, 2048.0f), 0.0f};
    vkCmdPushConstants(cmd, c->layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof composite_push, composite_push);
    vkCmdDraw(cmd, 3, 1, 0, 0);
    vkCmdEndRendering(cmd);

    c->history_valid = 1;
    // The slots alternate between 0 and 1, so the image drawn now is the previous one for the next
    // frame. This state changes only after a full render; an early return keeps the old frame
    // number, and the gap then rejects the history.
    c->history_slot = h ^ 1u;
    c->last_frame = params->frame;
    memcpy(c->last_camera, params->camera, sizeof c->last_camera);
    return true;
}

bool r_clouds_shadow_render(r_clouds_t *c, vk_context_t *vk, VkCommandBuffer cmd, VkDescriptorSet map_set,
                            VkImage image, VkImageView view, uint32_t size, const float push[8])
{
    if (!c || !map_set)
        return false;
    if (!vk || !image || !view || !push || !size || !c->shadow)
        return false;
    // The image must be in the shader-read layout on entry, also on its first use, and is returned
    // to it after the draw. The caller owns the image and brings it into that layout the first
    // time.
    r_post_color_barrier(cmd, image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         _rclouds_fragment, _rclouds_sampled, _rclouds_color_out, _rclouds_color_write);
    r_post_viewport_set(cmd, size, size);
    r_post_rendering_begin(cmd, view, size, size, false);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, c->shadow);
    // The shadow needs only the map and the noise. It uses neither the march targets nor the
    // history, so it can be drawn before the first r_clouds_render.
    const VkDescriptorSet sets[2] = {map_set, c->noise_set};
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, c->layout, 0, 2, sets, 0, nullptr);
    // 32 bytes are the eight floats that r_clouds_shadow_push fills.
    vkCmdPushConstants(cmd, c->layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 32, push);
    vkCmdDraw(cmd, 3, 1, 0, 0);
    vkCmdEndRendering(cmd);
    r_post_color_barrier(cmd, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                         _rclouds_color_out, _rclouds_color_write, _rclouds_fragment, _rclouds_sampled);
    return true;
}
