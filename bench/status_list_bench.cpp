// Status lists on the per-cell paths: building a list, finding entries and the
// remesh comparison, without a loaded status registry (unknown ids).
#include <benchmark/benchmark.h>

#include "content/status_list.h"

static void BM_StatusListSetSix(benchmark::State &state)
{
    const uint16_t ids[6] = {40, 7, 0x8001, 12, 3, 900};
    for (auto _ : state) {
        status_list_t list = {};
        for (uint16_t id : ids) status_list_set(&list, {id, 0, 1.0f});
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_StatusListSetSix);

static void BM_StatusListFind(benchmark::State &state)
{
    status_list_t list = {};
    for (uint16_t id : {3, 7, 12, 40, 900, 0x8001}) status_list_set(&list, {id, 0, 1.0f});
    for (auto _ : state) benchmark::DoNotOptimize(status_list_find(&list, 0x8001));
}
BENCHMARK(BM_StatusListFind);

static void BM_StatusListMeshEqual(benchmark::State &state)
{
    status_list_t a = {}, b = {};
    for (uint16_t id : {3, 7, 12, 40, 900, 0x8001}) {
        status_list_set(&a, {id, 0, 1.0f});
        status_list_set(&b, {id, 0, 1.0f});
    }
    for (auto _ : state) benchmark::DoNotOptimize(status_list_mesh_equal(&a, &b));
}
BENCHMARK(BM_StatusListMeshEqual);
