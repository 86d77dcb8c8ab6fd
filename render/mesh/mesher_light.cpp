// Mesher light: light emitters of cells and item stacks.
#include "render/mesh/mesher_light.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "content/blocks.h"
#include "content/item_state.h"
#include "content/status_list.h"
#include "content/statuses.h"
#include "physics/physics_params.h"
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
    uint16_t signal_id = status_id_get("base:signal");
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
