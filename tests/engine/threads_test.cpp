// Tests of threads, locks, the once flag and the worker pool, with real threads.
#include "engine/threads.h"
#include "tests/support/pool_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <mutex>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A job that blocks its worker until the test opens the gate.
void _wait_started(_gate_t *g)
{
    // Returns once the gate job is running and so has left the queue. Tests that use the front of
    // the queue or count pending jobs depend on that.
    while (!g->started)
        std::this_thread::yield();
}

void _slow_count_job(void *arg)
{
    // Sleeps before counting, so a destroy that did not wait for its jobs would leave the count
    // short.
    thread_sleep_us(200);
    ((std::atomic<int> *)arg)->fetch_add(1);
}

} // namespace

TEST(ThreadPool, ZeroWorkersMeansOnePerLogicalProcessor)
{
    EXPECT_EQ(thread_hardware_concurrency(), (uint32_t)sysconf(_SC_NPROCESSORS_ONLN));
    thread_pool_t *pool = thread_pool_create(0);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(thread_pool_thread_count(pool), thread_hardware_concurrency());
    thread_pool_destroy(pool);

    // A background pool takes its worker count the same way as a normal one.
    pool = thread_pool_create_background(3);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(thread_pool_thread_count(pool), 3u);
    thread_pool_destroy(pool);
}

TEST(ThreadPool, OneWorkerRunsJobsInSubmissionOrder)
{
    thread_pool_t *pool = thread_pool_create(1);
    ASSERT_NE(pool, nullptr);
    _gate_t gate;
    // No need to wait for the gate to start: it was submitted first, and a single worker takes it
    // before the jobs behind it.
    ASSERT_TRUE(thread_pool_submit(pool, _gate_job, &gate));
    _order_t order;
    // Sized up front because the pool gets pointers to the elements, which a growing vector would
    // move.
    std::vector<_order_job_t> jobs(20);
    for (int i = 0; i < 20; i++) {
        jobs[i] = {&order, i};
        ASSERT_TRUE(thread_pool_submit(pool, _order_job, &jobs[i]));
    }
    gate.open = true;
    thread_pool_wait(pool);
    std::vector<int> want;
    for (int i = 0; i < 20; i++)
        want.push_back(i);
    EXPECT_EQ(order.seen, want);
    thread_pool_destroy(pool);
}

TEST(ThreadPool, SubmitFrontJumpsTheQueue)
{
    thread_pool_t *pool = thread_pool_create(1);
    ASSERT_NE(pool, nullptr);
    _gate_t gate;
    ASSERT_TRUE(thread_pool_submit(pool, _gate_job, &gate));
    // Without this wait the worker might still be free when the front jobs arrive and could take
    // 100 before 101 is queued, which would change the order.
    _wait_started(&gate);
    _order_t order;
    _order_job_t jobs[5] = {{&order, 1}, {&order, 2}, {&order, 3}, {&order, 100}, {&order, 101}};
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(thread_pool_submit(pool, _order_job, &jobs[i]));
    ASSERT_TRUE(thread_pool_submit_front(pool, _order_job, &jobs[3]));
    // Each front job goes before the earlier ones, so 101 runs ahead of 100 and both ahead of 1, 2
    // and 3.
    ASSERT_TRUE(thread_pool_submit_front(pool, _order_job, &jobs[4]));
    gate.open = true;
    thread_pool_wait(pool);
    EXPECT_EQ(order.seen, (std::vector<int>{101, 100, 1, 2, 3}));
    thread_pool_destroy(pool);
}

// A front job on an empty list must also become the tail, or later jobs are lost.
TEST(ThreadPool, SubmitFrontOnAnEmptyListKeepsLaterJobs)
{
    thread_pool_t *pool = thread_pool_create(1);
    ASSERT_NE(pool, nullptr);
    _gate_t gate;
    ASSERT_TRUE(thread_pool_submit(pool, _gate_job, &gate));
    // The gate must have left the queue, or the front job below would not meet an empty list.
    _wait_started(&gate);
    _order_t order;
    _order_job_t jobs[3] = {{&order, 1}, {&order, 2}, {&order, 3}};
    ASSERT_TRUE(thread_pool_submit_front(pool, _order_job, &jobs[0]));
    ASSERT_TRUE(thread_pool_submit(pool, _order_job, &jobs[1]));
    ASSERT_TRUE(thread_pool_submit(pool, _order_job, &jobs[2]));
    gate.open = true;
    thread_pool_wait(pool);
    EXPECT_EQ(order.seen, (std::vector<int>{1, 2, 3}));
    thread_pool_destroy(pool);
}

TEST(ThreadPool, WaitOnAnIdlePoolReturns)
{
    thread_pool_t *pool = thread_pool_create(2);
    ASSERT_NE(pool, nullptr);
    // Nothing has been submitted yet, so a wait that needed a job to finish before returning would
    // hang here.
    thread_pool_wait(pool);
    std::atomic<int> count{0};
    ASSERT_TRUE(thread_pool_submit(pool, _count_job, &count));
    thread_pool_wait(pool);
    EXPECT_EQ(count.load(), 1);
    thread_pool_wait(pool);
    thread_pool_wait(nullptr);
    thread_pool_destroy(pool);
}

TEST(ThreadPool, DestroyRightAfterSubmittingRunsEveryJob)
{
    thread_pool_t *pool = thread_pool_create(2);
    ASSERT_NE(pool, nullptr);
    std::atomic<int> count{0};
    for (int i = 0; i < 100; i++)
        ASSERT_TRUE(thread_pool_submit(pool, _slow_count_job, &count));
    // There is deliberately no wait before this: destroy itself must run what is queued. The jobs
    // write to count on this stack frame, so they must have ended when it returns.
    thread_pool_destroy(pool);
    EXPECT_EQ(count.load(), 100);
}

namespace {

// One object serves the whole chain. Each run submits the next, so at most one link is queued or
// running at a time.
struct _chain_t {
    thread_pool_t *pool;
    std::atomic<int> ran{0};
    int limit;
};

void _chain_job(void *arg)
{
    _chain_t *c = (_chain_t *)arg;
    // While this sleeps the queue is empty, so a wait that looked only at the queue would return
    // too early.
    thread_sleep_us(100);
    // fetch_add gives the old value, so adding 1 gives the number of this run. With a limit of 50,
    // run 49 submits another job and run 50 does not, which makes exactly 50 runs.
    if (c->ran.fetch_add(1) + 1 < c->limit)
        thread_pool_submit(c->pool, _chain_job, c);
}

struct _stop_probe_t {
    thread_pool_t *pool;
    std::atomic<int> accepted{0};
    std::atomic<bool> refused{false};
};

void _noop_job(void *) {}

void _submit_until_refused(void *arg)
{
    _stop_probe_t *p = (_stop_probe_t *)arg;
    // Ends only when a submission is refused. Destroy must therefore start refusing while this job
    // is still running; if it waited for running jobs first, neither would finish.
    while (thread_pool_submit(p->pool, _noop_job, nullptr)) {
        p->accepted++;
        // Slows the loop down so that the queue of empty jobs stays short.
        thread_sleep_us(100);
    }
    p->refused = true;
}

} // namespace

// A job that queues the next one keeps the pool busy: wait must not return
// between the end of one job and the start of the next.
TEST(ThreadPool, WaitCoversJobsSubmittedByJobs)
{
    thread_pool_t *pool = thread_pool_create(2);
    ASSERT_NE(pool, nullptr);
    _chain_t chain;
    chain.pool = pool;
    chain.limit = 50;
    ASSERT_TRUE(thread_pool_submit(pool, _chain_job, &chain));
    thread_pool_wait(pool);
    EXPECT_EQ(chain.ran.load(), 50);
    thread_pool_destroy(pool);
}

// Once destruction has begun, submissions fail; the jobs already queued still run.
TEST(ThreadPool, SubmitFailsOnceDestroyBegins)
{
    thread_pool_t *pool = thread_pool_create(2);
    ASSERT_NE(pool, nullptr);
    _stop_probe_t probe;
    probe.pool = pool;
    ASSERT_TRUE(thread_pool_submit(pool, _submit_until_refused, &probe));
    // The probe may not have started yet at this point. Being queued already, it still runs, and
    // then its first submission is refused.
    thread_pool_destroy(pool);
    EXPECT_TRUE(probe.refused.load());
}

TEST(ThreadPool, PendingCountsQueuedJobsNotRunningOnes)
{
    thread_pool_t *pool = thread_pool_create(1);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(thread_pool_pending_get(pool), 0u);
    _gate_t gate;
    ASSERT_TRUE(thread_pool_submit(pool, _gate_job, &gate));
    // Until the worker has taken the gate job, that job would itself count as pending.
    _wait_started(&gate);
    EXPECT_EQ(thread_pool_pending_get(pool), 0u);
    std::atomic<int> count{0};
    ASSERT_TRUE(thread_pool_submit(pool, _count_job, &count));
    ASSERT_TRUE(thread_pool_submit_front(pool, _count_job, &count));
    // Jobs queued at the back and at the front both count; the gate job, which is running, does
    // not.
    EXPECT_EQ(thread_pool_pending_get(pool), 2u);
    gate.open = true;
    thread_pool_wait(pool);
    EXPECT_EQ(thread_pool_pending_get(pool), 0u);
    EXPECT_EQ(count.load(), 2);
    thread_pool_destroy(pool);
}

// A null pool gives false or 0 instead of a crash, and a null function is refused even by a
// working pool.
TEST(ThreadPool, NullArgumentsAreRefused)
{
    std::atomic<int> count{0};
    EXPECT_FALSE(thread_pool_submit(nullptr, _count_job, &count));
    EXPECT_FALSE(thread_pool_submit_front(nullptr, _count_job, &count));
    EXPECT_EQ(thread_pool_pending_get(nullptr), 0u);
    EXPECT_EQ(thread_pool_thread_count(nullptr), 0u);
    thread_pool_destroy(nullptr);
    thread_pool_t *pool = thread_pool_create(1);
    ASSERT_NE(pool, nullptr);
    EXPECT_FALSE(thread_pool_submit(pool, nullptr, &count));
    EXPECT_FALSE(thread_pool_submit_front(pool, nullptr, &count));
    thread_pool_destroy(pool);
}

// Several workers draining many jobs must run each exactly once.
TEST(ThreadPool, ManyWorkersRunEveryJobOnce)
{
    thread_pool_t *pool = thread_pool_create(4);
    ASSERT_NE(pool, nullptr);
    const int n = 2000;
    // Atomics can be neither copied nor moved, so the vector gets its full size here and does not
    // grow.
    std::vector<std::atomic<int>> hits(n);
    struct arg_t {
        std::atomic<int> *slot;
    };
    std::vector<arg_t> args(n);
    for (int i = 0; i < n; i++) {
        args[i].slot = &hits[i];
        // A lambda without captures converts to a plain function pointer, so the slot has to
        // travel through the argument.
        auto job = [](void *a) { ((arg_t *)a)->slot->fetch_add(1); };
        // Multiples of 3 go to the front and the rest to the back, so both ends of the queue are
        // in use while the workers drain it.
        ASSERT_TRUE(i % 3 ? thread_pool_submit(pool, job, &args[i]) : thread_pool_submit_front(pool, job, &args[i]));
    }
    thread_pool_wait(pool);
    // Checked job by job, because in a total one lost job and one job run twice would cancel out.
    for (int i = 0; i < n; i++)
        ASSERT_EQ(hits[i].load(), 1) << "job " << i;
    thread_pool_destroy(pool);
}

namespace {

// Globals, because the function given to thread_once takes no argument.
std::atomic<int> _once_calls{0};
std::atomic<bool> _once_finished{false};

void _once_fn(void)
{
    _once_calls++;
    // Long enough that the other callers arrive while it is still running.
    thread_sleep_ms(20);
    // Set last, so a caller that returned before the function ended would still read false.
    _once_finished = true;
}

} // namespace

TEST(ThreadOnce, RacingCallersRunTheFunctionOnceAndReturnAfterIt)
{
    // Reset so that the test also holds when it is repeated within one process.
    _once_calls = 0;
    _once_finished = false;
    thread_once_t flag = 0;
    const int n = 8;
    std::atomic<int> ready{0};
    // Each thread writes its own int. A vector of bool packs its elements into shared words, so
    // neighbouring writes would race.
    std::vector<int> saw_finished(n, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++) {
        threads.emplace_back([&, i] {
            ready++;
            // Holds the callers back until all 8 threads are running, so that they reach
            // thread_once close together.
            while (ready.load() < n)
                std::this_thread::yield();
            thread_once(&flag, _once_fn);
            saw_finished[i] = _once_finished.load() ? 1 : 0;
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(_once_calls.load(), 1);
    // The flag goes from 0 to 2 when the function has finished; the call below finds it so and
    // must not run the function again.
    EXPECT_EQ(flag, 2);
    for (int i = 0; i < n; i++)
        EXPECT_EQ(saw_finished[i], 1) << "caller " << i << " returned before the function finished";
    thread_once(&flag, _once_fn);
    EXPECT_EQ(_once_calls.load(), 1);
    thread_once(nullptr, _once_fn);
    thread_once(&flag, nullptr);
}

namespace {

void *_return_arg(void *arg) { return arg; }

void *_report_tid(void *arg)
{
    *(uint64_t *)arg = thread_current_id();
    return nullptr;
}

} // namespace

TEST(Thread, JoinHandsBackTheResult)
{
    int marker = 0;
    thread_t *t = thread_create(_return_arg, &marker);
    ASSERT_NE(t, nullptr);
    void *result = nullptr;
    EXPECT_TRUE(thread_join(t, &result));
    // The result must be the very pointer that was passed in, not merely an equal value.
    EXPECT_EQ(result, &marker);
    EXPECT_EQ(thread_create(nullptr, nullptr), nullptr);
    EXPECT_FALSE(thread_join(nullptr, &result));
    thread_detach(nullptr);
}

TEST(Thread, CurrentIdDiffersBetweenThreads)
{
    uint64_t other = 0;
    thread_t *t = thread_create(_report_tid, &other);
    ASSERT_NE(t, nullptr);
    // The result pointer may be null. The join also makes the plain variable other readable here
    // without a lock.
    ASSERT_TRUE(thread_join(t, nullptr));
    // The id is the kernel's thread id, not the pthread handle.
    EXPECT_EQ(thread_current_id(), (uint64_t)syscall(SYS_gettid));
    // Still 0 would mean that the thread had not stored its id.
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, thread_current_id());
}

namespace {

// Empty but needed: by default SIGUSR1 ends the process, and an ignored signal would not interrupt
// the sleep.
void _on_usr1(int) {}

} // namespace

// A signal must not cut a sleep short: the sleep resumes with the time left.
TEST(Thread, SleepResumesAfterASignal)
{
    struct sigaction sa = {}, old = {};
    sa.sa_handler = _on_usr1;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: nanosleep sees EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    std::atomic<bool> sleeping{false};
    pthread_t sleeper_handle;
    std::chrono::steady_clock::duration slept{};
    std::thread sleeper([&] {
        // Stored before sleeping is set, so the main thread reads a valid handle once it sees the
        // flag.
        sleeper_handle = pthread_self();
        auto t0 = std::chrono::steady_clock::now();
        sleeping = true;
        thread_sleep_ms(150);
        slept = std::chrono::steady_clock::now() - t0;
    });
    while (!sleeping)
        std::this_thread::yield();
    // The flag is set just before the sleep begins, so this gives the thread time to get into it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Aimed at the sleeping thread; a signal sent to the process could be delivered to another
    // one.
    pthread_kill(sleeper_handle, SIGUSR1);
    sleeper.join();
    sigaction(SIGUSR1, &old, nullptr);
    // A sleep ended by the signal would have taken about 20 ms instead of 150.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(slept).count(), 150);
}

TEST(ThreadMutex, TryLockFailsWhileHeldEvenByTheOwner)
{
    thread_mutex_t m;
    ASSERT_TRUE(thread_mutex_init(&m));
    EXPECT_TRUE(thread_mutex_try_lock(&m));
    // Not re-entrant: the owner cannot take it again.
    EXPECT_FALSE(thread_mutex_try_lock(&m));
    // Starts as true, so a false afterwards shows that the thread ran and was turned away.
    bool other = true;
    std::thread([&] { other = thread_mutex_try_lock(&m); }).join();
    EXPECT_FALSE(other);
    thread_mutex_unlock(&m);
    // The thread that gets the lock releases it itself, since a mutex has to be unlocked by its
    // owner and be free before it is destroyed.
    std::thread([&] {
        other = thread_mutex_try_lock(&m);
        if (other)
            thread_mutex_unlock(&m);
    }).join();
    EXPECT_TRUE(other);
    thread_mutex_destroy(&m);
    EXPECT_FALSE(thread_mutex_init(nullptr));
    EXPECT_FALSE(thread_mutex_try_lock(nullptr));
    thread_mutex_destroy(nullptr);
}

TEST(ThreadCond, SignalWakesAWaiter)
{
    thread_mutex_t m;
    thread_cond_t c;
    ASSERT_TRUE(thread_mutex_init(&m));
    ASSERT_TRUE(thread_cond_init(&c));
    bool ready = false, woke = false;
    std::thread waiter([&] {
        thread_mutex_lock(&m);
        // Checking ready under the mutex covers a signal sent before this thread waits, which is
        // not remembered, as well as a wake-up without a signal.
        while (!ready)
            thread_cond_wait(&c, &m);
        woke = true;
        thread_mutex_unlock(&m);
    });
    thread_mutex_lock(&m);
    ready = true;
    thread_cond_signal(&c);
    thread_mutex_unlock(&m);
    waiter.join();
    EXPECT_TRUE(woke);

    thread_mutex_lock(&m);
    // Nobody signals any more, so the wait must run into its time limit and return false. The
    // mutex has to be held for the call.
    EXPECT_FALSE(thread_cond_timed_wait(&c, &m, 5));
    thread_mutex_unlock(&m);
    thread_cond_destroy(&c);
    thread_mutex_destroy(&m);
    EXPECT_FALSE(thread_cond_init(nullptr));
    thread_cond_destroy(nullptr);
}

TEST(ThreadCond, BroadcastWakesEveryWaiter)
{
    thread_mutex_t m;
    thread_cond_t c;
    ASSERT_TRUE(thread_mutex_init(&m));
    ASSERT_TRUE(thread_cond_init(&c));
    bool go = false;
    int waiting = 0, woke = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++) {
        ts.emplace_back([&] {
            thread_mutex_lock(&m);
            // Counted under the mutex, which the wait then releases. Whoever holds the mutex and
            // reads 4 therefore knows that all four threads are already waiting.
            waiting++;
            while (!go)
                thread_cond_wait(&c, &m);
            woke++;
            thread_mutex_unlock(&m);
        });
    }
    for (;;) {
        thread_mutex_lock(&m);
        bool all = waiting == 4;
        if (all) {
            go = true;
            thread_cond_broadcast(&c);
        }
        thread_mutex_unlock(&m);
        if (all)
            break;
        // Yields after unlocking, so that threads still on their way can take the mutex and count
        // themselves.
        std::this_thread::yield();
    }
    for (auto &t : ts)
        t.join();
    // If the broadcast woke just some of the waiters, the joins above would hang before this
    // check.
    EXPECT_EQ(woke, 4);
    thread_cond_destroy(&c);
    thread_mutex_destroy(&m);
}
