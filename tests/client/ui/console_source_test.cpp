// The console window's model source on the real console, event bus and UI
// Lua session: the shared "GUI Console" session, its kept backlog and
// history, the colour of each line, and every open window fed its lines.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/console_session.h"
#include "tests/client/ui/ui_window_fixture.h"
#include "ui/ui_console.h"

namespace {

// Reads the console window's model through its bindings while lines reach it by three routes: Lua
// run in the session, calls to ui_console_echo, and hand-built console:output events. SetUp
// defines a window holding a single log, open() shows it and runs a frame, and rows() reads a
// model array back as strings. The session starts with the first window and outlives its closing,
// so tests of the backlog open and close a window first.
class UiConsoleSource : public ui_window_test_t {
protected:
    void SetUp() override
    {
        ui_window_test_t::SetUp();
        define("ui/console.json", R"({"model": "console", "attributes": {"remember": false},
            "components": [{"type": "log"}]})");
        load();
    }

    uint64_t open()
    {
        const uint64_t window = ui_window_open("base:ui/console");
        // A fatal ASSERT needs a function returning void, so a failed opening is only reported and
        // the test receives 0.
        EXPECT_NE(window, 0u);
        frame();
        return window;
    }
    void close(uint64_t window)
    {
        ASSERT_TRUE(ui_window_close(window));
        frame();
    }
    std::vector<std::string> rows(uint64_t window, const char *field = "text", const char *array = "$.lines")
    {
        std::vector<std::string> out;
        // Paths count from 1: the first text is $.lines[1].text. An empty field reads the element
        // itself, as in $.history[1], for arrays of plain strings.
        const uint32_t n = ui_lua_bind_length(window, array);
        for (uint32_t i = 1; i <= n; i++)
            out.push_back(str(window, (std::string(array) + "[" + std::to_string(i) + "]" +
                                       (field[0] ? std::string(".") + field : std::string()))
                                          .c_str()));
        return out;
    }
    // Frames until the window holds count lines; false after ten seconds.
    bool wait_lines(uint64_t window, size_t count)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            events_flush();
            frame();
            if (rows(window).size() >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Builds a payload of four bytes of session, four of kind, the text and one closing byte. last
    // replaces the terminating zero and cut shortens only the size passed on, so a test can send
    // broken events. An empty text with cut 1 is 9 - 1 = 8 bytes.
    static void output(uint32_t session, int32_t kind, const std::string &text, size_t cut = 0, char last = 0)
    {
        std::vector<char> payload(8 + text.size() + 1);
        memcpy(payload.data(), &session, 4);
        memcpy(payload.data() + 4, &kind, 4);
        memcpy(payload.data() + 8, text.c_str(), text.size());
        payload.back() = last;
        ASSERT_TRUE(events_dispatch(events_type_register("console:output"), payload.data(), payload.size() - cut));
        events_flush();
    }
};

TEST_F(UiConsoleSource, TheSharedSessionRunsLuaAndItsOutputReachesTheWindow)
{
    EXPECT_EQ(ui_console_session_id(), 0u);
    const uint64_t window = open();
    const uint32_t id = ui_console_session_id();
    ASSERT_NE(id, 0u);
    EXPECT_EQ(str(window, "$.session"), std::to_string(id));
    EXPECT_EQ(str(window, "$.lines_rev"), "0");
    console_session_t *session = console_session_get(id);
    ASSERT_NE(session, nullptr);
    EXPECT_STREQ(console_session_name_get(session), "GUI Console");
    ASSERT_TRUE(console_session_execute(session, "print('from lua')"));
    ASSERT_TRUE(wait_lines(window, 1));
    EXPECT_EQ(rows(window).front(), "from lua");
    EXPECT_EQ(rows(window, "color").front(), "console_text");
    // A second window shares the session.
    const uint64_t other = open();
    EXPECT_EQ(str(other, "$.session"), std::to_string(id));
}

TEST_F(UiConsoleSource, EachLineGetsItsColourAndForeignOrMalformedOutputIsIgnored)
{
    const uint64_t window = open();
    const uint32_t id = ui_console_session_id();
    // A colour that is not empty only selects console_echo; #ff0000 itself does not show up in the
    // row. Empty and null both give console_text.
    ui_console_echo("echoed", "#ff0000");
    ui_console_echo("echoed plain", "");
    ui_console_echo("echoed none", nullptr);
    ui_console_echo(nullptr, "#fff");
    output(id, 0, "normal");
    output(id, 1, "failed");
    output(id + 1, 0, "another session");
    output(id, 0, "unterminated", 0, 'x');
    output(id, 0, "", 1); // 8 bytes: no text at all
    frame();
    const std::vector<std::string> want = {"echoed", "echoed plain", "echoed none", "normal", "failed"};
    EXPECT_EQ(rows(window), want);
    const std::vector<std::string> colours = {"console_echo", "console_text", "console_text", "console_text",
                                              "console_error"};
    EXPECT_EQ(rows(window, "color"), colours);
    // The revision grows by one for an accepted line: three echoes and two outputs make 5, and the
    // four rejected inputs leave it alone.
    EXPECT_EQ(str(window, "$.lines_rev"), "5");
}

TEST_F(UiConsoleSource, TheBacklogKeepsTheNewest1000ForWindowsOpenedLater)
{
    // The session has to exist before the echoes, or they would be dropped. The window is closed
    // again so that the lines can reach the later one only through the backlog.
    const uint64_t first = open();
    close(first);
    for (int i = 1; i <= 1001; i++)
        ui_console_echo(("line " + std::to_string(i)).c_str(), i == 1001 ? "x" : nullptr);
    const uint64_t later = open();
    const std::vector<std::string> got = rows(later);
    ASSERT_EQ(got.size(), 1000u);
    EXPECT_EQ(got.front(), "line 2");
    EXPECT_EQ(got.back(), "line 1001");
    EXPECT_EQ(rows(later, "color").back(), "console_echo");
}

TEST_F(UiConsoleSource, BytesThatAreNotUtf8DoNotEmptyTheWindowsOpenedLater)
{
    close(open());
    ui_console_echo("bad \xff\xfe line", nullptr);
    ui_console_echo("cut \xc3", nullptr);
    ui_console_echo("surrogate \xed\xa0\x80 and \xc3\xa9t\xc3\xa9", nullptr);
    ui_console_history_push("typed \xe2\x82");
    const uint64_t later = open();
    EXPECT_EQ(rows(later), (std::vector<std::string>{"bad ?? line", "cut ?", "surrogate ??? and \xc3\xa9t\xc3\xa9"}));
    EXPECT_EQ(rows(later, "", "$.history"), std::vector<std::string>{"typed ??"});
}

TEST_F(UiConsoleSource, TheHistoryDropsRepeatsAndKeepsTheNewest64)
{
    const uint64_t first = open();
    ui_console_history_push("a");
    ui_console_history_push("a");
    ui_console_history_push("");
    ui_console_history_push(nullptr);
    ui_console_history_push("b");
    // Only a repeat of the newest entry is dropped; this a follows b and is kept.
    ui_console_history_push("a");
    EXPECT_EQ(ui_lua_bind_length(first, "$.history"), 0u) << "written at opening only";
    const uint64_t second = open();
    EXPECT_EQ(rows(second, "", "$.history"), (std::vector<std::string>{"a", "b", "a"}));
    // Three entries, then h0 to h63, then the long one make 68, so the oldest four go: a, b, a and
    // h0. The long text is cut to 511 characters.
    for (int i = 0; i < 64; i++)
        ui_console_history_push(("h" + std::to_string(i)).c_str());
    ui_console_history_push(std::string(600, 'z').c_str());
    const uint64_t third = open();
    const std::vector<std::string> history = rows(third, "", "$.history");
    ASSERT_EQ(history.size(), 64u);
    EXPECT_EQ(history.front(), "h1");
    EXPECT_EQ(history.back(), std::string(511, 'z'));
}

TEST_F(UiConsoleSource, EveryOpenWindowGetsEveryLineAndAClosedOneNoMore)
{
    const uint64_t a = open(), b = open();
    ui_console_echo("both", nullptr);
    frame();
    close(a);
    ui_console_echo("only b", nullptr);
    frame();
    EXPECT_EQ(rows(b), (std::vector<std::string>{"both", "only b"}));
    EXPECT_FALSE(ui_window_is_open(a));
}

TEST_F(UiConsoleSource, ShutDownEndsTheSessionAndForgetsTheBacklog)
{
    const uint64_t window = open();
    // Taken now because the id reads 0 after the shutdown, and the lookup below needs the old one.
    const uint32_t id = ui_console_session_id();
    ui_console_echo("before", nullptr);
    ui_console_history_push("typed");
    close(window);
    ui_console_shutdown();
    EXPECT_EQ(ui_console_session_id(), 0u);
    EXPECT_EQ(console_session_get(id), nullptr);
    ui_console_echo("nobody", nullptr); // no session: dropped
    ui_console_history_push("nobody");
    // Opening a window starts a session again; entries from before the shutdown and those sent in
    // between must both be absent.
    const uint64_t again = open();
    EXPECT_NE(ui_console_session_id(), 0u);
    EXPECT_EQ(rows(again).size(), 0u);
    EXPECT_EQ(ui_lua_bind_length(again, "$.history"), 0u);
}

} // namespace
