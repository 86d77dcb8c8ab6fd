// Stand-in for the Lua drawing table until it lands: an empty table in the
// session's registry and no widget cache.
#include "ui/ui_lua_draw.h"

#include <lua.hpp>

#define _UI_LUA_DRAW_STANDIN_KEY "maplorn.ui.draw"

void ui_lua_draw_push(lua_State *L)
{
    lua_getfield(L, LUA_REGISTRYINDEX, _UI_LUA_DRAW_STANDIN_KEY);
    if (lua_istable(L, -1))
        return;
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, _UI_LUA_DRAW_STANDIN_KEY);
}

void ui_lua_draw_widgets_age(uint64_t handle)
{
    (void)handle;
}

void ui_lua_draw_widgets_drop(uint64_t handle)
{
    (void)handle;
}

void ui_lua_draw_document(void) {}
