// LOD cache under threads: eight workers build, publish, acquire and read
// records while the main thread trims around a moving centre and changes the
// budget; every record read is whole and of the key asked for, and the cache
// ends consistent with nothing leaked.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/platform.h"
#include "render/lod/lod.h"
#include "world/chunk.h"

namespace {

TEST(LodCacheThreads, WorkersPublishAndAcquireWhileTheMainThreadTrims)
{
    // Room for 40 records while the workers use 144 keys, so the budget can be exceeded even
    // before the main thread lowers it.
    lod_cache_t *cache = lod_cache_create(40ull * LOD_CHUNK_BASE_BYTES);
    ASSERT_NE(cache, nullptr);
    std::atomic<int> running{8};
    std::atomic<uint32_t> bad{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; w++)
        workers.emplace_back([&, w] {
            // Each worker has its own seed, so the key sequences differ between workers but are
            // the same in every run.
            uint32_t s = 1234u + (uint32_t)w;
            for (int i = 0; i < 1500; i++) {
                s = s * 1103515245u + 12345u;
                // The shifts leave values that fit a non-negative int32_t, so % 12 gives 0 to 11
                // and the coordinates run from -6 to 5. The final sweep covers exactly this range.
                int32_t x = (int32_t)(s >> 8) % 12 - 6, z = (int32_t)(s >> 16) % 12 - 6;
                if (i % 3 == 0) {
                    // A real build through the chunk path.
                    chunk_t *chunk = chunk_create(x, 0, z);
                    lod_chunk_t *held = nullptr;
                    // Another worker can publish a higher sequence for the same key between the
                    // take and the put, so a refusal is a normal result here and isn't counted as
                    // bad.
                    int r = lod_cache_chunk_put(cache, 0, chunk, lod_cache_seq_take(cache), &held);
                    if (r == LOD_PUT_PUBLISHED && (!held || held->x != x || held->z != z))
                        bad++;
                    lod_cache_chunk_release(cache, held);
                    chunk_destroy(chunk);
                } else if (i % 3 == 1) {
                    lod_chunk_t *c = lc_chunk_alloc(0, x, 0, z);
                    c->seq = lod_cache_seq_take(cache);
                    c->levels[0] = (uint8_t *)mem_calloc(lod_level_cells(1), 1);
                    lc_chunk_bytes_compute(c);
                    // The worker doesn't touch c after this call. Grid, seq and size must all be
                    // set before it, since other threads may read the record at once.
                    lc_publish(cache, c, (s >> 4) % 2 ? LC_MODE_REAL : LC_MODE_DISK, false);
                } else {
                    lod_chunk_t *c = lod_cache_chunk_acquire(cache, 0, x, 0, z);
                    if (c) {
                        // Contents are immutable once published: read them unlocked.
                        if (c->x != x || c->z != z || c->material_count != 1 ||
                            (c->levels[0] && c->levels[0][32767] != 0))
                            bad++;
                        // Gives other threads a chance to replace or trim the record while it is
                        // held. Either answer to the superseded call is then valid, so it is
                        // ignored.
                        std::this_thread::yield();
                        lod_cache_chunk_superseded(cache, c);
                        lod_cache_chunk_release(cache, c);
                    }
                }
            }
            running--;
        });
    uint32_t trims = 0;
    while (running.load() > 0) {
        int32_t center[3] = {(int32_t)(trims % 5) - 2, 0, (int32_t)(trims % 3) - 1};
        lod_cache_budget_set(cache, (10 + trims % 30) * (uint64_t)LOD_CHUNK_BASE_BYTES);
        // Every seventh trim names dimension 1, which drops all of the workers' records, as they
        // are in dimension 0. The others use radius 3 to 6 and budgets of 10 to 39 records.
        lod_cache_trim(cache, trims % 7 == 0 ? 1 : 0, center, 3 + (int32_t)(trims % 4), nullptr, nullptr);
        trims++;
    }
    for (auto &t : workers)
        t.join();
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_GT(trims, 0u);
    lod_cache_stats_t stats;
    lod_cache_stats_get(cache, &stats);
    uint64_t bytes = 0;
    uint32_t live = 0;
    for (int32_t x = -6; x < 6; x++)
        for (int32_t z = -6; z < 6; z++)
            if (lod_chunk_t *c = lod_cache_chunk_acquire(cache, 0, x, 0, z)) {
                bytes += c->bytes;
                live++;
                // The workers have finished, so this acquire must be the only reference. A higher
                // count would mean one was not given back.
                EXPECT_EQ(c->refs, 1);
                lod_cache_chunk_release(cache, c);
            }
    EXPECT_EQ(stats.live, live);
    EXPECT_EQ(stats.bytes, bytes);
    lod_cache_destroy(cache);
}

} // namespace
