// Block edit costs: edits per second by kind (layered and whole placements,
// a placement that pours half a cell of water aside, layers, pouring, taking,
// gas and clearing), one placement plan, and the worst displacement search:
// a body of water filling the whole 17 x 17 x 17 reach, so all 4,913 cells
// are queued. The reference reads the runs of the same 4,913 cells once.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/support/bench_content.h"
#include "content/blocks.h"
#include "content/registries.h"
#include "content/shapes.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/console.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/locale.h"
#include "engine/logger.h"
#include "world/block_edit.h"
#include "world/block_edit_displace.h"
#include "world/chunk_cells.h"
#include "world/chunk_store.h"
#include "world/placement.h"

namespace {

// The content the benchmarks place, loaded once for the whole run.
struct bench_content_t {
    // Its address goes to config_init, so it is a member of the static content object and lives
    // until the program exits.
    engine_t engine{};
    // Block ids; all are 0 until the lookups at the end of the constructor.
    uint16_t sand = 0, water = 0, stone = 0, lamp = 0, flue = 0, pillar = 0;

    // The steps depend on each other: the log folder exists before the logger opens it, the block
    // files are written before the folder is loaded, and the registries start before the ids are
    // asked for by name.
    bench_content_t() {
        std::string dir = bench_temp_dir("/tmp/maplorn-edit-bench-XXXXXX");
        std::filesystem::create_directories(dir + "/logs");
        intern_init();
        logger_init((dir + "/logs").c_str(), LOG_WARN, false, "bench");
        engine.events = events_init();
        engine.cmdline = cmdline_init();
        // Static, so the array outlives the constructor, whether or not the parser keeps a pointer
        // to it.
        static const char *argv[] = {"maplorn"};
        cmdline_parse(1, argv);
        config_init(&engine, nullptr);
        console_init();
        // The path sets the name: base/blocks/sand.json is later looked up as base:sand.
        bench_file_write(dir + "/base/blocks/sand.json", R"({"properties": {"density": {"solid": 1600}}})");
        bench_file_write(dir + "/base/blocks/stone.json", R"({"properties": {"density": {"solid": 2600}}})");
        bench_file_write(dir + "/base/blocks/water.json", R"({"properties": {"density": {"liquid": 1000}}})");
        bench_file_write(dir + "/base/blocks/flue_gas.json",
                         R"({"solid": false, "properties": {"density": {"gas": 1.3}}})");
        // The lamp and the pillar are modeled blocks without layers. The lamp serves the whole
        // placement and the pillar the placement plan.
        bench_file_write(dir + "/base/blocks/lamp.json", R"({"kind": "modeled", "placement": "face"})");
        bench_file_write(dir + "/base/blocks/pillar.json", R"({"kind": "modeled", "placement": "axis"})");
        assets_init();
        assets_folder_load(dir.c_str());
        // Delivers what the load queued before the registries start. The second flush does the
        // same for the registries before any id is read.
        events_flush();
        locale_init();
        registries_init();
        events_flush();
        sand = blocks_id_get("base:sand");
        water = blocks_id_get("base:water");
        stone = blocks_id_get("base:stone");
        lamp = blocks_id_get("base:lamp");
        flue = blocks_id_get("base:flue_gas");
        pillar = blocks_id_get("base:pillar");
    }
};

// Built on the first call. Each benchmark that uses it gets there before its timed loop, through
// refill, a direct call or bench_body_t, so the setup is not measured.
bench_content_t &_content() {
    static bench_content_t content;
    return content;
}

// A full cell is written with a top of 0, so 256 and above become 0: _word(water, 1, 128) passes
// 128 for half a cell, while _word(sand, 0, 256) passes 0.
uint64_t _word(uint16_t id, uint8_t phase, uint16_t top) {
    return block_word_make(id, 0, 0, phase, top >= 256 ? 0 : top);
}

// A store with the chunk at the origin; cells are laid out on even rows so
// that each edited cell has an empty cell above it.
struct bench_store_t {
    chunk_store_t *store = chunk_store_create();
    // The chunk is handed to the store and no pointer to it is kept, so the destructor only has to
    // destroy the store.
    bench_store_t() { chunk_store_put(store, chunk_create(0, 0, 0)); }
    ~bench_store_t() { chunk_store_destroy(store); }
};

// 16,384 cells, the largest count for which _cell_at stays inside one chunk: x and z reach 62, y
// reaches 60.
const int kCells = 32 * 32 * 16; // edited cells per refill

// x runs fastest, then z, then y. For n = 1,061: x = 5 * 2 = 10, z = 33 % 32 * 2 = 2, y = 1 * 4 =
// 4. The gaps between edited cells keep one edit from changing the start state of another's cell.
void _cell_at(int n, int32_t *x, int32_t *y, int32_t *z) {
    *x = n % 32 * 2;
    *z = n / 32 % 32 * 2;
    *y = n / 1024 * 4;
}

// A new kind needs a case in _edit, or it runs the clear from the default branch. It needs one in
// _prepare only if its cell must not start empty.
enum {
    K_SET_LAYERED,
    K_SET_WHOLE,
    K_SET_DISPLACING,
    K_LAYER_SET,
    K_LAYER_CLEAR,
    K_FILL_ADD,
    K_FILL_TAKE,
    K_GAS_ADD,
    K_CLEAR,
};

// The cell each kind starts from.
void _prepare(chunk_store_t *store, int kind, int32_t x, int32_t y, int32_t z) {
    bench_content_t &c = _content();
    uint64_t word = 0;
    // An earlier pass may have left gas, layers or a block above, so all three are wiped before
    // the start word is written. Otherwise the second pass would time a different edit than the
    // first.
    chunk_store_gas_set(store, x, y, z, nullptr, 0);
    chunk_store_strata_set(store, x, y, z, nullptr, 0);
    chunk_store_block_set(store, x, y + 1, z, 0);
    // Kinds without a case keep word 0 and start from an empty cell.
    switch (kind) {
    // 128 of 256 is half a cell of water, which the stone must push out before it can take the
    // cell.
    case K_SET_DISPLACING: word = _word(c.water, 1, 128); break;
    case K_LAYER_CLEAR: word = _word(c.sand, 0, 256); break;
    // Starts full at 256, so taking 64 always finds enough water.
    case K_FILL_TAKE: word = _word(c.water, 1, 256); break;
    case K_CLEAR: word = _word(c.stone, 0, 256); break;
    default: break;
    }
    chunk_store_block_set(store, x, y, z, word);
}

block_edit_result_t _edit(chunk_store_t *store, int kind, int32_t x, int32_t y, int32_t z) {
    bench_content_t &c = _content();
    // Receives the amount moved by the two fill calls. Its value is not looked at; success is
    // judged by the result alone.
    uint16_t amount = 0;
    switch (kind) {
    case K_SET_LAYERED: return block_edit_set(store, x, y, z, c.sand, 0, 0, 0, 0, false, 0, 0);
    case K_SET_WHOLE: return block_edit_set(store, x, y, z, c.lamp, 0, 3, 0, 0, false, 0, 0);
    case K_SET_DISPLACING: return block_edit_set(store, x, y, z, c.stone, 0, 0, 0, 0, false, 0, 0);
    case K_LAYER_SET: return block_edit_layer_set(store, x, y, z, 1, c.sand, 0, false, 0, 0, 0);
    case K_LAYER_CLEAR: return block_edit_layer_clear(store, x, y, z, 16, 0, 0);
    // Pours 64 of 256 units, a quarter of a cell, into an empty cell.
    case K_FILL_ADD: return block_edit_fill_add(store, x, y, z, c.water, 1, 64, &amount, 0, 0);
    case K_FILL_TAKE: return block_edit_fill_take(store, x, y, z, c.water, 0, 64, &amount, 0, 0);
    case K_GAS_ADD: return block_edit_gas_add(store, x, y, z, c.flue, 32, 0);
    default: return block_edit_clear(store, x, y, z, 0, 0);
    }
}

void BM_BlockEdit(benchmark::State &state, int kind) {
    bench_store_t s;
    int n = 0;
    // Puts all cells back to the start state of this kind and restarts the count, so every edit
    // meets a fresh cell.
    auto refill = [&]() {
        for (int i = 0; i < kCells; i++) {
            int32_t x, y, z;
            _cell_at(i, &x, &y, &z);
            _prepare(s.store, kind, x, y, z);
        }
        n = 0;
    };
    // The first fill happens before the loop and is not timed.
    refill();
    uint64_t refused = 0;
    for (auto _ : state) {
        // Each cell is edited once per fill. Pausing only here spreads the cost of stopping the
        // timer over 16,384 edits instead of adding it to each one.
        if (n == kCells) {
            state.PauseTiming();
            refill();
            state.ResumeTiming();
        }
        int32_t x, y, z;
        _cell_at(n++, &x, &y, &z);
        block_edit_result_t r = _edit(s.store, kind, x, y, z);
        // Adds 1 for every edit that was not accepted.
        refused += !r.ok;
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["edits/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    // A refusal can cost far less or far more than an edit, so a single one turns the run into an
    // error instead of a misleading rate.
    if (refused) state.SkipWithError("an edit was refused");
}
// The second argument ends up in the reported name, as in BM_BlockEdit/set_layered, and the third
// is passed as kind.
BENCHMARK_CAPTURE(BM_BlockEdit, set_layered, K_SET_LAYERED);
BENCHMARK_CAPTURE(BM_BlockEdit, set_whole, K_SET_WHOLE);
BENCHMARK_CAPTURE(BM_BlockEdit, set_into_half_water, K_SET_DISPLACING);
BENCHMARK_CAPTURE(BM_BlockEdit, layer_set, K_LAYER_SET);
BENCHMARK_CAPTURE(BM_BlockEdit, layer_clear, K_LAYER_CLEAR);
BENCHMARK_CAPTURE(BM_BlockEdit, fill_add, K_FILL_ADD);
BENCHMARK_CAPTURE(BM_BlockEdit, fill_take, K_FILL_TAKE);
BENCHMARK_CAPTURE(BM_BlockEdit, gas_add, K_GAS_ADD);
BENCHMARK_CAPTURE(BM_BlockEdit, clear, K_CLEAR);

void BM_PlacementPlan(benchmark::State &state) {
    bench_content_t &c = _content();
    bench_store_t s;
    // The cell that is aimed at: a pillar with a top of 0, that is, a full one.
    chunk_store_block_set(s.store, 10, 10, 10, block_word_make(c.pillar, 0, 0, 0, 0));
    placement_request_t r = {};
    r.at[0] = r.at[1] = r.at[2] = 10;
    r.face = 5;
    r.look[0] = -1.0f;
    // The hit lies on the x = 11 side of the cell at 10. The eye is at x = 14 and looks along
    // negative x, so the distance is about 3, well inside the reach of 11.5.
    r.hit[0] = 11.0f, r.hit[1] = 10.8f, r.hit[2] = 10.5f;
    r.eye[0] = 14.0f, r.eye[1] = 10.5f, r.eye[2] = 10.5f;
    r.reach = 11.5f;
    placement_plan_t plan;
    for (auto _ : state) {
        placement_plan(s.store, c.pillar, 0, &r, &plan);
        benchmark::DoNotOptimize(plan);
    }
    state.counters["plans/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlacementPlan);

// Water over the whole reach of the cell at 20, 20, 20.
struct bench_body_t : bench_store_t {
    // The base constructor has already put the chunk in the store, so these writes have a chunk to
    // land in.
    bench_body_t() {
        uint64_t water = _word(_content().water, 1, 256);
        // 12 to 28 is 20 plus and minus 8, which makes 17 cells per axis and 17 x 17 x 17 = 4,913
        // in all. Every one is full, so none has room for more water.
        for (int32_t y = 12; y <= 28; y++)
            for (int32_t z = 12; z <= 28; z++)
                for (int32_t x = 12; x <= 28; x++) chunk_store_block_set(store, x, y, z, water);
    }
};

void BM_DisplaceSearchWorst(benchmark::State &state) {
    bench_body_t s;
    be_liquid_plan_t plan;
    for (auto _ : state) {
        bool ok = be_liquid_way_search(s.store, 20, 20, 20, 0, 256, &plan, false);
        benchmark::DoNotOptimize(ok);
    }
    // Read after the loop, so it is the count of the last search.
    state.counters["cells"] = plan.searched;
    // Guards the meaning of the number: if the reach grows or the body no longer fills it, the run
    // fails instead of timing a shorter search.
    if (plan.searched != BE_SEARCH_CELLS) state.SkipWithError("the search did not queue the whole reach");
}
BENCHMARK(BM_DisplaceSearchWorst)->Unit(benchmark::kMicrosecond);

// The whole placement that triggers that search and is refused.
void BM_DisplaceRefusedEdit(benchmark::State &state) {
    bench_body_t s;
    for (auto _ : state) {
        // The body is built once and not refilled, so each pass relies on the refusal leaving the
        // water as it was.
        block_edit_result_t r = block_edit_set(s.store, 20, 20, 20, _content().stone, 0, 0, 0, 0, false, 0, 0);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_DisplaceRefusedEdit)->Unit(benchmark::kMicrosecond);

// Reference: one read of the runs of each of the 4,913 cells.
void BM_ReadReachRuns(benchmark::State &state) {
    bench_body_t s;
    for (auto _ : state) {
        uint32_t total = 0;
        // One buffer, large enough for the most runs a cell can have, is reused for each cell.
        // Only the run counts are summed, which keeps the reads from being dropped.
        chunk_cell_run_t runs[CHUNK_RUNS_MAX];
        for (int32_t y = 12; y <= 28; y++)
            for (int32_t z = 12; z <= 28; z++)
                for (int32_t x = 12; x <= 28; x++) total += chunk_store_cell_runs_get(s.store, x, y, z, runs);
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_ReadReachRuns)->Unit(benchmark::kMicrosecond);

} // namespace
