// Engine lifecycle: the command-line, logger and configuration edge cases of
// engine_init, and the plug-in manager's place in start-up and shut-down.
#include "engine/engine.h"

#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/logger.h"
#include "tests/fixtures/plugins/plugin_harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>

// Runs the body with the working directory set to the temporary folder.
struct _cwd_guard_t {
    // An empty string marks that the old directory could not be read, in which case the destructor
    // leaves the working directory alone.
    char saved[1024];
    explicit _cwd_guard_t(const std::string &path)
    {
        if (!getcwd(saved, sizeof saved))
            saved[0] = '\0';
        // EXPECT is used because gtest's fatal assertions return from the function, which a
        // constructor does not allow.
        EXPECT_EQ(chdir(path.c_str()), 0);
    }
    // The tests declare the guard after the temp_dir_t, so it is destroyed first and the process
    // has left the folder before the temp_dir_t goes.
    ~_cwd_guard_t()
    {
        if (saved[0]) {
            EXPECT_EQ(chdir(saved), 0);
        }
    }
};

static std::vector<std::string> _files_in(const std::string &dir)
{
    std::vector<std::string> names;
    // With an error code the iterator does not throw for a missing directory; the result is then
    // an empty list.
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec))
        names.push_back(entry.path().filename().string());
    return names;
}

TEST(Engine, EmptyArgumentVectorFailsTheParse)
{
    testing::internal::CaptureStderr();
    engine_t *engine = engine_init(0, nullptr, ENGINE_HOST_SERVER);
    // Pushes out messages the logger still holds, so that they land in stderr before the capture
    // is closed.
    logger_emergency_flush();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(engine, nullptr);
    EXPECT_NE(err.find("Failed to parse command line arguments"), std::string::npos);
}

TEST(Engine, HostKindNamesTheLogFileAndTheConfigurationFile)
{
    struct case_t {
        int32_t host_kind;
        const char *log_prefix;
        const char *config;
    } cases[] = {{ENGINE_HOST_SERVER, "server-", "server.json"}, {ENGINE_HOST_CLIENT, "client-", "config.json"}};
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.config);
        // A new folder for each case keeps the two hosts' files apart, which the check for exactly
        // one log file depends on.
        temp_dir_t tmp;
        _cwd_guard_t cwd(tmp.path());
        // No log or configuration path is given, so the defaults apply and resolve against the
        // working directory set above.
        const char *argv[] = {"test", "--plugins-dir=none"};
        engine_t *engine = engine_init(2, argv, c.host_kind);
        ASSERT_TRUE(engine);
        EXPECT_EQ(engine->host_kind, c.host_kind);
        EXPECT_TRUE(config_persist());
        engine_shutdown(engine);
        EXPECT_TRUE(std::filesystem::exists(tmp.file(c.config)));
        std::vector<std::string> logs = _files_in(tmp.file("logs"));
        ASSERT_EQ(logs.size(), 1u);
        // rfind with position 0 can only match at the start, so a result of 0 means the name
        // begins with the prefix.
        EXPECT_EQ(logs[0].rfind(c.log_prefix, 0), 0u) << logs[0];
        EXPECT_EQ(logs[0].substr(logs[0].size() - 4), ".log");
    }
}

TEST(Engine, NoConfigWinsOverAConfigPath)
{
    temp_dir_t tmp;
    _cwd_guard_t cwd(tmp.path());
    tmp.write("my.json", R"({"probe":{"x":7}})");
    const char *argv[] = {"test", "--no-config", "--config=my.json", "--plugins-dir=none"};
    engine_t *engine = engine_init(4, argv, ENGINE_HOST_SERVER);
    ASSERT_TRUE(engine);
    config_meta_t meta = {};
    ASSERT_TRUE(config_int_register("probe.x", 1, "x", &meta));
    // The file holds 7 and the registered default is 1, so reading 1 proves that the file was not
    // loaded.
    EXPECT_EQ(config_int_get("probe.x"), 1);
    EXPECT_FALSE(config_persist());
    engine_shutdown(engine);
    // Nothing may be written either: the named file keeps its exact text and the default
    // server.json does not appear.
    EXPECT_EQ(test_read_file(tmp.file("my.json")), R"({"probe":{"x":7}})");
    EXPECT_FALSE(std::filesystem::exists(tmp.file("server.json")));
}

TEST(Engine, LogLevelOptionPicksTheStartLevel)
{
    struct case_t {
        const char *argument;
        // The word verbose is not among the levels listed in the option's help text, so the first
        // case shows an unknown word starting the logger at info.
        uint32_t level;
    } cases[] = {{"--log-level=verbose", LOG_INFO}, {"--log-level=warn", LOG_WARN}, {"--log-level=debug", LOG_DEBUG}};
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.argument);
        temp_dir_t tmp;
        // The string needs a name of its own because argv keeps only a pointer into it for the
        // whole engine run.
        std::string logs = "--logs-dir=" + tmp.file("logs");
        const char *argv[] = {"test", c.argument, logs.c_str(), "--no-config", "--plugins-dir=none"};
        engine_t *engine = engine_init(5, argv, ENGINE_HOST_SERVER);
        ASSERT_TRUE(engine);
        ASSERT_TRUE(engine->logger);
        EXPECT_EQ(engine->logger->get_level(), c.level);
        engine_shutdown(engine);
    }
}

TEST(Engine, EngineBannerIsTheFirstLineAfterTheStartBanner)
{
    plugin_harness_t h;
    ASSERT_TRUE(h.start_engine({"--no-config"}));
    h.stop();
    std::string log = h.log();
    size_t start = log.find("=== Session Started ===");
    ASSERT_NE(start, std::string::npos);
    // The character after the newline that ends the start banner begins the next line; the
    // substring then runs up to that line's own newline.
    size_t next = log.find('\n', start) + 1;
    std::string line = log.substr(next, log.find('\n', next) - next);
    EXPECT_NE(line.find("[I][Engine] * Maplorn Engine v"), std::string::npos) << line;
}

TEST(Engine, PluginManagerStartsWithTheEngineAndGoesFirstAtShutdown)
{
    plugin_harness_t h;
    // Plug-ins have to be added before the engine starts, because they are initialized during
    // start-up.
    probe_control_t *probe = h.add("probe", "libprobe.so");
    ASSERT_TRUE(h.start_engine({"--no-config"}));
    EXPECT_EQ(probe->init_calls, 1);
    ASSERT_TRUE(h.engine->plugins);
    // The engine's plug-in table and the free function must lead to the same plug-in.
    EXPECT_EQ(h.engine->plugins->find("probe"), plugins_find("probe"));
    h.stop();
    EXPECT_EQ(probe->shutdown_calls, 1);
    std::string log = h.log();
    size_t plugins = log.find("Plugin manager shut down");
    size_t config = log.find("Shutting down configuration registry");
    ASSERT_NE(plugins, std::string::npos);
    // Positions in the log stand for time: a smaller offset means the plug-in manager went down
    // before the configuration did.
    EXPECT_LT(plugins, config);
    EXPECT_LT(log.find("Plugin manager initialized with 1 plugin(s)"), log.find("Engine initialized successfully"));
}

TEST(Engine, FailedStartTakesEverythingDownSoTheNextStartWorks)
{
    // The error of this failed start is expected, so it is captured and thrown away to keep it out
    // of the test output.
    testing::internal::CaptureStderr();
    EXPECT_EQ(engine_init(0, nullptr, ENGINE_HOST_SERVER), nullptr);
    logger_emergency_flush();
    testing::internal::GetCapturedStderr();
    // Event bus, configuration and command line would refuse a second start
    // (or keep stale options) had the failed one left them running.
    EXPECT_EQ(events_get(), nullptr);
    EXPECT_EQ(config_get(), nullptr);
    EXPECT_EQ(plugins_get(), nullptr);
    plugin_harness_t h;
    probe_control_t *probe = h.add("probe", "libprobe.so");
    ASSERT_TRUE(h.start_engine({"--no-config"}));
    EXPECT_EQ(probe->init_calls, 1);
    h.stop();
    // A module that had survived the failed start would report itself as already initialized in
    // the second run's log.
    EXPECT_EQ(h.log().find("already initialized"), std::string::npos);
}

TEST(Engine, OptionsAreRegisteredInOrderWithTheirDescriptions)
{
    plugin_harness_t h;
    ASSERT_TRUE(h.start_engine({"--no-config"}));
    testing::internal::CaptureStdout();
    // The help has to be printed while the engine runs, since shutdown also takes down the command
    // line parser.
    cmdline_print_help();
    std::string help = testing::internal::GetCapturedStdout();
    h.stop();
    const char *expected = "Available command line options:\n"
                           "  -h, --help: Display this help message\n"
                           "      --version: Display the engine version\n"
                           "  -v, --verbose: Enable verbose output to stdout\n"
                           "  -c, --config: Path to the configuration file\n"
                           "  -l, --log-level: Set the logging level (debug, info, warn, error, fatal)\n"
                           "      --logs-dir: Directory to write log files to\n"
                           "  -n, --no-config: Do not load or persist the configuration file\n"
                           "      --assets-dir: Directory for base assets\n"
                           "      --plugins-dir: Directory to load plugins from\n";
    // Only the beginning is compared, so options listed after the engine's own do not break the
    // test.
    EXPECT_EQ(help.substr(0, strlen(expected)), expected);
}

// The listener writes these on the event thread while the test reads them on its own, hence the
// atomics. The size starts at 99 so that an expected 0 must really have been stored.
struct _engine_init_seen_t {
    std::atomic<int> calls{0};
    std::atomic<uint64_t> size{99};
};

static void _on_engine_init(event_t *event, void *user)
{
    _engine_init_seen_t *seen = (_engine_init_seen_t *)user;
    // The size is stored before the count goes up, so a reader that sees the call also sees its
    // size.
    seen->size = event->size;
    seen->calls++;
}

static bool _listen_for_engine_init(plugin_context_t *ctx, void *user)
{
    uint32_t type = ctx->events.type_register(ctx, "engine:init");
    // A listener id of 0 means the subscription was refused, and the hook then reports failure.
    return ctx->events.listen(ctx, type, _on_engine_init, user) != 0;
}

TEST(Engine, EngineInitIsDispatchedOnceWithoutPayloadAfterThePluginsInit)
{
    // Declared before the harness so that it outlives the plug-in whose listener holds its
    // address.
    _engine_init_seen_t seen;
    plugin_harness_t h;
    h.add_probe(&seen, _listen_for_engine_init);
    ASSERT_TRUE(h.start_engine({"--no-config"}));
    events_flush();
    EXPECT_EQ(seen.calls.load(), 1);
    EXPECT_EQ(seen.size.load(), 0u);
    h.stop();
    // Stopping the engine must not send the event a second time.
    EXPECT_EQ(seen.calls.load(), 1);
}

TEST(Engine, ShutdownTakesTheModulesDownInReverseOrder)
{
    plugin_harness_t h;
    ASSERT_TRUE(h.start_engine({"--no-config"}));
    h.stop();
    std::string log = h.log();
    const char *steps[] = {
        "[D][Engine] Engine shutting down",
        "[D][Engine] Shutting down plugin manager",
        "[D][Plugins] Plugin manager shut down",
        "[D][Engine] Shutting down configuration registry",
        "[D][Engine] Shutting down event bus",
        "[D][Engine] Shutting down command line parser",
        "[D][Engine] Shutting down logger",
    };
    // Each search starts where the previous step was found, so a step logged too early is not
    // found again and the test fails with its name.
    size_t at = 0;
    for (const char *step : steps) {
        size_t found = log.find(step, at);
        ASSERT_NE(found, std::string::npos) << step;
        at = found;
    }
}
