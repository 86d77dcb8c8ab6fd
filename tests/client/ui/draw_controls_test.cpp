// The drawing layer's controls in a headless Dear ImGui context, driven by
// synthetic mouse and keys: when each writes the caller's value, what the
// number fields show, the staged slider, key caps, icon tiles, progress and
// caller texts that look like formats.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/graphics/input.h"
#include "engine/intern.h"
#include "tests/client/ui/imgui_headless.h"
#include "ui/ui_draw.h"
#include "ui/ui_later.h"

namespace {

// Runs the drawing functions in real Dear ImGui frames and judges them by returned flags, item
// rectangles, stored state and emitted triangles. A test keeps its controls in a lambda and passes
// it to ui.frame repeatedly, since ImGui handles a control only in frames that draw it. An early
// frame often just measures where a control lies, and later ones aim the mouse there. The intern
// table is started and ended around each test.
class DrawControls : public ::testing::Test {
protected:
    imgui_headless_t ui;
    void SetUp() override { ASSERT_TRUE(intern_init()); }
    void TearDown() override { intern_shutdown(); }

    // A click: press in one frame, release in the next.
    template <typename F> void click(float x, float y, F body)
    {
        // ImGui looks at the mouse state once a frame, so the press and the release each need a
        // frame of their own, with the same body drawn in both.
        ui.mouse(x, y, true);
        ui.frame(body);
        ui.mouse(x, y, false);
        ui.frame(body);
    }
    // The text of the active text field.
    static std::string active_text()
    {
        ImGuiContext &g = *ImGui::GetCurrentContext();
        // The editing state can keep the id of the last field after focus is gone, so its text
        // counts only while that id is also the active one. A zero id means there is no field.
        return g.InputTextState.ID && g.InputTextState.ID == g.ActiveId ? std::string(g.InputTextState.TextA.Data)
                                                                         : std::string("(none)");
    }
};

} // namespace

TEST_F(DrawControls, NumberFieldsShowTheirFormatAndWriteOnceOnCommitRounded)
{
    struct case_t {
        int32_t decimals;
        double start;
        const char *shown; // when the field gains focus
        const char *typed;
        double written;
    };
    // With 0 decimals the written value is rounded, 2.6 to 3. -1 shows the value without padding,
    // 12 is shown with nine decimals, and 2 shapes only the display: -1.255 is written with all
    // three.
    const case_t cases[] = {
        {0, 1.0, "1", "2.6", 3.0},
        {-1, 2.5, "2.5", "0.125", 0.125},
        {12, 1.5, "1.500000000", "7.25", 7.25},
        {2, 3.0, "3.00", "-1.255", -1.255},
    };
    for (const case_t &c : cases) {
        double value = c.start;
        ImRect field;
        int commits = 0;
        std::vector<double> seen;
        auto body = [&] {
            if (ui_input_number("##n", &value, c.decimals))
                commits++;
            field = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
            seen.push_back(value);
        };
        ui.mouse(-100, -100, false);
        ui.frame(body);
        click(field.GetCenter().x, field.GetCenter().y, body);
        EXPECT_EQ(active_text(), c.shown) << c.decimals;
        // The typed text replaces what the focused field showed; appended to the 1 of the first
        // case, 2.6 would read 12.6 and commit as 13.
        ui.type(c.typed);
        ui.frame(body);
        ui.frame(body);
        EXPECT_EQ(value, c.start) << "written before the commit: " << c.decimals;
        click(900, 500, body); // elsewhere: the field loses focus
        ui.frame(body);
        EXPECT_EQ(commits, 1) << c.decimals;
        EXPECT_DOUBLE_EQ(value, c.written) << c.decimals;
    }
}

TEST_F(DrawControls, StagedSliderWritesTheReleasedValueOnceAndLaysOutItsLabel)
{
    double value = 1.0;
    const char *label = "Speed##sp";
    ImVec2 start;
    int commits = 0;
    float staged = 0.0f;
    bool staging = false;
    ImRect last;
    auto body = [&] {
        start = ImGui::GetCursorScreenPos();
        ui_width(400.0f);
        if (ui_slider_number(label, &value, 0.0, 10.0, 0))
            commits++;
        last = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        // Enters the id scope of the label so that both keys hash to the entries in which the
        // slider keeps its drag. With other keys these reads would give the defaults, false and 0.
        ImGui::PushID(label);
        staging = ImGui::GetStateStorage()->GetBool(ImGui::GetID("##staging"));
        staged = ImGui::GetStateStorage()->GetFloat(ImGui::GetID("##staged"));
        ImGui::PopID();
    };
    ui.frame(body);
    const ImGuiStyle &style = ImGui::GetStyle();
    float part = ImGui::CalcTextSize("Speed").x + style.ItemInnerSpacing.x;
    float slider_w = 400.0f - 80.0f - part - style.ItemSpacing.x;
    // The visible part of the label stands after the number field.
    EXPECT_FLOAT_EQ(last.Min.x, start.x + slider_w + style.ItemSpacing.x + 80.0f + style.ItemInnerSpacing.x);
    EXPECT_FLOAT_EQ(last.GetWidth(), ImGui::CalcTextSize("Speed").x);

    float grab = style.GrabMinSize;
    // Finds the mouse position for a value by placing the centre of the grab, with 2 pixels of
    // padding at both ends. For 0 this is start.x + 2 + grab / 2, for 10 it is start.x + slider_w
    // - 2 - grab / 2.
    auto x_of = [&](float v) { return start.x + 2.0f + grab / 2.0f + (slider_w - 4.0f - grab) * v / 10.0f; };
    float y = start.y + ImGui::GetFrameHeight() / 2.0f;
    ui.mouse(x_of(1.0f), y, true);
    ui.frame(body);
    for (float v : {2.0f, 3.5f, 5.0f}) {
        ui.mouse(x_of(v), y, true);
        ui.frame(body);
        EXPECT_EQ(value, 1.0) << "the caller's value moved during the drag";
    }
    EXPECT_TRUE(staging);
    EXPECT_FLOAT_EQ(staged, 5.0f); // what the number field shows
    EXPECT_EQ(commits, 0);
    ui.mouse(x_of(5.0f), y, false);
    ui.frame(body);
    ui.frame(body);
    ui.frame(body);
    EXPECT_EQ(commits, 1);
    EXPECT_EQ(value, 5.0);
    EXPECT_FALSE(staging);

    // A label that is all id draws no text and gives its room to the slider.
    label = "##quiet";
    // The body holds label by reference and now draws a new control. With no label part the item
    // gap cancels out, so the number field starts at start.x + 320 and is the last item, 80 wide.
    ui.frame(body);
    EXPECT_FLOAT_EQ(last.Min.x, start.x + (400.0f - 80.0f - style.ItemSpacing.x) + style.ItemSpacing.x);
    EXPECT_FLOAT_EQ(last.GetWidth(), 80.0f);
}

TEST_F(DrawControls, ACheckboxWithoutAValueReportsTheClickAndStaysUnchecked)
{
    ImRect box;
    int clicks = 0;
    auto null_body = [&] {
        if (ui_checkbox("##c", nullptr))
            clicks++;
        // The last click of the test reuses this rectangle with another body, which works because
        // that body draws the same label at the same place.
        box = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    };
    ui.frame(null_body);
    click(box.GetCenter().x, box.GetCenter().y, null_body);
    EXPECT_EQ(clicks, 1);
    ui.mouse(-100, -100, false);
    int null_vertices = 0, unchecked_vertices = 0, checked_vertices = 0;
    ui.frame([&] {
        null_body();
        null_vertices = ui.last_list ? 0 : 0;
    });
    null_vertices = ui.last_list->VtxBuffer.Size;
    bool off = false, on = true;
    ui.frame([&] { ui_checkbox("##c", &off); });
    unchecked_vertices = ui.last_list->VtxBuffer.Size;
    ui.frame([&] { ui_checkbox("##c", &on); });
    checked_vertices = ui.last_list->VtxBuffer.Size;
    // The check mark adds vertices, so the counts tell a checked box from an unchecked one without
    // reading pixels.
    EXPECT_NE(checked_vertices, unchecked_vertices);
    EXPECT_EQ(null_vertices, unchecked_vertices);

    // With a value the click writes the new state.
    click(box.GetCenter().x, box.GetCenter().y, [&] { ui_checkbox("##c", &off); });
    EXPECT_TRUE(off);
}

TEST_F(DrawControls, ColourChannelsTypedInComeBackAsTheSameBytes)
{
    // Values around the middle and at both ends, where a byte turned into a fraction of 255 and
    // back could come out one off.
    for (int typed : {1, 127, 128, 129, 200, 254, 255}) {
        uint8_t rgba[4] = {0, 0, 0, 255};
        ImRect edit;
        int changes = 0;
        auto body = [&] {
            if (ui_color_picker(nullptr, rgba))
                changes++;
            edit = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        };
        ui.mouse(-100, -100, false);
        ui.frame(body);
        ImGui::GetIO().KeyCtrl = true; // Ctrl+click turns the red drag field into a text field
        click(edit.Min.x + 6.0f, edit.GetCenter().y, body);
        // Ctrl is let go before typing because ImGui text fields ignore characters while it is
        // held.
        ImGui::GetIO().KeyCtrl = false;
        ui.type(std::to_string(typed).c_str());
        ui.frame(body);
        ui.key(ImGuiKey_Enter, true);
        ui.frame(body);
        ui.key(ImGuiKey_Enter, false);
        ui.frame(body);
        EXPECT_GE(changes, 1) << typed;
        EXPECT_EQ(rgba[0], typed);
        EXPECT_EQ(rgba[3], 255);
    }
}

TEST_F(DrawControls, ProgressIsClampedToEmptyAndFull)
{
    struct case_t {
        float fraction;
        double filled; // share of the bar
    };
    for (const case_t c : {case_t{1.7f, 1.0}, case_t{-0.2f, 0.0}, case_t{0.5f, 0.5}}) {
        double area = 0.0;
        ImRect bar;
        ui.frame([&] {
            ImDrawList *list = ImGui::GetWindowDrawList();
            // Only indices added after this point are measured, so triangles already in the
            // window's list stay out of the sum.
            int i0 = list->IdxBuffer.Size;
            ui_progress(c.fraction, "", 200.0f, 20.0f);
            bar = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
            area = draw_area(list, i0, list->IdxBuffer.Size, ImGui::GetColorU32(ImGuiCol_PlotHistogram));
        });
        EXPECT_NEAR(area / (bar.GetWidth() * bar.GetHeight()), c.filled, 0.05) << c.fraction;
    }
}

TEST_F(DrawControls, KeyCapCaptions)
{
    struct case_t {
        const char *binding, *caption, *texture;
    };
    // With Ctrl a caret stands before the letter, and the letter's case carries Shift: ^K has it,
    // ^k does not. The order of the modifiers does not matter, and a lone modifier loses its side.
    // Mouse and wheel names also give a texture path in lower case with underscores.
    const case_t cases[] = {
        {"Ctrl+Shift+K", "^K", ""},
        {"Shift+Ctrl+K", "^K", ""},
        {"Ctrl+K", "^k", ""},
        {"K", "k", ""},
        {"Shift+K", "K", ""},
        {"Left Shift", "Shift", ""},
        {"Right Ctrl", "Ctrl", ""},
        {"F2", "F2", ""},
        {"", "?", ""},
        {"Mouse Right", "Mouse Right", "base:textures/ui/input/mouse_right"},
        {"Wheel Up", "Wheel Up", "base:textures/ui/input/wheel_up"},
    };
    for (const case_t &c : cases) {
        char caption[32], texture[96];
        ui_keycap_caption(c.binding, caption, sizeof caption, texture, sizeof texture);
        EXPECT_STREQ(caption, c.caption) << c.binding;
        EXPECT_STREQ(texture, c.texture) << c.binding;
    }
    // An action nobody registered: a cap with "?".
    ImVec2 size;
    ui.frame([&] {
        ui_keycap("test:nothing", 0.0f);
        size = ImGui::GetItemRectSize();
    });
    EXPECT_FLOAT_EQ(size.y, 20.0f);
    // Size 0 gives a height of 20. The width is the caption plus 10 of padding, but not below the
    // height, so a short caption leaves a square cap.
    EXPECT_FLOAT_EQ(size.x, std::max(20.0f, 10.0f + ImGui::CalcTextSize("?").x));
}

TEST_F(DrawControls, KeyCapsOfRegisteredActionsShowTheirBinding)
{
    ASSERT_TRUE(input_init());
    ImVec2 crouch, mouse;
    int images = 0;
    auto draw = [&] {
        ui_keycap("crouch", 24.0f); // "Left Ctrl": the cap "Ctrl"
        crouch = ImGui::GetItemRectSize();
        ui_keycap("secondary", 24.0f); // "Mouse Right"
        mouse = ImGui::GetItemRectSize();
    };
    ui.frame(draw);
    EXPECT_FLOAT_EQ(crouch.x, std::max(24.0f, 12.0f + ImGui::CalcTextSize("Ctrl").x));
    EXPECT_FLOAT_EQ(mouse.x, std::max(24.0f, 12.0f + ImGui::CalcTextSize("Mouse Right").x));
    // With the mouse button's picture the cap is that picture, square.
    ui_standin_texture_set("base:textures/ui/input/mouse_right", (void *)(intptr_t)0x300);
    ui.frame(draw);
    for (const ImDrawCmd &cmd : ui.last_list->CmdBuffer)
        images += cmd.TextureId == (ImTextureID)(intptr_t)0x300;
    // TearDown covers neither the texture nor the input system, so the test undoes both itself.
    ui_standin_texture_set("base:textures/ui/input/mouse_right", nullptr);
    input_shutdown();
    EXPECT_EQ(images, 1);
    EXPECT_FLOAT_EQ(mouse.x, 24.0f);
    EXPECT_FLOAT_EQ(mouse.y, 24.0f);
}

TEST_F(DrawControls, IconTilesBadgeTheItemIconAndShadeTheirProgress)
{
    // The tile is given base:rock, and its texture is found under that name with item: in front.
    // The pointer values are tags to compare with TextureId.
    ui_standin_texture_set("item:base:rock", (void *)(intptr_t)0x100);
    ui_standin_texture_set("base:badge", (void *)(intptr_t)0x200);
    ImVec2 p0;
    // The rectangles start inverted, so the first vertex added sets both corners. If an image is
    // not drawn, its rectangle stays inverted and the checks below fail.
    ImRect badge(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX), icon = badge;
    double shade = 0.0;
    const float s = 40.0f;
    ui.frame([&] {
        p0 = ImGui::GetCursorScreenPos();
        ImDrawList *list = ImGui::GetWindowDrawList();
        int i0 = list->IdxBuffer.Size;
        ui_icon_tile("base:badge", "base:rock", "R", s, 0.25f, false);
        shade = draw_area(list, i0, list->IdxBuffer.Size, IM_COL32(0, 0, 0, 150));
    });
    for (const ImDrawCmd &cmd : ui.last_list->CmdBuffer) {
        ImRect *into = cmd.TextureId == (ImTextureID)(intptr_t)0x200   ? &badge
                       : cmd.TextureId == (ImTextureID)(intptr_t)0x100 ? &icon
                                                                        : nullptr;
        for (unsigned i = 0; into && i < cmd.ElemCount; i++)
            into->Add(ui.last_list->VtxBuffer[ui.last_list->IdxBuffer[cmd.IdxOffset + i]].pos);
    }
    ui_standin_texture_set("item:base:rock", nullptr);
    ui_standin_texture_set("base:badge", nullptr);
    // At 40 pixels the icon is inset by 3.2, the badge begins at 20.8 and ends at the tile's edge,
    // and the shade covers 1600 x 0.25 = 400 with 40 to spare.
    EXPECT_FLOAT_EQ(icon.Min.x, p0.x + 0.08f * s);
    EXPECT_FLOAT_EQ(icon.Max.y, p0.y + s - 0.08f * s);
    EXPECT_FLOAT_EQ(badge.Min.x, p0.x + 0.52f * s);
    EXPECT_FLOAT_EQ(badge.Min.y, p0.y + 0.52f * s);
    EXPECT_FLOAT_EQ(badge.Max.x, p0.x + s);
    EXPECT_NEAR(shade, s * s * 0.25, s * s * 0.25 * 0.1); // the lower quarter, rounded corners aside
}

TEST_F(DrawControls, CallerTextsAreShownAsTheyStandNeverAsFormats)
{
    // Formatting would change the width, for instance by turning %% into one sign, so equal widths
    // show that the text was drawn as given.
    const char *text = "100%s done %d%% %n";
    float width = 0.0f;
    std::vector<float> widths;
    ui.frame([&] {
        width = ImGui::CalcTextSize(text).x;
        ui_label(text);
        widths.push_back(ImGui::GetItemRectSize().x);
        ui_label_disabled(text);
        widths.push_back(ImGui::GetItemRectSize().x);
        ui_label_colored(text, 0xFF0000FFu);
        widths.push_back(ImGui::GetItemRectSize().x);
        ui_label_right(text, false);
        widths.push_back(ImGui::GetItemRectSize().x);
        ui_label_center(text, true);
        widths.push_back(ImGui::GetItemRectSize().x);
        ui_label_shadow(text);
        widths.push_back(ImGui::GetItemRectSize().x);
        ui_field_label(text);
        widths.push_back(ImGui::GetItemRectSize().x);
    });
    for (size_t i = 0; i < widths.size(); i++)
        EXPECT_FLOAT_EQ(widths[i], width) << i;
}

TEST_F(DrawControls, TextFieldsEditInPlaceAndCommitOnceWhenLeft)
{
    char buffer[16] = "ab";
    ImRect field;
    int commits = 0;
    auto body = [&] {
        if (ui_input_text_hint(nullptr, "name", buffer, sizeof buffer))
            commits++;
        field = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        // A null buffer or a size of 0 must report no change. Both calls come after field is
        // taken, so they cannot disturb the rectangle.
        EXPECT_FALSE(ui_input_text("##none", nullptr, 8));
        EXPECT_FALSE(ui_input_secret(nullptr, buffer, 0));
    };
    ui.frame(body);
    // A click right of the text puts the cursor behind ab, so cd is appended.
    click(field.Max.x - 4.0f, field.GetCenter().y, body);
    ui.type("cd");
    ui.frame(body);
    EXPECT_STREQ(buffer, "abcd"); // in place while typing
    EXPECT_EQ(commits, 0);
    ui.key(ImGuiKey_Enter, true);
    ui.frame(body);
    ui.key(ImGuiKey_Enter, false);
    ui.frame(body);
    ui.frame(body);
    // Typing changed the buffer without a report; Enter gives the single one, and the frames after
    // it must add none.
    EXPECT_EQ(commits, 1);
}
