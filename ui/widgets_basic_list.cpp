// Built-in widget kinds, repeater part: list, tabs and scroll over a model
// array or their children, table, the log view of a lines array (rebuilt
// only when the array's revision, length or the theme changes; only fades
// are recomputed each frame) and json, the model viewer.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/locale.h"
#include "engine/platform.h"
#include "ui/ui_draw.h"
#include "ui/ui_imgui.h"
#include "ui/ui_model.h"
#include "ui/ui_theme.h"
#include "ui/widget.h"
#include "ui/widgets_basic_parts.h"

// The repeaters take the length of the bound array, then for each element, counted from 1, push
// its model scope and an id, draw the same template widgets, and pop both. List, tabs and scroll
// share a parser and record, though scroll draws its children just once. Table keeps its template
// in its own record instead of the widget's children. Log copies the array into a cache through a
// callback and hands that cache to ui_log, together with view state that lasts between frames.
#define _UI_WIDGETS_LIST_TABLE_COLUMNS 8
#define _UI_WIDGETS_LIST_LOG_TEXT 2048

// Shared by three kinds: list reads columns and empty, tabs reads empty, label and padding, and
// scroll reads padding alone.
struct _ui_widgets_list_t {
    uint32_t columns;
    char empty[128];
    char label[96];
    float padding;
};

struct _ui_widgets_list_table_t {
    float widths[_UI_WIDGETS_LIST_TABLE_COLUMNS];
    uint32_t width_count;
    uint32_t columns;
    // Owned by this record, not by the widget's children, so the table needs its own free.
    ui_widget_t *cells;
    uint64_t cell_count;
};

// Owns the text. The time is kept so that the fade can be worked out anew each frame without
// reading the model; a negative time never fades.
struct _ui_widgets_list_log_line_t {
    char *text;
    uint32_t colour;
    double time;
};

// cached and lines run in parallel under one count: entry i of lines borrows the text pointer
// owned by entry i of cached. Both arrays hold at least capacity entries.
struct _ui_widgets_list_log_t {
    char rev_path[112];
    float height;
    uint32_t footer_rows;
    char footer_path[96];
    bool rich;
    char fade_path[96];
    double fade_after, fade_over;
    _ui_widgets_list_log_line_t *cached;
    ui_log_line_t *lines;
    uint32_t count, capacity;
    // False until the first collection. Without it an empty array with revision 0 would look
    // already up to date.
    bool built;
    double revision;
    uint32_t theme_generation;
    bool fading;
    ui_log_state_t view;
};

static void _ui_widgets_list_text(const json_value_t *o, const char *key, char *dst, size_t size, const char *fallback)
{
    const char *s = ui_json_str(o, key);
    ui_text_copy(dst, size, s ? s : fallback);
}

// ---- list, tabs, scroll ----------------------------------------------------

static bool _ui_widgets_list_parse(ui_widget_t *widget, const json_value_t *element)
{
    auto *list = (_ui_widgets_list_t *)mem_calloc_q(1, sizeof(_ui_widgets_list_t));
    if (!list)
        return false;
    list->columns = ui_widgets_clamp_u32(ui_json_num(element, "columns", 1.0));
    _ui_widgets_list_text(element, "empty", list->empty, sizeof list->empty, "");
    // The label path is read inside each element's scope, so the default takes the element's own
    // label field.
    _ui_widgets_list_text(element, "label", list->label, sizeof list->label, "$.label");
    list->padding = (float)ui_json_num(element, "padding", 8.0);
    const json_value_t *item = json_member(element, "item");
    if (item && item->IsArray()) {
        // The row template replaces the children.
        ui_widgets_free(widget->children, widget->child_count);
        // The old children have to be freed before this call, because it overwrites both the
        // pointer and the count that the free needs. An item array that is empty leaves the widget
        // without children.
        widget->children = ui_widgets_parse(item, &widget->child_count);
    }
    widget->kind_data = list;
    return true;
}

static void _ui_widgets_list_empty(const _ui_widgets_list_t *list)
{
    if (list->empty[0])
        ui_label_disabled(locale_get(list->empty));
}

static void _ui_widgets_list_render(ui_widget_t *widget, uint64_t window)
{
    auto *list = (_ui_widgets_list_t *)widget->kind_data;
    if (!list)
        return;
    const uint32_t n = ui_lua_bind_length(window, widget->bind);
    if (!n) {
        _ui_widgets_list_empty(list);
        return;
    }
    // Exactly one column uses the plain column layout; any other number, 0 included, goes to the
    // grid. The same flag picks the matching end call below.
    const bool column = list->columns == 1;
    column ? ui_column_begin() : ui_grid_begin((int32_t)list->columns);
    for (uint32_t i = 1; i <= n; i++) {
        // The scope makes the template's binds resolve against element i. The id keeps the widgets
        // of one row distinct from the same widgets drawn for the next row.
        ui_lua_scope_push(window, widget->bind, (int32_t)i);
        ui_id_push_int((int32_t)i);
        ui_widget_children_render(widget, window);
        ui_id_pop();
        ui_lua_scope_pop();
    }
    column ? ui_column_end() : ui_grid_end();
}

static void _ui_widgets_list_tabs_render(ui_widget_t *widget, uint64_t window)
{
    auto *list = (_ui_widgets_list_t *)widget->kind_data;
    if (!list)
        return;
    const uint32_t n = ui_lua_bind_length(window, widget->bind);
    if (!n) {
        _ui_widgets_list_empty(list);
        return;
    }
    char id[96];
    snprintf(id, sizeof id, "##tabs_%s", widget->id[0] ? widget->id : "tabs");
    if (ui_tabs_begin(id)) {
        // The scope is pushed for every tab, open or not, because the title is read through it; it
        // must therefore be popped outside the open-tab branch.
        for (uint32_t i = 1; i <= n; i++) {
            ui_lua_scope_push(window, widget->bind, (int32_t)i);
            char title[128] = "";
            // A missing or empty title falls back to the element's number, so the tab still has
            // something to click.
            if (!ui_lua_bind_string(window, list->label, title, sizeof title) || !title[0])
                snprintf(title, sizeof title, "%u", i);
            char label[160];
            // In Dear ImGui the part after "###" alone forms the id, so a tab stays the same tab
            // when its title changes. Element 2 titled "Ore" gives "Ore###tab2".
            snprintf(label, sizeof label, "%s###tab%u", title, i);
            // Only the body of an open tab is drawn. The pushed id separates the scroll areas,
            // which all have the same name.
            if (ui_tab_begin(label)) {
                ui_id_push_int((int32_t)i);
                ui_scroll_begin_padded("##tab_body", 0.0f, 0.0f, list->padding);
                ui_widget_children_render(widget, window);
                ui_scroll_end();
                ui_id_pop();
                ui_tab_end();
            }
            ui_lua_scope_pop();
        }
        ui_tabs_end();
    }
}

static void _ui_widgets_list_scroll_render(ui_widget_t *widget, uint64_t window)
{
    auto *list = (_ui_widgets_list_t *)widget->kind_data;
    if (!list)
        return;
    char id[96];
    snprintf(id, sizeof id, "##scroll_%s", widget->id[0] ? widget->id : "s");
    ui_scroll_begin_padded(id, widget->width, widget->size, list->padding);
    ui_widget_children_render(widget, window);
    ui_scroll_end();
}

// ---- table -----------------------------------------------------------------

static bool _ui_widgets_list_table_parse(ui_widget_t *widget, const json_value_t *element)
{
    auto *table = (_ui_widgets_list_table_t *)mem_calloc_q(1, sizeof(_ui_widgets_list_table_t));
    if (!table)
        return false;
    const json_value_t *columns = json_member(element, "columns");
    // Entries that are not numbers are skipped without taking a column, and widths past the eighth
    // are dropped.
    if (columns && columns->IsArray())
        for (const json_value_t &v : columns->GetArray())
            if (v.IsNumber() && table->width_count < _UI_WIDGETS_LIST_TABLE_COLUMNS)
                table->widths[table->width_count++] = (float)v.GetDouble();
    table->cells = ui_widgets_parse(json_member(element, "item"), &table->cell_count);
    // Widths decide the column count when given, else there is one column per cell. The count is
    // at least 1, which the modulo in the render relies on.
    table->columns = table->width_count ? table->width_count : (uint32_t)(table->cell_count ? table->cell_count : 1);
    widget->kind_data = table;
    return true;
}

static void _ui_widgets_list_table_free(ui_widget_t *widget)
{
    auto *table = (_ui_widgets_list_table_t *)widget->kind_data;
    // The cells go first, since the pointer to them lives in the record freed below.
    if (table)
        ui_widgets_free(table->cells, table->cell_count);
    ui_widgets_impl_free(widget);
}

static void _ui_widgets_list_table_render(ui_widget_t *widget, uint64_t window)
{
    auto *table = (_ui_widgets_list_table_t *)widget->kind_data;
    if (!table)
        return;
    const uint32_t n = ui_lua_bind_length(window, widget->bind);
    if (!n)
        return;
    char id[96];
    snprintf(id, sizeof id, "##table_%s", widget->id[0] ? widget->id : "t");
    if (!ui_table_begin(id, table->width_count ? table->widths : nullptr, table->columns))
        return;
    // Empty cells needed to fill the last line, so that the next element starts in the first
    // column. With 3 columns, 5 cells give (3 - 2) % 3 = 1; 6 cells give (3 - 0) % 3 = 0, where
    // the outer modulo prevents a whole blank line.
    const uint64_t pad = (table->columns - table->cell_count % table->columns) % table->columns;
    for (uint32_t i = 1; i <= n; i++) {
        ui_lua_scope_push(window, widget->bind, (int32_t)i);
        ui_id_push_int((int32_t)i);
        for (uint64_t c = 0; c < table->cell_count; c++) {
            // Advances before the widget decides whether it is shown, so a hidden cell leaves a
            // gap and the later cells keep their columns.
            ui_table_next();
            ui_widget_render(&table->cells[c], window);
        }
        for (uint64_t c = 0; c < pad; c++)
            ui_table_next();
        ui_id_pop();
        ui_lua_scope_pop();
    }
    ui_table_end();
}

// ---- log -------------------------------------------------------------------

static bool _ui_widgets_list_log_parse(ui_widget_t *widget, const json_value_t *element)
{
    auto *log = (_ui_widgets_list_log_t *)mem_calloc_q(1, sizeof(_ui_widgets_list_log_t));
    if (!log)
        return false;
    // The default has to be in place before the revision path is derived from it: "$.lines"
    // becomes "$.lines_rev".
    if (!widget->bind[0])
        ui_text_copy(widget->bind, sizeof widget->bind, "$.lines");
    snprintf(log->rev_path, sizeof log->rev_path, "%s_rev", widget->bind);
    log->height = (float)ui_json_num(element, "height", 0.0);
    const json_value_t *footer = json_member(element, "footer_rows");
    double rows = 1.0;
    if (footer && footer->IsNumber())
        rows = footer->GetDouble();
    else if (footer && footer->IsString())
        ui_text_copy(log->footer_path, sizeof log->footer_path, footer->GetString());
    // Clamped to an integer first, then capped at 64: 3.7 gives 3, -2 gives 0 and 100 gives 64.
    // With a string footer_rows the value stays 1 until the path yields a number.
    log->footer_rows = (uint32_t)std::fmin(64.0, (double)ui_widgets_clamp_u32(rows));
    log->rich = ui_json_bool(element, "rich", false);
    _ui_widgets_list_text(element, "fade", log->fade_path, sizeof log->fade_path, "");
    log->fade_after = ui_json_num(element, "fade_after", 10.0);
    log->fade_over = ui_json_num(element, "fade_over", 3.0);
    log->view.anchor = -1;
    widget->kind_data = log;
    return true;
}

// Frees each text once, through cached; the pointers in lines are borrowed. The arrays and their
// capacity stay for the next collection.
static void _ui_widgets_list_log_clear(_ui_widgets_list_log_t *log)
{
    for (uint32_t i = 0; i < log->count; i++)
        mem_free(log->cached[i].text);
    log->count = 0;
}

static void _ui_widgets_list_log_free(ui_widget_t *widget)
{
    auto *log = (_ui_widgets_list_log_t *)widget->kind_data;
    if (log) {
        _ui_widgets_list_log_clear(log);
        mem_free(log->cached);
        mem_free(log->lines);
    }
    ui_widgets_impl_free(widget);
}

// Called for each element of the bound array. If memory runs out the line is dropped and count
// stays below the array's length, so the next render sees a mismatch and collects again.
static void _ui_widgets_list_log_collect(void *user, uint32_t index, const ui_lua_element_t *element)
{
    (void)index;
    auto *log = (_ui_widgets_list_log_t *)user;
    if (log->count == log->capacity) {
        const uint32_t grown = log->capacity ? log->capacity * 2 : 64;
        auto *cached = (_ui_widgets_list_log_line_t *)mem_realloc_q(log->cached, grown * sizeof *log->cached);
        if (!cached)
            return;
        // Stored at once, because the reallocation has already given up the old block. Capacity is
        // raised only after both arrays have grown.
        log->cached = cached;
        auto *lines = (ui_log_line_t *)mem_realloc_q(log->lines, grown * sizeof *log->lines);
        if (!lines)
            return; // the cached array grew alone; the next call tries again
        log->lines = lines;
        log->capacity = grown;
    }
    static char text[_UI_WIDGETS_LIST_LOG_TEXT];
    // An element without text still takes a slot as an empty line; skipping it would make count
    // differ from the length and force a rebuild every frame.
    if (!ui_lua_element_string(element, "text", text, sizeof text))
        text[0] = 0;
    char colour_text[48] = "";
    uint32_t colour = 0, packed = 0;
    if (ui_lua_element_string(element, "color", colour_text, sizeof colour_text) && colour_text[0]) {
        // A hex colour is tried first, and other text is looked up as a theme token. The result of
        // that lookup is stored, which is why a theme change has to rebuild the cache.
        if (ui_color_parse(colour_text, &packed))
            colour = ui_col32(packed);
        else
            colour = ui_theme_color(colour_text, 0);
    }
    double time = -1.0;
    ui_lua_element_number(element, "time", &time);
    const size_t n = strlen(text) + 1;
    char *copy = (char *)mem_alloc_q(n);
    if (!copy)
        return;
    memcpy(copy, text, n);
    log->cached[log->count] = {copy, colour, time};
    log->lines[log->count] = {copy, colour, 0.0f};
    log->count++;
}

static void _ui_widgets_list_log_render(ui_widget_t *widget, uint64_t window)
{
    auto *log = (_ui_widgets_list_log_t *)widget->kind_data;
    if (!log)
        return;
    double revision = 0.0;
    ui_lua_bind_number(window, log->rev_path, &revision);
    const uint32_t length = ui_lua_bind_length(window, widget->bind);
    const uint32_t theme = ui_theme_generation();
    // The length is compared with the number of lines held, the revision catches edits that keep
    // the length, and the theme generation catches colours resolved under another theme.
    if (!log->built || revision != log->revision || length != log->count || theme != log->theme_generation) {
        // These three values must be taken before the clear resets count and before the new
        // revision is stored.
        const uint32_t before = log->count;
        const bool first = !log->built;
        const bool new_revision = revision != log->revision;
        _ui_widgets_list_log_clear(log);
        ui_lua_array_each(window, widget->bind, _ui_widgets_list_log_collect, log);
        log->revision = revision;
        log->theme_generation = theme;
        log->built = true;
        // An equal count with a new revision counts as added: a full array of 200 lines that drops
        // one and gains one still has 200. A rebuild caused by the theme alone does not.
        const bool added = log->count > before || (log->count == before && new_revision);
        // New lines pull the view down only if it was already at the bottom, so a reader who has
        // scrolled up is not moved.
        if (first || (added && log->view.at_bottom))
            log->view.scroll_to_bottom = true;
        // The rebuilt log may be shorter, so an anchor past its end is dropped.
        if (log->view.anchor >= (int32_t)log->count)
            log->view.anchor = -1;
    }
    bool fading = false;
    if (log->fade_path[0])
        ui_lua_bind_bool(window, log->fade_path, &fading);
    // Acts only on the frame in which fading starts.
    if (fading && !log->fading)
        log->view.anchor = -1;
    log->fading = fading;
    const double now = ui_time();
    for (uint32_t i = 0; i < log->count; i++) {
        // Written for every line on every frame, so lines return to 0 once fading stops. With
        // fade_after 10 and fade_over 3, an age of 11.5 gives 1.5 / 3 = 0.5. The value is not
        // capped here and passes 1 for older lines. When fade_over is not positive, the seconds
        // past fade_after are used directly.
        float fade = 0.0f;
        const double age = now - log->cached[i].time;
        if (fading && log->cached[i].time >= 0.0 && age > log->fade_after) {
            const double over = age - log->fade_after;
            fade = (float)(log->fade_over > 0.0 ? over / log->fade_over : over);
        }
        log->lines[i].fade = fade;
    }
    if (log->footer_path[0]) {
        double rows = 0.0;
        if (ui_lua_bind_number(window, log->footer_path, &rows)) {
            const uint32_t clamped = (uint32_t)std::fmin(64.0, (double)ui_widgets_clamp_u32(rows));
            // Runs before the height is worked out, so a changed footer already counts in this
            // frame.
            if (clamped != log->footer_rows)
                log->view.scroll_to_bottom = true;
            log->footer_rows = clamped;
        }
    }
    float height = log->height;
    // Without a fixed height the log takes what is left above the footer. With 300 available, one
    // row, a frame height of 20 and spacing of 4, that is 300 - 24 - 6 = 270.
    if (height <= 0.0f) {
        const float spacing = (float)ui_theme_size("item_spacing_y", 4.0);
        height = ui_avail_height() - (float)log->footer_rows * (ui_frame_height() + spacing);
        if (log->footer_rows)
            height -= spacing + 2.0f;
    }
    ui_log(widget->id[0] ? widget->id : "##log", 0.0f, height, log->lines, log->count, &log->view, log->rich);
}

// ---- json ------------------------------------------------------------------

static void _ui_widgets_list_json_render(ui_widget_t *widget, uint64_t window)
{
    (void)widget;
    // One buffer serves every json widget, which works because rendering stays on the main thread
    // and the text is drawn straight away.
    static char text[8192];
    if (ui_lua_model_dump(window, text, sizeof text))
        ui_label_wrapped(text);
}

// The registry requires a free function, and the json kind has no parser and so no record to
// release.
static void _ui_widgets_list_no_free(ui_widget_t *widget)
{
    (void)widget;
}

void ui_widgets_basic_list_register(void)
{
    static const ui_widget_type_t kinds[] = {
        {"json", nullptr, _ui_widgets_list_json_render, _ui_widgets_list_no_free},
        {"list", _ui_widgets_list_parse, _ui_widgets_list_render, ui_widgets_impl_free},
        {"tabs", _ui_widgets_list_parse, _ui_widgets_list_tabs_render, ui_widgets_impl_free},
        {"scroll", _ui_widgets_list_parse, _ui_widgets_list_scroll_render, ui_widgets_impl_free},
        {"log", _ui_widgets_list_log_parse, _ui_widgets_list_log_render, _ui_widgets_list_log_free},
        {"table", _ui_widgets_list_table_parse, _ui_widgets_list_table_render, _ui_widgets_list_table_free},
    };
    for (const ui_widget_type_t &kind : kinds)
        ui_widget_type_register(&kind);
}
