// Locale lookups: locale_get of present and missing keys from 1 to 8 threads,
// as the interface, renderer and network callbacks call it for every text.
#include "engine/locale.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/files.h"
#include "engine/intern.h"

#define LOCALE_BENCH_KEYS 1024

static std::vector<std::string> g_keys;
static std::vector<std::string> g_missing;

// Starts the modules once for the whole run; they live until the process ends.
static void _locale_bench_setup(void)
{
    static std::once_flag once;
    std::call_once(once, [] {
        static engine_t engine{};
        intern_init();
        engine.events = events_init();
        engine.cmdline = cmdline_init();
        static const char *argv[] = {"bench"};
        cmdline_parse(1, argv);
        config_init(&engine, nullptr);
        assets_init();
        char root[] = "/tmp/locale_bench_XXXXXX";
        if (!mkdtemp(root)) return;
        std::string lang = std::string(root) + "/bench/lang";
        file_dir_recursive_create(lang.c_str());
        std::string json = "{\"ui\": {";
        for (int i = 0; i < LOCALE_BENCH_KEYS; i++) {
            json += (i ? ", \"" : "\"") + std::to_string(i) + "\": \"Translated text number " + std::to_string(i) + "\"";
            g_keys.push_back("bench:ui." + std::to_string(i));
            g_missing.push_back("bench:missing." + std::to_string(i));
        }
        json += "}}";
        std::string file = lang + "/en_us.json";
        if (!file_write(file.c_str(), json.data(), json.size())) return;
        assets_folder_load(root);
        events_flush();
        locale_init();
        file_dir_remove(root);
    });
}

// Looks the keys up round-robin, each thread from its own starting point.
static void _locale_get_loop(benchmark::State &state, const std::vector<std::string> &keys)
{
    _locale_bench_setup();
    size_t i = (size_t)state.thread_index() * 131;
    for (auto _ : state) {
        benchmark::DoNotOptimize(locale_get(keys[i % keys.size()].c_str()));
        i++;
    }
    state.SetItemsProcessed(state.iterations());
}

static void BM_LocaleGetPresent(benchmark::State &state)
{
    _locale_get_loop(state, g_keys);
}
BENCHMARK(BM_LocaleGetPresent)->ThreadRange(1, 8)->UseRealTime();

static void BM_LocaleGetMissing(benchmark::State &state)
{
    _locale_get_loop(state, g_missing);
}
BENCHMARK(BM_LocaleGetMissing)->ThreadRange(1, 8)->UseRealTime();
