// The mixer fed into memory and compared with the numbers it must give: block
// split, exact flat playback, pan and falloff, slews, reverb and low-pass.
#include "tests/audio/audio_fixture.h"

#include <cmath>

namespace {

// Drives the mixer by hand: a test stores a WAV under a key, starts it with start(), feeds a
// number of frames into memory and compares the samples, and in places the voice's cursor or
// state, with worked-out values. No audio device takes part, so time passes only as frames are
// fed: 48000 of them are one second. SetUp puts the volumes at unity, which is what lets the tests
// expect source samples back unscaled. The voices live in the global g_audio, so tests with
// several cases stop the voice and reset the mixer between them.
class AudioMixer : public audio_env_t {
protected:
    void SetUp() override
    {
        audio_env_t::SetUp();
        volumes_unity();
    }

    // Starts a sound and resolves it; the next feed plays its first frame.
    static uint32_t start(const char *key, uint32_t channel, const float *pos, const audio_play_opts_t *o = nullptr)
    {
        uint32_t h = pos ? audio_emit(key, channel, pos, o) : audio_play(key, channel, o);
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_NE(h, 0u);
        audio_update();
        EXPECT_TRUE(audio_playing(h));
        return h;
    }
};

TEST_F(AudioMixer, RequestRendersWholeFramesInBlocksAndLeavesTheRest)
{
    sound_put("base:sounds/one", wav_bytes(48000, 2, std::vector<float>(4000 * 2, 0.5f)));
    start("base:sounds/one", AUDIO_CH_UI, nullptr);
    // A stereo float frame takes 8 bytes, so 8204 bytes hold 1025 frames (8200 bytes) and half a
    // frame. 1025 is two 512-frame blocks plus one frame. The 0xab fill shows any write into the
    // half frame or the 16 bytes behind the request.
    std::vector<uint8_t> out(8204 + 16, 0xab);
    audio_mixer_feed(out.data(), 8204);
    const float *f = (const float *)out.data();
    for (int i = 0; i < 1025 * 2; i++)
        ASSERT_EQ(f[i], 0.5f) << i;
    for (size_t i = 8200; i < out.size(); i++)
        EXPECT_EQ(out[i], 0xab) << i;
    // The voice moved by exactly 1025 frames.
    EXPECT_EQ(g_audio.voices[0].cursor, 1025u);
    // Seven bytes are less than one frame, so nothing may be consumed.
    audio_mixer_feed(out.data(), 7);
    EXPECT_EQ(g_audio.voices[0].cursor, 1025u);
}

TEST_F(AudioMixer, FlatUnityVoiceIsExactAndEndsAfterItsLastFrame)
{
    std::vector<float> s;
    // 700 frames end inside the second block, and the sides differ so that swapped channels would
    // show.
    for (int i = 0; i < 700; i++) {
        s.push_back(std::sin(i * 0.1f) * 0.9f);
        s.push_back(std::cos(i * 0.37f) * -0.6f);
    }
    sound_put("base:sounds/shape", wav_bytes(48000, 2, s));
    uint32_t h = start("base:sounds/shape", AUDIO_CH_UI, nullptr);
    std::vector<float> out = feed(1024);
    for (size_t i = 0; i < s.size(); i++)
        ASSERT_EQ(out[i], s[i]) << i;
    for (size_t i = s.size(); i < out.size(); i++)
        ASSERT_EQ(out[i], 0.0f) << i;
    // The low byte of a handle is the index of its voice.
    EXPECT_EQ(g_audio.voices[h & 0xffu].state, AUDIO_FINISHED);
}

TEST_F(AudioMixer, PositionalGainsFollowTheListener)
{
    sound_put("base:sounds/dc", wav_bytes(48000, 2, std::vector<float>(2048 * 2, 1.0f)));
    const float at[3] = {10, 5, -3};
    const float right[3] = {0, 0, 1}; // facing -x
    struct {
        const char *what;
        float offset[3];
        bool listener;
        // Centred sounds get 0.7071 on both sides, as the squares must add up to 1. At 36 on the
        // right axis the pan gives 0 and 1, and the falloff halves that to 0 and 0.5.
        float left, right;
    } cases[] = {
        {"at the listener", {0, 0, 0}, true, 0.70710677f, 0.70710677f},
        {"on the right axis", {0, 0, 2}, true, 0.0f, 1.0f},
        {"on the left axis", {0, 0, -2}, true, 1.0f, 0.0f},
        {"straight ahead", {-3, 0, 0}, true, 0.70710677f, 0.70710677f},
        {"half way to the far edge", {0, 0, 36}, true, 0.0f, 0.5f},
        {"beyond the far edge", {0, 0, 70}, true, 0.0f, 0.0f},
        {"far without a listener", {0, 0, 500}, false, 0.70710677f, 0.70710677f},
    };
    for (const auto &c : cases) {
        // The last case sets no listener although those before it did; its gains hold only if none
        // carries over.
        _audio_mixer_reset();
        float pos[3] = {at[0] + c.offset[0], at[1] + c.offset[1], at[2] + c.offset[2]};
        uint32_t h = start("base:sounds/dc", AUDIO_CH_UI, pos);
        if (c.listener)
            listener_set(at, right);
        std::vector<float> out = feed(64);
        EXPECT_NEAR(out[2 * 10], c.left, 1e-6f) << c.what;
        EXPECT_NEAR(out[2 * 10 + 1], c.right, 1e-6f) << c.what;
        // Silent or not, the voice runs on.
        EXPECT_EQ(g_audio.voices[h & 0xffu].cursor, 64u) << c.what;
        audio_stop(h, 0);
        feed(1);
        audio_update();
    }
}

TEST_F(AudioMixer, GainRampIsLinearOverItsTime)
{
    sound_put("base:sounds/dc", wav_bytes(48000, 2, std::vector<float>(512 * 2, 1.0f)));
    audio_play_opts_t loop{};
    loop.loop = 1;
    uint32_t h = start("base:sounds/dc", AUDIO_CH_UI, nullptr, &loop);
    // The jump to 0 fixes where the ramp begins. Frame i then carries i + 1 steps: frame 4799 is
    // at 4800 / 48000 = 0.1.
    audio_gain_set(h, 0.0f, 0);
    audio_gain_set(h, 1.0f, 1.0f);
    std::vector<float> out = feed(48000 + 1024);
    for (int i : {0, 4799, 12000, 24000, 36000, 47000})
        EXPECT_NEAR(out[2 * i], (i + 1) / 48000.0f, 1e-3f) << i; // f32 steps of 1/48000 drift a little
    // Past the ramp's end the gain must be exactly 1, whatever drift the steps gathered.
    EXPECT_EQ(out[2 * 48500], 1.0f);
}

TEST_F(AudioMixer, RateTwoPlaysInHalfTheTime)
{
    std::vector<float> s;
    for (int i = 0; i < 1000; i++) {
        // Each sample holds its own frame number over 1000, so the output tells which source frame
        // was read.
        s.push_back(i / 1000.0f);
        s.push_back(i / 1000.0f);
    }
    sound_put("base:sounds/ramp", wav_bytes(48000, 2, s));
    audio_play_opts_t fast{};
    fast.rate = 2;
    uint32_t h = start("base:sounds/ramp", AUDIO_CH_UI, nullptr, &fast);
    std::vector<float> out = feed(512);
    EXPECT_FLOAT_EQ(out[2 * 100], 200 / 1000.0f);
    EXPECT_FLOAT_EQ(out[2 * 499], 998 / 1000.0f);
    // Output frame 500 would need source frame 1000, one past the end.
    EXPECT_EQ(out[2 * 500], 0.0f);
    EXPECT_EQ(g_audio.voices[h & 0xffu].state, AUDIO_FINISHED);
}

// Reverb at its full level: an impulse on the sending channel comes back from
// the first comb 1426 samples later through both all-passes.
TEST_F(AudioMixer, ReverbImpulseReturnsAfterTheFirstComb)
{
    std::vector<float> impulse(4096 * 2, 0.0f);
    impulse[0] = impulse[1] = 1.0f;
    sound_put("base:sounds/impulse", wav_bytes(48000, 2, impulse));
    struct {
        uint32_t silent_blocks; // fed with the target at 1 before the impulse
        // The level rises by 1024 / 48000 a block. Frame 1426 falls in the third block after the
        // silent ones, hence 0 + 3 and 40 + 3; 44 + 3 gives 1.0027, which is held at 1.
        float level;            // the reverb level in the block of the echo
    } cases[] = {
        {0, 3 * 1024.0f / 48000.0f},
        {40, 43 * 1024.0f / 48000.0f},
        {44, 1.0f},
    };
    for (const auto &c : cases) {
        _audio_mixer_reset();
        audio_reverb_set(1.0f);
        feed(512 * c.silent_blocks);
        for (uint32_t channel : {AUDIO_CH_INTERACTION, AUDIO_CH_UI}) {
            uint32_t h = start("base:sounds/impulse", channel, nullptr);
            std::vector<float> out = feed(2048);
            EXPECT_EQ(out[0], 1.0f);
            // Only the interaction channel is expected to feed the reverb. With no silent blocks
            // the level is 0.064 and the echo 0.042875 x 0.064 = 0.002744.
            float echo = channel == AUDIO_CH_INTERACTION ? 0.25f * 0.49f * 0.35f * c.level : 0.0f;
            for (int i = 1; i < 1426; i++)
                ASSERT_EQ(out[2 * i], 0.0f) << i;
            EXPECT_NEAR(out[2 * 1426], echo, 1e-6f) << c.silent_blocks << " channel " << channel;
            EXPECT_NEAR(out[2 * 1426 + 1], echo, 1e-6f);
            audio_stop(h, 0);
            feed(1);
            audio_update();
            // The second channel needs the same start as the first: no tail of the earlier
            // impulse, and the level raised again from 0.
            _audio_mixer_reset();
            audio_reverb_set(1.0f);
            feed(512 * c.silent_blocks);
        }
    }
}

// A full-band square wave: the low-pass takes 0.3 s to reach full effect.
TEST_F(AudioMixer, LowPassReachesFullInThreeTenthsOfASecond)
{
    std::vector<float> square;
    // The sign flips every sample, the fastest wave 48 kHz can hold. An even length keeps the
    // alternation unbroken where the loop wraps.
    for (int i = 0; i < 512; i++) {
        square.push_back(i % 2 ? -1.0f : 1.0f);
        square.push_back(i % 2 ? -1.0f : 1.0f);
    }
    sound_put("base:sounds/square", wav_bytes(48000, 2, square));
    audio_play_opts_t loop{};
    loop.loop = 1;
    start("base:sounds/square", AUDIO_CH_UI, nullptr, &loop);
    audio_lowpass_set(1.0f);
    std::vector<float> out = feed(512 * 32);
    // Looks at the left side of a block's second half, leaving the filter 256 frames to settle. It
    // captures out by reference, so it reads the new samples after the second feed.
    auto peak = [&](int block) {
        float m = 0;
        for (int i = 256; i < 512; i++)
            m = std::fmax(m, std::fabs(out[2 * (block * 512 + i)]));
        return m;
    };
    // Block 13 (from 0) runs at 14 x 512 / 48000 / 0.3 of the filter.
    EXPECT_NEAR(peak(13), 1 - 14 * 512 / 48000.0f / 0.3f, 0.05f);
    // 0.3 s is 14400 frames, a little over 28 blocks, so block 29 has the full effect.
    EXPECT_LT(peak(29), 0.05f);
    audio_lowpass_set(0.0f);
    out = feed(512 * 30);
    EXPECT_EQ(peak(29), 1.0f);
}

TEST_F(AudioMixer, MasterAndChannelVolumesScaleEverything)
{
    sound_put("base:sounds/dc", wav_bytes(48000, 2, std::vector<float>(2048 * 2, 1.0f)));
    config_float_set("audio.volume.master", 0.5);
    audio_channel_volume_set(AUDIO_CH_UI, 0.5f);
    events_flush();
    start("base:sounds/dc", AUDIO_CH_UI, nullptr);
    start("base:sounds/dc", AUDIO_CH_MUSIC, nullptr);
    std::vector<float> out = feed(8);
    // UI gives 0.5 x 0.5 and music 0.5 x 1, together 0.75. Index 4 is the third frame, so the
    // volumes must already be in force when the voices start.
    EXPECT_FLOAT_EQ(out[4], 0.5f * (0.5f + 1.0f));
}

} // namespace
