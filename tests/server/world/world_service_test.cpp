// The world service on a real world folder: start and stop, spawn
// pre-generation, the chunk log (saves, reopen, corrupt records, a file of
// another format), serving chunks and height regions with coalescing and
// deferral, spawn resolution, the move correction and eviction.
#include "server/world/world_service.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "content/blocks.h"
#include "net/net_compress.h"
#include "net/packet_types.h"
#include "net/packets_conn.h"
#include "net/packets_player.h"
#include "physics/phys_heat.h"
#include "physics/phys_passes.h"
#include "server/program/simulation.h"
#include "tests/server/world/ws_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_digest.h"
#include "world/chunk_cells.h"
#include "world/chunk_codec.h"
#include "world/chunk_snapshot.h"
#include "world/player_move.h"
#include "world/worldgen_column.h"
#include "world/worldgen_trees.h"

namespace {

testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

using ws_test::net;
using ws_test::uuid_of;

// Serialised bytes of a chunk's published snapshot.
std::vector<uint8_t> snapshot_bytes(chunk_t *chunk)
{
    chunk_snapshot_t *snapshot = chunk_snapshot_acquire(chunk);
    const chunk_t *view = chunk_snapshot_chunk_get(snapshot);
    std::vector<uint8_t> bytes(chunk_serialized_bound(view));
    net_buffer_t writer = net_buffer_writer(bytes.data(), bytes.size());
    EXPECT_TRUE(chunk_serialize(view, &writer));
    bytes.resize(writer.position);
    chunk_snapshot_release(snapshot);
    return bytes;
}

// The chunk bytes a CHUNK_DATA packet carries, with its header.
std::vector<uint8_t> chunk_data_bytes(const std::vector<uint8_t> &packet, packet_chunk_data_header_t *header)
{
    net_buffer_t reader = net_buffer_reader(packet.data(), packet.size());
    EXPECT_TRUE(packet_chunk_data_header_read(&reader, header));
    const uint8_t *payload = packet.data() + reader.position;
    size_t length = packet.size() - reader.position;
    if (header->raw_size == 0)
        return std::vector<uint8_t>(payload, payload + length);
    uint8_t *raw = net_decompress_alloc(payload, length, header->raw_size, nullptr);
    EXPECT_NE(raw, nullptr);
    std::vector<uint8_t> out(raw, raw + header->raw_size);
    mem_free(raw);
    return out;
}

class WorldService : public ws_test::fixture_t {
protected:
    ws_dimension_t *dim() { return &g_service.dimensions[0]; }
    uint16_t stone() { return blocks_id_get("base:stone"); }
};

TEST_F(WorldService, StartsOneRecordPerDimensionWithItsPoolsAndLogsReady)
{
    log_held_capture_t log;
    ASSERT_TRUE(start());
    std::string lines = log.take();
    EXPECT_NE(lines.find("Chunk service ready (2 worker(s), 1 dimension(s))"), std::string::npos) << lines;
    EXPECT_EQ(g_service.dimension_count, 1u);
    EXPECT_EQ(dim()->index, 0u);
    EXPECT_NE(dim()->generator, nullptr);
    EXPECT_NE(dim()->chunk_log, nullptr);
    EXPECT_EQ(dim()->medium, blocks_id_get("base:air"));
    EXPECT_EQ(thread_pool_thread_count(g_service.height_pool), 1u);
    world_service_shutdown();
    world_service_shutdown();
    EXPECT_FALSE(world_service_active());
}

TEST_F(WorldService, HeightPoolDefaultsToAQuarterOfTheChunkWorkersAndAtLeastTwo)
{
    const struct {
        int64_t chunk_workers;
        uint32_t height_workers;
    } cases[] = {{6, 2}, {16, 4}};
    for (const auto &c : cases) {
        ws_test::config_int("server.chunk_threads", c.chunk_workers);
        ws_test::config_int("server.height_threads", 0);
        ASSERT_TRUE(start());
        EXPECT_EQ(thread_pool_thread_count(g_service.height_pool), c.height_workers) << c.chunk_workers;
        world_service_shutdown();
    }
}

TEST_F(WorldService, RefusesToStartWithoutAWorldOrNetwork)
{
    EXPECT_FALSE(world_service_init(nullptr, network));
    EXPECT_FALSE(world_service_init(worlds_get(), nullptr));
    EXPECT_FALSE(world_service_active());
}

TEST_F(WorldService, PregeneratesTheSpawnChunkAloneForRadiusZeroOrBelow)
{
    ASSERT_TRUE(start());
    for (int32_t radius : {0, -3}) {
        std::vector<std::pair<size_t, size_t>> calls;
        log_held_capture_t log;
        double spawn[3] = {0, 80, 0};
        ASSERT_TRUE(world_service_spawn_pregenerate(
            0, spawn, radius,
            [](size_t done, size_t total, void *user) {
                ((std::vector<std::pair<size_t, size_t>> *)user)->push_back({done, total});
            },
            &calls));
        EXPECT_NE(log.take().find("Pre-generating 1 spawn chunk(s) around chunk (0, 1, 0)"), std::string::npos);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), std::make_pair((size_t)1, (size_t)1));
    }
    EXPECT_TRUE(chunk_store_contains(dim()->store, 0, 1, 0));
    EXPECT_TRUE(reclog_entry_get(dim()->chunk_log, reclog_key_t{0, 1, 0}, nullptr, nullptr));
    double spawn[3] = {0, 80, 0};
    EXPECT_FALSE(world_service_spawn_pregenerate(3, spawn, 0, nullptr, nullptr));
}

TEST_F(WorldService, LoadingTwiceReturnsTheResidentChunkWithoutTouchingTheLog)
{
    ASSERT_TRUE(start());
    chunk_t *first = ws_dim_chunk_load(dim(), 0, 1, 0);
    ASSERT_NE(first, nullptr);
    reclog_stats_t before, after;
    ASSERT_TRUE(reclog_stats_get(dim()->chunk_log, &before));
    EXPECT_EQ(ws_dim_chunk_load(dim(), 0, 1, 0), first);
    ASSERT_TRUE(reclog_stats_get(dim()->chunk_log, &after));
    EXPECT_EQ(after.end_offset, before.end_offset);
    // Saving bytes that did not change writes nothing either.
    EXPECT_TRUE(ws_dim_chunk_save(dim(), first));
    ASSERT_TRUE(reclog_stats_get(dim()->chunk_log, &after));
    EXPECT_EQ(after.end_offset, before.end_offset);
}

TEST_F(WorldService, EditSurvivesShutdownAndReopen)
{
    ASSERT_TRUE(start());
    ASSERT_NE(ws_dim_chunk_load(dim(), 0, 1, 0), nullptr);
    const uint64_t word = block_word_make(stone(), 0, 0, 0, 0);
    ws_edit_lock();
    ASSERT_TRUE(chunk_store_block_set(dim()->store, 5, 100, 7, word));
    ws_dim_save_mark(dim(), ws_ivec3_t{0, 1, 0});
    ws_edit_unlock();
    world_service_shutdown();

    ASSERT_TRUE(start());
    ASSERT_NE(ws_dim_chunk_load(dim(), 0, 1, 0), nullptr);
    EXPECT_EQ(block_word_id(chunk_store_block_get(dim()->store, 5, 100, 7)), stone());
}

// What the log holds for a chunk, read back through a reload from the file.
uint16_t reloaded_block(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z)
{
    ws_edit_lock();
    chunk_store_remove(dim->store, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z));
    ws_edit_unlock();
    EXPECT_NE(ws_dim_chunk_load(dim, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z)), nullptr);
    return block_word_id(chunk_store_block_get(dim->store, x, y, z));
}

void wait_for_save()
{
    for (int i = 0; i < 5000 && g_ws_save_in_flight.load(); i++)
        thread_sleep_ms(1);
    EXPECT_EQ(g_ws_save_in_flight.load(), 0);
}

TEST_F(WorldService, PeriodicSaveWritesEditsAndPhysicsChangesWithoutShutdown)
{
    ASSERT_TRUE(start());
    ASSERT_NE(ws_dim_chunk_load(dim(), 0, 1, 0), nullptr);
    ASSERT_NE(ws_dim_chunk_load(dim(), 0, 2, 0), nullptr);

    // An edit the edit queue listed for saving.
    ws_edit_lock();
    chunk_store_block_set(dim()->store, 1, 70, 1, block_word_make(stone(), 0, 0, 0, 0));
    ws_dim_save_mark(dim(), ws_ivec3_t{0, 1, 0});
    ws_edit_unlock();
    world_service_tick(0.05f, false);
    wait_for_save();
    EXPECT_EQ(reloaded_block(dim(), 1, 70, 1), stone());

    // A change only the physics made, at a save that is not the full snapshot.
    ws_edit_lock();
    chunk_store_block_set(dim()->store, 2, 150, 2, block_word_make(stone(), 0, 0, 0, 0));
    ws_dim_phys_dirty_mark(dim(), ws_ivec3_t{0, 2, 0});
    g_service.last_save = time_monotonic_ms_get() - 6000;
    g_service.last_full_snapshot = time_monotonic_ms_get();
    ws_edit_unlock();
    world_service_tick(0.05f, false);
    wait_for_save();
    EXPECT_EQ(reloaded_block(dim(), 2, 150, 2), stone());
}

TEST_F(WorldService, CorruptRecordIsRegeneratedAndSavedAnew)
{
    const struct {
        const char *name;
        uint32_t declared_raw; // 0: the garbage itself claims to be raw
    } cases[] = {{"payload that does not decompress", 40000}, {"raw bytes that do not decode", 0}};
    for (const auto &c : cases) {
        ASSERT_TRUE(start());
        chunk_t *generated = ws_dim_chunk_load(dim(), 0, 3, 0);
        ASSERT_NE(generated, nullptr);
        const std::vector<uint8_t> good = snapshot_bytes(generated);
        std::vector<uint8_t> garbage(300);
        for (size_t i = 0; i < garbage.size(); i++)
            garbage[i] = (uint8_t)(i * 37 + 11);
        ASSERT_TRUE(reclog_save(dim()->chunk_log, reclog_key_t{0, 3, 0}, garbage.data(), (uint32_t)garbage.size(), 1,
                                c.declared_raw ? c.declared_raw : (uint32_t)garbage.size()));
        world_service_shutdown();

        ASSERT_TRUE(start());
        chunk_t *again = ws_dim_chunk_load(dim(), 0, 3, 0);
        ASSERT_NE(again, nullptr) << c.name;
        EXPECT_EQ(snapshot_bytes(again), good) << c.name;
        uint64_t stamp = 0;
        ASSERT_TRUE(reclog_entry_get(dim()->chunk_log, reclog_key_t{0, 3, 0}, &stamp, nullptr)) << c.name;
        EXPECT_EQ(stamp, reclog_hash(good.data(), good.size())) << c.name;
        world_service_shutdown();
    }
}

TEST_F(WorldService, ChunkLogOfAnotherFormatIsKeptAndTheDimensionRunsWithoutPersistence)
{
    dir.write("worlds/w/dimensions/overworld/chunks.mlr", std::string(4096, 'x'));
    log_held_capture_t log;
    ASSERT_TRUE(start());
    std::string lines = log.take();
    EXPECT_NE(lines.find("Could not open chunk log '"), std::string::npos) << lines;
    EXPECT_NE(lines.find("dimension 'overworld' runs without persistence"), std::string::npos) << lines;
    EXPECT_EQ(dim()->chunk_log, nullptr);
    EXPECT_NE(ws_dim_chunk_load(dim(), 0, 1, 0), nullptr);
    world_service_shutdown();
    std::ifstream in(chunk_log_path(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(4096, 'x'));
}

TEST_F(WorldService, ServesRequestedChunksToANearbyPlayer)
{
    ASSERT_TRUE(start());
    auto a = uuid_of(1);
    net().player_set(a.data(), 0, 80, 0);
    for (int32_t y : {1, 2, 3})
        world_service_chunk_request(a.data(), 0, 0, y, 0, nullptr);
    pools_wait();
    auto sent = net().sent_of(a.data(), PACKET_CHUNK_DATA);
    ASSERT_EQ(sent.size(), 3u);
    for (const auto &s : sent) {
        packet_chunk_data_header_t header{};
        std::vector<uint8_t> bytes = chunk_data_bytes(s.bytes, &header);
        EXPECT_EQ(header.dimension, 0u);
        chunk_t *resident = chunk_store_get(dim()->store, header.x, header.y, header.z);
        ASSERT_NE(resident, nullptr);
        EXPECT_EQ(bytes, snapshot_bytes(resident));
    }
}

// Chunks from deep rock to open air in a few places and over a river, as a
// client receives them: a cheaper load or serve must keep every byte of the
// packets, compressed payload included.
TEST_F(WorldService, ServedChunksKeepTheirRecordedBytes)
{
    ASSERT_TRUE(start());
    std::vector<std::array<int32_t, 2>> columns = {{-7, -5}, {40, -33}, {-90, 70}};
    bool river = false;
    for (int z = 0; z < 6000 && !river; z += 96)
        for (int x = 0; x < 6000 && !river; x += 3) {
            double strength = 0, level = 0;
            if (!worldgen_river_sample(dim()->generator, x, z, &strength, &level) || strength < 0.999 || level < 64)
                continue;
            river = true;
            columns.push_back({(int32_t)std::floor(x / 64.0), (int32_t)std::floor(z / 64.0)});
        }
    ASSERT_TRUE(river);
    auto a = uuid_of(1);
    std::map<std::array<int32_t, 3>, std::vector<uint8_t>> packets;
    for (const auto &column : columns) {
        net().player_set(a.data(), 64.0 * column[0] + 8, 80, 64.0 * column[1] + 8);
        for (int32_t cy = -2; cy <= 3; cy++)
            world_service_chunk_request(a.data(), 0, column[0], cy, column[1], nullptr);
        pools_wait();
    }
    for (const auto &s : net().sent_of(a.data(), PACKET_CHUNK_DATA)) {
        packet_chunk_data_header_t header{};
        chunk_data_bytes(s.bytes, &header);
        packets[{header.x, header.y, header.z}] = s.bytes;
    }
    ASSERT_EQ(packets.size(), 6 * columns.size());
    uint32_t digest = 2166136261u;
    for (const auto &[at, bytes] : packets) {
        digest = test_fnv1a32(digest, bytes.data(), bytes.size());
        printf("chunk (%d, %d, %d): %zu bytes, digest so far %08x\n", at[0], at[1], at[2], bytes.size(), digest);
    }
    EXPECT_EQ(digest, 0x5deee319u) << std::hex << digest;
}

TEST_F(WorldService, TwoWaitersShareOnePacketAndANinthGetsItsOwnJob)
{
    ws_test::config_int("server.chunk_threads", 1);
    ASSERT_TRUE(start());
    ws_test::pool_gate_t gate;
    gate.close(g_service.chunk_pool, 1);
    for (uint8_t i = 1; i <= 9; i++) {
        net().player_set(uuid_of(i).data(), 0, 80, 0);
        world_service_chunk_request(uuid_of(i).data(), 0, 0, 1, 0, nullptr);
    }
    // The same player twice is one waiter.
    world_service_chunk_request(uuid_of(1).data(), 0, 0, 1, 0, nullptr);
    EXPECT_EQ(thread_pool_pending_get(g_service.chunk_pool), 2u);
    gate.release();
    pools_wait();
    std::vector<uint8_t> first;
    for (uint8_t i = 1; i <= 9; i++) {
        auto sent = net().sent_of(uuid_of(i).data(), PACKET_CHUNK_DATA);
        ASSERT_EQ(sent.size(), 1u) << (int)i;
        if (i == 1)
            first = sent[0].bytes;
        EXPECT_EQ(sent[0].bytes, first) << (int)i;
    }
}

// The CHUNK_DATA packets sent so far, in order: {player's first uuid byte, chunk x, y, z}.
std::vector<std::array<int32_t, 4>> chunk_sends()
{
    std::vector<std::array<int32_t, 4>> order;
    std::lock_guard<std::mutex> lock(net().mutex);
    for (const auto &s : net().sent) {
        if (s.type != PACKET_CHUNK_DATA)
            continue;
        net_buffer_t reader = net_buffer_reader(s.bytes.data(), s.bytes.size());
        packet_chunk_data_header_t header{};
        EXPECT_TRUE(packet_chunk_data_header_read(&reader, &header));
        order.push_back({(int32_t)(uint8_t)s.player[0], header.x, header.y, header.z});
    }
    return order;
}

// Generation queued for one player must not hold back a chunk another
// player asks for that is already in memory.
TEST_F(WorldService, ResidentChunkIsServedBeforeQueuedGeneration)
{
    ws_test::config_int("server.chunk_threads", 1);
    ASSERT_TRUE(start());
    ASSERT_NE(ws_dim_chunk_load(dim(), 0, 1, 0), nullptr);
    ws_test::pool_gate_t gate;
    gate.close(g_service.chunk_pool, 1);
    auto a = uuid_of(1), b = uuid_of(2);
    net().player_set(a.data(), 0, 80, 0);
    net().player_set(b.data(), 0, 80, 0);
    for (int32_t x : {1, -1})
        world_service_chunk_request(a.data(), 0, x, 1, 0, nullptr);
    world_service_chunk_request(b.data(), 0, 0, 1, 0, nullptr);
    gate.release();
    pools_wait();
    const std::vector<std::array<int32_t, 4>> expected = {{2, 0, 1, 0}, {1, 1, 1, 0}, {1, -1, 1, 0}};
    EXPECT_EQ(chunk_sends(), expected);
}

// With the workers behind, every player's nearest chunks go first (by the
// largest axis, from where the player stood when asking, the nearest of
// several waiters counting), and chunks as near go in order of asking.
TEST_F(WorldService, QueuedChunksAreServedNearestFirst)
{
    ws_test::config_int("server.chunk_threads", 1);
    ASSERT_TRUE(start());
    ws_test::pool_gate_t gate;
    gate.close(g_service.chunk_pool, 1);
    auto a = uuid_of(1), b = uuid_of(2);
    net().player_set(a.data(), 8, 80, 8);
    net().player_set(b.data(), 64 * 5 + 8, 80, 8);
    world_service_chunk_request(a.data(), 0, 3, 1, 0, nullptr); // 3 away from a
    world_service_chunk_request(a.data(), 0, 0, 1, 2, nullptr); // 2
    world_service_chunk_request(a.data(), 0, 1, 1, 1, nullptr); // 1
    world_service_chunk_request(a.data(), 0, 0, 1, 0, nullptr); // a's own
    world_service_chunk_request(b.data(), 0, 5, 1, 0, nullptr); // b's own
    world_service_chunk_request(b.data(), 0, 3, 1, 0, nullptr); // 2 away from b
    gate.release();
    pools_wait();
    const std::vector<std::array<int32_t, 4>> expected = {{1, 0, 1, 0}, {2, 5, 1, 0}, {1, 1, 1, 1},
                                                          {1, 3, 1, 0}, {2, 3, 1, 0}, {1, 0, 1, 2}};
    EXPECT_EQ(chunk_sends(), expected);
}

TEST_F(WorldService, PlayerThatMovedAwayIsNotServedAndTheChunkIsNotLoaded)
{
    ws_test::config_int("server.chunk_threads", 1);
    ASSERT_TRUE(start());
    ws_test::pool_gate_t gate;
    gate.close(g_service.chunk_pool, 1);
    auto a = uuid_of(1);
    net().player_set(a.data(), 0, 80, 0);
    world_service_chunk_request(a.data(), 0, 0, 1, 0, nullptr);
    net().player_set(a.data(), 64.0 * 7, 80, 0);
    gate.release();
    pools_wait();
    EXPECT_TRUE(net().sent_of(a.data(), PACKET_CHUNK_DATA).empty());
    EXPECT_FALSE(chunk_store_contains(dim()->store, 0, 1, 0));
}

// A player who asks for a chunk while its job checks the earlier waiters
// joins the same entry: served, even when every earlier waiter moved away.
TEST_F(WorldService, AWaiterJoiningWhileTheJobChecksTheEarlierOnesIsServed)
{
    ws_test::config_int("server.chunk_threads", 1);
    ASSERT_TRUE(start());
    ws_test::pool_gate_t gate;
    gate.close(g_service.chunk_pool, 1);
    auto a = uuid_of(1), b = uuid_of(2);
    net().player_set(a.data(), 0, 80, 0);
    net().player_set(b.data(), 0, 80, 0);
    world_service_chunk_request(a.data(), 0, 0, 1, 0, nullptr);
    net().player_set(a.data(), 64.0 * 7, 80, 0);
    std::atomic<bool> joined{false};
    net().on_position = [&](const uint8_t *uuid) {
        if (memcmp(uuid, a.data(), 16) == 0 && !joined.exchange(true))
            world_service_chunk_request(b.data(), 0, 0, 1, 0, nullptr);
    };
    gate.release();
    pools_wait();
    net().on_position = nullptr;
    ASSERT_TRUE(joined.load());
    EXPECT_EQ(net().sent_of(b.data(), PACKET_CHUNK_DATA).size(), 1u);
    EXPECT_TRUE(net().sent_of(a.data(), PACKET_CHUNK_DATA).empty());
}

TEST_F(WorldService, FullClientIsDeferredAndReservedOnceItDrains)
{
    ASSERT_TRUE(start());
    auto a = uuid_of(1);
    net().player_set(a.data(), 0, 80, 0, 3u << 20);
    world_service_chunk_request(a.data(), 0, 0, 1, 0, nullptr);
    pools_wait();
    EXPECT_TRUE(net().sent_of(a.data(), PACKET_CHUNK_DATA).empty());

    // Still above 512 KiB: the pump keeps it waiting.
    net().player_set(a.data(), 0, 80, 0, 600u << 10);
    ws_serve_defer_pump();
    pools_wait();
    EXPECT_TRUE(net().sent_of(a.data(), PACKET_CHUNK_DATA).empty());

    net().player_set(a.data(), 0, 80, 0, 512u << 10);
    ws_serve_defer_pump();
    pools_wait();
    EXPECT_EQ(net().sent_of(a.data(), PACKET_CHUNK_DATA).size(), 1u);
}

TEST_F(WorldService, RequestForAMissingDimensionIsDroppedWithOneWarningPerInterval)
{
    ASSERT_TRUE(start());
    auto a = uuid_of(1);
    log_held_capture_t log;
    world_service_chunk_request(a.data(), 7, 1, 2, 3, nullptr);
    world_service_chunk_request(a.data(), 7, 1, 2, 3, nullptr);
    std::string lines = log.take();
    EXPECT_EQ(count_of(lines, "Dropping CHUNK_REQUEST (1,2,3): service down or bad dimension 7"), 1u) << lines;
}

TEST_F(WorldService, HeightRegionCarriesTheGeneratorsColumnSummaries)
{
    ASSERT_TRUE(start());
    auto a = uuid_of(1);
    net().player_set(a.data(), 0, 80, 0);
    world_service_height_request(a.data(), 0, -1, 0, nullptr);
    world_service_height_request(a.data(), 5, -1, 0, nullptr);
    pools_wait();
    auto sent = net().sent_of(a.data(), PACKET_HEIGHT_REGION_DATA);
    ASSERT_EQ(sent.size(), 1u);
    auto *packet = new packet_height_region_data_t{};
    net_buffer_t reader = net_buffer_reader(sent[0].bytes.data(), sent[0].bytes.size());
    ASSERT_TRUE(packet_height_region_data_read(&reader, packet));
    EXPECT_EQ(packet->x, -1);
    EXPECT_EQ(packet->z, 0);
    EXPECT_EQ(packet->step, 4u);
    std::vector<worldgen_column_summary_t> expected(256);
    worldgen_height_region_sample(dim()->generator, -1, 0, 4, expected.data());
    for (int i = 0; i < 256; i++) {
        EXPECT_EQ(packet->surface_height[i], expected[i].surface_top) << i;
        EXPECT_EQ(packet->surface_block[i], expected[i].surface_block) << i;
        EXPECT_EQ(packet->water_top[i], expected[i].upper_top) << i;
    }
    // Sample (row i, column j) is the column (64 rx + 4 j + 2, 64 rz + 4 i + 2).
    worldgen_column_summary_t first{}, last{};
    _worldgen_column_summary(dim()->generator, -62, 2, &first);
    _worldgen_column_summary(dim()->generator, -2, 62, &last);
    EXPECT_EQ(packet->surface_height[0], first.surface_top);
    EXPECT_EQ(packet->surface_height[255], last.surface_top);
    delete packet;
}

TEST_F(WorldService, SpawnResolvesToTheFirstFreeHeightAboveTheSurface)
{
    ASSERT_TRUE(start());
    double surface = world_service_surface_y(0, 10.5, 20.5);
    double out[3] = {0, 0, 0};
    ASSERT_TRUE(world_service_spawn_resolve(0, 10.5, 20.5, out));
    EXPECT_EQ(out[0], 10.5);
    EXPECT_EQ(out[2], 20.5);
    EXPECT_GE(out[1], std::floor(surface) + 1.0);
    EXPECT_FALSE(world_service_spawn_resolve(4, 0, 0, out));
    EXPECT_FALSE(world_service_spawn_resolve(0, 0, 0, nullptr));
}

TEST_F(WorldService, MoveIntoSolidIsLiftedOneCellAndStillAccepted)
{
    ASSERT_TRUE(start());
    ASSERT_NE(ws_dim_chunk_load(dim(), 0, 1, 0), nullptr);
    ws_edit_lock();
    for (int y = 100; y < 103; y++)
        chunk_store_block_set(dim()->store, 3, y, 3, block_word_make(stone(), 0, 0, 0, 0));
    chunk_store_block_set(dim()->store, 3, 103, 3, 0);
    chunk_store_block_set(dim()->store, 3, 104, 3, 0);
    ws_edit_unlock();
    packet_player_move_t move{};
    move.x = 3.5, move.y = 102.0, move.z = 3.5, move.velocity_y = -4.0f;
    auto a = uuid_of(1);
    EXPECT_TRUE(world_service_player_move_validate(a.data(), &move, nullptr));
    EXPECT_EQ(move.y, 103.0);
    EXPECT_EQ(move.velocity_y, 0.0f);
    EXPECT_TRUE(world_service_player_move_validate(a.data(), &move, nullptr));
    EXPECT_EQ(move.y, 103.0);
}

TEST_F(WorldService, TickEvictsSettledChunksFarFromEveryPlayerButKeepsListedOnes)
{
    ws_test::config_int("server.chunk_evict_radius", 1);
    ASSERT_TRUE(start());
    auto a = uuid_of(1);
    net().player_set(a.data(), 0, 80, 0);
    for (int32_t y : {1, 3, 4, 5, 6})
        ASSERT_NE(ws_dim_chunk_load(dim(), 0, y, 0), nullptr);
    g_service.last_save = time_monotonic_ms_get();
    ws_edit_lock();
    ws_dim_save_mark(dim(), ws_ivec3_t{0, 4, 0});
    ws_dim_phys_dirty_mark(dim(), ws_ivec3_t{0, 6, 0});
    ws_edit_unlock();
    world_service_tick(0.05f, false);
    EXPECT_TRUE(chunk_store_contains(dim()->store, 0, 1, 0));
    EXPECT_FALSE(chunk_store_contains(dim()->store, 0, 3, 0));
    EXPECT_TRUE(chunk_store_contains(dim()->store, 0, 4, 0));
    EXPECT_FALSE(chunk_store_contains(dim()->store, 0, 5, 0));
    EXPECT_TRUE(chunk_store_contains(dim()->store, 0, 6, 0));
}

// The random tick asks the weather of each chunk it samples: a stand-in that
// counts the asks shows on which ticks it ran.
std::atomic<uint32_t> g_weather_asks{0};

void counting_weather(void *, int32_t, int32_t, physics_weather_sample_t *out)
{
    g_weather_asks++;
    *out = physics_weather_sample_t{};
}

// What one tick did: whether the thermal pass and the random tick ran, and
// the log it wrote.
struct tick_run_t {
    uint64_t tick;
    bool thermal, random;
    std::string log;
};

// Ticks first .. first + count - 1, each stepped as the simulation thread
// steps it.
std::vector<tick_run_t> run_ticks(ws_dimension_t *dim, uint64_t first, uint64_t count)
{
    ws_edit_lock();
    dim->params.weather_fn = counting_weather;
    ws_edit_unlock();
    std::vector<tick_run_t> runs;
    for (uint64_t t = first; t < first + count; t++) {
        simulation_tick_set(t);
        const uint64_t passes = dim->thermal_state.pass;
        g_weather_asks = 0;
        const std::string log = log_during([] { world_service_tick(0.05f, true); });
        runs.push_back(tick_run_t{t, dim->thermal_state.pass != passes, g_weather_asks.load() > 0, log});
    }
    return runs;
}

// The thermal pass and the random tick each run every fourth tick, on
// different ticks; a thermal pass over its budget sheds fire spread on the
// next random tick although the kinetic pass of that tick stays within its
// own.
TEST_F(WorldService, RandomTickShedsFireSpreadAfterAThermalPassOverItsBudget)
{
    ASSERT_TRUE(start());
    for (int32_t y : {0, 1})
        ASSERT_NE(ws_dim_chunk_load(dim(), 0, y, 0), nullptr);
    net().player_set(uuid_of(1).data(), 8, 80, 8);
    // More awake thermal cells near the player than one pass may step.
    ws_edit_lock();
    for (int32_t y = 8; y < 56; y += 3)
        for (int32_t z = 0; z < 64; z++)
            for (int32_t x = 0; x < 64; x++)
                phys_wake_neighbours(dim()->store, x, y, z, PHYS_TIER_MASK_THERMAL, true);
    ASSERT_GT(chunk_dynamics_count(chunk_store_get(dim()->store, 0, 0, 0)), 2 * PHYS_PASS_BUDGET);
    ws_edit_unlock();

    const std::vector<tick_run_t> runs = run_ticks(dim(), 1, 8);
    const char *const shed = "Fire-spread random ticks shed in dim 0";
    for (const tick_run_t &run : runs) {
        SCOPED_TRACE(run.tick);
        EXPECT_EQ(run.thermal, run.tick % 4 == 0);
        EXPECT_EQ(run.random, run.tick % 4 == 2);
        EXPECT_EQ(run.log.find("Physics kinetic tick hit its budget"), std::string::npos) << run.log;
    }
    // Tick 2's random tick comes before any thermal pass: nothing to shed.
    EXPECT_EQ(runs[1].log.find(shed), std::string::npos) << runs[1].log;
    EXPECT_NE(runs[3].log.find("Physics thermal tick hit its budget"), std::string::npos) << runs[3].log;
    EXPECT_EQ(runs[3].log.find(shed), std::string::npos) << runs[3].log;
    EXPECT_NE(runs[5].log.find(shed), std::string::npos) << runs[5].log;
}

TEST_F(WorldService, DimensionInfoCarriesEachDimensionInOrder)
{
    ASSERT_TRUE(start());
    auto a = uuid_of(1);
    net().player_set(a.data(), 0, 80, 0);
    world_service_dimensions_send(a.data());
    auto sent = net().sent_of(a.data(), PACKET_DIMENSION_INFO);
    ASSERT_EQ(sent.size(), 1u);
    packet_dimension_info_t info{};
    net_buffer_t reader = net_buffer_reader(sent[0].bytes.data(), sent[0].bytes.size());
    ASSERT_TRUE(packet_dimension_info_read_alloc(&reader, &info));
    EXPECT_EQ(info.dimension, 0u);
    EXPECT_STREQ(info.name, "overworld");
    EXPECT_EQ(info.empty_block, blocks_id_get("base:air"));
    EXPECT_EQ(info.day_length, 24000u);
    ASSERT_NE(info.definition, nullptr);
    EXPECT_NE(std::string(info.definition).find("\"spawn\""), std::string::npos);
    packet_dimension_info_free(&info);
}

uint64_t surface_key(int32_t x, int32_t z)
{
    return ((uint64_t)(x + (1 << 19)) << 20) | (uint64_t)(z + (1 << 19));
}

uint64_t surface_slot(uint64_t key)
{
    return ((key * 0x9e3779b97f4a7c15ull) >> 40) & 0x1fffff;
}

TEST_F(WorldService, SurfaceCacheKeepsColumnsInRangeToASixteenthOfACell)
{
    ASSERT_TRUE(start());
    ASSERT_NE(dim()->surface_cache, nullptr);
    EXPECT_EQ(dim()->params.surface_fn, ws_surface_y_live);

    const uint64_t inside = surface_key(-524287, 5);
    float height = ws_surface_y_live(dim(), -524287, 5);
    uint64_t entry = dim()->surface_cache[surface_slot(inside)];
    ASSERT_EQ(entry >> 24, inside);
    // The first answer is the one later hits give.
    EXPECT_EQ(ws_surface_y_live(dim(), -524287, 5), height);
    EXPECT_NEAR(height, (float)worldgen_surface_y(dim()->generator, -524287, 5), 1.0f / 32.0f);

    // x = 524288 is outside the cached range: its slot stays as it was.
    const uint64_t outside = ((uint64_t)(524288 + (1 << 19)) << 20) | (uint64_t)(5 + (1 << 19));
    const uint64_t before = dim()->surface_cache[surface_slot(outside)];
    ws_surface_y_live(dim(), 524288, 5);
    EXPECT_EQ(dim()->surface_cache[surface_slot(outside)], before);

    // A height of 0 is the entry h24 = 2^23 and reads back as 0.
    const uint64_t zero = surface_key(1000, 1000);
    dim()->surface_cache[surface_slot(zero)] = (zero << 24) | (1u << 23);
    EXPECT_EQ(ws_surface_y_live(dim(), 1000, 1000), 0.0f);

    // A restarted service reads its own cache, not what this thread kept of
    // the last one's.
    ASSERT_NE(ws_surface_y_live(dim(), 2000, 2000), 0.0f);
    world_service_shutdown();
    ASSERT_TRUE(start());
    const uint64_t again = surface_key(2000, 2000);
    dim()->surface_cache[surface_slot(again)] = (again << 24) | (1u << 23);
    EXPECT_EQ(ws_surface_y_live(dim(), 2000, 2000), 0.0f);
}

// Two columns of one slot are both kept while the slot's group has room, and
// a full group gives the column its own slot back: a planted height (0, not
// the generator's) that a recomputation would replace tells which is read.
TEST_F(WorldService, SurfaceCacheKeepsColumnsThatShareASlot)
{
    ASSERT_TRUE(start());
    uint64_t *cache = dim()->surface_cache;
    ASSERT_NE(cache, nullptr);
    const int32_t ax = 3000, az = 3000;
    const uint64_t a = surface_key(ax, az), slot = surface_slot(a);
    ASSERT_GT(std::fabs(worldgen_surface_y(dim()->generator, ax, az)), 1.0);
    int32_t bx = 0, bz = 0;
    bool found = false;
    for (int32_t x = ax + 1; x < ax + 4096 && !found; x++)
        for (int32_t z = -2048; z < 2048 && !found; z++)
            if (surface_slot(surface_key(x, z)) == slot)
                bx = x, bz = z, found = true;
    ASSERT_TRUE(found);
    const uint64_t b = surface_key(bx, bz), group = slot & ~7ull, planted = 1u << 23;

    cache[slot] = (a << 24) | planted;
    const float height_b = ws_surface_y_live(dim(), bx, bz);
    EXPECT_EQ(ws_surface_y_live(dim(), ax, az), 0.0f);
    uint64_t kept = UINT64_MAX;
    for (uint64_t i = group; i < group + 8; i++)
        if (cache[i] >> 24 == b)
            kept = i;
    ASSERT_NE(kept, UINT64_MAX);
    EXPECT_NE(kept, slot);
    EXPECT_EQ((float)(((double)(cache[kept] & 0xffffff) - (double)planted) / 16.0), height_b);

    // Every slot of another group taken by other columns: the new one
    // replaces what held its own slot.
    const int32_t cx = -7000, cz = 1234;
    const uint64_t c = surface_key(cx, cz), c_slot = surface_slot(c), c_group = c_slot & ~7ull;
    for (uint64_t i = c_group; i < c_group + 8; i++)
        cache[i] = ((c + 1 + i - c_group) << 24) | planted;
    const float height_c = ws_surface_y_live(dim(), cx, cz);
    EXPECT_EQ(cache[c_slot] >> 24, c);
    EXPECT_NEAR(height_c, (float)worldgen_surface_y(dim()->generator, cx, cz), 1.0f / 32.0f);
    for (uint64_t i = c_group; i < c_group + 8; i++)
        if (i != c_slot)
            EXPECT_EQ(cache[i] >> 24, c + 1 + i - c_group);
}

// A chunk column's surfaces kept whole answer as the shared cache does: the
// cache's rounding, heights past 16 bits (and the one 16-bit value that marks
// them) and past the cache's 24 bits, and a column whose slot a column 64
// chunks away took since. Every height of each column is read, so a column
// read transposed or from the wrong slot shows.
TEST_F(WorldService, SurfaceColumnsAnswerAsTheCacheDoes)
{
    ASSERT_TRUE(start());
    ASSERT_NE(dim()->surface_columns, nullptr);
    struct column_case_t {
        int32_t cx, cz;
        double first, step; // surface at = first + step * at
    } cases[] = {
        {100, 200, 63.5, 1.0 / 64.0},    // quarters of a step: halves round to even
        {164, 200, 10.3, -1.0 / 128.0},  // takes the slot of the one before
        {-3, -7, -2047.9375, 0.0},     // the lowest 16-bit height
        {5, 9, -2048.0, 0.0},          // would be the mark of a height not kept
        {7, 11, 2047.9375, 0.0},       // the highest
        {8, 12, 2048.0, 0.0},          // one step past it
        {-8, -12, -0.03, 0.0},         // rounds to 0
        {9, 13, 1.0e7, 0.0},           // past the cache: the generator answers
    };
    const auto expected_of = [&](int32_t x, int32_t z, double exact) {
        double h24 = std::nearbyint(16.0 * exact + (double)(1u << 23));
        if (!(h24 > 0.0 && h24 < (double)(1u << 24)))
            h24 = std::nearbyint(16.0 * worldgen_surface_y(dim()->generator, x, z) + (double)(1u << 23));
        return (float)((h24 - (double)(1u << 23)) / 16.0);
    };
    std::vector<double> surface(4096);
    for (const column_case_t &c : cases) {
        for (uint32_t at = 0; at < 4096; at++)
            surface[at] = c.first + c.step * at;
        ws_surface_columns_store(dim(), c.cx, c.cz, surface.data());
    }
    // Twice: the second pass reads what the first one's answers left behind.
    for (int pass = 0; pass < 2; pass++)
        for (const column_case_t &c : cases)
            for (uint32_t at = 0; at < 4096; at++) {
                const int32_t x = c.cx * 64 + (int32_t)(at & 63), z = c.cz * 64 + (int32_t)(at >> 6);
                const float expected = expected_of(x, z, c.first + c.step * at);
                const float live = ws_surface_y_live(dim(), x, z);
                ASSERT_EQ(std::memcmp(&live, &expected, sizeof live), 0)
                    << "pass " << pass << ", column " << c.cx << ", " << c.cz << " at " << at << ": " << live
                    << " vs " << expected;
            }
}

// Generated ground leaves every column's surface in the cache, rounded as
// a lookup rounds the generator's own value, so the physics does not ask the
// generator again; columns past the cached range are not stored.
TEST_F(WorldService, GeneratedGroundLeavesEveryColumnsSurfaceInTheCache)
{
    ASSERT_TRUE(start());
    ASSERT_NE(dim()->surface_cache, nullptr);
    struct column_case_t {
        int32_t cx, cz;
        uint32_t stored; // columns of the 4096 in the cached range
    } cases[] = {
        {0, 0, 4096}, {-37, 12, 4096}, {8191, 5, 4096}, {-8192, 3, 4096 - 64}, {8192, -2, 0},
    };
    for (const column_case_t &c : cases) {
        const double centre = worldgen_surface_y(dim()->generator, c.cx * 64.0 + 32, c.cz * 64.0 + 32);
        ASSERT_NE(ws_dim_chunk_load(dim(), c.cx, (int32_t)std::floor(centre / 64.0), c.cz), nullptr) << c.cx;
        uint32_t stored = 0;
        for (uint32_t at = 0; at < 4096; at++) {
            const int32_t x = c.cx * 64 + (int32_t)(at & 63), z = c.cz * 64 + (int32_t)(at >> 6);
            float kept = 0.0f;
            if (!ws_surface_y_peek(dim(), x, z, &kept))
                continue;
            stored++;
            const float expected = (float)(std::nearbyint(16.0 * worldgen_surface_y(dim()->generator, x, z)) / 16.0);
            ASSERT_EQ(std::memcmp(&kept, &expected, sizeof kept), 0) << x << ", " << z << ": " << kept << " vs "
                                                                     << expected;
            const float live = ws_surface_y_live(dim(), x, z);
            ASSERT_EQ(std::memcmp(&live, &expected, sizeof live), 0) << x << ", " << z;
        }
        EXPECT_EQ(stored, c.stored) << "chunk column " << c.cx << ", " << c.cz;
    }
}

} // namespace
