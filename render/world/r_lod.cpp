// Far-terrain scheduling: the session's far-terrain state, the chunk hooks,
// downsample and mesh jobs on the far-terrain pool, the per-frame update that
// plans the slots and installs their meshes, and the statistics.
#include "render/world/r_lod.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "client/session/client_network.h"
#include "client/world/world_mirror.h"
#include "engine/config.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "render/lod/lod_mesher.h"
#include "render/world/r_mesh_jobs.h"
#include "render/world/r_session.h"
#include "render/world/r_slots.h"
#include "render/world/r_slots_gpu.h"
#include "render/world/r_textures_tint.h"
#include "render/world/renderer.h"
#include "render/world/renderer_views.h"
#include "world/chunk_snapshot.h"
#include "world/chunk_store.h"

// Carries a chunk from a network hook to a drawn far mesh. A hook queues the position in pending,
// rl_update has a pool job put a downsampled record into the cache, and the done list brings the
// position back to mark a slot dirty. The slot then gets a level, a mesh job and, once rl_install
// takes the finished job, its buffers. The pool jobs here never touch slots or index; they pass
// results on through lists under done_mutex and mesh_mutex, atomic counters and the cache.
// r_lod_session_begin must have succeeded first, as the hooks and the update do nothing while
// active is 0.
#define _R_LOD_TAG "Renderer"

r_lod_state_t g_r_lod;

static uint8_t _rlod_mutexes; // both mutexes made
static std::vector<r_lod_done_t> _rlod_done_scratch;

static bool _rlod_upload(uint32_t usage, const void *data, uint64_t size, VkBuffer *buffer, vk_allocation_t **alloc)
{
    return r_buffer_upload_device(usage, data, size, buffer, alloc);
}

static bool _rlod_height_request(uint16_t dim, int32_t x, int32_t z)
{
    return client_network_height_region_request(client_network_get(), dim, x, z);
}

static uint8_t _rlod_tint_slot(double x, double z)
{
    client_network_t *net = client_network_get();
    uint16_t climate = net ? client_network_climate_at(net, g_r_lod.dim, x, z) : 0;
    return (uint8_t)r_tint_slot_of_climate(climate);
}

static const r_lod_ops_t _rlod_real_ops = {_rlod_upload,       r_defer_free_pair, r_session_gpu_get,
                                           _rlod_height_request, _rlod_tint_slot,  r_chunk_slot_ready};
static r_lod_ops_t _rlod_ops = _rlod_real_ops;
static thread_pool_t *(*_rlod_pool_fn)(void) = r_lod_pool_get;

void r_lod_ops_set(const r_lod_ops_t *ops)
{
    _rlod_ops = ops ? *ops : _rlod_real_ops;
}

void r_lod_pool_fn_set(thread_pool_t *(*fn)(void))
{
    _rlod_pool_fn = fn ? fn : r_lod_pool_get;
}

thread_pool_t *rl_pool(void)
{
    return _rlod_pool_fn();
}

const r_lod_ops_t *rl_ops(void)
{
    return &_rlod_ops;
}

// --- Slots -------------------------------------------------------------------

static uint64_t _rlod_hash(uint16_t dim, int32_t x, int32_t y, int32_t z)
{
    uint64_t h = ((uint64_t)(uint32_t)x << 40) ^ ((uint64_t)(uint32_t)y << 20) ^ (uint64_t)(uint32_t)z ^
                 ((uint64_t)dim << 56);
    // The packed coordinates overlap, and the index uses only the low bits of the hash, so the
    // shifts and multiplies spread the upper bits down. Two chunks can still share a hash, which
    // is why _rlod_index_at compares the full position.
    h += 0x9E3779B97F4A7C15ull;
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
    return h ^ (h >> 31);
}

// Open addressing with linear probing: an entry holds the slot number plus one, and 0 marks a free
// place. The mask needs a power-of-two size, and the loop ends only because rl_slot_ensure keeps
// places free. Duplicates aren't checked, so the position must not be indexed yet.
static void _rlod_index_put(uint32_t slot)
{
    std::vector<uint32_t> &index = g_r_lod.index;
    const r_lod_slot_t &s = g_r_lod.slots[slot];
    uint32_t mask = (uint32_t)index.size() - 1;
    uint32_t i = (uint32_t)(_rlod_hash(s.dim, s.x, s.y, s.z) & mask);
    while (index[i])
        i = (i + 1) & mask;
    index[i] = slot + 1;
}

static bool _rlod_index_rebuild(uint32_t capacity)
{
    try {
        g_r_lod.index.assign(capacity, 0);
    } catch (...) {
        return false;
    }
    for (uint32_t i = 0; i < g_r_lod.slots.size(); i++)
        _rlod_index_put(i);
    return true;
}

// Index position holding the slot, or -1.
static int64_t _rlod_index_at(uint16_t dim, int32_t x, int32_t y, int32_t z)
{
    std::vector<uint32_t> &index = g_r_lod.index;
    if (index.empty())
        return -1;
    uint32_t mask = (uint32_t)index.size() - 1;
    for (uint32_t i = (uint32_t)(_rlod_hash(dim, x, y, z) & mask);; i = (i + 1) & mask) {
        uint32_t v = index[i];
        // A free place ends the probe run, so rl_slot_remove must not leave a hole inside one.
        if (!v)
            return -1;
        const r_lod_slot_t &s = g_r_lod.slots[v - 1];
        if (s.x == x && s.y == y && s.z == z && s.dim == dim)
            return i;
    }
}

int32_t rl_slot_find(uint16_t dim, int32_t x, int32_t y, int32_t z)
{
    int64_t i = _rlod_index_at(dim, x, y, z);
    return i < 0 ? -1 : (int32_t)g_r_lod.index[(size_t)i] - 1;
}

int32_t rl_slot_ensure(uint16_t dim, int32_t x, int32_t y, int32_t z)
{
    int32_t found = rl_slot_find(dim, x, y, z);
    if (found >= 0)
        return found;
    size_t n = g_r_lod.slots.size(), cap = g_r_lod.index.size();
    // Grows at two thirds full, before the slot is added: in a table of 512 the 342nd slot gives
    // 1026 >= 1024 and doubles it to 1024.
    if ((n + 1) * 3 >= 2 * cap && !_rlod_index_rebuild(cap ? (uint32_t)cap * 2 : 512))
        return -1;
    r_lod_slot_t s{};
    s.x = x, s.y = y, s.z = z, s.dim = dim;
    try {
        if (g_r_lod.slots.capacity() == 0)
            g_r_lod.slots.reserve(256);
        // Pushed before it is indexed, because _rlod_index_put reads the position back from slots.
        // The vector may move here, so earlier pointers and references into slots don't survive
        // the call.
        g_r_lod.slots.push_back(s);
    } catch (...) {
        return -1;
    }
    _rlod_index_put((uint32_t)n);
    return (int32_t)n;
}

// Clears shown along with the buffers, so the slot counts as having no mesh and _rlod_mesh_pick
// can choose it again once a level is wanted.
void rl_slot_draws_free(r_lod_slot_t *slot)
{
    for (uint32_t i = 0; i < slot->draw_count; i++) {
        r_lod_draw_t &d = slot->draws[i];
        _rlod_ops.free_pair(d.vertex_buffer, d.vertex_alloc, d.index_buffer, d.index_alloc);
        d = {};
    }
    slot->draw_count = 0;
    slot->shown = 0;
}

// Keeps slots dense by moving the last slot into the gap, so slot numbers aren't stable:
// afterwards the caller's number names another slot, or none. The buffers are released first,
// since the move overwrites the draws that refer to them.
void rl_slot_remove(uint32_t slot)
{
    std::vector<r_lod_slot_t> &slots = g_r_lod.slots;
    std::vector<uint32_t> &index = g_r_lod.index;
    if (slot >= slots.size())
        return;
    r_lod_slot_t &s = slots[slot];
    rl_slot_draws_free(&s);
    int64_t at = _rlod_index_at(s.dim, s.x, s.y, s.z);
    if (at >= 0) {
        uint32_t mask = (uint32_t)index.size() - 1;
        index[(size_t)at] = 0;
        // Entries after the hole in the same probe run may now be unreachable.
        for (uint32_t j = ((uint32_t)at + 1) & mask; index[j]; j = (j + 1) & mask) {
            uint32_t v = index[j];
            // Each entry is lifted out and put in again, so it settles in the hole or stays where
            // it was; the loop stops at the first free place, where the run ends.
            index[j] = 0;
            _rlod_index_put(v - 1);
        }
    }
    uint32_t last = (uint32_t)slots.size() - 1;
    if (slot != last) {
        const r_lod_slot_t &l = slots[last];
        // Looked up after the repairs above, which may have moved this entry, and while slots
        // still holds the last slot under its old number.
        int64_t li = _rlod_index_at(l.dim, l.x, l.y, l.z);
        slots[slot] = l;
        if (li >= 0)
            index[(size_t)li] = slot + 1;
    }
    slots.pop_back();
}

// --- Levels ------------------------------------------------------------------

uint8_t rl_level_of(int32_t u, int32_t b)
{
    // Level 0 means no far mesh, and from level 2 on each level starts at twice the distance of
    // the one before. With b = 8, u up to 6 gives 0, 7 to 15 gives 1, 16 to 31 gives 2, and 256 or
    // more gives 6.
    if (u < b - 1)
        return 0;
    for (uint8_t level = 1; level <= 5; level++)
        if (u < (b << level))
            return level;
    return 6;
}

uint8_t rl_level_plan(uint8_t shown, int32_t t, int32_t u, int32_t b, int32_t d)
{
    if (t > d)
        return 0;
    uint8_t level = rl_level_of(u, b);
    // Holds the shown level for one more chunk of distance, so a camera moving back and forth over
    // a limit doesn't cause a new mesh each time. With b = 8, a chunk shown at 1 keeps it at u =
    // 16, since u - 1 = 15 still gives 1, and changes to 2 at u = 17.
    if (shown && shown != level && ((u >= b && rl_level_of(u - 1, b) == shown) || rl_level_of(u + 1, b) == shown))
        return shown;
    return level;
}

// --- Hooks and downsample jobs -------------------------------------------------

void rl_done_push(const r_lod_done_t &entry)
{
    thread_mutex_lock(&g_r_lod.done_mutex);
    // When the list can't grow the entry is dropped and the exception stops here, so the mutex is
    // still unlocked.
    try {
        if (g_r_lod.done.capacity() == 0)
            g_r_lod.done.reserve(64);
        g_r_lod.done.push_back(entry);
    } catch (...) {
    }
    thread_mutex_unlock(&g_r_lod.done_mutex);
}

// Only queues the position; the chunk itself is looked up later by rl_ds_submit, which may find it
// gone by then. _rlod_arrivals also calls this to put back a position it couldn't submit.
void rl_chunk_added(uint16_t dim, const client_chunk_pos_t *pos, void *user)
{
    (void)user;
    if (!pos || !g_r_lod.active.load())
        return;
    r_lod_done_t e{};
    e.dim = dim, e.x = pos->x, e.y = pos->y, e.z = pos->z;
    thread_mutex_lock(&g_r_lod.done_mutex);
    try {
        if (g_r_lod.pending.capacity() == 0)
            g_r_lod.pending.reserve(64);
        g_r_lod.pending.push_back(e);
    } catch (...) {
    }
    thread_mutex_unlock(&g_r_lod.done_mutex);
}

// Once submitted, the job owns the snapshot and this struct and gives up both at its end. seq is
// taken at submission, so the cache is told the order of the requests, not the order in which the
// pool finishes them.
struct _rlod_ds_job_t {
    chunk_snapshot_t *snapshot;
    uint16_t dim;
    uint64_t seq;
};

static void _r_lod_ds_run(void *arg)
{
    _rlod_ds_job_t *job = (_rlod_ds_job_t *)arg;
    const chunk_t *chunk = chunk_snapshot_chunk_get(job->snapshot);
    lod_cache_t *cache = g_r_lod.cache;
    lod_chunk_t *record = nullptr;
    // The record is asked for only when the disk cache is open; otherwise it stays null and the
    // save below is skipped.
    int result = lod_cache_chunk_put(cache, job->dim, chunk, job->seq, g_r_lod.disk ? &record : nullptr);
    if (result == LOD_PUT_PUBLISHED) {
        r_lod_done_t e{};
        e.dim = job->dim, e.x = chunk->x, e.y = chunk->y, e.z = chunk->z;
        // Announced only after the record is in the cache, because _rlod_mesh_submit removes a
        // slot whose record it can't acquire.
        rl_done_push(e);
        if (record) {
            uint32_t length = 0;
            uint8_t *blob = lod_chunk_serialize_alloc(record, &length);
            // A newer record may have replaced this one in the meantime; saving it then could put
            // old data over new on disk.
            if (blob && !lod_cache_chunk_superseded(cache, record)) {
                int32_t p[3] = {chunk->x, chunk->y, chunk->z};
                if (r_lod_disk_save(job->dim, p, blob, length))
                    g_r_lod.disk_saved.fetch_add(1);
            }
            mem_free(blob);
        }
    } else if (result == LOD_PUT_FAILED) {
        logger_log(LOG_WARN, _R_LOD_TAG, "LOD downsample failed for chunk (%d,%d,%d)", chunk->x, chunk->y, chunk->z);
    }
    lod_cache_chunk_release(cache, record);
    chunk_snapshot_release(job->snapshot);
    mem_free(job);
    g_r_lod.ds_in_flight.fetch_sub(1);
}

// Takes the snapshot; no limit on jobs in flight.
static bool _rlod_ds_job_submit(thread_pool_t *pool, chunk_snapshot_t *snapshot, uint16_t dim)
{
    if (!pool)
        return false;
    _rlod_ds_job_t *job = (_rlod_ds_job_t *)mem_calloc(1, sizeof *job);
    if (!job)
        return false;
    job->snapshot = snapshot, job->dim = dim, job->seq = lod_cache_seq_take(g_r_lod.cache);
    // Counted before submitting, since the job may run and subtract before thread_pool_submit
    // returns; a refused job is taken off again.
    g_r_lod.ds_in_flight.fetch_add(1);
    if (thread_pool_submit(pool, _r_lod_ds_run, job))
        return true;
    g_r_lod.ds_in_flight.fetch_sub(1);
    mem_free(job);
    return false;
}

// False asks the caller to try again later: no pool, the job limit reached or a refused
// submission. True also covers a chunk that has left the store and a snapshot that couldn't be
// made, so neither goes back into pending.
bool rl_ds_submit(thread_pool_t *pool, uint16_t dim, int32_t x, int32_t y, int32_t z)
{
    if (!pool || g_r_lod.ds_in_flight.load() >= (int32_t)(R_LOD_JOBS_PER_THREAD * thread_pool_thread_count(pool)))
        return false;
    client_store_ref_t *ref = client_network_store_acquire(client_network_get());
    chunk_t *chunk = ref ? chunk_store_acquire(ref->store, x, y, z) : nullptr;
    if (!chunk) {
        client_store_ref_release(ref);
        return true;
    }
    chunk_snapshot_t *snapshot = chunk_snapshot_acquire(chunk);
    chunk_store_release(ref->store, chunk);
    client_store_ref_release(ref);
    if (!snapshot) {
        logger_log(LOG_WARN, _R_LOD_TAG, "No snapshot for LOD downsample of (%d,%d,%d)", x, y, z);
        return true;
    }
    if (_rlod_ds_job_submit(pool, snapshot, dim))
        return true;
    chunk_snapshot_release(snapshot);
    return false;
}

// Brings the cache up to the chunk's current revision as the chunk is let go. A cached record of
// the same revision needs nothing. Otherwise a job is submitted, past the limit that rl_ds_submit
// keeps, and if that isn't possible the downsample runs right here instead of being put off.
void rl_chunk_release(uint16_t dim, const client_chunk_pos_t *pos, void *user)
{
    (void)user;
    if (!pos || !g_r_lod.active.load())
        return;
    client_store_ref_t *ref = client_network_store_acquire(client_network_get());
    chunk_t *chunk = ref ? chunk_store_acquire(ref->store, pos->x, pos->y, pos->z) : nullptr;
    if (!chunk) {
        client_store_ref_release(ref);
        return;
    }
    chunk_store_edit_lock(ref->store);
    uint32_t revision = chunk_revision_get(chunk);
    chunk_store_edit_unlock(ref->store);
    lod_chunk_t *held = lod_cache_chunk_acquire(g_r_lod.cache, dim, pos->x, pos->y, pos->z);
    bool same = held && lod_chunk_revision_get(held) == revision;
    lod_cache_chunk_release(g_r_lod.cache, held);
    if (!same) {
        chunk_snapshot_t *snapshot = chunk_snapshot_acquire(chunk);
        if (!snapshot || !_rlod_ds_job_submit(_rlod_pool_fn(), snapshot, dim)) {
            if (snapshot)
                chunk_snapshot_release(snapshot);
            // The network worker writes cells of live chunks under the edit lock.
            chunk_store_edit_lock(ref->store);
            int result = lod_cache_chunk_put(g_r_lod.cache, dim, chunk, lod_cache_seq_take(g_r_lod.cache), nullptr);
            chunk_store_edit_unlock(ref->store);
            if (result == LOD_PUT_FAILED)
                logger_log(LOG_WARN, _R_LOD_TAG, "Inline LOD downsample failed for (%d,%d,%d)", pos->x, pos->y,
                           pos->z);
        }
    }
    chunk_store_release(ref->store, chunk);
    client_store_ref_release(ref);
}

// --- Mesh jobs -----------------------------------------------------------------

void _r_lod_mesh_run(void *arg)
{
    r_lod_mesh_job_t *job = (r_lod_mesh_job_t *)arg;
    lod_mesh_input_t in{};
    in.record = job->record;
    for (int i = 0; i < 6; i++)
        in.neighbours[i] = job->neighbours[i];
    in.level = job->level;
    in.models = job->models;
    in.model_count = job->model_count;
    in.material_map = job->material_map;
    in.tint_slot = job->tint_slot;
    job->result = lod_mesher_build_chunk(&in, job->streams) ? 1 : 0;
    // Finished jobs form a stack linked through next, so rl_install takes the newest first. A
    // failed build is pushed as well, because its slot's in_flight mark and the job's memory are
    // dealt with there.
    thread_mutex_lock(&g_r_lod.mesh_mutex);
    job->next = g_r_lod.finished;
    g_r_lod.finished = job;
    thread_mutex_unlock(&g_r_lod.mesh_mutex);
}

// Works for a finished job as well as for one the pool refused, whose streams are still zero from
// mem_calloc. The records go back to the cache, so this must run before lod_cache_destroy.
void rl_mesh_job_free(r_lod_mesh_job_t *job)
{
    if (!job)
        return;
    for (uint32_t i = 0; i < MESH_MATERIALS; i++) {
        mem_free(job->streams[i].vertices);
        mem_free(job->streams[i].indices);
    }
    lod_cache_chunk_release(g_r_lod.cache, job->record);
    for (int i = 0; i < 6; i++)
        lod_cache_chunk_release(g_r_lod.cache, job->neighbours[i]);
    mem_free(job);
}

// Uploads into a local array and touches the slot only when no upload failed, so a failure leaves
// the old mesh in place. An empty mesh is installed too, with draw_count 0 and shown set, which
// keeps the slot from being meshed over and over.
static void _rlod_install_one(r_lod_slot_t *slot, r_lod_mesh_job_t *job)
{
    r_lod_draw_t draws[R_LOD_DRAWS_MAX] = {};
    uint32_t count = 0;
    bool failed = false;
    for (uint32_t b = 0; b < MESH_MATERIALS && !failed; b++) {
        const mesh_stream_t &st = job->streams[b];
        if (!st.index_count)
            continue;
        if (count == R_LOD_DRAWS_MAX) {
            logger_log(LOG_WARN, _R_LOD_TAG, "LOD chunk (%d,%d,%d) exceeds %u materials; extras dropped", job->x,
                       job->y, job->z, (unsigned)R_LOD_DRAWS_MAX);
            break;
        }
        r_lod_draw_t &d = draws[count];
        d.bucket = (uint16_t)b;
        d.index_count = st.index_count;
        if (!_rlod_ops.upload(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, st.vertices,
                              (uint64_t)st.vertex_count * sizeof(block_vertex_t), &d.vertex_buffer, &d.vertex_alloc))
            failed = true;
        else if (!_rlod_ops.upload(VK_BUFFER_USAGE_INDEX_BUFFER_BIT, st.indices, (uint64_t)st.index_count * 4,
                                   &d.index_buffer, &d.index_alloc))
            failed = true;
        // A draw whose index upload failed still counts if it has a vertex buffer, so that the
        // failure path below frees it.
        if (d.vertex_buffer || d.index_buffer)
            count++;
    }
    if (failed) {
        for (uint32_t i = 0; i < count; i++)
            _rlod_ops.free_pair(draws[i].vertex_buffer, draws[i].vertex_alloc, draws[i].index_buffer,
                                draws[i].index_alloc);
        return;
    }
    rl_slot_draws_free(slot);
    memcpy(slot->draws, draws, sizeof draws);
    slot->draw_count = (uint8_t)count;
    slot->shown = job->level;
}

uint32_t rl_install(uint32_t max)
{
    uint32_t taken = 0;
    for (; taken < max; taken++) {
        thread_mutex_lock(&g_r_lod.mesh_mutex);
        r_lod_mesh_job_t *job = g_r_lod.finished;
        if (job)
            g_r_lod.finished = job->next;
        thread_mutex_unlock(&g_r_lod.mesh_mutex);
        if (!job)
            break;
        // A job counts as in flight until it is taken here, not until its build ends, so finished
        // meshes waiting for upload also hold back new submissions.
        g_r_lod.mesh_in_flight.fetch_sub(1);
        // Looked up by position, since slots may have been renumbered or removed after the job was
        // submitted.
        int32_t found = rl_slot_find(job->dim, job->x, job->y, job->z);
        if (found >= 0) {
            r_lod_slot_t *slot = &g_r_lod.slots[(size_t)found];
            slot->in_flight = 0;
            if (!job->result) {
                if (slot->wanted && job->level != slot->wanted)
                    slot->dirty = 1;
            } else if (job->level != slot->wanted && !slot->dirty) {
                if (slot->wanted)
                    slot->dirty = 1;
            } else {
                _rlod_install_one(slot, job);
            }
        }
        rl_mesh_job_free(job);
    }
    return taken;
}

static int32_t _rlod_cheb2(int32_t x, int32_t z, const int32_t c[3])
{
    return std::max(std::abs(x - c[0]), std::abs(z - c[2]));
}

// Down, up, -z, +z, -x, +x. The neighbour records reach the mesher in this order, so changing it
// here alone would give the mesher the wrong sides.
static const int32_t _rlod_dirs[6][3] = {{0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}};

// Chooses a slot to mesh; -1 when none is eligible.
static int32_t _rlod_mesh_pick(const int32_t cc[3], bool synthetic, int32_t nearest_disk)
{
    int32_t best = -1, best_t = INT32_MAX, any = -1, any_t = INT32_MAX;
    for (uint32_t i = 0; i < g_r_lod.slots.size(); i++) {
        const r_lod_slot_t &s = g_r_lod.slots[i];
        if (s.in_flight || !s.wanted || (!s.dirty && s.wanted == s.shown))
            continue;
        int32_t t = _rlod_cheb2(s.x, s.z, cc);
        // The neighbours lie up to t + 1 away, so a slot that isn't synthetic waits until
        // nearest_disk is beyond them: with nearest_disk 10, t = 8 may be meshed and t = 9 waits.
        // The 64-bit sum can't overflow.
        if (!s.synthetic && (int64_t)t + 1 >= nearest_disk)
            continue;
        if (t < any_t)
            any = (int32_t)i, any_t = t;
        if ((s.synthetic != 0) == synthetic && t < best_t)
            best = (int32_t)i, best_t = t;
    }
    return best >= 0 ? best : any;
}

static void _rlod_mesh_submit(thread_pool_t *pool, const int32_t cc[3], int32_t nearest_disk)
{
    r_session_gpu_t view{};
    if (!_rlod_ops.gpu_get || !_rlod_ops.gpu_get(&view))
        return;
    const r_mesh_tables_t *tables = r_mesh_tables_get();
    int32_t limit = (int32_t)(R_LOD_JOBS_PER_THREAD * thread_pool_thread_count(pool));
    for (uint32_t attempt = 0; attempt < R_LOD_SUBMITS_PER_FRAME && g_r_lod.mesh_in_flight.load() < limit;) {
        // Even attempts prefer synthetic slots and odd ones the others, so neither kind holds up
        // the other; the pick falls back to either kind when the preferred one has none.
        int32_t pick = _rlod_mesh_pick(cc, attempt % 2 == 0, nearest_disk);
        if (pick < 0)
            break;
        r_lod_slot_t *s = &g_r_lod.slots[(size_t)pick];
        lod_chunk_t *record = lod_cache_chunk_acquire(g_r_lod.cache, s->dim, s->x, s->y, s->z);
        if (!record) {
            // Without a record there is nothing to mesh. This doesn't count as an attempt, yet the
            // loop still ends, as each such pass removes one slot.
            rl_slot_remove((uint32_t)pick);
            continue;
        }
        attempt++;
        r_lod_mesh_job_t *job = (r_lod_mesh_job_t *)mem_calloc(1, sizeof *job);
        if (!job) {
            lod_cache_chunk_release(g_r_lod.cache, record);
            continue;
        }
        job->x = s->x, job->y = s->y, job->z = s->z, job->dim = s->dim, job->level = s->wanted;
        job->record = record;
        for (int i = 0; i < 6; i++)
            job->neighbours[i] = lod_cache_chunk_acquire(g_r_lod.cache, s->dim, s->x + _rlod_dirs[i][0],
                                                         s->y + _rlod_dirs[i][1], s->z + _rlod_dirs[i][2]);
        job->models = view.block_models;
        job->model_count = view.block_model_count;
        job->material_map = tables ? tables->material_map : nullptr;
        // The tint is taken at the middle of the chunk: x = 2 gives (2 + 0.5) * 64 = 160.
        job->tint_slot = _rlod_ops.tint_slot ? _rlod_ops.tint_slot((s->x + 0.5) * 64.0, (s->z + 0.5) * 64.0) : 0;
        g_r_lod.mesh_in_flight.fetch_add(1);
        if (thread_pool_submit(pool, _r_lod_mesh_run, job)) {
            // Cleared only once the pool has the job, so a refused slot stays eligible. A change
            // that arrives while the job runs sets it again and leads to another mesh.
            s->dirty = 0;
            s->in_flight = 1;
        } else {
            g_r_lod.mesh_in_flight.fetch_sub(1);
            rl_mesh_job_free(job);
        }
    }
}

// --- Session -------------------------------------------------------------------

static void _rlod_state_zero(void)
{
    r_lod_state_t &s = g_r_lod;
    s.active.store(0);
    s.cache = nullptr;
    s.disk = 0;
    // Swapping with a new empty vector gives the memory back, which clear() would not.
    std::vector<r_lod_done_t>().swap(s.pending);
    std::vector<r_lod_done_t>().swap(s.done);
    std::vector<r_lod_done_t>().swap(_rlod_done_scratch);
    s.ds_in_flight.store(0), s.height_in_flight.store(0), s.mesh_in_flight.store(0);
    s.disk_loaded.store(0), s.height_made.store(0), s.disk_saved.store(0);
    std::vector<r_lod_slot_t>().swap(s.slots);
    std::vector<uint32_t>().swap(s.index);
    s.finished = nullptr;
    s.distance = 0;
    s.nearest_disk = INT32_MAX;
}

bool r_lod_session_begin(void)
{
    if (g_r_lod.active.load())
        return true;
    _rlod_state_zero();
    uint64_t budget = (uint64_t)std::max<int64_t>(config_int_get("graphics.lod_cache_mb"), 0) << 20;
    g_r_lod.cache = lod_cache_create(budget);
    if (!g_r_lod.cache)
        return false;
    if (!thread_mutex_init(&g_r_lod.done_mutex)) {
        lod_cache_destroy(g_r_lod.cache);
        g_r_lod.cache = nullptr;
        return false;
    }
    if (!thread_mutex_init(&g_r_lod.mesh_mutex)) {
        thread_mutex_destroy(&g_r_lod.done_mutex);
        lod_cache_destroy(g_r_lod.cache);
        g_r_lod.cache = nullptr;
        return false;
    }
    _rlod_mutexes = 1;
    // Set before the hooks are installed, since rl_chunk_added and rl_chunk_release ignore calls
    // while it is 0. The cache and the mutexes they use exist by now.
    g_r_lod.active.store(1);
    client_network_t *net = client_network_get();
    if (config_int_get("graphics.lod_disk_mb") > 0) {
        const char *folder = net ? client_network_cache_dir_get(net) : nullptr;
        if (folder && *folder && r_lod_disk_open(folder))
            g_r_lod.disk = 1;
        else
            logger_log(LOG_WARN, _R_LOD_TAG, "LOD disk cache unavailable; far terrain is RAM-only");
    }
    if (net) {
        client_network_chunk_hooks_set(net, rl_chunk_added, rl_chunk_release, nullptr);
        client_network_height_hook_set(net, rl_height_data, nullptr);
    }
    return true;
}

void r_lod_hooks_detach(void)
{
    client_network_t *net = client_network_get();
    if (!net || !_rlod_mutexes)
        return;
    client_network_chunk_hooks_set(net, nullptr, nullptr, nullptr);
    client_network_height_hook_set(net, nullptr, nullptr);
}

void r_lod_session_end(void)
{
    if (!_rlod_mutexes)
        return;
    // The hooks go first, so that later chunk events no longer lead into the state taken down
    // below.
    r_lod_hooks_detach();
    logger_log(LOG_INFO, _R_LOD_TAG, "Far terrain: %u records loaded from the disk cache, %u made from height summaries, %u saved",
               g_r_lod.disk_loaded.load(), g_r_lod.height_made.load(), g_r_lod.disk_saved.load());
    thread_mutex_lock(&g_r_lod.mesh_mutex);
    r_lod_mesh_job_t *jobs = g_r_lod.finished;
    g_r_lod.finished = nullptr;
    g_r_lod.active.store(0);
    thread_mutex_unlock(&g_r_lod.mesh_mutex);
    while (jobs) {
        r_lod_mesh_job_t *next = jobs->next;
        rl_mesh_job_free(jobs);
        jobs = next;
    }
    for (r_lod_slot_t &s : g_r_lod.slots)
        rl_slot_draws_free(&s);
    rl_height_state_free();
    rl_draw_state_free();
    if (g_r_lod.disk)
        r_lod_disk_close();
    lod_cache_destroy(g_r_lod.cache);
    thread_mutex_destroy(&g_r_lod.done_mutex);
    thread_mutex_destroy(&g_r_lod.mesh_mutex);
    _rlod_mutexes = 0;
    _rlod_state_zero();
}

// --- Per-frame update ------------------------------------------------------------

static void _rlod_arrivals(thread_pool_t *pool)
{
    r_lod_done_t taken[R_LOD_ARRIVALS_PER_FRAME];
    uint32_t n = 0;
    thread_mutex_lock(&g_r_lod.done_mutex);
    while (n < R_LOD_ARRIVALS_PER_FRAME && !g_r_lod.pending.empty()) {
        // Taken from the back, so the latest arrivals are served first.
        taken[n++] = g_r_lod.pending.back();
        g_r_lod.pending.pop_back();
    }
    // Unlocked before submitting, since rl_chunk_added below takes the same mutex.
    thread_mutex_unlock(&g_r_lod.done_mutex);
    for (uint32_t i = 0; i < n; i++)
        if (!rl_ds_submit(pool, taken[i].dim, taken[i].x, taken[i].y, taken[i].z)) {
            client_chunk_pos_t p{taken[i].x, taken[i].y, taken[i].z};
            rl_chunk_added(taken[i].dim, &p, nullptr);
        }
}

static void _rlod_done_apply(const int32_t cc[3], uint16_t dim, int32_t keep, uint64_t now)
{
    (void)now;
    thread_mutex_lock(&g_r_lod.done_mutex);
    _rlod_done_scratch.clear();
    _rlod_done_scratch.swap(g_r_lod.done);
    thread_mutex_unlock(&g_r_lod.done_mutex);
    for (const r_lod_done_t &e : _rlod_done_scratch) {
        if (e.dim != dim)
            continue;
        if (e.column_done) {
            rl_col_mark(e.x, e.z, RL_NEVER, false);
            continue;
        }
        if (e.synthetic || rl_entry_shows_surface(e.dim, e.x, e.y, e.z))
            rl_col_mark(e.x, e.z, RL_NEVER, false);
        else if (rl_col_undefer(e.x, e.z))
            rl_urgent_push(e.x, e.z);
        // Beyond keep the record stays in the cache without a slot, as _rlod_plan would only
        // remove the slot in the same update.
        if (_rlod_cheb2(e.x, e.z, cc) > keep)
            continue;
        int32_t i = rl_slot_ensure(e.dim, e.x, e.y, e.z);
        if (i < 0)
            continue;
        g_r_lod.slots[(size_t)i].dirty = 1;
        g_r_lod.slots[(size_t)i].synthetic = e.synthetic;
        // A neighbour's mesh is built with this record as input, so one that is shown is out of
        // date as well.
        for (const auto &d : _rlod_dirs) {
            int32_t n = rl_slot_find(e.dim, e.x + d[0], e.y + d[1], e.z + d[2]);
            if (n >= 0 && g_r_lod.slots[(size_t)n].shown)
                g_r_lod.slots[(size_t)n].dirty = 1;
        }
    }
    _rlod_done_scratch.clear();
}

// Sets each slot's wanted level and drops slots of another dimension, beyond keep or, with far
// terrain off, at any distance. A slot with a job in flight stays, with wanted 0, until rl_install
// has cleared its mark and a later pass can remove it.
static void _rlod_plan(const int32_t cc[3], uint16_t dim, bool off, int32_t d, int32_t keep, int32_t b)
{
    for (uint32_t i = 0; i < g_r_lod.slots.size();) {
        r_lod_slot_t &s = g_r_lod.slots[i];
        int32_t t = _rlod_cheb2(s.x, s.z, cc);
        int32_t u = std::max(t, std::abs(s.y - cc[1]));
        if (s.dim != dim || off || t > keep) {
            if (s.in_flight) {
                s.wanted = 0;
                i++;
            } else {
                // The index isn't advanced, as the last slot has moved into this place and still
                // has to be looked at.
                rl_slot_remove(i);
            }
            continue;
        }
        s.wanted = rl_level_plan(s.shown, t, u, b, d);
        // This close the near terrain takes over, so the buffers are released. A slot unwanted
        // only for lying past d keeps its mesh until it passes keep, so a camera that turns back
        // can reuse it.
        if (!s.wanted && !s.in_flight && u < b - 1 && s.draw_count)
            rl_slot_draws_free(&s);
        i++;
    }
}

// The order of the steps matters: finished records make slots, _rlod_plan gives them a level, and
// only slots with a level are meshed, so one call can take a record from the done list to a mesh
// job. With lod_distance at 0 or below the pass still runs, to clear the slots.
void rl_update(thread_pool_t *pool, const int32_t cc[3], uint16_t dim, int32_t b)
{
    if (!g_r_lod.active.load() || !pool || !cc)
        return;
    client_store_ref_t *ref = client_network_store_acquire(client_network_get());
    if (!ref)
        return;
    int64_t configured = config_int_get("graphics.lod_distance");
    bool off = configured <= 0;
    int32_t d = off ? 0 : (int32_t)std::min<int64_t>(configured, R_LOD_DISTANCE_MAX);
    // Slots live four chunks past the draw limit, so small movements around it don't drop and
    // rebuild them: with d = 32 a slot goes at t = 37.
    int32_t keep = d + 4;
    g_r_lod.distance = d;
    g_r_lod.dim = dim;
    uint64_t now = time_monotonic_ms_get();

    _rlod_arrivals(pool);
    _rlod_done_apply(cc, dim, keep, now);
    int32_t nearest = INT32_MAX;
    if (!off) {
        rl_col_bind(cc, dim);
        if (g_r_lod.disk)
            nearest = rl_seed(pool, cc, dim, d, now);
        if (config_bool_get("graphics.lod_heightmap"))
            rl_heights_request(cc, dim, d, now);
    }
    g_r_lod.nearest_disk = nearest;
    rl_install(nearest < INT32_MAX ? R_LOD_INSTALLS_LOADING : R_LOD_INSTALLS);
    _rlod_plan(cc, dim, off, d, keep, b);
    _rlod_mesh_submit(pool, cc, nearest);
    // Read again on each update, so a changed setting takes effect without a new session.
    uint64_t budget = (uint64_t)std::max<int64_t>(config_int_get("graphics.lod_cache_mb"), 0) << 20;
    lod_cache_budget_set(g_r_lod.cache, budget);
    lod_cache_trim(g_r_lod.cache, dim, cc, keep, rl_cache_dropped, nullptr);
    client_store_ref_release(ref);
}

void r_lod_update(const int32_t camera_chunk[3], uint16_t dimension, int32_t b)
{
    rl_update(_rlod_pool_fn(), camera_chunk, dimension, b);
}

void r_lod_stats_get(r_lod_stats_t *out)
{
    if (!out)
        return;
    *out = {};
    // Without a session the answer is all zeros; the cache and the mutex used below exist only
    // while active is set.
    if (!g_r_lod.active.load())
        return;
    lod_cache_stats_get(g_r_lod.cache, &out->cache);
    thread_mutex_lock(&g_r_lod.done_mutex);
    out->pending = (uint32_t)g_r_lod.pending.size();
    thread_mutex_unlock(&g_r_lod.done_mutex);
    out->downsampling = (uint32_t)std::max(g_r_lod.ds_in_flight.load(), 0);
    out->slots = (uint32_t)g_r_lod.slots.size();
    out->meshing = (uint32_t)std::max(g_r_lod.mesh_in_flight.load(), 0);
    out->drawn = g_r_lod.order_count;
    out->seeding = g_r_lod.key_count;
    out->disk_loaded = g_r_lod.disk_loaded.load();
    out->height_made = g_r_lod.height_made.load();
}

bool renderer_lod_stats_get(renderer_lod_stats_t *out)
{
    if (!out || !g_renderer.session_running.load())
        return false;
    r_lod_stats_t st;
    r_lod_stats_get(&st);
    out->cached = st.cache.live;
    // Whole megabytes, rounded down: 1.9 shows as 1.
    out->cached_mb = (uint32_t)(st.cache.bytes >> 20);
    out->slots = st.slots;
    out->drawn = st.drawn;
    out->pending = st.pending;
    out->downsampling = st.downsampling;
    out->meshing = st.meshing;
    out->seeding = st.seeding;
    return true;
}
