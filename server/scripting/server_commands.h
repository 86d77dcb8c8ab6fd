// Remote commands, the server's half: each operator's Lua lines run in an
// "rcon:" console session of their own, with printed lines and the JSON
// result sent back as COMMAND_RESPONSE frames; slash commands of any player
// (COMMAND_RUN) run through the command registry; the command manifest and
// the command list tell each client what it may call.
#pragma once

#include <cstddef>
#include <cstdint>

struct server_network_t;

// Queued Lua lines one player may have waiting; past it a line is refused.
#define SERVER_COMMANDS_QUEUE_MAX 16
// Configuration keys of each remote session's limits: the MiB its Lua state
// may hold while a line runs, and the seconds one line may run (0 = none).
// Read when the session is made.
#define SERVER_COMMANDS_MEMORY_KEY "server.remote_memory_mb"
#define SERVER_COMMANDS_TIME_KEY "server.remote_time_limit_seconds"

typedef bool (*server_operator_test_fn_t)(const uint8_t uuid[16], const char *name);

// Main thread, after the Lua API is registered; a null check makes nobody an operator.
bool server_commands_init(server_network_t *network, server_operator_test_fn_t is_operator);
// Main thread, once the network's worker has stopped: no new request arrives.
void server_commands_shutdown(void);
// Sends every connected player the command list and the manifest (empty for a
// player who is no operator) after the operators changed.
void server_commands_operators_refresh(void);
// The command list (COMMAND_LIST) for one player.
void server_commands_list_send(const uint8_t uuid[16], const char *name);
// The command_request and command_run callbacks of the server network.
void server_commands_net_request(const uint8_t uuid[16], const char *name, uint32_t request_id, const char *line,
                                 void *user);
void server_commands_net_run(const uint8_t uuid[16], const char *name, uint32_t request_id, const char *text,
                             void *user);
