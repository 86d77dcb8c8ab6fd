// Placement on a session in game without a server: its chunk store filled in
// code, its inventory and ground items fed through its packet handlers, input
// made of SDL events, and what it sends read back from its out queue. Covers
// the new-press latch, the cost over all slots, poured layers against laid
// items, the place-item repeat, stacking onto an aimed item, throwing, item
// drops by slot, hand selection and the ghost.
#include "client/control/place.h"

#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "client/control/ghost.h"
#include "client/control/lookat.h"
#include "client/control/player_control.h"
#include "client/control/use.h"
#include "client/control/use_standin.h"
#include "client/graphics/input.h"
#include "content/item_state.h"
#include "content/items.h"
#include "content/shapes.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/sockets.h"
#include "engine/threads.h"
#include "net/net_stream.h"
#include "net/packet_types.h"
#include "net/packets_edit.h"
#include "net/packets_player.h"
#include "render/mesh/model_bake.h"
#include "render/world/r_session.h"
#include "render/world/renderer.h"
#include "tests/client/control/control_input.h"
#include "tests/client/control/control_fixture.h"
#include "tests/support/net_test_server.h"
#include "ui/ui.h"
#include "world/chunk_cells.h"

namespace {

// The initializer runs before main, so the content environment is registered ahead of every test.
// googletest takes ownership of the object and deletes it; the variable exists so that the call
// can be made at namespace scope.
testing::Environment *const env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// The time placement reads through fake_clock. Tests move it by hand, so repeat timing does not
// depend on how long sent() waits on the real socket.
uint64_t g_now = 0;
uint64_t fake_clock(void)
{
    return g_now;
}

// One received frame with its own copy of the payload, so it outlives the callback that handed it
// over.
struct frame_t {
    uint16_t type;
    std::vector<uint8_t> payload;
};

// Fixture whose tests run one cycle: fill the inventory, aim, feed input events, poll placement
// with a call such as r_block_place_try, then compare what sent() returns with the chunk store.
// The polls stand in for frames, so a press or release counts once a poll has seen it.
class Place : public control_session_test_t {
protected:
    uint16_t brick = 0, lamp = 0;
    uint32_t quarter = 0;
    // The receiving end of the session's connection. It keeps partly received data between calls
    // to sent(), so it has to live as long as the fixture.
    net_stream_t peer{};
    // The value of net->frames_queued up to which sent() has already accounted for frames.
    uint64_t frames_taken = 0;

    void SetUp() override
    {
        // Content files are written before the base SetUp, and their ids are looked up by name
        // after it.
        content.write("base/shapes/quarter.json", R"({"volume": 0.25, "placement": "axis",
            "collision": [{"min": [0, 0, 0], "max": [1, 0.25, 1]}]})");
        content.write("base/blocks/brick.json", R"({"allow_shaped": true, "shapes": ["base:shapes/quarter"],
            "properties": {"density": {"solid": 2000}, "melting_point": 1800}})");
        // Item name and the material it is made of. The stick's empty string gives a bare {} file,
        // an item without a material.
        const char *items[][2] = {{"rock", "base:stone"}, {"brick", "base:brick"}, {"water", "base:water"},
                                  {"sand", "base:sand"},  {"lamp", "base:lamp"},   {"stick", ""}};
        for (const auto &item : items)
            content.write(std::string("base/items/") + item[0] + ".json",
                          item[1][0] ? std::string(R"({"material": ")") + item[1] + "\"}" : std::string("{}"));
        control_session_test_t::SetUp();
        brick = blocks_id_get("base:brick");
        lamp = content.ids.lamp;
        quarter = shapes_id_get("base:shapes/quarter");
        // Id 0 would make later comparisons pass against empty cells, so a failed lookup stops the
        // test here.
        ASSERT_NE(brick, 0);
        ASSERT_NE(quarter, 0u);
        ASSERT_TRUE(input_init());
        ASSERT_TRUE(lookat_init());
        r_game_events_register();
        config_bool_register("graphics.placement_ghost", true, "ghost", nullptr);
        ASSERT_TRUE(config_bool_set("graphics.placement_ghost", true));
        // The session's stream goes to this test over loopback; its worker
        // flushes what placement queues.
        uint16_t port = net_test_free_port();
        socket_t *listener = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
        socket_t *client = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
        ASSERT_TRUE(port && listener && client);
        // The listener must be bound and listening before the connect. With a backlog of one, the
        // connect completes on this same thread before the accept is called, so no second thread
        // is needed.
        ASSERT_TRUE(socket_bind(listener, "127.0.0.1", port) && socket_listen(listener, 1));
        ASSERT_TRUE(socket_connect(client, "127.0.0.1", port));
        char address[64];
        uint16_t from = 0;
        peer.socket = socket_accept(listener, address, sizeof address, &from);
        // One connection is enough, so the listener goes as soon as the accept has returned.
        socket_destroy(listener);
        ASSERT_NE(peer.socket, nullptr);
        // Both ends become non-blocking only now: the connect and accept above rely on blocking
        // until they are done.
        socket_nonblocking_set(client, true);
        socket_nonblocking_set(peer.socket, true);
        // The session's worker uses the stream too, so the socket is put in under the session's
        // mutex. The wake comes after the unlock, so the worker can take the mutex at once.
        thread_mutex_lock(&net->mutex);
        net->stream.socket = client;
        thread_mutex_unlock(&net->mutex);
        cl_worker_wake(net);
        for (int32_t x = 0; x < 16; x++)
            for (int32_t z = 0; z < 16; z++)
                solid(x, 9, z, content.ids.stone);
        control_renderer_start();
        r_session_restart(true);
        // Hand 1 is the one that goes with base:right_hand, the slot hold() fills.
        g_renderer.hand = 1;
        g_renderer.latch_secondary = 0;
        g_renderer.empty_block = 0;
        r_place_reset();
        r_use_reset(); // nothing for use resolution to claim
        r_ghost_destroy();
        g_now = 10000;
        r_place_clock_set(fake_clock);
        // The build shape is set through a global call, so it is cleared here as well as in
        // TearDown. Left set, it would turn a later test's whole block into a shaped one.
        renderer_build_shape_set(0);
    }
    void TearDown() override
    {
        r_place_clock_set(nullptr);
        // A test that stops at a failed ASSERT can leave keys or the button down, so each one used
        // is let go here while input is still running.
        for (SDL_Scancode code : {SDL_SCANCODE_Q, SDL_SCANCODE_LSHIFT, SDL_SCANCODE_1, SDL_SCANCODE_2})
            key(code, false);
        button(SDL_BUTTON_RIGHT, false);
        renderer_build_shape_set(0);
        r_ghost_destroy();
        lookat_shutdown();
        input_shutdown();
        control_renderer_stop();
        control_session_test_t::TearDown();
        // Null when SetUp failed before the accept. The other end closes after the base TearDown,
        // so the session does not see its connection drop while it is being torn down.
        if (peer.socket)
            socket_destroy(peer.socket);
        net_stream_buffers_free(&peer);
    }
    static void button(uint8_t number, bool down) { control_input_button(number, down); }
    static void key(SDL_Scancode code, bool down) { control_input_key(code, down); }
    // Puts the camera at the eye looking along yaw and pitch and aims there.
    static void aim(double x, double y, double z, float yaw, float pitch)
    {
        // The camera is set first because the direction is derived from it, and throwing and
        // dropping read the camera again later. Look-at takes the eye as floats, the camera as
        // doubles.
        g_renderer.camera = r_camera_t{x, y, z, yaw, pitch};
        float dir[3];
        r_camera_direction(&g_renderer.camera, dir);
        const float eye[3] = {(float)x, (float)y, (float)z};
        lookat_update(eye, dir, 0);
    }
    // Straight down onto the floor cell (5, 9, 5).
    static void aim_floor() { aim(5.5, 12.5, 5.5, 0.0f, -1.5533f); }
    void inventory(const std::vector<std::pair<std::string, std::pair<std::string, uint32_t>>> &slots)
    {
        // Built on the heap because the packet carries a fixed array of slots. The caller must
        // stay within that array and the 8-bit count. A name too long for its field is cut by
        // snprintf, still terminated.
        packet_player_inventory_t *packet = new packet_player_inventory_t{};
        packet->count = (uint8_t)slots.size();
        for (size_t i = 0; i < slots.size(); i++) {
            snprintf(packet->slots[i].slot, sizeof packet->slots[i].slot, "%s", slots[i].first.c_str());
            snprintf(packet->slots[i].item, sizeof packet->slots[i].item, "%s", slots[i].second.first.c_str());
            packet->slots[i].count = slots[i].second.second;
        }
        // Goes through the session's own handler, so the test reads the inventory the way a
        // server's packet would set it.
        feed(cl_inventory_handle, packet_player_inventory_write, *packet);
        delete packet;
    }
    void hold(const char *item, uint32_t count) { inventory({{"base:right_hand", {item, count}}}); }
    // Receive callback: user is the vector sent() is filling. Returning true lets the stream go on
    // to the next frame.
    static bool collect(uint16_t type, const uint8_t *payload, uint32_t length, void *user)
    {
        ((std::vector<frame_t> *)user)->push_back(frame_t{type, std::vector<uint8_t>(payload, payload + length)});
        return true;
    }
    // Frames queued since the last call, as they arrive at the other end.
    std::vector<frame_t> sent()
    {
        std::vector<frame_t> out;
        // Read after the placement calls, which queue on this thread, so the target is fixed
        // before waiting. With 5 frames taken and 7 queued, the loop waits for 2; with nothing new
        // queued it ends at once, which is how a test can check that nothing was sent.
        uint64_t queued = net->frames_queued.load();
        // Real time, not g_now. The ten seconds only bound a failing run.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (frames_taken + out.size() < queued && std::chrono::steady_clock::now() < until) {
            // The poll returns after at most 50 ms, so the deadline is looked at again even when
            // nothing arrives.
            socket_poll_entry_t entry{peer.socket, SOCKET_POLL_READ, 0};
            socket_poll(&entry, 1, 50);
            // A closed connection brings no more frames, so waiting for the deadline would be
            // pointless.
            if (net_stream_recv(&peer, collect, &out) == NET_STREAM_RECV_CLOSED)
                break;
        }
        // Pings and the like go out uncounted: only the counted ones are waited for.
        EXPECT_GE(frames_taken + out.size(), queued);
        // Set to the queued count and not to the number received, so that an uncounted ping in
        // this batch does not shift the base for the next call.
        frames_taken = queued;
        return out;
    }
    // Decodes the frames of one type and keeps their order, passing over the others. A record that
    // does not decode fails the test but is still returned, so the count stays that of the frames.
    template <typename T> static std::vector<T> of(const std::vector<frame_t> &frames, uint16_t type,
                                                    bool (*reader)(net_buffer_t *, T *))
    {
        std::vector<T> out;
        for (const frame_t &f : frames) {
            if (f.type != type)
                continue;
            T record{};
            net_buffer_t r = net_buffer_reader(f.payload.data(), f.payload.size());
            EXPECT_TRUE(reader(&r, &record));
            out.push_back(record);
        }
        return out;
    }
    std::vector<packet_block_action_t> blocks(const std::vector<frame_t> &f)
    {
        return of<packet_block_action_t>(f, PACKET_BLOCK_ACTION, packet_block_action_read);
    }
    std::vector<packet_layer_action_t> layers(const std::vector<frame_t> &f)
    {
        return of<packet_layer_action_t>(f, PACKET_LAYER_ACTION, packet_layer_action_read);
    }
    std::vector<packet_item_place_t> places(const std::vector<frame_t> &f)
    {
        return of<packet_item_place_t>(f, PACKET_ITEM_PLACE, packet_item_place_read);
    }
    void spawn_item(uint32_t id, const char *item, int32_t x, int32_t y, int32_t z, uint16_t paint)
    {
        packet_item_spawn_t spawn{};
        spawn.id = id, spawn.x = x, spawn.y = y, spawn.z = z;
        // The item lies in the middle of its cell, where aim() looks when given the cell's centre.
        spawn.offset_x = 0.5f, spawn.offset_z = 0.5f;
        spawn.item = items_id_get(item), spawn.count = 3;
        // Paint is the one state field set. Zero leaves the state plain, and any other value makes
        // it differ from the sand the tests hold.
        spawn.state.paint = paint;
        feed(cl_item_spawn_handle, packet_item_spawn_write, spawn);
    }
};

TEST_F(Place, HoldingSecondaryPlacesOnceAndAgainOnlyAfterANewPress)
{
    hold("base:lamp", 10);
    aim_floor();
    // The count runs on over the whole program, so the test compares with a starting value.
    uint64_t remeshes = r_chunk_remesh_standin_count();
    // One press followed by five polls with the button still down: the first places and the other
    // four must find the press already taken.
    button(SDL_BUTTON_RIGHT, true);
    for (int i = 0; i < 5; i++)
        r_block_place_try(net, 1);
    std::vector<packet_block_action_t> actions = blocks(sent());
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].kind, 0);
    EXPECT_EQ(actions[0].block, lamp);
    EXPECT_EQ(actions[0].hand, 1);
    EXPECT_EQ(actions[0].x, 5);
    // The aim hits the top of the floor block at y 9, so the lamp goes into the cell above it.
    EXPECT_EQ(actions[0].y, 10);
    EXPECT_EQ(actions[0].z, 5);
    // Predicted in the same frame, published and remeshed.
    EXPECT_EQ(block_word_id(chunk_store_block_get(store, 5, 10, 5)), lamp);
    EXPECT_EQ(r_chunk_remesh_standin_count(), remeshes + 1);

    button(SDL_BUTTON_RIGHT, false);
    // This poll sees the button up, which ends the old press. The aim then moves to column 7
    // because the lamp now fills (5, 10, 5).
    r_block_place_try(net, 1);
    aim(7.5, 12.5, 7.5, 0.0f, -1.5533f);
    button(SDL_BUTTON_RIGHT, true);
    r_block_place_try(net, 1);
    actions = blocks(sent());
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].x, 7);
    EXPECT_EQ(block_word_id(chunk_store_block_get(store, 7, 10, 7)), lamp);

    // Inactive (menu, no capture): the press is taken but nothing placed.
    button(SDL_BUTTON_RIGHT, false);
    r_block_place_try(net, 1);
    aim(9.5, 12.5, 9.5, 0.0f, -1.5533f);
    button(SDL_BUTTON_RIGHT, true);
    // The press arrives while inactive and is used up. The button is still down at the next,
    // active poll, which must not place on it.
    r_block_place_try(net, 0);
    r_block_place_try(net, 1);
    EXPECT_TRUE(blocks(sent()).empty());
}

TEST_F(Place, AShapedPlacementNeedsItsUnitsSummedOverEverySlot)
{
    // A quarter of a brick block costs 4 units here. Three in one slot and 1 + 1 + 1 over three
    // fall short, 2 + 2 is enough, and 3 bricks beside 9 rocks fail because the rocks are another
    // material. The last sum is 2^32 + 1: kept in 32 bits it would be 1 and be refused, so it must
    // be summed without wrapping.
    struct {
        std::vector<std::pair<std::string, std::pair<std::string, uint32_t>>> slots;
        bool placed;
    } cases[] = {
        {{{"base:right_hand", {"base:brick", 3}}}, false},
        {{{"base:right_hand", {"base:brick", 1}}, {"base:belt", {"base:brick", 1}}, {"base:pack", {"base:brick", 1}}},
         false},
        {{{"base:right_hand", {"base:brick", 2}}, {"base:belt", {"base:brick", 2}}}, true},
        {{{"base:right_hand", {"base:brick", 3}}, {"base:belt", {"base:rock", 9}}}, false},
        // Counts whose 32-bit sum wraps to 1.
        {{{"base:right_hand", {"base:brick", 0xffffffffu}}, {"base:belt", {"base:brick", 2}}}, true},
    };
    renderer_build_shape_set((uint8_t)quarter);
    // The setter takes 8 bits, so this also checks that the shape's id was not cut by the cast.
    ASSERT_EQ(renderer_build_shape_get(), quarter);
    int32_t x = 1;
    for (const auto &c : cases) {
        inventory(c.slots);
        aim(x + 0.5, 12.5, 5.5, 0.0f, -1.5533f);
        button(SDL_BUTTON_RIGHT, true);
        r_block_place_try(net, 1);
        // Release and poll, so the next case's press counts as new.
        button(SDL_BUTTON_RIGHT, false);
        r_block_place_try(net, 1);
        std::vector<packet_block_action_t> actions = blocks(sent());
        // The store must agree with the packets: the predicted block when placed, an empty cell
        // when refused.
        uint64_t word = chunk_store_block_get(store, x, 10, 5);
        if (c.placed) {
            ASSERT_EQ(actions.size(), 1u) << x;
            EXPECT_EQ(actions[0].block, brick);
            EXPECT_EQ(actions[0].shape, quarter);
            EXPECT_EQ(block_word_id(word), brick);
            EXPECT_EQ(block_word_shape(word), quarter);
        } else {
            EXPECT_TRUE(actions.empty()) << x;
            EXPECT_EQ(block_word_id(word), 0) << x;
        }
        // Each case gets its own column, two apart (1, 3, 5, 7, 9), so a shape placed by one is
        // not under the aim of the next.
        x += 2;
    }
}

TEST_F(Place, WaterPoursALayerAndSandIsLaidAsAnItem)
{
    aim_floor();
    hold("base:water", 4);
    key(SDL_SCANCODE_Q, true);
    r_item_place_try(net, 1);
    // The poll after the release ends the press; without it the sand's press below could pass for
    // the same one held on.
    key(SDL_SCANCODE_Q, false);
    r_item_place_try(net, 1);
    // Taken once and filtered twice, because a second call to sent() would return only newer
    // frames.
    std::vector<frame_t> frames = sent();
    std::vector<packet_layer_action_t> poured = layers(frames);
    ASSERT_EQ(poured.size(), 1u);
    EXPECT_EQ(poured[0].block, content.ids.water);
    EXPECT_EQ(poured[0].phase, BLOCK_PHASE_LIQUID);
    // Slots count from 1 in the packet, while the array filled by block_edit_cell_slots counts
    // from 0: slot 1 is ids[0].
    EXPECT_EQ(poured[0].slot, 1);
    EXPECT_EQ(poured[0].y, 10);
    EXPECT_TRUE(places(frames).empty());
    uint16_t ids[16];
    uint8_t phases[16];
    block_edit_cell_slots(store, 5, 10, 5, ids, phases);
    EXPECT_EQ(ids[0], content.ids.water);

    aim(7.5, 12.5, 7.5, 0.0f, -1.5533f);
    hold("base:sand", 4);
    key(SDL_SCANCODE_Q, true);
    r_item_place_try(net, 1);
    frames = sent();
    EXPECT_TRUE(layers(frames).empty());
    std::vector<packet_item_place_t> laid = places(frames);
    ASSERT_EQ(laid.size(), 1u);
    EXPECT_EQ(laid[0].x, 7);
    EXPECT_EQ(laid[0].y, 10);
    // Face 1 is the floor block's top, yet x and y name the cell above it, where the item comes to
    // lie.
    EXPECT_EQ(laid[0].face, 1);
    EXPECT_EQ(laid[0].count, 1u);
    EXPECT_EQ(laid[0].onto, 0u);
    // The aim is the hit point within the cell. At yaw 0 the slightly tilted ray drifts along z
    // only, so x stays at 0.5; z is off by about 0.04 and is not checked.
    EXPECT_NEAR(laid[0].aim_x, 0.5f, 1e-3);
    EXPECT_NEAR(laid[0].aim_y, 0.0f, 1e-3);
    // Sand laid as an item must not be predicted as a block in the store.
    EXPECT_EQ(block_word_id(chunk_store_block_get(store, 7, 10, 7)), 0);
}

TEST_F(Place, HeldPlaceItemRepeatsEvery200msWithTheWholeStackUnderSprint)
{
    // The count expected in the packet: 1 for a single item, and 0 to mean the whole stack when
    // sprint is held.
    struct {
        bool sprint;
        uint32_t count;
    } cases[] = {{false, 1}, {true, 0}};
    for (const auto &c : cases) {
        aim_floor();
        hold("base:sand", 12);
        key(SDL_SCANCODE_LSHIFT, c.sprint);
        key(SDL_SCANCODE_Q, true);
        std::vector<uint64_t> at;
        // The press acts at 0, then 100 and 199 are too early, 200 acts, 250 and 399 are too
        // early, 400 acts and 401 is too early. So the wait runs from the last action and ends at
        // exactly 200 ms.
        for (uint64_t t : {0, 100, 199, 200, 250, 399, 400, 401}) {
            g_now = 20000 + t;
            r_item_place_try(net, 1);
            // Drained at each step, so that a frame is credited to the time that sent it.
            if (!places(sent()).empty())
                at.push_back(t);
        }
        EXPECT_EQ(at, (std::vector<uint64_t>{0, 200, 400})) << c.sprint;
        key(SDL_SCANCODE_Q, false);
        // Seeing the key up ends the repeat. The press at 20450 then acts though only 50 ms have
        // passed since the action at 20400.
        r_item_place_try(net, 1);
        key(SDL_SCANCODE_Q, true);
        g_now = 20450; // a new press acts at once
        r_item_place_try(net, 1);
        std::vector<packet_item_place_t> p = places(sent());
        ASSERT_EQ(p.size(), 1u);
        EXPECT_EQ(p[0].count, c.count);
        key(SDL_SCANCODE_Q, false);
        // Also lets the second case start afresh, since its clock goes back from 20450 to 20000.
        r_item_place_try(net, 1);
    }
}

TEST_F(Place, OntoAnAimedItemOnlyOfTheSameKindAndAStackableState)
{
    // Sand is held throughout. It stacks onto plain sand, but neither onto rock, another kind, nor
    // onto painted sand, whose state differs.
    struct {
        const char *item;
        uint16_t paint;
        bool stacked;
    } cases[] = {{"base:sand", 0, true}, {"base:rock", 0, false}, {"base:sand", 0x1abc, false}};
    uint32_t id = 40;
    for (const auto &c : cases) {
        id++;
        // The ids are 41, 42 and 43, so the items lie at z 46, 47 and 48, beyond the floor's 0 to
        // 15. Each case has its own item and no floor block behind it to aim at instead.
        spawn_item(id, c.item, 5, 10, 5 + (int32_t)id, c.paint);
        aim(5.5, 10.9, (double)(5 + (int32_t)id) + 0.5, 0.0f, -1.5533f);
        ASSERT_EQ(lookat_kind_get(), LOOKAT_ITEM) << c.item;
        hold("base:sand", 5);
        key(SDL_SCANCODE_Q, true);
        r_item_place_try(net, 1);
        key(SDL_SCANCODE_Q, false);
        r_item_place_try(net, 1);
        std::vector<packet_item_place_t> p = places(sent());
        if (c.stacked) {
            ASSERT_EQ(p.size(), 1u);
            // The packet names the item by id and leaves the face at 0, where sand laid on a block
            // has onto 0 and a real face.
            EXPECT_EQ(p[0].onto, id);
            EXPECT_EQ(p[0].face, 0);
            EXPECT_EQ(p[0].z, 5 + (int32_t)id);
        } else {
            // A refusal sends nothing at all: the sand is neither laid beside the item nor thrown.
            EXPECT_TRUE(p.empty()) << c.item << " " << c.paint;
        }
    }
}

TEST_F(Place, NothingAimedThrowsFromTheEyeCellAlongTheView)
{
    aim(3.25, 14.75, -2.5, 0.6f, 0.3f);
    ASSERT_EQ(lookat_kind_get(), LOOKAT_NONE);
    hold("base:sand", 5);
    key(SDL_SCANCODE_Q, true);
    r_item_place_try(net, 1);
    std::vector<packet_item_place_t> p = places(sent());
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].x, 3);
    EXPECT_EQ(p[0].y, 14);
    // The eye's cell is found by rounding down: -2.5 lies in cell -3, where plain truncation would
    // give -2.
    EXPECT_EQ(p[0].z, -3);
    EXPECT_EQ(p[0].face, PACKET_FACE_NONE);
    float dir[3];
    r_camera_direction(&g_renderer.camera, dir);
    // With no face hit, the aim fields carry the view direction instead of a point within a cell.
    EXPECT_NEAR(p[0].aim_x, dir[0], 1e-5);
    EXPECT_NEAR(p[0].aim_y, dir[1], 1e-5);
    EXPECT_NEAR(p[0].aim_z, dir[2], 1e-5);
}

TEST_F(Place, ADropNamesItsSlotAndALongerNameIsRefused)
{
    inventory({{"base:right_hand", {"base:rock", 2}}, {"base:belt", {"base:sand", 7}}});
    aim_floor();
    // Drops read the camera other threads see: publish this one.
    g_renderer.camera_hold = 1;
    r_camera_sync_to_player();
    g_renderer.camera_hold = 0;
    // The slot dropped from is the belt, although the selected hand is the right one. Passing 0
    // asks for the whole slot, and the packet carries that 0 on.
    ASSERT_TRUE(renderer_item_drop("base:belt", 0));
    std::vector<packet_item_place_t> p = places(sent());
    ASSERT_EQ(p.size(), 1u);
    EXPECT_STREQ(p[0].slot, "base:belt");
    EXPECT_EQ(p[0].count, 0u);
    EXPECT_EQ(p[0].face, 1);
    EXPECT_EQ(p[0].x, 5);
    EXPECT_EQ(p[0].y, 10);
    EXPECT_FALSE(renderer_item_drop("base:pack", 1)); // empty

    // 32 characters whose first 31 name a real slot.
    std::string name(31, 'a');
    // Replaces five characters by five, so the name stays at 31 and fills a 32-byte field together
    // with its terminator.
    name.replace(0, 5, "base:");
    inventory({{name, {"base:sand", 3}}});
    ASSERT_TRUE(renderer_item_drop(name.c_str(), 1));
    ASSERT_EQ(places(sent()).size(), 1u);
    // Cut to 31 characters this name would equal the real slot's, and the drop would take from a
    // slot nobody named. It has to be refused, not shortened.
    EXPECT_FALSE(renderer_item_drop((name + "b").c_str(), 1));
    EXPECT_TRUE(places(sent()).empty());
}

TEST_F(Place, TheLaterHandWinsWithinOneFrame)
{
    // Starts on hand 1, so that key 1, which selects hand 0, makes a visible change.
    g_renderer.hand = 1;
    key(SDL_SCANCODE_1, true);
    r_hand_select_poll();
    EXPECT_EQ(renderer_selected_hand(), 0);
    key(SDL_SCANCODE_2, true);
    r_hand_select_poll();
    EXPECT_EQ(renderer_selected_hand(), 1);
    key(SDL_SCANCODE_1, false);
    key(SDL_SCANCODE_2, false);
    // This poll sees both keys up, so the two presses that follow are both new in the same poll.
    // Hand 1 must come out, though key 1 was pressed as well.
    r_hand_select_poll();
    key(SDL_SCANCODE_1, true);
    key(SDL_SCANCODE_2, true);
    r_hand_select_poll();
    EXPECT_EQ(renderer_selected_hand(), 1);
    r_hand_select_poll(); // held: no new press
    EXPECT_EQ(renderer_selected_hand(), 1);
}

TEST_F(Place, TheGhostFollowsItsSettingAndShowsTheNextLayerSlab)
{
    // Two layers of sand on the floor, aimed at from above.
    ASSERT_TRUE(block_edit_layer_set(store, 5, 10, 5, 1, content.ids.sand, 0, false, 0, 0, 0).ok);
    // Slots 1 and 2 of the cell are now filled, so the next layer belongs in slot 3 of the same
    // cell, y 10.
    ASSERT_TRUE(block_edit_layer_set(store, 5, 10, 5, 2, content.ids.sand, 0, false, 0, 0, 0).ok);
    aim(5.5, 12.5, 5.5, 0.0f, -1.5533f);
    hold("base:sand", 5);
    r_ghost_update(net, 1);
    renderer_placement_preview_t preview;
    ASSERT_TRUE(renderer_placement_preview_get(&preview));
    EXPECT_EQ(g_ghost.mode, R_GHOST_MODE_LAYER);
    EXPECT_EQ(g_ghost.slot, 3);
    EXPECT_EQ(preview.y, 10);
    EXPECT_EQ(preview.block, content.ids.sand);
    EXPECT_EQ(preview.whole_model, 0);

    // The block's cube squashed into that slot's slab.
    model_baked_t cube{};
    cube.quad_count = 2;
    // Taken from the engine's allocator because model_baked_free releases it at the end.
    cube.quads = (model_quad_t *)mem_calloc_q(2, sizeof(model_quad_t));
    // The corners' heights are 0, 0, 1, 1 on the first quad and 1, 1, 0.5, 0.5 on the second,
    // covering the bottom, top and middle of the cube.
    for (int c = 0; c < 4; c++) {
        cube.quads[0].pos[c][0] = cube.quads[1].pos[c][0] = (float)(c & 1);
        cube.quads[0].pos[c][1] = (float)(c >> 1);
        cube.quads[1].pos[c][1] = c < 2 ? 1.0f : 0.5f;
    }
    // The two quads differ in texture layer, so the check below can tell that the ghost uses one
    // layer, 9, on both.
    cube.quads[0].layer = 9;
    cube.quads[1].layer = 4;
    cube.lowest_y = 0, cube.highest_y = 1;
    float slab[2];
    r_ghost_slab(g_ghost.slot, slab);
    model_baked_t ghost{};
    ASSERT_TRUE(r_ghost_model_retexture(&cube, r_ghost_texture_layer(&cube), slab, &ghost));
    ASSERT_EQ(ghost.quad_count, 2u);
    // Slot 3 of 16 spans 2/16 = 0.125 to 3/16 = 0.1875, so a height y becomes 0.125 + y * 0.0625:
    // 0 gives 0.125, 1 gives 0.1875 and 0.5 gives 0.15625.
    const float expect[2][4] = {{0.125f, 0.125f, 0.1875f, 0.1875f}, {0.1875f, 0.1875f, 0.15625f, 0.15625f}};
    for (int q = 0; q < 2; q++) {
        EXPECT_EQ(ghost.quads[q].layer, 9u);
        for (int c = 0; c < 4; c++)
            EXPECT_FLOAT_EQ(ghost.quads[q].pos[c][1], expect[q][c]) << q << " " << c;
    }
    EXPECT_FLOAT_EQ(ghost.lowest_y, 0.125f);
    EXPECT_FLOAT_EQ(ghost.highest_y, 0.1875f);
    EXPECT_EQ(cube.quads[1].pos[3][1], 0.5f); // the source is untouched
    model_baked_free(&ghost);
    model_baked_free(&cube);

    // A modeled block shows its whole model where the click would put it.
    hold("base:lamp", 1);
    // Aims at bare floor again, away from the sand layers.
    aim(8.5, 12.5, 8.5, 0.0f, -1.5533f);
    r_ghost_update(net, 1);
    ASSERT_TRUE(renderer_placement_preview_get(&preview));
    EXPECT_EQ(preview.whole_model, 1);
    EXPECT_EQ(preview.x, 8);
    EXPECT_EQ(preview.y, 10);

    // A shaped block shows the shape.
    inventory({{"base:right_hand", {"base:brick", 8}}});
    // The aim is unchanged, so the mode and block differ from the lamp's only through the held
    // item and the build shape.
    renderer_build_shape_set((uint8_t)quarter);
    r_ghost_update(net, 1);
    ASSERT_TRUE(renderer_placement_preview_get(&preview));
    EXPECT_EQ(g_ghost.mode, R_GHOST_MODE_SHAPED);
    EXPECT_EQ(g_ghost.shape, quarter);
    EXPECT_EQ(preview.block, brick);
    EXPECT_EQ(preview.whole_model, 0);
    renderer_build_shape_set(0);

    ASSERT_TRUE(config_bool_set("graphics.placement_ghost", false));
    r_ghost_update(net, 1);
    EXPECT_FALSE(renderer_placement_preview_get(&preview));
    // The setting goes back on first, so that the next check fails to find a preview because of
    // the inactive argument alone.
    ASSERT_TRUE(config_bool_set("graphics.placement_ghost", true));
    r_ghost_update(net, 0);
    EXPECT_FALSE(renderer_placement_preview_get(&preview));
}

TEST_F(Place, PickingTakesTheAimedItemOrBlockWithItsShape)
{
    // Four things to pick, each in its own column: a whole block, a slab of the same block, one
    // layer of sand, and an item lying in an empty cell.
    solid(3, 10, 3, content.ids.stone);
    ASSERT_TRUE(chunk_store_block_set(store, 6, 10, 6, block_word_make(content.ids.stone, (uint8_t)content.ids.slab, 0, 0, 0)));
    ASSERT_TRUE(block_edit_layer_set(store, 9, 10, 9, 1, content.ids.sand, 0, false, 0, 0, 0).ok);
    spawn_item(7, "base:sand", 12, 10, 12, 0);
    struct {
        double x, z;
        bool picked;
        const char *key;
        uint8_t shape;
    } cases[] = {
        {3.5, 3.5, true, "base:stone", 0},
        {6.5, 6.5, true, "base:stone", (uint8_t)content.ids.slab},
        {9.5, 9.5, true, "base:sand", 0},
        {12.5, 12.5, true, "base:sand", 0},
    };
    for (const auto &c : cases) {
        aim(c.x, 11.2, c.z, 0.0f, -1.5533f);
        // The outputs start as values no case expects, so one that was left unwritten would show.
        char key_text[64] = "x";
        uint8_t shape = 99;
        EXPECT_EQ(renderer_pick_target(key_text, sizeof key_text, &shape), c.picked) << c.x;
        // For a block the key is the block's own: stone gives base:stone, not base:rock, the item
        // made of it.
        EXPECT_STREQ(key_text, c.key) << c.x;
        EXPECT_EQ(shape, c.shape) << c.x;
    }
    aim(3.5, 14.5, 3.5, 0.0f, 1.5f); // the sky
    char key_text[64] = "x";
    // The shape output may be null. A miss still clears the text, so the caller is not left with
    // an old key.
    EXPECT_FALSE(renderer_pick_target(key_text, sizeof key_text, nullptr));
    EXPECT_STREQ(key_text, "");
}

} // namespace
