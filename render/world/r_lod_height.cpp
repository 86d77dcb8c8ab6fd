// Far terrain beyond the streamed chunks: the column table that remembers
// which chunk columns are known, deferred or asked for, the ring walk that
// asks the server for height summaries, the height jobs that turn answers
// into synthetic records, and the seeding of saved records from the disk
// cache. Main thread except the hook and the jobs.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/logger.h"
#include "engine/platform.h"
#include "net/packets_conn.h"
#include "render/world/r_lod.h"

// Decides when a chunk column may be asked for, and feeds server answers and saved records into
// the LOD cache. The due time in the column table steers it: rl_heights_request passes over a
// column until that time, a sent request moves it forward, and a key found on disk defers it
// further. Answers go through rl_height_data to a job, saved keys through rl_seed to load slots.
// Both kinds of job leave the table alone and report through rl_done_push and atomics. The table
// is open-addressed, keyed by x in the high and z in the low 32 bits.
static uint64_t _rlheight_key(int32_t x, int32_t z)
{
    return ((uint64_t)(uint32_t)x << 32) | (uint64_t)(uint32_t)z;
}

static uint32_t _rlheight_home(uint64_t key, size_t capacity)
{
    // The mask works as a modulo only for a power of two, which _rlheight_grow keeps by starting
    // at 1024 and doubling.
    return (uint32_t)(((key * 0x9E3779B97F4A7C15ull) >> 33) & (capacity - 1));
}

// Position of the key, or -1.
static int64_t _rlheight_find(uint64_t key)
{
    r_lod_state_t &s = g_r_lod;
    size_t cap = s.col_key.size();
    if (!cap)
        return -1;
    // Ends at a free place, and there is one because _rlheight_grow keeps the table under two
    // thirds full.
    for (uint32_t i = _rlheight_home(key, cap);; i = (uint32_t)((i + 1) & (cap - 1))) {
        if (s.col_state[i] == RL_COL_FREE)
            return -1;
        if (s.col_key[i] == key)
            return i;
    }
}

// The key must be absent and a free place must exist. col_count is left to the caller, since
// growing moves entries without adding any.
static void _rlheight_put(uint64_t key, uint64_t due, uint8_t state)
{
    r_lod_state_t &s = g_r_lod;
    size_t cap = s.col_key.size();
    uint32_t i = _rlheight_home(key, cap);
    while (s.col_state[i] != RL_COL_FREE)
        i = (uint32_t)((i + 1) & (cap - 1));
    s.col_key[i] = key, s.col_due[i] = due, s.col_state[i] = state;
}

static bool _rlheight_grow(void)
{
    r_lod_state_t &s = g_r_lod;
    size_t cap = s.col_key.size();
    // Counts the entry about to be added: at 1024 places the 682nd still fits (2046 < 2048), while
    // the 683rd doubles the table.
    if (cap && (s.col_count + 1) * 3 < 2 * cap)
        return true;
    std::vector<uint64_t> keys, dues;
    std::vector<uint8_t> states;
    try {
        size_t next = cap ? cap * 2 : 1024;
        // All three arrays are built before the swap, so a failed allocation leaves the old table
        // usable.
        keys.assign(next, 0), dues.assign(next, 0), states.assign(next, RL_COL_FREE);
    } catch (...) {
        return false;
    }
    keys.swap(s.col_key), dues.swap(s.col_due), states.swap(s.col_state);
    // After the swap the locals hold the old table. Entries are placed anew because their home
    // depends on the capacity.
    for (size_t i = 0; i < cap; i++)
        if (states[i] != RL_COL_FREE)
            _rlheight_put(keys[i], dues[i], states[i]);
    return true;
}

uint64_t rl_col_due(int32_t x, int32_t z)
{
    int64_t i = _rlheight_find(_rlheight_key(x, z));
    // An unknown column reports 0, which makes it due at once.
    return i < 0 ? 0 : g_r_lod.col_due[(size_t)i];
}

uint8_t rl_col_state(int32_t x, int32_t z)
{
    int64_t i = _rlheight_find(_rlheight_key(x, z));
    return i < 0 ? RL_COL_FREE : g_r_lod.col_state[(size_t)i];
}

void rl_col_mark(int32_t x, int32_t z, uint64_t due, bool deferred)
{
    uint64_t key = _rlheight_key(x, z);
    int64_t i = _rlheight_find(key);
    uint8_t state = deferred ? RL_COL_DEFERRED : RL_COL_KNOWN;
    if (i >= 0) {
        // The due time only moves later, and the state changes with it. A 30 s deferral replaces a
        // 10 s request mark made at the same moment, but not the reverse, and nothing replaces
        // RL_NEVER.
        if (due > g_r_lod.col_due[(size_t)i])
            g_r_lod.col_due[(size_t)i] = due, g_r_lod.col_state[(size_t)i] = state;
        return;
    }
    // Without memory the column stays unknown and can be asked for again.
    if (!_rlheight_grow())
        return;
    _rlheight_put(key, due, state);
    g_r_lod.col_count++;
}

// Writes the due time directly because rl_col_mark refuses to lower one. Columns marked as known
// keep theirs.
bool rl_col_undefer(int32_t x, int32_t z)
{
    int64_t i = _rlheight_find(_rlheight_key(x, z));
    if (i < 0 || g_r_lod.col_state[(size_t)i] != RL_COL_DEFERRED)
        return false;
    g_r_lod.col_state[(size_t)i] = RL_COL_KNOWN;
    g_r_lod.col_due[(size_t)i] = 0;
    return true;
}

void rl_col_delete(int32_t x, int32_t z)
{
    r_lod_state_t &s = g_r_lod;
    int64_t at = _rlheight_find(_rlheight_key(x, z));
    if (at < 0)
        return;
    // Simply freeing the place would cut the probe chain, and _rlheight_find would miss entries
    // behind it.
    size_t mask = s.col_key.size() - 1;
    size_t hole = (size_t)at;
    // Backward shift: an entry moves into the hole unless its home lies
    // cyclically after the hole and at or before its own place.
    for (size_t j = (hole + 1) & mask; s.col_state[j] != RL_COL_FREE; j = (j + 1) & mask) {
        size_t home = _rlheight_home(s.col_key[j], s.col_key.size());
        // With 8 places and the hole at 2, an entry at 4 whose home is 1 moves (3 >= 2), while one
        // whose home is 3 stays (1 < 2). The mask keeps both distances right across the wrap.
        if (((j - home) & mask) >= ((j - hole) & mask)) {
            s.col_key[hole] = s.col_key[j], s.col_due[hole] = s.col_due[j], s.col_state[hole] = s.col_state[j];
            hole = j;
        }
    }
    s.col_state[hole] = RL_COL_FREE;
    s.col_key[hole] = 0, s.col_due[hole] = 0;
    s.col_count--;
}

void rl_col_seen_clear(void)
{
    // Stale keys and due times do no harm, since lookups test the state first.
    std::fill(g_r_lod.col_state.begin(), g_r_lod.col_state.end(), (uint8_t)RL_COL_FREE);
    g_r_lod.col_count = 0;
}

// Repeats are fine: once the first is requested, the column is no longer due and the others are
// discarded. An entry lost to a failed allocation is left to the ring walk.
void rl_urgent_push(int32_t x, int32_t z)
{
    try {
        if (g_r_lod.urgent.capacity() == 0)
            g_r_lod.urgent.reserve(256);
        g_r_lod.urgent.push_back(_rlheight_key(x, z));
    } catch (...) {
    }
}

bool rl_entry_shows_surface(uint16_t dim, int32_t x, int32_t y, int32_t z)
{
    lod_chunk_t *c = lod_cache_chunk_acquire(g_r_lod.cache, dim, x, y, z);
    // Worked out while the record is still held; a missing record counts as showing nothing.
    bool shows = c && lod_chunk_has_surface(c);
    lod_cache_chunk_release(g_r_lod.cache, c);
    return shows;
}

void rl_cache_dropped(uint16_t dim, const int32_t pos[3], uint8_t synthetic, void *user)
{
    (void)user;
    // Forgetting the column makes it due again, so a later walk can fetch the dropped heights
    // anew. Other dimensions are ignored because the table covers one at a time.
    if (synthetic && pos && g_r_lod.col_valid && g_r_lod.col_dim == dim)
        rl_col_delete(pos[0], pos[2]);
}

bool rl_ring_pos(int32_t cx, int32_t cz, int32_t r, int32_t k, int32_t out[2])
{
    if (r < 0 || k < 0)
        return false;
    if (r == 0) {
        out[0] = cx, out[1] = cz;
        return k == 0;
    }
    if (k >= 8 * r)
        return false;
    // Ring r has 8r positions in four sides of 2r, each stopping one short of the corner where the
    // next begins, so no corner comes twice. For r = 2 and k = 5, side is 1 and o is 1, giving (cx
    // + 2, cz - 1).
    int32_t side = k / (2 * r), o = k % (2 * r);
    switch (side) {
    case 0:
        out[0] = cx - r + o, out[1] = cz - r;
        break;
    case 1:
        out[0] = cx + r, out[1] = cz - r + o;
        break;
    case 2:
        out[0] = cx + r - o, out[1] = cz + r;
        break;
    default:
        out[0] = cx - r, out[1] = cz + r - o;
        break;
    }
    return true;
}

// --- Height summaries ------------------------------------------------------------

static int64_t _rlheight_floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    // C++ division rounds toward zero, which would put block -1 in chunk 0; the correction gives
    // -1.
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

bool rl_height_chunk_range(const lod_height_column_t *columns, uint32_t count, int32_t *bottom, int32_t *top)
{
    // 64-bit: a server may send any i32 as a top, INT32_MIN included.
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (uint32_t i = 0; i < count; i++) {
        const lod_height_column_t &c = columns[i];
        if (!c.ground_block)
            continue;
        int64_t h = c.ground_top;
        if (c.cover_block && c.cover_top > h)
            h = c.cover_top;
        lo = std::min<int64_t>(lo, c.ground_top);
        hi = std::max(hi, h);
    }
    if (lo == INT64_MAX)
        return false;
    // Tops are exclusive, hence hi - 1, and one chunk is added below the lowest ground. Ground
    // tops from 64 to 130 give chunks 0 to 2. The cap leaves at most 65 chunks and gives up the
    // lowest ones, so the highest surface survives.
    int64_t t = _rlheight_floor_div(hi - 1, 64), b = _rlheight_floor_div(lo, 64) - 1;
    if (t - b > 64)
        b = t - 64;
    *bottom = (int32_t)b, *top = (int32_t)t;
    return true;
}

// Owns the copied record and frees it. If the columns cannot be allocated or none has ground, the
// range is empty and the loop adds nothing, but the column-done entry is still sent.
void _r_lod_height_run(void *arg)
{
    packet_height_region_data_t *r = (packet_height_region_data_t *)arg;
    lod_height_column_t *columns = (lod_height_column_t *)mem_alloc(sizeof(lod_height_column_t) * PACKET_HEIGHT_SAMPLES);
    int32_t bottom = 0, top = -1;
    if (columns) {
        for (uint32_t i = 0; i < PACKET_HEIGHT_SAMPLES; i++) {
            columns[i].ground_top = r->surface_height[i];
            columns[i].ground_block = r->surface_block[i];
            columns[i].ground_phase = r->surface_phase[i];
            columns[i].cover_top = r->water_top[i];
            columns[i].cover_block = r->water_block[i];
            columns[i].cover_phase = r->water_phase[i];
        }
        if (!rl_height_chunk_range(columns, PACKET_HEIGHT_SAMPLES, &bottom, &top))
            top = bottom - 1;
    }
    for (int64_t y = bottom; y <= top; y++) {
        int32_t pos[3] = {r->x, (int32_t)y, r->z};
        if (lod_cache_chunk_put_synthetic(g_r_lod.cache, r->dimension, pos, columns, 4)) {
            r_lod_done_t e{};
            e.dim = r->dimension, e.x = r->x, e.y = (int32_t)y, e.z = r->z, e.synthetic = 1;
            rl_done_push(e);
            g_r_lod.height_made.fetch_add(1);
        }
    }
    // Pushed after the column's records, so their entries are already queued when this one
    // arrives.
    r_lod_done_t e{};
    e.dim = r->dimension, e.x = r->x, e.z = r->z, e.column_done = 1;
    rl_done_push(e);
    mem_free(columns);
    mem_free(r);
    // Lowered last, so the count covers the job's whole use of the cache and the done list.
    g_r_lod.height_in_flight.fetch_sub(1);
}

void rl_height_data(const packet_height_region_data_t *region, void *user)
{
    (void)user;
    // The job passes a fixed step of 4 to the cache, so other spacings are turned away here.
    if (!region || !g_r_lod.active.load() || region->step != 4)
        return;
    thread_pool_t *pool = rl_pool();
    packet_height_region_data_t *copy = pool ? (packet_height_region_data_t *)mem_alloc(sizeof *copy) : nullptr;
    if (!copy)
        return;
    memcpy(copy, region, sizeof *copy);
    // Raised before the submit because the job may finish, and lower it, before the submit
    // returns.
    g_r_lod.height_in_flight.fetch_add(1);
    if (!thread_pool_submit(pool, _r_lod_height_run, copy)) {
        g_r_lod.height_in_flight.fetch_sub(1);
        mem_free(copy);
    }
}

void rl_col_bind(const int32_t cc[3], uint16_t dim)
{
    r_lod_state_t &s = g_r_lod;
    bool cleared = false;
    if (s.col_valid && s.col_dim != dim) {
        rl_col_seen_clear();
        s.urgent.clear();
        cleared = true;
    }
    // A camera move restarts the walk from the centre but keeps the table, so columns asked for
    // recently are passed over. A change of dimension also empties the urgent list, whose keys
    // carry no dimension.
    if (cleared || !s.col_valid || cc[0] != s.walk_x || cc[2] != s.walk_z) {
        s.ring = 0, s.ring_k = 0, s.walk_end_ms = 0;
        s.walk_x = cc[0], s.walk_z = cc[2];
        s.col_dim = dim;
        s.col_valid = 1;
    }
}

void rl_heights_request(const int32_t cc[3], uint16_t dim, int32_t d, uint64_t now)
{
    r_lod_state_t &s = g_r_lod;
    const r_lod_ops_t *ops = rl_ops();
    rl_col_bind(cc, dim);
    if (now - s.window_ms > 999)
        s.window_ms = now, s.window_sent = 0;
    uint32_t sent = 0;
    // Besides the limits per frame and per second, unfinished height jobs hold back new requests,
    // so answers do not pile up faster than they are processed.
    auto may = [&] {
        return sent < R_LOD_REQUESTS_PER_FRAME && s.window_sent < R_LOD_REQUESTS_PER_SECOND &&
               s.height_in_flight.load() < R_LOD_HEIGHT_JOBS_MAX;
    };
    // Takes the newest entry first. A refused request leaves its key in place for a later frame.
    while (!s.urgent.empty() && may()) {
        uint64_t key = s.urgent.back();
        int32_t x = (int32_t)(uint32_t)(key >> 32), z = (int32_t)(uint32_t)key;
        if (rl_col_due(x, z) > now) {
            s.urgent.pop_back();
            continue;
        }
        if (!ops->height_request || !ops->height_request(dim, x, z))
            break;
        s.urgent.pop_back();
        rl_col_mark(x, z, now + R_LOD_REASK_MS, false);
        sent++, s.window_sent++;
    }
    // The position is kept between calls. Moving on to the next ring costs no step, hence no
    // increment in the loop header. At d = 64 there are 129 * 129 = 16641 positions, so a full
    // walk takes at least 17 calls.
    for (uint32_t steps = 0; s.ring <= d && steps < R_LOD_WALK_STEPS && may();) {
        int32_t p[2];
        if (!rl_ring_pos(s.walk_x, s.walk_z, s.ring, s.ring_k, p)) {
            s.ring++, s.ring_k = 0;
            continue;
        }
        s.ring_k++, steps++;
        if (rl_col_due(p[0], p[1]) > now)
            continue;
        if (!ops->height_request || !ops->height_request(dim, p[0], p[1])) {
            // Steps back so that the refused position is tried again next time.
            s.ring_k--;
            break;
        }
        rl_col_mark(p[0], p[1], now + R_LOD_REASK_MS, false);
        sent++, s.window_sent++;
    }
    // A finished walk rests for R_LOD_REASK_MS and then starts over, reaching columns that have
    // become due meanwhile. Zero in walk_end_ms means no end has been noted yet.
    if (s.ring > d) {
        if (!s.walk_end_ms)
            s.walk_end_ms = now;
        else if (now - s.walk_end_ms > R_LOD_REASK_MS - 1)
            s.ring = 0, s.ring_k = 0, s.walk_end_ms = 0;
    }
}

// --- Disk seeding ------------------------------------------------------------------

static int32_t _rlheight_cheb(int32_t x, int32_t z, const int32_t c[3])
{
    return std::max(std::abs(x - c[0]), std::abs(z - c[2]));
}

static void _rlheight_collect(const int32_t cc[3], uint16_t dim, int32_t d, uint64_t now)
{
    r_lod_state_t &s = g_r_lod;
    try {
        if (s.keys.empty())
            s.keys.resize(R_LOD_KEYS_FIRST);
    } catch (...) {
        return;
    }
    // The radius exceeds d by 4 because rl_seed keeps using the list after the camera has moved
    // one column.
    uint32_t n = r_lod_disk_index_collect(dim, cc, d + 4, s.keys.data(), (uint32_t)s.keys.size());
    // A result above the buffer size means that keys were left out. The list grows once, up to
    // R_LOD_KEYS_MAX, and is read again; what still does not fit sets keys_overflow.
    if (n > s.keys.size() && s.keys.size() <= R_LOD_KEYS_MAX - 1) {
        try {
            s.keys.resize(std::min(n, R_LOD_KEYS_MAX));
        } catch (...) {
        }
        n = r_lod_disk_index_collect(dim, cc, d + 4, s.keys.data(), (uint32_t)s.keys.size());
    }
    s.key_count = std::min(n, (uint32_t)s.keys.size());
    s.keys_overflow = n > s.keys.size();
    s.key_center[0] = cc[0], s.key_center[1] = cc[1], s.key_center[2] = cc[2];
    s.key_dim = dim;
    s.keys_valid = 1;
    // Farthest first, so rl_seed can take the nearest key off the end cheaply.
    std::sort(s.keys.begin(), s.keys.begin() + s.key_count, [&](const lod_disk_key_t &a, const lod_disk_key_t &b) {
        return _rlheight_cheb(a.x, a.z, cc) > _rlheight_cheb(b.x, b.z, cc);
    });
    // Holds back server requests for these columns while their saved records get a chance to load.
    for (uint32_t i = 0; i < s.key_count; i++)
        rl_col_mark(s.keys[i].x, s.keys[i].z, now + R_LOD_DEFER_MS, true);
}

void rl_load_run(void *arg)
{
    r_lod_load_slot_t *slot = (r_lod_load_slot_t *)arg;
    int32_t pos[3] = {slot->x, slot->y, slot->z};
    uint32_t length = 0;
    uint8_t *blob = r_lod_disk_load_alloc(slot->dim, pos, &length);
    if (blob && lod_cache_chunk_put_blob(g_r_lod.cache, slot->dim, pos, blob, length)) {
        r_lod_done_t e{};
        e.dim = slot->dim, e.x = pos[0], e.y = pos[1], e.z = pos[2];
        rl_done_push(e);
        g_r_lod.disk_loaded.fetch_add(1);
    }
    mem_free(blob);
    // Has to come last: once busy is 0, the main thread may fill the slot with another position.
    slot->busy.exchange(0);
}

int32_t rl_seed(thread_pool_t *pool, const int32_t cc[3], uint16_t dim, int32_t d, uint64_t now)
{
    r_lod_state_t &s = g_r_lod;
    // Collects again when the list is missing, belongs to another dimension or lies more than one
    // column away, or when an overflowing list has run out and the keys left out need their turn.
    if (!s.keys_valid || s.key_dim != dim || _rlheight_cheb(s.key_center[0], s.key_center[2], cc) > 1 ||
        (s.keys_overflow && s.key_count == 0))
        _rlheight_collect(cc, dim, d, now);

    lod_disk_key_t candidates[R_LOD_LOAD_SLOTS];
    uint32_t free_slots = 0, n = 0;
    // Workers can only free slots in the meantime, so this count is a lower bound and candidates
    // cannot overflow.
    for (const r_lod_load_slot_t &l : s.loads)
        free_slots += l.busy.load() ? 0 : 1;
    while (n < free_slots && s.key_count) {
        const lod_disk_key_t e = s.keys[--s.key_count];
        lod_chunk_t *c = lod_cache_chunk_acquire(s.cache, dim, e.x, e.y, e.z);
        // A synthetic record does not count as present, so the saved one is still loaded over it.
        bool real = c && !lod_chunk_synthetic_get(c);
        lod_cache_chunk_release(s.cache, c);
        if (real)
            continue;
        // A newly collected list can contain a key whose load is still running.
        bool loading = false;
        for (const r_lod_load_slot_t &l : s.loads)
            loading |= l.busy.load() && l.dim == dim && l.x == e.x && l.y == e.y && l.z == e.z;
        if (!loading)
            candidates[n++] = e;
    }
    // Which keys to load was settled by distance; among those, the reads are submitted in order of
    // file offset.
    std::sort(candidates, candidates + n,
              [](const lod_disk_key_t &a, const lod_disk_key_t &b) { return a.offset < b.offset; });
    for (uint32_t i = 0; i < n; i++) {
        r_lod_load_slot_t *slot = nullptr;
        for (r_lod_load_slot_t &l : s.loads)
            if (!l.busy.load()) {
                slot = &l;
                break;
            }
        if (!slot)
            break;
        slot->dim = dim, slot->x = candidates[i].x, slot->y = candidates[i].y, slot->z = candidates[i].z;
        // Set before the submit, since a fast worker could otherwise clear it first and leave the
        // slot marked busy for good.
        slot->busy.store(1);
        if (!pool || !thread_pool_submit(pool, rl_load_run, slot)) {
            slot->busy.store(0);
            // Returns the refused candidate and those after it to the list. With n = 5 and i = 3,
            // candidates 4 and 3 go back.
            for (uint32_t j = n; j-- > i && s.key_count < s.keys.size();)
                s.keys[s.key_count++] = candidates[j];
            break;
        }
    }
    // INT32_MAX means nothing is pending. Running loads decide the distance while there are any,
    // otherwise the key next in line does.
    int32_t nearest = INT32_MAX;
    bool busy = false;
    for (const r_lod_load_slot_t &l : s.loads)
        if (l.busy.load() && l.dim == dim) {
            busy = true;
            nearest = std::min(nearest, _rlheight_cheb(l.x, l.z, cc));
        }
    if (!busy && s.key_count)
        nearest = _rlheight_cheb(s.keys[s.key_count - 1].x, s.keys[s.key_count - 1].z, cc);
    return nearest;
}

void rl_height_state_free(void)
{
    r_lod_state_t &s = g_r_lod;
    std::vector<uint64_t>().swap(s.col_key);
    std::vector<uint64_t>().swap(s.col_due);
    std::vector<uint8_t>().swap(s.col_state);
    std::vector<uint64_t>().swap(s.urgent);
    std::vector<lod_disk_key_t>().swap(s.keys);
    s.col_count = 0, s.col_dim = 0, s.walk_x = s.walk_z = 0, s.col_valid = 0;
    s.ring = s.ring_k = 0, s.walk_end_ms = s.window_ms = 0, s.window_sent = 0;
    s.key_count = 0, s.key_dim = 0, s.keys_valid = s.keys_overflow = 0;
    // No load may still be running here, since a worker reads its slot until it clears busy.
    for (r_lod_load_slot_t &l : s.loads) {
        l.dim = 0, l.x = l.y = l.z = 0;
        l.busy.store(0);
    }
}
