// Plug-in context table: the 97 slots through which a plug-in library reaches
// its host, by position. The plug-in manager builds one per loaded plug-in;
// most slots forward to an engine module, name what they register after the
// plug-in and record it in the plug-in's ledger so the host can undo it.
// Plug-ins include this header (and engine/plugins.h for the descriptor) but
// link nothing of the host.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "engine/assets.h"
#include "engine/commands.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/hooks.h"
#include "engine/platform.h"

// Types of the layers above the engine are only named here, so that this
// bottom layer includes nothing of theirs; plug-ins include the headers of
// what they use.
struct registry_t;
struct status_list_t;
struct status_entry_t;
struct net_buffer_t;
struct net_peer_info_t;
struct plugin_context_t;
// Matches the destroy argument of registries.add, which hands over a definition as an untyped
// pointer, so the plug-in casts it back to the type it stored.
typedef void (*registry_destroy_fn_t)(void *definition);
typedef void (*registries_iterate_fn_t)(registry_t *registry, void *user);
// The user pointer is the one given to net.channel_register, and size is the length of data in
// bytes.
typedef void (*net_channel_handler_t)(plugin_context_t *owner, uint16_t channel, const uint8_t *peer_uuid,
                                      const void *data, uint64_t size, void *user);

struct engine_t;
struct app_t;
struct client_api_t;
struct block_def_t;
struct block_entity_ops_t;
struct item_def_t;
struct shape_def_t;
struct climate_def_t;
struct weather_def_t;
struct status_def_t;
struct placement_request_t;
struct placement_plan_t;

// _plugins_load compares this with the descriptor's abi and skips the library when they differ.
// Raise it with a change to the slot table; a library with the same number but another context
// size is refused too, with a message that the bump was forgotten.
#define PLUGIN_ABI 32u
// Adding a slot means changing this count, PLUGIN_CONTEXT_SIZE and the offset checks below
// together, or the header stops compiling.
#define PLUGIN_CONTEXT_SLOTS 97u
// Written out as a number instead of computed, so that a changed layout has to be acknowledged
// here: 97 slots of 8 bytes are 776.
#define PLUGIN_CONTEXT_SIZE 776u

// The server's world operations behind the context's world slots; each takes
// the world edit lock unless the calling thread holds it already. The client
// has none.
struct plugin_world_host_t {
    // These pointers take the same arguments as context slots 91..95 without the leading context.
    // A signature changed here has to change in the world group as well.
    bool (*status_get)(uint16_t dimension, int32_t x, int32_t y, int32_t z, status_list_t *out);
    // The entry is passed by value while status_entry_t is only declared here. Naming the type in
    // a pointer's signature is allowed, but code that makes the call needs the full definition
    // included.
    bool (*status_set)(uint16_t dimension, int32_t x, int32_t y, int32_t z, status_entry_t entry);
    bool (*status_clear)(uint16_t dimension, int32_t x, int32_t y, int32_t z, uint16_t status);
    bool (*sound_emit)(uint16_t dimension, const double position[3], const char *sound_key, float volume,
                       float distance_near, float distance_far, const char *channel);
    bool (*placement_plan)(uint16_t dimension, uint16_t block, uint8_t flag, const placement_request_t *request,
                           placement_plan_t *result);
};

// Gated slots work only while the plug-in is started (between its start and
// stop callbacks) and return their zero result with one warning otherwise.
struct plugin_context_t {
    // Two 32-bit fields share slot 0. The explicit padding keeps the following 64-bit field at
    // byte 8, and the same pairing is used for host_kind in slot 3.
    uint32_t abi; // slot 0
    uint32_t abi_pad;
    uint64_t size;            // 1
    const char *name;         // 2, interned
    // Uses the numbering of the descriptor's host_type: _plugins_load compares the two directly
    // and accepts a library when they are equal or when it is built for both hosts.
    int32_t host_kind;        // 3, 1 client, 2 server
    int32_t host_kind_pad;
    const char *host_version; // 4
    engine_t *engine;         // 5
    // Set by the manager before the start callback and cleared after stop and the ledger drop. The
    // ledger also reads it: an entry pushed while this is not NULL is marked as made while started
    // and is undone at stop, not at shutdown.
    app_t *app;               // 6, NULL outside start..stop

    // 7: formats into 1024 bytes and logs under "Plugin.<name>".
    void (*log)(plugin_context_t *ctx, int32_t level, const char *format, ...);
    // Slots 8..24 take no context, so a call through them does not say which plug-in made it and
    // has no ledger to be recorded in.
    void *(*alloc)(size_t size);                                 // 8, quiet
    void *(*calloc)(size_t count, size_t size);                  // 9
    void *(*realloc)(void *block, size_t size);                  // 10
    void (*free)(void *block);                                   // 11
    size_t (*string_copy)(char *destination, const char *source, size_t size); // 12
    size_t (*string_length)(const char *text);                   // 13
    bool (*string_equals)(const char *a, const char *b);         // 14
    void (*buffer_write_u32)(net_buffer_t *buffer, uint32_t value);                       // 15
    uint32_t (*buffer_read_u32)(net_buffer_t *buffer);                                   // 16
    void (*buffer_write_bytes)(net_buffer_t *buffer, const void *source, uint64_t length); // 17
    void (*buffer_read_bytes)(net_buffer_t *buffer, void *destination, uint64_t length);   // 18
    void (*buffer_write_string)(net_buffer_t *buffer, const char *text);                  // 19
    uint16_t (*buffer_read_string)(net_buffer_t *buffer, char *destination, uint64_t size); // 20
    uint64_t (*buffer_remaining)(const net_buffer_t *buffer);                             // 21
    bool (*buffer_ok)(const net_buffer_t *buffer);                                        // 22
    void (*mem_process_stats_get)(mem_process_stats_t *out);                              // 23
    void (*mem_stats_get)(mem_stats_t *out);                                              // 24

    // 25..40: register/unregister take the plug-in's own key (stored as
    // "<name>.<key>"); get/set take the full key.
    struct {
        // For a plug-in named "foo", registering "speed" creates "foo.speed". Reading it back
        // takes the whole "foo.speed", which is also how a plug-in can name a setting that is not
        // its own. The group has five registers, one unregister, five gets and five sets: 16
        // slots, so the next group starts at 25 + 16 = 41.
        bool (*int_register)(plugin_context_t *ctx, const char *key, int64_t value, const char *description,
                             const config_meta_t *meta);
        bool (*bool_register)(plugin_context_t *ctx, const char *key, bool value, const char *description,
                              const config_meta_t *meta);
        bool (*float_register)(plugin_context_t *ctx, const char *key, double value, const char *description,
                               const config_meta_t *meta);
        bool (*string_register)(plugin_context_t *ctx, const char *key, const char *value, const char *description,
                                const config_meta_t *meta);
        bool (*json_register)(plugin_context_t *ctx, const char *key, const char *json, const char *description,
                              const config_meta_t *meta);
        bool (*unregister)(plugin_context_t *ctx, const char *key);
        // The plain value is all that comes back, so a stored 0 cannot be told from a zero result;
        // the same goes for false and 0.0 in the next two slots.
        int64_t (*int_get)(plugin_context_t *ctx, const char *key);
        bool (*bool_get)(plugin_context_t *ctx, const char *key);
        double (*float_get)(plugin_context_t *ctx, const char *key);
        char *(*string_get)(plugin_context_t *ctx, const char *key); // caller frees
        char *(*json_get)(plugin_context_t *ctx, const char *key);   // caller frees
        bool (*int_set)(plugin_context_t *ctx, const char *key, int64_t value);
        bool (*bool_set)(plugin_context_t *ctx, const char *key, bool value);
        bool (*float_set)(plugin_context_t *ctx, const char *key, double value);
        bool (*string_set)(plugin_context_t *ctx, const char *key, const char *value);
        bool (*json_set)(plugin_context_t *ctx, const char *key, const char *json);
    } config;

    struct { // 41, 42
        bool (*has)(plugin_context_t *ctx, const char *long_name);
        const char *(*get)(plugin_context_t *ctx, const char *long_name);
    } cmdline;

    struct { // 43..46
        uint32_t (*type_register)(plugin_context_t *ctx, const char *name);
        // The returned id is what unlisten expects. The manager's own use of events_listen treats
        // 0 as a failed registration.
        uint64_t (*listen)(plugin_context_t *ctx, uint32_t type, event_listener_fn_t callback, void *user);
        bool (*unlisten)(plugin_context_t *ctx, uint64_t id);
        // The size counts payload bytes, so text needs its terminator included if listeners are to
        // read it as a C string. The manager sends its own events that way: "foo" goes out with
        // size 4.
        bool (*dispatch)(plugin_context_t *ctx, uint32_t type, const void *payload, uint64_t size);
    } events;

    struct { // 47, 48
        uint64_t (*attach)(plugin_context_t *ctx, const char *point, hook_fn_t callback, void *user, int32_t priority);
        bool (*detach)(plugin_context_t *ctx, uint64_t id);
    } hooks;

    struct { // 49..52
        // The function is a raw Lua C function, not a plug-in callback with a context argument.
        // The manager's own console commands fetch their user pointer from the first upvalue.
        bool (*command_register)(plugin_context_t *ctx, const char *name, lua_CFunction function, void *user,
                                 const char *help);
        bool (*command_unregister)(plugin_context_t *ctx, const char *name);
        // The table name chosen here must be given again to command_unregister_in, as the command
        // name alone does not say which table holds it.
        bool (*command_register_in)(plugin_context_t *ctx, const char *table, const char *name, lua_CFunction function,
                                    void *user, const char *help);
        bool (*command_unregister_in)(plugin_context_t *ctx, const char *table, const char *name);
    } console;

    struct { // 53, 54
        bool (*command_register)(plugin_context_t *ctx, const char *name, command_handler_t handler, void *user,
                                 const command_meta_t *meta);
        bool (*command_unregister)(plugin_context_t *ctx, const char *name);
    } commands;

    struct { // 55..61
        bool (*folder_register)(plugin_context_t *ctx, const char *folder);
        bool (*folder_unregister)(plugin_context_t *ctx, const char *folder);
        json_doc_t *(*json_get)(plugin_context_t *ctx, const char *key);
        const char *(*text_get)(plugin_context_t *ctx, const char *key);
        const uint8_t *(*binary_get)(plugin_context_t *ctx, const char *key, int32_t kind, uint64_t *out_size);
        void (*iterate)(plugin_context_t *ctx, assets_iterate_fn_t callback, void *user);
        uint64_t (*version)(plugin_context_t *ctx);
    } assets;

    struct { // 62, 63
        const char *(*get)(plugin_context_t *ctx, const char *key);
        // An array parameter is just a pointer in C++, so the compiler does not check the 16; the
        // caller must provide that many bytes.
        void (*code_get)(plugin_context_t *ctx, char out[16]);
    } locale;

    struct { // 64..66
        registry_t *(*get)(plugin_context_t *ctx, const char *type_name);
        registry_t *(*add)(plugin_context_t *ctx, const char *type_name, uint32_t capacity,
                           registry_destroy_fn_t destroy);
        void (*iterate)(plugin_context_t *ctx, registries_iterate_fn_t callback, void *user);
    } registries;

    struct { // 67, 68
        uint16_t (*type_register)(plugin_context_t *ctx, const char *name, const block_entity_ops_t *ops, void *user);
        bool (*type_unregister)(plugin_context_t *ctx, const char *name);
    } block_entities;

    struct { // 69..85
        const block_def_t *(*block_get)(plugin_context_t *ctx, const char *id);
        const block_def_t *(*block_by_id)(plugin_context_t *ctx, uint16_t id);
        bool (*block_state_solid)(plugin_context_t *ctx, const block_def_t *def, uint8_t state);
        // The caller supplies an array with room for capacity pointers. It receives pointers to
        // strings, not copies of the text; item_tags_get has the same shape.
        uint32_t (*block_tags_get)(plugin_context_t *ctx, uint16_t id, const char **out, uint32_t capacity);
        const item_def_t *(*item_by_id)(plugin_context_t *ctx, uint16_t id);
        const char *(*item_material)(plugin_context_t *ctx, const item_def_t *def);
        uint32_t (*item_tags_get)(plugin_context_t *ctx, uint16_t id, const char **out, uint32_t capacity);
        const shape_def_t *(*shape_by_id)(plugin_context_t *ctx, uint8_t id);
        const climate_def_t *(*climate_by_id)(plugin_context_t *ctx, uint16_t id);
        const weather_def_t *(*weather_by_id)(plugin_context_t *ctx, uint16_t id);
        void (*block_name)(plugin_context_t *ctx, const block_def_t *def, uint8_t phase, char *out, size_t size);
        void (*item_name)(plugin_context_t *ctx, const item_def_t *def, const char *item_text, char *out,
                          size_t size);
        uint16_t (*status_id)(plugin_context_t *ctx, const char *name);
        const char *(*status_name)(plugin_context_t *ctx, uint16_t id);
        const status_def_t *(*status_def)(plugin_context_t *ctx, uint16_t id);
        // The index comes back through out and success through the result, so dimension 0 stays
        // distinct from an unknown key.
        bool (*dimension_index)(plugin_context_t *ctx, const char *key, uint16_t *out);
        const char *(*dimension_key)(plugin_context_t *ctx, uint16_t index);
    } defs;

    struct { // 86..90
        // The result is the channel number that the other slots of this group and the handler use;
        // the name is needed just for registering.
        uint16_t (*channel_register)(plugin_context_t *ctx, const char *name, uint32_t flags,
                                     net_channel_handler_t handler, void *user);
        bool (*channel_unregister)(plugin_context_t *ctx, uint16_t channel);
        bool (*send)(plugin_context_t *ctx, uint16_t channel, const uint8_t *peer_uuid, const void *data,
                     uint64_t size);
        bool (*broadcast)(plugin_context_t *ctx, uint16_t channel, const void *data, uint64_t size);
        bool (*peer_info)(plugin_context_t *ctx, const uint8_t *peer_uuid, net_peer_info_t *out);
    } net;

    struct { // 91..95, server only
        // Slots 91..95 lead to the functions in plugin_world_host_t, which the server installs
        // with plugins_world_host_set.
        bool (*status_get)(plugin_context_t *ctx, uint16_t dimension, int32_t x, int32_t y, int32_t z,
                           status_list_t *out);
        bool (*status_set)(plugin_context_t *ctx, uint16_t dimension, int32_t x, int32_t y, int32_t z,
                           status_entry_t entry);
        bool (*status_clear)(plugin_context_t *ctx, uint16_t dimension, int32_t x, int32_t y, int32_t z,
                             uint16_t status);
        bool (*sound_emit)(plugin_context_t *ctx, uint16_t dimension, const double position[3], const char *sound_key,
                           float volume, float distance_near, float distance_far, const char *channel);
        bool (*placement_plan)(plugin_context_t *ctx, uint16_t dimension, uint16_t block, uint8_t flag,
                               const placement_request_t *request, placement_plan_t *result);
    } world;

    // Copied from the manager's current client pointer when the plug-in is enabled and reset to
    // NULL when it is disabled or refuses to start. A pointer installed later reaches the plug-in
    // at its next enable.
    client_api_t *client_api; // 96, client only, while started
};

// The layout assumes 8-byte pointers. A 32-bit build fails here instead of producing a table whose
// positions disagree with the plug-ins.
static_assert(sizeof(plugin_context_t) == PLUGIN_CONTEXT_SLOTS * 8, "plugin_context_t is 97 slots of 8 bytes");
static_assert(sizeof(plugin_context_t) == PLUGIN_CONTEXT_SIZE, "plugin_context_t size is part of the ABI");
// Slot n must lie at byte n * 8, so app is at 48. The checks pin the start of each group: a slot
// added or removed in one group shifts the next and fails there, while swapping two slots inside a
// group still compiles and breaks built plug-ins.
static_assert(offsetof(plugin_context_t, app) == 6 * 8, "slot 6");
static_assert(offsetof(plugin_context_t, log) == 7 * 8, "slot 7");
static_assert(offsetof(plugin_context_t, mem_stats_get) == 24 * 8, "slot 24");
static_assert(offsetof(plugin_context_t, config) == 25 * 8, "slot 25");
static_assert(offsetof(plugin_context_t, cmdline) == 41 * 8, "slot 41");
static_assert(offsetof(plugin_context_t, events) == 43 * 8, "slot 43");
static_assert(offsetof(plugin_context_t, hooks) == 47 * 8, "slot 47");
static_assert(offsetof(plugin_context_t, console) == 49 * 8, "slot 49");
static_assert(offsetof(plugin_context_t, commands) == 53 * 8, "slot 53");
static_assert(offsetof(plugin_context_t, assets) == 55 * 8, "slot 55");
static_assert(offsetof(plugin_context_t, locale) == 62 * 8, "slot 62");
static_assert(offsetof(plugin_context_t, registries) == 64 * 8, "slot 64");
static_assert(offsetof(plugin_context_t, block_entities) == 67 * 8, "slot 67");
// The largest group: 17 slots from 69 to 85, which puts net at 86.
static_assert(offsetof(plugin_context_t, defs) == 69 * 8, "slot 69");
static_assert(offsetof(plugin_context_t, net) == 86 * 8, "slot 86");
static_assert(offsetof(plugin_context_t, world) == 91 * 8, "slot 91");
// The last slot starts at byte 768 and ends at 776, the size asserted above.
static_assert(offsetof(plugin_context_t, client_api) == 96 * 8, "slot 96");

struct plugin_info_t;

// Host side. A new zeroed context with slots 0..5 and 7..95 filled; slots 6
// and 96 stay NULL until the plug-in is enabled. NULL when allocation fails.
plugin_context_t *pl_ctx_create(const plugin_info_t *info, engine_t *engine);
// Frees the ledger array and the context; accepts NULL.
void pl_ctx_destroy(plugin_context_t *ctx);
// The context's log tag, "Plugin.<name>" ("Plugins" for NULL).
const char *pl_ctx_tag(const plugin_context_t *ctx);

struct plugin_ledger_entry_t;
// The ledger that lives behind slot 96; NULL for a NULL context. The plug-in
// manager guards it with its ledger mutex.
struct plugin_ledger_t {
    // Oldest registration first. plugins_ledger_push may move the array when it grows, so a
    // pointer into it must not be kept once the ledger mutex is released.
    plugin_ledger_entry_t *entries;
    uint64_t count;
    // Room in entries, not bytes. It starts at 0 with no array and goes 8, 16, 32 as pushes need
    // it.
    uint64_t capacity;
};
// The ledger is host data outside the 776 bytes that plug-ins know, so its fields can change
// without touching the ABI.
plugin_ledger_t *pl_ctx_ledger(plugin_context_t *ctx);
