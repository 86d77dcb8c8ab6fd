// Items on the ground: piles of one item lying in a cell, the per-dimension
// list with its file "items.dat", placing, hanging and picking up, and the
// motion step that lets loose piles fall, float, slide and come to rest.
// Not for callers outside server/world, but for the entry points declared
// in world_service.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "content/item_state.h"
#include "server/world/ws_internal.h"

struct packet_item_place_t;
struct packet_item_use_t;
struct item_def_t;
struct ws_edit_cmd_t;
struct worldgen_item_spawns_t;

#define WS_CELL_PILES_MAX 8u
#define WS_ITEMS_VERSION 5u
#define WS_ITEMS_BATCH 128u
#define WS_ITEM_SPAWN_BYTES 1385u
#define WS_FLOW_MAX_AGE 60u
#define WS_SURFACE_MAX_AGE 41u
#define WS_PULL_MAX 64u
#define WS_NO_ROOM "base:actions.fail.no_room"

// One pile.
struct ws_item_t {
    uint32_t id;
    int32_t x, y, z;
    float ox, oy, oz;
    uint8_t face; // 1 or 255 loose, anything else glued
    uint8_t orientation;
    uint16_t item;
    uint32_t count;
    item_state_t state;
    float vx, vy, vz;
    float fx, fy, fz;
    uint8_t awake;
    uint8_t rest_steps;
    uint8_t send_steps;
    uint8_t moved;
    int32_t sent_x, sent_y, sent_z;
    float sent_ox, sent_oy, sent_oz;
    float sent_vx, sent_vy, sent_vz;
};

// A pile as scripts see it: no payload, the payload flag set instead.
struct ws_item_info_t {
    uint32_t id;
    int32_t x, y, z;
    float ox, oy, oz;
    uint8_t face, orientation;
    uint16_t item;
    uint32_t count;
    item_state_t state;
    float vx, vy, vz;
    float mass;
    uint8_t awake;
};

struct ws_flow_entry_t {
    uint64_t key;
    float fx, fz;
    uint32_t tick;
    uint8_t used;
};

struct ws_surface_t {
    int32_t x, y, z;
    float vx, vz;
    float load;
    uint32_t tick;
};

struct ws_items_index_t;

// Per dimension, hung off ws_dimension_t::items.
struct ws_items_dim_t {
    ws_item_t *piles;
    uint64_t count, capacity;
    // Piles by cell and by id; every add, move and removal keeps it in step.
    ws_items_index_t *index;
    uint8_t changed;
    // "items.dat" exists but could not be read: it is kept, never written.
    uint8_t kept;
    // The last write failed; the next periodic save writes again.
    std::atomic<uint8_t> write_failed;
    uint32_t motion_tick;
    float last_step;
    ws_flow_entry_t *flow;
    uint64_t flow_count, flow_capacity;
    uint32_t flow_last;
    uint8_t flow_reported;
    ws_surface_t *surfaces;
    uint64_t surface_count, surface_capacity;
};

// ---- the pile store (edit lock held) ----

ws_item_t *ws_slot_open(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, uint16_t item, uint32_t count,
                        uint8_t face, float ox, float oy, float oz, uint8_t orientation, const item_state_t *state);
// The cell filler; returns how many were placed. first_id may be NULL.
uint32_t ws_cell_add(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, uint16_t item, uint32_t count,
                     uint8_t face, float oy, uint8_t orientation, bool force, uint32_t *first_id,
                     const item_state_t *state);
ws_item_t *ws_item_find(ws_dimension_t *dim, uint32_t id);
uint32_t ws_cell_slot_count(const ws_dimension_t *dim, int32_t x, int32_t y, int32_t z);
bool ws_item_stacks_with(const ws_item_t *pile, uint16_t item, const item_state_t *state);
ws_item_t *ws_cell_stack_find(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, uint16_t item,
                              const item_state_t *state);
uint32_t ws_item_stack_max(uint16_t item);
// The stack size for a stack of that state: 1 with a payload.
uint32_t ws_item_stack_for(uint16_t item, const item_state_t *state);
// Room in the cell for a stack of that item and state.
uint64_t ws_cell_room(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, uint16_t item,
                      const item_state_t *state);
// Frees the pile's state and swaps the last pile in; broadcasts nothing.
void ws_item_entity_drop(ws_dimension_t *dim, uint64_t index);
float ws_cell_ambient_k(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z);
void ws_item_spawn_broadcast(ws_dimension_t *dim, const ws_item_t *pile);
void ws_item_despawn_broadcast(uint32_t id);
float ws_item_mass(const ws_item_t *pile);
// Sends a datagram to every player of the dimension.
void ws_items_unreliable_dim(uint16_t dimension, uint16_t type, const void *payload, uint32_t size);

// ---- the index (edit lock held) ----

#define WS_CELL_PILES_INLINE 16u

// The list indices of a cell's piles in list order; index points into the
// record and holds until the next add, move or removal.
struct ws_cell_piles_t {
    const uint32_t *index;
    uint32_t count;
    uint32_t inline_index[WS_CELL_PILES_INLINE];
    std::vector<uint32_t> spill;
};

uint32_t ws_cell_piles(const ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, ws_cell_piles_t *out);
uint32_t ws_cell_pile_count(const ws_dimension_t *dim, int32_t x, int32_t y, int32_t z);
// Moves the pile to another cell; the one way a pile changes cell.
void ws_item_cell_move(ws_dimension_t *dim, ws_item_t *pile, int32_t x, int32_t y, int32_t z);
// The store's own steps: a pile appended at index, one about to leave index
// (the last pile then takes its place). false without memory.
bool ws_items_index_add(ws_items_dim_t *it, uint64_t index);
void ws_items_index_remove(ws_items_dim_t *it, uint64_t index);
// Builds the index afresh from the list; false without memory.
bool ws_items_index_rebuild(ws_items_dim_t *it);
void ws_items_index_free(ws_items_dim_t *it);
// Whether the index says what a walk of the whole list says.
bool ws_items_index_check(const ws_items_dim_t *it);

// ---- persistence ----

// Loads "items.dat" (and makes the per-dimension record); false without memory.
bool ws_items_load(ws_dimension_t *dim);
// The image and its path (both mem_free); false when nothing is to be written.
bool ws_items_serialize(ws_dimension_t *dim, char **out_path, uint8_t **out_bytes, uint64_t *out_length);
// Writes an image through "<path>.tmp" and a rename, without the edit lock;
// a failure is remembered and the next save writes again.
bool ws_items_write(ws_dimension_t *dim, const char *path, const uint8_t *bytes, uint64_t length);
void ws_items_save(ws_dimension_t *dim);
// Frees every pile and the tables.
void ws_items_close(ws_dimension_t *dim);

// ---- edits (edit lock held) ----

void ws_items_cmd_apply(ws_dimension_t *dim, const ws_edit_cmd_t *cmd);
// Generated loose items become item-spawn edits on the low queue.
void ws_gen_items_spawn(ws_dimension_t *dim, const worldgen_item_spawns_t *spawns);

// ---- placing, hanging, picking up (edit lock held) ----

void ws_item_place_overflow_locked(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, uint16_t item,
                                   uint32_t count, const item_state_t *state);
void ws_item_place_at_locked(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, uint16_t item, uint32_t count,
                             const item_state_t *state);
void ws_item_hang_locked(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, uint16_t item, uint32_t count,
                         uint8_t face, const item_state_t *state);
// Whether the cell's block and strata are empty.
bool ws_cell_is_open(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z);
// What a use leaves of a tool or a pouring container. use_kind 2: wear;
// 3: pour. state_out is written only when changed is set.
void ws_tool_after_use(ws_dimension_t *dim, const uint8_t player[16], bool god_mode, const packet_item_use_t *use,
                       const item_def_t *def, uint32_t use_kind, const item_state_t *state_in,
                       item_state_t *state_out, bool *changed, bool *used_up);

// ---- motion (edit lock held) ----

void ws_items_motion_step(ws_dimension_t *dim, float dt);
void ws_item_motion_wake_if_loose(ws_dimension_t *dim, ws_item_t *pile);
void ws_items_drop_above(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z);
bool ws_item_glued(const ws_item_t *pile);
bool ws_item_blocked(ws_dimension_t *dim, const physics_params_t *params, int32_t x, int32_t y, int32_t z);
// The physics flow callback; user is the dimension record.
void ws_physics_on_flow(void *user, int32_t x, int32_t y, int32_t z, float vx, float vz);
// Decayed flow at a cell; false without a fresh reading.
bool ws_flow_get(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, float *out_x, float *out_z);
