// Far terrain on screen: the per-session state that turns arriving chunks,
// server height summaries and saved records into LOD records on the
// far-terrain pool, keeps one slot per chunk position around the camera with
// the level it should show, meshes and installs those slots, and sorts their
// draws into one bucket per render material for the scene passes. The render
// session starts and ends it; the frame driver runs r_lod_update once a frame
// and the scene culling r_lod_draw_prepare after it. Main thread except the
// hooks and jobs named below.
#pragma once

#include <volk.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/threads.h"
#include "render/lod/lod.h"
#include "render/lod/lod_disk.h"
#include "render/mesh/mesher.h"
#include "render/world/r_cull.h"

struct vk_allocation_t;
struct thread_pool_t;
struct packet_height_region_data_t;
struct client_chunk_pos_t;
struct r_session_gpu_t;
struct model_baked_t;

#define R_LOD_DISTANCE_MAX 64
#define R_LOD_DRAWS_MAX 8
#define R_LOD_BUCKETS 32
#define R_LOD_ARRIVALS_PER_FRAME 16
#define R_LOD_SUBMITS_PER_FRAME 16
#define R_LOD_INSTALLS 8
#define R_LOD_INSTALLS_LOADING 32
#define R_LOD_JOBS_PER_THREAD 4
#define R_LOD_REQUESTS_PER_FRAME 16
#define R_LOD_REQUESTS_PER_SECOND 256
#define R_LOD_HEIGHT_JOBS_MAX 32
#define R_LOD_REASK_MS 10000ull
#define R_LOD_DEFER_MS 30000ull
#define R_LOD_WALK_STEPS 1024
#define R_LOD_LOAD_SLOTS 32
#define R_LOD_KEYS_FIRST 4096u
#define R_LOD_KEYS_MAX 262144u
// Half the diagonal of a chunk.
#define R_LOD_CHUNK_RADIUS 55.425625f

struct r_lod_done_t {
    uint16_t dim;
    int32_t x, y, z;
    uint8_t synthetic;
    uint8_t column_done; // a whole column of height summaries; y is 0
};

struct r_lod_draw_t {
    uint16_t bucket;
    VkBuffer vertex_buffer;
    vk_allocation_t *vertex_alloc;
    VkBuffer index_buffer;
    vk_allocation_t *index_alloc;
    uint32_t index_count;
};

struct r_lod_slot_t {
    int32_t x, y, z;
    uint16_t dim;
    uint8_t shown, wanted;
    uint8_t dirty, in_flight;
    uint8_t synthetic;
    uint8_t visible;
    float dist2;
    uint8_t draw_count;
    r_lod_draw_t draws[R_LOD_DRAWS_MAX];
};

struct r_lod_mesh_job_t {
    int32_t x, y, z;
    uint16_t dim;
    uint8_t level;
    uint8_t result;
    lod_chunk_t *record;
    lod_chunk_t *neighbours[6];
    const model_baked_t *models;
    uint32_t model_count;
    const uint16_t *material_map;
    uint8_t tint_slot;
    mesh_stream_t streams[MESH_MATERIALS];
    r_lod_mesh_job_t *next;
};

struct r_lod_stats_t {
    lod_cache_stats_t cache;
    uint32_t pending;
    uint32_t downsampling;
    uint32_t slots;
    uint32_t meshing;
    uint32_t drawn;
    uint32_t seeding;
    uint32_t disk_loaded, height_made; // this session so far
};

struct r_lod_bucket_item_t {
    uint32_t slot;
    uint8_t draw;
};

struct r_lod_load_slot_t {
    uint16_t dim;
    int32_t x, y, z;
    std::atomic<uint8_t> busy;
};

// The device and network side, replaced by headless tests.
struct r_lod_ops_t {
    bool (*upload)(uint32_t usage, const void *data, uint64_t size, VkBuffer *buffer, vk_allocation_t **allocation);
    void (*free_pair)(VkBuffer a, vk_allocation_t *a_alloc, VkBuffer b, vk_allocation_t *b_alloc);
    // Fills the session's model tables; false while meshes cannot be drawn.
    bool (*gpu_get)(r_session_gpu_t *view);
    bool (*height_request)(uint16_t dim, int32_t x, int32_t z);
    uint8_t (*tint_slot)(double x, double z);
    uint8_t (*near_ready)(const int32_t pos[3]);
};
// NULL restores the real ones.
void r_lod_ops_set(const r_lod_ops_t *ops);
const r_lod_ops_t *rl_ops(void);
// The far-terrain pool the hooks submit to; NULL restores r_lod_pool_get.
void r_lod_pool_fn_set(thread_pool_t *(*fn)(void));
thread_pool_t *rl_pool(void);

struct r_lod_state_t {
    std::atomic<uint8_t> active; // also read by the network worker's hooks
    lod_cache_t *cache;
    uint8_t disk;
    thread_mutex_t done_mutex;
    std::vector<r_lod_done_t> pending; // arrivals: only dim and position
    std::vector<r_lod_done_t> done;
    std::atomic<int32_t> ds_in_flight, height_in_flight, mesh_in_flight;
    // Records this session took from the disk cache, made from height
    // summaries and saved: the session's end reports them.
    std::atomic<uint32_t> disk_loaded, height_made, disk_saved;
    std::vector<r_lod_slot_t> slots;
    std::vector<uint32_t> index; // slot number + 1, 0 empty
    thread_mutex_t mesh_mutex;
    r_lod_mesh_job_t *finished;
    int32_t distance; // D of the last update
    uint16_t dim;     // dimension of the last update

    // Drawing.
    r_frustum_t frustum;
    float camera[3];
    std::vector<uint32_t> order;
    uint32_t order_count;
    std::vector<r_lod_bucket_item_t> items;
    uint32_t starts[R_LOD_BUCKETS + 1];
    float floor_y;
    uint8_t floor_valid;
    uint8_t tint_heightmap, tint_level;

    // Height summaries.
    std::vector<uint64_t> col_key, col_due;
    std::vector<uint8_t> col_state;
    uint32_t col_count;
    uint16_t col_dim;
    int32_t walk_x, walk_z;
    uint8_t col_valid;
    std::vector<uint64_t> urgent;
    int32_t ring, ring_k;
    uint64_t walk_end_ms, window_ms;
    uint32_t window_sent;

    // Disk seeding.
    std::vector<lod_disk_key_t> keys;
    uint32_t key_count;
    int32_t key_center[3];
    uint16_t key_dim;
    uint8_t keys_valid, keys_overflow;
    r_lod_load_slot_t loads[R_LOD_LOAD_SLOTS];
    int32_t nearest_disk; // M of the last update
};

extern r_lod_state_t g_r_lod;

// --- Session (main thread) -------------------------------------------------

// True when far terrain is (or already was) active.
bool r_lod_session_begin(void);
void r_lod_hooks_detach(void);
// Call after the far-terrain pool is gone: frees every job, slot, list and
// table, closes the disk cache and destroys the LOD cache.
void r_lod_session_end(void);
// Once a frame; b is the full-detail radius in chunks.
void r_lod_update(const int32_t camera_chunk[3], uint16_t dimension, int32_t b);
// The same over a given pool (tests).
void rl_update(thread_pool_t *pool, const int32_t camera_chunk[3], uint16_t dimension, int32_t b);
void r_lod_stats_get(r_lod_stats_t *out);

// --- Hooks -------------------------------------------------------------------

// Network worker.
void rl_chunk_added(uint16_t dim, const client_chunk_pos_t *pos, void *user);
// Main thread, before the chunk leaves the client's store.
void rl_chunk_release(uint16_t dim, const client_chunk_pos_t *pos, void *user);
// Network worker.
void rl_height_data(const packet_height_region_data_t *region, void *user);

// --- Scheduling parts --------------------------------------------------------

// Level of detail for a slot at Chebyshev distance u, full-detail radius b.
uint8_t rl_level_of(int32_t u, int32_t b);
// The level a slot showing `shown` wants at distances t (x and z) and u (x, y
// and z), with hysteresis, 0 past d.
uint8_t rl_level_plan(uint8_t shown, int32_t t, int32_t u, int32_t b, int32_t d);
// False when the pool is busy (try later); true also when there was nothing to do.
bool rl_ds_submit(thread_pool_t *pool, uint16_t dim, int32_t x, int32_t y, int32_t z);
// Slot number of a position, or -1.
int32_t rl_slot_find(uint16_t dim, int32_t x, int32_t y, int32_t z);
// Slot number (made when absent), or -1 without memory.
int32_t rl_slot_ensure(uint16_t dim, int32_t x, int32_t y, int32_t z);
void rl_slot_remove(uint32_t slot);
void rl_slot_draws_free(r_lod_slot_t *slot);
// Worker: builds the job's mesh and puts it on the finished list.
void _r_lod_mesh_run(void *job);
void rl_mesh_job_free(r_lod_mesh_job_t *job);
// Installs at most max finished jobs; returns how many were taken.
uint32_t rl_install(uint32_t max);
void rl_done_push(const r_lod_done_t &entry);

// --- Height summaries and disk seeding ---------------------------------------

#define RL_COL_FREE 0
#define RL_COL_KNOWN 1
#define RL_COL_DEFERRED 2
#define RL_NEVER UINT64_MAX

uint64_t rl_col_due(int32_t x, int32_t z);
uint8_t rl_col_state(int32_t x, int32_t z);
void rl_col_mark(int32_t x, int32_t z, uint64_t due, bool deferred);
bool rl_col_undefer(int32_t x, int32_t z);
void rl_col_seen_clear(void);
// Binds the table to the dimension (cleared on a change) and restarts the
// walk when the camera column moved.
void rl_col_bind(const int32_t camera_chunk[3], uint16_t dim);
void rl_col_delete(int32_t x, int32_t z);
void rl_urgent_push(int32_t x, int32_t z);
bool rl_entry_shows_surface(uint16_t dim, int32_t x, int32_t y, int32_t z);
void rl_cache_dropped(uint16_t dim, const int32_t pos[3], uint8_t synthetic, void *user);
bool rl_ring_pos(int32_t cx, int32_t cz, int32_t r, int32_t k, int32_t out[2]);
// Worker: the copied record becomes synthetic records and a column-done entry.
void _r_lod_height_run(void *record);
// The chunk-y range of a height record's ground; false when no column has ground.
bool rl_height_chunk_range(const lod_height_column_t *columns, uint32_t count, int32_t *bottom, int32_t *top);
// The frame's requests; now in monotonic ms.
void rl_heights_request(const int32_t camera_chunk[3], uint16_t dim, int32_t d, uint64_t now);
// The frame's disk loads; returns M, the nearest pending disk distance.
int32_t rl_seed(thread_pool_t *pool, const int32_t camera_chunk[3], uint16_t dim, int32_t d, uint64_t now);
void rl_load_run(void *slot);
void rl_height_state_free(void);

// --- Drawing (main thread) ----------------------------------------------------

void r_lod_draw_prepare(const float view_proj[16], const float camera[3], const int32_t camera_chunk[3], int32_t a,
                        uint8_t open_sides);
void r_lod_draw_hide(void);
bool r_lod_material_drawn(uint32_t material);
void r_lod_opaque_draw(VkCommandBuffer cmd, VkPipelineLayout layout, uint32_t material, const void *push, float flags);
void r_lod_translucent_draw(VkCommandBuffer cmd, VkPipelineLayout layout, uint32_t material, const void *push,
                            float flags);
float r_lod_far_plane(void);
bool r_lod_floor_y_get(float *out);
// The flags value a slot's draws carry.
float rl_draw_flags(const r_lod_slot_t *slot, float flags, bool tint_heightmap, bool tint_level);
void rl_draw_state_free(void);
