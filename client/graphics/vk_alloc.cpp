// Device-memory sub-allocator: see vk_alloc.h. Each block keeps its free
// ranges in an ordered map (offset to size), allocates first-fit and merges
// neighbours on free; host-visible blocks stay mapped for their lifetime.
#include "client/graphics/vk_alloc.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "engine/logger.h"

// Backs Vulkan buffers and images with slices of shared device memory. A creator makes the
// resource, reads its memory requirements and passes them to _allocate, which settles the memory
// type, then the block, then the offset; the creator binds the two. Freeing goes back through the
// same records and returns emptied blocks to the driver unless a pool keeps them. Block lists,
// free ranges and heap totals are shared state guarded by the allocator's mutex, and helpers
// ending in _locked leave taking it to their caller.
#define _VK_ALLOC_TAG "Graphics"

// One piece of device memory. Live slices and free ranges together cover it from 0 to size, and no
// two free ranges touch, since a release merges neighbours.
struct _vk_block_t {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint64_t size = 0;
    uint8_t *mapped = nullptr;
    uint32_t type = 0;
    // Null for default blocks, the owner for pool blocks, and the marker value 1 for a dedicated
    // block, so check _is_dedicated before following it.
    vk_pool_t *pool = nullptr;
    uint64_t used = 0;
    uint32_t allocations = 0;
    std::map<uint64_t, uint64_t> free_ranges;
};

struct vk_allocation_t {
    // _allocate sets this for dedicated memory too, where the block belongs to this one allocation
    // and is in no list.
    _vk_block_t *block; // null for a dedicated allocation
    VkDeviceMemory memory;
    uint64_t offset;
    uint64_t size;
    uint8_t *mapped;
    uint32_t type;
};

struct vk_pool_t {
    uint32_t type;
    uint64_t block_size;
    uint32_t min_blocks;
    std::vector<_vk_block_t *> blocks;
};

struct vk_allocator_t {
    VkPhysicalDevice physical;
    VkDevice device;
    VkPhysicalDeviceMemoryProperties props;
    uint64_t granularity;
    std::mutex lock;
    std::vector<_vk_block_t *> blocks[VK_MAX_MEMORY_TYPES]; // default pools
    uint64_t default_block_size[VK_MAX_MEMORY_TYPES];
    std::vector<vk_pool_t *> pools;
    // Indexed by heap, not by memory type: several types can share a heap.
    vk_heap_totals_t heaps[VK_MAX_MEMORY_HEAPS];
};

// Rounds up by division, so 1000 at alignment 256 gives 1255 / 256 * 256 = 1024. Alignments 0 and
// 1 return the value as it is, which also avoids a division by zero.
static uint64_t _align_up(uint64_t value, uint64_t alignment)
{
    return alignment > 1 ? (value + alignment - 1) / alignment * alignment : value;
}

static uint32_t _heap_of(const vk_allocator_t *a, uint32_t type)
{
    return a->props.memoryTypes[type].heapIndex;
}

vk_allocator_t *vk_alloc_create(VkPhysicalDevice physical, VkDevice device)
{
    // The empty parentheses zero the struct, so the heap totals start at 0.
    vk_allocator_t *a = new (std::nothrow) vk_allocator_t();
    if (!a)
        return nullptr;
    a->physical = physical;
    a->device = device;
    vkGetPhysicalDeviceMemoryProperties(physical, &a->props);
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(physical, &properties);
    // Aligning every placement to the granularity keeps linear buffers and
    // optimal images apart without tracking which is which.
    a->granularity = std::max<uint64_t>(1, properties.limits.bufferImageGranularity);
    for (uint32_t t = 0; t < a->props.memoryTypeCount; t++) {
        uint64_t heap = a->props.memoryHeaps[_heap_of(a, t)].size;
        // Heaps above 1 GiB use 256 MiB blocks, smaller ones an eighth of the heap but at least 1
        // MiB: 512 MiB gives 64 MiB, and 4 MiB gives 1 MiB instead of 512 KiB.
        a->default_block_size[t] = heap > (1ull << 30) ? (256ull << 20) : std::max<uint64_t>(heap / 8, 1ull << 20);
    }
    return a;
}

static void _block_free_locked(vk_allocator_t *a, _vk_block_t *block)
{
    if (block->mapped)
        vkUnmapMemory(a->device, block->memory);
    vkFreeMemory(a->device, block->memory, nullptr);
    vk_heap_totals_t *heap = &a->heaps[_heap_of(a, block->type)];
    heap->block_bytes -= block->size;
    heap->block_count--;
    delete block;
}

// Takes no lock, so no other thread may still use the allocator. Null is accepted, and pools that
// were not destroyed before go here with their blocks.
void vk_alloc_destroy(vk_allocator_t *a)
{
    if (!a)
        return;
    uint32_t live = 0;
    for (uint32_t t = 0; t < VK_MAX_MEMORY_TYPES; t++) {
        for (_vk_block_t *block : a->blocks[t]) {
            live += block->allocations;
            _block_free_locked(a, block);
        }
    }
    for (vk_pool_t *pool : a->pools) {
        for (_vk_block_t *block : pool->blocks) {
            live += block->allocations;
            _block_free_locked(a, block);
        }
        delete pool;
    }
    if (live)
        logger_log(LOG_WARN, _VK_ALLOC_TAG, "%u device allocation(s) still alive at allocator shut-down", live);
    delete a;
}

// A type must have every required flag. Then each preferred flag adds 2 and the absence of the
// avoided one adds 1: without flags, device-local memory scores 3 and system memory 1; with
// VK_ALLOC_HOST_SEQUENTIAL and VK_ALLOC_PREFER_HOST, system memory scores 1 and device-local
// memory 0.
uint32_t vk_alloc_memory_type_find(vk_allocator_t *a, uint32_t type_bits, uint32_t flags)
{
    VkMemoryPropertyFlags required = 0, preferred = 0, avoided = 0;
    if (flags & (VK_ALLOC_MAPPED | VK_ALLOC_HOST_SEQUENTIAL | VK_ALLOC_HOST_RANDOM))
        required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    if (flags & VK_ALLOC_HOST_RANDOM)
        preferred |= VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    if (flags & VK_ALLOC_PREFER_HOST)
        avoided |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    else if (!(flags & (VK_ALLOC_HOST_RANDOM | VK_ALLOC_HOST_SEQUENTIAL)))
        preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    uint32_t best = UINT32_MAX;
    int best_score = -1;
    for (uint32_t t = 0; t < a->props.memoryTypeCount; t++) {
        if (!(type_bits & (1u << t)))
            continue;
        VkMemoryPropertyFlags have = a->props.memoryTypes[t].propertyFlags;
        if ((have & required) != required)
            continue;
        int score = __builtin_popcount(have & preferred) * 2 + (have & avoided ? 0 : 1);
        // On a tie the lower index stays; the start value of -1 lets even a score of 0 win.
        if (score > best_score) {
            best_score = score;
            best = t;
        }
    }
    return best;
}

// The block joins the heap totals here but no list, which is left to the caller. A dedicated info
// is chained in only when one resource gets the whole memory.
static _vk_block_t *_block_make_locked(vk_allocator_t *a, uint32_t type, uint64_t size, vk_pool_t *pool,
                                       const VkMemoryDedicatedAllocateInfo *dedicated)
{
    VkMemoryAllocateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    info.pNext = dedicated;
    info.allocationSize = size;
    info.memoryTypeIndex = type;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkResult result = vkAllocateMemory(a->device, &info, nullptr, &memory);
    if (result != VK_SUCCESS) {
        logger_log(LOG_ERROR, _VK_ALLOC_TAG, "Failed to allocate %llu bytes of device memory (type %u, VkResult %d)",
                   (unsigned long long)size, type, (int)result);
        return nullptr;
    }
    _vk_block_t *block = new (std::nothrow) _vk_block_t();
    if (!block) {
        vkFreeMemory(a->device, memory, nullptr);
        return nullptr;
    }
    block->memory = memory;
    block->size = size;
    block->type = type;
    block->pool = pool;
    if (a->props.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
        void *mapped = nullptr;
        // Vulkan allows one mapping of a memory object at a time, so the whole block is mapped
        // once and slices derive their pointers from it. If mapping fails the block is still used,
        // with a null pointer.
        if (vkMapMemory(a->device, memory, 0, VK_WHOLE_SIZE, 0, &mapped) == VK_SUCCESS)
            block->mapped = (uint8_t *)mapped;
    }
    block->free_ranges[0] = size;
    vk_heap_totals_t *heap = &a->heaps[_heap_of(a, type)];
    heap->block_bytes += size;
    heap->block_count++;
    return block;
}

// First fit by lowest offset. With 100 to 1000 free, 200 bytes at alignment 256 land at 256, and
// 100 to 256 and 456 to 1000 stay free.
static bool _block_place_locked(_vk_block_t *block, uint64_t size, uint64_t alignment, uint64_t *out_offset)
{
    for (auto it = block->free_ranges.begin(); it != block->free_ranges.end(); ++it) {
        uint64_t start = it->first, length = it->second;
        uint64_t at = _align_up(start, alignment);
        if (at + size > start + length)
            continue;
        // Erase before inserting: the leading remainder reuses the key start, so erasing later
        // would remove it.
        block->free_ranges.erase(it);
        if (at > start)
            block->free_ranges[start] = at - start;
        if (at + size < start + length)
            block->free_ranges[at + size] = start + length - (at + size);
        *out_offset = at;
        return true;
    }
    return false;
}

// With 0 to 100 and 300 to 500 free, releasing 200 bytes at 100 first absorbs the range behind it,
// giving size 400, and then grows the range in front to 0 to 500.
static void _block_release_locked(_vk_block_t *block, uint64_t offset, uint64_t size)
{
    auto next = block->free_ranges.lower_bound(offset);
    if (next != block->free_ranges.end() && offset + size == next->first) {
        size += next->second;
        next = block->free_ranges.erase(next);
    }
    if (next != block->free_ranges.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == offset) {
            prev->second += size;
            return;
        }
    }
    block->free_ranges[offset] = size;
}

static vk_allocation_t *_allocate(vk_allocator_t *a, const VkMemoryRequirements *req, const vk_alloc_request_t *r,
                                  const VkMemoryDedicatedAllocateInfo *dedicated_info)
{
    uint32_t flags = r ? r->flags : 0;
    vk_pool_t *pool = r ? r->pool : nullptr;
    uint32_t type = pool ? pool->type : vk_alloc_memory_type_find(a, req->memoryTypeBits, flags);
    // The first test must come first, since shifting by UINT32_MAX is undefined. The second
    // rejects a pool whose memory type the resource cannot use.
    if (type == UINT32_MAX || !(req->memoryTypeBits & (1u << type))) {
        logger_log(LOG_ERROR, _VK_ALLOC_TAG, "No memory type fits the resource (bits 0x%x, flags 0x%x)", req->memoryTypeBits,
                   flags);
        return nullptr;
    }
    vk_allocation_t *allocation = new (std::nothrow) vk_allocation_t();
    if (!allocation)
        return nullptr;
    allocation->size = req->size;
    allocation->type = type;
    std::lock_guard<std::mutex> guard(a->lock);
    uint64_t block_size = pool ? pool->block_size : a->default_block_size[type];
    // With 256 MiB default blocks, a request above 128 MiB gets its own memory; in a pool only one
    // larger than a whole block does, unless the flag asks for it.
    bool dedicated = (flags & VK_ALLOC_DEDICATED) || (!pool && req->size > block_size / 2) || req->size > block_size;
    vk_heap_totals_t *heap = &a->heaps[_heap_of(a, type)];
    if (dedicated) {
        _vk_block_t *block = _block_make_locked(a, type, req->size, nullptr, dedicated_info);
        if (!block) {
            delete allocation;
            return nullptr;
        }
        // The dedicated memory is the allocation: the record keeps the block
        // only to unmap and free it.
        allocation->block = nullptr;
        allocation->memory = block->memory;
        allocation->offset = 0;
        allocation->mapped = block->mapped;
        block->allocations = 1;
        block->used = req->size;
        heap->used_bytes += req->size;
        heap->allocation_count++;
        allocation->block = block;
        block->pool = (vk_pool_t *)(uintptr_t)1; // marks the dedicated kind
        return allocation;
    }
    std::vector<_vk_block_t *> &blocks = pool ? pool->blocks : a->blocks[type];
    uint64_t alignment = std::max<uint64_t>(req->alignment, a->granularity);
    uint64_t offset = 0;
    _vk_block_t *chosen = nullptr;
    for (_vk_block_t *block : blocks) {
        // The subtraction only rules blocks out cheaply: enough free bytes can still be split up
        // or lost to alignment, so the placement decides.
        if (block->size - block->used >= req->size && _block_place_locked(block, req->size, alignment, &offset)) {
            chosen = block;
            break;
        }
    }
    if (!chosen) {
        chosen = _block_make_locked(a, type, block_size, pool, nullptr);
        // Offset 0 meets any alignment and the size is at most block_size here, so an empty block
        // fits the request.
        if (!chosen || !_block_place_locked(chosen, req->size, alignment, &offset)) {
            if (chosen)
                _block_free_locked(a, chosen);
            delete allocation;
            return nullptr;
        }
        blocks.push_back(chosen);
    }
    chosen->used += req->size;
    chosen->allocations++;
    heap->used_bytes += req->size;
    heap->allocation_count++;
    allocation->block = chosen;
    allocation->memory = chosen->memory;
    allocation->offset = offset;
    allocation->mapped = chosen->mapped ? chosen->mapped + offset : nullptr;
    return allocation;
}

static bool _is_dedicated(const vk_allocation_t *allocation)
{
    return allocation->block && allocation->block->pool == (vk_pool_t *)(uintptr_t)1;
}

// Accepts null, so a creator can call it after a failed _allocate. The handle is invalid
// afterwards.
static void _free(vk_allocator_t *a, vk_allocation_t *allocation)
{
    if (!allocation)
        return;
    std::lock_guard<std::mutex> guard(a->lock);
    vk_heap_totals_t *heap = &a->heaps[_heap_of(a, allocation->type)];
    heap->used_bytes -= allocation->size;
    heap->allocation_count--;
    _vk_block_t *block = allocation->block;
    if (_is_dedicated(allocation)) {
        _block_free_locked(a, block);
        delete allocation;
        return;
    }
    _block_release_locked(block, allocation->offset, allocation->size);
    block->used -= allocation->size;
    block->allocations--;
    delete allocation;
    if (block->allocations)
        return;
    vk_pool_t *pool = block->pool;
    std::vector<_vk_block_t *> &blocks = pool ? pool->blocks : a->blocks[block->type];
    // With min_blocks 1, an emptied block is freed while another exists, and the last one is kept
    // for reuse.
    if (pool && blocks.size() <= pool->min_blocks)
        return;
    // Leave the list first, or the next _allocate would search a deleted block.
    blocks.erase(std::find(blocks.begin(), blocks.end(), block));
    _block_free_locked(a, block);
}

// Allocates all min_blocks at once, so a shortage of memory shows here; with 0 the pool starts
// empty and grows on demand.
vk_pool_t *vk_alloc_pool_create(vk_allocator_t *a, uint32_t memory_type, uint64_t block_size, uint32_t min_blocks)
{
    if (!a || memory_type >= a->props.memoryTypeCount || block_size == 0)
        return nullptr;
    vk_pool_t *pool = new (std::nothrow) vk_pool_t();
    if (!pool)
        return nullptr;
    pool->type = memory_type;
    pool->block_size = block_size;
    pool->min_blocks = min_blocks;
    std::lock_guard<std::mutex> guard(a->lock);
    for (uint32_t i = 0; i < min_blocks; i++) {
        _vk_block_t *block = _block_make_locked(a, memory_type, block_size, pool, nullptr);
        if (!block) {
            for (_vk_block_t *made : pool->blocks)
                _block_free_locked(a, made);
            delete pool;
            return nullptr;
        }
        pool->blocks.push_back(block);
    }
    a->pools.push_back(pool);
    return pool;
}

// The pool's allocations have to be freed first, since their records point at the blocks deleted
// here.
void vk_alloc_pool_destroy(vk_allocator_t *a, vk_pool_t *pool)
{
    if (!a || !pool)
        return;
    std::lock_guard<std::mutex> guard(a->lock);
    for (_vk_block_t *block : pool->blocks) {
        if (block->allocations)
            logger_log(LOG_WARN, _VK_ALLOC_TAG, "A pool block still holds %u allocation(s) at pool destruction",
                       block->allocations);
        _block_free_locked(a, block);
    }
    a->pools.erase(std::find(a->pools.begin(), a->pools.end(), pool));
    delete pool;
}

// Outputs are cleared first, so they read null after a failure. out_mapped may be null itself, and
// receives a pointer whenever the block is mapped, whether or not VK_ALLOC_MAPPED was set.
bool vk_alloc_buffer_create(vk_allocator_t *a, const VkBufferCreateInfo *info, const vk_alloc_request_t *request,
                            VkBuffer *out_buffer, vk_allocation_t **out_allocation, void **out_mapped)
{
    *out_buffer = VK_NULL_HANDLE;
    *out_allocation = nullptr;
    if (out_mapped)
        *out_mapped = nullptr;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkResult result = vkCreateBuffer(a->device, info, nullptr, &buffer);
    if (result != VK_SUCCESS) {
        logger_log(LOG_ERROR, _VK_ALLOC_TAG, "Failed to create a buffer of %llu bytes (VkResult %d)",
                   (unsigned long long)info->size, (int)result);
        return false;
    }
    VkMemoryRequirements req{};
    vkGetBufferMemoryRequirements(a->device, buffer, &req);
    VkMemoryDedicatedAllocateInfo dedicated{};
    dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
    dedicated.buffer = buffer;
    vk_allocation_t *allocation = _allocate(a, &req, request, &dedicated);
    // One path undoes both failures: _free ignores null, and the buffer exists either way.
    if (!allocation || vkBindBufferMemory(a->device, buffer, allocation->memory, allocation->offset) != VK_SUCCESS) {
        _free(a, allocation);
        vkDestroyBuffer(a->device, buffer, nullptr);
        return false;
    }
    *out_buffer = buffer;
    *out_allocation = allocation;
    if (out_mapped)
        *out_mapped = allocation->mapped;
    return true;
}

// The device must have finished with the buffer. It goes before its memory, as another thread can
// be given the freed range at once.
void vk_alloc_buffer_destroy(vk_allocator_t *a, VkBuffer buffer, vk_allocation_t *allocation)
{
    if (!a)
        return;
    if (buffer)
        vkDestroyBuffer(a->device, buffer, nullptr);
    _free(a, allocation);
}

// Runs the same steps as vk_alloc_buffer_create, without a mapped pointer.
bool vk_alloc_image_create(vk_allocator_t *a, const VkImageCreateInfo *info, const vk_alloc_request_t *request,
                           VkImage *out_image, vk_allocation_t **out_allocation)
{
    *out_image = VK_NULL_HANDLE;
    *out_allocation = nullptr;
    VkImage image = VK_NULL_HANDLE;
    VkResult result = vkCreateImage(a->device, info, nullptr, &image);
    if (result != VK_SUCCESS) {
        logger_log(LOG_ERROR, _VK_ALLOC_TAG, "Failed to create a %ux%u image (VkResult %d)", info->extent.width,
                   info->extent.height, (int)result);
        return false;
    }
    VkMemoryRequirements req{};
    vkGetImageMemoryRequirements(a->device, image, &req);
    VkMemoryDedicatedAllocateInfo dedicated{};
    dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
    dedicated.image = image;
    vk_allocation_t *allocation = _allocate(a, &req, request, &dedicated);
    if (!allocation || vkBindImageMemory(a->device, image, allocation->memory, allocation->offset) != VK_SUCCESS) {
        _free(a, allocation);
        vkDestroyImage(a->device, image, nullptr);
        return false;
    }
    *out_image = image;
    *out_allocation = allocation;
    return true;
}

void vk_alloc_image_destroy(vk_allocator_t *a, VkImage image, vk_allocation_t *allocation)
{
    if (!a)
        return;
    if (image)
        vkDestroyImage(a->device, image, nullptr);
    _free(a, allocation);
}

static void _sync(vk_allocator_t *a, vk_allocation_t *allocation, bool invalidate)
{
    if (!a || !allocation || !allocation->mapped)
        return;
    if (a->props.memoryTypes[allocation->type].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)
        return;
    VkMappedMemoryRange range{};
    range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
    range.memory = allocation->memory;
    // Synced ranges must align to nonCoherentAtomSize, which a slice may not; offset 0 with
    // VK_WHOLE_SIZE always does, at the price of covering the neighbours too.
    range.offset = 0;
    range.size = VK_WHOLE_SIZE;
    if (invalidate)
        vkInvalidateMappedMemoryRanges(a->device, 1, &range);
    else
        vkFlushMappedMemoryRanges(a->device, 1, &range);
}

void vk_alloc_invalidate(vk_allocator_t *a, vk_allocation_t *allocation)
{
    _sync(a, allocation, true);
}

void vk_alloc_flush(vk_allocator_t *a, vk_allocation_t *allocation)
{
    _sync(a, allocation, false);
}

uint64_t vk_alloc_size_get(const vk_allocation_t *allocation)
{
    return allocation ? allocation->size : 0;
}

// Null gives UINT32_MAX because 0 is a valid type.
uint32_t vk_alloc_memory_type_get(const vk_allocation_t *allocation)
{
    return allocation ? allocation->type : UINT32_MAX;
}

bool vk_alloc_dedicated_get(const vk_allocation_t *allocation)
{
    return allocation && _is_dedicated(allocation);
}

// Returns the full heap count even when max is smaller: 3 heaps with max 2 write two entries and
// return 3.
uint32_t vk_alloc_heap_totals_get(vk_allocator_t *a, vk_heap_totals_t *out, uint32_t max)
{
    if (!a)
        return 0;
    std::lock_guard<std::mutex> guard(a->lock);
    uint32_t count = a->props.memoryHeapCount;
    for (uint32_t h = 0; h < count && h < max; h++)
        out[h] = a->heaps[h];
    return count;
}
