// Per-server cache folders under "cache/servers": the folder name of a server,
// the "last_used" stamp and the pruner thread that keeps all server folders
// under the disk cap ("cache.disk_mb") and their number at 64 or fewer.
#pragma once

#include <cstddef>
#include <cstdint>

struct client_network_t;

#define CLIENT_CACHE_ROOT "cache/servers"
#define CLIENT_CACHE_FOLDERS_MAX 64

// Sets the cap in megabytes (0 for none); negative values count as 0. Read by
// the pruner without a lock.
void client_network_cache_cap_set(int64_t megabytes);
// Writes the cache folder text into out: "cache/servers/<uuid>" for a non-nil
// world uuid, else "cache/servers/<host>_<port>" with the host cut to letters,
// digits, "." and "-". False when it would not fit in size bytes.
bool cl_cache_folder_format(const uint8_t *world_uuid, const char *host, uint16_t port, char *out, size_t size);
// The same into the session's cache folder (mutex held by the caller or not
// needed); world_uuid may be null.
bool cl_cache_dir_build(client_network_t *net, const uint8_t *world_uuid);
// Stamps "last_used" in the session's folder and starts the pruner unless one runs.
void cl_cache_prune(client_network_t *net);
// Joins the pruner if one was started.
void cl_cache_shutdown(void);

// The pruning pass itself over root, sparing own_name; cap in megabytes (0:
// nothing happens). Runs on the pruner thread; exposed for tests.
void cl_cache_prune_run(const char *root, const char *own_name, uint32_t cap_mb);
