// Client asset synchronisation: the server's loading status, the asset request
// built from the per-server cache, the manifest, chunk and end handlers that
// store the bundles in the cache folder, the registry sync, and the entry into
// the game once both halves are done. Everything here runs on the network
// worker.
#pragma once

#include <cstdint>

#include "net/net_buffer.h"

struct client_network_t;

// Largest bundle (stored or raw) the client takes, and the most stored bytes
// one sync may hold in memory.
#define CLIENT_BUNDLE_MAX (256ull * 1024 * 1024)
#define CLIENT_SYNC_MAX (2048ull * 1024 * 1024)

void cl_server_status_handle(client_network_t *net, net_buffer_t *reader);
// Sends ASSETS_REQUEST with the keys of the cached bundles; closes the
// connection with "Failed to request assets" when it cannot.
void cl_assets_request_send(client_network_t *net);
void cl_assets_manifest_handle(client_network_t *net, net_buffer_t *reader);
void cl_assets_chunk_handle(client_network_t *net, net_buffer_t *reader);
void cl_assets_end_handle(client_network_t *net);
void cl_registry_sync_handle(client_network_t *net, net_buffer_t *reader);
// Frees the bundle list, buffers, counts and obsolete keys.
void cl_xfer_reset(client_network_t *net);
// False for a bundle name that may not be written below a cache folder: empty,
// absolute, with "\\", "..", an empty or "." component or a control character,
// or one of the cache's own files ("manifest.json", "last_used", "lod").
bool cl_bundle_name_safe(const char *name);
