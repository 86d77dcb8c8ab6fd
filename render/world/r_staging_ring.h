// Staging ring: the byte bookkeeping of one persistent upload buffer that
// every device upload of a frame writes into, so that an upload costs a copy
// into mapped memory instead of a buffer of its own. A region is given back
// only once the frame clock passes the release frame of the flush that
// recorded its copy. No device calls here: the GPU uploads own the buffer.
// Main thread only.
#pragma once

#include <cstdint>

// Regions start on this many bytes (cache lines of the host writes).
#define R_STAGING_RING_ALIGN 64
// Release marks kept; more flushes than this before a reclaim merge into the
// last mark, which only holds bytes longer.
#define R_STAGING_RING_MARKS 8

struct r_staging_mark_t {
    uint64_t end;           // running byte count covered by this mark
    uint64_t release_frame; // frame clock value from which the bytes are free
};

// Offsets are running byte counts; the ring offset is the count modulo size.
struct r_staging_ring_t {
    uint64_t size;     // bytes of the buffer, a multiple of R_STAGING_RING_ALIGN
    uint64_t written;  // handed out so far, skipped tail bytes included
    uint64_t marked;   // of those, the bytes a flush has given a release frame
    uint64_t released; // of those, the bytes given back
    uint64_t requested;        // bytes asked for, placed or not
    uint64_t requested_marked; // of those, the bytes asked for up to the last mark
    uint64_t flush_peak;       // bytes asked for between two marks, the recent peak (decaying)
    uint32_t mark_count;
    r_staging_mark_t marks[R_STAGING_RING_MARKS];
};

// An empty ring over size bytes (rounded down to the alignment).
void r_staging_ring_init(r_staging_ring_t *ring, uint64_t size);
// A region of bytes at *out_offset that no unreleased region overlaps; false
// (nothing changes) when it does not fit now, or bytes is 0 or above the size.
bool r_staging_ring_alloc(r_staging_ring_t *ring, uint64_t bytes, uint64_t *out_offset);
// The regions handed out since the last mark are freed once the frame clock
// reaches release_frame. One mark per flush of the recorded copies.
void r_staging_ring_mark(r_staging_ring_t *ring, uint64_t release_frame);
// Gives back the marked regions whose release frame is at or below frame.
void r_staging_ring_reclaim(r_staging_ring_t *ring, uint64_t frame);
// Bytes handed out and not yet given back.
uint64_t r_staging_ring_used(const r_staging_ring_t *ring);
