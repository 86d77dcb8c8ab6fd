// Near-chunk streaming.
#include "render/world/r_chunks_stream.h"

#include <algorithm>
#include <cstring>

#include "engine/config.h"
#include "engine/platform.h"
#include "engine/threads.h"
#include "render/world/r_bricks.h"
#include "render/world/r_chunks.h"
#include "render/world/r_cull.h"
#include "render/world/r_mesh_jobs.h"
#include "world/chunk.h"
#include "world/chunk_layers.h"
#include "world/chunk_snapshot.h"
#include "world/chunk_store.h"

// Time limits in milliseconds and per-update job limits; RECHECK_MS spaces the neighbour scan and
// REMESH_SPACING_MS the remeshes of one slot that changes again and again.
#define RECHECK_MS 200
#define REMESH_SPACING_MS 250
#define MOTION_WINDOW_MS 600
// The dispatch loop tests this inclusively: with 31 jobs in flight it may still start one more,
// which brings the count to 32.
#define IN_FLIGHT_MAX 31
#define DISPATCH_MAX 16
// Counted against all jobs the normal lane has started in this update, not only those out of view:
// after two jobs of either kind, no slot outside the view is started.
#define OUT_OF_VIEW_MAX 2
// A chunk is 64 cells wide, so its corners lie about 55.4 from its centre (32 times the square
// root of 3). A radius of 80 encloses it with about 24 cells to spare, so a chunk just outside the
// view still counts as in view.
#define VIEW_SPHERE 80.0f

namespace {
// The session's callbacks and pools plus the little state kept between updates. What is known
// about a single chunk lives in its slot, so clearing this struct loses no mesh state.
struct stream_t {
    r_stream_ops_t ops;
    bool active;
    thread_pool_t *pool_a, *pool_c;
    int32_t camera_chunk[3];
    uint8_t last_ao;
    uint64_t next_recheck_ms;
    uint64_t remesh_calls;
};
} // namespace

static stream_t g_stream;

void r_stream_begin(const r_stream_ops_t *ops, thread_pool_t *pool_a, thread_pool_t *pool_c)
{
    // The edit count is carried over the reset, so it keeps growing across sessions while
    // everything else starts from zero.
    uint64_t calls = g_stream.remesh_calls;
    g_stream = stream_t{};
    g_stream.remesh_calls = calls;
    if (ops) {
        // The table is copied, so the caller's struct need not outlive this call. Without a table
        // active stays false, _store returns NULL and updates and dispatches stop there.
        g_stream.ops = *ops;
        g_stream.active = true;
    }
    g_stream.pool_a = pool_a;
    g_stream.pool_c = pool_c;
    r_mesh_jobs_pool_set(pool_a);
}

void r_stream_end(void)
{
    // Ending is beginning with nothing: the callbacks and pools are dropped and the mesh jobs'
    // pool is set to NULL as well.
    r_stream_begin(nullptr, nullptr, nullptr);
}

void r_stream_camera_chunk_set(const int32_t chunk[3])
{
    memcpy(g_stream.camera_chunk, chunk, sizeof g_stream.camera_chunk);
}

int32_t r_mesh_radius_of(int64_t render_distance)
{
    // Anything up to 1, negative values included, gives 1 and anything above gives 2. A radius of
    // 2 makes _new_slots look at 5 x 5 x 5 = 125 positions.
    return render_distance <= 1 ? 1 : 2;
}

int32_t r_mesh_radius(void)
{
    return r_mesh_radius_of(config_int_get("graphics.render_distance"));
}

static chunk_store_t *_store(void)
{
    // Callers treat NULL as "no session", so the store is asked for again on each use and not kept
    // here.
    return g_stream.active && g_stream.ops.store ? g_stream.ops.store() : nullptr;
}

static uint64_t _now_ms(void)
{
    return g_stream.ops.now_ms ? g_stream.ops.now_ms() : time_monotonic_ms_get();
}

static r_chunk_slot_t *_slots(uint32_t *count)
{
    // A table without slots may leave the count untouched; setting it to 0 lets callers loop on
    // the count without testing the pointer.
    r_chunk_slot_t *slots = r_near_ops_get()->slots_get(count);
    if (!slots)
        *count = 0;
    return slots;
}

// Whether a chunk of the 3 x 3 x 3 around pos may hold a light emitter.
static bool _emitter_near(chunk_store_t *store, const int32_t pos[3])
{
    for (int32_t dy = -1; dy <= 1; dy++)
        for (int32_t dz = -1; dz <= 1; dz++)
            for (int32_t dx = -1; dx <= 1; dx++) {
                chunk_t *c = chunk_store_get(store, pos[0] + dx, pos[1] + dy, pos[2] + dz);
                if (c && chunk_has_emitter_hint(c))
                    return true;
            }
    return false;
}

static int64_t _distance2(const r_chunk_slot_t &s, const int32_t c[3])
{
    // Squared chunk distance in 64 bits; it only ranks slots against each other, so no root is
    // needed.
    int64_t dx = s.x - c[0], dy = s.y - c[1], dz = s.z - c[2];
    return dx * dx + dy * dy + dz * dz;
}

static void _give_back(r_mesh_job_t *job)
{
    // Undoes a dispatch that failed: the snapshots are released and the brick cache goes back to
    // the slot it was taken from. The slot is looked up again by position, as the job holds no
    // pointer to it.
    const int32_t pos[3] = {job->x, job->y, job->z};
    r_mesh_job_snapshots_release(job);
    if (r_chunk_slot_t *slot = r_near_ops_get()->slot_find(pos)) {
        r_mesh_brick_cache_free(slot->brick_cache);
        slot->brick_cache = job->brick_cache;
        // Cleared before the job is freed, so that the slot is left as the cache's one owner.
        job->brick_cache = nullptr;
    }
    r_mesh_job_free(job);
}

static void _motion_cells(r_mesh_job_t *job)
{
    if (!g_stream.ops.motion_snapshot)
        return;
    // Turns the chunk's recent motions into an array sorted by cell index and hands it to the job.
    // If the allocation fails the job simply runs without moving cells.
    const int32_t pos[3] = {job->x, job->y, job->z};
    r_motion_t *motions = nullptr;
    uint32_t count = g_stream.ops.motion_snapshot(pos, &motions);
    if (count && motions) {
        auto *cells = (ms_moving_cell_t *)mem_calloc_q(count, sizeof(ms_moving_cell_t));
        uint32_t n = 0;
        for (uint32_t i = 0; cells && i < count; i++) {
            // World cell to local cell: in chunk -1, world x -1 becomes -1 + 64 = 63.
            int32_t lx = motions[i].x - 64 * job->x, ly = motions[i].y - 64 * job->y, lz = motions[i].z - 64 * job->z;
            if (lx < 0 || lx > 63 || ly < 0 || ly > 63 || lz < 0 || lz > 63)
                continue; // not this chunk's cell: it would index another
            // The index runs x first, then z, then y: local (1, 2, 3) gives 1 + 3 * 64 + 2 * 4096
            // = 8385.
            cells[n++] = {(uint32_t)(lx + lz * 64 + ly * 4096), motions[i].kind, motions[i].data,
                          motions[i].since_ms};
        }
        if (cells) {
            std::sort(cells, cells + n,
                      [](const ms_moving_cell_t &a, const ms_moving_cell_t &b) { return a.cell < b.cell; });
            job->motion_cells = cells;
            job->motion_count = n;
        }
    }
    // The snapshot array belongs to this function, so it is freed on every path past the call,
    // also when no cells were kept.
    mem_free_q(motions);
}

bool _chunk_dispatch(const int32_t pos[3], uint8_t urgent)
{
    // The steps have an order: the cache leaves the slot first, then the snapshots are taken, and
    // from there a failure must go through _give_back. The caller sets idle and needs_remesh and
    // puts them back when this returns false.
    chunk_store_t *store = _store();
    if (!store)
        return false;
    auto *job = (r_mesh_job_t *)mem_calloc_q(1, sizeof(r_mesh_job_t));
    if (!job)
        return false;
    job->x = pos[0], job->y = pos[1], job->z = pos[2];
    job->ao = config_bool_get("graphics.ao") ? 1 : 0;
    job->urgent = urgent;
    r_chunk_slot_t *slot = r_near_ops_get()->slot_find(pos);
    job->bricks = R_ALL_BRICKS;
    if (slot) {
        // A partial remesh needs the cache of the untouched bricks. Without a cache, or with an
        // empty mask, the job keeps R_ALL_BRICKS.
        if (slot->brick_cache && slot->dirty_bricks)
            job->bricks = slot->dirty_bricks;
        slot->dirty_bricks = 0;
        // Ownership moves to the job; a NULL cache on the slot means that a job holds it.
        job->brick_cache = slot->brick_cache;
        slot->brick_cache = nullptr;
    }
    uint32_t present = 0;
    bool abandoned = false;
    for (int32_t dy = -1; dy <= 1; dy++)
        for (int32_t dz = -1; dz <= 1; dz++)
            for (int32_t dx = -1; dx <= 1; dx++) {
                // Bit and array index of a neighbour, 0 to 26, with x fastest, then z, then y.
                // _neighbour_recheck builds its mask in the same order, and the two must agree
                // because the masks are compared.
                uint32_t i = (uint32_t)((dy + 1) * 9 + (dz + 1) * 3 + (dx + 1));
                chunk_t *c = chunk_store_acquire(store, pos[0] + dx, pos[1] + dy, pos[2] + dz);
                if (!c)
                    continue;
                present |= 1u << i;
                chunk_snapshot_t *snap = chunk_snapshot_acquire(c);
                // The store reference is held only while the snapshot is taken; from here on the
                // job reaches the chunk through the snapshot.
                chunk_store_release(store, c);
                job->snapshots[i] = snap;
                job->chunks[i] = snap ? const_cast<chunk_t *>(chunk_snapshot_chunk_get(snap)) : nullptr;
                // Index 13 is 1 * 9 + 1 * 3 + 1, the chunk being meshed itself. If its snapshot
                // cannot be taken there is nothing to mesh, so the job is given up after the loop.
                if (i == 13 && !snap)
                    abandoned = true;
            }
    if (slot)
        slot->neighbours = present;
    if (abandoned) {
        _give_back(job);
        return false;
    }
    r_sky_roof_scout(store, pos, job->sky_roof);
    _motion_cells(job);
    // Sampled at the middle of the chunk's column: chunk x 2 asks for world x 160.
    if (g_stream.ops.tint_slot)
        job->tint_slot = g_stream.ops.tint_slot(((double)pos[0] + 0.5) * 64.0, ((double)pos[2] + 0.5) * 64.0);
    thread_pool_t *pool = g_stream.pool_a;
    thread_job_fn_t fn = r_mesh_job_run;
    // Urgent jobs go to the second pool when there is one, apart from the normal jobs. A normal
    // job of 8 or more bricks starts with r_mesh_prep_run instead, provided the pool has more than
    // one thread.
    if (urgent && g_stream.pool_c)
        pool = g_stream.pool_c;
    else if (!urgent && __builtin_popcountll(job->bricks) > 7 && thread_pool_thread_count(pool) > 1)
        fn = r_mesh_prep_run;
    if (!pool || !thread_pool_submit(pool, fn, job)) {
        _give_back(job);
        return false;
    }
    // Counted only once the pool has accepted the job; the failure paths above never touch the
    // count.
    r_mesh_jobs_in_flight_add();
    return true;
}

static void _new_slots(chunk_store_t *store)
{
    const r_near_ops_t *ops = r_near_ops_get();
    const int32_t R = r_mesh_radius(), *c = g_stream.camera_chunk;
    for (int32_t y = c[1] - R; y <= c[1] + R; y++)
        for (int32_t z = c[2] - R; z <= c[2] + R; z++)
            for (int32_t x = c[0] - R; x <= c[0] + R; x++) {
                const int32_t pos[3] = {x, y, z};
                // Positions that already have a slot are passed over, so the scan can run every
                // update without adding duplicates.
                if (ops->slot_find(pos) || !chunk_store_contains(store, x, y, z))
                    continue;
                if (!g_stream.ops.slot_add || !g_stream.ops.slot_add(pos))
                    continue;
                chunk_t *chunk = chunk_store_get(store, x, y, z);
                // A chunk with at most one palette entry is uniform, so cell (0, 0, 0) speaks for
                // all of it. If that cell is not opaque the chunk cannot roof anything and the
                // slots below stay as they are.
                if (!chunk || (chunk_palette_count(chunk) <= 1 && !r_cell_full_opaque(chunk, 0, 0, 0)))
                    continue;
                // The new chunk may roof the sky of the meshed chunks below.
                uint32_t count = 0;
                // Fetched after slot_add, since the addition has changed the table.
                r_chunk_slot_t *slots = _slots(&count);
                for (uint32_t i = 0; i < count; i++) {
                    r_chunk_slot_t &s = slots[i];
                    if (s.meshed && std::abs(s.x - x) <= 1 && std::abs(s.z - z) <= 1 && s.y <= y - 2 &&
                        s.y >= y - 18)
                        s.needs_remesh = 1;
                }
            }
}

static void _neighbour_recheck(chunk_store_t *store, uint64_t now)
{
    if (now < g_stream.next_recheck_ms)
        return;
    // The next scan is timed from now and not from the missed deadline, so a long pause does not
    // cause a burst of scans.
    g_stream.next_recheck_ms = now + RECHECK_MS;
    uint32_t count = 0;
    r_chunk_slot_t *slots = _slots(&count);
    for (uint32_t i = 0; i < count; i++) {
        r_chunk_slot_t &s = slots[i];
        // A slot with all 27 bits set has nothing left to wait for. One with a job running is
        // looked at again in a later scan.
        if (!s.idle || s.neighbours == R_NEIGHBOURS_ALL)
            continue;
        uint32_t mask = 0;
        for (int32_t dy = -1; dy <= 1; dy++)
            for (int32_t dz = -1; dz <= 1; dz++)
                for (int32_t dx = -1; dx <= 1; dx++)
                    if (chunk_store_contains(store, s.x + dx, s.y + dy, s.z + dz))
                        mask |= 1u << ((dy + 1) * 9 + (dz + 1) * 3 + (dx + 1));
        // Only arrivals ask for a remesh. A chunk that left merely clears its bit, so that its
        // return counts as an arrival: old mask 0b011 and new mask 0b101 give 0b100, one new
        // neighbour.
        if (mask & ~s.neighbours) {
            s.needs_remesh = 1;
            s.dirty_bricks = R_ALL_BRICKS;
        }
        s.neighbours = mask;
    }
}

static void _revisions(chunk_store_t *store, uint64_t now)
{
    uint32_t count = 0;
    r_chunk_slot_t *slots = _slots(&count);
    for (uint32_t i = 0; i < count; i++) {
        r_chunk_slot_t &s = slots[i];
        chunk_t *chunk = chunk_store_get(store, s.x, s.y, s.z);
        if (!chunk)
            continue;
        int32_t rev = (int32_t)chunk_snapshot_revision_get(chunk);
        const int32_t pos[3] = {s.x, s.y, s.z};
        // The timed recheck comes before the revision test because it must remesh even when the
        // revision has not changed. It waits for the slot to be idle and fires once, as the time
        // is cleared.
        if (s.motion_recheck_ms && s.motion_recheck_ms <= now && s.idle) {
            s.motion_recheck_ms = 0;
            s.needs_remesh = 1;
            s.dirty_bricks = R_ALL_BRICKS;
            s.revision = rev;
            continue;
        }
        if (rev == s.revision)
            continue;
        // The stored revision is left alone here, so the change is seen again on later updates.
        // After a remesh marked at 1000 ms, a change at 1100 ms waits until 1250 ms, unless a
        // block motion of the last 600 ms lets it through.
        if (now < s.next_remesh_ms &&
            !(g_stream.ops.motion_pending && g_stream.ops.motion_pending(pos, MOTION_WINDOW_MS)))
            continue;
        s.revision = rev;
        s.needs_remesh = 1;
        s.next_remesh_ms = now + REMESH_SPACING_MS;
        uint64_t bricks = chunk_dirty_bricks_take(chunk);
        // The revision moved but no brick was named, so the whole chunk is taken as changed.
        if (!bricks)
            bricks = R_ALL_BRICKS;
        bool found = _emitter_near(store, pos);
        // The previous answer counts too: when the last emitter has just gone, the bricks around
        // it still show its light and need a new mesh.
        if (found || s.emitter_near)
            bricks = _brick_mask_dilate(bricks);
        s.emitter_near = found ? 1 : 0;
        if (bricks == R_ALL_BRICKS)
            s.dirty_bricks = R_ALL_BRICKS;
        else if (s.brick_cache)
            s.dirty_bricks |= bricks;
        // Marking may reach other slots but never moves the table.
        _neighbour_border_slabs_mark(pos, bricks);
    }
}

static void _dispatch_all(void)
{
    uint32_t count = 0;
    r_chunk_slot_t *slots = _slots(&count);
    for (uint32_t i = 0; i < count; i++) {
        r_chunk_slot_t &s = slots[i];
        // The edit lane comes first and is bound by neither the in-flight limit nor the per-update
        // limits, so a player's edit is not held up by streaming.
        if (!s.urgent || !s.idle || !s.needs_remesh)
            continue;
        s.needs_remesh = 0;
        // Taken off the candidates before the dispatch; a failure puts both flags back and a later
        // pass tries again.
        s.idle = 0;
        const int32_t pos[3] = {s.x, s.y, s.z};
        if (_chunk_dispatch(pos, 1)) {
            s.urgent = 0;
        } else {
            s.idle = 1;
            s.needs_remesh = 1;
        }
    }
    const r_frustum_t *frustum = r_cull_frustum_get();
    for (uint32_t i = 0; i < count; i++) {
        r_chunk_slot_t &s = slots[i];
        if (!s.idle || !s.needs_remesh)
            continue;
        // With no frustum every candidate counts as in view, so the out-of-view limit never
        // applies.
        s.in_view = !frustum || !r_frustum_sphere_out(frustum, ((float)s.x + 0.5f) * 64.0f,
                                                      ((float)s.y + 0.5f) * 64.0f, ((float)s.z + 0.5f) * 64.0f,
                                                      VIEW_SPHERE);
    }
    uint32_t d = 0;
    while (r_mesh_jobs_in_flight() <= IN_FLIGHT_MAX) {
        r_chunk_slot_t *best = nullptr;
        int64_t best_d = 0;
        for (uint32_t i = 0; i < count; i++) {
            r_chunk_slot_t &s = slots[i];
            if (!s.idle || !s.needs_remesh)
                continue;
            int64_t dist = _distance2(s, g_stream.camera_chunk);
            // In view beats out of view, then the smaller distance wins; on a tie the earlier slot
            // in the table stays.
            if (!best || (s.in_view && !best->in_view) || (s.in_view == best->in_view && dist < best_d)) {
                best = &s;
                best_d = dist;
            }
        }
        // If the best candidate is out of view, no candidate in view is left, so stopping here
        // skips none.
        if (!best || (!best->in_view && d >= OUT_OF_VIEW_MAX))
            break;
        best->needs_remesh = 0;
        best->idle = 0;
        const int32_t pos[3] = {best->x, best->y, best->z};
        if (!_chunk_dispatch(pos, 0)) {
            best->idle = 1;
            best->needs_remesh = 1;
            // The same slot would be picked again at once, so a failed dispatch ends the loop for
            // this update.
            break;
        }
        if (++d >= DISPATCH_MAX)
            break;
    }
}

void r_chunks_update(void)
{
    chunk_store_t *store = _store();
    if (!store || !g_stream.pool_a)
        return;
    // The setting is read each update and compared with the last one seen; a change asks every
    // slot for a remesh.
    uint8_t ao = config_bool_get("graphics.ao") ? 1 : 0;
    if (ao != g_stream.last_ao) {
        g_stream.last_ao = ao;
        uint32_t count = 0;
        r_chunk_slot_t *slots = _slots(&count);
        for (uint32_t i = 0; i < count; i++)
            slots[i].needs_remesh = 1;
    }
    // New slots come first so that the scans below see them in the same update, and dispatch comes
    // last so that it sees every mark they made.
    _new_slots(store);
    uint64_t now = _now_ms();
    _neighbour_recheck(store, now);
    _revisions(store, now);
    _dispatch_all();

    // Busy while a job is in flight or a slot still waits or runs; the mesher is told the state
    // together with this update's time.
    bool busy = r_mesh_jobs_in_flight() > 0;
    uint32_t count = 0;
    r_chunk_slot_t *slots = _slots(&count);
    for (uint32_t i = 0; i < count && !busy; i++)
        busy = slots[i].needs_remesh || !slots[i].idle;
    r_mesh_drain_report(busy, now);
}

// Marks brick (bx, by, bz) of a slot for the edit lane.
static void _mark(r_chunk_slot_t *slot, int32_t bx, int32_t by, int32_t bz)
{
    // A NULL slot or a brick outside the 4 x 4 x 4 grid is ignored, which lets the callers pass
    // neighbours without checking them.
    if (!slot || bx < 0 || bx > 3 || by < 0 || by > 3 || bz < 0 || bz > 3)
        return;
    slot->dirty_bricks |= r_brick_bit(bx, by, bz);
    slot->needs_remesh = 1;
    slot->urgent = 1;
}

// Whether an opaque cell lies above local (lx, ly, lz) in its chunk or the
// one above; a missing chunk leaves the column open.
static bool _column_covered(chunk_store_t *store, const int32_t pos[3], int32_t lx, int32_t ly, int32_t lz)
{
    chunk_t *chunk = chunk_store_get(store, pos[0], pos[1], pos[2]);
    if (!chunk)
        return false;
    for (int32_t y = ly + 1; y < 64; y++)
        if (r_cell_full_opaque(chunk, lx, y, lz))
            return true;
    chunk_t *above = chunk_store_get(store, pos[0], pos[1] + 1, pos[2]);
    if (!above)
        return false;
    for (int32_t y = 0; y < 64; y++)
        if (r_cell_full_opaque(above, lx, y, lz))
            return true;
    return false;
}

void r_chunk_remesh_cell(int32_t x, int32_t y, int32_t z)
{
    // Counted before the slot lookup, so edits in chunks without a slot are included.
    g_stream.remesh_calls++;
    const r_near_ops_t *ops = r_near_ops_get();
    const int32_t pos[3] = {r_block_to_chunk(x), r_block_to_chunk(y), r_block_to_chunk(z)};
    r_chunk_slot_t *slot = ops->slot_find(pos);
    if (!slot)
        return;
    // The chunk coordinate rounds down, so local coordinates are 0 to 63 for negative cells too; a
    // shift by 4 then gives the brick, 0 to 3.
    const int32_t lx = x - 64 * pos[0], ly = y - 64 * pos[1], lz = z - 64 * pos[2];
    const int32_t bx = lx >> 4, by = ly >> 4, bz = lz >> 4;
    chunk_store_t *store = _store();
    if (store && _emitter_near(store, pos)) {
        // Light from an emitter can reach past the edited brick, so the bricks around it are
        // marked as well, and those across the chunk border.
        uint64_t n = _brick_mask_dilate(r_brick_bit(bx, by, bz));
        slot->dirty_bricks |= n;
        _neighbour_border_slabs_mark(pos, n);
    }
    _mark(slot, bx, by, bz);
    const int32_t local[3] = {lx, ly, lz}, brick[3] = {bx, by, bz};
    for (int a = 0; a < 3; a++) {
        int32_t b[3] = {brick[0], brick[1], brick[2]};
        // A cell on a brick face also shapes the brick behind that face: local 16 is in brick 1
        // and marks brick 0, local 31 marks brick 2. Faces on the chunk border are left to the
        // table below.
        if (local[a] % 16 == 0 && brick[a] > 0)
            b[a]--;
        else if (local[a] % 16 == 15 && brick[a] < 3)
            b[a]++;
        else
            continue;
        _mark(slot, b[0], b[1], b[2]);
    }
    // An open column lets the edit change the skylight below it, so the 3 x 3 brick columns around
    // it are marked from the bottom up to the edited brick. In a covered column, or without a
    // store, only the bricks straight below are marked.
    if (store && !_column_covered(store, pos, lx, ly, lz)) {
        for (int32_t bzz = bz - 1; bzz <= bz + 1; bzz++)
            for (int32_t bxx = bx - 1; bxx <= bx + 1; bxx++)
                for (int32_t byy = 0; byy <= by; byy++)
                    _mark(slot, bxx, byy, bzz);
    } else {
        for (int32_t byy = 0; byy < by; byy++)
            _mark(slot, bx, byy, bz);
    }
    struct border_t {
        bool on;
        int32_t d[3], b[3];
    };
    // One row per chunk face: whether the cell touches it, the step to the neighbouring chunk and
    // the brick there. With lx 0 that is brick 3 of the chunk at x - 1; a corner cell switches on
    // three rows.
    const border_t borders[6] = {
        {lx == 0, {-1, 0, 0}, {3, by, bz}},  {lx == 63, {1, 0, 0}, {0, by, bz}},
        {ly == 0, {0, -1, 0}, {bx, 3, bz}},  {ly == 63, {0, 1, 0}, {bx, 0, bz}},
        {lz == 0, {0, 0, -1}, {bx, by, 3}},  {lz == 63, {0, 0, 1}, {bx, by, 0}},
    };
    for (const border_t &e : borders) {
        if (!e.on)
            continue;
        const int32_t at[3] = {pos[0] + e.d[0], pos[1] + e.d[1], pos[2] + e.d[2]};
        _mark(ops->slot_find(at), e.b[0], e.b[1], e.b[2]);
    }
}

uint64_t r_chunk_remesh_calls(void)
{
    return g_stream.remesh_calls;
}
