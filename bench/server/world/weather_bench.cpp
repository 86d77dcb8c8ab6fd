// The weather on the shipped overworld: one weather update with 64 players
// standing in 64 blobs (blob refresh, client pass, effects collection), and
// the physics random tick over 128 loaded chunks at 192 samples a chunk.
// Goals: the update under 2 ms, the random tick under 3 ms.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/bench_content.h"
#include "bench/support/bench_world.h"
#include "engine/config.h"
#include "engine/platform.h"
#include "physics/phys_random_tick.h"
#include "server/program/server_network.h"
#include "server/world/weather_service.h"
#include "server/world/ws_internal.h"
#include "server/world/wx_internal.h"
#include "world/worlds.h"

namespace {

std::vector<server_player_info_t> g_players;

bool _wx_send(server_network_t *, const uint8_t *, uint16_t, const void *, size_t)
{
    return true;
}
void _wx_broadcast(server_network_t *, uint16_t, const void *, size_t) {}
void _wx_broadcast_dim(server_network_t *, uint16_t, uint16_t, const void *, size_t) {}
uint64_t _wx_players(server_network_t *, server_player_info_t **out)
{
    *out = (server_player_info_t *)mem_calloc(g_players.size(), sizeof(server_player_info_t));
    memcpy(*out, g_players.data(), g_players.size() * sizeof(server_player_info_t));
    return g_players.size();
}
const weather_net_ops_t k_wx_ops = {_wx_send, _wx_broadcast, _wx_broadcast_dim, _wx_players};

void _service_start()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    static engine_t engine{};
    std::string dir = bench_engine_start(&engine, "weather");
    bench_content_load(bench_server_assets_folder("weather_bench"));
    bench_world_config(2, 1, &bench_ws_quiet_ops);
    weather_service_net_ops_set(&k_wx_ops);
    // One world for every run: on a fresh seed the 128 chunks below held
    // anything from open air to hillside, and the random tick's cells
    // stepped (and its time) varied sixfold between runs of one binary.
    // On this one about 5,300 of the 24,576 samples find a cell, near the
    // most of the seeds tried.
    bench_world_open_seeded(dir, 7);
    if (!world_service_init(worlds_get(), bench_network_stand_in()) ||
        !weather_service_init(bench_network_stand_in())) {
        fprintf(stderr, "weather_bench: the services did not start\n");
        exit(1);
    }
    atexit(weather_service_shutdown);
}

void BM_WeatherUpdate64Players64Blobs(benchmark::State &state)
{
    _service_start();
    const uint32_t blob = climate_weather_blob_cells(0) * 64;
    g_players.assign(64, server_player_info_t{});
    for (uint32_t i = 0; i < 64; i++) {
        memset(g_players[i].uuid, (int)(i + 1), 16);
        g_players[i].x = (double)(i % 8) * blob * 1.5 + 10;
        g_players[i].z = (double)(i / 8) * blob * 1.5 + 10;
        g_players[i].y = 80;
    }
    static uint64_t tick = 0;
    for (int i = 0; i < 3; i++)
        weather_service_tick(tick += 20); // first sight: full resyncs
    for (auto _ : state)
        weather_service_tick(tick += 20);
    state.counters["blobs"] = (double)g_wx.blobs.size();
}
BENCHMARK(BM_WeatherUpdate64Players64Blobs)->Unit(benchmark::kMicrosecond);

// One measured tick, in a function of its own so that a profiler can count
// it apart from the world's set-up and the warm-up ticks
// (valgrind --tool=callgrind --toggle-collect='*_random_tick_measured*').
__attribute__((noinline)) void _random_tick_measured(chunk_store_t *store, const physics_params_t *params,
                                                     const std::vector<phys_chunk_pos_t> &chunks, uint64_t tick)
{
    ws_edit_lock();
    physics_random_tick(store, params, 0.2f, chunks.data(), chunks.size(), tick, 7, nullptr, nullptr);
    ws_edit_unlock();
}

// 128 chunks x 192 samples. With keep, the tick first samples the chunks
// as a running server has long done, without changing them (fire alone, and
// nothing burns), so it knows the tops of their columns.
void _random_tick_run(benchmark::State &state, bool keep)
{
    _service_start();
    ws_dimension_t *dim = &g_service.dimensions[0];
    std::vector<phys_chunk_pos_t> chunks;
    for (int32_t z = -4; z < 4; z++)
        for (int32_t x = -8; x < 8; x++)
            chunks.push_back(phys_chunk_pos_t{x, 1, z});
    for (const phys_chunk_pos_t &c : chunks)
        ws_dim_chunk_load(dim, c.x, c.y, c.z);
    // A running server's weather has ticked; before its first tick every
    // field lookup would build its blob again.
    if (g_wx.last_tick == 0)
        weather_service_tick(20);
    physics_params_t params = dim->params;
    params.random_tick_frequency = 3;
    static uint64_t tick = 0;
    physics_random_tick_keep_set(keep);
    for (int i = 0; i < 600 && keep; i++) {
        ws_edit_lock();
        physics_random_tick(dim->store, &params, 0.2f, chunks.data(), chunks.size(), tick += 4, PHYS_RANDOM_FIRE,
                            nullptr, nullptr);
        ws_edit_unlock();
    }
    for (auto _ : state)
        _random_tick_measured(dim->store, &params, chunks, tick += 4);
    physics_random_tick_keep_set(true);
    state.counters["samples"] = (double)(chunks.size() * 64 * params.random_tick_frequency);
}

// Reference: every sample reads its cells, nothing kept.
void BM_RandomTick128ChunksReadingCells(benchmark::State &state) { _random_tick_run(state, false); }
BENCHMARK(BM_RandomTick128ChunksReadingCells)->Unit(benchmark::kMicrosecond);

void BM_RandomTick128Chunks(benchmark::State &state) { _random_tick_run(state, true); }
BENCHMARK(BM_RandomTick128Chunks)->Unit(benchmark::kMicrosecond);

} // namespace
