// Remote commands end to end: the real maplorn run headless with an --exec
// script against the real server, as an operator and as a plain player.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/process.h"
#include "tests/support/net_test_server.h"
#include "tests/support/test_support.h"

namespace {

// One headless run of the client in its own folder.
struct client_run_t {
    process_t *process = nullptr;
    // Both output streams of the client in the order drain() read them. wait_out() searches the
    // whole of it, so text that came earlier matches at once.
    std::string out;
    int32_t code = -1;
    // Borrowed from start(). The tests declare the folder before the run, so it outlives the run.
    const temp_dir_t *tmp = nullptr;

    ~client_run_t()
    {
        if (process)
            process_destroy(process);
    }

    // Writes the config and the script into dir, then starts the client there with its folders
    // inside dir as well. name goes into the JSON unescaped, so it must hold no quotes or
    // backslashes.
    bool start(const temp_dir_t &dir, const std::string &name, uint16_t port, const std::string &script)
    {
        tmp = &dir;
        dir.write("config.json", "{\"player\": {\"name\": \"" + name + "\"}}");
        dir.write("t.lua", script);
        // env -C changes to the folder before it runs the program, so relative paths of the client
        // land there and the test's own working directory stays as it is.
        std::vector<std::string> args = {"env",
                                         "-C",
                                         dir.path(),
                                         MAPLORN_BINARY_DIR "/maplorn",
                                         "--headless",
                                         "--config=" + dir.file("config.json"),
                                         "--log-level=debug",
                                         "--logs-dir=" + dir.file("logs"),
                                         "--worlds-dir=" + dir.file("worlds"),
                                         "--plugins-dir=" + dir.file("plugins"),
                                         std::string("--assets-dir=") + MAPLORN_BASE_CLIENT_ASSETS_DIR,
                                         "--connect=127.0.0.1:" + std::to_string(port),
                                         "--exec=" + dir.file("t.lua")};
        // The pointers lead into the strings of args, which must not change or move until the
        // process is created. The closing null ends the list.
        std::vector<char *> argv;
        for (std::string &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        process = process_create("/usr/bin/env", argv.data());
        return process != nullptr;
    }

    // Takes what the two pipes hold and stops at a result of 0 or below. Regular calls keep the
    // client from blocking on a full pipe. stdout is read before stderr, so the order between the
    // two streams is lost.
    void drain()
    {
        char buffer[4096];
        int64_t n;
        while (process && (n = process_stdout_read(process, buffer, sizeof buffer)) > 0)
            out.append(buffer, (size_t)n);
        while (process && (n = process_stderr_read(process, buffer, sizeof buffer)) > 0)
            out.append(buffer, (size_t)n);
    }

    bool wait_out(const std::string &needle, int timeout_ms = 120000)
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

    // Waits for the process to end by itself and leaves its exit code in code. It keeps draining
    // meanwhile, as a client stuck on a full pipe would not exit.
    bool finish(int timeout_ms = 30000)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < until) {
            drain();
            if (!process_alive_check(process, &code)) {
                // Output written between the last drain and the exit is still in the pipes.
                drain();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Joins the files in the logs folder, in whatever order the directory lists them. With the
    // error code a missing folder gives an empty text instead of an exception. tmp must be set, so
    // start() comes first.
    std::string log() const
    {
        std::string text;
        std::error_code ec;
        for (const auto &entry : std::filesystem::directory_iterator(tmp->file("logs"), ec))
            text += test_read_file(entry.path().string());
        return text;
    }
};

// Waits until the session is in game (a call no longer fails to send).
const char *const _ready = "local function say(...) print('@', ...) end\n"
                           "for i = 1, 400 do\n"
                           "  local ok, text = __server_rpc('1')\n"
                           "  if ok or text ~= 'the server is not accepting commands (not connected?)' then break end\n"
                           "  wait(0.05)\n"
                           "end\n";

// One server serves the whole suite, and what a test does to it stays for the next. The tests join
// under different names, Ada, Nia and Vic, and just Ada is made an operator.
class RemoteClient : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new temp_dir_t();
        server = new net_test_server_t();
        server->console = true;
        ASSERT_TRUE(server->start(*dir));
        ASSERT_TRUE(server->console_line("Security.Ops.add('Ada')"));
        // Open to plain players too: PlainPlayerIsRefusedAndGetsNoManifest gets its greeting from
        // it.
        ASSERT_TRUE(server->console_line(
            "Commands.register('greet', function(args, ctx) ctx.reply('hello ' .. ctx.player) end, "
            "{description = 'Greets', params = {{name = 'rest', type = 'text'}}})"));
        // Holds its reply back for half a second, so that further commands can pile up behind it.
        ASSERT_TRUE(server->console_line(
            "Commands.register('slowgreet', function(args, ctx) wait(0.5) ctx.reply('slow done') end)"));
        // A marker printed after the registrations. print puts a tab between its values, so the
        // text searched for is the result and not an echo of this line. The loop looks for it up
        // to 200 times, 20 ms apart.
        ASSERT_TRUE(server->console_line("print('ready', Commands.get('slowgreet') ~= nil)"));
        for (int i = 0; i < 200 && server->output().find("ready\ttrue") == std::string::npos; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    static void TearDownTestSuite()
    {
        if (server)
            server->stop();
        delete server;
        delete dir;
        server = nullptr, dir = nullptr;
    }
    static temp_dir_t *dir;
    static net_test_server_t *server;
};

temp_dir_t *RemoteClient::dir = nullptr;
net_test_server_t *RemoteClient::server = nullptr;

// Runs one script through the Server proxy and compares the lines it tags with '@'. The kick at
// the end has to find a call still waiting, since that call's result is checked too.
TEST_F(RemoteClient, OperatorCallsThroughTheServerProxy)
{
    temp_dir_t tmp;
    client_run_t run;
    // Expected along the way: an assignment replies null and reading x then gives 5; a NaN travels
    // as null and the proxy hands back nil; 200 nested arrays can be walked down to depth 65.
    // pcall absorbs an error from Server.x.y, as just the text sent is checked.
    const std::string script =
        std::string(_ready) +
        "for i = 1, 200 do if __server_manifest_json() ~= '' then break end wait(0.05) end\n"
        "say('operator', __server_manifest_json() ~= '')\n"
        "local info = Server.serverInfo()\n"
        "say('info', type(info), type(info.version), info.player_count)\n"
        "say('assign', select(2, __server_rpc('x = 5')))\n"
        "say('read', select(2, __server_rpc('x')))\n"
        "__server_rpc(\"function twice() print('line one') print('line two') return 7 end\")\n"
        "say('twice', Server.twice())\n"
        "__server_rpc(\"obj = setmetatable({name = 'bob'}, {__index = {kick = function(self, why) "
        "return 'kicked ' .. self.name .. ' ' .. why end}})\")\n"
        "__server_rpc('function getObj() return obj end')\n"
        "local o = Server.getObj()\n"
        "say('object', o.name, o.__methods, o:kick('now'))\n"
        "say('nan', select(2, __server_rpc('0/0')), Server.tonumber('0/0'))\n"
        "say('os', pcall(function() return Server.os.execute('true') end))\n"
        "say('render', pcall(Server.print, print))\n"
        "say('players', #Server.Players.list())\n"
        "pcall(Server.x.y, 1, 'a', nil)\n"
        "local depth, t = 0, __server_json_decode(string.rep('[', 200) .. '1' .. string.rep(']', 200))\n"
        "while type(t) == 'table' do depth = depth + 1 t = t[1] end\n"
        "say('deep', depth, t)\n"
        // The first forwarded line holds the server's console while sixteen more follow.
        "Commands.execute('slowgreet')\n"
        "for i = 1, 16 do Commands.execute('greet ' .. i) end\n"
        "help()\n"
        "wait(2)\n"
        "say('kick me')\n"
        "say('gone', __server_rpc('wait(20)'))\n"
        "quit(0)\n";
    ASSERT_TRUE(run.start(tmp, "Ada", server->port, script));
    // The script prints this right before it calls wait(20), and the server's log then shows that
    // the call arrived. Kicking sooner could end the session before the call is pending, and
    // 'gone' would report something else.
    ASSERT_TRUE(run.wait_out("@\tkick me"));
    ASSERT_TRUE(server->wait_log("Remote command from 'Ada': 'wait(20)'"));
    ASSERT_TRUE(server->console_line("Players.get('Ada'):kick('bye')"));
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(run.code, 0);
    const std::string &out = run.out;
    EXPECT_NE(out.find("@\toperator\ttrue"), std::string::npos) << out;
    EXPECT_NE(out.find("@\tinfo\ttable\tstring\t1"), std::string::npos) << out;
    EXPECT_NE(out.find("@\tassign\tnull"), std::string::npos) << out;
    EXPECT_NE(out.find("@\tread\t5"), std::string::npos) << out;
    // A missing text gives npos, the largest value, so the comparisons catch a missing "line one"
    // or "line two"; the last text needs its own check. The order shows that printed lines arrive
    // ahead of the return value.
    size_t one = out.find("line one"), two = out.find("line two"), seven = out.find("@\ttwice\t7");
    EXPECT_TRUE(one < two && two < seven && seven != std::string::npos) << out;
    // The object comes back with its fields, and its methods can be called: o:kick sees both the
    // name and the argument. __methods itself reads as nil.
    EXPECT_NE(out.find("@\tobject\tbob\tnil\tkicked bob now"), std::string::npos) << out;
    EXPECT_NE(out.find("@\tnan\tnull\tnil"), std::string::npos) << out;
    EXPECT_NE(out.find("@\tos\tfalse\tremote:1: attempt to index global 'os' (a nil value)"), std::string::npos)
        << out;
    EXPECT_NE(out.find("@\trender\tfalse\tcannot send a function to a server command"), std::string::npos) << out;
    EXPECT_NE(out.find("hello Ada"), std::string::npos) << out;
    EXPECT_NE(out.find("Remote server commands (Server.*):"), std::string::npos) << out;
    EXPECT_NE(out.find("  Server.serverInfo  -- serverInfo():"), std::string::npos) << out;
    EXPECT_NE(out.find("@\tgone\tfalse\tdisconnected from the server"), std::string::npos) << out;
    const std::string server_log = server->log();
    EXPECT_NE(server_log.find("Remote command from 'Ada': 'serverInfo()'"), std::string::npos);
    EXPECT_NE(server_log.find("Remote command from 'Ada': 'Players.list()'"), std::string::npos);
    EXPECT_NE(server_log.find("Remote command from 'Ada': 'x.y(1,\"a\",nil)'"), std::string::npos);
    EXPECT_NE(out.find("@\tplayers\t1"), std::string::npos) << out;
    // Nesting past what the server ever sends is cut off instead of recursing on.
    EXPECT_NE(out.find("@\tdeep\t65\tnil"), std::string::npos) << out;
    const std::string log = run.log();
    EXPECT_NE(log.find("Received the remote command manifest (Server.* is available)"), std::string::npos);
    EXPECT_NE(log.find("Server offers "), std::string::npos);
    // The seventeenth line pushed out the first, whose reply is then ignored.
    EXPECT_NE(log.find("Pending command table full, dropping request 1"), std::string::npos) << log;
    EXPECT_EQ(out.find("slow done"), std::string::npos) << out;
}

// A plain player's Lua calls are turned down, while a registered command goes through and an
// unknown one gets its own answer.
TEST_F(RemoteClient, PlainPlayerIsRefusedAndGetsNoManifest)
{
    temp_dir_t tmp;
    client_run_t run;
    // _ready passes here too: a refusal is a different text from the not-connected one, so its
    // loop ends. The last loop goes on through refusals for the same reason, until the kick.
    const std::string script = std::string(_ready) +
                               "say('call', pcall(Server.serverInfo))\n"
                               "Commands.execute('nosuchcommand')\n"
                               "Commands.execute('greet')\n"
                               // Runs on until the kick below ends the session.
                               "for i = 1, 1200 do\n"
                               "  local ok, text = __server_rpc('1')\n"
                               "  if text == 'the server is not accepting commands (not connected?)' then break end\n"
                               "  wait(0.05)\n"
                               "end\n"
                               "quit(0)\n";
    ASSERT_TRUE(run.start(tmp, "Nia", server->port, script));
    // The replies come when the server gets to them; a loaded machine may take seconds.
    EXPECT_TRUE(run.wait_out("Unknown command.")) << run.out;
    EXPECT_TRUE(run.wait_out("hello Nia")) << run.out;
    // Sent after both replies are in, as the kick ends the session and replies still under way
    // could be lost.
    ASSERT_TRUE(server->console_line("Players.get('Nia'):kick('bye')"));
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(run.code, 0);
    EXPECT_NE(run.out.find("@\tcall\tfalse\tYou are not an operator."), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Unknown command."), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("hello Nia"), std::string::npos) << run.out;
    EXPECT_EQ(run.log().find("Received the remote command manifest"), std::string::npos);
}

// Sets a block from the server's console and waits for the update in the client's log, after the
// surrounding chunks have arrived. It then asks the server whether the cell really holds the
// stone.
TEST_F(RemoteClient, ServerScriptsSetReachesTheClientAsABlockUpdate)
{
    temp_dir_t tmp;
    client_run_t run;
    const std::string script = std::string(_ready) +
                               "say('in game')\n"
                               "for i = 1, 1200 do\n"
                               "  local ok, text = __server_rpc('1')\n"
                               "  if text == 'the server is not accepting commands (not connected?)' then break end\n"
                               "  wait(0.05)\n"
                               "end\n"
                               "quit(0)\n";
    ASSERT_TRUE(run.start(tmp, "Vic", server->port, script));
    ASSERT_TRUE(run.wait_out("@\tin game")) << run.out;
    // Physics changes reach clients in batches; a script's edit comes alone.
    const std::string needle = "TCP <- BLOCK_UPDATE (";
    auto updates = [&] {
        const std::string log = run.log();
        size_t n = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
            n++;
        return n;
    };
    // An edit in a chunk the client has not received yet reaches it inside
    // that chunk, not as an update: the 27 chunks around spawn come first.
    auto chunks = [&] {
        const std::string log = run.log();
        size_t n = 0;
        for (size_t at = log.find("TCP <- CHUNK_DATA ("); at != std::string::npos;
             at = log.find("TCP <- CHUNK_DATA (", at + 1))
            n++;
        return n;
    };
    // 27 is a cube of 3 by 3 by 3 chunks. Up to 3000 tries with 20 ms between them allow a minute
    // or more.
    for (int i = 0; i < 3000 && chunks() < 27; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(chunks(), 27u) << run.log().substr(0, 4000);
    // Taken after the chunks are in, so updates from before the edit do not count.
    const size_t before = updates();
    // The first open cell a little above the player: spawns near water have
    // water there, which a plain set does not replace. The stone rests on a
    // support held against gravity, or it would fall out of the cell.
    ASSERT_TRUE(server->console_line("local p, d = Players.get('Vic').pos, Worlds.current():dim() "
                                     "local x, y, z = math.floor(p.x) + 2, math.floor(p.y) + 3, math.floor(p.z) "
                                     "while d:getBlock({x, y, z}).phase ~= 'gas' and y < p.y + 40 do y = y + 1 end "
                                     "C = {x, y, z} d:setBlock({x, y - 1, z}, 'base:stone', {frozen = 'gravity'}, true) "
                                     "d:getBlock(C):set('base:stone')"));
    bool seen = false;
    for (int i = 0; i < 1000 && !seen; i++) {
        seen = updates() > before;
        if (!seen)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(seen) << run.log().substr(0, 4000);
    // A higher update count does not tell which cell changed, so the server is asked for the id at
    // C.
    ASSERT_TRUE(server->console_line("print('cell', Worlds.current():dim():getBlock(C).id)"));
    bool printed = false;
    for (int i = 0; i < 1000 && !printed; i++) {
        printed = server->output().find("cell\tbase:stone") != std::string::npos;
        if (!printed)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(printed) << server->output();
    // The kick makes __server_rpc return the not-connected text, on which the script leaves its
    // loop and quits with 0.
    ASSERT_TRUE(server->console_line("Players.get('Vic'):kick('bye')"));
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(run.code, 0);
}

} // namespace
