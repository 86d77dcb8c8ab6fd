// Far terrain's per-frame work at distance 32 with a full cache: the update
// (arrivals, done list, plan of every slot, cache trim) in the steady state;
// installs of finished meshes per frame; and loads from the disk cache (read,
// decompress, validate, publish) beside plain record-log loads of the same
// payloads. Goals: the update under 1 ms a frame; disk loads at least half
// the record log's rate. Uploads go to a table that only counts them.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/bench_content.h"
#include "client/graphics/graphics.h"
#include "client/session/client_network.h"
#include "client/world/world_mirror.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/platform.h"
#include "engine/reclog.h"
#include "engine/threads.h"
#include "net/net_channels.h"
#include "render/world/r_lod.h"
#include "render/world/r_slots_gpu.h"

namespace {

// Runs the far-terrain code without a GPU or a server: a table of stub callbacks stands in for
// uploads and requests, and the benchmarks put chunks and finished meshes straight into the shared
// g_r_lod state. _bench_start sets up the engine and session once, and _bench_saved adds 512
// stored records on top of it for the two load benchmarks. Because g_r_lod outlives each
// benchmark, the update and install benchmarks undo their slot changes at the end. The disk cache
// stays off until _bench_saved turns it on.
engine_t g_engine;
std::string g_dir;
client_network_t *g_net;
thread_pool_t *g_pool;
uint64_t g_uploads;

// Uses the running count as the buffer handle. Incrementing first makes the first handle 1, so
// none equals the null handle and no two are alike. Nothing is allocated, which is why _bench_free
// has nothing to do.
bool _bench_upload(uint32_t, const void *, uint64_t, VkBuffer *buffer, vk_allocation_t **alloc)
{
    *buffer = (VkBuffer)(uintptr_t)++g_uploads;
    *alloc = nullptr;
    return true;
}
void _bench_free(VkBuffer, vk_allocation_t *, VkBuffer, vk_allocation_t *) {}
bool _bench_gpu(r_session_gpu_t *)
{
    return false;
}
bool _bench_request(uint16_t, int32_t, int32_t)
{
    return true;
}
uint8_t _bench_tint(double, double)
{
    return 0;
}
uint8_t _bench_near(const int32_t *)
{
    return 0;
}
// Filled by position, so the order has to follow the members of r_lod_ops_t.
const r_lod_ops_t g_ops = {_bench_upload, _bench_free, _bench_gpu, _bench_request, _bench_tint, _bench_near};
thread_pool_t *_bench_pool(void)
{
    return g_pool;
}

// Engine, a client session in game and far terrain at distance 32.
void _bench_start(void)
{
    // g_net doubles as the mark that setup is done, so each benchmark can call this first and any
    // of them can run alone.
    if (g_net)
        return;
    g_dir = bench_engine_start(&g_engine, "lod-update");
    net_channels_init();
    // Registration comes before the settings below are given their values.
    graphics_config_register();
    config_int_set("graphics.lod_distance", 32);
    config_int_set("graphics.lod_disk_mb", 0);
    config_bool_set("graphics.lod_heightmap", false);
    g_net = client_network_create();
    cl_mirror_connect_reset(g_net);
    cl_conn_state_set(g_net, CLIENT_CONN_IN_GAME, 0, nullptr, -1.0f);
    // The pool, the callbacks and the pool getter are all in place before the session begins.
    g_pool = thread_pool_create(2);
    r_lod_ops_set(&g_ops);
    r_lod_pool_fn_set(_bench_pool);
    r_lod_session_begin();
}

// Makes 256 columns whose tops climb in a 16-step ramp that repeats: with top 20, columns 0 to 15
// run from 20 to 35 and column 16 is back at 20.
std::vector<lod_height_column_t> _bench_ground(int32_t top)
{
    std::vector<lod_height_column_t> columns(256);
    for (size_t i = 0; i < columns.size(); i++)
        columns[i].ground_top = top + (int32_t)(i % 16), columns[i].ground_block = 1;
    return columns;
}

// Fills 65 by 65 columns, two chunks high, which is 8450 chunks around the centre. Each is put in
// the cache first and then announced on the done list, so an entry never names a chunk that hasn't
// been put there.
void BM_LodUpdateFullCache(benchmark::State &state)
{
    _bench_start();
    const int32_t d = 32, cc[3] = {0, 0, 0};
    std::vector<lod_height_column_t> ground = _bench_ground(20);
    for (int32_t z = -d; z <= d; z++)
        for (int32_t x = -d; x <= d; x++)
            for (int32_t y = -1; y <= 0; y++) {
                int32_t pos[3] = {x, y, z};
                lod_cache_chunk_put_synthetic(g_r_lod.cache, 0, pos, ground.data(), 4);
                r_lod_done_t e{};
                e.x = x, e.y = y, e.z = z, e.synthetic = 1;
                rl_done_push(e);
            }
    // Runs once untimed to take in the backlog of done entries; otherwise the first timed frame
    // would carry the whole load.
    rl_update(g_pool, cc, 0, 2);
    // As after the meshes came in: every slot shows what it wants.
    for (r_lod_slot_t &s : g_r_lod.slots) {
        // Marks the slot as up to date, so the timed updates find no mesh work waiting. Slots with
        // wanted at 0 get no draw; the others get one made-up draw of six indices.
        s.shown = s.wanted, s.dirty = 0;
        if (s.wanted) {
            s.draw_count = 1;
            s.draws[0].index_count = 6;
        }
    }
    for (auto _ : state)
        rl_update(g_pool, cc, 0, 2);
    r_lod_stats_t st;
    r_lod_stats_get(&st);
    state.counters["slots"] = st.slots;
    state.counters["cached"] = st.cache.live;
    // The shift gives whole mebibytes, rounded down.
    state.counters["cached_mb"] = (double)(st.cache.bytes >> 20);
    // Takes back the made-up draws, which have no buffers behind them, before g_r_lod is used
    // again.
    for (r_lod_slot_t &s : g_r_lod.slots)
        s.draw_count = 0, s.shown = 0;
}
BENCHMARK(BM_LodUpdateFullCache)->Unit(benchmark::kMicrosecond);

// One frame's installs: 32 finished meshes of four buckets each.
void BM_LodInstallFrame(benchmark::State &state)
{
    _bench_start();
    std::vector<int32_t> slots;
    for (int32_t i = 0; i < R_LOD_INSTALLS_LOADING; i++) {
        // Dimension 7 keeps these slots apart from the update benchmark's chunks in dimension 0.
        // The wanted value 2 matches the level given to each job below.
        int32_t s = rl_slot_ensure(7, 100 + i, 0, 0);
        g_r_lod.slots[(size_t)s].wanted = 2;
    }
    uint64_t installed = 0;
    for (auto _ : state) {
        // Jobs are used up by each install, so a new batch is made for every iteration with the
        // clock stopped.
        state.PauseTiming();
        for (int32_t i = 0; i < R_LOD_INSTALLS_LOADING; i++) {
            r_lod_mesh_job_t *job = (r_lod_mesh_job_t *)mem_calloc(1, sizeof *job);
            job->x = 100 + i, job->dim = 7, job->level = 2, job->result = 1;
            // Fills streams 0, 3, 6 and 9, one in each of four buckets, with 1024 vertices and
            // 1536 indices (512 triangles). Only the counts are set, as the upload stub never
            // reads the bytes.
            for (uint32_t b = 0; b < 4; b++) {
                r_mesh_stream_grow(&job->streams[b * 3], 1024, 1536);
                job->streams[b * 3].vertex_count = 1024;
                job->streams[b * 3].index_count = 1536;
            }
            // Puts the job at the head of the finished list, so the batch ends up in reverse
            // order. These jobs were never submitted to a worker, so the in-flight count is raised
            // by hand.
            job->next = g_r_lod.finished;
            g_r_lod.finished = job;
            g_r_lod.mesh_in_flight.fetch_add(1);
        }
        state.ResumeTiming();
        installed += rl_install(R_LOD_INSTALLS_LOADING);
    }
    // Divided by the iteration count here because a default counter is reported as given. It
    // should equal the batch size; a lower value means that some jobs weren't installed and the
    // time is for less work.
    state.counters["installs_per_frame"] =
        benchmark::Counter((double)installed / (double)state.iterations(), benchmark::Counter::kDefaults);
    for (int32_t i = 0; i < R_LOD_INSTALLS_LOADING; i++)
        rl_slot_remove((uint32_t)rl_slot_find(7, 100 + i, 0, 0));
}
BENCHMARK(BM_LodInstallFrame)->Unit(benchmark::kMicrosecond);

constexpr int32_t k_loads = 512;

// Saved records of real-looking chunks: a ground at varying heights.
struct saved_t {
    std::vector<std::vector<uint8_t>> blobs;
    reclog_t *plain = nullptr;
};
saved_t *g_saved;

// Builds the records on first use and keeps them for both load benchmarks, so each reads the same
// payloads.
saved_t *_bench_saved(void)
{
    if (g_saved)
        return g_saved;
    _bench_start();
    g_saved = new saved_t;
    // _bench_start set this to 0, so it has to be raised before the cache is opened.
    config_int_set("graphics.lod_disk_mb", 1024);
    std::string folder = g_dir + "/cache";
    std::filesystem::create_directories(folder);
    r_lod_disk_open(folder.c_str());
    // Synthetic records are never saved; build real-looking ones from blobs
    // of synthetic grids through the real-record path of the cache.
    lod_cache_t *scratch = lod_cache_create(1ull << 30);
    for (int32_t i = 0; i < k_loads; i++) {
        std::vector<lod_height_column_t> ground = _bench_ground(i % 60);
        // Spreads the records over a grid 23 wide, with no position used twice: i = 100 goes to x
        // = 8, z = 4. BM_LodDiskLoads repeats this formula and must stay in step with it to find
        // the records.
        int32_t pos[3] = {i % 23, 0, i / 23};
        lod_cache_chunk_put_synthetic(scratch, 0, pos, ground.data(), 4);
        lod_chunk_t *c = lod_cache_chunk_acquire(scratch, 0, pos[0], 0, pos[2]);
        c->synthetic = 0; // serialise it as if it were real
        uint32_t length = 0;
        uint8_t *blob = lod_chunk_serialize_alloc(c, &length);
        // The flag is put back before the release, so the cache gets its chunk back as it was.
        c->synthetic = 1;
        lod_cache_chunk_release(scratch, c);
        g_saved->blobs.emplace_back(blob, blob + length);
        r_lod_disk_save(0, pos, blob, length);
        mem_free(blob);
    }
    lod_cache_destroy(scratch);
    reclog_options_t options = {};
    options.tag = "bench";
    options.tag_length = 5;
    g_saved->plain = reclog_create((g_dir + "/plain.mll").c_str(), &options);
    for (int32_t i = 0; i < k_loads; i++)
        reclog_save(g_saved->plain, reclog_key_t{(uint32_t)i, 0, 0}, g_saved->blobs[(size_t)i].data(),
                    (uint32_t)g_saved->blobs[(size_t)i].size(), 0, 0);
    // Pushes the saves out now, so that this work doesn't fall into the timed loads.
    reclog_flush(g_saved->plain);
    return g_saved;
}

// Times the whole way from disk into a memory cache. The cache is created anew on each entry, but
// later passes put the same 512 positions again. The loop frees each blob after the put, so the
// cache must not hold on to the buffer.
void BM_LodDiskLoads(benchmark::State &state)
{
    _bench_saved();
    lod_cache_t *cache = lod_cache_create(1ull << 30);
    for (auto _ : state) {
        for (int32_t i = 0; i < k_loads; i++) {
            int32_t pos[3] = {i % 23, 0, i / 23};
            uint32_t length = 0;
            uint8_t *blob = r_lod_disk_load_alloc(0, pos, &length);
            if (blob)
                benchmark::DoNotOptimize(lod_cache_chunk_put_blob(cache, 0, pos, blob, length));
            mem_free(blob);
        }
    }
    state.SetItemsProcessed(state.iterations() * k_loads);
    lod_cache_destroy(cache);
}
BENCHMARK(BM_LodDiskLoads)->Unit(benchmark::kMillisecond);

// The baseline for BM_LodDiskLoads: the same blobs are read from a plain log and freed, with no
// decompression or cache insert. Both count 512 items per iteration, so the item rates compare
// directly.
void BM_ReclogLoadsSamePayloads(benchmark::State &state)
{
    saved_t *saved = _bench_saved();
    for (auto _ : state) {
        for (int32_t i = 0; i < k_loads; i++) {
            uint32_t length = 0, value = 0;
            void *payload = reclog_load_alloc(saved->plain, reclog_key_t{(uint32_t)i, 0, 0}, &length, &value);
            benchmark::DoNotOptimize(payload);
            mem_free(payload);
        }
    }
    state.SetItemsProcessed(state.iterations() * k_loads);
}
BENCHMARK(BM_ReclogLoadsSamePayloads)->Unit(benchmark::kMillisecond);

} // namespace
