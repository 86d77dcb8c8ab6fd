// Field setters for the table on top of the Lua stack: each pushes one value
// and stores it under key, leaving the table on top.
#pragma once

#include <lua.hpp>

#include <cstdint>

void lua_field_number(lua_State *L, const char *key, double value);
void lua_field_integer(lua_State *L, const char *key, lua_Integer value);
void lua_field_bool(lua_State *L, const char *key, bool value);
// A null value is stored as the empty string.
void lua_field_string(lua_State *L, const char *key, const char *value);

// Numbers a script hands in for a place, a time or a force. NaN, the
// infinities and values past a bound would land as garbage in live state (a
// nan position, a wrapped tick, an infinite wind), so each check raises a Lua
// error and returns only a usable value:
//   "<fn>: <what> must be a finite number (got nan)"
//   "<fn>: <what> must be >= <lo>"
//   "<fn>: <what> must be <= <hi> (got <value>)"
double lua_number_check(lua_State *L, double value, double lo, double hi, const char *fn, const char *what);
// The argument at idx: a number (a Lua argument error otherwise), then as above.
double lua_number_arg(lua_State *L, int idx, double lo, double hi, const char *fn, const char *what);
// The same with a fallback for none or nil.
double lua_number_opt(lua_State *L, int idx, double fallback, double lo, double hi, const char *fn,
                      const char *what);
// Field key of the table at idx; a value that is not a number gives fallback.
double lua_number_field(lua_State *L, int idx, const char *key, double fallback, double lo, double hi,
                        const char *fn);

// Bounds for the checks: what an f32 holds, and the ticks a Lua number counts
// exactly (2^53).
#define LUA_NUMBER_F32_MAX 3.4028234663852886e38
#define LUA_NUMBER_TICK_MAX 9007199254740992.0
// A world tick: a number in 0..LUA_NUMBER_TICK_MAX taken as an integer (the
// fraction dropped, so -0.5 is 0).
uint64_t lua_tick_check(lua_State *L, double value, const char *fn, const char *what);

// Coordinates of a place, x, y, z (a column passes y as 0): each finite and
// in -limit <= v < limit. Raises
// "<fn>: position <axis> must be a finite number (got nan)" or
// "<fn>: position <axis> must lie within +-<limit> (got <value>)".
#define LUA_POS_CELL_LIMIT 2147483648.0
void lua_pos_check(lua_State *L, const double xyz[3], double limit, const char *fn);
