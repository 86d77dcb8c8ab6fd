// The Lua drawing table on a real UI Lua session, drawn by the real window
// manager in a headless Dear ImGui context: content functions that raise
// close every container, id, style and font before the error goes on; the
// member table and its help texts; combo, radial, colour, slot and theme
// answers; and the widget cache's reuse, replacement and aging.
#include <gtest/gtest.h>

#include <imgui_internal.h>
#include <lua.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/console.h"
#include "tests/client/ui/ui_window_fixture.h"
#include "ui/ui_draw.h"
#include "ui/ui_lua_draw.h"
#include "ui/ui_slot.h"

namespace {

// Everything a content function may leave open, as one text.
int lua_draw_test_depths(lua_State *L)
{
    // The counters come straight from the context's own stacks. CurrentWindow may be null, and the
    // id depth is then -1 instead of a read through a null pointer.
    ImGuiContext &g = *GImGui;
    char text[256];
    // The script compares this text as a whole, so a leak in one stack is enough to make before
    // and after differ, and the labels show which one it was.
    snprintf(text, sizeof text,
             "layout %d windows %d groups %d ids %d colours %d vars %d fonts %d disabled %d table %d tabs %d",
             g_layout_depth, g.CurrentWindowStack.Size, g.GroupStack.Size, g.CurrentWindow ? g.CurrentWindow->IDStack.Size : -1,
             g.ColorStack.Size, g.StyleVarStack.Size, g.FontStack.Size, g.DisabledStackSize, g.CurrentTable != nullptr,
             g.CurrentTabBar != nullptr);
    // lua_pushstring copies the text, so the local buffer may go out of scope.
    lua_pushstring(L, text);
    return 1;
}

// The cursor's screen position, where the next item goes.
int lua_draw_test_cursor(lua_State *L)
{
    ImVec2 p = ImGui::GetCursorScreenPos();
    lua_pushnumber(L, p.x);
    lua_pushnumber(L, p.y);
    return 2;
}

// The clock handed to the slot code. No test here moves it, so slot timing sees a constant 1000.
uint64_t g_lua_draw_test_now = 1000;
uint64_t lua_draw_test_now(void) { return g_lua_draw_test_now; }
int32_t lua_draw_test_gen(uint32_t) { return 0; }
bool lua_draw_test_world_drop(const char *, uint32_t) { return false; }
bool lua_draw_test_captured(void) { return false; }

struct content_case_t {
    // Becomes a field name in the Lua source and the value of $.case, so it must be a valid Lua
    // name and must not occur twice: a later duplicate would replace the earlier function.
    const char *name;
    const char *call; // F is the content function that raises
    const char *error; // a part of the error that must come through
};

// The rows down to "nested" reach F, which draws a label and raises 'deep'; "nested" has four
// levels to unwind in one error. The last four pass a wrong or missing argument, so the argument
// check raises and F never runs. The depths must match there too, which fails if a container is
// opened before the check and left open.
const content_case_t k_content_cases[] = {
    {"row", "ui.row(F)", "deep"},
    {"row_bounded", "ui.row('b', 80, 40, F)", "deep"},
    {"column", "ui.column(F)", "deep"},
    {"column_bounded", "ui.column('c', 0, 0, F)", "deep"},
    {"grid", "ui.grid(2, F)", "deep"},
    {"scroll", "ui.scroll('s', 100, 60, F)", "deep"},
    {"tabs_tab", "ui.tabs('t', function() ui.tab('one', F) end)", "deep"},
    {"id_number", "ui.id(5, F)", "deep"},
    {"id_text", "ui.id('k', F)", "deep"},
    {"disabled", "ui.disabled(true, F)", "deep"},
    {"table", "ui.table('tb', {50, 0}, function() ui.tableNext() F() end)", "deep"},
    {"style", "ui.style({text = '#ff0000', button = 'accent', alpha = 0.5, font = 'mono'}, F)", "deep"},
    {"font", "ui.font('bold', 14, F)", "deep"},
    {"font_unsized", "ui.font('mono', F)", "deep"},
    {"nested", "ui.row(function() ui.id(1, function() ui.style({text = '#00ff00'}, function() "
               "ui.column('n', 0, 0, F) end) end) end)", "deep"},
    {"row_not_a_function", "ui.row('b', 1, 1, 'text')", "function expected"},
    {"grid_no_function", "ui.grid(2)", "function expected"},
    {"style_no_table", "ui.style('x', function() end)", "table expected"},
    {"table_no_widths", "ui.table('t', nil, function() end)", "table expected"},
};

// One window whose script does what the model tells it: a test writes $.case or $.draw and inputs
// such as $.count, runs a frame, and reads the answers the script left in the same model.
class UiLuaDraw : public ui_window_test_t {
protected:
    uint64_t window = 0;

    void SetUp() override
    {
        ui_window_test_t::SetUp();
        ASSERT_TRUE(console_command_register("Test", "depths", lua_draw_test_depths, nullptr, "open containers"));
        ASSERT_TRUE(console_command_register("Test", "cursor", lua_draw_test_cursor, nullptr, "cursor"));
        ui_slot_held_reset();
        ui_slot_source_t source{lua_draw_test_now, lua_draw_test_gen, lua_draw_test_world_drop,
                                lua_draw_test_captured, nullptr};
        ui_slot_source_set(&source);
        // The slot test presses and releases at one spot, so the pointer never travels this far
        // and the press counts as a click, not a drag.
        ImGui::GetIO().MouseDragThreshold = 6.0f;

        // F is declared ahead of the case functions so that they all capture the same local, which
        // run() assigns later. Declared after them, F would be an unset global and the containers
        // would get nil.
        std::string cases = "local F\nlocal cases = {}\n";
        for (const content_case_t &c : k_content_cases)
            cases += std::string("cases.") + c.name + " = function(win, ui) " + c.call + " end\n";
        define("ui/draw.json", R"({"title": "Draw", "script": "base:ui/draw",
                                   "attributes": {"width": 700, "height": 500}})");
        // run() takes the depths, calls the case under pcall and takes them again, so the error
        // ends inside on_draw and the window can go on to the next case. The draws functions have
        // no pcall, so the error from raise_in_row leaves on_draw. $.case and $.draw stay set, and
        // each frame repeats what they name. on_draw keeps its table in saved so that later() can
        // call it when no drawing is going on.
        define("ui/draw.lua", cases + R"(
            local saved
            local function run(win, ui, name)
                F = function() ui.label('inside') error('deep') end
                local before = Test.depths()
                local ok, err = pcall(cases[name], win, ui)
                win.model.ok = ok
                win.model.err = tostring(err)
                win.model.balanced = before == Test.depths()
                win.model.after = Test.depths()
                win.model.before = before
            end
            local draws = {}
            draws.combo = function(win, ui)
                local index, changed = ui.combo('pick', {'one', 'two'}, 5)
                win.model.index = index
                win.model.changed = changed
            end
            draws.colour = function(win, ui)
                local rgba, changed = ui.color('tint')
                win.model.rgba = rgba
                win.model.changed = changed
            end
            draws.answers = function(win, ui)
                local w, h = ui.avail()
                win.model.avail = type(w) .. ' ' .. type(h)
                win.model.theme_fallback = ui.theme('no_such_token', 7)
                win.model.theme_nil = ui.theme('no_such_token') == nil
                win.model.size_fallback = ui.themeSize('no_such_token', 9)
                win.model.size_nil = ui.themeSize('no_such_token') == nil
                win.model.lines = type(ui.statusLines({}))
                win.model.hand = ui.selectedHand()
            end
            draws.radial = function(win, ui)
                local entries = {}
                for i = 1, win.model.entries do entries[i] = {label = 'e' .. i} end
                local x, y = Test.cursor()
                win.model.cx = x + 156
                win.model.cy = y + 156
                win.model.hovered = ui.radial('r', entries)
            end
            draws.slot = function(win, ui)
                local x, y = Test.cursor()
                win.model.sx = x + 28
                win.model.sy = y + 28
                ui.slot({id = 'a', item = 'base:rock', count = win.model.count, size = 56, drag = 'container'})
            end
            draws.bars = function(win, ui)
                for i = win.model.first, win.model.last do
                    win.model.drew = ui.widget('bar', {label = tostring(i)})
                end
            end
            draws.bar = function(win, ui)
                win.model.drew = ui.widget('bar', {label = win.model.label})
            end
            draws.unknown = function(win, ui)
                win.model.drew = ui.widget('no_such_kind', {})
            end
            draws.raise_in_row = function(win, ui)
                ui.row(function() ui.label('x') error('deep in a row') end)
            end
            return {
                on_draw = function(win, ui)
                    saved = ui
                    if win.model.case then run(win, ui, win.model.case) end
                    if win.model.draw then draws[win.model.draw](win, ui) end
                end,
                later = function(win, ctx) win.model.later = saved.widget('bar', {label = 'late'}) end,
            })");
        load();
        window = ui_window_open("base:ui/draw");
        ASSERT_NE(window, 0u);
        frame();
    }
    void TearDown() override
    {
        ui_slot_source_set(nullptr);
        ui_slot_held_reset();
        ui_window_test_t::TearDown();
    }

    // The name stays in the model, so a plain frame() afterwards draws the same thing again with
    // new mouse or model input.
    void draw(const char *what)
    {
        ui_lua_bind_set_string(window, "$.draw", what);
        frame();
    }
    double num(const char *path)
    {
        // A failed read leaves the value alone, so a missing path shows up as -12345 and not as a
        // believable 0.
        double value = -12345;
        ui_lua_bind_number(window, path, &value);
        return value;
    }
};

} // namespace

TEST_F(UiLuaDraw, ContentFunctionsCloseWhatTheyOpenedAndRaiseTheErrorAgain)
{
    for (const content_case_t &c : k_content_cases) {
        SCOPED_TRACE(c.name);
        ui_lua_bind_set_string(window, "$.case", c.name);
        frame();
        EXPECT_EQ(str(window, "$.ok"), "false");
        // Lua puts the chunk and line ahead of the message, so the test looks for a part of it and
        // not for equality.
        EXPECT_NE(str(window, "$.err").find(c.error), std::string::npos) << str(window, "$.err");
        EXPECT_EQ(str(window, "$.balanced"), "true") << str(window, "$.before") << " / " << str(window, "$.after");
        EXPECT_EQ(g_layout_depth, 0);
    }
}

TEST_F(UiLuaDraw, AnErrorInsideARowFailsOnDrawWithTheRowClosed)
{
    draw("raise_in_row");
    // A second frame would log the failure again if on_draw still ran; the single count below
    // shows that the instance was switched off after the first.
    frame();
    std::string lines = log.take();
    EXPECT_EQ(count_of(lines, "Window 'base:ui/draw' on_draw failed: "), 1u) << lines;
    EXPECT_NE(lines.find("deep in a row (disabled for this instance)"), std::string::npos) << lines;
    EXPECT_EQ(g_layout_depth, 0);
    EXPECT_EQ(GImGui->ColorStack.Size, 0);
    EXPECT_EQ(GImGui->StyleVarStack.Size, 0);
}

namespace {

struct member_doc_t {
    std::vector<std::string> names, helps;
    std::string type_help;
};

void lua_draw_test_doc(const console_type_doc_t *doc, void *user)
{
    if (std::string(doc->type) != "UiDraw")
        return;
    member_doc_t *out = (member_doc_t *)user;
    out->type_help = doc->help;
    for (const console_member_t *m = doc->members; m->name; m++) {
        out->names.push_back(m->name);
        // A member without help still adds an empty text, which keeps both lists the same length,
        // so one index fits names and helps.
        out->helps.push_back(m->help ? m->help : "");
    }
}

} // namespace

TEST_F(UiLuaDraw, TheTableHoldsTheMembersInSlotOrderWithTheirHelpAndAnswersAsTheAlgorithmsSay)
{
    ui_lua_document();
    member_doc_t doc;
    console_types_iterate(lua_draw_test_doc, &doc);
    // An assert, not an expect: the lines below index up to 52, which would run past the end of a
    // shorter list.
    ASSERT_EQ(doc.names.size(), 53u);
    EXPECT_EQ(doc.type_help, "A window script's draw table (on_draw's second argument): one call per ui_draw entry");
    const std::pair<size_t, const char *> spots[] = {{0, "row"}, {11, "avail"}, {24, "color"}, {37, "slot"},
                                                     {46, "theme"}, {50, "statusLines"}, {52, "widget"}};
    for (const auto &s : spots)
        EXPECT_EQ(doc.names[s.first], s.second) << s.first;
    // The texts as they stand, though the answers differ from what they name.
    EXPECT_EQ(doc.helps[11], "UiDraw.avail() -> number: the room left (w, h)");
    EXPECT_EQ(doc.helps[24], "UiDraw.color(label, rgba) -> table: the rgba (second: changed)");
    EXPECT_EQ(doc.helps[46], "UiDraw.theme(token[, fallback]) -> table: the theme colour rgba, nil when unknown");
    EXPECT_EQ(doc.helps[50], "UiDraw.statusLines(statuses[, item]) -> table: a status map's tooltip lines");

    draw("answers");
    EXPECT_EQ(str(window, "$.avail"), "number number");
    EXPECT_EQ(num("$.theme_fallback"), 7);
    // A Lua table field can't hold nil, so the script does the comparison itself and stores the
    // boolean.
    EXPECT_EQ(str(window, "$.theme_nil"), "true");
    EXPECT_EQ(num("$.size_fallback"), 9);
    EXPECT_EQ(str(window, "$.size_nil"), "true");
    EXPECT_EQ(str(window, "$.lines"), "string");

    // color without a value starts from opaque white and answers a number.
    draw("colour");
    // 4294967295 is 0xFFFFFFFF, four channels of 255 each. The double that carries it holds 32-bit
    // integers exactly.
    EXPECT_EQ(num("$.rgba"), 4294967295.0);
    EXPECT_EQ(str(window, "$.changed"), "false");

    // combo: an index past the labels previews nothing and comes back as it was.
    draw("combo");
    EXPECT_EQ(num("$.index"), 5);
    EXPECT_EQ(str(window, "$.changed"), "false");
}

TEST_F(UiLuaDraw, ARadialOfFortyEntriesUsesTheFirstThirtyTwo)
{
    ui_lua_bind_set_number(window, "$.entries", 40);
    draw("radial");
    // The script works out the centre while drawing, so one frame has to run before the mouse can
    // be placed.
    const float cx = (float)num("$.cx"), cy = (float)num("$.cy");
    // Straight right of the centre: sector 8 of 32 (it would be 10 of 40).
    ImGui::GetIO().MousePos = ImVec2(cx + 100.0f, cy);
    frame();
    // The answer counts from 1, leaving 0 for none. Right is a quarter turn: 32 / 4 = 8 from zero,
    // so 9; forty sectors would give 40 / 4 = 10 and answer 11.
    EXPECT_EQ(num("$.hovered"), 9);
    ImGui::GetIO().MousePos = ImVec2(cx, cy); // inside the hole: none
    frame();
    EXPECT_EQ(num("$.hovered"), 0);
}

TEST_F(UiLuaDraw, ASlotWithAnItemAndNoCountHoldsOneAndWithCountZeroNone)
{
    struct slot_case_t {
        const char *name;
        // Lua source and not a number, so that "nil" can remove the field and give the slot no
        // count at all.
        const char *count;
        uint32_t held;
    };
    const slot_case_t cases[] = {{"no count", "nil", 1}, {"count 0", "0", 0}, {"count 12", "12", 12}};
    for (const slot_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        ui_slot_held_reset();
        const std::string set = "win.model.count = " + std::string(c.count);
        EXPECT_TRUE(ui_lua_action(window, set.c_str(), nullptr));
        draw("slot");
        // Half of the slot's size of 56 is 28, so this point is the middle of the slot.
        ImGui::GetIO().MousePos = ImVec2((float)num("$.sx"), (float)num("$.sy"));
        frame();
        // Press and release each get a frame of their own: Dear ImGui compares the button with the
        // frame before, so a press undone before the next frame would go unseen.
        ImGui::GetIO().MouseDown[0] = true;
        frame();
        ImGui::GetIO().MouseDown[0] = false;
        frame();
        EXPECT_EQ(ui_slot_held_count(), c.held);
    }
}

TEST_F(UiLuaDraw, WidgetsAreCachedPerTableContentsAndAgeOut)
{
    ui_lua_bind_set_string(window, "$.label", "a");
    // Ten draws with equal contents must share one widget; a new one for each call would give ten.
    for (int i = 0; i < 10; i++)
        draw("bar");
    EXPECT_EQ(str(window, "$.drew"), "true");
    EXPECT_EQ(ui_lua_draw_widgets_count(window), 1u);
    EXPECT_TRUE(ui_lua_draw_widget_cached(window, "bar", R"({"label":"a"})"));

    // New contents: a new entry; the old one goes after about 120 draws.
    ui_lua_bind_set_string(window, "$.label", "b");
    draw("bar");
    EXPECT_EQ(ui_lua_draw_widgets_count(window), 2u);
    // "a" was last drawn just before "b" took over, so after this loop it has missed 101 draws,
    // still under 120; the next hundred take it to 201. "b" is drawn in each of these frames and
    // stays.
    for (int i = 0; i < 100; i++)
        frame();
    EXPECT_EQ(ui_lua_draw_widgets_count(window), 2u);
    for (int i = 0; i < 100; i++)
        frame();
    EXPECT_EQ(ui_lua_draw_widgets_count(window), 1u);
    EXPECT_TRUE(ui_lua_draw_widget_cached(window, "bar", R"({"label":"b"})"));

    // Outside on_draw, and for a kind nobody registered: false.
    EXPECT_TRUE(ui_lua_action(window, "later", nullptr));
    // later() goes through the table kept from on_draw. With no on_draw running, the call answers
    // false instead of drawing.
    EXPECT_EQ(str(window, "$.later"), "false");
    draw("unknown");
    EXPECT_EQ(str(window, "$.drew"), "false");

    // A closing window takes its widgets along.
    ui_window_close(window);
    frame();
    EXPECT_EQ(ui_lua_draw_widgets_count(0), 0u);
}

TEST_F(UiLuaDraw, TheSixtyFifthWidgetReplacesTheLeastRecentlyDrawn)
{
    ui_lua_bind_set_number(window, "$.first", 1);
    ui_lua_bind_set_number(window, "$.last", 64);
    draw("bars");
    EXPECT_EQ(ui_lua_draw_widgets_count(window), 64u);
    // Moving the range to 2..65 needs no new draw(), since $.draw is still "bars". The frame finds
    // 2 to 64 in the full cache and freshens them, so "1" is the oldest when 65 needs a place.
    ui_lua_bind_set_number(window, "$.first", 2);
    ui_lua_bind_set_number(window, "$.last", 65);
    frame();
    // The loop overwrites $.drew on each call, so this is the answer for label 65.
    EXPECT_EQ(str(window, "$.drew"), "true");
    EXPECT_EQ(ui_lua_draw_widgets_count(window), 64u);
    EXPECT_FALSE(ui_lua_draw_widget_cached(window, "bar", R"({"label":"1"})"));
    for (const char *kept : {R"({"label":"2"})", R"({"label":"64"})", R"({"label":"65"})"})
        EXPECT_TRUE(ui_lua_draw_widget_cached(window, "bar", kept)) << kept;
}
