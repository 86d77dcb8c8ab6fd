// Item screens: the item browser model over 5,000 items in 8 tabs and 24
// groups (goal: under 50 ms), and the item information model of an ore whose
// block 500 world-generation assets are searched for (goal: under 100 ms),
// with 200 actions to classify.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/support/bench_content.h"
#include "content/items.h"
#include "engine/platform.h"
#include "ui/ui_models_item_info.h"
#include "ui/ui_models_items.h"

namespace {

#define _BENCH_ITEMS 5000
#define _BENCH_WORLDGEN 500
#define _BENCH_ACTIONS 200

// Writes the whole content folder, loads it once and returns whether it is usable. Both benchmarks
// share the result; the early return applies only after a successful load.
bool _bench_items_ready(void)
{
    static bool ready = false;
    if (ready)
        return true;
    static engine_t engine{};
    const std::string dir = bench_engine_start(&engine, "ui-models-items");
    std::string lang = R"({"menu": {)";
    // Tab names run against their keys, tab0 being "Tab 7" and tab7 "Tab 0", so sorting by name
    // and sorting by key give different orders.
    for (int t = 0; t < 8; t++)
        lang += (t ? "," : "") + std::string("\"tab") + std::to_string(t) + "\": \"Tab " + std::to_string(7 - t) + "\"";
    lang += R"(}, "groups": {)";
    // The doubled backslash leaves a JSON escape in the file, so the group names contain a
    // non-ASCII letter after parsing.
    for (int g = 0; g < 24; g++)
        lang += (g ? "," : "") + std::string("\"g") + std::to_string(g) + "\": \"Gr\\u00fcppe " + std::to_string(g) + "\"";
    lang += R"(}, "items": {)";
    char path[256], text[512];
    for (int i = 0; i < _BENCH_ITEMS; i++) {
        snprintf(path, sizeof path, "%s/base/items/item_%04d.json", dir.c_str(), i);
        // Since 24 is a multiple of 8, each group lies within one tab: g5, g13 and g21 all belong
        // to tab5. Item 29 gets tab5, g5 and tool4.
        snprintf(text, sizeof text, R"({"menu": {"category": "base:menu.tab%d", "group": "base:groups.g%d"},
            "components": {"stack_size": 64, "tool": ["base:tool%d"]}})",
                 i % 8, i % 24, i % 5);
        bench_file_write(path, text);
        // 7919 shares no factor with 5000, so the numbers in the names are 0 to 4999 in mixed
        // order without repeats: 1 gives 2919, 2 gives 838.
        lang += (i ? "," : "") + std::string("\"item_") + std::to_string(i) + "\": \"\\u00c9l\\u00e9ment " +
                std::to_string((i * 7919) % _BENCH_ITEMS) + "\"";
    }
    lang += "}}";
    bench_file_write(dir + "/base/lang/en_us.json", lang);
    bench_file_write(dir + "/base/blocks/ore.json",
                     R"({"properties": {"density": {"solid": 5000}, "hardness": 3}, "generation": {"depth": [10, 90]}})");
    bench_file_write(dir + "/base/tags/blocks/ores.json", R"({"values": ["base:ore"]})");
    for (int i = 0; i < _BENCH_WORLDGEN; i++) {
        // A fifth name the ore, a fifth its tag, the rest other blocks; each
        // feature has a placed feature.
        const char *block = i % 5 == 0 ? "base:ore" : i % 5 == 1 ? "#base:ores" : "base:other";
        // Even numbers are features and odd ones placed features, 250 of each. The block choice
        // matters only for the even ones: 50 name the ore, 50 its tag and 150 another block. For
        // example, w_006 uses the tag and w_007 places w_006.
        const bool placed = i % 2;
        snprintf(path, sizeof path, "%s/base/world/%s/w_%03d.json", dir.c_str(), placed ? "placed_feature" : "feature",
                 i);
        if (placed)
            snprintf(text, sizeof text, R"({"feature": "base:world/feature/w_%03d", "count": 4, "height": [0, 64]})",
                     i - 1);
        else
            snprintf(text, sizeof text, R"({"block": "%s", "size": 6, "replace": ["base:stone", "base:dirt"],
                "shape": {"kind": "blob", "radius": [2, 5]}, "noise": {"scale": 0.1, "octaves": 3}})",
                     block);
        bench_file_write(path, text);
    }
    // Every fourth action takes the ore, 50 in all. Action 8 takes ore and item_0008, gives
    // item_0009 and has type t2.
    for (int i = 0; i < _BENCH_ACTIONS; i++) {
        snprintf(path, sizeof path, "%s/base/actions/craft/a_%03d.json", dir.c_str(), i);
        snprintf(text, sizeof text, R"({"targets": [{"item": "%s", "count": 2}, {"item": "base:item_%04d"}],
            "results": [{"item": "base:item_%04d"}], "action_type": "base:actions.t%d"})",
                 i % 4 == 0 ? "base:ore" : "base:item_0001", i, i + 1, i % 6);
        bench_file_write(path, text);
    }
    bench_content_load(dir);
    // The first id is the last item written, so it must follow _BENCH_ITEMS if that changes. No
    // item file is written for the ore, so the second lookup shows that its block supplied an
    // item.
    ready = items_def_get("base:item_4999") && items_def_get("base:ore");
    return ready;
}

void BM_ItemBrowserModel5000Items(benchmark::State &state)
{
    // An error set before the loop makes it run zero times, so a failed load is reported instead
    // of timed.
    if (!_bench_items_ready())
        state.SkipWithError("the content did not load");
    for (auto _ : state) {
        char *text = ui_models_items_json_alloc();
        benchmark::DoNotOptimize(text);
        mem_free(text);
    }
}
BENCHMARK(BM_ItemBrowserModel5000Items)->Unit(benchmark::kMillisecond);

void BM_ItemInfoModel500WorldgenAssets(benchmark::State &state)
{
    if (!_bench_items_ready())
        state.SkipWithError("the content did not load");
    // Each pass builds the model text afresh and frees it, so allocation and release count towards
    // the time.
    for (auto _ : state) {
        char *text = ui_models_item_info_json_alloc("base:ore");
        benchmark::DoNotOptimize(text);
        mem_free(text);
    }
}
BENCHMARK(BM_ItemInfoModel500WorldgenAssets)->Unit(benchmark::kMillisecond);

} // namespace
