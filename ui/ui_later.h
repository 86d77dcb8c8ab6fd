// What the UI session and the drawing layer call in the interface's other
// modules (screens, windows, theme, rich text, textures, item slots, Lua,
// chat, look-at, the heads-up display, the console window, widget kinds) and
// in audio. Each module's own header takes its declarations over when it
// lands; until then ui_later_standin.cpp answers empty and records each call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ui/rich_text.h"
#include "ui/ui.h"
#include "ui/screen.h"
#include "ui/ui_lua.h"
#include "ui/ui_texture.h"
#include "ui/widget.h"
#include "ui/widgets_basic_parts.h"
#include "ui/window.h"
#include "ui/ui_theme.h"
#include "ui/ui_slot.h"
#include "ui/ui_client_source.h"
#include "ui/ui_chat.h"
#include "ui/ui_console.h"
#include "ui/ui_lua_ui.h"
#include "ui/ui_lookat.h"
#include "ui/widgets_settings.h"


// Theme, rich text, textures, item slots.

// Heads-up display, widget kinds.
void ui_hotbar_notice_set(const char *text, const char *colour);

// Audio.
uint32_t audio_play(const char *key, uint32_t channel, const void *options);

// Stand-in only: the calls made so far ("ui_window_open_ex base:ui/x 3"),
// taken and cleared; and textures for tests: a handle registered under the
// interned key (null marks it unavailable) with the texture registry
// answering as if assets were loaded, and "item:<id>" keys as item icons.
std::vector<std::string> ui_standin_calls_take(void);
void ui_standin_texture_set(const char *key, void *texture);

