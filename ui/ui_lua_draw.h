// Lua drawing table: the table (Lua type UiDraw) that window scripts' on_draw
// receives, and the widgets it caches per window. Called by the UI Lua session
// with the state locked.
#pragma once

#include <cstdint>

struct lua_State;

// Pushes the draw table, made on first use.
void ui_lua_draw_push(lua_State *L);
// Advances the widget cache by one window draw; every 64th drops the entries
// unused for more than 120.
void ui_lua_draw_widgets_age(uint64_t handle);
// Drops every widget the window cached.
void ui_lua_draw_widgets_drop(uint64_t handle);
// Registers the UiDraw type documentation.
void ui_lua_draw_document(void);
// Widgets cached for the window (0: for every window); for tests.
uint32_t ui_lua_draw_widgets_count(uint64_t handle);
// Whether a cached widget holds the window, kind and attribute text; for tests.
bool ui_lua_draw_widget_cached(uint64_t handle, const char *type, const char *attrs);
