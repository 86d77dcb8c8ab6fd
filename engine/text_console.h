// Text console: the interactive line editor on standard input and output that
// the server (and the headless client) offers: raw-mode editing with history
// and Tab completion, slash commands or Lua lines into the session "stdin",
// and output printed above the half-typed line. Also strips rich-text markup.
#pragma once

#include <cstddef>

struct app_t;
struct console_session_t;

// Starts the console on the application's console; true when the session
// "stdin" exists. Prints the banner unless "version" was given.
bool text_console_init(app_t *app);
// One step: handles at most one key (waiting up to 50 ms); after standard
// input ended it only sleeps. Call over and over from the owning thread.
// Lines run in the order given: a slash command first waits (in steps of at
// most 50 ms) until the session has run the Lua lines before it and their
// output has been printed.
void text_console_loop(void);
// Prints one line without mixing it into the half-typed line; any thread.
void text_console_print(const char *text);
console_session_t *text_console_session(void);
void text_console_shutdown(void);

// Copies text without its "<b>", "<c ...>", "<u>" (and closing) tags; always
// terminates. NULL text gives an empty string.
void rich_text_strip(const char *text, char *buffer, size_t capacity);
