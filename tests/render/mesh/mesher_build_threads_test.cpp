// The chunk mesher under threads: 8 workers mesh 64 chunks of turning
// gearboxes, claiming rotor slots, while the main thread advances the rotors
// every frame. Each chunk meshes to the same bytes whichever worker took it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "content/blocks.h"
#include "content/statuses.h"
#include "engine/platform.h"
#include "render/mesh/mesher_build.h"
#include "render/mesh/model_tables.h"
#include "render/mesh/rotors.h"
#include "tests/support/neighbourhood.h"
#include "tests/support/world_content_fixture.h"

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new world_content_env_t);

// Advances a millisecond every tenth frame and stops short of the first
// refresh, which would find no chunk store and free the slots.
std::atomic<uint64_t> g_frames{0};
uint64_t _slow_clock(void)
{
    // Integer division holds each value for ten frames: frame 25 reads 2 ms. From frame 4000 on
    // the clock stands still at 400.
    uint64_t ms = g_frames.load() / 10;
    return ms < 400 ? ms : 400;
}

// Reduces a mesh to 64 bits, so results can be compared after the mesh itself is freed. It hashes
// what the buffers hold and not their addresses, which differ from one build to the next.
uint64_t digest(const mesh_data_t &m)
{
    uint64_t h = 1469598103934665603ull;
    auto mix = [&](const void *p, size_t n) {
        const uint8_t *b = (const uint8_t *)p;
        for (size_t i = 0; i < n; i++)
            h = (h ^ b[i]) * 1099511628211ull;
    };
    for (const mesh_brick_t &b : m.bricks) {
        mix(&b.connectivity, sizeof b.connectivity);
        for (const mesh_stream_t &s : b.streams) {
            mix(&s.vertex_count, 4);
            // An empty stream adds only its zero count, so its pointers are not read.
            if (s.vertex_count)
                mix(s.vertices, s.vertex_count * sizeof(block_vertex_t));
            if (s.index_count)
                mix(s.indices, s.index_count * 4);
        }
    }
    return h;
}

TEST(MesherThreads, WorkersMeshWhileTheRotorsAdvance)
{
    shipped_world_t world;
    ASSERT_TRUE(world.start(5));
    ASSERT_TRUE(r_baked_build());
    ASSERT_TRUE(r_shapes_baked_build());
    ASSERT_TRUE(r_rotors_init());
    r_rotors_clock_set(_slow_clock);
    const uint16_t air = blocks_id_get("base:air"), stone = blocks_id_get("base:stone");
    const uint16_t gearbox = blocks_id_get("base:gearbox"), rotation = status_id_find("base:rotation");
    ASSERT_NE(gearbox, 0);
    r_mesher_empty_def_set(air);
    // Three entries per block id, filled 0, 1, 2: block 5 owns entries 15 to 17.
    std::vector<uint16_t> map(g_model_tables.block_count * 3);
    for (size_t i = 0; i < map.size(); i++)
        map[i] = (uint16_t)(i % 3);
    // 8 places of gearboxes on stone, each meshed by 8 workers: 64 chunks.
    std::vector<std::unique_ptr<neighbourhood_t>> hoods;
    for (int h = 0; h < 8; h++) {
        hoods.emplace_back(new neighbourhood_t(h, 0, 0));
        neighbourhood_t &n = *hoods.back();
        n.fill(block_word_make(air, 0, 0, CHUNK_PHASE_GAS, 256)).box(-64, -64, -64, 127, 9, 127,
                                                                     block_word_make(stone, 0, 0, 0, 256));
        for (int i = 0; i < 24; i++) {
            // 13 is odd, so i * 13 takes 24 different values modulo 64 and no two gearboxes share
            // a cell. For h = 0 and i = 5 the cell is x = 35, z = 1. The slot count at the end
            // needs all 24 to be distinct.
            int32_t x = (i * 7 + h) % 64, z = (i * 13) % 64;
            n.cell(x, 10, z, block_word_make(gearbox, 0, 0, 0, 256)).status(x, 10, z, rotation, 1.0f + i % 3);
        }
    }
    // Each job writes its own element, so the workers need no lock here.
    std::vector<uint64_t> digests(64, 0);
    std::atomic<int> next{0}, done{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; w++)
        workers.emplace_back([&] {
            // fetch_add returns the old value, so each job number goes to exactly one worker, and
            // a worker stops at its first number of 64 or more.
            for (int job; (job = next.fetch_add(1)) < 64;) {
                mesh_data_t out;
                bool ok = mesher_build_chunk(hoods[job % 8]->chunks, g_model_tables.blocks, g_model_tables.block_count,
                                             g_model_tables.shapes, g_model_tables.shape_count, map.data(), true,
                                             nullptr, nullptr, 0, ~0ull, nullptr, 0, &out);
                // 0 marks a failed build, which the check after the join rejects.
                digests[job] = ok ? digest(out) : 0;
                mesh_data_free(&out);
                // Counted on failure as well, or the main thread's loop would never end.
                done.fetch_add(1);
            }
        });
    static float gpu[ROTOR_SLOTS][4];
    uint32_t frames = 0;
    while (done.load() < 64) {
        r_rotors_frame(gpu, ROTOR_SLOTS);
        g_frames.fetch_add(1);
        frames++;
        std::this_thread::yield();
    }
    // The workers hold references to this function's locals, so they must finish before the
    // digests are read and the locals go away.
    for (std::thread &t : workers)
        t.join();
    EXPECT_GT(frames, 0u);
    for (int job = 0; job < 64; job++) {
        EXPECT_NE(digests[job], 0u);
        // Jobs that are equal modulo 8 share a neighbourhood: job 19 must match job 3.
        EXPECT_EQ(digests[job], digests[job % 8]) << "chunk " << job;
    }
    // Every turning gearbox holds a main slot and one for its side port.
    uint32_t used = 0;
    // Eight builds of one gearbox must share its slots: 8 * 24 * 2 is 384, where a fresh claim per
    // build would give 3072.
    for (uint16_t i = 1; i < ROTOR_SLOTS; i++)
        used += r_rotor_slot_get(i, nullptr);
    EXPECT_EQ(used, 8u * 24u * 2u);
    r_rotors_shutdown();
    r_rotors_clock_set(nullptr);
    r_mesher_empty_def_set(0);
    r_shapes_baked_destroy();
    r_baked_destroy();
}

} // namespace
