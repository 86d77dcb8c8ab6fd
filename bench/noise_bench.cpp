// Noise channels: samples per second of each type with 3-octave FBm, one call
// per point against one 64 x 64 column batch per call.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "engine/json.h"
#include "world/noise.h"

// The benchmark argument indexes this table, so the DenseRange(0, 5) calls must change along with
// it.
static const char *const g_types[] = {"OpenSimplex2", "OpenSimplex2S", "Cellular", "Perlin", "ValueCubic", "Value"};

// Builds the channel from JSON text with a fixed seed, so every run samples the same noise. Gives
// null when the text does not parse; otherwise the caller owns the channel and destroys it.
static noise_t *_fbm_channel(int type)
{
    std::string text = std::string("{\"noise_type\":\"") + g_types[type] + "\",\"fractal_type\":\"FBm\",\"octaves\":3}";
    json_doc_t doc;
    if (!json_parse(&doc, text.c_str(), text.size(), nullptr, nullptr))
        return nullptr;
    return noise_create(&doc, 0x5eed1234abcdull);
}

static void BM_NoiseSingle(benchmark::State &state)
{
    noise_t *n = _fbm_channel((int)state.range(0));
    state.SetLabel(g_types[state.range(0)]);
    // x moves on by 64 after each pass, so every pass samples a fresh square; sum gives the
    // results a use, so the calls are not optimised away.
    float x = 0, sum = 0;
    for (auto _ : state) {
        for (int z = 0; z < 64; z++)
            for (int i = 0; i < 64; i++)
                sum += noise_get(n, x + (float)i, 0.0f, (float)z);
        x += 64.0f;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * 4096);
    noise_destroy(n);
}
BENCHMARK(BM_NoiseSingle)->DenseRange(0, 5);

// Covers the same 64 x 64 squares at height 0 as the single-point benchmark, so the two rates
// compare directly.
static void BM_NoisePlane64(benchmark::State &state)
{
    noise_t *n = _fbm_channel((int)state.range(0));
    state.SetLabel(g_types[state.range(0)]);
    static float out[64 * 64];
    float x = 0;
    for (auto _ : state) {
        noise_get_plane(n, x, 0.0f, 0.0f, 64, 64, out);
        benchmark::DoNotOptimize(out);
        x += 64.0f;
    }
    state.SetItemsProcessed(state.iterations() * 4096);
    noise_destroy(n);
}
BENCHMARK(BM_NoisePlane64)->DenseRange(0, 5);

static void BM_NoiseColumn64(benchmark::State &state)
{
    noise_t *n = _fbm_channel((int)state.range(0));
    state.SetLabel(g_types[state.range(0)]);
    static float out[64];
    float x = 0;
    for (auto _ : state) {
        noise_get_column(n, x, 5.0f, -32.0f, 64, out);
        benchmark::DoNotOptimize(out);
        x += 1.0f;
    }
    // One pass yields 64 samples here and not 4,096, which keeps the rate in samples per second
    // like the others.
    state.SetItemsProcessed(state.iterations() * 64);
    noise_destroy(n);
}
BENCHMARK(BM_NoiseColumn64)->DenseRange(0, 5);
