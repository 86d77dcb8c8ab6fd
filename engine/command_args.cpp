// Slash-command arguments: splits the text after a command's name into typed
// values for its parameters and words the one-line error that names the first
// bad parameter.
#include "engine/command_args.h"

#include <cstring>
#include <strings.h>

#include "engine/str.h"

// Turns the argument text of a command line into value strings, one for each parameter the
// command's metadata describes. _commands_token_split takes the name off the line;
// _commands_parse_args then walks the rest with one cursor, stores each value in the caller's
// buffer and checks it against the parameter's type. Values stay text after the check, so a reader
// that wants a number parses it again. The first bad value ends the parse with one message, and a
// missing required value adds the usage line to it.
bool commands_is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

static const char *_commands_skip_space(const char *p) {
    while (*p && commands_is_space(*p)) p++;
    return p;
}

const char *_commands_token_split(const char *text, char *token, size_t size) {
    if (token && size > 0) token[0] = '\0';
    if (!text) return "";
    const char *p = _commands_skip_space(text);
    const char *start = p;
    while (*p && !commands_is_space(*p)) p++;
    // Only the copy is cut to size; the cursor has already passed the whole token, so an overlong
    // name never spills its tail into the arguments.
    if (token && size > 0) string_copy_n(token, start, (size_t)(p - start), size);
    return _commands_skip_space(p);
}

void _commands_usage_build(const char *name, const command_meta_t *meta, char *buffer, size_t size) {
    if (!buffer || size == 0) return;
    core_snprintf(buffer, size, "Usage: /%s", name ? name : "");
    if (!meta || !meta->params) return;
    // Caps the count like _commands_parse_args does, so the usage line names exactly the
    // parameters that can be filled.
    uint64_t count = meta->param_count < COMMANDS_PARAMS_MAX ? meta->param_count : COMMANDS_PARAMS_MAX;
    for (uint64_t i = 0; i < count; i++) {
        const command_param_t *param = &meta->params[i];
        const char *pname = param->name ? param->name : "?";
        size_t used = strlen(buffer);
        // Stops once only the terminator's byte is left; the line then stays cut but terminated.
        if (used + 1 >= size) return;
        if (param->required) core_snprintf(buffer + used, size - used, " <%s>", pname);
        else core_snprintf(buffer + used, size - used, " [%s]", pname);
    }
}

// Appends bytes plus a NUL to the value buffer; NULL when they do not fit.
static char *_commands_value_put(char *buffer, size_t buffer_size, size_t *used, const char *text, size_t len) {
    // The extra 1 is the terminator: with 8 bytes of room and 5 used, a text of 2 fits and one of
    // 3 does not.
    if (*used + len + 1 > buffer_size) return NULL;
    char *out = buffer + *used;
    memcpy(out, text, len);
    out[len] = '\0';
    *used += len + 1;
    return out;
}

// Reads one token at p (quoted or plain) into the value buffer. Returns the
// position after it; *value is NULL when the token did not fit.
static const char *_commands_token_read(const char *p, char *buffer, size_t buffer_size, size_t *used,
                                        char **value) {
    *value = NULL;
    if (*p == '"') {
        p++;
        size_t start = *used;
        // After an overflow the loop keeps scanning without storing, so the cursor still ends
        // behind the whole quoted token.
        bool fits = true;
        for (;;) {
            char c = *p;
            // A missing closing quote is accepted: the token runs to the end of the text.
            if (c == '\0') break;
            if (c == '"') {
                p++;
                break;
            }
            if (c == '\\' && (p[1] == '"' || p[1] == '\\')) {
                c = p[1];
                p += 2;
            } else {
                p++;
            }
            if (fits) {
                // Keeps one byte free for the terminator. If the token does not fit, used goes
                // back to its start and the partial text is given up.
                if (*used + 1 < buffer_size) buffer[(*used)++] = c;
                else fits = false;
            }
        }
        if (fits && *used < buffer_size) {
            buffer[(*used)++] = '\0';
            *value = buffer + start;
        } else {
            *used = start;
        }
        return p;
    }
    const char *start = p;
    while (*p && !commands_is_space(*p)) p++;
    *value = _commands_value_put(buffer, buffer_size, used, start, (size_t)(p - start));
    return p;
}

static bool _commands_bool_word(const char *text, const char *const *words) {
    for (size_t i = 0; words[i]; i++)
        if (strcasecmp(text, words[i]) == 0) return true;
    return false;
}

bool _commands_parse_args(const char *name, const char *rest, const command_meta_t *meta, char *buffer,
                          size_t buffer_size, const char **values, uint64_t *count, char *message,
                          size_t message_size) {
    static const char *const true_words[] = {"true", "1", "yes", "on", NULL};
    static const char *const false_words[] = {"false", "0", "no", "off", NULL};
    uint64_t params = 0;
    if (meta && meta->params) params = meta->param_count < COMMANDS_PARAMS_MAX ? meta->param_count : COMMANDS_PARAMS_MAX;
    // The count is set before parsing, so it is also filled in when the parse fails.
    if (count) *count = params;
    if (!message) message_size = 0;
    if (message_size > 0) message[0] = '\0';
    if (!buffer) buffer_size = 0;
    const char *p = rest ? rest : "";
    size_t used = 0;

    for (uint64_t i = 0; i < params; i++) {
        const command_param_t *param = &meta->params[i];
        const char *pname = param->name ? param->name : "argument";
        char *value = NULL;
        p = _commands_skip_space(p);
        // A text parameter takes the rest of the line as it stands, quotes and inner spaces
        // included. The cursor then sits at the end, so a parameter after it finds nothing.
        if (param->type == COMMAND_PARAM_TEXT) {
            size_t len = strlen(p);
            if (len > 0) value = _commands_value_put(buffer, buffer_size, &used, p, len);
            p += len;
        } else if (*p) {
            p = _commands_token_read(p, buffer, buffer_size, &used, &value);
        }

        // A quoted empty token gives an empty string, not NULL, so "" counts as a given value
        // here.
        if (!value) {
            if (param->required) {
                char usage[COMMANDS_MESSAGE_BUFFER];
                _commands_usage_build(name, meta, usage, sizeof usage);
                core_snprintf(message, message_size, "Missing <%s>. %s", pname, usage);
                return false;
            }
            // The default is handed over unchecked and not normalised; the type checks below see
            // only text that was typed.
            if (values) values[i] = param->default_value;
            continue;
        }

        const char *given = value;
        switch (param->type) {
        case COMMAND_PARAM_NUMBER: {
            double d;
            // The parsed number is dropped: the call only validates, and the original text becomes
            // the value.
            if (!string_parse_double(value, &d)) {
                core_snprintf(message, message_size, "<%s> must be a number, got '%s'.", pname, value);
                return false;
            }
            break;
        }
        case COMMAND_PARAM_INT: {
            int64_t n;
            if (!string_parse_int64(value, &n)) {
                core_snprintf(message, message_size, "<%s> must be a whole number, got '%s'.", pname, value);
                return false;
            }
            break;
        }
        case COMMAND_PARAM_BOOL:
            // Every accepted spelling is replaced by "true" or "false", so readers compare with
            // one word: "YES" and "1" both arrive as "true".
            if (_commands_bool_word(value, true_words)) given = "true";
            else if (_commands_bool_word(value, false_words)) given = "false";
            else {
                core_snprintf(message, message_size, "<%s> must be true or false, got '%s'.", pname, value);
                return false;
            }
            break;
        case COMMAND_PARAM_ENUM:
            if (param->choices) {
                const char *match = NULL;
                for (size_t c = 0; param->choices[c]; c++) {
                    if (strcasecmp(value, param->choices[c]) == 0) {
                        // The choice's own spelling replaces the typed one: with the choice
                        // "hard", typing "HARD" yields "hard".
                        match = param->choices[c];
                        break;
                    }
                }
                if (!match) {
                    core_snprintf(message, message_size, "<%s> must be one of:", pname);
                    for (size_t c = 0; param->choices[c] && message; c++) {
                        string_concat(message, c > 0 ? ", " : " ", message_size);
                        string_concat(message, param->choices[c], message_size);
                    }
                    return false;
                }
                given = match;
            }
            break;
        default:
            break;
        }
        // The pointer may lead into buffer, to a constant word or into the metadata's choices, so
        // it must not be freed or written through.
        if (values) values[i] = given;
    }

    // Anything left after the last parameter is an error: two integer parameters given "1 2 3"
    // stop here at the 3.
    if (*_commands_skip_space(p)) {
        core_snprintf(message, message_size, "Too many arguments.");
        return false;
    }
    return true;
}
