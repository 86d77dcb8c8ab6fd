// Mesher: block vertex streams, their growth and trimming, and the quad helper.
#include "render/mesh/mesher.h"

#include <cstring>

#include "engine/platform.h"

// New capacity for count + extra items: doubling from first, or 0 when it
// would not fit in 32 bits.
static uint32_t _stream_capacity(uint32_t capacity, uint32_t count, uint32_t extra, uint32_t first)
{
    // Summed in 64 bits so that a large count cannot wrap and appear to fit.
    uint64_t need = (uint64_t)count + extra;
    uint64_t cap = capacity ? (uint64_t)capacity * 2 : first;
    // Doubles until the need is met: starting from 256, a need of 700 gives 1024. A zero start
    // would never grow, so first must be nonzero.
    while (cap < need)
        cap *= 2;
    return cap > UINT32_MAX ? 0 : (uint32_t)cap;
}

bool r_mesh_stream_grow(mesh_stream_t *stream, uint32_t vertices, uint32_t indices)
{
    if (!stream)
        return false;
    uint32_t vertex_cap = stream->vertex_capacity;
    uint32_t index_cap = stream->index_capacity;
    // Each array grows only when it lacks room itself: 254 vertices plus 4 exceed 256, so the
    // capacity becomes 512.
    if ((uint64_t)stream->vertex_count + vertices > vertex_cap) {
        vertex_cap = _stream_capacity(vertex_cap, stream->vertex_count, vertices, 256);
        if (vertex_cap == 0)
            return false;
    }
    if ((uint64_t)stream->index_count + indices > index_cap) {
        // 384 indices match the 256 vertices above, both being enough for 64 quads.
        index_cap = _stream_capacity(index_cap, stream->index_count, indices, 384);
        if (index_cap == 0)
            return false;
    }
    // Both are sized before either is stored, so a failure leaves the stream whole.
    block_vertex_t *new_vertices = stream->vertices;
    if (vertex_cap != stream->vertex_capacity) {
        // The array may move, so pointers into a stream must be taken again after growing it.
        new_vertices = (block_vertex_t *)mem_realloc_q(stream->vertices, (size_t)vertex_cap * sizeof(block_vertex_t));
        if (!new_vertices)
            return false;
        stream->vertices = new_vertices;
        stream->vertex_capacity = vertex_cap;
    }
    if (index_cap != stream->index_capacity) {
        uint32_t *new_indices = (uint32_t *)mem_realloc_q(stream->indices, (size_t)index_cap * sizeof(uint32_t));
        if (!new_indices)
            return false; // the larger vertex array is kept: it is still valid
        stream->indices = new_indices;
        stream->index_capacity = index_cap;
    }
    return true;
}

// Cuts a drawn stream's arrays to their counts; a failed reallocation keeps
// the larger array.
static void _stream_trim(mesh_stream_t *s)
{
    if (s->vertex_capacity > s->vertex_count) {
        // With no vertices the reallocation is skipped and p stays NULL; the test below tells this
        // apart from a failed reallocation and frees the array.
        void *p =
            s->vertex_count ? mem_realloc_q(s->vertices, (size_t)s->vertex_count * sizeof(block_vertex_t)) : nullptr;
        if (p || s->vertex_count == 0) {
            if (!p)
                mem_free_q(s->vertices);
            s->vertices = (block_vertex_t *)p;
            s->vertex_capacity = s->vertex_count;
        }
    }
    if (s->index_capacity > s->index_count) {
        // Has no zero case because both callers skip streams without indices.
        void *p = mem_realloc_q(s->indices, (size_t)s->index_count * sizeof(uint32_t));
        if (p) {
            s->indices = (uint32_t *)p;
            s->index_capacity = s->index_count;
        }
    }
}

void ms_brick_streams_shrink(mesh_stream_t streams[MESH_MATERIALS])
{
    if (!streams)
        return;
    for (uint32_t i = 0; i < MESH_MATERIALS; i++) {
        mesh_stream_t *s = &streams[i];
        // A stream without indices draws nothing, so its arrays are released even if vertices were
        // written.
        if (s->index_count == 0) {
            mem_free_q(s->vertices);
            mem_free_q(s->indices);
            memset(s, 0, sizeof(*s));
            continue;
        }
        _stream_trim(s);
    }
}

// out must be zeroed on entry: its pointers are overwritten without being freed, and the failure
// path frees even those of skipped streams.
bool ms_brick_streams_copy(mesh_stream_t out[MESH_MATERIALS], const mesh_stream_t from[MESH_MATERIALS])
{
    for (uint32_t i = 0; i < MESH_MATERIALS; i++) {
        const mesh_stream_t *s = &from[i];
        if (s->index_count == 0)
            continue;
        mesh_stream_t *d = &out[i];
        d->vertices = (block_vertex_t *)mem_alloc_q((size_t)s->vertex_count * sizeof(block_vertex_t));
        d->indices = (uint32_t *)mem_alloc_q((size_t)s->index_count * sizeof(uint32_t));
        if (!d->vertices || !d->indices) {
            // Runs up to and including i, since one of its two arrays may have been allocated.
            for (uint32_t k = 0; k <= i; k++) {
                mem_free_q(out[k].vertices);
                mem_free_q(out[k].indices);
                memset(&out[k], 0, sizeof(out[k]));
            }
            return false;
        }
        if (s->vertex_count)
            memcpy(d->vertices, s->vertices, (size_t)s->vertex_count * sizeof(block_vertex_t));
        memcpy(d->indices, s->indices, (size_t)s->index_count * sizeof(uint32_t));
        d->vertex_count = d->vertex_capacity = s->vertex_count;
        d->index_count = d->index_capacity = s->index_count;
    }
    return true;
}

// Moves the arrays instead of copying them. Streams of at most keep_vertices capacity get fresh
// arrays of the same size for the next brick; larger ones are left empty and grow anew.
bool ms_brick_streams_hand_over(mesh_stream_t out[MESH_MATERIALS], mesh_stream_t from[MESH_MATERIALS],
                                uint32_t keep_vertices)
{
    for (uint32_t i = 0; i < MESH_MATERIALS; i++) {
        mesh_stream_t *s = &from[i];
        if (s->index_count == 0)
            continue;
        // The next brick's room is taken first, so a failure moves nothing of this stream.
        mesh_stream_t room = {};
        if (s->vertex_capacity <= keep_vertices) {
            room.vertex_capacity = s->vertex_capacity;
            room.index_capacity = s->index_capacity;
            room.vertices = (block_vertex_t *)mem_alloc_q((size_t)room.vertex_capacity * sizeof(block_vertex_t));
            room.indices = (uint32_t *)mem_alloc_q((size_t)room.index_capacity * sizeof(uint32_t));
            if (!room.vertices || !room.indices) {
                mem_free_q(room.vertices);
                mem_free_q(room.indices);
                // Stops before i, whose output is not yet written. The geometry of earlier streams
                // is freed here and no longer in from, so after a failure the mesh has to be built
                // again.
                for (uint32_t k = 0; k < i; k++) {
                    mem_free_q(out[k].vertices);
                    mem_free_q(out[k].indices);
                    memset(&out[k], 0, sizeof(out[k]));
                }
                return false;
            }
        }
        // Cutting a block down leaves it in place: nothing is copied.
        out[i] = *s;
        // out[i] and s hold the same pointers at this point, and trimming may change those in
        // out[i]. Overwriting s straight afterwards drops the old ones.
        _stream_trim(&out[i]);
        *s = room;
    }
    return true;
}

static void _streams_free(mesh_stream_t *streams)
{
    // Most of a chunk's 2080 streams are empty: no call for those.
    for (uint32_t i = 0; i < MESH_MATERIALS; i++) {
        // The pointers are not cleared here; mesh_data_free does that for the whole structure.
        if (streams[i].vertices)
            mem_free_q(streams[i].vertices);
        if (streams[i].indices)
            mem_free_q(streams[i].indices);
    }
}

void mesh_data_free(mesh_data_t *m)
{
    if (!m)
        return;
    _streams_free(m->chunk_streams);
    for (uint32_t c = 0; c < MESH_BRICKS; c++)
        _streams_free(m->bricks[c].streams);
    // Leaves the structure empty, so it can be freed again or reused. The memory of m itself stays
    // with the caller.
    memset(m, 0, sizeof(*m));
}

bool ms_quad_push(mesh_stream_t *stream, const block_vertex_t corners[4], const float a[4])
{
    // Must come before the arrays are used below, since making room can move them. On failure the
    // counts are unchanged and nothing has been written.
    if (!ms_stream_room(stream, 4, 6))
        return false;
    uint32_t b = stream->vertex_count;
    memcpy(stream->vertices + b, corners, 4 * sizeof(block_vertex_t));
    // The indices are based on b, the vertex count before this quad, so the counts are advanced
    // only afterwards.
    ms_quad_indices(b, a, stream->indices + stream->index_count);
    stream->vertex_count += 4;
    stream->index_count += 6;
    return true;
}
