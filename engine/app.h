// Application lifecycle: the layer both programs build on a started engine --
// console with quit(), slash commands with /quit, asset store with the base
// folder, locale, content registries and the started plug-ins -- and the
// running flag and exit code their main loops watch.
#pragma once

#include <atomic>
#include <cstdint>

struct engine_t;
struct assets_api_t;
struct locale_api_t;
struct registries_t;
struct console_api_t;
struct commands_api_t;

struct app_t {
    std::atomic<uint8_t> running;   // cleared (exchange) by any thread to stop the program
    std::atomic<int32_t> exit_code; // set by quit(code)
    engine_t *engine;
    assets_api_t *assets;
    locale_api_t *locale;
    registries_t *registries;
    console_api_t *console;
    commands_api_t *commands;
};

// Runs on one thread. NULL on failure, with everything it started taken down.
app_t *app_init(engine_t *engine);
// Accepts NULL (then only logs).
void app_shutdown(app_t *app);
// Stores the exit code and asks the program to stop, as quit(code) does; any thread.
void app_quit(app_t *app, int32_t code);
bool app_is_running(const app_t *app);
// The programs' check after app_init: true when the asset store holds base
// content ("base:" keys) or the run named its own base folder (--assets-dir),
// else logs that the base content is missing (libplain, which carries it, is
// absent or disabled) and returns false so the program stops before any world.
bool app_base_content_check(void);
int32_t app_exit_code(const app_t *app);
