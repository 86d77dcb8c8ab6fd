// Threads, locks and the worker pool over POSIX threads.
#include "engine/threads.h"

#include "engine/logger.h"
#include "engine/platform.h"

#include <cerrno>
#include <ctime>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

struct thread_t {
    pthread_t handle;
};

struct _pool_job_t {
    thread_job_fn_t fn;
    void *arg;
    _pool_job_t *next;
};

struct thread_pool_t {
    thread_t **workers;
    uint32_t worker_count;
    thread_mutex_t mutex;
    thread_cond_t work;
    thread_cond_t idle;
    _pool_job_t *head;
    _pool_job_t *tail;
    uint64_t queued;
    uint64_t running;
    uint8_t stopping;
};

thread_t *thread_create(thread_fn_t fn, void *arg)
{
    if (!fn)
        return nullptr;
    thread_t *t = (thread_t *)mem_alloc_q(sizeof(thread_t));
    if (!t) {
        logger_log(LOG_ERROR, "Thread", "Failed to create thread");
        return nullptr;
    }
    if (pthread_create(&t->handle, nullptr, fn, arg) != 0) {
        mem_free_q(t);
        logger_log(LOG_ERROR, "Thread", "Failed to create thread");
        return nullptr;
    }
    return t;
}

bool thread_join(thread_t *thread, void **out_result)
{
    if (!thread)
        return false;
    void *result = nullptr;
    int rc = pthread_join(thread->handle, &result);
    mem_free_q(thread);
    if (rc != 0)
        return false;
    if (out_result)
        *out_result = result;
    return true;
}

void thread_detach(thread_t *thread)
{
    if (!thread)
        return;
    pthread_detach(thread->handle);
    mem_free_q(thread);
}

void thread_sleep_us(uint64_t us)
{
    struct timespec req;
    req.tv_sec = (time_t)(us / 1000000ull);
    req.tv_nsec = (long)((us % 1000000ull) * 1000ull);
    struct timespec rem;
    while (nanosleep(&req, &rem) != 0 && errno == EINTR)
        req = rem;
}

void thread_sleep_ms(uint32_t ms) { thread_sleep_us((uint64_t)ms * 1000ull); }

uint64_t thread_current_id(void) { return (uint64_t)syscall(SYS_gettid); }

uint32_t thread_hardware_concurrency(void)
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (uint32_t)n : 1u;
}

void thread_once(thread_once_t *flag, void (*fn)(void))
{
    if (!flag || !fn || __atomic_load_n(flag, __ATOMIC_ACQUIRE) == 2)
        return;
    int32_t expected = 0;
    if (__atomic_compare_exchange_n(flag, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        fn();
        __atomic_store_n(flag, 2, __ATOMIC_RELEASE);
        return;
    }
    while (__atomic_load_n(flag, __ATOMIC_ACQUIRE) != 2)
        sched_yield();
}

bool thread_mutex_init(thread_mutex_t *mutex) { return mutex && pthread_mutex_init(mutex, nullptr) == 0; }

void thread_mutex_destroy(thread_mutex_t *mutex)
{
    if (mutex)
        pthread_mutex_destroy(mutex);
}

void thread_mutex_lock(thread_mutex_t *mutex)
{
    if (mutex)
        pthread_mutex_lock(mutex);
}

void thread_mutex_unlock(thread_mutex_t *mutex)
{
    if (mutex)
        pthread_mutex_unlock(mutex);
}

bool thread_mutex_try_lock(thread_mutex_t *mutex) { return mutex && pthread_mutex_trylock(mutex) == 0; }

bool thread_cond_init(thread_cond_t *cond)
{
    if (!cond)
        return false;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    bool ok = pthread_cond_init(cond, &attr) == 0;
    pthread_condattr_destroy(&attr);
    return ok;
}

void thread_cond_destroy(thread_cond_t *cond)
{
    if (cond)
        pthread_cond_destroy(cond);
}

void thread_cond_wait(thread_cond_t *cond, thread_mutex_t *mutex)
{
    if (cond && mutex)
        pthread_cond_wait(cond, mutex);
}

bool thread_cond_timed_wait(thread_cond_t *cond, thread_mutex_t *mutex, uint32_t ms)
{
    if (!cond || !mutex)
        return false;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    return pthread_cond_timedwait(cond, mutex, &ts) == 0;
}

void thread_cond_signal(thread_cond_t *cond)
{
    if (cond)
        pthread_cond_signal(cond);
}

void thread_cond_broadcast(thread_cond_t *cond)
{
    if (cond)
        pthread_cond_broadcast(cond);
}

static void *_thread_pool_worker(void *arg)
{
    thread_pool_t *pool = (thread_pool_t *)arg;
    for (;;) {
        thread_mutex_lock(&pool->mutex);
        while (!pool->head) {
            if (pool->stopping) {
                thread_mutex_unlock(&pool->mutex);
                return nullptr;
            }
            thread_cond_wait(&pool->work, &pool->mutex);
        }
        _pool_job_t *job = pool->head;
        pool->head = job->next;
        if (!pool->head)
            pool->tail = nullptr;
        pool->queued--;
        pool->running++;
        thread_mutex_unlock(&pool->mutex);

        job->fn(job->arg);
        mem_free_q(job);

        thread_mutex_lock(&pool->mutex);
        pool->running--;
        if (pool->running == 0 && !pool->head)
            thread_cond_broadcast(&pool->idle);
        thread_mutex_unlock(&pool->mutex);
    }
}

thread_pool_t *thread_pool_create(uint32_t workers)
{
    uint32_t n = workers ? workers : thread_hardware_concurrency();
    thread_pool_t *pool = (thread_pool_t *)mem_calloc_q(1, sizeof(thread_pool_t));
    if (!pool)
        return nullptr;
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
        for (uint32_t i = 0; i < n; i++) {
            thread_t *t = thread_create(_thread_pool_worker, pool);
            if (!t)
                break;
            pool->workers[pool->worker_count++] = t;
        }
    }
    if (pool->worker_count == 0) {
        logger_log(LOG_ERROR, "Thread", "Failed to start any pool worker threads");
        thread_pool_destroy(pool);
        return nullptr;
    }
    if (pool->worker_count < n)
        logger_log(LOG_WARN, "Thread", "Requested %u pool threads, started %u", n, pool->worker_count);
    logger_log(LOG_DEBUG, "Thread", "Thread pool created with %u worker(s)", pool->worker_count);
    return pool;
}

thread_pool_t *thread_pool_create_background(uint32_t workers) { return thread_pool_create(workers); }

static bool _thread_pool_enqueue(thread_pool_t *pool, thread_job_fn_t fn, void *arg, bool front)
{
    if (!pool || !fn)
        return false;
    _pool_job_t *job = (_pool_job_t *)mem_alloc_q(sizeof(_pool_job_t));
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
    if (front) {
        job->next = pool->head;
        pool->head = job;
        if (!pool->tail)
            pool->tail = job;
    } else {
        if (pool->tail)
            pool->tail->next = job;
        else
            pool->head = job;
        pool->tail = job;
    }
    pool->queued++;
    thread_cond_signal(&pool->work);
    thread_mutex_unlock(&pool->mutex);
    return true;
}

bool thread_pool_submit(thread_pool_t *pool, thread_job_fn_t fn, void *arg)
{
    return _thread_pool_enqueue(pool, fn, arg, false);
}

bool thread_pool_submit_front(thread_pool_t *pool, thread_job_fn_t fn, void *arg)
{
    return _thread_pool_enqueue(pool, fn, arg, true);
}

void thread_pool_wait(thread_pool_t *pool)
{
    if (!pool)
        return;
    thread_mutex_lock(&pool->mutex);
    while (pool->head || pool->running > 0)
        thread_cond_wait(&pool->idle, &pool->mutex);
    thread_mutex_unlock(&pool->mutex);
}

uint64_t thread_pool_pending_get(thread_pool_t *pool)
{
    if (!pool)
        return 0;
    thread_mutex_lock(&pool->mutex);
    uint64_t n = pool->queued;
    thread_mutex_unlock(&pool->mutex);
    return n;
}

uint32_t thread_pool_thread_count(thread_pool_t *pool) { return pool ? pool->worker_count : 0; }

void thread_pool_destroy(thread_pool_t *pool)
{
    if (!pool)
        return;
    thread_mutex_lock(&pool->mutex);
    pool->stopping = 1;
    thread_cond_broadcast(&pool->work);
    thread_mutex_unlock(&pool->mutex);
    for (uint32_t i = 0; i < pool->worker_count; i++)
        thread_join(pool->workers[i], nullptr);
    _pool_job_t *job = pool->head;
    while (job) {
        _pool_job_t *next = job->next;
        mem_free_q(job);
        job = next;
    }
    mem_free_q(pool->workers);
    thread_cond_destroy(&pool->idle);
    thread_cond_destroy(&pool->work);
    thread_mutex_destroy(&pool->mutex);
    mem_free_q(pool);
}
