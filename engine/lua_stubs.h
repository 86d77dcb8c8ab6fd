// Lua definition stubs: luaMeta writes a LuaLS "---@meta" file from the live
// console registry (help texts give parameters and return types, documented
// object types become classes), so script authors get completion.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <cstdint>

// The console function luaMeta(path[, proxy]) -> number of functions written.
int lua_stubs_lua_meta(lua_State *L);

// Builds the stub text from the registry; the caller frees it with mem_free.
// NULL when memory runs out. *count gets the number of functions written.
char *lua_stubs_build_alloc(const char *proxy, size_t *length, uint32_t *count);
