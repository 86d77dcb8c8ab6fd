// The maplorn program end to end: the real binary run headless in a temporary
// folder, against the real server over loopback where a peer is needed.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/process.h"
#include "engine/sockets.h"
#include "tests/support/client_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/net_test_server.h"
#include "tests/support/test_support.h"

namespace {

// One run of the client with its folders inside tmp, where it finds no
// "./server" to launch.
using client_run_t = client_process_t;

// A sanitized client's start-up on a loaded machine has taken more than the
// 20 s a log wait gives by default.
const int _start_bound_ms = 120000;

// Picks the id out of the text by searching, without parsing JSON: {"player": {"id": "ab"}} gives
// ab. It takes the first "id" key in the text and expects a quoted value after it. Without such a
// key the result is empty, which fails the caller's length check.
std::string player_id_of(const std::string &config_text)
{
    size_t at = config_text.find("\"id\"");
    if (at == std::string::npos)
        return "";
    // The search starts at the colon, so the quote that closes the key is not taken for the one
    // that opens the value.
    size_t open = config_text.find('"', config_text.find(':', at));
    size_t close = config_text.find('"', open + 1);
    return config_text.substr(open + 1, close - open - 1);
}

// Takes the display away from the programs this test starts, as on a
// machine without one.
struct no_display_t {
    // The old values, with had telling a variable that was unset from one that was set but empty.
    std::string saved[2];
    bool had[2] = {false, false};
    static constexpr const char *names[2] = {"DISPLAY", "WAYLAND_DISPLAY"};
    // Changes this process's own environment, which child processes inherit. Each value is copied
    // before unsetenv(), because the pointer from getenv() need not stay valid after it.
    no_display_t()
    {
        for (int i = 0; i < 2; i++) {
            const char *value = getenv(names[i]);
            had[i] = value != nullptr;
            saved[i] = value ? value : "";
            unsetenv(names[i]);
        }
    }
    // Sets back only what was there before. As a destructor it also runs when a failed ASSERT
    // leaves the test early, so later tests find the display again.
    ~no_display_t()
    {
        for (int i = 0; i < 2; i++)
            if (had[i])
                setenv(names[i], saved[i].c_str(), 1);
    }
};

} // namespace

// With no display, a client that tried to open a window first could not end with 0.
TEST(ClientProgram, VersionAndHelpPrintAndExitZero)
{
    no_display_t no_display;
    struct option_case_t {
        std::vector<std::string> options;
        const char *printed;
    };
    // Both are answered before any window is tried.
    const option_case_t cases[] = {{{"--version"}, "Maplorn"},
                                   {{"--help"}, "--connect"},
                                   {{"--headless", "--help"}, "--connect"}};
    for (const option_case_t &c : cases) {
        temp_dir_t tmp;
        client_run_t run;
        ASSERT_TRUE(run.start(tmp, c.options));
        // No signal is sent, so the program has to end by itself.
        ASSERT_TRUE(run.finish()) << c.options.back();
        EXPECT_EQ(run.code, 0) << c.options.back();
        EXPECT_NE(run.out.find(c.printed), std::string::npos) << c.options.back() << ": " << run.out;
    }
}

TEST(ClientProgram, UnknownOptionWarnsOnceNamingTheClosestAndTheClientRuns)
{
    temp_dir_t tmp;
    client_run_t run;
    // The same misspelt option is given twice with different values, to show that the warning
    // comes once per name and not once per use.
    ASSERT_TRUE(run.start(tmp, {"--headless", "--cache.disk-mb=64", "--conect=127.0.0.1:1", "--conect=127.0.0.1:2",
                                "--nosuchthing"}));
    ASSERT_TRUE(run.wait_log("Starting main loop (headless=true)", _start_bound_ms));
    // Waited for as well as the main loop, so that SIGTERM cannot end the client before this
    // warning is logged.
    ASSERT_TRUE(run.wait_log("Unknown option --nosuchthing"));
    run.signal(SIGTERM);
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(run.code, 0);
    std::string log = run.log();
    EXPECT_EQ(count_of(log, "Unknown option --conect (did you mean --connect?)"), 1u) << log;
    // The newline is part of the match, so a suggestion after the name would fail it: nothing is
    // close enough to propose.
    EXPECT_EQ(count_of(log, "Unknown option --nosuchthing\n"), 1u) << log;
    // The cache cap is registered after the parse, yet known by the check.
    EXPECT_EQ(count_of(log, "Unknown option"), 2u) << log;
}

TEST(ClientProgram, WindowedWithoutGraphicsExitsThreeAndSaysWhy)
{
    no_display_t no_display;
    temp_dir_t tmp;
    client_run_t run;
    run.env = {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"};
    // Without --headless the client takes the windowed path, which needs a display.
    ASSERT_TRUE(run.start(tmp, {}));
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(run.code, 3);
    EXPECT_NE(run.log().find("Failed to initialize graphics"), std::string::npos);
    // The reason reaches the terminal as well as the log file.
    EXPECT_NE(run.out.find("maplorn: Failed to initialize graphics"), std::string::npos) << run.out;
}

// The signal is sent only once the main loop is logged, so the test covers a running client and
// not one still starting. The log must name the signal by number, such as 2 for SIGINT.
TEST(ClientProgram, SignalsEndTheHeadlessLoopWithZero)
{
    for (int number : {SIGINT, SIGTERM}) {
        temp_dir_t tmp;
        client_run_t run;
        ASSERT_TRUE(run.start(tmp, {"--headless"}));
        ASSERT_TRUE(run.wait_log("Starting main loop (headless=true)", _start_bound_ms));
        run.signal(number);
        ASSERT_TRUE(run.finish());
        EXPECT_EQ(run.code, 0) << number;
        EXPECT_NE(run.log().find("Received signal (" + std::to_string(number) + "). Shutting down..."),
                  std::string::npos);
    }
}

TEST(ClientProgram, ConnectsToTheRealServerAndQuitsFromExec)
{
    temp_dir_t server_tmp, tmp;
    net_test_server_t server;
    // The server comes first because its port goes into the client's command line.
    ASSERT_TRUE(server.start(server_tmp, {"--server.spawn-pregen-radius=0"}));
    // Gives a name but no id, so the client has to make an identity before it can connect.
    tmp.write("config.json", "{\"player\": {\"name\": \"Ada\"}}");
    // The script waits until the handshake has been answered, then quits.
    tmp.write("wait.lua", "while true do\n"
                          "  local f = io.open('" + tmp.file("go") + "')\n"
                          "  if f then f:close() break end\n"
                          "  wait(0.02)\n"
                          "end\n"
                          "quit(0)\n");
    client_run_t run;
    ASSERT_TRUE(run.start(tmp, {"--headless", "--connect=127.0.0.1:" + std::to_string(server.port),
                                "--exec=" + tmp.file("wait.lua")}));
    // These are EXPECTs, so that a missing line does not skip the write of go further down, which
    // the script needs to quit.
    EXPECT_TRUE(run.wait_log("Starting main loop (headless=true)", _start_bound_ms));
    EXPECT_TRUE(run.wait_log("Connecting to 127.0.0.1:" + std::to_string(server.port) + " as 'Ada'"));
    EXPECT_TRUE(run.wait_log("handshaking"));
    EXPECT_TRUE(run.wait_log("Handshake accepted, playing as "));
    EXPECT_TRUE(server.wait_log("Player 'Ada' connected"));
    // An empty file is enough, since the script only checks that it opens.
    tmp.write("go", "");
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(run.code, 0);
    // Waited for after the client has ended, as the server may notice the lost player a little
    // later.
    EXPECT_TRUE(server.wait_log("Player 'Ada' disconnected"));
}

TEST(ClientProgram, BadAddressLogsAndKeepsRunning)
{
    // A port that was free a moment ago has no listener, so a connection to it is refused.
    uint16_t closed_port = net_test_free_port();
    struct address_case_t {
        std::string address;
        std::string logged;
    };
    // One port above the limit of 65535, one address without a host, and one well-formed address
    // where nobody listens. The first two fail on the text alone, the third only when connecting.
    const address_case_t cases[] = {
        {"127.0.0.1:70000", "Cannot connect to '127.0.0.1:70000'"},
        {":5000", "Cannot connect to ':5000'"},
        {"127.0.0.1:" + std::to_string(closed_port), "Connection refused"},
    };
    for (const address_case_t &c : cases) {
        temp_dir_t tmp;
        client_run_t run;
        ASSERT_TRUE(run.start(tmp, {"--headless", "--connect=" + c.address}));
        EXPECT_TRUE(run.wait_log(c.logged)) << c.address << "\n" << run.log();
        EXPECT_TRUE(run.wait_log("Starting main loop (headless=true)", _start_bound_ms));
        // Tells a client that carries on from one that logged the error and then ended.
        EXPECT_TRUE(process_alive_check(run.process, nullptr)) << c.address;
        run.signal(SIGTERM);
        ASSERT_TRUE(run.finish());
        EXPECT_EQ(run.code, 0);
    }
}

TEST(ClientProgram, IdentityIsMadeOnceAndKeptAcrossRuns)
{
    // Shared by both passes, so the second run starts from the configuration the first one left.
    temp_dir_t tmp;
    // The id is malformed and must be replaced in the first pass. The second pass must then keep
    // the replacement.
    tmp.write("config.json", "{\"player\": {\"id\": \"not-a-uuid\", \"name\": \"\"}}");
    std::string first_id;
    for (int pass = 0; pass < 2; pass++) {
        client_run_t run;
        // The identity is read before the address is parsed.
        ASSERT_TRUE(run.start(tmp, {"--headless", "--connect=127.0.0.1:70000"}));
        // Once this line is logged the identity has been read, so the client can be stopped
        // without a server.
        ASSERT_TRUE(run.wait_log("Cannot connect to"));
        run.signal(SIGTERM);
        ASSERT_TRUE(run.finish());
        std::string id = player_id_of(test_read_file(tmp.file("config.json")));
        // A uuid in text form has 32 hex digits and 4 hyphens. The malformed id has 10 characters,
        // so it cannot pass if it was left in place.
        ASSERT_EQ(id.size(), 36u) << id;
        if (pass == 0)
            first_id = id;
        else
            EXPECT_EQ(id, first_id);
    }
}

// The script is never written, so reading it fails. That must cost a log line and not the run.
TEST(ClientProgram, MissingExecScriptIsLoggedAndTheClientRuns)
{
    temp_dir_t tmp;
    client_run_t run;
    ASSERT_TRUE(run.start(tmp, {"--headless", "--exec=" + tmp.file("absent.lua")}));
    EXPECT_TRUE(run.wait_log("Cannot read --exec script '" + tmp.file("absent.lua") + "'"));
    EXPECT_TRUE(run.wait_log("Starting main loop (headless=true)", _start_bound_ms));
    run.signal(SIGINT);
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(run.code, 0);
}

TEST(ClientProgram, ExecQuitCodeBecomesTheExitCode)
{
    temp_dir_t tmp;
    tmp.write("quit.lua", "quit(7)\n");
    client_run_t run;
    ASSERT_TRUE(run.start(tmp, {"--headless", "--exec=" + tmp.file("quit.lua")}));
    // The script alone ends the client, with no signal from the test. Seven cannot be mistaken for
    // the 0 of a normal end.
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(run.code, 7);
}

TEST(ClientProgram, ExecOutputReachesTheConsole)
{
    temp_dir_t tmp;
    tmp.write("hello.lua", "print('hello from exec')\nquit(0)\n");
    client_run_t run;
    ASSERT_TRUE(run.start(tmp, {"--headless", "--exec=" + tmp.file("hello.lua")}));
    // The output is looked at only after the process has ended, when all of it has been printed.
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(run.code, 0);
    EXPECT_NE(run.out.find("hello from exec"), std::string::npos) << run.out;
}

TEST(ClientProgram, LaunchCreatesTheWorldOrSaysWhyNot)
{
    struct launch_case_t {
        std::vector<std::string> options;
        std::vector<std::string> logged;
        bool created;
    };
    // A world that does not exist is created when a seed or a name comes with --launch, even if
    // the seed is unusable as in '12x'. Given only a key, as with gamma, the launch is refused and
    // no folder appears. The folder takes the key, beta, while the name shown is 'Beta Land'.
    const launch_case_t cases[] = {
        {{"--launch=alpha", "--world.seed=12x"},
         {"--world.seed '12x' is not an integer, ignored", "World 'alpha' created as 'alpha'",
          "Server executable not found or not executable at ./server", "Cannot launch singleplayer world 'alpha'"},
         true},
        {{"--launch=beta", "--world.name=Beta Land", "--world.seed=-42"}, {"World 'beta' created as 'Beta Land'"}, true},
        {{"--launch=gamma"}, {"Cannot launch singleplayer world 'gamma': no such world folder"}, false},
    };
    for (const launch_case_t &c : cases) {
        temp_dir_t tmp;
        client_run_t run;
        std::vector<std::string> options = {"--headless"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        ASSERT_TRUE(run.start(tmp, options));
        // A failed launch does not stop the program.
        ASSERT_TRUE(run.wait_log("Starting main loop (headless=true)", _start_bound_ms));
        // Read without waiting, because the launch is dealt with before the main loop starts.
        for (const std::string &line : c.logged)
            EXPECT_NE(run.log().find(line), std::string::npos) << line << "\n" << run.log();
        run.signal(SIGTERM);
        ASSERT_TRUE(run.finish());
        EXPECT_EQ(run.code, 0);
        // Strips the 9 characters of the option, so "--launch=alpha" gives alpha. The launch
        // option therefore has to stand first in each case.
        std::string key = c.options[0].substr(strlen("--launch="));
        EXPECT_EQ(std::filesystem::exists(tmp.file("worlds/" + key)), c.created) << key;
    }
}

namespace {

// The one server folder a run's cache holds.
std::string cache_folder_of(const temp_dir_t &tmp)
{
    // With an error code, a cache folder that does not exist gives an empty loop and an empty
    // result, where the plain form would throw.
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(tmp.file("cache/servers"), ec))
        if (entry.is_directory())
            return entry.path().string();
    return "";
}

} // namespace

// Three runs share one client folder: the first has an empty cache, the second finds everything
// there, and the third lacks one bundle that was deleted in between.
TEST(ClientProgram, SyncsAssetsOnceThenOnlyWhatTheCacheLacks)
{
    temp_dir_t server_tmp, tmp;
    // The server's assets plus a command script, which must never run on the client.
    std::filesystem::copy(std::string(MAPLORN_BASE_ASSETS_DIR), server_tmp.file("assets"),
                          std::filesystem::copy_options::recursive);
    // If this ran on the client it would leave ran.txt behind, which the end of the test looks
    // for.
    server_tmp.write("assets/evil/scripts/commands.lua", "local f = io.open('ran.txt', 'w') f:write('x') f:close()\n");
    net_test_server_t server;
    ASSERT_TRUE(server.start(server_tmp, {"--assets-dir=" + server_tmp.file("assets")}));
    std::string address = "--connect=127.0.0.1:" + std::to_string(server.port);
    // The lines expected of each pass, by index. The first pass gives no count of received
    // bundles, since that depends on the shipped assets, while the later ones must be exactly 0
    // and 1.
    const std::vector<std::string> passes[] = {
        {"Requested assets (0 cached bundle(s))", "Receiving ", "Asset sync complete ("},
        {", already in sync)", "Receiving 0 asset bundle(s)", "Asset sync complete (0 bundle(s) stored, 0 dropped)"},
        {"Asset cache is missing 1 of ", "Receiving 1 asset bundle(s)",
         "Asset sync complete (1 bundle(s) stored, 0 dropped)"},
    };
    std::string folder;
    for (size_t pass = 0; pass < 3; pass++) {
        // Old logs would satisfy the waits below with lines from the pass before.
        std::filesystem::remove_all(tmp.file("logs"));
        client_run_t run;
        ASSERT_TRUE(run.start(tmp, {"--headless", address}));
        for (const std::string &line : passes[pass])
            EXPECT_TRUE(run.wait_log(line)) << pass << ": " << line << "\n" << run.log();
        EXPECT_TRUE(run.wait_log("Registry sync complete")) << pass;
        EXPECT_TRUE(run.wait_log("Command script 'evil:scripts/commands' came from a server, not run")) << pass;
        // No line of the run may have the error level, so refusing the script must not be logged
        // as an error.
        EXPECT_EQ(run.log().find("][E]["), std::string::npos) << pass << "\n" << run.log();
        run.signal(SIGTERM);
        ASSERT_TRUE(run.finish());
        EXPECT_EQ(run.code, 0) << pass;
        folder = cache_folder_of(tmp);
        ASSERT_FALSE(folder.empty());
        EXPECT_TRUE(std::filesystem::exists(folder + "/last_used"));
        // The script is stored like any other asset, though the client refuses to run it.
        EXPECT_TRUE(std::filesystem::exists(folder + "/evil/scripts/commands.lua"));
        std::string manifest = test_read_file(folder + "/manifest.json");
        EXPECT_NE(manifest.find("\"base/climates/desert.json\":"), std::string::npos) << manifest;
        // After the warm pass one bundle goes missing; the last pass fetches it again.
        if (pass == 1) {
            // Fails when the file was not there to remove, as the last pass would then have
            // nothing to fetch.
            ASSERT_TRUE(std::filesystem::remove(folder + "/base/climates/desert.json"));
        }
    }
    // It was deleted after the second pass, so its presence shows that the third one stored it
    // again.
    EXPECT_TRUE(std::filesystem::exists(folder + "/base/climates/desert.json"));
    EXPECT_FALSE(std::filesystem::exists(tmp.file("ran.txt")));
    // The folder is named by the world's uuid, not by the address.
    EXPECT_EQ(std::filesystem::path(folder).filename().string().size(), 36u);
}

namespace {

// Every file and folder under root with its bytes, but the logs and the
// configuration file, which the application's start writes before any check.
std::map<std::string, std::string> data_tree_read(const std::string &root)
{
    // Keyed by full path, so two reads can be compared only if they have the same root.
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Only at the top level: a folder named logs further down is still recorded.
        if (it.depth() == 0 && (it->path().filename() == "logs" || it->path().filename() == "config.json")) {
            // Skipping the entry alone would still lead into the logs folder, and its files would
            // be recorded.
            it.disable_recursion_pending();
            continue;
        }
        // Folders get an entry too, so one that is created empty also shows up as a change.
        files[it->path().string()] = it->is_regular_file() ? test_read_file(it->path().string()) : "(folder)";
    }
    return files;
}

// The paths whose bytes differ between two reads, or that only one holds.
std::string data_tree_changes(const std::map<std::string, std::string> &a, const std::map<std::string, std::string> &b)
{
    // Goes through both maps, since a new path shows only in the second. Removed and changed paths
    // are listed plainly, new ones with a mark, and an empty result means the reads are equal.
    std::string out;
    for (const auto &[path, bytes] : a)
        if (!b.count(path) || b.at(path) != bytes)
            out += path + "\n";
    for (const auto &entry : b)
        if (!a.count(entry.first))
            out += entry.first + " (new)\n";
    return out;
}

} // namespace

// The base content comes only through libplain: without it in the plug-in
// folder, or with it disabled, the client says the content is missing and
// ends with code 2, creating or changing nothing in its folders; with it, the
// client gets past the check.
TEST(ClientProgram, WithoutTheBaseContentPluginTheClientStopsAndChangesNothing)
{
    temp_dir_t tmp;
    tmp.write("config.json", "{\"player\": {\"name\": \"Ada\"}}");
    std::filesystem::create_directories(tmp.file("plugins"));
    // Works on a copy of the built plug-in, because the test moves its folder about.
    std::filesystem::copy(std::string(MAPLORN_BINARY_DIR) + "/plugins/vanilla", tmp.file("plugins/vanilla"),
                          std::filesystem::copy_options::recursive);
    {
        // The run that must succeed. It shows that the plug-in is enough to pass the check, and
        // leaves a world that the failing runs must not touch.
        client_run_t run;
        // Set here and in the failing runs alike, so the plug-in folder and the enable option are
        // what separates them.
        run.source_assets = false;
        // A world of its own to keep; the launch itself fails without "./server".
        ASSERT_TRUE(run.start(tmp, {"--headless", "--launch=home", "--world.seed=5"}));
        ASSERT_TRUE(run.wait_log("Starting main loop (headless=true)", _start_bound_ms)) << run.log();
        run.signal(SIGTERM);
        ASSERT_TRUE(run.finish());
        ASSERT_EQ(run.code, 0) << run.log();
        EXPECT_EQ(run.log().find("The base content is missing"), std::string::npos) << run.log();
        ASSERT_TRUE(std::filesystem::exists(tmp.file("worlds/home")));
    }
    // The first case needs the client's plug-in folder to be absent, and the last one needs its
    // content again.
    std::filesystem::rename(tmp.file("plugins"), tmp.file("kept"));
    std::filesystem::create_directories(tmp.file("plugins_empty"));
    struct {
        const char *name;
        const char *plugins; // the folder the run's plug-in folder is, or null for none
        std::vector<std::string> args;
    } cases[] = {
        {"no plug-in folder", nullptr, {}},
        {"an empty plug-in folder", "plugins_empty", {}},
        {"plug-in disabled", "kept", {"--plugins.vanilla.enable=false"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Gives the case's folder the name the client looks for. The first case has none and
        // leaves the name free.
        if (c.plugins)
            std::filesystem::rename(tmp.file(c.plugins), tmp.file("plugins"));
        // Taken after the rename, so that the test's own move does not count as a change made by
        // the client.
        const std::map<std::string, std::string> before = data_tree_read(tmp.path());
        // Removes what earlier runs logged, so that the count of one below concerns this run
        // alone. The tree comparison leaves logs out, so it is not affected.
        std::filesystem::remove_all(tmp.file("logs"));
        client_run_t run;
        run.source_assets = false;
        std::vector<std::string> args = {"--headless"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(run.start(tmp, args));
        // No signal is sent: the client has to stop by itself at the check.
        ASSERT_TRUE(run.finish());
        const std::string log = run.log();
        EXPECT_EQ(run.code, 2) << log;
        // The wording is the same for a missing and a disabled plug-in, so one text serves all
        // three cases. It must be logged exactly once.
        EXPECT_EQ(count_of(log, "The base content is missing: the plugin \"vanilla\" (libplain.so) is not in '" +
                                    tmp.file("plugins") + "' or is disabled"),
                  1u)
            << log;
        EXPECT_EQ(log.find("Starting main loop"), std::string::npos) << log;
        EXPECT_EQ(data_tree_changes(before, data_tree_read(tmp.path())), "");
        // Puts the folder back under its own name, so that the next case can use the name plugins.
        if (c.plugins)
            std::filesystem::rename(tmp.file("plugins"), tmp.file(c.plugins));
    }
}
