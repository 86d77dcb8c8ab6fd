// Block ray cast: see raycast.h.
#include "client/control/raycast.h"

#include <cmath>
#include <cstring>

#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "content/shapes.h"
#include "engine/orient.h"
#include "world/chunk.h"
#include "world/chunk_cells.h"
#include "world/chunk_layers.h"
#include "world/chunk_store.h"

// Finds what a ray or a point meets in the block world. raycast_blocks walks the grid cell by cell
// along the ray and keeps the current chunk at hand; for each cell _cell_runs turns the block
// word, the strata and the gas into boxes in world coordinates, and _run_test clips the ray
// against those the target filter accepts. raycast_material_at asks the same boxes about a point,
// so both agree on where matter lies. raycast_aabb stands apart and tests a single free box. The
// table of turns is built at program start and only read afterwards.
#define _EPS 1e-8f
// Stands for a boundary that is never reached, on an axis along which the ray doesn't move.
#define _FAR 1e30f
// Bounds the levels array in _cell_runs, where the cell's own block and its strata share the
// space.
#define _MATTER_RUNS_MAX 16
#define _UPRIGHT 0xff // not a strata code: layers of an empty cell are never turned

// Accepts gas runs too, so a caller that wants to look through gas must pass its own filter.
static bool _raycast_default_target(uint16_t block, uint8_t phase, void *user)
{
    (void)phase, (void)user;
    return block != 0;
}

static void _hit_clear(raycast_hit_t *out)
{
    if (!out)
        return;
    memset(out, 0, sizeof *out);
    // 0 is a real face, so "no face" needs its own value.
    out->face = -1;
}

static void _run_set(raycast_run_t *run, const float box[6], int32_t x, int32_t y, int32_t z, uint16_t block,
                     uint8_t phase)
{
    run->min[0] = box[0] + (float)x;
    run->min[1] = box[1] + (float)y;
    run->min[2] = box[2] + (float)z;
    run->max[0] = box[3] + (float)x;
    run->max[1] = box[4] + (float)y;
    run->max[2] = box[5] + (float)z;
    run->block = block;
    run->phase = phase;
}

static uint8_t _whole_cell(raycast_run_t *out, int32_t x, int32_t y, int32_t z, uint64_t word)
{
    static const float box[6] = {0, 0, 0, 1, 1, 1};
    _run_set(out, box, x, y, z, block_word_id(word), block_word_phase(word));
    return 1;
}

// The dominant species of the cell's gas record, 0 when it has none worth a run.
static uint16_t _gas_dominant(const chunk_t *chunk, uint32_t cell)
{
    // Skips the record lookup for chunks that hold no gas at all.
    if (!chunk || chunk_gas_count(chunk) == 0)
        return 0;
    cell_gas_t gas;
    if (!chunk_gas_get(chunk, cell, &gas) || gas.count == 0)
        return 0;
    uint16_t best = 0, best_amount = 0;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < gas.count && i < CHUNK_GAS_SPECIES_MAX; i++) {
        sum += gas.species[i].amount;
        // The strict comparison lets the first of equal species win: amounts 3, 7, 7 give the
        // second one.
        if (gas.species[i].amount > best_amount) {
            best_amount = gas.species[i].amount;
            best = gas.species[i].block;
        }
    }
    return sum > 0 ? best : 0;
}

// Per strata code: the axis the layers stack along once turned, and whether
// they stack downwards; per turn id: whether it leaves a box as it is. Made
// once, as the turns themselves cost more than the rest of a cell's runs.
struct _turn_table_t {
    uint8_t stack_axis[32];
    uint8_t stack_down[32];
    uint8_t identity[32];
};

static _turn_table_t _turns_make(void)
{
    _turn_table_t t{};
    {
        for (uint8_t id = 0; id < 32; id++) {
            int8_t x[3], up[3], front[3];
            orient_basis(id, x, up, front);
            // A turn is the identity when x, up and front each still point along their own
            // positive axis.
            t.identity[id] = x[0] == 1 && up[1] == 1 && front[2] == 1;
            orient_basis(orient_from_strata(id), x, up, front);
            // The turned "up" lies along one axis: (0, 0, -1) gives axis 2, stacked downwards.
            for (uint8_t a = 0; a < 3; a++)
                if (up[a] != 0) {
                    t.stack_axis[id] = a;
                    t.stack_down[id] = up[a] < 0;
                }
        }
    }
    return t;
}

// Runs during static initialization, so the orientation functions it calls must not rely on
// objects that another source file sets up at start.
static const _turn_table_t g_turns = _turns_make();

// A slab of one material, from bottom to top as fractions of the cell, before any turn. The lists
// are built upwards, each level starting where the last one ended.
struct _level_t {
    float bottom, top;
    uint16_t block;
    uint8_t phase;
};

// Appends the cell's strata above *top; returns the new count.
static uint32_t _strata_levels(const chunk_t *chunk, uint32_t cell, _level_t *levels, uint32_t count, float *top)
{
    chunk_strata_t strata;
    if (!chunk || !chunk_strata_get(chunk, cell, &strata))
        return count;
    for (uint32_t i = 0; i < strata.count && i < CHUNK_STRATA_MAX && count < _MATTER_RUNS_MAX; i++) {
        const chunk_stratum_t &s = strata.runs[i];
        // Tops count in 256ths; a value outside 1 to 255 means up to the cell's ceiling.
        float level = s.top >= 1 && s.top <= 255 ? (float)s.top / 256.0f : 1.0f;
        // A stratum that doesn't rise above the present top adds nothing. Starting from 0.25, tops
        // of 64, 128 and 0 give no level, then 0.25 to 0.5, then 0.5 to 1.
        if (level <= *top)
            continue;
        levels[count++] = {*top, level, s.block, s.phase};
        *top = level;
    }
    return count;
}

// Layers turned by the strata code (a layer spans the cell across and its
// levels along the axis the code turns "up" into).
static uint8_t _levels_emit(const _level_t *levels, uint32_t count, uint8_t code, int32_t x, int32_t y, int32_t z,
                            raycast_run_t *out)
{
    const _turn_table_t &turns = g_turns;
    uint8_t axis = code == _UPRIGHT ? 1 : turns.stack_axis[code & 31];
    uint8_t down = code == _UPRIGHT ? 0 : turns.stack_down[code & 31];
    for (uint32_t i = 0; i < count; i++) {
        float box[6] = {0, 0, 0, 1, 1, 1};
        // Gas levels keep the full cell whatever their bounds; the others are cut along the
        // stacking axis.
        if (levels[i].phase != 2) {
            // Stacking downwards mirrors the bounds and swaps their roles: a level from 0.25 to
            // 0.5 becomes 0.5 to 0.75, so min stays below max.
            box[axis] = down ? 1.0f - levels[i].top : levels[i].bottom;
            box[axis + 3] = down ? 1.0f - levels[i].bottom : levels[i].top;
        }
        _run_set(&out[i], box, x, y, z, levels[i].block, levels[i].phase);
    }
    return (uint8_t)count;
}

// Appends at most one run, so out needs a free entry at n. Matter that reaches the ceiling leaves
// no room for gas.
static uint8_t _gas_emit(const chunk_t *chunk, uint32_t cell, float matter_top, int32_t x, int32_t y, int32_t z,
                         raycast_run_t *out, uint8_t n)
{
    if (!chunk || matter_top >= 1.0f)
        return n;
    uint16_t species = _gas_dominant(chunk, cell);
    if (species == 0)
        return n;
    const float box[6] = {0, matter_top, 0, 1, 1, 1};
    _run_set(&out[n], box, x, y, z, species, 2);
    return (uint8_t)(n + 1);
}

// Phase 2 is left out because a gas level must not push up the floor of the cell's gas run.
static float _matter_top(const _level_t *levels, uint32_t count, uint32_t first)
{
    float top = 0;
    for (uint32_t i = first; i < count; i++)
        if (levels[i].phase != 2 && levels[i].top > top)
            top = levels[i].top;
    return top;
}

// Handles three cases in turn: a shaped block, which gives just its shape's boxes; a plain block
// with the strata above its fill and gas on top; and a cell without a block, which can still hold
// strata and gas. out must have room for RAYCAST_RUNS_MAX runs.
uint8_t _cell_runs(chunk_store_t *store, const chunk_t *chunk, uint32_t cell, uint64_t word, int32_t x, int32_t y,
                   int32_t z, raycast_run_t *out)
{
    uint16_t id = block_word_id(word);
    uint8_t shape = block_word_shape(word);
    _level_t levels[_MATTER_RUNS_MAX];
    if (id != 0 && shape != 0) {
        // Anything that can't be resolved to boxes counts as a full cell, so the player can still
        // aim at it.
        const block_def_t *def = blocks_def_by_id(id);
        if (!def || def->kind == BLOCK_KIND_MODELED || !shapes_def_by_id(shape))
            return _whole_cell(out, x, y, z, word);
        // A shape without boxes (a decoration) lets the ray through.
        const shape_def_t *shape_def = shapes_def_by_id(shape);
        uint32_t orientation = (uint32_t)((word >> 24) & 0x3f);
        shape_box_t placed[SHAPE_BOXES_MAX];
        const shape_box_t *boxes = placed;
        uint32_t count;
        // A turn that changes nothing can read the shape's own boxes directly and save the
        // placing.
        if (!(orientation & SHAPE_ORIENT_SNAP) && g_turns.identity[orientation] && shape_def->boxes) {
            boxes = shape_def->boxes;
            count = shape_def->box_count;
        } else {
            count = shapes_boxes_placed(shape, orientation, placed);
        }
        for (uint32_t i = 0; i < count && i < SHAPE_BOXES_MAX; i++) {
            const float box[6] = {boxes[i].min[0], boxes[i].min[1], boxes[i].min[2],
                                  boxes[i].max[0], boxes[i].max[1], boxes[i].max[2]};
            _run_set(&out[i], box, x, y, z, id, block_word_phase(word));
        }
        return (uint8_t)(count < SHAPE_BOXES_MAX ? count : SHAPE_BOXES_MAX);
    }
    if (id != 0) {
        const block_def_t *def = blocks_def_by_id(id);
        if (!def || def->kind == BLOCK_KIND_MODELED)
            return _whole_cell(out, x, y, z, word);
        // Fill counts in 256ths with 0 for a full cell: 128 gives a top of 0.5.
        uint32_t fill = (uint32_t)((word >> BLOCK_WORD_FILL_SHIFT) & 0xff);
        float top = fill ? (float)fill / 256.0f : 1.0f;
        levels[0] = {0, top, id, block_word_phase(word)};
        uint32_t count = _strata_levels(chunk, cell, levels, 1, &top);
        float matter_top = _matter_top(levels, count, 0);
        _level_t &last = levels[count - 1];
        // A phase 1 surface below the ceiling is raised to 1 when the same block in phase 1 lies
        // above it, which closes the gap between the two cells. The lookup goes through the store
        // because the cell above may belong to another chunk.
        if ((word & (3ull << 24)) == 0 && last.phase == 1 && last.top < 1.0f && store) {
            uint64_t above = chunk_store_block_get(store, x, y + 1, z);
            if (block_word_id(above) == last.block && block_word_phase(above) == 1)
                last.top = 1.0f;
        }
        uint8_t n = _levels_emit(levels, count, block_word_orientation(word), x, y, z, out);
        return _gas_emit(chunk, cell, matter_top, x, y, z, out, n);
    }
    if (!chunk)
        return 0;
    float top = 0;
    uint32_t count = _strata_levels(chunk, cell, levels, 0, &top);
    // The lowest layer counts like the others, so gas sits on the highest matter.
    float matter_top = _matter_top(levels, count, 0);
    uint8_t n = _levels_emit(levels, count, _UPRIGHT, x, y, z, out);
    return _gas_emit(chunk, cell, matter_top, x, y, z, out, n);
}

// Near parameter of the ray against one run within [near, far], with the axis
// whose slab entry set it (-1 when none did); false on a miss.
static bool _run_test(const float o[3], const float d[3], const raycast_run_t *run, float near, float far,
                      float *out_t, int *out_axis)
{
    int axis = -1;
    for (int a = 0; a < 3; a++) {
        // Along an axis the ray hardly moves on, dividing would blow up; it is enough that the
        // origin lies between the two planes.
        if (std::fabs(d[a]) >= _EPS) {
            float t1 = (run->min[a] - o[a]) / d[a], t2 = (run->max[a] - o[a]) / d[a];
            float lo = t1 < t2 ? t1 : t2, hi = t1 < t2 ? t2 : t1;
            // The strict comparison leaves the axis at -1 when the run starts right at the cell
            // boundary, as a full block does: entering at 2 with the box's near plane at 2 changes
            // nothing. The caller then uses the axis of its last step.
            if (lo > near) {
                near = lo;
                axis = a;
            }
            if (hi < far)
                far = hi;
            if (near > far)
                return false;
        } else if (o[a] < run->min[a] || o[a] > run->max[a]) {
            return false;
        }
    }
    *out_t = near;
    *out_axis = axis;
    return true;
}

// The face is the one turned towards the ray, so moving up in y hits face 0 and moving down hits
// face 1. Without an axis the ray began inside the run and there is no face.
static int32_t _face_of(int axis, const int32_t step[3])
{
    switch (axis) {
    case 0: return step[0] == 1 ? 4 : 5;
    case 1: return step[1] == 1 ? 0 : 1;
    case 2: return step[2] == 1 ? 2 : 3;
    default: return -1;
    }
}

bool raycast_blocks(chunk_store_t *store, const float origin[3], const float direction[3], float max_distance,
                    raycast_target_fn_t target, void *user, raycast_hit_t *out)
{
    _hit_clear(out);
    if (!store || !origin || !direction)
        return false;
    float length = std::sqrt(direction[0] * direction[0] + direction[1] * direction[1] + direction[2] * direction[2]);
    // Written as a negation so that a NaN length is refused as well.
    if (!(length >= _EPS))
        return false;
    if (!target)
        target = _raycast_default_target;
    // With a unit direction, ray parameters are distances in cells and can be compared with
    // max_distance.
    const float d[3] = {direction[0] / length, direction[1] / length, direction[2] / length};
    int32_t cell[3], step[3];
    float next[3], delta[3];
    for (int a = 0; a < 3; a++) {
        // floor rather than a plain cast, which would put -0.5 into cell 0 instead of -1.
        cell[a] = (int32_t)std::floor(origin[a]);
        if (d[a] > 0) {
            step[a] = 1;
            // next is the distance to the first boundary on this axis, delta the distance between
            // boundaries: from 0.25 with a direction part of 0.5 they are 1.5 and 2.
            next[a] = ((float)cell[a] + 1.0f - origin[a]) / d[a];
            delta[a] = 1.0f / d[a];
        } else if (d[a] < 0) {
            step[a] = -1;
            next[a] = ((float)cell[a] - origin[a]) / d[a];
            delta[a] = -1.0f / d[a];
        } else {
            step[a] = 0;
            next[a] = delta[a] = _FAR;
        }
    }
    // The walk's state lives in scalars: indexed stores into small arrays
    // followed by wide reloads stall the store forwarding every step.
    int32_t x = cell[0], y = cell[1], z = cell[2];
    float next_x = next[0], next_y = next[1], next_z = next[2];
    float entry = 0;
    int last_axis = -1;
    // A separate flag, since a chunk that isn't loaded is remembered as null and must not be
    // looked up again for each cell.
    bool have_chunk = false;
    int32_t chunk_x = 0, chunk_y = 0, chunk_z = 0;
    chunk_t *chunk = nullptr;
    raycast_run_t runs[RAYCAST_RUNS_MAX];
    // The cell limit ends the walk as a miss even when max_distance hasn't been reached.
    for (int visited = 0; visited < RAYCAST_MAX_CELLS; visited++) {
        // The nearest boundary decides the next step; on a tie x goes before y and y before z, so
        // a ray through an edge still moves one axis at a time.
        int axis = next_x <= next_y && next_x <= next_z ? 0 : next_y <= next_z ? 1 : 2;
        float exit = axis == 0 ? next_x : axis == 1 ? next_y : next_z;
        int32_t cx = x >> 6, cy = y >> 6, cz = z >> 6;
        if (!have_chunk || cx != chunk_x || cy != chunk_y || cz != chunk_z) {
            chunk = chunk_store_get(store, cx, cy, cz);
            chunk_x = cx, chunk_y = cy, chunk_z = cz;
            have_chunk = true;
        }
        // Together with the shift by 6 this also works below zero: x = -1 is cell 63 of chunk -1.
        uint32_t lx = (uint32_t)x & 63, ly = (uint32_t)y & 63, lz = (uint32_t)z & 63;
        uint64_t word = chunk ? chunk_block_get(chunk, lx, ly, lz) : 0;
        uint8_t count = word || chunk ? _cell_runs(store, chunk, chunk_cell_index(lx, ly, lz), word, x, y, z, runs) : 0;
        // Runs are clipped to the stretch of the ray inside this cell, which is why the first cell
        // with a hit holds the nearest one.
        float far = exit < max_distance ? exit : max_distance;
        float best_t = 0;
        int best_axis = -1;
        bool hit = false;
        for (uint8_t i = 0; i < count; i++) {
            if (!target(runs[i].block, runs[i].phase, user))
                continue;
            float t;
            int run_axis;
            // Runs aren't sorted along the ray, so all are tried; at equal distance the earlier
            // run stays.
            if (_run_test(origin, d, &runs[i], entry, far, &t, &run_axis) && (!hit || t < best_t)) {
                hit = true;
                best_t = t;
                best_axis = run_axis;
            }
        }
        if (hit) {
            if (out) {
                out->hit = 1;
                out->x = x;
                out->y = y;
                out->z = z;
                // This is the cell's whole word, not the material of the run that was hit: for a
                // layer in a cell without a block its id is 0.
                out->block = word;
                out->face = _face_of(best_axis >= 0 ? best_axis : last_axis, step);
                out->distance = best_t;
                for (int a = 0; a < 3; a++)
                    out->point[a] = origin[a] + d[a] * best_t;
            }
            return true;
        }
        // A boundary exactly at max_distance is still crossed, so a block that begins right there
        // is hit.
        if (max_distance < exit)
            break;
        switch (axis) {
        case 0: x += step[0], next_x += delta[0]; break;
        case 1: y += step[1], next_y += delta[1]; break;
        default: z += step[2], next_z += delta[2]; break;
        }
        entry = exit;
        last_axis = axis;
    }
    _hit_clear(out);
    return false;
}

bool raycast_material_at(chunk_store_t *store, const float point[3], uint16_t *out_block, uint8_t *out_phase)
{
    if (out_block)
        *out_block = 0;
    if (out_phase)
        *out_phase = 0;
    if (!store || !point)
        return false;
    int32_t c[3];
    for (int a = 0; a < 3; a++)
        c[a] = (int32_t)std::floor(point[a]);
    // A point in a chunk that isn't loaded has no material.
    chunk_t *chunk = chunk_store_get(store, c[0] >> 6, c[1] >> 6, c[2] >> 6);
    if (!chunk)
        return false;
    uint32_t lx = (uint32_t)c[0] & 63, ly = (uint32_t)c[1] & 63, lz = (uint32_t)c[2] & 63;
    raycast_run_t runs[RAYCAST_RUNS_MAX];
    uint8_t count = _cell_runs(store, chunk, chunk_cell_index(lx, ly, lz), chunk_block_get(chunk, lx, ly, lz), c[0],
                               c[1], c[2], runs);
    for (uint8_t i = 0; i < count; i++) {
        const raycast_run_t &r = runs[i];
        if (r.block == 0)
            continue;
        bool inside = true;
        for (int a = 0; a < 3 && inside; a++)
            inside = point[a] >= r.min[a] && point[a] <= r.max[a];
        if (inside) {
            if (out_block)
                *out_block = r.block;
            if (out_phase)
                *out_phase = r.phase;
            return true;
        }
    }
    return false;
}

// direction needn't have unit length; max_t and *out_t are measured in multiples of it. An origin
// inside the box gives 0, and *out_t stays untouched on a miss.
bool raycast_aabb(const float origin[3], const float direction[3], const float box_min[3], const float box_max[3],
                  float max_t, float *out_t)
{
    float lo = 0, hi = max_t;
    for (int a = 0; a < 3; a++) {
        if (std::fabs(direction[a]) >= _EPS) {
            float t1 = (box_min[a] - origin[a]) / direction[a], t2 = (box_max[a] - origin[a]) / direction[a];
            // A ray running towards negative coordinates meets the max plane first, so the two are
            // put in order.
            if (t1 > t2) {
                float s = t1;
                t1 = t2;
                t2 = s;
            }
            if (t1 > lo)
                lo = t1;
            if (t2 < hi)
                hi = t2;
            // An interval shrunk to one point still counts, so grazing an edge is a hit.
            if (hi < lo)
                return false;
        } else if (origin[a] < box_min[a] || origin[a] > box_max[a]) {
            return false;
        }
    }
    if (out_t)
        *out_t = lo;
    return true;
}
