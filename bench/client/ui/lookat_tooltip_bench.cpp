// The look-at tooltip's tick on a real UI Lua session and client world copy:
// one tick for a cell of 8 matters that is a kinetic, pipe and electric
// member with entity lines (goal: under 50 microseconds) against merging the
// same JSON text alone, and the cell's composition alone (goal: under 5
// microseconds).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/support/bench_content.h"
#include "client/session/client_network.h"
#include "client/world/world_mirror.h"
#include "content/blocks.h"
#include "engine/events.h"
#include "net/net_buffer.h"
#include "net/packets_cell.h"
#include "ui/screen.h"
#include "ui/ui_lookat.h"
#include "ui/ui_lua.h"
#include "ui/ui_model.h"
#include "ui/ui_tip.h"
#include "world/chunk.h"
#include "world/chunk_cells.h"
#include "world/chunk_store.h"
#include "world/dimensions.h"

namespace {

// The tick writes to the first window and the reference merge to the second, so neither benchmark
// changes the model the other works on.
const uint64_t kLookatBenchWindow = 1;
const uint64_t kLookatBenchReference = 2;
lookat_block_event_t g_lookat_bench_event;
std::string g_lookat_bench_text;

// One JSON file is written per name, and the setup below looks blocks up by these names, so a
// block used there must also be listed here.
const char *const kLookatBenchBlocks[] = {"stone", "sand", "dirt", "clay", "gravel", "water", "oil", "air", "steam"};

// The body runs once per process. The first benchmark to call it does the setup before its timed
// loop; later calls return at once and reuse the cell, event, windows and text left behind.
void _lookat_bench_start(void)
{
    static bool started = false;
    if (started)
        return;
    started = true;
    static engine_t engine{};
    const std::string dir = bench_engine_start(&engine, "lookat");
    // strcmp gives 0 on a match, so the condition holds only for names that are neither air nor
    // steam. Those get solid and liquid densities; air and steam become non-solid with a gas
    // density.
    for (const char *block : kLookatBenchBlocks)
        bench_file_write(dir + "/base/blocks/" + block + ".json",
                         strcmp(block, "air") && strcmp(block, "steam")
                             ? R"({"properties": {"density": {"solid": 1500, "liquid": 1000}}})"
                             : R"({"solid": false, "properties": {"density": {"gas": 1.2}}})");
    bench_file_write(dir + "/base/lang/en_us.json",
                     R"({"blocks": {"stone": "Stone", "sand": "Sand", "water": "Water", "air": "Air"},
                        "machine": {"mode": "Mode"}, "tooltip": {"face": {"up": "Top"}}})");
    bench_content_load(dir);
    // Ids are looked up by name, so this line and the lookups below must come after
    // bench_content_load.
    dimension_empty_set(0, blocks_id_get("base:air"));

    client_network_t *net = client_network_create();
    cl_mirror_connect_reset(net);
    client_store_ref_t *ref = client_network_store_acquire(net);
    chunk_store_put(ref->store, chunk_create(0, 0, 0));
    // A bottom run and six strata of distinct matters, and one gas: 8 entries.
    const uint16_t water = blocks_id_get("base:water");
    // The 40 here is followed by 70, 100, 130, 160, 190 and 220 in the strata, a rising series.
    // Stone, six strata and steam add up to the 8 that comp_count is checked against.
    chunk_store_block_set(ref->store, 5, 5, 5, block_word_make(blocks_id_get("base:stone"), 0, 0, 0, 40));
    const chunk_stratum_t strata[6] = {
        {blocks_id_get("base:sand"), 70, 0},  {blocks_id_get("base:dirt"), 100, 0},
        {blocks_id_get("base:clay"), 130, 0}, {blocks_id_get("base:gravel"), 160, 0},
        {water, 190, 1},                      {blocks_id_get("base:oil"), 220, 1},
    };
    chunk_store_strata_set(ref->store, 5, 5, 5, strata, 6);
    const cell_gas_species_t gas = {blocks_id_get("base:steam"), 1};
    chunk_store_gas_set(ref->store, 5, 5, 5, &gas, 1);
    // The reference is held across all the writes to the store and given back once the cell is
    // complete.
    client_store_ref_release(ref);

    packet_block_physics_response_t r{};
    r.x = r.y = r.z = 5;
    r.valid = 1;
    r.temperature = 300.0f, r.pressure = 101325.0f, r.mass = 1200.0f;
    r.latent_banked = 10.0f, r.latent_needed = 40.0f;
    // Three entries of different shape: a bare key, a key with a value, and an item with a count.
    // The tick benchmark expects exactly three entity lines, so adding an entry here means
    // changing that check too.
    snprintf(r.tooltip, sizeof r.tooltip, "%s",
             R"(["base:machine.mode", {"text": "base:machine.mode", "value": 2.5}, {"item": "base:stone", "count": 4}])");
    r.kinetic.state = 2, r.kinetic.axis = 1, r.kinetic.speed = 10.0f, r.kinetic.torque = -1500.0f;
    r.kinetic.strength = 2000000.0f, r.kinetic.load = 50.0f, r.kinetic.own_torque = 20.0f;
    r.pipe.flags = 1 | 4 | 16, r.pipe.liquid = water, r.pipe.liquid_layers = 3, r.pipe.volume = 16;
    r.pipe.temperature = 290.0f, r.pipe.end_flow = 1.5f, r.pipe.drive_flow = 0.002f;
    r.electric.flags = 1 | 2, r.electric.kind = 10, r.electric.logic_inputs = 3, r.electric.logic_outputs = 2;
    r.electric.v_dc = 12.0f, r.electric.circuit_nodes = 4, r.electric.wire_count = 2;
    r.wall.present = 1, r.wall.load = 0.4f, r.wall.difference = 1260.0f, r.wall.rating = 2500000.0f;
    // The response is written to bytes and read back through the client's packet handler, so it
    // arrives as a network packet would. The reader is limited to w.position, the bytes really
    // written, not the whole 65536-byte buffer.
    std::vector<uint8_t> bytes(1 << 16);
    net_buffer_t w = net_buffer_writer(bytes.data(), bytes.size());
    packet_block_physics_response_write(&w, &r);
    net_buffer_t reader = net_buffer_reader(bytes.data(), w.position);
    cl_block_physics_response_handle(net, &reader);

    ui_screen_push(UI_SCREEN_MAIN);
    ui_lookat_init();
    // Position 5, 5, 5 and the block word repeat the values used for the stored cell and the
    // response, so all three describe the same cell. Change them together.
    lookat_block_event_t &e = g_lookat_bench_event;
    e.x = e.y = e.z = 5;
    e.block = block_word_make(blocks_id_get("base:stone"), 0, 0, 0, 40);
    e.block_id = block_word_id(e.block);
    e.face = 1;
    e.distance = 3.0f;
    events_dispatch(events_type_register("lookat:block"), &e, sizeof e);
    events_flush();
    ui_lua_window_open(kLookatBenchWindow, "bench:ui/lookat", nullptr, nullptr);
    ui_lua_window_open(kLookatBenchReference, "bench:ui/reference", nullptr, nullptr);
    // The model is built after the event has been flushed, and its text is kept for the merge
    // reference. The std::string takes a copy, so the allocated text can be freed right away; a
    // null text is stored as an empty string.
    json_doc_t doc;
    ui_lookat_model_build(&doc);
    char *text = json_write_alloc(&doc, 0, nullptr);
    g_lookat_bench_text = text ? text : "";
    mem_free(text);
}

void BM_LookatTickBlockAllSections(benchmark::State &state)
{
    _lookat_bench_start();
    ui_lookat_source_t *source = ui_lookat_source_create(kLookatBenchWindow);
    for (auto _ : state)
        ui_lookat_source_tick(source, kLookatBenchWindow);
    // Checked after the loop because the ticks themselves fill g_tip and the window's model. A
    // setup that lost a section would otherwise report a flattering time.
    if (g_tip.comp_count != 8 || ui_lua_bind_length(kLookatBenchWindow, "$.entity_lines") != 3)
        state.SkipWithError("the cell is not the 8-matter machine cell");
    ui_lookat_source_destroy(source);
}
BENCHMARK(BM_LookatTickBlockAllSections)->Unit(benchmark::kMicrosecond);

// The reference: merging the tick's JSON text alone.
void BM_LookatMergeSameJsonAlone(benchmark::State &state)
{
    // The setup must run first even though no tick is measured, since it opens the reference
    // window and fills the text.
    _lookat_bench_start();
    for (auto _ : state)
        ui_lua_model_set_json(kLookatBenchReference, g_lookat_bench_text.c_str());
    state.counters["bytes"] = (double)g_lookat_bench_text.size();
}
BENCHMARK(BM_LookatMergeSameJsonAlone)->Unit(benchmark::kMicrosecond);

void BM_LookatComposition(benchmark::State &state)
{
    // Calls the composition step directly with the stored event, leaving out the source, the JSON
    // and the merge.
    _lookat_bench_start();
    for (auto _ : state)
        _tip_build_composition(&g_lookat_bench_event);
    if (g_tip.comp_count != 8)
        state.SkipWithError("the composition does not list 8 matters");
}
BENCHMARK(BM_LookatComposition);

} // namespace
