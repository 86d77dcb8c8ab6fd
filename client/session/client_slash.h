// Slash-command forwarding: lines naming no local command go to the server
// (COMMAND_RUN) while in game, their reply lines come back to the caller's
// reply channel, and the server's command list shows in help and completion.
#pragma once

#include <cstdint>

#include "engine/commands.h"

struct client_network_t;

#define CLIENT_SLASH_COMMANDS_MAX 128
#define CLIENT_SLASH_PENDING 16

struct client_slash_command_t {
    char name[32];
    char description[160];
    command_meta_t meta;
    command_param_t params[COMMANDS_PARAMS_MAX];
    struct {
        char name[32];
        char description[128];
        char default_value[64];
        char choices[8][32];
        const char *choice_list[9];
    } storage[COMMANDS_PARAMS_MAX];
};

struct client_slash_pending_t {
    uint8_t in_use;
    uint32_t request_id;
    uint64_t sent_at;
    command_context_t context;
};

// Start-up thread, after client_commands_init; net may be null.
bool client_slash_init(client_network_t *net);
// Main thread, before client_commands_shutdown.
void client_slash_shutdown(void);
