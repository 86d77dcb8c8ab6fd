// Chat lines: see chat.h.
#include "ui/chat.h"

#include <cstdio>
#include <cstring>

#include "engine/events.h"
#include "engine/logger.h"

void chat_client_message(const char *text)
{
    if (!text)
        return;
    char line[CHAT_TEXT_MAX];
    snprintf(line, sizeof line, "%s", text);
    // Until the chat box lands, the log is where a local line can be read.
    logger_log(LOG_INFO, "Chat", "%s", line);
    events_dispatch(events_type_register("chat:client_message"), line, strlen(line) + 1);
}

void chat_player_message(const char *sender, const char *text)
{
    if (!text)
        return;
    chat_player_message_t message{};
    snprintf(message.sender, sizeof message.sender, "%s", sender ? sender : "?");
    snprintf(message.text, sizeof message.text, "%s", text);
    events_dispatch(events_type_register("chat:player_message"), &message, sizeof message);
}
