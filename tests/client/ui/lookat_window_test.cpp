// The shipped look-at window in the real UI session: its source is started by
// the session, ticks inside the window's draw step and merges into the
// window's Lua model, where members of an earlier target stay until written
// again and null members disappear.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "client/control/lookat.h"
#include "engine/locale.h"
#include "tests/client/ui/ui_window_fixture.h"

namespace {

class LookatWindow : public ui_window_test_t {
protected:
    void SetUp() override
    {
        ui_window_test_t::SetUp();
        std::ifstream shipped(std::string(MAPLORN_BASE_CLIENT_ASSETS_DIR) + "/base/ui/lookat.json");
        std::stringstream text;
        text << shipped.rdbuf();
        ASSERT_FALSE(text.str().empty());
        define("ui/lookat.json", text.str());
        define("lang/en_us.json", R"({"tooltip": {"player": "Player", "face": {"up": "Top"}}})");
        load();
        ASSERT_NE(locale_init(), nullptr);
        ui_screen_replace(UI_SCREEN_MAIN);
    }
    void TearDown() override
    {
        locale_shutdown(locale_instance_get());
        ui_window_test_t::TearDown();
    }
    static void send(const char *name, const void *payload, size_t size)
    {
        ASSERT_TRUE(events_dispatch(events_type_register(name), payload, size));
        events_flush();
    }
};

TEST_F(LookatWindow, ABlockThenAPlayerKeepsTheBlocksMembersAndNullsRemoveKeys)
{
    // The main screen opens its windows itself.
    frame();
    uint64_t windows[16], window = 0;
    const uint64_t count = ui_window_list(windows, 16);
    for (uint64_t i = 0; i < count; i++) {
        char key[128];
        if (ui_window_key_get(windows[i], key, sizeof key) && std::string(key) == "base:ui/lookat")
            window = windows[i];
    }
    ASSERT_NE(window, 0u);
    frame();
    EXPECT_EQ(str(window, "$.kind"), "none");
    bool visible = true;
    ASSERT_TRUE(ui_lua_bind_bool(window, "$.visible", &visible));
    EXPECT_FALSE(visible);

    lookat_block_event_t block{};
    block.x = 4, block.y = -2, block.z = 9;
    block.face = 1;
    block.distance = 2.25f;
    send("lookat:block", &block, sizeof block);
    frame();
    EXPECT_EQ(str(window, "$.kind"), "block");
    EXPECT_EQ(str(window, "$.face"), "Top (Y)");
    EXPECT_EQ(str(window, "$.temperature"), "- C");
    EXPECT_EQ(str(window, "$.distance"), "2.2m");
    EXPECT_EQ(str(window, "$.wall_load"), "<nil>");
    EXPECT_EQ(ui_lua_bind_length(window, "$.elec_wires"), 0u);
    double y = 0;
    ASSERT_TRUE(ui_lua_bind_number(window, "$.y", &y));
    EXPECT_EQ(y, -2.0);
    bool uniform = false;
    ASSERT_TRUE(ui_lua_bind_bool(window, "$.uniform", &uniform));
    EXPECT_TRUE(uniform);

    lookat_player_event_t player{};
    player.distance = 6.0f;
    send("lookat:player", &player, sizeof player);
    frame();
    EXPECT_EQ(str(window, "$.kind"), "player");
    EXPECT_EQ(str(window, "$.name"), "Player");
    EXPECT_EQ(str(window, "$.distance"), "6.0m");
    EXPECT_EQ(str(window, "$.face"), "Top (Y)") << "the block's members stay";
    EXPECT_EQ(str(window, "$.temperature"), "- C");

    send("lookat:none", nullptr, 0);
    frame();
    // The shipped definition draws without a complaint.
    const std::string logged = log.take();
    EXPECT_EQ(logged.find("[W][UI]"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("[E]"), std::string::npos) << logged;
    EXPECT_EQ(str(window, "$.kind"), "none");
    ASSERT_TRUE(ui_lua_bind_bool(window, "$.visible", &visible));
    EXPECT_FALSE(visible);
}

// The UI table has no call that returns a window's model: a window's Lua
// reads it as win.model, in its script. A second window on the look-at model
// whose on_draw copies what it reads into one text.
class LookatWindowScript : public LookatWindow {
protected:
    void SetUp() override
    {
        define("ui/lookat_probe.json",
               R"({"screen": "main", "model": "lookat", "script": "base:ui/lookat_probe", "components": []})");
        define("ui/lookat_probe.lua", R"(
            local keys = {'kind', 'visible', 'name', 'tag', 'distance', 'temperature', 'face', 'uniform', 'wall_load'}
            return {
                on_draw = function(win)
                    local m, parts = win.model, {}
                    for _, k in ipairs(keys) do parts[#parts + 1] = k .. '=' .. tostring(m[k]) end
                    parts[#parts + 1] = 'comps=' .. (type(m.comps) == 'table' and #m.comps or 'none')
                    win.model.read_back = table.concat(parts, ' ')
                end,
            })");
        LookatWindow::SetUp();
    }
    uint64_t probe()
    {
        uint64_t windows[16];
        const uint64_t count = ui_window_list(windows, 16);
        for (uint64_t i = 0; i < count; i++) {
            char key[128];
            if (ui_window_key_get(windows[i], key, sizeof key) && std::string(key) == "base:ui/lookat_probe")
                return windows[i];
        }
        return 0;
    }
};

TEST_F(LookatWindowScript, TheWindowsScriptReadsEachTargetsModel)
{
    // The fixture's UI started on the main screen after another test's UI in
    // this process stopped there: its windows must open all the same.
    uint64_t window = 0;
    for (int i = 0; i < 10 && !window; i++) {
        frame();
        window = probe();
    }
    ASSERT_NE(window, 0u) << log.take();

    lookat_block_event_t block{};
    block.x = 4, block.y = -2, block.z = 9;
    block.face = 1;
    block.distance = 3.04f;
    lookat_player_event_t player{};
    player.distance = 6.0f;
    lookat_item_event_t item{};
    item.distance = 1.5f;
    item.count = 2;
    struct script_case_t {
        const char *event;
        const void *payload;
        size_t size;
        const char *read_back;
    } cases[] = {
        {"lookat:none", nullptr, 0,
         "kind=none visible=false name=nil tag=nil distance=nil temperature=nil face=nil uniform=nil wall_load=nil "
         "comps=none"},
        // No readout for the cell yet, nothing in the world copy: one uniform cell.
        {"lookat:block", &block, sizeof block,
         "kind=block visible=true name=? tag=nil distance=3.0m temperature=- C face=Top (Y) uniform=true "
         "wall_load=nil comps=0"},
        // The block's members stay; an empty player name shows the tag.
        {"lookat:player", &player, sizeof player,
         "kind=player visible=true name=Player tag=Player distance=6.0m temperature=- C face=Top (Y) uniform=true "
         "wall_load=nil comps=0"},
        {"lookat:item", &item, sizeof item,
         "kind=item visible=true name=? tag=base:tooltip.item distance=1.5m temperature=- C face=Top (Y) "
         "uniform=true wall_load=nil comps=0"},
        {"lookat:none", nullptr, 0,
         "kind=none visible=false name=? tag=base:tooltip.item distance=1.5m temperature=- C face=Top (Y) "
         "uniform=true wall_load=nil comps=0"},
    };
    for (const script_case_t &c : cases) {
        SCOPED_TRACE(c.event);
        send(c.event, c.payload, c.size);
        frame();
        EXPECT_EQ(str(window, "$.read_back"), c.read_back);
    }
    const std::string logged = log.take();
    EXPECT_EQ(logged.find("on_draw failed"), std::string::npos) << logged;
}

} // namespace
