// The built-in layout, repeater and viewer kinds inside real windows (real
// UI Lua session, headless Dear ImGui): an empty list's text, a table whose
// rows are completed, a log that follows its trimmed array only while the
// view stays at the end, and a centred column that centres from its second
// frame.
#include "tests/client/ui/ui_window_fixture.h"

#include <cstring>
#include <string>
#include <vector>

#include "ui/ui_draw.h"

namespace {

// A test kind: a box of its width that records where and in which table
// column it was drawn.
struct placed_t {
    float x;
    int column;
};
std::vector<placed_t> g_placed;
void box_render(ui_widget_t *widget, uint64_t)
{
    ImGuiTable *table = ImGui::GetCurrentTable();
    g_placed.push_back({ImGui::GetCursorScreenPos().x, table ? ImGui::TableGetColumnIndex() : -1});
    ImGui::Dummy(ImVec2(widget->width > 0 ? widget->width : 10.0f, 10.0f));
}
void box_free(ui_widget_t *) {}

class UiKinds : public ui_window_test_t {
protected:
    void SetUp() override
    {
        ui_window_test_t::SetUp();
        g_placed.clear();
        const ui_widget_type_t box = {"test_box", nullptr, box_render, box_free};
        ASSERT_TRUE(ui_widget_type_register(&box));
    }
    void TearDown() override
    {
        ui_window_test_t::TearDown();
        ui_widget_type_unregister("test_box");
    }
    ImGuiWindow *window_of(uint64_t handle, const char *title = "")
    {
        char name[64];
        snprintf(name, sizeof name, "%s###uiwin_%llu", title, (unsigned long long)handle);
        return imgui_window(name);
    }
};

} // namespace

TEST_F(UiKinds, AllFifteenBuiltInKindsAreRegistered)
{
    for (const char *name : {"row", "column", "grid", "slot", "tag_slot", "radial", "tile", "key", "bar", "json", "list",
                             "tabs", "scroll", "log", "table"})
        EXPECT_TRUE(ui_widget_type_find(name, nullptr)) << name;
}

TEST_F(UiKinds, AnEmptyListShowsItsEmptyTextGreyedAndWithoutOneNothing)
{
    define("ui/with.json", R"({"attributes": {"title": false, "remember": false}, "components": [
        {"type": "list", "bind": "$.rows", "empty": "Nothing here", "item": [{"type": "test_box"}]}]})");
    define("ui/without.json", R"({"attributes": {"title": false, "remember": false}, "components": [
        {"type": "list", "bind": "$.rows", "item": [{"type": "test_box"}]}]})");
    load();
    const uint64_t with = ui_window_open("base:ui/with");
    const uint64_t without = ui_window_open("base:ui/without");
    ui_lua_model_set_json(with, R"({"rows": []})");
    frame();
    frame();
    ImGuiWindow *a = window_of(with), *b = window_of(without);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const ImU32 grey = ImGui::GetColorU32(ImGuiCol_TextDisabled);
    const ImDrawList *list = a->DrawList;
    EXPECT_GT(draw_area(list, 0, list->IdxBuffer.Size, grey), 0.0);
    EXPECT_GT(list->VtxBuffer.Size, b->DrawList->VtxBuffer.Size);
    EXPECT_TRUE(g_placed.empty());
    // Three rows repeat the template, each in its row's scope.
    ui_lua_model_set_json(with, R"({"rows": [{}, {}, {}]})");
    frame();
    EXPECT_EQ(g_placed.size(), 3u);
}

TEST_F(UiKinds, ATableWithMoreCellsThanColumnsCompletesEachRow)
{
    define("ui/t.json", R"({"attributes": {"remember": false, "width": 500, "height": 300}, "components": [
        {"type": "table", "bind": "$.rows", "columns": [100, 100],
         "item": [{"type": "test_box"}, {"type": "test_box"}, {"type": "test_box"}]}]})");
    load();
    const uint64_t h = ui_window_open("base:ui/t");
    ui_lua_model_set_json(h, R"({"rows": [{}, {}]})");
    frame();
    ASSERT_EQ(g_placed.size(), 6u);
    const int columns[] = {0, 1, 0, 0, 1, 0}; // the second row starts in the first column again
    for (size_t i = 0; i < 6; i++)
        EXPECT_EQ(g_placed[i].column, columns[i]) << i;
    // An empty array draws no table at all.
    g_placed.clear();
    ui_lua_model_set_json(h, R"({"rows": []})");
    frame();
    EXPECT_TRUE(g_placed.empty());
}

TEST_F(UiKinds, ACentredColumnCentresItsChildrenFromTheSecondFrame)
{
    define("ui/c.json", R"({"attributes": {"remember": false, "width": 400, "height": 300}, "components": [
        {"type": "column", "align": "center", "components": [
            {"type": "test_box", "width": 100}, {"type": "test_box", "width": 40}]}]})");
    load();
    ui_window_open("base:ui/c");
    frame();
    ASSERT_EQ(g_placed.size(), 2u);
    EXPECT_FLOAT_EQ(g_placed[0].x, g_placed[1].x); // left-aligned in the first frame
    g_placed.clear();
    frame();
    ASSERT_EQ(g_placed.size(), 2u);
    EXPECT_NEAR(g_placed[1].x - g_placed[0].x, 30.0f, 0.5f);
}

TEST_F(UiKinds, ALogFollowsItsTrimmedArrayOnlyWhileTheViewStaysAtTheEnd)
{
    define("ui/l.json", R"({"attributes": {"remember": false, "width": 400, "height": 200}, "components": [
        {"type": "log", "id": "##chatlog", "height": 120, "footer_rows": 0}]})");
    load();
    const uint64_t h = ui_window_open("base:ui/l");
    const char *names[] = {"text"};
    auto push = [&](int n) {
        for (int i = 0; i < n; i++) {
            const std::string text = "line " + std::to_string(i);
            const char *values[] = {text.c_str()};
            ASSERT_TRUE(ui_lua_model_array_push(h, "$.lines", names, values, 1, 30));
        }
    };
    push(40);
    frame();
    frame();
    frame();
    ImGuiWindow *log = nullptr;
    for (ImGuiWindow *w : ImGui::GetCurrentContext()->Windows)
        if (w->ParentWindow == window_of(h) && (w->Flags & ImGuiWindowFlags_ChildWindow))
            log = w;
    ASSERT_NE(log, nullptr);
    ASSERT_GT(log->ScrollMax.y, 0.0f);
    EXPECT_FLOAT_EQ(log->Scroll.y, log->ScrollMax.y);
    // The array is trimmed to 30 but keeps moving: the view follows.
    push(5);
    frame();
    frame();
    EXPECT_FLOAT_EQ(log->Scroll.y, log->ScrollMax.y);
    // Scrolled up by the wheel, it stays where the user put it.
    ui.mouse(log->Pos.x + 20, log->Pos.y + 20, false);
    ImGui::GetIO().MouseWheel = 3.0f;
    frame();
    ImGui::GetIO().MouseWheel = 0.0f;
    frame();
    const float held = log->Scroll.y;
    ASSERT_LT(held, log->ScrollMax.y);
    push(5);
    frame();
    frame();
    EXPECT_FLOAT_EQ(log->Scroll.y, held);
}

TEST_F(UiKinds, TheJsonKindShowsTheModel)
{
    define("ui/j.json", R"({"attributes": {"title": false, "remember": false}, "components": [{"type": "json"}]})");
    load();
    const uint64_t h = ui_window_open("base:ui/j");
    frame();
    const int empty = window_of(h)->DrawList->VtxBuffer.Size;
    ui_lua_model_set_json(h, R"({"answer": 42, "nested": {"list": [1, 2, 3]}})");
    frame();
    frame(); // the self-sizing window has grown to the text
    EXPECT_GT(window_of(h)->DrawList->VtxBuffer.Size, empty + 40);
}
