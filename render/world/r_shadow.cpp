// Sun shadows: targets, quality switch, light matrices and the shadow pass
// (see r_shadow.h). The pipeline build makes the sampler and the 1 x 1
// placeholder; the frame driver calls the rest once a frame.
#include "render/world/r_shadow.h"

#include <cmath>
#include <cstring>

#include "client/graphics/graphics.h"
#include "client/graphics/vk_alloc.h"
#include "client/graphics/vk_context.h"
#include "client/graphics/vk_frame.h"
#include "engine/config.h"
#include "engine/logger.h"
#include "render/world/r_chunks_stream.h"
#include "render/world/r_cull.h"
#include "render/world/r_fog.h"
#include "render/world/r_materials.h"
#include "render/world/r_pipeline.h"
#include "render/world/r_post.h"
#include "render/world/r_session.h"
#include "render/world/r_slots.h"
#include "render/world/renderer.h"

// Draws the chunks' depth as seen from the sun into a two-layer image, one layer per cascade and
// one image per frame in flight, and also owns the cloud maps; all handles sit in one static
// state. The sampler must exist before a target can be made, and making a target also moves its
// images to a readable layout and writes them into the descriptor sets. Each frame the update
// compares the wanted quality with the built one and rebuilds if they differ, then the draw fills
// the current frame's image and hands it back to the fragment shaders. The light matrices are
// computed apart from this and passed in.
#define _RENDER_WORLD_R_SHADOW_TAG "Renderer"
// Room in the position array on the stack, passed to the query together with the array.
#define _RSHADOW_REMOTES_MAX 64u

namespace {

// One frame's depth image: the array view covers both cascades for sampling, while rendering goes
// through a view of a single layer.
struct _rshadow_frame_t {
    VkImage image;
    vk_allocation_t *allocation;
    VkImageView array_view;
    // Indexed by the R_SHADOW_LAYER values, which therefore have to be 0 and 1 and match the image
    // layers.
    VkImageView layer_views[2];
};

// Starts zeroed, and a null handle or a zero size means "not created"; the destroy functions bring
// it back to that.
struct _rshadow_state_t {
    // The context the resources were made with, which is also the one the destroy functions use.
    vk_context_t *vk;
    _rshadow_frame_t frames[VK_FRAMES_IN_FLIGHT];
    // Side of both layers in texels. Set only once a target is complete, so zero also tells the
    // update to build and the draw to do nothing.
    uint32_t size;      // S
    // The near cascade may fill just a corner of its layer, as this is capped at
    // R_SHADOW_NEAR_MAX.
    uint32_t near_size; // N
    int32_t quality;    // Q
    VkSampler sampler;
    r_shadow_stats_t stats;
    // Cloud-shadow maps, one per frame in flight, and their sampler.
    VkImage cloud_images[VK_FRAMES_IN_FLIGHT];
    vk_allocation_t *cloud_allocations[VK_FRAMES_IN_FLIGHT];
    VkImageView cloud_views[VK_FRAMES_IN_FLIGHT];
    VkSampler cloud_sampler;
};

_rshadow_state_t _rshadow_state;

// Far-cascade coverage by quality 0 to 3, and the cascades' drawing order.
const float _rshadow_coverage[4] = {1.0f, 0.5f, 0.75f, 1.0f};
const uint32_t _rshadow_order[2] = {R_SHADOW_LAYER_FAR, R_SHADOW_LAYER_NEAR};

// Prefers the context already in use, then the renderer's own, then the one behind its graphics
// object. The result may be null, so callers test it.
vk_context_t *_rshadow_vk(void)
{
    if (_rshadow_state.vk)
        return _rshadow_state.vk;
    if (g_renderer.vk)
        return g_renderer.vk;
    return g_renderer.graphics ? graphics_vk_get(g_renderer.graphics) : nullptr;
}

void _rshadow_normalise(double v[3])
{
    double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // A vector of almost no length is left as it is, so a zero vector stays zero instead of
    // turning into NaN.
    if (len > 1e-8) {
        v[0] /= len;
        v[1] /= len;
        v[2] /= len;
    }
}

// The output must not be one of the inputs, since components of both are still read after the
// first write.
void _rshadow_cross(const double a[3], const double b[3], double out[3])
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

double _rshadow_dot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Each call records its barrier at once as a dependency of its own, so calls take effect in the
// order they are made.
void _rshadow_barrier(VkCommandBuffer cmd, VkImage image, uint32_t aspect, uint32_t layers, uint32_t old_layout,
                      uint32_t new_layout, uint64_t src_stages, uint64_t src_access, uint64_t dst_stages,
                      uint64_t dst_access)
{
    VkImageMemoryBarrier2 b = r_post_barrier_of(image, aspect, layers, old_layout, new_layout, src_stages, src_access,
                                                dst_stages, dst_access);
    VkDependencyInfo dep = {};
    dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cmd, &dep);
}

// Covers mip 0 and layers first to first + count - 1. Failure gives a null handle, which lets the
// caller test several views together.
VkImageView _rshadow_view(vk_context_t *vk, VkImage image, VkImageViewType type, uint32_t first, uint32_t count)
{
    VkImageViewCreateInfo vi = {};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = image;
    vi.viewType = type;
    vi.format = VK_FORMAT_D32_SFLOAT;
    vi.subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, first, count};
    VkImageView view = VK_NULL_HANDLE;
    if (vkCreateImageView(vk->device, &vi, nullptr, &view) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return view;
}

// Fills the output as it goes, so a failure can leave an image with some of its views. The caller
// cleans up with r_shadow_target_destroy, which checks each handle.
bool _rshadow_frame_create(vk_context_t *vk, uint32_t size, _rshadow_frame_t *out)
{
    VkImageCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_D32_SFLOAT;
    info.extent = {size, size, 1};
    info.mipLevels = 1;
    // Layers of one image share a size, which is why the smaller near cascade needs a size of its
    // own.
    info.arrayLayers = 2;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Transfer source so the map can be read back for inspection.
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    const vk_alloc_request_t request = {VK_ALLOC_DEDICATED, nullptr};
    if (!vk_alloc_image_create(vk->allocator, &info, &request, &out->image, &out->allocation))
        return false;
    out->array_view = _rshadow_view(vk, out->image, VK_IMAGE_VIEW_TYPE_2D_ARRAY, 0, 2);
    out->layer_views[0] = _rshadow_view(vk, out->image, VK_IMAGE_VIEW_TYPE_2D, 0, 1);
    out->layer_views[1] = _rshadow_view(vk, out->image, VK_IMAGE_VIEW_TYPE_2D, 1, 1);
    return out->array_view && out->layer_views[0] && out->layer_views[1];
}

// The defaults fit the shadow map, at binding 1 with the comparison sampler; the cloud maps pass
// their own sampler and binding. A missing set or view is skipped without an error. The set must
// not be in use by the GPU while it is written.
void _rshadow_set_write(vk_context_t *vk, VkDescriptorSet set, VkImageView view, VkSampler sampler = VK_NULL_HANDLE,
                        uint32_t binding = 1)
{
    if (!set || !view)
        return;
    VkDescriptorImageInfo image = {sampler ? sampler : _rshadow_state.sampler, view,
                                   VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet write = {};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = set;
    write.dstBinding = binding;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &image;
    vkUpdateDescriptorSets(vk->device, 1, &write, 0, nullptr);
}

// The near-chunk draws of one cascade; counts into stats.
void _rshadow_chunks_draw(VkCommandBuffer cmd, VkPipelineLayout layout, const r_frustum_t *planes, bool all_bricks,
                          r_shadow_stats_t *stats)
{
    for (uint32_t i = 0; i < g_slots.count; i++) {
        const r_chunk_slot_t *slot = &g_slots.slots[i];
        const int32_t pos[3] = {slot->x, slot->y, slot->z};
        // One bit per brick: those that pass the light's planes and, unless all bricks are wanted,
        // are also skylit. Planes giving 1110 and skylit bits 0110 leave 0110. A chunk left with
        // no bits costs no commands.
        uint64_t mask = r_chunk_brick_mask(planes, pos) & (all_bricks ? R_ALL_BRICKS : slot->skylit_bricks);
        if (!mask)
            continue;
        stats->chunks++;
        bool origin_pushed = false;
        for (uint32_t m = 0; m < g_materials.count && m < R_MATERIALS_MAX; m++) {
            // Materials of other variants cast no shadow in this pass.
            if (g_materials.materials[m].variant != 0)
                continue;
            const r_chunk_draw_t *draw = &slot->draws[m];
            if (!draw->index_count || !draw->position_buffer || !draw->index_buffer)
                continue;
            // Pushed at the first material that really draws, then shared by the rest of the
            // chunk.
            if (!origin_pushed) {
                // Chunks are 64 units on a side, so slot x = -2 starts at -128.
                const float origin[4] = {(float)slot->x * 64.0f, (float)slot->y * 64.0f, (float)slot->z * 64.0f,
                                         0.0f};
                // Bytes 64 to 79 follow the 64-byte light matrix, which r_shadow_draw pushes once
                // per cascade and which has to survive here.
                vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_VERTEX_BIT, 64, 16, origin);
                origin_pushed = true;
            }
            VkBuffer vb = (VkBuffer)draw->position_buffer;
            VkDeviceSize offset = 0;
            vkCmdBindVertexBuffers(cmd, 0, 1, &vb, &offset);
            vkCmdBindIndexBuffer(cmd, (VkBuffer)draw->index_buffer, 0, VK_INDEX_TYPE_UINT32);
            r_brick_ranges_draw(cmd, draw, mask, &stats->draws, &stats->triangles);
        }
    }
}

// Draws one shared box once per remote position, with only the pushed origin changing. Positions
// are not tested against the light's planes, so each one is drawn in each cascade that is
// rendered.
void _rshadow_remotes_draw(VkCommandBuffer cmd, VkPipelineLayout layout, r_shadow_stats_t *stats)
{
    const r_remote_box_t *box = r_remote_box_get();
    if (!box || !box->index_count || !box->position_buffer || !box->index_buffer)
        return;
    double positions[_RSHADOW_REMOTES_MAX][3];
    uint32_t count = r_remotes_shadow_positions(positions, _RSHADOW_REMOTES_MAX);
    if (!count)
        return;
    VkBuffer vb = (VkBuffer)box->position_buffer;
    VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &vb, &offset);
    vkCmdBindIndexBuffer(cmd, (VkBuffer)box->index_buffer, 0, VK_INDEX_TYPE_UINT32);
    for (uint32_t i = 0; i < count; i++) {
        // The shift is done in double precision before narrowing to float: x = 10.0 gives an
        // origin of 9.7, while y is passed on unshifted.
        const float origin[4] = {(float)(positions[i][0] - 0.3), (float)positions[i][1],
                                 (float)(positions[i][2] - 0.3), 0.0f};
        vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_VERTEX_BIT, 64, 16, origin);
        // The count is fixed, so the box mesh must hold at least 36 indices; they make the 12
        // triangles added to the statistics.
        vkCmdDrawIndexed(cmd, 36, 1, 0, 0, 0);
        stats->draws++;
        stats->triangles += 12;
    }
}

} // namespace

// Shadows off gives 1 and not 0, because target creation refuses size 0 and the descriptor sets
// still need an image to point at.
uint32_t r_shadow_size_for(int64_t quality)
{
    if (quality <= 0)
        return 1;
    if (quality == 1)
        return 1024;
    if (quality == 2)
        return 2048;
    return 4096;
}

// Half the width of the far cascade in world units. With a mesh radius of 8 and quality 2 it is (8
// + 1) * 64 * 0.75 = 432.
float r_shadow_extent_for(int32_t quality)
{
    // Clamped because the value indexes a table of four entries.
    int32_t q = quality < 0 ? 0 : quality > 3 ? 3 : quality;
    return (float)(r_mesh_radius() + 1) * 64.0f * _rshadow_coverage[q];
}

// Builds an orthographic view from the sun, centred on the camera. The direction points towards
// the sun and need not have unit length; half_extent and depth_range are divisors and must not be
// zero. The work is done in double precision and narrowed only when the matrix is written.
void r_shadow_light_matrix_at(const double camera[3], const float sun_direction[3], float half_extent,
                              float depth_range, float map_size, float out[16])
{
    double d[3] = {sun_direction[0], sun_direction[1], sun_direction[2]};
    _rshadow_normalise(d);
    const double a = half_extent, b = depth_range;
    double eye[3], f[3];
    for (int i = 0; i < 3; i++) {
        // The eye sits half the depth range towards the sun, which puts the camera at depth 0.5
        // and leaves equal room for casters in front of it and behind it. A range of 1000 places
        // the eye 500 units away.
        eye[i] = camera[i] + d[i] * b / 2.0;
        f[i] = camera[i] - eye[i];
    }
    _rshadow_normalise(f);
    double up[3] = {0.0, 1.0, 0.0};
    // With the sun within about 8 degrees of straight up or down, the cross product with the y
    // axis would come close to zero and give no usable side vector, so the x axis takes over as
    // up.
    if (std::fabs(d[1]) > 0.99) {
        up[0] = 1.0;
        up[1] = 0.0;
    }
    double s[3], u[3];
    _rshadow_cross(f, up, s);
    _rshadow_normalise(s);
    _rshadow_cross(s, f, u);
    double tx = -_rshadow_dot(s, eye), ty = -_rshadow_dot(u, eye), tz = _rshadow_dot(f, eye);
    // Whole-texel steps keep the shadow edges still while the camera moves.
    if (map_size > 1.0f) {
        // World size of one texel: a half extent of 512 on a 2048 map gives 0.5, and an offset of
        // 10.3 is floored to 10.0. Only the two sideways offsets are snapped; depth stays exact.
        double t = 2.0 * a / (double)map_size;
        tx = std::floor(tx / t) * t;
        ty = std::floor(ty / t) * t;
    }
    // Projection times view, rows: s / a, u / a, f / b (= -(-f) / b), w.
    const double rows[3][4] = {{s[0] / a, s[1] / a, s[2] / a, tx / a},
                               {u[0] / a, u[1] / a, u[2] / a, ty / a},
                               {f[0] / b, f[1] / b, f[2] / b, -tz / b}};
    // Written in column-major order, so the translation lands in elements 12 to 14: row 0, column
    // 3 goes to 4 * 3 + 0 = 12. The last row is 0, 0, 0, 1, since an orthographic projection has
    // no perspective divide.
    for (int c = 0; c < 4; c++) {
        for (int r = 0; r < 3; r++)
            out[4 * c + r] = (float)rows[r][c];
        out[4 * c + 3] = c == 3 ? 1.0f : 0.0f;
    }
}

// Takes the camera from the renderer at the moment of the call, so the camera for the frame has to
// be set first.
void r_shadow_light_matrix(const float sun_direction[3], float half_extent, float depth_range, float map_size,
                           float out[16])
{
    const double camera[3] = {g_renderer.camera.x, g_renderer.camera.y, g_renderer.camera.z};
    r_shadow_light_matrix_at(camera, sun_direction, half_extent, depth_range, map_size, out);
}

// Has to succeed before r_shadow_target_create, which refuses to run without the sampler. A
// repeated call keeps the existing sampler.
bool r_shadow_resources_init(void)
{
    vk_context_t *vk = _rshadow_vk();
    if (!vk || !vk->device)
        return false;
    _rshadow_state.vk = vk;
    if (_rshadow_state.sampler)
        return true;
    VkSamplerCreateInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    si.magFilter = VK_FILTER_LINEAR;
    si.minFilter = VK_FILTER_LINEAR;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    // Outside the map counts as lit.
    si.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
    // Makes this a comparison sampler: a lookup returns whether the reference depth is at or
    // before the stored one, and linear filtering blends those answers instead of raw depths.
    si.compareEnable = VK_TRUE;
    si.compareOp = VK_COMPARE_OP_LESS_OR_EQUAL;
    si.maxLod = 1000.0f;
    if (vkCreateSampler(vk->device, &si, nullptr, &_rshadow_state.sampler) != VK_SUCCESS) {
        // The handle is undefined after a failed create, and a leftover value would make the next
        // call believe the sampler exists.
        _rshadow_state.sampler = VK_NULL_HANDLE;
        logger_log(LOG_ERROR, _RENDER_WORLD_R_SHADOW_TAG, "Failed to create the shadow sampler");
        return false;
    }
    return true;
}

// Does not wait for the GPU, so the images must be out of use, as r_shadow_update ensures with its
// idle wait. Calling it again does nothing more, and the sampler and context are kept for the next
// target.
void r_shadow_target_destroy(void)
{
    vk_context_t *vk = _rshadow_state.vk;
    for (_rshadow_frame_t &f : _rshadow_state.frames) {
        if (vk && vk->device) {
            // Views go before the image they were made from.
            for (VkImageView v : {f.array_view, f.layer_views[0], f.layer_views[1]})
                if (v)
                    vkDestroyImageView(vk->device, v, nullptr);
            if (f.image)
                vk_alloc_image_destroy(vk->allocator, f.image, f.allocation);
        }
        f = {};
    }
    // The stored quality is left alone; the zero size is enough to make the next update rebuild.
    _rshadow_state.size = _rshadow_state.near_size = 0;
}

// The old target goes first, so a failure leaves no target at all instead of the previous one.
bool r_shadow_target_create(uint32_t size)
{
    r_shadow_target_destroy();
    vk_context_t *vk = _rshadow_vk();
    if (!vk || !vk->device || !size || !_rshadow_state.sampler)
        return false;
    _rshadow_state.vk = vk;
    for (uint32_t f = 0; f < VK_FRAMES_IN_FLIGHT; f++) {
        // Frames already built, and whatever this one got as far as creating, are released
        // together.
        if (!_rshadow_frame_create(vk, size, &_rshadow_state.frames[f])) {
            r_shadow_target_destroy();
            return false;
        }
    }
    // Images 0 and 1 are named directly, which covers the whole array only while there are two
    // frames in flight.
    if (!_images_to_shader_read(_rshadow_state.frames[0].image, _rshadow_state.frames[1].image,
                                VK_IMAGE_ASPECT_DEPTH_BIT, 2)) {
        r_shadow_target_destroy();
        return false;
    }
    // Written once the images are readable: the driver may read bound images.
    for (uint32_t f = 0; f < VK_FRAMES_IN_FLIGHT; f++)
        _rshadow_set_write(vk, r_frame_desc_set_get(f), _rshadow_state.frames[f].array_view);
    // There is a single preview set for all frames, so it always shows frame 0's map.
    _rshadow_set_write(vk, r_preview_desc_set_get(), _rshadow_state.frames[0].array_view);
    _rshadow_state.size = size;
    _rshadow_state.near_size = size < R_SHADOW_NEAR_MAX ? size : R_SHADOW_NEAR_MAX;
    return true;
}

// Like the shadow target's cleanup, this does not wait for the GPU. It takes the sampler along, as
// r_cloud_map_create makes a new one each time.
void r_cloud_map_destroy(void)
{
    vk_context_t *vk = _rshadow_state.vk;
    for (uint32_t f = 0; f < VK_FRAMES_IN_FLIGHT; f++) {
        if (vk && vk->device) {
            if (_rshadow_state.cloud_views[f])
                vkDestroyImageView(vk->device, _rshadow_state.cloud_views[f], nullptr);
            if (_rshadow_state.cloud_images[f])
                vk_alloc_image_destroy(vk->allocator, _rshadow_state.cloud_images[f],
                                       _rshadow_state.cloud_allocations[f]);
        }
        _rshadow_state.cloud_views[f] = VK_NULL_HANDLE;
        _rshadow_state.cloud_images[f] = VK_NULL_HANDLE;
        _rshadow_state.cloud_allocations[f] = nullptr;
    }
    if (vk && vk->device && _rshadow_state.cloud_sampler)
        vkDestroySampler(vk->device, _rshadow_state.cloud_sampler, nullptr);
    _rshadow_state.cloud_sampler = VK_NULL_HANDLE;
}

// Not tied to the shadow quality: a change of shadow target leaves these maps in place. Any
// failure part way removes everything made so far, so the result is a full set or none.
bool r_cloud_map_create(void)
{
    r_cloud_map_destroy();
    vk_context_t *vk = _rshadow_vk();
    if (!vk || !vk->device)
        return false;
    _rshadow_state.vk = vk;
    VkSamplerCreateInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    si.magFilter = si.minFilter = VK_FILTER_LINEAR;
    // Lookups beyond the map repeat its edge texels, unlike the shadow sampler, which returns its
    // border.
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    if (vkCreateSampler(vk->device, &si, nullptr, &_rshadow_state.cloud_sampler) != VK_SUCCESS) {
        _rshadow_state.cloud_sampler = VK_NULL_HANDLE;
        return false;
    }
    for (uint32_t f = 0; f < VK_FRAMES_IN_FLIGHT; f++) {
        if (!r_post_image_create(vk, R_CLOUD_MAP_SIZE, R_CLOUD_MAP_SIZE, VK_FORMAT_R16G16_SFLOAT,
                                 VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                                 VK_IMAGE_ASPECT_COLOR_BIT, 1, &_rshadow_state.cloud_images[f],
                                 &_rshadow_state.cloud_views[f], &_rshadow_state.cloud_allocations[f])) {
            r_cloud_map_destroy();
            return false;
        }
    }
    // Gives the maps a readable layout before the descriptor sets mention them, so sampling one
    // that has not been drawn yet is still valid use of the layout.
    if (!_images_to_shader_read(_rshadow_state.cloud_images[0], _rshadow_state.cloud_images[1],
                                VK_IMAGE_ASPECT_COLOR_BIT, 1)) {
        r_cloud_map_destroy();
        return false;
    }
    for (uint32_t f = 0; f < VK_FRAMES_IN_FLIGHT; f++)
        _rshadow_set_write(vk, r_frame_desc_set_get(f), _rshadow_state.cloud_views[f], _rshadow_state.cloud_sampler,
                           4);
    _rshadow_set_write(vk, r_preview_desc_set_get(), _rshadow_state.cloud_views[0], _rshadow_state.cloud_sampler, 4);
    return true;
}

// A frame number out of range gives a null handle instead of reading past the array, as in the
// other getters that take a frame.
VkImage r_cloud_map_image_get(uint32_t frame)
{
    return frame < VK_FRAMES_IN_FLIGHT ? _rshadow_state.cloud_images[frame] : VK_NULL_HANDLE;
}

VkImageView r_cloud_map_view_get(uint32_t frame)
{
    return frame < VK_FRAMES_IN_FLIGHT ? _rshadow_state.cloud_views[frame] : VK_NULL_HANDLE;
}

// The context is read from the state, so the state may be cleared only after the last object is
// gone. Clearing it also resets the quality and the statistics.
void r_shadow_resources_destroy(void)
{
    r_shadow_target_destroy();
    r_cloud_map_destroy();
    vk_context_t *vk = _rshadow_state.vk;
    if (vk && vk->device && _rshadow_state.sampler)
        vkDestroySampler(vk->device, _rshadow_state.sampler, nullptr);
    _rshadow_state = {};
}

// Moves both images in one upload command buffer and skips a null one. The old layout is given as
// undefined, so earlier contents are lost and this suits only new images. False means the upload
// could not be started or finished.
bool _images_to_shader_read(VkImage a, VkImage b, uint32_t aspect, uint32_t layers)
{
    vk_context_t *vk = _rshadow_vk();
    if (!vk)
        return false;
    VkCommandBuffer cmd = vk_upload_begin(vk);
    if (!cmd)
        return false;
    for (VkImage image : {a, b})
        if (image)
            _rshadow_barrier(cmd, image, aspect, layers, VK_IMAGE_LAYOUT_UNDEFINED,
                             VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0,
                             VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    return vk_upload_end(vk, cmd);
}

// Returns the quality in effect for this frame, 0 meaning no shadows. It has to run before
// r_shadow_draw, since it may replace the images.
int32_t r_shadow_update(void)
{
    int64_t value = config_int_get("graphics.shadow_quality");
    // Leaves the built target alone, so switching fullbright off again at the same quality needs
    // no rebuild.
    if (!r_shadow_pipeline_get() || config_bool_get("graphics.fullbright"))
        return 0;
    // Clamped while still 64 bits wide and before the comparison, so changing the setting from 3
    // to 7 does not trigger a rebuild.
    int32_t q = value < 0 ? 0 : value > 3 ? 3 : (int32_t)value;
    if (q == _rshadow_state.quality && _rshadow_state.size)
        return q;
    vk_context_t *vk = _rshadow_vk();
    if (!vk || !vk->device)
        return 0;
    // The other frame in flight may still sample the old images.
    vkDeviceWaitIdle(vk->device);
    if (r_shadow_target_create(r_shadow_size_for(q))) {
        _rshadow_state.quality = q;
        return q;
    }
    logger_log(LOG_WARN, _RENDER_WORLD_R_SHADOW_TAG, "Shadow map of quality %d unavailable; shadows off", (int)q);
    // The 1 x 1 target keeps the descriptor sets pointing at a real image. As the stored quality
    // becomes 0, a setting above 0 no longer matches and the next call tries again.
    r_shadow_target_create(1);
    _rshadow_state.quality = 0;
    return 0;
}

// Must be recorded outside any other rendering scope, since it begins its own. The two matrices
// serve both to place the geometry and to cull it.
void r_shadow_draw(VkCommandBuffer cmd, const float near_matrix[16], const float far_matrix[16], bool near_on,
                   bool volumetric_on)
{
    vk_context_t *vk = _rshadow_vk();
    VkPipeline pipeline = r_shadow_pipeline_get();
    VkPipelineLayout layout = r_shadow_layout_get();
    // Leaving here records nothing, so the image stays in the readable layout it already has.
    if (!cmd || !vk || !pipeline || !layout || !_rshadow_state.size)
        return;
    uint32_t frame = vk->frame_index % VK_FRAMES_IN_FLIGHT;
    const _rshadow_frame_t &target = _rshadow_state.frames[frame];
    if (!target.image)
        return;
    vk_gpu_zone_begin(vk, cmd, 1);
    const uint64_t depth_stages =
        VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
    const uint64_t depth_access =
        VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    // Waits for earlier sampling, then discards the old contents, which is fine for a layer that
    // is cleared below. Both layers are covered, so with the near cascade off its layer holds
    // nothing defined and must not be sampled.
    _rshadow_barrier(cmd, target.image, VK_IMAGE_ASPECT_DEPTH_BIT, 2, VK_IMAGE_LAYOUT_UNDEFINED,
                     VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, depth_stages, depth_access);
    bool cast_buried = config_bool_get("graphics.shadow_cast_buried");
    bool all_bricks[2];
    all_bricks[R_SHADOW_LAYER_NEAR] = cast_buried;
    // The near cascade follows the setting alone; the far one also takes bricks without skylight
    // when volumetric light is on and r_camera_buried is above zero.
    all_bricks[R_SHADOW_LAYER_FAR] = cast_buried || (volumetric_on && r_camera_buried() > 0.0f);
    // Collected locally and stored after both cascades, so a draw that returns early leaves the
    // previous numbers standing.
    r_shadow_stats_t stats = {};
    VkDescriptorSet set = r_frame_desc_set_get(frame);
    for (uint32_t cascade : _rshadow_order) {
        bool is_near = cascade == R_SHADOW_LAYER_NEAR;
        if (is_near && !near_on)
            continue;
        // The near cascade renders to the corner of its layer from 0, 0 to near_size, and the
        // clear reaches no further; shaders have to scale their lookups to match.
        uint32_t size = is_near ? _rshadow_state.near_size : _rshadow_state.size;
        const float *matrix = is_near ? near_matrix : far_matrix;
        VkRenderingAttachmentInfo depth = {};
        depth.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
        depth.imageView = target.layer_views[cascade];
        depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
        depth.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        depth.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        // Cleared to the farthest depth, so a texel that no caster covers passes the sampler's
        // comparison and counts as lit.
        depth.clearValue.depthStencil.depth = 1.0f;
        VkRenderingInfo ri = {};
        ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
        ri.renderArea = {{0, 0}, {size, size}};
        ri.layerCount = 1;
        ri.pDepthAttachment = &depth;
        vkCmdBeginRendering(cmd, &ri);
        r_post_viewport_set(cmd, size, size);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        if (set)
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
        r_frustum_t planes;
        // Planes come from this cascade's own matrix, so each cascade culls to the volume it
        // covers.
        r_frustum_extract(matrix, &planes);
        // Bytes 0 to 63 stay valid for the whole cascade; the draws below replace only the origin
        // behind them.
        vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_VERTEX_BIT, 0, 64, matrix);
        _rshadow_chunks_draw(cmd, layout, &planes, all_bricks[cascade], &stats);
        // Below quality 2 only chunks cast shadows. Wires are drawn in the near cascade alone.
        if (_rshadow_state.quality >= 2) {
            _rshadow_remotes_draw(cmd, layout, &stats);
            if (is_near)
                r_wires_shadow_draw(cmd, &planes, &stats.draws, &stats.triangles);
        }
        vkCmdEndRendering(cmd);
    }
    _rshadow_state.stats = stats;
    // Makes the depth writes visible to fragment shaders that sample the map later, and restores
    // the layout named in the descriptor sets.
    _rshadow_barrier(cmd, target.image, VK_IMAGE_ASPECT_DEPTH_BIT, 2, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                     VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, depth_stages,
                     VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    vk_gpu_zone_end(vk, cmd, 1);
}

uint32_t r_shadow_map_size(void) { return _rshadow_state.size; }
uint32_t r_shadow_near_size(void) { return _rshadow_state.near_size; }
int32_t r_shadow_quality_get(void) { return _rshadow_state.quality; }
VkImage r_shadow_image_get(uint32_t frame)
{
    return frame < VK_FRAMES_IN_FLIGHT ? _rshadow_state.frames[frame].image : VK_NULL_HANDLE;
}
// The array view, through which both cascades can be sampled.
VkImageView r_shadow_view_get(uint32_t frame)
{
    return frame < VK_FRAMES_IN_FLIGHT ? _rshadow_state.frames[frame].array_view : VK_NULL_HANDLE;
}
VkSampler r_shadow_sampler_get(void) { return _rshadow_state.sampler; }
// Points into the static state, so the numbers change with the next draw; copy them to keep them.
const r_shadow_stats_t *r_shadow_stats_get(void) { return &_rshadow_state.stats; }
