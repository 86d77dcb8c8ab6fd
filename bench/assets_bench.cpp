// Asset loading: a full reload of a folder of 5,000 small JSON files (walk,
// read, strict parse, store, hash, version).
#include "engine/assets.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/files.h"
#include "engine/intern.h"
#include "engine/logger.h"

// Writes the JSON files into a temporary folder, loads them once and then times repeated reloads
// of the unchanged files. Writing and the first load stay outside the timed loop, while the event
// flush after each reload counts towards it. The logger shuts down before the folder is removed,
// because its logs live there too.
static void BM_AssetsReload5000Json(benchmark::State &state)
{
    char root[] = "/tmp/maplorn-assets-bench-XXXXXX";
    if (!mkdtemp(root)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    intern_init();
    events_init();
    std::string logs = std::string(root) + "/logs";
    logger_init(logs.c_str(), LOG_WARN, false, "bench");
    std::string folder = std::string(root) + "/assets";
    for (int i = 0; i < 5000; i++) {
        std::string dir = folder + "/base/blocks/group" + std::to_string(i / 100);
        // Creates each of the 50 folders once, at its first file: i = 200 opens group2.
        if (i % 100 == 0) file_dir_recursive_create(dir.c_str());
        std::string text = "{\"name\": \"block " + std::to_string(i) +
                           "\", \"hardness\": 1.5, \"tags\": [\"a\", \"b\"], \"look\": {\"texture\": \"base:stone\", "
                           "\"color\": \"#abc\"}}";
        std::string path = dir + "/b" + std::to_string(i) + ".json";
        file_write(path.c_str(), text.data(), text.size());
    }
    assets_api_t *api = assets_init();
    assets_folder_load(folder.c_str());
    for (auto _ : state) {
        if (!assets_reload()) state.SkipWithError("reload failed");
        events_flush();
    }
    // Counts files, not reloads, so the reported rate is files per second.
    state.SetItemsProcessed(state.iterations() * 5000);
    assets_shutdown(api);
    events_shutdown();
    logger_shutdown();
    file_dir_remove(root);
}
BENCHMARK(BM_AssetsReload5000Json)->Unit(benchmark::kMillisecond);
