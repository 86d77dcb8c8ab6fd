// Chunk snapshots: immutable, reference-counted views of a chunk as of its
// last publish, sharing its pages. The writer publishes; meshing, lighting,
// saving and serving acquire them from any thread without locking the chunk.
#pragma once

#include <cstdint>

#include "world/chunk.h"

struct chunk_snapshot_t {
    int32_t refs; // atomic
    chunk_t view;
};

// Makes the current state the chunk's snapshot (free when nothing changed).
// False for a NULL chunk or when memory runs out; the old snapshot then stays.
// Writer thread only.
bool chunk_snapshot_publish(chunk_t *chunk);
// The current snapshot with one more reference, or NULL. Any thread, while
// the chunk is kept alive.
chunk_snapshot_t *chunk_snapshot_acquire(chunk_t *chunk);
// NULL allowed; the last reference frees the view's pages.
void chunk_snapshot_release(chunk_snapshot_t *snapshot);
// The read-only view; never write it.
const chunk_t *chunk_snapshot_chunk_get(const chunk_snapshot_t *snapshot);
// The revision of the current snapshot, 0 without one.
uint32_t chunk_snapshot_revision_get(chunk_t *chunk);
