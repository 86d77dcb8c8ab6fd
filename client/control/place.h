// Placement: what the player holds goes into the world on the secondary
// click (a whole, shaped or modeled block, or a layer of matter) and with
// "place_item" (poured matter, an item laid on a block, stacked onto an
// aimed item or thrown along the view), plus hand selection and picking the
// aimed block into the hand. Block and layer placements are predicted: the
// request goes out first, then the same edit is made on the client's chunk
// store under its edit lock, published and remeshed in the same frame; the
// server's cell update and USE_FAILED settle it. Main thread, from the
// renderer's update hook after use resolution.
#pragma once

#include <cstddef>
#include <cstdint>

#include "world/block_edit.h"
#include "world/placement.h"

struct client_network_t;
struct lookat_block_event_t;

#define R_PLACE_REACH 11.5f
#define R_ITEM_PLACE_REPEAT_MS 200u
// Built-in action slots placement reads.
#define R_INPUT_SELECT_LEFTHAND 13u
#define R_INPUT_SELECT_RIGHTHAND 14u
#define R_INPUT_PLACE_ITEM 15u
// Longest slot name an item placement carries.
#define R_SLOT_NAME_MAX 31u

// Every frame; active: game screen, no menu mode, mouse captured.
void r_block_place_try(client_network_t *net, uint8_t active);
void r_item_place_try(client_network_t *net, uint8_t active);
// Fills the placement request from the camera and the target and plans the
// placement of block with shape. The caller holds the store's edit lock.
bool r_place_plan(chunk_store_t *store, uint16_t block, uint8_t shape, const lookat_block_event_t *target,
                  placement_plan_t *out);
// 0 for a modeled block that takes no shapes, else shape.
uint8_t r_place_shape_effective(const block_def_t *def, uint8_t shape);
// Drops the named slot's stack (count 0: all of it) where the crosshair aims.
// False without a game screen, for an empty slot or a slot name longer than
// R_SLOT_NAME_MAX. Any thread (Lua calls it from console sessions).
bool renderer_item_drop(const char *slot, uint32_t count);
// The item key of what is aimed at, and the aimed cell's shape (0 for a
// layered cell). False when nothing aimed has an item.
bool renderer_pick_target(char *key, size_t size, uint8_t *out_shape);
// Every frame on the game screen: a new press of select_lefthand or
// select_righthand selects that hand.
void r_hand_select_poll(void);
uint8_t renderer_selected_hand(void);
uint8_t renderer_mouse_captured(void);

// Units of the item held over all inventory slots; 64 bits, as 128 slots of
// u32 counts can pass 32.
uint64_t r_place_inventory_sum(client_network_t *net, const char *key);
// Ambient temperature (K) and pressure (Pa) at a cell of the client's world.
void r_place_ambient(chunk_store_t *store, int32_t x, int32_t y, int32_t z, float *temperature, float *pressure);
// The clock of the place-item repeat (NULL restores the monotonic one).
void r_place_clock_set(uint64_t (*now_ms)(void));
// Forgets the place-item repeat and the hand-select states.
void r_place_reset(void);

// Internal, exposed for the ghost and for tests. _layer_place_send sends and
// predicts one layer at target (lock held); true when the cell changed.
bool _layer_place_send(client_network_t *net, chunk_store_t *store, uint16_t block, const block_edit_target_t *target);
// Places the item by key (slot NULL: the selected hand) onto the aimed item,
// the aimed block face or along the view; count 0 sends the whole stack.
bool _item_place_aimed(client_network_t *net, const char *key, const char *slot, uint32_t count,
                       int32_t event_value);
// The same from a given eye, unit view direction and yaw (radians); safe off
// the main thread.
bool _item_place_aimed_from(client_network_t *net, const char *key, const char *slot, uint32_t count,
                            int32_t event_value, const float eye[3], const float dir[3], float yaw);
