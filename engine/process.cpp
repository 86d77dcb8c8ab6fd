// Child processes: spawning with pipes, non-blocking output reads, liveness and
// stopping. Programs start from an argument vector, never through a shell.
#include "engine/process.h"

#include "engine/logger.h"
#include "engine/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; process_create hands it to posix_spawn so the
// child inherits our environment variables.
extern char **environ;

#define PROCESS_TAG "Process"

// Resetting the descriptor to -1 makes a second close a no-op, so the cleanup paths can run over a
// half-built set of pipes or over ends that were closed earlier.
static void _process_close(int *fd)
{
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// When the caller has closed a standard stream, a new pipe end can land on 0, 1
// or 2 and be overwritten by the child's redirections; move it out of the way.
static bool _process_fd_above_std(int *fd)
{
    if (*fd > 2)
        return true;
    // Takes the lowest free number from 3 up and keeps close-on-exec, which a plain dup would
    // lose. With our stdin closed, pipe2 may return 0, and this moves that end to 3 or higher.
    int moved = fcntl(*fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0)
        return false;
    // Closed only once the duplicate exists. On failure the caller's variable still names the
    // original, and its cleanup closes that.
    close(*fd);
    *fd = moved;
    return true;
}

// pipes[0..1] child stdin (read, write), [2..3] stdout, [4..5] stderr; all
// close-on-exec, so only the duplicates on 0, 1 and 2 reach the child.
static bool _process_pipes_create(int pipes[6])
{
    // Every slot is -1 before the first pipe2, so if the second pair fails the caller's cleanup
    // closes just the first two descriptors.
    for (int i = 0; i < 6; ++i)
        pipes[i] = -1;
    for (int i = 0; i < 3; ++i)
        if (pipe2(pipes + 2 * i, O_CLOEXEC) != 0)
            return false;
    for (int i = 0; i < 6; ++i)
        if (!_process_fd_above_std(&pipes[i]))
            return false;
    return true;
}

static void _process_pipes_close(int pipes[6])
{
    for (int i = 0; i < 6; ++i)
        _process_close(&pipes[i]);
}

// Folds a wait status into one number: a normal exit gives the program's own code, a signal gives
// 128 plus its number, so SIGSEGV (11) reads as 139.
static int32_t _process_status_code(const process_t *process, int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        // A stop requested through this module reads as plain 1 instead of 143 (SIGTERM) or 137
        // (SIGKILL). A program that catches SIGTERM and exits by itself still reports its own
        // code.
        if (process->terminated && (sig == SIGTERM || sig == SIGKILL))
            return 1;
        return 128 + sig;
    }
    return -1;
}

// The path is used as given, with no PATH search, and argv must end with a null pointer. The
// caller owns the result and releases it with process_destroy; on failure it gets null and no pipe
// stays open.
process_t *process_create(const char *path, char *const argv[])
{
    if (!path || !argv)
        return nullptr;
    int pipes[6];
    if (!_process_pipes_create(pipes)) {
        // Saved first, because logging and closing may overwrite errno.
        int error = errno;
        logger_log(LOG_ERROR, PROCESS_TAG, "Failed to create pipes for '%s' (error %lu)", path,
                   (unsigned long)error);
        _process_pipes_close(pipes);
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The copies made by dup2 lack close-on-exec, so 0, 1 and 2 survive the exec while all six
    // original pipe ends disappear from the child.
    posix_spawn_file_actions_adddup2(&actions, pipes[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipes[3], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipes[5], STDERR_FILENO);
    // The calling thread may have signals blocked or SIGPIPE ignored; the child
    // starts clean.
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Without these flags posix_spawn ignores the mask and the default set stored above.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // The error number is the return value here; errno is not the place to look.
    int error = posix_spawn(&pid, path, &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (error != 0) {
        logger_log(LOG_ERROR, PROCESS_TAG, "Failed to spawn '%s' (error %lu)", path, (unsigned long)error);
        _process_pipes_close(pipes);
        return nullptr;
    }
    // The child's ends must go from our side. If we kept a write end of stdout or stderr, reads
    // would never see end of output; if we kept the stdin read end, a write to a dead child would
    // not fail with EPIPE.
    _process_close(&pipes[0]);
    _process_close(&pipes[3]);
    _process_close(&pipes[5]);
    // Only our read ends become non-blocking. The stdin end stays blocking, so process_stdin_write
    // waits for a slow reader, and the child's own ends are unaffected.
    fcntl(pipes[2], F_SETFL, fcntl(pipes[2], F_GETFL) | O_NONBLOCK);
    fcntl(pipes[4], F_SETFL, fcntl(pipes[4], F_GETFL) | O_NONBLOCK);
    process_t *process = (process_t *)mem_alloc(sizeof(process_t));
    if (!process) {
        // With no record to return, nobody could reap this child later, so it is killed and
        // collected here. The pipe cleanup then skips the three ends already set to -1.
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        _process_pipes_close(pipes);
        return nullptr;
    }
    process->pid = pid;
    process->stdin_fd = pipes[1];
    process->stdout_fd = pipes[2];
    process->stderr_fd = pipes[4];
    process->exited = 0;
    process->terminated = 0;
    process->exit_code = -1;
    return process;
}

// Double fork: the grandchild runs the program in its own session and is
// adopted by init, which reaps it; we reap the short-lived middle process. An
// exec failure comes back as errno over a close-on-exec pipe.
bool process_spawn_detached(const char *path, char *const argv[])
{
    if (!path || !argv)
        return false;
    int report[2];
    // Close-on-exec carries the success signal: a working exec closes the last write end, and the
    // parent reads end of file instead of an error number.
    if (pipe2(report, O_CLOEXEC) != 0) {
        logger_log(LOG_ERROR, PROCESS_TAG, "Failed to spawn '%s' detached (error %lu)", path,
                   (unsigned long)errno);
        return false;
    }
    pid_t middle = fork();
    if (middle < 0) {
        int error = errno;
        close(report[0]);
        close(report[1]);
        logger_log(LOG_ERROR, PROCESS_TAG, "Failed to spawn '%s' detached (error %lu)", path,
                   (unsigned long)error);
        return false;
    }
    if (middle == 0) {
        // Only async-signal-safe calls from here on.
        close(report[0]);
        pid_t child = fork();
        if (child < 0) {
            int error = errno;
            ssize_t ignored = write(report[1], &error, sizeof(error));
            (void)ignored;
            _exit(1);
        }
        if (child > 0)
            _exit(0);
        // The grandchild is freshly forked and so not a group leader, which setsid requires.
        setsid();
        // A blocked mask and an ignored SIGPIPE would both survive exec, so they are reset by hand
        // here.
        sigset_t empty;
        sigemptyset(&empty);
        sigprocmask(SIG_SETMASK, &empty, nullptr);
        signal(SIGPIPE, SIG_DFL);
        execv(path, argv);
        int error = errno;
        ssize_t ignored = write(report[1], &error, sizeof(error));
        (void)ignored;
        _exit(127);
    }
    // Must come before the read below: while our own write end is open, the read would wait
    // forever after a successful exec.
    close(report[1]);
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    int child_error = 0;
    ssize_t n;
    // Blocks until the exec has succeeded (0 bytes) or an errno value arrives. Either the middle
    // process or the grandchild may have sent it, since both report a failure through the same
    // pipe.
    do {
        n = read(report[0], &child_error, sizeof(child_error));
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == (ssize_t)sizeof(child_error)) {
        logger_log(LOG_ERROR, PROCESS_TAG, "Failed to spawn '%s' detached (error %lu)", path,
                   (unsigned long)child_error);
        return false;
    }
    return true;
}

// Differs from read: a positive result is a byte count, 0 means nothing is available yet, and -1
// means end of output or an error. Pollers should keep going on 0 and stop on -1.
static int64_t _process_pipe_read(process_t *process, int fd, void *buffer, size_t capacity)
{
    if (!process || !buffer || capacity == 0 || fd < 0)
        return -1;
    ssize_t n;
    do {
        n = read(fd, buffer, capacity);
    } while (n < 0 && errno == EINTR);
    if (n > 0)
        return (int64_t)n;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    return -1; // end of output or a broken pipe
}

int64_t process_stdout_read(process_t *process, void *buffer, size_t capacity)
{
    return _process_pipe_read(process, process ? process->stdout_fd : -1, buffer, capacity);
}

int64_t process_stderr_read(process_t *process, void *buffer, size_t capacity)
{
    return _process_pipe_read(process, process ? process->stderr_fd : -1, buffer, capacity);
}

// Blocks until all bytes are written and then returns count. Any failure gives -1, even if part of
// the data already went through.
int64_t process_stdin_write(process_t *process, const void *bytes, size_t count)
{
    if (!process || !bytes || process->stdin_fd < 0)
        return -1;
    // A child that has gone raises SIGPIPE, which would end us: hold it blocked
    // on this thread and swallow the one our write caused.
    sigset_t pipe_set, old_mask, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    sigemptyset(&pending);
    sigpending(&pending);
    // Standard signals do not queue, so a SIGPIPE that was already pending merges with ours. In
    // that case it is left alone, since it was not ours to consume.
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    const uint8_t *p = (const uint8_t *)bytes;
    size_t done = 0;
    bool failed = false;
    while (done < count) {
        ssize_t n = write(process->stdin_fd, p + done, count - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failed = true;
            if (errno == EPIPE && !was_pending) {
                // The zero timeout makes this a poll: if no SIGPIPE is pending, for example
                // because it is ignored, the call fails with EAGAIN and the loop ends.
                timespec zero = {0, 0};
                while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
            break;
        }
        done += (size_t)n;
    }
    // Restored only after the signal is consumed; unblocking earlier would deliver it.
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return failed ? -1 : (int64_t)done;
}

static void _process_mark_ended(process_t *process, int32_t code)
{
    process->exited = 1;
    process->exit_code = code;
}

// Polling also reaps: the first call that finds the child ended stores its code, and later calls
// answer from the record without touching a process id that may be reused. The exit code is
// written only when a non-null process has ended.
bool process_alive_check(process_t *process, int32_t *out_exit_code)
{
    if (!process)
        return false;
    if (!process->exited) {
        int status = 0;
        // Returns 0 while the child runs, which falls through to the final branch and counts as
        // alive.
        pid_t got = waitpid(process->pid, &status, WNOHANG);
        if (got == process->pid)
            _process_mark_ended(process, _process_status_code(process, status));
        else if (got < 0 && errno == ECHILD)
            _process_mark_ended(process, -1); // reaped elsewhere: gone, code unknown
        else
            return true;
    }
    if (out_exit_code)
        *out_exit_code = process->exit_code;
    return false;
}

// Blocks until the child ends and reads none of its output, so a child stuck on a full pipe must
// be drained first. Later calls return the stored code; -1 also stands for null or an unknown
// code.
int32_t process_wait(process_t *process)
{
    if (!process)
        return -1;
    if (process->exited)
        return process->exit_code;
    int status = 0;
    pid_t got;
    do {
        got = waitpid(process->pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got == process->pid) {
        _process_mark_ended(process, _process_status_code(process, status));
        return process->exit_code;
    }
    if (got < 0 && errno == ECHILD)
        _process_mark_ended(process, -1);
    return -1;
}

bool process_signal_send(process_t *process, int kind)
{
    if (!process || (kind != PROCESS_SIGNAL_STOP && kind != PROCESS_SIGNAL_KILL))
        return false;
    // This check may reap a child that has just ended, in which case nothing is sent and the
    // result is false.
    if (!process_alive_check(process, nullptr))
        return false;
    // Still our unreaped child here, so the id cannot have been reused.
    if (kill(process->pid, kind == PROCESS_SIGNAL_STOP ? SIGTERM : SIGKILL) != 0)
        return false;
    // Set only after a successful kill, so that _process_status_code can tell a requested stop
    // from a crash.
    process->terminated = 1;
    return true;
}

// A running child gets SIGKILL at once, so a caller wanting an orderly end sends
// PROCESS_SIGNAL_STOP and waits beforehand. The child is reaped before the record is freed,
// leaving no zombie.
void process_destroy(process_t *process)
{
    if (!process)
        return;
    if (process_alive_check(process, nullptr)) {
        kill(process->pid, SIGKILL);
        process->terminated = 1;
        process_wait(process);
    }
    _process_close(&process->stdin_fd);
    _process_close(&process->stdout_fd);
    _process_close(&process->stderr_fd);
    mem_free(process);
}

int process_pid_self(void)
{
    return (int)getpid();
}

// Parses the pid, name, state and parent fields. For "42 (a) b) S 7" the last parenthesis is the
// one after b, so the state is S and atoi skips the space to give 7. The outputs are written only
// on success.
bool process_stat_read(const char *stat_path, char *state, int *parent)
{
    FILE *f = fopen(stat_path, "re");
    if (!f)
        return false;
    char line[512];
    size_t n = fread(line, 1, sizeof(line) - 1, f);
    fclose(f);
    line[n] = '\0';
    // The name in parentheses may hold anything, parentheses too.
    const char *paren = strrchr(line, ')');
    if (!paren || paren[1] != ' ' || !paren[2])
        return false;
    *state = paren[2];
    *parent = atoi(paren + 3);
    return true;
}

// A zombie answers signals but has ended.
static bool _process_pid_is_zombie(int pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    char state = 0;
    int parent = 0;
    // An unreadable stat file gives false, so process_pid_alive then relies on the kill result
    // alone.
    return process_stat_read(path, &state, &parent) && (state == 'Z' || state == 'X');
}

bool process_pid_alive(int pid)
{
    // kill treats 0 and negative numbers as process groups, so they must not reach it.
    if (pid <= 0)
        return false;
    // Signal 0 delivers nothing and only tests whether the process exists and may be signalled.
    if (kill(pid, 0) == 0)
        return !_process_pid_is_zombie(pid);
    // EPERM means the process exists but we may not signal it, so it counts as alive; ESRCH gives
    // false.
    return errno == EPERM;
}
