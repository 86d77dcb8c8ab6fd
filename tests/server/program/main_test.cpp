// The server program as a child process: orderly shut-down on SIGTERM and
// SIGINT, quit(code) as the exit code, "help" / "version", and the console fed
// through a pipe.
#include "engine/process.h"
#include "net/packet_types.h"
#include "net/packets_conn.h"
#include "net/packets_edit.h"
#include "net/packets_player.h"
#include "tests/support/log_capture.h"
#include "tests/support/net_test_client.h"
#include "tests/support/net_test_server.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

static const std::string SERVER = std::string(MAPLORN_BINARY_DIR) + "/server";

struct _server_run_t {
    process_t *process = nullptr;
    std::string out;
    std::string err;
    int32_t code = -1;
};

static void _drain(_server_run_t &run)
{
    char buffer[4096];
    int64_t n;
    while ((n = process_stdout_read(run.process, buffer, sizeof buffer)) > 0)
        run.out.append(buffer, (size_t)n);
    while ((n = process_stderr_read(run.process, buffer, sizeof buffer)) > 0)
        run.err.append(buffer, (size_t)n);
}

// Without a "--config" among extra the server runs with "--no-config"; without
// base_folder it gets no "--assets-dir" and takes its content from its plug-ins.
static bool _start(_server_run_t &run, const temp_dir_t &tmp, std::vector<std::string> extra, bool console = false,
                   bool base_folder = true)
{
    std::vector<std::string> args = {"server", "--logs-dir=" + tmp.file("logs"), "--plugins-dir=" + tmp.file("plugins")};
    if (base_folder)
        args.push_back("--assets-dir=" + tmp.file("assets"));
    bool config = false, worlds = false, radius = false;
    for (const std::string &arg : extra) {
        config = config || arg.rfind("--config", 0) == 0;
        worlds = worlds || arg.rfind("--worlds-dir", 0) == 0;
        radius = radius || arg.rfind("--server.spawn-pregen-radius", 0) == 0;
    }
    if (!worlds)
        args.push_back("--worlds-dir=" + tmp.file("worlds"));
    // No test here needs the spawn generated, and under the sanitizers it is slow.
    if (!radius)
        args.push_back("--server.spawn-pregen-radius=0");
    // Its own free port and no discovery socket, so that runs side by side never meet.
    args.push_back("--server.port=" + std::to_string(net_test_free_port()));
    args.push_back("--server.discoverable=false");
    if (!config)
        args.insert(args.begin() + 1, "--no-config");
    if (!console)
        args.insert(args.begin() + 1, "--no-console");
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    run.process = process_create(SERVER.c_str(), argv.data());
    return run.process != nullptr;
}

// Waits (bounded) for the child to end and records its exit code.
static void _finish(_server_run_t &run, int timeout_ms = 30000)
{
    for (int i = 0; i < timeout_ms / 10 && process_alive_check(run.process, &run.code); i++) {
        _drain(run);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    _drain(run);
    if (process_alive_check(run.process, &run.code))
        run.code = -2;
    process_destroy(run.process);
    run.process = nullptr;
}

// The run's log file (the server writes one per run), or "" before it exists.
static std::string _log(const temp_dir_t &tmp)
{
    std::error_code ec;
    std::string log;
    for (const auto &entry : std::filesystem::directory_iterator(tmp.file("logs"), ec))
        log = test_read_file(entry.path().string());
    return log;
}

// Copies the fixture plug-in lib<name>.so into the run's plug-in directory.
static void _add_plugin(const temp_dir_t &tmp, const std::string &name)
{
    std::filesystem::create_directories(tmp.file("plugins"));
    std::filesystem::copy_file(std::string(MAPLORN_BINARY_DIR) + "/fixtures/plugins/lib" + name + ".so",
                               tmp.file("plugins/lib" + name + ".so"));
}

// True once the log says the application is up (bounded wait).
static bool _wait_ready(_server_run_t &run, const temp_dir_t &tmp)
{
    for (int i = 0; i < 3000; i++) {
        _drain(run);
        if (_log(tmp).find("App initialized successfully") != std::string::npos)
            return true;
        if (!process_alive_check(run.process, nullptr))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(ServerMain, SignalsShutTheServerDownInOrderWithCodeZero)
{
    for (int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal_number);
        temp_dir_t tmp;
        _server_run_t run;
        ASSERT_TRUE(_start(run, tmp, {}));
        ASSERT_TRUE(_wait_ready(run, tmp));
        ASSERT_EQ(kill(run.process->pid, signal_number), 0);
        _finish(run);
        EXPECT_EQ(run.code, 0);
        std::string log = _log(tmp);
        std::string line = "Received signal (" + std::to_string(signal_number) + "). Shutting down...";
        ASSERT_NE(log.find(line), std::string::npos);
        EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos); // once
        EXPECT_NE(log.find("Shutting down app"), std::string::npos);
        // The world's tick is stored on the way out, in the file's exact form.
        std::string level = test_read_file(tmp.file("worlds/default/level.json"));
        EXPECT_EQ(level.find("{\n  \"tick\": "), 0u) << level;
        EXPECT_EQ(level.size() - level.rfind("\n}\n"), 3u) << level;
        ASSERT_GT(level.size(), 15u);
        EXPECT_EQ(level.substr(12, level.size() - 15).find_first_not_of("0123456789"), std::string::npos) << level;
    }
}

// A player keeps asking for chunks, moving and editing while the server is
// told to stop: nothing it sends in the shut-down window reaches state that is
// already gone, and the world is left to open again.
TEST(ServerMain, RequestsDuringShutDownEndInOrder)
{
    temp_dir_t tmp;
    _server_run_t run;
    const uint16_t port = net_test_free_port();
    ASSERT_NE(port, 0);
    // The source tree's assets: a world with a dimension whose chunks are made on demand.
    const std::string assets_dir = std::string("--assets-dir=") + MAPLORN_BASE_ASSETS_DIR;
    ASSERT_TRUE(_start(run, tmp, {assets_dir, "--server.port=" + std::to_string(port)}));
    bool ready = false;
    for (int i = 0; i < 3000 && !ready && process_alive_check(run.process, nullptr); i++) {
        _drain(run);
        ready = _log(tmp).find("Server ready") != std::string::npos;
        if (!ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(ready) << _log(tmp);

    net_test_client_t client;
    uint8_t uuid[16];
    net_test_uuid(1, uuid);
    packet_handshake_response_t response{};
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.handshake("alice", uuid, &response));
    ASSERT_EQ(response.status, PACKET_HANDSHAKE_ACCEPTED);
    net_test_assets_t assets;
    ASSERT_TRUE(client.assets_sync(0, {}, &assets));

    std::atomic<uint32_t> rounds{0}, after_signal{0};
    std::atomic<bool> signalled{false};
    std::thread sender([&] {
        const int32_t sx = (int32_t)response.spawn_x, sy = (int32_t)response.spawn_y, sz = (int32_t)response.spawn_z;
        net_test_frame_t frame;
        // These packets are small: a buffer of their size keeps the sender
        // quick, where a frame-sized one per packet is most of its work.
        auto send = [&](uint16_t type, auto write, const auto &packet) {
            uint8_t bytes[256];
            net_buffer_t b = net_buffer_writer(bytes, sizeof bytes);
            return write(&b, &packet) && client.send(type, bytes, (size_t)b.position);
        };
        for (uint32_t i = 0; i < 200000; i++) {
            packet_chunk_request_t chunk{};
            chunk.dimension = response.spawn_dimension;
            chunk.x = (int32_t)(i % 7) - 3, chunk.y = (int32_t)(i / 7 % 3) - 1, chunk.z = (int32_t)(i / 21 % 7) - 3;
            packet_player_move_t move{};
            move.x = response.spawn_x + (double)(i % 5) * 0.1, move.y = response.spawn_y, move.z = response.spawn_z;
            move.dimension = response.spawn_dimension;
            move.sequence = i + 1;
            packet_block_action_t action{};
            action.kind = (uint8_t)(i % 2);
            action.x = sx, action.y = sy - 1 - (int32_t)(i % 3), action.z = sz;
            if (!send(PACKET_CHUNK_REQUEST, packet_chunk_request_write, chunk) ||
                !send(PACKET_PLAYER_MOVE, packet_player_move_write, move) ||
                !send(PACKET_BLOCK_ACTION, packet_block_action_write, action))
                return;
            // Reads what came back so that the server never finds this player slow.
            while (client.receive(&frame, 0)) {
            }
            if (client.closed())
                return;
            rounds++;
            // Enough to fill the window; a flood without end would only
            // lengthen the shut-down under a loaded machine.
            if (signalled && ++after_signal >= 2000)
                return;
        }
    });
    for (int i = 0; i < 2000 && rounds < 300; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(rounds.load(), 300u);
    signalled = true;
    EXPECT_EQ(kill(run.process->pid, SIGTERM), 0);
    _finish(run, 90000);
    sender.join();
    EXPECT_GT(after_signal.load(), 0u);
    EXPECT_EQ(run.code, 0) << run.err;
    const std::string log = _log(tmp);
    EXPECT_NE(log.find("Received signal (15). Shutting down..."), std::string::npos) << log;
    EXPECT_NE(log.find("Shutting down app"), std::string::npos) << log;
    EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << run.err;

    // The world opens again, its lock released in order.
    EXPECT_FALSE(std::filesystem::exists(tmp.file("worlds/default/lock")));
    EXPECT_TRUE(std::filesystem::exists(tmp.file("worlds/default/level.json")));
    temp_dir_t logs;
    _server_run_t again;
    ASSERT_TRUE(_start(again, logs, {assets_dir, "--worlds-dir=" + tmp.file("worlds")}));
    ASSERT_TRUE(_wait_ready(again, logs)) << _log(logs);
    ASSERT_EQ(kill(again.process->pid, SIGTERM), 0);
    _finish(again);
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_NE(_log(logs).find("Opened world 'default'"), std::string::npos) << _log(logs);
}

TEST(ServerMain, EmptyServerStopsAfterTheConfiguredSeconds)
{
    temp_dir_t tmp;
    _server_run_t run;
    ASSERT_TRUE(_start(run, tmp, {"--server.empty-shutdown-seconds=1"}));
    ASSERT_TRUE(_wait_ready(run, tmp));
    auto ready = std::chrono::steady_clock::now();
    _finish(run);
    auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(run.code, 0);
    EXPECT_GE(stopped - ready, std::chrono::milliseconds(900));
    EXPECT_LT(stopped - ready, std::chrono::seconds(20));
    std::string log = _log(tmp);
    EXPECT_NE(log.find("No player connected for 1s. Shutting down..."), std::string::npos) << log;
    EXPECT_NE(log.find("Simulation started at 20 tick/s"), std::string::npos) << log;
}


TEST(ServerMain, LuaQuitCodeBecomesTheExitCode)
{
    temp_dir_t tmp;
    _add_plugin(tmp, "quitter");
    _server_run_t run;
    ASSERT_TRUE(_start(run, tmp, {}));
    _finish(run);
    EXPECT_EQ(run.code, 5);
}

TEST(ServerMain, HelpAndVersionPrintAndExitZero)
{
    struct case_t {
        const char *option;
        const char *expected;
    } cases[] = {{"--help", "--no-console: Do not start the interactive stdin console"},
                 {"--version", "Maplorn v0.9.3"}};
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.option);
        temp_dir_t tmp;
        _server_run_t run;
        ASSERT_TRUE(_start(run, tmp, {c.option}));
        _finish(run);
        EXPECT_EQ(run.code, 0);
        EXPECT_NE(run.out.find(c.expected), std::string::npos) << run.out;
    }
}

TEST(ServerMain, UnknownOptionWarnsOnceNamingTheClosestAndTheServerRuns)
{
    temp_dir_t tmp;
    _server_run_t run;
    ASSERT_TRUE(_start(run, tmp, {"--server.max_players=80", "--server.max_players=81", "--server.max-players=9"}));
    ASSERT_TRUE(_wait_ready(run, tmp));
    ASSERT_EQ(kill(run.process->pid, SIGTERM), 0);
    _finish(run);
    EXPECT_EQ(run.code, 0);
    std::string log = _log(tmp);
    EXPECT_EQ(count_of(log, "Unknown option --server.max_players (did you mean --server.max-players?)"), 1u) << log;
    // Options registered late (the server's settings, the engine's, the worlds folder) are no strangers.
    EXPECT_EQ(count_of(log, "Unknown option"), 1u) << log;
}

// Runs the server with the real server assets until it is up, then stops it
// with SIGTERM; returns its exit code.
static int32_t _run_once(const temp_dir_t &worlds, std::vector<std::string> extra, std::string *log = nullptr)
{
    temp_dir_t tmp; // a log folder of this run's own
    extra.push_back("--assets-dir=" + std::string(MAPLORN_BASE_ASSETS_DIR));
    extra.push_back("--worlds-dir=" + worlds.file("worlds"));
    _server_run_t run;
    if (!_start(run, tmp, extra))
        return -3;
    if (_wait_ready(run, tmp))
        kill(run.process->pid, SIGTERM);
    _finish(run);
    if (log)
        *log = _log(tmp);
    return run.code;
}

TEST(ServerMain, OpensOrCreatesTheConfiguredWorld)
{
    temp_dir_t tmp;
    EXPECT_EQ(_run_once(tmp, {"--world=home", "--world.seed=5", "--world.name=Home Sweet"}), 0);
    std::string described = test_read_file(tmp.file("worlds/home/world.json"));
    EXPECT_NE(described.find("\"seed\": 5"), std::string::npos) << described;
    EXPECT_NE(described.find("\"name\": \"Home Sweet\""), std::string::npos) << described;
    EXPECT_TRUE(std::filesystem::exists(tmp.file("worlds/home/dimensions")));
    // A second start with another seed opens the world unchanged.
    EXPECT_EQ(_run_once(tmp, {"--world=home", "--world.seed=9"}), 0);
    EXPECT_EQ(test_read_file(tmp.file("worlds/home/world.json")), described);
    // Without a "world" option the world is "default".
    EXPECT_EQ(_run_once(tmp, {}), 0);
    EXPECT_TRUE(std::filesystem::exists(tmp.file("worlds/default/world.json")));
}

// Every file under the folder with its bytes.
static std::map<std::string, std::string> _tree_read(const std::string &root)
{
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root, ec))
        if (entry.is_regular_file())
            files[entry.path().string()] = test_read_file(entry.path().string());
    return files;
}

// The base content comes only through libplain: without the plug-in, or with
// it disabled, the server says the content is missing and ends with code 2
// before it opens, creates or locks a world.
TEST(ServerMain, WithoutTheBaseContentPluginTheServerStopsAndKeepsItsWorlds)
{
    temp_dir_t tmp;
    std::filesystem::create_directories(tmp.file("without"));
    std::filesystem::create_directories(tmp.file("with"));
    std::filesystem::copy(std::string(MAPLORN_BINARY_DIR) + "/plugins/vanilla", tmp.file("with/vanilla"),
                          std::filesystem::copy_options::recursive);
    const std::string worlds = "--worlds-dir=" + tmp.file("worlds");
    {
        temp_dir_t logs;
        _server_run_t run;
        ASSERT_TRUE(_start(run, logs, {worlds, "--world=home", "--plugins-dir=" + tmp.file("with")}, false, false));
        ASSERT_TRUE(_wait_ready(run, logs)) << _log(logs);
        kill(run.process->pid, SIGTERM);
        _finish(run);
        ASSERT_EQ(run.code, 0) << _log(logs);
        // The world was made from the plug-in's content.
        EXPECT_TRUE(std::filesystem::exists(tmp.file("worlds/home/dimensions"))) << _log(logs);
    }
    const std::map<std::string, std::string> before = _tree_read(tmp.file("worlds"));
    ASSERT_FALSE(before.empty());
    struct {
        const char *name;
        std::vector<std::string> args;
    } cases[] = {
        {"no plug-in, its world", {"--world=home", "--plugins-dir=" + tmp.file("without")}},
        {"no plug-in, a new world", {"--world=fresh", "--plugins-dir=" + tmp.file("without")}},
        {"plug-in disabled", {"--world=home", "--plugins-dir=" + tmp.file("with"), "--plugins.vanilla.enable=false"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir_t logs;
        _server_run_t run;
        std::vector<std::string> args = c.args;
        args.push_back(worlds);
        ASSERT_TRUE(_start(run, logs, args, false, false));
        _finish(run);
        const std::string log = _log(logs);
        EXPECT_EQ(run.code, 2) << log;
        EXPECT_NE(log.find("The base content is missing: the plugin \"vanilla\" (libplain.so) is not in '"), std::string::npos)
            << log;
        EXPECT_EQ(log.find("Opened world"), std::string::npos) << log;
        EXPECT_EQ(log.find("Created world"), std::string::npos) << log;
        EXPECT_TRUE(_tree_read(tmp.file("worlds")) == before) << log;
    }
}

TEST(ServerMain, EmptyWorldKeyOrAWorldOpenElsewhereEndWithCodeFour)
{
    temp_dir_t tmp;
    std::string log;
    EXPECT_EQ(_run_once(tmp, {"--world="}, &log), 4);
    EXPECT_NE(log.find("No world configured"), std::string::npos);
    EXPECT_NE(log.find("Failed to open the world"), std::string::npos);

    // A world held by a running server cannot be opened by a second one.
    temp_dir_t shared;
    _server_run_t first;
    ASSERT_TRUE(_start(first, shared, {"--world=busy", "--assets-dir=" + std::string(MAPLORN_BASE_ASSETS_DIR)}));
    ASSERT_TRUE(_wait_ready(first, shared));
    temp_dir_t other_logs;
    std::filesystem::create_directories(other_logs.file("logs"));
    _server_run_t second;
    std::vector<std::string> args = {"--world=busy", "--worlds-dir=" + shared.file("worlds"),
                                     "--assets-dir=" + std::string(MAPLORN_BASE_ASSETS_DIR)};
    ASSERT_TRUE(_start(second, other_logs, args));
    _finish(second);
    EXPECT_EQ(second.code, 4);
    kill(first.process->pid, SIGTERM);
    _finish(first);
    EXPECT_EQ(first.code, 0);
}

// A world whose description cannot be read is neither opened nor made anew
// over its folder: the run ends with code 4 and the file keeps its bytes.
TEST(ServerMain, UnreadableWorldFileEndsWithCodeFourAndIsKept)
{
    struct {
        const char *key;
        const char *text;
    } cases[] = {
        {"truncated", "{\"seed\": 12345, \"uuid\": \"0f8e"},
        {"array", "[{\"seed\": 12345}]"},
    };
    for (const auto &c : cases) {
        temp_dir_t tmp;
        std::string file = tmp.file(std::string("worlds/") + c.key + "/world.json");
        tmp.write(std::string("worlds/") + c.key + "/world.json", c.text);
        std::string log;
        EXPECT_EQ(_run_once(tmp, {std::string("--world=") + c.key}, &log), 4) << c.key;
        EXPECT_NE(log.find("'" + file + "' exists but cannot be read"), std::string::npos) << log;
        EXPECT_NE(log.find("Failed to open the world"), std::string::npos) << log;
        EXPECT_EQ(test_read_file(file), c.text) << c.key;
        EXPECT_FALSE(std::filesystem::exists(file + ".tmp")) << c.key;
    }
}

// A name the store could not read back, or a key too long for a folder name,
// ends the run with code 4 and a message that gives the reason.
TEST(ServerMain, NameThatIsNotUtf8OrOverlongKeyEndsWithCodeFour)
{
    temp_dir_t tmp;
    std::string log;
    EXPECT_EQ(_run_once(tmp, {"--world=named", "--world.name=bad\xff"}, &log), 4);
    EXPECT_NE(log.find("Cannot create world 'named': its name is not valid UTF-8"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(tmp.file("worlds/named/world.json")));
    EXPECT_EQ(_run_once(tmp, {"--world=" + std::string(70, 'k')}, &log), 4);
    EXPECT_NE(log.find("too long (70 characters, at most 63)"), std::string::npos) << log;
}

TEST(ServerMain, ConsoleRunsLuaAndSlashCommandsAndPluginsLoad)
{
    temp_dir_t tmp;
    _add_plugin(tmp, "probe");
    _server_run_t run;
    ASSERT_TRUE(_start(run, tmp, {"--assets-dir=" + std::string(MAPLORN_BASE_ASSETS_DIR)}, true));
    ASSERT_TRUE(_wait_ready(run, tmp));
    // Lua lines run on the console's worker: each line's answer is awaited
    // before the next is typed, since an answer that lands mid-echo is drawn
    // over the half-typed line rather than on a line of its own.
    for (const auto &[line, answer] : {std::pair<std::string, std::string>{"1+1\n", "\n2\n"},
                                       {"Blocks.get('base:stone').id\n", "base:stone"},
                                       {"/help\n", "/quit - Stop the application"}}) {
        ASSERT_EQ(process_stdin_write(run.process, line.data(), line.size()), (int64_t)line.size());
        for (int i = 0; i < 500 && run.out.find(answer) == std::string::npos; i++) {
            _drain(run);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    const std::string quit = "/quit\n";
    ASSERT_EQ(process_stdin_write(run.process, quit.data(), quit.size()), (int64_t)quit.size());
    _finish(run);
    EXPECT_EQ(run.code, 0);
    for (const char *expected : {"\n2\n", "base:stone", "/quit - Stop the application", "Shutting down"})
        EXPECT_NE(run.out.find(expected), std::string::npos) << expected << " in:\n" << run.out;
    EXPECT_NE(_log(tmp).find("Loaded plugin '"), std::string::npos);
}

// Writes the whole script into the server's standard input on a thread of its
// own while the caller drains the output (the console echoes what it reads, so
// a writer that does not read would stall both sides), then waits for the end.
static void _pipe_script(_server_run_t &run, const std::string &script)
{
    int64_t written = -1;
    std::thread writer([&] { written = process_stdin_write(run.process, script.data(), script.size()); });
    for (int i = 0; i < 6000 && process_alive_check(run.process, &run.code); i++) {
        _drain(run);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    writer.join();
    _finish(run);
    EXPECT_EQ(written, (int64_t)script.size());
}

// A script far bigger than any input buffer reaches the console whole: every
// line runs, the last one included.
TEST(ServerMain, PipedScriptRunsToItsLastLine)
{
    std::string script = "n = 0\n";
    while (script.size() < 80 * 1024)
        script += "n = n + 1\n";
    size_t lines = (script.size() - 6) / 10;
    script += "print('total=' .. n)\nquit(3)\n";
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        temp_dir_t tmp;
        _server_run_t run;
        ASSERT_TRUE(_start(run, tmp, {}, true));
        _pipe_script(run, script);
        EXPECT_EQ(run.code, 3);
        EXPECT_NE(run.out.find("total=" + std::to_string(lines) + "\n"), std::string::npos)
            << run.out.substr(run.out.size() > 2000 ? run.out.size() - 2000 : 0);
    }
}

// Lines run in the order given: a slash command waits for the Lua lines before
// it, so "/quit" right after them still shows all their output.
TEST(ServerMain, PipedQuitShowsTheOutputOfEveryLineBeforeIt)
{
    for (int count : {1, 1, 1, 1, 1, 1, 1, 1, 200, 200}) {
        SCOPED_TRACE(count);
        std::string script;
        for (int i = 1; i <= count; i++)
            script += "print(('o%04dx'):format(" + std::to_string(i) + "))\n";
        script += "/quit\n";
        temp_dir_t tmp;
        _server_run_t run;
        ASSERT_TRUE(_start(run, tmp, {}, true));
        _pipe_script(run, script);
        EXPECT_EQ(run.code, 0);
        size_t last = 0;
        for (int i = 1; i <= count; i++) {
            char mark[16];
            snprintf(mark, sizeof mark, "o%04dx\n", i);
            size_t at = run.out.find(mark);
            ASSERT_NE(at, std::string::npos) << mark << " missing from:\n" << run.out;
            EXPECT_GT(at, last) << mark << " out of order";
            last = at;
        }
        EXPECT_GT(run.out.find("Shutting down"), last);
    }
}

// The configuration path is the user's: a device node or a folder given as
// "--config" is read at most, never renamed and never replaced by a file.
TEST(ServerMain, ConfigPathThatIsNoFileStaysAsItWas)
{
    for (const std::string kind : {"char device", "directory", "fifo"}) {
        SCOPED_TRACE(kind);
        temp_dir_t tmp;
        std::string node = tmp.file("mynull");
        int made = kind == "char device" ? mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3))
                   : kind == "directory" ? mkdir(node.c_str(), 0755)
                                         : mkfifo(node.c_str(), 0644);
        if (made != 0) {
            ASSERT_EQ(kind, "char device") << strerror(errno);
            continue; // no device nodes without root
        }
        struct stat before;
        ASSERT_EQ(lstat(node.c_str(), &before), 0);
        _server_run_t run;
        ASSERT_TRUE(_start(run, tmp, {"--config", node}));
        ASSERT_TRUE(_wait_ready(run, tmp));
        ASSERT_EQ(kill(run.process->pid, SIGTERM), 0);
        _finish(run);
        EXPECT_EQ(run.code, 0);
        struct stat after;
        ASSERT_EQ(lstat(node.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_rdev, before.st_rdev);
        EXPECT_FALSE(std::filesystem::exists(node + ".bad"));
        std::string log = _log(tmp);
        EXPECT_NE(log.find("is not a regular file; settings will not be written to it"), std::string::npos) << log;
    }
}

// "op" grants for the run it is given to: the configuration file keeps its
// own list, and a second start grants again.
TEST(ServerMain, OperatorGrantHoldsForTheRunAndIsNotWritten)
{
    temp_dir_t tmp;
    const std::string file = "{\n    \"server\": {\n        \"ops\": [\"bob\", 7]\n    }\n}\n";
    tmp.write("server.json", file);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        temp_dir_t logs;
        std::filesystem::create_directories(logs.file("logs"));
        _server_run_t run;
        ASSERT_TRUE(_start(run, logs, {"--config=" + tmp.file("server.json"), "--op=alice"}, true));
        _pipe_script(run, "print('ops=' .. Config.get('server.ops'))\n/quit\n");
        EXPECT_EQ(run.code, 0);
        EXPECT_NE(run.out.find("ops=[\"bob\",\"alice\"]"), std::string::npos) << run.out;
        EXPECT_NE(_log(logs).find("Granted operator to 'alice' for this session"), std::string::npos);
        std::string written = test_read_file(tmp.file("server.json"));
        EXPECT_EQ(written.find("alice"), std::string::npos) << written;
        EXPECT_NE(written.find("\"bob\""), std::string::npos) << written;
        EXPECT_NE(written.find("7"), std::string::npos) << written;
    }
}
