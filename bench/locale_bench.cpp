// Locale lookups: locale_get of present and missing keys from 1 to 8 threads,
// as the interface, renderer and network callbacks call it for every text,
// beside a baseline that guards the same table with one global mutex.
#include "engine/locale.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/files.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/threads.h"

#define LOCALE_BENCH_KEYS 1024

static std::vector<std::string> g_keys;
static std::vector<std::string> g_missing;

// The lookup as it stood when every call took one global mutex, over a table
// holding the same translations, for the figures beside the lock-free one.
namespace baseline {

struct hash_t {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

std::unordered_map<std::string, std::string, hash_t, std::equal_to<>> g_texts;
std::unordered_set<std::string, hash_t, std::equal_to<>> g_missing_set;
thread_mutex_t g_mutex;
char g_code[16] = "en_us";

__attribute__((noinline)) const char *locale_get(const char *key)
{
    if (!key) return key;
    const char *result = key;
    bool warn = false;
    char code[16];
    std::string_view view(key);
    thread_mutex_lock(&g_mutex);
    auto found = g_texts.find(view);
    if (found != g_texts.end()) {
        result = found->second.c_str();
    } else if (view.size() <= LOCALE_KEY_MAX && g_missing_set.find(view) == g_missing_set.end()) {
        try {
            g_missing_set.emplace(view);
            warn = true;
            memcpy(code, g_code, sizeof(code));
        } catch (const std::bad_alloc &) {
        }
    }
    thread_mutex_unlock(&g_mutex);
    if (warn) logger_log(LOG_WARN, "Locale", "Missing translation for '%s' in language '%s'", key, code);
    return result;
}

} // namespace baseline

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
        thread_mutex_init(&baseline::g_mutex);
        std::string json = "{\"ui\": {";
        for (int i = 0; i < LOCALE_BENCH_KEYS; i++) {
            std::string text = "Translated text number " + std::to_string(i);
            json += (i ? ", \"" : "\"") + std::to_string(i) + "\": \"" + text + "\"";
            g_keys.push_back("bench:ui." + std::to_string(i));
            baseline::g_texts.emplace(g_keys.back(), text);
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
template <const char *(*get)(const char *)>
static void _locale_get_loop(benchmark::State &state, const std::vector<std::string> &keys)
{
    _locale_bench_setup();
    size_t i = (size_t)state.thread_index() * 131;
    for (auto _ : state) {
        benchmark::DoNotOptimize(get(keys[i % keys.size()].c_str()));
        i++;
    }
    state.SetItemsProcessed(state.iterations());
}

static void BM_LocaleGetPresent(benchmark::State &state)
{
    _locale_get_loop<locale_get>(state, g_keys);
}
BENCHMARK(BM_LocaleGetPresent)->ThreadRange(1, 8)->UseRealTime();

static void BM_LocaleGetPresentBaseline(benchmark::State &state)
{
    _locale_get_loop<baseline::locale_get>(state, g_keys);
}
BENCHMARK(BM_LocaleGetPresentBaseline)->ThreadRange(1, 8)->UseRealTime();

static void BM_LocaleGetMissing(benchmark::State &state)
{
    _locale_get_loop<locale_get>(state, g_missing);
}
BENCHMARK(BM_LocaleGetMissing)->ThreadRange(1, 8)->UseRealTime();

static void BM_LocaleGetMissingBaseline(benchmark::State &state)
{
    _locale_get_loop<baseline::locale_get>(state, g_missing);
}
BENCHMARK(BM_LocaleGetMissingBaseline)->ThreadRange(1, 8)->UseRealTime();
