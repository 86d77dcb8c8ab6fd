// Decoding an Ogg Vorbis sound into the mixer's 48 kHz stereo floats, against
// stb_vorbis alone decoding the same file into 16-bit samples (the reference:
// the decoder's own cost without the conversion around it). Also the 44.1 kHz
// mono file, which is resampled and spread to both sides.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "engine/intern.h"
#include "engine/platform.h"
// The declarations only: the client library holds the decoder itself.
#define STB_VORBIS_HEADER_ONLY
#include <stb_vorbis.h>

namespace {

std::vector<uint8_t> audio_decode_bench_file(const char *name)
{
    intern_init();
    std::ifstream in(std::string(MAPLORN_SOURCE_DIR) + "/tests/audio/ogg/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void audio_decode_bench_ours(benchmark::State &state, const char *name)
{
    std::vector<uint8_t> file = audio_decode_bench_file(name);
    uint64_t frames_total = 0;
    for (auto _ : state) {
        float *out = nullptr;
        uint32_t frames = 0;
        if (!audio_decode(file.data(), file.size(), &out, &frames)) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(out);
        mem_free(out);
        frames_total += frames;
    }
    state.counters["frames/s"] = benchmark::Counter((double)frames_total, benchmark::Counter::kIsRate);
}

void BM_AudioDecodeOgg48000Stereo(benchmark::State &state)
{
    audio_decode_bench_ours(state, "long_48000_stereo.ogg");
}
BENCHMARK(BM_AudioDecodeOgg48000Stereo)->Unit(benchmark::kMillisecond);

void BM_StbVorbisAlone48000Stereo(benchmark::State &state)
{
    std::vector<uint8_t> file = audio_decode_bench_file("long_48000_stereo.ogg");
    uint64_t frames_total = 0;
    for (auto _ : state) {
        int channels = 0, rate = 0;
        short *out = nullptr;
        int frames = stb_vorbis_decode_memory(file.data(), (int)file.size(), &channels, &rate, &out);
        if (frames <= 0) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(out);
        free(out);
        frames_total += (uint64_t)frames;
    }
    state.counters["frames/s"] = benchmark::Counter((double)frames_total, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StbVorbisAlone48000Stereo)->Unit(benchmark::kMillisecond);

void BM_AudioDecodeOgg44100Mono(benchmark::State &state)
{
    audio_decode_bench_ours(state, "tone_44100_mono.ogg");
}
BENCHMARK(BM_AudioDecodeOgg44100Mono)->Unit(benchmark::kMillisecond);

} // namespace
