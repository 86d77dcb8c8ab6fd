// Renderer queries over a client session in game without a device: block
// light at a cell from the chunks around it, cached per cell and chunk
// revision.
#include <gtest/gtest.h>

#include "client/graphics/vk_context.h"
#include "engine/threads.h"
#include "render/mesh/model_tables.h"
#include "content/sounds.h"
#include "render/world/r_fog.h"
#include "render/world/r_mesh_jobs.h"
#include "render/world/r_wx.h"
#include "render/world/r_session.h"
#include "render/world/renderer.h"
#include "render/world/renderer_views.h"
#include "tests/client/control/control_fixture.h"
#include "tests/support/world_content_fixture.h"
#include "content/blocks.h"
#include "world/chunk_store.h"

namespace {

// Fills the renderer's global state by hand and checks what its query functions answer from it.
// The fixtures raise g_renderer.session_running around a control session, edit blocks under the
// store's edit lock, then call a query and compare its outputs with values worked out from those
// blocks. g_renderer, g_r_wx, the baked model tables and the block light cache outlive a single
// test, so the fixtures take back what they set in TearDown before the base class runs its own.
testing::Environment *const env = testing::AddGlobalTestEnvironment(new world_content_env_t);

TEST(GpuStats, NothingBeforeTheFirstPublishThenEachZoneInItsField)
{
    // Holds only while nothing in the process has published yet, so no earlier test may call
    // r_gpu_stats_publish.
    renderer_gpu_stats_t out;
    EXPECT_FALSE(renderer_gpu_stats_get(&out));
    vk_context_t vk{};
    vk.width = 640, vk.height = 360;
    vk.timestamp_mask = ~0ull;
    // A made-up non-null handle: there is no device, so nothing on the publish path may pass it to
    // Vulkan.
    vk.frames[0].query_pool = (VkQueryPool)(uintptr_t)1;
    // Zone z gets z + 1, so the values all differ and none is 0: a swapped field and an unfilled
    // one both show.
    for (int z = 0; z < VK_GPU_ZONE_COUNT; z++)
        vk.zone_ms[z] = (float)(z + 1);
    g_renderer.vk = &vk;
    r_gpu_stats_publish();
    // cpu_frame is the time between two publishes, so one alone would give no interval. The sleep
    // of 2 ms leaves room above the 1.0 checked below.
    thread_sleep_ms(2);
    r_gpu_stats_publish();
    // vk lives on this test's stack, so the global pointer must go before it does. The query still
    // succeeds afterwards because it answers from what was published.
    g_renderer.vk = nullptr;
    EXPECT_FALSE(renderer_gpu_stats_get(nullptr));
    ASSERT_TRUE(renderer_gpu_stats_get(&out));
    EXPECT_EQ(out.has_gpu_times, 1);
    // The order here is the zone order, and the loop below runs to VK_GPU_ZONE_COUNT, so a new
    // zone needs its field added at the matching place.
    const float zones[] = {out.frame, out.shadow, out.scene, out.clouds, out.fluid_copy,
                           out.fluid_ssr, out.volumetric, out.bloom, out.final};
    for (int z = 0; z < VK_GPU_ZONE_COUNT; z++)
        EXPECT_EQ(zones[z], (float)(z + 1)) << "zone " << z;
    EXPECT_GE(out.cpu_frame, 1.0f) << "the interval between the two publishes";
    EXPECT_EQ(out.width, 640u);
    EXPECT_EQ(out.height, 360u);
    EXPECT_EQ(out.chunks, 0u) << "no session";
    EXPECT_EQ(out.mesh_backlog, 0u);
    renderer_mesh_stats_t mesh;
    EXPECT_FALSE(renderer_mesh_stats_get(&mesh));
}

// Adds a lamp block, a second chunk and the baked mesh tables to the control session, which
// together let block light be computed without a device.
class BlockLight : public control_session_test_t {
protected:
    uint16_t lamp = 0;
    void SetUp() override
    {
        // Has to be written before the base SetUp, which loads the content; the id lookup after it
        // would not find the lamp otherwise. The colour has no blue, so the tests look at the sum
        // of the channels.
        content.write("base/blocks/test_lamp.json",
                      R"({"properties": {"luminosity_intensity": 1, "luminosity_color": "#f80"}})");
        control_session_test_t::SetUp();
        ASSERT_TRUE(blocks_id_find("base:test_lamp", &lamp));
        // Holds x = 70, the cell that the cache test edits as a neighbour.
        load(1, 0, 0);
        ASSERT_TRUE(r_baked_build());
        ASSERT_TRUE(r_shapes_baked_build());
        // The pointers come from g_model_tables, so both baked builds must have run by now.
        const r_mesh_tables_t tables = {g_model_tables.blocks, g_model_tables.block_count, g_model_tables.shapes,
                                        g_model_tables.shape_count, nullptr, nullptr, nullptr, 0};
        r_mesh_tables_set(&tables);
        // Drops answers cached by an earlier test for the same cells.
        r_block_light_reset();
        g_renderer.session_running.store(1);
    }
    // The reverse of SetUp: queries are turned off first, and the mesh tables are unset before the
    // baked data they point into is destroyed.
    void TearDown() override
    {
        g_renderer.session_running.store(0);
        r_block_light_reset();
        r_mesh_tables_set(nullptr);
        r_shapes_baked_destroy();
        r_baked_destroy();
        control_session_test_t::TearDown();
    }
    // Block 0 writes the empty word 0 instead of a made one. The stale chunks are published only
    // after the edit lock is released.
    void set(int32_t x, int32_t y, int32_t z, uint16_t block)
    {
        chunk_store_edit_lock(store);
        chunk_store_block_set(store, x, y, z, block ? block_word_make(block, 0, 0, 0, 0) : 0);
        chunk_store_edit_unlock(store);
        chunk_store_publish_stale(store);
    }
};

TEST_F(BlockLight, SameCellComesFromTheCacheUntilItsOwnChunkChanges)
{
    set(10, 10, 10, lamp);
    uint8_t rgb[3] = {}, sky = 99;
    // The counter keeps running across tests, so the checks compare with its value here and not
    // with fixed numbers.
    uint64_t before = r_block_light_computes();
    ASSERT_TRUE(renderer_block_light_get(11, 10, 10, rgb, &sky));
    EXPECT_GT(rgb[0] + rgb[1] + rgb[2], 0) << "next to a lamp";
    uint8_t again[3] = {};
    // The sky output may be null; leaving it out still hits the same cache entry.
    ASSERT_TRUE(renderer_block_light_get(11, 10, 10, again, nullptr));
    EXPECT_EQ(memcmp(rgb, again, 3), 0);
    EXPECT_EQ(r_block_light_computes(), before + 1) << "the same cell is answered from the cache";

    set(70, 10, 10, content.ids.stone); // the neighbouring chunk
    ASSERT_TRUE(renderer_block_light_get(11, 10, 10, again, nullptr));
    EXPECT_EQ(r_block_light_computes(), before + 1) << "a neighbour's edit keeps the cache";

    set(10, 10, 10, content.ids.stone); // the lamp becomes stone
    // Now the cell's own chunk has changed, so the cached colour no longer counts and a second
    // compute runs.
    ASSERT_TRUE(renderer_block_light_get(11, 10, 10, again, nullptr));
    EXPECT_EQ(r_block_light_computes(), before + 2);
    EXPECT_EQ(again[0] + again[1] + again[2], 0) << "the lamp is gone";

    ASSERT_TRUE(renderer_block_light_get(12, 10, 10, again, nullptr));
    EXPECT_EQ(r_block_light_computes(), before + 3) << "another cell";
}

TEST_F(BlockLight, NoAnswerWithoutSessionOrChunk)
{
    uint8_t rgb[3];
    EXPECT_FALSE(renderer_block_light_get(10, 500, 10, rgb, nullptr)) << "chunk not loaded";
    // The chunk of (10, 10, 10) is one the fixture has loaded, so only the cleared flag can
    // explain the refusal.
    g_renderer.session_running.store(0);
    EXPECT_FALSE(renderer_block_light_get(10, 10, 10, rgb, nullptr));
}

} // namespace

namespace {

class AudioGround : public control_session_test_t {
protected:
    void SetUp() override
    {
        control_session_test_t::SetUp();
        g_renderer.session_running.store(1);
    }
    void TearDown() override
    {
        g_renderer.session_running.store(0);
        control_session_test_t::TearDown();
    }
    // Takes a whole block word, unlike BlockLight's set, so that a test can choose the phase and
    // the fill.
    void put(int32_t x, int32_t y, int32_t z, uint64_t word)
    {
        chunk_store_edit_lock(store);
        ASSERT_TRUE(chunk_store_block_set(store, x, y, z, word));
        chunk_store_edit_unlock(store);
    }
};

TEST_F(AudioGround, FeetFindTheRunWithinReachOrTheCellBelow)
{
    const uint16_t stone = content.ids.stone, water = content.ids.water;
    // 128 of 256 puts the top of this cell at y 10.5.
    put(5, 10, 5, block_word_make(stone, 0, 0, 0, 128)); // half a cell
    put(8, 9, 8, block_word_make(stone, 0, 0, 0, 0));    // a full cell below an empty one
    put(6, 10, 6, block_word_make(water, 0, 0, 1, 0));   // water over stone
    put(6, 9, 6, block_word_make(stone, 0, 0, 0, 0));
    // In the water case the feet at y 10.2 are in the liquid of cell 10, and the ground is the
    // stone in cell 9: one call reports both.
    const struct {
        double x, y, z;
        uint16_t ground, liquid;
    } cases[] = {
        {5.5, 10.52, 5.5, stone, 0}, // h = 0.53: 0.5 is within 0.05
        {5.5, 10.30, 5.5, 0, 0},     // inside the half cell's air part, nothing below
        {8.5, 10.0, 8.5, stone, 0},  // the cell below as a whole
        {6.5, 10.2, 6.5, stone, water},
        {5.5, 5000.0, 5.5, 0, 0},    // no chunk there
    };
    for (const auto &c : cases) {
        // 99 is no expected answer, so an output left unwritten fails, also where 0 is expected.
        // The call returns true even where no chunk is loaded.
        uint16_t ground = 99, liquid = 99;
        uint8_t phase = 99;
        EXPECT_TRUE(renderer_audio_ground_get(c.x, c.y, c.z, &ground, &phase, &liquid));
        EXPECT_EQ(ground, c.ground) << c.x << "," << c.y;
        EXPECT_EQ(liquid, c.liquid) << c.x << "," << c.y;
        // The water was put with phase 1, yet 0 is expected there too: the phase belongs to the
        // ground, not to the liquid.
        EXPECT_EQ(phase, 0) << c.x << "," << c.y;
    }
    g_renderer.session_running.store(0);
    uint16_t ground = 99;
    EXPECT_FALSE(renderer_audio_ground_get(5.5, 10.52, 5.5, &ground, nullptr, nullptr));
    // The refusal still overwrites the caller's 99 with 0.
    EXPECT_EQ(ground, 0);
}

// The ambience's record from the camera's place: the band follows the
// smoothed surface value (cover above) and the camera's height against the
// dimension's altitudes; the exposure is the buried factor under cover.
class AudioEnv : public AudioGround {
protected:
    uint16_t rock = 0;
    void SetUp() override
    {
        content.write("base/blocks/rock.json", R"({"texture": "base:blocks/rock"})"); // a full cube
        AudioGround::SetUp();
        ASSERT_TRUE(blocks_id_find("base:rock", &rock));
        // The session's tables tell a full opaque cell.
        ASSERT_TRUE(r_baked_build());
        ASSERT_TRUE(r_shapes_baked_build());
        // The renderer keeps bare pointers into g_model_tables, which TearDown clears before it
        // destroys the baked data.
        g_renderer.block_models = g_model_tables.blocks;
        g_renderer.block_model_count = g_model_tables.block_count;
        g_renderer.shape_models = g_model_tables.shapes;
        g_renderer.shape_model_count = g_model_tables.shape_count;
        r_wx_reset();
        // The cases below are placed around these two altitudes: 250 and 200 against the upper
        // one, -50 against the lower.
        g_renderer.dim.altitude_high = 200.0f, g_renderer.dim.altitude_deep = -40.0f;
        g_renderer.dim.day_length = 1000;
    }
    void TearDown() override
    {
        r_wx_reset();
        g_renderer.dim = {};
        g_renderer.camera = {};
        g_renderer.player = {};
        g_renderer.block_models = g_renderer.shape_models = nullptr;
        r_shapes_baked_destroy();
        r_baked_destroy();
        AudioGround::TearDown();
    }
};

TEST_F(AudioEnv, BandAndExposureFollowCoverAndAltitude)
{
    // A roof of stone over (20, 20) with its top at y 18.
    for (int32_t y = 15; y < 18; y++)
        put(20, y, 20, block_word_make(rock, 0, 0, CHUNK_PHASE_SOLID, 256));
    // The thin value decides the band: with thin 0.5 and open 0.3 the place still counts as
    // surface. Without cover the exposure is thin itself, while open is only passed through.
    const struct {
        float thin, open, y;
        double x;
        uint8_t band;
        float exposure;
    } cases[] = {
        {1.0f, 1.0f, 100.0f, 50.5, SOUND_BAND_SURFACE, 1.0f},
        {0.5f, 0.3f, 100.0f, 50.5, SOUND_BAND_SURFACE, 0.5f}, // 0.5 is not below 0.5
        {0.8f, 0.8f, 250.0f, 50.5, SOUND_BAND_HIGH_ALTITUDE, 0.8f},
        {0.8f, 0.8f, 200.0f, 50.5, SOUND_BAND_SURFACE, 0.8f}, // not above the altitude
        // 8 blocks under the roof's top: min(8 / 12, 1) * (1 - 0.25).
        {0.25f, 0.0f, 10.0f, 20.5, SOUND_BAND_UNDERGROUND, 0.5f},
        {0.25f, 0.0f, -50.0f, 50.5, SOUND_BAND_DEEP_UNDERGROUND, 0.0f}, // no roof in that column
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.y);
        g_r_wx.sky_thin = c.thin, g_r_wx.sky_open = c.open;
        // x serves as z too, so 20.5 stands in the roofed column (20, 20) and 50.5 far from it.
        g_renderer.camera.x = (float)c.x, g_renderer.camera.y = c.y, g_renderer.camera.z = (float)c.x;
        // The camera jumps between cases, so nothing cached for the previous place may answer for
        // this one.
        r_fog_caches_reset();
        renderer_audio_env_t env;
        // Fills the record with junk so that a field the query leaves unwritten does not pass as
        // 0.
        memset(&env, 0xAB, sizeof env);
        ASSERT_TRUE(renderer_audio_env_get(&env));
        EXPECT_EQ(env.band, c.band);
        EXPECT_NEAR(env.exposure, c.exposure, 1e-5f);
        EXPECT_FLOAT_EQ(env.sky_open, c.open);
        EXPECT_EQ(env.submerged, 0);
    }
    EXPECT_FALSE(renderer_audio_env_get(nullptr));
    g_renderer.session_running.store(0);
    renderer_audio_env_t env;
    EXPECT_FALSE(renderer_audio_env_get(&env));
}

TEST_F(AudioEnv, GroundUnderTheFeetDayFractionAndGodMode)
{
    put(5, 10, 5, block_word_make(content.ids.stone, 0, 0, 0, 128)); // half a cell
    player_move_state_t &m = g_renderer.player.move;
    // The feet stand 0.02 above the half cell's top at 10.5, near enough to count as standing on
    // it.
    m.x = 5.5, m.y = 10.52, m.z = 5.5;
    g_renderer.player.godmode = 1;
    g_r_wx.sky_thin = 1.0f;
    g_renderer.camera.y = 12.0f;
    // The tick belongs to the network state, which is written under its mutex.
    thread_mutex_lock(&net->mutex);
    net->world_tick = 2750, net->world_tick_still = 1;
    thread_mutex_unlock(&net->mutex);
    renderer_audio_env_t env;
    ASSERT_TRUE(renderer_audio_env_get(&env));
    EXPECT_EQ(env.ground, content.ids.stone);
    EXPECT_EQ(env.ground_phase, 0);
    EXPECT_EQ(env.feet, 0);
    EXPECT_EQ(env.god, 1);
    // With a day of 1000 ticks, 2750 is two whole days and 750 ticks, which gives 0.75.
    EXPECT_FLOAT_EQ(env.day_fraction, 0.75f);
    EXPECT_EQ(env.season, -1) << "a dimension without seasons";
    EXPECT_GE(env.daylight, 0.0f);
    EXPECT_LE(env.daylight, 1.0f);
}

} // namespace

namespace {

// Leaves session_running alone, so these queries run with a loaded store but no session in game.
class CellQueries : public control_session_test_t {};

TEST_F(CellQueries, SkyOpenFollowsTheColumnAndNeedsNoSession)
{
    chunk_store_edit_lock(store);
    ASSERT_TRUE(chunk_store_block_set(store, 5, 20, 5, block_word_make(content.ids.stone, 0, 0, 0, 0)));
    chunk_store_edit_unlock(store);
    // One stone at y 20 closes the cell below it, leaves the cell right above it open and does not
    // touch the column at (6, 6).
    const struct {
        int32_t x, y, z;
        uint8_t open;
    } cases[] = {{5, 10, 5, 0}, {5, 21, 5, 1}, {6, 10, 6, 1}};
    for (const auto &c : cases) {
        uint8_t open = 99;
        ASSERT_TRUE(renderer_block_sky_open_get(c.x, c.y, c.z, &open));
        EXPECT_EQ(open, c.open) << c.x << "," << c.y << "," << c.z;
    }
    EXPECT_FALSE(renderer_block_sky_open_get(5, 10, 5, nullptr));
    EXPECT_EQ(renderer_player_ambient_k(), 0.0f) << "no session";
}

} // namespace
