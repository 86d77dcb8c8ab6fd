/*
 * Brings up the engine services a bench needs and feeds them content from folders on disk. A bench
 * first calls bench_engine_start for a fresh folder, writes its files there, then calls
 * bench_content_load, which loads them and builds the registries. A failure to make the folder or
 * to find the base content prints a message and ends the process, so callers need not check the
 * returned paths.
 */
#include "bench/support/bench_content.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <filesystem>
#include <fstream>

#include "content/registries.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/console.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/locale.h"
#include "engine/logger.h"

// The server's base content: libplain's asset folder, relative to the source tree.
#define _BENCH_CONTENT_BASE "plugins/vanilla/assets"

std::string bench_temp_dir(const std::string &pattern)
{
    // mkdtemp writes the chosen name over the X's, so it needs a copy it may change; the untouched
    // pattern serves the error message.
    std::string path = pattern;
    if (!mkdtemp(path.data())) {
        fprintf(stderr, "Cannot make a folder from %s: %s\n", pattern.c_str(), strerror(errno));
        exit(1);
    }
    return path;
}

std::string bench_engine_start(engine_t *engine, const char *name)
{
    std::string dir = bench_temp_dir(std::string("/tmp/maplorn-") + name + "-bench-XXXXXX");
    // The logs sit beside the content folder, not in it, so loading dir does not walk over them.
    std::filesystem::create_directories(dir + "-logs");
    intern_init();
    logger_init((dir + "-logs").c_str(), LOG_ERROR, false, "bench");
    engine->events = events_init();
    engine->cmdline = cmdline_init();
    static const char *argv[] = {"bench"};
    cmdline_parse(1, argv);
    config_init(engine, nullptr);
    console_init();
    assets_init();
    return dir;
}

void bench_file_write(const std::string &path, const std::string &text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

void bench_content_load(const std::string &dir)
{
    assets_folder_load(dir.c_str());
    events_flush();
    locale_init();
    registries_init();
    events_flush();
}

std::string bench_server_assets_folder(const char *bench)
{
    const char *env = getenv("MAPLORN_SOURCE_DIR");
    // Tried in order, and the first holding the overworld definition wins. An unset variable gives
    // an empty string, which the loop skips. The last entry climbs three levels from this source
    // file, past support and bench, to the root of the tree.
    const std::string candidates[] = {
        env ? std::string(env) + "/" _BENCH_CONTENT_BASE : std::string(), _BENCH_CONTENT_BASE,
        "../" _BENCH_CONTENT_BASE, "../../" _BENCH_CONTENT_BASE,
        (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / _BENCH_CONTENT_BASE).string()};
    for (const std::string &c : candidates)
        if (!c.empty() && std::filesystem::exists(c + "/base/worldgen/overworld.json"))
            return c;
    fprintf(stderr, "%s: " _BENCH_CONTENT_BASE " not found; run it from the source tree\n", bench);
    exit(1);
}
