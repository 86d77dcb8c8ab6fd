// Lua value helpers: readers and pushers of world values shared by every
// console function. They keep no state; errors are raised on the calling
// state with the messages scripts see.
#include "engine/console_lua.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "content/blocks_parse.h"
#include "engine/console_session.h"
#include "engine/orient.h"
#include "engine/str.h"
#include "world/dimensions.h"

// Absolute stack index, so that pushing field values does not move it.
static int _abs_index(lua_State *L, int idx) {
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
    idx = _abs_index(L, idx);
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

// --- seeds ------------------------------------------------------------------

void console_lua_seed_push(lua_State *L, uint64_t seed) {
    if (!L) return;
    char text[32];
    snprintf(text, sizeof(text), "%lld", (long long)(int64_t)seed);
    lua_pushstring(L, text);
}

bool console_lua_seed_get(lua_State *L, int idx, uint64_t *seed) {
    if (!L || !seed) return false;
    int type = lua_type(L, idx);
    if (type == LUA_TSTRING) {
        int64_t value;
        if (!string_parse_int64(lua_tostring(L, idx), &value)) return false;
        *seed = (uint64_t)value;
        return true;
    }
    if (type == LUA_TNUMBER) {
        double value = std::trunc(lua_tonumber(L, idx));
        if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return false;
        *seed = (uint64_t)(int64_t)value;
        return true;
    }
    return false;
}

// --- orientations and directions ------------------------------------------

// A direction: "+x".."-z" (sign optional, either case) or a table of x, y, z
// in {-1, 0, 1} with exactly one non-zero.
static bool _dir_read(lua_State *L, int idx, int8_t out[3]) {
    out[0] = out[1] = out[2] = 0;
    int type = lua_type(L, idx);
    if (type == LUA_TSTRING) {
        size_t length = 0;
        const char *text = lua_tolstring(L, idx, &length);
        int8_t sign = 1;
        size_t at = 0;
        if (length > 0 && (text[0] == '+' || text[0] == '-')) {
            sign = text[0] == '-' ? -1 : 1;
            at = 1;
        }
        if (length != at + 1) return false;
        char letter = text[at];
        if (letter >= 'X' && letter <= 'Z') letter = (char)(letter - 'X' + 'x');
        if (letter < 'x' || letter > 'z') return false;
        out[letter - 'x'] = sign;
        return true;
    }
    if (type != LUA_TTABLE) return false;
    static const char *const keys[3] = {"x", "y", "z"};
    int nonzero = 0;
    for (int i = 0; i < 3; i++) {
        lua_getfield(L, idx, keys[i]);
        if (lua_isnumber(L, -1)) {
            double value = lua_tonumber(L, -1);
            if (value == 1.0)
                out[i] = 1;
            else if (value == -1.0)
                out[i] = -1;
            else if (value != 0.0) {
                lua_pop(L, 1);
                return false;
            }
        }
        lua_pop(L, 1);
        if (out[i]) nonzero++;
    }
    return nonzero == 1;
}

bool console_lua_orient_get(lua_State *L, int idx, uint8_t *turn) {
    if (!L) return false;
    idx = _abs_index(L, idx);
    int type = lua_type(L, idx);
    if (type == LUA_TNUMBER) {
        double value = lua_tonumber(L, idx);
        if (!(value >= 0.0 && value <= 23.0 && value == std::floor(value))) {
            luaL_error(L, "orientation: a number must be a turn id 0..23");
            return false;
        }
        if (turn) *turn = (uint8_t)value;
        return true;
    }
    if (type != LUA_TTABLE) return false;

    int8_t up[3] = {0, 1, 0};
    int8_t front[3] = {0, 0, 0};
    lua_getfield(L, idx, "up");
    if (!lua_isnil(L, -1) && !_dir_read(L, lua_gettop(L), up))
        luaL_error(L, "orientation.up: \"+x\"..\"-z\" or a { x, y, z } axis vector");
    lua_pop(L, 1);
    lua_getfield(L, idx, "front");
    bool has_front = !lua_isnil(L, -1);
    if (has_front && !_dir_read(L, lua_gettop(L), front))
        luaL_error(L, "orientation.front: \"+x\"..\"-z\" or a { x, y, z } axis vector");
    lua_pop(L, 1);

    for (uint8_t id = 0; id < 24; id++) {
        int8_t x_axis[3], basis_up[3], basis_front[3];
        orient_basis(id, x_axis, basis_up, basis_front);
        if (memcmp(basis_up, up, 3) != 0) continue;
        if (has_front && memcmp(basis_front, front, 3) != 0) continue;
        if (turn) *turn = id;
        return true;
    }
    luaL_error(L, "orientation: front must be at right angles to up");
    return false;
}

uint8_t console_lua_props_orientation(lua_State *L, int idx) {
    if (!L) return 0;
    idx = _abs_index(L, idx);
    if (!lua_istable(L, idx)) return 0;
    lua_getfield(L, idx, "orientation");
    int type = lua_type(L, -1);
    uint8_t turn = 0;
    if (type == LUA_TNUMBER || type == LUA_TTABLE)
        console_lua_orient_get(L, -1, &turn);
    else if (type != LUA_TNIL)
        luaL_error(L, "orientation: a turn id 0..23 or { up = dir, front = dir }");
    lua_pop(L, 1);
    return turn;
}

void console_lua_dir_push(lua_State *L, const int8_t dir[3]) {
    if (!L) return;
    lua_createtable(L, 0, 3);
    lua_pushinteger(L, dir ? dir[0] : 0);
    lua_setfield(L, -2, "x");
    lua_pushinteger(L, dir ? dir[1] : 0);
    lua_setfield(L, -2, "y");
    lua_pushinteger(L, dir ? dir[2] : 0);
    lua_setfield(L, -2, "z");
}

// --- props tables -----------------------------------------------------------

// Pushes the field of the table at idx (nil when idx holds no table).
static void _props_field(lua_State *L, int idx, const char *name) {
    if (lua_istable(L, idx))
        lua_getfield(L, idx, name);
    else
        lua_pushnil(L);
}

uint16_t console_lua_color_parse(const char *text) { return color12_parse(text); }

static uint16_t _props_color_field(lua_State *L, int idx, const char *name) {
    _props_field(L, idx, name);
    int type = lua_type(L, -1);
    uint16_t color = 0;
    if (type == LUA_TSTRING || type == LUA_TNUMBER) color = console_lua_color_parse(lua_tostring(L, -1));
    lua_pop(L, 1);
    return color;
}

uint16_t console_lua_props_color(lua_State *L, int idx) {
    if (!L) return 0;
    idx = _abs_index(L, idx);
    uint16_t color = _props_color_field(L, idx, "color");
    return color ? color : _props_color_field(L, idx, "paint");
}

float console_lua_props_temperature(lua_State *L, int idx) {
    if (!L) return 0.0f;
    idx = _abs_index(L, idx);
    _props_field(L, idx, "temperature");
    float kelvin = lua_isnumber(L, -1) ? (float)lua_tonumber(L, -1) + 273.15f : 0.0f;
    lua_pop(L, 1);
    return kelvin;
}

uint32_t console_lua_props_phase(lua_State *L, int idx) {
    if (!L) return 0;
    idx = _abs_index(L, idx);
    _props_field(L, idx, "phase");
    int type = lua_type(L, -1);
    uint32_t phase = 0;
    if (type == LUA_TSTRING || type == LUA_TNUMBER) {
        const char *text = lua_tostring(L, -1);
        if (text[0] == 'l' || text[0] == 'L')
            phase = 1;
        else if (text[0] == 'g' || text[0] == 'G')
            phase = 2;
    }
    lua_pop(L, 1);
    return phase;
}

bool console_lua_props_flag(lua_State *L, int idx, const char *name) {
    if (!L || !name) return false;
    idx = _abs_index(L, idx);
    _props_field(L, idx, name);
    bool truth = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    return truth;
}

// --- layers -----------------------------------------------------------------

void console_lua_layers_push(lua_State *L, uint32_t sixteenths) {
    if (!L) return;
    if (sixteenths % 16 == 0)
        lua_pushinteger(L, (lua_Integer)(sixteenths / 16));
    else
        lua_pushnumber(L, sixteenths * 0.0625);
}

bool console_lua_layers_get(lua_State *L, int idx, uint32_t *sixteenths) {
    if (!L || !sixteenths || lua_type(L, idx) != LUA_TNUMBER) return false;
    double layers = lua_tonumber(L, idx);
    if (!(layers >= 0.0 && layers <= (double)CONSOLE_LUA_LAYERS_MAX) || layers != std::floor(layers)) return false;
    *sixteenths = (uint32_t)layers * 16u;
    return true;
}

// --- sessions ---------------------------------------------------------------

bool console_lua_session_inline(lua_State *L) {
    if (!L) return false;
    console_session_t *session = console_session_current(L);
    return session && console_session_is_inline(session);
}
