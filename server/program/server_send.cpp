// Datagrams, discovery, chat and the send and broadcast interface: the only
// way the rest of the server reaches players, and the transport of the
// plug-in channels. The operations take the session mutex and may be called
// from any thread that does not hold it.
#include "server/program/server_network.h"
#include "server/world/sv_requests.h"

#include <cstdio>
#include <cstring>

#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/text_console.h"
#include "net/net_channels.h"
#include "net/packet_types.h"
#include "net/packets_world.h"
#include "server/program/players.h"

#define _NET_TAG "NetServer"
// Datagrams read per socket and pass, so that a flood cannot hold the worker.
#define _DATAGRAM_BUDGET 1024
// Discovery answers: per source address and window, and for all sources.
#define _DISCOVERY_WINDOW_MS 1000u
// Both limits count answers, not requests. Sixteen sources taking their full 4 use up the 64 of
// one window, and a seventeenth then gets nothing until the window ends.
#define _DISCOVERY_PER_SOURCE 4u
#define _DISCOVERY_TOTAL 64u
// Chat messages a player may send per window.
#define _CHAT_WINDOW_MS 5000u
#define _CHAT_PER_WINDOW 10u

// One throttle for all players: while it holds back a line for one of them, drops from others go
// unlogged too.
static log_throttle_t _throttle_chat;


// Writes one chat line to the log and to the text console, cut to at most limit characters.
void sv_chat_line(const char *text, size_t limit)
{
    char line[1024];
    // Leaves room for the terminator: a limit of 1024 or more becomes 1023, so the size limit + 1
    // passed below never exceeds the buffer.
    if (limit >= sizeof(line))
        limit = sizeof(line) - 1;
    snprintf(line, limit + 1, "%s", text);
    // Player text is passed as an argument and never as the format, so a percent sign in a message
    // is printed as it is.
    logger_log(LOG_INFO, "Chat", "%s", line);
    text_console_print(line);
}

// ---- datagrams ----

bool sv_datagram_send_locked(server_network_t *network, sv_client_t *client, uint16_t type, const void *payload,
                             size_t size)
{
    // The port is 0 until a datagram with the connection's token has arrived, so nothing can be
    // sent before the client has spoken over UDP. A null payload is accepted only with size 0.
    if (!client->udp_port || size > SERVER_DATAGRAM_PAYLOAD_MAX || (!payload && size > 0))
        return false;
    // The datagram is the 16-bit type followed directly by the payload; the writer's position is
    // the length sent.
    uint8_t datagram[SERVER_DATAGRAM_MAX];
    net_buffer_t b = net_buffer_writer(datagram, sizeof(datagram));
    net_buffer_write_u16(&b, type);
    net_buffer_write_bytes(&b, payload, size);
    logger_log(LOG_DEBUG, _NET_TAG, "UDP -> %s (%zu bytes)", packet_type_name(type), size);
    // True means the socket accepted the datagram. UDP gives no word on whether it arrived.
    return socket_send_to(network->udp, datagram, (size_t)b.position, client->address, client->udp_port) >= 0;
}

// The connection that owns a datagram: the same token, from the same address.
static sv_client_t *_client_by_token_locked(server_network_t *network, uint32_t token, const char *address)
{
    // Zero stands for no token; without this check it would match a connection whose token is
    // still 0.
    if (!token)
        return nullptr;
    for (uint64_t i = 0; i < network->client_count; i++) {
        sv_client_t *c = network->clients[i];
        // The token alone is not enough: the address must agree as well, so a token used from
        // elsewhere neither changes the port nor acts for the player.
        if (sv_client_past_handshake(c) && c->token == token && strcmp(c->address, address) == 0)
            return c;
    }
    return nullptr;
}

// Learns the sender's UDP port; returns the connection when it is in game.
static sv_client_t *_datagram_owner(server_network_t *network, uint32_t token, const char *address, uint16_t port,
                                    bool *matched)
{
    // Lookup and port update share one hold of the mutex, because sv_datagram_send_locked reads
    // the port under the same lock.
    thread_mutex_lock(&network->mutex);
    sv_client_t *c = _client_by_token_locked(network, token, address);
    // Set on every matching datagram, so a client whose source port changes is followed. This
    // already happens past the handshake, before the connection is in game.
    if (c)
        c->udp_port = port;
    if (matched)
        *matched = c != nullptr;
    sv_client_t *in_game = c && sv_client_in_game(c) ? c : nullptr;
    thread_mutex_unlock(&network->mutex);
    return in_game;
}

// Decides whether a discovery request gets an answer, by two fixed windows: one for all sources
// together and one per address, kept in a fixed table of slots.
static bool _discovery_allowed(server_network_t *network, const char *address, uint64_t now)
{
    if (now - network->discovery_window_start >= _DISCOVERY_WINDOW_MS) {
        network->discovery_window_start = now;
        network->discovery_window_count = 0;
    }
    // Checked before the table is touched, so once the total is spent new addresses do not push
    // out known ones.
    if (network->discovery_window_count >= _DISCOVERY_TOTAL)
        return false;
    // One pass finds the slot of this address and, in case there is none, the slot with the
    // earliest window start.
    sv_discovery_slot_t *slot = nullptr, *oldest = &network->discovery_slots[0];
    for (sv_discovery_slot_t &s : network->discovery_slots) {
        if (strcmp(s.address, address) == 0) {
            slot = &s;
            break;
        }
        if (s.window_start < oldest->window_start)
            oldest = &s;
    }
    // An unknown address takes over the slot with the earliest window; a known one keeps its slot
    // and only restarts its count once its window is over.
    if (!slot) {
        slot = oldest;
        snprintf(slot->address, sizeof(slot->address), "%s", address);
        slot->window_start = now;
        slot->count = 0;
    } else if (now - slot->window_start >= _DISCOVERY_WINDOW_MS) {
        slot->window_start = now;
        slot->count = 0;
    }
    // With a window that began at 5000 ms, four requests are answered and a fifth at 5900 is not;
    // at 6000 the difference reaches 1000 and the count starts again.
    if (slot->count >= _DISCOVERY_PER_SOURCE)
        return false;
    // Only granted answers are counted, so refused requests use up neither the address's share nor
    // the total.
    slot->count++;
    network->discovery_window_count++;
    return true;
}

static void _discovery_answer(server_network_t *network, socket_t *socket, const char *address, uint16_t port)
{
    // The limits are applied before the response is built, so a refused request costs only the
    // table lookup.
    if (!_discovery_allowed(network, address, time_monotonic_ms_get()))
        return;
    packet_discovery_response_t response{};
    response.port = network->port;
    // Copies whole arrays by the size of the response fields, so the session's name, description
    // and icon buffers must be at least that large.
    memcpy(response.name, network->name, sizeof(response.name));
    memcpy(response.description, network->description, sizeof(response.description));
    memcpy(response.icon_url, network->icon, sizeof(response.icon_url));
    response.players = server_network_client_count_get(network);
    response.max_players = network->max_players;
    uint8_t datagram[SERVER_DATAGRAM_MAX];
    net_buffer_t b = net_buffer_writer(datagram, sizeof(datagram));
    net_buffer_write_u16(&b, PACKET_DISCOVERY_RESPONSE);
    if (!packet_discovery_response_write(&b, &response) ||
        socket_send_to(socket, datagram, (size_t)b.position, address, port) < 0)
        logger_log(LOG_WARN, _NET_TAG, "Failed to answer discovery request from %s:%u", address, (unsigned)port);
}

// Reads datagrams until the socket is empty or the budget is used up; what remains waits in the
// socket for the next call. Malformed datagrams are skipped and close no connection.
void sv_datagrams_receive(server_network_t *network, socket_t *socket)
{
    uint8_t datagram[SERVER_DATAGRAM_MAX];
    for (int i = 0; i < _DATAGRAM_BUDGET; i++) {
        char address[46] = "";
        uint16_t port = 0;
        int64_t got = socket_recv_from(socket, datagram, sizeof(datagram), address, sizeof(address), &port);
        // Tested before the length check, which would otherwise take the empty socket for a bad
        // datagram and keep on reading.
        if (got == SOCKET_WOULD_BLOCK)
            return;
        // Fewer than two bytes cannot hold the type, and other receive errors end up here too.
        // Each still uses up one step of the budget, so the loop stays bounded.
        if (got < 2)
            continue;
        net_buffer_t b = net_buffer_reader(datagram, (uint64_t)got);
        uint16_t type = net_buffer_read_u16(&b);
        logger_log(LOG_DEBUG, _NET_TAG, "UDP <- %s (%d bytes)", packet_type_name(type), (int)got);
        switch (type) {
        // The token comes before the timestamp, so it has to be read first, although the answer
        // does not depend on it.
        case PACKET_PING: {
            uint32_t token = net_buffer_read_u32(&b);
            uint64_t time_us = 0;
            if (!packet_ping_read(&b, &time_us))
                break;
            // Called only to learn the port. The pong goes back to the sender even if no
            // connection matches the token.
            _datagram_owner(network, token, address, port, nullptr);
            // Two bytes of type and eight of time. The token is not sent back.
            uint8_t pong[10];
            net_buffer_t p = net_buffer_writer(pong, sizeof(pong));
            net_buffer_write_u16(&p, PACKET_PONG);
            packet_ping_write(&p, time_us);
            socket_send_to(socket, pong, (size_t)p.position, address, port);
            break;
        }
        case PACKET_PLAYER_MOVE: {
            uint32_t token = net_buffer_read_u32(&b);
            packet_player_move_t move;
            if (!packet_player_move_read(&b, &move))
                break;
            // Only the worker removes connections, so the pointer stays good.
            sv_client_t *c = _datagram_owner(network, token, address, port, nullptr);
            // A null owner means the token or address did not match or the player is not in game
            // yet; the move is then dropped.
            if (c && c->state == SV_CLIENT_IN_GAME) {
                sv_guard_session_t guard;
                sv_guard_session_fill(network, &guard);
                sv_player_move_apply(&guard, c, &move);
            }
            break;
        }
        case PACKET_PLUGIN: {
            uint32_t token = net_buffer_read_u32(&b);
            // Makes sure the token was really read before it is looked up. What is left in the
            // buffer is the envelope, which the channels read from the current position.
            if (!net_buffer_ok(&b))
                break;
            sv_client_t *c = _datagram_owner(network, token, address, port, nullptr);
            if (c)
                net_channels_receive(c->uuid, &b);
            break;
        }
        // While discovery is switched off the server stays silent, and a request that does not
        // decode is not answered either.
        case PACKET_DISCOVERY_REQUEST:
            if (network->discoverable && packet_discovery_request_read(&b))
                _discovery_answer(network, socket, address, port);
            break;
        // Unknown types are dropped without an answer.
        default:
            break;
        }
    }
}

// Answers a ping that came over the stream. The buffer holds just the eight bytes of time because
// sv_client_send takes the type separately. A bad ping closes the connection here, while a bad
// datagram is merely skipped.
void sv_ping_handle(server_network_t *network, sv_client_t *client, net_buffer_t *payload)
{
    uint64_t time_us = 0;
    if (!packet_ping_read(payload, &time_us)) {
        sv_client_close(client);
        return;
    }
    uint8_t pong[8];
    net_buffer_t b = net_buffer_writer(pong, sizeof(pong));
    packet_ping_write(&b, time_us);
    sv_client_send(network, client, PACKET_PONG, pong, (size_t)b.position);
}

// ---- chat ----

static bool _message_encode(uint8_t kind, const char *name, const char *text, uint8_t *bytes, size_t capacity,
                            size_t *size)
{
    packet_message_t message{};
    message.kind = kind;
    // Null names and texts become empty strings, and overlong ones are cut to the packet's fields
    // instead of failing.
    snprintf(message.name, sizeof(message.name), "%s", name ? name : "");
    snprintf(message.text, sizeof(message.text), "%s", text ? text : "");
    net_buffer_t b = net_buffer_writer(bytes, capacity);
    // The size is set only on success, so callers must not use it after a false return.
    if (!packet_message_write(&b, &message))
        return false;
    *size = (size_t)b.position;
    return true;
}

// Sends a server message to one player, or to everyone past the handshake when uuid is null. For a
// broadcast true only means that the message was encoded; for one player it is the result of the
// send.
bool server_network_message_send(server_network_t *network, const uint8_t *uuid, const char *name,
                                 const char *text)
{
    if (!network)
        return false;
    uint8_t bytes[640];
    size_t size = 0;
    if (!_message_encode(PACKET_MESSAGE_SERVER, name, text, bytes, sizeof(bytes), &size))
        return false;
    if (uuid)
        return server_network_send_reliable(network, uuid, PACKET_MESSAGE, bytes, size);
    server_network_broadcast_reliable(network, PACKET_MESSAGE, bytes, size);
    return true;
}

// The packet's name field is the recipient, not the sender: filled, it makes the message private;
// empty, it goes to everyone. The sender's name is taken from the connection, so a client cannot
// choose it in the message.
void sv_message_handle(server_network_t *network, sv_client_t *client, net_buffer_t *payload)
{
    // A chat payload that does not decode is ignored and the connection stays open.
    packet_message_t message;
    if (!packet_message_read(payload, &message))
        return;
    // Cleaned before the empty check, since cleaning may leave nothing to send. The recipient is
    // cleaned as well, because it is compared and logged below.
    sv_text_clean(message.text);
    sv_text_clean(message.name);
    if (!message.text[0])
        return;
    uint64_t now = time_monotonic_ms_get();
    if (now - client->chat_window_start >= _CHAT_WINDOW_MS) {
        client->chat_window_start = now;
        client->chat_window_count = 0;
    }
    // The first ten messages of a window pass and the eleventh is dropped. Dropped ones are
    // counted too but do not move the window's start, so chat opens again 5000 ms after the window
    // began.
    if (++client->chat_window_count > _CHAT_PER_WINDOW) {
        logger_log_throttled(&_throttle_chat, 5000, LOG_INFO, _NET_TAG, "Dropping chat from %s: too many messages",
                             client->address);
        return;
    }
    // Copied under the mutex because server_network_player_rename may change the name from another
    // thread. The copy takes all 64 bytes, so the connection's name must be at least that long.
    char sender[64];
    thread_mutex_lock(&network->mutex);
    memcpy(sender, client->name, sizeof(sender));
    thread_mutex_unlock(&network->mutex);
    uint8_t bytes[640];
    size_t size = 0;
    if (!_message_encode(PACKET_MESSAGE_CHAT, sender, message.text, bytes, sizeof(bytes), &size))
        return;
    char line[700];
    if (message.name[0]) {
        snprintf(line, sizeof(line), "<%s -> %s> %s", sender, message.name, message.text);
        // Private messages, too, are written to the server's log and console, with both names.
        sv_chat_line(line, 655);
        thread_mutex_lock(&network->mutex);
        for (uint64_t i = 0; i < network->client_count; i++) {
            sv_client_t *c = network->clients[i];
            // The name must match exactly, and only the first match gets the message. A connection
            // marked as replaced is passed over, so the message does not end there. If nobody
            // matches, the sender is not told.
            if (sv_client_past_handshake(c) && !c->replaced && strcmp(c->name, message.name) == 0) {
                sv_client_send_locked(c, PACKET_MESSAGE, bytes, size);
                break;
            }
        }
        // The send above uses the locked variant because the mutex is held for the whole search;
        // the public send function would try to take it again.
        thread_mutex_unlock(&network->mutex);
        return;
    }
    snprintf(line, sizeof(line), "<%s> %s", sender, message.text);
    sv_chat_line(line, 655);
    // Reaches the sender as well, since this broadcast leaves nobody out.
    server_network_broadcast_reliable(network, PACKET_MESSAGE, bytes, size);
}

// ---- send and broadcast ----

bool server_network_send_reliable(server_network_t *network, const uint8_t *uuid, uint16_t type,
                                  const void *payload, size_t size)
{
    if (!network)
        return false;
    // Held across lookup and send, so the connection cannot be taken out of the list between the
    // two.
    thread_mutex_lock(&network->mutex);
    sv_client_t *client = sv_client_find_locked(network, uuid);
    // False covers both an unknown player and a send the connection did not accept; callers cannot
    // tell them apart.
    bool ok = client && sv_client_send_locked(client, type, payload, size);
    thread_mutex_unlock(&network->mutex);
    return ok;
}

// The datagram counterpart of server_network_send_reliable. It also fails while the client's UDP
// port is unknown or when the payload exceeds the datagram limit.
bool server_network_send_unreliable(server_network_t *network, const uint8_t *uuid, uint16_t type,
                                    const void *payload, size_t size)
{
    if (!network || (!payload && size > 0))
        return false;
    thread_mutex_lock(&network->mutex);
    sv_client_t *client = sv_client_find_locked(network, uuid);
    bool ok = client && sv_datagram_send_locked(network, client, type, payload, size);
    thread_mutex_unlock(&network->mutex);
    return ok;
}

// Which connections a broadcast reaches.
enum { _TO_PAST_HANDSHAKE, _TO_DIMENSION, _TO_IN_GAME_EXCEPT };

// The dimension and the excluded uuid are looked at only for the kind that uses them, so the other
// broadcasts can pass 0 and null.
static bool _broadcast_reaches(const sv_client_t *c, int kind, uint16_t dimension, const uint8_t *except)
{
    switch (kind) {
    case _TO_DIMENSION:
        return sv_client_past_handshake(c) && c->dimension == dimension;
    case _TO_IN_GAME_EXCEPT:
        // Asks for players in game, a stricter test than the handshake of the other kinds. With a
        // null uuid nobody is left out.
        return sv_client_in_game(c) && !(except && memcmp(c->uuid, except, 16) == 0);
    default:
        return sv_client_past_handshake(c);
    }
}

// Common path of all broadcasts: it checks the arguments once, then walks the connections under
// one hold of the mutex, choosing by kind and sending by stream or datagram.
static void _broadcast(server_network_t *network, int kind, uint16_t dimension, const uint8_t *except, bool reliable,
                       uint16_t type, const void *payload, size_t size)
{
    if (!network || (!payload && size > 0))
        return;
    // The per-client send would refuse an oversized datagram each time; checking here spares the
    // lock and the loop.
    if (!reliable && size > SERVER_DATAGRAM_PAYLOAD_MAX)
        return;
    thread_mutex_lock(&network->mutex);
    for (uint64_t i = 0; i < network->client_count; i++) {
        sv_client_t *c = network->clients[i];
        if (!_broadcast_reaches(c, kind, dimension, except))
            continue;
        // Results are ignored on purpose of the loop: one connection that cannot take the message
        // does not keep it from the rest.
        if (reliable)
            sv_client_send_locked(c, type, payload, size);
        else
            sv_datagram_send_locked(network, c, type, payload, size);
    }
    thread_mutex_unlock(&network->mutex);
}

void server_network_broadcast_reliable(server_network_t *network, uint16_t type, const void *payload, size_t size)
{
    _broadcast(network, _TO_PAST_HANDSHAKE, 0, nullptr, true, type, payload, size);
}

void server_network_broadcast_reliable_dim(server_network_t *network, uint16_t dimension, uint16_t type,
                                           const void *payload, size_t size)
{
    _broadcast(network, _TO_DIMENSION, dimension, nullptr, true, type, payload, size);
}

// Meant for news about a player that the player need not receive: everyone in game except the
// given uuid.
void server_network_broadcast_reliable_except(server_network_t *network, const uint8_t *uuid, uint16_t type,
                                              const void *payload, size_t size)
{
    _broadcast(network, _TO_IN_GAME_EXCEPT, 0, uuid, true, type, payload, size);
}

// Delivery is best effort: oversized payloads are dropped whole, and connections without a known
// UDP port are passed over.
void server_network_broadcast_unreliable(server_network_t *network, uint16_t type, const void *payload, size_t size)
{
    _broadcast(network, _TO_PAST_HANDSHAKE, 0, nullptr, false, type, payload, size);
}

void server_network_broadcast_unreliable_dim(server_network_t *network, uint16_t dimension, uint16_t type,
                                             const void *payload, size_t size)
{
    _broadcast(network, _TO_DIMENSION, dimension, nullptr, false, type, payload, size);
}

// Reports how much the player's stream still has to send. An unknown player gives 0, the same as
// an empty backlog, so 0 does not prove that the player is connected.
uint64_t server_network_client_backlog(server_network_t *network, const uint8_t *uuid)
{
    if (!network)
        return 0;
    thread_mutex_lock(&network->mutex);
    sv_client_t *client = sv_client_find_locked(network, uuid);
    uint64_t backlog = client ? net_stream_unsent_get(&client->stream) : 0;
    thread_mutex_unlock(&network->mutex);
    return backlog;
}

// ---- players ----

bool server_network_player_position_get(server_network_t *network, const uint8_t *uuid, double *x, double *y,
                                        double *z, uint16_t *dimension)
{
    if (!network)
        return false;
    thread_mutex_lock(&network->mutex);
    sv_client_t *client = sv_client_find_locked(network, uuid);
    if (client) {
        // Each output may be null when the caller does not want it. If the player is not found,
        // none of them is written.
        if (x)
            *x = client->x;
        if (y)
            *y = client->y;
        if (z)
            *z = client->z;
        if (dimension)
            *dimension = client->dimension;
    }
    thread_mutex_unlock(&network->mutex);
    return client != nullptr;
}

// Returns a snapshot of the players past the handshake in a newly allocated array, which belongs
// to the caller and must be freed there.
uint64_t server_network_players_get(server_network_t *network, server_player_info_t **out)
{
    // Cleared first, so that the caller holds a null pointer on every early return.
    if (out)
        *out = nullptr;
    if (!network || !out)
        return 0;
    // Counting and filling happen in one hold of the mutex; if it were released in between, a new
    // player could overrun the array. With three connections, two past the handshake, two entries
    // are allocated and 2 is returned.
    thread_mutex_lock(&network->mutex);
    uint64_t count = 0;
    for (uint64_t i = 0; i < network->client_count; i++)
        if (sv_client_past_handshake(network->clients[i]))
            count++;
    server_player_info_t *players =
        count ? (server_player_info_t *)mem_calloc(count, sizeof(server_player_info_t)) : nullptr;
    uint64_t n = 0;
    // A failed allocation ends the loop at once; the function then returns 0 with a null array,
    // just as when nobody is online.
    for (uint64_t i = 0; players && i < network->client_count; i++) {
        const sv_client_t *c = network->clients[i];
        if (!sv_client_past_handshake(c))
            continue;
        server_player_info_t *p = &players[n++];
        memcpy(p->uuid, c->uuid, 16);
        memcpy(p->name, c->name, sizeof(p->name));
        memcpy(p->address, c->address, sizeof(p->address));
        p->tcp_port = c->tcp_port;
        p->x = c->x;
        p->y = c->y;
        p->z = c->z;
        p->yaw = c->yaw;
        p->pitch = c->pitch;
        p->dimension = c->dimension;
    }
    thread_mutex_unlock(&network->mutex);
    *out = players;
    return players ? n : 0;
}

// Does not look at the session pointer itself: a null one is caught in
// server_network_send_reliable and gives false.
bool server_network_player_impulse(server_network_t *network, const uint8_t *uuid, float dx, float dy, float dz)
{
    packet_player_impulse_t impulse{dx, dy, dz};
    uint8_t bytes[16];
    net_buffer_t b = net_buffer_writer(bytes, sizeof(bytes));
    if (!packet_player_impulse_write(&b, &impulse))
        return false;
    return server_network_send_reliable(network, uuid, PACKET_PLAYER_IMPULSE, bytes, (size_t)b.position);
}

// Moves the player on the server first and then tells the client, in one hold of the mutex. True
// means that the player was found, not that the packet went out.
bool server_network_player_teleport(server_network_t *network, const uint8_t *uuid, double x, double y, double z,
                                    uint16_t dimension)
{
    if (!network)
        return false;
    // Fields not set below go out as zero.
    packet_player_move_t move{};
    move.x = x;
    move.y = y;
    move.z = z;
    move.dimension = dimension;
    uint8_t bytes[PACKET_PLAYER_MOVE_SIZE];
    net_buffer_t b = net_buffer_writer(bytes, sizeof(bytes));
    // Encoded before the lock is taken, to keep the time under it short.
    bool encoded = packet_player_move_write(&b, &move);
    thread_mutex_lock(&network->mutex);
    sv_client_t *client = sv_client_find_locked(network, uuid);
    if (client) {
        client->x = x;
        client->y = y;
        client->z = z;
        client->dimension = dimension;
        // Motion from before the jump must not carry on at the new place, so velocity and move
        // flags are cleared together with the position.
        memset(client->velocity, 0, sizeof(client->velocity));
        client->move_flags = 0;
        client->teleport_target[0] = x;
        client->teleport_target[1] = y;
        client->teleport_target[2] = z;
        // Target and time record the pending teleport next to the position. The move time takes
        // the same clock reading, so both start from one moment.
        client->teleport_time = time_monotonic_ms_get();
        client->move_time = client->teleport_time;
        if (encoded)
            sv_client_send_locked(client, PACKET_PLAYER_MOVE, bytes, (size_t)b.position);
    }
    thread_mutex_unlock(&network->mutex);
    return client != nullptr;
}

// Sets the flag directly, without asking the god-mode callback that decides a player's own request
// in sv_godmode_handle.
bool server_network_godmode_set(server_network_t *network, const uint8_t *uuid, uint8_t on)
{
    if (!network)
        return false;
    // Any non-zero value becomes 1, so the stored flag and the packet agree: 5 is stored and sent
    // as 1.
    packet_godmode_t packet{(uint8_t)(on ? 1 : 0)};
    uint8_t bytes[4];
    net_buffer_t b = net_buffer_writer(bytes, sizeof(bytes));
    packet_godmode_write(&b, &packet);
    char name[64] = "";
    thread_mutex_lock(&network->mutex);
    sv_client_t *client = sv_client_find_locked(network, uuid);
    if (client) {
        client->godmode.store(packet.on);
        // Copied so that the log line can be written after the mutex is released, when the
        // connection may no longer be read.
        memcpy(name, client->name, sizeof(name));
        sv_client_send_locked(client, PACKET_GODMODE, bytes, (size_t)b.position);
    }
    thread_mutex_unlock(&network->mutex);
    if (client)
        logger_log(LOG_INFO, _NET_TAG, "God mode %s for %s via server command", on ? "enabled" : "disabled", name);
    return client != nullptr;
}

// Stores the new name in the connection and announces it to everyone past the handshake, the
// renamed player included. It also serves sv_player_rename_handle once the callback has agreed.
bool server_network_player_rename(server_network_t *network, const uint8_t *uuid, const char *name)
{
    if (!network || !name || !name[0])
        return false;
    packet_player_rename_t rename{};
    memcpy(rename.uuid, uuid, 16);
    snprintf(rename.name, sizeof(rename.name), "%s", name);
    // Cleaned as the record cleaned it, so both show one name.
    players_name_clean(rename.name);
    // Checked again because cleaning can empty a name that was not empty before.
    if (!rename.name[0])
        return false;
    uint8_t bytes[96];
    net_buffer_t b = net_buffer_writer(bytes, sizeof(bytes));
    if (!packet_player_rename_write(&b, &rename))
        return false;
    // Keeps the former name for the log line, as the connection's copy is overwritten below.
    char old_name[64];
    thread_mutex_lock(&network->mutex);
    sv_client_t *client = sv_client_find_locked(network, uuid);
    if (!client) {
        thread_mutex_unlock(&network->mutex);
        return false;
    }
    memcpy(old_name, client->name, sizeof(old_name));
    // Copies the full size of the connection's field, so the packet's name field must be no
    // smaller.
    memcpy(client->name, rename.name, sizeof(client->name));
    // Sent under the same hold of the mutex that changed the name, so two renames of a player are
    // announced in the order they were stored.
    for (uint64_t i = 0; i < network->client_count; i++)
        if (sv_client_past_handshake(network->clients[i]))
            sv_client_send_locked(network->clients[i], PACKET_PLAYER_RENAME, bytes, (size_t)b.position);
    thread_mutex_unlock(&network->mutex);
    logger_log(LOG_INFO, _NET_TAG, "Player '%s' renamed to '%s'", old_name, rename.name);
    return true;
}

// ---- plug-in channel transport ----

static bool _channel_send(void *user, const uint8_t *peer_uuid, bool reliable, const void *envelope, uint64_t size)
{
    // The user pointer is the session that sv_channels_attach put into the transport; the other
    // channel functions rely on this too.
    server_network_t *network = (server_network_t *)user;
    if (reliable)
        return server_network_send_reliable(network, peer_uuid, PACKET_PLUGIN, envelope, (size_t)size);
    return server_network_send_unreliable(network, peer_uuid, PACKET_PLUGIN, envelope, (size_t)size);
}

// Passes a plug-in envelope to everyone past the handshake, in all dimensions; the datagram path
// drops envelopes that exceed the payload limit.
static void _channel_broadcast(void *user, bool reliable, const void *envelope, uint64_t size)
{
    server_network_t *network = (server_network_t *)user;
    if (reliable)
        server_network_broadcast_reliable(network, PACKET_PLUGIN, envelope, (size_t)size);
    else
        server_network_broadcast_unreliable(network, PACKET_PLUGIN, envelope, (size_t)size);
}

// Fills in what the channels may know of a peer. With a null output it merely tells whether the
// peer is connected.
static bool _channel_peer_info(void *user, const uint8_t *peer_uuid, net_peer_info_t *out)
{
    server_network_t *network = (server_network_t *)user;
    thread_mutex_lock(&network->mutex);
    sv_client_t *client = sv_client_find_locked(network, peer_uuid);
    if (client && out) {
        // Cleared first, so no stale bytes remain in fields that are not set below.
        memset(out, 0, sizeof(*out));
        memcpy(out->name, client->name, sizeof(out->name));
        out->in_game = client->state == SV_CLIENT_IN_GAME ? 1 : 0;
        out->god_mode = client->godmode.load();
        out->connected = 1;
        memcpy(out->uuid, client->uuid, 16);
        // The port shown is that of the TCP connection, not the learned UDP port.
        snprintf(out->address, sizeof(out->address), "%s:%u", client->address, (unsigned)client->tcp_port);
    }
    thread_mutex_unlock(&network->mutex);
    return client != nullptr;
}

// Sends the whole channel table again after a change, rather than the difference. If the table
// cannot be written to the buffer, nothing is sent.
static void _channel_table_changed(void *user)
{
    server_network_t *network = (server_network_t *)user;
    uint8_t table[NET_CHANNELS_TABLE_MAX];
    net_buffer_t b = net_buffer_writer(table, sizeof(table));
    if (net_channels_table_write(&b))
        server_network_broadcast_reliable(network, PACKET_PLUGIN_CHANNELS, table, (size_t)b.position);
}

// Connects the plug-in channels to this session. The session is handed over as a plain pointer, so
// it must outlive the time the transport is attached.
void sv_channels_attach(server_network_t *network)
{
    net_channels_transport_t transport{};
    transport.send = _channel_send;
    transport.broadcast = _channel_broadcast;
    transport.peer_info = _channel_peer_info;
    transport.table_changed = _channel_table_changed;
    transport.user = network;
    // Keeps the outcome, so the session can tell whether its transport was accepted.
    network->channels_attached = net_channels_transport_attach(&transport) ? 1 : 0;
}
