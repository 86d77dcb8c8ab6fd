// UI Lua session: the session "UI", the window tables in its registry, the
// scripts' callbacks with their one-error rule, the Window and WindowEntity
// methods, and widget actions. Called by the frame driver, the window manager
// and widgets on the main thread.
#include "ui/ui_lua.h"

#include <lua.hpp>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "client/control/place.h"
#include "client/session/client_commands.h"
#include "client/session/client_network.h"
#include "client/session/client_views.h"
#include "engine/assets.h"
#include "engine/console.h"
#include "engine/console_session.h"
#include "engine/logger.h"
#include "engine/lua_limits.h"
#include "engine/platform.h"
#include "ui/ui.h"
#include "ui/ui_lua_draw.h"
#include "ui/ui_lua_sandbox.h"
#include "ui/ui_model.h"

#define _UI_LUA_TAG "UI"
#define _UI_LUA_WINDOWS_KEY "maplorn.ui.windows"
// Environments of the windows a server sent, by handle.
#define _UI_LUA_ENVS_KEY "maplorn.ui.envs"
// Size of the whole chunk an inline action is compiled from. The "local win, ctx = ...; " prefix
// takes 22 bytes and the terminator one, leaving 233 for the action text.
#define _UI_LUA_ACTION_MAX 256
#define _UI_LUA_KEY_SHOWN 127

// Null until _ui_lua_session_ensure succeeds, and again after shutdown.
static console_session_t *g_ui_lua_session;
// Set by the first real attempt to create the session, so a failure is logged once and not retried
// on each call. Shutdown clears it.
static bool g_ui_lua_session_tried;
// Nonzero only while a window's on_draw runs.
static uint64_t g_ui_lua_draw_handle;
// Registry references of the window and environment tables, for lookups
// without a string key per model access.
static int g_ui_lua_windows_ref = LUA_NOREF;
static int g_ui_lua_envs_ref = LUA_NOREF;
// Nesting depth of _ui_lua_lock. It is a plain counter, so the lock functions belong to the main
// thread; g_ui_lua_locked holds the state handed to nested callers while the depth is above zero.
static int g_ui_lua_lock_depth;
static lua_State *g_ui_lua_locked;

// ---- documentation ----

static int _ui_lua_window_close_method(lua_State *L);
static int _ui_lua_entity_action(lua_State *L);
static int _ui_lua_entity_slot(lua_State *L);

// Used twice: for the type's documentation and by _ui_lua_window_build, which passes it to
// console_members_set for each window table. The row of nulls ends the list, so new members go
// before it.
static const console_member_t g_ui_lua_window_members[] = {
    {"handle", nullptr, "Window.handle: the window's handle"},
    {"key", nullptr, "Window.key: its definition key"},
    {"model", nullptr, "Window.model: the table the JSON \"$.path\" bindings read (a block entity window: its view)"},
    {"script", nullptr, "Window.script: the script's callback table"},
    {"entity", nullptr, "Window.entity: the window's block entity's slot surface (WindowEntity)"},
    {"close", _ui_lua_window_close_method, "Window:close(): close the window"},
    {nullptr, nullptr, nullptr},
};

static const console_member_t g_ui_lua_entity_members[] = {
    {"action", _ui_lua_entity_action, "WindowEntity:action(name[, args]) -> boolean: the entity's Lua on_action"},
    {"slot", _ui_lua_entity_slot,
     "WindowEntity:slot(i) -> string: slot i's address (\"entity@x,y,z/<i>\") for Client.move"},
    {"x", nullptr, "WindowEntity.x: the entity's cell (y, z, dim too); nil for a window bound to no cell"},
    {nullptr, nullptr, nullptr},
};

void ui_lua_document(void)
{
    console_type_document("Window", "A window script's `win` (every callback's first argument)",
                          g_ui_lua_window_members);
    console_type_document("WindowEntity", "win.entity: the window's block entity's slots and actions",
                          g_ui_lua_entity_members);
    ui_lua_draw_document();
}

// ---- session ----

static int _ui_lua_session_prepare(lua_State *L)
{
    // Runs inside lua_cpcall, so running out of memory here comes back as a status instead of a
    // panic. Each of the two tables is stored in the registry twice, under its string key and
    // under an integer reference.
    ui_lua_sandbox_prepare(L);
    lua_newtable(L);
    // A second copy is needed because lua_setfield and luaL_ref each pop the value they store.
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, _UI_LUA_WINDOWS_KEY);
    g_ui_lua_windows_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, _UI_LUA_ENVS_KEY);
    g_ui_lua_envs_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    return 0;
}

// Creates the session on first use and returns whether there is one. Callers treat false as
// running without scripts.
static bool _ui_lua_session_ensure(void)
{
    if (g_ui_lua_session)
        return true;
    // A console that does not exist yet is not counted as an attempt, since the flag is set after
    // this check, so a later call can still succeed.
    if (g_ui_lua_session_tried || !console_get())
        return false;
    g_ui_lua_session_tried = true;
    // Window scripts and action texts may come from any server: no files,
    // processes or native code, text chunks only, and a bounded share of
    // memory and instructions per call so a runaway script fails its call.
    console_session_limits_t limits{};
    limits.memory_max = UI_LUA_MEMORY_MAX;
    limits.instructions_max = UI_LUA_INSTRUCTIONS_MAX;
    g_ui_lua_session = console_session_create_limited("UI", CONSOLE_SESSION_INLINE | CONSOLE_SESSION_RESTRICTED, &limits);
    if (!g_ui_lua_session) {
        logger_log(LOG_WARN, _UI_LUA_TAG, "UI Lua session unavailable: windows run without scripts");
        return false;
    }
    lua_State *L = console_session_state_lock(g_ui_lua_session);
    int top = lua_gettop(L);
    bool ok = lua_cpcall(L, _ui_lua_session_prepare, nullptr) == 0;
    lua_settop(L, top);
    console_session_state_unlock(g_ui_lua_session);
    if (!ok) {
        logger_log(LOG_WARN, _UI_LUA_TAG, "UI Lua session unavailable: windows run without scripts");
        // A session without its tables is of no use, so it is destroyed. The tried flag stays set,
        // and later calls return false without logging again.
        console_session_destroy(g_ui_lua_session);
        g_ui_lua_session = nullptr;
        return false;
    }
    // Attached only once the tables exist; ui_lua_shutdown detaches in the opposite order, before
    // the destroy.
    client_commands_session_attach(g_ui_lua_session);
    logger_log(LOG_INFO, _UI_LUA_TAG, "UI Lua session ready");
    return true;
}

// Does nothing while the state is locked, so queued work does not run in the middle of a window's
// callback or model access.
void ui_lua_pump(void)
{
    if (!_ui_lua_session_ensure() || g_ui_lua_lock_depth > 0)
        return;
    console_session_pump(g_ui_lua_session);
}

// The model scopes are reset while the Lua state still exists, then the commands are detached and
// the session destroyed. The statics go back to their starting values, so a later call can build a
// fresh session.
void ui_lua_shutdown(void)
{
    _ui_model_scopes_reset();
    if (g_ui_lua_session) {
        client_commands_session_detach(g_ui_lua_session);
        console_session_destroy(g_ui_lua_session);
    }
    g_ui_lua_session = nullptr;
    g_ui_lua_session_tried = false;
    // These references belong to the destroyed registry. LUA_NOREF makes lookups through them fail
    // until the next prepare.
    g_ui_lua_windows_ref = g_ui_lua_envs_ref = LUA_NOREF;
    g_ui_lua_draw_handle = 0;
}

uint64_t ui_lua_draw_handle(void)
{
    return g_ui_lua_draw_handle;
}

// Locks the session's state, creating the session if needed. Calls may nest: an inner one just
// raises the depth and returns the same state. Each call that returned a state needs one
// _ui_lua_unlock; a null return took nothing and must not be unlocked.
lua_State *_ui_lua_lock(void)
{
    if (g_ui_lua_lock_depth > 0) {
        g_ui_lua_lock_depth++;
        return g_ui_lua_locked;
    }
    if (!_ui_lua_session_ensure())
        return nullptr;
    lua_State *L = console_session_state_lock(g_ui_lua_session);
    if (!L)
        return nullptr;
    g_ui_lua_locked = L;
    g_ui_lua_lock_depth = 1;
    return L;
}

void _ui_lua_unlock(void)
{
    if (g_ui_lua_lock_depth <= 0)
        return;
    // The session's lock is released only by the outermost unlock. Surplus calls are stopped by
    // the check above.
    if (--g_ui_lua_lock_depth == 0) {
        g_ui_lua_locked = nullptr;
        console_session_state_unlock(g_ui_lua_session);
    }
}

// Pushes the table kept under handle in the registry table ref, or nothing (false).
static bool _ui_lua_handle_table_push(lua_State *L, int ref, uint64_t handle)
{
    if (ref == LUA_NOREF)
        return false;
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    // Handles serve as Lua numbers here and in the two setters below. As doubles those hold whole
    // numbers exactly up to 2^53, so larger handles could share an entry.
    lua_pushnumber(L, (lua_Number)handle);
    lua_rawget(L, -2);
    // Drops the outer table from under the result, so the stack grows by one on success and by
    // nothing on failure.
    lua_remove(L, -2);
    if (lua_istable(L, -1))
        return true;
    lua_pop(L, 1);
    return false;
}

// Pushes the window's table and returns true, or pushes nothing. Handle 0 stands for no window.
bool _ui_lua_window_push(lua_State *L, uint64_t handle)
{
    return handle != 0 && _ui_lua_handle_table_push(L, g_ui_lua_windows_ref, handle);
}

// Pushes the sandbox environment of handle, or nothing (false) for a window
// that runs in the session's globals.
static bool _ui_lua_env_push(lua_State *L, uint64_t handle)
{
    return _ui_lua_handle_table_push(L, g_ui_lua_envs_ref, handle);
}

// The draw table on_draw receives: a server's window gets its own copy.
static void _ui_lua_draw_table_push(lua_State *L, uint64_t handle)
{
    if (_ui_lua_env_push(L, handle)) {
        lua_getfield(L, -1, "UiDraw");
        // Removes the environment from under its UiDraw field, leaving that one value. If it is
        // not a table, it is popped and the push at the end runs instead.
        lua_remove(L, -2);
        if (lua_istable(L, -1))
            return;
        lua_pop(L, 1);
    }
    ui_lua_draw_push(L);
}

static void _ui_lua_registry_set(lua_State *L, int ref, uint64_t handle, int value_idx)
{
    // A relative index has to be made absolute before the pushes below move the top: with five
    // values on the stack, -1 becomes 5. The stored value also stays where it was, so the caller
    // still has to pop it.
    if (value_idx < 0)
        value_idx = lua_gettop(L) + value_idx + 1;
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    lua_pushnumber(L, (lua_Number)handle);
    lua_pushvalue(L, value_idx);
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

// Storing nil removes the entry, and the garbage collector can then take the table unless a script
// still refers to it.
static void _ui_lua_registry_clear(lua_State *L, int ref, uint64_t handle)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    lua_pushnumber(L, (lua_Number)handle);
    lua_pushnil(L);
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

// The window's key for log lines, cut to 127 characters.
static void _ui_lua_window_key(lua_State *L, int win, char *out, size_t size)
{
    lua_getfield(L, win, "key");
    // Scripts can write to their window table, so the key may no longer be a string; it is then
    // logged as empty.
    snprintf(out, size, "%.*s", _UI_LUA_KEY_SHOWN, lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "");
    lua_pop(L, 1);
}

// A protected call of script code with nargs arguments above the function,
// under the session's limits. Leaves the error message on failure, nothing on
// success.
static int _ui_lua_pcall(lua_State *L, int nargs)
{
    // The previous arming is kept and put back, so a protected call made from inside another does
    // not switch off the limits of the outer one.
    const bool was = lua_limits_arm(L, true);
    int status = lua_pcall(L, nargs, 0, 0);
    lua_limits_arm(L, was);
    return lua_limits_settle(L, status);
}

static const char *_ui_lua_error_text(lua_State *L, const char *fallback)
{
    // For a table or nil error lua_tostring returns null, which must not reach a %s, so the
    // fallback is used. The returned text belongs to the value on the stack and is valid only
    // until that is popped.
    return lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER ? lua_tostring(L, -1) : fallback;
}

// Whether the script's callback `name` is live: not failed before and a
// function. Pushes the function when it is.
static bool _ui_lua_callback_push(lua_State *L, int win, const char *name)
{
    // The _failed table is filled by _ui_lua_callback_call and lives in the window's table, so
    // reopening the window gives its callbacks a new start.
    lua_getfield(L, win, "_failed");
    if (lua_istable(L, -1)) {
        lua_getfield(L, -1, name);
        bool failed = lua_toboolean(L, -1) != 0;
        lua_pop(L, 2);
        if (failed)
            return false;
    } else {
        lua_pop(L, 1);
    }
    lua_getfield(L, win, "script");
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return false;
    }
    lua_getfield(L, -1, name);
    lua_remove(L, -2);
    if (lua_isfunction(L, -1))
        return true;
    lua_pop(L, 1);
    return false;
}

// Calls the pushed callback with nargs arguments; an error logs once and
// disables the name for this window instance.
static void _ui_lua_callback_call(lua_State *L, int win, const char *name, int nargs)
{
    // The call consumes the function and its arguments either way. On failure the message is left
    // on top, and _ui_lua_window_key restores the stack, so the message is still there for the log
    // line.
    if (_ui_lua_pcall(L, nargs) == 0)
        return;
    char key[_UI_LUA_KEY_SHOWN + 1];
    _ui_lua_window_key(L, win, key, sizeof key);
    logger_log(LOG_ERROR, _UI_LUA_TAG, "Window '%s' %s failed: %s (disabled for this instance)", key, name,
               _ui_lua_error_text(L, "(unknown error)"));
    lua_pop(L, 1);
    // Marks just this name. After an error in on_draw the window no longer draws through its
    // script, but on_close and the other callbacks still run.
    lua_getfield(L, win, "_failed");
    if (lua_istable(L, -1)) {
        lua_pushboolean(L, 1);
        lua_setfield(L, -2, name);
    }
    lua_pop(L, 1);
}

// ---- window methods ----

static int _ui_lua_window_close_method(lua_State *L)
{
    // Posts a close message instead of closing on the spot, so the calling script keeps its window
    // table while it runs.
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_getfield(L, 1, "handle");
    lua_Number handle = lua_tonumber(L, -1);
    // A missing or non-numeric handle reads as 0 and is ignored.
    if (handle >= 1)
        _ui_mailbox_push(UI_MSG_WINDOW_CLOSE, (uint64_t)handle, nullptr, 0, 0);
    return 0;
}

// Accepts real numbers only, not numeric strings. When the field is something else, out is left
// alone, so the caller's default stays in force.
static bool _ui_lua_field_number(lua_State *L, int table, const char *name, lua_Number *out)
{
    lua_getfield(L, table, name);
    bool ok = lua_type(L, -1) == LUA_TNUMBER;
    if (ok)
        *out = lua_tonumber(L, -1);
    lua_pop(L, 1);
    return ok;
}

// Sends a named action to the window's block entity and returns to the script whether it was sent.
// The cell comes from the table's x, y and z; unless all three are numbers, the send gets a null
// cell. A missing dim means dimension 0.
static int _ui_lua_entity_action(lua_State *L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    const char *name = luaL_checkstring(L, 2);
    client_block_entity_cell_t cell{};
    lua_Number x = 0, y = 0, z = 0, dim = 0;
    bool has_cell = _ui_lua_field_number(L, 1, "x", &x) && _ui_lua_field_number(L, 1, "y", &y) &&
                    _ui_lua_field_number(L, 1, "z", &z);
    if (has_cell) {
        _ui_lua_field_number(L, 1, "dim", &dim);
        // Goes through int32_t because converting a negative floating value straight to an
        // unsigned type is undefined.
        cell.dimension = (uint16_t)(int32_t)dim;
        cell.x = (int32_t)x;
        cell.y = (int32_t)y;
        cell.z = (int32_t)z;
    }
    // The selected hand is the default. A numeric hand in the args table replaces it and also
    // stays in the JSON, which is made from the same table.
    uint8_t hand = renderer_selected_hand();
    char *args = nullptr;
    if (lua_istable(L, 3)) {
        lua_Number wanted = 0;
        if (_ui_lua_field_number(L, 3, "hand", &wanted))
            hand = (uint8_t)(int32_t)wanted;
        args = ui_lua_json_from_table_alloc(L, 3);
        if (args && strlen(args) > UI_LUA_ENTITY_ARGS_MAX) {
            // luaL_error does not return here, so the text has to be freed first or it would leak.
            mem_free(args);
            return luaL_error(L, "entity:action('%s'): args exceed %d bytes", name, UI_LUA_ENTITY_ARGS_MAX + 1);
        }
    }
    client_network_t *net = client_network_get();
    bool sent = net && client_network_block_entity_action_send(net, has_cell ? &cell : nullptr, name,
                                                               args ? args : "", hand);
    mem_free(args);
    lua_pushboolean(L, sent);
    return 1;
}

// Builds the slot's address: slot 3 of the cell 10, 64, -5 gives "entity@10,64,-5/3", and without
// a full cell "entity/3".
static int _ui_lua_entity_slot(lua_State *L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_Number n = luaL_checknumber(L, 2);
    // The range tests come first, so the cast sees only values that fit. The last test rejects
    // fractions: 2.5 becomes 2 and no longer equals itself.
    luaL_argcheck(L, n >= 1 && n <= 65535 && n == (lua_Number)(int32_t)n, 2, "slot number >= 1");
    lua_Number x = 0, y = 0, z = 0;
    if (_ui_lua_field_number(L, 1, "x", &x) && _ui_lua_field_number(L, 1, "y", &y) &&
        _ui_lua_field_number(L, 1, "z", &z))
        lua_pushfstring(L, "entity@%d,%d,%d/%d", (int)x, (int)y, (int)z, (int)n);
    else
        lua_pushfstring(L, "entity/%d", (int)n);
    return 1;
}

// ---- window life ----

struct _ui_lua_open_t {
    uint64_t handle;
    // This and the cell are borrowed from the caller of ui_lua_window_open. The struct sits on
    // that function's stack and is read only during the build call.
    const char *key;
    const ui_lua_cell_t *cell;
};

// Makes the window's table and its entity table. It runs as a protected call because each of these
// allocations can raise an error, which would otherwise escape the caller while it holds the lock.
static int _ui_lua_window_build(lua_State *L)
{
    const _ui_lua_open_t *open = (const _ui_lua_open_t *)lua_touserdata(L, 1);
    // With the argument gone, the new window table is the one value on the stack and the -2
    // indices below refer to it.
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushnumber(L, (lua_Number)open->handle);
    lua_setfield(L, -2, "handle");
    lua_pushstring(L, open->key ? open->key : "");
    lua_setfield(L, -2, "key");
    lua_newtable(L);
    lua_setfield(L, -2, "model");
    lua_newtable(L);
    lua_setfield(L, -2, "_failed");
    console_members_set(L, g_ui_lua_window_members);
    lua_newtable(L);
    console_members_set(L, g_ui_lua_entity_members);
    // Without a cell the coordinates stay nil, and that is what makes the entity's action and slot
    // methods take their form without a cell.
    if (open->cell) {
        lua_pushinteger(L, open->cell->x);
        lua_setfield(L, -2, "x");
        lua_pushinteger(L, open->cell->y);
        lua_setfield(L, -2, "y");
        lua_pushinteger(L, open->cell->z);
        lua_setfield(L, -2, "z");
        lua_pushinteger(L, open->cell->dim);
        lua_setfield(L, -2, "dim");
    }
    lua_setfield(L, -2, "entity");
    return 1;
}

// Argument: the window table; returns its new sandbox environment.
static int _ui_lua_env_build(lua_State *L)
{
    ui_lua_sandbox_env_push(L, 1);
    return 1;
}

// Loads and runs the script asset into win.script.
static void _ui_lua_script_load(lua_State *L, int win, const char *key, const char *script, bool sandboxed)
{
    // Any failure in here is logged and leaves win.script unset. The window still opens, and its
    // callbacks are simply not found.
    const char *text = assets_text_get(script);
    if (!text) {
        logger_log(LOG_WARN, _UI_LUA_TAG, "Window '%s': script asset '%s' not found", key, script);
        return;
    }
    int top = lua_gettop(L);
    // Mode "t" refuses precompiled chunks. The asset name becomes the chunk name and so appears in
    // error messages.
    int status = luaL_loadbufferx(L, text, strlen(text), script, "t");
    if (status == 0) {
        // The environment must be set before the chunk runs: functions the script defines inherit
        // it, so its later callbacks use it too.
        if (sandboxed) {
            lua_getfield(L, win, "handle");
            uint64_t handle = (uint64_t)lua_tonumber(L, -1);
            lua_pop(L, 1);
            if (_ui_lua_env_push(L, handle))
                lua_setfenv(L, -2);
        }
        // Arms and settles the limits itself because _ui_lua_pcall discards results, and here the
        // one returned table is needed.
        const bool was = lua_limits_arm(L, true);
        status = lua_pcall(L, 0, 1, 0);
        lua_limits_arm(L, was);
        status = lua_limits_settle(L, status);
    }
    if (status != 0) {
        logger_log(LOG_ERROR, _UI_LUA_TAG, "Window '%s': script '%s' failed to load: %s", key, script,
                   _ui_lua_error_text(L, "(unknown error)"));
    } else if (!lua_istable(L, -1)) {
        logger_log(LOG_ERROR, _UI_LUA_TAG, "Window '%s': script '%s' must return a table", key, script);
    } else {
        lua_setfield(L, win, "script");
    }
    lua_settop(L, top);
}

// Opens a window's Lua side in a fixed order: pump, window table, environment, script,
// registration, on_open. If the table or a required environment cannot be made, nothing is
// registered, and later draw, action and close calls find no table for the handle.
void ui_lua_window_open(uint64_t handle, const char *key, const char *script, const ui_lua_cell_t *cell)
{
    if (handle == 0 || !_ui_lua_session_ensure())
        return;
    // Brings the session's globals up to date with the console's functions
    // (and runs what other threads queued), so the script sees them.
    if (g_ui_lua_lock_depth == 0)
        console_session_pump(g_ui_lua_session);
    const bool has_script = script && script[0];
    // Either a foreign definition or a foreign script is enough. The definition counts even
    // without a script, because its action texts are run as Lua as well.
    const bool sandboxed = ui_lua_asset_foreign(key, ASSETS_TYPE_JSON) ||
                           (has_script && ui_lua_asset_foreign(script, ASSETS_TYPE_TEXT));
    lua_State *L = _ui_lua_lock();
    if (!L)
        return;
    int top = lua_gettop(L);
    _ui_lua_open_t open{handle, key, cell};
    lua_pushcfunction(L, _ui_lua_window_build);
    lua_pushlightuserdata(L, &open);
    if (lua_pcall(L, 1, 1, 0) != 0) {
        logger_log(LOG_ERROR, _UI_LUA_TAG, "Window '%s': its Lua table cannot be made: %s", key ? key : "",
                   _ui_lua_error_text(L, "(unknown error)"));
        lua_settop(L, top);
        _ui_lua_unlock();
        return;
    }
    // An absolute index, so it stays right while the steps below push and pop.
    const int win = lua_gettop(L);
    if (sandboxed) {
        lua_pushcfunction(L, _ui_lua_env_build);
        lua_pushvalue(L, win);
        if (lua_pcall(L, 1, 1, 0) != 0) {
            // Never run a server's window in the session's globals: no table at all.
            logger_log(LOG_ERROR, _UI_LUA_TAG, "Window '%s': its sandbox cannot be made: %s", key ? key : "",
                       _ui_lua_error_text(L, "(unknown error)"));
            lua_settop(L, top);
            _ui_lua_unlock();
            return;
        }
        // Has to come before the script is loaded, since _ui_lua_script_load looks the environment
        // up by handle.
        _ui_lua_registry_set(L, g_ui_lua_envs_ref, handle, -1);
        lua_pop(L, 1);
    }
    if (has_script)
        _ui_lua_script_load(L, win, key ? key : "", script, sandboxed);
    // Registered before on_open runs, so that lookups by handle made during the callback find the
    // window.
    _ui_lua_registry_set(L, g_ui_lua_windows_ref, handle, win);
    if (_ui_lua_callback_push(L, win, "on_open")) {
        lua_pushvalue(L, win);
        _ui_lua_callback_call(L, win, "on_open", 1);
    }
    lua_settop(L, top);
    _ui_lua_unlock();
}

// Runs on_close while the window is still registered, then drops its table and environment.
// Closing a handle with no table is harmless: the Lua part is skipped and the widgets are still
// dropped.
void ui_lua_window_close(uint64_t handle)
{
    lua_State *L = _ui_lua_lock();
    if (!L)
        return;
    int top = lua_gettop(L);
    if (_ui_lua_window_push(L, handle)) {
        const int win = lua_gettop(L);
        if (_ui_lua_callback_push(L, win, "on_close")) {
            lua_pushvalue(L, win);
            _ui_lua_callback_call(L, win, "on_close", 1);
        }
        _ui_lua_registry_clear(L, g_ui_lua_windows_ref, handle);
        _ui_lua_registry_clear(L, g_ui_lua_envs_ref, handle);
    }
    lua_settop(L, top);
    _ui_lua_unlock();
    ui_lua_draw_widgets_drop(handle);
}

// Runs the window's on_draw with the window and its draw table. The widgets are aged afterwards
// even when the window has no such callback.
void ui_lua_window_draw(uint64_t handle)
{
    lua_State *L = _ui_lua_lock();
    if (!L)
        return;
    int top = lua_gettop(L);
    if (_ui_lua_window_push(L, handle)) {
        const int win = lua_gettop(L);
        if (_ui_lua_callback_push(L, win, "on_draw")) {
            lua_pushvalue(L, win);
            _ui_lua_draw_table_push(L, handle);
            // Set just around the call. Script errors are caught inside _ui_lua_callback_call, so
            // the reset below is reached even when the script fails.
            g_ui_lua_draw_handle = handle;
            _ui_lua_callback_call(L, win, "on_draw", 2);
            g_ui_lua_draw_handle = 0;
        }
    }
    lua_settop(L, top);
    _ui_lua_unlock();
    ui_lua_draw_widgets_age(handle);
}

// ---- actions ----

static bool _ui_lua_identifier(const char *text)
{
    // Tells a callback name from inline code: "take_all" passes, while "win:close()" and "2x" do
    // not.
    if (!text[0] || isdigit((unsigned char)text[0]))
        return false;
    for (const char *p = text; *p; p++)
        if (!isalnum((unsigned char)*p) && *p != '_')
            return false;
    return true;
}

static void _ui_lua_ctx_string(lua_State *L, const char *name, const char *value)
{
    // A null string leaves the field out, so the script reads nil.
    if (!value)
        return;
    lua_pushstring(L, value);
    lua_setfield(L, -2, name);
}

static void _ui_lua_ctx_number(lua_State *L, const char *name, lua_Number value)
{
    lua_pushnumber(L, value);
    lua_setfield(L, -2, name);
}

static void _ui_lua_ctx_bool(lua_State *L, const char *name, bool value)
{
    lua_pushboolean(L, value);
    lua_setfield(L, -2, name);
}

// Turns the action's context into the table scripts receive as ctx. It runs protected, with the C
// struct passed as light userdata; a null context gives a table with at most the row fields.
static int _ui_lua_ctx_build(lua_State *L)
{
    const ui_action_ctx_t *ctx = (const ui_action_ctx_t *)lua_touserdata(L, 1);
    lua_pop(L, 1);
    lua_newtable(L);
    if (ctx) {
        _ui_lua_ctx_number(L, "hand", ctx->hand);
        // A negative slot means none and is left out, as are a value or checked state the widget
        // did not supply, so a script can test for nil.
        if (ctx->slot >= 0)
            _ui_lua_ctx_number(L, "slot", ctx->slot);
        _ui_lua_ctx_string(L, "item", ctx->item);
        _ui_lua_ctx_number(L, "count", ctx->count);
        _ui_lua_ctx_number(L, "button", ctx->button);
        _ui_lua_ctx_bool(L, "shift", ctx->shift);
        _ui_lua_ctx_string(L, "id", ctx->id);
        _ui_lua_ctx_string(L, "text", ctx->text);
        if (ctx->has_value)
            _ui_lua_ctx_number(L, "value", ctx->value);
        if (ctx->has_checked)
            _ui_lua_ctx_bool(L, "checked", ctx->checked);
        if (ctx->drop) {
            _ui_lua_ctx_string(L, "drop", ctx->drop);
            _ui_lua_ctx_number(L, "drop_count", ctx->drop_count);
            _ui_lua_ctx_string(L, "drop_item", ctx->drop_item);
            _ui_lua_ctx_number(L, "drop_index", ctx->drop_index);
            _ui_lua_ctx_string(L, "drop_slot", ctx->drop_slot);
            // 255 marks a drop without a hand.
            if (ctx->drop_hand != 255)
                _ui_lua_ctx_number(L, "drop_hand", ctx->drop_hand);
        }
    }
    // The row the action belongs to, from the model scopes.
    if (ctx && ctx->index != 0) {
        // An index given in the context wins over the one in the model scope; the element comes
        // from the scope in both cases.
        _ui_lua_ctx_number(L, "index", ctx->index);
        if (_ui_model_scope_element_push(L))
            lua_setfield(L, -2, "element");
    } else if (_ui_model_scope_active()) {
        // Scope index 0 means there is none, which fits Lua's counting from 1.
        if (_ui_model_scope_index() != 0)
            _ui_lua_ctx_number(L, "index", _ui_model_scope_index());
        if (_ui_model_scope_element_push(L))
            lua_setfield(L, -2, "element");
    }
    return 1;
}

// Runs a widget's action, first as the name of a script callback, otherwise as inline Lua. True
// means the window has a Lua table and the action was taken up, even if it then failed with a
// logged error. False means an empty action, no session or no such window.
bool ui_lua_action(uint64_t handle, const char *action, const ui_action_ctx_t *ctx)
{
    if (!action || !action[0])
        return false;
    lua_State *L = _ui_lua_lock();
    if (!L)
        return false;
    int top = lua_gettop(L);
    if (!_ui_lua_window_push(L, handle)) {
        _ui_lua_unlock();
        return false;
    }
    const int win = lua_gettop(L);
    lua_pushcfunction(L, _ui_lua_ctx_build);
    lua_pushlightuserdata(L, (void *)ctx);
    if (lua_pcall(L, 1, 1, 0) != 0) {
        logger_log(LOG_ERROR, _UI_LUA_TAG, "Action '%s' failed: %s", action, _ui_lua_error_text(L, "?"));
        lua_settop(L, top);
        _ui_lua_unlock();
        return true;
    }
    const int ctx_idx = lua_gettop(L);
    // A name whose callback is missing or disabled falls through to the inline path, where a bare
    // name such as "take_all" is not a Lua statement and is logged as not compiling.
    if (_ui_lua_identifier(action) && _ui_lua_callback_push(L, win, action)) {
        lua_pushvalue(L, win);
        lua_pushvalue(L, ctx_idx);
        _ui_lua_callback_call(L, win, action, 2);
    } else {
        char chunk[_UI_LUA_ACTION_MAX];
        // The prefix names the two arguments for the text, so "win:close()" is compiled as "local
        // win, ctx = ...; win:close()".
        snprintf(chunk, sizeof chunk, "local win, ctx = ...; %s", action);
        if (luaL_loadbufferx(L, chunk, strlen(chunk), action, "t") != 0) {
            logger_log(LOG_ERROR, _UI_LUA_TAG, "Action '%s' does not compile: %s", action, _ui_lua_error_text(L, "?"));
        } else {
            // A window with its own environment runs its inline actions there too, not in the
            // session's globals.
            if (_ui_lua_env_push(L, handle))
                lua_setfenv(L, -2);
            lua_pushvalue(L, win);
            lua_pushvalue(L, ctx_idx);
            // Inline code has no callback name to mark as failed, so it is tried again, and logged
            // again, each time the action fires.
            if (_ui_lua_pcall(L, 2) != 0)
                logger_log(LOG_ERROR, _UI_LUA_TAG, "Action '%s' failed: %s", action, _ui_lua_error_text(L, "?"));
        }
    }
    // Drops the window, the context and any error message left by the paths above.
    lua_settop(L, top);
    _ui_lua_unlock();
    return true;
}
