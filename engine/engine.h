// Engine lifecycle: the engine record both programs keep for their whole run,
// built by engine_init (singleton modules, command line, logger, configuration,
// plug-in libraries) and taken down in reverse by engine_shutdown.
#pragma once

#include <cstdint>

struct events_api_t;
struct logger_api_t;
struct cmdline_api_t;
struct config_api_t;
struct plugins_api_t;

enum {
    ENGINE_HOST_CLIENT = 1,
    ENGINE_HOST_SERVER = 2,
};

struct engine_t {
    events_api_t *events;
    logger_api_t *logger; // NULL when the logger table could not be allocated
    cmdline_api_t *cmdline;
    config_api_t *config;
    int32_t host_kind; // 1 client, 2 server
    plugins_api_t *plugins;
};

// NULL when any required step fails (the partly built engine is taken down).
engine_t *engine_init(int argc, const char *const *argv, int32_t host_kind);
// Accepts NULL (then only logs).
void engine_shutdown(engine_t *engine);
