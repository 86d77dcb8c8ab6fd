// Edit, use and ground-item packets: the requests by which a player changes
// the world and the packets that show items lying in it. Codec conventions
// are those of net/packets_conn.h.
#pragma once

#include <cstdint>

// Packets carry item stacks in the content layer's own record.
#include "content/item_state.h"
#include "net/packet_types.h"
#include "net/packets_conn.h"

// 25 bytes on the wire.
struct packet_block_action_t {
    uint8_t kind; // 0 place, 1 remove
    int32_t x, y, z;
    uint16_t block;
    uint8_t shape;
    uint8_t orientation; // bits 0-4 orientation, bit 5 snap
    uint16_t paint;      // 13 bits; 0 keeps the cell's
    float temperature;   // K; 0 or less: ambient
    uint8_t force;       // byte 23: clear what the cell holds
    uint8_t hand;        // 0 left, 1 right
};

// 24 bytes on the wire.
struct packet_layer_action_t {
    uint8_t kind; // 0 set, 1 clear, 2 fill the free layers
    int32_t x, y, z;
    uint8_t slot;
    uint16_t block;
    uint8_t phase; // the client's prediction; not used by the server
    uint8_t force;
    uint8_t strata_orientation;
    float temperature;
    uint8_t hand;
};

#define PACKET_ACTION_NONE 0xFFFFu
#define PACKET_ACTION_WIRE_TOOL 0xFFFEu
#define PACKET_FACE_NONE 255u

// 20 bytes on the wire.
struct packet_item_use_t {
    int32_t x, y, z;
    uint8_t face;
    uint8_t hand;
    uint8_t build_shape;
    uint8_t aimed_slot;
    uint16_t action; // PACKET_ACTION_NONE, PACKET_ACTION_WIRE_TOOL or an action index
    uint8_t terminal;
    uint8_t cut;
};

// At most 68 bytes on the wire.
struct packet_item_place_t {
    int32_t x, y, z;
    uint8_t face;
    uint8_t hand;
    float aim_x, aim_y, aim_z;
    uint8_t orientation; // above 23: derive it from the face
    uint32_t onto;       // ground item to stack onto, 0 none
    uint32_t count;      // 0 the whole stack
    char slot[32];       // "" the hand
};

struct packet_item_pickup_t {
    uint32_t id;
    uint32_t count; // 0 the whole pile
    uint8_t hand;   // read as bit 0 of the byte: 1 right, 0 left
};

enum {
    PACKET_INTERACT_OPEN = 0,
    PACKET_INTERACT_CLOSE = 1,
    PACKET_INTERACT_TO_ENTITY = 2,
    PACKET_INTERACT_FROM_ENTITY = 3,
    PACKET_INTERACT_ACTION = 4,
    PACKET_INTERACT_SHIFT = 5,
    PACKET_INTERACT_SPAWN = 6,
    PACKET_INTERACT_TRANSFER = 7,
};

// At most 246 bytes on the wire; which fields travel depends on the kind.
struct packet_block_entity_interact_t {
    int32_t x, y, z;
    uint8_t kind;
    uint16_t slot;
    uint8_t hand; // 0 left, 1 right; 255 only with kind 0
    uint32_t count;
    char player_slot[32]; // kinds 2 and 3
    char action[32];      // kind 4, not empty
    char argument[192];   // kind 4, not empty
    uint16_t destination_slot; // kinds 5 and 7
    int32_t other_x, other_y, other_z; // kind 7
    char item[128];       // kind 6, not empty
};

struct packet_item_spawn_t {
    uint32_t id;
    uint16_t dimension;
    int32_t x, y, z;
    float offset_x, offset_y, offset_z;
    uint8_t face;
    uint8_t orientation;
    uint16_t item;
    uint32_t count; // never 0
    item_state_t state; // owned after a successful read
};

struct packet_item_despawn_t {
    uint32_t id;
};

#define PACKET_ITEM_MOTION_MAX_ITEMS 24

struct packet_item_motion_entry_t {
    uint32_t id;
    int32_t x, y, z;
    float offset_x, offset_y, offset_z;
    float velocity_x, velocity_y, velocity_z;
};

struct packet_item_motion_t {
    uint16_t dimension;
    uint16_t count;
    packet_item_motion_entry_t items[PACKET_ITEM_MOTION_MAX_ITEMS];
};

bool packet_block_action_write(net_buffer_t *buffer, const packet_block_action_t *packet);
bool packet_block_action_read(net_buffer_t *buffer, packet_block_action_t *packet);
bool packet_layer_action_write(net_buffer_t *buffer, const packet_layer_action_t *packet);
bool packet_layer_action_read(net_buffer_t *buffer, packet_layer_action_t *packet);
bool packet_item_use_write(net_buffer_t *buffer, const packet_item_use_t *packet);
bool packet_item_use_read(net_buffer_t *buffer, packet_item_use_t *packet);
bool packet_item_place_write(net_buffer_t *buffer, const packet_item_place_t *packet);
bool packet_item_place_read(net_buffer_t *buffer, packet_item_place_t *packet);
bool packet_item_pickup_write(net_buffer_t *buffer, const packet_item_pickup_t *packet);
bool packet_item_pickup_read(net_buffer_t *buffer, packet_item_pickup_t *packet);
// The reader refuses a kind above 7, a hand other than 0 or 1 (255 passes with
// kind 0) and an empty action, argument or item where the kind needs one.
bool packet_block_entity_interact_write(net_buffer_t *buffer, const packet_block_entity_interact_t *packet);
bool packet_block_entity_interact_read(net_buffer_t *buffer, packet_block_entity_interact_t *packet);
// The CHUNK_REQUEST layout: dimension and cell.
bool packet_block_physics_query_write(net_buffer_t *buffer, const packet_chunk_request_t *packet);
bool packet_block_physics_query_read(net_buffer_t *buffer, packet_chunk_request_t *packet);
// The item state travels in its network form. The reader refuses count 0 and
// leaves the state for the caller to free (item_state_free).
bool packet_item_spawn_write(net_buffer_t *buffer, const packet_item_spawn_t *packet);
bool packet_item_spawn_read(net_buffer_t *buffer, packet_item_spawn_t *packet);
bool packet_item_despawn_write(net_buffer_t *buffer, const packet_item_despawn_t *packet);
bool packet_item_despawn_read(net_buffer_t *buffer, packet_item_despawn_t *packet);
// Both refuse more than 24 items.
bool packet_item_motion_write(net_buffer_t *buffer, const packet_item_motion_t *packet);
bool packet_item_motion_read(net_buffer_t *buffer, packet_item_motion_t *packet);
