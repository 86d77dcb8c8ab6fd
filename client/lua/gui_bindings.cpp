// Window-side Lua functions: see gui_bindings.h.
#include "client/lua/gui_bindings.h"

#include <lua.hpp>

#include <cstdio>

#include "client/graphics/graphics.h"
#include "client/graphics/screenshot.h"
#include "client/graphics/vk_context.h"
#include "engine/console.h"
#include "engine/console_lua.h"

static int _gb_gpu(lua_State *L)
{
    vk_context_t *vk = graphics_vk_get(graphics_get());
    if (!vk || !vk->gpu) {
        lua_pushnil(L);
        return 1;
    }
    const vk_gpu_info_t *gpu = vk->gpu;
    char api[32];
    snprintf(api, sizeof api, "%u.%u.%u", (gpu->api_version >> 22) & 0x7Fu, (gpu->api_version >> 12) & 0x3FFu,
             gpu->api_version & 0xFFFu);
    lua_createtable(L, 0, 8);
    lua_pushstring(L, gpu->name);
    lua_setfield(L, -2, "name");
    lua_pushstring(L, vk_gpu_type_name(gpu->device_type));
    lua_setfield(L, -2, "type");
    lua_pushinteger(L, (lua_Integer)gpu->vendor_id);
    lua_setfield(L, -2, "vendor_id");
    lua_pushinteger(L, (lua_Integer)gpu->device_id);
    lua_setfield(L, -2, "device_id");
    lua_pushstring(L, api);
    lua_setfield(L, -2, "api");
    lua_pushinteger(L, (lua_Integer)(vk->vram_bytes >> 20));
    lua_setfield(L, -2, "vram_mb");
    lua_pushinteger(L, (lua_Integer)(vk->vram_host_visible_bytes >> 20));
    lua_setfield(L, -2, "vram_host_visible_mb");
    lua_pushinteger(L, (lua_Integer)vk->gpu_count);
    lua_setfield(L, -2, "count");
    return 1;
}

static int _gb_screenshot_take(lua_State *L)
{
    bool hide_ui = lua_toboolean(L, 1) != 0;
    // The inline session runs on the thread that draws the frames: waiting
    // there would stop the frame that delivers the capture.
    bool wait = !console_lua_session_inline(L);
    char path[SCREENSHOT_PATH_MAX];
    char error[SCREENSHOT_ERROR_MAX];
    error[0] = 0;
    if (!screenshot_take(hide_ui, wait, path, sizeof path, error, sizeof error))
        return luaL_error(L, "Screenshot.take: %s", error);
    lua_pushstring(L, path);
    return 1;
}

bool gui_bindings_register(void)
{
    bool ok = console_command_register(
        "Client", "gpu", _gb_gpu, nullptr,
        "Client.gpu(): the chosen device { name, type, vendor_id, device_id, api, vram_mb, vram_host_visible_mb, "
        "count } or nil");
    ok = console_command_register("Screenshot", "take", _gb_screenshot_take, nullptr,
                                  "Screenshot.take([hide_ui]): save the screen as screenshots/<time>.png (metadata "
                                  "JSON inside); returns the path") &&
         ok;
    return ok;
}
