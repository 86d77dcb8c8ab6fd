// The edit pipeline under load: 16 players, each sending 20 edits a second
// (one a tick) through the network entry points for 60 s of real time, on a
// world of seed 7 around its spawn. A player's edits cycle through placing a
// stone slab paid from the hand, laying a stone layer beside it, and breaking
// both again in god mode; every edit is queued, pre-loaded, drained, settled,
// propagated, broadcast in batches and charged to the player's inventory.
// Reports the world tick body's median, p99 and worst time. Goal: p99 under
// 10 ms. MAPLORN_BENCH_EDIT_SECONDS shortens or lengthens the run.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_content.h"
#include "bench/support/bench_smoke.h"
#include "bench/support/bench_world.h"
#include "content/blocks.h"
#include "content/shapes.h"
#include "engine/config.h"
#include "engine/json.h"
#include "engine/platform.h"
#include "net/packet_types.h"
#include "net/packets_edit.h"
#include "server/program/inventory.h"
#include "server/program/players.h"
#include "server/world/ws_edits.h"
#include "server/world/ws_internal.h"
#include "world/chunk_cells.h"
#include "world/worlds.h"

namespace {

constexpr uint32_t kPlayers = 16;

// Its ground is the first cell above the column's ground.
using load_player_t = bench_player_t;

std::atomic<uint64_t> g_refused{0}, g_placed{0};

bool _send(server_network_t *, const uint8_t *, uint16_t type, const void *, uint32_t)
{
    if (type == PACKET_USE_FAILED)
        g_refused++;
    else if (type == PACKET_PLAYER_ACTION)
        g_placed++; // one per other player
    return true;
}

const ws_net_ops_t k_ops = {_send, bench_ws_backlog, bench_ws_player_position, bench_ws_players_list};

std::string g_dir;

bool _service_start()
{
    static engine_t engine{};
    std::string dir = bench_engine_start(&engine, "ws-edits-load");
    g_dir = dir;
    bench_content_load(bench_server_assets_folder("ws_edits_load_bench"));
    bench_world_config(4, 1, &k_ops);
    json_doc_t seeded;
    if (!worlds_init((dir + "/worlds").c_str(), true) || !json_parse(&seeded, "{\"seed\": 7}", 11, nullptr, nullptr) ||
        !worlds_create("load", &seeded) || !worlds_open(worlds_list()[0]) ||
        !players_init((dir + "/players").c_str()))
        return false;
    return world_service_init(worlds_get(), bench_network_stand_in());
}

// The first cell above the ground of the column, searched downwards; -1
// when the column is under water.
int32_t _ground_above(ws_dimension_t *dim, int32_t x, int32_t z)
{
    for (int32_t y = 4 * 64 - 1; y > -2 * 64; y--) {
        const uint64_t word = chunk_store_block_get(dim->store, x, y, z);
        const uint16_t id = block_word_id(word);
        if (id != 0 && id != dim->medium)
            return block_word_phase(word) == CHUNK_PHASE_SOLID ? y + 1 : -1;
    }
    return -1;
}

bool _players_seat()
{
    ws_dimension_t *dim = &g_service.dimensions[0];
    for (int32_t cx = 0; cx <= 1; cx++)
        for (int32_t cy = -2; cy <= 3; cy++)
            ws_dim_chunk_load(dim, cx, cy, 0);
    std::lock_guard<std::mutex> lock(bench_players_mutex);
    bench_players.resize(kPlayers);
    for (uint32_t i = 0; i < kPlayers; i++) {
        load_player_t &p = bench_players[i];
        uint8_t client[16];
        memset(client, (int)(0x40 + i), 16);
        const std::string name = "load" + std::to_string(i);
        if (!players_resolve(client, name.c_str(), p.uuid))
            return false;
        // Dry ground: a river would turn the placed slab to water.
        int32_t x = (int32_t)(i * 6 + 2);
        const int32_t z = 8;
        ws_edit_lock();
        while ((p.ground = _ground_above(dim, x, z)) < 0 && x < (int32_t)(i * 6 + 5))
            x++;
        ws_edit_unlock();
        if (p.ground < 0)
            p.ground = 80;
        p.x = x + 0.5, p.y = p.ground + 1.0, p.z = z + 2.5;
        if (!players_slot_set(p.uuid, "base:left_hand", "base:stone", 64, nullptr))
            return false;
    }
    return true;
}

// One edit of the player's four-step cycle.
void _edit(const load_player_t &p, uint64_t round, uint16_t stone, uint8_t slab)
{
    const int32_t x = (int32_t)p.x, y = p.ground, z = (int32_t)p.z - 2;
    switch (round % 4) {
    case 0: {
        packet_block_action_t place{};
        place.x = x, place.y = y, place.z = z;
        place.block = stone;
        place.shape = slab;
        world_service_block_action(p.uuid, 0, &place, false, nullptr);
        break;
    }
    case 1: {
        packet_layer_action_t layer{};
        layer.x = x + 1, layer.y = y, layer.z = z;
        layer.slot = 1;
        layer.block = stone;
        world_service_layer_action(p.uuid, 0, &layer, false, nullptr);
        break;
    }
    default: {
        packet_item_use_t use{};
        use.x = x + (int32_t)(round % 4 == 3), use.y = y, use.z = z;
        use.face = PACKET_FACE_NONE;
        use.action = PACKET_ACTION_NONE;
        world_service_item_use(p.uuid, 0, &use, true, p.x, p.y, p.z, nullptr);
        break;
    }
    }
}

void BM_EditLoad16Players(benchmark::State &state)
{
    static bool started = false;
    if (!started) {
        started = true;
        if (!_service_start() || !_players_seat()) {
            state.SkipWithError("the world service did not start");
            return;
        }
    }
    const char *env = getenv("MAPLORN_BENCH_EDIT_SECONDS");
    const int seconds = env && atoi(env) > 0 ? atoi(env) : bench_smoke() ? 3 : 60;
    const uint16_t stone = blocks_id_get("base:stone");
    const uint8_t slab = (uint8_t)shapes_id_get("base:shapes/slab");
    std::vector<double> ticks_ms;
    for (auto _ : state) {
        ticks_ms.clear();
        const uint64_t rounds = (uint64_t)seconds * 20;
        auto next = std::chrono::steady_clock::now();
        for (uint64_t round = 0; round < rounds; round++) {
            // A slab costs several stone: the hands are filled again every
            // second, before they run dry.
            if (round % 20 == 19)
                for (const load_player_t &p : bench_players)
                    players_slot_set(p.uuid, "base:left_hand", "base:stone", 64, nullptr);
            for (const load_player_t &p : bench_players)
                _edit(p, round, stone, slab);
            const auto start = std::chrono::steady_clock::now();
            world_service_tick(0.05f, true);
            const auto took = std::chrono::steady_clock::now() - start;
            ticks_ms.push_back(std::chrono::duration<double, std::milli>(took).count());
            next += std::chrono::milliseconds(50);
            std::this_thread::sleep_until(next);
        }
    }
    world_service_shutdown();
    players_shutdown();
    worlds_shutdown();
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    std::filesystem::remove_all(g_dir + "-logs", ec);
    if (ticks_ms.empty())
        return;
    std::sort(ticks_ms.begin(), ticks_ms.end());
    state.counters["tick_p50_ms"] = ticks_ms[ticks_ms.size() / 2];
    state.counters["tick_p99_ms"] = ticks_ms[std::min(ticks_ms.size() - 1, ticks_ms.size() * 99 / 100)];
    state.counters["tick_max_ms"] = ticks_ms.back();
    state.counters["edits_per_s"] = (double)(kPlayers * 20);
    // Placements seen by the other players, per second, and refusals in all:
    // a run whose edits were refused measured nothing.
    state.counters["placed_per_s"] = (double)g_placed.load() / (kPlayers - 1) / seconds;
    state.counters["refused"] = (double)g_refused.load();
}
BENCHMARK(BM_EditLoad16Players)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace
