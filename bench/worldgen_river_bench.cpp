// River lattice: column queries per second from a warm cache and without a
// cache (every query resolves its nine lattice cells), over a surface made of
// a 3-octave noise channel as the generator's would be.
#include <benchmark/benchmark.h>

#include <cstring>

#include "engine/json.h"
#include "engine/platform.h"
#include "world/noise.h"
#include "world/worldgen_river.h"

static double _surface(void *user, double x, double z)
{
    return 64 + 40 * noise_get((const noise_t *)user, (float)x, 0.0f, (float)z);
}

struct river_fixture_t {
    noise_t *noise = nullptr;
    worldgen_river_t *rivers = nullptr;
    river_fixture_t(bool cached)
    {
        json_doc_t doc;
        const char *noise_text = R"({"fractal_type":"FBm","octaves":3,"frequency":0.004})";
        json_parse(&doc, noise_text, strlen(noise_text), nullptr, nullptr);
        noise = noise_create(&doc, 1234);
        json_parse(&doc, "{}", 2, nullptr, nullptr);
        rivers = worldgen_river_create(&doc, 1234, 62, _surface, noise);
        if (!cached) {
            mem_free_q(rivers->cache);
            rivers->cache = nullptr;
        }
    }
    ~river_fixture_t()
    {
        worldgen_river_destroy(rivers);
        noise_destroy(noise);
    }
};

// Columns of one chunk after another along a line, as chunk fill asks.
static void _walk(benchmark::State &state, river_fixture_t &f)
{
    double x = 0, z = 0, sum = 0;
    size_t found = 0;
    for (auto _ : state) {
        double s = 0;
        found += worldgen_river_at(f.rivers, x, z, &s, nullptr);
        sum += s;
        x += 1;
        if (x >= 4096) {
            x = 0;
            z += 17;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.counters["in_river"] = benchmark::Counter((double)found / (double)state.iterations());
    state.SetItemsProcessed(state.iterations());
}

static void BM_RiverAtCached(benchmark::State &state)
{
    river_fixture_t f(true);
    _walk(state, f);
}
BENCHMARK(BM_RiverAtCached);

static void BM_RiverAtUncached(benchmark::State &state)
{
    river_fixture_t f(false);
    _walk(state, f);
}
BENCHMARK(BM_RiverAtUncached);
