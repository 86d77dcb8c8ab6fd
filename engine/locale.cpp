// Locale: the translation table of the active language, rebuilt from the
// "lang/<code>" assets on every load, and the Locale Lua table.
#include "engine/locale.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/assets.h"
#include "engine/config.h"
#include "engine/console.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "engine/threads.h"

// Turns dotted translation keys into text in the active language. A load reads the code from the
// config, gathers the matching language assets, flattens their nested objects into a fresh table
// and publishes it with one atomic store; the previous table is parked, not freed. Lookups can
// therefore read the current table without a lock, while loads and the code, name and count
// getters share one mutex. A key without a translation is returned unchanged and warned about at
// most once per table. Start-up registers the config entry and publishes an empty table before it
// marks the module ready, since loads and lookups rely on both.
#define LOCALE_TAG "Locale"
#define LOCALE_NAME_MAX 63

namespace {

// Together with std::equal_to<> on the map, is_transparent lets find take a string_view, so
// looking up a C string builds no std::string. Stored keys and probes go through this same hash,
// which such a lookup requires.
struct _locale_hash_t {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

typedef std::unordered_map<std::string, std::string, _locale_hash_t, std::equal_to<>> _locale_texts_t;

// A key that has been warned about. Immutable once placed in a slot.
struct _locale_missing_entry_t {
    // Kept so that growing the slots need not hash the key again, and so that a probe compares
    // texts only when the hashes agree.
    size_t hash;
    std::string key;
};

// Open addressing, at most half full, so a probe always meets an empty slot.
struct _locale_missing_slots_t {
    // Slot count minus one. The count is a power of two (64, 128, 256 and so on), so hash & mask
    // gives a valid index and a probe wraps from the last slot to 0.
    size_t mask;
    std::unique_ptr<std::atomic<const _locale_missing_entry_t *>[]> slots;
};

// The keys warned about since the table's load. Lookups read it without a
// lock; inserts happen under the missing mutex and a grown slot array is
// published whole, the old one kept, as a reader may still be probing it.
struct _locale_missing_t {
    // Points to the newest element of arrays, which owns it; null until the first missing key is
    // recorded.
    std::atomic<_locale_missing_slots_t *> current{nullptr};
    size_t count = 0;
    std::vector<std::unique_ptr<_locale_missing_slots_t>> arrays;
    // Owns the entries. Old and grown slot arrays point to the same ones, so growing copies
    // pointers and not keys.
    std::vector<std::unique_ptr<_locale_missing_entry_t>> entries;
};

// One load's translations, immutable once published. Texts handed out point
// into it, so a replaced table is retired rather than freed: a reader on
// another thread may still hold one of its texts, or be looking into it.
struct _locale_table_t {
    _locale_texts_t texts;
    _locale_missing_t missing;
    // The code this table was loaded for, so the missing-key warning can name it without taking
    // the load mutex.
    char code[16];
};

// Lookups read the ready flag and the table pointer only; the mutex is for
// loads and the rest of the state.
struct _locale_state_t {
    // The global starts zeroed, so the public functions see the module as not ready until
    // locale_init stores 1.
    std::atomic<uint8_t> ready;
    std::atomic<_locale_table_t *> table;
    thread_mutex_t mutex;
    thread_mutex_t missing_mutex;
    // Allocated by locale_init and deleted with the tables. It gains the replaced table on each
    // load that publishes a new one, so memory use grows with the number of reloads.
    std::vector<_locale_table_t *> *retired;
    uint64_t key_count;
    char code[16];
    char *display_name;
    uint32_t ev_changed;
    uint32_t ev_loaded;
    // Zero means not listening; locale_shutdown then skips the unlisten call.
    uint64_t assets_listener;
    uint64_t config_listener;
    locale_api_t api;
};

_locale_state_t g_locale;

} // namespace

static void _locale_code_get_api(char buffer[16]) { locale_code_get(buffer); }

// ---------------------------------------------------------------------------
// Loading

struct _locale_collect_t {
    const char *code;
    std::vector<std::string> *keys;
    bool failed;
};

static void _locale_collect_cb(const assets_entry_view_t *view, void *user) {
    _locale_collect_t *collect = (_locale_collect_t *)user;
    if (view->type != ASSETS_TYPE_JSON || !view->key) return;
    const char *colon = string_find_char(view->key, ':');
    if (!colon) return;
    const char *path = colon + 1;
    // The code must match to the end of the key: for "en_us", "base:lang/en_us" is taken and
    // "base:lang/en_us/extra" is not.
    if (strncmp(path, "lang/", 5) != 0 || strcmp(path + 5, collect->code) != 0) return;
    // An allocation failure becomes a flag here, so no exception travels through assets_iterate.
    try {
        collect->keys->emplace_back(view->key);
    } catch (const std::bad_alloc &) {
        collect->failed = true;
    }
}

// The language's own name ("lang_name") in a language file, or NULL.
static const char *_locale_lang_name(const json_doc_t *doc) {
    if (!doc || !doc->IsObject()) return NULL;
    auto name = doc->FindMember("lang_name");
    return name != doc->MemberEnd() && name->value.IsString() ? name->value.GetString() : NULL;
}

// Expects the lock held. False when a translation could not be stored.
static bool _locale_flatten_locked(_locale_table_t *table, const std::string &prefix, const json_value_t &object,
                                   const std::string &path) {
    bool ok = true;
    // Walks the object depth first; the prefix stays fixed and the path grows by one member per
    // level. With prefix "base:", {"ui":{"ok":"OK"}} recurses with path "ui" and stores "OK" under
    // "base:ui.ok".
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
        const char *member = it->name.GetString();
        std::string next = path;
        if (!path.empty()) next += '.';
        next.append(member, it->name.GetStringLength());
        // An object whose path is already too long is skipped with everything below it. Skipped
        // members leave ok alone; only a failed allocation makes the result false.
        if (next.size() > LOCALE_KEY_MAX) {
            logger_log(LOG_WARN, LOCALE_TAG, "Translation path '%s%s.%s' is too long, skipping it", prefix.c_str(),
                       path.c_str(), member);
            continue;
        }
        const json_value_t &value = it->value;
        if (value.IsObject()) {
            if (!_locale_flatten_locked(table, prefix, value, next)) ok = false;
        } else if (value.IsString()) {
            std::string key = prefix + next;
            if (key.size() > LOCALE_KEY_MAX) {
                logger_log(LOG_WARN, LOCALE_TAG, "Translation key '%s' is too long, skipping it", key.c_str());
                continue;
            }
            try {
                auto found = table->texts.find(std::string_view(key));
                // A later file replaces the text of an earlier one under the same key. The count
                // does not rise then, so it stays the number of distinct keys in the table.
                if (found != table->texts.end()) {
                    logger_log(LOG_DEBUG, LOCALE_TAG, "Translation '%s' overridden", key.c_str());
                    found->second.assign(value.GetString(), value.GetStringLength());
                } else {
                    table->texts.emplace(key, std::string(value.GetString(), value.GetStringLength()));
                    g_locale.key_count++;
                }
            } catch (const std::bad_alloc &) {
                logger_log(LOG_ERROR, LOCALE_TAG, "Failed to allocate memory for translation '%s'", key.c_str());
                ok = false;
            }
        } else {
            logger_log(LOG_DEBUG, LOCALE_TAG, "Translation '%s%s' is not a string, skipping it", prefix.c_str(),
                       next.c_str());
        }
    }
    return ok;
}

// Builds a new table and swaps it in. True needs at least one language file, all of them usable,
// and no failed allocation. False does not mean that the old texts are still active: past the
// first allocation check, a partial or even empty table is published all the same.
static bool _locale_load(void) {
    char *configured = config_string_get("locale");
    const char *code = (configured && configured[0]) ? configured : LOCALE_DEFAULT_CODE;
    bool result = true;
    size_t file_count = 0;
    uint64_t key_count = 0;
    char active[16];

    // Loads hold the lock throughout so that two of them never interleave;
    // lookups keep reading the previous table until the new one is whole.
    thread_mutex_lock(&g_locale.mutex);
    _locale_table_t *fresh = new (std::nothrow) _locale_table_t;
    bool room = false;
    if (fresh) {
        try {
            // Retiring the old table must not fail once the new one is built.
            g_locale.retired->reserve(g_locale.retired->size() + 1);
            room = true;
        } catch (const std::bad_alloc &) {
        }
    }
    if (!fresh || !room) {
        // Keeping the old table alive is the only safe answer here.
        delete fresh;
        thread_mutex_unlock(&g_locale.mutex);
        logger_log(LOG_ERROR, LOCALE_TAG, "Failed to allocate memory while scanning for language files");
        mem_free(configured);
        return false;
    }
    g_locale.key_count = 0;
    mem_free(g_locale.display_name);
    g_locale.display_name = NULL;

    // From here on the copy in the buffer, not the configured text, selects the assets and is
    // reported, so the two agree even when the configured code is too long.
    string_copy(g_locale.code, code, sizeof(g_locale.code));
    memcpy(fresh->code, g_locale.code, sizeof(fresh->code));
    if (string_length(code) > LOCALE_CODE_MAX)
        logger_log(LOG_WARN, LOCALE_TAG, "Language code '%s' is too long, using '%s'", code, g_locale.code);

    std::vector<std::string> keys;
    // Only the keys are gathered during the iteration; the documents are fetched after it has
    // ended.
    _locale_collect_t collect = {g_locale.code, &keys, false};
    assets_iterate(_locale_collect_cb, &collect);
    if (collect.failed) {
        logger_log(LOG_ERROR, LOCALE_TAG, "Failed to allocate memory while scanning for language files");
        result = false;
    }

    for (const std::string &key : keys) {
        file_count++;
        json_doc_t *doc = assets_json_get(key.c_str());
        if (!doc || !doc->IsObject()) {
            logger_log(LOG_WARN, LOCALE_TAG, "Language asset '%s' is not a JSON object, skipping it", key.c_str());
            result = false;
            continue;
        }
        // The asset's namespace with its colon becomes the prefix: "base:lang/en_us" gives
        // "base:". The collecting callback accepts only keys with a colon, so find always succeeds
        // here.
        std::string prefix = key.substr(0, key.find(':') + 1);
        if (!_locale_flatten_locked(fresh, prefix, *doc, std::string())) result = false;
        const char *name = _locale_lang_name(doc);
        char *copy = name ? string_duplicate_alloc(name) : NULL;
        // If several files carry a name, the last one read wins; when copying it fails, the
        // earlier name stays.
        if (copy) {
            mem_free(g_locale.display_name);
            g_locale.display_name = copy;
        }
    }

    // Without any file the empty table is still published, so lookups return their keys instead of
    // texts in the previous language.
    if (file_count == 0) {
        logger_log(LOG_WARN, LOCALE_TAG, "No language files found for '%s'", g_locale.code);
        result = false;
    } else {
        logger_log(LOG_INFO, LOCALE_TAG, "Loaded %zu translation keys from %zu language files for '%s'",
                   (size_t)g_locale.key_count, file_count, g_locale.code);
    }
    _locale_table_t *old = g_locale.table.load(std::memory_order_relaxed);
    // The room was reserved above, so this cannot throw between giving up the old table and
    // publishing the new one. The release store pairs with the acquire load in the lookups: a
    // reader that sees the new pointer also sees the finished table.
    if (old) g_locale.retired->push_back(old);
    g_locale.table.store(fresh, std::memory_order_release);
    // The event's values are copied out under the lock and dispatched after it is released, so a
    // listener may call locale_code_get or locale_key_count, which take the same mutex.
    key_count = g_locale.key_count;
    memcpy(active, g_locale.code, sizeof(active));
    thread_mutex_unlock(&g_locale.mutex);
    mem_free(configured);

    locale_loaded_event_t loaded = {};
    loaded.key_count = (uint32_t)key_count;
    memcpy(loaded.code, active, sizeof(loaded.code));
    if (!events_dispatch(g_locale.ev_loaded, &loaded, sizeof(loaded)))
        logger_log(LOG_WARN, LOCALE_TAG, "Failed to dispatch locale:loaded");
    return result;
}

// ---------------------------------------------------------------------------
// Languages and the first-run choice

size_t locale_languages_list(locale_language_t **out) {
    if (!out) return 0;
    *out = NULL;
    // The two lists run in parallel: keys[i] is the first asset seen for codes[i] and later
    // supplies that language's display name. Further assets with the same code, from other
    // namespaces, add nothing.
    struct collect_t {
        std::vector<std::string> codes;
        std::vector<std::string> keys;
    } collect;
    try {
        assets_iterate(
            [](const assets_entry_view_t *view, void *user) {
                collect_t *c = (collect_t *)user;
                if (view->type != ASSETS_TYPE_JSON || !view->key) return;
                const char *colon = string_find_char(view->key, ':');
                if (!colon || strncmp(colon + 1, "lang/", 5) != 0) return;
                // Steps over the six bytes of ":lang/", so "base:lang/de_de" leaves "de_de". An
                // empty code, one that is too long, or one with another slash is not listed as a
                // language.
                const char *code = colon + 6;
                size_t len = string_length(code);
                if (len == 0 || len > LOCALE_CODE_MAX || string_find_char(code, '/')) return;
                for (const std::string &known : c->codes)
                    if (known == code) return;
                c->codes.emplace_back(code);
                c->keys.emplace_back(view->key);
            },
            &collect);
    } catch (const std::bad_alloc &) {
        return 0;
    }
    if (collect.codes.empty()) return 0;
    // Zeroed memory leaves the name empty for a language whose file has no "lang_name". The caller
    // releases the list with mem_free.
    locale_language_t *list = (locale_language_t *)mem_calloc(collect.codes.size(), sizeof(locale_language_t));
    if (!list) return 0;
    for (size_t i = 0; i < collect.codes.size(); i++) {
        string_copy(list[i].code, collect.codes[i].c_str(), sizeof(list[i].code));
        const char *name = _locale_lang_name(assets_json_get(collect.keys[i].c_str()));
        if (name) string_copy(list[i].name, name, sizeof(list[i].name));
    }
    *out = list;
    return collect.codes.size();
}

// Folds only the letters A to Z. When the loop ends without a difference, at least one text is
// used up, and the last comparison holds only if both are, so "en" does not equal "en_us".
static bool _locale_equals_ci(const char *a, const char *b) {
    for (; *a && *b; a++, b++) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z') x = (char)(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = (char)(y - 'A' + 'a');
        if (x != y) return false;
    }
    return *a == *b;
}

// Matches the OS language in two passes: the whole code without regard to case, then only the part
// before the underscore. For "de_AT" with "de_DE" on offer, the first pass finds nothing and the
// second compares "de" with "de" and takes it. The config is written only when the match differs
// from the default.
static void _locale_first_run_choose(void) {
    char os_locale[64];
    if (!system_locale_get(os_locale, sizeof(os_locale)) || !os_locale[0]) {
        logger_log(LOG_INFO, LOCALE_TAG, "First start: the OS reports no language, staying on '%s'",
                   LOCALE_DEFAULT_CODE);
        return;
    }
    const char *underscore = string_find_char(os_locale, '_');
    size_t language_len = underscore ? (size_t)(underscore - os_locale) : string_length(os_locale);

    locale_language_t *list = NULL;
    size_t count = locale_languages_list(&list);
    // Points into list, which is therefore freed only after the last message has used the match.
    const locale_language_t *match = NULL;
    for (size_t i = 0; i < count && !match; i++)
        if (_locale_equals_ci(list[i].code, os_locale)) match = &list[i];
    for (size_t i = 0; i < count && !match; i++) {
        const char *code_underscore = string_find_char(list[i].code, '_');
        size_t code_len = code_underscore ? (size_t)(code_underscore - list[i].code) : string_length(list[i].code);
        if (code_len == language_len && memcmp(list[i].code, os_locale, language_len) == 0) match = &list[i];
    }
    if (!match) {
        logger_log(LOG_INFO, LOCALE_TAG, "First start: no translation for the OS language '%s', staying on '%s'",
                   os_locale, LOCALE_DEFAULT_CODE);
    } else if (strcmp(match->code, LOCALE_DEFAULT_CODE) == 0) {
        logger_log(LOG_INFO, LOCALE_TAG, "First start: OS language '%s' is the default '%s' already", os_locale,
                   LOCALE_DEFAULT_CODE);
    } else {
        // locale_init runs this before its first load, and that load reads the code back from the
        // config.
        config_string_set("locale", match->code);
        logger_log(LOG_INFO, LOCALE_TAG,
                   "First start: OS language '%s' detected, preselecting '%s'%s%s (change it on the welcome screen)",
                   os_locale, match->code, match->name[0] ? " - " : "", match->name);
    }
    mem_free(list);
}

// ---------------------------------------------------------------------------
// Listeners

static void _locale_assets_finished(event_t *event, void *user) {
    (void)event;
    (void)user;
    if (!g_locale.ready.load(std::memory_order_acquire) || !_locale_load())
        logger_log(LOG_WARN, LOCALE_TAG, "Locale reload after an asset load did not fully succeed");
}

static void _locale_config_changed(event_t *event, void *user) {
    (void)user;
    if (!event || !event->payload || event->size == 0) return;
    const char *key = (const char *)event->payload;
    // The payload is read as the name of the changed entry. Its last byte must be zero before
    // strcmp may run over it, and the size check above keeps size - 1 from wrapping.
    if (((const char *)event->payload)[event->size - 1] != '\0' || strcmp(key, "locale") != 0) return;
    if (!g_locale.ready.load(std::memory_order_acquire) || !_locale_load())
        logger_log(LOG_WARN, LOCALE_TAG, "Locale reload after a config change did not fully succeed");
}

// ---------------------------------------------------------------------------
// Lookups

static bool _locale_missing_contains(const _locale_missing_t *missing, std::string_view key, size_t hash) {
    // Probes slot by slot from hash & mask: with mask 63 and hash 130 it looks at slot 2, then 3,
    // then 4. Entries are never removed, so the first empty slot proves that the key is not in
    // this array.
    const _locale_missing_slots_t *slots = missing->current.load(std::memory_order_acquire);
    if (!slots) return false;
    for (size_t i = hash & slots->mask;; i = (i + 1) & slots->mask) {
        const _locale_missing_entry_t *entry = slots->slots[i].load(std::memory_order_acquire);
        if (!entry) return false;
        if (entry->hash == hash && entry->key == key) return true;
    }
}

// The caller must hold the missing mutex or own the array alone, must have left a free slot and
// must know that the key is absent, as none of this is checked here. The release store lets a
// reader without a lock see the whole entry once it sees the pointer.
static void _locale_missing_place(_locale_missing_slots_t *slots, const _locale_missing_entry_t *entry) {
    size_t i = entry->hash & slots->mask;
    while (slots->slots[i].load(std::memory_order_relaxed)) i = (i + 1) & slots->mask;
    slots->slots[i].store(entry, std::memory_order_release);
}

// Expects the missing mutex held. True when the key is new to the set, false
// when it was there already or could not be stored.
static bool _locale_missing_add_locked(_locale_missing_t *missing, std::string_view key, size_t hash) {
    // Checked again under the mutex, because another thread may have added the key since
    // locale_get looked without it. Of several threads missing the same key at once, only one gets
    // true and logs.
    if (_locale_missing_contains(missing, key, hash)) return false;
    try {
        _locale_missing_slots_t *slots = missing->current.load(std::memory_order_relaxed);
        size_t capacity = slots ? slots->mask + 1 : 0;
        // Reserving first means emplace_back below cannot fail after the entry has been allocated,
        // which would leak it. The reserve for arrays does the same for the move.
        missing->entries.reserve(missing->entries.size() + 1);
        // Counts the key about to be added. The first key makes 2 > 0 and allocates 64 slots; the
        // 33rd makes 66 > 64 and doubles them to 128.
        if ((missing->count + 1) * 2 > capacity) {
            size_t grown = capacity ? capacity * 2 : 64;
            std::unique_ptr<_locale_missing_slots_t> bigger(new _locale_missing_slots_t);
            bigger->mask = grown - 1;
            // The empty parentheses set every slot to null, which probing reads as the end of a
            // run.
            bigger->slots.reset(new std::atomic<const _locale_missing_entry_t *>[grown]());
            missing->arrays.reserve(missing->arrays.size() + 1);
            // The new array is filled before it is published, so readers see either the old one or
            // a complete new one. A reader still on the old array may miss a recent key; it then
            // takes the mutex and is stopped by the second check.
            for (size_t i = 0; slots && i <= slots->mask; i++) {
                const _locale_missing_entry_t *entry = slots->slots[i].load(std::memory_order_relaxed);
                if (entry) _locale_missing_place(bigger.get(), entry);
            }
            slots = bigger.get();
            missing->arrays.push_back(std::move(bigger));
            missing->current.store(slots, std::memory_order_release);
        }
        missing->entries.emplace_back(new _locale_missing_entry_t{hash, std::string(key)});
        _locale_missing_place(slots, missing->entries.back().get());
        missing->count++;
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// Takes no lock unless the key is missing for the first time since the load.
const char *locale_get(const char *key) {
    // The fallback is the caller's own pointer, not a copy, so the key must live as long as the
    // result is used.
    if (!key || !g_locale.ready.load(std::memory_order_acquire)) return key;
    _locale_table_t *table = g_locale.table.load(std::memory_order_acquire);
    if (!table) return key;
    std::string_view view(key);
    auto found = table->texts.find(view);
    if (found != table->texts.end()) return found->second.c_str();
    // Loads skip keys beyond this length, so no table can hold one. It is returned without a
    // warning and never enters the missing set.
    if (view.size() > LOCALE_KEY_MAX) return key;
    size_t hash = _locale_hash_t{}(view);
    if (_locale_missing_contains(&table->missing, view, hash)) return key;
    // A mutex apart from the load mutex, so a missing key does not wait for a load in progress.
    // The warning is logged after it is released.
    thread_mutex_lock(&g_locale.missing_mutex);
    bool warn = _locale_missing_add_locked(&table->missing, view, hash);
    thread_mutex_unlock(&g_locale.missing_mutex);
    if (warn) logger_log(LOG_WARN, LOCALE_TAG, "Missing translation for '%s' in language '%s'", key, table->code);
    return key;
}

// Returns NULL on a miss and logs nothing, which lets a caller tell a missing text from a present
// one. A found text stays valid across reloads, as replaced tables are kept until shutdown.
const char *locale_find(const char *key) {
    if (!key || !g_locale.ready.load(std::memory_order_acquire)) return NULL;
    const _locale_table_t *table = g_locale.table.load(std::memory_order_acquire);
    if (!table) return NULL;
    auto found = table->texts.find(std::string_view(key));
    return found != table->texts.end() ? found->second.c_str() : NULL;
}

bool locale_set(const char *code) {
    if (!g_locale.ready.load(std::memory_order_acquire)) return false;
    size_t len = string_length(code);
    if (!code || len == 0 || len > LOCALE_CODE_MAX) {
        logger_log(LOG_WARN, LOCALE_TAG, "Invalid language code '%s'", code ? code : "(null)");
        return false;
    }
    // The config is written first because _locale_load takes the code from there and not as an
    // argument.
    config_string_set("locale", code);
    bool result = _locale_load();
    // Sent even when the load reports a failure, since the chosen code has changed either way. The
    // length includes the terminator, so a listener can read the payload as a C string.
    if (!events_dispatch(g_locale.ev_changed, code, len + 1))
        logger_log(LOG_WARN, LOCALE_TAG, "Failed to dispatch locale:changed");
    return result;
}

bool locale_reload(void) {
    if (!g_locale.ready.load(std::memory_order_acquire)) return false;
    return _locale_load();
}

void locale_code_get(char buffer[16]) {
    if (!buffer) return;
    buffer[0] = '\0';
    if (!g_locale.ready.load(std::memory_order_acquire)) return;
    thread_mutex_lock(&g_locale.mutex);
    // Copied under the load mutex, so a load rewriting the code cannot leave a mix of two codes in
    // the buffer.
    memcpy(buffer, g_locale.code, 16);
    thread_mutex_unlock(&g_locale.mutex);
}

uint64_t locale_key_count(void) {
    if (!g_locale.ready.load(std::memory_order_acquire)) return 0;
    thread_mutex_lock(&g_locale.mutex);
    uint64_t count = g_locale.key_count;
    thread_mutex_unlock(&g_locale.mutex);
    return count;
}

// Copies the active language's display name; false (empty buffer) when none.
static bool _locale_display_name_get(char *buffer, size_t capacity) {
    if (!buffer || capacity == 0) return false;
    buffer[0] = '\0';
    if (!g_locale.ready.load(std::memory_order_acquire)) return false;
    thread_mutex_lock(&g_locale.mutex);
    bool found = g_locale.display_name != NULL;
    if (found) string_copy(buffer, g_locale.display_name, capacity);
    thread_mutex_unlock(&g_locale.mutex);
    return found;
}

// Gives a bare key the namespace of an id: "base:stone" and "block.name" become "base:block.name".
// A key that already has a namespace, an id without one, or a result of 512 bytes or more returns
// the key as it was passed.
const char *locale_key_qualify(const char *qualified_id, const char *key) {
    if (!key || !qualified_id || string_find_char(key, ':')) return key;
    const char *colon = string_find_char(qualified_id, ':');
    if (!colon) return key;
    char buffer[512];
    int n = core_snprintf(buffer, sizeof(buffer), "%.*s:%s", (int)(colon - qualified_id), qualified_id, key);
    if (n < 0 || (size_t)n >= sizeof(buffer)) return key;
    // The buffer ends with this call, so the result is handed out as an interned copy, which lives
    // until intern_shutdown.
    const char *interned = intern_get(buffer);
    return interned ? interned : key;
}

locale_api_t *locale_instance_get(void) {
    return g_locale.ready.load(std::memory_order_acquire) ? &g_locale.api : NULL;
}

// ---------------------------------------------------------------------------
// Lua

static int _locale_lua_get(lua_State *L) {
    const char *key = luaL_checkstring(L, 1);
    // Lua makes its own copy of the string, so the script's value does not depend on the table's
    // lifetime.
    lua_pushstring(L, locale_get(key));
    return 1;
}

// The content layer knows blocks, items and tags; it installs the reader
// behind Locale.name when its registries start.
static std::atomic<lua_CFunction> g_locale_name_reader{NULL};

void locale_name_reader_set(lua_CFunction reader) { g_locale_name_reader.store(reader, std::memory_order_release); }

// Until a reader is installed the call raises a Lua error; afterwards the arguments and results
// pass straight through it.
static int _locale_lua_name(lua_State *L) {
    lua_CFunction reader = g_locale_name_reader.load(std::memory_order_acquire);
    if (!reader) return luaL_error(L, "Locale.name needs the content registries");
    return reader(L);
}

static int _locale_lua_language(lua_State *L) {
    if (!g_locale.ready.load(std::memory_order_acquire)) return luaL_error(L, "the locale module is not available");
    char code[16];
    char name[LOCALE_NAME_MAX + 1];
    locale_code_get(code);
    if (!_locale_display_name_get(name, sizeof(name))) string_copy(name, "Unknown language", sizeof(name));
    lua_createtable(L, 0, 3);
    lua_pushstring(L, code);
    lua_setfield(L, -2, "code");
    lua_pushstring(L, name);
    lua_setfield(L, -2, "name");
    lua_pushnumber(L, (lua_Number)locale_key_count());
    lua_setfield(L, -2, "count");
    return 1;
}

// A failed switch is reported in the returned text and not as a Lua error; only an unusable
// argument raises one.
static int _locale_lua_set_language(lua_State *L) {
    const char *code = luaL_checkstring(L, 1);
    if (locale_set(code))
        lua_pushfstring(L, "Language set to '%s'", code);
    else
        lua_pushfstring(L, "Failed to switch to language '%s' (see the log)", code);
    return 1;
}

static int _locale_lua_reload(lua_State *L) {
    lua_pushstring(L, locale_reload() ? "Locale reloaded" : "Locale reload failed (see the log)");
    return 1;
}

static int _locale_lua_list(lua_State *L) {
    locale_language_t *list = NULL;
    size_t count = locale_languages_list(&list);
    lua_createtable(L, (int)count, 0);
    for (size_t i = 0; i < count; i++) {
        lua_createtable(L, 0, 2);
        lua_pushstring(L, list[i].code);
        lua_setfield(L, -2, "code");
        lua_pushstring(L, list[i].name);
        lua_setfield(L, -2, "name");
        lua_rawseti(L, -2, (int)i + 1);
    }
    mem_free(list);
    return 1;
}

struct _locale_lua_row_t {
    const char *name;
    lua_CFunction function;
    const char *help;
};

// _locale_lua_register walks these rows, so a new Locale function needs only its row here.
static const _locale_lua_row_t _LOCALE_LUA_FNS[] = {
    {"get", _locale_lua_get,
     "Locale.get(key) -> string: translation for \"namespace:dotted.key\" (the key itself when missing)"},
    {"name", _locale_lua_name,
     "Locale.name(kind, id[, opts]) -> string: the display name of a \"block\" (opts.phase), an \"item\" "
     "(opts.statuses, opts.short) or a \"tag\" (opts.domain, opts.description); nil for a short name / tag text "
     "it lacks"},
    {"language", _locale_lua_language,
     "Locale.language() -> table: the current language { code, name, count }"},
    {"setLanguage", _locale_lua_set_language,
     "Locale.setLanguage(code): switch the language, persist it and reload the translations"},
    {"reload", _locale_lua_reload,
     "Locale.reload(): reload the translations of the current language from the assets"},
    {"list", _locale_lua_list, "Locale.list() -> table: the available languages {code, name}"},
};

// Goes on after a rejected row, so one failure does not keep the remaining functions from being
// registered.
static bool _locale_lua_register(void) {
    bool ok = true;
    for (const _locale_lua_row_t &row : _LOCALE_LUA_FNS)
        if (!console_command_register("Locale", row.name, row.function, NULL, row.help)) ok = false;
    return ok;
}

// ---------------------------------------------------------------------------
// Lifecycle

static void _locale_free_tables(void) {
    delete g_locale.table.load(std::memory_order_relaxed);
    g_locale.table.store(NULL, std::memory_order_relaxed);
    if (g_locale.retired) {
        for (_locale_table_t *table : *g_locale.retired) delete table;
        delete g_locale.retired;
        g_locale.retired = NULL;
    }
    mem_free(g_locale.display_name);
    g_locale.display_name = NULL;
}

// Each early failure undoes what was set up before it and returns NULL with the module not ready.
// Once ready is set, later failures are only logged: the module then runs without that listener or
// with untranslated keys.
locale_api_t *locale_init(void) {
    if (g_locale.ready.load(std::memory_order_acquire)) {
        logger_log(LOG_WARN, LOCALE_TAG, "Locale module already initialized");
        return &g_locale.api;
    }
    if (!events_get() || !config_get() || !assets_get()) {
        logger_log(LOG_ERROR, LOCALE_TAG,
                   "The locale module requires the event bus, the config registry and the asset store");
        return NULL;
    }
    g_locale.ev_changed = events_type_register("locale:changed");
    g_locale.ev_loaded = events_type_register("locale:loaded");
    uint32_t assets_finished = events_type_register("assets:load_finished");
    if (g_locale.ev_changed == EVENTS_TYPE_INVALID || g_locale.ev_loaded == EVENTS_TYPE_INVALID ||
        assets_finished == EVENTS_TYPE_INVALID) {
        logger_log(LOG_ERROR, LOCALE_TAG, "Failed to register the locale event types");
        return NULL;
    }
    // Unlike the three types above, this one may be invalid: the module then starts without
    // following config changes.
    uint32_t config_changed = events_type_register("config:changed");

    if (!thread_mutex_init(&g_locale.mutex)) {
        logger_log(LOG_ERROR, LOCALE_TAG, "Failed to initialize locale mutex");
        return NULL;
    }
    if (!thread_mutex_init(&g_locale.missing_mutex)) {
        logger_log(LOG_ERROR, LOCALE_TAG, "Failed to initialize locale mutex");
        thread_mutex_destroy(&g_locale.mutex);
        return NULL;
    }
    // An empty table under the default code stands in until the first load, so lookups have one to
    // read, and a code to name in warnings, as soon as ready is set.
    _locale_table_t *first = new (std::nothrow) _locale_table_t;
    if (first) string_copy(first->code, LOCALE_DEFAULT_CODE, sizeof(first->code));
    g_locale.table.store(first, std::memory_order_release);
    g_locale.retired = new (std::nothrow) std::vector<_locale_table_t *>;
    if (!first || !g_locale.retired) {
        logger_log(LOG_ERROR, LOCALE_TAG, "Failed to allocate memory for locale instance");
        _locale_free_tables();
        thread_mutex_destroy(&g_locale.missing_mutex);
        thread_mutex_destroy(&g_locale.mutex);
        return NULL;
    }
    g_locale.key_count = 0;
    string_copy(g_locale.code, LOCALE_DEFAULT_CODE, sizeof(g_locale.code));


    config_meta_t meta = {};
    meta.group = "base:ui.settings.groups.general";
    // Must come before the first-run choice and the first load, which write and read this entry.
    config_string_register("locale", LOCALE_DEFAULT_CODE,
                           "The active language: translations come from the lang/<code> assets", &meta);

    if (!_locale_lua_register())
        logger_log(LOG_WARN, LOCALE_TAG, "Failed to register the Locale console commands");

    g_locale.api.get = locale_get;
    g_locale.api.set = locale_set;
    g_locale.api.reload = locale_reload;
    g_locale.api.code_get = _locale_code_get_api;
    // Comes after the state and the function table are filled, and before the listeners, which
    // refuse to load while the module is not ready.
    g_locale.ready.store(1, std::memory_order_release);

    g_locale.assets_listener = events_listen(assets_finished, _locale_assets_finished, NULL);
    if (!g_locale.assets_listener)
        logger_log(LOG_WARN, LOCALE_TAG,
                   "Failed to listen for assets:load_finished, translations will not follow asset loads");
    g_locale.config_listener = config_changed == EVENTS_TYPE_INVALID
                                   ? 0
                                   : events_listen(config_changed, _locale_config_changed, NULL);
    if (!g_locale.config_listener)
        logger_log(LOG_WARN, LOCALE_TAG,
                   "Failed to listen for config:changed, the language will not follow Config.set");

    // A language given on the command line takes precedence over the one guessed from the OS.
    if (config_is_first_run() && !config_is_cmdline_provided("locale")) _locale_first_run_choose();

    // The result is ignored on purpose: without translations the module still works, and lookups
    // return their keys.
    _locale_load();
    logger_log(LOG_DEBUG, LOCALE_TAG, "Locale module initialized");
    return &g_locale.api;
}

// The argument is only compared, to warn about a foreign pointer; the single global module is shut
// down either way. A second call returns at once, as ready is already 0.
void locale_shutdown(locale_api_t *table) {
    if (!g_locale.ready.load(std::memory_order_acquire)) return;
    if (table != &g_locale.api)
        logger_log(LOG_WARN, LOCALE_TAG,
                   "locale_shutdown called with an unknown instance, shutting down the module anyway");
    logger_log(LOG_DEBUG, LOCALE_TAG, "Locale module shutting down");
    if (g_locale.assets_listener) events_unlisten(g_locale.assets_listener);
    if (g_locale.config_listener) events_unlisten(g_locale.config_listener);
    g_locale.assets_listener = 0;
    g_locale.config_listener = 0;
    // Runs after both listeners are gone but while the tables and mutexes still exist, so event
    // handlers run by the flush can still look up texts.
    events_flush();
    g_locale.ready.store(0, std::memory_order_release);
    // Waits for a load that holds the mutex to finish before its table is deleted.
    thread_mutex_lock(&g_locale.mutex);
    _locale_free_tables();
    g_locale.key_count = 0;
    g_locale.code[0] = '\0';
    thread_mutex_unlock(&g_locale.mutex);
    thread_mutex_destroy(&g_locale.missing_mutex);
    thread_mutex_destroy(&g_locale.mutex);
    logger_log(LOG_DEBUG, LOCALE_TAG, "Locale module shut down");
}
