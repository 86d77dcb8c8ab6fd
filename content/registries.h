// Registry set: the process-wide table of every content registry by type name,
// started by the application, and the registry synchronisation message with
// which a server hands its index assignment to each client.
#pragma once

#include <cstdint>

#include "content/registry.h"
#include "net/net_buffer.h"

typedef void (*registries_iterate_fn_t)(registry_t *registry, void *user);

// The set's interface table, six operations in this slot order.
struct registries_t {
    registry_t *(*get)(const char *type_name);
    // The existing registry of that name (capacity and destroy then ignored), else a new one.
    registry_t *(*add)(const char *type_name, uint32_t capacity, registry_destroy_fn_t destroy);
    uint32_t (*count)(void);
    // Holds the set's mutex during the callbacks: they must not call add.
    void (*iterate)(registries_iterate_fn_t callback, void *user);
    bool (*serialize)(net_buffer_t *buffer);
    // False when the message is truncated or malformed; registries read before
    // the fault are already rebuilt.
    bool (*deserialize)(net_buffer_t *buffer);
};

// At most this many registries may come into being through synchronisation
// messages over the set's life, so a peer cannot make the set grow without end.
#define REGISTRIES_SYNC_CREATED_MAX 16u

// Starts the set and every content kind; a second call returns the same table.
// NULL when the mutex or the block registry cannot be made.
registries_t *registries_init(void);
registries_t *registries_instance_get(void);
// Stops the kinds and destroys every registry; nothing when not started.
void registries_shutdown(registries_t *table);
