// Field setters for the table on top of the Lua stack: each pushes one value
// and stores it under key, leaving the table on top.
#pragma once

#include <lua.hpp>

void lua_field_number(lua_State *L, const char *key, double value);
void lua_field_integer(lua_State *L, const char *key, lua_Integer value);
void lua_field_bool(lua_State *L, const char *key, bool value);
// A null value is stored as the empty string.
void lua_field_string(lua_State *L, const char *key, const char *value);
