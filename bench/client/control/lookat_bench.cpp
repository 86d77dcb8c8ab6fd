// Look-at per frame with 64 players and 1,000 items in the world copy, the eye
// turning a little each frame over a floor with a wall ahead, against the
// reference of the block cast alone. Goal: under 100 us a frame.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/support/bench_content.h"
#include "client/control/lookat.h"
#include "client/control/raycast.h"
#include "client/session/client_network.h"
#include "client/session/client_players.h"
#include "client/world/items_mirror.h"
#include "client/world/world_mirror.h"
#include "content/blocks.h"
#include "engine/engine.h"
#include "net/net_channels.h"
#include "net/packets_edit.h"
#include "net/packets_player.h"
#include "world/chunk.h"
#include "world/chunk_cells.h"
#include "world/chunk_store.h"

namespace {

// Builds a client world with a floor, a wall, players and items, and times lookat_update in it
// beside raycast_blocks alone. Players and items enter as packets: each record is serialized, then
// read back by the client's own handler, so the mirrors fill as they would from a connection. Both
// benchmarks use one session built on first use, and the same eye and directions, so their
// difference is what look-at adds to the block cast.
template <typename T, typename W, typename H> void _feed(client_network_t *net, H handler, W writer, const T &record)
{
    std::vector<uint8_t> bytes(1 << 12);
    net_buffer_t w = net_buffer_writer(bytes.data(), bytes.size());
    writer(&w, &record);
    // The reader ends where the writer stopped, so the handler can't read into the unused rest of
    // the 4096-byte buffer.
    net_buffer_t r = net_buffer_reader(bytes.data(), w.position);
    handler(net, &r);
}

struct _bench_session_t {
    engine_t engine{};
    client_network_t *net = nullptr;
    chunk_store_t *store = nullptr;

    _bench_session_t()
    {
        std::string dir = bench_engine_start(&engine, "lookat");
        bench_file_write(dir + "/base/blocks/stone.json", R"({"properties": {"density": {"solid": 2600}}})");
        // The block file has to exist before the content loads, and the id can be looked up only
        // afterwards.
        bench_content_load(dir);
        uint16_t stone = blocks_id_get("base:stone");
        net_channels_init();
        net = client_network_create();
        cl_mirror_connect_reset(net);
        client_store_ref_t *ref = client_network_store_acquire(net);
        store = ref->store;
        chunk_store_put(store, chunk_create(0, 0, 0));
        for (int32_t x = 0; x < 64; x++)
            for (int32_t z = 0; z < 64; z++)
                chunk_store_block_set(store, x, 9, z, block_word_make(stone, 0, 0, 0, 0));
        // The wall stands on the floor, whose top is y = 10, and fills y 10 to 13 at z = 40.
        for (int32_t y = 10; y < 14; y++)
            for (int32_t x = 0; x < 64; x++)
                chunk_store_block_set(store, x, y, 40, block_word_make(stone, 0, 0, 0, 0));
        // One publish covers all 4096 floor and 256 wall writes.
        chunk_store_publish_stale(store);
        client_store_ref_release(ref);
        for (uint32_t i = 0; i < 64; i++) {
            packet_player_join_t join{};
            // Filling with i + 1 gives each player a different uuid, none of them all zero.
            memset(join.uuid, (int)(i + 1), 16);
            snprintf(join.name, sizeof join.name, "p%u", i);
            join.x = 20.5 + (i % 8) * 3, join.y = 10, join.z = 20.5 + (i / 8) * 3;
            _feed(net, cl_player_join_handle, packet_player_join_write, join);
        }
        for (uint32_t i = 0; i < 1000; i++) {
            packet_item_spawn_t spawn{};
            // Ids start at 1. Items lie 40 to a row over 25 rows: i = 85 lands at x = 5, z = 2.
            spawn.id = i + 1, spawn.x = (int32_t)(i % 40), spawn.y = 10, spawn.z = (int32_t)(i / 40);
            spawn.offset_x = 0.5f, spawn.offset_z = 0.5f, spawn.item = 3, spawn.count = 1;
            _feed(net, cl_item_spawn_handle, packet_item_spawn_write, spawn);
        }
        lookat_init();
    }
};

_bench_session_t &_session()
{
    static _bench_session_t session;
    return session;
}

void BM_LookatUpdate64Players1000Items(benchmark::State &state)
{
    _session();
    // The wall is 6.5 cells ahead, within the reference's reach of 8. Falling 0.05 per cell, the
    // ray meets it at about y = 11.3, above the floor.
    const float eye[3] = {30.5f, 11.62f, 33.5f};
    float dir[3] = {0.0f, -0.05f, 1.0f};
    int frame = 0;
    for (auto _ : state) {
        // The sideways part steps from 0 to 0.03 and starts over after 16 frames, so consecutive
        // frames never repeat a direction.
        dir[0] = 0.002f * (float)(frame++ % 16);
        lookat_update(eye, dir, 0);
        benchmark::DoNotOptimize(dir);
    }
}
BENCHMARK(BM_LookatUpdate64Players1000Items);

void BM_ReferenceBlockCastAlone(benchmark::State &state)
{
    _bench_session_t &s = _session();
    const float eye[3] = {30.5f, 11.62f, 33.5f};
    float dir[3] = {0.0f, -0.05f, 1.0f};
    int frame = 0;
    raycast_hit_t hit;
    for (auto _ : state) {
        dir[0] = 0.002f * (float)(frame++ % 16);
        benchmark::DoNotOptimize(raycast_blocks(s.store, eye, dir, 8.0f, nullptr, nullptr, &hit));
    }
}
BENCHMARK(BM_ReferenceBlockCastAlone);

} // namespace
