// Near-chunk slots: one per chunk drawn at full detail, holding one GPU draw
// per render material and the chunk's brick cache (the streams of all 64
// bricks from the last meshing, so a remesh rebuilds only dirty bricks).
// Slots live in one array and move when it grows or a slot is evicted: a
// slot pointer is valid until the next r_slot_add or r_chunks_evict. Main
// thread only.
#pragma once

#include <volk.h>

#include <cstdint>

#include "render/mesh/mesher.h"

struct vk_allocation_t;

// Translucent solid draws of more triangles than this are drawn brick by
// brick, never re-sorted.
#define R_SORT_TRIANGLES_MAX 32768
// A mesh with moving cells is meshed once more after this.
#define R_MOTION_RECHECK_MS 2500

struct r_chunk_draw_t {
    VkBuffer vertex_buffer;
    vk_allocation_t *vertex_allocation;
    VkBuffer index_buffer;
    vk_allocation_t *index_allocation;
    VkBuffer position_buffer; // position and motion word per vertex; opaque materials only
    vk_allocation_t *position_allocation;
    uint32_t index_count;
    uint32_t brick_offsets[MESH_BRICKS + 1]; // first index of each brick, then the count
    uint32_t *tri_indices;                   // translucent solid only: the index list as installed
    float *tri_centroids;                    // chunk-local centre of each triangle
    uint32_t tri_count;
    float sort_eye[3];
    uint8_t sorted; // the index buffer is a back-to-front copy: drawn whole
};

struct r_chunk_slot_t {
    int32_t x, y, z;
    r_chunk_draw_t draws[MESH_MATERIALS];
    mesh_brick_t *brick_cache; // MESH_BRICKS groups, owned; NULL while a job holds it
    uint64_t dirty_bricks;
    uint64_t skylit_bricks;
    uint16_t brick_links[MESH_BRICKS];
    uint32_t idle;
    uint8_t needs_remesh;
    uint8_t urgent;
    int32_t revision;
    uint64_t motion_recheck_ms;
    uint64_t next_remesh_ms;
    uint32_t neighbours;
    uint8_t meshed;
    uint8_t emitter_near;
    uint8_t in_view;
    uint64_t visible_bricks;
};

struct r_slot_table_t {
    r_chunk_slot_t *slots;
    uint32_t count;
    uint32_t capacity;
    int32_t generation; // changes whenever a slot is added or evicted
};

extern r_slot_table_t g_slots;

// What a finished mesh job hands over, per material: the merged streams of
// all bricks and where each brick's triangles start.
struct r_slot_mesh_t {
    mesh_brick_t *brick_cache; // taken by the slot (set to NULL)
    uint32_t motion_count;
    uint64_t skylit_bricks;
    uint16_t brick_links[MESH_BRICKS];
    struct {
        const block_vertex_t *vertices;
        uint32_t vertex_count;
        const uint32_t *indices;
        uint32_t index_count;
        const float *positions; // 4 words per vertex, or NULL
        uint32_t brick_offsets[MESH_BRICKS + 1];
    } materials[MESH_MATERIALS];
};

r_chunk_slot_t *r_chunk_find(const int32_t pos[3]);
uint8_t r_chunk_slot_ready(const int32_t pos[3]);
// A zeroed, idle slot that needs meshing; NULL when the table cannot grow.
r_chunk_slot_t *r_slot_add(const int32_t pos[3]);
// Replaces the slot's draws and brick cache with the mesh's; the old
// buffers are freed three frames later. A material whose upload fails stays
// empty until the next remesh.
void r_slot_install_mesh(r_chunk_slot_t *slot, r_slot_mesh_t *mesh);
// Removes every idle slot farther than radius chunks (Chebyshev) from centre.
void r_chunks_evict(const int32_t centre[3], int32_t radius);
// Frees all streams of a brick cache and the cache; NULL is ignored.
void r_bricks_free(mesh_brick_t *cache);
// Session end, with no job in flight: waits for the device, drops the copies
// not yet recorded, destroys every slot's buffers at once, all deferred
// buffers, and the table.
void r_slots_clear(void);
