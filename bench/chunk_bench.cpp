// Chunk costs: cell writes at several palette sizes, publishing an unchanged
// and a changed chunk, the first write after a publish (the index page copy),
// snapshot acquire/release from 8 threads, and wake-mask operations over
// 100k cells.
#include <benchmark/benchmark.h>

#include <vector>

#include "world/chunk.h"
#include "world/chunk_layers.h"
#include "world/chunk_snapshot.h"

// A word per content n; all distinct, none empty.
static uint64_t bench_word(uint32_t n) { return block_word_make((uint16_t)(n + 1), 0, 0, 0, 256); }

// Cell writes that each change a cell's content, with a palette of the given size.
static void BM_ChunkBlockSet(benchmark::State &state) {
    uint32_t contents = (uint32_t)state.range(0);
    chunk_t *chunk = chunk_create(0, 0, 0);
    for (uint32_t i = 0; i < contents; i++) chunk_block_set(chunk, i & 63, (i >> 12) & 63, (i >> 6) & 63, bench_word(i));
    uint32_t cell = 0, n = 1;
    for (auto _ : state) {
        cell = (cell + 4097) & CHUNK_CELL_MAX;
        n = (n * 13 + 7) % contents;
        benchmark::DoNotOptimize(chunk_block_set(chunk, chunk_cell_x(cell), chunk_cell_y(cell), chunk_cell_z(cell), bench_word(n)));
    }
    state.counters["palette"] = chunk_palette_count(chunk);
    chunk_destroy(chunk);
}
BENCHMARK(BM_ChunkBlockSet)->Arg(2)->Arg(256)->Arg(4096);

// A chunk with content, awake cells, gas and statuses in every page.
static chunk_t *bench_full_chunk(void) {
    chunk_t *chunk = chunk_create(0, 0, 0);
    for (uint32_t i = 0; i < 4096; i++) chunk_block_set(chunk, i & 63, i >> 6, 0, bench_word(i % 200));
    for (uint32_t i = 0; i < 2000; i++) chunk_dynamics_wake(chunk, i * 97, 1.0f, 0.0f, 3);
    cell_gas_species_t gas = {7, 16};
    for (uint32_t i = 0; i < 500; i++) chunk_gas_set(chunk, i * 331, &gas, 1);
    chunk_snapshot_publish(chunk);
    return chunk;
}

static void BM_ChunkPublishUnchanged(benchmark::State &state) {
    chunk_t *chunk = bench_full_chunk();
    for (auto _ : state) benchmark::DoNotOptimize(chunk_snapshot_publish(chunk));
    chunk_destroy(chunk);
}
BENCHMARK(BM_ChunkPublishUnchanged);

static void BM_ChunkPublishChanged(benchmark::State &state) {
    chunk_t *chunk = bench_full_chunk();
    uint32_t cell = 0;
    for (auto _ : state) {
        chunk_touch(chunk, cell++ & CHUNK_CELL_MAX); // a change that copies no page
        benchmark::DoNotOptimize(chunk_snapshot_publish(chunk));
    }
    chunk_destroy(chunk);
}
BENCHMARK(BM_ChunkPublishChanged);

// The writer's first cell write after each publish pays for the index copy.
static void BM_ChunkFirstWriteAfterPublish(benchmark::State &state) {
    chunk_t *chunk = bench_full_chunk();
    uint32_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        chunk_touch(chunk, 0);
        chunk_snapshot_publish(chunk);
        state.ResumeTiming();
        benchmark::DoNotOptimize(chunk_block_set(chunk, 5, 5, 5, bench_word(n++ % 100)));
    }
    state.SetBytesProcessed((int64_t)state.iterations() * CHUNK_CELLS * 2);
    chunk_destroy(chunk);
}
BENCHMARK(BM_ChunkFirstWriteAfterPublish);

// Acquire, one read and release of the current snapshot, from 8 threads at once.
static chunk_t *g_shared_chunk;

static void BM_ChunkSnapshotAcquireRelease(benchmark::State &state) {
    if (state.thread_index() == 0) g_shared_chunk = bench_full_chunk();
    uint64_t sum = 0;
    for (auto _ : state) {
        chunk_snapshot_t *snapshot = chunk_snapshot_acquire(g_shared_chunk);
        sum += chunk_block_get(chunk_snapshot_chunk_get(snapshot), 1, 0, 0);
        chunk_snapshot_release(snapshot);
    }
    benchmark::DoNotOptimize(sum);
    if (state.thread_index() == 0) chunk_destroy(g_shared_chunk);
}
BENCHMARK(BM_ChunkSnapshotAcquireRelease)->Threads(8)->UseRealTime();

// A mask of 100k cells spread over the chunk.
static std::vector<uint64_t> bench_mask_100k(void) {
    std::vector<uint64_t> mask(CHUNK_MASK_WORDS, 0);
    uint32_t set = 0;
    for (uint32_t cell = 0; set < 100000; cell = (cell + 5) % CHUNK_CELLS) {
        if (mask[cell / 64] & (1ull << (cell % 64))) {
            cell++;
            continue;
        }
        mask[cell / 64] |= 1ull << (cell % 64);
        set++;
    }
    return mask;
}

static void BM_ChunkWakeMask100k(benchmark::State &state) {
    std::vector<uint64_t> mask = bench_mask_100k();
    chunk_t *chunk = chunk_create(0, 0, 0);
    for (uint32_t i = 0; i < 3000; i++) chunk_dynamics_wake(chunk, i * 83, 0, 0, 2); // entries to merge with
    for (auto _ : state) {
        benchmark::DoNotOptimize(chunk_dynamics_wake_mask(chunk, mask.data(), 1));
        state.PauseTiming();
        chunk_dynamics_tier_clear_mask(chunk, mask.data(), 1);
        state.ResumeTiming();
    }
    state.SetItemsProcessed((int64_t)state.iterations() * 100000);
    chunk_destroy(chunk);
}
BENCHMARK(BM_ChunkWakeMask100k);

static void BM_ChunkTierClearMask100k(benchmark::State &state) {
    std::vector<uint64_t> mask = bench_mask_100k();
    chunk_t *chunk = chunk_create(0, 0, 0);
    for (uint32_t i = 0; i < 3000; i++) chunk_dynamics_wake(chunk, i * 83, 0, 0, 2);
    for (auto _ : state) {
        state.PauseTiming();
        chunk_dynamics_wake_mask(chunk, mask.data(), 1);
        state.ResumeTiming();
        benchmark::DoNotOptimize(chunk_dynamics_tier_clear_mask(chunk, mask.data(), 1));
    }
    state.SetItemsProcessed((int64_t)state.iterations() * 100000);
    chunk_destroy(chunk);
}
BENCHMARK(BM_ChunkTierClearMask100k);
