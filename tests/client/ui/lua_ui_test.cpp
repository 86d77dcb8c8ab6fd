// The UI Lua table on the real UI session, window manager and UI Lua session
// in a headless Dear ImGui context: its registration from "app:init", the
// argument forms of openWindow, closeWindow over several instances, the
// console window's command path with its replies and unknown-command line,
// notices, lower-casing, and the functions a server's window may not reach.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/commands.h"
#include "engine/commands_lua.h"
#include "engine/console_session.h"
#include "tests/client/ui/ui_window_fixture.h"
#include "ui/ui_client_source.h"
#include "ui/ui_lua_ui.h"

namespace {

// One console event, copied out by the listeners so that a test can compare it after the event is
// gone. For output, kind is the event's own; the tests expect 0 for a normal reply and 1 for an
// error.
struct lua_ui_test_line_t {
    uint32_t session;
    int32_t kind; // -1 for an input line
    std::string text;
};

// Guards the list below. Both listeners, SetUp and lines() take it, so the capture does not depend
// on which thread delivers an event.
std::mutex g_lua_ui_test_lock;
std::vector<lua_ui_test_line_t> g_lua_ui_test_lines;

// Copies the text into a std::string, so the stored line does not rely on the event's payload
// staying alive.
void lua_ui_test_output(event_t *event, void *)
{
    const console_output_event_t *out = (const console_output_event_t *)event->payload;
    std::lock_guard<std::mutex> guard(g_lua_ui_test_lock);
    g_lua_ui_test_lines.push_back({out->session_id, out->kind, out->text});
}

// Stores into the same list as the output listener, so a test sees input and output in the order
// they arrived.
void lua_ui_test_input(event_t *event, void *)
{
    const console_input_event_t *in = (const console_input_event_t *)event->payload;
    std::lock_guard<std::mutex> guard(g_lua_ui_test_lock);
    g_lua_ui_test_lines.push_back({in->session_id, -1, in->line});
}

// Replies twice, once with each status, so one call shows that both reach the right session with
// their own kind. "/replytest hi" gives "got hi" and then "and an error".
bool lua_ui_test_reply_command(const command_context_t *context, uint64_t count, const char *const *values, void *)
{
    const std::string word = count > 0 && values[0] ? values[0] : "";
    context->reply(context, COMMAND_STATUS_NORMAL, ("got " + word).c_str());
    context->reply(context, COMMAND_STATUS_ERROR, "and an error");
    return true;
}

// Visitor for console_iterate. It keeps names that start with "UI." and cuts those three
// characters, so "UI.lower" is stored as "lower". Pairs stay in visiting order, which the
// registration test compares; a null help becomes an empty string.
void lua_ui_test_names(const console_function_view_t *view, void *user)
{
    if (strncmp(view->full_name, "UI.", 3) == 0)
        ((std::vector<std::pair<std::string, std::string>> *)user)
            ->push_back({view->full_name + 3, view->help ? view->help : ""});
}

// Opens one client window, the host, for each test. Its model is the scratch space: Lua run in it
// stores a result under win.model, and the test reads that back by path.
class UiLuaTable : public ui_window_test_t {
protected:
    uint64_t host = 0;
    uint64_t listeners[2] = {};

    void SetUp() override
    {
        ui_window_test_t::SetUp();
        ASSERT_NE(commands_init(), nullptr);
        {
            // The list is global and outlives a fixture, so what an earlier test left behind is
            // dropped here.
            std::lock_guard<std::mutex> guard(g_lua_ui_test_lock);
            g_lua_ui_test_lines.clear();
        }
        listeners[0] = events_listen(events_type_register("console:output"), lua_ui_test_output, nullptr);
        listeners[1] = events_listen(events_type_register("console:input"), lua_ui_test_input, nullptr);
        define("ui/host.json", R"({"title": "Host"})");
        // The size 111 by 99 is what a window gets when openWindow is called without one; the
        // position test relies on these two numbers.
        for (const char *name : {"a", "b", "c"})
            define(std::string("ui/") + name + ".json",
                   R"({"title": "T", "attributes": {"width": 111, "height": 99}})");
        define("ui/many.json", R"({"title": "Many", "attributes": {"remember": false}})");
        load();
        // The UI functions are registered in answer to this event, so it is dispatched and flushed
        // before a window opens or a test runs Lua.
        ASSERT_TRUE(events_dispatch(events_type_register("app:init"), nullptr, 0));
        events_flush();
        host = ui_window_open("base:ui/host");
        ASSERT_NE(host, 0u);
        frame();
    }
    void TearDown() override
    {
        events_unlisten(listeners[0]);
        events_unlisten(listeners[1]);
        // Just one test sets the prefix. Clearing it here also covers that test stopping early at
        // a failed ASSERT, which would otherwise leave the setting to the next one.
        commands_scripts_foreign_prefix_set(nullptr);
        ui_window_test_t::TearDown();
        commands_shutdown();
    }

    // Runs Lua in the host window (win is its table).
    void run(const std::string &code)
    {
        // True means that the text was taken up, not that the Lua succeeded: an error inside it is
        // logged and still gives true. A failed ASSERT here leaves this helper only, and the
        // calling test goes on.
        ASSERT_TRUE(ui_lua_action(host, code.c_str(), nullptr)) << code;
    }
    // Flushes first, so that events still queued reach the listeners, then swaps the list out.
    // Each call therefore returns only what came in since the last one, and calling it for no
    // result empties the list.
    std::vector<lua_ui_test_line_t> lines()
    {
        events_flush();
        std::lock_guard<std::mutex> guard(g_lua_ui_test_lock);
        std::vector<lua_ui_test_line_t> out;
        out.swap(g_lua_ui_test_lines);
        return out;
    }
    std::vector<uint64_t> handles_of(const char *key)
    {
        uint64_t all[64];
        uint64_t n = ui_window_list(all, 64);
        std::vector<uint64_t> out;
        // Bounded by the array as well as by the returned count, so a count above 64 cannot lead
        // to a read past the end.
        for (uint64_t i = 0; i < n && i < 64; i++) {
            char own[128];
            if (ui_window_key_get(all[i], own, sizeof own) && strcmp(own, key) == 0)
                out.push_back(all[i]);
        }
        return out;
    }
};

} // namespace

TEST_F(UiLuaTable, AppInitRegistersTheSixteenFunctionsWithTheirHelp)
{
    std::vector<std::pair<std::string, std::string>> names;
    console_iterate(lua_ui_test_names, &names);
    const char *const order[] = {"openWindow", "closeWindow", "quit",           "itemInfo",    "alert",
                                 "chatSubmit", "chatSend",    "chatClose",      "setMenuOverlay",
                                 "consoleExecute", "consoleEcho", "consoleHistoryPush", "hotbarNotice", "lower",
                                 "setMenuMode", "isMenuMode"};
    // Checked with ASSERT because the loop and the help checks below index up to 15.
    ASSERT_EQ(names.size(), 16u);
    for (size_t i = 0; i < 16; i++)
        EXPECT_EQ(names[i].first, order[i]) << i;
    // The numbers follow the order list: 9 is consoleExecute, 12 hotbarNotice and 13 lower. Adding
    // a function before one of them shifts its index.
    EXPECT_EQ(names[9].second,
              "UI.consoleExecute(session_id, code): run a chunk in a console window's session (its model.session)");
    EXPECT_EQ(names[13].second, "UI.lower(text): lowercase that also folds accented letters (\xC3\x93 -> \xC3\xB3), "
                                "for search boxes");
    EXPECT_EQ(names[12].second, "UI.hotbarNotice(text[, color]): show a transient message above the hand slots "
                                "(empty clears); color = a theme token (\"error\") or \"#rrggbb\"");
    // The window types are documented with them.
    bool draw_documented = false;
    // The callback is a plain function pointer, so the lambda captures nothing and reaches the
    // flag through the user pointer.
    console_types_iterate(
        [](const console_type_doc_t *doc, void *user) {
            if (strcmp(doc->type, "UiDraw") == 0)
                *(bool *)user = true;
        },
        &draw_documented);
    EXPECT_TRUE(draw_documented);
    // Scripts see the table.
    run("win.model.lowered = UI.lower('\xC3\x93SCAR')");
    EXPECT_EQ(str(host, "$.lowered"), "\xC3\xB3scar");
}

TEST_F(UiLuaTable, OpenWindowTakesASeedThenAPositionThenASize)
{
    run("UI.openWindow('base:ui/a', {seeded = 'yes'}, 10, 20, 300, 200)");
    // With no table after the key the numbers move up one place, so 30 and 40 are the position and
    // the size falls back to the definition.
    run("UI.openWindow('base:ui/b', 30, 40)");
    // The two nils hold the places of the position, so 250 and 150 are read as the size.
    run("UI.openWindow('base:ui/c', nil, nil, 250, 150)");
    frame();
    frame();
    struct expect_t {
        const char *key;
        bool has_position;
        ImVec2 position;
        ImVec2 size;
        const char *seeded;
    };
    const expect_t cases[] = {
        {"base:ui/a", true, ImVec2(10, 20), ImVec2(300, 200), "yes"},
        {"base:ui/b", true, ImVec2(30, 40), ImVec2(111, 99), "<nil>"},
        {"base:ui/c", false, ImVec2(0, 0), ImVec2(250, 150), "<nil>"},
    };
    for (const expect_t &c : cases) {
        SCOPED_TRACE(c.key);
        std::vector<uint64_t> handles = handles_of(c.key);
        ASSERT_EQ(handles.size(), 1u);
        EXPECT_TRUE(ui_window_is_open(handles[0]));
        EXPECT_EQ(str(handles[0], "$.seeded"), c.seeded);
        // Dear ImGui takes a window's identity from the part after "###", so it is found by key
        // whatever title it shows.
        ImGuiWindow *w = imgui_window((std::string("###uiwin_") + c.key).c_str());
        ASSERT_NE(w, nullptr);
        EXPECT_FLOAT_EQ(w->Size.x, c.size.x);
        EXPECT_FLOAT_EQ(w->Size.y, c.size.y);
        // Window c was given no position, so only its size is compared.
        if (c.has_position) {
            EXPECT_FLOAT_EQ(w->Pos.x, c.position.x);
            EXPECT_FLOAT_EQ(w->Pos.y, c.position.y);
        }
    }
}

TEST_F(UiLuaTable, CloseWindowClosesEveryInstanceOfTheKey)
{
    run("UI.openWindow('base:ui/many') UI.openWindow('base:ui/many')");
    frame();
    // Both instances must be there first, or the empty list at the end would prove nothing.
    ASSERT_EQ(handles_of("base:ui/many").size(), 2u);
    run("win.model.closed = UI.closeWindow('base:ui/many')");
    // This key is defined but no window of it is open, so the call returns false instead of
    // raising an error.
    run("win.model.none = UI.closeWindow('base:ui/a')");
    frame();
    frame();
    EXPECT_EQ(str(host, "$.closed"), "true");
    EXPECT_EQ(str(host, "$.none"), "false");
    EXPECT_TRUE(handles_of("base:ui/many").empty());
    EXPECT_TRUE(ui_window_is_open(host));
}

TEST_F(UiLuaTable, ConsoleExecuteRunsLuaInTheSessionAndSlashLinesThroughTheCommands)
{
    command_param_t param{"word", nullptr, COMMAND_PARAM_STRING, 0, "", nullptr};
    command_meta_t meta{"replies", &param, 1, 0};
    ASSERT_TRUE(commands_register("replytest", lua_ui_test_reply_command, nullptr, &meta));
    // A slash and 300 letters make 301 characters. The reply is expected to quote the first 255 of
    // them, the slash and 254 letters.
    const std::string long_name = "/" + std::string(300, 'z');
    struct case_t {
        const char *name;
        std::string code;
        std::vector<lua_ui_test_line_t> want;
    };
    // An input line is expected only where the text runs as Lua. "/ 2" has no name right after its
    // slash, so it goes that way too, while "/no_such_command x" is answered as an unknown
    // command.
    const std::vector<case_t> cases = {
        {"lua", "1+1", {{7, -1, "1+1"}}},
        {"lua slash not a command", "/ 2", {{7, -1, "/ 2"}}},
        {"command", "/replytest hi", {{7, 0, "got hi"}, {7, 1, "and an error"}}},
        {"unknown", "/no_such_command x",
         {{7, 1, "Unknown command: /no_such_command x -- type <b>/help</b> for the list"}}},
        {"unknown long", long_name,
         {{7, 1, "Unknown command: " + long_name.substr(0, 255) + " -- type <b>/help</b> for the list"}}},
    };
    // Drops what the setup and the registration produced, so the first case sees its own lines
    // alone.
    lines();
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        // The code travels through the model and not inside the action text, so it needs no
        // quoting and the 301-character case is not cut by the length limit on action texts.
        ui_lua_bind_set_string(host, "$.code", c.code.c_str());
        // The fraction is deliberate input: 7.9 has to arrive as session 7.
        run("UI.consoleExecute(7.9, win.model.code)");
        std::vector<lua_ui_test_line_t> got = lines();
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].session, c.want[i].session);
            EXPECT_EQ(got[i].kind, c.want[i].kind);
            EXPECT_EQ(got[i].text, c.want[i].text);
        }
    }
}

TEST_F(UiLuaTable, AnEmptyHotbarNoticeClearsIt)
{
    run("UI.hotbarNotice('Too far', 'error')");
    frame();
    EXPECT_STREQ(ui_client_notice_text(), "Too far");
    EXPECT_STREQ(ui_client_notice_color(), "error");
    // Called with no argument at all, which has to count as empty text and not raise an error.
    run("UI.hotbarNotice()");
    frame();
    EXPECT_STREQ(ui_client_notice_text(), "");
}

TEST_F(UiLuaTable, TheMenuOverlayAndMenuModeFollowTheirRequests)
{
    ui_screen_replace(UI_SCREEN_MAIN);
    frame();
    // The cases alternate between on and off, so each has to change the state the one before left.
    // They also show that the number 1 counts as true and nil as false.
    const std::pair<const char *, bool> overlay[] = {{"true", true}, {"false", false}, {"1", true}, {"nil", false}};
    for (const auto &c : overlay) {
        run(std::string("UI.setMenuOverlay(") + c.first + ")");
        frame();
        EXPECT_EQ(ui_menu_overlay_active(), c.second) << c.first;
    }
    run("UI.setMenuMode(true)");
    frame();
    run("win.model.menu = UI.isMenuMode()");
    EXPECT_EQ(str(host, "$.menu"), "true");
    run("UI.setMenuMode(false)");
    frame();
    run("win.model.menu = UI.isMenuMode()");
    EXPECT_EQ(str(host, "$.menu"), "false");
}

TEST_F(UiLuaTable, LowerFoldsAccentedLettersAndLeavesTheRest)
{
    // The second case reads "ÀÉÎ Straße 12!" and keeps its ß, digits and punctuation. Its literal
    // is split before the "e" because a C++ hex escape would otherwise take that letter as another
    // digit.
    const std::pair<const char *, const char *> cases[] = {
        {"\xC3\x93", "\xC3\xB3"},
        {"\xC3\x80\xC3\x89\xC3\x8E Stra\xC3\x9F" "e 12!", "\xC3\xA0\xC3\xA9\xC3\xAE stra\xC3\x9F" "e 12!"},
        {"", ""},
        {"#rrGGbb [x]", "#rrggbb [x]"},
    };
    for (const auto &c : cases) {
        ui_lua_bind_set_string(host, "$.text", c.first);
        run("win.model.lowered = UI.lower(win.model.text)");
        EXPECT_EQ(str(host, "$.lowered"), c.second) << c.first;
    }
    // With no argument the result is an empty string. Had the call raised, the model would still
    // hold "#rrggbb [x]" from the last case.
    run("win.model.lowered = UI.lower()");
    EXPECT_EQ(str(host, "$.lowered"), "");
}

TEST_F(UiLuaTable, AServersWindowCannotRunConsoleCodeCommandsOrQuit)
{
    // Assets loaded from below this folder count as a server's, which is why the files are written
    // there and loaded only after the prefix is set.
    commands_scripts_foreign_prefix_set((dir.path() + "/cache/servers/").c_str());
    const std::pair<const char *, const char *> cases[] = {
        {"console_execute", "UI.consoleExecute(7, 'x = 1')"},
        {"console_execute_command", "UI.consoleExecute(7, '/exec x = 1')"},
        {"chat_exec", "UI.chatSubmit('/exec x = 1')"},
        {"quit", "UI.quit()"},
        {"history", "UI.consoleHistoryPush('x')"},
    };
    for (const auto &c : cases) {
        dir.write(std::string("cache/servers/host_1/srv/ui/") + c.first + ".json",
                  std::string(R"({"title": "S", "script": "srv:ui/)") + c.first + "\"}");
        dir.write(std::string("cache/servers/host_1/srv/ui/") + c.first + ".lua",
                  std::string("return {on_draw = function(win, ui) ") + c.second + " end}");
    }
    ASSERT_TRUE(assets_folder_load(dir.file("cache/servers/host_1").c_str()));
    // Both records are emptied, so the checks below count only what the server's windows cause.
    lines();
    log.take();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        const std::string key = std::string("srv:ui/") + c.first;
        ASSERT_NE(ui_window_open(key.c_str()), 0u);
        frame();
        frame();
        std::string logged = log.take();
        // Exactly one message over two frames shows both that the call raised and that the
        // callback was not run again.
        EXPECT_EQ(count_of(logged, "Window '" + key + "' on_draw failed: "), 1u) << logged;
    }
    EXPECT_TRUE(lines().empty());
    // The client's own windows reach them.
    run("UI.consoleExecute(7, 'x = 1')");
    // The same function called from the host gives one input line, so the empty list above comes
    // from the window's origin and not from a dead listener.
    std::vector<lua_ui_test_line_t> got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "x = 1");
}
