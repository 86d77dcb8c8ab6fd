// Players of the client session: the other players in view, the local
// player's inventory as the server sees it, god mode, and the server's
// instructions to the local player (corrections, impulses, refused uses,
// handled block-entity uses). Handlers run on the network worker; the
// operations on any thread, each under the session mutex.
#pragma once

#include <cstdint>

#include "net/net_buffer.h"
#include "net/packets_player.h"

struct client_network_t;

// Past this many records a new player is dropped (one warning per connection).
#define CLIENT_PLAYERS_MAX 1024u

struct client_player_t {
    uint8_t uuid[16];
    char name[64];
    double x, y, z;
    float velocity_x, velocity_y, velocity_z, yaw, pitch;
    uint16_t dimension;
    uint8_t flags;     // movement flags of the last state; 1 after a join
    uint32_t sequence; // of the last state that set the motion, 0 until one came
};

// The session's player fields, guarded by the session mutex.
struct client_players_state_t {
    client_player_t *list;
    uint32_t count, capacity;
    uint8_t cap_warned;
    char use_text[128]; // "" when none waits
    uint8_t use_notice;
    uint8_t entity_used_pending;
    int32_t entity_used_x, entity_used_y, entity_used_z;
    uint8_t correction_pending;
    packet_player_move_t correction;
    float impulse[3];
    uint8_t godmode;
    packet_inventory_slot_t inventory[PACKET_INVENTORY_SLOTS_MAX]; // item states owned here
    uint8_t slot_count;
    int32_t inventory_gen;
};

// --- Handlers (network worker) ------------------------------------------------

void cl_player_state_handle(client_network_t *net, net_buffer_t *reader);
void cl_player_join_handle(client_network_t *net, net_buffer_t *reader);
void cl_player_leave_handle(client_network_t *net, net_buffer_t *reader);
void cl_player_rename_handle(client_network_t *net, net_buffer_t *reader);
void cl_use_failed_handle(client_network_t *net, net_buffer_t *reader);
void cl_player_move_handle(client_network_t *net, net_buffer_t *reader);
void cl_godmode_handle(client_network_t *net, net_buffer_t *reader);
void cl_inventory_handle(client_network_t *net, net_buffer_t *reader);
void cl_player_impulse_handle(client_network_t *net, net_buffer_t *reader);
void cl_block_entity_used_handle(client_network_t *net, net_buffer_t *reader);

// --- For the rest of the session --------------------------------------------

// Connect: players, correction, impulse, god mode and its request, the
// block-entity acknowledgement and the slot count cleared; the inventory
// generation and a waiting use notice stay. Session mutex held.
void cl_players_connect_reset_locked(client_network_t *net);
// Session teardown: the player array and the inventory's item states.
void cl_players_free(client_network_t *net);

// --- Public operations (any thread; 0 or false without a session) -------------

// *out gets a new array the caller frees with mem_free, or NULL with 0.
uint32_t client_network_players_get(client_network_t *net, client_player_t **out);
bool client_network_use_failed_take(client_network_t *net, char *buffer, size_t size, uint8_t *notice);
bool client_network_correction_take(client_network_t *net, double *position, float *velocity, float *yaw,
                                    float *pitch, uint16_t *dimension);
bool client_network_impulse_take(client_network_t *net, float *impulse);
uint8_t client_network_block_entity_used_take(client_network_t *net, uint32_t *x, uint32_t *y, uint32_t *z);
bool client_network_godmode_get(client_network_t *net);
int32_t client_network_inventory_gen_get(client_network_t *net);
// Copies the first slots; each copy owns its item state, which the caller
// frees with client_inventory_slots_free (the mirror frees its own when a
// slot is replaced).
uint32_t client_network_inventory_get(client_network_t *net, packet_inventory_slot_t *array, uint32_t capacity);
void client_inventory_slots_free(packet_inventory_slot_t *array, uint32_t count);
