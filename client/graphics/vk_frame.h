// Frames: the swapchain and its depth buffer, the two frames in flight, the
// one swapchain pass per frame (dynamic rendering, with pause and resume for
// copies), screen captures for screenshots, synchronous one-shot uploads and
// the nine GPU timing zones. Main thread only.
#pragma once

#include "client/graphics/vk_context.h"

struct vk_capture_t {
    VkBuffer buffer;
    vk_allocation_t *allocation;
    void *mapped;
    VkFence fence;
    uint32_t width;
    uint32_t height;
    uint8_t blue_first;
};

// Builds (or rebuilds) the swapchain at the size; false keeps the old one
// (a zero size fails without a message).
bool vk_swapchain_build(vk_context_t *vk, uint32_t width, uint32_t height);
// Destroys the swapchain's views, semaphores, depth image and the swapchain.
void vk_swapchain_destroy(vk_context_t *vk);
bool vk_frames_create(vk_context_t *vk);
void vk_frames_destroy(vk_context_t *vk);

bool vk_swapchain_recreate(vk_context_t *vk, uint32_t width, uint32_t height);

enum vk_frame_result_t {
    VK_FRAME_BEGUN,  // the command buffer is open on the image
    VK_FRAME_LATE,   // the frame's fence or a free image did not come in time: try again
    VK_FRAME_FAILED, // the swapchain wants rebuilding, or the device is lost
};
// Waits at most a tenth of a second, so the caller's loop keeps turning while
// the driver holds a frame back; a fence late for ten seconds in all marks the
// device lost.
vk_frame_result_t vk_frame_begin(vk_context_t *vk, VkCommandBuffer *out_cmd, uint32_t *out_image);
void vk_render_begin(vk_context_t *vk, VkCommandBuffer cmd, uint32_t image);
void vk_render_end(vk_context_t *vk, VkCommandBuffer cmd, uint32_t image);
void vk_render_pause(VkCommandBuffer cmd);
void vk_render_resume(vk_context_t *vk, VkCommandBuffer cmd, uint32_t image);
bool vk_frame_end(vk_context_t *vk, uint32_t image);

// Between vk_render_pause and vk_render_resume. False when the swapchain
// cannot be read back or the buffer cannot be made.
bool vk_capture_record(vk_context_t *vk, VkCommandBuffer cmd, uint32_t image, vk_capture_t *out);
// After vk_frame_end: waits for the frame, returns width*height*3 RGB bytes
// the caller frees with mem_free, or NULL. Frees the capture's buffer always.
uint8_t *vk_capture_rgb_alloc(vk_context_t *vk, vk_capture_t *capture);

VkCommandBuffer vk_upload_begin(vk_context_t *vk);
// Submits and waits for the queue to be idle; frees the command buffer.
bool vk_upload_end(vk_context_t *vk, VkCommandBuffer cmd);

void vk_gpu_zone_begin(vk_context_t *vk, VkCommandBuffer cmd, uint32_t zone);
void vk_gpu_zone_end(vk_context_t *vk, VkCommandBuffer cmd, uint32_t zone);
bool vk_gpu_zones_get(const vk_context_t *vk, float out_ms[VK_GPU_ZONE_COUNT]);
