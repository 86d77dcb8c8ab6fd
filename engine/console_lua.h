// Lua value helpers: the argument readers and result pushers that every
// console function shares (seeds, orientations, directions, props tables,
// amounts in layers; world places are in world/console_lua_world.h), so that
// all Lua APIs of both programs speak one vocabulary. Stateless; each works
// on the stack of the calling state and may raise a Lua error where noted.
#pragma once

#include <lua.hpp>

#include <cstdint>

// Layer amounts read from Lua stop here, so that times 16 fits a u32.
#define CONSOLE_LUA_LAYERS_MAX 268435455u

// Seeds travel as decimal strings of the signed 64-bit value.
void console_lua_seed_push(lua_State *L, uint64_t seed);
// A whole signed 64-bit decimal string, or a number truncated toward zero;
// false for other types, a number outside the i64 range, or a NULL output.
bool console_lua_seed_get(lua_State *L, int idx, uint64_t *seed);

// A turn id 0..23 or {up = dir, front = dir}; raises for an invalid one,
// false (no error) for another type.
bool console_lua_orient_get(lua_State *L, int idx, uint8_t *turn);
// The "orientation" field of a props table; 0 when absent.
uint8_t console_lua_props_orientation(lua_State *L, int idx);
void console_lua_dir_push(lua_State *L, const int8_t dir[3]);

// Fields of a props table at idx.
// Kelvin from degrees Celsius; 0 when not given.
float console_lua_props_temperature(lua_State *L, int idx);
// 0 solid, 1 liquid, 2 gas.
uint32_t console_lua_props_phase(lua_State *L, int idx);
bool console_lua_props_flag(lua_State *L, int idx, const char *name);

// Amounts are kept in sixteenths of a layer and shown in layers.
void console_lua_layers_push(lua_State *L, uint32_t sixteenths);
// A Lua number (not a string), whole, 0..CONSOLE_LUA_LAYERS_MAX; false
// otherwise, without an error.
bool console_lua_layers_get(lua_State *L, int idx, uint32_t *sixteenths);

// True when the state belongs to an inline console session.
bool console_lua_session_inline(lua_State *L);
