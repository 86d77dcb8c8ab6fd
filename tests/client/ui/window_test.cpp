// The window manager on real definitions, the real UI Lua session and a
// headless Dear ImGui context: reuse of remembered and bound windows, a
// widget that closes its own window, model steps under a false "when",
// screen windows, sizes, anchors under a corner drag, overlays, and the
// failure table.
#include "tests/client/ui/ui_window_fixture.h"

#include <cstring>
#include <vector>

namespace {

// Test kinds: one closes its window when drawn, one counts its draws.
int g_counted = 0;
// Closes the window from inside its own drawing, while the window is still going through its
// components.
void closer_render(ui_widget_t *, uint64_t window)
{
    ui_window_close(window);
}
void counter_render(ui_widget_t *, uint64_t)
{
    g_counted++;
}
void nothing_free(ui_widget_t *) {}

// Adds the two test kinds to the base fixture. They are registered after its setup and
// unregistered after its teardown, so both exist for as long as the base fixture may still deal
// with windows that use them.
class UiWindow : public ui_window_test_t {
protected:
    void SetUp() override
    {
        ui_window_test_t::SetUp();
        // The counter is shared by the tests in this file, so it starts from 0 for each of them.
        g_counted = 0;
        const ui_widget_type_t closer = {"test_closer", nullptr, closer_render, nothing_free};
        const ui_widget_type_t counter = {"test_counter", nullptr, counter_render, nothing_free};
        ASSERT_TRUE(ui_widget_type_register(&closer));
        ASSERT_TRUE(ui_widget_type_register(&counter));
    }
    void TearDown() override
    {
        ui_window_test_t::TearDown();
        ui_widget_type_unregister("test_closer");
        ui_widget_type_unregister("test_counter");
    }
};

} // namespace

// The definition does not mention "remember", so this is the default behaviour. A second open
// returns the first window's handle, gives up the reserved one, and applies the new placement and
// model values to the window that is already there.
TEST_F(UiWindow, ARememberedDefinitionOpensOnceAndTakesTheNewPlacement)
{
    define("ui/bag.json", R"({"title": "Bag", "components": [{"type": "label", "text": "x"}]})");
    load();
    const uint64_t first = ui_window_open("base:ui/bag");
    ASSERT_NE(first, 0u);
    frame();
    // A reserved handle is listed before it has a window, which is why the list is checked below
    // as well as the open windows.
    const uint64_t second = _ui_window_handle_reserve("base:ui/bag");
    const ui_window_placement_t at = {true, 40, 50, false, 0, 0};
    EXPECT_EQ(ui_window_open_ex("base:ui/bag", second, &at, R"({"seeded": 7})"), first);
    EXPECT_FALSE(ui_window_is_open(second));
    // One entry means that the reserved handle was released and not left behind beside the first
    // window.
    EXPECT_EQ(ui_window_list(nullptr, 0), 1u);
    EXPECT_EQ(ui_window_count(), 1u);
    EXPECT_EQ(str(first, "$.seeded"), "7");
    frame();
    // A remembered window carries its definition key after "###" where other windows have their
    // handle.
    ImGuiWindow *w = imgui_window("Bag###uiwin_base:ui/bag");
    ASSERT_NE(w, nullptr);
    EXPECT_FLOAT_EQ(w->Pos.x, 40.0f);
    EXPECT_FLOAT_EQ(w->Pos.y, 50.0f);
    EXPECT_EQ(ImGui::GetCurrentContext()->NavWindow, w); // focused
}

// The cell decides whether a window is reused: the same cell gives the same handle, another cell a
// new window. The first window is instance 0 and remembered; the second is instance 1 and is not
// remembered.
TEST_F(UiWindow, BlockEntityWindowsOpenOncePerCellAndLaterOnesAreOffset)
{
    define("ui/chest.json", R"({"model": "block_entity", "components": [{"type": "label"}]})");
    load();
    // The keys differ in z alone, 3 against 4, so one differing coordinate must be enough to get a
    // second window.
    const ui_view_key_t a = {0, 1, 2, 3}, b = {0, 1, 2, 4};
    const uint64_t first = ui_window_open_bound("base:ui/chest", &a);
    const uint64_t second = ui_window_open_bound("base:ui/chest", &b);
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    EXPECT_NE(first, second);
    ui_window_info_t info{};
    ASSERT_TRUE(ui_window_info(second, &info));
    EXPECT_TRUE(info.bound);
    EXPECT_EQ(info.instance, 1);
    EXPECT_FALSE(info.remember);
    ASSERT_TRUE(ui_window_info(first, &info));
    EXPECT_EQ(info.instance, 0);
    EXPECT_TRUE(info.remember);
    EXPECT_EQ(ui_window_open_bound("base:ui/chest", &a), first); // the same cell again
    EXPECT_EQ(ui_window_count(), 2u);
    ui_view_key_t cell{};
    ASSERT_TRUE(ui_window_block_entity_cell(second, &cell));
    EXPECT_EQ(cell.z, 4);
    EXPECT_TRUE(ui_window_block_entity_open(&b));
    // Without a client session the view is gone: both close themselves.
    frame();
    EXPECT_EQ(ui_window_count(), 0u);
    EXPECT_FALSE(ui_window_block_entity_open(&b));
}

// The closer sits between two counters. A count of 1 shows that the one before it was drawn and
// the one after it was not.
TEST_F(UiWindow, AWidgetThatClosesItsWindowStopsTheRestAndTheRecordGoesNextFrame)
{
    define("ui/self.json", R"({"script": "base:ui/self", "components": [
        {"type": "test_counter"}, {"type": "test_closer"}, {"type": "test_counter"}]})");
    define("ui/self.lua", "return {on_draw = function(win) _G.self_drawn = true end}");
    load();
    const uint64_t h = ui_window_open("base:ui/self");
    ASSERT_NE(h, 0u);
    frame();
    EXPECT_EQ(g_counted, 1);
    // Closing takes effect at once for the count and the handle, but the record waits in the
    // closing list because the frame in progress is still using it. The next frame removes it
    // without drawing the window again.
    EXPECT_EQ(ui_window_count(), 0u);
    EXPECT_EQ(ui_window_closing_count(), 1u);
    EXPECT_FALSE(ui_window_is_open(h));
    frame();
    EXPECT_EQ(ui_window_closing_count(), 0u);
    EXPECT_EQ(g_counted, 1);
}

// Compares a hidden block-entity window, which its model step closes, with a hidden plain window,
// which has no such step and stays open until its condition becomes true.
TEST_F(UiWindow, AFalseWhenHidesTheWindowButItsModelStepStillRuns)
{
    // The block-entity step runs first and finds no view: the hidden window closes.
    define("ui/hidden.json", R"({"model": "block_entity", "attributes": {"when": "$.never"},
        "components": [{"type": "test_counter"}]})");
    define("ui/plain.json", R"({"attributes": {"when": "$.shown"}, "components": [{"type": "test_counter"}]})");
    load();
    const ui_view_key_t a = {0, 5, 5, 5};
    ASSERT_NE(ui_window_open_bound("base:ui/hidden", &a), 0u);
    const uint64_t plain = ui_window_open("base:ui/plain");
    frame();
    // The window left is the plain one. Nothing has been counted, so neither window drew its
    // component while hidden.
    EXPECT_EQ(ui_window_count(), 1u);
    EXPECT_EQ(g_counted, 0);
    // The condition is read again when drawing, so changing the model is enough to show the
    // window; it need not be reopened.
    ui_lua_bind_set_bool(plain, "$.shown", true);
    frame();
    EXPECT_EQ(g_counted, 1);
}

TEST_F(UiWindow, ScreenWindowsFollowTheirScreenAndOthersHideOnLoading)
{
    define("ui/menu_main.json", R"({"screen": "menu", "components": [{"type": "test_counter"}]})");
    define("ui/free.json", R"({"components": [{"type": "test_counter"}]})");
    // An array cannot name a screen, so the sync has to pass over this file. The count of 1 below
    // depends on that.
    define("ui/not_a_window.json", R"([1, 2])");
    load();
    ui_window_screen_sync("menu");
    ASSERT_EQ(ui_window_count(), 1u);
    EXPECT_EQ(ui_window_open_count(), 0u); // screen windows do not count
    const uint64_t free_window = ui_window_open("base:ui/free");
    EXPECT_EQ(ui_window_open_count(), 1u);
    frame();
    // One draw from the menu window and one from the free window.
    EXPECT_EQ(g_counted, 2);
    ui_screen_replace(UI_SCREEN_LOADING); // current at once
    frame();
    EXPECT_EQ(g_counted, 2); // neither is drawn
    // Moving to another screen closes the menu's window, while the free window belongs to no
    // screen and stays open.
    ui_window_screen_sync("main");
    EXPECT_EQ(ui_window_count(), 1u);
    EXPECT_TRUE(ui_window_is_open(free_window));
}

// Opens three windows to compare a height of 0, which fits the content, with a fixed size and with
// an overlay, which also changes several defaults.
TEST_F(UiWindow, SizesFlagsAndTheOverlayBackgroundFollowTheDefinition)
{
    define("ui/auto.json", R"({"title": "Auto", "attributes": {"width": 300, "height": 0},
        "components": [{"type": "label", "text": "x"}]})");
    define("ui/fixed.json", R"({"title": "Fixed", "attributes": {"width": 300, "height": 200, "remember": false},
        "components": [{"type": "label", "text": "x"}]})");
    define("ui/hud.json", R"({"attributes": {"overlay": true, "background": {"type": "color", "value": "#ff000080"}},
        "components": [{"type": "test_counter"}]})");
    load();
    ui_window_open("base:ui/auto");
    const uint64_t fixed = ui_window_open("base:ui/fixed");
    const uint64_t hud = ui_window_open("base:ui/hud");
    frame();
    frame();
    ImGuiWindow *a = imgui_window("Auto###uiwin_base:ui/auto");
    ASSERT_NE(a, nullptr);
    // The width of 300 is given, but a height of 0 is enough to make the window resize itself.
    EXPECT_TRUE(a->Flags & ImGuiWindowFlags_AlwaysAutoResize);
    char name[64];
    snprintf(name, sizeof name, "Fixed###uiwin_%llu", (unsigned long long)fixed);
    ImGuiWindow *f = imgui_window(name);
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(f->Flags & ImGuiWindowFlags_AlwaysAutoResize);
    EXPECT_FLOAT_EQ(f->Size.x, 300.0f);
    EXPECT_FLOAT_EQ(f->Size.y, 200.0f);
    ui_window_info_t info{};
    ASSERT_TRUE(ui_window_info(hud, &info));
    // The definition sets none of these attributes; "overlay" alone turns them off.
    EXPECT_FALSE(info.remember || info.moveable || info.closeable || info.title_bar || info.centred);
    snprintf(name, sizeof name, "###uiwin_%llu", (unsigned long long)hud);
    ImGuiWindow *o = imgui_window(name);
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(info.empty); // the counter draws nothing
    // The flag is set even though the definition gives a background colour.
    EXPECT_TRUE(o->Flags & ImGuiWindowFlags_NoBackground);
}

// The anchor puts the window back at its offset, which would undo a resize that moves the left
// edge. The test checks that the anchor yields while the button is held and takes over again after
// the release.
TEST_F(UiWindow, AnAnchoredWindowIsNotSnappedBackWhileACornerIsDragged)
{
    define("ui/corner.json", R"({"title": "Corner", "attributes": {"anchor": "top_left", "offset": [10, 20],
        "width": 200, "height": 150, "remember": false}, "components": [{"type": "label", "text": "x"}]})");
    load();
    const uint64_t h = ui_window_open("base:ui/corner");
    frame();
    frame();
    char name[64];
    snprintf(name, sizeof name, "Corner###uiwin_%llu", (unsigned long long)h);
    ImGuiWindow *w = imgui_window(name);
    ASSERT_NE(w, nullptr);
    EXPECT_FLOAT_EQ(w->Pos.x, 10.0f);
    EXPECT_FLOAT_EQ(w->Pos.y, 20.0f);
    // Drag the bottom-left corner grip to the left: the window grows there.
    ImGuiIO &io = ImGui::GetIO();
    // Dear ImGui offers the bottom-left grip when resizing from edges is on, and that in turn
    // needs a backend that reports mouse cursors.
    io.ConfigWindowsResizeFromEdges = true;
    io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors;
    // Kept from before the drag: 20 + 150 = 170, so the grip is pressed at (12, 168).
    const float bottom = w->Pos.y + w->Size.y;
    // Hover first, press in the next frame and move after that, so that Dear ImGui sees the grip
    // under the mouse before the button goes down.
    ui.mouse(w->Pos.x + 2, bottom - 2, false);
    frame();
    ui.mouse(w->Pos.x + 2, bottom - 2, true);
    frame();
    // The mouse goes from x = 12 to x = 6, which pulls the left edge from 10 to about 4.
    ui.mouse(w->Pos.x - 4, bottom - 2, true);
    frame();
    frame();
    EXPECT_LT(w->Pos.x, 10.0f);
    // The bottom-left grip moves the left and bottom edges; the top stays where the anchor put it.
    EXPECT_FLOAT_EQ(w->Pos.y, 20.0f);
    ui.mouse(w->Pos.x, w->Pos.y, false);
    frame();
    frame();
    EXPECT_FLOAT_EQ(w->Pos.x, 10.0f); // released: anchored again
    EXPECT_FLOAT_EQ(w->Pos.y, 20.0f);
}

// Two kinds of failure: a bad attribute or model name is logged and left out while the window
// still opens; a definition that is absent or not an object is logged and opens nothing.
TEST_F(UiWindow, BadDefinitionsLogOnceAndOpenWithoutThePart)
{
    define("ui/bad_model.json", R"({"model": "weather", "components": []})");
    define("ui/bad_anchor.json", R"({"attributes": {"anchor": "middle"}})");
    define("ui/bad_colour.json", R"({"attributes": {"background": {"type": "color", "value": "#12"}}})");
    define("ui/no_colour.json", R"({"attributes": {"background": {"type": "color"}}})");
    define("ui/array.json", R"([])");
    load();
    struct case_t {
        const char *key;
        bool opens;
        const char *line;
    };
    // A colour without a value is reported as "(null)". The array parses as JSON, yet it fails
    // with the same line as a missing file.
    const case_t cases[] = {
        {"base:ui/bad_model", true, "Window 'base:ui/bad_model': unknown model source 'weather'"},
        {"base:ui/bad_anchor", true, "Window 'base:ui/bad_anchor': unknown anchor 'middle'"},
        {"base:ui/bad_colour", true, "Invalid background color '#12' in 'base:ui/bad_colour'"},
        {"base:ui/no_colour", true, "Invalid background color '(null)' in 'base:ui/no_colour'"},
        {"base:ui/array", false, "Window definition 'base:ui/array' not found or not a JSON object"},
        {"base:ui/absent", false, "Window definition 'base:ui/absent' not found or not a JSON object"},
    };
    for (const case_t &c : cases) {
        // Empties the log, so the count below covers this case alone.
        log.take();
        // Opening through a reserved handle also shows what happens to the reservation when the
        // open fails.
        const uint64_t reserved = _ui_window_handle_reserve(c.key);
        const uint64_t h = ui_window_open_with_handle(c.key, reserved);
        EXPECT_EQ(h != 0, c.opens) << c.key;
        EXPECT_EQ(ui_window_is_open(reserved), c.opens) << c.key;
        // If the failed open had left its reservation behind, the list would be one longer than
        // the number of open windows.
        if (!c.opens)
            EXPECT_EQ(ui_window_list(nullptr, 0), ui_window_count()) << "the reserved entry stays";
        const std::string lines = log.take();
        // Exactly one line, so the fault is not reported a second time during the same open.
        EXPECT_EQ(count_of(lines, c.line), 1u) << lines;
        ui_window_info_t info{};
        // The part that failed must be absent from the window. The cases do not define the other
        // two either, so the three can be checked together.
        if (h && ui_window_info(h, &info))
            EXPECT_FALSE(info.has_background || info.anchor || info.model) << c.key;
    }
    // Closing an unknown handle fails and still drops its entry.
    const uint64_t stray = _ui_window_handle_reserve("base:ui/stray");
    EXPECT_FALSE(ui_window_close(stray));
    // Called without a buffer, purely to ask whether the handle still has an entry.
    EXPECT_FALSE(ui_window_key_get(stray, nullptr, 0));
}
