// Event bus: type table, listener arrays and a FIFO queue drained by one event
// thread, which delivers each event to a snapshot of its listeners outside the lock.
#include "engine/events.h"

#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/threads.h"

#include <atomic>
#include <cstdint>
#include <cstring>

// Lets any thread queue a copy of a payload under a numeric type and has the listeners of that
// type called later on one dedicated thread. The types, their listeners and the queue live in a
// single global record guarded by one mutex, which is released while callbacks run, so a callback
// may call back into the bus. Dispatching wakes the event thread, and flushing waits until the
// queue is empty and no delivery is in progress. Initialisation has to succeed before the other
// calls do anything, and shutdown refuses new events while it lets the queued ones out.
#define EVENTS_TAG "Events"

struct _events_listener_t {
    // Unique across all types, so events_unlisten needs no type. 0 is never handed out and serves
    // as the failure value.
    uint64_t id;
    event_listener_fn_t callback;
    void *user;
};

// A type's id is its index in the table. Slots are not reused after unregistering, so an old id
// cannot come to mean a different type while the bus is up.
struct _events_type_t {
    char name[EVENTS_NAME_MAX + 1];
    uint8_t active;
    _events_listener_t *listeners;
    uint32_t listener_count;
    uint32_t listener_capacity;
};

struct _events_state_t {
    _events_type_t *types;
    uint32_t type_count;
    uint32_t type_capacity;
    uint64_t next_listener_id;
    // Both are NULL when the queue is empty; the queue owns its events and their payloads.
    event_t *head;
    event_t *tail;
    // Depth of deliveries in progress; above 1 only while a listener flushes inline.
    uint32_t delivering;
    bool running;
    // Atomic because the public calls test it before taking the mutex, which exists only between
    // init and shutdown.
    std::atomic<bool> initialised;
    // Lets events_flush recognise that it was called from a listener.
    std::atomic<uint64_t> thread_id;
    thread_mutex_t mutex;
    thread_cond_t not_empty;
    // Signals that the queue is empty and no delivery is running; events_flush waits on it.
    thread_cond_t drained;
    thread_t *thread;
    events_api_t *api;
};

static _events_state_t g_events;

// The caller holds the mutex. The range test comes first, so an id that was never given out,
// EVENTS_TYPE_INVALID included, is refused without touching the table.
static bool _events_type_active_locked(uint32_t type)
{
    return type < g_events.type_count && g_events.types[type].active;
}

static void _events_free_event(event_t *event)
{
    mem_free_q(event->payload);
    mem_free_q(event);
}

// Pops the head event and delivers it. Expects the lock held and a non-empty
// queue; releases the lock while listeners run and holds it again on return.
static void _events_deliver_head_locked(void)
{
    event_t *event = g_events.head;
    g_events.head = event->next;
    // Without this reset the next dispatch would append to an event that has already been freed.
    if (!g_events.head)
        g_events.tail = nullptr;
    event->next = nullptr;

    // The type may have been unregistered since the dispatch, or the copy may fail to allocate;
    // count then stays 0 and the event is freed without reaching a listener.
    _events_listener_t *snapshot = nullptr;
    uint32_t count = 0;
    if (_events_type_active_locked(event->type)) {
        const _events_type_t *type = &g_events.types[event->type];
        if (type->listener_count > 0) {
            snapshot = (_events_listener_t *)mem_alloc_q(type->listener_count * sizeof(_events_listener_t));
            if (snapshot) {
                count = type->listener_count;
                memcpy(snapshot, type->listeners, count * sizeof(_events_listener_t));
            }
        }
    }
    // Raised before the mutex is released, so a flushing thread that finds the queue empty still
    // sees that callbacks are running.
    g_events.delivering++;
    thread_mutex_unlock(&g_events.mutex);

    // The event and its payload are freed after this loop, so a listener must copy what it wants
    // to keep. The snapshot is fixed: if listener A removes B here, B is still called for this
    // event but not for the next one.
    for (uint32_t i = 0; i < count; i++)
        snapshot[i].callback(event, snapshot[i].user);
    mem_free_q(snapshot);
    _events_free_event(event);

    thread_mutex_lock(&g_events.mutex);
    g_events.delivering--;
    // Only the outermost delivery reports the queue as drained. When a listener flushes, the depth
    // goes from 1 to 2 and back to 1 without a wake-up, and the broadcast follows once the outer
    // delivery brings it to 0.
    if (!g_events.head && g_events.delivering == 0)
        thread_cond_broadcast(&g_events.drained);
}

static void *_events_thread_main(void *)
{
    g_events.thread_id.store(thread_current_id());
    logger_log(LOG_DEBUG, EVENTS_TAG, "Event thread started");
    thread_mutex_lock(&g_events.mutex);
    for (;;) {
        // The condition is tested again after each wake-up, since a wait can return without a
        // signal. A stop request does not end the thread while events remain.
        while (!g_events.head && g_events.running)
            thread_cond_wait(&g_events.not_empty, &g_events.mutex);
        if (!g_events.head)
            break; // stopped and drained
        _events_deliver_head_locked();
    }
    thread_mutex_unlock(&g_events.mutex);
    logger_log(LOG_DEBUG, EVENTS_TAG, "Event thread stopped");
    return nullptr;
}

uint32_t events_type_register(const char *name)
{
    if (!g_events.initialised.load())
        return EVENTS_TYPE_INVALID;
    // Reads at most one character past the limit, enough to tell that a name is too long. Such a
    // name is refused, not cut.
    size_t len = name ? strnlen(name, EVENTS_NAME_MAX + 1) : 0;
    if (len == 0 || len > EVENTS_NAME_MAX) {
        logger_log(LOG_WARN, EVENTS_TAG, "Invalid event type name '%s'", name ? name : "(null)");
        return EVENTS_TYPE_INVALID;
    }

    thread_mutex_lock(&g_events.mutex);
    // Registering an active name again returns its id, so independent modules can meet on a name
    // without sharing the number. A name that was unregistered gets a new id.
    for (uint32_t i = 0; i < g_events.type_count; i++) {
        if (g_events.types[i].active && strcmp(g_events.types[i].name, name) == 0) {
            thread_mutex_unlock(&g_events.mutex);
            return i;
        }
    }
    if (g_events.type_count == g_events.type_capacity) {
        // Grows 8, 16, 32 and so on. Growing can move the table, so a pointer into it must not be
        // kept after the mutex is released.
        uint32_t capacity = g_events.type_capacity ? g_events.type_capacity * 2 : 8;
        _events_type_t *grown =
            (_events_type_t *)mem_realloc_q(g_events.types, capacity * sizeof(_events_type_t));
        // The id space ends below EVENTS_TYPE_INVALID.
        if (!grown || g_events.type_count >= EVENTS_TYPE_INVALID - 1) {
            thread_mutex_unlock(&g_events.mutex);
            logger_log(LOG_ERROR, EVENTS_TAG, "Failed to allocate memory for event type '%s'", name);
            return EVENTS_TYPE_INVALID;
        }
        g_events.types = grown;
        g_events.type_capacity = capacity;
    }
    uint32_t id = g_events.type_count++;
    _events_type_t *type = &g_events.types[id];
    // Zeroing gives the type an empty listener array and also ends the name, as the copy below
    // leaves out the terminator.
    memset(type, 0, sizeof(*type));
    memcpy(type->name, name, len);
    type->active = 1;
    thread_mutex_unlock(&g_events.mutex);
    logger_log(LOG_DEBUG, EVENTS_TAG, "Registered event type '%s' (%u)", name, id);
    return id;
}

bool events_type_unregister(uint32_t type)
{
    if (!g_events.initialised.load())
        return false;
    thread_mutex_lock(&g_events.mutex);
    if (!_events_type_active_locked(type)) {
        thread_mutex_unlock(&g_events.mutex);
        logger_log(LOG_WARN, EVENTS_TAG, "Cannot unregister unknown event type %u", type);
        return false;
    }
    _events_type_t *record = &g_events.types[type];
    // The name is copied out because the record is cleared before the log line is written.
    char name[EVENTS_NAME_MAX + 1];
    memcpy(name, record->name, sizeof(name));
    // A delivery in progress is not disturbed, since it works on its own snapshot. Events of this
    // type still in the queue will find it inactive and be dropped.
    mem_free_q(record->listeners);
    memset(record, 0, sizeof(*record));
    thread_mutex_unlock(&g_events.mutex);
    logger_log(LOG_DEBUG, EVENTS_TAG, "Unregistered event type '%s' (%u)", name, type);
    return true;
}

uint64_t events_listen(uint32_t type, event_listener_fn_t callback, void *user)
{
    if (!g_events.initialised.load() || !callback)
        return 0;
    thread_mutex_lock(&g_events.mutex);
    if (!_events_type_active_locked(type)) {
        thread_mutex_unlock(&g_events.mutex);
        logger_log(LOG_WARN, EVENTS_TAG, "Cannot listen to unknown event type %u", type);
        return 0;
    }
    _events_type_t *record = &g_events.types[type];
    if (record->listener_count == record->listener_capacity) {
        uint32_t capacity = record->listener_capacity ? record->listener_capacity * 2 : 4;
        _events_listener_t *grown =
            (_events_listener_t *)mem_realloc_q(record->listeners, capacity * sizeof(_events_listener_t));
        if (!grown) {
            thread_mutex_unlock(&g_events.mutex);
            logger_log(LOG_ERROR, EVENTS_TAG, "Failed to allocate memory for listener on event type %u", type);
            return 0;
        }
        record->listeners = grown;
        record->listener_capacity = capacity;
    }
    // Taken only after the growth step has succeeded, so a failed call uses up no id.
    uint64_t id = g_events.next_listener_id++;
    record->listeners[record->listener_count++] = {id, callback, user};
    thread_mutex_unlock(&g_events.mutex);
    return id;
}

bool events_unlisten(uint64_t id)
{
    if (id == 0 || !g_events.initialised.load())
        return false;
    thread_mutex_lock(&g_events.mutex);
    for (uint32_t t = 0; t < g_events.type_count; t++) {
        _events_type_t *record = &g_events.types[t];
        if (!record->active)
            continue;
        for (uint32_t i = 0; i < record->listener_count; i++) {
            if (record->listeners[i].id != id)
                continue;
            // Closes the gap and keeps the order, so listeners go on being called in the order
            // they were added. Removing index 1 of 4 moves 2 records down.
            memmove(&record->listeners[i], &record->listeners[i + 1],
                    (record->listener_count - i - 1) * sizeof(_events_listener_t));
            record->listener_count--;
            thread_mutex_unlock(&g_events.mutex);
            return true;
        }
    }
    thread_mutex_unlock(&g_events.mutex);
    logger_log(LOG_WARN, EVENTS_TAG, "Cannot unlisten unknown listener %llu", (unsigned long long)id);
    return false;
}

// True means the event was queued, not that a listener has seen it or even exists. The payload is
// copied, so the caller may reuse its buffer at once.
bool events_dispatch(uint32_t type, const void *payload, uint64_t size)
{
    if (!g_events.initialised.load())
        return false;
    event_t *event = (event_t *)mem_alloc_q(sizeof(event_t));
    if (!event)
        return false;
    event->type = type;
    event->payload = nullptr;
    event->size = 0;
    event->next = nullptr;
    if (payload && size > 0) {
        // The first test keeps a 64-bit size from being cut short where size_t is narrower.
        if (size > (uint64_t)SIZE_MAX || !(event->payload = mem_alloc_q((size_t)size))) {
            mem_free_q(event);
            return false;
        }
        memcpy(event->payload, payload, (size_t)size);
        event->size = size;
    }

    thread_mutex_lock(&g_events.mutex);
    // Checked under the mutex that events_shutdown holds when it clears running, so nothing joins
    // the queue after that point and the final drain comes to an end.
    if (!g_events.running || !_events_type_active_locked(type)) {
        thread_mutex_unlock(&g_events.mutex);
        _events_free_event(event);
        return false;
    }
    if (g_events.tail)
        g_events.tail->next = event;
    else
        g_events.head = event;
    g_events.tail = event;
    thread_cond_signal(&g_events.not_empty);
    thread_mutex_unlock(&g_events.mutex);
    // Uses the arguments and not the event, which the event thread may already have delivered and
    // freed.
    logger_log(LOG_DEBUG, EVENTS_TAG, "Dispatched event type %u (size=%zu)", type, (size_t)size);
    return true;
}

void events_flush(void)
{
    if (!g_events.initialised.load())
        return;
    thread_mutex_lock(&g_events.mutex);
    if (thread_current_id() == g_events.thread_id.load()) {
        // Waiting here would wait for our own delivery: deliver what is queued now.
        while (g_events.head)
            _events_deliver_head_locked();
    } else {
        // An empty queue is not enough, because the last event is unlinked before its listeners
        // run. Events that other threads add meanwhile are waited for too.
        while (g_events.head || g_events.delivering > 0)
            thread_cond_wait(&g_events.drained, &g_events.mutex);
    }
    thread_mutex_unlock(&g_events.mutex);
}

events_api_t *events_get(void)
{
    return g_events.initialised.load() ? g_events.api : nullptr;
}

events_api_t *events_init(void)
{
    if (g_events.initialised.load()) {
        logger_log(LOG_WARN, EVENTS_TAG, "Event bus already initialized");
        return g_events.api;
    }
    g_events.types = nullptr;
    g_events.type_count = 0;
    g_events.type_capacity = 0;
    g_events.next_listener_id = 1;
    g_events.head = nullptr;
    g_events.tail = nullptr;
    g_events.delivering = 0;
    // Cleared before the thread is created, so it cannot overwrite the id the thread stores for
    // itself.
    g_events.thread_id.store(0);
    if (!thread_mutex_init(&g_events.mutex)) {
        logger_log(LOG_ERROR, EVENTS_TAG, "Failed to initialize event bus mutex");
        return nullptr;
    }
    // Both results are kept so that the failure path destroys only the conditions that were really
    // set up.
    bool have_not_empty = thread_cond_init(&g_events.not_empty);
    bool have_drained = thread_cond_init(&g_events.drained);
    g_events.api = (events_api_t *)mem_alloc_q(sizeof(events_api_t));
    if (!have_not_empty || !have_drained || !g_events.api) {
        logger_log(LOG_ERROR, EVENTS_TAG, "Failed to initialize event bus state");
        mem_free_q(g_events.api);
        g_events.api = nullptr;
        if (have_not_empty)
            thread_cond_destroy(&g_events.not_empty);
        if (have_drained)
            thread_cond_destroy(&g_events.drained);
        thread_mutex_destroy(&g_events.mutex);
        return nullptr;
    }
    g_events.api->type_register = events_type_register;
    g_events.api->type_unregister = events_type_unregister;
    g_events.api->listen = events_listen;
    g_events.api->unlisten = events_unlisten;
    g_events.api->dispatch = events_dispatch;

    // Set before the thread starts; otherwise it could find an empty queue with running false and
    // exit at once.
    g_events.running = true;
    g_events.thread = thread_create(_events_thread_main, nullptr);
    if (!g_events.thread) {
        logger_log(LOG_ERROR, EVENTS_TAG, "Failed to create event bus thread");
        g_events.running = false;
        mem_free_q(g_events.api);
        g_events.api = nullptr;
        thread_cond_destroy(&g_events.not_empty);
        thread_cond_destroy(&g_events.drained);
        thread_mutex_destroy(&g_events.mutex);
        return nullptr;
    }
    // Set last, so the public calls stay closed until the table, the mutex and the thread are all
    // in place.
    g_events.initialised.store(true);
    logger_log(LOG_DEBUG, EVENTS_TAG, "Event bus initialized");
    return g_events.api;
}

void events_shutdown(void)
{
    // Must not be reached from a listener, because the join below would have the event thread wait
    // for itself.
    if (!g_events.initialised.load())
        return;
    logger_log(LOG_DEBUG, EVENTS_TAG, "Event bus shutting down");
    thread_mutex_lock(&g_events.mutex);
    // Changed under the mutex so that the event thread cannot miss the wake-up between testing the
    // flag and starting to wait.
    g_events.running = false;
    thread_cond_broadcast(&g_events.not_empty);
    thread_mutex_unlock(&g_events.mutex);
    thread_join(g_events.thread, nullptr); // the thread drains the queue first
    g_events.thread = nullptr;
    g_events.thread_id.store(0);
    // Cleared only after the join, so listeners that run during the final drain can still flush or
    // unlisten; their dispatches are already refused.
    g_events.initialised.store(false);

    for (uint32_t i = 0; i < g_events.type_count; i++)
        mem_free_q(g_events.types[i].listeners);
    mem_free_q(g_events.types);
    g_events.types = nullptr;
    g_events.type_count = 0;
    g_events.type_capacity = 0;
    while (g_events.head) {
        event_t *event = g_events.head;
        g_events.head = event->next;
        _events_free_event(event);
    }
    g_events.tail = nullptr;
    thread_cond_destroy(&g_events.not_empty);
    thread_cond_destroy(&g_events.drained);
    thread_mutex_destroy(&g_events.mutex);
    mem_free_q(g_events.api);
    g_events.api = nullptr;
    logger_log(LOG_DEBUG, EVENTS_TAG, "Event bus shut down");
}
