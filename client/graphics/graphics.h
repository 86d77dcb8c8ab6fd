// Graphics front: the one object through which the windowed client owns its
// window, Vulkan context, interface layer and screenshots. main creates it,
// runs one graphics_frame per loop pass and shuts it down; the world renderer
// and the user interface install callbacks that the frame calls in a fixed
// order. Also owns the 40 "graphics." configuration keys.
#pragma once

#include <volk.h>

#include <atomic>
#include <cstdint>

#include "engine/threads.h"

struct app_t;
struct window_t;
struct vk_context_t;
struct graphics_t;

#define GRAPHICS_FONT_KEY_MAX 128

struct graphics_fonts_t {
    char keys[4][GRAPHICS_FONT_KEY_MAX]; // regular, bold, monospace, bold monospace
    float sizes[4];
};

typedef void (*graphics_ui_draw_fn_t)(graphics_t *graphics, void *user);
typedef void (*graphics_world_update_fn_t)(graphics_t *graphics, void *user);
typedef void (*graphics_world_pass_fn_t)(graphics_t *graphics, VkCommandBuffer cmd, void *user);

struct graphics_t {
    window_t *window;
    vk_context_t *vk;
    std::atomic<app_t *> app;
    std::atomic<uint8_t> running;
    std::atomic<uint8_t> window_dirty;
    std::atomic<uint8_t> title_dirty;
    std::atomic<uint8_t> fonts_dirty;
    thread_mutex_t fonts_mutex;
    graphics_fonts_t fonts;
    std::atomic<uint8_t> swapchain_dirty;
    graphics_ui_draw_fn_t ui_draw;
    void *ui_user;
    graphics_world_update_fn_t world_update;
    graphics_world_pass_fn_t world_prepass;
    graphics_world_pass_fn_t world_draw;
    void *world_user;
    uint32_t inited_event;
    uint64_t listeners[3];
};

// NULL on failure (one line logged where it failed); a second call returns the first object.
graphics_t *graphics_init(void);
void graphics_shutdown(void);
// One frame; false tells main to leave its loop (also for NULL).
bool graphics_frame(graphics_t *graphics);
// Any thread.
void graphics_quit_request(graphics_t *graphics);
void graphics_ui_draw_set(graphics_t *graphics, graphics_ui_draw_fn_t draw, void *user);
void graphics_world_hooks_set(graphics_t *graphics, graphics_world_update_fn_t update, graphics_world_pass_fn_t draw,
                              void *user);
void graphics_world_prepass_set(graphics_t *graphics, graphics_world_pass_fn_t prepass);
// Any thread; a request equal to the stored one (sizes to 1/100) changes nothing.
void graphics_fonts_set(graphics_t *graphics, const graphics_fonts_t *fonts);
graphics_t *graphics_get(void);
app_t *graphics_app_get(graphics_t *graphics);
window_t *graphics_window_get(graphics_t *graphics);
vk_context_t *graphics_vk_get(graphics_t *graphics);
// Registers the 40 "graphics." keys (also done by graphics_init).
void graphics_config_register(void);
