// Client network session: creation and teardown of the one session, connect
// and disconnect, the state helpers, the getters, every send and LAN discovery.
// The worker that reads the sockets lives in client_worker.cpp.
#include "client/session/client_network.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "client/cache/server_cache.h"
#include "client/session/client_assets.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "net/net_channels.h"
#include "net/packet_types.h"
#include "net/packets_conn.h"
#include "net/packets_player.h"

#define _NETCLIENT_TAG "NetClient"
// The limit covers the 6 header bytes as well, so client_network_send_unreliable takes at most
// 1494 bytes of payload.
#define _UDP_MAX 1500u
// This one is in microseconds, 10 seconds in all, because probes are stamped with the microsecond
// clock; the timeouts below are in milliseconds.
#define _PROBE_MAX_AGE_US 10000000ull
#define _CONNECT_TIMEOUT_MS 10000ull
#define _SILENCE_TIMEOUT_MS 30000ull
#define _ASSET_STALL_MS 20000ull

// Set once the worker thread has started and cleared at the start of teardown, so
// client_network_get doesn't hand out a session that is half built or being freed.
static std::atomic<client_network_t *> g_client_network{nullptr};

// The order must match the CLIENT_EVENT_ numbers: client_network_create stores the type registered
// for name i in event_types[i].
static const char *const _event_names[CLIENT_EVENT_COUNT] = {
    "net:server_info",      "net:connection",        "net:message",           "net:godmode",
    "net:command_response", "net:command_manifest", "net:command_run_reply", "net:command_list",
};

// "MAPLORN_TEST_CLIENT_TIMEOUTS=<connect and handshake ms>,<silence ms>[,<asset stall ms>]".
static void _knobs_read(client_network_t *net)
{
    // The defaults go in first, so a missing or unreadable variable leaves a working set of
    // timeouts.
    net->connect_timeout_ms = _CONNECT_TIMEOUT_MS;
    net->silence_timeout_ms = _SILENCE_TIMEOUT_MS;
    net->asset_stall_ms = _ASSET_STALL_MS;
    const char *knob = getenv("MAPLORN_TEST_CLIENT_TIMEOUTS");
    if (!knob)
        return;
    char *end = nullptr;
    unsigned long long connect = strtoull(knob, &end, 10);
    // The first two values count only as a pair, while the stall value stands alone.
    // "5000,15000,8000" sets all three, "5000" without a comma changes nothing, and "0,15000,8000"
    // keeps the first two defaults but still sets the stall time to 8000.
    if (end && *end == ',') {
        char *rest = nullptr;
        unsigned long long silence = strtoull(end + 1, &rest, 10);
        if (connect > 0 && silence > 0) {
            net->connect_timeout_ms = connect;
            net->silence_timeout_ms = silence;
        }
        unsigned long long stall = rest && *rest == ',' ? strtoull(rest + 1, nullptr, 10) : 0;
        if (stall > 0)
            net->asset_stall_ms = stall;
    }
}

// Carries plugin channel data to the server, the only peer a client has, which is why the peer
// argument is ignored. Unreliable data leaves at once as a datagram; reliable data is appended to
// the TCP stream for the worker to send, so true means queued and not delivered.
static bool _client_channels_send(void *user, const uint8_t *peer, bool reliable, const void *data, uint64_t size)
{
    (void)peer;
    client_network_t *net = (client_network_t *)user;
    if (!net || (!data && size > 0))
        return false;
    if (!reliable)
        return client_network_send_unreliable(net, PACKET_PLUGIN, data, (size_t)size);
    bool ok = false;
    thread_mutex_lock(&net->mutex);
    // The socket and state are tested under the same lock as the append, so cl_conn_close can't
    // free the stream buffers in between.
    if (net->stream.socket && net->state > CLIENT_CONN_CONNECTING) {
        ok = net_stream_out_append(&net->stream, PACKET_PLUGIN, data, (size_t)size);
        if (ok)
            net->frames_queued.fetch_add(1);
    }
    thread_mutex_unlock(&net->mutex);
    if (ok)
        cl_worker_wake(net);
    return ok;
}

// The peer counts as present once the state is past connecting, which is the same limit the
// reliable send uses. The record is filled in even when the answer is false.
static bool _client_channels_peer_info(void *user, const uint8_t *peer, net_peer_info_t *out)
{
    (void)peer;
    client_network_t *net = (client_network_t *)user;
    if (!net || !out)
        return false;
    uint8_t state = client_network_state_get(net);
    string_copy(out->name, "server", sizeof out->name);
    out->in_game = state == CLIENT_CONN_IN_GAME;
    return state > CLIENT_CONN_CONNECTING;
}

// Also used for a session that was only partly built, hence the null checks on the sockets and the
// wake handle. It leaves the mutex alone: callers destroy that first, and the worker must have
// ended or never have started.
static void _network_free(client_network_t *net)
{
    if (net->stream.socket)
        socket_destroy(net->stream.socket);
    net_stream_buffers_free(&net->stream);
    if (net->udp)
        socket_destroy(net->udp);
    if (net->wake) {
        // The wake handle wraps an eventfd that socket_create never made, so its descriptor is
        // closed directly and the wrapper freed on its own.
        close(net->wake->fd);
        mem_free(net->wake);
    }
    mem_free(net->probes);
    cl_mirror_free(net);
    cl_players_free(net);
    cl_items_free(net);
    cl_views_free(net);
    // The object was built with placement new in a block from mem_alloc, so the destructor is
    // called by hand before the block goes back.
    net->~client_network_t();
    mem_free(net);
}

// A second call returns the running session instead of building another. Otherwise the parts are
// made in the order mutex, UDP socket, wake handle, events, worker, and a failure of the mutex,
// socket or worker undoes what came before and returns null.
client_network_t *client_network_create(void)
{
    if (client_network_t *existing = g_client_network.load())
        return existing;
    void *block = mem_alloc(sizeof(client_network_t));
    if (!block)
        return nullptr;
    memset(block, 0, sizeof(client_network_t));
    client_network_t *net = new (block) client_network_t();
    if (!thread_mutex_init(&net->mutex)) {
        net->~client_network_t();
        mem_free(net);
        return nullptr;
    }
    _knobs_read(net);
    net->udp = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_UDP);
    // Broadcast has to be allowed on the socket before client_network_discovery_broadcast can use
    // it. Binding to port 0 lets the system pick a free local port.
    if (!net->udp || !socket_broadcast_set(net->udp, true) || !socket_nonblocking_set(net->udp, true) ||
        !socket_bind(net->udp, nullptr, 0)) {
        logger_log(LOG_ERROR, _NETCLIENT_TAG, "Failed to set up the UDP socket");
        thread_mutex_destroy(&net->mutex);
        _network_free(net);
        return nullptr;
    }
    // A failure here isn't fatal: net->wake stays null and cl_worker_wake then does nothing.
    int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd >= 0) {
        net->wake = (socket_t *)mem_alloc(sizeof(socket_t));
        if (net->wake) {
            net->wake->fd = wake_fd;
            net->wake->family = SOCKET_FAMILY_IPV4;
            net->wake->kind = SOCKET_KIND_UDP;
        } else {
            close(wake_fd);
        }
    }
    bool events_ok = true;
    for (int i = 0; i < CLIENT_EVENT_COUNT; i++) {
        net->event_types[i] = events_type_register(_event_names[i]);
        // Failures up to CLIENT_EVENT_CONNECTION raise the warning below; a later event that fails
        // just keeps its invalid type. Creation goes on in both cases.
        if (net->event_types[i] == EVENTS_TYPE_INVALID && i <= CLIENT_EVENT_CONNECTION)
            events_ok = false;
    }
    if (!events_ok)
        logger_log(LOG_WARN, _NETCLIENT_TAG, "Failed to register network events, notifications are disabled");
    // Set before the thread exists, so the worker can't find a 0 on its first look and take it for
    // a shutdown.
    net->running.store(1);
    net->worker = thread_create(cl_worker_main, net);
    if (!net->worker) {
        logger_log(LOG_ERROR, _NETCLIENT_TAG, "Failed to start the network worker thread");
        thread_mutex_destroy(&net->mutex);
        _network_free(net);
        return nullptr;
    }
    g_client_network.store(net);
    // The transport keeps the raw session pointer as its user value, so client_network_destroy has
    // to detach it before the session is freed.
    net_channels_transport_t transport{};
    transport.send = _client_channels_send;
    transport.peer_info = _client_channels_peer_info;
    transport.user = net;
    net_channels_transport_set(&transport);
    logger_log(LOG_INFO, _NETCLIENT_TAG, "Client network manager started");
    return net;
}

client_network_t *client_network_get(void)
{
    return g_client_network.load();
}

// The order matters. New users are cut off first by clearing the global pointer and the channel
// transport, then the worker is told to stop, woken and joined. Only after the join can the mutex
// and the memory go, since the worker uses both. Don't call this from the worker thread, which
// would then wait for itself.
void client_network_destroy(client_network_t *net)
{
    if (!net)
        return;
    client_network_t *expected = net;
    // The global pointer is cleared only if it still points at this session.
    g_client_network.compare_exchange_strong(expected, nullptr);
    cl_cache_shutdown();
    net_channels_transport_set(nullptr);
    net->running.store(0);
    cl_worker_wake(net);
    thread_join(net->worker, nullptr);
    net->worker = nullptr;
    cl_xfer_reset(net);
    thread_mutex_destroy(&net->mutex);
    _network_free(net);
    logger_log(LOG_INFO, _NETCLIENT_TAG, "Client network manager shut down");
}

// Adds 1 to the eventfd counter, which makes the descriptor readable and ends the worker's wait.
// Several wakes before the worker looks simply add up, so callers needn't check whether one is
// already pending.
void cl_worker_wake(client_network_t *net)
{
    if (!net || !net->wake)
        return;
    uint64_t one = 1;
    ssize_t written = write(net->wake->fd, &one, sizeof one);
    (void)written; // a full counter already wakes the poll
}

// Builds the event from a locked copy of the host, port and session id, then dispatches it with
// the mutex released, so a listener may call getters that take the same mutex. The state comes
// from the argument and isn't read back from the session, so the event describes the change that
// caused it.
static void _connection_dispatch(client_network_t *net, uint8_t state, uint8_t status, const char *text,
                                 float progress)
{
    uint32_t type = net->event_types[CLIENT_EVENT_CONNECTION];
    if (type == EVENTS_TYPE_INVALID)
        return;
    net_connection_event_t event{};
    event.state = state;
    event.status = status;
    thread_mutex_lock(&net->mutex);
    string_copy(event.host, net->host, sizeof event.host);
    event.port = net->port;
    memcpy(event.session_uuid, net->session_uuid, 16);
    thread_mutex_unlock(&net->mutex);
    string_copy(event.text, text ? text : "", sizeof event.text);
    event.progress = progress;
    events_dispatch(type, &event, sizeof event);
}

// The state and its time stamp change together, then listeners are told. Setting the same state
// again restarts state_ms and sends another event, which lets a caller report new text or progress
// within one state.
void cl_conn_state_set(client_network_t *net, uint8_t state, uint8_t status, const char *text, float progress)
{
    if (!net)
        return;
    thread_mutex_lock(&net->mutex);
    net->state = state;
    net->state_ms = time_monotonic_ms_get();
    thread_mutex_unlock(&net->mutex);
    _connection_dispatch(net, state, status, text, progress);
}

// Tears a connection down in stages and announces DISCONNECTED last. Because
// client_network_connect refuses to start in another state, no new connection can begin while the
// old one's assets and channel table are still being removed. Host and port are kept, so the final
// event still names the server.
void cl_conn_close(client_network_t *net, uint8_t status, const char *message)
{
    if (!net)
        return;
    char host[46];
    uint16_t port;
    cl_xfer_reset(net);
    thread_mutex_lock(&net->mutex);
    if (net->stream.socket)
        socket_destroy(net->stream.socket);
    net->stream.socket = nullptr;
    net_stream_buffers_free(&net->stream);
    // Cleared before the event goes out, so listeners receive an all-zero session id with the
    // disconnect.
    memset(net->session_uuid, 0, 16);
    // A request that has now been met must not carry over and end the next connection.
    net->disconnect_requested.store(0);
    string_copy(host, net->host, sizeof host);
    port = net->port;
    thread_mutex_unlock(&net->mutex);
    logger_log(LOG_INFO, _NETCLIENT_TAG, "Disconnected from %s:%u: %s", host, port,
               message && message[0] ? message : "closed by client");
    char loaded[sizeof net->loaded_asset_dir];
    thread_mutex_lock(&net->mutex);
    // The name is taken and blanked under one lock, so if two closes overlap only one of them
    // unloads the folder. The unloading itself runs without the mutex.
    string_copy(loaded, net->loaded_asset_dir, sizeof loaded);
    net->loaded_asset_dir[0] = 0;
    thread_mutex_unlock(&net->mutex);
    if (loaded[0] && assets_get() && !assets_folder_unload(loaded))
        logger_log(LOG_WARN, _NETCLIENT_TAG, "Could not unload the server assets from '%s'", loaded);
    net_channels_table_clear();
    cl_conn_state_set(net, CLIENT_CONN_DISCONNECTED, status, message, -1.0f);
}

// The results are string literals, so callers may keep the pointer and needn't free it. A number
// outside the list, such as 9, still gets a usable text.
const char *cl_handshake_status_text(uint8_t status)
{
    switch (status) {
    case 1: return "Version mismatch";
    case 2: return "Server full";
    case 3: return "Banned from this server";
    case 4: return "Rejected by the server";
    case 5: return "Wrong password";
    default: return "Rejected (unknown status)";
    }
}

// Works in two locked steps. The first starts the TCP connect and resets the session while the new
// socket stays in a local variable; the second hands that socket to the stream after listeners
// have heard of CONNECTING. True means the attempt has started, and its outcome arrives later as a
// connection event.
bool client_network_connect(client_network_t *net, const char *host, uint16_t port, const uint8_t *uuid,
                            const char *name, const char *password)
{
    if (!net || !host || !host[0] || !name || !name[0] || !uuid)
        return false;
    if (port == 0)
        port = CLIENT_DEFAULT_PORT;
    thread_mutex_lock(&net->mutex);
    // Both are tested because the socket and the state are changed at different moments, here and
    // in cl_conn_close.
    if (net->state != CLIENT_CONN_DISCONNECTED || net->stream.socket) {
        thread_mutex_unlock(&net->mutex);
        logger_log(LOG_WARN, _NETCLIENT_TAG, "Already connected/connecting; disconnect first");
        return false;
    }
    string_copy(net->host, host, sizeof net->host);
    net->port = port;
    socket_t *tcp = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
    // Non-blocking mode is set before connecting, so the mutex isn't held for a whole TCP
    // handshake. The cache folder is named without a world id for now; the handshake answer names
    // it again with one. On failure the state is still DISCONNECTED, so the caller can try again.
    if (!tcp || !cl_cache_dir_build(net, nullptr) || !socket_nonblocking_set(tcp, true) ||
        !socket_connect(tcp, host, port)) {
        if (tcp)
            socket_destroy(tcp);
        thread_mutex_unlock(&net->mutex);
        logger_log(LOG_ERROR, _NETCLIENT_TAG, "Failed to start connecting to %s:%u", host, (unsigned)port);
        return false;
    }
    memcpy(net->player_uuid, uuid, 16);
    string_copy(net->player_name, name, sizeof net->player_name);
    string_copy(net->password, password ? password : "", sizeof net->password);
    net->state = CLIENT_CONN_CONNECTING;
    memset(net->session_uuid, 0, 16);
    // What the last server left behind is wiped here. Without this, tick_rate and world_tick would
    // go on showing the old server's values until the new handshake answer.
    net->session_token = 0;
    net->state_ms = time_monotonic_ms_get();
    net->ping_ms = 0;
    net->rtt_ms = 0;
    net->assets_done = net->registry_done = 0;
    net->asset_rerequests = 0;
    net->reload_requested.store(0);
    net->publish_pending = 0;
    net->tick_rate = 0;
    net->server_tps_x10 = net->tick_ms_x10 = 0;
    net->world_tick = net->world_tick_ms = 0;
    net->world_tick_still = 0;
    net->move_sequence = 0;
    net->godmode_pending = 0;
    net->server_asset_key = 0;
    // The resets ending in _locked run with the mutex already held, whereas
    // cl_mirror_connect_reset is called after the unlock.
    cl_weather_mirror_reset_locked(net);
    cl_players_connect_reset_locked(net);
    cl_items_reset_locked(net, 0);
    cl_views_connect_reset_locked(net);
    net->disconnect_requested.store(0);
    net->disconnect_reason[0] = 0;
    net->frames_queued.store(0);
    net->frames_received.store(0);
    char name_copy[64];
    string_copy(name_copy, net->player_name, sizeof name_copy);
    thread_mutex_unlock(&net->mutex);
    cl_mirror_connect_reset(net);

    logger_log(LOG_INFO, _NETCLIENT_TAG, "Connecting to %s:%u as '%s'", host, (unsigned)port, name_copy);
    // Sent while stream.socket is still null, so listeners learn of the attempt before the
    // connection is handed to the worker.
    _connection_dispatch(net, CLIENT_CONN_CONNECTING, 0, nullptr, -1.0f);

    thread_mutex_lock(&net->mutex);
    net->stream.socket = tcp;
    // Both clocks start again here, so time spent in listeners during the event isn't charged to
    // the new connection.
    uint64_t now = time_monotonic_ms_get();
    net->stream.last_receive = now;
    net->state_ms = now;
    thread_mutex_unlock(&net->mutex);
    cl_worker_wake(net);
    return true;
}

// Only files a request; the closing is left to the worker. The text is stored before the flag is
// raised, so whoever sees the flag also finds the reason that belongs to it. A null text is kept
// as an empty one.
void client_network_disconnect_reason(client_network_t *net, const char *text)
{
    if (!net)
        return;
    thread_mutex_lock(&net->mutex);
    string_copy(net->disconnect_reason, text ? text : "", sizeof net->disconnect_reason);
    thread_mutex_unlock(&net->mutex);
    net->disconnect_requested.store(1);
    cl_worker_wake(net);
}

void client_network_disconnect(client_network_t *net)
{
    client_network_disconnect_reason(net, nullptr);
}

bool client_network_reload(client_network_t *net)
{
    if (!net)
        return false;
    thread_mutex_lock(&net->mutex);
    // The test is a snapshot. True from this method means the request was filed and the worker
    // woken, not that the reload has finished.
    bool in_game = net->state == CLIENT_CONN_IN_GAME && net->stream.socket;
    char host[46];
    string_copy(host, net->host, sizeof host);
    uint16_t port = net->port;
    thread_mutex_unlock(&net->mutex);
    if (!in_game) {
        logger_log(LOG_WARN, _NETCLIENT_TAG, "Reload ignored: not in a game");
        return false;
    }
    logger_log(LOG_INFO, _NETCLIENT_TAG, "Reloading assets from %s:%u", host, (unsigned)port);
    net->reload_requested.store(1);
    cl_worker_wake(net);
    return true;
}

// Splits "host" or "host:port" at the first colon. "lan" gives the default port and "lan:80" gives
// port 80, while "lan:", ":80", "lan:0" and "lan:65536" are refused. Both outputs are written only
// on success, so the caller's old values survive bad input.
bool client_network_address_parse(const char *text, char *host, size_t host_size, uint16_t *port)
{
    if (!text || !text[0] || !host || host_size == 0 || !port)
        return false;
    const char *colon = strchr(text, ':');
    if (!colon) {
        if (strlen(text) >= host_size)
            return false;
        string_copy(host, text, host_size);
        *port = CLIENT_DEFAULT_PORT;
        return true;
    }
    size_t host_length = (size_t)(colon - text);
    // Equality is refused too, because the terminating zero needs a byte: a 46-byte buffer takes a
    // host of 45 characters.
    if (host_length == 0 || host_length >= host_size)
        return false;
    const char *digits = colon + 1;
    // Five digits at most keep the value at or below 99999, so the sum can't overflow before the
    // range check.
    if (!digits[0] || strlen(digits) > 5)
        return false;
    unsigned long value = 0;
    for (const char *c = digits; *c; c++) {
        if (*c < '0' || *c > '9')
            return false;
        value = value * 10 + (unsigned long)(*c - '0');
    }
    if (value < 1 || value > 65535)
        return false;
    memcpy(host, text, host_length);
    host[host_length] = 0;
    *port = (uint16_t)value;
    return true;
}

// --- Getters ---------------------------------------------------------------

uint8_t client_network_state_get(client_network_t *net)
{
    if (!net)
        return CLIENT_CONN_DISCONNECTED;
    // The answer may be out of date once the lock is released, so senders that depend on the
    // state, such as _stream_append, test it again under their own lock.
    thread_mutex_lock(&net->mutex);
    uint8_t state = net->state;
    thread_mutex_unlock(&net->mutex);
    return state;
}

void client_network_stats_get(client_network_t *net, client_network_stats_t *out)
{
    if (!out)
        return;
    // Cleared first, so a null session yields all zeros. While disconnected the host stays blank,
    // but the port and the timings still show the last values held.
    memset(out, 0, sizeof *out);
    if (!net)
        return;
    thread_mutex_lock(&net->mutex);
    out->state = net->state;
    if (net->state != CLIENT_CONN_DISCONNECTED)
        string_copy(out->host, net->host, sizeof out->host);
    out->port = net->port;
    out->rtt_ms = net->rtt_ms;
    out->tick_rate = net->tick_rate;
    // Rates are stored as whole tenths, so 198 becomes 19.8.
    out->server_tps = net->server_tps_x10 / 10.0f;
    out->tick_ms = net->tick_ms_x10 / 10.0f;
    thread_mutex_unlock(&net->mutex);
    // These two are atomics read outside the lock, so they may be slightly newer than the fields
    // above.
    out->frames_queued = net->frames_queued.load();
    out->frames_received = net->frames_received.load();
}

// The pointer leads into the session itself, so the caller must not free it or keep it past
// client_network_destroy.
const char *client_network_cache_dir_get(client_network_t *net)
{
    return net ? net->cache_dir : "";
}

// The number rises by one with each accepted handshake and client_network_connect doesn't reset
// it, so a changed value reveals a new join even on the same server.
int32_t client_network_join_epoch_get(client_network_t *net)
{
    if (!net)
        return 0;
    thread_mutex_lock(&net->mutex);
    int32_t epoch = net->join_epoch;
    thread_mutex_unlock(&net->mutex);
    return epoch;
}

void client_network_spawn_get(client_network_t *net, double *position, uint16_t *dimension)
{
    if (!net)
        return;
    thread_mutex_lock(&net->mutex);
    // Either output may be null when the caller wants just the other. The position needs room for
    // three doubles, and a null session leaves both outputs untouched.
    if (position) {
        position[0] = net->spawn_x;
        position[1] = net->spawn_y;
        position[2] = net->spawn_z;
    }
    if (dimension)
        *dimension = net->spawn_dimension;
    thread_mutex_unlock(&net->mutex);
}

uint32_t client_network_tick_rate_get(client_network_t *net)
{
    if (!net)
        return 0;
    thread_mutex_lock(&net->mutex);
    // Reads 0 from the start of a connect until the handshake is accepted.
    uint32_t rate = net->tick_rate;
    thread_mutex_unlock(&net->mutex);
    return rate;
}

// Estimates the current tick from the last known one and the time since. With tick 1200 at rate
// 20, 250 ms later gives 250 * 20 / 1000 = 5, so 1205; after 40 ms the division yields 0 and the
// tick is still 1200.
uint64_t client_network_world_tick_get(client_network_t *net)
{
    if (!net)
        return 0;
    thread_mutex_lock(&net->mutex);
    uint64_t tick = net->world_tick, at = net->world_tick_ms;
    // A still world is treated as rate 0, which skips the estimate and returns the stored tick.
    uint32_t rate = net->world_tick_still ? 0 : net->tick_rate;
    thread_mutex_unlock(&net->mutex);
    uint64_t now = time_monotonic_ms_get();
    // A zero stamp means no tick has arrived since connecting, and now > at keeps the unsigned
    // subtraction from wrapping.
    if (rate && at && now > at)
        tick += (now - at) * rate / 1000;
    return tick;
}

// --- Sends -----------------------------------------------------------------

// Appends one frame while a TCP socket exists and the state is past
// connecting; in_game_only adds the in-game check of the game's requests.
static bool _stream_append(client_network_t *net, uint16_t type, const void *data, size_t size, bool in_game_only)
{
    bool ok = false;
    thread_mutex_lock(&net->mutex);
    // Tested under the lock that also covers the append, so an earlier unlocked look at the state
    // by a caller doesn't have to be relied on.
    bool state_ok = in_game_only ? net->state == CLIENT_CONN_IN_GAME : net->state > CLIENT_CONN_CONNECTING;
    if (net->stream.socket && state_ok) {
        ok = net_stream_out_append(&net->stream, type, data, size);
        // Counts frames accepted into the buffer, not frames written to the socket.
        if (ok)
            net->frames_queued.fetch_add(1);
    }
    thread_mutex_unlock(&net->mutex);
    if (ok)
        cl_worker_wake(net);
    return ok;
}

// A buffer whose writing failed is dropped whole, so a cut-off record never reaches the stream.
// The position after writing is the frame's length.
static bool _game_buffer_send(client_network_t *net, uint16_t type, const net_buffer_t *buffer)
{
    if (!net_buffer_ok(buffer))
        return false;
    return _stream_append(net, type, buffer->data, (size_t)buffer->position, true);
}

// Writes the record into a buffer of Capacity bytes and queues it on the
// game stream.
template <size_t Capacity, typename Record>
static bool _game_record_send(client_network_t *net, uint16_t type, bool (*writer)(net_buffer_t *, const Record *),
                              const Record *record)
{
    // The bytes live on the stack just for this call, so Capacity has to cover the longest record
    // of its type; one that doesn't fit returns false and nothing is queued.
    uint8_t bytes[Capacity];
    net_buffer_t buffer = net_buffer_writer(bytes, sizeof bytes);
    return writer(&buffer, record) && _game_buffer_send(net, type, &buffer);
}

bool cl_game_send(client_network_t *net, uint16_t type, const void *data, size_t size, bool reliable)
{
    // The unreliable path accepts earlier states as well, so this check is what holds datagrams to
    // a running game. The reliable path repeats it under the lock.
    if (!net || (!data && size > 0) || client_network_state_get(net) != CLIENT_CONN_IN_GAME)
        return false;
    if (reliable)
        return _stream_append(net, type, data, size, true);
    return client_network_send_unreliable(net, type, data, size);
}

// Unlike _stream_append this asks only for a socket and ignores the state, so connection frames
// can be queued while the state is still CONNECTING.
bool cl_conn_queue(client_network_t *net, uint16_t type, const net_buffer_t *buffer)
{
    if (!net || !buffer || !net_buffer_ok(buffer))
        return false;
    bool ok = false;
    thread_mutex_lock(&net->mutex);
    if (net->stream.socket) {
        ok = net_stream_out_append(&net->stream, type, buffer->data, (size_t)buffer->position);
        if (ok)
            net->frames_queued.fetch_add(1);
    }
    thread_mutex_unlock(&net->mutex);
    if (ok)
        cl_worker_wake(net);
    return ok;
}

// Generates a sender that differs from its siblings in packet type, record, writer and buffer size
// alone. The sender refuses null arguments and queues its record on the TCP stream, in game only.
#define _GAME_SEND(fn_name, packet_type, record_type, writer, capacity)                                            \
    bool fn_name(client_network_t *net, const record_type *packet)                                                 \
    {                                                                                                               \
        if (!net || !packet)                                                                                        \
            return false;                                                                                           \
        return _game_record_send<capacity>(net, packet_type, writer, packet);                                      \
    }

_GAME_SEND(client_network_block_action_send, PACKET_BLOCK_ACTION, packet_block_action_t, packet_block_action_write, 32)
_GAME_SEND(client_network_layer_action_send, PACKET_LAYER_ACTION, packet_layer_action_t, packet_layer_action_write, 32)
_GAME_SEND(client_network_item_use_send, PACKET_ITEM_USE, packet_item_use_t, packet_item_use_write, 32)

bool client_network_item_place_send(client_network_t *net, const packet_item_place_t *packet)
{
    if (!net || !packet)
        return false;
    // Encoded here instead of through _game_record_send, so that a record too big for the buffer
    // can be logged apart from a refused send.
    uint8_t bytes[69];
    net_buffer_t buffer = net_buffer_writer(bytes, sizeof bytes);
    if (!packet_item_place_write(&buffer, packet)) {
        logger_log(LOG_WARN, _NETCLIENT_TAG, "Item place did not fit its send buffer (from slot '%s'); not sent",
                   packet->slot);
        return false;
    }
    return _game_buffer_send(net, PACKET_ITEM_PLACE, &buffer);
}

bool client_network_item_pickup_send(client_network_t *net, uint32_t item_id, uint32_t count, uint8_t hand)
{
    if (!net)
        return false;
    packet_item_pickup_t packet{};
    packet.id = item_id;
    packet.count = count;
    packet.hand = hand;
    return _game_record_send<16>(net, PACKET_ITEM_PICKUP, packet_item_pickup_write, &packet);
}

bool client_network_inventory_set_send(client_network_t *net, const char *slot, const char *item, uint32_t count)
{
    // Names that are too long are refused rather than shortened, since a shortened one could mean
    // another slot or item. A null item is allowed and is sent as empty text.
    if (!net || !slot || !slot[0] || strlen(slot) > 31 || (item && strlen(item) > 127))
        return false;
    packet_inventory_set_t packet{};
    string_copy(packet.slot, slot, sizeof packet.slot);
    string_copy(packet.item, item ? item : "", sizeof packet.item);
    packet.count = count;
    // The longest names accepted take 31 + 127 = 158 bytes, which leaves 10 for the count and the
    // writer's own framing.
    return _game_record_send<168>(net, PACKET_INVENTORY_SET, packet_inventory_set_write, &packet);
}

bool client_network_slot_move_send(client_network_t *net, const char *from, const char *to, uint32_t count)
{
    // Both slots must be named, and the 31-character limits leave 72 - 62 = 10 bytes for the rest
    // of the record.
    if (!net || !from || !from[0] || !to || !to[0] || strlen(from) > 31 || strlen(to) > 31)
        return false;
    packet_slot_move_t packet{};
    string_copy(packet.from, from, sizeof packet.from);
    string_copy(packet.to, to, sizeof packet.to);
    packet.count = count;
    return _game_record_send<72>(net, PACKET_SLOT_MOVE, packet_slot_move_write, &packet);
}

bool client_network_command_send(client_network_t *net, uint32_t request_id, const char *line)
{
    if (!net || (line && strlen(line) > 4095))
        return false;
    // The record can hold a line of 4095 characters, so it goes on the heap while the encoded
    // bytes already take 4102 on the stack. It is freed whether or not the send succeeds.
    packet_command_request_t *packet = (packet_command_request_t *)mem_alloc(sizeof(packet_command_request_t));
    if (!packet)
        return false;
    memset(packet, 0, sizeof *packet);
    packet->request_id = request_id;
    string_copy(packet->line, line ? line : "", sizeof packet->line);
    bool ok = _game_record_send<4102>(net, PACKET_COMMAND_REQUEST, packet_command_request_write, packet);
    mem_free(packet);
    return ok;
}

bool client_network_command_run_send(client_network_t *net, uint32_t request_id, const char *text)
{
    // Text of up to 511 characters keeps the record small enough for the stack, unlike the one in
    // client_network_command_send. Null is sent as empty text.
    if (!net || (text && strlen(text) > 511))
        return false;
    packet_command_run_t packet{};
    packet.request_id = request_id;
    string_copy(packet.text, text ? text : "", sizeof packet.text);
    return _game_record_send<518>(net, PACKET_COMMAND_RUN, packet_command_run_write, &packet);
}

bool client_network_godmode_send(client_network_t *net, uint8_t on)
{
    if (!net)
        return false;
    // The request is marked pending before it is sent, so a quick answer can't arrive ahead of the
    // mark. If the frame isn't queued, the mark is taken back below, as no answer will come.
    thread_mutex_lock(&net->mutex);
    net->godmode_requested = on ? 1 : 0;
    net->godmode_pending = 1;
    thread_mutex_unlock(&net->mutex);
    packet_godmode_t packet{};
    packet.on = on ? 1 : 0;
    bool ok = _game_record_send<8>(net, PACKET_GODMODE, packet_godmode_write, &packet);
    if (!ok) {
        thread_mutex_lock(&net->mutex);
        net->godmode_pending = 0;
        thread_mutex_unlock(&net->mutex);
    }
    return ok;
}

bool client_network_rename(client_network_t *net, const char *name)
{
    if (!net || !name || !name[0] || strlen(name) > 63)
        return false;
    // An early way out; _stream_append makes the deciding check under the lock.
    if (client_network_state_get(net) != CLIENT_CONN_IN_GAME)
        return false;
    packet_player_rename_t packet{};
    string_copy(packet.name, name, sizeof packet.name);
    return _game_record_send<88>(net, PACKET_PLAYER_RENAME, packet_player_rename_write, &packet);
}

bool client_network_player_move_send(client_network_t *net, const double *position, const float *velocity, float yaw,
                                     float pitch, uint16_t dimension, uint8_t flags)
{
    if (!net || !position || !velocity)
        return false;
    thread_mutex_lock(&net->mutex);
    // Numbering starts at 1 after each connect and gives moves an order that datagrams alone don't
    // keep. A number is used up even when the send fails, so gaps are normal.
    uint32_t sequence = ++net->move_sequence;
    thread_mutex_unlock(&net->mutex);
    packet_player_move_t packet{};
    packet.x = position[0], packet.y = position[1], packet.z = position[2];
    packet.velocity_x = velocity[0], packet.velocity_y = velocity[1], packet.velocity_z = velocity[2];
    packet.yaw = yaw, packet.pitch = pitch;
    packet.dimension = dimension;
    packet.flags = flags;
    packet.sequence = sequence;
    uint8_t bytes[64];
    net_buffer_t buffer = net_buffer_writer(bytes, sizeof bytes);
    if (!packet_player_move_write(&buffer, &packet))
        return false;
    // client_network_send_unreliable would already accept the handshaking state, so moves are held
    // back here until the game runs.
    if (client_network_state_get(net) != CLIENT_CONN_IN_GAME)
        return false;
    return client_network_send_unreliable(net, PACKET_PLAYER_MOVE, buffer.data, (size_t)buffer.position);
}

bool client_network_send_reliable(client_network_t *net, uint16_t type, const void *data, size_t size)
{
    if (!net || (!data && size > 0))
        return false;
    // Passing false opens this to states past connecting, not just a running game.
    return _stream_append(net, type, data, size, false);
}

// Sends one datagram made of a 2-byte type, the 4-byte session token and the payload. Host, port
// and token are copied under the lock and the send happens outside it. True means the local socket
// took the whole datagram; it may still be lost on the way.
bool client_network_send_unreliable(client_network_t *net, uint16_t type, const void *data, size_t size)
{
    if (!net || (!data && size > 0) || size + 6 > _UDP_MAX)
        return false;
    thread_mutex_lock(&net->mutex);
    // This relies on the numeric order of the states: those from HANDSHAKING to IN_GAME must stay
    // next to each other.
    bool state_ok = net->state >= CLIENT_CONN_HANDSHAKING && net->state <= CLIENT_CONN_IN_GAME;
    uint32_t token = net->session_token;
    char host[46];
    string_copy(host, net->host, sizeof host);
    uint16_t port = net->port;
    thread_mutex_unlock(&net->mutex);
    if (!state_ok)
        return false;
    uint8_t bytes[_UDP_MAX];
    net_buffer_t buffer = net_buffer_writer(bytes, sizeof bytes);
    net_buffer_write_u16(&buffer, type);
    net_buffer_write_u32(&buffer, token);
    if (size > 0)
        net_buffer_write_bytes(&buffer, data, size);
    if (!net_buffer_ok(&buffer))
        return false;
    logger_log(LOG_DEBUG, _NETCLIENT_TAG, "UDP -> %s (%zu bytes)", packet_type_name(type), (size_t)buffer.position);
    return socket_send_to(net->udp, bytes, (size_t)buffer.position, host, port) == (int64_t)buffer.position;
}

// --- Discovery and probes --------------------------------------------------

static bool _discovery_send(client_network_t *net, const char *host, uint16_t port)
{
    // Carries no session token, unlike other datagrams sent here, so it works without a
    // connection.
    uint8_t bytes[16];
    net_buffer_t buffer = net_buffer_writer(bytes, sizeof bytes);
    net_buffer_write_u16(&buffer, PACKET_DISCOVERY_REQUEST);
    if (!packet_discovery_request_write(&buffer) || !net_buffer_ok(&buffer))
        return false;
    return socket_send_to(net->udp, bytes, (size_t)buffer.position, host, port) == (int64_t)buffer.position;
}

void client_network_discovery_broadcast(client_network_t *net)
{
    if (!net)
        return;
    if (!_discovery_send(net, "255.255.255.255", CLIENT_DEFAULT_PORT)) {
        logger_log(LOG_WARN, _NETCLIENT_TAG, "Failed to broadcast the discovery request");
        return;
    }
    thread_mutex_lock(&net->mutex);
    // Stamped only after a successful send. This single time serves the replies of all servers
    // that hear the broadcast.
    net->broadcast_us = time_monotonic_us_get();
    thread_mutex_unlock(&net->mutex);
}

// Notes the send time before the request leaves, so even a very fast reply finds its probe. Probes
// are keyed by host alone: asking the same host again, even on another port, renews its entry
// instead of adding one.
bool client_network_server_query(client_network_t *net, const char *host, uint16_t port)
{
    if (!net || !host || !host[0])
        return false;
    uint64_t now = time_monotonic_us_get();
    thread_mutex_lock(&net->mutex);
    bool recorded = false;
    for (uint32_t i = 0; i < net->probe_count; i++) {
        if (strncmp(net->probes[i].host, host, sizeof net->probes[i].host) == 0) {
            net->probes[i].sent_us = now;
            recorded = true;
            break;
        }
    }
    if (!recorded) {
        // The array grows from 16 to 32, 64 and so on. If memory runs out the old array stays in
        // use and the request is still sent; it just has no probe to time it by.
        if (net->probe_count == net->probe_capacity) {
            uint32_t capacity = net->probe_capacity ? net->probe_capacity * 2 : 16;
            client_probe_t *grown = (client_probe_t *)mem_alloc(capacity * sizeof(client_probe_t));
            if (grown) {
                if (net->probe_count)
                    memcpy(grown, net->probes, net->probe_count * sizeof(client_probe_t));
                mem_free(net->probes);
                net->probes = grown;
                net->probe_capacity = capacity;
            }
        }
        if (net->probe_count < net->probe_capacity) {
            client_probe_t *probe = &net->probes[net->probe_count++];
            string_copy(probe->host, host, sizeof probe->host);
            probe->sent_us = now;
        }
    }
    thread_mutex_unlock(&net->mutex);
    return _discovery_send(net, host, port ? port : CLIENT_DEFAULT_PORT);
}

// Rounds to the nearest millisecond but never below 1, because cl_probe_consume uses 0 for no
// match: 1499 gives 1, 1500 gives 2 and 400 gives 1.
uint32_t cl_rtt_us_to_ms(uint64_t us)
{
    uint64_t ms = (us + 500) / 1000;
    return ms < 1 ? 1 : (uint32_t)(ms > UINT32_MAX ? UINT32_MAX : ms);
}

// Turns a reply from a host into a round-trip time and uses up its probe. The same pass drops
// probes of other hosts older than 10 seconds, while the host's own probe counts whatever its age.
// With no probe left, a recent broadcast is used, and failing that the result is 0.
uint32_t cl_probe_consume(client_network_t *net, const char *host, uint64_t now_us)
{
    if (!net || !host)
        return 0;
    bool matched = false;
    uint64_t age = 0;
    thread_mutex_lock(&net->mutex);
    for (uint32_t i = 0; i < net->probe_count;) {
        client_probe_t *probe = &net->probes[i];
        // A probe stamped after now_us counts as age 0, which avoids an unsigned wrap to a huge
        // age.
        uint64_t probe_age = now_us >= probe->sent_us ? now_us - probe->sent_us : 0;
        bool same = strncmp(probe->host, host, sizeof probe->host) == 0;
        if (same || probe_age > _PROBE_MAX_AGE_US) {
            if (same && !matched) {
                matched = true;
                age = probe_age;
            }
            // The last entry fills the gap and i stays put, so the moved entry is examined next.
            // The order of the probes isn't kept.
            net->probes[i] = net->probes[--net->probe_count];
            continue;
        }
        i++;
    }
    // The broadcast stamp isn't used up, so several servers answering one broadcast each get a
    // time. It stops counting after 10 seconds.
    if (!matched && net->broadcast_us && net->broadcast_us <= now_us &&
        now_us - net->broadcast_us <= _PROBE_MAX_AGE_US) {
        matched = true;
        age = now_us - net->broadcast_us;
    }
    thread_mutex_unlock(&net->mutex);
    return matched ? cl_rtt_us_to_ms(age) : 0;
}
