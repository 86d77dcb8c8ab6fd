// Mesher gas: gas volumes, gas records, flame boxes and burning gas.
#include "render/mesh/mesher_gas.h"

#include <cmath>
#include <cstring>

#include "content/blocks.h"
#include "physics/phys_runs.h"
#include "render/mesh/mesher_fluid.h"
#include "render/mesh/mesher_light.h"
#include "render/mesh/model_bake.h"
#include "world/chunk.h"
#include "world/chunk_layers.h"

// Neighbour step of each face: 0 down, 1 up, 2 and 3 along z, 4 and 5 along x. The emitters rely
// on this order: faces below 2 are horizontal, and faces from 2 up are sides that can be trimmed.
// k_gas_corners must keep the same order.
static const int32_t k_gas_dir[6][3] = {{0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}};
// Corners of each face, counter-clockwise from outside, as the liquid emitter has them.
static const uint8_t k_gas_corners[6][4][3] = {
    {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}}, {{0, 1, 1}, {1, 1, 1}, {1, 1, 0}, {0, 1, 0}},
    {{1, 0, 0}, {0, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}},
    {{0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {0, 1, 0}}, {{1, 0, 1}, {1, 0, 0}, {1, 1, 0}, {1, 1, 1}},
};
// On the side faces the first two corners are the lower ones, so v = 1 lies on the bottom edge.
// The coordinates don't follow a trimmed height: a side cut to half a cell still spans the full
// 0..1.
static const float k_gas_uv[4][2] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
static const float k_gas_flat[4] = {1, 1, 1, 1};

static float _gas_amount_level(uint32_t amount)
{
    // A byte cannot hold 256, so 0 stands for a full cell: 0 gives 1.0, 128 gives 0.5 and 255
    // gives about 0.996. Callers must rule out an empty cell before asking for its level.
    return amount ? (float)amount / 256.0f : 1.0f;
}

static float _gas_word_level(uint64_t w)
{
    return _gas_amount_level((uint32_t)(w >> BLOCK_WORD_FILL_SHIFT) & 0xff);
}

bool r_gas_is_buoyant(uint16_t gas, uint16_t medium)
{
    float medium_density = physics_run_density(medium, CHUNK_PHASE_GAS);
    if (medium_density <= 0.0f)
        return true;
    // The margin makes near-equal densities count as heavy, so a gas in a medium of its own
    // positive density lies low instead of rising.
    return physics_run_density(gas, CHUNK_PHASE_GAS) < medium_density - 0.01f;
}

bool ms_gas_quad(mesh_stream_t *stream, int32_t x, int32_t y, int32_t z, int32_t face, float bottom, float top,
                 uint32_t layer, uint32_t emissive, uint32_t motion, uint32_t light, uint32_t material,
                 const float *enclosure, int32_t support)
{
    block_vertex_t v[4];
    memset(v, 0, sizeof v);
    for (int c = 0; c < 4; c++) {
        const uint8_t *k = k_gas_corners[face][c];
        block_vertex_t *o = &v[c];
        o->pos[0] = (float)(x + k[0]);
        // Only y is trimmed; x and z always span the whole cell. On a horizontal face all four
        // corners share one y value, so only bottom matters for face 0 and only top for face 1.
        o->pos[1] = (float)y + (k[1] ? top : bottom);
        o->pos[2] = (float)(z + k[2]);
        o->uv[0] = k_gas_uv[c][0];
        o->uv[1] = k_gas_uv[c][1];
        for (int a = 0; a < 3; a++)
            o->normal[a] = (float)k_gas_dir[face][a];
        // Enclosure stays within 0..1, so steps of two keep the support count separable from it:
        // enclosure 0.5 with support 3 gives 6.5. The index must match the order in which the
        // callers fill their eight corners.
        o->shade = enclosure ? enclosure[4 * k[0] + 2 * k[1] + k[2]] + 2.0f * (float)support : 13.0f;
        o->layer = layer;
        o->emissive = emissive;
        o->motion = motion;
        for (int ch = 0; ch < 3; ch++)
            o->light[ch] = (float)((light >> (8 * ch)) & 0xff) / 255.0f;
        // The loop above unpacks only the low three light bytes into floats. The fourth byte,
        // which holds sky light on the gas record path, travels here instead, and the mask keeps
        // material bits from running into it.
        o->material = (light & 0xff000000u) | (material & 0x000ff1ffu);
    }
    return ms_quad_push(stream, v, k_gas_flat);
}

// The neighbourhood cell holds gas in the gas phase; false for an absent chunk.
static bool _gas_block_at(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, uint16_t gas, float *level)
{
    uint32_t cell = 0;
    const chunk_t *chunk = ms_chunk_of(chunks, x, y, z, &cell);
    if (!chunk)
        return false;
    uint64_t w = ck_block_word(chunk, cell);
    if (block_word_id(w) != gas || block_word_phase(w) != CHUNK_PHASE_GAS)
        return false;
    // The level is written only on a match, so a caller's initial value survives when the cell
    // holds something else.
    if (level)
        *level = _gas_word_level(w);
    return true;
}

float ms_gas_corner_enclosure(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, int32_t cx, int32_t cy,
                              int32_t cz, uint16_t gas)
{
    // The offsets reach one cell to either side of the corner: cx = 0 covers x - 1 and x, cx = 1
    // covers x and x + 1. The cell itself is always among the eight, so a lone gas cell gets 0.125
    // at each corner.
    int n = 0;
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 2; j++)
            for (int k = 0; k < 2; k++)
                n += _gas_block_at(chunks, x + cx - 1 + i, y + cy - 1 + j, z + cz - 1 + k, gas, nullptr) ? 1 : 0;
    return (float)n / 8.0f;
}

int32_t ms_gas_face_support(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, uint16_t gas)
{
    int32_t n = 0;
    for (int f = 0; f < 6; f++)
        n += _gas_block_at(chunks, x + k_gas_dir[f][0], y + k_gas_dir[f][1], z + k_gas_dir[f][2], gas, nullptr) ? 1
                                                                                                                 : 0;
    return n;
}

bool ms_emit_gas_cell(mesh_stream_t *stream, const ms_emit_ctx_t *ctx, int32_t x, int32_t y, int32_t z,
                      uint16_t block, uint8_t amount, uint32_t layer, uint32_t emissive, uint32_t motion)
{
    chunk_t *const *chunks = ctx->chunks;
    const ms_models_t *m = &ctx->models;
    float w = _gas_amount_level(amount);
    // The medium is the mesher's current empty block, which decides the end of the cell the gas
    // gathers at. Amount 64 fills a quarter: buoyant gas spans 0.75..1.0 and heavy gas 0.0..0.25.
    bool buoyant = r_gas_is_buoyant(block, g_mesher_empty_def.load(std::memory_order_relaxed));
    float b, t;
    if (buoyant) {
        // The free surface is closed up when the same gas continues beyond it, so a column of
        // partly filled cells shows no gaps between its cells.
        b = _gas_block_at(chunks, x, y - 1, z, block, nullptr) ? 0.0f : 1.0f - w;
        t = 1.0f;
    } else {
        b = 0.0f;
        t = _gas_block_at(chunks, x, y + 1, z, block, nullptr) ? 1.0f : w;
    }
    float enclosure[8];
    for (int cx = 0; cx < 2; cx++)
        for (int cy = 0; cy < 2; cy++)
            for (int cz = 0; cz < 2; cz++)
                enclosure[4 * cx + 2 * cy + cz] = ms_gas_corner_enclosure(chunks, x, y, z, cx, cy, cz, block);
    int32_t support = ms_gas_face_support(chunks, x, y, z, block);
    uint32_t material = ms_phase_vis(block, CHUNK_PHASE_GAS);
    // Points from the cell toward the gas's free surface: down for buoyant gas, up for heavy gas.
    // The side test below uses it to tell whether a neighbour is drawn filled to that end.
    int32_t open_dy = buoyant ? -1 : 1;
    for (int face = 0; face < 6; face++) {
        int32_t nx = x + k_gas_dir[face][0], ny = y + k_gas_dir[face][1], nz = z + k_gas_dir[face][2];
        // Faces toward an absent chunk are left out, and this test must come first because the
        // calls after it read the neighbour.
        if (!ms_chunk_of(chunks, nx, ny, nz, nullptr) || ms_hides_fluid_at(chunks, nx, ny, nz, block, face, b, t, m))
            continue;
        float cover = ms_fluid_cover_height(chunks, nx, ny, nz, block, m);
        float fb = b, ft = t;
        float p = 0.0f;
        bool same = _gas_block_at(chunks, nx, ny, nz, block, &p);
        if (face < 2) {
            // The same gas above or below joins into one volume. The top face is also dropped when
            // it lies flush with the cell top and the cell above has cover; a surface lower down
            // stays visible under that cover.
            if (same || (face == 1 && t >= 0.9999f && cover > 0.0001f))
                continue;
        } else {
            // The neighbour's cover hides the lower part of a side, so the face starts at
            // whichever is higher, the cover or the gas's own bottom.
            fb = fmaxf(cover, b);
            if (fb >= t - 0.0001f)
                continue;
            if (same) {
                // Same gas beyond the neighbour's free surface means the neighbour is itself drawn
                // filled to that end, by the rule used for b and t above, so no step shows between
                // the two cells.
                if (_gas_block_at(chunks, nx, ny + open_dy, nz, block, nullptr))
                    continue;
                // Only the step between two unequal levels is drawn. Buoyant gas at level 0.5
                // beside level 0.25 spans 0.5..1.0 against 0.75..1.0, leaving a strip of
                // 0.5..0.75. Seen from the shallower cell the strip is empty and is dropped below,
                // so the step is drawn once.
                if (buoyant)
                    ft = fminf(ft, 1.0f - p);
                else
                    fb = fmaxf(fb, p);
                if (ft <= fb + 0.0001f)
                    continue;
            }
        }
        // Light is taken after trimming, for the band that is really drawn.
        uint32_t light = ms_band_face_light(ctx->light, x, y, z, face, fb, ft);
        if (!ms_gas_quad(stream, x, y, z, face, fb, ft, layer, emissive, motion, light, material, enclosure, support))
            return false;
    }
    return true;
}

float ms_gas_record_floor(const chunk_t *chunk, int32_t x, int32_t y, int32_t z)
{
    const chunk_cell_desc_t *entry = ck_cell_desc_at(chunk, chunk_cell_index((uint32_t)x, (uint32_t)y, (uint32_t)z));
    uint64_t w = entry->word;
    // An empty word leaves the whole cell to the record. A shaped, unknown or unlayered block
    // gives 1.0 instead, which makes the record emitter draw nothing.
    if (!block_word_id(w))
        return 0.0f;
    const block_def_t *def = blocks_def_by_id(block_word_id(w));
    if (block_word_shape(w) || !def || def->kind != BLOCK_KIND_STRATA)
        return 1.0f;
    float floor = 0.0f;
    if (block_word_phase(w) != CHUNK_PHASE_GAS)
        floor = _gas_word_level(w);
    // The highest condensed top wins, so a gas run lying between condensed runs doesn't lower the
    // floor. With liquid up to 0.25, gas to 0.5 and solid to 0.75 the result is 0.75.
    for (uint32_t i = 0; i < entry->strata_count && i < CHUNK_STRATA_MAX; i++)
        if (entry->strata[i].phase != CHUNK_PHASE_GAS)
            floor = fmaxf(floor, ms_run_level(entry->strata[i].top));
    return floor;
}

bool ms_gas_record_holds(const chunk_t *chunk, int32_t x, int32_t y, int32_t z, uint16_t gas)
{
    cell_gas_t record;
    if (!chunk || !chunk_gas_get(chunk, chunk_cell_index((uint32_t)x, (uint32_t)y, (uint32_t)z), &record))
        return false;
    // Amounts are not looked at, so an entry of amount 0 still counts here, unlike in
    // _gas_record_same.
    for (uint32_t i = 0; i < record.count && i < CHUNK_GAS_SPECIES_MAX; i++)
        if (record.species[i].block == gas)
            return true;
    return false;
}

bool _gas_record_same(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z, uint16_t gas)
{
    uint32_t cell = 0;
    const chunk_t *chunk = ms_chunk_of(chunks, x, y, z, &cell);
    cell_gas_t record;
    // The chunk's gas count is tested first, which spares the cell lookup in chunks without gas
    // records.
    if (!chunk || !chunk_gas_count(chunk) || !chunk_gas_get(chunk, cell, &record))
        return false;
    uint32_t total = 0;
    for (uint32_t i = 0; i < record.count && i < CHUNK_GAS_SPECIES_MAX; i++)
        if (record.species[i].block == gas)
            total += record.species[i].amount;
    return total != 0;
}

bool ms_emit_gas_record_cell(mesh_stream_t streams[MESH_MATERIALS], const ms_emit_ctx_t *ctx, int32_t x, int32_t y,
                             int32_t z)
{
    chunk_t *const *chunks = ctx->chunks;
    const chunk_t *centre = chunks[13];
    const ms_models_t *m = &ctx->models;
    cell_gas_t record;
    // Having nothing to draw counts as success; false is kept for a stream that could not take a
    // quad.
    if (!centre || !chunk_gas_count(centre) ||
        !chunk_gas_get(centre, chunk_cell_index((uint32_t)x, (uint32_t)y, (uint32_t)z), &record))
        return true;
    float floor = ms_gas_record_floor(centre, x, y, z);
    if (floor >= 0.9999f)
        return true;
    uint16_t species[CHUNK_GAS_SPECIES_MAX];
    uint32_t amounts[CHUNK_GAS_SPECIES_MAX];
    uint32_t n = 0;
    for (uint32_t i = 0; i < record.count && i < CHUNK_GAS_SPECIES_MAX; i++) {
        uint16_t id = record.species[i].block;
        // The bounds test must precede the model lookup. Species without a gas texture layer or
        // with zero opacity are skipped here, before any neighbour work.
        if (!id || id >= m->block_count || !m->blocks[id].gas_layer || r_cell_opacity(id, CHUNK_PHASE_GAS) == 0)
            continue;
        uint32_t j = 0;
        // Entries of the same species are merged so that its faces are drawn once: amounts 3 and 5
        // become one entry of 8. n cannot pass the array size because the record loop has the same
        // bound.
        while (j < n && species[j] != id)
            j++;
        if (j == n) {
            species[n] = id;
            amounts[n++] = 0;
        }
        amounts[j] += record.species[i].amount;
    }
    for (uint32_t s = 0; s < n; s++) {
        uint16_t id = species[s];
        // Density grows quickly at first and is capped at full opacity from amount 16 on. Amount 8
        // gives 0.5 to the power 0.66, about 0.633, so an opacity byte of 200 becomes 127. A byte
        // that rounds to 0 drops the species.
        float d = powf((float)amounts[s] * 0.0625f, 0.66f);
        uint32_t word = ms_phase_vis(id, CHUNK_PHASE_GAS);
        uint32_t byte = (uint32_t)((float)(word & BV_MAT_OPACITY_MASK) * fminf(d, 1.0f) + 0.5f);
        if (!byte)
            continue;
        word = bv_field_set(word, BV_MAT_OPACITY_SHIFT, BV_MAT_OPACITY_MASK, byte);
        mesh_stream_t *stream = &streams[ms_material_of(ctx->material_map, id, CHUNK_PHASE_GAS)];
        uint32_t layer = m->blocks[id].gas_layer;
        float enclosure[8];
        for (int cx = 0; cx < 2; cx++)
            for (int cy = 0; cy < 2; cy++)
                for (int cz = 0; cz < 2; cz++) {
                    int count = 0;
                    // The three bits of i choose the x, y and z offsets: i = 6 is offset 0 in x
                    // and 1 in y and z. This is the count of ms_gas_corner_enclosure, made over
                    // gas records instead of gas-phase cells.
                    for (int i = 0; i < 8; i++)
                        count += _gas_record_same(chunks, x + cx - 1 + (i & 1), y + cy - 1 + (i >> 1 & 1),
                                                  z + cz - 1 + (i >> 2), id)
                                     ? 1
                                     : 0;
                    enclosure[4 * cx + 2 * cy + cz] = (float)count / 8.0f;
                }
        int32_t support = 0;
        for (int f = 0; f < 6; f++)
            support += _gas_record_same(chunks, x + k_gas_dir[f][0], y + k_gas_dir[f][1], z + k_gas_dir[f][2], id);
        for (int face = 0; face < 6; face++) {
            int32_t nx = x + k_gas_dir[face][0], ny = y + k_gas_dir[face][1], nz = z + k_gas_dir[face][2];
            // A neighbour whose record holds the same gas hides the whole face, even where the two
            // floors differ; no step strip is drawn as there is for gas cells.
            if (!ms_chunk_of(chunks, nx, ny, nz, nullptr) ||
                ms_hides_fluid_at(chunks, nx, ny, nz, id, face, floor, 1.0f, m) ||
                _gas_record_same(chunks, nx, ny, nz, id))
                continue;
            // Above condensed matter the gas rests on that matter's surface, so its underside is
            // not drawn.
            if (face == 0 && floor > 0.0001f)
                continue;
            float fb = floor;
            if (face >= 2) {
                fb = fmaxf(ms_fluid_cover_height(chunks, nx, ny, nz, id, m), floor);
                if (fb >= 0.9999f)
                    continue;
            }
            float normal[3] = {(float)k_gas_dir[face][0], (float)k_gas_dir[face][1], (float)k_gas_dir[face][2]};
            // The top byte of the face light is cleared and replaced with the neighbour cell's
            // four sky bits, which ms_gas_quad then carries over into the material word.
            uint32_t light = ms_face_light(ctx->light, x, y, z, normal) & 0x00ffffffu;
            light |= (uint32_t)(ms_sky_at(ctx->light, nx, ny, nz) & 0xf) << 24;
            if (!ms_gas_quad(stream, x, y, z, face, fb, 1.0f, layer, 0, 0, light, word, enclosure, support))
                return false;
        }
    }
    return true;
}

// Fire.

uint32_t ms_fire_byte(float c)
{
    // Written as a negated comparison so that NaN also gives 0 and never reaches the rounding.
    if (!(c > 0.0f))
        return 0;
    if (c >= 1.0f)
        return 255;
    return (uint32_t)lroundf(c * 255.0f);
}

static uint32_t _fire_level(float v)
{
    if (!(v > 0.0f))
        return 0;
    // Fixed point in 1024ths of a cell: 0.5 becomes 512. The cap at 4095, just under 4 cells,
    // keeps the value within the 12 bits it gets in the packed words, so it cannot spill into a
    // neighbouring field.
    long r = lroundf(v * 1024.0f);
    return r > 4095 ? 4095u : (uint32_t)r;
}

static bool _fire_quad(mesh_stream_t *stream, int32_t x, int32_t y, int32_t z, int32_t face, float bottom, float top,
                       const ms_fire_box_t *box, uint32_t sky)
{
    const float *lo = box->min, *hi = box->max;
    uint32_t alpha = ms_fire_byte(box->colour[3]);
    uint32_t rgb = ms_fire_byte(box->colour[0]) | ms_fire_byte(box->colour[1]) << 8 | ms_fire_byte(box->colour[2]) << 16;
    // Strength takes bits 0 to 7, the base's height above the box bottom bits 8 to 19, and the
    // flame height bits 20 to 31. A box from 0.25 with base 0.5 and height 1.5 packs 256 and 1536.
    uint32_t layer = alpha | _fire_level(fmaxf(lo[1], box->base) - lo[1]) << 8 |
                     (box->height > 0.0f ? _fire_level(box->height) : 0u) << 20;
    // The reach is measured from the box bottom as well and is never packed lower than the base.
    // It takes bits 8 to 19, with sky light in bits 24 to 27.
    uint32_t material = 0xffu | _fire_level(fmaxf(fmaxf(lo[1], box->base), box->reach) - lo[1]) << 8 |
                        (sky & 0xf) << 24;
    block_vertex_t v[4];
    memset(v, 0, sizeof v);
    for (int c = 0; c < 4; c++) {
        const uint8_t *k = k_gas_corners[face][c];
        block_vertex_t *o = &v[c];
        o->pos[0] = (float)x + (k[0] ? hi[0] : lo[0]);
        o->pos[1] = (float)y + (k[1] ? top : bottom);
        o->pos[2] = (float)z + (k[2] ? hi[2] : lo[2]);
        // Each corner carries the whole box besides its own position: the maximum in uv and shade,
        // the minimum in light. These fields hold positions here, not texture coordinates or
        // light, and stay the same over the quad even when its side is trimmed.
        o->uv[0] = (float)x + hi[0];
        o->uv[1] = (float)z + hi[2];
        for (int a = 0; a < 3; a++)
            o->normal[a] = (float)k_gas_dir[face][a];
        o->shade = (float)y + hi[1];
        o->layer = layer;
        o->emissive = rgb;
        o->motion = box->sides;
        o->light[0] = (float)x + lo[0];
        o->light[1] = (float)y + lo[1];
        o->light[2] = (float)z + lo[2];
        o->material = material;
    }
    return ms_quad_push(stream, v, k_gas_flat);
}

bool ms_burning_at(chunk_t *const chunks[27], int32_t x, int32_t y, int32_t z)
{
    uint32_t cell = 0;
    const chunk_t *chunk = ms_chunk_of(chunks, x, y, z, &cell);
    if (!chunk)
        return false;
    ms_flame_t flame;
    ms_cell_flame(&flame, chunk, (int32_t)chunk_cell_x(cell), (int32_t)chunk_cell_y(cell), (int32_t)chunk_cell_z(cell));
    return flame.level > 0.0f;
}

bool ms_emit_fire_cell(mesh_stream_t *stream, const ms_emit_ctx_t *ctx, int32_t x, int32_t y, int32_t z,
                       const ms_fire_box_t *box)
{
    chunk_t *const *chunks = ctx->chunks;
    const ms_models_t *m = &ctx->models;
    float y0 = box->min[1], y1 = box->max[1];
    if (y1 - y0 <= 0.0f)
        return true;
    bool up = true;
    // The cell above can hide the top only when the box ends on a cell boundary. A top at 1.0
    // tests the cell at y + 1, while a top at 0.6 is always drawn. An opaque cube that is itself
    // burning doesn't hide it.
    float k = floorf(y1 + 0.5f);
    if (fabsf(y1 - k) <= 0.0001f) {
        int32_t ay = y + (int32_t)k;
        uint32_t cell = 0;
        const chunk_t *chunk = ms_chunk_of(chunks, x, ay, z, &cell);
        if (!chunk || (ms_opaque_full_cube(ck_block_word(chunk, cell), m) && !ms_burning_at(chunks, x, ay, z)))
            up = false;
    }
    if (up && !_fire_quad(stream, x, y, z, 1, y1, y1, box, (uint32_t)ms_sky_at(ctx->light, x, y + 1, z)))
        return false;
    // Sides are cut into cell rows because each row meets a different neighbour. A box from 0.5 to
    // 2.25 gives rows 0 to 2, drawn as 0.5..1, 1..2 and 2..2.25. The small subtraction keeps a top
    // at exactly 2.0 from opening an empty third row. The underside is never drawn.
    int32_t first = (int32_t)floorf(y0), last = (int32_t)ceilf(y1 - 0.0001f) - 1;
    for (int face = 2; face < 6; face++) {
        int32_t dx = k_gas_dir[face][0], dz = k_gas_dir[face][2];
        for (int32_t i = first; i <= last; i++) {
            float rb = fmaxf(y0, (float)i), rt = fminf(y1, (float)(i + 1));
            if (rt - rb <= 0.0001f)
                continue;
            // The neighbour's opaque height is relative to its own cell, so the row number is
            // added: 0.25 in row 1 hides the side up to 1.25. A row hidden to its top is skipped.
            float h = (float)i + ms_opaque_column_height(chunks, x + dx, y + i, z + dz, m);
            if (h >= rt - 0.0001f)
                continue;
            uint32_t sky = (uint32_t)ms_sky_at(ctx->light, x + dx, y + i, z + dz);
            if (!_fire_quad(stream, x, y, z, face, fmaxf(h, rb), rt, box, sky))
                return false;
        }
    }
    return true;
}

bool ms_emit_gas_fire_shell(mesh_stream_t *stream, const ms_emit_ctx_t *ctx, int32_t x, int32_t y, int32_t z,
                            const float colour[4], float floor)
{
    if (floor >= 0.9999f)
        return true;
    chunk_t *const *chunks = ctx->chunks;
    uint32_t alpha = ms_fire_byte(colour[3]);
    uint32_t rgb = ms_fire_byte(colour[0]) | ms_fire_byte(colour[1]) << 8 | ms_fire_byte(colour[2]) << 16;
    for (int face = 0; face < 6; face++) {
        int32_t nx = x + k_gas_dir[face][0], ny = y + k_gas_dir[face][1], nz = z + k_gas_dir[face][2];
        uint32_t cell = 0;
        const chunk_t *chunk = ms_chunk_of(chunks, nx, ny, nz, &cell);
        if (!chunk)
            continue;
        // Faces between two burning gas cells are left out, which needs both a flame and that
        // flame's own block in the neighbour's gas record. An underside raised by the floor
        // doesn't touch the cell below, so it is drawn without this test.
        if (!(face == 0 && floor > 0.0001f)) {
            ms_flame_t flame;
            int32_t lx = (int32_t)chunk_cell_x(cell), ly = (int32_t)chunk_cell_y(cell), lz = (int32_t)chunk_cell_z(cell);
            ms_cell_flame(&flame, chunk, lx, ly, lz);
            if (flame.level > 0.0f && flame.ref_block && ms_gas_record_holds(chunk, lx, ly, lz, flame.ref_block))
                continue;
        }
        uint32_t sky = (uint32_t)ms_sky_at(ctx->light, nx, ny, nz) & 0xf;
        block_vertex_t v[4];
        memset(v, 0, sizeof v);
        for (int c = 0; c < 4; c++) {
            const uint8_t *k = k_gas_corners[face][c];
            block_vertex_t *o = &v[c];
            o->pos[0] = (float)(x + k[0]);
            o->pos[1] = (float)y + (k[1] ? 1.0f : floor);
            o->pos[2] = (float)(z + k[2]);
            o->uv[0] = k_gas_uv[c][0];
            o->uv[1] = k_gas_uv[c][1];
            for (int a = 0; a < 3; a++)
                o->normal[a] = (float)k_gas_dir[face][a];
            // Unlike in _fire_quad, shade and light are plain 1.0 and no box is carried. The base,
            // height and reach bits stay 0, leaving only strength, colour and sky light.
            o->shade = 1.0f;
            o->layer = alpha;
            o->emissive = rgb;
            o->light[0] = o->light[1] = o->light[2] = 1.0f;
            o->material = 0xffu | sky << 24;
        }
        if (!ms_quad_push(stream, v, k_gas_flat))
            return false;
    }
    return true;
}

bool ms_fire_material_extent(uint64_t word, uint16_t word_block, const chunk_stratum_t *runs, uint32_t run_count,
                             uint16_t fuel, float *bottom, float *top)
{
    bool found = false;
    float b = 0.0f, t = 0.0f;
    // The word is the lowest matter and starts at 0, so fuel there fixes the bottom at 0 whatever
    // the runs above hold.
    if (word_block == fuel) {
        found = true;
        t = _gas_word_level(word);
    }
    float below = _gas_word_level(word);
    // Runs are stacked: each starts where the previous one ended, which is why below moves on for
    // other matter too. With other matter to 0.25, fuel to 0.5, other matter to 0.75 and fuel to
    // 1.0, the extent is 0.25..1.0, gap included. Runs without thickness are ignored.
    for (uint32_t i = 0; runs && i < run_count && i < CHUNK_STRATA_MAX; i++) {
        float level = ms_run_level(runs[i].top);
        if (runs[i].block == fuel && level > below) {
            b = found ? fminf(b, below) : below;
            t = found ? fmaxf(t, level) : level;
            found = true;
        }
        below = level;
    }
    // On false the outputs are left untouched, so callers must test the result before reading
    // them.
    if (!found || t <= b)
        return false;
    *bottom = b;
    *top = t;
    return true;
}

float ms_condensed_top(uint64_t word, const chunk_stratum_t *runs, uint32_t run_count)
{
    uint16_t id = block_word_id(word);
    float top = 0.0f;
    if (id && block_word_phase(word) != CHUNK_PHASE_GAS)
        top = _gas_word_level(word);
    // The runs may be null, in which case only the word counts. Gas runs are passed over, but
    // condensed matter above them still raises the top.
    for (uint32_t i = 0; runs && i < run_count && i < CHUNK_STRATA_MAX; i++)
        if (runs[i].phase != CHUNK_PHASE_GAS)
            top = fmaxf(top, ms_run_level(runs[i].top));
    // The cap keeps the result below 1.0 even for a full cell; an empty cell without condensed
    // runs gives 0.
    return fminf(top, 0.999f);
}
