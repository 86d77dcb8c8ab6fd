// Content Lua functions of blocks and items: Blocks.get, Blocks.airUse,
// Items.get, Items.list, Items.variant and the definition tables they push.
#include <cstring>

#include "content/blocks.h"
#include "content/items.h"
#include "content/registries_lua.h"
#include "engine/console_lua.h"
// Blocks.airUse answers with the fire model's own air rule.
#include "physics/fire_air.h"

// Definitions hold temperatures on the kelvin scale while Lua scripts see Celsius, so each
// conversion here subtracts this: a stored 573.15 is read as 300.
#define KELVIN_OFFSET 273.15f

// This helper and the two below expect the target table on top of the stack. The value is pushed
// above it, which puts the table at -2, and lua_setfield pops the value again, so the stack ends
// as it began.
static void _set_number(lua_State *L, const char *field, double value) {
    lua_pushnumber(L, value);
    lua_setfield(L, -2, field);
}

static void _set_text(lua_State *L, const char *field, const char *value) {
    // A null text leaves the field unset, so a script reads nil for it rather than an empty
    // string.
    if (!value) return;
    lua_pushstring(L, value);
    lua_setfield(L, -2, field);
}

static void _set_bool(lua_State *L, const char *field, bool value) {
    lua_pushboolean(L, value ? 1 : 0);
    lua_setfield(L, -2, field);
}

// Adds the "fire" table to the definition table on top of the stack. What the block is made of
// comes from the definition, while the four flags come from the tags of its id, which is why both
// are passed in.
static void _fire_push(lua_State *L, uint16_t id, const block_def_t *def) {
    const block_fire_t *fire = &def->fire;
    lua_newtable(L);
    // A temperature of zero or less means none was given; the field is then left out instead of
    // showing as -273.15.
    if (fire->ignite_temperature > 0.0f) _set_number(L, "ignite_temperature", fire->ignite_temperature - KELVIN_OFFSET);
    _set_number(L, "burn_temperature", fire->burn_temperature - KELVIN_OFFSET);
    _set_number(L, "burn_time", fire->burn_time);
    _set_number(L, "burn_layers", fire->burn_layers);
    // Scaled down by a million, so a stored 16000000 reads as 16.
    _set_number(L, "heat_value", fire->heat_value / 1000000.0);
    _set_number(L, "oxygen", fire->oxygen);
    _set_text(L, "spent", fire->spent);
    if (fire->burn_color_given) {
        lua_createtable(L, 4, 0);
        for (int i = 0; i < 4; i++) {
            lua_pushnumber(L, fire->burn_color[i]);
            // Lua arrays count from 1, so C elements 0 to 3 land at 1 to 4.
            lua_rawseti(L, -2, i + 1);
        }
        lua_setfield(L, -2, "color");
    }
    bool instant = blocks_def_has_tag(id, "base:instant_burn");
    // The instant tag implies the general one: a block tagged just base:instant_burn still answers
    // true for can_burn.
    _set_bool(L, "can_burn", instant || blocks_def_has_tag(id, "base:can_burn"));
    _set_bool(L, "instant_burn", instant);
    _set_bool(L, "feeds_fire", blocks_def_has_tag(id, "base:feeds_fire"));
    _set_bool(L, "kills_fire", blocks_def_has_tag(id, "base:kills_fire"));
    // Pops the fire table into the definition table beneath it.
    lua_setfield(L, -2, "fire");
}

// Leaves exactly one table on the stack in every case, so callers can return 1 without looking. An
// id without a definition gives an empty table, not nil.
void blocks_def_lua_push(lua_State *L, uint16_t id) {
    const block_def_t *def = blocks_def_by_id(id);
    lua_newtable(L);
    if (!def) return;
    const block_props_t *p = &def->props;
    _set_text(L, "id", def->id);
    // The keys are the names scripts read, so renaming one breaks them. Values pass through as
    // stored, with no unit conversion, and support_reach is cast to fit the float column.
    const struct {
        const char *name;
        float value;
    } props[] = {
        {"density", p->density},
        {"heat_capacity", p->heat_capacity},
        {"thermal_conductivity", p->thermal_conductivity},
        {"viscosity", p->viscosity},
        {"latent_heat", p->latent_heat},
        {"latent_heat_vaporization", p->latent_heat_vaporization},
        {"emissivity", p->emissivity},
        {"convective_coefficient", p->convective_coefficient},
        {"friction", p->friction},
        {"hardness", p->hardness},
        {"restitution", p->restitution},
        {"compressibility", p->compressibility},
        {"strength", p->strength},
        {"porosity", p->porosity},
        {"magnetism", p->magnetism},
        {"electrical_conductivity", p->electrical_conductivity},
        {"dielectric_breakdown", p->dielectric_breakdown},
        {"radioactivity", p->radioactivity},
        {"luminosity", p->luminosity_intensity},
        {"support_reach", (float)p->support_reach},
    };
    for (const auto &prop : props) _set_number(L, prop.name, prop.value);
    // Both points are left out when not above zero, so scripts must expect nil for a block that
    // does not melt or boil.
    if (def->melting_point > 0.0f) _set_number(L, "melting_point", def->melting_point - KELVIN_OFFSET);
    if (def->boiling_point > 0.0f) _set_number(L, "boiling_point", def->boiling_point - KELVIN_OFFSET);
    _set_number(L, "pollution_multiplier", def->pollution_multiplier);
    // Any kind other than modeled or void is reported as "strata".
    _set_text(L, "kind", def->kind == BLOCK_KIND_MODELED ? "modeled" : def->kind == BLOCK_KIND_VOID ? "void" : "strata");
    _set_text(L, "material", def->material);
    _set_text(L, "template", def->template_name);
    _fire_push(L, id, def);
}

int _blocks_lua_get(lua_State *L) {
    const char *id = luaL_checkstring(L, 1);
    uint16_t block = 0;
    // An unknown id gives nil, which lets a script tell it from a known block; blocks_def_lua_push
    // alone would give an empty table.
    if (!blocks_id_find(id, &block)) {
        lua_pushnil(L);
        return 1;
    }
    blocks_def_lua_push(L, block);
    return 1;
}

int _blocks_lua_air_use(lua_State *L) {
    const char *fuel_id = luaL_checkstring(L, 1);
    const char *oxidiser_id = luaL_checkstring(L, 2);
    uint16_t fuel = 0, oxidiser = 0;
    // Either id being unknown answers a plain 0, not nil or an error, so scripts can do arithmetic
    // on the result.
    if (!blocks_id_find(fuel_id, &fuel) || !blocks_id_find(oxidiser_id, &oxidiser)) {
        lua_pushinteger(L, 0);
        return 1;
    }
    // Widened to 64 bits before multiplying, so a large answer cannot wrap. A result of 3 becomes
    // 48 sixteenths.
    uint64_t sixteenths = (uint64_t)physics_fire_air_use(fuel, oxidiser) * 16u;
    // The cap is the largest multiple of 16 that fits 32 bits, so it still stands for a whole
    // number: 0xFFFFFFF0 / 16 = 268435455.
    if (sixteenths > 0xFFFFFFFFu) sixteenths = 0xFFFFFFF0u;
    console_lua_layers_push(L, (uint32_t)sixteenths);
    return 1;
}

void items_def_lua_push(lua_State *L, const item_def_t *def) {
    lua_newtable(L);
    if (!def) return;
    _set_text(L, "id", def->id);
    // The names differ from the enum here: a variant item is reported as "derived", and an
    // unrecognised kind as "?".
    _set_text(L, "source", def->kind == ITEM_KIND_AUTHORED ? "authored"
                           : def->kind == ITEM_KIND_BLOCK  ? "block"
                           : def->kind == ITEM_KIND_VARIANT ? "derived"
                                                            : "?");
    _set_text(L, "material", items_def_material(def));
    _set_text(L, "block", def->block);
    _set_text(L, "variant_of", def->template_name);
    _set_text(L, "model", def->model);
    _set_text(L, "texture", def->texture);
    _set_text(L, "shader", def->shader);
    lua_pushinteger(L, def->components.stack_size);
    lua_setfield(L, -2, "stack_size");
    lua_pushinteger(L, def->components.uses);
    lua_setfield(L, -2, "uses");
    lua_pushinteger(L, def->units_per_layer);
    lua_setfield(L, -2, "units_per_layer");
    _set_number(L, "mass", items_def_unit_mass(def));
    lua_pushinteger(L, def->components.container_layers);
    lua_setfield(L, -2, "container_layers");
    // The wire table exists just for items with a positive span, so a script can test item.wire to
    // know whether the item is a wire.
    if (def->wire_max_span > 0.0f) {
        lua_createtable(L, 0, 3);
        _set_number(L, "max_span", def->wire_max_span);
        _set_number(L, "cross_section", def->wire_cross_section);
        _set_bool(L, "bus", def->wire_bus != 0);
        lua_setfield(L, -2, "wire");
    }
    _set_text(L, "description", def->description);
    _set_text(L, "long_description", def->long_description);
    lua_createtable(L, 0, 2);
    _set_text(L, "texture", def->icon_texture);
    char tint[16];
    // The mask drops anything above 24 bits, so 0xFF336699 gives "#336699": seven characters and
    // the terminator, well inside the buffer.
    snprintf(tint, sizeof(tint), "#%06x", def->icon_tint & 0xFFFFFFu);
    _set_text(L, "tint", tint);
    lua_setfield(L, -2, "icon");
    lua_createtable(L, def->components.tool_count, 0);
    // The pointer is tested along with the count, so a count without a list gives an empty table.
    for (uint32_t i = 0; i < def->components.tool_count && def->components.tools; i++) {
        lua_pushstring(L, def->components.tools[i]);
        lua_rawseti(L, -2, (int)i + 1);
    }
    lua_setfield(L, -2, "tool");
    const char *tags[16];
    int32_t index = registry_index_get(items_registry_get(), def->id);
    // Tags are looked up by registry index, which takes the registry mutex. An item that is not
    // live has index -1 and gets an empty list; the range check guards the narrowing to 16 bits.
    // At most 16 tags are reported.
    uint32_t tag_count = (index >= 0 && index <= 65535) ? items_tags_get((uint16_t)index, tags, 16) : 0;
    lua_createtable(L, (int)tag_count, 0);
    for (uint32_t i = 0; i < tag_count; i++) {
        lua_pushstring(L, tags[i]);
        lua_rawseti(L, -2, (int)i + 1);
    }
    lua_setfield(L, -2, "tags");
}

int _items_lua_get(lua_State *L) {
    const char *id = luaL_checkstring(L, 1);
    const item_def_t *def = items_def_get(id);
    if (!def) {
        lua_pushnil(L);
        return 1;
    }
    items_def_lua_push(L, def);
    return 1;
}

// Items.list's filter: a tag (the leading '#' dropped) or a part of the id.
static bool _items_lua_listed_push(lua_State *L, const rb_snapshot_row_t *row, void *user) {
    const char *filter = (const char *)user;
    if (filter) {
        const char *tag = filter[0] == '#' ? filter + 1 : filter;
        // The index is checked before narrowing, since a larger one would wrap round and test some
        // other item's tags.
        bool tagged = row->index <= 65535 && items_def_has_tag((uint16_t)row->index, tag);
        // The id is searched for the filter as typed, '#' included, so "#base:fuel" works as a tag
        // filter while "iron" matches a tag or any id containing it.
        if (!tagged && !strstr(row->name, filter)) return false;
    }
    lua_pushstring(L, row->name);
    return true;
}

int _items_lua_list(lua_State *L) {
    const char *filter = luaL_optstring(L, 1, NULL);
    // The filter points into the Lua string at argument 1, which stays on the stack and so stays
    // alive during the walk. The cast just fits the void pointer; the callback does not write
    // through it.
    rb_entries_push(L, items_registry_get(), _items_lua_listed_push, (void *)filter);
    return 1;
}

int _items_lua_variant(lua_State *L) {
    const char *template_id = luaL_checkstring(L, 1);
    const char *block_id = luaL_checkstring(L, 2);
    uint16_t index = items_variant_get(template_id, block_id);
    // Index 0 means there is no such variant, so it is not looked up.
    const item_def_t *def = index ? items_def_by_id(index) : NULL;
    if (!def || !def->id) {
        lua_pushnil(L);
        return 1;
    }
    // Returns the variant's id and not its table; a script passes it to Items.get for the rest.
    lua_pushstring(L, def->id);
    return 1;
}
