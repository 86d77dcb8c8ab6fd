// Chat: see ui_chat.h. Lines arrive as events on the event thread and wait in
// one locked queue; the chat window's tick moves them into its model.
#include "ui/ui_chat.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "client/program/client_main.h"
#include "client/session/client_network.h"
#include "engine/commands.h"
#include "engine/events.h"
#include "engine/locale.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "engine/text_console.h"
#include "engine/threads.h"
#include "net/net_buffer.h"
#include "net/packet_types.h"
#include "net/packets_player.h"
#include "ui/ui.h"
#include "ui/ui_draw.h"
#include "ui/ui_model.h"

#define _UI_CHAT_TAG "Chat"
// Must match the number of entries in the table in _ui_chat_init, because that loop visits exactly
// this many slots and calls through each one's function pointer.
#define _UI_CHAT_LISTENERS 7
#define _UI_CHAT_ACTION_SLOT 11
// Room for a finished display line with its timestamp and name markup; snprintf in the tick cuts a
// longer one at 607 characters.
#define _UI_CHAT_LINE_MAX 608

// One waiting line, kept as raw parts. The colour markup and the translated server or system label
// are added only when the tick moves it into the model.
struct _ui_chat_row_t {
    int32_t kind; // 0 system, 1 server, 2 player
    char timestamp[16];
    char sender[CHAT_SENDER_MAX];
    char text[CHAT_TEXT_MAX];
};

struct ui_chat_source_t {
    // Zero until the tick has written the open/closed state to this window once, which forces that
    // first write even when nothing changed.
    uint8_t state_written;
};

// rows is a ring once it has grown to CHAT_ROWS_MAX; before that start stays 0.
struct _ui_chat_state_t {
    // Guards the row fields and open_request, which the event handlers write and the window's tick
    // drains.
    thread_mutex_t mutex;
    // False when the mutex could not be made; functions that would lock it test this first and do
    // without the queue.
    bool mutex_ready;
    _ui_chat_row_t *rows;
    uint64_t start, count, capacity;
    // Raised by the input handler and consumed by the next tick, which decides whether the chat
    // may really open.
    uint8_t open_request;
    // Whether the chat is open. It is atomic so that _ui_chat_active can read it without taking
    // the mutex.
    std::atomic<uint8_t> active;
    // The value of active last written to a model; the tick compares against it to skip needless
    // JSON writes.
    uint8_t shown_active;
    // Listener ids in table order, where 0 means the slot has no listener to remove.
    uint64_t listeners[_UI_CHAT_LISTENERS];
};

static _ui_chat_state_t g_chat;
static std::atomic<ui_chat_clock_fn_t> g_ui_chat_clock{nullptr};

// Replaces the source of the line timestamps; nullptr goes back to local wall time.
void ui_chat_clock_set(ui_chat_clock_fn_t clock)
{
    g_ui_chat_clock.store(clock);
}

static void _ui_chat_timestamp(char *out, size_t size)
{
    ui_chat_clock_fn_t clock = g_ui_chat_clock.load();
    if (clock) {
        // A replacement clock that returns false yields the same placeholder as a failed
        // localtime_r, so the timestamp is always filled in.
        if (!clock(out, size))
            snprintf(out, size, "??:??:??");
        return;
    }
    time_t now = time(nullptr);
    struct tm local;
    if (!localtime_r(&now, &local) || strftime(out, size, "%H:%M:%S", &local) == 0)
        snprintf(out, size, "??:??:??");
}

// Grows to twice the capacity (16 the first time) up to the cap; at the cap
// the oldest row gives way, so a flood while no window ticks stays bounded.
static _ui_chat_row_t *_ui_chat_slot_locked(void)
{
    if (g_chat.count == g_chat.capacity && g_chat.capacity < CHAT_ROWS_MAX) {
        uint64_t grown = g_chat.capacity ? g_chat.capacity * 2 : 16;
        if (grown > CHAT_ROWS_MAX)
            grown = CHAT_ROWS_MAX;
        // A plain realloc keeps the order right because start is still 0 below the cap, so the
        // rows are not wrapped. The result goes into a local first: on failure g_chat.rows still
        // holds the old block, and only the new line misses the queue.
        auto *rows = (_ui_chat_row_t *)mem_realloc_q(g_chat.rows, grown * sizeof(_ui_chat_row_t));
        if (!rows)
            return nullptr;
        g_chat.rows = rows;
        g_chat.capacity = grown;
    }
    if (g_chat.count == g_chat.capacity) {
        _ui_chat_row_t *oldest = &g_chat.rows[g_chat.start];
        // Moving start past the oldest row makes its slot the newest position, so count stays as
        // it is. From the last index start wraps to 0.
        g_chat.start = (g_chat.start + 1) % g_chat.capacity;
        return oldest;
    }
    // The index uses count before the increment: with start 0 and count 5 this returns slot 5 and
    // leaves count at 6. The row counts as queued at once, so the caller must fill every field
    // before unlocking.
    return &g_chat.rows[(g_chat.start + g_chat.count++) % g_chat.capacity];
}

// Puts one line in the queue and in the log. The log entry is written even when the mutex is
// missing or no slot could be had, so a line lost to the window can still be found there.
static void _ui_chat_append(int32_t kind, const char *sender, const char *text)
{
    char timestamp[16];
    // Taken when the event is handled, not when the window draws it, and before locking to keep
    // the locked part short.
    _ui_chat_timestamp(timestamp, sizeof timestamp);
    if (g_chat.mutex_ready) {
        thread_mutex_lock(&g_chat.mutex);
        _ui_chat_row_t *row = _ui_chat_slot_locked();
        if (row) {
            row->kind = kind;
            snprintf(row->timestamp, sizeof row->timestamp, "%s", timestamp);
            snprintf(row->sender, sizeof row->sender, "%s", sender ? sender : "");
            snprintf(row->text, sizeof row->text, "%s", text ? text : "");
        }
        thread_mutex_unlock(&g_chat.mutex);
    }
    char plain[CHAT_TEXT_MAX];
    // The log gets the text without its markup, while the queued row keeps it for the window.
    rich_text_strip(text, plain, sizeof plain);
    if (kind == 2)
        logger_log(LOG_INFO, _UI_CHAT_TAG, "[%s] %s", sender ? sender : "?", plain);
    else
        logger_log(LOG_INFO, _UI_CHAT_TAG, "%s %s", kind == 1 ? "[SERVER]" : "[SYSTEM]", plain);
}

// ---- Lines from anywhere ------------------------------------------------------------

void chat_client_message(const char *text)
{
    if (!text)
        return;
    // The whole zero-filled buffer is sent, not just the string, because the handler rejects
    // payloads shorter than CHAT_TEXT_MAX.
    char line[CHAT_TEXT_MAX] = {};
    snprintf(line, sizeof line, "%s", text);
    events_dispatch(events_type_register("chat:client_message"), line, sizeof line);
}

void chat_server_message(const char *text)
{
    if (!text)
        return;
    char line[CHAT_TEXT_MAX] = {};
    snprintf(line, sizeof line, "%s", text);
    events_dispatch(events_type_register("chat:server_message"), line, sizeof line);
}

void chat_player_message(const char *sender, const char *text)
{
    if (!text)
        return;
    chat_player_message_t message{};
    snprintf(message.sender, sizeof message.sender, "%s", sender ? sender : "");
    snprintf(message.text, sizeof message.text, "%s", text);
    events_dispatch(events_type_register("chat:player_message"), &message, sizeof message);
}

// ---- Event handlers (event thread) -----------------------------------------------------

// Payload texts are NUL-padded fixed fields; copying through a terminated
// buffer keeps a peer's unterminated field from running past it.
static void _ui_chat_field(char *out, size_t size, const char *field, size_t field_size)
{
    // strnlen stops at the field's end when there is no NUL. A 16-byte field without one, copied
    // into a 16-byte buffer, gives 15 characters and the terminator. size must be at least 1.
    size_t n = strnlen(field, field_size);
    if (n >= size)
        n = size - 1;
    memcpy(out, field, n);
    out[n] = '\0';
}

static void _ui_chat_client_handle(event_t *event, void *)
{
    if (!event->payload || event->size < CHAT_TEXT_MAX)
        return;
    char text[CHAT_TEXT_MAX];
    _ui_chat_field(text, sizeof text, (const char *)event->payload, CHAT_TEXT_MAX);
    _ui_chat_append(0, nullptr, text);
}

static void _ui_chat_server_handle(event_t *event, void *)
{
    if (!event->payload || event->size < CHAT_TEXT_MAX)
        return;
    char text[CHAT_TEXT_MAX];
    _ui_chat_field(text, sizeof text, (const char *)event->payload, CHAT_TEXT_MAX);
    _ui_chat_append(1, nullptr, text);
}

static void _ui_chat_player_handle(event_t *event, void *)
{
    if (!event->payload || event->size < sizeof(chat_player_message_t))
        return;
    const auto *message = (const chat_player_message_t *)event->payload;
    char sender[CHAT_SENDER_MAX], text[CHAT_TEXT_MAX];
    _ui_chat_field(sender, sizeof sender, message->sender, sizeof message->sender);
    _ui_chat_field(text, sizeof text, message->text, sizeof message->text);
    _ui_chat_append(2, sender, text);
}

// Turns a network message into one of the local chat events instead of queueing it directly, so it
// reaches _ui_chat_append by the same path as lines raised inside the client.
static void _ui_chat_net_message_handle(event_t *event, void *)
{
    if (!event->payload || event->size <= 576)
        return;
    const auto *message = (const net_message_event_t *)event->payload;
    char name[64], text[CHAT_TEXT_MAX];
    _ui_chat_field(name, sizeof name, message->name, sizeof message->name);
    _ui_chat_field(text, sizeof text, message->text, sizeof message->text);
    if (message->kind == PACKET_MESSAGE_CHAT)
        chat_player_message(name, text);
    else
        chat_server_message(text);
}

// The translation with its first "%s" replaced by the address; one without
// "%s" is used as it stands.
static void _ui_chat_connected_line(const char *format, const char *address, char *out, size_t size)
{
    // The translation is handled as plain text and never used as a format string, so any other
    // percent sign in it is harmless output. "Joined %s." with "host:7000" becomes "Joined
    // host:7000."
    const char *mark = strstr(format, "%s");
    if (!mark) {
        snprintf(out, size, "%s", format);
        return;
    }
    // The text before the mark is cut to 511 characters, then the whole.
    string_copy_n(out, format, (size_t)(mark - format), size < CHAT_TEXT_MAX ? size : CHAT_TEXT_MAX);
    string_concat(out, address, size);
    string_concat(out, mark + 2, size);
}

static void _ui_chat_connection_handle(event_t *event, void *)
{
    if (!event->payload || event->size <= 135)
        return;
    const auto *connection = (const net_connection_event_t *)event->payload;
    // Other connection states add no chat line.
    if (connection->state != CLIENT_CONN_IN_GAME)
        return;
    // One byte more than the field, so a host that fills it completely keeps its last character.
    char host[sizeof connection->host + 1];
    _ui_chat_field(host, sizeof host, connection->host, sizeof connection->host);
    char address[62];
    // An empty host is shown as a question mark, for example "?:7000" for port 7000.
    snprintf(address, sizeof address, "%s:%u", host[0] ? host : "?", (unsigned)connection->port);
    char line[CHAT_TEXT_MAX];
    _ui_chat_connected_line(locale_get("base:chat.connected"), address, line, sizeof line);
    chat_client_message(line);
}

static void _ui_chat_action_handle(event_t *event, void *)
{
    if (!event->payload || event->size < 2 || !g_chat.mutex_ready)
        return;
    const auto *bytes = (const uint8_t *)event->payload;
    if (bytes[0] != _UI_CHAT_ACTION_SLOT || bytes[1] == 0)
        return;
    thread_mutex_lock(&g_chat.mutex);
    // Only a request is stored here; the screen and overlay checks belong to the tick on the UI
    // thread.
    g_chat.open_request = 1;
    thread_mutex_unlock(&g_chat.mutex);
}

static void _ui_chat_godmode_handle(event_t *event, void *)
{
    if (!event->payload || event->size < 2)
        return;
    const auto *bytes = (const uint8_t *)event->payload;
    chat_client_message(bytes[1] ? "Switching to God Mode succeeded." : "Switching to God Mode failed.");
}

// ---- Life cycle --------------------------------------------------------------------------

static void _ui_chat_reset(void)
{
    // Only forgets the pointer. Rows must already be freed and listeners removed, so _ui_chat_init
    // must not run a second time without _ui_chat_shutdown in between.
    g_chat.rows = nullptr;
    g_chat.start = g_chat.count = g_chat.capacity = 0;
    g_chat.open_request = 0;
    g_chat.active.store(0);
    g_chat.shown_active = 0;
    g_chat.mutex_ready = false;
    memset(g_chat.listeners, 0, sizeof g_chat.listeners);
}

// Returns false when the mutex or a needed listener is missing. Listeners that did register stay
// in place in that case, and _ui_chat_shutdown removes them.
bool _ui_chat_init(void)
{
    _ui_chat_reset();
    g_chat.mutex_ready = thread_mutex_init(&g_chat.mutex);
    if (!g_chat.mutex_ready)
        logger_log(LOG_ERROR, _UI_CHAT_TAG, "Failed to create the chat mutex");
    struct {
        const char *name;
        event_listener_fn_t fn;
        bool needed;
    } const listeners[_UI_CHAT_LISTENERS] = {
        {"chat:client_message", _ui_chat_client_handle, true},
        {"chat:server_message", _ui_chat_server_handle, true},
        {"chat:player_message", _ui_chat_player_handle, true},
        {"net:connection", _ui_chat_connection_handle, true},
        {"input:action", _ui_chat_action_handle, true},
        {"net:message", _ui_chat_net_message_handle, false},
        {"net:godmode", _ui_chat_godmode_handle, false},
    };
    bool ok = g_chat.mutex_ready;
    for (int i = 0; i < _UI_CHAT_LISTENERS; i++) {
        uint32_t type = events_type_register(listeners[i].name);
        // An unregistered type is stored as 0, the same as a failed listen, so the check below and
        // the shutdown loop handle both alike. The two entries marked false may fail without
        // failing the start.
        g_chat.listeners[i] = type == EVENTS_TYPE_INVALID ? 0 : events_listen(type, listeners[i].fn, nullptr);
        if (!g_chat.listeners[i] && listeners[i].needed)
            ok = false;
    }
    return ok;
}

void _ui_chat_shutdown(void)
{
    // Listeners are removed before the mutex and rows go away, since their handlers use both.
    for (uint64_t &id : g_chat.listeners)
        if (id) {
            events_unlisten(id);
            id = 0;
        }
    if (g_chat.mutex_ready)
        thread_mutex_destroy(&g_chat.mutex);
    mem_free(g_chat.rows);
    _ui_chat_reset();
}

bool _ui_chat_active(void)
{
    // Relaxed order is enough because the flag stands alone: no other data is read on the strength
    // of it.
    return g_chat.active.load(std::memory_order_relaxed) != 0;
}

void _ui_chat_close(void)
{
    if (!g_chat.mutex_ready)
        return;
    thread_mutex_lock(&g_chat.mutex);
    // Dropping the pending request as well keeps a press made just before closing from reopening
    // the chat on the next tick.
    g_chat.open_request = 0;
    g_chat.active.store(0);
    thread_mutex_unlock(&g_chat.mutex);
}

// Lines still waiting for a tick, not the lines shown in the window; 0 when there is no mutex.
uint64_t ui_chat_queued(void)
{
    if (!g_chat.mutex_ready)
        return 0;
    thread_mutex_lock(&g_chat.mutex);
    uint64_t count = g_chat.count;
    thread_mutex_unlock(&g_chat.mutex);
    return count;
}

// ---- Sending -----------------------------------------------------------------------------

static bool _ui_chat_message_send(const char *text, const char *player)
{
    packet_message_t message{};
    message.kind = 0;
    snprintf(message.name, sizeof message.name, "%s", player ? player : "");
    snprintf(message.text, sizeof message.text, "%s", text);
    uint8_t bytes[8 + sizeof message.name + sizeof message.text];
    net_buffer_t buffer;
    net_buffer_write_init(&buffer, bytes, sizeof bytes);
    if (!packet_message_write(&buffer, &message))
        return false;
    // Sends only the part of the buffer that was written, up to position.
    return client_network_send_reliable(client_network_get(), PACKET_MESSAGE, bytes, buffer.position);
}

bool ui_chat_send(const char *text, const char *player)
{
    if (!text || !text[0])
        return false;
    return _ui_chat_message_send(text, player);
}

// Brings command output back as system lines through chat_client_message; errors are wrapped in
// red markup and a null text becomes an empty line.
static void _ui_chat_command_reply(const command_context_t *, command_status_t status, const char *text)
{
    if (status == COMMAND_STATUS_ERROR) {
        char line[CHAT_TEXT_MAX];
        snprintf(line, sizeof line, "<c #f66>%s</c>", text ? text : "");
        chat_client_message(line);
    } else {
        chat_client_message(text ? text : "");
    }
}

void ui_chat_source_submit(const char *line)
{
    // An empty line returns before the close at the end, so the chat stays open.
    if (!line || !line[0])
        return;
    if (commands_line_is_command(line)) {
        command_context_t context{};
        context.reply = _ui_chat_command_reply;
        context.source = "chat";
        context.session = client_session_get();
        // The leading character is skipped, so "/help" is executed as "help". A false result is
        // reported to the user as an unknown command.
        if (!commands_execute(line + 1, &context)) {
            char text[CHAT_TEXT_MAX];
            snprintf(text, sizeof text, "<c #f66>Unknown command: %s</c> -- type <b>/help</b> for the list", line);
            chat_client_message(text);
        }
    } else {
        // A doubled slash lets a message begin with a slash: "//hi" is sent as "/hi".
        _ui_chat_message_send(line[0] == '/' && line[1] == '/' ? line + 1 : line, nullptr);
    }
    _ui_chat_close();
}

// ---- The model source (UI thread) ------------------------------------------------------

ui_chat_source_t *ui_chat_source_create(uint64_t window)
{
    auto *source = (ui_chat_source_t *)mem_calloc_q(1, sizeof(ui_chat_source_t));
    if (!source) {
        logger_log(LOG_ERROR, _UI_CHAT_TAG, "Out of memory for a chat window");
        return nullptr;
    }
    // Gives the window's model empty lists and the closed look before the first tick; the tick
    // later overwrites the state fields.
    ui_lua_model_set_json(window, R"({"lines":[],"history":[],"active":false,"idle":true,)"
                                  R"("bg":"#00000000","footer":0})");
    return source;
}

void ui_chat_source_destroy(ui_chat_source_t *source)
{
    mem_free(source);
}

// Copies the queue out oldest first and empties it; NULL (rows kept) when
// the copy cannot be made or nothing is queued.
static _ui_chat_row_t *_ui_chat_take_locked(uint64_t *count)
{
    *count = 0;
    if (g_chat.count == 0)
        return nullptr;
    auto *copy = (_ui_chat_row_t *)mem_alloc_q(g_chat.count * sizeof(_ui_chat_row_t));
    if (!copy)
        return nullptr;
    // Rows from start to the end of the buffer come first, then the wrapped ones from index 0. In
    // a full ring with start 3 that is capacity minus 3 rows, then 3. Without a wrap the cut to
    // count makes the second copy zero bytes long.
    uint64_t first = g_chat.capacity - g_chat.start;
    if (first > g_chat.count)
        first = g_chat.count;
    memcpy(copy, g_chat.rows + g_chat.start, first * sizeof(_ui_chat_row_t));
    memcpy(copy + first, g_chat.rows, (g_chat.count - first) * sizeof(_ui_chat_row_t));
    *count = g_chat.count;
    // The buffer and its capacity are kept for the next lines; start returns to 0 along with
    // count.
    g_chat.start = g_chat.count = 0;
    return copy;
}

void ui_chat_source_tick(ui_chat_source_t *source, uint64_t window)
{
    if (!source || !g_chat.mutex_ready)
        return;
    thread_mutex_lock(&g_chat.mutex);
    // Leaving the main screen closes the chat. On it, a request opens the chat unless the menu
    // overlay is active.
    if (ui_screen_current() != UI_SCREEN_MAIN)
        g_chat.active.store(0);
    else if (g_chat.open_request && !ui_menu_overlay_active())
        g_chat.active.store(1);
    // Cleared whether or not it was honoured, so a press made under the overlay or on another
    // screen does not open the chat later.
    g_chat.open_request = 0;
    uint8_t active = g_chat.active.load();
    uint64_t count = 0;
    _ui_chat_row_t *rows = _ui_chat_take_locked(&count);
    // Unlocked before the model work: the rows are now a private copy, so the event thread can
    // queue new lines while these are formatted.
    thread_mutex_unlock(&g_chat.mutex);

    if (rows) {
        char clock[32];
        // One UI time for the whole batch, stored beside each line; the visible timestamp in the
        // text is the arrival time instead.
        snprintf(clock, sizeof clock, "%.3f", ui_time());
        const char *server = locale_get("base:chat.server");
        const char *system = locale_get("base:chat.system");
        static const char *const names[2] = {"text", "time"};
        for (uint64_t i = 0; i < count; i++) {
            const _ui_chat_row_t *row = &rows[i];
            char line[_UI_CHAT_LINE_MAX];
            if (row->kind == 2)
                snprintf(line, sizeof line, "<c #888>[%s]</c><c #8ad>[%s]</c> %s", row->timestamp, row->sender,
                         row->text);
            else
                snprintf(line, sizeof line, "<c #888>[%s]</c><c #c72>[%s]</c> %s", row->timestamp,
                         row->kind == 1 ? server : system, row->text);
            const char *values[2] = {line, clock};
            ui_lua_model_array_push(window, "$.lines", names, values, 2, CHAT_ROWS_MAX);
        }
        mem_free(rows);
    }

    // A new window starts with the closed look even if the chat is already open and shown_active
    // agrees, so state_written makes its first tick write the real state.
    if (active != g_chat.shown_active || !source->state_written) {
        char json[96];
        snprintf(json, sizeof json, R"({"active":%s,"idle":%s,"bg":"%s","footer":%d})", active ? "true" : "false",
                 active ? "false" : "true", active ? "#00000040" : "#00000000", active ? 1 : 0);
        ui_lua_model_set_json(window, json);
        g_chat.shown_active = active;
        source->state_written = 1;
    }
}
