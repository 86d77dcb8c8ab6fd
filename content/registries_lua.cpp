// Content Lua functions: the sets of rows, their registration and
// installation, registry snapshots, and the Registry, Tags, Slots, Climate,
// Multiblocks, BlockEntities and Orient functions.
#include "content/registries_lua.h"

#include <cstring>

#include "content/actions_lua.h"
#include "content/blocks.h"
#include "content/climates.h"
#include "content/items.h"
#include "content/multiblocks.h"
#include "content/registries.h"
#include "content/slots.h"
#include "content/tags.h"
#include "engine/console.h"
#include "engine/console_lua.h"
#include "content/display_names.h"
#include "engine/orient.h"
#include "engine/str.h"
// Cpu6502.run is listed with the content tables it is registered beside.
#include "physics/machines/cpu6502_lua.h"

// Exposes the content registries to Lua as global tables of functions. Listings built on
// registries first copy rows into a Lua-owned buffer and build the result tables after the
// iteration has ended, so a Lua error cannot jump out of a registry callback. Lookups check their
// arguments and either raise an error or return nil, depending on the function. The static row
// tables at the end tie each function to its table and name, and they are walked twice: once to
// register console commands with help text, once to put the functions into a Lua state.
#define RB_SNAPSHOT_SLACK 16u
// Both slacks are spare rows on top of a count taken before the iteration, so that a few entries
// added in between do not force a second pass.
#define RB_LIST_SLACK 8u
// Sizes the tag arrays on the C stack and is also the limit handed to the tag getters, so the two
// cannot drift apart. The member and slot limits below work the same way for userdata buffers.
#define RB_TAGS_MAX 64u
#define RB_MEMBERS_MAX 256u
#define RB_SLOTS_MAX 128u
// Pi / 180, so a yaw of 90 degrees becomes about 1.5708 radians.
#define RB_DEG_TO_RAD 0.017453292f

static const char *const _ORIENT_ERROR = "an orientation (0..23 or { up = dir, front = dir }) expected";

// ---------------------------------------------------------------------------
// Snapshots

struct _rb_snapshot_t {
    // Points into a Lua userdata, so the garbage collector owns the memory and a raised error does
    // not leak it.
    rb_snapshot_row_t *rows;
    uint32_t capacity;
    // Entries seen, not entries stored: a value above capacity means the buffer was too small.
    uint32_t count;
};

// Makes no Lua calls, as it runs inside registry_iterate. It goes on counting after the buffer is
// full, which tells rb_entries_snapshot how much room the next try needs. The name and definition
// are copied as pointers, not as contents.
static void _rb_snapshot_row(const registry_entry_t *entry, void *user) {
    _rb_snapshot_t *snapshot = (_rb_snapshot_t *)user;
    if (snapshot->count < snapshot->capacity) {
        rb_snapshot_row_t *row = &snapshot->rows[snapshot->count];
        row->name = entry->name;
        row->index = entry->index;
        row->definition = entry->definition;
    }
    snapshot->count++;
}

// Leaves the userdata that holds the rows on top of the Lua stack. The caller must keep it there
// while it reads the rows and remove it afterwards, because once it is off the stack the collector
// may free them.
rb_snapshot_row_t *rb_entries_snapshot(lua_State *L, registry_t *registry, uint32_t *out_count) {
    uint32_t capacity = registry_count(registry) + RB_SNAPSHOT_SLACK;
    for (;;) {
        _rb_snapshot_t snapshot;
        snapshot.rows = (rb_snapshot_row_t *)lua_newuserdata(L, (size_t)capacity * sizeof(rb_snapshot_row_t));
        snapshot.capacity = capacity;
        snapshot.count = 0;
        if (registry) registry_iterate(registry, _rb_snapshot_row, &snapshot);
        // With 40 entries the first buffer holds 56 rows. Should the iteration then see 60, the
        // buffer is dropped and the next one holds 76, so a returned snapshot is never cut short.
        if (snapshot.count <= capacity) {
            if (out_count) *out_count = snapshot.count;
            return snapshot.rows;
        }
        lua_pop(L, 1);
        capacity = snapshot.count + RB_SNAPSHOT_SLACK;
    }
}

// Gives NULL while the registry set is not started, so callers have one case to handle for a
// missing set and a missing registry.
static registry_t *_rb_registry(const char *type_name) {
    registries_t *set = registries_instance_get();
    return set && set->get ? set->get(type_name) : NULL;
}

// Leaves exactly one new value on the stack, an array table, which is empty for a NULL registry.
// The push callback must leave one value on the stack when it returns true and nothing when it
// returns false. It runs after the iteration is over, so it may allocate or raise.
void rb_entries_push(lua_State *L, registry_t *registry, rb_entry_push_fn_t push, void *user) {
    lua_newtable(L);
    if (!registry) return;
    // The absolute index stays right while the snapshot and the pushed values pile up above the
    // table; a relative index would shift.
    int result = lua_gettop(L);
    uint32_t count = 0;
    rb_snapshot_row_t *rows = rb_entries_snapshot(L, registry, &count);
    int n = 0;
    for (uint32_t i = 0; i < count; i++) {
        // The position n moves on only for accepted rows, so rows that are turned down leave no
        // holes in the Lua array.
        if (push(L, &rows[i], user)) lua_rawseti(L, result, ++n);
    }
    // Drops the snapshot userdata, which brings the result table back to the top.
    lua_pop(L, 1);
}

static bool _rb_name_push(lua_State *L, const rb_snapshot_row_t *row, void *user) {
    (void)user;
    lua_pushstring(L, row->name);
    return true;
}

static void _rb_names_push(lua_State *L, const char *type_name) {
    rb_entries_push(L, _rb_registry(type_name), _rb_name_push, NULL);
}

// ---------------------------------------------------------------------------
// Registry

struct _registries_lua_row_t {
    const char *type_name;
    uint32_t count;
};

struct _registries_lua_list_t {
    _registries_lua_row_t *rows;
    uint32_t capacity;
    uint32_t count;
};

// Runs with the set's mutex held, so it only fills plain memory: a Lua error raised here would
// jump past the unlock. Like the entry snapshot, it counts beyond capacity to report the size
// needed.
static void _registries_lua_list_entry(registry_t *registry, void *user) {
    _registries_lua_list_t *list = (_registries_lua_list_t *)user;
    if (list->count < list->capacity) {
        list->rows[list->count].type_name = registry_type_name(registry);
        list->rows[list->count].count = registry_count(registry);
    }
    list->count++;
}

// Builds a table keyed by registry type name with the entry count as the value. The rows are
// gathered first and turned into Lua values after iterate has returned and released the mutex. A
// set that is not started gives an empty table.
static int _registries_lua_list(lua_State *L) {
    registries_t *set = registries_instance_get();
    if (!set || !set->count || !set->iterate) {
        lua_newtable(L);
        return 1;
    }
    uint32_t capacity = set->count() + RB_LIST_SLACK;
    _registries_lua_list_t list;
    for (;;) {
        list.rows = (_registries_lua_row_t *)lua_newuserdata(L, (size_t)capacity * sizeof(_registries_lua_row_t));
        list.capacity = capacity;
        list.count = 0;
        set->iterate(_registries_lua_list_entry, &list);
        // A registry may be added between count and iterate. With 10 registries there is room for
        // 18; if 20 are then seen, the loop tries again with room for 28.
        if (list.count <= capacity) break;
        lua_pop(L, 1);
        capacity = list.count + RB_LIST_SLACK;
    }
    lua_createtable(L, 0, (int)list.count);
    for (uint32_t i = 0; i < list.count; i++) {
        // lua_setfield needs a key string, so a row without a name is passed over.
        if (!list.rows[i].type_name) continue;
        lua_pushinteger(L, list.rows[i].count);
        lua_setfield(L, -2, list.rows[i].type_name);
    }
    // The row buffer lies beneath the result; it is removed only now because the loop above still
    // read from it.
    lua_remove(L, -2);
    return 1;
}

// Never returns NULL to its callers: luaL_error leaves the function by a jump, so they use the
// result unchecked.
static registry_t *_registries_lua_check(lua_State *L, int idx) {
    const char *type_name = luaL_checkstring(L, idx);
    registry_t *registry = _rb_registry(type_name);
    if (!registry) luaL_error(L, "unknown registry '%s'", type_name);
    return registry;
}

static bool _registries_lua_entry_push(lua_State *L, const rb_snapshot_row_t *row, void *user) {
    (void)user;
    lua_createtable(L, 0, 2);
    lua_pushinteger(L, row->index);
    lua_setfield(L, -2, "index");
    lua_pushstring(L, row->name);
    lua_setfield(L, -2, "id");
    return true;
}

static int _registries_lua_entries(lua_State *L) {
    rb_entries_push(L, _registries_lua_check(L, 1), _registries_lua_entry_push, NULL);
    return 1;
}

static int _registries_lua_index(lua_State *L) {
    registry_t *registry = _registries_lua_check(L, 1);
    const char *id = luaL_checkstring(L, 2);
    int32_t index = registry_index_get(registry, id);
    // A negative index is the registry's answer for an id it does not hold; Lua sees nil instead.
    if (index < 0)
        lua_pushnil(L);
    else
        lua_pushinteger(L, index);
    return 1;
}

static int _registries_lua_name(lua_State *L) {
    registry_t *registry = _registries_lua_check(L, 1);
    lua_Number index = luaL_checknumber(L, 2);
    // Written as a negated comparison so that NaN is turned away as well. The range must be
    // checked before the cast, since converting an out-of-range double to uint32_t is undefined. A
    // fraction is cut off: 2.7 looks up index 2.
    if (!(index >= 0) || index >= 4294967295.0) {
        lua_pushnil(L);
        return 1;
    }
    const registry_entry_t *entry = registry_entry_by_index(registry, (uint32_t)index);
    if (entry && entry->name)
        lua_pushstring(L, entry->name);
    else
        lua_pushnil(L);
    return 1;
}

// ---------------------------------------------------------------------------
// Tags

// "blocks" or "items" for the Lua domain names; raises otherwise.
static const char *_tags_domain(lua_State *L, int idx) {
    // The singular Lua names become the plural names that _tags_of compares and tags_members_get
    // receives. The final return is never reached, as luaL_error does not come back.
    const char *domain = luaL_checkstring(L, idx);
    if (strcmp(domain, "block") == 0) return "blocks";
    if (strcmp(domain, "item") == 0) return "items";
    luaL_error(L, "tag domain must be \"block\" or \"item\", not '%s'", domain);
    return NULL;
}

// The tags of a block or item; raises for an unknown id.
static uint32_t _tags_of(lua_State *L, const char *domain, const char *id, const char **out) {
    // The domain must come from _tags_domain, because anything other than "blocks" is handled as
    // an item here. The out array must have room for RB_TAGS_MAX pointers.
    if (strcmp(domain, "blocks") == 0) {
        uint16_t block = 0;
        if (!blocks_id_find(id, &block)) luaL_error(L, "unknown block '%s'", id);
        return blocks_tags_get(block, out, RB_TAGS_MAX);
    }
    int32_t index = registry_index_get(items_registry_get(), id);
    // The upper bound comes before the cast to uint16_t: index 65536 would otherwise wrap to 0 and
    // name a different item.
    if (index < 0 || index > 65535 || !items_def_by_id((uint16_t)index)) luaL_error(L, "unknown item '%s'", id);
    return items_tags_get((uint16_t)index, out, RB_TAGS_MAX);
}

static int _tags_lua_has(lua_State *L) {
    const char *domain = _tags_domain(L, 1);
    const char *id = luaL_checkstring(L, 2);
    const char *tag = luaL_checkstring(L, 3);
    // Accepts both spellings, so "#ns:tag" and "ns:tag" ask for the same tag. Only the pointer
    // moves; the string stays anchored as an argument on the Lua stack.
    if (tag[0] == '#') tag++;
    const char *tags[RB_TAGS_MAX];
    uint32_t count = _tags_of(L, domain, id, tags);
    bool found = false;
    for (uint32_t i = 0; i < count && !found; i++) found = string_equals(tags[i], tag);
    lua_pushboolean(L, found ? 1 : 0);
    return 1;
}

static int _tags_lua_of(lua_State *L) {
    const char *domain = _tags_domain(L, 1);
    const char *id = luaL_checkstring(L, 2);
    const char *tags[RB_TAGS_MAX];
    uint32_t count = _tags_of(L, domain, id, tags);
    lua_createtable(L, (int)count, 0);
    for (uint32_t i = 0; i < count; i++) {
        lua_pushstring(L, tags[i]);
        lua_rawseti(L, -2, (int)i + 1);
    }
    return 1;
}

static int _tags_lua_members(lua_State *L) {
    const char *domain = _tags_domain(L, 1);
    const char *tag = luaL_checkstring(L, 2);
    if (tag[0] == '#') tag++;
    // The buffer is userdata, so it is reclaimed even if building the result raises an error. It
    // sits below the result table until lua_remove takes it out.
    const char **members = (const char **)lua_newuserdata(L, RB_MEMBERS_MAX * sizeof(const char *));
    uint32_t count = tags_members_get(domain, tag, members, RB_MEMBERS_MAX);
    lua_createtable(L, (int)count, 0);
    for (uint32_t i = 0; i < count; i++) {
        lua_pushstring(L, members[i]);
        lua_rawseti(L, -2, (int)i + 1);
    }
    lua_remove(L, -2);
    return 1;
}

// ---------------------------------------------------------------------------
// Slots

static int _slots_lua_list(lua_State *L) {
    // The definitions are copied into a userdata, which keeps RB_SLOTS_MAX whole structures off
    // the C stack. lua_pushstring makes its own copy of each id, so the buffer can go once the
    // loop is done.
    slot_def_t *defs = (slot_def_t *)lua_newuserdata(L, RB_SLOTS_MAX * sizeof(slot_def_t));
    uint32_t count = slots_snapshot(defs, RB_SLOTS_MAX);
    lua_createtable(L, (int)count, 0);
    for (uint32_t i = 0; i < count; i++) {
        lua_pushstring(L, defs[i].id);
        lua_rawseti(L, -2, (int)i + 1);
    }
    lua_remove(L, -2);
    return 1;
}

// Expects the target table on top of the stack and leaves it there. A NULL value sets nothing, so
// the field reads as nil in Lua.
static void _slots_text(lua_State *L, const char *field, const char *value) {
    if (!value) return;
    lua_pushstring(L, value);
    lua_setfield(L, -2, field);
}

// Answers for plain slots and for sub-slots such as "ml:back/3". A sub-slot has no definition of
// its own: its parent's is looked up, and the hotkey, order, group, hud and image fields are the
// parent's, while id and name follow the id that was asked for.
static int _slots_lua_get(lua_State *L) {
    const char *id = luaL_checkstring(L, 1);
    char parent[SLOT_ID_MAX + 1];
    uint16_t number = 0;
    bool sub = slots_parse_sub(id, NULL, 0, &number);
    slot_def_t def;
    if (sub) {
        const char *slash = strchr(id, '/');
        // For "ml:back/3" the slash is at offset 7, so the parent is the 7 characters "ml:back". A
        // parent part longer than SLOT_ID_MAX would not fit the buffer, which has one extra byte
        // for the terminator, and is answered with nil.
        if ((size_t)(slash - id) > SLOT_ID_MAX) {
            lua_pushnil(L);
            return 1;
        }
        string_copy_n(parent, id, (size_t)(slash - id), sizeof(parent));
    }
    if (!slots_def_copy(sub ? parent : id, &def)) {
        lua_pushnil(L);
        return 1;
    }
    char name[128];
    names_slot(id, name, sizeof(name));
    lua_newtable(L);
    _slots_text(L, "id", id);
    _slots_text(L, "name", name);
    if (sub) {
        // A sub-slot reports "*" whatever its parent accepts; the rule that comes from a given
        // container item is asked for through _slots_lua_container_accepts.
        _slots_text(L, "accepts", "*");
        _slots_text(L, "parent", parent);
        lua_pushinteger(L, number);
        lua_setfield(L, -2, "index");
    } else if (def.accepts_any || !def.accepts) {
        _slots_text(L, "accepts", "*");
    } else {
        // The stored tag has no "#", so it is added here: "ns:tag" is reported as "#ns:tag", while
        // "*" stands for no restriction.
        lua_pushfstring(L, "#%s", def.accepts);
        lua_setfield(L, -2, "accepts");
    }
    _slots_text(L, "hotkey", def.hotkey);
    _slots_text(L, "on_hotkey", def.on_hotkey == SLOT_HOTKEY_OPEN ? "open" : "swap");
    lua_pushinteger(L, def.order);
    lua_setfield(L, -2, "order");
    _slots_text(L, "group", def.group);
    lua_pushboolean(L, def.hud ? 1 : 0);
    lua_setfield(L, -2, "hud");
    _slots_text(L, "background", def.background);
    _slots_text(L, "icon", def.icon);
    // Only container slots get this nested table, so a script can test whether the field is
    // present.
    if (def.kind == SLOT_KIND_CONTAINER) {
        lua_newtable(L);
        lua_pushinteger(L, def.container_max);
        lua_setfield(L, -2, "max");
        lua_pushboolean(L, def.container_hud ? 1 : 0);
        lua_setfield(L, -2, "hud");
        _slots_text(L, "background", def.container_background);
        lua_createtable(L, def.container_hotkey_count, 0);
        // Bounded by the stored count and by the array's size, so a count that is too large cannot
        // read past the array.
        for (uint32_t i = 0; i < def.container_hotkey_count && i < SLOT_CONTAINER_HOTKEYS; i++) {
            lua_pushstring(L, def.container_hotkeys[i]);
            lua_rawseti(L, -2, (int)i + 1);
        }
        lua_setfield(L, -2, "hotkeys");
        lua_setfield(L, -2, "container");
    }
    return 1;
}

static int _slots_lua_accepts(lua_State *L) {
    const char *slot = luaL_checkstring(L, 1);
    // The item may be left out or nil, in which case slots_accepts receives NULL.
    const char *item = luaL_optstring(L, 2, NULL);
    lua_pushboolean(L, slots_accepts(slot, item) ? 1 : 0);
    return 1;
}

static int _slots_lua_container_count(lua_State *L) {
    const char *slot = luaL_checkstring(L, 1);
    const char *item = luaL_optstring(L, 2, NULL);
    slot_def_t def;
    // An unknown slot gives 0, the same answer as a slot that provides no sub-slots, and raises no
    // error.
    uint32_t count = slots_def_copy(slot, &def) ? slots_container_count(&def, item) : 0;
    lua_pushinteger(L, count);
    return 1;
}

static int _slots_lua_container_accepts(lua_State *L) {
    const char *item = luaL_checkstring(L, 1);
    lua_Integer index = luaL_checkinteger(L, 2);
    // The range check guards the cast: 65536 would wrap to 0 and ask about the first sub-slot.
    // With no rule to report, the answer is "*".
    const char *rule = (index >= 0 && index < 65536) ? slots_container_accepts(item, (uint16_t)index) : NULL;
    lua_pushstring(L, rule ? rule : "*");
    return 1;
}

// ---------------------------------------------------------------------------
// Climates, multiblocks, block entities

static bool _climates_lua_entry_push(lua_State *L, const rb_snapshot_row_t *row, void *user) {
    (void)user;
    // A missing definition, name or description becomes an empty string, so both text fields are
    // always present as strings in the row.
    const climate_def_t *def = (const climate_def_t *)row->definition;
    lua_createtable(L, 0, 4);
    lua_pushstring(L, row->name);
    lua_setfield(L, -2, "id");
    lua_pushstring(L, def && def->name ? def->name : "");
    lua_setfield(L, -2, "name");
    lua_pushstring(L, def && def->description ? def->description : "");
    lua_setfield(L, -2, "description");
    lua_pushinteger(L, row->index);
    lua_setfield(L, -2, "index");
    return true;
}

static int _climates_lua_list(lua_State *L) {
    rb_entries_push(L, climates_registry_get(), _climates_lua_entry_push, NULL);
    return 1;
}

static int _multiblocks_lua_patterns(lua_State *L) {
    // Without a registry of this type name the result is an empty table, not an error.
    _rb_names_push(L, "multiblock");
    return 1;
}

static int _block_entities_lua_list(lua_State *L) {
    _rb_names_push(L, "block_entity");
    return 1;
}

static const char *_multiblock_kind_name(uint8_t kind) {
    switch (kind) {
    case MULTIBLOCK_KIND_ANY: return "any";
    case MULTIBLOCK_KIND_EMPTY: return "empty";
    case MULTIBLOCK_KIND_BLOCK: return "block";
    case MULTIBLOCK_KIND_MASTER: return "master";
    // Keeps the kind field a string even for a value outside the known kinds.
    default: return "?";
    }
}

static int _multiblocks_lua_pattern(lua_State *L) {
    const char *id = luaL_checkstring(L, 1);
    multiblocks_lock();
    const multiblock_def_t *def = multiblocks_def_get_locked(id);
    multiblocks_unlock();
    if (!def) {
        lua_pushnil(L);
        return 1;
    }
    lua_newtable(L);
    // Falls back to the id that was asked for when the definition carries no name, so the id field
    // is always set.
    lua_pushstring(L, def->name ? def->name : id);
    lua_setfield(L, -2, "id");
    if (def->master) {
        lua_pushstring(L, def->master);
        lua_setfield(L, -2, "master");
    }
    lua_pushstring(L, def->rotations ? "yaw" : "none");
    lua_setfield(L, -2, "rotations");
    lua_createtable(L, def->cell_count, 0);
    for (uint32_t i = 0; i < def->cell_count && def->cells; i++) {
        const multiblock_offset_t *cell = &def->cells[i];
        lua_createtable(L, 0, 6);
        lua_pushinteger(L, cell->dx);
        lua_setfield(L, -2, "x");
        lua_pushinteger(L, cell->dy);
        lua_setfield(L, -2, "y");
        lua_pushinteger(L, cell->dz);
        lua_setfield(L, -2, "z");
        // Cells store an index into the pattern's shared key table. An index outside it yields no
        // key, and the cell is then reported with kind "?" and without block or fill.
        const multiblock_key_t *key = (def->keys && cell->key < def->key_count) ? &def->keys[cell->key] : NULL;
        lua_pushstring(L, key ? _multiblock_kind_name(key->kind) : "?");
        lua_setfield(L, -2, "kind");
        // The wildcard flag wins over a block name. A key with neither leaves out both block and
        // fill, since the fill rule is reported only beside a block rule.
        const char *rule = key ? (key->wildcard ? "*" : key->block) : NULL;
        if (rule) {
            lua_pushstring(L, rule);
            lua_setfield(L, -2, "block");
            lua_pushstring(L, key->fill ? "full" : "any");
            lua_setfield(L, -2, "fill");
        }
        lua_rawseti(L, -2, (int)i + 1);
    }
    lua_setfield(L, -2, "cells");
    return 1;
}

// ---------------------------------------------------------------------------
// Orientation

static uint8_t _orient_check(lua_State *L, int idx) {
    uint8_t turn = 0;
    if (!console_lua_orient_get(L, idx, &turn)) luaL_error(L, "%s", _ORIENT_ERROR);
    return turn;
}

static int _orient_lua_of(lua_State *L) {
    lua_pushinteger(L, _orient_check(L, 1));
    return 1;
}

static int _orient_lua_basis(lua_State *L) {
    uint8_t turn = _orient_check(L, 1);
    int8_t right[3], up[3], front[3];
    // The out arguments are in the order right, up, front. Each push below leaves one value, which
    // the following lua_setfield takes off again.
    orient_basis(turn, right, up, front);
    lua_createtable(L, 0, 3);
    console_lua_dir_push(L, up);
    lua_setfield(L, -2, "up");
    console_lua_dir_push(L, front);
    lua_setfield(L, -2, "front");
    console_lua_dir_push(L, right);
    lua_setfield(L, -2, "right");
    return 1;
}

static int _orient_lua_turn_y(lua_State *L) {
    uint8_t turn = _orient_check(L, 1);
    lua_Integer n = luaL_optinteger(L, 2, 1);
    static const int8_t axis[3] = {0, 1, 0};
    // Four quarter turns lead back to the start, so only the two lowest bits of n count. The
    // unsigned cast makes negative values work: -1 gives 3 turns, the same as one turn back, and 5
    // gives 1.
    for (uint32_t i = 0; i < ((uint64_t)n & 3u); i++) turn = orient_turn(turn, axis);
    lua_pushinteger(L, turn);
    return 1;
}

static int _orient_lua_facing(lua_State *L) {
    lua_Number yaw = luaL_checknumber(L, 1);
    // Scripts give the yaw in degrees, while orient_from_face is handed radians.
    lua_pushinteger(L, orient_from_face(1, (float)yaw * RB_DEG_TO_RAD));
    return 1;
}

// ---------------------------------------------------------------------------
// Sets

static const registries_lua_fn_t _REGISTRIES_CONTENT_FNS[] = {
    {"Multiblocks", "list", _multiblocks_lua_patterns,
     "Multiblocks.list() -> table: the registered multiblock pattern ids"},
    {"Multiblocks", "get", _multiblocks_lua_pattern,
     "Multiblocks.get(id) -> table: the pattern { id, master, rotations, cells }, nil when unknown (or on a "
     "client)"},
    {"Climate", "list", _climates_lua_list,
     "Climate.list() -> table: every registered climate { id, name, description, index }"},
    {"Slots", "list", _slots_lua_list, "Slots.list(): array of the registered player slot ids, in display order"},
    {"Slots", "get", _slots_lua_get,
     "Slots.get(id): the slot def { id, name, accepts, hotkey, on_hotkey, order, group, hud, background, icon, "
     "container }, or nil"},
    {"Slots", "accepts", _slots_lua_accepts,
     "Slots.accepts(slot, item): true when the slot takes the item (its accepts tag, or anything)"},
    {"Slots", "containerCount", _slots_lua_container_count,
     "Slots.containerCount(slot, item): the sub-slots a carry container item provides when worn in the slot "
     "(0 = none)"},
    {"Slots", "containerAccepts", _slots_lua_container_accepts,
     "Slots.containerAccepts(item, index): the gate of sub-slot `index` (the number in its id: ml:back/3 = 3) of "
     "the carry container `item` worn \xE2\x80\x94 its base:container \"accepts\" (\"#ns:tag\"), \"*\" = anything"},
    {"Blocks", "get", _blocks_lua_get,
     "Blocks.get(id): the block def { density, heat_capacity, strength, hardness, ..., melting_point, "
     "boiling_point, kind, material, template, fire = { burn_temperature, burn_time, heat_value, can_burn, ... } "
     "} or nil"},
    {"Blocks", "airUse", _blocks_lua_air_use,
     "Blocks.airUse(fuel, oxidiser) -> layers: the packets (layers) of the oxidiser one bite of the fuel uses up "
     "\xE2\x80\x94 a layer of it, a packet of a gas fuel"},
    {"Items", "get", _items_lua_get,
     "Items.get(id) -> table: an item definition { id, source, material, block, variant_of, model, texture, "
     "shader, stack_size, uses, units_per_layer, mass, container_layers, wire = { max_span, cross_section }, "
     "description, long_description, icon, tool, tags } or nil (the two texts are locale keys)"},
    {"Items", "list", _items_lua_list,
     "Items.list([filter]): every registered item id, optionally filtered by item tag or id substring"},
    {"Items", "variant", _items_lua_variant,
     "Items.variant(templateId, blockId): the item id of that template made of that material, or nil"},
    {"BlockEntities", "list", _block_entities_lua_list,
     "BlockEntities.list() -> table: the registered block entity type ids"},
    {"Tags", "has", _tags_lua_has,
     "Tags.has(domain, id, tag) -> boolean: the block / item (domain \"block\" | \"item\") carries the tag"},
    {"Tags", "of", _tags_lua_of, "Tags.of(domain, id) -> table: every tag the block / item belongs to"},
    {"Tags", "members", _tags_lua_members,
     "Tags.members(domain, tag) -> table: the tag's member ids (cache it: the tag registry reads assets)"},
};
// Taken from the array itself, so it follows when rows are added. The assertion below must be
// changed along with the table or the build stops.
static const uint32_t _REGISTRIES_CONTENT_FN_COUNT =
    sizeof(_REGISTRIES_CONTENT_FNS) / sizeof(_REGISTRIES_CONTENT_FNS[0]);
static_assert(sizeof(_REGISTRIES_CONTENT_FNS) / sizeof(_REGISTRIES_CONTENT_FNS[0]) == 17, "set 0 has 17 rows");

static const registries_lua_fn_t _REGISTRIES_ORIENT_FNS[] = {
    {"Orient", "of", _orient_lua_of,
     "Orient.of(spec) -> integer: a turn id from 0..23 or { up = dir, front = dir } (dir: \"+x\"..\"-z\" or "
     "{x,y,z})"},
    {"Orient", "basis", _orient_lua_basis,
     "Orient.basis(spec) -> { up, front, right }: where local +Y, +Z and +X point, {x,y,z} each"},
    {"Orient", "turnY", _orient_lua_turn_y,
     "Orient.turnY(spec[, n]) -> integer: n quarter turns about +Y (default 1), setBlocks' rotation sense (+X -> "
     "+Z)"},
    {"Orient", "facing", _orient_lua_facing,
     "Orient.facing(yaw) -> integer: what a floor placement looking along yaw (degrees, 0 = -Z) gets: front "
     "toward the player"},
};
// Written by hand and must match the table above: a larger number would read past the array, a
// smaller one would leave its last rows unregistered. The same holds for the Cpu6502 and Registry
// counts.
static const uint32_t _REGISTRIES_ORIENT_FN_COUNT = 4;

// The help is NULL here because _registries_row_help supplies it.
static const registries_lua_fn_t _REGISTRIES_CPU_FNS[] = {
    {"Cpu6502", "run", cpu6502_lua_run, NULL},
};
static const uint32_t _REGISTRIES_CPU_FN_COUNT = 1;

static const registries_lua_fn_t _REGISTRY_LUA_FNS[] = {
    {"Registry", "list", _registries_lua_list, "Registry.list(): table of registry type -> entry count"},
    {"Registry", "entries", _registries_lua_entries,
     "Registry.entries(type): array of {index, id} for a registry (e.g. \"block\")"},
    {"Registry", "index", _registries_lua_index, "Registry.index(type, id): the dense index of an id, or nil"},
    {"Registry", "name", _registries_lua_name, "Registry.name(type, index): the id at a dense index, or nil"},
};
static const uint32_t _REGISTRY_LUA_FN_COUNT = 4;

// Both registration and installation walk this list, so a new set added here reaches the console
// and Lua states alike. Counts are held by address and read when the list is walked, which also
// works for a count defined in another file.
static const registries_lua_set_t _REGISTRIES_LUA_SETS[] = {
    {_REGISTRIES_CONTENT_FNS, &_REGISTRIES_CONTENT_FN_COUNT},
    {ACTIONS_LUA_FNS, &ACTIONS_LUA_FN_COUNT},
    {_REGISTRIES_ORIENT_FNS, &_REGISTRIES_ORIENT_FN_COUNT},
    {_REGISTRIES_CPU_FNS, &_REGISTRIES_CPU_FN_COUNT},
    {_REGISTRY_LUA_FNS, &_REGISTRY_LUA_FN_COUNT},
};

// The Cpu6502 row's help lives with its function in another file, so it is
// read at run time rather than in the static table.
static const char *_registries_row_help(const registries_lua_fn_t *row) {
    // Matched by function pointer, so the row keeps its help even if its table or name is changed.
    if (row->function == cpu6502_lua_run) return CPU6502_RUN_HELP;
    return row->help;
}

// Registers each row as a console command. A row that fails does not stop the loop: the remaining
// rows are still registered, and the result is false if at least one failed.
bool _registries_commands_register(void) {
    bool ok = true;
    for (const registries_lua_set_t &set : _REGISTRIES_LUA_SETS) {
        for (uint32_t i = 0; i < *set.count; i++) {
            const registries_lua_fn_t *row = &set.rows[i];
            if (!console_command_register(row->table, row->name, row->function, NULL, _registries_row_help(row)))
                ok = false;
        }
    }
    return ok;
}

// Puts the functions into the given Lua state and leaves its stack as it found it. Running it
// twice on one state is harmless, as the same fields are simply set again.
void registries_lua_install(lua_State *L) {
    if (!L) return;
    for (const registries_lua_set_t &set : _REGISTRIES_LUA_SETS) {
        for (uint32_t i = 0; i < *set.count; i++) {
            const registries_lua_fn_t *row = &set.rows[i];
            lua_getglobal(L, row->table);
            // An existing table is reused, so functions already in it under other names survive,
            // and rows that share a table end up together: the first "Slots" row creates it and
            // the later ones find it. A global of another type is replaced by a new table.
            if (!lua_istable(L, -1)) {
                lua_pop(L, 1);
                lua_newtable(L);
                // lua_setglobal takes the value off the stack, so a second reference is pushed to
                // keep the table for lua_setfield.
                lua_pushvalue(L, -1);
                lua_setglobal(L, row->table);
            }
            lua_pushcfunction(L, row->function);
            lua_setfield(L, -2, row->name);
            lua_pop(L, 1);
        }
    }
}
