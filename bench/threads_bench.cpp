// Benchmarks of the worker pool: jobs per second through submit and wait, and
// the cost of an uncontended lock.
#include "engine/threads.h"

#include <benchmark/benchmark.h>

#include <atomic>

namespace {

void _count_job(void *arg) { ((std::atomic<uint64_t> *)arg)->fetch_add(1, std::memory_order_relaxed); }

// Batches of 1,000 empty jobs; the range is the worker count.
void BM_ThreadPoolJobs(benchmark::State &state)
{
    thread_pool_t *pool = thread_pool_create((uint32_t)state.range(0));
    std::atomic<uint64_t> ran{0};
    for (auto _ : state) {
        for (int i = 0; i < 1000; i++)
            thread_pool_submit(pool, _count_job, &ran);
        thread_pool_wait(pool);
    }
    state.SetItemsProcessed((int64_t)ran.load());
    thread_pool_destroy(pool);
}
BENCHMARK(BM_ThreadPoolJobs)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

// One job at a time: the round trip of a submit and a wait.
void BM_ThreadPoolRoundTrip(benchmark::State &state)
{
    thread_pool_t *pool = thread_pool_create(1);
    std::atomic<uint64_t> ran{0};
    for (auto _ : state) {
        thread_pool_submit(pool, _count_job, &ran);
        thread_pool_wait(pool);
    }
    state.SetItemsProcessed((int64_t)ran.load());
    thread_pool_destroy(pool);
}
BENCHMARK(BM_ThreadPoolRoundTrip)->UseRealTime();

void BM_ThreadMutexLockUnlock(benchmark::State &state)
{
    thread_mutex_t m;
    thread_mutex_init(&m);
    for (auto _ : state) {
        thread_mutex_lock(&m);
        thread_mutex_unlock(&m);
    }
    thread_mutex_destroy(&m);
}
BENCHMARK(BM_ThreadMutexLockUnlock);

} // namespace
