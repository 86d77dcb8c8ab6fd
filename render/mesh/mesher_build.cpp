// Chunk mesher driver: the brick loop, flame placement and face connectivity.
#include "render/mesh/mesher_build.h"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "content/block_entities.h"
#include "content/blocks.h"
#include "content/multiblocks.h"
#include "content/registry.h"
#include "content/shapes.h"
#include "content/status_list.h"
#include "content/statuses.h"
#include "engine/orient.h"
#include "engine/platform.h"
#include "render/mesh/mesher_fluid.h"
#include "render/mesh/mesher_gas.h"
#include "render/mesh/mesher_light.h"
#include "render/mesh/mesher_tables.h"
#include "render/mesh/model_bake.h"
#include "render/mesh/model_tables.h"
#include "physics/physics_params.h"
#include "render/mesh/rotors.h"
#include "world/chunk.h"
#include "world/chunk_entities.h"
#include "world/chunk_layers.h"

std::atomic<int32_t> g_mesher_fail_brick{-1};

// Vertices a worker's stream may keep between bricks (4 MiB with its indices).
#define BUILD_SCRATCH_KEEP_VERTICES 65536u

namespace {

struct build_cell_t {
    uint64_t word;
    uint16_t id;
    uint8_t phase;
    uint8_t orientation;
    uint8_t turn; // strata decoding of the orientation
    uint8_t shape;
    float fill;
    float temperature;
    const chunk_stratum_t *runs; // the palette entry's, read in place
    uint32_t run_count;
    bool has_list;
    status_list_t list;
    ms_flame_t flame;
    uint32_t surface_bits;
    uint32_t emissive;
    uint32_t paint;
};

void _build_counts(const mesh_stream_t streams[MESH_MATERIALS], uint32_t out[MESH_MATERIALS])
{
    for (int s = 0; s < MESH_MATERIALS; s++)
        out[s] = streams[s].vertex_count;
}

void _build_shift(mesh_stream_t *stream, uint32_t first, const float shift[3])
{
    if (shift[0] == 0.0f && shift[1] == 0.0f && shift[2] == 0.0f)
        return;
    for (uint32_t i = first; i < stream->vertex_count; i++)
        for (int a = 0; a < 3; a++)
            stream->vertices[i].pos[a] += shift[a];
}

// The solid-phase test of neighbours the flames read.
bool _build_opaque_cube(uint64_t w, const ms_models_t *m)
{
    return ms_opaque_full_cube(w, m);
}

uint32_t _build_color12(uint32_t c)
{
    uint32_t out = 0;
    for (int i = 0; i < 3; i++)
        out |= (uint32_t)((float)((c >> (4 * i)) & 0xf) / 15.0f * 255.0f + 0.5f) << (8 * i);
    return out;
}

// The model drawn for a cell: the block's, a formed structure's, or a status look's.
const model_baked_t *_build_model(const ms_models_t *m, const chunk_t *centre, uint32_t cell, const build_cell_t *c)
{
    const model_baked_t *model = &m->blocks[c->id];
    if (block_word_multiblock(c->word)) {
        uint32_t formed_count = g_mesher_formed_count.load(std::memory_order_acquire);
        const model_baked_t *formed = g_mesher_formed.load(std::memory_order_acquire);
        block_entity_multiblock_t mb;
        if (formed && formed_count && chunk_entity_multiblock_at(centre, cell, &mb) && mb.pattern) {
            registry_t *reg = multiblocks_registry_get();
            int32_t index = reg ? registry_index_get(reg, mb.pattern) : -1;
            if (index >= 0 && (uint32_t)index < formed_count && formed[index].drawable)
                model = &formed[index];
        }
    }
    uint32_t status_count = g_mesher_status_model_count.load(std::memory_order_acquire);
    const r_status_model_t *table = g_mesher_status_models.load(std::memory_order_acquire);
    if (table && status_count && c->has_list) {
        uint32_t lo = 0, hi = status_count;
        while (lo < hi) {
            uint32_t mid = lo + (hi - lo) / 2;
            if (table[mid].block < c->id)
                lo = mid + 1;
            else
                hi = mid;
        }
        for (uint32_t i = lo; i < status_count && table[i].block == c->id; i++)
            if (table[i].model.drawable && status_list_find_const(&c->list, table[i].status))
                return &table[i].model;
    }
    return model;
}

} // namespace

int32_t ms_flame_place(const ms_emit_ctx_t *ctx, int32_t x, int32_t y, int32_t z, uint64_t word,
                       const chunk_stratum_t *runs, uint32_t run_count, const ms_flame_t *f, ms_fire_box_t *out)
{
    chunk_t *const *chunks = ctx->chunks;
    const ms_models_t *m = &ctx->models;
    ms_fire_box_t box = {};
    box.colour[0] = f->rgb[0];
    box.colour[1] = f->rgb[1];
    box.colour[2] = f->rgb[2];
    box.colour[3] = fminf(1.0f, f->intensity * f->level);
    uint16_t id = block_word_id(word);
    uint8_t orientation = block_word_orientation(word);
    if (!runs)
        run_count = 0;
    uint16_t fuel = f->ref_block;
    const block_def_t *fuel_def = fuel ? blocks_def_by_id(fuel) : nullptr;
    if (fuel_def) {
        const block_def_t *def = blocks_def_by_id(id);
        bool modeled = fuel == id && def && def->kind == BLOCK_KIND_MODELED && id < m->block_count &&
                       m->blocks[id].drawable;
        bool placed = false;
        if (modeled) {
            uint8_t turn = 0;
            const model_baked_t *pm = r_placed_model(def, (model_baked_t *)&m->blocks[id], orientation, &turn);
            if (pm && pm->lowest_y < pm->highest_y) {
                placed = true;
                if (pm->has_flame_box) {
                    for (int a = 0; a < 3; a++) {
                        box.min[a] = 1e9f;
                        box.max[a] = -1e9f;
                    }
                    for (int k = 0; k < 8; k++) {
                        float p[3] = {k & 1 ? pm->flame_max[0] : pm->flame_min[0],
                                      k & 2 ? pm->flame_max[1] : pm->flame_min[1],
                                      k & 4 ? pm->flame_max[2] : pm->flame_min[2]};
                        float q[3];
                        orient_apply_point(turn, p, q);
                        for (int a = 0; a < 3; a++) {
                            box.min[a] = fminf(box.min[a], q[a]);
                            box.max[a] = fmaxf(box.max[a], q[a]);
                        }
                    }
                } else {
                    box.min[0] = box.min[2] = 0.0f;
                    box.max[0] = box.max[2] = 1.0f;
                    box.min[1] = pm->lowest_y;
                    box.max[1] = pm->highest_y;
                }
                box.max[1] = f->level * 0.35f + box.max[1];
                box.base = box.reach = box.min[1];
                box.height = box.max[1] - box.min[1];
                box.sides = 15;
            }
        } else {
            float bottom = 0.0f, top = 0.0f;
            if (ms_fire_material_extent(word, id, runs, run_count, fuel, &bottom, &top)) {
                placed = true;
                static const int axis_of[4] = {1, 0, 2, 1};
                int axis = axis_of[orientation & 3];
                if ((orientation & 0x10) && (orientation & 3)) {
                    float b = 1.0f - top, t = 1.0f - bottom;
                    bottom = b;
                    top = t;
                }
                for (int a = 0; a < 3; a++) {
                    box.min[a] = a == axis ? bottom : 0.0f;
                    box.max[a] = a == axis ? top : 1.0f;
                }
                // north -z, south +z, west -x, east +x
                static const int side_axis[4] = {2, 2, 0, 0};
                static const int side_high[4] = {0, 1, 0, 1};
                for (int j = 0; j < 4; j++) {
                    int face = j + 2, a = side_axis[j];
                    uint32_t bit = ms_fire_side_bit(face);
                    bool reaches = side_high[j] ? box.max[a] >= 0.9999f : box.min[a] <= 0.0001f;
                    int32_t nx = x + (a == 0 ? (side_high[j] ? 1 : -1) : 0);
                    int32_t nz = z + (a == 2 ? (side_high[j] ? 1 : -1) : 0);
                    bool push = false;
                    if (!reaches) {
                        box.sides |= bit;
                        push = true;
                    } else if (!ms_burning_at(chunks, nx, y, nz)) {
                        box.sides |= bit;
                        uint8_t missing = 0;
                        uint64_t w = ms_state_at(chunks, nx, y, nz, &missing);
                        push = !missing && !_build_opaque_cube(w, m);
                    }
                    if (push) {
                        box.sides |= bit << 4;
                        if (side_high[j])
                            box.max[a] += 0.2f;
                        else
                            box.min[a] -= 0.2f;
                    }
                }
                box.sides |= 0x100;
                box.base = box.reach = box.max[1];
                if (ms_burning_at(chunks, x, y + 1, z)) {
                    box.max[1] = fmaxf(box.max[1], 1.0f);
                    box.height = 0.0f;
                } else {
                    float h = f->level * 1.2f + box.max[1];
                    for (int k = 1; k <= 2 && h > (float)k; k++) {
                        uint8_t missing = 0;
                        uint64_t w = ms_state_at(chunks, x, y + k, z, &missing);
                        if (missing) {
                            h = (float)k;
                            break;
                        }
                        if (!_build_opaque_cube(w, m))
                            break;
                        if (box.reach >= (float)k - 0.0001f) {
                            box.reach = (float)(k + 1);
                            continue;
                        }
                        h = (float)k;
                        break;
                    }
                    if (box.reach > box.base + 0.0001f && !(box.sides & 0xf0))
                        box.height = 0.0f;
                    else if (h > box.max[1]) {
                        box.max[1] = h;
                        box.height = h - box.base;
                    } else
                        box.height = 0.0f;
                }
            }
        }
        if (placed) {
            *out = box;
            return MS_FLAME_BOX;
        }
        if (ms_gas_record_holds(chunks[13], x, y, z, fuel)) {
            box.base = box.reach = ms_gas_record_floor(chunks[13], x, y, z);
            *out = box;
            return MS_FLAME_GAS;
        }
    }
    float base = ms_condensed_top(word, runs, run_count);
    box.min[0] = box.min[2] = 0.0f;
    box.max[0] = box.max[2] = 1.0f;
    box.min[1] = base;
    box.max[1] = base + f->level * 0.95f;
    box.base = box.reach = base;
    box.height = f->level * 0.95f;
    box.sides = 15;
    *out = box;
    return MS_FLAME_CONDENSED;
}

namespace {

// A burning cell's flame into the stream of its fire (or burning gas) material.
bool _build_flame(mesh_stream_t streams[MESH_MATERIALS], const ms_emit_ctx_t *ctx, int32_t x, int32_t y, int32_t z,
                  const build_cell_t *c)
{
    const ms_flame_t *f = &c->flame;
    ms_fire_box_t box;
    int32_t kind = ms_flame_place(ctx, x, y, z, c->word, c->run_count ? c->runs : nullptr, c->run_count, f, &box);
    if (kind == MS_FLAME_GAS) {
        int32_t gas_fire = f->gas_fire_material;
        if (gas_fire < 0 || gas_fire >= MESH_MATERIALS)
            return true;
        return ms_emit_gas_fire_shell(&streams[gas_fire], ctx, x, y, z, box.colour, box.base);
    }
    int32_t fire = f->fire_material;
    if (fire < 0 || fire >= MESH_MATERIALS)
        return true;
    return ms_emit_fire_cell(&streams[fire], ctx, x, y, z, &box);
}

// The block word's own matter in the solid phase; def is the block's definition.
bool _build_solid(mesh_stream_t *stream, const ms_emit_ctx_t *ctx, int32_t x, int32_t y, int32_t z,
                  const build_cell_t *c, const block_def_t *def, const model_baked_t *model, uint32_t material,
                  int32_t index, bool top_hidden)
{
    const model_baked_t *drawn = model;
    uint8_t turn = c->turn;
    bool modeled = def && def->kind == BLOCK_KIND_MODELED;
    if (modeled)
        drawn = r_placed_model(def, (model_baked_t *)model, c->orientation, &turn);
    if (!drawn)
        return true;
    if (drawn->signal_mask) {
        t_signal.active = 1;
        t_signal.mask = (uint32_t)c->flame.signal;
        if (c->paint & 0x1000)
            t_signal.colour = _build_color12(c->paint & 0xfff);
        else if (def && def->props.luminosity_color)
            t_signal.colour = _build_color12(def->props.luminosity_color);
        else
            t_signal.colour = 0xffffff;
    }
    uint32_t first = stream->vertex_count;
    ms_layer_t layer = {0.0f, c->fill, false, top_hidden, turn, c->emissive, c->paint,
                        material, index, model->displaces != 0};
    bool ok = ms_emit_solid_layer(stream, ctx, x, y, z, drawn, &layer);
    if (ok && modeled && block_word_snap(c->word)) {
        float shift[3];
        r_model_snap_shift(drawn, turn, shift);
        _build_shift(stream, first, shift);
    }
    // Set above only for a model with signal elements.
    if (drawn->signal_mask) {
        t_signal.active = 0;
        t_signal.mask = 0;
        t_signal.colour = 0;
    }
    return ok;
}

// A full, opaque, plain cube: no runs, shape or partial amount, a full-cube
// model that moves no vertices, an opaque definition. Faces against it are
// hidden whatever the material, as neither side displaces.
bool _build_plain_cube(const chunk_cell_desc_t *e, const ms_models_t *m)
{
    uint64_t w = e->word;
    if (e->strata_count || block_word_phase(w) != CHUNK_PHASE_SOLID || block_word_shape(w) ||
        ((w >> BLOCK_WORD_FILL_SHIFT) & 0xff))
        return false;
    uint16_t id = block_word_id(w);
    if (!id || id >= m->block_count)
        return false;
    const model_baked_t *model = &m->blocks[id];
    if (!model->drawable || !model->full_cube || model->displaces)
        return false;
    const block_def_t *def = blocks_def_by_id(id);
    return !def || (blocks_def_state_solid(def, CHUNK_PHASE_SOLID) && def->transparency[0] <= 0.0f);
}

// Cells that draw nothing at all, known without the full walk: dimension air
// with nothing in it, and plain cubes walled in by plain cubes. The caller
// has ruled out statuses and motion.
// The entry of a face neighbour: straight from the centre chunk inside it.
inline const chunk_cell_desc_t *_build_near(chunk_t *const *chunks, int32_t x, int32_t y, int32_t z, const int8_t d[3])
{
    int32_t nx = x + d[0], ny = y + d[1], nz = z + d[2];
    if ((uint32_t)nx < 64 && (uint32_t)ny < 64 && (uint32_t)nz < 64)
        return ck_cell_desc_at(chunks[13], chunk_cell_index((uint32_t)nx, (uint32_t)ny, (uint32_t)nz));
    uint32_t cell = 0;
    const chunk_t *chunk = ms_chunk_of(chunks, nx, ny, nz, &cell);
    return chunk ? ck_cell_desc_at(chunk, cell) : nullptr;
}

// Answers of the tests below for the last palette entries asked about: runs
// of cells share entries, and the answers depend on the entry only.
struct build_memo_t {
    const chunk_cell_desc_t *self_entry;
    bool self_quiet;
    const chunk_cell_desc_t *plain_entry;
    bool plain;
    // The definition of the last block drawn, and the turn of the last
    // orientation: neighbours mostly share both.
    bool def_known;
    uint16_t def_id;
    const block_def_t *def;
    bool turn_known;
    uint8_t turn_orientation, turn;
    // The visibility word and material index of the last block and look phase drawn.
    bool vis_known;
    uint16_t vis_id;
    uint8_t vis_phase;
    uint32_t vis;
    int32_t vis_index;
    // The flame of the last status list read: cells side by side mostly
    // carry the same list.
    bool flame_known;
    status_list_t flame_list;
    ms_flame_t flame;
    // The emission of the last cell below the glow threshold, where the
    // temperature does not count: by its word, flame and the threshold.
    bool emit_known;
    bool emit_glow;
    uint64_t emit_word;
    float emit_t_min;
    ms_flame_t emit_flame;
    bool emit_plain_flame; // emit_flame is the flame of a cell without statuses
    uint32_t emit;
};

// ms_cell_emit of a cell (word, temperature and flame set), through the memo.
// plain_flame: the cell has no statuses, so its flame is the zeroed one with
// no fire materials, byte for byte the same as any other such cell's.
uint32_t _build_cell_emit(build_memo_t *memo, uint64_t word, float temperature, const ms_flame_t &flame, bool glow,
                          bool plain_flame)
{
    const uint16_t id = block_word_id(word);
    const float t_min = g_mesher_glow_min_k.load(std::memory_order_relaxed);
    if (glow && t_min > 0.0f && temperature >= t_min)
        return ms_cell_emit(word, id, temperature, flame, glow);
    if (!memo->emit_known || memo->emit_word != word || memo->emit_glow != glow || !(memo->emit_t_min == t_min) ||
        (!(plain_flame && memo->emit_plain_flame) && memcmp(&memo->emit_flame, &flame, sizeof flame) != 0)) {
        memo->emit = ms_cell_emit(word, id, temperature, flame, glow);
        memo->emit_known = true;
        memo->emit_word = word;
        memo->emit_glow = glow;
        memo->emit_t_min = t_min;
        memcpy(&memo->emit_flame, &flame, sizeof flame);
        memo->emit_plain_flame = plain_flame;
    }
    return memo->emit;
}

void _build_flame_of(build_memo_t *memo, ms_flame_t *out, const status_list_t *list)
{
    if (!memo->flame_known || memcmp(&memo->flame_list, list, sizeof *list) != 0) {
        ms_flame_of(&memo->flame, list);
        memo->flame_list = *list;
        memo->flame_known = true;
    }
    *out = memo->flame;
}

// The entry is a plain cube of a strata-kind, non-kinetic block all of whose
// faces are culled against their neighbours.
bool _build_quiet_cube(const chunk_cell_desc_t *e, const ms_models_t *m)
{
    uint64_t w = e->word;
    if (block_word_multiblock(w) || !_build_plain_cube(e, m))
        return false;
    const block_def_t *def = blocks_def_by_id(block_word_id(w));
    if (def && (def->kind != BLOCK_KIND_STRATA || def->kinetic))
        return false;
    const model_baked_t *model = &m->blocks[block_word_id(w)];
    for (uint32_t i = 0; i < model->quad_count; i++)
        if (model->quads[i].cull >= 6)
            return false;
    return true;
}

bool _build_cell_silent(const chunk_cell_desc_t *e, chunk_t *const *chunks, int32_t x, int32_t y, int32_t z,
                        const ms_models_t *m, build_memo_t *memo)
{
    static const int8_t dir[6][3] = {{0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}};
    uint64_t w = e->word;
    if (e->strata_count || block_word_shape(w))
        return false;
    uint16_t id = block_word_id(w);
    uint8_t phase = block_word_phase(w);
    if (phase == CHUNK_PHASE_GAS)
        return id == g_mesher_empty_def.load(std::memory_order_relaxed);
    if (phase == CHUNK_PHASE_LIQUID) {
        // A full body of one liquid: every face meets the same liquid at full
        // level, or a plain cube, which hides a liquid's face.
        if ((w >> BLOCK_WORD_FILL_SHIFT) & 0xff)
            return false;
        const block_def_t *def = blocks_def_by_id(id);
        if (def && def->kinetic)
            return false;
        for (const auto &d : dir) {
            const chunk_cell_desc_t *n = _build_near(chunks, x, y, z, d);
            if (!n)
                return false;
            if (!n->strata_count && block_word_id(n->word) == id && block_word_phase(n->word) == CHUNK_PHASE_LIQUID &&
                !((n->word >> BLOCK_WORD_FILL_SHIFT) & 0xff))
                continue;
            if (memo->plain_entry != n) {
                memo->plain_entry = n;
                memo->plain = _build_plain_cube(n, m);
            }
            if (!memo->plain)
                return false;
        }
        return true;
    }
    if (memo->self_entry != e) {
        memo->self_entry = e;
        memo->self_quiet = _build_quiet_cube(e, m);
    }
    if (!memo->self_quiet)
        return false;
    // Inside the centre chunk, six neighbours of the cell's own entry settle it
    // with six index reads (the common case deep in rock).
    const chunk_t *centre = chunks[13];
    if (centre->indices && x > 0 && y > 0 && z > 0 && x < 63 && y < 63 && z < 63) {
        const uint16_t *at = &centre->indices[chunk_cell_index((uint32_t)x, (uint32_t)y, (uint32_t)z)];
        uint16_t own = at[0];
        if (at[-1] == own && at[1] == own && at[-64] == own && at[64] == own && at[-4096] == own && at[4096] == own)
            return true;
    }
    for (const auto &d : dir) {
        const chunk_cell_desc_t *n = _build_near(chunks, x, y, z, d);
        if (!n)
            return false;
        if (n == e || (n->word == w && !n->strata_count))
            continue;
        if (memo->plain_entry != n) {
            memo->plain_entry = n;
            memo->plain = _build_plain_cube(n, m);
        }
        if (!memo->plain)
            return false;
    }
    return true;
}

// Ambient temperatures of a brick's cells. Each is read alone: a column of
// a brick mostly draws one or two cells (a surface, a crown of leaves), and
// a reading of one cell costs a fraction of a whole column's.
struct build_ambient_t {
    const physics_params_t *params;
    int32_t origin[3]; // world cell of the chunk's corner
    bool offsets;      // the chunk has live dynamics entries, so cells may carry a temperature offset
    // No cell of the brick reaches the glow threshold, so no temperature
    // counts: each is read as 0.
    bool cold;
};

// Whether no cell of the brick at (bx, by, bz) can glow. A reading is a sum
// of a part linear in y, a part bilinear in x and z, and a swing between 0
// and diurnal_k: the warmest cell is at most the warmest of the brick's
// eight corners plus the swing's whole range, and a margin for rounding.
bool _build_ambient_cold(const build_ambient_t *a, int32_t bx, int32_t by, int32_t bz)
{
    const float t_min = g_mesher_glow_min_k.load(std::memory_order_relaxed);
    if (!(t_min > 0.0f))
        return true;
    if (a->offsets)
        return false;
    if (!a->params)
        return true;
    float warmest = -INFINITY;
    for (int i = 0; i < 8; i++) {
        float t = 0.0f, pressure = 0.0f;
        physics_ambient_column(a->params, a->origin[0] + bx + (i & 1 ? 15 : 0), a->origin[1] + by + (i & 2 ? 15 : 0),
                               a->origin[2] + bz + (i & 4 ? 15 : 0), 1, &t, &pressure);
        if (!(t == t))
            return false;
        warmest = fmaxf(warmest, t);
    }
    const float bound = warmest + fabsf(a->params->diurnal_k);
    return bound + 1.0f + fabsf(bound) * 1e-3f < t_min;
}

float _build_temperature(const build_ambient_t *a, const chunk_t *centre, int32_t x, int32_t y, int32_t z)
{
    if (a->cold)
        return 0.0f;
    float offset = a->offsets ? ms_cell_temperature(centre, x, y, z, nullptr) : 0.0f;
    if (!a->params)
        return offset;
    // Each reading of a column is its own sum over the cell's height: one
    // alone is bit for bit the same one of the whole column.
    float t = 0.0f, pressure = 0.0f;
    physics_ambient_column(a->params, a->origin[0] + x, a->origin[1] + y, a->origin[2] + z, 1, &t, &pressure);
    return offset + t;
}

// The centre chunk's status entries (sorted by cell) walked along with the
// brick's cells, which come in rising cell order: one step per entry instead
// of a search per cell.
struct build_statuses_t {
    const chunk_cell_status_t *at, *end;
};

build_statuses_t _build_statuses_from(const chunk_t *centre, uint32_t first_cell)
{
    const chunk_cell_status_t *s = centre->statuses, *end = s ? s + centre->status_count : s;
    return {s ? ms_cell_lower_bound(s, end, first_cell) : s, end};
}

// The status list of cell, which is past every cell asked before; NULL without one.
const status_list_t *_build_statuses_at(build_statuses_t *w, uint32_t cell)
{
    while (w->at != w->end && w->at->cell < cell)
        w->at++;
    return w->at != w->end && w->at->cell == cell ? &w->at->list : nullptr;
}

bool _build_cell(mesh_stream_t streams[MESH_MATERIALS], const ms_emit_ctx_t *ctx, const mesher_inputs_t *in,
                 const int32_t origin[3], int32_t x, int32_t y, int32_t z, bool gas_layer, build_statuses_t *statuses,
                 build_ambient_t *ambient, build_memo_t *memo, bool loud)
{
    const chunk_t *centre = in->chunks[13];
    const ms_models_t *m = &ctx->models;
    uint32_t cell = chunk_cell_index((uint32_t)x, (uint32_t)y, (uint32_t)z);
    build_cell_t c;
    c.word = ck_block_word(centre, cell);
    if (gas_layer && !ms_emit_gas_record_cell(streams, ctx, x, y, z))
        return false;
    c.id = block_word_id(c.word);
    if (!c.id || c.id >= m->block_count || !m->blocks[c.id].drawable)
        return true;
    const status_list_t *list = statuses ? _build_statuses_at(statuses, cell) : nullptr;
    c.has_list = list && list->count;
    if (list)
        c.list = *list;
    else
        c.list.count = 0;
    // A status list changes only the looks of what a cell draws, unless it
    // sets the cell on fire or swaps its model.
    // loud: the brick loop has shown the cell is not silent.
    if (!in->moving_count && !loud && _build_cell_silent(ck_cell_desc_at(centre, cell), in->chunks, x, y, z, m, memo)) {
        if (!c.has_list)
            return true;
        ms_flame_t flame = {};
        _build_flame_of(memo, &flame, &c.list);
        if (!(flame.level > 0.0f) && _build_model(m, centre, cell, &c) == &m->blocks[c.id])
            return true;
    }
    // Without a list or a structure the block's own model is drawn.
    const model_baked_t *model = c.has_list || block_word_multiblock(c.word) ? _build_model(m, centre, cell, &c)
                                                                               : &m->blocks[c.id];
    c.phase = block_word_phase(c.word);
    c.temperature = _build_temperature(ambient, centre, x, y, z);
    uint32_t amount = (uint32_t)(c.word >> BLOCK_WORD_FILL_SHIFT) & 0xff;
    c.fill = amount ? (float)amount / 256.0f : 1.0f;
    c.orientation = block_word_orientation(c.word);
    if (!memo->turn_known || memo->turn_orientation != c.orientation) {
        memo->turn_known = true;
        memo->turn_orientation = c.orientation;
        memo->turn = orient_from_strata(c.orientation);
    }
    c.turn = memo->turn;
    c.shape = block_word_shape(c.word);
    const chunk_cell_desc_t *entry = ck_cell_desc_at(centre, cell);
    c.runs = entry->strata;
    c.run_count = entry->strata_count < CHUNK_STRATA_MAX ? entry->strata_count : CHUNK_STRATA_MAX;
    memset(&c.flame, 0, sizeof c.flame);
    c.flame.fire_material = -1;
    c.flame.gas_fire_material = -1;
    c.surface_bits = 0;
    if (c.has_list) {
        _build_flame_of(memo, &c.flame, &c.list);
        bool overlay_done = false;
        for (uint32_t i = 0; i < c.list.count && i < STATUS_LIST_MAX; i++) {
            int8_t slot = status_surface_slot(c.list.entries[i].status);
            if (slot >= 0 && slot <= 3)
                c.surface_bits |= 1u << (BV_MAT_SURFACE_SHIFT + slot);
            if (!overlay_done) {
                bool has = false;
                uint32_t stage = status_surface_overlay_stage(&c.list.entries[i], &has);
                if (has) {
                    overlay_done = true;
                    c.surface_bits |= (stage & BV_MAT_OVERLAY_MASK) << BV_MAT_OVERLAY_SHIFT;
                }
            }
        }
    }
    c.emissive = _build_cell_emit(memo, c.word, c.temperature, c.flame, c.phase != CHUNK_PHASE_GAS, !c.has_list);
    uint32_t paint = block_word_paint(c.word);
    c.paint = paint & 0x1000 ? paint : 0;

    // Rotor and scroll slots.
    if (!memo->def_known || memo->def_id != c.id) {
        memo->def_known = true;
        memo->def_id = c.id;
        memo->def = blocks_def_by_id(c.id);
    }
    const block_def_t *def = memo->def;
    uint16_t main_slot = 0, side_slot = 0, scroll_slot = 0;
    uint32_t slot_first[MESH_MATERIALS];
    if ((def && def->kinetic) || c.has_list) {
        const status_list_t *list = c.has_list ? &c.list : nullptr;
        int32_t wx = origin[0] + x, wy = origin[1] + y, wz = origin[2] + z;
        main_slot = r_rotor_for_cell(list, c.id, c.word, wx, wy, wz, &side_slot);
        if (model->scroll_rate != 0.0f)
            scroll_slot = r_rotor_scroll_for_cell(list, c.id, wx, wy, wz, model->scroll_rate);
        if (main_slot || side_slot || scroll_slot)
            _build_counts(streams, slot_first);
    }
    // Motion.
    const ms_moving_cell_t *moving = ms_motion_find(in->moving, in->moving_count, cell);
    uint32_t motion_first[MESH_MATERIALS];
    t_motion.in_motion = moving && moving->kind == 1;
    if (moving)
        _build_counts(streams, motion_first);

    uint8_t look_phase = c.shape ? (uint8_t)CHUNK_PHASE_SOLID : c.phase;
    if (!memo->vis_known || memo->vis_id != c.id || memo->vis_phase != look_phase) {
        memo->vis_known = true;
        memo->vis_id = c.id;
        memo->vis_phase = look_phase;
        memo->vis = ms_cell_vis(c.id, look_phase, in->tint_slot);
        memo->vis_index = ms_material_of(in->material_map, c.id, look_phase);
    }
    uint32_t material = memo->vis | c.surface_bits;
    int32_t index = memo->vis_index;
    const chunk_stratum_t *first_run = c.run_count ? &c.runs[0] : nullptr;
    bool run_solid = first_run && first_run->phase == CHUNK_PHASE_SOLID;
    bool top_hidden = run_solid && !ms_motion_keeps_face(m, in->material_map, index, model->displaces != 0,
                                                         first_run->block, first_run->phase);
    mesh_stream_t *stream = &streams[index];
    if (material & BV_MAT_OPACITY_MASK) {
        uint32_t first_quad_layer = model->quad_count ? model->quads[0].layer : 0;
        if (c.shape) {
            if (c.shape < m->shape_count && m->shapes[c.shape].drawable) {
                const model_baked_t *shape = &m->shapes[c.shape];
                uint32_t layer = model->solid_layer ? model->solid_layer : first_quad_layer;
                uint32_t word = material;
                if (model->quad_count) {
                    int8_t tint = model->quads[0].tint;
                    if (tint > 0)
                        word = bv_field_set(word, BV_MAT_TINT_SHIFT, BV_MAT_TINT_MASK, model->quads[0].palette);
                    else if (tint < 0)
                        word = bv_field_set(word, BV_MAT_TINT_SHIFT, BV_MAT_TINT_MASK, 0);
                }
                uint32_t first = stream->vertex_count;
                if (!ms_emit_shape_cell(stream, ctx, x, y, z, shape, c.turn, layer, c.emissive, c.paint, word, index,
                                        model->displaces != 0))
                    return false;
                if (block_word_snap(c.word)) {
                    float shift[3];
                    shapes_snap_shift(c.shape, c.turn, shift);
                    _build_shift(stream, first, shift);
                }
            }
        } else if (c.phase == CHUNK_PHASE_GAS) {
            if (model->gas_layer &&
                !ms_emit_gas_cell(stream, ctx, x, y, z, c.id, (uint8_t)amount, model->gas_layer, c.emissive, c.paint))
                return false;
        } else if (c.phase == CHUNK_PHASE_LIQUID) {
            uint32_t layer = model->liquid_layer ? model->liquid_layer : first_quad_layer;
            if (!ms_emit_fluid_cell(stream, ctx, x, y, z, c.id, (uint8_t)amount, layer, c.emissive, c.paint, material,
                                    run_solid))
                return false;
        } else if (!_build_solid(stream, ctx, x, y, z, &c, def, model, material, index, top_hidden)) {
            return false;
        }
    }
    if (c.run_count) {
        ms_strata_args_t args = {c.runs, c.run_count, c.id,         c.phase,       c.fill,  c.temperature,
                                 &c.flame,      c.surface_bits, c.paint, in->tint_slot, c.turn};
        if (!ms_emit_strata_layers(streams, ctx, x, y, z, &args))
            return false;
    }
    if (c.phase == CHUNK_PHASE_SOLID && ms_cell_floodable(c.word, m)) {
        uint16_t liquid = 0;
        uint8_t found = 0;
        float level = 0.0f;
        if (ms_flood_fake(ctx->chunks, x, y, z, &liquid, &found, &level) && liquid < m->block_count &&
            m->blocks[liquid].drawable) {
            uint32_t word = ms_phase_vis(liquid, CHUNK_PHASE_LIQUID);
            if (word & BV_MAT_OPACITY_MASK) {
                const model_baked_t *lm = &m->blocks[liquid];
                uint32_t layer = lm->liquid_layer ? lm->liquid_layer : lm->quad_count ? lm->quads[0].layer : 0;
                uint32_t fake = 0;
                if (level < 1.0f) {
                    uint32_t v = (uint32_t)(level * 256.0f + 0.5f);
                    fake = v <= 255 ? v : 0;
                }
                ms_flame_t none = {};
                none.fire_material = none.gas_fire_material = -1;
                uint32_t emissive = ms_cell_emit(0, liquid, c.temperature, none, true);
                mesh_stream_t *ls = &streams[ms_material_of(in->material_map, liquid, CHUNK_PHASE_LIQUID)];
                if (!ms_emit_fluid_cell(ls, ctx, x, y, z, liquid, (uint8_t)fake, layer, emissive, 0, word, false))
                    return false;
            }
        }
    }
    if (main_slot || side_slot || scroll_slot) {
        for (int s = 0; s < MESH_MATERIALS; s++) {
            for (uint32_t i = slot_first[s]; i < streams[s].vertex_count; i++) {
                uint32_t *mw = &streams[s].vertices[i].motion;
                uint32_t keep = *mw & BV_MOTION_PAINT_MASK;
                if (*mw >> BV_MOTION_SCROLL_BIT & 1) {
                    if (scroll_slot)
                        *mw = keep | (uint32_t)scroll_slot << BV_MOTION_SLOT_SHIFT | 1u << BV_MOTION_SCROLL_BIT;
                } else if (!(*mw >> BV_MOTION_FIXED_BIT & 1)) {
                    uint16_t slot = (*mw >> BV_MOTION_ROTOR_SIDE_BIT & 1) ? side_slot : main_slot;
                    if (slot)
                        *mw = (uint32_t)slot << BV_MOTION_SLOT_SHIFT | keep | 1u << BV_MOTION_TURNS_BIT;
                }
            }
        }
    }
    if (c.flame.level > 0.0f && !_build_flame(streams, ctx, x, y, z, &c))
        return false;
    if (moving)
        ms_cell_motion_bake(streams, motion_first, moving, centre, x, y, z);
    return true;
}

// A worker's working memory, kept between builds: the streams a brick is
// meshed into (their capacity stays; the result is copied out right-sized)
// and the chunk's light volume. Fresh pages for every build cost about as
// much as the meshing itself.
struct build_scratch_t {
    mesh_stream_t streams[MESH_MATERIALS] = {};
    uint16_t *light = nullptr;
    ml_layers_t layers = {};

    ~build_scratch_t()
    {
        for (mesh_stream_t &s : streams) {
            mem_free_q(s.vertices);
            mem_free_q(s.indices);
        }
        mem_free_q(light);
    }
    // Empty streams for the next brick.
    mesh_stream_t *streams_begin()
    {
        for (mesh_stream_t &s : streams)
            s.vertex_count = s.index_count = 0;
        return streams;
    }
    // A stream grown past what ordinary bricks need is handed back, so one
    // odd brick does not pin its memory for the worker's life.
    void streams_trim()
    {
        for (mesh_stream_t &s : streams)
            if (s.vertex_capacity > BUILD_SCRATCH_KEEP_VERTICES) {
                mem_free_q(s.vertices);
                mem_free_q(s.indices);
                s = {};
            }
    }
};
thread_local build_scratch_t t_build_scratch;

// Every cell of the brick is the one palette entry of dimension air with no
// runs. layers (may be NULL) may tell the brick's layers without reading them.
bool _build_brick_empty(const chunk_t *centre, int32_t bx, int32_t by, int32_t bz, const ml_layers_t *layers)
{
    uint32_t index = 0;
    const uint64_t span = 0xffffull << by;
    if (centre->indices && layers && (layers->centre_one & span) == span) {
        index = layers->centre_index[by];
        for (int32_t y = by + 1; y < by + 16; y++)
            if (layers->centre_index[y] != index)
                return false;
    } else if (centre->indices) {
        index = centre->indices[chunk_cell_index((uint32_t)bx, (uint32_t)by, (uint32_t)bz)];
#if defined(__SSE2__)
        // A layer's 16 rows against the index at once, the differences
        // gathered before one test: most bricks tested are empty.
        const __m128i want = _mm_set1_epi16((short)index);
        for (int32_t y = by; y < by + 16; y++) {
            const uint16_t *layer = &centre->indices[chunk_cell_index((uint32_t)bx, (uint32_t)y, (uint32_t)bz)];
            __m128i diff = _mm_setzero_si128();
            for (int32_t z = 0; z < 16; z++) {
                const __m128i *row = (const __m128i *)(layer + z * 64);
                diff = _mm_or_si128(diff, _mm_xor_si128(_mm_loadu_si128(row), want));
                diff = _mm_or_si128(diff, _mm_xor_si128(_mm_loadu_si128(row + 1), want));
            }
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(diff, _mm_setzero_si128())) != 0xffff)
                return false;
        }
#else
        for (int32_t y = by; y < by + 16; y++)
            for (int32_t z = bz; z < bz + 16; z++) {
                const uint16_t *row = &centre->indices[chunk_cell_index((uint32_t)bx, (uint32_t)y, (uint32_t)z)];
                if (row[0] != index || !chunk_index_row16_uniform(row))
                    return false;
            }
#endif
    }
    if (index >= centre->palette_count)
        index = 0;
    const chunk_cell_desc_t *e = &centre->palette[index];
    return !e->strata_count && block_word_phase(e->word) == CHUNK_PHASE_GAS && !block_word_shape(e->word) &&
           block_word_id(e->word) == g_mesher_empty_def.load(std::memory_order_relaxed);
}

// What the brick loop can tell of a palette index before reading a cell:
// its cells never draw (BUILD_QUIET_ALWAYS), draw only with a status list
// (BUILD_QUIET_UNLESS_STATUS: plain dimension air), draw nothing without a
// status list when their six neighbours share the index
// (BUILD_QUIET_ENCLOSED: plain cubes, full bodies of a still liquid), or may
// draw (0). With no gas records and no moving cells, quiet cells are passed
// over unread.
enum { BUILD_QUIET_ALWAYS = 1, BUILD_QUIET_UNLESS_STATUS = 2, BUILD_QUIET_ENCLOSED = 3 };
uint8_t _build_index_quiet(const chunk_t *centre, uint32_t index, const ms_models_t *m)
{
    const chunk_cell_desc_t *e = &centre->palette[index < centre->palette_count ? index : 0];
    uint64_t w = e->word;
    uint16_t id = block_word_id(w);
    if (!id || id >= m->block_count || !m->blocks[id].drawable)
        return BUILD_QUIET_ALWAYS;
    if (e->strata_count || block_word_shape(w))
        return 0;
    uint8_t phase = block_word_phase(w);
    if (phase == CHUNK_PHASE_GAS)
        return id == g_mesher_empty_def.load(std::memory_order_relaxed) ? BUILD_QUIET_UNLESS_STATUS : 0;
    if (phase == CHUNK_PHASE_LIQUID) {
        if ((w >> BLOCK_WORD_FILL_SHIFT) & 0xff)
            return 0;
        const block_def_t *def = blocks_def_by_id(id);
        return def && def->kinetic ? 0 : BUILD_QUIET_ENCLOSED;
    }
    return _build_quiet_cube(e, m) ? BUILD_QUIET_ENCLOSED : 0;
}

// The class above, remembered for the low indices while one brick is meshed.
struct build_quiet_memo_t {
    const chunk_t *centre;
    const ms_models_t *m;
    uint8_t known[256]; // class + 1, 0 unknown
    uint8_t plain[256]; // plain cube + 1, 0 unknown
};

// The answer of _build_index_plain_memo not remembered yet: out of line, so
// that the remembered one costs its callers one load.
__attribute__((noinline)) bool _build_index_plain_read(build_quiet_memo_t *q, uint32_t index)
{
    const chunk_t *c = q->centre;
    const bool plain = _build_plain_cube(&c->palette[index < c->palette_count ? index : 0], q->m);
    if (index < 256)
        q->plain[index] = (uint8_t)(plain + 1);
    return plain;
}

// Whether a palette index of the centre chunk holds a plain cube.
inline bool _build_index_plain_memo(build_quiet_memo_t *q, uint32_t index)
{
    if (index < 256 && q->plain[index])
        return q->plain[index] == 2;
    return _build_index_plain_read(q, index);
}

// A cell of a walled-in class away from the chunk's faces whose six
// neighbours hold its own index or a plain cube's: every face meets matter
// that hides it, as _build_cell_silent finds.
inline bool _build_index_walled(build_quiet_memo_t *q, const uint16_t *at, int32_t x, int32_t y, int32_t z)
{
    if (x <= 0 || y <= 0 || z <= 0 || x >= 63 || y >= 63 || z >= 63)
        return false;
    static const int32_t k_build_steps[6] = {-1, 1, -64, 64, -4096, 4096};
    const uint16_t own = at[0];
    // Mostly all six share the cell's index: one test for them all.
    if (((at[-1] ^ own) | (at[1] ^ own) | (at[-64] ^ own) | (at[64] ^ own) | (at[-4096] ^ own) | (at[4096] ^ own)) == 0)
        return true;
    for (int32_t step : k_build_steps) {
        uint16_t k = at[step];
        if (k != own && !_build_index_plain_memo(q, k))
            return false;
    }
    return true;
}

inline uint8_t _build_index_quiet_memo(build_quiet_memo_t *q, uint32_t index)
{
    if (index >= 256)
        return _build_index_quiet(q->centre, index, q->m);
    if (!q->known[index])
        q->known[index] = (uint8_t)(_build_index_quiet(q->centre, index, q->m) + 1);
    return (uint8_t)(q->known[index] - 1);
}

// A uniform row of 16 cells from bx whose rows above, below and beside share
// its index: its cells with both x neighbours of that index too are walled
// in (lo..hi, the chunk's own faces left out). False when none is.
inline bool _build_row_enclosed(const uint16_t *row, int32_t bx, int32_t y, int32_t z, int32_t *lo, int32_t *hi)
{
    if (!row || y <= 0 || z <= 0 || y >= 63 || z >= 63)
        return false;
    uint16_t own = row[0];
    const uint16_t *around[4] = {row - 64, row + 64, row - 4096, row + 4096};
    for (const uint16_t *r : around)
        if (r[0] != own || !chunk_index_row16_uniform(r))
            return false;
    *lo = bx > 0 && row[-1] == own ? bx : bx + 1;
    *hi = bx + 16 < 64 && row[16] == own ? bx + 15 : bx + 14;
    return true;
}

// No status entry for cells first..end-1; cells before first are not asked again.
bool _build_statuses_none(build_statuses_t *w, uint32_t first, uint32_t end)
{
    while (w->at != w->end && w->at->cell < first)
        w->at++;
    return w->at == w->end || w->at->cell >= end;
}

// Cells first..first+15 that carry a status list (bit per cell); the walk
// is not moved past them, so the cells still find their lists.
uint32_t _build_status_bits(build_statuses_t *w, uint32_t first)
{
    while (w->at != w->end && w->at->cell < first)
        w->at++;
    uint32_t bits = 0;
    for (const chunk_cell_status_t *s = w->at; s != w->end && s->cell < first + 16; s++)
        bits |= 1u << (s->cell - first);
    return bits;
}

// For a row of 16 cells (y, z away from the chunk's faces): bit i set when
// the cell's six neighbours all hold its index, and bit i of *left set when
// cell i holds the index of the cell before it (bit 0 never).
uint32_t _build_row_same(const uint16_t *row, bool inner, uint32_t *left)
{
#if defined(__SSE2__)
    const __m128i a = _mm_loadu_si128((const __m128i *)row), b = _mm_loadu_si128((const __m128i *)(row + 8));
    const __m128i la = _mm_loadu_si128((const __m128i *)(row - 1)), lb = _mm_loadu_si128((const __m128i *)(row + 7));
    __m128i ea = _mm_cmpeq_epi16(a, la), eb = _mm_cmpeq_epi16(b, lb);
    *left = (uint32_t)_mm_movemask_epi8(_mm_packs_epi16(ea, eb)) & ~1u;
    if (!inner)
        return 0;
    static const int32_t k_steps[5] = {1, -64, 64, -4096, 4096};
    for (int32_t step : k_steps) {
        ea = _mm_and_si128(ea, _mm_cmpeq_epi16(a, _mm_loadu_si128((const __m128i *)(row + step))));
        eb = _mm_and_si128(eb, _mm_cmpeq_epi16(b, _mm_loadu_si128((const __m128i *)(row + 8 + step))));
    }
    return (uint32_t)_mm_movemask_epi8(_mm_packs_epi16(ea, eb));
#else
    uint32_t same = 0, l = 0;
    for (int32_t i = 0; i < 16; i++) {
        const uint16_t own = row[i];
        l |= (uint32_t)(i > 0 && row[i - 1] == own) << i;
        same |= (uint32_t)(inner && row[i - 1] == own && row[i + 1] == own && row[i - 64] == own &&
                           row[i + 64] == own && row[i - 4096] == own && row[i + 4096] == own)
                << i;
    }
    *left = l;
    return same;
#endif
}

// A cell of a walled-in class on the chunk's faces (no status list): its
// neighbours inside the chunk hold its index or a plain cube's, and those
// across the face its word or a plain cube, so that it draws nothing, as
// _build_cell_silent finds. False when that is not shown.
bool _build_edge_silent(build_quiet_memo_t *q, build_memo_t *memo, chunk_t *const *chunks, const uint16_t *at,
                        int32_t x, int32_t y, int32_t z)
{
    static const int8_t dir[6][3] = {{0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}};
    static const int32_t step[6] = {-4096, 4096, -64, 64, -1, 1};
    const chunk_t *centre = q->centre;
    const uint16_t own = at[0];
    // Directions that leave the chunk (bit i): mostly one.
    const uint32_t across = (uint32_t)(y == 0) | (uint32_t)(y == 63) << 1 | (uint32_t)(z == 0) << 2 |
                            (uint32_t)(z == 63) << 3 | (uint32_t)(x == 0) << 4 | (uint32_t)(x == 63) << 5;
    for (int i = 0; i < 6; i++) {
        if (across >> i & 1)
            continue;
        const uint16_t k = at[step[i]];
        if (k != own && !_build_index_plain_memo(q, k))
            return false;
    }
    const uint64_t w = centre->palette[own < centre->palette_count ? own : 0].word;
    for (uint32_t left = across; left; left &= left - 1) {
        const int i = __builtin_ctz(left);
        const chunk_cell_desc_t *n = _build_near(chunks, x, y, z, dir[i]);
        if (!n)
            return false;
        if (n->word == w && !n->strata_count)
            continue;
        if (memo->plain_entry != n) {
            memo->plain_entry = n;
            memo->plain = _build_plain_cube(n, q->m);
        }
        if (!memo->plain)
            return false;
    }
    return true;
}

// The cells of a row (bit x - bx) that may draw, by the classes of their
// indices, as the brick loop's cell tests find them: a cell of a walled-in
// class whose six neighbours share its index is settled by the row's
// compares, the others of its class by _build_index_walled. Bits of *loud:
// plain cubes without a status list that those tests showed to have an
// open face, so that _build_cell_silent need not look again.
uint32_t _build_row_visits(build_quiet_memo_t *q, build_memo_t *memo, chunk_t *const *chunks, const uint16_t *row,
                           uint32_t first, int32_t bx, int32_t y, int32_t z, uint32_t status_bits, uint32_t *loud)
{
    *loud = 0;
    const bool face_row = y == 0 || z == 0 || y == 63 || z == 63;
    uint32_t left = 0, same = 0;
    if (first > 0 && first + 16 < 64 * 64 * 64) {
        const bool inner = y > 0 && z > 0 && y < 63 && z < 63;
        same = _build_row_same(row, inner, &left);
        // The chunk's own faces along x are never walled in.
        same &= ~((bx == 0 ? 1u : 0u) | (bx == 48 ? 0x8000u : 0u));
    } else {
        for (int32_t i = 1; i < 16; i++)
            left |= (uint32_t)(row[i] == row[i - 1]) << i;
    }
    uint32_t visit = 0;
    uint32_t starts = ~left & 0xffffu;
    while (starts) {
        const int32_t i = __builtin_ctz(starts);
        starts &= starts - 1;
        const int32_t j = starts ? __builtin_ctz(starts) : 16;
        const uint32_t run = ((1u << (j - i)) - 1) << i;
        switch (_build_index_quiet_memo(q, row[i])) {
        case BUILD_QUIET_ALWAYS:
            break;
        case BUILD_QUIET_UNLESS_STATUS:
            visit |= run & status_bits;
            break;
        case BUILD_QUIET_ENCLOSED: {
            // A full liquid's silence also counts other entries of its
            // liquid, which the index tests do not: only cubes are loud.
            const chunk_t *c = q->centre;
            const bool cube =
                block_word_phase(c->palette[row[i] < c->palette_count ? row[i] : 0].word) == CHUNK_PHASE_SOLID;
            for (uint32_t rest = run & ~(same & ~status_bits); rest; rest &= rest - 1) {
                const int32_t k = __builtin_ctz(rest);
                const int32_t x = bx + k;
                if (status_bits >> k & 1) {
                    visit |= 1u << k;
                } else if (!_build_index_walled(q, &row[k], x, y, z) &&
                           !((face_row || x == 0 || x == 63) && _build_edge_silent(q, memo, chunks, &row[k], x, y, z))) {
                    visit |= 1u << k;
                    if (cube)
                        *loud |= 1u << k;
                }
            }
            break;
        }
        default:
            visit |= run;
        }
    }
    return visit;
}

// The palette index that fills the brick and the cells beside it inside the
// chunk, or -1 when they hold more than one.
int32_t _build_brick_sole_index(const chunk_t *centre, int32_t bx, int32_t by, int32_t bz)
{
    const uint16_t *indices = centre->indices;
    if (!indices)
        return -1;
    const uint16_t own = indices[chunk_cell_index((uint32_t)bx, (uint32_t)by, (uint32_t)bz)];
    const int32_t y0 = by > 0 ? by - 1 : 0, y1 = by + 16 < 64 ? by + 16 : 63;
    const int32_t z0 = bz > 0 ? bz - 1 : 0, z1 = bz + 16 < 64 ? bz + 16 : 63;
    for (int32_t y = y0; y <= y1; y++)
        for (int32_t z = z0; z <= z1; z++) {
            const uint16_t *row = &indices[chunk_cell_index((uint32_t)bx, (uint32_t)y, (uint32_t)z)];
            if (row[0] != own || !chunk_index_row16_uniform(row) || (bx > 0 && row[-1] != own) ||
                (bx + 16 < 64 && row[16] != own))
                return -1;
        }
    return own;
}

// Light reads of a brick's cells reach this many layers past the brick (a
// face's front cell and the cells around it, fire quads up to a cell high).
#define BUILD_LIGHT_REACH 4

// lazy, when not NULL, is light itself, the build's own volume, with the
// layers still to be written in layers.
bool _build_brick(const mesher_inputs_t *in, const uint16_t *light, uint16_t *lazy, ml_layers_t *layers,
                  int32_t brick, mesh_brick_t *out)
{
    const chunk_t *centre = in->chunks[13];
    if (!centre) {
        out->connectivity = MESH_CONNECT_ALL;
        return true;
    }
    ms_emit_ctx_t ctx = {in->chunks, {in->blocks, in->block_count, in->shapes, in->shape_count}, light, in->ao,
                         in->material_map};
    int32_t pos[3];
    chunk_pos_get(pos, centre);
    const int32_t origin[3] = {pos[0] * CHUNK_SIZE, pos[1] * CHUNK_SIZE, pos[2] * CHUNK_SIZE};
    int32_t bx = (brick & 3) * 16, bz = ((brick >> 2) & 3) * 16, by = (brick >> 4) * 16;
    bool gas_layer = chunk_gas_count(centre) > 0;
    bool has_statuses = chunk_status_count(centre) > 0;
    if (!gas_layer && !has_statuses && !in->moving_count && _build_brick_empty(centre, bx, by, bz, layers)) {
        // Every cell is dimension air: nothing drawn, one open region.
        out->connectivity = MESH_CONNECT_ALL;
        return brick != g_mesher_fail_brick.load(std::memory_order_relaxed);
    }
    // The brick's layers are written now, before anything reads them.
    if (lazy)
        ml_layers_ensure(lazy, layers, by - BUILD_LIGHT_REACH, by + 15 + BUILD_LIGHT_REACH);
    build_ambient_t ambient;
    ambient.params = in->params;
    memcpy(ambient.origin, origin, sizeof ambient.origin);
    ambient.offsets = chunk_dynamics_count(centre) > 0;
    ambient.cold = _build_ambient_cold(&ambient, bx, by, bz);
    ms_height_memo_begin(in->chunks, &ctx.models, bx - 2, by - 2, bz - 2);
    build_memo_t memo = {};
    build_statuses_t statuses = {};
    if (has_statuses)
        statuses = _build_statuses_from(centre, chunk_cell_index((uint32_t)bx, (uint32_t)by, (uint32_t)bz));
    build_scratch_t *scratch = &t_build_scratch;
    mesh_stream_t *streams = scratch->streams_begin();
    bool ok = true;
    // Most rows of a surface brick are air: a row of one quiet index costs
    // one test, another quiet cell an index compare.
    const bool skipping = !gas_layer && !in->moving_count;
    const uint16_t *indices = centre->indices;
    uint32_t last_index = indices ? indices[chunk_cell_index((uint32_t)bx, (uint32_t)by, (uint32_t)bz)] : 0;
    build_quiet_memo_t quiet;
    quiet.centre = centre;
    quiet.m = &ctx.models;
    memset(quiet.known, 0, sizeof quiet.known);
    memset(quiet.plain, 0, sizeof quiet.plain);
    uint8_t last_quiet = _build_index_quiet_memo(&quiet, last_index);
    // A brick inside one walled-in class with no statuses (deep rock, the
    // floor of a lake): its rows away from the chunk's faces are settled
    // without reading them, as _build_row_enclosed would settle each.
    bool walled = false;
    // Filled by one plain cube, the brick has no open cell to connect faces.
    bool shut = false;
    if (skipping) {
        int32_t sole = _build_brick_sole_index(centre, bx, by, bz);
        shut = sole >= 0 && _build_index_plain_memo(&quiet, (uint32_t)sole);
        walled = sole >= 0 && _build_index_quiet_memo(&quiet, (uint32_t)sole) == BUILD_QUIET_ENCLOSED &&
                 (!has_statuses ||
                  _build_statuses_none(&statuses, chunk_cell_index((uint32_t)bx, (uint32_t)by, (uint32_t)bz),
                                       chunk_cell_index((uint32_t)bx + 15, (uint32_t)by + 15, (uint32_t)bz + 15) + 1));
    }
    for (int32_t y = by; y < by + 16 && ok; y++)
        for (int32_t z = bz; z < bz + 16 && ok; z++) {
            uint32_t first = chunk_cell_index((uint32_t)bx, (uint32_t)y, (uint32_t)z);
            const uint16_t *row = indices ? indices + first : nullptr;
            // Cells skip_lo..skip_hi of the row are known to draw nothing.
            int32_t skip_lo = bx + 16, skip_hi = bx - 1;
            if (walled && y > 0 && z > 0 && y < 63 && z < 63) {
                if (bx > 0 && bx + 16 < 64)
                    continue;
                skip_lo = bx > 0 ? bx : bx + 1;
                skip_hi = bx + 16 < 64 ? bx + 15 : bx + 14;
            } else if (skipping && (!row || chunk_index_row16_uniform(row))) {
                uint32_t index = row ? row[0] : 0;
                if (index != last_index) {
                    last_index = index;
                    last_quiet = _build_index_quiet_memo(&quiet, index);
                }
                if (last_quiet == BUILD_QUIET_ALWAYS ||
                    (last_quiet == BUILD_QUIET_UNLESS_STATUS &&
                     (!has_statuses || _build_statuses_none(&statuses, first, first + 16))))
                    continue;
                if (last_quiet == BUILD_QUIET_ENCLOSED &&
                    _build_row_enclosed(row, bx, y, z, &skip_lo, &skip_hi) &&
                    (!has_statuses || _build_statuses_none(&statuses, first, first + 16))) {
                    if (skip_lo == bx && skip_hi == bx + 15)
                        continue;
                } else {
                    skip_lo = bx + 16;
                    skip_hi = bx - 1;
                }
            }
            if (skipping && row) {
                // The row's cells that may draw, found by compares over the row.
                uint32_t loud = 0;
                uint32_t visit = _build_row_visits(&quiet, &memo, in->chunks, row, first, bx, y, z,
                                                   has_statuses ? _build_status_bits(&statuses, first) : 0, &loud);
                if (skip_lo <= skip_hi)
                    visit &= ~(((1u << (skip_hi - skip_lo + 1)) - 1) << (skip_lo - bx));
                for (; visit && ok; visit &= visit - 1) {
                    const int32_t k = __builtin_ctz(visit);
                    ok = _build_cell(streams, &ctx, in, origin, bx + k, y, z, gas_layer,
                                     has_statuses ? &statuses : nullptr, &ambient, &memo, loud >> k & 1);
                }
                continue;
            }
            for (int32_t x = bx; x < bx + 16 && ok; x++) {
                if (x >= skip_lo && x <= skip_hi)
                    continue;
                if (skipping && row) {
                    uint32_t index = row[x - bx];
                    if (index != last_index) {
                        last_index = index;
                        last_quiet = _build_index_quiet_memo(&quiet, index);
                    }
                    uint32_t cell = first + (uint32_t)(x - bx);
                    if (last_quiet == BUILD_QUIET_ALWAYS ||
                        (last_quiet == BUILD_QUIET_UNLESS_STATUS &&
                         (!has_statuses || _build_statuses_none(&statuses, cell, cell + 1))) ||
                        (last_quiet == BUILD_QUIET_ENCLOSED && _build_index_walled(&quiet, &row[x - bx], x, y, z) &&
                         (!has_statuses || _build_statuses_none(&statuses, cell, cell + 1))))
                        continue;
                }
                ok = _build_cell(streams, &ctx, in, origin, x, y, z, gas_layer, has_statuses ? &statuses : nullptr,
                                 &ambient, &memo, false);
            }
        }
    ms_height_memo_end();
    ok = ok && brick != g_mesher_fail_brick.load(std::memory_order_relaxed) &&
         ms_brick_streams_hand_over(out->streams, streams, BUILD_SCRATCH_KEEP_VERTICES);
    scratch->streams_trim();
    if (!ok)
        return false;
    out->connectivity =
        shut ? 0 : ms_brick_connectivity(centre, brick, in->blocks, in->block_count, in->shapes, in->shape_count);
    return true;
}

bool _build_brick_ctx(const mesher_inputs_t *in, const uint16_t *light, uint16_t *lazy, ml_layers_t *layers,
                      int32_t brick, mesh_brick_t *out)
{
    t_motion.cells = in->moving;
    t_motion.count = in->moving_count;
    t_motion.centre = in->chunks[13];
    t_motion.in_motion = 0;
    t_motion.none_displace = in->none_displace;
    bool ok = _build_brick(in, light, lazy, layers, brick, out);
    t_motion = ms_motion_ctx_t{};
    t_signal = ms_signal_ctx_t{};
    return ok;
}

// No block of the neighbourhood's palettes, in a cell's word or its runs,
// has a model that displaces its vertices (as with every shipped material).
bool _build_none_displace(chunk_t *const chunks[27], const model_baked_t *blocks, uint32_t block_count)
{
    auto displaces = [&](uint16_t id) { return blocks && id < block_count && blocks[id].displaces; };
    for (int i = 0; chunks && i < 27; i++) {
        const chunk_t *chunk = chunks[i];
        // Cells read entry 0 past the count, as the cell reads do.
        const uint32_t entries = !chunk || !chunk->palette ? 0 : chunk->palette_count ? chunk->palette_count : 1;
        for (uint32_t e = 0; e < entries; e++) {
            const chunk_cell_desc_t *entry = &chunk->palette[e];
            if (displaces(block_word_id(entry->word)))
                return false;
            for (uint32_t r = 0; r < entry->strata_count && r < CHUNK_STRATA_MAX; r++)
                if (displaces(entry->strata[r].block))
                    return false;
        }
    }
    return true;
}

} // namespace

// The brick faces of each of the 256 rows of 16 cells (row y * 16 + z) other
// than those across x.
struct brick_row_faces_t {
    uint8_t at[256];
};
static constexpr brick_row_faces_t _brick_row_faces_make()
{
    brick_row_faces_t t = {};
    for (uint32_t r = 0; r < 256; r++) {
        const uint32_t z = r & 15, y = r >> 4;
        t.at[r] = (uint8_t)((uint32_t)(y == 0) << MESH_BRICK_Y0 | (uint32_t)(y == 15) << MESH_BRICK_Y15 |
                            (uint32_t)(z == 0) << MESH_BRICK_Z0 | (uint32_t)(z == 15) << MESH_BRICK_Z15);
    }
    return t;
}
static constexpr brick_row_faces_t k_brick_row_faces = _brick_row_faces_make();

uint16_t ms_brick_connectivity(const chunk_t *centre, int32_t brick, const model_baked_t *blocks,
                               uint32_t block_count, const model_baked_t *shapes, uint32_t shape_count)
{
    if (!centre)
        return MESH_CONNECT_ALL;
    int32_t bx = (brick & 3) * 16, bz = ((brick >> 2) & 3) * 16, by = (brick >> 4) * 16;
    ms_models_t m = {blocks, block_count, shapes, shape_count};
    if (chunk_palette_count(centre) <= 1) {
        uint64_t w = chunk_block_get(centre, (uint32_t)bx, (uint32_t)by, (uint32_t)bz);
        uint16_t id = block_word_id(w);
        if (block_word_phase(w) != CHUNK_PHASE_SOLID || id >= block_count || !blocks[id].drawable)
            return MESH_CONNECT_ALL;
        uint8_t shape = block_word_shape(w);
        const model_baked_t *fills = shape ? (shape < shape_count ? &shapes[shape] : nullptr) : &blocks[id];
        if (!fills || !fills->full_cube)
            return MESH_CONNECT_ALL;
        const block_def_t *def = blocks_def_by_id(id);
        if (def && !(blocks_def_state_solid(def, CHUNK_PHASE_SOLID) && def->transparency[0] <= 0.0f))
            return MESH_CONNECT_ALL;
        return ((w >> BLOCK_WORD_FILL_SHIFT) & 0xff) ? MESH_CONNECT_ALL : 0;
    }
    // Open cells, then one flood per region of them in cell order.
    uint64_t open[64] = {};
    uint32_t open_count = 0;
    // The height depends on the palette entry only: known per low index, and
    // neighbours mostly share one.
    uint8_t known[256] = {}; // open + 1, 0 not asked yet
    auto open_of = [&](uint32_t index) {
        const chunk_cell_desc_t *e = &centre->palette[index < centre->palette_count ? index : 0];
        if (index >= 256)
            return ms_entry_height(e, &m, false) < 0.9999f;
        if (!known[index])
            known[index] = (uint8_t)((ms_entry_height(e, &m, false) < 0.9999f) + 1);
        return known[index] == 2;
    };
    const uint16_t *indices = centre->indices;
    for (int32_t y = 0; y < 16; y++)
        for (int32_t z = 0; z < 16; z++) {
            uint32_t first = chunk_cell_index((uint32_t)bx, (uint32_t)(by + y), (uint32_t)(bz + z));
            uint32_t bits = 0;
            // A row of one index is settled by its first cell: 16 bits at once.
            if (!indices || chunk_index_row16_uniform(indices + first)) {
                bits = open_of(indices ? indices[first] : 0) ? 0xffffu : 0;
            } else {
                const uint16_t *row = indices + first;
                uint32_t last = row[0];
                uint32_t last_open = open_of(last);
                for (int32_t x = 0; x < 16; x++) {
                    if (row[x] != last) {
                        last = row[x];
                        last_open = open_of(last);
                    }
                    bits |= last_open << x;
                }
            }
            const uint32_t i = (uint32_t)(z << 4 | y << 8);
            open[i >> 6] |= (uint64_t)bits << (i & 63);
            open_count += (uint32_t)__builtin_popcount(bits);
        }
    // All open: one region touching every face; none open: no region.
    if (open_count == 4096)
        return MESH_CONNECT_ALL;
    if (open_count == 0)
        return 0;
    // A whole open layer (touching the four side faces) and a column open
    // from bottom to top (touching both others, and crossing that layer) make
    // one region that reaches all six faces: the flood would find as much.
    // Layer y is words 4 y .. 4 y + 3 of open (four rows of z each).
    uint64_t columns[4] = {~0ull, ~0ull, ~0ull, ~0ull};
    bool layer = false;
    for (int32_t y = 0; y < 16; y++) {
        const uint64_t *l = &open[y * 4];
        for (int32_t j = 0; j < 4; j++)
            columns[j] &= l[j];
        layer = layer || (l[0] & l[1] & l[2] & l[3]) == ~0ull;
    }
    if (layer && (columns[0] | columns[1] | columns[2] | columns[3]))
        return MESH_CONNECT_ALL;
    // Regions grow as 256 rows of 16 cells (row y * 16 + z, bit x), a whole
    // row a step, sweeping up and down until they stop changing.
    uint16_t rows[256], seen_rows[256] = {};
    for (uint32_t r = 0; r < 256; r++)
        rows[r] = (uint16_t)(open[r >> 2] >> ((r & 3) * 16));
    uint32_t mask = 0;
    // Regions start at open cells no region holds yet, in cell order: the
    // lowest such bit of each row in turn.
    for (uint32_t sr = 0; sr < 256 && mask != MESH_CONNECT_ALL;) {
        uint32_t fresh = (uint32_t)(rows[sr] & ~seen_rows[sr]);
        if (!fresh) {
            sr++;
            continue;
        }
        uint16_t sbit = (uint16_t)(fresh & (0u - fresh));
        uint16_t region[256] = {};
        region[sr] = sbit;
        // Only rows next to the region's rows (lo..hi) can join it.
        int32_t lo = (int32_t)sr, hi = (int32_t)sr;
        // The faces it reaches so far, by row and by column: once all six,
        // every pair connects whatever the rest of the flood finds.
        uint32_t row_faces = 0, columns = 0;
        for (bool changed = true; changed;) {
            changed = false;
            for (int pass = 0; pass < 2; pass++) {
                if ((row_faces | (columns & 1u) << MESH_BRICK_X0 | (columns >> 15 & 1u) << MESH_BRICK_X15) == 0x3fu)
                    return MESH_CONNECT_ALL;
                for (int32_t k = pass ? (hi + 16 < 255 ? hi + 16 : 255) : (lo > 16 ? lo - 16 : 0);
                     pass ? k >= (lo > 16 ? lo - 16 : 0) : k <= (hi + 16 < 255 ? hi + 16 : 255); k += pass ? -1 : 1) {
                    uint32_t r = (uint32_t)k;
                    uint32_t g = region[r];
                    uint32_t z = r & 15, y = r >> 4;
                    if (z > 0)
                        g |= region[r - 1];
                    if (z < 15)
                        g |= region[r + 1];
                    if (y > 0)
                        g |= region[r - 16];
                    if (y < 15)
                        g |= region[r + 16];
                    g &= rows[r];
                    if (!g)
                        continue;
                    for (uint32_t grown = (g | g << 1 | g >> 1) & rows[r]; grown != g;
                         grown = (g | g << 1 | g >> 1) & rows[r])
                        g = grown;
                    if (g != region[r]) {
                        region[r] = (uint16_t)g;
                        changed = true;
                        lo = k < lo ? k : lo;
                        hi = k > hi ? k : hi;
                        row_faces |= k_brick_row_faces.at[r];
                        columns |= g;
                    }
                }
            }
        }
        uint32_t faces = 0, any = 0;
        for (uint32_t r = (uint32_t)lo; r <= (uint32_t)hi; r++) {
            uint32_t g = region[r];
            if (!g)
                continue;
            seen_rows[r] |= (uint16_t)g;
            any |= g;
            uint32_t z = r & 15, y = r >> 4;
            faces |= (uint32_t)(y == 0) << MESH_BRICK_Y0 | (uint32_t)(y == 15) << MESH_BRICK_Y15 |
                     (uint32_t)(z == 0) << MESH_BRICK_Z0 | (uint32_t)(z == 15) << MESH_BRICK_Z15;
        }
        faces |= (any & 1u) << MESH_BRICK_X0 | (any >> 15 & 1u) << MESH_BRICK_X15;
        for (uint32_t a = 0; a < 6; a++)
            for (uint32_t b = a + 1; b < 6; b++)
                if ((faces >> a & 1) && (faces >> b & 1))
                    mask |= mesh_connect_bit(a, b);
    }
    return (uint16_t)mask;
}

bool mesher_build_brick(chunk_t *const chunks[27], const model_baked_t *blocks, uint32_t block_count,
                        const model_baked_t *shapes, uint32_t shape_count, const uint16_t *material_map, bool ao,
                        const physics_params_t *params, const uint16_t *light, uint8_t tint_slot, int32_t brick,
                        const ms_moving_cell_t *moving, uint32_t moving_count, mesh_brick_t *out)
{
    if (!out || brick < 0 || brick >= MESH_BRICKS)
        return false;
    mesher_inputs_t in = {chunks, blocks, block_count, shapes, shape_count, material_map, ao,
                          params, tint_slot, moving, moving_count, _build_none_displace(chunks, blocks, block_count)};
    return _build_brick_ctx(&in, light, nullptr, nullptr, brick, out);
}

bool mesher_build_chunk(chunk_t *const chunks[27], const model_baked_t *blocks, uint32_t block_count,
                        const model_baked_t *shapes, uint32_t shape_count, const uint16_t *material_map, bool ao,
                        const physics_params_t *params, const uint64_t *roof_mask, uint8_t tint_slot,
                        uint64_t brick_mask, const ms_moving_cell_t *moving, uint32_t moving_count, mesh_data_t *out)
{
    if (!out)
        return false;
    uint64_t start = time_monotonic_us_get();
    memset(out, 0, sizeof *out);
    out->material_map = material_map;
    if (!chunks || !chunks[13])
        return true;
    build_scratch_t *scratch = &t_build_scratch;
    if (!scratch->light)
        scratch->light = (uint16_t *)mem_alloc_q(ML_CELLS * sizeof(uint16_t));
    const uint16_t *light = nullptr;
    // The scratch volume, writable, when it holds this build's light.
    uint16_t *lazy = nullptr;
    ml_layers_t *layers = nullptr;
    if (scratch->light) {
        // Layers of one word are written only where a brick reads them.
        if (mesher_light_compute_layers(chunks, blocks, block_count, shapes, shape_count, params, roof_mask,
                                        scratch->light, &scratch->layers)) {
            light = lazy = scratch->light;
            layers = &scratch->layers;
        }
    } else {
        // Without room kept for it, the volume is made for this build alone.
        light = mesher_light_compute(chunks, blocks, block_count, shapes, shape_count, params, roof_mask);
    }
    uint64_t lit = time_monotonic_us_get();
    out->light_us = (uint32_t)(lit - start);
    mesher_inputs_t in = {chunks, blocks, block_count, shapes, shape_count, material_map, ao,
                          params, tint_slot, moving, moving_count, _build_none_displace(chunks, blocks, block_count)};
    // The bricks of a chunk draw many of the same faces.
    ms_solid_series_begin();
    for (int32_t c = 0; c < MESH_BRICKS; c++) {
        if (!(brick_mask >> c & 1))
            continue;
        out->bricks_meshed++;
        if (!_build_brick_ctx(&in, light, lazy, layers, c, &out->bricks[c])) {
            ms_solid_series_end();
            mesh_data_free(out);
            memset(out, 0, sizeof *out);
            if (light != scratch->light)
                mem_free_q((void *)light);
            return false;
        }
    }
    ms_solid_series_end();
    if (light != scratch->light)
        mem_free_q((void *)light);
    out->build_us = (uint32_t)(time_monotonic_us_get() - start);
    return true;
}
