// The sound mixer's cost per voice and frame (64 positional voices with the
// reverb on, or 64 flat voices), and the decoder on a 44.1 kHz mono WAV.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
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

namespace {

// Synthesizes 16-bit PCM sounds in memory, then times the mixer on many voices of one such sound
// and the decoder on another. The mixer runs share one environment, built on first use: it starts
// the engine parts, pauses the device so that only the benchmark thread feeds the mixer, and
// stores the sound under a key. Each run starts its looping voices, passes them on with
// audio_update, times audio_mixer_feed and then stops them. The decoder run needs none of that
// setup.
std::vector<uint8_t> wav_of(uint32_t rate, uint16_t channels, uint32_t frames)
{
    std::vector<int16_t> pcm((size_t)frames * channels);
    for (size_t i = 0; i < pcm.size(); i++)
        pcm[i] = (int16_t)(12000 * std::sin(i * 0.05));
    // Two bytes per sample: 48000 stereo frames make 96000 samples and 192000 data bytes, so
    // 192044 with the 44-byte header. The RIFF size field leaves out its own first 8 bytes, hence
    // 36 + data.
    uint32_t data = (uint32_t)pcm.size() * 2;
    std::vector<uint8_t> out(44 + data);
    auto u32 = [&](size_t at, uint32_t v) { memcpy(&out[at], &v, 4); };
    auto u16 = [&](size_t at, uint16_t v) { memcpy(&out[at], &v, 2); };
    memcpy(&out[0], "RIFF", 4);
    u32(4, 36 + data);
    memcpy(&out[8], "WAVEfmt ", 8);
    u32(16, 16);
    u16(20, 1);
    u16(22, channels);
    u32(24, rate);
    u32(28, rate * channels * 2);
    u16(32, (uint16_t)(channels * 2));
    u16(34, 16);
    memcpy(&out[36], "data", 4);
    u32(40, data);
    memcpy(&out[44], pcm.data(), data);
    return out;
}

struct engine_env_t {
    engine_t engine{};
    bool ok = false;
    engine_env_t()
    {
        // SDL reads the driver name when audio starts, so this must come before audio_init.
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        intern_init();
        engine.events = events_init();
        engine.cmdline = cmdline_init();
        config_init(&engine, nullptr);
        assets_init();
        events_flush();
        ok = audio_init();
        if (!ok)
            return;
        SDL_PauseAudioDevice(g_audio.device, 1);
        std::vector<uint8_t> bytes = wav_of(48000, 2, 48000);
        // The blob gets its own allocation because bytes ends with this constructor. The added
        // zero byte lies past the size that is passed on.
        uint8_t *copy = (uint8_t *)mem_alloc(bytes.size() + 1);
        memcpy(copy, bytes.data(), bytes.size());
        copy[bytes.size()] = 0;
        _assets_blob_put("base:sounds/bench", ASSETS_TYPE_AUDIO, "bench", copy, bytes.size());
        config_float_set("audio.volume.master", 1.0);
        events_flush();
        audio_update();
    }
};

engine_env_t &env()
{
    static engine_env_t e;
    return e;
}

void mix_bench(benchmark::State &state, bool positional)
{
    if (!env().ok) {
        state.SkipWithError("no audio device");
        return;
    }
    audio_play_opts_t loop{};
    loop.loop = 1;
    std::vector<uint32_t> handles;
    for (int i = 0; i < AUDIO_VOICES; i++) {
        // An 8-wide grid with 3 units between voices: i = 10 gives x = -6 and z = -9.
        float pos[3] = {(float)(i % 8) * 3 - 12, 1, (float)(i / 8) * 3 - 12};
        uint32_t channel = i % 2 ? AUDIO_CH_INTERACTION : AUDIO_CH_AMBIENCE;
        handles.push_back(positional ? audio_emit("base:sounds/bench", channel, pos, &loop)
                                     : audio_play("base:sounds/bench", channel, &loop));
    }
    audio_reverb_set(positional ? 1.0f : 0.0f);
    audio_update();
    {
        std::lock_guard<std::mutex> hold(g_audio_voice_lock);
        g_audio.listener_valid = 1;
        g_audio.listener_right[0] = 1;
    }
    std::vector<float> out(AUDIO_BLOCK * 2);
    for (auto _ : state) {
        // The length is in bytes: a stereo frame is two 4-byte floats, so AUDIO_BLOCK * 8 fills
        // out exactly.
        audio_mixer_feed((uint8_t *)out.data(), AUDIO_BLOCK * 8);
        benchmark::DoNotOptimize(out.data());
    }
    // Inverted rate of a count in billions: nanoseconds per voice and frame.
    state.counters["ns_per_voice_frame"] =
        benchmark::Counter((double)state.iterations() * AUDIO_BLOCK * AUDIO_VOICES / 1e9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    for (uint32_t h : handles)
        audio_stop(h, 0);
    // The library may call this function again with more iterations. One more mixed frame and an
    // update after the stops let both sides process them before new voices start.
    audio_mixer_feed((uint8_t *)out.data(), 8);
    audio_update();
}

void BM_MixPositionalReverb(benchmark::State &state) { mix_bench(state, true); }
void BM_MixFlat(benchmark::State &state) { mix_bench(state, false); }
BENCHMARK(BM_MixPositionalReverb);
BENCHMARK(BM_MixFlat);

// One second of 44.1 kHz mono: the first play of a new sound decodes it on the
// main thread.
void BM_DecodeWav44100Mono(benchmark::State &state)
{
    std::vector<uint8_t> bytes = wav_of(44100, 1, 44100);
    for (auto _ : state) {
        float *out = nullptr;
        uint32_t frames = 0;
        if (!audio_decode(bytes.data(), bytes.size(), &out, &frames)) {
            state.SkipWithError("decode failed");
            return;
        }
        mem_free(out);
    }
    // Inverting the rate of iterations / 1000 gives milliseconds per decode: 500 decodes in 2 s
    // are 0.25 per second, inverted 4 ms.
    state.counters["ms_per_second_of_sound"] =
        benchmark::Counter((double)state.iterations() / 1e3, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeWav44100Mono);

} // namespace
