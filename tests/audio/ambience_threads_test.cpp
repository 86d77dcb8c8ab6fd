// The ambience generator drawn from the event thread's sound handlers and the
// main thread at once: no draw is lost or repeated, so every value of the
// sequence comes out exactly once.
#include "tests/audio/ambience_fixture.h"

#include <algorithm>
#include <thread>

namespace {

class AmbienceThreads : public ambience_env_t {};

TEST_F(AmbienceThreads, TwoThreadsDrawTheSequenceWithoutLosingAStep)
{
    const int per_thread = 20000;
    amb_rand_seed(0x12345u);
    std::vector<float> a, b;
    a.reserve(per_thread);
    b.reserve(per_thread);
    std::thread other([&] {
        for (int i = 0; i < per_thread; i++)
            b.push_back(amb_rand01());
    });
    for (int i = 0; i < per_thread; i++)
        a.push_back(amb_rand01());
    other.join();

    std::vector<float> got = a;
    got.insert(got.end(), b.begin(), b.end());
    std::vector<float> want;
    uint32_t x = 0x12345u;
    for (int i = 0; i < 2 * per_thread; i++) {
        x = x * 1664525u + 1013904223u;
        want.push_back((float)((double)(x >> 8) * (1.0 / 16777216.0)));
    }
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

// The event thread plays window sounds and queues strikes while the main
// thread steps the ambience and plays its thunder.
TEST_F(AmbienceThreads, EventSoundsAndTheStepRunTogether)
{
    g_ambt.dim_thunder = intern_get("t:thunder");
    uint32_t open = events_type_register("window:open");
    uint32_t strike = events_type_register("client:wx_strike");
    std::thread sender([&] {
        for (int i = 0; i < 400; i++) {
            events_dispatch(open, nullptr, 0);
            float s[4] = {0, 64, 0, 1};
            events_dispatch(strike, s, sizeof s);
        }
    });
    for (int i = 0; i < 400; i++) {
        amb_jitter(1, 1);
        audio_ambience_update(0.016f);
    }
    sender.join();
    events_flush();
    for (int i = 0; i < 20; i++)
        audio_ambience_update(0.016f);
    EXPECT_EQ(calls('p', "base:sounds/ui/open").size(), 400u);
    EXPECT_EQ(audio_ambience_strikes_queued(), 0u);
    EXPECT_GE(calls('e', "t:thunder").size(), 8u);
}

} // namespace
