// Benchmarks of the worker pool: jobs per second through submit and wait at 1
// to 8 workers, for empty jobs and for jobs of about a microsecond, and the
// round trip of one submit and a wait; each beside the earlier pool (one
// mutex, one heap node and one signal per job), kept here as the baseline.
// Also the cost of an uncontended lock.
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/threads.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

namespace {

// The earlier pool, unchanged apart from its names.
struct _base_job_t {
    thread_job_fn_t fn;
    void *arg;
    // Next job in the queue, null for the last one.
    _base_job_t *next;
};

struct _base_pool_t {
    thread_t **workers;
    // Workers that really started, which can be fewer than were asked for.
    uint32_t worker_count;
    thread_mutex_t mutex;
    // Signalled for each new job, and broadcast when the pool stops.
    thread_cond_t work;
    // Broadcast when the queue is empty and no job is running; _base_pool_wait sleeps on it.
    thread_cond_t idle;
    _base_job_t *head;
    _base_job_t *tail;
    uint64_t queued;
    uint64_t running;
    uint8_t stopping;
};

// Body of each worker: take the head job under the mutex, run it unlocked, then lock again to
// report it done.
void *_base_worker(void *arg)
{
    _base_pool_t *pool = (_base_pool_t *)arg;
    for (;;) {
        thread_mutex_lock(&pool->mutex);
        // A loop, not an if: a wake can be spurious, or another worker may have taken the job
        // first. Stopping is looked at only when the queue is empty, so jobs queued before a
        // destroy still run.
        while (!pool->head) {
            if (pool->stopping) {
                thread_mutex_unlock(&pool->mutex);
                return nullptr;
            }
            thread_cond_wait(&pool->work, &pool->mutex);
        }
        _base_job_t *job = pool->head;
        pool->head = job->next;
        // Without this, tail would keep pointing at a job about to be freed, and the next submit
        // would link its job to that memory.
        if (!pool->head)
            pool->tail = nullptr;
        pool->queued--;
        // Raised under the same lock that removes the job. Otherwise a waiter could see an empty
        // queue and nothing running while this job had yet to start.
        pool->running++;
        thread_mutex_unlock(&pool->mutex);

        job->fn(job->arg);
        mem_free_q(job);

        thread_mutex_lock(&pool->mutex);
        pool->running--;
        // Both halves are needed. With two workers and three jobs, the first worker to finish
        // still sees the other running or the third job queued, so only the last one to finish
        // wakes the waiters.
        if (pool->running == 0 && !pool->head)
            thread_cond_broadcast(&pool->idle);
        thread_mutex_unlock(&pool->mutex);
    }
}

__attribute__((noinline)) void _base_pool_destroy(_base_pool_t *pool)
{
    if (!pool)
        return;
    thread_mutex_lock(&pool->mutex);
    pool->stopping = 1;
    thread_cond_broadcast(&pool->work);
    thread_mutex_unlock(&pool->mutex);
    // The joins must come before anything is freed, as each worker uses the mutex and the queue
    // until it returns.
    for (uint32_t i = 0; i < pool->worker_count; i++)
        thread_join(pool->workers[i], nullptr);
    _base_job_t *job = pool->head;
    while (job) {
        _base_job_t *next = job->next;
        mem_free_q(job);
        job = next;
    }
    mem_free_q(pool->workers);
    thread_cond_destroy(&pool->idle);
    thread_cond_destroy(&pool->work);
    thread_mutex_destroy(&pool->mutex);
    mem_free_q(pool);
}

__attribute__((noinline)) _base_pool_t *_base_pool_create(uint32_t workers)
{
    // Zero asks for one worker per hardware thread.
    uint32_t n = workers ? workers : thread_hardware_concurrency();
    _base_pool_t *pool = (_base_pool_t *)mem_calloc_q(1, sizeof(_base_pool_t));
    if (!pool)
        return nullptr;
    // Each failed step undoes just the steps before it, in reverse order. _base_pool_destroy
    // cannot be used yet, because it expects the mutex and both conditions to exist.
    if (!thread_mutex_init(&pool->mutex)) {
        mem_free_q(pool);
        return nullptr;
    }
    if (!thread_cond_init(&pool->work)) {
        thread_mutex_destroy(&pool->mutex);
        mem_free_q(pool);
        return nullptr;
    }
    if (!thread_cond_init(&pool->idle)) {
        thread_cond_destroy(&pool->work);
        thread_mutex_destroy(&pool->mutex);
        mem_free_q(pool);
        return nullptr;
    }
    pool->workers = (thread_t **)mem_calloc_q(n, sizeof(thread_t *));
    if (pool->workers) {
        // Workers begin running while this loop still fills the array; that works because
        // _base_worker never reads workers or worker_count. A failed start ends the loop, and the
        // pool goes on with the threads it has.
        for (uint32_t i = 0; i < n; i++) {
            thread_t *t = thread_create(_base_worker, pool);
            if (!t)
                break;
            pool->workers[pool->worker_count++] = t;
        }
    }
    // Covers both a failed array allocation and a first thread that did not start. A pool with no
    // workers would leave _base_pool_wait sleeping forever after the first submit.
    if (pool->worker_count == 0) {
        logger_log(LOG_ERROR, "Thread", "Failed to start any pool worker threads");
        _base_pool_destroy(pool);
        return nullptr;
    }
    return pool;
}

// Returns false, with nothing queued, for a null pool or function, a failed allocation or a
// stopping pool. The argument is passed on as it is and never freed by the pool.
__attribute__((noinline)) bool _base_pool_submit(_base_pool_t *pool, thread_job_fn_t fn, void *arg)
{
    if (!pool || !fn)
        return false;
    // Allocated before taking the lock, so the allocator's time does not hold up the workers.
    _base_job_t *job = (_base_job_t *)mem_alloc_q(sizeof(_base_job_t));
    if (!job)
        return false;
    job->fn = fn;
    job->arg = arg;
    job->next = nullptr;
    thread_mutex_lock(&pool->mutex);
    if (pool->stopping) {
        thread_mutex_unlock(&pool->mutex);
        mem_free_q(job);
        return false;
    }
    // Jobs are appended at the tail and taken from the head, so they start in the order they were
    // submitted.
    if (pool->tail)
        pool->tail->next = job;
    else
        pool->head = job;
    pool->tail = job;
    pool->queued++;
    thread_cond_signal(&pool->work);
    thread_mutex_unlock(&pool->mutex);
    return true;
}

__attribute__((noinline)) void _base_pool_wait(_base_pool_t *pool)
{
    if (!pool)
        return;
    thread_mutex_lock(&pool->mutex);
    // An empty queue alone is not enough, as the last jobs may still be running. Jobs that others
    // submit in the meantime prolong the wait.
    while (pool->head || pool->running > 0)
        thread_cond_wait(&pool->idle, &pool->mutex);
    thread_mutex_unlock(&pool->mutex);
}

// The two pools behind one table, so each benchmark body serves both.
struct _pool_ops_t {
    // The pool travels as void*, so a pool must only be passed to the table that created it; the
    // lambdas cast it back unchecked.
    void *(*create)(uint32_t workers);
    bool (*submit)(void *pool, thread_job_fn_t fn, void *arg);
    void (*wait)(void *pool);
    void (*destroy)(void *pool);
};

const _pool_ops_t _new_ops = {
    [](uint32_t n) -> void * { return thread_pool_create(n); },
    [](void *p, thread_job_fn_t fn, void *arg) { return thread_pool_submit((thread_pool_t *)p, fn, arg); },
    [](void *p) { thread_pool_wait((thread_pool_t *)p); },
    [](void *p) { thread_pool_destroy((thread_pool_t *)p); },
};

const _pool_ops_t _base_ops = {
    [](uint32_t n) -> void * { return _base_pool_create(n); },
    [](void *p, thread_job_fn_t fn, void *arg) { return _base_pool_submit((_base_pool_t *)p, fn, arg); },
    [](void *p) { _base_pool_wait((_base_pool_t *)p); },
    [](void *p) { _base_pool_destroy((_base_pool_t *)p); },
};

__attribute__((noinline)) void _empty_job(void *arg) { benchmark::DoNotOptimize(arg); }

// Busy for about a microsecond of wall time.
__attribute__((noinline)) void _busy_job(void *)
{
    // The deadline is on the clock, so time during which the worker is descheduled counts towards
    // the microsecond as well.
    auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(1000);
    while (std::chrono::steady_clock::now() < end) {
    }
}

// One wait is spread over this many submits, so the figures mostly show the cost per job.
const int _BATCH = 1000;

// Batches of 1,000 jobs from one producer, then a wait; the range is the
// worker count.
void BM_ThreadPoolJobs(benchmark::State &state, const _pool_ops_t *ops, thread_job_fn_t job)
{
    void *pool = ops->create((uint32_t)state.range(0));
    if (!pool) {
        state.SkipWithError("pool not created");
        return;
    }
    int64_t ran = 0;
    for (auto _ : state) {
        for (int i = 0; i < _BATCH; i++)
            ops->submit(pool, job, nullptr);
        ops->wait(pool);
        ran += _BATCH;
    }
    state.SetItemsProcessed(ran);
    ops->destroy(pool);
}
// Real time is used because the jobs run on the workers, whose processor time the benchmark
// thread's own clock would miss.
BENCHMARK_CAPTURE(BM_ThreadPoolJobs, new_empty, &_new_ops, _empty_job)
    ->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_ThreadPoolJobs, baseline_empty, &_base_ops, _empty_job)
    ->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_ThreadPoolJobs, new_1us, &_new_ops, _busy_job)
    ->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_ThreadPoolJobs, baseline_1us, &_base_ops, _busy_job)
    ->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

// One job at a time on one worker: the round trip of a submit and a wait.
void BM_ThreadPoolRoundTrip(benchmark::State &state, const _pool_ops_t *ops)
{
    void *pool = ops->create(1);
    if (!pool) {
        state.SkipWithError("pool not created");
        return;
    }
    int64_t ran = 0;
    for (auto _ : state) {
        ops->submit(pool, _empty_job, nullptr);
        // Waiting after each submit keeps at most one job in flight, so the cost of handing work
        // over and waking threads is not hidden by batching.
        ops->wait(pool);
        ran++;
    }
    state.SetItemsProcessed(ran);
    ops->destroy(pool);
}
BENCHMARK_CAPTURE(BM_ThreadPoolRoundTrip, new, &_new_ops)->UseRealTime();
BENCHMARK_CAPTURE(BM_ThreadPoolRoundTrip, baseline, &_base_ops)->UseRealTime();

void BM_ThreadMutexLockUnlock(benchmark::State &state)
{
    // Local to this call and seen by no other thread, so the lock is never contended.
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
