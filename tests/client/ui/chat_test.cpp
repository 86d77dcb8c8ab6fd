// Chat on the real event bus, locale, command registry and UI Lua session: the
// rows each event makes in a chat window's model and in the log, the queue
// while no window takes it, the input box's state keys, and submitted lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client/session/client_network.h"
#include "engine/commands.h"
#include "engine/locale.h"
#include "tests/client/ui/ui_window_fixture.h"
#include "ui/ui_chat.h"

namespace {

// Drives chat from its event and call ends and reads the result back out of the window's Lua model
// and the captured log. The usual path is a dispatched event or a chat call, a flush so that the
// handlers run, then a frame so that an open window takes the rows, and only then a read; skipping
// a step reads old data. Stubbed clocks make the time stamps fixed text, so rows can be compared
// whole. The clock, locale and command registry are shared by the whole process, so the fixture
// sets them up before each test and undoes them after it.
bool fixed_clock(char *out, size_t size)
{
    snprintf(out, size, "14:05:09");
    return true;
}

// Fails without writing to the buffer, so whatever stands in the stamp afterwards is the chat
// code's own fallback.
bool broken_clock(char *, size_t)
{
    return false;
}

// Replies twice with different statuses, so one submitted line must give two rows in this order:
// the normal reply keeps its markup as it is, the error reply comes out wrapped in the #f66
// colour.
bool reply_both(const command_context_t *context, uint64_t, const char *const *, void *)
{
    context->reply(context, COMMAND_STATUS_NORMAL, "all <b>fine</b>");
    context->reply(context, COMMAND_STATUS_ERROR, "went wrong");
    return true;
}

class UiChat : public ui_window_test_t {
protected:
    void SetUp() override
    {
        ui_window_test_t::SetUp();
        ASSERT_NE(commands_init(), nullptr);
        define("lang/en_us.json", R"({"chat": {"server": "Server", "system": "System",
            "connected": "Connected to %s!"}})");
        // Labels unlike the English ones prove which locale a row used, and a "connected" text
        // without %s leaves host and port nowhere to go.
        define("lang/xx_yy.json", R"({"chat": {"server": "S", "system": "Y", "connected": "Joined"}})");
        define("ui/chatbox.json", R"({"model": "chat", "attributes": {"remember": false},
            "components": [{"type": "log", "rich": true}]})");
        load();
        ASSERT_NE(locale_init(), nullptr);
        ui_chat_clock_set(fixed_clock);
        // The tests that open the box depend on this screen, since changing to UI_SCREEN_MENU
        // shuts it.
        ui_screen_replace(UI_SCREEN_MAIN);
    }
    void TearDown() override
    {
        // The clock is a plain function pointer held outside the fixture, so it must be taken back
        // or later tests would inherit it. The base class goes down last because it came up first.
        ui_chat_clock_set(nullptr);
        locale_shutdown(locale_instance_get());
        commands_shutdown();
        ui_window_test_t::TearDown();
    }

    // A fatal assertion here returns from this helper only; the calling test is marked failed but
    // runs on.
    static void send(const char *name, const void *payload, size_t size)
    {
        ASSERT_TRUE(events_dispatch(events_type_register(name), payload, size));
        events_flush();
    }
    // The payload is two bytes, slot then pressed. Slot 11 is the one these tests open the box
    // with.
    static void action(uint8_t slot, uint8_t pressed)
    {
        const uint8_t bytes[2] = {slot, pressed};
        send("input:action", bytes, sizeof bytes);
    }
    // The texts of "$.lines", oldest first.
    std::vector<std::string> lines(uint64_t window)
    {
        std::vector<std::string> out;
        // Lua arrays start at 1, so the loop runs from 1 to n inclusive, and an empty list reads
        // nothing.
        const uint32_t n = ui_lua_bind_length(window, "$.lines");
        for (uint32_t i = 1; i <= n; i++)
            out.push_back(str(window, ("$.lines[" + std::to_string(i) + "].text").c_str()));
        return out;
    }
    // Joins four fields into one string so that a half-changed state fails too: a shut box reads
    // "false true #00000000 0", an open one "true false #00000040 1".
    std::string state(uint64_t window)
    {
        return str(window, "$.active") + " " + str(window, "$.idle") + " " + str(window, "$.bg") + " " +
               str(window, "$.footer");
    }
};

TEST_F(UiChat, EveryEventBecomesItsFormattedRowAndAPlainLogLine)
{
    const uint64_t window = ui_window_open("base:ui/chatbox");
    ASSERT_NE(window, 0u);
    frame();
    // Throws away what opening the window logged, so the first case sees only its own output.
    log.take();

    // The first message, with 1 and a name, must get the blue name label; the second, with 0 and
    // no name, the orange Server label.
    net_message_event_t player{1, "Ann", "hi"}, server{0, "", "<c #f00>Restart</c> soon"};
    net_connection_event_t in_game{}, syncing{};
    in_game.state = CLIENT_CONN_IN_GAME;
    snprintf(in_game.host, sizeof in_game.host, "10.0.0.2");
    in_game.port = 1983;
    // Copied from in_game and changed in its state alone, so a missing row can only be due to the
    // state.
    syncing = in_game;
    syncing.state = CLIENT_CONN_SYNCING_ASSETS;
    // An empty host shows as "?" while the port stays.
    net_connection_event_t no_host = in_game;
    no_host.host[0] = '\0';
    const uint8_t god_on[2] = {1, 1}, god_failed[2] = {0, 0};
    // The whole fixed-size array is the payload, not just the text, which is why one byte less
    // than sizeof local is refused below.
    char local[CHAT_TEXT_MAX] = "screenshot <u>saved</u>";
    chat_player_message_t whisper{"Bo", "psst"};
    const char *sys = "<c #888>[14:05:09]</c><c #c72>[System]</c> ";
    struct {
        const char *event;
        const void *payload;
        size_t size;
        const char *row; // NULL: none
        const char *logged;
    } const cases[] = {
        {"net:message", &player, sizeof player, "<c #888>[14:05:09]</c><c #8ad>[Ann]</c> hi", "[Ann] hi"},
        {"net:message", &server, sizeof server, "<c #888>[14:05:09]</c><c #c72>[Server]</c> <c #f00>Restart</c> soon",
         "[SERVER] Restart soon"},
        {"chat:player_message", &whisper, sizeof whisper, "<c #888>[14:05:09]</c><c #8ad>[Bo]</c> psst", "[Bo] psst"},
        {"chat:client_message", local, sizeof local, "<c #888>[14:05:09]</c><c #c72>[System]</c> screenshot <u>saved</u>",
         "[SYSTEM] screenshot saved"},
        {"net:connection", &in_game, sizeof in_game, "Connected to 10.0.0.2:1983!", "[SYSTEM] Connected to 10.0.0.2:1983!"},
        {"net:connection", &no_host, sizeof no_host, "Connected to ?:1983!", "[SYSTEM] Connected to ?:1983!"},
        {"net:connection", &syncing, sizeof syncing, nullptr, nullptr},
        {"net:godmode", god_on, 2, "Switching to God Mode succeeded.", "[SYSTEM] Switching to God Mode succeeded."},
        {"net:godmode", god_failed, 2, "Switching to God Mode failed.", "[SYSTEM] Switching to God Mode failed."},
        // Payloads shorter than their records are ignored.
        {"net:message", &player, 576, nullptr, nullptr},
        {"chat:player_message", &whisper, sizeof whisper - 1, nullptr, nullptr},
        {"chat:client_message", local, sizeof local - 1, nullptr, nullptr},
        {"net:connection", &in_game, 135, nullptr, nullptr},
        {"net:godmode", god_on, 1, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.event) + " " + std::to_string(c.size));
        const std::vector<std::string> before = lines(window);
        send(c.event, c.payload, c.size);
        events_flush(); // a handler that re-dispatches needs a second pass
        frame();
        const std::vector<std::string> after = lines(window);
        // Taking the log in every round keeps one case's text from satisfying the next.
        const std::string logged = log.take();
        if (!c.row) {
            EXPECT_EQ(after.size(), before.size());
            EXPECT_EQ(logged.find("Chat"), std::string::npos) << logged;
            continue;
        }
        ASSERT_EQ(after.size(), before.size() + 1);
        std::string want = c.row;
        // Cases that give only the message text get the System prefix here; those that start with
        // the grey stamp are already complete.
        if (want.rfind("<c #888>", 0) != 0)
            want = sys + want;
        EXPECT_EQ(after.back(), want);
        EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    }
    // Eight cases add a row, far below the limit of 200, so the revision still equals the length.
    // They part once old rows are dropped.
    EXPECT_EQ(str(window, "$.lines_rev"), std::to_string(lines(window).size()));
    EXPECT_NE(str(window, "$.lines[1].time"), "<nil>");
}

TEST_F(UiChat, AStampThatCannotBeMadeShowsQuestionMarksAndAConnectedLineWithoutMarkStandsAsItIs)
{
    ui_chat_clock_set(broken_clock);
    ASSERT_TRUE(locale_set("xx_yy"));
    const uint64_t window = ui_window_open("base:ui/chatbox");
    net_connection_event_t in_game{};
    in_game.state = CLIENT_CONN_IN_GAME;
    snprintf(in_game.host, sizeof in_game.host, "10.0.0.2");
    send("net:connection", &in_game, sizeof in_game);
    events_flush();
    frame();
    EXPECT_EQ(lines(window), std::vector<std::string>{"<c #888>[??:??:??]</c><c #c72>[Y]</c> Joined"});
}

TEST_F(UiChat, QueuedLinesWaitForTheFirstWindowWhichTakesTheNewest200)
{
    for (int i = 0; i < 250; i++)
        chat_client_message(("line " + std::to_string(i)).c_str());
    events_flush();
    frame();
    EXPECT_EQ(ui_chat_queued(), 200u);
    const uint64_t first = ui_window_open("base:ui/chatbox");
    const uint64_t second = ui_window_open("base:ui/chatbox");
    // Both windows are open before this frame, yet the queue is handed over once: the first takes
    // all of it and the second stays empty.
    frame();
    EXPECT_EQ(ui_chat_queued(), 0u);
    const std::vector<std::string> got = lines(first);
    ASSERT_EQ(got.size(), 200u);
    EXPECT_EQ(got.front(), "<c #888>[14:05:09]</c><c #c72>[System]</c> line 50");
    EXPECT_EQ(got.back(), "<c #888>[14:05:09]</c><c #c72>[System]</c> line 249");
    EXPECT_EQ(lines(second).size(), 0u);
    // A window keeps its newest 200 as more arrive.
    for (int i = 0; i < 10; i++)
        chat_server_message(("more " + std::to_string(i)).c_str());
    events_flush();
    frame();
    const std::vector<std::string> later = lines(first);
    ASSERT_EQ(later.size(), 200u);
    EXPECT_EQ(later.front(), "<c #888>[14:05:09]</c><c #c72>[System]</c> line 60");
    EXPECT_EQ(later.back(), "<c #888>[14:05:09]</c><c #c72>[Server]</c> more 9");
    // The revision counts rows taken, 200 + 10, so it still changes when the length stays at 200.
    EXPECT_EQ(str(first, "$.lines_rev"), "210");
}

TEST_F(UiChat, AFloodWithNoWindowOpenLeavesOnlyTheNewest200Queued)
{
    for (int i = 0; i < 100000; i++)
        chat_client_message("flood");
    events_flush();
    log.take();
    // No frame has run, so the bound must hold while lines are queued, not just when a window
    // takes them.
    EXPECT_EQ(ui_chat_queued(), 200u);
}

TEST_F(UiChat, TheBoxOpensOnTheChatActionInGameOnlyWithoutThePauseMenu)
{
    const uint64_t window = ui_window_open("base:ui/chatbox");
    frame();
    EXPECT_EQ(state(window), "false true #00000000 0");
    EXPECT_EQ(ui_lua_bind_length(window, "$.history"), 0u);

    action(11, 0); // a release opens nothing
    action(12, 1); // nor another action
    frame();
    EXPECT_FALSE(_ui_chat_active());
    action(11, 1);
    frame();
    EXPECT_TRUE(_ui_chat_active());
    EXPECT_EQ(state(window), "true false #00000040 1");
    _ui_chat_close();
    // The model's fields are read after another frame, as the window brings them up to date when
    // it ticks.
    frame();
    EXPECT_EQ(state(window), "false true #00000000 0");

    // With the pause menu shown the press is forgotten at the next tick.
    _ui_mailbox_push(UI_MSG_MENU_OVERLAY, 0, nullptr, 1.0f, 0.0f);
    action(11, 1);
    frame();
    EXPECT_TRUE(ui_menu_overlay_active());
    EXPECT_FALSE(_ui_chat_active());
    _ui_mailbox_push(UI_MSG_MENU_OVERLAY, 0, nullptr, 0.0f, 0.0f);
    // Two frames with the menu gone show that the earlier press was dropped, not kept for later.
    frame();
    frame();
    EXPECT_FALSE(_ui_chat_active());

    // Leaving the main screen shuts an open box.
    action(11, 1);
    frame();
    ASSERT_TRUE(_ui_chat_active());
    ui_screen_replace(UI_SCREEN_MENU);
    frame();
    EXPECT_FALSE(_ui_chat_active());
    EXPECT_EQ(state(window), "false true #00000000 0");
}

TEST_F(UiChat, SubmittedLinesRunCommandsWithRepliesAsRowsAndCloseTheBox)
{
    ASSERT_TRUE(commands_register("both", reply_both, nullptr, nullptr));
    const uint64_t window = ui_window_open("base:ui/chatbox");
    const char *sys = "<c #888>[14:05:09]</c><c #c72>[System]</c> ";
    // The same name is used as "/both" and "//both": only the first may run the command, so the
    // second would betray itself by adding rows. The empty line is the one case that leaves the
    // box open.
    struct {
        const char *line;
        std::vector<std::string> rows;
        bool closes;
    } const cases[] = {
        {"", {}, false},
        {"/both", {std::string(sys) + "all <b>fine</b>", std::string(sys) + "<c #f66>went wrong</c>"}, true},
        {"/nosuch thing",
         {std::string(sys) + "<c #f66>Unknown command: /nosuch thing</c> -- type <b>/help</b> for the list"},
         true},
        // Chat text goes to the server (there is none here): no row.
        {"//both", {}, true},
        {"plain words", {}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        frame();
        action(11, 1);
        frame();
        ASSERT_TRUE(_ui_chat_active());
        const size_t before = lines(window).size();
        ui_chat_source_submit(c.line);
        events_flush();
        frame();
        std::vector<std::string> got = lines(window);
        // Cuts off the rows of earlier cases. This works only below the 200-row limit, where the
        // length grows with each row; the table makes three.
        got.erase(got.begin(), got.begin() + (long)before);
        EXPECT_EQ(got, c.rows);
        EXPECT_EQ(_ui_chat_active(), !c.closes);
        // The empty line leaves the box open, so it is shut here for the next round's press to
        // start from a closed box.
        _ui_chat_close();
    }
    // A null line only has to return without crashing; nothing is expected of it.
    ui_chat_source_submit(nullptr);
    EXPECT_FALSE(ui_chat_send("", nullptr));
    EXPECT_FALSE(ui_chat_send("hi", nullptr)) << "no session to send through";
}

} // namespace
