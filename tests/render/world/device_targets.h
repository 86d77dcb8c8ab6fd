// A colour and a depth target of the context's formats for the renderer's
// device tests: cleared, drawn into, then read back pixel by pixel.
#pragma once

#include <volk.h>

#include <cstddef>
#include <cstdint>
#include <tuple>

#include "client/graphics/vk_alloc.h"
#include "client/graphics/vk_context.h"
#include "render/world/r_post.h"

// The caller sets vk first, as even the destructor uses it. A test then calls make() once, records
// begin(), its draws, vkCmdEndRendering and read(), and looks at pixels with rgb() only after
// those commands have finished on the device.
struct device_targets_t {
    vk_context_t *vk;
    uint32_t w = 64, h = 32;
    VkImage color = VK_NULL_HANDLE, depth = VK_NULL_HANDLE;
    VkImageView color_view = VK_NULL_HANDLE, depth_view = VK_NULL_HANDLE;
    vk_allocation_t *color_alloc = nullptr, *depth_alloc = nullptr;
    VkBuffer readback = VK_NULL_HANDLE;
    vk_allocation_t *readback_alloc = nullptr;
    // Points into the memory of readback, so it is good only while that buffer lives, and holds
    // the picture only once the recorded copy has run.
    uint8_t *mapped = nullptr;

    // Returns false at the first failure and leaves whatever was already made to the destructor.
    bool make()
    {
        if (!r_post_image_create(vk, w, h, vk->color_format,
                                 VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                                 VK_IMAGE_ASPECT_COLOR_BIT, 1, &color, &color_view, &color_alloc) ||
            !r_post_image_create(vk, w, h, vk->depth_format, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                                 VK_IMAGE_ASPECT_DEPTH_BIT, 1, &depth, &depth_view, &depth_alloc))
            return false;
        VkBufferCreateInfo bi = {};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        // Four bytes a pixel, which rgb() relies on too: 64 x 32 x 4 = 8192 bytes at the default
        // size. The cast comes first so that the product is worked out in 64 bits.
        bi.size = (VkDeviceSize)w * h * 4;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        const vk_alloc_request_t request = {VK_ALLOC_MAPPED | VK_ALLOC_HOST_RANDOM, nullptr};
        void *m = nullptr;
        if (!vk_alloc_buffer_create(vk->allocator, &bi, &request, &readback, &readback_alloc, &m))
            return false;
        mapped = (uint8_t *)m;
        return true;
    }
    ~device_targets_t()
    {
        // Nothing may be destroyed while submitted commands still use it. The null checks after
        // this cover a make() that stopped halfway.
        vkDeviceWaitIdle(vk->device);
        if (readback)
            vk_alloc_buffer_destroy(vk->allocator, readback, readback_alloc);
        for (auto [view, image, alloc] : {std::tuple{color_view, color, color_alloc},
                                          std::tuple{depth_view, depth, depth_alloc}}) {
            // The view goes before the image it was made from.
            if (view)
                vkDestroyImageView(vk->device, view, nullptr);
            if (image)
                vk_alloc_image_destroy(vk->allocator, image, alloc);
        }
    }
    // Colour attachment and depth attachment layouts, the colour cleared to
    // black and the depth to 1.
    void begin(VkCommandBuffer cmd)
    {
        // UNDEFINED as the old layout drops the earlier contents, which the clear replaces anyway,
        // so begin() works on a new image and on one that read() left in the transfer layout.
        r_post_color_barrier(cmd, color, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                             VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                             VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
        // Depth is tested and written in both the early and the late fragment stage, so the
        // barrier has to cover both.
        r_post_depth_barrier(cmd, depth, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                             VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0,
                             VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
                                 VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                             VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                                 VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
        VkRenderingAttachmentInfo ca = {};
        ca.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
        ca.imageView = color_view;
        ca.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        ca.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        // Copies the colour attachment's type and clearing load, then changes what differs. Depth
        // is never read back, so its contents may be dropped at the end.
        VkRenderingAttachmentInfo da = ca;
        da.imageView = depth_view;
        da.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
        da.storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        da.clearValue.depthStencil.depth = 1.0f;
        VkRenderingInfo ri = {};
        ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
        ri.renderArea = {{0, 0}, {w, h}};
        ri.layerCount = 1;
        ri.colorAttachmentCount = 1;
        ri.pColorAttachments = &ca;
        ri.pDepthAttachment = &da;
        // The rendering is left open for the caller's draws. The caller must end it before read(),
        // since an image copy is not allowed inside a rendering.
        vkCmdBeginRendering(cmd, &ri);
        r_post_viewport_set(cmd, w, h);
    }
    void read(VkCommandBuffer cmd)
    {
        // Makes the finished colour writes visible to the copy and moves the image to the layout
        // the copy names.
        r_post_color_barrier(cmd, color, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                             VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                             VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                             VK_ACCESS_2_TRANSFER_READ_BIT);
        // The row length and image height stay zero, which means tightly packed rows, as the
        // offset in rgb() expects.
        VkBufferImageCopy region = {};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {w, h, 1};
        vkCmdCopyImageToBuffer(cmd, color, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback, 1, &region);
    }
    // Red, green, blue of a pixel whatever the channel order of the format.
    void rgb(uint32_t x, uint32_t y, int out[3]) const
    {
        // At a width of 64, pixel (3, 2) starts at byte 4 * (2 * 64 + 3) = 524.
        const uint8_t *p = mapped + 4 * ((size_t)y * w + x);
        bool bgr = vk->color_format == VK_FORMAT_B8G8R8A8_UNORM || vk->color_format == VK_FORMAT_B8G8R8A8_SRGB;
        out[0] = bgr ? p[2] : p[0];
        out[1] = p[1];
        out[2] = bgr ? p[0] : p[2];
    }
};
