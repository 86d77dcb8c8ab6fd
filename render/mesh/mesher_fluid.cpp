// Mesher fluid: liquid cells, flooded cells and liquid bands.
#include "render/mesh/mesher_fluid.h"

#include <cmath>
#include <cstring>

#include "render/mesh/mesher_gas.h"
#include "render/mesh/mesher_light.h"
#include "render/mesh/model_bake.h"
#include "world/chunk.h"

// Turns liquid in a cell, and flat bands of liquid or gas within one, into quads appended to a
// mesh stream. A whole cell of liquid goes through ms_emit_fluid_cell, which slopes the surface by
// averaging the levels of surrounding columns. A band between two heights goes through
// ms_emit_band_layer, which keeps it flat and cuts its sides against matching matter next door.
// Both drop faces hidden by solids, and both take heights as fractions of a cell. _fluid_body_at
// answers how high a given liquid stands in a cell, be it the cell's own matter, a stacked run or
// flooding from neighbours. Column levels are kept per thread between calls, so cells walked layer
// by layer within a brick reuse them.
static const int32_t k_face_dir[6][3] = {{0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}};
// Corners 0 and 1 of each side face lie at the bottom and 2 and 3 at the top, matching
// k_corner_uv, where v is 1 at the bottom. Reordering one table means reordering the other.
static const uint8_t k_face_corners[6][4][3] = {
    {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}}, {{0, 1, 1}, {1, 1, 1}, {1, 1, 0}, {0, 1, 0}},
    {{1, 0, 0}, {0, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}},
    {{0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {0, 1, 0}}, {{1, 0, 1}, {1, 0, 0}, {1, 1, 0}, {1, 1, 1}},
};
static const float k_corner_uv[4][2] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};

// Zero stands for a full cell, not an empty one: 0 gives 1.0, 128 gives 0.5 and 255 gives about
// 0.996.
static float _amount_level(uint32_t amount)
{
    return amount ? (float)amount / 256.0f : 1.0f;
}

static float _word_level(uint64_t w)
{
    return _amount_level((uint32_t)(w >> BLOCK_WORD_FILL_SHIFT) & 0xff);
}

// A nonzero shape decides alone, and the block's own flag is then not consulted. Ids or shapes
// beyond the model tables count as not floodable.
bool ms_cell_floodable(uint64_t word, const ms_models_t *m)
{
    uint16_t id = block_word_id(word);
    if (!id || block_word_phase(word) != CHUNK_PHASE_SOLID)
        return false;
    uint8_t shape = block_word_shape(word);
    if (shape)
        return shape < m->shape_count && m->shapes[shape].floodable;
    return id < m->block_count && m->blocks[id].floodable;
}

// Picks the liquid that floods a cell from the one above and the four beside it; the cell below is
// never asked. The highest level wins: with 0.5 at -x and 0.75 at +x, the +x liquid is taken. When
// nothing floods, found is set to 0 but block and level are left untouched, so callers must test
// the result first.
bool ms_flood_fake(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, uint16_t *block, uint8_t *found,
                   float *level)
{
    static const int32_t off[5][3] = {{0, 1, 0}, {-1, 0, 0}, {1, 0, 0}, {0, 0, -1}, {0, 0, 1}};
    bool any = false;
    float best = 0.0f;
    uint16_t best_block = 0;
    for (int i = 0; i < 5; i++) {
        uint32_t cell = 0;
        const chunk_t *chunk = ms_chunk_of(chunks, x + off[i][0], y + off[i][1], z + off[i][2], &cell);
        if (!chunk)
            continue;
        uint64_t w = ck_block_word(chunk, cell);
        // Only liquid floods: a gas beside the cell (the air above it) is no
        // body of liquid and would otherwise win with its full level.
        if (!block_word_id(w) || block_word_phase(w) != CHUNK_PHASE_LIQUID)
            continue;
        // Liquid above counts as full whatever its fill. As it is read first and only a strictly
        // higher level replaces it, no side can displace it.
        float l = i == 0 ? 1.0f : _word_level(w);
        if (!any || l > best) {
            any = true;
            best = l;
            best_block = block_word_id(w);
        }
    }
    if (found)
        *found = any ? 1 : 0;
    if (!any)
        return false;
    if (block)
        *block = best_block;
    if (level)
        *level = best;
    return true;
}

// Returns the level at which block stands in the cell, or -1 for none. Levels found are always
// above 0, so callers test for >= 0. Three sources are tried in order: the cell's own word, its
// stacked runs, then flooding. missing, when given, tells an unloaded chunk apart from a cell
// without the liquid.
float _fluid_body_at(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, uint16_t block, uint8_t *missing,
                     const ms_models_t *m)
{
    uint32_t cell = 0;
    const chunk_t *chunk = ms_chunk_of(chunks, x, y, z, &cell);
    if (missing)
        *missing = chunk ? 0 : 1;
    if (!chunk)
        return -1.0f;
    const chunk_cell_desc_t *entry = ck_cell_desc_at(chunk, cell);
    uint64_t w = entry->word;
    // Any phase but solid passes here, whereas the stacked runs below must be liquid.
    if (block_word_id(w) == block && block_word_phase(w) != CHUNK_PHASE_SOLID)
        return _word_level(w);
    if ((block_word_orientation(w) & 3) == 0 && entry->strata_count) {
        float solid = ms_entry_height(entry, m, true);
        float o = _word_level(w);
        for (uint32_t i = 0; i < entry->strata_count && i < CHUNK_STRATA_MAX; i++) {
            const chunk_stratum_t *run = &entry->strata[i];
            float level = ms_run_level(run->top);
            // o is the highest top so far, hence the floor of this run. The run counts only if it
            // has thickness and starts no higher than the solid height: over a word filled to 0.5
            // with solid height 0.5, a run topping at 0.75 returns 0.75.
            if (run->block == block && run->phase == CHUNK_PHASE_LIQUID && level > o && o <= solid + 0.0001f)
                return level;
            o = fmaxf(o, level);
        }
    }
    if (ms_cell_floodable(w, m)) {
        // The flooding liquid is chosen without regard to block, so a cell flooded by another
        // liquid still gives -1.
        uint16_t b = 0;
        float level = 0.0f;
        if (ms_flood_fake(chunks, x, y, z, &b, nullptr, &level) && b == block)
            return level;
    }
    return -1.0f;
}

// Tells whether a solid neighbour hides the face of a liquid spanning bottom to top. Full height
// is not enough: the solid must be of the same block or an opaque full cube, so liquid stays
// visible through a see-through one.
bool ms_hides_fluid_at(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, uint16_t block, int32_t face,
                       float bottom, float top, const ms_models_t *m)
{
    // Top and bottom faces can be hidden only where they touch the cell boundary. A fill of 255
    // (about 0.996) is below the limit, so its surface is kept under a solid ceiling.
    if ((face == 1 && top < 0.9999f) || (face == 0 && bottom > 0.0001f))
        return false;
    if (!ms_full_solid_at(chunks, x, y, z, m))
        return false;
    uint32_t cell = 0;
    const chunk_t *chunk = ms_chunk_of(chunks, x, y, z, &cell);
    if (!chunk)
        return true;
    uint64_t w = ck_block_word(chunk, cell);
    return block_word_id(w) == block || ms_opaque_full_cube(w, m);
}

// An unloaded neighbour counts as covering the full height.
float ms_fluid_cover_height(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, uint16_t block,
                            const ms_models_t *m)
{
    uint32_t cell = 0;
    const chunk_t *chunk = ms_chunk_of(chunks, x, y, z, &cell);
    if (!chunk)
        return 1.0f;
    const chunk_cell_desc_t *entry = ck_cell_desc_at(chunk, cell);
    return ms_entry_height(entry, m, block_word_id(entry->word) == block);
}

// Builds one face. Upper vertices take their height from corners, indexed 2 * x + z, and lower
// ones from bottom, so the top face ignores bottom and the bottom face ignores corners.
bool _fluid_quad(mesh_stream_t *stream, int32_t x, int32_t y, int32_t z, int32_t face, float bottom,
                 const float corners[4], uint32_t layer, uint32_t emissive, uint32_t motion, uint32_t light,
                 uint32_t material, bool surface)
{
    block_vertex_t v[4];
    // Clears whatever vertex fields the loop does not set, so no indeterminate bytes reach the
    // stream.
    memset(v, 0, sizeof v);
    // The light and normal are the face's, the same at its four corners.
    float rgb[3], normal[3];
    for (int ch = 0; ch < 3; ch++) {
        rgb[ch] = (float)((light >> (8 * ch)) & 0xff) / 255.0f;
        normal[ch] = (float)k_face_dir[face][ch];
    }
    for (int c = 0; c < 4; c++) {
        const uint8_t *k = k_face_corners[face][c];
        block_vertex_t *o = &v[c];
        float h = k[1] ? corners[2 * k[0] + k[2]] : bottom;
        o->pos[0] = (float)(x + k[0]);
        o->pos[1] = (float)y + h;
        o->pos[2] = (float)(z + k[2]);
        o->uv[0] = k_corner_uv[c][0];
        o->uv[1] = k_corner_uv[c][1];
        memcpy(o->normal, normal, sizeof normal);
        o->shade = 1.0f;
        o->layer = layer;
        o->emissive = emissive;
        o->motion = motion;
        memcpy(o->light, rgb, sizeof rgb);
        // The top byte of light replaces the top byte of material; its lower three bytes have
        // already become the colour. The mask also drops material bits 9 to 11 and 20 to 23, so
        // callers cannot pass anything through them.
        o->material = (light & 0xff000000u) | (material & 0x000ff1ffu);
        if (surface && k[1])
            o->material |= 1u << BV_MAT_FREE_SURFACE_BIT;
    }
    static const float flat[4] = {1, 1, 1, 1};
    return ms_quad_push(stream, v, flat);
}

// The column levels (1 under more of the liquid) around one layer of a
// brick, x and z from one before the brick to one past it: a surface cell
// shares each of its nine columns with up to eight others. Good for one
// brick (the height memo's epoch), one layer and one liquid.
struct fluid_columns_t {
    uint32_t epoch;
    int32_t bx, y, bz;
    uint16_t block;
    // Needed beside column because -1, no liquid, is itself a stored result.
    uint32_t known[18]; // bit gx of row gz
    float column[18][18];
};
// One per thread, so meshing workers need no lock. Its epoch starts at 0, a value that is never
// looked up, so the first use always resets it.
static thread_local fluid_columns_t t_fluid_columns;

static float _fluid_column(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, uint16_t block,
                           const ms_models_t *m)
{
    float l = _fluid_body_at(chunks, x, y, z, block, nullptr, m);
    if (l >= 0.0f && _fluid_body_at(chunks, x, y + 1, z, block, nullptr, m) >= 0.0f)
        l = 1.0f;
    return l;
}

// Emits the visible faces of a cell holding liquid up to amount. It returns false as soon as a
// quad cannot be pushed, leaving the faces already pushed in the stream.
bool ms_emit_fluid_cell(mesh_stream_t *stream, const ms_emit_ctx_t *ctx, int32_t x, int32_t y, int32_t z,
                        uint16_t block, uint8_t amount, uint32_t layer, uint32_t emissive, uint32_t motion,
                        uint32_t material, bool no_top)
{
    chunk_t *const *chunks = ctx->chunks;
    const ms_models_t *m = &ctx->models;
    float o = _amount_level(amount);
    float corners[4];
    bool surface;
    uint8_t missing = 0;
    // The body above, asked again for the top face.
    const float above = _fluid_body_at(chunks, x, y + 1, z, block, &missing, m);
    if (above >= 0.0f && !missing) {
        o = 1.0f;
        corners[0] = corners[1] = corners[2] = corners[3] = 1.0f;
        surface = false;
    } else {
        // Each of the 3 x 3 columns around the cell is shared by up to four
        // corners: its level (1 under more of the liquid) is read once, and
        // kept for the other cells of the brick's layer.
        float column[3][3];
        fluid_columns_t *memo = &t_fluid_columns;
        const uint32_t epoch = ms_height_memo_epoch(chunks, m);
        // Only cells of the centre chunk use the memo, and an epoch of 0 turns it off; otherwise
        // the columns are read directly with the same result.
        if (epoch && x >= 0 && z >= 0 && x < 64 && z < 64) {
            // The origin lies one cell before the brick, so gx and gz run from 0 to 17. For x =
            // 31, bx is 15 and the columns 30 to 32 land at gx 15 to 17.
            const int32_t bx = (x & ~15) - 1, bz = (z & ~15) - 1;
            if (memo->epoch != epoch || memo->bx != bx || memo->y != y || memo->bz != bz || memo->block != block) {
                memo->epoch = epoch;
                memo->bx = bx;
                memo->y = y;
                memo->bz = bz;
                memo->block = block;
                memset(memo->known, 0, sizeof memo->known);
            }
            for (int i = 0; i < 3; i++)
                for (int j = 0; j < 3; j++) {
                    const int32_t cx = x + i - 1, cz = z + j - 1, gx = cx - bx, gz = cz - bz;
                    if (!(memo->known[gz] >> gx & 1)) {
                        memo->column[gz][gx] = _fluid_column(chunks, cx, y, cz, block, m);
                        memo->known[gz] |= 1u << gx;
                    }
                    column[i][j] = memo->column[gz][gx];
                }
        } else {
            for (int i = 0; i < 3; i++)
                for (int j = 0; j < 3; j++)
                    column[i][j] = _fluid_column(chunks, x + i - 1, y, z + j - 1, block, m);
        }
        // Each corner averages the four columns meeting there, skipping those without the liquid:
        // 0.5, 0.75, 1 and none give 0.75. Neighbouring cells with open surfaces average the same
        // columns, so their shared edge meets.
        for (int fx = 0; fx < 2; fx++) {
            for (int fz = 0; fz < 2; fz++) {
                float sum = 0.0f;
                int n = 0;
                for (int i = 0; i < 2; i++) {
                    for (int j = 0; j < 2; j++) {
                        float l = column[fx + i][fz + j];
                        if (l < 0.0f)
                            continue;
                        sum += l;
                        n++;
                    }
                }
                corners[2 * fx + fz] = n ? sum / (float)n : o;
            }
        }
        surface = true;
    }
    for (int face = 0; face < 6; face++) {
        int32_t nx = x + k_face_dir[face][0], ny = y + k_face_dir[face][1], nz = z + k_face_dir[face][2];
        uint32_t cell = 0;
        const chunk_t *near = ms_chunk_of(chunks, nx, ny, nz, &cell);
        // Without a loaded neighbour the face is left out, so no wall of liquid stands at the edge
        // of the loaded world.
        if (!near || (no_top && face == 1))
            continue;
        // The same matter, not solid, beside the cell: the tests below find it
        // no cover and a body of its level, which hides the face above and
        // below, and at the sides when it stands as high as the cell.
        uint64_t nw = ck_block_word(near, cell);
        if (block_word_id(nw) == block && block_word_phase(nw) != CHUNK_PHASE_SOLID &&
            (face < 2 || o <= _word_level(nw)))
            continue;
        if (ms_hides_fluid_at(chunks, nx, ny, nz, block, face, 0.0f, o, m))
            continue;
        float cover = ms_fluid_cover_height(chunks, nx, ny, nz, block, m);
        float a = 0.0f;
        if (face < 2) {
            if (face == 1 && o >= 0.9999f && cover > 0.0001f)
                continue;
            if ((face == 1 ? above : _fluid_body_at(chunks, nx, ny, nz, block, nullptr, m)) >= 0.0f)
                continue;
        } else {
            // A side face starts above whatever covers it next door. With o at 0.75, a cover of
            // 0.25 and the same liquid at 0.5, it starts at 0.5; if that liquid continues upwards
            // or reaches o, the face is dropped.
            a = fmaxf(cover, 0.0f);
            if (a >= o - 0.0001f)
                continue;
            float l = _fluid_body_at(chunks, nx, ny, nz, block, nullptr, m);
            if (l >= 0.0f) {
                if (_fluid_body_at(chunks, nx, ny + 1, nz, block, nullptr, m) >= 0.0f || o <= l)
                    continue;
                a = fmaxf(a, l);
            }
        }
        uint32_t light = ms_band_face_light(ctx->light, x, y, z, face, a, o);
        if (!_fluid_quad(stream, x, y, z, face, a, corners, layer, emissive, motion, light, material, surface))
            return false;
    }
    return true;
}

// Gives one span enclosing all of the cell's matter of this block and phase, each run starting
// where the previous one ends. Other matter between two matching runs falls inside the span.
// bottom and top are written only on success.
bool _cell_run_band(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, uint16_t block, uint8_t phase,
                    float *bottom, float *top)
{
    uint32_t cell = 0;
    const chunk_t *chunk = ms_chunk_of(chunks, x, y, z, &cell);
    if (!chunk)
        return false;
    const chunk_cell_desc_t *entry = ck_cell_desc_at(chunk, cell);
    uint64_t w = entry->word;
    if (!w)
        return false;
    bool found = false;
    float b = 0.0f, t = 0.0f;
    if (block_word_id(w) == block && block_word_phase(w) == phase) {
        found = true;
        t = _word_level(w);
    }
    float below = _word_level(w);
    for (uint32_t i = 0; i < entry->strata_count && i < CHUNK_STRATA_MAX; i++) {
        const chunk_stratum_t *run = &entry->strata[i];
        float level = ms_run_level(run->top);
        if (run->block == block && run->phase == phase && level > below) {
            b = found ? fminf(b, below) : below;
            t = found ? fmaxf(t, level) : level;
            found = true;
        }
        below = level;
    }
    if (found) {
        *bottom = b;
        *top = t;
    }
    return found;
}

// Returns whether a band's face is to be drawn and which part of it remains beside matching
// matter. For a side spanning 0.25 to 0.75, a neighbour at 0 to 0.5 leaves 0.5 to 0.75, and one at
// 0.5 to 1 leaves 0.25 to 0.5.
bool ms_layer_seam(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, int32_t face, uint16_t block,
                   uint8_t phase, float bottom, float top, float *face_bottom, float *face_top)
{
    *face_bottom = bottom;
    *face_top = top;
    float eb = 0.0f, et = 0.0f;
    if (!_cell_run_band(chunks, x + k_face_dir[face][0], y + k_face_dir[face][1], z + k_face_dir[face][2], block,
                        phase, &eb, &et))
        return true;
    // Bands join vertically only if both touch the shared boundary; otherwise there is a gap and
    // the face is drawn.
    if (face == 1)
        return top >= 0.9999f ? eb > 0.0001f : true;
    if (face == 0)
        return bottom <= 0.0001f ? et < 0.9999f : true;
    float b = bottom, t = top;
    if (eb <= b + 0.0001f) {
        if (et >= t - 0.0001f)
            return false;
        if (et > b + 0.0001f) {
            *face_bottom = et;
            return t > et + 0.0001f;
        }
        return t > b + 0.0001f;
    }
    if (et >= t - 0.0001f && eb < t - 0.0001f) {
        *face_top = eb;
        return eb > b + 0.0001f;
    }
    // The neighbour's band lies strictly inside this one or wholly above it. One quad cannot leave
    // out a middle part, so the whole face is drawn.
    return t > b + 0.0001f;
}

// Emits one flat band, with no averaging of neighbouring levels. no_bottom and no_top let the
// caller leave out those faces; for liquid, no_top also keeps the free-surface bit off the side
// faces.
bool ms_emit_band_layer(mesh_stream_t *stream, const ms_emit_ctx_t *ctx, int32_t x, int32_t y, int32_t z,
                        uint16_t block, uint8_t phase, uint32_t layer, uint32_t emissive, uint32_t motion,
                        float bottom, float top, bool no_bottom, bool no_top, uint32_t material, bool gas)
{
    chunk_t *const *chunks = ctx->chunks;
    const ms_models_t *m = &ctx->models;
    for (int face = 0; face < 6; face++) {
        if ((face == 0 && no_bottom) || (face == 1 && no_top))
            continue;
        int32_t nx = x + k_face_dir[face][0], ny = y + k_face_dir[face][1], nz = z + k_face_dir[face][2];
        // Sides always touch the neighbouring cell, but a top or bottom inside the cell does not,
        // so a solid there must not hide it.
        bool boundary = face >= 2 || (face == 0 && bottom <= 0.0001f) || (face == 1 && top >= 0.9999f);
        if (boundary && ms_full_solid_at(chunks, nx, ny, nz, m)) {
            uint32_t cell = 0;
            const chunk_t *chunk = ms_chunk_of(chunks, nx, ny, nz, &cell);
            uint64_t w = chunk ? ck_block_word(chunk, cell) : 0;
            if (!chunk || block_word_id(w) == block || ms_opaque_full_cube(w, m))
                continue;
        }
        float fb = bottom, ft = top;
        if (!ms_layer_seam(chunks, x, y, z, face, block, phase, bottom, top, &fb, &ft))
            continue;
        uint32_t light = ms_band_face_light(ctx->light, x, y, z, face, fb, ft);
        if (gas) {
            if (!ms_gas_quad(stream, x, y, z, face, fb, ft, layer, emissive, motion, light, material, nullptr, 0))
                return false;
            continue;
        }
        const float corners[4] = {ft, ft, ft, ft};
        if (!_fluid_quad(stream, x, y, z, face, fb, corners, layer, emissive, motion, light, material, !no_top))
            return false;
    }
    return true;
}
