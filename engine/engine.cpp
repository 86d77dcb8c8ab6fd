// Engine lifecycle: starts the engine's singleton modules in a fixed order,
// parses the command line, starts the logger and the configuration, and takes
// everything down again in reverse.
#include "engine/engine.h"

#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/hooks.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/plugins.h"
#include "engine/sockets.h"
// The engine core starts the plug-in message channels with the other
// singletons, so plug-ins may register channels at init.
#include "net/net_channels.h"

#include <cstring>

// Builds the engine record step by step and hands it to the host, or returns NULL after undoing
// what was built. The options in the table are registered with the command line parser before
// parsing, and the parsed values then choose the log level, the log directory and the
// configuration path. A failed required step goes through _engine_fail into engine_shutdown, so
// one teardown serves both a half-built and a complete engine. The pointers in the record tell
// that teardown which of the tracked modules were started.
struct _engine_option_t {
    char short_letter;
    const char *long_name;
    bool takes_value;
    const char *description;
};

// A short letter of 0 marks an option that has a long name only, such as logs-dir. The options
// engine_init reads are looked up there by the same strings, so a rename has to be made in both
// places.
static const _engine_option_t _ENGINE_OPTIONS[] = {
    {'h', "help", false, "Display this help message"},
    {0, "version", false, "Display the engine version"},
    {'v', "verbose", false, "Enable verbose output to stdout"},
    {'c', "config", true, "Path to the configuration file"},
    {'l', "log-level", true, "Set the logging level (debug, info, warn, error, fatal)"},
    {0, "logs-dir", true, "Directory to write log files to"},
    {'n', "no-config", false, "Do not load or persist the configuration file"},
    {0, "assets-dir", true, "Directory for base assets"},
};

static uint32_t _engine_log_level(const char *text)
{
    // The index is returned as the level, so this order has to match the LOG_ constants: "warn"
    // gives 2. The match is exact, so "WARN" falls through to LOG_INFO, as NULL does.
    static const char *const names[] = {"debug", "info", "warn", "error", "fatal"};
    if (text) {
        for (uint32_t i = 0; i < 5; i++) {
            if (strcmp(text, names[i]) == 0)
                return i;
        }
    }
    return LOG_INFO;
}

// Logs the failed step, takes the partly built engine down and returns NULL.
static engine_t *_engine_fail(engine_t *engine, const char *message)
{
    logger_log(LOG_ERROR, "Engine", "%s", message);
    engine_shutdown(engine);
    return nullptr;
}

engine_t *engine_init(int argc, const char *const *argv, int32_t host_kind)
{
    char *banner = print_header_create();
    if (banner) {
        logger_log(LOG_INFO, "Engine", "%s", banner);
        mem_free(banner);
    }

    // The memory has to be zeroed: engine_shutdown skips a tracked module whose pointer is still
    // NULL, which is how it copes with an engine that failed halfway.
    engine_t *engine = (engine_t *)mem_calloc(1, sizeof(engine_t));
    if (!engine) {
        logger_log(LOG_ERROR, "Engine", "Failed to allocate memory for engine");
        return nullptr;
    }
    engine->host_kind = host_kind;

    if (!intern_init())
        return _engine_fail(engine, "Failed to initialize the string intern arena");
    if (!socket_subsystem_init())
        return _engine_fail(engine, "Failed to initialize the socket subsystem");

    engine->cmdline = cmdline_init();
    if (!engine->cmdline)
        return _engine_fail(engine, "Failed to initialize command line parser");
    bool registered = true;
    // The &= does not stop the loop, so one refused option leaves the others registered and costs
    // only a warning.
    for (const _engine_option_t &opt : _ENGINE_OPTIONS)
        registered &= cmdline_register(opt.short_letter, opt.long_name, opt.description, opt.takes_value, false);
    if (!registered)
        logger_log(LOG_WARN, "Engine", "Failed to register command line options");

    engine->events = events_init();
    if (!engine->events)
        return _engine_fail(engine, "Failed to initialize event bus");
    if (!hooks_init())
        return _engine_fail(engine, "Failed to initialize the hooks");
    if (!net_channels_init())
        return _engine_fail(engine, "Failed to initialize the plugin net channels");
    // Options have to be registered before this call, and the steps that read them, from the
    // logger on, have to follow it.
    if (!cmdline_parse(argc, argv))
        return _engine_fail(engine, "Failed to parse command line arguments");

    uint32_t level = cmdline_has("log-level") ? _engine_log_level(cmdline_get("log-level")) : (uint32_t)LOG_INFO;
    const char *logs_dir = cmdline_has("logs-dir") ? cmdline_get("logs-dir") : nullptr;
    bool verbose = cmdline_has("verbose");
    const char *kind = host_kind == ENGINE_HOST_SERVER ? "server" : "client";
    engine->logger = logger_init(logs_dir, level, verbose, kind);
    if (!engine->logger)
        logger_log(LOG_WARN, "Engine", "Failed to initialize logger, continuing with the defaults");

    // Stays NULL with no-config. An empty config value counts as not given, so a server started
    // with one uses server.json.
    const char *config_path = nullptr;
    if (!cmdline_has("no-config")) {
        const char *given = cmdline_has("config") ? cmdline_get("config") : nullptr;
        if (given && *given)
            config_path = given;
        else
            config_path = host_kind == ENGINE_HOST_SERVER ? "server.json" : "config.json";
    }
    engine->config = config_init(engine, config_path);
    if (!engine->config)
        return _engine_fail(engine, "Failed to initialize configuration registry");

    engine->plugins = plugins_init(engine);
    if (!engine->plugins)
        return _engine_fail(engine, "Failed to initialize plugin manager");

    // If a plug-in already registered this name during plugins_init, the same id comes back and
    // its listeners get the event. Dispatching only queues it, so listeners run on the event
    // thread, possibly after engine_init has returned.
    uint32_t init_event = events_type_register("engine:init");
    logger_log(LOG_INFO, "Engine", "Engine initialized successfully");
    if (init_event != EVENTS_TYPE_INVALID)
        events_dispatch(init_event, nullptr, 0);
    return engine;
}

void engine_shutdown(engine_t *engine)
{
    logger_log(LOG_DEBUG, "Engine", "Engine shutting down");
    if (!engine)
        return;
    // Plug-ins were started last, on top of the other modules, so they stop first while those are
    // still up.
    if (engine->plugins) {
        logger_log(LOG_DEBUG, "Engine", "Shutting down plugin manager");
        plugins_shutdown();
        engine->plugins = nullptr;
    }
    if (engine->config) {
        logger_log(LOG_DEBUG, "Engine", "Shutting down configuration registry");
        config_shutdown();
        engine->config = nullptr;
    }
    // No pointer in the record tells whether these two were started, so they are called even if
    // engine_init failed before reaching them. The same holds for intern_shutdown and
    // socket_subsystem_shutdown below.
    net_channels_shutdown();
    hooks_shutdown();
    if (engine->events) {
        logger_log(LOG_DEBUG, "Engine", "Shutting down event bus");
        // Queued events are still delivered before this returns, so listeners can run here with
        // the configuration, channels and hooks already down.
        events_shutdown();
        engine->events = nullptr;
    }
    if (engine->cmdline) {
        logger_log(LOG_DEBUG, "Engine", "Shutting down command line parser");
        cmdline_shutdown();
        engine->cmdline = nullptr;
    }
    intern_shutdown();
    // Taken down later than its place in engine_init would suggest, so the messages of the steps
    // above still find it running.
    if (engine->logger) {
        logger_log(LOG_DEBUG, "Engine", "Shutting down logger");
        logger_shutdown();
        engine->logger = nullptr;
    }
    socket_subsystem_shutdown();
    mem_free(engine);
}
