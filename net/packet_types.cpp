// Packet types: the name table, the frame header and the bundle key.
#include "net/packet_types.h"

#include <cstring>

#include "engine/str.h"

// Gives packet ids their log names, encodes and decodes the frame header, computes bundle keys and
// writes bounded text fields. The names are indexed directly by packet id, so their order must
// follow packet_type_e, with slot 0 empty because ids start at 1. The writers check sizes first
// and mark the buffer as failed instead of writing part of a field.
static const char *const g_packet_names[] = {
    nullptr,
    "HANDSHAKE_REQUEST",
    "HANDSHAKE_RESPONSE",
    "REGISTRY_SYNC",
    "ASSETS_REQUEST",
    "ASSETS_MANIFEST",
    "PING",
    "PONG",
    "CHUNK_REQUEST",
    "CHUNK_DATA",
    "COMMAND_REQUEST",
    "COMMAND_RESPONSE",
    "MESSAGE",
    "BLOCK_ACTION",
    "BLOCK_UPDATE",
    "PLAYER_MOVE",
    "PLAYER_STATE",
    "PLAYER_JOIN",
    "PLAYER_LEAVE",
    "WORLD_TIME",
    "GODMODE",
    "BLOCK_PHYSICS_QUERY",
    "BLOCK_PHYSICS_RESPONSE",
    "SERVER_STATUS",
    "ASSETS_CHUNK",
    "ASSETS_END",
    "PLAYER_RENAME",
    "COMMAND_MANIFEST",
    "LAYER_ACTION",
    "PLAYER_INVENTORY",
    "ITEM_USE",
    "ITEM_PLACE",
    "ITEM_SPAWN",
    "ITEM_DESPAWN",
    "ITEM_PICKUP",
    "INVENTORY_SET",
    "HEIGHT_REGION_REQUEST",
    "HEIGHT_REGION_DATA",
    "CLIMATE_CELLS",
    "WEATHER_STATE",
    "WEATHER_EVENT",
    "WIND_OVERRIDE",
    "ATMOSPHERE_STATE",
    "DIMENSION_INFO",
    "PLAYER_ACTION",
    "BLOCK_UPDATE_BATCH",
    "ITEM_SPAWN_BATCH",
    "BLOCK_ENTITY_VIEW",
    "BLOCK_ENTITY_INTERACT",
    "MULTIBLOCK_STATE",
    "PLUGIN_CHANNELS",
    "PLUGIN",
    "COMMAND_RUN",
    "COMMAND_RUN_REPLY",
    "COMMAND_LIST",
    "SLOT_MOVE",
    "USE_FAILED",
    "BLOCK_ENTITY_USED",
    "ITEM_MOTION",
    "FIELD_UPDATE",
    "SOUND_EMIT",
    "PLAYER_IMPULSE",
    "WIRE_CHUNK",
    "WIRE_PENDING",
};
// Catches a missing or extra name, but not two names in swapped order.
static_assert(sizeof g_packet_names / sizeof g_packet_names[0] == PACKET_WIRE_PENDING + 1, "packet name table");

const char *packet_type_name(uint16_t type)
{
    // Id 0 is excluded because its slot is null; the discovery ids 100 and 101 lie beyond the
    // table and are matched separately.
    if (type >= 1 && type <= PACKET_WIRE_PENDING)
        return g_packet_names[type];
    if (type == PACKET_DISCOVERY_REQUEST)
        return "DISCOVERY_REQUEST";
    if (type == PACKET_DISCOVERY_RESPONSE)
        return "DISCOVERY_RESPONSE";
    return "UNKNOWN";
}

bool packet_frame_header_write(net_buffer_t *buffer, const packet_frame_header_t *header)
{
    if (!buffer || !header)
        return false;
    if (header->length > PACKET_PAYLOAD_MAX) {
        buffer->failed = 1;
        return false;
    }
    net_buffer_write_u32(buffer, header->length);
    net_buffer_write_u16(buffer, header->type);
    return net_buffer_ok(buffer);
}

bool packet_frame_header_read(net_buffer_t *buffer, packet_frame_header_t *header)
{
    if (!buffer || !header)
        return false;
    // Both fields are assigned even when the buffer runs short, so only the return value tells
    // whether they are valid.
    header->length = net_buffer_read_u32(buffer);
    header->type = net_buffer_read_u16(buffer);
    return net_buffer_ok(buffer);
}

uint64_t net_asset_bundle_key(const char *name, uint64_t size)
{
    // Each step below can be reversed, so two sizes under the same name never share a key. The
    // multiplications wrap at 64 bits by design, and changing a shift or constant would change the
    // keys, which both sides must compute alike.
    uint64_t z = size ^ string_hash(name);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

void packet_text_write(net_buffer_t *buffer, const char *text, uint64_t capacity)
{
    if (!buffer)
        return;
    // Null text or a capacity of 0 writes an empty string, and the test keeps capacity - 1 from
    // wrapping. With a capacity of 64, a 70-character text is cut to 63 bytes.
    uint64_t len = (text && capacity > 0) ? strnlen(text, capacity - 1) : 0;
    // The 2 bytes are the length prefix, so "abc" needs 5 bytes of room; checking the total first
    // avoids a prefix without its text.
    if (len > NET_BUFFER_STRING_MAX || net_buffer_remaining_get(buffer) < 2 + len) {
        buffer->failed = 1;
        return;
    }
    net_buffer_write_u16(buffer, (uint16_t)len);
    net_buffer_write_bytes(buffer, text, len);
}
