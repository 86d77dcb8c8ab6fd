// Plug-in message channels: 64 named channel slots that plug-ins register, and
// the framing through which their messages ride the program's network session.
// The session attaches itself as the transport; the engine starts and stops
// the table (engine_init, engine_shutdown).
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/net_buffer.h"

struct plugin_context_t;

#define NET_CHANNEL_RELIABLE 0x1u
#define NET_CHANNEL_DATAGRAM 0x2u
#define NET_CHANNELS_MAX 64
#define NET_CHANNEL_NAME_MAX 63
// Largest message of each kind (the channel id framing adds two bytes).
#define NET_CHANNEL_RELIABLE_LIMIT 8388606u
#define NET_CHANNEL_DATAGRAM_LIMIT 1400u

// Called on the transport's receiving thread with the registering plug-in's
// context, the local channel id, the sender's 16-byte UUID and the message.
typedef void (*net_channel_handler_t)(plugin_context_t *owner, uint16_t channel, const uint8_t *peer_uuid,
                                      const void *data, uint64_t size, void *user);

// What the transport knows of one peer. Plug-ins read it through their
// context: the first three fields lead so that their offsets never move.
struct net_peer_info_t {
    char name[64];
    uint8_t in_game;  // the peer finished joining (the client says so of its server)
    uint8_t god_mode;
    uint8_t connected;
    uint8_t uuid[16];
    char address[64]; // "host:port"
    uint32_t ping_ms;
};
static_assert(offsetof(net_peer_info_t, in_game) == 64 && offsetof(net_peer_info_t, god_mode) == 65,
              "net_peer_info_t crosses the plug-in boundary");

// The network session's side, filled in by the protocol when it attaches.
// Envelopes are a u16 channel id (little-endian), the id under which the
// receiver knows the channel, followed by the message. The side whose
// transport can broadcast (the server) owns the ids; the other side (the
// client) learns them from the server's table and maps them by name.
struct net_channels_transport_t {
    // Delivers one envelope to one peer over TCP (reliable) or as a datagram.
    bool (*send)(void *user, const uint8_t *peer_uuid, bool reliable, const void *envelope, uint64_t size);
    // Delivers one envelope to every peer. NULL when the session cannot
    // broadcast (a client has one peer); its presence marks the side that
    // owns the channel ids.
    void (*broadcast)(void *user, bool reliable, const void *envelope, uint64_t size);
    bool (*peer_info)(void *user, const uint8_t *peer_uuid, net_peer_info_t *out);
    // The local channel table changed: resend it to the peers. Called only on
    // the broadcasting side, without the table's lock held.
    void (*table_changed)(void *user);
    void *user;
    // NULL counts as connected; registrations while not connected need no
    // resend (the table goes out when the peers join).
    bool (*is_connected)(void *user);
};

// A second call returns true at once; false when the mutex cannot be made.
bool net_channels_init(void);
// Clears the channels, the peer's channel names and the transport.
void net_channels_shutdown(void);

// Returns the channel id (1 to 64) or 0. flags needs exactly one of
// NET_CHANNEL_RELIABLE / NET_CHANNEL_DATAGRAM.
uint16_t net_channels_register(plugin_context_t *owner, const char *name, uint32_t flags,
                               net_channel_handler_t handler, void *user);
// After it returns the channel's handler is no longer running on another
// thread (it may be called from inside the handler itself).
bool net_channels_unregister(uint16_t channel);
bool net_channels_send(uint16_t channel, const uint8_t *peer_uuid, const void *data, uint64_t size);
bool net_channels_broadcast(uint16_t channel, const void *data, uint64_t size);
bool net_channels_peer_info(const uint8_t *peer_uuid, net_peer_info_t *out);

// Transport side. The table is copied; false before initialisation or for a
// table without a send operation.
bool net_channels_transport_attach(const net_channels_transport_t *transport);
void net_channels_transport_detach(void);
// The peer's channel names by the peer's ids (names[i] is id i + 1; NULL or ""
// for an unused id); at most 64. Replaces the previous set.
void net_channels_peer_names_set(const char *const *names, uint16_t count);
// The peer's id of a local channel (same name), 0 when the peer has none.
uint16_t net_channels_peer_id_get(uint16_t channel);
// Delivers a received frame's message, sent on the peer's channel id, to the
// local channel of the same name. False when no local channel matches.
bool net_channels_dispatch(uint16_t peer_channel, const uint8_t *peer_uuid, const void *data, uint64_t size);
// Installs a copy of the transport, or removes it for NULL.
bool net_channels_transport_set(const net_channels_transport_t *transport);

// Id of the registered channel of that name, 0 when none.
uint16_t net_channels_find(const char *name);
bool net_peer_equals(const uint8_t *a, const uint8_t *b);

// Largest PLUGIN_CHANNELS payload: the count and 64 entries.
#define NET_CHANNELS_TABLE_MAX 4354u
// PLUGIN_CHANNELS: u16 count, then per registered channel in id order its u16
// id and its name (a string of at most 63 bytes).
bool net_channels_table_write(net_buffer_t *buffer);
// Replaces the peer's names with the table read and maps the local channels
// to the peer's ids by name. An entry that fails to read ends the list; false
// only when not even the count could be read.
bool net_channels_table_read(net_buffer_t *buffer);
// Forgets the peer's table (the connection closed).
void net_channels_table_clear(void);
// Delivers one PLUGIN envelope read from buffer (the rest of the payload is
// the message). Envelopes for unknown or unmapped ids, and short ones, are
// dropped: false, nothing logged.
bool net_channels_receive(const uint8_t *peer_uuid, net_buffer_t *buffer);

// Name and flags of a registered channel; false for an empty slot.
bool net_channels_info_get(uint16_t channel, char *name, size_t capacity, uint32_t *out_flags);
