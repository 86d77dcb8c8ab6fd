// The local player's movement sounds: steps, jumps, landings, the falling
// wind and liquid splashes, against recorded engine calls and a moved clock.
#include "tests/audio/ambience_fixture.h"

#include <cmath>

namespace {

class AmbienceSteps : public ambience_env_t {
protected:
    void SetUp() override
    {
        ambience_env_t::SetUp();
        g_ambt.block_refs[1][BLOCK_SOUND_WALK] = ref_of({"t:stone_walk"});
        g_ambt.block_refs[1][BLOCK_SOUND_LAND] = ref_of({"t:stone_land"});
        g_ambt.block_refs[6][BLOCK_SOUND_ENTER] = ref_of({"t:splash_in"});
        g_ambt.block_refs[6][BLOCK_SOUND_EXIT] = ref_of({"t:splash_out"});
        g_ambt.env.ground = 1;
        g_ambt.player.pos[1] = 64;
        g_ambt.player.on_ground = 1;
        step(); // learns the position
    }

    // Moves the player by (dx, dy, dz) per frame of 16 ms.
    static void move(int frames, double dx, double dy, double dz, float vy, bool ground)
    {
        for (int i = 0; i < frames; i++) {
            g_ambt.player.pos[0] += dx;
            g_ambt.player.pos[1] += dy;
            g_ambt.player.pos[2] += dz;
            g_ambt.player.vel[1] = vy;
            g_ambt.player.on_ground = ground;
            step();
        }
    }
};

TEST_F(AmbienceSteps, WalkingNineCellsPlaysFiveStepsAndATeleportNone)
{
    move(72, 0.125, 0, 0, 0, true); // exact in binary
    auto steps = calls('p', "t:stone_walk");
    EXPECT_EQ(steps.size(), 5u);
    for (const auto &s : steps) {
        EXPECT_EQ(s.channel, (uint32_t)AUDIO_CH_INTERACTION);
        EXPECT_LE(std::fabs(s.volume - 0.6f), 0.125f + 1e-6f);
    }
    clear_calls();
    move(1, 3.0, 0, 0, 0, true);
    EXPECT_TRUE(calls('p').empty());
    // Without a ground block, the built-in step.
    g_ambt.env.ground = 0;
    g_ambt.block_refs[1][BLOCK_SOUND_WALK] = sound_ref_t{};
    move(16, 0.125, 0, 0, 0, true);
    EXPECT_EQ(calls('p', "base:sounds/walk").size(), 1u);
}

TEST_F(AmbienceSteps, AJumpSoundsAtOnceAndAHardLandingResetsTheRhythm)
{
    move(10, 0.1, 0, 0, 0, true); // 1 cell walked
    move(1, 0.1, 0.1, 0, 5.0f, false);
    auto jumps = calls('p', "base:sounds/jump");
    ASSERT_EQ(jumps.size(), 1u);
    EXPECT_LE(std::fabs(jumps[0].volume - 0.55f), 0.1f + 1e-6f);
    move(24, 0.0, -0.05, 0, -8.0f, false); // about 400 ms in the air
    move(1, 0.1, 0, 0, 0, true);
    auto lands = calls('p', "t:stone_land");
    ASSERT_EQ(lands.size(), 1u);
    EXPECT_NEAR(lands[0].volume, 0.95f, 0.075f + 1e-6f);
    // The rhythm starts again: the next step comes after a full 1.8 cells.
    move(17, 0.1, 0, 0, 0, true);
    EXPECT_TRUE(calls('p', "t:stone_walk").empty());
    move(2, 0.1, 0, 0, 0, true);
    EXPECT_EQ(calls('p', "t:stone_walk").size(), 1u);
}

TEST_F(AmbienceSteps, SteppingDownOneBlockPlaysNoLanding)
{
    move(1, 0, -0.1, 0, -4.0f, false);
    move(8, 0, -0.1, 0, -4.0f, false); // 144 ms
    move(1, 0, 0, 0, 0, true);
    EXPECT_TRUE(calls('p', "t:stone_land").empty());
    EXPECT_TRUE(calls('p', "base:sounds/land").empty());
}

TEST_F(AmbienceSteps, AFallStartsTheWindTwoCellsDownAndLandingStopsIt)
{
    move(1, 0, 0, 0, -1.0f, false);
    move(10, 0, -0.15, 0, -9.0f, false); // 1.5 cells down
    EXPECT_TRUE(calls('p', "base:sounds/falling").empty());
    move(10, 0, -0.15, 0, -12.0f, false);
    auto wind = calls('p', "base:sounds/falling");
    ASSERT_EQ(wind.size(), 1u);
    EXPECT_EQ(wind[0].channel, (uint32_t)AUDIO_CH_ENVIRONMENT);
    EXPECT_FLOAT_EQ(wind[0].ramp, 0.2f);
    EXPECT_FLOAT_EQ(wind[0].volume, 12.0f / 20.0f * 0.75f + 0.25f);
    move(30, 0, -0.2, 0, -20.0f, false);
    EXPECT_FLOAT_EQ(level_of(wind[0].handle), 1.0f);
    move(1, 0, 0, 0, 0, true);
    float fade = 0;
    ASSERT_TRUE(stopped(wind[0].handle, &fade));
    EXPECT_FLOAT_EQ(fade, 0.08f);
    EXPECT_EQ(calls('p', "t:stone_land").size(), 1u);
}

TEST_F(AmbienceSteps, WaterSplashesInAndOutButNotInGodMode)
{
    struct {
        uint8_t god;
        size_t in, out;
    } cases[] = {{0, 1, 1}, {1, 0, 0}};
    for (const auto &c : cases) {
        clear_calls();
        g_ambt.env.god = c.god;
        g_ambt.env.feet = 6;
        move(3, 0.01, 0, 0, 0, true);
        g_ambt.env.feet = 0;
        move(3, 0.01, 0, 0, 0, true);
        EXPECT_EQ(calls('p', "t:splash_in").size(), c.in) << (int)c.god;
        EXPECT_EQ(calls('p', "t:splash_out").size(), c.out) << (int)c.god;
    }
}

// Without the player the state forgets the position: the next frame only learns it.
TEST_F(AmbienceSteps, LosingThePlayerForgetsThePosition)
{
    move(15, 0.1, 0, 0, 0, true); // 1.5 cells
    g_ambt.have_player = false;
    step();
    g_ambt.have_player = true;
    g_ambt.player.pos[0] += 1.9; // learned, not walked
    step();
    move(2, 0.1, 0, 0, 0, true);
    EXPECT_TRUE(calls('p', "t:stone_walk").empty());
}

} // namespace
