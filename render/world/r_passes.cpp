// Scene-pass recording of the near terrain: see r_passes.h.
#include "render/world/r_passes.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/platform.h"
#include "engine/str.h"
#include "render/world/r_chunks.h"
#include "render/world/r_cull.h"
#include "render/world/r_materials.h"

// Records the near terrain of a scene pass through a replaceable table of device calls. The opaque
// and translucent draws walk the material table and, for each material, the chunk slots in the
// cull's distance order, ending in one function that pushes the per-chunk constants and issues the
// indexed draws. The re-sort runs apart from this: it orders a draw's triangles by distance from
// the camera, uploads them as a new index buffer and marks the draw sorted, which changes how it
// is recorded afterwards. Its two scratch arrays are shared by successive calls and kept until
// they are freed explicitly.
static void _passes_none_bind(void *, void *) {}
static void _passes_none_set(void *, void *, void *) {}
static void _passes_none_push(void *, void *, const void *, uint32_t) {}
static void _passes_none_buffers(void *, void *, void *) {}
static void _passes_none_viewport(void *, uint32_t, uint32_t) {}
static bool _passes_none_upload(const void *, uint64_t, void **, void **)
{
    return false;
}
static void _passes_none_free(void *, void *) {}

static const r_scene_ops_t _passes_none_ops = {_passes_none_bind,    _passes_none_set,    _passes_none_push,
                                               _passes_none_buffers, _passes_none_viewport, _passes_none_upload,
                                               _passes_none_free};
// Starts as the empty table, so recording before any install is a no-op instead of a call through
// null.
static r_scene_ops_t _passes_ops = _passes_none_ops;

// Re-sort scratch: grown as needed, never shrunk.
struct _passes_sort_key_t {
    // Squared distance from the eye to the triangle's centroid; the order is the same as for the
    // true distance, without a square root.
    float key;
    // Position of the triangle in the draw's unsorted index list, used to fetch its three indices
    // after sorting.
    uint32_t triangle;
};
static _passes_sort_key_t *g_sort_keys;
static uint32_t *g_sort_out;
// Triangles that both arrays have room for; g_sort_out holds three indices for each.
static uint32_t g_sort_cap;

void r_scene_ops_set(const r_scene_ops_t *ops)
{
    // The table is copied, so the caller's may go away after the call. The gaps are filled below,
    // which lets the draw code call members without null checks.
    _passes_ops = ops ? *ops : _passes_none_ops;
    if (!_passes_ops.pipeline_bind)
        _passes_ops.pipeline_bind = _passes_none_bind;
    if (!_passes_ops.frame_set_bind)
        _passes_ops.frame_set_bind = _passes_none_set;
    if (!_passes_ops.push)
        _passes_ops.push = _passes_none_push;
    if (!_passes_ops.buffers_bind)
        _passes_ops.buffers_bind = _passes_none_buffers;
    if (!_passes_ops.viewport_set)
        _passes_ops.viewport_set = _passes_none_viewport;
    if (!_passes_ops.index_upload)
        _passes_ops.index_upload = _passes_none_upload;
    if (!_passes_ops.buffer_defer_free)
        _passes_ops.buffer_defer_free = _passes_none_free;
}

const r_scene_ops_t *r_scene_ops_get(void)
{
    return &_passes_ops;
}

void r_view_params_of(uint32_t width, uint32_t height, double fov_degrees, float *aspect, float *fov)
{
    if (aspect)
        *aspect = height ? (float)width / (float)height : 1.0f;
    if (fov) {
        // Degrees to radians: 70 gives about 1.22 and is kept, while 20 gives about 0.349, under
        // the limit, and becomes 90 degrees.
        float f = (float)fov_degrees * 0.017453292f;
        // A field of view this narrow is a broken setting, not a zoom.
        *fov = f < 0.35f ? 1.5707964f : f;
    }
}

// The bits are small integers, which a float holds exactly, so the value can be cast back and
// extended: fullbright with multisampling is 1 + 32 = 33.0.
float r_pass_flags(bool fullbright, bool multisampled, bool refraction_copied)
{
    uint32_t bits = (fullbright ? R_PASS_FULLBRIGHT : 0u) | (multisampled ? R_PASS_MSAA : 0u) |
                    (refraction_copied ? R_PASS_REFRACTION : 0u);
    return (float)bits;
}

int32_t r_quality_clamp(int64_t value)
{
    // The comparison is made in 64 bits before narrowing, so a huge setting ends at 3 and does not
    // wrap to some other value.
    return value < 0 ? 0 : value > 3 ? 3 : (int32_t)value;
}

void _chunk_material_draw(const r_scene_pass_t *pass, const r_chunk_slot_t *slot, const r_chunk_draw_t *draw)
{
    // Works on a copy because pass->push is shared by all draws of the pass.
    uint8_t block[128];
    memcpy(block, pass->push, sizeof block);
    // Origin relative to the camera in double precision: far from the world
    // origin a float chunk corner minus a float eye loses the cell fraction.
    const float origin[4] = {(float)((double)slot->x * 64.0 - pass->camera[0]),
                             (float)((double)slot->y * 64.0 - pass->camera[1]),
                             (float)((double)slot->z * 64.0 - pass->camera[2]), pass->flags};
    memcpy(block + 64, origin, sizeof origin);
    _passes_ops.push(pass->cmd, pass->layout, block, sizeof block);
    _passes_ops.buffers_bind(pass->cmd, draw->vertex_buffer, draw->index_buffer);
    r_scene_stats_t *stats = r_scene_stats_get();
    // Sorting mixes the triangles of different bricks, so brick ranges no longer describe the
    // index buffer; the draw is recorded whole, hidden bricks included.
    if (draw->sorted) {
        r_near_ops_get()->draw_indexed(pass->cmd, draw->index_count, 0);
        stats->draw_calls++;
        stats->triangles += draw->index_count / 3;
        return;
    }
    r_brick_ranges_draw(pass->cmd, draw, slot->visible_bricks, &stats->draw_calls, &stats->triangles);
}

// Slot i of the walk: nearest first (reverse) or farthest first.
static inline uint32_t _passes_walk_index(const r_scene_pass_t *pass, uint32_t count, uint32_t i, bool nearest_first)
{
    const r_draw_order_t *order = (const r_draw_order_t *)pass->order;
    // An order whose length differs from the slot table belongs to another state of it, so the
    // walk falls back to table order. Otherwise entries are read from the end for nearest first:
    // with 5 slots, step 0 reads entry 4.
    if (!order || pass->order_valid != count)
        return i;
    return order[nearest_first ? count - 1 - i : i].slot;
}

static void _passes_slots_draw(const r_scene_pass_t *pass, uint32_t m, bool nearest_first)
{
    uint32_t count = 0;
    r_chunk_slot_t *slots = r_near_ops_get()->slots_get(&count);
    if (!slots)
        return;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t s = _passes_walk_index(pass, count, i, nearest_first);
        // An order entry may name a slot outside the table even when the lengths agree.
        if (s >= count)
            continue;
        const r_chunk_slot_t *slot = &slots[s];
        if (!slot->visible_bricks || !slot->draws[m].index_count)
            continue;
        _chunk_material_draw(pass, slot, &slot->draws[m]);
    }
}

void r_scene_opaque_draw(const r_scene_pass_t *pass)
{
    for (uint32_t m = 0; m < g_materials.count && m < R_MATERIALS_MAX; m++) {
        const render_material_t &mat = g_materials.materials[m];
        if (mat.variant != 0)
            continue;
        // Wireframe replaces the default material's pipeline only. A material left without a
        // pipeline is skipped together with its far terrain.
        void *pipeline = m == g_materials.default_material && pass->wireframe ? pass->wireframe : mat.pipeline;
        if (!pipeline)
            continue;
        _passes_ops.pipeline_bind(pass->cmd, pipeline);
        _passes_slots_draw(pass, m, true);
        if (pass->lod_draw)
            pass->lod_draw(pass->cmd, pass->layout, m, pass->push, pass->flags);
    }
}

void r_scene_translucent_draw(const r_scene_pass_t *pass, bool liquids_only)
{
    // Round 0 takes materials with a nonzero phase, round 1 those with phase 0. For phase 2 the
    // test below reads true != true in round 0, so it draws, and false != true in round 1, so it
    // is skipped.
    for (int round = 0; round < 2; round++) {
        for (uint32_t m = 0; m < g_materials.count && m < R_MATERIALS_MAX; m++) {
            const render_material_t &mat = g_materials.materials[m];
            if (mat.variant != 1)
                continue;
            if (liquids_only) {
                // The reflection case needs a single round, otherwise each liquid would be drawn
                // twice.
                if (round == 1 || mat.phase != 1)
                    continue;
            } else {
                if ((round == 0) != (mat.phase != 0) || !mat.pipeline)
                    continue;
                _passes_ops.pipeline_bind(pass->cmd, mat.pipeline);
            }
            // Far terrain goes before the near slots, keeping the blending back to front.
            if (pass->lod_draw)
                pass->lod_draw(pass->cmd, pass->layout, m, pass->push, pass->flags);
            _passes_slots_draw(pass, m, false);
        }
    }
}

// Each grown pointer is stored at once, since the old one is invalid after a successful realloc.
// The capacity rises only when both arrays have grown, so a failure on the second leaves it true
// for both.
static bool _passes_scratch_grow(uint32_t triangles)
{
    if (triangles <= g_sort_cap)
        return true;
    auto *keys = (_passes_sort_key_t *)mem_realloc_q(g_sort_keys, (size_t)triangles * sizeof *g_sort_keys);
    if (!keys)
        return false;
    g_sort_keys = keys;
    auto *out = (uint32_t *)mem_realloc_q(g_sort_out, (size_t)triangles * 3 * sizeof *g_sort_out);
    if (!out)
        return false;
    g_sort_out = out;
    g_sort_cap = triangles;
    return true;
}

// False stops the frame's re-sorting (scratch or upload failed).
static bool _passes_draw_resort(r_chunk_draw_t *d, const float eye[3])
{
    if (!_passes_scratch_grow(d->tri_count))
        return false;
    for (uint32_t t = 0; t < d->tri_count; t++) {
        const float *c = d->tri_centroids + 3 * t;
        float dx = c[0] - eye[0], dy = c[1] - eye[1], dz = c[2] - eye[2];
        g_sort_keys[t] = {dx * dx + dy * dy + dz * dz, t};
    }
    core_sort(g_sort_keys, d->tri_count, sizeof *g_sort_keys, _draw_sort_cmp);
    for (uint32_t t = 0; t < d->tri_count; t++)
        memcpy(g_sort_out + 3 * t, d->tri_indices + 3 * g_sort_keys[t].triangle, 3 * sizeof(uint32_t));
    void *buffer = nullptr, *allocation = nullptr;
    // Uploads 12 bytes per triangle, three u32 indices. On failure the draw keeps its old buffer
    // and sort state.
    if (!_passes_ops.index_upload(g_sort_out, (uint64_t)d->tri_count * 12, &buffer, &allocation))
        return false;
    // Frames in flight may still read the old index buffer, hence the deferred free.
    _passes_ops.buffer_defer_free(d->index_buffer, d->index_alloc);
    d->index_buffer = buffer;
    d->index_alloc = allocation;
    memcpy(d->sort_eye, eye, sizeof d->sort_eye);
    d->sorted = 1;
    return true;
}

uint32_t r_scene_resort(const double camera[3], const int32_t camera_chunk[3], uint32_t budget)
{
    uint32_t count = 0, done = 0;
    r_chunk_slot_t *slots = r_near_ops_get()->slots_get(&count);
    // A zero budget must leave here, because the equality test after the increment would not stop
    // the loop at 0.
    if (!slots || !budget)
        return 0;
    for (uint32_t i = 0; i < count; i++) {
        r_chunk_slot_t *slot = &slots[i];
        if (!slot->visible_bricks || std::abs(slot->x - camera_chunk[0]) > R_RESORT_CHUNKS ||
            std::abs(slot->y - camera_chunk[1]) > R_RESORT_CHUNKS ||
            std::abs(slot->z - camera_chunk[2]) > R_RESORT_CHUNKS)
            continue;
        // The eye is taken relative to the chunk corner, the space of the centroids and of
        // sort_eye, and subtracted in double precision.
        const float eye[3] = {(float)(camera[0] - (double)slot->x * 64.0),
                              (float)(camera[1] - (double)slot->y * 64.0),
                              (float)(camera[2] - (double)slot->z * 64.0)};
        for (uint32_t m = 0; m < g_materials.count && m < R_MATERIALS_MAX; m++) {
            r_chunk_draw_t *d = &slot->draws[m];
            if (!d->tri_count || !d->index_buffer || !d->tri_indices || !d->tri_centroids)
                continue;
            // A sorted draw is left alone until the eye has moved at least 0.25 units since its
            // last sort (0.25 squared is 0.0625). Under a still camera, finished draws therefore
            // stop using the budget and later slots get their turn.
            if (d->sorted) {
                float dx = eye[0] - d->sort_eye[0], dy = eye[1] - d->sort_eye[1], dz = eye[2] - d->sort_eye[2];
                if (dx * dx + dy * dy + dz * dz < 0.0625f)
                    continue;
            }
            if (!_passes_draw_resort(d, eye))
                return done;
            if (++done == budget)
                return done;
        }
    }
    return done;
}

// Resetting the pointers and capacity lets a later re-sort allocate again from nothing.
void r_draw_sort_scratch_free(void)
{
    mem_free_q(g_sort_keys);
    mem_free_q(g_sort_out);
    g_sort_keys = nullptr;
    g_sort_out = nullptr;
    g_sort_cap = 0;
}

uint32_t r_draw_sort_scratch_capacity(void)
{
    return g_sort_cap;
}
