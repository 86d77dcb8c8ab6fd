// User interface: screens, windows and the per-frame driver. This stand-in
// draws one base-style window with the program name and the connection state,
// shows the game screen while in game with a menu mode that the "menu" action
// toggles, and offers plug-ins no client API table.
#pragma once

#define UI_SCREEN_MAIN 0
#define UI_SCREEN_GAME 3

#include <cstdint>

struct graphics_t;
struct client_api_t;

// Installs the draw callback. False when graphics is NULL.
bool ui_init(graphics_t *graphics);
void ui_shutdown(void);
// Main thread.
bool ui_menu_mode_active(void);
void ui_menu_mode_exit(void);
// What the "menu" action does.
void ui_menu_mode_toggle(void);
int32_t ui_screen_current(void);
bool ui_game_pointer_active(void);
void ui_game_pointer_move(int32_t dx, int32_t dy);
bool ui_slot_held_owns_click(void);
client_api_t *ui_plugin_context_get(void);
// Any thread: pending true shows the connecting state; false with a text
// shows why the connection could not start.
void ui_session_pending_set(bool pending, const char *text);
