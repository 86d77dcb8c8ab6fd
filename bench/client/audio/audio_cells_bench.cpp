// The ambience's world scans: the cell scan (burning cells and sounding awake
// matter) over 100 chunks with awake cells around the camera, and the machine
// scan with its voice matching, on a real chunk store.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "audio/audio_ambience.h"
#include "audio/audio_ambience_cells.h"
#include "content/blocks_parse.h"
#include "content/statuses.h"
#include "engine/intern.h"
#include "world/chunk_layers.h"
#include "world/chunk_snapshot.h"
#include "world/chunk_store.h"

namespace {

// Two separate id spaces: WATER and MILL are block ids, BURNING and SPEED are status ids. The
// repeated 1 and 2 do not clash, because each pair has its own lookup function.
enum { WATER = 1, MILL = 2, BURNING = 1, SPEED = 2 };

// The definitions point at the key arrays and at the loop in this same object, so it must stay in
// place once it is built; a copy would still point into the original.
struct cells_world_t {
    chunk_store_t *store = nullptr;
    status_def_t burning{}, speed{};
    block_def_t water{}, mill{};
    const char *water_keys[2]{};
    const char *mill_keys[1]{};
    sound_loop_t mill_loop{};
    // The clock that the ambience sees, in milliseconds. It moves only when a benchmark advances
    // it.
    uint64_t now = 1000;
    // The middle of the chunk at the origin, so the loaded chunks lie around it.
    double camera[3] = {32.5, 32.5, 32.5};
};

cells_world_t g_cw;

// Per chunk: 2,000 awake water cells, 300 of them burning and 100 of those
// with a running mill in a stratum-free cell beside them.
void cells_world_build(void)
{
    intern_init();
    g_cw.store = chunk_store_create();
    g_cw.burning.id = intern_get("b:burning");
    g_cw.burning.has_volume = true;
    g_cw.burning.volume_sound = intern_get("fire");
    g_cw.burning.volume_scale = 127;
    g_cw.speed.id = intern_get("b:speed");
    g_cw.water_keys[0] = intern_get("b:gurgle1");
    g_cw.water_keys[1] = intern_get("b:gurgle2");
    g_cw.water.state_liquid.sound = sound_ref_t{g_cw.water_keys, 2, {}};
    g_cw.mill_keys[0] = intern_get("b:whirr");
    g_cw.mill_loop.sound = sound_ref_t{g_cw.mill_keys, 1, {}};
    g_cw.mill_loop.volume = 0.5f;
    // Ties the loop to the speed status; the build gives that status to each mill cell so that its
    // loop counts as running.
    g_cw.mill_loop.while_status = g_cw.speed.id;
    g_cw.mill.loops = sound_loops_t{&g_cw.mill_loop, 1, {}};
    std::vector<uint32_t> cells;
    // 5 x 4 x 5 chunks make the 100 that are scanned.
    for (int32_t cx = -2; cx <= 2; cx++)
        for (int32_t cy = -1; cy <= 2; cy++)
            for (int32_t cz = -2; cz <= 2; cz++) {
                chunk_t *chunk = chunk_store_put(g_cw.store, chunk_create(cx, cy, cz));
                cells.clear();
                // The factor is odd and the mask keeps 18 bits, one chunk's cell range, so the
                // 2,000 values in a chunk are all different. At the origin they start 0, 131,071,
                // 262,142, 131,069. The chunk coordinates shift the pattern, so chunks differ from
                // each other.
                for (uint32_t i = 0; i < 2000; i++)
                    cells.push_back((i * 131071u + (uint32_t)(cx * 7 + cy * 13 + cz * 17) * 977u) & 0x3ffff);
                // The bulk wake further down takes its cells in ascending order, and the same
                // order decides which cells become mills or burn.
                std::sort(cells.begin(), cells.end());
                cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
                for (size_t i = 0; i < cells.size(); i++) {
                    uint32_t c = cells[i];
                    // Every 20th cell is a mill, 100 per chunk. Every 7th burns, 286 per chunk,
                    // and where the index is a multiple of 140 the cell gets both statuses in one
                    // list.
                    bool mill = i % 20 == 0;
                    chunk_block_set(chunk, chunk_cell_x(c), chunk_cell_y(c), chunk_cell_z(c),
                                    block_word_make(mill ? MILL : WATER, 0, 0, mill ? 0 : 1, 0));
                    status_list_t list{};
                    if (i % 7 == 0)
                        status_list_set(&list, status_entry_t{BURNING, 0, 60});
                    if (mill)
                        status_list_set(&list, status_entry_t{SPEED, 0, 1});
                    if (list.count)
                        chunk_status_set(chunk, c, &list);
                }
                chunk_dynamics_wake_sorted(chunk, cells.data(), (uint32_t)cells.size(), 1);
                // Comes last, so the snapshot contains the blocks, the statuses and the awake
                // cells together.
                chunk_snapshot_publish(chunk);
            }
}

// An engine that makes no sound: starting a sound always returns handle 1 and the setters do
// nothing, so only the ambience's own work is measured. The entries are matched by position and
// must follow the field order of amb_engine_t.
const amb_engine_t cells_engine = {
    [](const char *, uint32_t, const audio_play_opts_t *) { return 1u; },
    [](const char *, uint32_t, const float *, const audio_play_opts_t *) { return 1u; },
    [](uint32_t, float) {},
    [](uint32_t, float, float) {},
    [](uint32_t) { return true; },
    [](float) {},
    [](float) {},
    [](const char *) { return -1; },
    [](float *) { return false; },
    [](uint32_t, float, float) {},
    [](uint32_t, const float *) {},
};

amb_inputs_t cells_inputs_make(void)
{
    amb_inputs_t in{};
    in.now_ms = []() { return g_cw.now; };
    in.camera_get = [](double out[3]) {
        memcpy(out, g_cw.camera, sizeof g_cw.camera);
        return true;
    };
    // The store lives for the whole run, so there is nothing to hold on to: the reference is null
    // and the release does nothing.
    in.store_acquire = [](void **ref) {
        *ref = nullptr;
        return g_cw.store;
    };
    in.store_release = [](void *) {};
    // Gives null for any id other than the two that the world contains.
    in.block_def = [](uint16_t id) -> const block_def_t * {
        return id == WATER ? &g_cw.water : id == MILL ? &g_cw.mill : nullptr;
    };
    in.status_def = [](uint16_t id) -> const status_def_t * {
        return id == BURNING ? &g_cw.burning : id == SPEED ? &g_cw.speed : nullptr;
    };
    // Returns 0 for an unknown name, which neither status uses as its id.
    in.status_find = [](const char *name) -> uint16_t { return strcmp(name, "b:speed") == 0 ? SPEED : 0; };
    return in;
}

// Global because the hooks are given its address, so it has to outlive cells_setup.
amb_inputs_t g_cells_inputs;

void cells_setup(void)
{
    // The store pointer doubles as the mark that setup is done, so whichever benchmark runs first
    // builds the world and the other reuses it.
    if (g_cw.store)
        return;
    cells_world_build();
    g_cells_inputs = cells_inputs_make();
    audio_ambience_hooks_set(&cells_engine, &g_cells_inputs);
}

void BM_CellScan100AwakeChunks(benchmark::State &state)
{
    cells_setup();
    const char *fire = intern_get("b:fire");
    // One slot per voice in each array; the scan reports through ns and nb how many it filled.
    amb_cell_source_t status[AMB_CELL_VOICES], block[AMB_CELL_VOICES];
    uint32_t ns = 0, nb = 0;
    for (auto _ : state) {
        amb_cell_sources_scan(fire, status, &ns, block, &nb);
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(block);
    }
    // Values from the last scan. A zero here would mean that the timing covers a scan that found
    // nothing to play.
    state.counters["status_found"] = ns;
    state.counters["block_found"] = nb;
}
BENCHMARK(BM_CellScan100AwakeChunks)->Unit(benchmark::kMillisecond);

// Each iteration is one period: scan, match the eight voices, retarget them.
void BM_MachineScanAndMatch(benchmark::State &state)
{
    cells_setup();
    for (auto _ : state) {
        // Moves the clock on by 250 ms, one period, so that each update is due for a new scan.
        g_cw.now += 250;
        amb_machine_loops_update(1.0f);
    }
}
BENCHMARK(BM_MachineScanAndMatch)->Unit(benchmark::kMicrosecond);

} // namespace
