// Multiblock matching: a pattern of 1,024 claimed cells matched around its
// master through a probe, as the world service does when a master is placed;
// once formed in the first rotation, and once breaking at its last cell in
// every rotation (the worst case).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "content/blocks.h"
#include "content/multiblocks.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/intern.h"

namespace {

std::vector<registry_t *> g_made;

registry_t *_set_get(const char *type_name)
{
    for (registry_t *registry : g_made) {
        if (type_name && strcmp(registry_type_name(registry), type_name) == 0)
            return registry;
    }
    return nullptr;
}

registry_t *_set_add(const char *type_name, uint32_t capacity, registry_destroy_fn_t destroy)
{
    if (registry_t *existing = _set_get(type_name))
        return existing;
    registry_t *registry = registry_create(type_name, capacity, destroy);
    if (registry)
        g_made.push_back(registry);
    return registry;
}

registries_t g_set = {_set_get, _set_add, nullptr, nullptr, nullptr, nullptr};

void _write(const std::filesystem::path &path, const std::string &text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// The content: blocks t:core and t:casing, and a 16 x 16 x 4 pattern of casing
// (1,024 claimed cells, the master among them) with the master in the middle.
struct fixture_t {
    std::filesystem::path dir;
    assets_api_t *assets = nullptr;
    uint16_t casing = 0;
    uint16_t core = 0;

    bool start()
    {
        char name[] = "/tmp/maplorn_mb_benchXXXXXX";
        if (!mkdtemp(name))
            return false;
        dir = name;
        _write(dir / "t/blocks/core.json", "{}");
        _write(dir / "t/blocks/casing.json", "{}");
        std::string layers;
        for (int y = 0; y < 4; y++) {
            layers += y ? ", [" : "[";
            for (int z = 0; z < 16; z++) {
                std::string row(16, 'c');
                if (y == 1 && z == 8)
                    row[8] = 'M';
                layers += (z ? ", \"" : "\"") + row + "\"";
            }
            layers += "]";
        }
        _write(dir / "t/multiblocks/hall.json", R"({"master": "t:core", "layers": [)" + layers +
                                                     R"(], "key": {"M": "master", "c": {"block": "t:casing", "fill": "any"}}})");
        if (!intern_init() || !events_init() || !(assets = assets_init()))
            return false;
        if (!assets_folder_load(dir.c_str()) || !block_registry_init(&g_set) || !multiblock_registry_init(&g_set))
            return false;
        events_flush();
        casing = blocks_id_get("t:casing");
        core = blocks_id_get("t:core");
        return casing && core;
    }
};

struct world_t {
    uint16_t casing;
    int32_t hole_x, hole_y, hole_z; // a cell without casing, or far away
    uint64_t probes;
};

bool _probe(void *user, int32_t x, int32_t y, int32_t z, multiblock_probe_t *probe)
{
    world_t *world = (world_t *)user;
    world->probes++;
    if (x == world->hole_x && y == world->hole_y && z == world->hole_z) {
        probe->empty = 1;
        return true;
    }
    probe->full = 1;
    probe->solid = 1;
    probe->ids[0] = world->casing;
    probe->id_count = 1;
    return true;
}

// Started once for the process; the asset folder goes as soon as it is loaded.
fixture_t *_fixture(void)
{
    static fixture_t fixture;
    static bool ok = [] {
        bool started = fixture.start();
        std::filesystem::remove_all(fixture.dir);
        return started;
    }();
    return ok ? &fixture : nullptr;
}

void run(benchmark::State &state, bool broken)
{
    fixture_t *fixture = _fixture();
    if (!fixture) {
        state.SkipWithError("fixture failed to start");
        return;
    }
    // The pattern's last cell sits at (+7, +2, +7) from the master: a hole
    // there makes rotation 0 walk every cell before it breaks; the other
    // rotations break sooner.
    world_t world = {fixture->casing, broken ? 7 : 1000, broken ? 2 : 1000, broken ? 7 : 1000, 0};
    std::vector<multiblock_cell_t> cells(1024);
    uint32_t claimed = 0;
    for (auto _ : state) {
        const char *name = nullptr;
        uint8_t rotation = 0;
        multiblock_miss_t miss;
        uint32_t n = multiblocks_match(fixture->core, 0, 0, 0, _probe, &world, &name, &rotation, cells.data(),
                                       cells.size(), &miss);
        claimed = n;
        benchmark::ClobberMemory();
    }
    // Items are probed cells, so the rate reads as cells checked per second.
    state.SetItemsProcessed((int64_t)world.probes);
    state.counters["claimed"] = claimed;
}

void BM_MultiblocksMatchFormed(benchmark::State &state) { run(state, false); }
void BM_MultiblocksMatchBrokenLastCell(benchmark::State &state) { run(state, true); }

BENCHMARK(BM_MultiblocksMatchFormed);
BENCHMARK(BM_MultiblocksMatchBrokenLastCell);

} // namespace
