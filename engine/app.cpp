// Application lifecycle: builds the console, slash commands, asset store,
// locale, content registries and started plug-ins on a started engine, and
// takes them down in reverse.
#include "engine/app.h"

// The application starts the content registries, one layer up, by design.
#include "content/registries.h"

#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/cmdline.h"
#include "engine/commands.h"
#include "engine/config.h"
#include "engine/console.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/plugins.h"

#include "engine/locale.h"

#include <cstring>
#include <new>

// Brings the program up in dependency order and stores each part's handle in app_t as soon as it
// exists. A failure at any step goes through _app_fail into app_shutdown, which skips the parts
// whose handle is still null, so a half-built app and a complete one are taken down by the same
// code. While the program runs, control comes back through two atomics: the quit() and /quit
// callbacks and app_quit clear the running flag, and app_is_running and app_exit_code read the
// results.
#define _APP_TAG "App"

// The code is stored before the flag is cleared, so a main loop that sees running at 0 already
// reads the matching exit code.
void app_quit(app_t *app, int32_t code)
{
    if (!app)
        return;
    app->exit_code.exchange(code);
    app->running.exchange(0);
}

// The iteration cannot be stopped early, so this only ever sets the flag; keys visited after a
// match leave it true.
static void _app_base_key_find(const assets_entry_view_t *view, void *user)
{
    if (view && view->key && strncmp(view->key, "base:", 5) == 0)
        *(bool *)user = true;
}

bool app_base_content_check(void)
{
    // A run that names its own base folder carries what it needs.
    const char *folder = cmdline_has("assets-dir") ? cmdline_get("assets-dir") : nullptr;
    // An empty value counts as not given, the same test app_init uses when it picks the folder.
    if (folder && folder[0])
        return true;
    bool found = false;
    assets_iterate(_app_base_key_find, &found);
    if (found)
        return true;
    logger_log(LOG_ERROR, _APP_TAG,
               "The base content is missing: the plugin \"vanilla\" (libplain.so) is not in '%s' or is disabled",
               plugins_dir_get());
    return false;
}

bool app_is_running(const app_t *app)
{
    return app && app->running.load() != 0;
}

// A null app reports 0, the same as a normal exit.
int32_t app_exit_code(const app_t *app)
{
    return app ? app->exit_code.load() : 0;
}

// quit([code=0]) on a console worker.
static int _app_lua_quit(lua_State *L)
{
    // The upvalue is the app pointer handed to console_command_register in app_init.
    app_t *app = (app_t *)lua_touserdata(L, lua_upvalueindex(1));
    int32_t code = (int32_t)luaL_optinteger(L, 1, 0);
    app_quit(app, code);
    lua_pushstring(L, "Shutting down");
    return 1;
}

// /quit keeps the exit code: only the Lua form sets one.
static bool _app_command_quit(const command_context_t *context, uint64_t count, const char *const *values, void *user)
{
    (void)count;
    (void)values;
    app_t *app = (app_t *)user;
    if (context && context->reply)
        context->reply(context, COMMAND_STATUS_NORMAL, "Shutting down");
    if (app)
        app->running.exchange(0);
    return true;
}

// Returns null so that app_init can log, take down and leave in one statement. The app passed in
// is freed here and must not be touched afterwards.
static app_t *_app_fail(app_t *app, const char *message)
{
    logger_log(LOG_ERROR, _APP_TAG, "%s", message);
    app_shutdown(app);
    return nullptr;
}

app_t *app_init(engine_t *engine)
{
    logger_log(LOG_INFO, _APP_TAG, "Initializing app");
    if (!engine) {
        logger_log(LOG_ERROR, _APP_TAG, "Failed to allocate memory for app");
        return nullptr;
    }
    void *memory = mem_calloc(1, sizeof(app_t));
    if (!memory) {
        logger_log(LOG_ERROR, _APP_TAG, "Failed to allocate memory for app");
        return nullptr;
    }
    // Constructed in place because app_t holds atomics; app_shutdown pairs this with an explicit
    // destructor call and mem_free. The handles start out null, which a partial shutdown relies
    // on.
    app_t *app = new (memory) app_t();
    app->engine = engine;
    // Set before anything that could ask for a quit. Storing it after the plug-ins start would
    // wipe out a quit requested by one of them.
    app->running.store(1);

    app->console = console_init();
    if (!app->console)
        return _app_fail(app, "Failed to initialize console");
    if (!console_command_register(nullptr, "quit", _app_lua_quit, app,
                                  "quit([code=0]): stop the application; the process exits with `code`"))
        logger_log(LOG_WARN, _APP_TAG, "Failed to register the quit() console command");

    app->commands = commands_init();
    if (!app->commands)
        return _app_fail(app, "Failed to initialize the command registry");
    // A remote player who is no operator must not stop the server.
    command_meta_t quit_meta = {};
    quit_meta.description = "Stop the application";
    quit_meta.op_only = 1;
    if (!commands_register("quit", _app_command_quit, app, &quit_meta))
        logger_log(LOG_WARN, _APP_TAG, "Failed to register the /quit command");

    app->assets = assets_init();
    if (!app->assets)
        return _app_fail(app, "Failed to initialize the asset store");
    const char *base = cmdline_has("assets-dir") ? cmdline_get("assets-dir") : nullptr;
    // The server has its own default folder. A folder that fails to load is only a warning here;
    // app_base_content_check decides later whether the content suffices.
    if (!base || !base[0])
        base = engine->host_kind == ENGINE_HOST_SERVER ? "server-assets" : "assets";
    if (!assets_folder_load(base))
        logger_log(LOG_WARN, _APP_TAG, "Failed to load the base assets folder");

    app->locale = locale_init();
    if (!app->locale)
        return _app_fail(app, "Failed to initialize the locale module");

    app->registries = registries_init();
    if (!app->registries)
        return _app_fail(app, "Failed to initialize the content registries");

    // One batch, so the folders plug-ins register while starting load as one.
    assets_load_batch_begin();
    bool started = plugins_start(app);
    // Ends the batch before the result is looked at, so a failed start does not reach app_shutdown
    // with the batch still open.
    assets_load_batch_end();
    if (!started)
        return _app_fail(app, "Failed to start plugins");

    if (engine->config && engine->config->persist)
        engine->config->persist();

    uint32_t init_event = events_type_register("app:init");
    logger_log(LOG_INFO, _APP_TAG, "App initialized successfully");
    // The payload is the app pointer itself, not the struct: listeners receive the bytes of an
    // app_t *.
    if (init_event != EVENTS_TYPE_INVALID)
        events_dispatch(init_event, &app, sizeof app);
    return app;
}

void app_shutdown(app_t *app)
{
    logger_log(LOG_INFO, _APP_TAG, "Shutting down app");
    if (!app)
        return;
    // Comes first so that a reload requested while the plug-ins stop does nothing.
    if (app->assets)
        assets_begin_shutdown();
    plugins_stop();
    // Commands and console hold the raw app pointer as callback data, so both must be gone before
    // app is freed below.
    if (app->commands) {
        commands_shutdown();
        app->commands = nullptr;
    }
    if (app->console) {
        console_shutdown();
        app->console = nullptr;
    }
    if (app->locale) {
        locale_shutdown(app->locale);
        app->locale = nullptr;
    }
    if (app->registries) {
        registries_shutdown(app->registries);
        app->registries = nullptr;
    }
    if (app->assets) {
        assets_shutdown(app->assets);
        app->assets = nullptr;
    }
    app->~app_t();
    mem_free(app);
}
