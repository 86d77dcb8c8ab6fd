// Child processes: starts a program with three pipes (the single-play server),
// or detached (the updater), and answers whether a process id still runs.
#pragma once

#include <cstddef>
#include <cstdint>

// A started child; owned by the caller until process_destroy. One owner thread,
// plus at most one reader thread per output pipe.
struct process_t {
    int pid;
    int stdin_fd;  // write end of the child's standard input
    int stdout_fd; // read end of the child's standard output (non-blocking)
    int stderr_fd; // read end of the child's standard error (non-blocking)
    uint8_t exited;
    uint8_t terminated; // we sent the stop or kill signal
    int32_t exit_code;  // -1 until known
};

enum {
    PROCESS_SIGNAL_STOP = 1, // SIGTERM: the child may shut down in order
    PROCESS_SIGNAL_KILL = 2, // SIGKILL
};

// Starts path with argv (NULL-terminated, argv[0] as the child sees it) and no
// shell in between. Returns NULL after one error line (tag "Process") on failure.
process_t *process_create(const char *path, char *const argv[]);
// Starts path in its own session and forgets it; it is never left as a zombie.
bool process_spawn_detached(const char *path, char *const argv[]);
// Never block: 0 when nothing waits, else the count read; -1 on bad arguments,
// a pipe error, or end of output (child ended and pipe drained).
int64_t process_stdout_read(process_t *process, void *buffer, size_t capacity);
int64_t process_stderr_read(process_t *process, void *buffer, size_t capacity);
// Blocking write of all bytes; the count, or -1 (also when the child has gone).
int64_t process_stdin_write(process_t *process, const void *bytes, size_t count);
// True while the child runs; once it ended, stores and reports its exit code.
bool process_alive_check(process_t *process, int32_t *out_exit_code);
// Waits without limit; the exit code, or -1 on failure or NULL.
int32_t process_wait(process_t *process);
// kind 1 asks the child to stop (SIGTERM), kind 2 kills it (SIGKILL); true when
// the signal went out, false when the child had already ended or for bad input.
// A child ended by our signal reports exit code 1.
bool process_signal_send(process_t *process, int kind);
// Kills and reaps a running child, closes the pipes and frees the record.
void process_destroy(process_t *process);
int process_pid_self(void);
// False for ids <= 0 and ended processes; a process we may not signal counts as
// running.
bool process_pid_alive(int pid);
// The state letter and parent id in a /proc "stat" file (a process's or one of
// its threads'); false when it cannot be read.
bool process_stat_read(const char *stat_path, char *state, int *parent);
