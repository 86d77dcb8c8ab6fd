// Dedicated world server: entry point, start-up and shut-down order, main loop
// and exit codes.
#include "engine/app.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/hooks.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/plugins.h"
#include "engine/threads.h"

#include <csignal>

#define _SERVER_TAG "Server"

enum {
    _SERVER_EXIT_OK = 0,
    _SERVER_EXIT_ENGINE = 1,
    _SERVER_EXIT_APP = 2,
};

static volatile sig_atomic_t _signal_received = 0;
static app_t *_app = nullptr;

static void _signal_handler(int signal_number)
{
    _signal_received = signal_number;
}

static void _quit(void)
{
    if (_app)
        _app->running.exchange(0);
}

// Hook point, plug-in world host, application; answers "help" and "version".
static int _app_start(engine_t *engine)
{
    if (hooks_point_register("tick.server.tick") < 0)
        logger_log(LOG_WARN, _SERVER_TAG, "Failed to register the hook point 'tick.server.tick'");
    // The world service hands its table over once it exists; until then the
    // plug-ins' world operations report that there is no world.
    plugins_world_host_set(nullptr);
    _app = app_init(engine);
    if (!_app) {
        logger_log(LOG_ERROR, _SERVER_TAG, "Failed to initialize app");
        return _SERVER_EXIT_APP;
    }
    // The server's own configuration keys are registered here.
    if (cmdline_has("help") || cmdline_has("version")) {
        cmdline_print_header();
        if (cmdline_has("help"))
            cmdline_print_help();
        _quit();
    } else {
        config_persist();
    }
    events_flush();
    return _SERVER_EXIT_OK;
}

int main(int argc, char **argv)
{
    print_set_line_buffered();
    signal(SIGINT, _signal_handler);
    signal(SIGTERM, _signal_handler);

    int code = _SERVER_EXIT_OK;
    engine_t *engine = engine_init(argc, (const char *const *)argv, ENGINE_HOST_SERVER);
    if (!engine) {
        logger_log(LOG_ERROR, _SERVER_TAG, "Failed to initialize engine");
        logger_emergency_flush();
        return _SERVER_EXIT_ENGINE;
    }

    cmdline_register(0, "op", "Grant operator privileges to a player (name or UUID) for this session", true, false);
    cmdline_register(0, "no-console", "Do not start the interactive stdin console", false, false);
    if (!cmdline_parse(argc, (const char *const *)argv)) {
        logger_log(LOG_ERROR, _SERVER_TAG, "Failed to parse command line arguments");
        code = _SERVER_EXIT_ENGINE;
    }

    if (code == _SERVER_EXIT_OK)
        code = _app_start(engine);

    // World, network, world service, simulation and the stdin console start
    // here, each only while the application is running.

    if (code == _SERVER_EXIT_OK) {
        while (app_is_running(_app)) {
            if (_signal_received) {
                logger_log(LOG_INFO, _SERVER_TAG, "Received signal (%d). Shutting down...", (int)_signal_received);
                _quit();
            }
            // The stdin console's line editor runs here unless "no-console".
            thread_sleep_ms(50);
        }
    }

    if (code == _SERVER_EXIT_OK && _app)
        code = app_exit_code(_app);
    if (_app)
        app_shutdown(_app);
    _app = nullptr;
    engine_shutdown(engine);
    if (code != _SERVER_EXIT_OK)
        logger_emergency_flush();
    mem_leaks_dump();
    return code;
}
