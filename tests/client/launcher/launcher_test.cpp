// Single play end to end: the real client run headless in a temporary folder
// that holds the "./server" it launches (the real server behind a small
// script that adds the test's asset and log folders), a missing one, and
// children that fail before they listen.
#include "client/launcher/launcher.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/process.h"
#include "tests/support/client_process.h"
#include "tests/support/test_support.h"

namespace {

// One headless client started with tmp as its working folder, beside the log
// of the server it launches.
struct client_run_t : client_process_t {
    bool start(const temp_dir_t &dir, const std::vector<std::string> &extra)
    {
        std::vector<std::string> args = {"--headless"};
        args.insert(args.end(), extra.begin(), extra.end());
        return client_process_t::start(dir, args);
    }

    std::string server_log() const { return logs_in(tmp->file("server-logs")); }

    bool wait_for(const std::string &needle, bool server, int timeout_ms = 30000)
    {
        return wait_in(tmp->file(server ? "server-logs" : "logs"), needle, timeout_ms);
    }

    // True once done() holds (bounded wait), draining the output meanwhile.
    bool wait_until(const std::function<bool()> &done, int timeout_ms = 60000)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < until) {
            drain();
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    bool wait_for_out(const std::string &needle)
    {
        return wait_until([&] { return out.find(needle) != std::string::npos; });
    }
};

void write_script(const temp_dir_t &tmp, const std::string &body)
{
    tmp.write("server", "#!/bin/sh\n" + body + "\n");
    chmod(tmp.file("server").c_str(), 0755);
}

// The real server with the source tree's assets and its log in the test folder;
// after adds options behind the launcher's own (the last one given wins).
void write_real_server(const temp_dir_t &tmp, const std::string &after = "")
{
    write_script(tmp, std::string("exec ") + MAPLORN_BINARY_DIR + "/server --assets-dir=" + MAPLORN_BASE_ASSETS_DIR +
                          " --server.spawn-pregen-radius=0 --logs-dir=" + tmp.file("server-logs") +
                          " \"$@\" " + after);
}

// Waits until the session is in game (a call no longer fails to send).
const char *const _ready = "local function say(...) print('@', ...) end\n"
                           "for i = 1, 1200 do\n"
                           "  local ok, text = __server_rpc('1')\n"
                           "  if ok or text ~= 'the server is not accepting commands (not connected?)' then break end\n"
                           "  wait(0.05)\n"
                           "end\n";

std::string player_id_of(const std::string &config_text)
{
    std::smatch match;
    std::regex id("\"id\"\\s*:\\s*\"([0-9a-f-]{36})\"");
    return std::regex_search(config_text, match, id) ? match[1].str() : "";
}

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

} // namespace

TEST(Launcher, PortComesFromTheUuidsFirstTwoBytes)
{
    struct port_case_t {
        uint8_t high, low;
        uint16_t port;
    };
    const port_case_t cases[] = {
        {0x00, 0x00, 20000}, {0x00, 0x01, 20001}, {0x2e, 0xdf, 31999}, {0x2e, 0xe0, 20000}, {0xff, 0xff, 25535},
    };
    for (const port_case_t &c : cases) {
        uint8_t uuid[16] = {c.high, c.low, 0xaa, 0xbb};
        EXPECT_EQ(launcher_port_from_uuid(uuid), c.port) << (int)c.high << "," << (int)c.low;
    }
}

TEST(Launcher, SinglePlayRunsTheServerOnLoopbackAndStopSavesTheWorld)
{
    temp_dir_t tmp;
    // Room for a second player, who edits the world the launched client sees.
    write_real_server(tmp, "--server.max-players=2");
    // Once in game, the local player (an operator) makes the second one an operator too.
    tmp.write("solo.lua", std::string(_ready) + "say('granted', __server_rpc(\"Security.Ops.add('bea')\"))\n");
    client_run_t run;
    ASSERT_TRUE(run.start(tmp, {"--launch=solo", "--world.seed=5", "--exec=" + tmp.file("solo.lua")}));
    ASSERT_TRUE(run.wait_for("Singleplayer 'solo' on 127.0.0.1:", false)) << run.log() << run.out;
    std::smatch match;
    std::string log = run.log();
    ASSERT_TRUE(std::regex_search(log, match, std::regex("Singleplayer 'solo' on 127\\.0\\.0\\.1:(\\d+)")));
    int port = std::stoi(match[1].str());
    EXPECT_GE(port, 20000);
    EXPECT_LE(port, 31999);
    ASSERT_TRUE(run.wait_for("Handshake accepted, playing as", false)) << run.log();

    // The child listens on loopback only, makes the player's identity an
    // operator, and is its only player.
    std::string server = run.server_log();
    EXPECT_NE(server.find("Listening on 127.0.0.1:" + std::to_string(port)), std::string::npos) << server;
    std::string id = player_id_of(test_read_file(tmp.file("config.json")));
    ASSERT_FALSE(id.empty());
    EXPECT_NE(server.find("Granted operator to '" + id + "'"), std::string::npos) << server;

    // In game: the spawn request and every chunk of the 3x3x3 around the
    // spawn's chunk, which the child names as it opens the world.
    ASSERT_TRUE(run.wait_for("Requested 27 chunk(s) around spawn", false)) << run.log();
    server = run.server_log();
    ASSERT_TRUE(std::regex_search(server, match, std::regex("spawn chunk\\(s\\) around chunk \\((-?\\d+), (-?\\d+), "
                                                              "(-?\\d+)\\)")))
        << server;
    const int centre[3] = {std::stoi(match[1].str()), std::stoi(match[2].str()), std::stoi(match[3].str())};
    std::set<std::string> missing;
    for (int y = -1; y <= 1; y++)
        for (int z = -1; z <= 1; z++)
            for (int x = -1; x <= 1; x++)
                missing.insert(std::to_string(centre[0] + x) + "," + std::to_string(centre[1] + y) + "," +
                               std::to_string(centre[2] + z));
    const std::regex arrival("Received chunk \\((-?\\d+,-?\\d+,-?\\d+)\\)");
    // A sanitized generator on a busy machine may need minutes for all of
    // them: wait while they keep coming, give up after a minute without one.
    bool progress = true;
    while (!missing.empty() && progress) {
        const size_t before = missing.size();
        progress = run.wait_until([&] {
            const std::string text = run.log();
            for (std::sregex_iterator it(text.begin(), text.end(), arrival), end; it != end; ++it)
                missing.erase((*it)[1].str());
            return missing.size() < before;
        });
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " spawn chunk(s) never arrived, e.g. " << *missing.begin();

    // A second client's edit reaches the local client: a 4x4x4 box of stone
    // in the air of the chunk above the local player's, one update a cell, more
    // than the world's own changes of the moment would send.
    // Only an operator's call goes through: the local player is one.
    ASSERT_TRUE(run.wait_for_out("@\tgranted\ttrue")) << run.out << run.log();
    temp_dir_t other;
    other.write("config.json", "{\"player\": {\"name\": \"bea\"}}");
    other.write("edit.lua", std::string(_ready) +
                                "say('edited', __server_rpc(\"local n = 0 for _, p in ipairs(Players.list()) do "
                                "if p.name ~= 'bea' then local q = p.pos "
                                "local x, y, z = math.floor(q.x / 64) * 64 + 8, (math.floor(q.y / 64) + 1) * 64 + 8, "
                                "math.floor(q.z / 64) * 64 + 8 "
                                "n = Worlds.current():dim():fillBlock({x, y, z}, {x + 3, y + 3, z + 3}, 'base:stone') "
                                "end end return n\"))\n");
    client_run_t editor;
    ASSERT_TRUE(editor.start(other, {"--connect=127.0.0.1:" + std::to_string(port), "--exec=" + other.file("edit.lua")}));
    ASSERT_TRUE(editor.wait_for_out("@\tedited\ttrue\t64")) << editor.out << editor.log();
    EXPECT_TRUE(run.wait_until([&] { return count_of(run.log(), "TCP <- BLOCK_UPDATE (") >= 64; })) << run.log();
    editor.signal(SIGTERM);
    ASSERT_TRUE(editor.finish());

    // Stopping the client stops the child in order: it writes its level file again.
    std::filesystem::remove(tmp.file("worlds/solo/level.json"));
    run.signal(SIGINT);
    ASSERT_TRUE(run.finish(60000));
    EXPECT_EQ(run.code, 0);
    EXPECT_NE(run.log().find("Terminating local server process..."), std::string::npos);
    EXPECT_EQ(run.log().find("did not stop within"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(tmp.file("worlds/solo/level.json"))) << run.server_log();
}

TEST(Launcher, FailuresBeforeTheChildListensAreLoggedAndTheClientRuns)
{
    struct failure_case_t {
        const char *script; // nullptr: no "./server" at all
        const char *logged;
    };
    const failure_case_t cases[] = {
        {nullptr, "Server executable not found or not executable at ./server"},
        {"printf '%s\\n' \"$@\" > args.txt\nexit 3",
         "Local server exited (code 3) before accepting connections; see its log"},
    };
    for (const failure_case_t &c : cases) {
        temp_dir_t tmp;
        if (c.script)
            write_script(tmp, c.script);
        tmp.write("worlds/lone/disabled_plugins.json", "{\"disabled\": [\"alpha\", \"beta_2\"]}");
        client_run_t run;
        ASSERT_TRUE(run.start(tmp, {"--launch=lone", "--world.seed=5"}));
        ASSERT_TRUE(run.wait_for(c.logged, false)) << run.log();
        EXPECT_EQ(run.log().find("Singleplayer 'lone'"), std::string::npos);
        run.signal(SIGTERM);
        ASSERT_TRUE(run.finish());
        EXPECT_EQ(run.code, 0);
        if (!c.script)
            continue;
        // The child's argument list, in order, without a shell in between.
        std::string args = test_read_file(tmp.file("args.txt"));
        std::string id = player_id_of(test_read_file(tmp.file("config.json")));
        std::regex expected("--no-config\n--no-console\n--worlds-dir\n" + tmp.file("worlds") +
                            "\n--world\nlone\n--op\n" + id +
                            "\n--server.discoverable=false\n--server.address\n127.0.0.1\n--server.port\n"
                            "(\\d+)\n--server.max-players\n1\n--server.empty-shutdown-seconds\n120\n"
                            "--plugins.alpha.enable=false\n--plugins.beta_2.enable=false\n");
        EXPECT_TRUE(std::regex_match(args, expected)) << args;
    }
}

TEST(Launcher, QuittingWhileTheChildStartsCancelsTheWaitAndStopsIt)
{
    temp_dir_t tmp;
    // A child that never listens and ends on the stop signal.
    write_script(tmp, "echo $$ > pid.txt\nexec sleep 60");
    client_run_t run;
    ASSERT_TRUE(run.start(tmp, {"--launch=slow", "--world.seed=5"}));
    ASSERT_TRUE(run.wait_for("Starting main loop (headless=true)", false)) << run.log();
    auto start = std::chrono::steady_clock::now();
    run.signal(SIGINT);
    ASSERT_TRUE(run.finish(20000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(run.code, 0);
    EXPECT_NE(run.log().find("Terminating local server process..."), std::string::npos) << run.log();
    EXPECT_EQ(run.log().find("Singleplayer 'slow'"), std::string::npos);
    int pid = std::stoi(test_read_file(tmp.file("pid.txt")));
    EXPECT_NE(kill(pid, 0), 0); // gone and reaped
}
