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
#include "render/world/r_chunks.h"

struct vk_allocation_t;

// Translucent solid draws of more triangles than this are drawn brick by
// brick, never re-sorted.
#define R_SORT_TRIANGLES_MAX 32768
// A mesh with moving cells is meshed once more after this.
#define R_MOTION_RECHECK_MS 2500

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
// buffers are freed three frames later. Sets meshed only when every material
// reached the device; a failed upload leaves the slot unmeshed (its far
// terrain shows) and due for a whole remesh.
void r_slot_install_mesh(r_chunk_slot_t *slot, r_slot_mesh_t *mesh);
// Removes every idle slot farther than radius chunks (Chebyshev) from centre.
void r_chunks_evict(const int32_t centre[3], int32_t radius);
// Frees all streams of a brick cache and the cache; NULL is ignored.
void r_bricks_free(mesh_brick_t *cache);
// Installs a finished job's merged arrays (r_slot_install_mesh) and counts
// the install; the near ops' install.
void r_slot_install(r_chunk_slot_t *slot, r_mesh_job_t *job);
// The near ops over this table and the device (draws recorded with
// vkCmdDrawIndexed into a VkCommandBuffer).
extern const r_near_ops_t g_slots_near_ops;
// Bytes of the CPU brick caches, and the sizes and count of the slots' GPU
// buffers (the memory readout).
uint64_t r_slots_brick_cache_bytes(void);
uint64_t r_slots_gpu_bytes(uint32_t *buffers);
// Session end, with no job in flight: waits for the device, drops the copies
// not yet recorded, destroys every slot's buffers at once, all deferred
// buffers, and the table.
void r_slots_clear(void);
