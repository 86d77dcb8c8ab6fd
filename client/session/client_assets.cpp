// Client asset synchronisation against the per-server cache folder: what the
// client already holds goes up as bundle keys, what the server sends back is
// checked, stored below the folder and recorded in "manifest.json", and the
// folder is loaded as an asset folder before the client enters the game.
#include "client/session/client_assets.h"

#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "client/cache/server_cache.h"
#include "client/session/client_network.h"
#include "content/registries.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/files.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "net/net_compress.h"
#include "net/packet_types.h"
#include "net/packets_conn.h"

// Drives the asset part of joining a server, from the status packet to the switch into the game. A
// ready status triggers a request listing the cached bundle keys; the manifest then sets up the
// transfer, chunks fill its buffers, and the end packet stores the bundles, updates the cache's
// manifest and loads the folder. Registry sync completes separately, and whichever of the two
// finishes last enters the game. The transfer lives in the xfer_ fields, which each new request or
// manifest clears first, while the connection state, the done flags and the server's set key are
// accessed under the connection's mutex.
#define _NETCLIENT_TAG "NetClient"
#define _LOADING_DOWNLOAD "base:loading.downloading_assets"

// Frees the transfer in progress and returns its fields to empty, so calling it again does no
// harm. It owns the bundle and obsolete arrays taken over from the manifest packet as well as the
// buffers made here.
void cl_xfer_reset(client_network_t *net)
{
    if (!net)
        return;
    // The count is set before the buffer array is allocated, so after a failed allocation it can
    // be non-zero with no array to walk.
    for (uint32_t i = 0; net->xfer_buffers && i < net->xfer_count; i++)
        mem_free(net->xfer_buffers[i]);
    mem_free(net->xfer_buffers);
    mem_free(net->xfer_received);
    mem_free(net->xfer_refused);
    mem_free(net->xfer_bundles);
    mem_free(net->xfer_obsolete);
    net->xfer_buffers = nullptr;
    net->xfer_received = nullptr;
    net->xfer_refused = nullptr;
    net->xfer_bundles = nullptr;
    net->xfer_obsolete = nullptr;
    net->xfer_count = net->xfer_obsolete_count = 0;
    net->xfer_total = net->xfer_bytes = 0;
}

// Decides whether a name from the server or the cache's manifest may become a path below the cache
// folder. It walks the name one slash-separated component at a time; "models/cow.json" passes,
// while "/x", "a/../b" and "a//b" do not.
bool cl_bundle_name_safe(const char *name)
{
    if (!name || !name[0] || name[0] == '/' || name[0] == '\\')
        return false;
    // The test is for the two dots anywhere, so a harmless "a..b" is refused too.
    if (strstr(name, "..") || strchr(name, '\\'))
        return false;
    const char *component = name;
    for (const char *c = name;; c++) {
        // The cast keeps UTF-8 bytes above 0x7f from being negative where char is signed, which
        // would make them look like control characters.
        if (*c && (unsigned char)*c < 0x20)
            return false;
        if (*c == 0x7f)
            return false;
        // The terminator ends a component just as a slash does, so the last one is checked too and
        // a trailing slash, as in "a/", fails as an empty component.
        if (*c == '/' || *c == 0) {
            size_t length = (size_t)(c - component);
            if (length == 0 || (length == 1 && component[0] == '.'))
                return false;
            // Only the first component can collide with the folder's own entries: "lod/x" is
            // refused, "models/lod" is allowed.
            if (component == name) {
                // The cache folder's own entries, and the ".tmp" files written beside them.
                static const char *const reserved[] = {"manifest.json", "manifest.json.tmp", "last_used",
                                                       "last_used.tmp", "lod"};
                for (const char *word : reserved)
                    if (length == strlen(word) && strncmp(component, word, length) == 0)
                        return false;
            }
            if (*c == 0)
                break;
            component = c + 1;
        }
    }
    return true;
}

// True when no directory between the folder and the name's last component is
// a symbolic link, so that a write or removal stays inside the folder.
static bool _path_links_free(const char *folder, const char *name)
{
    // For "a/b/c" this checks folder/a and then folder/a/b. The last component is left out, so a
    // caller that cares about it must check it separately.
    std::string path(folder);
    const char *start = name;
    for (const char *c = name; *c; c++) {
        if (*c != '/')
            continue;
        path += '/';
        path.append(start, (size_t)(c - start));
        start = c + 1;
        if (file_link_check(path.c_str()))
            return false;
    }
    return true;
}

static std::string _join(const char *folder, const char *name)
{
    return std::string(folder) + "/" + name;
}

// ---- the cache's manifest ----

// Reads "manifest.json" of folder into doc as an object. *unreadable is set
// when a file is there but could not be read: it must then not be replaced.
static void _manifest_read(const char *folder, json_doc_t *doc, bool *unreadable)
{
    // Starting from an empty object means that a missing, unreadable or malformed file leaves the
    // caller with no entries rather than an invalid document. Malformed JSON does not set
    // *unreadable, so the next write may replace such a file.
    doc->SetObject();
    *unreadable = false;
    std::string path = _join(folder, "manifest.json");
    size_t size = 0;
    char *text = file_read_alloc(path.c_str(), &size);
    if (!text) {
        *unreadable = file_exists(path.c_str());
        return;
    }
    json_doc_t parsed;
    if (json_parse(&parsed, text, size, nullptr, nullptr) && parsed.IsObject())
        doc->Swap(parsed);
    mem_free(text);
}

// Writes a temporary file beside the manifest and renames it over the old one, so a failed write
// leaves the previous manifest in place. A manifest path that is a symbolic link is refused.
static bool _manifest_write(const char *folder, const json_doc_t *doc)
{
    std::string path = _join(folder, "manifest.json"), tmp = path + ".tmp";
    std::string text;
    if (file_link_check(path.c_str()) || !json_write(doc, 0, &text))
        return false;
    return file_write_new_sync(tmp.c_str(), text.data(), text.size()) && file_rename(tmp.c_str(), path.c_str());
}

// What the folder walk collects. A bundle is claimed only if it is both listed in the manifest
// (members, name to content size) and found on disk; set_key is the sum of the claimed keys and
// found their number.
struct _scan_t {
    std::unordered_map<std::string, uint64_t> members;
    std::vector<uint64_t> keys;
    uint64_t set_key;
    size_t found;
    bool out_of_memory;
};

// Walk callback: returning true goes on to the next file, false stops the walk. Files the manifest
// does not list are passed over, so stray files are never claimed to the server.
static bool _client_manifest_file_scan(const char *path, const char *name, void *context)
{
    (void)path;
    _scan_t *scan = (_scan_t *)context;
    auto member = scan->members.find(name);
    if (member == scan->members.end())
        return true;
    // Exceptions are turned into a flag here so that none travels through the directory walk that
    // called this function.
    try {
        // Growing first, 64 then 128 and so on, means the push_back below cannot throw, so keys,
        // set_key and found always move together.
        if (scan->keys.size() == scan->keys.capacity())
            scan->keys.reserve(scan->keys.empty() ? 64 : scan->keys.size() * 2);
        uint64_t key = net_asset_bundle_key(name, member->second);
        scan->keys.push_back(key);
        // An unsigned sum may wrap and does not depend on order, so the order in which the walk
        // visits files does not change the set key.
        scan->set_key += key;
        scan->found++;
    } catch (...) {
        scan->out_of_memory = true;
        return false;
    }
    return true;
}

void cl_server_status_handle(client_network_t *net, net_buffer_t *reader)
{
    packet_server_status_t status;
    if (!net || !reader || !packet_server_status_read(reader, &status))
        return;
    // Any phase but 2 only updates the waiting screen, with a default text when the server sent
    // none.
    if (status.phase != 2) {
        cl_conn_state_set(net, CLIENT_CONN_AWAITING_SERVER, 0,
                          status.text[0] ? status.text : "base:loading.awaiting_server", status.progress);
        return;
    }
    thread_mutex_lock(&net->mutex);
    net->server_asset_key = status.asset_set_key;
    // Only a client still waiting starts a sync. A later ready status just refreshes the stored
    // key and does not disturb a transfer under way.
    bool awaiting = net->state == CLIENT_CONN_AWAITING_SERVER;
    if (awaiting) {
        net->assets_done = net->registry_done = 0;
        net->asset_rerequests = 0;
    }
    thread_mutex_unlock(&net->mutex);
    // Called after the unlock because the request takes the same mutex itself.
    if (awaiting)
        cl_assets_request_send(net);
}

// Builds the list of bundles the client can prove it holds, by matching the manifest against the
// files on disk, and sends it. Problems with the cache only shorten the list, so the server sends
// more; only a failure to build or queue the packet closes the connection.
void cl_assets_request_send(client_network_t *net)
{
    if (!net)
        return;
    cl_xfer_reset(net);
    char folder[sizeof net->cache_dir];
    string_copy(folder, net->cache_dir, sizeof folder);
    _scan_t scan;
    scan.set_key = 0;
    scan.found = 0;
    scan.out_of_memory = false;
    size_t member_count = 0;
    {
        json_doc_t doc;
        bool unreadable = false;
        _manifest_read(folder, &doc, &unreadable);
        try {
            for (auto m = doc.MemberBegin(); m != doc.MemberEnd(); ++m) {
                if (!m->name.IsString() || !m->value.IsUint64())
                    continue;
                // With a duplicated name the first entry counts and the others are ignored, which
                // keeps member_count comparable with the number of files found.
                if (scan.members.emplace(m->name.GetString(), m->value.GetUint64()).second)
                    member_count++;
            }
        } catch (...) {
            // A half-read list is discarded whole, which leads to a request with no keys.
            scan.members.clear();
            member_count = 0;
        }
    }
    if (member_count > 0) {
        if (!file_dir_walk(folder, _client_manifest_file_scan, &scan))
            logger_log(LOG_WARN, _NETCLIENT_TAG, "Could not scan the asset cache '%s'", folder);
        if (scan.out_of_memory) {
            logger_log(LOG_WARN, _NETCLIENT_TAG, "Out of memory listing the asset cache; re-fetching everything");
            // All three are cleared together, as a set key that did not belong to the listed keys
            // would misstate the cache.
            scan.keys.clear();
            scan.set_key = 0;
            scan.found = 0;
        } else if (scan.found < member_count) {
            logger_log(LOG_WARN, _NETCLIENT_TAG,
                       "Asset cache is missing %zu of %zu cached bundle(s); re-fetching them from the server",
                       member_count - scan.found, member_count);
        }
    }
    thread_mutex_lock(&net->mutex);
    uint64_t server_key = net->server_asset_key;
    // The server's key is used up by one request. A repeat request without a new status therefore
    // sees 0, cannot count as in sync and sends its full key list.
    net->server_asset_key = 0;
    thread_mutex_unlock(&net->mutex);
    // An empty cache sums to 0, which is also the value of a key already used up, so 0 must not
    // count as a match.
    bool in_sync = scan.set_key != 0 && scan.set_key == server_key;
    packet_assets_request_t request{};
    request.asset_set_key = scan.set_key;
    request.count = in_sync ? 0 : (uint32_t)scan.keys.size();
    request.keys = request.count ? scan.keys.data() : nullptr;
    // Twelve bytes for the 8-byte set key and the 4-byte count, then 8 for each key: three keys
    // take 36 bytes, and an in-sync request just 12.
    size_t size = 12 + 8 * (size_t)request.count;
    uint8_t *bytes = (uint8_t *)mem_alloc_q(size);
    bool ok = bytes != nullptr;
    if (ok) {
        net_buffer_t buffer = net_buffer_writer(bytes, size);
        ok = packet_assets_request_write(&buffer, &request) && cl_conn_queue(net, PACKET_ASSETS_REQUEST, &buffer);
    }
    mem_free(bytes);
    if (!ok) {
        cl_conn_close(net, 0, "Failed to request assets");
        return;
    }
    logger_log(LOG_DEBUG, _NETCLIENT_TAG, "Requested assets (%u cached bundle(s)%s)", (unsigned)scan.keys.size(),
               in_sync ? ", already in sync" : "");
    cl_conn_state_set(net, CLIENT_CONN_SYNCING_ASSETS, 0, _LOADING_DOWNLOAD, -1.0f);
}

// Starts a transfer from the server's list. Bundles over the size cap are marked refused but keep
// their place, because chunks address bundles by index; a total over the sync cap closes the
// connection.
void cl_assets_manifest_handle(client_network_t *net, net_buffer_t *reader)
{
    if (!net || !reader)
        return;
    cl_xfer_reset(net);
    packet_assets_manifest_t manifest;
    if (!packet_assets_manifest_read_alloc(reader, &manifest)) {
        cl_conn_close(net, 0, "Malformed asset manifest");
        return;
    }
    // Ownership of both arrays passes to the connection before anything else can fail, so
    // cl_xfer_reset frees them on every later path.
    net->xfer_bundles = manifest.bundles;
    net->xfer_count = manifest.bundle_count;
    net->xfer_obsolete = manifest.obsolete;
    net->xfer_obsolete_count = manifest.obsolete_count;
    uint32_t count = manifest.bundle_count;
    if (count > 0) {
        net->xfer_buffers = (uint8_t **)mem_calloc_q(count, sizeof(uint8_t *));
        net->xfer_received = (uint32_t *)mem_calloc_q(count, sizeof(uint32_t));
        net->xfer_refused = (uint8_t *)mem_calloc_q(count, 1);
        if (!net->xfer_buffers || !net->xfer_received || !net->xfer_refused) {
            cl_conn_close(net, 0, "Out of memory receiving assets");
            return;
        }
    }
    uint64_t total = 0;
    uint32_t too_large = 0, first_too_large = 0;
    for (uint32_t i = 0; i < count; i++) {
        packet_asset_bundle_t *bundle = &net->xfer_bundles[i];
        // The sizes are the peer's word: a buffer is only made at the first
        // chunk, and never beyond the caps.
        if (bundle->stored_size > CLIENT_BUNDLE_MAX || bundle->raw_size > CLIENT_BUNDLE_MAX) {
            if (too_large++ == 0)
                first_too_large = i;
            net->xfer_refused[i] = 1;
            continue;
        }
        // Refused bundles are not added, since their chunks do not count as progress either; the
        // bar could not reach its end otherwise.
        total += bundle->stored_size;
    }
    // One line per manifest: a peer can list any number of them.
    if (too_large > 0) {
        const packet_asset_bundle_t *first = &net->xfer_bundles[first_too_large];
        logger_log(LOG_WARN, _NETCLIENT_TAG,
                   "Bundle '%s' is too large (%u stored, %u raw bytes), skipped (%u too large in this manifest)",
                   first->name, (unsigned)first->stored_size, (unsigned)first->raw_size, (unsigned)too_large);
    }
    if (total > CLIENT_SYNC_MAX) {
        cl_conn_close(net, 0, "Out of memory receiving assets");
        return;
    }
    net->xfer_total = total;
    logger_log(LOG_INFO, _NETCLIENT_TAG, "Receiving %u asset bundle(s) (%zu stored bytes)", (unsigned)count, (size_t)total);
    // With nothing to fetch the bar starts full, which also matches the division guard in the
    // chunk handler.
    cl_conn_state_set(net, CLIENT_CONN_SYNCING_ASSETS, 0, _LOADING_DOWNLOAD, total == 0 ? 1.0f : 0.0f);
}

// Copies one chunk into its bundle's buffer and updates the progress. Chunks may come in any order
// within a bundle, as each carries its own offset; one that does not fit the manifest closes the
// connection.
void cl_assets_chunk_handle(client_network_t *net, net_buffer_t *reader)
{
    if (!net || !reader)
        return;
    packet_asset_chunk_t chunk;
    if (!packet_asset_chunk_read(reader, &chunk)) {
        cl_conn_close(net, 0, "Malformed asset chunk");
        return;
    }
    // This also catches a chunk that arrives before any manifest, or after one that listed no
    // bundles, as there is no buffer array then.
    if (!net->xfer_buffers || chunk.bundle_index >= net->xfer_count) {
        cl_conn_close(net, 0, "Asset chunk out of range");
        return;
    }
    uint32_t index = chunk.bundle_index;
    const packet_asset_bundle_t *bundle = &net->xfer_bundles[index];
    // The sum is made in 64 bits: in 32 bits an offset of 4294967295 plus a length of 2 would wrap
    // to 1 and pass the check.
    if ((uint64_t)chunk.offset + chunk.length > bundle->stored_size) {
        cl_conn_close(net, 0, "Asset chunk overruns bundle");
        return;
    }
    // Chunks of a refused bundle are dropped without an error, because the server does not know
    // that the client refused it.
    if (!net->xfer_refused[index] && chunk.length > 0) {
        if (!net->xfer_buffers[index]) {
            net->xfer_buffers[index] = (uint8_t *)mem_alloc_q(bundle->stored_size);
            if (!net->xfer_buffers[index]) {
                cl_conn_close(net, 0, "Out of memory receiving assets");
                return;
            }
        }
        memcpy(net->xfer_buffers[index] + chunk.offset, chunk.bytes, chunk.length);
        uint64_t received = (uint64_t)net->xfer_received[index] + chunk.length;
        // The counter stops at its maximum instead of wrapping round to a small value that could
        // equal the expected size.
        net->xfer_received[index] = received > UINT32_MAX ? UINT32_MAX : (uint32_t)received;
        net->xfer_bytes += chunk.length;
    }
    float progress = net->xfer_total == 0 ? 1.0f : (float)((double)net->xfer_bytes / (double)net->xfer_total);
    // Chunks sent twice are counted twice, so the fraction can pass 1 and is capped.
    cl_conn_state_set(net, CLIENT_CONN_SYNCING_ASSETS, 0, _LOADING_DOWNLOAD, progress > 1.0f ? 1.0f : progress);
}

// Bundles of one sync that get a line of their own when skipped; the rest
// are only counted in the sync's summary, since a peer chooses how many there are.
#define _SKIP_LINES_MAX 16u

// Writes one received bundle below the folder; false when it is skipped,
// which is logged while *lines_left lasts.
static bool _bundle_store(const char *folder, const packet_asset_bundle_t *bundle, const uint8_t *stored,
                          uint32_t received, bool refused, uint32_t *lines_left)
{
    // No line is written here because the manifest handler has already reported the refused
    // bundles.
    if (refused)
        return false;
    bool say = *lines_left > 0;
    // Any difference skips the bundle, a count that is too high as well as one that is too low. An
    // empty bundle passes with 0 of 0 and no buffer.
    if (received != bundle->stored_size) {
        if (say)
            logger_log(LOG_WARN, _NETCLIENT_TAG, "Bundle '%s' underran (%u/%u), skipped", bundle->name, (unsigned)received,
                       (unsigned)bundle->stored_size);
        *lines_left -= say;
        return false;
    }
    if (!cl_bundle_name_safe(bundle->name)) {
        if (say)
            logger_log(LOG_WARN, _NETCLIENT_TAG, "Unsafe bundle name '%s' ignored", bundle->name);
        *lines_left -= say;
        return false;
    }
    const uint8_t *bytes = stored;
    size_t size = bundle->stored_size;
    uint8_t *raw = nullptr;
    // Only the lowest bit is looked at; without it the stored bytes are written as they came.
    if (bundle->compressed & 1) {
        size_t raw_size = 0;
        raw = net_decompress_alloc(stored, size, bundle->raw_size, &raw_size);
        if (!raw) {
            if (say)
                logger_log(LOG_WARN, _NETCLIENT_TAG, "Bundle '%s' failed to decompress, skipped", bundle->name);
            *lines_left -= say;
            return false;
        }
        bytes = raw;
        size = raw_size;
    }
    std::string path = _join(folder, bundle->name);
    std::string tmp = path + ".tmp";
    size_t slash = path.rfind('/');
    // The order matters: links are checked before directories are created, so none is made through
    // a link, and again afterwards on the finished path. The last component is checked on its own,
    // and the rename puts the file under its real name only once its write has succeeded. A null
    // buffer, from an empty bundle, is replaced by an empty string.
    bool ok = _path_links_free(folder, bundle->name) &&
              file_dir_recursive_create(path.substr(0, slash).c_str()) && _path_links_free(folder, bundle->name) &&
              !file_link_check(path.c_str()) && file_write(tmp.c_str(), bytes ? bytes : (const uint8_t *)"", size) &&
              file_rename(tmp.c_str(), path.c_str());
    mem_free(raw);
    if (!ok && say)
        logger_log(LOG_ERROR, _NETCLIENT_TAG, "Failed to store the asset bundle '%s'", bundle->name);
    if (!ok)
        *lines_left -= say;
    return ok;
}

// Records the stored bundles in "manifest.json" and drops the obsolete ones;
// returns how many were dropped.
static uint32_t _manifest_update(client_network_t *net, const char *folder, const std::vector<uint32_t> &stored)
{
    json_doc_t doc;
    bool unreadable = false;
    _manifest_read(folder, &doc, &unreadable);
    // Going on would replace a manifest that could not be read with one listing only this sync's
    // bundles.
    if (unreadable) {
        logger_log(LOG_WARN, _NETCLIENT_TAG, "Failed to write the asset cache manifest");
        return 0;
    }
    uint32_t dropped = 0;
    try {
        // A bundle stored in this sync may replace an obsolete one of the same name. Its file now
        // holds the new content, so the name must be kept out of the removal below.
        std::unordered_set<std::string> stored_names;
        for (uint32_t index : stored)
            stored_names.insert(net->xfer_bundles[index].name);
        if (net->xfer_obsolete_count > 0) {
            std::unordered_set<uint64_t> obsolete(net->xfer_obsolete, net->xfer_obsolete + net->xfer_obsolete_count);
            for (auto m = doc.MemberBegin(); m != doc.MemberEnd();) {
                if (!m->name.IsString() || !m->value.IsUint64() ||
                    !obsolete.count(net_asset_bundle_key(m->name.GetString(), m->value.GetUint64())) ||
                    stored_names.count(m->name.GetString())) {
                    ++m;
                    continue;
                }
                std::string name = m->name.GetString();
                logger_log(LOG_DEBUG, _NETCLIENT_TAG, "Dropped the stale asset bundle '%s'", name.c_str());
                dropped++;
                // A name that fails the check loses its entry, but no file is touched. The entry
                // also goes when removing the file fails; that file is then unlisted and no longer
                // claimed.
                if (cl_bundle_name_safe(name.c_str())) {
                    std::string path = _join(folder, name.c_str());
                    if (!_path_links_free(folder, name.c_str()) || !file_dir_remove(path.c_str()))
                        logger_log(LOG_WARN, _NETCLIENT_TAG, "Could not remove the stale asset bundle '%s'", name.c_str());
                }
                // EraseMember returns the entry after the erased one, so the loop must not advance
                // as well.
                m = doc.EraseMember(m);
            }
        }
        json_allocator_t &allocator = doc.GetAllocator();
        for (uint32_t index : stored) {
            const packet_asset_bundle_t *bundle = &net->xfer_bundles[index];
            // The content size the bundle key derives from, as the server computed it.
            uint64_t size = bundle->raw_size;
            bool seen = false;
            for (auto m = doc.MemberBegin(); m != doc.MemberEnd();) {
                if (!m->name.IsString() || strcmp(m->name.GetString(), bundle->name) != 0) {
                    ++m;
                    continue;
                }
                // The first entry of that name gets the new size and any further ones are erased,
                // leaving one entry per stored bundle.
                if (seen) {
                    m = doc.EraseMember(m);
                    continue;
                }
                m->value.SetUint64(size);
                seen = true;
                ++m;
            }
            if (!seen)
                doc.AddMember(json_value_t(bundle->name, allocator), json_value_t(size), allocator);
        }
    } catch (...) {
        logger_log(LOG_WARN, _NETCLIENT_TAG, "Failed to write the asset cache manifest");
        // The manifest on disk stays as it was, though some files may be gone already. The next
        // request copes with that, since it claims only entries whose file it finds.
        return dropped;
    }
    if (!_manifest_write(folder, &doc))
        logger_log(LOG_WARN, _NETCLIENT_TAG, "Failed to write the asset cache manifest");
    return dropped;
}

// Called at the end of both the asset and the registry sync, in either order. The first call finds
// one flag still 0 and returns; the second enters the game, sends a ping and asks for chunks.
static void _client_sync_finish_try(client_network_t *net)
{
    thread_mutex_lock(&net->mutex);
    bool ready = net->state == CLIENT_CONN_SYNCING_ASSETS && net->assets_done && net->registry_done;
    thread_mutex_unlock(&net->mutex);
    if (!ready)
        return;
    // The mutex is released before the state is set and the packets are sent; only the decision
    // itself is made under it.
    cl_conn_state_set(net, CLIENT_CONN_IN_GAME, 0, nullptr, -1.0f);
    uint8_t bytes[16];
    net_buffer_t buffer = net_buffer_writer(bytes, sizeof bytes);
    if (packet_ping_write(&buffer, time_monotonic_us_get()))
        client_network_send_unreliable(net, PACKET_PING, buffer.data, (size_t)buffer.position);
    cl_chunks_request(net);
}

// Stores what arrived, records it, loads the folder and marks the asset half done. Skipped bundles
// do not stop the join: they are not recorded by this sync.
void cl_assets_end_handle(client_network_t *net)
{
    if (!net)
        return;
    cl_conn_state_set(net, CLIENT_CONN_SYNCING_ASSETS, 0, "base:loading.compiling_assets", -1.0f);
    char folder[sizeof net->cache_dir];
    string_copy(folder, net->cache_dir, sizeof folder);
    std::vector<uint32_t> stored;
    uint32_t skipped = 0, lines_left = _SKIP_LINES_MAX;
    for (uint32_t i = 0; i < net->xfer_count; i++) {
        if (_bundle_store(folder, &net->xfer_bundles[i], net->xfer_buffers[i], net->xfer_received[i],
                          net->xfer_refused[i] != 0, &lines_left))
            stored.push_back(i);
        else
            skipped++;
        // Each bundle's bytes go as soon as they are on disk.
        mem_free(net->xfer_buffers[i]);
        net->xfer_buffers[i] = nullptr;
    }
    uint32_t dropped = 0;
    // With nothing stored and nothing obsolete the manifest would not change, so it is not
    // rewritten.
    if (!stored.empty() || net->xfer_obsolete_count > 0)
        dropped = _manifest_update(net, folder, stored);
    // Must come after the manifest update, which still reads the bundle names and obsolete keys
    // from the transfer.
    cl_xfer_reset(net);
    if (assets_get()) {
        if (!assets_folder_load(folder))
            logger_log(LOG_WARN, _NETCLIENT_TAG, "Some server assets failed to load from '%s'", folder);
        thread_mutex_lock(&net->mutex);
        // Recorded even when some assets failed to load, since the others may be loaded from that
        // folder.
        string_copy(net->loaded_asset_dir, folder, sizeof net->loaded_asset_dir);
        thread_mutex_unlock(&net->mutex);
        events_flush();
    } else {
        logger_log(LOG_WARN, _NETCLIENT_TAG, "Asset store not ready; server assets stay cached on disk only");
    }
    if (skipped > 0)
        logger_log(LOG_WARN, _NETCLIENT_TAG,
                   "%u asset bundle(s) could not be cached; they stay unclaimed and re-stream on the next connect",
                   (unsigned)skipped);
    logger_log(LOG_INFO, _NETCLIENT_TAG, "Asset sync complete (%u bundle(s) stored, %u dropped)", (unsigned)stored.size(),
               (unsigned)dropped);
    thread_mutex_lock(&net->mutex);
    net->assets_done = 1;
    thread_mutex_unlock(&net->mutex);
    _client_sync_finish_try(net);
}

// Reads the server's registries into the client's own. A malformed packet is logged and a missing
// registry instance is passed over; both still count as done, as the client would otherwise wait
// in the sync state for good.
void cl_registry_sync_handle(client_network_t *net, net_buffer_t *reader)
{
    if (!net || !reader)
        return;
    registries_t *registries = registries_instance_get();
    if (!registries || registries->deserialize(reader))
        logger_log(LOG_INFO, _NETCLIENT_TAG, "Registry sync complete");
    else
        logger_log(LOG_WARN, _NETCLIENT_TAG, "Malformed REGISTRY_SYNC, ignoring");
    thread_mutex_lock(&net->mutex);
    net->registry_done = 1;
    thread_mutex_unlock(&net->mutex);
    _client_sync_finish_try(net);
}
