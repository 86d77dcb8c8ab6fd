// Bulk liquid bodies: the flood of a connected body into the shared tables,
// the resting-level solver, the table lookups, the per-column parameter
// cache and the body report.
#include "physics/phys_bulk.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "content/blocks.h"
#include "content/statuses.h"
#include "engine/str.h"
#include "physics/phys_kinetic.h"
#include "physics/phys_runs.h"
#include "physics/phys_temp.h"
#include "world/chunk_cells.h"
#include "world/chunk_layers.h"

thread_local uint8_t g_bulk_memo = 0;
thread_local int32_t g_bulk_budget = 0;
thread_local uint32_t g_bulk_refused = 0;

namespace {

struct bulk_tables_free_t {
    void operator()(phys_bulk_tables_t *t) const { free(t); }
};

thread_local std::unique_ptr<phys_bulk_tables_t, bulk_tables_free_t> t_bulk;

} // namespace

phys_bulk_tables_t *phys_bulk_tables(void)
{
    if (!t_bulk) t_bulk.reset((phys_bulk_tables_t *)calloc(1, sizeof(phys_bulk_tables_t)));
    return t_bulk.get();
}

static uint64_t _bulk_key(int32_t x, int32_t y, int32_t z)
{
    const uint64_t m = (1ull << 21) - 1;
    return ((uint64_t)(uint32_t)x & m) | (((uint64_t)(uint32_t)y & m) << 21) | (((uint64_t)(uint32_t)z & m) << 42);
}

static uint32_t _bulk_home(uint64_t key) { return (uint32_t)((key * 0x9E3779B97F4A7C15ull) >> 40) & (PHYS_BULK_SLOTS - 1); }

// Slot holding the key, or the free slot where the search stopped (*found false).
static uint32_t _bulk_search(const phys_bulk_tables_t *t, uint64_t key, bool *found)
{
    uint32_t slot = _bulk_home(key);
    for (uint32_t n = 0; n < PHYS_BULK_SLOTS; n++) {
        if (t->slot[slot].stamp != t->gen) break;
        if (t->slot[slot].key == key) {
            *found = true;
            return slot;
        }
        slot = (slot + 1) & (PHYS_BULK_SLOTS - 1);
    }
    *found = false;
    return slot;
}

bool _bulk_loaded(chunk_store_t *store, int32_t x, int32_t y, int32_t z, int32_t nx, int32_t ny, int32_t nz)
{
    if (phys_chunk_of(x) == phys_chunk_of(nx) && phys_chunk_of(y) == phys_chunk_of(ny) &&
        phys_chunk_of(z) == phys_chunk_of(nz))
        return true; // the limit lies on chunk faces: x, y, z's own chunk is inside when x, y, z is
    return chunk_world_pos_ok(nx, ny, nz) && chunk_store_cell_loaded(store, nx, ny, nz);
}

bool _bulk_cell_holds(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                      uint16_t matter, uint8_t phase, uint16_t *have, uint16_t *cap)
{
    *have = 0;
    *cap = 0;
    // One chunk lookup serves the word and the frozen count.
    const chunk_t *chunk = chunk_store_get(store, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z));
    if (!chunk) return false;
    uint64_t word = chunk_block_get(chunk, chunk_local_of(x), chunk_local_of(y), chunk_local_of(z));
    if ((word >> 16) & 0x3ff) return false; // shaped, or layers on their side
    if (chunk_frozen_count(chunk) &&
        (physics_cell_frozen(store, x, y, z) & (STATUS_FROZEN_PHASE | STATUS_FROZEN_FLOW)))
        return false;
    const block_def_t *def = blocks_def_by_id(block_word_id(word));
    if (def && def->kind == BLOCK_KIND_MODELED) return false;
    phys_run_t runs[PHYS_RUNS_MAX];
    uint32_t n = phys_cell_runs_at(store, word, x, y, z, runs, nullptr);
    if (n == 0) {
        *cap = PHYS_CELL_UNITS;
        return true;
    }
    uint32_t held = 0, other = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (runs[i].matter == matter && runs[i].phase == phase) held += runs[i].thickness;
        else if (runs[i].matter != 0 && !phys_is_medium(params, runs[i].matter, runs[i].phase))
            other += runs[i].thickness;
    }
    if (n >= PHYS_RUNS_MAX && held == 0) return false;
    *have = (uint16_t)(held > PHYS_CELL_UNITS ? PHYS_CELL_UNITS : held);
    *cap = other >= PHYS_CELL_UNITS ? 0 : (uint16_t)((PHYS_CELL_UNITS - other) & ~15u);
    return true;
}

// Whether an awake cell must keep its matter out of a body: latent heat
// banked, burning, or hot enough to be mid-exchange.
static bool _bulk_unsettled(chunk_store_t *store, int32_t x, int32_t y, int32_t z)
{
    chunk_dynamics_t d;
    if (!chunk_store_dynamics_get(store, x, y, z, &d)) return false;
    if (d.latent > 0.0f) return true;
    if (phys_cell_burn_def(store, x, y, z) != 0) return true;
    return (d.tiers & CHUNK_TIER_HEAT) && (d.delta > 0.5f || d.delta < -0.5f);
}

// Enters a cell at the position-table slot the search stopped at. False when
// the exclusion list overflowed.
static bool _bulk_admit(chunk_store_t *store, phys_bulk_tables_t *t, phys_bulk_body_t *body, uint32_t slot,
                        uint64_t key, int32_t x, int32_t y, int32_t z, uint16_t have, uint16_t cap, int32_t parent,
                        uint8_t dir, uint32_t *excluded)
{
    uint32_t e = body->entries++;
    t->slot[slot].stamp = t->gen;
    t->slot[slot].key = key;
    t->slot[slot].val = e;
    t->cell[e][0] = x;
    t->cell[e][1] = y;
    t->cell[e][2] = z;
    t->have[e] = have;
    t->cap[e] = cap;
    t->target[e] = have;
    t->member[e] = 1;
    t->edge[e] = 0;
    t->parent[e] = parent;
    t->pdir[e] = dir;
    if (y < body->min_y) body->min_y = y;
    if (y > body->max_y) body->max_y = y;
    if (_bulk_unsettled(store, x, y, z)) {
        if (*excluded >= PHYS_BULK_EXCLUDE) return false;
        t->exclude[(*excluded)++] = e;
    }
    return true;
}

// The six neighbours' home slots are scattered over the table; asking for
// them together overlaps their cache misses.
static inline void _bulk_prefetch(const phys_bulk_tables_t *t, uint32_t entry)
{
    for (const auto &d : PHYS_NEIGHBOURS)
        __builtin_prefetch(&t->slot[_bulk_home(_bulk_key(t->cell[entry][0] + d[0], t->cell[entry][1] + d[1],
                                                          t->cell[entry][2] + d[2]))]);
}

// chunk_world_pos_ok without branches: each coordinate moved up by the limit
// lies below twice the limit, a power of two, when it is inside.
static inline bool _bulk_in_range(int32_t x, int32_t y, int32_t z)
{
    static_assert((CHUNK_WORLD_LIMIT & (CHUNK_WORLD_LIMIT - 1)) == 0, "the limit is a power of two");
    const uint32_t l = CHUNK_WORLD_LIMIT;
    return ((((uint32_t)x + l) | ((uint32_t)y + l) | ((uint32_t)z + l)) & ~(2 * l - 1)) == 0;
}

// 1: new and loaded (slot and key set); 0: already entered, or beyond the
// position limit (a wall, never a frontier: nothing will load there);
// -1: chunk not loaded. Inlined: the flood asks it six times a cell.
static inline __attribute__((always_inline)) int _bulk_neighbour_fresh(chunk_store_t *store,
                                                                     const phys_bulk_tables_t *t, uint32_t entry,
                                                                     int32_t nx, int32_t ny, int32_t nz,
                                                                     uint64_t *key, uint32_t *slot)
{
    bool found;
    *key = _bulk_key(nx, ny, nz);
    *slot = _bulk_search(t, *key, &found);
    if (found || !_bulk_in_range(nx, ny, nz)) return 0; // beyond, the key's alias may be found
    if (!_bulk_loaded(store, t->cell[entry][0], t->cell[entry][1], t->cell[entry][2], nx, ny, nz)) return -1;
    return 1;
}

bool phys_bulk_flood(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                     uint16_t matter, uint8_t phase, uint8_t spread, uint8_t upward, int32_t reach,
                     phys_bulk_body_t *body)
{
    g_bulk_memo = 0;
    if (!body) return false;
    *body = {};
    body->min_y = body->max_y = y;
    phys_bulk_tables_t *t = phys_bulk_tables();
    if (!store || !params || !t || !chunk_world_pos_ok(x, y, z)) return false;
    uint16_t have, cap;
    if (!_bulk_cell_holds(store, params, x, y, z, matter, phase, &have, &cap) || have == 0) return false;

    if (++t->gen == 0) {
        for (auto &s : t->slot) s.stamp = 0;
        t->gen = 1;
    }
    t->pcount = 0;
    t->pnext = 0;

    uint32_t excluded = 0;
    bool found;
    uint64_t key = _bulk_key(x, y, z);
    uint32_t slot = _bulk_search(t, key, &found);
    if (!_bulk_admit(store, t, body, slot, key, x, y, z, have, cap, -1, 0, &excluded)) return false;

    // Matter: every connected cell holding some of it.
    // A face is settled for the room search when what lies beyond cannot
    // become room: already entered, unloaded (frontier marked once), taking
    // no part, or holding the matter.
    for (uint32_t i = 0; i < body->entries; i++) {
        uint8_t settled = 0;
        if (i + 1 < body->entries) _bulk_prefetch(t, i + 1);
        for (uint8_t d = 0; d < 6; d++) {
            int32_t nx = t->cell[i][0] + PHYS_NEIGHBOURS[d][0];
            int32_t ny = t->cell[i][1] + PHYS_NEIGHBOURS[d][1];
            int32_t nz = t->cell[i][2] + PHYS_NEIGHBOURS[d][2];
            int fresh = _bulk_neighbour_fresh(store, t, i, nx, ny, nz, &key, &slot);
            if (fresh <= 0) settled |= (uint8_t)(1u << d);
            if (fresh == 0) continue;
            if (fresh < 0) {
                body->frontier_open = 1;
                t->edge[i] = 1;
                continue;
            }
            bool holds = _bulk_cell_holds(store, params, nx, ny, nz, matter, phase, &have, &cap);
            if (!holds || have > 0 || cap == 0) settled |= (uint8_t)(1u << d);
            if (!holds || have == 0) continue;
            if (body->entries >= PHYS_BULK_MATTER) {
                body->frontier_open = 1;
                t->edge[i] = 1;
                continue;
            }
            if (!_bulk_admit(store, t, body, slot, key, nx, ny, nz, have, cap, (int32_t)i, d, &excluded))
                return false;
        }
        t->settled[i] = settled;
    }
    const uint32_t matter_entries = body->entries;

    // Room: empty cells the matter could flow into.
    if (spread) {
        uint64_t total = 0;
        for (uint32_t i = 0; i < body->entries; i++) total += t->have[i];
        uint64_t limit = body->entries + total / 16 + 8;
        if (limit > PHYS_BULK_ENTRIES) limit = PHYS_BULK_ENTRIES;
        const int32_t ymax = body->max_y, ymin = body->min_y;
        for (uint32_t j = 0; j < body->entries; j++) {
            const uint8_t settled = j < matter_entries ? t->settled[j] : 0;
            for (uint8_t d = 0; d < 6; d++) {
                if (settled & (1u << d)) continue;
                int32_t nx = t->cell[j][0] + PHYS_NEIGHBOURS[d][0];
                int32_t ny = t->cell[j][1] + PHYS_NEIGHBOURS[d][1];
                int32_t nz = t->cell[j][2] + PHYS_NEIGHBOURS[d][2];
                if (upward ? ny > ymax : ny < ymin) continue;
                int fresh = _bulk_neighbour_fresh(store, t, j, nx, ny, nz, &key, &slot);
                if (fresh == 0) continue;
                if (fresh < 0) {
                    body->frontier_open = 1;
                    t->edge[j] = 1;
                    continue;
                }
                if (!_bulk_cell_holds(store, params, nx, ny, nz, matter, phase, &have, &cap) || have != 0 ||
                    cap == 0)
                    continue;
                if (reach > 0) {
                    int64_t dist = llabs((int64_t)nx - x) + llabs((int64_t)nz - z);
                    int64_t dy = upward ? (int64_t)ny - y : (int64_t)y - ny;
                    if (dy > 0) dist += dy;
                    if (dist > reach) {
                        body->frontier_open = 1;
                        t->edge[j] = 1;
                        continue;
                    }
                }
                if (body->entries >= limit) {
                    body->frontier_open = 1;
                    t->edge[j] = 1;
                    continue;
                }
                if (!_bulk_admit(store, t, body, slot, key, nx, ny, nz, 0, cap, (int32_t)j, d, &excluded))
                    return false;
            }
        }
    }

    // An unsettled cell and its neighbours keep their matter out of the body.
    for (uint32_t k = 0; k < excluded; k++) {
        uint32_t e = t->exclude[k];
        t->member[e] = 0;
        for (uint8_t d = 0; d < 6; d++) {
            int32_t n = phys_bulk_index_of(t->cell[e][0] + PHYS_NEIGHBOURS[d][0], t->cell[e][1] + PHYS_NEIGHBOURS[d][1],
                                           t->cell[e][2] + PHYS_NEIGHBOURS[d][2]);
            if (n >= 0) t->member[n] = 0;
        }
    }
    for (uint32_t i = 0; i < body->entries; i++) body->members += t->member[i];
    g_bulk_memo = 1;
    return true;
}

// More held first, then the lower entry.
static int _bulk_order_by_have(const void *a, const void *b)
{
    const phys_bulk_tables_t *t = t_bulk.get();
    uint32_t ea = *(const uint32_t *)a, eb = *(const uint32_t *)b;
    if (t->have[ea] != t->have[eb]) return t->have[ea] > t->have[eb] ? -1 : 1;
    return ea < eb ? -1 : (ea > eb ? 1 : 0);
}

// Lower floor (other matter in the cell) first, then the order of the list.
static int _bulk_order_by_floor(const void *a, const void *b)
{
    const phys_bulk_tables_t *t = t_bulk.get();
    uint32_t ea = *(const uint32_t *)a, eb = *(const uint32_t *)b;
    if (t->cap[ea] != t->cap[eb]) return t->cap[ea] > t->cap[eb] ? -1 : 1;
    return _bulk_order_by_have(a, b);
}

// Shares the surface layers of the sc members listed in t->order (sorted by
// _bulk_order_by_have) so that their whole heights even out: layers go to
// the lowest cells first, other matter under the body's counted, and the
// layers left over one each in the list's order. Shared in equal amounts
// instead, cells resting on more other matter stand higher, and the cell
// moves, which even out whole heights, would undo the level pass by pass.
static bool _bulk_share_by_height(phys_bulk_tables_t *t, uint32_t sc, int64_t layers)
{
    // The levelling's net-change scratch is free until the rewrite.
    uint32_t *s_by_floor = reinterpret_cast<uint32_t *>(t->net);
    memcpy(s_by_floor, t->order, sizeof(uint32_t) * sc);
    core_sort(s_by_floor, sc, sizeof(uint32_t), _bulk_order_by_floor);
    auto floor_of = [t](uint32_t e) { return (int32_t)PHYS_CELL_UNITS - (int32_t)t->cap[e]; };
    // Raise the level over the lowest cells, a whole step of 16 at a time.
    int32_t level = floor_of(s_by_floor[0]);
    uint32_t under = 0; // members whose floor is at or below the level
    while (under < sc && floor_of(s_by_floor[under]) <= level) under++;
    while (layers > 0 && level < (int32_t)PHYS_CELL_UNITS) {
        const int32_t next = under < sc ? floor_of(s_by_floor[under]) : (int32_t)PHYS_CELL_UNITS;
        const int64_t cost = (int64_t)(next - level) / 16 * under;
        if (layers < cost) {
            const int64_t steps = layers / under;
            level += (int32_t)steps * 16;
            layers -= steps * under;
            break;
        }
        layers -= cost;
        level = next;
        while (under < sc && floor_of(s_by_floor[under]) <= level) under++;
    }
    for (uint32_t s = 0; s < sc; s++) {
        const uint32_t e = t->order[s];
        const int32_t f = floor_of(e);
        t->target[e] = (uint16_t)(level > f ? level - f : 0);
    }
    for (uint32_t s = 0; s < sc && layers > 0; s++) {
        const uint32_t e = t->order[s];
        if (floor_of(e) > level || t->target[e] + 16 > t->cap[e]) continue;
        t->target[e] = (uint16_t)(t->target[e] + 16);
        layers--;
    }
    return layers == 0;
}

bool _bulk_solve(const phys_bulk_body_t *body, int32_t *out_surface_y, int64_t *out_total)
{
    phys_bulk_tables_t *t = phys_bulk_tables();
    if (!body || !t || body->entries == 0) return false;
    int64_t levels = (int64_t)body->max_y - body->min_y + 1;
    if (levels <= 0 || levels > PHYS_BULK_LEVELS) return false;
    memset(t->bucket, 0, sizeof(uint32_t) * (size_t)levels);
    int64_t total = 0;
    for (uint32_t i = 0; i < body->entries; i++) {
        t->target[i] = t->have[i];
        if (!t->member[i]) continue;
        t->bucket[t->cell[i][1] - body->min_y] += t->cap[i];
        total += t->have[i];
    }
    int64_t rem = total;
    int32_t surface = body->max_y + 1;
    for (int64_t l = 0; l < levels; l++) {
        if ((int64_t)t->bucket[l] > rem) {
            surface = body->min_y + (int32_t)l;
            break;
        }
        rem -= t->bucket[l];
    }
    uint32_t sc = 0;
    for (uint32_t i = 0; i < body->entries; i++) {
        if (!t->member[i]) continue;
        int32_t cy = t->cell[i][1];
        t->target[i] = cy < surface ? t->cap[i] : 0;
        if (cy == surface) t->order[sc++] = i;
    }
    core_sort(t->order, sc, sizeof(uint32_t), _bulk_order_by_have);
    if (rem % 16 != 0) return false;
    if (rem > 0 && sc == 0) return false;
    const int64_t rem0 = rem;
    bool even = true;
    for (uint32_t s = 1; s < sc && even; s++) even = t->cap[t->order[s]] == t->cap[t->order[0]];
    if (!even && rem > 0) {
        if (!_bulk_share_by_height(t, sc, rem / 16)) return false;
        rem = 0;
    }
    int64_t given = 1;
    while (rem > 0 && given > 0) {
        given = 0;
        uint32_t k = 0;
        for (uint32_t s = 0; s < sc; s++) k += t->target[t->order[s]] < t->cap[t->order[s]];
        if (k == 0) return false;
        int64_t layers = rem / 16;
        int64_t q = layers / k, r = layers % k;
        int64_t met = 0;
        for (uint32_t s = 0; s < sc && (q > 0 || rem - given > 0); s++) {
            uint32_t e = t->order[s];
            if (t->target[e] >= t->cap[e]) continue;
            int64_t room = t->cap[e] - t->target[e];
            int64_t want = q > 0 ? (met < r ? (q + 1) * 16 : q * 16) : (met < r ? 16 : 0);
            met++;
            if (want == 0) break;
            int64_t g = room < want ? room : want;
            t->target[e] = (uint16_t)(t->target[e] + g);
            given += g;
        }
        rem -= given;
    }
    if (rem != 0) return false;
    t->dbg_surface_y = surface;
    t->dbg_sc = sc;
    t->dbg_rem = rem0;
    if (out_surface_y) *out_surface_y = surface;
    if (out_total) *out_total = total;
    return true;
}

int32_t phys_bulk_index_of(int32_t x, int32_t y, int32_t z)
{
    const phys_bulk_tables_t *t = t_bulk.get();
    // Keys keep 21 bits a coordinate: a cell beyond the limit would alias one
    // 2^21 cells away.
    if (!t || t->gen == 0 || !chunk_world_pos_ok(x, y, z)) return -1;
    bool found;
    uint32_t slot = _bulk_search(t, _bulk_key(x, y, z), &found);
    return found ? (int32_t)t->slot[slot].val : -1;
}

bool phys_bulk_memo_member(int32_t x, int32_t y, int32_t z)
{
    if (!g_bulk_memo) return false;
    int32_t e = phys_bulk_index_of(x, y, z);
    return e >= 0 && t_bulk->member[e];
}

const physics_params_t *phys_bulk_params_at(const physics_params_t *params, int32_t x, int32_t z)
{
    phys_bulk_tables_t *t = phys_bulk_tables();
    if (!t || !params) return nullptr;
    int32_t cx = phys_chunk_of(x), cz = phys_chunk_of(z);
    for (uint32_t i = 0; i < t->pcount; i++)
        if (t->pchunk[i][0] == cx && t->pchunk[i][2] == cz) return &t->pcached[i];
    uint32_t i;
    if (t->pcount < PHYS_BULK_PARAMS) i = t->pcount++;
    else i = t->pnext++ % PHYS_BULK_PARAMS;
    phys_chunk_params(params, cx, cz, &t->pcached[i]);
    t->pchunk[i][0] = cx;
    t->pchunk[i][1] = 0;
    t->pchunk[i][2] = cz;
    return &t->pcached[i];
}

bool physics_bulk_body(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                       physics_bulk_body_info_t *out)
{
    if (!store || !params || !out) return false;
    *out = {};
    uint16_t ids[PHYS_SLOTS], amounts[PHYS_SLOTS];
    uint8_t phases[PHYS_SLOTS];
    phys_cell_to_slots(store, params, x, y, z, ids, phases, amounts);
    int32_t top = phys_slots_exposed(ids);
    if (top < 0 || phases[top] == PHYS_PHASE_GAS) return false;
    uint16_t matter = ids[top];
    uint8_t phase = phases[top];
    phys_bulk_body_t body;
    if (!phys_bulk_flood(store, params, x, y, z, matter, phase, phase != PHYS_PHASE_SOLID, 1, 0, &body)) return false;
    int32_t surface = 0;
    int64_t total = 0;
    bool solved = _bulk_solve(&body, &surface, &total);
    out->block = matter;
    out->phase = phase;
    out->cells = body.entries;
    out->members = body.members;
    out->excluded = body.entries - body.members;
    out->volume = solved ? (int32_t)(total > 0 ? total : 0) : 0;
    out->surface_y = solved ? surface : 0;
    out->min_y = body.min_y;
    out->max_y = body.max_y;
    out->frontier_open = body.frontier_open;
    out->solved = solved;
    return true;
}
