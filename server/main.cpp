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
#include "world/worlds.h"

#include <csignal>
#include <cstring>

// Brings the server up in steps, keeps it running and takes it down again. Each step in main runs
// only while the exit code is still OK, and the world, console and autorun steps also need the
// application to be running, so a failure or a quit skips straight to the teardown. The loop ends
// when the application's running flag clears; a signal handler only records its number, and the
// loop turns that into the same quit. Once the engine exists there is one teardown path, so the
// file's static variables tell it which parts were started.
#define _SERVER_TAG "Server"

// These become the process's exit status. When nothing failed, main replaces OK with the
// application's own exit code.
enum {
    _SERVER_EXIT_OK = 0,
    _SERVER_EXIT_ENGINE = 1,
    _SERVER_EXIT_APP = 2,
    _SERVER_EXIT_WORLD = 4,
};

// Written by the signal handler and read by the main loop; volatile sig_atomic_t is the type the
// language allows for that. 0 means no signal has arrived.
static volatile sig_atomic_t _signal_received = 0;
static app_t *_app = nullptr;
static console_session_t *_autorun_session = nullptr;
static uint64_t _autorun_listener = 0;
static bool _console_started = false;

// Only stores the number, since logging or taking locks isn't allowed in a signal handler. A
// second signal before the loop looks simply replaces the first.
static void _signal_handler(int signal_number)
{
    _signal_received = signal_number;
}

// Clears the flag and returns at once; the main loop notices at its next check. Does nothing
// before the application exists.
static void _quit(void)
{
    if (_app)
        _app->running.exchange(0);
}

// The server's configuration keys, in their fixed order; each is also a
// command-line option.
static void _config_keys_register(void)
{
    // Builds a whole-number range with step 1; the fields not named here stay zero.
    auto range = [](double min, double max) {
        config_meta_t meta{};
        meta.min = min;
        meta.max = max;
        meta.step = 1;
        return meta;
    };
    config_meta_t none{};
    // A range of 0 to 0 is what the keys without a limit, such as the seed, are registered with.
    config_meta_t unbounded = range(0, 0);
    config_meta_t port = range(1, 65535), players = range(1, 1000), tick = range(1, 120), pregen = range(0, 32),
                  overflow = range(0, 1000), chunk_threads = range(0, 256), height_threads = range(0, 64),
                  evict = range(0, 64);
    config_string_register("server.name", "Maplorn Server", "Server name", &none);
    config_string_register("server.address", "0.0.0.0", "Server address to bind to", &none);
    config_int_register("server.port", 1983, "Server port to bind to", &port);
    config_string_register("server.description", "", "Server description", &none);
    config_bool_register("server.discoverable", true, "Whether the server is discoverable on the local network",
                         &none);
    config_int_register("server.max_players", 16, "Maximum number of players allowed on the server", &players);
    config_string_register("server.motd", "", "Message of the day displayed to players on join", &none);
    config_string_register("server.password", "", "Password required to join the server (empty for no password)",
                           &none);
    config_json_register("server.whitelist", "[]", "List of whitelisted player IDs allowed to join the server",
                         &none);
    config_json_register("server.banlist", "[]", "List of banned player IDs not allowed to join the server", &none);
    config_json_register("server.ops", "[]", "List of operator player IDs with elevated privileges", &none);
    config_string_register("server.icon", "", "URL of the server icon displayed in the server list (PNG)", &none);
    config_int_register("server.tick_rate", 20, "Simulation tick rate advertised to clients", &tick);
    config_int_register("server.spawn_pregen_radius", 2,
                        "Chunk radius around spawn pre-generated at startup before the server reports ready (0 = "
                        "spawn chunk only)",
                        &pregen);
    config_int_register("server.physics_overflow_ms", 20,
                        "Wall-clock budget, per physics tier pass, for the awake cells OUTSIDE every player's halo (a "
                        "far fire, a settling lake nobody is near): past it the pass stops and the rest runs on later "
                        "ticks, slower but never skipped. The halo around each player always runs whole. 0 = no cap, "
                        "only the 16384-cell budget",
                        &overflow);
    config_int_register("server.chunk_threads", 0,
                        "Worker threads for chunk generation and serving (0 = auto: one per hardware thread). "
                        "Generation is CPU-bound and a walk over fresh terrain keeps every worker busy, so on a box "
                        "that also runs the client, fewer workers leave cores for rendering and the mesher at the cost "
                        "of slower terrain; a dedicated server keeps the auto",
                        &chunk_threads);
    config_int_register("server.height_threads", 0,
                        "Worker threads for the far-terrain height summaries the client's LOD is built from (0 = "
                        "auto: a quarter of the cores, at least 2). Its own lane so a teleport's thousand new regions "
                        "cannot starve the chunks the player is standing in \xe2\x80\x94 raise it when the distant "
                        "terrain fills in slowly, lower it when nearby chunks arrive late",
                        &height_threads);
    config_int_register("server.chunk_evict_radius", 3,
                        "Chunk radius around each player kept resident; settled, saved chunks beyond it are evicted "
                        "from memory and reloaded from disk on demand (0 = never evict)",
                        &evict);
    config_int_register("server.empty_shutdown_seconds", 0,
                        "Shut down after this many seconds with no player connected (0 = never). The client sets it "
                        "on the singleplayer server it forks, so a crashed client can never leave one ticking the "
                        "world behind it",
                        &unbounded);
    // The default 0 is never passed on as a seed: _world_create reads this key only when the
    // command line gave it.
    config_int_register("world.seed", 0,
                        "Seed used only when creating the world (--world.seed); ignored once world.json has one, "
                        "random if unset",
                        &unbounded);
    config_string_register("world.name", "",
                           "Display name used only when creating the world (--world.name, any UTF-8); defaults to "
                           "the folder key",
                           &none);
    // An empty value makes _world_open fail with the world exit code instead of falling back to
    // the default.
    config_string_register("world", "default", "FOLDER of the world to load on server start (its key: a-z A-Z 0-9 _ -)",
                           &none);
}

// Looks a world up by key in the store's list.
static world_entry_t *_worlds_find(const char *key)
{
    // The list ends with a null entry and may itself be null. The result is the list's own entry,
    // so the caller doesn't free it.
    world_entry_t **list = worlds_list();
    for (size_t i = 0; list && list[i]; i++)
        if (strcmp(list[i]->key, key) == 0)
            return list[i];
    return nullptr;
}

// Creates the world under key, with a seed and a name only when the command
// line gave them.
static void _world_create(const char *key)
{
    // Asks whether the option was given, not what it holds, because 0 is a seed a user may choose:
    // --world.seed with 0 stores a seed of 0, while leaving it out stores none.
    bool seed_given = config_is_cmdline_provided("world.seed");
    bool name_given = config_is_cmdline_provided("world.name");
    char *name = name_given ? config_string_get("world.name") : nullptr;
    // A name given as an empty string counts as not given.
    bool with_name = name && name[0];
    if (!seed_given && !with_name) {
        // Nothing was chosen, so no options document is passed.
        worlds_create(key, nullptr);
        mem_free(name);
        return;
    }
    json_doc_t doc;
    doc.SetObject();
    if (seed_given)
        doc.AddMember("seed", json_value_t((int64_t)config_int_get("world.seed")), doc.GetAllocator());
    // The name is copied into the document's allocator, so the document doesn't depend on the
    // string freed below.
    if (with_name)
        doc.AddMember("name", json_value_t(name, doc.GetAllocator()), doc.GetAllocator());
    // The outcome isn't reported from here; _world_open finds out by looking the key up again.
    worlds_create(key, &doc);
    mem_free(name);
}

// Opens or creates the configured world; the exit code of the step.
static int _world_open(void)
{
    const char *folder = cmdline_get("worlds-dir");
    char *key = config_string_get("world");
    int code = _SERVER_EXIT_OK;
    // The store must be set up before the key can be looked up, so this comes first. Every failure
    // sets the code and falls through, which keeps one place for the log line and for freeing key.
    if (!worlds_init(folder, true)) {
        code = _SERVER_EXIT_WORLD;
    } else if (!key || !key[0]) {
        logger_log(LOG_ERROR, _SERVER_TAG, "No world configured");
        code = _SERVER_EXIT_WORLD;
    } else {
        // An existing world is opened as it is; only a missing one is created. The second lookup
        // both fetches the new entry and shows whether the creation worked.
        world_entry_t *entry = _worlds_find(key);
        if (!entry) {
            _world_create(key);
            entry = _worlds_find(key);
        }
        if (!entry || !worlds_open(entry))
            code = _SERVER_EXIT_WORLD;
    }
    if (code != _SERVER_EXIT_OK)
        logger_log(LOG_ERROR, _SERVER_TAG, "Failed to open the world");
    mem_free(key);
    return code;
}

// Hook point, plug-in world host, application; answers "help" and "version".
static int _app_start(engine_t *engine)
{
    // A failure here is only logged, and the server starts without this hook point.
    if (hooks_point_register("tick.server.tick") < 0)
        logger_log(LOG_WARN, _SERVER_TAG, "Failed to register the hook point 'tick.server.tick'");
    // The world service hands its table over once it exists; until then the
    // plug-ins' world operations report that there is no world.
    plugins_world_host_set(nullptr);
    // main's later checks and the teardown rely on this pointer. If it stays null the step returns
    // the application exit code, so main never asks a null application whether it is running.
    _app = app_init(engine);
    if (!_app) {
        logger_log(LOG_ERROR, _SERVER_TAG, "Failed to initialize app");
        return _SERVER_EXIT_APP;
    }
    _config_keys_register();
    // For help and version the running flag is cleared but the code stays OK, so main skips the
    // world, the console and the autorun scripts and still goes through the full teardown. The
    // configuration isn't persisted in that case.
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
    // The event must hold the fixed header and at least one byte of text, and a session must exist
    // to compare with.
    if (!event || !_autorun_session || event->size < sizeof(console_output_event_t) + 1)
        return;
    const char *bytes = (const char *)event->payload;
    // The last byte has to be the terminator; otherwise printing the text could run past the end
    // of the payload.
    if (bytes[event->size - 1] != 0)
        return;
    const console_output_event_t *output = (const console_output_event_t *)bytes;
    // Output events of other sessions come through here too, so only those carrying the autorun
    // session's id are printed.
    if (output->session_id == console_session_id_get(_autorun_session))
        text_console_print(output->text);
}

// The "autorun" session: the server's command scripts and scripts/init.lua.
static void _autorun_start(void)
{
    // The session is optional: without it the server runs on, but no scripts are loaded.
    _autorun_session = console_session_create("autorun");
    if (!_autorun_session) {
        logger_log(LOG_WARN, _SERVER_TAG, "Failed to create the autorun session");
        return;
    }
    uint32_t output_type = console_output_event_type();
    // Listening starts before the scripts run so that their output is caught. If the event type is
    // invalid the scripts still run, but nothing prints what they output.
    if (output_type != EVENTS_TYPE_INVALID)
        _autorun_listener = events_listen(output_type, _autorun_output_handle, nullptr);
    commands_scripts_load(_autorun_session, "server");
    // The script is optional, and a failing one is logged without stopping the server.
    if (file_exists("scripts/init.lua")) {
        logger_log(LOG_INFO, _SERVER_TAG, "Running scripts/init.lua");
        if (!console_session_execute(_autorun_session, "run('init')"))
            logger_log(LOG_WARN, _SERVER_TAG, "Failed to run scripts/init.lua");
    }
}

static void _autorun_stop(void)
{
    // Output still queued is delivered first, while the listener and the session it compares ids
    // with both exist. Then the listener goes before the session.
    events_flush();
    // 0 and null mark parts that were never started, so main can call this after a failed start as
    // well.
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
    // Installed before the engine starts, so a signal during a long start-up is remembered and
    // acted on in the first pass of the loop, once the world is open.
    signal(SIGINT, _signal_handler);
    signal(SIGTERM, _signal_handler);

    int code = _SERVER_EXIT_OK;
    engine_t *engine = engine_init(argc, (const char *const *)argv, ENGINE_HOST_SERVER);
    // The only early return: with no engine there is nothing to take down, so the log is flushed
    // and the process ends.
    if (!engine) {
        logger_log(LOG_ERROR, _SERVER_TAG, "Failed to initialize engine");
        logger_emergency_flush();
        return _SERVER_EXIT_ENGINE;
    }

    // The world options and the two below must be registered before cmdline_parse runs, so that
    // the parser knows them.
    worlds_cmdline_register();
    cmdline_register(0, "op", "Grant operator privileges to a player (name or UUID) for this session", true, false);
    cmdline_register(0, "no-console", "Do not start the interactive stdin console", false, false);
    if (!cmdline_parse(argc, (const char *const *)argv)) {
        logger_log(LOG_ERROR, _SERVER_TAG, "Failed to parse command line arguments");
        // Sets the code instead of returning, because the engine is already up and has to be shut
        // down below.
        code = _SERVER_EXIT_ENGINE;
    }

    if (code == _SERVER_EXIT_OK)
        code = _app_start(engine);

    // The code is tested first: it is OK only if _app_start succeeded, so _app isn't null when it
    // is asked. The application is already stopped here after help or version.
    if (code == _SERVER_EXIT_OK && app_is_running(_app))
        code = _world_open();

    // Network, world service and simulation start here once they exist, each
    // only while the application is running.
    if (code == _SERVER_EXIT_OK && app_is_running(_app)) {
        // With --no-console, or when the console fails to start, the flag stays false and the loop
        // sleeps instead.
        if (!cmdline_has("no-console"))
            _console_started = text_console_init(_app);
        // Comes after the console because the autorun listener prints through it.
        _autorun_start();
    }

    if (code == _SERVER_EXIT_OK) {
        while (app_is_running(_app)) {
            // The number is never reset, but the line is logged once, since clearing the running
            // flag ends the loop at its next check.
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

    // The teardown runs against the start order. Autorun goes first because its final flush may
    // still print on the console.
    _autorun_stop();
    if (_console_started)
        text_console_shutdown();
    _console_started = false;
    // Also reached after help, a parse failure or a failed application start, when worlds_init has
    // not run.
    worlds_shutdown();
    // Read before app_shutdown, while the application still exists. The code of a failed start is
    // kept.
    if (code == _SERVER_EXIT_OK && _app)
        code = app_exit_code(_app);
    if (_app)
        app_shutdown(_app);
    _app = nullptr;
    engine_shutdown(engine);
    if (code != _SERVER_EXIT_OK)
        logger_emergency_flush();
    // Comes last, so that memory released by the shutdowns above no longer counts.
    mem_leaks_dump();
    return code;
}
