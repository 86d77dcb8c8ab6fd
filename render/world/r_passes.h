// Scene-pass recording of the near terrain: per render material, the slots'
// draws in distance order with their brick runs merged, the pass flags, the
// view parameters and the bounded re-sort of translucent triangles. Headless:
// the device calls go through a table (r_scene_ops_t), the slots through the
// near ops (r_chunks.h), so tests and benches record into memory. The scene
// passes themselves (r_passes_scene.h) gather the frame's values and call
// these. Main thread only.
#pragma once

#include <cstdint>

struct r_chunk_slot_t;
struct r_chunk_draw_t;

// Pass flag bits, pushed as the f32 value of the integer.
#define R_PASS_FULLBRIGHT 1u
#define R_PASS_MSAA 32u
#define R_PASS_REFRACTION 64u

// Re-sorts per frame, and how far (chunks, on every axis) from the camera.
#define R_RESORT_BUDGET 8
#define R_RESORT_CHUNKS 2

// What the passes ask of the device; handles are opaque (VkPipeline,
// VkBuffer, ...). Indexed draws go through the near ops.
struct r_scene_ops_t {
    void (*pipeline_bind)(void *cmd, void *pipeline);
    // Set 0 of the block pipeline layout.
    void (*frame_set_bind)(void *cmd, void *layout, void *set);
    // size bytes at offset 0 to the vertex and fragment stages.
    void (*push)(void *cmd, void *layout, const void *data, uint32_t size);
    // Vertex buffer at binding 0, index buffer of u32 indices, both offset 0.
    void (*buffers_bind)(void *cmd, void *vertex_buffer, void *index_buffer);
    // Viewport 0 and scissor 0 over (0, 0, width, height), depth 0 to 1.
    void (*viewport_set)(void *cmd, uint32_t width, uint32_t height);
    // A new host-visible index buffer holding size bytes of data, flushed;
    // false with nothing made.
    bool (*index_upload)(const void *data, uint64_t size, void **buffer, void **allocation);
    // Destroys a buffer once the frames that may read it are done.
    void (*buffer_defer_free)(void *buffer, void *allocation);
};

// NULL installs the empty table (nothing recorded, uploads fail); NULL
// members act as in the empty table.
void r_scene_ops_set(const r_scene_ops_t *ops);
const r_scene_ops_t *r_scene_ops_get(void);

// aspect = width / height (1 for height 0); fov = degrees in radians, pi/2
// when below 0.35 radians.
void r_view_params_of(uint32_t width, uint32_t height, double fov_degrees, float *aspect, float *fov);
// The pass flags value of the three conditions.
float r_pass_flags(bool fullbright, bool multisampled, bool refraction_copied);
// A quality setting clamped to 0..3.
int32_t r_quality_clamp(int64_t value);

// One pass over the near terrain.
struct r_scene_pass_t {
    void *cmd;
    void *layout;     // block pipeline layout
    const void *push; // the 128-byte block push block, bytes 64-79 rewritten per draw
    float flags;
    double camera[3];
    void *wireframe; // opaque: the default material's pipeline instead, when set
    // The far terrain of material m, drawn with its pipeline bound (may be NULL).
    void (*lod_draw)(void *cmd, void *layout, uint32_t material, const void *push, float flags);
    // The distance order to walk (r_cull_order_get); 0 entries: slot-table order.
    const void *order; // r_draw_order_t
    uint32_t order_valid;
};

// Pushes the block with the chunk origin and flags, binds the draw's buffers
// and records it: whole when sorted, else the runs of the slot's visible
// bricks. Counts into r_scene_stats_get().
void _chunk_material_draw(const r_scene_pass_t *pass, const r_chunk_slot_t *slot, const r_chunk_draw_t *draw);
// Opaque materials in order, each with its pipeline (the wireframe one for
// the default material when set), slots nearest first, then its far terrain.
void r_scene_opaque_draw(const r_scene_pass_t *pass);
// Translucent materials: liquids and gases first, then solids; each with
// its pipeline bound, its far terrain, then the slots farthest first. With
// liquids_only, only liquid materials and no pipeline is bound.
void r_scene_translucent_draw(const r_scene_pass_t *pass, bool liquids_only);

// Re-sorts the translucent draws near the camera that need it, at most
// budget of them; returns how many were re-sorted.
uint32_t r_scene_resort(const double camera[3], const int32_t camera_chunk[3], uint32_t budget);
// Frees the re-sort scratch (renderer shutdown).
void r_draw_sort_scratch_free(void);
// Triangles the scratch holds room for.
uint32_t r_draw_sort_scratch_capacity(void);
