// Asset store: entries by (type, key) in order of first insertion, JSON merge
// rules for later folders, content hashes, the store version and the Assets
// Lua table.
#include "engine/assets.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/assets_load.h"
#include "engine/console.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "engine/threads.h"

// Holds every loaded asset in one locked global: a vector that gives iteration order and a hash
// map for lookup, both pointing at the same entries. Loaders hand in parsed JSON or raw bytes
// through the put functions, which merge or replace, take over the memory and hash the result; the
// version is then recomputed from those hashes. Getters lock only for the lookup and return
// pointers into the store, so replaced content is parked on a retired list until a later
// "assets:load_finished" has been delivered. The functions ending in _locked expect the caller to
// hold the mutex. Init needs the event bus running, and shutdown drains it before freeing
// anything.
#define ASSETS_TAG "Assets"

static const char *const _assets_type_names[ASSETS_TYPE_COUNT] = {"json", "text", "font", "texture", "shader",
                                                                  "audio"};
// Indexed by type in the same order as the names above; a new type needs a distinct letter here,
// or two types would share table keys.
static const char _assets_type_chars[] = "jtfxsa";

// The entry owns source, document and data. It sits in both the order vector and the table, so it
// may be deleted only when both let go of it.
struct assets_entry_t {
    char key[ASSETS_KEY_MAX];
    char table_key[ASSETS_TABLE_KEY_MAX];
    uint32_t type;
    char *source;
    json_doc_t *document; // type 0 only
    uint8_t *data;        // types 1 to 5: the bytes and a NUL
    uint64_t size;
    uint64_t content_hash;
};

// Content a writer replaced or cleared, with the number of "assets:load_finished"
// dispatched before it left the store.
struct _assets_retired_t {
    json_doc_t *document;
    uint8_t *data;
    uint64_t finished_before;
};

static struct {
    // Atomic because it is tested before the mutex is taken: the mutex exists only between init
    // and shutdown.
    std::atomic<bool> ready;
    std::atomic<bool> shutting_down;
    thread_mutex_t mutex;
    std::vector<assets_entry_t *> *order; // first insertion order
    std::unordered_map<std::string, assets_entry_t *> *table;
    uint64_t version;
    uint32_t events[4];
    uint64_t reload_listener;
    // Listeners of "assets:load_finished" read documents without the lock while
    // another thread may already load again: what a load replaces is kept until
    // the events dispatched before it have been delivered (events run in order).
    uint64_t finished_listener;
    // Both counters only grow between init and shutdown. Their order against a retired item's mark
    // decides when that item can be freed, so each dispatch must be counted exactly once.
    uint64_t finished_dispatched;
    uint64_t finished_delivered;
    std::vector<_assets_retired_t> *retired;
    // JSON keys whose file exists but did not parse, since the store was last
    // cleared: the content loaders keep what those files defined before.
    std::vector<std::string> broken;
    assets_api_t *api;
} g_assets;

// 64-bit FNV-1a: each byte is XORed in before the multiplication. Passing an earlier result as h
// continues that hash; empty input returns h unchanged.
static uint64_t _assets_fnv64(const void *bytes, size_t size, uint64_t h = 0xcbf29ce484222325ull) {
    const uint8_t *p = (const uint8_t *)bytes;
    for (size_t i = 0; i < size; i++) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

// Writes "c|key"; false when the key cannot be an asset key.
static bool _assets_table_key(uint32_t type, const char *key, char out[ASSETS_TABLE_KEY_MAX]) {
    // Rejects rather than truncates, so two long keys can never collapse into one. Type 3 with
    // "base:textures/a" gives "x|base:textures/a", which keeps it apart from a JSON asset of the
    // same key.
    if (!key || type >= ASSETS_TYPE_COUNT) return false;
    size_t length = strlen(key);
    if (length >= ASSETS_KEY_MAX) return false;
    out[0] = _assets_type_chars[type];
    out[1] = '|';
    memcpy(out + 2, key, length + 1);
    return true;
}

static assets_entry_t *_assets_find_locked(uint32_t type, const char *key) {
    char table_key[ASSETS_TABLE_KEY_MAX];
    if (!g_assets.table || !_assets_table_key(type, key, table_key)) return NULL;
    auto found = g_assets.table->find(table_key);
    return found == g_assets.table->end() ? NULL : found->second;
}

// Takes ownership of both pointers, either of which may be null. With a finished listener they are
// parked under the current dispatch count; without one they are freed immediately. Content retired
// after one dispatch gets mark 1, survives the first delivery (1 < 1 is false) and is freed at the
// second (1 < 2).
static void _assets_retire_locked(json_doc_t *document, uint8_t *data) {
    if (!document && !data) return;
    if (g_assets.finished_listener && g_assets.retired) {
        try {
            g_assets.retired->push_back({document, data, g_assets.finished_dispatched});
            return;
        } catch (const std::bad_alloc &) {
            // Freeing now could pull it from under a listener; leaking is the lesser harm.
            logger_log(LOG_ERROR, ASSETS_TAG, "Failed to allocate memory to retire replaced asset content");
            return;
        }
    }
    delete document;
    mem_free_q(data);
}

// Frees what left the store before the finished_delivered-th "assets:load_finished"
// was dispatched.
static void _assets_retired_release_locked(uint64_t delivered) {
    if (!g_assets.retired) return;
    std::vector<_assets_retired_t> &list = *g_assets.retired;
    // Survivors slide down in place and the tail is cut off. With marks 1, 2, 1 and delivered 2,
    // the first and third are freed and the second moves to index 0.
    size_t kept = 0;
    for (size_t i = 0; i < list.size(); i++) {
        if (list[i].finished_before < delivered) {
            delete list[i].document;
            mem_free_q(list[i].data);
        } else {
            list[kept++] = list[i];
        }
    }
    list.resize(kept);
}

// Runs on the event thread for every "assets:load_finished": all events
// dispatched before this one, and so their listeners, are done.
static void _assets_finished_handle(event_t *event, void *user) {
    (void)event;
    (void)user;
    thread_mutex_lock(&g_assets.mutex);
    g_assets.finished_delivered++;
    _assets_retired_release_locked(g_assets.finished_delivered);
    thread_mutex_unlock(&g_assets.mutex);
}

// The source string is freed at once because it is only shown to others under the lock, in
// assets_iterate, while document and data may still be in a reader's hands. The caller must clear
// the order vector and the table itself.
static void _assets_entry_free(assets_entry_t *entry) {
    mem_free_q(entry->source);
    _assets_retire_locked(entry->document, entry->data);
    delete entry;
}

// Returns the existing entry or a new zeroed one, so callers can tell a first insertion by its
// null source, data and document. Null means out of memory or a key the table cannot hold. The
// order vector and the table must already exist.
static assets_entry_t *_assets_find_or_create_locked(uint32_t type, const char *key) {
    assets_entry_t *entry = _assets_find_locked(type, key);
    if (entry) return entry;
    entry = new (std::nothrow) assets_entry_t();
    if (!entry || !_assets_table_key(type, key, entry->table_key)) {
        delete entry;
        logger_log(LOG_ERROR, ASSETS_TAG, "Failed to allocate memory for asset '%s'", key);
        return NULL;
    }
    string_copy(entry->key, key, sizeof(entry->key));
    entry->type = type;
    try {
        g_assets.order->push_back(entry);
        try {
            g_assets.table->emplace(entry->table_key, entry);
        } catch (const std::bad_alloc &) {
            // Keeps the two containers in step: an entry that the table could not take must not
            // stay in the vector, since the outer handler deletes it.
            g_assets.order->pop_back();
            throw;
        }
    } catch (const std::bad_alloc &) {
        delete entry;
        logger_log(LOG_ERROR, ASSETS_TAG, "Failed to allocate memory for asset '%s'", key);
        return NULL;
    }
    return entry;
}

// Owns bytes from the call on, including on failure, so the caller must not free or reuse them. A
// second put for the same key replaces the content but keeps the entry's place in the order. Size
// is hashed and stored as given; the trailing NUL is not part of it.
bool _assets_blob_put(const char *key, uint32_t type, const char *source, uint8_t *bytes, uint64_t size) {
    if (!key || !bytes || type == ASSETS_TYPE_JSON || type >= ASSETS_TYPE_COUNT || !g_assets.order) {
        mem_free_q(bytes);
        return false;
    }
    char *source_copy = source ? string_duplicate_alloc(source) : NULL;
    assets_entry_t *entry = _assets_find_or_create_locked(type, key);
    if (!entry) {
        mem_free_q(source_copy);
        mem_free_q(bytes);
        return false;
    }
    if (entry->source) logger_log(LOG_DEBUG, ASSETS_TAG, "Asset '%s' overridden by '%s'", key, source ? source : "");
    mem_free_q(entry->source);
    // Retired, not freed: a pointer from assets_text_get or assets_binary_get may still be in use.
    _assets_retire_locked(NULL, entry->data);
    entry->source = source_copy;
    entry->data = bytes;
    entry->size = size;
    entry->content_hash = _assets_fnv64(bytes, size);
    return true;
}

// Compares by length and bytes, so names containing a NUL character are still told apart.
static bool _assets_same_name(const json_value_t &name, const json_value_t &other) {
    return name.GetStringLength() == other.GetStringLength() &&
           memcmp(name.GetString(), other.GetString(), name.GetStringLength()) == 0;
}

// Merges object src into object dst; the append flag reaches every level.
static bool _assets_json_merge(json_value_t &dst, const json_value_t &src, bool append, json_allocator_t &alc) {
    for (auto m = src.MemberBegin(); m != src.MemberEnd(); ++m) {
        json_value_t::MemberIterator found = dst.MemberEnd();
        for (auto d = dst.MemberBegin(); d != dst.MemberEnd(); ++d) {
            if (_assets_same_name(d->name, m->name)) {
                found = d;
                break;
            }
        }
        if (found != dst.MemberEnd() && found->value.IsObject() && m->value.IsObject()) {
            if (!_assets_json_merge(found->value, m->value, append, alc)) return false;
        } else if (found != dst.MemberEnd() && append && found->value.IsArray() && m->value.IsArray()) {
            for (auto e = m->value.Begin(); e != m->value.End(); ++e) {
                // Deep copy into dst's allocator, since src is deleted after the merge. Elements
                // are not compared, so appending [2,3] to [1,2] yields [1,2,2,3].
                found->value.PushBack(json_value_t(*e, alc), alc);
            }
        } else if (found != dst.MemberEnd()) {
            found->value.CopyFrom(m->value, alc);
            // JSON may repeat a name, so later duplicates are removed once the first one holds the
            // new value: {"a":1,"b":2,"a":3} merged with {"a":9} ends as {"a":9,"b":2}. Erasing
            // returns the next member, hence no increment in that branch.
            size_t position = (size_t)(found - dst.MemberBegin());
            for (auto d = dst.MemberBegin() + position + 1; d != dst.MemberEnd();) {
                if (_assets_same_name(d->name, m->name)) d = dst.EraseMember(d);
                else ++d;
            }
        } else {
            // Name and value are both copied, as AddMember takes them over and the originals live
            // in src's allocator.
            json_value_t name(m->name, alc);
            json_value_t value(m->value, alc);
            dst.AddMember(name, value, alc);
        }
    }
    return true;
}

// A fresh copy, so that the pool does not keep every value a merge replaced.
static json_doc_t *_assets_json_compact(json_doc_t *document) {
    json_doc_t *fresh = new (std::nothrow) json_doc_t();
    // Running out of memory only costs the space saving: the uncompacted document is just as
    // valid, and the caller uses whichever pointer comes back.
    if (!fresh) return document;
    fresh->CopyFrom(*document, fresh->GetAllocator());
    delete document;
    return fresh;
}

// Hashes the written text of the merged document, so size and content_hash describe the result in
// the store and not the bytes of any one file.
static bool _assets_json_hash(assets_entry_t *entry) {
    std::string text;
    if (!json_write(entry->document, 0, &text)) return false;
    entry->size = text.size();
    entry->content_hash = _assets_fnv64(text.data(), text.size());
    return true;
}

// Takes over document on every path. Two objects are merged; if either side is not an object, or
// the entry is new, the new document replaces what was there. A failed merge leaves the entry's
// document, source and hash as they were.
bool _assets_json_put(const char *key, const char *source, json_doc_t *document) {
    if (!key || !document || !g_assets.order) {
        delete document;
        return false;
    }
    char *source_copy = source ? string_duplicate_alloc(source) : NULL;
    assets_entry_t *entry = _assets_find_or_create_locked(ASSETS_TYPE_JSON, key);
    if (!entry) {
        mem_free_q(source_copy);
        delete document;
        return false;
    }
    if (entry->document && document->IsObject() && entry->document->IsObject()) {
        bool append = false;
        for (auto m = document->MemberBegin(); m != document->MemberEnd(); ++m) {
            if (m->name.GetStringLength() == 7 && memcmp(m->name.GetString(), "replace", 7) == 0) {
                // Only a literal false turns on appending. With "replace" true, absent or of
                // another type, arrays are overwritten, while nested objects still merge. The
                // first member of that name decides, and it is merged into the asset like any
                // other member.
                append = m->value.IsFalse();
                break;
            }
        }
        // Merged into a copy: the current document may be in a listener's hands.
        json_doc_t *target = new (std::nothrow) json_doc_t();
        if (target) target->CopyFrom(*entry->document, target->GetAllocator());
        bool merged = target && _assets_json_merge(*target, *document, append, target->GetAllocator());
        delete document;
        if (!merged) {
            delete target;
            logger_log(LOG_WARN, ASSETS_TAG, "Failed to merge '%s' into asset '%s'", source ? source : "", key);
            mem_free_q(source_copy);
            return false;
        }
        // The old document is let go only after the merge has succeeded, because it was the input
        // of the copy.
        _assets_retire_locked(entry->document, NULL);
        entry->document = _assets_json_compact(target);
        logger_log(LOG_DEBUG, ASSETS_TAG, "Merged '%s' into asset '%s'", source ? source : "", key);
    } else {
        _assets_retire_locked(entry->document, NULL);
        entry->document = document;
    }
    mem_free_q(entry->source);
    entry->source = source_copy;
    if (!_assets_json_hash(entry)) {
        logger_log(LOG_WARN, ASSETS_TAG, "Failed to write the JSON document of '%s'", key);
        return false;
    }
    return true;
}

// Adds up one mixed hash per entry, so the result does not depend on insertion order and changes
// when a key or its content does; the sum simply wraps around. An empty store gives 0. It takes no
// lock itself, while assets_version reads the result under the mutex.
void _assets_version_recompute(void) {
    uint64_t sum = 0;
    if (g_assets.order) {
        for (assets_entry_t *entry : *g_assets.order) {
            uint64_t h = _assets_fnv64(entry->table_key, strlen(entry->table_key)) ^ entry->content_hash;
            // Spreads every input bit over the whole word before the addition, so that similar
            // entries do not cancel out in the sum.
            h ^= h >> 30;
            h *= 0xbf58476d1ce4e5b9ull;
            h ^= h >> 27;
            h *= 0x94d049bb133111ebull;
            h ^= h >> 31;
            sum += h;
        }
    }
    g_assets.version = sum;
}

void _assets_json_broken_note(const char *key) {
    if (!key) return;
    // Several folders can hold a broken file for the same key; listing it once keeps
    // assets_json_keys_collect from reporting it twice.
    for (const std::string &known : g_assets.broken)
        if (known == key) return;
    g_assets.broken.push_back(key);
}

// Documents and data go through the retired list, so listeners still reading the previous load are
// unaffected. The version is left alone until the next recompute.
void assets_store_clear_locked(void) {
    g_assets.broken.clear();
    if (!g_assets.order) return;
    for (assets_entry_t *entry : *g_assets.order) _assets_entry_free(entry);
    g_assets.order->clear();
    g_assets.table->clear();
}

// Must be called once for each "assets:load_finished" sent. With a missed call the delivered count
// would run ahead of the marks, and replaced content would be freed while earlier listeners may
// still read it.
void assets_store_finished_dispatched_locked(void) { g_assets.finished_dispatched++; }

uint64_t assets_store_count_locked(void) { return g_assets.order ? g_assets.order->size() : 0; }
uint64_t assets_store_version_locked(void) { return g_assets.version; }
bool assets_store_ready(void) { return g_assets.ready.load(); }
bool assets_store_shutting_down(void) { return g_assets.shutting_down.load(); }
void assets_store_lock(void) { thread_mutex_lock(&g_assets.mutex); }
void assets_store_unlock(void) { thread_mutex_unlock(&g_assets.mutex); }

uint32_t assets_event_type(uint32_t which) {
    return which < 4 ? g_assets.events[which] : EVENTS_TYPE_INVALID;
}

static bool _assets_lua_register(void);

static void _assets_reload_requested_handle(event_t *event, void *user) {
    (void)event;
    (void)user;
    if (!assets_reload()) logger_log(LOG_WARN, ASSETS_TAG, "Requested asset reload did not fully succeed");
}

// Everything is built before ready is set, so until then the getters act as if there were no
// store. Failures up to the allocations undo what was done and return null; a listener or console
// command that cannot be registered only costs that feature. A second call returns the existing
// table.
assets_api_t *assets_init(void) {
    if (g_assets.ready.load()) {
        logger_log(LOG_WARN, ASSETS_TAG, "Asset store already initialized");
        return g_assets.api;
    }
    if (!events_get()) {
        logger_log(LOG_ERROR, ASSETS_TAG, "The asset store requires a running event bus");
        return NULL;
    }
    // The order must match the ASSETS_EVENT_ constants, which index the events array below.
    static const char *const names[4] = {"assets:load_started", "assets:load_progress", "assets:load_finished",
                                         "assets:reload_requested"};
    for (int i = 0; i < 4; i++) {
        g_assets.events[i] = events_type_register(names[i]);
        if (g_assets.events[i] == EVENTS_TYPE_INVALID) {
            logger_log(LOG_ERROR, ASSETS_TAG, "Failed to register the assets event types");
            return NULL;
        }
    }
    if (!thread_mutex_init(&g_assets.mutex)) {
        logger_log(LOG_ERROR, ASSETS_TAG, "Failed to initialize assets mutex");
        return NULL;
    }
    assets_api_t *api = (assets_api_t *)mem_calloc_q(1, sizeof(assets_api_t));
    std::vector<assets_entry_t *> *order = new (std::nothrow) std::vector<assets_entry_t *>();
    std::unordered_map<std::string, assets_entry_t *> *table =
        new (std::nothrow) std::unordered_map<std::string, assets_entry_t *>();
    std::vector<_assets_retired_t> *retired = new (std::nothrow) std::vector<_assets_retired_t>();
    // Checked together so that one branch can free whichever allocations succeeded, along with the
    // mutex created just above.
    if (!api || !order || !table || !retired) {
        mem_free_q(api);
        delete order;
        delete table;
        delete retired;
        logger_log(LOG_ERROR, ASSETS_TAG, "Failed to allocate memory for assets instance");
        thread_mutex_destroy(&g_assets.mutex);
        return NULL;
    }
    api->folder_load = assets_folder_load;
    api->folder_unload = assets_folder_unload;
    api->reload = assets_reload;
    api->version = assets_version;
    api->json_get = assets_json_get;
    api->text_get = assets_text_get;
    api->binary_get = assets_binary_get;
    api->iterate = assets_iterate;
    g_assets.api = api;
    g_assets.order = order;
    g_assets.table = table;
    g_assets.version = 0;
    g_assets.retired = retired;
    g_assets.finished_dispatched = 0;
    g_assets.finished_delivered = 0;
    g_assets.shutting_down.store(false);

    // Without it replaced content is freed at once, as nothing says when listeners are done.
    g_assets.finished_listener = events_listen(g_assets.events[ASSETS_EVENT_LOAD_FINISHED], _assets_finished_handle, NULL);
    if (!g_assets.finished_listener)
        logger_log(LOG_WARN, ASSETS_TAG, "Failed to listen for assets:load_finished, replaced content is freed at once");
    g_assets.reload_listener =
        events_listen(g_assets.events[ASSETS_EVENT_RELOAD_REQUESTED], _assets_reload_requested_handle, NULL);
    if (!g_assets.reload_listener) {
        logger_log(LOG_WARN, ASSETS_TAG, "Failed to listen for assets:reload_requested, reloading by event will not work");
    }
    if (!_assets_lua_register()) logger_log(LOG_WARN, ASSETS_TAG, "Failed to register the Assets console commands");
    g_assets.ready.store(true);
    logger_log(LOG_DEBUG, ASSETS_TAG, "Asset store initialized");
    return api;
}

assets_api_t *assets_get(void) { return g_assets.ready.load() ? g_assets.api : NULL; }

uint64_t assets_version(void) {
    if (!g_assets.ready.load()) return 0;
    thread_mutex_lock(&g_assets.mutex);
    uint64_t version = g_assets.version;
    thread_mutex_unlock(&g_assets.mutex);
    return version;
}

void assets_begin_shutdown(void) {
    if (!g_assets.ready.load()) return;
    g_assets.shutting_down.store(true);
    logger_log(LOG_DEBUG, ASSETS_TAG, "Asset store entering shutdown; reloads are now no-ops");
}

// Listeners are removed and the bus flushed first, while the mutex and the lists still exist,
// because a finished handler already queued needs both. Only then is ready cleared and the content
// freed. Pointers obtained from the getters are invalid afterwards.
void assets_shutdown(assets_api_t *table) {
    if (!g_assets.ready.load()) return;
    g_assets.shutting_down.store(true);
    if (table != g_assets.api) {
        logger_log(LOG_WARN, ASSETS_TAG, "assets_shutdown called with an unknown instance, shutting down the store anyway");
    }
    logger_log(LOG_DEBUG, ASSETS_TAG, "Asset store shutting down");
    if (g_assets.reload_listener) events_unlisten(g_assets.reload_listener);
    g_assets.reload_listener = 0;
    if (g_assets.finished_listener) events_unlisten(g_assets.finished_listener);
    // Has to stay outside the lock: the finished handler takes the same mutex, so waiting for it
    // while holding the lock could never end.
    events_flush();
    g_assets.ready.store(false);
    thread_mutex_lock(&g_assets.mutex);
    // With the listener gone no further delivery will come, so zeroing this makes the clear below
    // free content directly instead of parking it.
    g_assets.finished_listener = 0;
    assets_store_clear_locked();
    assets_folders_free_locked();
    // The largest possible count is above every mark, so the whole retired list is freed.
    _assets_retired_release_locked(UINT64_MAX);
    delete g_assets.retired;
    g_assets.retired = NULL;
    delete g_assets.order;
    delete g_assets.table;
    g_assets.order = NULL;
    g_assets.table = NULL;
    g_assets.version = 0;
    thread_mutex_unlock(&g_assets.mutex);
    mem_free_q(g_assets.api);
    g_assets.api = NULL;
    thread_mutex_destroy(&g_assets.mutex);
    logger_log(LOG_DEBUG, ASSETS_TAG, "Asset store shut down");
}

// The document stays owned by the store and must not be changed or deleted. The lock covers only
// the lookup; what keeps the pointer usable across a later load is the retired list, which holds
// it until a following "assets:load_finished" is handled.
json_doc_t *assets_json_get(const char *key) {
    if (!key || !g_assets.ready.load()) return NULL;
    thread_mutex_lock(&g_assets.mutex);
    assets_entry_t *entry = _assets_find_locked(ASSETS_TYPE_JSON, key);
    json_doc_t *document = entry ? entry->document : NULL;
    thread_mutex_unlock(&g_assets.mutex);
    if (!document) logger_log(LOG_DEBUG, ASSETS_TAG, "JSON asset '%s' not found", key);
    return document;
}

// The text is the entry's own buffer, readable as a C string because of the NUL behind it. An
// empty file gives "" and a missing one gives null.
const char *assets_text_get(const char *key) {
    if (!key || !g_assets.ready.load()) return NULL;
    thread_mutex_lock(&g_assets.mutex);
    assets_entry_t *entry = _assets_find_locked(ASSETS_TYPE_TEXT, key);
    const char *text = entry ? (const char *)entry->data : NULL;
    thread_mutex_unlock(&g_assets.mutex);
    if (!text) logger_log(LOG_DEBUG, ASSETS_TAG, "Text asset '%s' not found", key);
    return text;
}

// Serves text as well as the binary types, and an unknown type simply finds nothing. The size is
// zeroed first so that every failure leaves it at 0; an empty asset also has size 0 but returns a
// non-null pointer.
const uint8_t *assets_binary_get(const char *key, uint32_t type, uint64_t *out_size) {
    if (out_size) *out_size = 0;
    if (!key || !g_assets.ready.load()) return NULL;
    if (type == ASSETS_TYPE_JSON) {
        logger_log(LOG_WARN, ASSETS_TAG, "JSON assets have no raw bytes, use assets_json_get for '%s'", key);
        return NULL;
    }
    // Texture ids may leave out the "textures/" folder, so the lookup uses the completed key.
    const char *lookup = type == ASSETS_TYPE_TEXTURE ? assets_texture_key_intern(key) : key;
    if (!lookup) return NULL;
    thread_mutex_lock(&g_assets.mutex);
    assets_entry_t *entry = _assets_find_locked(type, lookup);
    const uint8_t *data = entry ? entry->data : NULL;
    if (data && out_size) *out_size = entry->size;
    thread_mutex_unlock(&g_assets.mutex);
    if (!data) logger_log(LOG_DEBUG, ASSETS_TAG, "Binary asset '%s' not found", lookup);
    return data;
}

// Inserts "textures/" after the namespace: "base:blocks/stone" becomes
// "base:textures/blocks/stone". An id without a colon, one that already has the folder, or one
// that would grow past ASSETS_TEXTURE_KEY_MAX is interned unchanged.
const char *assets_texture_key_intern(const char *id) {
    if (!id) return NULL;
    const char *colon = strchr(id, ':');
    if (!colon || strncmp(colon + 1, "textures/", 9) == 0) return intern_get(id);
    char rewritten[ASSETS_TEXTURE_KEY_MAX + 1];
    int length = core_snprintf(rewritten, sizeof(rewritten), "%.*s:textures/%s", (int)(colon - id), id, colon + 1);
    if (length < 0 || (size_t)length > ASSETS_TEXTURE_KEY_MAX) return intern_get(id);
    return intern_get(rewritten);
}

// The callback runs with the mutex held, so it must not call store functions that lock it again,
// and should be quick. The view points into the entry; whatever is needed after the callback
// returns has to be copied.
void assets_iterate(assets_iterate_fn_t callback, void *user) {
    if (!callback || !g_assets.ready.load()) return;
    thread_mutex_lock(&g_assets.mutex);
    if (g_assets.order) {
        for (assets_entry_t *entry : *g_assets.order) {
            assets_entry_view_t view = {entry->key, entry->type, entry->source, entry->size, entry->content_hash};
            callback(&view, user);
        }
    }
    thread_mutex_unlock(&g_assets.mutex);
}

// Copies under the lock, so the caller owns memory that no later load can affect. JSON is written
// out as text. Raw content comes without its trailing NUL, so use out_size to bound it. An empty
// asset returns null just like a missing one, and texture keys are not completed here.
void *assets_entry_content_copy_alloc(const char *key, uint32_t type, uint64_t *out_size) {
    if (out_size) *out_size = 0;
    if (!key || type >= ASSETS_TYPE_COUNT || !g_assets.ready.load()) return NULL;
    void *copy = NULL;
    uint64_t size = 0;
    thread_mutex_lock(&g_assets.mutex);
    assets_entry_t *entry = _assets_find_locked(type, key);
    if (entry && type == ASSETS_TYPE_JSON && entry->document) {
        size_t length = 0;
        copy = json_write_alloc(entry->document, 0, &length);
        size = copy ? length : 0;
    } else if (entry && entry->data && entry->size > 0) {
        copy = mem_alloc_q(entry->size);
        if (copy) {
            memcpy(copy, entry->data, entry->size);
            size = entry->size;
        }
    }
    thread_mutex_unlock(&g_assets.mutex);
    if (out_size) *out_size = size;
    return copy;
}

// Stores interned pointers, so the list does not depend on the entries staying in the store. On
// failure the keys already in it are untouched.
bool assets_key_list_append(assets_key_list_t *list, const char *key) {
    if (!list || !key) return false;
    const char *interned = intern_get(key);
    if (!interned) return false;
    if (list->count == list->capacity) {
        uint32_t grown = list->capacity ? list->capacity * 2 : 16;
        // Doubling goes 16, 32, 64 and so on; at 2147483648 the 32-bit product wraps to 0, which
        // this catches before a too small reallocation.
        if (grown <= list->capacity) return false;
        const char **keys = (const char **)mem_realloc_q(list->keys, (size_t)grown * sizeof(*keys));
        if (!keys) return false;
        list->keys = keys;
        list->capacity = grown;
    }
    list->keys[list->count++] = interned;
    return true;
}

// The prefix is matched against the part after the namespace, and something must follow it:
// "blocks/" picks "base:blocks/stone" but not "base:blocks/". Keys come in store order, followed
// by the broken ones.
void assets_json_keys_collect(const char *prefix, assets_key_list_t *list) {
    if (!prefix || !list || !g_assets.ready.load()) return;
    size_t prefix_length = strlen(prefix);
    thread_mutex_lock(&g_assets.mutex);
    if (g_assets.order) {
        for (assets_entry_t *entry : *g_assets.order) {
            if (entry->type != ASSETS_TYPE_JSON) continue;
            const char *colon = strchr(entry->key, ':');
            if (!colon) continue;
            const char *path = colon + 1;
            if (strlen(path) > prefix_length && strncmp(path, prefix, prefix_length) == 0) {
                assets_key_list_append(list, entry->key);
            }
        }
        for (const std::string &key : g_assets.broken) {
            const char *colon = strchr(key.c_str(), ':');
            // A key broken in one folder may have loaded from another; it was then listed in the
            // first pass and is skipped here.
            if (!colon || _assets_find_locked(ASSETS_TYPE_JSON, key.c_str())) continue;
            const char *path = colon + 1;
            if (strlen(path) > prefix_length && strncmp(path, prefix, prefix_length) == 0)
                assets_key_list_append(list, key.c_str());
        }
    }
    thread_mutex_unlock(&g_assets.mutex);
}

// Lua table.

// JSON to Lua: objects and arrays become tables, null becomes nil (so a null
// member is absent). Depth is bounded by the parser's own limit.
static void _assets_lua_push_json(lua_State *L, const json_value_t &value) {
    // Three slots cover one level: the table, a key and the value. Each recursive call reserves
    // its own.
    luaL_checkstack(L, 3, "JSON asset too deep");
    if (value.IsBool()) {
        lua_pushboolean(L, value.GetBool());
    } else if (value.IsNumber()) {
        // Every number becomes a floating-point one, so integers beyond 2^53 can lose their last
        // digits.
        lua_pushnumber(L, value.GetDouble());
    } else if (value.IsString()) {
        lua_pushstring(L, value.GetString());
    } else if (value.IsArray()) {
        lua_createtable(L, (int)value.Size(), 0);
        int i = 1;
        for (auto e = value.Begin(); e != value.End(); ++e, ++i) {
            _assets_lua_push_json(L, *e);
            // Lua arrays start at 1. A null element sets nothing at its index, so [1,null,3] keeps
            // 3 at index 3 with a hole at 2.
            lua_rawseti(L, -2, i);
        }
    } else if (value.IsObject()) {
        lua_createtable(L, 0, (int)value.MemberCount());
        for (auto m = value.MemberBegin(); m != value.MemberEnd(); ++m) {
            lua_pushlstring(L, m->name.GetString(), m->name.GetStringLength());
            _assets_lua_push_json(L, m->value);
            lua_rawset(L, -3);
        }
    } else {
        lua_pushnil(L);
    }
}

struct assets_list_row_t {
    std::string key;
    uint32_t type;
    std::string file;
    uint64_t size;
};

// Copies the strings, because the view is only valid during the callback. A missing source becomes
// an empty file name.
static void _assets_list_collect(const assets_entry_view_t *view, void *user) {
    auto *rows = (std::vector<assets_list_row_t> *)user;
    rows->push_back({view->key, view->type, view->source ? view->source : "", view->size});
}

static int _assets_lua_list(lua_State *L) {
    // Collected first: Lua may raise an error and must not do so under the store's lock.
    std::vector<assets_list_row_t> rows;
    assets_iterate(_assets_list_collect, &rows);
    lua_createtable(L, (int)rows.size(), 0);
    int i = 1;
    for (const assets_list_row_t &row : rows) {
        lua_createtable(L, 0, 4);
        lua_pushlstring(L, row.key.data(), row.key.size());
        lua_setfield(L, -2, "key");
        lua_pushstring(L, row.type < ASSETS_TYPE_COUNT ? _assets_type_names[row.type] : "");
        lua_setfield(L, -2, "type");
        lua_pushlstring(L, row.file.data(), row.file.size());
        lua_setfield(L, -2, "file");
        lua_pushnumber(L, (lua_Number)row.size);
        lua_setfield(L, -2, "size");
        lua_rawseti(L, -2, i++);
    }
    return 1;
}

static int _assets_lua_reload(lua_State *L) {
    lua_pushstring(L, assets_reload() ? "Assets reloaded" : "Asset reload failed (see the log)");
    return 1;
}

static int _assets_lua_version(lua_State *L) {
    // Sixteen hex digits and the NUL. The version is passed as text because a Lua number cannot
    // hold all 64-bit values exactly.
    char text[17];
    core_snprintf(text, sizeof(text), "%016llx", (unsigned long long)assets_version());
    lua_pushstring(L, text);
    return 1;
}

static int _assets_lua_load(lua_State *L) {
    const char *path = luaL_checkstring(L, 1);
    lua_pushboolean(L, assets_folder_load(path));
    return 1;
}

// Tries the kinds in a fixed order, so a key that exists both as JSON and as text yields the
// table. Binaries only report whether they are present, and an unknown key therefore returns
// false, not nil.
static int _assets_lua_get(lua_State *L) {
    const char *key = luaL_checkstring(L, 1);
    uint64_t size = 0;
    char *json = (char *)assets_entry_content_copy_alloc(key, ASSETS_TYPE_JSON, &size);
    if (json) {
        // Parsed from a private copy so that a concurrent load cannot free it under us.
        json_doc_t document;
        bool parsed = json_parse(&document, json, (size_t)size, NULL, NULL);
        mem_free(json);
        if (parsed) {
            _assets_lua_push_json(L, document);
            return 1;
        }
    }
    char *text = (char *)assets_entry_content_copy_alloc(key, ASSETS_TYPE_TEXT, &size);
    bool has_text = text != NULL;
    // The copy function returns null for empty and missing alike, so only a lookup can tell them
    // apart; an empty text file then yields "".
    if (!has_text) {
        // An empty text file is an entry too.
        thread_mutex_lock(&g_assets.mutex);
        has_text = _assets_find_locked(ASSETS_TYPE_TEXT, key) != NULL;
        thread_mutex_unlock(&g_assets.mutex);
    }
    if (has_text) {
        // The copy has no NUL of its own, so the length search is bounded by size. The text ends
        // at the first NUL if it contains one.
        lua_pushlstring(L, text ? text : "", text ? strnlen(text, (size_t)size) : 0);
        mem_free(text);
        return 1;
    }
    static const uint32_t binaries[] = {ASSETS_TYPE_FONT, ASSETS_TYPE_TEXTURE, ASSETS_TYPE_SHADER, ASSETS_TYPE_AUDIO};
    bool found = false;
    thread_mutex_lock(&g_assets.mutex);
    for (uint32_t type : binaries) {
        // Completed the same way as in assets_binary_get, so a short texture id is found here too.
        const char *lookup = type == ASSETS_TYPE_TEXTURE ? assets_texture_key_intern(key) : key;
        if (lookup && _assets_find_locked(type, lookup)) {
            found = true;
            break;
        }
    }
    thread_mutex_unlock(&g_assets.mutex);
    lua_pushboolean(L, found);
    return 1;
}

// Registers the Assets Lua table with the console; false when it refuses.
static bool _assets_lua_register(void) {
    struct row_t {
        const char *name;
        lua_CFunction function;
        const char *help;
    };
    static const row_t rows[] = {
        {"list", _assets_lua_list, "Assets.list(): table of all loaded assets {key, type, file, size}"},
        {"reload", _assets_lua_reload, "Assets.reload(): clear the store and load every registered folder again"},
        {"version", _assets_lua_version, "Assets.version(): hash of the currently loaded assets"},
        {"load", _assets_lua_load, "Assets.load(path): register and load an assets folder"},
        {"get", _assets_lua_get,
         "Assets.get(key): a JSON asset as a table, text as a string, binaries as true/false presence"},
    };
    bool ok = true;
    for (const row_t &row : rows) {
        // Goes on after a refusal, so one rejected command does not take the others with it; the
        // caller only logs a warning.
        if (!console_command_register("Assets", row.name, row.function, NULL, row.help)) ok = false;
    }
    return ok;
}
