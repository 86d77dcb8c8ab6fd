// Worldgen trees: column tree lists and their memo, shapes, canopy profiles,
// trunk, bark, attachment, canopy and strands, canopy summaries and height
// regions.
#include "world/worldgen_trees.h"

#include <cmath>
#include <cstring>

#include "engine/ids.h"
#include "engine/platform.h"
#include "world/block_edit.h"
#include "world/chunk_layers.h"
#include "world/worldgen_place.h"

// Turns a generator's tree features into tree positions, blocks in a chunk and canopy tops for far
// terrain. A column's list is derived from the seed and column coordinates, then kept in a
// mutex-guarded memo that callers copy from. A list holds just positions and feature indices:
// placing and far-terrain code both redraw a tree's size from its position and the seed, so they
// agree on it without sharing data. Random draws therefore have to keep their number and order,
// since a skipped or added draw changes what follows it in that stream.
#define K_X 0x9e3779b97f4a7c15ull
#define K_Y 0xc2b2ae3d27d4eb4full
#define K_Z 0x165667b19e3779f9ull
#define K_FEATURE 0x27d4eb2f165667c5ull
#define K_ATTACH 0x5851f42d4c957f2dull

// Going through uint32_t zero-extends negatives: -1 becomes 0x00000000ffffffff, not 64 one bits. A
// direct cast would change the hashes and so the trees at negative coordinates.
static inline uint64_t _trees_u(int32_t v) { return (uint64_t)(uint32_t)v; }

// ------------------------------------------------------------------ column lists

static bool _tree_push(wf_tree_list_t *list, int32_t x, int32_t y, int32_t z, uint32_t feature)
{
    // Capacity goes 64, 128, 256 and so on; the list's fields change only after the allocation
    // succeeded.
    if (list->count == list->capacity) {
        uint32_t capacity = list->capacity ? list->capacity * 2 : 64;
        wf_tree_t *grown = (wf_tree_t *)mem_realloc_q(list->trees, (size_t)capacity * sizeof(wf_tree_t));
        if (!grown)
            return false;
        list->trees = grown;
        list->capacity = capacity;
    }
    list->trees[list->count++] = {x, y, z, feature};
    return true;
}

static bool _list_copy(wf_tree_list_t *out, const wf_tree_t *trees, uint32_t count)
{
    // Zeroed first, so a failed allocation leaves an empty list and the caller can compute into it
    // instead.
    out->count = 0;
    if (count > out->capacity) {
        wf_tree_t *grown = (wf_tree_t *)mem_realloc_q(out->trees, (size_t)count * sizeof(wf_tree_t));
        if (!grown)
            return false;
        out->trees = grown;
        out->capacity = count;
    }
    // An empty memo slot has a NULL trees pointer, which memcpy must not be given even for zero
    // bytes.
    if (count)
        memcpy(out->trees, trees, (size_t)count * sizeof(wf_tree_t));
    out->count = count;
    return true;
}

// The slot holding the column, or the free slot where it would go.
static uint32_t _memo_probe(const wf_tree_memo_t *memo, int32_t cx, int32_t cz)
{
    // The mask keeps only low bits, so higher bits are folded down first. Masking also requires
    // WF_TREE_MEMO_SLOTS to be a power of two.
    uint64_t g = _trees_u(cx) * K_X ^ _trees_u(cz) * K_Z;
    uint32_t slot = (uint32_t)((g ^ (g >> 29)) & (WF_TREE_MEMO_SLOTS - 1));
    // Linear probing ends only at a match or a free slot, so the table must never be full. Slots
    // are emptied all together, never singly, which keeps probe chains unbroken. Call with the
    // memo's mutex held.
    while (memo->slots[slot].used && (memo->slots[slot].cx != cx || memo->slots[slot].cz != cz))
        slot = (slot + 1) & (WF_TREE_MEMO_SLOTS - 1);
    return slot;
}

// Applies one placement to one position, appending none, one or several positions to out. Draws
// advance the feature's shared state, so the order of placements and positions is part of the
// result. *failed is only ever raised here, never cleared.
static void _pos_step(const worldgen_t *g, const wf_placement_t *m, int32_t cx, int32_t cz, wf_pos_t p,
                      uint64_t *state, wf_pos_list_t *out, bool *failed)
{
    bool ok = true;
    switch (m->kind) {
    case WF_PLACE_COUNT: {
        // Repeats the same position n times, for a later placement to scatter; n of 0 or less
        // drops it.
        int32_t n = rand_range_i32(state, m->min, m->max);
        for (int32_t i = 0; i < n; i++)
            ok = wf_pos_list_push(out, p.x, p.y, p.z) && ok;
        break;
    }
    case WF_PLACE_IN_CHUNK: {
        // Replaces the incoming x and z, drawing x first. Unsigned arithmetic wraps without signed
        // overflow: cx -1 with a draw of 5 gives -59.
        int32_t x = (int32_t)((uint32_t)cx * 64u + rand_range_u32(state, 0, 63));
        int32_t z = (int32_t)((uint32_t)cz * 64u + rand_range_u32(state, 0, 63));
        ok = wf_pos_list_push(out, x, p.y, z);
        break;
    }
    case WF_PLACE_ON_SURFACE:
    case WF_PLACE_ON_GROUND:
        // The incoming y is replaced by the surface height rounded up, so 70.2 becomes 71.
        ok = wf_pos_list_push(out, p.x, (int32_t)std::ceil(worldgen_surface_y(g, p.x, p.z)), p.z);
        break;
    case WF_PLACE_ON_LAYER:
    case WF_PLACE_ON_CELL: {
        double height = 0;
        uint16_t block = 0;
        uint8_t phase = 0;
        worldgen_surface_sample(g, p.x, p.z, &height, &block, &phase);
        // Only the sampled block decides; height and phase are discarded and the position keeps
        // its own y.
        if (wf_support_matches(block, m->layers, m->layer_count))
            ok = wf_pos_list_push(out, p.x, p.y, p.z);
        break;
    }
    case WF_PLACE_HEIGHT_RANGE:
    case WF_PLACE_TEMPERATURE_RANGE:
    case WF_PLACE_HUMIDITY_RANGE:
    case WF_PLACE_CHANCE:
    case WF_PLACE_NOISE_THRESHOLD:
    case WF_PLACE_IN_CLIMATE:
    case WF_PLACE_IN_RIVER:
        if (wf_placement_keeps(g, m, p.x, p.y, p.z, state))
            ok = wf_pos_list_push(out, p.x, p.y, p.z);
        break;
    // An unhandled kind pushes nothing, which drops the position.
    default:
        break;
    }
    if (!ok)
        *failed = true;
}

static bool _column_compute(const worldgen_t *g, const worldgen_features_t *features, uint64_t seed, int32_t cx,
                            int32_t cz, wf_tree_list_t *out)
{
    bool failed = false;
    out->count = 0;
    wf_pos_list_t a = {}, b = {};
    for (size_t i = 0; i < features->count; i++) {
        const wf_placed_feature_t *f = &features->features[i];
        if (f->type != WF_FEATURE_TREE)
            continue;
        // Each feature has its own stream, so one feature's draws don't disturb another's. The
        // index counts features of other types too, so inserting or reordering features changes
        // the trees of those that move.
        uint64_t state = seed ^ _trees_u(cz) * K_Z ^ _trees_u(cx) * K_X ^ (uint64_t)i * K_FEATURE;
        // The chain starts from a single position, the column's low corner at y 0.
        a.count = 0;
        if (!wf_pos_list_push(&a, (int32_t)((uint32_t)cx * 64u), 0, (int32_t)((uint32_t)cz * 64u))) {
            failed = true;
            continue;
        }
        for (uint32_t m = 0; m < f->placement_count; m++) {
            b.count = 0;
            for (uint32_t j = 0; j < a.count; j++)
                _pos_step(g, &f->placements[m], cx, cz, a.items[j], &state, &b, &failed);
            // Output becomes the next placement's input by swapping the structs, buffers included.
            // A count of 3 followed by an in-chunk placement takes the list from 1 to 3 to 3
            // positions.
            wf_pos_list_t t = a;
            a = b;
            b = t;
        }
        for (uint32_t j = 0; j < a.count; j++)
            if (!_tree_push(out, a.items[j].x, a.items[j].y, a.items[j].z, (uint32_t)i))
                failed = true;
    }
    wf_pos_list_free(&a);
    wf_pos_list_free(&b);
    // False means an allocation failed and the list may lack trees; what was gathered stays in
    // out.
    return !failed;
}

// Replaces out's contents but reuses its buffer, which the caller frees. A memo hit is copied out;
// a miss is computed and then stored if possible.
void wf_tree_column_get(const worldgen_t *g, const worldgen_features_t *features, uint64_t seed, int32_t cx,
                        int32_t cz, wf_tree_list_t *out)
{
    if (!out)
        return;
    out->count = 0;
    if (!features)
        return;
    wf_tree_memo_t *memo = features->tree_memo;
    if (memo) {
        // The copy is made under the lock because another thread may clear the memo and free the
        // slot's array.
        thread_mutex_lock(&memo->mutex);
        const wf_tree_memo_slot_t *slot = &memo->slots[_memo_probe(memo, cx, cz)];
        bool hit = slot->used && _list_copy(out, slot->trees, slot->count);
        thread_mutex_unlock(&memo->mutex);
        if (hit)
            return;
    }
    // Computed outside the lock, so a slow column doesn't hold up other threads. Two threads may
    // compute the same column at once.
    bool complete = _column_compute(g, features, seed, cx, cz, out);
    // A partial list still goes to the caller but isn't stored, or later calls would keep getting
    // it.
    if (!memo || !complete)
        return;
    wf_tree_t *copy = NULL;
    if (out->count) {
        copy = (wf_tree_t *)mem_alloc_q((size_t)out->count * sizeof(wf_tree_t));
        if (!copy)
            return;
        memcpy(copy, out->trees, (size_t)out->count * sizeof(wf_tree_t));
    }
    thread_mutex_lock(&memo->mutex);
    // Emptying the whole table past the threshold keeps free slots for _memo_probe to stop at.
    if (memo->used > WF_TREE_MEMO_CLEAR_ABOVE) {
        for (uint32_t i = 0; i < WF_TREE_MEMO_SLOTS; i++) {
            mem_free_q(memo->slots[i].trees);
            memo->slots[i] = wf_tree_memo_slot_t{};
        }
        memo->used = 0;
    }
    // Probed again because the table may have changed while the lock was released.
    wf_tree_memo_slot_t *slot = &memo->slots[_memo_probe(memo, cx, cz)];
    if (!slot->used) {
        slot->cx = cx;
        slot->cz = cz;
        slot->used = 1;
        slot->trees = copy;
        slot->count = slot->capacity = out->count;
        // The slot owns the array now. If another thread stored this column first, copy is still
        // set and is freed below.
        copy = NULL;
        memo->used++;
    }
    thread_mutex_unlock(&memo->mutex);
    mem_free_q(copy);
}

// ------------------------------------------------------------------ shapes

uint64_t wf_tree_shape_draw(const wf_tree_config_t *c, int32_t x, int32_t y, int32_t z, uint64_t seed,
                            wf_tree_shape_t *out)
{
    // Depends only on position and seed. The advanced state is returned so that wf_tree_place can
    // continue the same stream for canopy corners and strands.
    uint64_t s = _trees_u(x) * K_X ^ _trees_u(y) * K_Y ^ _trees_u(z) * K_Z ^ seed;
    wf_tree_shape_t shape = {};
    if (!c) {
        if (out)
            *out = shape;
        return s;
    }
    int32_t h = rand_range_i32(&s, c->height_min, c->height_max);
    int32_t base_r = c->radius_max, base_f = c->foliage_max;
    if (c->height_max > c->height_min) {
        // Radius and foliage follow the height linearly, with d / 2 added for rounding. For
        // heights 4..8 and radii 2..4, a height of 6 gives 2 + (2 + 2 * 2) / 4 = 3. With equal
        // height bounds the maxima stay and no division by zero arises.
        int64_t d = (int64_t)c->height_max - c->height_min;
        int64_t over = (int64_t)h - c->height_min;
        base_r = (int32_t)(c->radius_min + (d / 2 + over * ((int64_t)c->radius_max - c->radius_min)) / d);
        base_f = (int32_t)(c->foliage_min + (d / 2 + over * ((int64_t)c->foliage_max - c->foliage_min)) / d);
    }
    // Both jitters are drawn even when clamping cancels them, so later draws don't shift.
    int32_t jr = rand_range_i32(&s, -1, 1);
    int32_t jf = rand_range_i32(&s, -1, 1);
    int32_t r = base_r + jr;
    r = r < c->radius_min ? c->radius_min : r;
    r = r > c->radius_max ? c->radius_max : r;
    int32_t f = base_f + jf;
    f = f < c->foliage_min ? c->foliage_min : f;
    f = f > c->foliage_max ? c->foliage_max : f;
    // Foliage never exceeds the height, so height minus foliage, the bare trunk, can't be
    // negative.
    f = f > h ? h : f;
    shape.height = h;
    shape.radius = r;
    shape.foliage = f;
    if (out)
        *out = shape;
    return s;
}

static int64_t _isqrt(int64_t v)
{
    if (v <= 0)
        return 0;
    // The double root may be off for large values; the two loops correct it to the exact floor,
    // such as 2 for 8.
    int64_t k = (int64_t)std::sqrt((double)v);
    while (k * k > v)
        k--;
    while ((k + 1) * (k + 1) <= v)
        k++;
    return k;
}

// Level 0 is the top layer and foliage - 1 the lowest.
int32_t wf_tree_canopy_radius(int32_t shape, int32_t level, int32_t foliage, int32_t radius)
{
    int64_t r = radius;
    // A single layer takes the full radius; b would be 0 and the divisions below would fail.
    if (foliage >= 2) {
        int64_t b = foliage - 1, l = level, rr = (int64_t)radius * radius;
        switch (shape) {
        case WF_TREE_CONICAL:
            // Widens downwards: radius 4 with 4 layers gives 1, 2, 3, 4. The umbrella case gives
            // the reverse.
            r = l * (radius - 1) / b + 1;
            break;
        case WF_TREE_UMBRELLA:
            r = (int64_t)(radius - 1) * (b - l) / b + 1;
            break;
        case WF_TREE_COLUMNAR:
            r = (level == 0 && radius > 1) ? radius - 1 : radius;
            break;
        default: // round, weeping
            // An ellipse profile: radius 3 with 5 layers gives 0, 2, 3, 2, 0, and the clamp below
            // lifts the ends to 1.
            r = _isqrt(rr - rr * (2 * l - b) * (2 * l - b) / (b * b));
            break;
        }
    }
    if (r < 1)
        r = 1;
    // Applied after the lower limit, so a radius of 0 still returns 0.
    if (r > radius)
        r = radius;
    return (int32_t)r;
}

// ------------------------------------------------------------------ writing

static bool _local(const int32_t origin[3], int32_t x, int32_t y, int32_t z, uint32_t *lx, uint32_t *ly,
                   uint32_t *lz)
{
    // 64-bit differences can't overflow for distant coordinates. The outputs are set only when the
    // cell is inside.
    int64_t dx = (int64_t)x - origin[0], dy = (int64_t)y - origin[1], dz = (int64_t)z - origin[2];
    if (dx < 0 || dx > 63 || dy < 0 || dy > 63 || dz < 0 || dz > 63)
        return false;
    *lx = (uint32_t)dx;
    *ly = (uint32_t)dy;
    *lz = (uint32_t)dz;
    return true;
}

// Cells outside the chunk are refused, so a tree across a border is completed by placing it again
// for the neighbouring chunk.
bool _tree_cell_write(chunk_t *chunk, const int32_t origin[3], int32_t x, int32_t y, int32_t z, uint16_t block,
                      uint16_t medium)
{
    uint32_t lx, ly, lz;
    if (!chunk || !_local(origin, x, y, z, &lx, &ly, &lz))
        return false;
    uint8_t phase = 0;
    // An occupied cell is kept, unless its run is liquid and the new block counts as floodable.
    if (wf_cell_surface_run(chunk, lx, ly, lz, medium, &phase) != 0 &&
        !(phase == CHUNK_PHASE_LIQUID && block_edit_is_floodable(block, 0)))
        return false;
    if (!chunk_block_set(chunk, lx, ly, lz, block))
        return false;
    // Clears the cell's strata so that no runs of the former content stay beside the new block.
    chunk_strata_set(chunk, chunk_cell_index(lx, ly, lz), NULL, 0);
    return true;
}

// Puts a bark layer 16/256 thick against the trunk and keeps the cell's old content in the rest.
// Layers run along the axis from its low side, so the bark comes first in a cell on the positive
// side and last on the negative side.
bool _bark_write(chunk_t *chunk, const int32_t origin[3], int32_t x, int32_t y, int32_t z, uint16_t block,
                 uint8_t axis, bool positive, uint16_t medium)
{
    uint32_t lx, ly, lz;
    if (!chunk || !_local(origin, x, y, z, &lx, &ly, &lz))
        return false;
    uint8_t phase = 0;
    if (wf_cell_surface_run(chunk, lx, ly, lz, medium, &phase) != 0 && phase != CHUNK_PHASE_LIQUID)
        return false;
    uint32_t cell = chunk_cell_index(lx, ly, lz);
    uint64_t old = chunk_block_get(chunk, lx, ly, lz);
    const uint64_t axis_bits = (uint64_t)(axis & 3) << 24;
    chunk_stratum_t run = {};
    uint64_t word;
    uint32_t runs = 0;
    if (positive) {
        // Bark fills 0..16 and the old content, if any, becomes the run up to 256.
        word = block_word_with_top((uint64_t)block | axis_bits, 16);
        if (block_word_id(old) != 0) {
            run = {block_word_id(old), 256, block_word_phase(old)};
            runs = 1;
        }
    } else {
        // The old content is cut at 240 with its axis bits replaced, and bark is the run from
        // there to 256.
        word = block_word_with_top((old & ~(3ull << 24)) | axis_bits, 240);
        run = {block, 256, CHUNK_PHASE_SOLID};
        runs = 1;
    }
    if (!chunk_block_set(chunk, lx, ly, lz, word))
        return false;
    return chunk_strata_set(chunk, cell, runs ? &run : NULL, runs);
}

static void _attachment_place(const wf_tree_config_t *c, chunk_t *chunk, const int32_t origin[3], int32_t x,
                              int32_t y, int32_t z, const wf_tree_shape_t *shape, uint64_t seed, uint16_t medium)
{
    int32_t room = shape->height - shape->foliage;
    // A stream separate from the tree's own, so an attachment doesn't alter the canopy or strands.
    uint64_t s = _trees_u(x) * K_X ^ _trees_u(y) * K_Y ^ seed ^ _trees_u(z) * K_Z ^ K_ATTACH;
    if (!(rand_next_float(&s) < c->attachment_chance))
        return;
    // The lower bound drops to 1 for a short trunk, keeping the range valid: room 1 gives 1..1,
    // room 5 gives 2..5. The highest choice lies just below the foliage.
    int32_t b = rand_range_i32(&s, room < 3 ? 1 : 2, room);
    int32_t ax = x, az = z;
    // Only the positive sides are used; there the bark is the base word and the outer part is the
    // run replaced below.
    if (rand_next_float(&s) < 0.5f)
        ax = x + 1;
    else
        az = z + 1;
    int32_t ay = y + b;
    if (!(c->trunk && c->wood)) {
        _tree_cell_write(chunk, origin, ax, ay, az, c->attachment, medium);
        return;
    }
    uint32_t lx, ly, lz;
    if (!_local(origin, ax, ay, az, &lx, &ly, &lz))
        return;
    uint32_t cell = chunk_cell_index(lx, ly, lz);
    // Relies on the bark being written first; where that write was refused, nothing is attached.
    if (block_word_id(chunk_block_get(chunk, lx, ly, lz)) != c->trunk)
        return;
    chunk_strata_t strata;
    // Only a cell whose single run is still the medium is taken, so liquid beside the bark stays.
    if (!chunk_strata_get(chunk, cell, &strata) || strata.count != 1 || strata.runs[0].block != medium)
        return;
    chunk_stratum_t run = {c->attachment, 256, CHUNK_PHASE_SOLID};
    chunk_strata_set(chunk, cell, &run, 1);
}

void wf_tree_place(const wf_tree_config_t *c, chunk_t *chunk, const int32_t origin[3], int32_t x, int32_t y,
                   int32_t z, uint64_t seed, uint16_t medium)
{
    if (!c || !chunk || !origin)
        return;
    wf_tree_shape_t shape;
    // The whole tree is replayed for each chunk it touches, and the writes are clipped to the
    // chunk.
    uint64_t s = wf_tree_shape_draw(c, x, y, z, seed, &shape);
    const int32_t h = shape.height, r = shape.radius, f = shape.foliage;
    int64_t top = (int64_t)y + h;
    // At least 1, because bark and attachments reach one cell past the trunk even for a smaller
    // radius.
    int64_t rr = r > 1 ? r : 1;
    if ((int64_t)x + rr < origin[0] || (int64_t)x - rr > (int64_t)origin[0] + 63 || (int64_t)z + rr < origin[2] ||
        (int64_t)z - rr > (int64_t)origin[2] + 63 || top < origin[1] || (int64_t)y > (int64_t)origin[1] + 63)
        return;
    // With both blocks set, wood forms the core and trunk becomes the bark around it.
    uint16_t trunk = c->wood ? c->wood : c->trunk;
    if (trunk && h > 0)
        for (int32_t j = y; j < top; j++)
            _tree_cell_write(chunk, origin, x, j, z, trunk, medium);
    if (c->trunk && c->wood) {
        for (int32_t j = y; j < top; j++) {
            _bark_write(chunk, origin, x + 1, j, z, c->trunk, 1, true, medium);
            _bark_write(chunk, origin, x - 1, j, z, c->trunk, 1, false, medium);
            _bark_write(chunk, origin, x, j, z + 1, c->trunk, 2, true, medium);
            _bark_write(chunk, origin, x, j, z - 1, c->trunk, 2, false, medium);
        }
    }
    if (trunk && c->attachment && h - f > 0)
        _attachment_place(c, chunk, origin, x, y, z, &shape, seed, medium);
    if (c->leaves && f > 0) {
        // Trunk cells end at top - 1 and leaves start at top. With y 100, height 7 and foliage 4,
        // the trunk spans 100..106 and the leaves 104..107.
        for (int64_t i = top; i > top - f; i--) {
            int32_t level = (int32_t)(top - i);
            int32_t rad = wf_tree_canopy_radius(c->shape, level, f, r);
            for (int32_t dz = -rad; dz <= rad; dz++)
                for (int32_t dx = -rad; dx <= rad; dx++) {
                    // Corners are dropped half the time. The draw comes before any chunk test, so
                    // each chunk uses the same number of draws and canopies match across borders.
                    if ((dx == rad || dx == -rad) && (dz == rad || dz == -rad) && rand_next_float(&s) < 0.5f)
                        continue;
                    // Below the top this column is left to the trunk.
                    if (dx == 0 && dz == 0 && i < top)
                        continue;
                    _tree_cell_write(chunk, origin, x + dx, (int32_t)i, z + dz, c->leaves, medium);
                }
        }
    }
    if (c->shape == WF_TREE_WEEPING && c->leaves) {
        int32_t n = rand_range_i32(&s, 6, 14);
        for (int32_t k = 0; k < n; k++) {
            int32_t dx = rand_range_i32(&s, -r, r);
            int32_t dz = rand_range_i32(&s, -r, r);
            int32_t len = rand_range_i32(&s, 2, 6);
            // Tested after all three draws to keep the stream in step. Strands hang from the outer
            // ring only: at radius 4, offset (2, 2) is rejected as 8 < 9 and (3, 0) is kept. They
            // also need bare height below the foliage.
            if (dx * dx + dz * dz < (r - 1) * (r - 1) || !((int64_t)y < top - f))
                continue;
            // Starts just under the lowest leaves and stops above y: with y 100, top 107, foliage
            // 4 and length 5, only 103..101 are filled.
            for (int64_t i = top - f; i > top - f - len && i > y; i--)
                _tree_cell_write(chunk, origin, x + dx, (int32_t)i, z + dz, c->leaves, medium);
        }
    }
}

// ------------------------------------------------------------------ far terrain

static int32_t _trees_floor_div(int64_t a, int64_t b) { return (int32_t)(a >= 0 ? a / b : -((-a + b - 1) / b)); }

// Adds canopies to summaries that already hold the surface, as rows of z with 64 / cell entries
// each. Neighbouring columns are included because their canopies can overhang this one.
void worldgen_features_canopy_rasterize(const worldgen_t *g, const worldgen_features_t *features, uint64_t seed,
                                        int32_t cx, int32_t cz, uint32_t cell, worldgen_column_summary_t *summaries)
{
    if (!g || !features || !summaries || cell == 0 || cell > 64 || 64 % cell != 0)
        return;
    const int64_t c = cell, n = 64 / cell;
    const int64_t ox = (int64_t)cx * 64, oz = (int64_t)cz * 64;
    wf_tree_list_t list = {};
    for (int32_t dz = -1; dz <= 1; dz++)
        for (int32_t dx = -1; dx <= 1; dx++) {
            wf_tree_column_get(g, features, seed, cx + dx, cz + dz, &list);
            for (uint32_t t = 0; t < list.count; t++) {
                const wf_tree_t *tree = &list.trees[t];
                if (tree->feature >= features->count)
                    continue;
                const wf_tree_config_t *config = &features->features[tree->feature].tree;
                if (!config->leaves)
                    continue;
                wf_tree_shape_t shape;
                wf_tree_shape_draw(config, tree->x, tree->y, tree->z, seed, &shape);
                int64_t r = shape.radius;
                // Finds the cells whose centres fall within the radius. For cell 8, origin 0, tree
                // x 20 and radius 3, both bounds are 2, whose centre is 20. If no centre is
                // covered, the range comes out empty.
                int64_t x0 = -_trees_floor_div(-((int64_t)tree->x - r - ox - c / 2), c); // ceiling
                int64_t x1 = _trees_floor_div((int64_t)tree->x + r - ox - c / 2, c);
                int64_t z0 = -_trees_floor_div(-((int64_t)tree->z - r - oz - c / 2), c);
                int64_t z1 = _trees_floor_div((int64_t)tree->z + r - oz - c / 2, c);
                // A canopy wholly outside is clamped onto an edge cell; the distance test below
                // then rejects it.
                x0 = x0 < 0 ? 0 : x0 > n - 1 ? n - 1 : x0;
                x1 = x1 < 0 ? 0 : x1 > n - 1 ? n - 1 : x1;
                z0 = z0 < 0 ? 0 : z0 > n - 1 ? n - 1 : z0;
                z1 = z1 < 0 ? 0 : z1 > n - 1 ? n - 1 : z1;
                for (int64_t row = z0; row <= z1; row++)
                    for (int64_t col = x0; col <= x1; col++) {
                        int64_t ax = std::llabs(ox + c * col + c / 2 - tree->x);
                        int64_t az = std::llabs(oz + c * row + c / 2 - tree->z);
                        // The larger of the two distances, because canopy layers are squares.
                        int64_t d = ax > az ? ax : az;
                        int32_t level = -1;
                        // Searching from the top finds the highest layer wide enough to cover the
                        // centre. Randomly missing corners are not considered.
                        for (int32_t l = 0; l < shape.foliage; l++)
                            if (wf_tree_canopy_radius(config->shape, l, shape.foliage, shape.radius) >= d) {
                                level = l;
                                break;
                            }
                        if (level < 0)
                            continue;
                        worldgen_column_summary_t *s = &summaries[row * n + col];
                        if (s->surface_block == 0)
                            continue;
                        // The upper face of the leaf cell, hence the + 1: y 100, height 7 and
                        // level 1 give 107.
                        int32_t top = (int32_t)((int64_t)tree->y + shape.height - level + 1);
                        bool take = false;
                        // Leaves must rise above the surface and above any solid upper block. An
                        // upper block of another phase is left in place.
                        if (s->upper_block == 0)
                            take = top > s->surface_top;
                        else if (s->upper_phase == CHUNK_PHASE_SOLID)
                            take = top > s->upper_top && top > s->surface_top;
                        if (take) {
                            s->upper_top = top;
                            s->upper_block = config->leaves;
                            s->upper_phase = CHUNK_PHASE_SOLID;
                        }
                    }
            }
        }
    mem_free_q(list.trees);
}

// Fills out with (64 / step) squared summaries, surfaces first, since the canopy pass compares
// against them.
void worldgen_height_region_sample(const worldgen_t *g, int32_t cx, int32_t cz, uint32_t step,
                                   worldgen_column_summary_t *out)
{
    if (!g || !out || step == 0 || step > 64 || 64 % step != 0)
        return;
    uint32_t n = 64 / step;
    for (uint32_t i = 0; i < n; i++)
        for (uint32_t j = 0; j < n; j++) {
            // Samples cell centres, the same points the canopy pass uses. For step 1 the integer
            // half is 0, so the sample sits on the block coordinate.
            double x = (double)cx * 64 + j * step + step / 2;
            double z = (double)cz * 64 + i * step + step / 2;
            _worldgen_column_summary(g, x, z, &out[i * n + j]);
        }
    worldgen_features_canopy_rasterize(g, g->features, g->seed, cx, cz, step, out);
}
