// UI Lua sandbox: the session-wide cuts and the allow-list environment of
// windows that a server sent.
#include "ui/ui_lua_sandbox.h"

#include <lua.hpp>

#include <cstring>
#include <string>

#include "engine/assets.h"
#include "engine/commands_lua.h"
#include "ui/ui_lua_draw.h"

// Limits what window scripts can reach, in two layers. ui_lua_sandbox_prepare cuts down the
// globals that the whole session shares, and ui_lua_sandbox_env_push builds a separate globals
// table for one window from what is left, these rows included. Rows are looked up by name in the
// live globals at each push, so one whose table or function does not exist yet is skipped.
// ui_lua_asset_foreign stands apart and only classifies an asset by its source. Walks over the
// rows stop at the null table name, so that row must stay last.
const ui_lua_allow_t g_ui_lua_allow[] = {
    {"UI", "openWindow", UI_LUA_ALLOW_PLAIN},
    {"UI", "closeWindow", UI_LUA_ALLOW_PLAIN},
    {"UI", "itemInfo", UI_LUA_ALLOW_PLAIN},
    {"UI", "alert", UI_LUA_ALLOW_PLAIN},
    {"UI", "chatSubmit", UI_LUA_ALLOW_NO_COMMAND},
    {"UI", "chatSend", UI_LUA_ALLOW_PLAIN},
    {"UI", "chatClose", UI_LUA_ALLOW_PLAIN},
    {"UI", "setMenuOverlay", UI_LUA_ALLOW_PLAIN},
    {"UI", "consoleEcho", UI_LUA_ALLOW_PLAIN},
    {"UI", "hotbarNotice", UI_LUA_ALLOW_PLAIN},
    {"UI", "lower", UI_LUA_ALLOW_PLAIN},
    {"UI", "setMenuMode", UI_LUA_ALLOW_PLAIN},
    {"UI", "isMenuMode", UI_LUA_ALLOW_PLAIN},
    {"Audio", "play", UI_LUA_ALLOW_PLAIN},
    {"Audio", "emit", UI_LUA_ALLOW_PLAIN},
    {"Audio", "stop", UI_LUA_ALLOW_PLAIN},
    {"Audio", "stopAll", UI_LUA_ALLOW_PLAIN},
    {"Audio", "setGain", UI_LUA_ALLOW_PLAIN},
    {"Audio", "setRate", UI_LUA_ALLOW_PLAIN},
    {"Audio", "playing", UI_LUA_ALLOW_PLAIN},
    {"Audio", "volume", UI_LUA_ALLOW_PLAIN},
    {"Audio", "channels", UI_LUA_ALLOW_PLAIN},
    {nullptr, nullptr, UI_LUA_ALLOW_PLAIN},
};

// Base functions that cannot reach another environment, the registry or code
// loading (load would compile into the session's globals).
static const char *const _ui_sandbox_base[] = {
    "assert", "error",  "ipairs",   "next",   "pairs",    "pcall",        "xpcall", "select",
    "tonumber", "tostring", "type", "unpack", "rawequal", "rawget", "getmetatable", "setmetatable",
    "print", "_VERSION", nullptr,
};

// The environment copies os from the session global, so ui_lua_sandbox_prepare has to run first
// for that copy to hold only the kept functions.
static const char *const _ui_sandbox_libs[] = {"string", "table", "math", "bit", "os", nullptr};

static const char *const _ui_sandbox_os_keep[] = {"clock", "time", "date", nullptr};

int ui_lua_sandbox_prepare(lua_State *L)
{
    // os: only the clock and dates; the rest runs programs or touches files.
    lua_pushcfunction(L, luaopen_os);
    lua_call(L, 0, 1);
    lua_newtable(L);
    for (const char *const *name = _ui_sandbox_os_keep; *name; name++) {
        lua_getfield(L, -2, *name);
        lua_setfield(L, -2, *name);
    }
    lua_setglobal(L, "os");
    lua_pop(L, 1);
    // luaopen_os also records the full os table under _LOADED, so replacing the global alone would
    // leave the other functions reachable there.
    lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
    if (lua_istable(L, -1)) {
        lua_pushnil(L);
        lua_setfield(L, -2, "os");
    }
    lua_pop(L, 1);
    // getmetatable("") would hand out the string library every script shares.
    lua_pushliteral(L, "");
    if (lua_getmetatable(L, -1)) {
        // With __metatable set to false, getmetatable("") returns false instead of the real
        // metatable, while methods such as ("x"):upper() keep working.
        lua_pushboolean(L, 0);
        lua_setfield(L, -2, "__metatable");
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return 0;
}

struct _ui_sandbox_find_t {
    const char *key;
    uint32_t type;
    bool found;
    std::string source;
};

// The callback cannot end the iteration, so the found flag makes later calls return early and the
// first match wins. The source is copied because it is read after the iteration.
static void _ui_sandbox_find(const assets_entry_view_t *view, void *user)
{
    _ui_sandbox_find_t *find = (_ui_sandbox_find_t *)user;
    if (find->found || view->type != find->type || !view->key || strcmp(view->key, find->key) != 0)
        return;
    find->found = true;
    find->source = view->source ? view->source : "";
}

bool ui_lua_asset_foreign(const char *key, uint32_t type)
{
    if (!key || !key[0] || !assets_get())
        return false;
    _ui_sandbox_find_t find{key, type, false, {}};
    assets_iterate(_ui_sandbox_find, &find);
    return find.found && commands_scripts_source_foreign(find.source.c_str());
}

// Upvalue 1 is the guarded function and upvalue 2 its display name, such as "UI.chatSubmit". Only
// real strings are checked, since a number never converts to text that starts with a slash.
static int _ui_sandbox_no_command(lua_State *L)
{
    size_t len = 0;
    const char *text = lua_type(L, 1) == LUA_TSTRING ? lua_tolstring(L, 1, &len) : nullptr;
    if (text && len > 0 && text[0] == '/')
        return luaL_error(L, "%s: commands cannot be run from this window", lua_tostring(L, lua_upvalueindex(2)));
    // Putting the function below its n arguments gives lua_call its expected layout; afterwards
    // the stack holds just the results, so its height is their count.
    int n = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, n, LUA_MULTRET);
    return lua_gettop(L);
}

// env.<table> = a new table of the allowed functions that exist now.
static void _ui_sandbox_allowed_copy(lua_State *L, int env)
{
    for (const ui_lua_allow_t *row = g_ui_lua_allow; row->table; row++) {
        lua_getglobal(L, row->table);
        if (!lua_istable(L, -1)) {
            lua_pop(L, 1);
            continue;
        }
        lua_getfield(L, -1, row->name);
        if (!lua_isfunction(L, -1)) {
            lua_pop(L, 2);
            continue;
        }
        if (row->guard == UI_LUA_ALLOW_NO_COMMAND) {
            lua_pushfstring(L, "%s.%s", row->table, row->name);
            lua_pushcclosure(L, _ui_sandbox_no_command, 2);
        }
        // The first allowed row of a table creates it in the environment and later rows add to it,
        // so scripts never receive the session's own table.
        lua_getfield(L, env, row->table);
        if (!lua_istable(L, -1)) {
            lua_pop(L, 1);
            lua_newtable(L);
            lua_pushvalue(L, -1);
            lua_setfield(L, env, row->table);
        }
        lua_insert(L, -2);
        lua_setfield(L, -2, row->name);
        lua_pop(L, 2);
    }
}

// Pushes a shallow copy of the table at idx.
static void _ui_sandbox_table_copy(lua_State *L, int idx)
{
    // The index is made absolute because the pushes below would shift a relative one: with five
    // values on the stack, -1 becomes 5.
    idx = idx < 0 ? lua_gettop(L) + idx + 1 : idx;
    lua_newtable(L);
    lua_pushnil(L);
    while (lua_next(L, idx)) {
        // lua_rawset consumes a key and a value, so the key is doubled to leave one for the next
        // lua_next.
        lua_pushvalue(L, -2);
        lua_insert(L, -2);
        lua_rawset(L, -4);
    }
}

void ui_lua_sandbox_env_push(lua_State *L, int win_idx)
{
    win_idx = win_idx < 0 ? lua_gettop(L) + win_idx + 1 : win_idx;
    lua_newtable(L);
    const int env = lua_gettop(L);
    for (const char *const *name = _ui_sandbox_base; *name; name++) {
        lua_getglobal(L, *name);
        lua_setfield(L, env, *name);
    }
    // Copies, so that a script changing string.format changes only its own.
    for (const char *const *lib = _ui_sandbox_libs; *lib; lib++) {
        lua_getglobal(L, *lib);
        if (lua_istable(L, -1)) {
            _ui_sandbox_table_copy(L, -1);
            lua_setfield(L, env, *lib);
        }
        lua_pop(L, 1);
    }
    // Its own draw table too: changing the shared one would reach into the
    // client's own windows (and what is typed there).
    ui_lua_draw_push(L);
    _ui_sandbox_table_copy(L, -1);
    lua_setfield(L, env, "UiDraw");
    lua_pop(L, 1);
    _ui_sandbox_allowed_copy(L, env);
    lua_pushvalue(L, win_idx);
    lua_setfield(L, env, "win");
    // _G points back at the environment itself, so a script going through _G sees the same
    // restricted names.
    lua_pushvalue(L, env);
    lua_setfield(L, env, "_G");
}
