// Chunk store cache: the store's record and the per-thread cache in front of
// its map, inline so that a hit, which physics takes dozens of times per cell
// step, costs no call. Only chunk_store_get is for other modules; the rest is
// internal to the chunk store and chunk cells modules.
#pragma once

#include <cstdint>

#include "engine/threads.h"
#include "world/chunk_store.h"

struct chunk_store_entry_t;

struct chunk_store_t {
    chunk_store_entry_t *map;
    uint64_t serial; // atomic; renewed under the map mutex whenever the set of chunks changes
    thread_mutex_t map_mutex;
    thread_mutex_t edit_mutex;
};

// Serials come from one counter for every store and never repeat, so a
// serial alone names the store and the set of chunks it held; 0 is none.
struct chunk_store_slot_t {
    uint64_t serial;
    int32_t pos[3];
    chunk_t *chunk;
};

// Initial-exec: the code is built position independent, and the default
// model would make every hit look up the thread's block through a call.
extern __thread chunk_store_slot_t chunk_store_slots[16] __attribute__((tls_model("initial-exec")));

// The thread's slot of a chunk position: a chunk and its six face
// neighbours take seven different slots.
CK_INLINE chunk_store_slot_t *chunk_store_slot_of(int32_t x, int32_t y, int32_t z) {
    return &chunk_store_slots[(uint32_t)(x + 3 * y + 9 * z) & 15];
}

// The map lookup behind a miss; fills the chunk's slot.
chunk_t *chunk_store_get_miss(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint64_t serial);

// chunk_store_get, inline in every caller: out of line, the call and the
// slot address cost as much as the hit itself.
CK_INLINE chunk_t *chunk_store_cached(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    if (!store) return nullptr;
    const uint64_t serial = __atomic_load_n(&store->serial, __ATOMIC_ACQUIRE);
    const chunk_store_slot_t *slot = chunk_store_slot_of(x, y, z);
    if (slot->serial == serial && slot->pos[0] == x && slot->pos[1] == y && slot->pos[2] == z) return slot->chunk;
    return chunk_store_get_miss(store, x, y, z, serial);
}

CK_INLINE chunk_t *chunk_store_get(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    return chunk_store_cached(store, x, y, z);
}
