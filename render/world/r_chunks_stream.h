// Near-chunk streaming: every frame, slots for the chunks that arrived within
// the mesh radius, the changes that make a chunk need a mesh (new neighbours,
// revisions, moving cells, the ambient-occlusion setting, emitters nearby,
// the player's edits) turned into dirty brick masks, and mesh jobs
// dispatched in view and nearest first within per-frame limits. Main thread.
#pragma once

#include <cstdint>

struct chunk_store_t;
struct r_chunk_slot_t;
struct thread_pool_t;

// A block motion of the network session, by world cell.
struct r_motion_t {
    int32_t x, y, z;
    uint8_t kind, data;
    uint64_t since_ms;
};

// What the streaming asks of the client session and the slot table.
struct r_stream_ops_t {
    // The client's chunk store, NULL when there is none.
    chunk_store_t *(*store)(void);
    // A block motion was recorded in chunk pos in the last window_ms.
    bool (*motion_pending)(const int32_t pos[3], uint32_t window_ms);
    // The chunk's recent motions: *out a new array (mem_free) or NULL.
    uint32_t (*motion_snapshot)(const int32_t pos[3], r_motion_t **out);
    // Tint palette slot of the climate at a world column.
    uint8_t (*tint_slot)(double x, double z);
    // Appends a zeroed slot (idle, needing a remesh); NULL when the table
    // cannot grow.
    r_chunk_slot_t *(*slot_add)(const int32_t pos[3]);
    // Monotonic milliseconds; NULL: the engine's clock.
    uint64_t (*now_ms)(void);
};

// Installs the session's table and pools (NULL: none; the update then does
// nothing); clears the streaming's own state.
void r_stream_begin(const r_stream_ops_t *ops, thread_pool_t *pool_a, thread_pool_t *pool_c);
void r_stream_end(void);

// The camera chunk, written by the frame driver.
void r_stream_camera_chunk_set(const int32_t chunk[3]);

// "graphics.render_distance" clamped to 1..2.
int32_t r_mesh_radius(void);
int32_t r_mesh_radius_of(int64_t render_distance);
// Cell coordinate to chunk coordinate, rounded towards minus infinity.
inline int32_t r_block_to_chunk(int32_t c)
{
    return c >> 6; // arithmetic: rounds down
}

// The per-frame slot maintenance and job dispatch.
void r_chunks_update(void);
// Builds and submits one mesh job for the slot (if any) at pos.
bool _chunk_dispatch(const int32_t pos[3], uint8_t urgent);
// Marks the bricks an edit of world cell (x, y, z) touches for an urgent
// remesh on the edit lane.
void r_chunk_remesh_cell(int32_t x, int32_t y, int32_t z);
// How many edits r_chunk_remesh_cell has been told of.
uint64_t r_chunk_remesh_calls(void);
