// The server's console functions for players, the access lists, the freeze
// flag, reloading and the server's state, and the inventory sender with the
// two inventory request bodies the network session calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/packets_player.h"

struct server_network_t;

// Keeps the session for the senders and registers Security.*, Players.*, the
// PlayerObject type and the globals reload, isServer, serverInfo and freeze.
// True only when every registration succeeded.
bool server_bindings_register(server_network_t *network);
// Assets and world configuration again, clients back through their loading
// screen; false without a session or when either reload failed.
bool server_bindings_reload(void);

// PLAYER_INVENTORY with the player's slots, to that player.
void server_inventory_send(const uint8_t uuid[16]);
// Fills the packet from the player's record (at most 128 slots, payload flag
// set where a stack carries one); the caller frees it with
// packet_player_inventory_free. False for an unknown player.
bool server_inventory_packet_build(const uint8_t uuid[16], packet_player_inventory_t *packet);
// Bodies of the session's inventory_set and slot_move requests; each sends
// the inventory back afterwards, so the client sees the outcome.
void server_inventory_set_apply(const uint8_t uuid[16], const char *slot, const char *item, uint32_t count,
                                void *user);
void server_slot_move_apply(const uint8_t uuid[16], const char *from, const char *to, uint32_t count, void *user);
// Ambient temperature (K) where the player stands; 0 without a position.
float server_player_ambient_k(const uint8_t uuid[16]);
