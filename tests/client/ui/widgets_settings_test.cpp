// The `setting` and `keybind` kinds inside a real window (real UI Lua session,
// configuration, locale and input actions, headless Dear ImGui driven by a
// synthetic mouse and keyboard): numeric controls stage while moved and write
// once on release, selects and texts write by kind and setter, and key
// bindings show their state and capture or clear.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "client/graphics/input.h"
#include "engine/config.h"
#include "engine/locale.h"
#include "tests/client/ui/ui_window_fixture.h"
#include "ui/widgets_settings.h"

namespace {

// A kind drawn after each setting: where the setting's control frame was.
ImRect g_frame;
void probe_render(ui_widget_t *, uint64_t)
{
    g_frame = ImGui::GetCurrentContext()->LastItemData.NavRect;
}
void probe_free(ui_widget_t *) {}

int g_writes = 0;
void count_write(event_t *, void *)
{
    g_writes++;
}

class UiSettingKinds : public ui_window_test_t {
protected:
    uint64_t window = 0;
    uint64_t listener = 0;

    void SetUp() override
    {
        ui_window_test_t::SetUp();
        const ui_widget_type_t probe = {"test_probe", nullptr, probe_render, probe_free};
        ASSERT_TRUE(ui_widget_type_register(&probe));
        define("lang/en_us.json", R"({"lang_name": "English", "ui": {"input": {"press_key": "PRESS",
            "unbound": "NONE", "clear": "CLEAR"}}})");
        define("lang/de_de.json", R"({"lang_name": "Deutsch"})");
        define("ui/rows.json", R"({"attributes": {"remember": false, "width": 700, "height": 400, "title": false},
            "components": [{"type": "list", "bind": "$.rows",
                            "item": [{"type": "setting"}, {"type": "test_probe"}]},
                           {"type": "list", "bind": "$.binds", "item": [{"type": "keybind"}]}]})");
        load();
        ASSERT_NE(locale_init(), nullptr);
        ASSERT_TRUE(input_init());
        ui_settings_state_reset();
        g_writes = 0;
        listener = events_listen(events_type_register("config:changed"), count_write, nullptr);
        window = ui_window_open("base:ui/rows");
        ASSERT_NE(window, 0u);
    }
    void TearDown() override
    {
        events_unlisten(listener);
        input_shutdown();
        locale_shutdown(locale_instance_get());
        ui_window_test_t::TearDown();
        ui_widget_type_unregister("test_probe");
    }
    void rows(const std::string &json) { ASSERT_TRUE(ui_lua_model_set_json(window, json.c_str())); }
    // One frame with the mouse at (x, y), held or not.
    void at(float x, float y, bool down)
    {
        ui.mouse(x, y, down);
        frame();
    }
    int writes()
    {
        events_flush();
        return g_writes;
    }
    // The text the window drew, read back from its glyph quads.
    std::string drawn()
    {
        char name[64];
        snprintf(name, sizeof name, "###uiwin_%llu", (unsigned long long)window);
        const ImGuiWindow *w = imgui_window(name);
        std::string out;
        if (!w)
            return out;
        const ImDrawList *list = w->DrawList;
        const ImFont *font = ImGui::GetFont();
        for (int i = 0; i + 3 < list->VtxBuffer.Size; i++) {
            const ImDrawVert &a = list->VtxBuffer[i], &c = list->VtxBuffer[i + 2];
            for (const ImFontGlyph &g : font->Glyphs)
                if (g.Visible && a.uv.x == g.U0 && a.uv.y == g.V0 && c.uv.x == g.U1 && c.uv.y == g.V1) {
                    out += (char)g.Codepoint;
                    i += 3;
                    break;
                }
        }
        return out;
    }
    void drag_from_left_to(float fraction)
    {
        const float y = (g_frame.Min.y + g_frame.Max.y) / 2;
        at(g_frame.Min.x + 2, y, false);
        at(g_frame.Min.x + 2, y, true);
        at(g_frame.Min.x + g_frame.GetWidth() * fraction, y, true);
    }
};

} // namespace

TEST_F(UiSettingKinds, APercentSliderShowsTheMovingValueAndWritesTheFractionOnceOnRelease)
{
    config_meta_t m{"base:ui.settings.groups.audio", nullptr, 0, 1, 0, 0};
    ASSERT_TRUE(config_float_register("audio.volume.master", 1.0, "", &m));
    rows(R"({"rows": [{"key": "audio.volume.master", "kind": "float", "control": "percent", "label": "Master",
        "value": "1", "number": 1, "min": 0, "max": 1, "step": 0, "ranged": true}]})");
    frame();
    ASSERT_GT(g_frame.GetWidth(), 50.0f);
    const int before = writes();
    // Grabbed at the left end, the slider jumps to 0 and then follows the mouse.
    drag_from_left_to(0.5f);
    at(g_frame.Min.x + g_frame.GetWidth() * 0.5f, (g_frame.Min.y + g_frame.Max.y) / 2, true);
    char key[64];
    double staged = -1;
    ASSERT_TRUE(ui_settings_staging_get(key, sizeof key, &staged));
    EXPECT_STREQ(key, "audio.volume.master");
    EXPECT_NEAR(staged, 0.5, 0.02);
    EXPECT_NE(drawn().find("50%"), std::string::npos) << drawn();
    EXPECT_EQ(writes(), before); // nothing stored while moving
    EXPECT_DOUBLE_EQ(config_float_get("audio.volume.master"), 1.0);
    at(g_frame.Min.x + g_frame.GetWidth() * 0.5f, (g_frame.Min.y + g_frame.Max.y) / 2, false);
    EXPECT_EQ(writes(), before + 1);
    EXPECT_NEAR(config_float_get("audio.volume.master"), 0.5, 0.02);
    EXPECT_FALSE(ui_settings_staging_get(nullptr, 0, nullptr));
}

TEST_F(UiSettingKinds, SteppedSlidersSnapFromTheirMinimumAndIntegerDragFieldsWriteIntegers)
{
    config_meta_t f{"test:g", nullptr, 0.1, 1.1, 0.05, 0};
    ASSERT_TRUE(config_float_register("test.fine", 0.6, "", &f));
    config_meta_t i{"test:g", nullptr, 0, 0, 0, 0};
    ASSERT_TRUE(config_int_register("test.count", 5, "", &i));
    rows(R"({"rows": [{"key": "test.fine", "kind": "float", "control": "slider", "label": "Fine", "value": "0.6",
        "number": 0.6, "min": 0.1, "max": 1.1, "step": 0.05, "ranged": true}]})");
    frame();
    EXPECT_NE(drawn().find("0.60"), std::string::npos) << drawn(); // two decimals for a step of 0.05
    drag_from_left_to(0.33f);
    double staged = 0;
    ASSERT_TRUE(ui_settings_staging_get(nullptr, 0, &staged));
    const double steps = (staged - 0.1) / 0.05;
    EXPECT_NEAR(steps, std::round(steps), 1e-6) << staged;
    EXPECT_GT(staged, 0.3);
    EXPECT_LT(staged, 0.5);
    at(g_frame.Min.x + g_frame.GetWidth() * 0.33f, (g_frame.Min.y + g_frame.Max.y) / 2, false);
    EXPECT_NEAR(config_float_get("test.fine"), staged, 1e-6);

    rows(R"({"rows": [{"key": "test.count", "kind": "int", "control": "drag", "label": "Count", "value": "5",
        "number": 5, "min": 0, "max": 0, "step": 0, "ranged": false}]})");
    frame();
    const float y = (g_frame.Min.y + g_frame.Max.y) / 2, x = g_frame.Min.x + 20;
    at(x, y, false);
    at(x, y, true);
    // Dear ImGui drags by mouse_delta x speed once past its threshold of
    // a few pixels; a speed of 1 a pixel moves it by whole units.
    at(x + 10, y, true);
    at(x + 17, y, true);
    ASSERT_TRUE(ui_settings_staging_get(nullptr, 0, &staged));
    EXPECT_GT(staged, 5.0);
    at(x + 17, y, false);
    EXPECT_EQ(config_int_get("test.count"), (int64_t)staged);
    EXPECT_DOUBLE_EQ(staged, std::trunc(staged));
}

TEST_F(UiSettingKinds, ChecksSelectsAndTextsWriteByKindAndSetter)
{
    config_meta_t g{"test:g", nullptr, 0, 0, 0, 0};
    ASSERT_TRUE(config_bool_register("test.flag", false, "", &g));
    ASSERT_TRUE(config_int_register("test.number", 7, "", &g));
    ASSERT_TRUE(config_string_register("test.word", "old", "", &g));

    // A checkbox flips on a click.
    rows(R"({"rows": [{"key": "test.flag", "kind": "bool", "control": "checkbox", "label": "Flag", "value": "false"}]})");
    frame();
    const float cy = (g_frame.Min.y + g_frame.Max.y) / 2;
    at(g_frame.Min.x + 5, cy, false);
    at(g_frame.Min.x + 5, cy, true);
    at(g_frame.Min.x + 5, cy, false);
    EXPECT_TRUE(config_bool_get("test.flag"));

    // A select whose setter is the locale writes the language, not the row's key.
    rows(R"({"rows": [{"key": "test.word", "kind": "string", "control": "select", "label": "Language", "value": "en_us",
        "setter": "locale", "options": [{"value": "en_us", "label": "English"}, {"value": "de_de", "label": "Deutsch"}]}]})");
    frame();
    EXPECT_NE(drawn().find("English"), std::string::npos) << drawn(); // the preview is the option's label
    const float sy = (g_frame.Min.y + g_frame.Max.y) / 2;
    at(g_frame.Min.x + 5, sy, false);
    at(g_frame.Min.x + 5, sy, true);
    at(g_frame.Min.x + 5, sy, false);
    frame();
    ImGuiWindow *popup = imgui_window("##Combo_00");
    ASSERT_NE(popup, nullptr);
    ASSERT_TRUE(popup->Active);
    // Items stack from the popup's content start, one line and spacing each.
    const float item_h = ImGui::GetFontSize() + ImGui::GetStyle().ItemSpacing.y;
    const ImVec2 second(popup->DC.CursorStartPos.x + 10, popup->DC.CursorStartPos.y + item_h * 1.5f);
    at(second.x, second.y, false);
    at(second.x, second.y, true);
    at(second.x, second.y, false);
    char code[16];
    locale_code_get(code);
    EXPECT_STREQ(code, "de_de");
    char *word = config_string_get("test.word");
    EXPECT_STREQ(word, "old");
    mem_free(word);

    // An integer text is written only when it reads as one.
    rows(R"({"rows": [{"key": "test.number", "kind": "int", "control": "text", "label": "Number", "value": "7"}]})");
    frame();
    const float ty = (g_frame.Min.y + g_frame.Max.y) / 2;
    for (const char *typed : {"12a", "42"}) {
        at(g_frame.Min.x + 5, ty, false);
        at(g_frame.Min.x + 5, ty, true);
        at(g_frame.Min.x + 5, ty, false);
        ui.key(ImGuiKey_End, true);
        frame();
        ui.key(ImGuiKey_End, false);
        for (int k = 0; k < 4; k++) {
            ui.key(ImGuiKey_Backspace, true);
            frame();
            ui.key(ImGuiKey_Backspace, false);
            frame();
        }
        ui.type(typed);
        frame();
        EXPECT_NE(drawn().find(typed), std::string::npos) << typed << " " << drawn(); // the field keeps the typing
        ui.key(ImGuiKey_Enter, true);
        frame();
        ui.key(ImGuiKey_Enter, false);
        frame();
        EXPECT_EQ(config_int_get("test.number"), strcmp(typed, "42") ? 7 : 42) << typed;
    }
}

TEST_F(UiSettingKinds, AKeybindShowsItsBindingCapturesAndClears)
{
    const uint32_t slot = input_action_register("test:wave", "K");
    ASSERT_NE(slot, (uint32_t)INPUT_NONE);
    rows(R"({"binds": [{"action": "test:wave", "label": "Wave"}, {"action": "test:nobody", "label": "Ghost"}]})");
    frame();
    std::string text = drawn();
    EXPECT_NE(text.find("Wave"), std::string::npos) << text;
    EXPECT_NE(text.find("K"), std::string::npos) << text;
    EXPECT_NE(text.find("CLEAR"), std::string::npos) << text;
    EXPECT_EQ(text.find("Ghost"), std::string::npos) << text; // an unknown action draws nothing

    input_rebind_begin(slot);
    frame();
    text = drawn();
    EXPECT_NE(text.find("PRESS"), std::string::npos) << text;
    EXPECT_EQ(text.find("CLEAR"), std::string::npos) << text;
    input_rebind_cancel();

    ASSERT_TRUE(input_binding_set(slot, ""));
    frame();
    text = drawn();
    EXPECT_NE(text.find("NONE"), std::string::npos) << text;
    EXPECT_EQ(text.find("CLEAR"), std::string::npos) << text;
}
