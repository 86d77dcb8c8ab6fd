/*
 * Runs real child processes through the process_* calls and checks what comes back: output, exit
 * codes, signals, reaping and failures. A typical test starts a shell script with _sh, exchanges
 * bytes over its pipes, collects the exit code and destroys the handle. Pipe reads do not block: a
 * positive result is a byte count, 0 means nothing yet, and -1 means the pipe has ended or the
 * call failed, so the helpers poll with short sleeps. Tests that look for leftover children call
 * waitpid themselves and expect ECHILD; the ones that ask for any child (-1) also depend on
 * earlier tests in the same process having reaped theirs.
 */
#include "engine/logger.h"
#include "engine/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

// Runs /bin/sh -c script with the given positional arguments ($1...).
static process_t *_sh(const char *script, std::vector<std::string> args = {})
{
    // With sh -c, the word after the script becomes $0. The trailing "sh" fills that place, so
    // that args begin at $1 and "$@" holds exactly args.
    std::vector<std::string> words = {"sh", "-c", script, "sh"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // Pointers are taken only once words is complete, since a later insert could move the strings.
    // They die with this function, so process_create has to be done with argv when it returns.
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    return process_create("/bin/sh", argv.data());
}

// Everything the child writes to one pipe, until the pipe ends (bounded).
static std::string _drain(process_t *process, bool from_stderr)
{
    std::string out;
    char buf[256];
    // 20000 rounds of 500 microseconds give a silent child about ten seconds. Running out returns
    // what was read so far, which then shows up as a text mismatch, not a hang.
    for (int spins = 0; spins < 20000; ++spins) {
        int64_t n = from_stderr ? process_stderr_read(process, buf, sizeof(buf))
                                : process_stdout_read(process, buf, sizeof(buf));
        if (n < 0)
            break;
        if (n == 0)
            usleep(500);
        else
            out.append(buf, (size_t)n);
    }
    return out;
}

// Reads until text holds at least want characters (bounded).
static std::string _read_at_least(process_t *process, size_t want)
{
    std::string out;
    char buf[256];
    // Stops on length and not on the end of the pipe, so it suits a child that keeps running. One
    // read takes up to 256 bytes, so the result may be longer than want.
    for (int spins = 0; spins < 20000 && out.size() < want; ++spins) {
        int64_t n = process_stdout_read(process, buf, sizeof(buf));
        if (n < 0)
            break;
        if (n == 0)
            usleep(500);
        else
            out.append(buf, (size_t)n);
    }
    return out;
}

TEST(Process, ExitCodeAndBothOutputsAreSeen)
{
    process_t *p = _sh("printf out; printf err >&2; exit 3");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(_drain(p, false), "out");
    // Reading stderr only after stdout has ended works because the three bytes wait in the pipe's
    // buffer; a child that filled stderr would block before closing stdout.
    EXPECT_EQ(_drain(p, true), "err");
    EXPECT_EQ(process_wait(p), 3);
    int32_t code = -7;
    EXPECT_FALSE(process_alive_check(p, &code));
    EXPECT_EQ(code, 3);
    // Known now: no second wait on a reaped id.
    EXPECT_EQ(process_wait(p), 3);
    char buf[8];
    EXPECT_EQ(process_stdout_read(p, buf, sizeof(buf)), -1);
    process_destroy(p);
}

TEST(Process, AliveCheckSeesExitBeforeWait)
{
    process_t *p = _sh("exit 3");
    ASSERT_NE(p, nullptr);
    int32_t code = -7;
    // Nobody has waited for the child yet, so the check itself must notice the exit and fill in
    // code. process_wait must still return 3 afterwards.
    for (int i = 0; i < 20000 && process_alive_check(p, &code); ++i)
        usleep(500);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(process_wait(p), 3);
    process_destroy(p);
}

TEST(Process, ArgumentsReachTheChildUnchanged)
{
    // Quotes, a trailing backslash, an empty word, and a $HOME * that would expand if the words
    // were ever joined into a shell command line.
    std::vector<std::string> args = {"--world", "My World", "a\"b", "c:\\my dir\\", "", "a\\b", "$HOME *"};
    process_t *p = _sh("for a in \"$@\"; do printf '[%s]' \"$a\"; done", args);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(_drain(p, false), "[--world][My World][a\"b][c:\\my dir\\][][a\\b][$HOME *]");
    EXPECT_EQ(process_wait(p), 0);
    process_destroy(p);
}

TEST(Process, ReadWithNothingWrittenReturnsZero)
{
    process_t *p = _sh("read line; echo \"got $line\"");
    ASSERT_NE(p, nullptr);
    char buf[32];
    // The script is blocked in read, so neither pipe holds data. A blocking read here would
    // deadlock, because the line the child waits for is written further down.
    EXPECT_EQ(process_stdout_read(p, buf, sizeof(buf)), 0);
    EXPECT_EQ(process_stderr_read(p, buf, sizeof(buf)), 0);
    EXPECT_TRUE(process_alive_check(p, nullptr));
    EXPECT_EQ(process_stdin_write(p, "ping\n", 5), 5);
    EXPECT_EQ(_drain(p, false), "got ping\n");
    EXPECT_EQ(process_wait(p), 0);
    process_destroy(p);
}

TEST(Process, KillStopsAndReapsTheChild)
{
    process_t *p = _sh("read never");
    ASSERT_NE(p, nullptr);
    int pid = p->pid;
    EXPECT_TRUE(process_pid_alive(pid));
    EXPECT_TRUE(process_signal_send(p, PROCESS_SIGNAL_KILL));
    // A child ended by PROCESS_SIGNAL_KILL reports 1, unlike a crash by a signal of its own, which
    // reports 128 plus the signal number.
    EXPECT_EQ(process_wait(p), 1);
    errno = 0;
    // ECHILD shows that process_wait already reaped the child; a zombie left behind would make
    // waitpid return its pid.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_FALSE(process_signal_send(p, PROCESS_SIGNAL_KILL));
    process_destroy(p);
}

TEST(Process, StopLetsTheChildShutDownInOrder)
{
    process_t *p = _sh("trap 'echo bye; exit 7' TERM; echo ready; while :; do sleep 0.02; done");
    ASSERT_NE(p, nullptr);
    // "ready" is printed after the trap is set. Signalling before that would end the shell by
    // SIGTERM's default action, with no "bye" and no exit code 7.
    ASSERT_EQ(_read_at_least(p, 6), "ready\n");
    EXPECT_TRUE(process_signal_send(p, PROCESS_SIGNAL_STOP));
    EXPECT_EQ(_drain(p, false), "bye\n");
    EXPECT_EQ(process_wait(p), 7);
    process_destroy(p);
}

TEST(Process, SignalToEndedChildKeepsItsExitCode)
{
    process_t *p = _sh("exit 3");
    ASSERT_NE(p, nullptr);
    // process_pid_alive turns false while the child is still a zombie, so both signals below meet
    // a child that has ended but has not been waited for.
    for (int i = 0; i < 20000 && process_pid_alive(p->pid); ++i)
        usleep(500);
    EXPECT_FALSE(process_signal_send(p, PROCESS_SIGNAL_STOP));
    EXPECT_FALSE(process_signal_send(p, PROCESS_SIGNAL_KILL));
    int32_t code = -7;
    EXPECT_FALSE(process_alive_check(p, &code));
    EXPECT_EQ(code, 3);
    process_destroy(p);
}

TEST(Process, CrashBySignalIsNotReportedAsSuccess)
{
    process_t *p = _sh("kill -SEGV $$");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(process_wait(p), 128 + SIGSEGV);
    process_destroy(p);
}

TEST(Process, DestroyKillsARunningChild)
{
    process_t *p = _sh("read never");
    ASSERT_NE(p, nullptr);
    int pid = p->pid;
    process_destroy(p);
    errno = 0;
    // process_destroy must both end the child and reap it, as no process_wait was called.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(Process, WriteToEndedChildFailsWithoutKillingUs)
{
    process_t *p = _sh("exit 0");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(process_wait(p), 0);
    // Writing to a pipe without a reader raises SIGPIPE, whose default action would end the test
    // program; the call has to return -1 instead.
    EXPECT_EQ(process_stdin_write(p, "late\n", 5), -1);
    process_destroy(p);
}

TEST(Process, MissingProgramIsReported)
{
    char *argv[] = {(char *)"nothing", nullptr};
    // Starts as a non-null value so that the null seen below must come from process_create.
    process_t *p = reinterpret_cast<process_t *>(1);
    std::string log = log_during([&] { p = process_create("/nonexistent/nothing", argv); });
    EXPECT_EQ(p, nullptr);
    EXPECT_NE(log.find("[Process] Failed to spawn '/nonexistent/nothing' (error 2)"), std::string::npos) << log;

    bool ok = true;
    log = log_during([&] { ok = process_spawn_detached("/nonexistent/nothing", argv); });
    EXPECT_FALSE(ok);
    EXPECT_NE(log.find("Failed to spawn '/nonexistent/nothing' detached (error 2)"), std::string::npos) << log;
    errno = 0;
    // No child of any kind may remain, so a process forked for either failed start must have been
    // reaped too.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(Process, DetachedChildRunsAndLeavesNoChildBehind)
{
    temp_dir_t dir;
    std::string target = dir.file("done");
    // The shell writes its pid under a temporary name and renames it, so the polling loop can
    // never read a half-written number.
    std::string script = "echo $$ > '" + target + ".tmp' && mv '" + target + ".tmp' '" + target + "'";
    char *argv[] = {(char *)"sh", (char *)"-c", script.data(), nullptr};
    ASSERT_TRUE(process_spawn_detached("/bin/sh", argv));
    // The middle process is reaped and the program is not our child.
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    std::string pid_text;
    for (int i = 0; i < 20000 && pid_text.empty(); ++i) {
        if (access(target.c_str(), F_OK) == 0)
            pid_text = test_read_file(target);
        else
            usleep(500);
    }
    ASSERT_FALSE(pid_text.empty());
    EXPECT_NE(std::stoi(pid_text), process_pid_self());
}

TEST(Process, PidAliveAnswers)
{
    // To kill(), 0 and negative numbers mean process groups, so passing them through could wrongly
    // answer true.
    EXPECT_FALSE(process_pid_alive(0));
    EXPECT_FALSE(process_pid_alive(-5));
    EXPECT_TRUE(process_pid_alive(process_pid_self()));
    EXPECT_EQ(process_pid_self(), (int)getpid());
    // Init exists; we may not be allowed to signal it, which still means running.
    EXPECT_TRUE(process_pid_alive(1));

    // An ended child not yet reaped is no longer running.
    process_t *p = _sh("exit 0");
    ASSERT_NE(p, nullptr);
    int pid = p->pid;
    for (int i = 0; i < 20000 && process_pid_alive(pid); ++i)
        usleep(500);
    EXPECT_FALSE(process_pid_alive(pid));
    siginfo_t info = {};
    // WNOWAIT looks at the zombie without reaping it, which leaves it for process_destroy.
    EXPECT_EQ(waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, pid) << "child should still be a zombie";
    process_destroy(p);
}

// A program may name itself anything, parentheses and spaces included.
TEST(Process, StatReadTakesTheFieldsAfterTheLastParenthesis)
{
    // In "42 (a) b) (c) Z 1 0" the last parenthesis follows c, so the state is Z and the parent 1.
    // Stopping at the first one would read b as the state.
    struct {
        const char *line;
        bool ok;
        char state;
        int parent;
    } cases[] = {
        {"42 (maplorn) S 17 42 42 0", true, 'S', 17},
        {"42 (a) b) (c) Z 1 0", true, 'Z', 1},
        {"42 (x y) R 9", true, 'R', 9},
        {"42 (cut", false, 0, 0},
        {"42 (name)", false, 0, 0},
        {"", false, 0, 0},
    };
    temp_dir_t dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        dir.write("stat", c.line);
        char state = 0;
        int parent = -1;
        ASSERT_EQ(process_stat_read(dir.file("stat").c_str(), &state, &parent), c.ok);
        if (c.ok) {
            EXPECT_EQ(state, c.state);
            EXPECT_EQ(parent, c.parent);
        }
    }
    char state = 0;
    int parent = -1;
    EXPECT_FALSE(process_stat_read(dir.file("missing").c_str(), &state, &parent));
    ASSERT_TRUE(process_stat_read("/proc/self/stat", &state, &parent));
    // A process reading its own stat entry is running at that moment, hence R.
    EXPECT_EQ(state, 'R');
    EXPECT_EQ(parent, (int)getppid());
}

TEST(Process, NullArgumentsFail)
{
    char buf[4];
    char *argv[] = {(char *)"x", nullptr};
    EXPECT_EQ(process_create(nullptr, argv), nullptr);
    EXPECT_EQ(process_create("/bin/true", nullptr), nullptr);
    EXPECT_FALSE(process_spawn_detached(nullptr, argv));
    EXPECT_EQ(process_stdout_read(nullptr, buf, sizeof(buf)), -1);
    EXPECT_EQ(process_stderr_read(nullptr, buf, sizeof(buf)), -1);
    EXPECT_EQ(process_stdin_write(nullptr, "x", 1), -1);
    EXPECT_FALSE(process_alive_check(nullptr, nullptr));
    EXPECT_EQ(process_wait(nullptr), -1);
    EXPECT_FALSE(process_signal_send(nullptr, PROCESS_SIGNAL_KILL));
    process_destroy(nullptr);

    process_t *p = _sh("read never");
    ASSERT_NE(p, nullptr);
    // A zero-sized buffer gives -1, because 0 already means that nothing has been written yet.
    EXPECT_EQ(process_stdout_read(p, buf, 0), -1);
    // The child is still running, so the refusal is due to the signal value 3 alone.
    EXPECT_FALSE(process_signal_send(p, 3));
    process_destroy(p);
}
