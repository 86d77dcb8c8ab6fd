// Asset store: every content file of the program in memory, keyed by
// "namespace:path" and type, with JSON documents of later folders merged into
// earlier ones, a content hash per entry and one version over all of them.
// Filled by the loader (engine/assets_load.h); read by locale, scripts and
// every content registry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/json.h"

enum {
    ASSETS_TYPE_JSON = 0,
    ASSETS_TYPE_TEXT = 1,
    ASSETS_TYPE_FONT = 2,
    ASSETS_TYPE_TEXTURE = 3,
    ASSETS_TYPE_SHADER = 4,
    ASSETS_TYPE_AUDIO = 5,
    ASSETS_TYPE_COUNT = 6,
};

#define ASSETS_KEY_MAX 128       // key buffer, terminator included
#define ASSETS_TABLE_KEY_MAX 130 // type code, "|", key
#define ASSETS_TEXTURE_KEY_MAX 143

// Handed to assets_iterate callbacks; the pointers live only during the callback.
struct assets_entry_view_t {
    const char *key;
    uint32_t type;
    const char *source; // may be NULL
    uint64_t size;
    uint64_t content_hash;
};

// Keys are interned (never freed by the caller); the caller frees the array
// with mem_free.
struct assets_key_list_t {
    const char **keys;
    uint32_t count;
    uint32_t capacity;
};

// Payload of "assets:load_progress"; its size is 8 + key length + 1.
struct assets_progress_event_t {
    uint32_t done;
    uint32_t total;
    char key[];
};
static_assert(offsetof(assets_progress_event_t, key) == 8, "assets:load_progress layout");

// Payload of "assets:load_finished".
struct assets_finished_event_t {
    uint32_t entry_count;
    uint32_t zero;
    uint64_t version;
};
static_assert(sizeof(assets_finished_event_t) == 16, "assets:load_finished layout");

typedef void (*assets_iterate_fn_t)(const assets_entry_view_t *view, void *user);

struct assets_api_t {
    bool (*folder_load)(const char *path);
    bool (*folder_unload)(const char *path);
    bool (*reload)(void);
    uint64_t (*version)(void);
    json_doc_t *(*json_get)(const char *key);
    const char *(*text_get)(const char *key);
    const uint8_t *(*binary_get)(const char *key, uint32_t type, uint64_t *out_size);
    void (*iterate)(assets_iterate_fn_t callback, void *user);
};

// Needs a running event bus; registers the Assets Lua table when the console
// runs. A second call warns and returns the existing table; NULL on failure.
assets_api_t *assets_init(void);
// The table, or NULL when the store is not ready.
assets_api_t *assets_get(void);
// 0 when not ready; "0" also for an empty store.
uint64_t assets_version(void);
// From here on reloads are no-ops that report success.
void assets_begin_shutdown(void);
// Waits for queued events, then frees every entry and the folder list.
void assets_shutdown(assets_api_t *table);

// Content pointers belong to the store and stay valid until the entry is next
// written: by a folder load touching the key, a reload, an unload or shut-down.
json_doc_t *assets_json_get(const char *key);
const char *assets_text_get(const char *key);
// Type 3 looks the key up through assets_texture_key_intern; type 0 is refused.
const uint8_t *assets_binary_get(const char *key, uint32_t type, uint64_t *out_size);
// "base:ui/splash" -> interned "base:textures/ui/splash"; other ids interned as they are.
const char *assets_texture_key_intern(const char *id);
// In order of first insertion, holding the store's lock: the callback must not
// call back into the store.
void assets_iterate(assets_iterate_fn_t callback, void *user);
// Caller-owned copy (mem_free): minified JSON text for type 0, else exactly
// *out_size bytes without a terminator. NULL with size 0 when absent or empty.
void *assets_entry_content_copy_alloc(const char *key, uint32_t type, uint64_t *out_size);
bool assets_key_list_append(assets_key_list_t *list, const char *key);
// Appends every JSON key whose path (after the first ":") begins with prefix
// and is longer than it, in store order; then the keys of such files that
// exist but failed to parse, for which assets_json_get gives NULL.
void assets_json_keys_collect(const char *prefix, assets_key_list_t *list);

// Event types of the store, for the loader.
enum {
    ASSETS_EVENT_LOAD_STARTED = 0,
    ASSETS_EVENT_LOAD_PROGRESS = 1,
    ASSETS_EVENT_LOAD_FINISHED = 2,
    ASSETS_EVENT_RELOAD_REQUESTED = 3,
};
uint32_t assets_event_type(uint32_t which);

// Store internals for the loader. Functions ending in _locked, and the three
// puts, expect the store's lock held.
bool assets_store_ready(void);
bool assets_store_shutting_down(void);
void assets_store_lock(void);
void assets_store_unlock(void);
// Takes ownership of bytes (size bytes followed by a NUL) also on failure.
bool _assets_blob_put(const char *key, uint32_t type, const char *source, uint8_t *bytes, uint64_t size);
// Takes ownership of the document (merged and freed, or kept as the entry's).
bool _assets_json_put(const char *key, const char *source, json_doc_t *document);
// Notes a JSON key whose file failed to parse, until the store is next cleared.
void _assets_json_broken_note(const char *key);
void _assets_version_recompute(void);
void assets_store_clear_locked(void);
// Counts an "assets:load_finished" that was queued, for the release of replaced content.
void assets_store_finished_dispatched_locked(void);
uint64_t assets_store_count_locked(void);
uint64_t assets_store_version_locked(void);
