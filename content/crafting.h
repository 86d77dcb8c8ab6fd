// Crafting and action results: fitting offered stacks to craft recipes, the
// duration of an action with a tool on a block, the blocks and items results
// produce (also "_target" results made of the target's material), rounding of
// consumed amounts, and the item-screen questions (does this result make that
// item, does this target take it, does this tool suit). Used by the world
// service, the physics, the client, display names and the Lua functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "content/action_index.h"
#include "content/actions.h"

#define CRAFT_STACKS_MAX 8
#define CRAFT_MATCHES_MAX 64

struct craft_stack_t {
    uint16_t item;
    uint32_t units;
};

// Zero it before each fit: a failed fit leaves partial takes behind.
struct craft_fit_t {
    uint32_t take[CRAFT_STACKS_MAX];     // units per offered stack, by position
    uint16_t chosen[CRAFT_STACKS_MAX];   // item chosen per ingredient, by target position
};

// The block named by the item's material, else its block; 0 when none.
uint16_t actions_item_source_block(uint16_t item);

// Whether the (first 8) stacks make the craft and its conditions pass with the
// first ingredient's source block; the fit goes to out (optional). Takes the
// index lock for the fit only.
bool actions_craft_applies(const action_def_t *action, const craft_stack_t *stacks, uint32_t stack_count,
                           const action_ctx_t *ctx, craft_fit_t *out);
// Every craft the stacks make whose conditions pass, in match order, at most
// capacity (and at most 64); returns how many were written.
uint32_t actions_craft_match_all(const craft_stack_t *stacks, uint32_t stack_count, const action_ctx_t *ctx,
                                 const action_def_t **out, uint32_t capacity);
// Whether a target of the action accepts the block and the conditions pass.
bool actions_block_applies(const action_def_t *action, uint16_t block, const action_ctx_t *ctx);

// Units a result gives: the item's units per layer for per-layer results.
uint32_t actions_result_count(const action_result_t *result, const char *item);
// 1 without scale terms; otherwise the clamped duration factor.
float actions_duration_factor(const action_def_t *action, const item_def_t *tool, uint16_t block);
// Seconds of holding before the action completes; 0 for NULL.
float actions_duration_get(const action_def_t *action, const item_def_t *tool, uint16_t block);
// The block a result produces on that target block; 0 when none (a missing
// variant warns, tag "Actions").
uint16_t actions_result_block(const action_result_t *result, uint16_t target_block);
// The interned item id a result produces on that target block, or NULL (a
// missing "_target" variant warns, tag "Actions").
const char *actions_result_item(const action_result_t *result, uint16_t target_block);
// The largest amount (sixteenths of a layer) not above amount for which every
// per-layer item result yields whole units.
uint16_t actions_consumable(const action_def_t *action, uint16_t target_block, uint16_t amount);

bool actions_result_makes(const action_result_t *result, const item_def_t *item);
bool actions_target_takes(const action_target_t *target, const item_def_t *item);
// True when the item has any of the tool components the tool scope lists.
bool actions_tool_matches(const action_def_t *action, const item_def_t *item);
// A concrete item or block id to show for a template or tag name, possibly
// made of a material ("_target" takes the action's first target's). Returns an
// interned id, name itself, out (when the variant id was written there), or
// NULL for an empty tag.
const char *actions_ref_resolve(const action_def_t *action, const char *name, bool name_is_tag, bool name_is_block,
                                const char *material, bool material_is_tag, char *out, size_t out_size);
