// Slash-command arguments: tokens, typed parameter parsing with quoting, and
// the usage line. Pure functions, callable from any thread; the registry calls
// them under its lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/commands.h"

// Tab, line feed, carriage return and space.
bool commands_is_space(char c);

// Copies the first token (cut to size - 1) and returns the rest after the
// whitespace that follows it. NULL text gives an empty token and rest.
const char *_commands_token_split(const char *text, char *token, size_t size);

// Parses rest against meta's parameters into values (one per parameter, room
// for COMMANDS_PARAMS_MAX), their texts stored in buffer. False leaves the
// one-line error in message.
bool _commands_parse_args(const char *name, const char *rest, const command_meta_t *meta, char *buffer,
                          size_t buffer_size, const char **values, uint64_t *count, char *message,
                          size_t message_size);

// "Usage: /name <required> [optional]".
void _commands_usage_build(const char *name, const command_meta_t *meta, char *buffer, size_t size);
