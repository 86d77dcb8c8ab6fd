// GPU buffer uploads and deferred frees.
#include "render/world/r_slots_gpu.h"

#include <cstring>
#include <vector>

#include "client/graphics/graphics.h"
#include "client/graphics/vk_context.h"
#include "engine/logger.h"
#include "render/mesh/model_tables.h"
#include "render/world/r_materials.h"
#include "render/world/r_pipeline.h"
#include "render/world/r_staging_ring.h"
#include "render/world/renderer.h"

// Puts vertex and index bytes into Vulkan buffers and retires buffers that recorded frames may
// still read. A direct upload writes mapped memory at once; a device upload stages its bytes and
// queues a copy in s_staged, which r_uploads_flush records into the frame's command buffer.
// Staging buffers made for one copy then move to s_pending, where r_pending_flush destroys them
// once s_frame reaches their release frame. The same clock gives ring regions back, so the frame
// driver has to advance it before flushing. The state is file-wide and has no lock.
#define _R_SLOTS_GPU_TAG "Renderer"

namespace {

// One entry holds a pair so that a mesh's vertex and index buffers go together; _destroy skips a
// null half. An entry queued at frame 10 gets release_frame 13 and is due as soon as s_frame is
// 13.
struct _pending_free_t {
    VkBuffer a;
    vk_allocation_t *a_alloc;
    VkBuffer b;
    vk_allocation_t *b_alloc;
    uint64_t release_frame;
};

// A copy from the staging ring has no allocation of its own.
struct _staged_copy_t {
    VkBuffer staging;
    vk_allocation_t *staging_alloc;
    VkBuffer destination;
    uint64_t size;
    // Byte position in the staging buffer: the region's offset in the ring, or 0 for a buffer of
    // its own.
    uint64_t staging_offset;
};

// The staging ring's buffer: made at the first device upload of a session,
// destroyed by r_uploads_drop.
struct _slots_gpu_ring_t {
    VkBuffer buffer;
    vk_allocation_t *allocation;
    uint8_t *mapped;
    bool unavailable; // could not be made: every upload stages on its own
    bool written;     // bytes written since the last flush
    r_staging_ring_t bytes;
};

std::vector<_pending_free_t> s_pending;
std::vector<_staged_copy_t> s_staged;
uint64_t s_frame;
_slots_gpu_ring_t s_slots_gpu_ring;
// Staged copies with a staging buffer of their own: the deferred list keeps
// room for each, so the flush never has to grow it while the unsubmitted
// copy still reads the buffer.
size_t s_staged_own;

// Throws std::bad_alloc when the room cannot be had.
void _slots_gpu_pending_room(size_t extra)
{
    // Room is needed for the entries already waiting, one later entry per own staging buffer, and
    // the caller's extra. With 5 pending, 2 staged and 1 extra that is 8.
    size_t need = s_pending.size() + s_staged_own + extra;
    // Growth at least doubles the capacity, so a run of uploads does not reallocate one entry at a
    // time: capacity 8 with a need of 9 reserves 16.
    if (s_pending.capacity() < need)
        s_pending.reserve(need > s_pending.capacity() * 2 ? need : s_pending.capacity() * 2);
}

// Null while the renderer has no graphics; callers test for it before touching the allocator.
vk_context_t *_gpu_vk(void) { return g_renderer.graphics ? graphics_vk_get(g_renderer.graphics) : nullptr; }

// On failure both handles are null, so a caller may still pass them to _destroy. Success does not
// promise a mapping: callers that write through mapped test it separately.
bool _buffer_create(vk_context_t *vk, uint32_t usage, uint64_t size, const vk_alloc_request_t *request,
                    VkBuffer *buffer, vk_allocation_t **allocation, void **mapped)
{
    VkBufferCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    *buffer = VK_NULL_HANDLE;
    *allocation = nullptr;
    if (!vk_alloc_buffer_create(vk->allocator, &info, request, buffer, allocation, mapped)) {
        *buffer = VK_NULL_HANDLE;
        *allocation = nullptr;
        return false;
    }
    return true;
}

void _destroy(vk_context_t *vk, VkBuffer buffer, vk_allocation_t *allocation)
{
    if (buffer)
        vk_alloc_buffer_destroy(vk->allocator, buffer, allocation);
}

// The ring, made on first use; NULL when it cannot be had.
_slots_gpu_ring_t *_slots_gpu_ring_get(vk_context_t *vk)
{
    _slots_gpu_ring_t *ring = &s_slots_gpu_ring;
    if (ring->buffer)
        return ring;
    // A failed creation is remembered, so later uploads neither retry it nor repeat the warning.
    // r_uploads_drop resets the flag.
    if (ring->unavailable)
        return nullptr;
    vk_alloc_request_t request = {VK_ALLOC_MAPPED | VK_ALLOC_HOST_SEQUENTIAL | VK_ALLOC_PREFER_HOST, vk->staging_pool};
    void *mapped = nullptr;
    if (!_buffer_create(vk, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, R_STAGING_RING_BYTES, &request, &ring->buffer,
                        &ring->allocation, &mapped) ||
        !mapped) {
        // The buffer may exist without a mapping, so it is destroyed here; after a failed creation
        // the handle is null and nothing happens.
        _destroy(vk, ring->buffer, ring->allocation);
        *ring = {};
        // Set after the reset above, which would otherwise clear it.
        ring->unavailable = true;
        logger_log(LOG_WARN, _R_SLOTS_GPU_TAG, "No staging ring: each device upload stages through a buffer of its own");
        return nullptr;
    }
    ring->mapped = (uint8_t *)mapped;
    r_staging_ring_init(&ring->bytes, R_STAGING_RING_BYTES);
    return ring;
}

// Where the upload's bytes wait for their copy: a ring region, else a
// staging buffer of its own. False with nothing made.
bool _slots_gpu_stage(vk_context_t *vk, const void *data, uint64_t size, _staged_copy_t *copy)
{
    void *mapped = nullptr;
    _slots_gpu_ring_t *ring = _slots_gpu_ring_get(vk);
    if (ring) {
        // Regions whose release frame has come are given back first, so this request can use them.
        r_staging_ring_reclaim(&ring->bytes, s_frame);
        uint64_t offset = 0;
        if (r_staging_ring_alloc(&ring->bytes, size, &offset)) {
            copy->staging = ring->buffer;
            // A null allocation marks the bytes as the ring's. The flush, the drop and the error
            // path in r_buffer_upload_device test it before freeing, because destroying the ring's
            // buffer for one copy would break the others.
            copy->staging_alloc = nullptr;
            copy->staging_offset = offset;
            ring->written = true;
            mapped = ring->mapped + offset;
        }
    }
    // Still null when there is no ring or the ring has no room for this size, so the upload gets a
    // buffer of exactly its size.
    if (!mapped) {
        vk_alloc_request_t request = {VK_ALLOC_MAPPED | VK_ALLOC_HOST_SEQUENTIAL | VK_ALLOC_PREFER_HOST,
                                      vk->staging_pool};
        if (!_buffer_create(vk, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, size, &request, &copy->staging,
                            &copy->staging_alloc, &mapped) ||
            !mapped) {
            _destroy(vk, copy->staging, copy->staging_alloc);
            return false;
        }
        copy->staging_offset = 0;
    }
    // A ring region can hold bytes of an earlier upload, so an upload without data is filled with
    // zeros.
    if (data)
        memcpy(mapped, data, (size_t)size);
    else
        memset(mapped, 0, (size_t)size);
    // Ring bytes are made visible once per flush.
    if (copy->staging_alloc)
        vk_alloc_flush(vk->allocator, copy->staging_alloc);
    return true;
}

} // namespace

bool r_buffer_upload(uint32_t usage, const void *data, uint64_t size, VkBuffer *buffer, vk_allocation_t **allocation)
{
    vk_context_t *vk = _gpu_vk();
    // Vulkan does not allow a buffer of size 0, so an empty mesh is refused here and the outputs
    // stay as they were.
    if (!vk || !size || !buffer || !allocation)
        return false;
    vk_alloc_request_t request = {VK_ALLOC_MAPPED | VK_ALLOC_HOST_SEQUENTIAL, nullptr};
    void *mapped = nullptr;
    if (!_buffer_create(vk, usage, size, &request, buffer, allocation, &mapped))
        return false;
    if (!mapped) {
        _destroy(vk, *buffer, *allocation);
        *buffer = VK_NULL_HANDLE;
        *allocation = nullptr;
        return false;
    }
    if (data)
        memcpy(mapped, data, (size_t)size);
    // Host writes to memory that is not coherent reach the device only after a flush.
    vk_alloc_flush(vk->allocator, *allocation);
    return true;
}

// Creates the destination, stages the bytes, then queues the copy; the caller's handles are
// written last. The buffer has no contents until r_uploads_flush has recorded the copy, so draws
// that read it must come after that flush.
bool r_buffer_upload_device(uint32_t usage, const void *data, uint64_t size, VkBuffer *buffer,
                            vk_allocation_t **allocation)
{
    vk_context_t *vk = _gpu_vk();
    if (!vk || !size || !buffer || !allocation)
        return false;
    vk_alloc_request_t device_request = {0, nullptr};
    VkBuffer destination = VK_NULL_HANDLE;
    vk_allocation_t *destination_alloc = nullptr;
    // TRANSFER_DST is added because the buffer is filled by a copy. When it cannot be created, the
    // host-visible path takes over and nothing is queued.
    if (!_buffer_create(vk, usage | VK_BUFFER_USAGE_TRANSFER_DST_BIT, size, &device_request, &destination,
                        &destination_alloc, nullptr))
        return r_buffer_upload(usage, data, size, buffer, allocation);
    _staged_copy_t copy = {};
    copy.destination = destination;
    copy.size = size;
    if (!_slots_gpu_stage(vk, data, size, &copy)) {
        _destroy(vk, destination, destination_alloc);
        return false;
    }
    try {
        // Room in s_pending is taken before the copy is queued, because an allocation failure can
        // still be undone here but not while r_uploads_flush is recording.
        if (copy.staging_alloc)
            _slots_gpu_pending_room(1);
        s_staged.push_back(copy);
    } catch (...) {
        // A ring region stays unused until the next flush gives it back.
        if (copy.staging_alloc)
            _destroy(vk, copy.staging, copy.staging_alloc);
        _destroy(vk, destination, destination_alloc);
        return false;
    }
    // Counted once the copy is in the queue, so a failed push leaves the count matching s_staged.
    if (copy.staging_alloc)
        s_staged_own++;
    *buffer = destination;
    *allocation = destination_alloc;
    return true;
}

// Must be recorded outside a render pass, as Vulkan requires for copies, and ahead of the draws
// that read the new buffers.
void r_uploads_flush(VkCommandBuffer cmd)
{
    if (s_staged.empty())
        return;
    _slots_gpu_ring_t *ring = &s_slots_gpu_ring;
    // One flush of the whole ring covers the regions written since the last one, and has to happen
    // before the command buffer is submitted.
    if (ring->written) {
        vk_context_t *vk = _gpu_vk();
        if (vk)
            vk_alloc_flush(vk->allocator, ring->allocation);
        ring->written = false;
    }
    for (const _staged_copy_t &c : s_staged) {
        VkBufferCopy region = {c.staging_offset, 0, c.size};
        vkCmdCopyBuffer(cmd, c.staging, c.destination, 1, &region);
        // Room was kept when the upload was taken: this cannot fail.
        if (c.staging_alloc) {
            // The reserved place turns into a real entry: the count drops by one as s_pending
            // grows by one, so the total kept by _slots_gpu_pending_room stays the same.
            s_staged_own--;
            s_pending.push_back({c.staging, c.staging_alloc, VK_NULL_HANDLE, nullptr, s_frame + R_DEFER_FRAMES});
        }
    }
    // The ring bytes of these copies are read until the frame has run.
    if (ring->buffer)
        r_staging_ring_mark(&ring->bytes, s_frame + R_DEFER_FRAMES);
    // One global barrier serves the whole batch of copies. It makes them visible to index and
    // vertex attribute reads; a buffer read in another stage would need that stage and access
    // added here.
    VkMemoryBarrier2 barrier = {};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    barrier.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_VERTEX_INPUT_BIT;
    barrier.dstAccessMask = VK_ACCESS_2_INDEX_READ_BIT | VK_ACCESS_2_VERTEX_ATTRIBUTE_READ_BIT;
    VkDependencyInfo dependency = {};
    dependency.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dependency.memoryBarrierCount = 1;
    dependency.pMemoryBarriers = &barrier;
    vkCmdPipelineBarrier2(cmd, &dependency);
    s_staged.clear();
}

// The destinations belong to whoever asked for the uploads and are not destroyed here; those still
// queued stay unfilled.
void r_uploads_drop(void)
{
    vk_context_t *vk = _gpu_vk();
    for (const _staged_copy_t &c : s_staged)
        if (vk && c.staging_alloc)
            _destroy(vk, c.staging, c.staging_alloc);
    s_staged.clear();
    s_staged.shrink_to_fit();
    s_staged_own = 0;
    _slots_gpu_ring_t *ring = &s_slots_gpu_ring;
    if (vk && ring->buffer) {
        // Copies recorded from it may still run.
        r_staging_ring_reclaim(&ring->bytes, s_frame);
        // Marks left after the reclaim belong to flushes of the last few frames, whose copies may
        // still read the ring.
        if (ring->bytes.mark_count)
            vkDeviceWaitIdle(vk->device);
        _destroy(vk, ring->buffer, ring->allocation);
    }
    *ring = {};
}

uint32_t r_uploads_pending(void) { return (uint32_t)s_staged.size(); }

void r_defer_free_pair(VkBuffer a, vk_allocation_t *a_alloc, VkBuffer b, vk_allocation_t *b_alloc)
{
    if (!a && !b)
        return;
    try {
        _slots_gpu_pending_room(1);
        s_pending.push_back({a, a_alloc, b, b_alloc, s_frame + R_DEFER_FRAMES});
    } catch (...) {
        // No room to wait: nothing may still read them once the device is idle.
        vk_context_t *vk = _gpu_vk();
        if (!vk)
            return;
        vkDeviceWaitIdle(vk->device);
        _destroy(vk, a, a_alloc);
        _destroy(vk, b, b_alloc);
    }
}

// With all set, release frames are ignored and there is no wait, so the device must be idle.
// Otherwise the limit counts entries, and a pair counts once.
void r_pending_flush(bool all)
{
    vk_context_t *vk = _gpu_vk();
    if (!vk || s_pending.empty())
        return;
    uint32_t destroyed = 0;
    for (size_t i = 0; i < s_pending.size() && (all || destroyed < R_PENDING_FLUSH_MAX);) {
        const _pending_free_t &p = s_pending[i];
        if (!all && p.release_frame > s_frame) {
            i++;
            continue;
        }
        _destroy(vk, p.a, p.a_alloc);
        _destroy(vk, p.b, p.b_alloc);
        destroyed++;
        // The last entry fills the gap and i stays put, so the moved entry is tested next. With
        // release frames 12, 15, 11 at frame 12, the first goes, 11 takes its place and goes too,
        // and 15 remains. Order in the list means nothing.
        s_pending[i] = s_pending.back();
        s_pending.pop_back();
    }
}

uint32_t r_pending_count(void) { return (uint32_t)s_pending.size(); }

uint64_t r_pending_bytes(void)
{
    uint64_t bytes = 0;
    for (const _pending_free_t &p : s_pending)
        bytes += (p.a_alloc ? vk_alloc_size_get(p.a_alloc) : 0) + (p.b_alloc ? vk_alloc_size_get(p.b_alloc) : 0);
    return bytes;
}
// If this stops being called, neither deferred buffers nor ring regions come due.
void r_gpu_frame_advance(void) { s_frame++; }
uint64_t r_gpu_frame_get(void) { return s_frame; }

bool r_session_gpu_get(r_session_gpu_t *view)
{
    vk_context_t *vk = _gpu_vk();
    // The conditions are tested before the first write, which keeps view untouched on failure.
    if (!view || !vk || !g_renderer.session_running.load() || !r_opaque_pipeline() || !g_model_tables.blocks)
        return false;
    view->vk = vk;
    view->opaque_pipeline = r_opaque_pipeline();
    view->block_layout = r_block_pipeline_layout_get();
    // Chosen by the current frame index, so fetch the view again each frame instead of keeping it.
    view->frame_set = r_frame_desc_set_get(vk->frame_index);
    view->block_models = g_model_tables.blocks;
    view->block_model_count = g_model_tables.block_count;
    view->item_models = g_model_tables.items;
    view->item_model_count = g_model_tables.item_count;
    view->shape_models = g_model_tables.shapes;
    view->shape_model_count = g_model_tables.shape_count;
    return true;
}

VkPipeline r_item_pipeline_get(uint16_t item)
{
    if (!g_materials.count)
        return VK_NULL_HANDLE;
    return g_materials.materials[r_item_material(item)].pipeline;
}
