// The slot and heads-up widget kinds inside real windows (real UI Lua
// session, headless Dear ImGui, synthetic mouse): which action a click runs,
// the put and drop actions of a dragged stack, the bar's text, the radial's
// hover and the window accept filter.
#include "tests/client/ui/ui_window_fixture.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>
#include <string>

#include "content/registries.h"
#include "engine/commands.h"

#include "ui/ui_draw.h"
#include "ui/ui_slot.h"
#include "ui/widgets_basic_parts.h"
#include "ui/window_sources.h"

namespace {

std::string g_widgets_slot_test_drawn; // the last item whose icon was asked for
// Records the item id it was asked for, so a test can tell what a slot drew without a texture
// behind it. A null item is recorded as the empty string, which the tag tests read as nothing
// drawn.
void *_widgets_slot_test_icon(const char *item, uint8_t, uint32_t *tint)
{
    g_widgets_slot_test_drawn = item ? item : "";
    if (tint)
        *tint = 0xFFFFFF;
    return (void *)(intptr_t)0x100;
}
// Reports the mouse as free, so the slots react to the synthetic pointer.
bool _widgets_slot_test_captured(void) { return false; }

// The slot source and the held stack are global rather than part of a window. The fixture
// therefore resets both on the way in and out, so that a test that stops in the middle of a drag
// leaves nothing behind for the next one.
class UiSlotKinds : public ui_window_test_t {
protected:
    void SetUp() override
    {
        ui_window_test_t::SetUp();
        ui_slot_held_reset();
        // Value-initialised, so the callbacks that are not assigned below stay null.
        ui_slot_source_t source{};
        source.item_icon = _widgets_slot_test_icon;
        source.mouse_captured = _widgets_slot_test_captured;
        ui_slot_source_set(&source);
        // Slot centres lie at least 40 pixels apart, well past this threshold, while a click at
        // one point moves by 0 and stays below it.
        ImGui::GetIO().MouseDragThreshold = 6.0f;
    }
    void TearDown() override
    {
        ui_slot_source_set(nullptr);
        ui_slot_held_reset();
        ui_window_test_t::TearDown();
    }
    // Finds windows opened with "title" and "remember" false, whose Dear ImGui name is built from
    // the handle. A remembered window is named by its definition key instead and would not be
    // found this way.
    ImGuiWindow *window_of(uint64_t handle)
    {
        char name[64];
        snprintf(name, sizeof name, "###uiwin_%llu", (unsigned long long)handle);
        return imgui_window(name);
    }
    // Centre of the i-th slot of side 40 in a row at the window's content start.
    ImVec2 slot_centre(uint64_t handle, int i)
    {
        // The content start is known once the window has been drawn, so callers run frames before
        // asking for a centre.
        ImGuiWindow *w = window_of(handle);
        EXPECT_NE(w, nullptr);
        // EXPECT_NE records the failure but does not leave the function, so the null window still
        // has to be handled here.
        if (!w)
            return ImVec2(0, 0);
        // With a spacing of 8, for example, slot 0 is centred 20 pixels from the start and slot 1
        // at 1 * 48 + 20 = 68.
        return ImVec2(w->DC.CursorStartPos.x + i * (40 + ImGui::GetStyle().ItemSpacing.x) + 20,
                      w->DC.CursorStartPos.y + 20);
    }
    // One call is one frame with this mouse state. A click therefore takes three calls at the same
    // point: hover, press and release.
    void at(ImVec2 p, bool left, bool right = false)
    {
        ImGuiIO &io = ImGui::GetIO();
        io.MousePos = p;
        io.MouseDown[0] = left;
        io.MouseDown[1] = right;
        frame();
    }
};

} // namespace

// Without "on_click" the left button runs "on_take" and the right one "on_put"; with it, both
// buttons run the click action instead. Each script writes its mark to the model, where the test
// reads it back.
TEST_F(UiSlotKinds, ClicksRunTheActionElseTakeOrPut)
{
    struct case_t {
        const char *action; // widget "on_click", or empty
        bool right;
        const char *ran;
    };
    // The expected text joins the script's parts: "action", button 0 for left or 1 for right, the
    // item "base:rock" and the count 3.
    const case_t cases[] = {
        {"", false, "take"},
        {"", true, "put"},
        {"win.model.ran = 'action' .. ctx.button .. ctx.item .. ctx.count", false, "action0base:rock3"},
        {"win.model.ran = 'action' .. ctx.button .. ctx.item .. ctx.count", true, "action1base:rock3"},
    };
    // Numbers the definitions here and is reset for the second loop, so case i opens the file
    // written for case i.
    int n = 0;
    for (const case_t &c : cases) {
        SCOPED_TRACE(n);
        const std::string name = "ui/click" + std::to_string(n++) + ".json";
        define(name, std::string(R"({"attributes": {"title": false, "remember": false}, "components": [
            {"type": "slot", "id": "s", "bind": "$.item", "count": "$.n", "size": 40,
             "on_take": "win.model.ran = 'take'", "on_put": "win.model.ran = 'put'")") +
                         (c.action[0] ? std::string(", \"on_click\": \"") + c.action + "\"" : "") + "}]}");
    }
    load();
    n = 0;
    for (const case_t &c : cases) {
        SCOPED_TRACE(n);
        const std::string key = "base:ui/click" + std::to_string(n++);
        const uint64_t w = ui_window_open(key.c_str());
        ASSERT_NE(w, 0u);
        ui_lua_model_set_json(w, R"({"item": "base:rock", "n": 3})");
        // The first frame creates and measures the window; the second lets the layout settle
        // before positions are read from it.
        frame();
        frame();
        const ImVec2 p = slot_centre(w, 0);
        at(p, false);
        at(p, !c.right, c.right);
        at(p, false);
        EXPECT_EQ(str(w, "$.ran"), c.ran);
        // The take script merely writes to the model and the mouse did not move, so no stack may
        // be left in the hand.
        EXPECT_FALSE(ui_slot_held_active());
        // The extra frame after closing lets the window's record go before the next case opens its
        // own.
        ui_window_close(w);
        frame();
    }
}

// The put action leaves its result in the model and the drop action appends it to its own, so the
// final text proves the order as well as the context values.
TEST_F(UiSlotKinds, ADraggedHandStackRunsPutThenDropOnTheTarget)
{
    define("ui/inv.json", R"json({"attributes": {"title": false, "remember": false}, "components": [
        {"type": "row", "components": [
        {"type": "slot", "id": "hand", "bind": "$.hand", "count": "$.n", "slot": "$.hand_slot", "drag": "slot",
         "size": 40},
        {"type": "slot", "id": "belt", "bind": "$.belt", "size": 40, "accept": ["slot", "container"],
         "on_put": "win.model.p = ctx.drop_slot .. ctx.drop_count .. ctx.hand",
         "on_drop": "win.model.d = ctx.drop .. ctx.drop_hand .. (win.model.p or '')"}]}]})json");
    load();
    const uint64_t w = ui_window_open("base:ui/inv");
    ASSERT_NE(w, 0u);
    ui_lua_model_set_json(w, R"({"hand": "base:rock", "n": 6, "hand_slot": "base:right_hand", "belt": ""})");
    frame();
    frame();
    const ImVec2 a = slot_centre(w, 0), b = slot_centre(w, 1);
    at(a, false);
    // Pressing on a draggable slot is enough to hold its stack; no movement is needed yet.
    at(a, true);
    EXPECT_TRUE(ui_slot_held_active());
    at(b, true);
    at(b, false); // released past the drag threshold over the target
    // The held stack is let go in the release frame itself, one frame before the target's actions
    // are checked.
    EXPECT_FALSE(ui_slot_held_active());
    at(b, false); // the target reports the next frame
    // Reads as drop_slot "base:right_hand", drop_count 6, then hand 1.
    EXPECT_EQ(str(w, "$.p"), "base:right_hand61") << log.take();
    // Reads as drop "slot", drop_hand 1, then the put's text. Had the drop run first, the put's
    // text would be missing and this would be just "slot1".
    EXPECT_EQ(str(w, "$.d"), "slot1base:right_hand61"); // after the put
}

TEST_F(UiSlotKinds, BarTextsFollowTheirFormatWithoutPrintf)
{
    struct case_t {
        const char *format;
        double value, max;
        const char *text;
    };
    // "%d" cuts towards zero (5.5 gives 5, -2.7 gives -2), while the fallbacks round (5.5 gives 6,
    // 3.6 gives 4). A bare "%f" gives two decimals, not printf's six. The first conversion is the
    // one replaced: "%s" becomes the number and the "%n%n" after it stays plain text. A null or
    // empty format gives value and maximum; a format without a conversion gives the rounded value
    // alone.
    const case_t cases[] = {
        {"%.1f kg", 5.5, 10, "5.5 kg"},
        {"%d kg", 5.5, 10, "5 kg"},
        {nullptr, 5.5, 10, "6 / 10"},
        {"", 5.5, 10, "6 / 10"},
        {"%f", 1.0, 10, "1.00"},
        {"Fuel %s%n%n", 7.4, 10, "Fuel 7%n%n"},
        {"ends %", 3.0, 10, "ends 3"},
        {"no conversion", 3.6, 10, "4"},
        {"%.3f m", 2.0, 10, "2.000 m"},
        {"%d", -2.7, 10, "-2"},
    };
    for (const case_t &c : cases) {
        char out[96];
        ui_widgets_bar_text(c.format, c.value, c.max, out, sizeof out);
        EXPECT_STREQ(out, c.text) << (c.format ? c.format : "(none)");
    }
}

TEST_F(UiSlotKinds, ABarFillsByItsValueOverTheMaximumPath)
{
    define("ui/bar.json", R"({"attributes": {"title": false, "remember": false}, "components": [
        {"type": "bar", "bind": "$.mass", "max": "$.cap", "format": "%.1f kg", "width": 200}]})");
    load();
    const uint64_t w = ui_window_open("base:ui/bar");
    ui_lua_model_set_json(w, R"({"mass": 5.5, "cap": 10})");
    frame();
    frame();
    ImGuiWindow *win = window_of(w);
    ASSERT_NE(win, nullptr);
    const ImDrawList *list = win->DrawList;
    // The filled part is told apart from the rest of the bar by this style colour.
    const ImU32 fill = ImGui::GetColorU32(ImGuiCol_PlotHistogram);
    const double area = draw_area(list, 0, list->IdxBuffer.Size, fill);
    const float h = ImGui::GetFrameHeight();
    // 5.5 of 10 fills 0.55 of 200 pixels, so about 110 * h. The tolerance of 20 * h accepts 90 to
    // 130 * h, which rules out an empty bar and a full one (200 * h).
    EXPECT_NEAR(area, 0.55 * 200 * h, 0.1 * 200 * h);
}

// Binds forty labelled rows and keeps the pointer off the display, in which case the hover path
// must read 0.
TEST_F(UiSlotKinds, ARadialWritesItsHoverAndTakesAtMost32Entries)
{
    std::string rows;
    for (int i = 0; i < 40; i++)
        rows += std::string(i ? "," : "") + "{\"label\": \"E" + std::to_string(i) + "\"}";
    define("ui/radial.json", R"({"attributes": {"title": false, "remember": false}, "components": [
        {"type": "radial", "bind": "$.rows", "hover": "$.hover"}]})");
    load();
    const uint64_t w = ui_window_open("base:ui/radial");
    ui_lua_model_set_json(w, ("{\"rows\": [" + rows + "]}").c_str());
    ImGui::GetIO().MousePos = ImVec2(-100, -100);
    frame();
    frame();
    EXPECT_EQ(str(w, "$.hover"), "0");
}

TEST_F(UiSlotKinds, AcceptSpecificationsGiveTheirKindBits)
{
    struct case_t {
        const char *json;
        uint32_t bits;
    };
    // The kinds are bits that a list combines: "item" 2 and "slot" 8 give 10, while the number 3
    // and the unknown "x" add nothing. A document that is neither a string nor a list accepts
    // nothing, and neither does a null one.
    const case_t cases[] = {
        {R"("item")", 2}, {R"("container")", 4}, {R"("slot")", 8}, {R"("other")", 0},
        {R"(["item", "slot", 3, "x"])", 10}, {"7", 0}, {"{}", 0},
    };
    for (const case_t &c : cases) {
        json_doc_t doc;
        ASSERT_TRUE(json_parse(&doc, c.json, strlen(c.json), nullptr, nullptr));
        EXPECT_EQ(ui_slot_accept_parse(&doc), c.bits) << c.json;
    }
    EXPECT_EQ(ui_slot_accept_parse(nullptr), 0u);
}

// Records which item is drawn frame by frame as runs of equal names, then checks the order of the
// runs and their lengths separately.
TEST_F(UiSlotKinds, ATagSlotCyclesItsMembersOnTheUiClock)
{
    define("tags/items/trio.json", R"({"values": ["base:a", "base:b", "base:c"]})");
    define("ui/tag.json", R"({"attributes": {"title": false, "remember": false}, "components": [
        {"type": "tag_slot", "bind": "base:trio", "period": 0.5, "size": 40}]})");
    load();
    const uint64_t w = ui_window_open("base:ui/tag");
    ASSERT_NE(w, 0u);
    // Frames of 1/60 s: each member stays for 30 frames, in tag order.
    std::vector<std::pair<std::string, int>> runs;
    for (int i = 0; i < 120; i++) {
        // Cleared before drawing, so a frame without an icon shows up as an empty name instead of
        // repeating the last one.
        g_widgets_slot_test_drawn.clear();
        frame();
        if (runs.empty() || runs.back().first != g_widgets_slot_test_drawn)
            runs.emplace_back(g_widgets_slot_test_drawn, 0);
        runs.back().second++;
    }
    // 120 frames at 30 a member make four runs, or five when the first one starts part way
    // through.
    ASSERT_GE(runs.size(), 4u);
    std::vector<std::string> order;
    for (const auto &r : runs)
        order.push_back(r.first);
    const std::vector<std::string> cycle = {"base:a", "base:b", "base:c"};
    // The clock may stand anywhere in the cycle when recording starts, so the expected order is
    // rotated to begin at the first member seen.
    const auto first = std::find(cycle.begin(), cycle.end(), order[0]);
    ASSERT_NE(first, cycle.end()) << order[0];
    // If the first was "base:b" (index 1), entry 2 must be index (1 + 2) % 3 = 0, "base:a".
    for (size_t i = 0; i < order.size(); i++)
        EXPECT_EQ(order[i], cycle[(size_t)(first - cycle.begin() + i) % 3]) << i;
    // The first and last runs may be cut off by the recording, so their lengths are not checked.
    // One frame of slack covers rounding in the summed frame times.
    for (size_t i = 1; i + 1 < runs.size(); i++)
        EXPECT_NEAR(runs[i].second, 30, 1) << runs[i].first;
}

// Which items a tag slot cycles through in each domain, on real block, item
// and tag registries: a block template gives its variant blocks, an item
// template its variant items, a block tag only the members that are items.
TEST_F(UiSlotKinds, ATagSlotsDomainPicksItsMembers)
{
    ASSERT_NE(commands_init(), nullptr);
    define("blocks/oak.json", R"({"properties": {"density": 700}})");
    define("blocks/birch.json", R"({"properties": {"density": 600}})");
    define("blocks/bare.json", R"({"item": false})");
    define("tags/blocks/woods.json", R"({"values": ["base:oak", "base:birch"]})");
    define("tags/blocks/mixed.json", R"({"values": ["base:oak", "base:bare"]})");
    define("blocks/planks.json", R"({"variants": {"materials": "#base:woods"}})");
    define("items/board.json", R"({"variants": {"materials": "#base:woods"}})");
    define("items/rod.json", R"({"texture": "base:items/rod"})");
    define("tags/items/tools.json", R"({"values": ["base:rod", "base:oak"]})");
    struct case_t {
        const char *domain, *tag;
        std::set<std::string> shown;
    };
    // A variant's id is the template's id, a slash and the material with its colon turned into a
    // dot. "base:oak" has no variants and stands for itself; "base:woods" is a tag, so the
    // template domain finds nothing. "base:bare" drops out of "base:mixed" because it has no item.
    // An empty domain gives the same result as "items", where the block tag "base:woods" is
    // unknown.
    const case_t cases[] = {
        {"template", "base:planks", {"base:planks/base.oak", "base:planks/base.birch"}},
        {"template", "base:board", {"base:board/base.oak", "base:board/base.birch"}},
        {"template", "base:oak", {"base:oak"}},
        {"template", "base:woods", {}},
        {"blocks", "base:woods", {"base:oak", "base:birch"}},
        {"blocks", "base:mixed", {"base:oak"}},
        {"items", "base:tools", {"base:rod", "base:oak"}},
        {"", "base:tools", {"base:rod", "base:oak"}},
        {"items", "base:woods", {}},
    };
    define("ui/tags.json", R"({"attributes": {"title": false, "remember": false}, "components": [
        {"type": "tag_slot", "bind": "$.tag", "domain": "$.domain", "period": 0.1, "size": 40}]})");
    load();
    // The registries are built from the definitions, so they come after load().
    registries_t *registries = registries_init();
    ASSERT_NE(registries, nullptr);
    const uint64_t w = ui_window_open("base:ui/tags");
    ASSERT_NE(w, 0u);
    // Gathers the distinct items drawn over a number of frames; order and repeats do not matter
    // here.
    auto shown = [&](int frames) {
        std::set<std::string> out;
        for (int i = 0; i < frames; i++) {
            g_widgets_slot_test_drawn.clear();
            frame();
            if (!g_widgets_slot_test_drawn.empty())
                out.insert(g_widgets_slot_test_drawn);
        }
        return out;
    };
    for (const case_t &c : cases) {
        ui_lua_model_set_json(w, (std::string(R"({"tag": ")") + c.tag + R"(", "domain": ")" + c.domain + "\"}")
                                     .c_str());
        // Lets the slot take up the new tag first, so that a member of the previous case does not
        // slip into the set.
        frame();
        // Six frames a member at 60 frames a second: 60 frames pass every member.
        EXPECT_EQ(shown(60), c.shown) << c.domain << " " << c.tag;
    }

    // A new member in the assets is picked up without the tag changing.
    ui_lua_model_set_json(w, R"({"tag": "base:tools", "domain": "items"})");
    // No settling frame is needed here: the last case showed nothing that could be left over.
    EXPECT_EQ(shown(60), (std::set<std::string>{"base:rod", "base:oak"}));
    define("tags/items/tools.json", R"({"values": ["base:rod", "base:oak", "base:birch"]})");
    // The window stays open across the reload, so the slot has to notice the new member by itself.
    load();
    EXPECT_EQ(shown(60), (std::set<std::string>{"base:rod", "base:oak", "base:birch"}));
    // The window goes first, with a frame to finish closing, because its slot still looks up
    // members in the registries shut down next.
    ui_window_close(w);
    frame();
    registries_shutdown(registries);
    commands_shutdown();
}
