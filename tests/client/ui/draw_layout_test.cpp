// The drawing layer's layout and containers in a headless Dear ImGui
// context: grids wrapping by count and width, pending alignment, overlay
// text anchored to the last item, tables, rectangles, widths, child areas
// sized to their content; and the operation table's order.
#include <gtest/gtest.h>

#include <vector>

#include "tests/client/ui/imgui_headless.h"
#include "ui/ui_draw.h"
#include "ui/ui_imgui.h"

namespace {

struct placed_t {
    float x, y;
};

// Places count reserved items of w x 20 inside a grid of the given columns.
std::vector<placed_t> grid_items(imgui_headless_t &ui, int32_t columns, int count, float w)
{
    // Runs a whole frame per call and returns the top left corners that ui_reserve reports. The
    // body has finished when frame returns, so the list is complete.
    std::vector<placed_t> out;
    ui.frame([&] {
        ui_grid_begin(columns);
        for (int i = 0; i < count; i++) {
            placed_t p{};
            ui_reserve(w, 20.0f, &p.x, &p.y);
            out.push_back(p);
        }
        ui_grid_end();
    });
    return out;
}

// Index of the first item on a new line, or -1.
int first_wrap(const std::vector<placed_t> &items)
{
    // Compares with the first item's row, so the result is also the number of items in that row.
    // Fewer than two items give -1.
    for (size_t i = 1; i < items.size(); i++)
        if (items[i].y > items[0].y)
            return (int)i;
    return -1;
}

} // namespace

TEST(DrawLayout, GridsWrapByColumnCountOrByWidthAndNeverInAWindowThatFitsItsContent)
{
    imgui_headless_t ui;
    float spacing = ImGui::GetStyle().ItemSpacing.x;

    std::vector<placed_t> three = grid_items(ui, 3, 7, 40.0f);
    ASSERT_EQ(three.size(), 7u);
    // Item i must share its x with the item of its column in the first row and its y with the
    // first item of its own row. Item 5, for example, is in column 2, and its row starts at item
    // 3.
    for (int i = 0; i < 7; i++) {
        EXPECT_FLOAT_EQ(three[i].x, three[i % 3].x) << i;
        EXPECT_FLOAT_EQ(three[i].y, three[(i / 3) * 3].y) << i;
    }
    EXPECT_GT(three[3].y, three[0].y);
    EXPECT_GT(three[6].y, three[3].y);
    EXPECT_FLOAT_EQ(three[1].x, three[0].x + 40.0f + spacing);

    // Without a count the row ends where the next item would pass the edge.
    std::vector<placed_t> free = grid_items(ui, 0, 60, 40.0f);
    int wrap = first_wrap(free);
    // Also protects the index wrap - 1 below, which would be negative if no item had wrapped.
    ASSERT_GT(wrap, 3);
    // The first item sits at the left edge of the content, so the right edge is the window's width
    // less the padding on both sides.
    float right = free[0].x + (ui.window_size.x - 2 * ImGui::GetStyle().WindowPadding.x);
    EXPECT_LE(free[wrap - 1].x + 40.0f, right);
    // The row must be full: one more spacing and another item of 40 would pass the edge.
    EXPECT_GT(free[wrap - 1].x + 40.0f + spacing + 40.0f, right);
    EXPECT_FLOAT_EQ(free[wrap].x, free[0].x);
    // The depth is a global, so a grid left open would carry over into the next frame's layout.
    EXPECT_EQ(g_layout_depth, 0);

    // A window that fits its content has no width of its own to wrap at: wrapping would make it
    // narrower and so cause more wrapping. All 60 items stay in one row, in the second frame too,
    // when the window has its size from the first.
    ui.window_flags |= ImGuiWindowFlags_AlwaysAutoResize;
    for (int f = 0; f < 2; f++) {
        std::vector<placed_t> fitted = grid_items(ui, 0, 60, 40.0f);
        EXPECT_EQ(first_wrap(fitted), -1);
    }
}

TEST(DrawLayout, APendingAlignmentMovesOnlyTheNextItem)
{
    imgui_headless_t ui;
    placed_t a{}, b{}, c{}, d{}, e{};
    float content_right = 0.0f, start = 0.0f;
    ui.frame([&] {
        // Both edges are taken before the first item, while the cursor is still at the start of
        // the line.
        start = ImGui::GetCursorScreenPos().x;
        content_right = start + ImGui::GetContentRegionAvail().x;
        ui_row_begin();
        ui_reserve(30.0f, 10.0f, &a.x, &a.y);
        // Moves b so that it ends at the right edge. The request is used up by b, so c follows at
        // the usual spacing, past that edge and in the same row.
        ui_align_right(40.0f);
        ui_reserve(40.0f, 10.0f, &b.x, &b.y);
        ui_reserve(20.0f, 10.0f, &c.x, &c.y);
        ui_row_end();
        ui_align_center(100.0f);
        ui_reserve(100.0f, 10.0f, &d.x, &d.y);
        ui_reserve(100.0f, 10.0f, &e.x, &e.y);
    });
    float spacing = ImGui::GetStyle().ItemSpacing.x;
    EXPECT_FLOAT_EQ(a.x, start);
    EXPECT_FLOAT_EQ(b.x, content_right - 40.0f);
    EXPECT_FLOAT_EQ(c.x, b.x + 40.0f + spacing);
    EXPECT_FLOAT_EQ(a.y, c.y);
    // Half of the free width goes on each side: with 500 available, an item of 100 starts 200 in.
    // The next item is back at the start of the line.
    EXPECT_FLOAT_EQ(d.x, start + (content_right - start - 100.0f) / 2.0f);
    EXPECT_FLOAT_EQ(e.x, start);
    // A negative width means that no alignment is pending. A value left over would shift an item
    // of a later frame.
    EXPECT_LT(g_align_right_width, 0.0f);
}

TEST(DrawLayout, OverlayTextsShareTheLastItemsEdges)
{
    imgui_headless_t ui;
    ImRect item, left, right;
    ui.frame([&] {
        float x = 0, y = 0;
        ui_reserve(300.0f, 40.0f, &x, &y);
        item = ImRect(x, y, x + 300.0f, y + 40.0f);
        ImDrawList *list = ImGui::GetWindowDrawList();
        // The vertex counts around each call separate the two texts, so that each can be measured
        // alone in the shared draw list.
        int v0 = list->VtxBuffer.Size;
        ui_overlay_text(4.0f, 2.0f, "<b>left</b>", false);
        int v1 = list->VtxBuffer.Size;
        // Still placed against the reserved item: the first overlay text must not become the last
        // item itself, or this one would end at the wrong right edge.
        ui_overlay_text(4.0f, 2.0f, "right", true);
        int v2 = list->VtxBuffer.Size;
        left = draw_bounds(list, v0, v1);
        right = draw_bounds(list, v1, v2);
    });
    // Glyphs do not fill their advance exactly, so the sides get a tolerance of 2.
    EXPECT_NEAR(left.Min.x, item.Min.x + 4.0f, 2.0f);
    EXPECT_NEAR(right.Max.x, item.Max.x - 4.0f, 2.0f);
    EXPECT_GE(left.Min.y, item.Min.y + 2.0f);
    EXPECT_LT(left.Min.y, item.Min.y + 2.0f + ImGui::GetFontSize());
    EXPECT_NEAR(left.Min.y, right.Min.y, 1.0f);
}

TEST(DrawLayout, TableCellsAdvanceAndTheThirdCellOfTwoColumnsOpensTheSecondRow)
{
    imgui_headless_t ui;
    placed_t cells[3]{};
    bool begun = false, zero = true;
    ui.frame([&] {
        ui_table_next(); // no table: nothing happens
        EXPECT_EQ(g_table_cell, 0u);
        // Zero columns open no table. The flag starts as true so that the false checked below must
        // come from this call.
        zero = ui_table_begin("##zero", nullptr, 0);
        const float widths[2] = {120.0f, 0.0f};
        begun = ui_table_begin(nullptr, widths, 2);
        // The cells and the end belong to a table that was opened; after a false return neither
        // may be called.
        if (begun) {
            for (placed_t &cell : cells) {
                ui_table_next();
                ui_reserve(10.0f, 10.0f, &cell.x, &cell.y);
            }
            // Counts the cells opened so far. The third, index 2, wraps to row 1, column 0, and
            // therefore shares its x with the first.
            EXPECT_EQ(g_table_cell, 3u);
            ui_table_end();
        }
    });
    EXPECT_FALSE(zero);
    ASSERT_TRUE(begun);
    // Ending the table resets the column count, the state that tells ui_table_next there is no
    // table.
    EXPECT_EQ(g_table_columns, 0u);
    EXPECT_FLOAT_EQ(cells[0].y, cells[1].y);
    EXPECT_GT(cells[1].x, cells[0].x + 100.0f); // the first column is 120 wide
    EXPECT_GT(cells[2].y, cells[0].y);
    EXPECT_FLOAT_EQ(cells[2].x, cells[0].x);
}

TEST(DrawLayout, RectanglesFillAtZeroThicknessAndOutlineAboveIt)
{
    imgui_headless_t ui;
    struct case_t {
        float thickness;
        bool filled;
    };
    // Zero and below fill, and even half a pixel outlines.
    const case_t cases[] = {{0.0f, true}, {-1.0f, true}, {0.5f, false}, {2.0f, false}};
    for (const case_t &c : cases) {
        double area = 0;
        ui.frame([&] {
            ImDrawList *list = ImGui::GetWindowDrawList();
            int i0 = list->IdxBuffer.Size;
            // The four numbers are two corners, not a position and a size: from 100, 100 to 200,
            // 150, which makes 100 x 50, an area of 5000.
            ui_draw_rect(100, 100, 200, 150, 0x20406080u, 0.0f, c.thickness);
            area = draw_area(list, i0, list->IdxBuffer.Size, ui_col32(0x20406080u));
        });
        // An outline of thickness 2 covers about 600, the perimeter of 300 times 2, well under the
        // limit of 1250.
        if (c.filled)
            EXPECT_NEAR(area, 100.0 * 50.0, 1.0) << c.thickness;
        else
            EXPECT_LT(area, 100.0 * 50.0 / 4.0) << c.thickness; // a frame of the perimeter
    }
}

TEST(DrawLayout, WidthZeroReachesTheRightEdgeAndBoxesFitTheirContent)
{
    imgui_headless_t ui;
    char text[32] = "x";
    float right = 0, field_right = 0;
    ImVec2 box[3];
    // The box takes its size from the content measured a frame earlier, so the first frame's size
    // is recorded but not checked.
    for (int f = 0; f < 3; f++)
        ui.frame([&] {
            // Read before the field is drawn, while the cursor still marks the start of the line.
            right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
            ui_width(0.0f);
            ui_input_text("##w", text, sizeof text);
            field_right = ImGui::GetItemRectMax().x;
            ui_box_begin("##fit", 0.0f, 0.0f);
            // The position is not needed here, and ui_reserve accepts null for both outputs.
            ui_reserve(123.0f, 45.0f, nullptr, nullptr);
            ui_box_end();
            // After ui_box_end the last item is the box itself, not what is inside it.
            box[f] = ImGui::GetItemRectSize();
        });
    EXPECT_FLOAT_EQ(field_right, right);
    // From the second frame the box is its content's size.
    EXPECT_FLOAT_EQ(box[1].x, 123.0f);
    EXPECT_FLOAT_EQ(box[1].y, 45.0f);
    EXPECT_FLOAT_EQ(box[2].x, 123.0f);
}

TEST(DrawLayout, PaddedScrollAreasKeepTheirPaddingWithoutABorder)
{
    imgui_headless_t ui;
    placed_t inside{}, plain{};
    ImVec2 area_min, plain_min;
    ui.frame([&] {
        ui_scroll_begin_padded("##p", 200.0f, 100.0f, 12.0f);
        // Inside the area the current window is the child, so this is the area's own corner. After
        // ui_scroll_end it would be the outer window's.
        area_min = ImGui::GetWindowPos();
        ui_reserve(10, 10, &inside.x, &inside.y);
        ui_scroll_end();
        ui_scroll_begin(nullptr, 200.0f, 100.0f);
        plain_min = ImGui::GetWindowPos();
        ui_reserve(10, 10, &plain.x, &plain.y);
        ui_scroll_end();
    });
    EXPECT_FLOAT_EQ(inside.x - area_min.x, 12.0f);
    EXPECT_FLOAT_EQ(inside.y - area_min.y, 12.0f);
    // The plain variant places its content right at the corner, so the 12 above comes from the
    // padding argument alone.
    EXPECT_FLOAT_EQ(plain.x - plain_min.x, 0.0f);
}

TEST(DrawLayout, SeparatorTextDrawsItsTextAndARuleToTheEdge)
{
    imgui_headless_t ui;
    ImRect item, drawn;
    ui.frame([&] {
        ImDrawList *list = ImGui::GetWindowDrawList();
        int v0 = list->VtxBuffer.Size;
        // The text is drawn as it stands. Treated as a format, the %s would read an argument that
        // was not passed.
        ui_separator_text("Section %s");
        // The rectangle is read straight after the call, while the separator is still the last
        // item.
        item = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        drawn = draw_bounds(list, v0, list->VtxBuffer.Size);
    });
    EXPECT_NEAR(drawn.Min.x, item.Min.x, 2.0f);
    // The rule must reach the right end of the item, not stop behind the text.
    EXPECT_NEAR(drawn.Max.x, item.Max.x, 2.0f);
    EXPECT_FLOAT_EQ(item.GetHeight(), ImGui::GetTextLineHeight());
}

TEST(DrawTable, NinetyTwoOperationsInTheirFixedOrder)
{
    const ui_draw_table_t *t = ui_draw_vtable();
    ASSERT_NE(t, nullptr);
    // Views the table as an array of pointers, which works as long as it holds nothing but
    // function pointers, all as large as void *.
    void *const *slots = (void *const *)t;
    // Written out by hand, independent of the struct, so a moved or inserted member shows as a
    // mismatch from its slot on. If the slot count grows without a new entry here, the array's
    // tail is filled with null and the comparison below fails there.
    const void *const order[UI_DRAW_TABLE_SLOTS] = {
        (void *)ui_row_begin, (void *)ui_row_end, (void *)ui_column_begin, (void *)ui_column_end,
        (void *)ui_grid_begin, (void *)ui_grid_end, (void *)ui_same_line, (void *)ui_item_begin,
        (void *)ui_spacer, (void *)ui_separator, (void *)ui_width, (void *)ui_avail_width,
        (void *)ui_avail_height, (void *)ui_scroll_begin, (void *)ui_scroll_begin_padded, (void *)ui_scroll_end,
        (void *)ui_tabs_begin, (void *)ui_tabs_end, (void *)ui_tab_begin, (void *)ui_tab_end,
        (void *)ui_table_begin, (void *)ui_table_next, (void *)ui_table_end, (void *)ui_cursor_shift,
        (void *)ui_label, (void *)ui_label_disabled, (void *)ui_label_wrapped, (void *)ui_label_colored,
        (void *)ui_rich_text, (void *)ui_tooltip, (void *)ui_button, (void *)ui_button_sized,
        (void *)ui_checkbox, (void *)ui_slider, (void *)ui_slider_released, (void *)ui_input_text,
        (void *)ui_input_text_hint, (void *)ui_input_secret, (void *)ui_selectable, (void *)ui_input_edited,
        (void *)ui_input_number, (void *)ui_slider_fmt, (void *)ui_drag_number, (void *)ui_slider_number,
        (void *)ui_combo_begin, (void *)ui_combo_item, (void *)ui_combo_end, (void *)ui_field_label,
        (void *)ui_color_picker, (void *)ui_progress, (void *)ui_image, (void *)ui_icon_box,
        (void *)ui_label_right, (void *)ui_label_shadow, (void *)ui_icon_tile, (void *)ui_align_right,
        (void *)ui_overlay_text, (void *)ui_line_height, (void *)ui_log, (void *)ui_clipboard_set,
        (void *)ui_input_line, (void *)ui_frame_height, (void *)ui_slot, (void *)ui_item_tooltip,
        (void *)ui_item_tooltip_note, (void *)ui_theme_apply, (void *)ui_style_color_push,
        (void *)ui_style_size_push, (void *)ui_style_color_push_token, (void *)ui_style_pop, (void *)ui_font_push,
        (void *)ui_font_pop, (void *)ui_pointer_get, (void *)ui_radial, (void *)ui_reserve, (void *)ui_draw_rect,
        (void *)ui_draw_circle, (void *)ui_draw_triangle, (void *)ui_draw_line, (void *)ui_draw_text,
        (void *)ui_draw_image, (void *)ui_id_push_str, (void *)ui_id_push_int, (void *)ui_id_pop,
        (void *)ui_disabled_begin, (void *)ui_disabled_end, (void *)ui_last_hovered, (void *)ui_time,
        (void *)ui_same_line_spaced, (void *)ui_separator_text, (void *)ui_button_padding_push,
        (void *)ui_button_padding_pop,
    };
    for (int i = 0; i < UI_DRAW_TABLE_SLOTS; i++) {
        // Checked on its own, since a null slot would equal a null entry in the list and pass the
        // comparison.
        EXPECT_NE(slots[i], nullptr) << i;
        EXPECT_EQ(slots[i], order[i]) << "slot " << i;
    }
}
