// Locale: translations of locale keys ("base:blocks.solid_format") into the
// active language, read from the "lang/<code>" JSON assets of every namespace
// and reloaded after every asset load and every change of the "locale"
// setting. Started by the application after the asset store; lookups come
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct lua_State;
typedef int (*lua_CFunction)(lua_State *L);

#define LOCALE_KEY_MAX 127
#define LOCALE_CODE_MAX 15
#define LOCALE_DEFAULT_CODE "en_us"

struct locale_api_t {
    const char *(*get)(const char *key);
    bool (*set)(const char *code);
    bool (*reload)(void);
    void (*code_get)(char buffer[16]);
};

struct locale_language_t {
    char code[16];
    char name[64]; // empty when the language files give none
};

// Payload of "locale:loaded".
struct locale_loaded_event_t {
    uint32_t key_count;
    char code[16];
};
static_assert(sizeof(locale_loaded_event_t) == 20, "locale:loaded layout");

// Needs the event bus, the configuration registry and the asset store. A
// second call warns and returns the existing table; NULL on failure.
locale_api_t *locale_init(void);
// The table, or NULL when not ready.
locale_api_t *locale_instance_get(void);
void locale_shutdown(locale_api_t *table);

// The translation, else the key itself (the same pointer). A returned
// translation stays readable until locale_shutdown, but callers should take
// a new one after "locale:loaded" since it may be stale.
const char *locale_get(const char *key);
// The translation or NULL, without a warning.
const char *locale_find(const char *key);
// Stores the code in "locale", reloads and dispatches "locale:changed".
bool locale_set(const char *code);
bool locale_reload(void);
// Empty when not ready; nothing for a NULL buffer.
void locale_code_get(char buffer[16]);
// A new array the caller frees with mem_free (NULL with 0 when none).
size_t locale_languages_list(locale_language_t **out);
// "base:snow" with "climate.snow" gives interned "base:climate.snow"; a key
// with ":" or an id without one gives the key unchanged.
const char *locale_key_qualify(const char *qualified_id, const char *key);

// Number of translation keys of the last load; 0 when not ready.
uint64_t locale_key_count(void);

// Installs the function behind Locale.name (NULL removes it): display names
// need the content definitions, which live above this layer.
void locale_name_reader_set(lua_CFunction reader);
