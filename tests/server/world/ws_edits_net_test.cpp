// Edits end to end: the real server program and codec-built clients. A player
// in god mode places and breaks a block and another player sees each change;
// a layer poured from the hand reaches the other player and costs one item,
// and a second pour into the taken slot is refused;
// refusals come back as the cell's true state then USE_FAILED; an edit out of
// reach is dropped, and so is a physics readout of a far cell; an edit
// survives the server being killed after its save; well-framed requests
// with random fields leave the server up and serving.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

#include "content/blocks.h"
#include "content/shapes.h"
#include "content/registries.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/locale.h"
#include "engine/platform.h"
#include "net/net_compress.h"
#include "net/packet_types.h"
#include "net/packets_cell.h"
#include "net/packets_conn.h"
#include "net/packets_edit.h"
#include "net/packets_player.h"
#include "net/packets_world.h"
#include "tests/support/net_test_client.h"
#include "tests/support/net_test_server.h"
#include "tests/support/world_content_fixture.h"
#include "world/chunk.h"
#include "world/chunk_codec.h"

namespace {

// The same assets as the server's, so block ids agree.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

uint8_t ALICE[16], BOB[16];

using seat_t = net_test_seat_t;
constexpr auto seat = net_test_seat;

// The next BLOCK_UPDATE of the cell within ms (others are passed over), and
// with block set, the next that shows that block: the air of a freshly built
// well still settles, and its updates may come first.
bool update_of(net_test_client_t &client, int32_t x, int32_t y, int32_t z, packet_block_update_t *out, int ms = 20000,
               uint16_t block = 0)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    net_test_frame_t frame;
    while (std::chrono::steady_clock::now() < until) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                       .count();
        if (!client.wait_for(PACKET_BLOCK_UPDATE, &frame, left > 0 ? left : 1))
            return false;
        if (net_test_client_t::decode(frame, packet_block_update_read, out) && out->x == x && out->y == y &&
            out->z == z && (block == 0 || out->block == block))
            return true;
    }
    return false;
}

// Reads everything for ms, following the block of cell c down its column
// when the server reports it moved there; returns the block of c as last told
// (block when nothing was).
uint16_t watch_column(net_test_client_t &client, int32_t c[3], int ms, uint16_t block)
{
    const uint16_t followed = block;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    net_test_frame_t frame;
    for (;;) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                       .count();
        if (left <= 0 || !client.receive(&frame, left))
            return block;
        net_buffer_t r = net_buffer_reader(frame.payload.data(), frame.payload.size());
        uint16_t count = 1;
        if (frame.type == PACKET_BLOCK_UPDATE_BATCH) {
            if (!packet_block_update_batch_header_read(&r, &count))
                continue;
        } else if (frame.type != PACKET_BLOCK_UPDATE) {
            continue;
        }
        // The column's cells this frame reports, in either order.
        std::map<int32_t, uint16_t> column;
        for (uint16_t i = 0; i < count; i++) {
            packet_block_update_t update{};
            if (!packet_block_update_read(&r, &update))
                break;
            if (update.x == c[0] && update.z == c[2])
                column[update.y] = update.block;
        }
        auto own = column.find(c[1]);
        if (own == column.end())
            continue;
        block = own->second;
        if (block == followed)
            continue;
        // It left the cell: the highest cell below that took it is where it went.
        for (auto it = column.rbegin(); it != column.rend(); ++it)
            if (it->first < c[1] && it->second == followed) {
                c[1] = it->first;
                block = followed;
                break;
            }
    }
}

// A slab of the block: stone is built in shapes, not whole.
packet_block_action_t place_action(int32_t x, int32_t y, int32_t z, uint16_t block)
{
    packet_block_action_t action{};
    action.kind = 0;
    action.x = x, action.y = y, action.z = z;
    action.block = block;
    action.shape = (uint8_t)shapes_id_get("base:shapes/slab");
    return action;
}

class EditsNet : public testing::Test {
protected:
    void SetUp() override
    {
        net_test_uuid(1, ALICE);
        net_test_uuid(2, BOB);
        static bool loaded = false;
        if (!loaded) {
            ASSERT_NE(assets_init(), nullptr);
            ASSERT_TRUE(assets_folder_load((std::string(MAPLORN_BASE_ASSETS_DIR)).c_str()));
            events_flush();
            ASSERT_NE(locale_init(), nullptr);
            ASSERT_NE(registries_init(), nullptr);
            events_flush();
            loaded = true;
        }
        stone = blocks_id_get("base:stone");
        ASSERT_NE(stone, 0);
        ASSERT_GT(shapes_units(shapes_id_get("base:shapes/slab")), 0u);
    }
    bool start(net_test_server_t &server)
    {
        server.console = true;
        return server.start(tmp, {"--op=alice", "--server.spawn-pregen-radius=0", "--world.seed=7"});
    }
    // The spawn's ground (dry land, a river, a tree) decides what a placed
    // slab turns into: the test builds its own well at the spawn cell c. Its
    // updates reach alice too; a marker edit after them, once alice sees it,
    // leaves none of them ahead of what the test waits for.
    void ground(net_test_server_t &server, seat_t &alice, const int32_t c[3])
    {
        ASSERT_TRUE(server.ground_build(c)) << server.output();
        const std::string marker = "{" + std::to_string(c[0]) + ", " + std::to_string(c[1] + 5) + ", " +
                                   std::to_string(c[2]) + "}";
        ASSERT_TRUE(server.console_line("Worlds.current():dim():setBlock(" + marker +
                                        ", 'base:stone', {frozen = 'gravity'}, true)"));
        packet_block_update_t seen{};
        ASSERT_TRUE(update_of(alice.client, c[0], c[1] + 5, c[2], &seen, 20000, stone)) << server.log();
        alice.client.skipped.clear();
    }
    // Alice in god mode with stone in her left hand.
    void arm(seat_t &alice)
    {
        ASSERT_TRUE(alice.client.send_packet(PACKET_GODMODE, packet_godmode_write, packet_godmode_t{1}));
        net_test_frame_t frame;
        ASSERT_TRUE(alice.client.wait_for(PACKET_GODMODE, &frame));
        packet_godmode_t answer{};
        ASSERT_TRUE(net_test_client_t::decode(frame, packet_godmode_read, &answer));
        ASSERT_EQ(answer.on, 1);
        packet_inventory_set_t set{};
        snprintf(set.slot, sizeof set.slot, "base:left_hand");
        snprintf(set.item, sizeof set.item, "base:stone");
        set.count = 64;
        ASSERT_TRUE(alice.client.send_packet(PACKET_INVENTORY_SET, packet_inventory_set_write, set));
        ASSERT_TRUE(alice.client.wait_for(PACKET_PLAYER_INVENTORY, &frame));
    }
    // A cell three above the spawn: within reach and in the air; three lower
    // is the spawn cell itself, on the ground.
    void target(const seat_t &s, int32_t out[3])
    {
        out[0] = (int32_t)std::floor(s.response.spawn_x);
        out[1] = (int32_t)std::floor(s.response.spawn_y) + 3;
        out[2] = (int32_t)std::floor(s.response.spawn_z);
    }
    temp_dir_t tmp;
    uint16_t stone = 0;
};

TEST_F(EditsNet, PlacedAndBrokenBlockReachesTheOtherPlayer)
{
    net_test_server_t server;
    ASSERT_TRUE(start(server));
    seat_t alice, bob;
    ASSERT_TRUE(seat(&alice, server.port, "alice", ALICE));
    arm(alice);
    int32_t c[3];
    target(alice, c);
    c[1] -= 3; // on the ground, so that the slab stays until it is broken
    ground(server, alice, c);
    ASSERT_TRUE(seat(&bob, server.port, "bob", BOB));

    ASSERT_TRUE(alice.client.send_packet(PACKET_BLOCK_ACTION, packet_block_action_write,
                                         place_action(c[0], c[1], c[2], stone)));
    packet_block_update_t seen{};
    ASSERT_TRUE(update_of(bob.client, c[0], c[1], c[2], &seen, 20000, stone)) << server.log();
    net_test_frame_t frame;
    ASSERT_TRUE(bob.client.wait_for(PACKET_PLAYER_ACTION, &frame, 20000));

    packet_item_use_t use{};
    use.x = c[0], use.y = c[1], use.z = c[2];
    use.face = PACKET_FACE_NONE;
    use.action = PACKET_ACTION_NONE;
    ASSERT_TRUE(alice.client.send_packet(PACKET_ITEM_USE, packet_item_use_write, use));
    ASSERT_TRUE(update_of(bob.client, c[0], c[1], c[2], &seen)) << server.log();
    EXPECT_NE(seen.block, stone);
    EXPECT_EQ(server.stop(), 0);
}

// The count of the slot in the next PLAYER_INVENTORY within ms; -1 when none came.
int64_t slot_count(net_test_client_t &client, const char *slot, int ms = 20000)
{
    net_test_frame_t frame;
    if (!client.wait_for(PACKET_PLAYER_INVENTORY, &frame, ms))
        return -1;
    static packet_player_inventory_t inventory;
    net_buffer_t r = net_buffer_reader(frame.payload.data(), frame.payload.size());
    if (!packet_player_inventory_read(&r, &inventory))
        return -1;
    int64_t count = 0;
    for (uint8_t i = 0; i < inventory.count; i++)
        if (strcmp(inventory.slots[i].slot, slot) == 0)
            count = inventory.slots[i].count;
    packet_player_inventory_free(&inventory);
    return count;
}

TEST_F(EditsNet, PouredLayerReachesTheOtherPlayerCostsOneItemAndATakenSlotIsRefused)
{
    net_test_server_t server;
    ASSERT_TRUE(start(server));
    seat_t alice, bob;
    ASSERT_TRUE(seat(&alice, server.port, "alice", ALICE));
    arm(alice);
    int32_t c[3];
    target(alice, c);
    c[1] -= 3; // the spawn cell, on the ground
    ground(server, alice, c);
    ASSERT_TRUE(seat(&bob, server.port, "bob", BOB));

    packet_layer_action_t pour{};
    pour.kind = 0;
    pour.x = c[0], pour.y = c[1], pour.z = c[2];
    pour.slot = 1;
    pour.block = stone;
    ASSERT_TRUE(alice.client.send_packet(PACKET_LAYER_ACTION, packet_layer_action_write, pour));
    packet_block_update_t seen{};
    ASSERT_TRUE(update_of(bob.client, c[0], c[1], c[2], &seen, 20000, stone)) << server.log();
    // One layer of one matter is the cell's block at the layer's height.
    EXPECT_EQ(seen.amount, 16);
    net_test_frame_t frame;
    ASSERT_TRUE(bob.client.wait_for(PACKET_PLAYER_ACTION, &frame, 20000));
    packet_player_action_t action{};
    ASSERT_TRUE(net_test_client_t::decode(frame, packet_player_action_read, &action));
    EXPECT_EQ(action.kind, PACKET_PLAYER_ACTION_PLACED);
    EXPECT_EQ(action.value, stone);
    EXPECT_EQ(slot_count(alice.client, "base:left_hand"), 63);

    // The same slot again without replacing: no room, and nothing is charged.
    alice.client.skipped.clear();
    ASSERT_TRUE(alice.client.send_packet(PACKET_LAYER_ACTION, packet_layer_action_write, pour));
    ASSERT_TRUE(alice.client.wait_for(PACKET_USE_FAILED, &frame, 20000)) << server.log();
    packet_use_failed_t notice{};
    ASSERT_TRUE(net_test_client_t::decode(frame, packet_use_failed_read, &notice));
    EXPECT_STREQ(notice.reason, "base:actions.fail.no_room");
    bool corrected = false;
    for (const net_test_frame_t &f : alice.client.skipped) {
        packet_block_update_t update{};
        corrected |= f.type == PACKET_BLOCK_UPDATE && net_test_client_t::decode(f, packet_block_update_read, &update) &&
                     update.x == c[0] && update.y == c[1] && update.z == c[2];
    }
    EXPECT_TRUE(corrected) << "the true cell comes before the refusal";
    EXPECT_EQ(slot_count(alice.client, "base:left_hand", 1500), -1) << "a refusal sends no inventory";
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(EditsNet, RefusedPlacementSendsTheTrueCellThenUseFailedAndFarEditsAreDropped)
{
    net_test_server_t server;
    ASSERT_TRUE(start(server));
    seat_t bob;
    ASSERT_TRUE(seat(&bob, server.port, "bob", BOB));
    int32_t c[3];
    target(bob, c);
    c[1] -= 3;
    ground(server, bob, c);
    c[1] += 3;

    // Out of reach: dropped by the guard, no answer at all.
    ASSERT_TRUE(bob.client.send_packet(PACKET_BLOCK_ACTION, packet_block_action_write,
                                       place_action(c[0] + 20, c[1], c[2], stone)));
    // Within reach with empty hands: the cell as it is, then the refusal.
    ASSERT_TRUE(bob.client.send_packet(PACKET_BLOCK_ACTION, packet_block_action_write,
                                       place_action(c[0], c[1], c[2], stone)));
    net_test_frame_t frame;
    ASSERT_TRUE(bob.client.wait_for(PACKET_USE_FAILED, &frame, 20000)) << server.log();
    packet_use_failed_t notice{};
    ASSERT_TRUE(net_test_client_t::decode(frame, packet_use_failed_read, &notice));
    EXPECT_STREQ(notice.reason, "base:actions.fail.not_enough");
    // The cell's state came first, and only for the cell in reach (the well's
    // own updates may still be on their way: other cells are passed over).
    int updates = 0, far = 0;
    for (const net_test_frame_t &f : bob.client.skipped) {
        if (f.type != PACKET_BLOCK_UPDATE)
            continue;
        packet_block_update_t update{};
        ASSERT_TRUE(net_test_client_t::decode(f, packet_block_update_read, &update));
        far += update.x == c[0] + 20;
        if (update.x != c[0] || update.y != c[1] || update.z != c[2])
            continue;
        EXPECT_NE(update.block, stone);
        updates++;
    }
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(far, 0);

    // Physics readouts answer near cells only: the far query gets nothing.
    ASSERT_TRUE(bob.client.send_packet(PACKET_BLOCK_PHYSICS_QUERY, packet_block_physics_query_write,
                                       packet_chunk_request_t{0, c[0] + 20, c[1], c[2]}));
    ASSERT_TRUE(bob.client.send_packet(PACKET_BLOCK_PHYSICS_QUERY, packet_block_physics_query_write,
                                       packet_chunk_request_t{0, c[0], c[1] - 3, c[2]}));
    ASSERT_TRUE(bob.client.wait_for(PACKET_BLOCK_PHYSICS_RESPONSE, &frame, 20000)) << server.log();
    packet_block_physics_response_t readout{};
    ASSERT_TRUE(net_test_client_t::decode(frame, packet_block_physics_response_read, &readout));
    EXPECT_EQ(readout.x, c[0]);
    EXPECT_EQ(readout.y, c[1] - 3);
    EXPECT_EQ(readout.valid, 1);
    EXPECT_GT(readout.temperature, 150.0f);
    EXPECT_FALSE(bob.client.wait_for(PACKET_BLOCK_PHYSICS_RESPONSE, &frame, 500));
    EXPECT_FALSE(bob.client.closed());
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(EditsNet, GodModeIsDeniedToNonOpsAndInventorySetWithoutItIsIgnored)
{
    net_test_server_t server;
    ASSERT_TRUE(start(server));
    seat_t bob;
    ASSERT_TRUE(seat(&bob, server.port, "bob", BOB));
    ASSERT_TRUE(bob.client.send_packet(PACKET_GODMODE, packet_godmode_write, packet_godmode_t{1}));
    net_test_frame_t frame;
    ASSERT_TRUE(bob.client.wait_for(PACKET_GODMODE, &frame));
    packet_godmode_t answer{1};
    ASSERT_TRUE(net_test_client_t::decode(frame, packet_godmode_read, &answer));
    EXPECT_EQ(answer.on, 0);

    packet_inventory_set_t set{};
    snprintf(set.slot, sizeof set.slot, "base:left_hand");
    snprintf(set.item, sizeof set.item, "base:stone");
    set.count = 8;
    ASSERT_TRUE(bob.client.send_packet(PACKET_INVENTORY_SET, packet_inventory_set_write, set));
    EXPECT_FALSE(bob.client.wait_for(PACKET_PLAYER_INVENTORY, &frame, 1000));
    EXPECT_FALSE(bob.client.closed());
    EXPECT_EQ(server.stop(), 0);
}

// Cells come from the wire: the cell across a face may lie past int32's range
// or the world's edge. Even in god mode nothing is placed there and the hand
// keeps its stack; the server works the cell out without overflowing.
TEST_F(EditsNet, ItemsPlacedAcrossAFaceBeyondTheWorldAreRefused)
{
    net_test_server_t server;
    ASSERT_TRUE(start(server));
    seat_t alice;
    ASSERT_TRUE(seat(&alice, server.port, "alice", ALICE));
    arm(alice);
    // Stone is a matter poured as layers where it lands, whose edit waits for
    // a chunk there and is dropped (no answer is waited for); flint is a pile,
    // refused at once, which also shows the server still serving.
    struct {
        const char *item;
        int32_t x, y, z;
        uint8_t face;
        const char *reason;
    } cases[] = {{"base:stone", 0, INT32_MIN, 0, 0, nullptr},
                 {"base:stone", INT32_MAX, 70, 0, 5, nullptr},
                 {"base:flint", 0, INT32_MIN, 0, 0, "base:actions.fail.no_room"},
                 {"base:flint", INT32_MAX, 70, 0, 5, "base:actions.fail.no_room"},
                 {"base:flint", 0, 70, -CHUNK_WORLD_LIMIT, 2, "base:actions.fail.no_room"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.item << " " << c.x << " " << c.y << " " << c.z << " face " << (int)c.face);
        packet_inventory_set_t set{};
        snprintf(set.slot, sizeof set.slot, "base:left_hand");
        snprintf(set.item, sizeof set.item, "%s", c.item);
        set.count = 16;
        ASSERT_TRUE(alice.client.send_packet(PACKET_INVENTORY_SET, packet_inventory_set_write, set));
        ASSERT_EQ(slot_count(alice.client, "base:left_hand"), 16);
        alice.client.skipped.clear();
        packet_item_place_t place{};
        place.x = c.x, place.y = c.y, place.z = c.z;
        place.face = c.face, place.hand = 0;
        place.aim_x = place.aim_y = place.aim_z = 0.5f;
        place.orientation = 255;
        ASSERT_TRUE(alice.client.send_packet(PACKET_ITEM_PLACE, packet_item_place_write, place));
        if (!c.reason)
            continue;
        net_test_frame_t frame;
        ASSERT_TRUE(alice.client.wait_for(PACKET_USE_FAILED, &frame, 20000)) << server.log() << server.errors();
        packet_use_failed_t notice{};
        ASSERT_TRUE(net_test_client_t::decode(frame, packet_use_failed_read, &notice));
        EXPECT_STREQ(notice.reason, c.reason);
        EXPECT_EQ(slot_count(alice.client, "base:left_hand", 500), -1) << "a refusal sends no inventory";
    }
    EXPECT_EQ(server.stop(), 0) << server.errors();
    EXPECT_EQ(server.errors().find("runtime error"), std::string::npos) << server.errors();
}

TEST_F(EditsNet, MalformedRequestsCloseTheConnectionAndTheServerRunsOn)
{
    net_test_server_t server;
    ASSERT_TRUE(start(server));
    const uint16_t types[] = {PACKET_BLOCK_ACTION, PACKET_LAYER_ACTION, PACKET_ITEM_USE, PACKET_SLOT_MOVE,
                              PACKET_GODMODE};
    for (uint16_t type : types) {
        seat_t bob;
        ASSERT_TRUE(seat(&bob, server.port, "bob", BOB)) << type;
        const uint8_t none[1] = {0};
        ASSERT_TRUE(bob.client.send(type, none, 0)); // an empty payload decodes as none of them
        EXPECT_TRUE(bob.client.wait_closed(5000)) << type;
    }
    EXPECT_TRUE(server.alive());
    EXPECT_EQ(server.stop(), 0);
}

// Random field values for requests that decode: mostly near the player and
// among the real names, with extremes, junk and format sequences mixed in.
struct fuzz_t {
    std::mt19937 random{4821};
    int32_t near[3] = {0, 0, 0};
    std::vector<uint16_t> blocks;

    uint32_t below(uint32_t n) { return (uint32_t)(random() % n); }
    bool chance(uint32_t percent) { return below(100) < percent; }
    uint32_t u32()
    {
        static const uint32_t edges[] = {0, 1, 2, 16, 64, 0x7fffffffu, 0x80000000u, 0xfffffffeu, 0xffffffffu};
        return chance(40) ? edges[below(sizeof edges / sizeof edges[0])] : (uint32_t)random();
    }
    uint16_t u16() { return chance(40) ? (uint16_t)below(8) : (uint16_t)random(); }
    uint8_t u8() { return chance(40) ? (uint8_t)below(8) : (uint8_t)random(); }
    float real()
    {
        static const float odd[] = {0.0f, -1.0f, 0.5f, 300.0f, 5000.0f, 1e30f, -1e30f, NAN, INFINITY, -INFINITY};
        return chance(50) ? odd[below(sizeof odd / sizeof odd[0])] : (float)(int32_t)random() / 65536.0f;
    }
    // Each axis near the player, at an int32 extreme or on a chunk edge; now
    // and then anywhere. Far cells stay few, so their chunks stay few.
    void cell(int32_t out[3])
    {
        const bool anywhere = chance(2);
        for (int i = 0; i < 3; i++) {
            const uint32_t pick = below(100);
            if (anywhere)
                out[i] = (int32_t)random();
            else if (pick < 80)
                out[i] = near[i] + (int32_t)below(9) - 4;
            else if (pick < 88)
                out[i] = (near[i] & ~63) + (below(2) ? 64 : -1);
            else
                out[i] = below(2) ? INT32_MIN : INT32_MAX;
        }
    }
    uint16_t block() { return chance(60) && !blocks.empty() ? blocks[below((uint32_t)blocks.size())] : u16(); }
    // A string for a field of cap bytes; never empty when asked so.
    void text(char *out, size_t cap, bool non_empty)
    {
        static const char *const names[] = {"base:left_hand", "base:right_hand", "base:stone",  "base:chest",
                                            "base:flint",     "base:stick",      "base:water",  "base:air",
                                            "%s%n%s%n",       "../../etc/passwd", "base:",      ":"};
        const uint32_t pick = below(10);
        std::string t;
        if (pick < 6) {
            t = names[below(sizeof names / sizeof names[0])];
        } else if (pick < 9) {
            // Any bytes but the terminator, up to the field's full length.
            const size_t n = below((uint32_t)cap);
            for (size_t i = 0; i < n; i++)
                t.push_back((char)(1 + below(255)));
        }
        if (t.empty() && non_empty)
            t = "x";
        snprintf(out, cap, "%s", t.c_str());
    }
};

TEST_F(EditsNet, WellFramedRandomEditRequestsLeaveTheServerServing)
{
    net_test_server_t server;
    ASSERT_TRUE(start(server));
    seat_t alice;
    ASSERT_TRUE(seat(&alice, server.port, "alice", ALICE));
    arm(alice); // god mode: no reach guard stands before the world service
    fuzz_t fuzz;
    target(alice, fuzz.near);
    for (const char *name : {"base:stone", "base:chest", "base:water", "base:air", "base:sand", "base:oak",
                             "base:planks", "base:leaves", "base:snow"})
        if (blocks_id_get(name))
            fuzz.blocks.push_back(blocks_id_get(name));

    static const uint16_t types[] = {PACKET_BLOCK_ACTION,  PACKET_LAYER_ACTION, PACKET_ITEM_USE,
                                     PACKET_ITEM_PLACE,    PACKET_ITEM_PICKUP,  PACKET_BLOCK_ENTITY_INTERACT,
                                     PACKET_INVENTORY_SET, PACKET_SLOT_MOVE,    PACKET_BLOCK_PHYSICS_QUERY};
    net_test_frame_t frame;
    for (int i = 0; i < 2000; i++) {
        SCOPED_TRACE(i);
        const uint16_t type = types[fuzz.below(sizeof types / sizeof types[0])];
        bool sent = false;
        int32_t c[3];
        fuzz.cell(c);
        switch (type) {
        case PACKET_BLOCK_ACTION: {
            packet_block_action_t a{};
            a.kind = fuzz.chance(80) ? (uint8_t)fuzz.below(2) : fuzz.u8();
            a.x = c[0], a.y = c[1], a.z = c[2];
            a.block = fuzz.block();
            a.shape = fuzz.u8(), a.orientation = fuzz.u8(), a.paint = fuzz.u16();
            a.temperature = fuzz.real(), a.force = fuzz.u8(), a.hand = fuzz.u8();
            sent = alice.client.send_packet(type, packet_block_action_write, a);
            break;
        }
        case PACKET_LAYER_ACTION: {
            packet_layer_action_t a{};
            a.kind = fuzz.chance(80) ? (uint8_t)fuzz.below(3) : fuzz.u8();
            a.x = c[0], a.y = c[1], a.z = c[2];
            a.slot = fuzz.chance(70) ? (uint8_t)fuzz.below(18) : fuzz.u8();
            a.block = fuzz.block();
            a.phase = fuzz.u8(), a.force = fuzz.u8(), a.strata_orientation = fuzz.u8();
            a.temperature = fuzz.real(), a.hand = fuzz.u8();
            sent = alice.client.send_packet(type, packet_layer_action_write, a);
            break;
        }
        case PACKET_ITEM_USE: {
            packet_item_use_t u{};
            u.x = c[0], u.y = c[1], u.z = c[2];
            u.face = fuzz.chance(70) ? (uint8_t)fuzz.below(6) : fuzz.u8();
            u.hand = fuzz.u8(), u.build_shape = fuzz.u8(), u.aimed_slot = fuzz.u8();
            const uint32_t pick = fuzz.below(4);
            u.action = pick == 0 ? PACKET_ACTION_NONE : pick == 1 ? PACKET_ACTION_WIRE_TOOL : fuzz.u16();
            u.terminal = fuzz.u8(), u.cut = fuzz.u8();
            sent = alice.client.send_packet(type, packet_item_use_write, u);
            break;
        }
        case PACKET_ITEM_PLACE: {
            packet_item_place_t p{};
            p.x = c[0], p.y = c[1], p.z = c[2];
            p.face = fuzz.u8(), p.hand = fuzz.u8();
            p.aim_x = fuzz.real(), p.aim_y = fuzz.real(), p.aim_z = fuzz.real();
            p.orientation = fuzz.u8();
            p.onto = fuzz.chance(50) ? fuzz.below(40) : fuzz.u32();
            p.count = fuzz.u32();
            fuzz.text(p.slot, sizeof p.slot, false);
            sent = alice.client.send_packet(type, packet_item_place_write, p);
            break;
        }
        case PACKET_ITEM_PICKUP: {
            packet_item_pickup_t p{};
            p.id = fuzz.chance(70) ? fuzz.below(40) : fuzz.u32();
            p.count = fuzz.u32(), p.hand = fuzz.u8();
            sent = alice.client.send_packet(type, packet_item_pickup_write, p);
            break;
        }
        case PACKET_BLOCK_ENTITY_INTERACT: {
            packet_block_entity_interact_t b{};
            b.x = c[0], b.y = c[1], b.z = c[2];
            b.kind = (uint8_t)fuzz.below(PACKET_INTERACT_TRANSFER + 1);
            b.slot = fuzz.u16();
            b.hand = b.kind == PACKET_INTERACT_OPEN && fuzz.chance(20) ? 255 : (uint8_t)fuzz.below(2);
            b.count = fuzz.u32();
            fuzz.text(b.player_slot, sizeof b.player_slot, false);
            fuzz.text(b.action, sizeof b.action, true);
            fuzz.text(b.argument, sizeof b.argument, true);
            b.destination_slot = fuzz.u16();
            int32_t other[3];
            fuzz.cell(other);
            b.other_x = other[0], b.other_y = other[1], b.other_z = other[2];
            fuzz.text(b.item, sizeof b.item, true);
            sent = alice.client.send_packet(type, packet_block_entity_interact_write, b);
            break;
        }
        case PACKET_INVENTORY_SET: {
            packet_inventory_set_t set{};
            fuzz.text(set.slot, sizeof set.slot, false);
            fuzz.text(set.item, sizeof set.item, false);
            set.count = fuzz.u32();
            sent = alice.client.send_packet(type, packet_inventory_set_write, set);
            break;
        }
        case PACKET_SLOT_MOVE: {
            packet_slot_move_t move{};
            fuzz.text(move.from, sizeof move.from, true);
            fuzz.text(move.to, sizeof move.to, true);
            move.count = fuzz.u32();
            sent = alice.client.send_packet(type, packet_slot_move_write, move);
            break;
        }
        default: {
            packet_chunk_request_t query{fuzz.u16(), c[0], c[1], c[2]};
            sent = alice.client.send_packet(type, packet_block_physics_query_write, query);
            break;
        }
        }
        if (!sent) {
            // A crash shows on the server's standard error, not in its log;
            // stopping it reads its output to the end.
            const bool alive = server.alive();
            const std::string log = server.log();
            const int32_t code = server.stop();
            const std::string err = server.errors();
            FAIL() << "request " << i << " of type " << type << " was not taken; the server was "
                   << (alive ? "running" : "gone") << ", exit code " << code << "\n"
                   << log << "\nIts errors:\n"
                   << test_tail(err, 12000);
        }
        // Read what comes back, so the server never has to cut a slow reader.
        if (i % 16 == 0)
            while (alice.client.receive(&frame, 1)) {
            }
    }
    // Every request decoded, so none of them ends the session.
    while (alice.client.receive(&frame, 200)) {
    }
    EXPECT_FALSE(alice.client.closed()) << server.log();
    ASSERT_TRUE(server.alive()) << server.output();
    seat_t bob;
    ASSERT_TRUE(seat(&bob, server.port, "bob", BOB)) << server.log();
    EXPECT_EQ(server.stop(), 0) << server.output();
    const std::string err = server.errors();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
}

// The cell's block id in a CHUNK_DATA reply; 0 when the reply is another chunk's.
uint16_t chunk_cell(const net_test_frame_t &frame, int32_t x, int32_t y, int32_t z)
{
    net_buffer_t r = net_buffer_reader(frame.payload.data(), frame.payload.size());
    packet_chunk_data_header_t header{};
    EXPECT_TRUE(packet_chunk_data_header_read(&r, &header));
    if (header.x != chunk_coord_of(x) || header.y != chunk_coord_of(y) || header.z != chunk_coord_of(z))
        return 0;
    const uint8_t *payload = frame.payload.data() + r.position;
    const size_t length = frame.payload.size() - r.position;
    std::vector<uint8_t> raw(payload, payload + length);
    if (header.raw_size != 0) {
        uint8_t *bytes = net_decompress_alloc(payload, length, header.raw_size, nullptr);
        EXPECT_NE(bytes, nullptr);
        raw.assign(bytes, bytes + header.raw_size);
        mem_free(bytes);
    }
    net_buffer_t cr = net_buffer_reader(raw.data(), raw.size());
    chunk_t *chunk = chunk_deserialize_alloc(&cr, header.x, header.y, header.z);
    EXPECT_NE(chunk, nullptr);
    if (!chunk)
        return 0;
    uint16_t id = block_word_id(chunk_block_get(chunk, chunk_local_of(x), chunk_local_of(y), chunk_local_of(z)));
    chunk_destroy(chunk);
    return id;
}

TEST_F(EditsNet, EditSurvivesAKillSixSecondsLater)
{
    int32_t c[3];
    {
        net_test_server_t server;
        ASSERT_TRUE(start(server));
        seat_t alice;
        ASSERT_TRUE(seat(&alice, server.port, "alice", ALICE));
        arm(alice);
        target(alice, c);
        c[1] -= 3; // on the ground, where it stays put
        ground(server, alice, c);
        ASSERT_TRUE(alice.client.send_packet(PACKET_BLOCK_ACTION, packet_block_action_write,
                                             place_action(c[0], c[1], c[2], stone)));
        packet_block_update_t seen{};
        ASSERT_TRUE(update_of(alice.client, c[0], c[1], c[2], &seen, 20000, stone)) << server.log();
        // Still there as far as the server told, six seconds on.
        ASSERT_EQ(watch_column(alice.client, c, 6000, seen.block), stone);
        ASSERT_TRUE(process_signal_send(server.process, PROCESS_SIGNAL_KILL));
        server.stop();
    }
    net_test_server_t again;
    // Waiting for "Server ready" must not find the killed run's line.
    std::filesystem::remove_all(tmp.file("logs"));
    ASSERT_TRUE(start(again));
    seat_t alice;
    ASSERT_TRUE(seat(&alice, again.port, "alice", ALICE));
    packet_chunk_request_t request{alice.response.spawn_dimension, chunk_coord_of(c[0]), chunk_coord_of(c[1]), chunk_coord_of(c[2])};
    ASSERT_TRUE(alice.client.send_packet(PACKET_CHUNK_REQUEST, packet_chunk_request_write, request));
    // Other chunks may come first: the one asked for decides.
    uint16_t found = 0;
    net_test_frame_t frame;
    while (found == 0 && alice.client.wait_for(PACKET_CHUNK_DATA, &frame, 20000))
        found = chunk_cell(frame, c[0], c[1], c[2]);
    EXPECT_EQ(found, stone) << again.log();
    EXPECT_EQ(again.stop(), 0);
}

} // namespace
