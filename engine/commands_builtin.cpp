// Built-in slash commands: /help lists the commands (local ones hiding remote
// ones of the same name) or explains one; /exec queues a line of Lua and /run a
// call of run() in the caller's console session. Answers are rich text.
#include "engine/commands_builtin.h"

#include <algorithm>
#include <cstring>

#include "engine/command_args.h"
#include "engine/console_session.h"
#include "engine/logger.h"
#include "engine/str.h"

// Registers three handlers that answer through the reply channel of the context they are given.
// Help gathers what it needs into per-thread scratch while the registry is walked and replies only
// once the walk is over, because local commands are visited under the registry's lock. The two Lua
// commands check that the caller has a session, then hand it one line of text. The script command
// builds that line as a Lua call with quoted arguments, in a fixed buffer that is cut rather than
// overrun.
#define BUILTIN_TAG "Commands"
#define HELP_LIST_MAX 256
#define HELP_DESCRIPTION_MAX 159
#define HELP_DETAIL_LINES 12
#define HELP_LINE 512
#define RUN_LINE_MAX 1023
#define RUN_WORD_MAX 127

static const command_param_t _help_params[] = {
    {"command", "Show this command's parameters instead of the list", COMMAND_PARAM_STRING, 0, NULL, NULL},
};
static const command_meta_t help_meta = {"List the commands, or explain one", _help_params, 1, 0};

// exec and run hand Lua to a session: operators only when the line comes from
// a remote player (the local console always may).
static const command_param_t _exec_params[] = {
    {"lua", "The chunk to run in this console's Lua session", COMMAND_PARAM_TEXT, 1, NULL, NULL},
};
static const command_meta_t exec_meta = {"Run a line of Lua", _exec_params, 1, 1};

// args is a TEXT parameter, so it arrives as one string holding the rest of the line, and _cmd_run
// splits it into words itself.
static const command_param_t _run_params[] = {
    {"script", "Script name: scripts/<name>.lua, sub.folder for a subfolder, ns:sub.name for an asset",
     COMMAND_PARAM_STRING, 1, NULL, NULL},
    {"args", "Whitespace-separated arguments passed to the script as strings", COMMAND_PARAM_TEXT, 0, NULL, NULL},
};
static const command_meta_t run_meta = {"Run a script", _run_params, 2, 1};

// Per-thread scratch of help: the overview's list and the detail's lines.
struct _help_entry_t {
    char name[COMMANDS_NAME_MAX + 1];
    char description[HELP_DESCRIPTION_MAX + 1];
    uint8_t remote;
    uint32_t order;
};

// The list uses entries and count; the detail uses the other fields. Each branch of
// _commands_help_emit resets its own fields first, since the scratch keeps the last run's
// contents. wanted is borrowed from the caller and means nothing after that call.
struct _help_scratch_t {
    _help_entry_t entries[HELP_LIST_MAX];
    size_t count;
    char lines[HELP_DETAIL_LINES][HELP_LINE];
    size_t line_count;
    const char *wanted;
    bool found;
};

static thread_local _help_scratch_t t_help;

// Copies one command into the list. The walk visits local commands before remote ones, so keeping
// the first entry of a name is what makes the local one win. Names are compared with case, and
// entries past the 256th are left out.
static void _help_collect(const command_view_t *view, void *user) {
    _help_scratch_t *h = (_help_scratch_t *)user;
    if (h->count >= HELP_LIST_MAX || !view->name) return;
    for (size_t i = 0; i < h->count; i++)
        if (strcmp(h->entries[i].name, view->name) == 0) return;
    _help_entry_t *e = &h->entries[h->count];
    string_copy(e->name, view->name, sizeof e->name);
    string_copy(e->description, view->meta && view->meta->description ? view->meta->description : "",
                sizeof e->description);
    e->remote = view->remote;
    e->order = (uint32_t)h->count;
    h->count++;
}

// Lines past the twelfth are dropped. A command with 8 parameters needs at most 11: usage,
// description, the server note and one line for each parameter.
static void _help_line_add(_help_scratch_t *h, const char *text) {
    if (h->line_count < HELP_DETAIL_LINES) string_copy(h->lines[h->line_count++], text, HELP_LINE);
}

static void _help_detail_build(const command_view_t *view, void *user) {
    _help_scratch_t *h = (_help_scratch_t *)user;
    // Exact, case-sensitive match. After the first hit, later views of the same name are ignored,
    // so the local command wins here too.
    if (h->found || !view->name || strcmp(view->name, h->wanted) != 0) return;
    h->found = true;
    const command_meta_t *meta = view->meta;
    char line[HELP_LINE];
    _commands_usage_build(view->name, meta, line, sizeof line);
    _help_line_add(h, line);
    if (meta && meta->description && meta->description[0]) _help_line_add(h, meta->description);
    if (view->remote) _help_line_add(h, "<c #888>Runs on the server.</c>");
    uint64_t count = meta && meta->params ? meta->param_count : 0;
    for (uint64_t i = 0; i < count; i++) {
        const command_param_t *p = &meta->params[i];
        core_snprintf(line, sizeof line, "  <b>%s</b> (%s%s)", p->name ? p->name : "?",
                      p->required ? "required" : "optional", p->type == COMMAND_PARAM_TEXT ? ", rest of the line" : "");
        if (p->description && p->description[0]) {
            string_concat(line, " - ", sizeof line);
            string_concat(line, p->description, sizeof line);
        }
        if (p->default_value) {
            string_concat(line, " [default: ", sizeof line);
            string_concat(line, p->default_value, sizeof line);
            string_concat(line, "]", sizeof line);
        }
        for (size_t c = 0; p->choices && p->choices[c]; c++) {
            string_concat(line, c == 0 ? " -- one of: " : ", ", sizeof line);
            string_concat(line, p->choices[c], sizeof line);
        }
        _help_line_add(h, line);
    }
}

void _commands_help_emit(const command_context_t *context, const char *name) {
    if (!context || !context->reply) return;
    _help_scratch_t *h = &t_help;
    char line[HELP_LINE];
    // A typed slash is optional: /help /exec and /help exec look up the same name, and a lone
    // slash leaves an empty name, which gives the list.
    if (name && name[0] == '/') name++;
    if (name && name[0]) {
        h->line_count = 0;
        h->wanted = name;
        h->found = false;
        commands_iterate_all(_help_detail_build, h);
        if (!h->found) {
            core_snprintf(line, sizeof line, "No such command: <b>/%s</b>", name);
            context->reply(context, COMMAND_STATUS_ERROR, line);
            return;
        }
        for (size_t i = 0; i < h->line_count; i++) context->reply(context, COMMAND_STATUS_NORMAL, h->lines[i]);
        return;
    }
    h->count = 0;
    commands_iterate_all(_help_collect, h);
    // std::sort is not stable, so names that differ only in case, such as Foo and foo, fall back
    // to the order of the walk.
    std::sort(h->entries, h->entries + h->count, [](const _help_entry_t &a, const _help_entry_t &b) {
        int c = string_compare_ci(a.name, b.name);
        return c != 0 ? c < 0 : a.order < b.order;
    });
    context->reply(context, COMMAND_STATUS_NORMAL, "<b>Commands</b> (type /help <name> for details):");
    for (size_t i = 0; i < h->count; i++) {
        const _help_entry_t *e = &h->entries[i];
        core_snprintf(line, sizeof line, "  <b>/%s</b>%s%s%s", e->name, e->remote ? " <c #888>(server)</c>" : "",
                      e->description[0] ? " - " : "", e->description);
        context->reply(context, COMMAND_STATUS_NORMAL, line);
    }
}

static bool _cmd_help(const command_context_t *context, uint64_t count, const char *const *values, void *user) {
    (void)user;
    _commands_help_emit(context, count > 0 ? values[0] : NULL);
    return true;
}

// Both Lua commands call this first, as _builtin_queue passes the session on unchecked. The reply
// is what tells the caller: a handler's false is only logged.
static bool _builtin_session_check(const command_context_t *context) {
    if (context->session) return true;
    context->reply(context, COMMAND_STATUS_ERROR, "This console has no Lua session to run in.");
    return false;
}

static bool _builtin_queue(const command_context_t *context, const char *line) {
    if (console_session_execute(context->session, line)) return true;
    context->reply(context, COMMAND_STATUS_ERROR, "The Lua session is not accepting input.");
    return false;
}

static bool _cmd_exec(const command_context_t *context, uint64_t count, const char *const *values, void *user) {
    (void)user;
    if (!_builtin_session_check(context)) return false;
    return _builtin_queue(context, count > 0 && values[0] ? values[0] : "");
}

// The line being built for /run, never past RUN_LINE_MAX characters.
struct _run_line_t {
    char text[RUN_LINE_MAX + 1];
    size_t length;
};

// Does no bounds check: callers make sure beforehand that n more bytes and the NUL fit.
static void _run_put(_run_line_t *r, const char *bytes, size_t n) {
    memcpy(r->text + r->length, bytes, n);
    r->length += n;
    r->text[r->length] = '\0';
}

// Appends a string literal, closed early when the line would otherwise leave
// no room for its closing quote and the final parenthesis. Control bytes are
// written as decimal escapes: a raw line break would end the literal.
static void _run_literal(_run_line_t *r, const char *text, size_t len) {
    _run_put(r, "\"", 1);
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)text[i];
        char escaped[8];
        size_t n;
        if (c == '"' || c == '\\') {
            escaped[0] = '\\';
            escaped[1] = (char)c;
            n = 2;
        } else if (c < 32) {
            // Three digits even for small values, so that a digit that follows is not read as part
            // of the escape: a line feed before 5 becomes \0105, which Lua reads as \010 and then
            // 5.
            core_snprintf(escaped, sizeof escaped, "\\%03u", (unsigned)c);
            n = 4;
        } else {
            escaped[0] = (char)c;
            n = 1;
        }
        // The 2 keeps room for the closing quote and the parenthesis: at length 1020 a plain
        // character fits (1020 + 1 + 2 = 1023), a two-byte escape does not. Breaking before the
        // append also means that an escape is written whole or not at all.
        if (r->length + n + 2 > RUN_LINE_MAX) break;
        _run_put(r, escaped, n);
    }
    _run_put(r, "\"", 1);
}

// Turns the input build a b into the line run("build", "a", "b") and queues it. What was typed
// ends up inside string literals, so the script receives it as text and Lua does not evaluate it.
static bool _cmd_run(const command_context_t *context, uint64_t count, const char *const *values, void *user) {
    (void)user;
    if (!_builtin_session_check(context)) return false;
    const char *script = count > 0 && values[0] ? values[0] : "";
    const char *args = count > 1 ? values[1] : NULL;
    _run_line_t r;
    r.length = 0;
    _run_put(&r, "run(", 4);
    _run_literal(&r, script, strlen(script));
    for (const char *p = args; p && *p;) {
        while (*p == ' ') p++;
        if (!*p) break;
        const char *start = p;
        while (*p && *p != ' ') p++;
        size_t len = (size_t)(p - start);
        // Counted before escaping. p already stands past the whole word, so the cut tail is
        // dropped and does not become another argument.
        if (len > RUN_WORD_MAX) len = RUN_WORD_MAX;
        // ", " and an empty literal must still fit before the ")".
        if (r.length + 5 > RUN_LINE_MAX) break;
        _run_put(&r, ", ", 2);
        _run_literal(&r, start, len);
    }
    _run_put(&r, ")", 1);
    return _builtin_queue(context, r.text);
}

bool _commands_builtin_register(void) {
    // Stops at the first failure; commands registered before it stay registered.
    bool ok = commands_register("help", _cmd_help, NULL, &help_meta) &&
              commands_register("exec", _cmd_exec, NULL, &exec_meta) &&
              commands_register("run", _cmd_run, NULL, &run_meta);
    if (!ok) logger_log(LOG_ERROR, BUILTIN_TAG, "Failed to register a built-in command");
    return ok;
}
