// GPU buffers of the near terrain and other drawn geometry: host-visible
// buffers filled at once, device-local buffers filled through staging copies
// recorded at the start of the next pre-pass (their bytes wait in one
// persistent staging ring, or in a staging buffer of their own when the ring
// is full), and the queue that destroys
// buffers three frames after their last use, since frames recorded earlier
// may still read them. Main thread only.
#pragma once

#include <volk.h>

#include <cstdint>

struct vk_allocation_t;

// Frames a queued buffer outlives its queueing.
#define R_DEFER_FRAMES 3
// Destructions per r_pending_flush(false), so a backlog drains over frames.
#define R_PENDING_FLUSH_MAX 128
// The staging ring, taken from the context's staging pool: several frames of
// near-terrain meshes, while the rest of the pool's block stays for textures.
#define R_STAGING_RING_BYTES (64ull << 20)

// A mapped host-visible buffer holding a copy of data. False with nothing left behind.
bool r_buffer_upload(uint32_t usage, const void *data, uint64_t size, VkBuffer *buffer, vk_allocation_t **allocation);
// A device-local buffer whose filling is recorded by the next r_uploads_flush
// (data is copied before the call returns); a host-visible one as above when
// device memory cannot be had. False with nothing left behind.
bool r_buffer_upload_device(uint32_t usage, const void *data, uint64_t size, VkBuffer *buffer,
                            vk_allocation_t **allocation);
// Records the staged copies and one barrier before vertex input; their
// staging bytes are freed three frames later.
void r_uploads_flush(VkCommandBuffer cmd);
// Destroys the staging buffers without recording their copies, and the
// staging ring (after waiting for the device when recorded copies may still
// read it).
void r_uploads_drop(void);
uint32_t r_uploads_pending(void);

// Destroys up to two buffers (either may be null) three frames from now.
void r_defer_free_pair(VkBuffer a, vk_allocation_t *a_alloc, VkBuffer b, vk_allocation_t *b_alloc);
// Destroys the due entries (at most R_PENDING_FLUSH_MAX), or all of them.
void r_pending_flush(bool all);
uint32_t r_pending_count(void);
// The allocation sizes of the queued buffers.
uint64_t r_pending_bytes(void);

struct vk_context_t;
struct model_baked_t;

// What previews and far terrain draw with during a session.
struct r_session_gpu_t {
    vk_context_t *vk;
    VkPipeline opaque_pipeline;
    VkPipelineLayout block_layout;
    VkDescriptorSet frame_set; // of the current frame in flight
    model_baked_t *block_models;
    uint32_t block_model_count;
    model_baked_t *item_models;
    uint32_t item_model_count;
    model_baked_t *shape_models;
    uint32_t shape_model_count;
};

// Fills view and returns true while a session runs with its opaque pipeline
// and block models; false (view untouched) otherwise.
bool r_session_gpu_get(r_session_gpu_t *view);
// The pipeline of the item's render material; NULL without materials.
VkPipeline r_item_pipeline_get(uint16_t item);

// The frame clock of the deferred frees: the frame driver advances it once
// per frame before r_pending_flush(false).
void r_gpu_frame_advance(void);
uint64_t r_gpu_frame_get(void);
