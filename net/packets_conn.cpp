// Connection packets: codecs for the handshake, status, assets, ping, chunk,
// height-region, clock, dimension and batch-header layouts.
#include "net/packets_conn.h"

#include <cstring>

#include "engine/platform.h"

// Encodes and decodes the connection records as untagged fields in a net_buffer_t, each reader
// following its writer's order. Failures gather in the buffer's failed flag, and most functions
// return its state at the end, so callers test one result per packet. Readers whose names end in
// _alloc hand over heap memory that the matching free function releases, while an asset chunk only
// points into the buffer. Counts and lengths that size an array or a loop over later data are
// compared with the bytes left before they are used.
bool packet_handshake_request_write(net_buffer_t *buffer, const packet_handshake_request_t *packet)
{
    if (!buffer || !packet)
        return false;
    net_buffer_write_u32(buffer, packet->protocol_version);
    net_buffer_write_bytes(buffer, packet->client_id, 16);
    packet_text_write(buffer, packet->name, sizeof packet->name);
    packet_text_write(buffer, packet->password, sizeof packet->password);
    return net_buffer_ok(buffer);
}

// The id is a fixed 16 bytes without a length. Both strings are written by packet_text_write but
// read through different calls, name as text and password as string, so keep each field with its
// own reader.
bool packet_handshake_request_read(net_buffer_t *buffer, packet_handshake_request_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    packet->protocol_version = net_buffer_read_u32(buffer);
    net_buffer_read_bytes(buffer, packet->client_id, 16);
    net_buffer_read_text(buffer, packet->name, sizeof packet->name);
    net_buffer_read_string(buffer, packet->password, sizeof packet->password);
    return net_buffer_ok(buffer);
}

// All fields have a fixed size, 75 bytes together: status, two 16-byte ids, three doubles for the
// spawn point, then dimension, tick rate, world tick and session token.
bool packet_handshake_response_write(net_buffer_t *buffer, const packet_handshake_response_t *packet)
{
    if (!buffer || !packet)
        return false;
    net_buffer_write_u8(buffer, packet->status);
    net_buffer_write_bytes(buffer, packet->player_id, 16);
    net_buffer_write_bytes(buffer, packet->world_id, 16);
    net_buffer_write_double(buffer, packet->spawn_x);
    net_buffer_write_double(buffer, packet->spawn_y);
    net_buffer_write_double(buffer, packet->spawn_z);
    net_buffer_write_u16(buffer, packet->spawn_dimension);
    net_buffer_write_u32(buffer, packet->tick_rate);
    net_buffer_write_u64(buffer, packet->world_tick);
    net_buffer_write_u32(buffer, packet->session_token);
    return net_buffer_ok(buffer);
}

// Every field is read whatever the status says; the layout does not shrink for any status value,
// so the caller interprets it afterwards.
bool packet_handshake_response_read(net_buffer_t *buffer, packet_handshake_response_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    packet->status = net_buffer_read_u8(buffer);
    net_buffer_read_bytes(buffer, packet->player_id, 16);
    net_buffer_read_bytes(buffer, packet->world_id, 16);
    packet->spawn_x = net_buffer_read_double(buffer);
    packet->spawn_y = net_buffer_read_double(buffer);
    packet->spawn_z = net_buffer_read_double(buffer);
    packet->spawn_dimension = net_buffer_read_u16(buffer);
    packet->tick_rate = net_buffer_read_u32(buffer);
    packet->world_tick = net_buffer_read_u64(buffer);
    packet->session_token = net_buffer_read_u32(buffer);
    return net_buffer_ok(buffer);
}

// asset_set_key comes after the text, whose length varies, so it has no fixed offset and can only
// be reached by reading the text first.
bool packet_server_status_write(net_buffer_t *buffer, const packet_server_status_t *packet)
{
    if (!buffer || !packet)
        return false;
    net_buffer_write_u8(buffer, packet->phase);
    net_buffer_write_u16(buffer, packet->step);
    net_buffer_write_u16(buffer, packet->steps);
    net_buffer_write_float(buffer, packet->progress);
    packet_text_write(buffer, packet->text, sizeof packet->text);
    net_buffer_write_u64(buffer, packet->asset_set_key);
    return net_buffer_ok(buffer);
}

bool packet_server_status_read(net_buffer_t *buffer, packet_server_status_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    packet->phase = net_buffer_read_u8(buffer);
    packet->step = net_buffer_read_u16(buffer);
    packet->steps = net_buffer_read_u16(buffer);
    packet->progress = net_buffer_read_float(buffer);
    net_buffer_read_text(buffer, packet->text, sizeof packet->text);
    packet->asset_set_key = net_buffer_read_u64(buffer);
    return net_buffer_ok(buffer);
}

// count u64 values into a new array (NULL for 0). The count was checked
// against the bytes left, so the allocation is bounded by the payload.
static bool _packet_keys_read_alloc(net_buffer_t *buffer, uint32_t count, uint64_t **out)
{
    *out = nullptr;
    // Dividing the bytes left by the key size avoids any overflow in the comparison: 20 bytes left
    // allow 2 keys and refuse 3. An earlier failure is caught here too, which the two callers rely
    // on.
    if (!net_buffer_ok(buffer) || (uint64_t)count > net_buffer_remaining_get(buffer) / 8) {
        buffer->failed = 1;
        return false;
    }
    // An empty list succeeds without allocating, so a null array together with a count of 0 is a
    // normal result and not an error.
    if (count == 0)
        return true;
    uint64_t *keys = (uint64_t *)mem_alloc_q((size_t)count * sizeof(uint64_t));
    if (!keys) {
        buffer->failed = 1;
        return false;
    }
    for (uint32_t i = 0; i < count; i++)
        keys[i] = net_buffer_read_u64(buffer);
    *out = keys;
    // The array has already been handed to the caller at this point, so if this reports failure
    // the caller still has to free it. Both callers do so through their packet's free function.
    return net_buffer_ok(buffer);
}

// Sends the set key, the count and then 8 bytes per key, so 3 keys make 8 + 4 + 24 = 36 bytes.
bool packet_assets_request_write(net_buffer_t *buffer, const packet_assets_request_t *packet)
{
    if (!buffer || !packet)
        return false;
    // A count without an array would make the loop read through a null pointer. A null array with
    // a count of 0 is accepted.
    if (packet->count > 0 && !packet->keys) {
        buffer->failed = 1;
        return false;
    }
    net_buffer_write_u64(buffer, packet->asset_set_key);
    net_buffer_write_u32(buffer, packet->count);
    for (uint32_t i = 0; i < packet->count && net_buffer_ok(buffer); i++)
        net_buffer_write_u64(buffer, packet->keys[i]);
    return net_buffer_ok(buffer);
}

// On success the caller owns keys and must pass the packet to packet_assets_request_free. On
// failure nothing is left to release.
bool packet_assets_request_read_alloc(net_buffer_t *buffer, packet_assets_request_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    packet->asset_set_key = net_buffer_read_u64(buffer);
    packet->count = net_buffer_read_u32(buffer);
    if (!_packet_keys_read_alloc(buffer, packet->count, &packet->keys)) {
        // count was stored before the keys were read. The free call clears it along with the
        // array, so a failed packet does not announce keys it lacks.
        packet_assets_request_free(packet);
        return false;
    }
    return true;
}

// Releases only what the packet points to, not the packet itself. The memset then removes the old
// pointer and count, so the record can be reused without carrying a dangling array.
void packet_assets_request_free(packet_assets_request_t *packet)
{
    if (!packet)
        return;
    mem_free(packet->keys);
    memset(packet, 0, sizeof *packet);
}

// Smallest manifest entry: an empty name, key, both sizes and the flag.
#define PACKET_ASSET_BUNDLE_MIN 19u

// Writes two counted lists in a row: bundles with their names and sizes, then the obsolete keys.
// Names vary in length, so the second list can only be found by walking through the first.
bool packet_assets_manifest_write(net_buffer_t *buffer, const packet_assets_manifest_t *packet)
{
    if (!buffer || !packet)
        return false;
    // Both lists are tested before anything is written, so a bad obsolete list does not leave a
    // half-written bundle list behind.
    if ((packet->bundle_count > 0 && !packet->bundles) || (packet->obsolete_count > 0 && !packet->obsolete)) {
        buffer->failed = 1;
        return false;
    }
    net_buffer_write_u32(buffer, packet->bundle_count);
    for (uint32_t i = 0; i < packet->bundle_count && net_buffer_ok(buffer); i++) {
        const packet_asset_bundle_t *b = &packet->bundles[i];
        packet_text_write(buffer, b->name, sizeof b->name);
        net_buffer_write_u64(buffer, b->key);
        net_buffer_write_u32(buffer, b->raw_size);
        net_buffer_write_u32(buffer, b->stored_size);
        net_buffer_write_u8(buffer, b->compressed);
    }
    net_buffer_write_u32(buffer, packet->obsolete_count);
    for (uint32_t i = 0; i < packet->obsolete_count && net_buffer_ok(buffer); i++)
        net_buffer_write_u64(buffer, packet->obsolete[i]);
    return net_buffer_ok(buffer);
}

// Builds up to two arrays, which the caller releases with packet_assets_manifest_free after a true
// return. On a false return the packet holds no memory.
bool packet_assets_manifest_read_alloc(net_buffer_t *buffer, packet_assets_manifest_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    uint32_t count = net_buffer_read_u32(buffer);
    // The minimum of 19 is 2 bytes for an empty name, 8 for the key, 4 for each size and 1 for the
    // flag. With 100 bytes left, 5 entries pass and 6 are refused, which ties the allocation below
    // to the payload size. Nothing is allocated yet, so a plain return is enough.
    if (!net_buffer_ok(buffer) || (uint64_t)count > net_buffer_remaining_get(buffer) / PACKET_ASSET_BUNDLE_MIN) {
        buffer->failed = 1;
        return false;
    }
    if (count > 0) {
        packet->bundles = (packet_asset_bundle_t *)mem_alloc_q((size_t)count * sizeof(packet_asset_bundle_t));
        if (!packet->bundles) {
            buffer->failed = 1;
            return false;
        }
        // Set only once the array exists, so the packet never announces bundles without storage
        // behind them.
        packet->bundle_count = count;
        for (uint32_t i = 0; i < count && net_buffer_ok(buffer); i++) {
            packet_asset_bundle_t *b = &packet->bundles[i];
            // Each entry is cleared just before it is filled. If the loop stops early, the later
            // entries are left untouched, but such a manifest is freed below and does not reach
            // the caller.
            memset(b, 0, sizeof *b);
            net_buffer_read_string(buffer, b->name, sizeof b->name);
            b->key = net_buffer_read_u64(buffer);
            b->raw_size = net_buffer_read_u32(buffer);
            b->stored_size = net_buffer_read_u32(buffer);
            b->compressed = net_buffer_read_u8(buffer);
        }
    }
    packet->obsolete_count = net_buffer_read_u32(buffer);
    // This call also handles a failure in the bundle loop: it tests the buffer flag before
    // anything else, so a truncated bundle list ends here and both arrays are freed.
    if (!_packet_keys_read_alloc(buffer, packet->obsolete_count, &packet->obsolete)) {
        packet_assets_manifest_free(packet);
        return false;
    }
    return true;
}

// Frees both arrays and clears their pointers and counts. It also serves a half-built manifest,
// where obsolete is still null from the reader's memset.
void packet_assets_manifest_free(packet_assets_manifest_t *packet)
{
    if (!packet)
        return;
    mem_free(packet->bundles);
    mem_free(packet->obsolete);
    memset(packet, 0, sizeof *packet);
}

// Writes 12 bytes of header and then length raw bytes, so packet->bytes must point to at least
// that many.
bool packet_asset_chunk_write(net_buffer_t *buffer, const packet_asset_chunk_t *packet)
{
    if (!buffer || !packet)
        return false;
    net_buffer_write_u32(buffer, packet->bundle_index);
    net_buffer_write_u32(buffer, packet->offset);
    net_buffer_write_u32(buffer, packet->length);
    net_buffer_write_bytes(buffer, packet->bytes, packet->length);
    return net_buffer_ok(buffer);
}

// Copies no data: bytes points into the receive buffer. It is usable only while that buffer's
// storage is alive and unchanged, and it must not be freed.
bool packet_asset_chunk_read(net_buffer_t *buffer, packet_asset_chunk_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    packet->bundle_index = net_buffer_read_u32(buffer);
    packet->offset = net_buffer_read_u32(buffer);
    packet->length = net_buffer_read_u32(buffer);
    // Has to come before the pointer is formed, since past this point the range is used without
    // further checks. The record is cleared on refusal, so neither the bad length nor a pointer is
    // left in it.
    if (!net_buffer_ok(buffer) || packet->length > net_buffer_remaining_get(buffer)) {
        buffer->failed = 1;
        memset(packet, 0, sizeof *packet);
        return false;
    }
    packet->bytes = buffer->data + buffer->position;
    // The bytes were taken directly and not through a read call, so the position is moved by hand.
    // Without this, the next read would start inside the chunk data.
    buffer->position += packet->length;
    return true;
}

bool packet_ping_write(net_buffer_t *buffer, uint64_t time_us)
{
    if (!buffer)
        return false;
    net_buffer_write_u64(buffer, time_us);
    return net_buffer_ok(buffer);
}

// Stores into time_us before the flag is tested, so the value counts only when the function
// returns true.
bool packet_ping_read(net_buffer_t *buffer, uint64_t *time_us)
{
    if (!buffer || !time_us)
        return false;
    *time_us = net_buffer_read_u64(buffer);
    return net_buffer_ok(buffer);
}

bool packet_chunk_request_write(net_buffer_t *buffer, const packet_chunk_request_t *packet)
{
    if (!buffer || !packet)
        return false;
    net_buffer_write_u16(buffer, packet->dimension);
    net_buffer_write_i32(buffer, packet->x);
    net_buffer_write_i32(buffer, packet->y);
    net_buffer_write_i32(buffer, packet->z);
    return net_buffer_ok(buffer);
}

bool packet_chunk_request_read(net_buffer_t *buffer, packet_chunk_request_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    packet->dimension = net_buffer_read_u16(buffer);
    packet->x = net_buffer_read_i32(buffer);
    packet->y = net_buffer_read_i32(buffer);
    packet->z = net_buffer_read_i32(buffer);
    return net_buffer_ok(buffer);
}

// Writes only the 18 bytes of header. raw_size is passed through unchanged, and whatever data
// follows is left to the caller.
bool packet_chunk_data_header_write(net_buffer_t *buffer, const packet_chunk_data_header_t *packet)
{
    if (!buffer || !packet)
        return false;
    net_buffer_write_u16(buffer, packet->dimension);
    net_buffer_write_i32(buffer, packet->x);
    net_buffer_write_i32(buffer, packet->y);
    net_buffer_write_i32(buffer, packet->z);
    net_buffer_write_u32(buffer, packet->raw_size);
    return net_buffer_ok(buffer);
}

bool packet_chunk_data_header_read(net_buffer_t *buffer, packet_chunk_data_header_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    packet->dimension = net_buffer_read_u16(buffer);
    packet->x = net_buffer_read_i32(buffer);
    packet->y = net_buffer_read_i32(buffer);
    packet->z = net_buffer_read_i32(buffer);
    packet->raw_size = net_buffer_read_u32(buffer);
    return net_buffer_ok(buffer);
}

// Has no y, since a region is addressed by x and z alone; the request takes 10 bytes against 14
// for a chunk request.
bool packet_height_region_request_write(net_buffer_t *buffer, const packet_height_region_request_t *packet)
{
    if (!buffer || !packet)
        return false;
    net_buffer_write_u16(buffer, packet->dimension);
    net_buffer_write_i32(buffer, packet->x);
    net_buffer_write_i32(buffer, packet->z);
    return net_buffer_ok(buffer);
}

bool packet_height_region_request_read(net_buffer_t *buffer, packet_height_region_request_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    packet->dimension = net_buffer_read_u16(buffer);
    packet->x = net_buffer_read_i32(buffer);
    packet->z = net_buffer_read_i32(buffer);
    return net_buffer_ok(buffer);
}

// Sends each array whole before the next one instead of sample by sample. That gives 11 bytes of
// header and 14 per sample: 4 + 2 + 1 for the surface and the same for the water.
bool packet_height_region_data_write(net_buffer_t *buffer, const packet_height_region_data_t *packet)
{
    if (!buffer || !packet)
        return false;
    // A step of 0 is refused on both sides, so a consumer of a successful read can divide by it or
    // advance by it.
    if (packet->step == 0) {
        buffer->failed = 1;
        return false;
    }
    net_buffer_write_u16(buffer, packet->dimension);
    net_buffer_write_i32(buffer, packet->x);
    net_buffer_write_i32(buffer, packet->z);
    net_buffer_write_u8(buffer, packet->step);
    for (int i = 0; i < PACKET_HEIGHT_SAMPLES; i++)
        net_buffer_write_i32(buffer, packet->surface_height[i]);
    for (int i = 0; i < PACKET_HEIGHT_SAMPLES; i++)
        net_buffer_write_u16(buffer, packet->surface_block[i]);
    net_buffer_write_bytes(buffer, packet->surface_phase, PACKET_HEIGHT_SAMPLES);
    for (int i = 0; i < PACKET_HEIGHT_SAMPLES; i++)
        net_buffer_write_i32(buffer, packet->water_top[i]);
    for (int i = 0; i < PACKET_HEIGHT_SAMPLES; i++)
        net_buffer_write_u16(buffer, packet->water_block[i]);
    net_buffer_write_bytes(buffer, packet->water_phase, PACKET_HEIGHT_SAMPLES);
    return net_buffer_ok(buffer);
}

bool packet_height_region_data_read(net_buffer_t *buffer, packet_height_region_data_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    packet->dimension = net_buffer_read_u16(buffer);
    packet->x = net_buffer_read_i32(buffer);
    packet->z = net_buffer_read_i32(buffer);
    packet->step = net_buffer_read_u8(buffer);
    // The flag decides the result even though the array reads below still run; their loops have
    // fixed bounds, so a bad step cannot push them outside the record.
    if (net_buffer_ok(buffer) && packet->step == 0)
        buffer->failed = 1;
    for (int i = 0; i < PACKET_HEIGHT_SAMPLES; i++)
        packet->surface_height[i] = net_buffer_read_i32(buffer);
    for (int i = 0; i < PACKET_HEIGHT_SAMPLES; i++)
        packet->surface_block[i] = net_buffer_read_u16(buffer);
    net_buffer_read_bytes(buffer, packet->surface_phase, PACKET_HEIGHT_SAMPLES);
    for (int i = 0; i < PACKET_HEIGHT_SAMPLES; i++)
        packet->water_top[i] = net_buffer_read_i32(buffer);
    for (int i = 0; i < PACKET_HEIGHT_SAMPLES; i++)
        packet->water_block[i] = net_buffer_read_u16(buffer);
    net_buffer_read_bytes(buffer, packet->water_phase, PACKET_HEIGHT_SAMPLES);
    return net_buffer_ok(buffer);
}

// Sends 12 bytes. Both u16 values travel as stored, so any scaling has to be done before writing
// and undone after reading.
bool packet_world_time_write(net_buffer_t *buffer, const packet_world_time_t *packet)
{
    if (!buffer || !packet)
        return false;
    net_buffer_write_u64(buffer, packet->world_tick);
    net_buffer_write_u16(buffer, packet->ticks_per_second_x10);
    net_buffer_write_u16(buffer, packet->tick_ms_x10);
    return net_buffer_ok(buffer);
}

bool packet_world_time_read(net_buffer_t *buffer, packet_world_time_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    packet->world_tick = net_buffer_read_u64(buffer);
    packet->ticks_per_second_x10 = net_buffer_read_u16(buffer);
    packet->tick_ms_x10 = net_buffer_read_u16(buffer);
    return net_buffer_ok(buffer);
}

// The definition goes last, as a blob limited by PACKET_BLOB_MAX; the reader passes the same
// limit, and the two should change together.
bool packet_dimension_info_write(net_buffer_t *buffer, const packet_dimension_info_t *packet)
{
    if (!buffer || !packet)
        return false;
    net_buffer_write_u16(buffer, packet->dimension);
    net_buffer_write_u16(buffer, packet->empty_block);
    net_buffer_write_u16(buffer, packet->weather_cell_size);
    net_buffer_write_u32(buffer, packet->day_length);
    net_buffer_write_u32(buffer, packet->year_length);
    packet_text_write(buffer, packet->name, sizeof packet->name);
    net_buffer_write_blob(buffer, packet->definition, PACKET_BLOB_MAX);
    return net_buffer_ok(buffer);
}

bool packet_dimension_info_read_alloc(net_buffer_t *buffer, packet_dimension_info_t *packet)
{
    if (!buffer || !packet)
        return false;
    memset(packet, 0, sizeof *packet);
    packet->dimension = net_buffer_read_u16(buffer);
    packet->empty_block = net_buffer_read_u16(buffer);
    packet->weather_cell_size = net_buffer_read_u16(buffer);
    packet->day_length = net_buffer_read_u32(buffer);
    packet->year_length = net_buffer_read_u32(buffer);
    net_buffer_read_string(buffer, packet->name, sizeof packet->name);
    packet->definition = net_buffer_read_blob_alloc(buffer, PACKET_BLOB_MAX);
    // A null definition counts as failure, so a true return means the packet has one. The free
    // call also wipes the fields already read, and after success the caller owes the same call.
    if (!packet->definition) {
        packet_dimension_info_free(packet);
        return false;
    }
    return true;
}

void packet_dimension_info_free(packet_dimension_info_t *packet)
{
    if (!packet)
        return;
    mem_free(packet->definition);
    memset(packet, 0, sizeof *packet);
}

// Shared by both batch kinds, since a batch header is just the number of bodies. The caller must
// then write exactly that many.
static bool _packet_batch_header_write(net_buffer_t *buffer, uint16_t count)
{
    if (!buffer)
        return false;
    net_buffer_write_u16(buffer, count);
    return net_buffer_ok(buffer);
}

// body_min is the smallest size one body can have, so this rejects only counts that cannot
// possibly fit. With a minimum of 31 and 100 bytes left, 3 passes (93) and 4 does not (124). A
// count that passes can still run short when bodies are larger, so each body read needs its own
// check.
static bool _packet_batch_header_read(net_buffer_t *buffer, uint16_t *count, uint64_t body_min)
{
    if (!buffer || !count)
        return false;
    *count = net_buffer_read_u16(buffer);
    // The 64-bit product keeps a large count from wrapping to a small number. Zeroing the count on
    // refusal means a loop over it does nothing even if the result is ignored.
    if (net_buffer_ok(buffer) && (uint64_t)*count * body_min > net_buffer_remaining_get(buffer)) {
        buffer->failed = 1;
        *count = 0;
    }
    return net_buffer_ok(buffer);
}

bool packet_block_update_batch_header_write(net_buffer_t *buffer, uint16_t count)
{
    return _packet_batch_header_write(buffer, count);
}

// PACKET_BLOCK_UPDATE_MIN must not exceed the shortest block update. packet_block_update_write
// produces 31 bytes when its lists are empty, and a larger minimum would refuse valid batches.
bool packet_block_update_batch_header_read(net_buffer_t *buffer, uint16_t *count)
{
    return _packet_batch_header_read(buffer, count, PACKET_BLOCK_UPDATE_MIN);
}

bool packet_item_spawn_batch_header_write(net_buffer_t *buffer, uint16_t count)
{
    return _packet_batch_header_write(buffer, count);
}

// Differs from the block update batch only in the minimum body size, which has to be lowered if
// the item spawn layout ever gets shorter.
bool packet_item_spawn_batch_header_read(net_buffer_t *buffer, uint16_t *count)
{
    return _packet_batch_header_read(buffer, count, PACKET_ITEM_SPAWN_MIN);
}
