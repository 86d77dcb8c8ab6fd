// Latency from a Lua input line to the "console:output" event that carries its
// result, through a threaded session and through the "console:input" event.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "engine/console.h"
#include "engine/console_session.h"
#include "engine/events.h"

namespace {

// Sends one short expression at a time and blocks until its output event has been counted. The
// listener raises the waiter's counter under the mutex and wakes the benchmark thread. The counter
// never goes back within a fixture, so each loop waits for a running total, one event per line
// sent.
struct waiter_t {
    std::mutex mutex;
    std::condition_variable cv;
    uint64_t seen = 0;
};

void on_output(event_t *, void *user) {
    auto *w = (waiter_t *)user;
    std::lock_guard<std::mutex> lock(w->mutex);
    w->seen++;
    w->cv.notify_one();
}

struct console_fixture_t {
    waiter_t waiter;
    uint64_t listener = 0;
    console_session_t *session = NULL;

    console_fixture_t() {
        events_init();
        console_init();
        listener = events_listen(events_type_register("console:output"), on_output, &waiter);
        session = console_session_create("bench");
    }
    ~console_fixture_t() {
        events_unlisten(listener);
        console_shutdown();
        events_shutdown();
    }
    void wait_for(uint64_t count) {
        std::unique_lock<std::mutex> lock(waiter.mutex);
        // The predicate is tested before sleeping, so an event that arrives ahead of this call is
        // not lost.
        waiter.cv.wait(lock, [&] { return waiter.seen >= count; });
    }
};

void BM_ExecuteToOutput(benchmark::State &state) {
    console_fixture_t fx;
    uint64_t expected = 0;
    for (auto _ : state) {
        console_session_execute_quiet(fx.session, "1 + 1");
        fx.wait_for(++expected);
    }
}
// The benchmark thread sleeps while it waits, so its CPU time would leave out most of the latency.
BENCHMARK(BM_ExecuteToOutput)->UseRealTime();

void BM_InputEventToOutput(benchmark::State &state) {
    console_fixture_t fx;
    uint32_t input = events_type_register("console:input");
    uint32_t id = console_session_id_get(fx.session);
    // The explicit length keeps zero bytes of the id. With the terminator sent below, the payload
    // is 4 + 5 + 1 = 10 bytes.
    std::string payload = std::string((const char *)&id, 4) + "1 + 1";
    uint64_t expected = 0;
    for (auto _ : state) {
        events_dispatch(input, payload.c_str(), payload.size() + 1);
        fx.wait_for(++expected);
    }
}
BENCHMARK(BM_InputEventToOutput)->UseRealTime();

} // namespace
