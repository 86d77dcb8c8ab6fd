// Far-terrain data on generated chunks of the shipped overworld (surface,
// cave and lake chunks): record build time per chunk beside zstd level 3
// compressing the same chunk's raw cell data (its 262,144 palette indices as
// u16) in the same run; blob and stored bytes beside the zstd level 3 size of
// that raw data; LOD mesh time per level; disk-cache saves and loads per
// second beside reclog_save and reclog_load_alloc of the same payloads.
// Goals: a build costs no more than that compression, and a stored blob is at
// most a quarter of the compressed raw data.
#include <benchmark/benchmark.h>

#include <zstd.h>

#include <time.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/bench_content.h"
#include "bench/support/bench_overworld.h"
#include "content/blocks.h"
#include "content/registry.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/config.h"
#include "engine/platform.h"
#include "engine/reclog.h"
#include "net/net_compress.h"
#include "render/lod/lod.h"
#include "render/lod/lod_disk.h"
#include "render/lod/lod_mesher.h"
#include "render/mesh/model_tables.h"
#include "world/chunk.h"
#include "world/climate.h"
#include "world/climate_map.h"
#include "world/worldgen.h"
#include "world/worldgen_column.h"
#include "world/worldgen_fill.h"
#include "world/worlds.h"

namespace {

// Builds one set of generated overworld chunks, turns each into a LOD record and a serialised
// blob, and measures building, size, meshing and storage on that set. The constructor does the
// preparation and _world() holds the single instance, so the benchmarks share it and none of them
// generates terrain in its timed loop. chunks, records and blobs run in parallel: index i means
// the same chunk in all three, and the size benchmark relies on that. Timed loops step through the
// set with a counter modulo its size. The reference benchmarks put zstd and the bare record log
// through the same data.
struct lod_world_t : bench_overworld_t {
    std::vector<chunk_t *> chunks;
    std::vector<lod_chunk_t *> records;
    std::vector<std::vector<uint8_t>> blobs;
    std::vector<uint16_t> material_map;

    lod_world_t()
    {
        bench_overworld_open(this, "lod", "lod_bench", 20261214);
        if (!r_baked_build()) {
            fprintf(stderr, "lod_bench: the block models did not load\n");
            exit(1);
        }
        // Three entries per block, found at id * 3 + p: block 5 owns entries 15, 16 and 17, which
        // get 0, 2 and 0. Block 0 is skipped by the loop and keeps the zeros from assign.
        material_map.assign((size_t)g_model_tables.block_count * 3, 0);
        for (uint32_t id = 1; id < g_model_tables.block_count; id++)
            for (uint32_t p = 0; p < 3; p++)
                material_map[id * 3 + p] = (uint16_t)(p == 1 ? 2 : 0);
        // Surface chunks along a line, the chunk under each (caves or
        // ground), and the chunk of a lake's surface.
        for (int32_t cx = 0; cx < 6; cx++) {
            // Samples the column at the middle of the chunk. Floor comes before the shift so that
            // heights below zero land in the right 64-cell chunk: 70.5 gives 70 >> 6 = 1, and -0.5
            // gives -1 >> 6 = -1, where a plain cast would give 0.
            int32_t sy = (int32_t)floor(worldgen_surface_y(gen, cx * 64 + 32, 32)) >> 6;
            _add(cx, sy, 0);
            _add(cx, sy - 1, 0);
        }
        // Tries z = 0, 256, up to 19968 at x = 0 and stops at the first column whose upper block
        // is water. If no column matches, the set simply stays at the twelve chunks added above.
        for (int32_t z = 0; z < 20000; z += 256) {
            worldgen_column_summary_t s;
            _worldgen_column_summary(gen, 0, z, &s);
            if (s.upper_block == blocks_id_get("base:water")) {
                _add(0, (int32_t)floor(worldgen_surface_y(gen, 0, z)) >> 6, z >> 6);
                break;
            }
        }
        for (chunk_t *c : chunks) {
            lod_chunk_t *r = lc_chunk_build_alloc(0, c);
            uint32_t length = 0;
            uint8_t *blob = lod_chunk_serialize_alloc(r, &length);
            if (!r || !blob) {
                fprintf(stderr, "lod_bench: a record did not build\n");
                exit(1);
            }
            // Record and blob are added in the same pass, which keeps both at their chunk's index.
            // A failure exits rather than skipping the chunk, since a skip would shift every later
            // entry. The blob's bytes are copied into the vector, so the serialiser's buffer can
            // be freed at once.
            records.push_back(r);
            blobs.emplace_back(blob, blob + length);
            mem_free(blob);
        }
        // Registers the disk cache's size setting. The disk benchmark calls _world() before it
        // opens the cache, so the setting exists by then.
        config_meta_t meta = {};
        meta.max = 16384;
        config_int_register("graphics.lod_disk_mb", 1024, "disk", &meta);
    }

    // Takes chunk coordinates, not cell coordinates, and generates the chunk's cells at once, so
    // the build loop in the constructor finds them filled.
    void _add(int32_t cx, int32_t cy, int32_t cz)
    {
        chunk_t *c = chunk_create(cx, cy, cz);
        worldgen_chunk_fill(gen, c, nullptr);
        chunks.push_back(c);
    }
};

// Built on the first call and kept until the program ends. The library may enter a benchmark
// function several times while it settles on an iteration count, and each entry gets the same
// world back. Every benchmark calls this before its timed loop, which keeps the setup out of the
// results.
lod_world_t &_world()
{
    static lod_world_t world;
    return world;
}

// Returns CHUNK_CELLS values whatever the chunk holds: one without an index array gives all zeros,
// so the compressor still gets a full-size input of 524,288 bytes.
std::vector<uint16_t> _raw_cells(const chunk_t *c)
{
    std::vector<uint16_t> raw(CHUNK_CELLS, 0);
    if (c->indices)
        memcpy(raw.data(), c->indices, CHUNK_CELLS * sizeof(uint16_t));
    return raw;
}

// Frees each record inside the timed loop, so the figure covers build and release together. The
// side-by-side benchmark below leaves the release out of its build time.
void BM_lod_build(benchmark::State &state)
{
    lod_world_t &w = _world();
    size_t i = 0;
    for (auto _ : state) {
        lod_chunk_t *r = lc_chunk_build_alloc(0, w.chunks[i++ % w.chunks.size()]);
        benchmark::DoNotOptimize(r);
        lc_chunk_free(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_lod_build)->Unit(benchmark::kMicrosecond);

// Reference: zstd level 3 over the same chunks' raw cell data.
void BM_reference_zstd3_raw(benchmark::State &state)
{
    lod_world_t &w = _world();
    std::vector<std::vector<uint16_t>> raws;
    for (chunk_t *c : w.chunks)
        raws.push_back(_raw_cells(c));
    // Sized for zstd's worst case, so even a chunk that doesn't shrink fits, and the buffer is
    // allocated once outside the timing.
    std::vector<uint8_t> out(ZSTD_compressBound(CHUNK_CELLS * 2));
    size_t i = 0;
    for (auto _ : state) {
        const auto &raw = raws[i++ % raws.size()];
        size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size() * 2, 3);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_reference_zstd3_raw)->Unit(benchmark::kMicrosecond);

// Both in one loop, chunk by chunk, so that a busy machine slows both alike:
// per-chunk microseconds of each and their ratio (goal: at most 1).
void BM_lod_build_beside_zstd3(benchmark::State &state)
{
    lod_world_t &w = _world();
    std::vector<std::vector<uint16_t>> raws;
    for (chunk_t *c : w.chunks)
        raws.push_back(_raw_cells(c));
    std::vector<uint8_t> out(ZSTD_compressBound(CHUNK_CELLS * 2));
    double build_ns = 0, zstd_ns = 0;
    size_t i = 0;
    for (auto _ : state) {
        size_t k = i++ % raws.size();
        timespec t0, t1, t2;
        // Reads this thread's CPU time, so spells in which the thread is descheduled don't count.
        // The reading t1 both ends the build and starts the compression, leaving no gap between
        // the two spans.
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
        lod_chunk_t *r = lc_chunk_build_alloc(0, w.chunks[k]);
        benchmark::DoNotOptimize(r);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
        size_t n = ZSTD_compress(out.data(), out.size(), raws[k].data(), raws[k].size() * 2, 3);
        benchmark::DoNotOptimize(n);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t2);
        // Comes after t2 so that freeing the record is charged to neither side.
        lc_chunk_free(r);
        // The nanosecond difference may be negative and the seconds term makes up for it: from 1.9
        // s to 2.1 s is 1e9 * 1 + (1e8 - 9e8) = 2e8 ns.
        build_ns += 1e9 * (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec);
        zstd_ns += 1e9 * (double)(t2.tv_sec - t1.tv_sec) + (double)(t2.tv_nsec - t1.tv_nsec);
    }
    double n = (double)state.iterations();
    state.counters["build_us"] = build_ns / n / 1000.0;
    state.counters["zstd3_us"] = zstd_ns / n / 1000.0;
    // A ratio of the summed times, not a mean of per-chunk ratios, so slow chunks weigh more.
    state.counters["build/zstd3"] = zstd_ns > 0 ? build_ns / zstd_ns : 0;
}
BENCHMARK(BM_lod_build_beside_zstd3)->Unit(benchmark::kMicrosecond);

// Sizes, averaged over the chunks: the blob, what the disk cache stores, and
// the zstd level 3 size of the raw cell data.
void BM_lod_sizes(benchmark::State &state)
{
    lod_world_t &w = _world();
    double blob = 0, stored = 0, raw_z = 0;
    std::vector<uint8_t> out(ZSTD_compressBound(CHUNK_CELLS * 2));
    for (auto _ : state) {
        // Reset on each pass, so the totals cover the set exactly once and dividing by the chunk
        // count below stays right for any iteration count.
        blob = stored = raw_z = 0;
        for (size_t i = 0; i < w.chunks.size(); i++) {
            const std::vector<uint8_t> &b = w.blobs[i];
            size_t packed = 0;
            uint8_t *p = net_compress_alloc(b.data(), b.size(), &packed);
            mem_free(p);
            std::vector<uint16_t> raw = _raw_cells(w.chunks[i]);
            blob += (double)b.size();
            // Counts the packed size only when packing succeeded and made the blob smaller. A
            // 1000-byte blob packed to 700 counts as 700; packed to 1010, or with a packed size of
            // 0, it counts as 1000.
            stored += (double)(packed && packed < b.size() ? packed : b.size());
            raw_z += (double)ZSTD_compress(out.data(), out.size(), raw.data(), raw.size() * 2, 3);
        }
    }
    double n = (double)w.chunks.size();
    state.counters["blob_bytes"] = blob / n;
    state.counters["stored_bytes"] = stored / n;
    state.counters["raw_zstd3_bytes"] = raw_z / n;
    state.counters["stored/raw_zstd3"] = stored / raw_z;
}
// One pass is enough because the results are sizes, not times.
BENCHMARK(BM_lod_sizes)->Unit(benchmark::kMillisecond)->Iterations(1);

// The benchmark argument is the mesh level, 1 to 6. The same records serve every level; only
// in.level changes, so the levels can be compared directly.
void BM_lod_mesh(benchmark::State &state)
{
    lod_world_t &w = _world();
    const uint32_t level = (uint32_t)state.range(0);
    size_t i = 0;
    for (auto _ : state) {
        lod_mesh_input_t in = {};
        in.record = w.records[i++ % w.records.size()];
        in.level = level;
        in.models = g_model_tables.blocks;
        in.model_count = g_model_tables.block_count;
        in.material_map = w.material_map.data();
        // Starts zeroed for each mesh. The mesher's vertex and index arrays belong to this loop,
        // which frees them for every material inside the timed part.
        mesh_stream_t streams[MESH_MATERIALS] = {};
        benchmark::DoNotOptimize(lod_mesher_build_chunk(&in, streams));
        for (auto &s : streams) {
            mem_free(s.vertices);
            mem_free(s.indices);
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_lod_mesh)->Unit(benchmark::kMicrosecond)->DenseRange(1, 6);

// Clears what an earlier entry or run left behind. Otherwise the save benchmarks would meet keys
// that are already stored. The folder lies beside the world's own directory, not in it.
std::string _temp_folder(const char *name)
{
    std::string path = _world().dir + "-" + name;
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return path;
}

// Saves to fresh keys (nothing skipped as unchanged), then loads them back.
void BM_lod_disk_save_load(benchmark::State &state)
{
    lod_world_t &w = _world();
    const bool load = state.range(0) != 0;
    std::string folder = _temp_folder("disk");
    if (!r_lod_disk_open(folder.c_str())) {
        state.SkipWithError("disk cache did not open");
        return;
    }
    int32_t key = 0;
    const int32_t keys = 512;
    // Loading needs stored data, so 512 records are written before the timing starts. Blobs repeat
    // in turn, so the loads see the same mix of sizes as the saves.
    if (load)
        for (; key < keys; key++) {
            int32_t pos[3] = {key, 0, 0};
            const auto &b = w.blobs[(size_t)key % w.blobs.size()];
            r_lod_disk_save(0, pos, b.data(), (uint32_t)b.size());
        }
    int32_t n = 0;
    for (auto _ : state) {
        // Loads wrap around the 512 stored keys, so iteration 513 reads key 1 again (n counts from
        // 0, so n = 513). Saves use 512, 513 and so on, a new key each time.
        int32_t pos[3] = {load ? n % keys : keys + n, 0, 0};
        if (load) {
            uint32_t length = 0;
            uint8_t *blob = r_lod_disk_load_alloc(0, pos, &length);
            benchmark::DoNotOptimize(blob);
            mem_free(blob);
        } else {
            const auto &b = w.blobs[(size_t)n % w.blobs.size()];
            r_lod_disk_save(0, pos, b.data(), (uint32_t)b.size());
        }
        n++;
    }
    // Closed before the folder is deleted, and after the loop, so the time isn't counted.
    r_lod_disk_close();
    std::filesystem::remove_all(folder);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_lod_disk_save_load)->ArgName("load")->Arg(0)->Arg(1);

// Reference: the record log alone with the same blobs as payloads.
void BM_reference_reclog_save_load(benchmark::State &state)
{
    lod_world_t &w = _world();
    const bool load = state.range(0) != 0;
    std::string folder = _temp_folder("reclog");
    uint8_t tag[2] = {1, 2};
    reclog_options_t options = {};
    options.tag = tag;
    options.tag_length = 2;
    options.sync_interval = 64;
    reclog_t *log = reclog_create((folder + "/0.mll").c_str(), &options);
    if (!log) {
        state.SkipWithError("record log did not open");
        return;
    }
    // Same key count and key pattern as the disk cache benchmark, so the two rates differ by what
    // the cache adds on top of the log.
    const uint32_t keys = 512;
    uint32_t key = 0;
    if (load)
        for (; key < keys; key++) {
            const auto &b = w.blobs[key % w.blobs.size()];
            reclog_save(log, {key, 0, 0}, b.data(), (uint32_t)b.size(), key, (uint32_t)b.size());
        }
    uint32_t n = 0;
    for (auto _ : state) {
        if (load) {
            uint32_t length = 0, value = 0;
            void *p = reclog_load_alloc(log, {n % keys, 0, 0}, &length, &value);
            benchmark::DoNotOptimize(p);
            mem_free(p);
        } else {
            const auto &b = w.blobs[n % w.blobs.size()];
            // Keys start past the prefilled range and grow with n, so no save overwrites an
            // earlier one.
            reclog_save(log, {keys + n, 0, 0}, b.data(), (uint32_t)b.size(), n, (uint32_t)b.size());
        }
        n++;
    }
    // The log must be closed before its folder goes.
    reclog_destroy(log);
    std::filesystem::remove_all(folder);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_reference_reclog_save_load)->ArgName("load")->Arg(0)->Arg(1);

} // namespace
