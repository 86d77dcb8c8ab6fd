// Handshake, loading status and asset streaming: how a connection becomes a
// player. Runs on the network worker, but for the status operations, which
// the server program calls from its own threads.
#include "server/program/server_network.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "content/registries.h"
#include "engine/assets.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/ids.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "net/net_channels.h"
#include "net/net_compress.h"
#include "server/program/players.h"

// Takes a connection from its first packet to a player in the world, and tells clients what the
// server is doing meanwhile. sv_handshake_handle checks the request, claims a player slot and
// answers, then sends the current status. When the client asks for assets,
// sv_assets_request_handle queues manifest, chunks, registries, channel table and end marker in
// that order, then marks the player in game and announces the join. The loading operations store a
// status under the network mutex and broadcast it. One walk over the asset store supplies both the
// set key in that status and the list to stream.
#define _NET_TAG "NetServer"
#define _ASSET_CHUNK_MAX 0x100000u

static log_throttle_t _throttle_resync;

// ---- loading status ----

struct _bundle_t {
    // The name is the path-like form sent to clients, while key and type are what the store needs
    // to read the content back. The bundle_key is the number by which client and server compare
    // what they hold.
    std::string name;
    std::string key;
    uint32_t type;
    uint64_t size;
    uint64_t bundle_key;
};

struct _collection_t {
    std::vector<_bundle_t> bundles;
    // Unsigned addition wraps and ignores order, so the same set of bundles gives the same sum
    // however the store walks its entries.
    uint64_t sum;
    // Set when a bundle could not be added. The list and the sum are then incomplete, and both
    // users of the collection discard them.
    bool failed;
};

static void _bundle_collect(const assets_entry_view_t *view, void *user)
{
    _collection_t *collection = (_collection_t *)user;
    const char *colon = strchr(view->key, ':');
    if (!colon) {
        logger_log(LOG_WARN, _NET_TAG, "Asset '%s' has no bundle name, not streamed", view->key);
        return;
    }
    std::string name(view->key);
    name[(size_t)(colon - view->key)] = '/';
    bool named = true;
    // Shaders keep the bare name, so they are listed even without a source path. Other types need
    // an extension, and an entry whose source has none is skipped with a warning.
    if (view->type != ASSETS_TYPE_SHADER) {
        const char *source = view->source;
        const char *slash = nullptr;
        for (const char *p = source; p && *p; p++)
            if (*p == '/' || *p == '\\')
                slash = p;
        // The search for the dot starts at the last slash or backslash, so a dot in a directory
        // name does not count: pack.v2/stone has no extension, pack.v2/stone.png has .png.
        const char *dot = source ? strrchr(slash ? slash : source, '.') : nullptr;
        if (!dot)
            named = false;
        else
            name += dot;
    }
    // The longest accepted name is 255 characters. Longer ones are left out here, before they
    // enter the sum, so the set key and the manifest agree on which bundles exist.
    if (!named || name.size() >= 256) {
        logger_log(LOG_WARN, _NET_TAG, "Asset '%s' has no bundle name, not streamed", view->key);
        return;
    }
    try {
        // The bundle key is computed from the finished name and the size the store reports, so the
        // name must be complete before this line.
        _bundle_t bundle{name, view->key, view->type, view->size, net_asset_bundle_key(name.c_str(), view->size)};
        collection->sum += bundle.bundle_key;
        collection->bundles.push_back(std::move(bundle));
    } catch (...) {
        // One bundle that cannot be stored spoils the whole collection. Going on without it would
        // give a sum that looks valid but describes a smaller set.
        collection->failed = true;
    }
}

// Resets the sum and the flag itself, but not the vector, so pass a fresh collection. On false the
// contents are partial.
static bool _bundles_collect(_collection_t *collection)
{
    collection->sum = 0;
    collection->failed = false;
    assets_iterate(_bundle_collect, collection);
    return !collection->failed;
}

// The wrapping sum of every bundle key, cached for the store's version; 0
// when the collection fails.
static uint64_t _asset_set_key(server_network_t *network)
{
    // Read before the walk on purpose. If the store changes while it is being walked, the result
    // is cached under the older version, and the next call sees a different number and collects
    // again.
    uint64_t version = assets_version();
    thread_mutex_lock(&network->mutex);
    // Version 0 does not count as a cache hit, so a network whose cache was not filled yet cannot
    // return its initial key by accident.
    bool cached = version != 0 && network->asset_set_version == version;
    uint64_t key = network->asset_set_key;
    thread_mutex_unlock(&network->mutex);
    if (cached)
        return key;
    _collection_t collection;
    // The walk runs with the mutex released, because it may cover many entries and senders need
    // the lock. Two threads may both collect at the same time; each then stores its own result. A
    // failed walk is cached as 0 until the version changes.
    key = _bundles_collect(&collection) ? collection.sum : 0;
    thread_mutex_lock(&network->mutex);
    network->asset_set_key = key;
    network->asset_set_version = version;
    thread_mutex_unlock(&network->mutex);
    return key;
}

// While the server is loading this returns the stored status; once ready it builds a fresh one.
// The stored step, text and progress are therefore hidden, not erased, during the ready phase.
void sv_status_current_get(server_network_t *network, packet_server_status_t *status)
{
    thread_mutex_lock(&network->mutex);
    *status = network->status;
    bool ready = network->ready;
    thread_mutex_unlock(&network->mutex);
    if (!ready)
        return;
    memset(status, 0, sizeof(*status));
    status->phase = 2;
    status->progress = -1.0f;
    // Called after the mutex is released, since _asset_set_key takes the same mutex itself.
    status->asset_set_key = _asset_set_key(network);
}

static bool _status_write(net_buffer_t *buffer, const void *packet)
{
    return packet_server_status_write(buffer, (const packet_server_status_t *)packet);
}

// The packet is encoded once and the same bytes are queued for each recipient. The status is
// fetched before the lock for the loop is taken, because sv_status_current_get locks on its own.
static void _status_broadcast(server_network_t *network)
{
    packet_server_status_t status;
    sv_status_current_get(network, &status);
    uint8_t bytes[256];
    net_buffer_t b = net_buffer_writer(bytes, sizeof(bytes));
    if (!_status_write(&b, &status))
        return;
    // Connections still awaiting their handshake are skipped; they get the status right after
    // being accepted.
    thread_mutex_lock(&network->mutex);
    for (uint64_t i = 0; i < network->client_count; i++)
        if (sv_client_past_handshake(network->clients[i]))
            sv_client_send_locked(network->clients[i], PACKET_SERVER_STATUS, bytes, (size_t)b.position);
    thread_mutex_unlock(&network->mutex);
}

void server_network_loading_set(server_network_t *network, uint16_t step, uint16_t steps, const char *text)
{
    if (!network)
        return;
    thread_mutex_lock(&network->mutex);
    network->status.phase = 0;
    network->status.step = step;
    network->status.steps = steps;
    // Step-based loading reports no fraction, so a value left by server_network_progress_set is
    // overwritten with -1.
    network->status.progress = -1.0f;
    snprintf(network->status.text, sizeof(network->status.text), "%s", text ? text : "");
    network->status.asset_set_key = 0;
    thread_mutex_unlock(&network->mutex);
    logger_log(LOG_INFO, _NET_TAG, "Loading step %u/%u: %s", (unsigned)step, (unsigned)steps, text ? text : "");
    _status_broadcast(network);
}

void server_network_progress_set(server_network_t *network, const char *text, float progress)
{
    if (!network)
        return;
    thread_mutex_lock(&network->mutex);
    network->status.phase = 1;
    network->status.progress = progress;
    // An empty or null text keeps the previous line on screen, so a caller can move the progress
    // alone.
    if (text && text[0])
        snprintf(network->status.text, sizeof(network->status.text), "%s", text);
    thread_mutex_unlock(&network->mutex);
    _status_broadcast(network);
}

void server_network_ready_set(server_network_t *network, uint8_t ready)
{
    if (!network)
        return;
    thread_mutex_lock(&network->mutex);
    // The epoch counts changes of readiness in both directions, and repeating the same value does
    // not touch it. A reload, ready to busy to ready, raises it by two, and that difference is
    // what lets a player in game request assets again.
    if ((network->ready != 0) != (ready != 0))
        network->assets_epoch++;
    network->ready = ready ? 1 : 0;
    if (!ready) {
        network->status.phase = 0;
        network->status.progress = -1.0f;
        // A text set by an earlier loading step is kept; the default is a fallback so that clients
        // do not show an empty line.
        if (!network->status.text[0])
            snprintf(network->status.text, sizeof(network->status.text), "base:loading.preparing_world");
    }
    thread_mutex_unlock(&network->mutex);
    logger_log(LOG_INFO, _NET_TAG, ready ? "Server ready \xe2\x80\x94 clients may sync assets"
                                         : "Server busy \xe2\x80\x94 clients return to loading");
    _status_broadcast(network);
}

// ---- handshake ----

static bool _handshake_response_write(net_buffer_t *buffer, const void *packet)
{
    return packet_handshake_response_write(buffer, (const packet_handshake_response_t *)packet);
}

// Takes the first four bytes of a random version 4 UUID. Zero is replaced by 1, so a client that
// was accepted has a non-zero token.
static uint32_t _token_new(void)
{
    uuid_t id;
    uuid_v4_generate(&id);
    uint32_t token;
    memcpy(&token, id.bytes, sizeof(token));
    return token ? token : 1;
}

// Decides in stages: protocol version, then the authenticate callback, then the player limit. Each
// stage runs only if the earlier ones left the status at accepted. A refusal is still answered,
// and the connection is then kicked instead of closed so that the answer can leave.
void sv_handshake_handle(server_network_t *network, sv_client_t *client, net_buffer_t *payload)
{
    packet_handshake_request_t request;
    if (client->state != SV_CLIENT_AWAITING_HANDSHAKE || !packet_handshake_request_read(payload, &request)) {
        logger_log(LOG_WARN, _NET_TAG, "Invalid handshake from %s, dropping", client->address);
        sv_client_close(client);
        return;
    }
    // The join policy checks the name everyone will see.
    players_name_clean(request.name);
    // Value-initialised, so the status starts at zero. The later comparison with
    // PACKET_HANDSHAKE_ACCEPTED depends on this: success is a status nobody has changed. The
    // network's own spawn is filled in first as the default.
    packet_handshake_response_t response{};
    memcpy(response.world_id, network->world_uuid, 16);
    response.spawn_x = network->spawn_x;
    response.spawn_y = network->spawn_y;
    response.spawn_z = network->spawn_z;
    response.spawn_dimension = network->spawn_dimension;
    response.tick_rate = network->tick_rate;
    response.world_tick = network->world_tick.load();
    uint8_t player[16];
    // The id starts as the one the client sent. The callback receives this array, and whatever it
    // holds after the call is the id used for the lookup, the session and the response.
    memcpy(player, request.client_id, 16);
    uint8_t godmode = 0;
    // Tested before the callback, so the join policy is not asked about a client that could not
    // speak this protocol anyway.
    if (request.protocol_version != PROTOCOL_VERSION) {
        response.status = PACKET_HANDSHAKE_VERSION_MISMATCH;
    } else if (network->callbacks.authenticate.fn) {
        server_join_request_t join{};
        memcpy(join.client_uuid, request.client_id, 16);
        memcpy(join.name, request.name, sizeof(join.name));
        memcpy(join.address, client->address, sizeof(join.address));
        memcpy(join.password, request.password, sizeof(join.password));
        server_spawn_t spawn{};
        uint8_t status =
            network->callbacks.authenticate.fn(&join, player, &spawn, network->callbacks.authenticate.user);
        if (status != 0) {
            response.status = status;
        } else {
            // A spawn that is not marked valid leaves the network's default position in place. The
            // godmode flag is taken in either case.
            if (spawn.valid) {
                response.spawn_x = spawn.x;
                response.spawn_y = spawn.y;
                response.spawn_z = spawn.z;
                response.spawn_dimension = spawn.dimension;
            }
            godmode = spawn.godmode;
        }
    }
    if (response.status == PACKET_HANDSHAKE_ACCEPTED) {
        // Lookup, count and claim happen under one lock, so the count that admits the player still
        // holds when the slot is taken.
        thread_mutex_lock(&network->mutex);
        sv_client_t *older = sv_client_find_locked(network, player);
        uint32_t counted = sv_client_count_locked(network);
        // A player coming back replaces the older session, which must not count against them. With
        // a limit of 8 and 8 players counted, one of them the older session, 7 remain and the join
        // is accepted. An older session that is already kicked was not in the count, hence the
        // check.
        if (older && sv_client_counts(older))
            counted--;
        if (counted >= network->max_players) {
            response.status = PACKET_HANDSHAKE_SERVER_FULL;
        } else {
            if (older) {
                // The replaced flag hides the old connection from sv_client_find_locked and keeps
                // _sweep from announcing a departure for a player who is in fact still here. The
                // kick lets its queue drain before it is closed.
                older->replaced = 1;
                older->kick.store(1);
            }
            memcpy(client->uuid, player, 16);
            snprintf(client->name, sizeof(client->name), "%s", request.name);
            client->x = response.spawn_x;
            client->y = response.spawn_y;
            client->z = response.spawn_z;
            client->dimension = response.spawn_dimension;
            // Movement starts from rest at the chosen spawn with the sequence at zero and the
            // clock at now, so the first move is measured from this moment.
            memset(client->velocity, 0, sizeof(client->velocity));
            client->yaw = client->pitch = 0.0f;
            client->move_flags = 0;
            client->move_sequence = 0;
            client->move_time = time_monotonic_ms_get();
            client->godmode.store(godmode ? 1 : 0);
            // From here on sv_client_past_handshake is true and other threads can find this
            // client, which is why the identity and position are written before the mutex is
            // released.
            client->state = SV_CLIENT_AUTHENTICATED;
            client->udp_port = 0;
            client->token = _token_new();
            // Past the handshake the peer may send the large requests.
            client->stream.payload_cap = 0;
            memcpy(response.player_id, player, 16);
            response.session_token = client->token;
        }
        thread_mutex_unlock(&network->mutex);
    }
    size_t size = 0;
    // A refused client gets the same packet, with the reason in its status and no player id or
    // token filled in.
    uint8_t *bytes = sv_packet_encode_alloc(_handshake_response_write, &response, &size);
    if (!bytes) {
        logger_log(LOG_ERROR, _NET_TAG, "Failed to serialize packet type %u for %s",
                   (unsigned)PACKET_HANDSHAKE_RESPONSE, client->address);
        sv_client_close(client);
        return;
    }
    // On false the send has already marked the connection as closing, so there is nothing left to
    // do but return.
    bool queued = sv_client_send(network, client, PACKET_HANDSHAKE_RESPONSE, bytes, size);
    mem_free(bytes);
    if (!queued)
        return;
    if (response.status != PACKET_HANDSHAKE_ACCEPTED) {
        // A peer can reconnect as fast as loopback allows: once per address
        // and status per interval.
        static log_throttle_keyed_t throttle;
        // The throttle key is 16 bytes: a hash of the address in the first eight, zeros in the
        // rest. The status is passed beside it, so a full server and a version mismatch from one
        // address are logged independently.
        uint8_t key[16] = {0};
        uint64_t hash = 1469598103934665603ull;
        for (const char *c = client->address; *c; c++)
            hash = (hash ^ (uint8_t)*c) * 1099511628211ull;
        memcpy(key, &hash, sizeof hash);
        logger_log_throttled_keyed(&throttle, key, response.status, 5000, LOG_INFO, _NET_TAG,
                                   "Rejected handshake from %s:%u (status %u)", client->address,
                                   (unsigned)client->tcp_port, (unsigned)response.status);
        // The response above is only queued at this point. The worker closes a kicked connection
        // once a flush reports the queue drained, whereas closing it now would lose the reason for
        // the refusal.
        client->kick.store(1);
        return;
    }
    logger_log(LOG_INFO, _NET_TAG, "Player '%s' connected from %s:%u", request.name, client->address,
               (unsigned)client->tcp_port);
    // Sent at once, so the client learns whether to wait or to request assets without depending on
    // the next broadcast.
    packet_server_status_t status;
    sv_status_current_get(network, &status);
    uint8_t status_bytes[256];
    net_buffer_t b = net_buffer_writer(status_bytes, sizeof(status_bytes));
    if (!_status_write(&b, &status)) {
        logger_log(LOG_ERROR, _NET_TAG, "Failed to serialize packet type %u for %s", (unsigned)PACKET_SERVER_STATUS,
                   client->address);
        sv_client_close(client);
        return;
    }
    sv_client_send(network, client, PACKET_SERVER_STATUS, status_bytes, (size_t)b.position);
    if (network->event_connected != EVENTS_TYPE_INVALID) {
        net_client_event_t event;
        // The event is a copy made under the mutex and dispatched after its release, so handlers
        // do not run with the session locked.
        thread_mutex_lock(&network->mutex);
        sv_client_event_fill(client, &event);
        thread_mutex_unlock(&network->mutex);
        events_dispatch(network->event_connected, &event, sizeof(event));
    }
}

// ---- asset streaming ----

struct _stored_t {
    uint8_t *bytes; // owned; NULL for an empty bundle
    size_t size;
};

static bool _manifest_write(net_buffer_t *buffer, const void *packet)
{
    return packet_assets_manifest_write(buffer, (const packet_assets_manifest_t *)packet);
}

static bool _registries_write(net_buffer_t *buffer, const void *packet)
{
    const registries_t *registries = (const registries_t *)packet;
    return registries->serialize(buffer);
}

// Splits one stored bundle into frames of at most 1 MiB. A size of 2621440 bytes gives chunks of
// 1048576, 1048576 and 524288. The index is the bundle's position in the manifest, which must
// therefore be queued first.
static bool _chunk_send(server_network_t *network, sv_client_t *client, uint32_t index, const _stored_t &stored)
{
    uint64_t offset = 0;
    // The body runs at least once, so an empty bundle still produces one chunk of length 0 and the
    // client sees a chunk for it as for the others.
    do {
        uint32_t length = (uint32_t)(stored.size - offset < _ASSET_CHUNK_MAX ? stored.size - offset : _ASSET_CHUNK_MAX);
        // The 16 spare bytes hold the chunk's own fields next to its data.
        std::vector<uint8_t> frame((size_t)length + 16);
        net_buffer_t b = net_buffer_writer(frame.data(), frame.size());
        packet_asset_chunk_t chunk{index, (uint32_t)offset, length, stored.bytes ? stored.bytes + offset : nullptr};
        if (!packet_asset_chunk_write(&b, &chunk))
            return false;
        if (!sv_client_send(network, client, PACKET_ASSETS_CHUNK, frame.data(), (size_t)b.position))
            return false;
        offset += length;
    } while (offset < stored.size);
    return true;
}

// Builds and queues the manifest and the chunks of every bundle the client
// lacks. False when the connection was closed.
static bool _assets_stream(server_network_t *network, sv_client_t *client, const char *name,
                           const packet_assets_request_t *request)
{
    _collection_t collection;
    if (!_bundles_collect(&collection)) {
        sv_client_close(client);
        return false;
    }
    // Sets make both comparisons cheap: which server bundles the client lacks, and which client
    // keys the server no longer has.
    std::unordered_set<uint64_t> client_keys(request->keys, request->keys + request->count);
    std::unordered_set<uint64_t> server_keys;
    std::vector<packet_asset_bundle_t> manifest_bundles;
    std::vector<_stored_t> stored;
    size_t stored_total = 0;
    for (const _bundle_t &bundle : collection.bundles) {
        // Recorded before the skips below, so a bundle the client already has, or one whose
        // content cannot be read now, is not reported as obsolete.
        server_keys.insert(bundle.bundle_key);
        if (client_keys.count(bundle.bundle_key))
            continue;
        uint64_t raw_size = 0;
        uint8_t *raw = (uint8_t *)assets_entry_content_copy_alloc(bundle.key.c_str(), bundle.type, &raw_size);
        // A null pointer with size 0 is a valid empty bundle; with a larger size it means the copy
        // failed. Contents above 32 bits are skipped because the manifest and the chunks carry
        // 32-bit sizes.
        if ((!raw && raw_size > 0) || raw_size > 0xFFFFFFFFull) {
            mem_free(raw);
            continue;
        }
        _stored_t kept{raw, (size_t)raw_size};
        uint8_t compressed_flag = 0;
        size_t compressed_size = 0;
        uint8_t *compressed = raw_size > 0 ? net_compress_alloc(raw, (size_t)raw_size, &compressed_size) : nullptr;
        // The compressed form is used only when it is smaller. If 1000 bytes compress to 1010, the
        // raw bytes are kept and the flag stays 0. Exactly one of the two buffers survives and is
        // owned by the stored entry.
        if (compressed && compressed_size < raw_size) {
            mem_free(raw);
            kept = {compressed, compressed_size};
            compressed_flag = 1;
        } else {
            mem_free(compressed);
        }
        packet_asset_bundle_t entry{};
        snprintf(entry.name, sizeof(entry.name), "%s", bundle.name.c_str());
        entry.key = bundle.bundle_key;
        entry.raw_size = (uint32_t)raw_size;
        entry.stored_size = (uint32_t)kept.size;
        entry.compressed = compressed_flag;
        // Both vectors grow together, one entry each, so that position i means the same bundle in
        // the manifest and in the chunk loop.
        manifest_bundles.push_back(entry);
        stored.push_back(kept);
        stored_total += kept.size;
    }
    std::vector<uint64_t> obsolete;
    for (uint32_t i = 0; i < request->count; i++)
        if (!server_keys.count(request->keys[i]))
            obsolete.push_back(request->keys[i]);
    logger_log(LOG_INFO, _NET_TAG, "Streaming %u asset bundle(s) (%zu stored bytes, %u obsolete) to '%s'",
               (unsigned)manifest_bundles.size(), stored_total, (unsigned)obsolete.size(), name);
    packet_assets_manifest_t manifest{(uint32_t)manifest_bundles.size(), manifest_bundles.data(),
                                      (uint32_t)obsolete.size(), obsolete.data()};
    size_t manifest_size = 0;
    uint8_t *manifest_bytes = sv_packet_encode_alloc(_manifest_write, &manifest, &manifest_size);
    // From here a failure clears ok instead of returning, so that the function still reaches the
    // loop that frees the stored buffers.
    bool ok = true;
    if (!manifest_bytes) {
        logger_log(LOG_ERROR, _NET_TAG, "Asset manifest for %s exceeds one frame (@TODO split)", name);
        sv_client_close(client);
        ok = false;
    }
    if (ok) {
        // The whole stream is queued at once: let the queue hold it on top of
        // the usual allowance until it has drained.
        thread_mutex_lock(&network->mutex);
        // Adds up what is still unsent, the manifest, the data, and 32 bytes for each frame, plus
        // the normal allowance. The frame count is an upper bound: 3 bundles of 2621440 bytes
        // together give 3 + 2 + 1 = 6 frames, so 192 bytes.
        uint64_t needed = net_stream_unsent_get(&client->stream) + manifest_size + stored_total +
                          (stored.size() + stored_total / _ASSET_CHUNK_MAX + 1) * 32 + network->out_cap;
        // The cap is only raised here, and a cap of 0 is left alone. _worker_pass sets it back to
        // the network's value once the queue has drained.
        if (client->stream.out_cap && client->stream.out_cap < needed)
            client->stream.out_cap = needed;
        thread_mutex_unlock(&network->mutex);
        ok = sv_client_send(network, client, PACKET_ASSETS_MANIFEST, manifest_bytes, manifest_size);
    }
    mem_free(manifest_bytes);
    // Chunks follow in manifest order and stop at the first failed send, since later ones could
    // not be queued on a closing connection.
    for (size_t i = 0; ok && i < stored.size(); i++)
        ok = _chunk_send(network, client, (uint32_t)i, stored[i]);
    if (!ok)
        sv_client_close(client);
    for (_stored_t &s : stored)
        mem_free(s.bytes);
    return ok;
}

static bool _player_join_write(net_buffer_t *buffer, const void *packet)
{
    return packet_player_join_write(buffer, (const packet_player_join_t *)packet);
}

static void _join_fill(const sv_client_t *client, packet_player_join_t *join)
{
    memset(join, 0, sizeof(*join));
    memcpy(join->uuid, client->uuid, 16);
    memcpy(join->name, client->name, sizeof(join->name));
    join->x = client->x;
    join->y = client->y;
    join->z = client->z;
    join->yaw = client->yaw;
    join->pitch = client->pitch;
    join->dimension = client->dimension;
}

// Introduces the new player and the others to each other in one pass under the mutex: each player
// in game gets the newcomer's record, and the newcomer gets theirs. The newcomer's own packet is
// encoded once and reused.
static void _join_sync(server_network_t *network, sv_client_t *client)
{
    uint8_t bytes[160];
    thread_mutex_lock(&network->mutex);
    packet_player_join_t join;
    _join_fill(client, &join);
    net_buffer_t own = net_buffer_writer(bytes, sizeof(bytes));
    bool own_ok = _player_join_write(&own, &join);
    for (uint64_t i = 0; i < network->client_count; i++) {
        sv_client_t *other = network->clients[i];
        if (other == client || !sv_client_in_game(other))
            continue;
        if (own_ok)
            sv_client_send_locked(other, PACKET_PLAYER_JOIN, bytes, (size_t)own.position);
        packet_player_join_t theirs;
        _join_fill(other, &theirs);
        uint8_t other_bytes[160];
        net_buffer_t b = net_buffer_writer(other_bytes, sizeof(other_bytes));
        // Independent of own_ok: a failure to encode one record leaves out that record and not the
        // rest of the exchange.
        if (_player_join_write(&b, &theirs))
            sv_client_send_locked(client, PACKET_PLAYER_JOIN, other_bytes, (size_t)b.position);
    }
    thread_mutex_unlock(&network->mutex);
}

void sv_assets_request_handle(server_network_t *network, sv_client_t *client, net_buffer_t *payload)
{
    packet_assets_request_t request;
    // A request before the handshake is refused without being decoded, because the state test
    // comes first. On success the request owns allocated memory, which the paths below release
    // with packet_assets_request_free.
    if (client->state == SV_CLIENT_AWAITING_HANDSHAKE || !packet_assets_request_read_alloc(payload, &request)) {
        logger_log(LOG_WARN, _NET_TAG, "Invalid assets request from %s, dropping", client->address);
        sv_client_close(client);
        return;
    }
    char name[64];
    thread_mutex_lock(&network->mutex);
    memcpy(name, client->name, sizeof(name));
    // A player in game has its assets; it may ask again only after the
    // server reloaded them, or one small request would buy the whole stream.
    bool repeat = client->state == SV_CLIENT_IN_GAME && client->assets_epoch == network->assets_epoch;
    // The move to syncing happens even if the server is not ready. The client is then sent back to
    // loading and its next request continues from this state.
    if (client->state == SV_CLIENT_AUTHENTICATED)
        client->state = SV_CLIENT_SYNCING;
    bool ready = network->ready;
    // The epoch is noted only when the assets will really be sent. Noting it for a request
    // answered with a loading status would make a later one look like a repeat. Example: a player
    // synced at epoch 1 may ask again at 3, after one reload.
    if (!repeat && ready)
        client->assets_epoch = network->assets_epoch;
    thread_mutex_unlock(&network->mutex);
    if (repeat) {
        logger_log_throttled(&_throttle_resync, 5000, LOG_WARN, _NET_TAG,
                             "Assets request from %s while in game, ignoring", client->address);
        packet_assets_request_free(&request);
        return;
    }
    if (!ready) {
        // The client asked too early, perhaps because a reload began after its last status.
        // Sending the current status tells it to wait, and the connection stays open.
        packet_server_status_t status;
        sv_status_current_get(network, &status);
        uint8_t bytes[256];
        net_buffer_t b = net_buffer_writer(bytes, sizeof(bytes));
        if (_status_write(&b, &status))
            sv_client_send(network, client, PACKET_SERVER_STATUS, bytes, (size_t)b.position);
        logger_log(LOG_WARN, _NET_TAG, "Assets request from %s before ready, sent it back to loading",
                   client->address);
        packet_assets_request_free(&request);
        return;
    }
    uint64_t key = _asset_set_key(network);
    bool streamed;
    // Zero is also the key of a failed collection, so it must not count as a match. A request
    // without a set key goes through the full comparison of bundle keys.
    if (request.asset_set_key != 0 && request.asset_set_key == key) {
        // An empty manifest is still sent, so the client sees the same sequence of packets whether
        // or not there was something to stream.
        packet_assets_manifest_t empty{};
        uint8_t bytes[16];
        net_buffer_t b = net_buffer_writer(bytes, sizeof(bytes));
        streamed = _manifest_write(&b, &empty) &&
                   sv_client_send(network, client, PACKET_ASSETS_MANIFEST, bytes, (size_t)b.position);
        if (streamed)
            logger_log(LOG_INFO, _NET_TAG, "'%s' is already asset-synced, nothing to stream", name);
    } else {
        streamed = _assets_stream(network, client, name, &request);
    }
    packet_assets_request_free(&request);
    if (!streamed) {
        sv_client_close(client);
        return;
    }
    registries_t *registries = registries_instance_get();
    size_t size = 0;
    uint8_t *bytes = registries ? sv_packet_encode_alloc(_registries_write, registries, &size) : nullptr;
    if (!bytes) {
        logger_log(LOG_ERROR, _NET_TAG, "Failed to serialize REGISTRY_SYNC for %s", name);
        sv_client_close(client);
        return;
    }
    bool ok = sv_client_send(network, client, PACKET_REGISTRY_SYNC, bytes, size);
    mem_free(bytes);
    uint8_t table[NET_CHANNELS_TABLE_MAX];
    net_buffer_t t = net_buffer_writer(table, sizeof(table));
    // The channel table is optional: if it cannot be written, the packet is left out and the sync
    // goes on. A failed send, in contrast, ends the sync.
    if (ok && net_channels_table_write(&t))
        ok = sv_client_send(network, client, PACKET_PLUGIN_CHANNELS, table, (size_t)t.position);
    if (ok)
        ok = sv_client_send(network, client, PACKET_ASSETS_END, nullptr, 0);
    if (!ok)
        return;
    // The state changes after the end marker is queued. Before that, _dispatch closes a connection
    // that sends chunk requests or moves, and broadcasts to players in game pass it by.
    thread_mutex_lock(&network->mutex);
    if (client->state == SV_CLIENT_SYNCING)
        client->state = SV_CLIENT_IN_GAME;
    thread_mutex_unlock(&network->mutex);
    // The flag was set from the join policy during the handshake, but the client is told only now
    // that it is in game.
    if (client->godmode.load()) {
        uint8_t on[4];
        net_buffer_t g = net_buffer_writer(on, sizeof(on));
        packet_godmode_t packet{1};
        if (packet_godmode_write(&g, &packet))
            sv_client_send(network, client, PACKET_GODMODE, on, (size_t)g.position);
    }
    // Called on the network worker with the mutex released, so a slow callback holds up the
    // network for everyone.
    if (network->callbacks.player_ready.fn)
        network->callbacks.player_ready.fn(client->uuid, network->callbacks.player_ready.user);
    char *motd = config_string_get("server.motd");
    // The message of the day goes to this player alone, before the public join line. The string is
    // owned here and freed whether or not it was sent.
    if (motd && motd[0])
        server_network_message_send(network, client->uuid, "", motd);
    mem_free(motd);
    char text[160];
    // Two versions of one line: with colour markup for the chat, plain for sv_chat_line. A name of
    // at most 63 characters makes the longer one 91, well within the buffer.
    snprintf(text, sizeof(text), "<c #8f8>%s</c> joined the game", name);
    server_network_message_send(network, nullptr, "", text);
    snprintf(text, sizeof(text), "%s joined the game", name);
    sv_chat_line(text, 87);
    // Comes after the state change, so that players who receive the record learn of somebody who
    // is already in game.
    _join_sync(network, client);
}
