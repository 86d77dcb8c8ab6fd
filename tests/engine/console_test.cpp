/*
 * Exercises the console's registry of C functions, its sessions and its type documentation, and
 * checks what Lua lines evaluated in a session see. Tests change the registry, then run a line
 * through the output capture, which returns printed texts with multiple results joined by tabs. A
 * registry change is expected to show in a session by the next line it runs, so registration and
 * evaluation alternate. Input can also arrive as bus events, which is why the event bus must be up
 * before the console. Refusals are checked by return value and, in one test, by log text.
 */
#include "engine/console.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/console_session.h"
#include "engine/events.h"
#include "engine/logger.h"
#include "tests/support/console_output_capture.h"
#include "tests/support/test_support.h"

namespace {

// A console function that returns the text its user pointer names.
int lua_user_text(lua_State *L) {
    // The registration's user pointer is expected as the first upvalue of the C closure.
    // lua_pushstring makes Lua's own copy, so the text only has to be NUL-terminated and alive
    // during the call.
    lua_pushstring(L, (const char *)lua_touserdata(L, lua_upvalueindex(1)));
    return 1;
}

// Returning a fixed 1 lets a test tell that the function really ran, and lets sums count the
// calls, as in A.B.f() + A.B.g() giving 2.
int lua_one(lua_State *L) {
    lua_pushinteger(L, 1);
    return 1;
}

class ConsoleRegistry : public ::testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body, but TearDown still runs.
    void SetUp() override {
        ASSERT_NE(events_init(), nullptr);
        ASSERT_NE(console_init(), nullptr);
        capture.start();
    }
    // Undoes SetUp in reverse order. The logger goes last, so the two shutdowns before it can
    // still log, and it is stopped although only one test opens a log file.
    void TearDown() override {
        capture.stop();
        console_shutdown();
        events_shutdown();
        logger_shutdown();
    }
    console_output_capture_t capture;
    // Stays null except in the test that reads log lines. As a fixture member it is destroyed
    // after TearDown, so the logger is already shut down by then.
    std::unique_ptr<log_file_t> log;
};

TEST_F(ConsoleRegistry, RegistrationsReachOldAndNewSessionsFromTheirNextJob) {
    console_session_t *old_session = console_session_create("old");
    ASSERT_NE(old_session, nullptr);
    // Running a line first makes this a session that has already worked with a registry lacking
    // hello, which is the case the later loop has to cover.
    EXPECT_EQ(capture.texts(old_session, "type(hello)"), std::vector<std::string>{"nil"});

    // Static storage keeps the texts valid for as long as a session may call the functions, since
    // only their addresses are handed over.
    static const char help_text[] = "from help";
    static const char log_text[] = "from Logger.log";
    // A null table name puts the function among the globals; a table name makes it a field of that
    // table.
    ASSERT_TRUE(console_command_register(NULL, "hello", lua_user_text, (void *)help_text, "List"));
    ASSERT_TRUE(console_command_register("Logger", "log", lua_user_text, (void *)log_text, "Log"));
    console_session_t *new_session = console_session_create("new");
    for (console_session_t *s : {old_session, new_session})
        EXPECT_EQ(capture.texts(s, "hello(), Logger.log()"), std::vector<std::string>{"from help\tfrom Logger.log"});
}

TEST_F(ConsoleRegistry, SecondRegistrationReplacesFunctionAndHelpInPlace) {
    static const char first[] = "first", second[] = "second";
    // Logger.log is a default function: it keeps the place it was first registered at.
    ASSERT_TRUE(console_command_register(NULL, "a", lua_one, NULL, NULL));
    ASSERT_TRUE(console_command_register("Logger", "log", lua_user_text, (void *)first, "old help"));
    ASSERT_TRUE(console_command_register(NULL, "b", lua_one, NULL, NULL));
    console_session_t *s = console_session_create("s");
    EXPECT_EQ(capture.texts(s, "Logger.log()"), std::vector<std::string>{"first"});
    ASSERT_TRUE(console_command_register("Logger", "log", lua_user_text, (void *)second, "new help"));

    std::vector<std::string> listed;
    // The iterator takes a plain function pointer, so the lambda cannot capture and the vector
    // travels through the user argument.
    console_iterate(
        [](const console_function_view_t *view, void *user) {
            ((std::vector<std::string> *)user)->push_back(std::string(view->full_name) + "=" +
                                                          (view->help ? view->help : "(none)"));
        },
        &listed);
        ASSERT_GE(listed.size(), 3u);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "Logger.log=new help"), 1);
    // The last two places belong to a and b. Logger.log must come before both, although this test
    // registered it after a, because it kept its default place.
    EXPECT_LT(std::find(listed.begin(), listed.end(), "Logger.log=new help"), listed.end() - 2);
    EXPECT_EQ(std::vector<std::string>(listed.end() - 2, listed.end()), (std::vector<std::string>{"a=(none)", "b=(none)"}));
    // The session was created while the first function was in force, so this shows the replacement
    // reaching a session that already exists.
    EXPECT_EQ(capture.texts(s, "Logger.log()"), std::vector<std::string>{"second"});
}

// The limit counts the full name, dot included: 63 characters pass and 64 fail. An empty table
// name is refused, unlike a null one, which means a global.
TEST_F(ConsoleRegistry, NamesAreBoundedAndMustNotBeEmpty) {
    struct name_case_t {
        const char *table;
        std::string name;
        bool ok;
    } cases[] = {
        {NULL, std::string(63, 'g'), true},
        {NULL, std::string(64, 'g'), false},
        {"T", std::string(61, 'n'), true},  // "T." + 61 = 63
        {"T", std::string(62, 'n'), false}, // 64
        {"", "x", false},
        {NULL, "", false},
    };
    for (const name_case_t &c : cases)
        EXPECT_EQ(console_command_register(c.table, c.name.c_str(), lua_one, NULL, NULL), c.ok)
            << (c.table ? c.table : "(global)") << " / " << c.name.size();
    EXPECT_FALSE(console_command_register(NULL, NULL, lua_one, NULL, NULL));
    EXPECT_FALSE(console_command_register(NULL, "nofn", NULL, NULL, NULL));

    // A name too long to register never unregisters the one it starts with.
    EXPECT_FALSE(console_command_unregister(NULL, std::string(64, 'g').c_str()));
    // Cut to 63 characters, this name would equal the registered "T." plus 61 n's. The lookup must
    // refuse it rather than shorten it, and the successful removals below prove the shorter names
    // were still there.
    EXPECT_FALSE(console_command_unregister("T", std::string(62, 'n').c_str()));
    EXPECT_TRUE(console_command_unregister(NULL, std::string(63, 'g').c_str()));
    EXPECT_TRUE(console_command_unregister("T", std::string(61, 'n').c_str()));
}

TEST_F(ConsoleRegistry, UnregisterClearsTheFieldButKeepsTheTable) {
    ASSERT_TRUE(console_command_register("Logger", "log", lua_one, NULL, NULL));
    ASSERT_TRUE(console_command_register("Logger", "level", lua_one, NULL, NULL));
    console_session_t *s = console_session_create("s");
    EXPECT_EQ(capture.texts(s, "type(Logger.log)"), std::vector<std::string>{"function"});
    // Logger.level stays registered, so the table must survive with its other function still
    // callable while only the log field becomes nil.
    EXPECT_TRUE(console_command_unregister("Logger", "log"));
    EXPECT_EQ(capture.texts(s, "Logger.log == nil, type(Logger), Logger.level()"),
              std::vector<std::string>{"true\ttable\t1"});
    // Removing a name that is no longer registered reports false, as do an empty table name and an
    // empty function name.
    EXPECT_FALSE(console_command_unregister("Logger", "log"));
    EXPECT_FALSE(console_command_unregister("", "log"));
    EXPECT_FALSE(console_command_unregister(NULL, ""));
}

TEST_F(ConsoleRegistry, UnregisteredFunctionCreatesNoTableInANewSession) {
    ASSERT_TRUE(console_command_register("Ghost", "fn", lua_one, NULL, NULL));
    ASSERT_TRUE(console_command_unregister("Ghost", "fn"));
    console_session_t *s = console_session_create("s");
    // The session is created after the removal, so a leftover record that still built its table
    // would show here as "table" instead of "nil".
    EXPECT_EQ(capture.texts(s, "type(Ghost)"), std::vector<std::string>{"nil"});
}

TEST_F(ConsoleRegistry, TablePathsReplaceNonTablesAndSkipEmptyComponents) {
    console_session_t *s = console_session_create("s");
    // An assignment prints nothing. It leaves a number where the next registration needs a table,
    // and the install must replace that number.
    EXPECT_TRUE(capture.texts(s, "Num = 5").empty());
    ASSERT_TRUE(console_command_register("Num", "f", lua_one, NULL, NULL));
    ASSERT_TRUE(console_command_register("A.B", "c", lua_one, NULL, NULL));
    // The registration itself succeeds, but the empty component between the dots makes the install
    // skip the function before X is created, hence the nil for type(X).
    ASSERT_TRUE(console_command_register("X..Y", "d", lua_one, NULL, NULL));
    EXPECT_EQ(capture.texts(s, "type(Num), Num.f(), A.B.c(), type(X)"), std::vector<std::string>{"table\t1\t1\tnil"});
}

TEST_F(ConsoleRegistry, RegistryChangeRestoresAFunctionAScriptOverwrote) {
    ASSERT_TRUE(console_command_register(NULL, "help", lua_one, NULL, NULL));
    console_session_t *s = console_session_create("s");
    EXPECT_TRUE(capture.texts(s, "help = 7").empty());
    EXPECT_EQ(capture.texts(s, "help"), std::vector<std::string>{"7"}); // idle registry: no reinstall
    // Registering an unrelated name is enough: the change makes the session reinstall the
    // registered functions, so help is callable again and 7 is gone.
    ASSERT_TRUE(console_command_register(NULL, "other", lua_one, NULL, NULL));
    EXPECT_EQ(capture.texts(s, "help()"), std::vector<std::string>{"1"});
}

TEST_F(ConsoleRegistry, MetatablesOnGlobalsDoNotRunDuringInstall) {
    console_session_t *s = console_session_create("s");
    // Both metamethods raise an error, so an install that touched the globals by ordinary access
    // would fail. Assigning to a local keeps the table returned by setmetatable from being
    // printed.
    EXPECT_TRUE(capture.texts(s, "local _ = setmetatable(_G, {__newindex = function() error('trap') end, "
                               "__index = function() error('trap') end})")
                    .empty());
    ASSERT_TRUE(console_command_register("Tbl", "f", lua_one, NULL, NULL));
    // rawget reads the field without going through __index, so the result depends only on what the
    // install stored.
    EXPECT_EQ(capture.texts(s, "rawget(_G, 'Tbl').f()"), std::vector<std::string>{"1"});
}

// A payload is the four bytes of the session id in native order, followed by the line and its
// terminating NUL.
TEST_F(ConsoleRegistry, InputEventQueuesALineAndMalformedPayloadsAreIgnored) {
    console_session_t *s = console_session_create("s");
    uint32_t input = events_type_register("console:input");
    uint32_t id = console_session_id_get(s);

    // Only the id, with no text behind it.
    std::vector<char> four(4);
    memcpy(four.data(), &id, 4);
    // Dispatch only queues the event, so it returns true even for a payload that the console will
    // ignore on delivery.
    EXPECT_TRUE(events_dispatch(input, four.data(), four.size()));
    // Passing size() without the extra byte leaves the NUL out of the payload, which makes it
    // malformed.
    std::string unterminated = std::string((const char *)&id, 4) + "'no nul'";
    EXPECT_TRUE(events_dispatch(input, unterminated.data(), unterminated.size()));
    uint32_t unknown = 9999;
    std::string to_unknown = std::string((const char *)&unknown, 4) + "'lost'";
    EXPECT_TRUE(events_dispatch(input, to_unknown.data(), to_unknown.size() + 1));
    std::string good = std::string((const char *)&id, 4) + "40 + 2";
    EXPECT_TRUE(events_dispatch(input, good.c_str(), good.size() + 1));
    // Delivery must finish before the next line is evaluated, otherwise 42 might not come ahead of
    // "after" in the session's output.
    events_flush();
    EXPECT_EQ(capture.texts(s, "'after'").back(), "after");
    // Comparing the complete list shows that neither the short nor the unterminated payload
    // produced any output.
    EXPECT_EQ(capture.texts_of(id), (std::vector<std::string>{"42", "after"}));
}

TEST_F(ConsoleRegistry, SixtyFifthTypeDocumentFailsAndRedocumentingReplaces) {
    // The entry with a null name ends the list.
    static const console_member_t members[] = {{"m", lua_one, "m()"}, {NULL, NULL, NULL}};
    static std::string names[65];
    for (int i = 0; i < 65; i++) names[i] = "Type" + std::to_string(i);
    for (int i = 0; i < 64; i++) ASSERT_TRUE(console_type_document(names[i].c_str(), "help", members));
    EXPECT_FALSE(console_type_document(names[64].c_str(), "help", members));
    // The registry is full at this point, so this succeeds only because Type0 already has an entry
    // that can be overwritten.
    EXPECT_TRUE(console_type_document("Type0", "replaced", members));
    EXPECT_FALSE(console_type_document(NULL, "help", members));
    EXPECT_FALSE(console_type_document("T", "help", NULL));

    std::vector<std::string> seen;
    console_types_iterate(
        [](const console_type_doc_t *doc, void *user) {
            ((std::vector<std::string> *)user)->push_back(std::string(doc->type) + ":" + doc->help);
        },
        &seen);
    // Replacing adds nothing and moves nothing: there are still 64 entries, with Type0 first and
    // Type63 last.
    ASSERT_EQ(seen.size(), 64u);
    EXPECT_EQ(seen[0], "Type0:replaced");
    EXPECT_EQ(seen[63], "Type63:help");
}

TEST_F(ConsoleRegistry, MembersSetSkipsEntriesWithoutAFunction) {
    static const console_member_t members[] = {{"a", lua_one, ""}, {"b", NULL, ""}, {NULL, NULL, NULL}};
    lua_State *L = luaL_newstate();
    lua_newtable(L);
    console_members_set(L, members);
    // Stack positions shift with each push: the table is at -1 here, but at -2 once the value of a
    // lies on top of it.
    lua_getfield(L, -1, "a");
    EXPECT_TRUE(lua_iscfunction(L, -1));
    lua_getfield(L, -2, "b");
    EXPECT_TRUE(lua_isnil(L, -1));
    // A null list has to be accepted without touching the stack, whose top is now the nil from b
    // and not a table.
    console_members_set(L, NULL);
    lua_close(L);
}

TEST_F(ConsoleRegistry, RestartForgetsEverythingAndIdsStartAgain) {
    console_api_t *api = console_get();
    EXPECT_EQ(console_init(), api); // second init: same table
    ASSERT_TRUE(console_command_register(NULL, "gone", lua_one, NULL, NULL));
    console_session_t *a = console_session_create("a");
    console_session_t *b = console_session_create("b");
    EXPECT_EQ(console_session_id_get(a), 1u);
    EXPECT_EQ(console_session_id_get(b), 2u);
    // Stops the console in mid-test. The session pointers a and b are not used after this, and
    // TearDown later stops the console started below.
    console_shutdown();

    EXPECT_EQ(console_get(), nullptr);
    EXPECT_FALSE(console_command_register(NULL, "x", lua_one, NULL, NULL));
    EXPECT_EQ(console_session_create("x"), nullptr);

    ASSERT_NE(console_init(), nullptr);
    console_session_t *c = console_session_create("c");
    EXPECT_EQ(console_session_id_get(c), 1u);
    EXPECT_EQ(capture.texts(c, "type(gone)"), std::vector<std::string>{"nil"});
    int listed = 0;
    console_iterate([](const console_function_view_t *, void *user) { ++*(int *)user; }, &listed);
    // The count is exact, so it has to change whenever a default function is added or removed.
    EXPECT_EQ(listed, 19); // the default functions only
}

TEST_F(ConsoleRegistry, ApiTableSlotsReachTheOperations) {
    console_api_t *api = console_get();
    ASSERT_NE(api, nullptr);
    EXPECT_TRUE(api->command_register("T", "f", lua_one, NULL, "h"));
    console_session_t *s = api->session_create("via api");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(api->session_id_get(s), 1u);
    // Between lock and unlock the test works on the session's Lua state directly. The global set
    // here is read by the session's next line, giving 5 + 1 = 6.
    lua_State *L = api->session_state_lock(s);
    ASSERT_NE(L, nullptr);
    lua_pushinteger(L, 5);
    lua_setglobal(L, "owner_value");
    api->session_state_unlock(s);
    EXPECT_EQ(capture.texts(s, "owner_value + T.f()"), std::vector<std::string>{"6"});
    EXPECT_TRUE(api->command_unregister("T", "f"));
    api->session_destroy(s);
    // The session pointer is dead after the destroy, so the check looks the session up by its id,
    // 1.
    EXPECT_EQ(console_session_get(1), nullptr);
}

TEST_F(ConsoleRegistry, BadNamesLostInputAndTheTypeLimitAreLogged) {
    log = std::make_unique<log_file_t>();
    // SetUp initialized the console before this log was opened. The second call is what produces
    // the "already initialized" line checked near the end.
    EXPECT_EQ(console_init(), console_get());
    const std::string long_name(62, 'n');
    // The logged name is the table, a dot and the name. A null or empty table leaves nothing
    // before the dot, while a null name is printed as (null).
    struct bad_name_t {
        const char *table;
        const char *name;
        std::string logged;
    } bad[] = {
        {NULL, NULL, "Invalid command name '.(null)'"},
        {"", "x", "Invalid command name '.x'"},
        {NULL, "", "Invalid command name '.'"},
        {"Tbl", "", "Invalid command name 'Tbl.'"},
        {"T", long_name.c_str(), "Invalid command name 'T." + long_name + "'"},
    };
    for (const bad_name_t &b : bad) {
        EXPECT_FALSE(console_command_register(b.table, b.name, lua_one, NULL, NULL)) << b.logged;
        EXPECT_TRUE(log->has(b.logged)) << b.logged;
    }

    console_session_t *s = console_session_create("s");
    uint32_t id = console_session_id_get(s);
    uint32_t input = events_type_register("console:input");
    uint32_t unknown = 4242;
    std::string to_unknown = std::string((const char *)&unknown, 4) + "1";
    std::string unterminated = std::string((const char *)&id, 4) + "1";
    EXPECT_TRUE(events_dispatch(input, to_unknown.c_str(), to_unknown.size() + 1));
    EXPECT_TRUE(events_dispatch(input, &id, 4));
    EXPECT_TRUE(events_dispatch(input, unterminated.data(), unterminated.size()));
    // The listener logs during delivery, so the log may only be read once the queue has been
    // worked off.
    events_flush();
    std::string text = log->text();
    EXPECT_NE(text.find("Dropped console input for unknown or stopped session 4242"), std::string::npos);
    // Malformed payloads are dropped without a word.
    EXPECT_EQ(text.find("Dropped console input for unknown or stopped session " + std::to_string(id)),
              std::string::npos);
    // The unterminated payload carried the text 1, so a queue entry for it would mean that the
    // line had been accepted.
    EXPECT_EQ(text.find("Queued: '1'"), std::string::npos);

    static const console_member_t members[] = {{NULL, NULL, NULL}};
    static std::string names[65];
    for (int i = 0; i < 65; i++) names[i] = "Kind" + std::to_string(i);
    for (int i = 0; i < 64; i++) ASSERT_TRUE(console_type_document(names[i].c_str(), "", members));
    EXPECT_FALSE(console_type_document(names[64].c_str(), "", members));
    text = log->text();
    EXPECT_NE(text.find("Console already initialized"), std::string::npos);
    // Names count from zero, so Kind64 is the 65th type and the first one over the limit.
    EXPECT_NE(text.find("Type 'Kind64' not documented: 64 types max"), std::string::npos);
    EXPECT_EQ(text.find("Type 'Kind63' not documented"), std::string::npos);
}

TEST_F(ConsoleRegistry, FunctionsOfNestedTablesAreUnregisteredWithoutTouchingTheTables) {
    ASSERT_TRUE(console_command_register("A.B", "f", lua_one, NULL, NULL));
    ASSERT_TRUE(console_command_register("A.B", "g", lua_one, NULL, NULL));
    console_session_t *s = console_session_create("s");
    EXPECT_EQ(capture.texts(s, "A.B.f() + A.B.g()"), std::vector<std::string>{"2"});
    ASSERT_TRUE(console_command_unregister("A.B", "f"));
    // Reading A.B.f gives nil instead of an error because both A and B are still tables.
    EXPECT_EQ(capture.texts(s, "A.B.f, A.B.g()"), std::vector<std::string>{"nil\t1"});
    // Re-registering reuses the record: it is listed once, at its first place.
    ASSERT_TRUE(console_command_register("A.B", "f", lua_one, NULL, "again"));
    std::vector<std::string> listed;
    console_iterate([](const console_function_view_t *view, void *user) { ((std::vector<std::string> *)user)->push_back(view->full_name); },
                    &listed);
    auto f = std::find(listed.begin(), listed.end(), "A.B.f");
    ASSERT_NE(f, listed.end());
    // Standing directly before g shows that the old record was reused; a new one would have been
    // listed after g.
    EXPECT_EQ(f + 1, std::find(listed.begin(), listed.end(), "A.B.g"));
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "A.B.f"), 1);
    EXPECT_EQ(capture.texts(s, "A.B.f()"), std::vector<std::string>{"1"});
}

} // namespace
