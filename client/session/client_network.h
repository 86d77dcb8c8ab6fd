// Client network session: the one connection of the client to a server (TCP
// stream plus a UDP socket for datagrams, discovery and probes), its state
// machine and every send of the game. A worker thread alone reads the sockets
// and writes the TCP stream; other threads only append to the out queue and
// read copies through the getters.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "client/session/client_players.h"
#include "client/session/client_views.h"
#include "client/world/items_mirror.h"
#include "client/world/world_mirror.h"
#include "engine/sockets.h"
#include "engine/threads.h"
#include "net/net_buffer.h"
#include "net/net_stream.h"
#include "client/world/weather_mirror.h"
#include "net/packets_conn.h"
#include "net/packets_edit.h"

#define CLIENT_DEFAULT_PORT 1983

enum client_conn_state_t : uint8_t {
    CLIENT_CONN_DISCONNECTED = 0,
    CLIENT_CONN_CONNECTING = 1,
    CLIENT_CONN_HANDSHAKING = 2,
    CLIENT_CONN_AWAITING_SERVER = 3,
    CLIENT_CONN_SYNCING_ASSETS = 4,
    CLIENT_CONN_IN_GAME = 5,
};

// Payload of "net:connection".
struct net_connection_event_t {
    uint8_t state;
    uint8_t status; // handshake refusal code when it caused the close
    char host[46];
    uint16_t port;
    uint8_t session_uuid[16];
    char text[64]; // locale key or reason; "" for none
    float progress; // 0..1, -1 for none
};

// Payload of "net:server_info".
struct net_server_info_event_t {
    char host[46];
    uint16_t port;
    char name[64];
    char description[256];
    char icon[256];
    uint16_t players;
    uint16_t max_players;
    int32_t rtt_ms; // 0 when unknown
};

// Payload of "net:message".
struct net_message_event_t {
    uint8_t kind;
    char name[64];
    char text[512];
};

// Payload head of "net:command_response" and "net:command_run_reply"; the
// NUL-terminated text follows.
struct net_command_reply_event_t {
    uint32_t request_id;
    uint8_t final;
    uint8_t error;
};

struct client_network_stats_t {
    uint8_t state;
    char host[46]; // "" while disconnected
    uint16_t port;
    uint32_t rtt_ms;
    uint32_t tick_rate;
    float server_tps;
    float tick_ms;
    uint64_t frames_queued;
    uint64_t frames_received;
};

struct client_probe_t {
    char host[46];
    uint64_t sent_us;
};

enum {
    CLIENT_EVENT_SERVER_INFO,
    CLIENT_EVENT_CONNECTION,
    CLIENT_EVENT_MESSAGE,
    CLIENT_EVENT_GODMODE,
    CLIENT_EVENT_COMMAND_RESPONSE,
    CLIENT_EVENT_COMMAND_MANIFEST,
    CLIENT_EVENT_COMMAND_RUN_REPLY,
    CLIENT_EVENT_COMMAND_LIST,
    CLIENT_EVENT_COUNT,
};

struct client_network_t {
    socket_t *udp;
    thread_t *worker;
    std::atomic<uint8_t> running;
    // Wakes the worker's poll when a send queued bytes.
    socket_t *wake;
    thread_mutex_t mutex;

    client_probe_t *probes;
    uint32_t probe_count, probe_capacity;
    uint64_t broadcast_us;

    net_stream_t stream; // stream.socket is the TCP socket, NULL while none
    uint8_t state;
    std::atomic<uint8_t> disconnect_requested;
    char disconnect_reason[64];
    char host[46];
    uint16_t port;
    uint8_t player_uuid[16];
    char player_name[64];
    char password[128];
    uint8_t session_uuid[16];
    uint32_t session_token;
    char cache_dir[128];
    char loaded_asset_dir[128];

    uint64_t state_ms;
    uint64_t ping_ms;
    uint32_t rtt_ms;
    std::atomic<uint64_t> frames_queued;
    std::atomic<uint64_t> frames_received;

    uint8_t assets_done, registry_done, asset_rerequests;
    std::atomic<uint8_t> reload_requested;

    // Asset transfer of the current sync (client_assets.cpp). A buffer is
    // made at its bundle's first chunk; a refused bundle keeps none.
    packet_asset_bundle_t *xfer_bundles;
    uint8_t **xfer_buffers;
    uint32_t *xfer_received;
    uint8_t *xfer_refused;
    uint32_t xfer_count;
    uint64_t xfer_total;
    uint64_t xfer_bytes;
    uint64_t *xfer_obsolete;
    uint32_t xfer_obsolete_count;
    uint64_t server_asset_key;

    double spawn_x, spawn_y, spawn_z;
    uint16_t spawn_dimension;
    int32_t join_epoch;
    uint8_t publish_pending;
    uint32_t move_sequence;

    uint32_t tick_rate;
    uint16_t server_tps_x10;
    uint16_t tick_ms_x10;
    uint64_t world_tick;
    uint64_t world_tick_ms;
    uint8_t world_tick_still; // the last two world times named one tick: the server is frozen

    client_mirror_t mirror;

    uint32_t event_types[CLIENT_EVENT_COUNT]; // EVENTS_TYPE_INVALID when not registered
    uint8_t godmode_requested, godmode_pending;

    // Climate, weather and event mirror (client/world/weather_mirror.h).
    client_weather_mirror_t weather;

    // Players, inventory and god mode (client/session/client_players.h).
    client_players_state_t players;
    // Dropped items and wires (client/world/items_mirror.h).
    client_items_state_t items;
    // Block-entity views (client/session/client_views.h).
    client_views_state_t views;

    // Connect and handshake time-out, the silence limit and the stalled asset
    // sync's wait; test runs shorten
    // them through MAPLORN_TEST_CLIENT_TIMEOUTS.
    uint64_t connect_timeout_ms;
    uint64_t silence_timeout_ms;
    uint64_t asset_stall_ms;
};

// Life cycle. create returns the existing session when there is one.
client_network_t *client_network_create(void);
client_network_t *client_network_get(void);
// Joins the worker; no close event is dispatched.
void client_network_destroy(client_network_t *net);

// Starts connecting; false when already connected or connecting, or when the
// connection could not be started (logged). Port 0 means the default.
bool client_network_connect(client_network_t *net, const char *host, uint16_t port, const uint8_t *uuid,
                            const char *name, const char *password);
// The worker closes the connection on its next pass.
void client_network_disconnect_reason(client_network_t *net, const char *text);
void client_network_disconnect(client_network_t *net);
bool client_network_reload(client_network_t *net);

// "host" or "host:port"; false for empty text, a missing host, a port outside
// 1..65535 or a host that does not fit.
bool client_network_address_parse(const char *text, char *host, size_t host_size, uint16_t *port);

uint8_t client_network_state_get(client_network_t *net);
void client_network_stats_get(client_network_t *net, client_network_stats_t *out);
const char *client_network_cache_dir_get(client_network_t *net);
int32_t client_network_join_epoch_get(client_network_t *net);
void client_network_spawn_get(client_network_t *net, double *position, uint16_t *dimension);
uint32_t client_network_tick_rate_get(client_network_t *net);
uint64_t client_network_world_tick_get(client_network_t *net);

// Reliable game sends: false unless in game and the frame was queued.
bool client_network_block_action_send(client_network_t *net, const packet_block_action_t *packet);
bool client_network_layer_action_send(client_network_t *net, const packet_layer_action_t *packet);
bool client_network_item_use_send(client_network_t *net, const packet_item_use_t *packet);
bool client_network_item_place_send(client_network_t *net, const packet_item_place_t *packet);
// hand: bit 0 set for the right hand; count 0 takes the whole pile.
bool client_network_item_pickup_send(client_network_t *net, uint32_t item_id, uint32_t count, uint8_t hand);
bool client_network_inventory_set_send(client_network_t *net, const char *slot, const char *item, uint32_t count);
bool client_network_slot_move_send(client_network_t *net, const char *from, const char *to, uint32_t count);
bool client_network_command_send(client_network_t *net, uint32_t request_id, const char *line);
bool client_network_command_run_send(client_network_t *net, uint32_t request_id, const char *text);
bool client_network_godmode_send(client_network_t *net, uint8_t on);
bool client_network_rename(client_network_t *net, const char *name);

// Datagram in game only; the sequence number advances even when refused.
bool client_network_player_move_send(client_network_t *net, const double *position, const float *velocity, float yaw,
                                     float pitch, uint16_t dimension, uint8_t flags);
// Any packet on the stream once past connecting (no in-game check).
bool client_network_send_reliable(client_network_t *net, uint16_t type, const void *data, size_t size);
// One datagram to the server in states 2 to 5.
bool client_network_send_unreliable(client_network_t *net, uint16_t type, const void *data, size_t size);

void client_network_discovery_broadcast(client_network_t *net);
bool client_network_server_query(client_network_t *net, const char *host, uint16_t port);

// --- For the worker and the other parts of the session --------------------

bool cl_game_send(client_network_t *net, uint16_t type, const void *data, size_t size, bool reliable);
// Appends an encoded buffer in any state while a TCP socket exists.
bool cl_conn_queue(client_network_t *net, uint16_t type, const net_buffer_t *buffer);
void cl_conn_state_set(client_network_t *net, uint8_t state, uint8_t status, const char *text, float progress);
void cl_conn_close(client_network_t *net, uint8_t status, const char *message);
const char *cl_handshake_status_text(uint8_t status);
uint32_t cl_probe_consume(client_network_t *net, const char *host, uint64_t now_us);
uint32_t cl_rtt_us_to_ms(uint64_t us);
void cl_worker_wake(client_network_t *net);
void *cl_worker_main(void *arg);
bool cl_handshake_response_handle(client_network_t *net, net_buffer_t *reader);
