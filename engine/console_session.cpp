// Console sessions: each owns a LuaJIT state and a FIFO of jobs (Lua lines,
// event deliveries, native calls) run one at a time by its worker thread, or by
// its owner for an inline session. Everything a job prints, returns or raises
// is published as "console:output" lines under the session's id.
#include "engine/console_session.h"

#include <atomic>
#include <cstring>

#include "engine/commands.h"
#include "engine/console.h"
#include "engine/events.h"
#include "engine/logger.h"
#include "engine/lua_limits.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "engine/threads.h"

#define SESSION_TAG "Console"
// Registry key of the session pointer: _session_state_prepare stores it and
// console_session_current reads it back.
#define SESSION_KEY "maplorn.session"
// Registry key of a table that maps an event name to its list of callbacks, as _session_run_event
// reads it.
#define SESSION_EVENTS_KEY "maplorn.events"
// Steps times step length bound the wait in console_session_destroy: 100 * 10 ms is one second.
#define SESSION_STOP_WAIT_STEPS 100
#define SESSION_STOP_WAIT_STEP_MS 10
// Includes the terminator, so the longest event name that can be subscribed has 63 characters.
#define SESSION_EVENT_NAME_FIELD 64

enum {
    _JOB_LINE = 0,
    _JOB_EVENT = 1,
    _JOB_CALL = 2,
};

// One queued piece of work. A line job uses line, an event job event_name with data and size, a
// call job callback with data and size; the other fields stay zero. The job owns its three
// buffers, and the queue owns the job until _session_take hands it out.
struct console_job_t {
    uint32_t kind;
    char *line;
    char *event_name;
    void *data;
    uint64_t size;
    console_call_fn_t callback;
    console_job_t *next;
};

// Links one event name to a session. listener_id is 0 while nothing listens and type_id is -1
// until the name is registered. The node outlives an unsubscribe and is freed only with the
// session, because the listener gets its address as user data.
struct console_subscription_t {
    console_session_t *session;
    char event_name[SESSION_EVENT_NAME_FIELD];
    int32_t type_id;
    uint64_t listener_id;
    console_subscription_t *next;
};

// queue_lock guards head and tail; state_lock is held while a job uses the Lua state; next and the
// list it forms belong to the sessions lock. running is cleared by console_session_destroy, while
// finished is set by the worker as it ends, so the two are independent.
struct console_session_t {
    uint32_t id;
    char name[CONSOLE_SESSION_NAME_MAX + 1];
    lua_State *state;
    thread_t *worker;
    std::atomic<uint8_t> running;
    uint8_t is_inline;
    uint8_t one_shot;
    std::atomic<uint8_t> finished;
    thread_mutex_t state_lock;
    uint64_t installed_generation;
    thread_mutex_t queue_lock;
    thread_cond_t queue_signal;
    console_job_t *head;
    console_job_t *tail;
    console_subscription_t *subscriptions;
    console_session_t *next;
    uint32_t flags;
    // Set for a limited session; the allocator and the deadline hook read it.
    lua_limits_t limits;
    uint8_t limited;
};

// Guarded by the console's sessions lock.
static console_session_t *g_sessions;
// Starts at 1 because id 0 stands for no session in console_session_get and
// console_session_id_get.
static uint32_t g_next_id = 1;

// Sessions whose worker never stopped: kept reachable for good, since their
// thread may still use them.
static thread_mutex_t g_abandoned_lock = PTHREAD_MUTEX_INITIALIZER;
// Linked through next, which is free for this use once the session has left g_sessions.
static console_session_t *g_abandoned;

// Forgets the list without stopping or freeing what is on it, so sessions have to be destroyed
// beforehand. Ids start again at 1.
void console_sessions_reset(void) {
    thread_mutex_lock(console_sessions_mutex());
    g_sessions = NULL;
    g_next_id = 1;
    thread_mutex_unlock(console_sessions_mutex());
}

static void _session_job_free(console_job_t *job) {
    if (!job) return;
    mem_free(job->line);
    mem_free(job->event_name);
    mem_free(job->data);
    mem_free(job);
}

// Appends under the queue lock; frees the job and returns false once the
// session stopped running.
static bool _session_append(console_session_t *s, console_job_t *job) {
    thread_mutex_lock(&s->queue_lock);
    // Checked under the queue lock: console_session_destroy clears running and then takes this
    // lock, so once it has passed that point no further job can enter the queue.
    if (!s->running.load()) {
        thread_mutex_unlock(&s->queue_lock);
        _session_job_free(job);
        return false;
    }
    job->next = NULL;
    if (s->tail) s->tail->next = job;
    else s->head = job;
    s->tail = job;
    thread_cond_signal(&s->queue_signal);
    thread_mutex_unlock(&s->queue_lock);
    return true;
}

// The caller holds queue_lock and becomes the owner of the returned job; NULL means the queue is
// empty.
static console_job_t *_session_take(console_session_t *s) {
    console_job_t *job = s->head;
    if (job) {
        s->head = job->next;
        // Without this, the next append would link its job behind one that has already been taken
        // and freed.
        if (!s->head) s->tail = NULL;
        job->next = NULL;
    }
    return job;
}

static bool _session_queue_line(console_session_t *s, const char *line, uint32_t level) {
    if (!s || !line || !console_is_ready()) return false;
    console_job_t *job = (console_job_t *)mem_calloc_q(1, sizeof(console_job_t));
    char *copy = string_duplicate_alloc(line);
    // Both allocations are attempted first, so one branch can release whichever of them succeeded.
    if (!job || !copy) {
        mem_free(job);
        mem_free(copy);
        return false;
    }
    job->kind = _JOB_LINE;
    job->line = copy;
    if (!_session_append(s, job)) return false;
    // Logs the caller's line, not job->line: after the append the worker may already have run and
    // freed the job.
    logger_log(level, SESSION_TAG, "[%s:#%u] Queued: '%s'", s->name, s->id, line);
    return true;
}

bool console_session_execute(console_session_t *session, const char *line) {
    return _session_queue_line(session, line, LOG_INFO);
}

// Differs from console_session_execute only in logging the queued line at debug level.
bool console_session_execute_quiet(console_session_t *session, const char *line) {
    return _session_queue_line(session, line, LOG_DEBUG);
}

// Queues a native callback to run with the session's Lua state. The data is copied, so the caller
// may reuse its buffer on return; with NULL data or size 0 the callback receives NULL and 0. If
// the session has stopped, _session_append frees the job and the result is false.
bool console_session_call(console_session_t *session, console_call_fn_t callback, const void *data, uint64_t size) {
    if (!session || !callback || !console_is_ready()) return false;
    console_job_t *job = (console_job_t *)mem_calloc_q(1, sizeof(console_job_t));
    if (!job) return false;
    job->kind = _JOB_CALL;
    job->callback = callback;
    if (data && size > 0) {
        job->data = mem_alloc_q((size_t)size);
        if (!job->data) {
            mem_free(job);
            return false;
        }
        memcpy(job->data, data, (size_t)size);
        job->size = size;
    }
    return _session_append(session, job);
}

void console_session_output(console_session_t *session, console_status_t kind, const char *text) {
    if (!session || !text || !console_is_ready()) return;
    size_t len = strlen(text);
    // The text is stored inside the event, directly after the header fields, with its terminator
    // counted.
    size_t size = offsetof(console_output_event_t, text) + len + 1;
    // Short output avoids the heap. The alignment lets the buffer be used as the event struct.
    alignas(8) char local[512];
    char *bytes = size <= sizeof local ? local : (char *)mem_alloc_q(size);
    bool sent = false;
    if (bytes) {
        console_output_event_t *event = (console_output_event_t *)bytes;
        event->session_id = session->id;
        event->kind = kind;
        memcpy(event->text, text, len + 1);
        sent = events_dispatch(console_output_event_type(), bytes, size);
        if (bytes != local) mem_free(bytes);
    }
    // Reached both when the buffer could not be allocated and when the dispatch was refused. The
    // text still goes to the log below, so it is not lost altogether.
    if (!sent) logger_log(LOG_DEBUG, SESSION_TAG, "Dropped output of session #%u (event bus down?)", session->id);
    logger_log(LOG_INFO, SESSION_TAG, "[%s:#%u](%d) %s", session->name, session->id, (int)kind, text);
}

// A growable text that keeps what it gathered when memory runs out.
struct _session_text_t {
    char *data;
    size_t len;
    size_t cap;
    bool full;
};

static void _session_text_add(_session_text_t *t, const char *text, size_t len) {
    // After one failed growth later pieces are skipped too, so the result is a clean beginning of
    // the text and not one with a gap in it.
    if (t->full) return;
    if (t->len + len + 1 > t->cap) {
        // Doubles until text and terminator fit: 300 bytes added to an empty buffer take 128 to
        // 256 to 512. The old block stays in place if the reallocation fails.
        size_t cap = t->cap ? t->cap : 128;
        while (cap < t->len + len + 1) cap *= 2;
        char *grown = (char *)mem_realloc_q(t->data, cap);
        if (!grown) {
            t->full = true;
            return;
        }
        t->data = grown;
        t->cap = cap;
    }
    memcpy(t->data + t->len, text, len);
    t->len += len;
    t->data[t->len] = '\0';
}

// Turns count stack values into one line, separated by tabs: the values 1 and "a" print as "1", a
// tab and "a". The values themselves stay on the stack.
void console_session_output_values(console_session_t *session, lua_State *L, int first, int count,
                                   console_status_t kind) {
    if (!session || !L || count <= 0) return;
    // Made absolute because each round pushes tostring and its argument, which would shift a
    // relative index.
    if (first < 0 && first > LUA_REGISTRYINDEX) first = lua_gettop(L) + first + 1;
    if (!lua_checkstack(L, 4)) return;
    _session_text_t text = {NULL, 0, 0, false};
    for (int i = 0; i < count; i++) {
        if (i > 0) _session_text_add(&text, "\t", 1);
        lua_pushstring(L, "tostring");
        // Looks up the current global, so a script's own tostring is honoured. The raw read keeps
        // a metamethod on the globals table from running outside the protected call.
        lua_rawget(L, LUA_GLOBALSINDEX);
        lua_pushvalue(L, first + i);
        // A __tostring that raises, or a global tostring that is gone, costs only this value its
        // text; the others are still printed.
        if (lua_pcall(L, 1, 1, 0) != 0) {
            _session_text_add(&text, "(error)", 7);
        } else if (lua_type(L, -1) == LUA_TSTRING) {
            size_t len = 0;
            const char *s = lua_tolstring(L, -1, &len);
            _session_text_add(&text, s, len);
        } else {
            _session_text_add(&text, "(nil)", 5);
        }
        // Success and failure both leave exactly one value, the result or the error, so one pop
        // balances the stack.
        lua_pop(L, 1);
    }
    console_session_output(session, kind, text.data ? text.data : "");
    mem_free(text.data);
}

static const char *_session_error_text(lua_State *L, const char *fallback) {
    // A script may raise any value, for instance a table, and those get the fallback. The returned
    // pointer belongs to the Lua string, so it must be used before that value leaves the stack.
    return lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : fallback;
}

static int _session_load(console_session_t *s, const char *text, size_t len) {
    // Peers' text must never reach the bytecode loader.
    const char *mode = (s->flags & CONSOLE_SESSION_RESTRICTED) ? "t" : "bt";
    // The source doubles as the chunk name, so error messages quote the line that failed.
    return luaL_loadbufferx(s->state, text, len, text, mode);
}

// Compiles the line as an expression first, by putting "return " before it, so that "1 + 1" prints
// 2. "x = 1" does not compile in that form and is then loaded as written. Only the first form
// shows its results: "x = 5 return x" runs but prints nothing. The stack is left for
// _session_job_run to reset.
static void _session_run_line(console_session_t *s, const char *line) {
    lua_State *L = s->state;
    int top = lua_gettop(L);
    size_t len = strlen(line);
    // Seven characters for "return " and one for the terminator.
    char *with_return = (char *)mem_alloc_q(len + 8);
    // Stays -1 when the buffer cannot be allocated, which sends the line straight to the plain
    // load below.
    int rc = -1;
    bool show = false;
    if (with_return) {
        memcpy(with_return, "return ", 7);
        memcpy(with_return + 7, line, len + 1);
        rc = _session_load(s, with_return, len + 7);
        mem_free(with_return);
        if (rc == 0) show = true;
        else lua_settop(L, top);
    }
    if (rc != 0) rc = _session_load(s, line, len);
    if (rc == 0) {
        // The limits are armed for the script's own run and then put back to their former setting.
        // The compile steps above lie outside this span.
        bool was = lua_limits_arm(L, true);
        rc = lua_pcall(L, 0, LUA_MULTRET, 0);
        lua_limits_arm(L, was);
        // Takes the result of the call and has the last word on it, so the check below must use
        // this value and not that of lua_pcall.
        rc = lua_limits_settle(L, rc);
    }
    if (rc != 0) {
        const char *message = _session_error_text(L, "(unknown error)");
        logger_log(LOG_ERROR, SESSION_TAG, "[%s:#%u] Error: '%s' (%s)", s->name, s->id, line, message);
        console_session_output(s, CONSOLE_STATUS_ERROR, message);
        return;
    }
    int results = lua_gettop(L) - top;
    // An empty line or a call to a function without results compiles as an expression but leaves
    // nothing to show.
    if (show && results > 0) console_session_output_values(s, L, top + 1, results, CONSOLE_STATUS_NORMAL);
}

// Calls the session's callbacks for one event in list order, each with the payload and the event
// name. The early returns leave values on the stack, which _session_job_run clears.
static void _session_run_event(console_session_t *s, console_job_t *job) {
    lua_State *L = s->state;
    lua_pushstring(L, SESSION_EVENTS_KEY);
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (!lua_istable(L, -1)) return;
    lua_pushstring(L, job->event_name);
    lua_rawget(L, -2);
    if (!lua_istable(L, -1)) return;
    int list = lua_gettop(L);
    int n = (int)lua_objlen(L, list);
    // Room for the n copied callbacks plus the function, its two arguments and a spare slot.
    if (n <= 0 || !lua_checkstack(L, n + 4)) return;
    // Work on a copy so that callbacks may subscribe or unsubscribe freely.
    int base = lua_gettop(L) + 1;
    for (int i = 1; i <= n; i++) lua_rawgeti(L, list, i);
    for (int i = 0; i < n; i++) {
        // Entries that are not functions, such as a hole in the list, are passed over.
        if (!lua_isfunction(L, base + i)) continue;
        lua_pushvalue(L, base + i);
        if (job->data) {
            size_t size = (size_t)job->size;
            // Drops one trailing NUL, so a C string sent with its terminator arrives as plain
            // text: the three bytes of "hi" and NUL become "hi". NULs further in are kept.
            if (size > 0 && ((const char *)job->data)[size - 1] == '\0') size--;
            lua_pushlstring(L, (const char *)job->data, size);
        } else {
            lua_pushnil(L);
        }
        lua_pushstring(L, job->event_name);
        // Arming and the protected call are done per callback, so an error in one is reported and
        // the next still gets its turn.
        bool was = lua_limits_arm(L, true);
        int rc = lua_pcall(L, 2, 0, 0);
        lua_limits_arm(L, was);
        if (lua_limits_settle(L, rc) != 0) {
            console_session_output(s, CONSOLE_STATUS_ERROR, _session_error_text(L, "(event callback error)"));
            // Without this pop each failing callback would leave its error behind and use up the
            // slots reserved above.
            lua_pop(L, 1);
        }
    }
}

// Bundles the job's fields because lua_cpcall passes on a single pointer. It lives on the caller's
// C stack, which outlasts the call.
struct _session_call_t {
    console_call_fn_t callback;
    void *data;
    uint64_t size;
};

static int _session_call_protected(lua_State *L) {
    _session_call_t *call = (_session_call_t *)lua_touserdata(L, 1);
    // Lets the callback start with an empty stack instead of finding this pointer at index 1.
    lua_pop(L, 1);
    call->callback(L, call->data, call->size);
    return 0;
}

// Runs one job and frees it, so the caller must not touch the job afterwards. Worker and pump both
// come through here, which gives threaded and inline sessions the same handling.
static void _session_job_run(console_session_t *s, console_job_t *job) {
    if (job->kind == _JOB_LINE)
        logger_log(LOG_DEBUG, SESSION_TAG, "[%s:#%u] Executing: '%s'", s->name, s->id, job->line);
    // Held for the whole job: console_session_state_lock on another thread waits until the script
    // or callback has ended.
    thread_mutex_lock(&s->state_lock);
    lua_State *L = s->state;
    // Done before each job, with the generation of the last install remembered in the session, so
    // that functions registered after the session was created can reach its state.
    console_registry_install(L, &s->installed_generation);
    int top = lua_gettop(L);
    switch (job->kind) {
    case _JOB_LINE:
        _session_run_line(s, job->line);
        break;
    case _JOB_EVENT:
        _session_run_event(s, job);
        break;
    case _JOB_CALL: {
        // Protected, so a callback that lets a Lua error escape costs an error
        // line instead of the process.
        _session_call_t call = {job->callback, job->data, job->size};
        if (lua_cpcall(L, _session_call_protected, &call) != 0) {
            const char *message = _session_error_text(L, "(unknown error)");
            logger_log(LOG_ERROR, SESSION_TAG, "[%s:#%u] Error in a native call: %s", s->name, s->id, message);
            console_session_output(s, CONSOLE_STATUS_ERROR, message);
        }
        break;
    }
    default:
        break;
    }
    // Restores the height taken after the install, which discards results, errors and event lists
    // that the job left behind.
    lua_settop(L, top);
    thread_mutex_unlock(&s->state_lock);
    _session_job_free(job);
}

// Takes jobs in order and runs each with the queue unlocked, so others can queue meanwhile. It
// ends when woken with running cleared and nothing queued; jobs that were already in the queue are
// still taken first. A one-shot session ends after its line.
static void *_session_worker(void *arg) {
    console_session_t *s = (console_session_t *)arg;
    logger_log(LOG_DEBUG, SESSION_TAG, "Session '%s' (#%u) thread started", s->name, s->id);
    for (;;) {
        thread_mutex_lock(&s->queue_lock);
        while (!s->head && s->running.load()) thread_cond_wait(&s->queue_signal, &s->queue_lock);
        console_job_t *job = _session_take(s);
        thread_mutex_unlock(&s->queue_lock);
        if (!job) break;
        // Saved now, since _session_job_run frees the job.
        uint32_t kind = job->kind;
        _session_job_run(s, job);
        if (s->one_shot && kind == _JOB_LINE) break;
    }
    // Must come before finished is set: from then on console_session_reap may pick the session for
    // destruction.
    if (s->one_shot) commands_session_dropped(s);
    // The log call after this still reads the session, which is why console_session_destroy joins
    // the thread before it frees anything.
    s->finished.store(1);
    logger_log(LOG_DEBUG, SESSION_TAG, "Session '%s' (#%u) thread stopped", s->name, s->id);
    return NULL;
}

// load() that refuses binary chunks whatever mode the caller asks for.
static int _session_load_text(lua_State *L) {
    int n = lua_gettop(L);
    // The upvalue is the original load, captured by _session_open_restricted. It is called with
    // the caller's chunk and name, the fixed mode "t", and an environment only if the caller
    // passed one.
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushvalue(L, 1);
    if (n >= 2) lua_pushvalue(L, 2);
    else lua_pushnil(L);
    lua_pushliteral(L, "t");
    if (n >= 4) {
        lua_pushvalue(L, 4);
        lua_call(L, 4, LUA_MULTRET);
    } else {
        lua_call(L, 3, LUA_MULTRET);
    }
    // The caller's n arguments are still at the bottom, so what lies above them is what load
    // returned: a function, or nil and a message.
    return lua_gettop(L) - n;
}

static int _session_loadstring_text(lua_State *L) {
    int n = lua_gettop(L);
    // load would also accept a reader function; this check keeps loadstring to strings.
    luaL_checkstring(L, 1);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushvalue(L, 1);
    if (n >= 2) lua_pushvalue(L, 2);
    else lua_pushvalue(L, 1);
    lua_pushliteral(L, "t");
    lua_call(L, 3, LUA_MULTRET);
    return lua_gettop(L) - n;
}

// Opens a short list of libraries instead of all of them, so io, os, package, debug and ffi are
// absent. The base library brings file loaders along, which are removed again below, and its load
// functions are replaced with text-only ones.
static void _session_open_restricted(lua_State *L) {
    static const luaL_Reg libs[] = {
        {"", luaopen_base},
        {LUA_TABLIBNAME, luaopen_table},
        {LUA_STRLIBNAME, luaopen_string},
        {LUA_MATHLIBNAME, luaopen_math},
        {LUA_BITLIBNAME, luaopen_bit},
    };
    for (const luaL_Reg &lib : libs) {
        lua_pushcfunction(L, lib.func);
        // Library openers expect their own name as the argument.
        lua_pushstring(L, lib.name);
        lua_call(L, 1, 0);
    }
    lua_pushnil(L);
    lua_setglobal(L, "loadfile");
    lua_pushnil(L);
    lua_setglobal(L, "dofile");
    lua_getglobal(L, LUA_STRLIBNAME);
    lua_pushnil(L);
    // string.dump turns functions into bytecode, which the wrapped loaders would refuse to read
    // back.
    lua_setfield(L, -2, "dump");
    lua_pop(L, 1);
    // Must be fetched before the global is replaced. The copy made next gives each wrapper the
    // original load as its own upvalue; a later lookup would find the wrapper.
    lua_getglobal(L, "load");
    lua_pushvalue(L, -1);
    lua_pushcclosure(L, _session_load_text, 1);
    lua_setglobal(L, "load");
    lua_pushcclosure(L, _session_loadstring_text, 1);
    lua_setglobal(L, "loadstring");
}

// Runs under lua_cpcall, so that an error while the libraries open, such as running out of a small
// memory limit, makes the creation fail instead of ending the process.
static int _session_state_prepare(lua_State *L) {
    console_session_t *s = (console_session_t *)lua_touserdata(L, 1);
    lua_pop(L, 1);
    if (s->flags & CONSOLE_SESSION_RESTRICTED) _session_open_restricted(L);
    else luaL_openlibs(L);
    // Only the address is stored. Lua neither owns nor frees the session.
    lua_pushlightuserdata(L, s);
    lua_setfield(L, LUA_REGISTRYINDEX, SESSION_KEY);
    return 0;
}

// Requires that no thread uses the session any more and that both mutexes and the condition were
// initialized. Jobs that never ran are freed here; the state may be NULL after a failed creation.
static void _session_free(console_session_t *s) {
    console_job_t *job = s->head;
    while (job) {
        console_job_t *next = job->next;
        _session_job_free(job);
        job = next;
    }
    if (s->state) lua_close(s->state);
    thread_cond_destroy(&s->queue_signal);
    thread_mutex_destroy(&s->queue_lock);
    thread_mutex_destroy(&s->state_lock);
    mem_free(s);
}

// The caller holds the sessions lock. s is compared by address and read only after a match, so a
// pointer that is not on the list is never followed.
static void _session_unlink_locked(console_session_t *s, bool *found) {
    *found = false;
    for (console_session_t **p = &g_sessions; *p; p = &(*p)->next) {
        if (*p == s) {
            *p = s->next;
            s->next = NULL;
            *found = true;
            return;
        }
    }
}

// Shared by all the create functions. It builds the locks and the Lua state, puts the session on
// the list, queues the line if there is one, and starts the worker last. Each failure undoes what
// was done up to that point and returns NULL.
static console_session_t *_session_create(const char *name, uint32_t flags, const char *line,
                                          const console_session_limits_t *limits) {
    if (!console_is_ready()) return NULL;
    // Zeroed memory matters: empty queue, no worker, no subscriptions and cleared flags all rely
    // on it.
    console_session_t *s = (console_session_t *)mem_calloc_q(1, sizeof(console_session_t));
    if (!s) {
        logger_log(LOG_ERROR, SESSION_TAG, "Failed to allocate memory for a console session");
        return NULL;
    }
    string_copy(s->name, name && name[0] ? name : "unnamed", sizeof s->name);
    s->flags = flags;
    // Until all three primitives exist each failure cleans up by hand, since _session_free
    // destroys all of them.
    if (!thread_mutex_init(&s->state_lock)) {
        logger_log(LOG_ERROR, SESSION_TAG, "Failed to initialize session state mutex");
        mem_free(s);
        return NULL;
    }
    if (!thread_mutex_init(&s->queue_lock)) {
        logger_log(LOG_ERROR, SESSION_TAG, "Failed to initialize session state");
        thread_mutex_destroy(&s->state_lock);
        mem_free(s);
        return NULL;
    }
    if (!thread_cond_init(&s->queue_signal)) {
        logger_log(LOG_ERROR, SESSION_TAG, "Failed to initialize session state");
        thread_mutex_destroy(&s->queue_lock);
        thread_mutex_destroy(&s->state_lock);
        mem_free(s);
        return NULL;
    }
    if (limits) {
        // The limits are filled in before the state is made, because its allocator reads them from
        // the first allocation on. They live in the session, which therefore has to outlast the
        // state.
        s->limited = 1;
        s->limits.memory_max = limits->memory_max;
        s->limits.time_ms = limits->time_ms;
        s->limits.instructions_max = limits->instructions_max;
        s->state = lua_limits_state_new(&s->limits);
    } else {
        s->state = luaL_newstate();
    }
    if (!s->state || lua_cpcall(s->state, _session_state_prepare, s) != 0) {
        logger_log(LOG_ERROR, SESSION_TAG, "Failed to initialize session state");
        _session_free(s);
        return NULL;
    }
    lua_settop(s->state, 0);
    s->is_inline = (flags & CONSOLE_SESSION_INLINE) ? 1 : 0;
    s->one_shot = line ? 1 : 0;
    // Set before the line is queued, as _session_append refuses jobs while running is 0.
    s->running.store(1);

    thread_mutex_lock(console_sessions_mutex());
    // Numbered and linked under one lock, so two creators cannot get the same id.
    s->id = g_next_id++;
    s->next = g_sessions;
    g_sessions = s;
    thread_mutex_unlock(console_sessions_mutex());

    // The line is queued before the worker exists, so it is ready when the thread first looks.
    // console_session_destroy can undo this stage because the session is already listed and its
    // worker is still NULL.
    if (line && !console_session_execute_quiet(s, line)) {
        console_session_destroy(s);
        return NULL;
    }
    // No thread is started: jobs wait until the owner calls console_session_pump.
    if (s->is_inline) {
        logger_log(LOG_DEBUG, SESSION_TAG, "Session '%s' (#%u) created (inline)", s->name, s->id);
        return s;
    }
    // The worker takes the queue lock before its first job, so a one-shot
    // session cannot finish (and be reaped) before its handle is stored.
    thread_mutex_lock(&s->queue_lock);
    s->worker = thread_create(_session_worker, s);
    if (s->worker)
        logger_log(LOG_DEBUG, SESSION_TAG, "Session '%s' (#%u) created", s->name, s->id);
    thread_mutex_unlock(&s->queue_lock);
    // No thread ever ran, so the session can be unlinked and freed directly, without the stop
    // sequence of console_session_destroy.
    if (!s->worker) {
        logger_log(LOG_ERROR, SESSION_TAG, "Failed to create session thread");
        bool found;
        thread_mutex_lock(console_sessions_mutex());
        _session_unlink_locked(s, &found);
        thread_mutex_unlock(console_sessions_mutex());
        _session_free(s);
        return NULL;
    }
    return s;
}

console_session_t *console_session_create(const char *name) {
    return _session_create(name, 0, NULL, NULL);
}

console_session_t *console_session_create_inline(const char *name) {
    return _session_create(name, CONSOLE_SESSION_INLINE, NULL, NULL);
}

console_session_t *console_session_create_flags(const char *name, uint32_t flags) {
    return _session_create(name, flags, NULL, NULL);
}

// NULL limits give an ordinary session without limits.
console_session_t *console_session_create_limited(const char *name, uint32_t flags,
                                                  const console_session_limits_t *limits) {
    return _session_create(name, flags, NULL, limits);
}

console_session_t *console_session_oneshot_create(const char *name, const char *line) {
    // Without a line _session_create would make a lasting session, so NULL is refused here.
    if (!line) return NULL;
    return _session_create(name, 0, line, NULL);
}

console_session_t *console_session_oneshot_create_flags(const char *name, const char *line, uint32_t flags) {
    return console_session_oneshot_create_limited(name, line, flags, NULL);
}

console_session_t *console_session_oneshot_create_limited(const char *name, const char *line, uint32_t flags,
                                                          const console_session_limits_t *limits) {
    if (!line) return NULL;
    // A one-shot session always has its own worker.
    return _session_create(name, flags & ~(uint32_t)CONSOLE_SESSION_INLINE, line, limits);
}

// Leaves the output untouched and returns false for a session created without limits.
bool console_session_limits_get(console_session_t *session, console_session_limits_t *limits) {
    if (!session || !session->limited || !limits) return false;
    limits->memory_max = session->limits.memory_max;
    limits->time_ms = session->limits.time_ms;
    limits->instructions_max = session->limits.instructions_max;
    return true;
}

static void _session_stop_hook(lua_State *L, lua_Debug *ar) {
    (void)ar;
    // Removed before raising, so the error is thrown once and the unwinding code does not trigger
    // the hook again.
    lua_sethook(L, NULL, 0, 0);
    luaL_error(L, "the console session is shutting down");
}

// Stops and frees a session: unlink it, clear running, interrupt the script, wake the worker, wait
// for it, then release the listeners and the memory. It must not be called from the session's own
// worker, which would wait for itself until the time is up.
void console_session_destroy(console_session_t *session) {
    commands_session_dropped(session);
    if (!console_is_ready() || !session) return;
    console_session_t *s = session;
    bool found;
    thread_mutex_lock(console_sessions_mutex());
    // Unlinking decides who goes on: if two threads destroy the same session, the second no longer
    // finds it and returns.
    _session_unlink_locked(s, &found);
    thread_mutex_unlock(console_sessions_mutex());
    if (!found) {
        logger_log(LOG_WARN, SESSION_TAG, "Cannot destroy an unknown console session");
        return;
    }
    logger_log(LOG_DEBUG, SESSION_TAG, "Destroying session '%s' (#%u)", s->name, s->id);
    s->running.store(0);
    // With a count of 1 the hook fires at the next interpreted instruction. Compiled LuaJIT code
    // does not check hooks by default, hence the limited wait below.
    lua_sethook(s->state, _session_stop_hook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE | LUA_MASKCOUNT, 1);
    // The worker tests running and begins its wait under this lock. Taking it here keeps the
    // wake-up from falling between those two steps.
    thread_mutex_lock(&s->queue_lock);
    thread_cond_broadcast(&s->queue_signal);
    thread_mutex_unlock(&s->queue_lock);

    if (s->worker) {
        uint32_t waited = 0;
        // At most 100 steps of 10 ms. An idle worker usually ends within the first few.
        while (!s->finished.load() && waited < SESSION_STOP_WAIT_STEPS) {
            thread_sleep_ms(SESSION_STOP_WAIT_STEP_MS);
            waited++;
        }
        if (!s->finished.load()) {
            logger_log(LOG_WARN, SESSION_TAG,
                       "Session '%s' (#%u) is still running a script after %u ms (a compiled loop?); "
                       "abandoning its thread and state",
                       s->name, s->id, (unsigned)(SESSION_STOP_WAIT_STEPS * SESSION_STOP_WAIT_STEP_MS));
            // The thread may still use the state, so nothing is freed. The listeners stay
            // registered as well, but they return early because running is 0 and their
            // subscription nodes remain valid.
            thread_detach(s->worker);
            s->worker = NULL;
            thread_mutex_lock(&g_abandoned_lock);
            s->next = g_abandoned;
            g_abandoned = s;
            thread_mutex_unlock(&g_abandoned_lock);
            return;
        }
        // finished is set shortly before the thread function returns, so the join covers its last
        // log call.
        thread_join(s->worker, NULL);
        s->worker = NULL;
    }

    bool listened = false;
    for (console_subscription_t *sub = s->subscriptions; sub; sub = sub->next) {
        if (sub->listener_id) {
            events_unlisten(sub->listener_id);
            sub->listener_id = 0;
            listened = true;
        }
    }
    // The bus was given the subscription nodes as user data, so the flush has to stand between the
    // unlisten calls and the frees below.
    if (listened) events_flush();
    while (s->subscriptions) {
        console_subscription_t *next = s->subscriptions->next;
        mem_free(s->subscriptions);
        s->subscriptions = next;
    }
    _session_free(s);
}

void console_session_reap(void) {
    if (!console_is_ready()) return;
    // Handles one session per round and then searches from the start, because
    // console_session_destroy takes the sessions lock itself and the list may change while it is
    // released.
    for (;;) {
        console_session_t *done = NULL;
        thread_mutex_lock(console_sessions_mutex());
        for (console_session_t *s = g_sessions; s; s = s->next) {
            if (s->one_shot && s->finished.load()) {
                done = s;
                break;
            }
        }
        thread_mutex_unlock(console_sessions_mutex());
        if (!done) return;
        console_session_destroy(done);
    }
}

void console_sessions_destroy_all(void) {
    // Reads the head afresh each round, since destroying a session removes it from the list. The
    // console must still be ready, as console_session_destroy unlinks nothing otherwise and this
    // loop waits for an empty list.
    for (;;) {
        thread_mutex_lock(console_sessions_mutex());
        console_session_t *s = g_sessions;
        thread_mutex_unlock(console_sessions_mutex());
        if (!s) return;
        console_session_destroy(s);
    }
}

bool console_sessions_input(uint32_t id, const char *line) {
    if (!console_is_ready()) return false;
    thread_mutex_lock(console_sessions_mutex());
    console_session_t *s = g_sessions;
    while (s && s->id != id) s = s->next;
    // Queued while the sessions lock is held: destruction starts by unlinking under that lock, so
    // the session cannot be freed between lookup and use. The queue lock is taken inside the
    // sessions lock, an order that other code has to keep.
    bool queued = s && console_session_execute(s, line);
    thread_mutex_unlock(console_sessions_mutex());
    return queued;
}

bool console_sessions_call(uint32_t id, console_call_fn_t callback, const void *data, uint64_t size) {
    if (!console_is_ready()) return false;
    thread_mutex_lock(console_sessions_mutex());
    console_session_t *s = g_sessions;
    while (s && s->id != id) s = s->next;
    // Stays under the sessions lock for the same reason as in console_sessions_input. Only the
    // queueing happens here; the callback runs later on the session's own thread or in its pump.
    bool queued = s && console_session_call(s, callback, data, size);
    thread_mutex_unlock(console_sessions_mutex());
    return queued;
}

bool console_sessions_output(uint32_t id, console_status_t kind, const char *text) {
    if (!console_is_ready() || !text) return false;
    thread_mutex_lock(console_sessions_mutex());
    console_session_t *s = g_sessions;
    while (s && s->id != id) s = s->next;
    if (s) console_session_output(s, kind, text);
    thread_mutex_unlock(console_sessions_mutex());
    // Compares the pointer only, without following it after the unlock. True means that the
    // session was found, even if the event bus dropped the text.
    return s != NULL;
}

// Runs the waiting jobs of an inline session on the calling thread until the queue is empty,
// including jobs that were queued by the ones it runs. Other sessions are left alone, as their
// worker takes the jobs.
void console_session_pump(console_session_t *session) {
    if (!session || !session->is_inline || !console_is_ready()) return;
    thread_mutex_lock(&session->state_lock);
    // Also done when no job is waiting, so that the owner finds the registered functions in the
    // state after any pump.
    console_registry_install(session->state, &session->installed_generation);
    thread_mutex_unlock(&session->state_lock);
    for (;;) {
        thread_mutex_lock(&session->queue_lock);
        console_job_t *job = _session_take(session);
        // Released before the job runs, so that the job itself may queue more work.
        thread_mutex_unlock(&session->queue_lock);
        if (!job) return;
        _session_job_run(session, job);
    }
}

// The lock covers only the search. The returned pointer is good for as long as nobody destroys the
// session; console_sessions_input and its siblings avoid that by working under the lock.
console_session_t *console_session_get(uint32_t id) {
    if (id == 0 || !console_is_ready()) return NULL;
    thread_mutex_lock(console_sessions_mutex());
    console_session_t *s = g_sessions;
    while (s && s->id != id) s = s->next;
    thread_mutex_unlock(console_sessions_mutex());
    return s;
}

console_session_t *console_session_current(lua_State *L) {
    if (!L) return NULL;
    // The registry is shared by all coroutines of a state, so this works from inside a coroutine
    // too. A state without the key yields NULL.
    lua_pushstring(L, SESSION_KEY);
    lua_rawget(L, LUA_REGISTRYINDEX);
    console_session_t *s = (console_session_t *)lua_touserdata(L, -1);
    lua_pop(L, 1);
    return s;
}

uint32_t console_session_id_get(console_session_t *session) {
    return session ? session->id : 0;
}

const char *console_session_name_get(console_session_t *session) {
    // Points into the session, so it must not be kept beyond the session's life.
    return session ? session->name : NULL;
}

bool console_session_is_running(console_session_t *session) {
    // Stays true for a one-shot session whose worker has ended, until it is destroyed;
    // console_session_is_finished tells that case apart.
    return session && session->running.load();
}

bool console_session_is_finished(console_session_t *session) {
    // Set by the worker alone, so an inline session never reports it.
    return session && session->finished.load();
}

bool console_session_is_inline(console_session_t *session) {
    return session && session->is_inline;
}

bool console_session_is_restricted(console_session_t *session) {
    return session && (session->flags & CONSOLE_SESSION_RESTRICTED);
}

// Gives another thread access to the Lua state, waiting for a running job to end first. Call
// console_session_state_unlock only after a non-NULL result, since NULL means no lock was taken.
lua_State *console_session_state_lock(console_session_t *session) {
    if (!session || !console_is_ready()) return NULL;
    thread_mutex_lock(&session->state_lock);
    return session->state;
}

void console_session_state_unlock(console_session_t *session) {
    if (!session) return;
    thread_mutex_unlock(&session->state_lock);
}

// Called by the event bus. It touches no Lua state: it copies the name and payload into a job, and
// the session runs the callbacks in its own turn.
static void _session_event_listener(event_t *event, void *user) {
    console_subscription_t *sub = (console_subscription_t *)user;
    console_session_t *s = sub->session;
    // An early way out that saves the copying; _session_append repeats the test under the queue
    // lock, where it counts.
    if (!s->running.load()) return;
    console_job_t *job = (console_job_t *)mem_calloc_q(1, sizeof(console_job_t));
    if (!job) return;
    job->kind = _JOB_EVENT;
    job->event_name = string_duplicate_alloc(sub->event_name);
    if (event->payload && event->size > 0) {
        job->data = mem_alloc_q((size_t)event->size);
        if (job->data) {
            memcpy(job->data, event->payload, (size_t)event->size);
            job->size = event->size;
        }
    }
    // If a copy failed the event is dropped whole, so callbacks do not mistake a lost payload for
    // an event without one.
    if (!job->event_name || (event->payload && event->size > 0 && !job->data)) {
        _session_job_free(job);
        return;
    }
    _session_append(s, job);
}

static bool _session_listen(console_subscription_t *sub) {
    // The type is registered once and kept, so subscribing again after an unsubscribe goes
    // straight to listening.
    if (sub->type_id == -1) {
        uint32_t type = events_type_register(sub->event_name);
        if (type == EVENTS_TYPE_INVALID) return false;
        sub->type_id = (int32_t)type;
    }
    sub->listener_id = events_listen((uint32_t)sub->type_id, _session_event_listener, sub);
    return sub->listener_id != 0;
}

bool console_session_subscribe(console_session_t *session, const char *event_name) {
    // Longer names are refused rather than cut, since a shortened name would subscribe to a
    // different event.
    if (!session || !event_name || !event_name[0] || strlen(event_name) >= SESSION_EVENT_NAME_FIELD) return false;
    for (console_subscription_t *sub = session->subscriptions; sub; sub = sub->next) {
        if (strcmp(sub->event_name, event_name) != 0) continue;
        // Already listening: a second listener would deliver each event twice.
        if (sub->listener_id) return true;
        return _session_listen(sub);
    }
    console_subscription_t *sub = (console_subscription_t *)mem_calloc_q(1, sizeof(console_subscription_t));
    if (!sub) return false;
    sub->session = session;
    string_copy(sub->event_name, event_name, sizeof sub->event_name);
    sub->type_id = -1;
    sub->next = session->subscriptions;
    session->subscriptions = sub;
    // The node stays on the list even if listening fails, and a later call for the same name finds
    // it and tries again.
    return _session_listen(sub);
}

void console_session_unsubscribe(console_session_t *session, const char *event_name) {
    if (!session || !event_name) return;
    for (console_subscription_t *sub = session->subscriptions; sub; sub = sub->next) {
        if (strcmp(sub->event_name, event_name) == 0 && sub->listener_id) {
            // Only the listener goes; the node is kept for a later subscribe and for
            // console_session_destroy to free. Event jobs that are already queued still run.
            events_unlisten(sub->listener_id);
            sub->listener_id = 0;
        }
    }
}
