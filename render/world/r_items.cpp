// Items and remote players: see r_items.h.
#include "render/world/r_items.h"

#include <cstring>

#include "client/control/ghost.h"
#include "client/session/client_players.h"
#include "client/world/items_mirror.h"
#include "content/items.h"
#include "engine/platform.h"
#include "render/mesh/model_tables.h"
#include "render/world/r_chunks.h"
#include "render/world/r_cull.h"
#include "render/world/r_frame.h"
#include "render/world/r_items_place.h"
#include "render/world/r_materials.h"
#include "render/world/r_passes.h"
#include "render/world/r_pipeline.h"
#include "render/world/r_remotes_list.h"
#include "render/world/r_session.h"
#include "render/world/r_shadow.h"
#include "render/world/renderer.h"

// Items within this squared distance of the camera are drawn (256 blocks).
#define _R_ITEMS_DRAW_DISTANCE_SQ 65536.0

// Draws items lying in the world and remote players into the scene pass. An update call refreshes
// a private copy of the network's items; drawing filters it by dimension, distance, view and
// emptiness, then walks the survivors once per material so that pipeline changes stay few. Meshes
// come from a cache filled on first use, with scale and offset already built in, so a draw only
// adds a camera-relative translation to the push block. Items and players share one static state,
// but each half has its own destroy call.
struct r_item_mesh_t {
    uint16_t key; // orientation * 32 + fill step
    VkBuffer vertex_buffer;
    vk_allocation_t *vertex_allocation;
    VkBuffer index_buffer;
    vk_allocation_t *index_allocation;
    uint32_t index_count;
};

// At most one of box_computed and no_model is set; with both zero the model has not been looked at
// yet. box holds usable values only once box_computed is set.
struct r_item_entry_t {
    r_item_mesh_t *meshes;
    uint32_t mesh_count, mesh_capacity;
    float box[6];
    uint8_t box_computed, no_model;
};

// Indexed by item id in entries; visible holds indices into whichever record list is being drawn,
// so its contents mean nothing after that draw. The arrays grow on demand and are kept between
// frames.
static struct {
    r_item_entry_t *entries;
    uint32_t entry_count;
    client_item_t *copy;
    uint32_t copy_capacity, copy_count, copy_generation;
    uint32_t *visible;
    uint32_t visible_capacity;
    r_item_mesh_build_fn build;
    r_remotes_list_t remotes;
} s_ritems;

void r_items_mesh_build_set(r_item_mesh_build_fn build)
{
    s_ritems.build = build;
}

static r_item_mesh_build_fn _ritems_build(void)
{
    return s_ritems.build ? s_ritems.build : r_model_mesh_upload;
}

void r_items_update(client_network_t *net, float dt)
{
    // Without a network the last copy stays in place, and r_items_draw goes on drawing it.
    if (!net)
        return;
    client_network_items_animate(net, dt);
    s_ritems.copy_count = client_network_items_snapshot(net, &s_ritems.copy, &s_ritems.copy_capacity,
                                                        &s_ritems.copy_generation, s_ritems.copy_count);
}

// The entry of an item with its model box, or NULL when the item has no
// drawable model (remembered) or the entries cannot be had.
static r_item_entry_t *_ritems_entry(uint16_t item)
{
    if (!g_model_tables.items || item >= g_model_tables.item_count)
        return nullptr;
    // Allocated once, on the first item asked for, and sized to the model table of that moment.
    // Zeroed memory is the valid starting state of an entry: no meshes, nothing computed.
    if (!s_ritems.entries) {
        s_ritems.entries = (r_item_entry_t *)mem_calloc(g_model_tables.item_count, sizeof(r_item_entry_t));
        if (!s_ritems.entries)
            return nullptr;
        s_ritems.entry_count = g_model_tables.item_count;
    }
    // Needed besides the check above, since entry_count stays fixed at allocation while the
    // table's own count is read afresh each time.
    if (item >= s_ritems.entry_count)
        return nullptr;
    r_item_entry_t *e = &s_ritems.entries[item];
    if (!e->box_computed && !e->no_model) {
        if (r_item_model_box(&g_model_tables.items[item], e->box))
            e->box_computed = 1;
        else
            e->no_model = 1;
    }
    return e->no_model ? nullptr : e;
}

static uint32_t _ritems_step(uint16_t item, uint32_t count)
{
    const item_def_t *def = items_def_by_id(item);
    // An item without a definition is treated as having a stack size of 1.
    return r_item_fill_step(def ? def->components.stack_size : 1, count);
}

// The mesh of (orientation, step), built and cached on first use; NULL when
// it cannot be built (tried again next time).
static const r_item_mesh_t *_ritems_mesh(r_item_entry_t *e, uint16_t item, uint8_t orientation, uint32_t step,
                                         const float offset[3], float scale)
{
    // Orientation 2 with step 5 gives 69. Keys stay distinct only while step is below 32; a larger
    // step would run into the next orientation's keys.
    uint16_t key = (uint16_t)(orientation * 32u + step);
    for (uint32_t i = 0; i < e->mesh_count; i++)
        if (e->meshes[i].key == key)
            return &e->meshes[i];
    // Capacity goes 4, 8, 16 and so on. Growing may move the array, so a mesh pointer returned
    // earlier for this item must not be held across another call.
    if (e->mesh_count == e->mesh_capacity) {
        uint32_t capacity = e->mesh_capacity ? e->mesh_capacity * 2 : 4;
        auto *grown = (r_item_mesh_t *)mem_realloc(e->meshes, (size_t)capacity * sizeof(r_item_mesh_t));
        if (!grown)
            return nullptr;
        e->meshes = grown;
        e->mesh_capacity = capacity;
    }
    r_item_mesh_t m = {};
    m.key = key;
    // Built into a local first and counted only on success, so a failed build leaves no
    // half-filled slot for the search above to find.
    if (!_ritems_build()(&g_model_tables.items[item], orientation, scale, offset, &m.vertex_buffer,
                         &m.vertex_allocation, &m.index_buffer, &m.index_allocation, &m.index_count))
        return nullptr;
    e->meshes[e->mesh_count] = m;
    return &e->meshes[e->mesh_count++];
}

static void _ritems_camera(double out[3])
{
    out[0] = g_renderer.camera.x;
    out[1] = g_renderer.camera.y;
    out[2] = g_renderer.camera.z;
}

static bool _ritems_visible(const client_item_t &it, const double camera[3], const r_frustum_t *frustum)
{
    if (it.dimension != g_renderer.player.dimension)
        return false;
    // Measured to a point half a block above the item's position, the same centre the frustum test
    // uses with its radius of 1. An item 256 blocks away exactly is still drawn.
    double dx = it.display_x - camera[0], dy = it.display_y + 0.5 - camera[1], dz = it.display_z - camera[2];
    if (dx * dx + dy * dy + dz * dz > _R_ITEMS_DRAW_DISTANCE_SQ)
        return false;
    if (frustum && r_frustum_sphere_out(frustum, (float)it.display_x, (float)(it.display_y + 0.5),
                                        (float)it.display_z, 1.0f))
        return false;
    return !(g_materials.item_empty && it.item < g_materials.item_ids && g_materials.item_empty[it.item]);
}

// Draws one item with the bound pipeline; false when it was skipped.
static bool _ritems_draw_one(void *cmd, void *layout, r_block_push_t *push, const client_item_t &it,
                             const double camera[3])
{
    r_item_entry_t *e = _ritems_entry(it.item);
    if (!e)
        return false;
    uint8_t o = r_item_orientation(it.orientation);
    uint32_t step = _ritems_step(it.item, it.count);
    float scale = r_item_fill_scale(step);
    float offset[3], lo[3], hi[3];
    // The offset follows from the item's box, orientation and scale, and the scale from the step.
    // That is why a cached mesh can be found by orientation and step alone.
    r_item_placed_frame(e->box, o, scale, offset, lo, hi);
    const r_item_mesh_t *m = _ritems_mesh(e, it.item, o, step, offset, scale);
    if (!m)
        return false;
    const double display[3] = {it.display_x, it.display_y, it.display_z};
    double origin[3];
    r_item_draw_origin(lo, hi, o, it.spot, it.moving != 0, display, origin);
    float translation[3];
    // Subtracted as double, then narrowed: an origin of 10000000.25 seen from 10000000 gives 0.25,
    // whereas a float of the origin would already have lost the quarter.
    for (int a = 0; a < 3; a++)
        translation[a] = (float)(origin[a] - camera[a]);
    // Overwrites 12 of the 16 caller bytes, 64 to 75. The flags at byte 76 must survive, as they
    // come from the scene pass.
    memcpy(push->caller, translation, sizeof translation);
    const r_scene_ops_t *ops = r_scene_ops_get();
    ops->buffers_bind(cmd, (void *)m->vertex_buffer, (void *)m->index_buffer);
    ops->push(cmd, layout, push, sizeof *push);
    r_near_ops_get()->draw_indexed(cmd, m->index_count, 0);
    return true;
}

void r_items_draw_records(VkCommandBuffer cmd, const void *push, const client_item_t *items, uint32_t count)
{
    if (!push || !items || count == 0 || g_materials.count == 0)
        return;
    // Sized for every record rather than for the visible ones, so the filter loop can append
    // without checking. If it cannot grow, nothing is drawn this time and the old list remains
    // valid.
    if (count > s_ritems.visible_capacity) {
        auto *grown = (uint32_t *)mem_realloc(s_ritems.visible, (size_t)count * sizeof(uint32_t));
        if (!grown)
            return;
        s_ritems.visible = grown;
        s_ritems.visible_capacity = count;
    }
    double camera[3];
    _ritems_camera(camera);
    const r_frustum_t *frustum = r_cull_frustum_get();
    uint32_t visible = 0;
    for (uint32_t i = 0; i < count; i++)
        if (_ritems_visible(items[i], camera, frustum))
            s_ritems.visible[visible++] = i;
    if (visible == 0)
        return;

    r_block_push_t block;
    // Works on a copy because each draw rewrites the translation, and the caller's block is const.
    memcpy(&block, push, sizeof block);
    void *layout = (void *)r_block_pipeline_layout_get();
    const r_scene_ops_t *ops = r_scene_ops_get();
    void *opaque = (void *)r_opaque_pipeline();
    // Relies on the caller having bound the opaque pipeline; otherwise the first matching item
    // could be drawn with the wrong one.
    void *bound = opaque;
    for (uint32_t m = 0; m < g_materials.count && m < R_MATERIALS_MAX; m++) {
        const render_material_t &mat = g_materials.materials[m];
        // Items whose material has another variant or no pipeline are not drawn at all, since no
        // later pass of this loop picks them up.
        if (mat.variant != 0 || !mat.pipeline)
            continue;
        for (uint32_t v = 0; v < visible; v++) {
            const client_item_t &it = items[s_ritems.visible[v]];
            if (r_item_material(it.item) != m)
                continue;
            // Bound only when an item needs it, so materials without visible items cost no
            // pipeline change.
            if (bound != (void *)mat.pipeline) {
                ops->pipeline_bind((void *)cmd, (void *)mat.pipeline);
                bound = (void *)mat.pipeline;
            }
            _ritems_draw_one((void *)cmd, layout, &block, it, camera);
        }
    }
    // Puts the opaque pipeline back for whatever is drawn next in the pass.
    if (bound != opaque && opaque)
        ops->pipeline_bind((void *)cmd, opaque);
}

void r_items_draw(VkCommandBuffer cmd, const void *push)
{
    r_items_draw_records(cmd, push, s_ritems.copy, s_ritems.copy_count);
}

uint32_t r_item_mesh_count(uint16_t item)
{
    return s_ritems.entries && item < s_ritems.entry_count ? s_ritems.entries[item].mesh_count : 0;
}

void r_item_meshes_destroy(void)
{
    const r_scene_ops_t *ops = r_scene_ops_get();
    // The buffer handles live in the mesh arrays, so they are handed to the deferred free before
    // those arrays are released.
    for (uint32_t i = 0; s_ritems.entries && i < s_ritems.entry_count; i++) {
        r_item_entry_t &e = s_ritems.entries[i];
        for (uint32_t k = 0; k < e.mesh_count; k++) {
            ops->buffer_defer_free((void *)e.meshes[k].vertex_buffer, (void *)e.meshes[k].vertex_allocation);
            ops->buffer_defer_free((void *)e.meshes[k].index_buffer, (void *)e.meshes[k].index_allocation);
        }
        mem_free(e.meshes);
    }
    mem_free(s_ritems.entries);
    if (s_ritems.copy)
        client_items_free(s_ritems.copy, s_ritems.copy_count);
    mem_free(s_ritems.visible);
    r_item_mesh_build_fn build = s_ritems.build;
    // Carried over the reset: clearing the remotes here would lose the list's memory before
    // r_remotes_destroy can free it, and a swapped-in build function has to outlast the session.
    r_remotes_list_t remotes = s_ritems.remotes;
    s_ritems = {};
    s_ritems.build = build;
    s_ritems.remotes = remotes;
}

// Takes the same box, orientation and fill scale as drawing does, so the result fits the drawn
// size, but it needs no mesh to be built. On false the outputs are left untouched.
bool renderer_item_world_aabb_get(uint16_t item, uint8_t orientation, uint32_t count, int32_t x, int32_t y, int32_t z,
                                  float ox, float oy, float oz, float out_min[3], float out_max[3])
{
    if (!g_renderer.session_running.load() || !out_min || !out_max)
        return false;
    r_item_entry_t *e = _ritems_entry(item);
    if (!e)
        return false;
    uint8_t o = r_item_orientation(orientation);
    float offset[3], lo[3], hi[3];
    r_item_placed_frame(e->box, o, r_item_fill_scale(_ritems_step(item, count)), offset, lo, hi);
    const int32_t cell[3] = {x, y, z};
    const float in_cell[3] = {ox, oy, oz};
    r_item_world_box(lo, hi, o, cell, in_cell, out_min, out_max);
    return true;
}

// ---- Remote players ----

r_remotes_list_t *r_remotes_list_get(void)
{
    return &s_ritems.remotes;
}

// Writes only players of the camera's dimension, packed from index 0, and stops at max. The return
// value tells how many rows of out are filled.
uint32_t r_remotes_shadow_positions(double (*out)[3], uint32_t max)
{
    uint32_t n = 0;
    const r_remotes_list_t &list = s_ritems.remotes;
    for (uint32_t i = 0; i < list.count && n < max; i++) {
        const r_remote_t &r = list.entries[i];
        if (r.dimension != g_renderer.player.dimension)
            continue;
        out[n][0] = r.x, out[n][1] = r.y, out[n][2] = r.z;
        n++;
    }
    return n;
}

uint32_t r_remotes_shown(void)
{
    return r_remotes_list_count_in(&s_ritems.remotes, g_renderer.player.dimension);
}

void r_remotes_update(client_network_t *net, float dt)
{
    client_player_t *players = nullptr;
    // With no network the list is updated with zero players instead of being skipped. The fetched
    // array belongs to this function and is freed once the list has been updated from it.
    uint32_t count = net ? client_network_players_get(net, &players) : 0;
    r_remotes_list_update(&s_ritems.remotes, players, count, dt);
    mem_free(players);
}

void r_remotes_draw(VkCommandBuffer cmd, const void *push)
{
    const r_remote_box_t *box = r_remote_box_get();
    if (!push || !box || box->index_count == 0)
        return;
    r_block_push_t block;
    memcpy(&block, push, sizeof block);
    double camera[3];
    _ritems_camera(camera);
    void *layout = (void *)r_block_pipeline_layout_get();
    const r_scene_ops_t *ops = r_scene_ops_get();
    for (uint32_t i = 0; i < s_ritems.remotes.count; i++) {
        const r_remote_t &r = s_ritems.remotes.entries[i];
        if (r.dimension != g_renderer.player.dimension)
            continue;
        // Shifted back by 0.3 on x and z but not on y: a player at x 10 seen from x 8 gets 1.7.
        const float translation[3] = {(float)(r.x - 0.3 - camera[0]), (float)(r.y - camera[1]),
                                      (float)(r.z - 0.3 - camera[2])};
        memcpy(block.caller, translation, sizeof translation);
        // One block serves all players. Just the translation changes between pushes, so lighting
        // and flags carry over from the caller.
        ops->push((void *)cmd, layout, &block, sizeof block);
        ops->buffers_bind((void *)cmd, box->vertex_buffer, box->index_buffer);
        r_near_ops_get()->draw_indexed((void *)cmd, box->index_count, 0);
    }
}

void r_remotes_destroy(void)
{
    r_remotes_list_free(&s_ritems.remotes);
}
