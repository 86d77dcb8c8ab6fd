// Lua value helpers: the argument readers and result pushers that every
// console function dealing with the world shares (positions, dimensions,
// seeds, orientations, directions, props tables, amounts in layers), so that
// all Lua APIs of both programs speak one vocabulary. Stateless; each works
// on the stack of the calling state and may raise a Lua error where noted.
#pragma once

#include <lua.hpp>

#include <cstdint>

// Layer amounts read from Lua stop here, so that times 16 fits a u32.
#define CONSOLE_LUA_LAYERS_MAX 268435455u

// Positions: a table {x=, y=, z= [, dim=]} or {x, y, z [, dim]}. False for
// another shape; an unknown or mistyped dimension raises. The dimension output
// is written only when the table names one.
bool console_lua_pos_get(lua_State *L, int idx, double xyz[3], uint16_t *dimension);
// The same, floored toward negative infinity; false also for coordinates
// outside the i32 range.
bool console_lua_pos_get_block(lua_State *L, int idx, int32_t xyz[3], uint16_t *dimension);
// Raises "position is in dimension '%s', not '%s'" when the table names a
// dimension other than the given one.
bool console_lua_pos_get_block_in(lua_State *L, int idx, int32_t xyz[3], uint16_t dimension);
// A column: as a position, with y optional in the keyed form.
bool console_lua_column_get(lua_State *L, int idx, double *x, double *z, uint16_t *dimension);
// Pushes {x=, y=, z=, dim=key} (dim left out when the index has no key).
void console_lua_pos_push(lua_State *L, double x, double y, double z, uint16_t dimension);

// An optional dimension argument: nil or absent leaves *dimension alone; a
// string is looked up; anything else raises.
void console_lua_dim_get(lua_State *L, int idx, uint16_t *dimension);
// Pushes the key, or nil for an index without one.
void console_lua_dim_push(lua_State *L, uint16_t dimension);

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
uint16_t console_lua_props_color(lua_State *L, int idx);
// "#rgb" in the 12-bit colour form; 0 when malformed.
uint16_t console_lua_color_parse(const char *text);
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
