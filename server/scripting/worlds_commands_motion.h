// DimensionObject methods over loose items, blasts, sounds, the ambient field
// and placement plans (the rows live in worlds_commands.cpp).
#pragma once

#include <lua.hpp>

#include <cstdint>

// The dimension named by self.id; raises when it is no dimension of the open
// world.
uint16_t wc_self_dim(lua_State *L);

int wb_dim_explode(lua_State *L);
int wb_dim_play_sound(lua_State *L);
int wb_dim_items(lua_State *L);
int wb_dim_spawn_item(lua_State *L);
int wb_dim_remove_item(lua_State *L);
// N over the next motion step, or N s at once.
int wb_dim_apply_force(lua_State *L);
int wb_dim_apply_impulse(lua_State *L);
int wb_dim_ambient_field(lua_State *L);
int wb_dim_placement_plan(lua_State *L);
