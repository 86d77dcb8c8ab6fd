// Asset loading: walks the registered asset folders, derives each file's key
// and type from its path, and puts the files into the store under its lock.
#include "engine/assets_load.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "engine/assets.h"
#include "engine/events.h"
#include "engine/files.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"

// Fills the store in two passes over a directory tree: the first counts the files that yield a
// key, so progress events can carry a total, and the second reads them and hands their contents
// over. Loading a folder adds to what the store holds, while a reload or unload clears it and
// replays the remembered folder list. The store's lock stays held from the walks through the
// version update to the finished event, which reports that version. Nested batches postpone the
// event of folder loads through two atomics.
#define ASSETS_TAG "Assets"

// With keep set the extension remains in the key, so "base/a.vert" and "base/a.frag", which share
// a type, become the separate keys "base:a.vert" and "base:a.frag".
struct assets_extension_t {
    const char *extension;
    uint32_t type;
    bool keep;
};

static const assets_extension_t _assets_extensions[] = {
    {"json", ASSETS_TYPE_JSON, false},   {"txt", ASSETS_TYPE_TEXT, false},    {"lua", ASSETS_TYPE_TEXT, false},
    {"ttf", ASSETS_TYPE_FONT, false},    {"png", ASSETS_TYPE_TEXTURE, false}, {"vsf", ASSETS_TYPE_SHADER, true},
    {"vsh", ASSETS_TYPE_SHADER, true},   {"fsh", ASSETS_TYPE_SHADER, true},   {"vert", ASSETS_TYPE_SHADER, true},
    {"frag", ASSETS_TYPE_SHADER, true},  {"glsl", ASSETS_TYPE_SHADER, true},  {"ogg", ASSETS_TYPE_AUDIO, false},
    {"wav", ASSETS_TYPE_AUDIO, false},
};

// Folder list and batch state; the list is guarded by the store's lock.
static char **g_assets_folders = NULL;
static size_t g_assets_folder_count = 0;
static size_t g_assets_folder_capacity = 0;
static std::atomic<int32_t> g_assets_batch_depth{0};
static std::atomic<bool> g_assets_batch_pending{false};

// Passed to both walks as their user pointer. done also goes up for files that fail, so it reaches
// total as long as the folders don't change between the passes.
struct assets_load_run_t {
    uint32_t total;
    uint32_t done;
    bool ok;
};

// A key must name something inside its namespace folder: no empty, "." or
// ".." components.
static bool _assets_path_contained(const char *path) {
    const char *component = path;
    for (;;) {
        const char *slash = strchr(component, '/');
        size_t length = slash ? (size_t)(slash - component) : strlen(component);
        if (length == 0) return false;
        if (component[0] == '.' && (length == 1 || (length == 2 && component[1] == '.'))) return false;
        if (!slash) return true;
        component = slash + 1;
    }
}

// Copies the path up to its last dot, or whole when the extension is kept, and turns the first
// slash into the colon. In "base/ui/a.json" the slash is at 4 and the dot at 9, so nine bytes are
// copied and byte 4 becomes ':', giving "base:ui/a". On false the key buffer is untouched;
// out_type may be NULL.
bool _assets_key_derive(const char *relative_path, char key[128], uint32_t *out_type) {
    if (!relative_path || !key) return false;
    const char *slash = strchr(relative_path, '/');
    if (!slash || slash == relative_path) return false;
    if (!_assets_path_contained(relative_path)) return false;
    // Searching from the slash ignores dots in the namespace name. A dot in a deeper folder, as in
    // "base/v1.2/readme", leaves "2/readme" as the extension, which matches no row.
    const char *dot = strrchr(slash, '.');
    if (!dot || dot[1] == '\0') return false;
    const assets_extension_t *row = NULL;
    for (const assets_extension_t &candidate : _assets_extensions) {
        if (strcmp(candidate.extension, dot + 1) == 0) {
            row = &candidate;
            break;
        }
    }
    if (!row) return false;
    size_t length = row->keep ? strlen(relative_path) : (size_t)(dot - relative_path);
    if (length > ASSETS_KEY_MAX - 1) {
        logger_log(LOG_WARN, ASSETS_TAG, "Asset path '%s' is too long for a key, skipping it", relative_path);
        return false;
    }
    memcpy(key, relative_path, length);
    key[length] = '\0';
    key[slash - relative_path] = ':';
    if (out_type) *out_type = row->type;
    return true;
}

static bool _assets_count_file(const char *full_path, const char *relative_path, void *user) {
    (void)full_path;
    char key[ASSETS_KEY_MAX];
    uint32_t type = 0;
    if (_assets_key_derive(relative_path, key, &type)) ((assets_load_run_t *)user)->total++;
    return true;
}

static void _assets_event_dispatch(uint32_t which, const void *payload, uint64_t size, const char *failure) {
    if (!events_dispatch(assets_event_type(which), payload, size) && failure) {
        logger_log(LOG_WARN, ASSETS_TAG, "%s", failure);
    }
}

// Records a failure in the run but still returns true, so one bad file doesn't keep the rest from
// loading. Needs the store's lock, as the puts expect it.
static bool _assets_load_file(const char *full_path, const char *relative_path, void *user) {
    assets_load_run_t *run = (assets_load_run_t *)user;
    char key[ASSETS_KEY_MAX];
    uint32_t type = 0;
    if (!_assets_key_derive(relative_path, key, &type)) {
        logger_log(LOG_DEBUG, ASSETS_TAG, "Skipping non-asset file '%s'", full_path);
        return true;
    }
    size_t size = 0;
    char *bytes = file_read_alloc(full_path, &size);
    if (!bytes) {
        logger_log(LOG_WARN, ASSETS_TAG, "Failed to read asset file '%s'", full_path);
        run->ok = false;
    } else if (type == ASSETS_TYPE_JSON) {
        json_doc_t *document = new (std::nothrow) json_doc_t();
        const char *error = NULL;
        size_t offset = 0;
        bool parsed = document && json_parse(document, bytes, size, &error, &offset);
        mem_free(bytes);
        if (!parsed) {
            logger_log(LOG_WARN, ASSETS_TAG, "Failed to parse asset '%s': %s (at byte %zu)", full_path,
                       error ? error : "unknown error", offset);
            delete document;
            // Remembering the key lets assets_json_keys_collect list the file although it has no
            // document.
            _assets_json_broken_note(key);
            run->ok = false;
        } else if (!_assets_json_put(key, full_path, document)) {
            run->ok = false;
        }
    } else if (!_assets_blob_put(key, type, full_path, (uint8_t *)bytes, size)) {
        // The store owns the bytes even after a failed put, so they must not be freed here.
        run->ok = false;
    }

    run->done++;
    size_t key_length = strlen(key);
    // Room for two counters, a key of 127 characters and its terminator. Just the used part is
    // sent: "base:ui/a" makes 8 + 9 + 1 = 18 bytes.
    uint8_t payload[8 + ASSETS_KEY_MAX];
    memcpy(payload, &run->done, 4);
    memcpy(payload + 4, &run->total, 4);
    memcpy(payload + 8, key, key_length + 1);
    _assets_event_dispatch(ASSETS_EVENT_LOAD_PROGRESS, payload, 8 + key_length + 1, NULL);
    return true;
}

// Call it after the version has been recomputed, since the event copies the store's count and
// version. An event that could not be queued is not counted in the store.
static void _assets_finished_dispatch_locked(void) {
    assets_finished_event_t event;
    memset(&event, 0, sizeof(event));
    event.entry_count = (uint32_t)assets_store_count_locked();
    event.version = assets_store_version_locked();
    if (events_dispatch(assets_event_type(ASSETS_EVENT_LOAD_FINISHED), &event, sizeof(event)))
        assets_store_finished_dispatched_locked();
    else
        logger_log(LOG_WARN, ASSETS_TAG, "Failed to dispatch assets:load_finished");
}

// A path already listed keeps its place, so loading it again doesn't change the reload order.
// Paths are compared as text: "data" and "data/" are two folders.
static bool _assets_folder_register_locked(const char *path) {
    for (size_t i = 0; i < g_assets_folder_count; i++) {
        if (strcmp(g_assets_folders[i], path) == 0) return true;
    }
    if (g_assets_folder_count == g_assets_folder_capacity) {
        size_t grown = g_assets_folder_capacity ? g_assets_folder_capacity * 2 : 4;
        char **folders = (char **)mem_realloc_q(g_assets_folders, grown * sizeof(*folders));
        if (!folders) {
            logger_log(LOG_ERROR, ASSETS_TAG, "Failed to allocate memory for the assets folder list");
            return false;
        }
        g_assets_folders = folders;
        g_assets_folder_capacity = grown;
    }
    char *copy = string_duplicate_alloc(path);
    if (!copy) {
        logger_log(LOG_ERROR, ASSETS_TAG, "Failed to allocate memory for the assets folder path");
        return false;
    }
    g_assets_folders[g_assets_folder_count++] = copy;
    logger_log(LOG_DEBUG, ASSETS_TAG, "Registered assets folder '%s'", path);
    return true;
}

// The path is registered before it is walked and stays so if it cannot be opened, which means a
// later reload tries it again.
bool assets_folder_load(const char *path) {
    if (!assets_store_ready() || !path || !*path) return false;
    assets_store_lock();
    if (!_assets_folder_register_locked(path)) {
        assets_store_unlock();
        return false;
    }
    assets_load_run_t run = {0, 0, true};
    if (!file_dir_walk(path, _assets_count_file, &run)) {
        logger_log(LOG_WARN, ASSETS_TAG, "Cannot open assets folder '%s'", path);
        assets_store_unlock();
        return false;
    }
    _assets_event_dispatch(ASSETS_EVENT_LOAD_STARTED, path, strlen(path) + 1, "Failed to dispatch assets:load_started");
    file_dir_walk(path, _assets_load_file, &run);
    _assets_version_recompute();
    if (g_assets_batch_depth.load() > 0) {
        g_assets_batch_pending.store(true);
    } else {
        _assets_finished_dispatch_locked();
    }
    logger_log(LOG_INFO, ASSETS_TAG, "Loaded %u asset files from '%s' (%zu entries, version %016llx)", run.done, path,
               (size_t)assets_store_count_locked(), (unsigned long long)assets_store_version_locked());
    assets_store_unlock();
    return run.ok;
}

// Counts all folders before loading the first, so done and total run across the whole reload. List
// order matters because JSON documents of later folders merge into earlier ones. The finished
// event goes out at once, even inside a batch.
static bool _assets_reload_locked(void) {
    assets_store_clear_locked();
    assets_load_run_t run = {0, 0, true};
    for (size_t i = 0; i < g_assets_folder_count; i++) {
        if (!file_dir_walk(g_assets_folders[i], _assets_count_file, &run)) run.ok = false;
    }
    _assets_event_dispatch(ASSETS_EVENT_LOAD_STARTED, "*", 2, "Failed to dispatch assets:load_started");
    for (size_t i = 0; i < g_assets_folder_count; i++) {
        if (!file_dir_walk(g_assets_folders[i], _assets_load_file, &run)) {
            logger_log(LOG_WARN, ASSETS_TAG, "Cannot open assets folder '%s'", g_assets_folders[i]);
        }
    }
    _assets_version_recompute();
    _assets_finished_dispatch_locked();
    logger_log(LOG_INFO, ASSETS_TAG, "Reloaded %u asset files from %zu folders (%zu entries, version %016llx)", run.done,
               g_assets_folder_count, (size_t)assets_store_count_locked(),
               (unsigned long long)assets_store_version_locked());
    return run.ok;
}

bool assets_reload(void) {
    if (!assets_store_ready()) return false;
    if (assets_store_shutting_down()) return true;
    assets_store_lock();
    bool ok = _assets_reload_locked();
    assets_store_unlock();
    return ok;
}

// The folder's documents may be merged with those of others, so the store is rebuilt from the
// remaining folders instead of dropping single entries. False can therefore also mean that a file
// of another folder failed, with this path already forgotten.
bool assets_folder_unload(const char *path) {
    if (!assets_store_ready() || !path) return false;
    assets_store_lock();
    size_t i = 0;
    while (i < g_assets_folder_count && strcmp(g_assets_folders[i], path) != 0) i++;
    if (i == g_assets_folder_count) {
        assets_store_unlock();
        logger_log(LOG_WARN, ASSETS_TAG, "Cannot unload unknown assets folder '%s'", path);
        return false;
    }
    mem_free(g_assets_folders[i]);
    memmove(&g_assets_folders[i], &g_assets_folders[i + 1], (g_assets_folder_count - i - 1) * sizeof(char *));
    g_assets_folder_count--;
    bool ok = true;
    if (!assets_store_shutting_down()) ok = _assets_reload_locked();
    logger_log(LOG_INFO, ASSETS_TAG, "Unregistered assets folder '%s'", path);
    assets_store_unlock();
    return ok;
}

void assets_load_batch_begin(void) {
    if (!assets_store_ready()) return;
    g_assets_batch_depth.fetch_add(1);
}

void assets_load_batch_end(void) {
    if (!assets_store_ready()) return;
    // fetch_sub returns the depth before the subtraction: with two nested batches the inner end
    // sees 2 and leaves, the outer sees 1 and goes on.
    if (g_assets_batch_depth.fetch_sub(1) != 1) return;
    // Reads and clears the flag in one step; a batch that loaded no folder sends nothing.
    if (!g_assets_batch_pending.exchange(false)) return;
    assets_store_lock();
    _assets_finished_dispatch_locked();
    assets_store_unlock();
}

// Resets the batch state too, so that a store initialised again doesn't start inside an old batch.
void assets_folders_free_locked(void) {
    for (size_t i = 0; i < g_assets_folder_count; i++) mem_free(g_assets_folders[i]);
    mem_free_q(g_assets_folders);
    g_assets_folders = NULL;
    g_assets_folder_count = 0;
    g_assets_folder_capacity = 0;
    g_assets_batch_depth.store(0);
    g_assets_batch_pending.store(false);
}
