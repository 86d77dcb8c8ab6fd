// Ambient heat field deposits and tick. See phys_field_tick.h.
#include "physics/phys_field_tick.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/platform.h"
#include "physics/phys_heat.h"
#include "physics/phys_runs.h"
#include "physics/phys_sky.h"
#include "world/chunk_cells.h"
#include "world/chunk_layers.h"
#include "world/chunk_rank.h"

#define _FIELD_WARM 0.01f
#define _FIELD_FACE_SHARE 0.0625f

// Field ticks so far; statistics are dated by it.
static std::atomic<uint32_t> g_field_tick{0};

// Axis order of the face counts: x, y, z.
static const int8_t _FIELD_AXIS[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

static inline float _field_gain(const physics_params_t *params)
{
    return params && params->ambient_field_gain > 0.0f ? params->ambient_field_gain : 1.0f;
}

static inline void _field_locator_of(chunk_t *chunk, uint32_t k, phys_field_locator_t *out)
{
    out->chunk = chunk;
    out->brick = k;
    out->x = chunk->x * CHUNK_SIZE + (int32_t)(k & 3) * PHYS_FIELD_BRICK;
    out->z = chunk->z * CHUNK_SIZE + (int32_t)((k >> 2) & 3) * PHYS_FIELD_BRICK;
    out->y = chunk->y * CHUNK_SIZE + (int32_t)(k >> 4) * PHYS_FIELD_BRICK;
}

namespace {

// A cell summary as the brick statistics use it.
struct field_memo_t {
    float capacity, conductivity;
    uint8_t state; // 0 unknown, 1 matterless, 2 known
};

// Summaries of gas cells by palette entry and gas record: a brick of gas
// holds few distinct records, and a summary depends on nothing else.
#define _FIELD_GAS_MEMO 64 // picked by the top 6 bits of a hash
struct field_gas_memo_t {
    uint64_t key[2]; // the record's species as read, those past its count zeroed
    uint32_t tag;    // palette entry << 8 | species count; ~0u: empty slot
    field_memo_t m;
};

} // namespace

// A cell's summary worked out afresh: cell (x, y, z) of the brick. Out of
// line, as the statistics ask for few.
static __attribute__((noinline)) field_memo_t _field_summary(chunk_store_t *store, const physics_params_t *params,
                                                             const phys_field_locator_t *locator, uint32_t x,
                                                             uint32_t y, uint32_t z)
{
    int32_t wx = locator->x + (int32_t)x, wy = locator->y + (int32_t)y, wz = locator->z + (int32_t)z;
    uint64_t word = chunk_block_get(locator->chunk, chunk_local_of(wx), chunk_local_of(wy), chunk_local_of(wz));
    if (phys_cell_matterless(store, word, wx, wy, wz))
        return field_memo_t{0.0f, 0.0f, 1};
    phys_cell_heat_t h;
    phys_cell_heat(store, params, wx, wy, wz, &h);
    return field_memo_t{h.capacity, h.bottom.conductivity, 2};
}

void _field_stats(chunk_store_t *store, const physics_params_t *params, const phys_field_locator_t *locator,
                  chunk_field_brick_t *record)
{
    if (!store || !locator || !locator->chunk || !record)
        return;
    // Per row (y, z) of the brick, bit x: the cell is of the air kind.
    uint16_t air[PHYS_FIELD_BRICK][PHYS_FIELD_BRICK];
    const chunk_t *chunk = locator->chunk;
    const uint32_t lx0 = (uint32_t)locator->x & 63, ly0 = (uint32_t)locator->y & 63, lz0 = (uint32_t)locator->z & 63;
    // Cells without a gas record share their summary with every cell of the
    // same palette entry, so each entry is summed up once.
    thread_local std::vector<field_memo_t> memo;
    memo.assign(chunk->palette_count ? chunk->palette_count : 1, field_memo_t{0.0f, 0.0f, 0});
    // Whether a cell is of the air kind depends on its palette entry alone.
    thread_local std::vector<uint8_t> air_memo; // 0 unknown, 1 air, 2 not
    air_memo.assign(chunk->palette_count ? chunk->palette_count : 1, 0);
    auto air_of = [&](uint32_t entry, uint32_t x, uint32_t y, uint32_t z) {
        uint8_t &kind = air_memo[entry];
        if (!kind)
            kind = _field_air_kind_local(chunk, x, y, z) ? 1 : 2;
        return kind == 1;
    };
    // The summaries read the cells through the store; gas cells share them
    // only when the store's chunk there is the one whose records are read.
    const bool gas_memo_ok = chunk_store_get(store, chunk_coord_of(locator->x), chunk_coord_of(locator->y),
                                             chunk_coord_of(locator->z)) == chunk;
    field_gas_memo_t gas_memo[_FIELD_GAS_MEMO];
    for (field_gas_memo_t &slot : gas_memo)
        slot.tag = ~0u;
    auto summary_of = [&](uint32_t x, uint32_t y, uint32_t z) { return _field_summary(store, params, locator, x, y, z); };
    const chunk_rank_t *gas_rank = chunk->gas_rank;
    float cap[2] = {0.0f, 0.0f};
    double k_sum = 0.0;
    uint32_t matter_cells = 0;
    for (uint32_t y = 0; y < 16; y++)
        for (uint32_t z = 0; z < 16; z++) {
            const uint32_t base = chunk_cell_index(lx0, ly0 + y, lz0 + z);
            // Cells of the row that may hold a gas record: the rank knows the
            // rest hold none.
            uint32_t gas_row = 0;
            if (chunk->gas_count > 0 && !gas_rank)
                gas_row = 0xffffu;
            else if (chunk->gas_count > 0)
                gas_row = (uint32_t)((gas_rank->bits[base >> 6] | gas_rank->aside[base >> 6]) >> (base & 63)) & 0xffffu;
            const bool uniform = !chunk->indices || chunk_index_row16_uniform(chunk->indices + base);
            if (!gas_row && uniform) {
                // A row of one palette entry without gas: one summary, added
                // cell by cell in the order the sums have always run.
                const uint32_t entry = ck_cell_entry_of(chunk, base);
                const bool is_air = air_of(entry, lx0, ly0 + y, lz0 + z);
                field_memo_t &m = memo[entry];
                if (m.state == 0)
                    m = summary_of(0, y, z);
                air[y][z] = is_air ? 0xffff : 0;
                if (m.state != 2)
                    continue;
                float &sum = cap[is_air ? 0 : 1];
                for (uint32_t x = 0; x < 16; x++)
                    sum += m.capacity;
                if (!is_air) {
                    for (uint32_t x = 0; x < 16; x++)
                        k_sum += m.conductivity;
                    matter_cells += 16;
                }
                continue;
            }
            // With the rank and none of the row's records kept aside, the
            // row's records lie one after another in the page.
            const cell_gas_t *next_record = nullptr;
            if (gas_row && gas_rank && !((gas_rank->aside[base >> 6] >> (base & 63)) & 0xffffu))
                next_record = chunk->gas + chunk_rank_place(gas_rank, base);
            // Cell x's gas record (own holding a copy if need be), or NULL;
            // asked in rising x.
            auto record_of = [&](uint32_t x, cell_gas_t *own) -> const cell_gas_t * {
                if (!((gas_row >> x) & 1))
                    return nullptr;
                if (next_record) {
                    const cell_gas_t *r = next_record++;
                    return r->reserved == CK_GAS_DEAD ? nullptr : r;
                }
                return chunk_gas_get(chunk, base + x, own) ? own : nullptr;
            };
            // The summary of cell x holding a gas record.
            auto gas_summary_of = [&](uint32_t entry, const cell_gas_t *g, uint32_t x) {
                if (!gas_memo_ok || g->count > CHUNK_GAS_SPECIES_MAX)
                    return summary_of(x, y, z);
                // The species in use (block and amount each) as two words.
                uint64_t key[2];
                chunk_gas_species_words(g, key);
                const uint32_t tag = entry << 8 | g->count;
                const uint64_t h =
                    (key[0] * 0x9E3779B97F4A7C15ull) ^ (key[1] * 0xC2B2AE3D27D4EB4Full) ^ (tag * 0x165667B1ull);
                field_gas_memo_t *slot = &gas_memo[h >> 58]; // the top bits depend on every key bit
                if (slot->tag == tag && slot->key[0] == key[0] && slot->key[1] == key[1])
                    return slot->m;
                const field_memo_t m = summary_of(x, y, z);
                slot->key[0] = key[0];
                slot->key[1] = key[1];
                slot->tag = tag;
                slot->m = m;
                return m;
            };
            // Cell x's summary: its gas record's, else its palette entry's.
            auto summary_at = [&](uint32_t entry, uint32_t x) {
                cell_gas_t own;
                if (const cell_gas_t *g = record_of(x, &own))
                    return gas_summary_of(entry, g, x);
                if (memo[entry].state == 0)
                    memo[entry] = summary_of(x, y, z);
                return memo[entry];
            };
            auto add = [&](const field_memo_t &m, bool is_air) {
                if (m.state != 2)
                    return;
                cap[is_air ? 0 : 1] += m.capacity;
                if (!is_air) {
                    k_sum += m.conductivity;
                    matter_cells++;
                }
            };
            if (uniform) {
                // One palette entry with gas records: the kind and the
                // summary without a record are the entry's.
                const uint32_t entry = ck_cell_entry_of(chunk, base);
                const bool is_air = air_of(entry, lx0, ly0 + y, lz0 + z);
                air[y][z] = is_air ? 0xffff : 0;
                for (uint32_t x = 0; x < 16; x++)
                    add(summary_at(entry, x), is_air);
                continue;
            }
            uint16_t row = 0;
            for (uint32_t x = 0; x < 16; x++) {
                const uint32_t entry = ck_cell_entry_of(chunk, base + x);
                bool is_air = air_of(entry, lx0 + x, ly0 + y, lz0 + z);
                row |= (uint16_t)((is_air ? 1u : 0u) << x);
                add(summary_at(entry, x), is_air);
            }
            air[y][z] = row;
        }
    // Faces inside the brick between cells of different kinds.
    uint32_t mixed = 0;
    for (uint32_t y = 0; y < 16; y++)
        for (uint32_t z = 0; z < 16; z++) {
            const uint32_t row = air[y][z];
            mixed += chunk_rank_popcount((row ^ (row >> 1)) & 0x7fffu);
            if (y + 1 < 16)
                mixed += chunk_rank_popcount(row ^ air[y + 1][z]);
            if (z + 1 < 16)
                mixed += chunk_rank_popcount(row ^ air[y][z + 1]);
        }
    // Faces on the brick's sides whose neighbour cell is of the cell's kind,
    // a line of 16 cells at a time. All the neighbours across one side lie in
    // one chunk; an unloaded one counts as air.
    uint32_t up[3][2] = {}, down[3][2] = {};
    for (uint32_t a = 0; a < 3; a++)
        for (int32_t side = 0; side < 2; side++) {
            const int8_t *d = _FIELD_AXIS[a];
            const int32_t step = side == 0 ? PHYS_FIELD_BRICK : -1;
            const int32_t nx = locator->x + d[0] * step, ny = locator->y + d[1] * step, nz = locator->z + d[2] * step;
            const chunk_t *next = chunk_store_get(store, chunk_coord_of(nx), chunk_coord_of(ny), chunk_coord_of(nz));
            const uint32_t nlx = chunk_local_of(nx), nly = chunk_local_of(ny), nlz = chunk_local_of(nz);
            uint32_t(&count)[2] = side == 0 ? up[a] : down[a];
            // The brick's own cells on that side: x = 15 or 0 (and so on).
            const uint32_t own = side == 0 ? 15 : 0;
            for (uint32_t i = 0; i < 16; i++) {
                // Line i of the side's plane, bit j along it: for x it is
                // (y = i, z = j), for y (z = i, x = j), for z (y = i, x = j).
                uint32_t mine = 0, theirs = 0xffff;
                if (a == 0) {
                    for (uint32_t j = 0; j < 16; j++)
                        mine |= ((air[i][j] >> own) & 1u) << j;
                } else {
                    mine = a == 1 ? air[own][i] : air[i][own];
                }
                if (next) {
                    theirs = 0;
                    for (uint32_t j = 0; j < 16; j++) {
                        const uint32_t ox = nlx + (a == 0 ? 0 : j), oy = nly + (a == 1 ? 0 : i),
                                       oz = nlz + (a == 0 ? j : a == 1 ? i : 0);
                        bool next_air;
                        if (next == chunk)
                            next_air = air_of(ck_cell_entry_of(chunk, chunk_cell_index(ox, oy, oz)), ox, oy, oz);
                        else
                            next_air = _field_air_kind_local(next, ox, oy, oz);
                        theirs |= (next_air ? 1u : 0u) << j;
                    }
                }
                count[0] += chunk_rank_popcount(mine & theirs);
                count[1] += chunk_rank_popcount(~(mine | theirs) & 0xffffu);
            }
        }
    uint32_t sky_air = 0, sky_matter = 0;
    uint16_t open[PHYS_SKY_TILE];
    phys_sky_open_tile(store, params, locator->x, locator->y + 15, locator->z, open);
    for (uint32_t z = 0; z < 16; z++)
        for (uint32_t x = 0; x < 16; x++) {
            if (!((open[z] >> x) & 1))
                continue;
            if (!((air[15][z] >> x) & 1)) {
                sky_matter++;
                continue;
            }
            sky_air++;
            for (uint32_t y = 0; y < 15; y++)
                if (!((air[y][z] >> x) & 1)) {
                    sky_matter++;
                    break;
                }
        }
    record->cap_air = cap[0];
    record->cap_matter = cap[1];
    record->conductivity = matter_cells ? (float)(k_sum / matter_cells) : 0.0f;
    record->mixed_faces = (uint16_t)mixed;
    record->sky_air = (uint16_t)sky_air;
    record->sky_matter = (uint16_t)sky_matter;
    for (uint32_t a = 0; a < 3; a++)
        for (uint32_t k = 0; k < 2; k++) {
            record->up_faces[a][k] = (uint16_t)up[a][k];
            record->down_faces[a][k] = (uint16_t)down[a][k];
        }
    record->age = 0;
    record->stats_valid = 1;
    record->stats_tick = g_field_tick.load(std::memory_order_relaxed);
}

void _field_rebase(const physics_params_t *params, chunk_field_brick_t *r)
{
    if (!r)
        return;
    if (r->cap_air > 0.0f && r->cap_matter <= 0.0f && r->energy_matter != 0.0f) {
        r->energy_air += r->energy_matter;
        r->energy_matter = 0.0f;
        r->sent_air = INFINITY;
    }
    if (r->cap_air <= 0.0f && r->energy_air != 0.0f && r->cap_matter > 0.0f) {
        r->energy_matter += r->energy_air;
        r->energy_air = 0.0f;
        r->sent_matter = INFINITY;
    }
    float oa = phys_field_pool_offset(params, r->energy_air, r->cap_air);
    float om = phys_field_pool_offset(params, r->energy_matter, r->cap_matter);
    r->applied_air += oa - r->offset_air;
    r->applied_matter += om - r->offset_matter;
    r->offset_air = oa;
    r->offset_matter = om;
}

// A brick joining the field: its statistics kept if fresh, else recomputed.
static __attribute__((noinline)) void _field_join_fresh(chunk_store_t *store, const physics_params_t *params,
                                                        const phys_field_locator_t *locator, chunk_field_brick_t *r)
{
    uint32_t age = g_field_tick.load(std::memory_order_relaxed) - r->stats_tick;
    if (r->stats_valid && age <= PHYS_FIELD_STATS_TICKS) {
        r->energy_air = r->energy_matter = 0.0f;
        r->offset_air = r->offset_matter = 0.0f;
        r->applied_air = r->applied_matter = 0.0f;
        r->sent_air = r->sent_matter = 0.0f;
        r->age = (uint16_t)age;
    } else {
        memset(r, 0, sizeof *r);
        _field_stats(store, params, locator, r);
    }
}

// _field_join, inline up to a brick already active, as most deposits find it.
static inline chunk_field_brick_t *_field_join_in(chunk_store_t *store, const physics_params_t *params,
                                                  const phys_field_locator_t *locator)
{
    if (!locator || !locator->chunk || locator->brick >= CHUNK_BRICKS)
        return nullptr;
    chunk_field_page_t *page = chunk_field_edit(locator->chunk);
    if (!page)
        return nullptr;
    uint64_t bit = 1ull << locator->brick;
    chunk_field_brick_t *r = &page->bricks[locator->brick];
    if (page->active_mask & bit)
        return r;
    _field_join_fresh(store, params, locator, r);
    page->active_mask |= bit;
    return r;
}

chunk_field_brick_t *_field_join(chunk_store_t *store, const physics_params_t *params,
                                 const phys_field_locator_t *locator)
{
    return _field_join_in(store, params, locator);
}

// The brick of a cell made active, with its statistics recomputed when
// want(record) says they are missing.
static inline chunk_field_brick_t *_field_join_at(chunk_store_t *store, const physics_params_t *params, int32_t x,
                                                  int32_t y, int32_t z, phys_field_locator_t *loc)
{
    if (!_field_brick_at(store, x, y, z, loc))
        return nullptr;
    return _field_join_in(store, params, loc);
}

bool phys_field_deposit(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                        float energy)
{
    if (!store || !params || energy == 0.0f || !std::isfinite(energy))
        return false;
    phys_field_locator_t loc;
    chunk_field_brick_t *r = _field_join_at(store, params, x, y, z, &loc);
    if (!r)
        return false;
    uint32_t pool = phys_field_pool_of(store, x, y, z);
    float *cap = pool == PHYS_FIELD_POOL_AIR ? &r->cap_air : &r->cap_matter;
    if (!(*cap > 0.0f))
        _field_stats(store, params, &loc, r);
    if (!(*cap > 0.0f))
        return false;
    (pool == PHYS_FIELD_POOL_AIR ? r->energy_air : r->energy_matter) += energy;
    return true;
}

// Shares energy between a brick's pools by their capacities (total their sum).
static inline void _field_brick_share(chunk_field_brick_t *r, float energy, float total)
{
    r->energy_air += energy * r->cap_air / total;
    r->energy_matter += energy * r->cap_matter / total;
}

// phys_field_deposit_brick past its checks, for what the short way leaves.
static __attribute__((noinline)) bool _field_deposit_brick_join(chunk_store_t *store, const physics_params_t *params,
                                                                int32_t x, int32_t y, int32_t z, float energy)
{
    phys_field_locator_t loc;
    chunk_field_brick_t *r = _field_join_at(store, params, x, y, z, &loc);
    if (!r)
        return false;
    if (!(r->cap_air + r->cap_matter > 0.0f))
        _field_stats(store, params, &loc, r);
    float total = r->cap_air + r->cap_matter;
    if (!(total > 0.0f))
        return false;
    _field_brick_share(r, energy, total);
    return true;
}

bool phys_field_deposit_brick(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                              float energy)
{
    if (!store || !params || energy == 0.0f || !std::isfinite(energy))
        return false;
    // Most deposits land in a brick already active, with capacity, of a page
    // the chunk alone holds: taken here as the full way takes it (the page
    // counted as edited once).
    chunk_t *chunk = chunk_store_get(store, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z));
    chunk_field_page_t *page = chunk ? chunk->field : nullptr;
    if (page && !ck_page_shared(page)) {
        const uint32_t k = phys_field_brick_of(chunk_local_of(x), chunk_local_of(y), chunk_local_of(z));
        chunk_field_brick_t *r = &page->bricks[k];
        const float total = r->cap_air + r->cap_matter;
        if (((page->active_mask >> k) & 1) && total > 0.0f) {
            chunk->changes++;
            _field_brick_share(r, energy, total);
            return true;
        }
    }
    return _field_deposit_brick_join(store, params, x, y, z, energy);
}

float phys_field_deposit_exhaust(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                                 int32_t z, float energy, float exhaust_temperature)
{
    if (!store || !params || !(energy > 0.0f) || !std::isfinite(energy))
        return 0.0f;
    phys_field_locator_t loc;
    chunk_field_brick_t *r = _field_join_at(store, params, x, y, z, &loc);
    if (!r)
        return 0.0f;
    if (r->cap_air <= 0.0f && r->cap_matter <= 0.0f)
        _field_stats(store, params, &loc, r);
    float t_amb = 0.0f;
    physics_ambient(params, x, y, z, &t_amb, nullptr);
    float d = exhaust_temperature - t_amb;
    float g = _field_gain(params);
    float left = energy;
    if (r->cap_air > 0.0f) {
        float room = d * r->cap_air / g - r->energy_air;
        if (room > 0.0f) {
            float take = fminf(left, room);
            r->energy_air += take;
            left -= take;
        }
    }
    if (left > 0.0f && r->cap_matter > 0.0f) {
        float room = d * r->cap_matter / g - r->energy_matter;
        if (room > 0.0f) {
            float take = fminf(left, room);
            r->energy_matter += take;
            left -= take;
        }
    }
    return energy - left;
}

static inline bool _field_warm(const chunk_field_brick_t *r)
{
    return fabsf(r->offset_air) >= _FIELD_WARM || fabsf(r->offset_matter) >= _FIELD_WARM;
}

// Moves heat between two pools of effective capacities ka and kb through a
// conductance c over dt; energies are read and written.
static void _field_flow(float *ea, float *eb, float ka, float kb, float c, float dt)
{
    double f = (double)ka * kb / ((double)ka + kb);
    double flow = ((double)*ea / ka - (double)*eb / kb) * f * (1.0 - std::exp(-(double)c * dt / f));
    if (!std::isfinite(flow))
        return;
    *ea = (float)(*ea - flow);
    *eb = (float)(*eb + flow);
}

struct _field_consts_t {
    float g, L, d;
};

static void _field_exchange(const _field_consts_t &k, chunk_field_brick_t *a, chunk_field_brick_t *b, float fa,
                            float fm, float dt)
{
    float v = fa * k.d;
    float j = a->conductivity > 0.0f && b->conductivity > 0.0f
                  ? 2.0f * a->conductivity * b->conductivity / (a->conductivity + b->conductivity)
                  : 0.0f;
    float w = fm * j / (k.L * k.L) * _FIELD_FACE_SHARE;
    if (v > 0.0f && a->cap_air > 0.0f && b->cap_air > 0.0f)
        _field_flow(&a->energy_air, &b->energy_air, a->cap_air / k.g, b->cap_air / k.g, v, dt);
    if (w > 0.0f && a->cap_matter > 0.0f && b->cap_matter > 0.0f)
        _field_flow(&a->energy_matter, &b->energy_matter, a->cap_matter / k.g, b->cap_matter / k.g, w, dt);
}

struct _field_entry_t {
    chunk_t *chunk;
    uint64_t mask;
};

void physics_field_tick(chunk_store_t *store, const physics_params_t *params, float dt, phys_field_chunk_fn on_chunk,
                        void *user)
{
    g_field_tick.fetch_add(1, std::memory_order_relaxed);
    if (!store || !params || !(dt > 0.0f))
        return;
    int32_t *positions = nullptr;
    uint32_t n = chunk_store_loaded_positions(store, &positions);
    std::vector<_field_entry_t> chunks;
    for (uint32_t i = 0; i < n; i++) {
        chunk_t *c = chunk_store_get(store, positions[3 * i], positions[3 * i + 1], positions[3 * i + 2]);
        const chunk_field_page_t *page = chunk_field_get(c);
        if (page && page->active_mask)
            chunks.push_back(_field_entry_t{c, page->active_mask});
    }
    mem_free(positions);
    if (chunks.empty())
        return;

    _field_consts_t k;
    k.g = _field_gain(params);
    k.L = phys_thermal_length(params);
    k.d = params->convective_coefficient / k.L;
    const float sky_a = phys_sky_convection(params) / k.L;
    const float sky_m =
        (3.6f * params->sky_radiation * PHYS_SIGMA * 288.0f * 288.0f * 288.0f + phys_sky_convection(params)) / k.L;
    // Whether a brick was collected active in this tick.
    auto collected = [&](const chunk_t *c, uint32_t brick) {
        for (const _field_entry_t &e : chunks)
            if (e.chunk == c)
                return ((e.mask >> brick) & 1) != 0;
        return false;
    };

    for (const _field_entry_t &entry : chunks) {
        chunk_field_page_t *page = chunk_field_edit(entry.chunk);
        if (!page)
            continue;
        for (uint32_t b = 0; b < CHUNK_BRICKS; b++) {
            if (!((entry.mask >> b) & 1))
                continue;
            chunk_field_brick_t *r = &page->bricks[b];
            phys_field_locator_t loc;
            _field_locator_of(entry.chunk, b, &loc);
            bool warm = _field_warm(r);
            if (warm) {
                r->age++;
                if (r->age > PHYS_FIELD_STATS_TICKS)
                    _field_stats(store, params, &loc, r);
            }
            float K = r->cap_air / k.g, M = r->cap_matter / k.g;
            float R = r->mixed_faces * k.d;
            if (R > 0.0f && r->cap_air > 0.0f && r->cap_matter > 0.0f)
                _field_flow(&r->energy_air, &r->energy_matter, K, M, R, dt);
            float t = r->sky_air * sky_a;
            if (t > 0.0f && r->cap_air > 0.0f)
                r->energy_air -= (float)(1.0 - std::exp(-(double)t * dt / K)) * r->energy_air;
            float S = r->sky_matter * sky_m;
            if (S > 0.0f && r->cap_matter > 0.0f)
                r->energy_matter -= (float)(1.0 - std::exp(-(double)S * dt / M)) * r->energy_matter;

            for (uint32_t f = 0; f < 6; f++) {
                uint32_t axis = f % 3;
                bool plus = f < 3;
                const int8_t *d = _FIELD_AXIS[axis];
                int32_t s = plus ? PHYS_FIELD_BRICK : -PHYS_FIELD_BRICK;
                phys_field_locator_t nl;
                if (!_field_brick_at(store, loc.x + d[0] * s, loc.y + d[1] * s, loc.z + d[2] * s, &nl))
                    continue;
                const chunk_field_page_t *np = chunk_field_get(nl.chunk);
                bool active = np && ((np->active_mask >> nl.brick) & 1);
                if (active) {
                    if (!plus && collected(nl.chunk, nl.brick))
                        continue;
                    chunk_field_page_t *wp = chunk_field_edit(nl.chunk);
                    if (!wp)
                        continue;
                    if (nl.chunk == entry.chunk)
                        page = wp;
                    r = &page->bricks[b];
                    chunk_field_brick_t *nb = &wp->bricks[nl.brick];
                    if (!warm && !_field_warm(nb))
                        continue;
                    const chunk_field_brick_t *counts = plus ? r : nb;
                    _field_exchange(k, r, nb, counts->up_faces[axis][0], counts->up_faces[axis][1], dt);
                    continue;
                }
                if (!warm)
                    continue;
                float fa, fm;
                if (plus) {
                    fa = r->up_faces[axis][0];
                    fm = r->up_faces[axis][1];
                } else if (r->stats_valid) {
                    fa = r->down_faces[axis][0];
                    fm = r->down_faces[axis][1];
                } else {
                    fa = fm = 256.0f;
                }
                float q = (2.0f * fm * r->conductivity / (k.L * k.L) * _FIELD_FACE_SHARE * fabsf(r->offset_matter) +
                           fabsf(r->offset_air) * fa * k.d) *
                          dt;
                if (q < PHYS_FIELD_FADE_J)
                    continue;
                chunk_field_brick_t *nb = _field_join(store, params, &nl);
                if (!nb)
                    continue;
                if (nl.chunk == entry.chunk)
                    page = chunk_field_edit(entry.chunk);
                r = &page->bricks[b];
                if (!plus) {
                    fa = nb->up_faces[axis][0];
                    fm = nb->up_faces[axis][1];
                }
                _field_exchange(k, r, nb, fa, fm, dt);
            }
        }
    }

    const float fade = k.g > 0.0f ? PHYS_FIELD_FADE_J / k.g : PHYS_FIELD_FADE_J;
    for (const _field_entry_t &entry : chunks) {
        chunk_field_page_t *page = chunk_field_edit(entry.chunk);
        if (!page)
            continue;
        for (uint32_t b = 0; b < CHUNK_BRICKS; b++) {
            if (!((page->active_mask >> b) & 1))
                continue;
            chunk_field_brick_t *r = &page->bricks[b];
            _field_rebase(params, r);
            if (fabsf(r->energy_air) + fabsf(r->energy_matter) < fade) {
                r->energy_air = r->energy_matter = 0.0f;
                _field_rebase(params, r);
            }
        }
        chunk_t *c = entry.chunk;
        for (uint32_t i = 0; i < chunk_dynamics_count(c); i++) {
            chunk_dynamics_t e;
            if (!chunk_dynamics_at(c, i, &e))
                continue;
            uint32_t lx = chunk_cell_x(e.cell), ly = chunk_cell_y(e.cell), lz = chunk_cell_z(e.cell);
            uint32_t b = chunk_brick_of(lx, ly, lz);
            if (!((page->active_mask >> b) & 1))
                continue;
            const chunk_field_brick_t *r = &page->bricks[b];
            float a = r->applied_air, m = r->applied_matter;
            float sub = 0.0f;
            if (a == m)
                sub = a;
            else
                sub = _field_air_kind_local(c, lx, ly, lz) ? a : m;
            if (sub != 0.0f)
                chunk_dynamics_delta_add(c, i, -sub);
        }
        page = chunk_field_edit(c);
        if (!page)
            continue;
        for (uint32_t b = 0; b < CHUNK_BRICKS; b++) {
            if (!((page->active_mask >> b) & 1))
                continue;
            chunk_field_brick_t *r = &page->bricks[b];
            r->applied_air = r->applied_matter = 0.0f;
            if (r->energy_air == 0.0f && r->energy_matter == 0.0f)
                page->active_mask &= ~(1ull << b);
        }
        if (page->active_mask == 0)
            chunk_field_clear(c);
    }
    if (on_chunk)
        for (const _field_entry_t &entry : chunks)
            on_chunk(user, entry.chunk);
}
