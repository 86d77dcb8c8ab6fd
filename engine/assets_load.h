// Asset loading: fills the asset store (engine/assets.h) from asset folders on
// disk, one subfolder per namespace, and reports progress through the
// "assets:load_*" events. Folders stay registered so a reload reads them all
// again in order.
#pragma once

#include <cstdint>

// Registers the folder (once per path) and loads its files over the store's
// content. False when the store is not ready, the folder cannot be listed or
// any file failed (the others still load).
bool assets_folder_load(const char *path);
// Forgets the folder and reloads the rest; false for an unregistered path.
bool assets_folder_unload(const char *path);
// Clears the store and loads every registered folder again in order; true
// without doing anything once the store is shutting down.
bool assets_reload(void);
// Batches hold back the "assets:load_finished" of folder loads until the
// outermost end, which dispatches one. Calls must be paired.
void assets_load_batch_begin(void);
void assets_load_batch_end(void);

// Key of a file from its path relative to the asset folder ("base/ui/a.json"
// -> "base:ui/a"); false for a file that is no asset. Paths with "." or ".."
// components never give a key.
bool _assets_key_derive(const char *relative_path, char key[128], uint32_t *out_type);

// Frees the folder list; for assets_shutdown, with the store's lock held.
void assets_folders_free_locked(void);
