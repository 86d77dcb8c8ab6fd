// Textures: RGBA8 pixels, encoded image bytes or image files turned into
// sampled GPU textures already registered with the interface layer. Main
// thread; destruction waits for the device to be idle, so textures are made
// and dropped outside the per-frame path.
#pragma once

#include <volk.h>

#include <cstddef>
#include <cstdint>

struct vk_context_t;
struct vk_allocation_t;

struct graphics_texture_t {
    VkImage image;
    VkImageView view;
    vk_allocation_t *allocation;
    void *texture_id; // the interface's descriptor set for drawing it
    uint32_t width;
    uint32_t height;
};

// NULL for a NULL context, NULL pixels or a zero size; one error line on failure.
graphics_texture_t *graphics_texture_create(vk_context_t *vk, const uint8_t *rgba, uint32_t width, uint32_t height);
// Any format stb_image reads; a decoding failure logs one warning.
graphics_texture_t *graphics_texture_create_from_memory(vk_context_t *vk, const void *bytes, size_t size);
graphics_texture_t *graphics_texture_create_from_file(vk_context_t *vk, const char *path);
void graphics_texture_destroy(vk_context_t *vk, graphics_texture_t *texture);
