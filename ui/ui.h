// User interface: screens, windows and the per-frame driver. This stand-in
// draws one base-style window with the program name and the connection state,
// is never in menu mode and offers plug-ins no client API table.
#pragma once

struct graphics_t;
struct client_api_t;

// Installs the draw callback. False when graphics is NULL.
bool ui_init(graphics_t *graphics);
void ui_shutdown(void);
bool ui_menu_mode_active(void);
client_api_t *ui_plugin_context_get(void);
// Any thread: pending true shows the connecting state; false with a text
// shows why the connection could not start.
void ui_session_pending_set(bool pending, const char *text);
