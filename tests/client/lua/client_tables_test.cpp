// The client's Lua tables in process: a real session in game with a peer that
// records what it is sent, its world copy filled in code, the renderer's
// session for the camera, and the functions called from a Lua state that
// installs the console registry as every console session does.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client/control/ghost.h"
#include "client/control/lookat.h"
#include "client/control/player_control.h"
#include "client/graphics/graphics.h"
#include "client/graphics/input.h"
#include "client/lua/client_bindings.h"
#include "client/lua/gui_bindings.h"
#include "client/session/client_network.h"
#include "client/session/client_players.h"
#include "client/world/world_mirror.h"
#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "content/registry.h"
#include "engine/config.h"
#include "engine/console.h"
#include "engine/console_session.h"
#include "engine/events.h"
#include "net/net_channels.h"
#include "net/packets_edit.h"
#include "net/packets_player.h"
#include "net/packets_world.h"
#include "render/mesh/model_bake.h"
#include "render/world/r_fog.h"
#include "render/world/r_wx.h"
#include "render/world/r_session.h"
#include "render/world/renderer.h"
#include "render/world/renderer_views.h"
#include "tests/client/session/fake_server_peer.h"
#include "tests/support/console_output_capture.h"
#include "tests/support/world_content_fixture.h"
#include "world/chunk.h"
#include "world/chunk_cells.h"
#include "world/chunk_store.h"
#include "world/dimensions.h"

namespace {

// Registered while the program's statics are initialised, before any test runs. gtest takes
// ownership of the pointer, so nothing here deletes it.
testing::Environment *const env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// The player's identity in the handshake. Its sixteen bytes are arbitrary, but the array must keep
// that length.
const uint8_t k_uuid[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// SetUp leaves a disconnected client with the Lua state ready, play() takes it into the game, and
// eval() runs one expression list against it. Tests that skip play() see what the tables answer
// without a game. Several of the subsystems used are process-wide, so whatever a test switches on
// has to be off again by the end of TearDown.
class ClientTables : public world_content_test_t {
protected:
    void SetUp() override
    {
        world_content_test_t::SetUp();
        // Relative paths resolve inside the temporary directory from here on, so files written by
        // the code under test stay out of the directory the runner started in.
        saved_cwd = std::filesystem::current_path();
        std::filesystem::current_path(cwd.path());
        ASSERT_TRUE(net_channels_init());
        ASSERT_TRUE(peer.open());
        net = client_network_create();
        ASSERT_NE(net, nullptr);
        // The bindings work on this one network object. They have to be registered before the
        // console registry is installed into the state below, because the state is filled once and
        // eval() does not install again.
        ASSERT_TRUE(client_bindings_register(net));
        ASSERT_TRUE(gui_bindings_register());
        // The world renderer's session with no window behind it.
        r_session_ops_set(&r_session_headless_ops);
        ASSERT_TRUE(renderer_init(&graphics));
        L = luaL_newstate();
        luaL_openlibs(L);
        console_registry_install(L, &installed);
    }
    // What a frame does with queued camera moves: applies and publishes them.
    static void frame()
    {
        // The order matters: the queued moves are applied first, so the publish that follows
        // carries them. Tests pass true to begin a session; false here carries on with the running
        // one.
        r_camera_ctl_apply();
        r_session_restart(false);
    }
    void TearDown() override
    {
        // The lock outlives a test that stops at a failed ASSERT before its own unlock, so it is
        // released here while the renderer is still up.
        renderer_camera_lock_set(false);
        renderer_shutdown();
        // The headless operations stay in place until the renderer has shut down, since they stand
        // behind its session.
        r_session_ops_set(nullptr);
        // gtest runs TearDown even after a fatal failure in SetUp, so the state may not have been
        // created yet.
        if (L)
            lua_close(L);
        // Null in tests that do not call play(). The reference goes back before the network it was
        // acquired from is destroyed.
        if (ref)
            client_store_ref_release(ref);
        // The bindings let go of the network before it is destroyed. StateFollowsTheSession has
        // already called this once, so a second call has to be harmless.
        client_bindings_shutdown();
        client_network_destroy(net);
        net_channels_shutdown();
        // The process leaves the temporary directory here, before the cwd member is destroyed with
        // the fixture.
        std::filesystem::current_path(saved_cwd);
        world_content_test_t::TearDown();
    }
    // In game by hand once the handshake is through, without an asset sync.
    void play()
    {
        ASSERT_TRUE(client_network_connect(net, "127.0.0.1", peer.port, k_uuid, "Ada", ""));
        ASSERT_TRUE(peer.accept());
        ASSERT_TRUE(peer.answer_handshake(0));
        // The state changes some time after the peer's answer, so it is awaited instead of being
        // read once. Forcing the in-game state earlier could be overwritten by the handshake still
        // in progress.
        ASSERT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_AWAITING_SERVER; }));
        cl_conn_state_set(net, CLIENT_CONN_IN_GAME, 0, nullptr, -1.0f);
        ref = client_network_store_acquire(net);
        ASSERT_NE(ref, nullptr);
        // The whole world copy is this one chunk, which spans y 0 to 63 in the sky tests. Cells
        // outside it, such as {1, 1, 100}, have no chunk at all, which is different from an empty
        // cell inside it.
        chunk_t *chunk = chunk_create(0, 0, 0);
        ASSERT_NE(chunk, nullptr);
        ASSERT_EQ(chunk_store_put(ref->store, chunk), chunk);
    }
    // Writes straight into the client's copy without any packet. It needs play() first, which sets
    // ref and puts the chunk in place, and the coordinates must lie within a stored chunk.
    void cell(int32_t x, int32_t y, int32_t z, uint64_t word)
    {
        ASSERT_TRUE(chunk_store_block_set(ref->store, x, y, z, word));
    }
    // The results of `return <code>` joined by tabs, or "error: <message>".
    std::string eval(const std::string &code)
    {
        // Starts from an empty stack, so that after the call the stack height is exactly the
        // number of results.
        lua_settop(L, 0);
        // The added "return" means the code must be an expression list; statements do not compile.
        // A compile error and a runtime error both leave their message on top, so one branch
        // serves both. LUA_MULTRET keeps all results, and a call that returns nothing gives an
        // empty string.
        if (luaL_loadstring(L, ("return " + code).c_str()) != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
            std::string message = std::string("error: ") + lua_tostring(L, -1);
            lua_settop(L, 0);
            return message;
        }
        std::string text;
        // The height is read again on each round, so the body must leave the stack as it found it.
        // For "1, nil" the height stays 2 and the text becomes "1", a tab, then "nil".
        for (int i = 1; i <= lua_gettop(L); i++) {
            if (i > 1)
                text += "\t";
            // Lua's own tostring is used because lua_tostring returns a null pointer for nil,
            // booleans and tables.
            lua_getglobal(L, "tostring");
            lua_pushvalue(L, i);
            lua_call(L, 1, 1);
            text += lua_tostring(L, -1);
            lua_pop(L, 1);
        }
        lua_settop(L, 0);
        return text;
    }
    // Counts what the peer has recorded so far and does not wait. Call it after waiting for a
    // later marker packet, or frames still on their way are missed.
    size_t count_seen(uint16_t type) const
    {
        size_t n = 0;
        for (uint16_t seen : peer.seen)
            n += seen == type;
        return n;
    }
    temp_dir_t cwd;
    std::filesystem::path saved_cwd;
    fake_peer_t peer;
    client_network_t *net = nullptr;
    // Keeps the world copy reachable for cell() and for tests that add chunks. It is set by play()
    // and null until then.
    client_store_ref_t *ref = nullptr;
    lua_State *L = nullptr;
    graphics_t graphics{};
    uint64_t installed = 0;
};

TEST_F(ClientTables, ItemUseFillsItsDefaults)
{
    play();
    // Just the position is given, so each other field checked below is a default filled in by the
    // binding.
    ASSERT_EQ(eval("Client.itemUse{x = 4, y = -5, z = 6}"), "true");
    frame_t frame;
    ASSERT_TRUE(peer.wait_for(PACKET_ITEM_USE, &frame));
    net_buffer_t reader = net_buffer_reader(frame.payload.data(), frame.payload.size());
    packet_item_use_t use{};
    ASSERT_TRUE(packet_item_use_read(&reader, &use));
    EXPECT_EQ(use.x, 4);
    EXPECT_EQ(use.y, -5);
    EXPECT_EQ(use.z, 6);
    EXPECT_EQ(use.face, 0);
    EXPECT_EQ(use.hand, 1);
    EXPECT_EQ(use.build_shape, 0);
    EXPECT_EQ(use.aimed_slot, 16);
    // This is what goes out when the table names no action. A name that cannot be resolved raises
    // an error instead of falling back to this value.
    EXPECT_EQ(use.action, 0xFFFFu);
    EXPECT_EQ(eval("Client.itemUse{action = 'base:no_such_action'}"),
              "error: itemUse: unknown action 'base:no_such_action'");
}

TEST_F(ClientTables, ItemPlaceAimsAtTheCellsFloorCentre)
{
    play();
    ASSERT_EQ(eval("Client.itemPlace{x = 1, y = 2, z = 3}"), "true");
    frame_t frame;
    ASSERT_TRUE(peer.wait_for(PACKET_ITEM_PLACE, &frame));
    net_buffer_t reader = net_buffer_reader(frame.payload.data(), frame.payload.size());
    packet_item_place_t place{};
    ASSERT_TRUE(packet_item_place_read(&reader, &place));
    EXPECT_EQ(place.y, 2);
    EXPECT_EQ(place.hand, 1);
    // The aim is relative to the cell, not to the world: for x = 1 the packet carries 0.5, not
    // 1.5. Height 0 puts the point on the cell's floor.
    EXPECT_FLOAT_EQ(place.aim_x, 0.5f);
    EXPECT_FLOAT_EQ(place.aim_y, 0.0f);
    EXPECT_FLOAT_EQ(place.aim_z, 0.5f);
    EXPECT_EQ(place.count, 1u);
    EXPECT_EQ(place.onto, 0u);
    EXPECT_STREQ(place.slot, "");
}

// The layer chooses the packet: absent or 0 sends a block action, and 3 sends a layer action with
// 3 in its slot field. The block name is resolved before that choice.
TEST_F(ClientTables, PlaceBlockSendsOneOfTwoPacketsAndRefusesUnknownBlocksFirst)
{
    play();
    struct place_case_t {
        const char *call;
        uint16_t type;
        // The expected slot in a layer action. It is not compared for block actions, whose branch
        // has no such check.
        uint8_t layer;
    };
    const place_case_t cases[] = {
        {"Client.placeBlock{x = 1, y = 2, z = 3, block = 'base:stone'}", PACKET_BLOCK_ACTION, 0},
        {"Client.placeBlock{x = 1, y = 2, z = 3, block = 'base:stone', layer = 0}", PACKET_BLOCK_ACTION, 0},
        {"Client.placeBlock{x = 1, y = 2, z = 3, block = 'base:stone', layer = 3, hand = 0}", PACKET_LAYER_ACTION, 3},
    };
    for (const place_case_t &c : cases) {
        SCOPED_TRACE(c.call);
        ASSERT_EQ(eval(c.call), "true");
        frame_t frame;
        ASSERT_TRUE(peer.wait_for(c.type, &frame));
        net_buffer_t reader = net_buffer_reader(frame.payload.data(), frame.payload.size());
        if (c.type == PACKET_BLOCK_ACTION) {
            packet_block_action_t action{};
            ASSERT_TRUE(packet_block_action_read(&reader, &action));
            EXPECT_EQ(action.block, content.ids.stone);
            EXPECT_EQ(action.kind, 0);
            EXPECT_EQ(action.hand, 1);
            EXPECT_EQ(action.z, 3);
        } else {
            packet_layer_action_t action{};
            ASSERT_TRUE(packet_layer_action_read(&reader, &action));
            EXPECT_EQ(action.block, content.ids.stone);
            EXPECT_EQ(action.slot, c.layer);
            EXPECT_EQ(action.hand, 0);
        }
    }
    // Refused before anything goes out: the next edit frame is the marker's.
    EXPECT_EQ(eval("Client.placeBlock{x = 1, y = 2, z = 3, block = 'base:nothing_here', layer = 3}"),
              "error: placeBlock: unknown block 'base:nothing_here'");
    // A missing block takes the same path as an unknown one, with "(nil)" standing in for the name
    // in the message.
    EXPECT_EQ(eval("Client.placeBlock{x = 1, y = 2, z = 3}"), "error: placeBlock: unknown block '(nil)'");
    // Marks how many frames the peer had recorded, so the loop below skips the valid edits sent by
    // the cases above.
    const size_t before = peer.seen.size();
    ASSERT_EQ(eval("Client.itemUse{x = 9}"), "true");
    ASSERT_TRUE(peer.wait_for(PACKET_ITEM_USE, nullptr));
    for (size_t i = before; i < peer.seen.size(); i++)
        EXPECT_TRUE(peer.seen[i] != PACKET_BLOCK_ACTION && peer.seen[i] != PACKET_LAYER_ACTION);
}

// The repeat for {1, 2, 3} comes within the quarter second and is held back, while x = 7 is
// another cell and goes out at once: three calls, two queries. All three return nil because the
// peer sends no answer. The timing relies on the calls running back to back.
TEST_F(ClientTables, BlockPhysicsAsksOncePerCellAQuarterSecondAndANewCellAtOnce)
{
    play();
    EXPECT_EQ(eval("Client.blockPhysics{1, 2, 3}"), "nil");
    EXPECT_EQ(eval("Client.blockPhysics{1, 2, 3}"), "nil");
    EXPECT_EQ(eval("Client.blockPhysics{x = 7, y = 2, z = 3}"), "nil");
    // A marker behind them: everything before it has arrived.
    ASSERT_EQ(eval("Client.itemUse{x = 9}"), "true");
    ASSERT_TRUE(peer.wait_for(PACKET_ITEM_USE, nullptr));
    EXPECT_EQ(count_seen(PACKET_BLOCK_PHYSICS_QUERY), 2u);
}

TEST_F(ClientTables, CellAtReadsFillPhaseAndPaintOfTheWorldCopy)
{
    play();
    // The last argument is the amount, and 256 is a full cell. The table reports it in sixteenths
    // of a cell, so 256 reads as fill 16 and the 128 of the water below as fill 8.
    cell(1, 1, 1, block_word_make(content.ids.stone, 0, 0, 0, 256));
    cell(2, 1, 1, block_word_make(content.ids.water, 0, 0, 1, 128));
    cell(3, 1, 1, block_word_with_paint(block_word_make(content.ids.stone, 0, 0, 0, 256), 0x1000 | 0x8F4));
    // The colour text takes the lowest hex digit first: 0x8F4 has 4, F and 8 from low to high and
    // reads as "#4f8". The unpainted stone at {1, 1, 1} gives nil.
    struct cell_case_t {
        const char *call;
        const char *result;
    };
    // An empty cell in a loaded chunk still gives a table, with fill 0 and no layers; a cell
    // without a chunk gives nil. Fractions are floored, so (1.5, 1.9, 1.2) reads cell (1, 1, 1).
    // An argument that is no position raises an error.
    const cell_case_t cases[] = {
        {"Client.cellAt{1, 1, 1}.fill, Client.cellAt{1, 1, 1}.id, Client.cellAt{1, 1, 1}.color", "16\tbase:stone\tnil"},
        {"Client.cellAt{2, 1, 1}.fill, Client.cellAt{2, 1, 1}.phase", "8\tliquid"},
        {"Client.cellAt{5, 1, 1}.fill, #Client.cellAt{5, 1, 1}.layers", "0\t0"},
        {"Client.cellAt{3, 1, 1}.color", "#4f8"},
        {"Client.cellAt{x = 1.5, y = 1.9, z = 1.2}.id", "base:stone"},
        {"Client.cellAt{1, 1, 100}", "nil"},
        {"Client.cellAt('here')", "error: bad argument #1 to '?' (position {x,y,z[,dim]} expected)"},
    };
    for (const cell_case_t &c : cases)
        EXPECT_EQ(eval(c.call), c.result) << c.call;
}

TEST_F(ClientTables, StateFollowsTheSession)
{
    EXPECT_EQ(eval("Client.state(), Client.isConnected()"), "DISCONNECTED\tfalse");
    // The connection is made by hand instead of through play(), because the states on the way are
    // what is checked.
    ASSERT_TRUE(client_network_connect(net, "127.0.0.1", peer.port, k_uuid, "Ada", ""));
    EXPECT_EQ(eval("Client.state()"), "CONNECTING");
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(peer.answer_handshake(0));
    ASSERT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_AWAITING_SERVER; }));
    // Waiting for the server is still CONNECTING to Lua, so two internal states share one name.
    // Scripts see PLAYING once the game state is reached.
    EXPECT_EQ(eval("Client.state(), Client.stats().state, Client.stats().port"),
              "CONNECTING\tCONNECTING\t" + std::to_string(peer.port));
    cl_conn_state_set(net, CLIENT_CONN_IN_GAME, 0, nullptr, -1.0f);
    EXPECT_EQ(eval("Client.state(), Client.isConnected()"), "PLAYING\ttrue");
    eval("Client.disconnect('bye')");
    // The disconnect takes effect later than the call returns, so the state is awaited before the
    // second call, which must then be refused.
    ASSERT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_DISCONNECTED; }));
    EXPECT_EQ(eval("Client.disconnect()"), "error: disconnect: not in a game");
    // Without a session at all.
    client_bindings_shutdown();
    // The call still gives two values without a session, an empty table and false. The inner
    // parentheses cut it to the table alone, so next() gets a single argument, and its nil shows
    // the table is empty.
    EXPECT_EQ(eval("select('#', Client.gasesAt{0, 0, 0}), next((Client.gasesAt{0, 0, 0})), "
                   "select(2, Client.gasesAt{0, 0, 0})"),
              "2\tnil\tfalse");
    // Without a network behind them the tables answer with neutral values: an empty host, false
    // for a send and nil for a cell. Disconnecting remains an error.
    EXPECT_EQ(eval("Client.state(), Client.stats().host, Client.itemUse{}, Client.cellAt{0, 0, 0}"),
              "DISCONNECTED\t\tfalse\tnil");
    EXPECT_EQ(eval("Client.disconnect()"), "error: disconnect: not in a game");
}

// play() is not called, so a well-formed address reaches the session check and returns false,
// while a malformed one raises an error first. The two outcomes tell which check ran.
TEST_F(ClientTables, SlotAddressesAreCheckedBeforeTheSession)
{
    struct slot_case_t {
        const char *call;
        const char *result;
    };
    // Entity slot numbers run from 1 to 65535, so 0 and 65536 are both refused. Clearing with nil
    // is a matter for named slots; an entity slot insists on a stack.
    const slot_case_t cases[] = {
        {"Client.move('entity/0', 'base:left_hand')",
         "error: bad argument #1 to '?' (an entity slot address needs a slot number >= 1)"},
        {"Client.move('base:left_hand', 'entity/65536')",
         "error: bad argument #2 to '?' (an entity slot address needs a slot number >= 1)"},
        {"Client.move('entity@1,2/3', 'base:left_hand')", "error: bad argument #1 to '?' (\"entity@x,y,z/<i>\" expected)"},
        {"Client.move('entity@1,2,3/0', 'base:left_hand')",
         "error: bad argument #1 to '?' (an entity slot address needs a slot number >= 1)"},
        {"Client.move('entity@1,2,3/1', 'base:left_hand')", "false"},
        {"Client.setSlot('entity/1', nil)", "error: bad argument #2 to '?' (an entity slot takes a { item, count } stack)"},
        {"Client.setSlot('base:left_hand', 5)", "error: bad argument #2 to '?' (a { item, count } stack or nil expected)"},
        {"Client.setSlot('base:left_hand', {item = 'base:stone', count = -1})",
         "error: bad argument #2 to '?' (count must be >= 0)"},
        {"Client.drop('base:left_hand', -1)", "error: bad argument #2 to '?' (count must be >= 0)"},
        {"Client.gasesAt{0, 0, 0}", "table: "},
        {"select('#', Client.gasesAt{0, 0, 0}), select(2, Client.gasesAt{0, 0, 0})", "2\tfalse"},
        {"isServer()", "false"},
    };
    for (const slot_case_t &c : cases) {
        std::string got = eval(c.call);
        // Compares just the expected text's length, because a table prints as "table: " followed
        // by an address that changes from run to run. Error texts may therefore be cut short in
        // the list too.
        EXPECT_EQ(got.substr(0, strlen(c.result)), c.result) << c.call;
    }
}

TEST_F(ClientTables, SlotMovesTakeTheirRoutes)
{
    play();
    ASSERT_EQ(eval("Client.move('base:left_hand', 'base:right_hand', -4)"), "true");
    frame_t frame;
    ASSERT_TRUE(peer.wait_for(PACKET_SLOT_MOVE, &frame));
    net_buffer_t reader = net_buffer_reader(frame.payload.data(), frame.payload.size());
    packet_slot_move_t move{};
    ASSERT_TRUE(packet_slot_move_read(&reader, &move));
    EXPECT_STREQ(move.from, "base:left_hand");
    EXPECT_STREQ(move.to, "base:right_hand");
    EXPECT_EQ(move.count, 0u); // a negative count moves the whole stack
    // Clearing a slot has no packet of its own: nil goes out as an inventory set with an empty
    // item name and count 0.
    ASSERT_EQ(eval("Client.setSlot('base:left_hand', nil)"), "true");
    ASSERT_TRUE(peer.wait_for(PACKET_INVENTORY_SET, &frame));
    // The frame now holds another payload, so the reader has to be built again; the old one points
    // at the slot move's bytes.
    reader = net_buffer_reader(frame.payload.data(), frame.payload.size());
    packet_inventory_set_t set{};
    ASSERT_TRUE(packet_inventory_set_read(&reader, &set));
    EXPECT_STREQ(set.slot, "base:left_hand");
    EXPECT_STREQ(set.item, "");
    EXPECT_EQ(set.count, 0u);
}

TEST_F(ClientTables, CameraFollowsTheRenderSession)
{
    play();
    // In game but before the renderer's session has started: the queries answer nil, while taking
    // the lock is an error.
    EXPECT_EQ(eval("Camera.position(), Camera.direction(), LookAt.target(), Camera.isLocked()"),
              "nil\tnil\tnil\tfalse");
    EXPECT_EQ(eval("Camera.setLocked(true)"), "error: no active world session");
    // Starts the renderer's session, after which the camera has a position to report.
    r_session_restart(true);
    EXPECT_EQ(eval("math.floor(Camera.position().x * 10), math.floor(Camera.position().z)"), "105\t-3");

    // Unlocked: refused before the table's fields are read.
    EXPECT_EQ(eval("Camera.setDirection(setmetatable({}, {__index = function() error('read') end}))"),
              "error: camera not locked (Camera.setLocked(true) first)");
    ASSERT_EQ(eval("Camera.setLocked(true)"), "");
    // Moves are queued, so frame() must run before the direction is read back or changed in part.
    // The second call gives a pitch alone and has to keep the yaw of 30 that the first one
    // applied.
    ASSERT_EQ(eval("Camera.setDirection{yaw = 30, pitch = 0}"), "");
    frame();
    ASSERT_EQ(eval("Camera.setDirection{pitch = -20}"), "");
    frame();
    EXPECT_EQ(eval("math.floor(Camera.direction().yaw + 0.5), math.floor(Camera.direction().pitch + 0.5)"),
              "30\t-20");
    // A vector needs all three parts and a length above zero, since no direction can be derived
    // from (0, 0, 0). A table with x and y but no z counts as neither form.
    EXPECT_EQ(eval("Camera.setDirection{x = 0, y = 0, z = 0}"), "error: bad argument #1 to '?' (zero-length direction)");
    EXPECT_EQ(eval("Camera.setDirection{x = 1, y = 0}"),
              "error: bad argument #1 to '?' ({x,y,z} or {pitch,yaw} expected)");
    // The angles win over the vector.
    ASSERT_EQ(eval("Camera.setDirection{yaw = 90, x = 0, y = 0, z = -1}"), "");
    frame();
    // Adding 0.5 before the floor rounds to the nearest degree, so a small float error in the
    // stored angle does not matter.
    EXPECT_EQ(eval("math.floor(Camera.direction().yaw + 0.5)"), "90");
    ASSERT_EQ(eval("Camera.setLocked(false)"), "");
}

TEST_F(ClientTables, SkyMapIsClampedAndBlankWithoutASyncedMap)
{
    play();
    EXPECT_EQ(eval("Sky.map()"), "error: no active world session");
    r_session_restart(true);
    // The radius is clamped from below to 1, which gives a 3 by 3 map with the camera's mark in
    // the middle.
    EXPECT_EQ(eval("Sky.map(0)"), "   \n @ \n   \n");
    // The radius is clamped from above to 47, so the map is 2 * 47 + 1 = 95 cells on a side.
    const std::string big = eval("Sky.map(100)");
    size_t lines = 0, at = 0;
    // Each row ends in a newline, the last one too, so counting newlines counts rows. The distance
    // from a row's start to its newline is its width without the newline.
    for (size_t start = 0, end; (end = big.find('\n', start)) != std::string::npos; start = end + 1) {
        EXPECT_EQ(end - start, 95u);
        lines++;
    }
    EXPECT_EQ(lines, 95u);
    at = big.find('@');
    // A row takes 96 characters with its newline. The centre lies after 47 full rows and 47 cells:
    // 47 * 96 + 47 = 4559.
    EXPECT_EQ(at, 47u * 96u + 47u);
    // Nothing but blanks, newlines and the mark may appear, as no map has been synced.
    EXPECT_EQ(big.find_first_not_of(" \n@"), std::string::npos);
    EXPECT_EQ(eval("Sky.cell()"), "nil");
    EXPECT_EQ(eval("Sky.setWeather('auto'), Sky.setWeather('clear')"), "true\ttrue");
    EXPECT_EQ(eval("Sky.setWeather('base:weather/none_such')"),
              "error: unknown weather 'base:weather/none_such' (a ns:weather/x id, or clear/auto to resume)");
    EXPECT_EQ(eval("Weather.at().id, Climate.at().season, Climate.at().season_count"), "\t0\t0");
}

TEST_F(ClientTables, LookAtNamesTheBlocksLocaleKey)
{
    play();
    ASSERT_TRUE(lookat_init());
    cell(8, 4, 8, block_word_make(content.ids.stone, 0, 0, 0, 256));
    r_session_restart(true);
    // The eye is 1.5 above the top of the stone in cell y = 4 and looks straight down, so the ray
    // enters through the top face, reported as face 1.
    const float eye[3] = {8.5f, 6.5f, 8.5f}, down[3] = {0.0f, -1.0f, 0.0f};
    lookat_update(eye, down, 0);
    EXPECT_EQ(eval("LookAt.target().type, LookAt.target().name, LookAt.target().id, LookAt.target().face"),
              "block\tbase:blocks.stone\tbase:stone\t1");
    EXPECT_EQ(eval("LookAt.target().pos.y, LookAt.target().def == " + std::to_string(content.ids.stone)),
              "4\ttrue");
    lookat_clear();
    EXPECT_EQ(eval("LookAt.target()"), "nil");
    // ClientTables does not shut the look-at down in its TearDown, so the test pairs its own init
    // with this.
    lookat_shutdown();
}

// An unbound action must be remembered as unbound. Were an empty stored binding read as a missing
// one, the default seen at the start would return after the second init.
TEST_F(ClientTables, UnbindingAnActionSurvivesARestart)
{
    ASSERT_TRUE(input_init());
    EXPECT_NE(eval("Input.binding('jump')"), "");
    // Leaving out the second argument unbinds the action.
    EXPECT_EQ(eval("Input.setBinding('jump')"), "true");
    EXPECT_EQ(eval("Input.binding('jump')"), "");
    input_shutdown();
    ASSERT_TRUE(input_init());
    EXPECT_EQ(eval("Input.binding('jump'), Input.isPressed('jump')"), "\tfalse");
    EXPECT_EQ(eval("Input.isPressed('no_such_action')"), "error: unknown input action 'no_such_action'");
    input_shutdown();
}

// Two threads change one stored list through read, change and write steps. If those interleaved,
// one thread's write would drop the other's entry and the final count would be wrong.
TEST_F(ClientTables, StoredServersKeepEveryChangeOfTwoSessionsAtOnce)
{
    config_meta_t none{};
    config_json_register("servers", "[]", "List of known servers", &none);
    ASSERT_TRUE(config_json_set("servers", "[]"));
    const int each = 60;
    auto session = [&](const char *prefix) {
        // Each thread has its own Lua state, because a state must not be used by two threads at
        // once. What they share is the stored list behind the Servers table.
        lua_State *S = luaL_newstate();
        luaL_openlibs(S);
        uint64_t generation = 0;
        console_registry_install(S, &generation);
        // Each thread creates 60 servers and destroys its first 30. The prefix keeps the names of
        // the two threads apart, so neither touches an entry of the other.
        const std::string code = std::string("for i = 1, ") + std::to_string(each) +
                                 " do Servers.create('" + prefix + "' .. i, 'h:' .. i) end "
                                 "for i = 1, " + std::to_string(each / 2) +
                                 " do Servers.get('" + prefix + "' .. i):destroy() end";
        // EXPECT rather than ASSERT, so the state is closed even when the script fails. The
        // message is read from the stack just in that case.
        EXPECT_EQ(luaL_dostring(S, code.c_str()), 0) << lua_tostring(S, -1);
        lua_close(S);
    };
    std::thread a(session, "a"), b(session, "b");
    a.join();
    b.join();
    // 30 entries remain from each thread, 60 together, which equals the number one thread created.
    // a1 is among the destroyed ones and b60 among those kept.
    EXPECT_EQ(eval("#Servers.list()"), std::to_string(each));
    EXPECT_EQ(eval("Servers.get('a1'), Servers.get('b' .. " + std::to_string(each) + ").uri"),
              "nil\th:" + std::to_string(each));
}

TEST_F(ClientTables, RestrictedSessionsNeverReachTheStoredServers)
{
    config_meta_t none{};
    config_json_register("servers", "[]", "List of known servers", &none);
    ASSERT_TRUE(config_json_set("servers", "[{\"name\": \"home\", \"address\": \"h:1\", \"password\": \"pw\"}]"));
    console_output_capture_t capture;
    capture.start();
    console_session_t *trusted = console_session_create("trusted");
    console_session_t *restricted = console_session_create_flags("peer", CONSOLE_SESSION_RESTRICTED);
    ASSERT_TRUE(trusted && restricted);
    // The control: an ordinary session reads the stored password, so the refusals below come from
    // the restricted flag and not from a missing entry.
    EXPECT_EQ(capture.texts(trusted, "print(Servers.get('home').password)"), std::vector<std::string>{"pw"});
    const char *const calls[] = {"Servers.list()", "Servers.get('home')", "Servers.create('x', 'h:2')"};
    // pcall turns the error into a value, and select(2, ...) takes the message after the false.
    for (const char *call : calls)
        EXPECT_EQ(capture.texts(restricted, std::string("print(select(2, pcall(function() return ") + call + " end)))"),
                  std::vector<std::string>{"Servers: not available to this session"})
            << call;
    console_session_destroy(restricted);
    console_session_destroy(trusted);
    capture.stop();
    // Still the one seeded entry, so the refused create left nothing behind.
    EXPECT_EQ(eval("#Servers.list()"), "1");
}

TEST_F(ClientTables, ChangingThePlayersNameRenamesInGame)
{
    play();
    config_meta_t none{};
    config_string_register("player.name", "", "Player display name", &none);
    ASSERT_TRUE(config_string_set("player.name", "Bea"));
    // The change reaches the client as an event, and events wait in a queue until they are
    // flushed. Without this no rename would be sent for the peer to receive.
    events_flush();
    frame_t frame;
    ASSERT_TRUE(peer.wait_for(PACKET_PLAYER_RENAME, &frame));
    net_buffer_t reader = net_buffer_reader(frame.payload.data(), frame.payload.size());
    packet_player_rename_t rename{};
    ASSERT_TRUE(packet_player_rename_read(&reader, &rename));
    EXPECT_STREQ(rename.name, "Bea");
}

// Adds a weather of its own to the content and drives the weather's frames with a made-up clock,
// so the fades need no real waiting.
class ClientWeather : public ClientTables {
protected:
    void SetUp() override
    {
        // Written before the base SetUp, which must find the file when it loads the content.
        content.write("base/weather/drizzle.json",
                      R"({"name": "base:weather.drizzle.name", "ambience": {"cloud_coverage": 0.5},
                          "effects": [{"type": "liquid_precipitation", "liquid": "base:water", "intensity": 1}]})");
        ClientTables::SetUp();
    }
    // Frames of a quarter second each until the smoothed values sit on their targets.
    void settle()
    {
        // 200 steps of 250 ms make 50 seconds on the made-up clock. The clock is a member and
        // keeps rising over several calls, so the frame times do not run backwards.
        for (int i = 0; i < 200; i++) {
            clock_ms += 250;
            r_wx_frame_update_at(clock_ms);
        }
    }
    uint64_t clock_ms = 1000;
};

TEST_F(ClientWeather, PinnedWeatherShowsUntilAutoResumes)
{
    EXPECT_EQ(eval("Weather.at().id, Sky.weather().intensity"), "\t0");
    EXPECT_EQ(eval("Sky.setWeather('base:weather/drizzle', 0.5)"), "true");
    // The weather is pinned at once; its looks approach it frame by frame.
    EXPECT_EQ(eval("Weather.at().id, Weather.at().name, Sky.weather().id, Sky.weather().intensity"),
              "base:weather/drizzle\tbase:weather.drizzle.name\tbase:weather/drizzle\t0");
    settle();
    EXPECT_EQ(eval("('%.3f %.3f'):format(Sky.weather().intensity, Sky.weather().coverage)"), "0.500 0.500");
    EXPECT_EQ(eval("Sky.setWeather('base:weather/drizzle', 7)"), "true");
    settle();
    // The requested intensity of 7 is clamped to 1.
    EXPECT_EQ(eval("('%.3f'):format(Sky.weather().intensity)"), "1.000");
    // The pinned id is gone at once, while the intensity fades and reaches 0 after the frames of
    // settle().
    EXPECT_EQ(eval("Sky.setWeather('auto'), Weather.at().id"), "true\t");
    settle();
    EXPECT_EQ(eval("('%.3f'):format(Sky.weather().intensity)"), "0.000");
}

// The camera's view of the sky over the world copy, with models baked from
// the content as a render session bakes them.
class ClientSky : public ClientTables {
protected:
    void SetUp() override
    {
        // Three blocks for three answers: rock is opaque, glass is mostly transparent, and leaves
        // are a full cube exempted through the canopy tag. They must be written before the base
        // SetUp loads the content.
        content.write("base/blocks/rock.json", R"({"texture": "base:blocks/rock"})");
        content.write("base/blocks/glass.json", R"({"texture": "base:blocks/glass",
                          "properties": {"density": {"solid": 2500}, "transparency": {"solid": 0.9}}})");
        content.write("base/blocks/leaves.json", R"({"texture": "base:blocks/leaves"})");
        content.write("base/tags/blocks/canopy.json", R"({"values": ["base:leaves"]})");
        ClientTables::SetUp();
        uint32_t slots = registry_slot_count(blocks_registry_get());
        // One entry per registry slot, so a block's id is its index. Slots without a block keep an
        // empty model.
        models.resize(slots);
        for (uint32_t id = 0; id < slots; id++)
            if (const block_def_t *def = blocks_def_by_id((uint16_t)id))
                model_bake(def, &models[id]);
        rock = blocks_id_get("base:rock");
        glass = blocks_id_get("base:glass");
        leaves = blocks_id_get("base:leaves");
        // Leaves must be a full cube like rock. Otherwise they could go uncounted because of their
        // shape, and the canopy case would not show that the tag matters.
        ASSERT_TRUE(rock && models[rock].full_cube && models[leaves].full_cube);
        ASSERT_NE(glass, 0);
        ASSERT_NE(leaves, 0);
    }
    void TearDown() override
    {
        // The renderer only borrows the models, so its pointer is cleared first and the models are
        // freed after the base TearDown has shut it down.
        g_renderer.block_models = nullptr;
        g_renderer.block_model_count = 0;
        ClientTables::TearDown();
        for (model_baked_t &m : models)
            model_baked_free(&m);
    }
    // In game with the camera at (8.5, y, 8.5) and the session's models.
    void start(float y)
    {
        play();
        r_session_restart(true);
        // Points into the vector's storage, so models must not be resized while a session uses it.
        g_renderer.block_models = models.data();
        g_renderer.block_model_count = (uint32_t)models.size();
        place(y);
    }
    static void place(float y)
    {
        g_renderer.camera.x = 8.5f, g_renderer.camera.y = y, g_renderer.camera.z = 8.5f;
        // The sky answers are cached. After the camera moves or a cell is changed directly in the
        // store, the caches have to be dropped or the old answer comes back.
        r_fog_caches_reset();
    }
    uint64_t solid(uint16_t id) const { return block_word_make(id, 0, 0, CHUNK_PHASE_SOLID, 256); }
    std::vector<model_baked_t> models;
    uint16_t rock = 0, glass = 0, leaves = 0;
};

TEST_F(ClientSky, CoverCountsOpaqueCellsAboveButNotCanopyOrGlass)
{
    start(10.5f);
    // The camera is in cell y = 10 and cells above it are counted. So {5, 10} gives 0, its own
    // cell included, and {20, 40, 63} gives 3 up to the chunk's last cell.
    struct {
        const char *what;
        std::vector<int> ys;
        uint16_t block;
        uint32_t expect;
    } cases[] = {
        {"open", {}, 0, 0},
        {"canopy", {20}, leaves, 0},
        {"glass", {20, 30}, glass, 0},
        {"one stone", {20}, rock, 1},
        {"below the camera", {5, 10}, rock, 0},
        {"three stones", {20, 40, 63}, rock, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Empties the column first, so blocks of the previous case do not add to this one.
        for (int y = 0; y < 64; y++)
            cell(8, y, 8, 0);
        for (int y : c.ys)
            cell(8, y, 8, solid(c.block));
        r_fog_caches_reset();
        EXPECT_EQ(r_camera_sky_cover(), c.expect);
    }
    // A uniform stone chunk above adds all its 64 cells at once.
    for (int y = 0; y < 64; y++)
        cell(8, y, 8, 0);
    // A new chunk's cells all refer to palette entry 0, so changing that one word turns the whole
    // chunk to rock. With the column below emptied, the count is exactly 64.
    chunk_t *roof = chunk_create(0, 1, 0);
    ASSERT_NE(roof, nullptr);
    roof->palette[0].word = solid(rock);
    ASSERT_EQ(chunk_store_put(ref->store, roof), roof);
    r_fog_caches_reset();
    EXPECT_EQ(r_camera_sky_cover(), 64u);
}

TEST_F(ClientSky, BuriedFollowsTheDepthBelowTheSurface)
{
    start(11.0f);
    g_r_wx.sky_thin = 0.0f;
    EXPECT_FLOAT_EQ(r_camera_surface_depth(), 0.0f);
    // Open ground: the horizon is cut below the flat edge of the near chunks.
    EXPECT_LT(r_sky_horizon_cut(), -0.02f);
    // Depth runs from the camera at 11 to the top of the highest block: cell 40 ends at 41 and
    // gives 30, cell 16 ends at 17 and gives 6, and cell 5 ends below the camera and gives 0. A
    // depth of 6 counts as half buried and 30 as fully.
    struct {
        int surface_cell;
        float depth, buried;
    } cases[] = {{40, 30.0f, 1.0f}, {16, 6.0f, 0.5f}, {5, 0.0f, 0.0f}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.surface_cell);
        for (int y = 0; y < 64; y++)
            cell(8, y, 8, 0);
        cell(8, c.surface_cell, 8, solid(rock));
        r_fog_caches_reset();
        EXPECT_FLOAT_EQ(r_camera_surface_depth(), c.depth);
        EXPECT_FLOAT_EQ(r_camera_buried(), c.buried);
        // Below the surface the cut sits at -0.02 for both depths, while open ground puts it
        // lower.
        if (c.depth > 0.0f) {
            EXPECT_FLOAT_EQ(r_sky_horizon_cut(), -0.02f);
        }
    }
    g_r_wx.sky_thin = 1.0f;
    EXPECT_FLOAT_EQ(r_camera_buried(), 0.0f);
}

TEST_F(ClientSky, ServerLightningOfThisDimensionBecomesStrikes)
{
    start(10.5f);
    // Writes the event to bytes and hands them to the client's own handler, so the packet format
    // is covered without the peer sending anything.
    auto send = [&](uint16_t dimension, uint8_t kind, int32_t x) {
        packet_weather_event_t e{};
        e.dimension = dimension, e.kind = kind, e.x = x, e.y = 70, e.z = -4;
        e.red = 0.5f, e.green = 0.6f, e.blue = 0.7f, e.intensity = 2.0f;
        uint8_t bytes[256];
        net_buffer_t w = net_buffer_writer(bytes, sizeof bytes);
        ASSERT_TRUE(packet_weather_event_write(&w, &e));
        // The reader ends where the writer stopped, so the unused rest of the buffer is not taken
        // as data.
        net_buffer_t r = net_buffer_reader(bytes, w.position);
        cl_weather_event_handle(net, &r);
    };
    // Of the four events two become strikes: the second is for dimension 1 and the third has kind
    // 1. The strikes from x = 3 and x = 6 therefore sit next to each other in slots 0 and 1.
    send(0, 0, 3);
    send(1, 0, 4);
    send(0, 1, 5);
    send(0, 0, 6);
    r_wx_frame_update_at(1000);
    // A strike is centred on its column: x 3 becomes 3.5 and z -4 becomes -3.5, while the height
    // stays at 70.
    EXPECT_FLOAT_EQ(g_r_wx.strikes[0].position[0], 3.5f);
    EXPECT_FLOAT_EQ(g_r_wx.strikes[0].position[1], 70.0f);
    EXPECT_FLOAT_EQ(g_r_wx.strikes[0].position[2], -3.5f);
    EXPECT_FLOAT_EQ(g_r_wx.strikes[0].color[2], 0.7f);
    EXPECT_FLOAT_EQ(g_r_wx.strikes[0].intensity, 2.0f);
    EXPECT_FLOAT_EQ(g_r_wx.strikes[1].position[0], 6.5f);
    // A time of 0 marks a slot that holds no strike.
    EXPECT_EQ(g_r_wx.strikes[2].ms, 0u);
    // The queue was drained: nothing more arrives.
    packet_weather_event_t left[8];
    EXPECT_EQ(client_network_weather_events_poll(net, left, 8), 0u);
    // The map follows the session: valid in game, dropped under a forced weather.
    EXPECT_EQ(g_r_wx.map.valid, 1);
    ASSERT_TRUE(renderer_weather_override("base:weather/clear", 1.0f));
    // The override shows up in the map with the next weather frame, so one has to run before the
    // check.
    r_wx_frame_update_at(1100);
    EXPECT_EQ(g_r_wx.map.valid, 0);
    ASSERT_TRUE(renderer_weather_override("auto", 1.0f));
}

TEST_F(ClientSky, TimeViewSplitsTheWorldTickIntoDaysYearsAndSeasons)
{
    start(10.5f);
    // The seasons are filled in by hand, so the ids the view returns can be compared with this
    // list.
    g_renderer.dim.season_count = 4;
    const char *ids[4] = {"spring", "summer", "autumn", "winter"};
    for (int i = 0; i < 4; i++)
        g_renderer.dim.seasons[i].id = ids[i];
    // With 1000 ticks a day, tick 8750 is day 8 and three quarters through it. A year of 8 days
    // makes that year 1, day 0. With a year length of 0 there are no years: the year stays 0, the
    // day of the year keeps counting to 8, and there is no season.
    struct {
        uint64_t tick;
        int64_t day_length, year_length;
        uint64_t day, year, day_of_year;
        float fraction;
    } cases[] = {
        {0, 1000, 8, 0, 0, 0, 0.0f},
        {2500, 1000, 8, 2, 0, 2, 0.5f},
        {8750, 1000, 8, 8, 1, 0, 0.75f},
        {8750, 1000, 0, 8, 0, 8, 0.75f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tick);
        dimension_cycle_set(0, c.day_length, c.year_length);
        // With the rate at zero the view reports exactly the tick written on the next line.
        net->tick_rate = 0;
        net->world_tick = c.tick;
        renderer_time_view_t view{};
        ASSERT_TRUE(renderer_time_view_get(&view));
        EXPECT_EQ(view.tick, c.tick);
        EXPECT_EQ(view.day_length, (uint64_t)c.day_length);
        EXPECT_EQ(view.day, c.day);
        EXPECT_EQ(view.year, c.year);
        EXPECT_EQ(view.day_of_year, c.day_of_year);
        EXPECT_FLOAT_EQ(view.day_fraction, c.fraction);
        EXPECT_EQ(view.season_count, 4);
        if (c.year_length) {
            // The test does not fix which season a day falls in, just that the index is valid and
            // the id belongs to it.
            ASSERT_GE(view.season, 0);
            EXPECT_STREQ(view.season_id, ids[view.season]);
        } else {
            EXPECT_EQ(view.season, -1);
            EXPECT_STREQ(view.season_id, "");
        }
        renderer_time_debug_t debug{};
        // The debug view must agree with the time view on the day and the season.
        ASSERT_TRUE(renderer_time_debug_get(&debug));
        EXPECT_EQ(debug.day, c.day);
        EXPECT_STREQ(debug.season, view.season_id);
    }
    // The cycle is set for the dimension and not for this fixture, so it is put back to zero
    // before the test ends.
    dimension_cycle_set(0, 0, 0);
    // Without a running session the view is refused, even though the client is still in game.
    g_renderer.session_running.store(0);
    renderer_time_view_t view{};
    EXPECT_FALSE(renderer_time_view_get(&view));
}

// Sets up what the placement ghost draws on: input, the look-at target, the renderer's game events
// and the setting that turns it on. A test calls hold() for the item, then aim() for the target,
// and then updates the ghost.
class ClientPreview : public ClientTables {
protected:
    void SetUp() override
    {
        content.write("base/items/sand.json", R"({"material": "base:sand"})");
        content.write("base/items/lamp.json", R"({"material": "base:lamp"})");
        ClientTables::SetUp();
        ASSERT_TRUE(input_init());
        ASSERT_TRUE(lookat_init());
        r_game_events_register();
        config_bool_register("graphics.placement_ghost", true, "ghost", nullptr);
        ASSERT_TRUE(config_bool_set("graphics.placement_ghost", true));
    }
    void TearDown() override
    {
        // The ghost goes first, while the renderer is still up, and the base TearDown comes last.
        r_ghost_destroy();
        lookat_shutdown();
        input_shutdown();
        ClientTables::TearDown();
    }
    // Puts an item in the right hand the way the server does, by writing an inventory packet and
    // passing its bytes to the client's handler. The packet is zeroed and counts one slot, so that
    // slot is all it describes.
    void hold(const char *item, uint32_t count)
    {
        packet_player_inventory_t *packet = new packet_player_inventory_t{};
        packet->count = 1;
        snprintf(packet->slots[0].slot, sizeof packet->slots[0].slot, "base:right_hand");
        snprintf(packet->slots[0].item, sizeof packet->slots[0].item, "%s", item);
        packet->slots[0].count = count;
        std::vector<uint8_t> bytes(1 << 16);
        net_buffer_t w = net_buffer_writer(bytes.data(), bytes.size());
        ASSERT_TRUE(packet_player_inventory_write(&w, packet));
        net_buffer_t r = net_buffer_reader(bytes.data(), w.position);
        cl_inventory_handle(net, &r);
        delete packet;
    }
    // Straight down from above the cell's column.
    static void aim(double x, double y, double z)
    {
        // The pitch stops about one degree short of vertical, which is -1.5708. Over the 2.5 units
        // from y = 12.5 down to the floor at 10 the ray drifts sideways by about 0.04, so it stays
        // in the column it starts above.
        g_renderer.camera = r_camera_t{x, y, z, 0.0f, -1.5533f};
        float dir[3];
        // The look-at ray uses the direction computed from the camera, so the target and the
        // renderer's view cannot disagree.
        r_camera_direction(&g_renderer.camera, dir);
        const float eye[3] = {(float)x, (float)y, (float)z};
        lookat_update(eye, dir, 0);
    }
};

TEST_F(ClientPreview, PlacementPreviewIsTheGhostsCell)
{
    play();
    // A stone floor at y = 9 under both aiming points. Its top is at 10, so the block to be placed
    // belongs in cell y = 10.
    for (int32_t x = 0; x < 16; x++)
        for (int32_t z = 0; z < 16; z++)
            cell(x, 9, z, block_word_make(content.ids.stone, 0, 0, 0, 256));
    r_session_restart(true);
    g_renderer.hand = 1;
    // No item is held and no ghost has been updated yet, so there is nothing to preview.
    EXPECT_EQ(eval("Client.placementPreview()"), "nil");
    struct preview_case_t {
        const char *item;
        double x, z;
    };
    const preview_case_t cases[] = {{"base:lamp", 8.5, 8.5}, {"base:sand", 5.5, 3.5}};
    for (const preview_case_t &c : cases) {
        SCOPED_TRACE(c.item);
        hold(c.item, 4);
        aim(c.x, 12.5, c.z);
        r_ghost_update(net, 1);
        renderer_placement_preview_t ghost{};
        ASSERT_TRUE(renderer_placement_preview_get(&ghost));
        char expected[256];
        // The expected text is built from the renderer's own preview in the order the Lua function
        // returns its fields, joined by tabs as eval() joins them.
        snprintf(expected, sizeof expected, "%d\t%d\t%d\t%s\t%d\t%s\t%s", ghost.x, ghost.y, ghost.z,
                 blocks_def_by_id(ghost.block)->id, ghost.orientation, ghost.snap ? "true" : "false",
                 ghost.whole_model ? "true" : "false");
        EXPECT_EQ(eval("(function(p) return p.x, p.y, p.z, p.block, p.orientation, p.snap, p.model end)"
                       "(Client.placementPreview())"),
                  expected);
        // Checked against a fixed number too, since the comparison above would also pass if both
        // sides named the same wrong cell.
        EXPECT_EQ(ghost.y, 10);
    }
    // The session is marked as stopped before TearDown destroys the ghost and shuts the renderer
    // down.
    g_renderer.session_running.store(0);
}

} // namespace
