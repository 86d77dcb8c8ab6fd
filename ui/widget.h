// Widget tree: the widgets of a JSON window parsed from its "components"
// array, the nine kinds the tree draws itself, the registry through which the
// built-in, settings and plug-in kinds are added by name, per-widget style
// entries, colour parsing, the small JSON accessors the interface shares, and
// widget actions. The registry may change on any thread; trees, rendering and
// actions belong to the main thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/json.h"

struct plugin_context_t;
struct graphics_texture_t;
struct ui_action_ctx_t;

enum : uint32_t {
    UI_WIDGET_LABEL = 0,
    UI_WIDGET_BUTTON = 1,
    UI_WIDGET_INPUT = 2,
    UI_WIDGET_CHECKBOX = 3,
    UI_WIDGET_SLIDER = 4,
    UI_WIDGET_IMAGE = 5,
    UI_WIDGET_CONTAINER = 6,
    UI_WIDGET_SEPARATOR = 7,
    UI_WIDGET_SPACER = 8,
    UI_WIDGET_REGISTERED = 9,
    UI_WIDGET_UNKNOWN = 10,
    UI_WIDGET_PLUGIN_ABSENT = 11,
};

#define UI_WIDGET_TYPES_MAX 64
#define UI_WIDGET_PLUGIN_TYPES_MAX 32
#define UI_STYLE_ENTRIES_MAX 8
#define UI_STYLE_NAME 40

struct ui_widget_t;
struct ui_widget_kind_t;

// A registered kind: parse is optional; render and free are required.
struct ui_widget_type_t {
    const char *name;
    bool (*parse)(ui_widget_t *widget, const json_value_t *element);
    void (*render)(ui_widget_t *widget, uint64_t window);
    void (*free)(ui_widget_t *widget);
};

// A plug-in's widget kind and what its render receives.
struct ui_plugin_widget_args_t {
    const char *id;
    const char *bind;
    const char *action;
    float width;
    float height;
};
struct ui_plugin_widget_t {
    const char *name;
    bool (*parse)(plugin_context_t *ctx, const json_value_t *element, void **state);
    void (*render)(plugin_context_t *ctx, void *state, const ui_plugin_widget_args_t *args, uint64_t window);
    void (*free)(plugin_context_t *ctx, void *state);
};

struct ui_style_entry_t {
    char name[UI_STYLE_NAME];
    char token[UI_STYLE_NAME]; // theme token or "$" path
    bool is_size;
    uint32_t colour; // 0xRRGGBBAA
    double size;
};

struct ui_style_t {
    ui_style_entry_t entries[UI_STYLE_ENTRIES_MAX];
    uint8_t count;
    char font[UI_STYLE_NAME];
    float font_size;
    // What the last push did, for the pop.
    uint8_t pushed;
    bool font_pushed;
};

struct ui_widget_t {
    uint32_t kind;
    // Kind 9: the registry record; it outlives the kind (see widget.cpp).
    ui_widget_kind_t *type;
    uint64_t type_serial;
    char id[64];
    char text[128];
    char action[192];
    char bind[96];
    char when[128];
    ui_style_t style;
    char asset[128];
    uint32_t alignment; // 0 left, 1 centre, 2 right
    float offset_x, offset_y;
    bool wrap, shadow, autofocus;
    char on_submit[192];
    char history[96];
    int32_t history_position;
    bool refocus;
    bool hidden_last;
    char on_cancel[192];
    bool complete;
    char on_complete[192];
    double min, max, step;
    float spacing;
    float size;
    char size_token[UI_STYLE_NAME];
    float width;
    char buffer[256];
    double drag_value;
    bool active;
    bool number;
    graphics_texture_t *image;
    bool image_tried;
    ui_widget_t *children;
    uint64_t child_count;
    void *kind_data;
    bool hidden; // the condition was false at the last render
};

// Registry, any thread.
bool ui_widget_registry_init(void);
bool ui_widget_type_register(const ui_widget_type_t *type);
bool ui_widget_type_unregister(const char *name);
// A copy of the registered kind; false when none has the name.
bool ui_widget_type_find(const char *name, ui_widget_type_t *out);
uint64_t ui_widget_type_count(void);
bool ui_widget_plugin_register(plugin_context_t *ctx, const ui_plugin_widget_t *desc);
bool ui_widget_plugin_unregister(plugin_context_t *ctx, const char *name);
// Drops every kind a plug-in context registered (its stop); live widgets of
// those kinds hand their state to the plug-in's free first.
void ui_widget_plugin_unregister_all(plugin_context_t *ctx);

// Tree, main thread. NULL for anything but a non-empty array.
ui_widget_t *ui_widgets_parse(const json_value_t *array, uint64_t *count);
void ui_widgets_free(ui_widget_t *array, uint64_t count);
void ui_widgets_textures_drop(ui_widget_t *array, uint64_t count);
// Returns true when the widget was hidden by its condition.
bool ui_widget_render(ui_widget_t *widget, uint64_t window);
void ui_widget_children_render(ui_widget_t *widget, uint64_t window);
bool ui_widget_shown(ui_widget_t *widget, uint64_t window);
void ui_widget_style_parse(ui_style_t *style, const json_value_t *object);
void ui_widget_style_push(ui_style_t *style, uint64_t window);
void ui_widget_style_pop(ui_style_t *style);
// Runs a non-empty action in the window's Lua table; logs when it cannot.
void ui_action_execute_ctx(uint64_t window, const char *action, const ui_action_ctx_t *ctx);
// A context with the selected hand, slot -1 and the widget's id.
void ui_widget_action_ctx_init(const ui_widget_t *widget, ui_action_ctx_t *ctx);
void ui_form_label(const char *text, float width);

// Accessors, any thread; a null object, non-object or null key gives the default.
const char *ui_json_str(const json_value_t *object, const char *key);
bool ui_json_bool(const json_value_t *object, const char *key, bool fallback);
double ui_json_num(const json_value_t *object, const char *key, double fallback);
// "#rrggbb" or "#rrggbbaa" into the GUI's packed colour (red in the low byte).
bool ui_color_parse(const char *text, uint32_t *out);
// Copies src into dst of size bytes, cut and terminated.
void ui_text_copy(char *dst, size_t size, const char *src);

// For tests: the line history and completion fetchers of a command-line
// input (user is the widget; the window handle comes through the setter).
bool _ui_widget_history_fetch(ui_widget_t *widget, uint64_t window, int32_t direction, char *out, uint64_t size);
bool _ui_widget_complete_fetch(ui_widget_t *widget, uint64_t window, const char *text, char *out, uint64_t size);
