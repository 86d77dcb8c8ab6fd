// The UI Lua table: the sixteen functions every client console session sees
// as `UI` (open and close windows, chat, console windows, alerts, notices,
// menu mode, quit). Any session thread may call them: they post to the UI
// mailbox or call the model sources' thread-safe functions, never touching
// windows. Registered once by the UI session's "app:init" handler.
#pragma once

#include <cstddef>

// Registers the window types' documentation, then the sixteen functions.
// True when every registration succeeded.
bool _ui_commands_register(void);

// The error line consoleExecute writes for a slash line no command took.
#define UI_LUA_UI_UNKNOWN_COMMAND "Unknown command: %s -- type <b>/help</b> for the list"
