// Use resolution and performing a use against the real server over loopback:
// a god break predicted in the same frame and confirmed, a refused one put
// back, shaped harvests taking the top layers, a non-consuming action left to
// the server, a wire action without a terminal never sent, a container's
// window and its view closing at a distance, and picking up one item or the
// whole pile.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <array>
#include <atomic>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/control/lookat.h"
#include "client/control/player_control.h"
#include "client/control/use.h"
#include "client/control/use_perform.h"
#include "client/control/use_services.h"
#include "client/control/use_standin.h"
#include "client/graphics/input.h"
#include "client/lua/client_bindings.h"
#include "client/session/client_network.h"
#include "client/session/client_players.h"
#include "client/session/client_views.h"
#include "client/world/items_mirror.h"
#include "client/world/world_mirror.h"
#include "content/blocks.h"
#include "content/items.h"
#include "content/registries.h"
#include "content/shapes.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/console.h"
#include "engine/console_api.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/locale.h"
#include "net/net_channels.h"
#include "render/world/r_session.h"
#include "render/world/renderer.h"
#include "tests/client/control/control_input.h"
#include "tests/client/control/control_fixture.h"
#include "tests/client/control/control_windows.h"
#include "tests/support/log_env.h"
#include "tests/support/net_test_server.h"
#include "ui/ui_lua.h"
#include "ui/ui_model.h"
#include "ui/ui_slot.h"
#include "world/block_edit.h"
#include "world/chunk_cells.h"
#include "world/dimensions.h"

namespace {

testing::Environment *const env = testing::AddGlobalTestEnvironment(new log_env_t(LOG_INFO, LOG_ENV_WITH_EVENTS));

const uint8_t k_uuid[16] = {7, 1, 7, 1, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

std::vector<packet_item_use_t> g_uses;
bool forward_use(client_network_t *net, const packet_item_use_t *packet)
{
    g_uses.push_back(*packet);
    return client_network_item_use_send(net, packet);
}
bool forward_open(client_network_t *net, uint16_t dimension, int32_t x, int32_t y, int32_t z, uint8_t hand)
{
    return client_network_block_entity_open(net, dimension, x, y, z, hand);
}
std::vector<std::array<uint32_t, 2>> g_pickups;
bool forward_pickup(client_network_t *net, uint32_t id, uint32_t count, uint8_t hand)
{
    g_pickups.push_back({id, count});
    return client_network_item_pickup_send(net, id, count, hand);
}
const r_use_sender_t g_forward = {forward_use, forward_pickup, forward_open};

class UseServer : public testing::Test {
protected:
    engine_t engine{};
    assets_api_t *assets_api = nullptr;
    locale_api_t *locale = nullptr;
    registries_t *registries = nullptr;
    temp_dir_t tmp;
    net_test_server_t server;
    client_network_t *net = nullptr;
    int32_t c[3] = {0, 0, 0}; // the test's cell, in the air above the spawn
    uint16_t chest = 0;
    // A window asset named after the container's view type.
    bool window_assets = false;
    // The client's own assets and windows instead of the fixture's, with the
    // console its UI Lua session and the Client table run on.
    bool shipped_windows = false;
    temp_dir_t ui_assets;
    std::unique_ptr<control_ui_t> ui;
    // A quarter shape (four units) in a test namespace, on both sides.
    bool quarter_shape = false;
    temp_dir_t extra;

    void SetUp() override
    {
        engine.events = events_get();
        engine.cmdline = cmdline_init();
        static const char *argv[] = {"maplorn"};
        ASSERT_TRUE(cmdline_parse(1, argv));
        ASSERT_NE(config_init(&engine, nullptr), nullptr);
        assets_api = assets_init();
        ASSERT_NE(assets_api, nullptr);
        ASSERT_TRUE(assets_folder_load((std::string(MAPLORN_BASE_ASSETS_DIR)).c_str()));
        if (shipped_windows) {
            ASSERT_TRUE(assets_folder_load((std::string(MAPLORN_BASE_CLIENT_ASSETS_DIR)).c_str()));
        } else {
            // The client's window for a view without one of its own, and one named after the view's type.
            ui_assets.write("base/ui/entity_fallback.json", R"({"model": "block_entity", "title": "things"})");
            if (window_assets)
                ui_assets.write("base/ui/container.json", R"({"model": "block_entity", "title": "crate"})");
            ASSERT_TRUE(assets_folder_load(ui_assets.path().c_str()));
        }
        std::vector<std::string> args = {"--op=mira", "--world.seed=7"};
        if (quarter_shape) {
            const std::filesystem::path assets = std::filesystem::path(extra.path()) / "assets";
            std::filesystem::copy(std::string(MAPLORN_BASE_ASSETS_DIR), assets,
                                  std::filesystem::copy_options::recursive);
            extra.write("assets/test/shapes/quarter.json",
                        R"({"volume": 0.25, "collision": [{"min": [0, 0, 0], "max": [1, 0.25, 1]}]})");
            ASSERT_TRUE(assets_folder_load(assets.string().c_str()));
            args.push_back("--assets-dir=" + assets.string());
        }
        events_flush();
        locale = locale_init();
        ASSERT_NE(locale, nullptr);
        registries = registries_init();
        ASSERT_NE(registries, nullptr);
        events_flush();
        chest = blocks_id_get("base:chest");
        ASSERT_NE(chest, 0);
        ASSERT_TRUE(input_init());
        ASSERT_TRUE(lookat_init());
        if (shipped_windows) {
            ASSERT_NE(console_init(), nullptr);
            ASSERT_TRUE(console_api_register());
        }
        ui = std::make_unique<control_ui_t>();
        ASSERT_TRUE(ui->started);
        r_use_init();
        r_use_sender_set(&g_forward);
        g_uses.clear();
        g_pickups.clear();

        server.console = true;
        ASSERT_TRUE(server.start(tmp, args));
        ASSERT_TRUE(net_channels_init());
        unsetenv("MAPLORN_TEST_CLIENT_TIMEOUTS");
        net = client_network_create();
        ASSERT_NE(net, nullptr);
        if (shipped_windows)
            ASSERT_TRUE(client_bindings_register(net));
        ASSERT_TRUE(client_network_connect(net, "127.0.0.1", server.port, k_uuid, "mira", ""));
        ASSERT_TRUE(until([&] { return client_network_state_get(net) == CLIENT_CONN_IN_GAME; }, 60000))
            << server.log();
        ASSERT_TRUE(until([&] { return client_network_stream_ready(net); }, 60000)) << server.log();
        control_renderer_start();
        r_session_restart(true);
        g_renderer.hand = 1;
        g_renderer.latch_primary = g_renderer.latch_secondary = g_renderer.latch_use = 0;
        double spawn[3];
        client_network_spawn_get(net, spawn, nullptr);
        c[0] = (int32_t)std::floor(spawn[0]) + 3;
        c[1] = (int32_t)std::floor(spawn[1]) + 6;
        c[2] = (int32_t)std::floor(spawn[2]);
        god(true);
        // Our own ground: the cell and the cells the eye looks through are cleared first.
        for (int32_t dx = -2; dx <= 0; dx++)
            clear_cell(c[0] + dx, c[1], c[2]);
        place(c[0], c[1], c[2], chest);
    }
    void TearDown() override
    {
        SDL_Event e{};
        e.type = SDL_MOUSEBUTTONUP;
        e.button.button = SDL_BUTTON_LEFT;
        input_event_process(&e);
        e.button.button = SDL_BUTTON_RIGHT;
        input_event_process(&e);
        ui.reset();
        if (shipped_windows) {
            client_bindings_shutdown();
            console_shutdown();
        }
        if (net)
            client_network_destroy(net);
        net = nullptr;
        net_channels_shutdown();
        server.stop();
        r_use_shutdown();
        r_use_sender_set(nullptr);
        control_renderer_stop();
        lookat_shutdown();
        input_shutdown();
        events_flush();
        if (registries)
            registries_shutdown(registries);
        if (locale)
            locale_shutdown(locale);
        if (assets_api)
            assets_shutdown(assets_api);
        events_flush();
        config_shutdown();
        cmdline_shutdown();
    }
    // Runs frames until the condition holds (bounded).
    bool until(const std::function<bool()> &condition, int timeout_ms = 20000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            if (condition())
                return true;
            if (g_renderer.session_running.load())
                frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return condition();
    }
    void frame()
    {
        look();
        r_item_use_try(net, 1, 1.0f / 60.0f);
    }
    void look()
    {
        g_renderer.camera.x = c[0] - 1.5;
        g_renderer.camera.y = c[1] + 0.5;
        g_renderer.camera.z = c[2] + 0.5;
        g_renderer.camera.yaw = 3.14159265f / 2.0f;
        g_renderer.camera.pitch = 0.0f;
        float dir[3];
        r_camera_direction(&g_renderer.camera, dir);
        const float eye[3] = {(float)g_renderer.camera.x, (float)g_renderer.camera.y, (float)g_renderer.camera.z};
        lookat_update(eye, dir, g_renderer.player.dimension);
    }
    uint64_t word(int32_t x, int32_t y, int32_t z)
    {
        client_store_ref_t *ref = client_network_store_acquire(net);
        if (!ref)
            return 0;
        chunk_store_edit_lock(ref->store);
        uint64_t w = chunk_store_block_get(ref->store, x, y, z);
        chunk_store_edit_unlock(ref->store);
        client_store_ref_release(ref);
        return w;
    }
    uint16_t block(int32_t x, int32_t y, int32_t z) { return block_word_id(word(x, y, z)); }
    bool empty(int32_t x, int32_t y, int32_t z)
    {
        const uint64_t w = word(x, y, z);
        return dimension_is_empty(g_renderer.player.dimension, block_word_id(w), block_word_phase(w));
    }
    void god(bool on)
    {
        ASSERT_TRUE(client_network_godmode_send(net, on ? 1 : 0));
        ASSERT_TRUE(until([&] { return client_network_godmode_get(net) == on; })) << server.log();
        g_renderer.player.godmode = on ? 1 : 0;
    }
    // The test's chest floats: a stone held against gravity under it keeps a
    // wake of its cell from dropping it (and its view with it).
    void chest_prop()
    {
        const std::string under = "{" + std::to_string(c[0]) + ", " + std::to_string(c[1] - 1) + ", " +
                                  std::to_string(c[2]) + "}";
        ASSERT_TRUE(server.console_line("local d = Worlds.current():dim() d:fillBlock(" + under + ", " + under +
                                        ", 'base:stone', {frozen = 'gravity'}, true)"));
        ASSERT_TRUE(until([&] { return block(c[0], c[1] - 1, c[2]) == blocks_id_get("base:stone"); }))
            << server.log();
    }
    void clear_cell(int32_t x, int32_t y, int32_t z)
    {
        if (empty(x, y, z))
            return;
        packet_block_action_t action{};
        action.kind = 1;
        action.x = x, action.y = y, action.z = z;
        action.force = 1;
        action.hand = 1;
        ASSERT_TRUE(client_network_block_action_send(net, &action));
        ASSERT_TRUE(until([&] { return empty(x, y, z); })) << server.log();
    }
    void place(int32_t x, int32_t y, int32_t z, uint16_t id)
    {
        ASSERT_TRUE(client_network_inventory_set_send(net, "base:right_hand", blocks_def_by_id(id)->id, 8));
        packet_block_action_t action{};
        action.x = x, action.y = y, action.z = z;
        action.block = id;
        action.force = 1;
        action.hand = 1;
        ASSERT_TRUE(client_network_block_action_send(net, &action));
        ASSERT_TRUE(until([&] { return block(x, y, z) == id; })) << server.log();
    }
    // Stone layers in the cell as this client's world copy holds them.
    int stone_layers(int32_t x, int32_t y, int32_t z)
    {
        const uint16_t stone = blocks_id_get("base:stone");
        client_store_ref_t *ref = client_network_store_acquire(net);
        if (!ref)
            return -1;
        uint16_t ids[16];
        uint8_t phases[16];
        chunk_store_edit_lock(ref->store);
        block_edit_cell_slots(ref->store, x, y, z, ids, phases);
        chunk_store_edit_unlock(ref->store);
        client_store_ref_release(ref);
        int n = 0;
        for (uint16_t id : ids)
            n += id == stone;
        return n;
    }
    // Six layers of stone laid on the chest, in the cell above it.
    void six_layers(int32_t y)
    {
        for (int32_t dx = -2; dx <= 0; dx++)
            clear_cell(c[0] + dx, y, c[2]);
        ASSERT_TRUE(client_network_inventory_set_send(net, "base:right_hand", "base:stone", 64));
        for (uint8_t slot = 1; slot <= 6; slot++) {
            packet_layer_action_t layer{};
            layer.x = c[0], layer.y = y, layer.z = c[2];
            layer.slot = slot;
            layer.block = blocks_id_get("base:stone");
            layer.hand = 1;
            ASSERT_TRUE(client_network_layer_action_send(net, &layer));
        }
        ASSERT_TRUE(until([&] { return stone_layers(c[0], y, c[2]) == 6; }))
            << stone_layers(c[0], y, c[2]) << "\n"
            << server.log();
    }
    // Waits until the right hand holds count of the item, as the client sees it.
    void held(const char *item, uint32_t count)
    {
        ASSERT_TRUE(client_network_inventory_set_send(net, "base:right_hand", item, count));
        ASSERT_TRUE(until([&] {
            char key[128];
            int32_t n = 0;
            r_held_item_get(net, key, sizeof key, &n);
            return strcmp(key, item) == 0 && n == (int32_t)count;
        })) << server.log();
    }
    // Opens the chest with the secondary click; the window of the expected
    // key shows, bound to the chest's cell, and no other.
    void open_container(const char *expected)
    {
        control_windows_clear();
        ASSERT_TRUE(until([&] { return r_use_secondary_claims(); })) << server.log();
        button(SDL_BUTTON_RIGHT, true);
        frame();
        uint64_t handles[8];
        ASSERT_TRUE(until([&] { return ui_window_list(handles, 8) > 0; })) << server.log();
        ASSERT_EQ(ui_window_list(handles, 8), 1u);
        const control_window_seen_t seen = control_window_seen(expected);
        ASSERT_EQ(seen.count, 1u) << expected;
        ASSERT_TRUE(seen.bound);
        EXPECT_EQ(seen.cell.dimension, g_renderer.player.dimension);
        EXPECT_EQ(seen.cell.x, c[0]);
        EXPECT_EQ(seen.cell.y, c[1]);
        EXPECT_EQ(seen.cell.z, c[2]);
        button(SDL_BUTTON_RIGHT, false);
        frame();
    }
    static void button(uint8_t number, bool down) { control_input_button(number, down); }
};

TEST_F(UseServer, GodBreakClearsAtOnceAndTheServerAgreesOrPutsItBack)
{
    ASSERT_TRUE(until([&] { return lookat_kind_get() == LOOKAT_BLOCK; })) << server.log();
    frame();
    ASSERT_TRUE(r_use_has_primary());
    button(SDL_BUTTON_LEFT, true);
    frame();
    ASSERT_EQ(g_uses.size(), 1u);
    EXPECT_EQ(g_uses[0].action, PACKET_ACTION_NONE);
    EXPECT_TRUE(empty(c[0], c[1], c[2])) << "predicted in the frame of the press";
    button(SDL_BUTTON_LEFT, false);
    frame();
    // Updates come in order: once a later edit shows, the break's update has come and agreed.
    place(c[0], c[1] + 2, c[2], chest);
    EXPECT_TRUE(empty(c[0], c[1], c[2]));

    // The server refuses a god break outside god mode; the client still predicts it.
    place(c[0], c[1], c[2], chest);
    god(false);
    g_renderer.player.godmode = 1;
    frame();
    // The prediction shows as the cell's remesh in the press frame; the cell
    // itself may already be put back when a quick server answers first.
    const uint64_t remeshes = r_chunk_remesh_standin_count();
    button(SDL_BUTTON_LEFT, true);
    frame();
    ASSERT_EQ(g_uses.size(), 2u);
    EXPECT_GT(r_chunk_remesh_standin_count(), remeshes);
    EXPECT_TRUE(until([&] { return block(c[0], c[1], c[2]) == chest; })) << server.log();
}

class UseServerWindows : public UseServer {
protected:
    void SetUp() override
    {
        window_assets = true;
        UseServer::SetUp();
    }
};

TEST_F(UseServer, AContainerOpensItsWindowAndItsViewClosesThirteenCellsAway)
{
    open_container("base:ui/entity_fallback");
    client_block_entity_cell_t views[CLIENT_VIEWS_MAX];
    ASSERT_EQ(client_network_block_entity_views_get(net, views, CLIENT_VIEWS_MAX), 1);
    const struct {
        double dx;
        uint8_t god;
        int32_t open;
    } cases[] = {{11.5, 0, 1}, {13.5, 1, 1}, {13.5, 0, 0}};
    for (const auto &k : cases) {
        g_renderer.player.godmode = k.god;
        g_renderer.player.move.x = c[0] + 0.5 + k.dx;
        g_renderer.player.move.y = c[1] + 0.5;
        g_renderer.player.move.z = c[2] + 0.5;
        for (int i = 0; i < 10; i++)
            frame();
        EXPECT_EQ(client_network_block_entity_views_get(net, views, CLIENT_VIEWS_MAX), k.open) << k.dx;
        // The window follows its view: it closes itself in the frame after the view went.
        ui->frame();
        EXPECT_EQ(control_window_seen("base:ui/entity_fallback").count, (uint32_t)k.open) << k.dx;
    }
}

// The window keeps to its view while both stay, and closing the window closes
// the view on the server: opening it again brings a fresh view and window.
TEST_F(UseServer, AContainerWindowStaysWithItsViewAndClosingItClosesTheView)
{
    open_container("base:ui/entity_fallback");
    client_block_entity_cell_t views[CLIENT_VIEWS_MAX];
    for (int i = 0; i < 5; i++) {
        frame();
        ui->frame();
    }
    const control_window_seen_t seen = control_window_seen("base:ui/entity_fallback");
    ASSERT_EQ(seen.count, 1u);
    ASSERT_EQ(client_network_block_entity_views_get(net, views, CLIENT_VIEWS_MAX), 1);
    ASSERT_TRUE(ui_window_close(seen.handle));
    EXPECT_EQ(client_network_block_entity_views_get(net, views, CLIENT_VIEWS_MAX), 0);
    ui->frame();
    EXPECT_EQ(ui_window_count(), 0u);
    open_container("base:ui/entity_fallback");
    EXPECT_EQ(client_network_block_entity_views_get(net, views, CLIENT_VIEWS_MAX), 1);
}

TEST_F(UseServerWindows, AWindowAssetNamedAfterTheViewTypeOpensInsteadOfTheFallback)
{
    open_container("base:ui/container");
}

TEST_F(UseServer, AShapedGodBreakTakesTheTopLayersHereAndOnTheServer)
{
    // Six layers of stone on the chest; the pane shape holds two units. The
    // break wakes the chest's cell.
    const int32_t y = c[1] + 1;
    chest_prop();
    if (HasFatalFailure())
        return;
    for (int32_t dx = -2; dx <= 0; dx++)
        clear_cell(c[0] + dx, y, c[2]);
    const uint16_t stone = blocks_id_get("base:stone");
    ASSERT_TRUE(client_network_inventory_set_send(net, "base:right_hand", "base:stone", 64));
    for (uint8_t slot = 1; slot <= 6; slot++) {
        packet_layer_action_t layer{};
        layer.x = c[0], layer.y = y, layer.z = c[2];
        layer.slot = slot;
        layer.block = stone;
        layer.hand = 1;
        ASSERT_TRUE(client_network_layer_action_send(net, &layer));
    }
    auto layers = [&] {
        client_store_ref_t *ref = client_network_store_acquire(net);
        uint16_t ids[16];
        uint8_t phases[16];
        chunk_store_edit_lock(ref->store);
        block_edit_cell_slots(ref->store, c[0], y, c[2], ids, phases);
        chunk_store_edit_unlock(ref->store);
        client_store_ref_release(ref);
        int n = 0;
        for (uint16_t id : ids)
            n += id == stone;
        return n;
    };
    ASSERT_TRUE(until([&] { return layers() == 6; })) << layers() << "\n" << server.log();
    const uint32_t pane = shapes_id_get("base:shapes/pane");
    ASSERT_EQ(shapes_units(pane), 2u);
    renderer_build_shape_set((uint8_t)pane);

    g_renderer.camera.x = c[0] - 1.5, g_renderer.camera.y = y + 0.2, g_renderer.camera.z = c[2] + 0.5;
    const float eye[3] = {(float)g_renderer.camera.x, (float)g_renderer.camera.y, (float)g_renderer.camera.z};
    const float east[3] = {1, 0, 0};
    lookat_update(eye, east, g_renderer.player.dimension);
    lookat_block_event_t target{};
    ASSERT_TRUE(lookat_current_get(&target));
    ASSERT_EQ(target.y, y);
    r_use_block_perform(net, nullptr, &target, "");
    renderer_build_shape_set(0);
    ASSERT_EQ(g_uses.size(), 1u);
    EXPECT_EQ(g_uses[0].build_shape, pane);
    EXPECT_EQ(layers(), 4) << "predicted at once";
    // A later edit shows once the break's update has come: the server took the same two.
    place(c[0], c[1] + 3, c[2], chest);
    EXPECT_EQ(layers(), 4);
}

class UseServerShapes : public UseServer {
protected:
    void SetUp() override
    {
        quarter_shape = true;
        UseServer::SetUp();
    }
};

// A pick mining with the quarter shape (four units) takes the top four of six
// layers in the frame it is used, and the server takes the same four.
TEST_F(UseServerShapes, AFourUnitShapedHarvestOfSixLayersTakesTheTopFourHereAndOnTheServer)
{
    const int32_t y = c[1] + 1;
    six_layers(y);
    const uint32_t quarter = shapes_id_get("test:shapes/quarter");
    ASSERT_NE(quarter, 0u);
    ASSERT_EQ(shapes_units(quarter), 4u);
    // God mode spares the range test of the player's place on the server; the
    // named action still decides what is taken.
    held("base:iron_pick", 1);

    g_renderer.camera.x = c[0] - 1.5, g_renderer.camera.y = y + 0.2, g_renderer.camera.z = c[2] + 0.5;
    const float eye[3] = {(float)g_renderer.camera.x, (float)g_renderer.camera.y, (float)g_renderer.camera.z};
    const float east[3] = {1, 0, 0};
    lookat_block_event_t target{};
    ASSERT_TRUE(until([&] {
        lookat_update(eye, east, g_renderer.player.dimension);
        return lookat_current_get(&target) && target.y == y;
    })) << target.y;
    renderer_build_shape_set((uint8_t)quarter);
    r_use_block_perform(net, "base:actions/using/mine", &target, "base:iron_pick");
    renderer_build_shape_set(0);
    ASSERT_EQ(g_uses.size(), 1u);
    EXPECT_EQ(g_uses[0].build_shape, quarter);
    EXPECT_NE(g_uses[0].action, PACKET_ACTION_NONE);
    EXPECT_EQ(stone_layers(c[0], y, c[2]), 2) << "predicted at once";
    // The mined stone reaches the player: the server took four layers.
    uint32_t stone = 0;
    EXPECT_TRUE(until([&] {
        static packet_inventory_slot_t slots[64];
        const uint32_t count = client_network_inventory_get(net, slots, 64);
        stone = 0;
        for (uint32_t i = 0; i < count; i++)
            if (strcmp(slots[i].item, "base:stone") == 0)
                stone += slots[i].count;
        client_inventory_slots_free(slots, count);
        return stone == 4;
    })) << stone << "\n" << server.log();
}

// A non-consuming action (flipping a switch) is left to the server: the cell
// is not changed or remeshed here, and the server's answer leaves it as it was.
TEST_F(UseServer, AnActionWithoutConsumeChangesNothingHereAndTheServerAgrees)
{
    const uint16_t sw = blocks_id_get("base:switch");
    ASSERT_NE(sw, 0);
    clear_cell(c[0], c[1], c[2]);
    place(c[0], c[1], c[2], sw);
    ASSERT_TRUE(until([&] { return lookat_kind_get() == LOOKAT_BLOCK; })) << server.log();
    lookat_block_event_t target{};
    ASSERT_TRUE(lookat_current_get(&target));
    ASSERT_EQ(target.x, c[0]);
    const uint64_t before = word(c[0], c[1], c[2]);
    const uint64_t remeshes = r_chunk_remesh_standin_count();
    char text[256];
    uint8_t notice = 0;
    while (client_network_use_failed_take(net, text, sizeof text, &notice)) {
    }
    // The server's answer is taken by the client's own frame, which tells the
    // game with a use event at the cell, as the click itself did.
    struct seen_t {
        int32_t cell[3];
        std::atomic<int> uses{0};
    } seen{{c[0], c[1], c[2]}};
    const uint64_t listener = events_listen(
        g_game_events[R_GAME_ITEM_USE],
        [](event_t *e, void *user) {
            auto *s = (seen_t *)user;
            const auto *b = (const r_game_block_event_t *)e->payload;
            if (b && b->x == s->cell[0] && b->y == s->cell[1] && b->z == s->cell[2])
                s->uses++;
        },
        &seen);
    ASSERT_NE(listener, 0u);
    r_use_block_perform(net, "base:actions/using/operate", &target, "");
    events_flush();
    const int clicked = seen.uses.load();
    EXPECT_EQ(clicked, 1);
    ASSERT_EQ(g_uses.size(), 1u);
    EXPECT_NE(g_uses[0].action, PACKET_ACTION_NONE);
    EXPECT_EQ(word(c[0], c[1], c[2]), before) << "nothing predicted";
    EXPECT_EQ(r_chunk_remesh_standin_count(), remeshes) << "nothing remeshed";
    // The server flipped it: its entity was used.
    EXPECT_TRUE(until([&] { return seen.uses.load() > clicked; })) << server.log();
    events_flush();
    events_unlisten(listener);
    // A later edit shows once the use's answer has come: the cell is unchanged and no refusal came.
    place(c[0], c[1] + 3, c[2], chest);
    EXPECT_EQ(block(c[0], c[1], c[2]), sw);
    EXPECT_EQ(word(c[0], c[1], c[2]), before);
    EXPECT_FALSE(client_network_use_failed_take(net, text, sizeof text, &notice)) << text;
}

// The wire tool aimed at a block without terminals sends nothing: the next
// notice the server sends is the answer to a later use, not a wire notice.
TEST_F(UseServer, AWireActionWithNoTerminalSendsNothing)
{
    ASSERT_TRUE(until([&] { return lookat_kind_get() == LOOKAT_BLOCK; })) << server.log();
    held("base:copper_wire", 4);
    lookat_block_event_t target{};
    ASSERT_TRUE(lookat_current_get(&target));
    ASSERT_EQ(target.x, c[0]);
    char text[256];
    uint8_t notice = 0;
    while (client_network_use_failed_take(net, text, sizeof text, &notice)) {
    }
    EXPECT_LT(r_use_wire_perform(net, &target, false), 0);
    EXPECT_LT(r_use_wire_perform(net, &target, true), 0);
    EXPECT_TRUE(g_uses.empty());
    // A mine on the chest is refused with its notice; nothing came before it.
    r_use_block_perform(net, "base:actions/using/mine", &target, "base:copper_wire");
    ASSERT_EQ(g_uses.size(), 1u);
    ASSERT_TRUE(until([&] { return client_network_use_failed_take(net, text, sizeof text, &notice); }))
        << server.log();
    EXPECT_STREQ(text, "base:actions.fail.generic");
    // The same wire request, had it been sent, would have had its own answer.
    packet_item_use_t wire{};
    wire.x = c[0], wire.y = c[1], wire.z = c[2];
    wire.hand = 1;
    wire.action = PACKET_ACTION_WIRE_TOOL;
    ASSERT_TRUE(client_network_item_use_send(net, &wire));
    ASSERT_TRUE(until([&] { return client_network_use_failed_take(net, text, sizeof text, &notice); }))
        << server.log();
    EXPECT_STREQ(text, "base:actions.wire.no_terminal");
}

TEST_F(UseServer, AnActionTheServerRefusesBringsItsNotice)
{
    ASSERT_TRUE(until([&] { return lookat_kind_get() == LOOKAT_BLOCK; })) << server.log();
    god(false);
    lookat_block_event_t target{};
    ASSERT_TRUE(lookat_current_get(&target));
    char text[256];
    uint8_t notice = 0;
    client_network_use_failed_take(net, text, sizeof text, &notice);
    r_use_block_perform(net, "base:actions/using/mine", &target, "");
    ASSERT_EQ(g_uses.size(), 1u);
    EXPECT_EQ(block(c[0], c[1], c[2]), chest) << "mining does not apply to a chest: nothing predicted";
    EXPECT_TRUE(until([&] { return client_network_use_failed_take(net, text, sizeof text, &notice); }))
        << server.log();
}

TEST_F(UseServer, PickUpTakesOneAndWithSprintThePile)
{
    // A pile of five lies on the chest.
    ASSERT_TRUE(client_network_inventory_set_send(net, "base:right_hand", "base:stone", 5));
    ASSERT_TRUE(until([&] {
        char key[64];
        int32_t count = 0;
        r_held_item_get(net, key, sizeof key, &count);
        return count == 5;
    })) << server.log();
    packet_item_place_t place{};
    place.x = c[0], place.y = c[1], place.z = c[2];
    place.face = 1;
    place.hand = 1;
    place.aim_x = 0.5f, place.aim_y = 1.0f, place.aim_z = 0.5f;
    place.orientation = 255;
    ASSERT_TRUE(client_network_item_place_send(net, &place));
    auto pile = [&](uint32_t *id) {
        client_item_t *items = nullptr;
        const uint32_t n = client_network_items_get(net, &items);
        uint32_t count = 0;
        for (uint32_t i = 0; i < n; i++)
            if (items[i].x == c[0] && items[i].y == c[1] + 1 && items[i].z == c[2]) {
                count = items[i].count;
                if (id)
                    *id = items[i].id;
            }
        client_items_free(items, n);
        return count;
    };
    ASSERT_TRUE(until([&] { return pile(nullptr) == 5; })) << server.log();

    auto look_down = [&] {
        const float eye[3] = {c[0] + 0.5f, c[1] + 2.5f, c[2] + 0.5f}, down[3] = {0, -1, 0};
        lookat_update(eye, down, g_renderer.player.dimension);
        r_item_use_try(net, 1, 1.0f / 60.0f);
    };
    for (int i = 0; i < 3; i++)
        look_down();
    ASSERT_EQ(lookat_kind_get(), LOOKAT_ITEM);
    uint32_t id = 0;
    pile(&id);
    button(SDL_BUTTON_LEFT, true);
    look_down();
    button(SDL_BUTTON_LEFT, false);
    look_down();
    ASSERT_EQ(g_pickups.size(), 1u);
    EXPECT_EQ(g_pickups[0][0], id);
    EXPECT_EQ(g_pickups[0][1], 1u);
    EXPECT_TRUE(until([&] { return pile(nullptr) == 4; })) << server.log();

    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.scancode = SDL_SCANCODE_LSHIFT;
    input_event_process(&e);
    look_down();
    button(SDL_BUTTON_LEFT, true);
    look_down();
    button(SDL_BUTTON_LEFT, false);
    e.type = SDL_KEYUP;
    input_event_process(&e);
    ASSERT_EQ(g_pickups.size(), 2u);
    EXPECT_EQ(g_pickups[1][1], 0u);
    EXPECT_TRUE(until([&] { return pile(nullptr) == 0; })) << server.log();
}

class UseServerShipped : public UseServer {
protected:
    void SetUp() override
    {
        shipped_windows = true;
        UseServer::SetUp();
        ui_screen_reset();
        ui_screen_push(UI_SCREEN_MAIN);
        ui_slot_held_reset();
        ImGui::GetIO().MouseDragThreshold = 6.0f;
    }
    void TearDown() override
    {
        ui_slot_held_reset();
        UseServer::TearDown();
    }
    // A UI frame of the windows and the held stack, the mouse at p, free of
    // the game as while windows are open.
    void ui_at(ImVec2 p, bool down)
    {
        g_renderer.mouse_captured = 0;
        ImGuiIO &io = ImGui::GetIO();
        io.MousePos = p;
        io.MouseDown[0] = down;
        ImGui::NewFrame();
        ui_window_render_all();
        ui_slot_held_frame_end();
        ImGui::Render();
        frame();
    }
    // Steps the world and the windows until the condition holds.
    bool ui_until(const std::function<bool()> &condition)
    {
        return until([&] {
            ui->frame();
            return condition();
        });
    }
    static std::string text(uint64_t window, const char *path)
    {
        char out[256] = "";
        ui_lua_bind_string(window, path, out, sizeof out);
        return out;
    }
    static double number(uint64_t window, const char *path)
    {
        double n = -1;
        ui_lua_bind_number(window, path, &n);
        return n;
    }
    // A point well inside the first slot of the window's first list.
    static ImVec2 first_slot(const char *window_name)
    {
        ImGuiWindow *w = ImGui::FindWindowByName(window_name);
        EXPECT_NE(w, nullptr) << window_name;
        return w ? ImVec2(w->DC.CursorStartPos.x + 20, w->DC.CursorStartPos.y + 20) : ImVec2(0, 0);
    }
    std::string view_text()
    {
        client_block_entity_cell_t views[CLIENT_VIEWS_MAX];
        if (client_network_block_entity_views_get(net, views, CLIENT_VIEWS_MAX) != 1)
            return "(none)";
        uint32_t revision = 0;
        uint8_t flag = 0;
        char *view = client_network_block_entity_view_copy(net, &views[0], &revision, &flag);
        std::string out = view ? view : "(none)";
        mem_free(view);
        return out;
    }
    // The chest's first slot as the server's view has it: item and count.
    std::pair<std::string, uint32_t> chest_slot()
    {
        const std::string text = view_text();
        const char *view = text.c_str();
        std::pair<std::string, uint32_t> out{"", 0};
        json_doc_t doc;
        if (view && json_parse(&doc, view, strlen(view), nullptr, nullptr) && doc.IsObject()) {
            const json_value_t *slots = json_member(&doc, "slots");
            if (slots && slots->IsArray() && slots->Size() > 0 && (*slots)[0].IsObject()) {
                const char *item = json_member_string(&(*slots)[0], "item");
                const json_value_t *count = json_member(&(*slots)[0], "count");
                out = {item ? item : "", count && count->IsUint() ? count->GetUint() : 0};
            }
        }
        return out;
    }
    std::pair<std::string, int32_t> right_hand()
    {
        char key[128] = "";
        int32_t n = 0;
        r_held_item_get(net, key, sizeof key, &n);
        return {key, n};
    }
};

// The game's own container window: each of the chest's slots names its slot
// on the server, so a stack dragged from the hand in the character window
// onto the first one goes into the chest, and dragged back returns to the hand.
TEST_F(UseServerShipped, AStackDraggedIntoTheFallbackWindowGoesIntoTheChestAndBackToTheHand)
{
    // A change of the chest's contents wakes its cell.
    chest_prop();
    if (HasFatalFailure())
        return;
    open_container("base:ui/entity_fallback");
    const uint64_t chest_window = control_window_seen("base:ui/entity_fallback").handle;
    held("base:stone", 5);
    const uint64_t character = ui_window_open("base:ui/character");
    ASSERT_NE(character, 0u);
    // The view lists the chest's slots, each with its address; the character
    // window lists the right hand first.
    ASSERT_TRUE(ui_until([&] {
        return text(chest_window, "$.slots[1].at") ==
                   "entity@" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + "/1" &&
               text(character, "$.slots[1].id") == "base:right_hand" &&
               text(character, "$.slots[1].item") == "base:stone" && number(character, "$.slots[1].count") == 5;
    })) << text(chest_window, "$.slots[1].at") << " / " << text(character, "$.slots[1].id") << " "
        << text(character, "$.slots[1].item") << "\n"
        << log_text();

    // Both windows settle where their anchors put them.
    for (int i = 0; i < 3; i++)
        ui_at(ImVec2(0, 0), false);
    char chest_name[64];
    snprintf(chest_name, sizeof chest_name, "###uiwin_%llu", (unsigned long long)chest_window);
    const struct {
        const char *from, *to;
        std::pair<std::string, uint32_t> chest;
        std::pair<std::string, int32_t> hand;
    } moves[] = {
        {"###uiwin_base:ui/character", chest_name, {"base:stone", 5}, {"", 0}},
        {chest_name, "###uiwin_base:ui/character", {"", 0}, {"base:stone", 5}},
    };
    for (const auto &m : moves) {
        SCOPED_TRACE(m.from);
        const ImVec2 a = first_slot(m.from), b = first_slot(m.to);
        ui_at(a, false);
        ui_at(a, true);
        ui_at(b, true);
        EXPECT_TRUE(ui_slot_held_active());
        ui_at(b, false);
        ui_at(b, false); // the target reports the drop the next frame
        // The windows' models too: the next drag starts from what they show,
        // and a loaded machine drew a frame between the view and the model.
        EXPECT_TRUE(ui_until([&] {
            return chest_slot() == m.chest && right_hand() == m.hand &&
                   text(chest_window, "$.slots[1].item") == m.chest.first &&
                   text(character, "$.slots[1].item") == m.hand.first;
        }))
            << chest_slot().first << " " << chest_slot().second << " / " << right_hand().first << " "
            << right_hand().second << "\n"
            << view_text() << "\n"
            << server.log();
    }
}

// The sides window shows each face's mode from the entity's view.
TEST_F(UseServerShipped, TheSidesWindowShowsTheModeOfEveryFace)
{
    chest_prop();
    if (HasFatalFailure())
        return;
    control_windows_clear();
    ASSERT_TRUE(until([&] { return lookat_kind_get() == LOOKAT_BLOCK; })) << server.log();
    lookat_block_event_t target{};
    ASSERT_TRUE(lookat_current_get(&target));
    ASSERT_TRUE(r_use_entity_open(net, &target, true))
        << "looking at (" << target.x << ", " << target.y << ", " << target.z << "), the chest's cell holds "
        << block(c[0], c[1], c[2]) << " (a chest is " << chest << ")\n"
        << server.log();
    ASSERT_TRUE(until([&] { return control_window_seen("base:ui/sides").count == 1; })) << server.log();
    const control_window_seen_t seen = control_window_seen("base:ui/sides");
    EXPECT_TRUE(seen.bound);
    EXPECT_EQ(seen.cell.x, c[0]);
    for (const char *face : {"top", "bottom", "front", "back", "left", "right"}) {
        const std::string path = std::string("$.faces.") + face;
        const bool shown = ui_until([&] {
            const std::string mode = text(seen.handle, path.c_str());
            return mode == "auto" || mode == "in" || mode == "out" || mode == "off";
        });
        // Whether the window closed itself, and what the view held, tell a
        // lost view from a model never filled.
        ASSERT_TRUE(shown) << face << ": the window is " << (ui_window_find(seen.handle) ? "open" : "closed")
                           << ", the view " << view_text() << "\n"
                           << log_text() << "\n"
                           << server.log();
    }
    uint64_t count = 0;
    ui_window_widgets(seen.handle, &count);
    EXPECT_EQ(count, 8u);
}

} // namespace
