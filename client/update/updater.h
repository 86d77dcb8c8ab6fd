// Self-updater: checks the update manifest on a thread of its own, offers a
// newer or other build once, remembers declined builds, downloads and stages
// a build, and swaps it in when the program exits. Called by the client's main
// and, through the Lua table Updater, by console sessions.
#pragma once

#include <cstddef>
#include <cstdint>

// Updater state; the Lua names are "disabled", "checking", "uptodate",
// "available", "downloading", "staged" and "failed".
typedef int32_t updater_state_t;
enum {
    UPDATER_STATE_DISABLED = 0,
    UPDATER_STATE_CHECKING = 1,
    UPDATER_STATE_UPTODATE = 2,
    UPDATER_STATE_AVAILABLE = 3,
    UPDATER_STATE_DOWNLOADING = 4,
    UPDATER_STATE_STAGED = 5,
    UPDATER_STATE_FAILED = 6,
};

// The manifest's key of this platform's builds, and the programs of an install.
#define UPDATER_PLATFORM "linux-x64"
#define UPDATER_CLIENT_PROGRAM "maplorn"
#define UPDATER_SERVER_PROGRAM "server"

struct updater_status_t {
    int32_t state;
    uint8_t busy;
    double progress;
    char error[160];
    char version[32];
    char commit[24];
    char staged_version[32];
    char staged_commit[24];
    char notes[240];
};

struct updater_version_t {
    char version[32];
    char commit[24];
    char released[32];
    char notes[240];
    uint8_t available; // the entry has a build for this platform
    uint8_t current;   // the running version and commit
};

// Registers the keys, removes the backups of the last swap and starts the
// check when a manifest URL is set. False only when the mutex cannot be made.
// "help" and "version" runs start nothing. Start-up thread.
bool updater_init(void);
// Cancels and joins a running worker and frees the module. Main thread, after
// updater_relaunch.
void updater_shutdown(void);
updater_state_t updater_state_get(void);
// True once per offered build that was not declined.
bool updater_prompt_take(void);
bool updater_relaunch_pending(void);
// False when off, when a build is staged or when a worker runs.
bool updater_check_start(void);
// version NULL or empty: the offered build. False when off or a worker runs;
// the state then stays as it was.
bool updater_download_start(const char *version);
void updater_download_cancel(void);
// Remembers the offered build in "updater.declined" (at most 16 entries).
void updater_decline(void);
// NULL is ignored.
void updater_status_get(updater_status_t *out);
// One row per release entry of the held manifest, up to capacity.
uint32_t updater_versions_get(updater_version_t *rows, uint32_t capacity);
// Registers the Lua table Updater; true only when all six functions are in.
bool updater_bindings_register(void);
// With a build staged: moves it over the install and starts the program again
// with the same arguments. Main thread, at the end of shut-down.
void updater_relaunch(int argc, char **argv);
