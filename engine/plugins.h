// Plug-in manager: finds the plug-in libraries in the plug-in directory, checks
// each one's descriptor, and drives it through init (engine start), start and
// stop (while the application runs, and on every enable or disable) and
// shutdown (engine end). Keeps per plug-in a ledger of what it registered
// through its context and undoes what it left behind.
#pragma once

#include <cstdint>

#include "engine/plugin_context.h"

struct engine_t;
struct app_t;
struct client_api_t;

enum {
    PLUGIN_HOST_CLIENT = 1,
    PLUGIN_HOST_SERVER = 2,
    PLUGIN_HOST_BOTH = 3,
};

#define PLUGIN_NAME_MAX 47
#define PLUGINS_MAX_LIBRARIES 64
#define PLUGIN_ENTRY_SYMBOL "maplorn_plugin_entry"

// The descriptor a plug-in's entry point returns (static storage in the
// library). Shared with separately built libraries: the layout is fixed.
struct plugin_info_t {
    uint32_t abi; // PLUGIN_ABI
    uint32_t abi_pad;
    uint64_t context_size; // sizeof(plugin_context_t)
    const char *name;      // 1 to 47 characters
    int32_t version_major;
    int32_t version_minor;
    int32_t host_type; // PLUGIN_HOST_*
    int32_t host_type_pad;
    bool (*init)(plugin_context_t *ctx);                          // required
    bool (*start)(plugin_context_t *ctx, client_api_t *client);   // optional
    void (*stop)(plugin_context_t *ctx);                          // optional
    void (*shutdown)(plugin_context_t *ctx);                      // optional
};
static_assert(sizeof(plugin_info_t) == 72, "plugin_info_t crosses the plug-in boundary");
static_assert(offsetof(plugin_info_t, context_size) == 8 && offsetof(plugin_info_t, name) == 16 &&
                  offsetof(plugin_info_t, host_type) == 32 && offsetof(plugin_info_t, init) == 40 &&
                  offsetof(plugin_info_t, shutdown) == 64,
              "plugin_info_t crosses the plug-in boundary");

// Every plug-in library exports this with C linkage.
typedef const plugin_info_t *(*plugin_entry_fn_t)(void);

// One registration a plug-in made; undone by calling undo(ctx, key1, key2, value).
typedef void (*plugin_undo_fn_t)(plugin_context_t *ctx, const char *key1, const char *key2, uint64_t value);
struct plugin_ledger_entry_t {
    plugin_undo_fn_t undo;
    const char *key1; // interned, "" for none
    const char *key2; // interned, "" for none
    uint64_t value;
    uint8_t made_while_started;
};

// Valid only during a plugins_iterate callback.
struct plugin_entry_view_t {
    const char *name;
    int32_t host_type;
    int32_t version_major;
    int32_t version_minor;
    uint8_t applicable; // built for this host
    uint8_t enabled;
    const plugin_info_t *info; // NULL for the other host
};
typedef void (*plugins_iterate_fn_t)(const plugin_entry_view_t *view, void *user);

struct plugins_api_t {
    const plugin_info_t *(*find)(const char *name);
    bool (*is_enabled)(const char *name);
    bool (*enable)(const char *name, app_t *app);
    bool (*disable)(const char *name, app_t *app);
    void (*iterate)(plugins_iterate_fn_t callback, void *user);
};

// Needs the engine's event bus, configuration and command line. Registers
// "plugins-dir", loads every library and runs each plug-in's init. A second
// call warns and returns the table. Fails only for its own mutexes, table or
// event types; a bad plug-in is skipped.
plugins_api_t *plugins_init(engine_t *engine);
// Starts every applicable plug-in whose enable key is true and registers the
// Plugins Lua table. False for a NULL application or before plugins_init.
bool plugins_start(app_t *app);
// Stops every enabled plug-in in reverse load order and forgets the application.
void plugins_stop(void);
// Calls the shutdown callbacks in reverse order, drops every ledger and closes
// the libraries. An enabled plug-in gets no stop call here.
void plugins_shutdown(void);

// NULL for an unknown name or a plug-in of the other host.
const plugin_info_t *plugins_find(const char *name);
bool plugins_is_enabled(const char *name);
// Starts the plug-in and persists the choice; false when unknown, of the other
// host, or its start refused. Must not be called from a plug-in callback.
bool plugins_enable(const char *name, app_t *app);
bool plugins_disable(const char *name, app_t *app);
// In load order, under the manager lock.
void plugins_iterate(plugins_iterate_fn_t callback, void *user);
uint64_t plugins_count(void);
plugins_api_t *plugins_get(void);
// The plug-in directory in use ("plugins" unless --plugins-dir said otherwise).
const char *plugins_dir_get(void);
// The host version text every context shows.
const char *plugins_host_version_get(void);

void plugins_client_context_set(client_api_t *client);
// The server hands its world table over before app_init; NULL removes it.
void plugins_world_host_set(const plugin_world_host_t *host);
const plugin_world_host_t *plugins_world_host_get(void);

// Ledger, for the context's wrappers. Push records a registration (made while
// started when the context holds an application); pop removes the newest
// matching record without undoing it (NULL keys match any).
bool plugins_ledger_push(plugin_context_t *ctx, plugin_undo_fn_t undo, const char *key1, const char *key2,
                         uint64_t value);
bool plugins_ledger_pop(plugin_context_t *ctx, plugin_undo_fn_t undo, const char *key1, const char *key2,
                        uint64_t value);
// Undoes newest first, one at a time outside the ledger lock; started_only
// keeps what the plug-in registered outside start..stop.
void plugins_ledger_drop(plugin_context_t *ctx, bool started_only);

// Logs the lifecycle warning naming the operation under the plug-in's tag.
void pl_ctx_warn(plugin_context_t *ctx, const char *operation);
