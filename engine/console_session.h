// Console sessions: one LuaJIT state each with a FIFO of jobs run by its own
// worker thread (or by its owner, for an inline session). Output, results and
// errors are published as "console:output" lines carrying the session id.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <cstdint>

#define CONSOLE_SESSION_NAME_MAX 31

typedef int32_t console_status_t;
enum {
    CONSOLE_STATUS_NORMAL = 0,
    CONSOLE_STATUS_ERROR = 1,
};

// Creation flags of console_session_create_flags.
enum {
    CONSOLE_SESSION_INLINE = 1u << 0,
    // Base, table, string, math and bit only: no io, os, ffi, debug, jit,
    // package, loadfile, dofile or string.dump, and load/loadstring refuse
    // binary chunks. luaMeta writes no file there, run and the command
    // scripts load text only, and runAsync starts restricted sessions. For
    // sessions that run text from peers or downloads.
    CONSOLE_SESSION_RESTRICTED = 1u << 1,
};

struct console_session_t;

// Limits of a session that runs outside code: the bytes its Lua state may hold
// while a line or an event callback runs (0 = no cap), and the wall-clock time
// each may take (0 = no limit; the JIT is then off, so loops stay hookable),
// and the Lua instructions each may run (0 = no limit; the JIT is off too).
// A run that reaches any fails with an error naming the limit.
struct console_session_limits_t {
    uint64_t memory_max;
    uint64_t time_ms;
    uint64_t instructions_max;
};

// Payload of "console:output"; its size is 8 + length of the text + 1.
struct console_output_event_t {
    uint32_t session_id;
    console_status_t kind;
    char text[];
};
static_assert(offsetof(console_output_event_t, text) == 8, "console:output layout");

typedef void (*console_call_fn_t)(lua_State *L, void *data, uint64_t size);

// NULL on failure or when the console is not ready. Names are cut to 31
// characters; NULL or empty gives "unnamed".
console_session_t *console_session_create(const char *name);
console_session_t *console_session_create_inline(const char *name);
console_session_t *console_session_create_flags(const char *name, uint32_t flags);
console_session_t *console_session_create_limited(const char *name, uint32_t flags,
                                                  const console_session_limits_t *limits);
// A threaded session that runs the queued line and lets its thread end; it is
// destroyed by the next console_session_reap.
console_session_t *console_session_oneshot_create(const char *name, const char *line);
// The same with creation flags (a restricted caller's throwaway session is
// restricted too).
console_session_t *console_session_oneshot_create_flags(const char *name, const char *line, uint32_t flags);
// The same with limits (a limited caller's throwaway session keeps them); NULL
// limits means none.
console_session_t *console_session_oneshot_create_limited(const char *name, const char *line, uint32_t flags,
                                                          const console_session_limits_t *limits);
// False for a session made without limits.
bool console_session_limits_get(console_session_t *session, console_session_limits_t *limits);
// Destroys every finished one-shot session.
void console_session_reap(void);
// Never call from the session's own worker. A script still running after
// 1000 ms (a compiled loop) is abandoned with its thread and state.
void console_session_destroy(console_session_t *session);

// The queueing calls return false (and free the job) once destroy has begun.
bool console_session_execute(console_session_t *session, const char *line);
bool console_session_execute_quiet(console_session_t *session, const char *line);
// The callback runs later on the session's thread, with the state lock held,
// the registry installed and a copy of the first size bytes of data.
bool console_session_call(console_session_t *session, console_call_fn_t callback, const void *data,
                          uint64_t size);
// Inline sessions only: runs jobs until the queue is empty, including jobs
// appended meanwhile. Call from the one owner thread.
void console_session_pump(console_session_t *session);

console_session_t *console_session_get(uint32_t id);
// The session that owns a Lua state, or NULL.
console_session_t *console_session_current(lua_State *L);
void console_session_output(console_session_t *session, console_status_t kind, const char *text);
// Publishes the count values from index first as one tab-joined line, each
// converted with the global tostring.
void console_session_output_values(console_session_t *session, lua_State *L, int first, int count,
                                   console_status_t kind);
uint32_t console_session_id_get(console_session_t *session);
const char *console_session_name_get(console_session_t *session);
bool console_session_is_running(console_session_t *session);
// True once a one-shot session's worker has run its line and ended.
bool console_session_is_finished(console_session_t *session);
bool console_session_is_inline(console_session_t *session);
// Created with CONSOLE_SESSION_RESTRICTED: console functions that reach files
// or load chunks check it too.
bool console_session_is_restricted(console_session_t *session);
// Not re-entrant: code running inside a job must not lock its own session.
lua_State *console_session_state_lock(console_session_t *session);
void console_session_state_unlock(console_session_t *session);

// Lua event subscriptions of a session (Events.on / Events.off).
bool console_session_subscribe(console_session_t *session, const char *event_name);
void console_session_unsubscribe(console_session_t *session, const char *event_name);

// Used by the console registry.
void console_sessions_reset(void);
void console_sessions_destroy_all(void);
// Queues an input line into the session with that id, under the sessions lock.
bool console_sessions_input(uint32_t id, const char *line);
// console_session_call and console_session_output for the session with that
// id, under the sessions lock, for callers that may outlive the session.
bool console_sessions_call(uint32_t id, console_call_fn_t callback, const void *data, uint64_t size);
bool console_sessions_output(uint32_t id, console_status_t kind, const char *text);
