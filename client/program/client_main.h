// The client program as a function: `main` calls it with no seams; a test
// swaps a start-up step for one that fails, to see the exit code it ends with.
#pragma once

#include "engine/app.h"
#include "engine/threads.h"

typedef struct client_main_seams_t {
    app_t *(*app_init)(engine_t *engine);            // null keeps the real one
    thread_t *(*thread_create)(thread_fn_t fn, void *arg); // null keeps the real one
} client_main_seams_t;

// Runs the client to its end and returns the process exit code: 0 normal,
// 1 engine, 2 app, 3 graphics, 4 start-up thread, else what quit() asked for.
// Once per process.
int client_main(int argc, char **argv, const client_main_seams_t *seams);

struct console_session_t;
// The client's "init" console session, NULL outside a running client.
console_session_t *client_session_get(void);
