// The maplorn client: start-up order, the headless and windowed main loops,
// signals, shut-down and exit codes.
#include "client/program/client_main.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <cerrno>
#include <cmath>

#include "audio/audio.h"
#include "client/cache/server_cache.h"
#include "client/graphics/graphics.h"
#include "client/launcher/launcher.h"
#include "client/lua/client_bindings.h"
#include "client/lua/gui_bindings.h"
#include "client/program/identity.h"
#include "client/session/client_commands.h"
#include "client/session/client_network.h"
#include "client/session/client_slash.h"
#include "client/update/updater.h"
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
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/plugins.h"
#include "engine/signals.h"
#include "engine/str.h"
#include "engine/text_console.h"
#include "engine/threads.h"
#include "render/world/renderer.h"
#include "ui/ui.h"
#include "world/worlds.h"

// Carries the client from its command line to an exit code. client_main calls _run, which starts
// the engine, parses the options and then takes one of two paths: headless runs _app_start on the
// calling thread and loops over the text console, while windowed opens graphics and UI first and
// runs _app_start on a second thread as frames are drawn. Signals only set a flag that the loops
// poll, and _quit asks them to end. _shutdown follows every outcome of _run, so it has to cope
// with parts that were not created.
#define _PROGRAM_CLIENT_MAIN_TAG "Client"

// Zero is more than success: it lets _shutdown substitute the app's own exit code. The other
// values are kept as they are and also cause an emergency log flush.
enum {
    _CLIENT_EXIT_OK = 0,
    _CLIENT_EXIT_ENGINE = 1,
    _CLIENT_EXIT_APP = 2,
    _CLIENT_EXIT_GRAPHICS = 3,
    _CLIENT_EXIT_THREAD = 4,
};

static engine_t *_engine = nullptr;
// Atomic because in windowed mode the startup thread publishes the app while the main thread may
// already be in _quit.
static std::atomic<app_t *> _app{nullptr};
static graphics_t *_graphics = nullptr;
static client_network_t *_network = nullptr;
static console_session_t *_init_session = nullptr;
static console_session_t *_exec_session = nullptr;
// One listener serves both the exec and the init session; 0 means none is installed.
static uint64_t _exec_output_listener = 0;
// Stays negative until _app_start registers the hook point, and _frame_fire skips the hook until
// then.
static int32_t _frame_hook = -1;
// Holds the number of the last signal, 0 for none. This is the kind of object the C standard lets
// a signal handler write.
static volatile sig_atomic_t _signal_received = 0;
static bool _console_started = false;
// The defaults are the real functions; client_main may replace either before _run uses them.
static client_main_seams_t _seams = {app_init, thread_create};

// Null until _app_start has created the init session, if that succeeded, and null again once
// _shutdown has destroyed it.
console_session_t *client_session_get(void)
{
    return _init_session;
}

// Does nothing but store the number, since logging or taking locks is not allowed in a signal
// handler. The main loops do the actual work.
static void _signal_handler(int signal_number)
{
    if (signal_number == SIGINT || signal_number == SIGTERM)
        _signal_received = signal_number;
}

// Either half may be absent: there is no app early in start-up and no graphics in headless mode.
// The app flag ends the headless loop and the graphics request ends the windowed one.
static void _quit(void)
{
    if (app_t *app = _app.load())
        app->running.exchange(0);
    if (_graphics)
        graphics_quit_request(_graphics);
}

static void _exec_output_handle(event_t *event, void *user)
{
    (void)user;
    // Short payloads are dropped, and the last byte must be zero, so that reading the text as a C
    // string stops inside the payload.
    if (!event || !event->payload || event->size <= 8)
        return;
    const char *bytes = (const char *)event->payload;
    if (bytes[event->size - 1] != 0)
        return;
    const console_output_event_t *output = (const console_output_event_t *)bytes;
    // Output events come from other console sessions too; only text from the exec and init
    // sessions is copied to the text console.
    bool ours = (_exec_session && output->session_id == console_session_id_get(_exec_session)) ||
                (_init_session && output->session_id == console_session_id_get(_init_session));
    if (ours)
        text_console_print(output->text);
}

static void _options_register(void)
{
    cmdline_register(0, "headless", "Run in headless mode (no window, just console)", false, false);
    cmdline_register(0, "exec", "Execute a Lua script file before entering the main loop", true, false);
    cmdline_register(0, "launch",
                     "Launches a new singleplayer game in the world FOLDER of this name (the key, a-z A-Z 0-9 _ -)",
                     true, false);
    cmdline_register(0, "world.seed", "Seed for a world --launch creates (ignored when the world exists)", true,
                     false);
    cmdline_register(0, "world.name", "Display name for a world --launch creates (any UTF-8; defaults to the folder key)",
                     true, false);
    cmdline_register(0, "connect", "Joins a multiplayer game at the given address (ip or ip:port)", true, false);
    cmdline_register(0, "password", "Plaintext password for the --connect server (not stored)", true, false);
}

// Walks a list that ends in a null entry. A null list counts as no worlds, and the comparison is
// case-sensitive.
static bool _world_exists(const char *key)
{
    world_entry_t **list = worlds_list();
    for (size_t i = 0; list && list[i]; i++)
        if (strcmp(list[i]->key, key) == 0)
            return true;
    return false;
}

static void _launch_handle(void)
{
    const char *value = cmdline_get("launch");
    const char *key = value ? value : "";
    bool seed_given = cmdline_has("world.seed"), name_given = cmdline_has("world.name");
    // A seed or a name asks for creation; the key alone only opens an existing world. The test
    // uses seed_given, so a malformed seed still creates the world, just without a seed member.
    bool create = key[0] && (seed_given || name_given);
    bool seed_ok = false;
    long long seed = 0;
    if (seed_given) {
        const char *text = cmdline_get("world.seed");
        char *end = nullptr;
        // strtoll sets errno on overflow but does not clear it on success, so it is cleared first.
        // The seed counts only if the whole text was consumed: "12x" stops at the x and is
        // refused, and so is 99999999999999999999, which overflows.
        errno = 0;
        seed = text && text[0] ? strtoll(text, &end, 10) : 0;
        seed_ok = text && text[0] && end && *end == 0 && errno == 0;
        if (!seed_ok)
            logger_log(LOG_WARN, _PROGRAM_CLIENT_MAIN_TAG, "--world.seed '%s' is not an integer, ignored", text ? text : "");
    }
    if (create) {
        const char *given_name = name_given ? cmdline_get("world.name") : nullptr;
        const char *name = given_name && given_name[0] ? given_name : key;
        json_doc_t doc;
        doc.SetObject();
        doc.AddMember("name", json_value_t(name, doc.GetAllocator()), doc.GetAllocator());
        if (seed_ok)
            doc.AddMember("seed", json_value_t((int64_t)seed), doc.GetAllocator());
        // A failure here does not end the launch. The folder check below decides, so giving a seed
        // for a world that already exists still starts that world.
        if (worlds_create(key, &doc))
            logger_log(LOG_INFO, _PROGRAM_CLIENT_MAIN_TAG, "World '%s' created as '%s'", key, name);
    }
    if (!key[0] || !_world_exists(key)) {
        logger_log(LOG_ERROR, _PROGRAM_CLIENT_MAIN_TAG,
                   "Cannot launch singleplayer world '%s': no such world folder (--launch takes the FOLDER key: "
                   "a-z A-Z 0-9 _ -; add --world.seed or --world.name to create it)",
                   value ? value : "(none)");
        return;
    }
    if (!launcher_singleplayer_start(key))
        logger_log(LOG_ERROR, _PROGRAM_CLIENT_MAIN_TAG, "Cannot launch singleplayer world '%s'", key);
}

static void _connect_handle(void)
{
    const char *value = cmdline_get("connect");
    uint8_t uuid[16];
    char name[64];
    client_identity_get(uuid, name, sizeof name);
    const char *password = cmdline_has("password") && cmdline_get("password") ? cmdline_get("password") : "";
    char host[46];
    uint16_t port = 0;
    // The chain stops at the first failure, so no connection is tried without a value or with an
    // address that did not parse.
    bool ok = value && client_network_address_parse(value, host, sizeof host, &port) &&
              client_network_connect(_network, host, port, uuid, name, password);
    if (ok)
        return;
    char message[128];
    core_snprintf(message, sizeof message, "Cannot connect to '%s'", value ? value : "(none)");
    logger_log(LOG_ERROR, _PROGRAM_CLIENT_MAIN_TAG, "%s", message);
    // Withdraws the pending state that _run set before the startup thread began, and passes on the
    // message.
    ui_session_pending_set(false, message);
}

static void _exec_handle(void)
{
    const char *path = cmdline_get("exec");
    char *text = path && path[0] ? file_read_alloc(path, nullptr) : nullptr;
    if (!text) {
        logger_log(LOG_ERROR, _PROGRAM_CLIENT_MAIN_TAG, "Cannot read --exec script '%s'", path ? path : "(none)");
        return;
    }
    _exec_session = console_session_create("exec");
    bool queued = false;
    if (_exec_session) {
        client_commands_session_attach(_exec_session);
        uint32_t output_type = console_output_event_type();
        // Listening starts before the script is executed so that its first output is not missed.
        // The test for an existing listener prevents each line from being printed twice.
        if (output_type != EVENTS_TYPE_INVALID && !_exec_output_listener)
            _exec_output_listener = events_listen(output_type, _exec_output_handle, nullptr);
        queued = console_session_execute(_exec_session, text);
    }
    if (!queued)
        logger_log(LOG_ERROR, _PROGRAM_CLIENT_MAIN_TAG, "Failed to run the --exec script '%s'", path);
    // The script text is owned here and released whether or not the session took it.
    mem_free(text);
}

// Brings up the app and everything that depends on it; a nonzero result ends the program.
// Networking, the updater and the command bindings may fail with a warning, while a missing app or
// failed base content check is fatal. It runs on the caller's thread in headless mode and on the
// startup thread otherwise.
static int _app_start(void)
{
    _frame_hook = hooks_point_register("tick.client.frame");
    app_t *app = _seams.app_init(_engine);
    if (!app) {
        logger_log(LOG_ERROR, _PROGRAM_CLIENT_MAIN_TAG, "Failed to initialize app");
        return _CLIENT_EXIT_APP;
    }
    // From here on _quit can reach the app, so a signal handled during the rest of the start-up
    // can stop it.
    _app.exchange(app);
    config_meta_t none{};
    config_json_register("servers", "[]", "List of known servers", &none);
    config_meta_t cache{};
    cache.min = 0;
    cache.max = 65536;
    cache.step = 256;
    cache.hidden = true;
    config_int_register("cache.disk_mb", 4096,
                        "Disk cap of the whole per-server cache (assets + far terrain), in MB (0=no cap)", &cache);
    client_network_cache_cap_set(config_int_get("cache.disk_mb"));
    _network = client_network_create();
    if (!_network)
        logger_log(LOG_WARN, _PROGRAM_CLIENT_MAIN_TAG, "Failed to start client networking");
    // Help and version clear the running flag instead of returning. The later steps still register
    // their options and commands, but connect, exec and the init session are skipped. Persisting
    // the configuration and checking the base content are left to normal starts, so help does not
    // need the content.
    if (cmdline_has("help") || cmdline_has("version")) {
        cmdline_print_header();
        if (cmdline_has("help"))
            cmdline_print_help();
        app->running.exchange(0);
        if (_graphics)
            graphics_quit_request(_graphics);
    } else {
        config_persist();
        if (!app_base_content_check())
            return _CLIENT_EXIT_APP;
    }
    events_flush();
    if (!updater_init())
        logger_log(LOG_WARN, _PROGRAM_CLIENT_MAIN_TAG, "Failed to initialize the updater");
    // The updater registers the last of the options.
    cmdline_unknown_warn();
    if (!updater_bindings_register())
        logger_log(LOG_WARN, _PROGRAM_CLIENT_MAIN_TAG, "Failed to register the Updater commands");
    if (!client_bindings_register(_network))
        logger_log(LOG_WARN, _PROGRAM_CLIENT_MAIN_TAG, "Failed to register some client console commands");
    if (!gui_bindings_register())
        logger_log(LOG_WARN, _PROGRAM_CLIENT_MAIN_TAG, "Failed to register some GUI console commands");
    if (!audio_bindings_register())
        logger_log(LOG_WARN, _PROGRAM_CLIENT_MAIN_TAG, "Failed to register some audio console commands");
    if (_network && !client_commands_init(_network))
        logger_log(LOG_WARN, _PROGRAM_CLIENT_MAIN_TAG, "Failed to start remote command execution");
    // Unlike the remote command step above, this is called even when networking failed and
    // _network is null.
    if (!client_slash_init(_network))
        logger_log(LOG_WARN, _PROGRAM_CLIENT_MAIN_TAG, "Failed to start slash command forwarding");
    if (app_is_running(app) && _network && cmdline_has("connect"))
        _connect_handle();
    if (app_is_running(app) && cmdline_has("exec"))
        _exec_handle();
    // Covers help and version as well as a quit requested during start-up; both are a normal end,
    // not a failure.
    if (!app_is_running(app))
        return _CLIENT_EXIT_OK;
    _init_session = console_session_create("init");
    if (!_init_session) {
        logger_log(LOG_ERROR, _PROGRAM_CLIENT_MAIN_TAG, "Failed to create the init session");
    } else {
        client_commands_session_attach(_init_session);
        uint32_t output_type = console_output_event_type();
        // Installed only if --exec has not done so already, since the handler recognises both
        // sessions.
        if (output_type != EVENTS_TYPE_INVALID && !_exec_output_listener)
            _exec_output_listener = events_listen(output_type, _exec_output_handle, nullptr);
        // A server's cached assets may carry command scripts: they are not run.
        commands_scripts_foreign_prefix_set(CLIENT_CACHE_ROOT "/");
        commands_scripts_load(_init_session, "client");
    }
    // The script is optional, so its absence is not reported. If it exists but there is no init
    // session to run it, that is an error.
    if (file_exists("scripts/init.lua")) {
        if (!_init_session || !console_session_execute(_init_session, "run('init')"))
            logger_log(LOG_ERROR, _PROGRAM_CLIENT_MAIN_TAG, "Failed to run scripts/init.lua");
    }
    return _CLIENT_EXIT_OK;
}

// Carries the exit code through the thread's pointer result, so code 2 travels as (void *)2 and
// _run casts it back. On failure it also asks the graphics to quit; otherwise the main thread
// would keep drawing frames and never reach the join.
static void *_startup_thread(void *arg)
{
    (void)arg;
    int result = _app_start();
    if (result != 0 && _graphics)
        graphics_quit_request(_graphics);
    return (void *)(intptr_t)result;
}

static void _frame_fire(uint64_t *last_us)
{
    uint64_t now = time_monotonic_us_get();
    float seconds = (float)((double)(now - *last_us) / 1e6);
    *last_us = now;
    // The time stamp has already been advanced even when no hook exists yet, so the first tick
    // covers one frame and not the whole start-up. A gap of 20000 microseconds is passed on as
    // 0.02 seconds.
    if (_frame_hook >= 0)
        hooks_fire_tick((uint32_t)_frame_hook, seconds);
}

static void _headless_loop(uint64_t start_us)
{
    static double position[3] = {0, 0, 0};
    static int32_t seen_epoch = 0;
    uint64_t last_us = start_us;
    while (app_is_running(_app.load())) {
        if (_signal_received) {
            logger_log(LOG_INFO, _PROGRAM_CLIENT_MAIN_TAG, "Received signal (%d). Shutting down...", (int)_signal_received);
            _quit();
        }
        text_console_loop();
        if (client_network_state_get(_network) == CLIENT_CONN_IN_GAME) {
            int32_t epoch = client_network_join_epoch_get(_network);
            // The epoch differs from the last one seen after a new join, so the position is reset
            // to the spawn point once per join and not on every pass. Server corrections taken
            // below then adjust it.
            if (epoch != seen_epoch) {
                client_network_spawn_get(_network, position, nullptr);
                seen_epoch = epoch;
            }
            client_network_correction_take(_network, position, nullptr, nullptr, nullptr, nullptr);
            // floor and not a plain cast, because casting rounds toward zero: position -1 belongs
            // to chunk -1, but -1 / 64 cast to an integer would give 0.
            client_network_chunks_stream(_network, (int32_t)std::floor(position[0] / 64.0),
                                         (int32_t)std::floor(position[1] / 64.0),
                                         (int32_t)std::floor(position[2] / 64.0), 2);
        }
        _frame_fire(&last_us);
    }
}

static void _windowed_loop(uint64_t start_us)
{
    uint64_t last_us = start_us;
    // The frame call is what ends this loop, so a quit requested by a signal takes effect at the
    // next call, after one more tick.
    while (graphics_frame(_graphics)) {
        if (_signal_received) {
            logger_log(LOG_INFO, _PROGRAM_CLIENT_MAIN_TAG, "Received signal (%d). Shutting down...", (int)_signal_received);
            _quit();
        }
        _frame_fire(&last_us);
    }
}

// Help and version are answered before any window is tried, so they work
// without a display.
static bool _headless_wanted(void)
{
    return cmdline_has("headless") || cmdline_has("version") || cmdline_has("help");
}

// A start-up step that ends the program: logged, and on standard error too,
// with the reason the step logged, since the log alone is easily missed.
static int _start_failed(uint64_t errors_before, const char *what, int code)
{
    char reason[256];
    // Read before the line below logs its own error, which would otherwise become the reason. A
    // count above errors_before, say 4 against 3, shows that the failed step itself logged
    // something.
    bool explained = logger_last_error_get(reason, sizeof reason) > errors_before;
    logger_log(LOG_ERROR, _PROGRAM_CLIENT_MAIN_TAG, "%s", what);
    if (explained)
        print_fline(stderr, "maplorn: %s (%s)", what, reason);
    else
        print_fline(stderr, "maplorn: %s", what);
    return code;
}

static int _run(int argc, char **argv)
{
    _engine = engine_init(argc, (const char *const *)argv, ENGINE_HOST_CLIENT);
    if (!_engine) {
        logger_log(LOG_ERROR, _PROGRAM_CLIENT_MAIN_TAG, "Failed to initialize engine");
        return _CLIENT_EXIT_ENGINE;
    }
    // Options have to be known before cmdline_parse runs. The headless decision and the worlds
    // folder below already depend on the parsed result.
    _options_register();
    worlds_cmdline_register();
    cmdline_parse(argc, (const char *const *)argv);
    bool headless = _headless_wanted();
    const char *worlds_dir = cmdline_has("worlds-dir") ? cmdline_get("worlds-dir") : nullptr;
    if (!worlds_init(worlds_dir, false))
        logger_log(LOG_WARN, _PROGRAM_CLIENT_MAIN_TAG, "Failed to initialize the worlds folder");
    config_meta_t none{};
    config_string_register("player.id", "", "Player ID", &none);
    config_meta_t general{};
    general.group = "base:ui.settings.groups.general";
    config_string_register("player.name", "", "Player display name", &general);
    // Excluded for help and version because launching may create a world folder and start a game.
    if (cmdline_has("launch") && !cmdline_has("help") && !cmdline_has("version"))
        _launch_handle();

    if (headless) {
        int result = _app_start();
        if (result != 0)
            return result;
        // Needs the app that _app_start has just published. If it fails the loop runs anyway, and
        // _console_started tells _shutdown whether there is a text console to close.
        _console_started = text_console_init(_app.load());
        if (_console_started)
            client_commands_session_attach(text_console_session());
        logger_log(LOG_INFO, _PROGRAM_CLIENT_MAIN_TAG, "Starting main loop (headless=%s)", "true");
        uint64_t start = time_monotonic_us_get();
        client_bindings_headless_set(true);
        _headless_loop(start);
        return _CLIENT_EXIT_OK;
    }

    uint64_t errors = logger_last_error_get(nullptr, 0);
    _graphics = graphics_init();
    if (!_graphics)
        return _start_failed(errors, "Failed to initialize graphics", _CLIENT_EXIT_GRAPHICS);
    // The mark is taken again so that a UI failure is not explained by an error logged during
    // graphics start-up.
    errors = logger_last_error_get(nullptr, 0);
    if (!ui_init(_graphics))
        return _start_failed(errors, "Failed to initialize the UI", _CLIENT_EXIT_GRAPHICS);
    plugins_client_context_set(ui_plugin_context_get());
    // Set before the startup thread exists, so that a failed connection reported from there cannot
    // be overwritten by this.
    if (cmdline_has("connect"))
        ui_session_pending_set(true, nullptr);
    if (!renderer_init(_graphics))
        logger_log(LOG_WARN, _PROGRAM_CLIENT_MAIN_TAG, "Failed to initialize the world renderer");
    if (!audio_init())
        logger_log(LOG_WARN, _PROGRAM_CLIENT_MAIN_TAG, "Failed to initialize audio (running silent)");
    // Start-up runs beside the loop so that frames are drawn while the app loads. The graphics,
    // UI, renderer and audio steps come first because this thread may use them at once.
    thread_t *startup = _seams.thread_create(_startup_thread, nullptr);
    if (!startup) {
        logger_log(LOG_ERROR, _PROGRAM_CLIENT_MAIN_TAG, "Failed to start the startup thread");
        return _CLIENT_EXIT_THREAD;
    }
    logger_log(LOG_INFO, _PROGRAM_CLIENT_MAIN_TAG, "Starting main loop (headless=%s)", "false");
    uint64_t start = time_monotonic_us_get();
    client_bindings_headless_set(false);
    _windowed_loop(start);
    void *result = nullptr;
    // Waits for start-up to finish even if the window has already closed, so that _shutdown does
    // not destroy what that thread is still using. A null result is code 0.
    if (thread_join(startup, &result) && result)
        return (int)(intptr_t)result;
    return _CLIENT_EXIT_OK;
}

static int _shutdown(int code, bool headless, int argc, char **argv)
{
    client_commands_session_detach(_exec_session);
    client_commands_session_detach(_init_session);
    // Flushed while the listener and both sessions still exist: the handler compares session ids,
    // so output still queued can be printed before they are torn down.
    events_flush();
    if (_exec_output_listener)
        events_unlisten(_exec_output_listener);
    _exec_output_listener = 0;
    if (_exec_session)
        console_session_destroy(_exec_session);
    _exec_session = nullptr;
    if (_init_session)
        console_session_destroy(_init_session);
    _init_session = nullptr;
    if (headless && _console_started) {
        client_commands_session_detach(text_console_session());
        text_console_shutdown();
    }
    _console_started = false;
    client_slash_shutdown();
    client_commands_shutdown();
    // The renderer and the UI were both initialised with the graphics object, so they go before
    // it.
    renderer_shutdown();
    audio_shutdown();
    ui_shutdown();
    graphics_shutdown();
    _graphics = nullptr;
    launcher_server_kill();
    client_bindings_shutdown();
    client_network_destroy(_network);
    _network = nullptr;
    if (_engine)
        worlds_shutdown();
    // Takes the pointer out of _app so that nothing can reach the app through it during its
    // shutdown. The app's exit code is read before the app is destroyed and replaces only a zero
    // code, so a start-up failure is not masked.
    if (app_t *app = _app.exchange(nullptr)) {
        if (code == _CLIENT_EXIT_OK)
            code = app_exit_code(app);
        app_shutdown(app);
    }
    updater_relaunch(argc, argv);
    updater_shutdown();
    // Null when engine_init failed, the one case in which _run returns without an engine.
    if (_engine)
        engine_shutdown(_engine);
    _engine = nullptr;
    if (code != _CLIENT_EXIT_OK)
        logger_emergency_flush();
    // Comes after the teardown so that memory released by the steps above is not listed as leaked.
    mem_leaks_dump();
    return code;
}

// Both the seams pointer and each function in it may be null; whatever is null keeps its default.
int client_main(int argc, char **argv, const client_main_seams_t *seams)
{
    if (seams) {
        if (seams->app_init)
            _seams.app_init = seams->app_init;
        if (seams->thread_create)
            _seams.thread_create = seams->thread_create;
    }
    print_set_line_buffered();
    mem_heap_keep_freed();
    // Installed before _run, so a signal during start-up is remembered and acted on by the first
    // pass of the main loop.
    signal_stop_handler_set(_signal_handler);
    // A server that goes away mid-write must not end the client.
    signal(SIGPIPE, SIG_IGN);
    int code = _run(argc, argv);
    // Worked out before _shutdown takes the engine down. Without an engine the options were never
    // registered or parsed, so they are not consulted.
    bool headless = _engine && _headless_wanted();
    return _shutdown(code, headless, argc, argv);
}
