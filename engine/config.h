// Configuration registry: every setting of a program as a typed dotted key with
// a default, range, help text and settings-screen place, read from one JSON file
// and from the command line (which wins), and written back on every change.
#pragma once

#include <cstdint>

struct engine_t;

enum {
    CONFIG_TYPE_INT = 0,
    CONFIG_TYPE_BOOL = 1,
    CONFIG_TYPE_FLOAT = 2,
    CONFIG_TYPE_STRING = 3,
    CONFIG_TYPE_JSON = 4,
};

#define CONFIG_KEY_MAX 63

// Registration metadata; all zero means no group, no range, visible. A range
// applies only when max > min.
struct config_meta_t {
    const char *group;
    const char *subgroup;
    double min;
    double max;
    double step;
    uint8_t hidden;
};

// Read-only view handed to config_iterate callbacks; every pointer lives only
// during the callback.
struct config_entry_view_t {
    const char *key;
    uint32_t type;
    const char *description;
    const char *value; // "%lld", "%g", "true"/"false", or the stored text
    const char *group;
    const char *subgroup;
    double min;
    double max;
    double step;
    uint8_t hidden;
};

// Runs with the registry lock held: it must not call back into the registry.
typedef void (*config_iterate_fn_t)(const config_entry_view_t *entry, void *user);

struct config_api_t {
    bool (*int_register)(const char *key, int64_t value, const char *description, const config_meta_t *meta);
    bool (*bool_register)(const char *key, bool value, const char *description, const config_meta_t *meta);
    bool (*float_register)(const char *key, double value, const char *description, const config_meta_t *meta);
    bool (*string_register)(const char *key, const char *value, const char *description, const config_meta_t *meta);
    bool (*json_register)(const char *key, const char *json, const char *description, const config_meta_t *meta);
    bool (*unregister)(const char *key);
    int64_t (*int_get)(const char *key);
    bool (*bool_get)(const char *key);
    double (*float_get)(const char *key);
    char *(*string_get)(const char *key);
    char *(*json_get)(const char *key);
    bool (*int_set)(const char *key, int64_t value);
    bool (*bool_set)(const char *key, bool value);
    bool (*float_set)(const char *key, double value);
    bool (*string_set)(const char *key, const char *value);
    bool (*json_set)(const char *key, const char *json);
    bool (*persist)(void);
    void (*iterate)(config_iterate_fn_t callback, void *user);
};

// Needs the engine's event bus and command line. path NULL means no file is
// read or written. A second call warns and returns the existing table.
config_api_t *config_init(engine_t *engine, const char *path);
config_api_t *config_get(void);
// Waits for the event bus to drain first; does not write the file.
void config_shutdown(void);

// The key is resolved at once: command line over file over default, then clamped.
bool config_int_register(const char *key, int64_t value, const char *description, const config_meta_t *meta);
bool config_bool_register(const char *key, bool value, const char *description, const config_meta_t *meta);
bool config_float_register(const char *key, double value, const char *description, const config_meta_t *meta);
bool config_string_register(const char *key, const char *value, const char *description, const config_meta_t *meta);
// An invalid default JSON text is replaced by "null".
bool config_json_register(const char *key, const char *json, const char *description, const config_meta_t *meta);
// The key's value stays in the loaded file document, so later writes keep it.
bool config_unregister(const char *key);

// Getters return 0 / false / NULL for an unknown key or the wrong type.
int64_t config_int_get(const char *key);
bool config_bool_get(const char *key);
double config_float_get(const char *key);
// New copy the caller frees with mem_free.
char *config_string_get(const char *key);
// New copy the caller frees with mem_free; "null" for an empty value.
char *config_json_get(const char *key);

// Setters store, clamp, dispatch "config:changed" and write the file; they
// return whether the value was stored.
bool config_int_set(const char *key, int64_t value);
bool config_bool_set(const char *key, bool value);
bool config_float_set(const char *key, double value);
// NULL stores the empty string.
bool config_string_set(const char *key, const char *value);
bool config_json_set(const char *key, const char *json);
// Stores a JSON value for this run only: writes of the file keep the value the
// key had before, until an ordinary setter or a reload of the file replaces it.
bool config_json_session_set(const char *key, const char *json);

// Writes the file; false without a path or when the write fails.
bool config_persist(void);
void config_iterate(config_iterate_fn_t callback, void *user);
// True when a path was given and no file existed at start.
bool config_is_first_run(void);
// Whether the key's option was given on the command line; false for JSON keys.
bool config_is_cmdline_provided(const char *key);
