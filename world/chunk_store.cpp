// Chunk store: a uthash map of chunk positions under one mutex, with deferred
// destruction of referenced chunks and a per-thread cache keyed by a serial
// that changes whenever the set of chunks does.
#include "world/chunk_store.h"
#include "world/chunk_store_cache.h"

#include <atomic>
#include <cstring>

#include "engine/platform.h"
#include "engine/threads.h"
#include "world/chunk_entities.h"
#include "world/chunk_layers.h"
#include "world/chunk_snapshot.h"

// Running out of memory leaves the new entry out (hh.tbl null) instead of
// ending the process, so a failed put is just a failed put.
#define HASH_NONFATAL_OOM 1
// Both macros must stand before the uthash include, which otherwise falls back to malloc and free
// for its table and buckets.
#define uthash_malloc(size) mem_alloc_q(size)
#define uthash_free(block, size) mem_free_q(block)
#include <uthash.h>

// One entry per chunk position, guarded by map_mutex. The reference count belongs to the position,
// so it covers both chunk and retired; retired is set only while refs is above 0.
struct chunk_store_entry_t {
    int32_t key[3];
    chunk_t *chunk;
    chunk_t *retired; // replaced while referenced; destroyed by the last release
    int32_t refs;
    // Set when a remove finds references outstanding. The entry stays in the map until the last
    // release deletes it or a put clears the flag.
    uint8_t removed;
    UT_hash_handle hh;
};

// Serials are never 0 and never repeat, so two stores at one address differ.
static std::atomic<uint64_t> g_store_epoch_source{0};

// Each thread's recent lookups, absent chunks included. The initial-exec model reads them at a
// fixed offset from the thread pointer, without a call.
__thread chunk_store_slot_t chunk_store_slots[16] __attribute__((tls_model("initial-exec")));

// Call after changing the map, with map_mutex held once the store is shared. Slots filled under
// the old serial then stop matching. The first serial handed out is 1, so a zeroed slot matches no
// store.
static void _store_serial_renew_locked(chunk_store_t *store) {
    __atomic_store_n(&store->serial, g_store_epoch_source.fetch_add(1) + 1, __ATOMIC_RELEASE);
}

// Compares the 12 key bytes as they lie in memory. Entries marked removed are found too, so
// callers that care must test the flag.
static chunk_store_entry_t *_store_find_locked(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    int32_t key[3] = {x, y, z};
    chunk_store_entry_t *entry = NULL;
    HASH_FIND(hh, store->map, key, sizeof(key), entry);
    return entry;
}

// Frees the entry only. Take its chunks out first, or the pointers to them are lost.
static void _store_delete_locked(chunk_store_t *store, chunk_store_entry_t *entry) {
    HASH_DEL(store->map, entry);
    mem_free_q(entry);
}

chunk_store_t *chunk_store_create(void) {
    chunk_store_t *store = (chunk_store_t *)mem_calloc_q(1, sizeof(chunk_store_t));
    if (!store) return NULL;
    if (!thread_mutex_init(&store->map_mutex)) {
        mem_free_q(store);
        return NULL;
    }
    if (!thread_mutex_init(&store->edit_mutex)) {
        thread_mutex_destroy(&store->map_mutex);
        mem_free_q(store);
        return NULL;
    }
    // The zeroed map pointer is already a valid empty uthash table, so the serial is all that is
    // left to set.
    _store_serial_renew_locked(store);
    return store;
}

void chunk_store_destroy(chunk_store_t *store) {
    if (!store) return;
    thread_mutex_lock(&store->map_mutex);
    chunk_store_entry_t *entry, *next;
    // HASH_ITER fetches the next entry before the body runs, which is what allows deleting the
    // current one.
    HASH_ITER(hh, store->map, entry, next) {
        chunk_destroy(entry->chunk);
        chunk_destroy(entry->retired);
        _store_delete_locked(store, entry);
    }
    _store_serial_renew_locked(store);
    thread_mutex_unlock(&store->map_mutex);
    thread_mutex_destroy(&store->map_mutex);
    thread_mutex_destroy(&store->edit_mutex);
    mem_free_q(store);
}

// A separate mutex from map_mutex, so a caller can hold it across lookups, puts and removes, which
// lock only the map.
void chunk_store_edit_lock(chunk_store_t *store) {
    if (store) thread_mutex_lock(&store->edit_mutex);
}

void chunk_store_edit_unlock(chunk_store_t *store) {
    if (store) thread_mutex_unlock(&store->edit_mutex);
}

// Out of line, so that the inline hit saves no registers.
__attribute__((noinline)) chunk_t *chunk_store_get_miss(chunk_store_t *store, int32_t x, int32_t y, int32_t z,
                                                        uint64_t serial) {
    // The position alone picks the slot, so a miss overwrites whatever position was there. The
    // slot is tagged with the serial passed in, read before this lookup: if the map changes
    // meanwhile, the tag is already out of date and the slot won't be used.
    chunk_store_slot_t *slot = chunk_store_slot_of(x, y, z);
    thread_mutex_lock(&store->map_mutex);
    chunk_store_entry_t *entry = _store_find_locked(store, x, y, z);
    // NULL is cached like a chunk, so repeated questions about an absent position skip the mutex
    // until the serial changes.
    chunk_t *chunk = entry ? entry->chunk : NULL;
    thread_mutex_unlock(&store->map_mutex);
    *slot = chunk_store_slot_t{serial, {x, y, z}, chunk};
    return chunk;
}

bool chunk_store_contains(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    return chunk_store_get(store, x, y, z) != NULL;
}

// Takes world cell coordinates and turns each into its chunk coordinate before the lookup.
bool chunk_store_cell_loaded(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    return chunk_store_get(store, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z)) != NULL;
}

// Takes ownership of the chunk whatever the outcome, so the caller must go on with the returned
// pointer only. At most one chunk is doomed, and it is destroyed after the unlock.
chunk_t *chunk_store_put(chunk_store_t *store, chunk_t *chunk) {
    if (!store || !chunk) {
        chunk_destroy(chunk);
        return NULL;
    }
    // Done before taking map_mutex, so lookups don't wait for it and the snapshot is in place
    // before the chunk can be found.
    chunk_snapshot_publish(chunk);
    chunk_t *result = chunk, *doomed = NULL;
    thread_mutex_lock(&store->map_mutex);
    chunk_store_entry_t *entry = _store_find_locked(store, chunk->x, chunk->y, chunk->z);
    // Must be tested first: the later branches would destroy the stored chunk or make it both
    // current and retired.
    if (entry && entry->chunk == chunk) {
        entry->removed = 0; // the stored chunk itself: kept, live again if it was removed
    } else if (entry && !entry->removed) {
        // The chunk already stored wins, since others may hold pointers to it.
        doomed = chunk;
        result = entry->chunk;
    } else if (entry) {
        entry->removed = 0;
        if (!entry->retired) {
            // A removed entry still has references, so its chunk cannot be destroyed yet. Example:
            // acquire A (refs 1), remove, put B: A becomes retired and B current; releasing A
            // brings refs to 0 and destroys A, while B stays.
            entry->retired = entry->chunk;
            entry->chunk = chunk;
            _store_serial_renew_locked(store);
        } else {
            // There is room for one retired chunk. When it is taken, the given chunk is dropped
            // and the stored one becomes live again.
            doomed = chunk;
            result = entry->chunk;
        }
    } else {
        entry = (chunk_store_entry_t *)mem_calloc_q(1, sizeof(chunk_store_entry_t));
        if (entry) {
            entry->key[0] = chunk->x;
            entry->key[1] = chunk->y;
            entry->key[2] = chunk->z;
            entry->chunk = chunk;
            HASH_ADD(hh, store->map, key, sizeof(entry->key), entry);
            if (!entry->hh.tbl) {
                // uthash never owns the entry itself, so a failed add leaves it to be freed here.
                mem_free_q(entry);
                entry = NULL;
            }
        }
        if (entry) {
            // Needed for a new position too, as threads may have cached NULL for it.
            _store_serial_renew_locked(store);
        } else {
            doomed = chunk;
            result = NULL;
        }
    }
    thread_mutex_unlock(&store->map_mutex);
    chunk_destroy(doomed);
    return result;
}

// Also returns true for a position already marked removed but still referenced.
bool chunk_store_remove(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    if (!store) return false;
    chunk_t *doomed = NULL;
    thread_mutex_lock(&store->map_mutex);
    chunk_store_entry_t *entry = _store_find_locked(store, x, y, z);
    if (entry) {
        if (entry->refs > 0) {
            entry->removed = 1;
        } else {
            // Without references there is no retired chunk left to destroy: the release that
            // reached 0 has cleared it.
            doomed = entry->chunk;
            _store_delete_locked(store, entry);
        }
        _store_serial_renew_locked(store);
    }
    thread_mutex_unlock(&store->map_mutex);
    chunk_destroy(doomed);
    return entry != NULL;
}

// Goes to the map rather than the thread's cache, because finding the chunk and raising the count
// must happen under one lock hold; otherwise a remove could destroy it in between.
chunk_t *chunk_store_acquire(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    if (!store) return NULL;
    thread_mutex_lock(&store->map_mutex);
    chunk_store_entry_t *entry = _store_find_locked(store, x, y, z);
    chunk_t *chunk = NULL;
    if (entry) {
        entry->refs++;
        chunk = entry->chunk;
    }
    thread_mutex_unlock(&store->map_mutex);
    return chunk;
}

// Finds the entry by the chunk's position, so it serves a current or a retired chunk alike. The
// caller's reference is what makes reading that position valid before the lock.
void chunk_store_release(chunk_store_t *store, chunk_t *chunk) {
    if (!store || !chunk) return;
    chunk_t *doomed[2] = {NULL, NULL};
    thread_mutex_lock(&store->map_mutex);
    chunk_store_entry_t *entry = _store_find_locked(store, chunk->x, chunk->y, chunk->z);
    // An extra release at 0 is ignored instead of driving the count negative.
    if (entry && entry->refs >= 1 && --entry->refs == 0) {
        // At 0 nobody holds either chunk: the retired one goes now, the current one only if marked
        // removed.
        doomed[0] = entry->retired;
        entry->retired = NULL;
        if (entry->removed) {
            doomed[1] = entry->chunk;
            _store_delete_locked(store, entry);
            _store_serial_renew_locked(store);
        }
    }
    thread_mutex_unlock(&store->map_mutex);
    chunk_destroy(doomed[0]);
    chunk_destroy(doomed[1]);
}

// Works in two passes: changed chunks are collected with a reference each under map_mutex, then
// published after the unlock, so lookups don't wait for the publishing.
uint32_t chunk_store_publish_stale(chunk_store_t *store) {
    if (!store) return 0;
    uint32_t published = 0, count = 0, capacity = 64;
    // A failed allocation is not an error: with no list, each changed chunk is published inside
    // the walk.
    chunk_t **list = (chunk_t **)mem_alloc_q(capacity * sizeof(chunk_t *));
    thread_mutex_lock(&store->map_mutex);
    chunk_store_entry_t *entry, *next;
    HASH_ITER(hh, store->map, entry, next) {
        chunk_t *chunk = entry->chunk;
        if (chunk->changes == chunk->published) continue;
        if (list && count == capacity) {
            // Doubles from 64 to 128 and so on. If growing fails, the old list stays valid and the
            // chunks that don't fit are published in place.
            chunk_t **grown = (chunk_t **)mem_realloc_q(list, (size_t)capacity * 2 * sizeof(chunk_t *));
            if (grown) {
                list = grown;
                capacity *= 2;
            }
        }
        if (list && count < capacity) {
            // Keeps the chunk alive if another thread removes it before the second pass reaches
            // it.
            entry->refs++;
            list[count++] = chunk;
        } else {
            published += chunk_snapshot_publish(chunk) ? 1 : 0; // rare: no room to defer it
        }
    }
    thread_mutex_unlock(&store->map_mutex);
    for (uint32_t i = 0; i < count; i++) {
        published += chunk_snapshot_publish(list[i]) ? 1 : 0;
        chunk_store_release(store, list[i]);
    }
    mem_free_q(list);
    return published;
}

// Positions of the chunks that pass the filter, grown from 16 by doubling.
static uint32_t _store_positions(chunk_store_t *store, uint8_t tiers, bool awake_only, int32_t **out) {
    *out = NULL;
    if (!store) return 0;
    uint32_t count = 0, capacity = 0;
    int32_t *positions = NULL;
    thread_mutex_lock(&store->map_mutex);
    chunk_store_entry_t *entry, *next;
    HASH_ITER(hh, store->map, entry, next) {
        if (awake_only && chunk_dynamics_tier_count(entry->chunk, tiers) == 0) continue;
        if (count == capacity) {
            uint32_t grown_capacity = capacity ? capacity * 2 : 16;
            int32_t *grown = (int32_t *)mem_realloc_q(positions, (size_t)grown_capacity * 3 * sizeof(int32_t));
            // Running out of memory ends the walk and returns the positions gathered so far.
            if (!grown) break;
            positions = grown;
            capacity = grown_capacity;
        }
        // The key is three int32 values, 12 bytes, the same layout as one output position.
        memcpy(&positions[count * 3], entry->key, sizeof(entry->key));
        count++;
    }
    thread_mutex_unlock(&store->map_mutex);
    *out = positions;
    // When no chunk passes, nothing was allocated, so the count is 0 and the array NULL.
    return count;
}

uint32_t chunk_store_awake_positions(chunk_store_t *store, uint8_t tiers, int32_t **out) {
    return _store_positions(store, tiers, true, out);
}

// The tiers value is ignored here, as the filter applies only when awake_only is set.
uint32_t chunk_store_loaded_positions(chunk_store_t *store, int32_t **out) {
    return _store_positions(store, 0, false, out);
}

bool chunk_store_block_entity_awake_any(chunk_store_t *store) {
    if (!store) return false;
    bool any = false;
    thread_mutex_lock(&store->map_mutex);
    chunk_store_entry_t *entry, *next;
    HASH_ITER(hh, store->map, entry, next) {
        if (entry->chunk && chunk_block_entity_awake_count(entry->chunk) > 0) {
            any = true;
            break;
        }
    }
    thread_mutex_unlock(&store->map_mutex);
    return any;
}

// Each limit is the last count in its bucket: 4 gives 0, 5 and 16 give 1, 17 gives 2, and anything
// above 16384 gives 7, where the bound on bucket also stops the read past the table.
static uint32_t _store_histogram_bucket(uint32_t palette) {
    static const uint32_t limits[7] = {4, 16, 64, 256, 1024, 4096, 16384};
    uint32_t bucket = 0;
    while (bucket < 7 && palette > limits[bucket]) bucket++;
    return bucket;
}

// Holds map_mutex for the whole walk, so the sums cover one fixed set of chunks. Only current
// chunks are counted, not retired ones.
void chunk_store_memory_get(chunk_store_memory_t *out, chunk_store_t *store) {
    if (!out) return;
    memset(out, 0, sizeof(*out));
    if (!store) return;
    thread_mutex_lock(&store->map_mutex);
    chunk_store_entry_t *entry, *next;
    HASH_ITER(hh, store->map, entry, next) {
        const chunk_t *c = entry->chunk;
        if (!c) continue;
        out->chunks++;
        if (!c->indices) out->uniform_chunks++;
        else out->index_bytes += CHUNK_CELLS * sizeof(uint16_t);
        // Bytes follow the capacity, which includes spare room, while entries follow the count in
        // use.
        out->palette_bytes += (uint64_t)c->palette_capacity * sizeof(chunk_cell_desc_t);
        out->palette_entries += c->palette_count;
        if (c->palette_count > out->largest_palette) out->largest_palette = c->palette_count;
        out->dynamics_bytes += (uint64_t)c->dynamics_capacity * sizeof(chunk_dynamics_t);
        for (uint32_t r = 0; r < CHUNK_DYN_RUNS; r++)
            out->dynamics_bytes += (uint64_t)c->dynamics_side_capacity[r] * sizeof(chunk_dynamics_t);
        out->gas_bytes += (uint64_t)(c->gas_capacity + c->gas_pending_capacity) * sizeof(cell_gas_t);
        // Dead records still sit in the gas page and pending ones lie beside it: 100 stored with 3
        // dead and 5 pending gives 102.
        out->gas_records += c->gas_count - c->gas_dead + c->gas_pending_count;
        out->entity_bytes += (uint64_t)c->entity_capacity * sizeof(block_entity_t) + c->blob_length;
        out->block_entities += c->entity_count;
        out->palette_histogram[_store_histogram_bucket(c->palette_count)]++;
        // The reference keeps the snapshot's pages in place during the comparison even if the
        // writer publishes again.
        chunk_snapshot_t *snapshot = chunk_snapshot_acquire(entry->chunk);
        if (snapshot) {
            const chunk_t *v = chunk_snapshot_chunk_get(snapshot);
            // A page counts here only if its pointer differs from the chunk's own; a shared page
            // is already in the sums above.
            if (v->palette != c->palette) out->snapshot_only_bytes += (uint64_t)v->palette_capacity * sizeof(chunk_cell_desc_t);
            if (v->indices && v->indices != c->indices) out->snapshot_only_bytes += CHUNK_CELLS * sizeof(uint16_t);
            if (v->dynamics && v->dynamics != c->dynamics)
                out->snapshot_only_bytes += (uint64_t)v->dynamics_capacity * sizeof(chunk_dynamics_t);
            if (v->gas && v->gas != c->gas) out->snapshot_only_bytes += (uint64_t)v->gas_capacity * sizeof(cell_gas_t);
            if (v->blob && v->blob != c->blob) out->snapshot_only_bytes += v->blob_length;
            chunk_snapshot_release(snapshot);
        }
    }
    thread_mutex_unlock(&store->map_mutex);
}
