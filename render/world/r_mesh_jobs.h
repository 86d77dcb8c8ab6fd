// Mesh jobs: one near chunk meshed off the main thread from immutable
// snapshots, whole on one worker or split into a light task and one task per
// dirty brick; the fresh bricks merged with the slot's cached ones into one
// vertex and index array per render material; finished jobs reaped on the
// main thread within a per-frame install budget, and the mesher statistics
// with their drain report.
#pragma once

#include <cstdint>

#include "render/mesh/mesher.h"
#include "render/mesh/mesher_solid.h"

struct chunk_t;
struct chunk_snapshot_t;
struct model_baked_t;
struct physics_params_t;
struct thread_pool_t;

// Position and motion word of one merged vertex (the shadow pass's stream).
struct r_vertex_position_t {
    float pos[3];
    uint32_t motion;
};
static_assert(sizeof(r_vertex_position_t) == 16, "position stride");

struct r_mesh_merged_t {
    block_vertex_t *vertices; // owned
    uint32_t vertex_count;
    uint32_t *indices; // owned
    uint32_t index_count;
};

struct r_mesh_job_t {
    int32_t x, y, z;
    chunk_t *chunks[27];                // read-only views of the snapshots; NULL absent
    chunk_snapshot_t *snapshots[27];    // one reference each
    uint8_t ao;
    uint8_t urgent;
    uint8_t ok;
    uint64_t sky_roof[9][64];
    uint64_t bricks;
    uint8_t tint_slot;
    ms_moving_cell_t *motion_cells; // owned, by ascending cell
    uint32_t motion_count;
    mesh_data_t mesh;
    mesh_brick_t *brick_cache; // 64, owned
    r_mesh_merged_t merged[MESH_MATERIALS];
    r_vertex_position_t *positions[MESH_MATERIALS]; // owned, opaque materials only
    uint32_t brick_offsets[MESH_MATERIALS][65];
    uint64_t skylit_bricks;
    uint16_t brick_links[64];
    r_mesh_job_t *next;
    uint16_t *light;  // split jobs: the light volume while bricks run
    int32_t pending;  // split jobs, atomic: bricks not finished + 1
    int32_t failures; // split jobs, atomic
    uint64_t start_us;
};

// The session's tables every job reads; they stay unchanged while jobs run.
struct r_mesh_tables_t {
    const model_baked_t *blocks;
    uint32_t block_count;
    const model_baked_t *shapes;
    uint32_t shape_count;
    const uint16_t *material_map;
    const physics_params_t *params;
    // Variant of each render material (0 opaque, 1 translucent).
    const uint8_t *variants;
    uint32_t material_count;
};

// Session start and end (no jobs may run across either).
void r_mesh_tables_set(const r_mesh_tables_t *tables);
const r_mesh_tables_t *r_mesh_tables_get(void);

// The job list: made at session start; false when the mutex cannot be had.
bool r_mesh_jobs_init(void);
// Frees every finished job (snapshots released) and the mutex; call after
// the pools have been destroyed.
void r_mesh_jobs_shutdown(void);

// Task functions for thread_pool_submit.
void r_mesh_job_run(void *job);  // whole job
void r_mesh_prep_run(void *job); // split job: light, then one task per brick on pool
// The pool split jobs submit their brick tasks to.
void r_mesh_jobs_pool_set(thread_pool_t *pool);

// Merge step (on the worker finishing the job); public for tests.
void _mesh_job_assemble(r_mesh_job_t *job);
uint64_t r_mesh_job_upload_bytes(const r_mesh_job_t *job);
// Frees everything the job owns and the job; its snapshots must have been released.
void r_mesh_job_free(r_mesh_job_t *job);
// Frees the 64 x 32 streams of a brick cache and the cache; NULL ignored.
void r_mesh_brick_cache_free(mesh_brick_t *cache);
// Puts a finished job on the finished-job list (workers; tests).
void r_mesh_job_finished_push(r_mesh_job_t *job);
// Releases the job's 27 snapshot references.
void r_mesh_job_snapshots_release(r_mesh_job_t *job);

// Jobs submitted and not yet reaped.
uint32_t r_mesh_jobs_in_flight(void);
// Finished jobs waiting to be installed, counted under the job-list mutex.
uint32_t r_mesh_jobs_finished_count(void);
void r_mesh_jobs_in_flight_add(void);

// Main thread, once per frame: installs finished jobs, at most 6 ordinary
// ones and, past the first, only while under 16 MiB of uploads; edit-lane
// jobs always. Deferred jobs stay first on the list for the next frame.
void r_mesh_reap(void);

struct r_mesher_stats_t {
    float avg_build_ms, avg_light_ms, avg_bricks;
    uint8_t busy;
    uint64_t busy_start_ms, last_busy_ms;
    uint32_t installs;
};
r_mesher_stats_t *r_mesher_stats_get(void);
// Counts one install (r_slot_install does).
void r_mesher_install_count(void);
// End of the streaming update: busy as the caller found it this frame.
// Logs the drain report when a busy period with 16 or more installs closes.
void r_mesh_drain_report(bool busy, uint64_t now_ms);
