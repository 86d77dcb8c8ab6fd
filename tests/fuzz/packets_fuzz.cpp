// Fuzz target over every packet decoder. Input: a u16 packet type (little-
// endian, as in the frame header) followed by the payload. A payload that
// decodes is encoded again and must decode to the same record, so a reader
// that keeps something its writer cannot send is caught as well as one that
// reads out of bounds or leaks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/logger.h"
#include "engine/platform.h"
#include "net/net_channels.h"
#include "net/net_compress.h"
#include "net/packets_cell.h"
#include "net/packets_conn.h"
#include "net/packets_edit.h"
#include "net/packets_player.h"
#include "net/packets_world.h"

namespace {

// Both aliases name the record type T, so fuzz_codec can deduce it from the functions passed in. A
// nullptr writer gives nothing to deduce from, which is why such calls spell out T.
template <typename T> using reader_t = bool (*)(net_buffer_t *, T *);
template <typename T> using writer_t = bool (*)(net_buffer_t *, const T *);

// Decodes; when it works and same is set, encodes and decodes again and
// traps unless the two records are byte for byte equal (readers zero their
// records, so padding compares too).
template <typename T>
void fuzz_codec(reader_t<T> read, writer_t<T> write, const uint8_t *data, size_t size, bool same = true,
                void (*release)(T *) = nullptr)
{
    // For a plain record, new T leaves the memory unset. The byte comparison below therefore holds
    // only if the reader sets the whole record, padding included; a byte it leaves alone could
    // differ between a and b.
    std::unique_ptr<T> a(new T), b(new T);
    net_buffer_t r = net_buffer_reader(data, size);
    // A refused payload returns without calling release, so a reader that fails has to free
    // whatever it had allocated by then. Otherwise the leak shows up here.
    if (!read(&r, a.get()))
        return;
    // With same false the writer is never called and the packet is only read and released. Records
    // that own memory need this: memcmp would compare their pointers, which differ between two
    // reads even when the contents match.
    if (same && write) {
        // The second encoding may be up to 64 bytes longer than the payload: 10 bytes in give a
        // buffer of 74, and an empty payload still gets 64. A writer that needs more than that
        // fails and traps, so a codec whose output can grow further needs more slack.
        std::vector<uint8_t> out(size + 64);
        net_buffer_t w = net_buffer_writer(out.data(), out.size());
        if (!write(&w, a.get()))
            __builtin_trap();
        // The second reader sees only the bytes just written, so the check for zero remaining
        // proves that reader and writer agree on the length. The first read has no such check, and
        // trailing input bytes are ignored there.
        net_buffer_t r2 = net_buffer_reader(out.data(), w.position);
        if (!read(&r2, b.get()) || net_buffer_remaining_get(&r2) != 0 || memcmp(a.get(), b.get(), sizeof(T)) != 0)
            __builtin_trap();
        if (release)
            release(b.get());
    }
    if (release)
        release(a.get());
}

// Reads a batch header and then its entries one at a time, as spawns or block updates. The count
// is not trusted to match the payload: the first entry that fails to read ends the run quietly.
void fuzz_batch(const uint8_t *data, size_t size, bool spawns)
{
    net_buffer_t r = net_buffer_reader(data, size);
    uint16_t count = 0;
    if (!(spawns ? packet_item_spawn_batch_header_read(&r, &count) : packet_block_update_batch_header_read(&r, &count)))
        return;
    // The index is wider than the count, so a count of 65535 still ends the loop.
    for (uint32_t i = 0; i < count; i++) {
        if (spawns) {
            packet_item_spawn_t s;
            if (!packet_item_spawn_read(&r, &s))
                return;
            // Each entry is freed before the next is read, because s is a new local on every pass.
            // An entry that fails to read is not freed here, so its reader must leave nothing
            // allocated.
            item_state_free(&s.state);
        } else {
            packet_block_update_t u;
            if (!packet_block_update_read(&r, &u))
                return;
        }
    }
}

// Stricter than fuzz_batch: once the header is accepted, a wire that cannot be read is an error of
// the header check and not just a short payload.
void fuzz_wire_chunk(const uint8_t *data, size_t size)
{
    net_buffer_t r = net_buffer_reader(data, size);
    packet_wire_chunk_header_t h;
    if (!packet_wire_chunk_header_read(&r, &h))
        return;
    for (uint32_t i = 0; i < h.count; i++) {
        packet_wire_t w;
        if (!packet_wire_read(&r, &w))
            __builtin_trap(); // the header promised room for every wire
    }
}

void fuzz_chunk_data(const uint8_t *data, size_t size)
{
    net_buffer_t r = net_buffer_reader(data, size);
    packet_chunk_data_header_t h;
    // Sizes from 1 to 4194304 (1 << 22) go on to decompression. The limit keeps a few header bytes
    // from asking for a huge output buffer on every run.
    if (!packet_chunk_data_header_read(&r, &h) || h.raw_size == 0 || h.raw_size > (1u << 22))
        return;
    size_t out_size = 0;
    // The compressed bytes start where the header reader stopped and run to the end of the
    // payload. A null result is an ordinary refusal, but a returned buffer must hold exactly the
    // size the header announced.
    uint8_t *raw = net_decompress_alloc(data + r.position, (size_t)net_buffer_remaining_get(&r), h.raw_size, &out_size);
    if (raw && out_size != h.raw_size)
        __builtin_trap();
    mem_free(raw);
}

// These wrappers give the free functions the void (T *) shape that fuzz_codec takes as release.
// For an item spawn only the state inside the record is freed.
void release_assets_request(packet_assets_request_t *p) { packet_assets_request_free(p); }
void release_manifest(packet_assets_manifest_t *p) { packet_assets_manifest_free(p); }
void release_dimension(packet_dimension_info_t *p) { packet_dimension_info_free(p); }
void release_response(packet_command_response_t *p) { packet_command_response_free(p); }
void release_inventory(packet_player_inventory_t *p) { packet_player_inventory_free(p); }
void release_spawn(packet_item_spawn_t *p) { item_state_free(&p->state); }

bool read_manifest_text(net_buffer_t *b, packet_command_manifest_t *p) { return packet_command_manifest_read_alloc(b, p); }
void release_manifest_text(packet_command_manifest_t *p) { packet_command_manifest_free(p); }

// This packet fills no record, so the uint8_t only satisfies the template and is never set. It
// must be passed with same false, or two unset bytes would be compared.
bool read_discovery(net_buffer_t *b, uint8_t *) { return packet_discovery_request_read(b); }
bool read_ping(net_buffer_t *b, uint64_t *t) { return packet_ping_read(b, t); }
// The packet writer takes the time by value while fuzz_codec hands over a pointer, hence the
// wrapper.
bool write_ping(net_buffer_t *b, const uint64_t *t) { return packet_ping_write(b, *t); }

// mkdtemp fills in the X's in place. The array is global because fuzz_teardown needs the final
// name at exit.
char g_log_dir[] = "/tmp/maplorn-fuzz-XXXXXX";

void fuzz_teardown(void)
{
    // The logger is shut down before its folder is removed. The error code form of remove_all
    // reports a failed removal without throwing, as an exception leaving an exit handler would end
    // the process.
    logger_shutdown();
    std::error_code ec;
    std::filesystem::remove_all(g_log_dir, ec);
}

void fuzz_setup(void)
{
    static bool done = false;
    if (done)
        return;
    done = true;
    // Decoders may warn about what they refuse; keep those lines out of the
    // held buffer, which would otherwise grow for the whole run.
    if (mkdtemp(g_log_dir)) {
        // The exit handler is registered only when the folder was made, so teardown never runs on
        // a name that mkdtemp did not create.
        logger_init(g_log_dir, LOG_FATAL, false, "fuzz");
        atexit(fuzz_teardown);
    }
    // Runs even when no log folder could be made, since the two plugin cases call into the
    // channels.
    net_channels_init();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t input_size)
{
    fuzz_setup();
    if (input_size < 2)
        return 0;
    // Built from single bytes, so the result does not depend on the host's byte order: 0x34 0x12
    // gives 0x1234. An input of exactly two bytes is valid and tests the decoder with an empty
    // payload.
    uint16_t type = (uint16_t)(input[0] | input[1] << 8);
    const uint8_t *d = input + 2;
    size_t n = input_size - 2;
    // Most cases go through the full round trip. Passing false limits a packet to one read, and a
    // packet whose reader allocates also names a release. A new packet type needs its own case
    // here, or its inputs fall to the default and test nothing.
    switch (type) {
    case PACKET_HANDSHAKE_REQUEST:
        fuzz_codec(packet_handshake_request_read, packet_handshake_request_write, d, n);
        break;
    case PACKET_HANDSHAKE_RESPONSE:
        fuzz_codec(packet_handshake_response_read, packet_handshake_response_write, d, n);
        break;
    case PACKET_ASSETS_REQUEST:
        fuzz_codec(packet_assets_request_read_alloc, packet_assets_request_write, d, n, false, release_assets_request);
        break;
    case PACKET_ASSETS_MANIFEST:
        fuzz_codec(packet_assets_manifest_read_alloc, packet_assets_manifest_write, d, n, false, release_manifest);
        break;
    case PACKET_PING:
    case PACKET_PONG:
        fuzz_codec<uint64_t>(read_ping, write_ping, d, n);
        break;
    case PACKET_CHUNK_REQUEST:
        fuzz_codec(packet_chunk_request_read, packet_chunk_request_write, d, n);
        break;
    case PACKET_CHUNK_DATA:
        fuzz_chunk_data(d, n);
        break;
    case PACKET_COMMAND_REQUEST:
        fuzz_codec(packet_command_request_read, packet_command_request_write, d, n);
        break;
    case PACKET_COMMAND_RESPONSE:
    case PACKET_COMMAND_RUN_REPLY:
        fuzz_codec(packet_command_response_read_alloc, packet_command_response_write, d, n, false, release_response);
        break;
    case PACKET_MESSAGE:
        fuzz_codec(packet_message_read, packet_message_write, d, n);
        break;
    case PACKET_BLOCK_ACTION:
        fuzz_codec(packet_block_action_read, packet_block_action_write, d, n);
        break;
    case PACKET_BLOCK_UPDATE:
        fuzz_codec(packet_block_update_read, packet_block_update_write, d, n);
        break;
    case PACKET_PLAYER_MOVE:
        fuzz_codec(packet_player_move_read, packet_player_move_write, d, n);
        break;
    case PACKET_PLAYER_STATE:
        fuzz_codec(packet_player_state_read, packet_player_state_write, d, n);
        break;
    case PACKET_PLAYER_JOIN:
        fuzz_codec(packet_player_join_read, packet_player_join_write, d, n);
        break;
    case PACKET_PLAYER_LEAVE:
        fuzz_codec(packet_player_leave_read, packet_player_leave_write, d, n);
        break;
    case PACKET_WORLD_TIME:
        fuzz_codec(packet_world_time_read, packet_world_time_write, d, n);
        break;
    case PACKET_GODMODE:
        fuzz_codec(packet_godmode_read, packet_godmode_write, d, n);
        break;
    case PACKET_BLOCK_PHYSICS_QUERY:
        fuzz_codec(packet_block_physics_query_read, packet_block_physics_query_write, d, n);
        break;
    case PACKET_BLOCK_PHYSICS_RESPONSE:
        fuzz_codec(packet_block_physics_response_read, packet_block_physics_response_write, d, n);
        break;
    case PACKET_SERVER_STATUS:
        fuzz_codec(packet_server_status_read, packet_server_status_write, d, n);
        break;
    case PACKET_ASSETS_CHUNK:
        fuzz_codec(packet_asset_chunk_read, packet_asset_chunk_write, d, n, false);
        break;
    case PACKET_PLAYER_RENAME:
        fuzz_codec(packet_player_rename_read, packet_player_rename_write, d, n);
        break;
    case PACKET_COMMAND_MANIFEST:
    case PACKET_COMMAND_LIST:
        // The two packet types share one text record. There is no writer to pass, so T is given by
        // hand.
        fuzz_codec<packet_command_manifest_t>(read_manifest_text, nullptr, d, n, false, release_manifest_text);
        break;
    case PACKET_LAYER_ACTION:
        fuzz_codec(packet_layer_action_read, packet_layer_action_write, d, n);
        break;
    case PACKET_PLAYER_INVENTORY:
        // Item states name contents and statuses through the registries, so
        // a second pass may legitimately lose unknown names.
        fuzz_codec(packet_player_inventory_read, packet_player_inventory_write, d, n, false, release_inventory);
        break;
    case PACKET_ITEM_USE:
        fuzz_codec(packet_item_use_read, packet_item_use_write, d, n);
        break;
    case PACKET_ITEM_PLACE:
        fuzz_codec(packet_item_place_read, packet_item_place_write, d, n);
        break;
    case PACKET_ITEM_SPAWN:
        fuzz_codec(packet_item_spawn_read, packet_item_spawn_write, d, n, false, release_spawn);
        break;
    case PACKET_ITEM_DESPAWN:
        fuzz_codec(packet_item_despawn_read, packet_item_despawn_write, d, n);
        break;
    case PACKET_ITEM_PICKUP:
        fuzz_codec(packet_item_pickup_read, packet_item_pickup_write, d, n);
        break;
    case PACKET_INVENTORY_SET:
        fuzz_codec(packet_inventory_set_read, packet_inventory_set_write, d, n);
        break;
    case PACKET_HEIGHT_REGION_REQUEST:
        fuzz_codec(packet_height_region_request_read, packet_height_region_request_write, d, n);
        break;
    case PACKET_HEIGHT_REGION_DATA:
        fuzz_codec(packet_height_region_data_read, packet_height_region_data_write, d, n);
        break;
    case PACKET_CLIMATE_CELLS:
        fuzz_codec(packet_climate_cells_read, packet_climate_cells_write, d, n);
        break;
    case PACKET_WEATHER_STATE:
        fuzz_codec(packet_weather_state_read, packet_weather_state_write, d, n);
        break;
    case PACKET_WEATHER_EVENT:
        fuzz_codec(packet_weather_event_read, packet_weather_event_write, d, n);
        break;
    case PACKET_WIND_OVERRIDE:
        fuzz_codec(packet_wind_override_read, packet_wind_override_write, d, n);
        break;
    case PACKET_ATMOSPHERE_STATE:
        fuzz_codec(packet_atmosphere_state_read, packet_atmosphere_state_write, d, n);
        break;
    case PACKET_DIMENSION_INFO:
        fuzz_codec(packet_dimension_info_read_alloc, packet_dimension_info_write, d, n, false, release_dimension);
        break;
    case PACKET_PLAYER_ACTION:
        fuzz_codec(packet_player_action_read, packet_player_action_write, d, n);
        break;
    case PACKET_BLOCK_UPDATE_BATCH:
        fuzz_batch(d, n, false);
        break;
    case PACKET_ITEM_SPAWN_BATCH:
        fuzz_batch(d, n, true);
        break;
    case PACKET_BLOCK_ENTITY_VIEW:
        fuzz_codec(packet_block_entity_view_header_read, packet_block_entity_view_header_write, d, n, false);
        break;
    case PACKET_BLOCK_ENTITY_INTERACT:
        fuzz_codec(packet_block_entity_interact_read, packet_block_entity_interact_write, d, n);
        break;
    case PACKET_MULTIBLOCK_STATE:
        fuzz_codec(packet_multiblock_state_read, packet_multiblock_state_write, d, n);
        break;
    case PACKET_PLUGIN_CHANNELS: {
        net_buffer_t r = net_buffer_reader(d, n);
        // The result is ignored: a refused table is as good as an accepted one, and only a crash,
        // a bad access or a leak counts.
        net_channels_table_read(&r);
        break;
    }
    case PACKET_PLUGIN: {
        // The same 16 bytes go in on every run, so the payload alone decides what the receive call
        // does.
        static const uint8_t server[16] = {};
        net_buffer_t r = net_buffer_reader(d, n);
        net_channels_receive(server, &r);
        break;
    }
    case PACKET_COMMAND_RUN:
        fuzz_codec(packet_command_run_read, packet_command_run_write, d, n);
        break;
    case PACKET_SLOT_MOVE:
        fuzz_codec(packet_slot_move_read, packet_slot_move_write, d, n);
        break;
    case PACKET_USE_FAILED:
        fuzz_codec(packet_use_failed_read, packet_use_failed_write, d, n);
        break;
    case PACKET_BLOCK_ENTITY_USED:
        fuzz_codec(packet_block_entity_used_read, packet_block_entity_used_write, d, n);
        break;
    case PACKET_ITEM_MOTION:
        fuzz_codec(packet_item_motion_read, packet_item_motion_write, d, n);
        break;
    case PACKET_FIELD_UPDATE:
        fuzz_codec(packet_field_update_read, packet_field_update_write, d, n);
        break;
    case PACKET_SOUND_EMIT:
        // The writer clamps what the reader takes as sent.
        fuzz_codec(packet_sound_emit_read, packet_sound_emit_write, d, n, false);
        break;
    case PACKET_PLAYER_IMPULSE:
        fuzz_codec(packet_player_impulse_read, packet_player_impulse_write, d, n);
        break;
    case PACKET_WIRE_CHUNK:
        fuzz_wire_chunk(d, n);
        break;
    case PACKET_WIRE_PENDING:
        fuzz_codec(packet_wire_pending_read, packet_wire_pending_write, d, n);
        break;
    case PACKET_DISCOVERY_REQUEST:
        fuzz_codec<uint8_t>(read_discovery, nullptr, d, n, false);
        break;
    case PACKET_DISCOVERY_RESPONSE:
        fuzz_codec(packet_discovery_response_read, packet_discovery_response_write, d, n);
        break;
    default:
        // REGISTRY_SYNC belongs to the registries; ASSETS_END is empty.
        break;
    }
    return 0;
}
