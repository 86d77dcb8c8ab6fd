// Scene target and bloom: see r_bloom.h. Targets are built lazily by the
// ensure and written into their descriptor sets only then, never per frame.
#include "render/world/r_bloom.h"

#include <cstring>

#include "client/graphics/vk_alloc.h"
#include "client/graphics/vk_context.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "render/world/msaa.h"
#include "render/world/r_post.h"
#include "render/world/r_shader.h"

#define _RENDER_WORLD_R_BLOOM_TAG "Renderer"

// _rbloom_frame picks targets by the frame index modulo this count. With fewer sets than frames in
// flight, a new frame could draw into images the GPU still uses for an older one.
static_assert(R_BLOOM_FRAMES == VK_FRAMES_IN_FLIGHT, "one set of targets per frame in flight");

namespace {

const uint64_t _rbloom_color_out = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
const uint64_t _rbloom_color_write = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
const uint64_t _rbloom_fragment = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
const uint64_t _rbloom_sampled = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
// Depth is loaded or cleared in the early tests and may be written in the late ones, so a barrier
// has to cover both stages.
const uint64_t _rbloom_tests =
    VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
const uint64_t _rbloom_depth_rw =
    VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;

// The view goes before the image it refers to. Zeroing the struct makes a second call do nothing,
// so partly built targets can be freed the same way.
void _rbloom_image_free(vk_context_t *vk, r_bloom_image_t *img)
{
    if (img->view)
        vkDestroyImageView(vk->device, img->view, nullptr);
    if (img->image)
        vk_alloc_image_destroy(vk->allocator, img->image, img->allocation);
    *img = {};
}

// Also zeroes the width, which _rbloom_ready, r_bloom_plan and r_bloom_scene_get take to mean that
// no targets exist. It does not wait for the GPU, so the caller must have done so.
void _rbloom_targets_free(vk_context_t *vk, r_bloom_t *b)
{
    for (uint32_t f = 0; f < R_BLOOM_FRAMES; f++) {
        _rbloom_image_free(vk, &b->msaa_color[f]);
        _rbloom_image_free(vk, &b->msaa_depth[f]);
        _rbloom_image_free(vk, &b->scene_color[f]);
        _rbloom_image_free(vk, &b->scene_depth[f]);
        _rbloom_image_free(vk, &b->glow[f][0]);
        _rbloom_image_free(vk, &b->glow[f][1]);
    }
    b->width = b->height = b->half_width = b->half_height = 0;
    b->samples = 1;
}

bool _rbloom_image_make(vk_context_t *vk, uint32_t w, uint32_t h, uint32_t format, uint32_t usage, uint32_t aspect,
                        uint32_t samples, r_bloom_image_t *out)
{
    return r_post_image_create(vk, w, h, format, usage, aspect, samples, &out->image, &out->view, &out->allocation);
}

// The set must not be in use by pending GPU work while it is updated; r_bloom_ensure idles the
// device before it gets here. The layout named here is the one the image must be in whenever a
// pass samples it.
void _rbloom_set_write(vk_context_t *vk, VkDescriptorSet set, VkSampler sampler, VkImageView view)
{
    VkDescriptorImageInfo image = {sampler, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet w = {};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = set;
    w.dstBinding = 0;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w.pImageInfo = &image;
    vkUpdateDescriptorSets(vk->device, 1, &w, 0, nullptr);
}

// Builds the images of one frame slot and points its three sets at them. On failure it returns at
// once and leaves what it made in b, for r_bloom_ensure to free.
bool _rbloom_frame_build(vk_context_t *vk, r_bloom_t *b, uint32_t f, uint32_t w, uint32_t h, uint32_t n)
{
    const uint32_t color = VK_IMAGE_ASPECT_COLOR_BIT, depth = VK_IMAGE_ASPECT_DEPTH_BIT;
    // The single-sample pair exists at any sample count: without multisampling it is drawn to
    // directly, otherwise it receives the resolve.
    if (!_rbloom_image_make(vk, w, h, b->color_format,
                            VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                            color, 1, &b->scene_color[f]) ||
        !_rbloom_image_make(vk, w, h, b->depth_format,
                            VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                            depth, 1, &b->scene_depth[f]))
        return false;
    // Above one sample the scene is drawn into this extra pair. The colour can also be a transfer
    // source because a split scene is copied halfway; the depth leaves through its resolve alone
    // and needs no such usage.
    if (n > 1 &&
        (!_rbloom_image_make(vk, w, h, b->color_format,
                             VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, color, n,
                             &b->msaa_color[f]) ||
         !_rbloom_image_make(vk, w, h, b->depth_format, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, depth, n,
                             &b->msaa_depth[f])))
        return false;
    // A 1920 by 1080 scene gets 960 by 540 glow targets. There are two, so a blur pass can read
    // one while writing the other.
    const uint32_t hw = r_bloom_half(w), hh = r_bloom_half(h);
    for (uint32_t k = 0; k < 2; k++)
        if (!_rbloom_image_make(vk, hw, hh, b->color_format,
                                VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, color, 1,
                                &b->glow[f][k]))
            return false;
    // New images have new views, so the sets must be rewritten after every build; until then they
    // would refer to destroyed ones.
    _rbloom_set_write(vk, b->scene_set[f], b->sampler, b->scene_color[f].view);
    for (uint32_t k = 0; k < 2; k++)
        _rbloom_set_write(vk, b->glow_set[f][k], b->sampler, b->glow[f][k].view);
    return true;
}

// One full-screen pass: pipeline, set 0, 16 bytes of push constants, 3 vertices.
void _rbloom_pass(VkCommandBuffer cmd, const r_bloom_t *b, VkPipeline pipeline, VkDescriptorSet set,
                  const float push[4])
{
    // Expects rendering to be open already. All pipelines here share one layout, so the same set
    // and push constant slots serve each pass.
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, b->layout, 0, 1, &set, 0, nullptr);
    vkCmdPushConstants(cmd, b->layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16, push);
    vkCmdDraw(cmd, 3, 1, 0, 0);
}

// Renders one pass into a glow target and leaves it readable.
void _rbloom_glow_pass(VkCommandBuffer cmd, const r_bloom_t *b, const r_bloom_image_t &target, VkPipeline pipeline,
                       VkDescriptorSet source, const float push[4])
{
    r_post_color_barrier(cmd, target.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0, _rbloom_color_out, _rbloom_color_write);
    r_post_rendering_begin(cmd, target.view, b->half_width, b->half_height, false);
    _rbloom_pass(cmd, b, pipeline, source, push);
    vkCmdEndRendering(cmd);
    // Makes the colour writes visible to fragment shader reads and moves the image to the layout
    // its descriptor names, so the next pass can sample it.
    r_post_color_barrier(cmd, target.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, _rbloom_color_out, _rbloom_color_write,
                         _rbloom_fragment, _rbloom_sampled);
}

uint32_t _rbloom_frame(const vk_context_t *vk)
{
    return vk->frame_index % R_BLOOM_FRAMES;
}

// False before the first successful r_bloom_ensure and after a failed one. Scene begin and end
// both test this, so they are skipped as a pair and no rendering is ended that was never begun.
bool _rbloom_ready(const r_bloom_t *b, const vk_context_t *vk)
{
    return b && vk && b->width && b->scene_color[_rbloom_frame(vk)].view;
}

} // namespace

// Gives 2, 4 or 6 iterations for quality 1 to 3, each a horizontal and a vertical pass. Any other
// quality gives 0, which makes r_bloom_generate return without drawing.
uint32_t r_bloom_blur_iterations(int32_t quality)
{
    return quality >= 1 && quality <= 3 ? 2u * (uint32_t)quality : 0u;
}

float r_bloom_step_scale(int32_t quality)
{
    // Spaces the blur samples wider as quality rises: 1.0, 1.5 and 2.0 for quality 1 to 3.
    return 1.0f + 0.5f * (float)(quality - 1);
}

// Rounds down but never to zero, since an image needs at least one pixel: 5 gives 2, and 1 gives
// 1.
uint32_t r_bloom_half(uint32_t side)
{
    return side / 2 > 0 ? side / 2 : 1;
}

// A zero-sized window gives NONE, so the existing targets stay in place for when the size returns.
// A changed sample count at the same size still means a rebuild.
r_bloom_plan_t r_bloom_plan(const r_bloom_t *bloom, uint32_t width, uint32_t height, uint32_t samples)
{
    if (!bloom || width == 0 || height == 0)
        return R_BLOOM_PLAN_NONE;
    if (bloom->width == width && bloom->height == height && bloom->samples == samples)
        return R_BLOOM_PLAN_KEEP;
    return R_BLOOM_PLAN_BUILD;
}

void r_bloom_attachments_of(const r_bloom_t *b, uint32_t frame, uint8_t load, uint8_t keep_msaa,
                            VkRenderingAttachmentInfo *color, VkRenderingAttachmentInfo *depth)
{
    // The frame is wrapped here, so a running counter works as well as a slot index.
    const uint32_t f = frame % R_BLOOM_FRAMES;
    *color = {};
    color->sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    color->imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // Load continues an earlier half of the scene; otherwise colour starts as opaque black and
    // depth at 1, the far plane.
    color->loadOp = load ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_CLEAR;
    color->clearValue.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
    *depth = *color;
    // The depth attachment starts as a copy of the colour one to share its type and load
    // operation. The clear value is a union, so the depth clear must be written after the copy.
    depth->imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
    depth->clearValue.depthStencil = {1.0f, 0};
    // With one sample the scene images are the attachments themselves, so they are stored and the
    // resolve mode stays at none.
    if (b->samples <= 1) {
        color->imageView = b->scene_color[f].view;
        color->storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        depth->imageView = b->scene_depth[f].view;
        depth->storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        return;
    }
    color->imageView = b->msaa_color[f].view;
    depth->imageView = b->msaa_depth[f].view;
    // The single-sample depth always receives sample zero; the passes between
    // the halves of a split read it.
    depth->resolveMode = VK_RESOLVE_MODE_SAMPLE_ZERO_BIT;
    depth->resolveImageView = b->scene_depth[f].view;
    depth->resolveImageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
    if (keep_msaa) {
        // Kept for the second half; the refraction copy resolves it itself.
        color->storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        depth->storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    } else {
        // The samples are averaged into the scene colour when rendering ends, after which the
        // multisampled contents may be dropped. Beginning again with load set after this branch
        // would load undefined data, so a split scene must end its first half with keep_msaa.
        color->resolveMode = VK_RESOLVE_MODE_AVERAGE_BIT;
        color->resolveImageView = b->scene_color[f].view;
        color->resolveImageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        color->storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        depth->storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    }
}

// Makes the objects that do not depend on the window size; the images wait for r_bloom_ensure. If
// any step fails, everything made so far is destroyed and null is returned.
r_bloom_t *r_bloom_create(vk_context_t *vk)
{
    if (!vk || !vk->device)
        return nullptr;
    // Zeroed memory leaves unmade handles null, which is what lets r_bloom_destroy handle a
    // half-built object.
    r_bloom_t *b = (r_bloom_t *)mem_calloc(1, sizeof *b);
    if (!b)
        return nullptr;
    b->color_format = (uint32_t)vk->color_format;
    b->depth_format = (uint32_t)vk->depth_format;
    b->samples = 1;
    VkSamplerCreateInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    si.magFilter = VK_FILTER_LINEAR;
    si.minFilter = VK_FILTER_LINEAR;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    // Clamping keeps blur samples past the border from wrapping in colour from the opposite edge.
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    VkDescriptorSetLayoutBinding binding = {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                            VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo li = {};
    li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    li.bindingCount = 1;
    li.pBindings = &binding;
    // Exactly three sets per frame slot, one for the scene colour and two for the glow targets,
    // with one descriptor each. Another set per slot would need both this size and maxSets raised.
    VkDescriptorPoolSize size = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 3 * R_BLOOM_FRAMES};
    VkDescriptorPoolCreateInfo pi = {};
    pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pi.maxSets = 3 * R_BLOOM_FRAMES;
    pi.poolSizeCount = 1;
    pi.pPoolSizes = &size;
    bool ok = vkCreateSampler(vk->device, &si, nullptr, &b->sampler) == VK_SUCCESS &&
              vkCreateDescriptorSetLayout(vk->device, &li, nullptr, &b->set_layout) == VK_SUCCESS &&
              vkCreateDescriptorPool(vk->device, &pi, nullptr, &b->pool) == VK_SUCCESS;
    // The sets are only allocated here. They hold no image until r_bloom_ensure writes them, so
    // nothing may draw with them earlier.
    for (uint32_t f = 0; ok && f < R_BLOOM_FRAMES; f++) {
        VkDescriptorSetLayout layouts[3] = {b->set_layout, b->set_layout, b->set_layout};
        VkDescriptorSet sets[3] = {};
        VkDescriptorSetAllocateInfo ai = {};
        ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        ai.descriptorPool = b->pool;
        ai.descriptorSetCount = 3;
        ai.pSetLayouts = layouts;
        ok = vkAllocateDescriptorSets(vk->device, &ai, sets) == VK_SUCCESS;
        b->scene_set[f] = sets[0], b->glow_set[f][0] = sets[1], b->glow_set[f][1] = sets[2];
    }
    if (ok) {
        // Sixteen bytes are the four floats each pass pushes. The range must match the size given
        // to vkCmdPushConstants.
        VkPushConstantRange push = {VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16};
        VkPipelineLayoutCreateInfo pli = {};
        pli.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        pli.setLayoutCount = 1;
        pli.pSetLayouts = &b->set_layout;
        pli.pushConstantRangeCount = 1;
        pli.pPushConstantRanges = &push;
        ok = vkCreatePipelineLayout(vk->device, &pli, nullptr, &b->layout) == VK_SUCCESS;
    }
    if (!ok) {
        r_bloom_destroy(vk, b);
        return nullptr;
    }
    const char *const keys[4] = {"base:shaders/post/post.vert", "base:shaders/post/bright.frag",
                                 "base:shaders/post/blur.frag", "base:shaders/post/blit.frag"};
    VkShaderModule modules[4] = {};
    bool loaded = true;
    // Carries on after a failed load; the cleanup below skips the null entries and destroys the
    // rest.
    for (int i = 0; i < 4; i++) {
        modules[i] = r_shader_load(vk, keys[i]);
        loaded = loaded && modules[i];
    }
    if (loaded) {
        // The bright and blur pipelines have no depth format because the glow targets are drawn
        // without depth. The two blit pipelines carry one, since r_bloom_composite draws inside
        // rendering the caller has opened with a depth attachment.
        b->bright = r_post_pipeline(vk, b->layout, modules[0], modules[1], b->color_format, 0, R_POST_BLEND_NONE);
        b->blur = r_post_pipeline(vk, b->layout, modules[0], modules[2], b->color_format, 0, R_POST_BLEND_NONE);
        b->blit = r_post_pipeline(vk, b->layout, modules[0], modules[3], b->color_format, b->depth_format,
                                  R_POST_BLEND_NONE);
        b->blit_add = r_post_pipeline(vk, b->layout, modules[0], modules[3], b->color_format, b->depth_format,
                                      R_POST_BLEND_ADD);
    }
    // Modules are needed just while pipelines are created, so they go whether or not that
    // succeeded.
    for (VkShaderModule m : modules)
        if (m)
            vkDestroyShaderModule(vk->device, m, nullptr);
    // Catches a missing shader as well as a failed pipeline, because in both cases a handle is
    // still null.
    if (!b->bright || !b->blur || !b->blit || !b->blit_add) {
        logger_log(LOG_ERROR, _RENDER_WORLD_R_BLOOM_TAG, "Failed to build bloom pipelines (shaders missing?)");
        r_bloom_destroy(vk, b);
        return nullptr;
    }
    return b;
}

// Accepts null and partly built objects. It does not wait for the GPU, so no submitted work may
// still use these resources.
void r_bloom_destroy(vk_context_t *vk, r_bloom_t *b)
{
    if (!b)
        return;
    if (vk && vk->device) {
        _rbloom_targets_free(vk, b);
        for (VkPipeline p : {b->bright, b->blur, b->blit, b->blit_add})
            if (p)
                vkDestroyPipeline(vk->device, p, nullptr);
        if (b->layout)
            vkDestroyPipelineLayout(vk->device, b->layout, nullptr);
        // Destroying the pool frees its descriptor sets too, so they need no call of their own.
        if (b->pool)
            vkDestroyDescriptorPool(vk->device, b->pool, nullptr);
        if (b->set_layout)
            vkDestroyDescriptorSetLayout(vk->device, b->set_layout, nullptr);
        if (b->sampler)
            vkDestroySampler(vk->device, b->sampler, nullptr);
    }
    mem_free(b);
}

// Returns true when targets of the current size and sample count exist, whether kept or newly
// built. It has to run before the scene begins, since the other functions skip their work without
// targets.
bool r_bloom_ensure(r_bloom_t *b, vk_context_t *vk)
{
    if (!b || !vk || !vk->device)
        return false;
    // Uses the latched sample count rather than the live setting, so the targets match the
    // pipelines made for this session.
    const uint32_t w = vk->width, h = vk->height, n = (uint32_t)r_msaa_samples();
    r_bloom_plan_t plan = r_bloom_plan(b, w, h, n);
    if (plan != R_BLOOM_PLAN_BUILD)
        return plan == R_BLOOM_PLAN_KEEP;
    // Frames still in flight may be reading the old images and descriptor sets, and both are about
    // to be replaced.
    vkDeviceWaitIdle(vk->device);
    _rbloom_targets_free(vk, b);
    b->rebuilds++;
    for (uint32_t f = 0; f < R_BLOOM_FRAMES; f++)
        if (!_rbloom_frame_build(vk, b, f, w, h, n)) {
            logger_log(LOG_ERROR, _RENDER_WORLD_R_BLOOM_TAG, "Failed to build bloom targets");
            // Frees the slots already built as well. The width stays zero, so the next call tries
            // the build again.
            _rbloom_targets_free(vk, b);
            return false;
        }
    // Recorded after every slot is built; a non-zero width is what makes the targets count as
    // ready.
    b->width = w, b->height = h;
    b->half_width = r_bloom_half(w), b->half_height = r_bloom_half(h);
    b->samples = n;
    return true;
}

// Opens the scene's rendering on this frame's targets. Without load it first moves them into
// attachment layouts; with load it issues no barriers, so the caller must have the targets back in
// those layouts and their contents kept.
void r_bloom_scene_begin(r_bloom_t *b, vk_context_t *vk, VkCommandBuffer cmd, uint8_t load, uint8_t keep_msaa)
{
    if (!_rbloom_ready(b, vk))
        return;
    const uint32_t f = _rbloom_frame(vk);
    const bool msaa = b->samples > 1;
    if (!load) {
        // Needed with multisampling too, where this image is the target of the resolve. Starting
        // from the undefined layout discards the previous contents, which the clear replaces
        // anyway.
        r_post_color_barrier(cmd, b->scene_color[f].image, VK_IMAGE_LAYOUT_UNDEFINED,
                             VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0,
                             _rbloom_color_out, _rbloom_color_write);
        if (msaa)
            r_post_color_barrier(cmd, b->msaa_color[f].image, VK_IMAGE_LAYOUT_UNDEFINED,
                                 VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0,
                                 _rbloom_color_out, _rbloom_color_write);
        // Both depth targets in one batch.
        VkImageMemoryBarrier2 depth[2];
        // Ends at 1 without multisampling and 2 with it, so the second barrier is passed on only
        // when it has been filled in.
        uint32_t count = 0;
        depth[count++] = r_post_barrier_of(b->scene_depth[f].image, VK_IMAGE_ASPECT_DEPTH_BIT, 1,
                                           VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                                           VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0, _rbloom_tests, _rbloom_depth_rw);
        if (msaa)
            depth[count++] = r_post_barrier_of(b->msaa_depth[f].image, VK_IMAGE_ASPECT_DEPTH_BIT, 1,
                                               VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                                               VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0, _rbloom_tests,
                                               _rbloom_depth_rw);
        VkDependencyInfo dep = {};
        dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
        dep.imageMemoryBarrierCount = count;
        dep.pImageMemoryBarriers = depth;
        vkCmdPipelineBarrier2(cmd, &dep);
    }
    VkRenderingAttachmentInfo color, depth;
    r_bloom_attachments_of(b, f, load, keep_msaa, &color, &depth);
    VkRenderingInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    info.renderArea = {{0, 0}, {vk->width, vk->height}};
    info.layerCount = 1;
    info.colorAttachmentCount = 1;
    info.pColorAttachments = &color;
    info.pDepthAttachment = &depth;
    vkCmdBeginRendering(cmd, &info);
}

void r_bloom_scene_end(r_bloom_t *b, vk_context_t *vk, VkCommandBuffer cmd)
{
    // Uses the same test as r_bloom_scene_begin, so an end is recorded only where a begin could
    // be.
    if (_rbloom_ready(b, vk))
        vkCmdEndRendering(cmd);
}

// Goes between r_bloom_scene_end and the first pass that samples the scene, as the layout change
// cannot be made while rendering is open. It covers the single-sample colour alone, so
// multisampled colour must have been resolved into it by then.
void r_bloom_scene_sample_ready(r_bloom_t *b, vk_context_t *vk, VkCommandBuffer cmd)
{
    if (!_rbloom_ready(b, vk))
        return;
    r_post_color_barrier(cmd, b->scene_color[_rbloom_frame(vk)].image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, _rbloom_color_out, _rbloom_color_write,
                         _rbloom_fragment, _rbloom_sampled);
}

// Extracts the bright parts into the first glow target and blurs them there. The scene colour must
// already be readable through r_bloom_scene_sample_ready, and rendering must be closed because
// each pass opens its own.
void r_bloom_generate(r_bloom_t *b, vk_context_t *vk, VkCommandBuffer cmd, int32_t quality, r_bloom_params_t params)
{
    const uint32_t iterations = r_bloom_blur_iterations(quality);
    if (!_rbloom_ready(b, vk) || iterations == 0)
        return;
    const uint32_t f = _rbloom_frame(vk);
    r_post_viewport_set(cmd, b->half_width, b->half_height);
    // The last two values are the size of one pixel of the full-size scene, which this pass
    // samples, not of the half-size target it draws to.
    const float bright[4] = {params.threshold, params.knee, 1.0f / (float)b->width, 1.0f / (float)b->height};
    _rbloom_glow_pass(cmd, b, b->glow[f][0], b->bright, b->scene_set[f], bright);
    const float s = r_bloom_step_scale(quality);
    // The step is measured in texture coordinates of the half-size target. At quality 3 and a half
    // width of 960 it is 2/960, two pixels across.
    const float across[4] = {s / (float)b->half_width, 0.0f, 0.0f, 0.0f};
    const float down[4] = {0.0f, s / (float)b->half_height, 0.0f, 0.0f};
    for (uint32_t i = 0; i < iterations; i++) {
        // The passes swap targets so that none samples the image it writes. Each iteration ends in
        // target 0, where r_bloom_composite looks for the result whatever the iteration count.
        _rbloom_glow_pass(cmd, b, b->glow[f][1], b->blur, b->glow_set[f][0], across);
        _rbloom_glow_pass(cmd, b, b->glow[f][0], b->blur, b->glow_set[f][1], down);
    }
}

// Draws into rendering the caller has already opened. The scene goes first without blending, and
// the glow is then added on top; in the other order the scene would overwrite the glow.
void r_bloom_composite(r_bloom_t *b, vk_context_t *vk, VkCommandBuffer cmd, uint8_t bloom_on,
                       r_bloom_params_t params)
{
    if (!_rbloom_ready(b, vk))
        return;
    const uint32_t f = _rbloom_frame(vk);
    const float plain[4] = {1.0f, 0.0f, 0.0f, 0.0f};
    _rbloom_pass(cmd, b, b->blit, b->scene_set[f], plain);
    // bloom_on should be set only when r_bloom_generate drew this frame. With a quality outside 1
    // to 3 it draws nothing, and the glow target would hold no image of this scene.
    if (bloom_on) {
        const float glow[4] = {params.intensity, 0.0f, 0.0f, 0.0f};
        _rbloom_pass(cmd, b, b->blit_add, b->glow_set[f][0], glow);
    }
}

void r_bloom_scene_get(r_bloom_t *b, uint32_t frame, r_scene_targets_t *out)
{
    if (!out)
        return;
    *out = {};
    // The output is already zeroed at this point, so a caller can test its handles. Unlike
    // r_bloom_attachments_of, the frame is a slot index and is refused, not wrapped, when out of
    // range.
    if (!b || frame >= R_BLOOM_FRAMES || !b->width)
        return;
    out->color_image = b->scene_color[frame].image;
    out->color_view = b->scene_color[frame].view;
    out->depth_image = b->scene_depth[frame].image;
    out->depth_view = b->scene_depth[frame].view;
    const bool msaa = b->samples > 1;
    // The attachment is the image the scene is drawn into, while color_image is the single-sample
    // one that can be sampled. They are the same image when multisampling is off.
    out->attachment_image = msaa ? b->msaa_color[frame].image : b->scene_color[frame].image;
    out->attachment_view = msaa ? b->msaa_color[frame].view : b->scene_color[frame].view;
    out->samples = b->samples;
    out->width = b->width;
    out->height = b->height;
}
