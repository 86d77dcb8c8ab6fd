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

// Jobs normally pass through a fixed ring whose slots producers and workers
// claim with one compare-exchange each, so a submit and a take never touch the
// mutex. The mutex keeps the rare paths: jobs put at the front, jobs that find
// the ring full, and sleeping. The counters are read without the lock; the
// pairs that must not miss each other (a job counted against a worker going to
// sleep or exiting, the last job ending against a waiter) use sequentially
// consistent operations on both sides.
#define POOL_RING_SIZE 4096u
#define POOL_PAD 128
// How long an idle worker or a waiter polls before sleeping: a wake-up through
// the kernel costs more than most short jobs.
#define POOL_SPIN_NS 20000u

struct _pool_cell_t {
    uint64_t seq; // the ring position it waits for: pos when free, pos + 1 when filled
    thread_job_fn_t fn;
    void *arg;
};

struct _pool_job_t {
    thread_job_fn_t fn;
    void *arg;
};

struct thread_pool_t {
    thread_t **workers;
    uint32_t worker_count;
    _pool_cell_t *ring;
    thread_mutex_t mutex;
    thread_cond_t work;
    thread_cond_t idle;
    // Side list, under the mutex: front jobs first (newest first), then jobs
    // that found the ring full, oldest first.
    _pool_job_t *side;
    uint64_t side_cap;
    uint64_t side_head;
    uint64_t side_len;
    uint64_t wake_tokens; // sleepers already counted as spinners that have not woken yet
    // The producers' end, the workers' end, the counts and the pollers each
    // on their own lines.
    char pad0[POOL_PAD];
    uint64_t ring_tail;
    char pad1[POOL_PAD];
    uint64_t ring_head;
    char pad2[POOL_PAD];
    // Jobs submitted and jobs ended, apart: producers write the one and
    // workers the other, so neither side's every job lands on one line. A job
    // is counted as submitted before it is visible or the stop is read, so
    // the difference, the jobs queued or running, never reads low.
    uint64_t submitted;
    char pad3[POOL_PAD];
    uint64_t completed;
    char pad7[POOL_PAD];
    uint32_t spinners; // idle workers still polling
    char pad4[POOL_PAD];
    // Read on every submit or take, written rarely.
    uint64_t front_count;
    uint64_t over_count;
    uint32_t sleepers;
    uint32_t waiters;
    uint8_t stopping;
    char pad5[POOL_PAD];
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

void thread_spin_wait(uint32_t *spins)
{
    if ((*spins)++ < 64) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    } else {
        sched_yield();
    }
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

static inline void _pool_pause(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

static uint64_t _pool_now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static inline uint64_t _pool_load(const uint64_t *v) { return __atomic_load_n(v, __ATOMIC_SEQ_CST); }
// Jobs waiting to start: the ring's filled or claimed slots and the side
// list. The head is read first, so the ring's part never reads negative.
static inline uint64_t _pool_queued(thread_pool_t *pool)
{
    uint64_t head = _pool_load(&pool->ring_head);
    uint64_t tail = _pool_load(&pool->ring_tail);
    return tail - head + _pool_load(&pool->front_count) + _pool_load(&pool->over_count);
}
// Jobs queued or running. Ends first: a job ends only after it was counted,
// so equal counts mean there was a moment with nothing outstanding.
static inline uint64_t _pool_outstanding(thread_pool_t *pool)
{
    uint64_t ended = _pool_load(&pool->completed);
    return _pool_load(&pool->submitted) - ended;
}
static inline uint32_t _pool_load32(const uint32_t *v) { return __atomic_load_n(v, __ATOMIC_SEQ_CST); }

static bool _pool_ring_push(thread_pool_t *pool, thread_job_fn_t fn, void *arg)
{
    uint64_t pos = __atomic_load_n(&pool->ring_tail, __ATOMIC_RELAXED);
    for (;;) {
        _pool_cell_t *cell = &pool->ring[pos & (POOL_RING_SIZE - 1)];
        int64_t diff = (int64_t)(__atomic_load_n(&cell->seq, __ATOMIC_ACQUIRE) - pos);
        if (diff == 0) {
            // Sequentially consistent: pairs with a worker going to sleep,
            // which counts itself asleep and then looks at the tail.
            if (__atomic_compare_exchange_n(&pool->ring_tail, &pos, pos + 1, true, __ATOMIC_SEQ_CST,
                                            __ATOMIC_RELAXED)) {
                cell->fn = fn;
                cell->arg = arg;
                __atomic_store_n(&cell->seq, pos + 1, __ATOMIC_RELEASE);
                return true;
            }
        } else if (diff < 0) {
            return false; // full: the cell still holds the job from one lap ago
        } else {
            pos = __atomic_load_n(&pool->ring_tail, __ATOMIC_RELAXED);
        }
    }
}

static bool _pool_ring_pop(thread_pool_t *pool, _pool_job_t *out)
{
    uint64_t pos = __atomic_load_n(&pool->ring_head, __ATOMIC_RELAXED);
    for (;;) {
        _pool_cell_t *cell = &pool->ring[pos & (POOL_RING_SIZE - 1)];
        int64_t diff = (int64_t)(__atomic_load_n(&cell->seq, __ATOMIC_ACQUIRE) - (pos + 1));
        if (diff == 0) {
            if (__atomic_compare_exchange_n(&pool->ring_head, &pos, pos + 1, true, __ATOMIC_RELAXED,
                                            __ATOMIC_RELAXED)) {
                out->fn = cell->fn;
                out->arg = cell->arg;
                __atomic_store_n(&cell->seq, pos + POOL_RING_SIZE, __ATOMIC_RELEASE);
                return true;
            }
        } else if (diff < 0) {
            return false; // empty, or the next slot is claimed and still being filled
        } else {
            pos = __atomic_load_n(&pool->ring_head, __ATOMIC_RELAXED);
        }
    }
}

static bool _pool_side_grow_locked(thread_pool_t *pool)
{
    uint64_t cap = pool->side_cap ? pool->side_cap * 2 : 64;
    _pool_job_t *jobs = (_pool_job_t *)mem_alloc_q(cap * sizeof(_pool_job_t));
    if (!jobs)
        return false;
    for (uint64_t i = 0; i < pool->side_len; i++)
        jobs[i] = pool->side[(pool->side_head + i) & (pool->side_cap - 1)];
    mem_free_q(pool->side);
    pool->side = jobs;
    pool->side_cap = cap;
    pool->side_head = 0;
    return true;
}

static bool _pool_side_push(thread_pool_t *pool, thread_job_fn_t fn, void *arg, bool front)
{
    thread_mutex_lock(&pool->mutex);
    bool ok = pool->side_len < pool->side_cap || _pool_side_grow_locked(pool);
    if (ok) {
        uint64_t mask = pool->side_cap - 1;
        if (front) {
            pool->side_head = (pool->side_head - 1) & mask;
            pool->side[pool->side_head] = {fn, arg};
            __atomic_fetch_add(&pool->front_count, 1, __ATOMIC_SEQ_CST);
        } else {
            pool->side[(pool->side_head + pool->side_len) & mask] = {fn, arg};
            __atomic_fetch_add(&pool->over_count, 1, __ATOMIC_SEQ_CST);
        }
        pool->side_len++;
    }
    thread_mutex_unlock(&pool->mutex);
    return ok;
}

static void _pool_side_pop_locked(thread_pool_t *pool, _pool_job_t *out)
{
    *out = pool->side[pool->side_head];
    pool->side_head = (pool->side_head + 1) & (pool->side_cap - 1);
    pool->side_len--;
}

// Front jobs, then the ring, then the jobs that found the ring full.
static bool _pool_take(thread_pool_t *pool, _pool_job_t *out)
{
    bool got = false;
    if (__atomic_load_n(&pool->front_count, __ATOMIC_SEQ_CST) == 0) {
        got = _pool_ring_pop(pool, out);
        if (!got && __atomic_load_n(&pool->over_count, __ATOMIC_SEQ_CST) == 0)
            return false;
    }
    if (!got) {
        thread_mutex_lock(&pool->mutex);
        if (__atomic_load_n(&pool->front_count, __ATOMIC_SEQ_CST) > 0) {
            _pool_side_pop_locked(pool, out);
            __atomic_fetch_sub(&pool->front_count, 1, __ATOMIC_SEQ_CST);
            got = true;
        } else if (_pool_ring_pop(pool, out)) {
            got = true;
        } else if (__atomic_load_n(&pool->over_count, __ATOMIC_SEQ_CST) > 0 &&
                   __atomic_load_n(&pool->ring_tail, __ATOMIC_SEQ_CST) ==
                       __atomic_load_n(&pool->ring_head, __ATOMIC_SEQ_CST)) {
            // Only once the ring is empty, slots still being filled included:
            // a producer's earlier jobs in the ring must start before its later
            // ones here.
            _pool_side_pop_locked(pool, out);
            __atomic_fetch_sub(&pool->over_count, 1, __ATOMIC_SEQ_CST);
            got = true;
        }
        thread_mutex_unlock(&pool->mutex);
    }
    return got;
}

// Moves one sleeper to the spinners and wakes it; the count moves at once so
// that the submits that follow before it is up do not wake more.
static void _pool_wake_one(thread_pool_t *pool)
{
    thread_mutex_lock(&pool->mutex);
    if (_pool_load32(&pool->sleepers) > 0) {
        __atomic_fetch_sub(&pool->sleepers, 1, __ATOMIC_SEQ_CST);
        __atomic_fetch_add(&pool->spinners, 1, __ATOMIC_SEQ_CST);
        pool->wake_tokens++;
        thread_cond_signal(&pool->work);
    }
    thread_mutex_unlock(&pool->mutex);
}

static void _pool_job_done(thread_pool_t *pool)
{
    // Only a sleeping waiter needs telling; a polling one reads the counts.
    uint64_t ended = __atomic_add_fetch(&pool->completed, 1, __ATOMIC_SEQ_CST);
    if (_pool_load32(&pool->waiters) > 0 && _pool_load(&pool->submitted) == ended) {
        thread_mutex_lock(&pool->mutex);
        thread_cond_broadcast(&pool->idle);
        thread_mutex_unlock(&pool->mutex);
    }
}

// True as soon as a job is queued or the pool stops; false after the spin time.
static bool _pool_spin_for_work(thread_pool_t *pool)
{
    uint64_t start = 0;
    for (uint32_t i = 1;; i++) {
        // The next slot itself, not the producers' end: a producer's claim
        // then never has to win its line back from the pollers.
        uint64_t head = __atomic_load_n(&pool->ring_head, __ATOMIC_RELAXED);
        if (__atomic_load_n(&pool->ring[head & (POOL_RING_SIZE - 1)].seq, __ATOMIC_RELAXED) == head + 1 ||
            __atomic_load_n(&pool->front_count, __ATOMIC_RELAXED) || __atomic_load_n(&pool->over_count, __ATOMIC_RELAXED) ||
            __atomic_load_n(&pool->stopping, __ATOMIC_RELAXED))
            return true;
        _pool_pause();
        if ((i & 31) == 0) {
            uint64_t now = _pool_now_ns();
            if (!start)
                start = now;
            else if (now - start > POOL_SPIN_NS)
                return false;
        }
    }
}

// The caller is counted as a spinner and still is when this returns.
static void _pool_sleep(thread_pool_t *pool)
{
    thread_mutex_lock(&pool->mutex);
    __atomic_fetch_add(&pool->sleepers, 1, __ATOMIC_SEQ_CST);
    __atomic_fetch_sub(&pool->spinners, 1, __ATOMIC_SEQ_CST);
    // A submit that still saw this worker spinning did not wake anyone: look
    // again now that it counts as asleep.
    if (_pool_queued(pool) > 0 || __atomic_load_n(&pool->stopping, __ATOMIC_SEQ_CST)) {
        __atomic_fetch_sub(&pool->sleepers, 1, __ATOMIC_SEQ_CST);
        __atomic_fetch_add(&pool->spinners, 1, __ATOMIC_SEQ_CST);
        thread_mutex_unlock(&pool->mutex);
        return;
    }
    while (pool->wake_tokens == 0 && !__atomic_load_n(&pool->stopping, __ATOMIC_SEQ_CST))
        thread_cond_wait(&pool->work, &pool->mutex);
    if (pool->wake_tokens > 0) {
        pool->wake_tokens--; // the waker already moved the counts
    } else {
        __atomic_fetch_sub(&pool->sleepers, 1, __ATOMIC_SEQ_CST);
        __atomic_fetch_add(&pool->spinners, 1, __ATOMIC_SEQ_CST);
    }
    thread_mutex_unlock(&pool->mutex);
}

static void *_thread_pool_worker(void *arg)
{
    thread_pool_t *pool = (thread_pool_t *)arg;
    bool spinning = false;
    for (;;) {
        _pool_job_t job;
        if (_pool_take(pool, &job)) {
            // The last spinner to find work hands the search on, so a burst
            // wakes the sleepers one after another instead of the producer
            // paying a wake-up per job.
            if (spinning && __atomic_sub_fetch(&pool->spinners, 1, __ATOMIC_SEQ_CST) == 0 &&
                _pool_queued(pool) > 0 && _pool_load32(&pool->sleepers) > 0)
                _pool_wake_one(pool);
            spinning = false;
            job.fn(job.arg);
            _pool_job_done(pool);
            continue;
        }
        if (!spinning) {
            __atomic_fetch_add(&pool->spinners, 1, __ATOMIC_SEQ_CST);
            spinning = true;
        }
        bool seen = _pool_spin_for_work(pool);
        if (_pool_queued(pool) > 0) {
            _pool_pause(); // perhaps a slot still being filled
            continue;
        }
        if (__atomic_load_n(&pool->stopping, __ATOMIC_SEQ_CST)) {
            // Stopping first, counts after: a submit that counted its job
            // before this read either shows here or saw the stop and refused.
            // Jobs still running may yet submit more, so wait them out.
            if (_pool_outstanding(pool) == 0) {
                __atomic_fetch_sub(&pool->spinners, 1, __ATOMIC_SEQ_CST);
                return nullptr;
            }
            thread_sleep_us(50);
            continue;
        }
        if (!seen)
            _pool_sleep(pool);
    }
}

thread_pool_t *thread_pool_create(uint32_t workers)
{
    uint32_t n = workers ? workers : thread_hardware_concurrency();
    thread_pool_t *pool = (thread_pool_t *)mem_calloc_q(1, sizeof(thread_pool_t));
    if (!pool)
        return nullptr;
    pool->ring = (_pool_cell_t *)mem_alloc_q(POOL_RING_SIZE * sizeof(_pool_cell_t));
    if (!pool->ring) {
        mem_free_q(pool);
        return nullptr;
    }
    for (uint32_t i = 0; i < POOL_RING_SIZE; i++)
        pool->ring[i] = {i, nullptr, nullptr};
    if (!thread_mutex_init(&pool->mutex)) {
        mem_free_q(pool->ring);
        mem_free_q(pool);
        return nullptr;
    }
    if (!thread_cond_init(&pool->work)) {
        thread_mutex_destroy(&pool->mutex);
        mem_free_q(pool->ring);
        mem_free_q(pool);
        return nullptr;
    }
    if (!thread_cond_init(&pool->idle)) {
        thread_cond_destroy(&pool->work);
        thread_mutex_destroy(&pool->mutex);
        mem_free_q(pool->ring);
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
    // Counted before the stop check and before it can be taken: a worker that
    // reads the stop and then nothing outstanding can exit without stranding it.
    __atomic_fetch_add(&pool->submitted, 1, __ATOMIC_SEQ_CST);
    bool ok = false;
    if (!__atomic_load_n(&pool->stopping, __ATOMIC_SEQ_CST)) {
        // Once jobs wait beside a full ring, later ones queue behind them.
        if (!front && _pool_load(&pool->over_count) == 0 && _pool_ring_push(pool, fn, arg))
            ok = true;
        else
            ok = _pool_side_push(pool, fn, arg, front);
    }
    if (!ok) {
        _pool_job_done(pool);
        return false;
    }
    // Sleepers first: it is the count that rarely changes. A burst wakes one
    // sleeper per job that no spinner is there to take, so all workers are up
    // after a few submits instead of waking one another in turn.
    if (_pool_load32(&pool->sleepers) > 0 && _pool_queued(pool) > _pool_load32(&pool->spinners))
        _pool_wake_one(pool);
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
    // Poll while jobs keep finishing: a batch of short jobs ends soon, and a
    // wake-up through the kernel would cost more than the jobs. Sleep once no
    // job has finished for the spin time.
    uint64_t mark = _pool_outstanding(pool);
    if (mark == 0)
        return;
    uint64_t start = 0;
    for (uint32_t i = 1;; i++) {
        // Read the counts seldom: workers write the one on every job.
        for (int k = 0; k < 8; k++)
            _pool_pause();
        uint64_t left = _pool_outstanding(pool);
        if (left == 0)
            return;
        if ((i & 7) == 0) {
            uint64_t now = _pool_now_ns();
            if (left != mark) {
                mark = left;
                start = now;
            } else if (!start) {
                start = now;
            } else if (now - start > POOL_SPIN_NS) {
                break;
            }
        }
    }
    if (_pool_outstanding(pool) == 0)
        return;
    thread_mutex_lock(&pool->mutex);
    __atomic_fetch_add(&pool->waiters, 1, __ATOMIC_SEQ_CST);
    while (_pool_outstanding(pool) > 0)
        thread_cond_wait(&pool->idle, &pool->mutex);
    __atomic_fetch_sub(&pool->waiters, 1, __ATOMIC_SEQ_CST);
    thread_mutex_unlock(&pool->mutex);
}

uint64_t thread_pool_pending_get(thread_pool_t *pool) { return pool ? _pool_queued(pool) : 0; }

uint32_t thread_pool_thread_count(thread_pool_t *pool) { return pool ? pool->worker_count : 0; }

void thread_pool_destroy(thread_pool_t *pool)
{
    if (!pool)
        return;
    // Workers drain everything queued before they see nothing left and exit.
    __atomic_store_n(&pool->stopping, 1, __ATOMIC_SEQ_CST);
    thread_mutex_lock(&pool->mutex);
    thread_cond_broadcast(&pool->work);
    thread_mutex_unlock(&pool->mutex);
    for (uint32_t i = 0; i < pool->worker_count; i++)
        thread_join(pool->workers[i], nullptr);
    mem_free_q(pool->side);
    mem_free_q(pool->ring);
    mem_free_q(pool->workers);
    thread_cond_destroy(&pool->idle);
    thread_cond_destroy(&pool->work);
    thread_mutex_destroy(&pool->mutex);
    mem_free_q(pool);
}
