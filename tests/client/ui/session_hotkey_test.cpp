// Hand-slot hotkeys through the UI session with a client session in game:
// a slot that opens its container says so when the carried item gives
// nothing to open, and toggles a container window that already stands;
// nothing happens off the main screen. The shipped container window shows
// only the places of the slot it was opened for.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/graphics/graphics.h"
#include "client/graphics/input.h"
#include "client/session/client_players.h"
#include "engine/events.h"
#include "net/packets_player.h"
#include "tests/client/control/control_fixture.h"
#include "tests/client/ui/imgui_headless.h"
#include "tests/support/test_support.h"
#include "ui/ui.h"
#include "ui/ui_later.h"
#include "ui/ui_slot.h"
#include "ui/window.h"

namespace {

testing::Environment *const env = testing::AddGlobalTestEnvironment(new world_content_env_t);

class UiHotkeys : public control_session_test_t {
protected:
    graphics_t graphics{};
    imgui_headless_t *ui = nullptr;
    std::string container_window = R"({"components": [{"type": "label"}]})";

    void SetUp() override
    {
        content.write("base/slots/back.json", R"({"accepts": "*", "hotkey": "hotbar_1", "on_hotkey": "open"})");
        content.write("base/ui/slot_container.json", container_window);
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

namespace {

// The items whose icons the last frames drew, in drawing order.
std::vector<std::string> g_session_hotkey_drawn;
void *_session_hotkey_icon(const char *item, uint8_t, uint32_t *tint)
{
    g_session_hotkey_drawn.push_back(item ? item : "");
    if (tint)
        *tint = 0xFFFFFF;
    return (void *)(intptr_t)0x100;
}

// The shipped container window over a session whose belt and pack each
// carry a chest of three places, every place holding its own item.
class UiContainerWindow : public UiHotkeys {
protected:
    void SetUp() override
    {
        container_window = test_read_file(std::string(MAPLORN_BASE_CLIENT_ASSETS_DIR) + "/base/ui/slot_container.json");
        ASSERT_FALSE(container_window.empty());
        content.write("base/slots/belt.json",
                      R"({"accepts": "*", "order": 20, "hotkey": "hotbar_3", "on_hotkey": "open", "container": {}})");
        content.write("base/slots/pack.json", R"({"accepts": "*", "order": 30, "container": {}})");
        content.write("base/blocks/chest.json", R"({"block_entity": {"type": "base:container", "carry": true,
            "slots": 3}})");
        for (const char *item : {"stick", "flint", "rope", "apple", "pear", "plum", "reed"})
            content.write(std::string("base/items/") + item + ".json", R"({"texture": "base:items/stick"})");
        UiHotkeys::SetUp();
        ui_slot_source_t source{};
        source.item_icon = _session_hotkey_icon;
        ui_slot_source_set(&source);
        ASSERT_TRUE(events_dispatch(events_type_register("renderer:ready"), nullptr, 0));
        events_flush();
        frame();
        ASSERT_EQ(ui_screen_current(), UI_SCREEN_MAIN);
        // The places are filled out of order: the window goes by place number.
        packet_player_inventory_t *packet = new packet_player_inventory_t{};
        const char *const slots[][2] = {
            {"base:back", "base:reed"}, {"base:belt", "base:chest"},   {"base:belt/2", "base:rope"},
            {"base:belt/0", "base:stick"},    {"base:belt/1", "base:flint"}, {"base:pack", "base:chest"},
            {"base:pack/0", "base:apple"},    {"base:pack/1", "base:pear"},  {"base:pack/2", "base:plum"},
        };
        for (const auto &slot : slots) {
            packet_inventory_slot_t &record = packet->slots[packet->count++];
            snprintf(record.slot, sizeof record.slot, "%s", slot[0]);
            snprintf(record.item, sizeof record.item, "%s", slot[1]);
            record.count = 1;
        }
        feed(cl_inventory_handle, packet_player_inventory_write, *packet);
        delete packet;
    }
    void TearDown() override
    {
        ui_slot_source_set(nullptr);
        UiHotkeys::TearDown();
    }
    // The items the open windows draw once their model has settled.
    std::vector<std::string> drawn()
    {
        frame();
        g_session_hotkey_drawn.clear();
        frame();
        return g_session_hotkey_drawn;
    }
};

} // namespace

// The slot's key opens the window for that slot: its places only, in order.
TEST_F(UiContainerWindow, TheSlotsKeyOpensAWindowOfItsPlaces)
{
    press("hotbar_3");
    ASSERT_EQ(ui_window_count(), 1u);
    EXPECT_EQ(drawn(), (std::vector<std::string>{"base:stick", "base:flint", "base:rope"}));
}

TEST_F(UiContainerWindow, TheWindowShowsOnlyThePlacesOfItsSeededSlot)
{
    struct seed_case_t {
        const char *seed;
        std::vector<std::string> items;
    };
    const seed_case_t cases[] = {
        {R"({"slot": "base:belt"})", {"base:stick", "base:flint", "base:rope"}},
        {R"({"slot": "base:pack"})", {"base:apple", "base:pear", "base:plum"}},
        {R"({"slot": "base:back"})", {}}, // holds an item that opens nothing
        {R"({"slot": "base:nowhere"})", {}},
        {R"({"slot": ""})", {}},
        {nullptr, {}},
    };
    for (const seed_case_t &c : cases) {
        const char *key = "base:ui/slot_container";
        const uint64_t window = ui_window_open_ex(key, _ui_window_handle_reserve(key), nullptr, c.seed);
        ASSERT_NE(window, 0u) << (c.seed ? c.seed : "no seed");
        EXPECT_EQ(drawn(), c.items) << (c.seed ? c.seed : "no seed");
        ui_window_close(window);
        frame();
    }
}
