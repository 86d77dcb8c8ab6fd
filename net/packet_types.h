// Packet types: the id and name of every packet of the wire protocol, the
// protocol version, the frame header that carries a packet over TCP and the
// bundle key both sides compute for cached asset bundles. Shared by the
// server's and the client's sessions and by every packet codec.
#pragma once

#include <cstdint>

#include "net/net_buffer.h"

#define PROTOCOL_VERSION 82u
// Largest payload of one frame (and of one blob field).
#define PACKET_PAYLOAD_MAX 0x800000u
#define PACKET_BLOB_MAX 0x800000u
#define PACKET_FRAME_HEADER_SIZE 6u
// "MPLN" as a little-endian u32: wire bytes 4E 4C 50 4D.
#define PACKET_DISCOVERY_MAGIC 0x4D504C4Eu

enum packet_type_e : uint16_t {
    PACKET_HANDSHAKE_REQUEST = 1,
    PACKET_HANDSHAKE_RESPONSE = 2,
    PACKET_REGISTRY_SYNC = 3,
    PACKET_ASSETS_REQUEST = 4,
    PACKET_ASSETS_MANIFEST = 5,
    PACKET_PING = 6,
    PACKET_PONG = 7,
    PACKET_CHUNK_REQUEST = 8,
    PACKET_CHUNK_DATA = 9,
    PACKET_COMMAND_REQUEST = 10,
    PACKET_COMMAND_RESPONSE = 11,
    PACKET_MESSAGE = 12,
    PACKET_BLOCK_ACTION = 13,
    PACKET_BLOCK_UPDATE = 14,
    PACKET_PLAYER_MOVE = 15,
    PACKET_PLAYER_STATE = 16,
    PACKET_PLAYER_JOIN = 17,
    PACKET_PLAYER_LEAVE = 18,
    PACKET_WORLD_TIME = 19,
    PACKET_GODMODE = 20,
    PACKET_BLOCK_PHYSICS_QUERY = 21,
    PACKET_BLOCK_PHYSICS_RESPONSE = 22,
    PACKET_SERVER_STATUS = 23,
    PACKET_ASSETS_CHUNK = 24,
    PACKET_ASSETS_END = 25,
    PACKET_PLAYER_RENAME = 26,
    PACKET_COMMAND_MANIFEST = 27,
    PACKET_LAYER_ACTION = 28,
    PACKET_PLAYER_INVENTORY = 29,
    PACKET_ITEM_USE = 30,
    PACKET_ITEM_PLACE = 31,
    PACKET_ITEM_SPAWN = 32,
    PACKET_ITEM_DESPAWN = 33,
    PACKET_ITEM_PICKUP = 34,
    PACKET_INVENTORY_SET = 35,
    PACKET_HEIGHT_REGION_REQUEST = 36,
    PACKET_HEIGHT_REGION_DATA = 37,
    PACKET_CLIMATE_CELLS = 38,
    PACKET_WEATHER_STATE = 39,
    PACKET_WEATHER_EVENT = 40,
    PACKET_WIND_OVERRIDE = 41,
    PACKET_ATMOSPHERE_STATE = 42,
    PACKET_DIMENSION_INFO = 43,
    PACKET_PLAYER_ACTION = 44,
    PACKET_BLOCK_UPDATE_BATCH = 45,
    PACKET_ITEM_SPAWN_BATCH = 46,
    PACKET_BLOCK_ENTITY_VIEW = 47,
    PACKET_BLOCK_ENTITY_INTERACT = 48,
    PACKET_MULTIBLOCK_STATE = 49,
    PACKET_PLUGIN_CHANNELS = 50,
    PACKET_PLUGIN = 51,
    PACKET_COMMAND_RUN = 52,
    PACKET_COMMAND_RUN_REPLY = 53,
    PACKET_COMMAND_LIST = 54,
    PACKET_SLOT_MOVE = 55,
    PACKET_USE_FAILED = 56,
    PACKET_BLOCK_ENTITY_USED = 57,
    PACKET_ITEM_MOTION = 58,
    PACKET_FIELD_UPDATE = 59,
    PACKET_SOUND_EMIT = 60,
    PACKET_PLAYER_IMPULSE = 61,
    PACKET_WIRE_CHUNK = 62,
    PACKET_WIRE_PENDING = 63,
    PACKET_DISCOVERY_REQUEST = 100,
    PACKET_DISCOVERY_RESPONSE = 101,
};

// The upper-case name of a packet type; "UNKNOWN" for an unused id.
const char *packet_type_name(uint16_t type);

struct packet_frame_header_t {
    uint32_t length; // payload bytes, 0 allowed
    uint16_t type;
};

// The 6-byte header: u32 length, u16 type. The writer refuses a length above
// PACKET_PAYLOAD_MAX; the reader leaves that check to the stream, which must
// log the announced size.
bool packet_frame_header_write(net_buffer_t *buffer, const packet_frame_header_t *header);
bool packet_frame_header_read(net_buffer_t *buffer, packet_frame_header_t *header);

// The cache key of an asset bundle: SplitMix64's finaliser over its byte size
// mixed with the FNV-1a hash of its name. An asset set's key is the wrapping
// sum of its bundles' keys.
uint64_t net_asset_bundle_key(const char *name, uint64_t size);

// Writes a string field whose record holds capacity bytes: at most
// capacity - 1 bytes of text, so that what is sent is what the peer's record
// can hold even when the sender's text was not terminated.
void packet_text_write(net_buffer_t *buffer, const char *text, uint64_t capacity);

// Sizes of fixed layouts and bounds of variable ones, in payload bytes.
#define PACKET_PLAYER_MOVE_SIZE 51u
#define PACKET_BLOCK_ACTION_SIZE 25u
#define PACKET_LAYER_ACTION_SIZE 24u
#define PACKET_ITEM_USE_SIZE 20u
#define PACKET_ITEM_PLACE_MAX 68u
#define PACKET_BLOCK_ENTITY_INTERACT_MAX 246u
#define PACKET_ITEM_MOTION_MAX 964u
#define PACKET_CLIMATE_CELLS_SIZE 2058u
#define PACKET_HEIGHT_REGION_DATA_SIZE 3595u
#define PACKET_BLOCK_UPDATE_MIN 31u
#define PACKET_BLOCK_UPDATE_MAX 155u
// Without an item state, whose network form takes at least 19 bytes.
#define PACKET_ITEM_SPAWN_FIXED 38u
#define PACKET_ITEM_STATE_WIRE_MIN 19u
#define PACKET_ITEM_SPAWN_MIN (PACKET_ITEM_SPAWN_FIXED + PACKET_ITEM_STATE_WIRE_MIN)
// Every section present and full, tooltip of 383 bytes.
#define PACKET_BLOCK_PHYSICS_RESPONSE_MAX 810u
#define PACKET_WIRE_SIZE 27u
