// Render material tables and their lookups.
#include "render/world/r_materials.h"

#include <cstring>

// Holds the material tables and answers lookups on them by plain array index, or by a linear scan
// for status volumes. Item and block lookups fall back to a drawable material, while fire and
// volume lookups return -1, so callers must test those.
r_materials_t g_materials;

uint8_t r_phase_alpha_byte(float transparency)
{
    // Written as a negated comparison so that NaN also yields 255.
    if (!(transparency >= 0.0f))
        return 255;
    float t = transparency < 1.0f ? transparency : 1.0f;
    return (uint8_t)((uint32_t)(255.0f * (1.0f - t) + 0.5f) & 255u);
}

int32_t r_phase_variant(uint8_t phase, float transparency)
{
    // Decided on the rounded byte, not the raw float: 0.001 rounds to 255 and stays opaque, 0.5
    // gives 128 and is translucent.
    return phase == 1 || r_phase_alpha_byte(transparency) != 255 ? 1 : 0;
}

bool r_source_has_marker(const void *source, uint64_t size, const char *marker)
{
    if (!source || !marker || !*marker)
        return false;
    return memmem(source, (size_t)size, marker, strlen(marker)) != nullptr;
}

int32_t r_fire_material_get(uint16_t block)
{
    if (!g_materials.fire || block >= g_materials.fire_ids)
        return -1;
    return g_materials.fire[block];
}

int32_t r_gas_fire_material_get(uint16_t block)
{
    if (!g_materials.gas_fire || block >= g_materials.fire_ids)
        return -1;
    return g_materials.gas_fire[block];
}

int32_t r_status_volume_material_get(uint16_t status, bool gas)
{
    for (uint32_t i = 0; i < g_materials.volume_count; i++)
        if (g_materials.volumes[i].status == status)
            return gas ? g_materials.volumes[i].gas_shader : g_materials.volumes[i].shader;
    return -1;
}

uint32_t r_item_material(uint16_t item)
{
    if (!g_materials.item || item >= g_materials.item_ids || g_materials.item[item] < 0)
        return g_materials.default_material;
    return (uint32_t)g_materials.item[item];
}

uint32_t r_block_material(uint16_t block, uint8_t phase)
{
    if (!g_materials.block || block >= g_materials.block_ids || phase > 2)
        return g_materials.default_material;
    // Read as the mesher reads the same table.
    const uint16_t v = g_materials.block[block * 3u + phase];
    // The unsigned read turns a negative stored index into a large value, which this bound also
    // catches.
    return v < R_MATERIALS_MAX ? v : 0u;
}
