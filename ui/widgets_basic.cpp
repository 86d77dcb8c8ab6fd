// Built-in widget kinds, layout part: row, column (optionally centring its
// children from the second frame on, by widths measured in earlier frames)
// and grid; and the registration of all fifteen built-in kinds in their
// fixed order. The repeaters and the model viewer live in
// widgets_basic_list.cpp, the slot and heads-up kinds in their own files.
#include <cmath>
#include <cstring>

#include "engine/platform.h"
#include "ui/ui_draw.h"
#include "ui/widget.h"
#include "ui/widgets_basic_parts.h"

// Each parser hangs a zeroed record on kind_data, the matching render reads it back and wraps the
// children in a begin/end pair, and ui_widgets_impl_free releases it. Row and column share one
// parser and one render body, told apart by a flag. A centring column also writes to its record
// while drawing: the widths measured in one frame place the children in the next.
#define _UI_WIDGETS_BASIC_WIDTHS 16

// Row and column state. A width of 0 means the child was hidden or has not been measured yet;
// children from the seventeenth on have no slot.
struct _ui_widgets_basic_box_t {
    bool centre;
    float widths[_UI_WIDGETS_BASIC_WIDTHS];
};

struct _ui_widgets_basic_grid_t {
    uint32_t columns;
};

uint32_t ui_widgets_clamp_u32(double value)
{
    // Negated so that NaN, which fails every comparison, also ends up as 0.
    if (!(value > 0.0))
        return 0;
    // Converting a double that does not fit the integer type is undefined, so the upper bound is
    // tested before the cast.
    if (value >= 4294967295.0)
        return 0xFFFFFFFFu;
    return (uint32_t)value;
}

// Releases the record alone. A kind whose record owns further memory must free that first, as
// table and log do. Clearing the pointer lets the renders' null checks hold afterwards.
void ui_widgets_impl_free(ui_widget_t *widget)
{
    mem_free(widget->kind_data);
    widget->kind_data = nullptr;
}

static bool _ui_widgets_basic_box_parse(ui_widget_t *widget, const json_value_t *element)
{
    auto *box = (_ui_widgets_basic_box_t *)mem_calloc_q(1, sizeof(_ui_widgets_basic_box_t));
    if (!box)
        return false;
    const double height = ui_json_num(element, "height", 0.0);
    // The height lands in the widget's shared size field, which is left as it was when the key is
    // absent or not positive.
    if (height > 0.0)
        widget->size = (float)height;
    const char *align = ui_json_str(element, "align");
    box->centre = align && !strcmp(align, "center");
    widget->kind_data = box;
    return true;
}

static void _ui_widgets_basic_centred(ui_widget_t *widget, uint64_t window, _ui_widgets_basic_box_t *box)
{
    const float start = ui_cursor_x();
    float largest = 0.0f;
    // Taken before the loop overwrites the widths, so all children of this frame are placed
    // against the same value. With stored widths of 100 and 60, the second child moves right by
    // (100 - 60) / 2 = 20.
    for (float w : box->widths)
        largest = std::fmax(largest, w);
    for (uint64_t i = 0; i < widget->child_count; i++) {
        ui_widget_t *child = &widget->children[i];
        if (!ui_widget_shown(child, window)) {
            // Zeroed so that a hidden child stops counting towards the largest width in the next
            // frame.
            if (i < _UI_WIDGETS_BASIC_WIDTHS)
                box->widths[i] = 0.0f;
            continue;
        }
        if (i < _UI_WIDGETS_BASIC_WIDTHS) {
            if (largest > box->widths[i])
                ui_cursor_x_set(start + (largest - box->widths[i]) * 0.5f);
            ui_measure_begin();
            ui_widget_render(child, window);
            box->widths[i] = ui_measure_end();
        } else {
            if (largest > 0.0f)
                ui_cursor_x_set(start + largest * 0.5f);
            ui_measure_begin();
            ui_widget_render(child, window);
            ui_measure_end();
        }
    }
}

static void _ui_widgets_basic_box_render(ui_widget_t *widget, uint64_t window, bool row)
{
    auto *box = (_ui_widgets_basic_box_t *)widget->kind_data;
    if (!box)
        return;
    const bool boxed = widget->width > 0.0f || widget->size > 0.0f;
    if (boxed)
        ui_box_begin(row ? "##row" : "##column", widget->width, widget->size);
    row ? ui_row_begin() : ui_column_begin();
    // A row ignores the centre flag even though the shared parser may have set it.
    if (!row && box->centre)
        _ui_widgets_basic_centred(widget, window, box);
    else
        ui_widget_children_render(widget, window);
    // Closed in reverse order of opening: the row or column sits inside the box.
    row ? ui_row_end() : ui_column_end();
    if (boxed)
        ui_box_end();
}

static void _ui_widgets_basic_row_render(ui_widget_t *widget, uint64_t window)
{
    _ui_widgets_basic_box_render(widget, window, true);
}

static void _ui_widgets_basic_column_render(ui_widget_t *widget, uint64_t window)
{
    _ui_widgets_basic_box_render(widget, window, false);
}

static bool _ui_widgets_basic_grid_parse(ui_widget_t *widget, const json_value_t *element)
{
    auto *grid = (_ui_widgets_basic_grid_t *)mem_calloc_q(1, sizeof(_ui_widgets_basic_grid_t));
    if (!grid)
        return false;
    grid->columns = ui_widgets_clamp_u32(ui_json_num(element, "columns", 4.0));
    widget->kind_data = grid;
    return true;
}

static void _ui_widgets_basic_grid_render(ui_widget_t *widget, uint64_t window)
{
    auto *grid = (_ui_widgets_basic_grid_t *)widget->kind_data;
    if (!grid)
        return;
    ui_grid_begin((int32_t)grid->columns);
    ui_widget_children_render(widget, window);
    ui_grid_end();
}

void ui_widgets_basic_register(void)
{
    static const ui_widget_type_t kinds[] = {
        {"row", _ui_widgets_basic_box_parse, _ui_widgets_basic_row_render, ui_widgets_impl_free},
        {"column", _ui_widgets_basic_box_parse, _ui_widgets_basic_column_render, ui_widgets_impl_free},
        {"grid", _ui_widgets_basic_grid_parse, _ui_widgets_basic_grid_render, ui_widgets_impl_free},
    };
    for (const ui_widget_type_t &kind : kinds)
        ui_widget_type_register(&kind);
    ui_widgets_slot_register();
    ui_widgets_basic_hud_register();
    ui_widgets_basic_list_register();
}
