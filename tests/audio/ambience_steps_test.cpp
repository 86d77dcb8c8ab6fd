// Movement sounds: the local player's steps, jumps, landings, falling wind
// and liquid splashes, and other players' at their feet, against recorded
// engine calls and a moved clock.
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

// Other players from the mirrored list: their sounds sit at their feet.
class AmbienceRemotes : public AmbienceSteps {
protected:
    void SetUp() override
    {
        AmbienceSteps::SetUp();
        g_ambt.remote_ground = 1;
        g_ambt.camera[0] = 0, g_ambt.camera[1] = 64, g_ambt.camera[2] = 0;
    }

    static client_player_t &add(uint8_t id, double x, double z)
    {
        client_player_t p{};
        p.uuid[0] = id;
        p.x = x, p.y = 64, p.z = z;
        p.flags = 1;
        g_ambt.players.push_back(p);
        return g_ambt.players.back();
    }

    // Moves every listed player by (dx, dy) a frame of 16 ms.
    static void walk(int frames, double dx, double dy, float vy, bool ground)
    {
        for (int i = 0; i < frames; i++) {
            for (client_player_t &p : g_ambt.players) {
                p.x += dx, p.y += dy;
                p.velocity_y = vy;
                p.flags = ground ? 1 : 0;
            }
            step();
        }
    }

    static std::vector<ambt_call_t> emits_of(const char *key)
    {
        return calls('e', key);
    }
};

TEST_F(AmbienceRemotes, NineCellsWalkedGiveFiveStepsAtTheirFeetAndATeleportNone)
{
    add(1, 10, 5);
    step(); // learns the position
    walk(72, 0.125, 0, 0, true);
    auto steps = emits_of("t:stone_walk");
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps[0].channel, (uint32_t)AUDIO_CH_INTERACTION);
    EXPECT_FLOAT_EQ(steps[0].pos[1], 64.1f);
    EXPECT_FLOAT_EQ(steps[0].pos[2], 5.0f);
    EXPECT_LE(std::fabs(steps[0].volume - 0.6f), 0.125f + 1e-6f);
    EXPECT_TRUE(calls('p').empty()) << "not flat";
    clear_calls();
    walk(1, 3.0, 0, 0, true);
    EXPECT_TRUE(calls('e').empty());
}

TEST_F(AmbienceRemotes, JumpLandingAndAStepDownAsForTheLocalPlayer)
{
    add(1, 10, 0);
    walk(10, 0.1, 0, 0, true);
    walk(1, 0.1, 0.1, 5.0f, false);
    ASSERT_EQ(emits_of("base:sounds/jump").size(), 1u);
    walk(24, 0, -0.05, -8.0f, false); // about 400 ms
    walk(1, 0.1, 0, 0, true);
    auto lands = emits_of("t:stone_land");
    ASSERT_EQ(lands.size(), 1u);
    EXPECT_NEAR(lands[0].volume, 0.95f, 0.075f + 1e-6f);
    walk(17, 0.1, 0, 0, true); // the rhythm starts again
    EXPECT_TRUE(emits_of("t:stone_walk").empty());
    clear_calls();
    walk(9, 0, -0.1, -4.0f, false); // 144 ms down one block
    walk(1, 0, 0, 0, true);
    EXPECT_TRUE(emits_of("t:stone_land").empty());
    EXPECT_TRUE(emits_of("base:sounds/land").empty());
}

// Unlike the local player, god mode does not hush their splashes.
TEST_F(AmbienceRemotes, SplashesIgnoreGodMode)
{
    g_ambt.env.god = 1;
    add(1, 10, 0);
    walk(2, 0.01, 0, 0, true);
    g_ambt.remote_liquid = 6;
    walk(2, 0.01, 0, 0, true);
    g_ambt.remote_liquid = 0;
    walk(2, 0.01, 0, 0, true);
    EXPECT_EQ(emits_of("t:splash_in").size(), 1u);
    EXPECT_EQ(emits_of("t:splash_out").size(), 1u);
}

// Sixteen players are followed; a seventeenth waits for a slot, which frees
// the frame another walks out past 64 cells or leaves the dimension.
TEST_F(AmbienceRemotes, SixteenAreFollowedAndASlotFreesTheFrameOneLeaves)
{
    for (uint8_t i = 0; i < 17; i++)
        add((uint8_t)(i + 1), 0, i * 2.0);
    walk(16, 0.125, 0, 0, true); // 2 cells each
    auto steps = emits_of("t:stone_walk");
    EXPECT_EQ(steps.size(), 16u);
    for (const auto &s : steps)
        EXPECT_LT(s.pos[2], 32.0f) << "the seventeenth has no slot";
    struct {
        const char *why;
        double x;
        uint16_t dimension;
    } cases[] = {{"walked out", 64.5, 0}, {"other dimension", 0, 1}};
    // The seventeenth takes the first freed slot the next frame, learns its
    // place, then steps: 3.75 cells walked over both cases give two steps.
    size_t seventeenth = 0;
    for (size_t c = 0; c < 2; c++) {
        client_player_t &leaver = g_ambt.players[c];
        leaver.x = cases[c].x;
        leaver.dimension = cases[c].dimension;
        clear_calls();
        walk(16, 0.125, 0, 0, true);
        size_t from_leaver = 0;
        for (const auto &s : emits_of("t:stone_walk")) {
            from_leaver += s.pos[2] == (float)leaver.z;
            seventeenth += s.pos[2] == 32.0f;
        }
        EXPECT_EQ(from_leaver, 0u) << cases[c].why;
        EXPECT_EQ(emits_of("t:stone_walk").size(), 15u + c) << cases[c].why;
    }
    EXPECT_EQ(seventeenth, 2u);
}

} // namespace
