// The debug plug-in's client side: the overlay window "debug:ui/overlay" with
// its two widget kinds (the live readings and a row of setting toggles), the
// F12 action that opens it, the frame counter and debug.overlay().
#pragma once

#include <cstdint>

struct plugin_context_t;
struct ui_plugin_widget_args_t;

// Client only; false without a client API or when any registration failed.
bool overlay_register(plugin_context_t *ctx);

// The overlay's panels, once (the render of "debug:overlay").
void overlay_render(plugin_context_t *ctx, void *state, const ui_plugin_widget_args_t *args, uint64_t window);
// Client frames counted by the frame hook since the library loaded.
uint64_t overlay_frames(void);
