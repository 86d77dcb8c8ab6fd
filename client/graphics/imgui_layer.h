// Interface layer: the client's only contact with Dear ImGui and its SDL2
// backend (the Vulkan side is our own renderer, imgui_vk). Creates the context
// with the base style, feeds it SDL events, begins, discards and renders its
// frames inside the swapchain pass, loads the four interface fonts and
// registers images as interface textures. Main thread only.
#pragma once

#include <volk.h>

#include <cstddef>
#include <cstdint>

struct SDL_Window;
union SDL_Event;
struct ImFont;
struct vk_context_t;

#define IMGUI_LAYER_POOL_SIZE 4104

bool imgui_layer_init(SDL_Window *window, vk_context_t *vk);
void imgui_layer_shutdown(void);
bool imgui_layer_event_process(const SDL_Event *event);
bool imgui_layer_want_text_input(void);
bool imgui_layer_want_mouse(void);
void imgui_layer_frame_begin(void);
void imgui_layer_frame_discard(void);
void imgui_layer_frame_render(VkCommandBuffer cmd);
// The regular font clears the whole atlas first (and forgets the other roles);
// the bytes are copied. False for NULL bytes, a zero size or a failed add.
bool imgui_layer_font_load(const void *bytes, size_t size, float pixel_size);
bool imgui_layer_font_load_bold(const void *bytes, size_t size, float pixel_size);
bool imgui_layer_font_load_mono(const void *bytes, size_t size, float pixel_size);
bool imgui_layer_font_load_mono_bold(const void *bytes, size_t size, float pixel_size);
ImFont *imgui_layer_font_bold(void);
ImFont *imgui_layer_font_mono(void);
ImFont *imgui_layer_font_mono_bold(void);
void imgui_layer_min_image_count_set(uint32_t count);
// A texture id for an image view in the shader-read-only layout, or NULL.
void *imgui_layer_texture_register(VkImageView view);
void imgui_layer_texture_unregister(void *texture_id);
