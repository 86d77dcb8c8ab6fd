/*
 * Writes fields into Lua tables and checks numbers that come from Lua. The setters expect the
 * target table on top of the stack and leave it there. The argument, option, field and tick
 * readers pass given values to one range check, which returns the number or raises a Lua error and
 * then does not return to its caller. Positions have their own check with an exclusive upper
 * bound.
 */
#include "server/scripting/lua_fields.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

void lua_field_number(lua_State *L, const char *key, double value)
{
    lua_pushnumber(L, value);
    lua_setfield(L, -2, key);
}

void lua_field_integer(lua_State *L, const char *key, lua_Integer value)
{
    lua_pushinteger(L, value);
    lua_setfield(L, -2, key);
}

void lua_field_bool(lua_State *L, const char *key, bool value)
{
    lua_pushboolean(L, value);
    lua_setfield(L, -2, key);
}

void lua_field_string(lua_State *L, const char *key, const char *value)
{
    // A null becomes an empty string; pushed as it is, it would become nil and leave the field
    // unset.
    lua_pushstring(L, value ? value : "");
    lua_setfield(L, -2, key);
}

// The shortest text that reads back as the value (1e+39, 2^53 in full); a
// nan prints without its sign.
static void _lua_number_text(double value, char *text, size_t size)
{
    if (std::isnan(value)) {
        snprintf(text, size, "nan");
        return;
    }
    // 0.1 is exact at 15 digits, while 0.1 + 0.2 needs 17, which suffice for a finite double.
    for (int digits = 15; digits <= 17; digits++) {
        snprintf(text, size, "%.*g", digits, value);
        if (strtod(text, nullptr) == value)
            return;
    }
}

double lua_number_check(lua_State *L, double value, double lo, double hi, const char *fn, const char *what)
{
    char got[32], bound[32];
    _lua_number_text(value, got, sizeof got);
    if (!std::isfinite(value))
        luaL_error(L, "%s: %s must be a finite number (got %s)", fn, what, got);
    if (value < lo) {
        _lua_number_text(lo, bound, sizeof bound);
        luaL_error(L, "%s: %s must be >= %s", fn, what, bound);
    }
    if (value > hi) {
        _lua_number_text(hi, bound, sizeof bound);
        luaL_error(L, "%s: %s must be <= %s (got %s)", fn, what, bound, got);
    }
    return value;
}

double lua_number_arg(lua_State *L, int idx, double lo, double hi, const char *fn, const char *what)
{
    return lua_number_check(L, luaL_checknumber(L, idx), lo, hi, fn, what);
}

double lua_number_opt(lua_State *L, int idx, double fallback, double lo, double hi, const char *fn,
                      const char *what)
{
    // The fallback is returned without a range check.
    return lua_isnoneornil(L, idx) ? fallback : lua_number_arg(L, idx, lo, hi, fn, what);
}

double lua_number_field(lua_State *L, int idx, const char *key, double fallback, double lo, double hi,
                        const char *fn)
{
    lua_getfield(L, idx, key);
    // A field of another type, even the string "5", counts as absent.
    const bool given = lua_type(L, -1) == LUA_TNUMBER;
    const double value = given ? lua_tonumber(L, -1) : fallback;
    lua_pop(L, 1);
    return given ? lua_number_check(L, value, lo, hi, fn, key) : value;
}

uint64_t lua_tick_check(lua_State *L, double value, const char *fn, const char *what)
{
    // Truncated before the check, so 3.9 gives 3 and -0.5 passes as 0.
    return (uint64_t)lua_number_check(L, std::trunc(value), 0.0, LUA_NUMBER_TICK_MAX, fn, what);
}

void lua_pos_check(lua_State *L, const double xyz[3], double limit, const char *fn)
{
    static const char *const axes[3] = {"x", "y", "z"};
    for (int i = 0; i < 3; i++) {
        char got[32], bound[32];
        _lua_number_text(xyz[i], got, sizeof got);
        if (!std::isfinite(xyz[i]))
            luaL_error(L, "%s: position %s must be a finite number (got %s)", fn, axes[i], got);
        // With a limit of 100, -100 is accepted and 100 is refused.
        if (!(xyz[i] >= -limit && xyz[i] < limit)) {
            _lua_number_text(limit, bound, sizeof bound);
            luaL_error(L, "%s: position %s must lie within +-%s (got %s)", fn, axes[i], bound, got);
        }
    }
}
