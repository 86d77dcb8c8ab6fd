// BlockObject's views of what lives in and around its cell: the rotation and
// pipe networks, the pressure on a wall, liquid flow, the air a flame would
// breathe, the block entity and its multiblock, and physics probes for
// operators. The methods marked (console) in their help refuse inside a
// block-entity tick; the others also run there, on resident cells only.
#pragma once

#include <lua.hpp>

#include "engine/console.h"

struct physics_params_t;
struct kinetics_reading_t;
struct pipes_reading_t;

// Each pushes one new table.
void block_bindings_physics_push(lua_State *L, const physics_params_t *params);
void block_bindings_kinetic_push(lua_State *L, const kinetics_reading_t *reading);
void block_bindings_pipe_push(lua_State *L, const pipes_reading_t *reading);

// The view methods of BlockObject, ended by an all-empty row.
extern const console_member_t block_views_members[];
