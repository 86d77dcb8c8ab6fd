// The debug plug-in end to end: the real server and a headless maplorn over
// loopback, both loading libscope from one plug-in folder; the echo channels,
// the escaping of peer text in the log, and a disable and enable in between.
#include <gtest/gtest.h>

#include <chrono>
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
