// Player inventories: the named slots kept under "inventory" in each player's
// record document (hands, the slots content defines, and the sub-slots a worn
// container opens), with giving, consuming, setting, taking, moving, swapping
// and the packing of a worn container's contents. Called by the network
// requests, the world service, the heat pass and server scripts.
//
// Every operation holds the player records mutex from start to end, so a move,
// swap or pack is atomic towards every other record operation. Nothing here
// writes files; the next players_flush does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "content/item_state.h"

// Rows of a listing the inventory sender asks for.
#define PLAYERS_INVENTORY_ROWS_MAX 128

// One slot as read.
struct player_slot_view_t {
    char slot[32];
    char item[128];
    uint32_t count;
    item_state_t state; // owns its payload when one is returned
    bool has_payload;
};

// One row per member of "inventory", in document order, payloads dropped.
uint32_t players_inventory_get(const uint8_t uuid[16], player_slot_view_t *rows, uint32_t max_rows);
// Fills the hands, then the sub-slots of worn containers: stacks first, empty
// slots second. Returns the count left over.
uint32_t players_inventory_add(const uint8_t uuid[16], const char *item, uint32_t count, const item_state_t *state,
                               float ambient_k);
// Items of that name in the two hand slots.
uint32_t players_inventory_count(const uint8_t uuid[16], const char *item);
// Count stored in the slot, stacking or filling it.
uint32_t players_slot_give(const uint8_t uuid[16], const char *slot, const char *item, uint32_t count,
                           const item_state_t *state, float ambient_k);
// Count removed when the slot holds that item.
uint32_t players_slot_consume_item(const uint8_t uuid[16], const char *slot, const char *item, uint32_t count);
bool players_slot_accepts(const uint8_t uuid[16], const char *slot, const char *item);
// No item or a count of 0 empties the slot.
bool players_slot_set(const uint8_t uuid[16], const char *slot, const char *item, uint32_t count,
                      const item_state_t *state);
bool players_slot_state_set(const uint8_t uuid[16], const char *slot, const char *item, const item_state_t *state);
// Compare-and-set of a stack's temperature in kelvin; a new value of 0 or
// below leaves the stack at ambient.
bool players_slot_temperature_set(const uint8_t uuid[16], const char *slot, const char *item, uint32_t count,
                                  float expected_k, float new_k);
// Count 0 takes all. The caller owns the view's state afterwards.
bool players_slot_take(const uint8_t uuid[16], const char *slot, uint32_t count, player_slot_view_t *out);
// Count 0 moves all; merges, moves or swaps whole stacks.
bool players_slot_move(const uint8_t uuid[16], const char *from, const char *to, uint32_t count, float ambient_k);
// The view's state owns the payload; the caller frees it.
bool players_slot_get(const uint8_t uuid[16], const char *slot, player_slot_view_t *out);
bool players_slot_item_get(const uint8_t uuid[16], const char *slot, char *name, size_t name_size,
                           uint32_t *count);
