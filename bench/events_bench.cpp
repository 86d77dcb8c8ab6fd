// Event bus throughput: dispatches per second with one listener, delivered by the event thread.
#include "engine/events.h"

#include <benchmark/benchmark.h>

#include <atomic>

// Times batches of 1, 64 or 1024 dispatches, each batch closed by a flush, while the listener adds
// up payload sizes in an atomic counter reached through its user pointer.
static void _bench_listener(event_t *event, void *user)
{
    ((std::atomic<uint64_t> *)user)->fetch_add(event->size, std::memory_order_relaxed);
}

static void BM_EventsDispatchAndDeliver(benchmark::State &state)
{
    events_init();
    uint32_t type = events_type_register("bench:tick");
    std::atomic<uint64_t> bytes{0};
    uint64_t listener = events_listen(type, _bench_listener, &bytes);
    uint64_t payload = 42;
    const int64_t batch = state.range(0);
    for (auto _ : state) {
        for (int64_t i = 0; i < batch; i++)
            events_dispatch(type, &payload, sizeof(payload));
        events_flush();
    }
    // One item is one dispatch: 10 iterations of 64 count as 640.
    state.SetItemsProcessed(state.iterations() * batch);
    // The listener holds a pointer to the local counter, so it must go before this function
    // returns.
    events_unlisten(listener);
    events_shutdown();
}
BENCHMARK(BM_EventsDispatchAndDeliver)->Arg(1)->Arg(64)->Arg(1024);
