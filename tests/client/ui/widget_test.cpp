// The widget tree inside real windows (real UI Lua session, headless Dear
// ImGui): colour parsing and the JSON accessors, the kind registry and the
// plug-in table with its limits, replacement of a built-in kind, kinds that
// go while their widgets live, bound labels, the slider's snapped drag, the
// command line's history and completion, and the failure table.
#include "tests/client/ui/ui_window_fixture.h"

#include <cstring>
#include <string>
#include <vector>

#include "engine/commands.h"
#include "engine/plugin_context.h"
#include "ui/ui_draw.h"
#include "ui/ui_theme.h"

namespace {

// The callbacks below are plain functions, so what they see goes into file-wide counters. One set
// per plug-in lets a test tell which owner's code ran.
struct plugin_counts_t {
    int parsed = 0, rendered = 0, freed = 0;
    std::vector<void *> freed_states;
};
plugin_counts_t g_old, g_new;
// Shared by every kind registered with label_kind_render, whatever its name, so the count makes
// sense only while a single such kind has widgets on screen.
int g_label_kind_draws = 0;

// Ignores the attributes and gives each widget its own block, so the number of frees can be
// matched against the number of parses.
bool old_parse(plugin_context_t *, const json_value_t *, void **state)
{
    g_old.parsed++;
    *state = mem_alloc(16); // freed only by old_free: a leak shows under ASan
    return true;
}
void old_render(plugin_context_t *, void *, const ui_plugin_widget_args_t *, uint64_t)
{
    g_old.rendered++;
}
// The address is noted before the block goes; entries in freed_states may be compared but not
// followed.
void old_free(plugin_context_t *, void *state)
{
    g_old.freed++;
    g_old.freed_states.push_back(state);
    mem_free(state);
}
void new_render(plugin_context_t *, void *, const ui_plugin_widget_args_t *, uint64_t)
{
    g_new.rendered++;
}
// Its kind is registered without a parse function, so there is no state to release and only the
// calls are counted.
void new_free(plugin_context_t *, void *)
{
    g_new.freed++;
}
// Submits no Dear ImGui item, so the counter is the only trace that a widget of this kind was
// drawn.
void label_kind_render(ui_widget_t *, uint64_t)
{
    g_label_kind_draws++;
}
void kind_free(ui_widget_t *) {}
// Returning false is how a kind rejects its attributes. The last test shows that this is logged
// and the widget is kept.
bool refuse_parse(ui_widget_t *, const json_value_t *)
{
    return false;
}
// The commands exist only to be completed by name; the test that registers them does not run them.
bool command_noop(const command_context_t *, uint64_t, const char *const *, void *)
{
    return true;
}

class UiWidget : public ui_window_test_t {
protected:
    // The counters outlive a test, so they are cleared here, or draws and frees from an earlier
    // test would add to the exact counts expected later.
    void SetUp() override
    {
        ui_window_test_t::SetUp();
        g_old = {};
        g_new = {};
        g_label_kind_draws = 0;
    }
    // Vertices the window with that handle drew in the last frame.
    int vertices(uint64_t handle, const char *title = "")
    {
        // Dear ImGui takes a window's ID from the part starting at ###, so the handle keeps
        // windows apart even when their titles are equal.
        char name[64];
        snprintf(name, sizeof name, "%s###uiwin_%llu", title, (unsigned long long)handle);
        // -1 sets a window that does not exist apart from one that drew nothing, which gives 0.
        ImGuiWindow *w = imgui_window(name);
        return w ? w->DrawList->VtxBuffer.Size : -1;
    }
    // Parse errors are not checked here, so the text has to be valid JSON.
    static json_doc_t parse(const char *text)
    {
        json_doc_t doc;
        doc.Parse(text);
        return doc;
    }
};

} // namespace

TEST(UiColour, OnlyHashWithSixOrEightHexDigitsParses)
{
    // The packed value holds red in the lowest byte and alpha in the highest: #11223380 becomes
    // 0x80332211. With six digits alpha is FF, so #ff0000 becomes 0xFF0000FF.
    struct case_t {
        const char *text;
        bool ok;
        uint32_t packed;
    };
    const case_t cases[] = {
        {"#ff0000", true, 0xFF0000FFu},   {"#11223380", true, 0x80332211u}, {"#AbCdEf", true, 0xFFEFCDABu},
        {"#abc", false, 0},               {"#12345", false, 0},             {"#1234567", false, 0},
        {"#123456789", false, 0},         {"ff0000", false, 0},             {"#gg0000", false, 0},
        {"", false, 0},                   {nullptr, false, 0},
    };
    for (const case_t &c : cases) {
        // Starts as a value none of the cases expects, so a parse that returns true without
        // writing the colour fails the comparison.
        uint32_t out = 0xDEADBEEF;
        EXPECT_EQ(ui_color_parse(c.text, &out), c.ok) << (c.text ? c.text : "(null)");
        if (c.ok)
            EXPECT_EQ(out, c.packed) << c.text;
    }
}

TEST(UiJson, AccessorsGiveTheDefaultForAnythingButTheRightType)
{
    // 4000000000 is above 2147483647, the largest signed 32-bit value, so reading "u" through a
    // signed int would not give the number back.
    json_doc_t doc;
    doc.Parse(R"({"s": "text", "b": true, "i": -3, "u": 4000000000, "r": 2.5, "n": null})");
    json_doc_t array;
    array.Parse("[1]");
    EXPECT_STREQ(ui_json_str(&doc, "s"), "text");
    EXPECT_EQ(ui_json_str(&doc, "b"), nullptr);
    EXPECT_EQ(ui_json_str(&doc, "absent"), nullptr);
    EXPECT_EQ(ui_json_str(nullptr, "s"), nullptr);
    EXPECT_EQ(ui_json_str(&array, "s"), nullptr);
    EXPECT_EQ(ui_json_str(&doc, nullptr), nullptr);
    // Each default is chosen to expose its source: here true can only come from the document,
    // while in the next check true can only be the default, as "s" is a string.
    EXPECT_TRUE(ui_json_bool(&doc, "b", false));
    EXPECT_TRUE(ui_json_bool(&doc, "s", true));
    EXPECT_FALSE(ui_json_bool(&doc, "n", false));
    EXPECT_DOUBLE_EQ(ui_json_num(&doc, "i", 0), -3.0);
    EXPECT_DOUBLE_EQ(ui_json_num(&doc, "u", 0), 4000000000.0);
    EXPECT_DOUBLE_EQ(ui_json_num(&doc, "r", 0), 2.5);
    EXPECT_DOUBLE_EQ(ui_json_num(&doc, "s", 7), 7.0);
    EXPECT_DOUBLE_EQ(ui_json_num(nullptr, "r", 9), 9.0);
}

TEST_F(UiWidget, TheRegistryHoldsSixtyFourKindsAndThePluginTableThirtyTwo)
{
    // Kinds registered before the test count towards the limit, so only the remaining places are
    // filled.
    const uint64_t before = ui_widget_type_count();
    // All names are built before the first registration. Growing the vector later could move the
    // strings and invalidate c_str() pointers already handed out.
    std::vector<std::string> names;
    for (uint64_t i = before; i < UI_WIDGET_TYPES_MAX; i++)
        names.push_back("fill_" + std::to_string(i));
    for (const std::string &n : names) {
        const ui_widget_type_t kind = {n.c_str(), nullptr, label_kind_render, kind_free};
        ASSERT_TRUE(ui_widget_type_register(&kind)) << n;
    }
    const ui_widget_type_t extra = {"one_too_many", nullptr, label_kind_render, kind_free};
    EXPECT_FALSE(ui_widget_type_register(&extra));
    const ui_widget_type_t again = {names.back().c_str(), nullptr, label_kind_render, kind_free};
    EXPECT_TRUE(ui_widget_type_register(&again)); // a replacement needs no room
    const ui_widget_type_t no_render = {"x", nullptr, nullptr, kind_free};
    EXPECT_FALSE(ui_widget_type_register(&no_render));
    for (const std::string &n : names)
        EXPECT_TRUE(ui_widget_type_unregister(n.c_str()));
    EXPECT_FALSE(ui_widget_type_unregister("fill_x"));

    // Two contexts act as two owners. The loop below registers the full limit for the first one,
    // so it needs a plug-in table with no entries left over from elsewhere.
    plugin_context_t a{}, b{};
    std::vector<std::string> plugin_names;
    for (int i = 0; i < UI_WIDGET_PLUGIN_TYPES_MAX; i++)
        plugin_names.push_back("probe:kind" + std::to_string(i));
    for (const std::string &n : plugin_names) {
        const ui_plugin_widget_t desc = {n.c_str(), nullptr, old_render, nullptr};
        ASSERT_TRUE(ui_widget_plugin_register(&a, &desc)) << n;
    }
    // Refused for a while the table is full; the same descriptor succeeds for b once kind0 has
    // given up its entry.
    const ui_plugin_widget_t more = {"probe:more", nullptr, old_render, nullptr};
    EXPECT_FALSE(ui_widget_plugin_register(&a, &more));
    EXPECT_FALSE(ui_widget_plugin_unregister(&b, "probe:kind0")); // another plug-in's kind
    EXPECT_TRUE(ui_widget_type_find("probe:kind0", nullptr));
    EXPECT_TRUE(ui_widget_plugin_unregister(&a, "probe:kind0"));
    EXPECT_FALSE(ui_widget_type_find("probe:kind0", nullptr));
    EXPECT_TRUE(ui_widget_plugin_register(&b, &more)); // the freed entry
    // Each call removes one owner's kinds: by now a has all but kind0 and b has only probe:more,
    // so both calls are needed to get back to the starting count.
    ui_widget_plugin_unregister_all(&a);
    ui_widget_plugin_unregister_all(&b);
    EXPECT_EQ(ui_widget_type_count(), before);
}

TEST_F(UiWidget, ARegisteredLabelReplacesTheBuiltInForWindowsOpenedAfterwards)
{
    define("ui/a.json", R"({"attributes": {"title": false, "remember": false},
        "components": [{"type": "label", "text": "Hello"}]})");
    load();
    const uint64_t before = ui_window_open("base:ui/a");
    frame();
    const int drawn = vertices(before);
    EXPECT_GT(drawn, 0);
    const ui_widget_type_t label = {"label", nullptr, label_kind_render, kind_free};
    ASSERT_TRUE(ui_widget_type_register(&label));
    ASSERT_TRUE(ui_widget_type_register(&label)); // replaced again: the old record lives on in no widget
    // The same definition is opened a second time. A widget is tied to its kind when its window
    // opens, so the two windows draw their labels with different code.
    const uint64_t after = ui_window_open("base:ui/a");
    frame();
    EXPECT_EQ(g_label_kind_draws, 1); // the new window only: the first keeps the built-in label
    // Gone from the registry while the window lives: its widgets keep their record.
    ASSERT_TRUE(ui_widget_type_unregister("label"));
    frame();
    EXPECT_EQ(g_label_kind_draws, 2);
    ui_window_close(after);
    frame();
}

TEST_F(UiWidget, APluginKindThatGoesHandsItsStatesBackAndNeverCallsItsSuccessor)
{
    // Two widgets of one kind, so a count of 2 shows that parse, render and free run per widget
    // and not per kind.
    define("ui/p.json", R"({"attributes": {"remember": false},
        "components": [{"type": "probe:gauge"}, {"type": "probe:gauge"}]})");
    load();
    plugin_context_t owner{}, other{};
    const ui_plugin_widget_t gauge = {"probe:gauge", old_parse, old_render, old_free};
    ASSERT_TRUE(ui_widget_plugin_register(&owner, &gauge));
    const uint64_t h = ui_window_open("base:ui/p");
    frame();
    EXPECT_EQ(g_old.parsed, 2);
    EXPECT_EQ(g_old.rendered, 2);
    // The plug-in stops: both states go to its free now, not at the window's close.
    ASSERT_TRUE(ui_widget_plugin_unregister(&owner, "probe:gauge"));
    EXPECT_EQ(g_old.freed, 2);
    // The window is still open and holds both widgets, yet the count stays at 2: a widget whose
    // kind has gone is skipped.
    frame();
    EXPECT_EQ(g_old.rendered, 2);
    // Another plug-in takes the name (and the entry): the old widgets stay silent.
    const ui_plugin_widget_t successor = {"probe:gauge", nullptr, new_render, new_free};
    ASSERT_TRUE(ui_widget_plugin_register(&other, &successor));
    frame();
    EXPECT_EQ(g_new.rendered, 0);
    ui_window_close(h);
    frame();
    // The states went back when the kind was unregistered; a higher count here would mean that
    // closing the window freed them twice.
    EXPECT_EQ(g_old.freed, 2);
    EXPECT_EQ(g_new.freed, 0);
    // A takeover while widgets live hands the first owner's states back first.
    const uint64_t again = ui_window_open("base:ui/p");
    frame();
    // This window opened after the successor took the name, so its two widgets belong to the
    // successor.
    EXPECT_EQ(g_new.rendered, 2);
    ASSERT_TRUE(ui_widget_plugin_register(&owner, &gauge));
    // Free is called once per widget even though this kind has no parse function, so a plug-in's
    // free must cope with widgets it never gave a state.
    EXPECT_EQ(g_new.freed, 2);
    frame();
    EXPECT_EQ(g_new.rendered, 2);
    // Still the 2 from the first window: the returning owner does not draw widgets that were made
    // for the kind it displaced.
    EXPECT_EQ(g_old.rendered, 2);
    ui_window_close(again);
    frame();
    // The takeover already removed the only kind of the other plug-in, so just this owner has
    // something left to unregister.
    ui_widget_plugin_unregister_all(&owner);
}

TEST_F(UiWidget, ALabelBoundToAMissingPathIsEmptyEvenWithAText)
{
    define("ui/empty.json", R"({"attributes": {"title": false, "remember": false}, "components": [{"type": "label"}]})");
    define("ui/bound.json", R"({"attributes": {"title": false, "remember": false},
        "components": [{"type": "label", "text": "Caption", "bind": "$.missing"}]})");
    define("ui/shown.json", R"({"attributes": {"title": false, "remember": false},
        "components": [{"type": "label", "text": "Caption", "bind": "$.value"}]})");
    load();
    const uint64_t empty = ui_window_open("base:ui/empty");
    const uint64_t bound = ui_window_open("base:ui/bound");
    const uint64_t shown = ui_window_open("base:ui/shown");
    ui_lua_bind_set_string(shown, "$.value", "42");
    frame();
    frame();
    // Comparing with a window whose label has no text cancels out whatever the window itself
    // draws; if the caption were used as a fallback, this count would be higher.
    EXPECT_EQ(vertices(bound), vertices(empty));
    EXPECT_GT(vertices(shown), vertices(empty));
}

// A style entry given as a path takes the model's value each frame: a number
// sets the variable, a hex text the colour, any other text names a theme
// colour; a missing value leaves the colour alone.
TEST_F(UiWidget, AStylePathReadsANumberAColourOrAThemeTokenFromTheModel)
{
    // The text colour is given a distinct value so that the cases with an empty or unknown tone
    // can show that it was left alone.
    define("ui/theme.json", R"({"colors": {"error": "#ff0000ff", "text": "#102030ff"}})");
    define("ui/toned.json", R"({"attributes": {"title": false, "remember": false}, "components": []})");
    load();
    ASSERT_TRUE(ui_theme_reload());
    const uint64_t h = ui_window_open("base:ui/toned");
    ASSERT_NE(h, 0u);
    // Parsed once and pushed for every case: the paths are resolved at the push, so a changed
    // model shows without parsing the style again.
    json_doc_t doc = parse(R"({"text": "$.tone", "alpha": "$.fade"})");
    ui_style_t style;
    ui_widget_style_parse(&style, &doc);
    const struct {
        const char *model;
        ImVec4 text;
        float alpha;
    } cases[] = {
        {R"({"tone": "error", "fade": 0.25})", ImVec4(1, 0, 0, 1), 0.25f},
        {R"({"tone": "#00ff00", "fade": 1})", ImVec4(0, 1, 0, 1), 1.0f},
        {R"({"tone": "", "fade": 0.5})", ImVec4(0x10 / 255.0f, 0x20 / 255.0f, 0x30 / 255.0f, 1), 0.5f},
        {R"({"tone": "no_such_token", "fade": 0})", ImVec4(0x10 / 255.0f, 0x20 / 255.0f, 0x30 / 255.0f, 1), 0.0f},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(ui_lua_model_set_json(h, c.model)) << c.model;
        // The frame is run by hand because the style must be read between push and pop. The theme
        // is applied first, as the push lays its values over it.
        ImGui::NewFrame();
        ui_theme_apply();
        ui_widget_style_push(&style, h);
        // Copied before the pop, which puts the theme's values back.
        const ImVec4 text = ImGui::GetStyle().Colors[ImGuiCol_Text];
        const float alpha = ImGui::GetStyle().Alpha;
        ui_widget_style_pop(&style);
        ImGui::EndFrame();
        EXPECT_NEAR(text.x, c.text.x, 0.01f) << c.model;
        EXPECT_NEAR(text.y, c.text.y, 0.01f) << c.model;
        EXPECT_NEAR(text.z, c.text.z, 0.01f) << c.model;
        EXPECT_NEAR(alpha, c.alpha, 0.001f) << c.model;
    }
}

TEST_F(UiWidget, OnClickWinsOverOnChange)
{
    // The J delimiter is needed because the actions contain a parenthesis followed by a quote,
    // which would end a plain raw string.
    json_doc_t doc = parse(R"J([{"type": "button", "on_change": "b()", "on_click": "a()"},
        {"type": "slider", "on_change": "c()"}, 5, {"type": "separator"}])J");
    uint64_t count = 0;
    ui_widget_t *widgets = ui_widgets_parse(&doc, &count);
    ASSERT_NE(widgets, nullptr);
    ASSERT_EQ(count, 3u); // the number is skipped
    EXPECT_STREQ(widgets[0].action, "a()");
    // Without on_click, on_change fills the same action field.
    EXPECT_STREQ(widgets[1].action, "c()");
    EXPECT_DOUBLE_EQ(widgets[1].max, 100.0);
    // The caller owns the array and has to hand back its count with it.
    ui_widgets_free(widgets, count);
    json_doc_t empty = parse("[]");
    // An empty array gives null just as a value that is no array does, so null alone does not tell
    // the two apart.
    EXPECT_EQ(ui_widgets_parse(&empty, &count), nullptr);
    json_doc_t object = parse("{}");
    EXPECT_EQ(ui_widgets_parse(&object, &count), nullptr);
}

TEST_F(UiWidget, ASnappedSliderShowsTheSnappedValueAndWritesItOnRelease)
{
    define("ui/s.json", R"({"title": "S", "attributes": {"remember": false, "width": 400, "height": 200},
        "components": [{"type": "slider", "bind": "$.v", "min": 0, "max": 10, "step": 2, "width": 200}]})");
    load();
    const uint64_t h = ui_window_open("base:ui/s");
    // Starts at the far end of the range, so a value written too early during the drag could not
    // go unnoticed.
    ui_lua_bind_set_number(h, "$.v", 10);
    frame();
    frame();
    char name[64];
    snprintf(name, sizeof name, "S###uiwin_%llu", (unsigned long long)h);
    ImGuiWindow *w = imgui_window(name);
    ASSERT_NE(w, nullptr);
    // The slider is the first widget, so its left edge is where the content starts and half a
    // frame height down is its middle.
    const ImVec2 start = w->DC.CursorStartPos;
    const float y = start.y + ImGui::GetFrameHeight() / 2;
    // Press at the left end, then drag to about 3.1 of 10.
    ui.mouse(start.x + 2, y, false);
    // One frame with the button up puts the pointer over the slider before the press arrives.
    frame();
    ui.mouse(start.x + 2, y, true);
    frame();
    ui.mouse(start.x + 200 * 0.33f, y, true);
    frame();
    frame();
    EXPECT_EQ(str(h, "$.v"), "10"); // nothing written while dragging
    const ui_widget_t *slider = ui_window_widgets(h, nullptr);
    EXPECT_TRUE(slider->active);
    // 3.1 / 2 is 1.55 steps, which rounds to 2 steps and so to 4; cutting off the fraction would
    // give 2.
    EXPECT_DOUBLE_EQ(slider->drag_value, 4.0); // the value shown
    ui.mouse(start.x + 200 * 0.33f, y, false);
    frame();
    EXPECT_EQ(str(h, "$.v"), "4");
}

TEST_F(UiWidget, HistoryWalksBackToTheFirstLineAndForwardPastTheLastEmpties)
{
    define("ui/line.json", R"({"components": [{"type": "input", "on_submit": "x", "history": "$.history"}]})");
    load();
    const uint64_t h = ui_window_open("base:ui/line");
    ASSERT_TRUE(ui_lua_model_set_json(h, R"({"history": ["one", "two", "three"]})"));
    uint64_t count = 0;
    ui_widget_t *line = ui_window_widgets(h, &count);
    ASSERT_EQ(count, 1u);
    // A direction of -1 goes to older lines and 1 to newer ones; fetched says whether the call
    // supplies a text, which may be an empty one.
    struct step_t {
        int32_t direction;
        bool fetched;
        const char *text;
    };
    // The position carries over from call to call, so the order matters. At the oldest line a
    // further step back gives "one" again, while past the newest the empty line is supplied once
    // and the next step forward gives nothing.
    const step_t steps[] = {{1, false, ""},      {-1, true, "three"}, {-1, true, "two"}, {-1, true, "one"},
                            {-1, true, "one"},   {1, true, "two"},    {1, true, "three"}, {1, true, ""},
                            {1, false, ""}};
    for (const step_t &s : steps) {
        char out[64] = "";
        EXPECT_EQ(_ui_widget_history_fetch(line, h, s.direction, out, sizeof out), s.fetched) << s.text;
        if (s.fetched)
            EXPECT_STREQ(out, s.text);
    }
}

TEST_F(UiWidget, CompletionReplacesTheLastWordAndReportsSeveralCandidates)
{
    if (!commands_get())
        ASSERT_NE(commands_init(), nullptr);
    // The boolean type is what lets the argument "tr" complete to "true".
    static const command_param_t flag = {"on", nullptr, COMMAND_PARAM_BOOL, 1, nullptr, nullptr};
    const command_meta_t fly = {"fly", &flag, 1, 0};
    ASSERT_TRUE(commands_register("fly", command_noop, nullptr, &fly));
    ASSERT_TRUE(commands_register("teleport", command_noop, nullptr, nullptr));
    ASSERT_TRUE(commands_register("tell", command_noop, nullptr, nullptr));
    define("ui/line.json", R"({"script": "base:ui/line", "components": [{"type": "input", "id": "cmd",
        "on_submit": "x", "complete": true, "on_complete": "shown"}]})");
    // Copies the text handed to on_complete into the model, where the test can read it.
    define("ui/line.lua", "return {shown = function(win, ctx) win.model.shown = ctx.text end}");
    load();
    const uint64_t h = ui_window_open("base:ui/line");
    ui_widget_t *line = ui_window_widgets(h, nullptr);
    struct case_t {
        const char *text;
        bool completes;
        const char *line;
        const char *shown;
    };
    // A single match is completed with a space after it. "/te" fits teleport and tell, so it grows
    // only to their common start "/tel", without a space, and the candidates are reported. Text
    // without the slash is not completed.
    const case_t cases[] = {
        {"/telep", true, "/teleport ", ""},
        {"/fly tr", true, "/fly true ", ""},
        {"/te", true, "/tel", "teleport  tell"},
        {"/zz", false, "", ""},
        {"tele", false, "", ""},
    };
    for (const case_t &c : cases) {
        // Cleared for each case, or the candidates reported for "/te" would still be there when
        // "/zz" is checked.
        ui_lua_bind_set_string(h, "$.shown", "");
        char out[128] = "";
        EXPECT_EQ(_ui_widget_complete_fetch(line, h, c.text, out, sizeof out), c.completes) << c.text;
        if (c.completes)
            EXPECT_STREQ(out, c.line) << c.text;
        EXPECT_EQ(str(h, "$.shown"), c.shown) << c.text;
    }
    // The commands are not tied to the window or the fixture's files, so the test removes them
    // itself.
    commands_unregister("fly");
    commands_unregister("teleport");
    commands_unregister("tell");
}

TEST_F(UiWidget, BadWidgetsLogAndStayInTheTree)
{
    const ui_widget_type_t picky = {"picky", refuse_parse, label_kind_render, kind_free};
    ASSERT_TRUE(ui_widget_type_register(&picky));
    // The order matters, as the checks below index into it. The label has nine style entries, one
    // above the limit of eight, so the last one is dropped.
    define("ui/bad.json", R"J({"title": "Bad", "attributes": {"remember": false}, "components": [
        {"type": "gizmo"}, {"text": "no type"}, {"type": "probe:absent"}, {"type": "picky"},
        {"type": "image", "asset": "base:textures/none"},
        {"type": "label", "style": {"a": 1, "b": 2, "c": 3, "d": 4, "e": 5, "f": 6, "g": 7, "h": 8, "i": 9}},
        {"type": "button", "text": "Go", "on_click": "go()"}]})J");
    load();
    // Discards what loading logged, so the counts below cover only the opening of the window.
    log.take();
    const uint64_t h = ui_window_open("base:ui/bad");
    uint64_t count = 0;
    const ui_widget_t *widgets = ui_window_widgets(h, &count);
    // Every entry here is an object and keeps its place, even without a usable type; a bare number
    // in the array would be skipped instead.
    ASSERT_EQ(count, 7u);
    EXPECT_EQ(widgets[0].kind, UI_WIDGET_UNKNOWN);
    EXPECT_EQ(widgets[2].kind, UI_WIDGET_PLUGIN_ABSENT); // its line is a debug one
    EXPECT_EQ(widgets[3].kind, UI_WIDGET_REGISTERED);
    std::string lines = log.take();
    EXPECT_EQ(count_of(lines, "Unknown widget type 'gizmo'"), 1u) << lines;
    EXPECT_EQ(count_of(lines, "Unknown widget type '(no type)'"), 1u) << lines;
    EXPECT_EQ(count_of(lines, "Widget 'picky' rejected its attributes"), 1u) << lines;
    EXPECT_EQ(count_of(lines, "Widget style has more than 8 entries; 'i' dropped"), 1u) << lines;
    // Two frames draw the image twice, which is what makes the single log line below a real check.
    frame();
    frame();
    lines = log.take();
    EXPECT_EQ(count_of(lines, "Image asset 'base:textures/none' is missing"), 1u) << lines; // once
    EXPECT_GE(g_label_kind_draws, 1); // the refusing kind's widget still draws
    // An action with no window table behind it.
    ui_action_execute_ctx(999, "go()", nullptr);
    EXPECT_EQ(count_of(log.take(), "Action 'go()' failed: no UI session or no window"), 1u);
    ui_window_close(h);
    frame();
    ui_widget_type_unregister("picky");
}
