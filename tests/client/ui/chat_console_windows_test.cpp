// The shipped chat and console window definitions and scripts, loaded from
// the source tree's assets: they parse without a warning, the chat window
// opens with the main screen and fills from the chat, its input shows only
// while the box is open, and the console window opens on its key with the
// shared session in its model.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/client/ui/ui_window_fixture.h"
#include "ui/ui_chat.h"
#include "ui/ui_console.h"

namespace {

class UiChatConsoleWindows : public ui_window_test_t {
protected:
    void SetUp() override
    {
        ui_window_test_t::SetUp();
        for (const char *rel : {"ui/chat.json", "ui/chat.lua", "ui/console_window.json", "ui/console_window.lua",
                                "ui/theme.json", "lang/en_us.json"}) {
            std::ifstream in(std::string(MAPLORN_BASE_CLIENT_ASSETS_DIR) + "/base/" + rel);
            ASSERT_TRUE(in.good()) << rel;
            std::stringstream text;
            text << in.rdbuf();
            define(rel, text.str());
        }
        load();
        frame();
    }
    // The open window of that key, 0 when none.
    static uint64_t window_of(const char *key)
    {
        uint64_t handles[64];
        const uint64_t n = ui_window_list(handles, 64);
        for (uint64_t i = 0; i < n && i < 64; i++) {
            char got[128];
            if (ui_window_key_get(handles[i], got, sizeof got) && !strcmp(got, key))
                return handles[i];
        }
        return 0;
    }
};

TEST_F(UiChatConsoleWindows, TheChatWindowComesWithTheMainScreenAndShowsItsInputOnlyWhileOpen)
{
    EXPECT_EQ(window_of("base:ui/chat"), 0u) << "not on the menu screen";
    ui_screen_replace(UI_SCREEN_MAIN);
    frame();
    frame();
    const uint64_t chat = window_of("base:ui/chat");
    ASSERT_NE(chat, 0u);
    ui_chat_clock_set([](char *out, size_t size) { return snprintf(out, size, "09:00:00") > 0; });
    chat_player_message("Ann", "hi <b>all</b>");
    events_flush();
    frame();
    ui_chat_clock_set(nullptr);
    EXPECT_EQ(str(chat, "$.lines[1].text"), "<c #888>[09:00:00]</c><c #8ad>[Ann]</c> hi <b>all</b>");
    EXPECT_EQ(str(chat, "$.footer"), "0");
    EXPECT_FALSE(ImGui::GetIO().WantTextInput);

    const uint8_t press[2] = {11, 1};
    ASSERT_TRUE(events_dispatch(events_type_register("input:action"), press, sizeof press));
    events_flush();
    frame();
    frame();
    EXPECT_TRUE(_ui_chat_active());
    EXPECT_EQ(str(chat, "$.footer"), "1");
    frame();
    EXPECT_TRUE(ImGui::GetIO().WantTextInput) << "the input takes the keyboard";
    _ui_chat_close();
    frame();
    frame();
    EXPECT_EQ(str(chat, "$.footer"), "0");
    EXPECT_FALSE(ImGui::GetIO().WantTextInput);
    const std::string logged = log.take();
    EXPECT_EQ(logged.find("[W]"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("[E]"), std::string::npos) << logged;
}

TEST_F(UiChatConsoleWindows, TheConsoleKeyOpensTheConsoleWindowOnTheSharedSession)
{
    _ui_mailbox_push(UI_MSG_CONSOLE_OPEN, 0, nullptr, 0.0f, 0.0f);
    frame();
    frame();
    const uint64_t console = window_of("base:ui/console_window");
    ASSERT_NE(console, 0u);
    EXPECT_NE(ui_console_session_id(), 0u);
    EXPECT_EQ(str(console, "$.session"), std::to_string(ui_console_session_id()));
    ui_console_echo("> 1+1", "echo");
    frame();
    EXPECT_EQ(str(console, "$.lines[1].text"), "> 1+1");
    EXPECT_EQ(str(console, "$.lines[1].color"), "console_echo");
    const std::string logged = log.take();
    EXPECT_EQ(logged.find("[W]"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("[E]"), std::string::npos) << logged;
}

} // namespace
