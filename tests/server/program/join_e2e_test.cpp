// The join policy and inventories end to end: the real server program with
// player records put in its world beforehand, and codec-built clients joining
// under names that do or do not belong to them.
#include "engine/ids.h"
#include "net/packet_types.h"
#include "net/packets_player.h"
#include "server/program/join.h"
#include "tests/support/net_test_client.h"
#include "tests/support/net_test_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Server uuids name the record files; client uuids are what a client presents.
const char *const OP_SERVER = "00000000-0000-1000-8000-0000000000a1";
const char *const OP_CLIENT = "7e000000-0000-4000-8000-0000000000a1";
const char *const EVE_SERVER = "00000000-0000-1000-8000-0000000000e5";
const char *const EVE_CLIENT = "7e000000-0000-4000-8000-0000000000e5";
const char *const STRANGER_CLIENT = "7e000000-0000-4000-8000-0000000000f0";

void _uuid(const char *text, uint8_t out[16])
{
    uuid_t id;
    ASSERT_TRUE(uuid_parse(text, &id)) << text;
    memcpy(out, id.bytes, 16);
}

std::string _record(const char *server, const char *client, const char *name, const char *mode,
                    const std::string &inventory)
{
    return std::string("{\"uuid\": \"") + server + "\", \"client_uuid\": \"" + client + "\", \"name\": \"" + name +
           "\", \"mode\": \"" + mode + "\", \"inventory\": {" + inventory + "}}";
}

// "slot=item xN; " for every slot that holds something, in packet order.
std::string _slots(const net_test_frame_t &frame)
{
    std::unique_ptr<packet_player_inventory_t> packet(new packet_player_inventory_t());
    net_buffer_t reader = net_buffer_reader(frame.payload.data(), frame.payload.size());
    if (!packet_player_inventory_read(&reader, packet.get()))
        return "<undecodable>";
    std::string seen;
    for (uint32_t i = 0; i < packet->count; i++)
        if (packet->slots[i].count)
            seen += std::string(packet->slots[i].slot) + "=" + packet->slots[i].item + " x" +
                    std::to_string(packet->slots[i].count) + "; ";
    packet_player_inventory_free(packet.get());
    return seen;
}

// The god-mode state the frames show last: -1 when none carried it.
int _godmode_seen(const std::vector<net_test_frame_t> &frames)
{
    int on = -1;
    for (const net_test_frame_t &frame : frames) {
        packet_godmode_t godmode{};
        if (frame.type == PACKET_GODMODE && net_test_client_t::decode(frame, packet_godmode_read, &godmode))
            on = godmode.on;
    }
    return on;
}

// Every frame the client gets within ms.
std::vector<net_test_frame_t> _frames_for(net_test_client_t &client, int ms)
{
    std::vector<net_test_frame_t> frames;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int left =
            (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        net_test_frame_t frame;
        if (left <= 0 || !client.receive(&frame, left))
            return frames;
        frames.push_back(std::move(frame));
    }
}

class JoinEndToEnd : public testing::Test {
protected:
    void SetUp() override
    {
        _uuid(OP_SERVER, op_server);
        _uuid(OP_CLIENT, op_client);
        _uuid(EVE_CLIENT, eve_client);
        _uuid(STRANGER_CLIENT, stranger_client);
        // Eve's record says god mode too: only an operator's is honoured.
        tmp.write(std::string("worlds/default/players/") + OP_SERVER + ".json",
                  _record(OP_SERVER, OP_CLIENT, "Op", "GODMODE",
                          "\"base:left_hand\": {\"item\": \"base:flint\", \"count\": 10}"));
        tmp.write(std::string("worlds/default/players/") + EVE_SERVER + ".json",
                  _record(EVE_SERVER, EVE_CLIENT, "Eve", "GODMODE", ""));
    }
    void TearDown() override
    {
        if (server.process) {
            EXPECT_EQ(server.stop(), 0);
        }
    }
    // Handshake and assets; the frames the server sent after ASSETS_END up to
    // and including PLAYER_INVENTORY go to ready.
    void join(net_test_client_t &client, const char *name, const uint8_t uuid[16],
              std::vector<net_test_frame_t> *ready, const char *password = "")
    {
        ASSERT_TRUE(client.connect(server.port));
        packet_handshake_response_t response{};
        ASSERT_TRUE(client.handshake(name, uuid, &response, password));
        ASSERT_EQ(response.status, PACKET_HANDSHAKE_ACCEPTED) << name;
        net_test_assets_t assets;
        ASSERT_TRUE(client.assets_sync(0, {}, &assets));
        client.skipped.clear();
        net_test_frame_t inventory;
        ASSERT_TRUE(client.wait_for(PACKET_PLAYER_INVENTORY, &inventory)) << name << " got no inventory";
        *ready = std::move(client.skipped);
        client.skipped.clear();
        ready->push_back(std::move(inventory));
    }
    // The handshake status a join gets, and whether the server then closed.
    uint8_t refused(const char *name, const uint8_t uuid[16], bool *closed, const char *password = "")
    {
        net_test_client_t client;
        EXPECT_TRUE(client.connect(server.port));
        packet_handshake_response_t response{};
        response.status = 255;
        EXPECT_TRUE(client.handshake(name, uuid, &response, password));
        *closed = client.wait_closed(5000);
        return response.status;
    }
    temp_dir_t tmp;
    net_test_server_t server;
    uint8_t op_server[16], op_client[16], eve_client[16], stranger_client[16];
};

// The operator gets its record's god mode and its inventory once in game; a
// second client claiming the operator's name is refused and closed; a player
// who is no operator neither keeps god mode from its record nor gets it by
// asking.
TEST_F(JoinEndToEnd, OperatorNameBelongsToItsRecordAndGodModeOnlyToOperators)
{
    ASSERT_TRUE(server.start(tmp, {"--op=Op"}));
    net_test_client_t op;
    std::vector<net_test_frame_t> ready;
    ASSERT_NO_FATAL_FAILURE(join(op, "Op", op_client, &ready));
    EXPECT_EQ(_godmode_seen(ready), 1) << "god mode comes before the inventory";
    EXPECT_EQ(_slots(ready.back()), "base:left_hand=base:flint x10; ");

    bool closed = false;
    EXPECT_EQ(refused("Op", stranger_client, &closed), JOIN_STATUS_REJECTED);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(server.wait_log("claimed a name that belongs to another player")) << server.log();
    EXPECT_FALSE(op.closed()) << "the owner stays in game";

    net_test_client_t eve;
    ASSERT_NO_FATAL_FAILURE(join(eve, "Eve", eve_client, &ready));
    EXPECT_NE(_godmode_seen(ready), 1) << "a record's god mode without operator rights";
    packet_godmode_t ask{1};
    ASSERT_TRUE(eve.send_packet(PACKET_GODMODE, packet_godmode_write, ask));
    EXPECT_NE(_godmode_seen(_frames_for(eve, 1500)), 1) << "god mode granted to a player who is no operator";
    EXPECT_FALSE(eve.closed());
}

// A moved stack comes back as the player's inventory, and the record keeps it
// across a restart.
TEST_F(JoinEndToEnd, SlotMoveComesBackAsTheMovedInventoryAndIsKept)
{
    ASSERT_TRUE(server.start(tmp, {"--op=Op"}));
    {
        net_test_client_t op;
        std::vector<net_test_frame_t> ready;
        ASSERT_NO_FATAL_FAILURE(join(op, "Op", op_client, &ready));
        packet_slot_move_t move{};
        strcpy(move.from, "base:left_hand");
        strcpy(move.to, "base:right_hand");
        move.count = 4;
        ASSERT_TRUE(op.send_packet(PACKET_SLOT_MOVE, packet_slot_move_write, move));
        net_test_frame_t inventory;
        ASSERT_TRUE(op.wait_for(PACKET_PLAYER_INVENTORY, &inventory));
        EXPECT_EQ(_slots(inventory), "base:left_hand=base:flint x6; base:right_hand=base:flint x4; ");
        packet_godmode_t off{0};
        ASSERT_TRUE(op.send_packet(PACKET_GODMODE, packet_godmode_write, off));
        net_test_frame_t godmode;
        ASSERT_TRUE(op.wait_for(PACKET_GODMODE, &godmode));
        packet_godmode_t answer{1};
        ASSERT_TRUE(net_test_client_t::decode(godmode, packet_godmode_read, &answer));
        EXPECT_EQ(answer.on, 0);
    }
    ASSERT_EQ(server.stop(), 0);
    ASSERT_TRUE(server.start(tmp, {"--op=Op"}));
    net_test_client_t op;
    std::vector<net_test_frame_t> ready;
    ASSERT_NO_FATAL_FAILURE(join(op, "Op", op_client, &ready));
    EXPECT_EQ(_slots(ready.back()), "base:left_hand=base:flint x6; base:right_hand=base:flint x4; ");
    EXPECT_NE(_godmode_seen(ready), 1) << "the operator switched god mode off before";
}

// Password and ban list: the refusal's status, the connection closed, and the
// right password still letting a player in.
TEST_F(JoinEndToEnd, WrongPasswordAndBannedNameAreRefusedAndClosed)
{
    // Lists come only from the configuration file.
    tmp.write("server.json", "{\"server\": {\"banlist\": [\"Eve\"]}}");
    ASSERT_TRUE(server.start(tmp, {"--config=" + tmp.file("server.json"), "--server.password=open sesame"}));
    struct {
        const char *name;
        const uint8_t *uuid;
        const char *password;
        uint8_t status;
    } cases[] = {
        {"Op", op_client, "", JOIN_STATUS_WRONG_PASSWORD},
        {"Op", op_client, "open sesame!", JOIN_STATUS_WRONG_PASSWORD},
        {"Eve", eve_client, "open sesame", JOIN_STATUS_BANNED},
        {"Mallory", stranger_client, "open sesame", PACKET_HANDSHAKE_ACCEPTED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / '" + c.password + "'");
        if (c.status == PACKET_HANDSHAKE_ACCEPTED) {
            net_test_client_t client;
            std::vector<net_test_frame_t> ready;
            ASSERT_NO_FATAL_FAILURE(join(client, c.name, c.uuid, &ready, c.password));
            continue;
        }
        bool closed = false;
        EXPECT_EQ(refused(c.name, c.uuid, &closed, c.password), c.status);
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(server.log().find("open sesame"), std::string::npos) << "the password reached the log";
}

} // namespace
