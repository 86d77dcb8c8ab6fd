/*
 * Runs the built-in help, exec and run commands through commands_execute and checks two separate
 * outputs: the replies handed back to the caller, and the text that Lua prints into a console
 * session. The fixture brings up events, console and commands in that order and takes them down in
 * reverse. Tests send lines through run(), or build their own context when the caller has to look
 * like a remote player. Tests that execute Lua create their own session and read its output from
 * the capture.
 */
#include "engine/commands_builtin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/commands.h"
#include "engine/console.h"
#include "engine/console_session.h"
#include "engine/events.h"
#include "tests/support/console_output_capture.h"

namespace {

typedef std::pair<command_status_t, std::string> reply_t;

// Only fills the handler slot of commands that help lists or explains; no test here executes it.
bool noop_handler(const command_context_t *, uint64_t, const char *const *, void *) {
    return true;
}

// Remote commands as a client would list them from its server.
void remote_commands(command_iterate_fn_t callback, void *user) {
    // Static because the views below carry only pointers to this metadata.
    static const command_meta_t alpha = {"Remote alpha", NULL, 0, 0};
    static const command_meta_t zeta = {"Remote zeta", NULL, 0, 0};
    // The last field marks a view as remote, which earns it the (server) tag in the help list.
    command_view_t a = {"Alpha", &alpha, 0, 1};
    command_view_t z = {"zeta", &zeta, 0, 1};
    callback(&a, user);
    callback(&z, user);
}

class BuiltinCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(events_init(), nullptr);
        ASSERT_NE(console_init(), nullptr);
        ASSERT_NE(commands_init(), nullptr);
        capture.start();
    }
    void TearDown() override {
        capture.stop();
        commands_shutdown();
        console_shutdown();
        events_shutdown();
    }
    // Returns the replies as soon as commands_execute is back, without waiting for done, so it
    // suits only commands that answer within the call. An error reply still counts as handled, so
    // the result must be true even for lines that fail.
    std::vector<reply_t> run(const char *line, console_session_t *session = NULL) {
        command_reply_log_t log;
        command_context_t context = command_reply_context(&log, "console", "", session);
        EXPECT_TRUE(commands_execute(line, &context)) << line;
        return log.replies;
    }
    console_output_capture_t capture;
};

TEST_F(BuiltinCommands, HelpListsCommandsByNameIgnoringCaseAndLocalOnesHideRemoteOnes) {
    const command_meta_t zeta = {"Local zeta", NULL, 0, 0};
    ASSERT_TRUE(commands_register("zeta", noop_handler, NULL, &zeta));
    ASSERT_TRUE(commands_register("beta", noop_handler, NULL, NULL));
    commands_remote_provider_set(remote_commands);
    // Registration order is help, exec, run, zeta, beta, so this order proves the sort. The remote
    // zeta vanishes behind the local one, and beta has no dash because it has no metadata.
    std::vector<reply_t> expected = {
        {0, "<b>Commands</b> (type /help <name> for details):"},
        {0, "  <b>/Alpha</b> <c #888>(server)</c> - Remote alpha"},
        {0, "  <b>/beta</b>"},
        {0, "  <b>/exec</b> - Run a line of Lua"},
        {0, "  <b>/help</b> - List the commands, or explain one"},
        {0, "  <b>/run</b> - Run a script"},
        {0, "  <b>/zeta</b> - Local zeta"},
    };
    EXPECT_EQ(run("help"), expected);
}

TEST_F(BuiltinCommands, HelpExplainsOneCommandWithOrWithoutItsSlash) {
    std::vector<reply_t> expected = {
        {0, "Usage: /run <script> [args]"},
        {0, "Run a script"},
        {0, "  <b>script</b> (required) - Script name: scripts/<name>.lua, sub.folder for a subfolder, ns:sub.name "
            "for an asset"},
        {0, "  <b>args</b> (optional, rest of the line) - Whitespace-separated arguments passed to the script as "
            "strings"},
    };
    EXPECT_EQ(run("help /run"), expected);
    EXPECT_EQ(run("help run"), expected);

    // The choices array carries no count; the closing NULL ends it.
    static const char *const speeds[] = {"fast", "slow", NULL};
    const command_param_t params[] = {{"mode", "Speed", COMMAND_PARAM_ENUM, 0, "fast", speeds},
                                      {NULL, NULL, COMMAND_PARAM_STRING, 1, NULL, NULL}};
    // An empty description gives no line of its own in the help text, and the parameter without a
    // name is shown as a question mark.
    const command_meta_t go = {"", params, 2, 0};
    ASSERT_TRUE(commands_register("go", noop_handler, NULL, &go));
    EXPECT_EQ(run("help go"), (std::vector<reply_t>{{0, "Usage: /go [mode] <?>"},
                                                    {0, "  <b>mode</b> (optional) - Speed [default: fast] -- one of: "
                                                        "fast, slow"},
                                                    {0, "  <b>?</b> (required)"}}));
    commands_remote_provider_set(remote_commands);
    EXPECT_EQ(run("help Alpha"), (std::vector<reply_t>{{0, "Usage: /Alpha"},
                                                       {0, "Remote alpha"},
                                                       {0, "<c #888>Runs on the server.</c>"}}));
    // A local command comes first in iteration order, so it is the one explained.
    const command_meta_t zeta = {"Local zeta", NULL, 0, 0};
    ASSERT_TRUE(commands_register("zeta", noop_handler, NULL, &zeta));
    EXPECT_EQ(run("help zeta"), (std::vector<reply_t>{{0, "Usage: /zeta"}, {0, "Local zeta"}}));
}

TEST_F(BuiltinCommands, HelpOfAnUnknownNameIsAnError) {
    EXPECT_EQ(run("help nosuch"), (std::vector<reply_t>{{1, "No such command: <b>/nosuch</b>"}}));
}

TEST_F(BuiltinCommands, ExecAndRunNeedASession) {
    // This test writes no demo script, so the same reply for both lines shows that the session is
    // checked before the script matters.
    for (const char *line : {"exec print(1)", "run demo a b"})
        EXPECT_EQ(run(line), (std::vector<reply_t>{{1, "This console has no Lua session to run in."}})) << line;
}

TEST_F(BuiltinCommands, ExecRunsTheLineInTheCallersSession) {
    console_session_t *s = console_session_create("builtin");
    // The result goes to the session and not to the caller, so no reply is expected. print joins
    // its arguments with a tab.
    EXPECT_EQ(run("exec print(1 + 1, 'x')", s), std::vector<reply_t>{});
    EXPECT_EQ(capture.fresh_texts(s), std::vector<std::string>{"2\tx"});
}

TEST_F(BuiltinCommands, RunSplitsWordsAtBlanksAndEscapesThem) {
    temp_dir_t dir;
    dir.write("scripts/demo.lua", "local t = {} for i = 1, select('#', ...) do t[i] = '[' .. select(i, ...) .. ']' end "
                                  "print(select('#', ...), table.concat(t))");
    // The script is found as scripts/demo.lua below the current directory, so the guard has to
    // stay in scope until the last line has run.
    cwd_guard_t cwd(dir.path());
    console_session_t *s = console_session_create("builtin");
    struct run_case_t {
        const char *line;
        // The argument count, a tab, then each argument in brackets. Only spaces separate words:
        // in the third case the tab stands between spaces and becomes a word of its own, making
        // three, while a newline stays inside its word. Double quotes do not group, so "b c"
        // arrives as two words that each keep one quote.
        const char *printed;
    } cases[] = {
        {"run demo a \"b c\"", "3\t[a][\"b][c\"]"},
        {"run demo", "0\t"},
        {"run demo x\\y  \t z", "3\t[x\\y][\t][z]"},
        {"run demo a\nb", "1\t[a\nb]"},
    };
    for (const run_case_t &c : cases) {
        EXPECT_EQ(run(c.line, s), std::vector<reply_t>{}) << c.line;
        EXPECT_EQ(capture.fresh_texts(s), std::vector<std::string>{c.printed}) << c.line;
    }
}

TEST_F(BuiltinCommands, RunLineStaysWithinItsLimitAndStillParses) {
    temp_dir_t dir;
    // The parentheses cut the argument list to its first value, so #(...) is the length of the
    // first word. The last field is true only if the last word is nothing but quotes.
    dir.write("scripts/demo.lua", "local n = select('#', ...) local last = select(n, ...) "
                                  "print(n, #(...), #last, last == string.rep('\"', #last))");
    cwd_guard_t cwd(dir.path());
    console_session_t *s = console_session_create("builtin");
    // Nine words of 100 quotes: each doubles when escaped, so they cannot all fit.
    std::string line = "run demo";
    for (int i = 0; i < 9; i++) line += " " + std::string(100, '"');
    EXPECT_EQ(run(line.c_str(), s), std::vector<reply_t>{});
    std::vector<std::string> printed = capture.fresh_texts(s);
    ASSERT_EQ(printed.size(), 1u);
    int count = 0, first = 0, last = 0;
    char same[8] = "";
    ASSERT_EQ(sscanf(printed[0].c_str(), "%d\t%d\t%d\t%7s", &count, &first, &last, same), 4) << printed[0];
    // The first word must arrive whole, while the last one that fits may be cut short. A cut
    // through an escape pair would break the Lua string, and the script would not print its four
    // fields.
    EXPECT_GE(count, 4);
    EXPECT_LT(count, 9);
    EXPECT_EQ(first, 100);
    EXPECT_LE(last, 100);
    EXPECT_STREQ(same, "true");
}

TEST_F(BuiltinCommands, ExecAndRunAreForOperatorsWhenTheLineComesFromARemotePlayer) {
    console_session_t *s = console_session_create("builtin");
    for (const char *line : {"exec print(1)", "run demo"}) {
        command_reply_log_t log;
        // A "net" source with a player name makes the caller remote, whereas run() uses "console"
        // with an empty name.
        command_context_t context = command_reply_context(&log, "net", "bob", s);
        EXPECT_TRUE(commands_execute(line, &context));
        ASSERT_EQ(log.replies.size(), 1u) << line;
        EXPECT_EQ(log.replies[0].first, COMMAND_STATUS_ERROR);
        EXPECT_EQ(log.replies[0].second.find("Only operators may use /"), 0u) << log.replies[0].second;
    }
    command_reply_log_t log;
    command_context_t context = command_reply_context(&log, "net", "bob", s);
    EXPECT_TRUE(commands_execute("help help", &context));
    EXPECT_EQ(log.replies.size(), 3u);
    // No output means that neither refused line reached the session.
    EXPECT_EQ(capture.fresh_texts(s), std::vector<std::string>{});
}

TEST_F(BuiltinCommands, ExecAndRunReportASessionThatIsStopping) {
    // Static so that the captureless lambda, which has to convert to a plain function pointer, can
    // reach them. The stores below reset them when the test is repeated in one process.
    static std::atomic<int> started{0}, release{0};
    started.store(0);
    release.store(0);
    ASSERT_TRUE(console_command_register(
        NULL, "block",
        [](lua_State *) -> int {
            started.store(1);
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return 0;
        },
        NULL, NULL));
    console_session_t *s = console_session_create("stopping");
    ASSERT_TRUE(console_session_execute(s, "block()"));
    while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Destroying runs on its own thread because block() keeps the session's worker busy until
    // release is set.
    std::thread destroyer([s] { console_session_destroy(s); });
    while (console_session_is_running(s)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The session has stopped running but block() has not returned, which is the window in which
    // input is refused.
    for (const char *line : {"exec print(1)", "run demo a b"})
        EXPECT_EQ(run(line, s), (std::vector<reply_t>{{1, "The Lua session is not accepting input."}})) << line;
    // Has to come before join(), since block() loops until it sees this.
    release.store(1);
    destroyer.join();
}

} // namespace
