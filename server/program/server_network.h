// Server network session: the server's side of the wire protocol. One TCP
// listener and one UDP socket on the game port (and one for LAN discovery), the
// client connections and one network worker that accepts, receives, dispatches,
// flushes and times connections out. It knows nothing of the world: requests
// go to the callbacks the server program hands to server_network_create.
// Every other part of the server reaches players through the send, broadcast
// and player operations declared here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/sockets.h"
#include "engine/threads.h"
#include "net/net_buffer.h"
#include "net/net_stream.h"
#include "net/packets_conn.h"
#include "net/packets_edit.h"
#include "net/packets_player.h"

#define SERVER_NETWORK_DEFAULT_PORT 1983
#define SERVER_NETWORK_DISCOVERY_PORT 1983
// A datagram: u16 type and at most this many payload bytes.
#define SERVER_DATAGRAM_MAX 1500u
#define SERVER_DATAGRAM_PAYLOAD_MAX (SERVER_DATAGRAM_MAX - 2u)
// Unsent bytes a connection may hold before it counts as not draining; an
// asset stream raises it until the queue has drained.
#define SV_OUT_CAP 0x4000000u

// The join request handed to authenticate.
struct server_join_request_t {
    uint8_t client_uuid[16];
    char name[64];
    char address[46];
    char password[128];
};

// The authentication answer: when valid, the position and dimension replace
// the default spawn; godmode is the connection's initial god mode in any case.
struct server_spawn_t {
    uint8_t valid;
    double x, y, z;
    uint16_t dimension;
    uint8_t godmode;
};

// Callback slots; the slot's user pointer comes last. "uuid" is the player's
// 16-byte id. All run on the network worker without the session mutex held.
typedef uint8_t (*server_authenticate_fn_t)(const server_join_request_t *request, uint8_t *player_uuid,
                                            server_spawn_t *spawn, void *user);
typedef void (*server_chunk_request_fn_t)(const uint8_t *uuid, uint16_t dimension, int32_t x, int32_t y, int32_t z,
                                          void *user);
typedef void (*server_height_request_fn_t)(const uint8_t *uuid, uint16_t dimension, int32_t x, int32_t z,
                                           void *user);
typedef bool (*server_move_validate_fn_t)(const uint8_t *uuid, packet_player_move_t *move, void *user);
typedef void (*server_block_action_fn_t)(const uint8_t *uuid, uint16_t dimension,
                                         const packet_block_action_t *action, bool godmode, void *user);
typedef void (*server_layer_action_fn_t)(const uint8_t *uuid, uint16_t dimension,
                                         const packet_layer_action_t *action, bool godmode, void *user);
typedef void (*server_item_use_fn_t)(const uint8_t *uuid, uint16_t dimension, const packet_item_use_t *use,
                                     bool godmode, double px, double py, double pz, void *user);
typedef void (*server_item_place_fn_t)(const uint8_t *uuid, uint16_t dimension, const packet_item_place_t *place,
                                       bool godmode, void *user);
typedef void (*server_item_pickup_fn_t)(const uint8_t *uuid, uint16_t dimension, uint32_t item_id, bool flag,
                                        uint32_t count, bool godmode, void *user);
typedef void (*server_inventory_set_fn_t)(const uint8_t *uuid, const char *slot, const char *item, uint32_t count,
                                          void *user);
typedef void (*server_slot_move_fn_t)(const uint8_t *uuid, const char *from, const char *to, uint32_t count,
                                      void *user);
typedef void (*server_block_entity_interact_fn_t)(const uint8_t *uuid, uint16_t dimension,
                                                  const packet_block_entity_interact_t *interact, bool godmode,
                                                  void *user);
typedef bool (*server_godmode_fn_t)(const uint8_t *uuid, const char *name, bool requested, bool current, void *user);
typedef bool (*server_rename_fn_t)(const uint8_t *uuid, const char *name, void *user);
typedef void (*server_block_physics_query_fn_t)(const uint8_t *uuid, uint16_t dimension, int32_t x, int32_t y,
                                                int32_t z, void *user);
typedef void (*server_command_fn_t)(const uint8_t *uuid, const char *name, uint32_t request_id, const char *text,
                                    void *user);
typedef void (*server_player_ready_fn_t)(const uint8_t *uuid, void *user);

#define SERVER_CALLBACK(type, slot)                                                                                    \
    struct {                                                                                                           \
        type fn;                                                                                                       \
        void *user;                                                                                                    \
    } slot

// The 18 slots in their fixed order. A slot left null makes the session ignore
// the request, except: no authenticate accepts everybody with the default
// spawn and the client's own uuid; no move_validate accepts every move; no
// rename allows every rename; no godmode always switches god mode off.
struct server_network_callbacks_t {
    SERVER_CALLBACK(server_authenticate_fn_t, authenticate);
    SERVER_CALLBACK(server_chunk_request_fn_t, chunk_request);
    SERVER_CALLBACK(server_height_request_fn_t, height_request);
    SERVER_CALLBACK(server_move_validate_fn_t, move_validate);
    SERVER_CALLBACK(server_block_action_fn_t, block_action);
    SERVER_CALLBACK(server_layer_action_fn_t, layer_action);
    SERVER_CALLBACK(server_item_use_fn_t, item_use);
    SERVER_CALLBACK(server_item_place_fn_t, item_place);
    SERVER_CALLBACK(server_item_pickup_fn_t, item_pickup);
    SERVER_CALLBACK(server_inventory_set_fn_t, inventory_set);
    SERVER_CALLBACK(server_slot_move_fn_t, slot_move);
    SERVER_CALLBACK(server_block_entity_interact_fn_t, block_entity_interact);
    SERVER_CALLBACK(server_godmode_fn_t, godmode);
    SERVER_CALLBACK(server_rename_fn_t, rename);
    SERVER_CALLBACK(server_block_physics_query_fn_t, block_physics_query);
    SERVER_CALLBACK(server_command_fn_t, command_request);
    SERVER_CALLBACK(server_command_fn_t, command_run);
    SERVER_CALLBACK(server_player_ready_fn_t, player_ready);
};
#undef SERVER_CALLBACK

struct server_network_config_t {
    uint16_t port;           // 0 means 1983
    const char *address;     // NULL or empty binds every interface
    const char *name;        // kept up to 63 bytes
    const char *description; // up to 255 bytes
    const char *icon;        // icon URL, up to 255 bytes
    uint16_t max_players;
    uint8_t discoverable;
    uint32_t tick_rate;
    server_network_callbacks_t callbacks;
    double spawn_x, spawn_y, spawn_z;
    uint16_t spawn_dimension;
    uint8_t world_uuid[16];
};

// Payload of "net:client_connected" and "net:client_disconnected".
struct net_client_event_t {
    uint8_t uuid[16];
    char name[64];
    char address[46];
    uint16_t tcp_port;
    double x, y, z;
    uint16_t dimension;
};
static_assert(sizeof(net_client_event_t) >= 160, "listeners read at least 160 bytes");

// One entry of server_network_players_get.
struct server_player_info_t {
    uint8_t uuid[16];
    char name[64];
    char address[46];
    uint16_t tcp_port;
    double x, y, z;
    float yaw, pitch;
    uint16_t dimension;
};

enum sv_client_state_t {
    SV_CLIENT_AWAITING_HANDSHAKE = 0,
    SV_CLIENT_AUTHENTICATED = 1,
    SV_CLIENT_SYNCING = 2,
    SV_CLIENT_IN_GAME = 3,
};

// One connection. Fields are guarded by the session mutex, but for the atomic
// flags, which the worker tests outside it.
struct server_network_t;

struct sv_client_t {
    net_stream_t stream;
    server_network_t *network; // the session it belongs to
    int32_t state; // sv_client_state_t
    uint8_t uuid[16];
    char name[64];
    char address[46];
    uint16_t tcp_port;
    uint16_t udp_port; // 0 until a datagram with the token arrived
    uint32_t token;    // never 0 once authenticated
    double x, y, z;
    float velocity[3];
    float yaw, pitch;
    uint16_t dimension;
    uint8_t move_flags;
    uint32_t move_sequence;
    double teleport_target[3];
    uint64_t teleport_time; // 0 when no teleport guard is active
    uint64_t move_time;     // monotonic ms when the position was last accepted or set
    uint64_t height_window_start;
    uint32_t height_window_count;
    uint64_t chunk_window_start;
    uint32_t chunk_window_count;
    std::atomic<uint8_t> godmode;
    std::atomic<uint8_t> kick;
    std::atomic<uint8_t> closing;
    uint8_t replaced;
    // Worker-only bookkeeping.
    uint64_t accepted_ms;       // the handshake must come within the time-out of this
    uint32_t pass_frames;       // frames delivered in this worker pass
    uint64_t chat_window_start; // chat rate window
    uint32_t chat_window_count;
    uint32_t assets_epoch; // the session's epoch of the last asset stream, 0 for none
};

// Discovery answers per source address, so the server cannot be turned into
// an amplifier against a forged address.
struct sv_discovery_slot_t {
    char address[46];
    uint64_t window_start;
    uint32_t count;
};
#define SV_DISCOVERY_SLOTS 64

struct server_network_t {
    uint16_t port;
    char address[46];
    char name[64];
    char description[256];
    char icon[256];
    uint16_t max_players;
    uint8_t discoverable;
    uint32_t tick_rate;
    server_network_callbacks_t callbacks;
    double spawn_x, spawn_y, spawn_z;
    uint16_t spawn_dimension;
    uint8_t world_uuid[16];
    std::atomic<uint64_t> world_tick;
    uint8_t ready;
    packet_server_status_t status;
    uint64_t asset_set_key;
    uint64_t asset_set_version;
    socket_t *listener;
    socket_t *udp;
    socket_t *discovery;
    // Frames queued by other threads wake the worker out of its poll at once;
    // the flag keeps it to one wake-up per pass.
    socket_t *wake;
    std::atomic<uint8_t> wake_pending;
    thread_t *worker;
    std::atomic<uint8_t> running;
    thread_mutex_t mutex;
    sv_client_t **clients;
    uint64_t client_count;
    uint64_t client_capacity;
    socket_poll_entry_t *poll;
    sv_client_t **polled;
    uint64_t poll_capacity;
    uint32_t event_connected;
    uint32_t event_disconnected;
    // Time-outs before and after the handshake, in ms.
    uint64_t handshake_timeout_ms;
    uint64_t idle_timeout_ms;
    uint64_t out_cap; // SV_OUT_CAP but in tests
    uint64_t accept_resume_ms; // the listener rests until then after running out of descriptors
    sv_discovery_slot_t discovery_slots[SV_DISCOVERY_SLOTS];
    uint64_t discovery_window_start; // every source together
    uint32_t discovery_window_count;
    uint32_t assets_epoch; // counts the times the server became ready
    uint8_t channels_attached;
};

// Creates the session: binds, starts the worker and installs the channel
// transport. NULL (with one error line) on failure; the caller destroys it.
server_network_t *server_network_create(const server_network_config_t *config);
// Stops the worker, so that nothing is dispatched any more; sends still queue.
// Safe to call twice and before destroy.
void server_network_stop(server_network_t *network);
// Stops the worker and frees everything (no events, no leave messages). NULL is ignored.
void server_network_destroy(server_network_t *network);
// Connections past the handshake that are neither closing nor kicked.
uint16_t server_network_client_count_get(server_network_t *network);
// The player's connection flushes what is queued and then closes.
void server_network_client_kick(server_network_t *network, const uint8_t *uuid);
void server_network_world_tick_set(server_network_t *network, uint64_t tick);

// Loading status: each sends the new status to every connection past the
// handshake. Any thread.
void server_network_loading_set(server_network_t *network, uint16_t step, uint16_t steps, const char *text);
void server_network_progress_set(server_network_t *network, const char *text, float progress);
void server_network_ready_set(server_network_t *network, uint8_t ready);

// Send and broadcast: any thread, never while holding the session mutex. "Past
// the handshake" is state above 0 and not closing; "in game" state 3 and not
// closing. Reliable payloads are copied at once.
bool server_network_send_reliable(server_network_t *network, const uint8_t *uuid, uint16_t type,
                                  const void *payload, size_t size);
// A datagram now, when the player's UDP port is known and size <= 1498.
bool server_network_send_unreliable(server_network_t *network, const uint8_t *uuid, uint16_t type,
                                    const void *payload, size_t size);
void server_network_broadcast_reliable(server_network_t *network, uint16_t type, const void *payload, size_t size);
void server_network_broadcast_reliable_dim(server_network_t *network, uint16_t dimension, uint16_t type,
                                           const void *payload, size_t size);
// Every connection in game except that player (NULL: all in game).
void server_network_broadcast_reliable_except(server_network_t *network, const uint8_t *uuid, uint16_t type,
                                              const void *payload, size_t size);
void server_network_broadcast_unreliable(server_network_t *network, uint16_t type, const void *payload,
                                         size_t size);
void server_network_broadcast_unreliable_dim(server_network_t *network, uint16_t dimension, uint16_t type,
                                             const void *payload, size_t size);
// Bytes queued and not yet sent to the player (0 when unknown).
uint64_t server_network_client_backlog(server_network_t *network, const uint8_t *uuid);
bool server_network_player_position_get(server_network_t *network, const uint8_t *uuid, double *x, double *y,
                                        double *z, uint16_t *dimension);
// A new array the caller frees with mem_free (NULL when nobody is past the
// handshake); returns the entry count.
uint64_t server_network_players_get(server_network_t *network, server_player_info_t **out);
bool server_network_player_impulse(server_network_t *network, const uint8_t *uuid, float dx, float dy, float dz);
bool server_network_player_teleport(server_network_t *network, const uint8_t *uuid, double x, double y, double z,
                                    uint16_t dimension);
bool server_network_godmode_set(server_network_t *network, const uint8_t *uuid, uint8_t on);
bool server_network_player_rename(server_network_t *network, const uint8_t *uuid, const char *name);
// A server MESSAGE (kind 0) to one player, or to every connection past the
// handshake when uuid is NULL.
bool server_network_message_send(server_network_t *network, const uint8_t *uuid, const char *name,
                                 const char *text);

// Internals shared by the session's files and the request handlers.

// Wakes the worker to flush queued frames now, unless called on the worker.
void sv_worker_wake(server_network_t *network);
// Appends one frame to the connection's queue; a failure marks it closing.
bool sv_client_send_locked(sv_client_t *client, uint16_t type, const void *payload, size_t size);
// The request guards' view of the session: its mutex, the chunk, height and
// move callbacks, and the relay and correction sends.
struct sv_guard_session_t;
void sv_guard_session_fill(server_network_t *network, sv_guard_session_t *session);
bool sv_client_send(server_network_t *network, sv_client_t *client, uint16_t type, const void *payload,
                    size_t size);
// Encodes with write into a buffer that doubles from 4096 bytes up to 8 MiB;
// returns a new buffer the caller frees with mem_free, or NULL.
typedef bool (*sv_packet_write_fn_t)(net_buffer_t *buffer, const void *packet);
uint8_t *sv_packet_encode_alloc(sv_packet_write_fn_t write, const void *packet, size_t *size);
// One datagram to the connection, when its UDP port is known.
bool sv_datagram_send_locked(server_network_t *network, sv_client_t *client, uint16_t type, const void *payload,
                             size_t size);
void sv_client_close(sv_client_t *client);
// Request handlers of a player's edits, uses and session requests; each
// checks the connection's state (closing it when wrong or when the payload
// does not decode), applies its guard and hands the request to its callback.
void sv_block_action_handle(server_network_t *network, sv_client_t *client, net_buffer_t *payload);
void sv_layer_action_handle(server_network_t *network, sv_client_t *client, net_buffer_t *payload);
void sv_item_use_handle(server_network_t *network, sv_client_t *client, net_buffer_t *payload);
void sv_item_place_handle(server_network_t *network, sv_client_t *client, net_buffer_t *payload);
void sv_item_pickup_handle(server_network_t *network, sv_client_t *client, net_buffer_t *payload);
void sv_block_entity_interact_handle(server_network_t *network, sv_client_t *client, net_buffer_t *payload);
void sv_inventory_set_handle(server_network_t *network, sv_client_t *client, net_buffer_t *payload);
void sv_slot_move_handle(server_network_t *network, sv_client_t *client, net_buffer_t *payload);
void sv_block_physics_query_handle(server_network_t *network, sv_client_t *client, net_buffer_t *payload);
void sv_godmode_handle(server_network_t *network, sv_client_t *client, net_buffer_t *payload);
void sv_command_handle(server_network_t *network, sv_client_t *client, net_buffer_t *payload);
void sv_command_run_handle(server_network_t *network, sv_client_t *client, net_buffer_t *payload);
void sv_player_rename_handle(server_network_t *network, sv_client_t *client, net_buffer_t *payload);
// Connection of a player: past the handshake, neither closing nor replaced.
sv_client_t *sv_client_find_locked(server_network_t *network, const uint8_t *uuid);
bool sv_client_past_handshake(const sv_client_t *client);
bool sv_client_in_game(const sv_client_t *client);
bool sv_client_counts(const sv_client_t *client);
uint16_t sv_client_count_locked(server_network_t *network);
void sv_client_event_fill(const sv_client_t *client, net_client_event_t *event);
// The status every SERVER_STATUS carries now (takes the mutex).
void sv_status_current_get(server_network_t *network, packet_server_status_t *status);
// Drops control characters (bytes below 32 and 127) in place.
void sv_text_clean(char *text);
// Logs on "Chat" and prints on the console, cut to limit bytes.
void sv_chat_line(const char *text, size_t limit);

void sv_handshake_handle(server_network_t *network, sv_client_t *client, net_buffer_t *payload);
void sv_assets_request_handle(server_network_t *network, sv_client_t *client, net_buffer_t *payload);
void sv_ping_handle(server_network_t *network, sv_client_t *client, net_buffer_t *payload);
void sv_message_handle(server_network_t *network, sv_client_t *client, net_buffer_t *payload);
// Reads every waiting datagram of the socket (the game or discovery socket).
void sv_datagrams_receive(server_network_t *network, socket_t *socket);
void sv_channels_attach(server_network_t *network);
