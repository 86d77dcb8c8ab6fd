// Settings model: the whole settings window's JSON from the client's 40
// graphics keys, the built-in input actions, the language and 80 more keys over
// six groups with subgroups, as the window rebuilds it after every change
// (goal: under 5 ms). The reference is one walk of the configuration registry
// that only copies the entries, the part no model can avoid.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/support/bench_content.h"
#include "client/graphics/graphics.h"
#include "client/graphics/input.h"
#include "engine/config.h"
#include "engine/platform.h"
#include "ui/ui_models_settings.h"

namespace {

void _settings_bench_start(void)
{
    static bool started = false;
    if (started)
        return;
    started = true;
    static engine_t engine{};
    std::string dir = bench_engine_start(&engine, "settings-model");
    bench_file_write(dir + "/base/lang/en_us.json", R"({"lang_name": "English", "ui": {"settings": {"groups":
        {"general": "General", "graphics": "Graphics", "audio": "Audio", "input": "Controls"}}}})");
    bench_content_load(dir);
    graphics_config_register();
    input_init();
    static const char *const groups[6] = {"base:ui.settings.groups.general", "base:ui.settings.groups.audio",
                                          "base:ui.settings.groups.plugins", "test:groups.network",
                                          "test:groups.world", "base:ui.settings.groups.graphics"};
    for (int i = 0; i < 80; i++) {
        char key[64], subgroup[64];
        snprintf(key, sizeof key, "bench.key_%d", i);
        snprintf(subgroup, sizeof subgroup, "test:section_%d", i % 5);
        config_meta_t meta{groups[i % 6], i % 3 ? subgroup : nullptr, 0, i % 2 ? 100.0 : 0.0, 1, 0};
        if (i % 4 == 0)
            config_int_register(key, i, "An integer", &meta);
        else if (i % 4 == 1)
            config_float_register(key, i * 0.5, "A number", &meta);
        else if (i % 4 == 2)
            config_bool_register(key, true, "", &meta);
        else
            config_string_register(key, "text", "Some text", &meta);
    }
}

void _settings_bench_copy(const config_entry_view_t *entry, void *user)
{
    *(size_t *)user += entry->key[0] + (entry->value ? entry->value[0] : 0);
}

void BM_SettingsModelWhole(benchmark::State &state)
{
    _settings_bench_start();
    size_t bytes = 0;
    for (auto _ : state) {
        char *text = ui_models_settings_json_alloc();
        if (!text) {
            state.SkipWithError("no model");
            break;
        }
        bytes = strlen(text);
        mem_free(text);
    }
    state.counters["bytes"] = (double)bytes;
}
BENCHMARK(BM_SettingsModelWhole)->Unit(benchmark::kMicrosecond);

void BM_SettingsRegistryWalkReference(benchmark::State &state)
{
    _settings_bench_start();
    for (auto _ : state) {
        size_t sum = 0;
        config_iterate(_settings_bench_copy, &sum);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_SettingsRegistryWalkReference)->Unit(benchmark::kMicrosecond);

} // namespace
