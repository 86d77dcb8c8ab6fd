// Dedicated world server: entry point, start-up and shut-down order, main loop
// and exit codes.
#include "engine/app.h"
#include "engine/cmdline.h"
#include "engine/commands_lua.h"
#include "engine/config.h"
#include "engine/console.h"
#include "engine/console_session.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/files.h"
#include "engine/hooks.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/plugins.h"
#include "engine/text_console.h"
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
static console_session_t *_autorun_session = nullptr;
static uint64_t _autorun_listener = 0;
static bool _console_started = false;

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

// Prints what the autorun session outputs on the stdin console.
static void _autorun_output_handle(event_t *event, void *user)
{
    (void)user;
    if (!event || !_autorun_session || event->size < sizeof(console_output_event_t) + 1)
        return;
    const char *bytes = (const char *)event->payload;
    if (bytes[event->size - 1] != 0)
        return;
    const console_output_event_t *output = (const console_output_event_t *)bytes;
    if (output->session_id == console_session_id_get(_autorun_session))
        text_console_print(output->text);
}

// The "autorun" session: the server's command scripts and scripts/init.lua.
static void _autorun_start(void)
{
    _autorun_session = console_session_create("autorun");
    if (!_autorun_session) {
        logger_log(LOG_WARN, _SERVER_TAG, "Failed to create the autorun session");
        return;
    }
    uint32_t output_type = console_output_event_type();
    if (output_type != EVENTS_TYPE_INVALID)
        _autorun_listener = events_listen(output_type, _autorun_output_handle, nullptr);
    commands_scripts_load(_autorun_session, "server");
    if (file_exists("scripts/init.lua")) {
        logger_log(LOG_INFO, _SERVER_TAG, "Running scripts/init.lua");
        if (!console_session_execute(_autorun_session, "run('init')"))
            logger_log(LOG_WARN, _SERVER_TAG, "Failed to run scripts/init.lua");
    }
}

static void _autorun_stop(void)
{
    events_flush();
    if (_autorun_listener)
        events_unlisten(_autorun_listener);
    _autorun_listener = 0;
    if (_autorun_session)
        console_session_destroy(_autorun_session);
    _autorun_session = nullptr;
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

    // World, network, world service and simulation start here once they
    // exist, each only while the application is running.
    if (code == _SERVER_EXIT_OK && app_is_running(_app)) {
        if (!cmdline_has("no-console"))
            _console_started = text_console_init(_app);
        _autorun_start();
    }

    if (code == _SERVER_EXIT_OK) {
        while (app_is_running(_app)) {
            if (_signal_received) {
                logger_log(LOG_INFO, _SERVER_TAG, "Received signal (%d). Shutting down...", (int)_signal_received);
                _quit();
            }
            if (_console_started)
                text_console_loop();
            else
                thread_sleep_ms(50);
        }
    }

    _autorun_stop();
    if (_console_started)
        text_console_shutdown();
    _console_started = false;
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
