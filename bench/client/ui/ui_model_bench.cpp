// Window model access on a real UI Lua session: one read of $.items[2].name
// (goal: under 1 microsecond), and merging an 8 KB JSON model against the
// engine's parse of the same text alone (goal: at most 3x the parse).
#include <benchmark/benchmark.h>

#include <string>

#include "bench/support/bench_content.h"
#include "engine/json.h"
#include "ui/ui_lua.h"
#include "ui/ui_model.h"

namespace {

const uint64_t kBenchWindow = 1;

// An object of about 8 KB: rows of a list model, as a builder writes them.
std::string _model_text(void)
{
    std::string text = "{\"title\": \"Item browser\", \"page\": 3, \"busy\": false, \"items\": [";
    for (int i = 0; text.size() < 8000; i++) {
        if (i)
            text += ", ";
        text += "{\"name\": \"base:item_" + std::to_string(i) + "\", \"label\": \"Item number " +
                std::to_string(i) + "\", \"count\": " + std::to_string(i * 3) +
                ", \"selected\": false, \"tags\": [\"a\", \"b\", null]}";
    }
    return text + "]}";
}

void _session_start(void)
{
    static bool started = false;
    if (started)
        return;
    started = true;
    static engine_t engine{};
    bench_engine_start(&engine, "ui-model");
    ui_lua_window_open(kBenchWindow, "bench:ui/model", nullptr, nullptr);
    ui_lua_model_seed(kBenchWindow, _model_text().c_str());
}

void BM_ModelPathRead(benchmark::State &state)
{
    _session_start();
    char text[64];
    if (!ui_lua_bind_string(kBenchWindow, "$.items[2].name", text, sizeof text))
        state.SkipWithError("the path does not read");
    for (auto _ : state) {
        ui_lua_bind_string(kBenchWindow, "$.items[2].name", text, sizeof text);
        benchmark::DoNotOptimize(text[0]);
    }
}
BENCHMARK(BM_ModelPathRead);

void BM_ModelMerge8K(benchmark::State &state)
{
    _session_start();
    const std::string text = _model_text();
    for (auto _ : state)
        benchmark::DoNotOptimize(ui_lua_model_set_json(kBenchWindow, text.c_str()));
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}
BENCHMARK(BM_ModelMerge8K);

// The reference: the engine's parse of the same text alone.
void BM_JsonParse8K(benchmark::State &state)
{
    const std::string text = _model_text();
    for (auto _ : state) {
        json_doc_t doc;
        benchmark::DoNotOptimize(json_parse(&doc, text.c_str(), text.size(), nullptr, nullptr));
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}
BENCHMARK(BM_JsonParse8K);

} // namespace
