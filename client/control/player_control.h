// Player control: once per frame on the main thread, turns the player's input
// into movement of the local player (mouse capture, camera turn, the server's
// corrections and impulses, the shared movement step over the client's copy
// of the world, the position sent 20 times a second), tells what the player
// holds, and registers the six "client:" game events of interaction results.
#pragma once

#include <cstddef>
#include <cstdint>

#include "world/player_move.h"

struct client_network_t;
struct item_state_t;
struct packet_inventory_slot_t;

#define R_MOUSE_SENSITIVITY 0.0025f
#define R_MOVE_SEND_PERIOD 0.05f
#define R_SPEED_WALK 2.25f
#define R_SPEED_SPRINT 4.5f
#define R_SPEED_GOD 32.0f
#define R_JUMP_SPEED 4.8f
#define R_MAX_FALL_SPEED 60.0f
#define R_HELD_LIGHT_RADIUS 9.0f

enum {
    R_GAME_BLOCK_PLACE,
    R_GAME_BLOCK_BREAK,
    R_GAME_ITEM_USE,
    R_GAME_ITEM_PICKUP,
    R_GAME_ITEM_PLACE,
    R_GAME_WX_STRIKE,
    R_GAME_EVENT_COUNT,
};

// Type ids of "client:block_place" ... "client:wx_strike"; EVENTS_TYPE_INVALID when not registered.
extern uint32_t g_game_events[R_GAME_EVENT_COUNT];

struct r_game_block_event_t {
    int32_t x, y, z;
    uint16_t block;
    uint16_t dimension;
};

struct r_game_item_event_t {
    int32_t x, y, z;
    uint16_t item;
    int32_t count;
};

// Main thread, every frame on the game screen; dt already at most 0.1 s.
void r_player_control(client_network_t *net, float dt);
// The movement record for this frame's input (exposed for tests).
void r_move_input_fill(player_move_input_t *out, float yaw, bool forward, bool back, bool left, bool right,
                       bool jump, bool crouch, bool sprint, bool god, float gravity);

// Key "" and count 0 for an empty hand.
void r_held_item_get(client_network_t *net, char *key, size_t size, int32_t *out_count);
void renderer_held_item_get(char *key, size_t size);
// The state is a copy the caller frees with item_state_free; zeroed (and the
// key "") when the slot is missing or empty.
void r_slot_stack_get(item_state_t *out, client_network_t *net, const char *slot, char *key, size_t size);
void r_held_state_get(item_state_t *out, client_network_t *net);
// Red, green, blue and radius; all zero when nothing held emits light.
void r_held_light_fill(float out[4]);
bool _slot_find(client_network_t *net, const char *slot, packet_inventory_slot_t *out);

void r_game_events_register(void);
void r_game_event_block(uint32_t type, int32_t x, int32_t y, int32_t z, uint16_t block);
void r_game_event_item(uint32_t type, int32_t x, int32_t y, int32_t z, uint16_t item, int32_t count);
