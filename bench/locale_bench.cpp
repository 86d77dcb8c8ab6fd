// Locale lookups: locale_get of present and missing keys from 1 to 8 threads,
// as the interface, renderer and network callbacks call it for every text.
#include "engine/locale.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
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
        std::string folder = std::string(root) + "/bench";
        std::string lang = folder + "/lang";
        mkdir(folder.c_str(), 0700);
        mkdir(lang.c_str(), 0700);
        std::string json = "{\"ui\": {";
        for (int i = 0; i < LOCALE_BENCH_KEYS; i++) {
            json += (i ? ", \"" : "\"") + std::to_string(i) + "\": \"Translated text number " + std::to_string(i) + "\"";
            g_keys.push_back("bench:ui." + std::to_string(i));
            g_missing.push_back("bench:missing." + std::to_string(i));
        }
        json += "}}";
        std::string file = lang + "/en_us.json";
        FILE *f = fopen(file.c_str(), "w");
        if (!f) return;
        fputs(json.c_str(), f);
        fclose(f);
        assets_folder_load(root);
        events_flush();
        locale_init();
        remove(file.c_str());
        rmdir(lang.c_str());
        rmdir(folder.c_str());
        rmdir(root);
    });
}

static void BM_LocaleGetPresent(benchmark::State &state)
{
    _locale_bench_setup();
    size_t i = (size_t)state.thread_index() * 131;
    for (auto _ : state) {
        benchmark::DoNotOptimize(locale_get(g_keys[i % g_keys.size()].c_str()));
        i++;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LocaleGetPresent)->ThreadRange(1, 8)->UseRealTime();

static void BM_LocaleGetMissing(benchmark::State &state)
{
    _locale_bench_setup();
    size_t i = (size_t)state.thread_index() * 131;
    for (auto _ : state) {
        benchmark::DoNotOptimize(locale_get(g_missing[i % g_missing.size()].c_str()));
        i++;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LocaleGetMissing)->ThreadRange(1, 8)->UseRealTime();
