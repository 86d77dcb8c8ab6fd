// The real server on a world whose machines were laid by the world service:
// killed with SIGKILL after its periodic save, it leaves kinetics.dat,
// pipes.dat and electric.dat whole, and the machines load again.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "content/blocks.h"
#include "content/items.h"
#include "content/registries.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/files.h"
#include "engine/locale.h"
#include "physics/machines/electric.h"
#include "physics/machines/kinetics.h"
#include "physics/machines/pipes.h"
#include "server/world/ws_internal.h"
#include "server/world/ws_machines.h"
#include "tests/server/world/ws_fixture.h"
#include "tests/support/net_test_server.h"
#include "world/chunk_cells.h"
#include "world/worlds.h"

namespace {

// Lays a crank with a shaft, two pipes and two wired resistors in a temporary world, then hands
// that world folder to a separate server process and kills it. The fixture's open() and close()
// run the world service inside this process before and after the server's run, so the two do not
// work on the folder at once. What the second open() reads back therefore comes from the files as
// the killed server left them. Both processes load the same copy of the assets, into which the
// extra blocks are written.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

const struct {
    const char *rel;
    const char *text;
} k_extra[] = {
    {"base/blocks/crank.json", R"({"kinetic": {"source": true}})"},
    {"base/blocks/shaft.json", R"({"kinetic": {}, "properties": {"strength": 1000}})"},
    {"base/blocks/pipe.json", R"({"pipe": {"ports": ["top", "bottom", "left", "right", "front", "back"]}})"},
    {"base/blocks/copper.json", R"({"properties": {"density": {"solid": 8960}, "heat_capacity": 385,
        "electrical_conductivity": 59600000, "melting_point": 1358}})"},
    {"base/blocks/resistor.json", R"({"electric": {"terminals": [{"name": "a", "at": [0, 0.5, 0.5]},
        {"name": "b", "at": [1, 0.5, 0.5]}], "max_wires": 4, "element": {"type": "load", "resistance": 10}}})"},
    {"base/items/copper_wire.json", R"({"material": "base:copper", "wire": {"max_span": 8,
        "cross_section": 0.000001}})"},
};

const int32_t Y = 200;

class WsMachinesEndToEnd : public testing::Test {
protected:
    temp_dir_t dir;
    // No network object is built here: this is the address of dir under another type. Code reached
    // from the test has to send through the ops table that open() installs and must not read
    // through this pointer.
    server_network_t *network = (server_network_t *)&dir;

    void SetUp() override
    {
        // The tree is copied because the extra blocks are written into it, and because the server
        // process is given a single --assets-dir that must hold both.
        std::filesystem::copy(std::string(MAPLORN_BASE_ASSETS_DIR), dir.file("assets"),
                              std::filesystem::copy_options::recursive);
        for (const auto &f : k_extra)
            dir.write("assets/" + std::string(f.rel), f.text);
    }

    // The world service of this process on the world "default".
    void open()
    {
        // Assets are loaded before the registries, which take their blocks and items from them. A
        // failed ASSERT in this helper ends only the helper, so the calling test runs on.
        ASSERT_NE(assets_init(), nullptr);
        ASSERT_TRUE(assets_folder_load(dir.file("assets").c_str()));
        events_flush();
        ASSERT_NE(locale_init(), nullptr);
        ASSERT_NE(registries_init(), nullptr);
        events_flush();
        ws_test::config_int("server.chunk_threads", 2);
        ws_test::config_int("server.height_threads", 1);
        ws_test::config_int("server.chunk_evict_radius", 0);
        ws_test::net().reset();
        ws_net_ops_set(&ws_test::k_ops);
        ASSERT_TRUE(worlds_init(dir.file("worlds").c_str(), true));
        // The first open() finds no world and creates "default"; the second finds it on disk and
        // reuses it, which is how the machines can be read back.
        world_entry_t **list = worlds_list();
        if (!list || !list[0]) {
            ASSERT_TRUE(worlds_create("default", nullptr));
            list = worlds_list();
        }
        ASSERT_TRUE(list && list[0]);
        ASSERT_TRUE(worlds_open(list[0]));
        ASSERT_TRUE(world_service_init(worlds_get(), network));
    }
    // Undoes open() in reverse order, the service before the worlds and registries it uses.
    void close()
    {
        world_service_shutdown();
        ws_net_ops_set(nullptr);
        worlds_shutdown();
        registries_shutdown(registries_instance_get());
        locale_shutdown(locale_instance_get());
        assets_shutdown(assets_get());
        events_flush();
    }
    ws_dimension_t *dim() { return &g_service.dimensions[0]; }
    // The caller holds the edit lock. The chunk is loaded before the write, and
    // ws_machine_on_change then joins the block to its machine store; writing the block alone
    // would leave the store unaware of it.
    void place(const char *block, int32_t x, int32_t y, int32_t z)
    {
        uint16_t id = blocks_id_get(block);
        ASSERT_NE(id, 0) << block;
        ASSERT_NE(ws_dim_chunk_load(dim(), chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z)), nullptr);
        ASSERT_TRUE(chunk_store_block_set(dim()->store, x, y, z, id));
        ws_machine_on_change(dim(), x, y, z, id, 0.0f, 1u);
    }
    std::string dim_file(const char *name) const
    {
        return dir.file(std::string("worlds/default/dimensions/overworld/") + name);
    }
};

TEST_F(WsMachinesEndToEnd, AServerKilledAfterItsSaveKeepsTheThreeStoreFiles)
{
    open();
    ws_edit_lock();
    place("base:crank", 0, Y, 0);
    place("base:shaft", 0, Y + 1, 0);
    place("base:pipe", 4, Y, 0);
    place("base:pipe", 5, Y, 0);
    place("base:resistor", 8, Y, 0);
    place("base:resistor", 10, Y, 0);
    // Joins terminal b of the first resistor, at x 8 + 1 = 9, to terminal a of the second at x 10,
    // a span of 1 out of the 8 allowed.
    ASSERT_EQ(electric_wire_connect(dim()->electric, 8, Y, 0, 1, 10, Y, 0, 0, items_id_get("base:copper_wire"),
                                    293.0f),
              0);
    ASSERT_TRUE(kinetics_source_set(dim()->kinetics, 0, Y, 0, 60.0f, 100.0f));
    ws_edit_unlock();
    close();
    for (const char *name : {"kinetics.dat", "pipes.dat", "electric.dat"})
        ASSERT_TRUE(file_exists(dim_file(name).c_str())) << name;

    net_test_server_t server;
    ASSERT_TRUE(server.start(dir, {"--assets-dir=" + dir.file("assets"), "--server.spawn-pregen-radius=0"}))
        << server.log();
    // Past the first periodic save (every 5 s).
    std::this_thread::sleep_for(std::chrono::milliseconds(6000));
    ASSERT_TRUE(server.alive());
    // SIGKILL cannot be caught, so no shutdown save can run and only what was already on disk
    // remains.
    ASSERT_EQ(kill(server.process->pid, SIGKILL), 0);
    server.stop();
    EXPECT_EQ(server.log().find("stale or damaged"), std::string::npos) << server.log();

    open();
    ws_edit_lock();
    kinetics_reading_t k;
    EXPECT_TRUE(kinetics_read(dim()->kinetics, 0, Y + 1, 0, &k));
    EXPECT_TRUE(kinetics_read(dim()->kinetics, 0, Y, 0, &k));
    // This test does not set the source again, so 60 must come from kinetics.dat; likewise the one
    // wire below must come from electric.dat.
    EXPECT_FLOAT_EQ(k.source_speed, 60.0f);
    pipes_reading_t p;
    pipes_physics_t physics;
    pipes_physics_default(&physics);
    EXPECT_TRUE(pipes_read(dim()->pipes, &physics, 4, Y, 0, &p));
    uint32_t wires = 0;
    electric_wires_each(
        dim()->electric, nullptr, [](void *u, const electric_wire_t *) { (*(uint32_t *)u)++; }, &wires);
    EXPECT_EQ(wires, 1u);
    ws_edit_unlock();
    close();
}

} // namespace
