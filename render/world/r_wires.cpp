// Wires: shapes, tube meshes, sky light, the chunk mesh pass, the hand wire
// and the draws (see r_wires.h).
#include "render/world/r_wires.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "client/session/client_network.h"
#include "client/world/items_mirror.h"
#include "client/world/world_mirror.h"
#include "content/blocks.h"
#include "content/items.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "physics/machines/electric.h"
#include "render/mesh/mesher.h"
#include "render/mesh/model_bake.h"
#include "render/mesh/model_tables.h"
#include "render/world/camera.h"
#include "render/world/r_bricks.h"
#include "render/world/r_chunks_stream.h"
#include "render/world/r_cull.h"
#include "render/world/r_frame.h"
#include "render/world/r_pipeline.h"
#include "render/world/r_slots_gpu.h"
#include "render/world/r_textures_tint.h"
#include "render/world/renderer.h"
#include "world/chunk.h"
#include "world/chunk_cells.h"
#include "world/chunk_store.h"

// Builds and draws the tube meshes of wires: one mesh per 64-block chunk that holds wires, plus
// one for the wire still being placed by hand. r_wires_update asks the network which chunks
// changed, marks their entries dirty, then copies each chunk's wires, shapes them, emits them into
// the shared scratch arrays and uploads those to GPU buffers. The draw calls only read finished
// entries, so an update has to run before new wires show. The state is file-level and has no lock
// of its own. The scratch serves the hand wire and the chunks in turn, so each build resets its
// counts and uploads before the next one starts.
#define _RENDER_WORLD_R_WIRES_TAG "Renderer"

namespace {

struct _rwires_state_t {
    r_wire_chunk_t *entries;
    uint32_t count, capacity;
    // Dimension the entries belong to; both draw passes skip the chunk meshes while the player is
    // in another one.
    uint16_t dimension;
    // Nonzero while some entry still waits for a build, which lets an idle update return before it
    // scans the entries.
    uint8_t pending;
    uint64_t last_ms;
    int32_t last_chunk[3];
    uint8_t last_chunk_set;
    // The changed query gets epoch and stamp by pointer in each update; otherwise only
    // r_wires_destroy touches them, by zeroing.
    uint32_t epoch;
    uint64_t stamp;
    client_chunk_pos_t *keys;
    uint32_t key_capacity;
    // Holds the wires of one chunk at a time and is refilled by each _rwires_copy, so a build must
    // finish with it before the next copy.
    packet_wire_t *wires;
    uint32_t wire_capacity;
    r_wire_scratch_t scratch;
    // The last wire look.
    uint8_t look_cached;
    uint16_t look_item;
    uint32_t look_layer, look_tint;
};

struct _rwires_hand_t {
    packet_wire_pending_t pending;
    uint8_t has_pending;
    // When the current pending terminal was first seen. It limits how long the hand wire is shown,
    // while built_ms limits how often it is rebuilt.
    uint64_t first_ms;
    uint64_t built_ms;
    // Camera end used by the uploaded mesh, kept to measure how far the hand has moved since.
    float end_b[3];
    VkBuffer vertex_buffer, index_buffer;
    vk_allocation_t *vertex_alloc, *index_alloc;
    uint32_t index_count;
    double origin[3];
};

_rwires_state_t g_wires;
_rwires_hand_t g_hand;
// Optional replacements for the network, upload, free and clock calls; a null member falls back to
// the real function.
r_wires_ops_t _rwires_ops;

uint32_t _rwires_changed(client_network_t *net, uint32_t *epoch, uint64_t *stamp, client_chunk_pos_t **positions,
                         uint32_t *capacity, uint16_t *dimension, uint8_t *reset)
{
    if (_rwires_ops.changed)
        return _rwires_ops.changed(net, epoch, stamp, positions, capacity, dimension, reset);
    return client_network_wires_changed(net, epoch, stamp, positions, capacity, dimension, reset);
}

uint32_t _rwires_copy(client_network_t *net, const client_chunk_pos_t *chunk)
{
    if (_rwires_ops.copy)
        return _rwires_ops.copy(net, chunk, &g_wires.wires, &g_wires.wire_capacity);
    return client_network_wires_copy(net, chunk, &g_wires.wires, &g_wires.wire_capacity);
}

bool _rwires_pending(client_network_t *net, packet_wire_pending_t *out)
{
    if (_rwires_ops.pending)
        return _rwires_ops.pending(net, out);
    return client_network_wire_pending_get(net, out);
}

// The caller must hand *ref back to _rwires_store_release on each path out, even when the returned
// store is null.
chunk_store_t *_rwires_store_acquire(client_network_t *net, void **ref)
{
    *ref = nullptr;
    if (_rwires_ops.store_acquire)
        return _rwires_ops.store_acquire(net, ref);
    client_store_ref_t *r = net ? client_network_store_acquire(net) : nullptr;
    if (!r)
        return nullptr;
    // A reference without a store is given back here, so on this path a null result goes with a
    // null *ref.
    if (!r->store) {
        client_store_ref_release(r);
        return nullptr;
    }
    *ref = r;
    return r->store;
}

void _rwires_store_release(void *ref)
{
    // Tests the acquire hook, not the release hook: a ref made by the hook need not be a
    // client_store_ref_t and must not reach the cast below. The ops must therefore not change
    // between an acquire and its release.
    if (_rwires_ops.store_acquire) {
        if (_rwires_ops.store_release)
            _rwires_ops.store_release(ref);
        return;
    }
    if (ref)
        client_store_ref_release((client_store_ref_t *)ref);
}

bool _rwires_upload(uint32_t usage, const void *data, uint64_t size, VkBuffer *buffer, vk_allocation_t **alloc)
{
    if (_rwires_ops.upload)
        return _rwires_ops.upload(usage, data, size, buffer, alloc);
    return r_buffer_upload_device(usage, data, size, buffer, alloc);
}

// Vulkan forbids destroying a buffer that submitted commands still use, so buffers go through the
// deferred free. Either half of the pair may be null.
void _rwires_free(VkBuffer a, vk_allocation_t *a_alloc, VkBuffer b, vk_allocation_t *b_alloc)
{
    if (!a && !b)
        return;
    if (_rwires_ops.defer_free)
        _rwires_ops.defer_free(a, a_alloc, b, b_alloc);
    else
        r_defer_free_pair(a, a_alloc, b, b_alloc);
}

uint64_t _rwires_now(void) { return _rwires_ops.now_ms ? _rwires_ops.now_ms() : time_monotonic_ms_get(); }

// Drops only the GPU side. The chunk key, dirty and retries stay, so the same entry can be built
// again.
void _rwires_entry_release(r_wire_chunk_t *e)
{
    _rwires_free(e->vertex_buffer, e->vertex_alloc, e->index_buffer, e->index_alloc);
    _rwires_free(e->position_buffer, e->position_alloc, VK_NULL_HANDLE, nullptr);
    e->vertex_buffer = e->index_buffer = e->position_buffer = VK_NULL_HANDLE;
    e->vertex_alloc = e->index_alloc = e->position_alloc = nullptr;
    e->index_count = 0;
}

// Moves the last entry into slot i, so a loop must look at i again instead of stepping on, and
// pointers to the moved entry go stale. It frees no buffers; the entry must already be released or
// have none.
void _rwires_entry_remove(uint32_t i)
{
    g_wires.entries[i] = g_wires.entries[--g_wires.count];
}

// Finds the chunk's entry or appends an empty one. Appending can move the array, so entry pointers
// from before the call must not be kept. Null means the array could not grow; the old one then
// stays in place.
r_wire_chunk_t *_rwires_entry_get(const client_chunk_pos_t &key)
{
    for (uint32_t i = 0; i < g_wires.count; i++) {
        r_wire_chunk_t &e = g_wires.entries[i];
        if (e.x == key.x && e.y == key.y && e.z == key.z)
            return &e;
    }
    if (g_wires.count == g_wires.capacity) {
        // Capacity goes 32, 64, 128 and so on.
        uint32_t grown = g_wires.capacity ? g_wires.capacity * 2 : 32;
        void *p = mem_realloc(g_wires.entries, (size_t)grown * sizeof(r_wire_chunk_t));
        if (!p)
            return nullptr;
        g_wires.entries = (r_wire_chunk_t *)p;
        g_wires.capacity = grown;
    }
    r_wire_chunk_t &e = g_wires.entries[g_wires.count++];
    // The slot may hold leftovers of a removed entry or raw memory from the realloc, so it is
    // cleared before the key is set.
    e = {};
    e.x = key.x;
    e.y = key.y;
    e.z = key.z;
    return &e;
}

float _rwires_item_radius(uint16_t item)
{
    const item_def_t *def = items_def_by_id(item);
    // Zero for an unknown item makes _wire_shape use its default radius.
    return def ? def->wire_radius : 0.0f;
}

void _rwires_camera_chunk(int32_t out[3])
{
    // Floor keeps negative coordinates in the right chunk: x = -1 gives -1, where a plain cast of
    // -1/64 would give 0.
    out[0] = (int32_t)std::floor((double)g_renderer.camera.x / 64.0);
    out[1] = (int32_t)std::floor((double)g_renderer.camera.y / 64.0);
    out[2] = (int32_t)std::floor((double)g_renderer.camera.z / 64.0);
}

// The first quad of a baked model, or NULL.
const model_quad_t *_rwires_first_quad(const model_baked_t *models, uint32_t count, uint32_t index)
{
    if (!models || index >= count || !models[index].quads || !models[index].quad_count)
        return nullptr;
    return &models[index].quads[0];
}

// Uploads the scratch as a mesh. False (nothing left) when the vertex or
// index upload fails; a failed position upload leaves no position buffer.
bool _rwires_mesh_upload(VkBuffer *vb, vk_allocation_t **va, VkBuffer *ib, vk_allocation_t **ia, VkBuffer *pb,
                         vk_allocation_t **pa)
{
    const r_wire_scratch_t &s = g_wires.scratch;
    *vb = *ib = VK_NULL_HANDLE;
    *va = *ia = nullptr;
    // The hand wire passes no position outputs, as the shadow pass does not draw it.
    if (pb) {
        *pb = VK_NULL_HANDLE;
        *pa = nullptr;
    }
    if (!_rwires_upload(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, s.vertices, (uint64_t)s.vertex_count * sizeof(block_vertex_t),
                        vb, va))
        return false;
    if (!_rwires_upload(VK_BUFFER_USAGE_INDEX_BUFFER_BIT, s.indices, (uint64_t)s.index_count * 4, ib, ia)) {
        // The vertex buffer already exists at this point and would leak if only the index upload's
        // failure were reported.
        _rwires_free(*vb, *va, VK_NULL_HANDLE, nullptr);
        *vb = VK_NULL_HANDLE;
        *va = nullptr;
        return false;
    }
    // Four floats per vertex make the 16 bytes. Losing this buffer is tolerated: the shadow pass
    // skips the entry while the normal draw still works.
    if (pb && !_rwires_upload(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, s.positions, (uint64_t)s.vertex_count * 16, pb, pa)) {
        *pb = VK_NULL_HANDLE;
        *pa = nullptr;
    }
    return true;
}

// The chunk's mesh from its copied wires into the entry; clears dirty unless
// a sky column stayed unknown within the retries.
void _rwires_chunk_build(chunk_store_t *store, r_wire_chunk_t *e, uint32_t count)
{
    // Cleared before anything can fail, so an early return leaves a clean entry without indices,
    // which the update then removes.
    e->dirty = 0;
    r_wire_shape_t *shapes = (r_wire_shape_t *)mem_alloc((size_t)count * sizeof(r_wire_shape_t));
    if (!shapes)
        return;
    uint64_t vertices = 0, indices = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (!_wire_shape(&g_wires.wires[i], _rwires_item_radius(g_wires.wires[i].item), &shapes[i])) {
            // Zero segments marks a wire too short to shape, and the emit loop below skips it.
            shapes[i].segments = 0;
            continue;
        }
        // Counts the vertices exactly as _wire_emit writes them, one extra ring and one extra
        // vertex per ring. A 5-block wire with 10 segments and 4 sides takes 11 * 5 = 55 vertices
        // and 10 * 4 * 6 = 240 indices.
        vertices += (uint64_t)(shapes[i].segments + 1) * (shapes[i].sides + 1);
        indices += (uint64_t)shapes[i].segments * shapes[i].sides * 6;
    }
    r_wire_scratch_t &s = g_wires.scratch;
    s.vertex_count = s.index_count = 0;
    // Indices are 32-bit, so a vertex total that they could not address is refused.
    if (!indices || vertices >= (1ull << 32) || !_scratch_reserve(&s, vertices, indices)) {
        mem_free(shapes);
        return;
    }
    // Vertices are stored relative to the chunk's corner, which keeps the floats small and precise
    // far from the world origin.
    const double origin[3] = {e->x * 64.0, e->y * 64.0, e->z * 64.0};
    // The box starts inside out, so the first emitted vertex sets all six bounds.
    float box[6] = {1e30f, 1e30f, 1e30f, -1e30f, -1e30f, -1e30f};
    bool unknown = false;
    for (uint32_t i = 0; i < count; i++) {
        const r_wire_shape_t &sh = shapes[i];
        if (!sh.segments)
            continue;
        // Light is sampled at the middle of the hanging curve, which lies exactly sag below the
        // middle of the straight line. One value serves the whole wire.
        const int32_t mid[3] = {(int32_t)std::floor(sh.a[0] + sh.extent[0] / 2.0),
                                (int32_t)std::floor(sh.a[1] + sh.extent[1] / 2.0 - sh.sag),
                                (int32_t)std::floor(sh.a[2] + sh.extent[2] / 2.0)};
        // The flag is only ever set to true, so a single wire over an unknown column marks the
        // whole chunk for another try.
        uint32_t sky = r_wire_sky_light(store, mid, &unknown);
        uint32_t layer = 0, tint = 0;
        _wire_layer(g_wires.wires[i].item, &layer, &tint);
        _wire_emit(&sh, origin, layer, 255u | tint | sky << BV_MAT_SKY_SHIFT, &s, box);
    }
    mem_free(shapes);
    if (unknown) {
        // The mesh is still uploaded below and shown in the meantime. The count restarts only when
        // the network reports the chunk as changed again.
        e->retries++;
        e->dirty = e->retries <= R_WIRES_RETRIES_MAX ? 1 : 0;
    }
    if (!_rwires_mesh_upload(&e->vertex_buffer, &e->vertex_alloc, &e->index_buffer, &e->index_alloc,
                             &e->position_buffer, &e->position_alloc))
        return;
    e->index_count = s.index_count;
    // The box is relative to the chunk's corner, so the origin is added back to get a world-space
    // centre.
    for (int a = 0; a < 3; a++)
        e->centre[a] = (box[a] + box[a + 3]) / 2.0 + origin[a];
    float dx = box[3] - box[0], dy = box[4] - box[1], dz = box[5] - box[2];
    // Half the box diagonal gives a sphere around all vertices for culling: a 6 x 2 x 3 box has a
    // diagonal of 7 and a radius of 3.5.
    e->radius = std::sqrt(dx * dx + dy * dy + dz * dz) / 2.0f;
}

void _rwires_hand_release(void)
{
    _rwires_free(g_hand.vertex_buffer, g_hand.vertex_alloc, g_hand.index_buffer, g_hand.index_alloc);
    g_hand.vertex_buffer = g_hand.index_buffer = VK_NULL_HANDLE;
    g_hand.vertex_alloc = g_hand.index_alloc = nullptr;
    g_hand.index_count = 0;
}

// Rebuilds, keeps or drops the mesh from the chosen terminal to a point near the camera. It runs
// in each update, and each case that cannot give a wire releases the old mesh, so no stale one is
// drawn.
void _rwires_hand_update(client_network_t *net, chunk_store_t *store)
{
    packet_wire_pending_t p = {};
    if (!net || !_rwires_pending(net, &p) || !p.set || p.dimension != g_renderer.player.dimension) {
        g_hand.has_pending = 0;
        _rwires_hand_release();
        return;
    }
    uint64_t now = _rwires_now();
    // Identity is the block and its terminal. The item is not compared, so a change of item alone
    // does not restart the timer.
    bool same = g_hand.has_pending && g_hand.pending.x == p.x && g_hand.pending.y == p.y &&
                g_hand.pending.z == p.z && g_hand.pending.terminal == p.terminal;
    if (same) {
        // Only the mesh goes once the time is up. has_pending stays set, so the same terminal is
        // not taken for a new one on the next update and shown again.
        if (now - g_hand.first_ms >= R_WIRES_HAND_MS) {
            _rwires_hand_release();
            return;
        }
    } else {
        g_hand.pending = p;
        g_hand.has_pending = 1;
        g_hand.first_ms = now;
    }
    if (!store) {
        _rwires_hand_release();
        return;
    }
    // The edit lock covers just the block read; the word is a copy and is decoded after the
    // unlock.
    chunk_store_edit_lock(store);
    uint64_t word = chunk_store_block_get(store, p.x, p.y, p.z);
    chunk_store_edit_unlock(store);
    float a[3];
    if (!electric_terminal_point(block_word_id(word), block_word_orientation(word), p.x, p.y, p.z, p.terminal, a)) {
        _rwires_hand_release();
        return;
    }
    float dir[3];
    r_camera_direction(&g_renderer.camera, dir);
    float len = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
    // A zero direction is left as it is to avoid dividing by zero; the end then sits 0.3 below the
    // camera.
    if (len > 0.0f)
        for (float &d : dir)
            d /= len;
    // The loose end hangs 0.6 ahead of the camera and 0.3 down: at (10, 20, 30) looking along +z
    // it is (10, 19.7, 30.6).
    const float b[3] = {g_renderer.camera.x + 0.6f * dir[0], g_renderer.camera.y + 0.6f * dir[1] - 0.3f,
                        g_renderer.camera.z + 0.6f * dir[2]};
    float moved = 0.0f;
    for (int i = 0; i < 3; i++)
        moved += (b[i] - g_hand.end_b[i]) * (b[i] - g_hand.end_b[i]);
    // moved is a squared distance, so 0.0009 means 0.03 blocks. Small shifts are ignored and
    // larger ones rebuild at most about every 50 ms, while a new terminal or a missing mesh
    // rebuilds at once.
    bool rebuild = !g_hand.index_count || !same || (moved > 0.0009f && now - g_hand.built_ms > 49);
    if (!rebuild)
        return;
    packet_wire_t wire = {a[0], a[1], a[2], b[0], b[1], b[2], p.item, 1};
    r_wire_shape_t shape;
    r_wire_scratch_t &s = g_wires.scratch;
    s.vertex_count = s.index_count = 0;
    if (!_wire_shape(&wire, _rwires_item_radius(p.item), &shape) ||
        !_scratch_reserve(&s, (uint64_t)(shape.segments + 1) * (shape.sides + 1),
                          (uint64_t)shape.segments * shape.sides * 6)) {
        _rwires_hand_release();
        return;
    }
    // Corner of the 64-block cell that holds the terminal, for float precision as with the chunks:
    // a[0] = -10 gives -64.
    const double origin[3] = {std::floor(a[0] / 64.0) * 64.0, std::floor(a[1] / 64.0) * 64.0,
                              std::floor(a[2] / 64.0) * 64.0};
    const int32_t cell[3] = {(int32_t)std::floor(b[0]), (int32_t)std::floor(b[1]), (int32_t)std::floor(b[2])};
    bool unknown = false;
    // An unknown column counts as full light here and asks for no retry.
    uint32_t sky = r_wire_sky_light(store, cell, &unknown);
    uint32_t layer = 0, tint = 0;
    _wire_layer(p.item, &layer, &tint);
    float box[6] = {1e30f, 1e30f, 1e30f, -1e30f, -1e30f, -1e30f};
    _wire_emit(&shape, origin, layer, 255u | tint | sky << BV_MAT_SKY_SHIFT, &s, box);
    // The old buffers must go before the upload, which overwrites the handles first and would lose
    // them.
    _rwires_hand_release();
    if (!_rwires_mesh_upload(&g_hand.vertex_buffer, &g_hand.vertex_alloc, &g_hand.index_buffer, &g_hand.index_alloc,
                             nullptr, nullptr))
        return;
    // Set only after a successful upload; the draw treats a zero count as no hand wire.
    g_hand.index_count = s.index_count;
    memcpy(g_hand.origin, origin, sizeof origin);
    g_hand.built_ms = now;
    memcpy(g_hand.end_b, b, sizeof b);
}

void _rwires_mesh_draw(VkCommandBuffer cmd, VkPipelineLayout layout, const r_block_push_t *base, const double origin[3],
                       VkBuffer vb, VkBuffer ib, uint32_t index_count)
{
    // Works on a copy, so the caller's block stays intact and only the per-mesh offset differs
    // between draws.
    r_block_push_t push = *base;
    // The difference is taken in doubles and only then narrowed, since rounding a large origin to
    // float first could shift the mesh.
    const float t[3] = {(float)(origin[0] - (double)g_renderer.camera.x),
                        (float)(origin[1] - (double)g_renderer.camera.y),
                        (float)(origin[2] - (double)g_renderer.camera.z)};
    memcpy(push.caller, t, sizeof t);
    vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof push, &push);
    VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &vb, &offset);
    vkCmdBindIndexBuffer(cmd, ib, 0, VK_INDEX_TYPE_UINT32);
    vkCmdDrawIndexed(cmd, index_count, 1, 0, 0, 0);
}

} // namespace

// Copies the table, so the caller's need not outlive the call; null brings back all the real
// functions.
void r_wires_ops_set(const r_wires_ops_t *ops)
{
    _rwires_ops = ops ? *ops : r_wires_ops_t{};
}

// Turns two end points into the curve and tube sizes that _wire_emit uses. False means the wire is
// too short, and then only a and extent are filled.
bool _wire_shape(const packet_wire_t *wire, float item_radius, r_wire_shape_t *out)
{
    out->a[0] = wire->ax;
    out->a[1] = wire->ay;
    out->a[2] = wire->az;
    out->extent[0] = (double)wire->bx - wire->ax;
    out->extent[1] = (double)wire->by - wire->ay;
    out->extent[2] = (double)wire->bz - wire->az;
    double length = std::sqrt(out->extent[0] * out->extent[0] + out->extent[1] * out->extent[1] +
                              out->extent[2] * out->extent[2]);
    // Written as a negated comparison so that a NaN length is refused too.
    if (!(length >= 0.001))
        return false;
    out->length = (float)length;
    double h = std::sqrt(out->extent[0] * out->extent[0] + out->extent[2] * out->extent[2]);
    // The sag is 4% of the horizontal span, kept within 0.02 to 0.6: a span of 5 hangs 0.2, and
    // one of 20 would hang 0.8 but stops at 0.6. Nearly vertical wires stay straight.
    double sag = h < 0.1 ? 0.0 : std::fmin(0.6, std::fmax(0.02, 0.04 * h));
    out->sag = (float)sag;
    double segments = std::ceil(2.0 * length);
    // Two segments per block, between 2 and 24: length 5 gives 10, length 0.4 gives 2 and length
    // 30 gives 24.
    out->segments = segments < 2.0 ? 2u : segments > 24.0 ? 24u : (uint32_t)segments;
    float radius = item_radius > 0.0f ? item_radius : 0.015f;
    // The root makes the cross-section area grow with the strand count: 4 strands of 0.015 give a
    // radius of 0.03. Zero strands leave the radius alone.
    if (wire->strands)
        radius *= std::sqrt((float)wire->strands);
    out->radius = radius;
    // The small tolerance keeps a radius that should be 0.04 at six sides when float rounding
    // lands just below it.
    out->sides = radius >= 0.04f - 1e-6f ? 6u : 4u;
    return true;
}

// The capacity that holds need: unchanged when it does, else from empty
// first_small (need within it) or first_large, doubled until it covers need.
static bool _rwires_grow(uint32_t capacity, uint64_t need, uint32_t first_small, uint32_t first_large,
                         uint32_t *out)
{
    // Counts in 64 bits so that doubling can pass the 32-bit limit and be refused below. With
    // first sizes 1024 and 2048, an empty array that needs 1500 gets 2048 and one that needs 3000
    // gets 4096.
    uint64_t cap = capacity;
    if (need > capacity) {
        if (!cap)
            cap = need <= first_small ? first_small : first_large;
        while (cap < need)
            cap *= 2;
    }
    if (cap > 0xffffffffull)
        return false;
    *out = (uint32_t)cap;
    return true;
}

// The needs are totals from index zero, not additions to the current counts, so callers reset the
// counts and reserve for all their wires at once.
bool _scratch_reserve(r_wire_scratch_t *s, uint64_t vertices, uint64_t indices)
{
    uint32_t vcap = 0, icap = 0;
    if (!_rwires_grow(s->vertex_capacity, vertices, 1024, 2048, &vcap) ||
        !_rwires_grow(s->index_capacity, indices, 4096, 8192, &icap))
        return false;
    if (vcap != s->vertex_capacity) {
        void *v = mem_realloc(s->vertices, (size_t)vcap * sizeof(block_vertex_t));
        if (!v)
            return false;
        // Stored at once because the realloc may have freed the old block, even if the next
        // allocation fails.
        s->vertices = (block_vertex_t *)v;
        void *p = mem_realloc(s->positions, (size_t)vcap * 16);
        if (!p)
            return false; // the vertex array grew, which is harmless
        s->positions = (float *)p;
        // One capacity covers vertices and positions, so it is raised only once both arrays have
        // grown.
        s->vertex_capacity = vcap;
    }
    if (icap != s->index_capacity) {
        void *i = mem_realloc(s->indices, (size_t)icap * 4);
        if (!i)
            return false;
        s->indices = (uint32_t *)i;
        s->index_capacity = icap;
    }
    return true;
}

void r_wire_scratch_free(r_wire_scratch_t *s)
{
    mem_free(s->vertices);
    mem_free(s->positions);
    mem_free(s->indices);
    *s = {};
}

// Appends one open-ended tube to the scratch and widens box around it. It does no bounds checks:
// the caller must have reserved the room, and the shape must come from a successful _wire_shape.
void _wire_emit(const r_wire_shape_t *sh, const double origin[3], uint32_t layer, uint32_t material,
                r_wire_scratch_t *s, float box[6])
{
    const double pi = 3.14159265358979323846;
    // Several wires share one vertex array, so this wire's indices are offset by what is already
    // there.
    uint32_t first = s->vertex_count;
    for (uint32_t i = 0; i <= sh->segments; i++) {
        double t = (double)i / sh->segments;
        double c[3];
        for (int a = 0; a < 3; a++)
            c[a] = sh->a[a] + t * sh->extent[a] - origin[a];
        // A parabola that is zero at both ends and equals sag at t = 0.5, so the wire still meets
        // its terminals.
        c[1] -= 4.0 * sh->sag * t * (1.0 - t);
        // The derivative of the curve above by t. Its length cannot be zero: sag is nonzero only
        // with a horizontal span of at least 0.1, and a straight wire has its full extent as
        // tangent.
        double tan[3] = {sh->extent[0], sh->extent[1] - (1.0 - 2.0 * t) * 4.0 * sh->sag, sh->extent[2]};
        double tl = std::sqrt(tan[0] * tan[0] + tan[1] * tan[1] + tan[2] * tan[2]);
        for (double &v : tan)
            v /= tl;
        // P = T x up (x axis for a near-vertical tangent), Q = T x P.
        double p[3];
        // For a vertical tangent the cross product with up vanishes and the division by pl would
        // fail, hence the other axis.
        if (std::fabs(tan[1]) > 0.99) {
            p[0] = 0.0, p[1] = tan[2], p[2] = -tan[1];
        } else {
            p[0] = -tan[2], p[1] = 0.0, p[2] = tan[0];
        }
        double pl = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        for (double &v : p)
            v /= pl;
        // Needs no normalising, as T and P are perpendicular unit vectors.
        const double q[3] = {tan[1] * p[2] - tan[2] * p[1], tan[2] * p[0] - tan[0] * p[2],
                             tan[0] * p[1] - tan[1] * p[0]};
        // The last vertex of a ring repeats the first position with u = 1, so the texture closes
        // at the seam instead of running backwards.
        for (uint32_t k = 0; k <= sh->sides; k++) {
            double angle = 2.0 * pi * k / sh->sides;
            double n[3];
            for (int a = 0; a < 3; a++)
                n[a] = std::cos(angle) * p[a] + std::sin(angle) * q[a];
            block_vertex_t &v = s->vertices[s->vertex_count];
            v = {};
            for (int a = 0; a < 3; a++) {
                v.pos[a] = (float)(c[a] + sh->radius * n[a]);
                v.normal[a] = (float)n[a];
                box[a] = v.pos[a] < box[a] ? v.pos[a] : box[a];
                box[a + 3] = v.pos[a] > box[a + 3] ? v.pos[a] : box[a + 3];
            }
            v.uv[0] = (float)k / sh->sides;
            // v runs in blocks along the straight length, so a longer wire repeats the texture
            // instead of stretching it.
            v.uv[1] = (float)(sh->length * t);
            v.shade = 1.0f;
            v.layer = layer;
            v.material = material;
            float *pos = &s->positions[4 * s->vertex_count];
            pos[0] = v.pos[0], pos[1] = v.pos[1], pos[2] = v.pos[2], pos[3] = 0.0f;
            s->vertex_count++;
        }
    }
    for (uint32_t i = 0; i < sh->segments; i++) {
        // r0 and r1 start two neighbouring rings. With 4 sides a ring holds 5 vertices, so the
        // first quad becomes triangles 0, 1, 5 and 1, 6, 5.
        uint32_t r0 = first + i * (sh->sides + 1), r1 = r0 + sh->sides + 1;
        for (uint32_t k = 0; k < sh->sides; k++) {
            uint32_t *idx = &s->indices[s->index_count];
            idx[0] = r0 + k, idx[1] = r0 + k + 1, idx[2] = r1 + k;
            idx[3] = r0 + k + 1, idx[4] = r1 + k + 1, idx[5] = r1 + k;
            s->index_count += 6;
        }
    }
}

// Tells whether the sky is open above a cell: 1 open, 0 covered by a fully opaque block, -1 when
// the store or the cell's own chunk is absent. It looks through at most three chunks, the cell's
// own and the two above.
int32_t _column_open(chunk_store_t *store, const int32_t cell[3])
{
    if (!store)
        return -1;
    int32_t cx = chunk_coord_of(cell[0]), cy = chunk_coord_of(cell[1]), cz = chunk_coord_of(cell[2]);
    int32_t lx = (int32_t)chunk_local_of(cell[0]), lz = (int32_t)chunk_local_of(cell[2]);
    // The search starts one block above the cell. For local y 63 this is 64, so the first chunk's
    // loop runs empty and the search goes on at the bottom of the next.
    int32_t start = (int32_t)chunk_local_of(cell[1]) + 1;
    for (int32_t dy = 0; dy < 3; dy++, start = 0) {
        const chunk_t *chunk = chunk_store_get(store, cx, cy + dy, cz);
        if (!chunk) {
            // Without the cell's own chunk nothing can be said, whereas an absent chunk higher up
            // counts as open sky.
            if (dy == 0)
                return -1;
            return 1;
        }
        // With a single palette entry the chunk is uniform, so one cell answers for all of them.
        if (chunk_palette_count(chunk) == 1) {
            if (r_cell_full_opaque(chunk, 0, 0, 0))
                return 0;
            continue;
        }
        for (int32_t y = start; y < 64; y++)
            if (r_cell_full_opaque(chunk, lx, y, lz))
                return 0;
    }
    return 1;
}

// Returns 15 under open sky, and for an unknown column too, which also raises the flag. Otherwise
// the light falls off with the distance to the nearest open column found.
uint32_t r_wire_sky_light(chunk_store_t *store, const int32_t cell[3], bool *unknown)
{
    int32_t open = _column_open(store, cell);
    if (open < 0)
        *unknown = true;
    if (open != 0)
        return 15;
    // Tried from near to far, so the first hit is the brightest: 14, 12, 9, 5 or 1. If the roof
    // ends 4 blocks to the east, distance 3 is still covered and 6 is open, giving 9.
    const int32_t distances[5] = {1, 3, 6, 10, 14};
    const int32_t dirs[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
    for (int32_t d : distances)
        for (const auto &dir : dirs) {
            const int32_t at[3] = {cell[0] + dir[0] * d, cell[1], cell[2] + dir[1] * d};
            // Unknown side columns simply do not count as open and do not raise the flag.
            if (_column_open(store, at) == 1)
                return (uint32_t)(15 - d);
        }
    return 0;
}

void _wire_layer(uint16_t item, uint32_t *layer, uint32_t *tint_bits)
{
    if (g_wires.look_cached && g_wires.look_item == item) {
        *layer = g_wires.look_layer;
        *tint_bits = g_wires.look_tint;
        return;
    }
    *layer = 0;
    *tint_bits = 0;
    const item_def_t *def = items_def_by_id(item);
    const model_quad_t *quad = nullptr;
    // A wire item with a material borrows the look of that block, unless wire_look_item asks for
    // the item's own model. The item's model is also the fallback when the block gives no quad.
    if (def && !def->wire_look_item && def->material) {
        uint16_t block = blocks_id_get(def->material);
        if (block)
            quad = _rwires_first_quad(g_model_tables.blocks, g_model_tables.block_count, block);
    }
    if (!quad && def)
        quad = _rwires_first_quad(g_model_tables.items, g_model_tables.item_count, item);
    if (quad) {
        *layer = quad->layer;
        // Tint 0 takes the icon tint slot, a positive tint the quad's own palette, and a negative
        // one leaves the tint bits zero.
        if (quad->tint == 0)
            *tint_bits = r_tint_slot_icon() << BV_MAT_TINT_SHIFT;
        else if (quad->tint > 0)
            *tint_bits = (uint32_t)quad->palette << BV_MAT_TINT_SHIFT;
    }
    // Remembered even when no quad was found, so the layer 0 result is not searched for again for
    // each wire.
    g_wires.look_cached = 1;
    g_wires.look_item = item;
    g_wires.look_layer = *layer;
    g_wires.look_tint = *tint_bits;
}

void r_wires_update(client_network_t *net)
{
    void *ref = nullptr;
    // The store reference is held for the whole update, so each return below has to release it.
    chunk_store_t *store = _rwires_store_acquire(net, &ref);
    _rwires_hand_update(net, store);

    uint16_t dimension = g_wires.dimension;
    uint8_t reset = 0;
    uint32_t changed = net ? _rwires_changed(net, &g_wires.epoch, &g_wires.stamp, &g_wires.keys,
                                             &g_wires.key_capacity, &dimension, &reset)
                           : 0;
    g_wires.dimension = dimension;
    // Handled before the changed keys, because those come from the same answer and must survive
    // the reset.
    if (reset) {
        for (uint32_t i = 0; i < g_wires.count; i++)
            _rwires_entry_release(&g_wires.entries[i]);
        g_wires.count = 0;
    }
    for (uint32_t i = 0; i < changed; i++) {
        r_wire_chunk_t *e = _rwires_entry_get(g_wires.keys[i]);
        if (!e)
            continue;
        // Only marks the entry; several reports before the next build cost one rebuild.
        e->dirty = 1;
        e->retries = 0;
        g_wires.pending = 1;
    }
    if (!g_wires.pending) {
        _rwires_store_release(ref);
        return;
    }
    int32_t chunk[3];
    _rwires_camera_chunk(chunk);
    uint64_t now = _rwires_now();
    bool same_chunk = g_wires.last_chunk_set && !memcmp(chunk, g_wires.last_chunk, sizeof chunk);
    // Without news and with the camera in the same chunk, leftover dirty entries are retried only
    // after the idle time, not in each frame.
    if (same_chunk && !changed && now - g_wires.last_ms <= R_WIRES_PASS_IDLE_MS) {
        _rwires_store_release(ref);
        return;
    }
    g_wires.last_ms = now;
    memcpy(g_wires.last_chunk, chunk, sizeof chunk);
    g_wires.last_chunk_set = 1;
    // pending stays set, so the work is taken up again once a store exists.
    if (!store) {
        _rwires_store_release(ref);
        return;
    }
    uint32_t copied = 0;
    bool stopped = false;
    for (uint32_t i = 0; i < g_wires.count;) {
        r_wire_chunk_t *e = &g_wires.entries[i];
        if (!e->dirty) {
            i++;
            continue;
        }
        // Spread big rebuilds over frames; the next frame goes on.
        if (copied > R_WIRES_PASS_MAX) {
            // Zero makes the elapsed time look huge, so the idle test does not hold back the next
            // frame.
            g_wires.last_ms = 0;
            stopped = true;
            break;
        }
        const client_chunk_pos_t key = {e->x, e->y, e->z};
        uint32_t count = _rwires_copy(net, &key);
        // Releases the old mesh before the build writes new handles into the entry. e stays valid,
        // as nothing here grows the array.
        _rwires_entry_release(e);
        if (!count) {
            _rwires_entry_remove(i);
            continue;
        }
        // The wires are known but the chunk is not loaded: the entry stays dirty without a mesh
        // and waits for a later pass, without using up a retry.
        if (!chunk_store_contains(store, e->x, e->y, e->z)) {
            i++;
            continue;
        }
        copied += count;
        _rwires_chunk_build(store, e, count);
        // Nothing was built and no retry is due, so the entry has no further use.
        if (!e->index_count && !e->dirty) {
            _rwires_entry_remove(i);
            continue;
        }
        i++;
    }
    // A second sweep over all entries, including those not reached after a stop, removes the empty
    // ones and finds out whether work remains.
    bool any_dirty = false;
    for (uint32_t i = 0; i < g_wires.count;) {
        r_wire_chunk_t &e = g_wires.entries[i];
        if (!e.dirty && !e.index_count) {
            _rwires_entry_remove(i);
            continue;
        }
        any_dirty = any_dirty || e.dirty;
        i++;
    }
    g_wires.pending = stopped || any_dirty ? 1 : 0;
    _rwires_store_release(ref);
}

// push must point to an r_block_push_t; it serves as the template for each mesh's own push block.
void r_wires_draw(VkCommandBuffer cmd, const void *push)
{
    VkPipelineLayout layout = r_block_pipeline_layout_get();
    if (!cmd || !push || !layout)
        return;
    const r_block_push_t *base = (const r_block_push_t *)push;
    // Drawn ahead of the dimension test below, since _rwires_hand_update checks the hand wire's
    // dimension itself.
    if (g_hand.index_count)
        _rwires_mesh_draw(cmd, layout, base, g_hand.origin, g_hand.vertex_buffer, g_hand.index_buffer,
                          g_hand.index_count);
    if (g_wires.dimension != g_renderer.player.dimension)
        return;
    // The mesh radius in chunks plus one, in blocks: a radius of 8 reaches 576. Adding the entry's
    // own radius in the test below keeps meshes that only partly lie within it.
    double reach = (r_mesh_radius() + 1) * 64.0;
    const double camera[3] = {g_renderer.camera.x, g_renderer.camera.y, g_renderer.camera.z};
    const r_frustum_t *frustum = r_cull_frustum_get();
    for (uint32_t i = 0; i < g_wires.count; i++) {
        const r_wire_chunk_t &e = g_wires.entries[i];
        if (!e.index_count || !e.vertex_buffer || !e.index_buffer)
            continue;
        double d[3] = {e.centre[0] - camera[0], e.centre[1] - camera[1], e.centre[2] - camera[2]};
        if (std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) > reach + e.radius)
            continue;
        if (frustum && r_frustum_sphere_out(frustum, (float)e.centre[0], (float)e.centre[1], (float)e.centre[2],
                                            e.radius))
            continue;
        const double origin[3] = {e.x * 64.0, e.y * 64.0, e.z * 64.0};
        _rwires_mesh_draw(cmd, layout, base, origin, e.vertex_buffer, e.index_buffer, e.index_count);
    }
}

// Draws from the position-only buffers and culls with the frustum it is given, without a distance
// test. draws and triangles are optional counters that are added to, not reset.
void r_wires_shadow_draw(VkCommandBuffer cmd, const r_frustum_t *frustum, uint32_t *draws, uint64_t *triangles)
{
    VkPipelineLayout layout = r_shadow_layout_get();
    if (!cmd || !layout || g_wires.dimension != g_renderer.player.dimension)
        return;
    for (uint32_t i = 0; i < g_wires.count; i++) {
        const r_wire_chunk_t &e = g_wires.entries[i];
        if (!e.index_count || !e.position_buffer || !e.index_buffer)
            continue;
        if (frustum && r_frustum_sphere_out(frustum, (float)e.centre[0], (float)e.centre[1], (float)e.centre[2],
                                            e.radius))
            continue;
        // Here the origin is in world space, not relative to the camera as in _rwires_mesh_draw,
        // and goes into 16 bytes at offset 64 of the push block.
        const float origin[4] = {(float)e.x * 64.0f, (float)e.y * 64.0f, (float)e.z * 64.0f, 0.0f};
        vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_VERTEX_BIT, 64, 16, origin);
        VkBuffer vb = e.position_buffer;
        VkDeviceSize offset = 0;
        vkCmdBindVertexBuffers(cmd, 0, 1, &vb, &offset);
        vkCmdBindIndexBuffer(cmd, e.index_buffer, 0, VK_INDEX_TYPE_UINT32);
        vkCmdDrawIndexed(cmd, e.index_count, 1, 0, 0, 0);
        if (draws)
            (*draws)++;
        if (triangles)
            *triangles += e.index_count / 3;
    }
}

// Buffers go through the usual deferred free. The state ends up zeroed, so a later update starts
// afresh; the installed ops are kept.
void r_wires_destroy(void)
{
    for (uint32_t i = 0; i < g_wires.count; i++)
        _rwires_entry_release(&g_wires.entries[i]);
    _rwires_hand_release();
    mem_free(g_wires.entries);
    mem_free(g_wires.keys);
    mem_free(g_wires.wires);
    r_wire_scratch_free(&g_wires.scratch);
    g_wires = {};
    g_hand = {};
}

// The array belongs to this module and may move or change with the next update or destroy, so the
// pointer must not be kept.
const r_wire_chunk_t *r_wires_entries(uint32_t *count)
{
    *count = g_wires.count;
    return g_wires.entries;
}

// Also true while entries only wait for their chunk to load or for a sky retry.
bool r_wires_rebuild_pending(void) { return g_wires.pending != 0; }
uint32_t r_wires_hand_indices(void) { return g_hand.index_count; }
