// Sky walk: whether the column above a cell is open. See phys_heat.h.
// Each thread keeps, per chunk it walked, what its walks found in each column
// (a covering cell, a stretch open to the top) and whether each palette entry
// covers; the chunk's record of index edits tells it which columns changed since.
#include "physics/phys_heat.h"
#include "physics/phys_sky.h"

#include <cstring>

#include <sys/mman.h>

#include "engine/platform.h"
#include "physics/phys_runs.h"

namespace {

#define _SKY_TLS thread_local __attribute__((tls_model("initial-exec")))
#define _SKY_CHUNKS 8
#define _SKY_UNKNOWN -2 // no answer kept

// What one thread knows about one chunk's columns under one medium.
struct sky_chunk_t {
    uint64_t uid; // 0: unused
    uint64_t used;
    uint64_t since;   // the chunk's cells_edits when this record was started
    uint64_t renewed; // and its cells_renewed
    uint16_t medium;
    uint16_t covers_count;
    uint8_t *covers; // per palette entry: 0 unknown, 1 open, 2 covers
    uint32_t covers_capacity;
    // Per column x + 64 z: no cell from open_from up covers (64: none known);
    // the cell at cover_at covers (-1: none known).
    int8_t open_from[CHUNK_SIZE * CHUNK_SIZE];
    int8_t cover_at[CHUNK_SIZE * CHUNK_SIZE];
    uint32_t seen[CHUNK_SIZE * CHUNK_SIZE]; // low bits of cells_edits when the column was last walked
};

struct sky_keep_t {
    sky_chunk_t chunks[_SKY_CHUNKS];
    sky_chunk_t *last;
    uint64_t clock;
};

_SKY_TLS sky_keep_t *t_keep;
_SKY_TLS bool t_keep_failed;

// Frees the thread's keep when the thread ends.
struct sky_keep_owner_t {
    bool armed;
    ~sky_keep_owner_t()
    {
        if (!t_keep)
            return;
        for (sky_chunk_t &c : t_keep->chunks)
            mem_free_q(c.covers);
        munmap(t_keep, sizeof(sky_keep_t));
        t_keep = nullptr;
    }
};
thread_local sky_keep_owner_t t_keep_owner;

} // namespace

// Whether a cell content holds anything but gas in its slots.
static bool _sky_desc_covers(const physics_params_t *params, const chunk_cell_desc_t *desc)
{
    uint64_t word = desc->word;
    uint16_t id = block_word_id(word);
    uint32_t edge = 0;
    if (id != 0) {
        if (block_word_phase(word) != PHYS_PHASE_GAS)
            return true;
        edge = block_word_top(word);
    }
    for (uint32_t i = 0; i < desc->strata_count && i < CHUNK_STRATA_MAX; i++) {
        const chunk_stratum_t &s = desc->strata[i];
        if (s.top > edge && s.block != 0 && s.phase != PHYS_PHASE_GAS && !phys_is_medium(params, s.block, s.phase))
            return true;
        edge = s.top;
    }
    return false;
}

static sky_keep_t *_sky_keep(void)
{
    if (t_keep || t_keep_failed)
        return t_keep;
    // Mapped apart from the heap, whose growth and trimming it would change.
    void *keep = mmap(nullptr, sizeof(sky_keep_t), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    t_keep = keep == MAP_FAILED ? nullptr : (sky_keep_t *)keep;
    if (!t_keep) {
        t_keep_failed = true;
        return nullptr;
    }
    t_keep_owner.armed = true; // the first use registers the owner's end-of-thread release
    return t_keep;
}

static void _sky_chunk_reset(sky_chunk_t *c, const chunk_t *chunk, uint16_t medium)
{
    c->uid = chunk->uid;
    c->since = chunk->cells_edits;
    c->renewed = chunk->cells_renewed;
    c->medium = medium;
    c->covers_count = 0;
    memset(c->open_from, CHUNK_SIZE, sizeof c->open_from);
    memset(c->cover_at, -1, sizeof c->cover_at);
}

// Sizes the per-entry answers to the chunk's palette; false when memory runs out.
static bool _sky_covers_fit(sky_chunk_t *c, const chunk_t *chunk)
{
    uint32_t count = chunk->palette_count;
    if (count <= c->covers_count)
        return true;
    if (count > c->covers_capacity) {
        uint32_t capacity = c->covers_capacity ? c->covers_capacity : 64;
        while (capacity < count)
            capacity *= 2;
        uint8_t *grown = (uint8_t *)mem_realloc_q(c->covers, capacity);
        if (!grown)
            return false;
        c->covers = grown;
        c->covers_capacity = capacity;
    }
    memset(c->covers + c->covers_count, 0, count - c->covers_count);
    c->covers_count = (uint16_t)count;
    return true;
}

// Whether palette entry idx of the chunk covers, as the record keeps it
// (worked out on first ask): 2 it covers, 1 it does not, 0 for an index past
// the palette (read as nothing there). The answers must be sized.
static inline uint8_t _sky_entry_covers(sky_chunk_t *c, const chunk_t *chunk, const physics_params_t *params,
                                        uint16_t idx)
{
    if (idx >= chunk->palette_count)
        return 0;
    uint8_t known = c->covers[idx];
    if (!known)
        c->covers[idx] = known = _sky_desc_covers(params, &chunk->palette[idx]) ? 2 : 1;
    return known;
}

// The thread's record of the chunk, brought up to date with its edits; NULL
// when none can be had.
static __attribute__((noinline)) sky_chunk_t *_sky_chunk_find(const chunk_t *chunk, const physics_params_t *params)
{
    sky_keep_t *keep = _sky_keep();
    if (!keep)
        return nullptr;
    const uint16_t medium = params ? params->medium : 0;
    sky_chunk_t *c = keep->last;
    if (!c || c->uid != chunk->uid) {
        c = nullptr;
        sky_chunk_t *oldest = &keep->chunks[0];
        for (sky_chunk_t &k : keep->chunks) {
            if (k.uid == chunk->uid) {
                c = &k;
                break;
            }
            if (k.used < oldest->used)
                oldest = &k;
        }
        if (!c) {
            c = oldest;
            _sky_chunk_reset(c, chunk, medium);
        }
        keep->last = c;
        c->used = ++keep->clock;
    }
    // Column stamps compare in 32 bits: a record is started afresh well
    // before its first one could be 2^31 edits old.
    if (c->medium != medium || c->renewed != chunk->cells_renewed || chunk->cells_edits - c->since >= (1ull << 30))
        _sky_chunk_reset(c, chunk, medium);
    return c;
}

// The same, inline when the record last used is the chunk's and up to date,
// as it is for nearly every ask.
static inline sky_chunk_t *_sky_chunk(const chunk_t *chunk, const physics_params_t *params)
{
    sky_chunk_t *c = t_keep ? t_keep->last : nullptr;
    if (c && c->uid == chunk->uid && c->medium == (params ? params->medium : 0) &&
        c->renewed == chunk->cells_renewed && chunk->cells_edits - c->since < (1ull << 30))
        return c;
    return _sky_chunk_find(chunk, params);
}

// Forgets what the record kept of a column edited since it last looked,
// and notes the chunk's edit stamp as seen.
static inline void _sky_column_renew(sky_chunk_t *c, const chunk_t *chunk, uint32_t column, uint32_t stamp)
{
    if (ck_column_edited_since(chunk, column, c->seen[column])) {
        c->open_from[column] = CHUNK_SIZE;
        c->cover_at[column] = -1;
    }
    c->seen[column] = stamp;
}

// Whether a cell of the column from local y ly up covers, as far as the
// walks kept tell, walking only what they do not; _SKY_UNKNOWN when memory
// runs out.
static int32_t _sky_column_walk(sky_chunk_t *c, const chunk_t *chunk, const physics_params_t *params,
                                uint32_t column, uint32_t ly);

static inline int32_t _sky_column_covered(sky_chunk_t *c, const chunk_t *chunk, const physics_params_t *params,
                                          uint32_t column, uint32_t ly)
{
    _sky_column_renew(c, chunk, column, (uint32_t)chunk->cells_edits);
    if ((int32_t)ly >= c->open_from[column])
        return 0;
    if (c->cover_at[column] >= (int32_t)ly)
        return 1;
    return _sky_column_walk(c, chunk, params, column, ly);
}

// Walks the columns of need (bit dx: column base + dx, all in one row of
// PHYS_SKY_TILE) from local y ly up, a row of indices at a time, keeping
// each column's answer; returns the columns found covered. Their entry
// answers must be sized.
static uint16_t _sky_row_walk(sky_chunk_t *c, const chunk_t *chunk, const physics_params_t *params, uint32_t base,
                              uint16_t need, uint32_t ly)
{
    uint16_t covered = 0;
    int32_t top = 0; // no column needs a look at or above this
    for (uint32_t bits = need; bits; bits &= bits - 1) {
        const int32_t from = c->open_from[base + (uint32_t)__builtin_ctz(bits)];
        top = from > top ? from : top;
    }
    for (int32_t y = (int32_t)ly; y < top && need; y++) {
        const uint16_t *row = chunk->indices + base + (uint32_t)y * 4096;
        if (_sky_entry_covers(c, chunk, params, row[0]) == 1 && chunk_index_row16_uniform(row))
            continue;
        for (uint32_t bits = need; bits; bits &= bits - 1) {
            const uint32_t dx = (uint32_t)__builtin_ctz(bits);
            if (y >= c->open_from[base + dx])
                continue;
            if (_sky_entry_covers(c, chunk, params, row[dx]) == 2) {
                c->cover_at[base + dx] = (int8_t)y;
                need &= (uint16_t)~(1u << dx);
                covered |= (uint16_t)(1u << dx);
            }
        }
    }
    for (uint32_t bits = need; bits; bits &= bits - 1)
        c->open_from[base + (uint32_t)__builtin_ctz(bits)] = (int8_t)ly;
    return covered;
}

// The walk behind a column the kept walks do not answer. The columns after
// it in its row of PHYS_SKY_TILE are walked with it: their indices lie in the
// same lines, and a pass, stepping cells in index order, asks for them next.
static __attribute__((noinline)) int32_t _sky_column_walk(sky_chunk_t *c, const chunk_t *chunk,
                                                          const physics_params_t *params, uint32_t column,
                                                          uint32_t ly)
{
    if (!_sky_covers_fit(c, chunk))
        return _SKY_UNKNOWN;
    const uint32_t base = column & ~(uint32_t)(PHYS_SKY_TILE - 1);
    const uint32_t stamp = (uint32_t)chunk->cells_edits;
    uint16_t need = (uint16_t)(1u << (column - base));
    for (uint32_t dx = column - base + 1; dx < PHYS_SKY_TILE; dx++) {
        const uint32_t col = base + dx;
        _sky_column_renew(c, chunk, col, stamp);
        if ((int32_t)ly < c->open_from[col] && c->cover_at[col] < (int32_t)ly)
            need |= (uint16_t)(1u << dx);
    }
    return (_sky_row_walk(c, chunk, params, base, need, ly) >> (column - base)) & 1;
}

// Whether a cell of the column from local y ly up covers, as the thread
// keeps it, or _SKY_UNKNOWN when it keeps nothing for the chunk.
static int32_t _sky_covered(const chunk_t *chunk, const physics_params_t *params, uint32_t column, uint32_t ly)
{
    if (!chunk->uid)
        return _SKY_UNKNOWN;
    sky_chunk_t *c = _sky_chunk(chunk, params);
    return c ? _sky_column_covered(c, chunk, params, column, ly) : _SKY_UNKNOWN;
}

// The plain walk of one column of a chunk from local y ly up.
static bool _sky_plain_covered(const chunk_t *chunk, const physics_params_t *params, uint32_t lx, uint32_t lz,
                               uint32_t ly)
{
    for (; ly < CHUNK_SIZE; ly++) {
        uint16_t idx = chunk->indices[chunk_cell_index(lx, ly, lz)];
        if (idx < chunk->palette_count && _sky_desc_covers(params, &chunk->palette[idx]))
            return true;
    }
    return false;
}

// phys_sky_open chunk by chunk, for what the short form below leaves open.
static __attribute__((noinline)) bool _sky_open_walk(chunk_store_t *store, const physics_params_t *params, int32_t x,
                                                     int32_t y, int32_t z)
{
    int64_t wy = (int64_t)y + 1;
    int32_t cx = chunk_coord_of(x), cz = chunk_coord_of(z);
    uint32_t lx = chunk_local_of(x), lz = chunk_local_of(z);
    for (int walked = 0; walked < PHYS_SKY_WALK_CHUNKS; walked++) {
        if (wy > INT32_MAX)
            return true;
        int32_t cy = chunk_coord_of((int32_t)wy);
        const chunk_t *chunk = chunk_store_get(store, cx, cy, cz);
        if (!chunk)
            return true;
        uint32_t ly = chunk_local_of((int32_t)wy);
        if (chunk->palette_count <= 1 || !chunk->indices) {
            if (chunk->palette_count > 0 && _sky_desc_covers(params, &chunk->palette[0]))
                return false;
        } else if (int32_t covered = _sky_covered(chunk, params, lx + 64 * lz, ly); covered != _SKY_UNKNOWN) {
            if (covered)
                return false;
        } else if (_sky_plain_covered(chunk, params, lx, lz, ly)) {
            return false;
        }
        wy = ((int64_t)cy + 1) * CHUNK_SIZE;
    }
    return true;
}

bool phys_sky_open(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z)
{
    if (!store || y == INT32_MAX)
        return true;
    // Most asks find the column's answer kept in the record last used and no
    // chunk loaded above the cell's own: answered here without the walk.
    const int32_t wy = y + 1, cy = chunk_coord_of(wy), cx = chunk_coord_of(x), cz = chunk_coord_of(z);
    const chunk_t *chunk = chunk_store_get(store, cx, cy, cz);
    sky_chunk_t *c = t_keep ? t_keep->last : nullptr;
    if (chunk && c && chunk->palette_count > 1 && chunk->indices && chunk->uid && c->uid == chunk->uid &&
        c->medium == (params ? params->medium : 0) && c->renewed == chunk->cells_renewed &&
        chunk->cells_edits - c->since < (1ull << 30)) {
        const uint32_t column = chunk_local_of(x) + 64 * chunk_local_of(z), ly = chunk_local_of(wy);
        _sky_column_renew(c, chunk, column, (uint32_t)chunk->cells_edits);
        if ((int32_t)ly >= c->open_from[column]) {
            const int64_t above = ((int64_t)cy + 1) * CHUNK_SIZE;
            if (above > INT32_MAX || !chunk_store_get(store, cx, cy + 1, cz))
                return true;
        } else if (c->cover_at[column] >= (int32_t)ly) {
            return false;
        }
    }
    return _sky_open_walk(store, params, x, y, z);
}

// Clears from pending[dz] (bit dx: column lx0 + dx, lz0 + dz) the columns
// a cell of the chunk covers from local y ly up: the kept walks answer what
// they can, and the rest is walked a row of columns at a time, so a layer
// of one open content costs one look. False when the thread keeps nothing
// for the chunk.
static bool _sky_tile_covered(const chunk_t *chunk, const physics_params_t *params, uint32_t lx0, uint32_t lz0,
                              uint32_t ly, uint16_t pending[PHYS_SKY_TILE])
{
    if (!chunk->uid)
        return false;
    sky_chunk_t *c = _sky_chunk(chunk, params);
    if (!c)
        return false;
    const uint32_t stamp = (uint32_t)chunk->cells_edits;
    uint16_t walk[PHYS_SKY_TILE];
    bool any = false;
    for (uint32_t dz = 0; dz < PHYS_SKY_TILE; dz++) {
        uint16_t need = 0;
        for (uint32_t bits = pending[dz]; bits; bits &= bits - 1) {
            const uint32_t dx = (uint32_t)__builtin_ctz(bits);
            const uint32_t column = lx0 + dx + 64 * (lz0 + dz);
            _sky_column_renew(c, chunk, column, stamp);
            if ((int32_t)ly >= c->open_from[column])
                continue;
            if (c->cover_at[column] >= (int32_t)ly) {
                pending[dz] &= (uint16_t)~(1u << dx);
                continue;
            }
            need |= (uint16_t)(1u << dx);
        }
        walk[dz] = need;
        any = any || need;
    }
    if (!any)
        return true;
    if (!_sky_covers_fit(c, chunk)) {
        for (uint32_t dz = 0; dz < PHYS_SKY_TILE; dz++)
            for (uint32_t bits = walk[dz]; bits; bits &= bits - 1) {
                const uint32_t dx = (uint32_t)__builtin_ctz(bits);
                if (_sky_plain_covered(chunk, params, lx0 + dx, lz0 + dz, ly))
                    pending[dz] &= (uint16_t)~(1u << dx);
            }
        return true;
    }
    for (uint32_t dz = 0; dz < PHYS_SKY_TILE; dz++)
        if (walk[dz])
            pending[dz] &= (uint16_t)~_sky_row_walk(c, chunk, params, lx0 + 64 * (lz0 + dz), walk[dz], ly);
    return true;
}

void phys_sky_open_tile(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                        uint16_t out[PHYS_SKY_TILE])
{
    for (uint32_t dz = 0; dz < PHYS_SKY_TILE; dz++)
        out[dz] = 0xffff;
    if (!store || y == INT32_MAX)
        return;
    if ((x | z) & (PHYS_SKY_TILE - 1)) { // the square would straddle chunks
        for (uint32_t dz = 0; dz < PHYS_SKY_TILE; dz++)
            for (uint32_t dx = 0; dx < PHYS_SKY_TILE; dx++)
                if (!phys_sky_open(store, params, x + (int32_t)dx, y, z + (int32_t)dz))
                    out[dz] &= (uint16_t)~(1u << dx);
        return;
    }
    int64_t wy = (int64_t)y + 1;
    const int32_t cx = chunk_coord_of(x), cz = chunk_coord_of(z);
    const uint32_t lx0 = chunk_local_of(x), lz0 = chunk_local_of(z);
    for (int walked = 0; walked < PHYS_SKY_WALK_CHUNKS; walked++) {
        if (wy > INT32_MAX)
            return;
        const int32_t cy = chunk_coord_of((int32_t)wy);
        const chunk_t *chunk = chunk_store_get(store, cx, cy, cz);
        if (!chunk)
            return;
        const uint32_t ly = chunk_local_of((int32_t)wy);
        if (chunk->palette_count <= 1 || !chunk->indices) {
            if (chunk->palette_count > 0 && _sky_desc_covers(params, &chunk->palette[0])) {
                for (uint32_t dz = 0; dz < PHYS_SKY_TILE; dz++)
                    out[dz] = 0;
                return;
            }
        } else if (!_sky_tile_covered(chunk, params, lx0, lz0, ly, out)) {
            for (uint32_t dz = 0; dz < PHYS_SKY_TILE; dz++)
                for (uint32_t bits = out[dz]; bits; bits &= bits - 1) {
                    const uint32_t dx = (uint32_t)__builtin_ctz(bits);
                    if (_sky_plain_covered(chunk, params, lx0 + dx, lz0 + dz, ly))
                        out[dz] &= (uint16_t)~(1u << dx);
                }
        }
        uint32_t left = 0;
        for (uint32_t dz = 0; dz < PHYS_SKY_TILE; dz++)
            left |= out[dz];
        if (!left)
            return;
        wy = ((int64_t)cy + 1) * CHUNK_SIZE;
    }
}
