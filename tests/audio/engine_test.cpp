// The voice table and channels: refusal when full, stale handles, generation
// wrap, option rules, channel registration and the volume refresh.
#include "tests/audio/audio_fixture.h"

#include <cmath>

#include "tests/support/log_capture.h"

namespace {

// Drives the voice table by hand: with the device paused, a voice moves on only when a test calls
// audio_update or feed. audio_play claims a slot at once and the next audio_update starts the
// voice. To free the slot of a started voice, the tests stop it, feed the mixer and update again.
// A handle holds the slot in its low 8 bits and the generation above them, and 0 means that the
// sound was refused.
class AudioEngine : public audio_env_t {
protected:
    void SetUp() override
    {
        audio_env_t::SetUp();
        // A constant 0.5 for 0.1 s: while the tone plays, each output sample shows the gain
        // applied, wherever in the sound it falls.
        sound_put("base:sounds/tone", wav_bytes(48000, 2, std::vector<float>(4800 * 2, 0.5f)));
    }
};

TEST_F(AudioEngine, SixtyFifthSoundIsRefusedAndCutsNothing)
{
    std::vector<uint32_t> handles;
    audio_play_opts_t loop{};
    // The sounds loop because the tone would otherwise end by itself, and a slot that became free
    // would hide a wrongly accepted sound.
    loop.loop = 1;
    for (int i = 0; i < AUDIO_VOICES; i++) {
        handles.push_back(audio_play("base:sounds/tone", AUDIO_CH_AMBIENCE, &loop));
        ASSERT_NE(handles.back(), 0u);
    }
    audio_update();
    EXPECT_EQ(audio_play("base:sounds/tone", AUDIO_CH_AMBIENCE, nullptr), 0u);
    feed(512);
    audio_update();
    for (uint32_t h : handles)
        EXPECT_TRUE(audio_playing(h));
}

TEST_F(AudioEngine, StaleHandleTouchesNothing)
{
    uint32_t old = audio_play("base:sounds/tone", AUDIO_CH_UI, nullptr);
    ASSERT_NE(old, 0u);
    audio_update();
    audio_stop(old, 0);
    feed(1);
    audio_update(); // swept: slot 0 is free again
    uint32_t fresh = audio_play("base:sounds/tone", AUDIO_CH_UI, nullptr);
    // The test means something only if the new voice sits in the same slot; then the generation
    // alone tells the two handles apart.
    ASSERT_EQ(fresh & 0xffu, old & 0xffu);
    ASSERT_NE(fresh, old);
    audio_update();
    // If only the slot were compared, these three calls would stop, mute or speed up the fresh
    // voice.
    audio_stop(old, 0);
    audio_gain_set(old, 0.0f, 0);
    audio_rate_set(old, 4.0f, 0);
    EXPECT_FALSE(audio_playing(old));
    EXPECT_TRUE(audio_playing(fresh));
    std::vector<float> out = feed(4);
    EXPECT_FLOAT_EQ(out[6], 0.5f * 0.75f); // master at its default 0.75, gain and rate kept
    // Handles with slot bits 6-7 set or generation 0 are never valid.
    EXPECT_FALSE(audio_playing(fresh | 0x40u));
    EXPECT_FALSE(audio_playing(fresh & 0xffu));
}

TEST_F(AudioEngine, GenerationWrapsFrom65535ToOne)
{
    uint32_t last = 0;
    // A voice stopped before its first update is freed by that update without any mixing, so each
    // round gets slot 0 again with the next generation. The key need not exist.
    for (uint32_t i = 0; i < 65535; i++) {
        last = audio_play("base:sounds/none", AUDIO_CH_UI, nullptr);
        ASSERT_EQ(last & 0xffu, 0u);
        audio_stop(last, 0);
        audio_update();
    }
    EXPECT_EQ(last >> 8, 65535u);
    uint32_t next = audio_play("base:sounds/none", AUDIO_CH_UI, nullptr);
    // Generation 0 is skipped: with slot 0 it would make the handle 0, which means refusal.
    EXPECT_EQ(next, 1u << 8);
}

TEST_F(AudioEngine, PlayOptionsAreNormalised)
{
    // Volume is capped at 1, and a negative one gives the default 1. Rate is held between 0.05 and
    // 4, with 1 for zero or less. A ref of zero or less becomes 4, and a max not above ref becomes
    // ref + 64: 6 and 6 give 70. A fade-in of 2 s starts at 0 and climbs 0.5 per second.
    struct {
        audio_play_opts_t opts;
        bool given;
        float volume, rate, ref, max, fade, fade_rate;
    } cases[] = {
        {{}, false, 1, 1, 4, 68, 1, 0},
        {{3, 0, 0, 0, 1, 10}, true, 1, 4, 4, 68, 1, 0},
        {{0.25f, 1, 2, 8, 20, 0.01f}, true, 0.25f, 0.05f, 8, 20, 0, 0.5f},
        {{-1, 0, 0, -3, 2, -2}, true, 1, 1, 4, 68, 1, 0},
        {{0.5f, 0, 0, 6, 6, 2}, true, 0.5f, 2, 6, 70, 1, 0},
    };
    for (const auto &c : cases) {
        uint32_t h = audio_play("base:sounds/tone", AUDIO_CH_MUSIC, c.given ? &c.opts : nullptr);
        ASSERT_NE(h, 0u);
        const audio_voice_t &v = g_audio.voices[h & 0xffu];
        EXPECT_FLOAT_EQ(v.gain, c.volume);
        EXPECT_FLOAT_EQ(v.rate, c.rate);
        EXPECT_FLOAT_EQ(v.ref_dist, c.ref);
        EXPECT_FLOAT_EQ(v.max_dist, c.max);
        EXPECT_FLOAT_EQ(v.fade, c.fade);
        EXPECT_FLOAT_EQ(v.fade_rate, c.fade_rate);
    }
}

TEST_F(AudioEngine, PendingStopNeverSounds)
{
    volumes_unity();
    // Comes after volumes_unity, which runs an update of its own; the voice is thus still waiting
    // for its first update when it is stopped.
    uint32_t h = audio_play("base:sounds/tone", AUDIO_CH_UI, nullptr);
    audio_stop(h, 0);
    EXPECT_FALSE(audio_playing(h));
    audio_update();
    for (float s : feed(600))
        ASSERT_EQ(s, 0.0f);
}

TEST_F(AudioEngine, FadeOutStopsAfterItsTime)
{
    volumes_unity();
    audio_play_opts_t loop{};
    // The fade lasts 24000 frames and the tone 4800, so without the loop the sound would be over
    // long before the fade.
    loop.loop = 1;
    uint32_t h = audio_play("base:sounds/tone", AUDIO_CH_UI, &loop);
    audio_update();
    audio_stop(h, 0.5f);
    std::vector<float> out = feed(24000 + 512);
    EXPECT_NEAR(out[2 * 12000], 0.25f, 1e-3f); // half way down
    EXPECT_EQ(out[2 * 24001], 0.0f);
    audio_update();
    EXPECT_FALSE(audio_playing(h));
    EXPECT_EQ(g_audio.voices[h & 0xffu].state, AUDIO_FREE);
}

TEST_F(AudioEngine, ChannelsRegisterOnceUpToSixteen)
{
    // Registering a known name again returns its index and adds nothing, so the count stays at 6.
    EXPECT_EQ(audio_channel_register("music"), 0);
    EXPECT_EQ(audio_channel_count(), 6u);
    for (int i = 6; i < AUDIO_CHANNELS_MAX; i++)
        EXPECT_EQ(audio_channel_register(("extra" + std::to_string(i)).c_str()), i);
    std::string log = log_during([] { EXPECT_EQ(audio_channel_register("seventeenth"), -1); });
    EXPECT_NE(log.find("Channel limit reached, cannot register 'seventeenth'"), std::string::npos);
    EXPECT_EQ(audio_channel_register(""), -1);
    EXPECT_EQ(audio_channel_find("interaction"), 3);
    EXPECT_EQ(audio_channel_find("nothing"), -1);
    EXPECT_STREQ(audio_channel_name(4), "ui");
    EXPECT_EQ(audio_channel_name(16), nullptr);
}

TEST_F(AudioEngine, ChannelVolumeFollowsAtTheNextUpdate)
{
    // Brings in the configured volumes first, so that the later reads show the change and not the
    // starting state.
    audio_update();
    EXPECT_FLOAT_EQ(audio_channel_volume_get(AUDIO_CH_MUSIC), 1.0f);
    // 1.7 is capped, so music stays at 1; the ui volume is the one that shows the delay.
    audio_channel_volume_set(AUDIO_CH_MUSIC, 1.7f);
    audio_channel_volume_set(AUDIO_CH_UI, 0.25f);
    events_flush();
    EXPECT_FLOAT_EQ(audio_channel_volume_get(AUDIO_CH_UI), 1.0f);
    audio_update();
    EXPECT_FLOAT_EQ(audio_channel_volume_get(AUDIO_CH_MUSIC), 1.0f);
    EXPECT_FLOAT_EQ(audio_channel_volume_get(AUDIO_CH_UI), 0.25f);
    EXPECT_DOUBLE_EQ(config_float_get("audio.volume.ui"), 0.25);
    EXPECT_FLOAT_EQ(audio_channel_volume_get(99), 0.0f);
}

TEST_F(AudioEngine, FirstUpdatePassesNoTime)
{
    // No earlier update has run, as SetUp makes none, so there is no time to measure from and the
    // step must be exactly 0.
    audio_update();
    EXPECT_EQ(_audio_update_dt, 0.0f);
}

TEST_F(AudioEngine, DefaultDeviceNamesOpenWithoutWarning)
{
    for (const char *name : {"default", ""}) {
        std::string log = log_during([&] {
            audio_device_set(name);
            events_flush();
            audio_update();
        });
        EXPECT_EQ(log.find("not found"), std::string::npos) << name;
        EXPECT_NE(g_audio.device, 0u);
        SDL_PauseAudioDevice(g_audio.device, 1);
    }
    std::string log = log_during([] {
        audio_device_set("no such device");
        events_flush();
        audio_update();
    });
    EXPECT_NE(log.find("Audio device 'no such device' not found, using the system default"), std::string::npos);
    // The wanted name is kept even though the system default was opened in its place.
    EXPECT_STREQ(audio_device_get(), "no such device");
    SDL_PauseAudioDevice(g_audio.device, 1);
}

// A plain TEST without the fixture, so no SetUp has started the engine.
TEST(AudioSilent, EveryCallIsHarmlessWithoutTheEngine)
{
    EXPECT_EQ(audio_play("base:sounds/tone", 0, nullptr), 0u);
    float p[3] = {0, 0, 0};
    EXPECT_EQ(audio_emit("base:sounds/tone", 0, p, nullptr), 0u);
    // 1 << 8 is slot 0, generation 1, a well-formed handle, so it is not turned away for its
    // shape.
    audio_stop(1u << 8, 0);
    audio_update();
    EXPECT_FALSE(audio_playing(1u << 8));
    EXPECT_EQ(audio_channel_register("music"), -1);
    EXPECT_EQ(audio_channel_count(), 0u);
    EXPECT_STREQ(audio_device_get(), "");
    audio_shutdown();
}

} // namespace
