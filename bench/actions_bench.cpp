// Actions: the index rebuild that follows every asset load (2,000 actions of
// every kind, some with "*" targets), and the per-cell questions physics asks
// of it: the lock-free actions_block_any and a full actions_block_match.
#include "content/action_index.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/bench_content.h"
#include "content/blocks.h"
#include "content/crafting.h"
#include "content/items.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"

// Builds a throwaway asset folder on disk, loads it through the engine's own asset code and times
// the action index on it. Setup writes the JSON files, loads them, then fills the block, item and
// action registries through a small local registries_t, and picks 4096 block ids for the query
// loops to walk. Those ids can be looked up only once the block registry is filled. Teardown shuts
// the registries down in reverse and empties the globals, since both run anew around each
// benchmark.
#define BENCH_BLOCKS 600
#define BENCH_ITEMS 200
#define BENCH_ACTIONS 2000
#define BENCH_STAR_ACTIONS 20

// Kept in creation order so that teardown can destroy the newest first.
static std::vector<registry_t *> g_bench_registries;

static registry_t *_bench_get(const char *type)
{
    for (registry_t *r : g_bench_registries)
        if (strcmp(registry_type_name(r), type) == 0)
            return r;
    return nullptr;
}
// Asking again for a type returns the registry already made, so a type is listed once.
static registry_t *_bench_add(const char *type, uint32_t capacity, registry_destroy_fn_t destroy)
{
    if (registry_t *r = _bench_get(type))
        return r;
    registry_t *r = registry_create(type, capacity, destroy);
    if (r)
        g_bench_registries.push_back(r);
    return r;
}
static uint32_t _bench_count(void) { return (uint32_t)g_bench_registries.size(); }
static void _bench_iterate(registries_iterate_fn_t callback, void *user)
{
    for (registry_t *r : g_bench_registries)
        callback(r, user);
}
static bool _bench_serialize(net_buffer_t *) { return false; }
static registries_t g_bench_set = {_bench_get, _bench_add, _bench_count, _bench_iterate, _bench_serialize,
                                   _bench_serialize};

static std::filesystem::path g_bench_dir;
static assets_api_t *g_bench_assets;
static std::vector<uint16_t> g_bench_cells; // a chunk's worth of block ids

static void _bench_write(const std::string &rel, const std::string &text)
{
    std::filesystem::path path = g_bench_dir / rel;
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // load reads it.
    std::ofstream(path) << text;
}

// Returns the asset path and its JSON joined by a bar, which setup splits at the first one. All
// choices derive from i, so each run gets the same set: i = 90 has priority 90 % 7 = 6, block 630
// % 600 = b30 and item i90, and 90 % 10 = 0 makes it a craft action.
static std::string _bench_action(int i)
{
    static const char *const types[] = {"melting", "freezing", "burning", "growing", "wetting", "corroding"};
    std::string head = std::string(R"({"action_type": "base:a", "priority": )") + std::to_string(i % 7);
    std::string block = "base:b" + std::to_string((i * 7) % BENCH_BLOCKS);
    std::string item = "base:i" + std::to_string(i % BENCH_ITEMS);
    if (i < BENCH_STAR_ACTIONS)
        return std::string("actions/") + types[i % 6] + "/star" + std::to_string(i) + "|" + head +
               R"(, "target": {"block": "*"}, "conditions": {"environment": {"temperature": {"min": 400}}}})";
    // From 20 up, each of the first four cases gets 198 of the 1980 actions and the default gets
    // the other 1188.
    switch (i % 10) {
    case 0:
        return "actions/craft/c" + std::to_string(i) + "|" + head + R"(, "targets": [{"item": ")" + item +
               R"(", "count": 2}, {"item": "#base:tools"}]})";
    case 1:
        return "actions/mixing/m" + std::to_string(i) + "|" + head + R"(, "targets": [{"block": ")" + block +
               R"("}, {"block": "#base:group)" + std::to_string(i % 5) + R"("}]})";
    case 2:
        return "actions/using/u" + std::to_string(i) + "|" + head + R"(, "target": {"item": ")" + item + R"("}})";
    case 3:
        return "actions/burning/t" + std::to_string(i) + "|" + head + R"(, "target": {"block": "#base:group)" +
               std::to_string(i % 5) + R"("}})";
    default:
        return std::string("actions/") + types[i % 6] + "/a" + std::to_string(i) + "|" + head +
               R"(, "target": {"block": ")" + block + R"("}, "conditions": {"target": {"state": "solid"}}})";
    }
}

static void _bench_setup(const benchmark::State &)
{
    g_bench_dir = bench_temp_dir("/tmp/maplorn_actions_bench_XXXXXX");
    intern_init();
    events_init();
    logger_init((g_bench_dir / "logs").c_str(), LOG_ERROR, false, "bench");
    for (int b = 0; b < BENCH_BLOCKS; b++)
        _bench_write("base/blocks/b" + std::to_string(b) + ".json", "{}");
    for (int g = 0; g < 5; g++) {
        std::string values;
        // Steps of 25 give each group 24 blocks, and starts 0 to 4 keep the groups apart: group 1
        // holds b1, b26 and so on up to b576.
        for (int b = g; b < BENCH_BLOCKS; b += 25)
            values += std::string(values.empty() ? "" : ", ") + "\"base:b" + std::to_string(b) + "\"";
        _bench_write("base/tags/blocks/group" + std::to_string(g) + ".json", "{\"values\": [" + values + "]}");
    }
    for (int i = 0; i < BENCH_ITEMS; i++)
        _bench_write("base/items/i" + std::to_string(i) + ".json", "{}");
    _bench_write("base/tags/items/tools.json", R"({"values": ["base:i1", "base:i2", "base:i3"]})");
    for (int a = 0; a < BENCH_ACTIONS; a++) {
        std::string rule = _bench_action(a);
        size_t bar = rule.find('|');
        _bench_write("base/" + rule.substr(0, bar) + ".json", rule.substr(bar + 1));
    }
    g_bench_assets = assets_init();
    assets_folder_load(g_bench_dir.c_str());
    events_flush();
    block_registry_init(&g_bench_set);
    item_registry_init(&g_bench_set);
    action_registry_init(&g_bench_set);

    std::vector<uint16_t> live;
    for (int b = 0; b < BENCH_BLOCKS; b++)
        live.push_back(blocks_id_get(("base:b" + std::to_string(b)).c_str()));
    // A fixed seed gives the same sequence of picks on each run. The shift drops the low bits,
    // which repeat with short periods in a generator that wraps at a power of two.
    uint32_t seed = 12345;
    for (int c = 0; c < 4096; c++) {
        seed = seed * 1103515245u + 12345u;
        g_bench_cells.push_back(live[(seed >> 8) % live.size()]);
    }
}

static void _bench_teardown(const benchmark::State &)
{
    action_registry_shutdown();
    item_registry_shutdown();
    block_registry_shutdown();
    for (auto it = g_bench_registries.rbegin(); it != g_bench_registries.rend(); ++it)
        registry_destroy(*it);
    // These pointers are dead now; left here, _bench_get would hand them to the next setup.
    g_bench_registries.clear();
    assets_shutdown(g_bench_assets);
    logger_shutdown();
    events_shutdown();
    g_bench_cells.clear();
    std::filesystem::remove_all(g_bench_dir);
}

static void BM_ActionIndexRebuild(benchmark::State &state)
{
    for (auto _ : state) {
        if (!act_actions_index_lock())
            state.SkipWithError("the index is not ready");
        act_actions_index_rebuild_locked();
        act_actions_index_unlock();
    }
    state.counters["actions"] = (double)registry_count(actions_registry_get());
    state.counters["block_slots"] = (double)registry_slot_count(blocks_registry_get());
    // Counts actions, not rebuilds, so the reported rate is actions per second.
    state.SetItemsProcessed(state.iterations() * BENCH_ACTIONS);
}
BENCHMARK(BM_ActionIndexRebuild)->Setup(_bench_setup)->Teardown(_bench_teardown)->Unit(benchmark::kMillisecond);

// Lock-free: what physics asks for every awake cell.
static void BM_ActionsBlockAnyPerCell(benchmark::State &state)
{
    // Starts the threads at different cells: thread 7 begins at 917. The mask 4095 wraps i because
    // the list holds 4096 ids.
    size_t i = (size_t)state.thread_index() * 131;
    uint32_t hits = 0;
    for (auto _ : state) {
        hits += actions_block_any(ACTION_TYPE_MELTING, g_bench_cells[i & 4095]);
        i++;
    }
    // Using the sum keeps the compiler from dropping the calls.
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ActionsBlockAnyPerCell)->Setup(_bench_setup)->Teardown(_bench_teardown)->Threads(1)->Threads(8);

// The walk that follows a hit: lock, list, conditions.
static void BM_ActionsBlockMatchPerCell(benchmark::State &state)
{
    // Fields not set below stay zero. The temperature of 300 lies below the minimum of 400 that
    // the star actions ask for.
    action_ctx_t ctx = {};
    ctx.environment_known = 1;
    ctx.phase_known = 1;
    ctx.temperature = 300;
    size_t i = 0;
    for (auto _ : state) {
        const action_def_t *found = actions_block_match(ACTION_TYPE_MELTING, g_bench_cells[i & 4095], &ctx);
        benchmark::DoNotOptimize(found);
        i++;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ActionsBlockMatchPerCell)->Setup(_bench_setup)->Teardown(_bench_teardown);
