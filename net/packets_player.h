// Player packets: movement and its relay, players joining, leaving and being
// renamed, inventories, god mode, chat, remote commands, refusal notices and
// LAN discovery. Codec conventions are those of net/packets_conn.h.
#pragma once

#include <cstdint>

// Packets carry item stacks in the content layer's own record.
#include "content/item_state.h"
#include "net/packet_types.h"

// 51 bytes on the wire.
struct packet_player_move_t {
    double x, y, z;
    float velocity_x, velocity_y, velocity_z;
    float yaw;
    float pitch;
    uint16_t dimension;
    uint8_t flags;     // the player physics' state byte; 0 in a correction
    uint32_t sequence; // from 1 on the client; 0 from the server
};

struct packet_player_state_t {
    uint8_t uuid[16];
    packet_player_move_t move;
};

struct packet_player_join_t {
    uint8_t uuid[16];
    char name[64]; // truncating
    double x, y, z;
    float yaw;
    float pitch;
    uint16_t dimension;
};

struct packet_player_leave_t {
    uint8_t uuid[16];
};

struct packet_player_rename_t {
    uint8_t uuid[16];
    char name[64]; // truncating
};

#define PACKET_INVENTORY_SLOTS_MAX 128

struct packet_inventory_slot_t {
    char slot[32];
    char item[128];
    uint32_t count;
    item_state_t state; // owned after a successful read
};

struct packet_player_inventory_t {
    uint8_t count;
    packet_inventory_slot_t slots[PACKET_INVENTORY_SLOTS_MAX];
};

struct packet_inventory_set_t {
    char slot[32];
    char item[128];
    uint32_t count;
};

struct packet_slot_move_t {
    char from[32]; // never empty
    char to[32];   // never empty
    uint32_t count;
};

struct packet_godmode_t {
    uint8_t on;
};

#define PACKET_MESSAGE_SERVER 0
#define PACKET_MESSAGE_CHAT 1

struct packet_message_t {
    uint8_t kind;
    char name[64];  // truncating
    char text[512]; // truncating
};

struct packet_use_failed_t {
    char reason[128]; // truncating locale key
    uint8_t notice;   // 0 refusal, 1 informational
};

struct packet_command_request_t {
    uint32_t request_id;
    char line[4096];
};

struct packet_command_run_t {
    uint32_t request_id;
    char text[512];
};

// COMMAND_RESPONSE and COMMAND_RUN_REPLY.
struct packet_command_response_t {
    uint32_t request_id;
    uint8_t final;
    uint8_t error;
    char *text; // owned after a successful _read_alloc; never NULL then
};

// COMMAND_MANIFEST and COMMAND_LIST.
struct packet_command_manifest_t {
    char *text; // owned after a successful _read_alloc
};

struct packet_discovery_response_t {
    uint16_t port;
    char name[64];         // truncating
    char description[256]; // truncating
    char icon_url[256];    // truncating
    uint16_t players;
    uint16_t max_players;
};

// The PLAYER_MOVE body; PLAYER_STATE writes it after its uuid.
bool packet_player_move_write(net_buffer_t *buffer, const packet_player_move_t *packet);
bool packet_player_move_read(net_buffer_t *buffer, packet_player_move_t *packet);
bool packet_player_state_write(net_buffer_t *buffer, const packet_player_state_t *packet);
bool packet_player_state_read(net_buffer_t *buffer, packet_player_state_t *packet);
bool packet_player_join_write(net_buffer_t *buffer, const packet_player_join_t *packet);
bool packet_player_join_read(net_buffer_t *buffer, packet_player_join_t *packet);
bool packet_player_leave_write(net_buffer_t *buffer, const packet_player_leave_t *packet);
bool packet_player_leave_read(net_buffer_t *buffer, packet_player_leave_t *packet);
bool packet_player_rename_write(net_buffer_t *buffer, const packet_player_rename_t *packet);
bool packet_player_rename_read(net_buffer_t *buffer, packet_player_rename_t *packet);

// The writer sends at most 128 slots with item states in their network form.
// The reader refuses more than 128; its item states are the caller's to free
// (packet_player_inventory_free); on failure none is left allocated.
bool packet_player_inventory_write(net_buffer_t *buffer, const packet_player_inventory_t *packet);
bool packet_player_inventory_read(net_buffer_t *buffer, packet_player_inventory_t *packet);
void packet_player_inventory_free(packet_player_inventory_t *packet);

bool packet_inventory_set_write(net_buffer_t *buffer, const packet_inventory_set_t *packet);
bool packet_inventory_set_read(net_buffer_t *buffer, packet_inventory_set_t *packet);
// The reader refuses an empty slot id on either side.
bool packet_slot_move_write(net_buffer_t *buffer, const packet_slot_move_t *packet);
bool packet_slot_move_read(net_buffer_t *buffer, packet_slot_move_t *packet);
bool packet_godmode_write(net_buffer_t *buffer, const packet_godmode_t *packet);
bool packet_godmode_read(net_buffer_t *buffer, packet_godmode_t *packet);
bool packet_message_write(net_buffer_t *buffer, const packet_message_t *packet);
bool packet_message_read(net_buffer_t *buffer, packet_message_t *packet);
bool packet_use_failed_write(net_buffer_t *buffer, const packet_use_failed_t *packet);
bool packet_use_failed_read(net_buffer_t *buffer, packet_use_failed_t *packet);
bool packet_command_request_write(net_buffer_t *buffer, const packet_command_request_t *packet);
bool packet_command_request_read(net_buffer_t *buffer, packet_command_request_t *packet);
bool packet_command_run_write(net_buffer_t *buffer, const packet_command_run_t *packet);
bool packet_command_run_read(net_buffer_t *buffer, packet_command_run_t *packet);

// The text is a blob of at most PACKET_BLOB_MAX bytes (NULL sends "").
bool packet_command_response_write(net_buffer_t *buffer, const packet_command_response_t *packet);
bool packet_command_response_read_alloc(net_buffer_t *buffer, packet_command_response_t *packet);
void packet_command_response_free(packet_command_response_t *packet);
bool packet_command_run_reply_write(net_buffer_t *buffer, const packet_command_response_t *packet);
bool packet_command_run_reply_read_alloc(net_buffer_t *buffer, packet_command_response_t *packet);
void packet_command_run_reply_free(packet_command_response_t *packet);
bool packet_command_manifest_write(net_buffer_t *buffer, const char *text);
bool packet_command_manifest_read_alloc(net_buffer_t *buffer, packet_command_manifest_t *packet);
void packet_command_manifest_free(packet_command_manifest_t *packet);
bool packet_command_list_write(net_buffer_t *buffer, const char *text);
bool packet_command_list_read_alloc(net_buffer_t *buffer, packet_command_manifest_t *packet);
void packet_command_list_free(packet_command_manifest_t *packet);

// Both refuse any magic but PACKET_DISCOVERY_MAGIC.
bool packet_discovery_request_write(net_buffer_t *buffer);
bool packet_discovery_request_read(net_buffer_t *buffer);
bool packet_discovery_response_write(net_buffer_t *buffer, const packet_discovery_response_t *packet);
bool packet_discovery_response_read(net_buffer_t *buffer, packet_discovery_response_t *packet);
