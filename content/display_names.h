// Display names: the names players see for blocks, items, statuses, slots,
// tags and actions, composed when shown from the content definitions and the
// active language. Shared by the interface, Locale.name, the content Lua
// tables and the plug-in context. Every function writes a terminated text
// (cut to size - 1) and never fails: a missing translation falls back to the
// bare name, a missing definition to "?".
#pragma once

#include <cstddef>
#include <cstdint>

struct block_def_t;
struct item_def_t;
struct status_list_t;
struct status_entry_t;
struct action_def_t;

// Copies format, replacing every "%s" by text.
void names_format(const char *format, const char *text, char *buffer, size_t size);
void names_block(const block_def_t *def, char *buffer, size_t size);
// phase: 0 solid, 1 liquid, 2 gas.
void names_block_phased(const block_def_t *def, uint32_t phase, char *buffer, size_t size);
// item_id names the item when def is NULL (may be NULL or empty otherwise).
void names_item(const item_def_t *def, const char *item_id, char *buffer, size_t size);
// False (empty buffer) when the item has no translated short name.
bool names_item_short(const item_def_t *def, char *buffer, size_t size);
void names_item_caption(const char *item_id, char *buffer, size_t size);
void names_item_status(const item_def_t *def, const char *item_id, const status_list_t *statuses, char *buffer,
                       size_t size);
void names_item_caption_status(const char *item_id, const status_list_t *statuses, char *buffer, size_t size);
// block 0: no block restriction.
void names_statuses(const status_list_t *statuses, uint16_t block, const char *base, char *buffer, size_t size);
void names_status_detail(const status_entry_t *entry, uint16_t block, char *buffer, size_t size);
// One line per status with a label; returns the length written.
size_t names_status_lines(const status_list_t *statuses, uint16_t block, char *buffer, size_t size);
void names_slot(const char *slot_id, char *buffer, size_t size);
// domain "blocks" or "items"; false (empty buffer) when untranslated.
bool names_tag(const char *domain, const char *tag_id, char *buffer, size_t size);
bool names_tag_description(const char *domain, const char *tag_id, char *buffer, size_t size);
// target_block 0: none.
void names_action(const action_def_t *def, uint16_t target_block, char *buffer, size_t size);
bool names_action_result(const action_def_t *def, uint16_t target_block, char *buffer, size_t size);

struct lua_State;
// Locale.name(kind, id[, opts]): installed into the locale when the content
// registries start.
int names_lua_name(lua_State *L);
