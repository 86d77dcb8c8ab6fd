// Bursts, readouts and slot heat in the world service: a 1 MJ explosion in
// open air over 33^3 cells (the walk, its pushes and its heat), 100 block
// physics readouts as one client asks them each second, one pass of the
// slot heat over 64 players holding hot stacks in both hands, and that pass
// with the ground piles' pass over 10,000 piles lying on the terrain. Goals:
// under 5 ms a blast and a heat pass, the readouts far below a tick.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/bench_content.h"
#include "bench/support/bench_world.h"
#include "engine/assets_load.h"
#include "engine/config.h"
#include "engine/platform.h"
#include "net/packets_cell.h"
#include "content/item_state.h"
#include "content/items.h"
#include "server/program/inventory.h"
#include "server/program/players.h"
#include "server/world/ws_burst.h"
#include "server/world/ws_edits.h"
#include "server/world/ws_heat_items.h"
#include "server/world/ws_internal.h"
#include "server/world/ws_items.h"
#include "server/world/ws_query.h"
#include "world/chunk_cells.h"
#include "world/chunk_layers.h"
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
    // One ground for every run, so a pass's digest compares across builds.
    bench_world_open_seeded(dir, 11);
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

// 32 stones at 900 K in either hand of each player.
void _hands_heat(const ws_player_t *players)
{
    item_state_t hot{};
    hot.temperature = 900.0f;
    for (uint32_t i = 0; i < 64; i++) {
        players_slot_set(players[i].uuid, "base:left_hand", "base:stone", 32, &hot);
        players_slot_set(players[i].uuid, "base:right_hand", "base:stone", 32, &hot);
    }
}

// 64 players standing in the air three cells apart, hot stones in hand.
ws_player_t *_hot_hands()
{
    static ws_player_t players[64];
    static bool seated = false;
    if (seated)
        return players;
    for (uint32_t i = 0; i < 64; i++) {
        uint8_t client[16] = {0};
        client[0] = (uint8_t)(i + 1);
        char name[16];
        snprintf(name, sizeof name, "p%u", i);
        players_resolve(client, name, players[i].uuid);
        players[i].x = (double)(i % 8) * 3 - 12 + 0.5, players[i].y = Y, players[i].z = (double)(i / 8) * 3 - 12 + 0.5;
    }
    _hands_heat(players);
    seated = true;
    return players;
}

void BM_SlotHeatOf64Inventories(benchmark::State &state)
{
    ws_dimension_t *dim = _service_start();
    ws_player_t *players = _hot_hands();
    static uint64_t now = 1000000;
    for (auto _ : state) {
        ws_edit_lock();
        ws_players_heat_pass(players, 64, now += 1000);
        ws_edit_unlock();
    }
    (void)dim;
}
BENCHMARK(BM_SlotHeatOf64Inventories)->Unit(benchmark::kMillisecond);

// The chunks under the ground piles: the terrain's surface lies in y 0..127
// here, with the air above it already resident.
const int32_t GROUND_CY = 0;
const int32_t SPAN = 50;
const uint32_t PER_CELL = 4;

// The first cell below the sky that is not the medium, or INT32_MIN.
int32_t _ground_at(ws_dimension_t *dim, int32_t x, int32_t z)
{
    for (int32_t y = 4 * 64 - 1; y >= GROUND_CY * 64; y--)
        if (block_word_id(chunk_store_block_get(dim->store, x, y, z)) != dim->medium)
            return y;
    return INT32_MIN;
}

// Each of 2,500 cells over the terrain, two cells apart, holds four piles:
// stone at 800 K, flint at 600 K, and stone and flint at ambient, which warm
// in the air the hot ones heat. Returns the temperatures the piles, in list
// order, start each pass at.
std::vector<float> _piles_lay(ws_dimension_t *dim)
{
    std::vector<float> seeds;
    const uint16_t stone = items_id_get("base:stone"), flint = items_id_get("base:flint");
    if (!stone || !flint) {
        fprintf(stderr, "ws_burst_bench: no stone or flint items\n");
        exit(1);
    }
    ws_edit_lock();
    for (int32_t cx = -1; cx <= 0; cx++)
        for (int32_t cy = GROUND_CY; cy < 2; cy++)
            for (int32_t cz = -1; cz <= 0; cz++)
                ws_dim_chunk_load(dim, cx, cy, cz);
    while (dim->items->count > 0)
        ws_item_entity_drop(dim, 0);
    const struct {
        uint16_t item;
        uint32_t count;
        float temperature;
    } kinds[PER_CELL] = {{stone, 32, 800.0f}, {flint, 16, 600.0f}, {stone, 32, 0.0f}, {flint, 16, 0.0f}};
    for (int32_t gx = 0; gx < SPAN; gx++)
        for (int32_t gz = 0; gz < SPAN; gz++) {
            const int32_t x = gx * 2 - SPAN, z = gz * 2 - SPAN;
            const int32_t ground = _ground_at(dim, x, z);
            if (ground == INT32_MIN) {
                fprintf(stderr, "ws_burst_bench: no ground at (%d, %d)\n", x, z);
                exit(1);
            }
            for (uint32_t k = 0; k < PER_CELL; k++) {
                ws_item_t *p = ws_slot_open(dim, x, ground + 1, z, kinds[k].item, kinds[k].count, 1,
                                            0.2f + 0.2f * (float)k, 0.0f, 0.5f, 0, nullptr);
                if (!p) {
                    fprintf(stderr, "ws_burst_bench: a pile did not open\n");
                    exit(1);
                }
                p->awake = 0;
                seeds.push_back(kinds[k].temperature);
            }
        }
    ws_edit_unlock();
    return seeds;
}

// Back to the start: the piles and the hands at their first temperatures and
// no cell of the chunks holding a temperature of its own (the air around a
// stack would soon be as hot as the stack), so each pass has the same heat to
// move.
void _heat_reset(ws_dimension_t *dim, const std::vector<float> &seeds, const ws_player_t *players)
{
    static std::vector<uint64_t> all(CHUNK_MASK_WORDS, ~0ull);
    _hands_heat(players);
    ws_edit_lock();
    for (uint64_t i = 0; i < dim->items->count; i++)
        dim->items->piles[i].state.temperature = seeds[i];
    for (int32_t cx = -1; cx <= 0; cx++)
        for (int32_t cy = GROUND_CY; cy <= 3; cy++)
            for (int32_t cz = -1; cz <= 0; cz++)
                chunk_dynamics_tier_clear_mask(chunk_store_get(dim->store, cx, cy, cz), all.data(), CHUNK_TIER_ALL);
    ws_edit_unlock();
}

// What a pass left, for telling a faster pass from a different one: every
// pile's temperature and those of the cells it touches.
uint64_t _heat_digest(ws_dimension_t *dim)
{
    uint64_t digest = 14695981039346656037ull;
    auto mix = [&digest](float v) {
        uint32_t bits;
        memcpy(&bits, &v, sizeof bits);
        digest = (digest ^ bits) * 1099511628211ull;
    };
    ws_edit_lock();
    for (uint64_t i = 0; i < dim->items->count; i++) {
        const ws_item_t &p = dim->items->piles[i];
        mix(p.state.temperature);
        mix(ws_cell_temperature_delta(dim, p.x, p.y, p.z));
        mix(ws_cell_temperature_delta(dim, p.x, p.y - 1, p.z));
    }
    ws_edit_unlock();
    return digest;
}

// The tick's heat: the ground piles' pass and the players' pass together.
void BM_HeatPassOf10kPilesAnd64Inventories(benchmark::State &state)
{
    ws_dimension_t *dim = _service_start();
    ws_player_t *players = _hot_hands();
    const std::vector<float> seeds = _piles_lay(dim);
    static uint64_t now = 100000000;
    uint64_t moved = 0;
    std::vector<uint64_t> digests;
    for (auto _ : state) {
        state.PauseTiming();
        _heat_reset(dim, seeds, players);
        state.ResumeTiming();
        now += 1000;
        ws_edit_lock();
        ws_items_heat_pass(dim, now);
        ws_players_heat_pass(players, 64, now);
        ws_edit_unlock();
        state.PauseTiming();
        for (uint64_t i = 0; i < dim->items->count; i++)
            moved += dim->items->piles[i].state.temperature != seeds[i];
        digests.push_back(_heat_digest(dim));
        state.ResumeTiming();
    }
    if (dim->items->count != seeds.size())
        state.SkipWithError("piles were used up");
    state.counters["piles"] = (double)dim->items->count;
    // Piles whose stored temperature a pass changed, on average.
    state.counters["changed"] = (double)moved / (double)state.iterations();
    char label[48];
    snprintf(label, sizeof label, "digest=%016llx%s", (unsigned long long)digests.front(),
             std::all_of(digests.begin(), digests.end(), [&](uint64_t d) { return d == digests.front(); })
                 ? ""
                 : " (passes differ)");
    state.SetLabel(label);
    ws_edit_lock();
    while (dim->items->count > 0)
        ws_item_entity_drop(dim, 0);
    ws_edit_unlock();
}
BENCHMARK(BM_HeatPassOf10kPilesAnd64Inventories)->Unit(benchmark::kMillisecond);

} // namespace
