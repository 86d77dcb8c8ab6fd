// LOD mesher: columns of a far-terrain record at one level as top, bottom
// and wall quads. Work grows with the columns (n^2), not the cells: the
// height maps give column heights without touching the grids.
#include "render/lod/lod_mesher.h"

#include "render/mesh/mesher_solid.h"
#include "render/mesh/model_bake.h"

// Meshes one far-terrain record as a height field at a chosen level. lod_mesher_build_chunk first
// fills K and W with the solid and liquid height of each column, then runs _lod_solid_part and
// _lod_liquid_part over the columns. Both look for the cell that gives the material, resolve it
// and send quads through _lod_emit to _lod_quad, into the stream of the material's bucket. Heights
// are in blocks from 0 to 64 at every level, while column coordinates count level cells. The
// tables below share one face order, which also indexes the neighbours.
const float g_r_box_face[6][4][3] = {
    {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}}, {{0, 1, 1}, {1, 1, 1}, {1, 1, 0}, {0, 1, 0}},
    {{1, 0, 0}, {0, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}},
    {{0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {0, 1, 0}}, {{1, 0, 1}, {1, 0, 0}, {1, 1, 0}, {1, 1, 1}},
};
const float g_r_box_normal[6][3] = {{0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}};
const int32_t g_r_dir_offset[6][3] = {{0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}};
const uint8_t g_lod_side_dirs[4] = {2, 3, 4, 5};

// Border walls move this far inwards, so the walls of two adjacent records do not share a plane:
// one stands at 63.98, the other at 64.02.
#define LOD_WALL_INSET 0.02f

bool _lod_quad(mesh_stream_t *stream, const lod_quad_t *q)
{
    // Room for the whole quad is taken first, so a failure leaves no partial quad behind.
    if (!r_mesh_stream_grow(stream, 4, 6))
        return false;
    static const float k_uv[4][2] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
    uint32_t base = stream->vertex_count;
    const float *n = g_r_box_normal[q->face];
    for (uint32_t k = 0; k < 4; k++) {
        const float *c = g_r_box_face[q->face][k];
        bool upper = c[1] > 0.5f;
        block_vertex_t *v = &stream->vertices[base + k];
        *v = {};
        // For face 5 with x = 31, s = 2 and an inset of 0.02 this gives (1 + 31) * 2 - 0.02 =
        // 63.98.
        v->pos[0] = (c[0] + (float)q->x) * q->s - q->inset * n[0];
        v->pos[1] = upper ? q->top : q->bottom;
        v->pos[2] = (c[2] + (float)q->z) * q->s - q->inset * n[2];
        // Texture coordinates are in blocks: a wall 2 wide and 5 high runs u from 0 to 2 and v
        // from 0 at its top to 5 at its bottom.
        v->uv[0] = k_uv[k][0] * q->s;
        v->uv[1] = k_uv[k][1] * q->e;
        v->normal[0] = n[0];
        v->normal[1] = n[1];
        v->normal[2] = n[2];
        v->shade = 1.0f;
        v->layer = q->layer;
        // The parts are combined with OR, so word must arrive with the sky and free-surface bits
        // clear. Only upper corners get the free-surface bit; the lower edge of a liquid wall goes
        // without it.
        v->material = q->word | (q->sky & BV_MAT_SKY_MASK) << BV_MAT_SKY_SHIFT |
                      (q->wave && upper ? 1u << BV_MAT_FREE_SURFACE_BIT : 0u);
    }
    stream->vertex_count += 4;
    uint32_t *i = &stream->indices[stream->index_count];
    i[0] = base;
    i[1] = base + 1;
    i[2] = base + 2;
    i[3] = base;
    i[4] = base + 2;
    i[5] = base + 3;
    stream->index_count += 6;
    return true;
}

lod_mat_t _lod_mat_resolve(const lod_mesh_input_t *in, uint16_t block, uint8_t phase)
{
    lod_mat_t out = {};
    // Stays NULL for an id past the table; such a block keeps layer 0 and bucket 0 and gets no
    // tint.
    const model_baked_t *m = in->models && block < in->model_count ? &in->models[block] : nullptr;
    if (m) {
        out.layer = phase == 1 ? m->liquid_layer : m->solid_layer;
        // When the phase has no layer of its own, the first quad with a nonzero layer supplies it.
        for (uint32_t q = 0; out.layer == 0 && q < m->quad_count; q++)
            out.layer = m->quads[q].layer;
    }
    out.word = ms_phase_vis(block, phase) & BV_MAT_OPACITY_MASK;
    if (phase == 1) {
        out.word |= r_vis_reflectance(block);
    } else if (m && m->quad_count) {
        const model_quad_t *q = &m->quads[0];
        // Tint 0 takes the climate slot of the chunk, a positive tint the quad's own palette, and
        // a negative one slot 0.
        uint32_t slot = q->tint == 0 ? in->tint_slot : q->tint > 0 ? q->palette : 0;
        out.word |= (slot & BV_MAT_TINT_MASK) << BV_MAT_TINT_SHIFT;
    }
    if (in->material_map && m && phase <= 2) {
        // Three entries per block, so block 5 in phase 1 reads entry 16. A bucket out of range
        // becomes 0, which keeps the stream index in _lod_emit valid.
        uint16_t bucket = in->material_map[(uint32_t)block * 3 + phase];
        out.bucket = bucket < MESH_MATERIALS ? bucket : 0;
    }
    return out;
}

static uint8_t _lod_solidity(const lod_chunk_t *c, uint32_t level, uint32_t x, uint32_t y, uint32_t z)
{
    return lod_chunk_cell_get(c, level, x, y, z).solidity;
}

// (y' + 1) s of the column's topmost level cell that is solid (2 or 3) or,
// with liquid, exactly 1; 0 when there is none.
static uint32_t _lod_col_top_cell(const lod_chunk_t *c, uint32_t level, uint32_t n, uint32_t x, uint32_t z,
                                  bool liquid)
{
    uint32_t s = 64 / n;
    // y is signed so that the loop can end below 0. With n = 32 a cell is 2 blocks tall, and a hit
    // in cell 31 returns 64.
    for (int32_t y = (int32_t)n - 1; y >= 0; y--) {
        uint8_t v = _lod_solidity(c, level, x, (uint32_t)y, z);
        if (liquid ? v == LOD_SOLIDITY_LIQUID : v >= LOD_SOLIDITY_TRANSLUCENT)
            return ((uint32_t)y + 1) * s;
    }
    return 0;
}

// Max (or min) of a map over the entries a level column covers.
static uint32_t _lod_map_fold(const uint8_t *map, uint32_t level, uint32_t x, uint32_t z, bool max)
{
    // A level column covers span by span map entries: at level 3 the span is 4, and column 2
    // covers entries 8 to 11 along each axis.
    uint32_t span = 1u << (level - 1);
    uint32_t out = max ? 0 : 255;
    for (uint32_t j = z * span; j < (z + 1) * span; j++)
        for (uint32_t i = x * span; i < (x + 1) * span; i++) {
            uint32_t v = map[j * LOD_MAP_SIDE + i];
            out = max ? (v > out ? v : out) : (v < out ? v : out);
        }
    return out;
}

uint32_t _lod_col_low(const lod_chunk_t *c, uint32_t level, uint32_t n, uint32_t x, uint32_t z, bool liquid)
{
    // Without maps the low and high heights are the same, both being the top of the highest
    // matching cell at this level.
    const uint8_t *map = lod_chunk_low_map(c, liquid);
    if (map)
        return _lod_map_fold(map, level, x, z, false);
    return _lod_col_top_cell(c, level, n, x, z, liquid);
}

static uint32_t _lod_col_high(const lod_chunk_t *c, uint32_t level, uint32_t n, uint32_t x, uint32_t z, bool liquid)
{
    const uint8_t *map = lod_chunk_top_map(c, liquid);
    if (map)
        return _lod_map_fold(map, level, x, z, true);
    return _lod_col_top_cell(c, level, n, x, z, liquid);
}

// Lowest liquid height of the neighbour along the edge this column shares
// with it through side face f.
static uint32_t _lod_edge_liquid(const lod_chunk_t *nb, uint32_t level, uint32_t n, uint32_t f, uint32_t x, uint32_t z)
{
    const uint8_t *map = lod_chunk_low_map(nb, true);
    if (!map) {
        // Without a map, takes the neighbour's column that touches ours: its last one across a
        // negative face, its first across a positive one.
        uint32_t ax = f == 4 ? n - 1 : f == 5 ? 0 : x, az = f == 2 ? n - 1 : f == 3 ? 0 : z;
        return _lod_col_top_cell(nb, level, n, ax, az, true);
    }
    uint32_t span = 1u << (level - 1), low = 255;
    // Reads only the map entries along the shared border, not the whole column. At level 2, column
    // x = 5 across face 2 reads entries 10 and 11 of the neighbour's last row.
    for (uint32_t k = 0; k < span; k++) {
        uint32_t i, j;
        if (f == 2 || f == 3) {
            i = x * span + k;
            j = f == 2 ? LOD_MAP_SIDE - 1 : 0;
        } else {
            i = f == 4 ? LOD_MAP_SIDE - 1 : 0;
            j = z * span + k;
        }
        uint32_t v = map[j * LOD_MAP_SIDE + i];
        low = v < low ? v : low;
    }
    return low;
}

// Sky light under x blocks of liquid: 15 at the surface, then 14 minus the whole blocks, never
// below 6. A depth of 3.5 gives 11.
static uint32_t _lod_sky(float x)
{
    if (x <= 0.01f)
        return 15;
    int32_t i = (int32_t)x;
    return i >= 9 ? 6 : (uint32_t)(14 - i);
}

struct _lod_ctx_t {
    const lod_mesh_input_t *in;
    mesh_stream_t *streams;
    uint32_t level, n;
    float s;
    // Borrowed from the stack of lod_mesher_build_chunk, indexed x + n * z.
    const uint16_t *K, *W;
};

static bool _lod_emit(const _lod_ctx_t *x, const lod_mat_t *m, uint32_t face, uint32_t cx, uint32_t cz, float top,
                      float bottom, float inset, uint32_t sky, bool wave)
{
    lod_quad_t q = {};
    q.face = face;
    q.x = cx;
    q.z = cz;
    q.s = x->s;
    // The v extent is the cell size for horizontal faces and the wall's height for the others.
    q.e = face <= 1 ? x->s : top - bottom;
    q.inset = inset;
    q.layer = m->layer;
    q.word = m->word;
    q.sky = sky;
    q.top = top;
    q.bottom = bottom;
    q.wave = wave;
    return _lod_quad(&x->streams[m->bucket], &q);
}

static bool _lod_solid_part(const _lod_ctx_t *x, uint32_t cx, uint32_t cz)
{
    const lod_mesh_input_t *in = x->in;
    const uint32_t n = x->n, col = cx + n * cz, K = x->K[col], W = x->W[col];
    const uint32_t I = K > W ? K : W;
    // The cell holding the block just below the surface: with s = 2, K = 37 and K = 38 both give
    // 18. K must be above 0, as the unsigned subtraction would wrap; the caller checks this.
    uint32_t start = (K - 1) / (uint32_t)x->s;
    if (start > n - 1)
        start = n - 1;
    lod_material_t cell = {};
    bool found = false;
    // The height may come from a map finer than this level, so the starting cell need not be
    // solid. The search goes down to the first that is, and a column without one draws nothing.
    for (int32_t y = (int32_t)start; y >= 0 && !found; y--) {
        cell = lod_chunk_cell_get(in->record, x->level, cx, (uint32_t)y, cz);
        found = cell.solidity >= LOD_SOLIDITY_TRANSLUCENT;
    }
    if (!found)
        return true;
    lod_mat_t top = _lod_mat_resolve(in, cell.top_block, cell.top_phase);
    lod_mat_t side = cell.top_block == cell.surface_block && cell.top_phase == cell.surface_phase
                         ? top
                         : _lod_mat_resolve(in, cell.surface_block, cell.surface_phase);
    // Depth of liquid over the solid surface: K = 10 under W = 15 gives light 9, and dry ground
    // gives 15.
    uint32_t sky_d = _lod_sky((float)(I - K));
    const lod_chunk_t *above = in->neighbours[1], *below = in->neighbours[0];
    // The top is dropped only when the column reaches the record's ceiling and the record above
    // has solid over all of it. A missing neighbour leaves the face in.
    bool covered = K == 64 && above && _lod_col_low(above, x->level, n, cx, cz, false) != 0;
    if (!covered && !_lod_emit(x, &top, 1, cx, cz, (float)K, (float)K, 0, sky_d, false))
        return false;
    // The bottom goes only when the record below is solid up to 64 across the whole column.
    bool closed = below && _lod_col_low(below, x->level, n, cx, cz, false) > 63;
    if (!closed && !_lod_emit(x, &side, 0, cx, cz, 0, 0, 0, _lod_sky((float)I), false))
        return false;
    for (uint32_t d = 0; d < 4; d++) {
        uint32_t f = g_lod_side_dirs[d];
        int32_t nx = (int32_t)cx + g_r_dir_offset[f][0], nz = (int32_t)cz + g_r_dir_offset[f][2];
        // Inside the record the taller column draws just the step: K = 20 beside 14 gives a wall
        // from 14 to 20. At the border the wall runs down to 0 whatever the neighbour holds, so
        // differing heights there open no gap.
        if (nx >= 0 && nz >= 0 && nx < (int32_t)n && nz < (int32_t)n) {
            uint32_t k2 = x->K[(uint32_t)nx + n * (uint32_t)nz];
            if (k2 < K && !_lod_emit(x, &side, f, cx, cz, (float)K, (float)k2, 0, sky_d, false))
                return false;
        } else if (!_lod_emit(x, &side, f, cx, cz, (float)K, 0, LOD_WALL_INSET, sky_d, false)) {
            return false;
        }
    }
    return true;
}

// Needs W above K, which the caller checks. Liquid gets no bottom face, and its walls use the top
// material.
static bool _lod_liquid_part(const _lod_ctx_t *x, uint32_t cx, uint32_t cz)
{
    const lod_mesh_input_t *in = x->in;
    const uint32_t n = x->n, col = cx + n * cz, K = x->K[col], W = x->W[col];
    uint32_t start = (W - 1) / (uint32_t)x->s;
    if (start > n - 1)
        start = n - 1;
    lod_material_t cell = {};
    bool found = false;
    for (int32_t y = (int32_t)start; y >= 0 && !found; y--) {
        cell = lod_chunk_cell_get(in->record, x->level, cx, (uint32_t)y, cz);
        found = cell.solidity == LOD_SOLIDITY_LIQUID;
    }
    if (!found)
        return true;
    lod_mat_t top = _lod_mat_resolve(in, cell.top_block, cell.top_phase);
    // Only the finest level marks a free surface; liquid continuing into the record above clears
    // the mark for the walls as well.
    bool wave = x->level == 1;
    const lod_chunk_t *above = in->neighbours[1];
    if (W == 64 && above && _lod_col_low(above, x->level, n, cx, cz, true) != 0)
        wave = false;
    else if (!_lod_emit(x, &top, 1, cx, cz, (float)W, (float)W, 0, 15, wave))
        return false;
    for (uint32_t d = 0; d < 4; d++) {
        uint32_t f = g_lod_side_dirs[d];
        int32_t nx = (int32_t)cx + g_r_dir_offset[f][0], nz = (int32_t)cz + g_r_dir_offset[f][2];
        if (nx >= 0 && nz >= 0 && nx < (int32_t)n && nz < (int32_t)n) {
            uint32_t c2 = (uint32_t)nx + n * (uint32_t)nz;
            uint32_t h = x->K[c2] > x->W[c2] ? x->K[c2] : x->W[c2];
            // The wall stops at the neighbour's surface or at this column's own ground, whichever
            // is higher. With W = 30 and K = 20, h = 12 gives 20 to 30 and h = 25 gives 25 to 30.
            if (h < W && !_lod_emit(x, &top, f, cx, cz, (float)W, (float)(h > K ? h : K), 0, 15, wave))
                return false;
            continue;
        }
        const lod_chunk_t *nb = in->neighbours[f];
        // Unlike solid walls, liquid walls at the border depend on the neighbour, so level water
        // across two records gets no wall between them. With no neighbour the wall reaches down to
        // K.
        uint32_t g = nb ? _lod_edge_liquid(nb, x->level, n, f, cx, cz) : 0;
        if (g < W && !_lod_emit(x, &top, f, cx, cz, (float)W, (float)(g > K ? g : K), LOD_WALL_INSET, 15, wave))
            return false;
    }
    return true;
}

bool lod_mesher_build_chunk(const lod_mesh_input_t *in, mesh_stream_t streams[MESH_MATERIALS])
{
    if (!in || !streams || !in->record || in->level < 1 || in->level > LOD_LEVELS)
        return false;
    const lod_chunk_t *r = in->record;
    const uint32_t level = in->level, n = lod_level_side(level);
    if (lod_chunk_uniform_empty(r, level))
        return true;
    // A fully opaque record shows nothing only if all six neighbours are opaque too; otherwise its
    // outer faces are still needed.
    if (lod_chunk_uniform_opaque(r, level)) {
        bool enclosed = true;
        for (int f = 0; f < 6 && enclosed; f++)
            enclosed = lod_chunk_uniform_opaque(in->neighbours[f], level);
        if (enclosed)
            return true;
    }
    // Sized for level 1, the widest at 32 columns; coarser levels use the first n * n entries.
    uint16_t K[32 * 32], W[32 * 32];
    // All heights are filled in before any quad is made, because each column compares itself with
    // the columns around it.
    for (uint32_t z = 0; z < n; z++)
        for (uint32_t x = 0; x < n; x++) {
            K[x + n * z] = (uint16_t)_lod_col_high(r, level, n, x, z, false);
            W[x + n * z] = (uint16_t)_lod_col_high(r, level, n, x, z, true);
        }
    _lod_ctx_t ctx = {in, streams, level, n, 64.0f / (float)n, K, W};
    for (uint32_t z = 0; z < n; z++)
        for (uint32_t x = 0; x < n; x++) {
            if (K[x + n * z] > 0 && !_lod_solid_part(&ctx, x, z))
                return false;
            if (W[x + n * z] > K[x + n * z] && !_lod_liquid_part(&ctx, x, z))
                return false;
        }
    return true;
}
