// A gallery window that uses every operation of the drawing table once, and
// the same items drawn with raw Dear ImGui calls, for the windowed golden
// test and the frame bench; and a second window with the composite controls
// at work: a log with rich lines and a selection, a command line holding
// text and an open radial menu.
#pragma once

#include <imgui.h>

#include <cfloat>
#include <cmath>
#include <cstdio>

#include "ui/ui.h"
#include "ui/ui_draw.h"

// Draws one set of controls twice, through the function table d and by direct Dear ImGui calls, in
// windows with the same three columns, so that the two can be compared. The caller owns the state
// structs and keeps them between frames, since controls write their edits back through pointers;
// the raw window shares the text buffers but edits copies of the other values. The composite
// window has its own state and claims the game pointer itself while the radial menu is drawn. All
// three draws need an open Dear ImGui frame and a current context.
struct ui_gallery_state_t {
    bool check = true;
    double slider = 0.4, slider_fmt = 3.0, drag = 12.5, number = 42.0, staged = 6.0;
    char text[32] = "Maplorn";
    char hint[32] = "";
    char secret[32] = "hidden";
    uint8_t colour[4] = {200, 120, 40, 255};
};

// Key of a texture the caller registers for the image operations.
#define UI_GALLERY_TEXTURE "test:gallery"

inline void ui_gallery_draw(const ui_draw_table_t *d, ui_gallery_state_t *s, float x, float y, float w, float h)
{
    // Set on every frame, so neither a drag nor an earlier size changes the layout.
    ImGui::SetNextWindowPos(ImVec2(x, y), ImGuiCond_Always);
    ImGui::SetNextWindowSize(ImVec2(w, h), ImGuiCond_Always);
    // Tight spacing, so that one 640 x 360 screen shows it all.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6.0f, 2.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4.0f, 1.0f));
    ImGui::Begin("Gallery", nullptr, ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize);
    d->id_push_str("gallery");
    // Borderless columns; NextColumn below moves on twice and Columns(1) near the end closes the
    // layout.
    ImGui::Columns(3, "##gallery_columns", false);
    d->row_begin();
    d->label("Label");
    d->label_disabled("Dim");
    d->label_colored("Colour", 0xE0A040FFu);
    d->rich_text("Rich");
    d->row_end();
    d->tooltip("tip");
    d->column_begin();
    d->label_wrapped("Wrapped text that runs on over the width of the column and wraps.");
    d->label_right("Right", false);
    d->label_shadow("Shadow");
    d->column_end();
    d->grid_begin(3);
    for (int i = 0; i < 6; i++) {
        // The six buttons share one label, so the index on the id stack keeps their ids apart;
        // three to a row make two rows.
        d->id_push_int(i);
        d->button_sized("Cell", 56.0f, 0.0f);
        d->id_pop();
    }
    d->grid_end();
    d->same_line();
    d->item_begin();
    ImGui::TextUnformatted("raw");
    d->spacer(4.0f);
    d->row_begin();
    d->button("Button");
    d->checkbox("Check", &s->check);
    d->selectable("Pick", true, 60.0f, 0.0f);
    d->row_end();
    d->width(110.0f);
    d->slider("Slider", &s->slider, 0.0, 1.0);
    (void)d->slider_released();
    d->width(110.0f);
    d->slider_fmt("Format", &s->slider_fmt, 0.0, 10.0, "%.1f");
    d->width(110.0f);
    d->drag_number("Drag", &s->drag, 0.5, nullptr);
    ImGui::NextColumn();
    d->width(110.0f);
    d->input_number("Number", &s->number, 0);
    (void)d->input_edited();
    d->width(190.0f);
    d->slider_number("Staged##st", &s->staged, 0.0, 10.0, 1);
    d->field_label("Field");
    d->input_text("##text", s->text, sizeof s->text);
    d->width(90.0f);
    d->input_text_hint("##hint", "hint", s->hint, sizeof s->hint);
    d->same_line_spaced(12.0f);
    d->width(90.0f);
    d->input_secret("##secret", s->secret, sizeof s->secret);
    d->width(110.0f);
    // The end call belongs inside the if: it is due only when begin returned true, and the same
    // holds for the table and the tabs below.
    if (d->combo_begin("Combo", "one")) {
        d->combo_item("one", true);
        d->combo_item("two", false);
        d->combo_end();
    }
    d->width(150.0f);
    d->color_picker("Colour", s->colour);
    d->progress(0.6f, nullptr, 190.0f, 0.0f);
    d->overlay_text(4.0f, 0.0f, "over", true);
    d->row_begin();
    d->image(UI_GALLERY_TEXTURE, 24.0f, 24.0f);
    // No texture key, so the letter is what there is to show; the raw window keeps the same 24 x
    // 24 place with an empty Dummy.
    d->icon_box(nullptr, "B", 24.0f, 24.0f);
    d->icon_tile(UI_GALLERY_TEXTURE, nullptr, "T", 24.0f, 0.5f, true);
    d->icon_tile(nullptr, nullptr, "U", 24.0f, 0.0f, false);
    d->row_end();
    ImGui::NextColumn();
    // The 60 has to match the width of the button that follows.
    d->align_right(60.0f);
    d->button_sized("Right", 60.0f, 0.0f);
    d->separator_text("Section");
    // 80 is a fixed width and 0 takes the rest, as the raw table spells out with its two column
    // flags.
    const float widths[2] = {80.0f, 0.0f};
    if (d->table_begin("##gt", widths, 2)) {
        for (const char *cell : {"a", "b", "c", "d"}) {
            d->table_next();
            d->label(cell);
        }
        d->table_end();
    }
    if (d->tabs_begin("##gtabs")) {
        if (d->tab_begin("One")) {
            d->label("Tab one");
            d->tab_end();
        }
        if (d->tab_begin("Two"))
            d->tab_end();
        d->tabs_end();
    }
    // Four lines of 13 pixels need 52 or more, so a view 40 high has something to scroll. Unlike
    // the combo, a scroll view is ended without a test.
    d->scroll_begin_padded("##gs", 0.0f, 40.0f, 4.0f);
    for (int i = 0; i < 4; i++)
        d->label("Scrolled");
    d->scroll_end();
    d->scroll_begin("##gs2", 120.0f, 24.0f);
    d->label("Plain");
    d->scroll_end();
    d->disabled_begin(true);
    d->button("Disabled");
    d->disabled_end();
    (void)d->last_hovered();
    float rx = 0, ry = 0;
    // Reserves 200 x 40 in the layout and returns its top left corner; the shapes below are placed
    // from that corner, the rightmost ending at rx + 194, inside the area.
    d->reserve(200.0f, 40.0f, &rx, &ry);
    d->draw_rect(rx, ry, rx + 40.0f, ry + 30.0f, 0x3080E0FFu, 4.0f, 0.0f);
    // A thickness of 0 fills the shape, and 1.5 here draws an outline, as AddRectFilled and
    // AddRect do in the raw window.
    d->draw_rect(rx + 46.0f, ry, rx + 86.0f, ry + 30.0f, 0xE0E0E0FFu, 0.0f, 1.5f);
    d->draw_circle(rx + 106.0f, ry + 15.0f, 12.0f, 0x40C040FFu, 0.0f);
    d->draw_triangle(rx + 124.0f, ry + 30.0f, rx + 136.0f, ry, rx + 148.0f, ry + 30.0f, 0xC04040FFu);
    d->draw_line(rx + 154.0f, ry, rx + 194.0f, ry + 30.0f, 0xFFFFFFFFu, 2.0f);
    d->draw_text(rx + 2.0f, ry + 30.0f, 0xFFFF00FFu, "text");
    d->draw_image(UI_GALLERY_TEXTURE, rx + 60.0f, ry + 30.0f, rx + 70.0f, ry + 40.0f, 0);
    d->cursor_shift(0.0f, 2.0f);
    char line[96];
    // The free width and height are printed as 1 or 0, so the line doesn't change with the
    // window's size; line and frame height are printed as numbers. The result has the form "1 1 13
    // 19".
    snprintf(line, sizeof line, "%.0f %.0f %.0f %.0f", d->avail_width() > 0 ? 1.0f : 0.0f,
             d->avail_height() != 0 ? 1.0f : 0.0f, d->line_height(), d->frame_height());
    d->separator(); // last: in columns it ends the row of every column
    d->label(line);
    float px = 0, py = 0;
    d->pointer_get(&px, &py);
    (void)d->time();
    // Empty calls here; the composite window draws them with content.
    d->log(nullptr, 0.0f, 20.0f, nullptr, 0, nullptr, false);
    d->input_line(nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
    d->slot(nullptr, nullptr);
    d->item_tooltip(nullptr);
    d->item_tooltip_note(nullptr, nullptr);
    d->theme_apply();
    // Each push is undone at once, so nothing is drawn with it; one pop serves colour, size and
    // token pushes alike.
    d->style_color_push("text", 0xFFFFFFFFu);
    d->style_pop();
    d->style_size_push("frame_rounding", 2.0);
    d->style_pop();
    d->style_color_push_token("text", "accent");
    d->style_pop();
    d->font_push("bold", 0.0f);
    d->font_pop();
    d->radial(nullptr, nullptr, 0, 40.0f, 10.0f);
    d->button_padding_push();
    d->button_padding_pop();
    d->clipboard_set(nullptr);
    ImGui::Columns(1);
    d->id_pop();
    ImGui::End();
    ImGui::PopStyleVar(2);
}

// The same items through Dear ImGui alone.
inline void ui_gallery_draw_raw(ui_gallery_state_t *s, void *texture, float x, float y, float w, float h)
{
    ImGui::SetNextWindowPos(ImVec2(x, y), ImGuiCond_Always);
    ImGui::SetNextWindowSize(ImVec2(w, h), ImGuiCond_Always);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6.0f, 2.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4.0f, 1.0f));
    // Another title makes this a window of its own, so both can be open in one frame without
    // sharing ids or scroll position.
    ImGui::Begin("Gallery raw", nullptr, ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize);
    ImGui::PushID("gallery");
    ImGui::Columns(3, "##gallery_columns", false);
    ImGui::TextUnformatted("Label");
    ImGui::SameLine();
    ImGui::TextDisabled("%s", "Dim");
    ImGui::SameLine();
    // The bytes E0, A0 and 40 of the table's colour, divided by 255: 224/255 is 0.88.
    ImGui::TextColored(ImVec4(0.88f, 0.63f, 0.25f, 1.0f), "%s", "Colour");
    ImGui::SameLine();
    ImGui::TextUnformatted("Rich");
    ImGui::BeginGroup();
    ImGui::TextWrapped("%s", "Wrapped text that runs on over the width of the column and wraps.");
    // The raw items carry the same words without the right alignment and the shadow, so this
    // window matches in content, not in every pixel.
    ImGui::TextUnformatted("Right");
    ImGui::TextUnformatted("Shadow");
    ImGui::EndGroup();
    for (int i = 0; i < 6; i++) {
        ImGui::PushID(i);
        // No SameLine for 0 and 3, so they start the two rows of three.
        if (i % 3)
            ImGui::SameLine();
        ImGui::Button("Cell", ImVec2(56.0f, 0.0f));
        ImGui::PopID();
    }
    ImGui::TextUnformatted("raw");
    ImGui::Dummy(ImVec2(1.0f, 4.0f));
    ImGui::Button("Button");
    ImGui::SameLine();
    // Works on a copy, so a click in this window leaves the shared state alone; the numbers below
    // are copied too, and f is reused from control to control.
    bool check = s->check;
    ImGui::Checkbox("Check", &check);
    ImGui::SameLine();
    ImGui::Selectable("Pick", true, 0, ImVec2(60.0f, 0.0f));
    float f = (float)s->slider;
    ImGui::SetNextItemWidth(110.0f);
    ImGui::SliderFloat("Slider", &f, 0.0f, 1.0f);
    f = (float)s->slider_fmt;
    ImGui::SetNextItemWidth(110.0f);
    ImGui::SliderFloat("Format", &f, 0.0f, 10.0f, "%.1f");
    f = (float)s->drag;
    ImGui::SetNextItemWidth(110.0f);
    ImGui::DragFloat("Drag", &f, 0.5f);
    double number = s->number;
    ImGui::NextColumn();
    ImGui::SetNextItemWidth(110.0f);
    ImGui::InputDouble("Number", &number, 0.0, 0.0, "%.0f");
    f = (float)s->staged;
    // Slider, number field and label together make up what the table draws as the one control
    // slider_number.
    ImGui::SetNextItemWidth(50.0f);
    ImGui::SliderFloat("##slider", &f, 0.0f, 10.0f, "%.1f");
    ImGui::SameLine();
    number = s->staged;
    ImGui::SetNextItemWidth(80.0f);
    ImGui::InputDouble("##number", &number, 0.0, 0.0, "%.1f");
    ImGui::SameLine();
    ImGui::TextUnformatted("Staged");
    ImGui::TextUnformatted("Field");
    // Dear ImGui's way of asking for all the width up to the right edge.
    ImGui::SetNextItemWidth(-FLT_MIN);
    ImGui::InputText("##text", s->text, sizeof s->text);
    ImGui::SetNextItemWidth(90.0f);
    ImGui::InputTextWithHint("##hint", "hint", s->hint, sizeof s->hint);
    ImGui::SameLine(0.0f, 12.0f);
    ImGui::SetNextItemWidth(90.0f);
    ImGui::InputText("##secret", s->secret, sizeof s->secret, ImGuiInputTextFlags_Password);
    ImGui::SetNextItemWidth(110.0f);
    if (ImGui::BeginCombo("Combo", "one")) {
        ImGui::Selectable("one", true);
        ImGui::Selectable("two", false);
        ImGui::EndCombo();
    }
    // ColorEdit4 takes floats from 0 to 1: the byte 200 becomes 0.78. The array is local, so an
    // edit lasts no longer than the frame.
    float colour[4] = {s->colour[0] / 255.0f, s->colour[1] / 255.0f, s->colour[2] / 255.0f, s->colour[3] / 255.0f};
    ImGui::SetNextItemWidth(150.0f);
    ImGui::ColorEdit4("Colour", colour);
    ImGui::ProgressBar(0.6f, ImVec2(190.0f, 0.0f));
    // GetItemRectMin refers to the last item, so this has to follow the progress bar directly.
    ImGui::GetWindowDrawList()->AddText(ImGui::GetItemRectMin(), IM_COL32_WHITE, "over");
    ImGui::Image((ImTextureID)texture, ImVec2(24, 24));
    ImGui::SameLine();
    ImGui::Dummy(ImVec2(24, 24));
    ImGui::SameLine();
    ImGui::Image((ImTextureID)texture, ImVec2(24, 24));
    ImGui::SameLine();
    ImGui::Dummy(ImVec2(24, 24));
    ImGui::NextColumn();
    ImGui::Button("Right", ImVec2(60.0f, 0.0f));
    ImGui::TextUnformatted("Section");
    ImGui::Separator();
    if (ImGui::BeginTable("##gt", 2, ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoPadOuterX)) {
        ImGui::TableSetupColumn("", ImGuiTableColumnFlags_WidthFixed, 80.0f);
        ImGui::TableSetupColumn("", ImGuiTableColumnFlags_WidthStretch, 0.0f);
        for (const char *cell : {"a", "b", "c", "d"}) {
            ImGui::TableNextColumn();
            ImGui::TextUnformatted(cell);
        }
        ImGui::EndTable();
    }
    if (ImGui::BeginTabBar("##gtabs")) {
        if (ImGui::BeginTabItem("One")) {
            ImGui::TextUnformatted("Tab one");
            ImGui::EndTabItem();
        }
        if (ImGui::BeginTabItem("Two"))
            ImGui::EndTabItem();
        ImGui::EndTabBar();
    }
    // A child without a border gets no padding unless this flag asks for it.
    ImGui::BeginChild("##gs", ImVec2(0.0f, 40.0f), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
    for (int i = 0; i < 4; i++)
        ImGui::TextUnformatted("Scrolled");
    ImGui::EndChild();
    ImGui::BeginChild("##gs2", ImVec2(120.0f, 24.0f));
    ImGui::TextUnformatted("Plain");
    ImGui::EndChild();
    ImGui::BeginDisabled(true);
    ImGui::Button("Disabled");
    ImGui::EndDisabled();
    ImVec2 r = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(200.0f, 40.0f));
    ImDrawList *list = ImGui::GetWindowDrawList();
    list->AddRectFilled(r, ImVec2(r.x + 40, r.y + 30), IM_COL32(48, 128, 224, 255), 4.0f);
    list->AddRect(ImVec2(r.x + 46, r.y), ImVec2(r.x + 86, r.y + 30), IM_COL32(224, 224, 224, 255), 0.0f, 0, 1.5f);
    list->AddCircleFilled(ImVec2(r.x + 106, r.y + 15), 12.0f, IM_COL32(64, 192, 64, 255));
    list->AddTriangleFilled(ImVec2(r.x + 124, r.y + 30), ImVec2(r.x + 136, r.y), ImVec2(r.x + 148, r.y + 30),
                            IM_COL32(192, 64, 64, 255));
    list->AddLine(ImVec2(r.x + 154, r.y), ImVec2(r.x + 194, r.y + 30), IM_COL32_WHITE, 2.0f);
    list->AddText(ImVec2(r.x + 2, r.y + 30), IM_COL32(255, 255, 0, 255), "text");
    list->AddImage((ImTextureID)texture, ImVec2(r.x + 60, r.y + 30), ImVec2(r.x + 70, r.y + 40));
    ImGui::Separator();
    // A constant text in the place of the four values the gallery formats.
    ImGui::TextUnformatted("1 1 13 19");
    ImGui::Columns(1);
    ImGui::PopID();
    ImGui::End();
    ImGui::PopStyleVar(2);
}

// The selection and the typed line must survive from frame to frame, so the caller holds them.
// Counted from zero, 5 is the line that wraps and 6 the one of mixed runs.
struct ui_gallery_composite_state_t {
    ui_log_state_t log{5, 6, false, true, false, false, false}; // lines 5 and 6 selected
    char line[64] = "/give stone 64";
};

// The log, the command line and the radial menu with the game pointer over
// the radial's second entry.
inline void ui_gallery_composite_draw(const ui_draw_table_t *d, ui_gallery_composite_state_t *s, float x, float y,
                                      float w, float h)
{
    // Each entry holds its text, a colour of its own or 0, and a fade from 0, fully shown, to 1,
    // gone and taking no room.
    static const ui_log_line_t lines[] = {
        {"<c #8cf>Ada</c> joined the game", 0, 0.0f},
        {"<b>Server:</b> welcome \xe2\x80\x94 mind the lava\xe2\x80\xa6", 0, 0.0f},
        {"<c #fc6>Bo</c> has anyone seen my <u>pickaxe</u>?", 0, 0.0f},
        {"A line in its own colour", 0x7BD88FFFu, 0.0f},
        {"<c #f66>Error:</c> unknown command '/tp'", 0, 0.0f},
        {"A long line that wraps over the width of the view, its second half on a line below", 0, 0.0f},
        {"<b>bold</b>, <u>underlined</u> and <c #9cf>coloured</c> runs", 0, 0.0f},
        {"A hidden line takes no room", 0, 1.0f},
        {"This line fades half out", 0, 0.5f},
        {"<c #8cf>Ada</c> <b>left</b> the game", 0, 0.0f},
    };
    static const ui_radial_entry_t entries[] = {
        {"Stone", nullptr, false, nullptr, 0}, {"Dirt", nullptr, false, nullptr, 0},
        {nullptr, UI_GALLERY_TEXTURE, false, nullptr, 0}, {"Glass", nullptr, true, nullptr, 0},
        {"Wood", nullptr, false, nullptr, 0},  {"Sand", nullptr, false, nullptr, 0},
    };
    const float radius = 100.0f, inner = 34.0f;
    ImGui::SetNextWindowPos(ImVec2(x, y), ImGuiCond_Always);
    ImGui::SetNextWindowSize(ImVec2(w, h), ImGuiCond_Always);
    ImGui::Begin("Log, line and radial", nullptr,
                 ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize);
    d->id_push_str("composite");
    const ImVec2 start = ImGui::GetCursorPos();
    // Keeps 240 for the radial on the right: in a window 640 wide the log and command line get
    // 400.
    const float left = w - 2.0f * radius - 40.0f;
    d->log("##gallery_log", left, h - start.y - d->frame_height() - 20.0f, lines, sizeof lines / sizeof lines[0],
           &s->log, true);
    d->width(left);
    d->input_line("##gallery_line", s->line, sizeof s->line, nullptr, nullptr, nullptr, nullptr);
    ImGui::SetCursorPos(ImVec2(w - 2.0f * radius - 22.0f, start.y + 20.0f));
    // Read after the cursor is set and before the radial moves it, because the pointer is claimed
    // in screen coordinates. The circle's centre is taken as 106 right of and below this corner.
    const ImVec2 corner = ImGui::GetCursorScreenPos();
    // Six entries make slices of 60 degrees, counted from straight up at -90. Entry 1 is thus at
    // -30, and with y growing down the pointer lands about 61 right of and 35 above the centre.
    const float slice = 3.14159265f / 3.0f, turn = -3.14159265f / 2.0f + slice; // middle of entry 1
    _ui_game_pointer_claim(corner.x + radius + 6.0f + 70.0f * std::cos(turn),
                           corner.y + radius + 6.0f + 70.0f * std::sin(turn));
    // The claim covers just this call; it is released right after, so that nothing drawn later
    // sees the made-up pointer.
    d->radial("##gallery_radial", entries, (int32_t)(sizeof entries / sizeof entries[0]), radius, inner);
    _ui_game_pointer_release();
    d->id_pop();
    ImGui::End();
}
