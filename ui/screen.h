// Screens: the full-window backdrop state of the interface (loading, welcome,
// menu, main) as a small stack whose top is current, changed through a
// half-second fade through black. The frame driver draws the current screen
// before the windows; the welcome screen also draws its own form. Main thread.
#pragma once

#include <cstdint>

#include "ui/ui.h"

#define UI_SCREEN_STACK_MAX 8
#define UI_SCREEN_FADE_MS 250u
#define UI_SCREEN_SPLASH_ASSET "base:textures/ui/splash"
// Read from disk before the asset store is up: the base content lies in
// libplain's folder of the plug-in directory.
#define UI_SCREEN_SPLASH_FILE "vanilla/client_assets/base/textures/ui/splash.png"
#define UI_SCREEN_MENU_ASSET "base:textures/ui/menu"

struct uuid_t;

// Pushes without a transition; a full stack logs and ignores the push.
void ui_screen_push(int32_t screen);
// Pops the top screen and releases what it held.
void ui_screen_pop(void);
// Requests a change of the current screen through the fade.
void ui_screen_replace(int32_t screen);
// The transition's target while one runs, else the top; loading when empty.
int32_t ui_screen_current(void);
// Inside the UI frame: the current screen's backdrop, its form and the fade.
void ui_screen_render(void);
void ui_screen_textures_drop(void);
void ui_screen_reset(void);
// "loading", "welcome", "menu", "main"; NULL for any other value.
const char *ui_screen_name(int32_t screen);

// For tests: the stack's depth, whether a transition runs and its fade
// alpha (0..1) at the last render, the welcome name, and the sources of the
// clock and of the UUID that suggests names (NULL restores the program's).
uint64_t ui_screen_depth(void);
bool ui_screen_transition_active(void);
float ui_screen_fade_last(void);
const char *ui_screen_welcome_name(void);
// The continue button's rectangle (x0, y0, x1, y1) at the last render.
void ui_screen_welcome_continue_rect(float out[4]);
void ui_screen_clock_set(uint64_t (*now_ms)(void));
void ui_screen_uuid_source_set(void (*generate)(uuid_t *out));
