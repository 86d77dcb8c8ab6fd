// Console registry: the process-wide list of native Lua functions that every
// console session installs before its next job, the documented object types of
// the stub writer, and the "console:input" event. Started and stopped by the
// application; every subsystem with Lua functions registers them here.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <cstdint>

#include "engine/threads.h"

#define CONSOLE_NAME_FIELD 64
#define CONSOLE_TYPE_DOCS_MAX 64

struct console_session_t;

// One console function. A record is never removed or moved: unregistering
// clears its function, user pointer and help, and a later registration of the
// same full name reuses it.
struct console_function_t {
    char table[CONSOLE_NAME_FIELD];     // dotted table path; empty for a global
    char name[CONSOLE_NAME_FIELD];      // key set in that table
    char full_name[CONSOLE_NAME_FIELD]; // "table.name", or the name of a global
    lua_CFunction function;             // NULL once unregistered
    void *user;                         // upvalue 1 of every installed copy
    char *help;                         // owned copy, may be NULL
};

// Valid only during a console_iterate callback.
struct console_function_view_t {
    const char *full_name;
    const char *help;
};

// One method of a documented object type; a list ends with a NULL name, and an
// entry with a NULL function is skipped when the list is installed.
struct console_member_t {
    const char *name;
    lua_CFunction function;
    const char *help;
};

// Pointers are kept as passed (callers hand in static data).
struct console_type_doc_t {
    const char *type;
    const char *help;
    const console_member_t *members;
};

struct console_api_t {
    console_session_t *(*session_create)(const char *name);
    void (*session_destroy)(console_session_t *session);
    bool (*session_execute)(console_session_t *session, const char *line);
    uint32_t (*session_id_get)(console_session_t *session);
    lua_State *(*session_state_lock)(console_session_t *session);
    void (*session_state_unlock)(console_session_t *session);
    bool (*command_register)(const char *table, const char *name, lua_CFunction function, void *user,
                             const char *help);
    bool (*command_unregister)(const char *table, const char *name);
    void (*iterate)(void (*callback)(const console_function_view_t *view, void *user), void *user);
};

// Payload of "console:input": the session id, then the NUL-terminated Lua line;
// its size is 4 + length of the line + 1.
struct console_input_event_t {
    uint32_t session_id;
    char line[];
};
static_assert(offsetof(console_input_event_t, line) == 4, "console:input layout");

typedef void (*console_iterate_fn_t)(const console_function_view_t *view, void *user);
typedef void (*console_types_iterate_fn_t)(const console_type_doc_t *doc, void *user);

// Needs the event bus. A second call warns and returns the existing table; NULL
// on failure, with nothing left behind.
console_api_t *console_init(void);
// Destroys every session left, then forgets every registration.
void console_shutdown(void);
console_api_t *console_get(void);

// Registers or replaces table.name (table NULL for a global); help may be NULL.
bool console_command_register(const char *table, const char *name, lua_CFunction function, void *user,
                              const char *help);
// True only when a registered function was found and cleared.
bool console_command_unregister(const char *table, const char *name);
// Callbacks run with the functions lock held: they must not register,
// unregister or document anything.
void console_iterate(console_iterate_fn_t callback, void *user);
bool console_type_document(const char *type, const char *help, const console_member_t *members);
void console_types_iterate(console_types_iterate_fn_t callback, void *user);
// Sets each member as a field of the table on top of the stack.
void console_members_set(lua_State *L, const console_member_t *members);

// Used by the session module.
bool console_is_ready(void);
thread_mutex_t *console_sessions_mutex(void);
uint32_t console_output_event_type(void);
// Brings the state's globals up to date with the registry; *installed is the
// generation the state last installed. The caller holds the session's state lock.
void console_registry_install(lua_State *L, uint64_t *installed);
