// Placement against the real server: a client session in this process (with
// the renderer's interaction state and synthetic input) and a second player
// over loopback. The ground is built through the server's console, so the
// terrain's shape does not matter: stone supports a few cells from the spawn
// with free cells above.
#include "client/control/place.h"

#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>

#include "client/control/lookat.h"
#include "client/control/player_control.h"
#include "client/control/use.h"
#include "client/control/use_standin.h"
#include "client/graphics/input.h"
#include "client/session/client_network.h"
#include "client/session/client_players.h"
#include "client/world/world_mirror.h"
#include "content/blocks.h"
#include "content/items.h"
#include "content/registries.h"
#include "content/shapes.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/locale.h"
#include "net/net_channels.h"
#include "net/packet_types.h"
#include "net/packets_cell.h"
#include "net/packets_edit.h"
#include "net/packets_player.h"
#include "render/world/r_session.h"
#include "render/world/renderer.h"
#include "tests/client/control/control_input.h"
#include "tests/client/control/control_fixture.h"
#include "tests/client/session/fake_server_peer.h"
#include "tests/support/log_env.h"
#include "tests/support/net_test_client.h"
#include "tests/support/net_test_server.h"
#include "world/block_edit.h"
#include "world/chunk.h"
#include "world/chunk_cells.h"

// Runs block placement, pouring and dropping against a launched server and checks the outcome from
// two sides. One side is this process's client session, whose chunk mirror shows predictions and
// corrections; the other is alice, a bare test client who sees only what the server sends her.
// SetUp loads the content, starts the server on the same assets, joins both players, builds a
// stone shelf over the spawn and then starts input, look-at and the renderer. Each test fills the
// hand, aims down at a column of the shelf, presses a synthetic button or key and calls the
// placing code directly, so no frame loop runs.
static testing::Environment *const _env =
    testing::AddGlobalTestEnvironment(new log_env_t(LOG_DEBUG, LOG_ENV_WITH_EVENTS));

namespace {

// Identity of this client's player; alice gets a different one from net_test_uuid().
const uint8_t k_uuid[16] = {4, 7, 1, 9, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
// Height of the supports over the spawn cell.
const int32_t k_floor = 8;

// Everything here is built anew for each test, server included. The three tested columns and the
// cells above them are given relative to c, since the spawn depends on the generated world.
class PlaceServer : public testing::Test {
protected:
    engine_t engine{};
    assets_api_t *assets_api = nullptr;
    locale_api_t *locale = nullptr;
    registries_t *registries = nullptr;
    temp_dir_t tmp;
    // A private copy of the base assets, loaded by this process and passed to the server, so block
    // and item ids mean the same on both sides.
    std::string assets_dir;
    net_test_server_t server;
    client_network_t *net = nullptr;
    net_test_client_t alice;
    int32_t c[3] = {0, 0, 0}; // the spawn cell
    // Block ids looked up by name once the registries exist; SetUp stops if one of them is 0.
    uint16_t stone = 0, dirt = 0, water = 0, sand = 0;

    void SetUp() override
    {
        // The server's content, so that ids agree with it.
        engine.events = events_get();
        engine.cmdline = cmdline_init();
        static const char *argv[] = {"maplorn"};
        ASSERT_TRUE(cmdline_parse(1, argv));
        ASSERT_NE(config_init(&engine, nullptr), nullptr);
        assets_api = assets_init();
        ASSERT_NE(assets_api, nullptr);
        // The base assets with an item of water, which they only pour from buckets.
        assets_dir = tmp.path() + "/assets";
        // The extra water item is written into the copy, which leaves the base assets as they are
        // for other tests. It has to be there before the folder is loaded and before the server
        // starts.
        std::filesystem::copy(std::string(MAPLORN_BASE_ASSETS_DIR), assets_dir,
                              std::filesystem::copy_options::recursive);
        tmp.write("assets/base/items/water.json", R"({"material": "base:water"})");
        ASSERT_TRUE(assets_folder_load(assets_dir.c_str()));
        events_flush();
        locale = locale_init();
        registries = registries_init();
        ASSERT_TRUE(locale && registries);
        events_flush();
        stone = blocks_id_get("base:stone"), dirt = blocks_id_get("base:dirt");
        water = blocks_id_get("base:water"), sand = blocks_id_get("base:sand");
        ASSERT_TRUE(stone && dirt && water && sand);

        // These are the names used below to connect and to join, so both players are operators on
        // this server.
        tmp.write("server.json", R"({"server": {"ops": ["mira", "alice"]}})");
        // The console is asked for before the start because the shelf is built by sending Lua
        // lines to it.
        server.console = true;
        ASSERT_TRUE(server.start(tmp, {"--config=" + tmp.file("server.json"), "--assets-dir=" + assets_dir, "--world.seed=7"}));
        ASSERT_TRUE(net_channels_init());
        unsetenv("MAPLORN_TEST_CLIENT_TIMEOUTS");
        net = client_network_create();
        ASSERT_NE(net, nullptr);
        ASSERT_TRUE(client_network_connect(net, "127.0.0.1", server.port, k_uuid, "mira", ""));
        ASSERT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_IN_GAME; }, 60000))
            << server.log();
        ASSERT_TRUE(eventually([&] { return client_network_stream_ready(net); }, 60000)) << server.log();
        double spawn[3];
        client_network_spawn_get(net, spawn, nullptr);
        // Floor instead of a plain cast, which rounds towards zero: a spawn at -0.5 lies in cell
        // -1, but the cast would give 0.
        for (int i = 0; i < 3; i++)
            c[i] = (int32_t)std::floor(spawn[i]);

        uint8_t alice_id[16];
        net_test_uuid(1, alice_id);
        ASSERT_TRUE(alice.connect(server.port));
        ASSERT_TRUE(alice.join("alice", alice_id));
        ASSERT_TRUE(alice.send_packet(PACKET_GODMODE, packet_godmode_write, packet_godmode_t{1}));
        net_test_frame_t frame;
        // Alice waits for the server's answer, so her god mode is settled before she lays blocks
        // in a test.
        ASSERT_TRUE(alice.wait_for(PACKET_GODMODE, &frame));

        // A stone shelf eight cells over the spawn, x + 1 .. x + 6 and three
        // wide, held against gravity, so a layer laid on it stays. The cells
        // above are cleared only when the terrain reaches them: a cleared cell
        // fills with air again over some ticks, whose updates would race the
        // predictions below.
        ASSERT_TRUE(server.console_line("D = Worlds.current():dim()"));
        char line[512];
        // With the spawn cell at 10, 64, 20 this fills x 11 to 16 and z 19 to 21 at y 72, 18
        // blocks in all.
        snprintf(line, sizeof line,
                 "for x = %d, %d do for z = %d, %d do "
                 "D:setBlock({x, %d, z}, 'base:stone', {frozen = 'gravity'}, true) end end print('supports ' .. 'set')",
                 c[0] + 1, c[0] + 6, c[2] - 1, c[2] + 1, c[1] + k_floor);
        ASSERT_TRUE(server.console_line(line));
        // Waits until the blocks have reached this client's mirror, since look-at and the placing
        // code work on that and not on the server's world. Only the middle row is checked, the one
        // the tests aim at.
        ASSERT_TRUE(eventually(
            [&] {
                for (int32_t x = c[0] + 1; x <= c[0] + 6; x++)
                    if (cell(x, c[1] + k_floor, c[2]) != stone)
                        return false;
                return true;
            },
            20000))
            << server.log();
        // Collects the clearing calls for the occupied cells among the 18 above the middle row, so
        // that they go out as one console line. In open air the string stays empty and nothing is
        // sent.
        std::string clear;
        for (int32_t x = c[0] + 1; x <= c[0] + 6; x++)
            for (int32_t y = c[1] + k_floor + 1; y <= c[1] + k_floor + 3; y++)
                if (!cell_free(x, y, c[2]))
                    clear += "D:clearBlock({" + std::to_string(x) + ", " + std::to_string(y) + ", " +
                             std::to_string(c[2]) + "}) ";
        if (!clear.empty()) {
            ASSERT_TRUE(server.console_line(clear));
        }
        // Also runs when nothing had to be cleared, and then passes on its first look.
        ASSERT_TRUE(eventually(
            [&] {
                for (int32_t x = c[0] + 1; x <= c[0] + 6; x++)
                    for (int32_t y = c[1] + k_floor + 1; y <= c[1] + k_floor + 3; y++)
                        if (!cell_free(x, y, c[2]))
                            return false;
                return true;
            },
            20000))
            << server.log();

        ASSERT_TRUE(input_init());
        ASSERT_TRUE(lookat_init());
        r_game_events_register();
        control_renderer_start();
        r_session_restart(true);
        // The tests work with hand 1 throughout: hold() fills base:right_hand and the placing
        // calls pass 1.
        g_renderer.hand = 1;
        // The renderer's state is global and outlives a test, so the latch and the place and use
        // state are cleared; a press left from the test before would otherwise count here.
        g_renderer.latch_secondary = 0;
        r_place_reset();
        r_use_reset();
        // Sending is only a request; the tests start once the session itself reports god mode as
        // on.
        client_network_godmode_send(net, 1);
        ASSERT_TRUE(eventually([&] { return client_network_godmode_get(net); }, 20000));
    }
    void TearDown() override
    {
        // A test may end with the button still down, as the refused placement does, so both inputs
        // are released while the input table still exists.
        button(SDL_BUTTON_RIGHT, false);
        key(SDL_SCANCODE_Q, false);
        // The build shape is global too: the slab chosen in one test would shape the blocks of the
        // next.
        renderer_build_shape_set(0);
        control_renderer_stop();
        lookat_shutdown();
        input_shutdown();
        // SetUp can stop before the session is created, which leaves net null.
        if (net)
            client_network_destroy(net);
        net_channels_shutdown();
        alice.close();
        // The server must also end cleanly: a non-zero exit code fails the test that ran on it.
        EXPECT_EQ(server.stop(), 0);
        // The content goes down in the reverse of the order in SetUp: registries, locale, assets,
        // then config and command line.
        registries_shutdown(registries);
        locale_shutdown(locale);
        assets_shutdown(assets_api);
        events_flush();
        config_shutdown();
        cmdline_shutdown();
    }
    static void button(uint8_t number, bool down) { control_input_button(number, down); }
    static void key(SDL_Scancode code, bool down) { control_input_key(code, down); }
    // Reads this client's mirror, so the result may be a prediction the server has not confirmed.
    // The edit lock is held for the read and given back before the reference, because the lock
    // belongs to the store that the reference holds.
    uint16_t cell(int32_t x, int32_t y, int32_t z)
    {
        client_store_ref_t *ref = client_network_store_acquire(net);
        chunk_store_edit_lock(ref->store);
        uint16_t id = block_word_id(chunk_store_block_get(ref->store, x, y, z));
        chunk_store_edit_unlock(ref->store);
        client_store_ref_release(ref);
        return id;
    }
    bool cell_free(int32_t x, int32_t y, int32_t z)
    {
        client_store_ref_t *ref = client_network_store_acquire(net);
        chunk_store_edit_lock(ref->store);
        bool free = block_edit_cell_free(ref->store, x, y, z, g_renderer.empty_block);
        chunk_store_edit_unlock(ref->store);
        client_store_ref_release(ref);
        return free;
    }
    // The whole block word, for checking the shape as well as the id and for putting a cell back
    // exactly as it was.
    uint64_t word(int32_t x, int32_t y, int32_t z)
    {
        client_store_ref_t *ref = client_network_store_acquire(net);
        chunk_store_edit_lock(ref->store);
        uint64_t w = chunk_store_block_get(ref->store, x, y, z);
        chunk_store_edit_unlock(ref->store);
        client_store_ref_release(ref);
        return w;
    }
    // Looks straight down onto the support of column x.
    void aim_down(int32_t x)
    {
        // With c[1] at 64 the eye is at y 75.5, and the shelf's top at 73 is 2.5 below. The pitch
        // is about one degree short of vertical, which shifts the hit by some 0.04 from the middle
        // of the cell, well inside it.
        g_renderer.camera = r_camera_t{x + 0.5, c[1] + k_floor + 3.5, c[2] + 0.5, 0.0f, -1.5533f};
        float dir[3];
        r_camera_direction(&g_renderer.camera, dir);
        const float eye[3] = {(float)g_renderer.camera.x, (float)g_renderer.camera.y, (float)g_renderer.camera.z};
        lookat_update(eye, dir, g_renderer.player.dimension);
    }
    // Asks the server for the stack and waits until the session shows that item with exactly that
    // count, so a placement right after it does not act on the old hand.
    void hold(const char *item, uint32_t count)
    {
        ASSERT_TRUE(client_network_inventory_set_send(net, "base:right_hand", item, count));
        ASSERT_TRUE(eventually([&] {
            char key_text[64];
            int32_t held = 0;
            r_held_item_get(net, key_text, sizeof key_text, &held);
            return strcmp(key_text, item) == 0 && held == (int32_t)count;
        })) << held_text() << server.log();
    }
    std::string held_text()
    {
        char key_text[64];
        int32_t held = 0;
        r_held_item_get(net, key_text, sizeof key_text, &held);
        return std::string(key_text) + " x" + std::to_string(held);
    }
    // The next BLOCK_UPDATE alice gets for the cell, with that block.
    bool alice_sees(int32_t x, int32_t y, int32_t z, uint16_t block)
    {
        // Each wait is short, but the whole search is limited to 20 seconds. Updates for other
        // cells or blocks are read and dropped, so successive checks have to follow the order in
        // which the changes happen.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            net_test_frame_t frame;
            if (!alice.wait_for(PACKET_BLOCK_UPDATE, &frame, 1000))
                continue;
            packet_block_update_t update{};
            if (net_test_client_t::decode(frame, packet_block_update_read, &update) && update.x == x &&
                update.y == y && update.z == z && update.block == block)
                return true;
        }
        return false;
    }
};

// First a placement the server accepts, seen locally without waiting and then by alice. After that
// one it refuses, because the cell is taken on the server while this client believes it is free.
TEST_F(PlaceServer, APlacedBlockIsThereInTheSameFrameAndARefusedOneIsRestored)
{
    const uint32_t slab = shapes_id_get("base:shapes/slab");
    ASSERT_NE(slab, 0u);
    hold("base:stone", 64);
    renderer_build_shape_set((uint8_t)slab);
    ASSERT_EQ(renderer_build_shape_get(), slab);

    const int32_t x1 = c[0] + 2, y = c[1] + k_floor + 1;
    aim_down(x1);
    ASSERT_EQ(lookat_kind_get(), LOOKAT_BLOCK);
    button(SDL_BUTTON_RIGHT, true);
    r_block_place_try(net, 1);
    // The second call runs with the button up, so the placing code sees the press end before the
    // next one begins.
    button(SDL_BUTTON_RIGHT, false);
    r_block_place_try(net, 1);
    // Read straight after the call, with no waiting, so the slab has to come from the client's own
    // prediction and not from the server's reply.
    uint64_t placed = word(x1, y, c[2]);
    EXPECT_EQ(block_word_id(placed), stone);
    EXPECT_EQ(block_word_shape(placed), slab);
    EXPECT_TRUE(alice_sees(x1, y, c[2], stone)) << server.log();

    // Alice lays dirt in the next cell; this client has not heard of it yet
    // when it places there.
    const int32_t x2 = c[0] + 4;
    // Saved while the cell is still clear, to be written back over alice's dirt below.
    const uint64_t clear_word = word(x2, y, c[2]);
    packet_inventory_set_t set{};
    snprintf(set.slot, sizeof set.slot, "base:right_hand");
    snprintf(set.item, sizeof set.item, "base:dirt");
    set.count = 16;
    ASSERT_TRUE(alice.send_packet(PACKET_INVENTORY_SET, packet_inventory_set_write, set));
    packet_layer_action_t fill{};
    fill.kind = 0;
    fill.slot = 1;
    fill.x = x2, fill.y = y, fill.z = c[2];
    fill.block = dirt;
    fill.hand = 1;
    ASSERT_TRUE(alice.send_packet(PACKET_LAYER_ACTION, packet_layer_action_write, fill));
    // The dirt has to arrive here first. If the cell were set back earlier, the late update could
    // bring the dirt in again before the placement.
    ASSERT_TRUE(eventually([&] { return cell(x2, y, c[2]) == dirt; }, 20000)) << server.log();
    {
        client_store_ref_t *ref = client_network_store_acquire(net);
        chunk_store_edit_lock(ref->store);
        // Puts the old word into the mirror only. The server keeps the dirt, so the two now
        // disagree about this cell.
        ASSERT_TRUE(chunk_store_block_set(ref->store, x2, y, c[2], clear_word));
        chunk_store_edit_unlock(ref->store);
        client_store_ref_release(ref);
    }
    char reason[128];
    uint8_t notice = 0;
    // Empties the queue of failed uses, so the failure awaited below belongs to this placement.
    while (client_network_use_failed_take(net, reason, sizeof reason, &notice)) {
    }
    aim_down(x2);
    button(SDL_BUTTON_RIGHT, true);
    r_block_place_try(net, 1);
    EXPECT_EQ(cell(x2, y, c[2]), stone); // the prediction
    EXPECT_TRUE(eventually([&] { return client_network_use_failed_take(net, reason, sizeof reason, &notice); },
                           20000))
        << server.log();
    // The cell must end as dirt, the server's content, and not as the clear word it held just
    // before the prediction.
    EXPECT_TRUE(eventually([&] { return cell(x2, y, c[2]) == dirt; }, 20000)) << cell(x2, y, c[2]);
}

// Both actions are checked through what alice receives: a block update for the poured water and an
// item spawn for the dropped sand. The water is also looked for in the local mirror right after
// the key press.
TEST_F(PlaceServer, APouredLayerAndADroppedStackReachTheOtherPlayer)
{
    hold("base:water", 1); // a liquid stacks to one
    const int32_t x1 = c[0] + 3, y = c[1] + k_floor + 1;
    aim_down(x1);
    key(SDL_SCANCODE_Q, true);
    r_item_place_try(net, 1);
    key(SDL_SCANCODE_Q, false);
    r_item_place_try(net, 1);
    uint16_t ids[16];
    uint8_t phases[16];
    {
        client_store_ref_t *ref = client_network_store_acquire(net);
        chunk_store_edit_lock(ref->store);
        // A poured liquid is a layer in the cell, so the cell's slots are read; the water is
        // expected in the first one.
        block_edit_cell_slots(ref->store, x1, y, c[2], ids, phases);
        chunk_store_edit_unlock(ref->store);
        client_store_ref_release(ref);
    }
    EXPECT_EQ(ids[0], water);
    EXPECT_TRUE(alice_sees(x1, y, c[2], water)) << server.log();

    hold("base:sand", 5);
    // Two columns beyond the poured water, so the drop is aimed at a dry part of the shelf.
    aim_down(c[0] + 5);
    // The check below expects one item entity with all five, so the stack must leave the hand
    // undivided.
    ASSERT_TRUE(renderer_item_drop("base:right_hand", 0));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool spawned = false;
    while (!spawned && std::chrono::steady_clock::now() < until) {
        net_test_frame_t frame;
        if (!alice.wait_for(PACKET_ITEM_SPAWN, &frame, 1000))
            continue;
        packet_item_spawn_t item{};
        if (net_test_client_t::decode(frame, packet_item_spawn_read, &item)) {
            // Ids can be compared across the connection because the server loaded the same assets.
            // A spawn of something else leaves the flag false and the loop goes on until its time
            // is up.
            spawned = item.item == items_id_get("base:sand") && item.count == 5;
            // A decoded spawn owns its item state, so it is freed for every packet read, whether
            // or not it was the sand.
            item_state_free(&item.state);
        }
    }
    EXPECT_TRUE(spawned) << server.log();
}

} // namespace
