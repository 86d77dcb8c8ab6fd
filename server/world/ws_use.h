// Item uses and block entities inside the world service: the use of a held
// item on a cell (taking, modifying, filling, crafting, and the grants a use
// yields), the block entities kept in step with their blocks (ticks, uses,
// actions, views, watches, slot moves) and the multiblocks formed around
// master blocks. Not for callers outside server/world, but for the entry
// points declared in world_service.h.
#pragma once

#include <cstdint>

#include "content/actions.h"
#include "content/block_entities.h"
#include "content/item_state.h"
#include "server/world/ws_edits.h"
#include "world/chunk.h"

struct item_def_t;
struct block_def_t;

// Item grants share the edit command's record (item interned).
typedef ws_edit_grant_t ws_grant_t;

// One item use, zeroed; on the stack of ws_item_use_apply.
struct ws_use_ctx_t {
    ws_dimension_t *dim;
    uint16_t dimension;
    const uint8_t *player;
    uint8_t god_mode;
    const packet_item_use_t *request;
    const action_def_t *action;
    const item_def_t *held_def;
    item_state_t held_state;
    char held_item[128];
    uint32_t held_count;
    uint8_t tool_verb;
    uint8_t face;
    uint8_t medium_phase;
    float temperature;
    float pressure;
    status_list_t statuses;
    action_ctx_t live;
    uint16_t slot_ids[16];
    uint8_t slot_phases[16];
    item_state_t filled_state;
    uint8_t filled;
    uint32_t consume;
    ws_grant_t grants[WS_GRANTS_MAX];
    uint8_t grant_count;
    uint8_t changed;
    uint8_t performed;
    uint8_t items;
    uint16_t value;
    const char *refusal;
};

// Chance roll shared by uses and crafts.
bool ws_use_chance(float chance, int32_t x, int32_t y, int32_t z);
// Frees the cooldown table (shut-down).
void ws_use_timing_reset(void);

// Grants (edit lock held). A missing item or a count of 0 adds nothing.
void ws_grant_add(ws_grant_t *grants, uint8_t *count, const char *item, uint32_t units, const item_state_t *state);
void ws_grants_free(ws_grant_t *grants, uint8_t count);

// Taking, modifying and crafting (edit lock held).
void ws_cell_item_state(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, uint16_t matter, item_state_t *out);
uint32_t ws_use_take(ws_use_ctx_t *ctx, const action_def_t *action, uint8_t top, uint16_t matter,
                     const uint16_t slots[16]);
void ws_use_whole_cell(ws_use_ctx_t *ctx, uint64_t word, uint16_t block, const block_def_t *def, uint8_t shape);
// The items lying in the cell, worked on by a using action with item targets.
void ws_use_ground_items(ws_use_ctx_t *ctx);
void ws_use_modify(ws_use_ctx_t *ctx, const action_def_t *action, uint16_t matter);
bool ws_fill_try(ws_use_ctx_t *ctx, uint8_t slot, uint16_t matter);
bool ws_block_paint_locked(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, uint16_t colour);
bool ws_craft_apply(ws_dimension_t *dim, const action_def_t *action, int32_t x, int32_t y, int32_t z,
                    const action_ctx_t *live, ws_grant_t *grants, uint8_t *grant_count);
bool ws_cell_break_locked(uint16_t dimension, int32_t x, int32_t y, int32_t z, ws_grant_t out[WS_GRANTS_MAX],
                          uint8_t *out_count);

// Block entities (edit lock held).
const char *ws_member_type(void);
bool ws_is_member(const block_entity_t *entity);
block_entity_ctx_t ws_entity_ctx(uint16_t dimension, int32_t x, int32_t y, int32_t z);
bool ws_entity_has_slots(const block_entity_type_t *type);
block_entity_t *ws_block_entity_at(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z);
void ws_block_entity_sync(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z);
void ws_block_entity_changed(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z);
void ws_block_entities_tick(ws_dimension_t *dim, float elapsed);
uint32_t ws_block_entity_use_locked(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, const char *item,
                                    uint32_t count, const char *const *tools, uint8_t tool_count,
                                    const item_state_t *state, bool *handled, const char **refusal, uint8_t *open,
                                    int32_t master[3], block_entity_use_result_t *grant, const char *verb);
void ws_give_grant(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, const uint8_t *player, const char *slot,
                   const char *item, uint32_t count, item_state_t *state);
void ws_block_entity_show(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, const uint8_t player[16]);
void ws_block_entity_view_send(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, const uint8_t player[16]);
uint32_t ws_entity_slots_offer_locked(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, const item_def_t *item,
                                      uint32_t units, const item_state_t *state, uint8_t face);
// Drops a stack at the cell: what cannot be placed is lost (logged).
void ws_entity_drop_at(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, const char *item, uint32_t count,
                       const item_state_t *state);
// The turn of a shaped or modeled block (block-word bits 24-28), else 0.
uint8_t ws_cell_orient(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z);
// The cell's ambient temperature in kelvin.
float ws_cell_ambient(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z);
// Watches of the cell (tests).
uint32_t ws_block_entity_watch_count(const uint8_t player[16]);

// A carried entity from a held stack's payload put into the placed block's cell.
void ws_carry_restore(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, const block_def_t *def,
                      const item_payload_t *payload);
// Forgets watches and tick cursors (shut-down).
void ws_block_entities_reset(void);

// Block-entity slots (edit lock held).
bool ws_entity_slot_move(ws_dimension_t *dim, block_entity_t *entity, const block_entity_type_t *type, uint16_t slot,
                         const uint8_t player[16], const char *player_slot, uint32_t count, uint8_t take, int32_t x,
                         int32_t y, int32_t z);
bool ws_entity_slot_transfer(ws_dimension_t *dim, int32_t sx, int32_t sy, int32_t sz, uint16_t source, int32_t tx,
                             int32_t ty, int32_t tz, uint16_t target, uint32_t count, const uint8_t player[16]);
bool ws_entity_slot_spawn(ws_dimension_t *dim, block_entity_t *entity, const block_entity_type_t *type,
                          uint16_t slot, const char *item, uint32_t count, const uint8_t player[16], int32_t x,
                          int32_t y, int32_t z);

// Multiblocks (edit lock held).
bool ws_multiblock_try_form(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, char *reason, size_t size);
void ws_multiblock_unform(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z);
void ws_multiblock_flag_set(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, uint8_t set, uint8_t broadcast);
void ws_multiblocks_retry(ws_dimension_t *dim, uint64_t now);
