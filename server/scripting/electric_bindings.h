// Electric views for the server's Lua: the circuit reading and settings of an
// electric member, a memory's bytes and a logic element's table as BlockObject
// methods, and the wires of a dimension as DimensionObject methods. Every call
// goes through the world service, which takes the edit lock unless the
// calling thread holds it.
#pragma once

#include <lua.hpp>

#include <cstdint>

#include "engine/console.h"

struct electric_reading_t;

// The BlockObject method rows, ended by an all-empty row.
extern const console_member_t electric_bindings_block_members[];

// Pushes the reading as a table; terminals is the member's terminal count.
void block_bindings_electric_push(lua_State *L, const electric_reading_t *reading, uint8_t terminals);

// DimensionObject methods (their rows live with the other dimension rows).
int wb_dim_electric(lua_State *L);
int wb_dim_wires(lua_State *L);
int wb_dim_wire_connect(lua_State *L);
int wb_dim_wire_cut(lua_State *L);
