// Stand-in for the chat and console window sources the UI Lua table calls
// until they land: weak, so the real ones take over; they do nothing.
#include "ui/ui_later.h"


__attribute__((weak)) bool ui_chat_send(const char *text, const char *player)
{
    (void)text;
    (void)player;
    return false;
}

__attribute__((weak)) void ui_chat_source_submit(const char *line)
{
    (void)line;
}

__attribute__((weak)) void ui_console_echo(const char *text, const char *colour)
{
    (void)text;
    (void)colour;
}

__attribute__((weak)) void ui_console_history_push(const char *text)
{
    (void)text;
}
