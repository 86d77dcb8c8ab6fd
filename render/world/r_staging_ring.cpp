// Staging ring bookkeeping: see r_staging_ring.h. Running byte counts never
// wrap, so "free" is simply written - released <= size.
#include "render/world/r_staging_ring.h"

#include <cstring>

void r_staging_ring_init(r_staging_ring_t *ring, uint64_t size)
{
    memset(ring, 0, sizeof *ring);
    ring->size = size / R_STAGING_RING_ALIGN * R_STAGING_RING_ALIGN;
}

bool r_staging_ring_alloc(r_staging_ring_t *ring, uint64_t bytes, uint64_t *out_offset)
{
    if (!bytes || bytes > ring->size)
        return false;
    ring->requested += bytes;
    // An empty ring starts over at offset 0, so a request near the whole
    // size fits whatever the last offset was.
    if (ring->released == ring->written) {
        uint64_t base = (ring->written + ring->size - 1) / ring->size * ring->size;
        ring->written = ring->marked = ring->released = base;
    }
    // Back to offset 0 once the bytes there are free with room for two of
    // the recent flushes: the ring then cycles through the few frames' worth
    // it needs, whose pages stay mapped and cached, while a larger burst
    // than before still finds the rest of the ring.
    uint64_t lap = (ring->written + ring->size - 1) / ring->size * ring->size;
    if (ring->released + ring->size >= lap + 2 * ring->flush_peak + bytes) {
        ring->written = lap + bytes;
        *out_offset = 0;
        return true;
    }
    uint64_t start = (ring->written + R_STAGING_RING_ALIGN - 1) / R_STAGING_RING_ALIGN * R_STAGING_RING_ALIGN;
    uint64_t offset = start % ring->size;
    if (offset + bytes > ring->size) {
        // No region is split across the end: skip the tail.
        start += ring->size - offset;
        offset = 0;
    }
    uint64_t end = start + bytes;
    if (end - ring->released > ring->size)
        return false;
    ring->written = end;
    *out_offset = offset;
    return true;
}

void r_staging_ring_mark(r_staging_ring_t *ring, uint64_t release_frame)
{
    // Requests that found no room count too: the next flushes need them.
    uint64_t flushed = ring->requested - ring->requested_marked;
    ring->requested_marked = ring->requested;
    uint64_t decayed = ring->flush_peak - ring->flush_peak / 8;
    ring->flush_peak = flushed > decayed ? flushed : decayed;
    if (ring->written == ring->marked)
        return;
    if (ring->mark_count == R_STAGING_RING_MARKS) {
        r_staging_mark_t *last = &ring->marks[R_STAGING_RING_MARKS - 1];
        last->end = ring->written;
        if (release_frame > last->release_frame)
            last->release_frame = release_frame;
    } else {
        ring->marks[ring->mark_count++] = {ring->written, release_frame};
    }
    ring->marked = ring->written;
}

void r_staging_ring_reclaim(r_staging_ring_t *ring, uint64_t frame)
{
    uint32_t due = 0;
    // Marks are in recording order; a later one never frees bytes before an
    // earlier one that is still held.
    while (due < ring->mark_count && ring->marks[due].release_frame <= frame)
        ring->released = ring->marks[due++].end;
    if (!due)
        return;
    ring->mark_count -= due;
    memmove(ring->marks, ring->marks + due, ring->mark_count * sizeof ring->marks[0]);
}

uint64_t r_staging_ring_used(const r_staging_ring_t *ring)
{
    return ring->written - ring->released;
}
