// Textures: see graphics_texture.h.
#include "client/graphics/graphics_texture.h"

#include <stb/stb_image.h>

#include <cstring>

#include "client/graphics/imgui_layer.h"
#include "client/graphics/vk_frame.h"
#include "engine/files.h"
#include "engine/logger.h"
#include "engine/platform.h"

#define _GRAPHICS_GRAPHICS_TEXTURE_TAG "Graphics"

// Copies the pixels into a staging buffer, records layout change, copy and second layout change,
// and submits them. On success the image is ready for sampling in fragment shaders. On failure the
// caller keeps ownership of t and must destroy it.
static bool _upload(vk_context_t *vk, graphics_texture_t *t, const uint8_t *rgba)
{
    // Widened before multiplying: 32768 x 32768 x 4 is 4294967296, which would wrap to 0 in 32
    // bits.
    VkDeviceSize bytes = (VkDeviceSize)t->width * t->height * 4;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = bytes;
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    vk_alloc_request_t request{VK_ALLOC_MAPPED | VK_ALLOC_HOST_SEQUENTIAL | VK_ALLOC_PREFER_HOST, vk->staging_pool};
    VkBuffer staging = VK_NULL_HANDLE;
    vk_allocation_t *allocation = nullptr;
    void *mapped = nullptr;
    // A buffer without a mapping is as useless as none, so both cases take the same cleanup.
    if (!vk_alloc_buffer_create(vk->allocator, &info, &request, &staging, &allocation, &mapped) || !mapped) {
        vk_alloc_buffer_destroy(vk->allocator, staging, allocation);
        logger_log(LOG_ERROR, _GRAPHICS_GRAPHICS_TEXTURE_TAG, "Failed to create the texture staging buffer");
        return false;
    }
    memcpy(mapped, rgba, (size_t)bytes);
    // Makes the CPU writes visible to the GPU in case the chosen memory is not coherent.
    vk_alloc_flush(vk->allocator, allocation);
    bool ok = false;
    VkCommandBuffer cmd = vk_upload_begin(vk);
    if (cmd) {
        VkImageMemoryBarrier2 to_dst{};
        to_dst.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
        to_dst.srcStageMask = VK_PIPELINE_STAGE_2_NONE;
        to_dst.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
        to_dst.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        // UNDEFINED lets the driver drop the old contents, which is fine because the copy
        // overwrites the whole image.
        to_dst.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        to_dst.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        to_dst.srcQueueFamilyIndex = to_dst.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        to_dst.image = t->image;
        to_dst.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkDependencyInfo dep{};
        dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
        dep.imageMemoryBarrierCount = 1;
        dep.pImageMemoryBarriers = &to_dst;
        vkCmdPipelineBarrier2(cmd, &dep);
        // The zeroed row length and image height tell Vulkan that the rows are tightly packed,
        // matching the memcpy above.
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {t->width, t->height, 1};
        vkCmdCopyBufferToImage(cmd, staging, t->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        // Starts from the first barrier to keep image, range and queue families. Its source side
        // names the copy, so that sampling waits until the pixels are written.
        VkImageMemoryBarrier2 to_read = to_dst;
        to_read.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
        to_read.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        to_read.dstStageMask = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
        to_read.dstAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
        to_read.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        to_read.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        dep.pImageMemoryBarriers = &to_read;
        vkCmdPipelineBarrier2(cmd, &dep);
        ok = vk_upload_end(vk, cmd);
    }
    // Reached with or without a command buffer. The staging memory goes right after vk_upload_end,
    // so this relies on that call returning only once the copy has finished.
    vk_alloc_buffer_destroy(vk->allocator, staging, allocation);
    if (!ok)
        logger_log(LOG_ERROR, _GRAPHICS_GRAPHICS_TEXTURE_TAG, "Failed to upload a %ux%u texture", t->width, t->height);
    return ok;
}

// Creates image, contents, view and interface registration in turn, each only if the previous step
// worked. Reads width x height x 4 bytes from rgba, which stays the caller's.
graphics_texture_t *graphics_texture_create(vk_context_t *vk, const uint8_t *rgba, uint32_t width, uint32_t height)
{
    if (!vk || !rgba || !width || !height)
        return nullptr;
    // Zeroed, so that graphics_texture_destroy can tell which parts were created when a later step
    // fails.
    graphics_texture_t *t = (graphics_texture_t *)mem_calloc(1, sizeof(graphics_texture_t));
    if (!t)
        return nullptr;
    t->width = width;
    t->height = height;
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    // UNORM means sampling returns the stored values without sRGB conversion. The view below must
    // use the same format.
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    vk_alloc_request_t request{0, nullptr};
    bool ok = vk_alloc_image_create(vk->allocator, &info, &request, &t->image, &t->allocation);
    if (!ok)
        logger_log(LOG_ERROR, _GRAPHICS_GRAPHICS_TEXTURE_TAG, "Failed to create a %ux%u texture image", width, height);
    ok = ok && _upload(vk, t, rgba);
    if (ok) {
        VkImageViewCreateInfo view{};
        view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        view.image = t->image;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = VK_FORMAT_R8G8B8A8_UNORM;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        ok = vkCreateImageView(vk->device, &view, nullptr, &t->view) == VK_SUCCESS;
        if (ok)
            t->texture_id = imgui_layer_texture_register(t->view);
        // A texture that the interface cannot draw counts as failed, even though its image and
        // view exist.
        ok = ok && t->texture_id;
    }
    if (!ok) {
        graphics_texture_destroy(vk, t);
        return nullptr;
    }
    return t;
}

// Decodes to RGBA and passes the pixels to graphics_texture_create. The encoded bytes remain the
// caller's.
graphics_texture_t *graphics_texture_create_from_memory(vk_context_t *vk, const void *bytes, size_t size)
{
    // stb_image takes the length as an int, so anything above 2147483647 bytes is turned away
    // before the cast.
    if (!bytes || !size || size > 0x7FFFFFFF)
        return nullptr;
    int w = 0, h = 0, channels = 0;
    // The final 4 forces four channels whatever the source has, so an RGB image gets an opaque
    // alpha and the buffer fits the RGBA8 upload.
    stbi_uc *pixels = stbi_load_from_memory((const stbi_uc *)bytes, (int)size, &w, &h, &channels, 4);
    if (!pixels) {
        logger_log(LOG_WARN, _GRAPHICS_GRAPHICS_TEXTURE_TAG, "Failed to decode an image: %s", stbi_failure_reason());
        return nullptr;
    }
    graphics_texture_t *t = vk && w > 0 && h > 0 ? graphics_texture_create(vk, pixels, (uint32_t)w, (uint32_t)h) : nullptr;
    // The pixels were already copied to the staging buffer, so they can go whether or not a
    // texture came out.
    stbi_image_free(pixels);
    return t;
}

// Reads the whole file, decodes it and frees the file bytes on every path. A null path, an
// unreadable file and an empty file all give null.
graphics_texture_t *graphics_texture_create_from_file(vk_context_t *vk, const char *path)
{
    size_t size = 0;
    char *bytes = path ? file_read_alloc(path, &size) : nullptr;
    if (!bytes || !size) {
        mem_free(bytes);
        return nullptr;
    }
    graphics_texture_t *t = graphics_texture_create_from_memory(vk, bytes, size);
    mem_free(bytes);
    return t;
}

// Also cleans up half-built textures from graphics_texture_create, hence the test of each part.
void graphics_texture_destroy(vk_context_t *vk, graphics_texture_t *t)
{
    if (!vk || !t)
        return;
    // An earlier frame may still be sampling the image. Waiting stalls the whole device, which is
    // why this is kept out of the frame path.
    vkDeviceWaitIdle(vk->device);
    // Taken apart from the user inwards: the registration refers to the view, and the view to the
    // image.
    if (t->texture_id)
        imgui_layer_texture_unregister(t->texture_id);
    if (t->view)
        vkDestroyImageView(vk->device, t->view, nullptr);
    if (t->image)
        vk_alloc_image_destroy(vk->allocator, t->image, t->allocation);
    mem_free(t);
}
