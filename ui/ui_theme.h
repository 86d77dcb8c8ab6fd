// Theme: the JSON asset "base:ui/theme" read into colour, size and font
// tokens, so that windows, widgets, styles and scripts name a token instead
// of numbers. The drawing layer applies it to Dear ImGui's style; the UI
// session reloads it after every asset load. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#define UI_THEME_COLORS 96
#define UI_THEME_SIZES 64
#define UI_THEME_FONTS 8
#define UI_THEME_NAME 40
#define UI_THEME_ASSET "base:ui/theme"

// False, keeping the current tokens, when the asset is missing or not an object.
bool ui_theme_reload(void);
// Grows with every successful load.
uint32_t ui_theme_generation(void);
// Colours are 0xRRGGBBAA; lookups find the first token of the name.
uint32_t ui_theme_color(const char *name, uint32_t fallback);
bool ui_theme_color_get(const char *name, uint32_t *out);
double ui_theme_size(const char *name, double fallback);
bool ui_theme_size_get(const char *name, double *out);
// Copies the slot's font asset key into key (cut to size).
bool ui_theme_font_get(const char *slot, char *key, size_t size, float *out_size);
// In table order; false once index reaches the count.
bool ui_theme_color_at(uint64_t index, const char **name, uint32_t *colour);
bool ui_theme_size_at(uint64_t index, const char **name, double *value);
