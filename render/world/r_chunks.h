// Near chunks: the record of one near chunk the renderer draws at full detail
// (its per-material draws, brick cache and streaming flags) and the table of
// device calls the near-terrain code makes, so the CPU side runs headless with
// an in-memory stand-in in tests and benches.
#pragma once

#include <cstdint>

#define R_MATERIALS_MAX 32
#define R_ALL_BRICKS 0xffffffffffffffffull
#define R_NEIGHBOURS_ALL 0x7ffffffu

// One render material of one slot; a zeroed draw is valid and empty. Buffer
// and allocation handles are opaque here (VkBuffer / VmaAllocation on the
// device side).
struct r_chunk_draw_t {
    void *vertex_buffer, *vertex_alloc;
    void *index_buffer, *index_alloc;
    void *position_buffer, *position_alloc;
    uint32_t index_count;
    uint32_t brick_offsets[65]; // first index of each brick, [64] = index count
    uint32_t *tri_indices;      // translucent materials only
    float *tri_centroids;
    uint32_t tri_count;
    float sort_eye[3];
    uint8_t sorted;
};

struct mesh_brick_t;
struct r_mesh_job_t;

struct r_chunk_slot_t {
    int32_t x, y, z;
    r_chunk_draw_t draws[R_MATERIALS_MAX];
    mesh_brick_t *brick_cache; // 64 groups, owned; NULL while a job holds it
    uint64_t dirty_bricks;        // 0 with needs_remesh: every brick
    uint64_t skylit_bricks;
    uint16_t brick_links[64];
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

// What the near-terrain code asks of the slot table and the device. The
// device side installs the real table; tests install an in-memory one.
struct r_near_ops_t {
    // The slot at a chunk position, or NULL.
    r_chunk_slot_t *(*slot_find)(const int32_t pos[3]);
    // Every slot, in table order; *count receives how many.
    r_chunk_slot_t *(*slots_get)(uint32_t *count);
    // Records one indexed draw of the bound index buffer.
    void (*draw_indexed)(void *cmd, uint32_t index_count, uint32_t first_index);
    // Installs a successful job into its slot: takes the job's brick cache,
    // uploads the merged arrays, sets meshed; counts one install
    // (r_mesher_install_count).
    void (*slot_install)(r_chunk_slot_t *slot, r_mesh_job_t *job);
};

// NULL installs the empty table (no slots, draws dropped); NULL members
// act as in the empty table.
void r_near_ops_set(const r_near_ops_t *ops);
const r_near_ops_t *r_near_ops_get(void);
