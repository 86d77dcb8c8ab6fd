// Run-time shader compiles: milliseconds per shipped world shader (GLSL to
// SPIR-V with its includes resolved through the asset store), the bulk of a
// render session's start.
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "render/world/r_shader.h"

// The shader folder is listed during static initialisation, and one benchmark is registered for
// each vertex or fragment shader found, plus one that compiles them all in turn. The engine
// services are not needed for that listing; the first benchmark to run starts them, before its
// timing.
static const std::string k_folder = std::string(MAPLORN_BASE_ASSETS_DIR);

static std::vector<std::string> _shipped_shaders(void)
{
    std::vector<std::string> keys;
    DIR *dir = opendir((k_folder + "/base/shaders").c_str());
    // A folder that cannot be opened gives an empty list, so no single-shader benchmark is
    // registered.
    if (!dir)
        return keys;
    while (dirent *e = readdir(dir)) {
        size_t n = strlen(e->d_name);
        // The length test keeps the suffix comparison inside the name and asks for at least one
        // character before it: "a.vert" passes, ".vert" does not.
        if (n > 5 && (!strcmp(e->d_name + n - 5, ".vert") || !strcmp(e->d_name + n - 5, ".frag")))
            keys.push_back(std::string("base:shaders/") + e->d_name);
    }
    closedir(dir);
    return keys;
}

static void _store_up(void)
{
    // Each benchmark calls this function, so the flag keeps the services from being started twice.
    static bool up = false;
    if (up)
        return;
    up = true;
    intern_init();
    events_init();
    logger_init("/tmp/maplorn-shader-bench-logs", LOG_WARN, false, "bench");
    assets_init();
    assets_folder_load(k_folder.c_str());
    r_shader_system_init();
}

static void BM_ShaderCompile(benchmark::State &state, std::string key)
{
    _store_up();
    for (auto _ : state) {
        size_t n = 0;
        uint32_t *words = r_shader_compile(key.c_str(), &n);
        if (!words) {
            state.SkipWithError("compile failed");
            break;
        }
        benchmark::DoNotOptimize(words);
        mem_free(words);
    }
}

static void BM_ShaderCompileAll(benchmark::State &state)
{
    _store_up();
    std::vector<std::string> keys = _shipped_shaders();
    for (auto _ : state)
        for (const std::string &key : keys) {
            size_t n = 0;
            uint32_t *words = r_shader_compile(key.c_str(), &n);
            benchmark::DoNotOptimize(words);
            mem_free(words);
        }
    state.counters["shaders"] = (double)keys.size();
    // The count is multiplied by the iterations, divided by the time and inverted: 10 shaders in 5
    // passes over 2 s are 25 per second, so 0.04 s each.
    state.counters["ms_per_shader"] = benchmark::Counter(
        (double)keys.size(), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The initialiser runs before main, so the names exist when the benchmarks are selected. It must
// stay below k_folder, since statics of one file are initialised in order of definition.
static int _register = [] {
    for (const std::string &key : _shipped_shaders())
        benchmark::RegisterBenchmark(("BM_ShaderCompile/" + key).c_str(), BM_ShaderCompile, key)
            ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ShaderCompileAll", BM_ShaderCompileAll)->Unit(benchmark::kMillisecond);
    return 0;
}();
