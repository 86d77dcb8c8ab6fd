// Item browser model ("items" windows): every obtainable item of the item
// registry in tabs by menu category and groups by menu group, plus one flat
// sorted list, built as one JSON text that the window manager merges into the
// window's model whenever the registry or the UI generation changes.
#pragma once

#include <cstddef>
#include <cstdint>

// The whole model as compact JSON text ({"tabs": [...], "all": [...]}), which
// the caller frees with mem_free; NULL when the document cannot be made.
// Main thread; reads the item and block registries and the locale.
char *ui_models_items_json_alloc(void);
// Live entries of the item registry (0 without one): the window manager
// rebuilds the browser when it changes.
uint32_t ui_models_items_count(void);

// Copies text into out cut to size - 1 bytes without splitting a UTF-8
// sequence, so that cut labels stay valid JSON strings. NULL copies "".
void ui_models_items_text_copy(char *out, size_t size, const char *text);
