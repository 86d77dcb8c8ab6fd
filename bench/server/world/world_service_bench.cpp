// The world service on the shipped overworld: chunks served per second to 16
// clients walking over fresh terrain (8 chunk workers, every chunk generated,
// saved, serialised, compressed and sent), and the tick body with 16 idle
// players around the spawn, with 16 players editing, and the change
// broadcast. Goals: at least 500 chunks per second, and a tick under 2 ms
// idle and under 10 ms while editing. Also the tick body with 16 players
// walking over fresh ground (mean under 10 ms, p99 under 25 ms), 64 walking
// players served (every request answered, latency p99 under 1 s, 20 ticks a
// second), and how the spawn area settles with no player: the awake cells
// left after each 10 s of ticks, with the kinds of cells that stay awake
// written to stderr. Every tick body follows a step of the world tick, as in
// the program: the physics tiers and the random tick run on their own ticks
// of it, not on every one.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/support/bench_content.h"
#include "bench/support/bench_smoke.h"
#include "bench/support/bench_world.h"
#include "content/blocks.h"
#include "engine/config.h"
#include "engine/platform.h"
#include "net/net_buffer.h"
#include "net/packet_types.h"
#include "net/packets_conn.h"
#include "net/packets_edit.h"
#include "server/program/simulation.h"
#include "server/world/ws_edits.h"
#include "server/world/ws_internal.h"
#include "world/chunk.h"
#include "world/chunk_layers.h"
#include "world/worlds.h"

namespace {

std::atomic<uint64_t> g_chunks_sent{0};

// The walking benches' open requests (player, chunk), when each was made
// and whether it was of a player's first area, and the times from request to
// send of those answered: of first areas, and of the walk after them.
using _request_key_t = std::tuple<uint8_t, int32_t, int32_t, int32_t>;
struct _request_t {
    std::chrono::steady_clock::time_point at;
    bool first;
};
std::mutex g_requests_mutex;
std::map<_request_key_t, _request_t> g_requests;
std::vector<double> g_latencies_first, g_latencies_walk;
bool g_requests_tracked = false;

void _request_note(const uint8_t *uuid, int32_t x, int32_t y, int32_t z, bool first)
{
    std::lock_guard<std::mutex> lock(g_requests_mutex);
    if (g_requests_tracked)
        g_requests.emplace(_request_key_t{uuid[0], x, y, z}, _request_t{std::chrono::steady_clock::now(), first});
}

bool _send(server_network_t *, const uint8_t *uuid, uint16_t type, const void *payload, uint32_t length)
{
    if (type != PACKET_CHUNK_DATA)
        return true;
    g_chunks_sent++;
    net_buffer_t reader = net_buffer_reader(payload, length);
    packet_chunk_data_header_t header{};
    if (!uuid || !payload || !packet_chunk_data_header_read(&reader, &header))
        return true;
    std::lock_guard<std::mutex> lock(g_requests_mutex);
    auto found = g_requests.find(_request_key_t{uuid[0], header.x, header.y, header.z});
    if (g_requests_tracked && found != g_requests.end()) {
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - found->second.at).count();
        (found->second.first ? g_latencies_first : g_latencies_walk).push_back(ms);
        g_requests.erase(found);
    }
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
    // One world for every run, so that runs compare the same chunks.
    bench_world_open_seeded(dir, 7);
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

// One tick as the simulation thread runs it: the world tick advances first.
void _tick_step(void)
{
    simulation_tick_set(simulation_tick_get() + 1);
    world_service_tick(0.05f, true);
}

void BM_TickBodyWith16IdlePlayers(benchmark::State &state)
{
    _service_start();
    double spawn[3] = {0, 80, 0};
    world_service_spawn_pregenerate(0, spawn, 1, nullptr, nullptr);
    _players_place(16, 8, 80, 8, 2.0);
    for (int i = 0; i < 20; i++)
        _tick_step();
    for (auto _ : state)
        _tick_step();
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
        _tick_step();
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

double _thread_cpu_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1.0e6;
}

// Resident chunks and the awake cells they hold, by block, phase and tiers.
struct _awake_t {
    uint64_t chunks = 0, cells = 0;
    std::map<std::tuple<uint16_t, uint8_t, uint8_t>, uint64_t> kinds;
};

_awake_t _awake_count(ws_dimension_t *dim, bool kinds)
{
    _awake_t out;
    ws_edit_lock();
    int32_t *loaded = nullptr;
    const uint32_t total = chunk_store_loaded_positions(dim->store, &loaded);
    out.chunks = total;
    for (uint32_t c = 0; loaded && c < total; c++) {
        const chunk_t *chunk = chunk_store_get(dim->store, loaded[3 * c], loaded[3 * c + 1], loaded[3 * c + 2]);
        const uint32_t n = chunk ? chunk_dynamics_count(chunk) : 0;
        out.cells += n;
        for (uint32_t i = 0; kinds && i < n; i++) {
            chunk_dynamics_t e;
            if (!chunk_dynamics_at(chunk, i, &e))
                continue;
            const uint64_t word =
                chunk_block_get(chunk, chunk_cell_x(e.cell), chunk_cell_y(e.cell), chunk_cell_z(e.cell));
            out.kinds[std::make_tuple(block_word_id(word), block_word_phase(word), e.tiers)]++;
        }
    }
    mem_free(loaded);
    ws_edit_unlock();
    return out;
}

void _awake_print(const char *when, const _awake_t &awake)
{
    std::vector<std::pair<uint64_t, std::tuple<uint16_t, uint8_t, uint8_t>>> rows;
    for (const auto &kind : awake.kinds)
        rows.push_back({kind.second, kind.first});
    std::sort(rows.rbegin(), rows.rend());
    fprintf(stderr, "%s: %llu awake cells in %llu resident chunks\n", when, (unsigned long long)awake.cells,
            (unsigned long long)awake.chunks);
    for (size_t i = 0; i < rows.size() && i < 12; i++) {
        const block_def_t *def = blocks_def_by_id(std::get<0>(rows[i].second));
        fprintf(stderr, "  %8llu  %-28s phase %u tiers %u\n", (unsigned long long)rows[i].first,
                def && def->id ? def->id : "(empty)", (unsigned)std::get<1>(rows[i].second),
                (unsigned)std::get<2>(rows[i].second));
    }
}

// With no player, 90 s of ticks over the spawn area: the awake cells after
// each 10 s, and the tick body over the last 10 s. Goal: the cells settle
// and the tick falls to nothing.
void BM_SpawnAreaSettlesWithNoPlayers(benchmark::State &state)
{
    _service_start();
    ws_dimension_t *dim = &g_service.dimensions[0];
    _players_place(0, 0, 0, 0, 0);
    double spawn[3] = {0, 80, 0};
    world_service_spawn_pregenerate(0, spawn, 1, nullptr, nullptr);
    for (auto _ : state) {
        double last_ms = 0.0;
        _awake_print("spawn area at start", _awake_count(dim, true));
        const int last = bench_smoke() ? 10 : 90;
        for (int second = 10; second <= last; second += 10) {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < 200; i++)
                _tick_step();
            last_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / 200;
            const _awake_t awake = _awake_count(dim, second == last);
            state.counters["awake_" + std::to_string(second) + "s"] = (double)awake.cells;
            if (second == last)
                _awake_print("spawn area after 90 s", awake);
        }
        state.counters["tick_ms_last_10s"] = last_ms;
    }
}
BENCHMARK(BM_SpawnAreaSettlesWithNoPlayers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Resident memory of this process in MiB, -1 when unreadable.
double _rss_mib()
{
    mem_process_stats_t stats{};
    if (!mem_process_stats_get(&stats) || stats.working_set == 0)
        return -1.0;
    return (double)stats.working_set / (1024.0 * 1024.0);
}

// Mean, p99 and worst of a series as counters named after it.
void _series_counters(benchmark::State &state, const std::string &name, std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    double sum = 0.0;
    for (double v : values)
        sum += v;
    state.counters[name + "_mean_ms"] = values.empty() ? 0.0 : sum / (double)values.size();
    state.counters[name + "_p50_ms"] = values.empty() ? 0.0 : values[values.size() / 2];
    state.counters[name + "_p99_ms"] = values.empty() ? 0.0 : values[(values.size() * 99) / 100];
    state.counters[name + "_max_ms"] = values.empty() ? 0.0 : values.back();
}

// N players 3 chunks apart walk east at 8 cells a second over fresh ground
// for 60 s of ticks (1,200, paced at 20 a second as the program runs them,
// so the chunk workers serve between ticks; MAPLORN_BENCH_WALK_MINUTES makes
// the walk that long), asking for the 5 x 3 x 5 chunks around them when they
// start and for the new column of 5 x 3 each time they enter a chunk, with
// eviction beyond 3 chunks as the program keeps it. The world tick advances
// before each body as the simulation thread advances it, so the tiers and the
// random tick run at the program's rates. Counters: the tick body's mean, p99
// and worst, the ticks a second the walk kept, each request's time until its
// chunk was sent (of the first areas, and of the walk after them) and the
// requests never answered, resident chunks, awake
// cells and this process's resident memory half way and at the end.
void _walking_run(benchmark::State &state, int32_t players)
{
    _service_start();
    ws_dimension_t *dim = &g_service.dimensions[0];
    config_int_set("server.chunk_evict_radius", 3);
    const char *minutes_text = getenv("MAPLORN_BENCH_WALK_MINUTES");
    const int32_t ticks = minutes_text && atof(minutes_text) > 0 ? (int32_t)(atof(minutes_text) * 1200.0)
                          : bench_smoke()                        ? 100
                                                                 : 1200;
    // Each run walks its own strip of fresh ground.
    static double x_start = -20000.0;
    x_start -= 64.0 * 4 + 8.0 * 0.05 * ticks;
    const double speed = 8.0 * 0.05, x0 = x_start + 8.0, y = 80.0;
    std::vector<double> times, cpu;
    times.reserve(ticks);
    cpu.reserve(ticks);
    uint64_t requested = 0;
    double walk_s = 0.0, rss_half = 0.0, chunks_half = 0.0;
    for (auto _ : state) {
        std::vector<int32_t> last(players, INT32_MIN);
        const uint64_t sent_before = g_chunks_sent.load();
        {
            std::lock_guard<std::mutex> lock(g_requests_mutex);
            g_requests.clear();
            g_latencies_first.clear();
            g_latencies_walk.clear();
            g_requests_tracked = true;
        }
        const auto walk_start = std::chrono::steady_clock::now();
        auto next = walk_start;
        for (int32_t t = 0; t < ticks; t++) {
            next += std::chrono::milliseconds(50);
            std::this_thread::sleep_until(next);
            const double x = x0 + speed * t;
            _players_place((uint32_t)players, x, y, 8, 64.0 * 3);
            const int32_t cx = (int32_t)std::floor(x / 64.0), cy = (int32_t)std::floor(y / 64.0);
            for (int32_t p = 0; p < players; p++) {
                if (last[p] == cx)
                    continue;
                uint8_t uuid[16];
                memset(uuid, (int)(p + 1), 16);
                const int32_t cz = (int32_t)std::floor((8.0 + 64.0 * 3 * p) / 64.0);
                for (int32_t dx = last[p] == INT32_MIN ? -2 : 2; dx <= 2; dx++)
                    for (int32_t dy = -1; dy <= 1; dy++)
                        for (int32_t dz = -2; dz <= 2; dz++) {
                            _request_note(uuid, cx + dx, cy + dy, cz + dz, last[p] == INT32_MIN);
                            world_service_chunk_request(uuid, 0, cx + dx, cy + dy, cz + dz, nullptr);
                            requested++;
                        }
                last[p] = cx;
            }
            simulation_tick_set(simulation_tick_get() + 1);
            const auto start = std::chrono::steady_clock::now();
            const double cpu_start = _thread_cpu_ms();
            world_service_tick(0.05f, true);
            cpu.push_back(_thread_cpu_ms() - cpu_start);
            times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            if (t == ticks / 2) {
                rss_half = _rss_mib();
                chunks_half = (double)_awake_count(dim, false).chunks;
            }
            if (minutes_text && t > 0 && t % 1200 == 0)
                fprintf(stderr, "walk minute %d: %llu resident chunks, %.0f MiB resident\n", t / 1200,
                        (unsigned long long)_awake_count(dim, false).chunks, _rss_mib());
        }
        walk_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - walk_start).count();
        // The players stand still, the ticks go on, until every request is
        // answered or 10 s have passed.
        for (int32_t t = 0; t < 200; t++) {
            {
                std::lock_guard<std::mutex> lock(g_requests_mutex);
                if (g_requests.empty())
                    break;
            }
            next += std::chrono::milliseconds(50);
            std::this_thread::sleep_until(next);
            _tick_step();
        }
        state.counters["chunks_served"] = (double)(g_chunks_sent.load() - sent_before);
    }
    config_int_set("server.chunk_evict_radius", 0);
    // Wall time, and the tick thread's own processor time, which a machine
    // busy with other work disturbs less.
    _series_counters(state, "tick", times);
    _series_counters(state, "tick_cpu", cpu);
    state.counters["ticks_per_s"] = walk_s > 0 ? (double)ticks / walk_s : 0.0;
    state.counters["chunks_requested"] = (double)requested;
    {
        std::lock_guard<std::mutex> lock(g_requests_mutex);
        g_requests_tracked = false;
        _series_counters(state, "latency_first", g_latencies_first);
        _series_counters(state, "latency_walk", g_latencies_walk);
        state.counters["unanswered"] = (double)g_requests.size();
    }
    const _awake_t awake = _awake_count(dim, true);
    state.counters["resident_chunks_half"] = chunks_half;
    state.counters["resident_chunks"] = (double)awake.chunks;
    state.counters["awake_cells"] = (double)awake.cells;
    state.counters["rss_half_mib"] = rss_half;
    state.counters["rss_end_mib"] = _rss_mib();
    _awake_print("after the walk", awake);
}

// Goals: a tick body mean under 10 ms and p99 under 25 ms.
void BM_TickBodyWith16WalkingPlayers(benchmark::State &state)
{
    _walking_run(state, 16);
}
BENCHMARK(BM_TickBodyWith16WalkingPlayers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Goals: every request answered, a chunk's latency p99 under 1 s, and the
// ticks at 20 a second.
void BM_TickBodyWith64WalkingPlayers(benchmark::State &state)
{
    _walking_run(state, 64);
}
BENCHMARK(BM_TickBodyWith64WalkingPlayers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
