// Drawing layer: layout, containers, cursor, ids, primitives and the
// operation table. See ui_draw.h.
#include "ui/ui_draw.h"

#include <cfloat>
#include <cstring>

#include "engine/intern.h"
#include "engine/text_console.h"
#include "ui/ui.h"
#include "ui/ui_imgui.h"
#include "ui/ui_later.h"

// Places Dear ImGui items in rows, columns and grids, and hands out the drawing operations as one
// table. Opening a row, column or grid pushes a level on g_layout; ui_item_begin, called just
// before an item is submitted, reads the innermost level to keep the item on the line or let it
// wrap, then uses up any pending alignment. The ui_draw_ primitives go straight to the window's
// draw list and take no part in this. The state is global and unlocked, so begin and end calls
// must pair up in nesting order within a frame.
ui_layout_level_t g_layout[UI_LAYOUT_LEVELS];
// Counts open levels, including those past UI_LAYOUT_LEVELS that have no entry in g_layout, so
// deep nesting still unwinds correctly.
int32_t g_layout_depth = 0;
// Negative means no alignment is pending; 0 is a real request for an item of no width.
float g_align_right_width = -1.0f;
bool g_align_center = false;
// Zero outside a table, which turns ui_table_next into a no-op. There is one pair of counters, not
// a stack, so finish one table before starting the next.
uint32_t g_table_columns = 0;
uint32_t g_table_cell = 0;

// Set by each ui_item_begin; the first overlay text afterwards captures the last item's rectangle,
// and further overlay texts reuse it whatever was drawn in between.
static bool g_overlay_anchor_dirty = true;
static ImVec2 g_overlay_p0, g_overlay_p1;

// Must run before the item is submitted: SameLine and cursor moves act on what comes next, while
// the item rectangle still describes the previous item.
void ui_item_begin(void)
{
    g_overlay_anchor_dirty = true;
    if (g_layout_depth >= 1 && g_layout_depth <= UI_LAYOUT_LEVELS) {
        ui_layout_level_t *level = &g_layout[g_layout_depth - 1];
        // The first item starts where the group began, so only later ones are joined to the line.
        if (level->kind == UI_LAYOUT_ROW && level->items > 0) {
            ImGui::SameLine();
        } else if (level->kind == UI_LAYOUT_GRID && level->items > 0) {
            // The next item is assumed as wide as the last one.
            ImVec2 last_min = ImGui::GetItemRectMin(), last_max = ImGui::GetItemRectMax();
            float width = last_max.x - last_min.x;
            // Column is 1-based, so a grid of 3 fills 1, 2, 3 and then wraps. Width can wrap it
            // sooner: if the last item spans x 100 to 140 and spacing is 8, the next would end at
            // 188 and stays on the line only if right_edge is at least 188.
            if (level->column < level->columns &&
                level->right_edge >= last_max.x + ImGui::GetStyle().ItemSpacing.x + width) {
                ImGui::SameLine();
                level->column++;
            } else {
                // Without SameLine, ImGui moves to a new line by itself, which starts the next
                // grid row.
                level->column = 1;
            }
        } else {
            // Reached by column items and by the first item of a row or grid, whose column goes
            // from 0 to 1.
            level->column++;
        }
        level->items++;
    }
    if (g_align_right_width >= 0.0f) {
        // Measured after SameLine so that the free space counts from the item's final line
        // position. With 300 available and a width of 100, right alignment shifts by 200 and
        // centring by 100.
        float free = ImGui::GetContentRegionAvail().x - g_align_right_width;
        if (g_align_center)
            free *= 0.5f;
        // An item wider than the space left stays where it is instead of moving left.
        if (free > 0.0f)
            ImGui::SetCursorPosX(ImGui::GetCursorPosX() + free);
        // The request serves one item only.
        g_align_right_width = -1.0f;
        g_align_center = false;
    }
}

// The new group is itself an item of the enclosing level, so ui_item_begin runs before the push. A
// pending alignment therefore moves the whole group, not its first child.
static void _ui_level_begin(uint32_t kind, uint32_t columns)
{
    ui_item_begin();
    ImGui::BeginGroup();
    ImGuiWindow *window = ImGui::GetCurrentWindow();
    // An auto-resizing window takes its width from its contents, so its current width is no limit
    // to wrap at; there only the column count ends a grid row.
    float right = (window->Flags & ImGuiWindowFlags_AlwaysAutoResize)
                      ? FLT_MAX
                      : ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
    if (g_layout_depth >= 0 && g_layout_depth < UI_LAYOUT_LEVELS)
        g_layout[g_layout_depth] = ui_layout_level_t{kind, columns, 0, 0, right};
    g_layout_depth++;
}

// EndGroup makes the whole group ImGui's last item, so an enclosing grid measures the group's full
// width when it places the next item.
static void _ui_level_end(void)
{
    if (g_layout_depth > 0)
        g_layout_depth--;
    ImGui::EndGroup();
}

void ui_row_begin(void)
{
    _ui_level_begin(UI_LAYOUT_ROW, 0);
}

void ui_row_end(void)
{
    _ui_level_end();
}

void ui_column_begin(void)
{
    _ui_level_begin(UI_LAYOUT_COLUMN, 0);
}

void ui_column_end(void)
{
    _ui_level_end();
}

void ui_grid_begin(int32_t columns)
{
    // Zero columns becomes the largest count, leaving width as the only reason to wrap.
    _ui_level_begin(UI_LAYOUT_GRID, columns == 0 ? 0xFFFFFFFFu : (uint32_t)columns);
}

void ui_grid_end(void)
{
    _ui_level_end();
}

void ui_same_line(void)
{
    ImGui::SameLine();
}

void ui_same_line_spaced(float spacing)
{
    // The offset of 0 continues from the previous item; a negative spacing selects ImGui's style
    // spacing.
    ImGui::SameLine(0.0f, spacing);
}

void ui_spacer(float height)
{
    ui_item_begin();
    ImGui::Dummy(ImVec2(1.0f, height > 0.0f ? height : 8.0f));
}

void ui_separator(void)
{
    ui_item_begin();
    ImGui::Separator();
}

void ui_separator_text(const char *text)
{
    ui_item_begin();
    ui_imgui_separator_text(text);
}

void ui_width(float width)
{
    // A tiny negative width tells ImGui to stretch the next item to the right edge of the content
    // region.
    ImGui::SetNextItemWidth(width > 0.0f ? width : -FLT_MIN);
}

float ui_avail_width(void)
{
    return ImGui::GetContentRegionAvail().x;
}

float ui_avail_height(void)
{
    return ImGui::GetContentRegionAvail().y;
}

bool ui_scroll_begin(const char *id, float w, float h)
{
    ui_item_begin();
    return ui_imgui_child_begin(id ? id : "##scroll", ImVec2(w, h), 0, 0);
}

bool ui_scroll_begin_padded(const char *id, float w, float h, float padding)
{
    // Written as a negated test so that NaN also falls back to the unpadded form.
    if (!(padding > 0.0f))
        return ui_scroll_begin(id, w, h);
    ui_item_begin();
    // Window padding is read when the child begins, so it is popped right after and does not reach
    // windows opened inside.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(padding, padding));
    bool visible = ui_imgui_child_begin(id ? id : "##scroll", ImVec2(w, h), UI_CHILD_PADDED, 0);
    ImGui::PopStyleVar();
    return visible;
}

void ui_scroll_end(void)
{
    ui_imgui_child_end();
}

bool ui_box_begin(const char *id, float w, float h)
{
    ui_item_begin();
    // Each axis is decided alone: w 200 and h 0 gives a fixed width and sets only the vertical fit
    // flag.
    uint32_t fit = (w <= 0.0f ? UI_CHILD_FIT_X : 0u) | (h <= 0.0f ? UI_CHILD_FIT_Y : 0u);
    return ui_imgui_child_begin(id ? id : "##box", ImVec2(w > 0.0f ? w : 0.0f, h > 0.0f ? h : 0.0f), fit,
                                ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
}

void ui_box_end(void)
{
    ui_imgui_child_end();
}

bool ui_tabs_begin(const char *id)
{
    ui_item_begin();
    return ImGui::BeginTabBar(id ? id : "##tabs", 0);
}

// Call only when ui_tabs_begin returned true, as ImGui requires; the same holds for ui_tab_end and
// ui_tab_begin.
void ui_tabs_end(void)
{
    ImGui::EndTabBar();
}

bool ui_tab_begin(const char *label)
{
    return ImGui::BeginTabItem(label ? label : "?", nullptr, 0);
}

void ui_tab_end(void)
{
    ImGui::EndTabItem();
}

// On false no table is open and ui_table_end must not be called. A null widths array makes all
// columns stretch.
bool ui_table_begin(const char *id, const float *widths, uint32_t columns)
{
    ui_item_begin();
    if (columns == 0)
        return false;
    if (!ImGui::BeginTable(id ? id : "##table", (int)columns,
                           ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoPadOuterX, ImVec2(0, 0)))
        return false;
    for (uint32_t i = 0; i < columns; i++) {
        // Widths of {120, 0} give a fixed first column and a second that takes the remaining
        // space.
        if (widths && widths[i] > 0.0f)
            ImGui::TableSetupColumn("", ImGuiTableColumnFlags_WidthFixed, widths[i]);
        else
            ImGui::TableSetupColumn("", ImGuiTableColumnFlags_WidthStretch, 0.0f);
    }
    g_table_columns = columns;
    g_table_cell = 0;
    return true;
}

void ui_table_next(void)
{
    if (g_table_columns == 0)
        return;
    // Cells run left to right: with 3 columns, cell 4 lands in column 1 of the second row, and
    // each multiple of 3 opens a row.
    uint32_t column = g_table_cell % g_table_columns;
    if (column == 0)
        ImGui::TableNextRow();
    ImGui::TableSetColumnIndex((int)column);
    // Lowers plain text to line up with framed controls in the same row.
    ImGui::AlignTextToFramePadding();
    g_table_cell++;
}

void ui_table_end(void)
{
    g_table_columns = 0;
    ImGui::EndTable();
}

void ui_cursor_shift(float dx, float dy)
{
    ImVec2 pos = ImGui::GetCursorPos();
    ImGui::SetCursorPos(ImVec2(pos.x + dx, pos.y + dy));
}

void ui_align_right(float width)
{
    // Clamped to 0 because a negative value would read as no request. A later align call replaces
    // one still pending.
    g_align_right_width = width > 0.0f ? width : 0.0f;
    g_align_center = false;
}

void ui_align_center(float width)
{
    g_align_right_width = width > 0.0f ? width : 0.0f;
    g_align_center = true;
}

void ui_overlay_text(float dx, float dy, const char *text, bool right)
{
    if (g_overlay_anchor_dirty) {
        g_overlay_p0 = ImGui::GetItemRectMin();
        g_overlay_p1 = ImGui::GetItemRectMax();
        g_overlay_anchor_dirty = false;
    }
    char plain[512];
    rich_text_strip(text ? text : "", plain, sizeof plain);
    // Width comes from the stripped copy, while the original text is drawn. Right-aligned with an
    // edge at 300, dx 4 and width 50, the text starts at 246.
    float width = ImGui::CalcTextSize(plain).x;
    float x = right ? g_overlay_p1.x - dx - width : g_overlay_p0.x + dx;
    ImVec4 colour = ImGui::GetStyleColorVec4(ImGuiCol_Text);
    uint32_t rgba = ImGui::ColorConvertFloat4ToU32(colour);
    // ui_col32 reverses the byte order, so it also turns ImGui's packed colour back into
    // 0xRRGGBBAA.
    rich_text_draw_at(x, g_overlay_p0.y + dy, text ? text : "", ui_col32(rgba));
}

float ui_line_height(void)
{
    return ImGui::GetTextLineHeight();
}

float ui_frame_height(void)
{
    return ImGui::GetFrameHeight();
}

void ui_clipboard_set(const char *text)
{
    ImGui::SetClipboardText(text ? text : "");
}

void ui_pointer_get(float *x, float *y)
{
    float px = 0.0f, py = 0.0f;
    if (!_ui_game_pointer_get(&px, &py)) {
        ImVec2 mouse = ImGui::GetMousePos();
        px = mouse.x, py = mouse.y;
    }
    if (x)
        *x = px;
    if (y)
        *y = py;
}

void ui_reserve(float w, float h, float *x, float *y)
{
    ui_item_begin();
    // Read after ui_item_begin, so the returned corner includes row placement and alignment; the
    // dummy then claims the space for drawing over.
    ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(w > 0.0f ? w : 1.0f, h > 0.0f ? h : 1.0f));
    if (x)
        *x = pos.x;
    if (y)
        *y = pos.y;
}

// Skips ui_item_begin, so the measuring group does not count as an item of the current level; the
// items inside still do.
void ui_measure_begin(void)
{
    ImGui::BeginGroup();
}

float ui_measure_end(void)
{
    ImGui::EndGroup();
    return ImGui::GetItemRectSize().x;
}

float ui_cursor_x(void)
{
    return ImGui::GetCursorPosX();
}

void ui_cursor_x_set(float x)
{
    ImGui::SetCursorPosX(x);
}

void ui_screen_center_get(float *x, float *y)
{
    ImGuiViewport *viewport = ImGui::GetMainViewport();
    ImVec2 centre = viewport->GetCenter();
    if (x)
        *x = centre.x;
    if (y)
        *y = centre.y;
}

void ui_draw_rect(float x0, float y0, float x1, float y1, uint32_t rgba, float rounding, float thickness)
{
    ImDrawList *list = ImGui::GetWindowDrawList();
    // A positive thickness draws an outline; zero or less fills the shape. ui_draw_circle follows
    // the same rule.
    if (thickness > 0.0f)
        list->AddRect(ImVec2(x0, y0), ImVec2(x1, y1), ui_col32(rgba), rounding, 0, thickness);
    else
        list->AddRectFilled(ImVec2(x0, y0), ImVec2(x1, y1), ui_col32(rgba), rounding, 0);
}

void ui_draw_circle(float x, float y, float radius, uint32_t rgba, float thickness)
{
    ImDrawList *list = ImGui::GetWindowDrawList();
    if (thickness > 0.0f)
        list->AddCircle(ImVec2(x, y), radius, ui_col32(rgba), 0, thickness);
    else
        list->AddCircleFilled(ImVec2(x, y), radius, ui_col32(rgba), 0);
}

void ui_draw_triangle(float x0, float y0, float x1, float y1, float x2, float y2, uint32_t rgba)
{
    ImGui::GetWindowDrawList()->AddTriangleFilled(ImVec2(x0, y0), ImVec2(x1, y1), ImVec2(x2, y2), ui_col32(rgba));
}

void ui_draw_line(float x0, float y0, float x1, float y1, uint32_t rgba, float thickness)
{
    ImGui::GetWindowDrawList()->AddLine(ImVec2(x0, y0), ImVec2(x1, y1), ui_col32(rgba),
                                        thickness > 0.0f ? thickness : 1.0f);
}

void ui_draw_text(float x, float y, uint32_t rgba, const char *text)
{
    ImGui::GetWindowDrawList()->AddText(ImVec2(x, y), ui_col32(rgba), text ? text : "");
}

void ui_draw_image(const char *key, float x0, float y0, float x1, float y1, uint32_t tint)
{
    if (!key || !key[0])
        return;
    void *texture = ui_texture_get(intern_get(key), nullptr);
    if (!texture)
        return;
    // A tint of 0 means untinted and draws with white, not fully transparent.
    ImGui::GetWindowDrawList()->AddImage((ImTextureID)texture, ImVec2(x0, y0), ImVec2(x1, y1), ImVec2(0, 0),
                                         ImVec2(1, 1), tint ? ui_col32(tint) : IM_COL32_WHITE);
}

void ui_id_push_str(const char *text)
{
    ImGui::PushID(text ? text : "");
}

void ui_id_push_int(int32_t value)
{
    ImGui::PushID((int)value);
}

void ui_id_pop(void)
{
    ImGui::PopID();
}

void ui_disabled_begin(bool disabled)
{
    ImGui::BeginDisabled(disabled);
}

void ui_disabled_end(void)
{
    ImGui::EndDisabled();
}

// Refers to the item submitted last, so ask before submitting another.
bool ui_last_hovered(void)
{
    return ImGui::IsItemHovered();
}

double ui_time(void)
{
    return ImGui::GetTime();
}

// Filled by position, so the order must match the fields of ui_draw_table_t exactly. The compiler
// cannot catch a swap of entries with equal signatures, such as ui_row_begin and ui_row_end.
static const ui_draw_table_t g_ui_draw_table = {
    ui_row_begin,
    ui_row_end,
    ui_column_begin,
    ui_column_end,
    ui_grid_begin,
    ui_grid_end,
    ui_same_line,
    ui_item_begin,
    ui_spacer,
    ui_separator,
    ui_width,
    ui_avail_width,
    ui_avail_height,
    ui_scroll_begin,
    ui_scroll_begin_padded,
    ui_scroll_end,
    ui_tabs_begin,
    ui_tabs_end,
    ui_tab_begin,
    ui_tab_end,
    ui_table_begin,
    ui_table_next,
    ui_table_end,
    ui_cursor_shift,
    ui_label,
    ui_label_disabled,
    ui_label_wrapped,
    ui_label_colored,
    ui_rich_text,
    ui_tooltip,
    ui_button,
    ui_button_sized,
    ui_checkbox,
    ui_slider,
    ui_slider_released,
    ui_input_text,
    ui_input_text_hint,
    ui_input_secret,
    ui_selectable,
    ui_input_edited,
    ui_input_number,
    ui_slider_fmt,
    ui_drag_number,
    ui_slider_number,
    ui_combo_begin,
    ui_combo_item,
    ui_combo_end,
    ui_field_label,
    ui_color_picker,
    ui_progress,
    ui_image,
    ui_icon_box,
    ui_label_right,
    ui_label_shadow,
    ui_icon_tile,
    ui_align_right,
    ui_overlay_text,
    ui_line_height,
    ui_log,
    ui_clipboard_set,
    ui_input_line,
    ui_frame_height,
    ui_slot,
    ui_item_tooltip,
    ui_item_tooltip_note,
    ui_theme_apply,
    ui_style_color_push,
    ui_style_size_push,
    ui_style_color_push_token,
    ui_style_pop,
    ui_font_push,
    ui_font_pop,
    ui_pointer_get,
    ui_radial,
    ui_reserve,
    ui_draw_rect,
    ui_draw_circle,
    ui_draw_triangle,
    ui_draw_line,
    ui_draw_text,
    ui_draw_image,
    ui_id_push_str,
    ui_id_push_int,
    ui_id_pop,
    ui_disabled_begin,
    ui_disabled_end,
    ui_last_hovered,
    ui_time,
    ui_same_line_spaced,
    ui_separator_text,
    ui_button_padding_push,
    ui_button_padding_pop,
};

const ui_draw_table_t *ui_draw_vtable(void)
{
    return &g_ui_draw_table;
}
