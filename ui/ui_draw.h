// Drawing layer: the immediate-mode toolkit every window, widget kind, window
// script and plug-in draws with, over Dear ImGui. Adds rows, columns and
// wrapping grids that every item takes part in, a pending alignment for the
// next item, textures by key, and the fixed table of operations that plug-ins
// receive. Main thread only, inside the UI frame. Colours are 0xRRGGBBAA.
#pragma once

#include <cstddef>
#include <cstdint>

struct ui_slot_desc_t;
struct ui_slot_result_t;

// One line of a log view, owned by the caller. colour 0 takes the style's
// text colour; fade 0 shows the line, up to 1 makes it transparent by that
// fraction, 1 or more hides it (it takes no room).
struct ui_log_line_t {
    const char *text;
    uint32_t colour;
    float fade;
};

// A log view's state, kept by the caller from frame to frame; start with
// anchor -1. The caller sets scroll_to_bottom; the view sets the rest.
struct ui_log_state_t {
    int32_t anchor; // line where the selection started, -1 for none
    int32_t end;    // line where it ends, either side of the anchor
    bool dragging;
    bool scroll_to_bottom;
    bool copied;    // lines went to the clipboard in this draw
    bool fits;      // the lines fitted at the last measure (no scrollbar)
    bool at_bottom; // scrolled to the end at the end of the last draw
};

// One entry of a radial menu; every text may be null.
struct ui_radial_entry_t {
    const char *label;
    const char *icon; // texture key
    bool current;     // the entry in use now
    const char *item; // item id, drawn by its icon
    uint8_t shape;
};

typedef bool (*ui_line_history_fn)(void *user, int32_t direction, char *out, uint64_t size);
typedef bool (*ui_line_complete_fn)(void *user, const char *text, char *out, uint64_t size);

#define UI_LAYOUT_LEVELS 16
#define UI_LAYOUT_COLUMN 0u
#define UI_LAYOUT_ROW 1u
#define UI_LAYOUT_GRID 2u

struct ui_layout_level_t {
    uint32_t kind;
    uint32_t columns; // 0xFFFFFFFF: a grid that wraps by width only
    uint32_t items;
    uint32_t column; // 1-based column of the last item in the grid row
    float right_edge;
};

// Layer state, readable by tests and the Lua drawing table.
extern ui_layout_level_t g_layout[UI_LAYOUT_LEVELS];
extern int32_t g_layout_depth;
extern float g_align_right_width;
extern bool g_align_center;
extern uint32_t g_table_columns;
extern uint32_t g_table_cell;

// Layout and containers.
void ui_row_begin(void);
void ui_row_end(void);
void ui_column_begin(void);
void ui_column_end(void);
void ui_grid_begin(int32_t columns);
void ui_grid_end(void);
void ui_same_line(void);
void ui_item_begin(void);
void ui_spacer(float height);
void ui_separator(void);
void ui_width(float width);
float ui_avail_width(void);
float ui_avail_height(void);
bool ui_scroll_begin(const char *id, float w, float h);
bool ui_scroll_begin_padded(const char *id, float w, float h, float padding);
void ui_scroll_end(void);
bool ui_tabs_begin(const char *id);
void ui_tabs_end(void);
bool ui_tab_begin(const char *label);
void ui_tab_end(void);
bool ui_table_begin(const char *id, const float *widths, uint32_t columns);
void ui_table_next(void);
void ui_table_end(void);
void ui_cursor_shift(float dx, float dy);
void ui_align_right(float width);
void ui_align_center(float width);
void ui_overlay_text(float dx, float dy, const char *text, bool right);
float ui_line_height(void);
float ui_frame_height(void);
void ui_clipboard_set(const char *text);
void ui_pointer_get(float *x, float *y);
void ui_reserve(float w, float h, float *x, float *y);
bool ui_box_begin(const char *id, float w, float h);
void ui_box_end(void);
void ui_measure_begin(void);
float ui_measure_end(void);
float ui_cursor_x(void);
void ui_cursor_x_set(float x);
void ui_screen_center_get(float *x, float *y);
void ui_same_line_spaced(float spacing);
void ui_separator_text(const char *text);

// Primitives at screen positions; no item, no layout.
void ui_draw_rect(float x0, float y0, float x1, float y1, uint32_t rgba, float rounding, float thickness);
void ui_draw_circle(float x, float y, float radius, uint32_t rgba, float thickness);
void ui_draw_triangle(float x0, float y0, float x1, float y1, float x2, float y2, uint32_t rgba);
void ui_draw_line(float x0, float y0, float x1, float y1, uint32_t rgba, float thickness);
void ui_draw_text(float x, float y, uint32_t rgba, const char *text);
void ui_draw_image(const char *key, float x0, float y0, float x1, float y1, uint32_t tint);

// Ids, disabled blocks, queries.
void ui_id_push_str(const char *text);
void ui_id_push_int(int32_t value);
void ui_id_pop(void);
void ui_disabled_begin(bool disabled);
void ui_disabled_end(void);
bool ui_last_hovered(void);
double ui_time(void);

// Controls (ui_draw_controls.cpp).
void ui_label(const char *text);
void ui_label_disabled(const char *text);
void ui_label_wrapped(const char *text);
void ui_label_colored(const char *text, uint32_t rgba);
void ui_label_right(const char *text, bool disabled);
void ui_label_center(const char *text, bool disabled);
void ui_label_shadow(const char *text);
void ui_rich_text(const char *text);
void ui_field_label(const char *text);
void ui_tooltip(const char *text);
bool ui_button(const char *label);
bool ui_button_sized(const char *label, float w, float h);
void ui_button_padding_push(void);
void ui_button_padding_pop(void);
bool ui_checkbox(const char *label, bool *value);
bool ui_selectable(const char *label, bool selected, float w, float h);
bool ui_combo_begin(const char *label, const char *preview);
bool ui_combo_item(const char *label, bool selected);
void ui_combo_end(void);
bool ui_slider(const char *label, double *value, double min, double max);
bool ui_slider_fmt(const char *label, double *value, double min, double max, const char *format);
bool ui_drag_number(const char *label, double *value, double speed, const char *format);
bool ui_slider_released(void);
bool ui_input_edited(void);
bool ui_input_number(const char *label, double *value, int32_t decimals);
bool ui_slider_number(const char *label, double *value, double min, double max, int32_t decimals);
bool ui_input_text(const char *label, char *buffer, uint64_t size);
bool ui_input_text_hint(const char *label, const char *hint, char *buffer, uint64_t size);
bool ui_input_secret(const char *label, char *buffer, uint64_t size);
bool ui_color_picker(const char *label, uint8_t rgba[4]);
void ui_progress(float fraction, const char *overlay, float w, float h);
bool ui_image(const char *key, float w, float h);
void ui_icon_box(const char *key, const char *fallback, float w, float h);
void ui_icon_tile(const char *key, const char *item, const char *fallback, float size, float progress, bool selected);
void ui_keycap(const char *action_id, float height);
// The key cap's caption and texture key for a binding text, as ui_keycap
// draws them; the texture key is empty unless the binding is a mouse button
// or wheel direction.
void ui_keycap_caption(const char *binding, char *caption, size_t caption_size, char *texture_key,
                       size_t texture_key_size);

// The log view, the command line, item slots and tooltips, theme styling and
// the radial menu.
void ui_log(const char *id, float w, float h, const ui_log_line_t *lines, uint64_t count, ui_log_state_t *state,
            bool rich);
bool ui_input_line(const char *id, char *buffer, uint64_t size, bool *focus, ui_line_history_fn history,
                   ui_line_complete_fn complete, void *user);
void ui_slot(const ui_slot_desc_t *slot, ui_slot_result_t *result);
void ui_item_tooltip(const char *item);
void ui_item_tooltip_note(const char *item, const char *note);
void ui_theme_apply(void);
int32_t ui_style_color_push(const char *name, uint32_t rgba);
int32_t ui_style_size_push(const char *name, double value);
int32_t ui_style_color_push_token(const char *name, const char *token);
void ui_style_pop(void);
void ui_font_push(const char *name, float size);
void ui_font_pop(void);
int32_t ui_radial(const char *id, const ui_radial_entry_t *entries, int32_t count, float radius, float inner);

// Dear ImGui's packed colour of 0xRRGGBBAA.
static inline uint32_t ui_col32(uint32_t rgba)
{
    return (rgba >> 24) | ((rgba >> 8) & 0xFF00u) | ((rgba << 8) & 0xFF0000u) | (rgba << 24);
}

// The operation table plug-ins receive; the order is part of their interface.
struct ui_draw_table_t {
    void (*row_begin)(void);
    void (*row_end)(void);
    void (*column_begin)(void);
    void (*column_end)(void);
    void (*grid_begin)(int32_t columns);
    void (*grid_end)(void);
    void (*same_line)(void);
    void (*item_begin)(void);
    void (*spacer)(float height);
    void (*separator)(void);
    void (*width)(float width);
    float (*avail_width)(void);
    float (*avail_height)(void);
    bool (*scroll_begin)(const char *id, float w, float h);
    bool (*scroll_begin_padded)(const char *id, float w, float h, float padding);
    void (*scroll_end)(void);
    bool (*tabs_begin)(const char *id);
    void (*tabs_end)(void);
    bool (*tab_begin)(const char *label);
    void (*tab_end)(void);
    bool (*table_begin)(const char *id, const float *widths, uint32_t columns);
    void (*table_next)(void);
    void (*table_end)(void);
    void (*cursor_shift)(float dx, float dy);
    void (*label)(const char *text);
    void (*label_disabled)(const char *text);
    void (*label_wrapped)(const char *text);
    void (*label_colored)(const char *text, uint32_t rgba);
    void (*rich_text)(const char *text);
    void (*tooltip)(const char *text);
    bool (*button)(const char *label);
    bool (*button_sized)(const char *label, float w, float h);
    bool (*checkbox)(const char *label, bool *value);
    bool (*slider)(const char *label, double *value, double min, double max);
    bool (*slider_released)(void);
    bool (*input_text)(const char *label, char *buffer, uint64_t size);
    bool (*input_text_hint)(const char *label, const char *hint, char *buffer, uint64_t size);
    bool (*input_secret)(const char *label, char *buffer, uint64_t size);
    bool (*selectable)(const char *label, bool selected, float w, float h);
    bool (*input_edited)(void);
    bool (*input_number)(const char *label, double *value, int32_t decimals);
    bool (*slider_fmt)(const char *label, double *value, double min, double max, const char *format);
    bool (*drag_number)(const char *label, double *value, double speed, const char *format);
    bool (*slider_number)(const char *label, double *value, double min, double max, int32_t decimals);
    bool (*combo_begin)(const char *label, const char *preview);
    bool (*combo_item)(const char *label, bool selected);
    void (*combo_end)(void);
    void (*field_label)(const char *text);
    bool (*color_picker)(const char *label, uint8_t rgba[4]);
    void (*progress)(float fraction, const char *overlay, float w, float h);
    bool (*image)(const char *key, float w, float h);
    void (*icon_box)(const char *key, const char *fallback, float w, float h);
    void (*label_right)(const char *text, bool disabled);
    void (*label_shadow)(const char *text);
    void (*icon_tile)(const char *key, const char *item, const char *fallback, float size, float progress,
                      bool selected);
    void (*align_right)(float width);
    void (*overlay_text)(float dx, float dy, const char *text, bool right);
    float (*line_height)(void);
    void (*log)(const char *id, float w, float h, const ui_log_line_t *lines, uint64_t count, ui_log_state_t *state,
                bool rich);
    void (*clipboard_set)(const char *text);
    bool (*input_line)(const char *id, char *buffer, uint64_t size, bool *focus, ui_line_history_fn history,
                       ui_line_complete_fn complete, void *user);
    float (*frame_height)(void);
    void (*slot)(const ui_slot_desc_t *slot, ui_slot_result_t *result);
    void (*item_tooltip)(const char *item);
    void (*item_tooltip_note)(const char *item, const char *note);
    void (*theme_apply)(void);
    int32_t (*style_color_push)(const char *name, uint32_t rgba);
    int32_t (*style_size_push)(const char *name, double value);
    int32_t (*style_color_push_token)(const char *name, const char *token);
    void (*style_pop)(void);
    void (*font_push)(const char *name, float size);
    void (*font_pop)(void);
    void (*pointer_get)(float *x, float *y);
    int32_t (*radial)(const char *id, const ui_radial_entry_t *entries, int32_t count, float radius, float inner);
    void (*reserve)(float w, float h, float *x, float *y);
    void (*draw_rect)(float x0, float y0, float x1, float y1, uint32_t rgba, float rounding, float thickness);
    void (*draw_circle)(float x, float y, float radius, uint32_t rgba, float thickness);
    void (*draw_triangle)(float x0, float y0, float x1, float y1, float x2, float y2, uint32_t rgba);
    void (*draw_line)(float x0, float y0, float x1, float y1, uint32_t rgba, float thickness);
    void (*draw_text)(float x, float y, uint32_t rgba, const char *text);
    void (*draw_image)(const char *key, float x0, float y0, float x1, float y1, uint32_t tint);
    void (*id_push_str)(const char *text);
    void (*id_push_int)(int32_t value);
    void (*id_pop)(void);
    void (*disabled_begin)(bool disabled);
    void (*disabled_end)(void);
    bool (*last_hovered)(void);
    double (*time)(void);
    void (*same_line_spaced)(float spacing);
    void (*separator_text)(const char *text);
    void (*button_padding_push)(void);
    void (*button_padding_pop)(void);
};

#define UI_DRAW_TABLE_SLOTS 92
static_assert(sizeof(ui_draw_table_t) == UI_DRAW_TABLE_SLOTS * sizeof(void *), "one pointer per slot");
static_assert(offsetof(ui_draw_table_t, cursor_shift) == 23 * sizeof(void *));
static_assert(offsetof(ui_draw_table_t, label) == 24 * sizeof(void *));
static_assert(offsetof(ui_draw_table_t, slider_number) == 43 * sizeof(void *));
static_assert(offsetof(ui_draw_table_t, log) == 58 * sizeof(void *));
static_assert(offsetof(ui_draw_table_t, slot) == 62 * sizeof(void *));
static_assert(offsetof(ui_draw_table_t, pointer_get) == 72 * sizeof(void *));
static_assert(offsetof(ui_draw_table_t, reserve) == 74 * sizeof(void *));
static_assert(offsetof(ui_draw_table_t, id_push_str) == 81 * sizeof(void *));
static_assert(offsetof(ui_draw_table_t, time) == 87 * sizeof(void *));
static_assert(offsetof(ui_draw_table_t, button_padding_pop) == 91 * sizeof(void *));

const ui_draw_table_t *ui_draw_vtable(void);
