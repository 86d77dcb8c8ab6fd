// Device-memory sub-allocator: places buffers and images into large blocks of
// device memory per memory type, so the client makes few vkAllocateMemory
// calls. Custom pools (the 128 MiB staging pool) keep their blocks; images that
// ask for it get memory of their own. Thread-safe: one mutex guards the blocks,
// so any thread may create and destroy through one allocator.
#pragma once

#include <volk.h>

#include <cstdint>

struct vk_allocator_t;
struct vk_pool_t;
struct vk_allocation_t;

enum {
    VK_ALLOC_MAPPED = 1u << 0,           // keep the memory mapped; the pointer is handed out
    VK_ALLOC_HOST_SEQUENTIAL = 1u << 1,  // host writes in order (staging, uploads)
    VK_ALLOC_HOST_RANDOM = 1u << 2,      // host reads (read-back)
    VK_ALLOC_PREFER_HOST = 1u << 3,      // host memory over device-local memory
    VK_ALLOC_DEDICATED = 1u << 4,        // memory of its own, never shared
};

// What a caller asks for: usage flags above and an optional pool (then the
// pool's memory type is used whatever the flags prefer).
struct vk_alloc_request_t {
    uint32_t flags;
    vk_pool_t *pool;
};

// Per memory heap: device memory held in blocks and dedicated allocations,
// and the bytes of it in use by live allocations.
struct vk_heap_totals_t {
    uint64_t block_bytes;
    uint64_t used_bytes;
    uint32_t block_count;
    uint32_t allocation_count;
};

vk_allocator_t *vk_alloc_create(VkPhysicalDevice physical, VkDevice device);
// Frees every block; allocations still alive are reported once as a warning.
void vk_alloc_destroy(vk_allocator_t *allocator);

// The memory type for the requirement bits and flags, or UINT32_MAX.
uint32_t vk_alloc_memory_type_find(vk_allocator_t *allocator, uint32_t type_bits, uint32_t flags);
// A pool on one memory type with blocks of block_size bytes, at least
// min_blocks kept. NULL on failure.
vk_pool_t *vk_alloc_pool_create(vk_allocator_t *allocator, uint32_t memory_type, uint64_t block_size,
                                uint32_t min_blocks);
void vk_alloc_pool_destroy(vk_allocator_t *allocator, vk_pool_t *pool);

// Creates the buffer and binds memory to it. False with nothing made on failure.
bool vk_alloc_buffer_create(vk_allocator_t *allocator, const VkBufferCreateInfo *info,
                            const vk_alloc_request_t *request, VkBuffer *out_buffer,
                            vk_allocation_t **out_allocation, void **out_mapped);
void vk_alloc_buffer_destroy(vk_allocator_t *allocator, VkBuffer buffer, vk_allocation_t *allocation);
bool vk_alloc_image_create(vk_allocator_t *allocator, const VkImageCreateInfo *info, const vk_alloc_request_t *request,
                           VkImage *out_image, vk_allocation_t **out_allocation);
void vk_alloc_image_destroy(vk_allocator_t *allocator, VkImage image, vk_allocation_t *allocation);

// Makes device writes visible to host reads (non-coherent memory only).
void vk_alloc_invalidate(vk_allocator_t *allocator, vk_allocation_t *allocation);
// Makes host writes visible to the device (non-coherent memory only).
void vk_alloc_flush(vk_allocator_t *allocator, vk_allocation_t *allocation);

uint64_t vk_alloc_size_get(const vk_allocation_t *allocation);
uint32_t vk_alloc_memory_type_get(const vk_allocation_t *allocation);
bool vk_alloc_dedicated_get(const vk_allocation_t *allocation);
// Copies the totals of each heap (at most max entries); returns the heap count.
uint32_t vk_alloc_heap_totals_get(vk_allocator_t *allocator, vk_heap_totals_t *out, uint32_t max);
