// Far-terrain record building: a chunk's palette classified into far-terrain
// materials, its column height maps, and the six levels made by repeated
// 2 x 2 x 2 aggregation; and records synthesised from server height
// summaries where no chunk data is at hand.
#include <cstring>

#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "engine/platform.h"
#include "render/lod/lod.h"
#include "render/mesh/model_tables.h"
#include "world/chunk.h"

lod_chunk_t *lc_chunk_alloc(uint16_t dim, int32_t x, int32_t y, int32_t z)
{
    lod_chunk_t *c = (lod_chunk_t *)mem_calloc(1, sizeof(lod_chunk_t));
    if (!c)
        return nullptr;
    c->materials = (lod_material_t *)mem_calloc(LOD_MATERIALS_MAX, sizeof(lod_material_t));
    if (!c->materials) {
        mem_free(c);
        return nullptr;
    }
    c->x = x;
    c->y = y;
    c->z = z;
    c->dim = dim;
    // Entry 0 is the zeroed material, block 0 with solidity empty. Counting it from the start
    // gives empty cells index 0 and makes 0 a valid fallback in lc_material_index.
    c->material_count = 1;
    return c;
}

// Works on a record at any stage of building: pointers not set yet are still null from the zeroed
// allocation.
void lc_chunk_free(lod_chunk_t *c)
{
    if (!c)
        return;
    for (uint32_t i = 0; i < LOD_LEVELS; i++)
        mem_free(c->levels[i]);
    mem_free(c->top_solid);
    mem_free(c->top_liquid);
    mem_free(c->low_solid);
    mem_free(c->low_liquid);
    mem_free(c->materials);
    mem_free(c);
}

bool lc_top_maps_alloc(lod_chunk_t *c)
{
    // Collected in a local array first, so that a failure part way leaves the record's four
    // pointers untouched. Both builders then carry on without maps.
    uint8_t *maps[4];
    for (int i = 0; i < 4; i++) {
        maps[i] = (uint8_t *)mem_calloc(LOD_MAP_CELLS, 1);
        if (!maps[i]) {
            for (int j = 0; j < i; j++)
                mem_free(maps[j]);
            return false;
        }
    }
    c->top_solid = maps[0];
    c->top_liquid = maps[1];
    c->low_solid = maps[2];
    c->low_liquid = maps[3];
    return true;
}

void lc_chunk_bytes_compute(lod_chunk_t *c)
{
    // Call this after the levels are settled, since a uniform level has no grid and costs nothing
    // extra. A stored grid takes one byte a cell: levels 1 to 5 all stored, with maps, give 2208 +
    // 37448 + 4096 = 43752.
    uint64_t bytes = LOD_CHUNK_BASE_BYTES;
    for (uint32_t l = 1; l <= LOD_LEVELS; l++)
        if (c->levels[l - 1])
            bytes += lod_level_cells(l);
    if (c->top_solid)
        bytes += LOD_MAPS_BYTES;
    c->bytes = bytes;
}

static bool _lod_material_equal(const lod_material_t *a, const lod_material_t *b)
{
    // Compared field by field because the struct ends in a padding byte, which a memcmp would
    // compare as well.
    return a->top_block == b->top_block && a->top_phase == b->top_phase && a->solidity == b->solidity &&
           a->surface_block == b->surface_block && a->surface_phase == b->surface_phase;
}

uint8_t lc_material_index(lod_chunk_t *c, const lod_material_t *m)
{
    for (uint32_t i = 0; i < c->material_count; i++)
        if (_lod_material_equal(&c->materials[i], m))
            return (uint8_t)i;
    // The count stops at 256, so the largest index handed out is 255 and fits the byte stored per
    // cell.
    if (c->material_count < LOD_MATERIALS_MAX) {
        c->materials[c->material_count] = *m;
        return (uint8_t)c->material_count++;
    }
    // With a full table the block is lost but its solidity is kept where possible, because
    // aggregation and the height maps depend on solidity alone.
    for (uint32_t i = 0; i < c->material_count; i++)
        if (c->materials[i].solidity == m->solidity)
            return (uint8_t)i;
    return 0;
}

// Classification of one palette entry.

struct _lod_run_t {
    uint16_t block;
    uint8_t phase;
    int32_t amount; // cumulative edge in 1/256 of the cell
};

// The runs bottom (the block word, index 0) to top.
static uint32_t _lod_runs(const chunk_cell_desc_t *d, _lod_run_t *runs)
{
    // Eight bits hold the upper edge of the bottom run, and 0 stands for the whole cell, hence
    // 256. The strata carry their own edges, so the amounts are positions and not thicknesses.
    uint32_t amount = (uint32_t)((d->word >> 51) & 0xff);
    runs[0] = {(uint16_t)(d->word & 0xffff), (uint8_t)(d->word >> 62), amount ? (int32_t)amount : 256};
    // The callers' array has room for CHUNK_STRATA_MAX strata plus the bottom run; a larger count
    // would write past it.
    uint32_t n = d->strata_count < CHUNK_STRATA_MAX ? d->strata_count : CHUNK_STRATA_MAX;
    for (uint32_t i = 0; i < n; i++)
        runs[i + 1] = {d->strata[i].block, d->strata[i].phase, (int32_t)d->strata[i].top};
    return n + 1;
}

static bool _lod_run_thick(const _lod_run_t *runs, uint32_t k, const chunk_cell_desc_t *d)
{
    if (k == 0) {
        uint32_t field = (uint32_t)((d->word >> 51) & 0xff);
        return field == 0 || field >= 64;
    }
    // Edges are cumulative, so thickness is the difference to the run below. Thick means at least
    // 64 of 256, a quarter of the cell: edges 200 and 240 make the upper run 40, which is thin.
    return runs[k].amount - runs[k - 1].amount >= 64;
}

static float _lod_transparency(const block_def_t *def, uint8_t phase)
{
    // An unknown block, or a phase outside the table, reads as 0 and so counts as opaque.
    return def && phase < 3 ? def->transparency[phase] : 0.0f;
}

// A solid run that may be a surface under a thin top layer.
static bool _lod_surface_solid(uint16_t block)
{
    const block_def_t *def = blocks_def_by_id(block);
    return !def || (def->transparency[0] < 1.0f && blocks_def_state_solid(def, 0));
}

// Surface run under the thin solid candidate k, or -1.
static int32_t _lod_surface_below(const _lod_run_t *runs, uint32_t k, const chunk_cell_desc_t *d)
{
    // Searches downwards for the nearest thick solid run. Failing that, the highest thin one
    // serves, and the bottom run is accepted even when thin if nothing above it qualified. The
    // result is -1 when no run below is a solid of phase 0.
    int32_t thin = -1;
    for (int32_t j = (int32_t)k - 1; j >= 0; j--) {
        if (runs[j].phase != 0 || runs[j].block == 0 || !_lod_surface_solid(runs[j].block))
            continue;
        if (j == 0)
            return _lod_run_thick(runs, 0, d) || thin < 0 ? 0 : thin;
        if (_lod_run_thick(runs, (uint32_t)j, d))
            return j;
        if (thin < 0)
            thin = j;
    }
    return thin;
}

// Walks the runs from the top and returns at the first usable solid, which wins even when liquid
// lies above it. Liquid is only remembered for a cell without such a solid, and a cell with
// neither yields the zero material. With a solid bottom run up to edge 240 and a solid layer from
// there to 256, the layer is 16 thick, so it becomes top_block and the bottom run becomes
// surface_block.
lod_material_t _lod_classify(const chunk_cell_desc_t *d)
{
    _lod_run_t runs[CHUNK_STRATA_MAX + 1];
    uint32_t n = _lod_runs(d, runs);
    lod_material_t out = {};
    bool liquid_seen = false;
    for (int32_t k = (int32_t)n - 1; k >= 0; k--) {
        const _lod_run_t *run = &runs[k];
        if (run->block == 0 || run->phase >= 2 || r_block_model_empty(run->block))
            continue;
        const block_def_t *def = blocks_def_by_id(run->block);
        float transparency = _lod_transparency(def, run->phase);
        if (def && transparency >= 1.0f)
            continue;
        if (run->phase != 0) {
            // Only the topmost liquid is kept; the walk goes on because a solid further down still
            // takes precedence.
            if (!liquid_seen) {
                liquid_seen = true;
                out = {run->block, run->phase, LOD_SOLIDITY_LIQUID, run->block, run->phase};
            }
            continue;
        }
        if (def && !blocks_def_state_solid(def, 0))
            continue;
        bool thick = _lod_run_thick(runs, (uint32_t)k, d);
        // A bottom run under a quarter of the cell has nothing beneath it to act as surface, so
        // the cell stays liquid or empty.
        if (k == 0 && !thick)
            continue;
        int32_t surface = thick ? k : _lod_surface_below(runs, (uint32_t)k, d);
        if (surface < 0)
            continue;
        uint8_t solidity = transparency <= 0.0f ? LOD_SOLIDITY_OPAQUE : LOD_SOLIDITY_TRANSLUCENT;
        return {run->block, 0, solidity, runs[surface].block, 0};
    }
    return out;
}

// The aggregation over a table of solidities by material index.
static inline uint8_t _lod_agg(const uint8_t *sol, const uint8_t m[8])
{
    uint64_t all;
    memcpy(&all, m, 8);
    // Multiplying by this constant repeats the first index in all eight bytes, so one comparison
    // finds eight equal cells, whatever the byte order. Index 5 gives 0x0505050505050505.
    if (all == m[0] * 0x0101010101010101ull)
        return m[0];
    uint8_t s[8], best = 0;
    for (int i = 0; i < 8; i++) {
        s[i] = sol[m[i]];
        best = s[i] > best ? s[i] : best;
    }
    if (best == 0)
        return m[0];
    uint8_t cand[4];
    int nc = 0;
    // Entries 4 to 7 are the upper layer. Each of the four columns offers its upper cell if that
    // has the highest solidity, else its lower cell, else nothing. One opaque cell among eight is
    // therefore enough to make the coarse cell opaque, and what is seen from above is preferred.
    for (int k = 0; k < 4; k++) {
        if (s[k + 4] == best)
            cand[nc++] = m[k + 4];
        else if (s[k] == best)
            cand[nc++] = m[k];
    }
    uint8_t result = cand[0];
    int result_count = 0;
    for (int i = 0; i < nc; i++) {
        int count = 0;
        for (int j = 0; j < nc; j++)
            count += cand[j] == cand[i];
        // The strict comparison lets the earliest candidate win a tie: 7, 3, 3, 9 gives 3, while
        // 7, 7, 3, 3 gives 7.
        if (count > result_count) {
            result = cand[i];
            result_count = count;
        }
    }
    return result;
}

static void _lod_solidities(const lod_chunk_t *c, uint8_t sol[LOD_MATERIALS_MAX])
{
    memset(sol, 0, LOD_MATERIALS_MAX);
    for (uint32_t i = 0; i < c->material_count; i++)
        sol[i] = c->materials[i].solidity;
}

uint8_t _lod_aggregate8(const lod_chunk_t *c, const uint8_t m[8])
{
    uint8_t sol[LOD_MATERIALS_MAX];
    _lod_solidities(c, sol);
    return _lod_agg(sol, m);
}

// Keeps the grid only when its values differ (never at the coarsest level).
static void _lod_level_settle(lod_chunk_t *c, uint32_t level, uint8_t *grid)
{
    // Takes ownership of the grid: it is either freed here or handed to the record, so the caller
    // must not touch it afterwards. A null level pointer then means that the uniform value holds.
    uint32_t cells = lod_level_cells(level);
    bool same = true;
    for (uint32_t i = 1; i < cells && same; i++)
        same = grid[i] == grid[0];
    if (same || level == LOD_LEVELS) {
        c->uniform[level - 1] = grid[0];
        mem_free(grid);
        c->levels[level - 1] = nullptr;
    } else {
        c->levels[level - 1] = grid;
    }
}

// Level L from the finer grid (side 2n) into a new grid of side n.
static bool _lod_level_from_finer(lod_chunk_t *c, const uint8_t *sol, uint32_t level)
{
    const uint8_t *fine = c->levels[level - 2];
    // A uniform finer level stays uniform, as eight equal cells aggregate to themselves, so the
    // index is copied without allocating.
    if (!fine) {
        c->uniform[level - 1] = c->uniform[level - 2];
        return true;
    }
    uint32_t n = lod_level_side(level), f = n * 2;
    uint8_t *grid = (uint8_t *)mem_alloc(lod_level_cells(level));
    if (!grid)
        return false;
    for (uint32_t y = 0; y < n; y++)
        for (uint32_t z = 0; z < n; z++)
            for (uint32_t x = 0; x < n; x++) {
                uint8_t m[8];
                for (uint32_t k = 0; k < 8; k++) {
                    // Bit 0 of k steps along x, bit 1 along z and bit 2 along y, which puts the
                    // upper layer in entries 4 to 7 as _lod_agg expects.
                    uint32_t fx = 2 * x + (k & 1), fz = 2 * z + ((k >> 1) & 1), fy = 2 * y + (k >> 2);
                    m[k] = fine[fx + f * (fz + f * fy)];
                }
                grid[x + n * (z + n * y)] = _lod_agg(sol, m);
            }
    _lod_level_settle(c, level, grid);
    return true;
}

static bool _lod_levels_2_to_6(lod_chunk_t *c, const uint8_t *sol)
{
    // The order must ascend, because each level reads the grid or the uniform value of the one
    // before. On failure the caller frees the whole record.
    for (uint32_t level = 2; level <= LOD_LEVELS; level++)
        if (!_lod_level_from_finer(c, sol, level))
            return false;
    return true;
}

// Whether all cells of layer y hold one palette entry (most layers of
// terrain are all air or all ground), and in *stray whether any cell names
// an entry past the palette.
static bool _lod_layer_uniform(const uint16_t *indices, uint32_t y, uint16_t palette, bool *stray)
{
    // A layer is 64 x 64 = 4096 consecutive cells. Differences and stray entries are gathered with
    // OR over the whole layer, so stray is complete even when the layer is already known to be
    // mixed.
    const uint16_t *row = indices + y * 4096;
    uint16_t first = row[0], diff = 0, past = 0;
    for (uint32_t i = 0; i < 4096; i++) {
        diff |= (uint16_t)(row[i] ^ first);
        past |= (uint16_t)(row[i] >= palette);
    }
    *stray |= past != 0;
    return diff == 0;
}

// Column heights scanned layer by layer from the top, so that the reads run
// along memory.
static void _lod_height_maps(lod_chunk_t *c, const uint16_t *indices, const bool *uniform, const uint8_t *psol)
{
    // Heights are the cell's y plus 1, from 1 to 64, with 0 for none found. Liquid is recorded
    // only while its column has met no solid, so liquid beneath a solid never shows.
    uint8_t solid[4096], liquid[4096];
    memset(solid, 0, sizeof solid);
    memset(liquid, 0, sizeof liquid);
    // Counts columns without a solid yet, and row_open does the same for each row of 64. Both must
    // fall together with every new solid, or the scan would end too early or skip open columns.
    uint32_t open = 4096;
    uint8_t row_open[64];
    memset(row_open, 64, sizeof row_open);
    for (int32_t y = 63; y >= 0 && open; y--) {
        const uint16_t *row = indices + (uint32_t)y * 4096;
        if (uniform[y] && psol[row[0]] == LOD_SOLIDITY_EMPTY)
            continue;
        for (uint32_t col = 0; col < 4096; col++) {
            if ((col & 63) == 0) {
                // Rows whose columns all ended, or of empty cells, change nothing.
                if (row_open[col >> 6] == 0) {
                    // Together with the loop's own increment this moves to the start of the next
                    // row.
                    col += 63;
                    continue;
                }
                uint16_t first = row[col], diff = 0;
                for (uint32_t i = 0; i < 64; i++)
                    diff |= (uint16_t)(row[col + i] ^ first);
                if (diff == 0) {
                    uint8_t v = psol[first];
                    uint8_t h = (uint8_t)(y + 1);
                    if (v >= LOD_SOLIDITY_TRANSLUCENT) {
                        // Columns that already have a solid keep their higher value. All 64 are
                        // closed afterwards, so the row's remaining open count comes off the total
                        // at once.
                        for (uint32_t i = col; i < col + 64; i++)
                            solid[i] = solid[i] ? solid[i] : h;
                        open -= row_open[col >> 6];
                        row_open[col >> 6] = 0;
                    } else if (v == LOD_SOLIDITY_LIQUID) {
                        for (uint32_t i = col; i < col + 64; i++)
                            liquid[i] = solid[i] || liquid[i] ? liquid[i] : h;
                    }
                    col += 63;
                    continue;
                }
            }
            if (solid[col])
                continue;
            uint8_t v = psol[row[col]];
            if (v >= LOD_SOLIDITY_TRANSLUCENT) {
                solid[col] = (uint8_t)(y + 1);
                row_open[col >> 6]--;
                open--;
            } else if (v == LOD_SOLIDITY_LIQUID && !liquid[col]) {
                liquid[col] = (uint8_t)(y + 1);
            }
        }
    }
    for (uint32_t z = 0; z < 64; z++)
        for (uint32_t x = 0; x < 64; x++) {
            uint32_t col = x + 64 * z, e = (z / 2) * LOD_MAP_SIDE + x / 2;
            // The first of the four columns overwrites the entry; otherwise the minimum would stay
            // at the zero from allocation. Solid heights 10, 12, 9 and 11 give top 12 and low 9.
            bool first = (x & 1) == 0 && (z & 1) == 0;
            if (first || solid[col] > c->top_solid[e])
                c->top_solid[e] = solid[col];
            if (first || liquid[col] > c->top_liquid[e])
                c->top_liquid[e] = liquid[col];
            if (first || solid[col] < c->low_solid[e])
                c->low_solid[e] = solid[col];
            if (first || liquid[col] < c->low_liquid[e])
                c->low_liquid[e] = liquid[col];
        }
}

lod_chunk_t *lc_chunk_build_alloc(uint16_t dim, const chunk_t *chunk)
{
    if (!chunk)
        return nullptr;
    lod_chunk_t *c = lc_chunk_alloc(dim, chunk->x, chunk->y, chunk->z);
    if (!c)
        return nullptr;
    c->revision = chunk->revision;
    uint32_t palette = chunk->palette_count;
    // Without indices, or with a single palette entry, the chunk is one material throughout. All
    // levels become uniform and no height maps are made; an empty palette yields index 0.
    if (palette <= 1 || !chunk->indices) {
        lod_material_t m = palette ? _lod_classify(&chunk->palette[0]) : lod_material_t{};
        uint8_t index = lc_material_index(c, &m);
        for (uint32_t l = 0; l < LOD_LEVELS; l++)
            c->uniform[l] = index;
        lc_chunk_bytes_compute(c);
        return c;
    }
    // Palette entry to material index and to its solidity.
    uint8_t *level1 = (uint8_t *)mem_alloc(lod_level_cells(1));
    // One buffer holds two tables of palette bytes: material indices first, solidities behind
    // them. Freeing pmap therefore frees psol too.
    uint8_t *pmap = (uint8_t *)mem_alloc(2 * (size_t)palette);
    if (!level1 || !pmap) {
        mem_free(level1);
        mem_free(pmap);
        lc_chunk_free(c);
        return nullptr;
    }
    uint8_t *psol = pmap + palette;
    for (uint32_t i = 0; i < palette; i++) {
        lod_material_t m = _lod_classify(&chunk->palette[i]);
        pmap[i] = lc_material_index(c, &m);
    }
    uint8_t sol[LOD_MATERIALS_MAX];
    _lod_solidities(c, sol);
    // Read back through the material table rather than from the classification, so an entry
    // replaced because the table was full gets the solidity of the material really used.
    for (uint32_t i = 0; i < palette; i++)
        psol[i] = sol[pmap[i]];
    const uint16_t *idx = chunk->indices;
    bool uniform[64], stray = false;
    for (uint32_t y = 0; y < 64; y++)
        uniform[y] = _lod_layer_uniform(idx, y, (uint16_t)palette, &stray);
    uint16_t *clamped = nullptr;
    if (stray) {
        // A cell past the palette reads entry 0, as everywhere in the world
        // model; the loops below then index the tables unchecked.
        clamped = (uint16_t *)mem_alloc(CHUNK_CELLS * sizeof(uint16_t));
        if (!clamped) {
            mem_free(level1);
            mem_free(pmap);
            lc_chunk_free(c);
            return nullptr;
        }
        for (uint32_t i = 0; i < CHUNK_CELLS; i++)
            clamped[i] = idx[i] < palette ? idx[i] : 0;
        idx = clamped;
        // Replacing stray cells by entry 0 changes layers, so the flags from the first pass no
        // longer describe the data.
        for (uint32_t y = 0; y < 64; y++)
            uniform[y] = _lod_layer_uniform(idx, y, (uint16_t)palette, &stray);
    }
    // Maps are optional: without memory for them the record is still built and published.
    if (lc_top_maps_alloc(c))
        _lod_height_maps(c, idx, uniform, psol);
    for (uint32_t y = 0; y < 32; y++) {
        // Layers 2y and 2y + 1 form layer y of level 1. When both consist of the same entry, its
        // 1024 cells are filled at once; y = 5 covers layers 10 and 11.
        if (uniform[2 * y] && uniform[2 * y + 1] && idx[2 * y * 4096] == idx[(2 * y + 1) * 4096]) {
            memset(level1 + 32 * 32 * y, pmap[idx[2 * y * 4096]], 32 * 32);
            continue;
        }
        for (uint32_t z = 0; z < 32; z++) {
            const uint16_t *base = idx + chunk_cell_index(0, 2 * y, 2 * z);
            uint8_t *out = level1 + 32 * (z + 32 * y);
            // A row of 32 cells over one palette entry is common inside
            // ground and sky, and checks faster than cell by cell.
            uint16_t first = base[0], diff = 0;
            // The four rows feeding one output row start at offsets 0, 64 (next z), 4096 (next y)
            // and 4160.
            for (uint32_t i = 0; i < 64; i++)
                diff |= (uint16_t)((base[i] ^ first) | (base[64 + i] ^ first) | (base[4096 + i] ^ first) |
                                   (base[4096 + 64 + i] ^ first));
            if (diff == 0) {
                memset(out, pmap[first], 32);
                continue;
            }
            for (uint32_t x = 0; x < 32; x++, base += 2) {
                // Eight cells of one palette entry need no aggregation.
                uint32_t p0, p1, p2, p3;
                // Each read takes two neighbouring cells along x as one 32-bit value; memcpy keeps
                // this valid for any alignment. Four equal values with equal halves mean eight
                // equal cells.
                memcpy(&p0, base, 4);
                memcpy(&p1, base + 64, 4);
                memcpy(&p2, base + 4096, 4);
                memcpy(&p3, base + 4096 + 64, 4);
                if (p0 == p1 && p0 == p2 && p0 == p3 && (p0 & 0xffff) == p0 >> 16) {
                    out[x] = pmap[base[0]];
                    continue;
                }
                uint8_t m[8] = {pmap[base[0]],    pmap[base[1]],    pmap[base[64]],        pmap[base[65]],
                                pmap[base[4096]], pmap[base[4097]], pmap[base[4096 + 64]], pmap[base[4096 + 65]]};
                out[x] = _lod_agg(sol, m);
            }
        }
    }
    mem_free(pmap);
    mem_free(clamped);
    // From here level1 belongs to the record or is already freed, so the failure path below frees
    // only the record.
    _lod_level_settle(c, 1, level1);
    if (!_lod_levels_2_to_6(c, sol)) {
        lc_chunk_free(c);
        return nullptr;
    }
    lc_chunk_bytes_compute(c);
    return c;
}

// Synthetic records.

lod_material_t _lod_cell_from(uint16_t block, uint8_t phase)
{
    lod_material_t none = {};
    if (phase >= 2 || r_block_model_empty(block))
        return none;
    const block_def_t *def = blocks_def_by_id(block);
    float transparency = _lod_transparency(def, phase);
    if (def && transparency >= 1.0f)
        return none;
    if (phase == 1)
        return {block, phase, LOD_SOLIDITY_LIQUID, block, phase};
    uint8_t solidity = !def || transparency <= 0.0f ? LOD_SOLIDITY_OPAQUE : LOD_SOLIDITY_TRANSLUCENT;
    // A height summary gives one block for each part of the column, so top and surface are the
    // same here.
    return {block, 0, solidity, block, 0};
}

static uint8_t _lod_synthetic_cell(lod_chunk_t *c, const lod_height_column_t *col, int32_t f)
{
    // f is the world height of the cell's lowest layer, and tops are exclusive. Ground wins over
    // cover: with ground_top 70 and cover_top 75, f = 69 is ground, 70 to 74 are cover and 75 is
    // empty.
    lod_material_t m = {};
    if (col->ground_block && col->ground_top > f)
        m = _lod_cell_from(col->ground_block, col->ground_phase);
    else if (col->cover_block && col->cover_top > f)
        m = _lod_cell_from(col->cover_block, col->cover_phase);
    return lc_material_index(c, &m);
}

static const lod_height_column_t *_lod_sample(const lod_height_column_t *columns, uint32_t step, uint32_t x,
                                              uint32_t z)
{
    // With step 16 a row holds 4 samples, so x = 20, z = 40 reads entry 2 * 4 + 1 = 9.
    return &columns[(z / step) * (64 / step) + x / step];
}

bool lod_cache_chunk_put_synthetic(lod_cache_t *cache, uint16_t dim, const int32_t pos[3],
                                   const lod_height_column_t *columns, uint32_t step)
{
    // The zero test must come before the remainder, which would otherwise divide by zero.
    if (!columns || !pos || step == 0 || !cache || 64 % step != 0)
        return false;
    // Saves the work of building when a record is already present. It decides nothing for good:
    // another thread may publish in the meantime, and lc_publish settles that.
    if (lc_contains(cache, dim, pos[0], pos[1], pos[2]))
        return false;
    lod_chunk_t *c = lc_chunk_alloc(dim, pos[0], pos[1], pos[2]);
    if (!c)
        return false;
    c->synthetic = 1;
    int32_t base = pos[1] * 64;
    for (uint32_t level = 1; level <= LOD_LEVELS; level++) {
        // Every level is sampled straight from the columns instead of being aggregated from the
        // finer one. e is the cell's edge in blocks, and the sample lies at its middle: level 3
        // has n = 8 and e = 8, so x = 2 reads column 20.
        uint32_t n = lod_level_side(level), e = 64 / n;
        uint8_t *grid = (uint8_t *)mem_alloc(lod_level_cells(level));
        if (!grid) {
            lc_chunk_free(c);
            return false;
        }
        for (uint32_t y = 0; y < n; y++)
            for (uint32_t z = 0; z < n; z++)
                for (uint32_t x = 0; x < n; x++) {
                    const lod_height_column_t *col = _lod_sample(columns, step, e / 2 + x * e, e / 2 + z * e);
                    grid[x + n * (z + n * y)] = _lod_synthetic_cell(c, col, base + (int32_t)(y * e));
                }
        _lod_level_settle(c, level, grid);
    }
    if (lc_top_maps_alloc(c)) {
        for (uint32_t j = 0; j < LOD_MAP_SIDE; j++)
            for (uint32_t i = 0; i < LOD_MAP_SIDE; i++) {
                // The same column that a level 1 cell samples, so maps and grid agree.
                const lod_height_column_t *col = _lod_sample(columns, step, 2 * i + 1, 2 * j + 1);
                uint32_t e = j * LOD_MAP_SIDE + i;
                int64_t g = 0;
                if (col->ground_block) {
                    // Widened to 64 bits before subtracting, so extreme heights cannot overflow.
                    // The result is cut to 64, and at 0 or below the entry keeps its zero: base 64
                    // and ground_top 100 give 36.
                    g = (int64_t)col->ground_top - base;
                    if (g > 64)
                        g = 64;
                    if (g > 0)
                        c->top_solid[e] = c->low_solid[e] = (uint8_t)g;
                }
                if (col->cover_block) {
                    int64_t t = (int64_t)col->cover_top - base;
                    if (t > 64)
                        t = 64;
                    // Cover counts only where it rises above the ground in this chunk. With ground
                    // at 36 and liquid cover at 40, the solid maps keep 36 and the liquid maps get
                    // 40; other cover raises the solid maps instead.
                    if (t > (g > 0 ? g : 0)) {
                        if (col->cover_phase == 1)
                            c->top_liquid[e] = c->low_liquid[e] = (uint8_t)t;
                        else
                            c->top_solid[e] = c->low_solid[e] = (uint8_t)t;
                    }
                }
            }
    }
    lc_chunk_bytes_compute(c);
    // The record belongs to the cache after this call even when refused, so it must not be freed
    // or read here.
    return lc_publish(cache, c, LC_MODE_SYNTHETIC, false) == LC_PUBLISH_OK;
}
