// Lua value helpers for world places: positions, columns and dimensions by
// key, and colours of props tables; the engine's helpers cover the plain
// values. Errors are raised on the calling state with the messages scripts see.
#include "world/console_lua_world.h"

#include <cmath>
#include <cstring>

#include "content/blocks_parse.h"
#include "world/dimensions.h"

// Absolute stack index, so that pushing field values does not move it.
static int _world_abs_index(lua_State *L, int idx) {
    return (idx < 0 && idx > LUA_REGISTRYINDEX) ? lua_gettop(L) + idx + 1 : idx;
}

// --- dimensions -------------------------------------------------------------

// The dimension value at idx of a position table. *named tells whether it
// named one; raises for an unknown key or a value of another type.
static void _pos_dim_read(lua_State *L, int idx, uint16_t *dimension, bool *named) {
    *named = false;
    int type = lua_type(L, idx);
    if (type == LUA_TNIL || type == LUA_TNONE) return;
    if (type != LUA_TSTRING) {
        luaL_error(L, "pos.dim must be a dimension key (\"ns:world/dimensions/name\"), got a %s",
                   lua_typename(L, type));
        return;
    }
    const char *key = lua_tostring(L, idx);
    uint16_t found = 0;
    if (!dimension_index_find(key, &found)) {
        luaL_error(L, "unknown dimension '%s'", key);
        return;
    }
    *dimension = found;
    *named = true;
}

void console_lua_dim_get(lua_State *L, int idx, uint16_t *dimension) {
    if (!L) return;
    int type = lua_type(L, idx);
    if (type == LUA_TNIL || type == LUA_TNONE) return;
    if (type != LUA_TSTRING) {
        luaL_error(L, "bad argument #%d: a dimension key expected, got a %s", idx, lua_typename(L, type));
        return;
    }
    const char *key = lua_tostring(L, idx);
    uint16_t found = 0;
    if (!dimension_index_find(key, &found)) {
        luaL_error(L, "unknown dimension '%s'", key);
        return;
    }
    if (dimension) *dimension = found;
}

void console_lua_dim_push(lua_State *L, uint16_t dimension) {
    if (!L) return;
    const char *key = dimension_key_get(dimension);
    if (key)
        lua_pushstring(L, key);
    else
        lua_pushnil(L);
}

// --- positions --------------------------------------------------------------

// Reads the coordinates (and the dimension, which may raise) of a position
// table. A column accepts a missing keyed "y".
static bool _pos_read(lua_State *L, int idx, double xyz[3], bool column, uint16_t *dimension, bool *named) {
    *named = false;
    if (!L) return false;
    idx = _world_abs_index(L, idx);
    if (!lua_istable(L, idx)) return false;
    lua_getfield(L, idx, "x");
    bool keyed = lua_isnumber(L, -1) != 0;
    lua_pop(L, 1);
    static const char *const keys[3] = {"x", "y", "z"};
    for (int i = 0; i < 3; i++) {
        if (keyed)
            lua_getfield(L, idx, keys[i]);
        else
            lua_rawgeti(L, idx, i + 1);
        if (lua_isnumber(L, -1)) {
            xyz[i] = lua_tonumber(L, -1);
        } else if (keyed && column && i == 1 && lua_isnil(L, -1)) {
            xyz[i] = 0.0;
        } else {
            lua_pop(L, 1);
            return false;
        }
        lua_pop(L, 1);
    }
    if (keyed)
        lua_getfield(L, idx, "dim");
    else
        lua_rawgeti(L, idx, 4);
    uint16_t found = 0;
    _pos_dim_read(L, -1, &found, named);
    lua_pop(L, 1);
    if (*named && dimension) *dimension = found;
    return true;
}

bool console_lua_pos_get(lua_State *L, int idx, double xyz[3], uint16_t *dimension) {
    double read[3];
    bool named;
    if (!xyz || !_pos_read(L, idx, read, false, dimension, &named)) return false;
    memcpy(xyz, read, sizeof(read));
    return true;
}

// Floors toward negative infinity; false for NaN, infinities and values that
// leave the i32 range (a cast would be undefined there).
static bool _floor_i32(double value, int32_t *out) {
    double floored = std::floor(value);
    if (!(floored >= -2147483648.0 && floored <= 2147483647.0)) return false;
    *out = (int32_t)floored;
    return true;
}

static bool _block_read(lua_State *L, int idx, int32_t xyz[3], uint16_t *dimension, bool *named) {
    double read[3];
    int32_t block[3];
    if (!xyz || !_pos_read(L, idx, read, false, dimension, named)) return false;
    for (int i = 0; i < 3; i++) {
        if (!_floor_i32(read[i], &block[i])) return false;
    }
    memcpy(xyz, block, sizeof(block));
    return true;
}

bool console_lua_pos_get_block(lua_State *L, int idx, int32_t xyz[3], uint16_t *dimension) {
    bool named;
    return _block_read(L, idx, xyz, dimension, &named);
}

bool console_lua_pos_get_block_in(lua_State *L, int idx, int32_t xyz[3], uint16_t dimension) {
    uint16_t named_dimension = dimension;
    bool named;
    if (!_block_read(L, idx, xyz, &named_dimension, &named)) return false;
    if (named && named_dimension != dimension) {
        const char *given = dimension_key_get(dimension);
        const char *table_key = dimension_key_get(named_dimension);
        luaL_error(L, "position is in dimension '%s', not '%s'", table_key ? table_key : "?", given ? given : "?");
        return false;
    }
    return true;
}

bool console_lua_column_get(lua_State *L, int idx, double *x, double *z, uint16_t *dimension) {
    double read[3];
    bool named;
    if (!_pos_read(L, idx, read, true, dimension, &named)) return false;
    if (x) *x = read[0];
    if (z) *z = read[2];
    return true;
}

void console_lua_pos_push(lua_State *L, double x, double y, double z, uint16_t dimension) {
    if (!L) return;
    lua_createtable(L, 0, 4);
    lua_pushnumber(L, x);
    lua_setfield(L, -2, "x");
    lua_pushnumber(L, y);
    lua_setfield(L, -2, "y");
    lua_pushnumber(L, z);
    lua_setfield(L, -2, "z");
    const char *key = dimension_key_get(dimension);
    if (key) {
        lua_pushstring(L, key);
        lua_setfield(L, -2, "dim");
    }
}

// --- colours ----------------------------------------------------------------

// Pushes the field of the table at idx (nil when idx holds no table).
static void _world_props_field(lua_State *L, int idx, const char *name) {
    if (lua_istable(L, idx))
        lua_getfield(L, idx, name);
    else
        lua_pushnil(L);
}

uint16_t console_lua_color_parse(const char *text) { return color12_parse(text); }

static uint16_t _props_color_field(lua_State *L, int idx, const char *name) {
    _world_props_field(L, idx, name);
    int type = lua_type(L, -1);
    uint16_t color = 0;
    if (type == LUA_TSTRING || type == LUA_TNUMBER) color = console_lua_color_parse(lua_tostring(L, -1));
    lua_pop(L, 1);
    return color;
}

uint16_t console_lua_props_color(lua_State *L, int idx) {
    if (!L) return 0;
    idx = _world_abs_index(L, idx);
    uint16_t color = _props_color_field(L, idx, "color");
    return color ? color : _props_color_field(L, idx, "paint");
}
