// Text console: a single-line editor over a raw-mode terminal (backspaces and
// rewrites only, no escape sequences) with a 64-line history and Tab
// completion; finished lines run as slash commands or go to the session
// "stdin" as Lua, and every printed line is set above the half-typed one.
#include "engine/text_console.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/app.h"
#include "engine/cmdline.h"
#include "engine/commands.h"
#include "engine/console.h"
#include "engine/console_session.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/files.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "engine/threads.h"

#define TC_TAG "Console"
#define TC_LINE 1024
#define TC_HISTORY 64
#define TC_KEY_WAIT_MS 50
#define TC_COMPLETIONS 24

struct _tc_state_t {
    std::atomic<bool> active;
    std::atomic<bool> stdin_open;
    bool lock_ready;
    thread_mutex_t lock;
    char line[TC_LINE];
    size_t length;
    size_t cursor;
    char history[TC_HISTORY][TC_LINE];
    uint32_t history_next;
    uint32_t history_count;
    uint32_t browse;
    app_t *app;
    console_session_t *session;
    uint32_t session_id;
    uint64_t listener;
    // A slash command waiting for the Lua lines given before it: it runs once
    // the session has run the marker job numbered pending_ticket.
    bool has_pending;
    char pending[TC_LINE];
    uint64_t pending_ticket;
    std::atomic<uint64_t> ticket_done;
};

static _tc_state_t g_tc;

// ---- terminal output (callers hold the lock) ----

static void _tc_write(const char *bytes, size_t n) {
    if (n > 0) fwrite(bytes, 1, n, stdout);
}

static void _tc_repeat(char c, size_t n) {
    char chunk[64];
    memset(chunk, c, sizeof chunk);
    while (n > 0) {
        size_t k = n < sizeof chunk ? n : sizeof chunk;
        _tc_write(chunk, k);
        n -= k;
    }
}

static void _tc_flush(void) {
    fflush(stdout);
}

// Writes the line from the cursor to its end, plus extra spaces, then moves
// the terminal cursor back to the edit cursor.
static void _tc_redraw_tail_locked(size_t extra_spaces) {
    size_t tail = g_tc.length - g_tc.cursor;
    _tc_write(g_tc.line + g_tc.cursor, tail);
    _tc_repeat(' ', extra_spaces);
    _tc_repeat('\b', tail + extra_spaces);
}

static void _tc_print_locked(const char *text) {
    size_t length = g_tc.length;
    if (length > 0) {
        _tc_repeat('\b', g_tc.cursor);
        _tc_repeat(' ', length);
        _tc_repeat('\b', length);
    }
    _tc_write(text, strlen(text));
    _tc_write("\n", 1);
    if (length > 0) {
        _tc_write(g_tc.line, length);
        _tc_repeat('\b', length - g_tc.cursor);
    }
    _tc_flush();
}

void text_console_print(const char *text) {
    if (!text) return;
    if (!g_tc.active.load(std::memory_order_acquire) || !g_tc.lock_ready) {
        print_line(stdout, text);
        return;
    }
    thread_mutex_lock(&g_tc.lock);
    _tc_print_locked(text);
    thread_mutex_unlock(&g_tc.lock);
}

// Replaces the whole edit line on screen and in the buffer.
static void _tc_replace_locked(const char *text) {
    _tc_write(g_tc.line + g_tc.cursor, g_tc.length - g_tc.cursor);
    for (size_t i = 0; i < g_tc.length; i++) _tc_write("\b \b", 3);
    string_copy(g_tc.line, text, sizeof g_tc.line);
    g_tc.length = g_tc.cursor = strlen(g_tc.line);
    _tc_write(g_tc.line, g_tc.length);
}

// ---- rich text ----

void rich_text_strip(const char *text, char *buffer, size_t capacity) {
    if (!buffer || capacity == 0) return;
    size_t out = 0;
    const char *p = text ? text : "";
    while (*p && out + 1 < capacity) {
        if (*p == '<') {
            const char *q = p + 1;
            if (*q == '/') q++;
            if (*q == 'b' || *q == 'c' || *q == 'u') {
                const char *close = strchr(q, '>');
                if (close) {
                    p = close + 1;
                    continue;
                }
            }
        }
        buffer[out++] = *p++;
    }
    buffer[out] = '\0';
}

// ---- editing ----

enum {
    _KEY_NONE = 0,
    _KEY_UP,
    _KEY_DOWN,
    _KEY_RIGHT,
    _KEY_LEFT,
    _KEY_HOME,
    _KEY_END,
    _KEY_DELETE,
};

// Reads the rest of an escape sequence (ESC already read); _KEY_NONE for one
// that times out or does not match.
static int _tc_escape_read(void) {
    char c;
    if (file_stdin_char_read(&c, TC_KEY_WAIT_MS) != 1 || c != '[') return _KEY_NONE;
    if (file_stdin_char_read(&c, TC_KEY_WAIT_MS) != 1) return _KEY_NONE;
    switch (c) {
    case 'A':
        return _KEY_UP;
    case 'B':
        return _KEY_DOWN;
    case 'C':
        return _KEY_RIGHT;
    case 'D':
        return _KEY_LEFT;
    case 'H':
        return _KEY_HOME;
    case 'F':
        return _KEY_END;
    default:
        break;
    }
    if (c < '0' || c > '9') return _KEY_NONE;
    char tilde;
    if (file_stdin_char_read(&tilde, TC_KEY_WAIT_MS) != 1 || tilde != '~') return _KEY_NONE;
    switch (c) {
    case '1':
    case '7':
        return _KEY_HOME;
    case '4':
    case '8':
        return _KEY_END;
    case '3':
        return _KEY_DELETE;
    default:
        return _KEY_NONE;
    }
}

static const char *_tc_history_line_locked(uint32_t position) {
    uint32_t slot = (g_tc.history_next + TC_HISTORY + position - g_tc.history_count) % TC_HISTORY;
    return g_tc.history[slot];
}

static void _tc_history_add_locked(const char *line) {
    if (g_tc.history_count > 0 && strcmp(_tc_history_line_locked(g_tc.history_count - 1), line) == 0) return;
    string_copy(g_tc.history[g_tc.history_next], line, TC_LINE);
    g_tc.history_next = (g_tc.history_next + 1) % TC_HISTORY;
    if (g_tc.history_count < TC_HISTORY) g_tc.history_count++;
}

static void _tc_insert_locked(char c) {
    if (g_tc.length >= TC_LINE - 1) return;
    memmove(g_tc.line + g_tc.cursor + 1, g_tc.line + g_tc.cursor, g_tc.length - g_tc.cursor + 1);
    g_tc.line[g_tc.cursor] = c;
    g_tc.length++;
    _tc_write(&c, 1);
    g_tc.cursor++;
    if (g_tc.cursor < g_tc.length) _tc_redraw_tail_locked(0);
}

static void _tc_backspace_locked(void) {
    if (g_tc.cursor == 0) return;
    memmove(g_tc.line + g_tc.cursor - 1, g_tc.line + g_tc.cursor, g_tc.length - g_tc.cursor + 1);
    g_tc.cursor--;
    g_tc.length--;
    _tc_write("\b", 1);
    _tc_redraw_tail_locked(1);
}

static void _tc_delete_locked(void) {
    if (g_tc.cursor >= g_tc.length) return;
    memmove(g_tc.line + g_tc.cursor, g_tc.line + g_tc.cursor + 1, g_tc.length - g_tc.cursor);
    g_tc.length--;
    _tc_redraw_tail_locked(1);
}

// Completes the last word of a slash command; the list of several candidates
// is left in list for printing once the lock is released.
static void _tc_complete_locked(std::string *list) {
    if (g_tc.line[0] != '/') return;
    char prefix[TC_LINE];
    const char *candidates[TC_COMPLETIONS];
    size_t total = commands_complete(g_tc.line + 1, prefix, sizeof prefix, candidates, TC_COMPLETIONS);
    if (total == 0) return;
    if (prefix[0]) {
        const char *space = strrchr(g_tc.line, ' ');
        size_t start = space ? (size_t)(space - g_tc.line) + 1 : 1;
        char result[TC_LINE];
        string_copy_n(result, g_tc.line, start, sizeof result);
        string_concat(result, prefix, sizeof result);
        if (total == 1) string_concat(result, " ", sizeof result);
        _tc_replace_locked(result);
    }
    if (total > 1) {
        size_t shown = total < TC_COMPLETIONS ? total : TC_COMPLETIONS;
        for (size_t i = 0; i < shown; i++) {
            if (i > 0) list->append("  ");
            list->append(candidates[i]);
        }
    }
}

// ---- submitting ----

static void _tc_reply(const command_context_t *context, command_status_t status, const char *text) {
    (void)context;
    (void)status;
    char plain[TC_LINE];
    rich_text_strip(text, plain, sizeof plain);
    text_console_print(plain);
}

static void _tc_command_run(const char *line) {
    command_context_t context;
    memset(&context, 0, sizeof context);
    context.reply = _tc_reply;
    context.source = "console";
    context.session = g_tc.session;
    if (!commands_execute(line + 1, &context)) {
        char message[TC_LINE + 64];
        core_snprintf(message, sizeof message, "Unknown command: %s -- type /help for the list", line);
        text_console_print(message);
    }
}

// Runs on the session's worker once every job queued before it has run.
static void _tc_ticket_reached(lua_State *L, void *data, uint64_t size) {
    (void)L;
    uint64_t ticket = 0;
    if (data && size == sizeof ticket) memcpy(&ticket, data, sizeof ticket);
    g_tc.ticket_done.store(ticket, std::memory_order_release);
}

static void _tc_submit(const char *line) {
    if (!commands_line_is_command(line)) {
        console_session_execute(g_tc.session, line);
        return;
    }
    // Lines run in the order given: the command waits for the session to
    // finish the Lua lines queued before it.
    uint64_t ticket = g_tc.pending_ticket + 1;
    if (!console_session_call(g_tc.session, _tc_ticket_reached, &ticket, sizeof ticket)) {
        _tc_command_run(line);
        return;
    }
    g_tc.pending_ticket = ticket;
    string_copy(g_tc.pending, line, sizeof g_tc.pending);
    g_tc.has_pending = true;
}

// Runs the pending command once the session has reached it; waits at most
// TC_KEY_WAIT_MS, so the owner's loop keeps turning.
static void _tc_pending_run(void) {
    for (int waited = 0; g_tc.ticket_done.load(std::memory_order_acquire) != g_tc.pending_ticket; waited++) {
        if (waited >= TC_KEY_WAIT_MS) return;
        thread_sleep_ms(1);
    }
    // What those lines printed is on its way through the event bus: show it
    // before whatever the command prints.
    events_flush();
    g_tc.has_pending = false;
    _tc_command_run(g_tc.pending);
}

void text_console_loop(void) {
    // Keys wait in the input buffer while a command waits for its turn; once it
    // ran, the owner gets to look at its flags (a "/quit") before the next key.
    if (g_tc.has_pending) {
        _tc_pending_run();
        return;
    }
    if (!g_tc.stdin_open.load(std::memory_order_acquire)) {
        thread_sleep_ms(TC_KEY_WAIT_MS);
        return;
    }
    char c = 0;
    int rc = file_stdin_char_read(&c, TC_KEY_WAIT_MS);
    if (rc < 0) {
        logger_log(LOG_DEBUG, TC_TAG, "stdin closed, console input now only comes from events");
        g_tc.stdin_open.store(false, std::memory_order_release);
        return;
    }
    if (rc == 0 || c == '\0') return;
    int key = c == 27 ? _tc_escape_read() : _KEY_NONE;

    char submitted[TC_LINE];
    submitted[0] = '\0';
    std::string list;
    thread_mutex_lock(&g_tc.lock);
    unsigned char u = (unsigned char)c;
    if (u >= 32 && u <= 126) {
        _tc_insert_locked(c);
    } else if (u == 8 || u == 127) {
        _tc_backspace_locked();
    } else if (u == 9) {
        _tc_complete_locked(&list);
    } else if (u == 10 || u == 13) {
        if (g_tc.length > 0) {
            _tc_write("\n", 1);
            _tc_history_add_locked(g_tc.line);
            string_copy(submitted, g_tc.line, sizeof submitted);
        }
        g_tc.length = g_tc.cursor = 0;
        g_tc.line[0] = '\0';
        g_tc.browse = g_tc.history_count;
    } else if (key == _KEY_UP) {
        if (g_tc.browse > 0) {
            g_tc.browse--;
            _tc_replace_locked(_tc_history_line_locked(g_tc.browse));
        }
    } else if (key == _KEY_DOWN) {
        if (g_tc.browse < g_tc.history_count) {
            g_tc.browse++;
            _tc_replace_locked(g_tc.browse == g_tc.history_count ? "" : _tc_history_line_locked(g_tc.browse));
        }
    } else if (key == _KEY_RIGHT) {
        if (g_tc.cursor < g_tc.length) _tc_write(g_tc.line + g_tc.cursor++, 1);
    } else if (key == _KEY_LEFT) {
        if (g_tc.cursor > 0) {
            _tc_write("\b", 1);
            g_tc.cursor--;
        }
    } else if (key == _KEY_HOME) {
        _tc_repeat('\b', g_tc.cursor);
        g_tc.cursor = 0;
    } else if (key == _KEY_END) {
        _tc_write(g_tc.line + g_tc.cursor, g_tc.length - g_tc.cursor);
        g_tc.cursor = g_tc.length;
    } else if (key == _KEY_DELETE) {
        _tc_delete_locked();
    }
    _tc_flush();
    thread_mutex_unlock(&g_tc.lock);

    if (!list.empty()) text_console_print(list.c_str());
    if (submitted[0]) _tc_submit(submitted);
}

// ---- session output ----

static void _tc_on_output(event_t *event, void *user) {
    (void)user;
    if (!event->payload || event->size < 9) return;
    const char *bytes = (const char *)event->payload;
    if (bytes[event->size - 1] != '\0') return;
    const console_output_event_t *out = (const console_output_event_t *)event->payload;
    if (out->session_id != g_tc.session_id) return;
    text_console_print(out->text);
}

// ---- lifecycle ----

bool text_console_init(app_t *app) {
    if (!thread_mutex_init(&g_tc.lock)) {
        logger_log(LOG_ERROR, TC_TAG, "Failed to initialize the text console lock");
        return false;
    }
    g_tc.lock_ready = true;
    g_tc.app = app;
    g_tc.length = g_tc.cursor = 0;
    g_tc.line[0] = '\0';
    g_tc.history_next = g_tc.history_count = g_tc.browse = 0;
    g_tc.has_pending = false;
    g_tc.pending_ticket = 0;
    g_tc.ticket_done.store(0, std::memory_order_release);
    uint32_t output_type = events_type_register("console:output");
    console_api_t *console = app ? app->console : NULL;
    g_tc.session = console ? console->session_create("stdin") : NULL;
    g_tc.session_id = console ? console->session_id_get(g_tc.session) : 0;
    g_tc.listener = 0;
    if (g_tc.session && output_type != EVENTS_TYPE_INVALID)
        g_tc.listener = events_listen(output_type, _tc_on_output, NULL);
    file_stdin_raw_mode_set(true);
    bool have = g_tc.session != NULL;
    g_tc.active.store(have, std::memory_order_release);
    g_tc.stdin_open.store(have, std::memory_order_release);
    cmdline_api_t *cmdline = app && app->engine ? app->engine->cmdline : NULL;
    if (!(cmdline && cmdline->has && cmdline->has("version"))) {
        cmdline_print_header();
        text_console_print("Type commands or Ctrl+C to exit.");
    }
    return have;
}

console_session_t *text_console_session(void) {
    return g_tc.session;
}

void text_console_shutdown(void) {
    // Output already on its way is shown before the listener goes.
    events_flush();
    g_tc.active.store(false, std::memory_order_release);
    if (g_tc.listener) events_unlisten(g_tc.listener);
    g_tc.listener = 0;
    events_flush();
    if (g_tc.session) {
        console_api_t *console = g_tc.app ? g_tc.app->console : NULL;
        if (console) console->session_destroy(g_tc.session);
        else console_session_destroy(g_tc.session);
    }
    g_tc.session = NULL;
    g_tc.session_id = 0;
    g_tc.has_pending = false;
    file_stdin_raw_mode_set(false);
    g_tc.stdin_open.store(false, std::memory_order_release);
    if (g_tc.lock_ready) {
        g_tc.lock_ready = false;
        thread_mutex_destroy(&g_tc.lock);
    }
    g_tc.app = NULL;
}
