// Pacing of the simulation thread: the mean period over a long run at 20, 60
// and 120 ticks per second against the exact 1/rate, measured by the ticks
// counted on the monotonic clock after a one-second settle. The run fails
// when the mean period is off by more than 0.5% (not in a smoke run, whose
// second is too short to judge).
#include "bench/support/bench_smoke.h"
#include "engine/platform.h"
#include "engine/threads.h"
#include "server/program/simulation.h"
#include "world/worlds.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace {

void BM_SimulationPacing(benchmark::State &state)
{
    const uint32_t rate = (uint32_t)state.range(0);
    const uint64_t seconds = bench_smoke() ? 1 : (uint64_t)state.range(1);
    char folder[] = "/tmp/maplorn_sim_bench_XXXXXX";
    if (!mkdtemp(folder)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    world_entry_t world{};
    world.key = (char *)"bench";
    world.path = folder;
    double error_pct = 0.0, tps = 0.0;
    for (auto _ : state) {
        if (!simulation_init(&world, nullptr, rate)) {
            state.SkipWithError("the simulation did not start");
            break;
        }
        thread_sleep_ms(bench_smoke() ? 200 : 1000);
        uint64_t tick0 = simulation_tick_get(), t0 = time_monotonic_us_get();
        thread_sleep_ms((uint32_t)(seconds * 1000));
        uint64_t tick1 = simulation_tick_get(), t1 = time_monotonic_us_get();
        simulation_shutdown();
        double period_us = (double)(t1 - t0) / (double)(tick1 - tick0);
        error_pct = (period_us * rate / 1e6 - 1.0) * 100.0;
        tps = 1e6 / period_us;
        state.SetIterationTime((double)(t1 - t0) / 1e6);
    }
    std::string level = std::string(folder) + "/level.json";
    remove(level.c_str());
    rmdir(folder);
    state.counters["tick_per_s"] = tps;
    state.counters["period_error_pct"] = error_pct;
    if (!bench_smoke() && std::fabs(error_pct) > 0.5)
        state.SkipWithError("the mean period is off by more than 0.5%");
}

BENCHMARK(BM_SimulationPacing)
    ->Args({20, 60})
    ->Args({60, 10})
    ->Args({120, 10})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace
