// The machine pass of one dimension in the world service: the kinetic, pipe
// and electric passes of a world tick with 2,000 kinetic members, 500 pipes,
// 1,000 electric elements and about 5,000 wires, at 20 ticks per second
// (validation and heating once a second included). Goal: under 5 ms a tick.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "bench/support/bench_content.h"
#include "bench/support/bench_world.h"
#include "content/blocks.h"
#include "content/items.h"
#include "engine/assets_load.h"
#include "engine/config.h"
#include "engine/platform.h"
#include "physics/machines/electric.h"
#include "physics/machines/kinetics.h"
#include "server/world/ws_internal.h"
#include "server/world/ws_machines.h"
#include "world/chunk_cells.h"
#include "world/worlds.h"

namespace {

// Cell 130 lies in the chunk layer 128 to 191, so a column of 100 blocks ends at 229, in the layer
// above.
const int32_t Y = 130;
uint32_t g_wires = 0;

// Puts one block into the store and tells the machines about it. The caller holds the edit lock,
// as the set-up below does for its whole build.
void _place(ws_dimension_t *dim, const char *block, int32_t x, int32_t y, int32_t z)
{
    const uint16_t id = blocks_id_get(block);
    // The columns and rows cross chunk borders, so the chunk of every cell is loaded before the
    // write.
    ws_dim_chunk_load(dim, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z));
    chunk_store_block_set(dim->store, x, y, z, id);
    // Comes after the store write, so the cell already holds the new block when the machines hear
    // of it.
    ws_machine_on_change(dim, x, y, z, id, 0.0f, 1u);
}

// One world service with the machines, built on first use.
ws_dimension_t *_service_start()
{
    // The library may call a benchmark several times to settle its iteration count; the kept
    // pointer stops a second build, which would also count the wires twice.
    static ws_dimension_t *dim = nullptr;
    if (dim)
        return dim;
    static engine_t engine{};
    std::string dir = bench_engine_start(&engine, "ws-machines");
    assets_folder_load(bench_server_assets_folder("ws_machines_bench").c_str());
    // These definitions must be on disk before bench_content_load reads the folder, and the blocks
    // are placed by name only after that.
    const std::string extra = dir + "/extra/base/";
    bench_file_write(extra + "blocks/crank.json", R"({"kinetic": {"source": true}})");
    bench_file_write(extra + "blocks/shaft.json", R"({"kinetic": {}, "properties": {"strength": 1000}})");
    bench_file_write(extra + "blocks/pipe.json",
                     R"({"pipe": {"ports": ["top", "bottom", "left", "right", "front", "back"]}})");
    bench_file_write(extra + "blocks/copper.json", R"({"properties": {"density": {"solid": 8960},
        "heat_capacity": 385, "electrical_conductivity": 59600000, "melting_point": 1358}})");
    bench_file_write(extra + "blocks/source.json", R"({"electric": {"terminals": [{"name": "a", "at": [0, 0.5, 0.5]},
        {"name": "b", "at": [1, 0.5, 0.5]}], "max_wires": 16, "element": {"type": "source", "emf": 10,
        "resistance": 1}}})");
    bench_file_write(extra + "blocks/resistor.json", R"({"electric": {"terminals": [{"name": "a", "at": [0, 0.5, 0.5]},
        {"name": "b", "at": [1, 0.5, 0.5]}], "max_wires": 16, "element": {"type": "load", "resistance": 100}}})");
    bench_file_write(extra + "items/copper_wire.json",
                     R"({"material": "base:copper", "wire": {"max_span": 8, "cross_section": 0.000001}})");
    bench_content_load(dir + "/extra");
    bench_world_config(2, 1, &bench_ws_quiet_ops);
    bench_world_open(dir);
    bench_world_service_start("ws_machines_bench");
    dim = &g_service.dimensions[0];
    ws_edit_lock();
    // 20 columns of a crank and 99 shafts.
    for (int32_t c = 0; c < 20; c++) {
        // Columns stand at x = 0, 2, ... 38: the empty cell between them keeps neighbours from
        // touching, giving 20 separate shaft lines.
        _place(dim, "base:crank", 2 * c, Y, 0);
        for (int32_t i = 1; i < 100; i++)
            _place(dim, "base:shaft", 2 * c, Y + i, 0);
        // The speed argument differs by column, from 10 for the first to 29 for the last.
        kinetics_source_set(dim->kinetics, 2 * c, Y, 0, 10.0f + c, 100.0f);
    }
    // 10 runs of 50 pipes.
    for (int32_t r = 0; r < 10; r++)
        for (int32_t i = 0; i < 50; i++)
            _place(dim, "base:pipe", 60 + i, Y, 2 * r);
    // 10 rows of a source and 99 resistors; each element wired to the next
    // five of its row.
    const uint16_t wire = items_id_get("base:copper_wire");
    for (int32_t r = 0; r < 10; r++) {
        const int32_t z = 30 + 2 * r;
        for (int32_t i = 0; i < 100; i++)
            _place(dim, i == 0 ? "base:source" : "base:resistor", i, Y, z);
        // Steps of 1 to 5 give 99 + 98 + 97 + 96 + 95 = 485 wires a row from terminal 1 to
        // terminal 0. An inner element ends up with 12 wires, under its max_wires of 16.
        for (int32_t i = 0; i < 100; i++)
            for (int32_t d = 1; d <= 5 && i + d < 100; d++) {
                if (electric_wire_connect(dim->electric, i, Y, z, 1, i + d, Y, z, 0, wire, 293.0f) == 0)
                    g_wires++;
                // Neighbours also get a wire the other way, 99 a row. The forward wires alone
                // never lead back, so without these no current could flow round a loop.
                if (d <= 1 && electric_wire_connect(dim->electric, i, Y, z, 0, i + d, Y, z, 1, wire, 293.0f) == 0)
                    g_wires++;
            }
    }
    ws_edit_unlock();
    return dim;
}

void BM_MachinePassPerTick(benchmark::State &state)
{
    ws_dimension_t *dim = _service_start();
    // Static, so that time keeps rising when the library calls this function again.
    static uint64_t now = 1000000;
    ws_edit_lock();
    // 40 untimed ticks of 50 ms, two seconds in all, let the first-time work pass before
    // measuring.
    for (int i = 0; i < 40; i++, now += 50) {
        ws_kinetics_tick(dim, now);
        ws_pipes_tick(dim, now);
        ws_electric_tick(dim, 0.05f, now);
    }
    // The lock is held around the loop, so taking it is not timed. 20 iterations advance the clock
    // by one second.
    for (auto _ : state) {
        now += 50;
        ws_kinetics_tick(dim, now);
        ws_pipes_tick(dim, now);
        ws_electric_tick(dim, 0.05f, now);
    }
    ws_edit_unlock();
    state.counters["wires"] = (double)g_wires;
    state.counters["elements"] = (double)dim->electric->element_count;
}
BENCHMARK(BM_MachinePassPerTick)->Unit(benchmark::kMicrosecond);

} // namespace
