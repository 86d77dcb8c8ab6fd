// Player movement: standing, falling at the speed cap in sub-steps, floating
// and swimming, walls, layered cells flat and on their side, slabs, modeled
// blocks without collision, ladders, unloaded chunks, flying and no-clip,
// and inputs that must not reach the state.
#include "world/player_move.h"

#include <gtest/gtest.h>

#include <cmath>

#include "content/blocks.h"
#include "engine/orient.h"
#include "world/chunk_cells.h"
#include "tests/support/world_content_fixture.h"

namespace {

testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

const double HW = (double)0.3f;
const double H = (double)1.8f;

class PlayerMove : public world_content_test_t {
protected:
    chunk_store_t *store = nullptr;
    uint16_t ladder = 0;
    player_move_input_t in{};
    void SetUp() override
    {
        content.write("base/blocks/ladder.json", R"({"kind": "modeled", "collision": false, "climbable": true})");
        world_content_test_t::SetUp();
        ladder = blocks_id_get("base:ladder");
        ASSERT_NE(ladder, 0);
        store = chunk_store_create();
        for (int32_t cy = 0; cy < 2; cy++)
            ASSERT_NE(chunk_store_put(store, chunk_create(0, cy, 0)), nullptr);
        in.gravity = 9.81f;
        in.speed = 4.5f;
        in.jump_speed = 4.8f;
        in.max_fall_speed = 60.0f;
        in.unloaded_solid = 1;
    }
    void TearDown() override
    {
        chunk_store_destroy(store);
        world_content_test_t::TearDown();
    }
    uint64_t solid(uint16_t id, uint16_t top = 256, uint8_t orientation = 0, uint8_t shape = 0)
    {
        return block_word_make(id, shape, orientation, 0, top);
    }
    // Fills a box of cells (inclusive) with a word.
    void fill(int32_t x0, int32_t y0, int32_t z0, int32_t x1, int32_t y1, int32_t z1, uint64_t word)
    {
        for (int32_t y = y0; y <= y1; y++)
            for (int32_t z = z0; z <= z1; z++)
                for (int32_t x = x0; x <= x1; x++)
                    ASSERT_TRUE(chunk_store_block_set(store, x, y, z, word));
    }
    void floor_at(int32_t y) { fill(0, y, 0, 20, y, 20, solid(content.ids.stone)); }
    player_move_state_t at(double x, double y, double z)
    {
        player_move_state_t s{};
        s.x = x;
        s.y = y;
        s.z = z;
        return s;
    }
};

TEST_F(PlayerMove, StandingOnAFloorStaysPut)
{
    floor_at(9);
    for (uint8_t start_on_ground : {0, 1}) {
        player_move_state_t s = at(5.5, 10.001, 5.5);
        s.on_ground = start_on_ground;
        for (int i = 0; i < 10; i++)
            player_move_step(store, &in, &s, 1.0f / 60.0f);
        EXPECT_NEAR(s.y, 10.001, 1e-9);
        EXPECT_EQ(s.x, 5.5);
        EXPECT_EQ(s.on_ground, 1);
        EXPECT_EQ(s.vy, 0.0f);
    }
    // A jump leaves the ground.
    player_move_state_t s = at(5.5, 10.001, 5.5);
    s.on_ground = 1;
    in.jump = 1;
    player_move_step(store, &in, &s, 0.05f);
    EXPECT_NEAR(s.vy, 4.8f - 9.81f * 0.05f, 1e-5);
    EXPECT_GT(s.y, 10.2);
    EXPECT_EQ(s.on_ground, 0);
}

TEST_F(PlayerMove, FallIsCappedAndSplitIntoAtMostSixteenSubSteps)
{
    // Out in unloaded space with nothing solid: free fall.
    in.unloaded_solid = 0;
    player_move_state_t s = at(0.5, 1000.0, 0.5);
    for (int i = 0; i < 10; i++)
        player_move_step(store, &in, &s, 1.0f);
    EXPECT_EQ(s.vy, -60.0f);
    double y = s.y;
    player_move_step(store, &in, &s, 1.0f);
    EXPECT_NEAR(s.y, y - 60.0, 1e-9);

    // Falling at the cap for one second onto a floor 10 cells thick with its
    // top at y 50: sixteen sub-steps of 3.75 m first meet the floor at 47.5,
    // and the contact rule puts the feet at 48.001 (fifteen steps would give
    // 49.001, steps of 0.45 m 50.001).
    fill(0, 40, 0, 3, 49, 3, solid(content.ids.stone));
    player_move_state_t f = at(1.5, 100.0, 1.5);
    f.vy = -60.0f;
    player_move_step(store, &in, &f, 1.0f);
    EXPECT_NEAR(f.y, 48.001, 1e-9);
    EXPECT_EQ(f.on_ground, 1);
    EXPECT_EQ(f.vy, 0.0f);
    // At a frame's length the same fall lands on top.
    player_move_state_t g = at(1.5, 52.0, 1.5);
    g.vy = -60.0f;
    for (int i = 0; i < 5; i++)
        player_move_step(store, &in, &g, 1.0f / 60.0f);
    EXPECT_NEAR(g.y, 50.001, 1e-9);
    EXPECT_EQ(g.on_ground, 1);
}

TEST_F(PlayerMove, FloatingAndSwimming)
{
    const uint16_t water = content.ids.water;
    floor_at(9);
    fill(0, 10, 0, 20, 13, 20, block_word_make(water, 0, 0, 1, 256));
    // Fully under water: b = 0.0812 * 1000 / 80 = 1.015, a slow rise.
    player_move_state_t s = at(5.5, 11.0, 5.5);
    const float dt = 0.05f;
    player_move_step(store, &in, &s, dt);
    EXPECT_FLOAT_EQ(s.immersion, 1.0f);
    const float b = 0.0812f * 1000.0f / 80.0f;
    EXPECT_NEAR(b, 1.015f, 1e-6);
    float a = 9.81f * b - 9.81f;
    float want = a * dt / (1.0f + b * 3.0f * dt);
    EXPECT_NEAR(s.vy, want, 1e-6);
    EXPECT_GT(s.vy, 0.0f);
    EXPECT_GT(s.y, 11.0);
    // Swimming up and down.
    player_move_state_t up = at(5.5, 11.0, 5.5), down = at(5.5, 11.0, 5.5);
    in.wish_y = 1.0f;
    player_move_step(store, &in, &up, dt);
    EXPECT_NEAR(up.vy, (a + 8.0f) * dt / (1.0f + b * 3.0f * dt), 1e-6);
    in.wish_y = -1.0f;
    player_move_step(store, &in, &down, dt);
    EXPECT_NEAR(down.vy, (a - 8.0f) * dt / (1.0f + b * 3.0f * dt), 1e-6);
    // Wading slows walking.
    in.wish_y = 0.0f;
    in.wish_x = 1.0f;
    player_move_state_t walk = at(5.5, 11.0, 5.5);
    player_move_step(store, &in, &walk, dt);
    EXPECT_NEAR(walk.vx, 4.5f * 0.4f, 1e-6);
}

TEST_F(PlayerMove, ChestDeepWaterStopsJumping)
{
    const uint16_t water = content.ids.water, air = content.ids.air;
    floor_at(9);
    // One cell of water under the medium: the box stands 0.999 m deep.
    fill(0, 10, 0, 20, 10, 20, block_word_make(water, 0, 0, 1, 256));
    fill(0, 11, 0, 20, 12, 20, block_word_make(air, 0, 0, 2, 256));
    player_move_state_t s = at(5.5, 10.001, 5.5);
    s.on_ground = 1;
    in.jump = 1;
    player_move_step(store, &in, &s, 0.05f);
    EXPECT_NEAR(s.immersion, 0.999 / H, 1e-5);
    EXPECT_LT(s.vy, 1.0f) << "no jump at chest depth";
    // A half cell of water (a stratum of medium above) is shallow enough.
    fill(0, 10, 0, 20, 10, 20, block_word_make(water, 0, 0, 1, 64));
    player_move_state_t w = at(5.5, 10.001, 5.5);
    w.on_ground = 1;
    player_move_step(store, &in, &w, 0.05f);
    EXPECT_NEAR(w.immersion, (0.25 - 0.001) / H, 1e-5);
    EXPECT_GT(w.vy, 3.0f);
}

TEST_F(PlayerMove, WallStopsTheBoxAtItsFace)
{
    floor_at(9);
    fill(10, 10, 0, 10, 12, 20, solid(content.ids.stone));
    player_move_state_t s = at(9.5, 10.001, 5.5);
    in.wish_x = 1.0f;
    player_move_step(store, &in, &s, 0.1f);
    EXPECT_DOUBLE_EQ(s.x, 10.0 - HW - 0.001);
    EXPECT_EQ(s.vx, 0.0f);
    EXPECT_TRUE(player_move_position_valid(store, s.x, s.y, s.z));
    // From the east side.
    player_move_state_t e = at(11.5, 10.001, 5.5);
    in.wish_x = -1.0f;
    player_move_step(store, &in, &e, 0.1f);
    EXPECT_DOUBLE_EQ(e.x, 11.0 + HW + 0.001);
    EXPECT_EQ(e.vx, 0.0f);
    // A ceiling stops a jump.
    fill(0, 12, 0, 9, 12, 20, solid(content.ids.stone));
    player_move_state_t j = at(5.5, 10.001, 5.5);
    in.wish_x = 0.0f;
    in.jump = 1;
    j.on_ground = 1;
    player_move_step(store, &in, &j, 0.1f);
    EXPECT_NEAR(j.y, 12.0 - H - 0.001, 1e-9);
    EXPECT_EQ(j.vy, 0.0f);
}

TEST_F(PlayerMove, LayeredCellsFlatAndOnTheirSide)
{
    const uint16_t sand = content.ids.sand;
    // A thin sand layer stacked bottom to top blocks the whole cell.
    ASSERT_TRUE(chunk_store_block_set(store, 5, 10, 5, solid(sand, 32)));
    EXPECT_FALSE(player_move_position_valid(store, 5.5, 10.5, 5.5));
    // Stacked sideways only the layer blocks.
    uint8_t code = orient_axis_from_face(4);
    ASSERT_NE(code & 3, 0);
    ASSERT_TRUE(chunk_store_block_set(store, 5, 10, 5, solid(sand, 32, code)));
    EXPECT_TRUE(player_move_position_valid(store, 5.5, 10.5, 5.5));
    const float box[6] = {0, 0, 0, 1, 32.0f / 256.0f, 1};
    float turned[6];
    orient_apply_aabb(orient_from_strata(code), box, turned);
    // Put the box across the turned layer's middle.
    double mx = 5 + (turned[0] + turned[3]) / 2.0, mz = 5 + (turned[2] + turned[5]) / 2.0;
    EXPECT_FALSE(player_move_position_valid(store, mx, 10.5, mz));
    // Liquid on its side does not block.
    ASSERT_TRUE(chunk_store_block_set(store, 5, 10, 5, block_word_make(content.ids.water, 0, code, 1, 32)));
    EXPECT_TRUE(player_move_position_valid(store, mx, 10.5, mz));
    // A solid stratum over liquid blocks a flat cell.
    ASSERT_TRUE(chunk_store_block_set(store, 6, 10, 5, block_word_make(content.ids.water, 0, 0, 1, 128)));
    chunk_stratum_t s{sand, 160, 0};
    ASSERT_TRUE(chunk_store_strata_set(store, 6, 10, 5, &s, 1));
    EXPECT_FALSE(player_move_position_valid(store, 6.5, 10.5, 5.5));
}

TEST_F(PlayerMove, SlabBlocksBelowItsTopOnly)
{
    ASSERT_TRUE(chunk_store_block_set(store, 5, 10, 5, solid(content.ids.stone, 256, 0, (uint8_t)content.ids.slab)));
    const struct {
        double y;
        bool valid;
    } cases[] = {{10.4, false}, {10.49995, true}, {10.5, true}, {10.6, true}, {9.0, false}, {8.2, true}};
    for (const auto &c : cases)
        EXPECT_EQ(player_move_position_valid(store, 5.5, c.y, 5.5), c.valid) << c.y;
    // Standing on it.
    player_move_state_t s = at(5.5, 10.501, 5.5);
    player_move_step(store, &in, &s, 1.0f / 60.0f);
    EXPECT_EQ(s.on_ground, 1);
    EXPECT_NEAR(s.y, 10.501, 1e-9);
}

TEST_F(PlayerMove, ModeledBlocksFernsAndLadders)
{
    floor_at(9);
    // A modeled block with collision lets nothing through; one without does.
    ASSERT_TRUE(chunk_store_block_set(store, 5, 10, 5, solid(content.ids.lamp)));
    EXPECT_FALSE(player_move_position_valid(store, 5.5, 10.001, 5.5));
    ASSERT_TRUE(chunk_store_block_set(store, 5, 10, 5, solid(content.ids.fern)));
    EXPECT_TRUE(player_move_position_valid(store, 5.5, 10.001, 5.5));
    player_move_state_t w = at(3.5, 10.001, 5.5);
    in.wish_x = 1.0f;
    for (int i = 0; i < 30; i++)
        player_move_step(store, &in, &w, 1.0f / 60.0f);
    EXPECT_GT(w.x, 5.5) << "walked through the fern";
    in.wish_x = 0.0f;

    // A ladder holds the box without vertical input.
    fill(8, 10, 8, 8, 15, 8, solid(ladder));
    player_move_state_t s = at(8.5, 12.0, 8.5);
    s.vy = -3.0f;
    player_move_step(store, &in, &s, 0.1f);
    EXPECT_EQ(s.climbing, 1);
    EXPECT_EQ(s.vy, 0.0f);
    EXPECT_EQ(s.y, 12.0);
    in.wish_y = 1.0f;
    player_move_step(store, &in, &s, 0.1f);
    EXPECT_EQ(s.vy, 2.0f);
    EXPECT_NEAR(s.y, 12.2, 1e-6);
    in.wish_y = -1.0f;
    in.climb_speed = 3.0f;
    player_move_step(store, &in, &s, 0.1f);
    EXPECT_EQ(s.vy, -3.0f);
}

TEST_F(PlayerMove, SwimmingAgainstAWallClimbsOut)
{
    const uint16_t water = content.ids.water;
    floor_at(9);
    fill(0, 10, 0, 9, 11, 20, block_word_make(water, 0, 0, 1, 256));
    fill(10, 10, 0, 10, 10, 20, solid(content.ids.stone));
    player_move_state_t s = at(9.6, 10.5, 5.5);
    in.wish_x = 1.0f;
    in.wish_y = 1.0f;
    player_move_step(store, &in, &s, 0.05f);
    EXPECT_EQ(s.wall_climb, 1);
    player_move_step(store, &in, &s, 0.05f);
    EXPECT_EQ(s.vy, 2.0f) << "climbing out at the climb speed";
    // Letting go of up ends it.
    in.wish_y = 0.0f;
    player_move_step(store, &in, &s, 0.05f);
    EXPECT_EQ(s.wall_climb, 0);
}

TEST_F(PlayerMove, UnloadedChunks)
{
    // Chunk (1, 0, 0) is not loaded.
    floor_at(9);
    player_move_state_t s = at(63.0, 10.001, 5.5);
    fill(60, 9, 0, 63, 9, 20, solid(content.ids.stone));
    in.wish_x = 1.0f;
    player_move_step(store, &in, &s, 0.2f);
    EXPECT_DOUBLE_EQ(s.x, 64.0 - HW - 0.001);
    EXPECT_TRUE(player_move_position_valid(store, 70.0, 10.0, 5.5));
    in.unloaded_solid = 0;
    player_move_step(store, &in, &s, 0.2f);
    EXPECT_GT(s.x, 64.0);
}

TEST_F(PlayerMove, FlyingAndNoClip)
{
    floor_at(9);
    fill(10, 10, 0, 10, 12, 20, solid(content.ids.stone));
    in.fly = 1;
    in.wish_y = 1.0f;
    player_move_state_t s = at(5.5, 10.001, 5.5);
    player_move_step(store, &in, &s, 0.1f);
    EXPECT_EQ(s.vy, 4.5f);
    EXPECT_NEAR(s.y, 10.451, 1e-6);
    in.wish_y = 0.0f;
    in.wish_x = 1.0f;
    player_move_step(store, &in, &s, 2.0f);
    EXPECT_DOUBLE_EQ(s.x, 10.0 - HW - 0.001) << "flying collides";
    // No-clip passes through walls and falls without landing.
    in.fly = 0;
    in.noclip = 1;
    player_move_state_t n = at(9.5, 10.5, 5.5);
    player_move_step(store, &in, &n, 0.5f);
    EXPECT_DOUBLE_EQ(n.x, 9.5 + 2.25);
    EXPECT_LT(n.y, 10.5);
    EXPECT_EQ(n.on_ground, 0);
}

TEST_F(PlayerMove, BadInputsLeaveTheStateAlone)
{
    floor_at(9);
    player_move_state_t s = at(5.5, 10.001, 5.5);
    const player_move_state_t before = s;
    for (float dt : {0.0f, -1.0f, NAN, INFINITY}) {
        player_move_step(store, &in, &s, dt);
        EXPECT_EQ(memcmp(&s, &before, sizeof s), 0) << dt;
    }
    player_move_step(nullptr, &in, &s, 0.1f);
    player_move_step(store, nullptr, &s, 0.1f);
    player_move_step(store, &in, nullptr, 0.1f);
    EXPECT_EQ(memcmp(&s, &before, sizeof s), 0);
    // Non-finite wishes count as none.
    in.wish_x = NAN;
    in.wish_z = INFINITY;
    in.speed = NAN;
    player_move_step(store, &in, &s, 0.1f);
    EXPECT_TRUE(std::isfinite(s.x) && std::isfinite(s.y) && std::isfinite(s.z));
    EXPECT_EQ(s.x, 5.5);
    EXPECT_EQ(s.z, 5.5);
    // A state already lost stays put.
    player_move_state_t lost = at(NAN, 10.0, 5.5);
    player_move_step(store, &in, &lost, 0.1f);
    EXPECT_TRUE(std::isnan(lost.x));
    EXPECT_EQ(lost.y, 10.0);
    // Far away coordinates do not break the cell arithmetic.
    player_move_state_t far = at(1e300, -1e300, 5.5);
    in.unloaded_solid = 0;
    player_move_step(store, &in, &far, 0.1f);
    EXPECT_TRUE(player_move_position_valid(store, 1e300, 1e300, -1e300));
    EXPECT_TRUE(player_move_position_valid(nullptr, 5.5, 10.5, 5.5));
}

} // namespace
