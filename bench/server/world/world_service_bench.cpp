// The world service on the shipped overworld: chunks served per second to 16
// clients walking over fresh terrain (8 chunk workers, every chunk generated,
// saved, serialised, compressed and sent), and the tick body with 16 idle
// players around the spawn, with 16 players editing, and the change
// broadcast. Goals: at least 500 chunks per second, and a tick under 2 ms
// idle and under 10 ms while editing.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "bench/support/bench_content.h"
#include "bench/support/bench_world.h"
#include "content/blocks.h"
#include "engine/config.h"
#include "engine/platform.h"
#include "net/packet_types.h"
#include "net/packets_edit.h"
#include "server/world/ws_edits.h"
#include "server/world/ws_internal.h"
#include "world/worlds.h"

namespace {

std::atomic<uint64_t> g_chunks_sent{0};

bool _send(server_network_t *, const uint8_t *, uint16_t type, const void *, uint32_t)
{
    if (type == PACKET_CHUNK_DATA)
        g_chunks_sent++;
    return true;
}

const ws_net_ops_t k_ops = {_send, bench_ws_backlog, bench_ws_player_position, bench_ws_players_list};

// One world service for the whole program, started on first use.
void _service_start()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    static engine_t engine{};
    std::string dir = bench_engine_start(&engine, "world-service");
    bench_content_load(bench_server_assets_folder("world_service_bench"));
    bench_world_config(8, 2, &k_ops);
    bench_world_open(dir);
    bench_world_service_start("world_service_bench");
}

void _players_place(uint32_t count, double x, double y, double z, double spread_z)
{
    std::lock_guard<std::mutex> lock(bench_players_mutex);
    bench_players.resize(count);
    for (uint32_t i = 0; i < count; i++) {
        memset(bench_players[i].uuid, (int)(i + 1), 16);
        bench_players[i].x = x;
        bench_players[i].y = y;
        bench_players[i].z = z + spread_z * i;
    }
}

// Each iteration the 16 clients step one chunk east and ask for the 2 x 2
// chunks of new ground beside them (64 fresh chunks a step).
void BM_ChunksServedToWalkingClients(benchmark::State &state)
{
    _service_start();
    static int32_t step = 100;
    uint64_t served = 0;
    for (auto _ : state) {
        step++;
        _players_place(16, 64.0 * step + 8, 70, 8, 64.0 * 3);
        uint64_t before = g_chunks_sent.load();
        for (uint32_t p = 0; p < 16; p++) {
            uint8_t uuid[16];
            memset(uuid, (int)(p + 1), 16);
            for (int32_t dy = 0; dy <= 1; dy++)
                for (int32_t dz = 0; dz <= 1; dz++)
                    world_service_chunk_request(uuid, 0, step, dy, (int32_t)(p * 3) + dz, nullptr);
        }
        while (g_chunks_sent.load() - before < 64)
            thread_sleep_us(200);
        served += g_chunks_sent.load() - before;
    }
    state.counters["chunks_per_s"] = benchmark::Counter((double)served, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChunksServedToWalkingClients)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: one thread loading fresh chunks (generation, physics set-up and
// the first save), the work a serve job does before it serialises.
void BM_ChunkLoadOneThread(benchmark::State &state)
{
    _service_start();
    static int32_t x = -100;
    ws_dimension_t *dim = &g_service.dimensions[0];
    uint64_t loaded = 0;
    for (auto _ : state) {
        x--;
        for (int32_t y = 0; y <= 1; y++)
            benchmark::DoNotOptimize(ws_dim_chunk_load(dim, x, y, 40));
        loaded += 2;
    }
    state.counters["chunks_per_s"] = benchmark::Counter((double)loaded, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChunkLoadOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same without the first save: generation and physics set-up alone.
void BM_ChunkGenerateOneThread(benchmark::State &state)
{
    _service_start();
    static int32_t x = -10000;
    ws_dimension_t *dim = &g_service.dimensions[0];
    reclog_t *log = dim->chunk_log;
    dim->chunk_log = nullptr;
    uint64_t loaded = 0;
    for (auto _ : state) {
        x--;
        for (int32_t y = 0; y <= 1; y++)
            benchmark::DoNotOptimize(ws_dim_chunk_load(dim, x, y, 40));
        loaded += 2;
    }
    dim->chunk_log = log;
    state.counters["chunks_per_s"] = benchmark::Counter((double)loaded, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChunkGenerateOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TickBodyWith16IdlePlayers(benchmark::State &state)
{
    _service_start();
    double spawn[3] = {0, 80, 0};
    world_service_spawn_pregenerate(0, spawn, 1, nullptr, nullptr);
    _players_place(16, 8, 80, 8, 2.0);
    for (int i = 0; i < 20; i++)
        world_service_tick(0.05f, true);
    for (auto _ : state)
        world_service_tick(0.05f, true);
}
BENCHMARK(BM_TickBodyWith16IdlePlayers)->Unit(benchmark::kMicrosecond);

// 16 players each placing or clearing one cell a tick (20 edits a second at
// 20 ticks a second), each edit settled, propagated and broadcast. Goal: a
// tick body under 10 ms.
void BM_TickBodyWith16PlayersEditing(benchmark::State &state)
{
    _service_start();
    double spawn[3] = {0, 80, 0};
    world_service_spawn_pregenerate(0, spawn, 1, nullptr, nullptr);
    _players_place(16, 8, 80, 8, 2.0);
    const uint16_t stone = blocks_id_get("base:stone");
    uint64_t round = 0;
    for (auto _ : state) {
        for (int32_t p = 0; p < 16; p++) {
            packet_block_action_t action{};
            action.kind = (uint8_t)(round & 1);
            action.x = p * 2, action.y = 100 + (int32_t)(round / 2 % 16), action.z = 8;
            action.block = stone;
            world_service_block_action_sync(0, &action);
        }
        round++;
        world_service_tick(0.05f, true);
    }
}
BENCHMARK(BM_TickBodyWith16PlayersEditing)->Unit(benchmark::kMicrosecond);

// The change broadcast of 130 cells of one chunk to 16 nearby players.
void BM_ChangeBroadcast130Cells(benchmark::State &state)
{
    _service_start();
    double spawn[3] = {0, 80, 0};
    world_service_spawn_pregenerate(0, spawn, 1, nullptr, nullptr);
    ws_dimension_t *dim = &g_service.dimensions[0];
    ws_player_t players[16]{};
    for (int i = 0; i < 16; i++) {
        memset(players[i].uuid, i + 1, 16);
        players[i].x = 8, players[i].y = 80, players[i].z = 8;
    }
    uint64_t now = 1000;
    ws_edit_lock();
    for (auto _ : state) {
        for (int i = 0; i < 130; i++)
            ws_physics_on_change(dim, i % 64, 70 + i / 64, 5, 0, 0.0f, 0);
        now += 150;
        ws_bcast_flush(players, 16, now);
    }
    ws_edit_unlock();
}
BENCHMARK(BM_ChangeBroadcast130Cells)->Unit(benchmark::kMicrosecond);

} // namespace
