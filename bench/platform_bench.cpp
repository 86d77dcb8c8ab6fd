/*
 * Times single reads of the monotonic microsecond clock, whose results DoNotOptimize keeps alive.
 */
#include "engine/platform.h"

#include <benchmark/benchmark.h>

static void BM_MonotonicClock(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(time_monotonic_us_get());
}
BENCHMARK(BM_MonotonicClock);
