// The "flame" widget kind of the base-content plug-in: an animated fire that a
// window binds to a boolean of its model, drawn as flickering tongues while
// the value is true and as faint embers while it is false.
#pragma once

#include <cstdint>

struct plugin_context_t;
struct ui_draw_table_t;

// False without a client API or when the registry refuses the kind.
bool flame_widget_register(plugin_context_t *ctx);
bool flame_widget_unregister(plugin_context_t *ctx);

// One flame drawn at the cursor: width and height already resolved, lit or
// not, at UI time t. The widget's render comes down to this.
void flame_draw(const ui_draw_table_t *draw, float width, float height, bool lit, float t);
