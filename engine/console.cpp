// Console registry: one list of native Lua functions under dotted names that
// every session brings its globals up to date with before each job, guarded by
// a generation counter so an idle registry costs one comparison per job.
#include "engine/console.h"

#include <atomic>
#include <cstring>

#include "engine/console_api.h"
#include "engine/console_session.h"
#include "engine/events.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"

#define CONSOLE_TAG "Console"
#define CONSOLE_FUNCTIONS_FIRST 32

// functions_lock guards the function array, its counters, the generation and the type docs.
// sessions_lock is only initialized and destroyed here; other code reaches it through
// console_sessions_mutex.
struct _console_state_t {
    // Set with release order once the fields below are filled and read with acquire order, so a
    // thread that sees true also sees the finished state.
    std::atomic<bool> ready;
    thread_mutex_t sessions_lock;
    thread_mutex_t functions_lock;
    // Growth can move this array, so a pointer to a record holds only while functions_lock is
    // held. Unregistering leaves the record in place with a null function.
    console_function_t *functions;
    size_t count;
    size_t capacity;
    // Goes up by one on each successful register or unregister. A session compares it with the
    // number it last installed; documenting a type leaves it alone.
    uint64_t generation;
    // Entries keep the caller's pointers instead of copies, so the type names, help texts and
    // member arrays must outlive the registry.
    console_type_doc_t types[CONSOLE_TYPE_DOCS_MAX];
    size_t type_count;
    uint32_t input_type;
    uint32_t output_type;
    uint64_t input_listener;
    console_api_t *api;
};

static _console_state_t g_console;

bool console_is_ready(void) {
    return g_console.ready.load(std::memory_order_acquire);
}

thread_mutex_t *console_sessions_mutex(void) {
    return &g_console.sessions_lock;
}

uint32_t console_output_event_type(void) {
    return g_console.output_type;
}

console_api_t *console_get(void) {
    return console_is_ready() ? g_console.api : NULL;
}

// The payload is a 4-byte session id in native byte order followed by NUL-terminated text. For
// "hi" the size is 4 + 2 + 1 = 7; the smallest accepted size is 5, an id with empty text.
static void _console_input_listener(event_t *event, void *user) {
    (void)user;
    if (!event || !event->payload || event->size <= 4) return;
    const char *bytes = (const char *)event->payload;
    // Requiring the last byte to be NUL keeps later string reads of the text inside the payload.
    if (bytes[event->size - 1] != '\0') return;
    uint32_t id;
    // Copied instead of read through a cast, because the payload need not be aligned for a
    // uint32_t.
    memcpy(&id, bytes, sizeof id);
    if (!console_sessions_input(id, bytes + 4))
        logger_log(LOG_WARN, CONSOLE_TAG, "Dropped console input for unknown or stopped session %u", id);
}

// Builds the locks, then the event types and listener, then the function table, and undoes the
// finished steps in reverse when one fails. A repeated call warns and returns the existing table.
console_api_t *console_init(void) {
    if (console_is_ready()) {
        logger_log(LOG_WARN, CONSOLE_TAG, "Console already initialized");
        return g_console.api;
    }
    if (!thread_mutex_init(&g_console.sessions_lock)) {
        logger_log(LOG_ERROR, CONSOLE_TAG, "Failed to initialize console sessions mutex");
        return NULL;
    }
    if (!thread_mutex_init(&g_console.functions_lock)) {
        logger_log(LOG_ERROR, CONSOLE_TAG, "Failed to initialize console commands mutex");
        thread_mutex_destroy(&g_console.sessions_lock);
        return NULL;
    }
    g_console.input_type = events_type_register("console:input");
    g_console.output_type = events_type_register("console:output");
    g_console.input_listener = 0;
    if (g_console.input_type != EVENTS_TYPE_INVALID && g_console.output_type != EVENTS_TYPE_INVALID)
        g_console.input_listener = events_listen(g_console.input_type, _console_input_listener, NULL);
    // No table is allocated without a listener, so the single null check below covers an invalid
    // event type, a failed listen and a failed allocation.
    g_console.api = g_console.input_listener ? (console_api_t *)mem_calloc_q(1, sizeof(console_api_t)) : NULL;
    if (!g_console.api) {
        logger_log(LOG_ERROR, CONSOLE_TAG, "Failed to initialize console state (event bus down?)");
        if (g_console.input_listener) events_unlisten(g_console.input_listener);
        g_console.input_listener = 0;
        thread_mutex_destroy(&g_console.functions_lock);
        thread_mutex_destroy(&g_console.sessions_lock);
        return NULL;
    }
    console_api_t *api = g_console.api;
    api->session_create = console_session_create;
    api->session_destroy = console_session_destroy;
    api->session_execute = console_session_execute;
    api->session_id_get = console_session_id_get;
    api->session_state_lock = console_session_state_lock;
    api->session_state_unlock = console_session_state_unlock;
    api->command_register = console_command_register;
    api->command_unregister = console_command_unregister;
    api->iterate = console_iterate;
    g_console.functions = NULL;
    g_console.count = g_console.capacity = 0;
    g_console.generation = 0;
    g_console.type_count = 0;
    console_sessions_reset();
    // Must come before console_api_register, because console_command_register refuses everything
    // until ready is true. It also lets the failure path below use console_shutdown, which returns
    // at once when not ready.
    g_console.ready.store(true, std::memory_order_release);
    if (!console_api_register()) {
        logger_log(LOG_ERROR, CONSOLE_TAG, "Failed to register the default console commands");
        console_shutdown();
        return NULL;
    }
    logger_log(LOG_DEBUG, CONSOLE_TAG, "Console initialized");
    return api;
}

// The order matters: stop new input, flush events already queued, tear down the sessions, and only
// then clear ready and free the records and locks they may still use.
void console_shutdown(void) {
    if (!console_is_ready()) return;
    logger_log(LOG_DEBUG, CONSOLE_TAG, "Console shutting down");
    if (g_console.input_listener) events_unlisten(g_console.input_listener);
    g_console.input_listener = 0;
    events_flush();
    console_sessions_destroy_all();
    g_console.ready.store(false, std::memory_order_release);
    for (size_t i = 0; i < g_console.count; i++) mem_free(g_console.functions[i].help);
    mem_free(g_console.functions);
    g_console.functions = NULL;
    g_console.count = g_console.capacity = 0;
    // Restarting at 0 relies on the sessions being torn down above: one that survived with 5
    // installed would match the fifth change of the next run and skip its install.
    g_console.generation = 0;
    g_console.type_count = 0;
    thread_mutex_destroy(&g_console.functions_lock);
    thread_mutex_destroy(&g_console.sessions_lock);
    mem_free(g_console.api);
    g_console.api = NULL;
    logger_log(LOG_DEBUG, CONSOLE_TAG, "Console shut down");
}

// Builds "table.name" (or the name alone); false when it exceeds 63 characters.
static bool _console_full_name(const char *table, const char *name, char *out) {
    int n = table ? core_snprintf(out, CONSOLE_NAME_FIELD, "%s.%s", table, name)
                  : core_snprintf(out, CONSOLE_NAME_FIELD, "%s", name);
    return n >= 0 && n < CONSOLE_NAME_FIELD;
}

// The caller must hold functions_lock. Unregistered records are found too, which lets a name that
// is registered again reuse its old slot.
static console_function_t *_console_find_locked(const char *full_name) {
    for (size_t i = 0; i < g_console.count; i++)
        if (strcmp(g_console.functions[i].full_name, full_name) == 0) return &g_console.functions[i];
    return NULL;
}

// A null table makes the function a global, while an empty table string is refused. Registering an
// existing name replaces its function, user pointer and help in place.
bool console_command_register(const char *table, const char *name, lua_CFunction function, void *user,
                              const char *help) {
    if (!console_is_ready() || !function) return false;
    char full[CONSOLE_NAME_FIELD];
    if (!name || !name[0] || (table && !table[0]) || !_console_full_name(table, name, full)) {
        logger_log(LOG_WARN, CONSOLE_TAG, "Invalid command name '%s.%s'", table ? table : "",
                   name ? name : "(null)");
        return false;
    }
    // Copied before the lock is taken and before any record is touched, so running out of memory
    // leaves an earlier registration of this name intact.
    char *help_copy = NULL;
    if (help) {
        help_copy = string_duplicate_alloc(help);
        if (!help_copy) {
            logger_log(LOG_ERROR, CONSOLE_TAG, "Failed to allocate memory for command '%s'", full);
            return false;
        }
    }
    thread_mutex_lock(&g_console.functions_lock);
    console_function_t *record = _console_find_locked(full);
    if (!record) {
        if (g_console.count == g_console.capacity) {
            // Capacity goes 32, 64, 128 and so on; the array pointer and capacity change only once
            // the larger block exists.
            size_t capacity = g_console.capacity ? g_console.capacity * 2 : CONSOLE_FUNCTIONS_FIRST;
            void *grown = mem_realloc_q(g_console.functions, capacity * sizeof(console_function_t));
            if (!grown) {
                thread_mutex_unlock(&g_console.functions_lock);
                mem_free(help_copy);
                logger_log(LOG_ERROR, CONSOLE_TAG, "Failed to allocate memory for command '%s'", full);
                return false;
            }
            g_console.functions = (console_function_t *)grown;
            g_console.capacity = capacity;
        }
        record = &g_console.functions[g_console.count++];
        // Grown memory holds leftover bytes. Zeroing makes help null, so the mem_free further down
        // does not get a garbage pointer.
        memset(record, 0, sizeof *record);
        // An empty table string marks a global function; _console_install_record branches on it.
        string_copy(record->table, table ? table : "", sizeof record->table);
        string_copy(record->name, name, sizeof record->name);
        string_copy(record->full_name, full, sizeof record->full_name);
    }
    record->function = function;
    record->user = user;
    mem_free(record->help);
    record->help = help_copy;
    g_console.generation++;
    thread_mutex_unlock(&g_console.functions_lock);
    logger_log(LOG_DEBUG, CONSOLE_TAG, "Registered command '%s'", full);
    return true;
}

bool console_command_unregister(const char *table, const char *name) {
    char full[CONSOLE_NAME_FIELD];
    // A name too long to register cannot name a function; cutting it could hit another.
    if (!console_is_ready() || !name || !name[0] || (table && !table[0]) || !_console_full_name(table, name, full))
        return false;
    thread_mutex_lock(&g_console.functions_lock);
    console_function_t *record = _console_find_locked(full);
    // A second unregister of the same name ends here, so it does not bump the generation and cause
    // a pointless reinstall.
    if (!record || !record->function) {
        thread_mutex_unlock(&g_console.functions_lock);
        return false;
    }
    // The record stays as a marker: the next install writes nil over the name in each session.
    // Dropping it from the array would leave the old closure callable there.
    record->function = NULL;
    record->user = NULL;
    mem_free(record->help);
    record->help = NULL;
    g_console.generation++;
    thread_mutex_unlock(&g_console.functions_lock);
    logger_log(LOG_DEBUG, CONSOLE_TAG, "Unregistered command '%s'", full);
    return true;
}

// The callback runs with functions_lock held, and the view and its strings belong to the registry,
// so it must copy whatever it wants to keep.
void console_iterate(console_iterate_fn_t callback, void *user) {
    if (!callback || !console_is_ready()) return;
    thread_mutex_lock(&g_console.functions_lock);
    for (size_t i = 0; i < g_console.count; i++) {
        const console_function_t *record = &g_console.functions[i];
        if (!record->function) continue;
        console_function_view_t view = {record->full_name, record->help};
        callback(&view, user);
    }
    thread_mutex_unlock(&g_console.functions_lock);
}

// Documenting a known type again replaces its help and members, which works even when the table is
// full; only a new type needs a free slot.
bool console_type_document(const char *type, const char *help, const console_member_t *members) {
    if (!console_is_ready() || !type || !members) return false;
    thread_mutex_lock(&g_console.functions_lock);
    console_type_doc_t *doc = NULL;
    for (size_t i = 0; i < g_console.type_count; i++)
        if (strcmp(g_console.types[i].type, type) == 0) doc = &g_console.types[i];
    if (!doc) {
        if (g_console.type_count >= CONSOLE_TYPE_DOCS_MAX) {
            thread_mutex_unlock(&g_console.functions_lock);
            logger_log(LOG_WARN, CONSOLE_TAG, "Type '%s' not documented: %d types max", type,
                       CONSOLE_TYPE_DOCS_MAX);
            return false;
        }
        doc = &g_console.types[g_console.type_count++];
        doc->type = type;
    }
    doc->help = help;
    doc->members = members;
    thread_mutex_unlock(&g_console.functions_lock);
    return true;
}

void console_types_iterate(console_types_iterate_fn_t callback, void *user) {
    if (!callback || !console_is_ready()) return;
    thread_mutex_lock(&g_console.functions_lock);
    for (size_t i = 0; i < g_console.type_count; i++) callback(&g_console.types[i], user);
    thread_mutex_unlock(&g_console.functions_lock);
}

// Expects the target table on top of the stack and leaves it there. The array ends at the entry
// with a null name; entries without a function are skipped.
void console_members_set(lua_State *L, const console_member_t *members) {
    if (!L || !members) return;
    for (const console_member_t *m = members; m->name; m++) {
        if (!m->function) continue;
        lua_pushcfunction(L, m->function);
        lua_setfield(L, -2, m->name);
    }
}

// Pushes the record's closure, or nil once it is unregistered.
static void _console_push_function(lua_State *L, const console_function_t *record) {
    if (record->function) {
        // The user pointer becomes upvalue 1 of the closure, where the C function can read it.
        // lua_pushcclosure pops it again, so either branch leaves exactly one value on the stack.
        lua_pushlightuserdata(L, record->user);
        lua_pushcclosure(L, record->function, 1);
    } else {
        lua_pushnil(L);
    }
}

// Accepts a dotted path only if no segment is empty: "a.b" passes, while ".a", "a..b" and "a."
// fail. For "a." the second round starts at the terminator and finds length 0.
static bool _console_path_valid(const char *path) {
    if (!path[0]) return false;
    const char *p = path;
    for (;;) {
        const char *dot = strchr(p, '.');
        size_t len = dot ? (size_t)(dot - p) : strlen(p);
        if (len == 0) return false;
        if (!dot) return true;
        p = dot + 1;
    }
}

// Raw access throughout, so a script's metatables on _G or on a library table
// cannot run code (or raise) while the registry is installed.
static void _console_install_record(lua_State *L, const console_function_t *record) {
    if (!record->table[0]) {
        lua_pushstring(L, record->name);
        _console_push_function(L, record);
        lua_rawset(L, LUA_GLOBALSINDEX);
        return;
    }
    if (!_console_path_valid(record->table)) return;
    // The globals table is the first parent. Each round swaps the parent on top of the stack for
    // its child, so for "a.b" the top goes from globals to a to b, where the name is set.
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    const char *p = record->table;
    for (;;) {
        const char *dot = strchr(p, '.');
        size_t len = dot ? (size_t)(dot - p) : strlen(p);
        lua_pushlstring(L, p, len);
        lua_rawget(L, -2);
        // Anything but a table at this segment, such as a number a script stored there, is
        // replaced by a new table if the function is still registered.
        if (!lua_istable(L, -1)) {
            lua_pop(L, 1);
            // An unregistered function has nothing to clear when its path does not exist, so no
            // empty tables are created for it; the second pop removes the parent.
            if (!record->function) {
                lua_pop(L, 1);
                return;
            }
            lua_newtable(L);
            lua_pushlstring(L, p, len);
            lua_pushvalue(L, -2);
            // The stack is parent, new table, key, new table, so -4 is the parent. The call pops
            // the key and one copy, leaving the new table on top as a found one would be.
            lua_rawset(L, -4);
        }
        lua_remove(L, -2);
        if (!dot) break;
        p = dot + 1;
    }
    lua_pushstring(L, record->name);
    _console_push_function(L, record);
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

// Reinstalls every record, not just the changed ones, since the generation tells only that
// something changed. A Lua error raised here stops at lua_cpcall, so the caller still gets to
// release functions_lock.
static int _console_install_all(lua_State *L) {
    for (size_t i = 0; i < g_console.count; i++) _console_install_record(L, &g_console.functions[i]);
    return 0;
}

// With 3 installed and a generation of 5, all records are written once and the session's number
// jumps to 5; on failure it stays 3, so the next call tries again.
void console_registry_install(lua_State *L, uint64_t *installed) {
    if (!L || !installed || !console_is_ready()) return;
    thread_mutex_lock(&g_console.functions_lock);
    if (g_console.generation == *installed) {
        thread_mutex_unlock(&g_console.functions_lock);
        return;
    }
    int top = lua_gettop(L);
    // Protected, so running out of Lua memory fails this install (retried by
    // the next job) instead of panicking the process.
    if (lua_cpcall(L, _console_install_all, NULL) == 0) *installed = g_console.generation;
    // A failed lua_cpcall leaves its error message on the stack; restoring the old top drops it.
    lua_settop(L, top);
    thread_mutex_unlock(&g_console.functions_lock);
}
