// Block registry costs: a full scan of 2,000 block files that yields 10,000
// template variants, the simulation flag rebuild, and the two per-cell reads
// (definition by id, simulation flags).
#include "content/blocks.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/support/bench_content.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"

namespace {

const int kMaterials = 500;
const int kTemplates = 20; // 20 x 500 = 10,000 variants
// 2,000 - 500 - 20 = 1,480 plain files, so the three groups always add up to 2,000.
const int kPlain = 2000 - kMaterials - kTemplates;

// Filled by _bench_add, and destroyed and reset by the destructor of bench_world_t.
registry_t *g_registry;

// Creates the registry on the first call and hands back the same one afterwards, whatever name or
// capacity is passed, so it can serve only one registry type.
registry_t *_bench_add(const char *type_name, uint32_t capacity, registry_destroy_fn_t destroy)
{
    if (!g_registry)
        g_registry = registry_create(type_name, capacity, destroy);
    return g_registry;
}

// Only the hook that adds a registry is set; the other entries stay null.
registries_t g_set = {nullptr, _bench_add, nullptr, nullptr, nullptr, nullptr};

// A folder of block files, tags and a started registry, shared by every benchmark.
struct bench_world_t {
    std::string dir;
    // A sibling of dir and not a folder inside it, so the log files stay out of the tree that is
    // loaded as assets.
    std::string log_dir;

    // Writes the whole tree first, then loads it, flushes the events and starts the block
    // registry. The flags are rebuilt last, since they need the scanned blocks and tags.
    bench_world_t()
    {
        dir = bench_temp_dir("/tmp/maplorn-blocks-bench-XXXXXX");
        log_dir = dir + "-logs";
        std::filesystem::create_directories(log_dir);
        intern_init();
        // Warnings only: the scan registers thousands of names at info level.
        logger_init(log_dir.c_str(), LOG_WARN, false, "bench");
        events_init();
        assets_init();

        // The tag's value list grows in the same loop that writes the material files, so the two
        // cannot drift apart.
        std::string materials = "{\"values\": [";
        for (int i = 0; i < kMaterials; i++) {
            bench_file_write(dir + "/bench/blocks/materials/m" + std::to_string(i) + ".json",
                   "{\"texture\": \"bench:m" + std::to_string(i) +
                       "\", \"properties\": {\"density\": 900, \"heat_capacity\": 1200, \"melting_point\": 600},"
                       " \"fire\": {\"burn_layers\": 2}, \"tags\": [\"bench:wood\"]}");
            // The comma goes in front of every entry but the first, giving "bench:m0","bench:m1".
            // The subfolder materials is not part of the name.
            materials += (i ? ",\"bench:m" : "\"bench:m") + std::to_string(i) + "\"";
        }
        materials += "]}";
        bench_file_write(dir + "/bench/tags/blocks/materials.json", materials);
        // Each template names the materials tag as its variants, so one file yields 500 blocks and
        // the 20 files yield 10,000.
        for (int i = 0; i < kTemplates; i++)
            bench_file_write(dir + "/bench/blocks/templates/t" + std::to_string(i) + ".json",
                   "{\"variants\": {\"materials\": \"#bench:materials\"}, \"kind\": \"modeled\","
                   " \"model\": \"bench:models/t" +
                       std::to_string(i) +
                       "\", \"placement\": \"yaw\", \"properties\": {\"density\": 5}, \"shapes\": [\"bench:s\"]}");
        for (int i = 0; i < kPlain; i++)
            bench_file_write(dir + "/bench/blocks/plain/p" + std::to_string(i) + ".json",
                   "{\"texture\": \"bench:p\", \"states\": {\"liquid\": {\"color\": \"#0af\"}},"
                   " \"properties\": {\"density\": {\"liquid\": 1000}, \"friction\": 0.2},"
                   " \"sounds\": {\"walk\": [\"bench:s1\", \"bench:s2\"]}}");
        // This tag refers to another tag, so resolving it has to expand the 500 materials.
        bench_file_write(dir + "/base/tags/blocks/can_burn.json", "{\"values\": [\"#bench:materials\"]}");
        // Names one template and one plain block directly, beside the nested tag above.
        bench_file_write(dir + "/base/tags/blocks/floodable.json", "{\"values\": [\"bench:t3\", \"bench:p7\"]}");

        assets_folder_load(dir.c_str());
        events_flush();
        block_registry_init(&g_set);
        blocks_sim_flags_rebuild();
    }

    ~bench_world_t()
    {
        // The block registry lets go before the registry object behind it is destroyed. Both
        // folders are removed last, once the logger is shut down.
        block_registry_shutdown();
        registry_destroy(g_registry);
        g_registry = nullptr;
        assets_shutdown(assets_get());
        events_shutdown();
        logger_shutdown();
        intern_shutdown();
        std::filesystem::remove_all(dir);
        std::filesystem::remove_all(log_dir);
    }
};

bench_world_t &_world()
{
    // All benchmarks share one world, so the files are written once. The destructor runs at
    // program exit.
    static bench_world_t world;
    return world;
}

// One rescan as an asset load triggers it, on the event thread.
void BM_BlocksScan2000Files(benchmark::State &state)
{
    _world();
    uint32_t finished = events_type_register("assets:load_finished");
    assets_finished_event_t payload = {};
    for (auto _ : state) {
        // The flush belongs to the timed part: dispatching only queues the event, and the scan has
        // to be finished before the iteration ends.
        events_dispatch(finished, &payload, sizeof(payload));
        events_flush();
    }
    registry_t *registry = blocks_registry_get();
    state.counters["live"] = registry ? registry_count(registry) : 0;
    // Counts files, not variants, so items per second means files scanned per second.
    state.SetItemsProcessed(state.iterations() * 2000);
}
// Real time is used because the scan runs on the event thread, whose work is missing from this
// thread's CPU time.
BENCHMARK(BM_BlocksScan2000Files)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BlocksSimFlagsRebuild(benchmark::State &state)
{
    _world();
    uint32_t finished = events_type_register("assets:load_finished");
    assets_finished_event_t payload = {};
    events_dispatch(finished, &payload, sizeof(payload));
    events_flush();
    for (auto _ : state) {
        state.PauseTiming();
        // Any scan marks the table dirty; mark it by scanning once outside the timing.
        events_dispatch(finished, &payload, sizeof(payload));
        events_flush();
        state.ResumeTiming();
        // The scan above left the table dirty, so this call has real work to do in every
        // iteration.
        blocks_sim_flags_rebuild();
    }
}
// Fixed at three, since every iteration also costs a full scan that the reported time does not
// show.
BENCHMARK(BM_BlocksSimFlagsRebuild)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BlocksDefById(benchmark::State &state)
{
    _world();
    registry_t *registry = blocks_registry_get();
    uint32_t slots = registry_slot_count(registry);
    uint32_t id = 0;
    for (auto _ : state) {
        const block_def_t *def = blocks_def_by_id((uint16_t)id);
        benchmark::DoNotOptimize(def);
        // Steps through the ids in large jumps so that neighbouring reads are far apart. With
        // 12,000 slots: 0, 7,919, then 15,838 % 12,000 = 3,838. The division is done only on
        // wrap-around, and slots must not be 0.
        id = id + 7919 < slots ? id + 7919 : (id + 7919) % slots;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlocksDefById);

void BM_BlocksSimFlags(benchmark::State &state)
{
    _world();
    // Another benchmark may have scanned and left the table dirty, so it is brought up to date
    // before timing.
    blocks_sim_flags_rebuild();
    uint32_t slots = registry_slot_count(blocks_registry_get());
    uint32_t id = 0;
    uint32_t burning = 0;
    for (auto _ : state) {
        // Sums the masked bits only to keep the reads alive; the total is not meant as a number of
        // blocks.
        burning += blocks_sim_flags((uint16_t)id) & BLOCK_SIM_CAN_BURN;
        id = id + 7919 < slots ? id + 7919 : (id + 7919) % slots;
    }
    benchmark::DoNotOptimize(burning);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlocksSimFlags);

} // namespace
