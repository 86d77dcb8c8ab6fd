// Dedicated world server: entry point, start-up and shut-down order, main loop
// and exit codes.
#include "content/registries.h"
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
#include "engine/ids.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/plugins.h"
#include "engine/signals.h"
#include "engine/text_console.h"
#include "engine/threads.h"
#include "server/program/join.h"
#include "server/program/players.h"
#include "server/program/server_config.h"
#include "server/program/server_network.h"
#include "server/program/simulation.h"
#include "world/climate.h"
#include "world/dimensions.h"
#include "server/scripting/climate_commands.h"
#include "server/scripting/entity_vm.h"
#include "server/scripting/server_bindings.h"
#include "server/scripting/server_commands.h"
#include "server/scripting/worlds_commands.h"
#include "server/world/world_service.h"
#include "server/world/weather_service.h"
#include "server/world/ws_query.h"
#include "world/worlds.h"

#include <csignal>
#include <cstring>
#include <string>

// Runs the dedicated server process from command line to exit code. main brings the parts up in
// the order they depend on each other: engine, app and settings, world and player records, then
// network, world service and simulation. Each step runs only while the exit code is still OK and
// the app is still running, so a failure or an early quit skips the rest. The network session is
// created with a callback table that sends joins to the join policy and block, item and movement
// requests to the world service. Signals and the empty-server timer do no teardown themselves;
// they end the main loop. Once the engine exists, a full run and a failed start leave through the
// same shutdown sequence.
#define _SERVER_TAG "Server"

// Each failure value names the start-up step that ended the run; a command line that does not
// parse shares the engine's code. When no step failed, main replaces OK with the app's own exit
// code.
enum {
    _SERVER_EXIT_OK = 0,
    _SERVER_EXIT_ENGINE = 1,
    _SERVER_EXIT_APP = 2,
    _SERVER_EXIT_NETWORK = 3,
    _SERVER_EXIT_WORLD = 4,
    _SERVER_EXIT_WORLD_SERVICE = 5,
    _SERVER_EXIT_SIMULATION = 6,
};

struct server_network_t;

// Zero means no signal yet. The type is one that a signal handler may write while the main loop
// reads it.
static volatile sig_atomic_t _signal_received = 0;
static engine_t *_engine = nullptr;
static app_t *_app = nullptr;
// Created in _network_start, lent to the services started after it, and destroyed by main once the
// world service is down.
static server_network_t *_network = nullptr;
// Stays open after its scripts have run, so that output they cause later still passes the session
// test in _autorun_output_handle.
static console_session_t *_autorun_session = nullptr;
static uint64_t _autorun_listener = 0;
static bool _console_started = false;

// Records the number and nothing else, because logging, locking or allocating is not allowed
// inside a signal handler. The main loop does the rest.
static void _signal_handler(int signal_number)
{
    _signal_received = signal_number;
}

// Clears the running flag and returns. Start-up steps still to come are skipped and the main loop
// ends at its next test, so the caller goes on running until then.
static void _quit(void)
{
    if (_app)
        _app->running.exchange(0);
}

// Looks a world up by key in the store's list.
static world_entry_t *_worlds_find(const char *key)
{
    // The list ends with a null entry and may itself be null. The entry returned belongs to the
    // store and is not freed by callers.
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
    // What counts is whether the option was on the command line, not whether the setting has a
    // value, so a seed that stands only in the configuration is not passed on.
    bool seed_given = config_is_cmdline_provided("world.seed");
    bool name_given = config_is_cmdline_provided("world.name");
    char *name = name_given ? config_string_get("world.name") : nullptr;
    bool with_name = name && name[0];
    // An empty name counts as no name. With neither value given, worlds_create gets no document at
    // all instead of an empty one.
    if (!seed_given && !with_name) {
        worlds_create(key, nullptr);
        mem_free(name);
        return;
    }
    json_doc_t doc;
    doc.SetObject();
    // Seed 42 with the name Alpha gives {"seed":42,"name":"Alpha"}; a value that was not given
    // leaves its key out.
    if (seed_given)
        doc.AddMember("seed", json_value_t((int64_t)config_int_get("world.seed")), doc.GetAllocator());
    if (with_name)
        doc.AddMember("name", json_value_t(name, doc.GetAllocator()), doc.GetAllocator());
    worlds_create(key, &doc);
    mem_free(name);
}

// Opens or creates the configured world; the exit code of the step.
static int _world_open(void)
{
    const char *folder = cmdline_get("worlds-dir");
    char *key = config_string_get("world");
    int code = _SERVER_EXIT_OK;
    if (!worlds_init(folder, true)) {
        code = _SERVER_EXIT_WORLD;
    } else if (!key || !key[0]) {
        logger_log(LOG_ERROR, _SERVER_TAG, "No world configured");
        code = _SERVER_EXIT_WORLD;
    } else {
        // Looked up before creating, so an existing world is opened as it is. _world_create
        // returns nothing, so the second lookup is what tells whether creation worked.
        world_entry_t *entry = _worlds_find(key);
        if (!entry) {
            _world_create(key);
            entry = _worlds_find(key);
        }
        // The order of the tests matters: player records live in the world's folder, so
        // players_init runs only after worlds_open has succeeded.
        if (!entry || !worlds_open(entry) || !players_init(entry->path))
            code = _SERVER_EXIT_WORLD;
    }
    if (code != _SERVER_EXIT_OK)
        logger_log(LOG_ERROR, _SERVER_TAG, "Failed to open the world");
    mem_free(key);
    return code;
}

// "op": adds the player to "server.ops" for this run; the file keeps its list.
static void _op_grant(void)
{
    const char *value = cmdline_get("op");
    if (!value || !value[0])
        return;
    char *text = config_json_get("server.ops");
    json_doc_t current;
    // A missing, malformed or non-array setting counts as an empty list, so the grant still goes
    // through.
    bool listed = text && json_parse(&current, text, strlen(text), nullptr, nullptr) && current.IsArray();
    mem_free(text);
    json_doc_t ops;
    ops.SetArray();
    bool present = false;
    // Copies the strings and drops other entries: ["ann", 7] with the grant "bob" becomes
    // ["ann","bob"]. Each value is copied into the new document's allocator, because the two
    // documents free their memory separately.
    for (rapidjson::SizeType i = 0; listed && i < current.Size(); i++) {
        if (!current[i].IsString())
            continue;
        present = present || strcmp(current[i].GetString(), value) == 0;
        ops.PushBack(json_value_t(current[i], ops.GetAllocator()), ops.GetAllocator());
    }
    if (!present)
        ops.PushBack(json_value_t(value, ops.GetAllocator()), ops.GetAllocator());
    std::string written;
    // The session value replaces the whole list for this run, which is why the existing entries
    // were copied first. If it cannot be set, the join policy is not told of the grant either.
    if (!json_write(&ops, 0, &written) || !config_json_session_set("server.ops", written.c_str())) {
        logger_log(LOG_WARN, _SERVER_TAG, "Failed to grant operator to '%s'", value);
        return;
    }
    // The join policy also needs the value by itself: it may be a client identity, which an
    // ordinary list entry does not match.
    join_op_grant_set(value);
    logger_log(LOG_INFO, _SERVER_TAG, "Granted operator to '%s' for this session", value);
}

// Registers the open world's dimensions by key in the "dimension" registry.
static void _dimensions_register(void)
{
    world_entry_t *world = worlds_get();
    registries_t *registries = registries_instance_get();
    if (!world || !registries)
        return;
    // Uses the registry if one is already there and adds it otherwise.
    registry_t *registry = registries->get("dimension");
    if (!registry)
        registry = registries->add("dimension", 0, nullptr);
    if (!registry)
        return;
    size_t registered = 0;
    // Keys go in by dimension order. A negative result is not counted, so the logged number can be
    // lower than the world's dimension count.
    for (uint64_t i = 0; i < world->dimension_count; i++)
        if (registry_register(registry, world->dimensions[i].key, nullptr) >= 0)
            registered++;
    logger_log(LOG_INFO, _SERVER_TAG, "Registered %zu dimension(s)", registered);
}

static bool _network_start(void);

// Spawn pre-generation progress, shown on the clients' loading screens.
static void _pregen_progress(size_t done, size_t total, void *user)
{
    // user is the session that _world_start passes along with this callback.
    join_pregen_progress((uint32_t)done, (uint32_t)total, (server_network_t *)user);
}

// Session callbacks over the join policy.
static uint8_t _client_authenticate(const server_join_request_t *request, uint8_t *player_uuid, server_spawn_t *spawn,
                                    void *user)
{
    (void)user;
    // Starts zeroed, so a field the policy leaves alone reaches the session as zero. The policy
    // has its own spawn record, hence the copy field by field below.
    join_spawn_t answer{};
    // player_uuid works in both directions: it holds the client uuid going in and the server uuid
    // after acceptance.
    uint8_t status = join_client_authenticate(request->client_uuid, request->name, request->address,
                                              request->password, player_uuid, spawn ? &answer : nullptr);
    if (spawn) {
        spawn->valid = answer.valid;
        spawn->x = answer.x, spawn->y = answer.y, spawn->z = answer.z;
        spawn->dimension = answer.dimension;
        spawn->godmode = answer.godmode;
    }
    return status;
}

static bool _client_godmode(const uint8_t *uuid, const char *name, bool requested, bool current, void *user)
{
    (void)user;
    return join_client_godmode(uuid, name, requested, current);
}

static bool _client_rename(const uint8_t *uuid, const char *name, void *user)
{
    (void)user;
    return join_client_rename(uuid, name);
}

static void _client_player_ready(const uint8_t *uuid, void *user)
{
    (void)user;
    join_client_player_ready(uuid);
}


// Steps 8 to 16 of start-up: network, world service, spawn, weather, Lua
// tables and the simulation. Returns the exit code of the step that failed.
static int _world_start(void)
{
    world_entry_t *world = worlds_get();
    // The network comes first because the services below are handed its session, and because
    // clients that connect early can be shown the loading stages.
    if (!_network_start()) {
        logger_log(LOG_ERROR, _SERVER_TAG, "Failed to start server networking");
        return _SERVER_EXIT_NETWORK;
    }
    // From here on, a failed part either ends the start with its own exit code (world service,
    // simulation) or just logs a warning and leaves the server running without it.
    if (!join_init(_network))
        logger_log(LOG_WARN, _SERVER_TAG, "Failed to start the join policy");
    server_network_loading_set(_network, 1, 3, "base:loading.preparing_world");
    if (!world_service_init(world, _network)) {
        logger_log(LOG_ERROR, _SERVER_TAG, "Failed to start the world/chunk service");
        return _SERVER_EXIT_WORLD_SERVICE;
    }
    // A world without dimensions keeps dimension 0 and the origin as its spawn.
    uint16_t spawn_dimension = 0;
    double spawn[3] = {0.0, 0.0, 0.0};
    if (world && world->dimension_count > 0) {
        spawn_dimension = (uint16_t)worlds_spawn_dimension_get(world);
        dimension_spawn_get(&world->dimensions[spawn_dimension], spawn);
    }
    server_network_loading_set(_network, 2, 3, "base:loading.generating_spawn");
    // Needs the running world service. The session goes along as the callback's user pointer, so
    // progress reaches _pregen_progress.
    world_service_spawn_pregenerate(spawn_dimension, spawn, (int32_t)config_int_get("server.spawn_pregen_radius"),
                                    _pregen_progress, _network);
    if (!weather_service_init(_network))
        logger_log(LOG_WARN, _SERVER_TAG, "Failed to start the weather service");
    if (!worlds_commands_register())
        logger_log(LOG_WARN, _SERVER_TAG, "Failed to register some Worlds console commands");
    if (!climate_commands_register())
        logger_log(LOG_WARN, _SERVER_TAG, "Failed to register some Climate console commands");
    if (!actions_commands_register())
        logger_log(LOG_WARN, _SERVER_TAG, "Failed to register some Actions console commands");
    int64_t rate = config_int_get("server.tick_rate");
    // The same fallback of 20 as in _network_start, so that session and simulation agree on the
    // rate when the setting is zero or negative.
    if (rate <= 0)
        rate = 20;
    server_network_loading_set(_network, 3, 3, "base:loading.starting_sim");
    if (!simulation_init(world, _network, (uint32_t)rate)) {
        logger_log(LOG_ERROR, _SERVER_TAG, "Failed to start the simulation");
        return _SERVER_EXIT_SIMULATION;
    }
    // Clients are told the server is ready only after the simulation has started; until then they
    // stay in the loading stages set above.
    server_network_ready_set(_network, 1);
    if (!server_bindings_register(_network))
        logger_log(LOG_WARN, _SERVER_TAG, "Failed to register some server console commands");
    // Remote commands take the operator test from the join policy, so both read the same operator
    // list.
    if (!server_commands_init(_network, join_client_is_op))
        logger_log(LOG_WARN, _SERVER_TAG, "Failed to start remote command execution");
    return _SERVER_EXIT_OK;
}


// The network session with the configured parameters, the world's spawn and
// identity; the callback slots stay empty until their owners fill them.
static bool _network_start(void)
{
    server_network_config_t config{};
    world_entry_t *world = worlds_get();
    // The spawn dimension is used as an index into the array, so a world without dimensions must
    // not get here. The spawn then stays at the zeros of config.
    if (world && world->dimension_count > 0) {
        uint32_t spawn = worlds_spawn_dimension_get(world);
        double xyz[3] = {0, 0, 0};
        dimension_spawn_get(&world->dimensions[spawn], xyz);
        config.spawn_x = xyz[0], config.spawn_y = xyz[1], config.spawn_z = xyz[2];
        config.spawn_dimension = (uint16_t)spawn;
    }
    int64_t port = config_int_get("server.port"), players = config_int_get("server.max_players");
    int64_t rate = config_int_get("server.tick_rate");
    // Out-of-range values fall back instead of being cut to 16 bits: port 70000 becomes 1983,
    // where a plain cast would give 4464.
    config.port = port >= 1 && port <= 65535 ? (uint16_t)port : 1983;
    config.max_players = players >= 1 && players <= 65535 ? (uint16_t)players : 16;
    config.tick_rate = rate > 0 ? (uint32_t)rate : 20;
    config.discoverable = config_bool_get("server.discoverable") ? 1 : 0;
    char *address = config_string_get("server.address"), *name = config_string_get("server.name");
    char *description = config_string_get("server.description"), *icon = config_string_get("server.icon");
    // config only points at these four strings, so they are freed after server_network_create has
    // returned and not before.
    config.address = address, config.name = name, config.description = description, config.icon = icon;
    uuid_t id{};
    const char *uuid_text = world ? worlds_uuid_get(world) : nullptr;
    // Cleared again after a failed parse, so that nothing half-written ends up in the world
    // identity. The server still starts.
    if (!uuid_text || !uuid_parse(uuid_text, &id)) {
        logger_log(LOG_WARN, _SERVER_TAG, "World has no identity uuid; client caches key by address");
        id = uuid_t{};
    }
    memcpy(config.world_uuid, id.bytes, 16);
    server_network_callbacks_t &cb = config.callbacks;
    // The table is filled before the session is created, so the session has its handlers from the
    // start. No user pointers are set, and the wrappers above ignore theirs.
    cb.authenticate.fn = _client_authenticate;
    cb.chunk_request.fn = world_service_chunk_request;
    cb.height_request.fn = world_service_height_request;
    cb.move_validate.fn = world_service_player_move_validate;
    cb.block_action.fn = world_service_block_action;
    cb.layer_action.fn = world_service_layer_action;
    cb.item_use.fn = world_service_item_use;
    cb.block_physics_query.fn = world_service_block_physics_query;
    cb.block_entity_interact.fn = world_service_block_entity_interact;
    cb.item_place.fn = world_service_item_place;
    cb.item_pickup.fn = world_service_item_pickup;
    cb.inventory_set.fn = server_inventory_set_apply;
    cb.slot_move.fn = server_slot_move_apply;
    cb.godmode.fn = _client_godmode;
    cb.rename.fn = _client_rename;
    cb.command_request.fn = server_commands_net_request;
    cb.command_run.fn = server_commands_net_run;
    cb.player_ready.fn = _client_player_ready;
    // Uses the same id as the session's world identity, and is set before the world and weather
    // services start.
    climate_weather_salt_set(&id);
    _network = server_network_create(&config);
    mem_free(address), mem_free(name), mem_free(description), mem_free(icon);
    return _network != nullptr;
}

// Hook point, plug-in world host, application; answers "help" and "version".
static int _app_start(engine_t *engine)
{
    if (hooks_point_register("tick.server.tick") < 0)
        logger_log(LOG_WARN, _SERVER_TAG, "Failed to register the hook point 'tick.server.tick'");
    // Each operation of the table refuses while the world service is not
    // running, so it can be installed before the world opens.
    plugins_world_host_set(world_service_plugin_host());
    _app = app_init(engine);
    if (!_app) {
        logger_log(LOG_ERROR, _SERVER_TAG, "Failed to initialize app");
        return _SERVER_EXIT_APP;
    }
    // Comes before the help text and before main warns of unknown options, so the server's own
    // settings are known to both.
    server_config_keys_register();
    // Either option prints the header, and help adds the option list. The code stays OK, but the
    // app no longer runs, so main skips the world and goes to shutdown.
    if (cmdline_has("help") || cmdline_has("version")) {
        cmdline_print_header();
        if (cmdline_has("help"))
            cmdline_print_help();
        _quit();
    } else {
        // Not reached for help or version, so those runs neither persist the settings nor need the
        // base content.
        config_persist();
        if (!app_base_content_check())
            return _SERVER_EXIT_APP;
    }
    events_flush();
    return _SERVER_EXIT_OK;
}

// Prints what the autorun session outputs on the stdin console.
static void _autorun_output_handle(event_t *event, void *user)
{
    (void)user;
    // Requires at least one byte beyond the fixed part before any field is read.
    if (!event || !_autorun_session || event->size < sizeof(console_output_event_t) + 1)
        return;
    const char *bytes = (const char *)event->payload;
    // The last payload byte must be the terminator; with that, reading the text cannot run past
    // the payload.
    if (bytes[event->size - 1] != 0)
        return;
    const console_output_event_t *output = (const console_output_event_t *)bytes;
    // Sessions share this event type, so output of the others is left out here.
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
    // Listening starts before the scripts run, or their first output would be lost. Without a
    // valid type the listener stays 0, which _autorun_stop takes as none.
    uint32_t output_type = console_output_event_type();
    if (output_type != EVENTS_TYPE_INVALID)
        _autorun_listener = events_listen(output_type, _autorun_output_handle, nullptr);
    commands_scripts_load(_autorun_session, "server");
    // The init script is optional, and a failure in it is logged without stopping the server.
    if (file_exists("scripts/init.lua")) {
        logger_log(LOG_INFO, _SERVER_TAG, "Running scripts/init.lua");
        if (!console_session_execute(_autorun_session, "run('init')"))
            logger_log(LOG_WARN, _SERVER_TAG, "Failed to run scripts/init.lua");
    }
}

static void _autorun_stop(void)
{
    // Queued output is delivered first, while the listener and the session it compares against
    // still exist. Both are tested below, so this also works when autorun never started.
    events_flush();
    if (_autorun_listener)
        events_unlisten(_autorun_listener);
    _autorun_listener = 0;
    if (_autorun_session)
        console_session_destroy(_autorun_session);
    _autorun_session = nullptr;
}

// Stops the server once "server.empty_shutdown_seconds" have passed without
// a connected player; last_seen_ms is when one was last seen.
static void _empty_check(uint64_t *last_seen_ms)
{
    // Read on each pass, so a changed setting takes effect while the server runs. Zero or less
    // turns the shutdown off.
    int64_t seconds = config_int_get("server.empty_shutdown_seconds");
    if (seconds <= 0)
        return;
    uint64_t now = time_monotonic_ms_get();
    // Any connected client moves the mark forward, so the full wait starts again when the last one
    // leaves.
    if (server_network_client_count_get(_network) > 0) {
        *last_seen_ms = now;
        return;
    }
    // The first test keeps the multiplication from overflowing; a wait that long simply never
    // ends. With 300 seconds and a last sighting at 1000000 ms, the server quits from 1300000 ms
    // on.
    if (seconds > INT64_MAX / 1000 || now - *last_seen_ms < (uint64_t)seconds * 1000)
        return;
    logger_log(LOG_INFO, _SERVER_TAG, "No player connected for %llds. Shutting down...", (long long)seconds);
    _quit();
}

int main(int argc, char **argv)
{
    print_set_line_buffered();
    // Installed before the engine starts, so a signal during start-up is remembered. It is acted
    // on when the main loop begins.
    signal_stop_handler_set(_signal_handler);

    int code = _SERVER_EXIT_OK;
    engine_t *engine = engine_init(argc, (const char *const *)argv, ENGINE_HOST_SERVER);
    _engine = engine;
    // Nothing else has been started yet, so this is the one failure that returns without the
    // shutdown sequence.
    if (!engine) {
        logger_log(LOG_ERROR, _SERVER_TAG, "Failed to initialize engine");
        logger_emergency_flush();
        return _SERVER_EXIT_ENGINE;
    }

    // Options must be registered before cmdline_parse runs.
    worlds_cmdline_register();
    cmdline_register(0, "op", "Grant operator privileges to a player (name or UUID) for this session", true, false);
    cmdline_register(0, "no-console", "Do not start the interactive stdin console", false, false);
    // Sets the code instead of returning, so that the engine is still shut down below.
    if (!cmdline_parse(argc, (const char *const *)argv)) {
        logger_log(LOG_ERROR, _SERVER_TAG, "Failed to parse command line arguments");
        code = _SERVER_EXIT_ENGINE;
    }

    if (code == _SERVER_EXIT_OK)
        code = _app_start(engine);
    // Plug-ins and the server's settings have registered their options by now.
    if (code == _SERVER_EXIT_OK)
        cmdline_unknown_warn();

    // Two tests guard each step: the code catches failures, the running flag catches a normal
    // early stop such as help. The grant comes before the network starts, so it already holds for
    // the first player to join.
    if (code == _SERVER_EXIT_OK && app_is_running(_app))
        _op_grant();
    if (code == _SERVER_EXIT_OK && app_is_running(_app))
        code = _world_open();
    if (code == _SERVER_EXIT_OK && app_is_running(_app))
        _dimensions_register();
    if (code == _SERVER_EXIT_OK && app_is_running(_app))
        code = _world_start();

    if (code == _SERVER_EXIT_OK && app_is_running(_app)) {
        if (!cmdline_has("no-console"))
            _console_started = text_console_init(_app);
        _autorun_start();
    }

    if (code == _SERVER_EXIT_OK) {
        // Counted from the start of the loop, so a server that nobody ever joins also reaches the
        // empty shutdown.
        uint64_t last_seen_ms = time_monotonic_ms_get();
        while (app_is_running(_app)) {
            if (_signal_received) {
                logger_log(LOG_INFO, _SERVER_TAG, "Received signal (%d). Shutting down...", (int)_signal_received);
                _quit();
            }
            _empty_check(&last_seen_ms);
            // Without a console nothing else paces the loop; the 50 ms sleep keeps it from
            // spinning and bounds how long a signal waits to be noticed.
            if (_console_started)
                text_console_loop();
            else
                thread_sleep_ms(50);
        }
    }

    // Everything from here on also runs after a start that stopped half-way, so a shutdown call
    // may come for a part that was never started.
    _autorun_stop();
    if (_console_started)
        text_console_shutdown();
    _console_started = false;
    // The simulation works with the world and the session, so it stops before either of them.
    simulation_shutdown();
    // No request may reach the world service while it is torn down.
    server_network_stop(_network);
    // Remote sessions end while the network and the world they reach still exist.
    server_commands_shutdown();
    world_service_shutdown();
    server_network_destroy(_network);
    _network = nullptr;
    weather_service_shutdown();
    join_shutdown();
    // Writes the records that are still unsaved, after the join policy is down and before the
    // world store closes.
    players_shutdown();
    worlds_shutdown();
    // A start-up failure keeps its own code; only a run without one takes the app's.
    if (code == _SERVER_EXIT_OK && _app)
        code = app_exit_code(_app);
    if (_app)
        app_shutdown(_app);
    _app = nullptr;
    engine_shutdown(engine);
    _engine = nullptr;
    if (code != _SERVER_EXIT_OK)
        logger_emergency_flush();
    // Comes last, after the parts have released what they held, so that memory still in use by
    // them is not listed.
    mem_leaks_dump();
    return code;
}
