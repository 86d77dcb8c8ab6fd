// Theme styling of the drawing layer: the theme's tokens written into Dear
// ImGui's style, and scoped pushes of single colours, sizes and fonts by
// token name with one pop for any kind.
#include <cstddef>
#include <cstring>

#include "client/graphics/imgui_layer.h"
#include "ui/ui_draw.h"
#include "ui/ui_imgui.h"
#include "ui/ui_theme.h"

// Two tables tie token names to fields of ImGui's style. ui_theme_apply walks both and writes the
// values the theme has straight into the style, while the push functions find the same rows by
// name and go through ImGui's own push calls. Colours and sizes share one stack of kinds, which
// ui_style_pop reads to choose the matching ImGui pop; fonts keep counters of their own and need
// ui_font_pop. A push that changes nothing still counts as a level, so callers pop once per push
// without checking whether it took effect.
#define _STYLE_STACK 64

struct _style_color_row_t {
    const char *token;
    ImGuiCol colour;
};

struct _style_size_row_t {
    const char *token;
    ImGuiStyleVar var;
    // Tells the scalar form of ImGui's PushStyleVar from the ImVec2 form; the wrong form for a
    // variable trips ImGui's type check.
    int component; // 0 a scalar, 1 the x of a pair, 2 its y
    size_t offset; // of the field in ImGuiStyle
};

static const _style_color_row_t _STYLE_COLORS[] = {
    {"text", ImGuiCol_Text},
    {"text_disabled", ImGuiCol_TextDisabled},
    {"window_bg", ImGuiCol_WindowBg},
    {"child_bg", ImGuiCol_ChildBg},
    {"popup_bg", ImGuiCol_PopupBg},
    {"border", ImGuiCol_Border},
    {"frame_bg", ImGuiCol_FrameBg},
    {"frame_bg_hovered", ImGuiCol_FrameBgHovered},
    {"frame_bg_active", ImGuiCol_FrameBgActive},
    {"title_bg", ImGuiCol_TitleBg},
    {"title_bg_active", ImGuiCol_TitleBgActive},
    {"title_bg_collapsed", ImGuiCol_TitleBgCollapsed},
    {"scrollbar_bg", ImGuiCol_ScrollbarBg},
    {"scrollbar_grab", ImGuiCol_ScrollbarGrab},
    {"scrollbar_grab_hovered", ImGuiCol_ScrollbarGrabHovered},
    {"scrollbar_grab_active", ImGuiCol_ScrollbarGrabActive},
    {"check_mark", ImGuiCol_CheckMark},
    {"slider_grab", ImGuiCol_SliderGrab},
    {"slider_grab_active", ImGuiCol_SliderGrabActive},
    {"button", ImGuiCol_Button},
    {"button_hovered", ImGuiCol_ButtonHovered},
    {"button_active", ImGuiCol_ButtonActive},
    {"header", ImGuiCol_Header},
    {"header_hovered", ImGuiCol_HeaderHovered},
    {"header_active", ImGuiCol_HeaderActive},
    {"separator", ImGuiCol_Separator},
    {"separator_hovered", ImGuiCol_SeparatorHovered},
    {"separator_active", ImGuiCol_SeparatorActive},
    {"resize_grip", ImGuiCol_ResizeGrip},
    {"resize_grip_hovered", ImGuiCol_ResizeGripHovered},
    {"resize_grip_active", ImGuiCol_ResizeGripActive},
    {"tab", ImGuiCol_Tab},
    {"tab_hovered", ImGuiCol_TabHovered},
    {"tab_selected", UI_IMGUI_COL_TAB_SELECTED},
    {"tab_dimmed", UI_IMGUI_COL_TAB_DIMMED},
    {"tab_dimmed_selected", UI_IMGUI_COL_TAB_DIMMED_SELECTED},
    {"progress", ImGuiCol_PlotHistogram},
    {"text_selected_bg", ImGuiCol_TextSelectedBg},
    {"drag_drop_target", ImGuiCol_DragDropTarget},
    {"modal_dim", ImGuiCol_ModalWindowDimBg},
};
static_assert(sizeof _STYLE_COLORS / sizeof _STYLE_COLORS[0] == 40, "forty colour rows");

// The variable and the field must name the same style value: pushes go through the variable,
// ui_theme_apply writes through the offset, and a pair push also reads its untouched half there.
#define _SCALAR(token, var, field) {token, var, 0, offsetof(ImGuiStyle, field)}
#define _PAIR(token, var, component, field) {token, var, component, offsetof(ImGuiStyle, field)}

// A pair's bare name and its _x name both mean the x half. The rows are applied in order, so when
// a theme sets both, the _x value wins.
static const _style_size_row_t _STYLE_SIZES[] = {
    _SCALAR("alpha", ImGuiStyleVar_Alpha, Alpha),
    _SCALAR("window_rounding", ImGuiStyleVar_WindowRounding, WindowRounding),
    _SCALAR("window_border", ImGuiStyleVar_WindowBorderSize, WindowBorderSize),
    _SCALAR("child_rounding", ImGuiStyleVar_ChildRounding, ChildRounding),
    _SCALAR("child_border", ImGuiStyleVar_ChildBorderSize, ChildBorderSize),
    _SCALAR("popup_rounding", ImGuiStyleVar_PopupRounding, PopupRounding),
    _SCALAR("frame_rounding", ImGuiStyleVar_FrameRounding, FrameRounding),
    _SCALAR("frame_border", ImGuiStyleVar_FrameBorderSize, FrameBorderSize),
    _SCALAR("indent", ImGuiStyleVar_IndentSpacing, IndentSpacing),
    _SCALAR("scrollbar_size", ImGuiStyleVar_ScrollbarSize, ScrollbarSize),
    _SCALAR("scrollbar_rounding", ImGuiStyleVar_ScrollbarRounding, ScrollbarRounding),
    _SCALAR("grab_size", ImGuiStyleVar_GrabMinSize, GrabMinSize),
    _SCALAR("grab_rounding", ImGuiStyleVar_GrabRounding, GrabRounding),
    _SCALAR("tab_rounding", ImGuiStyleVar_TabRounding, TabRounding),
    _PAIR("window_padding", ImGuiStyleVar_WindowPadding, 1, WindowPadding),
    _PAIR("window_padding_x", ImGuiStyleVar_WindowPadding, 1, WindowPadding),
    _PAIR("window_padding_y", ImGuiStyleVar_WindowPadding, 2, WindowPadding),
    _PAIR("frame_padding", ImGuiStyleVar_FramePadding, 1, FramePadding),
    _PAIR("frame_padding_x", ImGuiStyleVar_FramePadding, 1, FramePadding),
    _PAIR("frame_padding_y", ImGuiStyleVar_FramePadding, 2, FramePadding),
    _PAIR("item_spacing", ImGuiStyleVar_ItemSpacing, 1, ItemSpacing),
    _PAIR("item_spacing_x", ImGuiStyleVar_ItemSpacing, 1, ItemSpacing),
    _PAIR("item_spacing_y", ImGuiStyleVar_ItemSpacing, 2, ItemSpacing),
    _PAIR("cell_padding", ImGuiStyleVar_CellPadding, 1, CellPadding),
    _PAIR("cell_padding_x", ImGuiStyleVar_CellPadding, 1, CellPadding),
    _PAIR("cell_padding_y", ImGuiStyleVar_CellPadding, 2, CellPadding),
};
static_assert(sizeof _STYLE_SIZES / sizeof _STYLE_SIZES[0] == 26, "twenty-six size rows");

// _KIND_NONE marks a level that pushed nothing into ImGui, so its pop must not touch ImGui either.
enum { _KIND_NONE = 0, _KIND_COLOR = 1, _KIND_VAR = 2 };

static uint8_t g_style_stack[_STYLE_STACK];
// May exceed _STYLE_STACK: levels past the array are counted but have no recorded kind.
static int32_t g_style_depth = 0;
static int32_t g_font_depth = 0;
static int32_t s_fonts_refused = 0; // font pushes on top that pushed nothing

// A pair is an ImVec2, two adjacent floats, so its y lies one float after the offset.
static float *_style_field(const _style_size_row_t *row)
{
    float *field = (float *)((char *)&ImGui::GetStyle() + row->offset);
    return row->component == 2 ? field + 1 : field;
}

// Tokens the theme lacks leave the style's present value alone. Call it with no style push open:
// ImGui's pop restores the value saved at the push and would overwrite the one applied here.
void ui_theme_apply(void)
{
    ImGuiStyle &style = ImGui::GetStyle();
    for (const _style_color_row_t &row : _STYLE_COLORS) {
        uint32_t rgba = 0;
        if (ui_theme_color_get(row.token, &rgba))
            style.Colors[row.colour] = ImGui::ColorConvertU32ToFloat4(ui_col32(rgba));
    }
    for (const _style_size_row_t &row : _STYLE_SIZES) {
        double value = 0.0;
        if (ui_theme_size_get(row.token, &value))
            *_style_field(&row) = (float)value;
    }
}

// Returns null for a null or unknown name, which the push turns into an empty level.
static const _style_color_row_t *_color_row(const char *name)
{
    if (!name)
        return nullptr;
    for (const _style_color_row_t &row : _STYLE_COLORS)
        if (strcmp(row.token, name) == 0)
            return &row;
    return nullptr;
}

static const _style_size_row_t *_size_row(const char *name)
{
    if (!name)
        return nullptr;
    for (const _style_size_row_t &row : _STYLE_SIZES)
        if (strcmp(row.token, name) == 0)
            return &row;
    return nullptr;
}

// Every push counts one level; beyond the recorded levels nothing is pushed,
// so that each pop still undoes exactly its own push.
static int32_t _record(uint8_t kind)
{
    if (g_style_depth < _STYLE_STACK)
        g_style_stack[g_style_depth] = kind;
    return ++g_style_depth;
}

// Returns the depth after the push, also when the name is unknown.
int32_t ui_style_color_push(const char *name, uint32_t rgba)
{
    const _style_color_row_t *row = _color_row(name);
    // The depth is tested before ImGui is touched, because a colour pushed without a recorded kind
    // could not be undone by ui_style_pop.
    if (!row || g_style_depth >= _STYLE_STACK)
        return _record(_KIND_NONE);
    ImGui::PushStyleColor(row->colour, ui_col32(rgba));
    return _record(_KIND_COLOR);
}

int32_t ui_style_size_push(const char *name, double value)
{
    const _style_size_row_t *row = _size_row(name);
    if (!row || g_style_depth >= _STYLE_STACK)
        return _record(_KIND_NONE);
    if (row->component == 0) {
        ImGui::PushStyleVar(row->var, (float)value);
    } else {
        // ImGui replaces both halves of a pair at once, so the other half is copied from the
        // current style, pushes still open included. With frame padding (4, 3), pushing
        // frame_padding_y as 6 gives (4, 6).
        ImVec2 pair = *(const ImVec2 *)((const char *)&ImGui::GetStyle() + row->offset);
        (row->component == 1 ? pair.x : pair.y) = (float)value;
        ImGui::PushStyleVar(row->var, pair);
    }
    return _record(_KIND_VAR);
}

int32_t ui_style_color_push_token(const char *name, const char *token)
{
    uint32_t rgba = 0;
    // A token the theme lacks still takes a level, which keeps the caller's pop matched.
    if (!ui_theme_color_get(token, &rgba))
        return _record(_KIND_NONE);
    return ui_style_color_push(name, rgba);
}

void ui_style_pop(void)
{
    // A pop without a push is ignored, which keeps the depth from going negative.
    if (g_style_depth <= 0)
        return;
    g_style_depth--;
    // The level was beyond the array and pushed nothing. At depth 65 the pop gives 64, one past
    // the last slot, 63.
    if (g_style_depth >= _STYLE_STACK)
        return;
    if (g_style_stack[g_style_depth] == _KIND_COLOR)
        ImGui::PopStyleColor();
    else if (g_style_stack[g_style_depth] == _KIND_VAR)
        ImGui::PopStyleVar();
}

// Any name but the three below, or null, leaves the font null, which the adapter takes as the
// current font. A size that is not positive becomes 0 and leaves the font's scale unchanged.
void ui_font_push(const char *name, float size)
{
    ImFont *font = nullptr;
    if (name && strcmp(name, "bold") == 0)
        font = imgui_layer_font_bold();
    else if (name && strcmp(name, "mono") == 0)
        font = imgui_layer_font_mono();
    else if (name && strcmp(name, "mono_bold") == 0)
        font = imgui_layer_font_mono_bold();
    // A refused push (the adapter's stack is full) still counts, as styles do.
    if (!ui_imgui_font_push(font, size > 0.0f ? size : 0.0f))
        s_fonts_refused++;
    g_font_depth++;
}

void ui_font_pop(void)
{
    if (g_font_depth <= 0)
        return;
    g_font_depth--;
    // Once the adapter's stack is full, later pushes are refused until one is popped, so refused
    // ones lie on top and go first. After 66 pushes on 64 adapter levels, two pops only lower this
    // counter and the third reaches the adapter.
    if (s_fonts_refused > 0)
        s_fonts_refused--;
    else
        ui_imgui_font_pop();
}
