// Remote Lua commands, the client's half: the Server proxy in every attached
// console session (Server.Players.list() runs Players.list() on the server and
// returns its result), the hidden functions behind it, and the server's
// command manifest, whose presence means the player is an operator.
#pragma once

#include <cstdint>

struct client_network_t;
struct console_session_t;

// How long a remote call waits for its final reply.
#define CLIENT_COMMANDS_WAIT_MS 60000u

// Start-up thread, after the client's Lua tables are registered.
bool client_commands_init(client_network_t *net);
// Main thread, after every session was detached: wakes every waiting call.
void client_commands_shutdown(void);
// Sets __server_rpc, __server_json_decode and __server_manifest_json in the
// session and queues the prelude that defines Server and wraps help. Any thread.
void client_commands_session_attach(console_session_t *session);
void client_commands_session_detach(console_session_t *session);
// True while the server's manifest is held.
bool client_commands_operator(void);
// Sends a line without waiting; what the server answers for it is dropped.
bool client_commands_execute_async(const char *line);
