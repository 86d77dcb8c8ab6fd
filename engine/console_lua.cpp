// Lua value helpers: readers and pushers of the plain values shared by every
// console function. They keep no state; errors are raised on the calling
// state with the messages scripts see.
#include "engine/console_lua.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/console_session.h"
#include "engine/orient.h"
#include "engine/str.h"

// Absolute stack index, so that pushing field values does not move it.
static int _abs_index(lua_State *L, int idx) {
    // Pseudo-indices such as the registry pass unchanged. With five values on the stack, -1
    // becomes 5 and still names the same value after more pushes.
    return (idx < 0 && idx > LUA_REGISTRYINDEX) ? lua_gettop(L) + idx + 1 : idx;
}

// --- seeds ------------------------------------------------------------------

void console_lua_seed_push(lua_State *L, uint64_t seed) {
    if (!L) return;
    char text[32];
    // Read as signed, all 64 bits survive: the seed 0xFFFFFFFFFFFFFFFF becomes "-1", which
    // console_lua_seed_get turns back into the same bits. A Lua number is a double and would lose
    // digits above 2^53.
    snprintf(text, sizeof(text), "%lld", (long long)(int64_t)seed);
    lua_pushstring(L, text);
}

bool console_lua_seed_get(lua_State *L, int idx, uint64_t *seed) {
    if (!L || !seed) return false;
    int type = lua_type(L, idx);
    // Tested with lua_type, not lua_isnumber, so that a numeric string goes to the integer parser
    // and keeps all its digits.
    if (type == LUA_TSTRING) {
        int64_t value;
        if (!string_parse_int64(lua_tostring(L, idx), &value)) return false;
        *seed = (uint64_t)value;
        return true;
    }
    if (type == LUA_TNUMBER) {
        double value = std::trunc(lua_tonumber(L, idx));
        // The negated range also turns NaN away. The upper bound is strict because 2^63 is a valid
        // double but does not fit an int64_t, and casting it would be undefined.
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
        // Exactly one character must follow the optional sign: "x" has length 1 with at 0, "-x"
        // length 2 with at 1. An empty string or a lone "-" ends here, before text[at] is read.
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
        // A missing or non-numeric component counts as 0, so { y = -1 } means the same as "-y".
        // Values such as 0.5, 2 or NaN reach the last branch and fail.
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
    // Rejects the empty table as well as diagonals such as { x = 1, y = 1 }.
    return nonzero == 1;
}

bool console_lua_orient_get(lua_State *L, int idx, uint8_t *turn) {
    if (!L) return false;
    idx = _abs_index(L, idx);
    int type = lua_type(L, idx);
    if (type == LUA_TNUMBER) {
        double value = lua_tonumber(L, idx);
        // Fails for NaN, 2.5 and 24 alike, so the cast to uint8_t below is exact.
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
    // luaL_error does not return, so the code below runs only with a valid direction. A nil field
    // keeps the default up, +y.
    if (!lua_isnil(L, -1) && !_dir_read(L, lua_gettop(L), up))
        luaL_error(L, "orientation.up: \"+x\"..\"-z\" or a { x, y, z } axis vector");
    lua_pop(L, 1);
    lua_getfield(L, idx, "front");
    bool has_front = !lua_isnil(L, -1);
    if (has_front && !_dir_read(L, lua_gettop(L), front))
        luaL_error(L, "orientation.front: \"+x\"..\"-z\" or a { x, y, z } axis vector");
    lua_pop(L, 1);

    // Searches the turns for one whose axes match. Without a front the lowest id with the wanted
    // up wins; a pair of directions that no turn has leaves the loop and raises the error below.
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
    // The relative index is fine here because console_lua_orient_get makes it absolute before it
    // pushes anything. A bad number or table raises there, other non-nil types raise below, and
    // nil leaves turn 0.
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
    // A NULL dir yields the zero vector, so the script still receives a table with all three
    // fields.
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

float console_lua_props_temperature(lua_State *L, int idx) {
    if (!L) return 0.0f;
    idx = _abs_index(L, idx);
    _props_field(L, idx, "temperature");
    // lua_isnumber also accepts numeric strings: 20 and "20" both give 293.15.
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
    // With these two types lua_tostring cannot yield a NULL text. It converts a number in its
    // stack slot only, leaving the table's field as it was, and since digits match no letter a
    // number means solid.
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
    // Lua truth applies: 0 and "" are true, while false, nil, a missing field and a missing table
    // are false.
    bool truth = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    return truth;
}

// --- layers -----------------------------------------------------------------

void console_lua_layers_push(lua_State *L, uint32_t sixteenths) {
    if (!L) return;
    // 32 sixteenths are pushed as 2 and 24 as 1.5. One sixteenth is exact in binary, so the
    // product is not rounded.
    if (sixteenths % 16 == 0)
        lua_pushinteger(L, (lua_Integer)(sixteenths / 16));
    else
        lua_pushnumber(L, sixteenths * 0.0625);
}

bool console_lua_layers_get(lua_State *L, int idx, uint32_t *sixteenths) {
    if (!L || !sixteenths || lua_type(L, idx) != LUA_TNUMBER) return false;
    double layers = lua_tonumber(L, idx);
    // NaN fails the range test and 1.5 the floor test. The largest accepted amount gives 268435455
    // * 16 = 4294967280, which still fits a uint32_t.
    if (!(layers >= 0.0 && layers <= (double)CONSOLE_LUA_LAYERS_MAX) || layers != std::floor(layers)) return false;
    *sixteenths = (uint32_t)layers * 16u;
    return true;
}

// --- sessions ---------------------------------------------------------------

bool console_lua_session_inline(lua_State *L) {
    if (!L) return false;
    console_session_t *session = console_session_current(L);
    // A state with no session stored in its registry counts as not inline.
    return session && console_session_is_inline(session);
}
