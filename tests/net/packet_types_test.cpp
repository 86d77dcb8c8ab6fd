// Packet types: the name of every id, the frame header's bytes and the
// bundle key, checked against values worked out by hand.
#include "net/packet_types.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

TEST(PacketTypes, EveryUsedIdHasItsOwnNameAndTheRestAreUnknown)
{
    std::set<std::string> names;
    uint32_t used = 0;
    for (uint32_t id = 0; id <= 0xFFFF; id++) {
        std::string name = packet_type_name((uint16_t)id);
        bool expect_used = (id >= 1 && id <= 63) || id == 100 || id == 101;
        if (!expect_used) {
            EXPECT_EQ(name, "UNKNOWN") << id;
            continue;
        }
        used++;
        EXPECT_NE(name, "UNKNOWN") << id;
        EXPECT_TRUE(names.insert(name).second) << "duplicate name " << name;
    }
    EXPECT_EQ(used, 65u);
    struct case_t {
        uint16_t id;
        const char *name;
    };
    const case_t cases[] = {
        {1, "HANDSHAKE_REQUEST"},    {9, "CHUNK_DATA"},      {14, "BLOCK_UPDATE"},
        {22, "BLOCK_PHYSICS_RESPONSE"}, {25, "ASSETS_END"}, {45, "BLOCK_UPDATE_BATCH"},
        {51, "PLUGIN"},              {63, "WIRE_PENDING"},   {64, "UNKNOWN"},
        {99, "UNKNOWN"},             {100, "DISCOVERY_REQUEST"}, {101, "DISCOVERY_RESPONSE"},
        {102, "UNKNOWN"},            {0, "UNKNOWN"},
    };
    for (const case_t &c : cases)
        EXPECT_STREQ(packet_type_name(c.id), c.name) << c.id;
}

// Every name in id order: the names are what the frame log shows, and a
// table one row out of step would still give 65 distinct names.
TEST(PacketTypes, NamesFollowTheIdTableRowByRow)
{
    const char *const in_id_order[] = {
        "HANDSHAKE_REQUEST", "HANDSHAKE_RESPONSE", "REGISTRY_SYNC", "ASSETS_REQUEST", "ASSETS_MANIFEST", "PING",
        "PONG", "CHUNK_REQUEST", "CHUNK_DATA", "COMMAND_REQUEST", "COMMAND_RESPONSE", "MESSAGE", "BLOCK_ACTION",
        "BLOCK_UPDATE", "PLAYER_MOVE", "PLAYER_STATE", "PLAYER_JOIN", "PLAYER_LEAVE", "WORLD_TIME", "GODMODE",
        "BLOCK_PHYSICS_QUERY", "BLOCK_PHYSICS_RESPONSE", "SERVER_STATUS", "ASSETS_CHUNK", "ASSETS_END",
        "PLAYER_RENAME", "COMMAND_MANIFEST", "LAYER_ACTION", "PLAYER_INVENTORY", "ITEM_USE", "ITEM_PLACE",
        "ITEM_SPAWN", "ITEM_DESPAWN", "ITEM_PICKUP", "INVENTORY_SET", "HEIGHT_REGION_REQUEST", "HEIGHT_REGION_DATA",
        "CLIMATE_CELLS", "WEATHER_STATE", "WEATHER_EVENT", "WIND_OVERRIDE", "ATMOSPHERE_STATE", "DIMENSION_INFO",
        "PLAYER_ACTION", "BLOCK_UPDATE_BATCH", "ITEM_SPAWN_BATCH", "BLOCK_ENTITY_VIEW", "BLOCK_ENTITY_INTERACT",
        "MULTIBLOCK_STATE", "PLUGIN_CHANNELS", "PLUGIN", "COMMAND_RUN", "COMMAND_RUN_REPLY", "COMMAND_LIST",
        "SLOT_MOVE", "USE_FAILED", "BLOCK_ENTITY_USED", "ITEM_MOTION", "FIELD_UPDATE", "SOUND_EMIT", "PLAYER_IMPULSE",
        "WIRE_CHUNK", "WIRE_PENDING",
    };
    static_assert(sizeof in_id_order / sizeof in_id_order[0] == 63, "ids 1 to 63");
    for (uint16_t id = 1; id <= 63; id++)
        EXPECT_STREQ(packet_type_name(id), in_id_order[id - 1]) << id;
}

TEST(PacketTypes, FrameHeaderIsLengthThenType)
{
    uint8_t mem[6];
    net_buffer_t w = net_buffer_writer(mem, sizeof mem);
    packet_frame_header_t h = {0x00012345, PACKET_CHUNK_DATA};
    ASSERT_TRUE(packet_frame_header_write(&w, &h));
    const uint8_t expect[6] = {0x45, 0x23, 0x01, 0x00, 0x09, 0x00};
    EXPECT_EQ(0, memcmp(mem, expect, 6));

    net_buffer_t r = net_buffer_reader(mem, sizeof mem);
    packet_frame_header_t back{};
    ASSERT_TRUE(packet_frame_header_read(&r, &back));
    EXPECT_EQ(back.length, 0x12345u);
    EXPECT_EQ(back.type, PACKET_CHUNK_DATA);

    // The largest payload is accepted, one byte more cannot be framed.
    struct case_t {
        uint32_t length;
        bool ok;
    } cases[] = {{0, true}, {PACKET_PAYLOAD_MAX, true}, {PACKET_PAYLOAD_MAX + 1, false}};
    for (const case_t &c : cases) {
        net_buffer_t b = net_buffer_writer(mem, sizeof mem);
        packet_frame_header_t ch = {c.length, PACKET_PING};
        EXPECT_EQ(packet_frame_header_write(&b, &ch), c.ok) << c.length;
    }
    // Five bytes are not a header.
    net_buffer_t shortr = net_buffer_reader(mem, 5);
    EXPECT_FALSE(packet_frame_header_read(&shortr, &back));
}

TEST(PacketTypes, BundleKeyIsSplitMixOfSizeAndNameHash)
{
    // Worked out separately from FNV-1a 64 and the SplitMix64 finaliser.
    EXPECT_EQ(net_asset_bundle_key("", 0), 0xf52a15e9a9b5e89bull);
    EXPECT_EQ(net_asset_bundle_key("base", 1234), 0x641b9c518b748aafull);
    EXPECT_EQ(net_asset_bundle_key("base", 1235), 0xd366a565ddb56c76ull);
    // An asset set's key is the wrapping sum of its bundles' keys.
    EXPECT_EQ(net_asset_bundle_key("base", 1234) + net_asset_bundle_key("plain", 99), 0x3fce0bb594de3824ull);
    EXPECT_EQ(net_asset_bundle_key(nullptr, 0), net_asset_bundle_key("", 0));
}

TEST(PacketTypes, TextFieldsNeverSendMoreThanTheRecordHolds)
{
    // An unterminated 8-byte record sends 7 bytes, as the peer's record holds.
    char record[8];
    memset(record, 'a', sizeof record);
    uint8_t mem[32];
    net_buffer_t w = net_buffer_writer(mem, sizeof mem);
    packet_text_write(&w, record, sizeof record);
    ASSERT_TRUE(net_buffer_ok(&w));
    EXPECT_EQ(w.position, 9u);
    EXPECT_EQ(mem[0], 7);
    EXPECT_EQ(mem[1], 0);
    net_buffer_t tight = net_buffer_writer(mem, 8);
    packet_text_write(&tight, record, sizeof record);
    EXPECT_FALSE(net_buffer_ok(&tight));
}

} // namespace
