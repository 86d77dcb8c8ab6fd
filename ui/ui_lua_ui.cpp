// The UI Lua table: its functions, their help texts and the console window's
// command path (slash lines through the command registry, replies as output
// lines of the window's session).
#include "ui/ui_lua_ui.h"

#include <lua.hpp>

#include <cstdio>
#include <cstring>

#include "client/graphics/graphics.h"
#include "engine/commands.h"
#include "engine/console.h"
#include "engine/console_session.h"
#include "engine/events.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "ui/ui.h"
#include "ui/ui_later.h"
#include "ui/ui_lua.h"
#include "ui/ui_model.h"
#include "ui/window_sources.h"

// Implements the functions scripts call as UI and registers them from one table. Most are thin:
// they check the Lua arguments, then post a message to the UI mailbox or call a model function, so
// a return to the script does not mean a window has changed yet. Console input takes a longer
// path: consoleExecute sends slash lines to the command registry and other lines out as a
// "console:input" event, while replies and errors come back as "console:output" events tagged with
// the same session id.
#define _UI_LUA_UI_TABLE "UI"
#define _UI_LUA_UI_LISTED 64
#define _UI_LUA_UI_LINE_SHOWN 255

// ---- windows ----

static int _ui_lua_ui_open_window(lua_State *L)
{
    // The key is checked before the seed is allocated, because luaL_checkstring leaves the
    // function on a bad argument and would skip the mem_free below.
    const char *key = luaL_checkstring(L, 1);
    char *seed = nullptr;
    int first = 2;
    // A seed table shifts the numbers by one place: openWindow(key, 10, 20) reads x from argument
    // 2, openWindow(key, {}, 10, 20) from argument 3.
    if (lua_istable(L, 2)) {
        seed = ui_lua_json_from_table_alloc(L, 2);
        first = 3;
    }
    ui_window_placement_t placement{};
    if (lua_type(L, first) == LUA_TNUMBER && lua_type(L, first + 1) == LUA_TNUMBER) {
        placement.has_position = true;
        placement.x = (float)lua_tonumber(L, first);
        placement.y = (float)lua_tonumber(L, first + 1);
    }
    // Size is tested apart from position, so openWindow(key, nil, nil, 300, 200) sets only a size.
    // Both numbers of a pair are needed, and numeric strings are ignored because the type itself
    // is compared.
    if (lua_type(L, first + 2) == LUA_TNUMBER && lua_type(L, first + 3) == LUA_TNUMBER) {
        placement.has_size = true;
        placement.w = (float)lua_tonumber(L, first + 2);
        placement.h = (float)lua_tonumber(L, first + 3);
    }
    // The handle is reserved here so that it travels with the open message. The true returned
    // below says that the request was posted, not that the window is already open.
    uint64_t handle = _ui_window_handle_reserve(key);
    _ui_mailbox_push_open(handle, key, &placement, seed);
    mem_free(seed);
    lua_pushboolean(L, 1);
    return 1;
}

static int _ui_lua_ui_close_window(lua_State *L)
{
    const char *key = luaL_checkstring(L, 1);
    uint64_t handles[_UI_LUA_UI_LISTED];
    uint64_t count = ui_window_list(handles, _UI_LUA_UI_LISTED);
    // The returned count is clamped to the array, so a count of 70 still reads only 64 handles.
    if (count > _UI_LUA_UI_LISTED)
        count = _UI_LUA_UI_LISTED;
    bool matched = false;
    // The loop goes on after a match because several open windows can share one key; each gets its
    // own close message.
    for (uint64_t i = 0; i < count; i++) {
        char own[UI_KEY_MAX];
        if (ui_window_key_get(handles[i], own, sizeof own) && strcmp(own, key) == 0) {
            _ui_mailbox_push(UI_MSG_WINDOW_CLOSE, handles[i], nullptr, 0, 0);
            matched = true;
        }
    }
    lua_pushboolean(L, matched);
    return 1;
}

// The sandbox's allow list has no row for this function, nor for consoleExecute and
// consoleHistoryPush, so windows running in that environment do not get them.
static int _ui_lua_ui_quit(lua_State *L)
{
    (void)L;
    graphics_quit_request(graphics_get());
    return 0;
}

static int _ui_lua_ui_item_info(lua_State *L)
{
    const char *item = luaL_checkstring(L, 1);
    char *json = ui_models_item_info_json_alloc(item);
    // Without a model the script gets no value, which reads as nil in an assignment. Otherwise Lua
    // makes its own copy of the text, so the buffer can be freed at once.
    if (!json)
        return 0;
    lua_pushstring(L, json);
    mem_free(json);
    return 1;
}

static int _ui_lua_ui_alert(lua_State *L)
{
    ui_alert_show(luaL_checkstring(L, 1));
    return 0;
}

// ---- chat ----

static int _ui_lua_ui_chat_submit(lua_State *L)
{
    // Sandboxed windows reach this through a wrapper that raises an error when the text starts
    // with a slash.
    ui_chat_source_submit(luaL_checkstring(L, 1));
    return 0;
}

static int _ui_lua_ui_chat_send(lua_State *L)
{
    const char *text = luaL_checkstring(L, 1);
    const char *player = luaL_optstring(L, 2, nullptr);
    ui_chat_send(text, player);
    return 0;
}

static int _ui_lua_ui_chat_close(lua_State *L)
{
    (void)L;
    _ui_chat_close();
    return 0;
}

static int _ui_lua_ui_menu_overlay(lua_State *L)
{
    // The flag travels as a float in the message. Lua truth applies: a missing argument, nil or
    // false hides the overlay, while the number 0 counts as true and shows it.
    _ui_mailbox_push(UI_MSG_MENU_OVERLAY, 0, nullptr, lua_toboolean(L, 1) ? 1.0f : 0.0f, 0);
    return 0;
}

// ---- console windows ----

// Dispatches one "console:output" line; nothing when the type or the payload
// cannot be had.
static void _ui_lua_ui_output(uint32_t session_id, console_status_t kind, const char *text)
{
    uint32_t type = events_type_register("console:output");
    if (type == (uint32_t)-1)
        return;
    size_t len = strlen(text);
    // The text is stored inline at the end of the event, so the size is the offset of that field
    // plus the text and its terminator: "ok" adds 3 bytes.
    size_t size = offsetof(console_output_event_t, text) + len + 1;
    console_output_event_t *event = (console_output_event_t *)mem_alloc(size);
    if (!event)
        return;
    event->session_id = session_id;
    event->kind = kind;
    memcpy(event->text, text, len + 1);
    events_dispatch(type, event, size);
    mem_free(event);
}

// Runs as the command's reply callback and recovers the session id that consoleExecute stored in
// caller_data, which routes the line to the right console. Every status other than an error is
// shown as normal output, and null text becomes an empty line.
static void _ui_lua_ui_command_reply(const command_context_t *context, command_status_t status, const char *text)
{
    uint32_t session_id = 0;
    memcpy(&session_id, context->caller_data, sizeof session_id);
    _ui_lua_ui_output(session_id, status == COMMAND_STATUS_ERROR ? CONSOLE_STATUS_ERROR : CONSOLE_STATUS_NORMAL,
                      text ? text : "");
}

static int _ui_lua_ui_console_execute(lua_State *L)
{
    uint32_t session_id = (uint32_t)luaL_checkinteger(L, 1);
    size_t len = 0;
    const char *code = luaL_checklstring(L, 2, &len);
    // Lines that are not commands are not run here: they go out whole as an event, and any output
    // arrives separately. The length comes from Lua, so zero bytes inside the chunk are kept.
    if (!commands_line_is_command(code)) {
        uint32_t type = events_type_register("console:input");
        if (type == (uint32_t)-1)
            return 0;
        size_t size = offsetof(console_input_event_t, line) + len + 1;
        console_input_event_t *event = (console_input_event_t *)mem_alloc(size);
        if (!event)
            return 0;
        event->session_id = session_id;
        memcpy(event->line, code, len + 1);
        events_dispatch(type, event, size);
        mem_free(event);
        return 0;
    }
    command_context_t context{};
    context.reply = _ui_lua_ui_command_reply;
    // The id is copied as raw bytes into caller_data, and the reply callback must read it back
    // with the same type and size.
    memcpy(context.caller_data, &session_id, sizeof session_id);
    context.source = "console";
    context.session = console_session_get(session_id);
    // The leading slash is skipped, so "/help" reaches the registry as "help". A false result
    // leads to the unknown command line below.
    if (!commands_execute(code + 1, &context)) {
        char shown[_UI_LUA_UI_LINE_SHOWN + 1];
        string_copy(shown, code, sizeof shown);
        // The 64 spare bytes hold the fixed wording of the message: 255 shown characters, 51 of
        // wording and the terminator make 307 of the 320 bytes. A longer wording needs this margin
        // checked again.
        char line[sizeof shown + 64];
        snprintf(line, sizeof line, UI_LUA_UI_UNKNOWN_COMMAND, shown);
        _ui_lua_ui_output(session_id, CONSOLE_STATUS_ERROR, line);
    }
    return 0;
}

static int _ui_lua_ui_console_echo(lua_State *L)
{
    const char *text = luaL_checkstring(L, 1);
    ui_console_echo(text, luaL_optstring(L, 2, nullptr));
    return 0;
}

static int _ui_lua_ui_console_history_push(lua_State *L)
{
    ui_console_history_push(luaL_checkstring(L, 1));
    return 0;
}

// ---- notices, text and menu mode ----

static int _ui_lua_ui_hotbar_notice(lua_State *L)
{
    // The mailbox cuts the text to 255 bytes and the colour to 31.
    _ui_mailbox_push_notice(luaL_optstring(L, 1, ""), luaL_optstring(L, 2, ""));
    return 0;
}

static int _ui_lua_ui_lower(lua_State *L)
{
    size_t len = 0;
    const char *text = luaL_optlstring(L, 1, "", &len);
    // The extra byte leaves room for the terminator and keeps the allocation above zero for empty
    // text. The result is pushed with the written length, as lowercasing may change the byte
    // count.
    char *buffer = (char *)mem_alloc(len + 1);
    if (!buffer)
        return luaL_error(L, "UI.lower: out of memory");
    size_t written = string_lower_utf8(buffer, text, len + 1);
    lua_pushlstring(L, buffer, written);
    mem_free(buffer);
    return 1;
}

static int _ui_lua_ui_set_menu_mode(lua_State *L)
{
    ui_menu_mode_request(lua_toboolean(L, 1) != 0);
    return 0;
}

static int _ui_lua_ui_is_menu_mode(lua_State *L)
{
    lua_pushboolean(L, ui_menu_mode_active());
    return 1;
}

// ---- registration ----

struct _ui_lua_ui_function_t {
    const char *name;
    lua_CFunction function;
    const char *help;
};

// The sandbox's allow list refers to these functions by name, so renaming one here without its row
// there makes it vanish from sandboxed windows with no error.
static const _ui_lua_ui_function_t g_ui_lua_ui_functions[] = {
    {"openWindow", _ui_lua_ui_open_window,
     "UI.openWindow(key [, seedTable] [, x, y [, w, h]]): open a JSON-defined window; a table seeds its model "
     "(win.model), then an optional position/size"},
    {"closeWindow", _ui_lua_ui_close_window, "UI.closeWindow(key): close open instances of a window"},
    {"quit", _ui_lua_ui_quit, "UI.quit(): stop the application (the menu's Quit)"},
    {"itemInfo", _ui_lua_ui_item_info,
     "UI.itemInfo(id): the item info window's model as JSON text (properties, sources, uses, recipes, tags)"},
    {"alert", _ui_lua_ui_alert, "UI.alert(message): show a modal alert dialog"},
    {"chatSubmit", _ui_lua_ui_chat_submit,
     "UI.chatSubmit(text): send a chat line (a /command runs through the command registry); closes the box"},
    {"chatSend", _ui_lua_ui_chat_send,
     "UI.chatSend(text[, player]): send chat text to the server; a player name makes it a private message"},
    {"chatClose", _ui_lua_ui_chat_close, "UI.chatClose(): shut the chat box"},
    {"setMenuOverlay", _ui_lua_ui_menu_overlay, "UI.setMenuOverlay(shown): show/hide the in-game pause menu"},
    {"consoleExecute", _ui_lua_ui_console_execute,
     "UI.consoleExecute(session_id, code): run a chunk in a console window's session (its model.session)"},
    {"consoleEcho", _ui_lua_ui_console_echo,
     "UI.consoleEcho(text[, color]): add a line to the console log and its kept backlog"},
    {"consoleHistoryPush", _ui_lua_ui_console_history_push,
     "UI.consoleHistoryPush(text): remember a line in the console's kept input history"},
    {"hotbarNotice", _ui_lua_ui_hotbar_notice,
     "UI.hotbarNotice(text[, color]): show a transient message above the hand slots (empty clears); color = a "
     "theme token (\"error\") or \"#rrggbb\""},
    {"lower", _ui_lua_ui_lower,
     "UI.lower(text): lowercase that also folds accented letters (\xC3\x93 -> \xC3\xB3), for search boxes"},
    {"setMenuMode", _ui_lua_ui_set_menu_mode,
     "UI.setMenuMode(bool): free the cursor for the UI (true) or hand it back to the world (false)"},
    {"isMenuMode", _ui_lua_ui_is_menu_mode, "UI.isMenuMode(): whether the UI owns the cursor and keyboard"},
};

// Stops the build when a row is added or removed without updating the count, which the header's
// description also states.
static_assert(sizeof g_ui_lua_ui_functions / sizeof g_ui_lua_ui_functions[0] == 16, "sixteen UI functions");

bool _ui_commands_register(void)
{
    ui_lua_document();
    bool ok = true;
    // The register call stands before "&& ok" so that it still runs after an earlier failure; one
    // rejected function does not keep the rest from being registered, but the result stays false.
    for (const _ui_lua_ui_function_t &f : g_ui_lua_ui_functions)
        ok = console_command_register(_UI_LUA_UI_TABLE, f.name, f.function, nullptr, f.help) && ok;
    return ok;
}
