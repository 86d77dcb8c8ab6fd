// Plug-in context table: the host side of every slot. Wrappers drop the
// context, apply the naming and lifecycle rules and record registrations in
// the plug-in's ledger (engine/plugins.h) so the manager can undo them.
#include "engine/plugin_context.h"

#include "engine/app.h"
#include "engine/assets_load.h"
#include "engine/cmdline.h"
#include "engine/console.h"
#include "engine/engine.h"
#include "engine/files.h"
#include "engine/intern.h"
#include "engine/locale.h"
#include "engine/logger.h"
#include "engine/plugins.h"
#include "engine/str.h"

// The table reaches every subsystem by design: its slots forward to the
// content registries, display names, message channels and dimensions
// above this layer.
#include "content/block_entities.h"
#include "content/blocks.h"
#include "content/climates.h"
#include "content/display_names.h"
#include "content/items.h"
#include "content/registries.h"
#include "content/registry.h"
#include "content/shapes.h"
#include "content/status_list.h"
#include "content/statuses.h"
#include "net/net_buffer.h"
#include "net/net_channels.h"
#include "world/dimensions.h"

#include <new>
#include <cstring>

// Builds the function table that a plug-in calls into and holds the wrappers behind its slots. One
// heap block per plug-in carries the public table, a log tag and the ledger. A call passes a null
// check, or a gate that also wants the application pointer set, and then goes to a subsystem
// shared by the whole process. A registration that can be undone calls the subsystem first and
// pushes an undo function with its key or id only on success. The matching removal pops that entry
// first and then unregisters. The undo functions share one signature and ignore the arguments they
// do not need.
#define _PL_CTX_TAG_MAX 64
// One message is formatted in a stack buffer of this size, which bounds what a plug-in can log in
// a single call.
#define _PL_CTX_LOG_MAX 1024

// What the host keeps behind slot 96; plug-ins never see it.
struct _pl_ctx_full_t {
    plugin_context_t ctx; // first, so the two pointers convert
    // Stored in the block itself, so a pointer from pl_ctx_tag stays valid until pl_ctx_destroy.
    char tag[_PL_CTX_TAG_MAX];
    // Its entries array is a separate allocation, which pl_ctx_destroy releases.
    plugin_ledger_t ledger;
};

static _pl_ctx_full_t *_pl_ctx_full(plugin_context_t *ctx)
{
    // Valid only for a context made by pl_ctx_create. A plain plugin_context_t, or a copy of one,
    // has no tag or ledger behind it, and the cast would reach past its end.
    return reinterpret_cast<_pl_ctx_full_t *>(ctx);
}

const char *pl_ctx_tag(const plugin_context_t *ctx)
{
    // The fallback lets log calls without a context still carry a tag.
    return ctx ? reinterpret_cast<const _pl_ctx_full_t *>(ctx)->tag : "Plugins";
}

plugin_ledger_t *pl_ctx_ledger(plugin_context_t *ctx)
{
    // The result points into the context's block and must not be kept past pl_ctx_destroy.
    return ctx ? &_pl_ctx_full(ctx)->ledger : nullptr;
}

// Lifecycle gates: true when the plug-in is started (and the application has
// the module); otherwise one warning naming the slot. A NULL context is refused
// silently: there is no plug-in to name.
static bool _gate_module(plugin_context_t *ctx, const char *operation, bool has_module)
{
    if (!ctx)
        return false;
    // pl_ctx_create does not set app, so a new context is refused here until the host fills it in.
    // A missing module and a plug-in that has not started give the same warning.
    if (ctx->app && has_module)
        return true;
    pl_ctx_warn(ctx, operation);
    return false;
}

static bool _gate(plugin_context_t *ctx, const char *operation)
{
    return _gate_module(ctx, operation, true);
}

static bool _gate_assets(plugin_context_t *ctx, const char *operation)
{
    // This argument is evaluated before _gate_module can check ctx, so it has to test each pointer
    // itself. The registries and locale gates below do the same.
    return _gate_module(ctx, operation, ctx && ctx->app && ctx->app->assets);
}

static bool _gate_registries(plugin_context_t *ctx, const char *operation)
{
    return _gate_module(ctx, operation, ctx && ctx->app && ctx->app->registries);
}

static bool _gate_locale(plugin_context_t *ctx, const char *operation)
{
    return _gate_module(ctx, operation, ctx && ctx->app && ctx->app->locale);
}

// Slot 7 and the context-free slots.

static void _pl_log(plugin_context_t *ctx, int32_t level, const char *format, ...)
{
    char text[_PL_CTX_LOG_MAX];
    // A null format skips the formatting, and the call then logs an empty text instead of stack
    // contents.
    text[0] = '\0';
    if (format) {
        va_list args;
        va_start(args, format);
        core_vsnprintf(text, sizeof text, format, args);
        va_end(args);
    }
    // The finished text goes through "%s" because it may hold percent signs of its own, as in "50%
    // done". Negative levels are raised to 0 before the cast, which would turn -1 into 4294967295.
    // There is no gate, so a plug-in can log before it is started.
    logger_log((uint32_t)(level < 0 ? 0 : level), pl_ctx_tag(ctx), "%s", text);
}

static void _pl_free(void *block)
{
    // Counterpart of the alloc, calloc and realloc slots, which point straight at the quiet
    // allocators.
    mem_free_q(block);
}

static void _pl_buffer_write_string(net_buffer_t *buffer, const char *text)
{
    net_buffer_write_string(buffer, text);
}

static void _pl_mem_process_stats_get(mem_process_stats_t *out)
{
    // The engine function returns its argument while the slot returns nothing, so a wrapper with
    // the slot's signature is needed.
    if (out)
        mem_process_stats_get(out);
}

static void _pl_mem_stats_get(mem_stats_t *out)
{
    if (out)
        mem_stats_get(out);
}

// Configuration (25..40).

static void _undo_config(plugin_context_t *ctx, const char *key1, const char *key2, uint64_t value)
{
    (void)ctx;
    (void)key2;
    (void)value;
    // key1 is the full key as it was registered, so the plug-in's name must not be put in front
    // again.
    config_unregister(key1);
}

static void _pl_config_key(plugin_context_t *ctx, const char *key, char out[CONFIG_KEY_MAX + 1])
{
    // For a plug-in named "torch" the key "range" becomes "torch.range", and a null key becomes
    // "torch.". ctx is read without a check, so callers test it first.
    core_snprintf(out, CONFIG_KEY_MAX + 1, "%s.%s", ctx->name, key ? key : "");
}

// Plug-in keys land on the settings screen under the plug-in unless they name
// a group of their own.
static config_meta_t _pl_config_meta(plugin_context_t *ctx, const config_meta_t *meta)
{
    config_meta_t copy = *meta;
    // Without a group, both fields are replaced, so a subgroup given alone is dropped. With a
    // group, both stay as the plug-in set them.
    if (!copy.group) {
        char subgroup[PLUGIN_NAME_MAX + 8];
        core_snprintf(subgroup, sizeof subgroup, "%s:name", ctx->name);
        copy.group = "base:ui.settings.groups.plugins";
        // The local array ends with this block while the copy is returned, so the text is interned
        // to outlast it. "torch" gives "torch:name".
        copy.subgroup = intern_get(subgroup);
    }
    return copy;
}

static bool _pl_config_recorded(plugin_context_t *ctx, bool ok, const char *full)
{
    // A refused registration is not recorded. Otherwise a later undo could remove a key that
    // belongs to someone else.
    if (ok)
        plugins_ledger_push(ctx, _undo_config, full, nullptr, 0);
    return ok;
}

// The five typed registrations differ only in the value type and the call.
template <typename T, bool (*Register)(const char *, T, const char *, const config_meta_t *)>
static bool _pl_config_register(plugin_context_t *ctx, const char *key, T value, const char *description,
                                const config_meta_t *meta)
{
    // meta is dereferenced in _pl_config_meta, so null has to stop here. No gate is used: settings
    // can be registered before the plug-in is started.
    if (!ctx || !meta)
        return false;
    char full[CONFIG_KEY_MAX + 1];
    _pl_config_key(ctx, key, full);
    config_meta_t m = _pl_config_meta(ctx, meta);
    // Register runs while the arguments are evaluated, so its result is known before the ledger is
    // touched.
    return _pl_config_recorded(ctx, Register(full, value, description, &m), full);
}

static bool _pl_config_unregister(plugin_context_t *ctx, const char *key)
{
    if (!ctx)
        return false;
    char full[CONFIG_KEY_MAX + 1];
    _pl_config_key(ctx, key, full);
    // The entry goes first, so that a later undo does not unregister a key that may have a new
    // owner by then. The unregister call below runs whether or not an entry was found.
    plugins_ledger_pop(ctx, _undo_config, full, nullptr, 0);
    return config_unregister(full);
}

static int64_t _pl_config_int_get(plugin_context_t *ctx, const char *key)
{
    // Unlike registration, reading and writing take the key as given: the plug-in "torch" reads
    // its own "range" setting as "torch.range" and can name keys outside its prefix too. This
    // holds for all the get and set slots below.
    return ctx ? config_int_get(key) : 0;
}

static bool _pl_config_bool_get(plugin_context_t *ctx, const char *key)
{
    return ctx ? config_bool_get(key) : false;
}

static double _pl_config_float_get(plugin_context_t *ctx, const char *key)
{
    return ctx ? config_float_get(key) : 0.0;
}

static char *_pl_config_string_get(plugin_context_t *ctx, const char *key)
{
    // Null also stands for a missing context here, so a plug-in must test the result before using
    // it.
    return ctx ? config_string_get(key) : nullptr;
}

static char *_pl_config_json_get(plugin_context_t *ctx, const char *key)
{
    return ctx ? config_json_get(key) : nullptr;
}

static bool _pl_config_int_set(plugin_context_t *ctx, const char *key, int64_t value)
{
    return ctx ? config_int_set(key, value) : false;
}

static bool _pl_config_bool_set(plugin_context_t *ctx, const char *key, bool value)
{
    return ctx ? config_bool_set(key, value) : false;
}

static bool _pl_config_float_set(plugin_context_t *ctx, const char *key, double value)
{
    return ctx ? config_float_set(key, value) : false;
}

static bool _pl_config_string_set(plugin_context_t *ctx, const char *key, const char *value)
{
    return ctx ? config_string_set(key, value) : false;
}

static bool _pl_config_json_set(plugin_context_t *ctx, const char *key, const char *json)
{
    return ctx ? config_json_set(key, json) : false;
}

// Command line (41, 42).

static bool _pl_cmdline_has(plugin_context_t *ctx, const char *long_name)
{
    // The command line does not depend on the application, so both slots work before the plug-in
    // is started.
    return ctx ? cmdline_has(long_name) : false;
}

static const char *_pl_cmdline_get(plugin_context_t *ctx, const char *long_name)
{
    return ctx ? cmdline_get(long_name) : nullptr;
}

// Events (43..46).

static void _undo_listen(plugin_context_t *ctx, const char *key1, const char *key2, uint64_t value)
{
    (void)ctx;
    (void)key1;
    (void)key2;
    // Listeners are known by id alone; the push left both keys null.
    events_unlisten(value);
}

static uint32_t _pl_events_type_register(plugin_context_t *ctx, const char *name)
{
    // No ledger entry is made for a type, so the ledger cannot take it back.
    return ctx ? events_type_register(name) : EVENTS_TYPE_INVALID;
}

static uint64_t _pl_events_listen(plugin_context_t *ctx, uint32_t type, event_listener_fn_t callback, void *user)
{
    if (!ctx)
        return 0;
    uint64_t id = events_listen(type, callback, user);
    // An id of 0 means the listener was not accepted, and there is nothing to undo.
    if (id)
        plugins_ledger_push(ctx, _undo_listen, nullptr, nullptr, id);
    return id;
}

static bool _pl_events_unlisten(plugin_context_t *ctx, uint64_t id)
{
    if (!ctx)
        return false;
    plugins_ledger_pop(ctx, _undo_listen, nullptr, nullptr, id);
    return events_unlisten(id);
}

static bool _pl_events_dispatch(plugin_context_t *ctx, uint32_t type, const void *payload, uint64_t size)
{
    return ctx ? events_dispatch(type, payload, size) : false;
}

// Hooks (47, 48).

static void _undo_hook(plugin_context_t *ctx, const char *key1, const char *key2, uint64_t value)
{
    (void)ctx;
    (void)key1;
    (void)key2;
    hooks_detach(value);
}

static uint64_t _pl_hooks_attach(plugin_context_t *ctx, const char *point, hook_fn_t callback, void *user,
                                 int32_t priority)
{
    if (!ctx)
        return 0;
    // A null point name gets -1 without a lookup and shares the path of an unknown name.
    int32_t index = point ? hooks_point_find(point) : -1;
    if (index < 0) {
        // A missing hook point is a warning and an id of 0, so the plug-in can go on without it.
        // The placeholder text keeps a null pointer out of "%s".
        logger_log(LOG_WARN, pl_ctx_tag(ctx), "This host has no hook point '%s'", point ? point : "(null)");
        return 0;
    }
    uint64_t id = hooks_attach((uint32_t)index, callback, user, ctx, priority);
    // The point name is stored beside the id, though _undo_hook needs only the id.
    if (id)
        plugins_ledger_push(ctx, _undo_hook, point, nullptr, id);
    return id;
}

static bool _pl_hooks_detach(plugin_context_t *ctx, uint64_t id)
{
    if (!ctx)
        return false;
    // The slot receives just the id, so null stands in for the point name that the push recorded.
    plugins_ledger_pop(ctx, _undo_hook, nullptr, nullptr, id);
    return hooks_detach(id);
}

// Console functions (49..52).

static void _undo_console(plugin_context_t *ctx, const char *key1, const char *key2, uint64_t value)
{
    (void)ctx;
    (void)value;
    // The push turns a null table into "", and this turns it back into null, so the undo names the
    // table as the registration did.
    console_command_unregister(key1 && key1[0] ? key1 : nullptr, key2);
}

static bool _pl_console_register_in(plugin_context_t *ctx, const char *table, const char *name,
                                    lua_CFunction function, void *user, const char *help)
{
    // Before the plug-in is started, this logs a warning and registers nothing.
    if (!_gate(ctx, "console.command_register_in"))
        return false;
    if (!console_command_register(table, name, function, user, help))
        return false;
    plugins_ledger_push(ctx, _undo_console, table ? table : "", name, 0);
    return true;
}

static bool _pl_console_register(plugin_context_t *ctx, const char *name, lua_CFunction function, void *user,
                                 const char *help)
{
    if (!_gate(ctx, "console.command_register"))
        return false;
    // The plug-in's own name serves as the table, so equal function names in two plug-ins do not
    // meet. The ledger entry holds that table name, just as if the _in form had been used.
    if (!console_command_register(ctx->name, name, function, user, help))
        return false;
    plugins_ledger_push(ctx, _undo_console, ctx->name, name, 0);
    return true;
}

static bool _pl_console_unregister_in(plugin_context_t *ctx, const char *table, const char *name)
{
    // Removal asks only for a context, not for a started plug-in, so it still works while app is
    // null.
    if (!ctx)
        return false;
    // The pop uses the same "" for a null table as the push did, or the entry would not match. The
    // unregister call gets the original pointers.
    plugins_ledger_pop(ctx, _undo_console, table ? table : "", name ? name : "", 0);
    return console_command_unregister(table, name);
}

static bool _pl_console_unregister(plugin_context_t *ctx, const char *name)
{
    // The check cannot be left to the function called below, because ctx->name is read first.
    if (!ctx)
        return false;
    return _pl_console_unregister_in(ctx, ctx->name, name);
}

// Slash commands (53, 54).

static void _undo_command(plugin_context_t *ctx, const char *key1, const char *key2, uint64_t value)
{
    (void)ctx;
    (void)key2;
    (void)value;
    commands_unregister(key1);
}

static bool _pl_commands_register(plugin_context_t *ctx, const char *name, command_handler_t handler, void *user,
                                  const command_meta_t *meta)
{
    if (!_gate(ctx, "commands.command_register"))
        return false;
    // Command names get no prefix, so plug-ins share one set of names. When the registration is
    // refused nothing is pushed, and a later undo leaves the present owner's command alone.
    if (!commands_register(name, handler, user, meta))
        return false;
    plugins_ledger_push(ctx, _undo_command, name, nullptr, 0);
    return true;
}

static bool _pl_commands_unregister(plugin_context_t *ctx, const char *name)
{
    if (!ctx)
        return false;
    plugins_ledger_pop(ctx, _undo_command, name ? name : "", nullptr, 0);
    return commands_unregister(name);
}

// Assets (55..61).

static void _undo_assets(plugin_context_t *ctx, const char *key1, const char *key2, uint64_t value)
{
    (void)key2;
    (void)value;
    // An undo can run when the application or its assets module is no longer set; there is then
    // nothing to unload.
    if (ctx && ctx->app && ctx->app->assets)
        assets_folder_unload(key1);
}

// The plug-in's folder "<plugins-dir>/<name>/<folder>"; false for anything but
// one plain folder name.
static bool _pl_assets_path(plugin_context_t *ctx, const char *folder, char out[FILE_PATH_MAX])
{
    // Only null selects the default: with the plug-in directory "plugins" and the name "torch" it
    // gives "plugins/torch/assets". An empty string is refused.
    const char *name = folder ? folder : "assets";
    // Refusing separators, "." and ".." keeps the path a direct child of the plug-in's own folder.
    // "../other" fails because of its slash.
    if (!name[0] || strchr(name, '/') || strchr(name, '\\') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    int length = core_snprintf(out, FILE_PATH_MAX, "%s/%s/%s", plugins_dir_get(), ctx->name, name);
    // A length that leaves no room for the terminator counts as failure, so a cut-off path is not
    // used.
    return length > 0 && length < FILE_PATH_MAX;
}

static bool _pl_assets_folder_register(plugin_context_t *ctx, const char *folder)
{
    if (!_gate_assets(ctx, "assets.folder_register"))
        return false;
    char path[FILE_PATH_MAX];
    // A name that is not plain and a path that is too long both end here with the same warning.
    if (!_pl_assets_path(ctx, folder, path)) {
        pl_ctx_warn(ctx, "assets.folder_register (the folder must be one plain name)");
        return false;
    }
    if (!assets_folder_load(path))
        return false;
    // The built path is recorded, not the folder argument, so the undo need not derive it again.
    plugins_ledger_push(ctx, _undo_assets, path, nullptr, 0);
    return true;
}

static bool _pl_assets_folder_unregister(plugin_context_t *ctx, const char *folder)
{
    // The same conditions as _gate_assets, but without a warning.
    if (!ctx || !ctx->app || !ctx->app->assets)
        return false;
    char path[FILE_PATH_MAX];
    if (!_pl_assets_path(ctx, folder, path))
        return false;
    plugins_ledger_pop(ctx, _undo_assets, path, nullptr, 0);
    return assets_folder_unload(path);
}

static json_doc_t *_pl_assets_json_get(plugin_context_t *ctx, const char *key)
{
    if (!_gate_assets(ctx, "assets.json_get"))
        return nullptr;
    return assets_json_get(key);
}

static const char *_pl_assets_text_get(plugin_context_t *ctx, const char *key)
{
    if (!_gate_assets(ctx, "assets.text_get"))
        return nullptr;
    return assets_text_get(key);
}

static const uint8_t *_pl_assets_binary_get(plugin_context_t *ctx, const char *key, int32_t kind, uint64_t *out_size)
{
    // Cleared before the gate, so a refused call leaves a size of 0 next to the null result.
    if (out_size)
        *out_size = 0;
    if (!_gate_assets(ctx, "assets.binary_get"))
        return nullptr;
    return assets_binary_get(key, (uint32_t)kind, out_size);
}

static void _pl_assets_iterate(plugin_context_t *ctx, assets_iterate_fn_t callback, void *user)
{
    if (!_gate_assets(ctx, "assets.iterate"))
        return;
    assets_iterate(callback, user);
}

static uint64_t _pl_assets_version(plugin_context_t *ctx)
{
    // A silent check in place of the gate: polling the version before the plug-in is started
    // returns 0 and logs nothing.
    if (!ctx || !ctx->app || !ctx->app->assets)
        return 0;
    return assets_version();
}

// Locale (62, 63).

static const char *_pl_locale_get(plugin_context_t *ctx, const char *key)
{
    // When the gate refuses, the key itself comes back, so the caller still has a text to show. It
    // is the caller's own pointer, and null if the key was null.
    return _gate_locale(ctx, "locale.get") ? locale_get(key) : key;
}

static void _pl_locale_code_get(plugin_context_t *ctx, char out[16])
{
    if (!out)
        return;
    // Emptied before the gate, so a refused call leaves a valid empty string.
    out[0] = '\0';
    if (_gate_locale(ctx, "locale.code_get"))
        locale_code_get(out);
}

// Registries (64..66).

static registry_t *_pl_registries_get(plugin_context_t *ctx, const char *type_name)
{
    if (!_gate_registries(ctx, "registries.get"))
        return nullptr;
    // The gate has already shown that ctx, app and registries are not null; without it this chain
    // would need its own checks.
    return ctx->app->registries->get(type_name);
}

static registry_t *_pl_registries_add(plugin_context_t *ctx, const char *type_name, uint32_t capacity,
                                      registry_destroy_fn_t destroy)
{
    if (!_gate_registries(ctx, "registries.add"))
        return nullptr;
    // Capacities 0, 1 and 2 select 65536, while 3 and above are passed on unchanged. No ledger
    // entry is pushed, so the ledger does not undo an added registry.
    return ctx->app->registries->add(type_name, capacity < 3 ? 65536u : capacity, destroy);
}

static void _pl_registries_iterate(plugin_context_t *ctx, registries_iterate_fn_t callback, void *user)
{
    if (!_gate_registries(ctx, "registries.iterate"))
        return;
    ctx->app->registries->iterate(callback, user);
}

// Block-entity types (67, 68).

static void _undo_block_entity(plugin_context_t *ctx, const char *key1, const char *key2, uint64_t value)
{
    (void)ctx;
    (void)key2;
    (void)value;
    block_entity_type_unregister(key1);
}

static uint16_t _pl_block_entities_type_register(plugin_context_t *ctx, const char *name,
                                                 const block_entity_ops_t *ops, void *user)
{
    if (!_gate(ctx, "block_entities.type_register"))
        return 0;
    // The type name goes through without the plug-in's prefix, so it has to be unique among all
    // owners. An id of 0 is a refusal and leaves the ledger unchanged.
    uint16_t id = block_entity_type_register(name, ops, user);
    if (id)
        plugins_ledger_push(ctx, _undo_block_entity, name, nullptr, 0);
    return id;
}

static bool _pl_block_entities_type_unregister(plugin_context_t *ctx, const char *name)
{
    if (!ctx)
        return false;
    // The ledger knows the type by name only; its id is not stored there.
    plugins_ledger_pop(ctx, _undo_block_entity, name ? name : "", nullptr, 0);
    return block_entity_type_unregister(name);
}

// Definitions (69..85).

static const block_def_t *_pl_defs_block_get(plugin_context_t *ctx, const char *id)
{
    // The definition slots need a started plug-in but no particular module, because the lookups
    // behind them take no application pointer.
    if (!_gate(ctx, "defs.block_get"))
        return nullptr;
    return blocks_def_get(id);
}

static const block_def_t *_pl_defs_block_by_id(plugin_context_t *ctx, uint16_t id)
{
    if (!_gate(ctx, "defs.block_by_id"))
        return nullptr;
    return blocks_def_by_id(id);
}

static bool _pl_defs_block_state_solid(plugin_context_t *ctx, const block_def_t *def, uint8_t state)
{
    if (!_gate(ctx, "defs.block_state_solid"))
        return false;
    return blocks_def_state_solid(def, state);
}

static uint32_t _pl_defs_block_tags_get(plugin_context_t *ctx, uint16_t id, const char **out, uint32_t capacity)
{
    if (!_gate(ctx, "defs.block_tags_get"))
        return 0;
    return blocks_tags_get(id, out, capacity);
}

static const item_def_t *_pl_defs_item_by_id(plugin_context_t *ctx, uint16_t id)
{
    if (!_gate(ctx, "defs.item_by_id"))
        return nullptr;
    return items_def_by_id(id);
}

static const char *_pl_defs_item_material(plugin_context_t *ctx, const item_def_t *def)
{
    if (!_gate(ctx, "defs.item_material"))
        return nullptr;
    return items_def_material(def);
}

static uint32_t _pl_defs_item_tags_get(plugin_context_t *ctx, uint16_t id, const char **out, uint32_t capacity)
{
    if (!_gate(ctx, "defs.item_tags_get"))
        return 0;
    return items_tags_get(id, out, capacity);
}

static const climate_def_t *_pl_defs_climate_by_id(plugin_context_t *ctx, uint16_t id)
{
    if (!_gate(ctx, "defs.climate_by_id"))
        return nullptr;
    return climates_def_by_id(id);
}

static const weather_def_t *_pl_defs_weather_by_id(plugin_context_t *ctx, uint16_t id)
{
    if (!_gate(ctx, "defs.weather_by_id"))
        return nullptr;
    return weather_def_by_id(id);
}

static void _pl_defs_block_name(plugin_context_t *ctx, const block_def_t *def, uint8_t phase, char *out, size_t size)
{
    // Cleared first, so the caller has an empty string when the gate refuses. The size test
    // matters because with size 0 there is not even room for the terminator.
    if (out && size)
        out[0] = '\0';
    if (!_gate(ctx, "defs.block_name"))
        return;
    names_block_phased(def, phase, out, size);
}

static void _pl_defs_item_name(plugin_context_t *ctx, const item_def_t *def, const char *item_text, char *out,
                               size_t size)
{
    if (out && size)
        out[0] = '\0';
    if (!_gate(ctx, "defs.item_name"))
        return;
    names_item(def, item_text, out, size);
}

static const shape_def_t *_pl_defs_shape_by_id(plugin_context_t *ctx, uint8_t id)
{
    if (!_gate(ctx, "defs.shape_by_id"))
        return nullptr;
    return shapes_def_by_id(id);
}

static uint16_t _pl_defs_status_id(plugin_context_t *ctx, const char *name)
{
    if (!_gate(ctx, "defs.status_id"))
        return 0;
    return status_id_get(name);
}

static const char *_pl_defs_status_name(plugin_context_t *ctx, uint16_t id)
{
    if (!_gate(ctx, "defs.status_name"))
        return nullptr;
    return status_name(id);
}

static const status_def_t *_pl_defs_status_def(plugin_context_t *ctx, uint16_t id)
{
    if (!_gate(ctx, "defs.status_def"))
        return nullptr;
    const status_def_t *def = status_def_by_id(id);
    // A placeholder definition is reported as null, so to the plug-in it looks the same as an id
    // without a definition.
    return def && !def->placeholder ? def : nullptr;
}

static bool _pl_defs_dimension_index(plugin_context_t *ctx, const char *key, uint16_t *out)
{
    // When the gate refuses, out keeps its old value, so callers must check the result before
    // reading it.
    if (!_gate(ctx, "defs.dimension_index"))
        return false;
    return dimension_index_find(key, out);
}

static const char *_pl_defs_dimension_key(plugin_context_t *ctx, uint16_t index)
{
    if (!_gate(ctx, "defs.dimension_key"))
        return nullptr;
    return dimension_key_get(index);
}

// Message channels (86..90).

static void _undo_channel(plugin_context_t *ctx, const char *key1, const char *key2, uint64_t value)
{
    (void)ctx;
    (void)key1;
    (void)key2;
    // The ledger keeps 64-bit values; the id was 16 bits wide when pushed, so the cast loses
    // nothing.
    net_channels_unregister((uint16_t)value);
}

static uint16_t _pl_net_channel_register(plugin_context_t *ctx, const char *name, uint32_t flags,
                                         net_channel_handler_t handler, void *user)
{
    if (!_gate(ctx, "net.channel_register"))
        return 0;
    // An empty name would otherwise register the bare prefix, such as "torch:".
    if (!name || !name[0])
        return 0;
    // Room for one character over the limit plus the terminator, so a name that is just too long
    // is still written whole before the check refuses it.
    char full[NET_CHANNEL_NAME_MAX + 2];
    int length = core_snprintf(full, sizeof full, "%s:%s", ctx->name, name);
    // The limit covers the prefix and colon as well: "light" from the plug-in "torch" counts as 11
    // characters. Exactly NET_CHANNEL_NAME_MAX is accepted.
    if (length < 0 || length > NET_CHANNEL_NAME_MAX) {
        logger_log(LOG_WARN, pl_ctx_tag(ctx), "Channel name '%s' is too long", name);
        return 0;
    }
    uint16_t id = net_channels_register(ctx, full, flags, handler, user);
    if (id)
        plugins_ledger_push(ctx, _undo_channel, full, nullptr, id);
    return id;
}

static bool _pl_net_channel_unregister(plugin_context_t *ctx, uint16_t channel)
{
    if (!ctx)
        return false;
    // Only the id is at hand, so the name recorded by the push is given as null.
    plugins_ledger_pop(ctx, _undo_channel, nullptr, nullptr, channel);
    return net_channels_unregister(channel);
}

static bool _pl_net_send(plugin_context_t *ctx, uint16_t channel, const uint8_t *peer_uuid, const void *data,
                         uint64_t size)
{
    if (!_gate(ctx, "net.send"))
        return false;
    // A copy, so the plug-in's buffer may go away while the transport works.
    uint8_t uuid[16];
    // A non-null peer_uuid must point to 16 readable bytes. Null skips the copy and is passed on
    // as null below, so the unset array is not read.
    if (peer_uuid)
        memcpy(uuid, peer_uuid, sizeof uuid);
    return net_channels_send(channel, peer_uuid ? uuid : nullptr, data, size);
}

static bool _pl_net_broadcast(plugin_context_t *ctx, uint16_t channel, const void *data, uint64_t size)
{
    if (!_gate(ctx, "net.broadcast"))
        return false;
    return net_channels_broadcast(channel, data, size);
}

static bool _pl_net_peer_info(plugin_context_t *ctx, const uint8_t *peer_uuid, net_peer_info_t *out)
{
    if (!_gate(ctx, "net.peer_info"))
        return false;
    return net_channels_peer_info(peer_uuid, out);
}

// World (91..95): the server's world host, when it handed one over. Every
// slot is the same gate, host check and call with the arguments unchanged.
template <auto Operation, typename... Args>
static bool _pl_world_call(plugin_context_t *ctx, const char *operation, Args... args)
{
    // The gate comes first, so a plug-in that is not started gets the lifecycle warning, not the
    // one about a missing world.
    if (!_gate(ctx, operation))
        return false;
    // Fetched on each call and not kept, so a host that is set, replaced or removed later takes
    // effect at once.
    const plugin_world_host_t *host = plugins_world_host_get();
    // Operation is a member pointer fixed at compile time that selects one function pointer in the
    // host. Each is tested by itself, so a host may fill in only some of them.
    if (!host || !(host->*Operation)) {
        logger_log(LOG_WARN, "Plugins", "%s: no world on this host (server-only)", operation);
        return false;
    }
    return (host->*Operation)(args...);
}

static bool _pl_world_status_get(plugin_context_t *ctx, uint16_t dimension, int32_t x, int32_t y, int32_t z,
                                 status_list_t *out)
{
    // Zeroed before any check, so a refusal by the gate or a missing world leaves an all-zero
    // list. A null out is refused without a warning.
    if (out)
        memset(out, 0, sizeof *out);
    if (!out)
        return false;
    return _pl_world_call<&plugin_world_host_t::status_get>(ctx, "world.status_get", dimension, x, y, z, out);
}

static bool _pl_world_status_set(plugin_context_t *ctx, uint16_t dimension, int32_t x, int32_t y, int32_t z,
                                 status_entry_t entry)
{
    // The world slots push no ledger entries, so a status set here is not taken back through the
    // ledger.
    return _pl_world_call<&plugin_world_host_t::status_set>(ctx, "world.status_set", dimension, x, y, z, entry);
}

static bool _pl_world_status_clear(plugin_context_t *ctx, uint16_t dimension, int32_t x, int32_t y, int32_t z,
                                   uint16_t status)
{
    return _pl_world_call<&plugin_world_host_t::status_clear>(ctx, "world.status_clear", dimension, x, y, z,
                                                              status);
}

static bool _pl_world_sound_emit(plugin_context_t *ctx, uint16_t dimension, const double position[3],
                                 const char *sound_key, float volume, float distance_near, float distance_far,
                                 const char *channel)
{
    return _pl_world_call<&plugin_world_host_t::sound_emit>(ctx, "world.sound_emit", dimension, position, sound_key,
                                                            volume, distance_near, distance_far, channel);
}

static bool _pl_world_placement_plan(plugin_context_t *ctx, uint16_t dimension, uint16_t block, uint8_t flag,
                                     const placement_request_t *request, placement_plan_t *result)
{
    // result is not cleared first, unlike the list in _pl_world_status_get, so its contents count
    // only when the call returns true.
    return _pl_world_call<&plugin_world_host_t::placement_plan>(ctx, "world.placement_plan", dimension, block, flag,
                                                                request, result);
}

// Creation.

plugin_context_t *pl_ctx_create(const plugin_info_t *info, engine_t *engine)
{
    void *memory = mem_calloc_q(1, sizeof(_pl_ctx_full_t));
    if (!memory)
        return nullptr;
    // Placement new starts the object's life in the allocated block, and the empty parentheses
    // zero its members, so fields not assigned below, such as app, begin as null. pl_ctx_destroy
    // has to mirror this by hand.
    _pl_ctx_full_t *full = new (memory) _pl_ctx_full_t();
    const char *name = info && info->name ? info->name : "";
    // "Plugin." takes 7 characters and the name at most 55, so with the terminator the tag needs
    // 63 of its 64 bytes. Longer names are cut in the tag only; ctx->name keeps them whole.
    core_snprintf(full->tag, sizeof full->tag, "Plugin.%.55s", name);

    plugin_context_t *ctx = &full->ctx;
    // These two values come from the header this host was compiled with.
    ctx->abi = PLUGIN_ABI;
    ctx->size = sizeof(plugin_context_t);
    // Interned, so the context does not depend on info or its string staying alive.
    ctx->name = intern_get(name);
    if (!ctx->name) {
        mem_free_q(memory);
        return nullptr;
    }
    // The engine may be null; the kind is then 0 and ctx->engine is null.
    ctx->host_kind = engine ? engine->host_kind : 0;
    ctx->host_version = plugins_host_version_get();
    ctx->engine = engine;

    ctx->log = _pl_log;
    // Where an engine function already has the slot's signature, the slot points straight at it.
    // Such slots take no context, so they have no gate and work before the plug-in is started.
    ctx->alloc = mem_alloc_q;
    ctx->calloc = mem_calloc_q;
    ctx->realloc = mem_realloc_q;
    ctx->free = _pl_free;
    ctx->string_copy = string_copy;
    ctx->string_length = string_length;
    ctx->string_equals = string_equals;
    ctx->buffer_write_u32 = net_buffer_write_u32;
    ctx->buffer_read_u32 = net_buffer_read_u32;
    ctx->buffer_write_bytes = net_buffer_write_bytes;
    ctx->buffer_read_bytes = net_buffer_read_bytes;
    ctx->buffer_write_string = _pl_buffer_write_string;
    ctx->buffer_read_string = net_buffer_read_string;
    ctx->buffer_remaining = net_buffer_remaining_get;
    ctx->buffer_ok = net_buffer_ok;
    ctx->mem_process_stats_get = _pl_mem_process_stats_get;
    ctx->mem_stats_get = _pl_mem_stats_get;

    // Each line fixes the value type and the engine call at compile time. The string and JSON
    // forms share a type and differ only in the call.
    ctx->config.int_register = _pl_config_register<int64_t, config_int_register>;
    ctx->config.bool_register = _pl_config_register<bool, config_bool_register>;
    ctx->config.float_register = _pl_config_register<double, config_float_register>;
    ctx->config.string_register = _pl_config_register<const char *, config_string_register>;
    ctx->config.json_register = _pl_config_register<const char *, config_json_register>;
    ctx->config.unregister = _pl_config_unregister;
    ctx->config.int_get = _pl_config_int_get;
    ctx->config.bool_get = _pl_config_bool_get;
    ctx->config.float_get = _pl_config_float_get;
    ctx->config.string_get = _pl_config_string_get;
    ctx->config.json_get = _pl_config_json_get;
    ctx->config.int_set = _pl_config_int_set;
    ctx->config.bool_set = _pl_config_bool_set;
    ctx->config.float_set = _pl_config_float_set;
    ctx->config.string_set = _pl_config_string_set;
    ctx->config.json_set = _pl_config_json_set;

    ctx->cmdline.has = _pl_cmdline_has;
    ctx->cmdline.get = _pl_cmdline_get;

    ctx->events.type_register = _pl_events_type_register;
    ctx->events.listen = _pl_events_listen;
    ctx->events.unlisten = _pl_events_unlisten;
    ctx->events.dispatch = _pl_events_dispatch;

    ctx->hooks.attach = _pl_hooks_attach;
    ctx->hooks.detach = _pl_hooks_detach;

    // The short forms use the plug-in's own table, while the _in forms take one from the caller.
    ctx->console.command_register = _pl_console_register;
    ctx->console.command_unregister = _pl_console_unregister;
    ctx->console.command_register_in = _pl_console_register_in;
    ctx->console.command_unregister_in = _pl_console_unregister_in;

    ctx->commands.command_register = _pl_commands_register;
    ctx->commands.command_unregister = _pl_commands_unregister;

    ctx->assets.folder_register = _pl_assets_folder_register;
    ctx->assets.folder_unregister = _pl_assets_folder_unregister;
    ctx->assets.json_get = _pl_assets_json_get;
    ctx->assets.text_get = _pl_assets_text_get;
    ctx->assets.binary_get = _pl_assets_binary_get;
    ctx->assets.iterate = _pl_assets_iterate;
    ctx->assets.version = _pl_assets_version;

    ctx->locale.get = _pl_locale_get;
    ctx->locale.code_get = _pl_locale_code_get;

    ctx->registries.get = _pl_registries_get;
    ctx->registries.add = _pl_registries_add;
    ctx->registries.iterate = _pl_registries_iterate;

    ctx->block_entities.type_register = _pl_block_entities_type_register;
    ctx->block_entities.type_unregister = _pl_block_entities_type_unregister;

    ctx->defs.block_get = _pl_defs_block_get;
    ctx->defs.block_by_id = _pl_defs_block_by_id;
    ctx->defs.block_state_solid = _pl_defs_block_state_solid;
    ctx->defs.block_tags_get = _pl_defs_block_tags_get;
    ctx->defs.item_by_id = _pl_defs_item_by_id;
    ctx->defs.item_material = _pl_defs_item_material;
    ctx->defs.item_tags_get = _pl_defs_item_tags_get;
    ctx->defs.shape_by_id = _pl_defs_shape_by_id;
    ctx->defs.climate_by_id = _pl_defs_climate_by_id;
    ctx->defs.weather_by_id = _pl_defs_weather_by_id;
    ctx->defs.block_name = _pl_defs_block_name;
    ctx->defs.item_name = _pl_defs_item_name;
    ctx->defs.status_id = _pl_defs_status_id;
    ctx->defs.status_name = _pl_defs_status_name;
    ctx->defs.status_def = _pl_defs_status_def;
    ctx->defs.dimension_index = _pl_defs_dimension_index;
    ctx->defs.dimension_key = _pl_defs_dimension_key;

    ctx->net.channel_register = _pl_net_channel_register;
    ctx->net.channel_unregister = _pl_net_channel_unregister;
    ctx->net.send = _pl_net_send;
    ctx->net.broadcast = _pl_net_broadcast;
    ctx->net.peer_info = _pl_net_peer_info;

    ctx->world.status_get = _pl_world_status_get;
    ctx->world.status_set = _pl_world_status_set;
    ctx->world.status_clear = _pl_world_status_clear;
    ctx->world.sound_emit = _pl_world_sound_emit;
    ctx->world.placement_plan = _pl_world_placement_plan;
    // app is still null here, so the gated slots refuse until the host sets it.
    return ctx;
}

void pl_ctx_destroy(plugin_context_t *ctx)
{
    if (!ctx)
        return;
    _pl_ctx_full_t *full = _pl_ctx_full(ctx);
    // This frees the record of the registrations without running any undo function, so they must
    // be undone before this call. The array is reached through full and so has to go before the
    // block.
    mem_free_q(full->ledger.entries);
    // Placement new has no matching delete, so the destructor is called by hand before the raw
    // memory is released.
    full->~_pl_ctx_full_t();
    mem_free_q(full);
}
