// Rich text: texts with inline bold, underline and colour tags, laid out with
// word wrapping and drawn with Dear ImGui at the cursor, at a screen position
// or only measured. Used by the drawing layer's rich labels, overlay texts and
// log view. Main thread, inside a Dear ImGui frame; every function takes a null
// text. Colours here are Dear ImGui's packed colours.
#pragma once

#include <cstdint>

// At the cursor without wrapping; reserves the laid-out area as one item.
void rich_text_render(const char *text, uint32_t colour);
// Wraps at the available content width; alpha below 1 scales every piece's alpha.
void rich_text_render_wrapped(const char *text, uint32_t colour, float alpha);
// Height of the text wrapped at width, without drawing; 0 when nothing is laid out.
float rich_text_wrapped_height(const char *text, float width);
// At a screen position, without wrapping and without an item.
void rich_text_draw_at(float x, float y, const char *text, uint32_t colour);
