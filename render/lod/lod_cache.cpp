// Far-terrain record cache: an open-addressed table of records keyed by
// dimension and chunk position under one mutex, with a byte budget that the
// per-frame trim enforces ring by ring around the camera.
#include "render/lod/lod.h"

#include <cstdlib>
#include <cstring>

#include "engine/platform.h"
#include "engine/threads.h"

// Must stay a power of two, as probing wraps with capacity - 1 as a bit mask. Growth only doubles,
// which keeps that true.
#define LC_SLOTS_START 256u

enum {
    // Has to be zero: a fresh slot array comes from mem_calloc, and its zeroed states must read as
    // empty.
    LC_SLOT_EMPTY = 0,
    LC_SLOT_LIVE = 1,
    // A removed entry. Probes walk past it instead of stopping, so keys that were placed further
    // along the same run stay reachable.
    LC_SLOT_TOMB = 2,
};

struct lc_slot_t {
    lod_chunk_t *record;
    uint8_t state;
};

// Copy of a dropped record's identity, kept by value because the record itself may be freed before
// the trim callback hears of it.
struct lc_dropped_t {
    int32_t pos[3];
    uint16_t dim;
    uint8_t synthetic;
};

// The mutex guards every other field here, and also the refs and retired marks of the records.
// Functions ending in _locked expect the caller to hold it.
struct lod_cache_t {
    thread_mutex_t mutex;
    lc_slot_t *slots;
    uint32_t capacity;
    int32_t live;
    int32_t tombs;
    // Sum over the records in live slots. A retired record is subtracted when it leaves the table,
    // so memory still pinned by readers does not count against the budget.
    uint64_t bytes;
    uint64_t budget;
    // Records out of the table that still have references. The last release finds them here and
    // frees them.
    lod_chunk_t **retired;
    uint32_t retired_count, retired_capacity;
    uint64_t seq;
    lc_dropped_t *dropped;
    uint32_t dropped_count, dropped_capacity;
};

// Packs the key into 64 bits and scrambles it with the splitmix64 finalizer, so that neighbouring
// chunks spread over the low bits the mask keeps. The packed fields overlap: y = 1, z = 0 gives
// the same value as y = 0, z = 1048576. Such collisions cost extra steps only, because the probe
// compares the full key.
static uint64_t _lc_hash(uint16_t dim, int32_t x, int32_t y, int32_t z)
{
    uint64_t h = ((uint64_t)(uint32_t)x << 40) ^ ((uint64_t)(uint32_t)y << 20) ^ (uint64_t)(uint32_t)z ^
                 ((uint64_t)dim << 56);
    h += 0x9E3779B97F4A7C15ull;
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
    return h ^ (h >> 31);
}

static bool _lc_same_key(const lod_chunk_t *r, uint16_t dim, int32_t x, int32_t y, int32_t z)
{
    return r->dim == dim && r->x == x && r->y == y && r->z == z;
}

// Slot of the key, or on a miss the first tombstone seen, else the empty
// slot that ended the walk; *hit tells which. UINT32_MAX when the table is
// full of other keys.
static uint32_t _lc_probe_locked(const lod_cache_t *c, uint16_t dim, int32_t x, int32_t y, int32_t z, bool *hit)
{
    *hit = false;
    uint32_t mask = c->capacity - 1;
    uint32_t i = (uint32_t)(_lc_hash(dim, x, y, z) & mask);
    uint32_t tomb = UINT32_MAX;
    for (uint32_t step = 0; step < c->capacity; step++, i = (i + 1) & mask) {
        const lc_slot_t *s = &c->slots[i];
        if (s->state == LC_SLOT_EMPTY)
            return tomb != UINT32_MAX ? tomb : i;
        // The first tombstone is remembered for reuse, but the walk goes on, since the key may
        // still sit beyond it.
        if (s->state == LC_SLOT_TOMB) {
            if (tomb == UINT32_MAX)
                tomb = i;
            continue;
        }
        if (_lc_same_key(s->record, dim, x, y, z)) {
            *hit = true;
            return i;
        }
    }
    return tomb;
}

// Rehashes the live records into a new array, which clears the tombstones. The size doubles only
// when more than a quarter of the slots are live: at capacity 256, 65 live records give 512, while
// 64 keep 256. On failure the old table is untouched; on success every slot index found earlier is
// stale.
static bool _lc_rebuild_locked(lod_cache_t *c)
{
    uint32_t capacity = c->capacity < 4u * (uint32_t)c->live ? c->capacity * 2 : c->capacity;
    lc_slot_t *slots = (lc_slot_t *)mem_calloc(capacity, sizeof(lc_slot_t));
    if (!slots)
        return false;
    for (uint32_t i = 0; i < c->capacity; i++) {
        if (c->slots[i].state != LC_SLOT_LIVE)
            continue;
        const lod_chunk_t *r = c->slots[i].record;
        uint32_t j = (uint32_t)(_lc_hash(r->dim, r->x, r->y, r->z) & (capacity - 1));
        // Ends because the new array has no tombstones and more slots than live records. Keys are
        // unique already, so no comparison is needed.
        while (slots[j].state != LC_SLOT_EMPTY)
            j = (j + 1) & (capacity - 1);
        slots[j] = c->slots[i];
    }
    mem_free(c->slots);
    c->slots = slots;
    c->capacity = capacity;
    c->tombs = 0;
    return true;
}

// Parks a record that readers still hold. Taking it out of its slot and adjusting the byte total
// are left to the caller. On failure nothing has changed, so the record can stay in the table.
static bool _lc_retire_locked(lod_cache_t *c, lod_chunk_t *r)
{
    if (c->retired_count == c->retired_capacity) {
        uint32_t capacity = c->retired_capacity ? c->retired_capacity * 2 : 8;
        lod_chunk_t **list = (lod_chunk_t **)mem_realloc(c->retired, capacity * sizeof(*list));
        if (!list)
            return false;
        c->retired = list;
        c->retired_capacity = capacity;
    }
    r->retired = 1;
    c->retired[c->retired_count++] = r;
    return true;
}

lod_cache_t *lod_cache_create(uint64_t budget)
{
    lod_cache_t *c = (lod_cache_t *)mem_calloc(1, sizeof(lod_cache_t));
    if (!c)
        return nullptr;
    c->slots = (lc_slot_t *)mem_calloc(LC_SLOTS_START, sizeof(lc_slot_t));
    if (!c->slots || !thread_mutex_init(&c->mutex)) {
        mem_free(c->slots);
        mem_free(c);
        return nullptr;
    }
    c->capacity = LC_SLOTS_START;
    c->budget = budget;
    return c;
}

// Frees retired records even if references remain, so no record may be used and no other call may
// be running once this starts.
void lod_cache_destroy(lod_cache_t *c)
{
    if (!c)
        return;
    for (uint32_t i = 0; i < c->capacity; i++)
        if (c->slots[i].state == LC_SLOT_LIVE)
            lc_chunk_free(c->slots[i].record);
    for (uint32_t i = 0; i < c->retired_count; i++)
        lc_chunk_free(c->retired[i]);
    mem_free(c->retired);
    mem_free(c->dropped);
    mem_free(c->slots);
    thread_mutex_destroy(&c->mutex);
    mem_free(c);
}

void lod_cache_budget_set(lod_cache_t *c, uint64_t budget)
{
    if (!c)
        return;
    thread_mutex_lock(&c->mutex);
    c->budget = budget;
    thread_mutex_unlock(&c->mutex);
}

// Numbers start at 1 and rise under the lock, so no two callers share one; 0 comes back only for a
// null cache. A later number wins when real records for the same key compete.
uint64_t lod_cache_seq_take(lod_cache_t *c)
{
    if (!c)
        return 0;
    thread_mutex_lock(&c->mutex);
    uint64_t seq = ++c->seq;
    thread_mutex_unlock(&c->mutex);
    return seq;
}

// Takes ownership of r: it ends up in the table or is freed here, so after any result but
// LC_PUBLISH_OK the caller must not touch it. A key not yet present is inserted whatever the mode;
// the mode matters only when a record already holds the key.
static int _lc_publish_locked(lod_cache_t *c, lod_chunk_t *r, int mode, bool acquire)
{
    bool hit;
    uint32_t i = _lc_probe_locked(c, r->dim, r->x, r->y, r->z, &hit);
    if (hit) {
        lod_chunk_t *old = c->slots[i].record;
        // A real record wins on an equal or newer number: against a held 7, an incoming 7 replaces
        // and 6 is refused. A disk record replaces only a synthetic one, and other modes never
        // replace.
        bool replace = mode == LC_MODE_REAL ? r->seq >= old->seq : mode == LC_MODE_DISK ? old->synthetic != 0 : false;
        if (!replace) {
            lc_chunk_free(r);
            return LC_PUBLISH_REFUSED;
        }
        // Readers may still be using the old record, so it is retired instead of freed. If that
        // fails, the old one stays published and the new one is given up.
        if (old->refs > 0) {
            if (!_lc_retire_locked(c, old)) {
                lc_chunk_free(r);
                return LC_PUBLISH_NO_MEMORY;
            }
            c->bytes -= old->bytes;
        } else {
            c->bytes -= old->bytes;
            lc_chunk_free(old);
        }
        c->slots[i].record = r;
    } else {
        // Tombstones count towards the load because they lengthen probes just as live slots do. At
        // capacity 256 the rebuild comes once 192 slots are used, before the new record goes in.
        if ((uint64_t)(c->live + c->tombs) * 4 >= (uint64_t)c->capacity * 3 || i == UINT32_MAX) {
            if (!_lc_rebuild_locked(c)) {
                lc_chunk_free(r);
                return LC_PUBLISH_NO_MEMORY;
            }
            // The rebuild moved everything, so the slot found before it no longer applies.
            i = _lc_probe_locked(c, r->dim, r->x, r->y, r->z, &hit);
        }
        if (c->slots[i].state == LC_SLOT_TOMB)
            c->tombs--;
        c->slots[i].record = r;
        c->slots[i].state = LC_SLOT_LIVE;
        c->live++;
    }
    c->bytes += r->bytes;
    // The reference is taken under the same lock as the insertion, so no trim can free the record
    // before the caller holds it.
    if (acquire)
        r->refs++;
    return LC_PUBLISH_OK;
}

int lc_publish(lod_cache_t *c, lod_chunk_t *r, int mode, bool acquire)
{
    if (!r)
        return LC_PUBLISH_NO_MEMORY;
    if (!c) {
        lc_chunk_free(r);
        return LC_PUBLISH_NO_MEMORY;
    }
    thread_mutex_lock(&c->mutex);
    int result = _lc_publish_locked(c, r, mode, acquire);
    thread_mutex_unlock(&c->mutex);
    return result;
}

// Builds the record before locking, so other threads are not held up by that work. When out is
// given, a published record comes back with one reference, to be returned through
// lod_cache_chunk_release; otherwise out is null.
int lod_cache_chunk_put(lod_cache_t *c, uint16_t dim, const chunk_t *chunk, uint64_t seq, lod_chunk_t **out)
{
    if (out)
        *out = nullptr;
    if (!c || !chunk)
        return LOD_PUT_FAILED;
    lod_chunk_t *r = lc_chunk_build_alloc(dim, chunk);
    if (!r)
        return LOD_PUT_FAILED;
    r->seq = seq;
    thread_mutex_lock(&c->mutex);
    int result = _lc_publish_locked(c, r, LC_MODE_REAL, out != nullptr);
    if (result == LC_PUBLISH_OK && out)
        *out = r;
    thread_mutex_unlock(&c->mutex);
    switch (result) {
    case LC_PUBLISH_OK:
        return LOD_PUT_PUBLISHED;
    case LC_PUBLISH_REFUSED:
        return LOD_PUT_REFUSED;
    default:
        return LOD_PUT_FAILED;
    }
}

// The answer holds only for the moment of the lookup; another thread may change the table before
// the caller acts on it.
bool lc_contains(lod_cache_t *c, uint16_t dim, int32_t x, int32_t y, int32_t z)
{
    if (!c)
        return false;
    bool hit;
    thread_mutex_lock(&c->mutex);
    _lc_probe_locked(c, dim, x, y, z, &hit);
    thread_mutex_unlock(&c->mutex);
    return hit;
}

// True only when a different record now holds the same key. A key that was trimmed away gives
// false. The caller needs a reference on r, since its key is read here.
bool lod_cache_chunk_superseded(lod_cache_t *c, const lod_chunk_t *r)
{
    if (!c || !r)
        return false;
    bool hit;
    thread_mutex_lock(&c->mutex);
    uint32_t i = _lc_probe_locked(c, r->dim, r->x, r->y, r->z, &hit);
    bool superseded = hit && c->slots[i].record != r;
    thread_mutex_unlock(&c->mutex);
    return superseded;
}

// The count goes up before the lock is dropped, so a later replacement or trim retires the record
// instead of freeing it. Each non-null result needs one release.
lod_chunk_t *lod_cache_chunk_acquire(lod_cache_t *c, uint16_t dim, int32_t x, int32_t y, int32_t z)
{
    if (!c)
        return nullptr;
    bool hit;
    lod_chunk_t *r = nullptr;
    thread_mutex_lock(&c->mutex);
    uint32_t i = _lc_probe_locked(c, dim, x, y, z, &hit);
    if (hit) {
        r = c->slots[i].record;
        r->refs++;
    }
    thread_mutex_unlock(&c->mutex);
    return r;
}

void lod_cache_chunk_release(lod_cache_t *c, lod_chunk_t *r)
{
    if (!c || !r)
        return;
    bool free_it = false;
    thread_mutex_lock(&c->mutex);
    if (r->refs > 0)
        r->refs--;
    // An unreferenced record still in the table stays cached; only a retired one is freed with its
    // last reference.
    if (r->retired && r->refs == 0) {
        for (uint32_t i = 0; i < c->retired_count; i++) {
            if (c->retired[i] == r) {
                // The last entry fills the gap, as the list has no order to keep.
                c->retired[i] = c->retired[--c->retired_count];
                free_it = true;
                break;
            }
        }
    }
    thread_mutex_unlock(&c->mutex);
    // Once off the retired list, the record can be reached by no lookup, so freeing it can wait
    // until the lock is released.
    if (free_it)
        lc_chunk_free(r);
}

// Turns a live slot into a tombstone and logs the drop. Both steps that can fail come before any
// change to the slot or the totals, so false means the record is still cached. Other slots do not
// move, which lets the trim drop records while it sweeps by index.
static bool _lc_drop_locked(lod_cache_t *c, uint32_t slot)
{
    if (c->dropped_count == c->dropped_capacity) {
        uint32_t capacity = c->dropped_capacity ? c->dropped_capacity * 2 : 64;
        lc_dropped_t *list = (lc_dropped_t *)mem_realloc(c->dropped, capacity * sizeof(*list));
        if (!list)
            return false;
        c->dropped = list;
        c->dropped_capacity = capacity;
    }
    lod_chunk_t *r = c->slots[slot].record;
    // Copied now because the record may be freed a few lines below.
    lc_dropped_t entry = {{r->x, r->y, r->z}, r->dim, r->synthetic};
    if (r->refs > 0) {
        if (!_lc_retire_locked(c, r))
            return false;
        c->bytes -= r->bytes;
    } else {
        c->bytes -= r->bytes;
        lc_chunk_free(r);
    }
    c->slots[slot].record = nullptr;
    c->slots[slot].state = LC_SLOT_TOMB;
    c->live--;
    c->tombs++;
    c->dropped[c->dropped_count++] = entry;
    return true;
}

// Horizontal distance in chunks, the larger of the x and z offsets; height is ignored, so a ring
// is a square of full columns. Offsets of 3 and -5 give 5. The subtraction is done in 64 bits
// because two far-apart 32-bit positions could overflow, and the result is clamped to fit.
static int32_t _lc_distance(const lod_chunk_t *r, const int32_t center[3])
{
    int64_t dx = llabs((int64_t)r->x - center[0]), dz = llabs((int64_t)r->z - center[2]);
    int64_t d = dx > dz ? dx : dz;
    return d > INT32_MAX ? INT32_MAX : (int32_t)d;
}

// First drops whatever is in another dimension or beyond the radius, budget or not; a negative
// radius therefore empties the table. If the rest is still over budget, it drops from the
// outermost ring inwards. It stops early when memory runs out, leaving the remainder for a later
// call.
static void _lc_trim_locked(lod_cache_t *c, uint16_t dim, const int32_t center[3], int32_t radius)
{
    for (uint32_t i = 0; i < c->capacity; i++) {
        if (c->slots[i].state != LC_SLOT_LIVE)
            continue;
        const lod_chunk_t *r = c->slots[i].record;
        if ((r->dim != dim || _lc_distance(r, center) > radius) && !_lc_drop_locked(c, i))
            return;
    }
    if (c->bytes <= c->budget || c->live == 0 || radius < 0)
        return;
    uint64_t *rings = (uint64_t *)mem_calloc((size_t)radius + 1, sizeof(uint64_t));
    if (!rings)
        return;
    for (uint32_t i = 0; i < c->capacity; i++)
        if (c->slots[i].state == LC_SLOT_LIVE) {
            int32_t d = _lc_distance(c->slots[i].record, center);
            rings[d < radius ? d : radius] += c->slots[i].record->bytes;
        }
    // Walks inwards until the rings passed hold enough bytes to cover the excess. With 150 bytes,
    // a budget of 100, 30 in ring 5 and 40 in ring 4, the sums are 30 and then 70, so the cut is
    // 4. If the outer rings never suffice, the cut stays 0 and the centre column is thinned too.
    uint64_t excess = c->bytes - c->budget, sum = 0;
    int32_t cut = 0;
    for (int32_t r = radius; r > 0; r--) {
        sum += rings[r];
        if (sum >= excess) {
            cut = r;
            break;
        }
    }
    mem_free(rings);
    // The first pass clears the rings beyond the cut, the second takes records from the cut ring
    // only until the budget is met. In the example above, ring 5 goes whole, leaving 120, and ring
    // 4 loses just enough to get to 100 or below.
    for (int pass = 0; pass < 2; pass++) {
        for (uint32_t i = 0; i < c->capacity && c->bytes > c->budget; i++) {
            if (c->slots[i].state != LC_SLOT_LIVE)
                continue;
            int32_t d = _lc_distance(c->slots[i].record, center);
            int32_t ring = d < radius ? d : radius;
            if ((pass == 0 ? ring > cut : ring == cut) && !_lc_drop_locked(c, i))
                break;
        }
    }
}

// Trims under the lock, then reports each drop through fn without it. The records are already out
// by then, so another thread may have published the same key again before its callback runs. A
// null fn discards the reports.
void lod_cache_trim(lod_cache_t *c, uint16_t dim, const int32_t center[3], int32_t radius, lod_cache_drop_fn_t fn,
                    void *user)
{
    if (!c || !center)
        return;
    thread_mutex_lock(&c->mutex);
    _lc_trim_locked(c, dim, center, radius);
    // The callback may reach back into the cache, so the list leaves the lock.
    lc_dropped_t *list = c->dropped;
    uint32_t count = c->dropped_count, capacity = c->dropped_capacity;
    c->dropped = nullptr;
    c->dropped_count = c->dropped_capacity = 0;
    thread_mutex_unlock(&c->mutex);
    for (uint32_t i = 0; fn && i < count; i++)
        fn(list[i].dim, list[i].pos, list[i].synthetic, user);
    // Hands the array back so that the next trim need not allocate. If another trim made its own
    // list in the meantime, that one stays and this one is freed.
    thread_mutex_lock(&c->mutex);
    if (!c->dropped) {
        c->dropped = list;
        c->dropped_capacity = capacity;
        list = nullptr;
    }
    thread_mutex_unlock(&c->mutex);
    mem_free(list);
}

// Retired records appear in neither figure. A null cache yields zeros.
void lod_cache_stats_get(lod_cache_t *c, lod_cache_stats_t *out)
{
    if (!out)
        return;
    *out = {};
    if (!c)
        return;
    thread_mutex_lock(&c->mutex);
    out->live = (uint32_t)c->live;
    out->bytes = c->bytes;
    thread_mutex_unlock(&c->mutex);
}

// Accessors.

uint32_t lod_chunk_revision_get(const lod_chunk_t *c) { return c ? c->revision : 0; }

bool lod_chunk_synthetic_get(const lod_chunk_t *c) { return c && c->synthetic; }

const uint8_t *lod_chunk_top_map(const lod_chunk_t *c, bool liquid)
{
    return c ? (liquid ? c->top_liquid : c->top_solid) : nullptr;
}

const uint8_t *lod_chunk_low_map(const lod_chunk_t *c, bool liquid)
{
    return c ? (liquid ? c->low_liquid : c->low_solid) : nullptr;
}

// Levels count from 1, and cells run x first, then z, then y: with a side of 4, cell (1, 2, 3) is
// at 1 + 4 * (3 + 4 * 2) = 45. A level without a grid has one material index for all its cells.
// Anything out of range, including an index past the material list, gives a zeroed material.
lod_material_t lod_chunk_cell_get(const lod_chunk_t *c, uint32_t level, uint32_t x, uint32_t y, uint32_t z)
{
    lod_material_t none = {};
    if (!c || level < 1 || level > LOD_LEVELS)
        return none;
    uint32_t n = lod_level_side(level);
    if (x >= n || y >= n || z >= n)
        return none;
    const uint8_t *grid = c->levels[level - 1];
    uint8_t index = grid ? grid[x + n * (z + n * y)] : c->uniform[level - 1];
    return index < c->material_count ? c->materials[index] : none;
}

// A level that has a grid answers false, even if its cells happen to be all alike; the grid is not
// scanned.
static bool _lod_uniform_is(const lod_chunk_t *c, uint32_t level, uint8_t solidity)
{
    if (!c || level < 1 || level > LOD_LEVELS || c->levels[level - 1])
        return false;
    uint8_t index = c->uniform[level - 1];
    return index < c->material_count && c->materials[index].solidity == solidity;
}

bool lod_chunk_uniform_opaque(const lod_chunk_t *c, uint32_t level)
{
    return _lod_uniform_is(c, level, LOD_SOLIDITY_OPAQUE);
}

bool lod_chunk_uniform_empty(const lod_chunk_t *c, uint32_t level)
{
    return _lod_uniform_is(c, level, LOD_SOLIDITY_EMPTY);
}

// A map cell counts only with a value from 1 to 63; 0 and anything from 64 up are passed over. The
// liquid map is read only when no solid cell qualifies.
bool lod_chunk_has_surface(const lod_chunk_t *c)
{
    if (!c || !c->top_solid)
        return false;
    for (uint32_t i = 0; i < LOD_MAP_CELLS; i++)
        if (c->top_solid[i] >= 1 && c->top_solid[i] <= 63)
            return true;
    for (uint32_t i = 0; i < LOD_MAP_CELLS; i++)
        if (c->top_liquid[i] >= 1 && c->top_liquid[i] <= 63)
            return true;
    return false;
}
