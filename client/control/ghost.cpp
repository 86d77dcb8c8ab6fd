// Placement ghost: see ghost.h.
#include "client/control/ghost.h"

#include <cmath>
#include <cstring>

#include "client/control/lookat.h"
#include "client/control/place.h"
#include "client/control/player_control.h"
#include "client/control/use.h"
#include "client/control/use_services.h"
#include "client/session/client_network.h"
#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "content/items.h"
#include "content/shapes.h"
#include "engine/config.h"
#include "engine/platform.h"
#include "engine/orient.h"
#include "render/mesh/model_bake.h"
#include "render/world/renderer.h"
#include "world/chunk.h"
#include "world/chunk_cells.h"

// Works out where the held block would go and draws a preview of it there. r_ghost_update combines
// the held item, the block looked at and the chunk store into a cell, a mode and an orientation in
// g_ghost. r_ghost_draw reads that state and keeps one mesh, which it rebuilds when the block, its
// form or its source model changes; when no mesh can be had it draws an outline of the cell
// instead. renderer_placement_preview_get hands the same state to other code. r_ghost_destroy
// releases the mesh and clears everything.
#define _GHOST_KEY "graphics.placement_ghost"
#define _SLOT_HEIGHT 0.0625f

r_ghost_t g_ghost;

void r_ghost_update(client_network_t *net, uint8_t active)
{
    // Hidden first, so every early return below leaves no ghost. The mesh is kept and can be
    // reused once the ghost is back.
    g_ghost.shown = 0;
    if (!active || !net || !config_bool_get(_GHOST_KEY) || r_use_secondary_claims())
        return;
    char key[128];
    r_held_item_get(net, key, sizeof key, nullptr);
    if (!key[0])
        return;
    const item_def_t *item = items_def_get(key);
    const char *material = item ? items_def_material(item) : nullptr;
    // Each lookup runs only if the one before it succeeded, and id 0 counts as no block, so an
    // item without a placeable material shows nothing.
    uint16_t block = material ? blocks_id_get(material) : 0;
    const block_def_t *def = block ? blocks_def_by_id(block) : nullptr;
    lookat_block_event_t target;
    if (!def || !lookat_current_get(&target))
        return;
    client_store_ref_t *ref = client_network_store_acquire(net);
    chunk_store_t *store = ref ? ref->store : nullptr;
    // A reference can come without a store and must be released all the same.
    if (!store) {
        if (ref)
            client_store_ref_release(ref);
        return;
    }
    uint8_t shape = r_place_shape_effective(def, renderer_build_shape_get());
    // Held across all reads of the store below, so that the target and the cell's contents belong
    // to the same state. Both branches fall through to the unlock.
    chunk_store_edit_lock(store);
    // Modeled and shaped blocks take a whole placement plan; the others are placed as a layer in a
    // slot of the cell. If the plan fails, shown stays 0 and the remaining fields keep their old
    // values.
    if (def->kind == BLOCK_KIND_MODELED || shape) {
        placement_plan_t plan;
        if (r_place_plan(store, block, shape, &target, &plan)) {
            g_ghost.shown = 1;
            g_ghost.mode = shape ? R_GHOST_MODE_SHAPED : R_GHOST_MODE_MODEL;
            g_ghost.x = plan.x, g_ghost.y = plan.y, g_ghost.z = plan.z;
            // The plan packs the snap flag into the orientation. It is split off here because the
            // mesh code takes the orientation as a plain turn.
            g_ghost.orientation = plan.orientation & (uint8_t)~PLACEMENT_SNAP;
            g_ghost.snap = (plan.orientation & PLACEMENT_SNAP) ? 1 : 0;
            g_ghost.shape = shape;
            g_ghost.block = block;
            g_ghost.slot = 0;
        }
    } else {
        block_edit_target_t at = block_edit_place_resolve(store, target.x, target.y, target.z, (uint8_t)target.face,
                                                          g_renderer.empty_block, false);
        uint8_t code = at.orientation;
        // A cell that already holds something dictates the orientation, so the new layer lines up
        // with it. The code sits in bits 24 to 28 of the cell value: 0x23000000 gives 0x23 & 0x1f
        // = 3.
        if (!block_edit_cell_free(store, at.x, at.y, at.z, g_renderer.empty_block))
            code = (uint8_t)((chunk_store_block_get(store, at.x, at.y, at.z) >> 24) & 0x1f);
        g_ghost.mode = R_GHOST_MODE_LAYER;
        g_ghost.x = at.x, g_ghost.y = at.y, g_ghost.z = at.z;
        g_ghost.orientation = orient_from_strata(code);
        g_ghost.snap = 0;
        g_ghost.shape = 0;
        g_ghost.block = block;
        g_ghost.slot = at.slot;
        // Slot 0 means the target offers no slot for a layer, so the ghost stays hidden.
        g_ghost.shown = at.slot != 0;
    }
    chunk_store_edit_unlock(store);
    client_store_ref_release(ref);
}

// Returns false and leaves out unwritten while no ghost is shown. Shaped and layer ghosts both
// report whole_model as 0.
bool renderer_placement_preview_get(renderer_placement_preview_t *out)
{
    if (!g_ghost.shown || !out)
        return false;
    out->x = g_ghost.x, out->y = g_ghost.y, out->z = g_ghost.z;
    out->block = g_ghost.block;
    out->orientation = g_ghost.orientation;
    out->snap = g_ghost.snap;
    out->whole_model = g_ghost.mode == R_GHOST_MODE_MODEL ? 1 : 0;
    return true;
}

void r_ghost_slab(uint8_t slot, float out[2])
{
    out[0] = (float)(slot ? slot - 1 : 0) * _SLOT_HEIGHT;
    out[1] = (float)slot * _SLOT_HEIGHT;
}

// A non-zero solid_layer wins, then the layer of the first quad; 0 when the model is null or has
// neither.
uint32_t r_ghost_texture_layer(const model_baked_t *model)
{
    if (!model)
        return 0;
    if (model->solid_layer)
        return model->solid_layer;
    return model->quad_count ? model->quads[0].layer : 0;
}

// Makes a copy of src with its own quads, all showing the given layer, and squeezes it into the
// slab if there is one. The caller frees the copy. out is zeroed before src is checked, so a
// failed call leaves no pointers in it.
bool r_ghost_model_retexture(const model_baked_t *src, uint32_t layer, const float *slab, model_baked_t *out)
{
    if (!out)
        return false;
    memset(out, 0, sizeof *out);
    if (!src || !src->quads || !src->quad_count)
        return false;
    model_quad_t *quads = (model_quad_t *)mem_alloc_q(sizeof(model_quad_t) * src->quad_count);
    if (!quads)
        return false;
    memcpy(quads, src->quads, sizeof(model_quad_t) * src->quad_count);
    *out = *src;
    // Must follow the struct copy, which has just put the source's quad pointer into out; freeing
    // the copy would otherwise free the source's quads.
    out->quads = quads;
    out->wall = out->ceiling = nullptr; // the copy owns no alternates
    for (uint32_t i = 0; i < src->quad_count; i++) {
        quads[i].layer = layer;
        // Maps heights 0 to 1 onto the slab. For slot 3, which spans 0.125 to 0.1875, a corner at
        // 0.5 moves to 0.5 * 0.0625 + 0.125 = 0.15625.
        if (slab)
            for (int c = 0; c < 4; c++)
                quads[i].pos[c][1] = quads[i].pos[c][1] * (slab[1] - slab[0]) + slab[0];
    }
    // The bounds follow the corners, and a squeezed model no longer fills its cell.
    if (slab) {
        out->lowest_y = src->lowest_y * (slab[1] - slab[0]) + slab[0];
        out->highest_y = src->highest_y * (slab[1] - slab[0]) + slab[0];
        out->full_cube = 0;
    }
    return true;
}

// Writes the new handles straight into g_ghost, so the old mesh has to be released before the
// call. The retextured copy is needed only for the upload and is freed whether or not that worked.
static bool _upload_retextured(const model_baked_t *src, uint32_t layer, const float *slab, uint8_t turn,
                               const float offset[3])
{
    model_baked_t copy;
    if (!r_ghost_model_retexture(src, layer, slab, &copy))
        return false;
    bool ok = r_model_mesh_upload(&copy, turn, 1.0f, offset, &g_ghost.vertex_buffer, &g_ghost.vertex_allocation,
                                  &g_ghost.index_buffer, &g_ghost.index_allocation, &g_ghost.index_count);
    model_baked_free(&copy);
    return ok;
}

static void _mesh_release(void)
{
    // Freed through the deferred path, because command buffers already submitted may still read
    // these buffers.
    if (g_ghost.has_mesh)
        r_defer_free_pair(g_ghost.vertex_buffer, g_ghost.vertex_allocation, g_ghost.index_buffer,
                          g_ghost.index_allocation);
    g_ghost.has_mesh = 0;
    g_ghost.vertex_buffer = VK_NULL_HANDLE;
    g_ghost.index_buffer = VK_NULL_HANDLE;
    g_ghost.vertex_allocation = g_ghost.index_allocation = nullptr;
    g_ghost.index_count = 0;
    g_ghost.source = nullptr;
}

// Builds the mesh for the current key; false leaves no mesh.
static bool _mesh_build(const r_ghost_key_t *key, model_baked_t *model)
{
    // Comes first because the uploads below overwrite the handles in g_ghost, and the old buffers
    // could then no longer be freed.
    _mesh_release();
    const float zero[3] = {0, 0, 0};
    bool ok = false;
    if (key->mode == R_GHOST_MODE_MODEL) {
        uint8_t turn = 0;
        // May pick a different model for this orientation and sets the turn that goes with it.
        // This mode keeps the model's own textures, while the other two paint one layer over all
        // quads.
        model_baked_t *placed = r_placed_model(blocks_def_by_id(key->block), model, key->orientation, &turn);
        float offset[3] = {0, 0, 0};
        if (placed && key->snap)
            r_model_snap_shift(placed, turn, offset);
        ok = placed && r_model_mesh_upload(placed, turn, 1.0f, offset, &g_ghost.vertex_buffer,
                                           &g_ghost.vertex_allocation, &g_ghost.index_buffer,
                                           &g_ghost.index_allocation, &g_ghost.index_count);
    } else if (key->mode == R_GHOST_MODE_SHAPED) {
        // The geometry comes from the shape table and only the texture from the block's model. An
        // index outside the table gives null and makes the build fail.
        const model_baked_t *shaped = key->shape < g_renderer.shape_model_count && g_renderer.shape_models
                                          ? &g_renderer.shape_models[key->shape]
                                          : nullptr;
        float offset[3] = {0, 0, 0};
        if (key->snap)
            shapes_snap_shift(key->shape, key->orientation, offset);
        ok = shaped && _upload_retextured(shaped, r_ghost_texture_layer(model), nullptr, key->orientation, offset);
    } else {
        float slab[2];
        // A layer is the block's own model squeezed to the height of its slot.
        r_ghost_slab(key->slot, slab);
        ok = _upload_retextured(model, r_ghost_texture_layer(model), slab, key->orientation, zero);
    }
    // has_mesh is still 0 from the release, so the next draw that reaches the build tries again.
    if (!ok) {
        g_ghost.vertex_buffer = g_ghost.index_buffer = VK_NULL_HANDLE;
        g_ghost.vertex_allocation = g_ghost.index_allocation = nullptr;
        g_ghost.index_count = 0;
        return false;
    }
    g_ghost.has_mesh = 1;
    // Key and source are stored only after success; r_ghost_draw compares both to decide whether
    // this mesh still fits.
    g_ghost.key = *key;
    g_ghost.source = model;
    return true;
}

static void _outline_draw(VkCommandBuffer cmd, const void *frame_uniforms, float line_width)
{
    if (!cmd || !g_renderer.outline_pipeline)
        return;
    // The translucent pass left another pipeline bound.
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, (VkPipeline)g_renderer.outline_pipeline);
    // The box covers the whole cell, even when the ghost is a single layer.
    const double cell[3] = {(double)g_ghost.x, (double)g_ghost.y, (double)g_ghost.z};
    const float extent[3] = {1, 1, 1};
    const float rgba[4] = {0.62f, 0.88f, 1.0f, 0.6f};
    r_selection_box_draw(cmd, frame_uniforms, cell, 0.0025f, extent, rgba, line_width);
}

void r_ghost_draw(VkCommandBuffer cmd, const r_ghost_push_t *camera, const double eye[3], const void *frame_uniforms,
                  float line_width)
{
    if (!g_ghost.shown)
        return;
    uint16_t block = g_ghost.block;
    // Without a pipeline, a baked model for this block or a camera the mesh cannot be drawn, but
    // the outline still marks the cell.
    if (!g_renderer.ghost_pipeline || !g_renderer.block_models || block >= g_renderer.block_model_count ||
        !blocks_def_by_id(block) || !camera || !eye) {
        _outline_draw(cmd, frame_uniforms, line_width);
        return;
    }
    model_baked_t *model = &g_renderer.block_models[block];
    // The cell position is left out on purpose of reuse: it travels in the push constants, so a
    // ghost that only moves keeps its mesh.
    r_ghost_key_t key{g_ghost.mode, block, g_ghost.slot, g_ghost.orientation, g_ghost.snap, g_ghost.shape};
    // The source pointer is compared as well, since the same block id can point to another model
    // once the model table has been replaced.
    bool same = g_ghost.has_mesh && g_ghost.source == model && memcmp(&key, &g_ghost.key, sizeof key) == 0;
    if (!same && !_mesh_build(&key, model)) {
        _outline_draw(cmd, frame_uniforms, line_width);
        return;
    }
    r_ghost_push_t push = *camera;
    // Relative to the eye in double precision: far from the origin a float
    // world position loses the cell's fraction.
    push.cell[0] = (float)((double)g_ghost.x - eye[0]);
    // With a cell at 16777217 and the eye at 16777216.5 the double difference is 0.5; as floats
    // both would round to 16777216 and give 0.
    push.cell[1] = (float)((double)g_ghost.y - eye[1]);
    push.cell[2] = (float)((double)g_ghost.z - eye[2]);
    push.cell[3] = 1.0f;
    VkPipeline pipeline = (VkPipeline)g_renderer.ghost_pipeline;
    VkPipelineLayout layout = (VkPipelineLayout)g_renderer.ghost_layout;
    vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof push, &push);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &g_ghost.vertex_buffer, &offset);
    vkCmdBindIndexBuffer(cmd, g_ghost.index_buffer, 0, VK_INDEX_TYPE_UINT32);
    vkCmdDrawIndexed(cmd, g_ghost.index_count, 1, 0, 0, 0);
}

void r_ghost_destroy(void)
{
    // Before the memset, which wipes the handles needed for the release. The memset also clears
    // shown, so later draws do nothing until the next update.
    _mesh_release();
    memset(&g_ghost, 0, sizeof g_ghost);
}
