// Mesh jobs: building, merging and reaping the meshes of near chunks.
#include "render/world/r_mesh_jobs.h"

#include <cstring>

#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/threads.h"
#include "render/mesh/mesher_build.h"
#include "render/mesh/mesher_light.h"
#include "render/world/r_chunks.h"
#include "world/chunk_snapshot.h"

// Runs mesh jobs from worker threads back to the chunk slots. A job is meshed either whole by
// r_mesh_job_run or brick by brick from r_mesh_prep_run, then assembled into one buffer pair per
// material and pushed on a mutex-guarded finished list. r_mesh_reap takes that list, installs or
// returns each result through the near ops, and frees the job. Tables and pool must be set before
// jobs run, since workers read them without a lock, and r_mesh_jobs_init must succeed before
// anything is pushed.
#define REAP_ORDINARY_MAX 6
// One below 16 MiB, so with the greater-than test a running total of exactly 16 MiB already stops
// further ordinary jobs.
#define REAP_BYTES_MAX 16777215ull
#define DRAIN_QUIET_MS 1000
#define DRAIN_INSTALLS_MIN 16

namespace {
// The mutex guards the finished list alone. in_flight and stats are changed without it, so their
// callers must share one thread.
struct jobs_t {
    thread_mutex_t mutex;
    bool mutex_ok;
    r_mesh_job_t *finished; // newest first
    uint32_t in_flight;
    thread_pool_t *pool;
    r_mesher_stats_t stats;
};
// Allocated per submitted brick and freed by the worker that runs it, or by r_mesh_prep_run if the
// pool refuses it.
struct brick_task_t {
    r_mesh_job_t *job;
    uint32_t brick;
};
} // namespace

static jobs_t g_jobs;
static r_mesh_tables_t g_tables;

void r_mesh_tables_set(const r_mesh_tables_t *tables)
{
    // Copies the struct but not the arrays it points to, which must outlive the jobs that read
    // them. Null clears the tables.
    g_tables = tables ? *tables : r_mesh_tables_t{};
}

const r_mesh_tables_t *r_mesh_tables_get(void)
{
    return &g_tables;
}

void r_mesh_jobs_pool_set(thread_pool_t *pool)
{
    // Without a pool, r_mesh_prep_run meshes its bricks on its own thread.
    g_jobs.pool = pool;
}

bool r_mesh_jobs_init(void)
{
    // A repeated call changes nothing, so finished jobs and counters survive it.
    if (g_jobs.mutex_ok)
        return true;
    g_jobs.finished = nullptr;
    g_jobs.in_flight = 0;
    g_jobs.stats = {};
    g_jobs.mutex_ok = thread_mutex_init(&g_jobs.mutex);
    if (!g_jobs.mutex_ok)
        logger_log(LOG_ERROR, "Render", "Mesh jobs: the job-list mutex cannot be made");
    return g_jobs.mutex_ok;
}

void r_mesh_jobs_shutdown(void)
{
    if (!g_jobs.mutex_ok)
        return;
    // Workers must have stopped by now: a job still running would push to a mutex that is
    // destroyed below, and nobody would free it.
    thread_mutex_lock(&g_jobs.mutex);
    r_mesh_job_t *list = g_jobs.finished;
    g_jobs.finished = nullptr;
    thread_mutex_unlock(&g_jobs.mutex);
    while (list) {
        r_mesh_job_t *next = list->next;
        r_mesh_job_snapshots_release(list);
        r_mesh_job_free(list);
        list = next;
    }
    g_jobs.in_flight = 0;
    thread_mutex_destroy(&g_jobs.mutex);
    g_jobs.mutex_ok = false;
    g_jobs.pool = nullptr;
}

uint32_t r_mesh_jobs_in_flight(void)
{
    return g_jobs.in_flight;
}

uint32_t r_mesh_jobs_finished_count(void)
{
    if (!g_jobs.mutex_ok)
        return 0;
    uint32_t n = 0;
    thread_mutex_lock(&g_jobs.mutex);
    for (const r_mesh_job_t *j = g_jobs.finished; j; j = j->next)
        n++;
    thread_mutex_unlock(&g_jobs.mutex);
    return n;
}

void r_mesh_jobs_in_flight_add(void)
{
    g_jobs.in_flight++;
}

r_mesher_stats_t *r_mesher_stats_get(void)
{
    return &g_jobs.stats;
}

void r_mesher_install_count(void)
{
    g_jobs.stats.installs++;
}

void r_mesh_job_finished_push(r_mesh_job_t *job)
{
    // From here on the job belongs to whoever takes the list, so the pushing thread must not touch
    // it again.
    thread_mutex_lock(&g_jobs.mutex);
    job->next = g_jobs.finished;
    g_jobs.finished = job;
    thread_mutex_unlock(&g_jobs.mutex);
}

static void _brick_streams_free(mesh_stream_t *streams)
{
    for (uint32_t m = 0; m < MESH_MATERIALS; m++) {
        mem_free_q(streams[m].vertices);
        mem_free_q(streams[m].indices);
        // Cleared after freeing, so the streams can be refilled, or freed again, without touching
        // the old buffers.
        streams[m] = {};
    }
}

void r_mesh_brick_cache_free(mesh_brick_t *cache)
{
    if (!cache)
        return;
    for (uint32_t i = 0; i < MESH_BRICKS; i++)
        _brick_streams_free(cache[i].streams);
    mem_free_q(cache);
}

// Clears each pointer as it goes, so a second call on the same job releases nothing twice.
void r_mesh_job_snapshots_release(r_mesh_job_t *job)
{
    for (uint32_t i = 0; i < 27; i++) {
        if (job->snapshots[i])
            chunk_snapshot_release(job->snapshots[i]);
        job->snapshots[i] = nullptr;
        job->chunks[i] = nullptr;
    }
}

// Frees what the job still owns, so a buffer handed elsewhere must first be nulled in the job.
// Snapshots are not released here; call r_mesh_job_snapshots_release before this.
void r_mesh_job_free(r_mesh_job_t *job)
{
    if (!job)
        return;
    r_mesh_brick_cache_free(job->brick_cache);
    for (uint32_t m = 0; m < MESH_MATERIALS; m++) {
        mem_free_q(job->merged[m].vertices);
        mem_free_q(job->merged[m].indices);
        mem_free_q(job->positions[m]);
    }
    mesh_data_free(&job->mesh);
    mem_free_q(job->motion_cells);
    mem_free_q(job->light);
    mem_free_q(job);
}

uint64_t r_mesh_job_upload_bytes(const r_mesh_job_t *job)
{
    uint64_t bytes = 0;
    for (uint32_t m = 0; m < MESH_MATERIALS; m++) {
        const r_mesh_merged_t &g = job->merged[m];
        if (!g.index_count)
            continue;
        // Counts 64 bytes per vertex and 4 per index, plus 16 per vertex with a position stream:
        // 1000 vertices and 1500 indices with positions make 64000 + 6000 + 16000 = 86000.
        bytes += (uint64_t)g.vertex_count * 64 + (uint64_t)g.index_count * 4;
        if (job->positions[m])
            bytes += (uint64_t)g.vertex_count * 16;
    }
    return bytes;
}

// Looks for one vertex with a nonzero value in bits 24 to 27 of its material word and stops there;
// empty streams count as unlit.
static bool _streams_sky_lit(const mesh_stream_t *streams)
{
    for (uint32_t m = 0; m < MESH_MATERIALS; m++)
        for (uint32_t v = 0; v < streams[m].vertex_count; v++)
            if ((streams[m].vertices[v].material >> 24) & 15)
                return true;
    return false;
}

// Moves the newly meshed bricks into the job's brick cache, then merges the whole cache, so
// untouched bricks come from the earlier mesh without being built again. A job that has already
// failed returns at once, with its cache as it was.
void _mesh_job_assemble(r_mesh_job_t *job)
{
    if (!job->ok)
        return;
    if (!job->brick_cache) {
        job->brick_cache = (mesh_brick_t *)mem_calloc_q(MESH_BRICKS, sizeof(mesh_brick_t));
        if (!job->brick_cache) {
            job->ok = 0;
            return;
        }
    }
    mesh_brick_t *cache = job->brick_cache;
    for (uint32_t i = 0; i < MESH_BRICKS; i++) {
        if (!(job->bricks >> i & 1))
            continue;
        _brick_streams_free(cache[i].streams);
        memcpy(cache[i].streams, job->mesh.bricks[i].streams, sizeof cache[i].streams);
        // The cache now owns these buffers; without the clearing, mesh_data_free would free them a
        // second time.
        memset(job->mesh.bricks[i].streams, 0, sizeof job->mesh.bricks[i].streams);
        cache[i].sky_lit = _streams_sky_lit(cache[i].streams) ? 1 : 0;
        cache[i].connectivity = job->mesh.bricks[i].connectivity;
    }
    // Rebuilt over the full cache, not just the remeshed bricks, because the mask and links
    // describe the whole chunk.
    job->skylit_bricks = 0;
    for (uint32_t i = 0; i < MESH_BRICKS; i++) {
        if (cache[i].sky_lit)
            job->skylit_bricks |= 1ull << i;
        job->brick_links[i] = cache[i].connectivity;
    }
    for (uint32_t m = 0; m < MESH_MATERIALS; m++) {
        uint64_t V = 0, I = 0;
        for (uint32_t i = 0; i < MESH_BRICKS; i++) {
            V += cache[i].streams[m].vertex_count;
            I += cache[i].streams[m].index_count;
        }
        if (I == 0 || V > 0xffffffffull || I > 0xffffffffull)
            continue;
        r_mesh_merged_t &g = job->merged[m];
        g.vertices = (block_vertex_t *)mem_alloc_q((size_t)V * sizeof(block_vertex_t));
        g.indices = (uint32_t *)mem_alloc_q((size_t)I * sizeof(uint32_t));
        if (!g.vertices || !g.indices) {
            // A material left out would still count as drawn, and hide the
            // far tile under a hole: the whole job fails and is meshed again.
            mem_free_q(g.vertices);
            mem_free_q(g.indices);
            g = {};
            job->ok = 0;
            return;
        }
        // Bricks are laid end to end and their indices shifted by the vertices before them. If
        // brick 0 has 100 vertices and 150 indices, brick 1 starts at index 150 and its local
        // index 3 becomes 103.
        uint32_t at_index = 0, base = 0;
        for (uint32_t i = 0; i < MESH_BRICKS; i++) {
            const mesh_stream_t &s = cache[i].streams[m];
            job->brick_offsets[m][i] = at_index;
            if (s.vertex_count)
                memcpy(g.vertices + base, s.vertices, (size_t)s.vertex_count * sizeof(block_vertex_t));
            for (uint32_t k = 0; k < s.index_count; k++)
                g.indices[at_index + k] = s.indices[k] + base;
            at_index += s.index_count;
            base += s.vertex_count;
        }
        // Closes the table, so the last brick's range also ends at the next entry; an empty brick
        // has two equal offsets.
        job->brick_offsets[m][64] = (uint32_t)I;
        g.vertex_count = (uint32_t)V;
        g.index_count = (uint32_t)I;
        // Only opaque materials get the separate position stream. It is optional: if its
        // allocation fails, the pointer stays null and the job still succeeds.
        if (m < g_tables.material_count && g_tables.variants && g_tables.variants[m] == 0) {
            auto *p = (r_vertex_position_t *)mem_alloc_q((size_t)V * sizeof(r_vertex_position_t));
            if (p)
                for (uint32_t v = 0; v < V; v++) {
                    memcpy(p[v].pos, g.vertices[v].pos, sizeof p[v].pos);
                    p[v].motion = g.vertices[v].motion;
                }
            job->positions[m] = p;
        }
    }
}

// Meshes the requested bricks in one call on one thread. The job is pushed even when it fails,
// since r_mesh_reap must still lower the in-flight count and mark the slot for another try.
void r_mesh_job_run(void *arg)
{
    auto *job = (r_mesh_job_t *)arg;
    job->ok = mesher_build_chunk(job->chunks, g_tables.blocks, g_tables.block_count, g_tables.shapes,
                                 g_tables.shape_count, g_tables.material_map, job->ao != 0, g_tables.params,
                                 &job->sky_roof[0][0], job->tint_slot, job->bricks, job->motion_cells,
                                 job->motion_count, &job->mesh)
                  ? 1
                  : 0;
    _mesh_job_assemble(job);
    r_mesh_job_finished_push(job);
}

static bool _mesh_brick(r_mesh_job_t *job, uint32_t brick)
{
    return mesher_build_brick(job->chunks, g_tables.blocks, g_tables.block_count, g_tables.shapes,
                              g_tables.shape_count, g_tables.material_map, job->ao != 0, g_tables.params, job->light,
                              job->tint_slot, (int32_t)brick, job->motion_cells, job->motion_count,
                              &job->mesh.bricks[brick]);
}

// A brick's end; the thread that finishes the last one owns the job.
static void _brick_done(r_mesh_job_t *job, bool ok)
{
    // Recorded before pending drops, so whichever thread brings it to zero sees every failure.
    if (!ok)
        __atomic_add_fetch(&job->failures, 1, __ATOMIC_ACQ_REL);
    if (__atomic_sub_fetch(&job->pending, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    job->ok = __atomic_load_n(&job->failures, __ATOMIC_ACQUIRE) == 0 ? 1 : 0;
    // The bricks share this light data, so it can go only once the last of them is done.
    mem_free_q(job->light);
    job->light = nullptr;
    _mesh_job_assemble(job);
    job->mesh.build_us = (uint32_t)(time_monotonic_us_get() - job->start_us);
    r_mesh_job_finished_push(job);
}

static void _mesh_brick_run(void *arg)
{
    auto *task = (brick_task_t *)arg;
    r_mesh_job_t *job = task->job;
    uint32_t brick = task->brick;
    // Job and brick are copied out first, so the task can be freed before the meshing. After
    // _brick_done the job may already be reaped, so nothing here touches it again.
    mem_free_q(task);
    _brick_done(job, _mesh_brick(job, brick));
}

// Computes the light once for the job, then hands out one task per requested brick. Bricks that
// cannot be queued are meshed right here, so lack of memory for a task or a refusing pool slows
// the job but does not lose it.
void r_mesh_prep_run(void *arg)
{
    auto *job = (r_mesh_job_t *)arg;
    job->start_us = time_monotonic_us_get();
    job->light = mesher_light_compute(job->chunks, g_tables.blocks, g_tables.block_count, g_tables.shapes,
                                      g_tables.shape_count, g_tables.params, &job->sky_roof[0][0]);
    job->mesh.light_us = (uint32_t)(time_monotonic_us_get() - job->start_us);
    job->mesh.material_map = g_tables.material_map;
    job->mesh.bricks_meshed = (uint32_t)__builtin_popcountll(job->bricks);
    // The extra one is this function's own share: 3 bricks give 4. Without it, quick workers could
    // finish the job, and have it freed, while the loop below still reads it. It must be stored
    // before the first submit.
    __atomic_store_n(&job->pending, (int32_t)job->mesh.bricks_meshed + 1, __ATOMIC_RELEASE);
    __atomic_store_n(&job->failures, 0, __ATOMIC_RELEASE);
    for (uint32_t i = 0; i < MESH_BRICKS; i++) {
        if (!(job->bricks >> i & 1))
            continue;
        auto *task = (brick_task_t *)mem_alloc_q(sizeof(brick_task_t));
        if (task) {
            *task = {job, i};
            // Once accepted, the task belongs to the worker, so it is not freed here.
            if (g_jobs.pool && thread_pool_submit(g_jobs.pool, _mesh_brick_run, task))
                continue;
            mem_free_q(task);
        }
        _brick_done(job, _mesh_brick(job, i));
    }
    // Gives up the extra share, which completes the job here if the workers are already done or no
    // brick was requested.
    _brick_done(job, true);
}

void r_mesh_reap(void)
{
    if (!g_jobs.mutex_ok)
        return;
    // The whole list is detached under the lock and handled outside it, so workers can keep
    // pushing during the installs.
    thread_mutex_lock(&g_jobs.mutex);
    r_mesh_job_t *list = g_jobs.finished;
    g_jobs.finished = nullptr;
    thread_mutex_unlock(&g_jobs.mutex);

    const r_near_ops_t *ops = r_near_ops_get();
    uint32_t n = 0;
    uint64_t bytes = 0;
    // kept_tail points at the link to fill next, so postponed jobs are appended in their order
    // without a special case for the first.
    r_mesh_job_t *kept = nullptr, **kept_tail = &kept;
    while (list) {
        r_mesh_job_t *job = list;
        list = job->next;
        job->next = nullptr;
        if (!job->urgent) {
            // The first job goes whatever its size; later ones while less
            // than 16 MiB have been accepted.
            if (n >= REAP_ORDINARY_MAX || (n > 0 && bytes > REAP_BYTES_MAX)) {
                *kept_tail = job;
                kept_tail = &job->next;
                continue;
            }
            // With jobs of 10 MiB each, the second is taken at a total of 10 and brings it to 20,
            // so the third waits. Urgent jobs skip both limits and do not count towards them.
            n++;
            bytes += r_mesh_job_upload_bytes(job);
        }
        // The test keeps the unsigned counter from wrapping below zero.
        if (g_jobs.in_flight)
            g_jobs.in_flight--;
        r_mesh_job_snapshots_release(job);
        const int32_t pos[3] = {job->x, job->y, job->z};
        // The chunk is looked up by position because its slot may have gone while the job ran; in
        // that case the result is simply freed below.
        if (r_chunk_slot_t *slot = ops->slot_find(pos)) {
            if (job->ok) {
                ops->slot_install(slot, job);
            } else {
                // The slot takes back the brick cache, and the job's bricks are added to its dirty
                // mask so they are meshed again. Nulling the job's pointer keeps r_mesh_job_free
                // from freeing the cache now held by the slot.
                r_mesh_brick_cache_free(slot->brick_cache);
                slot->brick_cache = job->brick_cache;
                job->brick_cache = nullptr;
                slot->dirty_bricks |= job->bricks;
                slot->needs_remesh = 1;
            }
            slot->idle = 1;
        }
        if (job->ok && job->mesh.build_us > 0) {
            r_mesher_stats_t &s = g_jobs.stats;
            // Moves each average an eighth of the way to the new sample: from 8 ms, a build of 16
            // ms gives 9 ms.
            s.avg_build_ms += ((float)job->mesh.build_us / 1000.0f - s.avg_build_ms) * 0.125f;
            s.avg_light_ms += ((float)job->mesh.light_us / 1000.0f - s.avg_light_ms) * 0.125f;
            s.avg_bricks += ((float)job->mesh.bricks_meshed - s.avg_bricks) * 0.125f;
        }
        r_mesh_job_free(job);
    }
    if (kept) {
        // The lock is needed again because workers may have pushed since the list was taken.
        thread_mutex_lock(&g_jobs.mutex);
        // In front of what workers pushed meanwhile: first in line next frame.
        *kept_tail = g_jobs.finished;
        g_jobs.finished = kept;
        thread_mutex_unlock(&g_jobs.mutex);
    }
}

// Tracks one run of meshing from its first busy call to a quiet spell of 1000 ms. A busy call
// within that spell continues the same run, so short pauses do not split the report.
void r_mesh_drain_report(bool busy, uint64_t now_ms)
{
    r_mesher_stats_t &s = g_jobs.stats;
    if (busy) {
        if (!s.busy) {
            s.busy = 1;
            // Restarted here so that the count covers this run alone.
            s.installs = 0;
            s.busy_start_ms = now_ms;
        }
        s.last_busy_ms = now_ms;
        return;
    }
    if (!s.busy || now_ms - s.last_busy_ms < DRAIN_QUIET_MS)
        return;
    // Cleared even when the run is too small to log, so the next busy call starts a new one.
    s.busy = 0;
    // The time ends at the last busy call, leaving out the quiet wait: busy from 2000 to 7000 ms
    // is reported as 5.0s.
    if (s.installs >= DRAIN_INSTALLS_MIN)
        logger_log(LOG_INFO, "Render",
                   "Mesher drained: %u mesh install(s) in %.1fs (avg build %.0f ms, light %.0f ms, %.1f bricks/job)",
                   s.installs, (double)(s.last_busy_ms - s.busy_start_ms) / 1000.0, (double)s.avg_build_ms,
                   (double)s.avg_light_ms, (double)s.avg_bricks);
}
