// The simulation thread of the real server program: where the world tick
// starts, "level.json" at shut-down, and the overrun warning.
#include "tests/support/server_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <cstdio>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

static const std::string SERVER = std::string(MAPLORN_BINARY_DIR) + "/server";
static const std::string REAL_ASSETS = std::string(MAPLORN_BASE_ASSETS_DIR);

// "level.json" as the server writes it; the tick, or -1 for any other text.
static long long _level_tick(const std::string &text)
{
    const std::string head = "{\n  \"tick\": ", tail = "\n}\n";
    if (text.size() <= head.size() + tail.size() || text.compare(0, head.size(), head) != 0 ||
        text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
        return -1;
    std::string digits = text.substr(head.size(), text.size() - head.size() - tail.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stoll(digits);
}

struct _overrun_line_t {
    unsigned long long body_ms = 0, period_ms = 0, missed = 0;
    double tps = 0.0;
    unsigned rate = 0, suppressed = 0;
};

// The n-th overrun warning of the log; false when there is none or it does
// not read as one.
static bool _overrun_line(const std::string &log, size_t n, _overrun_line_t *out)
{
    const std::string mark = "Tick overrun: body took ";
    size_t at = log.find(mark);
    for (size_t i = 0; i < n && at != std::string::npos; i++)
        at = log.find(mark, at + mark.size());
    if (at == std::string::npos)
        return false;
    std::string line = log.substr(at, log.find('\n', at) - at);
    int read = sscanf(line.c_str(),
                      "Tick overrun: body took %llu ms of the %llu ms period \xe2\x80\x94 running at %lf of %u tps "
                      "(%llu ticks missed since start)",
                      &out->body_ms, &out->period_ms, &out->tps, &out->rate, &out->missed);
    size_t plus = line.find("(+");
    if (plus != std::string::npos)
        sscanf(line.c_str() + plus, "(+%u suppressed)", &out->suppressed);
    return read == 5;
}

// A world "w" without template assets: the given dimension folders (name and
// "dimension.json" text, listed in name order) and an optional "level.json".
static void _world_write(const temp_dir_t &tmp, const std::string &world_json,
                         const std::vector<std::pair<std::string, std::string>> &dimensions, const char *level)
{
    tmp.write("worlds/w/world.json", world_json);
    for (const auto &[name, text] : dimensions)
        tmp.write("worlds/w/dimensions/" + name + "/dimension.json", text);
    if (level)
        tmp.write("worlds/w/level.json", level);
}

// Starts the server on world "w", waits for the simulation, stops it with
// SIGTERM; returns the log.
static std::string _run_world_w(const temp_dir_t &tmp, int32_t *code)
{
    server_process_t run;
    EXPECT_TRUE(server_process_start(run, SERVER, tmp, tmp.file("assets"), {"--world=w"}));
    EXPECT_TRUE(server_process_wait_log(run, tmp, "Simulation started at", 30000));
    server_process_stop(run, SIGTERM);
    *code = run.code;
    return server_process_log(tmp);
}

TEST(SimulationStart, LevelTickThatIsNoPositiveIntegerStartsAtAFifthOfTheDay)
{
    struct case_t {
        const char *level;
        long long expected;
    } cases[] = {
        {nullptr, 300},           {"{\"tick\": 0}", 300},      {"{\"tick\": -5}", 300}, {"{\"tick\": 12.5}", 300},
        {"{\"tick\": \"9\"}", 300}, {"not json at all", 300}, {"{\"tick\": 12345}", 12345},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.level ? c.level : "(no level.json)");
        temp_dir_t tmp;
        _world_write(tmp, "{\"seed\": 1}", {{"d", "{}"}}, c.level);
        int32_t code = -1;
        std::string log = _run_world_w(tmp, &code);
        EXPECT_EQ(code, 0);
        EXPECT_NE(log.find("Simulation started at 20 tick/s (world tick " + std::to_string(c.expected) + ")"),
                  std::string::npos)
            << log;
        // Whatever was there, shut-down leaves the file in its own form.
        EXPECT_GE(_level_tick(test_read_file(tmp.file("worlds/w/level.json"))), c.expected);
    }
}

TEST(SimulationStart, FirstTickComesFromTheSpawnDimensionsDayLength)
{
    struct case_t {
        const char *world;
        const char *expected;
    } cases[] = {
        {"{\"seed\": 1}", "world tick 200)"},                             // the first dimension
        {"{\"seed\": 1, \"spawn_dimension\": \"b\"}", "world tick 401)"}, // the one named by key
        {"{\"seed\": 1, \"spawn_dimension\": \"zz\"}", "world tick 200)"},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.world);
        temp_dir_t tmp;
        _world_write(tmp, c.world,
                     {{"a", "{\"ambience\": {\"day_length\": 1000}}"}, {"b", "{\"ambience\": {\"day_length\": 2009}}"}},
                     nullptr);
        int32_t code = -1;
        std::string log = _run_world_w(tmp, &code);
        EXPECT_EQ(code, 0);
        EXPECT_NE(log.find(c.expected), std::string::npos) << log;
    }
}

TEST(SimulationStart, NewWorldWithTheRealAssetsStartsAtAFifthOfItsDayAndKeepsCounting)
{
    temp_dir_t tmp;
    server_process_t run;
    ASSERT_TRUE(server_process_start(run, SERVER, tmp, REAL_ASSETS, {"--world=home"}));
    ASSERT_TRUE(server_process_wait_log(run, tmp, "Simulation started at 20 tick/s (world tick 4800)", 30000))
        << server_process_log(tmp);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    server_process_stop(run, SIGINT);
    EXPECT_EQ(run.code, 0);
    long long first = _level_tick(test_read_file(tmp.file("worlds/home/level.json")));
    EXPECT_GT(first, 4800);

    // The next start goes on from the saved tick.
    temp_dir_t logs;
    server_process_t again;
    ASSERT_TRUE(server_process_start(again, SERVER, logs, REAL_ASSETS,
                                     {"--world=home", "--worlds-dir=" + tmp.file("worlds")}));
    ASSERT_TRUE(server_process_wait_log(again, logs, "(world tick " + std::to_string(first) + ")", 30000))
        << server_process_log(logs);
    server_process_stop(again, SIGTERM);
    EXPECT_EQ(again.code, 0);
    EXPECT_GE(_level_tick(test_read_file(tmp.file("worlds/home/level.json"))), first);
}

// The configured rate, held to the key's range of 1 to 120.
TEST(SimulationStart, TickRateComesFromTheConfigurationWithinItsRange)
{
    struct case_t {
        const char *option;
        const char *expected;
    } cases[] = {{"--server.tick-rate=0", "Simulation started at 1 tick/s"},
                 {"--server.tick-rate=120", "Simulation started at 120 tick/s"},
                 {"--server.tick-rate=500", "Simulation started at 120 tick/s"}};
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.option);
        temp_dir_t tmp;
        _world_write(tmp, "{\"seed\": 1}", {{"d", "{}"}}, nullptr);
        server_process_t run;
        ASSERT_TRUE(server_process_start(run, SERVER, tmp, tmp.file("assets"), {"--world=w", c.option}));
        EXPECT_TRUE(server_process_wait_log(run, tmp, c.expected, 30000)) << server_process_log(tmp);
        server_process_stop(run, SIGTERM);
        EXPECT_EQ(run.code, 0);
    }
}

// A "level.json" the server cannot read is not its to replace.
TEST(SimulationStart, UnreadableLevelJsonIsLeftAsItIs)
{
    temp_dir_t tmp;
    _world_write(tmp, "{\"seed\": 1}", {{"d", "{}"}}, nullptr);
    tmp.write("worlds/w/level.json/keep", "mine");
    int32_t code = -1;
    std::string log = _run_world_w(tmp, &code);
    EXPECT_EQ(code, 0);
    EXPECT_NE(log.find("world tick 300)"), std::string::npos) << log;
    EXPECT_EQ(test_read_file(tmp.file("worlds/w/level.json/keep")), "mine");
    EXPECT_FALSE(std::filesystem::exists(tmp.file("worlds/w/level.json.tmp")));
}

// Every tick body takes 120 ms of a 50 ms period: the warning comes at once
// and then once per 5 s, and each overrun skips whole periods rather than
// replaying them. How much longer than 120 ms a body takes depends on the
// machine's load, so the figures are checked against each other.
TEST(SimulationOverrun, SlowTickWarnsOncePerFiveSeconds)
{
    temp_dir_t tmp;
    _world_write(tmp, "{\"seed\": 1}", {{"d", "{}"}}, nullptr);
    setenv("MAPLORN_TEST_SLOW_TICK_MS", "120", 1);
    server_process_t run;
    bool started = server_process_start(run, SERVER, tmp, tmp.file("assets"), {"--world=w"});
    unsetenv("MAPLORN_TEST_SLOW_TICK_MS");
    ASSERT_TRUE(started);
    ASSERT_TRUE(server_process_wait_log(run, tmp, "Simulation started at", 30000));
    ASSERT_TRUE(server_process_wait_log(run, tmp, "Tick overrun: body took ", 30000)) << server_process_log(tmp);
    auto warned_at = std::chrono::steady_clock::now();
    // The next warning is held back for 5 s after the first.
    while (server_process_log_count(tmp, "Tick overrun: body took ") < 2 &&
           std::chrono::steady_clock::now() - warned_at < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto second_at = std::chrono::steady_clock::now();
    server_process_stop(run, SIGTERM);
    EXPECT_EQ(run.code, 0);
    std::string log = server_process_log(tmp);
    EXPECT_GE(second_at - warned_at, std::chrono::milliseconds(4000)) << log;
    EXPECT_EQ(server_process_log_count(tmp, "Tick overrun: body took "), 2u) << log;
    _overrun_line_t first, later;
    ASSERT_TRUE(_overrun_line(log, 0, &first)) << log;
    EXPECT_GE(first.body_ms, 120u);
    EXPECT_EQ(first.period_ms, 50u);
    EXPECT_EQ(first.rate, 20u);
    // The first body ran from the first period on: it missed the whole periods it covered.
    EXPECT_GE(first.missed, first.body_ms / 50);
    EXPECT_LE(first.missed, first.body_ms / 50 + 1);
    // At least 150 ms a tick: under a third of the rate, however slow the machine,
    // and at least two periods missed for each tick run.
    ASSERT_TRUE(_overrun_line(log, 1, &later)) << log;
    EXPECT_GT(later.tps, 0.0);
    EXPECT_LT(later.tps, 9.0);
    unsigned long long overruns = later.suppressed + 2ull;
    EXPECT_GT(later.suppressed, 0u);
    EXPECT_GE(later.missed, 2 * overruns);
}
