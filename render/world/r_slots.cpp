// Near-chunk slot table and mesh installs.
#include "render/world/r_slots.h"

#include <cstdlib>
#include <cstring>

#include "client/graphics/graphics.h"
#include "client/graphics/vk_alloc.h"
#include "client/graphics/vk_context.h"
#include "engine/platform.h"
#include "render/world/r_materials.h"
#include "render/world/r_mesh_jobs.h"
#include "render/world/r_slots_gpu.h"
#include "render/world/renderer.h"

// Keeps the near chunks in a flat, growable array and turns finished meshes into GPU buffers.
// r_slot_install wraps a job's result, and r_slot_install_mesh swaps out the slot's brick cache
// and draws, uploading one material at a time. Replaced and evicted buffers go to a deferred free,
// while r_slots_clear waits for the device and destroys them directly. Slot pointers hold only
// until the next add, evict or clear, because growth can move the array and eviction moves its
// last entry.
r_slot_table_t g_slots;

static vk_context_t *_slots_vk(void)
{
    return g_renderer.graphics ? graphics_vk_get(g_renderer.graphics) : nullptr;
}

// The draw's handles are opaque in the shared record; here they are Vulkan's.
static VkBuffer _slots_buf(void *handle)
{
    return (VkBuffer)handle;
}

static vk_allocation_t *_slots_mem(void *handle)
{
    return (vk_allocation_t *)handle;
}

// The sort arrays are CPU memory and go at once; the GPU buffers are deferred because earlier
// frames may still be reading them. Clearing the draw keeps a later release from handing over the
// same handles again.
static void _slots_draw_release(r_chunk_draw_t *d)
{
    mem_free_q(d->tri_indices);
    mem_free_q(d->tri_centroids);
    d->tri_indices = nullptr;
    d->tri_centroids = nullptr;
    d->tri_count = 0;
    r_defer_free_pair(_slots_buf(d->vertex_buffer), _slots_mem(d->vertex_alloc), _slots_buf(d->index_buffer),
                      _slots_mem(d->index_alloc));
    r_defer_free_pair(_slots_buf(d->position_buffer), _slots_mem(d->position_alloc), VK_NULL_HANDLE, nullptr);
    *d = {};
}

static void _slots_slot_release(r_chunk_slot_t *slot)
{
    for (r_chunk_draw_t &d : slot->draws)
        _slots_draw_release(&d);
    r_bricks_free(slot->brick_cache);
    slot->brick_cache = nullptr;
}

// Picks the materials that get CPU sort data. An index past the loaded materials answers false
// before the array is read.
static bool _slots_translucent_solid(uint32_t material)
{
    return material < g_materials.count && g_materials.materials[material].variant == 1 &&
           g_materials.materials[material].phase == 0;
}

// Uploads one device buffer into the opaque handle pair of a draw.
static bool _slots_upload(uint32_t usage, const void *data, uint64_t size, void **buffer, void **alloc)
{
    // The outputs are written only after a successful upload, so a failed one leaves the draw's
    // handles as they were and a partly filled draw can still be released.
    VkBuffer b = VK_NULL_HANDLE;
    vk_allocation_t *m = nullptr;
    if (!r_buffer_upload_device(usage, data, size, &b, &m))
        return false;
    *buffer = (void *)b;
    *alloc = (void *)m;
    return true;
}

// A linear scan, so the cost grows with the slot count. r_slot_add does not check for an existing
// position, and of two equal entries this finds just the first.
r_chunk_slot_t *r_chunk_find(const int32_t pos[3])
{
    for (uint32_t i = 0; i < g_slots.count; i++) {
        r_chunk_slot_t *s = &g_slots.slots[i];
        if (s->x == pos[0] && s->y == pos[1] && s->z == pos[2])
            return s;
    }
    return nullptr;
}

// Zero means either that there is no slot or that its mesh is not completely installed.
uint8_t r_chunk_slot_ready(const int32_t pos[3])
{
    const r_chunk_slot_t *s = r_chunk_find(pos);
    return s ? s->meshed : 0;
}

r_chunk_slot_t *r_slot_add(const int32_t pos[3])
{
    if (g_slots.count == g_slots.capacity) {
        // Capacity runs 64, 128, 256 and so on. Doubling 2^31 wraps to 0, which is below the old
        // capacity and is refused.
        uint32_t capacity = g_slots.capacity ? g_slots.capacity * 2 : 64;
        if (capacity < g_slots.capacity)
            return nullptr;
        auto *grown = (r_chunk_slot_t *)mem_realloc_q(g_slots.slots, (size_t)capacity * sizeof(r_chunk_slot_t));
        if (!grown)
            return nullptr;
        // Stored only after the null check, so a failed growth leaves the table as it was.
        g_slots.slots = grown;
        g_slots.capacity = capacity;
    }
    r_chunk_slot_t *s = &g_slots.slots[g_slots.count++];
    // The memory may hold leftovers, including a copy of an entry that eviction moved elsewhere.
    // Without the clear, the first install would release handles that belong to another slot.
    memset(s, 0, sizeof *s);
    s->x = pos[0];
    s->y = pos[1];
    s->z = pos[2];
    // Idle slots are the ones r_chunks_evict may remove.
    s->idle = 1;
    s->needs_remesh = 1;
    g_slots.generation++;
    return s;
}

void r_bricks_free(mesh_brick_t *cache)
{
    if (!cache)
        return;
    // The bricks hold the pointers to their streams' arrays, so those arrays go before the block
    // itself.
    for (uint32_t b = 0; b < MESH_BRICKS; b++)
        for (mesh_stream_t &s : cache[b].streams) {
            mem_free_q(s.vertices);
            mem_free_q(s.indices);
        }
    mem_free_q(cache);
}

// Takes ownership of the brick cache, but only reads the vertex, index and position arrays, which
// stay with the caller.
void r_slot_install_mesh(r_chunk_slot_t *slot, r_slot_mesh_t *mesh)
{
    if (!slot || !mesh)
        return;
    r_bricks_free(slot->brick_cache);
    slot->brick_cache = mesh->brick_cache;
    // Cleared so that the mesh's owner cannot free the cache a second time.
    mesh->brick_cache = nullptr;
    if (mesh->motion_count > 0)
        slot->motion_recheck_ms = time_monotonic_ms_get() + R_MOTION_RECHECK_MS;
    slot->skylit_bricks = mesh->skylit_bricks;
    memcpy(slot->brick_links, mesh->brick_links, sizeof slot->brick_links);
    // All old draws go first, so a material that is empty in the new mesh does not keep drawing
    // its old triangles.
    for (r_chunk_draw_t &d : slot->draws)
        _slots_draw_release(&d);
    bool whole = true;
    for (uint32_t m = 0; m < MESH_MATERIALS; m++) {
        const auto &src = mesh->materials[m];
        if (src.index_count == 0)
            continue;
        r_chunk_draw_t &d = slot->draws[m];
        // The chain stops at the first failed upload. Positions are optional and take 16 bytes per
        // vertex, so 4 vertices need 64 bytes.
        bool ok = _slots_upload(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, src.vertices,
                                (uint64_t)src.vertex_count * sizeof(block_vertex_t), &d.vertex_buffer,
                                &d.vertex_alloc) &&
                  _slots_upload(VK_BUFFER_USAGE_INDEX_BUFFER_BIT, src.indices,
                                (uint64_t)src.index_count * sizeof(uint32_t), &d.index_buffer, &d.index_alloc) &&
                  (!src.positions || _slots_upload(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, src.positions,
                                                   (uint64_t)src.vertex_count * 16, &d.position_buffer,
                                                   &d.position_alloc));
        if (!ok) {
            // Frees whatever was uploaded before the failure; the remaining materials are still
            // installed.
            _slots_draw_release(&d);
            whole = false;
            continue;
        }
        d.index_count = src.index_count;
        memcpy(d.brick_offsets, src.brick_offsets, sizeof d.brick_offsets);
        uint32_t t = src.index_count / 3;
        if (_slots_translucent_solid(m) && t >= 1 && t <= R_SORT_TRIANGLES_MAX) {
            // Twelve bytes per triangle fit both arrays: three 32-bit indices, or three floats of
            // a centroid.
            d.tri_indices = (uint32_t *)mem_alloc_q((size_t)t * 12);
            d.tri_centroids = (float *)mem_alloc_q((size_t)t * 12);
            if (!d.tri_indices || !d.tri_centroids) {
                mem_free_q(d.tri_indices);
                mem_free_q(d.tri_centroids);
                d.tri_indices = nullptr;
                d.tri_centroids = nullptr;
                // The draw stays usable without sort data, with tri_count left at 0, and the chunk
                // still counts as whole.
                continue;
            }
            memcpy(d.tri_indices, src.indices, (size_t)t * 12);
            for (uint32_t i = 0; i < t; i++)
                for (uint32_t k = 0; k < 3; k++) {
                    float sum = 0.0f;
                    for (uint32_t c = 0; c < 3; c++) {
                        uint32_t v = src.indices[i * 3 + c];
                        // An index outside the vertex array adds zero instead of reading past its
                        // end. Corners at x = 0, 3 and 6 give a centroid x of 3.
                        sum += v < src.vertex_count ? src.vertices[v].pos[k] : 0.0f;
                    }
                    d.tri_centroids[i * 3 + k] = sum / 3.0f;
                }
            d.tri_count = t;
            d.sorted = 0;
        }
    }
    // A material left out would be a hole that far terrain, which hides
    // under meshed chunks, no longer covers: the chunk counts as unmeshed
    // and is meshed again whole.
    slot->meshed = whole ? 1 : 0;
    if (!whole) {
        slot->needs_remesh = 1;
        slot->dirty_bricks = R_ALL_BRICKS;
    }
}

void r_chunks_evict(const int32_t centre[3], int32_t radius)
{
    for (uint32_t i = 0; i < g_slots.count;) {
        r_chunk_slot_t *s = &g_slots.slots[i];
        // Widened to 64 bits because the difference of two 32-bit coordinates can overflow.
        int64_t dx = llabs((int64_t)s->x - centre[0]), dy = llabs((int64_t)s->y - centre[1]),
                dz = llabs((int64_t)s->z - centre[2]);
        // The largest axis distance counts, so the kept region is a cube: an offset of (3, -5, 2)
        // gives 5, which stays at radius 5 and goes at radius 4. Slots that are not idle stay at
        // any distance.
        int64_t d = dx > dy ? dx : dy;
        d = d > dz ? d : dz;
        if (!s->idle || d <= radius) {
            i++;
            continue;
        }
        _slots_slot_release(s);
        // The last entry fills the hole and i does not advance, so the moved entry is tested next.
        // Slot order is not preserved.
        g_slots.slots[i] = g_slots.slots[--g_slots.count];
        g_slots.generation++;
    }
}

void r_slots_clear(void)
{
    vk_context_t *vk = _slots_vk();
    // Once the device is idle no frame reads the buffers, so they can be destroyed below without
    // deferral.
    if (vk && vk->device)
        vkDeviceWaitIdle(vk->device);
    // Copies not yet recorded would write into the buffers destroyed below.
    r_uploads_drop();
    for (uint32_t i = 0; i < g_slots.count; i++) {
        r_chunk_slot_t &s = g_slots.slots[i];
        for (r_chunk_draw_t &d : s.draws) {
            mem_free_q(d.tri_indices);
            mem_free_q(d.tri_centroids);
            // Without a context the CPU arrays are still freed.
            if (vk) {
                if (d.vertex_buffer)
                    vk_alloc_buffer_destroy(vk->allocator, _slots_buf(d.vertex_buffer), _slots_mem(d.vertex_alloc));
                if (d.index_buffer)
                    vk_alloc_buffer_destroy(vk->allocator, _slots_buf(d.index_buffer), _slots_mem(d.index_alloc));
                if (d.position_buffer)
                    vk_alloc_buffer_destroy(vk->allocator, _slots_buf(d.position_buffer),
                                            _slots_mem(d.position_alloc));
            }
            d = {};
        }
        r_bricks_free(s.brick_cache);
    }
    r_pending_flush(true);
    mem_free_q(g_slots.slots);
    g_slots = {};
}

void r_slot_install(r_chunk_slot_t *slot, r_mesh_job_t *job)
{
    if (!slot || !job)
        return;
    r_mesher_install_count();
    r_slot_mesh_t mesh{};
    mesh.brick_cache = job->brick_cache;
    // The cache passes from the job to the mesh and then to the slot, leaving one owner at a time.
    job->brick_cache = nullptr;
    mesh.motion_count = job->motion_count;
    mesh.skylit_bricks = job->skylit_bricks;
    memcpy(mesh.brick_links, job->brick_links, sizeof mesh.brick_links);
    for (uint32_t m = 0; m < MESH_MATERIALS; m++) {
        auto &dst = mesh.materials[m];
        // These pointers are borrowed, so the job's arrays must stay alive until the install below
        // returns.
        dst.vertices = job->merged[m].vertices;
        dst.vertex_count = job->merged[m].vertex_count;
        dst.indices = job->merged[m].indices;
        dst.index_count = job->merged[m].index_count;
        dst.positions = (const float *)job->positions[m];
        memcpy(dst.brick_offsets, job->brick_offsets[m], sizeof dst.brick_offsets);
    }
    r_slot_install_mesh(slot, &mesh);
}

// Hands out the live array, not a copy.
static r_chunk_slot_t *_slots_all(uint32_t *count)
{
    *count = g_slots.count;
    return g_slots.slots;
}

// Vertex offset 0 means the indices count from the start of the bound vertex buffer; first_index
// selects where in the index buffer to begin.
static void _slots_draw_indexed(void *cmd, uint32_t index_count, uint32_t first_index)
{
    vkCmdDrawIndexed((VkCommandBuffer)cmd, index_count, 1, first_index, 0, 0);
}

// The entries are positional and must follow the field order of r_near_ops_t.
const r_near_ops_t g_slots_near_ops = {r_chunk_find, _slots_all, _slots_draw_indexed, r_slot_install};

// Computed from element counts at 64 bytes per vertex and 4 per index: 100 vertices and 150
// indices make 7000 bytes. Spare capacity and the brick structs are not included.
uint64_t r_slots_brick_cache_bytes(void)
{
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < g_slots.count; i++) {
        const mesh_brick_t *cache = g_slots.slots[i].brick_cache;
        for (uint32_t b = 0; cache && b < MESH_BRICKS; b++)
            for (const mesh_stream_t &st : cache[b].streams)
                bytes += (uint64_t)st.vertex_count * 64 + (uint64_t)st.index_count * 4;
    }
    return bytes;
}

// Sums the allocator's sizes for the buffers that exist, up to three per draw. The count is
// optional, so buffers may be null.
uint64_t r_slots_gpu_bytes(uint32_t *buffers)
{
    uint64_t bytes = 0;
    uint32_t n = 0;
    for (uint32_t i = 0; i < g_slots.count; i++)
        for (const r_chunk_draw_t &d : g_slots.slots[i].draws)
            for (void *m : {d.vertex_alloc, d.index_alloc, d.position_alloc})
                if (m) {
                    bytes += vk_alloc_size_get(_slots_mem(m));
                    n++;
                }
    if (buffers)
        *buffers = n;
    return bytes;
}
