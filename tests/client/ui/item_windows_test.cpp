// The shipped item browser and item information windows on the real window
// manager, UI Lua session, content registries and locale in a headless Dear
// ImGui context: their models are built, merged and rebuilt as the item
// changes, and their widget trees draw without a warning.
#include <gtest/gtest.h>

#include <string>

#include "content/registries.h"
#include "engine/commands.h"
#include "engine/locale.h"
#include "ui/ui_models_item_info.h"
#include "tests/client/ui/ui_window_fixture.h"

namespace {

class ItemWindows : public ui_window_test_t {
protected:
    registries_t *registries = nullptr;
    locale_api_t *locale = nullptr;

    void SetUp() override
    {
        ui_window_test_t::SetUp();
        ASSERT_NE(commands_init(), nullptr);
        // The shipped definitions and English names.
        for (const char *rel : {"ui/item_browser_window.json", "ui/item_info.json", "lang/en_us.json"}) {
            const std::string text = test_read_file(std::string(MAPLORN_BASE_CLIENT_ASSETS_DIR) + "/base/" + rel);
            ASSERT_FALSE(text.empty()) << rel;
            define(rel, text);
        }
        define("blocks/stone.json", R"({"properties": {"density": {"solid": 2600}}})");
        define("blocks/sand.json", R"({"properties": {"density": {"solid": 1600}}})");
        define("items/flint_pick.json", R"({"description": "base:items.flint_pick_description",
            "menu": {"category": "base:tools"}, "components": {"tool": ["base:pick"]}})");
        define("tags/items/tools.json", R"({"values": ["base:flint_pick"]})");
        load();
        locale = locale_init();
        ASSERT_NE(locale, nullptr);
        registries = registries_init();
        ASSERT_NE(registries, nullptr);
        // The UI table comes with the application's start.
        ASSERT_TRUE(events_dispatch(events_type_register("app:init"), nullptr, 0));
        events_flush();
        log.take();
    }
    void TearDown() override
    {
        ui_window_close_all();
        ui_window_flush_closed();
        registries_shutdown(registries);
        locale_shutdown(locale);
        ui_window_test_t::TearDown();
        commands_shutdown();
    }
    // Warning lines but the theme's, which this fixture does not ship.
    static std::string warnings(const std::string &lines)
    {
        std::string out;
        size_t at = 0;
        while (at < lines.size()) {
            size_t end = lines.find('\n', at);
            end = end == std::string::npos ? lines.size() : end + 1;
            const std::string line = lines.substr(at, end - at);
            if (line.find("][W][") != std::string::npos && line.find("[UITheme]") == std::string::npos)
                out += line;
            at = end;
        }
        return out;
    }
};

} // namespace

TEST_F(ItemWindows, BrowserListsTheItemsByTab)
{
    const uint64_t browser = ui_window_open("base:ui/item_browser_window");
    ASSERT_NE(browser, 0u);
    frame();
    frame();
    EXPECT_EQ(str(browser, "$.tabs[1].label"), "Base");
    EXPECT_EQ(str(browser, "$.tabs[1].groups[1].items[1].id"), "base:sand");
    EXPECT_EQ(str(browser, "$.tabs[2].label"), "Tools");
    EXPECT_EQ(str(browser, "$.tabs[2].groups[1].items[1].caption"), "Flint Pick");
    EXPECT_EQ(str(browser, "$.all[3].id"), "base:flint_pick");
    EXPECT_EQ(warnings(log.take()), "");
}

TEST_F(ItemWindows, InformationFollowsTheItemItShows)
{
    const uint64_t info = ui_window_open_ex("base:ui/item_info", _ui_window_handle_reserve("base:ui/item_info"),
                                            nullptr, R"({"item": "base:flint_pick"})");
    ASSERT_NE(info, 0u);
    frame();
    EXPECT_EQ(str(info, "$.name"), "Flint Pick");
    EXPECT_EQ(str(info, "$.description"), "Chips stone and ore, slowly.");
    EXPECT_EQ(str(info, "$.tabs[5].label"), "Tags");
    EXPECT_EQ(str(info, "$.tabs[5].rows[1].slots[1].id"), "base:flint_pick");
    // Another item in the same window: its model replaces the first one's,
    // description included.
    ui_lua_bind_set_string(info, "$.item", "base:stone");
    frame();
    frame();
    EXPECT_EQ(str(info, "$.name"), "Stone");
    EXPECT_EQ(str(info, "$.description"), "<nil>");
    EXPECT_EQ(str(info, "$.tabs[1].label"), "Properties");
    EXPECT_EQ(str(info, "$.tabs[1].rows[1].value"), "2600 kg/m3");
    // Scripts get the same text from UI.itemInfo, and nil for no id.
    ASSERT_TRUE(ui_lua_action(info, "win.model.copied = UI.itemInfo('base:stone'); "
                                    "win.model.none = UI.itemInfo('') == nil", nullptr));
    char *text = ui_models_item_info_json_alloc("base:stone");
    ASSERT_NE(text, nullptr);
    char copied[8192];
    EXPECT_TRUE(ui_lua_bind_string(info, "$.copied", copied, sizeof copied));
    EXPECT_STREQ(copied, text);
    mem_free(text);
    EXPECT_EQ(str(info, "$.none"), "true");
    // Middle clicks open one window per item: two at once are two windows.
    const uint64_t second = ui_window_open_ex("base:ui/item_info", _ui_window_handle_reserve("base:ui/item_info"),
                                              nullptr, R"({"item": "base:sand"})");
    EXPECT_NE(second, info);
    frame();
    EXPECT_EQ(str(second, "$.name"), "Sand");
    EXPECT_EQ(str(info, "$.name"), "Stone");
    EXPECT_EQ(warnings(log.take()), "");
}
