// The debug plug-in end to end: the real server and a headless maplorn over
// loopback, both loading libscope from one plug-in folder; the echo channels,
// the escaping of peer text in the log, and a disable and enable in between.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/client_process.h"
#include "tests/support/net_test_server.h"
#include "tests/support/test_support.h"

namespace {

// Copies the built libscope and its asset folder into <tmp>/plugins/debug.
void scope_install(const temp_dir_t &tmp)
{
    namespace fs = std::filesystem;
    const fs::path from = fs::path(MAPLORN_BINARY_DIR) / "plugins" / "debug";
    const fs::path to = fs::path(tmp.file("plugins")) / "debug";
    fs::create_directories(to);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

struct echo_client_t : client_process_t {
    bool wait_out(const std::string &needle, int timeout_ms = 300000)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < until) {
            drain();
            if (out.find(needle) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

} // namespace

TEST(ScopeNet, EchoBouncesOnBothChannelsAndSurvivesARestartOfThePlugin)
{
    temp_dir_t tmp;
    scope_install(tmp);
    // The server keeps its logs apart from the client's; both load the one folder of plug-ins.
    temp_dir_t server_tmp;
    net_test_server_t server;
    ASSERT_TRUE(server.start(server_tmp, {"--log-level=debug", "--plugins-dir=" + tmp.file("plugins")}));
    // Each step waits for the reply of the one before in the client's log
    // through Lua: the script polls a file the test writes when it saw it.
    const std::string script = R"LUA(
local function say(...) print('@', ...) end
local function until_file(name)
  local start = os.time()
  while os.time() - start < 200 do
    local f = io.open(name, 'r')
    if f then f:close() return true end
    wait(0.02)
  end
  return false
end
local start = os.time()
while os.time() - start < 200 and Client.state() ~= 'PLAYING' do wait(0.01) end
say('state', Client.state())
say('sent', debug.netEcho('hi'))
until_file(ARG_DIR .. '/step1')
say('sent', debug.netEcho('hi', true))
until_file(ARG_DIR .. '/step2')
say('sent', debug.netEcho(string.rep('a', 255) .. string.rep('b', 45)))
until_file(ARG_DIR .. '/step3')
say('sent', debug.netEcho('line\nforged\27[2J'))
until_file(ARG_DIR .. '/step4')
local before = debug.ticks()
say('disable', Plugins.disable('debug'), Plugins.isEnabled('debug'))
say('enable', Plugins.enable('debug'), Plugins.isEnabled('debug'))
wait(0.2)
say('ticks', debug.ticks() >= before)
say('again', debug.netEcho('back'))
until_file(ARG_DIR .. '/step5')
say('done')
quit(0)
)LUA";
    tmp.write("t.lua", "ARG_DIR = '" + tmp.path() + "'\n" + script);
    echo_client_t client;
    ASSERT_TRUE(client.start(tmp, {"--headless", "--connect=127.0.0.1:" + std::to_string(server.port),
                                   "--exec=" + tmp.file("t.lua")}));
    ASSERT_TRUE(client.wait_out("@\tstate\tPLAYING")) << client.out << client.log();

    ASSERT_TRUE(client.wait_log("Echo (reliable) from the server: 'hi'", 60000)) << client.log();
    EXPECT_TRUE(server.wait_log("Echo (reliable) from Player: 'hi' \xE2\x80\x94 bouncing it back")) << server.log();
    tmp.write("step1", "");

    ASSERT_TRUE(client.wait_log("Echo (datagram) from the server: 'hi'", 60000)) << client.log();
    EXPECT_TRUE(server.wait_log("Echo (datagram) from Player: 'hi' \xE2\x80\x94 bouncing it back")) << server.log();
    tmp.write("step2", "");

    // 300 bytes: 255 shown on each side; the bounce carried all of them,
    // else the client would have shown fewer.
    const std::string shown = std::string(255, 'a');
    ASSERT_TRUE(client.wait_log("Echo (reliable) from the server: '" + shown + "'", 60000)) << client.log();
    EXPECT_TRUE(server.wait_log(": '" + shown + "' \xE2\x80\x94 bouncing")) << server.log();
    EXPECT_EQ(client.log().find(shown + "b"), std::string::npos);
    tmp.write("step3", "");

    // Control bytes in peer text cannot start a line of their own.
    ASSERT_TRUE(client.wait_log("from the server: 'line\\x0aforged\\x1b[2J'", 60000)) << client.log();
    EXPECT_TRUE(server.wait_log(": 'line\\x0aforged\\x1b[2J' \xE2\x80\x94")) << server.log();
    EXPECT_EQ(client.log().find("\nforged"), std::string::npos);
    tmp.write("step4", "");

    ASSERT_TRUE(client.wait_log("Echo (reliable) from the server: 'back'", 120000)) << client.out << client.log();
    tmp.write("step5", "");
    ASSERT_TRUE(client.wait_out("@\tdone")) << client.out;
    EXPECT_NE(client.out.find("@\tdisable\ttrue\tfalse"), std::string::npos) << client.out;
    EXPECT_NE(client.out.find("@\tenable\ttrue\ttrue"), std::string::npos) << client.out;
    EXPECT_NE(client.out.find("@\tticks\ttrue"), std::string::npos) << client.out;
    ASSERT_TRUE(client.finish());
    EXPECT_EQ(client.code, 0);
    const std::string log = client.log();
    // Once by the disable, once by the shut-down.
    EXPECT_EQ(count_of(log, "Plugin disabled."), 2u) << log;
    EXPECT_EQ(count_of(log, "Plugin started."), 2u) << log;
    // Nothing is undone twice and nothing refused on the second start.
    EXPECT_EQ(log.find("[E][Plugin.debug]"), std::string::npos) << log;
    EXPECT_EQ(log.find("[W][Plugin.debug]"), std::string::npos) << log;
    server.stop();
}

// A note placed by server Lua, used three times by the client: the status it
// counts, its view as the client receives it, and its text after a restart.
TEST(ScopeNet, NoteCountsItsUsesShowsItsTextAndKeepsItAcrossARestart)
{
    temp_dir_t tmp;
    scope_install(tmp);
    temp_dir_t server_tmp;
    net_test_server_t server;
    server.console = true;
    const std::vector<std::string> server_args = {"--log-level=debug", "--plugins-dir=" + tmp.file("plugins")};
    ASSERT_TRUE(server.start(server_tmp, server_args));
    const std::string script = R"LUA(
local function say(...) print('@', ...) end
local start = os.time()
while os.time() - start < 200 and Client.state() ~= 'PLAYING' do wait(0.01) end
say('state', Client.state())
local at
while os.time() - start < 200 do
  local f = io.open(ARG_DIR .. '/note', 'r')
  if f then at = f:read('*l') f:close() if at and #at > 0 then break end end
  wait(0.02)
end
local x, y, z = string.match(at, '(%-?%d+) (%-?%d+) (%-?%d+)')
local pos = {tonumber(x), tonumber(y), tonumber(z)}
for i = 1, 3 do
  Client.blockEntityOpen(pos, 'right')
  local view
  while os.time() - start < 200 do
    view = Client.blockEntityView(pos)
    if view and view.json then break end
    wait(0.02)
  end
  say('view', i, view and view.json)
  Client.blockEntityClose(pos)
  while os.time() - start < 200 and Client.blockEntityView(pos) do wait(0.02) end
end
say('done')
quit(0)
)LUA";
    tmp.write("t.lua", "ARG_DIR = '" + tmp.path() + "'\n" + script);
    echo_client_t client;
    ASSERT_TRUE(client.start(tmp, {"--headless", "--connect=127.0.0.1:" + std::to_string(server.port),
                                   "--exec=" + tmp.file("t.lua")}));
    ASSERT_TRUE(client.wait_out("@\tstate\tPLAYING")) << client.out << client.log();

    // The server's answer to a Lua expression typed on its console, as text;
    // "" when it gave none in a minute (a sanitized server on a loaded machine
    // took over ten seconds).
    auto ask = [&](const std::string &expr) { return server.answer("a = " + expr); };
    // Asks until the answer is the wanted one (bounded).
    auto ask_until = [&](const std::string &expr, const std::string &wanted) {
        for (int attempt = 0; attempt < 100; attempt++) {
            if (ask(expr) == wanted)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };

    // Ground of the test's own where the player stands, and the note in the
    // well's wall at head height: within reach wherever the player settles.
    int32_t c[3] = {};
    const std::string feet = ask("(function() local q = Players.list()[1].pos return math.floor(q.x) .. ' ' .. "
                                 "math.floor(q.y) .. ' ' .. math.floor(q.z) end)()");
    ASSERT_EQ(sscanf(feet.c_str(), "%d %d %d", &c[0], &c[1], &c[2]), 3) << server.output();
    ASSERT_TRUE(server.ground_build(c)) << server.output();
    const std::string at = std::to_string(c[0] + 2) + " " + std::to_string(c[1] + 1) + " " + std::to_string(c[2]);
    const std::string xyz = std::to_string(c[0] + 2) + ", " + std::to_string(c[1] + 1) + ", " + std::to_string(c[2]);
    const std::string cell = "{x = " + std::to_string(c[0] + 2) + ", y = " + std::to_string(c[1] + 1) +
                             ", z = " + std::to_string(c[2]);
    ASSERT_TRUE(server.console_line("Worlds.current():dim():setBlock({" + xyz + "}, 'debug:note', nil, true)"));
    ASSERT_TRUE(ask_until("Worlds.current():dim():getBlock({" + xyz + "}).id", "debug:note")) << server.output();
    tmp.write("note", at + "\n");
    ASSERT_TRUE(client.wait_out("@\tdone")) << client.out << client.log();
    for (int i = 1; i <= 3; i++) {
        const size_t line = client.out.find("@\tview\t" + std::to_string(i) + "\t{");
        ASSERT_NE(line, std::string::npos) << client.out;
        const std::string view = client.out.substr(line, client.out.find('\n', line) - line);
        EXPECT_NE(view.find("\"type\":\"debug:note\""), std::string::npos) << view;
        EXPECT_NE(view.find("\"text\":\"A note for testers.\""), std::string::npos) << view;
    }

    // The third use may still be on its way.
    const std::string touched = "(debug.statusGet(" + cell + ", dim = 'overworld'}) or {})['debug:touched']";
    EXPECT_TRUE(ask_until(touched, "3")) << server.output();
    EXPECT_EQ(ask(touched), "3");
    ASSERT_TRUE(client.finish());

    EXPECT_EQ(server.stop(), 0);
    ASSERT_TRUE(server.start(server_tmp, server_args));
    const bool kept = ask_until("(function() local e = Worlds.current():dim():getBlock({" + xyz +
                                    "}):entity() return e and e.text end)()",
                                "A note for testers.");
    EXPECT_TRUE(kept) << server.output();
    server.stop();
}
