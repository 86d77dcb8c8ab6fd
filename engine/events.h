// Event bus: named event types, listeners and one event thread that delivers
// copied payloads in dispatch order. Any module may dispatch while holding its
// own lock, since dispatch never calls a listener.
#pragma once

#include <cstdint>

#define EVENTS_TYPE_INVALID 0xFFFFFFFFu
#define EVENTS_NAME_MAX 63

// An event as handed to listeners. The payload is the bus's own copy (NULL when
// there is none); a listener must not keep either pointer after it returns.
struct event_t {
    uint32_t type;
    void *payload;
    uint64_t size;
    event_t *next; // queue link, owned by the bus
};

typedef void (*event_listener_fn_t)(event_t *event, void *user);

struct events_api_t {
    uint32_t (*type_register)(const char *name);
    bool (*type_unregister)(uint32_t type);
    uint64_t (*listen)(uint32_t type, event_listener_fn_t callback, void *user);
    bool (*unlisten)(uint64_t id);
    bool (*dispatch)(uint32_t type, const void *payload, uint64_t size);
};

// Returns the id of the "namespace:name" type (1 to 63 characters), the existing
// id when the name is already active, or EVENTS_TYPE_INVALID.
uint32_t events_type_register(const char *name);
bool events_type_unregister(uint32_t type);
// Returns the listener id, 0 on failure. Listeners run on the event thread.
uint64_t events_listen(uint32_t type, event_listener_fn_t callback, void *user);
bool events_unlisten(uint64_t id);
// Copies the payload and queues the event; true when it was queued.
bool events_dispatch(uint32_t type, const void *payload, uint64_t size);
// Blocks until the queue is empty and no listener runs. Called from a listener
// it delivers the queued events inline instead of waiting for itself.
void events_flush(void);
events_api_t *events_get(void);
// A second call warns and returns the existing table; NULL on failure.
events_api_t *events_init(void);
// Delivers what is still queued, then frees everything.
void events_shutdown(void);
