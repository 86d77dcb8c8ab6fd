// Scene culling of the near chunks: the view frustum and its sphere test, the
// bricks of a chunk inside a frustum, the cave flood from the camera's brick
// through the bricks' face connections, the distance order of the slots and
// the drawing of a draw's visible brick ranges. Headless: the slots and draw
// calls go through the near ops (r_chunks.h). Main thread only.
#pragma once

#include <cstdint>

struct chunk_store_t;
struct r_chunk_draw_t;

// Six planes (a, b, c, d): left, right, bottom, top, near, far.
struct r_frustum_t {
    float planes[6][4];
};

// From a column-major view-projection (element (r, c) at 4c + r), clip depth
// 0 to 1; each plane normalised by the length of (a, b, c) when above 0.
void r_frustum_extract(const float m[16], r_frustum_t *out);
// True when the sphere lies wholly outside one plane.
bool r_frustum_sphere_out(const r_frustum_t *f, float x, float y, float z, float radius);
// Bricks of chunk pos whose spheres are not wholly outside f.
uint64_t r_chunk_brick_mask(const r_frustum_t *f, const int32_t pos[3]);
// Records the indexed draws of the bricks of mask of one draw whose index
// buffer is bound: runs of visible bricks, empty bricks between them joining
// the run. Counts the calls and triangles into the two counters.
void r_brick_ranges_draw(void *cmd, const r_chunk_draw_t *draw, uint64_t mask, uint32_t *draw_calls,
                         uint64_t *triangles);

// One entry of the distance order: the key is the squared distance.
struct r_draw_order_t {
    float key;
    uint32_t slot;
};
// For core_sort: descending keys (farthest first).
int _draw_sort_cmp(const void *a, const void *b);

// What one cull needs of the frame.
struct r_cull_view_t {
    float view_proj[16]; // camera view-projection, column-major
    float camera[3];
    int32_t camera_chunk[3];
    int32_t radius;        // mesh radius, clamped to 1..2
    uint8_t cave_off;      // "graphics.cave_culling_off"
    chunk_store_t *store;  // for the camera-inside-matter test; NULL skips it
    uint64_t frame;        // the frame counter
    int32_t generation;    // of the slot table
    // Render materials of the liquid phase drawn translucent, in order.
    const uint32_t *liquid_materials;
    uint32_t liquid_count;
    // Whether the far terrain draws material m this frame; NULL: never.
    bool (*lod_material_drawn)(uint32_t m);
};

struct r_scene_stats_t {
    uint32_t chunks;     // with visible bricks
    uint32_t bricks;     // visible
    uint32_t removed;    // by the cave flood
    uint32_t draw_calls; // counted by the passes
    uint64_t triangles;
};

// The cull of one frame: visible bricks of every slot, the distance order and
// the statistics. *open_sides receives the sides (bit k of face k: -x +x -y
// +y -z +z) the flood tried to leave the near area through, 63 when the
// flood did not run. True when a liquid surface will be drawn.
bool r_scene_cull(const r_cull_view_t *view, uint8_t *open_sides);

// The frustum of the last cull; NULL before the first cull since the reset.
const r_frustum_t *r_cull_frustum_get(void);
// The distance order of the last cull, nearest last; *valid entries (0: draw
// in slot-table order).
const r_draw_order_t *r_cull_order_get(uint32_t *valid);
// The frame counter of the last cull.
uint64_t r_cull_frame_get(void);
r_scene_stats_t *r_scene_stats_get(void);
// Forgets the frustum and frees the distance order (session begin and end).
void r_cull_reset(void);
