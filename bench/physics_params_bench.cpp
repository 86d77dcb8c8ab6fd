// physics_ambient runs for every cell a physics pass visits: its cost per call
// over the cells of a chunk region, with the field interpolated and with the
// day/night swing fading below a surface; the per-chunk region copy beside it.
#include "physics/physics_params.h"

#include <benchmark/benchmark.h>

#include <cstdint>

static float _field(void *, int32_t x, int32_t z)
{
    return (float)(x & 15) * 0.1f - (float)(z & 7) * 0.2f;
}

static float _surface(void *, int32_t x, int32_t z)
{
    return 40.0f + (float)((x ^ z) & 7);
}

static physics_params_t _region(bool diurnal)
{
    physics_params_t p;
    physics_params_from_dimension(nullptr, &p);
    p.temperature_gradient = 0.02f;
    p.pressure_gradient = 12.0f;
    p.field_fn = _field;
    if (diurnal) {
        p.diurnal_depth = 2.0f;
        p.diurnal_k = 5.0f;
        p.surface_fn = _surface;
    }
    physics_params_t region;
    phys_chunk_params(&p, 3, -2, &region);
    return region;
}

// One call per item: the cells of a 64 x 64 x 64 chunk in pass order.
static void _ambient_over_chunk(benchmark::State &state, const physics_params_t &region)
{
    int32_t x0 = region.field_x, z0 = region.field_z;
    for (auto _ : state) {
        float sum = 0.0f;
        for (int32_t y = 0; y < 64; y++)
            for (int32_t z = 0; z < 64; z++)
                for (int32_t x = 0; x < 64; x++) {
                    float t, p;
                    physics_ambient(&region, x0 + x, y, z0 + z, &t, &p);
                    sum += t + p;
                }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * 64 * 64 * 64);
}

static void BM_physics_ambient(benchmark::State &state)
{
    _ambient_over_chunk(state, _region(false));
}
BENCHMARK(BM_physics_ambient);

// With the swing: one surface callback and one exponential per cell below it.
static void BM_physics_ambient_diurnal(benchmark::State &state)
{
    _ambient_over_chunk(state, _region(true));
}
BENCHMARK(BM_physics_ambient_diurnal);

static void BM_phys_chunk_params(benchmark::State &state)
{
    physics_params_t p;
    physics_params_from_dimension(nullptr, &p);
    p.field_fn = _field;
    physics_params_t region;
    int32_t cx = 0;
    for (auto _ : state) {
        phys_chunk_params(&p, cx++ & 63, 5, &region);
        benchmark::DoNotOptimize(region.field_corners[3]);
    }
}
BENCHMARK(BM_phys_chunk_params);
