// Mesh jobs: the per-frame install budget of the reaping, failed and split
// jobs on a real worker pool, the merge of remeshed bricks with the cached
// ones over chunks of the shipped content, and the drain report. Slots and
// installs go through in-memory near ops.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "content/blocks.h"
#include "engine/platform.h"
#include "engine/threads.h"
#include "render/mesh/mesher_build.h"
#include "render/mesh/model_tables.h"
#include "render/mesh/rotors.h"
#include "render/world/r_chunks.h"
#include "render/world/r_mesh_jobs.h"
#include "tests/support/log_capture.h"
#include "tests/support/neighbourhood.h"
#include "tests/support/world_content_fixture.h"

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new world_content_env_t);

std::vector<r_chunk_slot_t> g_slots;
std::vector<int32_t> g_installed; // job x in install order
// What the last install saw.
uint32_t g_offsets[MESH_MATERIALS][65];
std::vector<block_vertex_t> g_vertices[MESH_MATERIALS];
std::vector<uint32_t> g_indices[MESH_MATERIALS];
bool g_positions_match;

r_chunk_slot_t *find_slot(const int32_t pos[3])
{
    for (auto &s : g_slots)
        if (s.x == pos[0] && s.y == pos[1] && s.z == pos[2])
            return &s;
    return nullptr;
}
r_chunk_slot_t *all_slots(uint32_t *count)
{
    *count = (uint32_t)g_slots.size();
    return g_slots.data();
}
// Plays the renderer's install: it hands the mesh results to the slot and copies the buffers into
// globals, because the tests look at them after the reap, when the job is no longer theirs to
// read. Each install overwrites the previous copy.
void install(r_chunk_slot_t *slot, r_mesh_job_t *job)
{
    r_mesher_install_count();
    g_installed.push_back(job->x);
    // The slot owns its cache, so the old one is freed before the job's replaces it. Clearing the
    // job's pointer afterwards leaves the slot as sole owner; otherwise both would refer to the
    // same memory.
    r_mesh_brick_cache_free(slot->brick_cache);
    slot->brick_cache = job->brick_cache;
    job->brick_cache = nullptr;
    slot->skylit_bricks = job->skylit_bricks;
    memcpy(slot->brick_links, job->brick_links, sizeof slot->brick_links);
    slot->meshed = 1;
    memcpy(g_offsets, job->brick_offsets, sizeof g_offsets);
    g_positions_match = true;
    for (uint32_t m = 0; m < MESH_MATERIALS; m++) {
        const r_mesh_merged_t &g = job->merged[m];
        g_vertices[m].clear();
        g_indices[m].clear();
        // Fake jobs carry an index count but no buffers; skipping them here avoids reading through
        // null. The vectors are already cleared, so nothing from an earlier install remains.
        if (!g.vertices || !g.indices)
            continue;
        g_vertices[m].assign(g.vertices, g.vertices + g.vertex_count);
        g_indices[m].assign(g.indices, g.indices + g.index_count);
        // A separate position stream, where present, must repeat position and motion of the full
        // vertices in the same order. One mismatch clears the flag for the whole install.
        if (job->positions[m])
            for (uint32_t v = 0; v < g.vertex_count; v++)
                g_positions_match &= memcmp(job->positions[m][v].pos, g.vertices[v].pos, 12) == 0 &&
                                      job->positions[m][v].motion == g.vertices[v].motion;
    }
}

class MeshJobs : public testing::Test {
protected:
    static shipped_world_t *world;
    static std::vector<uint16_t> *map;
    static uint16_t stone, air;
    static const uint8_t variants[4];

    static void SetUpTestSuite()
    {
        // The content has to be loaded first: the baking, the block ids and the size of the map
        // all depend on it. TearDownTestSuite undoes these steps in reverse.
        world = new shipped_world_t();
        ASSERT_TRUE(world->start(3));
        ASSERT_TRUE(r_baked_build());
        ASSERT_TRUE(r_shapes_baked_build());
        stone = blocks_id_get("base:stone");
        air = blocks_id_get("base:air");
        r_mesher_empty_def_set(air);
        // Three entries per block, filled with 0, 1 and 2 for all blocks alike. The tables set in
        // SetUp point into this vector, so it must neither be resized nor freed while a test runs.
        map = new std::vector<uint16_t>(g_model_tables.block_count * 3);
        for (uint32_t id = 0; id < g_model_tables.block_count; id++) {
            (*map)[id * 3] = 0;
            (*map)[id * 3 + 1] = 1;
            (*map)[id * 3 + 2] = 2;
        }
        ASSERT_TRUE(r_rotors_init());
    }
    static void TearDownTestSuite()
    {
        r_rotors_shutdown();
        r_mesher_empty_def_set(0);
        r_shapes_baked_destroy();
        r_baked_destroy();
        delete map;
        delete world;
    }
    void SetUp() override
    {
        g_slots.clear();
        g_installed.clear();
        const r_near_ops_t ops = {find_slot, all_slots, nullptr, install};
        r_near_ops_set(&ops);
        const r_mesh_tables_t tables = {g_model_tables.blocks, g_model_tables.block_count, g_model_tables.shapes,
                                        g_model_tables.shape_count, map->data(), nullptr, variants, 4};
        r_mesh_tables_set(&tables);
        ASSERT_TRUE(r_mesh_jobs_init());
    }
    void TearDown() override
    {
        // The failing brick is a global that outlives the test setting it; -1 matches no brick, so
        // the following tests mesh normally.
        g_mesher_fail_brick.store(-1);
        r_mesh_jobs_shutdown();
        r_mesh_tables_set(nullptr);
        r_near_ops_set(nullptr);
        // Caches that were installed or handed back belong to the slots, and r_chunk_slot_t is
        // copied as plain data, so clearing the vector alone would leak them.
        for (auto &s : g_slots)
            r_mesh_brick_cache_free(s.brick_cache);
        g_slots.clear();
    }
    // The slot starts with idle 0, as if its job were under way; reaping that job sets it to 1.
    // The reference is good until the next add_slot.
    static r_chunk_slot_t &add_slot(int32_t x)
    {
        r_chunk_slot_t s = {};
        s.x = x;
        g_slots.push_back(s);
        return g_slots.back();
    }
    // A finished ordinary or edit-lane job whose install uploads bytes.
    static r_mesh_job_t *fake_job(int32_t x, bool urgent, uint64_t bytes)
    {
        // Zeroed memory leaves the buffer pointers null, so only the count gives the job a size.
        // An index takes 4 bytes: 1 MiB becomes 262144 indices, and a request for 1 byte rounds
        // down to none.
        auto *job = (r_mesh_job_t *)mem_calloc(1, sizeof(r_mesh_job_t));
        job->x = x;
        job->urgent = urgent;
        job->ok = 1;
        job->merged[0].index_count = (uint32_t)(bytes / 4);
        return job;
    }
    static uint64_t solid(uint16_t id) { return block_word_make(id, 0, 0, CHUNK_PHASE_SOLID, 256); }
    // A job over the neighbourhood for the bricks of mask.
    static r_mesh_job_t *real_job(neighbourhood_t &n, uint64_t mask, mesh_brick_t *cache)
    {
        auto *job = (r_mesh_job_t *)mem_calloc(1, sizeof(r_mesh_job_t));
        memcpy(job->chunks, n.chunks, sizeof job->chunks);
        job->ao = 1;
        job->bricks = mask;
        job->brick_cache = cache;
        return job;
    }
};

shipped_world_t *MeshJobs::world = nullptr;
std::vector<uint16_t> *MeshJobs::map = nullptr;
uint16_t MeshJobs::stone = 0, MeshJobs::air = 0;
const uint8_t MeshJobs::variants[4] = {0, 1, 1, 1};

TEST_F(MeshJobs, ReapingKeepsTheInstallBudget)
{
    const uint64_t MiB = 1u << 20;
    struct job_spec_t {
        bool urgent;
        uint64_t bytes;
    };
    struct budget_case_t {
        const char *name;
        std::vector<job_spec_t> jobs; // in list order
        std::vector<std::vector<int32_t>> frames;
    };
    // A frame takes at most six ordinary jobs and stops once 16 MiB are accepted. The sum is
    // checked before a job is added, without its own size: 20 MiB passes at sum 0, and after 8 MiB
    // + 8 MiB - 4 a further 20 MiB still passes, but then even the smallest job waits. An urgent
    // job passes after six ordinary ones.
    const std::vector<budget_case_t> cases = {
        {"ten of 1 MiB", std::vector<job_spec_t>(10, {false, MiB}), {{0, 1, 2, 3, 4, 5}, {6, 7, 8, 9}}},
        {"20 MiB alone first", {{false, 20 * MiB}, {false, MiB}}, {{0}, {1}}},
        {"the edit lane is never held",
         {{false, MiB}, {false, MiB}, {false, MiB}, {false, MiB}, {false, MiB}, {false, MiB}, {true, 30 * MiB},
          {false, MiB}},
         {{0, 1, 2, 3, 4, 5, 6}, {7}}},
        {"16 MiB accepted holds the rest", {{false, 8 * MiB}, {false, 8 * MiB}, {false, 1}}, {{0, 1}, {2}}},
        {"one byte under 16 MiB lets one more in",
         {{false, 8 * MiB}, {false, 8 * MiB - 4}, {false, 20 * MiB}, {false, 1}},
         {{0, 1, 2}, {3}}},
    };
    for (const auto &c : cases) {
        g_slots.clear();
        for (size_t i = 0; i < c.jobs.size(); i++) {
            add_slot((int32_t)i);
            // One count for each job pushed below; reaping takes them off again, which the zero
            // after the last frame confirms.
            r_mesh_jobs_in_flight_add();
        }
        // The list is newest first: push the last one first.
        for (size_t i = c.jobs.size(); i-- > 0;)
            r_mesh_job_finished_push(fake_job((int32_t)i, c.jobs[i].urgent, c.jobs[i].bytes));
        for (size_t f = 0; f < c.frames.size(); f++) {
            // Cleared for each frame, so the comparison covers the installs of a single reap,
            // their order included.
            g_installed.clear();
            r_mesh_reap();
            EXPECT_EQ(g_installed, c.frames[f]) << c.name << ", frame " << f;
        }
        EXPECT_EQ(r_mesh_jobs_in_flight(), 0u) << c.name;
        for (const auto &s : g_slots) {
            EXPECT_EQ(s.idle, 1u) << c.name;
        }
    }
}

TEST_F(MeshJobs, AJobWithoutItsSlotIsDropped)
{
    // The only slot sits at x 1 while the job is for x 0, so the lookup finds nothing. The
    // unrelated slot must keep its dirty bricks and idle state, yet the job still leaves the
    // in-flight count.
    r_chunk_slot_t &other = add_slot(1);
    other.dirty_bricks = 5;
    r_mesh_job_t *job = fake_job(0, false, 64);
    // Gives the job a cache of its own, which no slot will take over.
    job->brick_cache = (mesh_brick_t *)mem_calloc(MESH_BRICKS, sizeof(mesh_brick_t));
    r_mesh_jobs_in_flight_add();
    r_mesh_job_finished_push(job);
    r_mesh_reap();
    EXPECT_TRUE(g_installed.empty());
    EXPECT_EQ(g_slots[0].dirty_bricks, 5u);
    EXPECT_EQ(g_slots[0].idle, 0u);
    EXPECT_EQ(r_mesh_jobs_in_flight(), 0u);
}

TEST_F(MeshJobs, AFailedBrickOfASplitJobReturnsEveryBrickToTheSlot)
{
    neighbourhood_t n;
    n.fill_chunk(0, 0, 0, block_word_make(air, 0, 0, CHUNK_PHASE_GAS, 256));
    // One stone in each requested brick: x 3 is in brick 0, x 20 in brick 1, and (40, 40, 40) in
    // brick 2 + 4 * 2 + 16 * 2 = 42.
    n.cell(3, 3, 3, solid(stone)).cell(20, 3, 3, solid(stone)).cell(40, 40, 40, solid(stone));
    const uint64_t bricks = (1ull << 0) | (1ull << 1) | (1ull << (2 + 4 * 2 + 16 * 2));
    thread_pool_t *pool = thread_pool_create(2);
    ASSERT_NE(pool, nullptr);
    // The split job hands its bricks to this pool, so it must be set before the job is submitted.
    r_mesh_jobs_pool_set(pool);
    r_chunk_slot_t &slot = add_slot(0);
    auto *cache = (mesh_brick_t *)mem_calloc(MESH_BRICKS, sizeof(mesh_brick_t));
    r_mesh_job_t *job = real_job(n, bricks, cache);
    // Fails brick 1 only; bricks 0 and 42 still mesh, which is why a single failure is counted
    // below.
    g_mesher_fail_brick.store(1);
    r_mesh_jobs_in_flight_add();
    ASSERT_TRUE(thread_pool_submit(pool, r_mesh_prep_run, job));
    // The workers write the job's fields, so they may be read only after the wait, and before
    // r_mesh_reap, which takes the job away.
    thread_pool_wait(pool);
    EXPECT_EQ(job->ok, 0);
    EXPECT_EQ(job->failures, 1);
    EXPECT_EQ(job->pending, 0);
    r_mesh_reap();
    thread_pool_destroy(pool);
    r_mesh_jobs_pool_set(nullptr);
    EXPECT_TRUE(g_installed.empty());
    // All three bricks return, not just the failed one: nothing was installed, so the two good
    // results are gone as well and have to be meshed again.
    EXPECT_EQ(slot.dirty_bricks, bricks);
    EXPECT_EQ(slot.needs_remesh, 1);
    EXPECT_EQ(slot.idle, 1u);
    // The cache goes back to the slot by the same pointer, and TearDown frees it from there.
    EXPECT_EQ(slot.brick_cache, cache);
}

TEST_F(MeshJobs, RemeshingOneBrickKeepsTheOthers)
{
    neighbourhood_t n;
    n.fill_chunk(0, 0, 0, block_word_make(air, 0, 0, CHUNK_PHASE_GAS, 256));
    // A stone cell in every fourth brick, one more in brick 5 (x 16..31, z 16..31, y 0..15).
    for (int c = 0; c < 64; c += 4)
        n.cell((c & 3) * 16 + 5, (c >> 4) * 16 + 5, ((c >> 2) & 3) * 16 + 5, solid(stone));
    n.cell(20, 3, 20, solid(stone));
    r_chunk_slot_t &slot = add_slot(0);
    r_mesh_jobs_in_flight_add();
    // Runs the job to its end on this thread, with no pool involved, and leaves it finished for
    // the reap. With no cache to draw on, all bricks are meshed.
    r_mesh_job_run(real_job(n, R_ALL_BRICKS, nullptr));
    r_mesh_reap();
    ASSERT_EQ(g_installed.size(), 1u);
    EXPECT_TRUE(g_positions_match);
    uint32_t before[65];
    // Copied because the second install overwrites the globals.
    memcpy(before, g_offsets[0], sizeof before);
    ASSERT_GT(before[64], 0u);
    const std::vector<block_vertex_t> vertices_before = g_vertices[0];

    // Also in brick 5, and at least 7 cells from its borders, so no face of a neighbouring brick
    // changes.
    n.cell(24, 8, 24, solid(stone));
    mesh_brick_t *cache = slot.brick_cache;
    // The cache moves from slot to job. If the slot kept the pointer, install would free the very
    // cache the job is handing back.
    slot.brick_cache = nullptr;
    r_mesh_jobs_in_flight_add();
    r_mesh_job_run(real_job(n, 1ull << 5, cache));
    r_mesh_reap();
    ASSERT_EQ(g_installed.size(), 2u);
    for (int i = 0; i < 64; i++) {
        // Lengths are compared rather than offsets, because a longer brick 5 shifts the start of
        // every brick after it.
        uint32_t len0 = before[i + 1] - before[i], len1 = g_offsets[0][i + 1] - g_offsets[0][i];
        if (i == 5) {
            EXPECT_GT(len1, len0);
        } else {
            EXPECT_EQ(len1, len0) << i;
        }
    }
    // Bricks before 5 kept their vertices in place.
    uint32_t kept = 0;
    for (int i = 0; i < 5; i++)
        kept += before[i + 1] - before[i];
    ASSERT_GT(kept, 0u);
    // Indices count from the start of the merged vertex buffer, so the highest one used by bricks
    // 0 to 4, plus one, gives the number of vertices that must be unchanged. Of these bricks 0 and
    // 4 hold stone.
    uint32_t max_vertex = 0;
    for (uint32_t k = 0; k < kept; k++)
        max_vertex = std::max(max_vertex, g_indices[0][k] + 1);
    EXPECT_EQ(memcmp(g_vertices[0].data(), vertices_before.data(), max_vertex * sizeof(block_vertex_t)), 0);
}

TEST_F(MeshJobs, SplitAndWholeJobsMergeTheSameMesh)
{
    neighbourhood_t n;
    n.fill_chunk(0, 0, 0, block_word_make(air, 0, 0, CHUNK_PHASE_GAS, 256));
    // Both boxes cross brick borders at multiples of 16, so the bricks meshed as separate tasks
    // have to agree where they meet.
    n.box(2, 2, 2, 40, 4, 30, solid(stone)).box(10, 30, 10, 12, 60, 50, solid(stone));
    thread_pool_t *pool = thread_pool_create(3);
    ASSERT_NE(pool, nullptr);
    r_mesh_jobs_pool_set(pool);
    add_slot(0);
    r_mesh_jobs_in_flight_add();
    r_mesh_job_run(real_job(n, R_ALL_BRICKS, nullptr));
    r_mesh_reap();
    // Saved before the second job, whose install replaces these globals.
    const std::vector<block_vertex_t> whole_v = g_vertices[0];
    const std::vector<uint32_t> whole_i = g_indices[0];
    uint32_t whole_offsets[65];
    memcpy(whole_offsets, g_offsets[0], sizeof whole_offsets);
    ASSERT_FALSE(whole_i.empty());

    r_mesh_jobs_in_flight_add();
    // The same input without a cache, now split over the pool. The result must be identical down
    // to the order of vertices, whichever worker finishes first.
    ASSERT_TRUE(thread_pool_submit(pool, r_mesh_prep_run, real_job(n, R_ALL_BRICKS, nullptr)));
    thread_pool_wait(pool);
    r_mesh_reap();
    thread_pool_destroy(pool);
    r_mesh_jobs_pool_set(nullptr);
    ASSERT_EQ(g_installed.size(), 2u);
    EXPECT_EQ(memcmp(whole_offsets, g_offsets[0], sizeof whole_offsets), 0);
    EXPECT_EQ(g_indices[0], whole_i);
    // The sizes must match before the memcmp, which would otherwise read past the shorter buffer.
    ASSERT_EQ(g_vertices[0].size(), whole_v.size());
    EXPECT_EQ(memcmp(g_vertices[0].data(), whole_v.data(), whole_v.size() * sizeof(block_vertex_t)), 0);
}

TEST_F(MeshJobs, DrainReportAfterSixteenInstalls)
{
    struct drain_case_t {
        uint32_t installs;
        uint64_t quiet_ms;
        size_t lines;
    };
    // Each neighbour of the first case misses one limit by the smallest step: 15 installs instead
    // of 16, or 999 ms of quiet instead of 1000.
    const drain_case_t cases[] = {{16, 1000, 1}, {15, 1000, 0}, {16, 999, 0}};
    for (const auto &c : cases) {
        std::string log = log_during([&] {
            // Busy from 10000 to 12500 ms, which gives the 2.5s of the message; the quiet time
            // waited afterwards is not part of it.
            r_mesh_drain_report(true, 10000);
            for (uint32_t i = 0; i < c.installs; i++)
                r_mesher_install_count();
            r_mesh_drain_report(true, 12500);
            r_mesh_drain_report(false, 12500 + c.quiet_ms);
        });
        // Runs outside the captured log, so a line written here does not count. The next case
        // starts again at 10000 and needs the previous drain closed.
        r_mesh_drain_report(false, 12500 + 5000); // closes whatever is still open
        EXPECT_EQ(count_of(log, "Mesher drained: "), c.lines) << c.installs << " " << c.quiet_ms;
        if (c.lines) {
            EXPECT_NE(log.find("Mesher drained: 16 mesh install(s) in 2.5s"), std::string::npos) << log;
        }
    }
}

} // namespace
