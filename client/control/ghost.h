// Placement ghost: each frame, what the secondary click would place and where
// (a turned block model, a shaped block or a layer in its slot), read by Lua
// as the placement preview and drawn see-through in the renderer's translucent
// pass. Its mesh is rebuilt only when what it shows changes; without a mesh it
// falls back to a pale cell outline. Main thread.
#pragma once

#include <volk.h>

#include <cstdint>

struct client_network_t;
struct model_baked_t;
struct vk_allocation_t;

enum {
    R_GHOST_MODE_MODEL = 0,
    R_GHOST_MODE_SHAPED = 1,
    R_GHOST_MODE_LAYER = 2,
};

// What a mesh was built for.
struct r_ghost_key_t {
    uint8_t mode;
    uint16_t block;
    uint8_t slot;
    uint8_t orientation;
    uint8_t snap;
    uint8_t shape;
};

struct r_ghost_t {
    uint8_t shown; // recomputed every frame
    uint8_t mode;
    int32_t x, y, z;
    uint16_t block;
    uint8_t orientation; // without the snap bit
    uint8_t snap;
    uint8_t shape;
    uint8_t slot; // layer mode: 1..16
    // The uploaded mesh.
    uint8_t has_mesh;
    r_ghost_key_t key;
    const model_baked_t *source;
    VkBuffer vertex_buffer;
    vk_allocation_t *vertex_allocation;
    VkBuffer index_buffer;
    vk_allocation_t *index_allocation;
    uint32_t index_count;
};

struct renderer_placement_preview_t {
    int32_t x, y, z;
    uint16_t block;
    uint8_t orientation;
    uint8_t snap;
    uint8_t whole_model; // the ghost shows the block's own model
};

// Camera data the ghost pushes: the frame's view-projection and the cell's
// position relative to the eye.
struct r_ghost_push_t {
    float view_projection[16];
    float cell[4];
};

extern r_ghost_t g_ghost;

// Every frame, before r_item_place_try.
void r_ghost_update(client_network_t *net, uint8_t active);
// In the translucent pass; eye is the camera position the push block is
// relative to.
void r_ghost_draw(VkCommandBuffer cmd, const r_ghost_push_t *camera, const double eye[3], const void *frame_uniforms,
                  float line_width);
// Frees the mesh and clears the state.
void r_ghost_destroy(void);
bool renderer_placement_preview_get(renderer_placement_preview_t *out);

// A copy of src with every face's texture layer replaced by layer; with a
// slab (bottom, top) every corner height y becomes y * (top - bottom) +
// bottom. The caller frees the copy with model_baked_free. False for an empty
// source or without memory.
bool r_ghost_model_retexture(const model_baked_t *src, uint32_t layer, const float *slab, model_baked_t *out);
// The slab (bottom, top) of a layer slot 1..16.
void r_ghost_slab(uint8_t slot, float out[2]);
// The texture layer a block's ghost is retextured with: the model's own
// texture, else its first face's.
uint32_t r_ghost_texture_layer(const model_baked_t *model);

// Renderer services the ghost draws with.
bool r_model_mesh_upload(const model_baked_t *model, uint8_t turn, float scale, const float offset[3],
                         VkBuffer *out_vertex, vk_allocation_t **out_vertex_allocation, VkBuffer *out_index,
                         vk_allocation_t **out_index_allocation, uint32_t *out_index_count);
void r_defer_free_pair(VkBuffer vertex, vk_allocation_t *vertex_allocation, VkBuffer index,
                       vk_allocation_t *index_allocation);
void r_selection_box_draw(VkCommandBuffer cmd, const void *frame_uniforms, const double cell[3], float inset,
                          const float extent[3], const float rgba[4], float line_width);
