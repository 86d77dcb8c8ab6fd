// Far terrain without a device: the level bands and their hysteresis, slot
// keeping and removal around the camera, the per-frame limits, installs of
// finished meshes, the column table and ring walk of height requests, the
// height jobs, disk seeding order and the choice and bucket sort of draws,
// over a client session in game with a real chunk store, LOD cache, disk
// cache and far-terrain pool; uploads and requests go to recording fakes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <unistd.h>
#include <vector>

#include "client/graphics/graphics.h"
#include "engine/config.h"
#include "engine/platform.h"
#include "engine/threads.h"
#include "net/packets_conn.h"
#include "render/world/r_lod.h"
#include "render/world/r_slots_gpu.h"
#include "render/world/renderer.h"
#include "render/world/renderer_views.h"
#include "tests/client/control/control_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/world_content_fixture.h"
#include "world/chunk_store.h"

namespace {

// GoogleTest takes ownership of the environment and sets it up before the first test. Registering
// it from a static initializer works because that runs before main starts the tests.
testing::Environment *const env = testing::AddGlobalTestEnvironment(new world_content_env_t);

TEST(LodLevels, BandsFollowTheFullDetailRadius)
{
    // In this table level n ends at u = b * 2^n - 1. With b = 1, level 2 covers 2 and 3 and level
    // 5 ends at 31; with b = 2 they end at 7 and 63. Level 6 is the last, so 500 still gives 6.
    // With b = 2, u = 0 gives 0, which means no far mesh is wanted there.
    const struct {
        int32_t u, b;
        uint8_t level;
    } cases[] = {{0, 1, 1}, {1, 1, 1}, {2, 1, 2}, {3, 1, 2}, {4, 1, 3}, {31, 1, 5}, {32, 1, 6}, {500, 1, 6},
                 {0, 2, 0}, {1, 2, 1}, {3, 2, 1}, {4, 2, 2}, {7, 2, 2}, {8, 2, 3}, {63, 2, 5}, {64, 2, 6}};
    for (const auto &c : cases)
        EXPECT_EQ(rl_level_of(c.u, c.b), c.level) << "u " << c.u << " b " << c.b;
}

TEST(LodLevels, HysteresisAtRadiusTwoHoldsOneStepBothWays)
{
    // A switch needs the neighbouring distance to agree as well. Coming in at u = 3, the band is
    // already 1, but u = 4 still gives 2, so 2 stays. Going out at u = 4, the band is 2, but u = 3
    // still gives 1, so 1 stays. A camera swaying over one chunk border therefore causes no
    // remeshing.
    const struct {
        uint8_t shown;
        int32_t u;
        uint8_t wanted;
    } cases[] = {
        {2, 3, 2}, // coming in: level(4) is still 2
        {2, 2, 1}, // two steps in: switches
        {1, 4, 1}, // going out: level(3) is still 1
        {1, 5, 2}, // two steps out: switches
        {0, 3, 1}, {0, 4, 2}, // nothing shown: plain bands
        {0, 0, 0},            // inside the full-detail region
    };
    for (const auto &c : cases)
        EXPECT_EQ(rl_level_plan(c.shown, c.u, c.u, 2, 32), c.wanted) << "shown " << (int)c.shown << " u " << c.u;
    // Past the distance nothing is wanted, whatever is shown.
    EXPECT_EQ(rl_level_plan(3, 9, 9, 2, 8), 0);
    // The distance itself is inclusive: u = 8 with distance 8 still gets its plain band, 3, while
    // u = 9 above gets nothing.
    EXPECT_EQ(rl_level_plan(0, 8, 8, 2, 8), 3);
}

TEST(LodRing, EachRingVisitsItsSquareOnceAndEnds)
{
    // Three checks together prove full coverage: each position lies at Chebyshev distance r from
    // the centre (5, -3), none repeats, and their number equals the size of the ring.
    for (int32_t r = 0; r <= 6; r++) {
        std::set<std::pair<int32_t, int32_t>> seen;
        int32_t k = 0, p[2];
        for (; rl_ring_pos(5, -3, r, k, p); k++) {
            EXPECT_EQ(std::max(std::abs(p[0] - 5), std::abs(p[1] + 3)), r);
            EXPECT_TRUE(seen.insert({p[0], p[1]}).second) << "ring " << r << " k " << k;
        }
        // The ring is the square of side 2r + 1 without the one of side 2r - 1, which leaves 8r
        // columns, or 48 for r = 6. Ring 0 is the centre alone, so the formula does not hold for
        // it.
        EXPECT_EQ(k, r == 0 ? 1 : 8 * r);
    }
}

TEST(LodHeights, GroundGivesTheChunkRangeInSixtyFourBits)
{
    // Chunks are 64 blocks high and tops are exclusive. The range runs from one chunk below the
    // lowest ground up to the chunk of the highest block. For -10..130 the bottom is floor(-10 /
    // 64) - 1 = -2 and the top is floor(129 / 64) = 2. A top of 64 ends in chunk 0, while a cover
    // top of 65 reaches chunk 1. For INT32_MIN, subtracting one in 32 bits would wrap, so the sum
    // needs 64.
    const struct {
        int32_t ground_lo, ground_hi, cover;
        bool found;
        int32_t bottom, top;
    } cases[] = {
        {-10, 130, 0, true, -2, 2},
        {0, 64, 0, true, -1, 0},
        {0, 64, 65, true, -1, 1},                           // the cover reaches into the next chunk
        {INT32_MIN, INT32_MIN, 0, true, -33554433, -33554433}, // no wrap to a huge top
        {INT32_MIN, INT32_MAX, 0, true, 33554431 - 64, 33554431}, // at most 65 chunks
    };
    for (const auto &c : cases) {
        std::vector<lod_height_column_t> cols(256);
        for (size_t i = 0; i < cols.size(); i++) {
            cols[i].ground_block = 1;
            // Low and high ground alternate between columns, so the result is right only if the
            // minimum and maximum are taken over the whole array and not from one column.
            cols[i].ground_top = i % 2 ? c.ground_hi : c.ground_lo;
            cols[i].cover_block = c.cover ? 2 : 0;
            cols[i].cover_top = c.cover;
        }
        int32_t bottom = 0, top = 0;
        ASSERT_EQ(rl_height_chunk_range(cols.data(), 256, &bottom, &top), c.found);
        EXPECT_EQ(bottom, c.bottom) << c.ground_lo << ".." << c.ground_hi;
        EXPECT_EQ(top, c.top) << c.ground_lo << ".." << c.ground_hi;
    }
    std::vector<lod_height_column_t> air(256);
    int32_t b, t;
    // Columns without a ground block give no range, and the call reports this by returning false.
    // The two outputs are not read here.
    EXPECT_FALSE(rl_height_chunk_range(air.data(), 256, &b, &t));
}

// --- Over a session -------------------------------------------------------------

struct fake_gpu_t {
    // Uploads are numbered from zero and counted even when they fail. From number fail_at on they
    // are refused; the default is out of reach for these tests.
    uint32_t uploads = 0, fail_at = UINT32_MAX, frees = 0;
    std::vector<std::pair<int32_t, int32_t>> requests;
    bool refuse_requests = false;
    std::set<std::tuple<int32_t, int32_t, int32_t>> near_meshed;
} g_fake;

// The counter is raised before the handle is built, so the first buffer is 0x1001 and each handle
// is distinct and not null. These handles are only compared and counted, and no device sees them.
bool _fake_upload(uint32_t, const void *, uint64_t, VkBuffer *buffer, vk_allocation_t **alloc)
{
    if (g_fake.uploads++ >= g_fake.fail_at)
        return false;
    *buffer = (VkBuffer)(uintptr_t)(0x1000 + g_fake.uploads);
    *alloc = nullptr;
    return true;
}
// Counts buffers, not calls: a draw with a vertex and an index buffer adds two, and a null handle
// adds nothing. This lets a test tell a half-built draw from a complete one.
void _fake_free(VkBuffer a, vk_allocation_t *, VkBuffer b, vk_allocation_t *)
{
    g_fake.frees += (a ? 1 : 0) + (b ? 1 : 0);
}
bool _fake_gpu(r_session_gpu_t *)
{
    return false;
}
// A refused request is not recorded, so the list holds accepted columns only, in the order they
// were asked.
bool _fake_request(uint16_t, int32_t x, int32_t z)
{
    if (g_fake.refuse_requests)
        return false;
    g_fake.requests.push_back({x, z});
    return true;
}
uint8_t _fake_tint(double, double)
{
    return 0;
}
// Reports whether the full-detail mesh of a chunk is in place, as each test sets it up. With an
// empty set no near mesh hides a far slot.
uint8_t _fake_near(const int32_t p[3])
{
    return g_fake.near_meshed.count({p[0], p[1], p[2]}) ? 1 : 0;
}
// The initializers are positional and must follow the member order of r_lod_ops_t. The table has
// static storage because the scheduler is handed its address.
const r_lod_ops_t g_fake_ops = {_fake_upload, _fake_free, _fake_gpu, _fake_request, _fake_tint, _fake_near};

thread_pool_t *g_pool;
// Passed to the scheduler as its way of finding the pool. It reads g_pool at each call, so after
// teardown clears the pointer it yields null instead of a destroyed pool.
thread_pool_t *_test_pool(void)
{
    return g_pool;
}

class LodSession : public control_session_test_t {
protected:
    std::filesystem::path folder;
    // The settings, fakes and pool are in place before the session begins. Disk and height map
    // start switched off so that a test sees only the work it causes itself; tests of those parts
    // switch them on.
    void SetUp() override
    {
        control_session_test_t::SetUp();
        graphics_config_register();
        config_int_set("graphics.lod_distance", 8);
        config_int_set("graphics.lod_disk_mb", 0);
        config_bool_set("graphics.lod_heightmap", false);
        // The fake's state is global and outlives a test, so counts and refusals left by the
        // previous one are cleared here.
        g_fake = fake_gpu_t{};
        r_lod_ops_set(&g_fake_ops);
        g_pool = thread_pool_create(2);
        ASSERT_NE(g_pool, nullptr);
        r_lod_pool_fn_set(_test_pool);
        ASSERT_TRUE(r_lod_session_begin());
    }
    void TearDown() override
    {
        // The pool goes before the session so that no worker is left when the session state ends.
        // Clearing the pointer makes the pool function return null during the session's end.
        thread_pool_destroy(g_pool);
        g_pool = nullptr;
        r_lod_session_end();
        r_lod_pool_fn_set(nullptr);
        r_lod_ops_set(nullptr);
        // Settings are shared by the whole process, so the values changed in SetUp are set again
        // for tests that run later in the same binary.
        config_int_set("graphics.lod_distance", 32);
        config_int_set("graphics.lod_disk_mb", 1024);
        config_bool_set("graphics.lod_heightmap", true);
        if (!folder.empty())
            std::filesystem::remove_all(folder);
        control_session_test_t::TearDown();
    }
    // Runs one scheduler frame with the camera in chunk (x, y, z). b is the radius of the
    // full-detail region, which is the first input of the level bands.
    void update(int32_t x, int32_t y, int32_t z, uint16_t dim = 0, int32_t b = 1)
    {
        int32_t cc[3] = {x, y, z};
        rl_update(g_pool, cc, dim, b);
    }
    // Queues the notice that a record is ready without running a job or putting a record in the
    // cache. The slot appears only at the next update, which drains the queue.
    void done(int32_t x, int32_t y, int32_t z, uint8_t synthetic = 1, uint16_t dim = 0)
    {
        r_lod_done_t e{};
        e.dim = dim, e.x = x, e.y = y, e.z = z, e.synthetic = synthetic;
        rl_done_push(e);
    }
    // The pointer goes into the slot array. Adding or removing slots can move the elements, so
    // tests look a slot up again after each update instead of keeping the pointer.
    r_lod_slot_t *slot(int32_t x, int32_t y, int32_t z, uint16_t dim = 0)
    {
        int32_t i = rl_slot_find(dim, x, y, z);
        return i < 0 ? nullptr : &g_r_lod.slots[(size_t)i];
    }
    // A slot showing fake draws in the given buckets.
    r_lod_slot_t *shown(int32_t x, int32_t y, int32_t z, std::initializer_list<uint16_t> buckets, uint8_t level = 2)
    {
        int32_t i = rl_slot_ensure(0, x, y, z);
        r_lod_slot_t *s = &g_r_lod.slots[(size_t)i];
        // Setting wanted along with shown makes the slot look settled, so the draw tests can use
        // it without running an update first.
        s->shown = s->wanted = level;
        for (uint16_t b : buckets) {
            // Draws are appended, so a second call on the same position adds to those already
            // there. Both handles are not null, which makes each draw count as two when it is
            // freed.
            r_lod_draw_t &d = s->draws[s->draw_count++];
            d.bucket = b;
            d.index_count = 6;
            d.vertex_buffer = (VkBuffer)(uintptr_t)1;
            d.index_buffer = (VkBuffer)(uintptr_t)2;
        }
        return s;
    }
};

TEST_F(LodSession, SlotAtTheDistanceWantsItsLevelOneFurtherKeepsDrawsFiveFurtherGoes)
{
    // D = 8, keep radius 12.
    done(8, 0, 0);
    done(9, 0, 0);
    done(12, 0, 0);
    done(13, 0, 0); // beyond the keep radius: no slot
    update(0, 0, 0);
    ASSERT_NE(slot(8, 0, 0), nullptr);
    EXPECT_EQ(slot(8, 0, 0)->wanted, rl_level_of(8, 1));
    ASSERT_NE(slot(9, 0, 0), nullptr);
    EXPECT_EQ(slot(9, 0, 0)->wanted, 0);
    EXPECT_EQ(slot(13, 0, 0), nullptr);
    // The helper sets wanted to 2, so the update that follows has to bring it back to 0 while
    // leaving the draw alone.
    r_lod_slot_t *s9 = shown(9, 0, 0, {0});
    update(0, 0, 0);
    EXPECT_EQ(slot(9, 0, 0)->wanted, 0);
    EXPECT_EQ(slot(9, 0, 0)->draw_count, 1) << "a slot past the distance keeps its draws";
    (void)s9;
    // The camera steps back: 12 becomes D + 5 and goes, unless a job runs for it.
    slot(12, 0, 0)->in_flight = 1;
    // Seen from x = -1, slot 12 is 13 away, past the keep radius, and slot 8 is 9 away, past the
    // distance but still kept. The job in flight holds slot 12 until the flag is cleared, so its
    // result still finds a slot.
    update(-1, 0, 0);
    ASSERT_NE(slot(12, 0, 0), nullptr);
    EXPECT_EQ(slot(12, 0, 0)->wanted, 0);
    slot(12, 0, 0)->in_flight = 0;
    update(-1, 0, 0);
    EXPECT_EQ(slot(12, 0, 0), nullptr);
    EXPECT_NE(slot(8, 0, 0), nullptr);
}

TEST_F(LodSession, DimensionChangeRemovesIdleSlotsOfTheOldOne)
{
    for (int32_t x = 1; x <= 6; x++)
        done(x, 0, 0);
    update(0, 0, 0);
    ASSERT_EQ(g_r_lod.slots.size(), 6u);
    shown(3, 0, 0, {1, 2});
    slot(5, 0, 0)->in_flight = 1;
    // With dimension 1, the slots of dimension 0 have no more use. Slot 5 alone survives because
    // of its job, and it wants nothing. The four frees are the two draws of slot 3 with two
    // buffers each.
    update(0, 0, 0, 1);
    ASSERT_EQ(g_r_lod.slots.size(), 1u);
    EXPECT_EQ(g_r_lod.slots[0].x, 5);
    EXPECT_EQ(g_r_lod.slots[0].wanted, 0);
    EXPECT_EQ(g_fake.frees, 4u) << "the shown slot's draws were released";
    // The index still finds what is left after the moves.
    EXPECT_EQ(rl_slot_find(0, 5, 0, 0), 0);
}

TEST_F(LodSession, SlotIndexFindsEverySlotAfterRemovals)
{
    // The x and y parts alone make the 1500 keys distinct. Negative y and z are included so that
    // hashing of signed coordinates is covered too.
    for (int32_t i = 0; i < 1500; i++)
        ASSERT_GE(rl_slot_ensure(0, i % 37, i / 37 - 20, -i % 11), 0);
    // The index advances only when nothing was removed, since a removal puts another slot at
    // position i. Advancing there would skip that slot.
    for (uint32_t i = 0; i < g_r_lod.slots.size();)
        if ((g_r_lod.slots[i].x + g_r_lod.slots[i].y) % 3 == 0)
            rl_slot_remove(i);
        else
            i++;
    for (int32_t i = 0; i < 1500; i++) {
        int32_t x = i % 37, y = i / 37 - 20, z = -i % 11;
        int32_t found = rl_slot_find(0, x, y, z);
        if ((x + y) % 3 == 0) {
            EXPECT_EQ(found, -1);
        } else {
            ASSERT_GE(found, 0) << x << "," << y << "," << z;
            EXPECT_EQ(g_r_lod.slots[(size_t)found].x, x);
            EXPECT_EQ(g_r_lod.slots[(size_t)found].z, z);
        }
    }
}

TEST_F(LodSession, AtMostSixteenArrivalsAFrame)
{
    // Chunks the store does not hold: each submission has nothing to do.
    for (int32_t i = 0; i < 40; i++) {
        // Position 100 and beyond are not in the store, so an arrival leaves the queue without
        // starting a job. The queue length alone then shows the limit: 40, 24, 8, 0.
        client_chunk_pos_t p{100 + i, 0, 0};
        rl_chunk_added(0, &p, nullptr);
    }
    r_lod_stats_t st;
    r_lod_stats_get(&st);
    EXPECT_EQ(st.pending, 40u);
    update(0, 0, 0);
    r_lod_stats_get(&st);
    EXPECT_EQ(st.pending, 24u);
    update(0, 0, 0);
    update(0, 0, 0);
    r_lod_stats_get(&st);
    EXPECT_EQ(st.pending, 0u);
}

TEST_F(LodSession, ArrivalBecomesARecordAndASlot)
{
    solid(3, 3, 3, content.ids.stone);
    client_chunk_pos_t p{0, 0, 0};
    rl_chunk_added(0, &p, nullptr);
    update(0, 0, 0);
    // The first update only submits the downsampling job. The wait lets it finish, and the second
    // update turns its notice into a slot.
    thread_pool_wait(g_pool);
    update(0, 0, 0);
    ASSERT_NE(slot(0, 0, 0), nullptr);
    EXPECT_TRUE(slot(0, 0, 0)->dirty);
    EXPECT_FALSE(slot(0, 0, 0)->synthetic);
    EXPECT_TRUE(lc_contains(g_r_lod.cache, 0, 0, 0, 0));
}

TEST_F(LodSession, ReleasedChunkOfTheSameRevisionCausesNoWork)
{
    solid(3, 3, 3, content.ids.stone);
    chunk_t *chunk = chunk_store_get(store, 0, 0, 0);
    ASSERT_EQ(lod_cache_chunk_put(g_r_lod.cache, 0, chunk, lod_cache_seq_take(g_r_lod.cache), nullptr),
              LOD_PUT_PUBLISHED);
    // Taking a number is the probe: a downsampling job would take one as well, and the next number
    // seen here would then be seq + 2 instead of seq + 1.
    uint64_t seq = lod_cache_seq_take(g_r_lod.cache);
    client_chunk_pos_t p{0, 0, 0};
    rl_chunk_release(0, &p, nullptr);
    thread_pool_wait(g_pool);
    EXPECT_EQ(lod_cache_seq_take(g_r_lod.cache), seq + 1) << "no job took a sequence number";
    // An edit makes a new revision: the release downsamples again.
    solid(4, 3, 3, content.ids.stone);
    // The edit becomes a new chunk revision only when it is published. Without this step the
    // release would find the revision already recorded and do nothing.
    chunk_store_publish_stale(store);
    rl_chunk_release(0, &p, nullptr);
    thread_pool_wait(g_pool);
    // An acquired record is held by the caller, so it has to be handed back with the release
    // below.
    lod_chunk_t *rec = lod_cache_chunk_acquire(g_r_lod.cache, 0, 0, 0, 0);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(lod_chunk_revision_get(rec), chunk_revision_get(chunk_store_get(store, 0, 0, 0)));
    lod_cache_chunk_release(g_r_lod.cache, rec);
}

TEST_F(LodSession, ReleaseWithoutAPoolBuildsTheRecordInline)
{
    solid(3, 3, 3, content.ids.stone);
    // A null pool leaves nobody to run a job, so the release itself has to build the record before
    // it returns. The check below needs no wait for that reason.
    r_lod_pool_fn_set([]() -> thread_pool_t * { return nullptr; });
    client_chunk_pos_t p{0, 0, 0};
    rl_chunk_release(0, &p, nullptr);
    r_lod_pool_fn_set(_test_pool);
    EXPECT_TRUE(lc_contains(g_r_lod.cache, 0, 0, 0, 0));
}

// A finished job whose streams hold a quad in each of the given buckets.
r_lod_mesh_job_t *finished_job(int32_t x, int32_t y, int32_t z, uint8_t level, std::initializer_list<uint32_t> buckets)
{
    // The zeroed job belongs to dimension 0 and has empty streams. It comes from the engine
    // allocator, and the test does not free it after handing it to the finished list.
    r_lod_mesh_job_t *job = (r_lod_mesh_job_t *)mem_calloc(1, sizeof *job);
    job->x = x, job->y = y, job->z = z, job->level = level, job->result = 1;
    for (uint32_t b : buckets) {
        EXPECT_TRUE(r_mesh_stream_grow(&job->streams[b], 4, 6));
        job->streams[b].vertex_count = 4;
        job->streams[b].index_count = 6;
    }
    // The job is put at the head of the finished list, as if a worker had delivered it. The
    // in-flight count is raised to match, because installing lowers it again.
    job->next = g_r_lod.finished;
    g_r_lod.finished = job;
    g_r_lod.mesh_in_flight.fetch_add(1);
    return job;
}

TEST_F(LodSession, NineBucketsInstallTheFirstEightAndWarnOnce)
{
    // The slot must want level 3 and be marked in flight, as it would be after a real submission.
    // Eight draws with two buffers each make the 16 uploads; bucket 17 is the ninth and is
    // dropped.
    int32_t i = rl_slot_ensure(0, 4, 0, 0);
    g_r_lod.slots[(size_t)i].wanted = 3;
    g_r_lod.slots[(size_t)i].in_flight = 1;
    finished_job(4, 0, 0, 3, {1, 3, 5, 7, 9, 11, 13, 15, 17});
    std::string log = log_during([] { EXPECT_EQ(rl_install(8), 1u); });
    EXPECT_EQ(count_of(log, "LOD chunk (4,0,0) exceeds 8 materials; extras dropped"), 1u) << log;
    const r_lod_slot_t &s = g_r_lod.slots[(size_t)i];
    ASSERT_EQ(s.draw_count, 8);
    for (uint32_t d = 0; d < 8; d++)
        EXPECT_EQ(s.draws[d].bucket, 1 + 2 * d);
    EXPECT_EQ(s.shown, 3);
    EXPECT_EQ(s.in_flight, 0);
    EXPECT_EQ(g_r_lod.mesh_in_flight.load(), 0);
    EXPECT_EQ(g_fake.uploads, 16u);
}

TEST_F(LodSession, FailedUploadReleasesTheNewBuffersAndKeepsTheOldDraws)
{
    shown(4, 0, 0, {2}, 3);
    finished_job(4, 0, 0, 3, {1, 3, 5});
    // Uploads 0 and 1 serve the first draw, 2 is the vertex buffer of the second, and 3 fails.
    // Three new buffers are released; freeing the old draw as well would have made it five.
    g_fake.fail_at = 3; // the second draw's index buffer
    rl_install(8);
    const r_lod_slot_t *s = slot(4, 0, 0);
    ASSERT_EQ(s->draw_count, 1);
    EXPECT_EQ(s->draws[0].bucket, 2);
    EXPECT_EQ(g_fake.frees, 3u) << "both buffers of the first draw and the vertex buffer of the second";
}

TEST_F(LodSession, MeshOfAStaleLevelIsDiscardedAndTheSlotMadeDirty)
{
    // A good mesh is installed if its level is still wanted, or if the slot is already dirty,
    // which then stays dirty. A clean slot wanting another level drops the mesh and becomes dirty,
    // but one that wants nothing stays clean. A failed job installs nothing and makes the slot
    // dirty only when the wanted level has changed.
    const struct {
        uint8_t job_level, wanted, dirty, result;
        bool installed, dirty_after;
    } cases[] = {
        {2, 2, 0, 1, true, false},  {2, 3, 0, 1, false, true}, {2, 0, 0, 1, false, false},
        {2, 3, 1, 1, true, true},   {2, 3, 0, 0, false, true}, {3, 3, 0, 0, false, false},
    };
    for (const auto &c : cases) {
        int32_t i = rl_slot_ensure(0, 7, 0, 0);
        r_lod_slot_t *s = &g_r_lod.slots[(size_t)i];
        *s = r_lod_slot_t{};
        // The assignment above wiped the position, so x is restored to match the key under which
        // the index holds this slot. The other coordinates and the dimension are zero already.
        s->x = 7, s->wanted = c.wanted, s->dirty = c.dirty, s->in_flight = 1;
        finished_job(7, 0, 0, c.job_level, {4})->result = c.result;
        rl_install(8);
        s = slot(7, 0, 0);
        EXPECT_EQ(s->draw_count == 1, c.installed) << (int)c.job_level << " " << (int)c.wanted;
        EXPECT_EQ(s->dirty != 0, c.dirty_after) << (int)c.job_level << " " << (int)c.wanted;
        // The draws are released before the next case overwrites the slot, which would otherwise
        // lose their buffers.
        rl_slot_draws_free(s);
    }
}

// --- Height requests --------------------------------------------------------------

TEST_F(LodSession, EveryColumnIsAskedOnceThenNoneForTenSeconds)
{
    int32_t cc[3] = {0, 0, 0};
    rl_heights_request(cc, 0, 2, 1000);
    // Distance 2 covers 5 * 5 = 25 columns and a call asks for at most 16. The first call takes 16
    // and the second the remaining 9.
    EXPECT_EQ(g_fake.requests.size(), 16u);
    EXPECT_EQ(g_fake.requests[0], std::make_pair(0, 0)) << "ring 0 first";
    rl_heights_request(cc, 0, 2, 1001);
    ASSERT_EQ(g_fake.requests.size(), 25u);
    std::set<std::pair<int32_t, int32_t>> unique(g_fake.requests.begin(), g_fake.requests.end());
    EXPECT_EQ(unique.size(), 25u);
    for (uint64_t now : {1002ull, 5000ull, 11000ull})
        rl_heights_request(cc, 0, 2, now);
    EXPECT_EQ(g_fake.requests.size(), 25u);
    // The walk ended at 1001; it restarts more than ten seconds later.
    rl_heights_request(cc, 0, 2, 11003);
    // These two calls together add one batch of sixteen: 25 + 16 = 41.
    rl_heights_request(cc, 0, 2, 11004);
    EXPECT_EQ(g_fake.requests.size(), 41u);
}

TEST_F(LodSession, OneChunkMoveRestartsTheWalkAtTheCamera)
{
    int32_t cc[3] = {0, 0, 0};
    for (uint64_t now = 1000; now < 1004; now++)
        rl_heights_request(cc, 0, 2, now);
    ASSERT_EQ(g_fake.requests.size(), 25u);
    g_fake.requests.clear();
    int32_t moved[3] = {1, 0, 0};
    for (uint64_t now = 2000; now < 2004; now++)
        rl_heights_request(moved, 0, 2, now);
    // Moving from x = 0 to 1 shifts the covered columns from -2..2 to -1..3. Only the five at x =
    // 3 are new; the others were asked a second ago and are not due yet.
    ASSERT_EQ(g_fake.requests.size(), 5u);
    for (const auto &r : g_fake.requests)
        EXPECT_EQ(r.first, 3);
}

TEST_F(LodSession, RequestsStopAtTheSecondsCapJobsInFlightAndRefusals)
{
    int32_t cc[3] = {0, 0, 0};
    // Forty calls of 16 could ask 640 columns, and distance 30 offers 61 * 61 = 3721, so neither
    // is what stops the requests. The limit of 256 within one second is.
    for (int i = 0; i < 40; i++)
        rl_heights_request(cc, 0, 30, 5000);
    EXPECT_EQ(g_fake.requests.size(), 256u);
    rl_heights_request(cc, 0, 30, 6000);
    EXPECT_EQ(g_fake.requests.size(), 272u) << "a new second";
    // With 32 height jobs in flight no column is asked, even in a fresh second, so replies cannot
    // pile up faster than they are processed.
    g_r_lod.height_in_flight.store(32);
    rl_heights_request(cc, 0, 30, 7000);
    EXPECT_EQ(g_fake.requests.size(), 272u);
    g_r_lod.height_in_flight.store(0);
    g_fake.refuse_requests = true;
    rl_heights_request(cc, 0, 30, 8000);
    g_fake.refuse_requests = false;
    rl_heights_request(cc, 0, 30, 8001);
    EXPECT_EQ(g_fake.requests.size(), 288u) << "a refused column is asked again next frame";
}

TEST_F(LodSession, SavedColumnWaitsUnlessRealDataWithoutSurfaceArrives)
{
    config_bool_set("graphics.lod_heightmap", true);
    config_int_set("graphics.lod_distance", 1);
    // The update reads the real monotonic clock, so the due times have to be set relative to it
    // and not to a made-up number as in the tests above.
    uint64_t now = time_monotonic_ms_get();
    int32_t cc[3] = {0, 0, 0};
    rl_col_bind(cc, 0);
    rl_col_mark(1, 0, now + R_LOD_DEFER_MS, true);
    rl_col_mark(0, 1, now + R_LOD_DEFER_MS, true);
    update(0, 0, 0);
    // Distance 1 covers nine columns, and the two deferred ones are left out.
    EXPECT_EQ(g_fake.requests.size(), 7u);
    for (const auto &r : g_fake.requests)
        EXPECT_FALSE(r == std::make_pair(1, 0) || r == std::make_pair(0, 1));
    g_fake.requests.clear();
    // Real data for column (1, 0) arrives without a record that shows a surface, so the column
    // need not wait any longer and is asked in the next update. Column (0, 1) got no such notice
    // and stays deferred.
    done(1, 0, 0, 0); // real, no record showing a surface
    update(0, 0, 0);
    ASSERT_EQ(g_fake.requests.size(), 1u);
    EXPECT_EQ(g_fake.requests[0], std::make_pair(1, 0));
    EXPECT_EQ(rl_col_state(0, 1), RL_COL_DEFERRED);
}

TEST_F(LodSession, ColumnTableKeepsEveryKeyThroughGrowthAndDeletion)
{
    // The column follows from i alone, so the loops below can recompute each key. Due time and
    // deferral differ with i, which exposes an entry that ends up under another key.
    for (int32_t i = 0; i < 3000; i++)
        rl_col_mark(i % 61 - 30, i / 61 - 25, 100 + i, i % 2);
    // Deleting every third key tests that the lookups of the remaining keys still work across the
    // gaps.
    for (int32_t i = 0; i < 3000; i += 3)
        rl_col_delete(i % 61 - 30, i / 61 - 25);
    for (int32_t i = 0; i < 3000; i++) {
        int32_t x = i % 61 - 30, z = i / 61 - 25;
        if (i % 3 == 0) {
            EXPECT_EQ(rl_col_state(x, z), RL_COL_FREE);
            continue;
        }
        EXPECT_EQ(rl_col_due(x, z), 100u + i);
        EXPECT_EQ(rl_col_state(x, z), i % 2 ? RL_COL_DEFERRED : RL_COL_KNOWN);
    }
    // Only later due times move a column; undefer makes it due now.
    rl_col_mark(-29, -25, 50, false);
    // Column (-29, -25) is i = 1: due at 101 and deferred. The earlier time 50 changes neither, so
    // undefer still succeeds once; the second call finds nothing deferred and returns false.
    EXPECT_EQ(rl_col_due(-29, -25), 101u);
    EXPECT_TRUE(rl_col_undefer(-29, -25));
    EXPECT_EQ(rl_col_due(-29, -25), 0u);
    EXPECT_FALSE(rl_col_undefer(-29, -25));
}

// Samples alternate between the two heights, as in the range test above. The caller owns the
// region, and block 0 stands for a region without ground.
packet_height_region_data_t *region(int32_t x, int32_t z, int32_t lo, int32_t hi, uint16_t block)
{
    auto *r = new packet_height_region_data_t{};
    r->x = x, r->z = z, r->step = 4;
    for (int i = 0; i < PACKET_HEIGHT_SAMPLES; i++) {
        r->surface_height[i] = i % 2 ? hi : lo;
        r->surface_block[i] = block;
    }
    return r;
}

TEST_F(LodSession, HeightRegionMakesSyntheticRecordsAndMarksTheColumn)
{
    std::unique_ptr<packet_height_region_data_t> ground(region(2, 3, -10, 130, content.ids.stone));
    std::unique_ptr<packet_height_region_data_t> bare(region(4, 3, -10, 130, 0));
    std::unique_ptr<packet_height_region_data_t> odd(region(5, 3, -10, 130, content.ids.stone));
    odd->step = 8;
    rl_height_data(ground.get(), nullptr);
    rl_height_data(bare.get(), nullptr);
    rl_height_data(odd.get(), nullptr);
    // The records are made by jobs, so the cache is read only after the wait. Ground from -10 to
    // 130 gives chunks -2 to 2, the same range as in the height test.
    thread_pool_wait(g_pool);
    for (int32_t y = -4; y <= 4; y++)
        EXPECT_EQ(lc_contains(g_r_lod.cache, 0, 2, y, 3), y >= -2 && y <= 2) << y;
    for (int32_t y = -4; y <= 4; y++)
        EXPECT_FALSE(lc_contains(g_r_lod.cache, 0, 4, y, 3));
    // Finished height jobs mark their columns and create slots only when an update collects them.
    // RL_NEVER means that the column is not asked again.
    update(2, 0, 3);
    EXPECT_EQ(rl_col_due(2, 3), RL_NEVER);
    EXPECT_EQ(rl_col_due(4, 3), RL_NEVER) << "an empty region still marks its column";
    EXPECT_EQ(rl_col_due(5, 3), 0u) << "another step is ignored";
    ASSERT_NE(slot(2, 0, 3), nullptr);
    EXPECT_TRUE(slot(2, 0, 3)->synthetic);
}

TEST_F(LodSession, TrimmedSyntheticRecordFreesItsColumn)
{
    int32_t cc[3] = {0, 0, 0};
    rl_col_bind(cc, 0);
    rl_col_mark(3, 4, RL_NEVER, false);
    int32_t pos[3] = {3, 0, 4};
    // A column is freed only if the dropped record is synthetic and of the bound dimension. The
    // heights could then be asked again, whereas a real record did not come from a height request.
    rl_cache_dropped(0, pos, 0, nullptr);
    EXPECT_EQ(rl_col_due(3, 4), RL_NEVER) << "a real record leaves the column";
    rl_cache_dropped(1, pos, 1, nullptr);
    EXPECT_EQ(rl_col_due(3, 4), RL_NEVER) << "another dimension's record leaves it";
    rl_cache_dropped(0, pos, 1, nullptr);
    EXPECT_EQ(rl_col_state(3, 4), RL_COL_FREE);
}

// --- Disk seeding --------------------------------------------------------------------

void _wait_run(void *arg)
{
    // The flag goes to 1 when a worker has picked the job up, and the worker stays occupied until
    // the test stores 2.
    auto *flag = (std::atomic<int> *)arg;
    flag->store(1);
    while (flag->load() != 2)
        thread_sleep_ms(1);
}

TEST_F(LodSession, SeedingLoadsTheNearestKeysInFileOrder)
{
    // The process id keeps test processes running side by side out of each other's folder.
    // TearDown removes the folder because the member is set.
    folder = std::filesystem::temp_directory_path() / ("maplorn_lod_seed_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    config_int_set("graphics.lod_disk_mb", 64);
    ASSERT_TRUE(r_lod_disk_open(folder.c_str()));
    // The session began with the disk setting at 0, so the flag is raised by hand once the disk
    // cache is open.
    g_r_lod.disk = 1;
    // Forty saved chunks, written far to near so file order runs opposite to distance.
    solid(3, 3, 3, content.ids.stone);
    lod_chunk_t *rec = nullptr;
    ASSERT_EQ(lod_cache_chunk_put(g_r_lod.cache, 0, chunk_store_get(store, 0, 0, 0), 1, &rec), LOD_PUT_PUBLISHED);
    uint32_t length = 0;
    // One serialized record is saved under all forty keys, since only positions and file offsets
    // matter here. The buffer belongs to the test until it is freed below.
    uint8_t *blob = lod_chunk_serialize_alloc(rec, &length);
    lod_cache_chunk_release(g_r_lod.cache, rec);
    ASSERT_NE(blob, nullptr);
    // The first key written is i = 39 at (10, 0, 1), and the last is i = 0 at (-1, 0, -1). Loading
    // by distance and loading by file offset therefore give opposite orders.
    for (int32_t i = 39; i >= 0; i--) {
        // Chebyshev distance i / 4 + 1, four chunks at each.
        int32_t pos[3] = {(i % 2 ? 1 : -1) * (i / 4 + 1), 0, (i / 2) % 2 ? 1 : -1};
        ASSERT_TRUE(r_lod_disk_save(0, pos, blob, length));
    }
    mem_free(blob);
    // Hold the pool's workers so the load slots stay busy and readable.
    std::atomic<int> hold[2] = {0, 0};
    for (auto &h : hold)
        ASSERT_TRUE(thread_pool_submit(g_pool, _wait_run, &h));
    // Both of the pool's two workers must be occupied before seeding starts. Otherwise a free one
    // could finish a load and clear its busy flag before it is checked.
    while (hold[0].load() != 1 || hold[1].load() != 1)
        thread_sleep_ms(1);
    int32_t cc[3] = {0, 0, 0};
    int32_t nearest = rl_seed(g_pool, cc, 0, 8, 1000);
    lod_disk_key_t keys[64];
    // Radius 12 is the keep radius for distance 8 and takes in all forty keys. This second listing
    // supplies the file offsets, which the load slots are compared with.
    uint32_t all = r_lod_disk_index_collect(0, cc, 12, keys, 64);
    ASSERT_EQ(all, 40u);
    std::vector<std::pair<uint64_t, int32_t>> loading;
    int32_t farthest_loading = 0;
    for (const r_lod_load_slot_t &l : g_r_lod.loads) {
        ASSERT_TRUE(l.busy.load());
        farthest_loading = std::max(farthest_loading, std::max(std::abs(l.x), std::abs(l.z)));
        for (uint32_t k = 0; k < all; k++)
            if (keys[k].x == l.x && keys[k].y == l.y && keys[k].z == l.z)
                loading.push_back({keys[k].offset, k});
    }
    ASSERT_EQ(loading.size(), 32u);
    for (size_t i = 1; i < loading.size(); i++)
        EXPECT_LT(loading[i - 1].first, loading[i].first) << "slots fill in file order";
    // The 32 load slots take the keys at distances 1 to 8, four at each. The eight left over lie
    // at 9 and 10.
    EXPECT_EQ(g_r_lod.key_count, 8u);
    for (uint32_t k = 0; k < g_r_lod.key_count; k++)
        EXPECT_GE(std::max(std::abs(g_r_lod.keys[k].x), std::abs(g_r_lod.keys[k].z)), farthest_loading)
            << "the nearest keys load first";
    EXPECT_EQ(nearest, 1);
    EXPECT_EQ(rl_col_state(1, 1), RL_COL_DEFERRED);
    // The workers have to be let go before the wait, which would otherwise not return. The first
    // round finishes 32 loads, and the last eight need a further update and wait.
    for (auto &h : hold)
        h.store(2);
    thread_pool_wait(g_pool);
    update(0, 0, 0);
    thread_pool_wait(g_pool);
    update(0, 0, 0);
    r_lod_stats_t st;
    r_lod_stats_get(&st);
    EXPECT_EQ(st.cache.live, 41u) << "forty loaded beside the record built here";
    EXPECT_EQ(st.seeding, 0u);
}

// --- Drawing ----------------------------------------------------------------------

// Every point inside: clip (0, 0, 0.5, 1).
const float g_all_in[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.5f, 1};
// Clip x = world x / 1000: only |x| <= 1000 cells is inside.
const float g_narrow[16] = {0.001f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.5f, 1};

TEST_F(LodSession, BucketsHoldDrawsFarToNearAndIgnoreBadBuckets)
{
    // No update runs in this test, so the distance is set directly instead of being taken from the
    // settings.
    g_r_lod.distance = 8;
    shown(3, 0, 0, {4, 1});
    shown(-6, 0, 0, {1, 33});
    shown(5, 0, 2, {4});
    shown(2, 0, 0, {32});
    float cam[3] = {32, 32, 32};
    int32_t cc[3] = {0, 0, 0};
    r_lod_draw_prepare(g_all_in, cam, cc, 1, 63);
    EXPECT_EQ(g_r_lod.order_count, 4u);
    // Each entry of starts is the number of draws in lower buckets, so bucket b covers items
    // starts[b] up to starts[b + 1]. Buckets 1 and 4 hold two draws each, and the empty bucket 2
    // starts and ends at 2.
    EXPECT_EQ(g_r_lod.starts[1], 0u);
    EXPECT_EQ(g_r_lod.starts[2], 2u);
    EXPECT_EQ(g_r_lod.starts[4], 2u);
    EXPECT_EQ(g_r_lod.starts[5], 4u);
    EXPECT_EQ(g_r_lod.starts[R_LOD_BUCKETS], 4u) << "buckets 32 and up are never drawn";
    auto at = [](uint32_t i) { return g_r_lod.slots[g_r_lod.items[i].slot].x; };
    // Within a bucket the farther slot comes first: -6 before 3 in bucket 1, and (5, 0, 2) before
    // 3 in bucket 4.
    EXPECT_EQ(at(0), -6);
    EXPECT_EQ(at(1), 3);
    EXPECT_EQ(at(2), 5);
    EXPECT_EQ(at(3), 3);
    EXPECT_TRUE(r_lod_material_drawn(1));
    EXPECT_FALSE(r_lod_material_drawn(2));
    EXPECT_FALSE(r_lod_material_drawn(32));
    r_lod_draw_hide();
    EXPECT_FALSE(r_lod_material_drawn(1));
    EXPECT_FALSE(g_r_lod.slots[0].visible);
}

TEST_F(LodSession, NearMeshHidesFarSlotAndClosedSidesCull)
{
    g_r_lod.distance = 8;
    shown(1, 0, 0, {1});  // inside the box, near chunk meshed
    shown(-1, 0, 0, {1}); // inside the box, near chunk not meshed yet
    shown(0, 3, 0, {1});  // above the box
    shown(0, -3, 0, {1}); // below the box
    shown(4, 0, 0, {1});  // east of the box
    g_fake.near_meshed.insert({1, 0, 0});
    float cam[3] = {32, 32, 32};
    int32_t cc[3] = {0, 0, 0};
    // Each bit of open stands for one side of the box around the camera; 8 is the top and 2 the
    // east. A slot outside the box needs an open side towards it, while one inside is drawn
    // whatever the bits, until its near chunk is meshed.
    const struct {
        uint8_t open;
        std::set<std::tuple<int32_t, int32_t>> drawn; // x, y
    } cases[] = {
        {63, {{-1, 0}, {0, 3}, {0, -3}, {4, 0}}},
        {63 & ~8, {{-1, 0}, {0, -3}, {4, 0}}}, // top closed
        {0, {{-1, 0}}},                        // cave: only the box
        {2, {{-1, 0}, {4, 0}}},
    };
    for (const auto &c : cases) {
        r_lod_draw_prepare(g_all_in, cam, cc, 1, c.open);
        std::set<std::tuple<int32_t, int32_t>> drawn;
        for (const r_lod_slot_t &s : g_r_lod.slots)
            if (s.visible)
                drawn.insert({s.x, s.y});
        EXPECT_EQ(drawn, c.drawn) << "open " << (int)c.open;
        EXPECT_EQ(g_r_lod.order_count, c.drawn.size());
    }
}

TEST_F(LodSession, FloorCountsSlotsOutsideTheFrustumAndDistanceZeroDrawsNothing)
{
    g_r_lod.distance = 8;
    shown(2, -1, 0, {1});
    // Chunk 30 starts at x = 30 * 64 = 1920, outside the 1000 this matrix lets through. The slot
    // is not drawn but still counts for the floor.
    shown(30, -5, 0, {1}); // outside the narrow frustum
    r_lod_slot_t *idle = shown(2, -9, 0, {1});
    idle->wanted = 0; // wanted nothing: not counted
    float cam[3] = {0, 0, 0}, floor_y = 0;
    int32_t cc[3] = {0, 0, 0};
    r_lod_draw_prepare(g_narrow, cam, cc, 1, 63);
    EXPECT_EQ(g_r_lod.order_count, 1u);
    ASSERT_TRUE(r_lod_floor_y_get(&floor_y));
    // The lowest counted slot is at y = -5, so the floor is -5 * 64 = -320. The idle slot at -9
    // would have given -576.
    EXPECT_EQ(floor_y, -320.0f);
    // The far plane lies two chunks past the distance: (8 + 2) * 64 = 640.
    EXPECT_EQ(r_lod_far_plane(), 10.0f * 64.0f);

    config_int_set("graphics.lod_distance", 0);
    update(0, 0, 0);
    r_lod_draw_prepare(g_all_in, cam, cc, 1, 63);
    EXPECT_EQ(g_r_lod.order_count, 0u);
    EXPECT_FALSE(r_lod_floor_y_get(&floor_y));
    EXPECT_FALSE(r_lod_material_drawn(1));
    EXPECT_EQ(r_lod_far_plane(), 0.0f);
    EXPECT_TRUE(g_r_lod.slots.empty()) << "idle slots go when far terrain is off";
}

TEST_F(LodSession, StatisticsRepackTheSchedulersCounters)
{
    renderer_lod_stats_t out;
    EXPECT_FALSE(renderer_lod_stats_get(&out)) << "no render session";
    for (int32_t x = 1; x <= 3; x++)
        done(x, 0, 0);
    client_chunk_pos_t p{50, 0, 0};
    rl_chunk_added(0, &p, nullptr);
    update(0, 0, 0);
    // The first arrival was used up by the update, and its chunk is not in the store. This second
    // one comes after the update and is the one still pending in the statistics.
    rl_chunk_added(0, &p, nullptr);
    shown(2, 0, 0, {1});
    float cam[3] = {0, 0, 0};
    int32_t cc[3] = {0, 0, 0};
    r_lod_draw_prepare(g_all_in, cam, cc, 1, 63);
    g_renderer.session_running.store(1);
    // Filling the struct with ones makes a field that the call leaves unwritten show up as a huge
    // number instead of a lucky zero.
    memset(&out, 0xff, sizeof out);
    bool ok = renderer_lod_stats_get(&out);
    // The flag is lowered before the first assertion, so a failure cannot leave a render session
    // marked as running for later tests.
    g_renderer.session_running.store(0);
    ASSERT_TRUE(ok);
    EXPECT_FALSE(renderer_lod_stats_get(nullptr));
    EXPECT_EQ(out.slots, 3u);
    EXPECT_EQ(out.drawn, 1u);
    EXPECT_EQ(out.pending, 1u);
    EXPECT_EQ(out.cached, 0u);
    EXPECT_EQ(out.cached_mb, 0u);
    EXPECT_EQ(out.downsampling, 0u);
    EXPECT_EQ(out.meshing, 0u);
    EXPECT_EQ(out.seeding, 0u);
}

TEST(LodDrawFlags, TintsSetTheirBitsOnTheScenesFlags)
{
    r_lod_slot_t s{};
    s.shown = 5;
    // The synthetic tint adds 2 and needs both a synthetic slot and the height map tint switched
    // on. The level tint adds four times the shown level, here 20. The last case sums to 64 + 2 +
    // 20 = 86; such small whole numbers are exact in a float, so they can be compared directly.
    const struct {
        uint8_t synthetic;
        bool heightmap, level;
        float flags, expected;
    } cases[] = {
        {0, true, false, 1.0f, 1.0f},   {1, true, false, 1.0f, 3.0f},   {1, false, false, 1.0f, 1.0f},
        {0, false, true, 1.0f, 21.0f},  {1, true, true, 64.0f, 86.0f},
    };
    for (const auto &c : cases) {
        s.synthetic = c.synthetic;
        EXPECT_EQ(rl_draw_flags(&s, c.flags, c.heightmap, c.level), c.expected);
    }
}

} // namespace
