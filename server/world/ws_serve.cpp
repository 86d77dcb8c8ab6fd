// Chunk and height serving: the clients' CHUNK_REQUEST and
// HEIGHT_REGION_REQUEST become jobs on the chunk and height pools. Requests
// for one chunk share one job (up to 8 waiters), a chunk is serialised and
// compressed once for all of them, and a client whose out-queue is too full
// is deferred and re-requested by the tick once it drains.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/logger.h"
#include "engine/platform.h"
#include "net/net_buffer.h"
#include "net/net_compress.h"
#include "net/packet_types.h"
#include "net/packets_conn.h"
#include "server/world/ws_internal.h"
#include "world/chunk_codec.h"
#include "world/chunk_snapshot.h"
#include "world/worldgen_column.h"
#include "world/worldgen_trees.h"

// The deferred list starts with room for 256 entries and doubles up to 8192, which bounds how many
// requests can wait for clients to drain.
#define _WS_DEFER_FIRST 256u
#define _WS_DEFER_MAX 8192u
// One pump takes up to 64 deferred entries and re-requests up to 16 of them; the others that are
// still wanted go back to the end of the list.
#define _WS_PUMP_TAKE 64u
#define _WS_PUMP_CHOOSE 16u
// Room kept in front of the payload for the packet header. The size sent is the writer's final
// position, so room the header does not use is not sent.
#define _WS_CHUNK_HEADER_ROOM 20u

// Entries are served nearest first: rank 0 for a chunk in memory, else 1 +
// the distance in chunks (largest axis) from its nearest waiter's chunk when
// that waiter asked; equal ranks in order of arrival.
struct ws_pending_t {
    uint16_t dimension;
    int32_t x, y, z;
    // Slots below waiter_count are filled and hold distinct clients; slot 0 is the client whose
    // request made the entry.
    uint8_t waiters[WS_PENDING_WAITERS][16];
    uint8_t waiter_count;
    uint8_t busy; // a job is loading it
    // Goes down but not up while the entry stands: a nearer waiter that joins lowers it, a farther
    // one leaves it alone.
    uint32_t rank;
    // Taken from a running counter, because the place in the table says nothing about age: a
    // removal moves the last entry into the gap.
    uint64_t seq;
};

// Allocated by the request and owned by the task once the pool has accepted it; a failed submit
// leaves it to the request to free.
struct ws_chunk_job_t {
    uint8_t uuid[16];
    uint16_t dimension;
    int32_t x, y, z;
    // 1 for the job queued along with a new entry, which may end up serving another entry; 0 for a
    // job that serves its own uuid alone, because the entry was full or the table could not grow.
    uint8_t coalesced;
};

struct ws_deferred_t {
    uint8_t uuid[16];
    uint16_t dimension;
    int32_t x, y, z;
};

// Height requests have no table of waiters, so two equal requests are sampled and sent twice.
struct ws_height_job_t {
    uint8_t uuid[16];
    uint16_t dimension;
    int32_t x, z;
};

// Guards the pending table and also the pool pointers during a submit. It is not held together
// with the deferred mutex anywhere here, so the two need no locking order.
static thread_mutex_t _ws_pending_mutex;
static thread_mutex_t _ws_deferred_mutex;
static thread_once_t _ws_serve_once = 0;
// An unordered array. A pointer to an entry holds only while the mutex does, since growth can move
// the block and a removal overwrites an entry with the last one.
static ws_pending_t *_ws_pending = nullptr;
static uint64_t _ws_pending_count = 0;
static uint64_t _ws_pending_capacity = 0;
static uint64_t _ws_pending_seq = 0;
static std::vector<ws_deferred_t> *_ws_deferred = nullptr;
// The list's own limit on its length, raised in _ws_defer; it is not the capacity of the vector.
static uint64_t _ws_deferred_capacity = 0;

// One throttle per message, so a flood of one failure does not use up the allowance of another.
static log_throttle_t _ws_drop_throttle;
static log_throttle_t _ws_submit_throttle;
static log_throttle_t _ws_load_throttle;
static log_throttle_t _ws_snapshot_throttle;
static log_throttle_t _ws_defer_throttle;
static log_throttle_t _ws_unsent_throttle;

static void _ws_serve_mutexes_create(void)
{
    thread_mutex_init(&_ws_pending_mutex);
    thread_mutex_init(&_ws_deferred_mutex);
}

// Has to run before requests are served: the entry points below return at once unless the once
// state is 2, as the mutexes do not exist before that.
void ws_serve_init(void)
{
    thread_once(&_ws_serve_once, _ws_serve_mutexes_create);
}

// Detaches the pools under the pending mutex, so a request racing the stop
// never submits to a pool being destroyed; then lets the pools finish.
void ws_serve_shutdown(void)
{
    if (_ws_serve_once != 2)
        return;
    thread_mutex_lock(&_ws_pending_mutex);
    thread_pool_t *chunk_pool = g_service.chunk_pool;
    thread_pool_t *height_pool = g_service.height_pool;
    g_service.chunk_pool = nullptr;
    g_service.height_pool = nullptr;
    thread_mutex_unlock(&_ws_pending_mutex);
    // Destroyed without the pending mutex: a chunk task still running locks it, and would wait
    // forever on a stop that held it while waiting for the task.
    if (height_pool)
        thread_pool_destroy(height_pool);
    if (chunk_pool)
        thread_pool_destroy(chunk_pool);

    // Freed after the pools are gone, because running tasks still pick and take entries here and
    // may still defer clients to the list below.
    thread_mutex_lock(&_ws_pending_mutex);
    mem_free(_ws_pending);
    _ws_pending = nullptr;
    _ws_pending_count = _ws_pending_capacity = 0;
    thread_mutex_unlock(&_ws_pending_mutex);
    thread_mutex_lock(&_ws_deferred_mutex);
    delete _ws_deferred;
    _ws_deferred = nullptr;
    _ws_deferred_capacity = 0;
    thread_mutex_unlock(&_ws_deferred_mutex);
}

static ws_pending_t *_ws_pending_find_locked(uint16_t dimension, int32_t x, int32_t y, int32_t z)
{
    for (uint64_t i = 0; i < _ws_pending_count; i++) {
        ws_pending_t *e = &_ws_pending[i];
        if (e->dimension == dimension && e->x == x && e->y == y && e->z == z)
            return e;
    }
    return nullptr;
}

// The entry a coalesced job serves: the first by rank and arrival among
// those no job holds; marked busy. NULL when every entry is held.
static ws_pending_t *_ws_pending_pick_locked(void)
{
    ws_pending_t *best = nullptr;
    for (uint64_t i = 0; i < _ws_pending_count; i++) {
        ws_pending_t *e = &_ws_pending[i];
        // Rank decides first, then arrival: with (rank 5, seq 1), (rank 2, seq 9) and (rank 2, seq
        // 4) the third entry wins. A busy entry is passed over, so two jobs do not load the same
        // entry.
        if (!e->busy && (!best || e->rank < best->rank || (e->rank == best->rank && e->seq < best->seq)))
            best = e;
    }
    if (best)
        best->busy = 1;
    return best;
}

// The rank a request gives its chunk (see ws_pending_t).
static uint32_t _ws_request_rank(const uint8_t uuid[16], uint16_t dimension, int32_t x, int32_t y, int32_t z,
                                 bool resident)
{
    if (resident)
        return 0;
    double px = 0, py = 0, pz = 0;
    uint16_t pd = 0;
    // A client with no known position, or one in another dimension, gets the last rank, behind
    // every measured distance.
    if (!ws_net_ops()->player_position_get(g_service.network, uuid, &px, &py, &pz, &pd) || pd != dimension)
        return UINT32_MAX;
    // Widened to 64 bits because two 32-bit chunk coordinates can lie further apart than an int32
    // holds. A player in chunk (10,0,-3) asking for (14,1,-3) has distances 4, 1 and 0, so d is 4
    // and the rank 5.
    int64_t d = std::max({std::abs((int64_t)ws_chunk_of_d(px) - x), std::abs((int64_t)ws_chunk_of_d(py) - y),
                          std::abs((int64_t)ws_chunk_of_d(pz) - z)});
    // Capped one below UINT32_MAX, which stays reserved for an unknown distance.
    return d >= (int64_t)UINT32_MAX - 1 ? UINT32_MAX - 1 : (uint32_t)(d + 1);
}

// Removes the entry and copies it out under one lock, so a request arriving later makes a new
// entry instead of joining a list nobody will read again. False when there is no such entry.
static bool _chunk_pending_take(uint16_t dimension, int32_t x, int32_t y, int32_t z, ws_pending_t *out)
{
    thread_mutex_lock(&_ws_pending_mutex);
    ws_pending_t *e = _ws_pending_find_locked(dimension, x, y, z);
    if (e) {
        if (out)
            *out = *e;
        *e = _ws_pending[--_ws_pending_count];
    }
    thread_mutex_unlock(&_ws_pending_mutex);
    return e != nullptr;
}

// Wanted means that the client is in that dimension and its chunk is within WS_SERVE_NEAR on each
// axis, a cube and not a sphere. Asked again at several stages, since players move while jobs
// wait.
static bool _chunk_serve_wanted(const uint8_t uuid[16], uint16_t dimension, int32_t x, int32_t y, int32_t z)
{
    double px = 0, py = 0, pz = 0;
    uint16_t pd = 0;
    if (!ws_net_ops()->player_position_get(g_service.network, uuid, &px, &py, &pz, &pd) || pd != dimension)
        return false;
    int32_t cx = ws_chunk_of_d(px), cy = ws_chunk_of_d(py), cz = ws_chunk_of_d(pz);
    return std::abs((int64_t)cx - x) <= WS_SERVE_NEAR && std::abs((int64_t)cy - y) <= WS_SERVE_NEAR &&
           std::abs((int64_t)cz - z) <= WS_SERVE_NEAR;
}

// Keeps the waiters that still want the chunk; returns how many.
static uint32_t _ws_waiters_filter(uint8_t (*waiters)[16], uint32_t count, const ws_chunk_job_t *job)
{
    // Packs the kept ids to the front in their order: of A, B, C with B gone, C moves to slot 1
    // and 2 is returned. Ids past the returned count are leftovers.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; i++)
        if (_chunk_serve_wanted(waiters[i], job->dimension, job->x, job->y, job->z))
            memmove(waiters[kept++], waiters[i], 16);
    return kept;
}

// Puts one client's request on the deferred list unless the same client and cell are there
// already. With the list at its largest size, or without memory for it, the request is dropped.
static void _ws_defer(const uint8_t uuid[16], uint16_t dimension, int32_t x, int32_t y, int32_t z)
{
    thread_mutex_lock(&_ws_deferred_mutex);
    if (!_ws_deferred)
        _ws_deferred = new (std::nothrow) std::vector<ws_deferred_t>();
    bool present = false;
    for (size_t i = 0; _ws_deferred && i < _ws_deferred->size(); i++) {
        const ws_deferred_t &d = (*_ws_deferred)[i];
        if (memcmp(d.uuid, uuid, 16) == 0 && d.dimension == dimension && d.x == x && d.y == y && d.z == z)
            present = true;
    }
    if (_ws_deferred && !present) {
        // The limit grows just when it is reached: 0 becomes 256, then 512, and so on to 8192,
        // where the test below starts to refuse.
        if (_ws_deferred->size() == _ws_deferred_capacity && _ws_deferred_capacity < _WS_DEFER_MAX)
            _ws_deferred_capacity = _ws_deferred_capacity ? _ws_deferred_capacity * 2 : _WS_DEFER_FIRST;
        if (_ws_deferred->size() < _ws_deferred_capacity) {
            ws_deferred_t d{};
            memcpy(d.uuid, uuid, 16);
            d.dimension = dimension;
            d.x = x, d.y = y, d.z = z;
            _ws_deferred->push_back(d);
        }
    }
    thread_mutex_unlock(&_ws_deferred_mutex);
}

// The CHUNK_DATA packet around a payload in a new buffer (mem_free); NULL on
// failure. raw_size is the uncompressed length, 0 for a raw payload.
static uint8_t *_ws_chunk_packet_build(const ws_chunk_job_t *job, const uint8_t *payload, uint64_t payload_length,
                                       uint32_t raw_size, uint32_t *out_size)
{
    // The size goes out as 32 bits, so a longer packet is refused before anything is allocated.
    if (payload_length + _WS_CHUNK_HEADER_ROOM > UINT32_MAX)
        return nullptr;
    uint8_t *packet = (uint8_t *)mem_alloc(payload_length + _WS_CHUNK_HEADER_ROOM);
    if (!packet)
        return nullptr;
    net_buffer_t out = net_buffer_writer(packet, payload_length + _WS_CHUNK_HEADER_ROOM);
    packet_chunk_data_header_t header{job->dimension, job->x, job->y, job->z, raw_size};
    bool ok = packet_chunk_data_header_write(&out, &header);
    net_buffer_write_bytes(&out, payload, payload_length);
    // Checked once after both writes, so a header or payload that did not fit gives no packet at
    // all.
    if (!ok || !net_buffer_ok(&out)) {
        mem_free(packet);
        return nullptr;
    }
    *out_size = (uint32_t)out.position;
    return packet;
}

// The CHUNK_DATA packet of a snapshot in a new buffer (mem_free); NULL on failure.
static uint8_t *_ws_chunk_packet_alloc(const chunk_t *view, const ws_chunk_job_t *job, uint32_t *out_size)
{
    uint64_t bound = chunk_serialized_bound(view);
    uint8_t *raw = bound ? (uint8_t *)mem_alloc(bound) : nullptr;
    if (!raw)
        return nullptr;
    net_buffer_t writer = net_buffer_writer(raw, bound);
    if (!chunk_serialize(view, &writer)) {
        mem_free(raw);
        return nullptr;
    }
    uint64_t raw_length = writer.position;
    size_t packed_length = 0;
    uint8_t *packed = net_compress_alloc(raw, raw_length, &packed_length);
    // The compressed form is used only when strictly shorter. Otherwise the raw bytes go out with
    // raw_size 0, which is how the header marks a payload that is not compressed.
    bool shorter = packed && packed_length < raw_length;
    uint8_t *packet = _ws_chunk_packet_build(job, shorter ? packed : raw, shorter ? packed_length : raw_length,
                                             shorter ? (uint32_t)raw_length : 0u, out_size);
    mem_free(packed);
    mem_free(raw);
    return packet;
}

// Runs on a chunk-pool worker: picks an entry, drops it if nobody wants it, loads the chunk, then
// takes the entry with everyone who joined meanwhile and sends them one packet. Frees the job on
// each way out.
static void _chunk_task(void *arg)
{
    ws_chunk_job_t *job = (ws_chunk_job_t *)arg;
    ws_dimension_t *dim = ws_dim_get(job->dimension);
    if (!dim) {
        mem_free(job);
        return;
    }
    uint8_t waiters[WS_PENDING_WAITERS][16];
    uint32_t count = 0;
    bool entry_found = false;
    if (job->coalesced) {
        // One coalesced job was queued per entry: this one serves the entry
        // first in line now, whichever request queued it.
        thread_mutex_lock(&_ws_pending_mutex);
        // The entry is marked busy but stays in the table during the load, so requests for the
        // same chunk keep joining it instead of starting a second load.
        ws_pending_t *e = _ws_pending_pick_locked();
        if (e) {
            entry_found = true;
            job->dimension = e->dimension;
            job->x = e->x, job->y = e->y, job->z = e->z;
            memcpy(job->uuid, e->waiters[0], 16);
            count = e->waiter_count;
            memcpy(waiters, e->waiters, sizeof waiters);
        }
        thread_mutex_unlock(&_ws_pending_mutex);
        dim = ws_dim_get(job->dimension);
        // An entry whose dimension is gone is removed here; left in place it would stay busy, and
        // later requests would join it without ever being served.
        if (!entry_found || !dim) {
            if (entry_found)
                _chunk_pending_take(job->dimension, job->x, job->y, job->z, nullptr);
            mem_free(job);
            return;
        }
    }
    // A job outside the table has one waiter, the client that asked.
    if (!entry_found) {
        memcpy(waiters[0], job->uuid, 16);
        count = 1;
    }
    ws_pending_t taken;
    bool taken_early = false;
    if (_ws_waiters_filter(waiters, count, job) == 0) {
        // Players may have joined the entry since it was picked: the entry's
        // own list, taken now, decides whether the chunk is loaded at all.
        taken_early = job->coalesced && _chunk_pending_take(job->dimension, job->x, job->y, job->z, &taken);
        if (taken_early)
            taken.waiter_count = (uint8_t)_ws_waiters_filter(taken.waiters, taken.waiter_count, job);
        // With the entry taken and nobody left in it, the load is skipped, which spares the
        // generation of chunks that players have already left behind.
        if (!taken_early || taken.waiter_count == 0) {
            mem_free(job);
            return;
        }
    }

    // A chunk this job generates was just serialised and compressed for the
    // log: while its snapshot stands, the packet is made of those bytes.
    ws_chunk_bytes_t fresh;
    chunk_t *loaded = ws_dim_chunk_load_fresh(dim, job->x, job->y, job->z, &fresh);

    // Read after the load, so waiters who joined during it are included. If the entry is no longer
    // there, the job falls back to the client it was given.
    if (taken_early || (job->coalesced && _chunk_pending_take(job->dimension, job->x, job->y, job->z, &taken))) {
        count = taken.waiter_count;
        memcpy(waiters, taken.waiters, sizeof waiters);
    } else {
        memcpy(waiters[0], job->uuid, 16);
        count = 1;
    }
    // Filtered a second time, because a load can take long enough for players to move out of
    // range.
    count = _ws_waiters_filter(waiters, count, job);
    if (!loaded) {
        logger_log_throttled(&_ws_load_throttle, WS_THROTTLE_MS, LOG_WARN, WS_TAG,
                             "Chunk serve failed: load/generate of (%d,%d,%d) dim %u returned nothing", job->x,
                             job->y, job->z, job->dimension);
        ws_chunk_bytes_free(&fresh);
        mem_free(job);
        return;
    }
    if (count == 0) {
        ws_chunk_bytes_free(&fresh);
        mem_free(job);
        return;
    }

    uint32_t sent = 0, deferred = 0;
    // The chunk may have left the store since the load. The result is then NULL, nothing is sent,
    // and the warning at the end reports it.
    chunk_t *chunk = chunk_store_acquire(dim->store, job->x, job->y, job->z);
    if (chunk) {
        chunk_snapshot_t *snapshot = chunk_snapshot_acquire(chunk);
        if (!snapshot) {
            logger_log_throttled(&_ws_snapshot_throttle, WS_THROTTLE_MS, LOG_WARN, WS_TAG,
                                 "Chunk (%d,%d,%d) dim %u had no snapshot at serve time; publishing under the sim "
                                 "lock",
                                 job->x, job->y, job->z, job->dimension);
            ws_edit_lock();
            chunk_snapshot_publish(chunk);
            snapshot = chunk_snapshot_acquire(chunk);
            ws_edit_unlock();
        }
        uint32_t size = 0;
        uint8_t *packet = nullptr;
        // The same snapshot pointer means that nothing newer was published since generation, so
        // the ready bytes still match. Otherwise the current snapshot is serialised afresh.
        if (snapshot && snapshot == fresh.snapshot)
            packet = _ws_chunk_packet_build(job, fresh.payload, fresh.payload_length,
                                            fresh.compressed ? (uint32_t)fresh.raw_length : 0u, &size);
        else if (snapshot)
            packet = _ws_chunk_packet_alloc(chunk_snapshot_chunk_get(snapshot), job, &size);
        chunk_snapshot_release(snapshot);
        ws_chunk_bytes_free(&fresh);
        const ws_net_ops_t *net = ws_net_ops();
        for (uint32_t i = 0; packet && i < count; i++) {
            // Tested for each waiter, so one slow client is put off while the others get the same
            // packet now.
            if (net->client_backlog(g_service.network, waiters[i]) <= WS_SERVE_BACKLOG_MAX) {
                if (net->send_reliable(g_service.network, waiters[i], PACKET_CHUNK_DATA, packet, size))
                    sent++;
            } else {
                logger_log_throttled(&_ws_defer_throttle, WS_THROTTLE_MS, LOG_DEBUG, WS_TAG,
                                     "Chunk serve deferred: a client's out-buffer backlog exceeds %u MB; re-serving "
                                     "when it drains",
                                     2u);
                _ws_defer(waiters[i], job->dimension, job->x, job->y, job->z);
                deferred++;
            }
        }
        mem_free(packet);
        chunk_store_release(dim->store, chunk);
    }
    // A deferred client counts as handled, so the warning is left for jobs that reached nobody.
    if (sent == 0 && deferred == 0)
        logger_log_throttled(&_ws_unsent_throttle, WS_THROTTLE_MS, LOG_WARN, WS_TAG,
                             "Chunk serve failed: CHUNK_DATA (%d,%d,%d) dim %u was not sent (evicted mid-serve, "
                             "serialize/send failure or client gone)",
                             job->x, job->y, job->z, job->dimension);
    ws_chunk_bytes_free(&fresh);
    mem_free(job);
}

static bool _ws_pending_grow_locked(void)
{
    if (_ws_pending_count < _ws_pending_capacity)
        return true;
    uint64_t capacity = _ws_pending_capacity ? _ws_pending_capacity * 2 : 64;
    // The old block is replaced only on success; on failure the table stays as it was and the
    // request goes on without an entry.
    void *grown = mem_realloc_q(_ws_pending, capacity * sizeof(ws_pending_t));
    if (!grown)
        return false;
    _ws_pending = (ws_pending_t *)grown;
    _ws_pending_capacity = capacity;
    return true;
}

void world_service_chunk_request(const uint8_t uuid[16], uint16_t dimension, int32_t x, int32_t y, int32_t z,
                                 void *user)
{
    (void)user;
    if (!uuid || _ws_serve_once != 2)
        return;
    // A resident chunk costs its job a serialisation, not a generation: it
    // goes before the queued generation work, so a chunk that exists reaches
    // the player at once however far behind the workers are.
    ws_dimension_t *dim = ws_dim_get(dimension);
    const bool resident = dim && dim->store && chunk_store_contains(dim->store, x, y, z);
    const uint32_t rank = _ws_request_rank(uuid, dimension, x, y, z, resident);
    thread_mutex_lock(&_ws_pending_mutex);
    // Checked under the mutex that the stop uses to detach the pools, so a pool seen here stays
    // valid until the submit below.
    if (!g_service.chunk_pool || !g_ws_active.load() || dimension >= g_service.dimension_count) {
        thread_mutex_unlock(&_ws_pending_mutex);
        logger_log_throttled(&_ws_drop_throttle, WS_THROTTLE_MS, LOG_WARN, WS_TAG,
                             "Dropping CHUNK_REQUEST (%d,%d,%d): service down or bad dimension %u", x, y, z,
                             dimension);
        return;
    }
    bool created = false;
    uint8_t coalesced = 0;
    ws_pending_t *e = _ws_pending_find_locked(dimension, x, y, z);
    if (e) {
        // A client already waiting for this chunk adds nothing: no second slot and no second job.
        for (uint32_t i = 0; i < e->waiter_count; i++)
            if (memcmp(e->waiters[i], uuid, 16) == 0) {
                thread_mutex_unlock(&_ws_pending_mutex);
                return;
            }
        if (e->waiter_count < WS_PENDING_WAITERS) {
            memcpy(e->waiters[e->waiter_count++], uuid, 16);
            // Joining queues no job, since the entry has its own. The lower rank still helps,
            // because jobs choose their entry when they start: ranks 7 and 3 leave 3.
            e->rank = std::min(e->rank, rank);
            thread_mutex_unlock(&_ws_pending_mutex);
            return;
        }
    } else if (_ws_pending_grow_locked()) {
        // An existing entry with all slots taken, or a table that cannot grow, passes by this
        // branch; coalesced stays 0 and the client gets a job of its own.
        e = &_ws_pending[_ws_pending_count++];
        *e = ws_pending_t{};
        e->dimension = dimension;
        e->x = x, e->y = y, e->z = z;
        memcpy(e->waiters[0], uuid, 16);
        e->waiter_count = 1;
        e->rank = rank;
        e->seq = _ws_pending_seq++;
        created = true;
        coalesced = 1;
    }
    ws_chunk_job_t *job = (ws_chunk_job_t *)mem_alloc(sizeof(ws_chunk_job_t));
    bool submitted = false;
    if (job) {
        memcpy(job->uuid, uuid, 16);
        job->dimension = dimension;
        job->x = x, job->y = y, job->z = z;
        job->coalesced = coalesced;
        submitted = resident ? thread_pool_submit_front(g_service.chunk_pool, _chunk_task, job)
                             : thread_pool_submit(g_service.chunk_pool, _chunk_task, job);
    }
    // Undoes the new entry, because without a job queued for it later requests would join it and
    // wait in vain. A full entry that was there before keeps its own job and is left alone.
    if (!submitted && created) {
        ws_pending_t *mine = _ws_pending_find_locked(dimension, x, y, z);
        if (mine)
            *mine = _ws_pending[--_ws_pending_count];
    }
    thread_mutex_unlock(&_ws_pending_mutex);
    if (job && !submitted) {
        mem_free(job);
        logger_log_throttled(&_ws_submit_throttle, WS_THROTTLE_MS, LOG_WARN, WS_TAG,
                             "Dropping CHUNK_REQUEST (%d,%d,%d) dim %u: pool submit failed", x, y, z, dimension);
    }
}

// Called by the tick. Entries are taken out, judged without the lock, then put back or requested
// again, so workers can go on deferring meanwhile.
void ws_serve_defer_pump(void)
{
    if (_ws_serve_once != 2)
        return;
    std::vector<ws_deferred_t> taken;
    thread_mutex_lock(&_ws_deferred_mutex);
    if (_ws_deferred && !_ws_deferred->empty()) {
        size_t n = _ws_deferred->size() < _WS_PUMP_TAKE ? _ws_deferred->size() : _WS_PUMP_TAKE;
        taken.assign(_ws_deferred->begin(), _ws_deferred->begin() + (ptrdiff_t)n);
        _ws_deferred->erase(_ws_deferred->begin(), _ws_deferred->begin() + (ptrdiff_t)n);
    }
    thread_mutex_unlock(&_ws_deferred_mutex);
    if (taken.empty())
        return;

    const ws_net_ops_t *net = ws_net_ops();
    std::vector<ws_deferred_t> chosen, retained;
    for (const ws_deferred_t &d : taken) {
        // Entries nobody wants any more are dropped here, which is how the list loses clients that
        // left or moved away.
        if (!_chunk_serve_wanted(d.uuid, d.dimension, d.x, d.y, d.z))
            continue;
        // Past 16 chosen, an entry is kept even if its client has drained; it waits for a later
        // pump.
        if (chosen.size() < _WS_PUMP_CHOOSE && net->client_backlog(g_service.network, d.uuid) <= WS_PUMP_BACKLOG_MAX)
            chosen.push_back(d);
        else
            retained.push_back(d);
    }
    thread_mutex_lock(&_ws_deferred_mutex);
    // Put back at the end, so the next pump starts with entries that have not been looked at yet.
    for (const ws_deferred_t &d : retained)
        if (_ws_deferred && _ws_deferred->size() < _ws_deferred_capacity)
            _ws_deferred->push_back(d);
    thread_mutex_unlock(&_ws_deferred_mutex);
    // Goes through the normal request path after the deferred mutex is released, so the chunk is
    // ranked and shared with other waiters like a new request.
    for (const ws_deferred_t &d : chosen)
        world_service_chunk_request(d.uuid, d.dimension, d.x, d.y, d.z, nullptr);
}

// Runs on the height pool: samples the region from the generator without loading chunks, then
// sends it to the one client. A failed allocation or encode sends nothing.
static void _height_task(void *arg)
{
    ws_height_job_t *job = (ws_height_job_t *)arg;
    ws_dimension_t *dim = ws_dim_get(job->dimension);
    if (dim && dim->generator) {
        worldgen_column_summary_t samples[PACKET_HEIGHT_SAMPLES];
        memset(samples, 0, sizeof samples);
        worldgen_height_region_sample(dim->generator, job->x, job->z, 4, samples);
        packet_height_region_data_t *packet = (packet_height_region_data_t *)mem_calloc(1, sizeof *packet);
        uint8_t *bytes = (uint8_t *)mem_alloc(PACKET_HEIGHT_REGION_DATA_SIZE);
        if (packet && bytes) {
            packet->dimension = job->dimension;
            packet->x = job->x;
            packet->z = job->z;
            packet->step = 4;
            for (uint32_t i = 0; i < PACKET_HEIGHT_SAMPLES; i++) {
                packet->surface_height[i] = samples[i].surface_top;
                packet->surface_block[i] = samples[i].surface_block;
                packet->surface_phase[i] = samples[i].surface_phase;
                // The water fields carry the sample's upper layer, whatever block that is.
                packet->water_top[i] = samples[i].upper_top;
                packet->water_block[i] = samples[i].upper_block;
                packet->water_phase[i] = samples[i].upper_phase;
            }
            net_buffer_t out = net_buffer_writer(bytes, PACKET_HEIGHT_REGION_DATA_SIZE);
            if (packet_height_region_data_write(&out, packet))
                ws_net_ops()->send_reliable(g_service.network, job->uuid, PACKET_HEIGHT_REGION_DATA, bytes,
                                            (uint32_t)out.position);
        }
        mem_free(bytes);
        mem_free(packet);
    }
    mem_free(job);
}

void world_service_height_request(const uint8_t uuid[16], uint16_t dimension, int32_t x, int32_t z, void *user)
{
    (void)user;
    if (!uuid || _ws_serve_once != 2)
        return;
    ws_height_job_t *job = (ws_height_job_t *)mem_alloc(sizeof(ws_height_job_t));
    if (!job)
        return;
    memcpy(job->uuid, uuid, 16);
    job->dimension = dimension;
    job->x = x;
    job->z = z;
    // Submitted under the pending mutex, as chunk requests are, so the stop
    // cannot destroy the pool in between.
    thread_mutex_lock(&_ws_pending_mutex);
    // The submit comes last in the chain, so it runs only with a live pool and a valid dimension.
    // Once it succeeds the task owns the job; in every other case it is freed below.
    bool submitted = g_service.height_pool && g_ws_active.load() && dimension < g_service.dimension_count &&
                     thread_pool_submit(g_service.height_pool, _height_task, job);
    thread_mutex_unlock(&_ws_pending_mutex);
    if (!submitted)
        mem_free(job);
}
