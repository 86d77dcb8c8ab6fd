// Mesher solid: solid layers, stacked runs, shapes and moving cells.
#include "render/mesh/mesher_solid.h"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "engine/orient.h"
#include "render/mesh/mesher_fluid.h"
#include "render/mesh/mesher_light.h"
#include "render/mesh/model_bake.h"
#include "world/chunk.h"

// Turns the solid matter of a cell into quads appended to mesh streams, and packs the material and
// motion words those quads carry. A stack of runs is split into layers, each sent to its
// material's stream; a solid layer then takes either a table-driven path, when nothing cuts or
// turns its faces, or a general loop that clips them against neighbours, while shape models have a
// simpler loop of their own. The motion and signal contexts and the kept tables are per thread, so
// contexts must be set on the thread that emits. Motion baking runs after a cell's emission, over
// the vertices just appended. Emitters answer false only when a stream cannot grow.
thread_local ms_motion_ctx_t t_motion = {};
thread_local ms_signal_ctx_t t_signal = {};

// Indexed by a quad's cull value: down, up, -z, +z, -x, +x. This is not the frame numbering of the
// shade tables (axis * 2 + positive side), where 0 is -x, so the two must not be mixed.
static const int8_t k_dirs[6][3] = {{0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}};

// The map holds three entries per block, one per phase: block 5 in phase 1 reads entry 16. A NULL
// map, a phase above 2 or an entry past the last material gives 0, so the result can index an
// array of MESH_MATERIALS streams. The block itself is not checked against the map's size.
int32_t ms_material_of(const uint16_t *map, uint16_t block, uint8_t phase)
{
    if (!map || phase > 2)
        return 0;
    uint16_t v = map[(uint32_t)block * 3 + phase];
    return v < MESH_MATERIALS ? (int32_t)v : 0;
}

// The material of a block read from a neighbour's word: ids past the model
// table (which the map covers) read as material 0.
static int32_t _material(const ms_models_t *m, const uint16_t *map, uint16_t block, uint8_t phase)
{
    return block < m->block_count ? ms_material_of(map, block, phase) : 0;
}

// An id past the model table counts as not displacing, to match the material 0 such an id gets.
static bool _displaces(const ms_models_t *m, uint16_t block)
{
    return block < m->block_count && m->blocks[block].displaces;
}

// Keeps the face only between two different materials of which at least one displaces.
// _hides_between is the exact opposite test for two runs of one cell.
bool ms_motion_keeps_face(const ms_models_t *models, const uint16_t *material_map, int32_t material_index,
                          bool displaces, uint16_t other_block, uint8_t other_phase)
{
    if (_material(models, material_map, other_block, other_phase) == material_index)
        return false;
    return displaces || _displaces(models, other_block);
}

// Binary search, so the cells must be in ascending order of their cell index. An index not in the
// list gives NULL, as does a NULL list.
const ms_moving_cell_t *ms_motion_find(const ms_moving_cell_t *cells, uint32_t count, uint32_t cell)
{
    if (!cells)
        return nullptr;
    const ms_moving_cell_t *at = ms_cell_lower_bound(cells, cells + count, cell);
    return at != cells + count && at->cell == cell ? at : nullptr;
}

// Known without reading the neighbour: nothing moves and nothing displaces.
static inline bool _faces_fixed(bool displaces)
{
    // When this holds, _motion_keeps_face_at could only answer false, so callers skip it and the
    // read of the neighbour's entry. A single moving cell in the list is enough to turn the
    // shortcut off.
    return t_motion.none_displace && !t_motion.count && !t_motion.in_motion && !displaces;
}

// Asked once a neighbour has been found to cover a face: true means the face is drawn all the
// same. An absent chunk answers false, which leaves the face hidden, since its height counts as 1.
bool _motion_keeps_face_at(const ms_emit_ctx_t *ctx, int32_t x, int32_t y, int32_t z, int32_t material_index,
                           bool displaces)
{
    uint32_t cell = 0;
    const chunk_t *chunk = ms_chunk_of(ctx->chunks, x, y, z, &cell);
    if (!chunk)
        return false;
    if (t_motion.in_motion)
        return true;
    // The list of moving cells holds indices local to the centre chunk. Without this range test a
    // cell at x = 64, whose local x is 0, would match an entry for the centre's own x = 0.
    if (x >= 0 && y >= 0 && z >= 0 && x < 64 && y < 64 && z < 64) {
        const ms_moving_cell_t *e = ms_motion_find(t_motion.cells, t_motion.count, cell);
        if (e && e->kind == 1)
            return true;
    }
    const chunk_cell_desc_t *entry = ck_cell_desc_at(chunk, cell);
    uint64_t w = entry->word;
    uint16_t id = block_word_id(w);
    // A cell with a shape looks its material up under phase 0, whatever the phase bits of its word
    // say.
    uint8_t phase = block_word_shape(w) ? 0 : block_word_phase(w);
    const uint16_t *map = ctx->material_map;
    // Displacement first: it is rare, and without it the materials do not matter.
    if ((displaces || _displaces(&ctx->models, id)) && _material(&ctx->models, map, id, phase) != material_index)
        return true;
    // One displacing run of another material is enough to keep the face, even when the cell's own
    // block does not ask for it.
    for (uint32_t i = 0; i < entry->strata_count && i < CHUNK_STRATA_MAX; i++) {
        const chunk_stratum_t *run = &entry->strata[i];
        if ((displaces || _displaces(&ctx->models, run->block)) &&
            _material(&ctx->models, map, run->block, run->phase) != material_index)
            return true;
    }
    return false;
}

// The material word with the tint bits a quad's tint index asks for.
static uint32_t _quad_material(uint32_t material, const model_quad_t *q)
{
    // A positive tint index replaces the cell's tint with the quad's palette and a negative one
    // clears it; 0 leaves the tint the cell's word came with.
    if (q->tint > 0)
        material = bv_field_set(material, BV_MAT_TINT_SHIFT, BV_MAT_TINT_MASK, q->palette);
    else if (q->tint < 0)
        material = bv_field_set(material, BV_MAT_TINT_SHIFT, BV_MAT_TINT_MASK, 0);
    if (!q->shade)
        material |= 1u << BV_MAT_UNSHADED_BIT;
    return material;
}

// The mask keeps a wide paint value from spilling into the three flag bits. ms_cell_motion_bake
// may later overwrite everything here but the paint.
static uint32_t _quad_motion(const model_quad_t *q, uint32_t paint)
{
    return (uint32_t)(q->rotor_side ? 1u : 0u) << BV_MOTION_ROTOR_SIDE_BIT |
           (uint32_t)(q->fixed ? 1u : 0u) << BV_MOTION_FIXED_BIT | (uint32_t)(q->scroll ? 1u : 0u) << BV_MOTION_SCROLL_BIT |
           (paint & BV_MOTION_PAINT_MASK);
}

// The corner codes of a whole face of an unturned layer filling the cell
// depend on its quad alone, and a brick draws a few models' quads over and
// over: they are kept per quad while the brick's height memo (epoch, not 0)
// lasts, the model tables holding still meanwhile.
struct solid_codes_slot_t {
    const model_quad_t *q;
    uint32_t epoch;
    uint8_t ok, frame, codes[4];
};
static thread_local solid_codes_slot_t t_solid_codes[64];

// The codes are looked up by quad alone, so the caller must first make sure that the layer is
// unturned and runs from 0 to 1; otherwise the corners in ps would differ from those the slot was
// filled with.
static bool _solid_corner_codes(const model_quad_t *q, uint32_t epoch, const float normal[3], const float ps[4][3],
                                uint8_t *frame, uint8_t codes[4])
{
    // Without an epoch nothing limits how long a slot stays valid, so the codes are worked out
    // anew and not kept.
    if (!epoch)
        return ms_quad_corner_codes(normal, ps, frame, codes);
    // Each quad has one possible slot; two quads 64 places apart in an array share it and simply
    // replace each other.
    solid_codes_slot_t *slot = &t_solid_codes[(uintptr_t)q / sizeof *q % 64];
    // The epoch is compared as well as the address, because a later brick may find another quad at
    // the same address.
    if (slot->q != q || slot->epoch != epoch) {
        slot->q = q;
        slot->epoch = epoch;
        // A refusal is kept too, so a quad whose corners are not cell corners is tested once per
        // slot fill and not at every cell.
        slot->ok = ms_quad_corner_codes(normal, ps, &slot->frame, slot->codes);
    }
    if (!slot->ok)
        return false;
    *frame = slot->frame;
    memcpy(codes, slot->codes, sizeof slot->codes);
    return true;
}

// What a quad of an unturned layer filling the cell draws whatever the cell:
// its corners and texture rows as the general path computes them with the
// layer from 0 to 1, the grid cell that hides it and its corner codes. Kept
// per model while the brick's height memo (epoch) lasts, as the codes above.
#define SOLID_PLAIN_QUADS 8
// Grid cells use bits 0 to 26 of the mask, so the top and bottom flags take the next two and one
// AND tests all reasons for hiding.
#define SOLID_PLAIN_TOP (1u << 27)
#define SOLID_PLAIN_BOTTOM (1u << 28)
struct solid_plain_quad_t {
    float ps[4][3];
    float v[4];
    uint32_t motion; // without the paint
    uint8_t coded, frame, codes[4];
    // The four vertices with what the cell does not change (pos relative to
    // the cell, uv, normal, layer): copied, then the rest written.
    block_vertex_t corner[4];
};
struct solid_plain_t {
    const model_baked_t *model;
    uint32_t epoch;
    // Quad qi is hidden when hide[qi] meets the cell's mask: bit g for the
    // grid cell that hides it, SOLID_PLAIN_TOP / _BOTTOM for a hidden top or
    // bottom. Side by side, so that all are tested at once.
    uint32_t hide[SOLID_PLAIN_QUADS];
    // The vector test in _emit_plain_layer loads hide four at a time over its whole length, so
    // SOLID_PLAIN_QUADS must stay a multiple of 4.
    solid_plain_quad_t quads[SOLID_PLAIN_QUADS];
};
static thread_local solid_plain_t t_solid_plain[16];

// The model must have at most SOLID_PLAIN_QUADS quads; the caller checks this. The table returned
// lasts until another model that maps to the same slot is asked for on this thread.
static const solid_plain_t *_solid_plain_of(const model_baked_t *model, uint32_t epoch)
{
    solid_plain_t *t = &t_solid_plain[(uintptr_t)model / sizeof *model % 16];
    if (t->model == model && t->epoch == epoch)
        return t;
    const float b = 0.0f, top = 1.0f;
    // Only the model's own quads are filled in. Entries of hide past quad_count keep what an
    // earlier model left there, and _emit_plain_layer masks them off.
    for (uint32_t qi = 0; qi < model->quad_count; qi++) {
        const model_quad_t *q = &model->quads[qi];
        solid_plain_quad_t *o = &t->quads[qi];
        uint32_t *hide = &t->hide[qi];
        *hide = q->normal[1] > 0.0f ? SOLID_PLAIN_TOP : q->normal[1] < 0.0f ? SOLID_PLAIN_BOTTOM : 0;
        // The bit is the grid index of the neighbour the quad faces: cull 1 (up) gives 1 + 3 + 18
        // = 22, cull 5 (+x) gives 2 + 3 + 9 = 14. A quad without a cull direction is hidden by no
        // neighbour.
        if (q->cull != MODEL_CULL_NONE && q->cull < 6) {
            const int8_t *d = k_dirs[q->cull];
            *hide |= 1u << ((d[0] + 1) + 3 * (d[2] + 1) + 9 * (d[1] + 1));
        }
        const bool side = q->normal[1] == 0.0f;
        float vmin = q->uv[0][1], vmax = q->uv[0][1];
        for (int c = 1; c < 4; c++) {
            vmin = fminf(vmin, q->uv[c][1]);
            vmax = fmaxf(vmax, q->uv[c][1]);
        }
        for (int c = 0; c < 4; c++) {
            o->ps[c][0] = q->pos[c][0];
            // Written out in the general path's form although b is 0 and top is 1, so that both
            // paths compute the corners alike.
            o->ps[c][1] = b + q->pos[c][1] * (top - b);
            o->ps[c][2] = q->pos[c][2];
            // On side faces v falls as the height rises: with rows from 0.25 to 0.75, a corner at
            // height 1 gets 0.25 and one at height 0 gets 0.75. Other faces keep the model's v.
            o->v[c] = side ? vmax - (b + q->pos[c][1] * (top - b)) * (vmax - vmin) : q->uv[c][1];
        }
        o->motion = _quad_motion(q, 0);
        o->coded = ms_quad_corner_codes(q->normal, o->ps, &o->frame, o->codes);
        for (int c = 0; c < 4; c++) {
            block_vertex_t *v = &o->corner[c];
            // Light, material, emissive, motion and shade stay zero here; they depend on the cell
            // and are written at each use.
            memset(v, 0, sizeof *v);
            memcpy(v->pos, o->ps[c], sizeof v->pos);
            v->uv[0] = q->uv[c][0];
            v->uv[1] = o->v[c];
            memcpy(v->normal, q->normal, sizeof v->normal);
            v->layer = q->layer;
        }
    }
    // The slot is labelled only after every quad is filled in, so a match above means a complete
    // table.
    t->model = model;
    t->epoch = epoch;
    return t;
}

// Faces of plain layers drawn lately, pos relative to their cell: a face of
// the same quad whose shade inputs (the key) and layer words are equal draws
// the same vertices but for the position. On open ground most faces repeat
// one of a few dozen. Found by a hash of quad and key; kept while the
// brick's height memo (epoch) lasts, as the tables above, or through a
// whole series of bricks.
#define SOLID_FACES 256
struct solid_face_t {
    const model_quad_t *q;
    uint64_t stamp;
    // Stands for all the heights and light around the face. It is enough only because plain layers
    // are drawn where every height around is 0 or 1.
    ms_face_key_t key;
    uint32_t material, emissive, motion;
    bool ao_on;
    // Kept beside the vertices because ms_quad_indices needs the occlusion for every copy, even
    // when ao_on leaves it out of the shade.
    float ao[4];
    block_vertex_t vertices[4];
};
static thread_local solid_face_t t_solid_faces[SOLID_FACES];
static thread_local uint32_t t_solid_series;
static thread_local bool t_solid_series_open;

// The new number makes faces of earlier series stop matching, while faces drawn from now on
// outlive their brick's epoch. Kept faces are matched by quad address, so the models must hold
// still for the whole series. Call it on the thread that emits.
void ms_solid_series_begin(void)
{
    t_solid_series++;
    t_solid_series_open = true;
}

// Later faces are matched by the brick's epoch again; those of the series stay in their slots but
// no longer match.
void ms_solid_series_end(void)
{
    t_solid_series_open = false;
}

// What a kept face is valid for: the open series, else the brick's epoch.
static inline uint64_t _solid_face_stamp(uint32_t epoch)
{
    // Bit 32 keeps the two kinds of number apart: series 3 gives 0x100000003 and epoch 3 gives 3,
    // so a face kept for one is not taken for the other.
    return t_solid_series_open ? 1ull << 32 | t_solid_series : epoch;
}

// The slot by key and the quad's place in its model, not its address, so
// that which faces share a slot does not change from run to run.
static inline solid_face_t *_solid_face_slot(uint32_t qi, const ms_face_key_t *key)
{
    // The hash only picks a slot; _plain_face_kept still compares quad, stamp, key and layer
    // words, so a clash costs a new shading and not a wrong face.
    uint64_t h = key->words[0] * 0x9e3779b97f4a7c15ull ^ key->words[1] * 0xc2b2ae3d27d4eb4full ^
                 key->words[2] * 0x165667b19e3779f9ull ^ (uint64_t)key->plane * 0xd6e8feb86659fd93ull ^ qi;
    h *= 0x9e3779b97f4a7c15ull;
    // The top eight bits give 0 to 255, which ties the shift to SOLID_FACES being 256.
    return &t_solid_faces[h >> 56];
}

// A coded quad of a plain layer with its shade key: copied from the face
// kept for it when the key and the layer's words are the same, else shaded,
// written as _emit_plain_layer writes it, and kept. False when the stream
// cannot grow.
#if defined(__SSE2__)
static bool _plain_face_kept(mesh_stream_t *stream, ms_cell_shade_t *shade, const solid_plain_quad_t *pq,
                             const model_quad_t *q, uint32_t qi, const ms_face_key_t *key, const ms_layer_t *layer,
                             bool ao_on, uint32_t epoch, __m128 at)
#else
static bool _plain_face_kept(mesh_stream_t *stream, ms_cell_shade_t *shade, const solid_plain_quad_t *pq,
                             const model_quad_t *q, uint32_t qi, const ms_face_key_t *key, const ms_layer_t *layer,
                             bool ao_on, uint32_t epoch, const float at[3])
#endif
{
    // Worked out before the lookup because the paint of the cell is part of what must match.
    const uint32_t motion = pq->motion | (layer->paint & BV_MOTION_PAINT_MASK);
    const uint64_t stamp = _solid_face_stamp(epoch);
    solid_face_t *kept = _solid_face_slot(qi, key);
    // The layer's material is compared as it came, before tint and sky are set in it: the tint
    // follows from the quad and the sky from the key, and both are compared already.
    if (kept->q != q || kept->stamp != stamp || !ms_face_key_equal(kept->key, *key) ||
        kept->material != layer->material || kept->emissive != layer->emissive || kept->motion != motion ||
        kept->ao_on != ao_on) {
        const float face = 1.0f;
        float rgb[4][3];
        uint8_t sky[4];
        // The occlusion goes straight into the slot while its old labels still stand. That holds
        // only because nothing returns before the labels are rewritten below.
        ms_quad_shade_corners(shade, pq->frame, pq->codes, kept->ao, rgb, sky);
        const uint32_t material = _quad_material(layer->material, q);
        for (int c = 0; c < 4; c++) {
            block_vertex_t *o = &kept->vertices[c];
            *o = pq->corner[c];
            o->emissive = layer->emissive;
            o->motion = motion;
            memcpy(o->light, rgb[c], sizeof rgb[c]);
            o->material = bv_field_set(material, BV_MAT_SKY_SHIFT, BV_MAT_SKY_MASK, sky[c]);
            // Deepens the occlusion by a fifth: a factor of 0.35 becomes 1 - 0.65 * 1.2 = 0.22,
            // while 1 stays 1.
            o->shade = ao_on ? (1.0f - (1.0f - kept->ao[c]) * 1.2f) * face : face;
        }
        kept->q = q;
        kept->stamp = stamp;
        kept->key = *key;
        kept->material = layer->material;
        kept->emissive = layer->emissive;
        kept->motion = motion;
        kept->ao_on = ao_on;
    }
    // Room is asked for before the vertex pointer is taken, since growing the stream may move its
    // arrays. The kept face is complete by now, so a failure here does not spoil the slot.
    if (!ms_stream_room(stream, 4, 6))
        return false;
    const uint32_t b = stream->vertex_count;
    block_vertex_t *v = stream->vertices + b;
    for (int c = 0; c < 4; c++) {
#if defined(__SSE2__)
        // As _emit_plain_layer moves the corners: the cell added to pos, -0
        // to the first uv.
        const float *from = (const float *)&kept->vertices[c];
        // The vertex is moved as sixteen four-byte words, the first four here and the other twelve
        // below. A change to the size or field order of block_vertex_t has to be followed here.
        float *to = (float *)&v[c];
        _mm_storeu_ps(to, _mm_add_ps(_mm_loadu_ps(from), at));
        for (int i = 4; i < 16; i += 4)
            _mm_storeu_ps(to + i, _mm_loadu_ps(from + i));
#else
        v[c] = kept->vertices[c];
        for (int a = 0; a < 3; a++)
            v[c].pos[a] = at[a] + pq->ps[c][a];
#endif
    }
    ms_quad_indices(b, kept->ao, stream->indices + stream->index_count);
    stream->vertex_count += 4;
    stream->index_count += 6;
    return true;
}

// The layer of ms_emit_solid_layer when nothing bends its faces: unturned,
// filling the cell, opaque, no signal, faces kept by no neighbour, and every
// cell around exactly empty or full, so that a face is hidden exactly when
// the cell it faces is full and never clipped. Equal to the general path.
static bool _emit_plain_layer(mesh_stream_t *stream, ms_cell_shade_t *shade, uint32_t full, int32_t x, int32_t y,
                              int32_t z, const model_baked_t *model, const ms_layer_t *layer, bool ao_on,
                              uint32_t epoch)
{
    const solid_plain_t *t = _solid_plain_of(model, epoch);
    const float face = 1.0f;
    // Gathers everything that can hide a face of this cell into one word with the bit layout of
    // hide: the 27 grid cells that are full, then the layer's own top and bottom flags.
    const uint32_t hidden =
        full | (layer->top_hidden ? SOLID_PLAIN_TOP : 0u) | (layer->bottom_hidden ? SOLID_PLAIN_BOTTOM : 0u);
    uint32_t visible = 0;
#if defined(__SSE2__)
    const __m128i mask = _mm_set1_epi32((int32_t)hidden), zero = _mm_setzero_si128();
    for (uint32_t i = 0; i < SOLID_PLAIN_QUADS; i += 4) {
        // A lane that shares no bit with the mask compares equal to zero, and its sign bit becomes
        // the quad's visible bit.
        const __m128i met = _mm_and_si128(_mm_loadu_si128((const __m128i *)(t->hide + i)), mask);
        visible |= (uint32_t)_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(met, zero))) << i;
    }
#else
    for (uint32_t i = 0; i < SOLID_PLAIN_QUADS; i++)
        visible |= (uint32_t)!(t->hide[i] & hidden) << i;
#endif
    // Drops the lanes past the model's last quad, which may hold another model's bits. The count
    // is at most 8, so the shift is in range, and a model without quads leaves nothing to draw.
    visible &= (1u << model->quad_count) - 1;
#if defined(__SSE2__)
    const __m128 at = _mm_set_ps(-0.0f, (float)z, (float)y, (float)x);
#else
    const float at[3] = {(float)x, (float)y, (float)z};
#endif
    // NULL without a volume or near its faces. Coded quads are then shaded directly and not kept,
    // because their key cannot be read.
    const uint16_t *key_at = visible ? ms_cell_shade_key_base(shade) : nullptr;
    // Clearing the lowest set bit each round visits the visible quads in model order, the order in
    // which the general path draws them.
    for (; visible; visible &= visible - 1) {
        const uint32_t qi = (uint32_t)__builtin_ctz(visible);
        const solid_plain_quad_t *pq = &t->quads[qi];
        const model_quad_t *q = &model->quads[qi];
        if (pq->coded && key_at) {
            ms_face_key_t key;
            ms_quad_shade_key(shade, key_at, pq->frame, &key);
            if (!_plain_face_kept(stream, shade, pq, q, qi, &key, layer, ao_on, epoch, at))
                return false;
            continue;
        }
        float ao[4], rgb[4][3];
        uint8_t sky[4];
        if (pq->coded) {
            ms_quad_shade_corners(shade, pq->frame, pq->codes, ao, rgb, sky);
        } else {
            // The light takes the model's corners and the occlusion the layer's, as in the general
            // path; with the layer from 0 to 1 they are the same points.
            ms_quad_blocklight(shade, q->normal, q->pos, rgb, sky);
            ms_quad_ao(shade, q->normal, pq->ps, -1.0f, ao);
        }
        const uint32_t material = _quad_material(layer->material, q);
        const uint32_t motion = pq->motion | (layer->paint & BV_MOTION_PAINT_MASK);
        // Written in place: as ms_quad_push would, without the copy.
        if (!ms_stream_room(stream, 4, 6))
            return false;
        const uint32_t b = stream->vertex_count;
        block_vertex_t *v = stream->vertices + b;
        for (int c = 0; c < 4; c++) {
            block_vertex_t *o = &v[c];
#if defined(__SSE2__)
            // The first eight floats (pos, uv, normal) in two vector moves,
            // the cell added to pos; uv's first takes -0, which keeps it as it is.
            const float *from = (const float *)&pq->corner[c];
            _mm_storeu_ps((float *)o, _mm_add_ps(_mm_loadu_ps(from), at));
            _mm_storeu_ps((float *)o + 4, _mm_loadu_ps(from + 4));
#else
            const float *p = pq->ps[c];
            o->pos[0] = (float)x + p[0];
            o->pos[1] = (float)y + p[1];
            o->pos[2] = (float)z + p[2];
            o->uv[0] = q->uv[c][0];
            o->uv[1] = pq->v[c];
            memcpy(o->normal, q->normal, sizeof o->normal);
#endif
            o->layer = q->layer;
            o->emissive = layer->emissive;
            o->motion = motion;
            memcpy(o->light, rgb[c], sizeof rgb[c]);
            o->material = bv_field_set(material, BV_MAT_SKY_SHIFT, BV_MAT_SKY_MASK, sky[c]);
            o->shade = ao_on ? (1.0f - (1.0f - ao[c]) * 1.2f) * face : face;
        }
        ms_quad_indices(b, ao, stream->indices + stream->index_count);
        stream->vertex_count += 4;
        stream->index_count += 6;
    }
    return true;
}

// A NULL model draws nothing and counts as success. On false, the quads pushed before the failure
// stay in the stream.
bool ms_emit_solid_layer(mesh_stream_t *stream, const ms_emit_ctx_t *ctx, int32_t x, int32_t y, int32_t z,
                         const model_baked_t *model, const ms_layer_t *layer)
{
    if (!model)
        return true;
    const ms_models_t *m = &ctx->models;
    const bool ao_on = ctx->ao && !model->ao_off;
    const bool opaque_block = (layer->material & BV_MAT_OPACITY_MASK) == 255;
    const float bottom = layer->bottom, top = layer->top;
    ms_cell_shade_t shade;
    ms_cell_shade_begin(&shade, ctx->light, ctx->chunks, x, y, z, m);
    const uint8_t turn = layer->turn;
    const bool fixed = _faces_fixed(layer->displaces);
    const uint32_t epoch = shade.epoch;
    uint32_t full = 0;
    // The tests that cost nothing come first; ms_cell_shade_binary reads all 27 heights, so it is
    // asked last. One partly filled cell among them sends the layer to the general loop.
    if (epoch && !turn && bottom == 0.0f && top == 1.0f && opaque_block && fixed && !t_signal.active &&
        model->quad_count <= SOLID_PLAIN_QUADS && ms_cell_shade_binary(&shade, &full))
        return _emit_plain_layer(stream, &shade, full, x, y, z, model, layer, ao_on, epoch);
    // Within a brick the cell's neighbours are read from its memo in whole
    // rows: one read of all of them is cheaper than one per face tested.
    if (epoch)
        ms_cell_shade_fill(&shade);
    for (uint32_t qi = 0; qi < model->quad_count; qi++) {
        const model_quad_t *q = &model->quads[qi];
        // Up and down are those of the model before any turn, as are the layer's top and bottom
        // flags; for a turned layer they may point sideways.
        const bool upward = q->normal[1] > 0.0f, downward = q->normal[1] < 0.0f;
        if ((upward && layer->top_hidden) || (downward && layer->bottom_hidden))
            continue;
        float b = bottom;
        bool clipped = false;
        if (q->cull != MODEL_CULL_NONE && q->cull < 6) {
            int8_t d[3] = {k_dirs[q->cull][0], k_dirs[q->cull][1], k_dirs[q->cull][2]};
            if (turn)
                orient_apply_dir_i(turn, k_dirs[q->cull], d);
            int32_t nx = x + d[0], ny = y + d[1], nz = z + d[2];
            // A lambda so that the neighbour's entry is read only when its height would hide the
            // face, which is the one case where the answer matters.
            auto kept = [&] {
                return !fixed && _motion_keeps_face_at(ctx, nx, ny, nz, layer->material_index, layer->displaces);
            };
            if (upward || downward) {
                // A top or bottom face touches the neighbour only at the cell's edge. The top of a
                // layer that ends at 0.5 lies inside the cell, so no neighbour can hide it.
                bool boundary = upward ? top >= 0.9999f : bottom <= 1e-4f;
                if (boundary) {
                    bool open = !(ms_cell_shade_height(&shade, d[0], d[1], d[2]) >= 0.9999f) || kept();
                    // A layer that is not fully opaque also drops the face against a whole solid
                    // cell that fails the opaque height test.
                    if (!open || (!opaque_block && ms_full_solid_at(ctx->chunks, nx, ny, nz, m)))
                        continue;
                }
            } else if (!turn) {
                float clip;
                if (opaque_block) {
                    float h = ms_cell_shade_height(&shade, d[0], d[1], d[2]);
                    // The side is drawn only above the neighbour's opaque matter: for a layer from
                    // 0 to 1 beside a height of 0.5, the face runs from 0.5 to 1. A neighbour
                    // lower than the bottom, or one whose face must be kept, cuts nothing.
                    clip = h > bottom && !kept() ? h : bottom;
                } else {
                    if (ms_full_solid_at(ctx->chunks, nx, ny, nz, m))
                        continue;
                    // For a layer that is not opaque, the neighbour's solid height cuts the face,
                    // whether or not that matter is opaque.
                    clip = fmaxf(bottom, ms_solid_column_height(ctx->chunks, nx, ny, nz, m));
                }
                // Also drops slivers thinner than 1e-4 that rounding would otherwise leave between
                // two layers of equal height.
                if (!(clip < top - 1e-4f))
                    continue;
                b = clip;
                clipped = clip > bottom + 1e-4f;
            } else {
                // The neighbour's height is measured up the y axis, which is no longer the layer's
                // own direction once it is turned, so the face is either hidden whole or drawn
                // whole.
                bool open = !(ms_cell_shade_height(&shade, d[0], d[1], d[2]) >= 0.9999f) || kept();
                if (!open || (!opaque_block && ms_full_solid_at(ctx->chunks, nx, ny, nz, m)))
                    continue;
            }
        }
        float normal[3] = {q->normal[0], q->normal[1], q->normal[2]};
        if (turn)
            orient_apply_dir(turn, q->normal, normal);
        const bool side = q->normal[1] == 0.0f;
        float vmin = q->uv[0][1], vmax = q->uv[0][1];
        for (int c = 1; c < 4; c++) {
            vmin = fminf(vmin, q->uv[c][1]);
            vmax = fmaxf(vmax, q->uv[c][1]);
        }
        uint32_t emissive = layer->emissive, paint = layer->paint;
        float face = 1.0f;
        // With a signal active, a quad with a signal bit glows in the signal's colour when its bit
        // is set; otherwise it loses its glow and is dimmed to 0.3. Quads without a bit lose both
        // glow and paint.
        if (t_signal.active) {
            if (q->signal_bit >= 0) {
                bool lit = (t_signal.mask >> (q->signal_bit & 31)) & 1;
                emissive = lit ? t_signal.colour : 0;
                face = lit ? 1.0f : 0.3f;
            } else {
                emissive = 0;
                paint = 0;
            }
        }
        float lid = -1.0f;
        if (t_signal.active && turn && q->signal_bit >= 0)
            lid = upward ? top : downward ? bottom : -1.0f;
        // Every field of the four vertices is written below.
        block_vertex_t v[4];
        float ao[4];
        const uint32_t material = _quad_material(layer->material, q);
        const uint32_t motion = _quad_motion(q, paint);
        float ps[4][3], rgb[4][3];
        uint8_t sky[4];
        for (int c = 0; c < 4; c++) {
            float *p = ps[c];
            p[0] = q->pos[c][0];
            // Starting from b and not from bottom puts the lower corners of a clipped side at the
            // neighbour's height. The squeeze works on the model's own y, so it has to come before
            // the turn.
            p[1] = b + q->pos[c][1] * (top - b);
            p[2] = q->pos[c][2];
            if (turn)
                orient_apply_point(turn, p, p);
        }
        // A whole face of an unturned layer filling the cell: its corners
        // read from tables.
        uint8_t frame = 0, codes[4];
        // The tests on turn, b and top must stand before the lookup, whose slots know only the
        // quad. A lid needs the full occlusion call, as the corner tables work without one.
        if (!turn && b == 0.0f && top == 1.0f && lid < 0.0f && _solid_corner_codes(q, epoch, normal, ps, &frame, codes)) {
            ms_quad_shade_corners(&shade, frame, codes, ao, rgb, sky);
        } else {
            // The light reads the model's corners unsqueezed.
            float raws[4][3];
            for (int c = 0; c < 4; c++) {
                memcpy(raws[c], q->pos[c], sizeof raws[c]);
                if (turn)
                    orient_apply_point(turn, raws[c], raws[c]);
            }
            ms_quad_blocklight(&shade, normal, raws, rgb, sky);
            ms_quad_ao(&shade, normal, ps, lid, ao);
        }
        for (int c = 0; c < 4; c++) {
            const float *p = ps[c];
            block_vertex_t *o = &v[c];
            o->pos[0] = (float)x + p[0];
            o->pos[1] = (float)y + p[1];
            o->pos[2] = (float)z + p[2];
            o->uv[0] = q->uv[c][0];
            // Texture rows follow the height and are cut, not squeezed: with rows 0 to 1, a layer
            // from 0 to 0.5 shows v from 1 down to 0.5, the lower half of the picture.
            o->uv[1] = side ? vmax - (b + q->pos[c][1] * (top - b)) * (vmax - vmin) : q->uv[c][1];
            memcpy(o->normal, normal, sizeof normal);
            o->layer = q->layer;
            o->emissive = emissive;
            o->motion = motion;
            memcpy(o->light, rgb[c], sizeof rgb[c]);
            o->material = bv_field_set(material, BV_MAT_SKY_SHIFT, BV_MAT_SKY_MASK, sky[c]);
            o->shade = ao_on ? (1.0f - (1.0f - ao[c]) * 1.2f) * face : face;
        }
        // The light was taken at the unclipped corners, so the raised lower ones still have the
        // light of the layer's bottom. They are moved towards the corner above by the share cut
        // off: with bottom 0, top 1 and b 0.25, light of 0.2 below and 0.6 above becomes 0.3. The
        // height test also keeps the division away from zero.
        if (clipped && top - bottom > 1e-4f) {
            float t = fminf(1.0f, (b - bottom) / (top - bottom));
            for (int c = 0; c < 4; c++) {
                if (q->pos[c][1] > 0.5f)
                    continue;
                for (int u = 0; u < 4; u++) {
                    float dx = q->pos[u][0] - q->pos[c][0], dz = q->pos[u][2] - q->pos[c][2];
                    // The partner is the upper vertex with the same x and z. Only lower corners
                    // are changed, so the partner's light is still the one first computed.
                    if (q->pos[u][1] > 0.5f && dx * dx + dz * dz <= 1e-6f) {
                        for (int k = 0; k < 3; k++)
                            v[c].light[k] += (v[u].light[k] - v[c].light[k]) * t;
                        break;
                    }
                }
            }
        }
        if (!ms_quad_push(stream, v, ao))
            return false;
    }
    return true;
}

// Shapes are not layered: a culled quad is hidden whole or drawn whole, without clipping, and its
// texture rows are used as they are. A NULL shape draws nothing and counts as success.
bool ms_emit_shape_cell(mesh_stream_t *stream, const ms_emit_ctx_t *ctx, int32_t x, int32_t y, int32_t z,
                        const model_baked_t *shape, uint8_t turn, uint32_t texture_layer, uint32_t emissive,
                        uint32_t paint, uint32_t material, int32_t material_index, bool displaces)
{
    if (!shape)
        return true;
    const ms_models_t *m = &ctx->models;
    const bool ao_on = ctx->ao && !shape->ao_off;
    const bool opaque_cell = (material & BV_MAT_OPACITY_MASK) == 255;
    ms_cell_shade_t shade;
    ms_cell_shade_begin(&shade, ctx->light, ctx->chunks, x, y, z, m);
    for (uint32_t qi = 0; qi < shape->quad_count; qi++) {
        const model_quad_t *q = &shape->quads[qi];
        float normal[3];
        orient_apply_dir(turn, q->normal, normal);
        if (q->cull != MODEL_CULL_NONE && q->cull < 6) {
            int8_t d[3];
            orient_apply_dir_i(turn, k_dirs[q->cull], d);
            int32_t nx = x + d[0], ny = y + d[1], nz = z + d[2];
            // The neighbour lies in the turned direction, so the cull direction is turned before
            // its height is asked for. The motion test runs only when that height would hide the
            // face.
            bool open = !(ms_cell_shade_height(&shade, d[0], d[1], d[2]) >= 0.9999f) ||
                        (!_faces_fixed(displaces) && _motion_keeps_face_at(ctx, nx, ny, nz, material_index, displaces));
            if (!open || (!opaque_cell && ms_full_solid_at(ctx->chunks, nx, ny, nz, m)))
                continue;
        }
        block_vertex_t v[4];
        float ao[4];
        memset(v, 0, sizeof v);
        // Only the quad's shade flag is added here; its tint index is not looked at, so the
        // caller's tint holds for the whole shape.
        uint32_t word = material | (q->shade ? 0u : 1u << BV_MAT_UNSHADED_BIT);
        float ps[4][3], rgb[4][3];
        uint8_t sky[4];
        for (int c = 0; c < 4; c++)
            orient_apply_point(turn, q->pos[c], ps[c]);
        ms_quad_blocklight(&shade, normal, ps, rgb, sky);
        ms_quad_ao(&shade, normal, ps, -1.0f, ao);
        for (int c = 0; c < 4; c++) {
            const float *p = ps[c];
            block_vertex_t *o = &v[c];
            o->pos[0] = (float)x + p[0];
            o->pos[1] = (float)y + p[1];
            o->pos[2] = (float)z + p[2];
            o->uv[0] = q->uv[c][0];
            o->uv[1] = q->uv[c][1];
            memcpy(o->normal, normal, sizeof normal);
            o->layer = texture_layer;
            o->emissive = emissive;
            o->motion = _quad_motion(q, paint);
            memcpy(o->light, rgb[c], sizeof rgb[c]);
            o->material = bv_field_set(word, BV_MAT_SKY_SHIFT, BV_MAT_SKY_MASK, sky[c]);
            o->shade = ao_on ? 1.0f - (1.0f - ao[c]) * 1.2f : 1.0f;
        }
        if (!ms_quad_push(stream, v, ao))
            return false;
    }
    return true;
}

// An amount of 0 stands for a whole cell and the others count in 1/256: 128 gives 0.5.
static float _solid_amount_level(uint32_t amount)
{
    return amount ? (float)amount / 256.0f : 1.0f;
}

// The counts in first must be taken from the streams before the cell is emitted, so that only its
// own vertices are changed. Only kinds 1 and 2 are handled, and the coordinates must lie in the
// centre chunk.
void ms_cell_motion_bake(mesh_stream_t streams[MESH_MATERIALS], const uint32_t first[MESH_MATERIALS],
                         const ms_moving_cell_t *entry, const chunk_t *centre, int32_t x, int32_t y, int32_t z)
{
    if (!entry || (entry->kind != 1 && entry->kind != 2))
        return;
    uint32_t fields;
    if (entry->kind == 1) {
        // Bit 3 of data overrides the low three bits and gives direction 7.
        uint32_t dir = entry->data & 8 ? 7u : entry->data & 7u;
        uint32_t nibble = entry->data >> 4;
        // Nibbles 0 and 1 both give speed 0, 2 and 3 give 1 and 2, and 4 or more give 3.
        uint32_t speed = nibble ? (nibble > 4 ? 4u : nibble) - 1u : 0u;
        // Counts 32 steps a second (1000 * 4 / 125) and wraps at 512, that is every 16 seconds.
        uint32_t time = (uint32_t)(entry->since_ms * 4 / 125 % 512);
        // With nothing to encode, the vertices keep their motion words, including the flags the
        // write below would drop.
        if (!dir && !speed && !time)
            return;
        fields = dir << BV_MOVE_DIR_SHIFT | speed << BV_MOVE_SPEED_SHIFT | time << BV_MOVE_TIME_SHIFT;
    } else {
        uint64_t word = chunk_block_get(centre, (uint32_t)x, (uint32_t)y, (uint32_t)z);
        // The level in data less the cell's present one, in sixteenths: data 192 over a fill of
        // 128 is 0.75 - 0.5, which gives 4.
        float change = (_solid_amount_level(entry->data) - _solid_amount_level((uint32_t)(word >> BLOCK_WORD_FILL_SHIFT) & 0xff)) * 16.0f;
        int32_t delta = (int32_t)floorf(change + 0.5f);
        delta = delta < -15 ? -15 : delta > 15 ? 15 : delta;
        // Half the rate of the other kind: 16 steps a second, wrapping every 32 seconds.
        uint32_t time = (uint32_t)(entry->since_ms * 2 / 125 % 512);
        // The offset of 16 stores the clamped change of -15 to 15 as 1 to 31, so the field is not
        // negative.
        fields = (uint32_t)(delta + 16) << BV_LEVEL_DELTA_SHIFT | time << BV_MOVE_TIME_SHIFT;
    }
    for (int s = 0; s < MESH_MATERIALS; s++) {
        for (uint32_t i = first[s]; i < streams[s].vertex_count; i++) {
            block_vertex_t *v = &streams[s].vertices[i];
            // A change of level moves only vertices marked as free surface; the cell's other
            // vertices keep their words.
            if (entry->kind == 2 && !(v->material >> BV_MAT_FREE_SURFACE_BIT & 1))
                continue;
            // Only the paint survives. The rotor, fixed and scroll flags set by _quad_motion give
            // way to the movement fields.
            v->motion = (v->motion & BV_MOTION_PAINT_MASK) | fields;
        }
    }
}

// Visibility words.

std::atomic<uint16_t> g_mesher_empty_def{0};

// Matters for the gas phase only, where _vis and r_cell_opacity then give this block opacity 0
// whatever its definition says. The initial 0 changes nothing, since block 0 is handled before the
// comparison.
void r_mesher_empty_def_set(uint16_t block)
{
    g_mesher_empty_def.exchange(block);
}

// Turns transparency into 0 to 255 the other way round: 0.25 gives 191. A missing definition or a
// negative value reads as fully opaque, and a phase past 2 uses the first entry.
static uint32_t _opacity(const block_def_t *def, uint8_t phase)
{
    if (!def)
        return 255;
    float t = def->transparency[phase < 3 ? phase : 0];
    if (t < 0.0f)
        return 255;
    if (t > 1.0f)
        return 0;
    return (uint32_t)((1.0f - t) * 255.0f + 0.5f);
}

// Block 0 gives an empty word, without even the not-solid bit that other non-solid states get.
static uint32_t _vis(uint16_t block, uint8_t phase)
{
    if (!block)
        return 0;
    const block_def_t *def = blocks_def_by_id(block);
    if (phase == CHUNK_PHASE_GAS && block == g_mesher_empty_def.load(std::memory_order_relaxed))
        return blocks_def_state_solid(def, phase) ? 0u : 1u << BV_MAT_NOT_SOLID_BIT;
    return _opacity(def, phase) | (blocks_def_state_solid(def, phase) ? 0u : 1u << BV_MAT_NOT_SOLID_BIT);
}

// Only the solid phase puts the tint slot in the tint bits; ms_phase_vis uses the same bits for a
// liquid's reflectance.
uint32_t ms_cell_vis(uint16_t block, uint8_t phase, uint8_t tint_slot)
{
    uint32_t v = _vis(block, phase);
    if (block && phase == CHUNK_PHASE_SOLID)
        v |= (uint32_t)tint_slot << BV_MAT_TINT_SHIFT;
    return v;
}

// Reflectance is 1 - emissivity scaled to 255: 0.96 gives 10, the same value used when there is no
// definition or no positive emissivity.
uint32_t r_vis_reflectance(uint16_t block)
{
    const block_def_t *def = blocks_def_by_id(block);
    if (!def || !(def->props.emissivity > 0.0f))
        return 10u << BV_MAT_TINT_SHIFT;
    float r = fmaxf(1.0f - def->props.emissivity, 0.0f);
    return (uint32_t)(r * 255.0f + 0.5f) << BV_MAT_TINT_SHIFT;
}

// Unlike _opacity, it answers -1 for a negative transparency, so a caller can tell that case from
// an opaque 255.
int32_t r_cell_opacity(uint16_t block, uint8_t phase)
{
    if (!block || (phase == CHUNK_PHASE_GAS && block == g_mesher_empty_def.load(std::memory_order_relaxed)))
        return 0;
    const block_def_t *def = blocks_def_by_id(block);
    if (!def)
        return 255;
    float t = def->transparency[phase < 3 ? phase : 0];
    if (t < 0.0f)
        return -1;
    return (int32_t)((1.0f - fminf(t, 1.0f)) * 255.0f + 0.5f);
}

uint32_t ms_phase_vis(uint16_t block, uint8_t phase)
{
    uint32_t v = _vis(block, phase);
    if (block && phase == CHUNK_PHASE_LIQUID)
        v |= r_vis_reflectance(block);
    return v;
}

// Stacked runs.

static bool _hides_between(int32_t mat_a, bool displaces_a, int32_t mat_b, bool displaces_b)
{
    return mat_a == mat_b || (!displaces_a && !displaces_b);
}

// Runs are listed from the bottom up. Each goes to its own material's stream, so one cell may
// write to several; on false, the runs already emitted stay.
bool ms_emit_strata_layers(mesh_stream_t streams[MESH_MATERIALS], const ms_emit_ctx_t *ctx, int32_t x, int32_t y,
                           int32_t z, const ms_strata_args_t *args)
{
    const ms_models_t *m = &ctx->models;
    const uint16_t *map = ctx->material_map;
    const ms_flame_t no_flame = {};
    const ms_flame_t flame = args->flame ? *args->flame : no_flame;
    const uint64_t paint_word = (uint64_t)(args->paint & 0x1fff) << BLOCK_WORD_PAINT_SHIFT;
    // Counts past CHUNK_STRATA_MAX are cut here, and the tests for a run above use the cut count
    // as well.
    uint32_t n = args->count < CHUNK_STRATA_MAX ? args->count : CHUNK_STRATA_MAX;
    for (uint32_t i = 0; i < n; i++) {
        const chunk_stratum_t *run = &args->runs[i];
        // A run starts where the one below ends, and the first starts at the cell's own fill:
        // after a run with top 128, the next starts at 0.5.
        float bottom = i == 0 ? args->fill : ms_run_level(args->runs[i - 1].top);
        float top = ms_run_level(run->top);
        // A skipped run still takes up its height and is still the lower neighbour of the next
        // one, as both are read from the list and not from what was drawn.
        if (!run->block || run->block >= m->block_count || !m->blocks[run->block].drawable)
            continue;
        const model_baked_t *model = &m->blocks[run->block];
        uint32_t emissive = ms_cell_emit(paint_word, run->block, args->temperature, flame, run->phase != CHUNK_PHASE_GAS);
        int32_t index = ms_material_of(map, run->block, run->phase);
        uint32_t word = run->phase == CHUNK_PHASE_SOLID
                            ? ms_cell_vis(run->block, 0, args->tint_slot) | args->surface_bits
                            : ms_phase_vis(run->block, run->phase);
        // Zero opacity means nothing to see, so the run emits no faces in any phase.
        if (!(word & BV_MAT_OPACITY_MASK))
            continue;
        uint16_t below_block = i == 0 ? args->block : args->runs[i - 1].block;
        uint8_t below_phase = i == 0 ? args->phase : args->runs[i - 1].phase;
        mesh_stream_t *stream = &streams[index];
        if (run->phase == CHUNK_PHASE_SOLID) {
            bool displaces = model->displaces;
            // Two solid runs hide the faces between them unless their materials differ and one
            // displaces. Liquid or gas below leaves the bottom face to be drawn.
            bool bottom_hidden = below_phase == CHUNK_PHASE_SOLID &&
                                 _hides_between(index, displaces, _material(m, map, below_block, below_phase),
                                                _displaces(m, below_block));
            bool top_hidden = false;
            if (i + 1 < n && args->runs[i + 1].phase == CHUNK_PHASE_SOLID) {
                const chunk_stratum_t *up = &args->runs[i + 1];
                // Only the next run is asked. For the last run the flag stays false, and
                // ms_emit_solid_layer tests the cell above if the run reaches the top.
                top_hidden = _hides_between(index, displaces, _material(m, map, up->block, up->phase),
                                            _displaces(m, up->block));
            }
            ms_layer_t layer = {bottom, top, bottom_hidden, top_hidden, args->turn, emissive, args->paint,
                                word, index, displaces};
            if (!ms_emit_solid_layer(stream, ctx, x, y, z, model, &layer))
                return false;
        } else if (run->phase == CHUNK_PHASE_LIQUID) {
            // Falls back to the texture of the model's first quad when it has no liquid layer, and
            // to 0 when it has no quads either.
            uint32_t layer = model->liquid_layer ? model->liquid_layer
                             : model->quad_count ? model->quads[0].layer
                                                 : 0;
            if (!ms_emit_band_layer(stream, ctx, x, y, z, run->block, CHUNK_PHASE_LIQUID, layer, emissive, args->paint,
                                    bottom, top, below_phase != CHUNK_PHASE_LIQUID, i + 1 < n, word, false))
                return false;
        } else if (model->gas_layer) {
            // Gas gives up only the faces that touch a solid run or solid matter in its own cell.
            bool no_bottom = below_phase == CHUNK_PHASE_SOLID;
            bool no_top = i + 1 < n && args->runs[i + 1].phase == CHUNK_PHASE_SOLID;
            if (!ms_emit_band_layer(stream, ctx, x, y, z, run->block, CHUNK_PHASE_GAS, model->gas_layer, emissive,
                                    args->paint, bottom, top, no_bottom, no_top, word, true))
                return false;
        }
    }
    return true;
}
