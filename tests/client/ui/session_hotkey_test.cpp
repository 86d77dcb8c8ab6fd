// Hand-slot hotkeys through the UI session with a client session in game:
// a slot that opens its container says so when the carried item gives
// nothing to open, and toggles a container window that already stands;
// nothing happens off the main screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/graphics/graphics.h"
#include "client/graphics/input.h"
#include "engine/events.h"
#include "tests/client/control/control_fixture.h"
#include "tests/client/ui/imgui_headless.h"
#include "ui/ui.h"
#include "ui/ui_later.h"

namespace {

testing::Environment *const env = testing::AddGlobalTestEnvironment(new world_content_env_t);

class UiHotkeys : public control_session_test_t {
protected:
    graphics_t graphics{};
    imgui_headless_t *ui = nullptr;

    void SetUp() override
    {
        content.write("base/slots/back.json", R"({"accepts": "*", "hotkey": "hotbar_1", "on_hotkey": "open"})");
        content.write("base/ui/slot_container.json", R"({"components": [{"type": "label"}]})");
        control_session_test_t::SetUp();
        ASSERT_TRUE(input_init());
        ui = new imgui_headless_t();
        ASSERT_TRUE(ui_init(&graphics));
    }
    void TearDown() override
    {
        ui_shutdown();
        delete ui;
        input_shutdown();
        control_session_test_t::TearDown();
    }
    void frame()
    {
        ui->frame([&] { _ui_draw(&graphics, nullptr); });
    }
    void press(const char *action)
    {
        uint8_t payload[2] = {(uint8_t)input_action_by_id(action), 1};
        ASSERT_TRUE(events_dispatch(events_type_register("input:action"), payload, sizeof payload));
        events_flush();
        frame();
    }
    static size_t count(const std::vector<std::string> &calls, const std::string &prefix)
    {
        return std::count_if(calls.begin(), calls.end(),
                             [&](const std::string &c) { return c.rfind(prefix, 0) == 0; });
    }
};

} // namespace

TEST_F(UiHotkeys, AnOpeningSlotWithNothingToOpenSaysSoAndTogglesAStandingWindow)
{
    frame();
    ui_standin_calls_take();
    press("hotbar_1"); // the loading screen: nothing
    EXPECT_EQ(count(ui_standin_calls_take(), "ui_hotbar_notice_set"), 0u);

    ASSERT_TRUE(events_dispatch(events_type_register("renderer:ready"), nullptr, 0));
    events_flush();
    frame();
    ASSERT_EQ(ui_screen_current(), UI_SCREEN_MAIN);
    ui_standin_calls_take();
    press("hotbar_1");
    std::vector<std::string> calls = ui_standin_calls_take();
    EXPECT_EQ(count(calls, "ui_hotbar_notice_set base:ui.slots.nothing_to_open"), 1u) << calls.size();
    EXPECT_EQ(count(calls, "ui_window_open_ex"), 0u);
    press("hotbar_2"); // no slot answers it
    EXPECT_EQ(count(ui_standin_calls_take(), "ui_hotbar_notice_set"), 0u);

    // A container window stands: outside menu mode it is focused, in menu mode closed.
    const uint64_t window = ui_window_open("base:ui/slot_container");
    ASSERT_NE(window, 0u);
    frame();
    ui_menu_mode_exit();
    frame();
    ASSERT_FALSE(ui_menu_mode_active());
    press("hotbar_1"); // the focus kicks menu mode on
    calls = ui_standin_calls_take();
    EXPECT_TRUE(ui_menu_mode_active());
    EXPECT_TRUE(ui_window_is_open(window));
    EXPECT_EQ(count(calls, "ui_hotbar_notice_set"), 0u);
    ui_menu_mode_request(true);
    frame();
    ASSERT_TRUE(ui_menu_mode_active());
    press("hotbar_1");
    EXPECT_FALSE(ui_window_is_open(window));
    EXPECT_EQ(ui_window_count(), 0u);
}
