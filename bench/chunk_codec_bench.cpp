// Chunk byte format and store costs: encode and decode of uniform, 2-content,
// ~200-palette and 20k-awake chunks, with zstd level 1 compress and decompress
// of the same bytes beside them; store lookups that hit and miss; publishing
// stale chunks over a store of 10k chunks.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstring>
#include <random>
#include <vector>

#include "world/chunk_codec.h"
#include "world/chunk_layers.h"
#include "world/chunk_snapshot.h"
#include "world/chunk_store.h"

// The values travel as benchmark arguments and come back through state.range(0), so a new kind
// needs a case in bench_chunk and an Arg in CHUNK_KINDS.
enum { KIND_UNIFORM, KIND_TWO, KIND_PALETTE_200, KIND_AWAKE_20K };

// Terrain-like chunks: a ground level, so the bytes compress the way saves do.
static chunk_t *bench_chunk(int kind) {
    chunk_t *chunk = chunk_create(0, 0, 0);
    uint64_t stone = block_word_make(1, 0, 0, 0, 256);
    // The fixed seed gives the same chunk on each call, so encode, decode and both zstd runs work
    // on identical content and can be compared.
    std::mt19937 rng(42);
    switch (kind) {
    case KIND_UNIFORM:
        // The chunk is still entirely void here, so one fill covers all of it without writing cell
        // by cell.
        chunk_void_fill(chunk, stone);
        break;
    case KIND_TWO:
        // Stone under an uneven surface, nothing above.
        for (uint32_t z = 0; z < 64; z++)
            for (uint32_t x = 0; x < 64; x++)
                for (uint32_t y = 0, top = 24 + rng() % 16; y < top; y++) chunk_block_set(chunk, x, y, z, stone);
        break;
    case KIND_PALETTE_200:
        for (uint32_t cell = 0; cell < CHUNK_CELLS; cell++) {
            uint32_t y = chunk_cell_y(cell);
            // Below y = 30 the contents are 0 to 7, from 30 to 39 they are 8 to 197, and above
            // that 199 marks a cell left empty. That makes up to 198 contents, with the common
            // ones at the bottom.
            uint32_t n = y < 30 ? rng() % 8 : y < 40 ? 8 + rng() % 190 : 199;
            if (n == 199) continue;
            // The id is n + 1, so content 0 does not end up with id 0.
            chunk_block_set(chunk, chunk_cell_x(cell), y, chunk_cell_z(cell), block_word_make((uint16_t)(n + 1), 0, 0, 0, 256));
        }
        break;
    case KIND_AWAKE_20K:
        for (uint32_t y = 0; y < 40; y++)
            for (uint32_t z = 0; z < 64; z++)
                for (uint32_t x = 0; x < 64; x++) chunk_block_set(chunk, x, y, z, stone);
        // Steps of 1 to 20 cells, 10.5 on average, spread 20,000 entries over about 210,000 of the
        // 262,144 cells. The loop tests the real entry count, so a cell hit twice after a wrap
        // does not shorten the result.
        for (uint32_t cell = 0; chunk_dynamics_count(chunk) < 20000; cell += 1 + rng() % 20)
            chunk_dynamics_wake(chunk, cell % CHUNK_CELLS, (float)(rng() % 50), 0.0f, 3);
        break;
    }
    // The caller owns the chunk and must destroy it.
    return chunk;
}

// Writes into a buffer of the largest possible size, then cuts it to the writer's position, so the
// vector's size is the true encoded length.
static std::vector<uint8_t> bench_bytes(const chunk_t *chunk) {
    std::vector<uint8_t> out(chunk_serialized_bound(chunk));
    net_buffer_t w = net_buffer_writer(out.data(), out.size());
    chunk_serialize(chunk, &w);
    out.resize(w.position);
    return out;
}

static void BM_ChunkEncode(benchmark::State &state) {
    chunk_t *chunk = bench_chunk((int)state.range(0));
    // Allocated once before the loop, so only the encoding is timed.
    std::vector<uint8_t> out(chunk_serialized_bound(chunk));
    uint64_t written = 0;
    for (auto _ : state) {
        // A new writer for each pass starts again at position 0; a reused one would carry on
        // behind the previous output.
        net_buffer_t w = net_buffer_writer(out.data(), out.size());
        benchmark::DoNotOptimize(chunk_serialize(chunk, &w));
        written = w.position;
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * written));
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes"] = (double)written;
    chunk_destroy(chunk);
}

static void BM_ChunkDecode(benchmark::State &state) {
    chunk_t *chunk = bench_chunk((int)state.range(0));
    std::vector<uint8_t> bytes = bench_bytes(chunk);
    // Only the bytes are needed from here on, so the source chunk is gone before timing starts.
    chunk_destroy(chunk);
    for (auto _ : state) {
        // Reading moves the position, so every pass needs its own reader.
        net_buffer_t r = net_buffer_reader(bytes.data(), bytes.size());
        chunk_t *back = chunk_deserialize_alloc(&r, 0, 0, 0);
        benchmark::DoNotOptimize(back);
        // Destroying the chunk is part of the timed loop, as is its allocation. The figure is for
        // a full load and release, not for parsing alone.
        chunk_destroy(back);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * bytes.size()));
    state.SetItemsProcessed(state.iterations());
}

static void BM_Zstd1Compress(benchmark::State &state) {
    chunk_t *chunk = bench_chunk((int)state.range(0));
    std::vector<uint8_t> bytes = bench_bytes(chunk);
    chunk_destroy(chunk);
    // ZSTD_compressBound is the worst-case size, so compression cannot fail for lack of room.
    std::vector<uint8_t> out(ZSTD_compressBound(bytes.size()));
    // One context serves all passes, which keeps its allocation out of the timing.
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    size_t packed = 0;
    for (auto _ : state) {
        packed = ZSTD_compressCCtx(cctx, out.data(), out.size(), bytes.data(), bytes.size(), 1);
        benchmark::DoNotOptimize(packed);
    }
    ZSTD_freeCCtx(cctx);
    state.SetBytesProcessed((int64_t)(state.iterations() * bytes.size()));
    state.SetItemsProcessed(state.iterations());
    // Original size over packed size: 4,000 bytes packed into 500 would show 8.
    state.counters["ratio"] = (double)bytes.size() / (double)packed;
}

static void BM_Zstd1Decompress(benchmark::State &state) {
    chunk_t *chunk = bench_chunk((int)state.range(0));
    std::vector<uint8_t> bytes = bench_bytes(chunk);
    chunk_destroy(chunk);
    std::vector<uint8_t> packed(ZSTD_compressBound(bytes.size())), back(bytes.size());
    // The compression runs first, as the argument of resize, while packed still has its full
    // bound; only then is the vector cut to the returned size. The decompressor must be given that
    // exact length.
    packed.resize(ZSTD_compress(packed.data(), packed.size(), bytes.data(), bytes.size(), 1));
    ZSTD_DCtx *dctx = ZSTD_createDCtx();
    for (auto _ : state)
        benchmark::DoNotOptimize(ZSTD_decompressDCtx(dctx, back.data(), back.size(), packed.data(), packed.size()));
    ZSTD_freeDCtx(dctx);
    // Counts the unpacked bytes, so the rate compares directly with BM_ChunkDecode.
    state.SetBytesProcessed((int64_t)(state.iterations() * bytes.size()));
    state.SetItemsProcessed(state.iterations());
}

// Begins without an arrow because it is pasted behind one; the rest is a chain of calls on the
// registered benchmark.
#define CHUNK_KINDS ArgName("kind")->Arg(KIND_UNIFORM)->Arg(KIND_TWO)->Arg(KIND_PALETTE_200)->Arg(KIND_AWAKE_20K)
BENCHMARK(BM_ChunkEncode)->CHUNK_KINDS;
BENCHMARK(BM_ChunkDecode)->CHUNK_KINDS;
BENCHMARK(BM_Zstd1Compress)->CHUNK_KINDS;
BENCHMARK(BM_Zstd1Decompress)->CHUNK_KINDS;

// Store lookups: the same few chunks (cache hits) and unloaded space (cached misses
// and, with many positions, map misses).
static void BM_StoreGet(benchmark::State &state) {
    chunk_store_t *store = chunk_store_create();
    for (int32_t x = 0; x < 16; x++) chunk_store_put(store, chunk_create(x, 0, 0));
    // Argument 0 sets hit, 2 sets spread, and 1 leaves both false.
    bool hit = state.range(0) == 0, spread = state.range(0) == 2;
    int32_t i = 0;
    for (auto _ : state) {
        i++;
        // Hits cycle through x = 0 to 3, inside the 16 stored chunks. Plain misses cycle through
        // 100 to 103, few enough to be remembered, and spread misses through 1,000 to 5,095, which
        // is 4,096 different positions.
        int32_t x = hit ? (i & 3) : spread ? 1000 + (i & 4095) : 100 + (i & 3);
        benchmark::DoNotOptimize(chunk_store_get(store, x, 0, 0));
    }
    chunk_store_destroy(store);
}
BENCHMARK(BM_StoreGet)->ArgName("hit0_miss1_spreadmiss2")->Arg(0)->Arg(1)->Arg(2);

static void BM_StorePublishStale10k(benchmark::State &state) {
    chunk_store_t *store = chunk_store_create();
    std::vector<chunk_t *> chunks;
    // A 100 x 100 grid in x and y: i = 250 lands at 50, 2. The store owns the chunks, and the
    // vector keeps plain pointers for touching them.
    for (int32_t i = 0; i < 10000; i++) chunks.push_back(chunk_store_put(store, chunk_create(i % 100, i / 100, 0)));
    bool changed = state.range(0) != 0;
    uint32_t cell = 0;
    for (auto _ : state) {
        if (changed) {
            state.PauseTiming();
            // Makes every chunk stale again outside the timing. The counter runs on across chunks
            // and passes, and the mask keeps it a valid cell index.
            for (chunk_t *chunk : chunks) chunk_touch(chunk, cell++ & CHUNK_CELL_MAX);
            state.ResumeTiming();
        }
        // With argument 0 nothing is touched between passes, so after the first one this is the
        // price of finding that no chunk has changed.
        benchmark::DoNotOptimize(chunk_store_publish_stale(store));
    }
    chunk_store_destroy(store);
}
BENCHMARK(BM_StorePublishStale10k)->ArgName("changed")->Arg(0)->Arg(1);
