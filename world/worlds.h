// Local worlds store: the worlds folder on disk, one folder per world named by
// its key, with "world.json", "disabled_plugins.json", a "lock" file and one
// folder per dimension. The client lists, creates, renames and deletes worlds
// for single play; the server opens exactly one world per process, under the
// world's lock, and hands its dimension records to the world service.
// No lock inside the process: callers run changing operations one at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/json.h"

#define WORLDS_TAG "Worlds"
// Folders listed per scan (worlds, and dimensions of a world).
#define WORLDS_LIST_MAX 256
// Slot of one disabled plug-in name (47 characters and a NUL).
#define WORLDS_PLUGIN_NAME_SLOT 48
// Smallest output accepted by worlds_key_from_name.
#define WORLDS_KEY_BUFFER_MIN 64

// One dimension of the open world; its position in the world's list is the
// dimension index everywhere else. Text and JSON fields other than key point
// into the dimension's document and live as long as the open world.
struct world_dimension_t {
    char *key;                       // folder name in "dimensions" (owned)
    const json_value_t *root;        // root object of "dimension.json"
    const char *definition;          // definition asset key, or NULL
    const char *worldgen;            // world generator definition asset, or NULL
    const char *empty_block;         // the dimension's medium block name, or NULL
    int64_t base_y;
    const json_value_t *physics;     // the `physics` value, or NULL
    const json_value_t *ambience;    // the `ambience` value, or NULL
};

// One local world. Owned by the store; valid until it is deleted or the store
// shuts down.
struct world_entry_t {
    char *key;                       // folder name
    char *path;                      // worlds folder + "/" + key
    char *display_name;              // `name` when it is a string, else the key
    const json_value_t *root;        // root object of description
    world_dimension_t *dimensions;   // filled by worlds_open
    uint64_t dimension_count;
    json_doc_t *description;         // the parsed "world.json"
    json_doc_t **dimension_documents; // one per dimension record
};

// Registers "worlds-dir"; call before the command line is parsed.
bool worlds_cmdline_register(void);
// Creates the folder (NULL or empty: "worlds") with its parents and scans its
// world folders in byte order of their names. use_template is set by the
// server: new worlds are then completed with the "base:world/world" template.
bool worlds_init(const char *folder, bool use_template);
// Frees the store; a world this process opened is closed and its lock file
// removed when it holds this process's id. Nothing when not initialised.
void worlds_shutdown(void);

// The entries sorted by key (byte order), ended by NULL; NULL before init.
// Valid until the next create, delete, rename or shut-down.
world_entry_t **worlds_list(void);
const char *worlds_base_path_get(void);
// Writes a free key made from a display name ("My World" -> "my_world"; a name
// with nothing to keep gives "world", then "world_2", ...). out_size is at
// least WORLDS_KEY_BUFFER_MIN. False when none of 9999 candidates is free.
bool worlds_key_from_name(const char *name, char *out, size_t out_size);
// Creates the world folder and "world.json" from value (an object merged into
// the new description, or NULL). Keys are 1 to 63 of a-z, A-Z, 0-9, '-', '_'.
// Refused when the folder already holds a "world.json" (one the scan could
// not read is never written over) or when the name is not valid UTF-8.
bool worlds_create(const char *key, const json_value_t *value);
// Sets `name` in "world.json". True also when the name is already that one.
// Refused for a world open here or held by another live process.
bool worlds_name_set(const char *key, const char *name);
// Removes the world folder and the entry. Refused for a world open here or
// held by another live process; false also when the folder was not fully
// removed (the entry goes anyway).
bool worlds_delete(const char *key);
// Copies up to count names into the slots (cut to 47 characters); returns how
// many were written, 0 on any failure.
size_t worlds_disabled_plugins_get(const char *key, char (*slots)[WORLDS_PLUGIN_NAME_SLOT], size_t count);
// Stores the names that are neither NULL nor empty, in order.
bool worlds_disabled_plugins_set(const char *key, const char *const *names, size_t count);

// Opening a world (server only, at most once per process with success).

// Takes the world's lock (an exclusive lock on its "lock" file holding this
// process's id), completes its description from the template, gives it a
// seed and identity when missing, and loads its dimensions. False, with the
// world left closed, when another live process holds the world.
bool worlds_open(world_entry_t *entry);
// The open world or NULL.
world_entry_t *worlds_get(void);
// Index of the dimension whose definition equals `spawn_dimension`; 0 when
// nothing matches.
uint32_t worlds_spawn_dimension_get(const world_entry_t *entry);
// The `uuid` text of the description, or NULL.
const char *worlds_uuid_get(const world_entry_t *entry);
// Rereads the open world's "world.json"; the dimensions are not touched.
bool worlds_reload(void);

// JSON files of world folders (also the server's player records).

// A new document the caller deletes; NULL when the file is missing (quietly)
// or not valid strict JSON (with a warning).
json_doc_t *_worlds_json_file_read(const char *path);
// Writes value with two-space indentation through path + ".tmp", synced and
// then renamed over path, so the file is always the old or the new one.
bool _worlds_json_file_write(const char *path, const json_value_t *value);
