// The parts of the built-in widget kinds, for their registration in order:
// slot and tag_slot, the heads-up kinds (radial, tile, key, bar), then json,
// list, tabs, scroll, log and table; and the helpers they share.
#pragma once

#include <cstddef>
#include <cstdint>

struct ui_widget_t;

void ui_widgets_basic_register(void);
void ui_widgets_slot_register(void);
void ui_widgets_basic_hud_register(void);
void ui_widgets_basic_list_register(void);
// Frees the kind data (the common free of most kinds).
void ui_widgets_impl_free(ui_widget_t *widget);
// 0 when not above 0, 0xFFFFFFFF at or beyond it, else the integer part.
uint32_t ui_widgets_clamp_u32(double value);
// The bar's text: "%.0f / %.0f" without a format; else the format's first
// conversion ("%d", "%f", "%.Nf", or any other) replaced by the value.
void ui_widgets_bar_text(const char *format, double value, double max, char *out, size_t size);
