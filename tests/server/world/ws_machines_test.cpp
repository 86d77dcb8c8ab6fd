// Machines in a real world service on a real world folder: the dimension
// files of the kinetic, pipe and electric stores and the atmosphere (restart,
// damage, in-place writes never seen), the kinetic pass and its statuses, the
// electric pass with wire packets and burn-through, the field pass, block
// entities answering pipes through their faces, the plug-in world host's lock
// and residency rules, and the single-cell operations of scripts.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "content/block_entities.h"
#include "content/blocks.h"
#include "content/item_state.h"
#include "content/items.h"
#include "content/statuses.h"
#include "engine/events.h"
#include "engine/files.h"
#include "engine/intern.h"
#include "engine/plugin_context.h"
#include "net/packet_types.h"
#include "net/packets_edit.h"
#include "net/packets_player.h"
#include "net/packets_cell.h"
#include "physics/machines/electric.h"
#include "physics/machines/kinetics.h"
#include "physics/machines/pipes.h"
#include "physics/phys_field_tick.h"
#include "physics/phys_temp.h"
#include "server/program/inventory.h"
#include "server/program/players.h"
#include "server/world/ws_block_ops.h"
#include "server/world/ws_sim.h"
#include "server/world/ws_machines.h"
#include "tests/server/world/ws_fixture.h"
#include "tests/support/log_capture.h"
#include "world/chunk.h"
#include "world/chunk_cells.h"
#include "world/climate.h"

namespace {

// Runs the world service inside the test process on a temporary world and drives its machine
// passes by hand with chosen times. Tests place blocks through the fixture, which tells the
// machine stores about them, then call a pass or a service operation and look at the cell, the
// store, the events raised or the packets recorded by ws_test::net(). SetUp opens the world but
// leaves the service stopped, so a test can first put files in the dimension folder or restart the
// service on it. The passes run under the edit lock, while operations that may load a chunk are
// also tried without it.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

using ws_test::net;
using ws_test::uuid_of;

// Machine blocks and a wire item on top of the shipped assets; the overworld
// gains an atmosphere account.
const struct {
    // The path below the extra folder, laid out like the shipped assets. That folder is loaded
    // second, so its files add to the shipped ones or, as with the overworld, take their place.
    const char *rel;
    const char *text;
} k_extra[] = {
    {"base/blocks/crank.json", R"({"kinetic": {"source": true}})"},
    {"base/blocks/shaft.json", R"({"kinetic": {}, "properties": {"strength": 1000}})"},
    {"base/blocks/pipe.json", R"({"pipe": {"ports": ["top", "bottom", "left", "right", "front", "back"]}})"},
    {"base/blocks/copper.json",
     R"({"properties": {"density": {"solid": 8960}, "heat_capacity": 385, "electrical_conductivity": 59600000,
        "melting_point": 1358}})"},
    {"base/blocks/source.json", R"({"electric": {"terminals": [{"name": "a", "at": [0, 0.5, 0.5]},
        {"name": "b", "at": [1, 0.5, 0.5]}], "max_wires": 4, "element": {"type": "source", "emf": 100,
        "resistance": 0.001}}})"},
    {"base/blocks/resistor.json", R"({"electric": {"terminals": [{"name": "a", "at": [0, 0.5, 0.5]},
        {"name": "b", "at": [1, 0.5, 0.5]}], "max_wires": 4, "element": {"type": "load", "resistance": 10}}})"},
    {"base/blocks/short.json", R"({"electric": {"terminals": [{"name": "a", "at": [0, 0.5, 0.5]},
        {"name": "b", "at": [1, 0.5, 0.5]}], "max_wires": 4, "element": {"type": "load", "resistance": 0.001}}})"},
    {"base/blocks/fuse.json", R"({"electric": {"terminals": [{"name": "a", "at": [0, 0.5, 0.5]},
        {"name": "b", "at": [1, 0.5, 0.5]}], "max_wires": 4, "element": {"type": "load", "resistance": 10},
        "limits": {"max_current": 0.5, "on_exceed": "break"}}})"},
    {"base/blocks/popper.json", R"({"electric": {"terminals": [{"name": "a", "at": [0, 0.5, 0.5]},
        {"name": "b", "at": [1, 0.5, 0.5]}], "max_wires": 4, "element": {"type": "load", "resistance": 10},
        "limits": {"max_current": 0.5, "on_exceed": "pop"}}})"},
    {"base/blocks/battery.json", R"({"electric": {"terminals": [{"name": "p"}, {"name": "n"}],
        "element": {"type": "battery", "emf": 12, "emf_empty": 10, "capacity": 1, "resistance": 0.1}}})"},
    {"base/items/copper_wire.json", R"({"material": "base:copper", "wire": {"max_span": 8,
        "cross_section": 0.000001}, "components": {"stack_size": 64}})"},
    {"base/blocks/motor.json", R"({"electric": {"terminals": [{"name": "a"}, {"name": "b"}],
        "element": {"type": "machine", "k": 1, "resistance": 1}}})"},
    {"base/blocks/switch.json", R"({"electric": {"terminals": [{"name": "c"}, {"name": "s"}, {"name": "m"}],
        "element": {"type": "switch", "value": 5}}})"},
    {"base/blocks/gate.json", R"({"electric": {"terminals": [{"name": "p"}, {"name": "g"}, {"name": "x"},
        {"name": "y"}, {"name": "q"}], "element": {"type": "logic",
        "logic": {"inputs": 2, "table": "0001", "settable": true}}}})"},
    {"base/blocks/memory.json", R"({"electric": {"terminals": [{"name": "p"}, {"name": "n"},
        {"name": "addr", "bus": true}, {"name": "we"}, {"name": "clk"}, {"name": "data", "bus": true}],
        "element": {"type": "logic", "logic": {"kind": "memory", "io": ["data"], "size": 16}}}})"},
    {"base/actions/using/warm_stone.json", R"({"action_type": "x", "target": {"block": "base:stone"},
        "consume": false, "results": [{"modify": "heat", "mj": 50, "max_k": 900}]})"},
};

// With chunks 64 cells high, 200 = 3 * 64 + 8, so the machines sit in chunk layer 3 at local
// height 8.
const int32_t Y = 200; // open sky over the generated terrain

class WsMachines : public testing::Test {
protected:
    temp_dir_t dir;
    // No network object stands behind this pointer, it is the address of dir under another type.
    // Traffic goes through ws_test::k_ops, so code under test must not read through it.
    server_network_t *network = (server_network_t *)&dir;

    // Stops short of starting the service: tests call start() themselves once their files are in
    // place. The extra files and the changed overworld must be written before the folders are
    // loaded, and the registries are built only after both folders are in.
    void SetUp() override
    {
        for (const auto &f : k_extra)
            dir.write("extra/" + std::string(f.rel), f.text);
        _overworld_write();
        ASSERT_NE(assets_init(), nullptr);
        ASSERT_TRUE(assets_folder_load((std::string(MAPLORN_BASE_ASSETS_DIR)).c_str()));
        ASSERT_TRUE(assets_folder_load(dir.file("extra").c_str()));
        events_flush();
        ASSERT_NE(locale_init(), nullptr);
        ASSERT_NE(registries_init(), nullptr);
        events_flush();
        ws_test::config_int("server.chunk_threads", 2);
        ws_test::config_int("server.height_threads", 1);
        ws_test::config_int("server.chunk_evict_radius", 0);
        net().reset();
        ws_net_ops_set(&ws_test::k_ops);
        ASSERT_TRUE(worlds_init(dir.file("worlds").c_str(), true));
        ASSERT_TRUE(worlds_create("w", nullptr));
        world_entry_t **list = worlds_list();
        ASSERT_TRUE(list && list[0]);
        ASSERT_TRUE(worlds_open(list[0]));
    }
    // Also runs after tests that have already shut the service down, such as the atmosphere file
    // cases, so world_service_shutdown has to accept a second call. The worlds and registries go
    // after the service that uses them.
    void TearDown() override
    {
        world_service_shutdown();
        ws_net_ops_set(nullptr);
        worlds_shutdown();
        registries_shutdown(registries_instance_get());
        locale_shutdown(locale_instance_get());
        assets_shutdown(assets_get());
        events_flush();
    }

    // The shipped overworld with a greenhouse base of 280 decaying 10 % a
    // year and pollution decaying 50 % a year.
    void _overworld_write()
    {
        std::ifstream in(std::string(MAPLORN_BASE_ASSETS_DIR) + "/base/world/dimensions/overworld.json");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The new keys go right behind the first brace, and the inserted text ends in a comma, so
        // the shipped object must have at least one key of its own for the result to parse.
        size_t open = text.find('{');
        ASSERT_NE(open, std::string::npos);
        text.insert(open + 1, R"("pollution": {"increase": 1, "decay": 0.5},
            "greenhouse": {"base": 280, "increase": 1, "decay": 0.1},)");
        dir.write("extra/base/world/dimensions/overworld.json", text);
    }

    // Can be called again after world_service_shutdown: the world stays open in between, so a
    // second start reads back what the first run saved.
    bool start() { return world_service_init(worlds_get(), network); }
    ws_dimension_t *dim() { return &g_service.dimensions[0]; }
    std::string dim_file(const char *name) const { return dir.file(std::string("worlds/w/dimensions/overworld/") + name); }

    // Places a block in a loaded chunk as an edit would, members included.
    void place(const char *block, int32_t x, int32_t y, int32_t z)
    {
        // A null block name stands for the dimension's medium, which takes the old block away and
        // lets its machine member leave.
        uint16_t id = block ? blocks_id_get(block) : dim()->medium;
        ASSERT_NE(id, 0) << block;
        // The lock is taken here, and callers in these tests call place() with it released. Chunk
        // load, block write and machine update happen under one hold, so no pass can see the block
        // without its member.
        ws_edit_lock();
        ASSERT_NE(ws_dim_chunk_load(dim(), chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z)), nullptr);
        ASSERT_TRUE(chunk_store_block_set(dim()->store, x, y, z, id));
        ws_machine_on_change(dim(), x, y, z, id, 0.0f, 1u);
        ws_edit_unlock();
    }
    float status_of(const char *name, int32_t x, int32_t y, int32_t z)
    {
        status_entry_t entry{};
        uint16_t id = status_id_find(name);
        // NAN marks a status that is not on the cell, which a plain 0 could not tell apart from a
        // stored 0. NAN equals nothing, so absence has to be checked with std::isnan.
        if (!chunk_store_status_get(dim()->store, x, y, z, id, &entry))
            return NAN;
        return entry.value;
    }
    uint32_t wire_count()
    {
        uint32_t n = 0;
        // The callback has no captures because it is passed as a plain function pointer; the
        // counter travels through the user pointer. Each stored wire counts once, whatever its
        // number of strands.
        electric_wires_each(
            dim()->electric, nullptr, [](void *u, const electric_wire_t *) { (*(uint32_t *)u)++; }, &n);
        return n;
    }
    // A source and a resistor side by side, closed by two wires of the item.
    void circuit(const char *wire_item, int32_t x = 0, const char *load = "base:resistor")
    {
        // The source stands at x and the load at x + 2. Terminal b of the source, at x + 1, meets
        // terminal a of the load at x + 2, a span of 1; the return wire goes from x to x + 3, a
        // span of 3. Both stay below the 8 the item allows.
        place("base:source", x, Y, 0);
        place(load, x + 2, Y, 0);
        uint16_t item = items_id_get(wire_item);
        ASSERT_NE(item, 0);
        ws_edit_lock();
        ASSERT_EQ(electric_wire_connect(dim()->electric, x, Y, 0, 1, x + 2, Y, 0, 0, item, 293.0f), 0);
        ASSERT_EQ(electric_wire_connect(dim()->electric, x, Y, 0, 0, x + 2, Y, 0, 1, item, 293.0f), 0);
        ws_edit_unlock();
    }
};

// ---- dimension files ----

TEST_F(WsMachines, StoresAndAtmosphereSurviveARestartWithoutTemporaryFilesLeft)
{
    ASSERT_TRUE(start());
    place("base:crank", 0, Y, 0);
    place("base:shaft", 0, Y + 1, 0);
    place("base:pipe", 4, Y, 0);
    place("base:pipe", 5, Y, 0);
    circuit("base:copper_wire", 8);
    ws_edit_lock();
    // The source speed is set on the store and is no property of the block, so finding 60 after
    // the restart shows that it was saved.
    ASSERT_TRUE(kinetics_source_set(dim()->kinetics, 0, Y, 0, 60.0f, 100.0f));
    climate_atmosphere_t air{3.5f, 290.0f};
    climate_atmosphere_set(0, &air);
    // Seven is written straight into the dimension, with no decay pass run, to see the year itself
    // go through the file.
    dim()->atmosphere_last_year = 7;
    ws_edit_unlock();
    world_service_shutdown();

    for (const char *name : {"kinetics.dat", "pipes.dat", "electric.dat", "atmosphere.json"}) {
        EXPECT_TRUE(file_exists(dim_file(name).c_str())) << name;
        EXPECT_FALSE(file_exists((dim_file(name) + ".tmp").c_str())) << name;
    }
    // The atmosphere is kept by the climate code under the dimension index and can outlast the
    // service. Zeroing it after the shutdown makes sure that the values read below come from
    // atmosphere.json and not from memory.
    climate_atmosphere_t cleared{0.0f, 0.0f};
    climate_atmosphere_set(0, &cleared);

    ASSERT_TRUE(start());
    ws_edit_lock();
    kinetics_reading_t k;
    // The shaft is read before the crank into the same variable: its own source speed is 0, since
    // only the crank was made a source.
    EXPECT_TRUE(kinetics_read(dim()->kinetics, 0, Y + 1, 0, &k));
    EXPECT_FLOAT_EQ(k.source_speed, 0.0f) << "the shaft is no source";
    EXPECT_TRUE(kinetics_read(dim()->kinetics, 0, Y, 0, &k));
    EXPECT_FLOAT_EQ(k.source_speed, 60.0f);
    pipes_reading_t p;
    pipes_physics_t physics;
    pipes_physics_default(&physics);
    EXPECT_TRUE(pipes_read(dim()->pipes, &physics, 5, Y, 0, &p));
    EXPECT_EQ(wire_count(), 2u);
    climate_atmosphere_t back{};
    ASSERT_TRUE(climate_atmosphere_get(0, &back));
    EXPECT_FLOAT_EQ(back.pollution, 3.5f);
    EXPECT_FLOAT_EQ(back.greenhouse, 290.0f);
    EXPECT_EQ(dim()->atmosphere_last_year, 7u);
    ws_edit_unlock();
}

TEST_F(WsMachines, DamagedStoreFilesAreReportedAndKeptAside)
{
    // The service has not run yet, so the dimension folder must be made by hand before the broken
    // files can be put in it.
    ASSERT_TRUE(file_dir_recursive_create(dim_file("").c_str()));
    const struct {
        const char *name;
        const char *message;
    } cases[] = {
        {"kinetics.dat", "kinetics.dat of 'base:overworld' is stale or damaged; members re-join as their chunks load"},
        {"pipes.dat", "pipes.dat of 'base:overworld' is stale or damaged; members re-join empty as their chunks load"},
        {"electric.dat", "electric.dat of 'base:overworld' is stale or damaged; members re-join without wires"},
    };
    for (const auto &c : cases)
        dir.write(std::string("worlds/w/dimensions/overworld/") + c.name, "not a store at all");
    // Capture has to begin before start(), because the stores are loaded, and the damage reported,
    // while the service comes up.
    log_held_capture_t log;
    ASSERT_TRUE(start());
    std::string lines = log.take();
    for (const auto &c : cases) {
        std::string message = c.message;
        // The key as the definition holds it.
        const char *key = dim()->definition->key;
        message.replace(message.find("base:overworld"), strlen("base:overworld"), key);
        EXPECT_NE(lines.find(message), std::string::npos) << lines;
        size_t size = 0;
        // The damaged bytes must be found unchanged under the new name, so that a load failure
        // does not destroy what was there.
        char *aside = file_read_alloc((dim_file(c.name) + ".damaged").c_str(), &size);
        ASSERT_NE(aside, nullptr) << c.name;
        EXPECT_EQ(std::string(aside, size), "not a store at all");
        mem_free(aside);
    }
    // The shutdown saves the stores under their normal names, which is why the next start has
    // nothing to report. The check also relies on take() emptying the capture, as the lines of the
    // first start would otherwise still be in it.
    world_service_shutdown();
    // The next save writes sound files in their place.
    ASSERT_TRUE(start());
    EXPECT_EQ(log.take().find("stale or damaged"), std::string::npos);
}

TEST_F(WsMachines, AtmosphereFileValuesAreTakenOnlyWhenWellTyped)
{
    ASSERT_TRUE(file_dir_recursive_create(dim_file("").c_str()));
    // Members are judged one by one. In the second row the negative pollution falls back to 0
    // while greenhouse keeps 290, and 3.0 is no integer, so the year stays 0. A missing greenhouse
    // gives the base of 280, as does a file that is not an object or does not parse.
    const struct {
        const char *text;
        float pollution, greenhouse;
        uint64_t last_year;
    } cases[] = {
        {R"({"pollution": 2, "greenhouse": 300.5, "last_year": 9})", 2.0f, 300.5f, 9},
        {R"({"pollution": -1, "greenhouse": 290, "last_year": 3.0})", 0.0f, 290.0f, 0},
        {R"({"pollution": "x", "last_year": -1})", 0.0f, 280.0f, 0},
        {"[1, 2]", 0.0f, 280.0f, 0},
        {"{ broken", 0.0f, 280.0f, 0},
    };
    for (const auto &c : cases) {
        // Written anew for each case, while the service is stopped, since a shutdown may save its
        // own atmosphere over the file of the case before.
        dir.write("worlds/w/dimensions/overworld/atmosphere.json", c.text);
        ASSERT_TRUE(start());
        climate_atmosphere_t air{};
        ASSERT_TRUE(climate_atmosphere_get(0, &air));
        EXPECT_FLOAT_EQ(air.pollution, c.pollution) << c.text;
        EXPECT_FLOAT_EQ(air.greenhouse, c.greenhouse) << c.text;
        EXPECT_EQ(dim()->atmosphere_last_year, c.last_year) << c.text;
        world_service_shutdown();
    }
}

TEST_F(WsMachines, YearlyDecayAppliesEveryElapsedYearAndLiftsGreenhouseToItsBase)
{
    ASSERT_TRUE(start());
    // A year is 24000 * 32 = 768000 ticks. The year number is the whole part of time divided by
    // this, so half a year is still year 0 and 3 * year + 5 is year 3.
    const uint64_t year = 24000ull * 32ull;
    ws_edit_lock();
    climate_atmosphere_t air{8.0f, 270.0f};
    climate_atmosphere_set(0, &air);
    ws_atmosphere_decay(dim(), year / 2);
    ASSERT_TRUE(climate_atmosphere_get(0, &air));
    EXPECT_FLOAT_EQ(air.pollution, 8.0f) << "still year 0";
    // Three years pass in one call: pollution goes 8, 4, 2, 1. Greenhouse starts at 270, under its
    // base, and is raised to 280 instead of decaying.
    ws_atmosphere_decay(dim(), 3 * year + 5);
    ASSERT_TRUE(climate_atmosphere_get(0, &air));
    EXPECT_FLOAT_EQ(air.pollution, 1.0f) << "three years of halving";
    EXPECT_FLOAT_EQ(air.greenhouse, 280.0f) << "below the base rises to it";
    EXPECT_EQ(dim()->atmosphere_last_year, 3u);

    air = climate_atmosphere_t{1.0f, 300.0f};
    climate_atmosphere_set(0, &air);
    // One year later the part above the base shrinks by a tenth: 300 - 280 = 20 becomes 18, giving
    // 298. Pollution halves from 1 to 0.5, which shows up in the file below.
    ws_atmosphere_decay(dim(), 4 * year);
    ASSERT_TRUE(climate_atmosphere_get(0, &air));
    EXPECT_NEAR(air.greenhouse, 298.0f, 1e-3) << "the excess of 20 loses 10 %";
    // Time going back only moves the year.
    ws_atmosphere_decay(dim(), year);
    EXPECT_EQ(dim()->atmosphere_last_year, 1u);
    ws_edit_unlock();
    size_t size = 0;
    char *text = file_read_alloc(dim_file("atmosphere.json").c_str(), &size);
    ASSERT_NE(text, nullptr);
    // The decay itself wrote this file, as no save was called. It still says year 4 although the
    // dimension now holds year 1, so the step back in time did not write it.
    EXPECT_EQ(std::string(text, size),
              "{\n  \"pollution\": 0.5000,\n  \"greenhouse\": 298.0000,\n  \"last_year\": 4\n}\n");
    mem_free(text);
}

// ---- kinetic pass ----

TEST_F(WsMachines, KineticPassMirrorsSpeedIntoRotationAndClearsItWhenTheMemberGoes)
{
    ASSERT_TRUE(start());
    place("base:crank", 0, Y, 0);
    place("base:shaft", 0, Y + 1, 0);
    ws_edit_lock();
    ASSERT_TRUE(kinetics_source_set(dim()->kinetics, 0, Y, 0, 60.0f, 100.0f));
    // The shaft has no source of its own; its 60 is the crank's speed carried through the
    // connection between the two blocks.
    ws_kinetics_tick(dim(), 10000);
    EXPECT_FLOAT_EQ(status_of("base:rotation", 0, Y + 1, 0), 60.0f);

    // A change within 1 % leaves the status as it was.
    ASSERT_TRUE(kinetics_source_set(dim()->kinetics, 0, Y, 0, 60.5f, 100.0f));
    ws_kinetics_tick(dim(), 10100);
    EXPECT_FLOAT_EQ(status_of("base:rotation", 0, Y + 1, 0), 60.0f);
    ASSERT_TRUE(kinetics_source_set(dim()->kinetics, 0, Y, 0, 0.0005f, 100.0f));
    ws_kinetics_tick(dim(), 10200);
    EXPECT_TRUE(std::isnan(status_of("base:rotation", 0, Y + 1, 0))) << "below 0.001 the status goes";
    // After the status was removed, a normal speed has to bring it back, so a cleared status must
    // not block later updates.
    ASSERT_TRUE(kinetics_source_set(dim()->kinetics, 0, Y, 0, 30.0f, 100.0f));
    ws_kinetics_tick(dim(), 10300);
    EXPECT_FLOAT_EQ(status_of("base:rotation", 0, Y + 1, 0), 30.0f);
    ws_edit_unlock();

    // Replacing the shaft by the medium removes its member, and the status has to go at once: no
    // kinetic pass runs between this line and the check.
    place(nullptr, 0, Y + 1, 0);
    EXPECT_TRUE(std::isnan(status_of("base:rotation", 0, Y + 1, 0)));
}

TEST_F(WsMachines, KineticLossHeatComesOnlyWithValidationAndNotAfterALongGap)
{
    ASSERT_TRUE(start());
    place("base:crank", 0, Y, 0);
    place("base:shaft", 0, Y + 1, 0);
    ws_edit_lock();
    dim()->params.energy_efficiency = 0.5f;
    ASSERT_TRUE(kinetics_source_set(dim()->kinetics, 0, Y, 0, 60.0f, 100.0f));
    ASSERT_TRUE(kinetics_load_set(dim()->kinetics, 0, Y + 1, 0, 50.0f));
    // Adds up the heat of the crank and the shaft, so the test does not depend on which of the two
    // cells receives the loss.
    auto heat = [&] {
        float total = 0.0f;
        for (int32_t dy = 0; dy <= 1; dy++)
            total += phys_cell_delta(dim()->store, 0, Y + dy, 0);
        return total;
    };
    const struct {
        // The first pass has no earlier one to measure from and gives no heat. At 101000 a second
        // has gone by and the loss is paid out; 200 ms later it is not. The jump to 110000 is too
        // long to be charged as running time, so it only restarts the count, and 111000 warms
        // again.
        uint64_t now;
        bool warms;
    } steps[] = {{100000, false}, {101000, true}, {101200, false}, {110000, false}, {111000, true}};
    for (const auto &step : steps) {
        const float before = heat();
        ws_kinetics_tick(dim(), step.now);
        if (step.warms)
            EXPECT_GT(heat(), before) << step.now;
        else
            EXPECT_FLOAT_EQ(heat(), before) << step.now;
    }
    ws_edit_unlock();
}

TEST_F(WsMachines, KineticPassSavesOnlyWhenTheStoreChanged)
{
    ASSERT_TRUE(start());
    place("base:crank", 0, Y, 0);
    ws_edit_lock();
    // This save writes the file because placing the crank changed the store. With the file deleted
    // afterwards, the second save would recreate it if it wrote without looking at the store's
    // change mark.
    ws_machines_save(dim(), false);
    ws_edit_unlock();
    ASSERT_TRUE(file_exists(dim_file("kinetics.dat").c_str()));
    ASSERT_EQ(unlink(dim_file("kinetics.dat").c_str()), 0);
    ws_edit_lock();
    ws_machines_save(dim(), false);
    ws_edit_unlock();
    EXPECT_FALSE(file_exists(dim_file("kinetics.dat").c_str())) << "nothing changed since the last save";
}

// ---- electric pass ----

TEST_F(WsMachines, ElectricPassSendsChangedWireChunksToPlayersOfTheDimension)
{
    ASSERT_TRUE(start());
    std::vector<uint8_t> here = uuid_of(1), elsewhere = uuid_of(2);
    net().player_set(here.data(), 0, Y, 0);
    // This player shares the coordinates but is in dimension 1, so only the dimension can be the
    // reason he gets nothing.
    net().player_set(elsewhere.data(), 0, Y, 0, 0, 1);
    circuit("base:copper_wire");
    ws_edit_lock();
    ws_electric_tick(dim(), 0.05f, 20000);
    ws_edit_unlock();
    std::vector<ws_test::sent_t> sent = net().sent_of(here.data(), PACKET_WIRE_CHUNK);
    ASSERT_EQ(sent.size(), 1u);
    net_buffer_t reader = net_buffer_reader(sent[0].bytes.data(), sent[0].bytes.size());
    packet_wire_chunk_header_t header;
    ASSERT_TRUE(packet_wire_chunk_header_read(&reader, &header));
    // Both wires of the circuit lie in one chunk, so they arrive together in a single packet with
    // a count of 2.
    EXPECT_EQ(header.count, 2u);
    EXPECT_EQ(header.y, chunk_coord_of(Y));
    EXPECT_TRUE(net().sent_of(elsewhere.data(), PACKET_WIRE_CHUNK).empty());

    // A joining client gets every chunk with wires.
    world_service_wires_send(elsewhere.data(), 0);
    EXPECT_EQ(net().sent_of(elsewhere.data(), PACKET_WIRE_CHUNK).size(), 1u);
}

TEST_F(WsMachines, AWireAboveItsMeltingPointBurnsRaisesItsEventAndIsGone)
{
    ASSERT_TRUE(start());
    // About 1,400 A through wires of 1 mm²: far past what their surface sheds.
    circuit("base:copper_wire", 0, "base:short");
    std::vector<std::string> events;
    uint32_t type = events_type_register("base:wire_burnt");
    // The listener copies the payload into a string inside the callback. It keeps a pointer to the
    // local vector, so it must be removed before the test ends; TearDown flushes events once more.
    uint64_t listener = events_listen(
        type, [](event_t *e, void *u) { ((std::vector<std::string> *)u)->push_back((const char *)e->payload); },
        &events);
    ws_edit_lock();
    // With 4 m of wire at about 0.017 ohm per metre and 0.002 ohm in the blocks, 100 V drives
    // about 1,450 A. That heats the copper by roughly 500 K in a 0.05 s pass, so 293 K reaches the
    // melting point of 1358 K within a few passes. The loop ends at the first wire lost; the
    // circuit is then open and the other wire may survive.
    for (uint64_t t = 1; t <= 10 && wire_count() == 2; t++)
        ws_electric_tick(dim(), 0.05f, 30000 + t * 1000);
    ws_edit_unlock();
    // The events are looked at only after this flush, which delivers what the passes queued.
    events_flush();
    events_unlisten(listener);
    EXPECT_LT(wire_count(), 2u);
    ASSERT_FALSE(events.empty());
    EXPECT_NE(events[0].find("\"item\":\"base:copper_wire\",\"strands\":1,\"current\":"), std::string::npos)
        << events[0];
    EXPECT_EQ(events[0].find("{\"dim\":0,\"a\":["), 0u) << events[0];
}

TEST_F(WsMachines, AnElementOverItsLimitBreaksOrPopsAndRaisesItsEvent)
{
    // Both loads are 10 ohm at 100 V, so about 9.9 A flows against a limit of 0.5 A. They differ
    // in on_exceed: "break" leaves the block with a broken status, "pop" replaces it by the
    // medium.
    const struct {
        const char *block;
        const char *pop;
    } cases[] = {{"base:fuse", "false"}, {"base:popper", "true"}};
    ASSERT_TRUE(start());
    uint32_t type = events_type_register("base:electric_failed");
    std::vector<std::string> events;
    uint64_t listener = events_listen(
        type, [](event_t *e, void *u) { ((std::vector<std::string> *)u)->push_back((const char *)e->payload); },
        &events);
    int32_t x = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.block);
        events.clear();
        circuit("base:copper_wire", x, c.block);
        ws_edit_lock();
        for (uint64_t t = 0; t < 3; t++)
            ws_electric_tick(dim(), 0.05f, 40000 + x * 1000 + t * 50);
        ws_edit_unlock();
        events_flush();
        ASSERT_FALSE(events.empty());
        char expected[256];
        snprintf(expected, sizeof expected, "{\"dim\":0,\"pos\":[%d,%d,0],\"block\":\"%s\",\"cause\":\"current\",\"pop\":%s}",
                 x + 2, Y, c.block, c.pop);
        // Compared as a whole string: key order, the position of the load at x + 2 and the lack of
        // spaces are part of what listeners may rely on.
        EXPECT_EQ(events[0], expected);
        const uint16_t block = block_word_id(chunk_store_block_get(dim()->store, x + 2, Y, 0));
        if (std::string(c.pop) == "true")
            EXPECT_EQ(block, dim()->medium) << "popped without drops";
        else
            EXPECT_FLOAT_EQ(status_of("base:broken", x + 2, Y, 0), 1.0f);
        x += 10;
    }
    events_unlisten(listener);
}

// ---- pipe pass ----

TEST_F(WsMachines, ASpillPlacesWholeGasPacketsAroundThePipeAndDropsTheRemainder)
{
    ASSERT_TRUE(start());
    place("base:pipe", 0, Y, 0);
    const uint16_t vapour = blocks_id_get("base:water");
    ASSERT_NE(vapour, 0);
    pipes_contents_t contents{};
    contents.gas_count = 1;
    contents.gases[0].gas = vapour;
    // Gas leaves in whole packets of 16 units: 40 = 2 * 16 + 8, so 32 units are placed and 8 are
    // lost.
    contents.gases[0].amount = 40;
    contents.temperature = 400.0f;
    auto units = [&] {
        uint32_t total = 0;
        // The pipe's own cell, the one above and the four beside it. The cell below is left out,
        // so gas put there would make the sum fall short.
        const int32_t steps[6][3] = {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, -1}};
        for (const auto &d : steps) {
            cell_gas_t gas;
            if (!chunk_store_gas_get(dim()->store, d[0], Y + d[1], d[2], &gas))
                continue;
            for (uint32_t i = 0; i < gas.count; i++)
                if (gas.species[i].block == vapour)
                    total += gas.species[i].amount;
        }
        return total;
    };
    ws_edit_lock();
    // Taken as a starting value because the cells may already hold some of this gas; only the gain
    // is checked.
    const uint32_t before = units();
    pipes_spill_push(dim()->pipes, 0, Y, 0, &contents);
    ws_pipes_tick(dim(), 60000);
    EXPECT_EQ(units() - before, 32u) << "two packets of 16; 8 units are lost";
    ws_edit_unlock();
}

TEST_F(WsMachines, APlacedBatteryTakesItsChargeFromTheCellAndGivesItBackAsAnItem)
{
    ASSERT_TRUE(start());
    const uint16_t charge = status_id_get("base:charge");
    ASSERT_NE(charge, 0);
    const uint16_t battery = blocks_id_get("base:battery");
    ws_edit_lock();
    ASSERT_NE(ws_dim_chunk_load(dim(), 0, chunk_coord_of(Y), 0), nullptr);
    ASSERT_TRUE(chunk_store_block_set(dim()->store, 0, Y, 0, battery));
    // Charge is put on the cell before the change is announced, because ws_machine_on_change takes
    // it from there when the battery joins. Set later, it would stay on the cell as a plain
    // status.
    ASSERT_TRUE(chunk_store_status_set(dim()->store, 0, Y, 0, status_entry_t{charge, 0, 1234.0f}));
    ws_machine_on_change(dim(), 0, Y, 0, battery, 0.0f, 1u);
    EXPECT_TRUE(std::isnan(status_of("base:charge", 0, Y, 0))) << "the status leaves the cell";
    electric_reading_t reading;
    ASSERT_TRUE(electric_read(dim()->electric, 0, Y, 0, &reading));
    EXPECT_FLOAT_EQ(reading.charge, 1234.0f);

    item_state_t state{};
    // The way back: the charge held by the electric store is written as a status into the item
    // state, with the value it had when the battery was placed.
    ASSERT_TRUE(ws_electric_item_state(dim(), 0, Y, 0, &state));
    const status_entry_t *carried = status_list_find(&state.statuses, charge);
    ASSERT_NE(carried, nullptr);
    EXPECT_FLOAT_EQ(carried->value, 1234.0f);
    EXPECT_FALSE(ws_electric_item_state(dim(), 5, Y, 0, &state)) << "no member there";
    ws_edit_unlock();
}

// ---- field pass ----

TEST_F(WsMachines, FieldPassSendsABrickOnceAndRunsAtMostOnceASecond)
{
    ASSERT_TRUE(start());
    std::vector<uint8_t> player = uuid_of(3);
    net().player_set(player.data(), 0, Y, 0);
    place("base:shaft", 0, Y, 0);
    ws_edit_lock();
    // The heat is put into the brick directly, so the pass has a change to report without waiting
    // for the simulation.
    ASSERT_TRUE(phys_field_deposit_brick(dim()->store, &dim()->params, 0, Y, 0, 5.0e6f));
    ws_field_pass(dim(), 50000);
    std::vector<ws_test::sent_t> sent = net().sent_of(player.data(), PACKET_FIELD_UPDATE);
    ASSERT_EQ(sent.size(), 1u);
    // Only 500 ms after the last pass, so it must do nothing. The list of sent packets keeps
    // growing through the test, so a count still at 1 means that no second packet went out.
    ws_field_pass(dim(), 50500);
    EXPECT_EQ(net().sent_of(player.data(), PACKET_FIELD_UPDATE).size(), 1u) << "within the second";
    ws_edit_unlock();
    packet_field_update_t update;
    net_buffer_t reader = net_buffer_reader(sent[0].bytes.data(), sent[0].bytes.size());
    ASSERT_TRUE(packet_field_update_read(&reader, &update));
    EXPECT_EQ(update.y, chunk_coord_of(Y));
    // The mask has one bit per brick. Y & 63 turns 200 into the local height 8, and the brick
    // index found there selects both the bit and the entries of the air and wall arrays.
    const uint32_t brick = chunk_brick_of(0, (uint32_t)(Y & 63), 0);
    EXPECT_TRUE((update.mask >> brick) & 1u);
    EXPECT_GT(update.air[brick] + update.wall[brick], 0.0f);
}

// ---- plug-in host ----

TEST_F(WsMachines, PluginStatusSetLoadsFromItsOwnThreadButNotUnderTheLock)
{
    ASSERT_TRUE(start());
    const plugin_world_host_t *host = world_service_plugin_host();
    const uint16_t wet = status_id_find("base:rotation");
    ASSERT_NE(wet, 0);
    // 640 is 10 * 64, far from the cells the other checks use, so the chunk is not resident when
    // the test begins. The first assertion makes sure of it.
    const int32_t x = 640, y = 0, z = 640;
    ASSERT_FALSE(world_service_chunk_resident(0, x, y, z));

    EXPECT_FALSE(host->status_clear(0, x, y, z, wet)) << "clear never loads";
    ws_edit_lock();
    // Loading is refused to a caller that holds the edit lock; the same call may still work there
    // on a resident chunk.
    EXPECT_FALSE(host->status_set(0, x, y, z, status_entry_t{wet, 0, 1.0f})) << "held: resident only";
    ws_edit_unlock();

    bool set = false;
    // The same call from a thread that does not hold the lock may load the chunk. The join comes
    // before set is read, so the result is complete and the read does not race.
    std::thread other([&] { set = host->status_set(0, x, y, z, status_entry_t{wet, 0, 1.0f}); });
    other.join();
    EXPECT_TRUE(set);
    EXPECT_TRUE(world_service_chunk_resident(0, x, y, z));
    status_list_t list;
    ASSERT_TRUE(host->status_get(0, x, y, z, &list));
    ASSERT_NE(status_list_find(&list, wet), nullptr);
    EXPECT_FLOAT_EQ(status_list_find(&list, wet)->value, 1.0f);
    EXPECT_FALSE(host->status_set(0, x, y, z, status_entry_t{0, 0, 1.0f})) << "status 0 refuses";
    EXPECT_FALSE(host->status_get(7, x, y, z, &list)) << "no such dimension";
}

// ---- script operations ----

TEST_F(WsMachines, WiresListingCountsAllAndFillsOnlyTheRowsGiven)
{
    ASSERT_TRUE(start());
    place("base:resistor", 0, Y, 0);
    const uint16_t item = items_id_get("base:copper_wire");
    const int32_t a[3] = {0, Y, 0};
    // Wires 1 to 3 run from terminal 1 of the first resistor to x 2, 4 and 6. Wires 4 and 5 leave
    // terminal 0 for (4, 2) and (6, 2) in x and z. The five are split over two terminals because
    // max_wires is 4.
    for (int32_t i = 1; i <= 5; i++) {
        place("base:resistor", 2 * i, Y, 0);
        const int32_t b[3] = {2 * i - (i > 3 ? 4 : 0), Y, i > 3 ? 2 : 0};
        if (i > 3)
            place("base:resistor", b[0], Y, b[2]);
        ASSERT_EQ(world_service_wire_connect(0, a, i <= 3 ? 1 : 0, b, 0, item), 0) << i;
    }
    electric_wire_t rows[2];
    // The return value is the full number of wires at the cell, not the number of rows filled, so
    // a caller can ask first and size its array afterwards. No more than two rows may be written
    // here.
    EXPECT_EQ(world_service_wires(0, a, rows, 2), 5u);
    EXPECT_EQ(rows[0].ax == 0 || rows[0].bx == 0, true);
    // A null position lists the whole dimension, and null rows with a capacity of 0 only count.
    EXPECT_EQ(world_service_wires(0, nullptr, nullptr, 0), 5u);
    EXPECT_EQ(world_service_wires(9, nullptr, rows, 2), 0u) << "no such dimension";
}

TEST_F(WsMachines, BrokenSetKeepsTheCellStatusInStep)
{
    ASSERT_TRUE(start());
    place("base:resistor", 0, Y, 0);
    const uint16_t broken = status_id_get("base:broken");
    ASSERT_NE(broken, 0);
    // Called without the lock, unlike the status reads around it. The operation changes the
    // store's element and the cell's status together, so a reader of either one gets the same
    // answer.
    ASSERT_TRUE(world_service_electric_broken_set(0, 0, Y, 0, true));
    ws_edit_lock();
    EXPECT_TRUE(chunk_store_status_get(dim()->store, 0, Y, 0, broken, nullptr));
    ws_edit_unlock();
    ASSERT_TRUE(world_service_electric_broken_set(0, 0, Y, 0, false));
    ws_edit_lock();
    EXPECT_FALSE(chunk_store_status_get(dim()->store, 0, Y, 0, broken, nullptr));
    ws_edit_unlock();
    EXPECT_FALSE(world_service_electric_broken_set(0, 40, Y, 0, true)) << "no member there";
}

TEST_F(WsMachines, BurningSetThroughTheStatusOperationsIgnitesAndClearingItPutsItOut)
{
    ASSERT_TRUE(start());
    place("base:birch", 0, Y, 0);
    const plugin_world_host_t *host = world_service_plugin_host();
    const uint16_t burning = status_burning_id();
    ASSERT_NE(burning, 0);
    // Burning is more than a stored value: setting it through the generic status call has to take
    // the same path as world_service_block_ignite, and clearing it the path of the extinguish
    // call. The second extinguish returns false because there is no fire left.
    EXPECT_TRUE(host->status_set(0, 0, Y, 0, status_entry_t{burning, 0, 1.0f}));
    EXPECT_FALSE(std::isnan(status_of("base:burning", 0, Y, 0)));
    EXPECT_TRUE(host->status_clear(0, 0, Y, 0, burning));
    EXPECT_TRUE(std::isnan(status_of("base:burning", 0, Y, 0)));
    EXPECT_TRUE(world_service_block_ignite(0, 0, Y, 0, 0));
    EXPECT_TRUE(world_service_block_extinguish(0, 0, Y, 0));
    EXPECT_FALSE(world_service_block_extinguish(0, 0, Y, 0)) << "no longer burning";
}

// ---- single-cell operations ----

TEST_F(WsMachines, ActionFireChangesItsTargetAndRefusesWhatItCannotFire)
{
    ASSERT_TRUE(start());
    place("base:stone", 0, Y, 0);
    ws_edit_lock();
    const float before = physics_cell_temperature(dim()->store, &dim()->params, 0, Y, 0);
    ws_edit_unlock();
    const struct {
        const char *action;
        int32_t x;
        const char *item;
        bool changed;
    } cases[] = {
        {"base:actions/using/warm_stone", 0, nullptr, true},
        {"base:actions/using/warm_stone", 0, "", true},
        {"base:actions/using/warm_stone", 0, "base:no_such_item", true},
        {"base:actions/using/no_such_action", 0, nullptr, false},
        {"base:actions/using/warm_stone", 3, nullptr, false},
        {nullptr, 0, nullptr, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(world_service_action_fire(0, c.action, c.x, Y, 0, c.item, 255), c.changed)
            << (c.action ? c.action : "(null)") << " at x " << c.x << " with " << (c.item ? c.item : "(null)");
    EXPECT_FALSE(world_service_action_fire(9, "base:actions/using/warm_stone", 0, Y, 0, nullptr, 255));
    ws_edit_lock();
    // Only a rise of more than 1 K is asked for, so the check holds without fixing the exact heat
    // capacity of the stone.
    EXPECT_GT(physics_cell_temperature(dim()->store, &dim()->params, 0, Y, 0), before + 1.0f);
    ws_edit_unlock();
}

TEST_F(WsMachines, SetGasesReplacesTheRecordWakesTheCellAndTellsThePlayers)
{
    ASSERT_TRUE(start());
    std::vector<uint8_t> player = uuid_of(4);
    net().player_set(player.data(), 0, Y, 0);
    const uint16_t water = blocks_id_get("base:water");
    const cell_gas_species_t gases[2] = {{water, 48}, {blocks_id_get("base:stone"), 16}};
    // The two gases become the whole record of the cell, in the order given. The dynamics entry
    // checked below shows that the cell was also woken, without which the simulation would not
    // pick up the new gas.
    ASSERT_TRUE(world_service_block_set_gases(0, 3, Y, 3, gases, 2));
    ws_edit_lock();
    cell_gas_t gas;
    ASSERT_TRUE(chunk_store_gas_get(dim()->store, 3, Y, 3, &gas));
    ASSERT_EQ(gas.count, 2u);
    EXPECT_EQ(gas.species[0].block, water);
    EXPECT_EQ(gas.species[0].amount, 48u);
    chunk_dynamics_t dyn;
    EXPECT_TRUE(chunk_store_dynamics_get(dim()->store, 3, Y, 3, &dyn)) << "the cell is awake";
    ws_edit_unlock();
    EXPECT_FALSE(net().sent_of(player.data(), PACKET_BLOCK_UPDATE).empty());

    const cell_gas_species_t five[5] = {};
    // Rejected before the gas entries matter: a record has four places, so a count of 5 cannot
    // fit, and a null list with a count of 1 has nothing to read.
    EXPECT_FALSE(world_service_block_set_gases(0, 3, Y, 3, five, 5)) << "a cell holds four gases";
    EXPECT_FALSE(world_service_block_set_gases(0, 3, Y, 3, nullptr, 1));
    EXPECT_FALSE(world_service_block_set_gases(9, 3, Y, 3, gases, 1));
}

TEST_F(WsMachines, GasAddLoadsItsChunkUnlessTheCallerHoldsTheLock)
{
    ASSERT_TRUE(start());
    const uint16_t water = blocks_id_get("base:water");
    const int32_t x = 704, y = Y, z = 704;
    // Takes the edit lock itself, so it is called only where the test has released it. An empty
    // cell counts as 0 units.
    auto units = [&] {
        cell_gas_t gas;
        uint32_t total = 0;
        ws_edit_lock();
        if (chunk_store_gas_get(dim()->store, x, y, z, &gas))
            for (uint32_t i = 0; i < gas.count; i++)
                total += gas.species[i].block == water ? gas.species[i].amount : 0;
        ws_edit_unlock();
        return total;
    };
    ws_edit_lock();
    EXPECT_FALSE(world_service_block_gas_add(0, x, y, z, water, 32, 400.0f)) << "held: resident only";
    ws_edit_unlock();
    // The refused call must leave no trace: the chunk is still not resident, so the success that
    // follows comes from a load made by the other thread's call.
    EXPECT_FALSE(world_service_chunk_resident(0, x, y, z));
    bool added = false;
    std::thread other([&] { added = world_service_block_gas_add(0, x, y, z, water, 32, 400.0f); });
    other.join();
    EXPECT_TRUE(added);
    EXPECT_EQ(units(), 32u);
    EXPECT_FALSE(world_service_block_gas_add(0, x, y, z, 0, 32, 400.0f)) << "gas 0";
    // 65552 is 65536 + 16, so an amount cut down to 16 bits would pass as a harmless 16. The total
    // staying at 32 shows that nothing was added.
    EXPECT_FALSE(world_service_block_gas_add(0, x, y, z, water, 65552, 400.0f)) << "more than a cell's record";
    EXPECT_EQ(units(), 32u);
}

TEST_F(WsMachines, PaintRandomTickAndAmbientFollowTheirChunkRules)
{
    ASSERT_TRUE(start());
    place("base:stone", 0, Y, 0);
    EXPECT_TRUE(world_service_block_set_color(0, 0, Y, 0, 0x3abc));
    ws_edit_lock();
    // 0x3abc has bit 13 set; keeping the low 13 bits gives 0x3abc & 0x1fff = 0x1abc. The extra bit
    // must not reach the block id, which shares the word and is checked next.
    EXPECT_EQ(block_word_paint(chunk_store_block_get(dim()->store, 0, Y, 0)), 0x1abc) << "13 bits";
    EXPECT_EQ(block_word_id(chunk_store_block_get(dim()->store, 0, Y, 0)), blocks_id_get("base:stone"));
    EXPECT_FALSE(world_service_block_set_color(0, 768, Y, 768, 1)) << "held: resident only";
    ws_edit_unlock();
    EXPECT_FALSE(world_service_block_set_color(9, 0, Y, 0, 1));

    // The order matters here: the ambient temperature is read while the chunk is absent and must
    // leave it so, and only then does the random tick load the same chunk. An unknown dimension
    // reads as 0.
    const float ambient = world_service_ambient_k(0, 832, Y, 832);
    EXPECT_GT(ambient, 150.0f);
    EXPECT_LT(ambient, 350.0f);
    EXPECT_FALSE(world_service_chunk_resident(0, 832, Y, 832)) << "the ambient reading never loads";
    EXPECT_EQ(world_service_ambient_k(9, 0, Y, 0), 0.0f);

    EXPECT_TRUE(world_service_block_random_tick(0, 832, Y, 832));
    EXPECT_TRUE(world_service_chunk_resident(0, 832, Y, 832)) << "the random tick loads";
    EXPECT_FALSE(world_service_block_random_tick(9, 0, Y, 0));
}

// ---- block entities ----

// A fluid tank: hands out its units of one block, takes anything offered.
struct tank_t {
    // These fields decide what the tank offers: the block, whether it is a gas, how many units are
    // left and their temperature. Zero kelvin means that the tank gives no temperature of its own.
    uint16_t block = 0;
    uint8_t gas = 0;
    uint32_t units = 0;
    float kelvin = 0.0f;
    uint32_t puts = 0;
    // 255 is no face, so a tank that was never asked can be told from one reached through face 0.
    // Takes set it too, even when they only peek or are refused.
    uint8_t last_face = 255;
};

const block_entity_ops_t k_tank_ops = [] {
    // The table starts zeroed, so callbacks that are not assigned here stay null.
    block_entity_ops_t ops{};
    ops.create = [](const block_entity_type_t *, const json_value_t *) -> void * { return new tank_t; };
    // Tanks are released with delete, so each one put into an entity must come from new, as in
    // tank_put.
    ops.destroy = [](const block_entity_type_t *, void *instance) { delete (tank_t *)instance; };
    ops.serialize = [](const block_entity_type_t *, void *, net_buffer_t *) { return true; };
    ops.deserialize = [](const block_entity_type_t *, net_buffer_t *) -> void * { return new tank_t; };
    ops.to_json = [](const block_entity_type_t *, void *instance, json_doc_t *document, json_value_t *root) {
        root->AddMember("units", json_value_t(((tank_t *)instance)->units), document->GetAllocator());
        return true;
    };
    ops.from_json = [](const block_entity_type_t *, void *instance, const json_value_t *root, json_doc_t *) {
        double units = 0;
        // Answering false without touching the tank is how the type refuses a document; the
        // service passes this on as the result of its apply call.
        if (!json_member_number(root, "units", &units))
            return false;
        ((tank_t *)instance)->units = (uint32_t)units;
        return true;
    };
    ops.fluid_put = [](const block_entity_type_t *, void *instance, const block_entity_ctx_t *, uint8_t face,
                       uint16_t, uint8_t, float) {
        // Accepts whatever is offered and only counts it. The units stay as they are, so puts and
        // takes can be checked separately.
        tank_t *tank = (tank_t *)instance;
        tank->puts++;
        tank->last_face = face;
        return true;
    };
    ops.fluid_take = [](const block_entity_type_t *, void *instance, const block_entity_ctx_t *, uint8_t face,
                        uint16_t wanted, uint8_t peek, uint8_t *gas, float *kelvin) -> uint16_t {
        tank_t *tank = (tank_t *)instance;
        tank->last_face = face;
        // A wanted block of 0 means that the caller takes what there is; another id has to match.
        // The return value 0 means nothing was given, and then gas and kelvin are left unwritten.
        if (tank->units == 0 || (wanted != 0 && wanted != tank->block))
            return 0;
        // A peek reports the same block, state and temperature but leaves the count alone, so a
        // pipe can look at the offer without using it up.
        if (!peek)
            tank->units--;
        *gas = tank->gas;
        *kelvin = tank->kelvin;
        return tank->block;
    };
    return ops;
}();

class WsEntities : public WsMachines {
protected:
    uint16_t tank_type = 0;

    void SetUp() override
    {
        // The type is registered after the base SetUp has built the registries and before the
        // service starts. Tests of this fixture therefore do not call start() themselves.
        WsMachines::SetUp();
        tank_type = block_entity_type_register("test:tank", &k_tank_ops, nullptr);
        ASSERT_NE(tank_type, 0);
        ASSERT_TRUE(start());
    }
    // A tank at the cell with every face in the mode; a member of the
    // master's multiblock when master is given.
    tank_t *tank_put(int32_t x, int32_t y, int32_t z, uint8_t mode, uint16_t block = 0, uint8_t gas = 0,
                     uint32_t units = 0, float kelvin = 0.0f)
    {
        place("base:stone", x, y, z);
        // The entity carries this very pointer, so the test can watch the counters change through
        // it. Ownership goes with the entity; the test must not delete the tank.
        tank_t *tank = new tank_t;
        tank->block = block, tank->gas = gas, tank->units = units, tank->kelvin = kelvin;
        block_entity_t entity{};
        entity.type_id = tank_type;
        entity.type_name = intern_get("test:tank");
        // 0x555 is the bit pair 01 repeated six times, so the product puts the same two-bit mode
        // on the six faces; mode 2, for example, gives 0xAAA.
        entity.face_modes = (uint16_t)(mode * 0x555u);
        entity.payload = tank;
        ws_edit_lock();
        EXPECT_TRUE(chunk_store_block_entity_put(dim()->store, x, y, z, &entity));
        ws_edit_unlock();
        return tank;
    }
    void member_put(int32_t x, int32_t y, int32_t z, int32_t mx, int32_t my, int32_t mz)
    {
        place("base:stone", x, y, z);
        block_entity_t entity{};
        entity.type_name = intern_get("base:member");
        // A member has no payload of its own. It names its master's cell, and the fluid calls on
        // it are passed on to the entity there.
        entity.type_id = block_entity_type_index("base:member");
        entity.pattern = intern_get("test:pattern");
        entity.master_x = mx, entity.master_y = my, entity.master_z = mz;
        ws_edit_lock();
        EXPECT_TRUE(chunk_store_block_entity_put(dim()->store, x, y, z, &entity));
        ws_edit_unlock();
    }
    void opaque_put(int32_t x, int32_t y, int32_t z, const char *type)
    {
        place("base:stone", x, y, z);
        block_entity_t entity{};
        entity.type_name = intern_get(type);
        // The type id stays 0 because the name belongs to no registered type. The entity then
        // holds raw bytes with their length, taken from mem_alloc_q rather than new since no
        // type's destroy can free them.
        entity.opaque_length = 3;
        entity.payload = mem_alloc_q(3);
        memset(entity.payload, 7, 3);
        ws_edit_lock();
        EXPECT_TRUE(chunk_store_block_entity_put(dim()->store, x, y, z, &entity));
        ws_edit_unlock();
    }
};

TEST_F(WsEntities, APipeTakesAndPutsThroughAnEntityFaceByItsMode)
{
    const uint16_t water = blocks_id_get("base:water");
    pipes_world_ops_t ops;
    // The tests call the table the pipe pass works with, passing ops.user back as the pass would,
    // and hold the edit lock while they do so.
    ws_pipes_world_ops(dim(), &ops);
    const struct {
        // Modes are seen from the entity: an in face lets the pipe put, an out face lets it take,
        // and off allows neither.
        uint8_t mode;
        bool take, put, gas_put;
    } cases[] = {
        {BLOCK_ENTITY_MODE_IN, false, true, true},
        {BLOCK_ENTITY_MODE_OUT, true, false, false},
        {BLOCK_ENTITY_MODE_OFF, false, false, false},
    };
    int32_t x = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(block_entity_face_mode_name(c.mode));
        tank_t *tank = tank_put(x, Y, 0, c.mode, water, 0, 5, 350.0f);
        ws_edit_lock();
        float temperature = 0.0f;
        EXPECT_EQ(ops.layer_take(ops.user, x, Y, 0, 5, water, &temperature), c.take);
        if (c.take) {
            EXPECT_FLOAT_EQ(temperature, 350.0f);
            // One successful take removes exactly one of the five units, so the looks taken before
            // it must have been peeks.
            EXPECT_EQ(tank->units, 4u);
            EXPECT_EQ(tank->last_face, 5u) << "an unturned block's local face is the world face";
        }
        EXPECT_FALSE(ops.layer_take(ops.user, x, Y, 0, 5, blocks_id_get("base:sand"), &temperature))
            << "only the block the entity gives";
        EXPECT_FALSE(ops.gas_take(ops.user, x, Y, 0, 5, water, &temperature)) << "a liquid is no gas";
        EXPECT_EQ(ops.layer_put(ops.user, x, Y, 0, 4, water, 300.0f), c.put);
        EXPECT_EQ(ops.gas_put(ops.user, x, Y, 0, 4, water, 300.0f), c.gas_put);
        // Counts the puts that reached the tank, not just the results: a refused face must stop
        // the call before the entity sees it.
        EXPECT_EQ(tank->puts, (c.put ? 1u : 0u) + (c.gas_put ? 1u : 0u));
        ws_edit_unlock();
        x += 4;
    }
}

TEST_F(WsEntities, AnEntityShowsThePipeOnlyWhatItsOutFaceOffers)
{
    const uint16_t water = blocks_id_get("base:water");
    pipes_world_ops_t ops;
    ws_pipes_world_ops(dim(), &ops);
    tank_put(0, Y, 0, BLOCK_ENTITY_MODE_OUT, water, 0, 5, 0.0f);
    tank_put(4, Y, 0, BLOCK_ENTITY_MODE_OUT, water, 1, 5, 500.0f);
    tank_put(8, Y, 0, BLOCK_ENTITY_MODE_IN, water, 0, 5, 500.0f);
    member_put(1, Y, 0, 4, Y, 0);
    member_put(9, Y + 1, 0, 20, Y, 0); // its master carries no entity
    ws_edit_lock();
    // Read in advance as the expected value for the first tank, whose temperature of 0 makes the
    // reading fall back to its cell.
    const float own = physics_cell_temperature(dim()->store, &dim()->params, 0, Y, 0);
    pipes_cell_t cell;
    ASSERT_TRUE(ops.cell_read(ops.user, 0, Y, 0, 1, &cell));
    EXPECT_EQ(cell.liquid, water);
    EXPECT_EQ(cell.gas_count, 0u);
    EXPECT_FLOAT_EQ(cell.temperature, own) << "no temperature given: the entity cell's";
    EXPECT_GT(cell.pressure, 0.0f);

    // The same variable is used for each reading, so cell_read has to clear what it does not set;
    // liquid was water a moment ago and must now be 0.
    ASSERT_TRUE(ops.cell_read(ops.user, 4, Y, 0, 1, &cell));
    EXPECT_EQ(cell.liquid, 0u);
    ASSERT_EQ(cell.gas_count, 1u);
    EXPECT_EQ(cell.gases[0].gas, water);
    EXPECT_EQ(cell.gases[0].amount, 16u);
    EXPECT_FLOAT_EQ(cell.temperature, 500.0f);

    // The member at x 1 has its master at x 4, so it shows the gas tank there and not the liquid
    // tank next to it at x 0. The take below reaches the same tank, as its 500 K shows.
    ASSERT_TRUE(ops.cell_read(ops.user, 1, Y, 0, 1, &cell)) << "a member answers through its master";
    EXPECT_EQ(cell.gas_count, 1u);
    float taken_at = 0.0f;
    EXPECT_TRUE(ops.gas_take(ops.user, 1, Y, 0, 1, water, &taken_at));
    EXPECT_FLOAT_EQ(taken_at, 500.0f);

    ASSERT_TRUE(ops.cell_read(ops.user, 8, Y, 0, 1, &cell));
    EXPECT_EQ(cell.liquid, 0u) << "an in face offers nothing";
    EXPECT_EQ(cell.temperature, 0.0f);
    EXPECT_GT(cell.pressure, 0.0f);

    // The master position x 20 has no entity to ask. The reading then describes the stone cell
    // itself, with a real temperature, instead of failing.
    ASSERT_TRUE(ops.cell_read(ops.user, 9, Y + 1, 0, 1, &cell)) << "a member without master: the plain cell";
    EXPECT_GT(cell.temperature, 0.0f);
    ws_edit_unlock();
}

TEST_F(WsEntities, ViewAndApplyReachTheEntityTypeOrShowItOpaque)
{
    tank_t *tank = tank_put(0, Y, 0, BLOCK_ENTITY_MODE_IN, 0, 0, 3);
    opaque_put(2, Y, 0, "mod:gone");

    // The text is allocated for the caller, who frees it with mem_free. The units part comes from
    // the type's to_json, the type name from the service.
    char *view = world_service_block_entity_view_alloc(0, 0, Y, 0);
    ASSERT_NE(view, nullptr);
    EXPECT_NE(std::string(view).find("\"type\":\"test:tank\""), std::string::npos) << view;
    EXPECT_NE(std::string(view).find("\"units\":3"), std::string::npos) << view;
    mem_free(view);

    EXPECT_TRUE(world_service_block_entity_apply(0, 0, Y, 0, "{\"units\": 9}"));
    // Seen through the pointer kept from tank_put: apply changes the living entity in place rather
    // than replacing it.
    EXPECT_EQ(tank->units, 9u);
    EXPECT_FALSE(world_service_block_entity_apply(0, 0, Y, 0, "{\"other\": 1}")) << "the type refuses";
    EXPECT_FALSE(world_service_block_entity_apply(0, 0, Y, 0, "[1"));
    EXPECT_FALSE(world_service_block_entity_apply(0, 0, Y, 0, nullptr));

    view = world_service_block_entity_view_alloc(0, 2, Y, 0);
    ASSERT_NE(view, nullptr);
    // For a type that is not registered only the name and the opaque mark are shown; the stored
    // bytes do not appear.
    EXPECT_STREQ(view, "{\"type\":\"mod:gone\",\"opaque\":true}");
    mem_free(view);
    EXPECT_FALSE(world_service_block_entity_apply(0, 2, Y, 0, "{}")) << "no type to hand it to";

    EXPECT_EQ(world_service_block_entity_view_alloc(0, 4, Y, 0), nullptr) << "no entity";
    EXPECT_EQ(world_service_block_entity_view_alloc(9, 0, Y, 0), nullptr);
}

TEST_F(WsEntities, MultiblockFormSaysWhyAPlainCellIsNoMasterAndAcceptsAFormedOne)
{
    member_put(0, Y, 0, 5, Y, 0);
    tank_put(2, Y, 0, BLOCK_ENTITY_MODE_IN);
    char text[96];
    // Filled with a visible character first, so that a message left unwritten or without its end
    // shows up in the comparison.
    memset(text, 'x', sizeof text);
    EXPECT_FALSE(world_service_block_multiblock_form(0, 4, Y, 0, text, sizeof text));
    EXPECT_STREQ(text, "the cell carries no block entity (not a master block)");
    // The cell is already a member with a pattern, so the call succeeds without a master at x 5
    // being there, and the text is set to an empty string rather than left with the old reason.
    EXPECT_TRUE(world_service_block_multiblock_form(0, 0, Y, 0, text, sizeof text)) << "already formed";
    EXPECT_STREQ(text, "");
    // The reason is optional: a null buffer of size 0 must give the same refusal without a write.
    EXPECT_FALSE(world_service_block_multiblock_form(0, 4, Y, 0, nullptr, 0));
    EXPECT_FALSE(world_service_block_multiblock_form(9, 0, Y, 0, text, sizeof text));
}

// ---- electric script operations ----

TEST_F(WsMachines, ElectricSettersReachOnlyTheElementsTheyFit)
{
    ASSERT_TRUE(start());
    place("base:motor", 0, Y, 0);
    place("base:switch", 2, Y, 0);
    place("base:gate", 4, Y, 0);
    place("base:resistor", 6, Y, 0);
    const struct {
        const char *what;
        int32_t x;
        // Only the motor is a machine, the switch and the gate both take a value, and the logic
        // table fits the gate alone. The empty cell at x 8 refuses all three.
        bool machine, value, table;
    } cases[] = {
        {"motor", 0, true, false, false},
        {"switch", 2, false, true, false},
        {"gate", 4, false, true, true},
        {"resistor", 6, false, false, false},
        {"nothing", 8, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(world_service_electric_machine_set(0, c.x, Y, 0, 2.0f, 0.5f), c.machine);
        EXPECT_EQ(world_service_electric_value_set(0, c.x, Y, 0, 3.0f, 0.0f), c.value);
        EXPECT_EQ(world_service_electric_logic_table_set(0, c.x, Y, 0, 0x6), c.table);
        // The sim versions are for callers already holding the edit lock, the others are called
        // without it. Both must accept and refuse the same elements.
        ws_edit_lock();
        EXPECT_EQ(world_service_sim_electric_machine_set(0, c.x, Y, 0, 2.0f, 0.5f), c.machine);
        EXPECT_EQ(world_service_sim_electric_value_set(0, c.x, Y, 0, 3.0f, 0.0f), c.value);
        EXPECT_EQ(world_service_sim_electric_logic_table_set(0, c.x, Y, 0, 0x6), c.table);
        ws_edit_unlock();
    }
    electric_logic_info_t info{};
    ASSERT_TRUE(world_service_electric_logic_get(0, 4, Y, 0, &info));
    // Bit n of the table is the output for input number n. 0x6 is binary 0110, so inputs 01 and 10
    // give 1 and inputs 00 and 11 give 0; it replaced the table from the block's JSON.
    EXPECT_EQ(info.table, 0x6u) << "exclusive or";
    EXPECT_EQ(info.input_bits, 2u);
    EXPECT_FALSE(world_service_electric_logic_get(0, 6, Y, 0, &info)) << "no logic element";
    EXPECT_FALSE(world_service_electric_logic_get(0, 4, Y, 0, nullptr));
    EXPECT_FALSE(world_service_electric_machine_set(9, 0, Y, 0, 2.0f, 0.5f));
}

TEST_F(WsMachines, MemoryBytesAreWrittenAndReadWithinTheElementsSize)
{
    ASSERT_TRUE(start());
    place("base:memory", 0, Y, 0);
    electric_logic_info_t info{};
    ASSERT_TRUE(world_service_electric_logic_get(0, 0, Y, 0, &info));
    EXPECT_EQ(info.memory_size, 16u);
    uint8_t bytes[4] = {1, 2, 3, 4};
    // The last argument 1 writes, 0 reads. Writing four bytes from 14 in a memory of 16 reaches
    // only 14 and 15, so the call stores 1 and 2 and returns 2 instead of failing.
    EXPECT_EQ(world_service_electric_memory(0, 0, Y, 0, 14, bytes, 4, 1), 2u) << "the last two bytes";
    uint8_t back[4] = {};
    // Reads 13, 14 and 15: the untouched 0, then the 1 and 2 written before. The return value
    // tells the caller how much of the buffer is valid.
    EXPECT_EQ(world_service_electric_memory(0, 0, Y, 0, 13, back, 4, 0), 3u);
    EXPECT_EQ(back[0], 0u);
    EXPECT_EQ(back[1], 1u);
    EXPECT_EQ(back[2], 2u);
    EXPECT_EQ(world_service_electric_memory(0, 0, Y, 0, 16, back, 4, 0), 0u) << "past the end";
    EXPECT_EQ(world_service_electric_memory(0, 2, Y, 0, 0, back, 4, 0), 0u) << "no memory there";
    EXPECT_EQ(world_service_electric_memory(0, 0, Y, 0, 0, nullptr, 4, 0), 0u);
}

TEST(WsBlockOps, BulkTransitionStepsFourTicks)
{
    // The step is four ticks' share of the duration: 4 / 20 = 0.2 and 4 / 40 = 0.1. A duration of
    // 0 cannot be divided by and counts as 20.
    EXPECT_FLOAT_EQ(ws_bulk_transition_step(20), 0.2f);
    EXPECT_FLOAT_EQ(ws_bulk_transition_step(40), 0.1f);
    EXPECT_FLOAT_EQ(ws_bulk_transition_step(0), 0.2f);
}

// ---- wire tool ----

class WsWireTool : public WsMachines {
protected:
    // Filled in by players_resolve; the player table, the recorded network and the clicks all use
    // this same id.
    uint8_t uuid[16] = {0};

    void SetUp() override
    {
        // The player and the five wires in the right hand must exist before the first click, since
        // the wire tool reads and lowers the count in that slot. The two resistors stand 2 apart,
        // within the span of the wire.
        WsMachines::SetUp();
        ASSERT_TRUE(players_init(dir.file("players").c_str()));
        const uint8_t client[16] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
        ASSERT_TRUE(players_resolve(client, "Ann", uuid));
        ASSERT_TRUE(players_slot_set(uuid, "base:right_hand", "base:copper_wire", 5, nullptr));
        net().player_set(uuid, 0.5, Y + 0.5, 0.5);
        ASSERT_TRUE(start());
        place("base:resistor", 0, Y, 0);
        place("base:resistor", 2, Y, 0);
    }
    void TearDown() override
    {
        // The service is stopped before the player data it uses goes away; the base TearDown then
        // calls the shutdown a second time.
        world_service_shutdown();
        players_shutdown();
        WsMachines::TearDown();
    }
    // The key of the last notice and whether it was informational.
    std::string click(int32_t x, uint8_t terminal, double distance = 0.0, bool god = false, uint8_t cut = 0,
                      uint64_t now = 0)
    {
        packet_item_use_t use{};
        use.x = x, use.y = Y, use.z = 0;
        use.hand = 1;
        use.action = PACKET_ACTION_WIRE_TOOL;
        use.terminal = terminal;
        use.cut = cut;
        // Distance is added along x from the centre of the clicked cell, so 15.9 means exactly
        // that far from the centre, whichever terminal is clicked.
        const double position[3] = {x + 0.5 + distance, Y + 0.5, 0.5};
        ws_edit_lock();
        // A time of 0 selects the variant that uses the real clock; other values are handed in, so
        // that ageing can be tested without waiting.
        if (now)
            ws_wire_use_apply_at(0, uuid, god, &use, position, now);
        else
            ws_wire_use_apply(0, uuid, god, &use, position);
        ws_edit_unlock();
        // The recorded packets pile up over the test, so the last one is the answer to this click.
        std::vector<ws_test::sent_t> sent = net().sent_of(uuid, PACKET_USE_FAILED);
        if (sent.empty())
            return "";
        packet_use_failed_t notice;
        net_buffer_t reader = net_buffer_reader(sent.back().bytes.data(), sent.back().bytes.size());
        EXPECT_TRUE(packet_use_failed_read(&reader, &notice));
        return std::string(notice.reason) + (notice.notice ? " (notice)" : " (refused)");
    }
    packet_wire_pending_t last_pending()
    {
        // Zeroed first: with no packet sent, set is 0 as well, the same as for a cleared marker.
        packet_wire_pending_t pending{};
        std::vector<ws_test::sent_t> sent = net().sent_of(uuid, PACKET_WIRE_PENDING);
        if (!sent.empty()) {
            net_buffer_t reader = net_buffer_reader(sent.back().bytes.data(), sent.back().bytes.size());
            EXPECT_TRUE(packet_wire_pending_read(&reader, &pending));
        }
        return pending;
    }
    uint32_t hand_count()
    {
        char name[128];
        uint32_t count = 0;
        return players_slot_item_get(uuid, "base:right_hand", name, sizeof name, &count) ? count : 0;
    }
};

TEST_F(WsWireTool, TwoClicksLayAWireThenAStrandAndTakeOneItemEach)
{
    EXPECT_EQ(click(0, 1), "base:actions.wire.first (notice)");
    packet_wire_pending_t pending = last_pending();
    EXPECT_EQ(pending.set, 1u);
    EXPECT_EQ(pending.x, 0);
    EXPECT_EQ(pending.terminal, 1u);
    EXPECT_EQ(pending.item, items_id_get("base:copper_wire"));
    EXPECT_EQ(click(2, 0), "base:actions.wire.laid (notice)");
    EXPECT_EQ(last_pending().set, 0u) << "the marker is cleared";
    EXPECT_EQ(wire_count(), 1u);
    EXPECT_EQ(hand_count(), 4u);

    EXPECT_EQ(click(0, 1), "base:actions.wire.first (notice)");
    // A second wire between the same two terminals is not a new entry: it adds a strand to the
    // first, so the wire count stays 1 while the hand still loses an item.
    EXPECT_EQ(click(2, 0), "base:actions.wire.strand (notice)");
    EXPECT_EQ(wire_count(), 1u);
    EXPECT_EQ(hand_count(), 3u);

    // Cutting needs one click on an end. Terminal 1 of the first resistor lost its wire with it,
    // and terminal 0 never had one, hence the second answer.
    EXPECT_EQ(click(2, 0, 0.0, false, 1), "base:actions.wire.cut_done (notice)");
    EXPECT_EQ(click(0, 0, 0.0, false, 1), "base:actions.wire.none (notice)");
}

TEST_F(WsWireTool, ClickingTheSameTerminalTwiceCancelsThePendingEnd)
{
    EXPECT_EQ(click(0, 1), "base:actions.wire.first (notice)");
    EXPECT_EQ(click(0, 1), "base:actions.wire.cancel (notice)");
    EXPECT_EQ(last_pending().set, 0u);
    // Shows that the cancelled end is truly gone: had it been kept, this click would have laid a
    // wire.
    EXPECT_EQ(click(2, 0), "base:actions.wire.first (notice)") << "a new wire starts";
    EXPECT_EQ(wire_count(), 0u);
}

TEST_F(WsWireTool, RefusalsForReachTerminalAndHeldItem)
{
    EXPECT_EQ(click(0, 1, 15.9), "base:actions.wire.first (notice)");
    // Refused at 16.1 from the cell's centre, just past the reach of 16. The refusal leaves the
    // first end pending, which is why the next click on the other resistor completes a wire.
    EXPECT_EQ(click(0, 1, 16.1), "base:actions.fail.too_far (refused)");
    EXPECT_EQ(click(2, 0, 16.1, true), "base:actions.wire.laid (notice)") << "god mode reaches";
    EXPECT_EQ(hand_count(), 5u) << "god mode keeps the item";
    // The resistor has terminals 0 and 1, so index 2 is the first one that does not exist.
    EXPECT_EQ(click(0, 2), "base:actions.wire.no_terminal (refused)");
    place("base:resistor", 20, Y, 0);
    EXPECT_EQ(click(0, 1), "base:actions.wire.first (notice)");
    // From terminal b at x 1 to terminal a at x 20 is a span of 19. The wire is refused but the
    // first end stays, so the player can pick a nearer one.
    EXPECT_EQ(click(20, 0), "base:actions.wire.too_long (refused)") << "beyond the wire's span of 8";
    EXPECT_EQ(click(2, 1), "base:actions.wire.laid (notice)") << "the pending end was kept";
    ASSERT_TRUE(players_slot_set(uuid, "base:right_hand", nullptr, 0, nullptr));
    EXPECT_EQ(click(0, 1), "base:actions.wire.not_wire (refused)");
}

TEST_F(WsWireTool, APendingEndOlderThanTwoMinutesIsForgotten)
{
    const uint64_t t = time_monotonic_ms_get() + 1000000;
    EXPECT_EQ(click(0, 1, 0.0, false, 0, t), "base:actions.wire.first (notice)");
    // 120001 ms is one past the limit of two minutes, so the click counts as a first one and its
    // own terminal becomes the pending end.
    EXPECT_EQ(click(2, 0, 0.0, false, 0, t + 120001), "base:actions.wire.first (notice)") << "a new wire starts";
    EXPECT_EQ(last_pending().x, 2) << "the marker moved to the new end";
    // Measured from the second click, not the first: 240000 - 120001 = 119999 ms, just inside the
    // limit.
    EXPECT_EQ(click(0, 1, 0.0, false, 0, t + 240000), "base:actions.wire.laid (notice)") << "still within two minutes";
    EXPECT_EQ(wire_count(), 1u);
}

} // namespace
