// Windows: the window manager. Parses a JSON window definition (an asset
// whose path begins with "ui/") into a window record, keeps the open windows
// in opening order, binds each to its model source, draws every window once
// per frame and frees closed windows at the next frame, so that an action
// that closes its own window never touches freed memory. Main thread only;
// other threads go through the UI mailbox.
#pragma once

#include <cstdint>

#include "ui/ui.h"
#include "ui/ui_lua.h"
#include "ui/widget.h"

struct ui_window_t;

enum : uint32_t {
    UI_WINDOW_KIND_WINDOW = 0,
    UI_WINDOW_KIND_ALERT = 1,
    UI_WINDOW_KIND_LAYER = 2,
};

enum : uint32_t {
    UI_MODEL_NONE = 0,
    UI_MODEL_BLOCK_ENTITY = 1,
    UI_MODEL_ITEMS = 2,
    UI_MODEL_ITEM_INFO = 3,
    UI_MODEL_SETTINGS = 4,
    UI_MODEL_SERVERS = 5,
    UI_MODEL_CONSOLE = 6,
    UI_MODEL_LOOKAT = 7,
    UI_MODEL_CHAT = 8,
    UI_MODEL_SHAPES = 9,
    UI_MODEL_CLIENT = 10,
};

// A block-entity view key: the cell a window is bound to.
struct ui_view_key_t {
    uint16_t dimension;
    int32_t x, y, z;
};

uint64_t ui_window_open(const char *key);
// Returns the handle of the window now shown (another one when reused), or 0.
uint64_t ui_window_open_ex(const char *key, uint64_t handle, const ui_window_placement_t *placement,
                           const char *seed);
uint64_t ui_window_open_with_handle(const char *key, uint64_t handle);
uint64_t ui_window_open_bound(const char *key, const ui_view_key_t *view);
bool ui_window_close(uint64_t handle);
void ui_window_close_by_key(const char *key);
void ui_window_close_all(void);
void ui_window_destroy_all(void);
void ui_window_flush_closed(void);
bool ui_window_focus_by_key(const char *key);
bool ui_window_move(uint64_t handle, float x, float y);
uint64_t ui_window_open_count(void);
bool ui_window_block_entity_cell(uint64_t handle, ui_view_key_t *out);
bool ui_window_block_entity_open(const ui_view_key_t *view);
void ui_window_textures_drop(void);
void ui_window_screen_sync(const char *screen);
void ui_window_render_all(void);

// For tests and the client API: the record of an open window (NULL when
// none), and read-outs of it.
const ui_window_t *ui_window_find(uint64_t handle);
uint64_t ui_window_count(void);
uint64_t ui_window_closing_count(void);
struct ui_window_info_t {
    uint32_t kind;
    uint32_t model;
    uint8_t anchor;
    uint8_t interactive;
    uint8_t instance;
    bool bound;
    bool resizable, moveable, closeable, title_bar, border, centred, remember, overlay;
    bool has_background;
    uint32_t background; // GUI packed colour
    float width, height;
    char screen[16];
    uint64_t widget_count;
    bool empty;
};
bool ui_window_info(uint64_t handle, ui_window_info_t *out);
ui_widget_t *ui_window_widgets(uint64_t handle, uint64_t *count);
