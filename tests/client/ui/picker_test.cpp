// The shape picker source in a real window of the window manager, with its
// script on the real UI Lua session and a real shape registry, on an injected
// clock and input: taps and holds, picks by the hovered entry, the list of at
// most 32 entries and when it is rebuilt.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <lua.hpp>

#include "content/registry.h"
#include "tests/client/ui/ui_window_fixture.h"
#include "ui/ui_picker.h"

namespace {

// The picker source is a set of plain function pointers that carry no context, so the values they
// report live in globals. SetUp puts the clock, flags, shape, item and registry back before each
// test. The clock moves only when a test ticks it.
uint64_t g_picker_test_now = 1000;
bool g_picker_test_in_game = true;
bool g_picker_test_held = false;
registry_t *g_picker_test_shapes = nullptr;
uint8_t g_picker_test_shape = 0;
std::string g_picker_test_item;
// One static int serves as the definition of each registered shape. It is not heap memory, which
// is why the registry's free callback does nothing.
int g_picker_test_def = 0;

uint64_t picker_test_now(void) { return g_picker_test_now; }
bool picker_test_in_game(void) { return g_picker_test_in_game; }
bool picker_test_held(void) { return g_picker_test_held; }
registry_t *picker_test_shapes(void) { return g_picker_test_shapes; }
uint8_t picker_test_shape(void) { return g_picker_test_shape; }
// snprintf cuts the key to size and terminates it. An empty string stands for an empty hand, and
// the entries then hold nil as their item.
void picker_test_item(char *key, uint64_t size) { snprintf(key, size, "%s", g_picker_test_item.c_str()); }
void picker_test_def_free(void *) {}

// Fixture with one open window whose model the picker fills. Tests change the globals, run a frame
// through tick() and read the result back from the window's model.
class ShapePicker : public ui_window_test_t {
protected:
    uint64_t window = 0;

    void SetUp() override
    {
        ui_window_test_t::SetUp();
        g_picker_test_now = 1000;
        g_picker_test_in_game = true;
        g_picker_test_held = false;
        g_picker_test_shape = 0;
        g_picker_test_item.clear();
        g_picker_test_shapes = registry_create("shape", 256, picker_test_def_free);
        ASSERT_NE(g_picker_test_shapes, nullptr);
        // Index 0 is taken by the full block before any shape is registered. The tests rely on
        // this: they scan the registry from 1 and read shape 0 as "no shape".
        registry_index0_reserve(g_picker_test_shapes, "base:shapes/full");
        ui_picker_source_t source{picker_test_now, picker_test_in_game, picker_test_held,
                                  picker_test_shapes, picker_test_shape, picker_test_item};
        ui_picker_source_set(&source);
        define("ui/picker.json", R"({"title": "Picker", "model": "shapes", "script": "base:ui/picker"})");
        // The script only counts its calls and keeps the picked index in the model, where num()
        // can read it. The counters start as nil, hence the "or 0" here and the fallback of 0 in
        // tests that expect no call.
        define("ui/picker.lua", R"(
            return {
                tap = function(win, ctx) win.model.taps = (win.model.taps or 0) + 1 end,
                pick = function(win, ctx)
                    win.model.picks = (win.model.picks or 0) + 1
                    win.model.picked = ctx.index
                end,
            })");
        // The definitions must be in place before the load, and the load must come before the
        // window is opened by its key.
        load();
        window = ui_window_open("base:ui/picker");
        ASSERT_NE(window, 0u);
    }
    void TearDown() override
    {
        ui_window_test_t::TearDown();
        // The source is dropped before the registry is destroyed, because its callback hands out
        // that registry's pointer.
        ui_picker_source_set(nullptr);
        registry_destroy(g_picker_test_shapes);
        g_picker_test_shapes = nullptr;
    }

    // Registers base:shapes/s1 up to the given count. A failed ASSERT in here ends this helper but
    // not the test that called it.
    void shapes(int count)
    {
        for (int i = 1; i <= count; i++)
            ASSERT_GE(registry_register(g_picker_test_shapes, ("base:shapes/s" + std::to_string(i)).c_str(),
                                        &g_picker_test_def),
                      0);
    }
    // One frame after ms milliseconds, with the action held or not.
    void tick(uint64_t ms, bool held)
    {
        // Clock and key are both set before the frame, so the picker sees them change together.
        // tick(0, true) is therefore a press at the current time, and the hold is measured from
        // there.
        g_picker_test_now += ms;
        g_picker_test_held = held;
        frame();
    }
    double num(const char *path, double fallback = -1)
    {
        // The value is preset because a path without a number leaves it as it is. With the default
        // fallback, a nil field reads as -1.
        double value = fallback;
        ui_lua_bind_number(window, path, &value);
        return value;
    }
    bool open() { return str(window, "$.open") == "true"; }
};

} // namespace

TEST_F(ShapePicker, AShortPressTapsAndAHoldOpensAtTwoHundredMilliseconds)
{
    struct case_t {
        uint64_t hold_ms;
        int taps;
        int64_t opened_at; // -1: never
    };
    // The release comes 10 ms after the last held frame. In the 190 case that frame falls exactly
    // 200 ms after the press and must still count as a tap, since the key is already up. The 250
    // and 600 cases open on the held frame at 200 and give no tap.
    const case_t cases[] = {{150, 1, -1}, {190, 1, -1}, {250, 0, 200}, {600, 0, 200}};
    frame();
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.hold_ms);
        // The window stays open across the cases, so the count of the case before has to be
        // cleared.
        ui_lua_bind_set_number(window, "$.taps", 0);
        int64_t opened_at = -1;
        tick(0, true);
        for (uint64_t t = 10; t <= c.hold_ms; t += 10) {
            tick(10, true);
            // Only the first open frame is recorded. With steps of 10 ms, an opening one frame
            // early or late would read 190 or 210.
            if (open() && opened_at < 0) {
                opened_at = (int64_t)t;
                EXPECT_TRUE(ui_game_pointer_active());
            }
        }
        tick(10, false);
        EXPECT_FALSE(open());
        EXPECT_FALSE(ui_game_pointer_active());
        EXPECT_EQ(opened_at, c.opened_at);
        EXPECT_EQ(num("$.taps"), c.taps);
        // A second frame with the key up shows that the tap belongs to the release and does not
        // repeat while the key stays up.
        tick(10, false);
        EXPECT_EQ(num("$.taps"), c.taps); // once
        EXPECT_EQ(num("$.picks", 0), 0);
    }
}

TEST_F(ShapePicker, ReleasingPicksTheHoveredEntryOnly)
{
    struct case_t {
        double hover;
        int picks;
        double picked;
    };
    // Hover 0 means no entry and gives no pick, so picked stays nil and reads as -1. A fraction is
    // cut, not rounded: 2.7 picks 2. The test registers no shapes, so the cases check how hover
    // reaches the script, not what the list holds.
    const case_t cases[] = {{0, 0, -1}, {3, 1, 3}, {2.7, 1, 2}};
    frame();
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.hover);
        // Run as Lua because picked has to become nil again, otherwise the index of the previous
        // case would still be there.
        EXPECT_TRUE(ui_lua_action(window, "win.model.picks = 0 win.model.picked = nil", nullptr));
        tick(0, true);
        tick(300, true);
        ASSERT_TRUE(open());
        EXPECT_EQ(num("$.hover"), 0);
        // Hover is written once the picker is open, in place of the pointer steering that would
        // normally set it.
        ui_lua_bind_set_number(window, "$.hover", c.hover);
        tick(10, true);
        tick(10, false);
        EXPECT_FALSE(open());
        EXPECT_EQ(num("$.hover"), 0);
        EXPECT_EQ(num("$.picks"), c.picks);
        EXPECT_EQ(num("$.picked"), c.picked);
        EXPECT_EQ(num("$.taps", 0), 0);
    }
}

TEST_F(ShapePicker, LeavingTheGameClosesAnOpenPickerWithItsPickAndNoTap)
{
    frame();
    tick(0, true);
    tick(250, true);
    ASSERT_TRUE(open());
    ui_lua_bind_set_number(window, "$.hover", 1);
    // The key stays held in the next frame, so the close and the pick can only come from leaving
    // the game.
    g_picker_test_in_game = false; // the menu took over while the key is still down
    tick(10, true);
    EXPECT_FALSE(open());
    EXPECT_FALSE(ui_game_pointer_active());
    EXPECT_EQ(num("$.picked"), 1);
    // Outside the game a press does nothing, and a short press cut by the
    // menu is no tap.
    tick(10, false);
    tick(10, true);
    tick(50, false);
    // Back in the game the key is pressed and held for 50 ms, well short of opening. The menu then
    // cuts in with the key still down, and the release that follows happens outside the game.
    g_picker_test_in_game = true;
    tick(10, true);
    tick(50, true);
    g_picker_test_in_game = false;
    tick(10, true);
    tick(10, false);
    EXPECT_EQ(num("$.taps", 0), 0);
    EXPECT_FALSE(open());
}

TEST_F(ShapePicker, TheListHoldsTheFullBlockAndTheFirstThirtyOneShapesPresent)
{
    shapes(40);
    // Removing s5 leaves a gap in the middle of the indices. Of the 39 shapes left, 31 fit beside
    // the full block and the last 8 are dropped.
    ASSERT_TRUE(registry_unregister(g_picker_test_shapes, "base:shapes/s5"));
    // Index order, the removed one left out.
    std::vector<std::pair<uint32_t, std::string>> present;
    for (uint32_t i = 1; i < registry_slot_count(g_picker_test_shapes); i++) {
        const registry_entry_t *e = registry_entry_by_index(g_picker_test_shapes, i);
        if (e && e->live && e->name)
            present.push_back({i, e->name});
    }
    ASSERT_EQ(present.size(), 39u);
    // present[1] is the second shape. The list counts from 1 and starts with the full block, so
    // the current mark belongs on entry 3, which is i == 1 in the loop below.
    g_picker_test_shape = (uint8_t)present[1].first;
    frame();
    ASSERT_EQ(ui_lua_bind_length(window, "$.entries"), 32u);
    EXPECT_EQ(num("$.entries[1].shape"), 0);
    EXPECT_EQ(str(window, "$.entries[1].id"), "<nil>");
    EXPECT_EQ(str(window, "$.entries[1].label"), "base:shapes.none");
    EXPECT_EQ(str(window, "$.entries[1].current"), "false");
    for (uint32_t i = 0; i < 31; i++) {
        const std::string at = "$.entries[" + std::to_string(i + 2) + "]";
        EXPECT_EQ(num((at + ".shape").c_str()), present[i].first) << i;
        EXPECT_EQ(str(window, (at + ".id").c_str()), present[i].second) << i;
        std::string label = present[i].second;
        // The label is the id with its slash turned into a dot: base:shapes/s1 becomes
        // base:shapes.s1.
        label.replace(label.find('/'), 1, ".");
        EXPECT_EQ(str(window, (at + ".label").c_str()), label) << i;
        EXPECT_EQ(str(window, (at + ".current").c_str()), i == 1 ? "true" : "false") << i;
        EXPECT_EQ(str(window, (at + ".item").c_str()), "<nil>") << i;
    }
    EXPECT_EQ(str(window, "$.entries[1].item"), "<nil>");
}

TEST_F(ShapePicker, TheListIsRebuiltOnlyWhenWhatItShowsChanged)
{
    shapes(3);
    frame();
    ASSERT_EQ(ui_lua_bind_length(window, "$.entries"), 4u);
    struct change_t {
        const char *name;
        void (*apply)(void);
        const char *item; // what every entry then holds
    };
    // The rows build on each other: the held item set in the second row stays until the last one
    // clears it, so the rows between still expect base:rock.
    const change_t changes[] = {
        {"nothing", [] {}, nullptr},
        {"held item", [] { g_picker_test_item = "base:rock"; }, "base:rock"},
        {"build shape", [] { g_picker_test_shape = 2; }, "base:rock"},
        {"generation", [] { _ui_mailbox_push(UI_MSG_LANGUAGE_CHANGED, 0, nullptr, 0, 0); }, "base:rock"},
        {"shape count", [] { registry_register(g_picker_test_shapes, "base:shapes/late", &g_picker_test_def); },
         "base:rock"},
        {"emptied hand", [] { g_picker_test_item.clear(); }, nullptr},
    };
    for (const change_t &c : changes) {
        SCOPED_TRACE(c.name);
        // The scribbled label is a marker. A rebuild writes the real label over it, while a list
        // left alone keeps it.
        ui_lua_bind_set_string(window, "$.entries[1].label", "scribbled");
        const uint32_t slots_before = registry_slot_count(g_picker_test_shapes);
        c.apply();
        frame();
        frame();
        const bool rebuilt = str(window, "$.entries[1].label") != "scribbled";
        // A new shape changes the count only when its index lies past the old ones.
        const bool wanted = strcmp(c.name, "shape count") == 0
                                ? registry_slot_count(g_picker_test_shapes) != slots_before
                                : strcmp(c.name, "nothing") != 0;
        EXPECT_EQ(rebuilt, wanted);
        // The items are checked whether or not the list was rebuilt, so a list that was left alone
        // must still be right.
        const uint32_t n = ui_lua_bind_length(window, "$.entries");
        for (uint32_t i = 1; i <= n; i++)
            EXPECT_EQ(str(window, ("$.entries[" + std::to_string(i) + "].item").c_str()),
                      c.item ? c.item : "<nil>");
    }
    // The shape that is current is marked.
    g_picker_test_shape = 0;
    frame();
    EXPECT_EQ(str(window, "$.entries[1].current"), "true");
    EXPECT_EQ(str(window, "$.entries[2].current"), "false");
}

namespace {

// Record of what the shipped script sets, in call order. The fixture does not reset these two
// globals, so the test that uses them clears them itself.
std::vector<double> g_picker_test_set_shapes;
double g_picker_test_build_shape = 0;

int picker_test_lua_build_shape(lua_State *L)
{
    lua_pushnumber(L, g_picker_test_build_shape);
    return 1;
}

int picker_test_lua_set_build_shape(lua_State *L)
{
    // luaL_checknumber raises a Lua error for an argument that is no number, so nothing is stored
    // or recorded in that case.
    g_picker_test_build_shape = luaL_checknumber(L, 1);
    g_picker_test_set_shapes.push_back(g_picker_test_build_shape);
    return 0;
}

} // namespace

// The shipped picker window on the main screen: holding shows the shapes
// round the centre, steering the pointer right and releasing takes the entry
// there; taps swap the full block and the last shape.
TEST_F(ShapePicker, TheShippedWindowPicksWhereThePointerWentAndTapsSwapBack)
{
    for (const char *file : {"shape_picker.json", "shape_picker.lua"})
        define(std::string("ui/") + file,
               test_read_file(std::string(MAPLORN_BASE_CLIENT_ASSETS_DIR) + "/base/ui/" + file));
    // The script reads and sets the build shape through console commands. These versions keep it
    // in the globals above, while the shape reported by the picker source stays 0.
    ASSERT_TRUE(console_command_register("Client", "buildShape", picker_test_lua_build_shape, nullptr, "shape"));
    ASSERT_TRUE(console_command_register("Client", "setBuildShape", picker_test_lua_set_build_shape, nullptr, "set"));
    g_picker_test_set_shapes.clear();
    g_picker_test_build_shape = 0;
    shapes(2);
    // SetUp has already loaded once, so the shipped files defined since then need another load.
    load();
    ui_window_close(window);
    ui_screen_replace(UI_SCREEN_MAIN);
    frame();
    frame();
    // The main screen opened it; a layer is named by its handle.
    uint64_t all[16];
    uint64_t picker = 0;
    // The loop is bounded by the array as well as by the returned count, so a count above 16
    // cannot lead past the end.
    for (uint64_t i = 0, n = ui_window_list(all, 16); i < n && i < 16; i++) {
        char key[128] = "";
        if (ui_window_key_get(all[i], key, sizeof key) && strcmp(key, "base:ui/shape_picker") == 0)
            picker = all[i];
    }
    ASSERT_NE(picker, 0u);
    // ImGui takes the part from ### on as the window's identity, so the handle alone is enough to
    // find the layer.
    const std::string name = "###uiwin_" + std::to_string(picker);
    ImGuiWindow *layer = imgui_window(name.c_str());
    EXPECT_TRUE(layer == nullptr || !layer->Active); // shut until held

    tick(0, true);
    tick(250, true);
    layer = imgui_window(name.c_str());
    ASSERT_NE(layer, nullptr);
    EXPECT_TRUE(layer->Active);
    ASSERT_TRUE(ui_game_pointer_active());
    ui_game_pointer_move(120.0f, 0.0f);
    // The move gets a frame with the key still down, so that it can become the hovered entry
    // before the release picks.
    tick(10, true);
    tick(10, false);
    EXPECT_FALSE(ui_game_pointer_active());
    std::vector<std::pair<uint32_t, std::string>> present;
    for (uint32_t i = 1; i < registry_slot_count(g_picker_test_shapes); i++) {
        const registry_entry_t *e = registry_entry_by_index(g_picker_test_shapes, i);
        if (e && e->live)
            present.push_back({i, e->name});
    }
    ASSERT_EQ(present.size(), 2u);
    // Three entries: straight right of the centre lies in the second.
    ASSERT_EQ(g_picker_test_set_shapes.size(), 1u);
    // Entry 1 is the full block, so the second entry is the first shape in the registry.
    EXPECT_EQ(g_picker_test_set_shapes[0], present[0].first);

    tick(0, true);
    tick(50, false); // a tap: back to the full block
    tick(0, true);
    tick(50, false); // and again: the shape picked before
    // The whole record is compared: one set for the pick and one for each tap, with none in
    // between.
    EXPECT_EQ(g_picker_test_set_shapes, (std::vector<double>{(double)present[0].first, 0, (double)present[0].first}));
}
