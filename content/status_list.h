// Status lists: the short sorted list of statuses that every cell and item
// stack carries, with the set, merge, stacking, remesh and carry rules that
// the world, physics, items and mesher apply to it. Plain values; no locks,
// no allocation.
#pragma once

#include <cstdint>

#include "content/statuses.h"

struct block_props_t;

#define STATUS_LIST_MAX 6

struct status_entry_t {
    uint16_t status; // never 0 in a used entry
    uint16_t block;  // referenced block id, 0 for none
    float value;
};

// Used entries sorted by status id ascending, each id at most once.
struct status_list_t {
    uint8_t count;
    status_entry_t entries[STATUS_LIST_MAX];
};

static_assert(sizeof(status_entry_t) == 8, "status entry layout");
static_assert(sizeof(status_list_t) == 52, "status list layout");

// NULL for a NULL list, status 0 or an absent status.
status_entry_t *status_list_find(status_list_t *list, uint16_t status);
const status_entry_t *status_list_find_const(const status_list_t *list, uint16_t status);
// Overwrites the entry of the same status or inserts it in order; false for a
// NULL list, status 0 or a full list (which is left unchanged).
bool status_list_set(status_list_t *list, status_entry_t entry);
bool status_list_remove(status_list_t *list, uint16_t status);
// Whether two stacks with these lists may merge.
bool status_list_stackable(const status_list_t *a, const status_list_t *b);
// Folds src into dst by each status's merge rule; weights are the stack counts.
void status_list_merge(status_list_t *dst, uint32_t dst_weight, const status_list_t *src, uint32_t src_weight);
// Exact comparison; NULL equals an empty list.
bool status_list_equal(const status_list_t *a, const status_list_t *b);
// As status_list_equal, ignoring statuses whose definition says "remesh": false.
bool status_list_mesh_equal(const status_list_t *a, const status_list_t *b);
// Writes into out the entries that go with matter of block leaving the cell;
// out is emptied first.
void status_list_carry(const status_list_t *list, uint16_t block, status_list_t *out);
// Applies luminosity modifiers to props; true when anything changed.
bool status_list_props_apply(const status_list_t *list, block_props_t *props);
