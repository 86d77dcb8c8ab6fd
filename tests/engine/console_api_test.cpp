/*
 * Runs lines of Lua in console sessions and compares the captured output, line by line, with the
 * exact texts the built-in console functions must give. The base fixture brings up interning,
 * events and the console, and starts the capture before it creates the session; a derived fixture
 * adds configuration entries on top. Output and callbacks travel through queued events, so tests
 * that look at them directly call events_flush first. Script tests write files into a temporary
 * directory and change the working directory, because plain script names are looked up relative to
 * it.
 */
#include "engine/console_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/console.h"
#include "engine/console_session.h"
#include "engine/threads.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "tests/support/console_output_capture.h"

namespace {

// The size check has to come first: for a text shorter than the suffix the unsigned subtraction
// would wrap and compare would throw. With "abc" and "bc" it compares two characters from position
// 1. Error tests use it so that whatever stands in front of the message does not matter.
bool ends_with(const std::string &text, const std::string &suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class ConsoleApi : public ::testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body but still run TearDown, so tests can use
    // the session without checking it. The capture starts before the session exists, so no output
    // of the session can be missed.
    void SetUp() override {
        ASSERT_TRUE(intern_init());
        ASSERT_NE(events_init(), nullptr);
        ASSERT_NE(console_init(), nullptr);
        capture.start();
        session = console_session_create("test");
        ASSERT_NE(session, nullptr);
    }
    // Goes in the reverse order of SetUp: the capture and the console stop while the event system
    // they work with is still up.
    void TearDown() override {
        capture.stop();
        console_shutdown();
        events_shutdown();
    }
    console_output_capture_t capture;
    // A test that destroys the session itself sets this back to null, so that no stale pointer is
    // left behind.
    console_session_t *session = nullptr;
};

// Returning 0 tells Lua that the call has no results.
int lua_nothing(lua_State *) {
    return 0;
}

// Most of the expected text is built from the registry itself, so a new default function does not
// break this test. The fixed lines further down pin the layout, which a comparison with the
// registry alone would leave to the format string here.
TEST_F(ConsoleApi, HelpListsEveryFunctionInRegistrationOrder) {
    ASSERT_TRUE(console_command_register(NULL, "quit", lua_nothing, NULL, "quit([code=0]): stop"));
    std::vector<std::string> expected = {"Available commands:"};
    // The lambda captures nothing, so it can convert to a plain function pointer; the vector has
    // to travel through the user argument instead.
    console_iterate(
        [](const console_function_view_t *view, void *user) {
            char line[256];
            // Names are padded to 24 characters, so help texts start at column 27: two spaces of
            // indent, the name field and one space. A line longer than 255 characters would be cut
            // here and then differ from the real output.
            snprintf(line, sizeof line, "  %-24s %s", view->full_name, view->help ? view->help : "");
            ((std::vector<std::string> *)user)->push_back(line);
        },
        &expected);
    std::vector<std::string> lines = capture.texts(session, "help()");
    EXPECT_EQ(lines, expected);
    // Stops the test before the fixed indexes below could read past the end.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "  help                     List all registered commands");
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "  Logger.log               Logger.log([level,] message): write a log line"),
              lines.end());
    // The command registered last comes last. Sorted output would put "quit" before "reload" and
    // "run", so this tells the two orders apart.
    EXPECT_EQ(lines.back(), "  quit                     quit([code=0]): stop");
}

// Neighbouring plain values share one line, joined by tabs, while a table ends the run and takes
// lines of its own. So print(1, {name = 'x'}, 2) gives "1", three lines for the table, then "2". A
// call without arguments gives no line at all, not an empty one.
TEST_F(ConsoleApi, PrintJoinsRunsOfValuesAndPrettyPrintsTables) {
    struct print_case_t {
        const char *line;
        std::vector<std::string> lines;
    } cases[] = {
        {"print(1, {name = 'x'}, 2)", {"1", "{", "  name = \"x\"", "}", "2"}},
        {"print({'x'})", {"{", "  [1] = \"x\"", "}"}},
        {"print(1, nil, 'a')", {"1\tnil\ta"}},
        {"print()", {}},
        {"print({f = print})", {"{", "  f = <function>", "}"}},
    };
    for (const print_case_t &c : cases) EXPECT_EQ(capture.texts(session, c.line), c.lines) << c.line;
    // Pairs come in table order, so the two inner lines are compared as a set.
    std::vector<std::string> nested = capture.texts(session, "print({t = {b = true, [2.5] = 'q'}})");
    // Six lines: the outer brace, the line that opens t, its two entries and two closing braces.
    // The check also guards the indexes used below.
    ASSERT_EQ(nested.size(), 6u);
    EXPECT_EQ(nested[1], "  t = {");
    std::vector<std::string> inner = {nested[2], nested[3]};
    std::sort(inner.begin(), inner.end());
    // Both entries have the same indent, and '[' sorts before 'b' in ASCII, so the number key
    // comes first after the sort.
    EXPECT_EQ(inner, (std::vector<std::string>{"    [2.5] = \"q\"", "    b = true"}));
    EXPECT_EQ(nested[4], "  }");
}

// The script nests ten tables below the first one, more than print will open. Seventeen lines are
// expected: index 0 is the outer brace, 1 to 7 open a level each, 8 is the shortened one, 9 to 15
// close the levels and 16 is the last brace.
TEST_F(ConsoleApi, PrintStopsAtDepthEightAndSurvivesSelfReference) {
    std::vector<std::string> lines =
        capture.texts(session, "local t = {} local c = t for i = 1, 10 do c.n = {} c = c.n end print(t)");
    // "{", eight opened levels (the eighth shown as "{ ... }"), seven closings, "}".
    ASSERT_EQ(lines.size(), 1u + 7u + 1u + 7u + 1u);
    // Each level adds two spaces, so the eighth is indented by 16.
    EXPECT_EQ(lines[8], std::string(16, ' ') + "n = { ... }");
    // Nothing may be indented deeper than the shortened level. A blank line would fail as well,
    // since find_first_not_of then returns npos.
    for (const std::string &line : lines) EXPECT_LE(line.find_first_not_of(' '), 16u) << line;

    // A table that contains itself prints just like a deep chain, with the same line count, and
    // the depth limit is what ends it.
    std::vector<std::string> self = capture.texts(session, "local t = {} t.me = t print(t)");
    ASSERT_EQ(self.size(), 1u + 7u + 1u + 7u + 1u);
    EXPECT_EQ(self[8], std::string(16, ' ') + "me = { ... }");
}

TEST_F(ConsoleApi, WaitReturnsAtOnceForNonPositiveValuesAndRefusesInlineSessions) {
    // Only "woke" comes out, so the three waits add no output of their own. Zero and negative
    // values are accepted, whereas a string that is no number is an argument error.
    EXPECT_EQ(capture.texts(session, "wait(0) wait(-1) wait(0.001) print('woke')"), std::vector<std::string>{"woke"});
    std::string wait_error = capture.error_of(session, "wait('soon')");
    EXPECT_NE(wait_error.find("bad argument #1"), std::string::npos) << wait_error;

    console_session_t *ui = console_session_create_inline("UI");
    ASSERT_NE(ui, nullptr);
    // Execute succeeds even though the line is going to fail: it only accepts the line, and the
    // error arrives later as output. For this inline session the line is run by the pump call that
    // follows.
    ASSERT_TRUE(console_session_execute(ui, "wait(1)"));
    console_session_pump(ui);
    events_flush();
    std::vector<console_output_line_t> out = capture.lines_of(console_session_id_get(ui));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind, CONSOLE_STATUS_ERROR);
    // The three escaped bytes are a long dash in UTF-8. The space after them matters, because a
    // hex escape would otherwise take in any hex digits that follow.
    EXPECT_TRUE(ends_with(out[0].text, "wait() cannot run in the inline 'UI' session \xe2\x80\x94 use runAsync()"))
        << out[0].text;
    console_session_destroy(ui);
}

TEST_F(ConsoleApi, DestroyEndsALongWait) {
    ASSERT_TRUE(console_session_execute(session, "print('waiting') wait(100) print('not reached')"));
    // Waits until the script has printed, so that destroy meets a running script and not a line
    // still in the queue.
    ASSERT_TRUE(capture.wait_text(console_session_id_get(session), "waiting"));
    // The id is read before the destroy because the pointer cannot be used afterwards, while
    // captured lines can still be found by id.
    uint32_t id = console_session_id_get(session);
    console_session_destroy(session);
    session = nullptr;
    events_flush();
    // The worker left the wait and met the stop hook; an abandoned worker
    // would publish nothing more.
    std::vector<console_output_line_t> out = capture.lines_of(id);
    // One line is "waiting" and the other is the shutdown error; a third would mean that the
    // script went on after its wait.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(ends_with(out[1].text, "the console session is shutting down")) << out[1].text;
}

TEST_F(ConsoleApi, NowIsANonDecreasingNumberOfSeconds) {
    // Uses >= and not >, because two calls in a row may read the same clock value.
    EXPECT_EQ(capture.texts(session, "local a = now() local b = now() print(type(a), b >= a, a > 0)"),
              std::vector<std::string>{"number\ttrue\ttrue"});
}

// The same script name exists as a file and as an asset, with different results, so the output
// shows which one was run. A plain 'a.b' becomes scripts/a/b.lua under the working directory,
// while the 'base:' prefix selects the copy in the assets.
TEST_F(ConsoleApi, RunFindsFilesAndAssetsAndForwardsArguments) {
    temp_dir_t dir;
    dir.write("work/scripts/a/b.lua", "local x, y = ... return x .. y, 'file'");
    dir.write("work/scripts/boom.lua", "error('kaboom', 0)");
    dir.write("work/scripts/broken.lua", "return +");
    dir.write("assets/base/scripts/a/b.lua", "local x = ... return 'asset ' .. x");
    ASSERT_NE(assets_init(), nullptr);
    ASSERT_TRUE(assets_folder_load(dir.file("assets").c_str()));
    cwd_guard_t cwd(dir.file("work"));

    EXPECT_EQ(capture.texts(session, "run('a.b', 'p', 'q')"), std::vector<std::string>{"pq\tfile"});
    EXPECT_EQ(capture.texts(session, "run('base:a.b', 'z')"), std::vector<std::string>{"asset z"});
    EXPECT_TRUE(ends_with(capture.error_of(session, "run('nope')"), "script 'scripts/nope.lua' not found"));
    EXPECT_TRUE(ends_with(capture.error_of(session, "run('base:nope')"), "script 'base:scripts/nope' not found"));
    // At 300 characters the name is rejected for its length and not reported as missing, and the
    // message still holds it in full.
    std::string long_name(300, 'x');
    EXPECT_TRUE(ends_with(capture.error_of(session, "run('" + long_name + "')"),
                          "script name '" + long_name + "' is too long"));
    // Level 0 makes error() add no position, so the text is exactly "kaboom". The pcall shows that
    // a failing script raises an ordinary Lua error its caller can catch.
    EXPECT_EQ(capture.texts(session, "pcall(run, 'boom')"), std::vector<std::string>{"false\tkaboom"});
    EXPECT_NE(capture.error_of(session, "run('broken')").find("scripts/broken.lua"), std::string::npos);
    // The fixture knows nothing about the assets, so the test that started them also ends them.
    assets_shutdown(assets_get());
}

TEST_F(ConsoleApi, RunAsyncForwardsExactBytesToAThrowawaySession) {
    temp_dir_t dir;
    // The string holds a quote, a newline, a backslash and the bytes 1 and 255, which would be
    // damaged if arguments were pasted into Lua source without escaping. The script compares it
    // itself, so the way output is displayed cannot hide a difference. C++ uses up one level of
    // backslashes, Lua the other.
    dir.write("scripts/echo.lua",
              "local s, n, b = ... print(s == 'q\"x\\ny\\\\z\\1\\255', n, b) return 'dropped'");
    cwd_guard_t cwd(dir.path());

    // The calling session shows the id of the new session as its result, and the test turns that
    // text back into a number to follow the other session's output.
    std::vector<std::string> result =
        capture.texts(session, "runAsync('echo', 'q\"x\\ny\\\\z\\1\\255', 2.5, true)");
    ASSERT_EQ(result.size(), 1u);
    uint32_t id = (uint32_t)std::stoul(result[0]);
    EXPECT_NE(id, console_session_id_get(session));
    ASSERT_TRUE(capture.wait_text(id, "true\t2.5\ttrue"));
    console_session_t *async = console_session_get(id);
    ASSERT_NE(async, nullptr);
    EXPECT_STREQ(console_session_name_get(async), "async:echo");

    // The number in the message counts forwarded values and leaves out the script name: the
    // function is the second argument of runAsync but is reported as argument 1.
    EXPECT_TRUE(ends_with(capture.error_of(session, "runAsync('echo', function() end)"),
                          "runAsync: argument 1 is a function; only strings, numbers and booleans can be forwarded"));
    EXPECT_TRUE(ends_with(capture.error_of(session, "runAsync('echo', 1, {})"),
                          "runAsync: argument 2 is a table; only strings, numbers and booleans can be forwarded"));
    // The finished one-shot session is reaped by the next runAsync. Its output
    // is published before its thread ends, so wait for the end first.
    for (int i = 0; i < 2000 && !console_session_is_finished(async); i++)
        thread_sleep_ms(5);
    ASSERT_TRUE(console_session_is_finished(async));
    capture.texts(session, "runAsync('echo', 'again')");
    // Looked up by id again, because the pointer from before must not be used once the session has
    // been reaped.
    EXPECT_EQ(console_session_get(id), nullptr);
}

// Covers the table both before and after the logger exists: the functions are registered either
// way but raise an error until logger_init has run. Level names must match exactly, so 'WARN' is
// as unknown as 'loud'.
TEST_F(ConsoleApi, LoggerTableNeedsTheLoggerAndKnowsFiveLevels) {
    EXPECT_TRUE(ends_with(capture.error_of(session, "Logger.level()"), "the logger is not available"));
    temp_dir_t logs;
    ASSERT_NE(logger_init(logs.path().c_str(), LOG_INFO, false, "test"), nullptr);
    EXPECT_EQ(capture.texts(session, "Logger.setLevel('warn') print(Logger.level())"), std::vector<std::string>{"warn"});
    const char *unknown = "unknown log level (debug, info, warn, error, fatal)";
    EXPECT_TRUE(ends_with(capture.error_of(session, "Logger.setLevel('WARN')"), unknown));
    EXPECT_TRUE(ends_with(capture.error_of(session, "Logger.log('loud', 'x')"), unknown));
    EXPECT_NE(capture.error_of(session, "Logger.setVerbose(1)").find("bad argument #1"), std::string::npos);
    // The level is still warn from the earlier call, so the error line is written. With a single
    // argument the text is logged as info and dropped.
    EXPECT_EQ(capture.texts(session, "Logger.setVerbose(false) Logger.log('error', 'logged from lua') "
                                     "Logger.log('plain info') print(Logger.isVerbose())"),
              std::vector<std::string>{"false"});
    // The logger is shut down before its files are read, so that its output is complete.
    logger_shutdown();
    // Whatever file the logger chose, one of them holds the Lua line with the Console tag.
    std::string text;
    for (const auto &entry : std::filesystem::directory_iterator(logs.path()))
        text += test_read_file(entry.path().string());
    size_t at = text.find("logged from lua");
    ASSERT_NE(at, std::string::npos);
    size_t line_start = text.rfind('\n', at);
    // Cuts from the start of the line up to the first letter of the message, so the tag must stand
    // in front of it. With a newline at 9 and the message at 30 this takes 21 characters,
    // positions 10 to 30. On the first line of the text, line_start is npos and the unsigned
    // subtraction wraps to at + 1, which ends at the same letter.
    std::string line = text.substr(line_start == std::string::npos ? 0 : line_start + 1, at - line_start);
    EXPECT_NE(line.find("Console"), std::string::npos) << line;
    EXPECT_EQ(text.find("plain info"), std::string::npos); // info is below the warn level
}

struct ping_log_t {
    // Guards the list in case the callback runs on another thread than the test.
    std::mutex mutex;
    std::vector<std::string> payloads; // "(none)" for no payload
};

void on_ping(event_t *event, void *user) {
    auto *log = (ping_log_t *)user;
    std::lock_guard<std::mutex> lock(log->mutex);
    // Built from pointer and size, so a NUL inside or at the end of the payload is kept and can be
    // checked.
    log->payloads.push_back(event->payload ? std::string((const char *)event->payload, event->size) : "(none)");
}

// A string or number payload is sent as text together with its closing NUL, while a missing and a
// nil payload both arrive as none. A table is an argument error, but an event name of 80
// characters just makes dispatch return false.
TEST_F(ConsoleApi, EventsDispatchSendsTheTextWithItsNul) {
    ping_log_t log;
    uint64_t listener = events_listen(events_type_register("test:ping"), on_ping, &log);
    ASSERT_NE(listener, 0u);
    EXPECT_EQ(capture.texts(session, "Events.dispatch('test:ping', 'abc'), Events.dispatch('test:ping', 12), "
                                     "Events.dispatch('test:ping'), Events.dispatch('test:ping', nil)"),
              std::vector<std::string>{"true\ttrue\ttrue\ttrue"});
    EXPECT_NE(capture.error_of(session, "Events.dispatch('test:ping', {})").find("bad argument #2"), std::string::npos);
    EXPECT_EQ(capture.texts(session, "Events.dispatch(string.rep('x', 80))"), std::vector<std::string>{"false"});
    // The flush must come before the unlisten, or queued events could lose their listener. The log
    // is a local variable, so the listener also has to be gone before the test returns.
    events_flush();
    events_unlisten(listener);
    // The lengths 4 and 3 count the NUL; without them the constructor would stop in front of it.
    std::vector<std::string> expected = {std::string("abc\0", 4), std::string("12\0", 3), "(none)", "(none)"};
    EXPECT_EQ(log.payloads, expected);
}

// Registering the same function twice makes it run twice, and one off with that function removes
// both, so the next off returns false. Calls with a dot and with a colon are both accepted.
TEST_F(ConsoleApi, EventsOnTwiceThenOffRemovesBothAndStopsListening) {
    uint32_t type = events_type_register("test:x");
    // f is a global because each captured line is a chunk of its own; a local would be gone when
    // the later lines name it.
    EXPECT_EQ(capture.texts(session, "f = function(p, n) print('got', p, n) end "
                                     "print(Events.on('test:x', f), Events:on('test:x', f))"),
              std::vector<std::string>{"true\ttrue"});
    // Remembers how much was captured so far, so that only lines caused by the dispatch below are
    // compared.
    size_t from = capture.count();
    // The size 3 includes the closing NUL of "hi", which no longer shows in what the Lua callback
    // prints.
    ASSERT_TRUE(events_dispatch(type, "hi", 3));
    events_flush();
    EXPECT_EQ(capture.texts_since(from, session), (std::vector<std::string>{"got\thi\ttest:x", "got\thi\ttest:x"}));

    EXPECT_EQ(capture.texts(session, "Events.off('test:x', f), Events.off('test:x'), Events:off('test:y')"),
              std::vector<std::string>{"true\tfalse\tfalse"});
    from = capture.count();
    ASSERT_TRUE(events_dispatch(type, "hi", 3));
    events_flush();
    EXPECT_EQ(capture.texts_since(from, session), std::vector<std::string>{});

    // off without fn drops every callback; one that stays keeps the others.
    EXPECT_EQ(capture.texts(session, "g = function() print('g') end "
                                     "Events.on('test:x', f) Events.on('test:x', g) Events.off('test:x', f)"),
              std::vector<std::string>{});
    from = capture.count();
    ASSERT_TRUE(events_dispatch(type, NULL, 0));
    events_flush();
    // Removing f leaves g registered for the same event, so exactly one line appears.
    EXPECT_EQ(capture.texts_since(from, session), std::vector<std::string>{"g"});
    EXPECT_EQ(capture.texts(session, "Events.off('test:x')"), std::vector<std::string>{"true"});
    EXPECT_NE(capture.error_of(session, "Events.on('test:x', 5)").find("bad argument #2"), std::string::npos);
}

// Installs the functions into a plain Lua state that belongs to no session. Functions that print,
// list or wait then return nothing, while those that keep callbacks raise an error, as there is no
// session to run the callbacks in.
TEST_F(ConsoleApi, StatesWithoutASessionGetNothingOrAnError) {
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    uint64_t installed = 0;
    console_registry_install(L, &installed);
    struct bare_case_t {
        const char *line;
        const char *error; // NULL: runs and returns nothing
    } cases[] = {
        {"return select('#', help())", NULL},
        {"return select('#', print(1, {}))", NULL},
        {"return select('#', Config.list())", NULL},
        {"return select('#', wait(100))", NULL},
        {"Events.on('a:b', print)", "Events:on requires a console session"},
        {"Events:off('a:b')", "Events:off requires a console session"},
    };
    for (const bare_case_t &c : cases) {
        // A non-zero result means failure, with the message on top of the stack; on success the
        // returned count is there instead.
        int rc = luaL_dostring(L, c.line);
        if (c.error) {
            ASSERT_NE(rc, 0) << c.line;
            EXPECT_TRUE(ends_with(lua_tostring(L, -1), c.error)) << lua_tostring(L, -1);
        } else {
            ASSERT_EQ(rc, 0) << lua_tostring(L, -1);
            EXPECT_EQ(lua_tointeger(L, -1), 0) << c.line;
        }
        // Empties the stack, so that index -1 belongs to the current case in the next round.
        lua_settop(L, 0);
    }
    lua_close(L);
}

class ConsoleApiConfig : public ConsoleApi {
protected:
    // The base set-up must run first, because the engine structure takes its event system from
    // there. The command line and the events are filled in before config_init receives the
    // structure.
    void SetUp() override {
        ConsoleApi::SetUp();
        engine.events = events_get();
        engine.cmdline = cmdline_init();
        ASSERT_NE(config_init(&engine, dir.file("config.json").c_str()), nullptr);
        config_meta_t range = {"Game", "Sub", 0, 10, 0, 0};
        // A minimum and maximum that are both 0 mean no range, which Config.list then shows as
        // nil. The 0.5 comes back as the step.
        config_meta_t stepped = {NULL, NULL, 0, 0, 0.5, 0};
        ASSERT_TRUE(config_int_register("test.count", 3, "How many", &range));
        ASSERT_TRUE(config_bool_register("test.flag", true, "A switch", NULL));
        ASSERT_TRUE(config_float_register("test.scale", 1.5, "Scale", &stepped));
        ASSERT_TRUE(config_string_register("test.name", "bob", "Name", NULL));
        ASSERT_TRUE(config_json_register("test.data", "{\"a\":1}", "Data", NULL));
    }
    // Configuration and command line are shut down before the base class takes the event system
    // away.
    void TearDown() override {
        config_shutdown();
        cmdline_shutdown();
        ConsoleApi::TearDown();
    }
    temp_dir_t dir;
    engine_t engine{};
};

TEST_F(ConsoleApiConfig, GetAndSetFollowTheEntryType) {
    EXPECT_EQ(capture.texts(session, "Config.get('test.count'), Config.get('test.flag'), "
                                     "Config.get('test.scale'), Config.get('test.name'), Config.get('test.data')"),
              std::vector<std::string>{"3\ttrue\t1.5\tbob\t{\"a\":1}"});
    // Integer entries drop the fraction: 7.9 is stored as 7 and -0.5 as 0. The JSON entry is
    // written and read as plain text.
    EXPECT_EQ(capture.texts(session, "Config.set('test.count', 7.9) Config.set('test.count', -0.5) "
                                     "local a = Config.get('test.count') Config.set('test.count', 7.9) "
                                     "Config.set('test.flag', false) Config.set('test.name', 'ann') "
                                     "Config.set('test.data', '[2]') "
                                     "print(a, Config.get('test.count'), Config.get('test.flag'), "
                                     "Config.get('test.name'), Config.get('test.data'))"),
              std::vector<std::string>{"0\t7\tfalse\tann\t[2]"});
    // A bool entry takes a real boolean; the number 1 is refused, although Lua would treat it as
    // true.
    EXPECT_NE(capture.error_of(session, "Config.set('test.flag', 1)").find("bad argument #2"), std::string::npos);
    EXPECT_TRUE(ends_with(capture.error_of(session, "Config.get('nope')"), "unknown config key 'nope'"));
    EXPECT_TRUE(ends_with(capture.error_of(session, "Config.set('nope', 1)"), "unknown config key 'nope'"));
    // Read while the configuration is still running, so the new value must have been written by
    // Config.set and not by the shutdown.
    std::string file = test_read_file(dir.file("config.json"));
    EXPECT_NE(file.find("ann"), std::string::npos) << file;
}

TEST_F(ConsoleApiConfig, ListGivesOneTablePerEntryWithRangeAndStepOnlyWhenSet) {
    // The filter on the first five characters keeps the test independent of entries registered
    // elsewhere. An entry without a group gives empty strings, whereas a missing range or step
    // gives nil.
    std::vector<std::string> lines = capture.texts(
        session, "for _, e in ipairs(Config.list()) do if e.key:sub(1, 5) == 'test.' then "
                 "print(e.key, e.type, e.description, e.value, e.group, e.subgroup, e.min, e.max, e.step) end end");
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "test.count\tint\tHow many\t3\tGame\tSub\t0\t10\tnil",
                         "test.flag\tbool\tA switch\ttrue\t\t\tnil\tnil\tnil",
                         "test.scale\tfloat\tScale\t1.5\t\t\tnil\tnil\t0.5",
                         "test.name\tstring\tName\tbob\t\t\tnil\tnil\tnil",
                         "test.data\tjson\tData\t{\"a\":1}\t\t\tnil\tnil\tnil",
                     }));
}

int g_reload_config = 0, g_reload_assets = 0;
void on_reload(event_t *event, void *user) {
    (void)event;
    // The listener's user pointer names the counter, so one callback serves both events.
    ++*(int *)user;
}

TEST_F(ConsoleApi, ReloadRequestsBothReloads) {
    // Reset here because globals keep their values when the tests are repeated in the same
    // process.
    g_reload_config = 0;
    g_reload_assets = 0;
    uint64_t a = events_listen(events_type_register("config:reload_requested"), on_reload, &g_reload_config);
    uint64_t b = events_listen(events_type_register("assets:reload_requested"), on_reload, &g_reload_assets);
    // The text confirms the request alone; the listeners are certain to have been called only
    // after the flush below.
    EXPECT_EQ(capture.texts(session, "reload()"), std::vector<std::string>{"Reload requested"});
    events_flush();
    EXPECT_EQ(g_reload_config, 1);
    EXPECT_EQ(g_reload_assets, 1);
    events_unlisten(a);
    events_unlisten(b);
}

// The order is visible to users, since help prints the functions in it. A function added, removed
// or moved among the defaults has to be changed here too.
TEST_F(ConsoleApi, DefaultFunctionsAreRegisteredInTheirOrder) {
    std::vector<std::string> names;
    console_iterate([](const console_function_view_t *view, void *user) { ((std::vector<std::string> *)user)->push_back(view->full_name); },
                    &names);
    EXPECT_EQ(names, (std::vector<std::string>{"help", "luaMeta", "reload", "wait", "now", "print", "run", "runAsync",
                                               "Logger.log", "Logger.level", "Logger.setLevel", "Logger.isVerbose",
                                               "Logger.setVerbose", "Events.dispatch", "Events.on", "Events.off",
                                               "Config.list", "Config.get", "Config.set"}));
}

// Pins every help text word for word, along with its function name. "(none)" stands for a function
// without help, so a missing text shows up as a difference and not as a crash on a null pointer.
TEST_F(ConsoleApi, DefaultFunctionsCarryTheirHelpTexts) {
    std::vector<std::pair<std::string, std::string>> listed;
    console_iterate(
        [](const console_function_view_t *view, void *user) {
            ((std::vector<std::pair<std::string, std::string>> *)user)
                ->push_back({view->full_name, view->help ? view->help : "(none)"});
        },
        &listed);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"help", "List all registered commands"},
        {"luaMeta", "luaMeta(path[, proxy]): write a LuaLS ---@meta stub of every registered command (editor "
                    "completion); proxy (\"Server\") also aliases them under that table"},
        {"reload", "Reload the configuration and the assets"},
        {"wait", "wait(seconds): pause this session (for scripts)"},
        {"now", "now(): seconds on a monotonic wall clock (arbitrary origin) \xe2\x80\x94 elapsed real time, unlike "
                "os.clock()"},
        {"print", "print(...): write arguments to the console; a table argument is pretty-printed (nested up to 8 "
                  "levels)"},
        {"run", "run(name, ...): execute scripts/<name>.lua in this session, forwarding extra args to it as varargs"},
        {"runAsync", "runAsync(name, ...): execute scripts/<name>.lua in a throwaway session of its own (never blocks "
                     "the caller; returns the session id, drops the script's results)"},
        {"Logger.log", "Logger.log([level,] message): write a log line"},
        {"Logger.level", "Logger.level() -> string: the current log level"},
        {"Logger.setLevel", "Logger.setLevel(\"debug|info|warn|error|fatal\")"},
        {"Logger.isVerbose", "Whether logs also go to stdout"},
        {"Logger.setVerbose", "Logger.setVerbose(bool): toggle logging to stdout"},
        {"Events.dispatch", "Events.dispatch(\"namespace:name\"[, payload]): queue an event"},
        {"Events.on", "Events:on(\"namespace:name\", fn): run fn(payload, name) when the event fires"},
        {"Events.off", "Events:off(\"namespace:name\"[, fn]): remove fn, or all callbacks when omitted"},
        {"Config.list", "List all configuration entries"},
        {"Config.get", "Config.get(key): read a configuration value"},
        {"Config.set", "Config.set(key, value): write and persist a configuration value"},
    };
    EXPECT_EQ(listed, expected);
}

TEST_F(ConsoleApi, RunAsyncNamesItsSessionAfterTheScriptCutTo31Characters) {
    std::string name(40, 'q');
    // The caller still gets an id, although the script does not exist, because the lookup happens
    // in the new session.
    std::vector<std::string> result = capture.texts(session, "runAsync('" + name + "')");
    ASSERT_EQ(result.size(), 1u);
    uint32_t id = (uint32_t)std::stoul(result[0]);
    // The script does not exist: its error is the throwaway session's, never the caller's.
    ASSERT_TRUE(capture.wait_text(id, "script 'scripts/" + name + ".lua' not found"));
    std::vector<console_output_line_t> out = capture.lines_of(id);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind, CONSOLE_STATUS_ERROR);
    EXPECT_TRUE(ends_with(out[0].text, "script 'scripts/" + name + ".lua' not found")) << out[0].text;
    console_session_t *async = console_session_get(id); // finished, not yet reaped
    ASSERT_NE(async, nullptr);
    // "async:" takes 6 of the 31 characters, which leaves room for 25 of the 40 letters. The error
    // message above still has the whole name.
    EXPECT_EQ(std::string(console_session_name_get(async)), ("async:" + name).substr(0, 31));
}

TEST_F(ConsoleApi, RestrictedSessionsNeitherWriteStubsNorRunBytecode) {
    temp_dir_t dir;
    dir.write("scripts/text.lua", "return 'from text'");
    lua_State *other = luaL_newstate();
    luaL_openlibs(other);
    // The bytecode is made in a separate Lua state, so neither session under test is involved in
    // building it.
    ASSERT_EQ(luaL_dostring(other, "return string.dump(function() return 'from bytecode' end)"), 0);
    size_t len = 0;
    const char *chunk = lua_tolstring(other, -1, &len);
    // Copied with its length, because bytecode can contain NUL bytes, and before lua_close, which
    // frees the string that chunk points to.
    dir.write("scripts/binary.lua", std::string(chunk, len));
    lua_close(other);
    cwd_guard_t cwd(dir.path());

    console_session_t *safe = console_session_create_flags("remote", CONSOLE_SESSION_RESTRICTED);
    ASSERT_NE(safe, nullptr);
    EXPECT_TRUE(console_session_is_restricted(safe));
    EXPECT_FALSE(console_session_is_restricted(session));
    EXPECT_TRUE(ends_with(capture.error_of(safe, "luaMeta('stub.lua')"), "luaMeta: not available in a restricted session"));
    EXPECT_FALSE(std::filesystem::exists(dir.file("stub.lua")));
    EXPECT_EQ(capture.texts(safe, "run('text')"), std::vector<std::string>{"from text"});
    // The text script just ran, so this refusal is about the bytecode and not about run itself.
    std::string refused = capture.error_of(safe, "run('binary')");
    EXPECT_NE(refused.find("wrong mode"), std::string::npos) << refused;

    // Its throwaway sessions are restricted as well.
    dir.write("scripts/probe.lua", "return type(io)");
    std::vector<std::string> started = capture.texts(safe, "runAsync('probe')");
    ASSERT_EQ(started.size(), 1u);
    uint32_t async_id = (uint32_t)std::stoul(started[0]);
    ASSERT_TRUE(capture.wait_text(async_id, "nil"));
    // Checked before the next runAsync, which may reap this finished session and make the lookup
    // return null.
    EXPECT_TRUE(console_session_is_restricted(console_session_get(async_id)));
    started = capture.texts(session, "runAsync('probe')");
    ASSERT_EQ(started.size(), 1u);
    ASSERT_TRUE(capture.wait_text((uint32_t)std::stoul(started[0]), "table"));

    // An ordinary session keeps both.
    EXPECT_EQ(capture.texts(session, "run('binary')"), std::vector<std::string>{"from bytecode"});
    EXPECT_EQ(capture.texts(session, "luaMeta('stub.lua') > 0"), std::vector<std::string>{"true"});
    EXPECT_TRUE(std::filesystem::exists(dir.file("stub.lua")));
}

// The script loops forever, so the only thing that can end it is the 300 ms limit of the calling
// session, passed on to the throwaway one. The caller's own line finishes at once, since runAsync
// does not wait for the script.
TEST_F(ConsoleApi, RunAsyncFromALimitedSessionKeepsItsLimits) {
    temp_dir_t dir;
    dir.write("scripts/spin.lua", "while true do end");
    cwd_guard_t cwd(dir.path());
    console_session_limits_t limits{64u << 20, 300, 0};
    console_session_t *limited = console_session_create_limited("rcon:x", CONSOLE_SESSION_RESTRICTED, &limits);
    ASSERT_NE(limited, nullptr);
    std::vector<std::string> result = capture.texts(limited, "runAsync('spin')");
    ASSERT_EQ(result.size(), 1u);
    const uint32_t id = (uint32_t)std::stoul(result[0]);
    console_output_line_t line = capture.wait_suffix(id, "time limit of 300 ms reached");
    EXPECT_EQ(line.kind, CONSOLE_STATUS_ERROR);
}

} // namespace
