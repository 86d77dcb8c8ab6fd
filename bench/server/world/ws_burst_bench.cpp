// Bursts, readouts and slot heat in the world service: a 1 MJ explosion in
// open air over 33^3 cells (the walk, its pushes and its heat), 100 block
// physics readouts as one client asks them each second, and one pass of the
// slot heat over 64 players holding hot stacks in both hands. Goals: under
// 5 ms a blast and a heat pass, the readouts far below a tick.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "bench/support/bench_content.h"
#include "bench/support/bench_world.h"
#include "engine/assets_load.h"
#include "engine/config.h"
#include "engine/platform.h"
#include "net/packets_cell.h"
#include "content/item_state.h"
#include "server/program/inventory.h"
#include "server/program/players.h"
#include "server/world/ws_burst.h"
#include "server/world/ws_heat_items.h"
#include "server/world/ws_internal.h"
#include "server/world/ws_query.h"
#include "world/chunk_cells.h"
#include "world/worlds.h"

namespace {

const int32_t Y = 200;

ws_dimension_t *_service_start()
{
    static ws_dimension_t *dim = nullptr;
    if (dim)
        return dim;
    static engine_t engine{};
    std::string dir = bench_engine_start(&engine, "ws-burst");
    assets_folder_load(bench_server_assets_folder("ws_burst_bench").c_str());
    bench_content_load(dir + "/extra");
    bench_world_config(2, 1, &bench_ws_quiet_ops);
    bench_world_open(dir);
    players_init((dir + "/worlds/bench").c_str());
    atexit(players_shutdown);
    bench_world_service_start("ws_burst_bench");
    dim = &g_service.dimensions[0];
    ws_edit_lock();
    for (int32_t cx = -1; cx <= 0; cx++)
        for (int32_t cy = 2; cy <= 3; cy++)
            for (int32_t cz = -1; cz <= 0; cz++)
                ws_dim_chunk_load(dim, cx, cy, cz);
    ws_edit_unlock();
    return dim;
}

void BM_BlastOfOneMegajoule(benchmark::State &state)
{
    ws_dimension_t *dim = _service_start();
    const ws_burst_t burst{0, Y, 0, 0, 0, 0, 0, 1, 0.0f, 1.0e6f};
    ws_burst_outcome_t out{};
    for (auto _ : state) {
        ws_edit_lock();
        ws_burst_apply(dim, &burst, &out);
        ws_edit_unlock();
    }
    state.counters["visited"] = out.visited;
}
BENCHMARK(BM_BlastOfOneMegajoule)->Unit(benchmark::kMillisecond);

void BM_PhysicsReadoutsOfOneClientSecond(benchmark::State &state)
{
    ws_dimension_t *dim = _service_start();
    packet_block_physics_response_t readout;
    const uint8_t uuid[16] = {1};
    for (auto _ : state) {
        ws_edit_lock();
        for (int32_t i = 0; i < 100; i++) {
            ws_physics_query_fill_locked(dim, i % 10 - 5, Y - i / 10, 3, &readout);
            ws_physics_query_reply(uuid, readout.x, readout.y, readout.z, &readout);
        }
        ws_edit_unlock();
    }
}
BENCHMARK(BM_PhysicsReadoutsOfOneClientSecond)->Unit(benchmark::kMillisecond);

void BM_SlotHeatOf64Inventories(benchmark::State &state)
{
    ws_dimension_t *dim = _service_start();
    static ws_player_t players[64];
    static bool seated = false;
    if (!seated) {
        item_state_t hot{};
        hot.temperature = 900.0f;
        for (uint32_t i = 0; i < 64; i++) {
            uint8_t client[16] = {0};
            client[0] = (uint8_t)(i + 1);
            char name[16];
            snprintf(name, sizeof name, "p%u", i);
            players_resolve(client, name, players[i].uuid);
            players_slot_set(players[i].uuid, "base:left_hand", "base:stone", 32, &hot);
            players_slot_set(players[i].uuid, "base:right_hand", "base:stone", 32, &hot);
            players[i].x = (double)(i % 8) * 3 - 12 + 0.5, players[i].y = Y, players[i].z = (double)(i / 8) * 3 - 12 + 0.5;
        }
        seated = true;
    }
    static uint64_t now = 1000000;
    for (auto _ : state) {
        ws_edit_lock();
        ws_players_heat_pass(players, 64, now += 1000);
        ws_edit_unlock();
    }
    (void)dim;
}
BENCHMARK(BM_SlotHeatOf64Inventories)->Unit(benchmark::kMillisecond);

} // namespace
