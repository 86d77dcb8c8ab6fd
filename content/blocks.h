// Block registry: the "block" registry of the registry set, filled from the
// JSON assets under "blocks/" (templates expanded into one variant per member
// of their materials tag), and the lookups every subsystem resolves blocks
// through: by name, by id, by tag, by template and material, plus the
// per-block simulation flags the physics reads on every cell.
#pragma once

#include <cstdint>

#include "content/blocks_parse.h"
#include "content/registries.h"
#include "content/registry.h"

// Simulation flags: a bit is set when the block, or its template, is a member
// of the tag named beside it (domain "blocks").
enum {
    BLOCK_SIM_CAN_BURN = 0x001,              // "base:can_burn", also set with instant burn
    BLOCK_SIM_INSTANT_BURN = 0x002,          // "base:instant_burn"
    BLOCK_SIM_FEEDS_FIRE = 0x004,            // "base:feeds_fire"
    BLOCK_SIM_KILLS_FIRE = 0x008,            // "base:kills_fire"
    BLOCK_SIM_RECEIVES_PRECIPITATION = 0x010, // "base:receives_precipitation"
    BLOCK_SIM_EVAPORATES = 0x020,            // "base:evaporates"
    BLOCK_SIM_CAN_GET_WET = 0x040,           // "base:can_get_wet"
    BLOCK_SIM_WETTING = 0x080,               // "base:wetting"
    BLOCK_SIM_FLOODABLE = 0x100,             // "base:floodable"
};

// A definition whose "variants" names a materials tag; never registered itself.
struct block_template_t {
    const char *name;          // interned block name of the template
    const char *asset_key;     // key of its JSON
    const char *materials_tag; // interned, without "#"
};

// Creates the "block" registry through the set's add operation, pins
// "base:void" to index 0, listens to "assets:load_finished" and runs the first
// scan. False when the table is missing or a mutex or the registry cannot be made.
bool block_registry_init(registries_t *registries);
// Stops listening, waits for the event queue to drain and forgets the registry
// (the registry set destroys it). Lookups then answer 0, false or NULL.
void block_registry_shutdown(void);

registry_t *blocks_registry_get(void);
// 0 for an unknown name or without a registry.
uint16_t blocks_id_get(const char *name);
// True with *out (optional) set when `name` is a registered block; "base:void"
// counts, as index 0, where blocks_id_get cannot tell it from "unknown".
bool blocks_id_find(const char *name, uint16_t *out);
// The "base:void" definition for an unknown name; NULL only without a registry.
const block_def_t *blocks_def_get(const char *name);
// Lock-free, any thread: NULL for a free id or without a registry.
const block_def_t *blocks_def_by_id(uint16_t id);

// The cell orientation value of a turn: the turn itself for modeled blocks (or
// a non-zero hint), else its 5-bit strata code. A turn above 23 counts as 0.
uint8_t blocks_orient_pack(uint16_t id, uint8_t modeled_hint, uint8_t turn);
// The turn 0..23 of a stored orientation value.
uint8_t blocks_orient_unpack(uint16_t id, uint8_t modeled_hint, uint8_t stored);

// Interned default shader key of a phase (0 solid, 1 liquid, 2 gas).
const char *blocks_phase_shader_default(uint8_t phase);
// Liquid for 1, gas for 2, solid for anything else; NULL for a NULL definition.
const block_state_visual_t *blocks_def_state_visual(const block_def_t *def, uint8_t phase);
// The visual's own solid flag when set, else the block's; true for NULL.
bool blocks_def_state_solid(const block_def_t *def, uint8_t phase);

// Membership of the block, or of its template, in a "blocks" tag (reads the
// asset store: not for per-cell use).
bool blocks_def_has_tag(uint16_t id, const char *tag);
// True for id 0, else membership in "base:replaceable".
bool blocks_def_replaceable(uint16_t id);
// The block's own tags, then up to 16 of its template's not yet listed;
// returns how many were written.
uint32_t blocks_tags_get(uint16_t id, const char **out, uint32_t capacity);
// Id of the template's variant for the material; 0 when there is none.
uint16_t blocks_variant_get(const char *template_name, const char *material);
// Asset key of the JSON of a block or template (a variant answers its
// template's); NULL when unknown.
const char *blocks_asset_key_get(const char *name);
bool blocks_template_is(const char *name);
// A registered block gives its own id; a template the ids of its variants in
// ascending order; returns how many were written (id 0 is never listed).
uint32_t blocks_id_expand(const char *name, uint16_t *out, uint32_t capacity);

// One bounds check and one read; 0 past the table. Rebuild and reads belong
// on one thread (the server's simulation thread).
uint16_t blocks_sim_flags(uint16_t id);
// True after a scan until the next rebuild.
bool blocks_sim_flags_dirty(void);
// Rebuilds the flag table from the tags when dirty.
void blocks_sim_flags_rebuild(void);
