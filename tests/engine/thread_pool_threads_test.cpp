// Tests of the worker pool under real concurrency: order across the ring and
// the jobs that wait beside it when it is full, the front of the queue, many
// producers, waits, sleeping workers and stopping. Built under ThreadSanitizer.
#include "engine/threads.h"
#include "tests/support/pool_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// More jobs than the ring holds, so the queue spills beside it.
const int _MANY = 10000;

// Holds the only worker of a pool until the gate opens.
void _block_worker(thread_pool_t *pool, _gate_t *gate)
{
    ASSERT_TRUE(thread_pool_submit(pool, _gate_job, gate));
    while (!gate->started)
        std::this_thread::yield();
}

} // namespace

TEST(ThreadPoolThreads, JobsBeyondTheRingKeepSubmissionOrder)
{
    thread_pool_t *pool = thread_pool_create(1);
    ASSERT_NE(pool, nullptr);
    _gate_t gate;
    _block_worker(pool, &gate);
    _order_t order;
    std::vector<_order_job_t> jobs(_MANY);
    for (int i = 0; i < _MANY; i++) {
        jobs[i] = {&order, i};
        ASSERT_TRUE(thread_pool_submit(pool, _order_job, &jobs[i]));
    }
    EXPECT_EQ(thread_pool_pending_get(pool), (uint64_t)_MANY);
    gate.open = true;
    thread_pool_wait(pool);
    ASSERT_EQ(order.seen.size(), (size_t)_MANY);
    for (int i = 0; i < _MANY; i++)
        ASSERT_EQ(order.seen[i], i) << "position " << i;
    EXPECT_EQ(thread_pool_pending_get(pool), 0u);
    thread_pool_destroy(pool);
}

// Front jobs overtake both the jobs in the ring and those queued beside it,
// newest first, and a front job put in while the ring is draining still goes
// before what is left.
TEST(ThreadPoolThreads, FrontJobsGoAheadOfEveryQueuedJob)
{
    thread_pool_t *pool = thread_pool_create(1);
    ASSERT_NE(pool, nullptr);
    _gate_t gate;
    _block_worker(pool, &gate);
    _order_t order;
    std::vector<_order_job_t> jobs(_MANY + 3);
    for (int i = 0; i < _MANY; i++) {
        jobs[i] = {&order, i};
        ASSERT_TRUE(i == 5000 ? thread_pool_submit_front(pool, _order_job, &jobs[i])
                              : thread_pool_submit(pool, _order_job, &jobs[i]));
    }
    jobs[_MANY] = {&order, -1};
    jobs[_MANY + 1] = {&order, -2};
    ASSERT_TRUE(thread_pool_submit_front(pool, _order_job, &jobs[_MANY]));
    ASSERT_TRUE(thread_pool_submit_front(pool, _order_job, &jobs[_MANY + 1]));
    EXPECT_EQ(thread_pool_pending_get(pool), (uint64_t)_MANY + 2);
    gate.open = true;
    thread_pool_wait(pool);
    std::vector<int> want = {-2, -1, 5000};
    for (int i = 0; i < _MANY; i++)
        if (i != 5000)
            want.push_back(i);
    EXPECT_EQ(order.seen, want);
    thread_pool_destroy(pool);
}

// Several producers fill the ring past its size while the worker drains it:
// each producer's own jobs still start in the order it submitted them.
TEST(ThreadPoolThreads, EachProducersJobsStartInItsOrder)
{
    thread_pool_t *pool = thread_pool_create(1);
    ASSERT_NE(pool, nullptr);
    const int producers = 4, per = 6000;
    _order_t order;
    std::vector<_order_job_t> jobs(producers * per);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; p++) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < per; i++) {
                _order_job_t *j = &jobs[p * per + i];
                *j = {&order, p * per + i};
                EXPECT_TRUE(thread_pool_submit(pool, _order_job, j));
            }
        });
    }
    for (auto &t : threads)
        t.join();
    thread_pool_wait(pool);
    ASSERT_EQ(order.seen.size(), (size_t)(producers * per));
    std::vector<int> last(producers, -1);
    for (int id : order.seen) {
        int p = id / per;
        ASSERT_GT(id, last[p]) << "producer " << p;
        last[p] = id;
    }
    thread_pool_destroy(pool);
}

// Each producer's wait returns only after its own jobs have run, while the
// others keep submitting.
TEST(ThreadPoolThreads, WaitFromManyProducersCoversTheirJobs)
{
    thread_pool_t *pool = thread_pool_create(4);
    ASSERT_NE(pool, nullptr);
    const int producers = 4, rounds = 50, per = 200;
    std::vector<std::atomic<int>> counts(producers);
    std::vector<std::thread> threads;
    std::atomic<int> short_waits{0};
    for (int p = 0; p < producers; p++) {
        threads.emplace_back([&, p] {
            for (int r = 1; r <= rounds; r++) {
                for (int i = 0; i < per; i++)
                    EXPECT_TRUE(i % 7 ? thread_pool_submit(pool, _count_job, &counts[p])
                                      : thread_pool_submit_front(pool, _count_job, &counts[p]));
                thread_pool_wait(pool);
                if (counts[p].load() != r * per)
                    short_waits++;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(short_waits.load(), 0);
    for (int p = 0; p < producers; p++)
        EXPECT_EQ(counts[p].load(), rounds * per);
    thread_pool_destroy(pool);
}

TEST(ThreadPoolThreads, DestroyRunsEveryQueuedJobBeyondTheRing)
{
    for (uint32_t workers : {1u, 4u}) {
        thread_pool_t *pool = thread_pool_create(workers);
        ASSERT_NE(pool, nullptr);
        _gate_t gate;
        ASSERT_TRUE(thread_pool_submit(pool, _gate_job, &gate));
        std::atomic<int> count{0};
        for (int i = 0; i < _MANY; i++)
            ASSERT_TRUE(i % 100 ? thread_pool_submit(pool, _count_job, &count)
                                : thread_pool_submit_front(pool, _count_job, &count));
        std::thread opener([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            gate.open = true;
        });
        thread_pool_destroy(pool);
        opener.join();
        EXPECT_EQ(count.load(), _MANY) << workers << " workers";
    }
}

namespace {

struct _tree_t {
    thread_pool_t *pool;
    std::atomic<int> accepted{1}; // the root
    std::atomic<int> ran{0};
    std::atomic<int> refused{0};
};

struct _tree_job_t {
    _tree_t *tree;
    int depth;
};

// Each node queues two children, one of them at the front.
void _tree_job(void *arg)
{
    _tree_job_t *j = (_tree_job_t *)arg;
    j->tree->ran++;
    if (j->depth > 0) {
        for (int i = 0; i < 2; i++) {
            _tree_job_t *child = new _tree_job_t{j->tree, j->depth - 1};
            bool ok = i ? thread_pool_submit_front(j->tree->pool, _tree_job, child)
                        : thread_pool_submit(j->tree->pool, _tree_job, child);
            if (ok) {
                j->tree->accepted++;
            } else {
                j->tree->refused++;
                delete child;
            }
        }
    }
    delete j;
}

} // namespace

TEST(ThreadPoolThreads, JobsSubmittingJobsAllRunBeforeWaitReturns)
{
    thread_pool_t *pool = thread_pool_create(4);
    ASSERT_NE(pool, nullptr);
    _tree_t tree;
    tree.pool = pool;
    const int depth = 13; // 16,383 nodes, more than the ring holds at once
    ASSERT_TRUE(thread_pool_submit(pool, _tree_job, new _tree_job_t{&tree, depth}));
    thread_pool_wait(pool);
    EXPECT_EQ(tree.ran.load(), (1 << (depth + 1)) - 1);
    EXPECT_EQ(tree.accepted.load(), tree.ran.load());
    EXPECT_EQ(tree.refused.load(), 0);
    EXPECT_EQ(thread_pool_pending_get(pool), 0u);
    thread_pool_destroy(pool);
}

// Destroy while a tree is still growing: every accepted job runs, the rest
// are refused, and nothing is lost between the two.
TEST(ThreadPoolThreads, DestroyDuringJobsSubmittingJobsLosesNothing)
{
    thread_pool_t *pool = thread_pool_create(4);
    ASSERT_NE(pool, nullptr);
    _tree_t tree;
    tree.pool = pool;
    const int depth = 16;
    ASSERT_TRUE(thread_pool_submit(pool, _tree_job, new _tree_job_t{&tree, depth}));
    while (tree.ran.load() < 1000)
        std::this_thread::yield();
    thread_pool_destroy(pool);
    EXPECT_GT(tree.refused.load(), 0);
    EXPECT_EQ(tree.ran.load(), tree.accepted.load());
}

TEST(ThreadPoolThreads, ManyProducersAndWorkersRunEveryJobOnce)
{
    thread_pool_t *pool = thread_pool_create(4);
    ASSERT_NE(pool, nullptr);
    const int producers = 4, per = 5000;
    std::vector<std::atomic<int>> hits(producers * per);
    struct arg_t {
        std::atomic<int> *slot;
    };
    std::vector<arg_t> args(producers * per);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; p++) {
        threads.emplace_back([&, p] {
            auto job = [](void *a) { ((arg_t *)a)->slot->fetch_add(1); };
            for (int i = 0; i < per; i++) {
                arg_t *a = &args[p * per + i];
                a->slot = &hits[p * per + i];
                EXPECT_TRUE(i % 5 ? thread_pool_submit(pool, job, a) : thread_pool_submit_front(pool, job, a));
            }
        });
    }
    for (auto &t : threads)
        t.join();
    thread_pool_wait(pool);
    for (int i = 0; i < producers * per; i++)
        ASSERT_EQ(hits[i].load(), 1) << "job " << i;
    thread_pool_destroy(pool);
}

// Workers that have gone to sleep are woken for each later job, whether it
// comes alone or in a small burst.
TEST(ThreadPoolThreads, SleepingWorkersWakeForLaterJobs)
{
    thread_pool_t *pool = thread_pool_create(3);
    ASSERT_NE(pool, nullptr);
    std::atomic<int> count{0};
    int want = 0;
    for (int round = 0; round < 30; round++) {
        // Idle for longer than a worker polls before sleeping.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        int n = 1 + round % 4;
        for (int i = 0; i < n; i++)
            ASSERT_TRUE(round % 2 ? thread_pool_submit(pool, _count_job, &count)
                                  : thread_pool_submit_front(pool, _count_job, &count));
        want += n;
        thread_pool_wait(pool);
        ASSERT_EQ(count.load(), want) << "round " << round;
    }
    thread_pool_destroy(pool);
}

namespace {

// Each job holds its worker until all of them run at once.
struct _meet_t {
    int want;
    std::atomic<int> arrived{0};
    std::atomic<int> met{0};
    std::mutex lock;
    std::set<uint64_t> threads;
};

void _meet_job(void *arg)
{
    _meet_t *m = (_meet_t *)arg;
    {
        std::lock_guard<std::mutex> g(m->lock);
        m->threads.insert(thread_current_id());
    }
    m->arrived++;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (m->arrived.load() < m->want && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (m->arrived.load() >= m->want)
        m->met++;
}

} // namespace

// A burst that reaches a pool of sleeping workers wakes all of them, not just
// the first.
TEST(ThreadPoolThreads, ABurstAfterIdleWakesEveryWorker)
{
    const int workers = 4;
    thread_pool_t *pool = thread_pool_create(workers);
    ASSERT_NE(pool, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    _meet_t meet;
    meet.want = workers;
    for (int i = 0; i < workers; i++)
        ASSERT_TRUE(thread_pool_submit(pool, _meet_job, &meet));
    thread_pool_wait(pool);
    EXPECT_EQ(meet.met.load(), workers);
    EXPECT_EQ(meet.threads.size(), (size_t)workers);
    thread_pool_destroy(pool);
}
