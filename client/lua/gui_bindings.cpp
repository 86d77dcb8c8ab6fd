// Window-side Lua functions: see gui_bindings.h.
#include "client/lua/gui_bindings.h"

#include <lua.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "client/graphics/graphics.h"
#include "client/graphics/screenshot.h"
#include "client/graphics/vk_context.h"
#include "engine/console.h"
#include "client/control/lookat.h"
#include "client/graphics/input.h"
#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "engine/config.h"
#include "engine/console_lua.h"
#include "render/world/renderer.h"
#include "world/console_lua_world.h"

// Exposes input actions, the camera, the crosshair target, the graphics device and screenshots to
// Lua. gui_bindings_register hands the functions to the console's command registry. When called, a
// function reads its arguments from the Lua stack, asks the input, renderer, lookat, config or
// graphics layer, and returns the number of values it pushed. Camera, target and device getters
// answer nil when there is nothing to report, while bad arguments and refused camera changes raise
// Lua errors. Nothing is cached between calls, and the axis names below serve both for building
// vectors and for reading them.
static const char *const axes[3] = {"x", "y", "z"};

// Help text only, closed by the null row. The field names must be kept in step with the tables
// _gb_lookat_target builds: a block fills all seven, a player only type, distance and name.
static const console_member_t _gb_target_members[] = {
    {"type", nullptr, "TargetObject.type: \"block\" | \"player\""},
    {"pos", nullptr, "TargetObject.pos: the aimed cell, a { x, y, z, dim } position (a block target)"},
    {"distance", nullptr, "TargetObject.distance: metres from the eye"},
    {"name", nullptr, "TargetObject.name: the display name's locale key / the player's name"},
    {"id", nullptr, "TargetObject.id: the block id (a block target)"},
    {"def", nullptr, "TargetObject.def: the block's registry index"},
    {"face", nullptr, "TargetObject.face: the aimed face, raycast order (0 -Y, 1 +Y, 2 -Z, 3 +Z, 4 -X, 5 +X)"},
    {nullptr, nullptr, nullptr},
};

// Turns the action id at idx into its slot. Both an unknown id and a slot without a registered
// action raise a Lua error, and luaL_error does not return, so callers can use the result
// unchecked.
static uint32_t _gb_action_arg(lua_State *L, int idx)
{
    const char *id = luaL_checkstring(L, idx);
    uint32_t slot = input_action_by_id(id);
    if (slot == INPUT_NONE || !input_action_registered(slot))
        luaL_error(L, "unknown input action '%s'", id);
    return slot;
}

static int _gb_input_actions(lua_State *L)
{
    lua_newtable(L);
    // The Lua index advances separately from the slot, so skipped slots leave no holes: with slots
    // 0 and 2 registered, the ids land at 1 and 2 and the # operator stays reliable.
    int index = 1;
    uint32_t count = input_action_count();
    for (uint32_t slot = 0; slot < count; slot++) {
        if (!input_action_registered(slot))
            continue;
        lua_pushstring(L, input_action_id(slot));
        lua_rawseti(L, -2, index++);
    }
    return 1;
}

static int _gb_input_binding(lua_State *L)
{
    lua_pushstring(L, input_action_binding_name(_gb_action_arg(L, 1)));
    return 1;
}

static int _gb_input_set_binding(lua_State *L)
{
    uint32_t slot = _gb_action_arg(L, 1);
    // A missing token and an explicit nil take the same default, so both mean unbind; a table or
    // boolean here raises an argument error.
    const char *token = luaL_optstring(L, 2, "");
    lua_pushboolean(L, input_binding_set(slot, token));
    return 1;
}

static int _gb_input_is_pressed(lua_State *L)
{
    lua_pushboolean(L, input_action_active(_gb_action_arg(L, 1)));
    return 1;
}

static int _gb_input_rebind(lua_State *L)
{
    input_rebind_begin(_gb_action_arg(L, 1));
    return 0;
}

static int _gb_camera_position(lua_State *L)
{
    double eye[3];
    if (!renderer_camera_position_get(eye)) {
        lua_pushnil(L);
        return 1;
    }
    // With a player dimension the result is a full console position; without one the eye is still
    // reported, as a plain table that has no dim.
    uint16_t dimension = 0;
    if (renderer_player_dim_get(&dimension)) {
        console_lua_pos_push(L, eye[0], eye[1], eye[2], dimension);
        return 1;
    }
    lua_createtable(L, 0, 3);
    for (int i = 0; i < 3; i++) {
        lua_pushnumber(L, eye[i]);
        lua_setfield(L, -2, axes[i]);
    }
    return 1;
}

static int _gb_camera_direction(lua_State *L)
{
    float forward[3], pitch = 0, yaw = 0;
    if (!renderer_camera_direction_get(forward, &pitch, &yaw)) {
        lua_pushnil(L);
        return 1;
    }
    // The sizes given to lua_createtable are only preallocation hints: here three axes plus pitch
    // and yaw.
    lua_createtable(L, 0, 5);
    for (int i = 0; i < 3; i++) {
        lua_pushnumber(L, forward[i]);
        lua_setfield(L, -2, axes[i]);
    }
    lua_pushnumber(L, pitch);
    lua_setfield(L, -2, "pitch");
    lua_pushnumber(L, yaw);
    lua_setfield(L, -2, "yaw");
    return 1;
}

static int _gb_camera_fov(lua_State *L)
{
    lua_pushnumber(L, config_float_get("graphics.fov"));
    return 1;
}

static int _gb_camera_set_position(lua_State *L)
{
    double xyz[3];
    // The dimension is only a receiver for console_lua_pos_get. It is not passed on, so this moves
    // the eye by coordinates alone.
    uint16_t dimension = 0;
    if (!console_lua_pos_get(L, 1, xyz, &dimension))
        return luaL_argerror(L, 1, "position {x,y,z} expected");
    float position[3] = {(float)xyz[0], (float)xyz[1], (float)xyz[2]};
    if (!renderer_camera_position_set(position))
        return luaL_error(L, "no active world session");
    return 0;
}

// Reads a number from the table at stack index 1. The type test is strict, so the string "90" is
// refused although lua_tonumber would convert it. On failure out keeps its old value, and the pop
// leaves the stack balanced either way.
static bool _gb_field_number(lua_State *L, const char *key, double *out)
{
    lua_getfield(L, 1, key);
    bool ok = lua_type(L, -1) == LUA_TNUMBER;
    if (ok)
        *out = lua_tonumber(L, -1);
    lua_pop(L, 1);
    return ok;
}

// Accepts two forms, angles or a vector, with angles taking precedence. The table check comes
// first because the field reads need a table, and the lock is tested before any field is looked
// at.
static int _gb_camera_set_direction(lua_State *L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    float pitch = 0, yaw = 0;
    if (!renderer_camera_direction_get(nullptr, &pitch, &yaw))
        return luaL_error(L, "no active world session");
    if (!renderer_camera_lock_get())
        return luaL_error(L, "camera not locked (Camera.setLocked(true) first)");
    double new_yaw = 0, new_pitch = 0;
    bool has_yaw = _gb_field_number(L, "yaw", &new_yaw);
    bool has_pitch = _gb_field_number(L, "pitch", &new_pitch);
    if (has_yaw || has_pitch) {
        // A missing angle keeps its current value: with pitch 10 and yaw 45, {yaw=90} sets yaw 90
        // and pitch 10. The null vector tells the renderer to use the angles, so x, y and z in the
        // same table are ignored.
        float y = has_yaw ? (float)new_yaw : yaw;
        float p = has_pitch ? (float)new_pitch : pitch;
        if (!renderer_camera_direction_set(nullptr, y, p))
            return luaL_error(L, "no active world session");
        return 0;
    }
    // Reached only when neither angle is a number. All three components are required, so {x=1,
    // y=0} is an error and not a direction with z 0.
    double v[3];
    for (int i = 0; i < 3; i++)
        if (!_gb_field_number(L, axes[i], &v[i]))
            return luaL_argerror(L, 1, "{x,y,z} or {pitch,yaw} expected");
    float vector[3] = {(float)v[0], (float)v[1], (float)v[2]};
    // Written as a negated >= so that NaN is refused too, since every ordered comparison with NaN
    // is false. A vector such as {0, 0, 1e-7} also counts as having no length.
    if (!(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) >= 1e-6))
        return luaL_argerror(L, 1, "zero-length direction");
    if (!renderer_camera_direction_set(vector, 0, 0))
        return luaL_argerror(L, 1, "zero-length direction");
    return 0;
}

static int _gb_camera_set_locked(lua_State *L)
{
    // Only a real boolean passes. Lua treats 0 as true, so without this check setLocked(0) would
    // lock the camera.
    luaL_checktype(L, 1, LUA_TBOOLEAN);
    if (!renderer_camera_lock_set(lua_toboolean(L, 1) != 0))
        return luaL_error(L, "no active world session");
    return 0;
}

static int _gb_camera_is_locked(lua_State *L)
{
    lua_pushboolean(L, renderer_camera_lock_get());
    return 1;
}

// Looks for a block first and for a player only when there is no block, then falls back to nil.
// The type field tells a script which set of fields to expect.
static int _gb_lookat_target(lua_State *L)
{
    lookat_block_event_t block{};
    if (lookat_current_get(&block)) {
        uint16_t index = block.block_id;
        const block_def_t *def = blocks_def_by_id(index);
        // A block index without a definition, or a definition without an id, yields empty id and
        // name strings, so the pushes below never see null.
        const char *id = def && def->id ? def->id : "";
        char name[128];
        // Builds the locale key by putting "blocks." after the namespace: "base:stone" has its
        // colon at offset 4 and becomes "base:blocks.stone". An id without a colon is used as it
        // stands. snprintf cuts the result at 127 characters.
        const char *colon = strchr(id, ':');
        if (colon)
            snprintf(name, sizeof name, "%.*s:blocks.%s", (int)(colon - id), id, colon + 1);
        else
            snprintf(name, sizeof name, "%s", id);
        lua_createtable(L, 0, 7);
        lua_pushstring(L, "block");
        lua_setfield(L, -2, "type");
        uint16_t dimension = 0;
        // The aimed cell gets a dim only when the player's dimension is known; otherwise pos is a
        // bare {x, y, z}.
        if (renderer_player_dim_get(&dimension))
            console_lua_pos_push(L, block.x, block.y, block.z, dimension);
        else {
            lua_createtable(L, 0, 3);
            double xyz[3] = {(double)block.x, (double)block.y, (double)block.z};
            for (int i = 0; i < 3; i++) {
                lua_pushnumber(L, xyz[i]);
                lua_setfield(L, -2, axes[i]);
            }
        }
        lua_setfield(L, -2, "pos");
        lua_pushnumber(L, block.distance);
        lua_setfield(L, -2, "distance");
        lua_pushstring(L, name);
        lua_setfield(L, -2, "name");
        lua_pushstring(L, id);
        lua_setfield(L, -2, "id");
        lua_pushinteger(L, index);
        lua_setfield(L, -2, "def");
        lua_pushinteger(L, block.face);
        lua_setfield(L, -2, "face");
        return 1;
    }
    lookat_player_event_t player{};
    if (lookat_current_player_get(&player)) {
        // lua_pushstring reads up to a zero byte, so the last byte is forced to zero in case the
        // name fills its array.
        player.name[sizeof player.name - 1] = 0;
        lua_createtable(L, 0, 3);
        lua_pushstring(L, "player");
        lua_setfield(L, -2, "type");
        lua_pushnumber(L, player.distance);
        lua_setfield(L, -2, "distance");
        lua_pushstring(L, player.name);
        lua_setfield(L, -2, "name");
        return 1;
    }
    lua_pushnil(L);
    return 1;
}

static int _gb_lookat_clear(lua_State *L)
{
    (void)L;
    lookat_clear();
    return 0;
}

static int _gb_gpu(lua_State *L)
{
    vk_context_t *vk = graphics_vk_get(graphics_get());
    if (!vk || !vk->gpu) {
        lua_pushnil(L);
        return 1;
    }
    const vk_gpu_info_t *gpu = vk->gpu;
    char api[32];
    // Unpacks Vulkan's packed version: 7 bits of major from bit 22, 10 bits of minor from bit 12
    // and 12 bits of patch. 0x403000 gives "1.3.0".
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
    // Shifting by 20 divides by 1048576 and rounds down, so 8589934592 bytes are reported as 8192.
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
    // Starts as an empty string so that the error message below is well formed even if the call
    // fails without writing a reason.
    error[0] = 0;
    if (!screenshot_take(hide_ui, wait, path, sizeof path, error, sizeof error))
        return luaL_error(L, "Screenshot.take: %s", error);
    lua_pushstring(L, path);
    return 1;
}

// One row of the registration table: the Lua table and function name, the C function behind them,
// and the help line.
struct _gb_entry_t {
    const char *table;
    const char *name;
    lua_CFunction function;
    const char *help;
};

static const _gb_entry_t _gb_entries[] = {
    {"Input", "actions", _gb_input_actions, "Input.actions() -> table: the action ids"},
    {"Input", "binding", _gb_input_binding, "Input.binding(action) -> string: the human label of an action's binding"},
    {"Input", "setBinding", _gb_input_set_binding,
     "Input.setBinding(action, token): bind an action to a key/button token (\"\" or nil = unbind; stays unbound "
     "across restarts)"},
    {"Input", "isPressed", _gb_input_is_pressed, "Input.isPressed(action): whether the action is currently held"},
    {"Input", "rebind", _gb_input_rebind, "Input.rebind(action): capture the next key/button into the action"},
    {"Camera", "position", _gb_camera_position,
     "Camera.position() -> table: the eye position {x,y,z,dim}, nil without a world"},
    {"Camera", "direction", _gb_camera_direction,
     "Camera.direction() -> table: {x,y,z,pitch,yaw}, nil without a world"},
    {"Camera", "fov", _gb_camera_fov, "Camera.fov() -> number: field of view in degrees"},
    {"Camera", "setPosition", _gb_camera_set_position,
     "Camera.setPosition({x,y,z}): move the camera's eye (no dim); unlocked, it snaps back once the player moves"},
    {"Camera", "setDirection", _gb_camera_set_direction,
     "Camera.setDirection({x,y,z,pitch,yaw}): turn a LOCKED camera (yaw/pitch degrees win over the vector)"},
    {"Camera", "setLocked", _gb_camera_set_locked,
     "Camera.setLocked(locked): pin the camera \xE2\x80\x94 stops following the player, input can't move it"},
    {"Camera", "isLocked", _gb_camera_is_locked, "Camera.isLocked() -> boolean: the camera is locked"},
    {"LookAt", "target", _gb_lookat_target,
     "LookAt.target() -> TargetObject: the crosshair target, nil when nothing is aimed at"},
    {"LookAt", "clear", _gb_lookat_clear, "LookAt.clear(): reset the look-at target tracking"},
};

bool gui_bindings_register(void)
{
    bool ok = console_type_document("TargetObject", "What the crosshair aims at (LookAt.target)", _gb_target_members);
    // The call stands left of && so that it runs even after an earlier failure. One refused
    // command therefore turns the result false but does not keep the others from being registered.
    for (const _gb_entry_t &entry : _gb_entries)
        ok = console_command_register(entry.table, entry.name, entry.function, nullptr, entry.help) && ok;
    ok = console_command_register(
        "Client", "gpu", _gb_gpu, nullptr,
        "Client.gpu(): the chosen device { name, type, vendor_id, device_id, api, vram_mb, vram_host_visible_mb, "
        "count } or nil");
    ok = console_command_register("Screenshot", "take", _gb_screenshot_take, nullptr,
                                  "Screenshot.take([hide_ui]): save the screen as screenshots/<time>.png (metadata "
                                  "JSON inside); returns the path") &&
         ok;
    return ok;
}
