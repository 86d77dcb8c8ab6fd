// Built-in slash commands: /help (the list, or one command's detail), /exec
// (a line of Lua in the caller's session) and /run (a script with arguments).
// Registered by commands_init.
#pragma once

#include "engine/commands.h"

// Registers help, exec and run; false (with one error line) when any fails.
bool _commands_builtin_register(void);
// Replies the overview (name NULL or empty) or one command's detail.
void _commands_help_emit(const command_context_t *context, const char *name);
