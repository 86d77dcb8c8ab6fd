// Actions Lua functions: a read-only view of the loaded actions for console
// lines and scripts (list, match, results, craft, get, duration and the item
// questions uses, recipes and toolFor).
#include "content/actions_lua.h"

#include <cstring>

#include "content/action_index.h"
#include "content/actions.h"
#include "content/blocks.h"
#include "content/crafting.h"
#include "content/item_state.h"
#include "content/items.h"
#include "content/display_names.h"
#include "engine/intern.h"

// Bounds the candidate arrays that match and craft keep on the stack and is passed to the matchers
// as their limit, so Actions.match returns at most 32 ids.
#define AB_MATCH_MAX 32u
// Both the number of array slots read from a machine table and the size of the array that stores
// them; the two must stay equal.
#define AB_MACHINE_TOOLS_MAX 8u
#define AB_NAME_MAX 160u

// Indexed by ACTION_PROP_*, so the order must follow that enum. ACTION_PROP_STACK_HEIGHT (7) has
// no entry, and _ab_push_terms skips an index that high.
static const char *const _AB_PROP_NAMES[ACTION_PROP_NAME_COUNT] = {
    "temperature", "pressure", "hardness", "strength", "density", "viscosity", "friction",
};

// A tool argument: no tool, a registered item, or a machine built on the spot.
struct _ab_tool_t {
    // NULL for a bare hand, a registered item, or the address of `machine` below. In the last case
    // it points into this same struct, so a copy would still refer to the original.
    const item_def_t *def;
    item_def_t machine;
    // Storage behind machine.components.tools; it has to live as long as the machine is used.
    const char *tools[AB_MACHINE_TOOLS_MAX];
};

// NULL on success, else the reason.
static const char *_ab_tool_read(lua_State *L, int idx, _ab_tool_t *tool) {
    // Clears `def` to mean no tool and leaves every machine field that is not set below at zero.
    memset(tool, 0, sizeof(*tool));
    int type = lua_type(L, idx);
    if (type == LUA_TNIL || type == LUA_TNONE) return NULL;
    // Tests the exact type because lua_isstring would also accept numbers.
    if (type == LUA_TSTRING) {
        tool->def = items_def_get(lua_tostring(L, idx));
        return tool->def ? NULL : "unknown item";
    }
    if (type != LUA_TTABLE) return "a tool is an item id or { tool = { component, ... }, material = block }";
    uint8_t count = 0;
    lua_getfield(L, idx, "tool");
    if (lua_istable(L, -1)) {
        // Reads slots 1 to 8 and ignores later ones. Skipped slots leave no gap: { "a", 5, "b" }
        // gives tools[0] = "a", tools[1] = "b" and a count of 2.
        for (int i = 1; i <= (int)AB_MACHINE_TOOLS_MAX; i++) {
            lua_rawgeti(L, -1, i);
            if (lua_type(L, -1) == LUA_TSTRING) {
                // Keeps the interned pointer instead of the Lua string, which may be collected
                // once it is popped.
                const char *name = intern_get(lua_tostring(L, -1));
                if (name) tool->tools[count++] = name;
            }
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 1);
    const char *material = NULL;
    lua_getfield(L, idx, "material");
    if (lua_type(L, -1) == LUA_TSTRING) {
        const char *id = lua_tostring(L, -1);
        // Id 0 stands for no block or an unknown one, so it is refused here along with ids that
        // have no definition. A material that is absent or not a string is no error and leaves the
        // machine without one.
        uint16_t block = blocks_id_get(id);
        const block_def_t *def = block ? blocks_def_by_id(block) : NULL;
        if (!def) {
            lua_pop(L, 1);
            return "unknown material block";
        }
        // Takes the definition's own text, since `id` belongs to the Lua value popped below.
        material = def->id;
    }
    lua_pop(L, 1);
    tool->machine.id = "base:machine";
    tool->machine.material = material;
    tool->machine.components.tools = count ? tool->tools : NULL;
    tool->machine.components.tool_count = count;
    tool->machine.components.stack_size = 1;
    // Points into the caller's struct, so `tool` must stay in scope for as long as the returned
    // item is used.
    tool->def = &tool->machine;
    return NULL;
}

// Turns a reason from _ab_tool_read into a Lua error prefixed with the function's name. luaL_error
// does not return, so the last line is reached only on success, where NULL means a bare hand.
static const item_def_t *_ab_tool_arg(lua_State *L, int idx, _ab_tool_t *tool, const char *function) {
    const char *error = _ab_tool_read(L, idx, tool);
    if (error) luaL_error(L, "%s: %s", function, error);
    return tool->def;
}

// The block of an optional argument; 0 for none or an unknown id.
static uint16_t _ab_block_opt(lua_State *L, int idx) {
    // A number or any other type counts as no block and raises no error, unlike the required block
    // arguments of match and results.
    if (lua_type(L, idx) != LUA_TSTRING) return 0;
    return blocks_id_get(lua_tostring(L, idx));
}

// Expects the table to be filled on top of the stack and leaves it there. A NULL value writes
// nothing, so the script reads nil for that field.
static void _ab_set_text(lua_State *L, const char *field, const char *value) {
    if (!value) return;
    lua_pushstring(L, value);
    lua_setfield(L, -2, field);
}

// Same stack contract as _ab_set_text: after the push the table sits at -2, and lua_setfield pops
// the value again.
static void _ab_set_number(lua_State *L, const char *field, double value) {
    lua_pushnumber(L, value);
    lua_setfield(L, -2, field);
}

static void _ab_set_bool(lua_State *L, const char *field, bool value) {
    lua_pushboolean(L, value ? 1 : 0);
    lua_setfield(L, -2, field);
}

// Pushes one table keyed by property name, for example { hardness = 0.5 } for prop 2 with exponent
// 0.5. If two terms name the same property, the later one overwrites the earlier.
static void _ab_push_terms(lua_State *L, const action_scale_term_t *terms, uint8_t count) {
    lua_newtable(L);
    for (uint32_t i = 0; i < count && i < ACTION_SCALE_TERMS_MAX; i++) {
        if (terms[i].prop >= ACTION_PROP_NAME_COUNT) continue;
        _ab_set_number(L, _AB_PROP_NAMES[terms[i].prop], terms[i].exponent);
    }
}

// Pushes exactly one table. Optional values that are NULL or 0 are left out, so scripts see nil
// for them.
static void _ab_push_result(lua_State *L, const action_result_t *result) {
    lua_newtable(L);
    _ab_set_text(L, "block", result->block);
    _ab_set_text(L, "item", result->item);
    _ab_set_text(L, "material", result->material);
    _ab_set_text(L, "entity", result->entity);
    switch (result->modifier) {
    case ACTION_MODIFIER_IGNITE: _ab_set_text(L, "modify", "ignite"); break;
    case ACTION_MODIFIER_EXTINGUISH: _ab_set_text(L, "modify", "extinguish"); break;
    case ACTION_MODIFIER_ROTATE: _ab_set_text(L, "modify", "rotate"); break;
    case ACTION_MODIFIER_HEAT:
        _ab_set_text(L, "modify", "heat");
        // Joules become megajoules: an amount of 2500000 is shown as 2.5.
        _ab_set_number(L, "mj", result->amount / 1000000.0);
        // The sign of the amount decides what the limit means. Heating (positive) stops at a
        // maximum and cooling (negative) at a minimum, so amount -500000 with limit 273 gives mj =
        // -0.5 and min_k = 273.
        if (result->heat_limit > 0.0f) _ab_set_number(L, result->amount < 0.0f ? "min_k" : "max_k", result->heat_limit);
        break;
    case ACTION_MODIFIER_PAINT: {
        _ab_set_text(L, "modify", "paint");
        char color[8];
        // Colour 0 means none, and a colour that cannot be formatted is left out as well.
        if (result->paint_color && color12_format(result->paint_color, color)) _ab_set_text(L, "color", color);
        break;
    }
    default: break;
    }
    // Indexed by ACTION_TOOL_*; the range check below keeps out slot 0 (no verb) and values past
    // the end of the table.
    static const char *const tools[] = {NULL, "fill", "consume", "pour"};
    if (result->tool_verb >= 1 && result->tool_verb <= 3) _ab_set_text(L, "tool", tools[result->tool_verb]);
    // The field changes type here: scripts get the text "per_layer" or a number, and must check
    // which before calculating with it.
    if (result->per_layer)
        _ab_set_text(L, "count", "per_layer");
    else
        _ab_set_number(L, "count", result->count);
    if (result->temperature > 0.0f) _ab_set_number(L, "temperature", result->temperature);
    static const char *const places[] = {"self", "above", "face", "spread"};
    // Indexed by ACTION_PLACE_*; a value past the table falls back to "self".
    _ab_set_text(L, "place", result->place <= 3 ? places[result->place] : "self");
    if (result->max_per_cell) _ab_set_number(L, "max_per_cell", result->max_per_cell);
}

// Pushes one table describing the whole action. `block` affects only the display name; the item
// questions pass 0 because they have no particular block in view.
static void _ab_push_action(lua_State *L, const action_def_t *def, uint16_t block) {
    lua_newtable(L);
    _ab_set_text(L, "id", def->id ? def->id : "");
    _ab_set_text(L, "type", def->type_name ? def->type_name : "");
    _ab_set_number(L, "chance", def->chance);
    _ab_set_number(L, "priority", def->priority);
    _ab_set_bool(L, "consume", def->consume != 0);
    _ab_set_bool(L, "hidden", def->hidden != 0);
    _ab_set_text(L, "input", def->input == ACTION_INPUT_PRIMARY     ? "primary"
                             : def->input == ACTION_INPUT_SECONDARY ? "secondary"
                                                                    : "use");
    _ab_set_number(L, "base_duration", def->base_duration);
    _ab_set_number(L, "base_cooldown", def->base_cooldown);
    _ab_set_number(L, "base_range", def->base_range);
    // Builds the nested table on top of the action's table, with "tool" and "target" as tables
    // inside it. Each lua_setfield pops what it stores, so the order of pushes and sets must be
    // kept.
    if (def->has_scale) {
        lua_newtable(L);
        _ab_push_terms(L, def->tool_terms, def->tool_term_count);
        lua_setfield(L, -2, "tool");
        _ab_push_terms(L, def->target_terms, def->target_term_count);
        lua_setfield(L, -2, "target");
        _ab_set_number(L, "reference", def->reference);
        _ab_set_number(L, "min", def->factor_min);
        // 1e30 is the marker for no upper clamp, so it is left out instead of being shown as a
        // real limit.
        if (def->factor_max < 1e30f) _ab_set_number(L, "max", def->factor_max);
        lua_setfield(L, -2, "duration_scale");
    }
    _ab_set_text(L, "icon", def->icon);
    // The registry rewrites this pointer after every load, possibly on another thread, hence the
    // atomic acquire load; the other fields are read plainly.
    _ab_set_text(L, "type_icon", __atomic_load_n(&def->type_icon, __ATOMIC_ACQUIRE));
    _ab_set_text(L, "action_type", def->action_type ? def->action_type : "");
    char name[AB_NAME_MAX];
    names_action(def, block, name, sizeof(name));
    _ab_set_text(L, "name", name);
    if (def->season_count > 0 && def->seasons) {
        lua_createtable(L, def->season_count, 0);
        for (uint32_t i = 0; i < def->season_count; i++) {
            lua_pushstring(L, def->seasons[i] ? def->seasons[i] : "");
            lua_rawseti(L, -2, (int)i + 1);
        }
        lua_setfield(L, -2, "seasons");
    }
    // Three states reach the script: nil when the action does not care, false when it must not see
    // the sky, true when it must.
    if (def->sky >= 0) _ab_set_bool(L, "sky", def->sky == 1);
    // Unlike the scale's maximum, a bound that was not given is passed through as -1e30 or 1e30.
    if (def->target_scope.stack_height_set) {
        _ab_set_number(L, "stack_height_min", def->target_scope.stack_height.min);
        _ab_set_number(L, "stack_height_max", def->target_scope.stack_height.max);
    }
    // Keeps the definition's order, so entry n here is the target that a result's 1-based
    // target_index n refers to.
    lua_createtable(L, def->target_count, 0);
    for (uint32_t i = 0; i < def->target_count && def->targets; i++) {
        const action_target_t *target = &def->targets[i];
        lua_newtable(L);
        if (target->any_block)
            _ab_set_text(L, "block", "*");
        else
            _ab_set_text(L, "block", target->block);
        _ab_set_text(L, "item", target->item);
        // Stays nil when the target takes its material from another target, because material is
        // NULL whenever material_ref is set.
        _ab_set_text(L, "material", target->material);
        // One flag covers all three texts: it says that at least one of block, item and material
        // is a tag, not which. Tag texts carry no "#", so this is the only sign of it.
        _ab_set_bool(L, "tag", target->block_is_tag || target->item_is_tag || target->material_is_tag);
        _ab_set_number(L, "count", target->count);
        lua_rawseti(L, -2, (int)i + 1);
    }
    lua_setfield(L, -2, "targets");
    lua_createtable(L, def->result_count, 0);
    for (uint32_t i = 0; i < def->result_count && def->results; i++) {
        _ab_push_result(L, &def->results[i]);
        lua_rawseti(L, -2, (int)i + 1);
    }
    lua_setfield(L, -2, "results");
}

// ---------------------------------------------------------------------------
// Functions

// The id of an action of the asked type (any type without one).
static bool _ab_listed_push(lua_State *L, const rb_snapshot_row_t *row, void *user) {
    // Row callback for rb_entries_push: true means one value was pushed, false means none. Without
    // a type the definition is not looked at, so a row that has none is still listed.
    const char *type = (const char *)user;
    const action_def_t *def = (const action_def_t *)row->definition;
    if (type && (!def || !def->type_name || strcmp(def->type_name, type) != 0)) return false;
    lua_pushstring(L, row->name);
    return true;
}

// Compares folder names as text, so an unrecognised type gives an empty array and no error, and
// actions of unknown trigger types can still be listed by their folder.
static int _ab_list(lua_State *L) {
    const char *type = luaL_optstring(L, 1, NULL);
    rb_entries_push(L, actions_registry_get(), _ab_listed_push, (void *)type);
    return 1;
}

static int _ab_match(lua_State *L) {
    const char *type_name = luaL_checkstring(L, 1);
    const char *block_id = luaL_checkstring(L, 2);
    uint8_t type = actions_type_parse(type_name);
    // ACTION_TYPE_UNKNOWN equals ACTION_TYPE_COUNT (11), so this rejects it too; such actions are
    // never indexed and could not be matched.
    if (type >= ACTION_TYPE_COUNT) return luaL_error(L, "unknown trigger type '%s'", type_name);
    uint16_t block = 0;
    if (!blocks_id_find(block_id, &block)) return luaL_error(L, "unknown block '%s'", block_id);
    _ab_tool_t tool;
    const item_def_t *item = _ab_tool_arg(L, 3, &tool, "Actions.match");
    item_state_t state = {};
    // Zeroed so that conditions on climate, sky, stack height, statuses and neighbours pass as
    // unknown. Only the phase is declared known, as solid, so target state conditions are tested
    // against 0.
    action_ctx_t ctx = {};
    ctx.item = item;
    ctx.item_state = &state;
    ctx.phase = 0;
    ctx.phase_known = 1;
    const action_def_t *found[AB_MATCH_MAX];
    uint32_t count = actions_block_match_all(type, block, &ctx, found, AB_MATCH_MAX);
    lua_createtable(L, (int)count, 0);
    for (uint32_t i = 0; i < count; i++) {
        lua_pushstring(L, found[i]->id);
        lua_rawseti(L, -2, (int)i + 1);
    }
    return 1;
}

// An unknown action or block raises an error here, while Actions.get and Actions.duration return
// nil for an unknown action.
static int _ab_results(lua_State *L) {
    const char *id = luaL_checkstring(L, 1);
    const char *block_id = luaL_checkstring(L, 2);
    const action_def_t *def = actions_def_get(id);
    if (!def) return luaL_error(L, "Actions.results: unknown action '%s'", id);
    uint16_t block = 0;
    if (!blocks_id_find(block_id, &block)) return luaL_error(L, "Actions.results: unknown block '%s'", block_id);
    lua_newtable(L);
    int n = 0;
    for (uint32_t i = 0; i < def->result_count && def->results; i++) {
        const char *item = actions_result_item(&def->results[i], block);
        // Results that resolve to no item are skipped. `n` counts apart from `i` to keep the array
        // free of holes: if only results 0 and 2 yield items, they land at 1 and 2.
        if (!item) continue;
        lua_createtable(L, 0, 2);
        _ab_set_text(L, "item", item);
        _ab_set_number(L, "count", actions_result_count(&def->results[i], item));
        lua_rawseti(L, -2, ++n);
    }
    return 1;
}

static int _ab_craft(lua_State *L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    _ab_tool_t tool;
    const item_def_t *item = _ab_tool_arg(L, 2, &tool, "Actions.craft");
    craft_stack_t stacks[CRAFT_STACKS_MAX];
    // Maps each accepted stack back to its index in the script's table, because unusable entries
    // are dropped. With only entries 2 and 4 valid, positions holds 2 and 4 for stacks 0 and 1.
    int positions[CRAFT_STACKS_MAX];
    uint32_t stack_count = 0;
    size_t length = lua_objlen(L, 1);
    for (size_t i = 1; i <= length && stack_count < CRAFT_STACKS_MAX; i++) {
        lua_rawgeti(L, 1, (int)i);
        if (lua_istable(L, -1)) {
            lua_getfield(L, -1, "item");
            // The entry table has moved to -2 under the item just pushed. From here the item is at
            // -2 and the count at -1.
            lua_getfield(L, -2, "count");
            const char *item_id = lua_type(L, -2) == LUA_TSTRING ? lua_tostring(L, -2) : NULL;
            lua_Number count = lua_isnumber(L, -1) ? lua_tonumber(L, -1) : 0;
            int32_t index = item_id ? registry_index_get(items_registry_get(), item_id) : -1;
            // The range check must come before the cast, since index 65536 would wrap to 0 as a
            // uint16_t. A count below 1 or NaN fails the last test and drops the stack.
            if (index >= 0 && index <= 65535 && items_def_by_id((uint16_t)index) && count >= 1.0) {
                stacks[stack_count].item = (uint16_t)index;
                // Converting a double beyond the uint32_t range is undefined, so large counts are
                // clamped first. Fractions are cut: 2.9 becomes 2.
                stacks[stack_count].units = count >= 4294967295.0 ? 0xFFFFFFFFu : (uint32_t)count;
                positions[stack_count] = (int)i;
                stack_count++;
            }
            lua_pop(L, 2);
        }
        lua_pop(L, 1);
    }
    if (stack_count == 0) {
        lua_pushnil(L);
        return 1;
    }
    item_state_t state = {};
    // No known flag is set, not even the phase as in _ab_match, so conditions that depend on the
    // surroundings pass.
    action_ctx_t ctx = {};
    ctx.item = item;
    ctx.item_state = &state;
    const action_def_t *candidates[AB_MATCH_MAX];
    uint32_t count = actions_craft_match_all(stacks, stack_count, &ctx, candidates, AB_MATCH_MAX);
    const action_def_t *craft = NULL;
    // Left uninitialised on purpose of the loop below: it is cleared before each trial and read
    // only once a craft has been found.
    craft_fit_t fit;
    for (uint32_t i = 0; i < count && !craft; i++) {
        // With a tool given, candidates it does not satisfy are passed over; with a bare hand this
        // filter is skipped.
        if (item && !actions_tool_matches(candidates[i], item)) continue;
        // Cleared for every candidate so that amounts from a failed trial cannot leak into the
        // next one.
        memset(&fit, 0, sizeof(fit));
        if (actions_craft_applies(candidates[i], stacks, stack_count, &ctx, &fit)) craft = candidates[i];
    }
    if (!craft) {
        lua_pushnil(L);
        return 1;
    }
    lua_newtable(L);
    _ab_set_text(L, "id", craft->id);
    _ab_set_number(L, "duration", actions_duration_get(craft, item, 0));
    lua_newtable(L);
    for (uint32_t i = 0; i < stack_count; i++) {
        if (fit.take[i] == 0) continue;
        lua_pushnumber(L, fit.take[i]);
        // Keyed by the script's own indices, so the table can have holes and needs pairs, not
        // ipairs. Taking 3 and 1 from stacks at positions 2 and 4 gives { [2] = 3, [4] = 1 }.
        lua_rawseti(L, -2, positions[i]);
    }
    lua_setfield(L, -2, "take");
    lua_newtable(L);
    int n = 0;
    for (uint32_t i = 0; i < craft->result_count && craft->results; i++) {
        const action_result_t *result = &craft->results[i];
        // Turns the 1-based target_index into an array index, with 0 and out-of-range values
        // falling back to the first ingredient. With 3 targets, 2 gives index 1, while 5 gives 4
        // and then 0.
        uint32_t ingredient = result->target_index >= 1 ? result->target_index - 1u : 0u;
        if (ingredient >= craft->target_count || ingredient >= CRAFT_STACKS_MAX) ingredient = 0;
        // The result is resolved against the block behind the item actually chosen for that
        // ingredient, so its material can follow what was put in.
        uint16_t source = actions_item_source_block(fit.chosen[ingredient]);
        const char *made = actions_result_item(result, source);
        if (!made) continue;
        lua_createtable(L, 0, 2);
        _ab_set_text(L, "item", made);
        _ab_set_number(L, "count", actions_result_count(result, made));
        lua_rawseti(L, -2, ++n);
    }
    lua_setfield(L, -2, "results");
    return 1;
}

static int _ab_get(lua_State *L) {
    const char *id = luaL_checkstring(L, 1);
    const action_def_t *def = actions_def_get(id);
    if (!def) {
        lua_pushnil(L);
        return 1;
    }
    _ab_push_action(L, def, _ab_block_opt(L, 2));
    return 1;
}

// Returns two values, seconds and factor. The action is looked up first, so an unknown id gives a
// single nil even when the tool argument is invalid.
static int _ab_duration(lua_State *L) {
    const char *id = luaL_checkstring(L, 1);
    const action_def_t *def = actions_def_get(id);
    if (!def) {
        lua_pushnil(L);
        return 1;
    }
    _ab_tool_t tool;
    const item_def_t *item = _ab_tool_arg(L, 2, &tool, "Actions.duration");
    uint16_t block = _ab_block_opt(L, 3);
    lua_pushnumber(L, actions_duration_get(def, item, block));
    lua_pushnumber(L, actions_duration_factor(def, item, block));
    return 2;
}

enum {
    AB_QUESTION_USES = 0,
    AB_QUESTION_RECIPES = 1,
    AB_QUESTION_TOOL_FOR = 2,
};

// For uses and recipes one matching target or result is enough. An action with no targets or
// results array answers no.
static bool _ab_item_answers(const action_def_t *def, const item_def_t *item, int question) {
    switch (question) {
    case AB_QUESTION_USES:
        for (uint32_t i = 0; i < def->target_count && def->targets; i++)
            if (actions_target_takes(&def->targets[i], item)) return true;
        return false;
    case AB_QUESTION_RECIPES:
        for (uint32_t i = 0; i < def->result_count && def->results; i++)
            if (actions_result_makes(&def->results[i], item)) return true;
        return false;
    // Handles AB_QUESTION_TOOL_FOR. The count test comes first so that an item without tool
    // components gets no for every action, whatever actions_tool_matches would say.
    default: return item->components.tool_count > 0 && actions_tool_matches(def, item);
    }
}

struct _ab_question_t {
    // Looked up once before the registry walk and checked for NULL there, so the row callback can
    // use it directly.
    const item_def_t *item;
    int question;
};

// Row callback like _ab_listed_push, but pushes the full action table. Rows without a definition
// are skipped because there is nothing to test.
static bool _ab_answer_push(lua_State *L, const rb_snapshot_row_t *row, void *user) {
    const _ab_question_t *ask = (const _ab_question_t *)user;
    const action_def_t *def = (const action_def_t *)row->definition;
    if (!def || !_ab_item_answers(def, ask->item, ask->question)) return false;
    _ab_push_action(L, def, 0);
    return true;
}

static int _ab_item_question(lua_State *L, int question) {
    const char *id = luaL_checkstring(L, 1);
    // Lives on this stack frame and is handed to the callback by address, so it is valid only
    // during the rb_entries_push call below.
    _ab_question_t ask = {items_def_get(id), question};
    if (!ask.item) return luaL_error(L, "unknown item '%s'", id);
    rb_entries_push(L, actions_registry_get(), _ab_answer_push, &ask);
    return 1;
}

// Lua calls a C function with the state alone, so each question needs its own small wrapper to
// supply the constant.
static int _ab_uses(lua_State *L) { return _ab_item_question(L, AB_QUESTION_USES); }
static int _ab_recipes(lua_State *L) { return _ab_item_question(L, AB_QUESTION_RECIPES); }
static int _ab_tool_for(lua_State *L) { return _ab_item_question(L, AB_QUESTION_TOOL_FOR); }

// Each row holds the Lua table, function name, C function and help text. The fixed bound makes an
// extra row a compile error, but a missing row would silently leave a zeroed entry at the end.
const registries_lua_fn_t ACTIONS_LUA_FNS[ACTIONS_LUA_FN_COUNT_VALUE] = {
    {"Actions", "list", _ab_list, "Actions.list([type]): array of registered action ids, optionally one trigger type"},
    {"Actions", "match", _ab_match,
     "Actions.match(type, block[, tool]): the action ids the crosshair would offer on `block` of trigger `type` "
     "with `tool` in hand (nil = bare; an item id, or a machine { tool = { components }, material = block }), win "
     "order"},
    {"Actions", "results", _ab_results,
     "Actions.results(id, block): the items the action yields on `block` per application, resolved: array of { "
     "item, count }"},
    {"Actions", "craft", _ab_craft,
     "Actions.craft(stacks[, tool]): the first craft `stacks` ({ { item, count }, ... }) can make with `tool` (an "
     "item id or a machine table; with one, only the crafts asking for its components) as { id, duration, take = "
     "{ [i] = units }, results = { { item, count } } }, or nil"},
    {"Actions", "get", _ab_get,
     "Actions.get(id[, block]): the parsed action { id, type, action_type, name, chance, priority, targets, "
     "results, ... } or nil; `name` names a _target result after `block`"},
    {"Actions", "duration", _ab_duration,
     "Actions.duration(id[, tool[, block]]): seconds, factor \xE2\x80\x94 the hold with `tool` in hand (an item id "
     "or a machine table, as Actions.match) on `block`, base_duration scaled by the action's duration_scale"},
    {"Actions", "uses", _ab_uses,
     "Actions.uses(item): every action that takes the item as a target/ingredient (what it is FOR), as "
     "Actions.get tables"},
    {"Actions", "recipes", _ab_recipes,
     "Actions.recipes(item): every action whose results yield the item (how it is MADE), as Actions.get tables"},
    {"Actions", "toolFor", _ab_tool_for,
     "Actions.toolFor(item): every action the item's tool components satisfy (what the tool works on), as "
     "Actions.get tables"},
};
// Uses the same constant as the array bound, so the two cannot disagree; adding or removing a
// function means changing that constant.
const uint32_t ACTIONS_LUA_FN_COUNT = ACTIONS_LUA_FN_COUNT_VALUE;
