// Connection packets: handshake, loading status, asset synchronisation,
// keep-alive, chunk and height-map requests and answers, the world clock,
// dimension descriptions and the two batch headers. Writers return false when
// the buffer is too short or a field is out of range; readers zero their
// record first and return false for a malformed payload, leaving nothing
// allocated.
#pragma once

#include <cstdint>

#include "net/packet_types.h"

struct packet_handshake_request_t {
    uint32_t protocol_version;
    uint8_t client_id[16];
    char name[64];      // truncating
    char password[128]; // strict; "" for none
};

#define PACKET_HANDSHAKE_ACCEPTED 0
#define PACKET_HANDSHAKE_VERSION_MISMATCH 1
#define PACKET_HANDSHAKE_SERVER_FULL 2

struct packet_handshake_response_t {
    uint8_t status; // PACKET_HANDSHAKE_*, or a join policy's code
    uint8_t player_id[16];
    uint8_t world_id[16];
    double spawn_x, spawn_y, spawn_z;
    uint16_t spawn_dimension;
    uint32_t tick_rate;
    uint64_t world_tick;
    uint32_t session_token;
};

struct packet_server_status_t {
    uint8_t phase; // 0 loading step, 1 progress, 2 ready
    uint16_t step;
    uint16_t steps;
    float progress; // -1 indeterminate
    char text[128]; // truncating
    uint64_t asset_set_key;
};

struct packet_assets_request_t {
    uint64_t asset_set_key;
    uint32_t count;
    uint64_t *keys; // count keys; owned after a successful _read_alloc
};

struct packet_asset_bundle_t {
    char name[256];
    uint64_t key;
    uint32_t raw_size;
    uint32_t stored_size;
    uint8_t compressed; // 1: the stored bytes are zstd of the raw bytes
};

struct packet_assets_manifest_t {
    uint32_t bundle_count;
    packet_asset_bundle_t *bundles; // owned after a successful _read_alloc
    uint32_t obsolete_count;
    uint64_t *obsolete; // owned after a successful _read_alloc
};

struct packet_asset_chunk_t {
    uint32_t bundle_index;
    uint32_t offset;
    uint32_t length;
    const uint8_t *bytes; // points into the received payload
};

struct packet_chunk_request_t {
    uint16_t dimension;
    int32_t x, y, z;
};

// Followed by the chunk bytes up to the end of the payload: zstd of raw_size
// bytes when raw_size is not 0, else the bytes themselves.
struct packet_chunk_data_header_t {
    uint16_t dimension;
    int32_t x, y, z;
    uint32_t raw_size;
};

struct packet_height_region_request_t {
    uint16_t dimension;
    int32_t x, z; // in chunks
};

#define PACKET_HEIGHT_SAMPLES 256

// Entry index = row * 16 + column, rows along z.
struct packet_height_region_data_t {
    uint16_t dimension;
    int32_t x, z;
    uint8_t step; // cells between samples, never 0
    int32_t surface_height[PACKET_HEIGHT_SAMPLES];
    uint16_t surface_block[PACKET_HEIGHT_SAMPLES];
    uint8_t surface_phase[PACKET_HEIGHT_SAMPLES];
    int32_t water_top[PACKET_HEIGHT_SAMPLES];
    uint16_t water_block[PACKET_HEIGHT_SAMPLES];
    uint8_t water_phase[PACKET_HEIGHT_SAMPLES];
};

struct packet_world_time_t {
    uint64_t world_tick;
    uint16_t ticks_per_second_x10;
    uint16_t tick_ms_x10;
};

struct packet_dimension_info_t {
    uint16_t dimension;
    uint16_t empty_block;
    uint16_t weather_cell_size;
    uint32_t day_length;  // ticks
    uint32_t year_length; // days
    char name[128];
    char *definition; // JSON text; owned after a successful _read_alloc
};

bool packet_handshake_request_write(net_buffer_t *buffer, const packet_handshake_request_t *packet);
bool packet_handshake_request_read(net_buffer_t *buffer, packet_handshake_request_t *packet);
bool packet_handshake_response_write(net_buffer_t *buffer, const packet_handshake_response_t *packet);
bool packet_handshake_response_read(net_buffer_t *buffer, packet_handshake_response_t *packet);
bool packet_server_status_write(net_buffer_t *buffer, const packet_server_status_t *packet);
bool packet_server_status_read(net_buffer_t *buffer, packet_server_status_t *packet);

// A count above 0 with NULL keys is refused. The reader refuses a count the
// payload cannot hold before it allocates.
bool packet_assets_request_write(net_buffer_t *buffer, const packet_assets_request_t *packet);
bool packet_assets_request_read_alloc(net_buffer_t *buffer, packet_assets_request_t *packet);
void packet_assets_request_free(packet_assets_request_t *packet);

bool packet_assets_manifest_write(net_buffer_t *buffer, const packet_assets_manifest_t *packet);
bool packet_assets_manifest_read_alloc(net_buffer_t *buffer, packet_assets_manifest_t *packet);
void packet_assets_manifest_free(packet_assets_manifest_t *packet);

// The reader keeps a pointer into the buffer's bytes instead of copying.
bool packet_asset_chunk_write(net_buffer_t *buffer, const packet_asset_chunk_t *packet);
bool packet_asset_chunk_read(net_buffer_t *buffer, packet_asset_chunk_t *packet);

// PING and PONG: the sender's monotonic microseconds.
bool packet_ping_write(net_buffer_t *buffer, uint64_t time_us);
bool packet_ping_read(net_buffer_t *buffer, uint64_t *time_us);

bool packet_chunk_request_write(net_buffer_t *buffer, const packet_chunk_request_t *packet);
bool packet_chunk_request_read(net_buffer_t *buffer, packet_chunk_request_t *packet);
bool packet_chunk_data_header_write(net_buffer_t *buffer, const packet_chunk_data_header_t *packet);
bool packet_chunk_data_header_read(net_buffer_t *buffer, packet_chunk_data_header_t *packet);

bool packet_height_region_request_write(net_buffer_t *buffer, const packet_height_region_request_t *packet);
bool packet_height_region_request_read(net_buffer_t *buffer, packet_height_region_request_t *packet);
// Both refuse step 0.
bool packet_height_region_data_write(net_buffer_t *buffer, const packet_height_region_data_t *packet);
bool packet_height_region_data_read(net_buffer_t *buffer, packet_height_region_data_t *packet);

bool packet_world_time_write(net_buffer_t *buffer, const packet_world_time_t *packet);
bool packet_world_time_read(net_buffer_t *buffer, packet_world_time_t *packet);

// The definition is a blob of at most PACKET_BLOB_MAX bytes (NULL sends "").
bool packet_dimension_info_write(net_buffer_t *buffer, const packet_dimension_info_t *packet);
bool packet_dimension_info_read_alloc(net_buffer_t *buffer, packet_dimension_info_t *packet);
void packet_dimension_info_free(packet_dimension_info_t *packet);

// Batch headers: a u16 count of bodies that follow. The readers refuse a
// count whose smallest bodies would not fit in what remains.
bool packet_block_update_batch_header_write(net_buffer_t *buffer, uint16_t count);
bool packet_block_update_batch_header_read(net_buffer_t *buffer, uint16_t *count);
bool packet_item_spawn_batch_header_write(net_buffer_t *buffer, uint16_t count);
bool packet_item_spawn_batch_header_read(net_buffer_t *buffer, uint16_t *count);
