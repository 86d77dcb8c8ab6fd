// Weather passes: the distant-weather map on the GPU and the full-screen
// weather effects (see r_weather.h).
#include "render/world/r_weather.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "client/graphics/vk_alloc.h"
#include "client/graphics/vk_context.h"
#include "client/graphics/vk_frame.h"
#include "engine/config.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "render/world/camera.h"
#include "render/world/r_clouds.h"
#include "render/world/r_fog.h"
#include "render/world/r_post.h"
#include "render/world/r_shader.h"
#include "render/world/r_sky.h"
#include "render/world/r_wx.h"

// Keeps the GPU side of the weather: per frame slot a colour image, a float image, a staging
// buffer and a uniform block behind one descriptor set, plus full-screen effect pipelines built on
// first use and cached by shader key. r_weather_params_fill turns the shared state in g_r_wx into
// the uniform block, r_weather_map_upload writes it and new map data into the current slot, and
// the draws then push their own constants. Only the sky pass binds the map set here; other passes
// can fetch it through the two accessors. The upload records copies, so it must come outside a
// rendering scope and before the draws that sample the map.
#define _RENDER_WORLD_R_WEATHER_TAG "Renderer"
#define _RWEATHER_STRIKE_LIFE_MS 800u
#define _RWEATHER_NEAR 0.1f
// Lower limit for the lightning far plane, and the fixed far plane of the sky pass.
#define _RWEATHER_FAR_MIN 2048.0f

// ---- Device-free pieces ----

VkPipeline r_weather_cache_lookup(r_weather_cache_t *cache, const char *key, r_weather_build_fn build, void *user)
{
    // Finds the pipeline for a key, or builds it at the first request. A null handle means a null
    // argument, a build that failed, or a full cache; a full cache refuses new keys without
    // calling build and evicts nothing.
    if (!cache || !key)
        return VK_NULL_HANDLE;
    // Keys are compared by pointer below, which works only because equal strings intern to one
    // address. An uninterned key stored here would never match again.
    const char *interned = intern_get(key);
    r_weather_cache_entry_t *free_entry = nullptr;
    for (r_weather_cache_entry_t &e : cache->entries) {
        if (e.key == interned)
            return e.pipeline;
        // Only the first free slot is noted and the scan goes on, so a match further along still
        // wins over a new build.
        if (!e.key && !free_entry)
            free_entry = &e;
    }
    if (!free_entry)
        return VK_NULL_HANDLE;
    // The key is stored whether or not the build succeeds. A broken shader thus costs one attempt
    // and one log line; later lookups find the entry and return its null pipeline.
    free_entry->key = interned;
    free_entry->pipeline = build ? build(user, interned) : VK_NULL_HANDLE;
    return free_entry->pipeline;
}

// Camera basis plus half-angle tangents, from which a shader can rebuild a view ray per pixel. fov
// is the vertical angle in radians: with 1.5708 and an aspect of 1.78, tan_y is about 1 and tan_x
// about 1.78. A zero or negative aspect is treated as square.
static void _rweather_view(const r_camera_t *camera, float aspect, float fov, float right[3], float *tan_x,
                           float up[3], float *tan_y, float forward[3])
{
    r_camera_basis(camera, right, up, forward);
    float t = std::tan(fov * 0.5f);
    *tan_y = t;
    *tan_x = aspect > 0.0f ? aspect * t : t;
}

// The camera is required, but the colour, offset and cloud pointers may each be null: colours
// become white, the offset stays 0 from the clearing, and the cloud values become 0 apart from the
// height default. cloud holds height, thickness and density in that order.
void r_weather_sky_push_fill(r_weather_sky_push_t *out, const r_camera_t *camera, float aspect, float fov,
                             const float sun_color[3], float twilight, const float cloud_color[3],
                             const float cloud_offset[2], float clock, float intensity, const float cloud[3])
{
    *out = {};
    _rweather_view(camera, aspect, fov, out->right, &out->tan_half_x, out->up, &out->tan_half_y, out->forward);
    for (int i = 0; i < 3; i++) {
        out->sun_color[i] = sun_color ? sun_color[i] : 1.0f;
        out->cloud_color[i] = cloud_color ? cloud_color[i] : 1.0f;
    }
    out->twilight = twilight;
    out->one = 1.0f;
    if (cloud_offset) {
        out->cloud_offset[0] = cloud_offset[0];
        out->cloud_offset[1] = cloud_offset[1];
    }
    out->clock = clock;
    out->intensity = intensity;
    // Before the first weather update the height is still 0.
    float height = cloud ? cloud[0] : 0.0f;
    // Any height up to 1 counts as unset, so 0.5 also gives the default while 192 passes through.
    out->cloud_height = height > 1.0f ? height : R_WEATHER_SKY_HEIGHT_DEFAULT;
    out->camera_y = camera->y;
    out->cloud_thickness = cloud ? cloud[1] : 0.0f;
    out->cloud_density = cloud ? cloud[2] : 0.0f;
    out->near_plane = _RWEATHER_NEAR;
    out->far_plane = _RWEATHER_FAR_MIN;
    out->camera_xz[0] = camera->x;
    out->camera_xz[1] = camera->z;
}

// Returns false, leaving out unwritten, when the effect is too faint to draw. The initializer
// below is positional and puts clock before intensity, the reverse of the parameter order, so a
// change in the struct's field order must be repeated there.
bool r_weather_overlay_push_fill(r_weather_overlay_push_t *out, float aspect, float twilight, float intensity,
                                 float clock, float cross_wind, float rain_offset, float wind_speed)
{
    // Written as a negated comparison so that a NaN intensity is rejected too.
    if (!(intensity > R_WEATHER_OVERLAY_MIN))
        return false;
    *out = {{0.75f, 0.78f, 0.85f}, twilight, clock, intensity, aspect, 0.0f, cross_wind, rain_offset, wind_speed,
            0.0f};
    return true;
}

// Returns false with out untouched once the strike is over or when it has no position. age is a
// fraction of the strike's life, so 0.25 is drawn and 1.0 is not; a NaN age is also refused. A
// null color means white.
bool r_weather_lightning_push_fill(r_weather_lightning_push_t *out, const r_camera_t *camera, float aspect, float fov,
                                   float far, const float position[3], float age, const float color[3],
                                   float intensity, float clock, float seed, uint32_t mode)
{
    if (!(age < 1.0f) || !position)
        return false;
    *out = {};
    _rweather_view(camera, aspect, fov, out->right, &out->tan_half_x, out->up, &out->tan_half_y, out->forward);
    for (int i = 0; i < 3; i++) {
        out->position[i] = position[i];
        out->color[i] = color ? color[i] : 1.0f;
    }
    out->age = age;
    out->intensity = intensity;
    out->clock = clock;
    out->aspect = aspect;
    out->seed = seed;
    out->mode = (float)mode;
    out->near_plane = _RWEATHER_NEAR;
    // The view distance can push the far plane out but not pull it in: 512 gives 2048, 6000 stays
    // 6000.
    out->far_plane = far > _RWEATHER_FAR_MIN ? far : _RWEATHER_FAR_MIN;
    return true;
}

// Snapshots g_r_wx, the cloud setting and the fog into one uniform block. now_ms must come from
// the same clock as the strike times, since ages are plain differences. Clearing the block first
// matters: several branches below set only the fields that differ from 0.
void r_weather_params_fill(r_weather_params_t *out, uint64_t now_ms, float twilight, uint64_t frame)
{
    const r_wx_t &wx = g_r_wx;
    const r_wx_map_t &map = wx.map;
    *out = {};
    // The origin is counted in cells of 64 blocks, so origin_x = -2 becomes -128. cell_size below
    // has to carry the same factor.
    out->map_origin[0] = (float)map.origin_x * 64.0f;
    out->map_origin[1] = (float)map.origin_z * 64.0f;
    out->cell_size = 64.0f;
    out->map_valid = map.valid ? 1.0f : 0.0f;
    for (int k = 0; k < 4; k++) {
        const r_wx_strike_t &s = wx.strikes[k];
        // A time of 0 marks an empty strike slot. A strike stamped at or after now_ms gets age 0,
        // because the unsigned subtraction would otherwise wrap to a huge value.
        uint64_t age = s.ms && now_ms > s.ms ? now_ms - s.ms : 0;
        if (s.ms && age < _RWEATHER_STRIKE_LIFE_MS) {
            out->strikes[k][0] = s.position[0];
            out->strikes[k][1] = s.position[2];
            // Age becomes a 0..1 fraction of the 800 ms life: a strike at 10000 seen at 10200
            // gives 200 / 800 = 0.25.
            out->strikes[k][2] = (float)age / (float)_RWEATHER_STRIKE_LIFE_MS;
            out->strikes[k][3] = s.intensity;
        } else {
            // An age of 1 means finished. Leaving the cleared 0 here would make an empty slot look
            // like a strike that has just begun.
            out->strikes[k][2] = 1.0f;
        }
    }
    // A valid map brings its own cloud band. Without one the band is built from the smoothed local
    // clouds and is at least 8 thick, so height 192 with thickness 4 gives 192..200 and never an
    // empty range.
    if (map.valid) {
        out->cloud_band[0] = map.cloud_band[0];
        out->cloud_band[1] = map.cloud_band[1];
    } else {
        float h = wx.cloud_height.current;
        out->cloud_band[0] = h;
        out->cloud_band[1] = h + std::fmax(8.0f, wx.cloud_thickness.current);
    }
    out->cloud_time = wx.cloud_time;
    out->cloud_offset[0] = wx.cloud_offset[0];
    out->cloud_offset[1] = wx.cloud_offset[1];
    // Direction follows the map's mean wind when there is a map, else the local wind. Only the
    // direction is kept here; the speed travels separately in wind_speed.
    const float *wind = map.valid ? map.mean_wind : wx.wind;
    float length = std::sqrt(wind[0] * wind[0] + wind[1] * wind[1]);
    // Near-calm wind would divide by almost 0, so it falls back to (1, 0), the second component
    // staying cleared. A wind of (3, 4) has length 5 and gives (0.6, 0.8).
    if (length > 0.0001f) {
        out->wind_dir[0] = wind[0] / length;
        out->wind_dir[1] = wind[1] / length;
    } else {
        out->wind_dir[0] = 1.0f;
    }
    out->coverage = wx.coverage.current;
    out->intensity = wx.intensity.current;
    out->thickness = wx.cloud_thickness.current;
    out->density = wx.cloud_density.current;
    out->height = wx.cloud_height.current;
    out->wind_speed = wx.wind_speed;
    const float *c = wx.atmosphere_color.current;
    // Rec. 709 luminance, with a floor that keeps the division below finite for a black atmosphere
    // colour.
    float luminance = std::fmax(0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2], 0.001f);
    // Each channel is half white and half the atmosphere's tint at unit luminance, then scaled by
    // 0.14 at twilight 0 up to 0.80 at twilight 1. A grey of 0.5 has luminance 0.5, so its tint
    // factor is exactly 1 and only the scale remains.
    for (int i = 0; i < 3; i++)
        out->cloud_light[i] = (0.5f + 0.5f * c[i] / luminance) * (0.66f * twilight + 0.14f);
    r_fog_color_compute(twilight, out->fog_color);
    int32_t divisor = 0, steps = 0;
    // Read on each call, so a changed cloud setting takes effect with the next block.
    r_clouds_quality_settings((int32_t)config_int_get("graphics.clouds"), &divisor, &steps);
    out->march_steps = (float)steps;
    out->march_distance = 14000.0f;
    out->resolution_divisor = (float)divisor;
    // The counter wraps at 65536 because a float holds whole numbers exactly only up to 2^24; a
    // larger frame number would stop changing from one frame to the next.
    out->frame = (float)(frame & 0xffff);
    r_fog_t fog{};
    r_fog_compute(&fog);
    out->fog_start = fog.wx_start;
    out->fog_inv_range = fog.wx_inv_range;
    out->cloud_top = fog.cloud_top;
}

// ---- Device objects ----

static bool _rweather_image(vk_context_t *vk, VkFormat format, VkImage *image, vk_allocation_t **alloc,
                            VkImageView *view)
{
    // Both usages are needed: the map arrives by buffer copy and is then sampled. There is a
    // single mip level.
    return r_post_image_create(vk, R_WEATHER_MAP_SIZE, R_WEATHER_MAP_SIZE, format,
                               VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT,
                               1, image, view, alloc);
}

// Creates a buffer that stays mapped for its whole life. The memory is requested for sequential
// host writes, so fill it with plain copies, avoid reading it back, and flush after writing.
// mapped is set only on success.
static bool _rweather_buffer(vk_context_t *vk, VkDeviceSize size, VkBufferUsageFlags usage, VkBuffer *buffer,
                             vk_allocation_t **alloc, uint8_t **mapped)
{
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = usage;
    const vk_alloc_request_t request = {VK_ALLOC_MAPPED | VK_ALLOC_HOST_SEQUENTIAL, nullptr};
    void *m = nullptr;
    if (!vk_alloc_buffer_create(vk->allocator, &bi, &request, buffer, alloc, &m))
        return false;
    *mapped = (uint8_t *)m;
    return true;
}

// The four idle strikes of a fresh block.
static void _rweather_params_idle(uint8_t *mapped)
{
    memset(mapped, 0, sizeof(r_weather_params_t));
    const float one = 1.0f;
    // These are the byte offsets of strikes[k][2], the age. The strikes start at byte 16 and take
    // 16 bytes each, so k = 2 gives 16 + 32 + 8 = 56. They must move with any field added ahead of
    // the strikes.
    for (size_t offset : {24u, 40u, 56u, 72u})
        memcpy(mapped + offset, &one, sizeof one);
}

// Copies one whole, tightly packed map layer. The image must already be in transfer-destination
// layout, and offset must be a multiple of its texel size, which is 16 bytes for the float image.
static void _rweather_copy(VkCommandBuffer cmd, VkBuffer staging, VkDeviceSize offset, VkImage image)
{
    VkBufferImageCopy region = {};
    region.bufferOffset = offset;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {R_WEATHER_MAP_SIZE, R_WEATHER_MAP_SIZE, 1};
    vkCmdCopyBufferToImage(cmd, staging, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
}

// Builds everything the map set needs. On failure it returns at once and leaves the finished
// objects in w, where r_weather_destroy picks them up by their non-null handles.
static bool _rweather_map_create(vk_context_t *vk, r_weather_t *w)
{
    // Binding 0 is the uniform block, 1 the colour image, 2 the float image. Shaders that use the
    // map set must declare the same numbers.
    VkDescriptorSetLayoutBinding bindings[3] = {};
    for (uint32_t i = 0; i < 3; i++) {
        bindings[i].binding = i;
        bindings[i].descriptorType =
            i == 0 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        bindings[i].descriptorCount = 1;
        bindings[i].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    }
    VkDescriptorSetLayoutCreateInfo sli = {};
    sli.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    sli.bindingCount = 3;
    sli.pBindings = bindings;
    if (vkCreateDescriptorSetLayout(vk->device, &sli, nullptr, &w->set_layout) != VK_SUCCESS)
        return false;
    VkSamplerCreateInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    si.magFilter = si.minFilter = VK_FILTER_LINEAR;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    // Clamping makes a lookup beyond the map repeat its border texel instead of wrapping to
    // weather from the opposite side.
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.maxLod = 0.0f;
    if (vkCreateSampler(vk->device, &si, nullptr, &w->sampler) != VK_SUCCESS)
        return false;
    for (r_weather_frame_t &f : w->frames) {
        if (!_rweather_image(vk, VK_FORMAT_R8G8B8A8_UNORM, &f.color_image, &f.color_alloc, &f.color_view) ||
            !_rweather_image(vk, VK_FORMAT_R32G32B32A32_SFLOAT, &f.float_image, &f.float_alloc, &f.float_view) ||
            !_rweather_buffer(vk, R_WEATHER_STAGING_BYTES, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, &f.staging,
                              &f.staging_alloc, &f.staging_mapped) ||
            !_rweather_buffer(vk, sizeof(r_weather_params_t), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, &f.params,
                              &f.params_alloc, &f.params_mapped))
            return false;
        // The block can be read before the first upload, so it starts with finished strikes
        // instead of whatever the memory held.
        _rweather_params_idle(f.params_mapped);
        vk_alloc_flush(vk->allocator, f.params_alloc);
    }
    // Exactly enough for two sets of one uniform buffer and two samplers each. Another frame slot
    // needs all three numbers raised, or its allocation can fail.
    VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2},
                                     {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 4}};
    VkDescriptorPoolCreateInfo pi = {};
    pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pi.maxSets = 2;
    pi.poolSizeCount = 2;
    pi.pPoolSizes = sizes;
    if (vkCreateDescriptorPool(vk->device, &pi, nullptr, &w->pool) != VK_SUCCESS)
        return false;
    for (r_weather_frame_t &f : w->frames) {
        VkDescriptorSetAllocateInfo ai = {};
        ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        ai.descriptorPool = w->pool;
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &w->set_layout;
        if (vkAllocateDescriptorSets(vk->device, &ai, &f.set) != VK_SUCCESS)
            return false;
        // The set is written only here. The slot's buffer and images keep their handles until
        // destruction, so later uploads change contents and never the descriptors.
        VkDescriptorBufferInfo buffer = {f.params, 0, sizeof(r_weather_params_t)};
        VkDescriptorImageInfo images[2] = {{w->sampler, f.color_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
                                           {w->sampler, f.float_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}};
        VkWriteDescriptorSet writes[3] = {};
        for (uint32_t i = 0; i < 3; i++) {
            writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            writes[i].dstSet = f.set;
            writes[i].dstBinding = i;
            writes[i].descriptorCount = 1;
            writes[i].descriptorType = bindings[i].descriptorType;
        }
        writes[0].pBufferInfo = &buffer;
        writes[1].pImageInfo = &images[0];
        writes[2].pImageInfo = &images[1];
        vkUpdateDescriptorSets(vk->device, 3, writes, 0, nullptr);
    }

    // Both images of both frames start as zeros, ready to sample.
    memset(w->frames[0].staging_mapped, 0, R_WEATHER_STAGING_BYTES);
    // One zeroed staging buffer serves the copies into all the images, and it must be flushed
    // before the device reads it.
    vk_alloc_flush(vk->allocator, w->frames[0].staging_alloc);
    VkCommandBuffer cmd = vk_upload_begin(vk);
    if (!cmd)
        return false;
    for (const r_weather_frame_t &f : w->frames) {
        for (VkImage image : {f.color_image, f.float_image}) {
            // Starting from the undefined layout discards the old contents, which is fine because
            // the copy covers the whole image.
            r_post_color_barrier(cmd, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                 VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                                 VK_ACCESS_2_TRANSFER_WRITE_BIT);
            // Staging holds the colour bytes first and the float texels right after them;
            // r_weather_map_upload uses the same split.
            _rweather_copy(cmd, w->frames[0].staging, image == f.color_image ? 0 : R_WEATHER_RGBA_BYTES, image);
            // Ends in shader-read layout, which both the descriptors and the first barrier of a
            // later upload take for granted.
            r_post_color_barrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                                 VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                                 VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
        }
    }
    if (!vk_upload_end(vk, cmd))
        return false;
    // Set last, so the accessors and the upload treat a half-built map as absent.
    w->ready = 1;
    return true;
}

// Every effect layout has the map set at index 0 when it exists, plus one fragment-stage push
// range. vkCmdPushConstants in the draws must name that same stage.
static bool _rweather_layout(vk_context_t *vk, const r_weather_t *w, uint32_t push_size, VkPipelineLayout *out)
{
    VkPushConstantRange range = {VK_SHADER_STAGE_FRAGMENT_BIT, 0, push_size};
    VkPipelineLayoutCreateInfo li = {};
    li.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    li.setLayoutCount = w->set_layout ? 1 : 0;
    li.pSetLayouts = w->set_layout ? &w->set_layout : nullptr;
    li.pushConstantRangeCount = 1;
    li.pPushConstantRanges = &range;
    return vkCreatePipelineLayout(vk->device, &li, nullptr, out) == VK_SUCCESS;
}

r_weather_t *r_weather_create(vk_context_t *vk)
{
    if (!vk || !vk->device)
        return nullptr;
    // Zeroed memory is what lets r_weather_destroy run after a failure at any step, since a null
    // handle means not created.
    auto *w = (r_weather_t *)mem_calloc(1, sizeof(r_weather_t));
    if (!w)
        return nullptr;
    // Comes before the pipeline layouts because they take in w->set_layout; in the other order
    // they would be built without the map set.
    if (!_rweather_map_create(vk, w)) {
        logger_log(LOG_ERROR, _RENDER_WORLD_R_WEATHER_TAG, "Failed to create the distant-weather map resources");
        r_weather_destroy(vk, w);
        return nullptr;
    }
    if (!_rweather_layout(vk, w, sizeof(r_weather_sky_push_t), &w->sky_layout) ||
        !_rweather_layout(vk, w, sizeof(r_weather_overlay_push_t), &w->overlay_layout) ||
        !_rweather_layout(vk, w, sizeof(r_weather_lightning_push_t), &w->lightning_layout)) {
        logger_log(LOG_ERROR, _RENDER_WORLD_R_WEATHER_TAG, "Failed to create the weather pipeline layouts");
        r_weather_destroy(vk, w);
        return nullptr;
    }
    return w;
}

// Accepts a null w and a partly built one. The GPU must have finished with all these objects.
// Without a device only the record itself is freed.
void r_weather_destroy(vk_context_t *vk, r_weather_t *w)
{
    if (!w)
        return;
    if (vk && vk->device) {
        VkDevice d = vk->device;
        for (r_weather_cache_t &cache : w->caches)
            for (r_weather_cache_entry_t &e : cache.entries)
                if (e.pipeline)
                    vkDestroyPipeline(d, e.pipeline, nullptr);
        for (VkPipelineLayout layout : {w->sky_layout, w->overlay_layout, w->lightning_layout})
            if (layout)
                vkDestroyPipelineLayout(d, layout, nullptr);
        // Views go before the images they refer to, and each image or buffer is released together
        // with its allocation.
        for (r_weather_frame_t &f : w->frames) {
            if (f.color_view)
                vkDestroyImageView(d, f.color_view, nullptr);
            if (f.color_image)
                vk_alloc_image_destroy(vk->allocator, f.color_image, f.color_alloc);
            if (f.float_view)
                vkDestroyImageView(d, f.float_view, nullptr);
            if (f.float_image)
                vk_alloc_image_destroy(vk->allocator, f.float_image, f.float_alloc);
            if (f.staging)
                vk_alloc_buffer_destroy(vk->allocator, f.staging, f.staging_alloc);
            if (f.params)
                vk_alloc_buffer_destroy(vk->allocator, f.params, f.params_alloc);
        }
        // Destroying the pool also frees the descriptor sets, so they are not released one by one.
        if (w->pool)
            vkDestroyDescriptorPool(d, w->pool, nullptr);
        if (w->sampler)
            vkDestroySampler(d, w->sampler, nullptr);
        if (w->set_layout)
            vkDestroyDescriptorSetLayout(d, w->set_layout, nullptr);
    }
    mem_free(w);
}

VkDescriptorSetLayout r_weather_map_set_layout(r_weather_t *w)
{
    return w && w->ready ? w->set_layout : VK_NULL_HANDLE;
}

VkDescriptorSet r_weather_map_set(r_weather_t *w, uint32_t frame)
{
    // The index wraps to a slot, so frame 5 gives slot 1. Pass the same frame index that the
    // upload used, or the shaders read the other slot's map.
    return w && w->ready ? w->frames[frame % 2].set : VK_NULL_HANDLE;
}

void r_weather_map_upload(r_weather_t *w, vk_context_t *vk, VkCommandBuffer cmd, const uint8_t *rgba,
                          const float *texels, const r_weather_params_t *params)
{
    if (!w || !w->ready || !vk)
        return;
    // This slot's buffers are overwritten in place, so the GPU must be done with the last frame
    // that used it. Each slot also has its own images: a new map reaches both only if it is handed
    // over once for each.
    r_weather_frame_t &f = w->frames[vk->frame_index % VK_FRAMES_IN_FLIGHT % 2];
    // The block is updated even when there are no texels or no command buffer, so strikes and
    // clouds can move between map changes.
    if (params) {
        memcpy(f.params_mapped, params, sizeof *params);
        vk_alloc_flush(vk->allocator, f.params_alloc);
    }
    if ((!rgba && !texels) || !cmd)
        return;
    if (rgba)
        memcpy(f.staging_mapped, rgba, R_WEATHER_RGBA_BYTES);
    if (texels)
        memcpy(f.staging_mapped + R_WEATHER_RGBA_BYTES, texels, R_WEATHER_TEXEL_BYTES);
    // One flush covers both halves and has to happen before the commands are submitted.
    vk_alloc_flush(vk->allocator, f.staging_alloc);
    const struct {
        const void *given;
        VkImage image;
        VkDeviceSize offset;
    } uploads[2] = {{rgba, f.color_image, 0}, {texels, f.float_image, R_WEATHER_RGBA_BYTES}};
    for (const auto &u : uploads) {
        // An image without new data keeps its earlier contents and its shader-read layout.
        if (!u.given)
            continue;
        // Waits for earlier fragment reads of the image before the copy overwrites it; the second
        // barrier makes the copy visible to the fragment shaders that follow.
        r_post_color_barrier(cmd, u.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                             VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                             VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                             VK_ACCESS_2_TRANSFER_WRITE_BIT);
        _rweather_copy(cmd, f.staging, u.offset, u.image);
        r_post_color_barrier(cmd, u.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                             VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                             VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                             VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    }
}

// ---- Effect pipelines ----

struct _rweather_build_t {
    // What _rweather_build needs on a cache miss. It lives on the caller's stack, which suffices
    // because the lookup calls the builder before it returns.
    vk_context_t *vk;
    VkPipelineLayout layout;
    uint8_t single_sample;
    // Has no effect when single_sample is set.
    uint8_t depth_test;
};

// Cache builder: loads the fragment shader for the key, pairs it with the shared sky vertex shader
// and makes the pipeline. Each failure is logged and gives a null handle, which the cache then
// remembers.
static VkPipeline _rweather_build(void *user, const char *key)
{
    const _rweather_build_t *b = (const _rweather_build_t *)user;
    vk_context_t *vk = b->vk;
    char frag_key[256];
    int n = snprintf(frag_key, sizeof frag_key, "%s.frag", key);
    // A cut-off name could load the wrong shader, so it is refused. With 5 characters for the
    // suffix and one for the terminator, a key may have at most 250.
    if (n < 0 || n >= (int)sizeof frag_key) {
        logger_log(LOG_WARN, _RENDER_WORLD_R_WEATHER_TAG, "Weather shader '%s' missing/uncompilable", key);
        return VK_NULL_HANDLE;
    }
    VkShaderModule frag = r_shader_load(vk, frag_key);
    VkShaderModule vert = frag ? r_shader_load(vk, "base:shaders/sky.vert") : VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (!frag || !vert) {
        logger_log(LOG_WARN, _RENDER_WORLD_R_WEATHER_TAG, "Weather shader '%s' missing/uncompilable", frag_key);
    } else {
        pipeline = b->single_sample
                       ? r_fullscreen_pipeline_create_ex(vk, b->layout, vert, frag, 1, 0, 0, vk->color_format, 1, 0)
                       : r_fullscreen_pipeline_create(vk, b->layout, vert, frag, 1, b->depth_test);
        if (!pipeline)
            logger_log(LOG_WARN, _RENDER_WORLD_R_WEATHER_TAG, "Failed to build the weather pipeline for '%s'", key);
    }
    // Vulkan needs the modules only while the pipeline is being created, so both are released on
    // success and on failure alike.
    if (frag)
        vkDestroyShaderModule(vk->device, frag, nullptr);
    if (vert)
        vkDestroyShaderModule(vk->device, vert, nullptr);
    return pipeline;
}

// The cache key is the shader name alone. Layout, sample mode and depth test are not part of it,
// so each combination needs its own cache index; otherwise the first one built would be returned
// for the others.
static VkPipeline _rweather_pipeline(r_weather_t *w, vk_context_t *vk, uint32_t cache, const char *key,
                                     VkPipelineLayout layout, uint8_t single_sample, uint8_t depth_test)
{
    if (!vk || !vk->device)
        return VK_NULL_HANDLE;
    _rweather_build_t b = {vk, layout, single_sample, depth_test};
    return r_weather_cache_lookup(&w->caches[cache], key, _rweather_build, &b);
}

// Binds the current slot's set at index 0. The given layout must have been made with
// w->set_layout, as _rweather_layout does.
static void _rweather_bind_map(r_weather_t *w, vk_context_t *vk, VkCommandBuffer cmd, VkPipelineLayout layout)
{
    if (!w->ready)
        return;
    VkDescriptorSet set = r_weather_map_set(w, vk->frame_index % VK_FRAMES_IN_FLIGHT);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
}

void r_weather_sky_pass_draw(r_weather_t *w, vk_context_t *vk, VkCommandBuffer cmd, const r_camera_t *camera,
                             float aspect, float fov, const char *shader, const float sun_color[3], float twilight,
                             const float cloud_color[3], const float cloud_offset[2], float clock, float intensity,
                             const float cloud[3])
{
    if (!w || !shader || !camera)
        return;
    // The lookup runs before the check on cmd, so a call with a null command buffer still builds
    // and caches the pipeline without drawing. The overlay and lightning draws behave the same
    // way.
    VkPipeline pipeline = _rweather_pipeline(w, vk, R_WEATHER_CACHE_SKY, shader, w->sky_layout, 0, 1);
    if (!pipeline || !cmd)
        return;
    r_weather_sky_push_t push;
    r_weather_sky_push_fill(&push, camera, aspect, fov, sun_color, twilight, cloud_color, cloud_offset, clock,
                            intensity, cloud);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    _rweather_bind_map(w, vk, cmd, w->sky_layout);
    vkCmdPushConstants(cmd, w->sky_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof push, &push);
    // Three vertices and no vertex buffer: one triangle covers the screen, its positions made in
    // the vertex shader.
    vkCmdDraw(cmd, 3, 1, 0, 0);
}

void r_weather_overlay_draw(r_weather_t *w, vk_context_t *vk, VkCommandBuffer cmd, const char *key, float aspect,
                            float twilight, float intensity, float clock, float cross_wind, float rain_offset,
                            float wind_speed, uint8_t single_sample)
{
    r_weather_overlay_push_t push;
    // Filling the push block doubles as the visibility test, so an overlay that is too faint
    // returns before any shader is loaded.
    if (!w || !key ||
        !r_weather_overlay_push_fill(&push, aspect, twilight, intensity, clock, cross_wind, rain_offset, wind_speed))
        return;
    // The same shader key may be wanted for both sample modes, so each has its own cache.
    uint32_t cache = single_sample ? R_WEATHER_CACHE_OVERLAY_SINGLE : R_WEATHER_CACHE_OVERLAY;
    VkPipeline pipeline = _rweather_pipeline(w, vk, cache, key, w->overlay_layout, single_sample, 0);
    if (!pipeline || !cmd)
        return;
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdPushConstants(cmd, w->overlay_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof push, &push);
    vkCmdDraw(cmd, 3, 1, 0, 0);
}

void r_weather_lightning_draw(r_weather_t *w, vk_context_t *vk, VkCommandBuffer cmd, const r_camera_t *camera,
                              float aspect, float fov, float far, const float position[3], float age,
                              const float color[3], float intensity, float clock, float seed, uint32_t mode,
                              uint8_t single_sample)
{
    r_weather_lightning_push_t push;
    if (!w || !camera ||
        !r_weather_lightning_push_fill(&push, camera, aspect, fov, far, position, age, color, intensity, clock, seed,
                                       mode))
        return;
    // Mode 1 wins over single_sample: with both set, the depth cache is used and the pipeline is
    // built depth-tested and not single-sample. The flags passed below repeat this choice and must
    // change along with it.
    uint32_t cache = mode == 1        ? R_WEATHER_CACHE_LIGHTNING_DEPTH
                     : single_sample ? R_WEATHER_CACHE_LIGHTNING_SINGLE
                                     : R_WEATHER_CACHE_LIGHTNING;
    VkPipeline pipeline = _rweather_pipeline(w, vk, cache, "base:shaders/weather/lightning", w->lightning_layout,
                                             mode != 1 && single_sample, mode == 1);
    if (!pipeline || !cmd)
        return;
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdPushConstants(cmd, w->lightning_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof push, &push);
    vkCmdDraw(cmd, 3, 1, 0, 0);
}
