// Client network worker: the one thread that reads the session's sockets and
// writes its TCP stream. Each pass polls, completes the connection with the
// handshake request, hands every received frame and datagram to its handler by
// connection state, writes the out queue and runs the session's timers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "client/session/client_assets.h"
#include "client/session/client_network.h"
#include "client/world/multiblock_mirror.h"
#include "client/world/weather_mirror.h"
#include "engine/events.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "net/net_channels.h"
#include "net/packet_types.h"
#include "net/packets_conn.h"
#include "net/packets_player.h"

// Runs the session's network loop: it waits on the UDP, wake and TCP sockets and turns what
// arrives into handler calls, events and state changes. TCP frames go through a route table that
// checks the connection state, while game datagrams must come from the connected server's address
// and port. Once the TCP connect completes, the handshake request is queued and the state moves
// on. Replies queued by handlers go out in the flush that follows the read, and timers then look
// after timeouts, stalled asset syncs and pings. Session fields are copied out under the mutex,
// which is released before a connection is closed or a packet queued.
#define _NETCLIENT_TAG "NetClient"
// The longest wait in one poll, so an idle session still runs its timers about 20 times a second.
// It is also the pause after a failed poll.
#define _POLL_MS 50
#define _PING_INTERVAL_MS 5000ull
#define _ASSET_REREQUESTS 3u
#define _UDP_MAX 1500u

typedef void (*_tcp_handler_t)(client_network_t *net, net_buffer_t *reader);

// The pong brings back the time that _timers_run wrote into the ping, so both ends of the
// subtraction come from this machine's clock. Sent at 1000000 and received at 1042000 gives 42000
// microseconds to convert.
static void _pong_apply(client_network_t *net, net_buffer_t *reader)
{
    uint64_t sent = 0;
    if (!packet_ping_read(reader, &sent))
        return;
    uint64_t now = time_monotonic_us_get();
    // The times are unsigned, so a sent time later than now would wrap to a huge delay; such a
    // pong is ignored.
    if (now < sent)
        return;
    thread_mutex_lock(&net->mutex);
    net->rtt_ms = cl_rtt_us_to_ms(now - sent);
    thread_mutex_unlock(&net->mutex);
}

// Returns the server's timestamp unchanged, which is what lets the sender measure its own round
// trip. The answer is only queued here and written by the flush in _tcp_pass.
static void _ping_answer(client_network_t *net, net_buffer_t *reader)
{
    uint64_t sent = 0;
    if (!packet_ping_read(reader, &sent))
        return;
    uint8_t bytes[16];
    net_buffer_t buffer = net_buffer_writer(bytes, sizeof bytes);
    if (packet_ping_write(&buffer, sent))
        cl_conn_queue(net, PACKET_PONG, &buffer);
}

static void _handshake_handle(client_network_t *net, net_buffer_t *reader)
{
    cl_handshake_response_handle(net, reader);
}

// The arrival of the packet is the whole message, so the payload is not read.
static void _assets_end_handle(client_network_t *net, net_buffer_t *reader)
{
    (void)reader;
    cl_assets_end_handle(net);
}

static void _client_message_handle(client_network_t *net, net_buffer_t *reader)
{
    uint32_t type = net->event_types[CLIENT_EVENT_MESSAGE];
    packet_message_t packet{};
    // Without a registered event type the packet is not even parsed.
    if (type == EVENTS_TYPE_INVALID || !packet_message_read(reader, &packet))
        return;
    // Zeroed first, because the event is handed on as the raw bytes of the struct. The strings are
    // copied within the size of the event's own fields.
    net_message_event_t event{};
    event.kind = packet.kind;
    string_copy(event.name, packet.name, sizeof event.name);
    string_copy(event.text, packet.text, sizeof event.text);
    events_dispatch(type, &event, sizeof event);
}

// Dispatches a reply event: the fixed head, then the text with its NUL.
static void _reply_dispatch(uint32_t type, const packet_command_response_t *packet)
{
    if (type == EVENTS_TYPE_INVALID)
        return;
    size_t length = strlen(packet->text);
    // One block holds the head and the text, so the size varies: the text "ok" adds 3 bytes to the
    // head, counting its NUL.
    size_t size = sizeof(net_command_reply_event_t) + length + 1;
    uint8_t *payload = (uint8_t *)mem_alloc(size);
    if (!payload)
        return;
    net_command_reply_event_t head{};
    head.request_id = packet->request_id;
    head.final = packet->final;
    head.error = packet->error;
    memcpy(payload, &head, sizeof head);
    memcpy(payload + sizeof head, packet->text, length + 1);
    events_dispatch(type, payload, size);
    // The block is gone once the dispatch returns, so a listener must not keep a pointer into it.
    mem_free(payload);
}

static void _text_dispatch(uint32_t type, const char *text)
{
    if (type == EVENTS_TYPE_INVALID || !text)
        return;
    // The size counts the NUL, so a listener can read the payload as a C string.
    events_dispatch(type, text, strlen(text) + 1);
}

static void _command_response_handle(client_network_t *net, net_buffer_t *reader)
{
    packet_command_response_t packet{};
    // The event type is tested before the read, because the read allocates and only the path below
    // frees the packet.
    if (net->event_types[CLIENT_EVENT_COMMAND_RESPONSE] == EVENTS_TYPE_INVALID ||
        !packet_command_response_read_alloc(reader, &packet))
        return;
    _reply_dispatch(net->event_types[CLIENT_EVENT_COMMAND_RESPONSE], &packet);
    packet_command_response_free(&packet);
}

// Shares the packet struct and event layout with _command_response_handle but has its own read and
// free functions and its own event type. The read and the free have to stay a pair.
static void _command_run_reply_handle(client_network_t *net, net_buffer_t *reader)
{
    packet_command_response_t packet{};
    if (net->event_types[CLIENT_EVENT_COMMAND_RUN_REPLY] == EVENTS_TYPE_INVALID ||
        !packet_command_run_reply_read_alloc(reader, &packet))
        return;
    _reply_dispatch(net->event_types[CLIENT_EVENT_COMMAND_RUN_REPLY], &packet);
    packet_command_run_reply_free(&packet);
}

static void _command_manifest_handle(client_network_t *net, net_buffer_t *reader)
{
    packet_command_manifest_t packet{};
    if (net->event_types[CLIENT_EVENT_COMMAND_MANIFEST] == EVENTS_TYPE_INVALID ||
        !packet_command_manifest_read_alloc(reader, &packet))
        return;
    _text_dispatch(net->event_types[CLIENT_EVENT_COMMAND_MANIFEST], packet.text);
    packet_command_manifest_free(&packet);
}

// The list travels in the manifest's struct, yet it is read, freed and dispatched by its own set
// of functions.
static void _command_list_handle(client_network_t *net, net_buffer_t *reader)
{
    packet_command_manifest_t packet{};
    if (net->event_types[CLIENT_EVENT_COMMAND_LIST] == EVENTS_TYPE_INVALID ||
        !packet_command_list_read_alloc(reader, &packet))
        return;
    _text_dispatch(net->event_types[CLIENT_EVENT_COMMAND_LIST], packet.text);
    packet_command_list_free(&packet);
}

static void _channels_table_handle(client_network_t *net, net_buffer_t *reader)
{
    (void)net;
    // The table goes to net_channels and nothing is stored in the session.
    net_channels_table_read(reader);
}

// Serves both the TCP route and the datagram path. The latter checks the sender and the game state
// before calling it.
static void _plugin_handle(client_network_t *net, net_buffer_t *reader)
{
    (void)net;
    static const uint8_t server_uuid[16] = {0};
    net_channels_receive(server_uuid, reader);
}

// One row per packet the client takes over TCP: the states it is taken in
// (inclusive) and its handler. A null handler belongs to a part of the
// session that is not in this tree yet: the packet is accepted and dropped.
struct _tcp_route_t {
    uint16_t type;
    uint8_t first_state, last_state;
    _tcp_handler_t handler;
};

// The state numbers are compared with client_network_state_get, so a change to the state values
// has to be carried over here. A row with 4 and 5 drops its packet in state 3. The first row of a
// type wins, so a second row for the same type would never be reached.
static const _tcp_route_t _tcp_routes[] = {
    {PACKET_HANDSHAKE_RESPONSE, 2, 2, _handshake_handle},
    {PACKET_REGISTRY_SYNC, 4, 4, cl_registry_sync_handle},
    {PACKET_ASSETS_MANIFEST, 4, 4, cl_assets_manifest_handle},
    {PACKET_PING, 0, 5, _ping_answer},
    {PACKET_PONG, 0, 5, _pong_apply},
    {PACKET_CHUNK_DATA, 5, 5, cl_chunk_data_handle},
    {PACKET_COMMAND_RESPONSE, 3, 5, _command_response_handle},
    {PACKET_MESSAGE, 5, 5, _client_message_handle},
    {PACKET_BLOCK_UPDATE, 5, 5, cl_block_update_handle},
    {PACKET_PLAYER_MOVE, 5, 5, cl_player_move_handle},
    {PACKET_PLAYER_STATE, 5, 5, cl_player_state_handle},
    {PACKET_PLAYER_JOIN, 5, 5, cl_player_join_handle},
    {PACKET_PLAYER_LEAVE, 5, 5, cl_player_leave_handle},
    {PACKET_WORLD_TIME, 4, 5, cl_world_time_handle},
    {PACKET_GODMODE, 5, 5, cl_godmode_handle},
    {PACKET_BLOCK_PHYSICS_RESPONSE, 5, 5, cl_block_physics_response_handle},
    {PACKET_SERVER_STATUS, 3, 5, cl_server_status_handle},
    {PACKET_ASSETS_CHUNK, 4, 4, cl_assets_chunk_handle},
    {PACKET_ASSETS_END, 4, 4, _assets_end_handle},
    {PACKET_PLAYER_RENAME, 5, 5, cl_player_rename_handle},
    {PACKET_COMMAND_MANIFEST, 3, 5, _command_manifest_handle},
    {PACKET_PLAYER_INVENTORY, 5, 5, cl_inventory_handle},
    {PACKET_ITEM_SPAWN, 5, 5, cl_item_spawn_handle},
    {PACKET_ITEM_DESPAWN, 5, 5, cl_item_despawn_handle},
    {PACKET_HEIGHT_REGION_DATA, 5, 5, cl_height_region_handle},
    {PACKET_CLIMATE_CELLS, 5, 5, cl_climate_cells_handle},
    {PACKET_WEATHER_STATE, 5, 5, cl_weather_state_handle},
    {PACKET_WEATHER_EVENT, 5, 5, cl_weather_event_handle},
    {PACKET_WIND_OVERRIDE, 5, 5, cl_wind_override_handle},
    {PACKET_ATMOSPHERE_STATE, 5, 5, cl_atmosphere_state_handle},
    {PACKET_DIMENSION_INFO, 4, 5, cl_dimension_info_handle},
    {PACKET_PLAYER_ACTION, 5, 5, cl_player_action_handle},
    {PACKET_BLOCK_UPDATE_BATCH, 5, 5, cl_block_update_batch_handle},
    {PACKET_ITEM_SPAWN_BATCH, 5, 5, cl_item_spawn_batch_handle},
    {PACKET_BLOCK_ENTITY_VIEW, 5, 5, cl_block_entity_view_handle},
    {PACKET_MULTIBLOCK_STATE, 5, 5, cl_multiblock_state_handle},
    {PACKET_PLUGIN_CHANNELS, 4, 5, _channels_table_handle},
    {PACKET_PLUGIN, 5, 5, _plugin_handle},
    {PACKET_COMMAND_RUN_REPLY, 3, 5, _command_run_reply_handle},
    {PACKET_COMMAND_LIST, 3, 5, _command_list_handle},
    {PACKET_USE_FAILED, 5, 5, cl_use_failed_handle},
    {PACKET_BLOCK_ENTITY_USED, 5, 5, cl_block_entity_used_handle},
    {PACKET_FIELD_UPDATE, 5, 5, cl_field_update_handle},
    {PACKET_SOUND_EMIT, 5, 5, cl_sound_emit_handle},
    {PACKET_PLAYER_IMPULSE, 5, 5, cl_player_impulse_handle},
    {PACKET_WIRE_CHUNK, 5, 5, cl_wire_chunk_handle},
    {PACKET_WIRE_PENDING, 5, 5, cl_wire_pending_handle},
};

static const _tcp_route_t *_tcp_route_find(uint16_t type)
{
    for (const _tcp_route_t &route : _tcp_routes)
        if (route.type == type)
            return &route;
    return nullptr;
}

static bool _client_stream_packet_handle(uint16_t type, const uint8_t *payload, uint32_t size, void *user)
{
    client_network_t *net = (client_network_t *)user;
    net->frames_received.fetch_add(1);
    // Read again for every frame, because an earlier frame of the same read may have changed the
    // state.
    uint8_t state = client_network_state_get(net);
    const _tcp_route_t *route = _tcp_route_find(type);
    // An unknown type is logged. A known one that arrives in the wrong state or has no handler is
    // dropped silently. Neither ends the connection.
    if (!route) {
        logger_log(LOG_DEBUG, _NETCLIENT_TAG, "Packet type %u not handled yet, ignoring", (unsigned)type);
    } else if (state >= route->first_state && state <= route->last_state && route->handler) {
        net_buffer_t reader = net_buffer_reader(payload, size);
        route->handler(net, &reader);
    }
    // The handler may have closed the connection, so the result tells the stream reader whether
    // the socket still exists.
    thread_mutex_lock(&net->mutex);
    bool connected = net->stream.socket != nullptr;
    thread_mutex_unlock(&net->mutex);
    return connected;
}

// The connected server's address as the poll of its socket sees it; "" when
// there is none.
static void _server_address_copy(client_network_t *net, char *address, size_t capacity, uint16_t *port)
{
    // Set first, so each path that finds no server leaves an empty address, which the caller takes
    // as no match.
    address[0] = 0;
    *port = 0;
    thread_mutex_lock(&net->mutex);
    if (net->stream.socket && net->state >= CLIENT_CONN_HANDSHAKING) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        // The peer is asked of the socket and turned into numeric text, so it can be compared as a
        // string with a datagram's sender. Only an IPv4 peer yields an address.
        if (getpeername(net->stream.socket->fd, (sockaddr *)&peer, &length) == 0 && peer.sin_family == AF_INET) {
            inet_ntop(AF_INET, &peer.sin_addr, address, (socklen_t)capacity);
            *port = net->port;
        }
    }
    thread_mutex_unlock(&net->mutex);
}

static void _discovery_response_handle(client_network_t *net, net_buffer_t *reader, const char *sender)
{
    packet_discovery_response_t packet{};
    uint32_t type = net->event_types[CLIENT_EVENT_SERVER_INFO];
    if (!packet_discovery_response_read(reader, &packet))
        return;
    // The probe is consumed before the event type is tested, so it is settled even when nobody
    // listens for server info.
    uint32_t rtt = cl_probe_consume(net, sender, time_monotonic_us_get());
    if (type == EVENTS_TYPE_INVALID)
        return;
    net_server_info_event_t event{};
    string_copy(event.host, sender, sizeof event.host);
    event.port = packet.port;
    string_copy(event.name, packet.name, sizeof event.name);
    string_copy(event.description, packet.description, sizeof event.description);
    string_copy(event.icon, packet.icon_url, sizeof event.icon);
    event.players = packet.players;
    event.max_players = packet.max_players;
    event.rtt_ms = (int32_t)rtt;
    events_dispatch(type, &event, sizeof event);
}

// Reads every waiting datagram. Game datagrams count only when they come from
// the connected server; discovery answers come from anyone.
static int64_t _client_udp_process(client_network_t *net)
{
    uint8_t bytes[_UDP_MAX];
    char sender[46];
    uint16_t sender_port = 0;
    int64_t received = 0;
    // Reads until the socket has nothing left, so one poll result serves all the datagrams that
    // are waiting.
    for (;;) {
        received = socket_recv_from(net->udp, bytes, sizeof bytes, sender, sizeof sender, &sender_port);
        if (received == SOCKET_WOULD_BLOCK)
            return received;
        if (received < 0)
            return received; // the next pass reads on
        // A datagram under 2 bytes cannot hold the packet type.
        if (received < 2)
            continue;
        net_buffer_t reader = net_buffer_reader(bytes, (uint64_t)received);
        uint16_t type = net_buffer_read_u16(&reader);
        logger_log(LOG_DEBUG, _NETCLIENT_TAG, "UDP <- %s (%d bytes)", packet_type_name(type), (int)received);
        // Handled before the sender check, since a server that answers a probe need not be the
        // connected one.
        if (type == PACKET_DISCOVERY_RESPONSE) {
            _discovery_response_handle(net, &reader, sender);
            continue;
        }
        if (type != PACKET_PONG && type != PACKET_PLAYER_STATE && type != PACKET_PLUGIN && type != PACKET_ITEM_MOTION)
            continue;
        char server[46];
        uint16_t server_port = 0;
        _server_address_copy(net, server, sizeof server, &server_port);
        // Address and port must both match, so a datagram from another port of the same host is
        // dropped. With no connection the address is empty and nothing passes.
        if (!server[0] || strcmp(server, sender) != 0 || server_port != sender_port)
            continue;
        // A pong needs no state test of its own, because the address is only filled in from the
        // handshake on. The other types are taken in game only.
        if (type == PACKET_PONG)
            _pong_apply(net, &reader);
        else if (type == PACKET_PLUGIN && client_network_state_get(net) == CLIENT_CONN_IN_GAME)
            _plugin_handle(net, &reader);
        else if (type == PACKET_PLAYER_STATE && client_network_state_get(net) == CLIENT_CONN_IN_GAME)
            cl_player_state_handle(net, &reader);
        else if (type == PACKET_ITEM_MOTION && client_network_state_get(net) == CLIENT_CONN_IN_GAME)
            cl_item_motion_handle(net, &reader);
    }
}

static void _wake_drain(client_network_t *net)
{
    uint64_t count = 0;
    // Empties the wake socket, or the next poll would return at once for the same wake. How many
    // wakes had piled up does not matter, so the result is ignored.
    ssize_t got = read(net->wake->fd, &count, sizeof count);
    (void)got;
}

static void _handshake_send(client_network_t *net)
{
    packet_handshake_request_t request{};
    request.protocol_version = PROTOCOL_VERSION;
    // All fields are copied in one locked section, so the request and the log line describe the
    // same connection attempt.
    thread_mutex_lock(&net->mutex);
    memcpy(request.client_id, net->player_uuid, 16);
    string_copy(request.name, net->player_name, sizeof request.name);
    string_copy(request.password, net->password, sizeof request.password);
    char host[46];
    string_copy(host, net->host, sizeof host);
    uint16_t port = net->port;
    thread_mutex_unlock(&net->mutex);
    uint8_t bytes[256];
    net_buffer_t buffer = net_buffer_writer(bytes, sizeof bytes);
    bool ok = packet_handshake_request_write(&buffer, &request) && cl_conn_queue(net, PACKET_HANDSHAKE_REQUEST, &buffer);
    // Both hold the password. The outcome is already stored in ok, so they are cleared on success
    // and failure alike.
    memset(&request, 0, sizeof request);
    memset(bytes, 0, sizeof bytes);
    if (!ok) {
        cl_conn_close(net, 0, "Failed to send the handshake");
        return;
    }
    logger_log(LOG_DEBUG, _NETCLIENT_TAG, "Connected to %s:%u, handshaking", host, (unsigned)port);
    // The state changes only after the request is queued. From then on _tcp_pass no longer takes a
    // writable socket as a finished connect, so the request is sent once.
    cl_conn_state_set(net, CLIENT_CONN_HANDSHAKING, 0, nullptr, -1.0f);
}

// The TCP part of one pass; false when the pass ends here.
static bool _tcp_pass(client_network_t *net, uint8_t state, uint32_t revents)
{
    // Another thread only sets the flag and the reason; the close itself happens here on the
    // worker. It comes first, so no more frames are handled after a request has been seen.
    if (net->disconnect_requested.load()) {
        char reason[64];
        thread_mutex_lock(&net->mutex);
        string_copy(reason, net->disconnect_reason, sizeof reason);
        thread_mutex_unlock(&net->mutex);
        cl_conn_close(net, 0, reason);
        return false;
    }
    if (state == CLIENT_CONN_CONNECTING) {
        // A failed connect can report error and writable together, so the error is tested first.
        if (revents & SOCKET_POLL_ERROR)
            cl_conn_close(net, 0, "Connection refused");
        else if (revents & SOCKET_POLL_WRITE)
            _handshake_send(net);
        // The pass goes on to the timers, which hold the connect timeout.
        return true;
    }
    if (revents & SOCKET_POLL_READ) {
        // The mutex is not held here, since the packet callback and handlers such as _pong_apply
        // lock it themselves.
        int32_t result = net_stream_recv(&net->stream, _client_stream_packet_handle, net);
        if (result == NET_STREAM_RECV_CLOSED) {
            thread_mutex_lock(&net->mutex);
            bool still = net->stream.socket != nullptr;
            thread_mutex_unlock(&net->mutex);
            // A handler may have closed the connection with its own reason; the general one is
            // given only when the socket is still there.
            if (still)
                cl_conn_close(net, 0, "Connection lost");
            return true;
        }
    }
    // Runs after the whole read, so the changes from all frames of this pass are published
    // together.
    cl_mirror_publish(net);
    thread_mutex_lock(&net->mutex);
    // Starts as true, so a socket that a handler has already closed does not count as a failed
    // write.
    bool flushed = true;
    if (net->stream.socket)
        flushed = net_stream_flush(&net->stream, nullptr);
    bool connected = net->stream.socket != nullptr;
    thread_mutex_unlock(&net->mutex);
    // A poll error is acted on only after the read, so frames that arrived before the error are
    // still delivered.
    if (connected && (!flushed || (revents & SOCKET_POLL_ERROR))) {
        cl_conn_close(net, 0, "Connection lost");
        return false;
    }
    return true;
}

static void _timers_run(client_network_t *net)
{
    thread_mutex_lock(&net->mutex);
    bool connected = net->stream.socket != nullptr;
    uint8_t state = net->state;
    uint64_t state_ms = net->state_ms, last_receive = net->stream.last_receive, ping_ms = net->ping_ms;
    thread_mutex_unlock(&net->mutex);
    if (!connected || state == CLIENT_CONN_DISCONNECTED)
        return;
    uint64_t now = time_monotonic_ms_get();
    // The exchange clears the request whatever the state, so one made while connected but not in
    // game is dropped and does not fire later.
    if (net->reload_requested.exchange(0) && state == CLIENT_CONN_IN_GAME) {
        thread_mutex_lock(&net->mutex);
        // Both marks are cleared, so the assets and the registry count as outstanding again, and
        // the retry count starts afresh.
        net->assets_done = net->registry_done = 0;
        net->asset_rerequests = 0;
        thread_mutex_unlock(&net->mutex);
        cl_assets_request_send(net);
        return;
    }
    if (state >= CLIENT_CONN_AWAITING_SERVER) {
        // Zero means nothing has been received yet. The order test keeps the unsigned subtraction
        // from wrapping. With a timeout of 10000 and the last data at 50000, the connection closes
        // from 60001 on.
        if (last_receive && now > last_receive && now - last_receive > net->silence_timeout_ms) {
            cl_conn_close(net, 0, "Connection lost");
            return;
        }
        if (state == CLIENT_CONN_SYNCING_ASSETS && now > state_ms && now - state_ms > net->asset_stall_ms) {
            thread_mutex_lock(&net->mutex);
            uint8_t count = net->asset_rerequests;
            // The count is the number of repeats already made: stalls at 0, 1 and 2 ask again and
            // log 1/3, 2/3 and 3/3, and the next stall closes the connection.
            bool again = count < _ASSET_REREQUESTS;
            if (again) {
                net->asset_rerequests = ++count;
                net->assets_done = net->registry_done = 0;
            }
            thread_mutex_unlock(&net->mutex);
            if (!again) {
                cl_conn_close(net, 0, "base:ui.connect.not_responding");
                return;
            }
            logger_log(LOG_WARN, _NETCLIENT_TAG, "No asset sync progress for %u s, asking again (%u/%u)",
                       (unsigned)(net->asset_stall_ms / 1000), (unsigned)count, _ASSET_REREQUESTS);
            cl_assets_request_send(net);
            return;
        }
    }
    if (state <= CLIENT_CONN_HANDSHAKING) {
        // One limit covers connecting and handshaking, measured from state_ms; the silence check
        // above does not apply yet.
        if (now > state_ms && now - state_ms > net->connect_timeout_ms)
            cl_conn_close(net, 0, "Timed out");
        if (state == CLIENT_CONN_CONNECTING)
            return;
        // The timeout above may just have closed the connection, so the socket is checked again
        // before a ping is queued.
        thread_mutex_lock(&net->mutex);
        connected = net->stream.socket != nullptr;
        thread_mutex_unlock(&net->mutex);
        if (!connected)
            return;
    }
    // Zero means no ping has been sent, so the first goes out at once. After one at 20000 the next
    // follows in the first pass later than 25000.
    if (now - ping_ms > _PING_INTERVAL_MS || ping_ms == 0) {
        uint8_t bytes[16];
        net_buffer_t buffer = net_buffer_writer(bytes, sizeof bytes);
        // The time of the last ping moves only when this one was queued, so a failure is tried
        // again on the next pass. The payload is in microseconds, the schedule in milliseconds.
        if (packet_ping_write(&buffer, time_monotonic_us_get()) && cl_conn_queue(net, PACKET_PING, &buffer)) {
            thread_mutex_lock(&net->mutex);
            net->ping_ms = now;
            thread_mutex_unlock(&net->mutex);
        }
    }
}

void *cl_worker_main(void *arg)
{
    client_network_t *net = (client_network_t *)arg;
    while (net->running.load()) {
        socket_poll_entry_t entries[3] = {};
        size_t count = 0;
        // UDP keeps index 0 in each pass. The wake and TCP entries are optional, so their
        // positions are noted as they are added.
        entries[count].socket = net->udp;
        entries[count++].events = SOCKET_POLL_READ;
        size_t wake_index = 0, tcp_index = 0;
        if (net->wake) {
            wake_index = count;
            entries[count].socket = net->wake;
            entries[count++].events = SOCKET_POLL_READ;
        }
        thread_mutex_lock(&net->mutex);
        uint8_t state = net->state;
        bool has_tcp = net->stream.socket != nullptr;
        if (has_tcp) {
            tcp_index = count;
            entries[count].socket = net->stream.socket;
            // Write readiness is asked for only while connecting or with data left to send. An
            // idle connected socket is nearly always writable and would end each poll at once.
            bool want_write = state == CLIENT_CONN_CONNECTING || net_stream_unsent_get(&net->stream) > 0;
            entries[count++].events = SOCKET_POLL_READ | (want_write ? SOCKET_POLL_WRITE : 0);
        }
        thread_mutex_unlock(&net->mutex);
        // The sleep keeps a poll that fails again and again from spinning; the rest of the pass is
        // skipped.
        if (socket_poll(entries, count, _POLL_MS) < 0) {
            thread_sleep_ms(_POLL_MS);
            continue;
        }
        if (net->wake && entries[wake_index].revents)
            _wake_drain(net);
        if (entries[0].revents & SOCKET_POLL_READ)
            _client_udp_process(net);
        // The state passed on is the one sampled before the poll, so it fits the events that were
        // asked for. A false result starts a new pass, which builds the socket list again.
        if (has_tcp && !_tcp_pass(net, state, entries[tcp_index].revents))
            continue;
        _timers_run(net);
    }
    return nullptr;
}
