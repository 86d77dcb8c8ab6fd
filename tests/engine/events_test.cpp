// Event bus: registration, copying dispatch, delivery order, flush and shut-down.
#include "engine/events.h"

#include "engine/logger.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Gives each test a bus of its own, so type ids start again from 0 and no listener carries over.
class EventBus : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(events_init(), nullptr); }
    // One test shuts the bus down itself, so this call also has to cope with a bus that is already
    // stopped.
    void TearDown() override { events_shutdown(); }
};

// Records what listeners see; guarded because listeners run on the event thread.
struct recorder_t {
    std::mutex mutex;
    std::vector<std::string> seen;
    void add(const std::string &s)
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(s);
    }
    // Returns a copy made under the lock, so a test can compare it without holding the mutex.
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
};

// Bundles what the listener needs behind its single user pointer. The recorder is shared by
// several listeners, and the tag tells their entries apart.
struct tagged_listener_t {
    recorder_t *rec;
    const char *tag;
};

void tagged_listener(event_t *event, void *user)
{
    tagged_listener_t *t = (tagged_listener_t *)user;
    // The value stays 0 unless the payload is exactly one int. Copying the bytes avoids assuming
    // that the payload is aligned.
    int value = 0;
    if (event->payload && event->size == sizeof(int))
        memcpy(&value, event->payload, sizeof(int));
    t->rec->add(std::string(t->tag) + std::to_string(value));
}

void count_listener(event_t *, void *user) { ((std::atomic<int> *)user)->fetch_add(1); }

// Calls fn on another thread and aborts the test run if it does not come back,
// so that a deadlock shows up as a failure instead of a hang.
template <typename F> void run_or_abort(F fn, const char *what)
{
    auto done = std::async(std::launch::async, fn);
    // The future returned by std::async waits for its task when destroyed, so merely failing and
    // returning would hang too. Aborting is the way out once 30 seconds have passed.
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        fprintf(stderr, "deadlock: %s\n", what);
        std::abort();
    }
}

TEST_F(EventBus, RegisteringNamesValidatesLengthAndReusesActiveIds)
{
    uint32_t id = events_type_register("config:changed");
    ASSERT_NE(id, EVENTS_TYPE_INVALID);
    EXPECT_EQ(events_type_register("config:changed"), id);

    // The prefix and 61 letters make 63 characters, the longest name accepted; one more letter
    // makes 64 and is refused.
    std::string longest = "a:" + std::string(61, 'x');
    std::string too_long = longest + "x";
    EXPECT_NE(events_type_register(longest.c_str()), EVENTS_TYPE_INVALID);
    EXPECT_EQ(events_type_register(too_long.c_str()), EVENTS_TYPE_INVALID);
    EXPECT_EQ(events_type_register(""), EVENTS_TYPE_INVALID);
    EXPECT_EQ(events_type_register(nullptr), EVENTS_TYPE_INVALID);
}

TEST_F(EventBus, UnregisteredIdIsNeverReused)
{
    uint32_t ids[4];
    for (int i = 0; i < 4; i++)
        ids[i] = events_type_register(("test:t" + std::to_string(i)).c_str());
    // Ids are handed out in order from 0 on a fresh bus, so the fourth type has id 3.
    EXPECT_EQ(ids[3], 3u);
    ASSERT_TRUE(events_type_unregister(3));
    EXPECT_FALSE(events_type_unregister(3));
    // The name is the same, but its old id is retired and the next free number is used.
    EXPECT_EQ(events_type_register("test:t3"), 4u);
    // Many types force the type array to grow; earlier ids stay valid.
    for (int i = 0; i < 40; i++)
        events_type_register(("test:grow" + std::to_string(i)).c_str());
    EXPECT_EQ(events_type_register("test:t1"), ids[1]);
}

TEST_F(EventBus, DispatchToUnknownOrUnregisteredTypeIsRefused)
{
    uint32_t id = events_type_register("test:gone");
    EXPECT_FALSE(events_dispatch(id + 100, nullptr, 0));
    ASSERT_TRUE(events_type_unregister(id));
    EXPECT_FALSE(events_dispatch(id, nullptr, 0));
    // Listener ids are never 0, so 0 stands for a refused subscription.
    EXPECT_EQ(events_listen(id, count_listener, nullptr), 0u);
    EXPECT_EQ(events_listen(events_type_register("test:live"), nullptr, nullptr), 0u);
}

TEST_F(EventBus, RefusalsWarnWithTheirCauseButDispatchStaysQuiet)
{
    // The result is dropped on purpose: reading the held lines also clears them, so the later
    // reads return only what this test caused.
    log_held_lines();
    uint32_t id = events_type_register("test:quiet");
    ASSERT_TRUE(events_type_unregister(id));
    EXPECT_FALSE(events_dispatch(id, nullptr, 0));
    EXPECT_FALSE(events_dispatch(id + 50, "x", 1));
    // Neither the removed type nor the one that never existed may produce a warning when
    // dispatched to.
    EXPECT_EQ(log_held_lines(), "");

    std::string too_long(64, 'n');
    EXPECT_EQ(events_type_register(too_long.c_str()), EVENTS_TYPE_INVALID);
    EXPECT_EQ(events_type_register(nullptr), EVENTS_TYPE_INVALID);
    EXPECT_FALSE(events_type_unregister(id));
    EXPECT_EQ(events_listen(id, count_listener, nullptr), 0u);
    EXPECT_FALSE(events_unlisten(12345));
    std::string lines = log_held_lines();
    std::string want[] = {
        "[W][Events] Invalid event type name '" + too_long + "'\n",
        "[W][Events] Invalid event type name '(null)'\n",
        "[W][Events] Cannot unregister unknown event type " + std::to_string(id) + "\n",
        "[W][Events] Cannot listen to unknown event type " + std::to_string(id) + "\n",
        "[W][Events] Cannot unlisten unknown listener 12345\n",
    };
    // Each warning is searched for separately, so their order and any other lines do not matter.
    for (const std::string &line : want)
        EXPECT_NE(lines.find(line), std::string::npos) << line << " in\n" << lines;
}

struct payload_seen_t {
    const void *pointer = nullptr;
    // Starts at a size that no event here has, so both 4 and 0 can only come from the listener.
    uint64_t size = 99;
    unsigned char bytes[4] = {0, 0, 0, 0};
};

void payload_listener(event_t *event, void *user)
{
    payload_seen_t *seen = (payload_seen_t *)user;
    // Kept only for comparison and not read through later, since the payload is used only while
    // the listener runs.
    seen->pointer = event->payload;
    seen->size = event->size;
    if (event->payload && event->size == 4)
        memcpy(seen->bytes, event->payload, 4);
}

TEST_F(EventBus, PayloadIsCopiedSoTheCallerMayReuseItsBuffer)
{
    uint32_t id = events_type_register("test:payload");
    payload_seen_t seen;
    ASSERT_NE(events_listen(id, payload_listener, &seen), 0u);

    unsigned char buffer[4] = {1, 2, 3, 4};
    ASSERT_TRUE(events_dispatch(id, buffer, 4));
    memset(buffer, 0xEE, sizeof(buffer));
    events_flush();
    // The event may already have been delivered before the buffer was overwritten, in which case
    // the bytes alone prove nothing. The differing address shows the copy whatever the timing.
    EXPECT_NE(seen.pointer, (const void *)buffer);
    EXPECT_EQ(seen.size, 4u);
    EXPECT_EQ(seen.bytes[0], 1);
    EXPECT_EQ(seen.bytes[3], 4);

    // A size of 0 counts as no payload even with a real buffer: the listener gets a null pointer.
    ASSERT_TRUE(events_dispatch(id, buffer, 0));
    events_flush();
    EXPECT_EQ(seen.pointer, nullptr);
    EXPECT_EQ(seen.size, 0u);
}

TEST_F(EventBus, EachEventReachesListenersInSubscriptionOrder)
{
    uint32_t id = events_type_register("test:order");
    recorder_t rec;
    tagged_listener_t a{&rec, "A"}, b{&rec, "B"}, c{&rec, "C"};
    events_listen(id, tagged_listener, &a);
    events_listen(id, tagged_listener, &b);
    events_listen(id, tagged_listener, &c);
    for (int i = 1; i <= 3; i++)
        ASSERT_TRUE(events_dispatch(id, &i, sizeof(i)));
    events_flush();
    // One event goes through its three listeners before the next event begins, so the tags cycle
    // inside each number.
    std::vector<std::string> want = {"A1", "B1", "C1", "A2", "B2", "C2", "A3", "B3", "C3"};
    EXPECT_EQ(rec.get(), want);
}

struct sequence_check_t {
    // No mutex is needed here, because the test reads the vector only after its flush has
    // returned.
    std::vector<uint32_t> seen; // only touched by the event thread until flush returns
};

void sequence_listener(event_t *event, void *user)
{
    uint32_t value;
    memcpy(&value, event->payload, sizeof(value));
    ((sequence_check_t *)user)->seen.push_back(value);
}

TEST_F(EventBus, EventsFromManyThreadsArriveInDispatchOrder)
{
    uint32_t id = events_type_register("test:threads");
    sequence_check_t check;
    ASSERT_NE(events_listen(id, sequence_listener, &check), 0u);

    // Each dispatch takes a sequence number under one lock, so the numbers
    // give the order in which the dispatches reached the bus.
    std::mutex order;
    uint32_t next = 0;
    const int threads = 4, per_thread = 500;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&] {
            for (int i = 0; i < per_thread; i++) {
                // The lock has to cover both steps. Otherwise one thread could take 5 and be
                // overtaken by another that takes and dispatches 6 first.
                std::lock_guard<std::mutex> lock(order);
                uint32_t seq = next++;
                ASSERT_TRUE(events_dispatch(id, &seq, sizeof(seq)));
            }
        });
    }
    for (auto &w : workers)
        w.join();
    events_flush();
    // Four threads with 500 events each make 2000. With none lost, every value must equal its
    // index.
    ASSERT_EQ(check.seen.size(), (size_t)(threads * per_thread));
    for (uint32_t i = 0; i < check.seen.size(); i++)
        ASSERT_EQ(check.seen[i], i) << "out of order at " << i;
}

struct unlisten_case_t {
    recorder_t rec;
    uint64_t b_id = 0;
    // Points at the rec member of the same object, so the struct has to stay where it is: a copy
    // would still record into the original.
    tagged_listener_t b{&rec, "B"};
};

void unlisten_b_listener(event_t *event, void *user)
{
    unlisten_case_t *c = (unlisten_case_t *)user;
    int value;
    memcpy(&value, event->payload, sizeof(value));
    std::string seen = "A";
    seen += std::to_string(value);
    c->rec.add(seen);
    // Removes B while event 1 is still on its way through the listeners, between A's turn and B's.
    if (value == 1)
        events_unlisten(c->b_id);
}

TEST_F(EventBus, ListenerRemovedDuringDeliveryStillGetsThatEventOnly)
{
    uint32_t id = events_type_register("test:unlisten");
    unlisten_case_t c;
    events_listen(id, unlisten_b_listener, &c);
    // The id is stored before anything is dispatched, so the listener on the event thread finds it
    // filled in.
    c.b_id = events_listen(id, tagged_listener, &c.b);
    int one = 1, two = 2;
    events_dispatch(id, &one, sizeof(one));
    events_dispatch(id, &two, sizeof(two));
    events_flush();
    // Event 1 still reaches B, which was subscribed when its delivery began; event 2 reaches only
    // A.
    std::vector<std::string> want = {"A1", "B1", "A2"};
    EXPECT_EQ(c.rec.get(), want);
    EXPECT_FALSE(events_unlisten(c.b_id));
    EXPECT_FALSE(events_unlisten(0));
}

struct inline_flush_t {
    uint32_t inner_type;
    std::atomic<int> inner_seen{0};
    // Stays at -1 if the inner flush never returns, which differs from returning with nothing
    // delivered.
    int seen_when_flush_returned = -1;
};

void flushing_listener(event_t *, void *user)
{
    inline_flush_t *f = (inline_flush_t *)user;
    for (int i = 0; i < 3; i++)
        events_dispatch(f->inner_type, nullptr, 0);
    // This runs on the event thread, the one that normally empties the queue. Waiting for it here
    // would block forever, so the flush has to deliver the three events itself.
    events_flush();
    f->seen_when_flush_returned = f->inner_seen.load();
}

TEST_F(EventBus, FlushFromAListenerDeliversQueuedEventsInline)
{
    inline_flush_t f;
    uint32_t outer = events_type_register("test:outer");
    f.inner_type = events_type_register("test:inner");
    events_listen(outer, flushing_listener, &f);
    events_listen(f.inner_type, count_listener, &f.inner_seen);
    ASSERT_TRUE(events_dispatch(outer, nullptr, 0));
    // A flush that waited on its own thread would stop the whole test run, so the call goes
    // through the time limit.
    run_or_abort([] { events_flush(); }, "events_flush called from a listener");
    EXPECT_EQ(f.seen_when_flush_returned, 3);
    EXPECT_EQ(f.inner_seen.load(), 3);
}

struct slow_t {
    std::atomic<bool> done{false};
};

void slow_listener(event_t *, void *user)
{
    // The pause makes it likely that the flush is called while this listener is still running. The
    // flag is set only afterwards, so a flush that returned early would find it false.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ((slow_t *)user)->done.store(true);
}

TEST_F(EventBus, FlushWaitsForTheDeliveryInProgress)
{
    uint32_t id = events_type_register("test:slow");
    slow_t slow;
    events_listen(id, slow_listener, &slow);
    ASSERT_TRUE(events_dispatch(id, nullptr, 0));
    events_flush();
    EXPECT_TRUE(slow.done.load());
}

TEST_F(EventBus, ShutdownDeliversQueuedEventsThenRefusesDispatch)
{
    uint32_t id = events_type_register("test:late");
    std::atomic<int> count{0};
    events_listen(id, count_listener, &count);
    for (int i = 0; i < 200; i++)
        ASSERT_TRUE(events_dispatch(id, &i, sizeof(i)));
    // Shutdown has to deliver the events still queued before it returns, so the count is complete
    // without a flush.
    events_shutdown();
    EXPECT_EQ(count.load(), 200);
    EXPECT_EQ(events_get(), nullptr);
    EXPECT_FALSE(events_dispatch(id, nullptr, 0));
    EXPECT_EQ(events_type_register("test:after"), EVENTS_TYPE_INVALID);
    events_flush(); // returns at once when not started
}

TEST_F(EventBus, SecondInitReturnsTheSameTable)
{
    events_api_t *api = events_get();
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(events_init(), api);
    // Works through the table's entries and then through the free flush function, which shows that
    // both act on the same bus.
    uint32_t id = api->type_register("test:table");
    std::atomic<int> count{0};
    uint64_t listener = api->listen(id, count_listener, &count);
    EXPECT_TRUE(api->dispatch(id, nullptr, 0));
    events_flush();
    EXPECT_EQ(count.load(), 1);
    EXPECT_TRUE(api->unlisten(listener));
    EXPECT_TRUE(api->type_unregister(id));
}

} // namespace
