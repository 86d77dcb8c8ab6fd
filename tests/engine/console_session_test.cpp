/*
 * Checks Lua console sessions from the outside: lines, native calls and events go in, and the
 * output lines that capture collects are compared with what is expected. The fixture brings up the
 * events and console modules and registers two Lua commands before a test creates its sessions,
 * then shuts down in the reverse direction. A session created with a thread runs its jobs on a
 * worker, so tests wait for output, for g_started or for a session id to vanish before they look
 * at results. An inline session runs its jobs on the thread that pumps it. The later tests cover
 * restricted sessions and the memory, time and instruction limits.
 */
#include "engine/console_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/console.h"
#include "engine/events.h"
#include "engine/logger.h"
#include "tests/support/console_output_capture.h"

namespace {

// Test "print": publishes its arguments as one line of the calling session.
int lua_emit(lua_State *L) {
    // The session is found from the Lua state, so one registered function serves whichever session
    // calls it.
    console_session_output_values(console_session_current(L), L, 1, lua_gettop(L), CONSOLE_STATUS_NORMAL);
    // Returning no Lua values keeps the call from adding a result line of its own: "where()
    // emit('ran')" publishes just "ran".
    return 0;
}

// Set from Lua on a session's worker and polled by the test thread, hence atomic. It outlives a
// single test, so SetUp has to clear it.
std::atomic<int> g_started{0};
int lua_started(lua_State *) {
    g_started.store(1);
    return 0;
}

// Polls up to 1000 times with 5 ms sleeps, about five seconds, so a script that never starts fails
// the test instead of hanging it. Tests call this after queueing a script, to be sure that it is
// really running before they destroy its session.
void wait_started() {
    for (int i = 0; i < 1000 && !g_started.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(g_started.load(), 1);
}

// Order matters in both directions. Commands are registered before a session exists, because a
// session picks them up with its first job. On the way down capture stops first and the logger
// goes last, and sessions that a test did not destroy are still there when console_shutdown runs.
class ConsoleSession : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(events_init(), nullptr);
        ASSERT_NE(console_init(), nullptr);
        ASSERT_TRUE(console_command_register(NULL, "emit", lua_emit, NULL, "emit(...)"));
        ASSERT_TRUE(console_command_register(NULL, "started", lua_started, NULL, "started()"));
        g_started.store(0);
        capture.start();
    }
    void TearDown() override {
        capture.stop();
        console_shutdown();
        events_shutdown();
        logger_shutdown();
    }
    console_output_capture_t capture;
    // Stays null unless a test reads the log. Such a test creates it before the step whose
    // messages it checks.
    std::unique_ptr<log_file_t> log;
};

TEST_F(ConsoleSession, ExpressionResultsArePublishedAsOneTabJoinedLine) {
    console_session_t *s = console_session_create("calc");
    ASSERT_NE(s, nullptr);
    // The rows run in one session, in order. A statement without results expects an empty vector,
    // meaning no line at all, not an empty line. The last two rows show that a __tostring that
    // fails or returns a non-string yields a placeholder rather than an error line.
    struct line_case_t {
        const char *line;
        std::vector<std::string> out;
    } cases[] = {
        {"1+1", {"2"}},
        {"x = 1", {}},
        {"1, \"a\", nil", {"1\ta\tnil"}},
        {"setmetatable({}, {__tostring = function() error('no') end})", {"(error)"}},
        {"setmetatable({}, {__tostring = function() return 5 end})", {"(nil)"}},
    };
    for (const line_case_t &c : cases) EXPECT_EQ(capture.texts(s, c.line), c.out) << c.line;
    std::vector<console_output_line_t> lines = capture.run(s, "2*3");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].kind, CONSOLE_STATUS_NORMAL);
}

TEST_F(ConsoleSession, ErrorBecomesAKindOneLineAndTheSessionGoesOn) {
    log = std::make_unique<log_file_t>();
    console_session_t *s = console_session_create("err");
    std::vector<console_output_line_t> lines = capture.run(s, "error('boom')");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].kind, CONSOLE_STATUS_ERROR);
    // Only the ending is compared, because Lua's error() puts the chunk name and line number in
    // front of a string message.
    EXPECT_TRUE(lines[0].text.size() >= 4 && lines[0].text.compare(lines[0].text.size() - 4, 4, "boom") == 0)
        << lines[0].text;
    // A log entry carries the session name and id, then the line as typed, then the message in
    // parentheses.
    std::string logged = "[err:#" + std::to_string(console_session_id_get(s)) + "] Error: 'error('boom')' (";
    std::string text = log->text();
    size_t at = text.find(logged);
    ASSERT_NE(at, std::string::npos) << text;
    // Takes the five characters just before the newline that ends the entry: with the newline at
    // offset 80, those at 75 to 79. This proves the message is closed by the parenthesis and
    // nothing follows it.
    EXPECT_EQ(text.substr(text.find('\n', at) - 5, 5), "boom)");
    // A table as error value has no message text, so a fixed one stands in. It brings its own
    // parentheses, which is why the log shows them doubled.
    lines = capture.run(s, "error({})");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "(unknown error)");
    EXPECT_TRUE(log->has("] Error: 'error({})' ((unknown error))"));
    EXPECT_EQ(capture.texts(s, "1+1"), std::vector<std::string>{"2"});
}

// An expression such as 1+1 is no valid Lua statement, so it has to be compiled with a return in
// front. When neither form compiles, the message must quote the line the user typed, without the
// added return.
TEST_F(ConsoleSession, SyntaxErrorNamesTheLineNotItsReturnForm) {
    console_session_t *s = console_session_create("syntax");
    std::vector<console_output_line_t> lines = capture.run(s, "x = = 1");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].kind, CONSOLE_STATUS_ERROR);
    EXPECT_NE(lines[0].text.find("[string \"x = = 1\"]"), std::string::npos) << lines[0].text;
    EXPECT_EQ(lines[0].text.find("return"), std::string::npos) << lines[0].text;
}

TEST_F(ConsoleSession, EventCallbacksRunInOrderAndAFailingOneDoesNotStopTheNext) {
    console_session_t *s = console_session_create("events");
    EXPECT_TRUE(capture.texts(s, "boot = 1").empty());
    // The worker also uses this Lua state, so the test may touch it only between lock and unlock.
    lua_State *L = console_session_state_lock(s);
    ASSERT_NE(L, nullptr);
    lua_newtable(L); // maplorn.events
    lua_newtable(L); // callbacks of test:ping
    // The chunk leaves its function on top of the stack, and lua_rawseti pops it into the
    // callbacks table below. The two lua_setfield calls then pop both tables, so the stack ends as
    // it began, with registry["maplorn.events"]["test:ping"] = {first, second}.
    luaL_dostring(L, "return function(p, n) error('first fails') end");
    lua_rawseti(L, -2, 1);
    luaL_dostring(L, "return function(p, n) emit(p, n) end");
    lua_rawseti(L, -2, 2);
    lua_setfield(L, -2, "test:ping");
    lua_setfield(L, LUA_REGISTRYINDEX, "maplorn.events");
    console_session_state_unlock(s);
    ASSERT_TRUE(console_session_subscribe(s, "test:ping"));
    ASSERT_TRUE(console_session_subscribe(s, "test:ping")); // already listening

    uint32_t type = events_type_register("test:ping");
    // Size 4 counts the final NUL, yet the callback sees "abc". An empty payload arrives as nil.
    EXPECT_TRUE(events_dispatch(type, "abc", 4));
    EXPECT_TRUE(events_dispatch(type, NULL, 0));
    events_flush();
    // Callbacks run on the session's worker, so flushing the events alone is not enough. This text
    // is the last one expected: two events times two callbacks gives four lines. Had the repeated
    // subscribe added a second listener, there would be more.
    capture.wait_suffix(console_session_id_get(s), "nil\ttest:ping");
    std::vector<console_output_line_t> lines = capture.lines_of(console_session_id_get(s));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].kind, CONSOLE_STATUS_ERROR);
    EXPECT_NE(lines[0].text.find("first fails"), std::string::npos);
    EXPECT_EQ(lines[1].text, "abc\ttest:ping");
    EXPECT_EQ(lines[2].kind, CONSOLE_STATUS_ERROR);
    EXPECT_EQ(lines[3].text, "nil\ttest:ping");

    console_session_unsubscribe(s, "test:ping");
    // Dispatch still succeeds without this session listening, so its return value says nothing
    // about delivery.
    EXPECT_TRUE(events_dispatch(type, "zzz", 4));
    events_flush();
    // Pushes one more line through the session, giving a wrongly delivered event the chance to
    // show up before the search below. The expression yields nil, which still counts as one result
    // and prints one line.
    EXPECT_TRUE(capture.texts(s, "nil == nil and nil").size() == 1);
    for (const console_output_line_t &l : capture.all()) EXPECT_EQ(l.text.find("zzz"), std::string::npos);
}

TEST_F(ConsoleSession, QueueingFailsOnceDestroyHasBegun) {
    // Static, so that the lambda can use it without a capture; only a captureless lambda converts
    // to the plain function pointer that registration takes.
    static std::atomic<int> release{0};
    release.store(0);
    ASSERT_TRUE(console_command_register(
        NULL, "block",
        [](lua_State *) -> int {
            g_started.store(1);
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return 0;
        },
        NULL, NULL));
    console_session_t *s = console_session_create("blocked");
    uint32_t id = console_session_id_get(s);
    ASSERT_TRUE(console_session_execute(s, "block()"));
    wait_started();
    // Destroy waits for the running job, so it needs its own thread while this one probes the
    // session. The loop below ends once destroy has marked the session as no longer running;
    // release is still 0, so block() has not returned.
    std::thread destroyer([s] { console_session_destroy(s); });
    while (console_session_is_running(s)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(console_session_execute(s, "1"));
    EXPECT_FALSE(console_session_call(s, [](lua_State *, void *, uint64_t) {}, NULL, 0));
    EXPECT_EQ(console_session_get(id), nullptr);
    // Must come before the join, since it is what lets the worker leave block() and destroy finish
    // normally.
    release.store(1);
    destroyer.join();
}

TEST_F(ConsoleSession, DestroyStopsAnInterpretedEndlessLoop) {
    console_session_t *s = console_session_create("loop");
    uint32_t id = console_session_id_get(s);
    // With jit.off() the loop stays in the interpreter, where the shutdown can reach it as a Lua
    // error. The next test leaves the compiler on and gets the other outcome.
    ASSERT_TRUE(console_session_execute(s, "jit.off() started() while true do end"));
    wait_started();
    console_session_destroy(s);
    // Looked up by the id saved earlier, because s must not be used after an ordinary destroy.
    console_output_line_t line = capture.wait_suffix(id, "the console session is shutting down");
    EXPECT_EQ(line.kind, CONSOLE_STATUS_ERROR);
}

TEST_F(ConsoleSession, DestroyAbandonsACompiledLoopAndKeepsItsRecord) {
    console_session_t *s = console_session_create("compiled");
    uint32_t id = console_session_id_get(s);
    ASSERT_TRUE(console_session_execute(s, "local x = 0 started() while true do x = x + 1 end"));
    wait_started();
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the loop gets hot and is compiled
    // Opened only now, so the log checks concern the destroy calls and not the start of the
    // script.
    log = std::make_unique<log_file_t>();
    console_session_destroy(s);
    EXPECT_EQ(console_session_get(id), nullptr);
    // The record stays allocated for the thread that still runs in it.
    EXPECT_FALSE(console_session_is_running(s));
    EXPECT_STREQ(console_session_name_get(s), "compiled");
    EXPECT_TRUE(log->has("Session 'compiled' (#" + std::to_string(id) +
                         ") is still running a script after 1000 ms (a compiled loop?); abandoning its thread and state"));
    // It has left the console's list: a second destroy only warns.
    EXPECT_FALSE(log->has("Cannot destroy an unknown console session"));
    console_session_destroy(s);
    EXPECT_TRUE(log->has("Cannot destroy an unknown console session"));
}

TEST_F(ConsoleSession, PumpRunsJobsThatItsOwnJobsAppend) {
    static uint64_t runner;
    ASSERT_TRUE(console_command_register(
        NULL, "again",
        [](lua_State *L) -> int {
            // A plain variable is enough here: the pump runs the command on the test's own thread,
            // before the value is read.
            runner = std::hash<std::thread::id>()(std::this_thread::get_id());
            console_session_execute(console_session_current(L), "'second'");
            return 0;
        },
        NULL, NULL));
    console_session_t *s = console_session_create_inline("UI");
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(console_session_is_inline(s));
    ASSERT_TRUE(console_session_execute(s, "again()"));
    // One call has to do both jobs: again() queues 'second' while the pump is already running, and
    // no further pump follows.
    console_session_pump(s);
    EXPECT_EQ(runner, std::hash<std::thread::id>()(std::this_thread::get_id()));
    events_flush();
    std::vector<console_output_line_t> lines = capture.all();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "second");
}

// The ids 1, 2 and 3 go to a, b and c. Destroying a and b frees neither number, so d gets 4, and
// looking up 1 finds nothing instead of a newer session. 0 is not a valid id.
TEST_F(ConsoleSession, NamesDefaultAndAreCutAndIdsKeepRising) {
    console_session_t *a = console_session_create("");
    console_session_t *b = console_session_create(NULL);
    // Of the 40 characters 31 are kept.
    console_session_t *c = console_session_create(std::string(40, 'n').c_str());
    EXPECT_STREQ(console_session_name_get(a), "unnamed");
    EXPECT_STREQ(console_session_name_get(b), "unnamed");
    EXPECT_EQ(std::string(console_session_name_get(c)), std::string(31, 'n'));
    console_session_destroy(a);
    console_session_destroy(b);
    console_session_t *d = console_session_create("d");
    EXPECT_EQ(console_session_id_get(d), 4u);
    EXPECT_EQ(console_session_get(4), d);
    EXPECT_EQ(console_session_get(1), nullptr);
    EXPECT_EQ(console_session_get(0), nullptr);
}

TEST_F(ConsoleSession, OneShotRunsItsLineAndIsReapedWhenFinished) {
    console_session_t *s = console_session_oneshot_create("async:x", "'only once'");
    ASSERT_NE(s, nullptr);
    uint32_t id = console_session_id_get(s);
    capture.wait_suffix(id, "only once");
    // The output can appear shortly before the session counts as finished, so a single reap might
    // come too early. The loop retries for about two seconds and uses only the id, since s may be
    // gone after any reap.
    for (int i = 0; i < 1000 && console_session_get(id); i++) {
        console_session_reap();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(console_session_get(id), nullptr);
}

TEST_F(ConsoleSession, NativeCallGetsACopyAndAnEscapingErrorIsContained) {
    console_session_t *s = console_session_create("calls");
    char bytes[3] = {'x', 'y', 'z'};
    ASSERT_TRUE(console_session_call(
        s,
        [](lua_State *L, void *data, uint64_t size) {
            lua_pushlstring(L, (const char *)data, (size_t)size);
            lua_setglobal(L, "received");
        },
        bytes, sizeof bytes));
    // Changed right after queueing; the script still reads "xyz", so the call holds its own copy
    // and the caller's buffer need not outlive it.
    bytes[0] = 'Q';
    // Raises a Lua error with no pcall around it in the callback. The session must catch it,
    // publish it as an error line and stay usable.
    ASSERT_TRUE(console_session_call(s, [](lua_State *L, void *, uint64_t) { luaL_error(L, "escaped"); }, NULL, 0));
    // Jobs run in the order queued, so once this line has answered, both native calls are done.
    // The first prints nothing, which leaves the error and "xyz".
    capture.run(s, "received");
    std::vector<console_output_line_t> lines = capture.lines_of(console_session_id_get(s));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].kind, CONSOLE_STATUS_ERROR);
    EXPECT_NE(lines[0].text.find("escaped"), std::string::npos);
    EXPECT_EQ(lines[1].text, "xyz");
}

TEST_F(ConsoleSession, RestrictedSessionHasNoEscapeHatches) {
    console_session_t *full = console_session_create("local");
    console_session_t *safe = console_session_create_flags("remote", CONSOLE_SESSION_RESTRICTED);
    ASSERT_NE(safe, nullptr);
    const char *absent[] = {"io", "os", "debug", "package", "require", "loadfile", "dofile", "jit", "string.dump",
                            "module"};
    for (const char *name : absent) {
        std::string line = std::string("type(") + name + ")";
        EXPECT_EQ(capture.texts(safe, line), std::vector<std::string>{"nil"}) << name;
    }
    EXPECT_EQ(capture.texts(full, "type(io), type(os), type(debug), type(require), type(string.dump)"),
              std::vector<std::string>{"table\ttable\ttable\tfunction\tfunction"});
    // Loading source text still works in a restricted session, including the environment argument
    // that supplies y = 4. The third call passes mode 'b', which would normally reject text;
    // getting 4 shows that the caller's mode does not decide what is accepted.
    EXPECT_EQ(capture.texts(safe, "load('return 1 + 1')(), loadstring('return 3')(), "
                                  "load('return y', 'c', 'b', {y = 4})()"),
              std::vector<std::string>{"2\t3\t4"});

    // A binary chunk made elsewhere is refused by load and loadstring.
    lua_State *other = luaL_newstate();
    luaL_openlibs(other);
    ASSERT_EQ(luaL_dostring(other, "return string.dump(function() return 99 end)"), 0);
    size_t len = 0;
    const char *chunk = lua_tolstring(other, -1, &len);
    // Copied with its length, because a binary chunk may contain zero bytes, and before lua_close,
    // because the pointer belongs to that state.
    std::string binary(chunk, len);
    lua_close(other);
    // Raw bytes travel as native call data rather than inside a console line. The callback hands
    // them to a Lua function that tries both loaders and leaves the verdict in the global
    // "refused", which the next line reads.
    ASSERT_TRUE(console_session_call(
        safe,
        [](lua_State *L, void *data, uint64_t size) {
            luaL_dostring(L, "return function(c) local f1 = load(c, 'b', 'b') local f2 = loadstring(c) "
                             "refused = tostring(f1 == nil) .. ' ' .. tostring(f2 == nil) end");
            lua_pushlstring(L, (const char *)data, (size_t)size);
            lua_pcall(L, 1, 0, 0);
        },
        binary.data(), binary.size()));
    EXPECT_EQ(capture.texts(safe, "refused"), std::vector<std::string>{"true true"});
}

// Taking the lock before any line is queued shows the state as first built: the standard libraries
// are there, the registered commands are not. The first job adds them, so code that locks a fresh
// session cannot rely on commands such as emit.
TEST_F(ConsoleSession, OwnerSeesOnlyStandardLibrariesBeforeTheFirstJob) {
    console_session_t *s = console_session_create("fresh");
    lua_State *L = console_session_state_lock(s);
    ASSERT_NE(L, nullptr);
    EXPECT_EQ(console_session_current(L), s);
    lua_getglobal(L, "emit");
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_getglobal(L, "string");
    EXPECT_TRUE(lua_istable(L, -1));
    lua_pop(L, 2);
    console_session_state_unlock(s);
    EXPECT_EQ(capture.texts(s, "type(emit)"), std::vector<std::string>{"function"});

    // A Lua state that no session owns maps to null, not to some default session.
    lua_State *plain = luaL_newstate();
    EXPECT_EQ(console_session_current(plain), nullptr);
    lua_close(plain);
}

TEST_F(ConsoleSession, PumpLeavesThreadedSessionsToTheirWorker) {
    static std::atomic<uint64_t> runner{0};
    ASSERT_TRUE(console_command_register(
        NULL, "where",
        [](lua_State *) -> int {
            runner.store(std::hash<std::thread::id>()(std::this_thread::get_id()));
            return 0;
        },
        NULL, NULL));
    console_session_t *s = console_session_create("threaded");
    EXPECT_FALSE(console_session_is_inline(s));
    EXPECT_TRUE(capture.texts(s, "where()").empty());
    // Safe to read at this point because capture.texts has already waited for the line to finish.
    uint64_t worker = runner.load();
    ASSERT_NE(worker, 0u);
    EXPECT_NE(worker, std::hash<std::thread::id>()(std::this_thread::get_id()));
    console_session_pump(s); // nothing: the worker runs the jobs
    console_session_pump(NULL);
    EXPECT_EQ(capture.texts(s, "where() emit('ran')"), std::vector<std::string>{"ran"});
    // The same thread ran the command before and after both pumps, so pumping neither took over
    // the job nor replaced the worker.
    EXPECT_EQ(runner.load(), worker);
}

TEST_F(ConsoleSession, EventPayloadWithoutFinalNulIsKeptWhole) {
    console_session_t *s = console_session_create("raw");
    lua_State *L = console_session_state_lock(s);
    ASSERT_EQ(luaL_dostring(L, "local t = {['test:raw'] = {function(p, n) emit(#p, p, n) end}} return t"), 0);
    lua_setfield(L, LUA_REGISTRYINDEX, "maplorn.events");
    console_session_state_unlock(s);
    ASSERT_TRUE(console_session_subscribe(s, "test:raw"));
    // Event names must have 1 to 63 characters: empty and 64 are refused, 63 is accepted even
    // though no callback is stored under that name.
    EXPECT_FALSE(console_session_subscribe(s, ""));
    EXPECT_FALSE(console_session_subscribe(s, std::string(64, 'e').c_str()));
    EXPECT_TRUE(console_session_subscribe(s, std::string(63, 'e').c_str()));
    uint32_t type = events_type_register("test:raw");
    // No NUL within the given size, so nothing is trimmed and #p is 2. The next payload has four
    // bytes and ends in a NUL: three remain, so #p is 3.
    EXPECT_TRUE(events_dispatch(type, "ab", 2));
    EXPECT_TRUE(events_dispatch(type, "a\0b\0", 4));
    events_flush();
    capture.wait_suffix(console_session_id_get(s), "3\ta");
    std::vector<std::string> texts = capture.texts_of(console_session_id_get(s));
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "2\tab\ttest:raw");
    // Only the last NUL goes; the inner one stays (and ends the printed text).
    EXPECT_EQ(texts[1], "3\ta");
}

TEST_F(ConsoleSession, InstructionBudgetStopsEachRunAndStartsAfreshForTheNext) {
    // The other limits stay 0 and do not stop these runs, which leaves the instruction budget as
    // the only thing that can.
    console_session_limits_t limits{};
    limits.instructions_max = 200000;
    console_session_t *s = console_session_create_limited("budget", CONSOLE_SESSION_RESTRICTED, &limits);
    ASSERT_NE(s, nullptr);
    console_session_limits_t got{};
    ASSERT_TRUE(console_session_limits_get(s, &got));
    EXPECT_EQ(got.instructions_max, 200000u);
    // Catching errors must not help a script escape. The second line swallows errors forever. The
    // third nests pcall(f) until the recursion fails, then loops at that level; if pcall could
    // catch the stop, each outer level would go on into its own endless loop.
    const char *stopped[] = {
        "while true do end",
        "while true do pcall(error, 'caught') end",
        "local f f = function() pcall(f) while true do end end f()",
    };
    // The stopped line has used its whole budget of 200000, and the counting loop needs at least
    // 20000 instructions more, so it can succeed only if the count restarts with each run.
    for (const char *line : stopped) {
        EXPECT_EQ(capture.error_of(s, line), "instruction limit of 200000 reached") << line;
        // Runs that fit the budget are not charged for the one before.
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(capture.texts(s, "(function() local n = 0 for i = 1, 20000 do n = n + 1 end return n end)()"),
                      std::vector<std::string>{"20000"}) << line;
    }
}

TEST_F(ConsoleSession, LimitedSessionStopsRunawayRunsAndGoesOn) {
    // 16u << 20 is 16777216 bytes, or 16 MiB. The zero leaves instructions unlimited, so that the
    // endless loops below end by time.
    console_session_limits_t limits{16u << 20, 2500, 0};
    console_session_t *s = console_session_create_limited("remote", CONSOLE_SESSION_RESTRICTED, &limits);
    ASSERT_NE(s, nullptr);
    console_session_limits_t got{};
    ASSERT_TRUE(console_session_limits_get(s, &got));
    EXPECT_EQ(got.memory_max, limits.memory_max);
    // A session created without limits reports false rather than a set of zeros.
    EXPECT_FALSE(console_session_limits_get(console_session_create("plain"), &got));
    EXPECT_TRUE(capture.texts(s, "x = 5").empty());
    // The first row asks for 64 MiB in one piece, the second creeps up to the cap with strings of
    // about 1 KiB. Appending i makes each string different; equal strings would be shared by Lua
    // and use no further memory.
    struct limit_case_t {
        const char *line;
        const char *error;
    } cases[] = {
        {"#string.rep('x', 2^26)", "memory limit of 16 MiB reached"},
        {"local t = {} for i = 1, 1e8 do t[i] = string.rep('p', 1024) .. i end", "memory limit of 16 MiB reached"},
        {"while true do end", "time limit of 2500 ms reached"},
        {"while true do pcall(error, 'caught') end", "time limit of 2500 ms reached"},
        {"local f f = function() pcall(f) while true do end end f()", "time limit of 2500 ms reached"},
    };
    for (const limit_case_t &c : cases) {
        EXPECT_EQ(capture.error_of(s, c.line), c.error) << c.line;
        // The state is whole and has its memory back.
        EXPECT_EQ(capture.texts(s, "x, #string.rep('y', 2^20)"), std::vector<std::string>{"5\t1048576"}) << c.line;
    }

    // Garbage left near the cap by a line is collected before the next one
    // runs, rather than counted against it.
    EXPECT_TRUE(capture.texts(s, "collectgarbage('stop') for i = 1, 12 do local g = string.rep('g', 2^20 - i) end")
                    .empty());
    // The twelve strings left behind total 12 MiB less 78 bytes. Adding these 4 MiB and the
    // state's own memory would pass 16 MiB, so the line succeeds only if the garbage is gone
    // first, even with the collector stopped.
    EXPECT_EQ(capture.texts(s, "#string.rep('z', 2^22)"), std::vector<std::string>{"4194304"});
    // The stop lasts beyond the line that asked for it, so the collector is switched on again for
    // the rest of the test.
    capture.texts(s, "collectgarbage('restart')");

    // An event callback runs under the same limits.
    lua_State *L = console_session_state_lock(s);
    ASSERT_NE(L, nullptr);
    lua_newtable(L);
    lua_newtable(L);
    ASSERT_EQ(luaL_dostring(L, "return function() while true do end end"), 0);
    lua_rawseti(L, -2, 1);
    lua_setfield(L, -2, "test:spin");
    lua_setfield(L, LUA_REGISTRYINDEX, "maplorn.events");
    console_session_state_unlock(s);
    ASSERT_TRUE(console_session_subscribe(s, "test:spin"));
    EXPECT_TRUE(events_dispatch(events_type_register("test:spin"), "go", 3));
    events_flush();
    // The callback spins for the full 2500 ms before this text can appear.
    console_output_line_t line = capture.wait_suffix(console_session_id_get(s), "time limit of 2500 ms reached");
    EXPECT_EQ(line.kind, CONSOLE_STATUS_ERROR);
    // The session serves the next line (the callback's error may share its window).
    std::vector<std::string> after = capture.texts(s, "x");
    // Must be fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back(), "5");
}

} // namespace
