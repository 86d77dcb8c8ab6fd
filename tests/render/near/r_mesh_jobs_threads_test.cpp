// Mesh jobs under concurrency: eight split jobs at once on a four-thread
// pool, their brick tasks interleaved, each merging the same mesh as a whole
// job of the same chunk; the finished-job list taken while workers push.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "content/blocks.h"
#include "engine/platform.h"
#include "engine/threads.h"
#include "render/mesh/mesher_solid.h"
#include "render/mesh/model_tables.h"
#include "render/mesh/rotors.h"
#include "render/world/r_chunks.h"
#include "render/world/r_mesh_jobs.h"
#include "tests/support/neighbourhood.h"
#include "tests/support/world_content_fixture.h"

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new world_content_env_t);

// The jobs find their slots through pointers into this vector, so it is filled with all nine slots
// before the first job starts; a later push_back could move the elements and leave those pointers
// dangling.
std::vector<r_chunk_slot_t> g_slots;
// Filled by install without a lock, so reaping has to stay on the test's own thread.
std::map<int32_t, std::vector<block_vertex_t>> g_meshes; // by job x: merged material 0

// Matches all three coordinates exactly: with the slots made below, {3, 0, 0} finds the fourth one
// and {3, 1, 0} gives null.
r_chunk_slot_t *find_slot(const int32_t pos[3])
{
    for (auto &s : g_slots)
        if (s.x == pos[0] && s.y == pos[1] && s.z == pos[2])
            return &s;
    return nullptr;
}
void install(r_chunk_slot_t *, r_mesh_job_t *job)
{
    const r_mesh_merged_t &g = job->merged[0];
    // Copies the vertices out, so the comparison at the end does not depend on the job's memory.
    g_meshes[job->x].assign(g.vertices, g.vertices + g.vertex_count);
}

TEST(MeshJobsThreads, SplitJobsAtOnceMergeWhatAWholeJobMerges)
{
    shipped_world_t world;
    ASSERT_TRUE(world.start(3));
    ASSERT_TRUE(r_baked_build());
    ASSERT_TRUE(r_shapes_baked_build());
    ASSERT_TRUE(r_rotors_init());
    uint16_t air = blocks_id_get("base:air");
    r_mesher_empty_def_set(air);
    std::vector<uint16_t> map(g_model_tables.block_count * 3, 0);
    const uint8_t variants[1] = {0};
    const r_mesh_tables_t tables = {g_model_tables.blocks, g_model_tables.block_count, g_model_tables.shapes,
                                    g_model_tables.shape_count, map.data(), nullptr, variants, 1};
    r_mesh_tables_set(&tables);
    r_near_ops_t ops = {};
    ops.slot_find = find_slot;
    ops.slot_install = install;
    r_near_ops_set(&ops);
    ASSERT_TRUE(r_mesh_jobs_init());
    thread_pool_t *pool = thread_pool_create(4);
    ASSERT_NE(pool, nullptr);
    r_mesh_jobs_pool_set(pool);

    neighbourhood_t n;
    n.fill_chunk(0, 0, 0, block_word_make(air, 0, 0, CHUNK_PHASE_GAS, 256));
    uint64_t stone = block_word_make(blocks_id_get("base:stone"), 0, 0, CHUNK_PHASE_SOLID, 256);
    n.box(0, 0, 0, 63, 3, 63, stone).box(20, 4, 20, 40, 50, 22, stone).box(5, 30, 5, 60, 31, 60, stone);
    // Every job gets the same chunks and settings and differs only in x, so any difference between
    // the meshes comes from how the job was run.
    auto job_of = [&](int32_t x) {
        auto *job = (r_mesh_job_t *)mem_calloc(1, sizeof(r_mesh_job_t));
        memcpy(job->chunks, n.chunks, sizeof job->chunks);
        job->x = x;
        job->ao = 1;
        job->bricks = R_ALL_BRICKS;
        return job;
    };
    for (int32_t x = 0; x <= 8; x++) {
        r_chunk_slot_t s = {};
        s.x = x;
        g_slots.push_back(s);
    }
    // The reference mesh: this job runs whole on the calling thread, and the reap hands its result
    // to install under key 0.
    r_mesh_jobs_in_flight_add();
    r_mesh_job_run(job_of(0));
    r_mesh_reap();
    // An empty reference would let the comparisons below pass without checking a vertex.
    ASSERT_FALSE(g_meshes[0].empty());
    for (int32_t x = 1; x <= 8; x++) {
        // Counted before the submit, so the wait loop cannot see zero while a job is still queued.
        r_mesh_jobs_in_flight_add();
        ASSERT_TRUE(thread_pool_submit(pool, r_mesh_prep_run, job_of(x)));
    }
    // Reap while the workers finish: at most six installs a frame.
    uint64_t until = time_monotonic_ms_get() + 60000;
    // The 60 second limit turns a lost job into a failed count below instead of a hang.
    while (r_mesh_jobs_in_flight() > 0 && time_monotonic_ms_get() < until)
        r_mesh_reap();
    thread_pool_destroy(pool);
    r_mesh_jobs_pool_set(nullptr);
    EXPECT_EQ(r_mesh_jobs_in_flight(), 0u);
    for (int32_t x = 1; x <= 8; x++) {
        // The sizes must agree first, because memcmp reads the reference's length from both
        // buffers.
        ASSERT_EQ(g_meshes[x].size(), g_meshes[0].size()) << x;
        EXPECT_EQ(memcmp(g_meshes[x].data(), g_meshes[0].data(), g_meshes[0].size() * sizeof(block_vertex_t)), 0)
            << x;
    }
    r_mesh_jobs_shutdown();
    // ops, map and variants are locals of this test, so the settings made from them are cleared
    // before it returns.
    r_near_ops_set(nullptr);
    r_mesh_tables_set(nullptr);
    r_rotors_shutdown();
    r_mesher_empty_def_set(0);
    r_shapes_baked_destroy();
    r_baked_destroy();
}

} // namespace
