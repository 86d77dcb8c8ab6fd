// Generic registry: maps interned content ids to stable u16 indices and to the
// definitions their loaders parsed. Every content kind (blocks, items, shapes,
// ...) keeps one; hot paths read definitions by index without a lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/net_buffer.h"

struct registry_t;

// One name ever registered. Handed read-only to iteration callbacks; stays
// valid until the registry is destroyed or a synchronisation removes the name.
struct registry_entry_t {
    const char *name; // interned id
    uint32_t index;
    void *definition; // NULL while not live
    uint8_t live;
    uint32_t sweep_stamp;
};

// Payload of "registry:registered" and "registry:unregistered".
struct registry_event_t {
    const char *type_name; // interned
    const char *name;      // interned
    uint32_t index;
};

// Payload of "registry:ready".
struct registry_ready_event_t {
    const char *type_name; // interned
    uint32_t live_count;
};

typedef void (*registry_destroy_fn_t)(void *definition);
typedef void (*registry_iterate_fn_t)(const registry_entry_t *entry, void *user);

// Capacity is the size of the index space: values below 3 (and above 65536)
// mean 65536. NULL when the name cannot be interned or memory or the mutex fails.
registry_t *registry_create(const char *type_name, uint32_t capacity, registry_destroy_fn_t destroy);
// Names the id that receives index 0 (the block registry's "base:void").
void registry_index0_reserve(registry_t *registry, const char *name);
// Hands every current and every retired definition to the destroy callback.
void registry_destroy(registry_t *registry);

// Adds the name or replaces its definition; returns the index or -1. The
// registry owns the definition from now on, also when this fails.
int32_t registry_register(registry_t *registry, const char *name, void *definition);
// True when the name was live; it keeps its index for a later registration.
bool registry_unregister(registry_t *registry, const char *name);

// Rescan after an asset load: begin, register or keep every id found, end.
void registry_sweep_begin(registry_t *registry);
// Keeps a live name through the current rescan without replacing its definition.
bool registry_sweep_keep(registry_t *registry, const char *name);
// Drops every live entry neither registered nor kept since the begin; returns
// how many were dropped.
uint32_t registry_sweep_end(registry_t *registry);
void registry_ready_dispatch(registry_t *registry);

int32_t registry_index_get(registry_t *registry, const char *name);
const registry_entry_t *registry_entry_by_index(registry_t *registry, uint32_t index);
const registry_entry_t *registry_entry_by_name(registry_t *registry, const char *name);
// Lock-free, from any thread. The definition stays valid until the registry
// is destroyed, even when it is replaced or dropped meanwhile.
void *registry_def_by_index(const registry_t *registry, uint32_t index);
void *registry_def_get(registry_t *registry, const char *name);
uint32_t registry_count(registry_t *registry);
uint32_t registry_slot_count(registry_t *registry);
uint32_t registry_capacity(const registry_t *registry);
// Changes whenever a definition or an index assignment changes; never the
// same for two registries of one process. 0 for NULL. Lets callers tell that
// results they cached from the definitions may be stale.
uint64_t registry_change_stamp(const registry_t *registry);
const char *registry_type_name(const registry_t *registry);
// Live entries in ascending index order, under the registry's mutex: the
// callback must not call back into the same registry.
void registry_iterate(registry_t *registry, registry_iterate_fn_t callback, void *user);

// Type name, then the entry list (u32 count, then u32 index and name per live entry).
bool registry_serialize(registry_t *registry, net_buffer_t *buffer);
bool registry_entries_write(registry_t *registry, net_buffer_t *buffer);
// Takes the peer's index assignment over. Local names the peer lacks are
// removed; names only the peer has become live without a definition. False
// when the list is truncated or gives an index outside the index space; the
// records read before that stay in force.
bool registry_entries_read(registry_t *registry, net_buffer_t *buffer);

// "#rgb", "#rrggbb" or the same without "#", any case; out written on success only.
bool registry_color_rgb24_parse(const char *text, uint32_t *out);
// base:planks with base:oak gives "base:planks/base.oak"; true when it fit.
bool registry_variant_id(const char *template_id, const char *material_id, char *buffer, size_t capacity);
// The content id of an asset key under folder (e.g. "blocks/"): the key's
// namespace, ":" and its last path segment, cut to fit the buffer. False for a
// key outside the folder or ending in "/".
bool registry_id_of_key(const char *key, const char *folder, char *buffer, size_t capacity);
