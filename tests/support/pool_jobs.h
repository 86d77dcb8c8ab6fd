// Small jobs the thread pool tests share: a gate that holds a worker, a
// recorder of the order jobs start in, and a counter.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct _gate_t {
    std::atomic<bool> started{false};
    std::atomic<bool> open{false};
};

inline void _gate_job(void *arg)
{
    _gate_t *g = (_gate_t *)arg;
    g->started = true;
    while (!g->open)
        std::this_thread::yield();
}

// Records the order in which jobs start.
struct _order_t {
    std::mutex lock;
    std::vector<int> seen;
};

struct _order_job_t {
    _order_t *order;
    int id;
};

inline void _order_job(void *arg)
{
    _order_job_t *j = (_order_job_t *)arg;
    std::lock_guard<std::mutex> g(j->order->lock);
    j->order->seen.push_back(j->id);
}

inline void _count_job(void *arg) { ((std::atomic<int> *)arg)->fetch_add(1); }

} // namespace
