// Per-server cache folders: naming, the "last_used" stamp and the pruner that
// bounds the far-terrain disk use and the number of server folders. The pruner
// runs on its own thread and touches only "cache/servers" and its own copy of
// the folder text.
#include "client/cache/server_cache.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "client/session/client_network.h"
#include "engine/files.h"
#include "engine/ids.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "engine/threads.h"

// Gives each server a folder for its cached data and keeps the sum of those folders within limits.
// cl_cache_dir_build puts the folder text into the session; cl_cache_prune later reads it from
// there, so it has to be built first. Each prune call stamps the folder with the current time and,
// if no pass is under way, hands a heap copy of the text to a thread that runs cl_cache_prune_run,
// which removes the folders with the oldest stamps first. The thread handle, its lock and the
// running flag are shared between the callers and the thread, and cl_cache_shutdown joins what is
// left.
#define _NETCLIENT_TAG "NetClient"
#define _LIST_MAX 1024u
#define _MB 1048576ull

static std::atomic<uint32_t> g_cache_cap_mb{4096};
// Cleared by the thread itself near its end, so 0 together with a non-null g_cache_thread means a
// finished pass that still has to be joined.
static std::atomic<uint8_t> g_cache_running{0};
static thread_t *g_cache_thread = nullptr;
static thread_mutex_t g_cache_lock = PTHREAD_MUTEX_INITIALIZER;

void client_network_cache_cap_set(int64_t megabytes)
{
    if (megabytes < 0)
        megabytes = 0;
    // Without the upper clamp the cast would wrap: 4294967296 would become 0, which turns pruning
    // off.
    if (megabytes > UINT32_MAX)
        megabytes = UINT32_MAX;
    g_cache_cap_mb.store((uint32_t)megabytes);
}

bool cl_cache_folder_format(const uint8_t *world_uuid, const char *host, uint16_t port, char *out, size_t size)
{
    if (!out || size == 0)
        return false;
    // Stays true for a null world_uuid, because the loop then never runs, as well as for sixteen
    // zero bytes; both lead to the host name branch.
    bool nil = true;
    for (int i = 0; world_uuid && i < 16; i++)
        nil = nil && world_uuid[i] == 0;
    int written;
    if (!nil) {
        uuid_t id;
        memcpy(id.bytes, world_uuid, 16);
        char text[40];
        uuid_format(&id, text);
        written = core_snprintf(out, size, "%s/%s", CLIENT_CACHE_ROOT, text);
    } else {
        // The host as typed names a folder: keep it a single plain name.
        char clean[64];
        size_t length = 0;
        // Stops at 63 kept characters to leave room for the terminator. Separators are dropped,
        // not replaced: "../x" becomes "..x". The cast is needed because isalnum is undefined for
        // negative char values.
        for (const char *c = host ? host : ""; *c && length + 1 < sizeof clean; c++)
            if (isalnum((unsigned char)*c) || *c == '.' || *c == '-')
                clean[length++] = *c;
        clean[length] = 0;
        // Also true for an empty name, so a null host and ".." both end up as "host".
        bool dots_only = true;
        for (size_t i = 0; i < length; i++)
            dots_only = dots_only && clean[i] == '.';
        if (dots_only)
            string_copy(clean, "host", sizeof clean);
        written = core_snprintf(out, size, "%s/%s_%u", CLIENT_CACHE_ROOT, clean, (unsigned)port);
    }
    return written > 0 && (size_t)written < size;
}

bool cl_cache_dir_build(client_network_t *net, const uint8_t *world_uuid)
{
    if (!net)
        return false;
    // Formatted into a local buffer first, so a text that does not fit leaves the session's
    // previous folder untouched.
    char folder[sizeof net->cache_dir];
    if (!cl_cache_folder_format(world_uuid, net->host, net->port, folder, sizeof folder))
        return false;
    string_copy(net->cache_dir, folder, sizeof net->cache_dir);
    return true;
}

// Written through ".tmp" and a rename, never through a link.
static bool _stamp_write(const char *folder)
{
    char path[FILE_PATH_MAX], tmp[FILE_PATH_MAX];
    core_snprintf(path, sizeof path, "%s/last_used", folder);
    core_snprintf(tmp, sizeof tmp, "%s/last_used.tmp", folder);
    char text[32];
    int length = core_snprintf(text, sizeof text, "%llu", (unsigned long long)time_unix_ms_get());
    if (file_link_check(path))
        return false;
    // The rename runs only after the temporary file was written, so a failed write leaves the
    // previous stamp in place.
    return length > 0 && file_write_new_sync(tmp, text, (size_t)length) && file_rename(tmp, path);
}

// File-local: another file has a type of this name, and link-time
// optimisation would merge their template code.
namespace {
struct _candidate_t {
    char name[FILE_NAME_SLOT];
    int64_t last_used;
    uint64_t lod_bytes;
    // The size of the "lod" data, or 1 for a folder without any; 0 marks a folder that the pruner
    // has already dealt with.
    uint64_t weight;
};
} // namespace

// Returns 0 for a missing, unreadable or non-numeric stamp, which makes such a folder count as
// older than one with a real time and so puts it first in line for removal.
static int64_t _last_used_read(const char *folder)
{
    char path[FILE_PATH_MAX];
    core_snprintf(path, sizeof path, "%s/last_used", folder);
    size_t size = 0;
    // Not through a link, nor from a pipe or device that would hold the pruner.
    char *text = file_regular_check(path) ? file_read_alloc(path, &size) : nullptr;
    if (!text)
        return 0;
    char head[32];
    string_copy(head, text, sizeof head);
    mem_free(text);
    char *end = nullptr;
    long long value = strtoll(head, &end, 10);
    // end equals head when no digit was read. Text after the number is ignored: "12ab" gives 12.
    return end && end != head ? (int64_t)value : 0;
}

// The candidate with the smallest last_used among those whose field is above
// 0; the first one in listing order on a tie. -1 when none is left.
static int _oldest(const std::vector<_candidate_t> &candidates, bool by_lod)
{
    int best = -1;
    for (size_t i = 0; i < candidates.size(); i++) {
        uint64_t field = by_lod ? candidates[i].lod_bytes : candidates[i].weight;
        // The removal loops depend on this skip to end: each of them sets the field of the chosen
        // candidate to 0, even when the removal failed, so it is not chosen twice.
        if (field == 0)
            continue;
        if (best < 0 || candidates[i].last_used < candidates[(size_t)best].last_used)
            best = (int)i;
    }
    return best;
}

static void _whole_remove(const char *root, _candidate_t *candidate, uint32_t cap_mb, uint64_t *total)
{
    char path[FILE_PATH_MAX];
    core_snprintf(path, sizeof path, "%s/%s", root, candidate->name);
    // The total shrinks only on success, since after a failure the bytes are still on disk. The
    // subtraction stops at 0 because a folder without "lod" data weighs 1 though it added nothing
    // to the total.
    if (file_dir_remove_below(root, candidate->name)) {
        *total = *total > candidate->weight ? *total - candidate->weight : 0;
        logger_log(LOG_INFO, _NETCLIENT_TAG, "Cache over %u MB or %d worlds: removed '%s' (%lld MB)", cap_mb,
                   CLIENT_CACHE_FOLDERS_MAX, path, (long long)(candidate->weight / _MB));
    } else {
        logger_log(LOG_WARN, _NETCLIENT_TAG, "Could not remove '%s' from the cache", path);
    }
    candidate->weight = 0;
    candidate->lod_bytes = 0;
}

// Works in passes: whole folders go until the count fits, then only "lod" data until the size
// fits, then whole folders again if the total is still over the cap. The count pass comes first
// because it also lowers the total.
void cl_cache_prune_run(const char *root, const char *own_name, uint32_t cap_mb)
{
    if (cap_mb == 0 || !root)
        return;
    char(*names)[FILE_NAME_SLOT] = (char(*)[FILE_NAME_SLOT])mem_alloc((size_t)_LIST_MAX * FILE_NAME_SLOT);
    if (!names)
        return;
    // Links are not server folders: what they lead to is not the cache's to
    // measure or remove.
    uint32_t count = file_dir_subdirs_list_nofollow(root, names, _LIST_MAX);
    std::vector<_candidate_t> candidates;
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; i++) {
        char folder[FILE_PATH_MAX], lod[FILE_PATH_MAX];
        core_snprintf(folder, sizeof folder, "%s/%s", root, names[i]);
        core_snprintf(lod, sizeof lod, "%s/lod", names[i]);
        uint64_t lod_bytes = file_path_size_below(root, lod);
        // Added before the own folder is skipped: its data counts against the cap, but it never
        // becomes a candidate for removal.
        total += lod_bytes;
        if (own_name && strcmp(names[i], own_name) == 0)
            continue;
        _candidate_t candidate{};
        string_copy(candidate.name, names[i], sizeof candidate.name);
        candidate.last_used = _last_used_read(folder);
        candidate.lod_bytes = lod_bytes;
        // At least 1, or _oldest would pass over folders without "lod" data when the count has to
        // come down.
        candidate.weight = lod_bytes > 0 ? lod_bytes : 1;
        candidates.push_back(candidate);
    }
    mem_free(names);
    // The own folder always counts, whether or not the listing met it yet.
    size_t alive = candidates.size();
    // The 1 is the own folder. With 64 candidates, 64 + 1 is over 64 and one goes; 63 + 1 fits and
    // the loop stops. A failed removal lowers the count too.
    while (alive + 1 > CLIENT_CACHE_FOLDERS_MAX) {
        int index = _oldest(candidates, false);
        if (index < 0)
            break;
        _whole_remove(root, &candidates[(size_t)index], cap_mb, &total);
        alive--;
    }
    // Needs 64 bits: 4096 MB is 4294967296 bytes, one more than a uint32_t holds.
    uint64_t cap = (uint64_t)cap_mb * _MB;
    // With a cap of 100 MB, a total of 150 MB and oldest entries of 30 and 40 MB, the total goes
    // to 120 and then 80, and the loop stops. The rest of each folder, its stamp included, stays.
    while (total > cap) {
        int index = _oldest(candidates, true);
        if (index < 0)
            break;
        _candidate_t *candidate = &candidates[(size_t)index];
        char path[FILE_PATH_MAX], lod[FILE_PATH_MAX];
        core_snprintf(path, sizeof path, "%s/%s/lod", root, candidate->name);
        core_snprintf(lod, sizeof lod, "%s/lod", candidate->name);
        if (file_dir_remove_below(root, lod)) {
            total = total > candidate->lod_bytes ? total - candidate->lod_bytes : 0;
            logger_log(LOG_INFO, _NETCLIENT_TAG, "Cache over %u MB or %d worlds: removed '%s' (%lld MB)", cap_mb,
                       CLIENT_CACHE_FOLDERS_MAX, path, (long long)(candidate->lod_bytes / _MB));
        } else {
            logger_log(LOG_WARN, _NETCLIENT_TAG, "Could not remove '%s' from the cache", path);
        }
        // Weight began equal to lod_bytes here, so it drops to 0 and the last loop leaves this
        // folder alone.
        candidate->weight = candidate->weight > candidate->lod_bytes ? candidate->weight - candidate->lod_bytes : 0;
        candidate->lod_bytes = 0;
    }
    while (total > cap) {
        int index = _oldest(candidates, false);
        if (index < 0)
            break;
        _whole_remove(root, &candidates[(size_t)index], cap_mb, &total);
    }
}

// Owns the folder text passed as arg and frees it.
static void *_cache_thread(void *arg)
{
    char *folder = (char *)arg;
    size_t root_length = strlen(CLIENT_CACHE_ROOT);
    // "cache/servers/ab" gives "ab". A text outside the root gives an empty name, which matches no
    // listed folder, so nothing is spared.
    const char *own = strncmp(folder, CLIENT_CACHE_ROOT "/", root_length + 1) == 0 ? folder + root_length + 1 : "";
    cl_cache_prune_run(CLIENT_CACHE_ROOT, own, g_cache_cap_mb.load());
    mem_free(folder);
    g_cache_running.store(0);
    return nullptr;
}

void cl_cache_prune(client_network_t *net)
{
    if (!net)
        return;
    // The thread gets a copy of this text and never touches the session, which may therefore
    // change or go away during a pass.
    char folder[sizeof net->cache_dir];
    string_copy(folder, net->cache_dir, sizeof folder);
    if (!_stamp_write(folder))
        logger_log(LOG_WARN, _NETCLIENT_TAG, "Could not stamp the server cache '%s'", folder);
    thread_mutex_lock(&g_cache_lock);
    // A pass under way is neither restarted nor queued behind; this call has then only renewed the
    // stamp.
    if (g_cache_running.load()) {
        thread_mutex_unlock(&g_cache_lock);
        return;
    }
    // The flag is 0, so this thread is done or about to return and the join is short. It must come
    // before the handle is overwritten.
    if (g_cache_thread) {
        thread_join(g_cache_thread, nullptr);
        g_cache_thread = nullptr;
    }
    char *copy = string_duplicate_alloc(folder);
    if (copy) {
        // Set before the thread starts: a quick pass could otherwise clear the flag first, and the
        // late 1 would block every later pass.
        g_cache_running.store(1);
        g_cache_thread = thread_create(_cache_thread, copy);
        // No thread took the copy over, so it is freed here and the flag is reset to let a later
        // call try again.
        if (!g_cache_thread) {
            g_cache_running.store(0);
            mem_free(copy);
        }
    }
    thread_mutex_unlock(&g_cache_lock);
}

void cl_cache_shutdown(void)
{
    // The handle is taken under the lock, so a second call finds null and does not join twice. The
    // join itself happens outside the lock and waits for the whole pass.
    thread_mutex_lock(&g_cache_lock);
    thread_t *thread = g_cache_thread;
    g_cache_thread = nullptr;
    thread_mutex_unlock(&g_cache_lock);
    if (thread)
        thread_join(thread, nullptr);
}
