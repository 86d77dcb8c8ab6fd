/*
 * Checks the logger by running it against temporary directories and reading back the log file,
 * standard output and standard error. It covers lines held before the start and after shutdown,
 * level and verbose settings, throttled call sites, concurrent writers and the record of the last
 * error. The logger is one instance for the whole process, so the fixture resets it around each
 * test. Small helpers find the single log file, split it into lines and strip the time, which
 * leaves text that can be compared exactly.
 */
#include "engine/logger.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

// The line without its "[HH:MM:SS]" prefix; "!" + line when it has none.
static std::string _untimed(const std::string &line)
{
    // A 'd' stands for any digit; the other characters must match as they are.
    static const char shape[] = "[dd:dd:dd]";
    if (line.size() < 10)
        return "!" + line;
    for (size_t i = 0; i < 10; i++) {
        bool ok = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
        if (!ok)
            return "!" + line;
    }
    return line.substr(10);
}

// "client-YYYY-MM-DD_HH-MM-SS.log" with digits where the shape has 'd'.
static bool _file_name_shaped(const std::string &name, const std::string &kind)
{
    std::string shape = kind + "-dddd-dd-dd_dd-dd-dd.log";
    if (name.size() != shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); i++) {
        bool digit = name[i] >= '0' && name[i] <= '9';
        // A 'd' within the kind is an ordinary letter; it means a digit only in the part after it.
        if (shape[i] == 'd' && i >= kind.size() ? !digit : name[i] != shape[i])
            return false;
    }
    return true;
}

// Brings the process-wide logger back to "never started": threshold info,
// verbose off, nothing held.
static void _logger_reset(void)
{
    // The last test may have left verbose mode on, so whatever the shutdown prints is swallowed
    // here.
    testing::internal::CaptureStdout();
    logger_shutdown();
    testing::internal::GetCapturedStdout();
    {
        temp_dir_t scratch;
        // The level and verbose flag outlast a shutdown, so a short run with the default values is
        // what puts them back. The inner block removes the directory only after the logger has let
        // go of it.
        logger_init(scratch.path().c_str(), LOG_INFO, false, "setup");
        logger_shutdown();
    }
    // Called for its side effect: it takes the held lines away, and the result is dropped.
    log_held_lines();
}

// A call site's state outlives one run of a test under --gtest_repeat.
static void _throttle_reset(log_throttle_t *site)
{
    site->next_ms.store(0);
    site->suppressed.store(0);
}

// The only log file in dir (empty when there is none or several).
static std::string _log_file_in(const std::string &dir)
{
    std::vector<std::string> found;
    // With an error code, a directory that does not exist gives an empty loop instead of an
    // exception.
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(dir, ec))
        if (entry.path().extension() == ".log")
            found.push_back(entry.path().string());
    // Several files also give an empty path, so a test fails instead of reading an arbitrary one.
    return found.size() == 1 ? found[0] : std::string();
}

// Splits at newlines. A final newline adds no empty entry, but a leading one does: "\na\n" gives
// "" and "a", which is why the first line of a log file shows up as empty below.
static std::vector<std::string> _lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Resets on both sides: before, so a test does not depend on what ran earlier, and after, so the
// log file is closed before dir is removed as a member.
class Logger : public testing::Test {
protected:
    void SetUp() override { _logger_reset(); }
    void TearDown() override { _logger_reset(); }
    temp_dir_t dir;
};

TEST_F(Logger, HeldInfoLineFollowsBannerAndHeldDebugLineIsDropped)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // With no directory given, the logger writes to "logs" under the working directory, so the
    // test moves into its own temporary one.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);

    // Neither line can be judged yet, so both are held. The threshold given to logger_init then
    // decides: info stays, debug goes.
    logger_log(LOG_DEBUG, "Test", "debug before start");
    logger_log(LOG_INFO, "Test", "info before start %d", 42);
    testing::internal::CaptureStdout();
    logger_api_t *api = logger_init(nullptr, LOG_INFO, false, "client");
    std::string out = testing::internal::GetCapturedStdout();
    logger_log(LOG_WARN, "Config", "after start");
    // Moves back before the checks, so that a failed ASSERT below cannot leave the process in a
    // directory about to be removed.
    ASSERT_EQ(chdir(cwd), 0);

    ASSERT_NE(api, nullptr);
    EXPECT_EQ(logger_get(), api);
    EXPECT_EQ(out, "");
    std::string path = _log_file_in(dir.file("logs"));
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(_file_name_shaped(fs::path(path).filename().string(), "client")) << path;
    std::vector<std::string> lines = _lines(test_read_file(path));
    // An empty line, the banner, the held line and the later one. The "initialized" line is
    // missing because it has debug level.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(_untimed(lines[1]), "[I][Logger] === Session Started ===");
    EXPECT_EQ(_untimed(lines[2]), "[I][Test] info before start 42");
    EXPECT_EQ(_untimed(lines[3]), "[W][Config] after start");
}

TEST_F(Logger, VerboseWritesHeldAndLaterLinesToStdoutAndFile)
{
    logger_log(LOG_ERROR, "Test", "held");
    testing::internal::CaptureStdout();
    logger_init(dir.path().c_str(), LOG_DEBUG, true, "server");
    logger_log(LOG_DEBUG, "Test", "later");
    std::string out = testing::internal::GetCapturedStdout();

    std::vector<std::string> stdout_lines = _lines(out);
    // Three lines and no banner: the session banner goes to the file alone. The held line comes
    // first, ahead of the logger's own message.
    ASSERT_EQ(stdout_lines.size(), 3u);
    EXPECT_EQ(_untimed(stdout_lines[0]), "[E][Test] held");
    EXPECT_EQ(_untimed(stdout_lines[1]), "[D][Logger] Logger initialized with level D");
    EXPECT_EQ(_untimed(stdout_lines[2]), "[D][Test] later");

    std::string path = _log_file_in(dir.path());
    ASSERT_FALSE(path.empty());
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(fs::path(path).filename().string().rfind("server-", 0), 0u);
    std::string file = test_read_file(path);
    EXPECT_NE(file.find("=== Session Started ===\n"), std::string::npos);
    // Searching for the joined text proves that the three lines stand together in the file, in the
    // same order and with the same times as on standard output.
    EXPECT_NE(file.find(stdout_lines[0] + "\n" + stdout_lines[1] + "\n" + stdout_lines[2] + "\n"), std::string::npos);
}

TEST_F(Logger, UncreatableDirectoryLeavesNoFileAndForcesVerbose)
{
    // A path below a regular file cannot be created whatever rights the user has, so the failure
    // does not depend on who runs the test.
    dir.write("blocker", "a file, not a directory");
    std::string bad = dir.file("blocker/logs");
    testing::internal::CaptureStdout();
    // Asks for verbose off. The logger turns it on anyway, since without a file standard output is
    // the one place left for the lines.
    logger_api_t *api = logger_init(bad.c_str(), LOG_INFO, false, "client");
    logger_log(LOG_INFO, "Test", "still visible");
    std::string out = testing::internal::GetCapturedStdout();

    ASSERT_NE(api, nullptr);
    EXPECT_TRUE(api->is_verbose());
    EXPECT_NE(out.find("[W][Logger] Failed to create logger directory: " + bad), std::string::npos);
    EXPECT_NE(out.find("[I][Test] still visible"), std::string::npos);
    EXPECT_FALSE(fs::exists(bad));
}

// A link planted under the run's log file name is refused, not written
// through: the lines go to standard output instead.
TEST_F(Logger, LogFileThatIsASymbolicLinkIsRefused)
{
    dir.write("victim", "precious");
    std::string logs = dir.file("logs");
    ASSERT_TRUE(fs::create_directories(logs));
    // Every name the next few seconds can give.
    time_t now = time(nullptr);
    // The name contains the second in which the logger starts, so links are laid for five seconds,
    // now to now + 4. A start later than that would miss them.
    for (time_t t = now; t < now + 5; t++) {
        struct tm tmv;
        localtime_r(&t, &tmv);
        char name[64];
        strftime(name, sizeof name, "server-%Y-%m-%d_%H-%M-%S.log", &tmv);
        ASSERT_EQ(symlink(dir.file("victim").c_str(), (logs + "/" + name).c_str()), 0);
    }
    testing::internal::CaptureStdout();
    logger_api_t *api = logger_init(logs.c_str(), LOG_INFO, false, "server");
    logger_log(LOG_INFO, "Test", "not into the target");
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(api, nullptr);
    EXPECT_TRUE(api->is_verbose());
    EXPECT_NE(out.find("Refusing to write the log file '" + logs + "/server-"), std::string::npos) << out;
    EXPECT_NE(out.find("': it is a symbolic link"), std::string::npos) << out;
    // The target must keep its content; a write through the link would have changed it.
    EXPECT_EQ(test_read_file(dir.file("victim")), "precious");
}

TEST_F(Logger, LinePrefixesAndLevelLetters)
{
    logger_init(dir.path().c_str(), LOG_DEBUG, false, "client");
    // The value 9 matches no level and is printed as '?', and a null tag drops its brackets
    // altogether.
    struct {
        uint32_t level;
        const char *tag;
        const char *expected; // after the time
    } cases[] = {
        {LOG_DEBUG, "A", "[D][A] m"}, {LOG_INFO, "A", "[I][A] m"}, {LOG_WARN, "A", "[W][A] m"},
        {LOG_ERROR, "A", "[E][A] m"}, {LOG_FATAL, "A", "[F][A] m"}, {9, "A", "[?][A] m"},
        {LOG_WARN, nullptr, "[W] m"}, {LOG_INFO, "Plugin.demo", "[I][Plugin.demo] m"},
    };
    for (const auto &c : cases)
        logger_log(c.level, c.tag, "m");
    std::vector<std::string> lines = _lines(test_read_file(_log_file_in(dir.path())));
    // Empty line, banner, "initialized" debug line, then ours.
    ASSERT_EQ(lines.size(), 3 + sizeof(cases) / sizeof(cases[0]));
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
        EXPECT_EQ(_untimed(lines[3 + i]), cases[i].expected);
}

TEST_F(Logger, TableSlotsSetLevelAndVerbose)
{
    logger_api_t *api = logger_init(dir.path().c_str(), LOG_DEBUG, false, "client");
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->log, &logger_log);
    EXPECT_EQ(api->get_level(), (uint32_t)LOG_DEBUG);
    // The message about the change has debug level and is still expected in the file, so it has to
    // be logged before the new threshold applies.
    api->set_level(LOG_WARN);
    EXPECT_EQ(api->get_level(), (uint32_t)LOG_WARN);
    logger_log(LOG_INFO, "Test", "below threshold");
    api->log(LOG_ERROR, "Test", "through the table");
    EXPECT_FALSE(api->is_verbose());
    testing::internal::CaptureStdout();
    api->set_verbose(true);
    logger_log(LOG_WARN, "Test", "to stdout");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(api->is_verbose());

    std::string file = test_read_file(_log_file_in(dir.path()));
    EXPECT_NE(file.find("[D][Logger] Setting log level to W"), std::string::npos);
    // Info lies below warn, so the line must be gone, while the error sent through the table
    // passes.
    EXPECT_EQ(file.find("below threshold"), std::string::npos);
    EXPECT_NE(file.find("[E][Test] through the table"), std::string::npos);
    // Logged at debug, under the warn threshold now.
    EXPECT_EQ(file.find("Setting verbose mode"), std::string::npos);
    EXPECT_NE(out.find("[W][Test] to stdout"), std::string::npos);
    EXPECT_NE(file.find("[W][Test] to stdout"), std::string::npos);
}

TEST_F(Logger, ThrottledCallsWithinIntervalGiveOneLineThenSuppressedCount)
{
    logger_init(dir.path().c_str(), LOG_INFO, false, "client");
    // Static, as a throttled call site keeps its state between calls; the reset makes the test
    // repeatable.
    static log_throttle_t site;
    _throttle_reset(&site);
    for (int i = 0; i < 10; i++)
        logger_log_throttled(&site, 3600 * 1000, LOG_WARN, "Net", "queue full (%d)", i);
    // Stand in for the interval running out.
    site.next_ms.store(0);
    // Lets message 10 through with "(+9 suppressed)" and starts the count again, so the next call
    // leaves it at 1.
    logger_log_throttled(&site, 3600 * 1000, LOG_WARN, "Net", "queue full (%d)", 10);
    logger_log_throttled(&site, 3600 * 1000, LOG_WARN, "Net", "queue full (%d)", 11);

    std::string file = test_read_file(_log_file_in(dir.path()));
    std::vector<std::string> lines = _lines(file);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(_untimed(lines[2]), "[W][Net] queue full (0)");
    EXPECT_EQ(_untimed(lines[3]), "[W][Net] queue full (10) (+9 suppressed)");
    EXPECT_EQ(site.suppressed.load(), 1u);
}

// A slot belongs to a key together with a kind, so a with kind 0, a with kind 7 and b with kind 0
// take three slots and do not silence each other.
TEST_F(Logger, KeyedThrottleGivesEachKeyAndKindItsOwnIntervalAndCapsTheSite)
{
    logger_init(dir.path().c_str(), LOG_INFO, false, "server");
    static log_throttle_keyed_t site;
    uint8_t a[16] = {1}, b[16] = {2};
    for (int i = 0; i < 10; i++)
        logger_log_throttled_keyed(&site, a, 0, 3600 * 1000, LOG_INFO, "Net", "refused a (%d)", i);
    logger_log_throttled_keyed(&site, a, 7, 3600 * 1000, LOG_INFO, "Net", "refused a, other kind");
    logger_log_throttled_keyed(&site, b, 0, 3600 * 1000, LOG_INFO, "Net", "refused b");
    // Stand in for a's interval running out: its next line carries the count.
    for (auto &slot : site.slots)
        if (slot.key[0] == 1 && slot.kind == 0)
            slot.next_ms = 1;
    logger_log_throttled_keyed(&site, a, 0, 3600 * 1000, LOG_INFO, "Net", "refused a (%d)", 10);
    // With every slot in a live interval, new keys are held back, not written.
    for (int i = 0; i < 2 * LOG_THROTTLE_KEYS; i++) {
        // The 9 keeps these keys apart from a and b, and the two bytes of i keep them apart from
        // one another.
        uint8_t key[16] = {9, (uint8_t)i, (uint8_t)(i >> 8)};
        logger_log_throttled_keyed(&site, key, 0, 3600 * 1000, LOG_INFO, "Net", "refused many");
    }
    std::vector<std::string> lines = _lines(test_read_file(_log_file_in(dir.path())));
    std::vector<std::string> refused;
    size_t many = 0;
    for (const std::string &line : lines) {
        if (line.find("refused many") != std::string::npos)
            many++;
        else if (line.find("refused") != std::string::npos)
            refused.push_back(_untimed(line));
    }
    const std::vector<std::string> want = {"[I][Net] refused a (0)", "[I][Net] refused a, other kind",
                                           "[I][Net] refused b", "[I][Net] refused a (10) (+9 suppressed)"};
    EXPECT_EQ(refused, want);
    // Three slots are taken already, so that many fewer new keys get a line. With 64 slots, 61 of
    // 128 keys would be written.
    EXPECT_EQ(many, (size_t)LOG_THROTTLE_KEYS - 3);
    // The rest of the 2 * LOG_THROTTLE_KEYS calls: 2n - (n - 3) = n + 3, or 67 for 64 slots.
    EXPECT_EQ(site.overflow, (uint32_t)(LOG_THROTTLE_KEYS + 3));
}

TEST_F(Logger, ThrottledLongMessageIsCutAndBelowThresholdCountsNothing)
{
    logger_init(dir.path().c_str(), LOG_WARN, false, "client");
    static log_throttle_t site;
    _throttle_reset(&site);
    logger_log_throttled(&site, 1000, LOG_INFO, "T", "below");
    // A line below the threshold leaves the site untouched. If it started the interval, it would
    // silence the warning that follows.
    EXPECT_EQ(site.suppressed.load(), 0u);
    EXPECT_EQ(site.next_ms.load(), 0u);
    std::string big(2000, 'x');
    logger_log_throttled(&site, 1000, LOG_WARN, "T", "%s", big.c_str());
    std::vector<std::string> lines = _lines(test_read_file(_log_file_in(dir.path())));
    ASSERT_EQ(lines.size(), 3u);
    // 511 characters of the message survive and the 512th does not; the two checks together fix
    // the limit from both sides.
    EXPECT_NE(lines[2].find("[W][T] " + std::string(511, 'x')), std::string::npos);
    EXPECT_EQ(lines[2].find(std::string(512, 'x')), std::string::npos);
}

// Four threads make 800 calls at one site. One of them may write, and each of the others must be
// counted exactly once, which gives 799; a lost update would make it smaller.
TEST_F(Logger, ConcurrentThrottledCallersLetOneLineThrough)
{
    logger_init(dir.path().c_str(), LOG_INFO, false, "client");
    static log_throttle_t site;
    _throttle_reset(&site);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([] {
            for (int i = 0; i < 200; i++)
                logger_log_throttled(&site, 3600 * 1000, LOG_WARN, "Phys", "slow tick");
        });
    for (auto &t : threads)
        t.join();
    std::vector<std::string> lines = _lines(test_read_file(_log_file_in(dir.path())));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find("[W][Phys] slow tick"), std::string::npos);
    EXPECT_EQ(site.suppressed.load(), 799u);
}

TEST_F(Logger, ConcurrentLinesNeverInterleave)
{
    logger_init(dir.path().c_str(), LOG_INFO, false, "client");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < 250; i++)
                logger_log(LOG_INFO, "Worker", "thread %d line %d end", t, i);
        });
    for (auto &t : threads)
        t.join();
    std::vector<std::string> lines = _lines(test_read_file(_log_file_in(dir.path())));
    // An empty line and the banner, then 4 * 250 lines from the threads.
    ASSERT_EQ(lines.size(), 2u + 1000u);
    // Holds the number expected next from each thread. Lines of different threads may mix, but
    // within one thread they must count up from 0 without a gap.
    std::vector<int> next(4, 0);
    for (size_t i = 2; i < lines.size(); i++) {
        int t = -1, n = -1;
        char tail[8] = "";
        std::string rest = _untimed(lines[i]);
        // %7s fills at most 7 characters and the terminator, which is all that tail can hold.
        ASSERT_EQ(sscanf(rest.c_str(), "[I][Worker] thread %d line %d %7s", &t, &n, tail), 3) << lines[i];
        ASSERT_TRUE(t >= 0 && t < 4);
        // Each thread's lines arrive whole and in its own order.
        ASSERT_EQ(n, next[t]++);
        ASSERT_STREQ(tail, "end");
    }
}

TEST_F(Logger, LinesAfterShutdownAreHeldForEmergencyFlush)
{
    logger_init(dir.path().c_str(), LOG_INFO, false, "client");
    logger_log(LOG_INFO, "Test", "while started");
    logger_shutdown();
    EXPECT_EQ(logger_get(), nullptr);
    logger_log(LOG_ERROR, "Engine", "failed after shutdown");
    // The info threshold of the finished run still applies, so this line is dropped and not held.
    logger_log(LOG_DEBUG, "Engine", "below the last threshold");

    testing::internal::CaptureStderr();
    logger_emergency_flush();
    std::string err = testing::internal::GetCapturedStderr();
    // The whole output is compared, so the debug line and anything written before the shutdown
    // would be noticed here.
    EXPECT_EQ(_untimed(err), "[E][Engine] failed after shutdown\n");

    testing::internal::CaptureStderr();
    // The first flush took the held lines, so a second one has nothing to print.
    logger_emergency_flush();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    std::string file = test_read_file(_log_file_in(dir.path()));
    EXPECT_NE(file.find("while started"), std::string::npos);
    EXPECT_EQ(file.find("after shutdown"), std::string::npos);
}

// Without any start there is no file, and the flush is what brings the lines out. Info lines are
// included, in the order they were logged.
TEST_F(Logger, NeverStartedLinesReachStderrOnEmergencyFlush)
{
    logger_log(LOG_INFO, "Engine", "* Maplorn Engine v%s", "0.9.3 (1888edf5)");
    logger_log(LOG_ERROR, "Engine", "Failed to parse command line arguments");
    testing::internal::CaptureStderr();
    logger_emergency_flush();
    std::vector<std::string> lines = _lines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(_untimed(lines[0]), "[I][Engine] * Maplorn Engine v0.9.3 (1888edf5)");
    EXPECT_EQ(_untimed(lines[1]), "[E][Engine] Failed to parse command line arguments");
}

TEST_F(Logger, RestartOpensNewFileAndKeepsWorking)
{
    // A second directory is needed because file names differ only by the second, so two quick
    // starts in one directory could ask for the same name.
    temp_dir_t second;
    logger_init(dir.path().c_str(), LOG_INFO, false, "client");
    logger_log(LOG_INFO, "Test", "first run");
    // Starts again without a shutdown in between; lines from here on must go to the new file only.
    logger_init(second.path().c_str(), LOG_INFO, false, "client");
    logger_log(LOG_INFO, "Test", "second run");
    logger_shutdown();
    std::string first = test_read_file(_log_file_in(dir.path()));
    std::string other = test_read_file(_log_file_in(second.path()));
    EXPECT_NE(first.find("first run"), std::string::npos);
    EXPECT_EQ(first.find("second run"), std::string::npos);
    EXPECT_NE(other.find("second run"), std::string::npos);
}

TEST_F(Logger, LastErrorTellsWhetherAStepLoggedItsReason)
{
    logger_init(dir.path().c_str(), LOG_INFO, false, "client");
    // The return value counts the errors logged so far, and a null buffer asks for that count
    // alone. A caller can compare it before and after a step to see whether the step gave a
    // reason.
    uint64_t before = logger_last_error_get(nullptr, 0);
    logger_log(LOG_WARN, "Graphics", "a warning is no reason");
    EXPECT_EQ(logger_last_error_get(nullptr, 0), before);
    logger_log(LOG_ERROR, "Graphics", "no display (%d)", 7);
    logger_log(LOG_FATAL, nullptr, "the last one counts");
    char reason[16];
    // The error and the fatal line count, the warning does not, hence + 2.
    EXPECT_EQ(logger_last_error_get(reason, sizeof reason), before + 2);
    // 16 bytes hold 15 characters and the terminator, so the text is cut. It has no prefix because
    // the tag was null; with a tag it reads "Graphics: ...", as below.
    EXPECT_STREQ(reason, "the last one co");
    char full[64];
    logger_log(LOG_ERROR, "Graphics", "no display (%d)", 8);
    logger_last_error_get(full, sizeof full);
    EXPECT_STREQ(full, "Graphics: no display (8)");
}
