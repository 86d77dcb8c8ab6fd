// Registry: lock-free definition reads by index from many threads, the lookup
// that simulation, meshing and physics make per cell.
#include "content/registry.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/events.h"
#include "engine/intern.h"

// Reads one shared table of 4096 block definitions from 1 thread and then from 8. Setup fills the
// registry and the list of indices it returned before the threads start, the timed loop just reads
// both, and teardown empties them for the next run.
static registry_t *g_bench_registry = nullptr;
static std::vector<uint32_t> g_bench_indices;
static int g_bench_defs[4096];

static void _bench_setup(const benchmark::State &)
{
    intern_init();
    events_init();
    g_bench_registry = registry_create("block", 0, nullptr);
    for (int i = 0; i < 4096; i++) {
        std::string name = "base:block_" + std::to_string(i);
        g_bench_indices.push_back((uint32_t)registry_register(g_bench_registry, name.c_str(), &g_bench_defs[i]));
    }
}

static void _bench_teardown(const benchmark::State &)
{
    registry_destroy(g_bench_registry);
    g_bench_registry = nullptr;
    // Indices left here would stay in front of the next setup's, where the mask in the timed loop
    // would pick them.
    g_bench_indices.clear();
    events_shutdown();
}

static void BM_RegistryDefByIndex(benchmark::State &state)
{
    // Spreads the threads over the table: thread 0 starts at entry 0, thread 7 at 679.
    size_t i = (size_t)state.thread_index() * 97;
    for (auto _ : state) {
        void *definition = registry_def_by_index(g_bench_registry, g_bench_indices[i & 4095]);
        benchmark::DoNotOptimize(definition);
        i++;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegistryDefByIndex)->Setup(_bench_setup)->Teardown(_bench_teardown)->Threads(1)->Threads(8);
