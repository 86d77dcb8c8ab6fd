// Rotor slots: claiming (checkerboard gears, meshing with a turning
// neighbour, scroll slots on their own, the full table), the frame advance
// with its capped step, stale slots freed after about 1.5 s, and the vec4
// array the shaders read. The clock is injected, so no test waits.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "render/mesh/rotors.h"
#include "tests/support/log_capture.h"

namespace {

constexpr float kPi = 3.14159265358979f;

uint64_t g_clock_ms = 0;
uint64_t _clock(void) { return g_clock_ms; }

class Rotors : public testing::Test {
protected:
    float gpu[ROTOR_SLOTS][4] = {};

    void SetUp() override
    {
        g_clock_ms = 0;
        r_rotors_clock_set(_clock);
        r_rotors_store_set(nullptr);
        ASSERT_TRUE(r_rotors_init());
    }
    void TearDown() override
    {
        r_rotors_shutdown();
        r_rotors_clock_set(nullptr);
    }
    void frame_at(uint64_t ms)
    {
        g_clock_ms = ms;
        r_rotors_frame(gpu, ROTOR_SLOTS);
    }
    static float angle_of(uint16_t slot)
    {
        rotor_slot_t s{};
        EXPECT_TRUE(r_rotor_slot_get(slot, &s));
        return s.angle;
    }
};

TEST_F(Rotors, StartingAnglesOfGearsScrollsAndNeighbours)
{
    // Two 8-tooth gears side by side on a y axle start half a tooth apart.
    uint16_t a = r_rotor_slot_claim(0, 0, 0, ROTOR_KIND_MAIN, 1, 0.0f, 1.0f, 8);
    uint16_t b = r_rotor_slot_claim(1, 0, 0, ROTOR_KIND_MAIN, 1, 0.0f, 1.0f, 8);
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    EXPECT_FLOAT_EQ(angle_of(a), 0.0f);
    EXPECT_FLOAT_EQ(angle_of(b), kPi / 8.0f);

    // A gear turning at 4 rad/s for a quarter second stands at 1.0; at speed
    // 2 it drives a diagonal neighbour turning at -2 to start at 2 pi - 1.
    r_rotors_reset();
    uint16_t driver = r_rotor_slot_claim(10, 5, 10, ROTOR_KIND_MAIN, 1, 4.0f, 1.0f, 8);
    frame_at(1);
    frame_at(251);
    ASSERT_NEAR(angle_of(driver), 1.0f, 1e-5f);
    // Re-claiming keeps the angle and takes the new speed.
    EXPECT_EQ(r_rotor_slot_claim(10, 5, 10, ROTOR_KIND_MAIN, 1, 2.0f, 1.0f, 8), driver);
    EXPECT_NEAR(angle_of(driver), 1.0f, 1e-5f);
    uint16_t driven = r_rotor_slot_claim(11, 5, 11, ROTOR_KIND_MAIN, 1, -2.0f, 1.0f, 8);
    EXPECT_NEAR(angle_of(driven), 2.0f * kPi - 1.0f, 1e-5f);
    // A scroll slot beside it never meshes with it.
    uint16_t scroll = r_rotor_slot_claim(11, 5, 10, ROTOR_KIND_SCROLL, 1, 3.0f, 1.5f, 0);
    EXPECT_FLOAT_EQ(angle_of(scroll), 0.0f);
    // Nor does a turning cell two steps away, or one on another axis.
    EXPECT_FLOAT_EQ(angle_of(r_rotor_slot_claim(13, 5, 10, ROTOR_KIND_MAIN, 1, 2.0f, 1.0f, 0)), 0.0f);
    EXPECT_FLOAT_EQ(angle_of(r_rotor_slot_claim(10, 6, 10, ROTOR_KIND_MAIN, 0, 2.0f, 1.0f, 0)), 0.0f);
}

TEST_F(Rotors, FullTableWarnsOnceUntilReset)
{
    const std::string warning = "All 511 rotor slots in use: further turning cells draw still";
    for (int round = 0; round < 2; round++) {
        std::string log = log_during([&] {
            for (int i = 0; i < 511; i++)
                ASSERT_EQ(r_rotor_slot_claim(i, 0, 0, ROTOR_KIND_MAIN, 0, 1.0f, 1.0f, 0), i + 1);
        });
        EXPECT_EQ(count_of(log, warning), 0u);
        log = log_during([&] { EXPECT_EQ(r_rotor_slot_claim(600, 0, 0, ROTOR_KIND_MAIN, 0, 1.0f, 1.0f, 0), 0); });
        EXPECT_EQ(count_of(log, warning), 1u) << "round " << round;
        log = log_during([&] { EXPECT_EQ(r_rotor_slot_claim(601, 0, 0, ROTOR_KIND_MAIN, 0, 1.0f, 1.0f, 0), 0); });
        EXPECT_EQ(count_of(log, warning), 0u);
        // A cell that holds a slot still gets it.
        EXPECT_EQ(r_rotor_slot_claim(7, 0, 0, ROTOR_KIND_MAIN, 0, 1.0f, 1.0f, 0), 8);
        r_rotors_reset();
    }
}

TEST_F(Rotors, NothingWithoutInit)
{
    r_rotors_shutdown();
    EXPECT_EQ(r_rotor_slot_claim(0, 0, 0, ROTOR_KIND_MAIN, 0, 1.0f, 1.0f, 0), 0);
    gpu[1][0] = 7.0f;
    r_rotors_frame(gpu, ROTOR_SLOTS);
    EXPECT_EQ(gpu[1][0], 7.0f);
}

TEST_F(Rotors, FrameAdvancesCappedAndWritesTheArray)
{
    uint16_t turning = r_rotor_slot_claim(-3, 70, 2, ROTOR_KIND_MAIN, 2, 1.0f, 1.0f, 0);
    uint16_t gone = r_rotor_slot_claim(0, 0, 0, ROTOR_KIND_MAIN, 0, 1.0f, 1.0f, 0);
    uint16_t scroll = r_rotor_slot_claim(5, 5, 5, ROTOR_KIND_SCROLL, 0, 3.0f, 1.0f, 0);
    frame_at(10); // first frame: no step
    EXPECT_FLOAT_EQ(angle_of(turning), 0.0f);
    frame_at(110);
    EXPECT_NEAR(angle_of(turning), 0.1f, 1e-5f);
    // A 389 ms stall advances a quarter second only.
    frame_at(499); // no refresh yet: the first comes after 499 ms
    EXPECT_NEAR(angle_of(turning), 0.35f, 1e-5f);
    // The scroll value wraps at 1: 3 per second over 0.35 s is 1.05.
    EXPECT_NEAR(angle_of(scroll), 0.05f, 1e-4f);
    EXPECT_FLOAT_EQ(gpu[0][3], 0.0f);
    EXPECT_FLOAT_EQ(gpu[turning][0], -2.5f);
    EXPECT_FLOAT_EQ(gpu[turning][1], 70.5f);
    EXPECT_FLOAT_EQ(gpu[turning][2], 2.5f);
    EXPECT_NEAR(gpu[turning][3], 16.0f + 0.35f, 1e-5f);
    EXPECT_FLOAT_EQ(gpu[scroll + 1][0], 0.0f);
    (void)gone;
}

TEST_F(Rotors, StaleSlotsAreFreedAfterAboutOneAndAHalfSeconds)
{
    // Without a chunk store no cell is kinetic: every slot goes stale at the
    // first refresh and is freed at the refresh more than 1499 ms later.
    uint16_t low = r_rotor_slot_claim(1, 2, 3, ROTOR_KIND_MAIN, 0, 1.0f, 1.0f, 0);
    uint16_t high = r_rotor_slot_claim(4, 5, 6, ROTOR_KIND_SIDE, 0, 1.0f, 1.0f, 0);
    frame_at(1000); // refresh: stale since 1000, speed 0
    rotor_slot_t s{};
    ASSERT_TRUE(r_rotor_slot_get(low, &s));
    EXPECT_EQ(s.stale_since, 1000u);
    EXPECT_EQ(s.speed, 0.0f);
    frame_at(1500);
    frame_at(2000);
    frame_at(2499); // no refresh: 499 ms since the last
    EXPECT_TRUE(r_rotor_slot_get(low, nullptr));
    EXPECT_TRUE(r_rotor_slot_get(high, nullptr));
    EXPECT_NE(gpu[high][0], 0.0f);
    frame_at(2600); // 1600 ms stale
    EXPECT_FALSE(r_rotor_slot_get(low, nullptr));
    EXPECT_FALSE(r_rotor_slot_get(high, nullptr));
    EXPECT_EQ(gpu[high][0], 0.0f);
    EXPECT_EQ(gpu[high][3], 0.0f);
    // The table shrank: a new claim takes index 1 again.
    EXPECT_EQ(r_rotor_slot_claim(9, 9, 9, ROTOR_KIND_MAIN, 0, 1.0f, 1.0f, 0), 1);
    // Re-claiming a stale cell keeps it: its stale time is cleared.
    frame_at(3200);
    r_rotor_slot_claim(9, 9, 9, ROTOR_KIND_MAIN, 0, 1.0f, 1.0f, 0);
    frame_at(4800);
    EXPECT_TRUE(r_rotor_slot_get(1, nullptr));
}

} // namespace
