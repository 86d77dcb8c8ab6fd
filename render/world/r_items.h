// Items lying in the world and the other players, drawn at the end of the
// opaque scene pass with the block pipelines: each item with the mesh of its
// baked item model, scaled by how full its stack is and resting against the
// face it lies on (meshes built on first use per item, orientation and fill
// step, kept for the render session), each player as the session's shared
// box. Device calls go through the scene ops (r_passes.h), so tests record
// them in memory. Main thread only.
#pragma once

#include <volk.h>

#include <cstdint>

struct client_network_t;
struct client_item_t;
struct model_baked_t;
struct vk_allocation_t;
struct r_remotes_list_t;

// Advances the network's item animation and refreshes the copy of the items
// when the network's item revision moved.
void r_items_update(client_network_t *net, float dt);
// The copy's items; push is the scene pass's 128-byte block push block
// (flags at byte 76). Expects the opaque block pipeline bound and leaves it
// bound.
void r_items_draw(VkCommandBuffer cmd, const void *push);
// The same for a given list of items (the copy, or a test's).
void r_items_draw_records(VkCommandBuffer cmd, const void *push, const client_item_t *items, uint32_t count);
// Frees every cached mesh, the item entries, the copy and the visible list
// (render session end).
void r_item_meshes_destroy(void);
// Meshes cached for an item so far.
uint32_t r_item_mesh_count(uint16_t item);

// What builds an item mesh; r_model_mesh_upload unless a test swaps it (NULL
// restores it).
typedef bool (*r_item_mesh_build_fn)(const model_baked_t *model, uint8_t turn, float scale, const float offset[3],
                                     VkBuffer *out_vertex, vk_allocation_t **out_vertex_allocation,
                                     VkBuffer *out_index, vk_allocation_t **out_index_allocation,
                                     uint32_t *out_index_count);
void r_items_mesh_build_set(r_item_mesh_build_fn build);

// Refreshes and eases the remote players from the network's list.
void r_remotes_update(client_network_t *net, float dt);
// The remote players shown in the camera's dimension.
uint32_t r_remotes_shown(void);
// Each remote player of the camera's dimension as the session's box; the
// same push block and pipeline rules as the items.
void r_remotes_draw(VkCommandBuffer cmd, const void *push);
// The list (for the shadows and tests); freed at session end.
r_remotes_list_t *r_remotes_list_get(void);
void r_remotes_destroy(void);
