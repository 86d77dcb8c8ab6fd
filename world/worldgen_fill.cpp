// Worldgen chunk fill: flat and cell paths, carving, features and trees, the
// medium and the wet pass. The strata passes build the chunk's cells in a
// private palette first and hand them to the chunk at the end, so the
// per-cell loop neither allocates nor interns.
#include "world/worldgen_fill.h"

#include <algorithm>
#include <utility>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "content/blocks.h"
#include "content/statuses.h"
#include "content/status_list.h"
#include "world/block_edit.h"
#include "world/chunk_layers.h"
#include "world/worldgen_column.h"
#include "world/worldgen_pick.h"
#include "world/worldgen_place.h"
#include "world/worldgen_trees.h"

#define K_X 0x9e3779b97f4a7c15ull
#define K_Y 0xc2b2ae3d27d4eb4full
#define K_Z 0x165667b19e3779f9ull
#define K_FEATURE 0x27d4eb2f165667c5ull

#define FILL_EMPTY 0xffffu

static inline uint64_t _u(int32_t v) { return (uint64_t)(uint32_t)v; }
static inline uint64_t _bit(int index) { return 1ull << index; }

namespace {

struct gas_cell_t {
    uint32_t cell;
    cell_gas_species_t gas;
};

// The cells of one chunk as the strata leave them, before they go in.
struct fill_cells_t {
    std::vector<uint16_t> index; // per cell, FILL_EMPTY for none
    std::vector<chunk_cell_desc_t> palette;
    std::vector<uint32_t> first; // first cell of each entry
    std::vector<gas_cell_t> gas;
    uint32_t last = FILL_EMPTY;

    // Empties the record for a new chunk; the index is filled only the first
    // time, as the commit leaves it empty.
    bool init()
    {
        try {
            if (index.size() != CHUNK_CELLS)
                index.assign(CHUNK_CELLS, FILL_EMPTY);
            palette.clear();
            first.clear();
            gas.clear();
            palette.reserve(64);
            first.reserve(64);
        } catch (...) {
            return false;
        }
        last = FILL_EMPTY;
        return true;
    }
    static bool same(const chunk_cell_desc_t &a, const chunk_cell_desc_t &b)
    {
        if (a.word != b.word || a.strata_count != b.strata_count)
            return false;
        for (uint32_t i = 0; i < a.strata_count; i++)
            if (a.strata[i].block != b.strata[i].block || a.strata[i].top != b.strata[i].top ||
                a.strata[i].phase != b.strata[i].phase)
                return false;
        return true;
    }
    // False when the palette is full.
    bool put(uint32_t cell, const chunk_cell_desc_t &d)
    {
        uint32_t found = FILL_EMPTY;
        if (last != FILL_EMPTY && same(palette[last], d)) {
            found = last;
        } else {
            for (uint32_t i = 0; i < palette.size(); i++)
                if (same(palette[i], d)) {
                    found = i;
                    break;
                }
        }
        if (found == FILL_EMPTY) {
            if (palette.size() >= CHUNK_PALETTE_MAX - 1)
                return false;
            chunk_cell_desc_t entry = {};
            entry.word = d.word;
            entry.strata_count = d.strata_count;
            for (uint32_t i = 0; i < d.strata_count && i < CHUNK_STRATA_MAX; i++)
                entry.strata[i] = d.strata[i];
            palette.push_back(entry);
            first.push_back(cell);
            found = (uint32_t)palette.size() - 1;
        }
        last = found;
        index[cell] = (uint16_t)found;
        return true;
    }
    // A plain word with no strata: runs of one block down a column hit the
    // previous entry, so that test comes before the full put.
    inline __attribute__((always_inline)) bool put_word(uint32_t cell, uint64_t word)
    {
        if (last != FILL_EMPTY && palette[last].word == word && palette[last].strata_count == 0) {
            index[cell] = (uint16_t)last;
            return true;
        }
        return put_word_new(cell, word);
    }
    __attribute__((noinline)) bool put_word_new(uint32_t cell, uint64_t word)
    {
        chunk_cell_desc_t d;
        d.word = word;
        d.strata_count = 0;
        return put(cell, d);
    }
};

} // namespace

// Hands the built cells to the chunk: each distinct content is interned once
// through the chunk's own setter, then the cell indexes are copied. Leaves
// every index FILL_EMPTY again for the thread's next chunk.
static void _fill_commit(chunk_t *chunk, fill_cells_t *cells)
{
    size_t n = cells->palette.size();
    if (n == 0)
        return;
    std::vector<uint16_t> map(n, 0);
    bool direct = true;
    for (size_t e = 0; e < n && direct; e++) {
        uint32_t cell = cells->first[e];
        if (!ck_cell_desc_set(chunk, chunk_cell_x(cell), chunk_cell_y(cell), chunk_cell_z(cell), &cells->palette[e]) ||
            !chunk->indices) {
            direct = false;
            break;
        }
        map[e] = chunk->indices[cell];
    }
    if (direct && ck_cells_unshare(chunk)) {
        uint16_t *indices = chunk->indices;
        uint16_t *local = cells->index.data();
        for (uint32_t cell = 0; cell < CHUNK_CELLS; cell++)
            if (local[cell] != FILL_EMPTY) {
                indices[cell] = map[local[cell]];
                local[cell] = FILL_EMPTY;
            }
        ck_cells_renew(chunk);
        for (uint32_t brick = 0; brick < CHUNK_BRICKS; brick++)
            chunk_touch(chunk, chunk_cell_index((brick % 4) * 16, (brick / 16) * 16, ((brick / 4) % 4) * 16));
    } else {
        for (uint32_t cell = 0; cell < CHUNK_CELLS; cell++)
            if (cells->index[cell] != FILL_EMPTY) {
                ck_cell_desc_set(chunk, chunk_cell_x(cell), chunk_cell_y(cell), chunk_cell_z(cell),
                                 &cells->palette[cells->index[cell]]);
                cells->index[cell] = FILL_EMPTY;
            }
    }
    for (const gas_cell_t &g : cells->gas)
        chunk_gas_set(chunk, g.cell, &g.gas, 1);
}

static uint64_t _bake(uint64_t state, double temperature, double pressure)
{
    return wg_state_phase_bake(state, (float)temperature, (float)(pressure > 0 ? pressure : PHYS_PRESSURE_STANDARD));
}

// ------------------------------------------------------------------ flat path

static void _worldgen_fill_flat(const worldgen_t *g, int32_t cy, fill_cells_t *cells)
{
    // Uniform layers: the generator's own ambient, no column's climate term.
    const physics_params_t &params = g->ambient;
    const wg_stratum_t *lists[3] = {g->solid, g->fluid, g->gas};
    const uint64_t counts[3] = {g->solid_count, g->fluid_count, g->gas_count};
    for (uint32_t k = 0; k < 64; k++) {
        int64_t y = (int64_t)cy * 64 + k;
        wg_cell_vars_t v;
        memset(&v, 0, sizeof v);
        float t = 0, p = 0;
        physics_ambient(&params, 0, (int32_t)y, 0, &t, &p);
        v.values[WG_VAR_CURRENT_Y] = (double)y;
        v.values[WG_VAR_SEA_LEVEL] = g->sea_level;
        v.values[WG_VAR_AMBIENT_TEMPERATURE] = t;
        v.pressure = p;
        const wg_stratum_t *chosen = NULL;
        for (int l = 0; l < 3 && !chosen; l++)
            for (uint64_t i = 0; i < counts[l] && !chosen; i++)
                if (worldgen_expr_eval_bool(lists[l][i].gate.condition, &v))
                    chosen = &lists[l][i];
        if (!chosen)
            continue;
        uint64_t state = _worldgen_cands_pick(g, &chosen->cands, &v, 0, (double)y, 0);
        if (!state)
            continue;
        uint64_t baked = _bake(state, t, p);
        if (!baked)
            continue;
        chunk_cell_desc_t d = {};
        d.word = baked;
        for (uint32_t z = 0; z < 64; z++)
            for (uint32_t x = 0; x < 64; x++)
                if (!cells->put(chunk_cell_index(x, k, z), d))
                    return;
    }
}

// ------------------------------------------------------------------ cell path

static bool _gate_overlaps(const wg_gate_t *gate, double depth_lo, double depth_hi, double y_lo, double y_hi)
{
    return gate->depth_lo <= depth_hi && gate->depth_hi >= depth_lo && gate->y_lo <= y_hi && gate->y_hi >= y_lo;
}

namespace {

// Baked states of one chunk by cell height. For one state at one pressure the
// phase steps up with temperature (solid, then liquid, then gas), so every
// temperature between two that baked to the same word bakes to that word
// too; each entry keeps such an interval and grows it as cells come.
struct bake_memo_t {
    struct entry_t {
        uint64_t state;
        float pressure, t_lo, t_hi;
        uint64_t out;
    };
    entry_t entries[64][4];
    uint8_t counts[64] = {};
    uint8_t next[64] = {};

    // The first entry of the height answers nearly every cell of a chunk.
    inline __attribute__((always_inline)) uint64_t bake(uint32_t ly, uint64_t state, float temperature, float pressure)
    {
        const entry_t *e = &entries[ly][0];
        if (counts[ly] && e->state == state && e->pressure == pressure && temperature >= e->t_lo &&
            temperature <= e->t_hi)
            return e->out;
        return bake_slow(ly, state, temperature, pressure);
    }

    __attribute__((noinline)) uint64_t bake_slow(uint32_t ly, uint64_t state, float temperature, float pressure)
    {
        entry_t *row = entries[ly];
        uint32_t n = counts[ly];
        for (uint32_t i = 0; i < n; i++) {
            entry_t *e = &row[i];
            if (e->state != state || e->pressure != pressure)
                continue;
            if (temperature >= e->t_lo && temperature <= e->t_hi)
                return e->out;
        }
        uint64_t out = wg_state_phase_bake(state, temperature, pressure);
        if (temperature != temperature || pressure != pressure)
            return out; // NaN: no interval
        for (uint32_t i = 0; i < n; i++) {
            entry_t *e = &row[i];
            if (e->state == state && e->pressure == pressure && e->out == out) {
                e->t_lo = temperature < e->t_lo ? temperature : e->t_lo;
                e->t_hi = temperature > e->t_hi ? temperature : e->t_hi;
                return out;
            }
        }
        uint32_t slot = n < 4 ? n : next[ly]++ % 4;
        if (n < 4)
            counts[ly]++;
        row[slot] = {state, pressure, temperature, temperature, out};
        return out;
    }
};

} // namespace

// The common "variable compared with a constant", answered without the
// evaluator's loop with the evaluator's own comparisons.
static inline bool _cond_quick(const wg_expr_t *e)
{
    if (e->count != 3 || e->ops[0].opcode != WG_OP_VAR || e->ops[1].opcode != WG_OP_CONST)
        return false;
    const uint8_t op = e->ops[2].opcode;
    return op == WG_OP_LT || op == WG_OP_LE || op == WG_OP_GT || op == WG_OP_GE;
}

// Which of a column's 64 cells hold "row < c" (or <=, >, >=) as bits, a
// straight loop per comparison so it needs no walk over the cells' bits.
static uint64_t _fill_quick_bits(const double *row, double c, uint8_t op)
{
    uint64_t bits = 0;
    switch (op) {
    case WG_OP_LT:
        for (int ly = 0; ly < 64; ly++)
            bits |= (uint64_t)(row[ly] < c) << ly;
        break;
    case WG_OP_LE:
        for (int ly = 0; ly < 64; ly++)
            bits |= (uint64_t)(row[ly] <= c) << ly;
        break;
    case WG_OP_GT:
        for (int ly = 0; ly < 64; ly++)
            bits |= (uint64_t)(row[ly] > c) << ly;
        break;
    default:
        for (int ly = 0; ly < 64; ly++)
            bits |= (uint64_t)(row[ly] >= c) << ly;
        break;
    }
    return bits;
}

// The pick of one cell by the stratum that takes it, with the single-block
// case baked through the memo; any other stratum goes to the cell picker
// itself.
static bool _fill_pick(const worldgen_t *g, const wg_stratum_t *s, const wg_cell_vars_t *values, double x, double y,
                       double z, uint32_t ly, bake_memo_t *memo, chunk_cell_desc_t *out)
{
    if (s->layer_count > 0 || s->cands.count != 1 || !s->cands.states)
        return _worldgen_pick_cell(g, &s, 1, values, x, y, z, out);
    uint64_t state = s->cands.states[0];
    if (!state)
        return false;
    double pressure = values->pressure > 0 ? values->pressure : PHYS_PRESSURE_STANDARD;
    state = memo->bake(ly, state, (float)values->values[WG_VAR_AMBIENT_TEMPERATURE], (float)pressure);
    if (!state)
        return false;
    out->word = state;
    out->strata_count = 0;
    return true;
}

// The local cells (a hull, one cell wider each way) where the gate's depth
// and y bounds can hold; a > b when none.
static void _gate_cells(const wg_gate_t *gate, bool surface_needed, double surface, double y0, int32_t *a,
                        int32_t *b)
{
    double lo = gate->y_lo - y0, hi = gate->y_hi - y0;
    if (surface_needed) {
        lo = std::max(lo, surface - gate->depth_hi - y0);
        hi = std::min(hi, surface - gate->depth_lo - y0);
    } else if (!(0 >= gate->depth_lo && 0 <= gate->depth_hi)) {
        *a = 64;
        *b = -1;
        return;
    }
    lo = std::floor(std::max(lo, -2.0)) - 1;
    hi = std::ceil(std::min(hi, 66.0)) + 1;
    if (!(lo <= hi)) {
        *a = 64;
        *b = -1;
        return;
    }
    *a = lo < 0 ? 0 : (int32_t)lo;
    *b = hi > 63 ? 63 : (int32_t)hi;
}

// Whether the gate's condition may hold for values in [lo, hi]; a gate
// without one takes nothing.
static bool _gate_may(const wg_gate_t *gate, const double *lo, const double *hi)
{
    if (!gate->condition)
        return false;
    double r_lo, r_hi;
    worldgen_expr_interval(gate->condition, lo, hi, &r_lo, &r_hi);
    return !(r_lo == 0 && r_hi == 0);
}

// Fills may (strata in list order, then carvers) and returns whether any gate
// may take a cell. lo and hi hold the columns' value ranges and are turned
// into the cells' ranges here.
static bool _gates_may(const worldgen_t *g, double *lo, double *hi, double s_lo, double s_hi, double y0,
                       bool surface_needed, uint8_t *may)
{
    lo[WG_VAR_CURRENT_Y] = y0;
    hi[WG_VAR_CURRENT_Y] = y0 + 63;
    if (surface_needed) {
        lo[WG_VAR_SURFACE] = s_lo;
        hi[WG_VAR_SURFACE] = s_hi;
        lo[WG_VAR_DEPTH] = s_lo - (y0 + 63);
        hi[WG_VAR_DEPTH] = s_hi - y0;
    }
    // Every per-cell channel is a noise sample in [-1, 1].
    for (int i : {WG_VAR_TUNNELS, WG_VAR_TUNNELS2, WG_VAR_CAVERNS}) {
        lo[i] = std::min(lo[i], -1.0);
        hi[i] = std::max(hi[i], 1.0);
    }
    for (int i = WG_VARS_BUILTIN; i < WG_VARS_MAX; i++)
        if (!((g->per_column >> i) & 1)) {
            lo[i] = std::min(lo[i], -1.0);
            hi[i] = std::max(hi[i], 1.0);
        }
    const double amplitude = std::fabs(g->cave_amplitude);
    const double eps = 1e-9 * (1 + amplitude + std::max(std::fabs(lo[WG_VAR_DEPTH]), std::fabs(hi[WG_VAR_DEPTH])));
    lo[WG_VAR_DENSITY] = lo[WG_VAR_DEPTH] - amplitude - eps;
    hi[WG_VAR_DENSITY] = hi[WG_VAR_DEPTH] + amplitude + eps;
    lo[WG_VAR_AMBIENT_TEMPERATURE] = -HUGE_VAL;
    hi[WG_VAR_AMBIENT_TEMPERATURE] = HUGE_VAL;
    if (g->used & _bit(WG_VAR_TEMPERATURE)) {
        lo[WG_VAR_TEMPERATURE] = -HUGE_VAL;
        hi[WG_VAR_TEMPERATURE] = HUGE_VAL;
    }
    if (!surface_needed) {
        lo[WG_VAR_DEPTH] = -WG_BOUND_OPEN;
        hi[WG_VAR_DEPTH] = WG_BOUND_OPEN;
    }
    // The depth the gates are held against is open without a surface; the
    // conditions read the column's 0.
    double cond_lo[WG_VARS_MAX], cond_hi[WG_VARS_MAX];
    memcpy(cond_lo, lo, sizeof cond_lo);
    memcpy(cond_hi, hi, sizeof cond_hi);
    if (!surface_needed)
        cond_lo[WG_VAR_DEPTH] = cond_hi[WG_VAR_DEPTH] = 0;
    bool any = false;
    const wg_stratum_t *arrays[3] = {g->solid, g->fluid, g->gas};
    const uint64_t counts[3] = {g->solid_count, g->fluid_count, g->gas_count};
    uint64_t k = 0;
    auto judge = [&](const wg_gate_t *gate) {
        bool m = _gate_overlaps(gate, lo[WG_VAR_DEPTH], hi[WG_VAR_DEPTH], y0, y0 + 63) && _gate_may(gate, cond_lo, cond_hi);
        may[k++] = m;
        any = any || m;
    };
    for (int l = 0; l < 3; l++)
        for (uint64_t i = 0; i < counts[l]; i++)
            judge(&arrays[l][i].gate);
    for (uint64_t i = 0; i < g->carver_count; i++)
        judge(&g->carvers[i].gate);
    return any;
}

// ------------------------------------------------------------ column pass

namespace {

// What a chunk's 64 x 64 columns hold whatever its height: the column
// channels' planes, each column's surface, river strength and river level,
// and the ranges the column values lie in (before any cell's).
struct fill_columns_t {
    int32_t cx, cz;
    std::vector<float> planes; // plane by plane, 4096 columns each, z outer
    std::vector<double> pass;  // surface, river, river level: 4096 each
    double lo[WG_VARS_MAX], hi[WG_VARS_MAX];
    double s_lo, s_hi;
    int plane_of[WG_VARS_MAX]; // plane of each column channel, -1 for none
};

} // namespace

// The last column passes made, for the other chunks of their columns: a
// column's few heights are generated close together, often on other threads.
struct worldgen_column_cache_t {
    std::mutex lock;
    std::shared_ptr<const fill_columns_t> slots[WG_COLUMN_CACHE_SLOTS];
    uint32_t next = 0;
};

worldgen_column_cache_t *worldgen_column_cache_create(void) { return new (std::nothrow) worldgen_column_cache_t; }

void worldgen_column_cache_destroy(worldgen_column_cache_t *cache) { delete cache; }

static std::shared_ptr<fill_columns_t> _fill_columns_make(const worldgen_t *g, int32_t cx, int32_t cz,
                                                          const int *plane_of, int plane_count, bool rivers)
{
    std::shared_ptr<fill_columns_t> out;
    try {
        out = std::make_shared<fill_columns_t>();
        out->planes.resize((size_t)(plane_count ? plane_count : 1) * 4096);
        out->pass.resize(3 * 4096);
    } catch (...) {
        return NULL;
    }
    out->cx = cx;
    out->cz = cz;
    memcpy(out->plane_of, plane_of, sizeof out->plane_of);
    const double x0 = (double)cx * 64, z0 = (double)cz * 64;
    float *planes = out->planes.data();
    for (int i = 0; i < WG_VARS_MAX; i++)
        if (plane_of[i] >= 0)
            noise_get_plane(g->noise[i], (float)x0, 0.0f, (float)z0, 64, 64, &planes[(size_t)plane_of[i] * 4096]);

    // The river cells of the chunk's columns, read once instead of per column.
    std::unique_ptr<worldgen_river_area_t> river_area;
    if (rivers) {
        river_area.reset(new (std::nothrow) worldgen_river_area_t);
        if (river_area && !worldgen_river_area_load(g->rivers, x0, z0, x0 + 63, z0 + 63, river_area.get()))
            river_area.reset();
    }

    // Each column's river and surface once, and the ranges the chunk's column
    // values lie in.
    double *col_surface = out->pass.data(), *col_river = col_surface + 4096, *col_level = col_river + 4096;
    double *lo = out->lo, *hi = out->hi;
    wg_column_ranges(g, lo, hi);
    double s_lo = HUGE_VAL, s_hi = -HUGE_VAL;
    double r_lo = HUGE_VAL, r_hi = -HUGE_VAL, l_lo = HUGE_VAL, l_hi = -HUGE_VAL;
    // A row of 64 columns at a time, so the surface expression runs over them
    // side by side; variables a column does not set read 0.
    double row_values[WG_VARS_MAX][64];
    const double zero = 0, sea_level = g->sea_level;
    const double *rows[WG_VARS_MAX];
    uint64_t varying = 0;
    for (int i = 0; i < WG_VARS_MAX; i++)
        rows[i] = &zero;
    rows[WG_VAR_SEA_LEVEL] = &sea_level;
    for (int i = 0; i < WG_VARS_MAX; i++)
        if (plane_of[i] >= 0) {
            rows[i] = row_values[i];
            varying |= _bit(i);
        }
    rows[WG_VAR_RIVER] = col_river;
    rows[WG_VAR_RIVER_LEVEL] = col_level;
    varying |= _bit(WG_VAR_RIVER) | _bit(WG_VAR_RIVER_LEVEL);
    for (uint32_t row = 0; row < 4096; row += 64) {
        for (int i = 0; i < WG_VARS_MAX; i++)
            if (plane_of[i] >= 0)
                for (uint32_t k = 0; k < 64; k++)
                    row_values[i][k] = planes[(size_t)plane_of[i] * 4096 + row + k];
        for (uint32_t k = 0; k < 64; k++) {
            const uint32_t at = row + k;
            const double X = x0 + (at & 63), Z = z0 + (at >> 6);
            double strength = 0, level = 0;
            if (rivers && !(river_area ? worldgen_river_area_at(river_area.get(), X, Z, &strength, &level)
                                       : worldgen_river_at(g->rivers, X, Z, &strength, &level))) {
                strength = 0;
                level = 0;
            }
            col_river[at] = strength;
            col_level[at] = level;
            r_lo = std::min(r_lo, strength);
            r_hi = std::max(r_hi, strength);
            l_lo = std::min(l_lo, level);
            l_hi = std::max(l_hi, level);
        }
        rows[WG_VAR_RIVER] = col_river + row;
        rows[WG_VAR_RIVER_LEVEL] = col_level + row;
        double *surface = col_surface + row;
        if (g->surface_height) {
            worldgen_expr_eval_lanes(g->surface_height, rows, varying, 64, surface);
        } else {
            const bool c_row = plane_of[WG_VAR_CONTINENTALNESS] >= 0, b_row = plane_of[WG_VAR_BASE] >= 0;
            for (uint32_t k = 0; k < 64; k++)
                surface[k] = g->sea_level +
                             g->continental_amplitude * (c_row ? row_values[WG_VAR_CONTINENTALNESS][k] : 0) +
                             g->base_amplitude * (b_row ? row_values[WG_VAR_BASE][k] : 0);
        }
        for (uint32_t k = 0; k < 64; k++) {
            s_lo = std::min(s_lo, surface[k]);
            s_hi = std::max(s_hi, surface[k]);
        }
    }
    for (int i = 0; i < WG_VARS_MAX; i++)
        if (plane_of[i] >= 0) {
            const float *plane = &planes[(size_t)plane_of[i] * 4096];
            float p_lo = plane[0], p_hi = plane[0];
            for (uint32_t at = 1; at < 4096; at++) {
                p_lo = std::min(p_lo, plane[at]);
                p_hi = std::max(p_hi, plane[at]);
            }
            lo[i] = p_lo;
            hi[i] = p_hi;
        }
    lo[WG_VAR_RIVER] = r_lo;
    hi[WG_VAR_RIVER] = r_hi;
    lo[WG_VAR_RIVER_LEVEL] = l_lo;
    hi[WG_VAR_RIVER_LEVEL] = l_hi;
    if (!(s_lo <= s_hi) || !std::isfinite(s_lo) || !std::isfinite(s_hi)) {
        s_lo = -HUGE_VAL;
        s_hi = HUGE_VAL;
    }
    out->s_lo = s_lo;
    out->s_hi = s_hi;
    return out;
}

// The column pass of chunk column (cx, cz), from the generator's cache when a
// chunk above or below made it; NULL when memory runs out. What a column
// pass holds depends only on the generator, so the planes asked for are the
// same on every call.
static std::shared_ptr<const fill_columns_t> _fill_columns_get(const worldgen_t *g, int32_t cx, int32_t cz,
                                                               const int *plane_of, int plane_count, bool rivers,
                                                               bool surface_whole)
{
    worldgen_column_cache_t *cache = g->column_cache;
    if (cache) {
        std::lock_guard<std::mutex> hold(cache->lock);
        for (const auto &slot : cache->slots)
            if (slot && slot->cx == cx && slot->cz == cz)
                return slot;
    }
    std::shared_ptr<const fill_columns_t> made = _fill_columns_make(g, cx, cz, plane_of, plane_count, rivers);
    if (cache && made) {
        std::lock_guard<std::mutex> hold(cache->lock);
        cache->slots[cache->next++ % WG_COLUMN_CACHE_SLOTS] = made;
    }
    if (made && surface_whole && g->surface_sink)
        g->surface_sink(g->surface_sink_user, cx, cz, made->pass.data());
    return made;
}

// columns_out receives the column pass when one was made or found.
static void _worldgen_fill_cells(const worldgen_t *g, int32_t cx, int32_t cy, int32_t cz, fill_cells_t *cells,
                                 std::shared_ptr<const fill_columns_t> *columns_out)
{
    const uint64_t used = g->used;
    const bool surface_needed = (used & (_bit(WG_VAR_SURFACE) | _bit(WG_VAR_DEPTH) | _bit(WG_VAR_DENSITY))) != 0;
    const bool tunnels_may = (used & _bit(WG_VAR_TUNNELS)) ||
                             (surface_needed && (used & _bit(WG_VAR_DENSITY)) && g->cave_amplitude != 0);
    const bool rivers = g->rivers && (used & (_bit(WG_VAR_RIVER) | _bit(WG_VAR_RIVER_LEVEL)));
    const double x0 = (double)cx * 64, z0 = (double)cz * 64, y0 = (double)cy * 64;
    uint64_t total = g->solid_count + g->fluid_count + g->gas_count;
    // Which gates may take a cell here: first over the bounds of every column
    // (a chunk high in the air or below every stratum stops here), then over
    // this chunk's own columns.
    std::vector<uint8_t> may;
    try {
        may.resize(total + g->carver_count + 1);
    } catch (...) {
        return;
    }
    {
        double lo[WG_VARS_MAX], hi[WG_VARS_MAX];
        wg_column_ranges(g, lo, hi);
        if (!_gates_may(g, lo, hi, g->surface_lo, g->surface_hi, y0, surface_needed, may.data()))
            return;
    }
    const char *climate_key = worldgen_climate_id(g, x0, z0);
    physics_params_t params;
    physics_params_at_region(&g->ambient, (int32_t)((uint32_t)cx * 64u), (int32_t)((uint32_t)cz * 64u), 64, &params);

    std::vector<const wg_stratum_t *> strata;
    std::vector<uint64_t> strata_word; // the one block of a single-block stratum
    std::vector<uint8_t> strata_single;
    std::vector<const wg_carver_t *> carvers;
    std::unique_ptr<bake_memo_t> memo;
    try {
        memo.reset(new bake_memo_t);
        strata.resize(total ? total : 1);
        strata_word.resize(total ? total : 1);
        strata_single.resize(total ? total : 1);
        carvers.resize(g->carver_count ? g->carver_count : 1);
    } catch (...) {
        return;
    }

    // Column channels: one plane each for the chunk's 64 x 64 columns.
    uint64_t column_mask = 0;
    if (surface_needed || (used & _bit(WG_VAR_CONTINENTALNESS)))
        column_mask |= _bit(WG_VAR_CONTINENTALNESS);
    if (surface_needed || (used & _bit(WG_VAR_BASE)))
        column_mask |= _bit(WG_VAR_BASE);
    column_mask |= used & (_bit(WG_VAR_EROSION) | _bit(WG_VAR_TEMPERATURE) | _bit(WG_VAR_HUMIDITY) |
                           _bit(WG_VAR_MOUNTAINS));
    column_mask |= used & g->per_column;
    int plane_of[WG_VARS_MAX];
    int plane_count = 0;
    for (int i = 0; i < WG_VARS_MAX; i++)
        plane_of[i] = (column_mask & _bit(i)) ? plane_count++ : -1;
    // The pass's surfaces are worldgen_surface_y's only when it sampled every
    // channel the surface reads, and the rivers when the surface reads them.
    const uint64_t surface_reads = g->surface_height ? g->surface_height->mask
                                                     : _bit(WG_VAR_CONTINENTALNESS) | _bit(WG_VAR_BASE);
    const uint64_t river_bits = _bit(WG_VAR_RIVER) | _bit(WG_VAR_RIVER_LEVEL);
    const bool surface_whole = (surface_reads & ~column_mask & ~river_bits & ~_bit(WG_VAR_SEA_LEVEL)) == 0 &&
                               (rivers || !g->rivers || !(surface_reads & river_bits));
    // The column pass, shared by the chunks of one column.
    std::shared_ptr<const fill_columns_t> columns =
        _fill_columns_get(g, cx, cz, plane_of, plane_count, rivers, surface_whole);
    if (!columns)
        return;
    *columns_out = columns;
    const float *planes = columns->planes.data();
    const double *col_surface = columns->pass.data(), *col_river = col_surface + 4096, *col_level = col_river + 4096;
    {
        double lo[WG_VARS_MAX], hi[WG_VARS_MAX];
        memcpy(lo, columns->lo, sizeof lo);
        memcpy(hi, columns->hi, sizeof hi);
        if (!_gates_may(g, lo, hi, columns->s_lo, columns->s_hi, y0, surface_needed, may.data()))
            return;
    }

    // Per-cell channels other than the built-in tunnels, tunnels2 and caverns.
    const uint64_t custom_cell = used & ~g->per_column & ~((1ull << WG_VARS_BUILTIN) - 1);
    const wg_stratum_t *arrays[3] = {g->solid, g->fluid, g->gas};
    const uint64_t counts[3] = {g->solid_count, g->fluid_count, g->gas_count};
    // tunnels2 joins tunnels in a carver's sum of squares, so most cells
    // settle without it: it reads 0 until a condition needs it, and is then
    // sampled at just those cells. A carver's pressure reads every carved
    // cell's values, so one that reads it keeps it sampled per column.
    uint64_t deferred = used & _bit(WG_VAR_TUNNELS2);
    for (uint64_t i = 0; i < g->carver_count; i++)
        if (g->carvers[i].pressure && (g->carvers[i].pressure->mask & _bit(WG_VAR_TUNNELS2)))
            deferred = 0;
    // Conditions that fail wherever they fail with tunnels2 at 0.
    std::vector<const wg_expr_t *> falls_at_zero;
    try {
        for (int l = 0; l < 3 && deferred; l++)
            for (uint64_t i = 0; i < counts[l]; i++)
                if (worldgen_expr_falls_with_square(arrays[l][i].gate.condition, WG_VAR_TUNNELS2))
                    falls_at_zero.push_back(arrays[l][i].gate.condition);
        for (uint64_t i = 0; i < g->carver_count && deferred; i++)
            if (worldgen_expr_falls_with_square(g->carvers[i].gate.condition, WG_VAR_TUNNELS2))
                falls_at_zero.push_back(g->carvers[i].gate.condition);
    } catch (...) {
        return;
    }
    float column[WG_VARS_MAX][64];

    // Per column: the cells' ambient, the rows the evaluator reads and which
    // cells each condition holds at.
    float cell_t[64], cell_p[64], cell_bp[64];
    double rows_y[64], rows_ambient[64], rows_depth[64], rows_temperature[64], rows_density[64];
    double rows_channel[WG_VARS_MAX][64];
    memset(column, 0, sizeof column);

    // The chunk has one climate: the strata and carvers it rules out are
    // dropped for all its columns at once.
    std::vector<uint8_t> climate_ok;
    try {
        climate_ok.resize(total + g->carver_count + 1);
    } catch (...) {
        return;
    }
    for (int l = 0, k = 0; l < 3; l++)
        for (uint64_t i = 0; i < counts[l]; i++)
            climate_ok[k++] = _worldgen_climate_allows(&arrays[l][i].gate, climate_key);
    for (uint64_t i = 0; i < g->carver_count; i++)
        climate_ok[total + i] = _worldgen_climate_allows(&g->carvers[i].gate, climate_key);

    wg_cell_vars_t col;

    std::vector<uint8_t> live;
    try {
        live.resize(total + g->carver_count + 1);
    } catch (...) {
        return;
    }
    uint8_t *live_strata = live.data(), *live_carvers = live.data() + total;
    for (uint32_t lz = 0; lz < 64; lz++)
        for (uint32_t lx = 0; lx < 64; lx++) {
            const double X = x0 + lx, Z = z0 + lz;
            const uint32_t at = lz * 64 + lx;
            memset(&col, 0, sizeof col);
            col.climate_key = climate_key;
            double *v = col.values;
            v[WG_VAR_SEA_LEVEL] = g->sea_level;
            for (int i = 0; i < WG_VARS_MAX; i++)
                if (plane_of[i] >= 0)
                    v[i] = planes[(size_t)plane_of[i] * 4096 + at];
            if (rivers) {
                v[WG_VAR_RIVER] = col_river[at];
                v[WG_VAR_RIVER_LEVEL] = col_level[at];
            }
            const double s = col_surface[at];
            const double depth_lo = surface_needed ? s - (y0 + 63) : -WG_BOUND_OPEN;
            const double depth_hi = surface_needed ? s - y0 : WG_BOUND_OPEN;
            // Candidates the chunk's ranges rule out still count for what is
            // sampled, so every cell sees the values it always saw; they
            // only claim nothing.
            uint64_t n = 0, nc = 0, reads = 0, alive = 0;
            bool full_values = false; // some pick or carving reads a cell's whole values
            for (int l = 0, k = 0; l < 3; l++)
                for (uint64_t i = 0; i < counts[l]; i++, k++)
                    if (climate_ok[k] && _gate_overlaps(&arrays[l][i].gate, depth_lo, depth_hi, y0, y0 + 63)) {
                        live_strata[n] = may[k];
                        alive += may[k];
                        const wg_stratum_t *st = &arrays[l][i];
                        const bool single = st->layer_count == 0 && st->cands.count == 1 && st->cands.states;
                        strata_single[n] = single;
                        full_values = full_values || !single;
                        strata_word[n] = single ? st->cands.states[0] : 0;
                        strata[n++] = st;
                        reads |= arrays[l][i].gate.mask;
                    }
            for (uint64_t i = 0; i < g->carver_count; i++)
                if (climate_ok[total + i] && _gate_overlaps(&g->carvers[i].gate, depth_lo, depth_hi, y0, y0 + 63)) {
                    live_carvers[nc] = may[total + i];
                    alive += may[total + i];
                    carvers[nc++] = &g->carvers[i];
                    reads |= g->carvers[i].gate.mask;
                    full_values = full_values || g->carvers[i].has_fill || g->carvers[i].pressure;
                    if (g->carvers[i].pressure)
                        reads |= g->carvers[i].pressure->mask;
                }
            if (alive == 0)
                continue;
            const bool cell_tunnels =
                tunnels_may && ((reads & _bit(WG_VAR_TUNNELS)) ||
                                ((reads & _bit(WG_VAR_DENSITY)) && g->cave_amplitude != 0));
            uint64_t per_cell = 0;
            if (cell_tunnels)
                per_cell |= _bit(WG_VAR_TUNNELS);
            per_cell |= reads & used & (_bit(WG_VAR_TUNNELS2) | _bit(WG_VAR_CAVERNS) | custom_cell);
            // Each channel only over the cells where a candidate reading it
            // can pass its bounds; no expression reads it anywhere else.
            int32_t lo[WG_VARS_MAX], hi[WG_VARS_MAX];
            for (uint64_t m = per_cell; m;) {
                int i = __builtin_ctzll(m);
                m &= m - 1;
                lo[i] = 64;
                hi[i] = -1;
            }
            auto widen = [&](const wg_gate_t *gate, uint64_t gate_reads) {
                if (gate_reads & _bit(WG_VAR_DENSITY))
                    gate_reads |= _bit(WG_VAR_TUNNELS);
                gate_reads &= per_cell;
                if (!gate_reads)
                    return;
                int32_t a = 0, b = 63;
                _gate_cells(gate, surface_needed, s, y0, &a, &b);
                for (uint64_t m = gate_reads; m;) {
                    int i = __builtin_ctzll(m);
                    m &= m - 1;
                    lo[i] = a < lo[i] ? a : lo[i];
                    hi[i] = b > hi[i] ? b : hi[i];
                }
            };
            for (uint64_t i = 0; i < n; i++)
                widen(&strata[i]->gate, strata[i]->gate.mask);
            for (uint64_t i = 0; i < nc; i++)
                widen(&carvers[i]->gate,
                      carvers[i]->gate.mask | (carvers[i]->pressure ? carvers[i]->pressure->mask : 0));
            const bool exact_y = std::fabs(y0) < 8388608.0; // sub-columns add up exactly in float
            for (uint64_t m = per_cell; m;) {
                int i = __builtin_ctzll(m);
                m &= m - 1;
                if (!exact_y) {
                    lo[i] = 0;
                    hi[i] = 63;
                }
                if ((deferred >> i) & 1)
                    memset(column[i], 0, sizeof column[i]);
                else if (lo[i] <= hi[i])
                    noise_get_column(g->noise[i], (float)X, (float)Z, (float)(y0 + lo[i]), (uint32_t)(hi[i] - lo[i] + 1),
                                     column[i] + lo[i]);
            }
            uint64_t deferred_have = 0;
            const double column_temperature = v[WG_VAR_TEMPERATURE];
            // The lapsed temperature and the density by cell only when a
            // condition or a cell's whole values read them.
            const bool lapse = (used & _bit(WG_VAR_TEMPERATURE)) != 0 &&
                               (full_values || (reads & _bit(WG_VAR_TEMPERATURE)));
            const bool density_rows = full_values || (reads & _bit(WG_VAR_DENSITY));
            // The column's cells side by side, so conditions the quick test
            // cannot answer run over many cells per pass of the evaluator.
            physics_ambient_column(&params, (int32_t)X, (int32_t)y0, (int32_t)Z, 64, cell_t, cell_p);
            for (uint32_t ly = 0; ly < 64; ly++)
                cell_bp[ly] = cell_p[ly] > 0 ? cell_p[ly] : PHYS_PRESSURE_STANDARD;
            for (uint32_t ly = 0; ly < 64; ly++) {
                const double Y = y0 + ly;
                rows_y[ly] = Y;
                rows_ambient[ly] = cell_t[ly];
                if (surface_needed)
                    rows_depth[ly] = s - Y;
                if (lapse)
                    rows_temperature[ly] = column_temperature - (Y - g->sea_level) * g->temperature_lapse;
            }
            if (surface_needed)
                v[WG_VAR_SURFACE] = s;
            const double *rows[WG_VARS_MAX];
            for (int i = 0; i < WG_VARS_MAX; i++)
                rows[i] = &v[i];
            uint64_t varying = _bit(WG_VAR_CURRENT_Y) | _bit(WG_VAR_AMBIENT_TEMPERATURE);
            rows[WG_VAR_CURRENT_Y] = rows_y;
            rows[WG_VAR_AMBIENT_TEMPERATURE] = rows_ambient;
            if (density_rows) {
                rows[WG_VAR_DENSITY] = rows_density;
                varying |= _bit(WG_VAR_DENSITY);
            }
            if (surface_needed) {
                rows[WG_VAR_DEPTH] = rows_depth;
                varying |= _bit(WG_VAR_DEPTH);
            }
            if (lapse) {
                rows[WG_VAR_TEMPERATURE] = rows_temperature;
                varying |= _bit(WG_VAR_TEMPERATURE);
            }
            for (uint64_t m = per_cell; m;) {
                int i = __builtin_ctzll(m);
                m &= m - 1;
                for (uint32_t ly = 0; ly < 64; ly++)
                    rows_channel[i][ly] = column[i][ly];
                rows[i] = rows_channel[i];
                varying |= _bit(i);
            }
            for (uint32_t ly = 0; ly < 64 && density_rows; ly++)
                rows_density[ly] = (surface_needed ? rows_depth[ly] : v[WG_VAR_DEPTH]) +
                                   g->cave_amplitude * ((per_cell & _bit(WG_VAR_TUNNELS)) ? rows_channel[WG_VAR_TUNNELS][ly]
                                                                                          : v[WG_VAR_TUNNELS]);
            // Which gate takes each cell: the first carver whose bounds and
            // condition hold, else the first such stratum. A gate's bounds hold
            // over one run of cells (depth falls and y rises up the column),
            // found from the edges of its hull; its condition is asked only
            // over the cells of that run no earlier gate took, the way each
            // cell would ask it alone.
            const bool hull_exact = std::fabs(s) < 1e15 && std::fabs(y0) < 1e15;
            auto bounds_hold = [&](const wg_gate_t *gate, int32_t ly) {
                const double depth = surface_needed ? rows_depth[ly] : v[WG_VAR_DEPTH], Y = rows_y[ly];
                return depth >= gate->depth_lo && depth <= gate->depth_hi && Y >= gate->y_lo && Y <= gate->y_hi;
            };
            auto run_of = [&](const wg_gate_t *gate) -> uint64_t {
                int32_t a = 0, b = 63;
                if (hull_exact)
                    _gate_cells(gate, surface_needed, s, y0, &a, &b);
                while (a <= b && !bounds_hold(gate, a))
                    a++;
                while (b >= a && !bounds_hold(gate, b))
                    b--;
                if (a > b)
                    return 0;
                const uint64_t upto = b == 63 ? ~0ull : _bit(b + 1) - 1;
                return upto & ~(_bit(a) - 1);
            };
            // Which of the need cells the condition holds at, over the rows
            // as they stand.
            auto takes_exact = [&](const wg_expr_t *e, uint64_t need) -> uint64_t {
                uint64_t bits = 0;
                if (_cond_quick(e)) {
                    const int16_t arg = e->ops[0].argument;
                    const bool in = arg >= 0 && arg < WG_VARS_MAX;
                    const double *row = in ? rows[arg] : NULL;
                    const bool per_cell_row = in && ((varying >> arg) & 1);
                    const double c = e->ops[1].constant;
                    const uint8_t op = e->ops[2].opcode;
                    if (!per_cell_row) {
                        // One value for the whole column.
                        const double x = in ? row[0] : 0;
                        const bool h = op == WG_OP_LT ? x < c : op == WG_OP_LE ? x <= c : op == WG_OP_GT ? x > c : x >= c;
                        return h ? need : 0;
                    }
                    if (__builtin_popcountll(need) >= 16)
                        return _fill_quick_bits(row, c, op) & need;
                    for (uint64_t m = need; m;) {
                        const int ly = __builtin_ctzll(m);
                        m &= m - 1;
                        const double x = in ? row[per_cell_row ? ly : 0] : 0;
                        const bool h = op == WG_OP_LT ? x < c : op == WG_OP_LE ? x <= c : op == WG_OP_GT ? x > c : x >= c;
                        bits |= (uint64_t)h << ly;
                    }
                    return bits;
                }
                return worldgen_expr_eval_mask(e, rows, varying, need);
            };
            // Samples the deferred channels at the cells not sampled yet.
            auto fetch_deferred = [&](uint64_t channels, uint64_t cells) {
                for (uint64_t m = channels; m;) {
                    const int i = __builtin_ctzll(m);
                    m &= m - 1;
                    noise_get_column_cells(g->noise[i], (float)X, (float)Z, (float)y0, cells, column[i]);
                    for (uint64_t c = cells; c; c &= c - 1) {
                        const int ly = __builtin_ctzll(c);
                        rows_channel[i][ly] = column[i][ly];
                    }
                }
                deferred_have |= cells;
            };
            auto takes = [&](const wg_gate_t *gate, uint64_t need) -> uint64_t {
                const wg_expr_t *e = gate->condition;
                if (!need || !e)
                    return 0;
                const uint64_t wanted = e->mask & deferred & per_cell;
                if (!wanted || !(need & ~deferred_have))
                    return takes_exact(e, need);
                // Where the condition fails with the channel at 0 it fails for
                // every value, so only the cells where it holds need it; any
                // other condition needs it at all its cells.
                if (std::find(falls_at_zero.begin(), falls_at_zero.end(), e) == falls_at_zero.end()) {
                    fetch_deferred(wanted, need & ~deferred_have);
                    return takes_exact(e, need);
                }
                const uint64_t first = takes_exact(e, need);
                const uint64_t open = first & ~deferred_have;
                if (!open)
                    return first;
                fetch_deferred(wanted, open);
                return (first & ~open) | takes_exact(e, open);
            };
            uint32_t carver_at[64] = {}, stratum_at[64] = {};
            uint64_t taken = 0;
            // Gate i claims the cells of the column it takes that no earlier gate took.
            auto claim = [&](const auto *gate, uint32_t i, uint32_t *at, const uint8_t *alive_list) {
                if (!alive_list[i])
                    return;
                const uint64_t got = takes(gate, run_of(gate) & ~taken);
                if (!got)
                    return;
                // Branch-free over the span the claim covers.
                const int32_t a = __builtin_ctzll(got), b = 63 - __builtin_clzll(got);
                for (int32_t ly = a; ly <= b; ly++)
                    at[ly] = ((got >> ly) & 1) ? i : at[ly];
                taken |= got;
            };
            for (uint64_t i = 0; i < nc; i++)
                claim(&carvers[i]->gate, (uint32_t)i, carver_at, live_carvers);
            const uint64_t carved_cells = taken;
            for (uint64_t i = 0; i < n && taken != ~0ull; i++)
                claim(&strata[i]->gate, (uint32_t)i, stratum_at, live_strata);
            // The cell's values, for the picks and carvers that read them.
            auto cell_values = [&](uint32_t ly) {
                v[WG_VAR_AMBIENT_TEMPERATURE] = cell_t[ly];
                col.pressure = cell_p[ly];
                v[WG_VAR_CURRENT_Y] = y0 + ly;
                if (surface_needed)
                    v[WG_VAR_DEPTH] = rows_depth[ly];
                for (uint64_t m = per_cell; m;) {
                    int i = __builtin_ctzll(m);
                    m &= m - 1;
                    v[i] = column[i][ly];
                }
                v[WG_VAR_DENSITY] = rows_density[ly];
                if (lapse)
                    v[WG_VAR_TEMPERATURE] = rows_temperature[ly];
            };
            for (uint64_t cells_left = taken; cells_left;) {
                const uint32_t ly = (uint32_t)__builtin_ctzll(cells_left);
                cells_left &= cells_left - 1;
                const float t = cell_t[ly], baked_p = cell_bp[ly];
                const uint32_t cell = chunk_cell_index(lx, ly, lz);
                if (!((carved_cells >> ly) & 1)) {
                    // Picking reads only the values, so a carved cell need not pick.
                    const uint32_t si = stratum_at[ly];
                    if (strata_single[si]) {
                        // One block: only its phase at the cell's ambient is asked.
                        const uint64_t state = strata_word[si];
                        const uint64_t word = state ? memo->bake(ly, state, t, baked_p) : 0;
                        if (word && !cells->put_word(cell, word))
                            return;
                        continue;
                    }
                    const wg_stratum_t *stratum = strata[si];
                    chunk_cell_desc_t picked;
                    picked.word = 0;
                    picked.strata_count = 0;
                    cell_values(ly);
                    if (_fill_pick(g, stratum, &col, X, rows_y[ly], Z, ly, memo.get(), &picked) && !cells->put(cell, picked))
                        return;
                    continue;
                }
                const wg_carver_t *carver = carvers[carver_at[ly]];
                if (carver->has_fill || carver->pressure)
                    cell_values(ly);
                const uint64_t m = memo->bake(ly, g->medium, t, baked_p);
                uint64_t carved = m;
                if (carver->has_fill) {
                    uint64_t state = _worldgen_cands_pick(g, &carver->fill, &col, X, rows_y[ly], Z);
                    uint64_t baked = state ? memo->bake(ly, state, t, baked_p) : 0;
                    if (baked)
                        carved = baked;
                }
                if (!carved)
                    continue;
                if (carver->pressure && block_word_phase(carved) == CHUNK_PHASE_GAS && g->medium != 0) {
                    double atm = worldgen_expr_eval(carver->pressure, &col);
                    uint32_t amount = 16;
                    if (atm >= 1)
                        amount = 16u * (uint32_t)((atm < 256 ? atm : 256) + 0.5);
                    if (!cells->put_word(cell, m))
                        return;
                    try {
                        cells->gas.push_back({cell, {block_word_id(carved), (uint16_t)amount}});
                    } catch (...) {
                    }
                    continue;
                }
                if (!cells->put_word(cell, carved))
                    return;
            }
        }
}

// ------------------------------------------------------------------ features

void worldgen_features_apply(const worldgen_t *g, const worldgen_features_t *features, chunk_t *chunk, uint64_t seed,
                             worldgen_item_spawns_t *spawns)
{
    if (!features || !chunk)
        return;
    int32_t pos[3];
    chunk_pos_get(pos, chunk);
    const int32_t origin[3] = {(int32_t)((uint32_t)pos[0] * 64u), (int32_t)((uint32_t)pos[1] * 64u),
                               (int32_t)((uint32_t)pos[2] * 64u)};
    const uint16_t medium = worldgen_empty_def(g);
    bool trees_done = false;
    for (size_t i = 0; i < features->count; i++) {
        const wf_placed_feature_t *f = &features->features[i];
        if (f->type != WF_FEATURE_TREE) {
            uint64_t state = _u(pos[0]) * K_X ^ _u(pos[1]) * K_Y ^ _u(pos[2]) * K_Z ^ seed ^ (uint64_t)i * K_FEATURE;
            wf_placed_feature_apply(g, f, chunk, &state, spawns);
            continue;
        }
        if (trees_done)
            continue;
        trees_done = true;
        wf_tree_list_t list = {};
        for (int32_t dz = -1; dz <= 1; dz++)
            for (int32_t dx = -1; dx <= 1; dx++) {
                wf_tree_column_get(g, features, seed, pos[0] + dx, pos[2] + dz, &list);
                for (uint32_t t = 0; t < list.count; t++) {
                    const wf_tree_t *tree = &list.trees[t];
                    if (tree->feature >= features->count ||
                        features->features[tree->feature].type != WF_FEATURE_TREE)
                        continue;
                    wf_tree_place(&features->features[tree->feature].tree, chunk, origin, tree->x, tree->y,
                                  tree->z, seed, medium);
                }
            }
        mem_free_q(list.trees);
    }
}

// ------------------------------------------------------------------ wet pass

namespace {
struct tag_cache_t {
    uint16_t ids[64];
    uint8_t wetting[64], can_wet[64];
    uint32_t count = 0;
    void answer(uint16_t id, bool *wetting_out, bool *can_wet_out)
    {
        for (uint32_t i = 0; i < count; i++)
            if (ids[i] == id) {
                *wetting_out = wetting[i];
                *can_wet_out = can_wet[i];
                return;
            }
        *wetting_out = blocks_def_has_tag(id, "base:wetting");
        *can_wet_out = blocks_def_has_tag(id, "base:can_get_wet");
        if (count < 64) {
            ids[count] = id;
            wetting[count] = *wetting_out;
            can_wet[count] = *can_wet_out;
            count++;
        }
    }
};
} // namespace

static uint16_t _desc_wetter(const chunk_cell_desc_t *d, tag_cache_t *tags, bool *can_wet)
{
    uint16_t ids[CHUNK_RUNS_MAX];
    uint32_t n = 0;
    ids[n++] = block_word_id(d->word);
    for (uint32_t i = 0; i < d->strata_count && i < CHUNK_STRATA_MAX; i++)
        ids[n++] = d->strata[i].block;
    uint16_t wetter = 0;
    if (can_wet)
        *can_wet = false;
    for (uint32_t i = 0; i < n; i++) {
        if (ids[i] == 0)
            continue;
        bool wetting = false, wet = false;
        tags->answer(ids[i], &wetting, &wet);
        if (wetting && !wetter)
            wetter = ids[i];
        if (wet && can_wet)
            *can_wet = true;
    }
    return wetter;
}

// The column's values and surface as the chunk fill saw them: from the
// column pass when there is one, else sampled.
static double _wet_column(const worldgen_t *g, const fill_columns_t *columns, const char *climate_key, uint32_t at,
                          double x, double z, wg_cell_vars_t *out)
{
    if (!columns)
        return _worldgen_column_surface_ex(g, x, z, out);
    memset(out, 0, sizeof *out);
    out->climate_key = climate_key;
    double *v = out->values;
    v[WG_VAR_SEA_LEVEL] = g->sea_level;
    for (int i = 0; i < WG_VARS_MAX; i++)
        if (columns->plane_of[i] >= 0)
            v[i] = columns->planes[(size_t)columns->plane_of[i] * 4096 + at];
    const double *surface = columns->pass.data();
    v[WG_VAR_RIVER] = surface[4096 + at];
    v[WG_VAR_RIVER_LEVEL] = surface[2 * 4096 + at];
    return surface[at];
}

static void _worldgen_wet_submerged(const worldgen_t *g, chunk_t *chunk, int32_t cx, int32_t cy, int32_t cz,
                                    const fill_columns_t *columns)
{
    if (columns && (columns->cx != cx || columns->cz != cz))
        columns = NULL;
    const char *climate_key = columns ? worldgen_climate_id(g, (double)cx * 64, (double)cz * 64) : NULL;
    uint16_t count = chunk_palette_count(chunk);
    std::vector<uint16_t> wetter;
    std::vector<uint8_t> can_wet, floodable;
    try {
        wetter.resize(count);
        can_wet.resize(count);
        floodable.resize(count);
    } catch (...) {
        return;
    }
    tag_cache_t tags;
    bool any_wetter = false;
    for (uint32_t e = 0; e < count; e++) {
        chunk_cell_desc_t d;
        chunk_palette_at(chunk, e, &d);
        bool wet = false;
        wetter[e] = _desc_wetter(&d, &tags, &wet);
        can_wet[e] = wet;
        uint16_t id = block_word_id(d.word);
        floodable[e] = id != 0 && block_word_phase(d.word) == CHUNK_PHASE_SOLID &&
                       block_edit_is_floodable(id, block_word_shape(d.word));
        any_wetter = any_wetter || wetter[e] != 0;
    }
    const uint16_t w = status_wet_id();
    if (!w)
        return;
    auto mark_now = [&](uint32_t cell, uint16_t block) {
        status_list_t list = {};
        status_list_set(&list, status_entry_t{w, block, 0.0f});
        chunk_status_set(chunk, cell, &list);
    };
    // The chunk keeps its statuses sorted by cell, and the walk goes down
    // each column: marks are gathered and set in cell order, so each one
    // lands at the end instead of shifting those after it.
    std::vector<std::pair<uint32_t, uint16_t>> marks;
    bool gather = true;
    auto mark = [&](uint32_t cell, uint16_t block) {
        if (gather) {
            try {
                marks.emplace_back(cell, block);
                return;
            } catch (...) {
                gather = false;
            }
        }
        mark_now(cell, block);
    };
    auto entry_of = [&](uint32_t cell) -> uint16_t {
        // The chunk's own index page, read in place: the walk reads every cell.
        const uint16_t index = chunk->indices && cell <= CHUNK_CELL_MAX ? chunk->indices[cell] : 0;
        return index < count ? index : 0;
    };
    for (uint32_t z = 0; z < 64; z++)
        for (uint32_t x = 0; x < 64; x++) {
            uint16_t h = 0;
            uint16_t top = entry_of(chunk_cell_index(x, 63, z));
            if (can_wet[top] && !wetter[top]) {
                const double X = (double)cx * 64 + x, Z = (double)cz * 64 + z;
                wg_cell_vars_t column;
                double s = _wet_column(g, columns, climate_key, z * 64 + x, X, Z, &column);
                double above = ((double)cy + 1) * 64;
                if (above >= s - 1) {
                    chunk_cell_desc_t d = {};
                    if (_worldgen_column_cell(g, &column, s, X, above, Z, &d))
                        h = _desc_wetter(&d, &tags, NULL);
                }
            }
            if (h == 0 && !any_wetter)
                continue;
            for (int32_t y = 63; y >= 0; y--) {
                if (h == 0) {
                    // Nothing is marked down to the next cell with a wetter of
                    // its own: a plain scan of the index page finds it.
                    const uint16_t *indices = chunk->indices;
                    const uint16_t *wets = wetter.data();
                    while (y >= 0) {
                        const uint16_t at = indices ? indices[chunk_cell_index(x, (uint32_t)y, z)] : 0;
                        if (wets[at < count ? at : 0])
                            break;
                        y--;
                    }
                    if (y < 0)
                        break;
                }
                const uint32_t cell = chunk_cell_index(x, (uint32_t)y, z);
                const uint16_t e = entry_of(cell);
                if (wetter[e]) {
                    if (can_wet[e])
                        mark(cell, wetter[e]);
                    h = wetter[e];
                } else if (h != 0) {
                    if (can_wet[e])
                        mark(cell, h);
                    if (!floodable[e])
                        h = 0;
                }
                if (h == 0 && !any_wetter)
                    break;
            }
        }
    std::sort(marks.begin(), marks.end());
    for (const auto &m : marks)
        mark_now(m.first, m.second);
}

// ------------------------------------------------------------------ fill

void worldgen_chunk_fill(const worldgen_t *g, chunk_t *chunk, worldgen_item_spawns_t *spawns)
{
    if (!g || !chunk)
        return;
    int32_t pos[3];
    chunk_pos_get(pos, chunk);
    std::shared_ptr<const fill_columns_t> columns;
    {
        // The thread's cells, kept between chunks so their 512 KB index is
        // neither faulted in nor cleared for each one; a nested fill on the
        // same thread gets its own.
        thread_local fill_cells_t kept;
        thread_local bool kept_busy = false;
        std::unique_ptr<fill_cells_t> own;
        fill_cells_t *cells = &kept;
        if (kept_busy) {
            own.reset(new (std::nothrow) fill_cells_t);
            cells = own.get();
        }
        if (cells && cells->init()) {
            bool *busy = cells == &kept ? &kept_busy : NULL;
            if (busy)
                *busy = true;
            if (g->per_cell || g->selection || g->layers || g->climate_gates)
                _worldgen_fill_cells(g, pos[0], pos[1], pos[2], cells, &columns);
            else
                _worldgen_fill_flat(g, pos[1], cells);
            _fill_commit(chunk, cells);
            if (busy)
                *busy = false;
        }
    }
    worldgen_features_apply(g, g->features, chunk, g->seed, spawns);
    chunk_void_fill(chunk, g->medium);
    _worldgen_wet_submerged(g, chunk, pos[0], pos[1], pos[2], columns.get());
}
