// Wires: electric wires between machine terminals drawn as thin sagging
// tubes. The client's session keeps the server's wires by chunk and says
// which chunks changed; this module turns each chunk's wires into one
// block-vertex mesh with a position-only copy for the sun shadows, draws them
// at the end of the opaque pass and in the near shadow cascade, and draws the
// wire the player is laying from its terminal to a point before the camera.
// The frame driver calls the update and the passes the draws. Main thread.
#pragma once

#include <volk.h>

#include <cstdint>

#include "net/packets_cell.h"

struct client_network_t;
struct client_chunk_pos_t;
struct chunk_store_t;
struct block_vertex_t;
struct vk_allocation_t;
struct r_frustum_t;

#define R_WIRES_PASS_MAX 2047u
#define R_WIRES_RETRIES_MAX 4u
#define R_WIRES_HAND_MS 120000u
#define R_WIRES_PASS_IDLE_MS 999u

// The shape of one wire.
struct r_wire_shape_t {
    double a[3];
    double extent[3]; // B - A
    float length;
    float sag;
    float radius;
    uint32_t segments;
    uint32_t sides;
};

// Growing arrays one mesh is emitted into: block vertices with a parallel
// array of 4-float positions, and 32-bit indices.
struct r_wire_scratch_t {
    block_vertex_t *vertices;
    float *positions;
    uint32_t vertex_count, vertex_capacity;
    uint32_t *indices;
    uint32_t index_count, index_capacity;
};

// One chunk's wire mesh.
struct r_wire_chunk_t {
    int32_t x, y, z;
    uint8_t dirty;
    uint8_t retries;
    VkBuffer vertex_buffer, index_buffer, position_buffer;
    vk_allocation_t *vertex_alloc, *index_alloc, *position_alloc;
    uint32_t index_count;
    double centre[3];
    float radius;
};

// What the pass asks of the session, the chunk store and the device; tests
// install their own. NULL members act as the real ones.
struct r_wires_ops_t {
    uint32_t (*changed)(client_network_t *net, uint32_t *epoch_seen, uint64_t *stamp_seen,
                        client_chunk_pos_t **positions, uint32_t *capacity, uint16_t *dimension, uint8_t *reset);
    uint32_t (*copy)(client_network_t *net, const client_chunk_pos_t *chunk, packet_wire_t **wires,
                     uint32_t *capacity);
    bool (*pending)(client_network_t *net, packet_wire_pending_t *out);
    // The client's chunk store held until store_release, or NULL.
    chunk_store_t *(*store_acquire)(client_network_t *net, void **ref);
    void (*store_release)(void *ref);
    bool (*upload)(uint32_t usage, const void *data, uint64_t size, VkBuffer *buffer, vk_allocation_t **allocation);
    void (*defer_free)(VkBuffer a, vk_allocation_t *a_alloc, VkBuffer b, vk_allocation_t *b_alloc);
    uint64_t (*now_ms)(void);
};
void r_wires_ops_set(const r_wires_ops_t *ops); // NULL: the real ones

// The wire's shape with the item's wire radius (0 or less: 0.015); false
// for a wire shorter than 0.001.
bool _wire_shape(const packet_wire_t *wire, float item_radius, r_wire_shape_t *out);
// Grows the scratch to hold the given counts; false (capacities unchanged)
// when memory runs out.
bool _scratch_reserve(r_wire_scratch_t *scratch, uint64_t vertices, uint64_t indices);
void r_wire_scratch_free(r_wire_scratch_t *scratch);
// Appends the tube of shape relative to origin O: (segments + 1) x (sides +
// 1) vertices and segments x sides x 6 indices; widens box (min xyz, max
// xyz). The scratch must have room.
void _wire_emit(const r_wire_shape_t *shape, const double origin[3], uint32_t layer, uint32_t material,
                r_wire_scratch_t *scratch, float box[6]);
// Sky openness above a cell: 1 open, 0 closed, -1 unknown (its chunk missing).
int32_t _column_open(chunk_store_t *store, const int32_t cell[3]);
// Sky light 0..15 at a cell, looking sideways when roofed; *unknown set when
// a column could not be judged.
uint32_t r_wire_sky_light(chunk_store_t *store, const int32_t cell[3], bool *unknown);
// Texture layer and tint bits of a wire item's look.
void _wire_layer(uint16_t item, uint32_t *layer, uint32_t *tint_bits);

void r_wires_update(client_network_t *net);
// Hand wire, then chunk meshes; the opaque block pipeline is bound and push
// is the 128-byte block push block.
void r_wires_draw(VkCommandBuffer cmd, const void *push);
void r_wires_shadow_draw(VkCommandBuffer cmd, const r_frustum_t *frustum, uint32_t *draws, uint64_t *triangles);
void r_wires_destroy(void);

// The chunk entries (tests and statistics) and whether a pass is pending.
const r_wire_chunk_t *r_wires_entries(uint32_t *count);
bool r_wires_rebuild_pending(void);
// The hand wire's index count, 0 without one.
uint32_t r_wires_hand_indices(void);
