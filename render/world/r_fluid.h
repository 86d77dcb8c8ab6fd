// Liquid refraction copy and reflections: copies of the scene's colour and
// depth taken between the opaque and translucent halves of a split scene pass
// (bindings 6 and 7 of the block pipelines' per-frame sets), and half-size
// liquid depth and screen-space reflection targets drawn from them (bindings 8
// and 9). 1 x 1 placeholders stand in whenever no copy or target exists, so
// every binding names a live view. Built with the session's pipelines; the
// frame driver ensures and records them. Main thread only.
#pragma once

#include <volk.h>

#include <cstdint>

struct r_scene_targets_t;
struct vk_context_t;
struct vk_allocation_t;

// One image of the copies or targets, with its view and allocation.
struct r_fluid_image_t {
    VkImage image;
    VkImageView view;
    vk_allocation_t *allocation;
};
// The device of the session (or of the graphics front before it starts).
vk_context_t *r_fluid_vk(void);
// Frees what the image holds and clears it.
void r_fluid_image_free(vk_context_t *vk, r_fluid_image_t *img);
// A clamped sampler with the filter; VK_NULL_HANDLE on failure.
VkSampler r_fluid_sampler(vk_context_t *vk, VkFilter filter);

// Created by the pipeline build after the block sets exist; false fails it.
bool r_fluid_create(void);
void r_fluid_destroy(void);
// True only when refraction is wanted and full-size copies exist; a size
// change rebuilds them after a device-idle wait. Not wanted shrinks them to
// 1 x 1 (placeholders bound first).
bool r_fluid_ensure(bool wanted);
// Between the halves of a split scene pass, outside any rendering.
void r_fluid_copy(VkCommandBuffer cmd, const r_scene_targets_t *scene);
// A refraction copy was recorded during the current frame.
bool r_fluid_copied(void);
// Recorded copy size (0 x 0 after a failed build) and builds since creation.
void r_fluid_size_get(uint32_t *width, uint32_t *height);
uint32_t r_fluid_builds_get(void);
// A frame's colour or depth copy view (NULL when none).
VkImageView r_fluid_copy_view_get(uint32_t frame, bool depth);

bool r_fluid_ssr_create(void);
void r_fluid_ssr_destroy(void);
// True when half-size targets exist; false (targets freed) without
// refraction.
bool r_fluid_ssr_ensure(bool refraction_active);
// The liquid depth pre-pass, then the reflection pass when reflections is true.
void r_fluid_ssr_render(VkCommandBuffer cmd, const float view_proj[16], const float inverse[16], bool reflections);
void r_fluid_ssr_size_get(uint32_t *half_width, uint32_t *half_height);
uint32_t r_fluid_ssr_builds_get(void);
// The 1 x 1 placeholder colour view (cleared to zero).
VkImageView r_fluid_ssr_placeholder_view(void);
// Reflection passes recorded since creation.
uint32_t r_fluid_ssr_passes_get(void);

// The rules, without a device.
// Half of a swapchain side, rounded up.
uint32_t r_fluid_ssr_half(uint32_t side);
// Copy size wanted for a swapchain: 0 x 0 (nothing to do) for a minimised
// window while wanted, 1 x 1 while not wanted.
void r_fluid_size_wanted(bool wanted, uint32_t swap_width, uint32_t swap_height, uint32_t *width, uint32_t *height);

// Inverse of a column-major 4 x 4 matrix by cofactors; false, out untouched,
// when the determinant is within 1e-12 of zero.
bool mat4_inverse(const float m[16], float out[16]);
