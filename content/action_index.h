// Action registry and index: the "action" registry of the registry set, filled
// from the "actions/" assets after every load, and the index over it (actions
// per trigger type and block, "using" actions per item, mixing pairs, crafts
// with their candidate items) that physics, the world service, the client and
// the Lua functions match situations against. Lock order: the index lock
// before any registry's lock.
#pragma once

#include <cstdint>

#include "content/actions.h"
#include "content/registries.h"
#include "content/registry.h"

#define ACTION_LIST_MAX 255
#define ACTION_IDS_MAX 512 // ids per tag, name or ingredient
#define ACTION_MIX_PAIRS_MAX 4096
#define ACTION_CRAFT_INGREDIENTS_MAX 8

// Actions of one type on one block (or "using" actions of one item), priority
// descending, then registry index ascending.
struct action_list_t {
    action_def_t **actions;
    uint8_t count;
};

struct action_mix_pair_t {
    uint16_t first;
    uint16_t second;
    uint8_t first_count;
    uint8_t second_count;
    uint32_t index; // registry index
    action_def_t *action;
};

struct action_craft_entry_t {
    action_def_t *action;
    uint32_t index; // registry index
    uint16_t *candidates[ACTION_CRAFT_INGREDIENTS_MAX]; // ascending item ids, per ingredient
    uint16_t candidate_counts[ACTION_CRAFT_INGREDIENTS_MAX];
};

struct action_mix_match_t {
    action_def_t *action;
    uint8_t first_count;  // units taken from the first given block
    uint8_t second_count; // units taken from the second given block
};

// Creates the index lock and the "action" registry, listens to
// "assets:load_finished" and loads every action. False for a NULL set or when
// the lock or the registry cannot be made. Runs after blocks and items.
bool action_registry_init(registries_t *registries);
// Stops listening, drains the event queue and frees the index and everything
// retired; the registry set destroys the registry itself.
void action_registry_shutdown(void);

registry_t *actions_registry_get(void);
const action_def_t *actions_def_get(const char *id);
const action_def_t *actions_def_by_index(uint32_t index);
// -1 for NULL, without a registry or when the id is not registered.
int32_t actions_def_index(const action_def_t *action);
// 0..10, or ACTION_TYPE_UNKNOWN for NULL or another name.
uint8_t actions_type_parse(const char *name);

// Lock-free, any thread.
bool actions_type_present(uint8_t type);
// Lock-free, any thread: whether the block could have an action of the type.
bool actions_block_any(uint8_t type, uint16_t block);

// The match functions take the index lock (rebuilding a dirty index first)
// and return actions that stay valid until the registry is destroyed.
const action_def_t *actions_block_match(uint8_t type, uint16_t block, const action_ctx_t *ctx);
uint32_t actions_block_match_all(uint8_t type, uint16_t block, const action_ctx_t *ctx, const action_def_t **out,
                                 uint32_t capacity);
// Type 6 ("using") only; conditions see the item's source block.
const action_def_t *actions_item_match(uint8_t type, uint16_t item, const action_ctx_t *ctx);
uint32_t actions_item_match_all(uint8_t type, uint16_t item, const action_ctx_t *ctx, const action_def_t **out,
                                uint32_t capacity);
// Without the index: whether a target of the action names the item and the
// conditions pass; the count that target takes goes to *out_count.
bool actions_item_applies(const action_def_t *action, uint16_t item, const action_ctx_t *ctx, uint8_t *out_count);
// The best mixing action for two touching blocks, counts oriented to the caller.
bool actions_mixing_match(uint16_t first, uint8_t first_phase, uint16_t second, uint8_t second_phase,
                          const action_ctx_t *ctx, action_mix_match_t *out);

// Index internals, shared with crafting. act_actions_index_lock returns false
// (and holds nothing) before init; otherwise the lock is held until
// act_actions_index_unlock and a dirty index has been rebuilt.
bool act_actions_index_lock(void);
void act_actions_index_unlock(void);
// The craft entries in match order; the index lock must be held.
const action_craft_entry_t *act_actions_crafts_locked(uint32_t *count);
// Rebuilds now, dirty or not (benchmarks time it); the index lock must be held.
void act_actions_index_rebuild_locked(void);
void act_actions_index_free_locked(void);
void act_actions_published_free_locked(void);
void act_actions_retire_locked(void *memory);
// The published bitset of a type (bit count, then the bits), or NULL; stays
// valid until shut-down.
const uint32_t *act_actions_bitset_get(uint8_t type);
// Registry iteration callback: user is an act_actions_collect_t.
void act_actions_collect_cb(const registry_entry_t *entry, void *user);

// The live actions with their registry indices, in iteration order; the
// caller frees both arrays with mem_free_q.
struct act_actions_collect_t {
    action_def_t **actions;
    uint32_t *indices;
    uint32_t count;
    uint32_t capacity;
};
