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
    c->material_count = 1;
    return c;
}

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
    return a->top_block == b->top_block && a->top_phase == b->top_phase && a->solidity == b->solidity &&
           a->surface_block == b->surface_block && a->surface_phase == b->surface_phase;
}

uint8_t lc_material_index(lod_chunk_t *c, const lod_material_t *m)
{
    for (uint32_t i = 0; i < c->material_count; i++)
        if (_lod_material_equal(&c->materials[i], m))
            return (uint8_t)i;
    if (c->material_count < LOD_MATERIALS_MAX) {
        c->materials[c->material_count] = *m;
        return (uint8_t)c->material_count++;
    }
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
    uint32_t amount = (uint32_t)((d->word >> 51) & 0xff);
    runs[0] = {(uint16_t)(d->word & 0xffff), (uint8_t)(d->word >> 62), amount ? (int32_t)amount : 256};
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
    return runs[k].amount - runs[k - 1].amount >= 64;
}

static float _lod_transparency(const block_def_t *def, uint8_t phase)
{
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
            if (!liquid_seen) {
                liquid_seen = true;
                out = {run->block, run->phase, LOD_SOLIDITY_LIQUID, run->block, run->phase};
            }
            continue;
        }
        if (def && !blocks_def_state_solid(def, 0))
            continue;
        bool thick = _lod_run_thick(runs, (uint32_t)k, d);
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

uint8_t _lod_aggregate8(const lod_chunk_t *c, const uint8_t m[8])
{
    uint8_t s[8], best = 0;
    for (int i = 0; i < 8; i++) {
        s[i] = c->materials[m[i]].solidity;
        if (s[i] > best)
            best = s[i];
    }
    if (best == 0)
        return m[0];
    uint8_t cand[4];
    int nc = 0;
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
        if (count > result_count) {
            result = cand[i];
            result_count = count;
        }
    }
    return result;
}

// Keeps the grid only when its values differ (never at the coarsest level).
static void _lod_level_settle(lod_chunk_t *c, uint32_t level, uint8_t *grid)
{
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
static bool _lod_level_from_finer(lod_chunk_t *c, uint32_t level)
{
    const uint8_t *fine = c->levels[level - 2];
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
                    uint32_t fx = 2 * x + (k & 1), fz = 2 * z + ((k >> 1) & 1), fy = 2 * y + (k >> 2);
                    m[k] = fine[fx + f * (fz + f * fy)];
                }
                grid[x + n * (z + n * y)] = _lod_aggregate8(c, m);
            }
    _lod_level_settle(c, level, grid);
    return true;
}

static bool _lod_levels_2_to_6(lod_chunk_t *c)
{
    for (uint32_t level = 2; level <= LOD_LEVELS; level++)
        if (!_lod_level_from_finer(c, level))
            return false;
    return true;
}

static void _lod_height_maps(lod_chunk_t *c, const uint8_t *cells)
{
    for (uint32_t z = 0; z < 64; z++)
        for (uint32_t x = 0; x < 64; x++) {
            uint8_t solid = 0, liquid = 0;
            for (int32_t y = 63; y >= 0; y--) {
                uint8_t s = c->materials[cells[chunk_cell_index(x, (uint32_t)y, z)]].solidity;
                if (s >= LOD_SOLIDITY_TRANSLUCENT) {
                    solid = (uint8_t)(y + 1);
                    break;
                }
                if (s == LOD_SOLIDITY_LIQUID && !liquid)
                    liquid = (uint8_t)(y + 1);
            }
            uint32_t e = (z / 2) * LOD_MAP_SIDE + x / 2;
            bool first = (x & 1) == 0 && (z & 1) == 0;
            if (first || solid > c->top_solid[e])
                c->top_solid[e] = solid;
            if (first || liquid > c->top_liquid[e])
                c->top_liquid[e] = liquid;
            if (first || solid < c->low_solid[e])
                c->low_solid[e] = solid;
            if (first || liquid < c->low_liquid[e])
                c->low_liquid[e] = liquid;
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
    if (palette <= 1 || !chunk->indices) {
        lod_material_t m = palette ? _lod_classify(&chunk->palette[0]) : lod_material_t{};
        uint8_t index = lc_material_index(c, &m);
        for (uint32_t l = 0; l < LOD_LEVELS; l++)
            c->uniform[l] = index;
        lc_chunk_bytes_compute(c);
        return c;
    }
    uint8_t *pmap = (uint8_t *)mem_alloc(palette);
    uint8_t *cells = (uint8_t *)mem_alloc(CHUNK_CELLS);
    uint8_t *level1 = (uint8_t *)mem_alloc(lod_level_cells(1));
    if (!pmap || !cells || !level1) {
        mem_free(pmap);
        mem_free(cells);
        mem_free(level1);
        lc_chunk_free(c);
        return nullptr;
    }
    for (uint32_t i = 0; i < palette; i++) {
        lod_material_t m = _lod_classify(&chunk->palette[i]);
        pmap[i] = lc_material_index(c, &m);
    }
    for (uint32_t i = 0; i < CHUNK_CELLS; i++) {
        uint16_t p = chunk->indices[i];
        cells[i] = pmap[p < palette ? p : 0];
    }
    mem_free(pmap);
    if (lc_top_maps_alloc(c))
        _lod_height_maps(c, cells);
    for (uint32_t y = 0; y < 32; y++)
        for (uint32_t z = 0; z < 32; z++)
            for (uint32_t x = 0; x < 32; x++) {
                const uint8_t *base = cells + chunk_cell_index(2 * x, 2 * y, 2 * z);
                uint8_t m[8] = {base[0],    base[1],    base[64],        base[65],
                                base[4096], base[4097], base[4096 + 64], base[4096 + 65]};
                level1[x + 32 * (z + 32 * y)] = _lod_aggregate8(c, m);
            }
    mem_free(cells);
    _lod_level_settle(c, 1, level1);
    if (!_lod_levels_2_to_6(c)) {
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
    return {block, 0, solidity, block, 0};
}

static uint8_t _lod_synthetic_cell(lod_chunk_t *c, const lod_height_column_t *col, int32_t f)
{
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
    return &columns[(z / step) * (64 / step) + x / step];
}

bool lod_cache_chunk_put_synthetic(lod_cache_t *cache, uint16_t dim, const int32_t pos[3],
                                   const lod_height_column_t *columns, uint32_t step)
{
    if (!columns || !pos || step == 0 || !cache || 64 % step != 0)
        return false;
    if (lc_contains(cache, dim, pos[0], pos[1], pos[2]))
        return false;
    lod_chunk_t *c = lc_chunk_alloc(dim, pos[0], pos[1], pos[2]);
    if (!c)
        return false;
    c->synthetic = 1;
    int32_t base = pos[1] * 64;
    for (uint32_t level = 1; level <= LOD_LEVELS; level++) {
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
                const lod_height_column_t *col = _lod_sample(columns, step, 2 * i + 1, 2 * j + 1);
                uint32_t e = j * LOD_MAP_SIDE + i;
                int64_t g = 0;
                if (col->ground_block) {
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
    return lc_publish(cache, c, LC_MODE_SYNTHETIC, false) == LC_PUBLISH_OK;
}
