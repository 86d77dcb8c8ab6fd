// Chat lines for the interface's chat box: local lines (screenshots, command
// output) and player lines, each dispatched as an event the chat model takes.
// This stand-in dispatches and logs local lines; the chat box lands with the
// interface.
#pragma once

#define CHAT_TEXT_MAX 512
#define CHAT_SENDER_MAX 48

// Payload of "chat:player_message".
struct chat_player_message_t {
    char sender[CHAT_SENDER_MAX];
    char text[CHAT_TEXT_MAX];
};

// Any thread. "chat:client_message" with the NUL-terminated text (at most 511
// characters); NULL is ignored.
void chat_client_message(const char *text);
// Any thread. A NULL sender shows as "?"; a NULL text is ignored.
void chat_player_message(const char *sender, const char *text);
