// UI textures: texture names (interned strings, matched by pointer) mapped
// to GPU textures for the drawing layer and item icons. Asset images load
// lazily on first use, at most 4 in any 4 ms; other code may register a
// texture it made under a name of its own. Main thread only.
#pragma once

#include <cstdint>

struct graphics_texture_t;

// The texture's UI handle, or null: missing is then true when the name has
// no image (a placeholder is due) and false when it may load on a later
// frame. Null before assets are loaded.
void *ui_texture_get(const char *interned_name, bool *missing);
// Registers the owner's texture under the name; none marks the name known but
// not available yet. The registry never destroys a registered texture.
void ui_texture_register(const char *interned_name, graphics_texture_t *texture);
// Destroys the textures the registry loaded and forgets every name.
void ui_textures_drop(void);

// Where the registry takes its clock, its readiness and its images; a null
// member (or a null source) keeps the program's own. For tests.
struct ui_texture_source_t {
    uint64_t (*now_ms)(void);
    bool (*ready)(void);
    graphics_texture_t *(*load)(const char *key);
    void (*destroy)(graphics_texture_t *texture);
};
void ui_texture_source_set(const ui_texture_source_t *source);
