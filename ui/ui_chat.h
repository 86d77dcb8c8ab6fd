// Chat: collects the lines for the player's chat box (other players, the
// server, local lines such as command replies) from any thread as events,
// queues them until the chat window's model source takes them on the UI
// thread, and sends what the player types (chat text to the server, slash
// commands through the command registry). Also owns whether the box is open.
#pragma once

#include <cstddef>
#include <cstdint>

#define CHAT_TEXT_MAX 512
#define CHAT_SENDER_MAX 48
// Rows a chat window keeps, and the most rows queued while none takes them.
#define CHAT_ROWS_MAX 200

// Payload of "chat:player_message".
struct chat_player_message_t {
    char sender[CHAT_SENDER_MAX];
    char text[CHAT_TEXT_MAX];
};

struct ui_chat_source_t;

// UI start-up: zeroes the state, registers the chat event types and listens to
// the seven events. False when the mutex or a needed listener is missing.
bool _ui_chat_init(void);
void _ui_chat_shutdown(void);
// Any thread; no lock.
bool _ui_chat_active(void);
// Any thread: shuts the box and forgets a pending open request.
void _ui_chat_close(void);

// Any thread. Dispatch "chat:client_message" / "chat:server_message" with the
// text cut to 511 characters; NULL is ignored.
void chat_client_message(const char *text);
void chat_server_message(const char *text);
// Any thread. A NULL sender is empty; a NULL text is ignored.
void chat_player_message(const char *sender, const char *text);

// Any thread. Sends a MESSAGE of kind 0 to the server; a non-empty player
// makes it private. False when the text is empty or nothing was sent.
bool ui_chat_send(const char *text, const char *player);
// Any thread. One line typed into the box: a slash command runs through the
// command registry (replies become local rows), anything else is sent as chat
// ("//" keeps one slash). Closes the box unless the line is empty.
void ui_chat_source_submit(const char *line);

// The chat window's model source (UI thread).
ui_chat_source_t *ui_chat_source_create(uint64_t window);
void ui_chat_source_tick(ui_chat_source_t *source, uint64_t window);
void ui_chat_source_destroy(ui_chat_source_t *source);

// Tests and benches: the clock that stamps rows ("%H:%M:%S" of a local time),
// NULL for the real one; and the rows queued for the next tick.
typedef bool (*ui_chat_clock_fn_t)(char *out, size_t size);
void ui_chat_clock_set(ui_chat_clock_fn_t clock);
uint64_t ui_chat_queued(void);
