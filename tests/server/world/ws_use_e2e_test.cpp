// Item uses and block entities end to end: the real server program and a
// codec-built client in god mode place a chest, open its container, put a
// stack from the hand into one of its slots and take part of it back, then
// break the chest with an item use and receive it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

#include "content/blocks.h"
#include "content/registries.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/locale.h"
#include "net/packet_types.h"
#include "net/packets_cell.h"
#include "net/packets_conn.h"
#include "net/packets_edit.h"
#include "net/packets_player.h"
#include "tests/support/net_test_client.h"
#include "tests/support/net_test_server.h"
#include "tests/support/world_content_fixture.h"

namespace {

testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// The next frame of the type whose decoded record passes the test, within ms.
template <typename T, typename F>
bool next_of(net_test_client_t &client, uint16_t type, bool (*read)(net_buffer_t *, T *), F test, T *out,
             int ms = 20000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    net_test_frame_t frame;
    for (;;) {
        const int left =
            (int)std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                .count();
        if (left <= 0 || !client.wait_for(type, &frame, left))
            return false;
        *out = T{};
        if (net_test_client_t::decode(frame, read, out) && test(*out, frame))
            return true;
    }
}

// The view's JSON text of the next BLOCK_ENTITY_VIEW of the cell.
bool view_of(net_test_client_t &client, const int32_t c[3], std::string *json)
{
    packet_block_entity_view_header_t header{};
    return next_of(
        client, PACKET_BLOCK_ENTITY_VIEW, packet_block_entity_view_header_read,
        [&](const packet_block_entity_view_header_t &h, const net_test_frame_t &frame) {
            if (h.x != c[0] || h.y != c[1] || h.z != c[2])
                return false;
            *json = std::string((const char *)frame.payload.data() + frame.payload.size() - h.length, h.length);
            return true;
        },
        &header);
}

// The count the player's slot holds of the item in the next inventory that has it at all.
// The slot's count in the inventories the server sends, waiting (a few
// seconds) for one that shows the expected count: the heat pass also resends
// inventories, so the next one may still be from before the change.
uint32_t inventory_count(net_test_client_t &client, const char *slot, const char *item, uint32_t expected)
{
    packet_player_inventory_t inventory{};
    uint32_t count = UINT32_MAX;
    next_of(
        client, PACKET_PLAYER_INVENTORY, packet_player_inventory_read,
        [&](packet_player_inventory_t &inv, const net_test_frame_t &) {
            for (uint8_t i = 0; i < inv.count; i++)
                if (strcmp(inv.slots[i].slot, slot) == 0 && strcmp(inv.slots[i].item, item) == 0)
                    count = inv.slots[i].count;
            packet_player_inventory_free(&inv);
            return count == expected;
        },
        &inventory, 5000);
    return count;
}

class UseNet : public testing::Test {
protected:
    void SetUp() override
    {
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
    }
    temp_dir_t tmp;
};

TEST_F(UseNet, ChestOpenedFilledEmptiedAndBrokenIntoTheHand)
{
    net_test_server_t server;
    server.console = true;
    ASSERT_TRUE(server.start(tmp, {"--op=alice", "--server.spawn-pregen-radius=0", "--world.seed=7"}));
    uint8_t uuid[16];
    net_test_uuid(1, uuid);
    net_test_client_t client;
    packet_handshake_response_t response{};
    ASSERT_TRUE(client.connect(server.port));
    ASSERT_TRUE(client.handshake("alice", uuid, &response));
    ASSERT_EQ(response.status, PACKET_HANDSHAKE_ACCEPTED);
    net_test_assets_t assets;
    ASSERT_TRUE(client.assets_sync(0, {}, &assets));

    ASSERT_TRUE(client.send_packet(PACKET_GODMODE, packet_godmode_write, packet_godmode_t{1}));
    net_test_frame_t frame;
    ASSERT_TRUE(client.wait_for(PACKET_GODMODE, &frame));
    packet_inventory_set_t set{};
    snprintf(set.slot, sizeof set.slot, "base:left_hand");
    snprintf(set.item, sizeof set.item, "base:flint");
    set.count = 10;
    ASSERT_TRUE(client.send_packet(PACKET_INVENTORY_SET, packet_inventory_set_write, set));
    ASSERT_EQ(inventory_count(client, "base:left_hand", "base:flint", 10), 10u);
    snprintf(set.slot, sizeof set.slot, "base:right_hand");
    snprintf(set.item, sizeof set.item, "base:chest");
    set.count = 1;
    ASSERT_TRUE(client.send_packet(PACKET_INVENTORY_SET, packet_inventory_set_write, set));
    ASSERT_EQ(inventory_count(client, "base:right_hand", "base:chest", 1), 1u);

    // The spawn cell, on ground the test builds: the world may have water or a tree there.
    const int32_t c[3] = {(int32_t)std::floor(response.spawn_x), (int32_t)std::floor(response.spawn_y),
                          (int32_t)std::floor(response.spawn_z)};
    ASSERT_TRUE(server.ground_build(c)) << server.output();
    const uint16_t chest = blocks_id_get("base:chest");
    packet_block_action_t place{};
    place.x = c[0], place.y = c[1], place.z = c[2];
    place.block = chest;
    place.hand = 1;
    ASSERT_TRUE(client.send_packet(PACKET_BLOCK_ACTION, packet_block_action_write, place));
    packet_block_update_t update{};
    ASSERT_TRUE(next_of(
        client, PACKET_BLOCK_UPDATE, packet_block_update_read,
        [&](const packet_block_update_t &u, const net_test_frame_t &) {
            return u.x == c[0] && u.y == c[1] && u.z == c[2] && u.block == chest;
        },
        &update))
        << server.log();

    packet_block_entity_interact_t open{};
    open.x = c[0], open.y = c[1], open.z = c[2];
    open.kind = PACKET_INTERACT_OPEN;
    open.hand = 255;
    ASSERT_TRUE(client.send_packet(PACKET_BLOCK_ENTITY_INTERACT, packet_block_entity_interact_write, open));
    std::string json;
    ASSERT_TRUE(view_of(client, c, &json)) << server.log();
    EXPECT_NE(json.find("base:container"), std::string::npos) << json;

    // Hand to slot 2: the watcher sees the slot filled; the hand keeps the rest.
    packet_block_entity_interact_t put{};
    put.x = c[0], put.y = c[1], put.z = c[2];
    put.kind = 3;
    put.slot = 2;
    put.count = 4;
    snprintf(put.player_slot, sizeof put.player_slot, "base:left_hand");
    ASSERT_TRUE(client.send_packet(PACKET_BLOCK_ENTITY_INTERACT, packet_block_entity_interact_write, put));
    EXPECT_EQ(inventory_count(client, "base:left_hand", "base:flint", 6), 6u);
    ASSERT_TRUE(view_of(client, c, &json)) << server.log();
    EXPECT_NE(json.find("base:flint"), std::string::npos) << json;

    // Slot 2 back to the hand, one item.
    packet_block_entity_interact_t take = put;
    take.kind = 2;
    take.count = 1;
    ASSERT_TRUE(client.send_packet(PACKET_BLOCK_ENTITY_INTERACT, packet_block_entity_interact_write, take));
    EXPECT_EQ(inventory_count(client, "base:left_hand", "base:flint", 7), 7u);

    // God mode's use without an action takes the chest whole into the hands.
    packet_item_use_t use{};
    use.x = c[0], use.y = c[1], use.z = c[2];
    use.face = PACKET_FACE_NONE;
    use.hand = 1;
    use.action = PACKET_ACTION_NONE;
    ASSERT_TRUE(client.send_packet(PACKET_ITEM_USE, packet_item_use_write, use));
    ASSERT_TRUE(next_of(
        client, PACKET_BLOCK_UPDATE, packet_block_update_read,
        [&](const packet_block_update_t &u, const net_test_frame_t &) {
            return u.x == c[0] && u.y == c[1] && u.z == c[2] && u.block != chest;
        },
        &update))
        << server.log();
    EXPECT_EQ(inventory_count(client, "base:right_hand", "base:chest", 1), 1u) << server.log();
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
