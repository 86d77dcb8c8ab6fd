// Render session: everything built from one server's assets for one
// dimension (worker pools, baked models, textures, pipelines, materials, sky
// and effects, the remote-player box) and the placement of camera and
// player. The frame driver begins it once the client is in game and the
// dimension's configuration has arrived, and ends it when the client leaves,
// the dimension changes or "graphics.msaa" asks for another sample count.
// Main thread only.
#pragma once

#include <cstdint>

struct vk_context_t;
struct thread_pool_t;

// The device half of a session. The real one builds through the graphics
// front's Vulkan context; headless tests install one without a device.
struct r_session_ops_t {
    // The context the session draws with; NULL: no session can start.
    vk_context_t *(*context)(void);
    // The device steps of a start, after the pools exist; false when a
    // required one failed (what it made is released again).
    bool (*build)(vk_context_t *vk);
    // Streaming and mesh installs over the session's pools and store.
    void (*stream_begin)(thread_pool_t *pool_a, thread_pool_t *pool_c);
    // The device steps of an end, after the device is idle: slots, uploads,
    // pipelines, textures, effects, models.
    void (*release)(vk_context_t *vk);
};

// NULL restores the real ones.
void r_session_ops_set(const r_session_ops_t *ops);
// Placement only: no device, no pools' meshing, no streaming.
extern const r_session_ops_t r_session_headless_ops;

// Pool sizes for hardware threads: n = max(threads, 3) - 1, A gets n - n/2,
// B n/2, C one.
void r_session_pool_sizes(uint32_t hardware_threads, uint32_t out[3]);

// Whether the dimension a start would use has its configuration published.
bool r_session_can_begin(void);
// True when the session is active (also when it already was).
bool r_session_begin(void);
// Nothing when no session is active.
void r_session_end(void);
// Ends a running session and begins one: at the server's spawn (the resume
// record is dropped) or where the last one left off.
bool r_session_restart(bool at_spawn);

// The session's pools; NULL outside a session.
thread_pool_t *r_session_pool_get(uint32_t which); // 0 A, 1 B, 2 C
thread_pool_t *r_lod_pool_get(void);

// The remote-player box mesh (Vulkan handles as opaque pointers), index
// count 0 without one.
struct r_remote_box_t {
    void *vertex_buffer, *vertex_alloc;
    void *index_buffer, *index_alloc;
    void *position_buffer, *position_alloc;
    uint32_t index_count;
};
const r_remote_box_t *r_remote_box_get(void);

// Renderer queries: the frame's GPU figures, once a frame.
void r_gpu_stats_publish(void);
// The memory readout, gathered on the main thread once a frame.
void r_memory_stats_publish(void);
// Light volumes the block-light query computed so far (its cache misses).
uint64_t r_block_light_computes(void);
// Forgets the block-light query's cached cell (session start and end).
void r_block_light_reset(void);
