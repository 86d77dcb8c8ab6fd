// Lua value helpers for world places: positions {x, y, z [, dim]}, columns,
// dimension keys and the colours of props tables, shared by every console
// function that names a place. Stateless; errors are raised where noted.
#pragma once

#include "engine/console_lua.h"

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

// Fields of a props table at idx: "color", else "paint".
uint16_t console_lua_props_color(lua_State *L, int idx);
// "#rgb" in the 12-bit colour form; 0 when malformed.
uint16_t console_lua_color_parse(const char *text);
