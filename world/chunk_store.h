// Chunk store: one dimension's map from chunk position to chunk, owning the
// chunks, publishing their snapshots, keeping chunks alive for readers across
// removal, and answering repeated lookups from a per-thread cache. The
// server's world service keeps one per dimension, the client one for its
// copy of the world.
#pragma once

#include <cstdint>

#include "world/chunk.h"

struct chunk_store_t;

struct chunk_store_memory_t {
    uint32_t chunks;
    uint32_t uniform_chunks;
    uint64_t index_bytes;
    uint64_t palette_bytes;
    uint64_t palette_entries;
    uint16_t largest_palette;
    uint64_t dynamics_bytes;
    uint64_t gas_bytes;
    uint32_t gas_records;
    uint64_t entity_bytes;
    uint32_t block_entities;
    uint64_t snapshot_only_bytes;
    // Palette counts: below 5, 5-16, 17-64, 65-256, 257-1024, 1025-4096, 4097-16384, above.
    uint32_t palette_histogram[8];
};

// NULL when memory or a mutex cannot be had.
chunk_store_t *chunk_store_create(void);
// Destroys every chunk whatever references remain: stop the readers first. NULL allowed.
void chunk_store_destroy(chunk_store_t *store);
// The users' lock around their own multi-cell work; the store never takes it.
void chunk_store_edit_lock(chunk_store_t *store);
void chunk_store_edit_unlock(chunk_store_t *store);

// The chunk at a chunk position, or NULL. Any thread. The pointer stays valid
// while the caller holds the edit lock that keeps it from removal, or a reference.
// Inline: physics asks for the same few chunks dozens of times per cell step.
CK_INLINE chunk_t *chunk_store_get(chunk_store_t *store, int32_t x, int32_t y, int32_t z);
bool chunk_store_contains(chunk_store_t *store, int32_t x, int32_t y, int32_t z);
// Whether the chunk of a world cell is in the store.
bool chunk_store_cell_loaded(chunk_store_t *store, int32_t x, int32_t y, int32_t z);
// Publishes the chunk and inserts it. Returns the chunk holding the position
// afterwards: another chunk already there is returned and the given one
// destroyed. Putting the stored chunk again keeps it (live again when it was
// removed). NULL (the chunk destroyed) when the entry cannot be had.
chunk_t *chunk_store_put(chunk_store_t *store, chunk_t *chunk);
// True when a chunk was there. A referenced chunk goes at its last release.
bool chunk_store_remove(chunk_store_t *store, int32_t x, int32_t y, int32_t z);
// The chunk with one more reference (keeps it alive across removal), or NULL.
chunk_t *chunk_store_acquire(chunk_store_t *store, int32_t x, int32_t y, int32_t z);
void chunk_store_release(chunk_store_t *store, chunk_t *chunk);
// Publishes every changed chunk; returns how many publishes succeeded.
uint32_t chunk_store_publish_stale(chunk_store_t *store);
// Positions (3 x i32 each) of the chunks with awake cells in the tiers, in
// insertion order; *out is NULL or an array the caller frees with mem_free.
uint32_t chunk_store_awake_positions(chunk_store_t *store, uint8_t tiers, int32_t **out);
uint32_t chunk_store_loaded_positions(chunk_store_t *store, int32_t **out);
// Whether any chunk loaded in the store holds an awake block entity; walks
// the store's entries without copying them.
bool chunk_store_block_entity_awake_any(chunk_store_t *store);
void chunk_store_memory_get(chunk_store_memory_t *out, chunk_store_t *store);

// The store's record and its per-thread cache, behind the inline lookup.
#include "world/chunk_store_cache.h"
