// Console window model source: see ui_console.h. Lines are emitted on the
// event thread (session output) and the UI thread (echoes) into the shared
// backlog and each open window's pending lines; a window's tick moves its
// pending lines into its model.
#include "ui/ui_console.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "client/session/client_commands.h"
#include "engine/console_session.h"
#include "engine/events.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/threads.h"
#include "ui/ui_model.h"

// Keeps one console session, a ring of past lines and a ring of entered commands, shared by all
// console windows. Session output and echoes both pass through _ui_console_line_emit, which stores
// a copy in the backlog and one for each linked window; a window's tick then pushes its copies
// into the Lua model. A new window's first model is built from the two rings. The first window
// starts the session, which lasts until shutdown even when no window is open.
#define _UI_CONSOLE_TAG "UI"

// text is a heap copy owned by the list that holds the record; style is borrowed and not freed.
struct _ui_console_line_t {
    // NULL in a backlog line whose copy failed, which then shows as an empty row.
    char *text;
    int32_t kind;      // console_status_t
    const char *style; // a constant token, or NULL
};

struct ui_console_source_t {
    thread_mutex_t mutex;
    _ui_console_line_t *pending;
    uint64_t count, capacity;
    // Guarded by the shared mutex, not by this source's own, which covers the pending lines.
    ui_console_source_t *next;
};

// Lock order: mutex, then a source's mutex.
struct _ui_console_shared_t {
    console_session_t *session;
    uint32_t session_id;
    uint64_t output_listener;
    thread_mutex_t mutex;
    // Stays true after a failed session start, so that a retry does not initialise the mutex
    // twice.
    bool mutex_ready;
    ui_console_source_t *sources;
    _ui_console_line_t backlog[UI_CONSOLE_BACKLOG_MAX];
    // Line i of the ring, counted from the oldest, sits at (start + i) % UI_CONSOLE_BACKLOG_MAX.
    uint32_t backlog_start, backlog_count;
    char history[UI_CONSOLE_HISTORY_MAX][UI_CONSOLE_HISTORY_TEXT];
    // The head is where the next entry goes, one past the newest.
    uint32_t history_head, history_count;
};

static _ui_console_shared_t g_ui_console_shared;
// Whether the shared session exists, for callers on other threads.
static std::atomic<bool> g_ui_console_ready{false};

static char *_ui_console_strdup(const char *text)
{
    size_t n = strlen(text);
    auto *copy = (char *)mem_alloc_q(n + 1);
    if (copy)
        memcpy(copy, text, n + 1);
    return copy;
}

static const char *_ui_console_colour(const _ui_console_line_t *line)
{
    if (line->style)
        return line->style;
    return line->kind == CONSOLE_STATUS_ERROR ? "console_error" : "console_text";
}

// A window that cannot take the copy or grow misses the line.
static void _ui_console_pending_add(ui_console_source_t *source, const char *text, int32_t kind, const char *style)
{
    char *copy = _ui_console_strdup(text);
    if (!copy)
        return;
    thread_mutex_lock(&source->mutex);
    if (source->count == source->capacity) {
        // Grows from 16 to 32, 64 and so on. The old buffer and capacity stay until the new one is
        // there, so a failed grow loses only this line.
        uint64_t grown = source->capacity ? source->capacity * 2 : 16;
        auto *lines = (_ui_console_line_t *)mem_realloc_q(source->pending, grown * sizeof(_ui_console_line_t));
        if (!lines) {
            thread_mutex_unlock(&source->mutex);
            mem_free(copy);
            return;
        }
        source->pending = lines;
        source->capacity = grown;
    }
    source->pending[source->count++] = {copy, kind, style};
    thread_mutex_unlock(&source->mutex);
}

// Holding the shared mutex throughout gives the backlog and the windows their lines in the same
// order, and keeps a source from being unlinked during the walk.
static void _ui_console_line_emit(const char *text, int32_t kind, const char *style)
{
    if (!g_ui_console_shared.mutex_ready)
        return;
    thread_mutex_lock(&g_ui_console_shared.mutex);
    _ui_console_line_t *slot;
    // In a full ring the oldest slot is also the next to be written. With start 0, the text in
    // slot 0 is freed and replaced and slot 1 becomes the oldest, while the count stays at the
    // maximum.
    if (g_ui_console_shared.backlog_count == UI_CONSOLE_BACKLOG_MAX) {
        slot = &g_ui_console_shared.backlog[g_ui_console_shared.backlog_start];
        mem_free(slot->text);
        g_ui_console_shared.backlog_start = (g_ui_console_shared.backlog_start + 1) % UI_CONSOLE_BACKLOG_MAX;
    } else {
        slot = &g_ui_console_shared.backlog[(g_ui_console_shared.backlog_start + g_ui_console_shared.backlog_count++) % UI_CONSOLE_BACKLOG_MAX];
    }
    *slot = {_ui_console_strdup(text), kind, style};
    for (ui_console_source_t *source = g_ui_console_shared.sources; source; source = source->next)
        _ui_console_pending_add(source, text, kind, style);
    thread_mutex_unlock(&g_ui_console_shared.mutex);
}

static void _ui_console_output_handle(event_t *event, void *)
{
    if (!event->payload || event->size <= 8)
        return;
    const auto *output = (const console_output_event_t *)event->payload;
    // Output of other sessions is ignored. The last byte must be NUL so that copying the text as a
    // C string ends within the payload.
    if (output->session_id != g_ui_console_shared.session_id || ((const char *)event->payload)[event->size - 1] != '\0')
        return;
    _ui_console_line_emit(output->text, output->kind, nullptr);
}

void ui_console_echo(const char *text, const char *colour)
{
    if (!text || !g_ui_console_ready.load())
        return;
    // Any non-empty colour selects the same echo style, and its value is not passed on; this keeps
    // style a constant that needs no freeing.
    _ui_console_line_emit(text, CONSOLE_STATUS_NORMAL, colour && colour[0] ? "console_echo" : nullptr);
}

void ui_console_history_push(const char *text)
{
    if (!text || !text[0] || !g_ui_console_ready.load())
        return;
    thread_mutex_lock(&g_ui_console_shared.mutex);
    // The maximum is added before subtracting because head is unsigned: head 0 gives the last
    // place of the array.
    uint32_t newest = (g_ui_console_shared.history_head + UI_CONSOLE_HISTORY_MAX - 1) % UI_CONSOLE_HISTORY_MAX;
    char entry[UI_CONSOLE_HISTORY_TEXT];
    // Cutting before comparing lets an overlong command match its stored, cut form when repeated.
    // Only the newest entry is compared, so a, b, a is kept as three entries.
    snprintf(entry, sizeof entry, "%s", text);
    if (g_ui_console_shared.history_count == 0 || strcmp(g_ui_console_shared.history[newest], entry) != 0) {
        memcpy(g_ui_console_shared.history[g_ui_console_shared.history_head], entry, sizeof entry);
        g_ui_console_shared.history_head = (g_ui_console_shared.history_head + 1) % UI_CONSOLE_HISTORY_MAX;
        if (g_ui_console_shared.history_count < UI_CONSOLE_HISTORY_MAX)
            g_ui_console_shared.history_count++;
    }
    thread_mutex_unlock(&g_ui_console_shared.mutex);
}

uint32_t ui_console_session_id(void)
{
    return g_ui_console_shared.session ? g_ui_console_shared.session_id : 0;
}

static bool _ui_console_shared_start(void)
{
    if (!g_ui_console_shared.mutex_ready) {
        if (!thread_mutex_init(&g_ui_console_shared.mutex)) {
            logger_log(LOG_ERROR, _UI_CONSOLE_TAG, "Failed to create the console window mutex");
            return false;
        }
        g_ui_console_shared.mutex_ready = true;
    }
    console_session_t *session = console_session_create("GUI Console");
    if (!session) {
        logger_log(LOG_ERROR, _UI_CONSOLE_TAG, "Failed to create the GUI Console session");
        return false;
    }
    // Set before the listener exists, because the handler compares it on another thread without a
    // lock.
    g_ui_console_shared.session_id = console_session_id_get(session);
    client_commands_session_attach(session);
    uint32_t type = events_type_register("console:output");
    // If the type cannot be registered the console still starts, with echoes but no session
    // output.
    g_ui_console_shared.output_listener =
        type == EVENTS_TYPE_INVALID ? 0 : events_listen(type, _ui_console_output_handle, nullptr);
    g_ui_console_shared.session = session;
    // Raised last, so a thread that sees true finds the mutex and session in place.
    g_ui_console_ready.store(true);
    return true;
}

// Length of the well-formed UTF-8 sequence at text, 0 when it is not one.
static size_t _ui_console_utf8_length(const unsigned char *text)
{
    const unsigned char c = text[0];
    // The lead byte gives the length: 0xC3 means 2, 0xE2 means 3, 0xF0 means 4. Stray continuation
    // bytes, 0xC0, 0xC1 and values above 0xF4 give 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 && c >= 0xC2 ? 2 : (c >> 4) == 0xE ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    // The terminating NUL is not a continuation byte, so a sequence cut off by the end of the
    // string fails here before anything beyond it is read.
    for (size_t i = 1; i < n; i++)
        if ((text[i] & 0xC0) != 0x80)
            return 0;
    // Rejects overlong forms after 0xE0 and surrogates after 0xED.
    if (n == 3 && ((c == 0xE0 && text[1] < 0xA0) || (c == 0xED && text[1] >= 0xA0)))
        return 0;
    // Rejects overlong forms after 0xF0 and code points above U+10FFFF after 0xF4.
    if (n == 4 && ((c == 0xF0 && text[1] < 0x90) || (c == 0xF4 && text[1] >= 0x90)))
        return 0;
    return n;
}

// The model's JSON is parsed strictly, so one line of bytes that are not
// UTF-8 (a remote command's output) would leave every later window empty:
// such bytes become "?" in the JSON copy.
static json_value_t _ui_console_json_text(const char *text, json_allocator_t &alloc)
{
    std::string clean;
    for (const unsigned char *at = (const unsigned char *)(text ? text : ""); *at;) {
        size_t n = _ui_console_utf8_length(at);
        if (n) {
            clean.append((const char *)at, n);
            at += n;
        } else {
            // Moving on by one byte lets decoding resume at the next character: the bytes C3 28
            // become "?(".
            clean += '?';
            at++;
        }
    }
    return json_value_t(clean.c_str(), (rapidjson::SizeType)clean.size(), alloc);
}

static void _ui_console_row_add(json_value_t *lines, const _ui_console_line_t *line, json_allocator_t &alloc)
{
    json_value_t row(rapidjson::kObjectType);
    row.AddMember("text", _ui_console_json_text(line->text, alloc), alloc);
    row.AddMember("color", json_value_t(rapidjson::StringRef(_ui_console_colour(line))), alloc);
    lines->PushBack(row, alloc);
}

// The first model of a window: the session, the kept backlog and history.
static char *_ui_console_model_alloc(void)
{
    json_doc_t doc;
    doc.SetObject();
    json_allocator_t &alloc = doc.GetAllocator();
    json_value_t lines(rapidjson::kArrayType), history(rapidjson::kArrayType);
    thread_mutex_lock(&g_ui_console_shared.mutex);
    for (uint32_t i = 0; i < g_ui_console_shared.backlog_count; i++)
        _ui_console_row_add(&lines, &g_ui_console_shared.backlog[(g_ui_console_shared.backlog_start + i) % UI_CONSOLE_BACKLOG_MAX], alloc);
    // Head 3 with 3 entries gives 0; in a full ring the oldest entry is at the head itself.
    uint32_t oldest =
        (g_ui_console_shared.history_head + UI_CONSOLE_HISTORY_MAX - g_ui_console_shared.history_count) % UI_CONSOLE_HISTORY_MAX;
    for (uint32_t i = 0; i < g_ui_console_shared.history_count; i++)
        history.PushBack(_ui_console_json_text(g_ui_console_shared.history[(oldest + i) % UI_CONSOLE_HISTORY_MAX], alloc),
                         alloc);
    thread_mutex_unlock(&g_ui_console_shared.mutex);
    doc.AddMember("session", json_value_t(g_ui_console_shared.session_id), alloc);
    doc.AddMember("lines_rev", json_value_t(0), alloc);
    doc.AddMember("lines", lines, alloc);
    doc.AddMember("history", history, alloc);
    return json_write_alloc(&doc, 0, nullptr);
}

ui_console_source_t *ui_console_source_create(uint64_t window)
{
    if (!g_ui_console_shared.session && !_ui_console_shared_start())
        return nullptr;
    auto *source = (ui_console_source_t *)mem_calloc_q(1, sizeof(ui_console_source_t));
    if (!source || !thread_mutex_init(&source->mutex)) {
        logger_log(LOG_ERROR, _UI_CONSOLE_TAG, "Failed to create a console window source");
        mem_free(source);
        return nullptr;
    }

    char *model = _ui_console_model_alloc();
    if (model)
        ui_lua_model_set_json(window, model);
    mem_free(model);

    thread_mutex_lock(&g_ui_console_shared.mutex);
    source->next = g_ui_console_shared.sources;
    g_ui_console_shared.sources = source;
    thread_mutex_unlock(&g_ui_console_shared.mutex);
    return source;
}

void ui_console_source_tick(ui_console_source_t *source, uint64_t window)
{
    if (!source)
        return;
    thread_mutex_lock(&source->mutex);
    uint64_t count = source->count;
    _ui_console_line_t *lines = nullptr;
    if (count) {
        // If this fails, the lines stay pending for the next tick.
        lines = (_ui_console_line_t *)mem_alloc_q(count * sizeof(_ui_console_line_t));
        if (lines) {
            // The text pointers move to the local array, so resetting count hands them to this
            // call and keeps the buffer for reuse. The pushes come after the unlock, so emitting
            // threads do not wait for the model.
            memcpy(lines, source->pending, count * sizeof(_ui_console_line_t));
            source->count = 0;
        }
    }
    thread_mutex_unlock(&source->mutex);
    if (!lines)
        return;
    // The same member names as in _ui_console_row_add, so pushed rows look like those of the first
    // model.
    static const char *const names[2] = {"text", "color"};
    for (uint64_t i = 0; i < count; i++) {
        const char *values[2] = {lines[i].text, _ui_console_colour(&lines[i])};
        ui_lua_model_array_push(window, "$.lines", names, values, 2, UI_CONSOLE_BACKLOG_MAX);
        mem_free(lines[i].text);
    }
    mem_free(lines);
}

// The source leaves the list before its memory goes, so a later emit cannot reach it. Lines that
// no tick has taken are freed here.
void ui_console_source_destroy(ui_console_source_t *source)
{
    if (!source)
        return;
    // After a shutdown the list is gone and there is no mutex to lock, so unlinking is skipped.
    if (g_ui_console_shared.mutex_ready) {
        thread_mutex_lock(&g_ui_console_shared.mutex);
        for (ui_console_source_t **link = &g_ui_console_shared.sources; *link; link = &(*link)->next)
            if (*link == source) {
                *link = source->next;
                break;
            }
        thread_mutex_unlock(&g_ui_console_shared.mutex);
    }
    // The output listener may be inside _ui_console_line_emit with this source.
    events_flush();
    thread_mutex_destroy(&source->mutex);
    for (uint64_t i = 0; i < source->count; i++)
        mem_free(source->pending[i].text);
    mem_free(source->pending);
    mem_free(source);
}

void ui_console_shutdown(void)
{
    if (!g_ui_console_shared.session)
        return;
    // Turns away new echoes and history entries first. Then the listener is removed and the flush
    // lets a running handler finish before the session, the backlog and the mutex it uses are torn
    // down.
    g_ui_console_ready.store(false);
    if (g_ui_console_shared.output_listener)
        events_unlisten(g_ui_console_shared.output_listener);
    events_flush();
    client_commands_session_detach(g_ui_console_shared.session);
    console_session_destroy(g_ui_console_shared.session);
    for (uint32_t i = 0; i < g_ui_console_shared.backlog_count; i++)
        mem_free(g_ui_console_shared.backlog[(g_ui_console_shared.backlog_start + i) % UI_CONSOLE_BACKLOG_MAX].text);
    thread_mutex_destroy(&g_ui_console_shared.mutex);
    // Also clears session and mutex_ready, so a later create starts everything afresh.
    memset(&g_ui_console_shared, 0, sizeof g_ui_console_shared);
}
