// The interface's Vulkan renderer: draws Dear ImGui's draw lists inside the
// swapchain pass with dynamic rendering, through volk's entry points (the
// packaged backend would bind its calls to them by name, so it is never
// linked). Owns the pipeline, the descriptor pool for interface textures,
// the per-frame vertex and index buffers and the font atlas texture.
// Main thread only.
#pragma once

#include <volk.h>

#include <cstdint>

struct vk_context_t;
struct ImDrawData;

// pool_size descriptor sets for interface textures. False after one error line.
bool imgui_vk_init(vk_context_t *vk, VkFormat color_format, VkFormat depth_format, uint32_t pool_size);
void imgui_vk_shutdown(void);
// The atlas changed (a font was added or the atlas cleared): rebuilt and
// uploaded before the next frame starts.
void imgui_vk_fonts_invalidate(void);
// Uploads the atlas when it changed; before ImGui::NewFrame.
void imgui_vk_frame_prepare(void);
void imgui_vk_render(ImDrawData *data, VkCommandBuffer cmd);
void imgui_vk_min_image_count_set(uint32_t count);
// A descriptor set for a sampled image in the shader-read-only layout, or NULL.
VkDescriptorSet imgui_vk_texture_add(VkImageView view);
void imgui_vk_texture_remove(VkDescriptorSet set);
