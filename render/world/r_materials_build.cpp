// Render materials from the content registries: one block pipeline per
// distinct (shader base key, phase, variant).
#include <volk.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "client/graphics/graphics.h"
#include "client/graphics/vk_context.h"
#include "content/blocks.h"
#include "content/items.h"
#include "content/registry.h"
#include "content/statuses.h"
#include "engine/assets.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "render/mesh/model_tables.h"
#include "render/world/r_materials.h"
#include "render/world/r_pipeline.h"
#include "render/world/renderer.h"

// Turns the shaders named by blocks, items, fires and statuses into pipelines and fills the lookup
// tables with their indices. r_materials_build starts from an empty state, makes the default
// materials, then walks the block, item, fire and status definitions, asking r_material_get for an
// index each time. r_material_get reuses a match, skips a remembered failure or appends a new
// entry to g_materials. r_materials_destroy needs the device context cached by r_material_get, so
// it clears that context last, together with the failure list.
#define _WORLD_R_MATERIALS_BUILD_TAG "Renderer"
#define _R_MATERIALS_BUILD_SOLID_FRAG "base:shaders/solid.frag"

namespace {

vk_context_t *s_rmatb_vk;

// Materials that failed this session: every block phase asks again, and a
// missing shader would otherwise be compiled and reported once per block.
struct _rmatb_failed_t {
    // Compared by pointer like the material keys, so it must be the interned string.
    const char *key;
    uint8_t phase;
    int32_t variant;
};
std::vector<_rmatb_failed_t> s_rmatb_failed;

// Returns -1 so that the caller can record the failure and leave in one statement.
int32_t _rmatb_fail(const char *key, uint8_t phase, int32_t variant)
{
    s_rmatb_failed.push_back({key, phase, variant});
    return -1;
}

} // namespace

int32_t r_material_get(const char *key, uint8_t phase, int32_t variant)
{
    if (!key)
        return -1;
    // Entries are appended and stay in place until r_materials_destroy, so an index stored in a
    // table remains valid as more materials are made.
    for (uint32_t i = 0; i < g_materials.count; i++) {
        const render_material_t &m = g_materials.materials[i];
        if (m.key == key && m.phase == phase && m.variant == variant)
            return (int32_t)i;
    }
    for (const _rmatb_failed_t &f : s_rmatb_failed)
        if (f.key == key && f.phase == phase && f.variant == variant)
            return -1;
    if (!s_rmatb_vk)
        s_rmatb_vk = g_renderer.graphics ? graphics_vk_get(g_renderer.graphics) : nullptr;
    // Checked after both scans, so a full table still serves the materials it already holds.
    if (g_materials.count >= R_MATERIALS_MAX) {
        logger_log(LOG_WARN, _WORLD_R_MATERIALS_BUILD_TAG, "Too many render materials (max %d)", R_MATERIALS_MAX);
        return -1;
    }
    char vert[128], frag[128];
    int vn = snprintf(vert, sizeof vert, "%s.vert", key);
    int fn = snprintf(frag, sizeof frag, "%s.frag", key);
    // snprintf returns the length it needed, so a result of 128 or more means a cut name. The
    // suffix takes 5 characters, which leaves room for a key of up to 122.
    if (vn < 0 || fn < 0 || (size_t)vn >= sizeof vert || (size_t)fn >= sizeof frag) {
        logger_log(LOG_WARN, _WORLD_R_MATERIALS_BUILD_TAG, "Shader '%s' unavailable", key);
        return -1;
    }
    uint64_t frag_size = 0;
    const uint8_t *frag_source = assets_binary_get(frag, ASSETS_TYPE_SHADER, &frag_size);
    if (!frag_source || !frag_size) {
        logger_log(LOG_DEBUG, _WORLD_R_MATERIALS_BUILD_TAG, "Shader '%s' ships no fragment stage; using " _R_MATERIALS_BUILD_SOLID_FRAG, key);
        // The name is overwritten in place because the pipeline below is built from frag, and the
        // marker test must read the same source.
        snprintf(frag, sizeof frag, "%s", _R_MATERIALS_BUILD_SOLID_FRAG);
        frag_source = assets_binary_get(frag, ASSETS_TYPE_SHADER, &frag_size);
    }
    r_block_variant_t v = {};
    v.depth_write = variant == 0;
    v.blend = 1;
    // The marker counts for translucent materials only; an opaque one ignores it even if its
    // shader has it.
    v.premultiplied = variant == 1 && r_source_has_marker(frag_source, frag_size, "MAPLORN_PREMULTIPLIED");
    v.depth_bias = phase == 1 || phase == 2;
    // Back faces are kept only for translucent liquid and gas; solids and opaque variants cull
    // them.
    v.cull_back = phase == 0 || variant == 0;
    v.alpha_to_coverage = variant == 0;
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (!r_block_pipeline_variant(vert, frag, &v, &pipeline)) {
        logger_log(LOG_WARN, _WORLD_R_MATERIALS_BUILD_TAG, "Shader '%s' unavailable", key);
        return _rmatb_fail(key, phase, variant);
    }
    // The slot is filled before count grows at the end, so a failed pipeline leaves no half-made
    // entry behind.
    render_material_t &m = g_materials.materials[g_materials.count];
    m = {};
    m.pipeline = pipeline;
    m.key = key;
    m.phase = phase;
    m.variant = variant;
    m.premultiplied = v.premultiplied;
    uint64_t vert_size = 0;
    const uint8_t *vert_source = assets_binary_get(vert, ASSETS_TYPE_SHADER, &vert_size);
    if (r_source_has_marker(vert_source, vert_size, "MAPLORN_DISPLACES")) {
        logger_log(LOG_DEBUG, _WORLD_R_MATERIALS_BUILD_TAG,
                   "Shader '%s' declares MAPLORN_DISPLACES — faces it shares with other materials stay unculled", key);
        m.displaces = 1;
    }
    return (int32_t)g_materials.count++;
}

namespace {

// Replaces a failed lookup with the default material, for tables whose entries must be drawable.
// Indices stay below 32, so the narrowing loses nothing.
int16_t _rmatb_or_default(int32_t m) { return (int16_t)(m < 0 ? (int32_t)g_materials.default_material : m); }

struct _rmatb_volume_ids_t {
    uint16_t ids[R_STATUS_VOLUMES_MAX];
    uint32_t count;
};

// Collects the ids of statuses that have a volume. Once 16 are held, further ones are dropped,
// which keeps the later writes to volumes within bounds.
void _rmatb_volume_visit(const registry_entry_t *entry, void *user)
{
    _rmatb_volume_ids_t *ids = (_rmatb_volume_ids_t *)user;
    const status_def_t *def = status_def_by_id((uint16_t)entry->index);
    if (def && def->has_volume && ids->count < R_STATUS_VOLUMES_MAX)
        ids->ids[ids->count++] = (uint16_t)entry->index;
}

} // namespace

bool r_materials_build(void)
{
    // Frees the tables of an earlier build and forgets its failures, so shaders that failed before
    // are tried again.
    r_materials_destroy();
    const char *defaults[3] = {blocks_phase_shader_default(0), blocks_phase_shader_default(1),
                               blocks_phase_shader_default(2)};
    // Made first after the reset, so it takes index 0, the same index r_block_material gives for
    // an entry out of range.
    int32_t solid = r_material_get(defaults[0], 0, 0);
    if (solid < 0)
        return false;
    g_materials.default_material = (uint32_t)solid;
    // The results are ignored on purpose: these claim their slots before content shaders can fill
    // the table, and a failure here ends in the default material when a block asks for it.
    r_material_get(defaults[0], 0, 1);
    r_material_get(defaults[1], 1, 1);
    r_material_get(defaults[2], 2, 1);

    const r_model_tables_t &t = g_model_tables;
    // Block ids are 16 bits wide, so entries past 65536 could not be addressed.
    uint32_t blocks = t.block_count > 65536 ? 65536 : t.block_count;
    if (blocks) {
        g_materials.block = (uint16_t *)mem_calloc_q((size_t)blocks * 3, sizeof(uint16_t));
        g_materials.far_block = (uint16_t *)mem_calloc_q((size_t)blocks * 3, sizeof(uint16_t));
        // A failed allocation leaves the tables made so far in g_materials, where
        // r_materials_destroy frees them.
        if (!g_materials.block || !g_materials.far_block)
            return false;
        g_materials.block_ids = blocks;
        for (uint32_t id = 0; id < blocks; id++) {
            const block_def_t *def = blocks_def_by_id((uint16_t)id);
            for (uint8_t p = 0; p < 3; p++) {
                // An id without a definition still gets entries: the translucent default for
                // liquid, the opaque one for solid and gas.
                int32_t variant = def ? r_phase_variant(p, def->transparency[p]) : (p == 1 ? 1 : 0);
                const block_state_visual_t *visual = def ? blocks_def_state_visual(def, p) : nullptr;
                const char *key = visual && visual->shader ? visual->shader : defaults[p];
                int16_t m = _rmatb_or_default(r_material_get(key, p, variant));
                // Three entries per block, by phase: block 5 as gas is entry 5 * 3 + 2 = 17.
                g_materials.block[id * 3 + p] = m;
                // Displacement is flagged on the whole block even if just one phase has it. The
                // far map takes the phase's default shader instead, in the variant of the material
                // actually chosen, which may differ from the one requested after a fallback.
                if (g_materials.materials[m].displaces) {
                    t.blocks[id].displaces = 1;
                    g_materials.far_block[id * 3 + p] =
                        _rmatb_or_default(r_material_get(defaults[p], p, g_materials.materials[m].variant));
                } else {
                    g_materials.far_block[id * 3 + p] = m;
                }
            }
        }
    }

    if (t.item_count) {
        uint32_t items = t.item_count > 65536 ? 65536 : t.item_count;
        g_materials.item = (int16_t *)mem_calloc_q(items, sizeof(int16_t));
        g_materials.item_empty = (uint8_t *)mem_calloc_q(items, 1);
        if (!g_materials.item || !g_materials.item_empty)
            return false;
        g_materials.item_ids = items;
        for (uint32_t id = 0; id < items; id++) {
            const item_def_t *def = items_def_by_id((uint16_t)id);
            // Set before the definition is checked, so an unused id also holds a valid material.
            g_materials.item[id] = (int16_t)g_materials.default_material;
            if (!def)
                continue;
            if (def->shader)
                g_materials.item[id] = _rmatb_or_default(r_material_get(def->shader, 0, 0));
            uint16_t block = 0;
            if (def->block && blocks_id_find(def->block, &block))
                g_materials.item_empty[id] = r_block_model_empty(block) ? 1 : 0;
        }
    }

    if (blocks) {
        g_materials.fire = (int16_t *)mem_calloc_q(blocks, sizeof(int16_t));
        g_materials.gas_fire = (int16_t *)mem_calloc_q(blocks, sizeof(int16_t));
        if (!g_materials.fire || !g_materials.gas_fire)
            return false;
        g_materials.fire_ids = blocks;
        for (uint32_t id = 0; id < blocks; id++) {
            const block_def_t *def = blocks_def_by_id((uint16_t)id);
            // Kept at -1 rather than the default material, so that a block without a fire shader,
            // or with a failed one, reads as having none. Fires use the translucent gas variant.
            g_materials.fire[id] = (int16_t)(def && def->fire.shader ? r_material_get(def->fire.shader, 2, 1) : -1);
            g_materials.gas_fire[id] =
                (int16_t)(def && def->fire.gas_shader ? r_material_get(def->fire.gas_shader, 2, 1) : -1);
        }
    }

    _rmatb_volume_ids_t ids = {};
    if (registry_t *statuses = statuses_registry_get())
        registry_iterate(statuses, _rmatb_volume_visit, &ids);
    g_materials.volume_count = 0;
    for (uint32_t i = 0; i < ids.count; i++) {
        const status_def_t *def = status_def_by_id(ids.ids[i]);
        if (!def)
            continue;
        r_status_volume_t &v = g_materials.volumes[g_materials.volume_count++];
        v.status = ids.ids[i];
        v.shader = (int16_t)(def->volume_shader ? r_material_get(def->volume_shader, 2, 1) : -1);
        v.gas_shader = (int16_t)(def->volume_gas_shader ? r_material_get(def->volume_gas_shader, 2, 1) : -1);
    }
    logger_log(LOG_INFO, _WORLD_R_MATERIALS_BUILD_TAG, "Built %u render material(s)", g_materials.count);
    return true;
}

void r_materials_destroy(void)
{
    // Pipelines go before the reset below, which wipes the handles and the count needed to find
    // them.
    if (s_rmatb_vk && s_rmatb_vk->device) {
        for (uint32_t i = 0; i < g_materials.count; i++)
            if (g_materials.materials[i].pipeline)
                vkDestroyPipeline(s_rmatb_vk->device, g_materials.materials[i].pipeline, nullptr);
    }
    mem_free_q(g_materials.block);
    mem_free_q(g_materials.far_block);
    mem_free_q(g_materials.item);
    mem_free_q(g_materials.item_empty);
    mem_free_q(g_materials.fire);
    mem_free_q(g_materials.gas_fire);
    g_materials = {};
    s_rmatb_vk = nullptr;
    s_rmatb_failed.clear();
}

VkPipeline_T *r_opaque_pipeline(void)
{
    // The count is tested first because index 0 is also what default_material holds while nothing
    // is built.
    return g_materials.count ? g_materials.materials[g_materials.default_material].pipeline : nullptr;
}
