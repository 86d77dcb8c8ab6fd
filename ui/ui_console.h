// Console window model source: the shared "GUI Console" session every console
// window runs in, a backlog of its output that outlives the windows, the
// input history shared by them, and each open window's new lines.
#pragma once

#include <cstdint>

#define UI_CONSOLE_BACKLOG_MAX 1000
#define UI_CONSOLE_HISTORY_MAX 64
#define UI_CONSOLE_HISTORY_TEXT 512

struct ui_console_source_t;

// UI thread. Creates the shared session on first use; NULL when that session,
// its mutex or the source cannot be made.
ui_console_source_t *ui_console_source_create(uint64_t window);
// UI thread: moves the window's pending lines into its model.
void ui_console_source_tick(ui_console_source_t *source, uint64_t window);
// UI thread: unlinks the source and waits for queued events before freeing it.
void ui_console_source_destroy(ui_console_source_t *source);

// Any thread, once the shared session exists. A non-empty colour marks the
// line as echoed ("console_echo"); its value is not used.
void ui_console_echo(const char *text, const char *colour);
// Any thread: remembers an input line unless it repeats the newest one.
void ui_console_history_push(const char *text);
// The shared session's id, 0 before the first console window.
uint32_t ui_console_session_id(void);
// UI shut-down: destroys the session and frees the backlog and history.
void ui_console_shutdown(void);
