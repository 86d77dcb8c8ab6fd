// Mesher shade: cell tests, vertex ambient occlusion and vertex light.
#include "render/mesh/mesher_shade.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "render/mesh/mesher_light.h"
#include "render/mesh/model_bake.h"
#include "world/chunk.h"

const float _ao_curve[4] = {0.35f, 0.55f, 0.75f, 1.0f};

// Layer axis code to axis (0 x, 1 y, 2 z).
static const int32_t k_code_axis[4] = {1, 0, 2, 1};

static bool _full_cube_run(const chunk_stratum_t *run, const ms_models_t *m)
{
    return run->phase == CHUNK_PHASE_SOLID && run->block < m->block_count && m->blocks[run->block].full_cube;
}

// Steps 1-2 of the opaque height: the word's own block could close its cell.
static bool _word_opaque(uint64_t w, const ms_models_t *m, bool skip_definition)
{
    if (block_word_phase(w) != CHUNK_PHASE_SOLID)
        return false;
    uint16_t id = block_word_id(w);
    if (id >= m->block_count || !m->blocks[id].drawable)
        return false;
    uint8_t shape = block_word_shape(w);
    if (shape) {
        if (shape >= m->shape_count || !m->shapes[shape].full_cube)
            return false;
    } else if (!m->blocks[id].full_cube) {
        return false;
    }
    if (skip_definition)
        return true;
    const block_def_t *def = blocks_def_by_id(id);
    return !def || (blocks_def_state_solid(def, CHUNK_PHASE_SOLID) && def->transparency[0] <= 0.0f);
}

static float _shade_word_level(uint64_t w)
{
    return (float)block_word_top(w) / 256.0f;
}

float ms_entry_height(const chunk_cell_desc_t *entry, const ms_models_t *m, bool skip_definition)
{
    uint64_t w = entry->word;
    if (!_word_opaque(w, m, skip_definition))
        return 0.0f;
    if (((w >> BLOCK_WORD_FILL_SHIFT) & 0xff) == 0)
        return 1.0f;
    if ((block_word_orientation(w) & 3) != 0)
        return 0.0f;
    float h = _shade_word_level(w);
    for (uint32_t i = 0; i < entry->strata_count && i < CHUNK_STRATA_MAX; i++) {
        const chunk_stratum_t *run = &entry->strata[i];
        float level = ms_run_level(run->top);
        if (!_full_cube_run(run, m) || !(level > h))
            break;
        h = level;
    }
    return h;
}

bool ms_entry_roofs_sky(const chunk_cell_desc_t *entry, const ms_models_t *m)
{
    if (ms_entry_height(entry, m, false) >= 0.9999f)
        return true;
    uint64_t w = entry->word;
    if (block_word_shape(w) || (block_word_orientation(w) & 3) != 0)
        return false;
    uint32_t n = entry->strata_count < CHUNK_STRATA_MAX ? entry->strata_count : CHUNK_STRATA_MAX;
    if (!n)
        return false;
    const chunk_stratum_t *top = &entry->strata[n - 1];
    return ms_run_level(top->top) >= 0.9999f && _full_cube_run(top, m);
}

bool ms_opaque_full_cube(uint64_t word, const ms_models_t *m)
{
    return _word_opaque(word, m, false);
}

uint64_t ms_state_at(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, uint8_t *missing)
{
    uint32_t cell = 0;
    const chunk_t *chunk = ms_chunk_of(chunks, x, y, z, &cell);
    if (missing)
        *missing = chunk ? 0 : 1;
    return chunk ? ck_block_word(chunk, cell) : 0;
}

static float _height_at(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, const ms_models_t *m,
                        bool skip_definition)
{
    uint32_t cell = 0;
    const chunk_t *chunk = ms_chunk_of(chunks, x, y, z, &cell);
    if (!chunk)
        return 1.0f;
    return ms_entry_height(ck_cell_desc_at(chunk, cell), m, skip_definition);
}

namespace {

constexpr int32_t k_shade_memo_side = 20;
constexpr int32_t k_shade_memo_cells = k_shade_memo_side * k_shade_memo_side * k_shade_memo_side;

constexpr uint32_t k_shade_entry_slots = 64;

struct shade_memo_t {
    chunk_t *const *chunks; // NULL while no brick is meshed
    uint32_t epoch;
    ms_models_t models;
    const ms_models_t *models_at; // the record begin was given
    int32_t x, y, z;
    // Rows along x (row dz + 20 dy) are read whole when first asked: the
    // cells around a face mostly lie in rows its neighbours read too.
    uint64_t rows_known[(k_shade_memo_side * k_shade_memo_side + 63) / 64];
    // The first of the nine rows around the last cell whose 27 were read
    // from the rows, all known since: the next cells of a row share them.
    uint32_t rows_around;
    float height[k_shade_memo_cells];
    // Of each known row, bit dx set where the height is exactly 1 (full)
    // and where it is neither 0 nor 1 (other): a cell's 27 are then nine reads.
    uint32_t row_full[k_shade_memo_side * k_shade_memo_side];
    uint32_t row_other[k_shade_memo_side * k_shade_memo_side];
    // Heights by palette entry: a brick's cells share a few entries.
    const chunk_cell_desc_t *entry[k_shade_entry_slots];
    float entry_height[k_shade_entry_slots];
    // Packed light of the cells read so far (bit per cell in pack_known),
    // from pack_volume: a cell in front of one face is mostly in front of
    // its neighbours' too. NULL until the brick's first face.
    const uint16_t *pack_volume;
    uint64_t pack_known[(k_shade_memo_cells + 63) / 64];
    uint64_t pack[k_shade_memo_cells];
};

thread_local shade_memo_t t_shade_memo;

} // namespace

void ms_height_memo_begin(chunk_t *const chunks[27], const ms_models_t *m, int32_t x, int32_t y, int32_t z)
{
    shade_memo_t *memo = &t_shade_memo;
    memo->chunks = chunks;
    memo->models = *m;
    memo->models_at = m;
    memo->epoch = memo->epoch + 1 ? memo->epoch + 1 : 1;
    memo->x = x;
    memo->y = y;
    memo->z = z;
    memset(memo->rows_known, 0, sizeof memo->rows_known);
    memo->rows_around = UINT32_MAX;
    memset(memo->entry, 0, sizeof memo->entry);
    memo->pack_volume = nullptr;
}

void ms_height_memo_end(void)
{
    t_shade_memo.chunks = nullptr;
}

// The memo when it answers for these chunks and tables, else NULL.
static shade_memo_t *_shade_memo_for(chunk_t *const chunks[27], const ms_models_t *m)
{
    shade_memo_t *memo = &t_shade_memo;
    // The emitters pass the record the brick began with, which holds still.
    if (memo->chunks == chunks && memo->models_at == m)
        return memo;
    if (memo->chunks != chunks || memo->models.blocks != m->blocks || memo->models.block_count != m->block_count ||
        memo->models.shapes != m->shapes || memo->models.shape_count != m->shape_count)
        return nullptr;
    return memo;
}

uint32_t ms_height_memo_epoch(chunk_t *const chunks[27], const ms_models_t *m)
{
    shade_memo_t *memo = _shade_memo_for(chunks, m);
    return memo ? memo->epoch : 0;
}

static void _shade_memo_fill_row(shade_memo_t *memo, uint32_t r, chunk_t *const chunks[27], const ms_models_t *m);

static inline bool _shade_memo_row_known(const shade_memo_t *memo, uint32_t r)
{
    return memo->rows_known[r >> 6] >> (r & 63) & 1;
}

// The opaque height, through the memo (NULL: none) when the cell lies in it.
static inline float _shade_memo_height(shade_memo_t *memo, chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z,
                                       const ms_models_t *m)
{
    if (!memo)
        return _height_at(chunks, x, y, z, m, false);
    uint32_t dx = (uint32_t)(x - memo->x), dy = (uint32_t)(y - memo->y), dz = (uint32_t)(z - memo->z);
    if (dx >= (uint32_t)k_shade_memo_side || dy >= (uint32_t)k_shade_memo_side || dz >= (uint32_t)k_shade_memo_side)
        return _height_at(chunks, x, y, z, m, false);
    uint32_t r = dz + (uint32_t)k_shade_memo_side * dy;
    if (!_shade_memo_row_known(memo, r))
        _shade_memo_fill_row(memo, r, chunks, m);
    return memo->height[dx + (uint32_t)k_shade_memo_side * r];
}

// The opaque height of a palette entry through the memo's slots.
static inline float _shade_memo_entry_height(shade_memo_t *memo, const chunk_cell_desc_t *entry, const ms_models_t *m)
{
    uint32_t slot = (uint32_t)((uintptr_t)entry / sizeof *entry) % k_shade_entry_slots;
    if (memo->entry[slot] != entry) {
        memo->entry[slot] = entry;
        memo->entry_height[slot] = ms_entry_height(entry, m, false);
    }
    return memo->entry_height[slot];
}

// The heights of memo row r, first asked.
static void _shade_memo_fill_row(shade_memo_t *memo, uint32_t r, chunk_t *const chunks[27], const ms_models_t *m)
{
    const int32_t y = memo->y + (int32_t)(r / (uint32_t)k_shade_memo_side),
                  z = memo->z + (int32_t)(r % (uint32_t)k_shade_memo_side);
    float *out = &memo->height[r * (uint32_t)k_shade_memo_side];
    const chunk_cell_desc_t *last = nullptr;
    float last_h = 1.0f;
    // The row in runs of one chunk each, its cells one step apart.
    for (int32_t k = 0; k < k_shade_memo_side;) {
        const int32_t x = memo->x + k;
        const int32_t end = std::min(k_shade_memo_side, k + (64 - (x & 63)));
        uint32_t cell = 0;
        const chunk_t *chunk = ms_chunk_of(chunks, x, y, z, &cell);
        if (!chunk) {
            for (; k < end; k++)
                out[k] = 1.0f;
            continue;
        }
        // Neighbours mostly share an index: the entry is looked at only where it changes.
        const uint16_t *indices = chunk->indices;
        if (!indices) {
            const chunk_cell_desc_t *entry = ck_cell_desc_at(chunk, cell);
            if (entry != last) {
                last_h = _shade_memo_entry_height(memo, entry, m);
                last = entry;
            }
            for (; k < end; k++)
                out[k] = last_h;
            continue;
        }
        uint32_t last_index = UINT32_MAX;
        for (; k < end; k++, cell++) {
            if (indices[cell] == last_index) {
                out[k] = last_h;
                continue;
            }
            last_index = indices[cell];
            const chunk_cell_desc_t *entry = ck_cell_desc_at(chunk, cell);
            if (entry != last) {
                last_h = _shade_memo_entry_height(memo, entry, m);
                last = entry;
            }
            out[k] = last_h;
        }
    }
    uint32_t full = 0, zero = 0;
#if defined(__SSE2__)
    static_assert(k_shade_memo_side % 4 == 0, "rows are compared four heights a step");
    const __m128 one = _mm_set1_ps(1.0f), nil = _mm_setzero_ps();
    for (int32_t k = 0; k < k_shade_memo_side; k += 4) {
        const __m128 v = _mm_loadu_ps(out + k);
        full |= (uint32_t)_mm_movemask_ps(_mm_cmpeq_ps(v, one)) << k;
        zero |= (uint32_t)_mm_movemask_ps(_mm_cmpeq_ps(v, nil)) << k;
    }
#else
    for (int32_t k = 0; k < k_shade_memo_side; k++) {
        full |= (uint32_t)(out[k] == 1.0f) << k;
        zero |= (uint32_t)(out[k] == 0.0f) << k;
    }
#endif
    memo->row_full[r] = full;
    memo->row_other[r] = ~(full | zero);
    memo->rows_known[r >> 6] |= 1ull << (r & 63);
}

static float _shade_opaque_height(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, const ms_models_t *m)
{
    return _shade_memo_height(_shade_memo_for(chunks, m), chunks, x, y, z, m);
}

bool ms_opaque_at(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, const ms_models_t *m)
{
    return _shade_opaque_height(chunks, x, y, z, m) >= 0.9999f;
}

bool ms_full_solid_at(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, const ms_models_t *m)
{
    uint32_t cell = 0;
    const chunk_t *chunk = ms_chunk_of(chunks, x, y, z, &cell);
    if (!chunk)
        return true;
    uint64_t w = ck_block_word(chunk, cell);
    if (block_word_phase(w) != CHUNK_PHASE_SOLID || ((w >> BLOCK_WORD_FILL_SHIFT) & 0xff) != 0)
        return false;
    uint16_t id = block_word_id(w);
    uint8_t shape = block_word_shape(w);
    if (shape)
        return shape < m->shape_count && m->shapes[shape].full_cube;
    return id < m->block_count && m->blocks[id].full_cube;
}

float ms_opaque_column_height(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, const ms_models_t *m)
{
    return _shade_opaque_height(chunks, x, y, z, m);
}

float ms_solid_column_height(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, const ms_models_t *m)
{
    return _height_at(chunks, x, y, z, m, true);
}

float ms_column_solid_height(const chunk_t *chunk, int32_t x, int32_t y, int32_t z, const ms_models_t *m,
                             bool skip_definition)
{
    return ms_entry_height(ck_cell_desc_at(chunk, chunk_cell_index((uint32_t)x, (uint32_t)y, (uint32_t)z)), m,
                           skip_definition);
}

float ms_column_opaque_height(const chunk_t *chunk, int32_t x, int32_t y, int32_t z, const ms_models_t *m)
{
    return ms_column_solid_height(chunk, x, y, z, m, false);
}

float mesher_column_opaque_height(const chunk_t *chunk, int32_t x, int32_t y, int32_t z, const ms_models_t *m)
{
    return ms_column_solid_height(chunk, x, y, z, m, false);
}

bool ms_column_roofs_sky(const chunk_t *chunk, int32_t x, int32_t y, int32_t z, const ms_models_t *m)
{
    return ms_entry_roofs_sky(ck_cell_desc_at(chunk, chunk_cell_index((uint32_t)x, (uint32_t)y, (uint32_t)z)), m);
}

float ms_opaque_axis_reach(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, int32_t axis, bool from_high,
                           const ms_models_t *m)
{
    uint32_t cell = 0;
    const chunk_t *chunk = ms_chunk_of(chunks, x, y, z, &cell);
    if (!chunk)
        return 1.0f;
    const chunk_cell_desc_t *entry = ck_cell_desc_at(chunk, cell);
    uint64_t w = entry->word;
    uint32_t n = entry->strata_count < CHUNK_STRATA_MAX ? entry->strata_count : CHUNK_STRATA_MAX;
    bool passed = _word_opaque(w, m, false);
    float word_level = _shade_word_level(w);
    float reach = 0.0f;
    if (passed) {
        reach = word_level;
        float prev = word_level;
        for (uint32_t i = 0; i < n; i++) {
            const chunk_stratum_t *run = &entry->strata[i];
            float level = ms_run_level(run->top);
            if (!(level > prev + 0.0001f))
                continue;
            if (!_full_cube_run(run, m) || fabsf(prev - reach) > 0.0001f)
                break;
            reach = level;
            prev = level;
        }
        if (reach >= 0.9999f)
            return 1.0f;
    }
    uint8_t orient = block_word_orientation(w);
    uint8_t code = orient & 3;
    if (k_code_axis[code] != axis)
        return 0.0f;
    bool high = from_high;
    if ((orient & 0x10) && code != 0)
        high = !high;
    if (!high)
        return reach;
    float g = 1.0f;
    for (uint32_t k = n; k-- > 0;) {
        const chunk_stratum_t *run = &entry->strata[k];
        float below = k > 0 ? ms_run_level(entry->strata[k - 1].top) : word_level;
        float level = ms_run_level(run->top);
        if (!(level > below + 0.0001f))
            continue;
        if (_full_cube_run(run, m) && level >= g - 0.0001f)
            g = below;
        else
            return 1.0f - g;
    }
    return passed && word_level >= g - 0.0001f ? 1.0f : 1.0f - g;
}

int32_t ms_sign_i(float v)
{
    return v > 0.0f ? 1 : v < 0.0f ? -1 : 0;
}

static float _clamp01(float v)
{
    return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v;
}

// Face axis, sign and the two tangent axes with their signs at the vertex.
struct _face_frame_t {
    int32_t k, s;
    int32_t tan[2], t[2];
};

static _face_frame_t _face_frame(const float normal[3], const float vertex[3])
{
    static const int32_t k_tangents[3][2] = {{1, 2}, {0, 2}, {0, 1}};
    _face_frame_t f;
    float ax = fabsf(normal[0]), ay = fabsf(normal[1]), az = fabsf(normal[2]);
    f.k = ax >= ay && ax >= az ? 0 : ay >= az ? 1 : 2;
    f.s = normal[f.k] > 0.0f ? 1 : -1;
    for (int i = 0; i < 2; i++) {
        f.tan[i] = k_tangents[f.k][i];
        f.t[i] = vertex[f.tan[i]] > 0.5f ? 1 : -1;
    }
    return f;
}

void ms_cell_shade_begin(ms_cell_shade_t *cs, const uint16_t *volume, chunk_t *const chunks[27], int32_t x,
                         int32_t y, int32_t z, const ms_models_t *m)
{
    cs->chunks = chunks;
    cs->m = m;
    cs->volume = volume;
    shade_memo_t *memo = _shade_memo_for(chunks, m);
    cs->memo = memo;
    cs->epoch = memo ? memo->epoch : 0;
    cs->x = x;
    cs->y = y;
    cs->z = z;
    cs->known = 0;
    cs->packed = 0;
    cs->binary = 0;
    cs->height[27] = 0.0f;
}

// Grid index g of the 27 cells around the cell: its offsets.
static const int8_t k_shade_grid_off[27][3] = {
    {-1, -1, -1}, {0, -1, -1}, {1, -1, -1}, {-1, -1, 0}, {0, -1, 0}, {1, -1, 0}, {-1, -1, 1}, {0, -1, 1}, {1, -1, 1},
    {-1, 0, -1},  {0, 0, -1},  {1, 0, -1},  {-1, 0, 0},  {0, 0, 0},  {1, 0, 0},  {-1, 0, 1},  {0, 0, 1},  {1, 0, 1},
    {-1, 1, -1},  {0, 1, -1},  {1, 1, -1},  {-1, 1, 0},  {0, 1, 0},  {1, 1, 0},  {-1, 1, 1},  {0, 1, 1},  {1, 1, 1},
};

// Offsets within one step of the cell on each axis: index (dx + 1) + 3 (dz + 1) + 9 (dy + 1).
static const int32_t k_shade_grid_stride[3] = {1, 9, 3};

static inline float _shade_grid_height(ms_cell_shade_t *cs, uint32_t g)
{
    if (cs->known >> g & 1)
        return cs->height[g];
    const int8_t *d = k_shade_grid_off[g];
    float h = _shade_memo_height((shade_memo_t *)cs->memo, cs->chunks, cs->x + d[0], cs->y + d[1], cs->z + d[2], cs->m);
    cs->height[g] = h;
    cs->known |= 1u << g;
    return h;
}

static inline float _shade_near_height(ms_cell_shade_t *cs, int32_t px, int32_t py, int32_t pz)
{
    return _shade_grid_height(cs, (uint32_t)(px - cs->x + 1) + 3u * (uint32_t)(pz - cs->z + 1) +
                                      9u * (uint32_t)(py - cs->y + 1));
}

// The curve at 3 - (a + b + max(c, a b)). The values are clamped numbers,
// never NaN: a plain compare is fmaxf, and o is above 0 where it is
// truncated, so truncation is floor.
static inline float _shade_ao_curve(float a, float b, float c)
{
    float ab = a * b;
    float o = 3.0f - (a + b + (c >= ab ? c : ab));
    if (o <= 0.0f)
        return _ao_curve[0];
    if (o >= 3.0f)
        return _ao_curve[3];
    int i = (int)o;
    return _ao_curve[i] + (_ao_curve[i + 1] - _ao_curve[i]) * (o - (float)i);
}

// o1: the probe's step along y; g: its grid index at the cell's own height;
// height(i) gives the grid's height at index i.
template <class Height>
static inline float _shade_occlusion_of(Height height, int32_t o1, uint32_t g, float k, bool top)
{
    bool in_layer = o1 == 0 || (o1 == 1 && k < 0.9999f) || (o1 == -1 && k > 0.0001f);
    float h = height(in_layer ? g : (uint32_t)((int32_t)g + 9 * o1));
    if (!in_layer)
        return _clamp01(h);
    float v;
    if (o1 == -1) {
        v = 1.0f - (k - h);
    } else if (o1 == 0 && top && k >= 0.9999f) {
        v = h;
    } else if (o1 == 0 && top && h >= k - 0.0001f) {
        v = 1.0f;
    } else {
        v = h - k;
        if (h >= 0.9999f)
            v += height(g + 9);
    }
    return _clamp01(v);
}

static inline float _ao_occlusion(ms_cell_shade_t *n, int32_t o1, uint32_t g, float k, bool top)
{
    return _shade_occlusion_of([n](uint32_t i) { return _shade_grid_height(n, i); }, o1, g, k, top);
}

static float _ao_lid_occlusion(chunk_t *const chunks[27], const int32_t p[3], int32_t k, int32_t s, float e,
                               const ms_models_t *m)
{
    bool from_high = s == -1;
    float r = ms_opaque_axis_reach(chunks, p[0], p[1], p[2], k, from_high, m);
    float v = s == 1 ? r - e : r - (1.0f - e);
    if (r >= 0.9999f) {
        int32_t q[3] = {p[0], p[1], p[2]};
        q[k] += s;
        v += ms_opaque_axis_reach(chunks, q[0], q[1], q[2], k, from_high, m);
    }
    return _clamp01(v);
}

// A top vertex of a full-height cell: the neighbour across the face, when
// higher, stands in for the side probe, and the other side probe and the
// corner swap.
static inline void _shade_lift_face_neighbour(float v[3], float face_height, int32_t axis)
{
    int ys = axis == 0 ? 0 : 1, other = 1 - ys;
    if (face_height > v[ys]) {
        v[ys] = face_height;
        float t = v[other];
        v[other] = v[2];
        v[2] = t;
    }
}

// Occlusion of one vertex of a face whose frame f gives axis, sign and tangents.
static float _shade_ao_vertex(ms_cell_shade_t *n, _face_frame_t f, const float vertex[3], float level, float lid)
{
    for (int i = 0; i < 2; i++)
        f.t[i] = vertex[f.tan[i]] > 0.5f ? 1 : -1;
    int32_t probe[3][3] = {};
    probe[0][f.k] = f.s;
    probe[0][f.tan[0]] = f.t[0];
    probe[1][f.k] = f.s;
    probe[1][f.tan[1]] = f.t[1];
    probe[2][f.k] = f.s;
    probe[2][f.tan[0]] = f.t[0];
    probe[2][f.tan[1]] = f.t[1];
    float k = _clamp01(level);
    float v[3];
    uint32_t g[3];
    for (int i = 0; i < 3; i++)
        g[i] = (uint32_t)(13 + probe[i][0] + 3 * probe[i][2]);
    if (f.k == 1) {
        for (int i = 0; i < 3; i++)
            v[i] = _ao_occlusion(n, probe[i][1], g[i], k, false);
    } else if (lid >= 0.0f && ((f.s == -1 && lid > 0.0001f) || (f.s == 1 && lid < 0.9999f))) {
        for (int i = 0; i < 3; i++) {
            int32_t p[3] = {n->x + probe[i][0], n->y + probe[i][1], n->z + probe[i][2]};
            p[f.k] -= f.s;
            v[i] = _ao_lid_occlusion(n->chunks, p, f.k, f.s, lid, n->m);
        }
    } else {
        bool top = vertex[1] > 0.5f;
        for (int i = 0; i < 3; i++)
            v[i] = _ao_occlusion(n, probe[i][1], g[i], k, top);
        if (top && k >= 0.9999f) {
            int32_t c[3] = {n->x, n->y, n->z};
            c[f.k] += f.s;
            _shade_lift_face_neighbour(v, _shade_near_height(n, c[0], c[1], c[2]), f.k);
        }
    }
    return _shade_ao_curve(v[0], v[1], v[2]);
}

// _ao_occlusion over heights all read.
static inline float _shade_occ_filled(const float *h, int32_t o1, uint32_t g, float k, bool top)
{
    return _shade_occlusion_of([h](uint32_t i) { return h[i]; }, o1, g, k, top);
}

// _shade_ao_vertex without a lid, once the cell's 27 heights are read.
static float _shade_ao_filled(const ms_cell_shade_t *n, const _face_frame_t &f, const float vertex[3])
{
    const float *h = n->height;
    int32_t p[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    const int32_t t0 = vertex[f.tan[0]] > 0.5f ? 1 : -1, t1 = vertex[f.tan[1]] > 0.5f ? 1 : -1;
    p[0][f.k] = p[1][f.k] = p[2][f.k] = f.s;
    p[0][f.tan[0]] = p[2][f.tan[0]] = t0;
    p[1][f.tan[1]] = p[2][f.tan[1]] = t1;
    const float k = _clamp01(vertex[1]);
    const uint32_t ga = (uint32_t)(13 + p[0][0] + 3 * p[0][2]), gb = (uint32_t)(13 + p[1][0] + 3 * p[1][2]),
                   gc = (uint32_t)(13 + p[2][0] + 3 * p[2][2]);
    if (f.k == 1)
        return _shade_ao_curve(_shade_occ_filled(h, p[0][1], ga, k, false), _shade_occ_filled(h, p[1][1], gb, k, false),
                               _shade_occ_filled(h, p[2][1], gc, k, false));
    const bool top = vertex[1] > 0.5f;
    float v[3] = {_shade_occ_filled(h, p[0][1], ga, k, top), _shade_occ_filled(h, p[1][1], gb, k, top),
                  _shade_occ_filled(h, p[2][1], gc, k, top)};
    if (top && k >= 0.9999f) {
        _shade_lift_face_neighbour(v, h[13 + k_shade_grid_stride[f.k] * f.s], f.k);
    }
    return _shade_ao_curve(v[0], v[1], v[2]);
}

float ms_vertex_ao(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, const float normal[3],
                   const float vertex[3], float level, float lid, const ms_models_t *m)
{
    ms_cell_shade_t cs;
    ms_cell_shade_begin(&cs, nullptr, chunks, x, y, z, m);
    return _shade_ao_vertex(&cs, _face_frame(normal, vertex), vertex, level, lid);
}


static __attribute__((noinline)) void _shade_fill_heights_read(ms_cell_shade_t *cs)
{
    shade_memo_t *memo = (shade_memo_t *)cs->memo;
    const uint32_t side = (uint32_t)k_shade_memo_side;
    uint32_t mx = memo ? (uint32_t)(cs->x - 1 - memo->x) : side, my = memo ? (uint32_t)(cs->y - 1 - memo->y) : side,
             mz = memo ? (uint32_t)(cs->z - 1 - memo->z) : side;
    if (mx <= side - 3 && my <= side - 3 && mz <= side - 3) {
        // The 27 cells lie in the brick's memo: three rows of three in each of
        // three layers, read straight from it (grid index 3 (dz + 1) + 9 (dy + 1)
        // starts the row at dz, dy).
        float *out = cs->height;
        for (uint32_t dy = 0; dy < 3; dy++)
            for (uint32_t dz = 0; dz < 3; dz++, out += 3) {
                const uint32_t r = mz + dz + side * (my + dy);
                if (!_shade_memo_row_known(memo, r))
                    _shade_memo_fill_row(memo, r, cs->chunks, cs->m);
                const float *row = &memo->height[mx + side * r];
                out[0] = row[0];
                out[1] = row[1];
                out[2] = row[2];
            }
        cs->known = (1u << 27) - 1;
        return;
    }
    for (uint32_t g = 0; g < 27; g++) {
        if (cs->known >> g & 1)
            continue;
        const int8_t *d = k_shade_grid_off[g];
        cs->height[g] = _shade_memo_height(memo, cs->chunks, cs->x + d[0], cs->y + d[1], cs->z + d[2], cs->m);
    }
    cs->known = (1u << 27) - 1;
}

// Every face of a cell asks: mostly they are read already.
static inline __attribute__((always_inline)) void _shade_fill_heights(ms_cell_shade_t *cs)
{
    if (cs->known != (1u << 27) - 1)
        _shade_fill_heights_read(cs);
}

void ms_cell_shade_fill(ms_cell_shade_t *cs)
{
    _shade_fill_heights(cs);
}

float ms_cell_shade_height(ms_cell_shade_t *cs, int32_t dx, int32_t dy, int32_t dz)
{
    // One cell alone: the faces it hides may be all the cell has, and then
    // the other 26 are never needed.
    return _shade_grid_height(cs, (uint32_t)((dx + 1) + 3 * (dz + 1) + 9 * (dy + 1)));
}

void ms_quad_ao(ms_cell_shade_t *cs, const float normal[3], const float vertices[4][3], float lid, float ao_out[4])
{
    // A face's probes lie in the cells around; all are read at once.
    _shade_fill_heights(cs);
    _face_frame_t f = _face_frame(normal, vertices[0]);
    if (f.k != 1 && lid >= 0.0f && ((f.s == -1 && lid > 0.0001f) || (f.s == 1 && lid < 0.9999f))) {
        for (int c = 0; c < 4; c++)
            ao_out[c] = _shade_ao_vertex(cs, f, vertices[c], vertices[c][1], lid);
        return;
    }
    for (int c = 0; c < 4; c++)
        ao_out[c] = _shade_ao_filled(cs, f, vertices[c]);
}

// The light of an open cell in front of a face packed so that the four
// cells of a vertex add up in one word: red, green and blue times 17 in 10
// bits each, sky in 6 bits, and a count of one. A closed cell is 0.
enum {
    SHADE_PACK_SKY_SHIFT = 30,
    SHADE_PACK_COUNT_SHIFT = 36,
};

// The pack of a word as the sum of two halves read from tables: red and
// green by the low byte; blue, sky and the count by the high one.
struct shade_pack_halves_t {
    uint64_t low[256], high[256];
};
static constexpr shade_pack_halves_t _shade_pack_halves_make()
{
    shade_pack_halves_t t = {};
    for (uint32_t v = 0; v < 256; v++) {
        t.low[v] = (uint64_t)((v & 0xf) * 17) | (uint64_t)((v >> 4) * 17) << 10;
        t.high[v] = (uint64_t)((v & 0xf) * 17) << 20 | (uint64_t)(v >> 4) << SHADE_PACK_SKY_SHIFT |
                    1ull << SHADE_PACK_COUNT_SHIFT;
    }
    return t;
}
static constexpr shade_pack_halves_t k_shade_pack_halves = _shade_pack_halves_make();

static inline uint64_t _shade_light_pack(uint16_t w)
{
    return k_shade_pack_halves.low[w & 0xff] | k_shade_pack_halves.high[w >> 8];
}

// The nine cells in the plane in front of a face (a, b: steps along the
// face's two tangents), each read once for all the face's vertices.
struct shade_front_t {
    ms_cell_shade_t *cs;
    _face_frame_t f;
    int32_t front[3];
    uint32_t have;
    uint64_t packed[9];
};

static inline uint64_t _shade_front_at(shade_front_t *fr, int32_t a, int32_t b)
{
    uint32_t i = (uint32_t)(a + 1) + 3u * (uint32_t)(b + 1);
    if (fr->have >> i & 1)
        return fr->packed[i];
    const _face_frame_t *f = &fr->f;
    int32_t g = 13 + k_shade_grid_stride[f->k] * f->s + k_shade_grid_stride[f->tan[0]] * a +
                k_shade_grid_stride[f->tan[1]] * b;
    uint64_t v = 0;
    // An absent chunk reads as opaque: skipped too.
    if (_shade_grid_height(fr->cs, (uint32_t)g) < 0.9999f) {
        int32_t p[3] = {fr->front[0], fr->front[1], fr->front[2]};
        p[f->tan[0]] += a;
        p[f->tan[1]] += b;
        // One read of the volume word for both lights (ms_bl_sample_local, ms_sky_at).
        v = ml_inside(p[0], p[1], p[2]) ? _shade_light_pack(fr->cs->volume[ml_index(p[0], p[1], p[2])])
                                        : 1ull << SHADE_PACK_COUNT_SHIFT;
    }
    fr->packed[i] = v;
    fr->have |= 1u << i;
    return v;
}

// Light of count vertices of one face (the volume is not NULL).
static void _shade_light_face(ms_cell_shade_t *cs, const float normal[3], const float (*vertices)[3], int count,
                              float (*rgb_out)[3], uint8_t *sky_out)
{
    shade_front_t fr;
    fr.cs = cs;
    fr.f = _face_frame(normal, vertices[0]);
    fr.front[0] = cs->x;
    fr.front[1] = cs->y;
    fr.front[2] = cs->z;
    fr.front[fr.f.k] += fr.f.s;
    fr.have = 0;
    for (int c = 0; c < count; c++) {
        const float *vertex = vertices[c];
        int32_t t0 = vertex[fr.f.tan[0]] > 0.5f ? 1 : -1, t1 = vertex[fr.f.tan[1]] > 0.5f ? 1 : -1;
        uint64_t sum = _shade_front_at(&fr, 0, 0) + _shade_front_at(&fr, t0, 0) + _shade_front_at(&fr, 0, t1) +
                       _shade_front_at(&fr, t0, t1);
        uint32_t n = (uint32_t)(sum >> SHADE_PACK_COUNT_SHIFT);
        float *rgb = rgb_out[c];
        if (n) {
            for (int k = 0; k < 3; k++)
                rgb[k] = (float)(uint32_t)(sum >> (10 * k) & 1023) / (float)(n * 255);
            if (sky_out) {
                uint32_t sky = (uint32_t)(sum >> SHADE_PACK_SKY_SHIFT & 63);
                sky_out[c] = (uint8_t)((sky + n / 2) / n);
            }
            continue;
        }
        const int32_t *p = fr.front;
        uint32_t bl = ms_bl_sample_local(cs->volume, p[0], p[1], p[2]);
        for (int k = 0; k < 3; k++)
            rgb[k] = (float)((bl >> (8 * k)) & 0xff) / 255.0f;
        if (sky_out)
            sky_out[c] = (uint8_t)ms_sky_at(cs->volume, p[0], p[1], p[2]);
    }
}

void ms_vertex_blocklight(const uint16_t *volume, chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z,
                          const float normal[3], const float vertex[3], const ms_models_t *m, float rgb_out[3],
                          uint8_t *sky_out)
{
    rgb_out[0] = rgb_out[1] = rgb_out[2] = 0.0f;
    if (sky_out)
        *sky_out = 0;
    if (!volume)
        return;
    ms_cell_shade_t cs;
    ms_cell_shade_begin(&cs, volume, chunks, x, y, z, m);
    _shade_light_face(&cs, normal, (const float(*)[3])vertex, 1, (float(*)[3])rgb_out, sky_out);
}

// The plane in front of a face across axis k on side s.
static constexpr uint32_t k_shade_plane[3][2] = {{ms_shade_plane_mask(0), ms_shade_plane_mask(1)},
                                                 {ms_shade_plane_mask(2), ms_shade_plane_mask(3)},
                                                 {ms_shade_plane_mask(4), ms_shade_plane_mask(5)}};

// The packed light of grid cell g, its height read (inside: the whole grid
// lies in the volume).
static inline uint64_t _shade_light_pack_at(const ms_cell_shade_t *cs, uint32_t g, bool inside)
{
    // An absent chunk reads as opaque: skipped too. With every height 0 or
    // 1 the full ones are the closed ones, known without the heights.
    if (cs->binary == 1 ? (cs->full >> g & 1) != 0 : !(cs->height[g] < 0.9999f))
        return 0;
    const int8_t *d = k_shade_grid_off[g];
    const int32_t x = cs->x + d[0], y = cs->y + d[1], z = cs->z + d[2];
    return inside || ml_inside(x, y, z) ? _shade_light_pack(cs->volume[ml_index(x, y, z)])
                                        : 1ull << SHADE_PACK_COUNT_SHIFT;
}

// Grid index g: its offset in the height memo from grid index 0.
static constexpr uint32_t _shade_memo_step(uint32_t g)
{
    const uint32_t side = (uint32_t)k_shade_memo_side;
    return g % 3 + side * (g / 3 % 3) + side * side * (g / 9);
}
static constexpr uint32_t k_shade_memo_steps[27] = {
    _shade_memo_step(0),  _shade_memo_step(1),  _shade_memo_step(2),  _shade_memo_step(3),  _shade_memo_step(4),
    _shade_memo_step(5),  _shade_memo_step(6),  _shade_memo_step(7),  _shade_memo_step(8),  _shade_memo_step(9),
    _shade_memo_step(10), _shade_memo_step(11), _shade_memo_step(12), _shade_memo_step(13), _shade_memo_step(14),
    _shade_memo_step(15), _shade_memo_step(16), _shade_memo_step(17), _shade_memo_step(18), _shade_memo_step(19),
    _shade_memo_step(20), _shade_memo_step(21), _shade_memo_step(22), _shade_memo_step(23), _shade_memo_step(24),
    _shade_memo_step(25), _shade_memo_step(26)};

// Grid index g: its offset in the light volume from the cell.
static constexpr int32_t _shade_volume_step(uint32_t g)
{
    return ((int32_t)(g % 3) - 1) + ML_DIM * ((int32_t)(g / 3 % 3) - 1) + ML_DIM * ML_DIM * ((int32_t)(g / 9) - 1);
}
static constexpr int32_t k_shade_volume_steps[27] = {
    _shade_volume_step(0),  _shade_volume_step(1),  _shade_volume_step(2),  _shade_volume_step(3),
    _shade_volume_step(4),  _shade_volume_step(5),  _shade_volume_step(6),  _shade_volume_step(7),
    _shade_volume_step(8),  _shade_volume_step(9),  _shade_volume_step(10), _shade_volume_step(11),
    _shade_volume_step(12), _shade_volume_step(13), _shade_volume_step(14), _shade_volume_step(15),
    _shade_volume_step(16), _shade_volume_step(17), _shade_volume_step(18), _shade_volume_step(19),
    _shade_volume_step(20), _shade_volume_step(21), _shade_volume_step(22), _shade_volume_step(23),
    _shade_volume_step(24), _shade_volume_step(25), _shade_volume_step(26)};

// The packed light of the grid cells of mask not packed yet (the volume is
// not NULL): a face reads only the nine in front of it.
static void _shade_fill_light(ms_cell_shade_t *cs, uint32_t mask)
{
    const int32_t x = cs->x, y = cs->y, z = cs->z;
    const bool inside = ml_inside(x - 1, y - 1, z - 1) && ml_inside(x + 1, y + 1, z + 1);
    if (cs->binary == 1 && inside) {
        // Air and whole cubes around, all in the volume: an open cell's pack
        // is its word's, read straight, which costs less than the memo's.
        const uint16_t *at = cs->volume + ml_index(x, y, z);
        for (uint32_t left = mask & ~cs->packed; left; left &= left - 1) {
            const uint32_t g = (uint32_t)__builtin_ctz(left);
            cs->pack[g] = cs->full >> g & 1 ? 0 : _shade_light_pack(at[k_shade_volume_steps[g]]);
        }
        cs->packed |= mask;
        return;
    }
    if (cs->binary != 1)
        _shade_fill_heights(cs);
    shade_memo_t *memo = (shade_memo_t *)cs->memo;
    const uint32_t side = (uint32_t)k_shade_memo_side;
    uint32_t mx = memo ? (uint32_t)(x - 1 - memo->x) : side, my = memo ? (uint32_t)(y - 1 - memo->y) : side,
             mz = memo ? (uint32_t)(z - 1 - memo->z) : side;
    if (mx <= side - 3 && my <= side - 3 && mz <= side - 3) {
        // The heights came from the memo, so the packs it keeps are these cells'.
        if (memo->pack_volume != cs->volume) {
            memo->pack_volume = cs->volume;
            memset(memo->pack_known, 0, sizeof memo->pack_known);
        }
        const uint32_t base = mx + side * (mz + side * my);
        for (uint32_t left = mask & ~cs->packed; left; left &= left - 1) {
            const uint32_t g = (uint32_t)__builtin_ctz(left);
            const uint32_t i = base + k_shade_memo_steps[g];
            uint64_t *known = &memo->pack_known[i >> 6];
            if (!(*known >> (i & 63) & 1)) {
                memo->pack[i] = _shade_light_pack_at(cs, g, inside);
                *known |= 1ull << (i & 63);
            }
            cs->pack[g] = memo->pack[i];
        }
        cs->packed |= mask;
        return;
    }
    for (uint32_t left = mask & ~cs->packed; left; left &= left - 1) {
        const uint32_t g = (uint32_t)__builtin_ctz(left);
        cs->pack[g] = _shade_light_pack_at(cs, g, inside);
    }
    cs->packed |= mask;
}

static void _shade_light_vertex_closed(const ms_cell_shade_t *cs, int32_t k, int32_t s, float rgb[3],
                                       uint8_t *sky_out);

// A channel sum of up to four cells over 255 times their count, and a sky
// sum over the count rounded, for counts 1 to 4: the quotients the divisions
// give, read from tables.
struct shade_light_div_t {
    float at[4][1024];
    uint8_t sky[4][64];
};
static constexpr shade_light_div_t _shade_light_div_make()
{
    shade_light_div_t t = {};
    for (uint32_t n = 1; n <= 4; n++) {
        for (uint32_t v = 0; v < 1024; v++)
            t.at[n - 1][v] = (float)v / (float)(n * 255);
        for (uint32_t v = 0; v < 64; v++)
            t.sky[n - 1][v] = (uint8_t)((v + n / 2) / n);
    }
    return t;
}
static constexpr shade_light_div_t k_shade_light_div = _shade_light_div_make();

// One vertex's light from the sum of its four packed cells; with none open,
// the cell across the face (axis k, side s) stands in.
static inline __attribute__((always_inline)) void _shade_light_vertex(const ms_cell_shade_t *cs, uint64_t sum, int32_t k,
                                                                      int32_t s, float rgb[3], uint8_t *sky_out)
{
    uint32_t n = (uint32_t)(sum >> SHADE_PACK_COUNT_SHIFT);
    if (n && n <= 4) {
        const float *div = k_shade_light_div.at[n - 1];
        for (int c = 0; c < 3; c++)
            rgb[c] = div[sum >> (10 * c) & 1023];
        if (sky_out)
            *sky_out = k_shade_light_div.sky[n - 1][sum >> SHADE_PACK_SKY_SHIFT & 63];
        return;
    }
    if (n) {
        for (int c = 0; c < 3; c++)
            rgb[c] = (float)(uint32_t)(sum >> (10 * c) & 1023) / (float)(n * 255);
        uint32_t sky = (uint32_t)(sum >> SHADE_PACK_SKY_SHIFT & 63);
        if (sky_out)
            *sky_out = (uint8_t)((sky + n / 2) / n);
        return;
    }
    _shade_light_vertex_closed(cs, k, s, rgb, sky_out);
}

// All four cells closed: the rare case, kept out of line.
static __attribute__((noinline)) void _shade_light_vertex_closed(const ms_cell_shade_t *cs, int32_t k, int32_t s,
                                                                 float rgb[3], uint8_t *sky_out)
{
    int32_t q[3] = {cs->x, cs->y, cs->z};
    q[k] += s;
    uint32_t bl = ms_bl_sample_local(cs->volume, q[0], q[1], q[2]);
    for (int c = 0; c < 3; c++)
        rgb[c] = (float)((bl >> (8 * c)) & 0xff) / 255.0f;
    if (sky_out)
        *sky_out = (uint8_t)ms_sky_at(cs->volume, q[0], q[1], q[2]);
}

void ms_quad_blocklight(ms_cell_shade_t *cs, const float normal[3], const float vertices[4][3], float rgb_out[4][3],
                        uint8_t sky_out[4])
{
    if (!cs->volume) {
        memset(rgb_out, 0, 4 * sizeof rgb_out[0]);
        if (sky_out)
            memset(sky_out, 0, 4);
        return;
    }
    const _face_frame_t f = _face_frame(normal, vertices[0]);
    const uint32_t plane = k_shade_plane[f.k][f.s > 0];
    if ((cs->packed & plane) != plane)
        _shade_fill_light(cs, plane);
    const int32_t front = 13 + k_shade_grid_stride[f.k] * f.s;
    const int32_t sa = k_shade_grid_stride[f.tan[0]], sb = k_shade_grid_stride[f.tan[1]];
    for (int c = 0; c < 4; c++) {
        const float *vertex = vertices[c];
        const int32_t a = vertex[f.tan[0]] > 0.5f ? sa : -sa, b = vertex[f.tan[1]] > 0.5f ? sb : -sb;
        const uint64_t *p = cs->pack;
        _shade_light_vertex(cs, p[front] + p[front + a] + p[front + b] + p[front + a + b], f.k, f.s, rgb_out[c],
                            sky_out ? &sky_out[c] : nullptr);
    }
}

namespace {

// How a corner's occlusion reads one probe's height h: clamped as it is, as
// 1 - (1 - h), or with the height of the cell above added when h is full.
enum : uint8_t { SHADE_PROBE_CLAMP, SHADE_PROBE_ONE_MINUS, SHADE_PROBE_ADD_ABOVE };

// What one corner of a face reads among the 27 cells: its three occlusion
// probes, whether the cell across the face may lift them, and the four cells
// its light is the mean of.
struct shade_corner_t {
    uint8_t ok; // the corner's level is one the table answers for
    uint8_t probe[3];
    uint8_t mode[3];
    uint8_t lift;
    uint8_t light[4];
};

// The corner (bits x, y, z of code) of a face of frame (axis * 2 + positive
// side), following _shade_ao_filled and ms_quad_blocklight step by step with
// the corner's level (its y) 0 or 1.
constexpr shade_corner_t _shade_corner_make(int32_t frame, int32_t code)
{
    constexpr int32_t tangents[3][2] = {{1, 2}, {0, 2}, {0, 1}};
    constexpr int32_t stride[3] = {1, 9, 3};
    shade_corner_t e = {};
    const int32_t k = frame >> 1, s = frame & 1 ? 1 : -1;
    const int32_t bit[3] = {code & 1, code >> 1 & 1, code >> 2 & 1};
    const int32_t t0 = bit[tangents[k][0]] ? 1 : -1, t1 = bit[tangents[k][1]] ? 1 : -1;
    int32_t p[3][3] = {};
    p[0][k] = p[1][k] = p[2][k] = s;
    p[0][tangents[k][0]] = p[2][tangents[k][0]] = t0;
    p[1][tangents[k][1]] = p[2][tangents[k][1]] = t1;
    const bool high = bit[1] != 0;
    // Faces across y pass "top" false; side faces have it at level 1.
    const bool top = k != 1 && high;
    e.ok = 1;
    for (int i = 0; i < 3; i++) {
        const int32_t o1 = p[i][1], g = 13 + p[i][0] + 3 * p[i][2];
        const bool in_layer = o1 == 0 || (o1 == 1 && !high) || (o1 == -1 && high);
        if (!in_layer) {
            e.probe[i] = (uint8_t)(g + 9 * o1);
            e.mode[i] = SHADE_PROBE_CLAMP;
        } else if (o1 == -1) {
            e.probe[i] = (uint8_t)g;
            e.mode[i] = SHADE_PROBE_ONE_MINUS;
        } else if (o1 == 0 && top) {
            e.probe[i] = (uint8_t)g;
            e.mode[i] = SHADE_PROBE_CLAMP;
        } else {
            // h - level with the level 0; at level 1 the table has no answer.
            e.ok = high ? 0 : e.ok;
            e.probe[i] = (uint8_t)g;
            e.mode[i] = SHADE_PROBE_ADD_ABOVE;
        }
    }
    e.lift = top ? 1 : 0;
    const int32_t front = 13 + stride[k] * s, a = t0 * stride[tangents[k][0]], b = t1 * stride[tangents[k][1]];
    e.light[0] = (uint8_t)front;
    e.light[1] = (uint8_t)(front + a);
    e.light[2] = (uint8_t)(front + b);
    e.light[3] = (uint8_t)(front + a + b);
    return e;
}

struct shade_corner_table_t {
    shade_corner_t at[6][8];
};

constexpr shade_corner_table_t _shade_corner_table()
{
    shade_corner_table_t t = {};
    for (int32_t f = 0; f < 6; f++)
        for (int32_t c = 0; c < 8; c++)
            t.at[f][c] = _shade_corner_make(f, c);
    return t;
}

constexpr shade_corner_table_t k_shade_corners = _shade_corner_table();

} // namespace

bool ms_quad_corner_codes(const float normal[3], const float vertices[4][3], uint8_t *frame, uint8_t codes[4])
{
    const _face_frame_t f = _face_frame(normal, vertices[0]);
    const uint8_t fr = (uint8_t)(f.k * 2 + (f.s > 0));
    for (int c = 0; c < 4; c++) {
        uint32_t code = 0;
        for (int a = 0; a < 3; a++) {
            const float v = vertices[c][a];
            if (v == 1.0f)
                code |= 1u << a;
            else if (v != 0.0f)
                return false;
        }
        if (!k_shade_corners.at[fr][code].ok)
            return false;
        codes[c] = (uint8_t)code;
    }
    *frame = fr;
    return true;
}

// Whether the cell's 27 heights (all read) are each exactly 0 or 1, with the
// mask of the 1s.
static void _shade_binary_of(ms_cell_shade_t *cs)
{
    const uint32_t all = (1u << 27) - 1;
    uint32_t full = 0, zero = 0;
#if defined(__SSE2__)
    // Four at a time, the pad making 28: the compiler leaves the loop below scalar.
    const __m128 one = _mm_set1_ps(1.0f), nil = _mm_setzero_ps();
    for (uint32_t g = 0; g < 28; g += 4) {
        const __m128 v = _mm_loadu_ps(cs->height + g);
        full |= (uint32_t)_mm_movemask_ps(_mm_cmpeq_ps(v, one)) << g;
        zero |= (uint32_t)_mm_movemask_ps(_mm_cmpeq_ps(v, nil)) << g;
    }
#else
    for (uint32_t g = 0; g < 27; g++) {
        full |= (uint32_t)(cs->height[g] == 1.0f) << g;
        zero |= (uint32_t)(cs->height[g] == 0.0f) << g;
    }
#endif
    cs->full = full & all;
    cs->binary = ((full | zero) & all) == all ? 1 : 2;
}

// The same from the brick memo's row masks, the heights left unread; false
// when the 27 cells do not all lie in the memo.
static bool _shade_binary_rows(ms_cell_shade_t *cs)
{
    shade_memo_t *memo = (shade_memo_t *)cs->memo;
    if (!memo)
        return false;
    const uint32_t side = (uint32_t)k_shade_memo_side;
    const uint32_t mx = (uint32_t)(cs->x - 1 - memo->x), my = (uint32_t)(cs->y - 1 - memo->y),
                   mz = (uint32_t)(cs->z - 1 - memo->z);
    if (mx > side - 3 || my > side - 3 || mz > side - 3)
        return false;
    const uint32_t r0 = mz + side * my;
    if (r0 != memo->rows_around) {
        for (uint32_t dy = 0; dy < 3; dy++)
            for (uint32_t dz = 0; dz < 3; dz++) {
                const uint32_t r = r0 + dz + side * dy;
                if (!_shade_memo_row_known(memo, r))
                    _shade_memo_fill_row(memo, r, cs->chunks, cs->m);
            }
        memo->rows_around = r0;
    }
    // Rows r0 + dz + side dy give grid bits 3 dz + 9 dy onwards.
    const uint32_t *f = memo->row_full + r0, *o = memo->row_other + r0;
    const uint32_t other = (o[0] | o[1] | o[2] | o[side] | o[side + 1] | o[side + 2] | o[2 * side] |
                            o[2 * side + 1] | o[2 * side + 2]) >> mx & 7;
    const uint32_t full = (f[0] >> mx & 7) | (f[1] >> mx & 7) << 3 | (f[2] >> mx & 7) << 6 |
                          (f[side] >> mx & 7) << 9 | (f[side + 1] >> mx & 7) << 12 | (f[side + 2] >> mx & 7) << 15 |
                          (f[2 * side] >> mx & 7) << 18 | (f[2 * side + 1] >> mx & 7) << 21 |
                          (f[2 * side + 2] >> mx & 7) << 24;
    cs->full = full;
    cs->binary = other ? 2 : 1;
    return true;
}

// cs->binary and cs->full set, from the memo's rows where it holds the cells.
static inline __attribute__((always_inline)) void _shade_binary_known(ms_cell_shade_t *cs)
{
    if (cs->binary || _shade_binary_rows(cs))
        return;
    _shade_fill_heights(cs);
    _shade_binary_of(cs);
}

// The occlusion of 0, 1, 2 or 3 closed probes, as _shade_ao_curve gives it
// for whole numbers: no part between two points of the curve.
static inline float _shade_ao_closed(uint32_t closed)
{
    return _ao_curve[3 - closed];
}

// The occlusion of the four corners from the heights as they are.
static void _shade_ao_general(const float *h, uint8_t frame, const uint8_t codes[4], float across, int32_t k,
                              float ao_out[4])
{
    for (int c = 0; c < 4; c++) {
        const shade_corner_t &e = k_shade_corners.at[frame][codes[c]];
        float v[3];
        for (int i = 0; i < 3; i++) {
            float x = h[e.probe[i]];
            if (e.mode[i] == SHADE_PROBE_ONE_MINUS)
                x = 1.0f - (1.0f - x);
            else if (e.mode[i] == SHADE_PROBE_ADD_ABOVE && x >= 0.9999f)
                x += h[e.probe[i] + 9];
            v[i] = _clamp01(x);
        }
        if (e.lift)
            _shade_lift_face_neighbour(v, across, k);
        ao_out[c] = _shade_ao_curve(v[0], v[1], v[2]);
    }
}

// The closed probe count of a corner when every height is 0 or 1, by whether
// the face is across x (ys 0) or not, whether the corner may be lifted, and
// its probes' and the cell across's fullness (bit 0..2 the probes, bit 3 the
// cell across): the steps of ms_quad_shade_corners, done once here.
struct shade_ao_binary_t {
    uint8_t closed[2][2][16];
};
static constexpr shade_ao_binary_t _shade_ao_binary_make()
{
    shade_ao_binary_t t = {};
    for (int ys = 0; ys < 2; ys++)
        for (int lift = 0; lift < 2; lift++)
            for (uint32_t bits = 0; bits < 16; bits++) {
                const int other = 1 - ys;
                uint32_t v[3] = {bits & 1, bits >> 1 & 1, bits >> 2 & 1};
                const uint32_t across_full = bits >> 3 & 1;
                if (lift && across_full > v[ys]) {
                    v[ys] = 1;
                    const uint32_t swap = v[other];
                    v[other] = v[2];
                    v[2] = swap;
                }
                t.closed[ys][lift][bits] = (uint8_t)(v[0] + v[1] + (v[2] >= (v[0] & v[1]) ? v[2] : v[0] & v[1]));
            }
    return t;
}
static constexpr shade_ao_binary_t k_shade_ao_binary = _shade_ao_binary_make();

// The closed probe count of a corner when every height is 0 or 1, by face
// frame, corner code and the fullness of the nine cells in front of the face
// (bit a + 3 b, a and b their steps along the face's tangents as
// _shade_plane_bits orders them): the steps above, read from one table.
struct shade_ao_plane_t {
    uint8_t closed[6][8][512];
};
static constexpr int32_t _shade_plane_local(int32_t k, uint32_t g)
{
    const int32_t dx = (int32_t)(g % 3), dy = (int32_t)(g / 9), dz = (int32_t)(g / 3 % 3);
    return k == 0 ? dz + 3 * dy : k == 1 ? dx + 3 * dz : dx + 3 * dy;
}
static constexpr shade_ao_plane_t _shade_ao_plane_make()
{
    constexpr int32_t stride[3] = {1, 9, 3};
    shade_ao_plane_t t = {};
    for (int32_t f = 0; f < 6; f++) {
        const int32_t k = f >> 1, s = f & 1 ? 1 : -1;
        const int32_t across = _shade_plane_local(k, (uint32_t)(13 + stride[k] * s));
        for (int32_t c = 0; c < 8; c++) {
            const shade_corner_t &e = k_shade_corners.at[f][c];
            int32_t at[3] = {};
            for (int i = 0; i < 3; i++)
                at[i] = _shade_plane_local(k, e.probe[i]);
            for (uint32_t p = 0; p < 512; p++) {
                const uint32_t bits = (p >> at[0] & 1) | (p >> at[1] & 1) << 1 | (p >> at[2] & 1) << 2 |
                                      (p >> across & 1) << 3;
                t.closed[f][c][p] = k_shade_ao_binary.closed[k == 0 ? 0 : 1][e.lift][bits];
            }
        }
    }
    return t;
}
static constexpr shade_ao_plane_t k_shade_ao_plane = _shade_ao_plane_make();

// The fullness of the nine cells in front of a face across axis k on side s,
// ordered as k_shade_ao_plane reads it.
static inline uint32_t _shade_plane_bits(uint32_t full, int32_t k, int32_t s)
{
    if (k == 1)
        return full >> (9 * (s + 1)) & 511;
    if (k == 2) {
        const uint32_t t = full >> (3 * (s + 1));
        return (t & 7) | (t >> 9 & 7) << 3 | (t >> 18 & 7) << 6;
    }
    // Across x the nine lie three apart.
    const uint32_t t = full >> (s + 1);
    uint32_t p = 0;
    for (uint32_t i = 0; i < 9; i++)
        p |= (t >> (3 * i) & 1) << i;
    return p;
}

// The light of the four corners.
static void _shade_corners_light(ms_cell_shade_t *cs, int32_t k, int32_t s, uint8_t frame, const uint8_t codes[4],
                                 float rgb_out[4][3], uint8_t sky_out[4])
{
    if (!cs->volume) {
        memset(rgb_out, 0, 4 * sizeof rgb_out[0]);
        if (sky_out)
            memset(sky_out, 0, 4);
        return;
    }
    const uint32_t plane = k_shade_plane[k][s > 0];
    if ((cs->packed & plane) != plane)
        _shade_fill_light(cs, plane);
    const uint64_t *p = cs->pack;
    for (int c = 0; c < 4; c++) {
        const uint8_t *g = k_shade_corners.at[frame][codes[c]].light;
        _shade_light_vertex(cs, p[g[0]] + p[g[1]] + p[g[2]] + p[g[3]], k, s, rgb_out[c], sky_out ? &sky_out[c] : nullptr);
    }
}

bool ms_cell_shade_binary(ms_cell_shade_t *cs, uint32_t *full)
{
    _shade_binary_known(cs);
    *full = cs->full;
    return cs->binary == 1;
}

void ms_quad_shade_corners(ms_cell_shade_t *cs, uint8_t frame, const uint8_t codes[4], float ao_out[4],
                           float rgb_out[4][3], uint8_t sky_out[4])
{
    _shade_binary_known(cs);
    const int32_t k = frame >> 1, s = frame & 1 ? 1 : -1;
    if (cs->binary == 1) {
        // Every probe reads as its own 0 or 1 whatever its mode: one minus
        // one minus h is h, and a full probe with the cell above added
        // clamps back to 1.
        // A full probe lifted by the cell across counts as closed, and the
        // probes then trade places: all settled in k_shade_ao_binary, and
        // by the nine cells in front of the face in k_shade_ao_plane.
        const uint32_t plane = _shade_plane_bits(cs->full, k, s);
        const uint8_t(*closed)[512] = k_shade_ao_plane.closed[frame];
        for (int c = 0; c < 4; c++)
            ao_out[c] = _shade_ao_closed(closed[codes[c]][plane]);
    } else {
        _shade_fill_heights(cs);
        const float *h = cs->height;
        _shade_ao_general(h, frame, codes, h[13 + k_shade_grid_stride[k] * s], k, ao_out);
    }
    _shade_corners_light(cs, k, s, frame, codes, rgb_out, sky_out);
}
