// Piles on the ground: one motion step over 10,000 awake piles falling
// through the air (goal: under 5 ms), the players' place and pickup tasks on
// the chunk pool (goal: 1,000 a second or more), and an edit's pile lookups
// among 100 and among 100,000 piles (goal: the same time at both counts).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/bench_content.h"
#include "bench/support/bench_world.h"
#include "content/items.h"
#include "engine/assets_load.h"
#include "engine/config.h"
#include "engine/ids.h"
#include "engine/platform.h"
#include "net/packets_edit.h"
#include "server/program/inventory.h"
#include "server/program/players.h"
#include "server/world/ws_internal.h"
#include "server/world/ws_items.h"
#include "world/worlds.h"

namespace {

bool _position(server_network_t *, const uint8_t *, double *x, double *y, double *z, uint16_t *dim)
{
    *x = 5.0, *y = 200.0, *z = 5.0, *dim = 0;
    return true;
}
const ws_net_ops_t k_ops = {bench_ws_send, bench_ws_backlog, _position, bench_ws_players_none, nullptr};

// High in the air: chunk (0, 3, 0) holds only the medium.
const int32_t Y = 3 * 64 + 10;
uint8_t g_player[16];

ws_dimension_t *_service_start()
{
    static ws_dimension_t *dim = nullptr;
    if (dim)
        return dim;
    static engine_t engine{};
    std::string dir = bench_engine_start(&engine, "ws-items");
    assets_folder_load(bench_server_assets_folder("ws_items_bench").c_str());
    bench_content_load(dir + "/extra");
    bench_world_config(2, 1, &k_ops);
    bench_world_open(dir);
    players_init((dir + "/players").c_str());
    const uint8_t client[16] = {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
    players_resolve(client, "Bench", g_player);
    bench_world_service_start("ws_items_bench");
    dim = &g_service.dimensions[0];
    ws_dim_chunk_load(dim, 0, 3, 0);
    return dim;
}

void _clear(ws_dimension_t *dim)
{
    ws_edit_lock();
    while (dim->items->count > 0)
        ws_item_entity_drop(dim, 0);
    ws_edit_unlock();
}

void BM_ItemMotionStep10kAwake(benchmark::State &state)
{
    ws_dimension_t *dim = _service_start();
    _clear(dim);
    const uint16_t flint = items_id_get("base:flint");
    ws_edit_lock();
    for (int i = 0; i < 10000; i++) {
        const int32_t cell = i / 8;
        ws_slot_open(dim, cell % 40, Y + 30, cell / 40, flint, 1, 255, 0.2f + 0.08f * (i % 8), 0.5f, 0.5f, 0,
                     nullptr);
    }
    ws_edit_unlock();
    for (auto _ : state) {
        state.PauseTiming();
        for (uint64_t i = 0; i < dim->items->count; i++) {
            ws_item_t *p = &dim->items->piles[i];
            ws_item_cell_move(dim, p, p->x, Y + 30, p->z);
            p->oy = 0.5f, p->vy = -2.0f, p->vx = 0.3f;
            p->awake = 1, p->rest_steps = 0;
        }
        state.ResumeTiming();
        ws_edit_lock();
        ws_items_motion_step(dim, 0.05f);
        ws_edit_unlock();
    }
    state.counters["piles"] = (double)dim->items->count;
    _clear(dim);
}
BENCHMARK(BM_ItemMotionStep10kAwake)->Unit(benchmark::kMillisecond);

// 100 placements onto the tops of 100 cells, then 100 pickups, on the pool.
void BM_PlaceAndPickupTasks(benchmark::State &state)
{
    ws_dimension_t *dim = _service_start();
    _clear(dim);
    std::vector<uint32_t> ids;
    for (auto _ : state) {
        state.PauseTiming();
        players_slot_set(g_player, "base:right_hand", "base:flint", 64, nullptr);
        players_slot_set(g_player, "base:left_hand", "base:flint", 64, nullptr);
        state.ResumeTiming();
        for (int32_t i = 0; i < 100; i++) {
            packet_item_place_t place{};
            place.x = i % 10, place.y = Y, place.z = i / 10;
            place.face = 1;
            place.hand = (uint8_t)(i & 1);
            place.aim_x = place.aim_z = 0.5f;
            place.orientation = 255;
            place.count = 1;
            world_service_item_place(g_player, 0, &place, false, nullptr);
        }
        thread_pool_wait(g_service.chunk_pool);
        ids.clear();
        ws_edit_lock();
        for (uint64_t i = 0; i < dim->items->count; i++)
            ids.push_back(dim->items->piles[i].id);
        ws_edit_unlock();
        for (uint32_t id : ids)
            world_service_item_pickup(g_player, 0, id, (id & 1) != 0, 0, false, nullptr);
        thread_pool_wait(g_service.chunk_pool);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * 200);
}
BENCHMARK(BM_PlaceAndPickupTasks)->Unit(benchmark::kMillisecond)->UseRealTime();

// An edit's lookups with range(0) piles lying in the air, eight to a cell:
// one flint joins a stack of a cell, the room of another cell is asked, a
// pile is found by its id; the count is then put back. The edits go to the
// first range(1) cells (0: all of them), so a run with many piles can touch
// no more memory than one with few.
void BM_PileEditLookups(benchmark::State &state)
{
    ws_dimension_t *dim = _service_start();
    _clear(dim);
    const uint16_t flint = items_id_get("base:flint");
    const int64_t piles = state.range(0);
    ws_edit_lock();
    for (int64_t i = 0; i < piles; i++) {
        const int32_t cell = (int32_t)(i / 8);
        ws_item_t *p = ws_slot_open(dim, cell % 64, Y + 20 + cell / 4096, (cell / 64) % 64, flint, 1, 255,
                                    0.2f + 0.08f * (float)(i % 8), 0.5f, 0.5f, 0, nullptr);
        if (!p) {
            ws_edit_unlock();
            state.SkipWithError("a pile did not open");
            return;
        }
        p->awake = 0;
    }
    ws_edit_unlock();
    const uint32_t cells = state.range(1) > 0 && state.range(1) < piles / 8 ? (uint32_t)state.range(1)
                                                                             : (uint32_t)(piles / 8);
    uint64_t seed = 7;
    uint64_t room = 0;
    for (auto _ : state) {
        const uint32_t cell = (uint32_t)(rand_next_float(&seed) * (float)cells) % cells;
        const int32_t x = (int32_t)(cell % 64), y = Y + 20 + (int32_t)(cell / 4096), z = (int32_t)((cell / 64) % 64);
        ws_edit_lock();
        uint32_t first = 0;
        ws_cell_add(dim, x, y, z, flint, 1, 255, 0.0f, 0, false, &first, nullptr);
        // Another cell holding eight piles, whatever the count.
        const uint32_t other = (cell + cells / 2) % cells;
        room += ws_cell_room(dim, (int32_t)(other % 64), Y + 20 + (int32_t)(other / 4096), (int32_t)((other / 64) % 64),
                             flint, nullptr);
        ws_item_t *joined = ws_item_find(dim, first);
        if (joined)
            joined->count--;
        ws_edit_unlock();
    }
    if (dim->items->count != (uint64_t)piles)
        state.SkipWithError("the pile count changed");
    benchmark::DoNotOptimize(room);
    state.counters["piles"] = (double)dim->items->count;
    _clear(dim);
}
BENCHMARK(BM_PileEditLookups)->Args({100, 0})->Args({100000, 0})->Args({100000, 12})->Unit(benchmark::kMicrosecond);

} // namespace
