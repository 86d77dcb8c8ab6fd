// Plug-in manager: library scan and checks, the init/start/stop/shutdown
// lifecycle, live toggling through "plugins.<name>.enable", the Plugins Lua
// table and the per-plug-in ledger of registrations.
#include "engine/plugins.h"

#include "engine/app.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/console.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/files.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "engine/threads.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#define _PLUGINS_TAG "Plugins"
// "plugins." takes 8 characters, ".enable" 7 and the terminator 1, which leaves 48 for the name.
// PLUGIN_NAME_MAX must not go above that, or the key no longer fits whole.
#define _PLUGINS_KEY_MAX 64
// Counts the terminator, so the longest accepted path below the plug-in folder has 127 characters.
#define _PLUGINS_RELATIVE_MAX 128

// One library found by the scan. Records are copied by assignment and moved by realloc, so the
// struct must stay plain data without constructors or pointers into itself.
struct _plugin_record_t {
    // A copy, because a library for the other host is closed right after its descriptor is read
    // while its record stays listed.
    char name[PLUGIN_NAME_MAX + 1];
    char enable_key[_PLUGINS_KEY_MAX];
    int32_t host_type;
    int32_t version_major;
    int32_t version_minor;
    // 1 when the library is built for this host and its init succeeded. When 0, info, library and
    // ctx are NULL, so code must test this before it follows them.
    uint8_t applicable;
    // Obtained from the library's entry function, so it is used only while the library stays open.
    const plugin_info_t *info;
    void *library;
    plugin_context_t *ctx;
    // 1 from a successful start until the stop is done; changed under the manager lock.
    uint8_t enabled;
};

struct _plugins_state_t {
    _plugin_record_t *records;
    uint64_t count;
    uint64_t capacity;
    // The running application, NULL before plugins_start and after plugins_stop. While it is NULL,
    // a changed enable key does not start or stop a plug-in.
    app_t *app;
    // The manager lock: guards the records, their count and app. It is held during the start, stop
    // and shutdown callbacks but not during init.
    thread_mutex_t mutex;
    // Separate from the manager lock because ledgers are dropped both with that lock held (stop,
    // shutdown) and without it (a failed load). When both are needed the manager lock comes first,
    // and ledger code never takes the manager lock itself.
    thread_mutex_t ledger_mutex;
    bool mutex_ready;
    bool ledger_ready;
    uint32_t event_loaded;
    uint32_t event_enabled;
    uint32_t event_disabled;
    // 0 when listening failed; plugins_shutdown then has nothing to remove.
    uint64_t config_listener;
    char version[PLUGIN_NAME_MAX + 1];
    // Checked by the public functions before they touch the mutex, so calls before init and after
    // shutdown return an empty result.
    std::atomic<bool> initialised;
    std::atomic<client_api_t *> client;
    std::atomic<const plugin_world_host_t *> world_host;
    plugins_api_t *table;
    engine_t *engine;
    char dir[FILE_PATH_MAX];
};

// Static storage starts out zeroed, so the ready flags are false and the pointers NULL before
// plugins_init runs.
static _plugins_state_t g_plugins;

static const char *const _PLUGINS_LUA_TABLE = "Plugins";

// Library loading.

static void *_dynlib_open(const char *path)
{
    // RTLD_NOW makes a library with unresolved functions fail here, where it can be skipped,
    // instead of at a later call. RTLD_LOCAL keeps its symbols out of the lookup for libraries
    // loaded afterwards, which matters as plug-ins export the same entry name.
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // Read once into a variable, since dlerror clears the message and a second call would
        // return NULL.
        const char *error = dlerror();
        logger_log(LOG_WARN, "Dynlib", "Failed to load library '%s' (%s)", path, error ? error : "unknown error");
    }
    return handle;
}

static void _dynlib_close(void *handle)
{
    // Records of plug-ins for the other host have no handle, and plugins_shutdown passes them here
    // as well.
    if (handle)
        dlclose(handle);
}

// Events.

static void _plugins_event(uint32_t type, const char *name)
{
    // The payload is the plug-in's name including its terminator, so "foo" is sent as 4 bytes.
    if (!events_dispatch(type, name, strlen(name) + 1))
        logger_log(LOG_WARN, _PLUGINS_TAG, "Failed to dispatch a plugin event for '%s'", name);
}

// Ledger.

void pl_ctx_warn(plugin_context_t *ctx, const char *operation)
{
    logger_log(LOG_WARN, pl_ctx_tag(ctx), "%s is not available at this lifecycle stage (start()..stop() only)",
               operation ? operation : "(null)");
}

// Records how to undo a registration. False means nothing was recorded and the caller's
// registration will outlive an automatic drop. The undo function receives the context, both keys
// and the value back unchanged.
bool plugins_ledger_push(plugin_context_t *ctx, plugin_undo_fn_t undo, const char *key1, const char *key2,
                         uint64_t value)
{
    plugin_ledger_t *ledger = pl_ctx_ledger(ctx);
    if (!ledger || !undo || !g_plugins.ledger_ready)
        return false;
    // Interning gives equal texts the same pointer, which lets plugins_ledger_pop compare
    // pointers, and the entry does not depend on the caller's buffers. A missing key is stored as
    // an empty one.
    const char *k1 = intern_get(key1 ? key1 : "");
    const char *k2 = intern_get(key2 ? key2 : "");
    thread_mutex_lock(&g_plugins.ledger_mutex);
    if (ledger->count == ledger->capacity) {
        // The first push allocates 8 entries, the ninth grows the array to 16. On failure the old
        // array and its entries stay as they were.
        uint64_t capacity = ledger->capacity ? ledger->capacity * 2 : 8;
        void *grown = mem_realloc_q(ledger->entries, capacity * sizeof(plugin_ledger_entry_t));
        if (!grown) {
            thread_mutex_unlock(&g_plugins.ledger_mutex);
            logger_log(LOG_WARN, pl_ctx_tag(ctx),
                       "Out of memory tracking a registration ('%s'); it will not be dropped automatically",
                       key1 ? key1 : "");
            return false;
        }
        ledger->entries = (plugin_ledger_entry_t *)grown;
        ledger->capacity = capacity;
    }
    plugin_ledger_entry_t &entry = ledger->entries[ledger->count++];
    entry.undo = undo;
    entry.key1 = k1 ? k1 : "";
    entry.key2 = k2 ? k2 : "";
    entry.value = value;
    // Decides when the entry is undone: made during init, it lasts until shutdown; made from start
    // onwards, it goes when the plug-in stops.
    entry.made_while_started = ctx->app != nullptr;
    thread_mutex_unlock(&g_plugins.ledger_mutex);
    return true;
}

// Forgets an entry without running its undo, for a registration that is being removed explicitly.
// A NULL key matches whatever is stored, whereas "" matches just an empty key. False when nothing
// matched.
bool plugins_ledger_pop(plugin_context_t *ctx, plugin_undo_fn_t undo, const char *key1, const char *key2,
                        uint64_t value)
{
    plugin_ledger_t *ledger = pl_ctx_ledger(ctx);
    if (!ledger || !g_plugins.ledger_ready)
        return false;
    const char *k1 = key1 ? intern_get(key1) : nullptr;
    const char *k2 = key2 ? intern_get(key2) : nullptr;
    bool found = false;
    thread_mutex_lock(&g_plugins.ledger_mutex);
    // Searched from the newest, so when the same registration was recorded twice the later one is
    // forgotten.
    for (uint64_t i = ledger->count; i-- > 0;) {
        const plugin_ledger_entry_t &entry = ledger->entries[i];
        if (entry.undo != undo || entry.value != value)
            continue;
        if (key1 && entry.key1 != k1)
            continue;
        if (key2 && entry.key2 != k2)
            continue;
        // Closes the gap and keeps the order, on which plugins_ledger_drop relies. With 5 entries
        // and a match at index 3, one entry moves down.
        memmove(&ledger->entries[i], &ledger->entries[i + 1], (ledger->count - i - 1) * sizeof(plugin_ledger_entry_t));
        ledger->count--;
        found = true;
        break;
    }
    thread_mutex_unlock(&g_plugins.ledger_mutex);
    return found;
}

// Runs the undo functions newest first, so a registration goes before the ones it may have been
// built on. With started_only, entries made during init are kept: for A from init and B and C from
// start, C and then B are undone and A remains.
void plugins_ledger_drop(plugin_context_t *ctx, bool started_only)
{
    plugin_ledger_t *ledger = pl_ctx_ledger(ctx);
    if (!ledger || !g_plugins.ledger_ready)
        return;
    size_t dropped = 0;
    for (;;) {
        thread_mutex_lock(&g_plugins.ledger_mutex);
        // The search starts at the end again on each round, because the undo just run may have
        // added or removed entries. i is one past the candidate, so 0 means that nothing is left
        // to drop.
        uint64_t i = ledger->count;
        while (i > 0 && started_only && !ledger->entries[i - 1].made_while_started)
            i--;
        if (i == 0) {
            thread_mutex_unlock(&g_plugins.ledger_mutex);
            break;
        }
        // Copied and removed before the lock is released: the array may move meanwhile, and an
        // undo that pops its own registration must not find this entry again.
        plugin_ledger_entry_t entry = ledger->entries[i - 1];
        memmove(&ledger->entries[i - 1], &ledger->entries[i], (ledger->count - i) * sizeof(plugin_ledger_entry_t));
        ledger->count--;
        thread_mutex_unlock(&g_plugins.ledger_mutex);
        // Outside the lock: undoing may itself register or pop.
        entry.undo(ctx, entry.key1, entry.key2, entry.value);
        dropped++;
    }
    if (dropped)
        logger_log(LOG_DEBUG, pl_ctx_tag(ctx), "Dropped %zu registration(s) the plugin left", dropped);
}

// Records.

static _plugin_record_t *_plugins_find_locked(const char *name)
{
    if (!name)
        return nullptr;
    for (uint64_t i = 0; i < g_plugins.count; i++) {
        if (strcmp(g_plugins.records[i].name, name) == 0)
            return &g_plugins.records[i];
    }
    return nullptr;
}

static bool _plugins_append_locked(const _plugin_record_t &record)
{
    if (g_plugins.count == g_plugins.capacity) {
        // Grows 0, 8, 16, 32. On failure the caller still owns the library and context and has to
        // release them.
        uint64_t capacity = g_plugins.capacity ? g_plugins.capacity * 2 : 8;
        void *grown = mem_realloc_q(g_plugins.records, capacity * sizeof(_plugin_record_t));
        if (!grown)
            return false;
        g_plugins.records = (_plugin_record_t *)grown;
        g_plugins.capacity = capacity;
    }
    g_plugins.records[g_plugins.count++] = record;
    return true;
}

// Expects the manager lock held; the start callback runs under it.
static bool _plugins_enable_record_locked(_plugin_record_t *record, app_t *app)
{
    if (!record->applicable)
        return false;
    if (record->enabled)
        return true;
    client_api_t *client = app ? g_plugins.client.load() : nullptr;
    // Must come before start: the gated slots need the context in its started state, and the
    // ledger marks new entries by ctx->app.
    record->ctx->app = app;
    record->ctx->client_api = client;
    // A missing start callback counts as success.
    if (record->info->start && !record->info->start(record->ctx, client)) {
        logger_log(LOG_WARN, _PLUGINS_TAG, "Plugin '%s' refused to enable", record->name);
        // A plug-in that refuses may already have registered something. Those entries are undone
        // while app is still set, which matches the order on stop; what init registered stays, so
        // enabling can be tried again.
        plugins_ledger_drop(record->ctx, true);
        record->ctx->app = nullptr;
        record->ctx->client_api = nullptr;
        return false;
    }
    record->enabled = 1;
    _plugins_event(g_plugins.event_enabled, record->name);
    return true;
}

static void _plugins_disable_record_locked(_plugin_record_t *record)
{
    if (!record->enabled)
        return;
    // The callback runs while app is still set, so the plug-in can use the gated slots to clean
    // up. The ledger then undoes what it left, and the context is cleared last.
    if (record->info->stop)
        record->info->stop(record->ctx);
    plugins_ledger_drop(record->ctx, true);
    record->ctx->app = nullptr;
    record->ctx->client_api = nullptr;
    record->enabled = 0;
    _plugins_event(g_plugins.event_disabled, record->name);
}

// Live toggling, on the event thread.
static void _plugins_config_changed(event_t *event, void *user)
{
    (void)user;
    // The listener is installed before the initialised flag is set and can still be called while
    // shutdown begins, so the flag is checked before the mutex is used.
    if (!event || !event->payload || event->size == 0 || !g_plugins.initialised.load())
        return;
    // The payload is the changed key. strnlen stops at the event's size, so a payload without a
    // terminator is not read past its end.
    std::string key((const char *)event->payload, strnlen((const char *)event->payload, event->size));
    thread_mutex_lock(&g_plugins.mutex);
    for (uint64_t i = 0; i < g_plugins.count; i++) {
        _plugin_record_t *record = &g_plugins.records[i];
        if (!record->applicable || key != record->enable_key)
            continue;
        // Without an application there is nothing to start against. A change made earlier is not
        // lost, as plugins_start reads the key itself.
        if (g_plugins.app) {
            if (config_bool_get(record->enable_key))
                _plugins_enable_record_locked(record, g_plugins.app);
            else if (record->enabled)
                _plugins_disable_record_locked(record);
        }
        // Plug-in names are unique among the records, so one match is enough.
        break;
    }
    thread_mutex_unlock(&g_plugins.mutex);
}

// Scan.

static bool _plugins_has_suffix(const char *name)
{
    size_t n = strlen(name);
    // Demands at least one character before the suffix: "a.so" passes, a file named just ".so"
    // does not.
    return n > 3 && strcmp(name + n - 3, ".so") == 0;
}

// Appends "<subdir>/<name>" (or "<name>" without a subdirectory) for every
// library in the folder, up to the library limit.
static void _plugins_scan_folder(const char *dir, const char *subdir, std::vector<std::string> &paths)
{
    // Static to keep a large array off the stack. Calls share it, so the names are copied into
    // paths before returning, and the function must not run on two threads at once.
    static char names[PLUGINS_MAX_LIBRARIES][FILE_NAME_SLOT];
    std::string folder = subdir ? std::string(dir) + "/" + subdir : std::string(dir);
    uint32_t n = file_dir_files_list(folder.c_str(), ".so", names, PLUGINS_MAX_LIBRARIES);
    // The limit applies to the total over the folders scanned so far, not to this folder alone.
    for (uint32_t i = 0; i < n && paths.size() < PLUGINS_MAX_LIBRARIES; i++) {
        if (!_plugins_has_suffix(names[i]))
            continue;
        std::string relative = subdir ? std::string(subdir) + "/" + names[i] : std::string(names[i]);
        if (relative.size() >= _PLUGINS_RELATIVE_MAX) {
            logger_log(LOG_WARN, _PLUGINS_TAG, "Plugin path too long, skipping: %s/%s", dir, relative.c_str());
            continue;
        }
        paths.push_back(relative);
    }
}

// The libraries in the folder itself, then those one subdirectory down.
static void _plugins_scan(const char *dir, std::vector<std::string> &paths)
{
    _plugins_scan_folder(dir, nullptr, paths);
    if (paths.size() >= PLUGINS_MAX_LIBRARIES)
        return;
    static char subdirs[PLUGINS_MAX_LIBRARIES][FILE_NAME_SLOT];
    uint32_t sn = file_dir_subdirs_list(dir, nullptr, subdirs, PLUGINS_MAX_LIBRARIES);
    // Sorted so that the same subdirectories are taken on each run when the library limit cuts the
    // scan short.
    std::vector<std::string> sorted(subdirs, subdirs + sn);
    std::sort(sorted.begin(), sorted.end());
    for (const std::string &subdir : sorted) {
        if (paths.size() >= PLUGINS_MAX_LIBRARIES)
            break;
        // Leaves room for the terminator: folder, slash and subdirectory may use FILE_PATH_MAX - 1
        // characters together.
        if (strlen(dir) + 1 + subdir.size() > FILE_PATH_MAX - 1) {
            logger_log(LOG_WARN, _PLUGINS_TAG, "Plugin subdir path too long, skipping: %s/%s", dir, subdir.c_str());
            continue;
        }
        _plugins_scan_folder(dir, subdir.c_str(), paths);
    }
}

// Takes one library from file to listed record: open it, check the descriptor, run init, append
// the record, then register the enable setting. A failure undoes the steps done so far and
// returns, so one bad library does not stop the others.
static void _plugins_load(const std::string &relative)
{
    std::string full = std::string(g_plugins.dir) + "/" + relative;
    const char *path = full.c_str();
    logger_log(LOG_DEBUG, _PLUGINS_TAG, "Loading plugin library '%s'", path);
    void *library = _dynlib_open(path);
    if (!library)
        return;
    plugin_entry_fn_t entry = (plugin_entry_fn_t)dlsym(library, PLUGIN_ENTRY_SYMBOL);
    // The same message covers a missing entry symbol and an entry function that returns NULL.
    const plugin_info_t *info = entry ? entry() : nullptr;
    if (!info) {
        logger_log(LOG_WARN, _PLUGINS_TAG, "'%s' is not a valid Maplorn plugin, skipping", path);
        _dynlib_close(library);
        return;
    }
    // Checked before the other descriptor fields, whose meaning depends on the ABI number.
    if (info->abi != PLUGIN_ABI) {
        logger_log(LOG_WARN, _PLUGINS_TAG, "'%s' was built for plugin ABI %u, this host is %u; skipping it", path,
                   info->abi, PLUGIN_ABI);
        _dynlib_close(library);
        return;
    }
    if (info->context_size != sizeof(plugin_context_t)) {
        logger_log(LOG_WARN, _PLUGINS_TAG,
                   "'%s' was built against a plugin_context_t of %zu bytes, this host's is %zu (ABI %u on both: the "
                   "bump was forgotten); skipping it",
                   path, (size_t)info->context_size, sizeof(plugin_context_t), PLUGIN_ABI);
        _dynlib_close(library);
        return;
    }
    // Looks at one character more than allowed: an over-long name gives PLUGIN_NAME_MAX + 1 and is
    // refused, without reading further. A NULL name counts as empty.
    size_t name_length = info->name ? strnlen(info->name, PLUGIN_NAME_MAX + 1) : 0;
    if (!info->init || name_length == 0 || name_length > PLUGIN_NAME_MAX) {
        logger_log(LOG_WARN, _PLUGINS_TAG, "'%s' has %s; skipping it", path,
                   !info->init ? "no init callback" : "an empty or over-long name");
        _dynlib_close(library);
        return;
    }

    // Filled from the descriptor before the library can be closed; afterwards the info pointer is
    // no longer usable. Zeroed first, so a listed-only record keeps NULL pointers.
    _plugin_record_t record = {};
    string_copy(record.name, info->name, sizeof record.name);
    core_snprintf(record.enable_key, sizeof record.enable_key, "plugins.%s.enable", record.name);
    record.host_type = info->host_type;
    record.version_major = info->version_major;
    record.version_minor = info->version_minor;

    thread_mutex_lock(&g_plugins.mutex);
    // A listed-only plug-in counts too. The first library in load order keeps the name.
    bool duplicate = _plugins_find_locked(record.name) != nullptr;
    thread_mutex_unlock(&g_plugins.mutex);
    if (duplicate) {
        logger_log(LOG_WARN, _PLUGINS_TAG, "Plugin '%s' is already registered, skipping '%s'", record.name,
                   relative.c_str());
        _dynlib_close(library);
        return;
    }

    // Such a plug-in is closed without running init but keeps a record, so Plugins.list can show
    // it as not applicable. An unknown host type ends up here as well.
    if (info->host_type != g_plugins.engine->host_kind && info->host_type != PLUGIN_HOST_BOTH) {
        _dynlib_close(library);
        thread_mutex_lock(&g_plugins.mutex);
        bool appended = _plugins_append_locked(record);
        thread_mutex_unlock(&g_plugins.mutex);
        if (appended)
            logger_log(LOG_DEBUG, _PLUGINS_TAG, "Plugin '%s' v%d.%d is for the other host; listed only", record.name,
                       record.version_major, record.version_minor);
        else
            logger_log(LOG_ERROR, _PLUGINS_TAG, "Failed to allocate memory for plugin '%s', unloading it",
                       record.name);
        return;
    }

    plugin_context_t *ctx = pl_ctx_create(info, g_plugins.engine);
    if (!ctx) {
        logger_log(LOG_ERROR, _PLUGINS_TAG, "Failed to allocate the context for plugin '%s', unloading it",
                   record.name);
        _dynlib_close(library);
        return;
    }
    // Called without the manager lock and before the record is appended, so during init the
    // plug-in is not yet found by its own name.
    if (!info->init(ctx)) {
        logger_log(LOG_WARN, _PLUGINS_TAG, "Plugin '%s' failed to initialize, unloading it", record.name);
        // Undo first, then free the context the undo functions receive, and close the library
        // last, since what was registered may point into its code.
        plugins_ledger_drop(ctx, false);
        pl_ctx_destroy(ctx);
        _dynlib_close(library);
        return;
    }
    record.applicable = 1;
    record.info = info;
    record.library = library;
    record.ctx = ctx;
    thread_mutex_lock(&g_plugins.mutex);
    bool appended = _plugins_append_locked(record);
    thread_mutex_unlock(&g_plugins.mutex);
    if (!appended) {
        logger_log(LOG_ERROR, _PLUGINS_TAG, "Failed to allocate memory for plugin '%s', unloading it", record.name);
        // init has succeeded by now, so the plug-in gets its shutdown callback before its
        // registrations are undone.
        if (info->shutdown)
            info->shutdown(ctx);
        plugins_ledger_drop(ctx, false);
        pl_ctx_destroy(ctx);
        _dynlib_close(library);
        return;
    }
    logger_log(LOG_INFO, _PLUGINS_TAG, "Loaded plugin '%s' v%d.%d", record.name, record.version_major,
               record.version_minor);

    char description[96];
    core_snprintf(description, sizeof description, "Enable the %s plugin", record.name);
    // ":name" and the terminator need 6 bytes beyond the name, so 8 extra are enough. A plug-in
    // "foo" gives "foo:name".
    char subgroup[PLUGIN_NAME_MAX + 8];
    core_snprintf(subgroup, sizeof subgroup, "%s:name", record.name);
    config_meta_t meta = {};
    meta.group = "base:ui.settings.groups.plugins";
    // Interned because the local buffer ends with this function while the metadata is handed to
    // the config module.
    meta.subgroup = intern_get(subgroup);
    // Enabled by default. Registered after init and before plugins_start, which reads this key to
    // decide whether to start the plug-in.
    config_bool_register(record.enable_key, true, description, &meta);
    _plugins_event(g_plugins.event_loaded, record.name);
}

// Interface.

static plugins_api_t g_plugins_table = {plugins_find, plugins_is_enabled, plugins_enable, plugins_disable,
                                        plugins_iterate};

// Sets up the locks, events and listener, then scans and loads. Plug-ins are initialised here but
// not started; that waits for plugins_start. NULL means the manager is unusable, while a folder
// without plug-ins still returns the table.
plugins_api_t *plugins_init(engine_t *engine)
{
    if (g_plugins.initialised.load()) {
        logger_log(LOG_WARN, _PLUGINS_TAG, "Plugin manager already initialized");
        return g_plugins.table;
    }
    if (!engine || !engine->events || !engine->config || !engine->cmdline) {
        logger_log(LOG_ERROR, _PLUGINS_TAG, "Plugin manager requires an engine with events, config and cmdline initialized");
        return nullptr;
    }
    if (!thread_mutex_init(&g_plugins.mutex)) {
        logger_log(LOG_ERROR, _PLUGINS_TAG, "Failed to initialize plugin manager mutex");
        return nullptr;
    }
    if (!thread_mutex_init(&g_plugins.ledger_mutex)) {
        logger_log(LOG_ERROR, _PLUGINS_TAG, "Failed to initialize the plugin ledger mutex");
        thread_mutex_destroy(&g_plugins.mutex);
        return nullptr;
    }
    g_plugins.mutex_ready = true;
    g_plugins.ledger_ready = true;
    g_plugins.table = &g_plugins_table;
    g_plugins.engine = engine;
    g_plugins.records = nullptr;
    g_plugins.count = 0;
    g_plugins.capacity = 0;
    g_plugins.app = nullptr;
    // Copied before the plug-ins load, so plugins_host_version_get already answers from here while
    // contexts are being built.
    string_copy(g_plugins.version, version_string_get(), sizeof g_plugins.version);

    g_plugins.event_loaded = events_type_register("plugins:loaded");
    g_plugins.event_enabled = events_type_register("plugins:enabled");
    g_plugins.event_disabled = events_type_register("plugins:disabled");
    if (g_plugins.event_loaded == EVENTS_TYPE_INVALID || g_plugins.event_enabled == EVENTS_TYPE_INVALID ||
        g_plugins.event_disabled == EVENTS_TYPE_INVALID) {
        logger_log(LOG_ERROR, _PLUGINS_TAG, "Failed to register the plugin event types");
        thread_mutex_destroy(&g_plugins.ledger_mutex);
        thread_mutex_destroy(&g_plugins.mutex);
        // Cleared so that a later plugins_shutdown returns at once instead of locking a destroyed
        // mutex.
        g_plugins.mutex_ready = g_plugins.ledger_ready = false;
        return nullptr;
    }
    uint32_t changed = events_type_register("config:changed");
    g_plugins.config_listener = changed == EVENTS_TYPE_INVALID ? 0 : events_listen(changed, _plugins_config_changed, nullptr);
    if (!g_plugins.config_listener)
        logger_log(LOG_WARN, _PLUGINS_TAG, "Failed to listen for config:changed; plugins won't toggle live");
    // Set before the libraries load, so that a plug-in may call the manager's functions from its
    // init callback.
    g_plugins.initialised.store(true);

    if (!cmdline_register(0, "plugins-dir", "Directory to load plugins from", true, false))
        logger_log(LOG_WARN, _PLUGINS_TAG, "Failed to register the --plugins-dir cmdline option");
    const char *dir = "plugins";
    // The option has just been registered, so it is refreshed before it is read. Without a value
    // the folder stays "plugins".
    if (cmdline_option_refresh("plugins-dir") && cmdline_get("plugins-dir"))
        dir = cmdline_get("plugins-dir");
    string_copy(g_plugins.dir, dir, sizeof g_plugins.dir);

    std::vector<std::string> paths;
    _plugins_scan(g_plugins.dir, paths);
    if (paths.empty()) {
        logger_log(LOG_INFO, _PLUGINS_TAG, "No plugins found in '%s'", g_plugins.dir);
        logger_log(LOG_INFO, _PLUGINS_TAG, "Plugin manager initialized with %zu plugin(s)", (size_t)0);
        return g_plugins.table;
    }
    // The scan puts the top folder first; this orders the whole list by bytes, making load order,
    // start order and the winner of a name clash repeatable. "alpha.so" sorts before
    // "extra/alpha.so", so the first is loaded if both carry the same name.
    std::sort(paths.begin(), paths.end(), [](const std::string &a, const std::string &b) {
        return strcmp(a.c_str(), b.c_str()) < 0;
    });
    for (const std::string &relative : paths)
        _plugins_load(relative);
    logger_log(LOG_INFO, _PLUGINS_TAG, "Plugin manager initialized with %zu plugin(s)", (size_t)g_plugins.count);
    return g_plugins.table;
}

// Lua table Plugins.

static int _plugins_lua_enable(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    // The application passed as user data in _plugins_lua_register, read from the function's first
    // upvalue.
    app_t *app = (app_t *)lua_touserdata(L, lua_upvalueindex(1));
    lua_pushboolean(L, plugins_enable(name, app));
    return 1;
}

static int _plugins_lua_disable(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    app_t *app = (app_t *)lua_touserdata(L, lua_upvalueindex(1));
    lua_pushboolean(L, plugins_disable(name, app));
    return 1;
}

static int _plugins_lua_is_enabled(lua_State *L)
{
    // A missing argument becomes NULL, which plugins_is_enabled answers with false instead of a
    // Lua error.
    lua_pushboolean(L, plugins_is_enabled(luaL_optstring(L, 1, nullptr)));
    return 1;
}

static void _plugins_lua_list_one(const plugin_entry_view_t *view, void *user)
{
    std::vector<plugin_entry_view_t> *views = (std::vector<plugin_entry_view_t> *)user;
    plugin_entry_view_t copy = *view;
    // The view's name points into the record, which is protected just while iterating. The
    // interned text can be used after the lock is released.
    copy.name = intern_get(view->name);
    views->push_back(copy);
}

static int _plugins_lua_list(lua_State *L)
{
    // Collected first so no Lua allocation runs under the manager lock.
    std::vector<plugin_entry_view_t> views;
    plugins_iterate(_plugins_lua_list_one, &views);
    lua_createtable(L, (int)views.size(), 0);
    int index = 1;
    for (const plugin_entry_view_t &view : views) {
        lua_createtable(L, 0, 5);
        lua_pushstring(L, view.name ? view.name : "");
        lua_setfield(L, -2, "name");
        const char *type = view.host_type == PLUGIN_HOST_CLIENT   ? "client"
                           : view.host_type == PLUGIN_HOST_SERVER ? "server"
                           : view.host_type == PLUGIN_HOST_BOTH   ? "both"
                                                                  : "unknown";
        lua_pushstring(L, type);
        lua_setfield(L, -2, "type");
        lua_pushfstring(L, "%d.%d", (int)view.version_major, (int)view.version_minor);
        lua_setfield(L, -2, "version");
        lua_pushboolean(L, view.enabled);
        lua_setfield(L, -2, "enabled");
        lua_pushboolean(L, view.applicable);
        lua_setfield(L, -2, "applicable");
        // Lua arrays count from 1. This also pops the finished entry, leaving the list on top for
        // the next round and for the return.
        lua_rawseti(L, -2, index++);
    }
    return 1;
}

static bool _plugins_lua_register(app_t *app)
{
    bool ok = true;
    // Uses &= and not &&, so that a failed registration does not keep the later commands from
    // being registered.
    ok &= console_command_register(_PLUGINS_LUA_TABLE, "enable", _plugins_lua_enable, app,
                                   "Plugins.enable(name): start a plugin and persist the choice");
    ok &= console_command_register(_PLUGINS_LUA_TABLE, "disable", _plugins_lua_disable, app,
                                   "Plugins.disable(name): stop a plugin and persist the choice");
    // Needs no application, so it stays registered when plugins_stop removes enable and disable.
    ok &= console_command_register(_PLUGINS_LUA_TABLE, "isEnabled", _plugins_lua_is_enabled, nullptr,
                                   "Plugins.isEnabled(name): whether a plugin is running");
    ok &= console_command_register(
        _PLUGINS_LUA_TABLE, "list", _plugins_lua_list, nullptr,
        "Plugins.list(): every plugin library found as { name, type = client|server|both, version, enabled, "
        "applicable } (applicable = built for this host)");
    return ok;
}

// Starts the applicable plug-ins whose enable key is true, in load order. A plug-in that refuses
// is logged and passed over; the result is still true.
bool plugins_start(app_t *app)
{
    if (!app || !g_plugins.initialised.load())
        return false;
    size_t started = 0;
    thread_mutex_lock(&g_plugins.mutex);
    // Set under the lock, so that a config change handled after the unlock finds the application
    // and can toggle plug-ins.
    g_plugins.app = app;
    for (uint64_t i = 0; i < g_plugins.count; i++) {
        _plugin_record_t *record = &g_plugins.records[i];
        if (!record->applicable)
            continue;
        if (!config_bool_get(record->enable_key)) {
            logger_log(LOG_INFO, _PLUGINS_TAG, "Plugin '%s' is disabled by configuration", record->name);
            continue;
        }
        if (_plugins_enable_record_locked(record, app))
            started++;
    }
    thread_mutex_unlock(&g_plugins.mutex);
    if (!_plugins_lua_register(app))
        logger_log(LOG_WARN, _PLUGINS_TAG, "Failed to register the Plugins console commands");
    logger_log(LOG_INFO, _PLUGINS_TAG, "Started %zu plugin(s)", started);
    return true;
}

void plugins_stop(void)
{
    logger_log(LOG_DEBUG, _PLUGINS_TAG, "Stopping plugins");
    if (!g_plugins.initialised.load())
        return;
    // The enable and disable functions carry the application that is ending.
    console_command_unregister(_PLUGINS_LUA_TABLE, "enable");
    console_command_unregister(_PLUGINS_LUA_TABLE, "disable");
    thread_mutex_lock(&g_plugins.mutex);
    // Reverse of the start order, so a plug-in stops before those started ahead of it.
    for (uint64_t i = g_plugins.count; i-- > 0;) {
        _plugin_record_t *record = &g_plugins.records[i];
        if (!record->enabled)
            continue;
        logger_log(LOG_DEBUG, _PLUGINS_TAG, "Stopping plugin '%s'", record->name);
        _plugins_disable_record_locked(record);
    }
    // Cleared under the same lock, so a config change that arrives later leaves the stopped
    // plug-ins alone.
    g_plugins.app = nullptr;
    thread_mutex_unlock(&g_plugins.mutex);
}

// Ends what plugins_init set up. It does not call the stop callbacks, so plugins_stop has to run
// first. A second call returns at the ready flag.
void plugins_shutdown(void)
{
    logger_log(LOG_DEBUG, _PLUGINS_TAG, "Plugin manager shutting down");
    if (!g_plugins.mutex_ready)
        return;
    // Turned off first, so new calls and config events give up before they reach the records being
    // taken apart.
    g_plugins.initialised.store(false);
    if (g_plugins.config_listener) {
        events_unlisten(g_plugins.config_listener);
        g_plugins.config_listener = 0;
    }
    thread_mutex_lock(&g_plugins.mutex);
    for (uint64_t i = g_plugins.count; i-- > 0;) {
        _plugin_record_t *record = &g_plugins.records[i];
        if (record->applicable) {
            if (record->info->shutdown)
                record->info->shutdown(record->ctx);
            // The full drop, including what init registered. It needs the ledger mutex and the
            // loaded library, so it comes before both are gone.
            plugins_ledger_drop(record->ctx, false);
        }
        // Both calls accept the NULL pointers of a listed-only record.
        _dynlib_close(record->library);
        pl_ctx_destroy(record->ctx);
    }
    mem_free(g_plugins.records);
    g_plugins.records = nullptr;
    g_plugins.count = g_plugins.capacity = 0;
    g_plugins.app = nullptr;
    g_plugins.table = nullptr;
    g_plugins.engine = nullptr;
    thread_mutex_unlock(&g_plugins.mutex);
    g_plugins.ledger_ready = false;
    g_plugins.mutex_ready = false;
    thread_mutex_destroy(&g_plugins.ledger_mutex);
    thread_mutex_destroy(&g_plugins.mutex);
    logger_log(LOG_DEBUG, _PLUGINS_TAG, "Plugin manager shut down");
}

// Gives NULL for a listed-only plug-in as well as for an unknown one. The descriptor belongs to
// the library and is good until plugins_shutdown closes it.
const plugin_info_t *plugins_find(const char *name)
{
    if (!name || !g_plugins.initialised.load())
        return nullptr;
    thread_mutex_lock(&g_plugins.mutex);
    _plugin_record_t *record = _plugins_find_locked(name);
    const plugin_info_t *info = record && record->applicable ? record->info : nullptr;
    thread_mutex_unlock(&g_plugins.mutex);
    return info;
}

bool plugins_is_enabled(const char *name)
{
    if (!name || !g_plugins.initialised.load())
        return false;
    thread_mutex_lock(&g_plugins.mutex);
    _plugin_record_t *record = _plugins_find_locked(name);
    bool enabled = record && record->enabled;
    thread_mutex_unlock(&g_plugins.mutex);
    return enabled;
}

// Finds the record for enable/disable with the manager lock taken; NULL (lock
// released, warning logged) when it cannot be toggled.
static _plugin_record_t *_plugins_toggle_lookup(const char *name, const char *verb)
{
    thread_mutex_lock(&g_plugins.mutex);
    _plugin_record_t *record = _plugins_find_locked(name);
    if (!record) {
        thread_mutex_unlock(&g_plugins.mutex);
        logger_log(LOG_WARN, _PLUGINS_TAG, "Cannot %s unknown plugin '%s'", verb, name ? name : "(null)");
        return nullptr;
    }
    if (!record->applicable) {
        thread_mutex_unlock(&g_plugins.mutex);
        logger_log(LOG_WARN, _PLUGINS_TAG, "Cannot %s plugin '%s': it is built for the other host", verb, name);
        return nullptr;
    }
    // Returns with the lock still held, and the caller has to release it. Both toggles do so after
    // copying the key.
    return record;
}

bool plugins_enable(const char *name, app_t *app)
{
    if (!g_plugins.initialised.load())
        return false;
    _plugin_record_t *record = _plugins_toggle_lookup(name, "enable");
    if (!record)
        return false;
    // Remembered so that the setting is written on a real change only; enabling a running plug-in
    // leaves the configuration as it is.
    bool was_enabled = record->enabled;
    bool ok = _plugins_enable_record_locked(record, app);
    char key[_PLUGINS_KEY_MAX];
    // Copied because the record must not be read once the lock is released.
    string_copy(key, record->enable_key, sizeof key);
    thread_mutex_unlock(&g_plugins.mutex);
    if (ok && !was_enabled)
        config_bool_set(key, true);
    return ok;
}

bool plugins_disable(const char *name, app_t *app)
{
    (void)app;
    if (!g_plugins.initialised.load())
        return false;
    _plugin_record_t *record = _plugins_toggle_lookup(name, "disable");
    if (!record)
        return false;
    // An already stopped plug-in counts as success, and its setting is not written.
    if (!record->enabled) {
        thread_mutex_unlock(&g_plugins.mutex);
        return true;
    }
    _plugins_disable_record_locked(record);
    char key[_PLUGINS_KEY_MAX];
    string_copy(key, record->enable_key, sizeof key);
    thread_mutex_unlock(&g_plugins.mutex);
    // By the time the change event arrives the plug-in is stopped, so the listener finds nothing
    // to do. The next plugins_start reads this value and skips the plug-in.
    config_bool_set(key, false);
    return true;
}

void plugins_iterate(plugins_iterate_fn_t callback, void *user)
{
    if (!callback || !g_plugins.initialised.load())
        return;
    thread_mutex_lock(&g_plugins.mutex);
    for (uint64_t i = 0; i < g_plugins.count; i++) {
        const _plugin_record_t &record = g_plugins.records[i];
        // The view borrows the name and descriptor and lives for one call, under the manager lock.
        // A callback copies what it wants to keep, as _plugins_lua_list_one does. Listed-only
        // plug-ins are included, with a NULL descriptor.
        plugin_entry_view_t view = {record.name,      record.host_type,  record.version_major, record.version_minor,
                                    record.applicable, record.enabled,    record.info};
        callback(&view, user);
    }
    thread_mutex_unlock(&g_plugins.mutex);
}

// Counts the records, including plug-ins listed for the other host, so it can exceed the number
// that can be started.
uint64_t plugins_count(void)
{
    if (!g_plugins.initialised.load())
        return 0;
    thread_mutex_lock(&g_plugins.mutex);
    uint64_t count = g_plugins.count;
    thread_mutex_unlock(&g_plugins.mutex);
    return count;
}

plugins_api_t *plugins_get(void)
{
    return g_plugins.initialised.load() ? g_plugins.table : nullptr;
}

const char *plugins_dir_get(void)
{
    // Before plugins_init has chosen a folder this answers with the default that init would start
    // from.
    return g_plugins.dir[0] ? g_plugins.dir : "plugins";
}

const char *plugins_host_version_get(void)
{
    return g_plugins.version[0] ? g_plugins.version : version_string_get();
}

// Call before plugins_start so that plug-ins receive the pointer in their start callback. Running
// plug-ins keep the one they were started with.
void plugins_client_context_set(client_api_t *client)
{
    g_plugins.client.store(client);
}

// Only the pointer is stored, so the table must stay valid until another one or NULL replaces it.
void plugins_world_host_set(const plugin_world_host_t *host)
{
    g_plugins.world_host.store(host);
}

// NULL until a host installs its table; a caller has to check for that before using an operation.
const plugin_world_host_t *plugins_world_host_get(void)
{
    return g_plugins.world_host.load();
}
