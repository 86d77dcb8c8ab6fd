// Vulkan context: instance, surface, the chosen GPU, the device with its one
// graphics-and-present queue, the memory sub-allocator with its staging pool,
// the upload command pool, and the swapchain with two frames in flight (whose
// per-frame operations are in vk_frame.h). The graphics front owns the one
// context; the renderer and the interface read it through graphics_vk_get.
#pragma once

#include <volk.h>

#include <cstdint>

#include "client/graphics/vk_alloc.h"

struct SDL_Window;

#define VK_GPU_ZONE_COUNT 9
#define VK_FRAMES_IN_FLIGHT 2

struct vk_gpu_info_t {
    char name[256];
    uint32_t vendor_id;
    uint32_t device_id;
    uint32_t api_version;
    uint32_t device_type;
    VkPhysicalDevice handle;
};

struct vk_frame_t {
    VkCommandPool command_pool;
    VkCommandBuffer command_buffer;
    VkFence fence;
    VkSemaphore image_acquired;
    VkQueryPool query_pool;
    uint32_t zones_begun;
    uint32_t zones_ended;
};

struct vk_context_t {
    VkInstance instance;
    VkSurfaceKHR surface;
    VkPhysicalDevice physical_device;
    VkDevice device;
    uint32_t queue_family;
    VkQueue queue;
    bool wireframe_supported;
    bool anisotropy_supported;
    float max_anisotropy;
    uint32_t sample_counts;
    vk_allocator_t *allocator;
    vk_pool_t *staging_pool;
    VkCommandPool upload_command_pool;
    // Swapchain.
    VkSwapchainKHR swapchain;
    VkFormat color_format;
    VkColorSpaceKHR color_space;
    bool readback_supported;
    uint32_t width;
    uint32_t height;
    uint32_t image_count;
    VkImage *images;
    VkImageView *image_views;
    VkSemaphore *render_done;
    VkImage depth_image;
    VkImageView depth_view;
    vk_allocation_t *depth_allocation;
    VkFormat depth_format;
    // Frames.
    vk_frame_t frames[VK_FRAMES_IN_FLIGHT];
    uint32_t frame_index;
    uint64_t fence_late_since_us; // when the current frame's fence began to be late; 0 when on time
    bool device_lost;
    float timestamp_period;
    uint32_t max_array_layers;
    uint64_t timestamp_mask;
    float zone_ms[VK_GPU_ZONE_COUNT];
    // Devices.
    vk_gpu_info_t *gpus;
    uint32_t gpu_count;
    vk_gpu_info_t *gpu;
    uint64_t vram_bytes;
    uint64_t vram_host_visible_bytes;
};

extern const char *const g_vk_device_extensions[1];

// Loads the Vulkan loader and checks that it offers Vulkan 1.3 and a driver
// that can present; false after one error line. Before the window exists,
// whose creation would otherwise fail on the same cause with a vaguer text.
bool vk_loader_probe(void);
// NULL on failure, after one error line naming the step. Main thread, once.
vk_context_t *vk_context_create(SDL_Window *window);
void vk_context_destroy(vk_context_t *vk);
const vk_gpu_info_t *vk_gpus_get(const vk_context_t *vk, uint32_t *out_count);
const char *vk_gpu_type_name(uint32_t device_type);

// Records a device loss once (fatal line naming the step); later calls are quiet.
void vk_device_lost_mark(vk_context_t *vk, const char *step, VkResult result);
