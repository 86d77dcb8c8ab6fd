// Near-chunk streaming: the radius and chunk arithmetic, the bricks an edit
// marks, the dispatch limits on a real worker pool, the revision throttle and
// the sky-roof recheck of a new chunk; over a real chunk store with the
// shipped content's models, slots through in-memory near ops.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "content/blocks.h"
#include "engine/threads.h"
#include "render/mesh/mesher_solid.h"
#include "render/mesh/model_tables.h"
#include "render/mesh/rotors.h"
#include "render/world/r_bricks.h"
#include "render/world/r_chunks.h"
#include "render/world/r_chunks_stream.h"
#include "render/world/r_cull.h"
#include "render/world/r_mesh_jobs.h"
#include "world/chunk.h"
#include "world/chunk_snapshot.h"
#include "world/chunk_store.h"
#include "tests/support/neighbourhood.h"
#include "tests/support/world_content_fixture.h"

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new world_content_env_t);

// The radius follows the distance between a floor of 1, which also takes 0 and negative distances,
// and a cap of 2, so 5 gives 2.
TEST(StreamMath, RadiusAndChunkOfACell)
{
    const std::pair<int64_t, int32_t> radii[] = {{0, 1}, {-3, 1}, {1, 1}, {2, 2}, {5, 2}};
    for (auto [distance, radius] : radii) {
        EXPECT_EQ(r_mesh_radius_of(distance), radius) << distance;
    }
    // Cells map to chunks of 64 by rounding down, not towards zero: -65 / 64 is about -1.02 and
    // must give -2, where plain integer division would give -1. The two extremes check that the
    // arithmetic does not overflow: INT32_MIN / 64 is exactly -33554432.
    const std::pair<int32_t, int32_t> chunks[] = {
        {-1, -1}, {-64, -1}, {-65, -2}, {63, 0}, {64, 1}, {0, 0}, {INT32_MIN, -33554432}, {INT32_MAX, 33554431},
    };
    for (auto [cell, chunk] : chunks) {
        EXPECT_EQ(r_block_to_chunk(cell), chunk) << cell;
    }
}

// The ops below hand out raw pointers into this vector, so it must not reallocate while a test or
// the streaming code holds one.
std::vector<r_chunk_slot_t> g_slots;
chunk_store_t *g_store;
uint64_t g_now;
bool g_motion;

// Linear search by chunk position; null means that the chunk has no slot.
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
// What the last install saw of its job.
bool g_split;
// Copies taken at install time, so the tests can still check them once the job itself is done
// with.
uint64_t g_job_bricks;
std::vector<ms_moving_cell_t> g_job_motions;
uint8_t g_job_tint;
// Takes the place of a real install: it records the job and builds no geometry. Setting idle is
// the one change to the slot; without it the slot would stay busy and could not be dispatched
// again. A non-zero start_us is read as the mark of a split job.
void no_install(r_chunk_slot_t *slot, r_mesh_job_t *job)
{
    g_split = job->start_us != 0;
    g_job_bricks = job->bricks;
    g_job_motions.assign(job->motion_cells, job->motion_cells + job->motion_count);
    g_job_tint = job->tint_slot;
    slot->idle = 1;
}
// New slots start idle and in need of a remesh, so a chunk that the update discovers can be
// dispatched. The returned pointer holds only while the vector stays within its reserved capacity.
r_chunk_slot_t *add_slot(const int32_t pos[3])
{
    r_chunk_slot_t s = {};
    s.x = pos[0], s.y = pos[1], s.z = pos[2];
    s.idle = 1;
    s.needs_remesh = 1;
    g_slots.push_back(s);
    return &g_slots.back();
}
chunk_store_t *get_store(void)
{
    return g_store;
}
// The injected clock: time stands still until a test moves g_now, which makes the throttle and
// recheck intervals exact.
uint64_t now_ms(void)
{
    return g_now;
}
// Gives the same answer for every chunk, so g_motion switches the whole world between moving and
// still.
bool motion_pending(const int32_t *, uint32_t)
{
    return g_motion;
}

// Content, baked models and rotors are built once for the suite, while the store, the worker pool,
// the job system and the ops are new for each test. Tests put chunks and slots, call
// r_chunks_update, then wait for the pool and reap before they read what no_install recorded.
class Stream : public testing::Test {
protected:
    static shipped_world_t *world;
    static std::vector<uint16_t> *map;
    static uint64_t stone, air;
    thread_pool_t *pool = nullptr;

    static void SetUpTestSuite()
    {
        world = new shipped_world_t();
        // The content has to be loaded first: the bakes and the block id lookups below depend on
        // it.
        ASSERT_TRUE(world->start(3));
        ASSERT_TRUE(r_baked_build());
        ASSERT_TRUE(r_shapes_baked_build());
        stone = block_word_make(blocks_id_get("base:stone"), 0, 0, CHUNK_PHASE_SOLID, 256);
        air = block_word_make(blocks_id_get("base:air"), 0, 0, CHUNK_PHASE_GAS, 256);
        r_mesher_empty_def_set(blocks_id_get("base:air"));
        // Sized from the baked block count, so it can only be made after r_baked_build. SetUp
        // passes its data pointer to the mesh tables, so it has to outlive every test.
        map = new std::vector<uint16_t>(g_model_tables.block_count * 3, 0);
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
        // Clearing a vector keeps its capacity, so the tests that empty g_slots between cases
        // still have this room.
        g_slots.reserve(512); // slot pointers stay valid while a test adds slots
        g_now = 1000;
        g_motion = false;
        g_store = chunk_store_create();
        ASSERT_NE(g_store, nullptr);
        const r_near_ops_t near = {find_slot, all_slots, nullptr, no_install};
        r_near_ops_set(&near);
        const r_mesh_tables_t tables = {g_model_tables.blocks, g_model_tables.block_count, g_model_tables.shapes,
                                        g_model_tables.shape_count, map->data(), nullptr, nullptr, 0};
        r_mesh_tables_set(&tables);
        r_bricks_models_set(g_model_tables.blocks, g_model_tables.block_count, g_model_tables.shapes,
                            g_model_tables.shape_count);
        ASSERT_TRUE(r_mesh_jobs_init());
        pool = thread_pool_create(2);
        ASSERT_NE(pool, nullptr);
        // The two null entries are the motion list and the tint lookup, which only the last test
        // supplies.
        const r_stream_ops_t ops = {get_store, motion_pending, nullptr, nullptr, add_slot, now_ms};
        r_stream_begin(&ops, pool, nullptr);
        const int32_t origin[3] = {0, 0, 0};
        // Distances are measured from this chunk, so with the camera at the origin a slot's x
        // alone orders the rows of slots used below.
        r_stream_camera_chunk_set(origin);
        r_cull_reset();
    }
    void TearDown() override
    {
        // The pool goes first, so that no worker is left running when the jobs, slots, store and
        // model tables it may use are taken down.
        thread_pool_destroy(pool);
        r_mesh_jobs_shutdown();
        r_stream_end();
        r_cull_reset();
        // A slot holds its brick cache by plain pointer, which clearing the vector would not
        // release.
        for (auto &s : g_slots)
            r_mesh_brick_cache_free(s.brick_cache);
        g_slots.clear();
        chunk_store_destroy(g_store);
        g_store = nullptr;
        r_sky_block_mask_cache_clear();
        r_bricks_models_set(nullptr, 0, nullptr, 0);
        r_mesh_tables_set(nullptr);
        r_near_ops_set(nullptr);
    }
    // Fills the chunk and sets the stones, given in chunk-local cells, before the store gets it.
    // Later edits go through the pointer that the store returns.
    static chunk_t *put(int32_t x, int32_t y, int32_t z, uint64_t word,
                        std::initializer_list<std::tuple<int, int, int>> stones = {})
    {
        chunk_t *c = chunk_create(x, y, z);
        chunk_void_fill(c, word);
        for (auto [cx, cy, cz] : stones)
            chunk_block_set(c, (uint32_t)cx, (uint32_t)cy, (uint32_t)cz, stone);
        return chunk_store_put(g_store, c);
    }
    // Clears the remesh flag that add_slot sets, so a flag seen later was raised by the code under
    // test or by the test itself.
    static r_chunk_slot_t &slot(int32_t x, int32_t y, int32_t z, bool idle, bool meshed)
    {
        const int32_t pos[3] = {x, y, z};
        r_chunk_slot_t *s = add_slot(pos);
        s->idle = idle;
        s->needs_remesh = 0;
        s->meshed = meshed;
        return *s;
    }
    // A slot is busy from its dispatch until no_install marks it idle again, so right after an
    // update this counts the dispatched slots.
    static uint32_t busy_count()
    {
        uint32_t n = 0;
        for (const auto &s : g_slots)
            n += s.idle ? 0 : 1;
        return n;
    }
};

shipped_world_t *Stream::world = nullptr;
std::vector<uint16_t> *Stream::map = nullptr;
uint64_t Stream::stone = 0, Stream::air = 0;

// Expected dirty bricks by chunk position; a chunk that is not listed must stay untouched.
typedef std::map<std::tuple<int, int, int>, uint64_t> marks_t;

uint64_t bits(std::initializer_list<std::tuple<int, int, int>> list)
{
    uint64_t m = 0;
    for (auto [x, y, z] : list)
        m |= r_brick_bit(x, y, z);
    return m;
}

TEST_F(Stream, EditsMarkTheBricksTheyTouch)
{
    struct edit_case_t {
        const char *name;
        int32_t cell[3];
        std::vector<std::tuple<int, int, int>> stones; // in chunk (0, 0, 0)
        marks_t want;
    };
    // Bricks are 16 cells wide, so cell 20 lies in brick 1 on each axis. With nothing above it,
    // the edit is expected to mark bricks 0 to 2 on x and z, and its own layer and the one below
    // on y: 3 * 3 * 2 = 18 bricks.
    uint64_t open_sky = 0;
    for (int y = 0; y <= 1; y++)
        for (int z = 0; z <= 2; z++)
            for (int x = 0; x <= 2; x++)
                open_sky |= r_brick_bit(x, y, z);
    // Under a stone the same edit marks only its own brick and the one beneath. At a corner,
    // bricks that share a face with the cell join in: cell 16 is the first of brick 1, so 15 on
    // each axis adds brick 0. At cell 0 that step leaves the chunk and lands in brick 3 of three
    // neighbours, while the diagonal chunks stay clean.
    const std::vector<edit_case_t> cases = {
        {"open sky", {20, 20, 20}, {}, {{{0, 0, 0}, open_sky}}},
        {"covered", {20, 20, 20}, {{20, 40, 20}}, {{{0, 0, 0}, bits({{1, 0, 1}, {1, 1, 1}})}}},
        {"a chunk corner",
         {0, 0, 0},
         {{0, 10, 0}},
         {{{0, 0, 0}, bits({{0, 0, 0}})},
          {{-1, 0, 0}, bits({{3, 0, 0}})},
          {{0, -1, 0}, bits({{0, 3, 0}})},
          {{0, 0, -1}, bits({{0, 0, 3}})}}},
        {"brick corners inside the chunk",
         {16, 16, 16},
         {{16, 50, 16}},
         {{{0, 0, 0}, bits({{1, 1, 1}, {0, 1, 1}, {1, 0, 1}, {1, 1, 0}})}}},
    };
    for (const auto &c : cases) {
        // Marks add up in a slot, so each case starts with new slots and chunks. The chunk above
        // is plain air, which leaves the listed stones as the only cover.
        g_slots.clear();
        chunk_store_remove(g_store, 0, 0, 0);
        chunk_store_remove(g_store, 0, 1, 0);
        chunk_t *centre = put(0, 0, 0, air);
        for (auto [x, y, z] : c.stones)
            chunk_block_set(centre, (uint32_t)x, (uint32_t)y, (uint32_t)z, stone);
        put(0, 1, 0, air);
        for (int y = -1; y <= 1; y++)
            for (int z = -1; z <= 1; z++)
                for (int x = -1; x <= 1; x++)
                    slot(x, y, z, true, true);
        r_chunk_remesh_cell(c.cell[0], c.cell[1], c.cell[2]);
        // All 27 slots are checked, so a mark that spreads too far fails as surely as a missing
        // one. The urgent and remesh flags must go together with a non-empty mask.
        for (const auto &s : g_slots) {
            auto it = c.want.find({s.x, s.y, s.z});
            uint64_t want = it == c.want.end() ? 0 : it->second;
            EXPECT_EQ(s.dirty_bricks, want) << c.name << " at " << s.x << "," << s.y << "," << s.z;
            EXPECT_EQ(s.urgent, want ? 1 : 0) << c.name;
            EXPECT_EQ(s.needs_remesh, want ? 1 : 0) << c.name;
        }
    }
}

// Forty waiting slots exceed both limits, so the count dispatched in one update is the limit
// itself.
TEST_F(Stream, OneFrameDispatchesSixteenInViewAndTwoOutOfView)
{
    struct dispatch_case_t {
        const char *name;
        bool out_of_view;
        uint32_t want;
    };
    const dispatch_case_t cases[] = {{"in view", false, 16}, {"out of view", true, 2}};
    for (const auto &c : cases) {
        for (int i = 0; i < 40; i++)
            put(10 + i, 0, 0, air);
        g_slots.clear();
        for (int i = 0; i < 40; i++)
            slot(10 + i, 0, 0, true, false).needs_remesh = 1;
        // The in-view case runs no cull: after a reset, slots are not held to be out of view.
        if (c.out_of_view) {
            // The identity's frustum: a unit box at the origin, far from every slot.
            r_cull_view_t v = {};
            // Indices 0, 5, 10 and 15 are the diagonal of the 4 x 4 matrix.
            for (int k = 0; k < 4; k++)
                v.view_proj[5 * k] = 1.0f;
            v.radius = 1;
            v.cave_off = 1;
            r_scene_cull(&v, nullptr);
        }
        uint32_t before = r_mesh_jobs_in_flight();
        r_chunks_update();
        EXPECT_EQ(r_mesh_jobs_in_flight() - before, c.want) << c.name;
        EXPECT_EQ(busy_count(), c.want) << c.name;
        // The nearest go first.
        for (uint32_t i = 0; i < 40; i++) {
            // Slot i stands at x 10 + i, so index order is distance order and exactly the first
            // c.want slots must be busy.
            EXPECT_EQ(g_slots[i].idle, i < c.want ? 0u : 1u) << c.name << " " << i;
        }
        // Workers must finish before the reap can install their jobs; this way no job is left over
        // when the next case clears the slots.
        thread_pool_wait(pool);
        r_mesh_reap();
        r_cull_reset();
    }
}

TEST_F(Stream, RevisionsAreThrottledUnlessBlocksMove)
{
    for (bool moving : {false, true}) {
        g_motion = moving;
        g_slots.clear();
        chunk_store_remove(g_store, 5, 0, 0);
        chunk_t *c = put(5, 0, 0, air);
        r_chunk_slot_t &s = slot(5, 0, 0, false, true); // busy: never dispatched here
        // With all neighbours marked as seen, a neighbour recheck cannot raise the flag and spoil
        // the count.
        s.neighbours = R_NEIGHBOURS_ALL;
        uint32_t remeshes = 0;
        for (int frame = 0; frame < 20; frame++) {
            g_now = 5000 + (uint64_t)frame * 50;
            // Each frame edits another cell, so there is a new revision every time. Clearing the
            // flag before the update makes the sum count the frames that asked for a remesh.
            chunk_block_set(c, (uint32_t)frame, 1, 1, stone);
            chunk_store_publish_stale(g_store);
            s.needs_remesh = 0;
            r_chunks_update();
            remeshes += s.needs_remesh;
        }
        // One second of frames 50 ms apart: at 0, 250, 500 and 750 ms.
        EXPECT_EQ(remeshes, moving ? 20u : 4u) << moving;
    }
}

TEST_F(Stream, ANewChunkRoofsTheMeshedChunksBelow)
{
    const int32_t camera[3] = {0, 5, 0};
    r_stream_camera_chunk_set(camera);
    // (The chunk just below is a border neighbour: the arrival's own first
    // remesh marks it anyway, so it tells nothing here.)
    put(0, 5, 0, air, {{24, 24, 24}});
    // The roof scout reads from 2 to 18 chunks above a chunk, in the 3 x 3 columns around it. The
    // arrival at y 5 therefore matters from 5 - 2 = 3 down to 5 - 18 = -13; -14 is one too low,
    // and an x or z offset of 2 is outside the columns.
    const std::tuple<int, int, int, bool> below[] = {
        {0, 3, 0, true}, {0, -13, 0, true}, {1, 3, 1, true}, {-1, 0, -1, true},
        {0, -14, 0, false}, {2, 3, 0, false}, {0, -13, 2, false},
    };
    // These slots are busy, so no dispatch can consume the flag before it is checked.
    for (auto [x, y, z, want] : below)
        slot(x, y, z, false, true);
    r_chunks_update();
    for (auto [x, y, z, want] : below) {
        const int32_t pos[3] = {x, y, z};
        EXPECT_EQ(find_slot(pos)->needs_remesh, want ? 1 : 0) << x << "," << y << "," << z;
    }
    const int32_t arrived[3] = {0, 5, 0};
    // The test never added this slot: the update has to create it through add_slot when it finds
    // the chunk in the store.
    ASSERT_NE(find_slot(arrived), nullptr);
}

TEST_F(Stream, EightDirtyBricksSplitTheJob)
{
    chunk_t *c = put(3, 0, 0, air, {{1, 1, 1}});
    const std::pair<int, bool> cases[] = {{7, false}, {8, true}, {64, true}};
    for (auto [dirty, split] : cases) {
        g_slots.clear();
        r_chunk_slot_t &s = slot(3, 0, 0, true, true);
        s.brick_cache = (mesh_brick_t *)mem_calloc(64, sizeof(mesh_brick_t));
        // Shifting a 64-bit one by 64 is undefined, so the full mask is a case of its own. For 7
        // the result is 127, bits 0 to 6.
        s.dirty_bricks = dirty == 64 ? R_ALL_BRICKS : (1ull << dirty) - 1;
        s.needs_remesh = 1;
        // Neighbours and revision are set as up to date, so the update has no other cause to add
        // bricks and the job must carry exactly the dirty ones.
        s.neighbours = R_NEIGHBOURS_ALL;
        s.revision = (int32_t)chunk_snapshot_revision_get(c);
        // Starts at the wrong answer, so the check fails if no install ran.
        g_split = !split;
        r_chunks_update();
        EXPECT_EQ(s.idle, 0u) << dirty;
        thread_pool_wait(pool);
        r_mesh_reap();
        EXPECT_EQ(g_split, split) << dirty;
        EXPECT_EQ(__builtin_popcountll(g_job_bricks), dirty);
    }
}

TEST_F(Stream, ANewNeighbourRemeshesTheWholeChunkAtTheNextRecheck)
{
    chunk_t *c = put(3, 0, 0, air);
    r_chunk_slot_t &s = slot(3, 0, 0, true, true);
    s.revision = (int32_t)chunk_snapshot_revision_get(c);
    // Bit 13 is the chunk itself, the middle of the 27 in its 3 x 3 x 3 block; bit 14 is the
    // neighbour at +x.
    s.neighbours = 1u << 13;
    g_now = 1000;
    r_chunks_update(); // the first recheck: nothing new
    EXPECT_EQ(s.idle, 1u);
    put(4, 0, 0, air);
    // The recheck at 1000 makes the next one due at 1200, so at 1199 the new neighbour must still
    // go unnoticed.
    g_now = 1199;
    r_chunks_update();
    EXPECT_EQ(s.idle, 1u);
    EXPECT_EQ(s.neighbours, 1u << 13);
    g_now = 1200;
    r_chunks_update();
    EXPECT_EQ(s.neighbours, (1u << 13) | (1u << 14));
    EXPECT_EQ(s.idle, 0u); // dispatched
    thread_pool_wait(pool);
    r_mesh_reap();
}

// The motions are out of cell order and the third lies outside the chunk, so the job must filter,
// sort and convert to local cells. They are copied to the heap because the local array ends with
// the call.
uint32_t three_motions(const int32_t pos[3], r_motion_t **out)
{
    // Chunk (3, 0, -1): cells 192..255 on x, -64..-1 on z; one motion elsewhere.
    EXPECT_EQ(pos[0], 3);
    const r_motion_t motions[] = {
        {200, 10, -1, 1, 7, 40}, {192, 0, -64, 2, 9, 30}, {100, 10, -1, 1, 1, 20}, {193, 0, -64, 1, 3, 10},
    };
    *out = (r_motion_t *)mem_alloc(sizeof motions);
    memcpy(*out, motions, sizeof motions);
    return 4;
}
// Only the exact middle of chunk (3, 0, -1) gives 9: 3 * 64 + 32 = 224 and -64 + 32 = -32. Both
// are exact in a double, so comparing with == is reliable.
uint8_t tint_of(double x, double z)
{
    return x == 224.0 && z == -32.0 ? 9 : 1;
}

TEST_F(Stream, JobsCarryTheChunksMotionsAndTint)
{
    const r_stream_ops_t ops = {get_store, motion_pending, three_motions, tint_of, add_slot, now_ms};
    // Begins again with the full set of ops, replacing those from SetUp that had no motions or
    // tint.
    r_stream_begin(&ops, pool, nullptr);
    chunk_t *c = put(3, 0, -1, air);
    r_chunk_slot_t &s = slot(3, 0, -1, true, true);
    s.revision = (int32_t)chunk_snapshot_revision_get(c);
    s.neighbours = R_NEIGHBOURS_ALL;
    s.needs_remesh = 1;
    r_chunks_update();
    thread_pool_wait(pool);
    r_mesh_reap();
    ASSERT_EQ(g_job_motions.size(), 3u);
    // A cell index is x + 64 * z + 4096 * y in local cells. World cell (200, 10, -1) becomes x 200
    // - 192 = 8, z -1 + 64 = 63 and y 10, which is 45000 and so comes last.
    const uint32_t cells[] = {0, 1, 8 + 63 * 64 + 10 * 4096};
    const uint8_t data[] = {9, 3, 7};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(g_job_motions[i].cell, cells[i]) << i;
        EXPECT_EQ(g_job_motions[i].data, data[i]) << i;
    }
    EXPECT_EQ(g_job_tint, 9);
}

} // namespace
