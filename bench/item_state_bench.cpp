// Item state: encodes and decodes per second of the stored and network byte
// forms (every stack in a save or a packet goes through them), for a plain
// state, a full one (content, two statuses with block refs) and one with a
// 256-byte payload.
#include "content/item_state.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "content/blocks.h"
#include "content/items.h"
#include "content/registries.h"
#include "content/statuses.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/files.h"
#include "engine/intern.h"
#include "engine/logger.h"

// Starts the engine modules over a temporary asset folder and fills three shared item states,
// which the encode and decode benchmarks pick by their first argument. Both register the same
// setup and teardown, so the states and the ids in them are rebuilt around each run. Setup must
// write the asset files before loading them, and look up ids only after the registries exist. The
// path below is a writable template that mkdtemp fills in.
static char g_bench_root[] = "/tmp/maplorn-item-state-bench-XXXXXX";
static assets_api_t *g_bench_assets;
static registries_t *g_bench_set;
static item_state_t g_bench_states[3];

// Creates the parent folder first, taking everything before the last slash:
// "base/items/bucket.json" needs "assets/base/items" under the root.
static void _bench_write(const std::string &rel, const char *text)
{
    std::string path = std::string(g_bench_root) + "/assets/" + rel;
    std::string dir = path.substr(0, path.rfind('/'));
    file_dir_recursive_create(dir.c_str());
    file_write(path.c_str(), text, strlen(text));
}

static void _bench_setup(const benchmark::State &)
{
    if (!mkdtemp(g_bench_root))
        abort();
    intern_init();
    events_init();
    std::string logs = std::string(g_bench_root) + "/logs";
    logger_init(logs.c_str(), LOG_WARN, false, "bench");
    _bench_write("base/blocks/water.json", "{}");
    _bench_write("base/items/bucket.json", R"({"components": {"container": {"layers": 4}}})");
    g_bench_assets = assets_init();
    std::string folder = std::string(g_bench_root) + "/assets";
    assets_folder_load(folder.c_str());
    events_flush();
    // The application's own set: the kinds this bench does not use start empty.
    g_bench_set = registries_init();

    // Entry 0 is never written, so it stays the zero-initialised plain state.
    item_state_t *full = &g_bench_states[1];
    full->temperature = 300.0f;
    full->paint = color12_parse("#a5f");
    full->content = items_id_get("base:bucket");
    full->content_units = 48;
    full->uses_left = 7;
    status_list_set(&full->statuses, {status_id_get("base:wet"), blocks_id_get("base:water"), 0.5f});
    status_list_set(&full->statuses, {status_id_get("base:cracked"), 0, 3.0f});
    // Copied before the payload is set, so entry 1 stays without one and entry 2 differs from it
    // only by the payload.
    item_state_copy(&g_bench_states[2], full);
    std::vector<uint8_t> payload(256, 0x5a);
    item_state_payload_set(&g_bench_states[2], "base:book", payload.data(), (uint32_t)payload.size());
}

static void _bench_teardown(const benchmark::State &)
{
    // The states are freed while the registries and assets still exist, and the next setup fills
    // the same array again.
    for (item_state_t &state : g_bench_states)
        item_state_free(&state);
    registries_shutdown(g_bench_set);
    assets_shutdown(g_bench_assets);
    events_shutdown();
    logger_shutdown();
    file_dir_remove(g_bench_root);
    // Puts the X's back, since mkdtemp fails on a path that does not end in them and setup can run
    // again in this process.
    strcpy(g_bench_root, "/tmp/maplorn-item-state-bench-XXXXXX");
}

// range(0): 0 plain, 1 full, 2 with payload; range(1): 1 stored, 0 network.
static void BM_ItemStateEncode(benchmark::State &state)
{
    const item_state_t *item = &g_bench_states[state.range(0)];
    uint8_t stored = (uint8_t)state.range(1);
    // Allocated once for the chosen form, outside the timing. Each iteration makes a new writer
    // over the same bytes and overwrites them from the start.
    std::vector<uint8_t> out(item_state_bound(item, stored));
    for (auto _ : state) {
        net_buffer_t buffer = net_buffer_writer(out.data(), out.size());
        item_state_write(&buffer, item, stored);
        benchmark::DoNotOptimize(buffer.position);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ItemStateEncode)
    ->ArgsProduct({{0, 1, 2}, {1, 0}})
    ->ArgNames({"state", "stored"})
    ->Setup(_bench_setup)
    ->Teardown(_bench_teardown);

static void BM_ItemStateDecode(benchmark::State &state)
{
    const item_state_t *item = &g_bench_states[state.range(0)];
    bool stored = state.range(1) != 0;
    std::vector<uint8_t> bytes(item_state_bound(item, stored));
    net_buffer_t writer = net_buffer_writer(bytes.data(), bytes.size());
    item_state_write(&writer, item, stored);
    // Cuts the buffer from its upper bound to the bytes really written, so the reader is given the
    // exact encoded length.
    bytes.resize(writer.position);
    item_state_t back = {};
    for (auto _ : state) {
        net_buffer_t buffer = net_buffer_reader(bytes.data(), bytes.size());
        // The reader has to match the form chosen for the writer above, as each form has its own
        // read function.
        bool ok = stored ? item_state_read(&buffer, &back) : item_state_read_wire(&buffer, &back);
        if (!ok)
            state.SkipWithError("decode failed");
        // Releases what the decode filled in before the next one reuses the variable, so the
        // measured time includes this free.
        item_state_free(&back);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ItemStateDecode)
    ->ArgsProduct({{0, 1, 2}, {1, 0}})
    ->ArgNames({"state", "stored"})
    ->Setup(_bench_setup)
    ->Teardown(_bench_teardown);
