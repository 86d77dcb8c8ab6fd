// Slash commands: the process-wide registry of typed commands for consoles and
// chat, and the one entry point that runs a command line and answers through
// the caller's reply channel. Native handlers run on the caller's thread; Lua
// commands run on the worker of the session that registered them.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <cstdint>

struct console_session_t;

#define COMMANDS_NAME_MAX 31
#define COMMANDS_PARAMS_MAX 8
#define COMMANDS_VALUE_BUFFER 1024
#define COMMANDS_MESSAGE_BUFFER 256
#define COMMANDS_PLAYER_FIELD 48
#define COMMANDS_CALLER_DATA 32

enum {
    COMMAND_PARAM_STRING = 0,
    COMMAND_PARAM_NUMBER = 1,
    COMMAND_PARAM_INT = 2,
    COMMAND_PARAM_BOOL = 3,
    COMMAND_PARAM_ENUM = 4,
    COMMAND_PARAM_PLAYER = 5,
    COMMAND_PARAM_TEXT = 6,
};

struct command_param_t {
    const char *name;          // NULL shows as "?"
    const char *description;   // may be NULL
    uint32_t type;             // COMMAND_PARAM_*
    uint8_t required;
    const char *default_value; // handed to the handler when absent; may be NULL
    const char *const *choices; // NULL-terminated, or NULL
};

struct command_meta_t {
    const char *description;
    const command_param_t *params;
    uint64_t param_count; // at most 8 are kept
    uint8_t op_only;      // operators only: refused for remote players who are not
};

typedef uint32_t command_status_t;
enum {
    COMMAND_STATUS_NORMAL = 0,
    COMMAND_STATUS_ERROR = 1,
};

// The reply channel of one run. Copied by value when a Lua command is queued,
// so every field must stay meaningful in a copy.
struct command_context_t {
    void (*reply)(const command_context_t *context, command_status_t status, const char *text);
    void (*done)(const command_context_t *context); // may be NULL
    uint8_t caller_data[COMMANDS_CALLER_DATA];
    const char *source; // "console", "chat", "script", "net"
    char player[COMMANDS_PLAYER_FIELD]; // empty for local callers
    console_session_t *session;
};

// values[i] is the text for parameter i, its default, or NULL; valid only
// during the call. False is only logged.
typedef bool (*command_handler_t)(const command_context_t *context, uint64_t count, const char *const *values,
                                  void *user);

struct command_view_t {
    const char *name;
    const command_meta_t *meta;
    uint8_t is_lua;
    uint8_t remote;
};

typedef void (*command_iterate_fn_t)(const command_view_t *view, void *user);
typedef bool (*command_fallback_fn_t)(const char *line, const command_context_t *context);
typedef void (*command_remote_provider_fn_t)(command_iterate_fn_t callback, void *user);
typedef const char *(*command_players_provider_fn_t)(uint32_t index, void *user);
typedef bool (*command_operator_check_fn_t)(const char *player, void *user);

struct commands_api_t {
    bool (*register_command)(const char *name, command_handler_t handler, void *user, const command_meta_t *meta);
    bool (*unregister_command)(const char *name);
    bool (*execute)(const char *line, const command_context_t *context);
    void (*iterate)(command_iterate_fn_t callback, void *user);
};

commands_api_t *commands_init(void);
void commands_shutdown(void);
commands_api_t *commands_get(void);

// Keeps a deep copy of meta (NULL gives an empty one).
bool commands_register(const char *name, command_handler_t handler, void *user, const command_meta_t *meta);
// Installs a Lua command owned by session; ref is the function's reference in
// the session's Lua registry, released on that session's worker when the
// command goes away (except when the session itself ends).
bool commands_register_lua(const char *name, console_session_t *session, int32_t ref, const command_meta_t *meta);
bool commands_unregister(const char *name);
// line is the command line without its leading "/". False when nothing ran the
// line (no command of that name and no fallback); parse errors and refusals are
// answered through the reply with status 1 and return true.
bool commands_execute(const char *line, const command_context_t *context);
// Local commands, with the lock held: the callback must not call back in.
void commands_iterate(command_iterate_fn_t callback, void *user);
// commands_iterate, then the remote provider's commands (outside the lock).
void commands_iterate_all(command_iterate_fn_t callback, void *user);
// Valid until the command is unregistered.
const command_meta_t *commands_get_meta(const char *name);
bool commands_exists(const char *name);
bool commands_line_is_command(const char *line);

void commands_fallback_set(command_fallback_fn_t fallback);
void commands_remote_provider_set(command_remote_provider_fn_t provider);
void commands_players_provider_set(command_players_provider_fn_t provider, void *user);
// Decides whether a remote player may run op_only commands; without one, no
// remote player may.
void commands_operator_check_set(command_operator_check_fn_t check, void *user);

// Drops every Lua command of a session that ended, without releasing references.
void commands_session_dropped(console_session_t *session);

// The asset key of the command script running on this thread (NULL outside
// script loading); commands registered meanwhile remember it.
void commands_script_key_set(const char *key);
// Unregisters every command registered while a command script ran (releasing
// the references of Lua ones); returns how many.
size_t commands_script_commands_drop(void);

typedef void (*command_meta_visit_fn_t)(const char *name, const command_meta_t *meta, void *user);
// Calls visit with the command's metadata under the registry's lock (it must
// not call back in); false when no local command has that name.
bool commands_meta_visit(const char *name, command_meta_visit_fn_t visit, void *user);

// Completion of a line without its leading "/": returns the count of all
// matches and stores up to 64 of them in a per-thread store, valid until the
// next completion on this thread. prefix gets their longest common prefix.
size_t commands_complete(const char *line, char *prefix, size_t prefix_size, const char **candidates,
                         size_t max_candidates);
