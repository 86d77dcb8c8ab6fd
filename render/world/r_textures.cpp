// Block texture array. Textures are decoded twice at most: once to find the
// first usable size, once while filling the staging buffer, so no more than
// one decoded image is held at a time whatever the number of layers.
#include "render/world/r_textures.h"

#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "client/graphics/graphics.h"
#include "client/graphics/vk_context.h"
#include "client/graphics/vk_frame.h"
#include "content/blocks.h"
#include "content/statuses.h"
#include "engine/assets.h"
#include "engine/logger.h"
#include "render/mesh/model_tables.h"
#include "render/world/r_textures_tint.h"
#include "render/world/renderer.h"

// Builds the single 2D array image that block, item, formed, status and overlay textures are drawn
// from, and writes the resulting layer numbers back into the baked models. r_textures_build
// gathers texture keys from the model tables, r_textures_build_keys turns them into layers,
// pixels, mips, a view and a sampler, and a second walk over the same tables looks the layers up.
// Layer 0 is the checkerboard, which a key without a layer falls back to. The result lives in
// s_rtextures; a new build destroys the old one first, so layer numbers hold only until then.
#define _WORLD_R_TEXTURES_TAG "Renderer"
#define _R_TEXTURES_ASSET_TYPE 3

namespace {

struct _rtextures_t {
    // The context the objects were made with, kept so that they are destroyed through the same
    // one.
    vk_context_t *vk;
    VkImage image;
    vk_allocation_t *allocation;
    VkImageView view;
    VkSampler sampler;
    uint32_t layers, width, height, mips;
    // The pointers are stored, not the text, so the strings must live as long as the array does.
    std::vector<const char *> keys; // key i is layer i + 1
};

_rtextures_t s_rtextures;

vk_context_t *_rtextures_vk(void) { return g_renderer.graphics ? graphics_vk_get(g_renderer.graphics) : nullptr; }

// Decoded RGBA8 of a texture asset, or NULL when it is missing, does not
// decode or has a side over the limit (warned once per call).
uint8_t *_rtextures_decode(const char *key, int *w, int *h, bool warn)
{
    uint64_t size = 0;
    const uint8_t *bytes = key ? assets_binary_get(key, _R_TEXTURES_ASSET_TYPE, &size) : nullptr;
    // The decoder takes its length as a signed int, so larger assets are refused before the cast.
    if (!bytes || !size || size > 0x7fffffff)
        return nullptr;
    int iw = 0, ih = 0, channels = 0;
    // Reading the header first lets an oversized picture be refused without decoding it.
    if (!stbi_info_from_memory(bytes, (int)size, &iw, &ih, &channels) || iw <= 0 || ih <= 0)
        return nullptr;
    if (iw > R_TEXTURE_SIDE_MAX || ih > R_TEXTURE_SIDE_MAX) {
        if (warn)
            logger_log(LOG_WARN, _WORLD_R_TEXTURES_TAG, "Texture '%s' is %dx%d, over %d pixels a side; it draws the checkerboard", key,
                       iw, ih, R_TEXTURE_SIDE_MAX);
        return nullptr;
    }
    // Four channels are forced whatever the file holds, so a pixel is 4 bytes to the callers. They
    // free the result with stbi_image_free.
    uint8_t *pixels = stbi_load_from_memory(bytes, (int)size, w, h, &channels, 4);
    // The limit was checked on the header's size, so a decode that reports another size is
    // rejected.
    if (pixels && (*w != iw || *h != ih)) {
        stbi_image_free(pixels);
        return nullptr;
    }
    return pixels;
}

// Counts halvings of the longer side down to 1: 16x16 gives 5 levels (16, 8, 4, 2, 1) and 64x16
// gives 7.
uint32_t _rtextures_mip_count(uint32_t w, uint32_t h)
{
    uint32_t levels = 1;
    for (uint32_t side = std::max(w, h); side > 1; side >>= 1)
        levels++;
    return levels;
}

// Moves a run of mip levels, in all given layers, from one layout to another. No queue family
// ownership changes hands.
void _rtextures_barrier(VkCommandBuffer cmd, VkImage image, uint32_t level, uint32_t levels, uint32_t layers,
              VkImageLayout from, VkImageLayout to, VkAccessFlags src_access, VkAccessFlags dst_access,
              VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage)
{
    VkImageMemoryBarrier b = {};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcAccessMask = src_access;
    b.dstAccessMask = dst_access;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, level, levels, 0, layers};
    vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
}

// Records the fill of level 0 from the staging buffer, then makes each further level by shrinking
// the one before it, and ends with the whole image readable by fragment shaders.
bool _rtextures_upload(vk_context_t *vk, VkBuffer staging)
{
    VkCommandBuffer cmd = vk_upload_begin(vk);
    if (!cmd)
        return false;
    uint32_t layers = s_rtextures.layers, mips = s_rtextures.mips;
    // Starting from UNDEFINED discards the old contents, which is fine for a new image. The levels
    // all become copy targets at once.
    _rtextures_barrier(cmd, s_rtextures.image, 0, mips, layers, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
             VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    // Row length and image height stay 0, meaning tightly packed, so one region fills the layers
    // from consecutive blocks of the staging buffer.
    VkBufferImageCopy copy = {};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, layers};
    copy.imageExtent = {s_rtextures.width, s_rtextures.height, 1};
    vkCmdCopyBufferToImage(cmd, staging, s_rtextures.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    int32_t w = (int32_t)s_rtextures.width, h = (int32_t)s_rtextures.height;
    for (uint32_t m = 1; m < mips; m++) {
        // The level above must be fully written and in source layout before the blit reads it.
        _rtextures_barrier(cmd, s_rtextures.image, m - 1, 1, layers, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                 VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                 VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        // Each side halves, rounding down, but stays at least 1: 64x16 runs 32x8, 16x4, 8x2, 4x1,
        // 2x1, 1x1.
        int32_t nw = std::max(1, w / 2), nh = std::max(1, h / 2);
        VkImageBlit blit = {};
        blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, m - 1, 0, layers};
        blit.srcOffsets[1] = {w, h, 1};
        blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, m, 0, layers};
        blit.dstOffsets[1] = {nw, nh, 1};
        vkCmdBlitImage(cmd, s_rtextures.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s_rtextures.image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
        w = nw;
        h = nh;
    }
    // Levels below the last sit in transfer-source layout, the last in transfer-destination.
    if (mips > 1)
        _rtextures_barrier(cmd, s_rtextures.image, 0, mips - 1, layers, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_SHADER_READ_BIT,
                 VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    // The last level is not a blit source, so it is still in destination layout. With a single
    // level this is level 0.
    _rtextures_barrier(cmd, s_rtextures.image, mips - 1, 1, layers, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
             VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
             VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    return vk_upload_end(vk, cmd);
}

} // namespace

void r_texture_checkerboard(uint8_t *rgba, uint32_t width, uint32_t height)
{
    for (uint32_t y = 0; y < height; y++)
        for (uint32_t x = 0; x < width; x++) {
            // Widened before multiplying so that the byte offset is not computed in 32 bits.
            uint8_t *p = rgba + ((size_t)y * width + x) * 4;
            // Bit 2 of x ^ y flips every 4 pixels, which makes 4x4 squares: (3,0) is dark, (4,0)
            // light, (4,4) dark again.
            bool light = ((x ^ y) & 4) != 0;
            p[0] = light ? 200 : 40;
            p[1] = 40;
            p[2] = light ? 200 : 40;
            p[3] = 255;
        }
}

// Key order decides layer numbers, and the first keys win when the array is full. After a failure
// no key has a layer, so r_texture_layer_of gives 0 for whatever it is asked.
bool r_textures_build_keys(const char *const *keys, uint32_t count)
{
    r_textures_destroy();
    vk_context_t *vk = _rtextures_vk();
    if (!vk || !vk->device)
        return false;
    // Set after r_textures_destroy, which clears it.
    s_rtextures.vk = vk;
    uint32_t dropped = 0;
    for (uint32_t i = 0; i < count; i++) {
        // Null keys and repeats are skipped. The comparison is of pointers, not text: the same
        // name at two addresses takes two layers.
        if (!keys[i] || std::find(s_rtextures.keys.begin(), s_rtextures.keys.end(), keys[i]) != s_rtextures.keys.end())
            continue;
        if (s_rtextures.keys.size() >= R_TEXTURE_KEYS_MAX)
            dropped++;
        else
            s_rtextures.keys.push_back(keys[i]);
    }
    // Without a usable device limit, 256 is taken, the least Vulkan guarantees. One layer of the
    // cap belongs to the checkerboard.
    uint32_t cap = vk->max_array_layers > 1 ? vk->max_array_layers : 256;
    if (s_rtextures.keys.size() > cap - 1) {
        // With 300 keys and a cap of 256, 45 are dropped and 255 stay.
        dropped += (uint32_t)s_rtextures.keys.size() - (cap - 1);
        s_rtextures.keys.resize(cap - 1);
    }
    if (dropped)
        logger_log(LOG_WARN, _WORLD_R_TEXTURES_TAG, "Block texture array full: %u texture(s) dropped, they draw the checkerboard (cap %u)",
                   dropped, (uint32_t)s_rtextures.keys.size());
    s_rtextures.layers = (uint32_t)s_rtextures.keys.size() + 1;

    // The first texture that decodes fixes the size.
    uint32_t width = 16, height = 16;
    // Nothing is warned about here, since the filling pass below decodes the same keys and warns
    // then. If none decodes, the size stays 16x16.
    for (const char *key : s_rtextures.keys) {
        int w = 0, h = 0;
        uint8_t *pixels = _rtextures_decode(key, &w, &h, false);
        if (pixels) {
            stbi_image_free(pixels);
            width = (uint32_t)w;
            height = (uint32_t)h;
            break;
        }
    }
    // Computed in 64 bits so that a large array cannot wrap around and pass the test.
    if ((uint64_t)s_rtextures.layers * width * height * 4 > R_TEXTURE_ARRAY_BYTES_MAX) {
        logger_log(LOG_WARN, _WORLD_R_TEXTURES_TAG, "Block texture array of %u layer(s) at %ux%u is over %llu MiB; using 16x16",
                   s_rtextures.layers, width, height, (unsigned long long)(R_TEXTURE_ARRAY_BYTES_MAX >> 20));
        // Larger textures are then scaled down in the filling pass; the number of layers stays the
        // same.
        width = height = 16;
    }
    s_rtextures.width = width;
    s_rtextures.height = height;

    // Layers lie back to back. At 16x16 a layer is 1024 bytes, so key 0 starts at byte 1024, after
    // the checkerboard.
    size_t layer_bytes = (size_t)width * height * 4;
    VkBufferCreateInfo buffer_info = {};
    buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    buffer_info.size = layer_bytes * s_rtextures.layers;
    buffer_info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    vk_alloc_request_t staging_request = {VK_ALLOC_MAPPED | VK_ALLOC_HOST_SEQUENTIAL | VK_ALLOC_PREFER_HOST, nullptr};
    VkBuffer staging = VK_NULL_HANDLE;
    vk_allocation_t *staging_allocation = nullptr;
    void *mapped = nullptr;
    if (!vk_alloc_buffer_create(vk->allocator, &buffer_info, &staging_request, &staging, &staging_allocation,
                                &mapped) ||
        !mapped) {
        // The buffer can exist without a mapping and must then be destroyed here.
        if (staging)
            vk_alloc_buffer_destroy(vk->allocator, staging, staging_allocation);
        s_rtextures.keys.clear();
        return false;
    }
    uint8_t *out = (uint8_t *)mapped;
    r_texture_checkerboard(out, width, height);
    for (size_t i = 0; i < s_rtextures.keys.size(); i++) {
        uint8_t *layer = out + (i + 1) * layer_bytes;
        int w = 0, h = 0;
        uint8_t *pixels = _rtextures_decode(s_rtextures.keys[i], &w, &h, true);
        bool ok = false;
        // The common case is a plain copy. Other sizes go through the resize below, so the array
        // keeps one size throughout.
        if (pixels && (uint32_t)w == width && (uint32_t)h == height) {
            memcpy(layer, pixels, layer_bytes);
            ok = true;
        } else if (pixels) {
            logger_log(LOG_WARN, _WORLD_R_TEXTURES_TAG, "Texture '%s' is %dx%d, expected %ux%u; rescaling", s_rtextures.keys[i], w, h, width,
                       height);
            // The sRGB variant blends colours in linear light and treats channel 3 as alpha. The
            // zero strides mean packed rows.
            ok = stbir_resize_uint8_srgb(pixels, w, h, 0, layer, (int)width, (int)height, 0, 4, 3, 0) == 1;
        }
        if (pixels)
            stbi_image_free(pixels);
        // A texture that is missing or cannot be resized keeps its own layer, drawn as the
        // checkerboard, so the numbering of later keys does not shift.
        if (!ok)
            r_texture_checkerboard(layer, width, height);
    }
    vk_alloc_flush(vk->allocator, staging_allocation);

    VkFormatProperties props = {};
    vkGetPhysicalDeviceFormatProperties(vk->physical_device, VK_FORMAT_R8G8B8A8_SRGB, &props);
    // The mip blits use a linear filter, which the format has to support. Without that, the image
    // gets one level and no blit is recorded.
    bool linear = (props.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT) != 0;
    s_rtextures.mips = linear ? _rtextures_mip_count(width, height) : 1;

    VkImageCreateInfo image_info = {};
    image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image_info.imageType = VK_IMAGE_TYPE_2D;
    image_info.format = VK_FORMAT_R8G8B8A8_SRGB;
    image_info.extent = {width, height, 1};
    image_info.mipLevels = s_rtextures.mips;
    image_info.arrayLayers = s_rtextures.layers;
    image_info.samples = VK_SAMPLE_COUNT_1_BIT;
    image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // TRANSFER_SRC is needed because each level is read to make the next one.
    image_info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    vk_alloc_request_t image_request = {0, nullptr};
    bool uploaded = vk_alloc_image_create(vk->allocator, &image_info, &image_request, &s_rtextures.image, &s_rtextures.allocation);
    // Keeps r_textures_destroy from destroying an image that was not made.
    if (!uploaded)
        s_rtextures.image = VK_NULL_HANDLE;
    uploaded = uploaded && _rtextures_upload(vk, staging);
    // Freed whether or not the upload worked, so the copy must have finished by the time
    // _rtextures_upload returns.
    vk_alloc_buffer_destroy(vk->allocator, staging, staging_allocation);
    if (!uploaded) {
        logger_log(LOG_ERROR, _WORLD_R_TEXTURES_TAG, "Failed to upload the block texture array");
        r_textures_destroy();
        return false;
    }

    VkImageViewCreateInfo view_info = {};
    view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view_info.image = s_rtextures.image;
    // An array view even when there is one layer, so shaders can keep selecting by layer number.
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    view_info.format = VK_FORMAT_R8G8B8A8_SRGB;
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, s_rtextures.mips, 0, s_rtextures.layers};
    if (vkCreateImageView(vk->device, &view_info, nullptr, &s_rtextures.view) != VK_SUCCESS) {
        s_rtextures.view = VK_NULL_HANDLE;
        r_textures_destroy();
        return false;
    }
    // Anisotropy is used only together with mips and where the device offers it.
    bool anisotropy = s_rtextures.mips > 1 && vk->anisotropy_supported;
    VkSamplerCreateInfo sampler_info = {};
    sampler_info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    // Nearest magnification keeps texels sharp up close, while linear minification softens them at
    // a distance.
    sampler_info.magFilter = VK_FILTER_NEAREST;
    sampler_info.minFilter = VK_FILTER_LINEAR;
    sampler_info.mipmapMode = s_rtextures.mips > 1 ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sampler_info.addressModeU = sampler_info.addressModeV = sampler_info.addressModeW =
        VK_SAMPLER_ADDRESS_MODE_REPEAT;
    sampler_info.anisotropyEnable = anisotropy ? VK_TRUE : VK_FALSE;
    // At most 16, or less where the device's own maximum is lower.
    sampler_info.maxAnisotropy = anisotropy ? std::min(16.0f, vk->max_anisotropy) : 1.0f;
    // Far above any real level count, so the view's levels are the actual limit.
    sampler_info.maxLod = 1000.0f;
    if (vkCreateSampler(vk->device, &sampler_info, nullptr, &s_rtextures.sampler) != VK_SUCCESS) {
        s_rtextures.sampler = VK_NULL_HANDLE;
        r_textures_destroy();
        return false;
    }
    logger_log(LOG_INFO, _WORLD_R_TEXTURES_TAG, "Block texture array: %u layer(s), %ux%u, %u mip(s)%s", s_rtextures.layers, width, height,
               s_rtextures.mips, anisotropy ? "" : ", no anisotropy");
    return true;
}

namespace {

// Takes the model's own quads and does not follow wall or ceiling; the block loop passes those
// separately. Null textures may be added, since r_textures_build_keys skips them.
void _rtextures_keys_of_model(const model_baked_t *m, std::vector<const char *> &keys)
{
    if (!m)
        return;
    for (uint32_t q = 0; q < m->quad_count; q++)
        keys.push_back(m->quads[q].texture);
}

// Follows wall and ceiling until they are null, so these links must not form a loop.
void _rtextures_layers_of_model(model_baked_t *m)
{
    if (!m)
        return;
    for (uint32_t q = 0; q < m->quad_count; q++)
        m->quads[q].layer = r_texture_layer_of(m->quads[q].texture);
    _rtextures_layers_of_model(m->wall);
    _rtextures_layers_of_model(m->ceiling);
}

} // namespace

// Works in two passes because layer numbers exist only after the keys are final. The model tables
// must be filled beforehand. Blocks are gathered first and overlays last, so overlays are the
// first to lose their layers when the array is full.
bool r_textures_build(void)
{
    std::vector<const char *> keys;
    const r_model_tables_t &t = g_model_tables;
    // Block ids are 16 bits wide. The wider counter lets the loop end after id 65535 instead of
    // wrapping to 0.
    for (uint32_t id = 0; id < t.block_count && id <= UINT16_MAX; id++) {
        const block_def_t *def = blocks_def_by_id((uint16_t)id);
        if (!def)
            continue;
        keys.push_back(def->texture);
        keys.push_back(def->state_solid.texture);
        keys.push_back(def->state_liquid.texture);
        keys.push_back(def->state_gas.texture);
        _rtextures_keys_of_model(&t.blocks[id], keys);
        _rtextures_keys_of_model(t.blocks[id].wall, keys);
        _rtextures_keys_of_model(t.blocks[id].ceiling, keys);
    }
    for (uint32_t i = 0; i < t.item_count; i++)
        _rtextures_keys_of_model(&t.items[i], keys);
    for (uint32_t i = 0; i < t.formed_count; i++)
        _rtextures_keys_of_model(&t.formed[i], keys);
    for (uint32_t i = 0; i < t.status_count; i++)
        _rtextures_keys_of_model(&t.status[i].model, keys);
    for (uint32_t slot = 0; slot < 4; slot++) {
        const char *overlay[STATUS_OVERLAY_MAX] = {};
        uint32_t n = status_surface_overlay_textures(slot, overlay);
        // Bounded by the array's size as well as by the returned count.
        for (uint32_t i = 0; i < n && i < STATUS_OVERLAY_MAX; i++)
            keys.push_back(overlay[i]);
    }
    // On failure the models keep whatever layers they had.
    if (!r_textures_build_keys(keys.data(), (uint32_t)keys.size()))
        return false;

    for (uint32_t id = 0; id < t.block_count && id <= UINT16_MAX; id++) {
        const block_def_t *def = blocks_def_by_id((uint16_t)id);
        model_baked_t &m = t.blocks[id];
        if (def) {
            // A state without a texture of its own uses the block's. If that is null too, the
            // lookup gives the checkerboard.
            const char *fallback = def->texture;
            m.solid_layer = r_texture_layer_of(def->state_solid.texture ? def->state_solid.texture : fallback);
            m.liquid_layer = r_texture_layer_of(def->state_liquid.texture ? def->state_liquid.texture : fallback);
            m.gas_layer = r_texture_layer_of(def->state_gas.texture ? def->state_gas.texture : fallback);
        }
        // Runs for ids without a definition as well; their quads get layer 0 unless another entry
        // brought in the same key.
        _rtextures_layers_of_model(&m);
    }
    for (uint32_t i = 0; i < t.item_count; i++)
        _rtextures_layers_of_model(&t.items[i]);
    for (uint32_t i = 0; i < t.formed_count; i++)
        _rtextures_layers_of_model(&t.formed[i]);
    for (uint32_t i = 0; i < t.status_count; i++)
        _rtextures_layers_of_model(&t.status[i].model);
    // The overlays are asked for again, since their pointers have to match the ones gathered above
    // for the lookup to find them.
    for (uint32_t slot = 0; slot < 4; slot++) {
        const char *overlay[STATUS_OVERLAY_MAX] = {};
        uint32_t n = status_surface_overlay_textures(slot, overlay);
        uint16_t layers[STATUS_OVERLAY_MAX] = {};
        for (uint32_t i = 0; i < n && i < STATUS_OVERLAY_MAX; i++)
            layers[i] = (uint16_t)r_texture_layer_of(overlay[i]);
        r_tint_overlays_set(slot, layers, n);
    }
    return true;
}

// May be called before the first build or twice in a row, as null handles are skipped. It does not
// wait for the device, so no submitted frame may still use the image.
void r_textures_destroy(void)
{
    vk_context_t *vk = s_rtextures.vk;
    if (vk && vk->device) {
        if (s_rtextures.sampler)
            vkDestroySampler(vk->device, s_rtextures.sampler, nullptr);
        // The view goes before the image it refers to.
        if (s_rtextures.view)
            vkDestroyImageView(vk->device, s_rtextures.view, nullptr);
        if (s_rtextures.image)
            vk_alloc_image_destroy(vk->allocator, s_rtextures.image, s_rtextures.allocation);
    }
    // The fields are reset even when there was no device to destroy with, so the getters return
    // null from here on.
    s_rtextures.vk = nullptr;
    s_rtextures.image = VK_NULL_HANDLE;
    s_rtextures.allocation = nullptr;
    s_rtextures.view = VK_NULL_HANDLE;
    s_rtextures.sampler = VK_NULL_HANDLE;
    s_rtextures.layers = s_rtextures.width = s_rtextures.height = s_rtextures.mips = 0;
    s_rtextures.keys.clear();
}

// Searches the list from the start for the same pointer, which makes it a lookup for build time
// more than for each draw. The key at index 4 is layer 5.
uint32_t r_texture_layer_of(const char *key)
{
    if (!key)
        return 0;
    for (size_t i = 0; i < s_rtextures.keys.size(); i++)
        if (s_rtextures.keys[i] == key)
            return (uint32_t)i + 1;
    return 0;
}

VkImageView r_textures_view_get(void) { return s_rtextures.view; }
VkSampler r_textures_sampler_get(void) { return s_rtextures.sampler; }
VkImage r_textures_image_get(void) { return s_rtextures.image; }

void r_textures_info(uint32_t *layers, uint32_t *width, uint32_t *height, uint32_t *mips)
{
    // The image is tested because a build that stops at the staging buffer has already set the
    // sizes. Without an image, the numbers read as 0.
    if (layers)
        *layers = s_rtextures.image ? s_rtextures.layers : 0;
    if (width)
        *width = s_rtextures.image ? s_rtextures.width : 0;
    if (height)
        *height = s_rtextures.image ? s_rtextures.height : 0;
    if (mips)
        *mips = s_rtextures.image ? s_rtextures.mips : 0;
}
