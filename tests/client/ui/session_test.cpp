// The UI session in a headless Dear ImGui context with the real event bus:
// the bounded mailbox and its throttled warning, connection alerts by
// reason, where "app:init" leads, menu mode, the window snapshot and
// toggles, the game pointer, the crosshair and the click sound. Windows are
// real, from definitions in a temporary asset folder; calls into interface
// modules that have not landed are read from the stand-in's record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "client/graphics/graphics.h"
#include "client/session/client_network.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "tests/client/ui/imgui_headless.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"
#include "ui/ui.h"
#include "ui/ui_draw.h"
#include "ui/ui_later.h"

namespace {

uint64_t g_now_ms = 1000;
uint64_t fake_clock(void)
{
    return g_now_ms;
}

class UiSession : public ::testing::Test {
protected:
    graphics_t graphics{};
    imgui_headless_t ui;
    temp_dir_t assets_dir;

    void SetUp() override
    {
        ASSERT_TRUE(intern_init());
        ASSERT_NE(events_init(), nullptr);
        for (const char *name : {"character", "x", "y", "item_browser_window"})
            assets_dir.write(std::string("base/ui/") + name + ".json", R"({"components": [{"type": "label"}]})");
        ASSERT_NE(assets_init(), nullptr);
        ASSERT_TRUE(assets_folder_load(assets_dir.path().c_str()));
        events_flush(); // the store's own events reach nobody yet
        ASSERT_TRUE(ui_init(&graphics));
        EXPECT_EQ(graphics.ui_draw, _ui_draw);
        ui_screen_clock_set(fake_clock);
        calls();
    }
    void TearDown() override
    {
        ui_shutdown();
        EXPECT_EQ(graphics.ui_draw, nullptr);
        ui_mailbox_clock_set(nullptr);
        ui_screen_clock_set(nullptr);
        assets_shutdown(assets_get());
        events_shutdown();
        intern_shutdown();
    }

    std::vector<std::string> calls() { return ui_standin_calls_take(); }
    static bool has(const std::vector<std::string> &calls, const std::string &call)
    {
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
    // Delivers the event to the session's listener and runs one frame.
    void event(const char *name, const void *payload, size_t size)
    {
        ASSERT_TRUE(events_dispatch(events_type_register(name), payload, size));
        events_flush();
    }
    void frame(const std::function<void()> &before = nullptr)
    {
        ui.frame([&] {
            if (before)
                before();
            _ui_draw(&graphics, nullptr);
        });
    }
    void connection(uint8_t state, uint8_t reason, const char *text)
    {
        net_connection_event_t record{};
        record.state = state;
        record.status = reason;
        snprintf(record.text, sizeof record.text, "%s", text);
        record.progress = 0.25f;
        event("net:connection", &record, sizeof record);
    }
    void action(uint8_t slot)
    {
        uint8_t payload[2] = {slot, 1};
        event("input:action", payload, sizeof payload);
    }
    std::string alert()
    {
        char text[256];
        return ui_alert_get(text, sizeof text) ? std::string(text) : std::string("(closed)");
    }
    void to_main_screen()
    {
        event("renderer:ready", nullptr, 0);
        frame();
        ASSERT_EQ(ui_screen_current(), UI_SCREEN_MAIN);
        g_now_ms += 2 * UI_SCREEN_FADE_MS; // past the fade
        frame();
        ASSERT_FALSE(ui_screen_transition_active());
    }
};

} // namespace

TEST_F(UiSession, TheFullMailboxDropsTheOldestWithOneWarningPerFiveSeconds)
{
    ui_mailbox_clock_set(fake_clock);
    log_held_capture_t log;
    for (int i = 0; i < 256; i++)
        _ui_mailbox_push_notice(std::to_string(i).c_str(), "");
    EXPECT_EQ(ui_mailbox_count(), 256u);
    EXPECT_EQ(count_of(log.take(), "UI mailbox full"), 0u);
    _ui_mailbox_push_notice("256", "");
    for (int i = 257; i < 266; i++) {
        g_now_ms += 555; // 4995 ms in all
        _ui_mailbox_push_notice(std::to_string(i).c_str(), "");
    }
    EXPECT_EQ(ui_mailbox_count(), 256u);
    std::string lines = log.take();
    EXPECT_EQ(count_of(lines, "UI mailbox full; dropping the oldest message (type 16)"), 1u) << lines;
    g_now_ms += 5; // 5 s after the first warning
    _ui_mailbox_push_notice("266", "");
    lines = log.take();
    EXPECT_EQ(count_of(lines, "UI mailbox full"), 1u) << lines;
    EXPECT_NE(lines.find("(+9 suppressed)"), std::string::npos) << lines;

    frame();
    std::vector<std::string> seen = calls();
    ASSERT_EQ(seen.size(), 256u);
    EXPECT_EQ(seen.front(), "ui_hotbar_notice_set 11 ");
    EXPECT_EQ(seen.back(), "ui_hotbar_notice_set 266 ");
    EXPECT_EQ(ui_mailbox_count(), 0u);
}

// Asset loading reports each file while the main thread is busy: a new
// status replaces the queued one, so the session's own messages stay.
TEST_F(UiSession, ALoadingStatusReplacesTheQueuedOneAndNoSessionMessageIsPushedOut)
{
    to_main_screen();
    ui_session_pending_set(true, "ignored");
    for (int i = 0; i < 600; i++)
        ui_loading_status_set(("Loading " + std::to_string(i)).c_str());
    EXPECT_EQ(ui_mailbox_count(), 2u);
    frame();
    EXPECT_EQ(ui_screen_current(), UI_SCREEN_LOADING);
    EXPECT_STREQ(ui_loading_text_get(nullptr), "Loading 599");
    EXPECT_EQ(ui_mailbox_count(), 0u);
}

TEST_F(UiSession, RefusedConnectionsReturnToTheMenuWithTheAlertOfTheirReason)
{
    struct case_t {
        uint8_t state, reason;
        const char *text;
        const char *alert;
    };
    const case_t cases[] = {
        {0, 1, "", "base:ui.connect.version_mismatch"},
        {0, 2, "ignored", "base:ui.connect.server_full"},
        {0, 3, "", "base:ui.connect.banned"},
        {0, 4, "", "base:ui.connect.rejected"},
        {0, 5, "", "base:ui.connect.wrong_password"},
        {0, 0, "base:custom.reason", "base:custom.reason"},
        {0, 0, "", "(closed)"},
        {0, 9, "", "(closed)"},
        {6, 0, "Server closed 100%s", "Server closed 100%s"},
    };
    for (const case_t &c : cases) {
        ui_screen_replace(UI_SCREEN_LOADING);
        frame();
        ASSERT_NE(ui_window_open("base:ui/item_browser_window"), 0u);
        connection(c.state, c.reason, c.text);
        frame();
        EXPECT_EQ(alert(), c.alert) << (int)c.reason << " " << c.text;
        EXPECT_EQ(ui_screen_current(), UI_SCREEN_MENU);
        EXPECT_EQ(ui_window_count(), 0u); // the item browser closed
        // The alert's close box: the alert's window is the test's only other window.
        if (ui_alert_get(nullptr, 0)) {
            frame(); // a new window is measured in a hidden first frame
            ImGuiWindow *window = ImGui::FindWindowByName("###ui_alert");
            ASSERT_NE(window, nullptr);
            EXPECT_FLOAT_EQ(window->Size.x, 420.0f);
            ImVec2 centre = ImGui::GetMainViewport()->GetCenter();
            EXPECT_NEAR(window->Pos.x + window->Size.x / 2, centre.x, 1.0f);
            ui_alert_show(""); // a new alert replaces the text of the open one
            frame();
            EXPECT_EQ(alert(), "");
        }
        // Close it through the session's own frame: the OK button.
        while (ui_alert_get(nullptr, 0)) {
            ImGuiWindow *window = ImGui::FindWindowByName("###ui_alert");
            ASSERT_NE(window, nullptr);
            ImVec2 button(window->Pos.x + window->Size.x / 2, window->Pos.y + window->Size.y - 14.0f);
            ui.mouse(button.x, button.y, true);
            frame();
            ui.mouse(button.x, button.y, false);
            frame();
            ui.mouse(-100, -100, false);
            ASSERT_FALSE(ui_alert_get(nullptr, 0)) << "the OK button did not close the alert";
        }
    }

    // While connecting the loading screen shows the state's text.
    ui_screen_replace(UI_SCREEN_MENU);
    connection(2, 0, "");
    frame();
    EXPECT_EQ(ui_screen_current(), UI_SCREEN_LOADING);
    float progress = 0;
    EXPECT_STREQ(ui_loading_text_get(&progress), "base:loading.handshake");
    EXPECT_FLOAT_EQ(progress, 0.25f);
    connection(4, 0, "base:loading.custom");
    frame();
    EXPECT_STREQ(ui_loading_text_get(nullptr), "base:loading.custom");
}

TEST_F(UiSession, AppInitLeadsToTheWelcomeOrTheMenuByTheNameUnlessASessionIsPending)
{
    temp_dir_t dir;
    engine_t engine{};
    engine.events = events_get();
    engine.cmdline = cmdline_init();
    const char *argv[] = {"maplorn"};
    ASSERT_TRUE(cmdline_parse(1, argv));
    ASSERT_NE(config_init(&engine, dir.file("config.json").c_str()), nullptr);
    config_meta_t meta{};
    ASSERT_TRUE(config_string_register("player.name", "", "name", &meta));

    struct case_t {
        const char *name;
        bool pending;
        int32_t screen;
        const char *loading;
    };
    const case_t cases[] = {
        {"", false, UI_SCREEN_WELCOME, nullptr},
        {"Ada", false, UI_SCREEN_MENU, nullptr},
        {"Ada", true, UI_SCREEN_LOADING, "base:loading.connecting"},
    };
    for (const case_t &c : cases) {
        ui_screen_replace(UI_SCREEN_LOADING);
        config_string_set("player.name", c.name);
        if (c.pending)
            ui_session_pending_set(true, "ignored");
        frame();
        event("app:init", nullptr, 0);
        frame();
        EXPECT_TRUE(ui_app_ready());
        EXPECT_EQ(ui_screen_current(), c.screen) << c.name;
        if (c.loading) {
            EXPECT_STREQ(ui_loading_text_get(nullptr), c.loading);
        }
        if (c.pending) {
            // The launch failed: the menu, and the reason as it stands.
            ui_session_pending_set(false, "Cannot start 50%s");
            frame();
            EXPECT_EQ(ui_screen_current(), UI_SCREEN_MENU);
            EXPECT_EQ(alert(), "Cannot start 50%s");
        }
    }
    config_shutdown();
    cmdline_shutdown();
}

TEST_F(UiSession, MenuModeFollowsTheMenuKeyWindowsChatAndRequests)
{
    frame();
    EXPECT_TRUE(ui_menu_mode_active()); // every screen but the main one
    to_main_screen();
    EXPECT_FALSE(ui_menu_mode_active());

    // "menu" outside menu mode: the pause overlay, and menu mode the same frame.
    action(9);
    frame();
    EXPECT_TRUE(ui_menu_overlay_active());
    EXPECT_TRUE(ui_menu_mode_active());
    // In menu mode it returns to the game even with a window open.
    const uint64_t window = ui_window_open("base:ui/character");
    ASSERT_NE(window, 0u);
    frame(); // the opening's kick settles
    // A chat press pending when the menu is left is forgotten with it.
    ui_chat_source_t *chat = ui_chat_source_create(0);
    ASSERT_NE(chat, nullptr);
    action(11);
    action(9);
    frame();
    EXPECT_FALSE(ui_menu_mode_active());
    EXPECT_FALSE(ui_menu_overlay_active());
    ui_chat_source_tick(chat, 0);
    EXPECT_FALSE(_ui_chat_active());

    // A window's focus kicks it on; closing the last window turns it off.
    ui_menu_kick();
    frame();
    EXPECT_TRUE(ui_menu_mode_active());
    frame();
    EXPECT_TRUE(ui_menu_mode_active()); // the window still stands
    ASSERT_TRUE(ui_window_close(window));
    frame();
    EXPECT_FALSE(ui_menu_mode_active());

    // The chat box opening turns it on; it holds it while open.
    action(11);
    ui_chat_source_tick(chat, 0);
    ASSERT_TRUE(_ui_chat_active());
    frame();
    EXPECT_TRUE(ui_menu_mode_active());
    _ui_chat_close();
    ui_chat_source_destroy(chat);
    frame();
    EXPECT_FALSE(ui_menu_mode_active());

    // A request holds it until withdrawn; ui_menu_mode_exit drops it at once.
    ui_menu_mode_request(true);
    frame();
    frame();
    EXPECT_TRUE(ui_menu_mode_active());
    ui_menu_mode_request(false);
    frame();
    EXPECT_FALSE(ui_menu_mode_active());
    ui_menu_mode_request(true);
    frame();
    ui_menu_mode_exit();
    EXPECT_FALSE(ui_menu_mode_active());
    frame();
    EXPECT_FALSE(ui_menu_mode_active());

    // Other screens force it on and drop the overlay.
    action(9);
    frame();
    ui_screen_replace(UI_SCREEN_MENU);
    frame();
    EXPECT_TRUE(ui_menu_mode_active());
    EXPECT_FALSE(ui_menu_overlay_active());
}

TEST_F(UiSession, TheCrosshairShowsOnTheMainScreenOutsideMenuMode)
{
    // Vertices near the centre: the loading bar and text lie well below it.
    auto crosshair_vertices = [&] {
        frame();
        const ImDrawList *list = ImGui::GetForegroundDrawList();
        const ImVec2 c = ImGui::GetMainViewport()->GetCenter();
        int near = 0;
        for (const ImDrawVert &v : list->VtxBuffer)
            near += std::fabs(v.pos.x - c.x) < 16.0f && std::fabs(v.pos.y - c.y) < 16.0f;
        return near;
    };
    EXPECT_EQ(crosshair_vertices(), 0); // loading screen
    to_main_screen();
    int shown = crosshair_vertices();
    EXPECT_GT(shown, 0);
    ImRect bounds = draw_bounds(ImGui::GetForegroundDrawList(), 0, shown);
    ImVec2 c = ImGui::GetMainViewport()->GetCenter();
    EXPECT_NEAR(bounds.Min.x, c.x - 10.0f, 2.0f);
    EXPECT_NEAR(bounds.Max.y, c.y + 10.0f, 2.0f);
    ui_menu_mode_request(true);
    EXPECT_EQ(crosshair_vertices(), shown); // this frame still settles menu mode at its end
    EXPECT_EQ(crosshair_vertices(), 0);
}

TEST_F(UiSession, ThePressOnAnActiveItemClicks)
{
    ImRect button;
    auto body = [&] {
        ui_button("Go");
        button = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    };
    frame(body);
    calls();
    ui.mouse(button.GetCenter().x, button.GetCenter().y, true);
    frame(body);
    ui.mouse(button.GetCenter().x, button.GetCenter().y, false);
    frame(body);
    ui.mouse(900, 500, true); // on nothing
    frame(body);
    std::vector<std::string> seen = calls();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "audio_play base:sounds/ui/click 4"), 1);
}

TEST_F(UiSession, TheWindowSnapshotAndTogglesSeeEveryEntry)
{
    uint64_t first = _ui_window_handle_reserve("base:ui/a");
    EXPECT_EQ(first, 1u);
    EXPECT_TRUE(_ui_window_open_by_key("base:ui/a"));
    EXPECT_FALSE(ui_window_is_open(first)); // until the frame has made it
    EXPECT_EQ(ui_window_list(nullptr, 0), 1u);
    _ui_snapshot_open_mark(first, "base:ui/a");
    EXPECT_TRUE(ui_window_is_open(first));
    char key[128];
    EXPECT_TRUE(ui_window_key_get(first, key, sizeof key));
    EXPECT_STREQ(key, "base:ui/a");

    // Far more entries than a first look would cover, the toggled key last.
    for (int i = 0; i < 100; i++)
        _ui_window_handle_reserve("base:ui/filler");
    uint64_t late = _ui_window_handle_reserve("base:ui/character");
    EXPECT_EQ(late, 102u);
    uint64_t handles[8];
    EXPECT_EQ(ui_window_list(handles, 8), 102u);
    EXPECT_EQ(handles[0], first);
    EXPECT_TRUE(_ui_window_open_by_key("base:ui/character"));
    action(29); // "character": a toggle of the existing window, not a second copy
    frame();
    EXPECT_EQ(ui_window_count(), 0u); // menu mode: closed, no second copy

    _ui_snapshot_remove(first);
    EXPECT_FALSE(ui_window_key_get(first, key, sizeof key));
    EXPECT_EQ(ui_window_list(nullptr, 0), 101u);
    EXPECT_FALSE(_ui_window_open_by_key("base:ui/a"));
    action(29);
    frame();
    _ui_snapshot_remove(late);
    action(29); // now absent: opens with a new handle
    frame();
    ASSERT_NE(ui_window_find(103), nullptr);
    EXPECT_TRUE(ui_window_is_open(103));
    ASSERT_TRUE(ui_window_close(103));

    // Opens posted from elsewhere keep placement and seed; windows show
    // on any screen but the loading one.
    ui_screen_replace(UI_SCREEN_MENU);
    ui_window_placement_t at{true, 10, 20, false, 0, 0};
    _ui_mailbox_push_open(7, "base:ui/x", &at, "{\"a\":1}");
    _ui_mailbox_push_open(8, "base:ui/y", nullptr, "");
    frame();
    EXPECT_TRUE(ui_window_is_open(7));
    EXPECT_TRUE(ui_window_is_open(8));
    frame();
    ImGuiWindow *placed = ImGui::FindWindowByName("###uiwin_base:ui/x");
    ASSERT_NE(placed, nullptr);
    EXPECT_FLOAT_EQ(placed->Pos.x, 10.0f);
    EXPECT_FLOAT_EQ(placed->Pos.y, 20.0f);
}

TEST_F(UiSession, TheGamePointerStaysInsideTheViewport)
{
    frame();
    EXPECT_FALSE(ui_game_pointer_active());
    ui_game_pointer_move(5, 5); // inactive: nothing
    EXPECT_FALSE(_ui_game_pointer_get(nullptr, nullptr));
    _ui_game_pointer_claim(100, 100);
    _ui_game_pointer_claim(300, 300); // already active: stays
    struct case_t {
        float dx, dy, x, y;
    };
    const case_t cases[] = {{-1000, 0, 0, 100}, {5000, 5000, 1280, 720}, {-10, -20, 1270, 700}, {0, -9999, 1270, 0}};
    for (const case_t &c : cases) {
        ui_game_pointer_move(c.dx, c.dy);
        float x = -1, y = -1;
        ASSERT_TRUE(_ui_game_pointer_get(&x, &y));
        EXPECT_FLOAT_EQ(x, c.x);
        EXPECT_FLOAT_EQ(y, c.y);
        float px = -1, py = -1;
        ui_pointer_get(&px, &py);
        EXPECT_FLOAT_EQ(px, c.x);
    }
    _ui_game_pointer_release();
    ui.mouse(42, 43, false);
    frame();
    float px = -1, py = -1;
    ui_pointer_get(&px, &py);
    EXPECT_FLOAT_EQ(px, 42);
    EXPECT_FLOAT_EQ(py, 43);
}
