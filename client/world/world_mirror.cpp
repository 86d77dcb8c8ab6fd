// World mirror: chunk requests and streaming, the packet handlers that fill
// and update the client's chunk store, block motions, the dimension switch and
// the readouts the server answers with.
#include "client/world/world_mirror.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <tuple>
#include <vector>

#include "client/session/client_network.h"
#include "content/blocks.h"
#include "content/status_list.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "net/net_compress.h"
#include "net/packet_types.h"
#include "net/packets_edit.h"
#include "world/chunk.h"
#include "world/chunk_cells.h"
#include "world/chunk_codec.h"
#include "world/chunk_layers.h"
#include "world/dimensions.h"

// Mirrors the server's chunks around the player into a client-side store.
// client_network_chunks_stream turns a moving window into requests, nearest first, and drops
// chunks left behind; cl_chunk_data_handle decodes the answers, and block updates change single
// cells between them. An update for a chunk still on its way is also held and replayed over the
// copy that arrives. The session mutex guards requests, held updates, window and motions; the
// store's edit lock guards cells. With both needed, the edit lock comes first: never take it with
// the session mutex held. cl_mirror_publish later publishes the edited chunks.
#define _NETCLIENT_TAG "NetClient"
#define _MOTION_FIRST 256u

// The largest chunk byte form a server writes: a full palette with full
// strata, full-width indices, a dynamics, gas and status entry for every cell
// and the header, plus entity data up to a frame. A raw size above it is a lie
// and is refused before anything is allocated for it.
static const uint64_t _CHUNK_RAW_MAX = 69ull * CHUNK_PALETTE_MAX + 32768ull * 16 + 13 +
                                       (17ull + 22ull + 449ull) * CHUNK_LIST_MAX + 3606 + PACKET_PAYLOAD_MAX;

static std::atomic<uint64_t> _remesh_calls{0};

// Stand-in until the chunk mesher lands: it picks the published snapshots up.
static void _mesher_published(uint32_t chunks)
{
    (void)chunks;
    _remesh_calls.fetch_add(1);
}

uint64_t cl_mirror_remesh_calls(void)
{
    return _remesh_calls.load();
}

static int32_t _chunk_of(double world)
{
    // floor and not a cast keeps negative coordinates right: with 16-cell chunks -0.5 is in chunk
    // -1, where a cast would give 0.
    return (int32_t)std::floor(world / (double)CHUNK_SIZE);
}

// --- The store and its readers -----------------------------------------------

static client_store_ref_t *_store_ref_acquire_locked(client_network_t *net)
{
    // Session mutex held: reading the pointer and counting the reference must be one step, or
    // cl_mirror_connect_reset could swap the store out and release its last reference in between.
    client_store_ref_t *ref = net->mirror.store;
    if (ref)
        ref->refs.fetch_add(1);
    return ref;
}

// Hands out a counted reference, null when there is no store. The caller gives it back with
// client_store_ref_release, and until then the store outlives a reconnect or cl_mirror_free.
client_store_ref_t *client_network_store_acquire(client_network_t *net)
{
    if (!net)
        return nullptr;
    thread_mutex_lock(&net->mutex);
    client_store_ref_t *ref = _store_ref_acquire_locked(net);
    thread_mutex_unlock(&net->mutex);
    return ref;
}

void client_store_ref_release(client_store_ref_t *ref)
{
    // fetch_sub returns the count before the subtraction, so 1 means this was the last holder and
    // the store goes. Null is accepted, so callers can release whatever an acquire gave them.
    if (!ref || ref->refs.fetch_sub(1) != 1)
        return;
    chunk_store_destroy(ref->store);
    ref->~client_store_ref_t();
    mem_free(ref);
}

static client_store_ref_t *_store_ref_create(void)
{
    chunk_store_t *store = chunk_store_create();
    void *block = store ? mem_alloc(sizeof(client_store_ref_t)) : nullptr;
    if (!block) {
        chunk_store_destroy(store);
        logger_log(LOG_ERROR, _NETCLIENT_TAG, "Failed to create the chunk store");
        return nullptr;
    }
    client_store_ref_t *ref = new (block) client_store_ref_t();
    ref->store = store;
    ref->refs.store(1);
    return ref;
}

// Readers of cells hold the edit lock and trust the chunk to stay while they
// do: a chunk leaves the store under it.
static bool _chunk_remove(chunk_store_t *store, int32_t x, int32_t y, int32_t z)
{
    chunk_store_edit_lock(store);
    bool removed = chunk_store_remove(store, x, y, z);
    chunk_store_edit_unlock(store);
    return removed;
}

// Session mutex held.
static void _requests_clear_locked(client_mirror_t *m)
{
    // Setting the counts to 0 keeps the held and motion buffers allocated for reuse. An invalid
    // window makes the next client_network_chunks_stream treat all its chunks as entering, and
    // _window_keeps accepts nothing until a new window is set.
    m->request_count = 0;
    m->held_count = m->held_compacted = 0;
    m->window.valid = 0;
    m->window.next_rerequest_ms = 0;
    m->motion_count = 0;
    m->physics_valid = 0;
}

void cl_mirror_connect_reset(client_network_t *net)
{
    if (!net)
        return;
    // The new store is made before the mutex is taken and the old one released after it, so
    // building and tearing down a store does not stall other users of the session. If creation
    // fails the mirror runs with a null store, which the handlers and readers here check for.
    client_store_ref_t *fresh = _store_ref_create();
    thread_mutex_lock(&net->mutex);
    client_mirror_t *m = &net->mirror;
    client_store_ref_t *old = m->store;
    m->store = fresh;
    _requests_clear_locked(m);
    m->rate_start_ms = 0;
    m->rate_sent = 0;
    m->unasked_warned = 0;
    net->publish_pending = 0;
    net->world_tick = net->world_tick_ms = 0;
    net->world_tick_still = 0;
    net->server_tps_x10 = net->tick_ms_x10 = 0;
    thread_mutex_unlock(&net->mutex);
    client_store_ref_release(old);
}

// Takes no lock, so the network worker and other users of the session must have stopped. It drops
// the mirror's own reference; a reader still holding one keeps the store alive until it releases
// it. Pointers and counts are reset together, so the buffers read as empty afterwards.
void cl_mirror_free(client_network_t *net)
{
    if (!net)
        return;
    client_store_ref_release(net->mirror.store);
    net->mirror.store = nullptr;
    mem_free(net->mirror.motions);
    net->mirror.motions = nullptr;
    net->mirror.motion_count = net->mirror.motion_capacity = 0;
    mem_free(net->mirror.held);
    net->mirror.held = nullptr;
    net->mirror.held_count = net->mirror.held_capacity = 0;
}

void cl_mirror_publish(client_network_t *net)
{
    thread_mutex_lock(&net->mutex);
    bool pending = net->publish_pending != 0;
    // Cleared before publishing: an update that lands meanwhile sets the flag again and is picked
    // up by the next call. Cleared afterwards, that update could stay unpublished.
    net->publish_pending = 0;
    client_store_ref_t *ref = pending ? _store_ref_acquire_locked(net) : nullptr;
    thread_mutex_unlock(&net->mutex);
    if (!ref)
        return;
    chunk_store_edit_lock(ref->store);
    uint32_t published = chunk_store_publish_stale(ref->store);
    chunk_store_edit_unlock(ref->store);
    client_store_ref_release(ref);
    _mesher_published(published);
}

// --- Requests ----------------------------------------------------------------

static int32_t _request_find_locked(const client_mirror_t *m, uint16_t dimension, int32_t x, int32_t y, int32_t z)
{
    // The index returned holds only while the mutex is held and no request is removed, because
    // removals move the last request into the gap.
    for (uint32_t i = 0; i < m->request_count; i++) {
        const client_chunk_request_t &r = m->requests[i];
        if (r.dimension == dimension && r.x == x && r.y == y && r.z == z)
            return (int32_t)i;
    }
    return -1;
}


static log_throttle_t _mirror_held_full_throttle;

static int32_t _mirror_cell_chunk(int32_t v)
{
    // Division rounds toward zero, so negative cells are shifted first. With 16-cell chunks -1
    // gives (-1 - 15) / 16 = -1, -16 gives -31 / 16 = -1 and -17 gives -32 / 16 = -2. The 64-bit
    // step keeps cells near INT32_MIN from overflowing.
    return (int32_t)(((int64_t)v - (v < 0 ? CHUNK_SIZE - 1 : 0)) / CHUNK_SIZE);
}

static bool _mirror_held_in(const client_held_update_t &h, uint16_t dimension, int32_t x, int32_t y, int32_t z)
{
    return h.dimension == dimension && _mirror_cell_chunk(h.update.x) == x && _mirror_cell_chunk(h.update.y) == y &&
           _mirror_cell_chunk(h.update.z) == z;
}

static int32_t _mirror_held_request_locked(const client_mirror_t *m, const client_held_update_t &h)
{
    return _request_find_locked(m, h.dimension, _mirror_cell_chunk(h.update.x), _mirror_cell_chunk(h.update.y),
                                _mirror_cell_chunk(h.update.z));
}

// Session mutex held. Drops the held updates of chunks no longer tracked and,
// since an update carries the whole cell, all but the last of each cell.
static void _mirror_held_compact_locked(client_mirror_t *m)
{
    uint32_t kept = 0;
    for (uint32_t i = 0; i < m->held_count; i++)
        if (_mirror_held_request_locked(m, m->held[i]) >= 0)
            m->held[kept++] = m->held[i];
    m->held_count = kept;
    std::vector<uint32_t> order(kept);
    for (uint32_t i = 0; i < kept; i++)
        order[i] = i;
    auto key = [m](uint32_t i) {
        const client_held_update_t &h = m->held[i];
        return std::make_tuple(h.dimension, h.update.x, h.update.y, h.update.z);
    };
    // A stable sort leaves updates of one cell in arrival order, so the last of each group of
    // equal keys is the newest. Held cells A, B, A at 0, 1, 2 sort to 0, 2, 1; entry 0 is then
    // dropped and B, A remain.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return key(a) < key(b); });
    std::vector<uint8_t> keep(kept, 1);
    for (uint32_t i = 0; i + 1 < kept; i++)
        if (key(order[i]) == key(order[i + 1]))
            keep[order[i]] = 0;
    uint32_t out = 0;
    // Walks the list itself, not the sorted order, so the survivors stay in arrival order for the
    // replay.
    for (uint32_t i = 0; i < kept; i++)
        if (keep[i])
            m->held[out++] = m->held[i];
    m->held_count = out;
}

// Session mutex held. Keeps a copy of an update whose chunk has a tracked
// request; one that finds no room marks its request, whose copies are then
// not trusted (see cl_chunk_data_handle).
static void _mirror_held_add_locked(client_mirror_t *m, int32_t request, uint16_t dimension,
                                    const packet_block_update_t *u)
{
    // Compaction is tried only once the list has reached its largest size, and not again while the
    // count still equals what the last one left; otherwise each further update would repeat the
    // sort for nothing.
    if (m->held_count == m->held_capacity && m->held_capacity >= CLIENT_HELD_UPDATES_MAX &&
        m->held_compacted != m->held_count) {
        _mirror_held_compact_locked(m);
        m->held_compacted = m->held_count;
    }
    if (m->held_count == m->held_capacity) {
        // Grows 64, 128, 256 and so on while that stays within CLIENT_HELD_UPDATES_MAX. If it
        // cannot grow, the list stays as it was and the update is not held.
        uint32_t capacity = m->held_capacity ? m->held_capacity * 2 : 64;
        void *grown = capacity <= CLIENT_HELD_UPDATES_MAX
                          ? mem_realloc_q(m->held, (size_t)capacity * sizeof(client_held_update_t))
                          : nullptr;
        if (!grown) {
            logger_log_throttled(&_mirror_held_full_throttle, 5000, LOG_WARN, _NETCLIENT_TAG,
                                 "%u block updates wait for chunks still on their way; those chunks are asked again",
                                 m->held_count);
            // request is still a valid index, since compacting moves held updates and not
            // requests. cl_chunk_data_handle reads this mark after the last outstanding answer and
            // asks for the chunk once more.
            m->requests[request].overflow = 1;
            return;
        }
        m->held = (client_held_update_t *)grown;
        m->held_capacity = capacity;
    }
    m->held[m->held_count++] = client_held_update_t{dimension, *u};
}

// Session mutex held. Copies the held updates of one chunk, in arrival order.
static void _mirror_held_copy_locked(const client_mirror_t *m, uint16_t dimension, int32_t x, int32_t y, int32_t z,
                                     std::vector<packet_block_update_t> *out)
{
    for (uint32_t i = 0; i < m->held_count; i++)
        if (_mirror_held_in(m->held[i], dimension, x, y, z))
            out->push_back(m->held[i].update);
}

static void _mirror_held_drop_locked(client_mirror_t *m, uint16_t dimension, int32_t x, int32_t y, int32_t z)
{
    uint32_t kept = 0;
    for (uint32_t i = 0; i < m->held_count; i++)
        if (!_mirror_held_in(m->held[i], dimension, x, y, z))
            m->held[kept++] = m->held[i];
    m->held_count = kept;
}

// Held updates go with their request: kept, they would be replayed over a
// later copy of the chunk that is newer than them.
static void _request_remove_locked(client_mirror_t *m, uint16_t dimension, int32_t x, int32_t y, int32_t z)
{
    int32_t at = _request_find_locked(m, dimension, x, y, z);
    if (at < 0)
        return;
    m->requests[at] = m->requests[--m->request_count];
    _mirror_held_drop_locked(m, dimension, x, y, z);
}

// Session mutex held. Answered requests whose last ask is long past: an ask
// the server dropped must not keep its chunk's updates forever.
static void _mirror_requests_expire_locked(client_mirror_t *m, uint64_t now)
{
    bool dropped = false;
    // No step forward after a removal: the request moved into slot i has yet to be checked.
    for (uint32_t i = 0; i < m->request_count;) {
        const client_chunk_request_t &r = m->requests[i];
        // An unanswered request is not dropped here, however old; the wait applies to one that got
        // an answer and still counts further asks as open.
        if (r.answered && now - r.sent_ms > CLIENT_CHUNK_ANSWER_WAIT_MS) {
            m->requests[i] = m->requests[--m->request_count];
            dropped = true;
        } else {
            i++;
        }
    }
    if (dropped && m->held_count)
        _mirror_held_compact_locked(m);
}

// Within the window or the one chunk of slack the release pass leaves around it.
static bool _window_keeps(const client_stream_window_t &w, int32_t x, int32_t y, int32_t z)
{
    // With radius 4 this allows 5 chunks sideways and min(4, 2) + 1 = 3 up or down. The
    // differences are taken in 64 bits so that far-apart positions cannot overflow. An invalid
    // window keeps nothing.
    int32_t r = w.radius + 1, v = std::min(w.radius, 2) + 1;
    return w.valid && std::abs((int64_t)y - w.y) <= v && std::abs((int64_t)x - w.x) <= r &&
           std::abs((int64_t)z - w.z) <= r;
}

// Session mutex held. Requests of the dimension that the old window (with its
// slack) covered and the new one does not are forgotten with the chunks the
// release pass drops, so that a late answer is not taken either.
static void _requests_release_locked(client_mirror_t *m, uint16_t dimension, const client_stream_window_t &old)
{
    uint32_t before = m->request_count;
    for (uint32_t i = 0; i < m->request_count;) {
        const client_chunk_request_t &r = m->requests[i];
        // A request outside the old window too, such as one from client_network_chunks_request
        // farther out, is left alone: the release pass does not reach its chunk.
        if (r.dimension == dimension && _window_keeps(old, r.x, r.y, r.z) && !_window_keeps(m->window, r.x, r.y, r.z))
            m->requests[i] = m->requests[--m->request_count];
        else
            i++;
    }
    if (m->request_count != before && m->held_count)
        _mirror_held_compact_locked(m);
}

static bool _client_chunk_request_send(client_network_t *net, uint16_t dimension, int32_t x, int32_t y, int32_t z)
{
    // Asks for one chunk unless it was asked for within CLIENT_CHUNK_REASK_MS or this second's
    // allowance is spent; true means queued. The request is entered before the packet goes out, so
    // an answer handled at once on the worker already finds it.
    uint64_t now = time_monotonic_ms_get();
    thread_mutex_lock(&net->mutex);
    client_mirror_t *m = &net->mirror;
    if (now - m->rate_start_ms >= 1000) {
        m->rate_start_ms = now;
        m->rate_sent = 0;
    }
    bool tracked = false;
    int32_t at = _request_find_locked(m, dimension, x, y, z);
    if (at >= 0) {
        if (now - m->requests[at].sent_ms < CLIENT_CHUNK_REASK_MS || m->rate_sent >= CLIENT_CHUNK_REQUESTS_PER_SECOND) {
            thread_mutex_unlock(&net->mutex);
            return false;
        }
        m->requests[at].sent_ms = now;
        // asks counts the answers still to come, so that cl_chunk_data_handle knows which is the
        // last; it stops at 255 instead of wrapping to 0.
        if (m->requests[at].asks < UINT8_MAX)
            m->requests[at].asks++;
        m->rate_sent++;
    } else {
        if (m->rate_sent >= CLIENT_CHUNK_REQUESTS_PER_SECOND) {
            thread_mutex_unlock(&net->mutex);
            return false;
        }
        m->rate_sent++;
        // With the table full the chunk is still asked for, just untracked: its updates are not
        // held, and its answer is accepted by the window or because the store already has the
        // chunk.
        if (m->request_count < CLIENT_CHUNK_REQUESTS_MAX) {
            m->requests[m->request_count++] = client_chunk_request_t{dimension, x, y, z, now, 1, 0, 0};
            tracked = true;
        }
    }
    thread_mutex_unlock(&net->mutex);
    uint8_t bytes[32];
    net_buffer_t buffer = net_buffer_writer(bytes, sizeof bytes);
    packet_chunk_request_t request{dimension, x, y, z};
    if (packet_chunk_request_write(&buffer, &request) && cl_conn_queue(net, PACKET_CHUNK_REQUEST, &buffer))
        return true;
    // If queuing failed, a request added by this call is taken out again, so that it does not
    // block a retry for the re-ask interval.
    if (tracked) {
        thread_mutex_lock(&net->mutex);
        _request_remove_locked(m, dimension, x, y, z);
        thread_mutex_unlock(&net->mutex);
    }
    return false;
}

namespace {
struct _mirror_candidate_t {
    int32_t x, y, z, key;
};
} // namespace

static int32_t _nearest_key(int32_t x, int32_t y, int32_t z, int32_t cx, int32_t cy, int32_t cz)
{
    // Squared distance with height doubled: a chunk straight above scores 4, as much as one two
    // steps sideways, while a horizontal diagonal neighbour scores 2 and goes first.
    int64_t dx = x - cx, dy = y - cy, dz = z - cz;
    int64_t key = 4 * dy * dy + dx * dx + dz * dz;
    return key > INT32_MAX ? INT32_MAX : (int32_t)key;
}

// Sends a tracked request for each candidate, nearest first (equal keys keep
// their scan order); the count queued.
static uint32_t _candidates_request(client_network_t *net, uint16_t dimension, std::vector<_mirror_candidate_t> &list)
{
    std::stable_sort(list.begin(), list.end(),
                     [](const _mirror_candidate_t &a, const _mirror_candidate_t &b) { return a.key < b.key; });
    uint32_t queued = 0;
    // A refused chunk does not end the loop. Since the rate limit cuts off the tail of the sorted
    // list, the near chunks get the allowance and the far ones wait for a re-request pass.
    for (const _mirror_candidate_t &c : list)
        if (_client_chunk_request_send(net, dimension, c.x, c.y, c.z))
            queued++;
    return queued;
}

static uint32_t _client_chunks_request_nearest(client_network_t *net, uint16_t dimension, int32_t cx, int32_t cy,
                                               int32_t cz, int32_t r, int32_t v, chunk_store_t *store)
{
    std::vector<_mirror_candidate_t> list;
    try {
        // Room for the full box up front, so push_back below does not allocate and running out of
        // memory is caught here. Radius 8 with height 2 gives 17 * 5 * 17 = 1445 places.
        list.reserve((size_t)(2 * r + 1) * (size_t)(2 * v + 1) * (size_t)(2 * r + 1));
    } catch (...) {
        return 0;
    }
    for (int32_t y = cy - v; y <= cy + v; y++)
        for (int32_t z = cz - r; z <= cz + r; z++)
            for (int32_t x = cx - r; x <= cx + r; x++)
                if (!chunk_store_contains(store, x, y, z))
                    list.push_back({x, y, z, _nearest_key(x, y, z, cx, cy, cz)});
    return _candidates_request(net, dimension, list);
}

void cl_chunks_request(client_network_t *net)
{
    if (!net)
        return;
    thread_mutex_lock(&net->mutex);
    client_stream_window_t &w = net->mirror.window;
    // A window of radius 1 is set around the spawn before anything is sent, so that _chunk_wanted
    // accepts the answers. Its re-request time of 0 lets the first client_network_chunks_stream
    // call in game re-ask at once.
    w.x = _chunk_of(net->spawn_x);
    w.y = _chunk_of(net->spawn_y);
    w.z = _chunk_of(net->spawn_z);
    w.radius = 1;
    w.valid = 1;
    w.next_rerequest_ms = 0;
    int32_t cx = w.x, cy = w.y, cz = w.z;
    uint16_t dimension = net->spawn_dimension;
    thread_mutex_unlock(&net->mutex);
    std::vector<_mirror_candidate_t> list;
    for (int32_t y = cy - 1; y <= cy + 1; y++)
        for (int32_t z = cz - 1; z <= cz + 1; z++)
            for (int32_t x = cx - 1; x <= cx + 1; x++)
                list.push_back({x, y, z, _nearest_key(x, y, z, cx, cy, cz)});
    uint32_t queued = _candidates_request(net, dimension, list);
    logger_log(LOG_INFO, _NETCLIENT_TAG, "Requested %u chunk(s) around spawn (dim %u)", queued, (unsigned)dimension);
}

// Re-asks for what never arrived; the tracked request lets only the chunks
// not asked in the last five seconds through.
static void _rerequest_pass(client_network_t *net, uint16_t dimension, int32_t cx, int32_t cy, int32_t cz, int32_t r,
                            int32_t v, chunk_store_t *store)
{
    uint32_t queued = _client_chunks_request_nearest(net, dimension, cx, cy, cz, r, v, store);
    if (queued)
        logger_log(LOG_INFO, _NETCLIENT_TAG, "Re-requested %u chunk(s) around (%d,%d,%d) that never arrived", queued, cx, cy,
                   cz);
}

void client_network_chunks_stream(client_network_t *net, int32_t cx, int32_t cy, int32_t cz, int32_t radius)
{
    if (!net)
        return;
    // The window reaches at least 1 chunk out and at most 2 up or down, so radius 6 streams 13 * 5
    // * 13 = 845 chunks.
    int32_t r = std::max(1, radius), v = std::min(r, 2);
    uint64_t now = time_monotonic_ms_get();
    thread_mutex_lock(&net->mutex);
    client_mirror_t *m = &net->mirror;
    client_stream_window_t old = m->window;
    uint16_t dimension = net->spawn_dimension;
    bool in_game = net->state == CLIENT_CONN_IN_GAME;
    bool same = old.valid && old.x == cx && old.y == cy && old.z == cz && old.radius == r;
    // An unmoved window ends here until its next re-request is due, so frequent calls with the
    // same centre send nothing.
    if (!in_game || (same && now < old.next_rerequest_ms)) {
        thread_mutex_unlock(&net->mutex);
        return;
    }
    client_store_ref_t *ref = _store_ref_acquire_locked(net);
    chunk_store_t *store = ref ? ref->store : nullptr;
    if (same) {
        m->window.next_rerequest_ms = now + CLIENT_REREQUEST_EVERY_MS;
        thread_mutex_unlock(&net->mutex);
        if (store)
            _rerequest_pass(net, dimension, cx, cy, cz, r, v, store);
        client_store_ref_release(ref);
        return;
    }
    // The window moves before anything is sent or released, so that _chunk_wanted judges chunks
    // arriving from now on by the new one.
    m->window.x = cx, m->window.y = cy, m->window.z = cz;
    m->window.radius = r;
    m->window.valid = 1;
    bool rerequest = now >= old.next_rerequest_ms;
    if (rerequest)
        m->window.next_rerequest_ms = now + CLIENT_REREQUEST_EVERY_MS;
    // The hook is copied here and called without the mutex, so it may call back into the
    // client_network functions.
    client_chunk_hook_t release = m->release;
    void *user = m->chunk_user;
    thread_mutex_unlock(&net->mutex);

    // Entering pass: what the old window did not cover, whether held or not.
    int32_t old_v = std::min(old.radius, 2);
    std::vector<_mirror_candidate_t> list;
    bool listed = true;
    try {
        list.reserve((size_t)(2 * r + 1) * (size_t)(2 * v + 1) * (size_t)(2 * r + 1));
        for (int32_t y = cy - v; y <= cy + v; y++)
            for (int32_t z = cz - r; z <= cz + r; z++)
                for (int32_t x = cx - r; x <= cx + r; x++) {
                    // Skips what the old window covered, even if it never arrived; the re-request
                    // pass looks after those. Moving a radius 4 window one step in x leaves one
                    // new plane of 9 * 5 = 45 chunks.
                    if (old.valid && std::abs(y - old.y) <= old_v &&
                        std::max(std::abs(x - old.x), std::abs(z - old.z)) <= old.radius)
                        continue;
                    list.push_back({x, y, z, _nearest_key(x, y, z, cx, cy, cz)});
                }
    } catch (...) {
        listed = false;
    }
    uint32_t requested = listed ? _candidates_request(net, dimension, list) : 0;

    // Release pass: one chunk of slack around the new window.
    uint32_t released = 0;
    if (store && old.valid) {
        int32_t ro = old.radius + 1, vo = old_v + 1;
        for (int32_t y = old.y - vo; y <= old.y + vo; y++)
            for (int32_t z = old.z - ro; z <= old.z + ro; z++)
                for (int32_t x = old.x - ro; x <= old.x + ro; x++) {
                    // Moving from x 0 to 1 with radius 4, the walk covers x -5 to 5 and the new
                    // window with slack keeps -4 to 6, so x -5 goes. The slack saves a player
                    // crossing one border back and forth from dropping and re-asking the same
                    // plane.
                    if (std::max(std::abs(x - cx), std::abs(z - cz)) <= r + 1 && std::abs(y - cy) <= v + 1)
                        continue;
                    // The hook runs before the removal, while the chunk can still be read from the
                    // store, and just for chunks that are there.
                    if (release && chunk_store_contains(store, x, y, z)) {
                        client_chunk_pos_t pos{x, y, z};
                        release(dimension, &pos, user);
                    }
                    if (_chunk_remove(store, x, y, z))
                        released++;
                }
    }
    if (old.valid) {
        thread_mutex_lock(&net->mutex);
        // The mutex was free during the passes, and a dimension switch in between has already
        // cleared the requests this would sort out.
        if (net->spawn_dimension == dimension)
            _requests_release_locked(m, dimension, old);
        thread_mutex_unlock(&net->mutex);
    }
    if (requested || released)
        logger_log(LOG_DEBUG, _NETCLIENT_TAG, "Streamed chunks around (%d,%d,%d): +%u requested, -%u released", cx, cy, cz,
                   requested, released);
    if (rerequest && store)
        _rerequest_pass(net, dimension, cx, cy, cz, r, v, store);
    client_store_ref_release(ref);
}

// The store when in game, with a reference; NULL otherwise.
static client_store_ref_t *_in_game_store(client_network_t *net, uint16_t *dimension)
{
    thread_mutex_lock(&net->mutex);
    client_store_ref_t *ref = net->state == CLIENT_CONN_IN_GAME ? _store_ref_acquire_locked(net) : nullptr;
    if (dimension)
        *dimension = net->spawn_dimension;
    thread_mutex_unlock(&net->mutex);
    return ref;
}

uint32_t client_network_chunks_request(client_network_t *net, int32_t cx, int32_t cy, int32_t cz, int32_t radius)
{
    if (!net)
        return 0;
    int32_t r = std::max(0, radius);
    uint16_t dimension = 0;
    client_store_ref_t *ref = _in_game_store(net, &dimension);
    if (!ref)
        return 0;
    // r serves as height too, so this asks for a full cube, 27 chunks at radius 1, without the
    // streaming window's height limit. It does not move the window.
    uint32_t queued = _client_chunks_request_nearest(net, dimension, cx, cy, cz, r, r, ref->store);
    client_store_ref_release(ref);
    return queued;
}

bool client_network_chunks_loaded(client_network_t *net, int32_t cx, int32_t cy, int32_t cz, int32_t radius)
{
    if (!net)
        return false;
    int32_t r = std::max(0, radius);
    client_store_ref_t *ref = _in_game_store(net, nullptr);
    if (!ref)
        return false;
    bool all = true;
    for (int32_t y = cy - r; all && y <= cy + r; y++)
        for (int32_t z = cz - r; all && z <= cz + r; z++)
            for (int32_t x = cx - r; all && x <= cx + r; x++)
                all = chunk_store_contains(ref->store, x, y, z);
    client_store_ref_release(ref);
    return all;
}

bool client_network_stream_ready(client_network_t *net)
{
    if (!net)
        return false;
    thread_mutex_lock(&net->mutex);
    client_stream_window_t w = net->mirror.window;
    thread_mutex_unlock(&net->mutex);
    // Looks at the 27 chunks around the centre, whatever the window's radius. The mutex is already
    // released, because client_network_chunks_loaded takes it itself.
    return w.valid && client_network_chunks_loaded(net, w.x, w.y, w.z, 1);
}

void client_network_chunk_hooks_set(client_network_t *net, client_chunk_hook_t arrival, client_chunk_hook_t release,
                                    void *user)
{
    if (!net)
        return;
    thread_mutex_lock(&net->mutex);
    // The three are replaced together under the mutex, so a hook is not paired with another one's
    // user pointer. A hook copied out just before may still run after this returns, so the old
    // user must stay valid until such a call is done.
    net->mirror.arrival = arrival;
    net->mirror.release = release;
    net->mirror.chunk_user = user;
    thread_mutex_unlock(&net->mutex);
}

void client_network_height_hook_set(client_network_t *net, client_height_hook_t hook, void *user)
{
    if (!net)
        return;
    thread_mutex_lock(&net->mutex);
    net->mirror.height = hook;
    net->mirror.height_user = user;
    thread_mutex_unlock(&net->mutex);
}

bool client_network_height_region_request(client_network_t *net, uint16_t dimension, int32_t rx, int32_t rz)
{
    if (!net)
        return false;
    packet_height_region_request_t request{dimension, rx, rz};
    uint8_t bytes[16];
    net_buffer_t buffer = net_buffer_writer(bytes, sizeof bytes);
    if (!packet_height_region_request_write(&buffer, &request) || !net_buffer_ok(&buffer))
        return false;
    // True means the request was handed over for sending. The answer comes through
    // cl_height_region_handle to the height hook, so that has to be set by then.
    return cl_game_send(net, PACKET_HEIGHT_REGION_REQUEST, bytes, (size_t)buffer.position, true);
}

bool client_network_block_physics_query(client_network_t *net, uint16_t dimension, int32_t x, int32_t y, int32_t z)
{
    if (!net)
        return false;
    packet_chunk_request_t query{dimension, x, y, z};
    uint8_t bytes[16];
    net_buffer_t buffer = net_buffer_writer(bytes, sizeof bytes);
    if (!packet_block_physics_query_write(&buffer, &query) || !net_buffer_ok(&buffer))
        return false;
    return cl_game_send(net, PACKET_BLOCK_PHYSICS_QUERY, bytes, (size_t)buffer.position, true);
}

bool client_network_block_physics_get(client_network_t *net, packet_block_physics_response_t *out)
{
    if (!net || !out)
        return false;
    thread_mutex_lock(&net->mutex);
    bool valid = net->mirror.physics_valid != 0;
    if (valid)
        *out = net->mirror.physics;
    thread_mutex_unlock(&net->mutex);
    return valid;
}

// --- Block motions -----------------------------------------------------------

static bool _motion_in_chunk(const client_block_motion_t &m, const client_chunk_pos_t *chunk)
{
    return chunk_coord_of(m.x) == chunk->x && chunk_coord_of(m.y) == chunk->y && chunk_coord_of(m.z) == chunk->z;
}

// Session mutex held.
static void _client_motion_add(client_network_t *net, int32_t x, int32_t y, int32_t z, uint8_t kind, uint8_t value)
{
    client_mirror_t *m = &net->mirror;
    // The time is cut to 32 bits, and ages are taken as unsigned differences, which stay right
    // across the wrap: a motion at 0xFFFFFFF0 seen at 0x10 is 32 ms old.
    uint32_t now = (uint32_t)time_monotonic_ms_get();
    for (uint64_t i = 0; i < m->motion_count; i++) {
        client_block_motion_t &e = m->motions[i];
        if (e.x == x && e.y == y && e.z == z) {
            e.kind = kind, e.value = value, e.time = now, e.first_seen = 0;
            return;
        }
    }
    // Expired motions are swept only when the list is full; if that frees nothing, the list
    // doubles from _MOTION_FIRST, and at CLIENT_MOTION_MAX the new motion is dropped.
    if (m->motion_count == m->motion_capacity) {
        uint64_t kept = 0;
        for (uint64_t i = 0; i < m->motion_count; i++)
            if (now - m->motions[i].time < CLIENT_MOTION_AGE_MS)
                m->motions[kept++] = m->motions[i];
        m->motion_count = kept;
    }
    if (m->motion_count == m->motion_capacity) {
        if (m->motion_capacity >= CLIENT_MOTION_MAX)
            return;
        uint64_t capacity = m->motion_capacity ? m->motion_capacity * 2 : _MOTION_FIRST;
        void *grown = mem_realloc_q(m->motions, capacity * sizeof(client_block_motion_t));
        if (!grown)
            return;
        m->motions = (client_block_motion_t *)grown;
        m->motion_capacity = capacity;
    }
    m->motions[m->motion_count++] = client_block_motion_t{x, y, z, kind, value, now, 0};
}

size_t client_network_motion_snapshot(client_network_t *net, const client_chunk_pos_t *chunk,
                                      client_block_motion_t **out)
{
    if (out)
        *out = nullptr;
    if (!net || !chunk || !out)
        return 0;
    uint32_t now = (uint32_t)time_monotonic_ms_get();
    // first_seen 0 means not yet in a snapshot, so a clock value of exactly 0 is stored as 1.
    uint32_t stamp = now ? now : 1;
    thread_mutex_lock(&net->mutex);
    client_mirror_t *m = &net->mirror;
    size_t count = 0;
    // Counts first to allocate the exact size, then fills. Both passes run under one hold of the
    // mutex with the same now and the same test, so the list cannot overflow. The caller owns the
    // list and frees it with mem_free; it is null when nothing matches or memory is short.
    for (uint64_t i = 0; i < m->motion_count; i++)
        if (now - m->motions[i].time < CLIENT_MOTION_AGE_MS && _motion_in_chunk(m->motions[i], chunk))
            count++;
    client_block_motion_t *list = count ? (client_block_motion_t *)mem_alloc(count * sizeof *list) : nullptr;
    size_t taken = 0;
    for (uint64_t i = 0; list && i < m->motion_count; i++) {
        client_block_motion_t &e = m->motions[i];
        if (now - e.time >= CLIENT_MOTION_AGE_MS || !_motion_in_chunk(e, chunk))
            continue;
        // Marked in the mirror's own entry before copying, so later snapshots carry the time of
        // the first one.
        if (!e.first_seen)
            e.first_seen = stamp;
        list[taken++] = e;
    }
    thread_mutex_unlock(&net->mutex);
    *out = list;
    return taken;
}

bool client_network_motion_pending(client_network_t *net, const client_chunk_pos_t *chunk, uint32_t window_ms)
{
    if (!net || !chunk)
        return false;
    uint32_t now = (uint32_t)time_monotonic_ms_get();
    bool found = false;
    thread_mutex_lock(&net->mutex);
    for (uint64_t i = 0; !found && i < net->mirror.motion_count; i++)
        found = now - net->mirror.motions[i].time < window_ms && _motion_in_chunk(net->mirror.motions[i], chunk);
    thread_mutex_unlock(&net->mutex);
    return found;
}

// --- Handlers ----------------------------------------------------------------

// A chunk of the current dimension is taken when it was asked for, lies in the
// streaming window with its slack, or replaces one the mirror holds; the rest
// would grow the mirror without bound, since nothing ever releases them. The
// first one dropped on a connection is logged.
static bool _chunk_wanted(client_network_t *net, const packet_chunk_data_header_t *h)
{
    thread_mutex_lock(&net->mutex);
    client_mirror_t *m = &net->mirror;
    // A chunk of another dimension passes, to be discarded by cl_chunk_data_handle after decoding
    // instead of being logged as unasked for.
    bool wanted = h->dimension != net->spawn_dimension ||
                  _request_find_locked(m, h->dimension, h->x, h->y, h->z) >= 0 ||
                  _window_keeps(m->window, h->x, h->y, h->z);
    client_store_ref_t *ref = wanted ? nullptr : _store_ref_acquire_locked(net);
    thread_mutex_unlock(&net->mutex);
    if (!wanted && ref)
        wanted = chunk_store_contains(ref->store, h->x, h->y, h->z);
    client_store_ref_release(ref);
    if (wanted)
        return true;
    thread_mutex_lock(&net->mutex);
    bool first = !m->unasked_warned;
    m->unasked_warned = 1;
    thread_mutex_unlock(&net->mutex);
    if (first)
        logger_log(LOG_WARN, _NETCLIENT_TAG,
                   "Dropped chunk (%d,%d,%d) nobody asked for, outside the streaming window; further ones from "
                   "this server are dropped without a message",
                   h->x, h->y, h->z);
    return false;
}

// A server that sends broken chunks can send them on every frame.
static log_throttle_t _bad_header_throttle, _bad_pack_throttle, _bad_chunk_throttle;

// hold tells whether the update is also kept for copies of its chunk still on their way. The
// replay in cl_chunk_data_handle passes false, since its updates come from that very list.
static void _client_block_update_apply(client_network_t *net, chunk_store_t *store, uint16_t dimension,
                                       const packet_block_update_t *u, bool hold);

void cl_chunk_data_handle(client_network_t *net, net_buffer_t *reader)
{
    packet_chunk_data_header_t header{};
    if (!net || !reader || !packet_chunk_data_header_read(reader, &header)) {
        logger_log_throttled(&_bad_header_throttle, 5000, LOG_WARN, _NETCLIENT_TAG, "Malformed chunk data header");
        return;
    }
    if (!_chunk_wanted(net, &header))
        return;
    const uint8_t *rest = reader->data + reader->position;
    uint64_t rest_size = net_buffer_remaining_get(reader);
    uint8_t *raw = nullptr;
    net_buffer_t body = net_buffer_reader(rest, rest_size);
    // A raw_size of 0 marks a body sent uncompressed, which is decoded straight from the packet;
    // otherwise it is the unpacked size and is checked against the limit before
    // net_decompress_alloc sees it.
    if (header.raw_size != 0) {
        if (header.raw_size <= _CHUNK_RAW_MAX)
            raw = net_decompress_alloc(rest, (size_t)rest_size, header.raw_size, nullptr);
        if (!raw) {
            logger_log_throttled(&_bad_pack_throttle, 5000, LOG_WARN, _NETCLIENT_TAG,
                                 "Undecompressable chunk payload for (%d,%d,%d)", header.x, header.y, header.z);
            return;
        }
        body = net_buffer_reader(raw, header.raw_size);
    }
    chunk_t *chunk = chunk_deserialize_alloc(&body, header.x, header.y, header.z);
    mem_free(raw);
    if (!chunk) {
        logger_log_throttled(&_bad_chunk_throttle, 5000, LOG_WARN, _NETCLIENT_TAG, "Malformed chunk payload for (%d,%d,%d)",
                             header.x, header.y, header.z);
        return;
    }
    // Every copy of a tracked chunk gets the updates held for it again: a
    // second answer to a re-ask can be older than updates taken since the first.
    std::vector<packet_block_update_t> replay;
    bool ask_again = false;
    thread_mutex_lock(&net->mutex);
    client_mirror_t *m = &net->mirror;
    _mirror_requests_expire_locked(m, time_monotonic_ms_get());
    int32_t at = _request_find_locked(m, header.dimension, header.x, header.y, header.z);
    if (at >= 0) {
        // Asked twice, asks is 2: the first answer gets the held updates and leaves asks at 1 with
        // the updates kept, the second gets them again and brings asks to 0, which ends the
        // request and drops them.
        client_chunk_request_t &r = m->requests[at];
        _mirror_held_copy_locked(m, header.dimension, header.x, header.y, header.z, &replay);
        r.answered = 1;
        if (r.asks > 0)
            r.asks--;
        if (r.asks == 0) {
            // r refers to the slot the next line overwrites, so its mark has to be read first.
            ask_again = r.overflow != 0;
            m->requests[at] = m->requests[--m->request_count];
            _mirror_held_drop_locked(m, header.dimension, header.x, header.y, header.z);
        }
    }
    client_store_ref_t *ref = _store_ref_acquire_locked(net);
    uint16_t dimension = net->spawn_dimension;
    thread_mutex_unlock(&net->mutex);
    if (!ref || header.dimension != dimension) {
        chunk_destroy(chunk);
        client_store_ref_release(ref);
        return;
    }
    // The store keeps a chunk it already holds; the server's copy is newer.
    // Cell readers hold the edit lock, so the old chunk goes under it.
    chunk_store_edit_lock(ref->store);
    chunk_store_remove(ref->store, header.x, header.y, header.z);
    chunk_t *kept = chunk_store_put(ref->store, chunk);
    // The replay happens under the same hold of the edit lock as the swap, so readers that take
    // the lock do not see the older copy without its updates.
    for (const packet_block_update_t &u : replay)
        if (kept)
            _client_block_update_apply(net, ref->store, dimension, &u, false);
    chunk_store_edit_unlock(ref->store);
    if (!kept) {
        client_store_ref_release(ref);
        return;
    }
    // Some of its updates found no room to be held: this copy may have missed
    // them, so a fresh one is asked for.
    if (ask_again)
        _client_chunk_request_send(net, header.dimension, header.x, header.y, header.z);
    logger_log(LOG_DEBUG, _NETCLIENT_TAG, "Received chunk (%d,%d,%d), %u palette entrie(s)", header.x, header.y, header.z,
               (unsigned)chunk_palette_count(kept));
    client_store_ref_release(ref);
    thread_mutex_lock(&net->mutex);
    // The hook runs last, with the chunk in the store and no lock held, so it can read the chunk
    // and call back into the session.
    client_chunk_hook_t arrival = net->mirror.arrival;
    void *user = net->mirror.chunk_user;
    thread_mutex_unlock(&net->mutex);
    if (arrival) {
        client_chunk_pos_t pos{header.x, header.y, header.z};
        arrival(header.dimension, &pos, user);
    }
}

// Empty for the dimension, or a plain shape its block's definition makes fully
// transparent in the word's phase; a block without a definition is visible.
static bool _word_invisible(uint64_t word, uint16_t dimension)
{
    uint16_t id = block_word_id(word);
    uint8_t phase = block_word_phase(word);
    if (dimension_is_empty(dimension, id, phase))
        return true;
    if (block_word_shape(word) != 0)
        return false;
    const block_def_t *def = blocks_def_by_id(id);
    return def && phase < 3 && def->transparency[phase] >= 1.0f;
}

static uint8_t _fill_raw(uint64_t word)
{
    return (uint8_t)((word >> BLOCK_WORD_FILL_SHIFT) & 0xff);
}

static void _touch_gas_cell(chunk_store_t *store, int32_t x, int32_t y, int32_t z)
{
    chunk_store_touch(store, x, y, z);
    const int32_t c[3] = {x, y, z};
    for (int axis = 0; axis < 3; axis++) {
        // Gas on a chunk face also touches the cell across it, up to three for a corner. x = 16
        // has local 0 and touches 15; x = -1 has local 15, since & 15 also wraps negative values,
        // and touches 0.
        int32_t local = c[axis] & 15;
        if (local != 0 && local != 15)
            continue;
        int32_t n[3] = {x, y, z};
        n[axis] += local == 0 ? -1 : 1;
        chunk_store_touch(store, n[0], n[1], n[2]);
    }
}

static bool _gas_same(bool had, const cell_gas_t &old, bool want, bool vacuum, const packet_block_update_t *u)
{
    if (had != want)
        return false;
    if (!had)
        return true;
    // Vacuum is compared as a record with no species. Species are matched by position, so the same
    // gases in another order count as a change.
    uint8_t count = vacuum ? 0 : u->gas_count;
    if (old.count != count)
        return false;
    for (uint8_t i = 0; i < count; i++)
        if (old.species[i].block != u->gases[i].gas || old.species[i].amount != u->gases[i].units)
            return false;
    return true;
}

// Liquid level change of a cell that stays or becomes liquid.
static void _liquid_motion(client_network_t *net, const packet_block_update_t *u, uint64_t old_word, uint8_t new_fill,
                           bool strata)
{
    // Session mutex held. Records motions of kind 2 for liquid without strata: value 1 when the
    // cell was empty or not liquid, otherwise the old fill. Going from 64 to 128 records 64, from
    // 0 to 128 records 0, and an unchanged fill records nothing.
    if (u->phase != 1 || strata)
        return;
    uint8_t old_fill = _fill_raw(old_word);
    if (block_word_id(old_word) == 0 || block_word_phase(old_word) != 1)
        _client_motion_add(net, u->x, u->y, u->z, 2, 1);
    else if (old_fill == 0 && new_fill != 0)
        _client_motion_add(net, u->x, u->y, u->z, 2, 0);
    else if (old_fill != 0 && old_fill != new_fill)
        _client_motion_add(net, u->x, u->y, u->z, 2, old_fill);
}

// One record into the store; the caller holds the store's edit lock.
static void _client_block_update_apply(client_network_t *net, chunk_store_t *store, uint16_t dimension,
                                       const packet_block_update_t *u, bool hold)
{
    int32_t x = u->x, y = u->y, z = u->z;
    // A copy of this chunk still on its way may predate this update.
    thread_mutex_lock(&net->mutex);
    // Held before anything else, ahead of the early return for invisible changes below: the copy
    // still to come may show something in this cell that the update has removed.
    if (hold && net->mirror.request_count) {
        int32_t at = _request_find_locked(&net->mirror, dimension, _mirror_cell_chunk(x), _mirror_cell_chunk(y),
                                          _mirror_cell_chunk(z));
        if (at >= 0)
            _mirror_held_add_locked(&net->mirror, at, dimension, u);
    }
    thread_mutex_unlock(&net->mutex);
    uint64_t word = 0;
    if (u->block != 0) {
        // Packs the cell: block id from bit 0, shape from bit 16, six orientation bits from 24,
        // phase in the top two. Block 5, shape 2, orientation 3 give 0x03020005 before paint, fill
        // and phase. Block 0 leaves the word 0, whatever the other fields say.
        word = (uint64_t)u->block | ((uint64_t)u->shape << 16) | ((uint64_t)(u->orientation & 0x3f) << 24) |
               ((uint64_t)(u->paint & 0x1fff) << BLOCK_WORD_PAINT_SHIFT) |
               ((uint64_t)(u->amount & 0xff) << BLOCK_WORD_FILL_SHIFT) | ((uint64_t)(u->phase & 3) << 62);
        if (u->flags & PACKET_BLOCK_UPDATE_MULTIBLOCK_MASTER)
            word |= BLOCK_WORD_MULTIBLOCK;
    }
    // The old state is read in full before any write, because the motion, gas and status steps
    // below compare against it.
    uint64_t old_word = chunk_store_block_get(store, x, y, z);
    chunk_strata_t old_strata{};
    bool had_strata = chunk_store_strata_get(store, x, y, z, &old_strata) && old_strata.count > 0;
    chunk_dynamics_t dyn{};
    bool had_dynamics = chunk_store_dynamics_get(store, x, y, z, &dyn);
    float old_delta = had_dynamics ? dyn.delta : 0.0f;
    status_list_t old_statuses{};
    chunk_store_status_list_get(store, x, y, z, &old_statuses);
    cell_gas_t old_gas{};
    bool had_gas = chunk_store_gas_get(store, x, y, z, &old_gas);

    // Nothing to show before or after, so the store keeps its old word and no publish is asked
    // for. The negated temperature tests also treat NaN as not hot.
    if (!u->vacuum && !had_gas && old_statuses.count == 0 && !had_strata && !(old_delta >= 200.0f) &&
        u->status_count == 0 && u->strata_count == 0 && u->gas_count == 0 && !(u->temperature >= 200.0f) &&
        _word_invisible(old_word, dimension) && _word_invisible(word, dimension))
        return;

    if (u->block != 0) {
        bool strata = had_strata || u->strata_count > 0;
        uint8_t new_fill = (uint8_t)(u->amount & 0xff);
        thread_mutex_lock(&net->mutex);
        // A fall is recorded as kind 1 with its value and takes precedence over a liquid motion.
        // The else branch catches a cell whose id, shape and fill stay while its phase turns
        // liquid, which _liquid_motion records with value 1.
        if (block_word_id(old_word) != u->block || block_word_shape(old_word) != u->shape ||
            _fill_raw(old_word) != new_fill) {
            if (u->fall)
                _client_motion_add(net, x, y, z, 1, u->fall);
            else if (block_word_id(old_word) == u->block)
                _liquid_motion(net, u, old_word, new_fill, strata);
            else if (u->phase == 1 && !strata)
                _client_motion_add(net, x, y, z, 2, 1);
        } else {
            _liquid_motion(net, u, old_word, new_fill, strata);
        }
        thread_mutex_unlock(&net->mutex);
    }

    chunk_store_block_set(store, x, y, z, word);

    chunk_stratum_t runs[PACKET_STRATA_MAX];
    uint32_t run_count = std::min<uint32_t>(u->strata_count, PACKET_STRATA_MAX);
    // An amount of 0 stands for 256, and the run's amount is a uint16_t to hold it.
    for (uint32_t i = 0; i < run_count; i++)
        runs[i] = chunk_stratum_t{u->strata[i].matter, (uint16_t)(u->strata[i].amount ? u->strata[i].amount : 256),
                                  u->strata[i].stratum};
    chunk_store_strata_set(store, x, y, z, runs, run_count);
    if (run_count)
        chunk_store_touch(store, x, y, z);

    uint32_t gas_count = std::min<uint32_t>(u->gas_count, PACKET_GASES_MAX);
    // The vacuum flag counts only without gas. Unchanged gas is skipped below because a write
    // touches neighbouring chunks as well for a cell on a chunk face.
    bool vacuum = gas_count == 0 && u->vacuum;
    bool want_gas = gas_count > 0 || vacuum;
    if (!_gas_same(had_gas, old_gas, want_gas, vacuum, u)) {
        cell_gas_species_t pairs[PACKET_GASES_MAX];
        for (uint32_t i = 0; i < gas_count; i++)
            pairs[i] = cell_gas_species_t{u->gases[i].gas, u->gases[i].units};
        chunk_store_gas_set(store, x, y, z, pairs, gas_count);
        if (vacuum)
            chunk_store_gas_vacuum_set(store, x, y, z, true);
        _touch_gas_cell(store, x, y, z);
    }

    status_list_t statuses{};
    statuses.count = (uint8_t)std::min<uint32_t>(u->status_count, std::min<uint32_t>(PACKET_STATUSES_MAX,
                                                                                     STATUS_LIST_MAX));
    for (uint8_t i = 0; i < statuses.count; i++)
        statuses.entries[i] = u->statuses[i];
    if (!status_list_equal(&old_statuses, &statuses)) {
        chunk_store_status_list_set(store, x, y, z, &statuses);
        if (!status_list_mesh_equal(&old_statuses, &statuses))
            chunk_store_touch(store, x, y, z);
    }

    // Only updates at 200 or above leave a dynamics record. 350 is stored, a later 180 clears it,
    // and a further 180 finds no record and changes nothing here.
    if (u->temperature >= 200.0f) {
        chunk_store_dynamics_set(store, x, y, z, u->temperature, 0.0f);
        chunk_store_touch(store, x, y, z);
    } else if (had_dynamics) {
        chunk_store_dynamics_clear(store, x, y, z);
        chunk_store_touch(store, x, y, z);
    }

    thread_mutex_lock(&net->mutex);
    // Only marks the work. cl_mirror_publish does it once for the updates since its last pass, so
    // a batch does not publish cell by cell.
    net->publish_pending = 1;
    thread_mutex_unlock(&net->mutex);
}

static client_store_ref_t *_store_and_dimension(client_network_t *net, uint16_t *dimension)
{
    thread_mutex_lock(&net->mutex);
    client_store_ref_t *ref = _store_ref_acquire_locked(net);
    *dimension = net->spawn_dimension;
    thread_mutex_unlock(&net->mutex);
    return ref;
}

void cl_block_update_handle(client_network_t *net, net_buffer_t *reader)
{
    packet_block_update_t update;
    if (!net || !reader || !packet_block_update_read(reader, &update)) {
        logger_log(LOG_WARN, _NETCLIENT_TAG, "Malformed block update");
        return;
    }
    uint16_t dimension = 0;
    client_store_ref_t *ref = _store_and_dimension(net, &dimension);
    if (!ref)
        return;
    chunk_store_edit_lock(ref->store);
    _client_block_update_apply(net, ref->store, dimension, &update, true);
    chunk_store_edit_unlock(ref->store);
    client_store_ref_release(ref);
}

void cl_block_update_batch_handle(client_network_t *net, net_buffer_t *reader)
{
    uint16_t count = 0;
    if (!net || !reader || !packet_block_update_batch_header_read(reader, &count)) {
        logger_log(LOG_WARN, _NETCLIENT_TAG, "Malformed block update batch");
        return;
    }
    uint16_t dimension = 0;
    client_store_ref_t *ref = _store_and_dimension(net, &dimension);
    if (!ref)
        return;
    chunk_store_edit_lock(ref->store);
    // One hold of the edit lock covers the batch, so locked readers see it as one change. A record
    // that fails to decode ends it, as the start of the next one is unknown; those before it stay
    // applied.
    for (uint32_t i = 0; i < count; i++) {
        packet_block_update_t update;
        if (!packet_block_update_read(reader, &update)) {
            logger_log(LOG_WARN, _NETCLIENT_TAG, "Malformed block update batch record %u/%u", i, (unsigned)count);
            break;
        }
        _client_block_update_apply(net, ref->store, dimension, &update, true);
    }
    chunk_store_edit_unlock(ref->store);
    client_store_ref_release(ref);
}

void cl_field_update_handle(client_network_t *net, net_buffer_t *reader)
{
    packet_field_update_t update;
    if (!net || !reader || !packet_field_update_read(reader, &update)) {
        logger_log(LOG_WARN, _NETCLIENT_TAG, "Malformed field update");
        return;
    }
    client_store_ref_t *ref = client_network_store_acquire(net);
    if (!ref)
        return;
    chunk_store_edit_lock(ref->store);
    // The position counts chunks here, not cells as in a block update. A field for a chunk the
    // mirror lacks is ignored.
    chunk_t *chunk = chunk_store_get(ref->store, update.x, update.y, update.z);
    if (chunk && update.mask == 0) {
        chunk_field_clear(chunk);
    } else if (chunk) {
        chunk_field_page_t *page = chunk_field_edit(chunk);
        if (page) {
            page->active_mask = update.mask;
            for (uint32_t b = 0; b < PACKET_FIELD_BRICKS; b++) {
                bool set = (update.mask >> b) & 1;
                // Bit b belongs to brick b: mask 5 sets bricks 0 and 2 and zeroes the rest, so no
                // energy of an earlier update is left behind.
                page->bricks[b].energy_air = set ? update.air[b] : 0.0f;
                page->bricks[b].energy_matter = set ? update.wall[b] : 0.0f;
            }
        }
    }
    chunk_store_edit_unlock(ref->store);
    client_store_ref_release(ref);
}

void cl_height_region_handle(client_network_t *net, net_buffer_t *reader)
{
    if (!net || !reader)
        return;
    packet_height_region_data_t *region = (packet_height_region_data_t *)mem_alloc_q(sizeof *region);
    if (!region)
        return;
    if (!packet_height_region_data_read(reader, region) || region->step == 0) {
        mem_free_q(region);
        return;
    }
    thread_mutex_lock(&net->mutex);
    client_height_hook_t hook = net->mirror.height;
    void *user = net->mirror.height_user;
    thread_mutex_unlock(&net->mutex);
    if (hook)
        hook(region, user);
    // Freed as soon as the hook returns, so the hook must copy what it wants to keep.
    mem_free_q(region);
}

void cl_block_physics_response_handle(client_network_t *net, net_buffer_t *reader)
{
    packet_block_physics_response_t response;
    memset(&response, 0, sizeof response);
    if (!net || !reader || !packet_block_physics_response_read(reader, &response))
        return;
    thread_mutex_lock(&net->mutex);
    // A single slot: the newest answer replaces the one before, and
    // client_network_block_physics_get returns it again on each call until it is replaced or
    // cleared.
    net->mirror.physics = response;
    net->mirror.physics_valid = 1;
    thread_mutex_unlock(&net->mutex);
}

void cl_world_time_handle(client_network_t *net, net_buffer_t *reader)
{
    packet_world_time_t time{};
    if (!net || !reader || !packet_world_time_read(reader, &time))
        return;
    uint64_t now = time_monotonic_ms_get();
    thread_mutex_lock(&net->mutex);
    // A frozen server keeps sending its tick; counting on from it would move
    // the sun and snap it back with each of these.
    net->world_tick_still = net->world_tick_ms != 0 && time.world_tick == net->world_tick;
    // Written after the comparison above, which needs the previous tick. A world_tick_ms of 0
    // there means no tick has come yet, so the first packet does not count as frozen.
    net->world_tick = time.world_tick;
    net->world_tick_ms = now;
    net->server_tps_x10 = time.ticks_per_second_x10;
    net->tick_ms_x10 = time.tick_ms_x10;
    thread_mutex_unlock(&net->mutex);
}

// --- Dimension switch ----------------------------------------------------------

void cl_dimension_switch(client_network_t *net, uint16_t dimension, double x, double y, double z)
{
    if (!net)
        return;
    thread_mutex_lock(&net->mutex);
    uint16_t old = net->spawn_dimension;
    if (dimension == old) {
        thread_mutex_unlock(&net->mutex);
        return;
    }
    net->spawn_dimension = dimension;
    net->spawn_x = x, net->spawn_y = y, net->spawn_z = z;
    // Cleared under the same lock that changes spawn_dimension, so no request of the old dimension
    // is left beside the new number. Chunks still on their way for the old one now fail the
    // dimension check in cl_chunk_data_handle.
    _requests_clear_locked(&net->mirror);
    cl_items_reset_locked(net, dimension);
    cl_views_dimension_switch_locked(net);
    client_store_ref_t *ref = _store_ref_acquire_locked(net);
    thread_mutex_unlock(&net->mutex);
    size_t dropped = 0;
    if (ref) {
        int32_t *positions = nullptr;
        // The store itself stays, so references held elsewhere remain good; just its chunks go.
        // Each removal takes the edit lock for itself, letting readers in between, and the release
        // hook is not called.
        uint32_t count = chunk_store_loaded_positions(ref->store, &positions);
        for (uint32_t i = 0; i < count; i++)
            if (_chunk_remove(ref->store, positions[3 * i], positions[3 * i + 1], positions[3 * i + 2]))
                dropped++;
        mem_free(positions);
        client_store_ref_release(ref);
    }
    logger_log(LOG_INFO, _NETCLIENT_TAG, "Dimension %u -> %u: dropped %zu chunk(s) of the old one", (unsigned)old,
               (unsigned)dimension, dropped);
}
