// Action definitions: the parsed form of one JSON asset under "actions/" (what
// a melting, using, mixing or craft rule targets, requires and produces), the
// situation record callers describe a cell or a use with, and the evaluation
// of an action's conditions against it. The action registry
// (content/action_index.h) parses and indexes them; physics, the world
// service, crafting and the Lua functions read them in place.
#pragma once

#include <cstdint>

#include "engine/json.h"

struct block_props_t;
struct item_def_t;
struct item_state_t;
struct status_list_t;

// Trigger types; the first folder below "actions/" names one.
enum {
    ACTION_TYPE_MELTING = 0,
    ACTION_TYPE_FREEZING = 1,
    ACTION_TYPE_EVAPORATING = 2,
    ACTION_TYPE_CONDENSING = 3,
    ACTION_TYPE_BURNING = 4,
    ACTION_TYPE_MIXING = 5,
    ACTION_TYPE_USING = 6,
    ACTION_TYPE_GROWING = 7,
    ACTION_TYPE_WETTING = 8,
    ACTION_TYPE_CORRODING = 9,
    ACTION_TYPE_CRAFT = 10,
    ACTION_TYPE_UNKNOWN = 11, // parsed and registered, never indexed
};
#define ACTION_TYPE_COUNT 11

// Property indices of ranges and scale terms: 0 and 1 come from the context,
// 2..6 from the block's properties, 7 is the stack-height range.
enum {
    ACTION_PROP_TEMPERATURE = 0,
    ACTION_PROP_PRESSURE = 1,
    ACTION_PROP_HARDNESS = 2,
    ACTION_PROP_STRENGTH = 3,
    ACTION_PROP_DENSITY = 4,
    ACTION_PROP_VISCOSITY = 5,
    ACTION_PROP_FRICTION = 6,
    ACTION_PROP_STACK_HEIGHT = 7,
};
#define ACTION_PROP_NAME_COUNT 7

enum {
    ACTION_MODIFIER_NONE = 0,
    ACTION_MODIFIER_IGNITE = 1,
    ACTION_MODIFIER_EXTINGUISH = 2,
    ACTION_MODIFIER_HEAT = 3,
    ACTION_MODIFIER_PAINT = 4,
    ACTION_MODIFIER_STATUS = 5,
    ACTION_MODIFIER_CLEAR_STATUS = 6,
    ACTION_MODIFIER_ROTATE = 7,
};

enum {
    ACTION_TOOL_NONE = 0,
    ACTION_TOOL_FILL = 1,
    ACTION_TOOL_CONSUME = 2,
    ACTION_TOOL_POUR = 3,
};

enum {
    ACTION_PLACE_SELF = 0,
    ACTION_PLACE_ABOVE = 1,
    ACTION_PLACE_FACE = 2,
    ACTION_PLACE_SPREAD = 3,
};

enum {
    ACTION_INPUT_USE = 0,
    ACTION_INPUT_PRIMARY = 1,
    ACTION_INPUT_SECONDARY = 2,
};

#define ACTION_TARGETS_MAX 255
#define ACTION_RESULTS_MAX 255
#define ACTION_RANGES_MAX 7
#define ACTION_STATUS_CHECKS_MAX 4
#define ACTION_SCALE_TERMS_MAX 4
#define ACTION_TYPE_NAME_MAX 63

// A value passes when min <= value <= max.
struct action_range_t {
    uint8_t prop; // ACTION_PROP_*
    float min;    // -1e30 when not given
    float max;    // 1e30 when not given
};

struct action_scale_term_t {
    uint32_t prop; // 2..6
    float exponent;
};

// One target or craft ingredient. Texts are interned, tags without their "#".
struct action_target_t {
    const char *block;    // block id, template or tag; NULL for "*"
    const char *item;     // item id, template or tag
    const char *material; // block id or tag; NULL when material_ref is set
    uint8_t block_is_tag;
    uint8_t item_is_tag;
    uint8_t material_is_tag;
    uint8_t any_block; // "*"
    uint8_t count;     // 1..255
    uint8_t material_ref; // 0 none, 1..9: same material as that target's item
};

struct action_result_t {
    const char *block;    // block id, or template whose variant the material picks
    const char *item;     // item id, template or "_target"
    const char *material; // block id or "_target"
    uint8_t modifier;     // ACTION_MODIFIER_*
    float amount;         // heat: joules per use; status: its value
    float heat_limit;     // kelvin, 0 none
    uint16_t paint_color; // 12-bit colour form, 0 none
    const char *status;
    const char *status_ref;
    uint8_t tool_verb; // ACTION_TOOL_*
    uint8_t count;     // 1..255
    uint8_t per_layer;
    uint8_t target_index; // 1..9
    float temperature;    // kelvin, 0 unchanged
    uint8_t place;        // ACTION_PLACE_*
    uint16_t max_per_cell;
    const char *entity;
};

// Conditions on the target block, the held tool or the surroundings.
struct action_scope_t {
    int8_t state; // -1 none, 0 solid, 1 liquid, 2 gas
    const char **components; // owned array of interned names
    uint8_t component_count;
    action_range_t *ranges; // owned
    uint8_t range_count;
    action_range_t stack_height;
    uint8_t stack_height_set;
    const char *status_names[ACTION_STATUS_CHECKS_MAX];
    uint8_t status_wanted[ACTION_STATUS_CHECKS_MAX];
    uint8_t status_count;
    int8_t has_content; // -1 none
    int8_t has_room;    // -1 none
    const char *has_block;
    uint8_t has_block_is_tag;
    // Owned: count, then the block ids has_block resolves to. Set by the index
    // rebuild (environment scope only) and read with acquire loads, since
    // conditions are evaluated without the index lock.
    uint16_t *has_block_blocks;
};

// One parsed action, owned by the "action" registry.
struct action_def_t {
    const char *id;        // asset key
    uint8_t type;          // ACTION_TYPE_*
    const char *type_name; // folder below "actions/"
    action_target_t *targets;
    uint8_t target_count; // 1..255
    action_result_t *results; // may be NULL
    uint8_t result_count;
    uint8_t mode; // 0 all conditions, 1 any
    action_scope_t target_scope;
    action_scope_t tool_scope;
    action_scope_t environment_scope;
    const char **seasons; // owned array of interned ids
    uint8_t season_count;
    int8_t sky; // -1 none, 0 must not see the sky, 1 must
    float chance;
    int32_t priority; // higher wins
    uint8_t consume;
    uint8_t input; // ACTION_INPUT_*
    uint8_t hidden;
    float base_duration; // seconds
    float base_cooldown; // seconds
    float base_range;    // cells, 0 the caller's default
    action_scale_term_t tool_terms[ACTION_SCALE_TERMS_MAX];
    uint8_t tool_term_count;
    action_scale_term_t target_terms[ACTION_SCALE_TERMS_MAX];
    uint8_t target_term_count;
    float reference;
    float factor_min;
    float factor_max; // 1e30 means no clamp
    uint8_t has_scale;
    const char *icon;
    const char *action_type; // locale key
    // The first icon among actions of the same action_type; written by the
    // registry after every load (atomically, readers may be on other threads).
    const char *type_icon;
};

// The situation an action is tested in. Zero it first: every "known" flag
// left at 0 makes the conditions depending on it pass.
struct action_ctx_t {
    const item_def_t *item; // held item or tool
    const item_state_t *item_state;
    float temperature;        // ambient, kelvin
    float target_temperature; // 0 or below: the ambient temperature stands for it
    float pressure;
    uint8_t phase; // of the target matter: 0 solid, 1 liquid, 2 gas
    const char *season;
    int32_t stack_height;
    uint8_t sky;
    const uint16_t *neighbours;
    uint8_t neighbour_count;
    const status_list_t *statuses;
    uint8_t environment_known; // temperature, pressure and season
    uint8_t phase_known;
    uint8_t sky_known;
    uint8_t stack_height_known;
    uint8_t statuses_known;
    uint8_t neighbours_known;
};

// Parses the asset with the interned key (namespace ":actions/" type "/" rest)
// into a new record the caller registers, or NULL when the key or document is
// unusable, memory runs out or the action is rejected (one warning, tag
// "Actions"). Field faults only warn and fall back to defaults.
action_def_t *act_action_def_parse(const char *key, const json_value_t *document);
// The "action" registry's destructor; NULL is ignored.
void act_action_def_destroy(void *def);
// The action's conditions for the target block (0 allowed) in the situation.
// False for a NULL action or context. Re-entrant, allocates nothing, any thread.
bool act_actions_conditions_pass(const action_def_t *def, uint16_t block, const action_ctx_t *ctx);
// Reads hardness, strength, density, viscosity or friction (indices 2..6);
// false for any other index or a NULL argument.
bool act_prop_read(const block_props_t *props, uint32_t prop, float *out);
