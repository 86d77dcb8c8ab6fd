// Mesher light: light emitters of cells and item stacks.
#include "render/mesh/mesher_light.h"

#include <algorithm>
#include <bit>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>
#include <vector>

#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "engine/platform.h"
#include "content/item_state.h"
#include "content/status_list.h"
#include "content/statuses.h"
#include "physics/physics_params.h"
#include "render/mesh/mesher.h"
#include "render/mesh/mesher_shade.h"
#include "render/mesh/model_bake.h"
#include "render/world/r_materials.h"
#include "world/chunk.h"
#include "world/chunk_layers.h"

std::atomic<float> g_mesher_glow_min_k{800.0f};

// Blackbody ramp: temperature, red, green, blue.
static const float k_stops[5][4] = {
    {800.0f, 0.55f, 0.05f, 0.0f}, {1000.0f, 1.0f, 0.16f, 0.0f}, {1300.0f, 1.0f, 0.45f, 0.08f},
    {1600.0f, 1.0f, 0.75f, 0.35f}, {2000.0f, 1.0f, 0.95f, 0.85f},
};

void r_mesher_glow_min_set(float kelvin)
{
    g_mesher_glow_min_k.store(kelvin, std::memory_order_relaxed);
}

bool ms_blackbody_emission(float temperature, float out[3])
{
    float t_min = g_mesher_glow_min_k.load(std::memory_order_relaxed);
    if (!(t_min > 0.0f) || !(temperature >= t_min))
        return false;
    float c = fminf(temperature, 2000.0f);
    int seg = c <= 1000.0f ? 0 : c <= 1300.0f ? 1 : c <= 1600.0f ? 2 : 3;
    const float *lo = k_stops[seg], *hi = k_stops[seg + 1];
    float t = fmaxf(0.0f, (c - lo[0]) / (hi[0] - lo[0]));
    float k = fminf(1.0f, (temperature - t_min) / 700.0f + 0.25f);
    for (int i = 0; i < 3; i++)
        out[i] = (lo[1 + i] + (hi[1 + i] - lo[1 + i]) * t) * k;
    return true;
}

// A float truncated into the i32 range (NaN gives 0).
static int32_t _trunc_i32(float v)
{
    if (!(v == v))
        return 0;
    if (v >= 2147483520.0f)
        return INT32_MAX;
    if (v <= -2147483648.0f)
        return INT32_MIN;
    return (int32_t)v;
}

ms_flame_t *ms_flame_of(ms_flame_t *out, const status_list_t *list)
{
    if (!out)
        return out;
    memset(out, 0, sizeof(*out));
    if (!list || list->count == 0)
        return out;
    block_props_t props = {};
    if (status_list_props_apply(list, &props)) {
        out->status_intensity = props.luminosity_intensity;
        out->status_color = props.luminosity_color;
    }
    uint32_t count = list->count > STATUS_LIST_MAX ? STATUS_LIST_MAX : list->count;
    for (uint32_t i = 0; i < count; i++) {
        const status_entry_t &entry = list->entries[i];
        if (!(entry.value > 0.0f))
            continue;
        const status_def_t *def = status_def_by_id(entry.status);
        if (!def || !def->has_volume)
            continue;
        out->light = def->volume_light ? 1 : 0;
        out->ref_block = entry.block;
        if (out->ref_block == 0 && def->volume_from_ref) {
            const status_entry_t *burning = status_list_find_const(list, status_burning_id());
            if (burning)
                out->ref_block = burning->block;
        }
        float scale = def->volume_scale > 0.0f ? def->volume_scale : 127.0f;
        out->level = fminf(255.0f / scale, entry.value / scale);
        const block_def_t *ref = out->ref_block ? blocks_def_by_id(out->ref_block) : nullptr;
        const float *color = def->volume_color;
        int32_t fire = -1, gas_fire = -1;
        if (def->volume_from_ref && ref) {
            if (ref->fire.burn_color_given)
                color = ref->fire.burn_color;
            fire = r_fire_material_get(out->ref_block);
            gas_fire = r_gas_fire_material_get(out->ref_block);
        }
        if (fire < 0)
            fire = r_status_volume_material_get(entry.status, false);
        if (gas_fire < 0)
            gas_fire = r_status_volume_material_get(entry.status, true);
        out->rgb[0] = color[0], out->rgb[1] = color[1], out->rgb[2] = color[2];
        out->intensity = color[3];
        out->fire_material = (int16_t)(fire < -1 || fire > INT16_MAX ? -1 : fire);
        out->gas_fire_material = (int16_t)(gas_fire < -1 || gas_fire > INT16_MAX ? -1 : gas_fire);
        break;
    }
    // The id cached at the last load; a name looked up on every burning or
    // wet cell costs more than the rest of the record.
    uint16_t signal_id = status_signal_id();
    if (signal_id == 0)
        signal_id = status_id_get("base:signal");
    if (signal_id != 0) {
        const status_entry_t *signal = status_list_find_const(list, signal_id);
        if (signal && signal->value > 0.0f)
            out->signal = _trunc_i32(signal->value);
    }
    return out;
}

ms_flame_t *ms_cell_flame(ms_flame_t *out, const chunk_t *chunk, int32_t x, int32_t y, int32_t z)
{
    if (!out)
        return out;
    memset(out, 0, sizeof(*out));
    if (!chunk || x < 0 || y < 0 || z < 0 || x >= CHUNK_SIZE || y >= CHUNK_SIZE || z >= CHUNK_SIZE ||
        chunk_status_count(chunk) == 0)
        return out;
    status_list_t list;
    uint32_t cell = (uint32_t)x + (uint32_t)z * CHUNK_SIZE + (uint32_t)y * CHUNK_SIZE * CHUNK_SIZE;
    if (chunk_status_get(chunk, cell, &list))
        ms_flame_of(out, &list);
    return out;
}

float ms_cell_temperature(const chunk_t *chunk, int32_t x, int32_t y, int32_t z, const physics_params_t *params)
{
    float offset = 0.0f;
    if (chunk && x >= 0 && y >= 0 && z >= 0 && x < CHUNK_SIZE && y < CHUNK_SIZE && z < CHUNK_SIZE) {
        chunk_dynamics_t entry;
        uint32_t cell = (uint32_t)x + (uint32_t)z * CHUNK_SIZE + (uint32_t)y * CHUNK_SIZE * CHUNK_SIZE;
        if (chunk_dynamics_get(chunk, cell, &entry))
            offset = entry.delta;
    }
    if (!params)
        return offset;
    int32_t pos[3];
    chunk_pos_get(pos, chunk);
    float ambient = 0.0f;
    physics_ambient(params, pos[0] * CHUNK_SIZE + x, pos[1] * CHUNK_SIZE + y, pos[2] * CHUNK_SIZE + z, &ambient,
                    nullptr);
    return offset + ambient;
}

static void _color12_rgb(uint32_t color, float out[3])
{
    out[0] = (float)(color & 0xf) / 15.0f;
    out[1] = (float)((color >> 4) & 0xf) / 15.0f;
    out[2] = (float)((color >> 8) & 0xf) / 15.0f;
}

bool ms_cell_emit_rgb(uint64_t word, uint16_t block, float temperature, ms_flame_t flame, bool glow, float out[3])
{
    float result[3] = {0, 0, 0};
    bool active = false;
    uint32_t paint = (uint32_t)(word >> 30) & 0x1fffu;
    bool painted = (paint & 0x1000u) != 0;
    const block_def_t *def = blocks_def_by_id(block);
    bool shows_inputs = def && def->electric.element == ELECTRIC_ELEMENT_LOGIC && def->electric.show_inputs;

    if (flame.light && flame.level > 0.0f) {
        for (int i = 0; i < 3; i++)
            result[i] = flame.rgb[i] * flame.intensity * flame.level;
        active = true;
    }
    float lum[3] = {0, 0, 0};
    if (def && def->has_properties && def->props.luminosity_intensity > 0.0f) {
        float w = fminf(def->props.luminosity_intensity, 1.0f);
        uint32_t color = def->props.luminosity_color;
        bool lit = true;
        if (shows_inputs) {
            uint32_t n = def->electric.input_bit_count;
            uint32_t mask = n > 31 ? 0xffffffffu : (1u << n) - 1u;
            uint32_t on = (uint32_t)std::popcount((uint32_t)flame.signal & mask);
            if (n == 0 || on == 0) {
                lit = false;
            } else {
                w *= (float)on / (float)std::popcount(mask);
                if (painted)
                    color = paint;
            }
        }
        if (lit) {
            _color12_rgb(color, lum);
            for (int i = 0; i < 3; i++)
                lum[i] *= w;
            active = true;
        }
    }
    float heat[3] = {0, 0, 0};
    if (glow && ms_blackbody_emission(temperature, heat)) {
        if (def && def->has_properties && def->props.emissivity > 0.0f)
            for (int i = 0; i < 3; i++)
                heat[i] *= fmaxf(0.4f, def->props.emissivity);
        active = true;
    }
    if (flame.status_intensity > 0.0f) {
        float color[3] = {1, 1, 1};
        if (flame.status_color != 0)
            _color12_rgb(flame.status_color, color);
        else if (def && def->props.luminosity_color != 0)
            _color12_rgb(def->props.luminosity_color, color);
        for (int i = 0; i < 3; i++)
            lum[i] = fmaxf(lum[i], color[i] * flame.status_intensity);
        active = true;
    }
    if (!active) {
        out[0] = out[1] = out[2] = 0.0f;
        return false;
    }
    for (int i = 0; i < 3; i++)
        result[i] = fmaxf(result[i], fmaxf(heat[i], lum[i]));
    if (painted && !shows_inputs) {
        float tint[3];
        _color12_rgb(paint, tint);
        for (int i = 0; i < 3; i++)
            result[i] *= tint[i];
    }
    for (int i = 0; i < 3; i++)
        out[i] = fminf(result[i], 1.0f);
    return true;
}

uint32_t ms_cell_emit(uint64_t word, uint16_t block, float temperature, ms_flame_t flame, bool glow)
{
    float rgb[3];
    if (!ms_cell_emit_rgb(word, block, temperature, flame, glow, rgb))
        return 0;
    uint32_t packed = 0;
    for (int i = 0; i < 3; i++) {
        float c = rgb[i] > 0.0f ? rgb[i] : 0.0f; // NaN and negatives give 0
        packed |= (uint32_t)(c * 255.0f + 0.5f) << (8 * i);
    }
    return packed;
}

bool r_item_emit_rgb(const item_state_t *state, uint16_t block, float out[3])
{
    if (!state || block == 0) {
        out[0] = out[1] = out[2] = 0.0f;
        return false;
    }
    ms_flame_t flame;
    ms_flame_of(&flame, &state->statuses);
    uint64_t word = (uint64_t)(state->paint & 0x1fffu) << 30;
    return ms_cell_emit_rgb(word, block, state->temperature, flame, true, out);
}

// Block-light volume.

uint32_t ms_bl_sample_local(const uint16_t *volume, int32_t x, int32_t y, int32_t z)
{
    if (!volume || !ml_inside(x, y, z))
        return 0;
    uint32_t w = volume[ml_index(x, y, z)];
    return (w & 0xf) * 17 | ((w >> 4) & 0xf) * 17 << 8 | ((w >> 8) & 0xf) * 17 << 16;
}

int32_t ms_sky_at(const uint16_t *volume, int32_t x, int32_t y, int32_t z)
{
    if (!volume || !ml_inside(x, y, z))
        return 0;
    return (int32_t)(volume[ml_index(x, y, z)] >> 12);
}

bool mesher_light_sample(const uint16_t *volume, int32_t x, int32_t y, int32_t z, uint8_t rgb[3], uint8_t *sky)
{
    if (!ml_inside(x, y, z))
        return false;
    uint32_t w = volume ? volume[ml_index(x, y, z)] : 0;
    if (rgb) {
        rgb[0] = (uint8_t)(w & 0xf);
        rgb[1] = (uint8_t)((w >> 4) & 0xf);
        rgb[2] = (uint8_t)((w >> 8) & 0xf);
    }
    if (sky)
        *sky = (uint8_t)(w >> 12);
    return true;
}

uint32_t ms_face_light(const uint16_t *volume, int32_t x, int32_t y, int32_t z, const float normal[3])
{
    return ms_bl_sample_local(volume, x + ms_sign_i(normal[0]), y + ms_sign_i(normal[1]), z + ms_sign_i(normal[2]));
}

static const int32_t k_face_step[6][3] = {{0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}};

uint32_t ms_band_face_light(const uint16_t *volume, int32_t x, int32_t y, int32_t z, int32_t face, float bottom,
                            float top)
{
    if (face < 0 || face > 5)
        return 0;
    const int32_t *d = k_face_step[face];
    int32_t nx = x + d[0], ny = y + d[1], nz = z + d[2];
    uint32_t light = ms_bl_sample_local(volume, nx, ny, nz) | (uint32_t)ms_sky_at(volume, nx, ny, nz) << 24;
    bool inside = (face == 1 && top < 0.9999f) || (face == 0 && bottom > 0.0001f);
    if (!inside)
        return light;
    uint32_t own = ms_bl_sample_local(volume, x, y, z) | (uint32_t)ms_sky_at(volume, x, y, z) << 24;
    uint32_t out = 0;
    for (int c = 0; c < 4; c++) {
        uint32_t a = (light >> (8 * c)) & 0xff, b = (own >> (8 * c)) & 0xff;
        out |= (a > b ? a : b) << (8 * c);
    }
    return out;
}

namespace {

// FIFO of volume indices; a failed growth is the caller's to handle.
struct _light_queue_t {
    uint32_t *items = nullptr;
    uint32_t count = 0, capacity = 0, head = 0;
    ~_light_queue_t() { mem_free_q(items); }
    bool push(uint32_t v)
    {
        if (count == capacity) {
            uint32_t next = capacity ? capacity * 2 : 1024;
            if (next < capacity)
                return false;
            uint32_t *grown = (uint32_t *)mem_realloc_q(items, (size_t)next * sizeof(uint32_t));
            if (!grown)
                return false;
            items = grown;
            capacity = next;
        }
        items[count++] = v;
        return true;
    }
};

// Entries a thread's queue may keep between volumes (16 MiB).
#define ML_QUEUE_KEEP (1u << 22)

// A thread's working memory, kept between volumes: fresh pages for every
// chunk cost more than the flood that fills them.
struct _light_scratch_t {
    _light_queue_t queue;
    std::vector<int32_t> heights;
    std::vector<int16_t> heights16;
};
thread_local _light_scratch_t t_light_scratch;

// Lends the thread's queue, empty, for one volume; an outsized one is freed after.
struct _light_queue_lease_t {
    _light_queue_t *queue;
    _light_queue_lease_t() : queue(&t_light_scratch.queue) { queue->count = queue->head = 0; }
    ~_light_queue_lease_t()
    {
        queue->count = queue->head = 0;
        if (queue->capacity > ML_QUEUE_KEEP) {
            mem_free_q(queue->items);
            queue->items = nullptr;
            queue->capacity = 0;
        }
    }
};

// Per-chunk answers by palette entry, filled on first ask: bit 0 known, bit 1
// open (opaque height below 0.9999), bit 2 roofs the sky.
struct _light_cells_t {
    chunk_t *const *chunks;
    ms_models_t models;
    std::vector<uint8_t> memo[27];
    uint8_t *known[27] = {}; // memo[i]'s data once sized

    // Asked for every row and flood step: the known answer without a call.
    inline __attribute__((always_inline)) uint8_t facts(int32_t i, const chunk_t *chunk, uint32_t entry)
    {
        const uint8_t *m = known[i];
        if (m && m[entry])
            return m[entry];
        return facts_first(i, chunk, entry);
    }

    __attribute__((noinline)) uint8_t facts_first(int32_t i, const chunk_t *chunk, uint32_t entry)
    {
        std::vector<uint8_t> &m = memo[i];
        if (m.empty()) {
            m.assign(chunk->palette_count ? chunk->palette_count : 1, 0);
            known[i] = m.data();
        }
        const chunk_cell_desc_t *desc = &chunk->palette[entry];
        uint8_t v = (uint8_t)(1 | (ms_entry_height(desc, &models, false) < 0.9999f ? 2 : 0) |
                              (ms_entry_roofs_sky(desc, &models) ? 4 : 0));
        m[entry] = v;
        return v;
    }

    // A cell of the volume (within one chunk of the centre, so no range
    // test): asked for every step of the flood that would raise a cell.
    inline __attribute__((always_inline)) bool open_at(int32_t x, int32_t y, int32_t z)
    {
        const int32_t i = ((x >> 6) + 1) + 3 * ((z >> 6) + 1) + 9 * ((y >> 6) + 1);
        const chunk_t *chunk = chunks[i];
        if (!chunk)
            return false;
        const uint32_t cell = ((uint32_t)x & 63) | ((uint32_t)z & 63) << 6 | ((uint32_t)y & 63) << 12;
        return facts(i, chunk, ck_cell_entry_of(chunk, cell)) & 2;
    }
};

} // namespace

// The word of channels rounded to 15ths.
static uint16_t _light_word(const float rgb[3])
{
    uint32_t w = 0;
    for (int c = 0; c < 3; c++) {
        float v = rgb[c] * 15.0f + 0.5f;
        uint32_t q = v >= 15.0f ? 15u : v > 0.0f ? (uint32_t)v : 0u;
        w |= q << (4 * c);
    }
    return (uint16_t)w;
}

// Every 4-bit channel of w less one, those at 0 kept at 0.
static inline uint16_t _light_dim(uint16_t w)
{
    uint32_t any = (w | w >> 1 | w >> 2 | w >> 3) & 0x1111u;
    return (uint16_t)(w - any);
}

// The larger of a and b in each 4-bit channel: the channels are spread one to
// a byte, so that one subtraction compares all four without borrows between them.
static inline uint16_t _light_max(uint16_t a, uint16_t b)
{
    uint32_t sa = (a & 0x0f0fu) | (uint32_t)(a & 0xf0f0u) << 12, sb = (b & 0x0f0fu) | (uint32_t)(b & 0xf0f0u) << 12;
    uint32_t ge = ((sa | 0x80808080u) - sb) & 0x80808080u;
    uint32_t keep = (ge >> 7) * 0xffu;
    uint32_t m = (sa & keep) | (sb & ~keep);
    return (uint16_t)((m & 0x0f0fu) | (m >> 12 & 0xf0f0u));
}

// Raises the cell's colour channels to light; true when any rose.
static bool _light_raise(uint16_t *volume, uint32_t index, uint16_t light)
{
    uint16_t cur = volume[index], next = cur;
    for (int c = 0; c < 3; c++) {
        uint16_t mask = (uint16_t)(0xf << (4 * c));
        if ((light & mask) > (next & mask))
            next = (uint16_t)((next & ~mask) | (light & mask));
    }
    volume[index] = next;
    return next != cur;
}

static bool _condensed(const chunk_cell_desc_t *entry)
{
    uint64_t w = entry->word;
    if (block_word_id(w) != 0 && block_word_phase(w) != CHUNK_PHASE_GAS)
        return true;
    for (uint32_t i = 0; i < entry->strata_count && i < CHUNK_STRATA_MAX; i++)
        if (entry->strata[i].phase != CHUNK_PHASE_GAS)
            return true;
    return false;
}

// The brightest luminous block of an entry: its word's and runs' blocks with
// the largest intensity above 0 (the first on ties), or 0.
static uint16_t _entry_brightest(const chunk_cell_desc_t *entry)
{
    uint16_t best = 0;
    float best_v = 0.0f;
    uint32_t n = entry->strata_count < CHUNK_STRATA_MAX ? entry->strata_count : CHUNK_STRATA_MAX;
    for (uint32_t i = 0; i <= n; i++) {
        uint16_t id = i == 0 ? block_word_id(entry->word) : entry->strata[i - 1].block;
        const block_def_t *def = blocks_def_by_id(id);
        if (def && def->has_properties && def->props.luminosity_intensity > best_v) {
            best_v = def->props.luminosity_intensity;
            best = id;
        }
    }
    return best;
}

// The first of the entries from..to (sorted by cell) whose cell is at least
// cell: a few steps ahead, then doubling, then halving, since the target is
// mostly near.
static inline uint32_t _status_lower_bound(const chunk_cell_status_t *statuses, uint32_t from, uint32_t to,
                                           uint32_t cell)
{
    uint32_t step = 1;
    while (from < to && statuses[from].cell < cell) {
        uint32_t probe = from + step;
        if (probe >= to || statuses[probe].cell >= cell) {
            // The answer lies in from + 1..min(probe, to).
            return (uint32_t)(ms_cell_lower_bound(statuses + from + 1, statuses + (probe < to ? probe : to), cell) -
                              statuses);
        }
        from = probe;
        step *= 2;
    }
    return from;
}

// Whether two status lists hold the same entries (their unused tails aside).
static inline bool _status_list_same(const status_list_t *a, const status_list_t *b)
{
    if (a->count != b->count)
        return false;
    const uint32_t count = a->count > STATUS_LIST_MAX ? STATUS_LIST_MAX : a->count;
    for (uint32_t i = 0; i < count; i++) {
        uint64_t wa, wb;
        memcpy(&wa, &a->entries[i], sizeof wa);
        memcpy(&wb, &b->entries[i], sizeof wb);
        if (wa != wb)
            return false;
    }
    return true;
}

// Seeds the emitters of one chunk (offset d per axis, -1..1) into the volume.
// False when the queue could not grow.
static bool _light_seed_chunk(uint16_t *volume, _light_queue_t *queue, const chunk_t *chunk, const int32_t d[3],
                              const physics_params_t *params, ml_layers_t *lazy)
{
    int32_t lo[3], hi[3];
    for (int a = 0; a < 3; a++) {
        lo[a] = d[a] < 0 ? 64 - ML_MARGIN : 0;
        hi[a] = d[a] > 0 ? ML_MARGIN - 1 : 63;
    }
    auto in_range = [&](uint32_t cell, int32_t *p) {
        p[0] = (int32_t)chunk_cell_x(cell);
        p[1] = (int32_t)chunk_cell_y(cell);
        p[2] = (int32_t)chunk_cell_z(cell);
        for (int a = 0; a < 3; a++)
            if (p[a] < lo[a] || p[a] > hi[a])
                return false;
        return true;
    };
    auto seed = [&](const int32_t *p, const float rgb[3]) {
        uint16_t light = _light_word(rgb);
        const int32_t y = p[1] + 64 * d[1];
        uint32_t index = ml_index(p[0] + 64 * d[0], y, p[2] + 64 * d[2]);
        // The flood reads the layers beside a queued cell as well.
        if (lazy)
            ml_layers_ensure(volume, lazy, y - 1, y + 1);
        if (!_light_raise(volume, index, light))
            return true;
        return queue->push(index);
    };
    uint32_t awake = chunk_dynamics_count(chunk);
    for (uint32_t n = 0; n < awake; n++) {
        chunk_dynamics_t entry;
        int32_t p[3];
        if (!chunk_dynamics_at(chunk, n, &entry) || !in_range(entry.cell, p))
            continue;
        const chunk_cell_desc_t *desc = ck_cell_desc_at(chunk, entry.cell);
        float temperature = ms_cell_temperature(chunk, p[0], p[1], p[2], params);
        ms_flame_t flame;
        ms_cell_flame(&flame, chunk, p[0], p[1], p[2]);
        float rgb[3];
        if (ms_cell_emit_rgb(desc->word, block_word_id(desc->word), temperature, flame, _condensed(desc), rgb) &&
            !seed(p, rgb))
            return false;
    }
    // The entries run in cell order, y slowest: only the band of layers in
    // range is walked, each entry read in place. A neighbour's band is mostly
    // out of range in x or z: such a stretch is leapt over by search.
    const chunk_cell_status_t *statuses = chunk->statuses;
    const uint32_t status_count = statuses ? chunk_status_count(chunk) : 0;
    const uint32_t x_lo = (uint32_t)lo[0], x_span = (uint32_t)(hi[0] - lo[0]);
    const uint32_t z_lo = (uint32_t)lo[2], z_span = (uint32_t)(hi[2] - lo[2]);
    const uint32_t cell_end = chunk_cell_index(0, (uint32_t)hi[1] + 1, 0);
    uint32_t n = _status_lower_bound(statuses, 0, status_count, chunk_cell_index(x_lo, (uint32_t)lo[1], z_lo));
    // Neighbouring entries mostly carry the same list: its flame is kept.
    const status_list_t *flame_list = nullptr;
    ms_flame_t flame = {};
    while (n < status_count) {
        const chunk_cell_status_t &entry = statuses[n];
        const uint32_t cell = entry.cell;
        if (cell >= cell_end)
            break;
        const uint32_t x = chunk_cell_x(cell), z = chunk_cell_z(cell);
        if (z - z_lo > z_span) {
            // Past the rows in range: the next layer's first; before them: this layer's.
            const uint32_t y = chunk_cell_y(cell) + (z > z_lo ? 1u : 0u);
            n = _status_lower_bound(statuses, n + 1, status_count, chunk_cell_index(x_lo, y, z_lo));
            continue;
        }
        if (x - x_lo > x_span) {
            const uint32_t row = cell & ~63u;
            n = _status_lower_bound(statuses, n + 1, status_count, (x > x_lo ? row + 64 : row) + x_lo);
            continue;
        }
        n++;
        if (!flame_list || !_status_list_same(flame_list, &entry.list)) {
            ms_flame_of(&flame, &entry.list);
            flame_list = &entry.list;
        }
        if (!(flame.level > 0.0f) && !(flame.status_intensity > 0.0f))
            continue;
        // Awake cells were seeded above; asked last, as most lists give no light.
        chunk_dynamics_t dyn;
        if (chunk_dynamics_get(chunk, cell, &dyn))
            continue;
        const int32_t p[3] = {(int32_t)x, (int32_t)chunk_cell_y(cell), (int32_t)z};
        uint64_t word = ck_block_word(chunk, cell);
        float rgb[3];
        if (ms_cell_emit_rgb(word, block_word_id(word), 0.0f, flame, false, rgb) && !seed(p, rgb))
            return false;
    }
    if (!chunk_has_luminous_block(chunk))
        return true;
    uint32_t last_entry = UINT32_MAX;
    uint16_t brightest = 0;
    const ms_flame_t no_flame = {};
    for (int32_t y = lo[1]; y <= hi[1]; y++) {
        for (int32_t z = lo[2]; z <= hi[2]; z++) {
            for (int32_t x = lo[0]; x <= hi[0]; x++) {
                uint32_t cell = chunk_cell_index((uint32_t)x, (uint32_t)y, (uint32_t)z);
                uint32_t e = ck_cell_entry_of(chunk, cell);
                if (e != last_entry) {
                    last_entry = e;
                    brightest = _entry_brightest(&chunk->palette[e]);
                }
                if (!brightest)
                    continue;
                int32_t p[3] = {x, y, z};
                float rgb[3];
                if (ms_cell_emit_rgb(chunk->palette[e].word, brightest, 0.0f, no_flame, false, rgb) && !seed(p, rgb))
                    return false;
            }
        }
    }
    return true;
}

// Whether the 64 palette indices of a chunk row are all one.
static inline bool _light_row64_uniform(const uint16_t *row)
{
    uint64_t w[16];
    memcpy(w, row, sizeof w);
    const uint64_t want = (uint64_t)row[0] * 0x0001000100010001ull;
    uint64_t diff = 0;
    for (int k = 0; k < 16; k++)
        diff |= w[k] ^ want;
    return diff == 0;
}

#if defined(__SSE2__)
// _light_rows_of over N vectors a row, unrolled.
template <int N> static inline int32_t _light_rows_of_n(const __m128i *p, int32_t count, __m128i w)
{
    int32_t r = 0;
    // Four rows a test while they match, as most do; the row that does not
    // is then found one row at a time.
    for (; r + 4 <= count; r += 4, p += 32) {
        __m128i d = _mm_setzero_si128();
#pragma clang loop unroll(full)
        for (int k = 0; k < 4 * N; k++)
            d = _mm_or_si128(d, _mm_xor_si128(_mm_load_si128(p + 8 * (k / N) + k % N), w));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(d, _mm_setzero_si128())) != 0xffff)
            break;
    }
    for (; r < count; r++, p += 8) {
        __m128i d = _mm_xor_si128(_mm_load_si128(p), w);
#pragma clang loop unroll(full)
        for (int k = 1; k < N; k++)
            d = _mm_or_si128(d, _mm_xor_si128(_mm_load_si128(p + k), w));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(d, _mm_setzero_si128())) != 0xffff)
            return r;
    }
    return count;
}
#endif

// How many of count rows from rows (64 indices apart) hold only the index
// want in their runs of 16 cells k0..k1, counted from the first until one
// does not. The index pages are 16-byte aligned, so the loads fold into the
// compares.
static inline int32_t _light_rows_of(const uint16_t *rows, int32_t count, int32_t k0, int32_t k1, uint16_t want)
{
#if defined(__SSE2__)
    if (((uintptr_t)rows & 15) == 0 && (k1 == k0 || (k0 == 0 && k1 == 3))) {
        const __m128i *p = (const __m128i *)(rows + 16 * k0);
        const __m128i w = _mm_set1_epi16((short)want);
        return k1 == k0 ? _light_rows_of_n<2>(p, count, w) : _light_rows_of_n<8>(p, count, w);
    }
#endif
    for (int32_t r = 0; r < count; r++)
        for (int32_t k = k0; k <= k1; k++) {
            const uint16_t *run = rows + 64 * r + 16 * k;
            if (run[0] != want || !chunk_index_row16_uniform(run))
                return r;
        }
    return count;
}

#if defined(__SSE2__)
// Whether a run of 16 indices holds exactly two values, the first's cells
// in is_a and the other's in is_b (bit x for index x); false when it holds
// one value or more than two.
static inline bool _light_run_of_two(const uint16_t *run, uint32_t *is_a, uint32_t *is_b)
{
    const __m128i lo = _mm_loadu_si128((const __m128i *)run), hi = _mm_loadu_si128((const __m128i *)(run + 8));
    auto equal = [&](uint16_t v) {
        const __m128i w = _mm_set1_epi16((short)v);
        return (uint32_t)_mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(lo, w), _mm_cmpeq_epi16(hi, w)));
    };
    const uint32_t a = equal(run[0]);
    if (a == 0xffffu)
        return false;
    const uint32_t b = equal(run[std::countr_zero(~a & 0xffffu)]);
    if ((a | b) != 0xffffu)
        return false;
    *is_a = a;
    *is_b = b;
    return true;
}
#endif

// Heights of the columns of the 92 x 92 area (z-major), each the local y of
// its highest sky-roofing cell: scanned top-down through the three layers, a
// missing top chunk open sky, a missing lower one roofing at its top, a
// uniform chunk tested once; ML_OPEN when nothing roofs the column. Columns
// already set (not ML_UNSET) keep their value; all_unset tells that none is.
// Layer by layer and row by row, so the scan walks each chunk's cells in
// memory order. The centre chunk's layers of one index are noted in centre
// when it is not NULL.
#define ML_OPEN (-ML_MARGIN - 1)
#define ML_UNSET INT32_MIN
static void _sky_heights(_light_cells_t *cells, int32_t *heights, bool all_unset, ml_layers_t *centre)
{
    chunk_t *const *chunks = cells->chunks;
    for (int32_t zc = 0; zc < 3; zc++) {
        for (int32_t xc = 0; xc < 3; xc++) {
            // Columns of this chunk column inside the area, in local 0..63.
            int32_t x0 = xc == 0 ? 64 - ML_MARGIN : 0, x1 = xc == 2 ? ML_MARGIN - 1 : 63;
            int32_t z0 = zc == 0 ? 64 - ML_MARGIN : 0, z1 = zc == 2 ? ML_MARGIN - 1 : 63;
            auto at = [&](int32_t lx, int32_t lz) -> int32_t & {
                int32_t x = lx + 64 * (xc - 1), z = lz + 64 * (zc - 1);
                return heights[(z + ML_MARGIN) * ML_DIM + (x + ML_MARGIN)];
            };
            // Columns still unset, in all and as a bit per column of each row:
            // a row or run of 16 with none left is passed over unread.
            int32_t left = 0;
            uint64_t unset[64] = {};
            const uint64_t span = (~0ull >> (63 - x1)) & (~0ull << x0);
            for (int32_t lz = z0; lz <= z1; lz++) {
                // Without a roof mask every column starts unset.
                if (all_unset) {
                    unset[lz] = span;
                    left += x1 - x0 + 1;
                    continue;
                }
                for (int32_t lx = x0; lx <= x1; lx++)
                    if (at(lx, lz) == ML_UNSET) {
                        left++;
                        unset[lz] |= 1ull << lx;
                    }
            }
            // The columns of bits in row lz set to h, and no longer unset.
            auto set_row = [&](int32_t lz, uint64_t bits, int32_t h) {
                unset[lz] &= ~bits;
                for (; bits; bits &= bits - 1)
                    at(std::countr_zero(bits), lz) = h;
            };
            for (int32_t dy = 2; dy >= 0 && left; dy--) {
                int32_t i = xc + 3 * zc + 9 * dy;
                const chunk_t *chunk = chunks[i];
                int32_t base = 64 * (dy - 1);
                bool whole = !chunk ? dy < 2 : chunk_is_uniform(chunk) && (cells->facts(i, chunk, 0) & 4);
                if (whole) {
                    for (int32_t lz = z0; lz <= z1; lz++)
                        set_row(lz, unset[lz], base + 63);
                    left = 0;
                    break;
                }
                if (!chunk || chunk_is_uniform(chunk))
                    continue;
                // Whether an index's entry roofs the sky; neighbours mostly share one.
                const uint16_t *indices = chunk->indices;
                const uint32_t palette_count = chunk->palette_count;
                uint32_t last_index = UINT32_MAX;
                bool last_roofs = false;
                auto roofs = [&](uint16_t index) {
                    if (index != last_index) {
                        last_index = index;
                        last_roofs = cells->facts(i, chunk, index < palette_count ? index : 0) & 4;
                    }
                    return last_roofs;
                };
                // Sets the columns of bits in row lz at layer y.
                auto settle = [&](int32_t lz, uint64_t bits, int32_t y) {
                    left -= std::popcount(bits);
                    set_row(lz, bits, base + y);
                };
                int32_t low = dy == 0 ? 64 - ML_MARGIN : 0;
                // The runs of 16 cells that hold the area's columns.
                const int32_t k0 = x0 / 16, k1 = x1 / 16;
                for (int32_t y = 63; y >= low && left; y--) {
                    // Above the ground most layers are one entry throughout:
                    // the rows that lead with it (over the area's columns)
                    // are compared in one sweep.
                    const uint16_t *first = indices + chunk_cell_index(0, (uint32_t)y, (uint32_t)z0);
                    const uint16_t lead = first[16 * k0];
                    const int32_t same = z0 + _light_rows_of(first, z1 - z0 + 1, k0, k1, lead);
                    // The centre's rows are whole: its bricks of air are then known unread.
                    if (centre && i == 13 && same == 64) {
                        centre->centre_one |= 1ull << y;
                        centre->centre_index[y] = lead;
                    }
                    if (same > z0 && roofs(lead))
                        for (int32_t lz = z0; lz < same && left; lz++)
                            if (unset[lz])
                                settle(lz, unset[lz], y);
                    for (int32_t lz = same; lz <= z1; lz++) {
                        const uint64_t want = unset[lz];
                        if (!want)
                            continue;
                        const uint16_t *row = indices + chunk_cell_index(0, (uint32_t)y, (uint32_t)lz);
                        // A whole row of one entry is settled by that entry.
                        if (_light_row64_uniform(row)) {
                            if (roofs(row[0]))
                                settle(lz, want, y);
                            continue;
                        }
                        for (int32_t k = 0; k < 4; k++) {
                            const uint64_t run = want & (0xffffull << (16 * k));
                            if (!run)
                                continue;
                            if (chunk_index_row16_uniform(row + 16 * k)) {
                                if (roofs(row[16 * k]))
                                    settle(lz, run, y);
                                continue;
                            }
#if defined(__SSE2__)
                            // Most mixed runs hold two entries (leaves and
                            // air, ground and air): each settled by one compare.
                            uint32_t is_a, is_b;
                            if (_light_run_of_two(row + 16 * k, &is_a, &is_b)) {
                                const uint32_t roofed = (roofs(row[16 * k]) ? is_a : 0u) |
                                                        (roofs(row[16 * k + std::countr_zero(is_b)]) ? is_b : 0u);
                                const uint64_t hit = (uint64_t)roofed << (16 * k) & run;
                                if (hit)
                                    settle(lz, hit, y);
                                continue;
                            }
#endif
                            uint64_t hit = 0;
                            for (uint64_t bits = run; bits; bits &= bits - 1) {
                                const int32_t lx = std::countr_zero(bits);
                                if (roofs(row[lx]))
                                    hit |= 1ull << lx;
                            }
                            if (hit)
                                settle(lz, hit, y);
                        }
                    }
                }
            }
            for (int32_t lz = z0; lz <= z1; lz++)
                set_row(lz, unset[lz], ML_OPEN);
        }
    }
}

// The volume into `into`, or into a new one when that is NULL; NULL when
// nothing is lit or memory runs out (a new volume is then not kept).
// With lazy, layers of one word are written only as the flood reaches them.
static uint16_t *_light_compute(chunk_t *const chunks[27], const model_baked_t *models, uint32_t model_count,
                                const model_baked_t *shapes, uint32_t shape_count, const physics_params_t *params,
                                const uint64_t *roof_mask, uint16_t *into, ml_layers_t *lazy)
{
    if (!chunks)
        return nullptr;
    const ms_models_t m = {models, models ? model_count : 0, shapes, shapes ? shape_count : 0};
    const chunk_t *centre = chunks[13];
    if (centre && chunk_is_uniform(centre)) {
        const chunk_cell_desc_t *e = &centre->palette[0];
        uint16_t id = block_word_id(e->word);
        if (!e->strata_count && (id == 0 || id >= m.block_count || !m.blocks[id].drawable))
            return nullptr;
    }
    bool emitters = false;
    for (int i = 0; i < 27 && !emitters; i++)
        emitters = chunks[i] && chunk_has_emitter_hint(chunks[i]);

    uint16_t ambient[ML_DIM] = {};
    bool glows = false;
    if (params && centre) {
        int32_t pos[3];
        chunk_pos_get(pos, centre);
        for (int32_t i = 0; i < ML_DIM; i++) {
            float t = 0.0f, rgb[3];
            physics_ambient(params, pos[0] * 64 + 32, pos[1] * 64 + i - ML_MARGIN, pos[2] * 64 + 32, &t, nullptr);
            if (ms_blackbody_emission(t, rgb)) {
                ambient[i] = _light_word(rgb);
                glows = glows || ambient[i];
            }
        }
        if (glows) {
            for (int32_t i = 1; i < ML_DIM; i++) {
                uint16_t w = ambient[i];
                for (int c = 0; c < 3; c++) {
                    uint32_t below = (ambient[i - 1] >> (4 * c)) & 0xf, own = (w >> (4 * c)) & 0xf;
                    if (below > 0 && below - 1 > own)
                        w = (uint16_t)((w & ~(0xf << (4 * c))) | ((below - 1) << (4 * c)));
                }
                ambient[i] = w;
            }
        }
    }

    bool dark = true;
    for (int i = 18; i < 27 && dark; i++)
        dark = chunks[i] && chunk_is_uniform(chunks[i]) && ms_entry_roofs_sky(&chunks[i]->palette[0], &m);
    _light_cells_t cells;
    cells.chunks = chunks;
    cells.models = m;
    std::vector<int32_t> &kept = t_light_scratch.heights;
    if (kept.size() != (size_t)ML_DIM * ML_DIM)
        kept.resize((size_t)ML_DIM * ML_DIM);
    int32_t *heights = kept.data();
    bool sky = false;
    if (dark || !roof_mask) {
        std::fill_n(heights, ML_DIM * ML_DIM, dark ? 127 : ML_UNSET);
    } else {
        for (int32_t z = -ML_MARGIN; z < 64 + ML_MARGIN; z++) {
            for (int32_t x = -ML_MARGIN; x < 64 + ML_MARGIN; x++) {
                int32_t group = ((x >> 6) + 1) + 3 * ((z >> 6) + 1);
                bool roofed = roof_mask[group * 64 + (z & 63)] >> (x & 63) & 1;
                heights[(z + ML_MARGIN) * ML_DIM + (x + ML_MARGIN)] = roofed ? 127 : ML_UNSET;
            }
        }
    }
    if (lazy)
        lazy->centre_one = 0;
    if (!dark)
        _sky_heights(&cells, heights, !roof_mask, lazy);
    for (int32_t i = 0; i < ML_DIM * ML_DIM && !sky; i++)
        sky = heights[i] < 64 + ML_MARGIN - 1;
    if (!sky && !emitters && !glows)
        return nullptr;
    // Every word written once, row by row: the level's ambient glow and, above
    // its column's height, full sky.
    uint16_t *volume = into ? into : (uint16_t *)mem_alloc_q(ML_CELLS * sizeof(uint16_t));
    if (!volume)
        return nullptr;
    // The heights as 16-bit numbers, so the rows are written eight words a step.
    std::vector<int16_t> &narrow = t_light_scratch.heights16;
    if (narrow.size() != (size_t)ML_DIM * ML_DIM)
        narrow.resize((size_t)ML_DIM * ML_DIM);
    int16_t *h16 = narrow.data();
    int16_t h_lo = INT16_MAX, h_hi = INT16_MIN;
    for (int32_t c = 0; c < ML_DIM * ML_DIM; c++) {
        h16[c] = (int16_t)(heights[c] < INT16_MIN ? INT16_MIN : heights[c] > INT16_MAX ? INT16_MAX : heights[c]);
        h_lo = std::min(h_lo, h16[c]);
        h_hi = std::max(h_hi, h16[c]);
    }
    static_assert(ML_DIM * ML_DIM % 8 == 0, "layers are written eight words a step");
    // Only the layers between the lowest and highest column height differ
    // from cell to cell: the rest wait in lazy until they are read.
    int32_t y_from = -ML_MARGIN, y_to = 64 + ML_MARGIN;
    if (lazy) {
        for (int32_t u = 0; u < ML_DIM; u++)
            lazy->word[u] = (uint16_t)(ambient[u] | (u - ML_MARGIN > h_hi ? 0xf000 : 0));
        y_from = std::max((int32_t)h_lo + 1, -ML_MARGIN);
        y_to = std::min((int32_t)h_hi + 1, 64 + ML_MARGIN);
        if (y_from >= y_to)
            y_from = y_to = -ML_MARGIN;
        lazy->lo = y_from + ML_MARGIN;
        lazy->hi = y_to + ML_MARGIN;
    }
    for (int32_t y = y_from; y < y_to; y++) {
        uint16_t *row = volume + ml_index(-ML_MARGIN, y, -ML_MARGIN);
        const uint16_t glow = ambient[y + ML_MARGIN];
        const int16_t level = (int16_t)y;
        // A layer above every column's height or at or below all of them is
        // one word throughout: most layers are, above the ground and in rock.
        if (level > h_hi || level <= h_lo) {
            std::fill_n(row, ML_DIM * ML_DIM, (uint16_t)(glow | (level > h_hi ? 0xf000 : 0)));
            continue;
        }
#if defined(__SSE2__)
        // The compiler leaves this loop scalar (the two arrays could overlap).
        const __m128i lv = _mm_set1_epi16(level), gv = _mm_set1_epi16((short)glow),
                      sky = _mm_set1_epi16((short)0xf000);
        for (int32_t c = 0; c < ML_DIM * ML_DIM; c += 8) {
            __m128i above = _mm_cmpgt_epi16(lv, _mm_loadu_si128((const __m128i *)(h16 + c)));
            _mm_storeu_si128((__m128i *)(row + c), _mm_or_si128(gv, _mm_and_si128(above, sky)));
        }
#else
        for (int32_t c = 0; c < ML_DIM * ML_DIM; c++)
            row[c] = (uint16_t)(glow | (level > h16[c] ? 0xf000 : 0));
#endif
    }
    if (!sky && !emitters)
        return volume;

    // A sky cell is queued when a side neighbour's column is roofed at or
    // above it, so the light spreads in sideways under that roof.
    _light_queue_lease_t lease;
    _light_queue_t &queue = *lease.queue;
    // With lazy, a queued cell's layer and the two beside it are written, as
    // its turn reads them: cells of the words safe_lo.. (safe_span of them)
    // are, with one compare.
    uint32_t safe_lo = 0, safe_span = ML_CELLS;
    constexpr uint32_t layer_words = ML_DIM * ML_DIM;
    auto safe_update = [&]() {
        if (!lazy)
            return;
        const int32_t a = lazy->lo == 0 ? 0 : lazy->lo + 1, b = lazy->hi == ML_DIM ? ML_DIM : lazy->hi - 1;
        safe_lo = a < b ? (uint32_t)a * layer_words : 0;
        safe_span = a < b ? (uint32_t)(b - a) * layer_words : 0;
    };
    safe_update();
    auto reach = [&](uint32_t index) {
        if (index - safe_lo < safe_span)
            return;
        const int32_t y = (int32_t)(index / layer_words) - ML_MARGIN;
        ml_layers_ensure(volume, lazy, y - 1, y + 1);
        safe_update();
    };
    bool seeding = true;
    // Queues column x of row z from height from to to.
    auto seed_column = [&](int32_t x, int32_t z, int32_t from, int32_t to) {
        if (lazy && from <= to) {
            ml_layers_ensure(volume, lazy, from - 1, to + 1);
            safe_update();
        }
        for (int32_t y = from; y <= to; y++) {
            if (!queue.push(ml_index(x - ML_MARGIN, y, z - ML_MARGIN))) {
                seeding = false;
                return;
            }
        }
    };
#if defined(__SSE2__)
    // Eight columns a step over the 16-bit heights (all lie in -15..127):
    // rows padded with open columns either side, and an open row past the
    // area, so that every neighbour is read without a test. Most columns
    // have no neighbour roofed above them and queue nothing.
    constexpr int32_t pad_w = ML_DIM + 12;
    alignas(16) int16_t pad[3][pad_w], open_row[pad_w], from_of[8], to_of[8];
    std::fill_n(open_row, pad_w, (int16_t)ML_OPEN);
    for (int32_t r = 0; r < 3; r++)
        std::fill_n(pad[r], pad_w, (int16_t)ML_OPEN);
    const __m128i open_v = _mm_set1_epi16(ML_OPEN), top_v = _mm_set1_epi16(64 + ML_MARGIN - 1),
                  one_v = _mm_set1_epi16(1);
    for (int32_t z = 0; z < ML_DIM && seeding && sky; z++) {
        // pad[z % 3] holds row z, column x at x + 1; the rows beside are read from there too.
        if (z == 0)
            std::copy_n(h16, ML_DIM, pad[0] + 1);
        if (z + 1 < ML_DIM)
            std::copy_n(h16 + (z + 1) * ML_DIM, ML_DIM, pad[(z + 1) % 3] + 1);
        const int16_t *own = pad[z % 3], *near = z > 0 ? pad[(z + 2) % 3] : open_row,
                      *far = z + 1 < ML_DIM ? pad[(z + 1) % 3] : open_row;
        for (int32_t x = 0; x < ML_DIM && seeding; x += 8) {
            const __m128i left = _mm_loadu_si128((const __m128i *)(own + x)),
                          right = _mm_loadu_si128((const __m128i *)(own + x + 2)),
                          self = _mm_loadu_si128((const __m128i *)(own + x + 1)),
                          a = _mm_loadu_si128((const __m128i *)(near + x + 1)),
                          b = _mm_loadu_si128((const __m128i *)(far + x + 1));
            const __m128i beside = _mm_max_epi16(_mm_max_epi16(left, right), _mm_max_epi16(a, b));
            const __m128i from = _mm_add_epi16(_mm_max_epi16(self, open_v), one_v);
            const __m128i to = _mm_min_epi16(_mm_max_epi16(beside, open_v), top_v);
            uint32_t lanes = (uint32_t)_mm_movemask_epi8(_mm_cmplt_epi16(from, _mm_add_epi16(to, one_v)));
            // Columns past the area's edge are left out.
            if (x + 8 > ML_DIM)
                lanes &= (1u << (2 * (ML_DIM - x))) - 1;
            if (!lanes)
                continue;
            _mm_store_si128((__m128i *)from_of, from);
            _mm_store_si128((__m128i *)to_of, to);
            for (; lanes && seeding; lanes &= lanes - 1) {
                const int32_t k = std::countr_zero(lanes) / 2;
                lanes &= lanes - 1; // the lane's second bit
                seed_column(x + k, z, from_of[k], to_of[k]);
            }
        }
    }
#else
    for (int32_t z = 0; z < ML_DIM && seeding && sky; z++) {
        const int32_t *hz = heights + z * ML_DIM;
        for (int32_t x = 0; x < ML_DIM && seeding; x++) {
            int32_t beside = ML_OPEN;
            if (x > 0)
                beside = std::max(beside, hz[x - 1]);
            if (x + 1 < ML_DIM)
                beside = std::max(beside, hz[x + 1]);
            if (z > 0)
                beside = std::max(beside, hz[x - ML_DIM]);
            if (z + 1 < ML_DIM)
                beside = std::max(beside, hz[x + ML_DIM]);
            seed_column(x, z, std::max(hz[x], ML_OPEN) + 1, std::min(beside, 64 + ML_MARGIN - 1));
        }
    }
#endif

    if (seeding && emitters) {
        for (int i = 0; i < 27; i++) {
            const chunk_t *chunk = chunks[i];
            if (!chunk || !chunk_has_emitter_hint(chunk))
                continue;
            const int32_t d[3] = {i % 3 - 1, i / 9 - 1, (i / 3) % 3 - 1};
            if (!_light_seed_chunk(volume, &queue, chunk, d, params, lazy))
                break;
        }
        safe_update();
    }

    static const int32_t k_steps[6][3] = {{0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}};
    static const int32_t k_step_words[6] = {-ML_DIM * ML_DIM, ML_DIM * ML_DIM, -ML_DIM, ML_DIM, -1, 1};
    const uint32_t edge = ML_DIM - 1;
    while (queue.head < queue.count) {
        uint32_t index = queue.items[queue.head++];
        uint16_t src = volume[index];
        const uint16_t cand = _light_dim(src);
        if (!cand)
            continue;
        const uint32_t ux = index % ML_DIM, uz = index / ML_DIM % ML_DIM, uy = index / (ML_DIM * ML_DIM);
        const int32_t x = (int32_t)ux - ML_MARGIN, z = (int32_t)uz - ML_MARGIN, y = (int32_t)uy - ML_MARGIN;
        // Away from the volume's faces every step lands inside: tested once.
        const bool interior = ux - 1 < edge - 1 && uy - 1 < edge - 1 && uz - 1 < edge - 1;
#if defined(__SSE2__)
        if (interior) {
            // The six neighbours raised at once, a lane each: the channels
            // split into two bytes of a lane apiece, so that a byte maximum
            // is a channel's. Only the neighbours that would rise go on.
            const int32_t at = (int32_t)index;
            __m128i cur = _mm_cvtsi32_si128(volume[at + k_step_words[0]]);
            cur = _mm_insert_epi16(cur, volume[at + k_step_words[1]], 1);
            cur = _mm_insert_epi16(cur, volume[at + k_step_words[2]], 2);
            cur = _mm_insert_epi16(cur, volume[at + k_step_words[3]], 3);
            cur = _mm_insert_epi16(cur, volume[at + k_step_words[4]], 4);
            cur = _mm_insert_epi16(cur, volume[at + k_step_words[5]], 5);
            const __m128i nibbles = _mm_set1_epi16(0x0f0f), c = _mm_set1_epi16((short)cand);
            const __m128i low = _mm_max_epu8(_mm_and_si128(cur, nibbles), _mm_and_si128(c, nibbles));
            const __m128i high = _mm_max_epu8(_mm_and_si128(_mm_srli_epi16(cur, 4), nibbles),
                                              _mm_and_si128(_mm_srli_epi16(c, 4), nibbles));
            const __m128i next = _mm_or_si128(low, _mm_slli_epi16(high, 4));
            uint32_t rise = ~(uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi16(next, cur)) & 0xfffu;
            if (!rise)
                continue;
            alignas(16) uint16_t raised[8];
            _mm_store_si128((__m128i *)raised, next);
            for (; rise; rise &= rise - 1) {
                const int s = std::countr_zero(rise) / 2;
                rise &= rise - 1; // the lane's second bit
                if (!cells.open_at(x + k_steps[s][0], y + k_steps[s][1], z + k_steps[s][2]))
                    continue;
                const uint32_t ni = (uint32_t)(at + k_step_words[s]);
                volume[ni] = raised[s];
                reach(ni);
                if (!queue.push(ni))
                    return volume;
            }
            continue;
        }
#endif
        for (int s = 0; s < 6; s++) {
            int32_t nx = x + k_steps[s][0], ny = y + k_steps[s][1], nz = z + k_steps[s][2];
            if (!interior && !ml_inside(nx, ny, nz))
                continue;
            uint32_t ni = (uint32_t)((int32_t)index + k_step_words[s]);
            uint16_t cur = volume[ni], next = _light_max(cur, cand);
            // Most steps raise nothing: the cell test is asked only of those that would.
            if (next == cur || !cells.open_at(nx, ny, nz))
                continue;
            volume[ni] = next;
            reach(ni);
            if (!queue.push(ni))
                return volume;
        }
    }
    return volume;
}

uint16_t *mesher_light_compute(chunk_t *const chunks[27], const model_baked_t *models, uint32_t model_count,
                               const model_baked_t *shapes, uint32_t shape_count, const physics_params_t *params,
                               const uint64_t *roof_mask)
{
    return _light_compute(chunks, models, model_count, shapes, shape_count, params, roof_mask, nullptr, nullptr);
}

bool mesher_light_compute_into(chunk_t *const chunks[27], const model_baked_t *models, uint32_t model_count,
                               const model_baked_t *shapes, uint32_t shape_count, const physics_params_t *params,
                               const uint64_t *roof_mask, uint16_t *volume)
{
    if (!volume)
        return false;
    return _light_compute(chunks, models, model_count, shapes, shape_count, params, roof_mask, volume, nullptr) !=
           nullptr;
}

bool mesher_light_compute_layers(chunk_t *const chunks[27], const model_baked_t *models, uint32_t model_count,
                                 const model_baked_t *shapes, uint32_t shape_count, const physics_params_t *params,
                                 const uint64_t *roof_mask, uint16_t *volume, ml_layers_t *layers)
{
    if (!volume || !layers)
        return false;
    return _light_compute(chunks, models, model_count, shapes, shape_count, params, roof_mask, volume, layers) !=
           nullptr;
}

void ml_layers_ensure(uint16_t *volume, ml_layers_t *layers, int32_t y0, int32_t y1)
{
    const int32_t a = std::max(y0 + ML_MARGIN, 0), b = std::min(y1 + ML_MARGIN + 1, ML_DIM);
    if (a >= b || (a >= layers->lo && b <= layers->hi))
        return;
    if (layers->lo >= layers->hi)
        layers->lo = layers->hi = a;
    // The written layers stay one run: a gap up to them is written too.
    for (int32_t u = a; u < layers->lo; u++)
        std::fill_n(volume + (size_t)u * ML_DIM * ML_DIM, ML_DIM * ML_DIM, layers->word[u]);
    for (int32_t u = layers->hi; u < b; u++)
        std::fill_n(volume + (size_t)u * ML_DIM * ML_DIM, ML_DIM * ML_DIM, layers->word[u]);
    layers->lo = std::min(layers->lo, a);
    layers->hi = std::max(layers->hi, b);
}
