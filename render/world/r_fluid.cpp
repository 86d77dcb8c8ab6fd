// Liquid refraction copy: see r_fluid.h. The per-frame sets always name a
// live view: the placeholders are bound before any copy is freed, so a
// failed rebuild leaves them bound rather than destroyed views.
#include "render/world/r_fluid.h"

#include <cmath>

#include "client/graphics/graphics.h"
#include "client/graphics/vk_alloc.h"
#include "client/graphics/vk_context.h"
#include "client/graphics/vk_frame.h"
#include "engine/logger.h"
#include "render/world/r_bloom.h"
#include "render/world/r_pipeline.h"
#include "render/world/r_post.h"
#include "render/world/renderer.h"

// Keeps a copy of the scene's colour and depth for each frame in flight, which shaders sample
// through bindings 6 and 7 of the frame descriptor sets. r_fluid_create makes the samplers, the
// 1x1 placeholders and a first 1x1 pair of copies, and has to succeed before the rest is of use.
// Each frame r_fluid_ensure settles the size of the copies, r_fluid_copy records the transfer from
// the scene targets, and r_fluid_copied tells whether that happened this frame. All of them share
// g_fluid, and a copy is recorded only when its size matches the targets exactly.
#define _RENDER_WORLD_R_FLUID_TAG "Renderer"

namespace {

struct _rfluid_state_t {
    // Remembered from r_fluid_create, so destruction uses the device that made the objects
    // whatever g_renderer holds by then.
    vk_context_t *vk;
    r_fluid_image_t color[VK_FRAMES_IN_FLIGHT], depth[VK_FRAMES_IN_FLIGHT];
    r_fluid_image_t placeholder_color, placeholder_depth;
    VkSampler color_sampler, depth_sampler;
    // Size of the live copies; 0 when there are none, which makes r_fluid_ensure rebuild at the
    // next nonzero size.
    uint32_t width, height;
    // Frame counter plus one at the last recorded copy; 0 means nothing was copied yet.
    uint64_t stamp;
    // Counts build attempts, failed ones included.
    uint32_t builds;
};

_rfluid_state_t g_fluid;

// Bindings 6 and 7 of one set.
void _rfluid_bind(vk_context_t *vk, VkDescriptorSet set, VkImageView color, VkImageView depth)
{
    // A set may not exist, as with the optional preview set, and is then skipped.
    if (!set)
        return;
    VkDescriptorImageInfo images[2] = {{g_fluid.color_sampler, color, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
                                       {g_fluid.depth_sampler, depth, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}};
    VkWriteDescriptorSet w[2] = {};
    for (uint32_t i = 0; i < 2; i++) {
        w[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w[i].dstSet = set;
        w[i].dstBinding = 6 + i;
        w[i].descriptorCount = 1;
        w[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        w[i].pImageInfo = &images[i];
    }
    vkUpdateDescriptorSets(vk->device, 2, w, 0, nullptr);
}

// Gives a new image the layout its descriptor declares, so it can be bound before anything is
// copied into it. Starting from UNDEFINED discards the contents, which is harmless because there
// are none yet.
void _rfluid_read_barrier(VkCommandBuffer cmd, VkImage image, bool depth)
{
    auto fn = depth ? r_post_depth_barrier : r_post_color_barrier;
    fn(cmd, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
       VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
       VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

// Uses the context's own formats, because the resolve and copies in r_fluid_copy need the scene
// targets and these images to agree. TRANSFER_DST serves that copy, SAMPLED the shaders.
bool _rfluid_make(vk_context_t *vk, uint32_t w, uint32_t h, bool depth, r_fluid_image_t *out)
{
    return r_post_image_create(vk, w, h, depth ? (uint32_t)vk->depth_format : (uint32_t)vk->color_format,
                               VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                               depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT, 1, &out->image,
                               &out->view, &out->allocation);
}

// Placeholders into both frames' sets, then the copies freed.
void _rfluid_copies_free(vk_context_t *vk)
{
    // The GPU must be done with these sets and images before they are rewritten and freed.
    // r_fluid_ensure waits for the device first; during r_fluid_create no copies exist yet.
    for (uint32_t f = 0; f < VK_FRAMES_IN_FLIGHT; f++)
        _rfluid_bind(vk, r_frame_desc_set_get(f), g_fluid.placeholder_color.view, g_fluid.placeholder_depth.view);
    for (uint32_t f = 0; f < VK_FRAMES_IN_FLIGHT; f++) {
        r_fluid_image_free(vk, &g_fluid.color[f]);
        r_fluid_image_free(vk, &g_fluid.depth[f]);
    }
    g_fluid.width = g_fluid.height = 0;
}

bool _rfluid_build(vk_context_t *vk, uint32_t w, uint32_t h)
{
    _rfluid_copies_free(vk);
    g_fluid.builds++;
    bool ok = true;
    // Stops at the first failure. The images made so far stay in g_fluid, where the failure branch
    // below finds and frees them.
    for (uint32_t f = 0; ok && f < VK_FRAMES_IN_FLIGHT; f++)
        ok = _rfluid_make(vk, w, h, false, &g_fluid.color[f]) && _rfluid_make(vk, w, h, true, &g_fluid.depth[f]);
    VkCommandBuffer cmd = ok ? vk_upload_begin(vk) : VK_NULL_HANDLE;
    if (cmd) {
        for (uint32_t f = 0; f < VK_FRAMES_IN_FLIGHT; f++) {
            _rfluid_read_barrier(cmd, g_fluid.color[f].image, false);
            _rfluid_read_barrier(cmd, g_fluid.depth[f].image, true);
        }
        ok = vk_upload_end(vk, cmd);
    }
    // A null cmd is tested separately, because ok is still true when the images were made but no
    // upload could begin.
    if (!ok || !cmd) {
        _rfluid_copies_free(vk);
        return false;
    }
    // The sets leave the placeholders only once every image exists and the upload has succeeded.
    for (uint32_t f = 0; f < VK_FRAMES_IN_FLIGHT; f++)
        _rfluid_bind(vk, r_frame_desc_set_get(f), g_fluid.color[f].view, g_fluid.depth[f].view);
    g_fluid.width = w, g_fluid.height = h;
    return true;
}

} // namespace

// Prefers the renderer's own context and falls back on the one of its graphics object; NULL when
// it has neither.
vk_context_t *r_fluid_vk(void)
{
    if (g_renderer.vk)
        return g_renderer.vk;
    return g_renderer.graphics ? graphics_vk_get(g_renderer.graphics) : nullptr;
}

// Takes empty and half-made images, since each handle is tested. The view goes before the image it
// refers to, and clearing the struct makes a second call do nothing.
void r_fluid_image_free(vk_context_t *vk, r_fluid_image_t *img)
{
    if (img->view)
        vkDestroyImageView(vk->device, img->view, nullptr);
    if (img->image)
        vk_alloc_image_destroy(vk->allocator, img->image, img->allocation);
    *img = {};
}

VkSampler r_fluid_sampler(vk_context_t *vk, VkFilter filter)
{
    VkSamplerCreateInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    si.magFilter = filter;
    si.minFilter = filter;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    // Refraction can shift a lookup past the screen border; clamping then repeats the edge texel
    // instead of wrapping to the opposite side.
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    VkSampler s = VK_NULL_HANDLE;
    return vkCreateSampler(vk->device, &si, nullptr, &s) == VK_SUCCESS ? s : VK_NULL_HANDLE;
}

// Gives 1x1 when no copy is wanted and 0x0 while minimised. Both sides become 0 even if just one
// was, so 1920x0 yields 0x0 and the caller need test only the width.
void r_fluid_size_wanted(bool wanted, uint32_t swap_width, uint32_t swap_height, uint32_t *width, uint32_t *height)
{
    if (!wanted) {
        *width = *height = 1;
        return;
    }
    const bool minimised = swap_width == 0 || swap_height == 0;
    *width = minimised ? 0 : swap_width;
    *height = minimised ? 0 : swap_height;
}

bool r_fluid_create(void)
{
    vk_context_t *vk = r_fluid_vk();
    // Clears without freeing, so an earlier state has to go through r_fluid_destroy first.
    g_fluid = {};
    if (!vk || !vk->device)
        return false;
    // Set before the first object is made, so after any failure below r_fluid_destroy can still
    // release what exists.
    g_fluid.vk = vk;
    g_fluid.color_sampler = r_fluid_sampler(vk, VK_FILTER_LINEAR);
    // Linear filtering suits the colour, while nearest keeps depth from being blended across
    // object edges. The second sampler is tried only if the first exists, so one test covers both.
    g_fluid.depth_sampler = g_fluid.color_sampler ? r_fluid_sampler(vk, VK_FILTER_NEAREST) : VK_NULL_HANDLE;
    if (!g_fluid.depth_sampler)
        return false;
    // Made whether or not a preview set exists: the frame sets fall back on
    // them whenever the copies are gone.
    if (!_rfluid_make(vk, 1, 1, false, &g_fluid.placeholder_color) ||
        !_rfluid_make(vk, 1, 1, true, &g_fluid.placeholder_depth))
        return false;
    VkCommandBuffer cmd = vk_upload_begin(vk);
    if (!cmd)
        return false;
    _rfluid_read_barrier(cmd, g_fluid.placeholder_color.image, false);
    _rfluid_read_barrier(cmd, g_fluid.placeholder_depth.image, true);
    if (!vk_upload_end(vk, cmd))
        return false;
    // The preview set gets the placeholders here; the builds rebind just the frame sets.
    _rfluid_bind(vk, r_preview_desc_set_get(), g_fluid.placeholder_color.view, g_fluid.placeholder_depth.view);
    // Starts at the unwanted size, 1x1. Even if this fails, the frame sets are left naming the
    // placeholders.
    return _rfluid_build(vk, 1, 1);
}

// Neither waits for the GPU nor rebinds the descriptor sets, so the device must be idle and the
// sets must not be drawn with afterwards.
void r_fluid_destroy(void)
{
    vk_context_t *vk = g_fluid.vk;
    if (vk && vk->device) {
        for (uint32_t f = 0; f < VK_FRAMES_IN_FLIGHT; f++) {
            r_fluid_image_free(vk, &g_fluid.color[f]);
            r_fluid_image_free(vk, &g_fluid.depth[f]);
        }
        r_fluid_image_free(vk, &g_fluid.placeholder_color);
        r_fluid_image_free(vk, &g_fluid.placeholder_depth);
        if (g_fluid.color_sampler)
            vkDestroySampler(vk->device, g_fluid.color_sampler, nullptr);
        if (g_fluid.depth_sampler)
            vkDestroySampler(vk->device, g_fluid.depth_sampler, nullptr);
    }
    // With vk cleared, r_fluid_ensure and r_fluid_copy return early until the next create.
    g_fluid = {};
}

// True only when a copy is wanted and exists at swapchain size. When it is not wanted, the copies
// shrink to 1x1 to give their memory back, and the result is false.
bool r_fluid_ensure(bool wanted)
{
    vk_context_t *vk = g_fluid.vk;
    // The placeholder is required because a rebuild binds it before freeing the old copies.
    if (!vk || !g_fluid.placeholder_color.view)
        return false;
    uint32_t w = 0, h = 0;
    r_fluid_size_wanted(wanted, vk->width, vk->height, &w, &h);
    // Minimised: the copies are kept, so coming back at the same size needs no rebuild.
    if (w == 0)
        return false;
    if (w == g_fluid.width && h == g_fluid.height)
        return wanted;
    // Earlier frames may still be sampling the copies about to be freed. The stall is paid just
    // when the size changes, or again after a failed build, which leaves the size at 0.
    vkDeviceWaitIdle(vk->device);
    if (!_rfluid_build(vk, w, h)) {
        logger_log(LOG_ERROR, _RENDER_WORLD_R_FLUID_TAG, "Failed to build the fluid scene copy (%ux%u)", w, h);
        return false;
    }
    return wanted;
}

// Has to be recorded outside a render pass, as Vulkan requires for copies and resolves. It expects
// both targets in their attachment layouts and returns them to those layouts.
void r_fluid_copy(VkCommandBuffer cmd, const r_scene_targets_t *t)
{
    vk_context_t *vk = g_fluid.vk;
    // Covers the 1x1 copies of an unwanted frame too: nothing is recorded and the stamp stays old,
    // so r_fluid_copied reports false.
    if (!vk || !t || !t->attachment_image || !t->depth_image || t->width != g_fluid.width ||
        t->height != g_fluid.height)
        return;
    // Picks the pair that this frame's descriptor set names.
    const uint32_t f = vk->frame_index % VK_FRAMES_IN_FLIGHT;
    const uint64_t color_out = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    const uint64_t color_rw = VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
    // Colour output is included because Vulkan synchronises a depth resolve at the end of
    // rendering as a colour attachment write, not as a depth test.
    const uint64_t depth_stages = VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
                                  VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT | color_out;
    const uint64_t depth_access = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT |
                                  VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                                  VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    const uint64_t xfer = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    r_post_color_barrier(cmd, t->attachment_image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, color_out, color_rw, xfer,
                         VK_ACCESS_2_TRANSFER_READ_BIT);
    r_post_depth_barrier(cmd, t->depth_image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                         VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, depth_stages, depth_access, xfer,
                         VK_ACCESS_2_TRANSFER_READ_BIT);
    // The old contents are discarded since the whole image is overwritten. No earlier stage is
    // waited on, which relies on the previous frame in this slot having finished on the GPU.
    r_post_color_barrier(cmd, g_fluid.color[f].image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         VK_PIPELINE_STAGE_2_NONE, 0, xfer, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    r_post_depth_barrier(cmd, g_fluid.depth[f].image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         VK_PIPELINE_STAGE_2_NONE, 0, xfer, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    const VkExtent3D extent = {t->width, t->height, 1};
    // vkCmdCopyImage needs equal sample counts, so multisampled colour has to be resolved into the
    // copy instead.
    if (t->samples > 1) {
        VkImageResolve region = {};
        region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.dstSubresource = region.srcSubresource;
        region.extent = extent;
        vkCmdResolveImage(cmd, t->attachment_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, g_fluid.color[f].image,
                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    } else {
        VkImageCopy region = {};
        region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.dstSubresource = region.srcSubresource;
        region.extent = extent;
        vkCmdCopyImage(cmd, t->attachment_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, g_fluid.color[f].image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    }
    // vkCmdResolveImage takes no depth formats, so depth is always copied, and t->depth_image must
    // have the same sample count as the copy even when the colour is multisampled.
    VkImageCopy depth = {};
    depth.srcSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
    depth.dstSubresource = depth.srcSubresource;
    depth.extent = extent;
    vkCmdCopyImage(cmd, t->depth_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, g_fluid.depth[f].image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &depth);
    const uint64_t frag = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
    // Makes the transfer visible to fragment shaders and restores the layout written in the
    // descriptors.
    r_post_color_barrier(cmd, g_fluid.color[f].image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, xfer, VK_ACCESS_2_TRANSFER_WRITE_BIT, frag,
                         VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    r_post_depth_barrier(cmd, g_fluid.depth[f].image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, xfer, VK_ACCESS_2_TRANSFER_WRITE_BIT, frag,
                         VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    // Hands the targets back as attachments with their contents kept, so drawing can continue on
    // top of them.
    r_post_color_barrier(cmd, t->attachment_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                         VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, xfer, VK_ACCESS_2_TRANSFER_READ_BIT, color_out,
                         color_rw);
    r_post_depth_barrier(cmd, t->depth_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                         VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, xfer, VK_ACCESS_2_TRANSFER_READ_BIT, depth_stages,
                         depth_access);
    // The added one keeps a copy made in frame 0 distinct from the cleared state.
    g_fluid.stamp = g_renderer.frame_counter + 1;
}

// A copy in frame 7 stores 8 and matches during that frame; in frame 8 the comparison is with 9
// and fails, so a stale copy is not taken for a new one.
bool r_fluid_copied(void)
{
    return g_fluid.stamp != 0 && g_fluid.stamp == g_renderer.frame_counter + 1;
}

void r_fluid_size_get(uint32_t *width, uint32_t *height)
{
    *width = g_fluid.width;
    *height = g_fluid.height;
}

uint32_t r_fluid_builds_get(void)
{
    return g_fluid.builds;
}

// The view is valid only until the next rebuild or destroy, so it should be fetched again rather
// than kept.
VkImageView r_fluid_copy_view_get(uint32_t frame, bool depth)
{
    if (frame >= VK_FRAMES_IN_FLIGHT)
        return VK_NULL_HANDLE;
    return depth ? g_fluid.depth[frame].view : g_fluid.color[frame].view;
}

// Builds the matrix of cofactors and divides it by the determinant. It works for row-major and
// column-major input alike, as long as the output is read the same way.
bool mat4_inverse(const float m[16], float out[16])
{
    // Results gather in a local array, so out may be the same array as m.
    float inv[16];
    inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
             m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
             m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
             m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
              m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
             m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
             m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
             m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
              m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
             m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
             m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
              m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
              m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
             m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
             m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
              m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
              m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
    // Reuses four cofactors already computed, one for each of m[0] to m[3].
    const float det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
    // Near-singular matrices are refused and out stays untouched. The limit is absolute: scaling
    // three axes by 0.001 gives 1e-9 and passes, by 0.00001 gives 1e-15 and is refused.
    if (det > -1e-12f && det < 1e-12f)
        return false;
    const float r = 1.0f / det;
    for (int i = 0; i < 16; i++)
        out[i] = inv[i] * r;
    return true;
}
