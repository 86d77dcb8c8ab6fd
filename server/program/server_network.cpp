// Server network session: creation, the network worker (poll, accept,
// receive, flush, time-outs, removal) and packet dispatch. The handshake and
// asset streaming live in server_handshake.cpp, datagrams, chat and the send
// operations in server_send.cpp.
#include "server/program/server_network.h"
#include "server/world/sv_requests.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/events.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "net/net_channels.h"
#include "net/packet_types.h"

// Owns the sockets, the client list and the single worker thread that drives them. Each pass polls
// the sockets, accepts connections, feeds received frames through _dispatch, flushes the send
// queues and finally sweeps out closing or silent clients. Other threads queue data or set flags
// under the network mutex and wake the worker through an eventfd. Closing is a mark, and memory is
// released later by the sweep or at destruction, so pointers taken during a pass stay valid until
// its end. Create starts the worker, stop joins it, and destroy does both the stop and the
// clean-up.
#define _NET_TAG "NetServer"
// The longest wait in one poll, and also the pause after a failed pass. It bounds how late the
// worker notices time-outs, the stop flag or, without a wake descriptor, newly queued data.
#define _POLL_MS 50
#define _HANDSHAKE_TIMEOUT_MS 10000u
#define _IDLE_TIMEOUT_MS 30000u
// A stranger gets this much frame before its handshake, not 8 MiB.
#define _PREHANDSHAKE_PAYLOAD_CAP 0x10000u
// Connections still in their handshake, on top of the players.
#define _PENDING_MAX 64u
// Frames read from one connection per pass, so one peer cannot hold the worker.
#define _PASS_FRAME_BUDGET 256u
// How long the listener is left out of the poll after the process ran out of descriptors.
#define _ACCEPT_BACKOFF_MS 500u

static log_throttle_t _throttle_refused;
static log_throttle_t _throttle_descriptors;

// PLAYER_STATE as a datagram to every other player in game.
static void _guard_relay(void *session, const uint8_t uuid[16], const packet_player_state_t *state)
{
    server_network_t *n = (server_network_t *)session;
    uint8_t bytes[SERVER_DATAGRAM_PAYLOAD_MAX];
    // Encoded once before the lock is taken, so the mutex covers just the loop over the
    // recipients.
    net_buffer_t w = net_buffer_writer(bytes, sizeof(bytes));
    if (!packet_player_state_write(&w, state))
        return;
    thread_mutex_lock(&n->mutex);
    for (uint64_t i = 0; i < n->client_count; i++) {
        sv_client_t *other = n->clients[i];
        // The sender is recognised by its id, not by its connection, because the guard passes no
        // client pointer.
        if (other->state != SV_CLIENT_IN_GAME || other->closing.load() || memcmp(other->uuid, uuid, 16) == 0)
            continue;
        sv_datagram_send_locked(n, other, PACKET_PLAYER_STATE, bytes, (size_t)w.position);
    }
    thread_mutex_unlock(&n->mutex);
}

// The server's record back to a player whose move it did not take as sent.
static void _guard_correct(void *session, const uint8_t uuid[16], const packet_player_move_t *move)
{
    uint8_t bytes[PACKET_PLAYER_MOVE_SIZE];
    net_buffer_t w = net_buffer_writer(bytes, sizeof(bytes));
    if (packet_player_move_write(&w, move))
        server_network_send_reliable((server_network_t *)session, uuid, PACKET_PLAYER_MOVE, bytes, (size_t)w.position);
}

// Gathers what the request handlers need from the network, so they work through pointers and
// callbacks instead of the network type. It is filled anew for each packet in _dispatch and lives
// on the stack there.
void sv_guard_session_fill(server_network_t *network, sv_guard_session_t *session)
{
    *session = sv_guard_session_t{};
    session->mutex = &network->mutex;
    session->chunk_request = network->callbacks.chunk_request.fn;
    session->chunk_request_user = network->callbacks.chunk_request.user;
    session->height_request = network->callbacks.height_request.fn;
    session->height_request_user = network->callbacks.height_request.user;
    session->move_validate = network->callbacks.move_validate.fn;
    session->move_validate_user = network->callbacks.move_validate.user;
    session->relay = _guard_relay;
    session->correct = _guard_correct;
    // Handed back as the untyped first argument of _guard_relay and _guard_correct, which cast it
    // to the network again.
    session->session = network;
}

// Cuts the text to the capacity, ends it with a zero byte and treats null as an empty string.
static void _text_copy(char *destination, size_t capacity, const char *text)
{
    snprintf(destination, capacity, "%s", text ? text : "");
}

// Depends on the order of the state values: awaiting the handshake must stay the lowest. A kicked
// client still passes, so it can be sent data until it is closed.
bool sv_client_past_handshake(const sv_client_t *client)
{
    return client->state > SV_CLIENT_AWAITING_HANDSHAKE && !client->closing.load();
}

bool sv_client_in_game(const sv_client_t *client)
{
    return client->state == SV_CLIENT_IN_GAME && !client->closing.load();
}

// Stricter than sv_client_past_handshake: a kicked client no longer takes up a player slot, even
// though its connection may still be draining.
bool sv_client_counts(const sv_client_t *client)
{
    return client->state > SV_CLIENT_AWAITING_HANDSHAKE && !client->closing.load() && !client->kick.load();
}

uint16_t sv_client_count_locked(server_network_t *network)
{
    uint32_t count = 0;
    for (uint64_t i = 0; i < network->client_count; i++)
        if (sv_client_counts(network->clients[i]))
            count++;
    // Saturates instead of wrapping: 70000 clients would be reported as 65535, not as 4464.
    return count > 0xFFFF ? 0xFFFF : (uint16_t)count;
}

// Call with the mutex held, and use the result no longer than that unless on the worker, which is
// the thread that frees clients. Null ids, closing clients and replaced sessions give no match.
sv_client_t *sv_client_find_locked(server_network_t *network, const uint8_t *uuid)
{
    if (!uuid)
        return nullptr;
    for (uint64_t i = 0; i < network->client_count; i++) {
        sv_client_t *client = network->clients[i];
        if (sv_client_past_handshake(client) && !client->replaced && memcmp(client->uuid, uuid, 16) == 0)
            return client;
    }
    return nullptr;
}

// Only sets a flag, so it may be called repeatedly and from deep inside a handler. The worker's
// sweep removes and frees the client afterwards.
void sv_client_close(sv_client_t *client)
{
    client->closing.store(1);
}

// Needs the network mutex, which guards the send queue. True means queued, not delivered. False
// means the connection is closing, either already before the call or because the queue refused the
// data.
bool sv_client_send_locked(sv_client_t *client, uint16_t type, const void *payload, size_t size)
{
    if (client->closing.load())
        return false;
    if (!net_stream_out_append(&client->stream, type, payload, size)) {
        // A full queue said so itself; anything else would close silently.
        if (!client->stream.not_draining)
            logger_log(LOG_WARN, _NET_TAG, "Could not queue %zu bytes of packet type %u for %s:%u, closing",
                       size, (unsigned)type, client->address, (unsigned)client->tcp_port);
        sv_client_close(client);
        return false;
    }
    // Without this the data would wait until the current poll ends by itself, up to 50 ms.
    sv_worker_wake(client->network);
    return true;
}

bool sv_client_send(server_network_t *network, sv_client_t *client, uint16_t type, const void *payload,
                    size_t size)
{
    thread_mutex_lock(&network->mutex);
    bool ok = sv_client_send_locked(client, type, payload, size);
    thread_mutex_unlock(&network->mutex);
    return ok;
}

// Encodes into a buffer that doubles after each failure, from 4096 bytes up to 8388608 on the
// twelfth attempt. The writer is run again from the start each time, so it must not have side
// effects. The caller frees the result with mem_free; null leaves the size at 0.
uint8_t *sv_packet_encode_alloc(sv_packet_write_fn_t write, const void *packet, size_t *size)
{
    *size = 0;
    size_t capacity = 4096;
    for (int attempt = 0; attempt < 12; attempt++, capacity *= 2) {
        uint8_t *bytes = (uint8_t *)mem_alloc(capacity);
        if (!bytes)
            return nullptr;
        net_buffer_t buffer = net_buffer_writer(bytes, capacity);
        // Both tests are needed before the size is trusted: the writer's own result and the state
        // of the buffer.
        if (write(&buffer, packet) && net_buffer_ok(&buffer)) {
            *size = (size_t)buffer.position;
            return bytes;
        }
        mem_free(bytes);
    }
    return nullptr;
}

// Copies everything the event needs, so it remains usable after the client itself has been freed.
// The sweep relies on that for departures.
void sv_client_event_fill(const sv_client_t *client, net_client_event_t *event)
{
    memset(event, 0, sizeof(*event));
    memcpy(event->uuid, client->uuid, 16);
    memcpy(event->name, client->name, sizeof(event->name));
    memcpy(event->address, client->address, sizeof(event->address));
    event->tcp_port = client->tcp_port;
    event->x = client->x;
    event->y = client->y;
    event->z = client->z;
    event->dimension = client->dimension;
}

// Removes control characters in place; the output never gets ahead of the input, so no second
// buffer is needed. Bytes from 128 up are kept, which leaves UTF-8 text intact. A tab between a
// and b simply disappears, giving ab.
void sv_text_clean(char *text)
{
    if (!text)
        return;
    char *out = text;
    for (const char *in = text; *in; in++) {
        unsigned char c = (unsigned char)*in;
        if (c >= 32 && c != 127)
            *out++ = (char)c;
    }
    *out = '\0';
}

// The socket belongs to the client and goes with it. The client must already be out of the list,
// or the worker stopped, as in server_network_destroy.
static void _client_free(sv_client_t *client)
{
    net_stream_buffers_free(&client->stream);
    socket_destroy(client->stream.socket);
    delete client;
}

// Test knobs: "MAPLORN_TEST_NET_TIMEOUTS=<before handshake ms>,<after ms>"
// and "MAPLORN_TEST_NET_OUT_CAP=<bytes>".
static void _knobs_read(server_network_t *network)
{
    // Defaults are written first, so an absent or unusable setting leaves the normal values.
    network->handshake_timeout_ms = _HANDSHAKE_TIMEOUT_MS;
    network->idle_timeout_ms = _IDLE_TIMEOUT_MS;
    network->out_cap = SV_OUT_CAP;
    const char *cap = getenv("MAPLORN_TEST_NET_OUT_CAP");
    if (cap && strtoull(cap, nullptr, 10) > 0)
        network->out_cap = strtoull(cap, nullptr, 10);
    const char *knob = getenv("MAPLORN_TEST_NET_TIMEOUTS");
    if (!knob)
        return;
    char *end = nullptr;
    unsigned long long before = strtoull(knob, &end, 10);
    if (end && *end == ',') {
        unsigned long long after = strtoull(end + 1, nullptr, 10);
        // The two time-outs are taken together or not at all: 500,2000 sets both, while 500 alone,
        // or 500,0, changes neither.
        if (before > 0 && after > 0) {
            network->handshake_timeout_ms = before;
            network->idle_timeout_ms = after;
        }
    }
}

// ---- packet dispatch ----

struct _dispatch_ctx_t {
    // Carried through net_stream_recv as its user pointer, to give the dispatcher its network and
    // connection.
    server_network_t *network;
    sv_client_t *client;
};

// Handles one complete frame and returns whether reading should go on. It runs on the worker with
// the mutex released, so handlers take the lock themselves. They report a fatal problem by closing
// the client, which the return value picks up.
static bool _dispatch(uint16_t type, const uint8_t *payload, uint32_t length, void *user)
{
    _dispatch_ctx_t *ctx = (_dispatch_ctx_t *)user;
    server_network_t *n = ctx->network;
    sv_client_t *c = ctx->client;
    net_buffer_t b = net_buffer_reader(payload, length);
    c->pass_frames++;
    switch (type) {
    case PACKET_HANDSHAKE_REQUEST:
        sv_handshake_handle(n, c, &b);
        break;
    case PACKET_REGISTRY_SYNC:
        logger_log(LOG_DEBUG, _NET_TAG, "Packet type %u from %s not implemented yet, ignoring", (unsigned)type,
                   c->address);
        break;
    case PACKET_ASSETS_REQUEST:
        sv_assets_request_handle(n, c, &b);
        break;
    case PACKET_PING:
        sv_ping_handle(n, c, &b);
        break;
    case PACKET_CHUNK_REQUEST:
    case PACKET_HEIGHT_REGION_REQUEST:
    case PACKET_PLAYER_MOVE: {
        // These requests need a player with a position in the world, so sending them too early
        // ends the connection. The texts keep the three cases apart in the log.
        if (c->state != SV_CLIENT_IN_GAME) {
            logger_log(LOG_WARN, _NET_TAG,
                       type == PACKET_CHUNK_REQUEST          ? "Invalid chunk request from %s, dropping"
                       : type == PACKET_HEIGHT_REGION_REQUEST ? "Invalid height request from %s, dropping"
                                                              : "Invalid player move from %s, dropping",
                       c->address);
            sv_client_close(c);
            break;
        }
        sv_guard_session_t guard;
        sv_guard_session_fill(n, &guard);
        bool decoded = type == PACKET_CHUNK_REQUEST          ? sv_chunk_request_handle(&guard, c, &b)
                       : type == PACKET_HEIGHT_REGION_REQUEST ? sv_height_request_handle(&guard, c, &b)
                                                              : sv_player_move_handle(&guard, c, &b);
        // False from a guard handler is treated as a payload that could not be decoded, which
        // closes the connection.
        if (!decoded)
            sv_client_close(c);
        break;
    }
    case PACKET_COMMAND_REQUEST:
        sv_command_handle(n, c, &b);
        break;
    case PACKET_COMMAND_RUN:
        sv_command_run_handle(n, c, &b);
        break;
    case PACKET_MESSAGE:
        // A chat message that arrives before the player is in game is dropped without a log line,
        // and the connection stays open. Plugin packets below are treated alike.
        if (c->state == SV_CLIENT_IN_GAME)
            sv_message_handle(n, c, &b);
        break;
    case PACKET_BLOCK_ACTION:
        sv_block_action_handle(n, c, &b);
        break;
    case PACKET_LAYER_ACTION:
        sv_layer_action_handle(n, c, &b);
        break;
    case PACKET_ITEM_USE:
        sv_item_use_handle(n, c, &b);
        break;
    case PACKET_ITEM_PLACE:
        sv_item_place_handle(n, c, &b);
        break;
    case PACKET_ITEM_PICKUP:
        sv_item_pickup_handle(n, c, &b);
        break;
    case PACKET_BLOCK_ENTITY_INTERACT:
        sv_block_entity_interact_handle(n, c, &b);
        break;
    case PACKET_GODMODE:
        sv_godmode_handle(n, c, &b);
        break;
    case PACKET_PLAYER_RENAME:
        sv_player_rename_handle(n, c, &b);
        break;
    case PACKET_BLOCK_PHYSICS_QUERY:
        sv_block_physics_query_handle(n, c, &b);
        break;
    case PACKET_INVENTORY_SET:
        sv_inventory_set_handle(n, c, &b);
        break;
    case PACKET_SLOT_MOVE:
        sv_slot_move_handle(n, c, &b);
        break;
    case PACKET_PLUGIN:
        if (c->state == SV_CLIENT_IN_GAME)
            net_channels_receive(c->uuid, &b);
        break;
    default:
        // An unknown type is taken as a broken or foreign peer and closes the connection, unlike
        // the registry packet above, which is known and merely ignored.
        logger_log(LOG_WARN, _NET_TAG, "Unknown packet type %u from %s, dropping", (unsigned)type, c->address);
        sv_client_close(c);
        break;
    }
    // Stops on closing, on a kick or when the budget is used up. The 256th frame of a pass is
    // still handled, then this returns false because 256 is not below 256.
    return !c->closing.load() && !c->kick.load() && c->pass_frames < _PASS_FRAME_BUDGET;
}

// ---- the worker ----

static bool _poll_reserve_locked(server_network_t *network, uint64_t entries)
{
    if (entries <= network->poll_capacity)
        return true;
    uint64_t capacity = network->poll_capacity ? network->poll_capacity : 32;
    while (capacity < entries)
        capacity *= 2;
    socket_poll_entry_t *poll =
        (socket_poll_entry_t *)mem_realloc_q(network->poll, (size_t)capacity * sizeof(socket_poll_entry_t));
    if (!poll)
        return false;
    network->poll = poll;
    sv_client_t **polled = (sv_client_t **)mem_realloc_q(network->polled, (size_t)capacity * sizeof(sv_client_t *));
    if (!polled)
        return false;
    network->polled = polled;
    network->poll_capacity = capacity;
    return true;
}

// Closing connections count as well until the sweep removes them, since they still hold a
// descriptor.
static uint32_t _pending_count_locked(server_network_t *network)
{
    uint32_t pending = 0;
    for (uint64_t i = 0; i < network->client_count; i++)
        if (network->clients[i]->state == SV_CLIENT_AWAITING_HANDSHAKE)
            pending++;
    return pending;
}

// Doubles the list from 16 when it is full. On false the list is unchanged and the caller still
// owns the client.
static bool _client_append_locked(server_network_t *network, sv_client_t *client)
{
    if (network->client_count == network->client_capacity) {
        uint64_t capacity = network->client_capacity ? network->client_capacity * 2 : 16;
        sv_client_t **grown =
            (sv_client_t **)mem_realloc_q(network->clients, (size_t)capacity * sizeof(sv_client_t *));
        if (!grown)
            return false;
        network->clients = grown;
        network->client_capacity = capacity;
    }
    network->clients[network->client_count++] = client;
    return true;
}

// Takes connections until the listener has none left; it is non-blocking, so the loop ends instead
// of waiting. Per connection, the socket is owned here until it is placed in a client.
static void _accept_all(server_network_t *network)
{
    for (;;) {
        char address[46] = "";
        uint16_t port = 0;
        int32_t status = 0;
        socket_t *socket = socket_accept_status(network->listener, address, sizeof(address), &port, &status);
        if (!socket) {
            if (status == SOCKET_NO_DESCRIPTORS) {
                // The connection stays pending, so the listener would wake every
                // poll: rest it until some descriptors may be free again.
                network->accept_resume_ms = time_monotonic_ms_get() + _ACCEPT_BACKOFF_MS;
                logger_log_throttled(&_throttle_descriptors, 5000, LOG_WARN, _NET_TAG,
                                     "Out of file descriptors, not accepting connections for %u ms",
                                     _ACCEPT_BACKOFF_MS);
            }
            return;
        }
        // The worker serves all connections on one thread, so a socket that could block must not
        // get in.
        if (!socket_nonblocking_set(socket, true)) {
            socket_destroy(socket);
            continue;
        }
        thread_mutex_lock(&network->mutex);
        // Two limits apply: all connections together, and those without a handshake. With 8
        // players allowed, 72 connections may exist, of which no more than 64 are pending. Peers
        // that do not finish the handshake thus cannot use up the room meant for players.
        bool full = network->client_count >= (uint64_t)network->max_players + _PENDING_MAX ||
                    _pending_count_locked(network) >= _PENDING_MAX;
        thread_mutex_unlock(&network->mutex);
        if (full) {
            logger_log_throttled(&_throttle_refused, 5000, LOG_WARN, _NET_TAG,
                                 "Too many connections, refusing %s:%u", address, (unsigned)port);
            socket_destroy(socket);
            continue;
        }
        sv_client_t *client = new (std::nothrow) sv_client_t{};
        if (!client) {
            socket_destroy(socket);
            // Out of memory ends this round. Connections not yet accepted stay with the listener
            // for a later pass.
            return;
        }
        uint64_t now = time_monotonic_ms_get();
        // Ownership of the socket passes to the client here, so the failure path below frees the
        // client and not the socket separately.
        client->stream.socket = socket;
        client->network = network;
        client->stream.payload_cap = _PREHANDSHAKE_PAYLOAD_CAP;
        client->stream.out_cap = network->out_cap;
        // Both clocks start at the accept, so a peer that sends nothing is not seen as silent
        // since time zero.
        client->stream.last_receive = now;
        client->accepted_ms = now;
        client->state = SV_CLIENT_AWAITING_HANDSHAKE;
        _text_copy(client->address, sizeof(client->address), address);
        client->tcp_port = port;
        // The client is complete before it enters the list, because other threads may look at it
        // as soon as the mutex is released.
        thread_mutex_lock(&network->mutex);
        bool added = _client_append_locked(network, client);
        thread_mutex_unlock(&network->mutex);
        if (!added) {
            _client_free(client);
            return;
        }
        logger_log(LOG_DEBUG, _NET_TAG, "Connection from %s:%u, awaiting handshake", address, (unsigned)port);
    }
}

// Removes a closing connection that was past the handshake: the departure is
// told to the world and the other players. Called with the mutex released.
static void _client_departure_announce(server_network_t *network, const net_client_event_t *event)
{
    logger_log(LOG_INFO, _NET_TAG, "Player '%s' disconnected (%s:%u)", event->name, event->address,
               (unsigned)event->tcp_port);
    // Works from the event copy, after the client has left the list, so the broadcasts below do
    // not try to reach the departed connection.
    if (network->event_disconnected != EVENTS_TYPE_INVALID)
        events_dispatch(network->event_disconnected, event, sizeof(*event));
    packet_player_leave_t leave{};
    memcpy(leave.uuid, event->uuid, 16);
    uint8_t bytes[32];
    net_buffer_t b = net_buffer_writer(bytes, sizeof(bytes));
    if (packet_player_leave_write(&b, &leave))
        server_network_broadcast_reliable_except(network, nullptr, PACKET_PLAYER_LEAVE, bytes, (size_t)b.position);
    char text[160];
    snprintf(text, sizeof(text), "<c #f88>%s</c> left the game", event->name);
    server_network_message_send(network, nullptr, "", text);
    snprintf(text, sizeof(text), "%s left the game", event->name);
    sv_chat_line(text, 87);
}

// Silence is counted up to polled_ms, taken before this pass's poll, not up to
// now: bytes that came while the worker was held (a dispatch waiting on the
// world) still wait unread in the socket, and are no silence.
static void _sweep(server_network_t *network, uint64_t polled_ms)
{
    // Works in two steps: mark the silent connections as closing, then remove whatever is marked,
    // whoever marked it.
    thread_mutex_lock(&network->mutex);
    for (uint64_t i = 0; i < network->client_count; i++) {
        sv_client_t *c = network->clients[i];
        if (c->closing.load())
            continue;
        bool pending = c->state == SV_CLIENT_AWAITING_HANDSHAKE;
        uint64_t limit = pending ? network->handshake_timeout_ms : network->idle_timeout_ms;
        // Read or accepted since then: no silence observed yet.
        uint64_t since = polled_ms > c->stream.last_receive ? polled_ms - c->stream.last_receive : 0;
        // Before the handshake the clock runs from the accept, so that a peer
        // cannot hold a slot by trickling bytes.
        if (pending && polled_ms > c->accepted_ms && polled_ms - c->accepted_ms > since)
            since = polled_ms - c->accepted_ms;
        // The limit itself is still allowed. A peer accepted at 1000 with a limit of 10000 is
        // dropped when the poll time reaches 11001, even if its last byte came at 10900. After the
        // handshake that same byte would have restarted the count.
        if (since > limit) {
            logger_log(LOG_INFO, _NET_TAG, "Connection %s:%u timed out", c->address, (unsigned)c->tcp_port);
            sv_client_close(c);
        }
    }
    uint64_t i = 0;
    while (i < network->client_count) {
        sv_client_t *c = network->clients[i];
        if (!c->closing.load()) {
            i++;
            continue;
        }
        // The last client moves into the freed place, so the index is not advanced and the moved
        // one is examined next. The order of the list is therefore not stable.
        network->clients[i] = network->clients[--network->client_count];
        // Peers that never got through the handshake were never announced, and a replaced
        // session's player is still connected through the newer one. Both go quietly.
        if (c->state > SV_CLIENT_AWAITING_HANDSHAKE && !c->replaced) {
            net_client_event_t event;
            sv_client_event_fill(c, &event);
            // The announcement sends to other players and runs event handlers, which take the
            // mutex themselves. The index stays usable meanwhile because adding and removing
            // clients both happen on this thread.
            thread_mutex_unlock(&network->mutex);
            _client_departure_announce(network, &event);
            _client_free(c);
            thread_mutex_lock(&network->mutex);
        } else {
            _client_free(c);
        }
    }
    thread_mutex_unlock(&network->mutex);
}

// True on the worker thread alone, so that code shared with other threads can tell where it runs.
static thread_local bool t_sv_worker = false;

// Interrupts the worker's poll. The worker does not wake itself, as it is not waiting while it
// runs this and will flush or poll for writing soon. The exchange lets just the first caller write
// until the worker drains, so many sends cost one system call.
void sv_worker_wake(server_network_t *network)
{
    if (!network || !network->wake || t_sv_worker || network->wake_pending.exchange(1) != 0)
        return;
    const uint64_t one = 1;
    ssize_t wrote = write(network->wake->fd, &one, sizeof one);
    (void)wrote;
}

// The counter is read before the flag is cleared. In the other order, a wake arriving in between
// would be swallowed by the read while the flag stayed set, and later wakes would be suppressed.
// Data queued during the read is still seen, since the pass flushes the clients afterwards.
static void _wake_drain(server_network_t *network)
{
    uint64_t count = 0;
    ssize_t got = read(network->wake->fd, &count, sizeof count);
    (void)got;
    network->wake_pending.store(0);
}

// Listener, game UDP, and the discovery and wake sockets when open: the
// entries before the clients', counted as _worker_pass fills them.
static uint64_t _poll_fixed_count(const server_network_t *network)
{
    return 2u + (network->discovery ? 1u : 0u) + (network->wake ? 1u : 0u);
}

static void _worker_pass(server_network_t *network)
{
    thread_mutex_lock(&network->mutex);
    // Reserved before the entries are filled, because growing moves the arrays. If memory is short
    // the pass is skipped after a pause, and connections stay as they are.
    if (!_poll_reserve_locked(network, _poll_fixed_count(network) + network->client_count)) {
        thread_mutex_unlock(&network->mutex);
        thread_sleep_ms(_POLL_MS);
        return;
    }
    // Taken before the poll and handed to _sweep, so time spent inside handlers is not counted as
    // a peer's silence.
    uint64_t now = time_monotonic_ms_get();
    size_t count = 0;
    socket_poll_entry_t *poll = network->poll;
    size_t listener_index = count;
    // While accepting is suspended the listener stays in the array with no events requested, so
    // the positions of the other entries do not depend on it.
    poll[count++] = {network->listener, now >= network->accept_resume_ms ? (uint32_t)SOCKET_POLL_READ : 0u, 0};
    size_t udp_index = count;
    poll[count++] = {network->udp, SOCKET_POLL_READ, 0};
    // SIZE_MAX marks an optional socket that is not open; the checks after the poll compare with
    // it before using the index.
    size_t discovery_index = SIZE_MAX;
    if (network->discovery) {
        discovery_index = count;
        poll[count++] = {network->discovery, SOCKET_POLL_READ, 0};
    }
    size_t wake_index = SIZE_MAX;
    if (network->wake) {
        wake_index = count;
        poll[count++] = {network->wake, SOCKET_POLL_READ, 0};
    }
    size_t first_client = count;
    for (uint64_t i = 0; i < network->client_count; i++) {
        sv_client_t *c = network->clients[i];
        uint32_t events = SOCKET_POLL_READ;
        // Writing is polled only with data waiting. An idle socket is nearly always writable, and
        // asking regardless would make the poll return at once and spin the thread.
        if (net_stream_unsent_get(&c->stream) > 0)
            events |= SOCKET_POLL_WRITE;
        // Entry first_client + k of the poll array belongs to polled[k]. The copy is needed
        // because the client list may grow during the pass, when new connections are accepted.
        network->polled[count - first_client] = c;
        poll[count++] = {c->stream.socket, events, 0};
    }
    // Released for the wait, so other threads can queue data. The copied pointers stay valid,
    // since clients are freed in the sweep of this same thread.
    thread_mutex_unlock(&network->mutex);

    if (socket_poll(poll, count, _POLL_MS) < 0) {
        thread_sleep_ms(_POLL_MS);
        return;
    }
    if (poll[listener_index].revents & SOCKET_POLL_READ)
        _accept_all(network);
    if (poll[udp_index].revents & SOCKET_POLL_READ)
        sv_datagrams_receive(network, network->udp);
    if (discovery_index != SIZE_MAX && (poll[discovery_index].revents & SOCKET_POLL_READ))
        sv_datagrams_receive(network, network->discovery);
    if (wake_index != SIZE_MAX && poll[wake_index].revents)
        _wake_drain(network);

    for (size_t k = first_client; k < count; k++) {
        sv_client_t *c = network->polled[k - first_client];
        uint32_t revents = poll[k].revents;
        if ((revents & SOCKET_POLL_ERROR) && !c->closing.load()) {
            logger_log(LOG_INFO, _NET_TAG, "Connection %s:%u reset or failed", c->address, (unsigned)c->tcp_port);
            sv_client_close(c);
        }
        // A kicked client is not read any more but still goes on to the flush, so its last packets
        // can leave.
        if (!c->closing.load() && (revents & SOCKET_POLL_READ) && !c->kick.load()) {
            // The frame budget is counted per pass and per connection, so it starts again here.
            c->pass_frames = 0;
            _dispatch_ctx_t ctx = {network, c};
            if (net_stream_recv(&c->stream, _dispatch, &ctx) == NET_STREAM_RECV_CLOSED)
                sv_client_close(c);
        }
        if (c->closing.load())
            continue;
        // Each client is flushed, not just those reported as writable, so replies queued by this
        // pass's handlers go out without another poll. The lock is taken per client to let senders
        // in between.
        thread_mutex_lock(&network->mutex);
        bool drained = false;
        if (!net_stream_flush(&c->stream, &drained)) {
            logger_log(LOG_INFO, _NET_TAG, "Sending to %s:%u failed, closing", c->address, (unsigned)c->tcp_port);
            sv_client_close(c);
        } else if (c->stream.not_draining || (drained && c->kick.load())) {
            sv_client_close(c);
        }
        // Takes back the extra room that _assets_stream granted for a large stream.
        if (drained)
            c->stream.out_cap = network->out_cap;
        thread_mutex_unlock(&network->mutex);
    }
    // Last, because it frees clients that the loop above still refers to.
    _sweep(network, now);
}

// The flag is read between passes, so a stop takes effect after the current pass, including its
// wait of up to 50 ms.
static void *_worker_main(void *arg)
{
    server_network_t *network = (server_network_t *)arg;
    t_sv_worker = true;
    while (network->running.load())
        _worker_pass(network);
    return nullptr;
}

// ---- life cycle ----

static socket_t *_socket_open(const char *address, uint16_t port, int kind)
{
    socket_t *socket = socket_create(SOCKET_FAMILY_IPV4, kind);
    if (!socket)
        return nullptr;
    bool ok = socket_reuse_addr_set(socket, true) && socket_nonblocking_set(socket, true) &&
              socket_bind(socket, address && address[0] ? address : nullptr, port);
    if (ok && kind == SOCKET_KIND_TCP)
        ok = socket_listen(socket, 16);
    if (!ok) {
        socket_destroy(socket);
        return nullptr;
    }
    return socket;
}

server_network_t *server_network_create(const server_network_config_t *config)
{
    if (!config)
        return nullptr;
    server_network_t *network = new (std::nothrow) server_network_t{};
    if (!network)
        return nullptr;
    // A port of 0 means the default port here, not one chosen by the system.
    network->port = config->port ? config->port : SERVER_NETWORK_DEFAULT_PORT;
    _text_copy(network->address, sizeof(network->address), config->address);
    _text_copy(network->name, sizeof(network->name), config->name);
    _text_copy(network->description, sizeof(network->description), config->description);
    _text_copy(network->icon, sizeof(network->icon), config->icon);
    network->max_players = config->max_players;
    network->discoverable = config->discoverable;
    network->tick_rate = config->tick_rate;
    network->callbacks = config->callbacks;
    network->spawn_x = config->spawn_x;
    network->spawn_y = config->spawn_y;
    network->spawn_z = config->spawn_z;
    network->spawn_dimension = config->spawn_dimension;
    memcpy(network->world_uuid, config->world_uuid, 16);
    network->status.phase = 0;
    network->status.progress = -1.0f;
    _text_copy(network->status.text, sizeof(network->status.text), "base:loading.preparing_world");
    network->event_connected = EVENTS_TYPE_INVALID;
    network->event_disconnected = EVENTS_TYPE_INVALID;
    _knobs_read(network);
    if (!thread_mutex_init(&network->mutex)) {
        // Deleted directly, because server_network_destroy would also destroy a mutex that was not
        // set up. Later failures can use it.
        delete network;
        return nullptr;
    }
    network->listener = _socket_open(network->address, network->port, SOCKET_KIND_TCP);
    // TCP and UDP share one port number. UDP is not tried if the listener failed, and both are
    // required.
    network->udp = network->listener ? _socket_open(network->address, network->port, SOCKET_KIND_UDP) : nullptr;
    if (!network->listener || !network->udp) {
        logger_log(LOG_ERROR, _NET_TAG, "Failed to bind port %u", (unsigned)network->port);
        server_network_destroy(network);
        return nullptr;
    }
    // If the game already runs on the discovery port, its UDP socket receives those datagrams too
    // and a second one is not needed. Failing to open the extra socket costs discovery but not the
    // server.
    if (network->discoverable && network->port != SERVER_NETWORK_DISCOVERY_PORT) {
        network->discovery = _socket_open(network->address, SERVER_NETWORK_DISCOVERY_PORT, SOCKET_KIND_UDP);
        if (!network->discovery)
            logger_log(LOG_WARN, _NET_TAG, "Failed to bind discovery port %u, server will not be discoverable",
                       (unsigned)SERVER_NETWORK_DISCOVERY_PORT);
    }
    // Registered before the worker starts, since the worker reads both ids without a lock. An
    // invalid id just means that its event is not dispatched.
    network->event_connected = events_type_register("net:client_connected");
    network->event_disconnected = events_type_register("net:client_disconnected");
    if (network->event_connected == EVENTS_TYPE_INVALID || network->event_disconnected == EVENTS_TYPE_INVALID)
        logger_log(LOG_WARN, _NET_TAG, "Failed to register network events, session notifications are disabled");
    // The wake descriptor is optional. Without it the worker finds queued data when its poll times
    // out. It is non-blocking, so neither the writer nor the drain can hang on it.
    const int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd >= 0) {
        // A socket handle built by hand around the eventfd, so that it fits into the poll array.
        // It is closed and freed by hand in server_network_destroy for the same reason.
        network->wake = (socket_t *)mem_calloc(1, sizeof(socket_t));
        if (network->wake)
            network->wake->fd = wake_fd;
        else
            close(wake_fd);
    }
    // Set before the thread exists; a worker that started first and found 0 would leave its loop
    // at once.
    network->running.store(1);
    network->worker = thread_create(_worker_main, network);
    if (!network->worker) {
        logger_log(LOG_ERROR, _NET_TAG, "Failed to start the network worker thread");
        network->running.store(0);
        server_network_destroy(network);
        return nullptr;
    }
    sv_channels_attach(network);
    bool discovery_on = network->discoverable && (network->discovery || network->port == SERVER_NETWORK_DISCOVERY_PORT);
    logger_log(LOG_INFO, _NET_TAG, "Listening on %s:%u (discovery %s)",
               network->address[0] ? network->address : "0.0.0.0", (unsigned)network->port,
               discovery_on ? "on" : "off");
    return network;
}

// Safe to repeat, since the worker pointer is cleared after the join. It waits for the pass in
// progress, so it must not be called from the worker itself. Clients and sockets stay until the
// destroy.
void server_network_stop(server_network_t *network)
{
    if (!network)
        return;
    network->running.store(0);
    if (network->worker)
        thread_join(network->worker, nullptr);
    network->worker = nullptr;
}

// The worker is joined first; after that the client list can be freed without the mutex. It also
// cleans up a network that server_network_create could not finish. Players still connected are
// dropped without a departure announcement.
void server_network_destroy(server_network_t *network)
{
    if (!network)
        return;
    server_network_stop(network);
    if (network->channels_attached)
        net_channels_transport_detach();
    for (uint64_t i = 0; i < network->client_count; i++)
        _client_free(network->clients[i]);
    mem_free(network->clients);
    mem_free(network->poll);
    mem_free(network->polled);
    socket_destroy(network->listener);
    socket_destroy(network->udp);
    socket_destroy(network->discovery);
    if (network->wake) {
        close(network->wake->fd);
        mem_free(network->wake);
    }
    thread_mutex_destroy(&network->mutex);
    delete network;
    logger_log(LOG_INFO, _NET_TAG, "Server network shut down");
}

uint16_t server_network_client_count_get(server_network_t *network)
{
    if (!network)
        return 0;
    thread_mutex_lock(&network->mutex);
    uint16_t count = sv_client_count_locked(network);
    thread_mutex_unlock(&network->mutex);
    return count;
}

// Only sets the flag; the worker stops reading from that client and closes it once its queue has
// drained. An unknown id does nothing. The departure is then announced by the sweep as for other
// players.
void server_network_client_kick(server_network_t *network, const uint8_t *uuid)
{
    if (!network)
        return;
    thread_mutex_lock(&network->mutex);
    sv_client_t *client = sv_client_find_locked(network, uuid);
    if (client)
        client->kick.store(1);
    thread_mutex_unlock(&network->mutex);
}

// Atomic, so the game can update it without the mutex while the worker copies it into handshake
// responses.
void server_network_world_tick_set(server_network_t *network, uint64_t tick)
{
    if (network)
        network->world_tick.store(tick);
}
