// UI Lua sandbox: what a window script may reach. The whole UI session runs
// without io, ffi, debug, package or file loaders, with os cut to clock, time
// and date and the string metatable protected; a window whose definition or
// script a server sent runs in an allow-list environment of its own. Called by
// the UI Lua session with the state locked.
#pragma once

#include <cstdint>

struct lua_State;

enum : uint8_t {
    UI_LUA_ALLOW_PLAIN = 0,
    // The first argument may not be a slash line (which runs a command).
    UI_LUA_ALLOW_NO_COMMAND = 1,
};

// One function of a global table that a server's window may call: it only
// shows, plays or sends chat. Later tables join by adding rows.
struct ui_lua_allow_t {
    const char *table;
    const char *name;
    uint8_t guard;
};

// The rows, ending with a NULL table.
extern const ui_lua_allow_t g_ui_lua_allow[];

// Cuts the session's globals down; in a protected call (it allocates).
int ui_lua_sandbox_prepare(lua_State *L);
// Whether the asset of that key and type was loaded from a server's cache.
bool ui_lua_asset_foreign(const char *key, uint32_t type);
// Pushes a new environment for the window table at win_idx: the window,
// copies of the draw table (as UiDraw) and of string, table, math, bit and
// os, the safe base functions and the allowed functions. Raises on memory
// errors.
void ui_lua_sandbox_env_push(lua_State *L, int win_idx);
