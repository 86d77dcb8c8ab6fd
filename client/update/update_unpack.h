// Update files on disk: unpacking a zstd-compressed tar archive into the
// staging folder, moving a staged build over the install with roll-back, and
// removing the backups of the last move at the next start. Paths are relative
// to the working folder. Used by the updater.
#pragma once

#include <cstddef>
#include <cstdint>

#define UPDATER_UPDATE_DIR "cache/update"
#define UPDATER_STAGING_DIR "cache/update/staging"
// Names of the backups the last swap made, so that only they are removed later.
#define UPDATER_BACKUPS_FILE "cache/update_backups.json"
#define UPDATER_UNPACKED_MAX (512ull * 1024 * 1024)
// The swap moves at most this many top-level entries, each name at most 63 bytes.
#define UPDATER_TOP_ENTRIES_MAX 32
#define UPDATER_TOP_NAME_MAX 63

// Unpacks the archive into destination (made when missing). False with a
// reason in error (none for missing arguments); files already written stay.
bool updater_archive_unpack(const void *data, size_t length, uint64_t expected_size, const char *destination,
                            char *error, size_t error_size);

// Checks what a build staged in folder could do to the install: at most 32
// top-level entries, none a link or named over 63 bytes. False with a reason.
bool updater_staging_check(const char *folder, char *error, size_t error_size);

// Moves every top-level entry of the staging folder over the working folder,
// the replaced ones kept with ".old" appended and recorded for
// updater_leftovers_clean. On any failure every moved entry is put back and
// false is returned. Main thread.
bool updater_swap_apply(void);

// Removes the backups the last swap recorded, never following a link.
void updater_leftovers_clean(void);

// Tests replace the rename of the swap to make one move fail; NULL restores it.
typedef bool (*updater_rename_fn_t)(const char *from, const char *to);
void updater_swap_rename_set(updater_rename_fn_t rename_fn);
