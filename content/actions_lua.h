// Actions Lua functions: the read-only Actions table (list, match, results,
// craft, get, duration, uses, recipes, toolFor) over the action registry and
// index. One set of the content Lua functions (content/registries_lua.h).
#pragma once

#include <cstdint>

#include "content/registries_lua.h"

#define ACTIONS_LUA_FN_COUNT_VALUE 9

extern const registries_lua_fn_t ACTIONS_LUA_FNS[ACTIONS_LUA_FN_COUNT_VALUE];
extern const uint32_t ACTIONS_LUA_FN_COUNT;
