// Fuzz target: the kinetic and pipe save sections as a world folder hands
// them back. The first byte picks the kind (even kinetic, odd pipes); the
// rest is the section. Loading, solving, one flow step and saving again must
// neither crash nor write past the bound they report.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "content/blocks.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "physics/machines/kinetics.h"
#include "physics/machines/pipes.h"

namespace {

// One registry stands behind every _fuzz_add call. The first call's name, capacity and destroy
// function shape it, and later calls get the same one back. It lives until the process ends, so
// block ids hold for all inputs.
registry_t *g_registry;

registry_t *_fuzz_add(const char *type_name, uint32_t capacity, registry_destroy_fn_t destroy)
{
    if (!g_registry)
        g_registry = registry_create(type_name, capacity, destroy);
    return g_registry;
}

registries_t g_set = {nullptr, _fuzz_add, nullptr, nullptr, nullptr, nullptr};

void _write(const std::string &path, const std::string &text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

// Blocks 1.. in file name order: gear, pipe, pump, shaft, source, valve, water.
void _blocks_start(void)
{
    static bool started = false;
    if (started)
        return;
    started = true;
    char pattern[] = "/tmp/maplorn-machines-fuzz-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array, not a
    // pointer to a literal.
    std::string dir = mkdtemp(pattern);
    intern_init();
    events_init();
    assets_init();
    // Adding or renaming a file here can shift the ids: _cell_read returns 7 as its liquid and
    // counts on water staying seventh.
    _write(dir + "/f/blocks/gear.json", "{\"kinetic\": {\"gear\": {\"size\": \"large\", \"teeth\": 12}}}");
    _write(dir + "/f/blocks/pipe.json",
           "{\"pipe\": {\"ports\": [\"bottom\", \"top\", \"left\", \"right\"]}, \"properties\": {\"strength\": 50}}");
    _write(dir + "/f/blocks/pump.json", "{\"pipe\": {\"ports\": [\"left\", \"right\"], \"drive\": true}}");
    _write(dir + "/f/blocks/shaft.json", "{\"kinetic\": {\"torsion\": 3}, \"properties\": {\"strength\": 10}}");
    _write(dir + "/f/blocks/source.json", "{\"kinetic\": {\"source\": true, \"side\": \"through\"}}");
    _write(dir + "/f/blocks/valve.json", "{\"pipe\": {\"ports\": [\"left\", \"right\"], \"valve\": true}}");
    _write(dir + "/f/blocks/water.json", "{\"properties\": {\"density\": 1000}}");
    assets_folder_load(dir.c_str());
    events_flush();
    block_registry_init(&g_set);
    std::filesystem::remove_all(dir);
}

bool _cell_read(void *, int32_t x, int32_t, int32_t, uint8_t, pipes_cell_t *out)
{
    *out = pipes_cell_t{};
    // The low two bits of x give four kinds of cell: 0 is 60000 without liquid, 1 is 150000
    // without, 2 is 60000 with block 7, 3 is 150000 with it. Neighbours along x thus differ by
    // 90000 in pressure, while cells that differ only in y or z match.
    out->pressure = (x & 1) ? 150000.0f : 60000.0f;
    out->temperature = 290.0f;
    out->liquid = (x & 2) ? 7 : 0;
    return true;
}
// Any amount is granted at the temperature _cell_read reports, and nothing is remembered, so a
// cell never runs dry.
bool _take(void *, int32_t, int32_t, int32_t, uint8_t, uint16_t, float *t)
{
    *t = 290.0f;
    return true;
}
bool _put(void *, int32_t, int32_t, int32_t, uint8_t, uint16_t, float) { return true; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    _blocks_start();
    if (size < 1)
        return 0;
    net_buffer_t reader = net_buffer_reader(data + 1, size - 1);
    std::vector<uint8_t> out;
    if ((data[0] & 1) == 0) {
        kinetics_store_t *store = kinetics_store_create();
        // The result is not looked at: whatever the store holds after a refused section is still
        // solved and saved.
        kinetics_deserialize(store, &reader, 21);
        kinetics_solve(store);
        // The bound is taken after solving, from the state that gets written. The buffer has
        // exactly that size, so too small a bound shows up as a failed write or an overrun of the
        // vector.
        out.resize(kinetics_serialized_bound(store));
        net_buffer_t writer = net_buffer_writer(out.data(), out.size());
        if (!kinetics_serialize(store, &writer, 21))
            abort();
        kinetics_store_destroy(store);
    } else {
        pipes_store_t *store = pipes_store_create();
        pipes_deserialize(store, &reader, 21);
        pipes_physics_t physics;
        pipes_physics_default(&physics);
        pipes_world_ops_t ops = {nullptr, _cell_read, _take, _put, _take, _put, nullptr, nullptr, nullptr, nullptr};
        pipes_tick(store, &physics, &ops, 0.2f);
        // Sized after the tick for the same reason: the step may change what the store has to
        // save.
        out.resize(pipes_serialized_bound(store));
        net_buffer_t writer = net_buffer_writer(out.data(), out.size());
        if (!pipes_serialize(store, &writer, 21))
            abort();
        pipes_spills_take(store, nullptr, nullptr);
        pipes_store_destroy(store);
    }
    return 0;
}
