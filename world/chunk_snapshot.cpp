// Chunk snapshots: publishing costs one allocation and a reference per page;
// readers on any thread acquire and release without locking the chunk.
#include "world/chunk_snapshot.h"

#include <cstring>

#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/threads.h"
#include "world/chunk_entities.h"

#define CHUNK_TAG "Chunk"

// Spins until the exchange returns 0, meaning this thread changed the lock from free to held. The
// lock covers only a pointer swap, a count increment or a single read, so waits stay short. Don't
// allocate or free pages while holding it.
static void _ck_spin_lock(chunk_t *chunk) {
    for (uint32_t spins = 0; __atomic_exchange_n(&chunk->snapshot_lock, 1, __ATOMIC_ACQUIRE);) thread_spin_wait(&spins);
}

static void _ck_spin_unlock(chunk_t *chunk) { __atomic_store_n(&chunk->snapshot_lock, 0, __ATOMIC_RELEASE); }

bool chunk_snapshot_publish(chunk_t *chunk) {
    if (!chunk) return false;
    // Matching counters alone are not enough: a chunk that has no snapshot yet still needs its
    // first one.
    if (chunk->changes == chunk->published && chunk->snapshot) return true;
    // Views share the awake and gas pages, so each must hold its whole list.
    if (!ck_dynamics_fold(chunk) || !ck_gas_fold(chunk)) {
        logger_log(LOG_WARN, CHUNK_TAG, "Chunk (%d,%d,%d): out of memory folding awake or gas edits; publishing later",
                   chunk->x, chunk->y, chunk->z);
        // published keeps its old value, so the next call tries again.
        return false;
    }
    // A ticking entity whose state cannot be written fails here every tick.
    static log_throttle_t blob_throttle;
    if (chunk->entity_revision != chunk->blob_revision && !ck_entity_blob_build(chunk))
        logger_log_throttled(&blob_throttle, 5000, LOG_WARN, CHUNK_TAG,
                             "Chunk (%d,%d,%d): block entity blob rebuild failed; publishing the previous one",
                             chunk->x, chunk->y, chunk->z);
    // Zeroed memory matters: any chunk field not copied below stays 0 or NULL in the view.
    chunk_snapshot_t *snapshot = (chunk_snapshot_t *)mem_calloc_q(1, sizeof(chunk_snapshot_t));
    if (!snapshot) return false;
    // This first reference belongs to chunk->snapshot and is dropped by the publish that replaces
    // it.
    snapshot->refs = 1;
    chunk_t *view = &snapshot->view;
    view->x = chunk->x;
    view->y = chunk->y;
    view->z = chunk->z;
    view->revision = chunk->revision;
    view->palette = chunk->palette;
    view->palette_count = chunk->palette_count;
    // The capacity is the count, not the writer's spare room, as a view never grows.
    view->palette_capacity = chunk->palette_count;
    view->indices = chunk->indices;
    view->dynamics = chunk->dynamics;
    view->dynamics_count = view->dynamics_capacity = chunk->dynamics_count;
    view->dynamics_front = chunk->dynamics_front;
    memcpy(view->tier_counts, chunk->tier_counts, sizeof(view->tier_counts));
    view->gas = chunk->gas;
    view->gas_count = view->gas_capacity = chunk->gas_count;
    view->statuses = chunk->statuses;
    view->status_count = view->status_capacity = chunk->status_count;
    view->frozen_count = chunk->frozen_count;
    view->field = chunk->field;
    view->blob = chunk->blob;
    view->blob_length = chunk->blob_length;
    // A stale blob stays marked stale in the view, so nobody saves it as current.
    view->blob_revision = chunk->blob_revision;
    view->entity_revision = chunk->entity_revision;
    view->view = 1;
    // The view holds its own reference on each page, matched one for one by the releases in
    // chunk_snapshot_release. A page added to the view must be added in both places.
    ck_page_retain(view->palette);
    ck_page_retain(view->indices);
    ck_page_retain(view->dynamics);
    ck_page_retain(view->gas);
    ck_page_retain(view->statuses);
    ck_page_retain(view->field);
    ck_page_retain(view->blob);
    _ck_spin_lock(chunk);
    chunk_snapshot_t *old = chunk->snapshot;
    chunk->snapshot = snapshot;
    _ck_spin_unlock(chunk);
    // Released after the unlock, so freeing never happens under the spin lock. Readers still
    // holding the old snapshot keep it alive.
    chunk_snapshot_release(old);
    chunk->published = chunk->changes;
    return true;
}

chunk_snapshot_t *chunk_snapshot_acquire(chunk_t *chunk) {
    if (!chunk) return NULL;
    _ck_spin_lock(chunk);
    chunk_snapshot_t *snapshot = chunk->snapshot;
    // The pointer read and the increment must share one lock hold; otherwise a publish in between
    // could drop the last reference. Relaxed order suffices, as the lock does the ordering.
    if (snapshot) __atomic_add_fetch(&snapshot->refs, 1, __ATOMIC_RELAXED);
    _ck_spin_unlock(chunk);
    return snapshot;
}

void chunk_snapshot_release(chunk_snapshot_t *snapshot) {
    if (!snapshot) return;
    // With one reader the count is 2; a publish takes it to 1 and the reader's release to 0, which
    // frees. Acquire-release order makes every holder's accesses finish before that.
    if (__atomic_sub_fetch(&snapshot->refs, 1, __ATOMIC_ACQ_REL) != 0) return;
    chunk_t *view = &snapshot->view;
    ck_page_release(view->palette);
    ck_page_release(view->indices);
    ck_page_release(view->dynamics);
    ck_page_release(view->gas);
    ck_page_release(view->statuses);
    ck_page_release(view->field);
    ck_page_release(view->blob);
    mem_free_q(snapshot);
}

const chunk_t *chunk_snapshot_chunk_get(const chunk_snapshot_t *snapshot) { return snapshot ? &snapshot->view : NULL; }

uint32_t chunk_snapshot_revision_get(chunk_t *chunk) {
    if (!chunk) return 0;
    _ck_spin_lock(chunk);
    // Read under the lock because no reference is taken; after the unlock a publish may free the
    // snapshot.
    uint32_t revision = chunk->snapshot ? chunk->snapshot->view.revision : 0;
    _ck_spin_unlock(chunk);
    return revision;
}
