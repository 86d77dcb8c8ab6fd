/*
 * Exercises the Lua Commands table from inside console sessions, then checks the registered
 * commands from C++ by calling them as a chat player. Lua output is read through the capture,
 * while command replies come back through call(), which waits for the session's worker to finish.
 * The second fixture adds a temporary asset folder whose command scripts are loaded into a session
 * and run again when the assets reload. Its tests let queued events and script jobs finish before
 * they look at the command table.
 */
#include "engine/commands_lua.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/commands.h"
#include "engine/console.h"
#include "engine/console_session.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "tests/support/console_output_capture.h"

namespace {

typedef std::pair<command_status_t, std::string> reply_t;

// Runs a command line as a chat player would and returns the replies once done.
std::vector<reply_t> call(const char *line) {
    command_reply_log_t log;
    command_context_t context = command_reply_context(&log, "chat", "ann");
    // Status 9 matches neither a normal reply (0) nor an error (1), so a line that was not handled
    // cannot pass for a real answer.
    if (!commands_execute(line, &context)) return {{9, "not run"}};
    // A Lua command runs on its session's worker, so its replies may arrive after commands_execute
    // has returned.
    EXPECT_TRUE(log.wait_done()) << line;
    std::lock_guard<std::mutex> lock(log.mutex);
    return log.replies;
}

class LuaCommandsTable : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(intern_init());
        ASSERT_NE(events_init(), nullptr);
        ASSERT_NE(console_init(), nullptr);
        ASSERT_NE(commands_init(), nullptr);
        capture.start();
        session = console_session_create("scripts");
        ASSERT_NE(session, nullptr);
    }
    void TearDown() override {
        capture.stop();
        commands_shutdown();
        console_shutdown();
        events_shutdown();
    }
    console_output_capture_t capture;
    console_session_t *session = nullptr;
};

TEST_F(LuaCommandsTable, RegisteredFunctionAnswersThroughTheCallersReply) {
    // reply works with both a colon and a dot, and a true second argument turns the reply into an
    // error. Each argument is reachable by position and by name, which args[1] == args.who checks.
    // The "true" captured here is the result of register itself.
    EXPECT_EQ(capture.texts(session, "Commands.register('hello', function(args, ctx) "
                                     "ctx:reply('hi ' .. args.who) "
                                     "ctx.reply(tostring(args[1] == args.who) .. ' ' .. ctx.source .. ' ' .. ctx.player "
                                     ".. ' ' .. ctx.command, true) end, "
                                     "{description = 'Say hi', params = {{name = 'who', required = true}}})"),
              std::vector<std::string>{"true"});
    EXPECT_EQ(call("hello bob"), (std::vector<reply_t>{{0, "hi bob"}, {1, "true chat ann hello"}}));
    // A missing required argument is answered by the parser, so the Lua function does not run.
    EXPECT_EQ(call("hello"), (std::vector<reply_t>{{1, "Missing <who>. Usage: /hello <who>"}}));
}

TEST_F(LuaCommandsTable, ArgumentsAreTypedAndErrorsBecomeErrorReplies) {
    // The default 'x' is not a whole number on purpose: typed arguments are converted, so 42
    // arrives as a number, but a default that does not convert is handed over as a string. Level 0
    // in error() leaves out the source position, so the reply can be compared exactly. An error
    // value that is a table has no text and gets a fixed message.
    capture.texts(session, "Commands.register('count', function(args, ctx) "
                           "ctx:reply(type(args.n) .. ' ' .. tostring(args.n) .. ' ' .. tostring(args.on)) end, "
                           "{params = {{name = 'n', type = 'int', default = 'x'}, {name = 'on', type = 'bool'}}}) "
                           "Commands.register('fail', function() error('it broke', 0) end) "
                           "Commands.register('failobj', function() error({}) end)");
    EXPECT_EQ(call("count 42 yes"), (std::vector<reply_t>{{0, "number 42 true"}}));
    EXPECT_EQ(call("count"), (std::vector<reply_t>{{0, "string x nil"}}));
    EXPECT_EQ(call("fail"), (std::vector<reply_t>{{1, "it broke"}}));
    EXPECT_EQ(call("failobj"), (std::vector<reply_t>{{1, "(command error)"}}));
}

TEST_F(LuaCommandsTable, RegisterAndExecuteNeedASession) {
    // A bare Lua state gets the Commands table from the registry but belongs to no console
    // session, so both functions have to raise an error.
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    uint64_t installed = 0;
    console_registry_install(L, &installed);
    ASSERT_NE(luaL_dostring(L, "Commands.register('x', function() end)"), 0);
    EXPECT_NE(strstr(lua_tostring(L, -1), "Commands.register needs a console session"), nullptr);
    // Drops the error message, so that index -1 is the next message and not this one.
    lua_settop(L, 0);
    ASSERT_NE(luaL_dostring(L, "Commands.execute('help')"), 0);
    EXPECT_NE(strstr(lua_tostring(L, -1), "Commands.execute needs a console session"), nullptr);
    lua_close(L);
    EXPECT_FALSE(commands_exists("x"));

    // A wrong argument type raises a Lua error, while a badly formed name only makes register
    // return false.
    auto out = capture.run(session, "Commands.register('x', 5)");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].text.find("bad argument #2"), std::string::npos) << out[0].text;
    EXPECT_EQ(capture.texts(session, "Commands.register('Bad-Name', function() end)"), std::vector<std::string>{"false"});
}

TEST_F(LuaCommandsTable, RestrictedSessionsCannotRunOperatorCommands) {
    console_session_t *restricted = console_session_create_flags("peer", CONSOLE_SESSION_RESTRICTED);
    ASSERT_NE(restricted, nullptr);
    for (const char *line : {"exec print(1)", "run demo"}) {
        // Takes the text before the first space, so "exec print(1)" becomes "exec", the name
        // quoted in the refusal.
        std::string command = std::string(line).substr(0, std::string(line).find(' '));
        // A refusal counts as handled, so execute still returns true after the error line has been
        // written.
        EXPECT_EQ(capture.kinds_texts(restricted, std::string("Commands.execute('") + line + "')"),
                  (std::vector<std::pair<int32_t, std::string>>{{1, "Only operators may use /" + command + "."},
                                                                 {0, "true"}}))
            << line;
    }
    // Commands open to everyone still run.
    EXPECT_EQ(capture.run(restricted, "Commands.execute('help help')").size(), 4u);
    console_session_destroy(restricted);
}

TEST_F(LuaCommandsTable, ExecuteWritesRepliesToTheSessionAndReportsUnknownLines) {
    std::vector<std::pair<int32_t, std::string>> help = {
        {0, "Usage: /help [command]"},
        {0, "List the commands, or explain one"},
        {0, "  <b>command</b> (optional) - Show this command's parameters instead of the list"},
        {0, "true"}};
    // The leading slash is optional here: both spellings have to give the same output.
    EXPECT_EQ(capture.kinds_texts(session, "Commands.execute('/help help')"), help);
    EXPECT_EQ(capture.kinds_texts(session, "Commands.execute('help help')"), help);
    // An unknown command returns false, whereas help about an unknown name is a command that ran
    // and so returns true.
    EXPECT_EQ(capture.kinds_texts(session, "Commands.execute('nosuch 1 2')"),
              (std::vector<std::pair<int32_t, std::string>>{{1, "Unknown command."}, {0, "false"}}));
    EXPECT_EQ(capture.kinds_texts(session, "Commands.execute('help nosuch')"),
              (std::vector<std::pair<int32_t, std::string>>{{1, "No such command: <b>/nosuch</b>"}, {0, "true"}}));
    // exec from a script queues the line behind the current job of the same session.
    size_t from = capture.count();
    std::vector<std::string> exec = capture.texts(session, "Commands.execute('exec print(40 + 2)')");
    ASSERT_FALSE(exec.empty());
    // Only the first entry is checked, because the 42 may or may not be in this result yet.
    EXPECT_EQ(exec[0], "true");
    EXPECT_TRUE(capture.wait_text(console_session_id_get(session), "42", from));
}

TEST_F(LuaCommandsTable, GetReportsTheStoredMetadata) {
    // A default or a choice list that was not given reads as nil, not as an empty string or table.
    EXPECT_EQ(capture.texts(session,
                            "local m = Commands.get('help') local p = m.params[1] "
                            "print(m.name, m.description, m.op_only, #m.params, p.name, p.type, p.required, "
                            "p.description, p.default, p.choices)"),
              std::vector<std::string>{"help\tList the commands, or explain one\tfalse\t1\tcommand\tstring\tfalse\t"
                                       "Show this command's parameters instead of the list\tnil\tnil"});
    EXPECT_EQ(capture.texts(session, "Commands.get('nosuch')"), std::vector<std::string>{"nil"});

    // Eleven entries once the string is inserted at index 3. Only the first eight are looked at,
    // and the string is skipped but still uses up one of them, leaving seven: the long name, the
    // unnamed one and p3 to p7.
    std::string register_line =
        "local params = {} for i = 1, 10 do params[#params + 1] = {name = 'p' .. i} end "
        "params[1] = {name = string.rep('n', 40), type = 'enum', default = 5, required = 1, "
        "  choices = {'fast', 7, 'slow', string.rep('c', 40)}, description = string.rep('d', 200)} "
        "params[2] = {type = 'weird'} "
        "table.insert(params, 3, 'not a table') "
        "print(Commands.register('meta', function() end, {description = string.rep('D', 300), op_only = 'yes', "
        "params = params}))";
    EXPECT_EQ(capture.texts(session, register_line), std::vector<std::string>{"true"});
    // Texts are cut to fit: 300 characters become 255 for the command description, 200 become 127
    // for a parameter description, and 40 become 31 for a name or a choice. The choice 7 is
    // dropped because it is not a string, leaving three. A missing name becomes arg, an unknown
    // type becomes string, and op_only and required follow Lua truth, so 'yes' and 1 both count as
    // true.
    EXPECT_EQ(capture.texts(session,
                            "local m = Commands.get('meta') local p = m.params[1] "
                            "print(#m.description, m.op_only, #m.params, #p.name, p.type, p.default, p.required, "
                            "#p.description, #p.choices, p.choices[1], p.choices[2], #p.choices[3], "
                            "m.params[2].name, m.params[2].type, m.params[3].name, m.params[7].name)"),
              std::vector<std::string>{"255\ttrue\t7\t31\tenum\t5\ttrue\t127\t3\tfast\tslow\t31\targ\tstring\tp3\tp7"});
}

TEST_F(LuaCommandsTable, ListAndUnregisterCoverNativeAndLuaCommands) {
    capture.texts(session, "Commands.register('mine', function() end)");
    EXPECT_EQ(capture.texts(session, "print(table.concat(Commands.list(), ' '))"),
              std::vector<std::string>{"help exec run mine"});
    // The second removal of mine finds nothing and returns false. Lua may also remove a native
    // command such as exec.
    EXPECT_EQ(capture.texts(session, "print(Commands.unregister('mine'), Commands.unregister('mine'), "
                                     "Commands.unregister('exec'))"),
              std::vector<std::string>{"true\tfalse\ttrue"});
    EXPECT_EQ(capture.texts(session, "print(table.concat(Commands.list(), ' '))"), std::vector<std::string>{"help run"});
}

class CommandScripts : public LuaCommandsTable {
protected:
    void SetUp() override {
        LuaCommandsTable::SetUp();
        // The scripts have to be on disk before the folder is loaded below.
        write_scripts("v1", "");
        assets.write("base/scripts/commands_server.lua",
                     "Commands.register('serveronly', function(a, ctx) ctx:reply('server') end)");
        assets.write("base/scripts/commands_client.lua",
                     "Commands.register('clientonly', function(a, ctx) ctx:reply('client') end)");
        // Registers first and fails afterwards, to show that the error does not undo the
        // registration.
        assets.write("extra/scripts/commands.lua",
                     "Commands.register('partial', function(a, ctx) ctx:reply('partial') end) error('half done')");
        ASSERT_NE(assets_init(), nullptr);
        ASSERT_TRUE(assets_folder_load(assets.path().c_str()));
    }
    void TearDown() override {
        // Sessions and commands go down before the assets that their scripts were loaded from.
        LuaCommandsTable::TearDown();
        assets_shutdown(assets_get());
    }
    // The version ends up in the reply of fromscript, so a test can tell which generation of the
    // script is registered. The text in more is Lua appended to the same file.
    void write_scripts(const std::string &version, const std::string &more) {
        assets.write("base/scripts/commands.lua",
                     "Commands.register('fromscript', function(a, ctx) ctx:reply('" + version + "') end) " + more);
    }
    // Every queued script job has run once a later line has.
    void settle() {
        // The flush goes first so that scripts started by a pending event are already queued ahead
        // of the line below.
        events_flush();
        capture.texts(session, "'settled'");
    }
    temp_dir_t assets;
};

TEST_F(CommandScripts, ScriptsRunForTheirVariantAndAFailingOneKeepsWhatItRegistered) {
    commands_scripts_load(session, "server");
    settle();
    EXPECT_EQ(call("fromscript"), (std::vector<reply_t>{{0, "v1"}}));
    EXPECT_EQ(call("serveronly"), (std::vector<reply_t>{{0, "server"}}));
    EXPECT_EQ(call("partial"), (std::vector<reply_t>{{0, "partial"}}));
    // The variant passed above is "server", so commands_client.lua must not have run.
    EXPECT_FALSE(commands_exists("clientonly"));
}

TEST_F(CommandScripts, AssetReloadReplacesScriptCommandsAndKeepsInteractiveOnes) {
    commands_scripts_load(session, "server");
    settle();
    // Registered by a typed line and not by a script, so a reload has to leave it alone.
    capture.texts(session, "Commands.register('interactive', function(a, ctx) ctx:reply('typed') end)");
    write_scripts("v2", "Commands.register('newone', function(a, ctx) ctx:reply('new') end)");
    ASSERT_TRUE(assets_reload());
    settle();
    EXPECT_EQ(call("fromscript"), (std::vector<reply_t>{{0, "v2"}}));
    EXPECT_EQ(call("newone"), (std::vector<reply_t>{{0, "new"}}));
    EXPECT_EQ(call("interactive"), (std::vector<reply_t>{{0, "typed"}}));
    EXPECT_EQ(call("serveronly"), (std::vector<reply_t>{{0, "server"}}));

    // This version no longer registers newone, so the reload has to remove it and not just
    // overwrite what is still there.
    write_scripts("v3", "");
    ASSERT_TRUE(assets_reload());
    settle();
    EXPECT_FALSE(commands_exists("newone"));
    EXPECT_EQ(call("fromscript"), (std::vector<reply_t>{{0, "v3"}}));
}

TEST_F(CommandScripts, ReloadAfterTheScriptSessionEndedDoesNothing) {
    console_session_t *autorun = console_session_create("autorun");
    commands_scripts_load(autorun, "server");
    events_flush();
    // settle() would wait on the fixture's session, but these scripts run in autorun.
    capture.texts(autorun, "'settled'");
    EXPECT_TRUE(commands_exists("fromscript"));
    // Ending the session drops the commands its scripts registered, and the reload below must not
    // bring them back.
    console_session_destroy(autorun);
    EXPECT_FALSE(commands_exists("fromscript"));
    ASSERT_TRUE(assets_reload());
    events_flush();
    EXPECT_FALSE(commands_exists("fromscript"));
    // Usage, description and one parameter line show that the command table still works after the
    // skipped reload.
    EXPECT_EQ(call("help help").size(), 3u);
}

} // namespace
