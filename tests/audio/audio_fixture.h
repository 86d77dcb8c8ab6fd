// The sound engine on SDL's dummy output with the device paused, so a test
// feeds the mixer itself and reads every sample; sounds are WAV files made
// here and put into a real asset store.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <SDL.h>

#include "audio/audio.h"
#include "audio/audio_internal.h"
#include "engine/assets.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/platform.h"

// A WAV file of the given sample format: 3 is 32-bit float, 1 is 16-bit PCM.
inline std::vector<uint8_t> wav_bytes(uint32_t rate, uint16_t channels, const std::vector<float> &samples,
                                      uint16_t format = 3)
{
    uint16_t bits = format == 3 ? 32 : 16;
    uint32_t data_size = (uint32_t)samples.size() * (bits / 8);
    std::vector<uint8_t> out;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; i++)
            out.push_back((uint8_t)(v >> (8 * i)));
    };
    auto u16 = [&](uint16_t v) {
        out.push_back((uint8_t)v);
        out.push_back((uint8_t)(v >> 8));
    };
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    u32(36 + data_size);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    u32(16);
    u16(format);
    u16(channels);
    u32(rate);
    u32(rate * channels * (bits / 8));
    u16((uint16_t)(channels * (bits / 8)));
    u16(bits);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    u32(data_size);
    for (float f : samples) {
        if (format == 3) {
            uint32_t v;
            memcpy(&v, &f, 4);
            u32(v);
        } else {
            u16((uint16_t)(int16_t)(f * 32767.0f));
        }
    }
    return out;
}

class audio_env_t : public testing::Test {
protected:
    engine_t engine{};

    void SetUp() override
    {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        ASSERT_TRUE(intern_init());
        engine.events = events_init();
        engine.cmdline = cmdline_init();
        ASSERT_NE(config_init(&engine, nullptr), nullptr);
        ASSERT_NE(assets_init(), nullptr);
        events_flush();
        ASSERT_TRUE(audio_init());
        // The test is the only one to feed the mixer.
        SDL_PauseAudioDevice(g_audio.device, 1);
        _audio_mixer_reset();
    }

    void TearDown() override
    {
        audio_shutdown();
        assets_shutdown(assets_get());
        config_shutdown();
        cmdline_shutdown();
        events_shutdown();
    }

    static void sound_put(const char *key, const std::vector<uint8_t> &bytes)
    {
        uint8_t *copy = (uint8_t *)mem_alloc(bytes.size() + 1);
        memcpy(copy, bytes.data(), bytes.size());
        copy[bytes.size()] = 0;
        ASSERT_TRUE(_assets_blob_put(key, ASSETS_TYPE_AUDIO, "test", copy, bytes.size()));
    }

    // Master and every channel at 1, applied by the next update.
    static void volumes_unity()
    {
        config_float_set("audio.volume.master", 1.0);
        for (uint32_t i = 0; i < audio_channel_count(); i++)
            audio_channel_volume_set(i, 1.0f);
        events_flush();
        audio_update();
    }

    static std::vector<float> feed(uint32_t frames)
    {
        std::vector<float> out(frames * 2);
        audio_mixer_feed((uint8_t *)out.data(), (uint64_t)frames * 8);
        return out;
    }

    static void listener_set(const float pos[3], const float right[3])
    {
        std::lock_guard<std::mutex> hold(g_audio_voice_lock);
        memcpy(g_audio.listener_pos, pos, 12);
        memcpy(g_audio.listener_right, right, 12);
        g_audio.listener_valid = 1;
    }
};
