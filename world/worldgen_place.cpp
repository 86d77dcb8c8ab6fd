// Worldgen feature placement: placement modifiers, keeping filters, layer
// names and the writes of single blocks, columns and item piles.
#include "world/worldgen_place.h"

#include <cstring>

#include "content/blocks.h"
#include "engine/ids.h"
#include "world/block_edit.h"
#include "world/chunk_layers.h"
#include "world/worldgen_column.h"

// Turns one placed feature into block writes and item spawns for a chunk. A list starts with a
// single local position, and each placement modifier in turn replaces it with the positions it
// makes of the old ones: none, one or several. Only when the last modifier is done does the
// feature act on what remains, so its placement never sees its own blocks. One random state runs
// through all of it, so the order of modifiers, positions and draws decides the result.
static const chunk_cell_desc_t *_cell_desc(const chunk_t *chunk, uint32_t cell)
{
    uint16_t index = chunk->indices ? chunk->indices[cell] : 0;
    // An index beyond the palette reads as entry 0, as do all cells of a chunk without an index
    // array.
    if (index >= chunk->palette_count)
        index = 0;
    return &chunk->palette[index];
}

// Searches the runs from the top down and then the cell's word, passing over block 0 and the
// medium as gas; the medium in another phase counts as matter. Returns 0 for an empty or outside
// cell and then leaves phase unwritten, so callers must test the result before using it.
uint16_t wf_cell_surface_run(const chunk_t *chunk, uint32_t x, uint32_t y, uint32_t z, uint16_t medium,
                             uint8_t *phase)
{
    if (!chunk || x > 63 || y > 63 || z > 63)
        return 0;
    const chunk_cell_desc_t *d = _cell_desc(chunk, chunk_cell_index(x, y, z));
    for (int i = (int)d->strata_count - 1; i >= 0; i--) {
        const chunk_stratum_t *run = &d->strata[i];
        if (run->block == 0 || (run->block == medium && run->phase == CHUNK_PHASE_GAS))
            continue;
        if (phase)
            *phase = run->phase;
        return run->block;
    }
    uint16_t id = block_word_id(d->word);
    uint8_t p = block_word_phase(d->word);
    if (id == 0 || (id == medium && p == CHUNK_PHASE_GAS))
        return 0;
    if (phase)
        *phase = p;
    return id;
}

static bool _cell_holds_liquid(const chunk_cell_desc_t *d)
{
    if (block_word_id(d->word) != 0 && block_word_phase(d->word) == CHUNK_PHASE_LIQUID)
        return true;
    for (uint32_t i = 0; i < d->strata_count; i++)
        if (d->strata[i].block != 0 && d->strata[i].phase == CHUNK_PHASE_LIQUID)
            return true;
    return false;
}

// Overwrites whatever the cell holds, except that a cell with liquid anywhere in its stack takes
// only a floodable block. The false result matters to columns, which stop growing on it.
bool _gen_cell_write(chunk_t *chunk, uint32_t x, uint32_t y, uint32_t z, uint64_t word)
{
    if (!chunk || x > 63 || y > 63 || z > 63)
        return false;
    if (_cell_holds_liquid(_cell_desc(chunk, chunk_cell_index(x, y, z))) &&
        !block_edit_is_floodable(block_word_id(word), block_word_shape(word)))
        return false;
    if (!chunk_block_set(chunk, x, y, z, word))
        return false;
    // Cleared only after the word was set, so a refused write leaves the old stack whole.
    chunk_strata_set(chunk, chunk_cell_index(x, y, z), NULL, 0);
    return true;
}

// A name that begins with # is a tag, looked up without the sign; others must resolve to the
// block's own id. Block 0 is turned away first, so empty cells support nothing.
bool wf_support_matches(uint16_t block, char *const *names, uint32_t count)
{
    if (block == 0 || !names)
        return false;
    for (uint32_t i = 0; i < count; i++) {
        const char *name = names[i];
        if (!name)
            continue;
        if (name[0] == '#') {
            if (blocks_def_has_tag(block, name + 1))
                return true;
        } else if (blocks_id_get(name) == block) {
            return true;
        }
    }
    return false;
}

// Takes world coordinates, unlike the chunk-local positions in the lists. Of these filters only
// the chance one advances the random state, and kinds that do not filter keep the position.
bool wf_placement_keeps(const worldgen_t *g, const wf_placement_t *m, int32_t x, int32_t y, int32_t z,
                        uint64_t *state)
{
    if (!m)
        return true;
    switch (m->kind) {
    case WF_PLACE_HEIGHT_RANGE:
        return m->min <= y && y <= m->max;
    case WF_PLACE_TEMPERATURE_RANGE:
    case WF_PLACE_HUMIDITY_RANGE: {
        double t = 0, h = 0;
        worldgen_climate_sample(g, x, y, z, &t, &h);
        double v = m->kind == WF_PLACE_TEMPERATURE_RANGE ? t : h;
        return m->real_min <= v && v <= m->real_max;
    }
    case WF_PLACE_CHANCE:
        // With real_min 0.25 a draw of 0.2 keeps the position and a draw of 0.25 drops it.
        return m->real_min > (double)rand_next_float(state);
    case WF_PLACE_NOISE_THRESHOLD: {
        // Sampled at height 0, so a whole column shares one answer.
        double v = noise_get(m->noise, (float)x, 0.0f, (float)z);
        return m->real_min <= v && v <= m->real_max;
    }
    case WF_PLACE_IN_CLIMATE: {
        const char *key = worldgen_climate_id(g, x, z);
        if (!key)
            return false;
        for (uint32_t i = 0; i < m->climate_count; i++)
            if (m->climates[i] == key)
                return true;
        return false;
    }
    case WF_PLACE_IN_RIVER: {
        double strength = 0, level = 0;
        if (!worldgen_river_sample(g, x, z, &strength, &level))
            strength = 0;
        return m->real_min <= strength && strength <= m->real_max;
    }
    default:
        return true;
    }
}

// Topmost y whose cell is not empty, or -1; canopy matter counts as empty
// when asked.
static int32_t _column_top(const chunk_t *chunk, int32_t x, int32_t z, uint16_t medium, bool skip_canopy)
{
    for (int32_t y = 63; y >= 0; y--) {
        uint16_t id = wf_cell_surface_run(chunk, (uint32_t)x, (uint32_t)y, (uint32_t)z, medium, NULL);
        if (id == 0)
            continue;
        if (skip_canopy && blocks_def_has_tag(id, "base:canopy"))
            continue;
        return y;
    }
    return -1;
}

static bool _visible_phase(const chunk_t *chunk, int32_t x, int32_t y, int32_t z, uint16_t medium, uint8_t *phase)
{
    // Checked while y is still signed; -1 or 64 simply reads as nothing there, which lets callers
    // ask about neighbouring cells.
    if (y < 0 || y > 63)
        return false;
    return wf_cell_surface_run(chunk, (uint32_t)x, (uint32_t)y, (uint32_t)z, medium, phase) != 0;
}

static bool _solid_at(const chunk_t *chunk, int32_t x, int32_t y, int32_t z, uint16_t medium)
{
    uint8_t phase = 0;
    return _visible_phase(chunk, x, y, z, medium, &phase) && phase == CHUNK_PHASE_SOLID;
}

// Positions a placement modifier makes of one; false when the list could
// not grow.
static void _modifier_apply(const worldgen_t *g, const wf_placement_t *m, chunk_t *chunk, const int32_t origin[3],
                            uint16_t medium, wf_pos_t p, uint64_t *state, wf_pos_list_t *out)
{
    // The wrapped values serve only the lookups; pushed positions keep p.x and p.z.
    int32_t x = p.x & 63, z = p.z & 63; // positions stay chunk-local
    switch (m->kind) {
    // The copies are identical. A count of 3 followed by the in-chunk modifier scatters three
    // positions, while the reverse order stacks three on one spot.
    case WF_PLACE_COUNT: {
        int32_t n = rand_range_i32(state, m->min, m->max);
        for (int32_t i = 0; i < n; i++)
            wf_pos_list_push(out, p.x, p.y, p.z);
        return;
    }
    case WF_PLACE_IN_CHUNK: {
        int32_t nx = (int32_t)rand_range_u32(state, 0, 63);
        int32_t nz = (int32_t)rand_range_u32(state, 0, 63);
        wf_pos_list_push(out, nx, p.y, nz);
        return;
    }
    // Needs the topmost matter to be solid, so a column topped by liquid gives nothing. A top at
    // 63 is dropped too, since the place above it lies outside the chunk.
    case WF_PLACE_ON_SURFACE: {
        int32_t y0 = _column_top(chunk, x, z, medium, false);
        if (y0 >= 0 && y0 < 63 && _solid_at(chunk, x, y0, z, medium))
            wf_pos_list_push(out, p.x, y0 + 1, p.z);
        return;
    }
    case WF_PLACE_ON_GROUND: {
        int32_t y0 = _column_top(chunk, x, z, medium, true);
        uint8_t phase = 0;
        // Canopy was skipped in the search, so the cell above can still hold some; such ground is
        // rejected.
        if (y0 >= 0 && y0 < 63 && _solid_at(chunk, x, y0, z, medium) &&
            !_visible_phase(chunk, x, y0 + 1, z, medium, &phase))
            wf_pos_list_push(out, p.x, y0 + 1, p.z);
        return;
    }
    // Starts from a top that is not solid and walks down to the first solid cell. With water at 20
    // to 30 over ground at 19, y0 is 30, ys is 19 and the position goes to 20. The last check is
    // needed because the walk also passes empty cells, and the one on the floor must be liquid.
    case WF_PLACE_ON_SEABED: {
        int32_t y0 = _column_top(chunk, x, z, medium, false);
        uint8_t phase = 0;
        if (y0 < 0 || !_visible_phase(chunk, x, y0, z, medium, &phase) || phase == CHUNK_PHASE_SOLID)
            return;
        int32_t ys = y0;
        while (ys >= 0 && !_solid_at(chunk, x, ys, z, medium))
            ys--;
        if (ys < 0 || ys >= 63)
            return;
        phase = 0;
        if (_visible_phase(chunk, x, ys + 1, z, medium, &phase) && phase == CHUNK_PHASE_LIQUID)
            wf_pos_list_push(out, p.x, ys + 1, p.z);
        return;
    }
    // Draws a single height below the top and does not retry: if that cell is empty the position
    // is lost, so hollow columns yield fewer.
    case WF_PLACE_UNDERGROUND: {
        int32_t y0 = _column_top(chunk, x, z, medium, false);
        if (y0 <= 0)
            return;
        int32_t l = rand_range_i32(state, 0, y0 - 1);
        uint8_t phase = 0;
        if (_visible_phase(chunk, x, l, z, medium, &phase))
            wf_pos_list_push(out, p.x, l, p.z);
        return;
    }
    case WF_PLACE_IN_CAVE: {
        int32_t y0 = _column_top(chunk, x, z, medium, false);
        if (y0 <= 1)
            return;
        int32_t found[64];
        int32_t count = 0;
        uint8_t phase = 0;
        // Gathers empty cells with a solid floor below the column's top; one of them is then
        // drawn. Flooded cells are not empty and do not qualify.
        for (int32_t k = 1; k < y0; k++)
            if (!_visible_phase(chunk, x, k, z, medium, &phase) && _solid_at(chunk, x, k - 1, z, medium))
                found[count++] = k;
        if (count > 0)
            wf_pos_list_push(out, p.x, found[rand_range_i32(state, 0, count - 1)], p.z);
        return;
    }
    case WF_PLACE_ON_LAYER: {
        // Height 64 is allowed because only the cell below, 63, is read.
        if (p.y < 1 || p.y > 64)
            return;
        uint16_t below = wf_cell_surface_run(chunk, (uint32_t)x, (uint32_t)(p.y - 1), (uint32_t)z, medium, NULL);
        if (wf_support_matches(below, m->layers, m->layer_count))
            wf_pos_list_push(out, p.x, p.y, p.z);
        return;
    }
    // Tests the block word of the cell below, where the layer modifier tests its topmost visible
    // run.
    case WF_PLACE_ON_CELL: {
        if (p.y < 1 || p.y > 64)
            return;
        uint64_t word = chunk_block_get(chunk, (uint32_t)x, (uint32_t)(p.y - 1), (uint32_t)z);
        uint16_t id = block_word_id(word);
        if (id != 0 && !(id == medium && block_word_phase(word) == CHUNK_PHASE_GAS) &&
            wf_support_matches(id, m->layers, m->layer_count))
            wf_pos_list_push(out, p.x, p.y, p.z);
        return;
    }
    case WF_PLACE_HEIGHT_RANGE:
    case WF_PLACE_TEMPERATURE_RANGE:
    case WF_PLACE_HUMIDITY_RANGE:
    case WF_PLACE_CHANCE:
    case WF_PLACE_NOISE_THRESHOLD:
    case WF_PLACE_IN_CLIMATE:
    case WF_PLACE_IN_RIVER:
        if (wf_placement_keeps(g, m, origin[0] + p.x, origin[1] + p.y, origin[2] + p.z, state))
            wf_pos_list_push(out, p.x, p.y, p.z);
        return;
    default:
        wf_pos_list_push(out, p.x, p.y, p.z);
        return;
    }
}

// A column grows through empty cells, and through liquid only if its block is floodable; other
// matter stops it.
static bool _column_cell_takes(const chunk_t *chunk, uint32_t x, uint32_t y, uint32_t z, uint16_t block,
                               uint16_t medium)
{
    uint8_t phase = 0;
    if (wf_cell_surface_run(chunk, x, y, z, medium, &phase) == 0)
        return true;
    return phase == CHUNK_PHASE_LIQUID && block_edit_is_floodable(block, 0);
}

static void _feature_act(const wf_placed_feature_t *f, chunk_t *chunk, const int32_t origin[3], uint16_t medium,
                         wf_pos_t p, uint64_t *state, worldgen_item_spawns_t *spawns)
{
    if (p.x < 0 || p.x > 63 || p.z < 0 || p.z > 63)
        return;
    switch (f->type) {
    case WF_FEATURE_SINGLE_BLOCK: {
        if (p.y < 0 || p.y > 63)
            return;
        uint64_t word = f->block_word;
        if (f->paint_mode == WF_PAINT_FIXED) {
            word = block_word_with_paint(word, f->paint);
        } else if (f->paint_mode == WF_PAINT_RANDOM) {
            uint32_t r = rand_range_u32(state, 0, 15);
            uint32_t gr = rand_range_u32(state, 0, 15);
            uint32_t b = rand_range_u32(state, 0, 15);
            // Packs three draws of 0 to 15 into four bits each: 3, 10 and 1 give 0x11A3 with the
            // fixed bit.
            word = block_word_with_paint(word, (uint16_t)(r | gr << 4 | b << 8 | 0x1000));
        }
        _gen_cell_write(chunk, (uint32_t)p.x, (uint32_t)p.y, (uint32_t)p.z, word);
        return;
    }
    case WF_FEATURE_COLUMN: {
        int32_t n = rand_range_i32(state, f->column_min, f->column_max);
        if (n <= 0 || p.y < 0)
            return;
        // Grows upward and ends at the first cell that refuses, or at the chunk's top: from 60
        // with n = 8 it writes at most 60 to 63, and the rest is not carried into the chunk above.
        for (int32_t y = p.y, written = 0; y < 64 && written < n; y++, written++) {
            if (!_column_cell_takes(chunk, (uint32_t)p.x, (uint32_t)y, (uint32_t)p.z, f->column_block, medium) ||
                !_gen_cell_write(chunk, (uint32_t)p.x, (uint32_t)y, (uint32_t)p.z, f->column_block))
                break;
        }
        return;
    }
    // Item positions are passed on in world coordinates without a height check, as no cell is
    // written.
    case WF_FEATURE_ITEM: {
        int32_t n = rand_range_i32(state, f->item_min, f->item_max);
        if (n != 0)
            wf_item_spawn_push(spawns, origin[0] + p.x, origin[1] + p.y, origin[2] + p.z, f->item, n);
        return;
    }
    default:
        return;
    }
}

void wf_placed_feature_apply(const worldgen_t *g, const wf_placed_feature_t *f, chunk_t *chunk, uint64_t *state,
                             worldgen_item_spawns_t *spawns)
{
    if (!g || !f || !chunk || !state)
        return;
    int32_t pos[3];
    chunk_pos_get(pos, chunk);
    // Multiplied as unsigned so that extreme chunk positions wrap rather than overflow a signed
    // value; -1 still becomes -64.
    int32_t origin[3] = {(int32_t)((uint32_t)pos[0] * 64u), (int32_t)((uint32_t)pos[1] * 64u),
                         (int32_t)((uint32_t)pos[2] * 64u)};
    uint16_t medium = worldgen_empty_def(g);
    wf_pos_list_t a = {}, b = {};
    if (!wf_pos_list_push(&a, 0, 0, 0))
        return;
    for (uint32_t i = 0; i < f->placement_count; i++) {
        b.count = 0;
        for (uint32_t j = 0; j < a.count; j++)
            _modifier_apply(g, &f->placements[i], chunk, origin, medium, a.items[j], state, &b);
        // The swap makes the new positions the next modifier's input and keeps the old buffer for
        // reuse, so both lists must be freed at the end.
        wf_pos_list_t t = a;
        a = b;
        b = t;
    }
    for (uint32_t j = 0; j < a.count; j++)
        _feature_act(f, chunk, origin, medium, a.items[j], state, spawns);
    wf_pos_list_free(&a);
    wf_pos_list_free(&b);
}
